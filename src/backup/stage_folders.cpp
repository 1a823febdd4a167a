#include "backup/stage_folders.h"

#include "backup/pack_install.h"
#include "backup/run.h"

namespace molvex::backup {
namespace {

fs::StageName ownName(fs::StageKind kind, const char* suffix) {
  return {.kind = kind, .suffix = suffix, .randomChars = 26, .upperCase = true};
}

// No recovery reads them: a half-removed one is only swept.
fs::StageOptions ownStage(fs::StageKind kind, const char* suffix) {
  fs::StageOptions o;
  static_cast<fs::StageName&>(o) = ownName(kind, suffix);
  o.flushOnRemove = false;
  return o;
}

void removeLeftoverOwn(const fs::Root& root, fs::StageKind kind, const char* suffix) {
  fs::SweepOptions o;
  static_cast<fs::StageName&>(o) = ownName(kind, suffix);
  o.olderThan = kRunLimit;
  if (kind == fs::StageKind::Folder) o.lockFile = kStageLockName;
  (void)fs::sweepStagesAt(root.handle(), root.folder(), kTempPrefix, o);
}

}  // namespace

Result<fs::Stage> makeStageFolder(const fs::Root& root) {
  return fs::Stage::createAt(root.handle(), root.folder(), kTempPrefix, ownStage(fs::StageKind::Folder, ""));
}

Result<fs::Stage> makePackZIP(const fs::Root& root) {
  return fs::Stage::createAt(root.handle(), root.folder(), kTempPrefix, ownStage(fs::StageKind::File, ".zip"));
}

void removeLeftoverStages(const fs::Root& root) { removeLeftoverOwn(root, fs::StageKind::Folder, ""); }

void removeLeftoverZIPs(const fs::Root& root) { removeLeftoverOwn(root, fs::StageKind::File, ".zip"); }

}  // namespace molvex::backup
