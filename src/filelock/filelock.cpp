#include "filelock/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/quote.h"
#include "platform/fs/layer.h"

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
    ::close(fd_);  // raw: a close error cannot keep the lock; nothing to report
    fd_ = -1;
  }
}

Result<Lock> open(const std::string& path, bool wait) {
  auto opened = fs::current().open(path, {.access = fs::Access::ReadWrite, .create = true, .mode = 0600});
  if (!opened) return fail(Error::fromErrno("открытие " + goQuote(path), opened.error().sysErrno()));
  fs::Fd fd = std::move(*opened);  // closes itself on every failure below
  auto locked = lockOpen(fd.get(), path, wait);
  if (!locked) return fail(locked.error());
  return Lock(fd.release());
}

Result<void> lockOpen(int fd, const std::string& name, bool wait) {
  const int op = LOCK_EX | (wait ? 0 : LOCK_NB);
  for (;;) {
    // Raw: the layer has no locks, and the lock lives with this descriptor.
    if (::flock(fd, op) == 0) return {};
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EWOULDBLOCK || e == EAGAIN) return fail(ErrBusy);
    return fail(Error::fromErrno("блокировка " + goQuote(name), e));
  }
}

}  // namespace molvex::filelock
