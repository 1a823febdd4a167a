#include "platform/fs/sync_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/quote.h"

namespace molvex::fs {

Result<void> syncFileSystem(const std::string& path) {
  const std::string what = "сброс файловой системы " + goQuote(path) + " на диск";
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::fromErrno(what, errno));
  const int synced = ::syncfs(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) return fail(Error::fromErrno(what, err));
  return {};
}

}  // namespace molvex::fs
