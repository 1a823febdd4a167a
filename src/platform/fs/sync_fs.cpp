/*
 * Flushes a whole file system with one syncfs call; the path form only opens the folder to get a
 * descriptor and passes it on under that path's name.
 */
#include "platform/fs/sync_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/quote.h"

namespace molvex::fs {

namespace {

std::string flushOf(const std::string& name) { return "сброс файловой системы " + goQuote(name) + " на диск"; }

}  // namespace

Result<void> syncFileSystem(const Fd& open) {
  if (::syncfs(open.get()) != 0) return fail(Error::fromErrno(flushOf(open.name()), errno));
  return {};
}

Result<void> syncFileSystem(const std::string& path) {
  int fd = -1;
  // A signal can interrupt the open, so EINTR alone repeats it.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::fromErrno(flushOf(path), errno));
  return syncFileSystem(Fd(fd, path));
}

}  // namespace molvex::fs
