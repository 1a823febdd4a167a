/*
 * Asks the update feed whether a newer release exists for a platform. The feed address, key and
 * current version are checked before anything is sent. The feed is then fetched under a time limit
 * and verified, its version is compared with the current one, and the platform's package is
 * picked. The result is a Release carrying the package's URL and digest; a null pointer without an
 * error means that nothing newer is offered.
 */
#include <algorithm>

#include "selfupdate/messages.h"
#include "selfupdate/update.h"
#include "selfupdate/version.h"

namespace molvex::selfupdate {
namespace {

// The package for the pair, or nothing when the feed has none for it.
const FeedPackage* packageFor(const FeedManifest& m, const Platform& p) {
  // The optionals here are read without a test because validFeed, run inside verifyFeed, refuses a
  // manifest that lacks either one. Call this only with a verified manifest.
  if (p.os == "windows" && p.arch == "amd64") return &*m.packages.windows;
  // One package serves both Mac architectures, so the "darwin-" keys among the additional packages
  // are not looked up here.
  if (p.os == "darwin") return p.arch == "arm64" || p.arch == "amd64" ? &*m.packages.macos : nullptr;
  const std::string key = p.os + "-" + p.arch;
  auto it = std::find_if(m.packages.additional.begin(), m.packages.additional.end(),
                         [&](const auto& a) { return a.first == key; });
  return it == m.packages.additional.end() ? nullptr : &it->second;
}

}  // namespace

Result<ReleasePtr> Check(const Context& ctx, HTTPClient client, std::string_view feed, std::string_view key,
                         std::string_view current) {
  return checkForPlatform(ctx, std::move(client), feed, key, current, buildPlatform());
}

Result<ReleasePtr> checkForPlatform(const Context& ctx, HTTPClient client, std::string_view feed, std::string_view key,
                                    std::string_view current, const Platform& platform) {
  if (!updateFeedURL(feed)) return fail(msg::kFeedURL, ErrorKind::Invalid);
  auto publicKey = decodeUpdateKey(key);
  if (!publicKey) return fail(msg::kKey, ErrorKind::Invalid);
  auto currentVersion = parseUpdateVersion(current);
  if (!currentVersion) return fail(msg::kCurrentVersion, ErrorKind::Invalid);
  if (!client) client = MX_TRY(http::newDefaultClient());

  const auto limit = updateTimeouts().feed;
  Context fctx = ctx.withTimeout(limit);
  http::Request req;
  req.url = std::string(feed);
  req.timeout = limit;
  // One byte above the largest feed accepted, so that a body of 262,145 bytes can still be told
  // from a full one and refused as too large.
  req.bodyLimit = maxFeedBytes + 1;
  http::Response reply = MX_TRY(requestUpdate(fctx, client, std::move(req), msg::kFeedSubject));
  if (reply.body.size() > maxFeedBytes) return fail(msg::kFeedTooLarge, ErrorKind::Invalid);

  FeedManifest manifest = MX_TRY(verifyFeed(reply.body, *publicKey, signedFeedLine()));
  // Offered versions go on to the hand-off, whose rule is stricter.
  auto offered = parseUpdateVersion(manifest.version);
  // This comes before the package is looked up, so a program that is up to date gets no error on a
  // platform without a package.
  if (!offered || !offered->newerThan(*currentVersion)) return ReleasePtr();
  if (!installerVersion(manifest.version)) return fail(msg::kFeedContents, ErrorKind::Invalid);

  const FeedPackage* package = packageFor(manifest, platform);
  if (package == nullptr) return fail(msg::kNoPlatformPackage, ErrorKind::Unsupported);
  auto digest = packageDigest(*package);
  if (!digest) return fail(msg::kFeedContents, ErrorKind::Invalid);
  std::string url = packageURL(feed, package->file);
  return ReleasePtr(
      new Release(std::move(manifest.version), std::move(manifest.notes), *package, std::move(url), *digest));
}

}  // namespace molvex::selfupdate
