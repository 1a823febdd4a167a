// The folders outside the archive that this profile's exports write their
// temporary copies into, noted in the profile before a copy is made, so that
// a start after a killed export knows where to look for what it left. The
// program never looks for its copies anywhere else: a folder the user picked
// for an export is otherwise unknown to it.
#pragma once

#include <string>

namespace molvex::storage {

// Held while one export is under way: the profile's export lock stays held
// while any export of this process is. Best effort: when the note cannot be
// written the export goes on, and only its leftovers would stay.
class ExportMark {
 public:
  ExportMark(ExportMark&& o) noexcept : root_(std::move(o.root_)) { o.root_.clear(); }
  ExportMark(const ExportMark&) = delete;
  ExportMark& operator=(const ExportMark&) = delete;
  ExportMark& operator=(ExportMark&&) = delete;
  ~ExportMark();

 private:
  friend ExportMark markExportFolder(const std::string& root, const std::string& destination);
  explicit ExportMark(std::string root) : root_(std::move(root)) {}
  std::string root_;  // empty: holds nothing
};

// Notes the folder of destination (an absolute file path) in root/"exports".
ExportMark markExportFolder(const std::string& root, const std::string& destination);

// When no process has an export of the profile under way: the old temporary
// copies in the noted folders go, and so do the notes of folders left
// without any (or gone).
void removeExportLeftovers(const std::string& root);

}  // namespace molvex::storage
