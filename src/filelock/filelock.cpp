#include "filelock/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/quote.h"

namespace molvex::filelock {

const Error ErrBusy("файл уже заблокирован", ErrorKind::Busy);

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Lock::release() {
  if (fd_ >= 0) {
    ::close(fd_);  // a close error cannot keep the lock; nothing to report
    fd_ = -1;
  }
}

Result<Lock> open(const std::string& path, bool wait) {
  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::fromErrno("открытие " + goQuote(path), errno));
  auto locked = lockOpen(fd, path, wait);
  if (!locked) {
    ::close(fd);
    return fail(locked.error());
  }
  return Lock(fd);
}

Result<void> lockOpen(int fd, const std::string& name, bool wait) {
  const int op = LOCK_EX | (wait ? 0 : LOCK_NB);
  for (;;) {
    if (::flock(fd, op) == 0) return {};
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EWOULDBLOCK || e == EAGAIN) return fail(ErrBusy);
    return fail(Error::fromErrno("блокировка " + goQuote(name), e));
  }
}

}  // namespace molvex::filelock
