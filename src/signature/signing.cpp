// Detached signing through cryptcp. The tool writes into a private folder
// beside the target; the target itself is created exclusively at the end,
// so an existing file is never overwritten and no half-written target stays.
#include <cerrno>

#include "base/path.h"
#include "base/quote.h"
#include "platform/fs/durable.h"
#include "platform/fs/fs.h"
#include "platform/fs/stage.h"
#include "signature/addresses.h"
#include "signature/cms.h"
#include "signature/cryptopro.h"
#include "signature/detail/signing.h"
#include "signature/messages.h"

namespace molvex::signature {

namespace {

// The target must not exist yet; a link in its place counts as existing.
Result<void> targetIsFree(const std::string& target) {
  // An early refusal that spares a run of the tool. lstat looks at a link itself, so even a link
  // that leads nowhere occupies the target.
  auto st = fs::current().lstat(target);
  if (st) return fail(Error::fromErrno(goQuote(target), EEXIST).wrap(msg::kPrepareSignature));
  // Only ENOENT proves the name free; after another error, such as denied access, signing stops.
  if (st.error().sysErrno() != ENOENT) return fail(st.error().wrap(msg::kPrepareSignature));
  return {};
}

}  // namespace

namespace detail {

// Copies the staged signature to its final name. The whole source is read before the destination
// is created, so a failed read leaves no target behind.
Result<void> publishSignature(const std::string& source, const std::string& destination) {
  fs::FileSystem& fs = fs::current();
  const std::string bytes = MX_TRY(fs::readFile(source, {.maxBytes = maxSignatureSize, .noFollow = true}));
  // Exclusive creation settles the race with a file that appeared after targetIsFree. A failure
  // here returns before the clean-up below, so somebody else's file is not removed.
  fs::Fd fd = MX_TRY(fs.open(
      destination, {.access = fs::Access::Write, .create = true, .exclusive = true, .noFollow = true, .mode = 0600}));
  // Each step runs even if the one before failed: the descriptor has to be closed in any case, and
  // the failures are reported together.
  Result<void> written = fs.writeAll(fd, bytes);
  Result<void> flushed = fs.sync(fd);
  Result<void> closed = fs.close(fd);
  if (written && flushed && closed) return {};
  std::vector<Error> errors;
  for (const Result<void>* r : {&written, &flushed, &closed})
    if (!*r) errors.push_back(r->error());
  // This call created the destination, so a copy that may be incomplete is its own to remove.
  if (auto removed = fs::removeFile(destination); !removed) errors.push_back(removed.error());
  return fail(Error::join(std::move(errors)));
}

}  // namespace detail

Result<void> cryptoPro::SignDetached(const Context& ctx, const std::string& dataPath, const std::string& signaturePath,
                                     const std::string& thumbprint) {
  return sign(ctx, dataPath, signaturePath, thumbprint, "");
}

Result<void> cryptoPro::SignLong(const Context& ctx, const std::string& dataPath, const std::string& signaturePath,
                                 const std::string& thumbprint, const std::string& tsaURL) {
  // An empty address must stop here, because sign takes an empty tsaURL as the request for the
  // basic form.
  std::string url = MX_TRY(NormalizeTSAURL(tsaURL));
  if (url.empty()) return fail(msg::kNoTSAURL, ErrorKind::Invalid);
  return sign(ctx, dataPath, signaturePath, thumbprint, url);
}

// Runs the tool on a staged file, checks the result and publishes it; nothing appears at the
// target before those checks pass.
Result<void> cryptoPro::sign(const Context& ctx, const std::string& dataPath, const std::string& signaturePath,
                             const std::string& thumbprint, const std::string& tsaURL) {
  const std::string tp = MX_TRY(NormalizeThumbprint(thumbprint));
  const std::string tool = resolve();
  if (tool.empty()) return fail(msg::kInstall, ErrorKind::Unsupported);
  auto data = regularFile(dataPath, 0);
  if (!data) return fail(data.error().wrap(msg::kReadSigningData));
  const std::string target = MX_TRY(path::absolute(signaturePath));
  MX_CHECK(targetIsFree(target));

  // Removed with whatever the tool left in it on every way out.
  fs::Stage staging = MX_TRY(
      fs::Stage::create(path::dir(target), fs::scratchFolder({.prefix = detail::kStagingPrefix, .randomChars = 16})));
  const std::string staged = staging.file("signature.sig");
  const bool longForm = !tsaURL.empty();
  std::vector<std::string> args{"-sign", "-detached"};
  if (longForm)
    args.insert(args.end(), {"-xlongtype1", "-cadestsa", tsaURL, "-stampchaincheck"});
  else
    args.insert(args.end(), {"-cadesbes", "-der"});
  args.insert(args.end(), {"-cert", "-strict", "-umy", "-1", "-errchain", "-thumbprint", tp, *data, staged});
  commandResult r = MX_TRY(run(ctx, tool, args));
  if (!r.ok()) return fail(r.failure(msg::kCouldNotSign, true));

  // A successful run is not enough: the output must be a regular file of 1 to 16777216 bytes (16
  // << 20).
  if (auto made = regularFile(staged, maxSignatureSize); !made) return fail(made.error().wrap(msg::kNoSignatureFile));
  if (longForm) {
    Verification v = MX_TRY(VerifyLong(ctx, *data, staged));
    // Other states, integrity_only among them, discard the new signature, and the check's own
    // message becomes the error.
    if (v.state != "valid") return fail(v.message, ErrorKind::Invalid);
  } else {
    const std::string raw = MX_TRY(fs::readFile(staged, {.maxBytes = maxSignatureSize, .noFollow = true}));
    // The rewritten staged copy needs no flush, since publishSignature syncs the target itself.
    auto der = DetachedDER(raw);
    if (!der) return fail(der.error().wrap(msg::kNotDetached));
    // The tool may write base64; what is published is always DER.
    if (*der != raw)
      MX_CHECK(fs::writeDurable(staged, *der, {.temp = fs::tempFileName(".der-", ".tmp"), .flushFile = false}));
  }
  return detail::publishSignature(staged, target);
}

}  // namespace molvex::signature
