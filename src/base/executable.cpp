#include "base/executable.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace molvex {
namespace {

#ifdef MOLVEX_TEST_BUILD
std::mutex readerMu;
std::function<Result<std::string>()> readerForTest;
#endif

Result<std::string> fromSystem() {
  // Raw: base lies below the file-system layer, and this is the program's
  // own file, never a user's.
  char link[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", link, sizeof link);
  if (n < 0) return fail(Error::fromErrno("исполняемый файл программы", errno));
  if (static_cast<size_t>(n) >= sizeof link) return fail(Error::fromErrno("исполняемый файл программы", ENAMETOOLONG));
  // A removed or replaced file shows as "<path> (deleted)", which resolves
  // to nothing.
  std::unique_ptr<char, decltype(&::free)> resolved(
      ::realpath(std::string(link, static_cast<size_t>(n)).c_str(), nullptr), &::free);
  if (!resolved) return fail(Error::fromErrno("исполняемый файл программы", errno));
  return std::string(resolved.get());
}

}  // namespace

Result<std::string> runningExecutable() {
#ifdef MOLVEX_TEST_BUILD
  std::function<Result<std::string>()> reader;
  {
    std::lock_guard lock(readerMu);
    reader = readerForTest;
  }
  if (reader) return reader();
#endif
  return fromSystem();
}

#ifdef MOLVEX_TEST_BUILD
void setRunningExecutableForTest(std::function<Result<std::string>()> reader) {
  std::lock_guard lock(readerMu);
  readerForTest = std::move(reader);
}
#endif

}  // namespace molvex
