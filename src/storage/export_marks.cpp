#include "storage/export_marks.h"

#include <map>
#include <mutex>

#include "archive/leftovers.h"
#include "base/json.h"
#include "base/path.h"
#include "base/sha256.h"
#include "filelock/filelock.h"
#include "platform/fs/durable.h"
#include "platform/fs/fs.h"
#include "platform/fs/stage.h"

namespace molvex::storage {
namespace {

constexpr const char* kMarksFolder = "exports";
constexpr const char* kLockName = "exports.lock";
constexpr size_t kMaxNoteBytes = 16384;
constexpr size_t kNoteKeyChars = 32;

std::string marksFolder(const std::string& root) { return path::join({root, kMarksFolder}); }
std::string noteName(const std::string& folder) { return sha256Hex(folder).substr(0, kNoteKeyChars) + ".json"; }

bool isNoteName(const std::string& name) {
  if (name.size() != kNoteKeyChars + 5 || !name.ends_with(".json")) return false;
  for (size_t i = 0; i < kNoteKeyChars; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The export lock of each profile root with an export under way in this
// process, and how many are. One open of the lock file per root: two opens
// would exclude each other.
struct Held {
  int exports = 0;
  filelock::Lock lock;
};
std::mutex gMu;
std::map<std::string, Held> gHeld;

// The folder a note names, when the note is whole and names the folder its
// name was made from.
std::string notedFolder(const std::string& note) {
  auto data = fs::readFile(note, {.maxBytes = kMaxNoteBytes});
  if (!data) return "";
  auto v = json::parse(*data);
  if (!v || !v->isObject()) return "";
  const json::Value* f = v->find("folder");
  if (f == nullptr || !f->isString()) return "";
  const std::string folder = f->asString();
  if (!path::isAbsolute(folder) || folder.find('\0') != std::string::npos || path::clean(folder) != folder ||
      noteName(folder) != path::base(note)) {
    return "";
  }
  return folder;
}

}  // namespace

ExportMark::~ExportMark() {
  if (root_.empty()) return;
  std::lock_guard g(gMu);
  auto it = gHeld.find(root_);
  if (it != gHeld.end() && --it->second.exports == 0) gHeld.erase(it);
}

ExportMark markExportFolder(const std::string& root, const std::string& destination) {
  const std::string marks = marksFolder(root);
  if (!fs::makeDirs(marks, 0700)) return ExportMark("");
  {
    std::lock_guard g(gMu);
    Held& h = gHeld[root];
    if (h.exports == 0) {
      // A start elsewhere only tries this lock: the wait is short.
      auto lock = filelock::open(path::join({marks, kLockName}), true);
      if (!lock) {
        gHeld.erase(root);
        return ExportMark("");
      }
      h.lock = std::move(*lock);
    }
    ++h.exports;
  }
  ExportMark mark(root);
  auto absolute = path::absolute(destination);
  if (!absolute) return mark;
  const std::string folder = path::dir(*absolute);
  const std::string note = path::join({marks, noteName(folder)});
  if (!fs::current().lstat(note)) (void)writeJSONFile(note, json::Object{{"folder", folder}}, true);
  return mark;
}

void removeExportLeftovers(const std::string& root) {
  const std::string marks = marksFolder(root);
  auto names = fs::current().list(marks);
  if (!names) return;
  {
    // Free now: no export was under way, and a later one makes young copies
    // only, which stay.
    auto probe = filelock::open(path::join({marks, kLockName}), false);
    if (!probe) return;
  }
  fs::sweepStages(marks, fs::leftoverSweep(kJSONTempName));
  for (const std::string& name : *names) {
    if (!isNoteName(name)) continue;
    const std::string note = path::join({marks, name});
    const std::string folder = notedFolder(note);
    if (!folder.empty() && archive::removeExportCopies(folder)) continue;
    (void)fs::current().unlink(note);
  }
}

}  // namespace molvex::storage
