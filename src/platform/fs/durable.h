// Crash-safe replacement of a file: the new content goes to a temporary file
// created exclusively in the target's folder, is flushed, and is renamed
// over the target, so a reader sees the old file or the new one, never a
// mix; where asked the folder (and its parent) are flushed too, so the
// rename itself survives a power cut. The temporary file is removed on every
// way out. A failure at any step is returned; the target is then untouched,
// except that with setAsideFolder a folder standing at the target's name is
// first renamed aside (see writeDurable).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "platform/fs/stage.h"

namespace molvex::fs {

// A temporary file's name beside its target: prefix, 12 random lower-case
// base32 characters, suffix.
StageName tempFileName(std::string prefix, std::string suffix = "");

struct DurableOptions {
  uint32_t mode = 0600;
  bool flushFolder = false;  // fsync the folder after the rename
  bool flushParent = false;  // and then the folder's parent
  // The temporary file's name (a file whatever its kind); a writer whose
  // leftovers are swept exports its name for the sweep to take.
  StageName temp = tempFileName(".write-", ".tmp");
  bool flushFile = true;    // fsync the file before the rename
  bool makeFolders = true;  // create missing folders first
  uint32_t folderMode = 0700;
  // A folder standing at the target's name (what a power cut on a file
  // system without a journal can leave of a record) is renamed to
  // "." + name + ".aside-" + random beside it, which no sweep takes, with a
  // line in the log; the file is then written in its place.
  bool setAsideFolder = false;
};

// Through fs::current(). Errors: the folder creation, "создание временного
// файла в …", the write, flush or close of the temporary file, "замена …"
// for the rename (with setAsideFolder: the aside rename's error joined to
// it), then the folder flushes (an open failure of a folder at once; flush
// and close of one folder joined; the parent then not flushed).
[[nodiscard]] Result<void> writeDurable(const std::string& path, std::string_view bytes,
                                        const DurableOptions& options = {});

}  // namespace molvex::fs

namespace molvex {

// The temporaries of writeJSONFile beside their record: ".write-", 12
// random characters, ".json".
inline const fs::StageName kJSONTempName = fs::tempFileName(".write-", ".json");

// The storage side's JSON file writer: two-space indent, record key order,
// no trailing newline, 0600 in 0700 folders, temporary kJSONTempName, a
// folder in the record's place set aside. The folder is flushed after the
// rename, whatever durable says: on a file system without a journal an
// unflushed rename lets the replaced file's freed inode go to a later file
// or folder, and after a power cut the record's name points at that one, so
// both are lost. durable=false skips the file flush only (progress).
[[nodiscard]] Result<void> writeJSONFile(const std::string& path, const json::Value& value, bool durable);
inline Result<void> writeJSON(const std::string& path, const json::Value& value) {
  return writeJSONFile(path, value, true);
}

}  // namespace molvex
