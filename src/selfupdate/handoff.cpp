#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/path.h"
#include "base/process.h"
#include "selfupdate/installer.h"
#include "selfupdate/messages.h"
#include "selfupdate/update.h"
#include "selfupdate/version.h"

namespace molvex::selfupdate {
namespace {

using Clock = std::chrono::steady_clock;

enum class ReplyEnd { Complete, Silent, TimedOut };

// Reads until the first JSON value on out is complete, never waiting for
// the end of the stream: an accepting helper keeps it open.
ReplyEnd readReply(int out, Clock::time_point deadline, std::string& reply) {
  std::string buf;
  char tmp[maxInstallerMessage];
  for (;;) {
    if (size_t n = completeJSONValue(buf)) {
      reply = buf.substr(0, n);
      return ReplyEnd::Complete;
    }
    if (buf.size() >= maxInstallerMessage) return ReplyEnd::Silent;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ReplyEnd::TimedOut;
    pollfd p{out, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ReplyEnd::Silent;
    if (ready == 0) continue;
    ssize_t got = ::read(out, tmp, maxInstallerMessage - buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return ReplyEnd::Silent;
    buf.append(tmp, static_cast<size_t>(got));
  }
}

}  // namespace

Result<void> startInstallerHelper(const std::string& helper, const InstallerJob& job) {
  auto started =
      spawnProcess({helper, msg::kInstallArgument}, {.workDir = path::dir(helper), .pipes = true, .newSession = true});
  if (!started) return fail(started.error().wrap(msg::kHelperStart));
  // Until the job is accepted every way out kills the helper and waits for
  // it: the handle does both when it goes.
  SpawnedProcess child = std::move(*started);
  if (auto w = child.write(encodeInstallerJob(job)); !w) return fail(w.error().withText(msg::kHelperRefused));
  child.closeInput();

  std::string bytes;
  switch (readReply(child.output(), Clock::now() + updateTimeouts().installerReply, bytes)) {
    case ReplyEnd::TimedOut:
      return fail(msg::kHelperTimedOut, ErrorKind::Timeout);
    case ReplyEnd::Silent:
      return fail(msg::kHelperSilent, ErrorKind::IO);
    case ReplyEnd::Complete:
      break;
  }
  auto reply = decodeInstallerReply(bytes);
  if (!reply) return fail(reply.error().withText(msg::kHelperSilent));
  if (!reply->Error.empty()) return fail(reply->Error, ErrorKind::Invalid);
  // Accepted: the helper runs on by itself, after this program too.
  child.release();
  return {};
}

Result<void> launchPortableInstaller(const std::string& package, std::string_view version,
                                     const std::array<uint8_t, 32>& sha256) {
  if (!installerVersion(version) || std::all_of(sha256.begin(), sha256.end(), [](uint8_t b) { return b == 0; }))
    return fail(msg::kNoSignedRelease, ErrorKind::Invalid);
  InstallerLayout layout = MX_TRY(currentInstallerLayout());

  // The stage's lock is held until the helper, holding it too, has
  // answered; on every other way out the stage goes with its value.
  auto stage = makeInstallerStage(path::dir(layout.bundle));
  if (!stage) return fail(stage.error().wrap(msg::kNoStage));

  auto copied = copyInstallerFile(path::join({stage->path(), installerDownload}), package, 0600);
  if (!copied) return fail(copied.error().wrap(msg::kPackageCopy));
  if (*copied != sha256) return fail(msg::kPackageChanged, ErrorKind::Corrupt);
  const std::string helper = path::join({stage->path(), installerHelper});
  if (auto h = copyInstallerFile(helper, layout.executable, 0700); !h) return fail(h.error().wrap(msg::kHelperCopy));

  InstallerJob job{.Target = path::base(layout.bundle),
                   .Version = std::string(version),
                   .SHA256 = sha256,
                   .Parent = static_cast<int64_t>(::getpid())};
  MX_CHECK(startInstallerHelper(helper, job));
  (void)stage->keep();  // the helper's now: let go
  return {};
}

Result<void> LaunchInstaller(const std::string& package, std::string_view version,
                             const std::array<uint8_t, 32>& sha256) {
  return launchPortableInstaller(package, version, sha256);
}

}  // namespace molvex::selfupdate
