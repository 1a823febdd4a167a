/*
 * Opens or creates the lock file, then locks that same descriptor and moves it into the returned
 * Lock, which holds the lock while it lives.
 */
#include "filelock/filelock.h"

#include "base/quote.h"

namespace molvex::filelock {

Result<Lock> open(const std::string& path, bool wait) {
  auto opened = fs::current().open(path, {.access = fs::Access::ReadWrite, .create = true, .mode = 0600});
  if (!opened) return fail(Error::fromErrno("открытие " + goQuote(path), opened.error().sysErrno()));
  MX_CHECK(fs::current().lock(*opened, fs::LockMode::Exclusive, wait));  // closed on failure
  return Lock(std::move(*opened));
}

}  // namespace molvex::filelock
