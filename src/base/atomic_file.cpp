/*
 * Replaces a file in one step, so that a reader finds the old content or the new but no partial
 * one. The data goes to a temporary file beside the target, which is then renamed over it; a
 * failure before that leaves the target as it was.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"

namespace molvex {

Result<void> writeFileAtomic(const std::string& path, std::string_view data,
                             const AtomicWriteOptions& options) {
  const std::string folder = path::dir(path);
  MX_CHECK(fs::makeDirs(folder, options.folderMode));

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = path::join({folder, options.tempPrefix + randomLowerBase32(12) + options.tempSuffix});
    // O_EXCL refuses a name already taken, even by a symlink; the loop then draws another.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, options.mode);
    if (fd < 0 && errno != EEXIST && errno != EINTR)
      return fail(Error::fromErrno("создание временного файла в " + goQuote(folder), errno));
  }
  if (fd < 0) return fail(Error::fromErrno("создание временного файла в " + goQuote(folder), EEXIST));

  struct TempGuard {
    const std::string& p;
    bool keep = false;
    ~TempGuard() {
      if (!keep) ::unlink(p.c_str());
    }
  } guard{temp};

  Result<void> writeResult = fs::writeAll(fd, data, temp);
  // Flushed before the rename, or a crash could leave the target's name on incomplete data.
  if (writeResult && options.durable && ::fsync(fd) != 0)
    writeResult = fail(Error::fromErrno("сброс " + goQuote(temp) + " на диск", errno));
  Result<void> closeResult;
  // Closed after a failed write too, so the descriptor does not leak.
  if (::close(fd) != 0) closeResult = fail(Error::fromErrno("закрытие " + goQuote(temp), errno));
  MX_CHECK(joinResults({writeResult, closeResult}));

  if (::rename(temp.c_str(), path.c_str()) != 0)
    return fail(Error::fromErrno("замена " + goQuote(path), errno));
  // The new file is in place from here: a sync error below is returned but does not undo it.
  guard.keep = true;
  if (options.syncFolder) {
    MX_CHECK(fs::syncDir(folder));
    if (options.syncParent) MX_CHECK(fs::syncDir(path::dir(folder)));
  }
  return {};
}

Result<void> writeJSONFile(const std::string& path, const json::Value& value, bool durable) {
  return writeFileAtomic(path, json::indented(value),
                         {.durable = durable, .tempPrefix = ".write-", .tempSuffix = ".json"});
}

}  // namespace molvex
