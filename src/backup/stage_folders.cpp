#include "backup/stage_folders.h"

#include <algorithm>

namespace molvex::backup {
namespace {

// No recovery reads them: a half-removed one is only swept.
fs::StageOptions ownStage(const fs::StageName& name) { return {.name = name, .flushOnRemove = false}; }

int removeLeftoverOwn(const fs::Root& root, const fs::StageName& name) {
  fs::SweepOptions o{.name = name};
  if (name.kind == fs::StageKind::Folder) {
    o.lockFile = kStageLockName;
    o.keepMark = kKeptMarkName;
  }
  return fs::sweepStagesAt(root.handle(), root.folder(), o);
}

struct KeptStage {
  std::string name;
  bool holdsOld = false;  // a ".old" file is still in it
};

// The folders at the top named as stages that hold the mark of a failed
// undo. Only this client makes names of that prefix there: the path rules
// refuse them from the server.
std::vector<KeptStage> markedStages(const fs::Root& root) {
  fs::FileSystem& fs = fs::current();
  std::vector<KeptStage> found;
  auto names = fs.listAt(root.handle());
  if (!names) return found;
  for (const std::string& name : *names) {
    if (!fs::hasShape(name, kStageFolderName)) continue;
    auto folder = fs.openAt(root.handle(), name, {.noFollow = true, .folder = true});
    if (!folder || !fs.statAt(*folder, kKeptMarkName, false)) continue;
    auto inside = fs.listAt(*folder);
    // What cannot be looked into is taken to hold old files.
    const bool holdsOld = !inside || std::any_of(inside->begin(), inside->end(),
                                                 [](const std::string& n) { return n.ends_with(".old"); });
    found.push_back({name, holdsOld});
  }
  return found;
}

}  // namespace

Result<fs::Stage> makeStageFolder(const fs::Root& root) {
  return fs::Stage::createAt(root.handle(), root.folder(), ownStage(kStageFolderName));
}

Result<fs::Stage> makePackZIP(const fs::Root& root) {
  return fs::Stage::createAt(root.handle(), root.folder(), ownStage(kPackZIPName));
}

int removeLeftoverStages(const fs::Root& root) {
  int removed = 0;
  // A kept stage whose old files were taken holds nothing of use: it goes
  // like any other, once its lock is free.
  for (const KeptStage& kept : markedStages(root)) {
    if (kept.holdsOld) continue;
    auto stage = fs::Stage::open(root.folder() + "/" + kept.name);
    if (stage && stage->remove()) ++removed;
  }
  return removed + removeLeftoverOwn(root, kStageFolderName);
}

int removeLeftoverZIPs(const fs::Root& root) { return removeLeftoverOwn(root, kPackZIPName); }

std::vector<std::string> keptStages(const fs::Root& root) {
  std::vector<std::string> paths;
  for (const KeptStage& kept : markedStages(root)) {
    if (kept.holdsOld) paths.push_back(root.folder() + "/" + kept.name);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace molvex::backup
