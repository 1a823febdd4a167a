#include "filelock/filelock.h"

#include "base/quote.h"

namespace molvex::filelock {

Result<Lock> open(const std::string& path, bool wait) {
  auto opened = fs::current().open(path, {.access = fs::Access::ReadWrite, .create = true, .mode = 0600});
  if (!opened) return fail(Error::fromErrno("открытие " + goQuote(path), opened.error().sysErrno()));
  MX_CHECK(lockOpen(*opened, wait));  // closed on failure
  return Lock(std::move(*opened));
}

Result<void> lockOpen(const fs::Fd& fd, bool wait) { return fs::current().lock(fd, fs::LockMode::Exclusive, wait); }

Result<void> lockOpen(int fd, const std::string& name, bool wait) {
  fs::Fd borrowed(fd, name);
  auto locked = lockOpen(borrowed, wait);
  (void)borrowed.release();  // the caller's to close
  return locked;
}

}  // namespace molvex::filelock
