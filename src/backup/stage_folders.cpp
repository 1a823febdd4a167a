#include "backup/stage_folders.h"

#include "backup/run.h"

namespace molvex::backup {
namespace {

// No recovery reads them: a half-removed one is only swept.
fs::StageOptions ownStage(const fs::StageName& name) { return {.name = name, .flushOnRemove = false}; }

void removeLeftoverOwn(const fs::Root& root, const fs::StageName& name) {
  fs::SweepOptions o{.name = name, .olderThan = kRunLimit};
  if (name.kind == fs::StageKind::Folder) o.lockFile = kStageLockName;
  (void)fs::sweepStagesAt(root.handle(), root.folder(), o);
}

}  // namespace

Result<fs::Stage> makeStageFolder(const fs::Root& root) {
  return fs::Stage::createAt(root.handle(), root.folder(), ownStage(kStageFolderName));
}

Result<fs::Stage> makePackZIP(const fs::Root& root) {
  return fs::Stage::createAt(root.handle(), root.folder(), ownStage(kPackZIPName));
}

void removeLeftoverStages(const fs::Root& root) { removeLeftoverOwn(root, kStageFolderName); }

void removeLeftoverZIPs(const fs::Root& root) { removeLeftoverOwn(root, kPackZIPName); }

}  // namespace molvex::backup
