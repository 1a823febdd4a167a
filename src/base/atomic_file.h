// Crash-safe replacement of a file: the new content goes to a temporary file
// created exclusively in the target's folder, is optionally flushed, and is
// renamed over the target, so a reader sees the old file or the new one,
// never a mix. The temporary file is removed on every way out.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace molvex {

struct AtomicWriteOptions {
  bool durable = true;          // fsync the file before the rename
  bool syncFolder = false;      // also fsync the folder (and syncParent: its parent)
  bool syncParent = false;
  mode_t mode = 0600;
  mode_t folderMode = 0700;     // for folders created on the way
  std::string tempPrefix = ".write-";
  std::string tempSuffix = ".tmp";
};

Result<void> writeFileAtomic(const std::string& path, std::string_view data,
                             const AtomicWriteOptions& options = {});

// The storage side's JSON file writer: two-space indent, record key order,
// no trailing newline, 0600 in 0700 folders, temporary ".write-*.json", the
// folder itself not flushed.
Result<void> writeJSONFile(const std::string& path, const json::Value& value, bool durable);
inline Result<void> writeJSON(const std::string& path, const json::Value& value) {
  return writeJSONFile(path, value, true);
}

}  // namespace molvex
