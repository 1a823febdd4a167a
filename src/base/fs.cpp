/*
 * Wraps POSIX file calls so that a failure comes back as an Error naming what was being handled,
 * while exists and isDir turn a failed lookup into false. The functions share no state and need no
 * order of calls. Descriptors opened here are closed before the return; writeAll borrows its
 * caller's and leaves it open.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "base/quote.h"

namespace molvex::fs {

Result<void> makeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno("создание папки " + goQuote(path), ENOTDIR));
  }
  std::string parent = molvex::path::dir(path);
  // Parents come first, since mkdir makes only the last component. The comparison with path itself
  // ends the recursion once dir has nothing more to strip.
  if (parent != path && parent != "." && parent != "/") MX_CHECK(makeDirs(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have made the folder since the first stat. That counts as success; a
    // file under the same name does not.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno("создание папки " + goQuote(path), e));
  }
  return {};
}

Result<std::string> readFile(const std::string& path, const ReadOptions& options) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  if (options.noFollow) flags |= O_NOFOLLOW;
  int fd;
  do fd = ::open(path.c_str(), flags);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::fromErrno("открытие " + goQuote(path), errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno("чтение " + goQuote(path), errno));
  if (options.regularOnly && !S_ISREG(st.st_mode))
    return fail(goQuote(path) + " не является обычным файлом", ErrorKind::Invalid);
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > options.maxBytes)
    return fail("файл " + goQuote(path) + " слишком велик", ErrorKind::Invalid);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("чтение " + goQuote(path), errno));
    }
    if (n == 0) break;
    // Counted again on the bytes really read: a file can grow after fstat, and files under /proc
    // report size 0.
    if (data.size() + static_cast<size_t>(n) > options.maxBytes)
      return fail("файл " + goQuote(path) + " слишком велик", ErrorKind::Invalid);
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Result<void> writeAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("запись " + goQuote(what), errno));
    }
    // write may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> syncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("открытие папки " + goQuote(path), errno));
  int rc = ::fsync(fd);
  // Kept before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  if (rc != 0) return fail(Error::fromErrno("сброс папки " + goQuote(path) + " на диск", e));
  return {};
}

Result<void> removeFile(const std::string& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(Error::fromErrno("удаление " + goQuote(path), errno));
  return {};
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling symbolic link exists here, while isDir follows
  // links.
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace molvex::fs
