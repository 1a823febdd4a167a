#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/fs/layer.h"
#include "platform/fs/fs.h"
#include "platform/fs/stage.h"
#include "platform/fs/tree.h"
#include "selfupdate/helper.h"
#include "selfupdate/messages.h"
#include "selfupdate/update.h"

namespace molvex::selfupdate {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a start waits for another process's settling of the stages
// beside its bundle to end: a start's settling takes a few renames and a
// fingerprint of each bundle; a helper at work holds the update lock for
// its whole run, which its own limits bound (the reply, the old version's
// exit, the new one's confirmation and stop), with as much again for a
// rollback and a slow disk.
std::chrono::milliseconds settleWait() {
  const UpdateTimeouts t = updateTimeouts();
  return t.installerReply + t.installerParent + 2 * (t.installerLaunch + t.installerStop);
}

// A stage that no live run holds, claimed for the time it is looked at.
struct DeadStage {
  std::string path;
  std::string token;
  InstallerStage stage;  // locked exclusively
  fs::Fd kept;           // its lock, once it is to stay
  std::optional<InstallerPreviousRecord> record;
  std::optional<Error> unreadable;  // the record is there but says nothing
};

bool recorded(const Result<fs::FileInfo>& info, const InstallerPreviousRecord& r) {
  return info && info->device == r.device && info->inode == r.inode;
}

bool present(const std::string& path) {
  auto seen = fs::current().lstat(path);
  return seen || seen.error().sysErrno() != ENOENT;
}

// The new version of this stage confirmed its launch. The marker is made
// durable before the helper can see it, and a stage is only ever removed
// under another name, so a stage without it never confirmed.
bool confirmedIn(const DeadStage& s) {
  auto marker = readInstallerMarker(s.path);
  return marker && marker->starts_with(s.token + ":");
}

// Confirmed: removed with the new version of this stage or a later one in
// place, which every older stage then leaves there.
enum class Settled { Removed, Confirmed, Kept };

Result<Settled> removed(DeadStage& s, Settled as = Settled::Removed) {
  MX_CHECK(s.stage.remove());
  return as;
}

// The recorded bundle, now the stage's "previous", back in place; what
// stands there (a new version never confirmed, or part of one) goes into
// the stage with it.
Result<void> putBack(const DeadStage& s, const std::string& previous, const std::string& place, bool placeEmpty) {
  fs::FileSystem& files = fs::current();
  if (placeEmpty) {
    MX_CHECK(files.rename(previous, place));
  } else if (auto swapped = files.rename(previous, place, {.exchange = true}); !swapped) {
    if (!swapped.error().isKind(ErrorKind::Unsupported)) return fail(swapped.error());
    // What an earlier settling left under that name is never put back, so
    // removing it in place is safe.
    const std::string aside = path::join({s.path, std::string(installerRejected)});
    MX_CHECK(fs::removeTree(aside));
    MX_CHECK(files.rename(place, aside));
    MX_CHECK(files.rename(previous, place));
  }
  return flushInstallerFolders({place, previous});
}

// "previous" is the bundle the record names, folder and tree as they were.
bool holdsWhole(const std::string& previous, const InstallerPreviousRecord& r) {
  const auto kept = fs::current().lstat(previous);
  if (!recorded(kept, r) || kept->type != fs::FileType::Folder) return false;
  auto fingerprint = installerBundleFingerprint(previous);
  return fingerprint && *fingerprint == r.fingerprint;
}

// One stage: the bundle that stood in place before its swap, if the stage
// holds it whole, goes back unless the new version was confirmed (by this
// stage or a later one); the stage goes once a whole bundle stands in place.
Result<Settled> settle(const std::string& folder, const std::set<std::string>& places, DeadStage& s,
                       bool laterConfirmed) {
  fs::FileSystem& files = fs::current();
  const std::string previous = path::join({s.path, std::string(installerPrevious)});
  if (!s.record) {
    // The record is written to its end before the swap's first rename: with
    // none, or one cut short, nothing was moved, and "previous" can only be
    // a candidate. A stage of an older build may hold the installed bundle
    // there; it is left alone.
    const bool moved = present(previous) || present(path::join({s.path, std::string(installerRejected)}));
    if (moved && s.unreadable) return fail(*s.unreadable);
    if (moved) return Settled::Kept;
    return removed(s);
  }
  const InstallerPreviousRecord& r = *s.record;
  const std::string installed = path::join({folder, r.target});
  const auto inPlace = files.lstat(installed);
  // Only a place this settling is for, or one that holds what this
  // stage's swap put there: a record naming another bundle beside proves
  // nothing about that one, and its stage stays as it is.
  const bool swapped =
      r.candidate && inPlace && inPlace->device == r.candidate->first && inPlace->inode == r.candidate->second;
  if (!places.contains(r.target) && !swapped) return Settled::Kept;
  if (recorded(inPlace, r)) return removed(s);
  const bool placeEmpty = !inPlace && inPlace.error().sysErrno() == ENOENT;
  if (!inPlace && !placeEmpty) return fail(inPlace.error());

  const bool whole = !placeEmpty && installationAt(installed).has_value();
  if ((laterConfirmed || confirmedIn(s)) && whole) return removed(s, Settled::Confirmed);
  // Nothing but the whole recorded bundle is put in place.
  if (!holdsWhole(previous, r) || !verifyInstallerBundleInfo(previous, "")) {
    if (whole) return removed(s);
    return Settled::Kept;
  }
  MX_CHECK(putBack(s, previous, installed, placeEmpty));
  return removed(s);
}

bool lockHeld(const Error& e) { return e.is(fs::ErrBusy); }

// The path this process was started by (the one execve was given, made
// absolute, links left as they are), which still names the place once the
// running file has been moved from it; only a bundle's executable path.
std::optional<std::string> startedFrom() {
  const auto* given = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (given == nullptr || *given == '\0') return std::nullopt;
  std::string executable = given;
  if (executable[0] != '/') {
    // Nothing has changed the working folder since the start.
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
    executable = path::join({cwd, executable});
  }
  const std::string macos = path::dir(executable);
  const std::string contents = path::dir(macos);
  const std::string bundle = path::base(path::dir(contents));
  if (path::base(executable) != "MolvexPelorin" || path::base(macos) != "MacOS" || path::base(contents) != "Contents" ||
      bundle.size() <= 4 || asciiLower(bundle.substr(bundle.size() - 4)) != ".app")
    return std::nullopt;
  return executable;
}

bool same(const Result<fs::FileInfo>& a, const Result<fs::FileInfo>& b) {
  return a && b && a->device == b->device && a->inode == b->inode;
}

}  // namespace

Result<void> settleInstallerStages(const std::string& folder, std::string_view place) {
  fs::FileSystem& files = fs::current();
  std::vector<std::string> names = MX_TRY(files.list(folder));
  std::sort(names.begin(), names.end());
  std::vector<DeadStage> stages;
  std::vector<Error> errors;
  for (const std::string& name : names) {
    if (!name.starts_with(installerStagePrefix)) continue;
    const std::string token = name.substr(installerStagePrefix.size());
    if (!installerToken(token)) continue;
    const std::string stage = path::join({folder, name});
    if (!checkInstallerStage(stage)) continue;
    auto claimed = claimInstallerStage(stage);
    if (!claimed) continue;
    DeadStage dead{stage, token, std::move(*claimed), {}, std::nullopt, std::nullopt};
    if (auto record = readInstallerPreviousRecord(stage); record) {
      dead.record = std::move(*record);
    } else {
      dead.unreadable = record.error();
    }
    stages.push_back(std::move(dead));
  }
  // Newest swap first: each puts back what stood before it, so the oldest
  // one unconfirmed has the last word.
  std::stable_sort(stages.begin(), stages.end(), [](const DeadStage& a, const DeadStage& b) {
    return (a.record ? a.record->writtenNs : 0) > (b.record ? b.record->writtenNs : 0);
  });
  // The place this settling was started for, and a place a killed swap
  // left empty, which a start of a copy beside it fills again.
  std::set<std::string> places{std::string(place)};
  for (const DeadStage& s : stages) {
    if (!s.record || places.contains(s.record->target)) continue;
    const auto there = files.lstat(path::join({folder, s.record->target}));
    if (!there && there.error().sysErrno() == ENOENT) places.insert(s.record->target);
  }
  bool laterConfirmed = false;
  for (DeadStage& s : stages) {
    auto settled = settle(folder, places, s, laterConfirmed);
    // What was not removed stays as it is, locked until all are settled.
    if (s.stage) s.kept = s.stage.keep();
    if (!settled) errors.push_back(settled.error());
    if (settled == Settled::Confirmed) laterConfirmed = true;
  }
  // What removals killed midway left under names nothing reads.
  (void)fs::sweepAsides(folder);
  if (!errors.empty()) return fail(Error::join(std::move(errors)));
  return {};
}

Result<bool> recoverInstallation(const std::string& folder, std::string_view place, std::chrono::milliseconds wait) {
  // The usual start finds no stage and takes no lock a helper may want.
  const std::vector<std::string> names = MX_TRY(fs::current().list(folder));
  if (std::none_of(names.begin(), names.end(),
                   [](const std::string& n) { return n.starts_with(installerStagePrefix) || fs::removingName(n); }))
    return true;
  const auto deadline = Clock::now() + wait;
  auto lock = lockInstallation(folder);
  while (!lock && lockHeld(lock.error()) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::min<Clock::duration>(50ms, deadline - Clock::now()));
    lock = lockInstallation(folder);
  }
  if (!lock && lockHeld(lock.error())) return false;
  // A lock the file system refuses (no locks on this mount): the stages
  // are left alone rather than settled unguarded.
  if (!lock) return fail(lock.error());
  MX_CHECK(settleInstallerStages(folder, place));
  return true;
}

Result<std::optional<std::string>> recoverInstallationsBesideRunning() {
  fs::FileSystem& files = fs::current();
  const auto running = files.stat("/proc/self/exe");
  // The running file where it still stands in place; else the path this
  // process was started by, for a file another start has moved already.
  auto layout = currentInstallerLayout();
  std::optional<std::string> given;
  if (!layout && !(given = startedFrom())) return std::nullopt;
  const std::string executable = layout ? layout->executable : *given;
  const std::string bundle = path::dir(path::dir(path::dir(executable)));
  // A version the helper started is awaited by it: the helper holds the
  // lock, and this start must not wait for it. Any other start waits for
  // the settling or the helper run to its end, and only then looks at the
  // place: what it runs may be moved into a stage being removed.
  const bool helperStarted = startedByInstaller();
  auto recovered = recoverInstallation(path::dir(bundle), path::base(bundle), helperStarted ? 0ms : settleWait());
  if (!recovered) logLine(recovered.error().text());
  if (recovered && !*recovered && !helperStarted) return fail(msg::kSettleTimedOut, ErrorKind::Busy);
  if (!layout) {
    auto real = files.resolve(executable);
    if (real) layout = installedApplication(*real);
    if (!layout) return std::nullopt;
  }
  // Ran from the place, and another bundle stands there now (whoever put it
  // there: another start may have settled before this one looked).
  const auto after = files.lstat(layout->executable);
  if (after && !same(running, after)) return layout->executable;
  return std::nullopt;
}

}  // namespace molvex::selfupdate
