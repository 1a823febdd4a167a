#include "storage/leftovers.h"

#include <set>

#include "archive/leftovers.h"
#include "archive/stage_names.h"
#include "base/path.h"
#include "platform/fs/durable.h"
#include "platform/fs/layer.h"
#include "platform/fs/stage.h"
#include "storage/detail/core.h"
#include "storage/export_marks.h"
#include "storage/job_records.h"

namespace molvex::storage {
namespace {

// A store's import stages: those of the importer's own shape go as soon as
// their lock is free, which proves the importer gone (it holds the lock from
// before anything goes in until the stage is published or removed); any
// other name of the prefix once it is older than any run.
void removeImportStages(const std::string& storeRoot) {
  const std::string packages = path::join({storeRoot, "packages"});
  (void)fs::sweepStages(packages, {.name = archive::kImportStage});
  (void)fs::sweepStages(packages, fs::leftoverSweep(archive::kImportStage));
}

// An archive folder holds a store per server, or is one itself. A
// transfer import stages beside the store roots, under the archive job
// lock: its stages go only when that lock was free.
void removeStagingIn(const std::string& archiveFolder, bool noTransfer) {
  removePullLeftovers(archiveFolder);
  (void)archive::removeCryptoWorkspaces(archive::Store{archiveFolder, ""});
  if (noTransfer) (void)archive::removeTransferStages(archiveFolder);
  auto names = fs::current().list(archiveFolder);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.empty() || name[0] == '.') continue;
    const std::string store = path::join({archiveFolder, name});
    removeImportStages(store);
    (void)archive::removeCryptoWorkspaces(archive::Store{store, ""});
  }
}

// Whether the archive job lock was free a moment ago. A transfer or pull
// that begins after it makes new, young names only.
bool archiveJobFree(const std::string& root) {
  auto lock = lockJob(jobLockPath(root, "archive"));
  return lock.has_value();
}

}  // namespace

void removePullLeftovers(const std::string& storeRoot) { removeImportStages(storeRoot); }

void removeLeftovers(App& app) {
  detail::Core& core = coreOf(app);
  const std::string& root = core.root;
  // A save in another process writes the root's files under this lock. It
  // is taken only when there is something to remove: a start on a profile
  // that holds nothing writes nothing there.
  if (fs::hasStagesToSweep(root, fs::leftoverSweep(kJSONTempName))) {
    auto lock = core.folders.openSettingsLock(false);
    if (lock) fs::sweepStages(root, fs::leftoverSweep(kJSONTempName));
  }
  fs::sweepStages(jobsFolder(root), fs::leftoverSweep(kJSONTempName));

  std::set<std::string> folders;
  if (auto d = core.folders.defaultArchiveFolder()) folders.insert(*d);
  {
    std::lock_guard lock(core.locks.mu);
    if (auto s = core.readProfile()) {
      if (auto f = core.folders.archiveFolder(*s)) folders.insert(*f);
    }
  }
  const bool noTransfer = archiveJobFree(root);
  for (const std::string& f : folders) removeStagingIn(f, noTransfer);
  removeExportLeftovers(root);
}

}  // namespace molvex::storage
