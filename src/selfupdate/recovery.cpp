#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/path.h"
#include "platform/fs/layer.h"
#include "platform/fs/tree.h"
#include "selfupdate/helper.h"

namespace molvex::selfupdate {
namespace {

// A stage that no live run holds, claimed for the time it is looked at.
struct DeadStage {
  std::string path;
  std::string token;
  fs::Fd lock;
  std::optional<InstallerPreviousRecord> record;
};

bool recorded(const Result<fs::FileInfo>& info, const InstallerPreviousRecord& r) {
  return info && info->device == r.device && info->inode == r.inode;
}

// The new version of this stage confirmed its launch.
bool confirmedIn(const DeadStage& s) {
  auto marker = readInstallerMarker(s.path);
  return marker && marker->starts_with(s.token + ":");
}

// Confirmed: removed with the new version of this stage or a later one in
// place, which every older stage then leaves there.
enum class Settled { Removed, Confirmed, Kept };

Result<Settled> removed(const DeadStage& s) {
  MX_CHECK(fs::removeTree(s.path));
  return Settled::Removed;
}

// The recorded bundle, now the stage's "previous", back in place; what
// stands there (a new version never confirmed, or part of one) goes into
// the stage with it.
Result<void> putBack(const DeadStage& s, const std::string& previous, const std::string& place, bool placeEmpty) {
  fs::FileSystem& files = fs::current();
  if (placeEmpty) {
    MX_CHECK(files.rename(previous, place));
  } else if (auto swapped = files.rename(previous, place, {.exchange = true}); !swapped) {
    if (!installerNoExchange(swapped.error())) return fail(swapped.error());
    const std::string aside = path::join({s.path, std::string(installerRejected)});
    MX_CHECK(fs::removeTree(aside));
    MX_CHECK(files.rename(place, aside));
    MX_CHECK(files.rename(previous, place));
  }
  return flushInstallerFolders({place, previous});
}

// One stage: the bundle that stood in place before its swap, if the stage
// holds it, goes back unless the new version was confirmed (by this stage
// or a later one); the stage goes once a whole bundle stands in place.
Result<Settled> settle(const std::string& folder, const DeadStage& s, bool laterConfirmed) {
  fs::FileSystem& files = fs::current();
  const std::string previous = path::join({s.path, std::string(installerPrevious)});
  if (!s.record) {
    // No swap began here: "previous", if any, is a candidate. A stage of
    // an older build may hold the installed bundle there; it is left alone.
    if (auto seen = files.lstat(previous); seen || seen.error().sysErrno() != ENOENT) return Settled::Kept;
    return removed(s);
  }
  const InstallerPreviousRecord& r = *s.record;
  const std::string place = path::join({folder, r.target});
  const auto inPlace = files.lstat(place);
  if (recorded(inPlace, r)) return removed(s);
  const bool placeEmpty = !inPlace && inPlace.error().sysErrno() == ENOENT;
  if (!inPlace && !placeEmpty) return fail(inPlace.error());

  const auto kept = files.lstat(previous);
  const bool holdsPrevious = recorded(kept, r) && kept->type == fs::FileType::Folder;
  const bool whole = !placeEmpty && installationAt(place).has_value();
  if ((laterConfirmed || confirmedIn(s)) && whole) {
    MX_CHECK(fs::removeTree(s.path));
    return Settled::Confirmed;
  }
  if (!holdsPrevious) return whole ? removed(s) : Result<Settled>(Settled::Kept);
  if (!verifyInstallerBundleInfo(previous, "")) return Settled::Kept;
  MX_CHECK(putBack(s, previous, place, placeEmpty));
  return removed(s);
}

}  // namespace

Result<void> settleInstallerStages(const std::string& folder) {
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
    auto lock = claimInstallerStage(stage);
    if (!lock) continue;
    auto record = readInstallerPreviousRecord(stage);
    if (!record) {
      errors.push_back(record.error());
      continue;
    }
    stages.push_back({stage, token, std::move(*lock), std::move(*record)});
  }
  // Newest swap first: each puts back what stood before it, so the oldest
  // one unconfirmed has the last word.
  std::stable_sort(stages.begin(), stages.end(), [](const DeadStage& a, const DeadStage& b) {
    return (a.record ? a.record->writtenNs : 0) > (b.record ? b.record->writtenNs : 0);
  });
  bool laterConfirmed = false;
  for (const DeadStage& s : stages) {
    auto settled = settle(folder, s, laterConfirmed);
    if (!settled) errors.push_back(settled.error());
    if (settled == Settled::Confirmed) laterConfirmed = true;
  }
  if (!errors.empty()) return fail(Error::join(std::move(errors)));
  return {};
}

Result<bool> recoverInstallation(const std::string& folder) {
  // The usual start finds no stage and takes no lock a helper may want.
  const std::vector<std::string> names = MX_TRY(fs::current().list(folder));
  if (std::none_of(names.begin(), names.end(),
                   [](const std::string& n) { return n.starts_with(installerStagePrefix); }))
    return true;
  auto lock = lockInstallation(folder);
  if (!lock) return false;
  MX_CHECK(settleInstallerStages(folder));
  return true;
}

std::optional<std::string> recoverInstallationsBesideRunning() {
  auto layout = currentInstallerLayout();
  if (!layout) return std::nullopt;
  fs::FileSystem& files = fs::current();
  // The file this process runs from, and whether that is the installed one.
  const auto running = files.stat("/proc/self/exe");
  const auto before = files.lstat(layout->executable);
  (void)recoverInstallation(path::dir(layout->bundle));
  const auto after = files.lstat(layout->executable);
  auto same = [](const Result<fs::FileInfo>& a, const Result<fs::FileInfo>& b) {
    return a && b && a->device == b->device && a->inode == b->inode;
  };
  if (same(running, before) && after && !same(after, before)) return layout->executable;
  return std::nullopt;
}

}  // namespace molvex::selfupdate
