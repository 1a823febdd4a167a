// Whether a newer Pelorin is offered, and its package. Check reads the
// signed feed at a fixed https address and makes a Release only of a
// verified, newer manifest; Download of a Release fetches the package
// beside the feed and keeps it only when its size and SHA-256 are the
// signed ones. Every request runs with no cookies, no redirects and the
// bytes as stored. Nothing is retried, logged or cached; the functions hold
// no state and are safe on any thread (a Release is immutable).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/http.h"
#include "selfupdate/feed.h"

namespace molvex::selfupdate {

using HTTPClient = std::shared_ptr<const http::Client>;

// The build's feed address, verification key text and signing line (the
// 26 bytes ending in a line feed).
std::string_view updateFeed();
std::string_view updateKey();
std::string_view signedFeedLine();

// The operating system and architecture whose package Check looks for.
struct Platform {
  std::string os;    // "linux", "darwin", "windows"
  std::string arch;  // "amd64", "arm64", ...
};
// The pair this program was built for. No feed carries a package for
// linux, so a release build offers no install; a test build says
// darwin/amd64, so the whole road runs here.
Platform buildPlatform();

class Release;
using ReleasePtr = std::shared_ptr<const Release>;

// No release and no error: nothing newer is offered. A missing client
// means the default transport.
Result<ReleasePtr> Check(const Context& ctx, HTTPClient client, std::string_view feed, std::string_view key,
                         std::string_view current);
Result<ReleasePtr> checkForPlatform(const Context& ctx, HTTPClient client, std::string_view feed, std::string_view key,
                                    std::string_view current, const Platform& platform);

class Release {
 public:
  const std::string Version;
  const std::string Notes;
  const FeedPackage Package;
  const std::string URL;

  const std::array<uint8_t, 32>& SHA256() const { return sha256_; }

  // Downloads the package into a new private folder "pelorin-update"
  // inside folder (an existing one the caller owns alone and removes later;
  // one download each, a second one is refused) and returns the file's
  // path. On failure nothing of it is left.
  Result<std::string> Download(const Context& ctx, HTTPClient client, const std::string& folder) const;

 private:
  friend Result<ReleasePtr> checkForPlatform(const Context&, HTTPClient, std::string_view, std::string_view,
                                             std::string_view, const Platform&);
  Release(std::string version, std::string notes, FeedPackage package, std::string url, std::array<uint8_t, 32> sha256)
      : Version(std::move(version)),
        Notes(std::move(notes)),
        Package(std::move(package)),
        URL(std::move(url)),
        sha256_(sha256) {}
  std::array<uint8_t, 32> sha256_;
};

// The feed address as Check accepts it: absolute https, a host, no user
// information, query or fragment, a canonically encoded path of a file.
bool updateFeedURL(std::string_view feed);
// The address of a file in the feed's folder.
std::string packageURL(std::string_view feed, std::string_view file);

// One GET of url with the updater's rules: a 200 reply, or the error for
// its status. subject names the thing in messages ("описание обновления").
Result<http::Response> requestUpdate(const Context& ctx, const HTTPClient& client, http::Request request,
                                     std::string_view subject);

// The error of a reply other than 200.
Error updateStatusError(int status, std::string_view subject);

// A transfer that failed, by the state of ctx: cancelled and timed out are
// updateRequestErrors (matching ErrCanceled or ErrDeadlineExceeded).
Error updateReadError(const Context& ctx, std::string_view subject);
// With the transport's failure kept as the cause (its text is never shown).
Error updateReadError(const Context& ctx, const Error& cause, std::string_view subject);
// The fixed message with the cause kept for matching.
Error updateRequestError(std::string message, const Error& cause);

// The time limits of the feed request, the package download, the helper's
// reply to the hand-off, the application's exit after it, the new
// version's confirmation and the end of a new version that was stopped.
struct UpdateTimeouts {
  std::chrono::milliseconds feed{20'000};
  std::chrono::milliseconds package{600'000};
  std::chrono::milliseconds installerReply{45'000};
  std::chrono::milliseconds installerParent{120'000};
  std::chrono::milliseconds installerLaunch{45'000};
  std::chrono::milliseconds installerStop{5'000};
};
UpdateTimeouts updateTimeouts();

#ifdef MOLVEX_TEST_BUILD
// Shorter limits for tests; the defaults again with {}.
void setUpdateTimeoutsForTest(UpdateTimeouts t);
#endif

}  // namespace molvex::selfupdate
