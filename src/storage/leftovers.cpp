#include "storage/leftovers.h"

#include <set>

#include "archive/leftovers.h"
#include "archive/stage_names.h"
#include "base/log.h"
#include "base/path.h"
#include "platform/fs/durable.h"
#include "platform/fs/layer.h"
#include "platform/fs/stage.h"
#include "platform/fs/sync_fs.h"
#include "storage/detail/core.h"
#include "storage/export_marks.h"
#include "storage/job_records.h"
#include "storage/messages.h"

namespace molvex::storage {
namespace {

// A store's import stages: those of the importer's own shape go as soon as
// their lock is free, which proves the importer gone (it holds the lock from
// before anything goes in until the stage is published or removed); any
// other name of the prefix once it is older than any run.
int removeImportStages(const std::string& storeRoot) {
  const std::string packages = path::join({storeRoot, "packages"});
  return fs::sweepStages(packages, {.name = archive::kImportStage}) +
         fs::sweepStages(packages, fs::leftoverSweep(archive::kImportStage));
}

// A sweep's removals on disk before anything new takes their room. At the
// start there is no run to fail: a disk that refuses the flush is said in
// the log, and refuses the writes after it too.
void makeDurable(const std::string& folder, int removed) {
  if (removed == 0) return;
  if (auto synced = fs::syncFileSystem(folder); !synced) logProblem(msg::kSweepNotDurable, synced.error());
}

// An archive folder holds a store per server, or is one itself. A
// transfer import stages beside the store roots, under the archive job
// lock: its stages go only when that lock was free.
void removeStagingIn(const std::string& archiveFolder, bool noTransfer) {
  int removed = removeImportStages(archiveFolder);
  removed += archive::removeCryptoWorkspaces(archive::Store{archiveFolder, ""});
  if (noTransfer) removed += archive::removeTransferStages(archiveFolder);
  if (auto names = fs::current().list(archiveFolder)) {
    for (const std::string& name : *names) {
      if (name.empty() || name[0] == '.') continue;
      const std::string store = path::join({archiveFolder, name});
      removed += removeImportStages(store);
      removed += archive::removeCryptoWorkspaces(archive::Store{store, ""});
    }
  }
  makeDurable(archiveFolder, removed);
}

// Whether the archive job lock was free a moment ago. A transfer or pull
// that begins after it makes new, young names only.
bool archiveJobFree(const std::string& root) {
  auto lock = lockJob(jobLockPath(root, "archive"));
  return lock.has_value();
}

}  // namespace

Result<void> removePullLeftovers(const std::string& storeRoot) {
  const int removed = removeImportStages(storeRoot);
  if (removed == 0) return {};
  auto synced = fs::syncFileSystem(storeRoot);
  if (!synced) return fail(synced.error().wrap(msg::kSweepNotDurable));
  return {};
}

void removeLeftovers(App& app) {
  detail::Core& core = coreOf(app);
  const std::string& root = core.root;
  // A save in another process writes the root's files under this lock. It
  // is taken only when there is something to remove: a start on a profile
  // that holds nothing writes nothing there.
  int removed = 0;
  if (fs::hasStagesToSweep(root, fs::leftoverSweep(kJSONTempName))) {
    auto lock = core.folders.openSettingsLock(false);
    if (lock) removed += fs::sweepStages(root, fs::leftoverSweep(kJSONTempName));
  }
  removed += fs::sweepStages(jobsFolder(root), fs::leftoverSweep(kJSONTempName));
  makeDurable(root, removed);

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
