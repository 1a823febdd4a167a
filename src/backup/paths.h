// Which server paths are acceptable, where each lands in the copy folder,
// and the dotted-names folder that keeps names ending in a dot apart when
// the copy folder cannot store them. The copy folder is reached only
// through its root handle. Pure functions are safe on any thread; a
// CopyTarget belongs to one run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs/root.h"

namespace molvex::backup {

inline constexpr const char* kDottedFolder = "Molvex-Dotted-Names";
// How every name the client itself makes at the top of a copy folder
// begins (stages, pack ZIPs, probes, their removal asides). No server path
// may begin so, in any letter case: a sweep of the copy folder's top then
// never meets a copied file.
inline constexpr std::string_view kOwnNamePrefix = ".molvex-";
// The instruction file of the dotted-names folder, compared byte for byte.
extern const std::string_view kRestoreText;

// The local relative path of a server path, or "недопустимый путь …: …".
[[nodiscard]] Result<std::string> localPath(std::string_view serverPath);
// The same check alone: the local path is the server path when it passes.
[[nodiscard]] Result<void> checkLocalPath(std::string_view serverPath);
// The path quoted for messages, shortened in the middle when long.
std::string describePath(std::string_view path);
// Whether one path part is a reserved Windows device name.
bool windowsDevice(std::string_view part);
// Whether any name of the path ends in a dot.
bool hasFinalDot(std::string_view path);

// lstat through the root: nothing when missing; a folder or a regular file
// as expected, else "путь … занят ссылкой или объектом другого типа".
[[nodiscard]] Result<std::optional<fs::FileInfo>> inspectPath(const fs::Root& root, const std::string& rel,
                                                              bool folder);
// Local paths looked at folder by folder: the folder of the last path stays
// open for the next path in the same folder (the list and the hash check go
// folder by folder), so that each path costs one look at its own name. Each
// folder is opened beneath the copy root by its path. One run's, one line's.
class FolderCursor {
 public:
  explicit FolderCursor(const fs::Root& root) : root_(root) {}
  // inspectPath through the folder held for rel.
  [[nodiscard]] Result<std::optional<fs::FileInfo>> inspect(const std::string& rel, bool folder);
  // inspectPath with rel's folder opened anew from the copy root now, which
  // is held from then on.
  [[nodiscard]] Result<std::optional<fs::FileInfo>> inspectAfresh(const std::string& rel, bool folder);
  // The open folder that holds rel (the held one, or opened from the copy
  // root when rel lies elsewhere); nullptr when that folder is missing.
  [[nodiscard]] Result<const fs::Fd*> folderOf(const std::string& rel);
  // The last part of rel: its name in folderOf(rel).
  static std::string nameOf(const std::string& rel);
  // The same in the cursor's own room, valid until its next call.
  const std::string& nameIn(const std::string& rel);

 private:
  Result<const fs::Fd*> open(std::string_view folder);
  Result<std::optional<fs::FileInfo>> look(const Result<const fs::Fd*>& folder, const std::string& rel, bool isFolder);

  const fs::Root& root_;
  std::string folder_;
  std::string name_;
  bool held_ = false;
  fs::Fd fd_;  // closed while held_: the folder is missing
};

// Whether the copy root keeps names ending in dots exactly (a probe folder,
// removed on every way out).
[[nodiscard]] Result<bool> supportsFinalDots(const fs::Root& root);

class CopyTarget {
 public:
  explicit CopyTarget(const fs::Root& root) : root_(root) {}
  const fs::Root& root() const { return root_; }
  bool portable() const { return portable_; }

  // The local path of a server path in the copy root.
  [[nodiscard]] Result<std::string> path(std::string_view serverPath) const;
  // The same into out, whose room is reused from one path to the next.
  [[nodiscard]] Result<void> path(std::string_view serverPath, std::string& out) const;
  // The same for a server path that passed checkLocalPath already.
  [[nodiscard]] Result<void> pathOfChecked(std::string_view serverPath, std::string& out) const;
  // Decides once per run whether dotted names go to the dotted-names folder.
  [[nodiscard]] Result<void> selectNames();
  [[nodiscard]] Result<void> verifyPortable() const;
  [[nodiscard]] Result<void> preparePortable() const;

 private:
  const fs::Root& root_;
  bool portable_ = false;
};

}  // namespace molvex::backup
