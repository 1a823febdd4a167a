// Small file-system helpers over the layer (platform/fs/layer.h): every
// descriptor close-on-exec, EINTR retried, errors as Russian sentences
// naming the file. Each helper calls fs::current(), so a test's double sees
// them too.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs/layer.h"

namespace molvex::fs {

// Creates the folder and its missing parents with the given mode (the umask
// applies); existing folders are left as they are. A non-folder in the way
// fails with ENOTDIR.
Result<void> makeDirs(const std::string& path, mode_t mode = 0700);

struct ReadOptions {
  size_t maxBytes = 16 << 20;  // a larger file fails with tooLarge
  bool noFollow = false;       // refuse a symbolic link as the last element
  bool regularOnly = true;     // refuse folders, devices and pipes
};
// The whole file. The open never waits (a FIFO or a device in the file's
// place fails at once) and the type is checked on the descriptor. Errors:
// the open error (ENOENT checkable by sysErrno), a non-regular file ("%s не
// является обычным файлом"), a file above the limit ("файл %s слишком
// велик").
Result<std::string> readFile(const std::string& path, const ReadOptions& options = {});

// Writes every byte, retrying short writes and EINTR.
Result<void> writeAll(const Fd& fd, std::string_view data);
// The same for a descriptor owned elsewhere; what names it in the error.
Result<void> writeAll(int fd, std::string_view data, std::string_view what);

// Renames to a name nothing stands at (EEXIST otherwise): RENAME_NOREPLACE,
// or where the file system refuses rename flags (the rename's error is
// ErrorKind::Unsupported, layer.h) a plain rename once a look found nothing
// there. Between the look and the rename another process
// could still put an empty folder there for a folder to replace: only for
// names that no one else makes.
Result<void> renameNoReplace(const std::string& from, const std::string& to);
Result<void> renameNoReplaceAt(const Fd& fromFolder, const std::string& from, const Fd& toFolder,
                               const std::string& to);

// Flushes a folder's entry table to stable storage.
Result<void> syncDir(const std::string& path);

// Removes a file; a missing one is no error.
Result<void> removeFile(const std::string& path);

bool exists(const std::string& path);
bool isDir(const std::string& path);

// The system's temporary folder, the one rule for every scratch file and
// download folder of the program: $TMPDIR when it holds an absolute path,
// else "/tmp".
std::string tempFolder();

}  // namespace molvex::fs
