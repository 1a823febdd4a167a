#include "archive/detail/exporting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "archive/detail/codec.h"
#include "archive/detail/record.h"
#include "archive/detail/standins.h"
#include "archive/messages.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"

namespace molvex::archive::detail {

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

int openRetry(const char* p, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(p, flags | O_CLOEXEC | O_NOCTTY, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

Result<size_t> readRetry(int fd, char* buf, size_t n, const std::string& what) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return fail(Error::fromErrno("чтение " + goQuote(what), errno));
  }
}

}  // namespace

Result<std::string> stageEvent(const std::string& folder, const Event& e) {
  MX_CHECK(fs::makeDirs(folder, 0700));
  for (int attempt = 0;; ++attempt) {
    const std::string temp = path::join({folder, ".event-" + randomLowerBase32(26)});
    int fd = openRetry(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      return fail(Error::fromErrno("создание " + goQuote(temp), errno));
    }
    auto written = writeJSONFd(fd, toJSON(e), temp);
    if (!written) {
      ::unlink(temp.c_str());
      return fail(written.error());
    }
    return temp;
  }
}

Result<std::vector<Event>> readJournalEvents(const Context& ctx, const std::string& folder) {
  auto names = listFolder(folder);
  if (!names) {
    if (isNotExist(names.error())) return std::vector<Event>{};
    return fail(names.error());
  }
  std::vector<Event> out;
  for (const std::string& name : *names) {
    MX_CHECK(ctx.check());
    const size_t dot = name.rfind('.');
    if (!name.starts_with("event-") || dot == std::string::npos || name.substr(dot) != ".json") continue;
    const std::string file = path::join({folder, name});
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(Error::fromErrno("чтение " + goQuote(file), errno));
    }
    if (!S_ISREG(st.st_mode)) continue;
    json::Value v = MX_TRY(readJSONFile(file, true));
    Event e;
    MX_CHECK(decode(v, e, false));
    if (!validEvent(name, e)) return fail(msg::kBadJournalRecord + goQuote(name), ErrorKind::Corrupt);
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::string> exportPath(const std::string& boundary, const std::string& destination) {
  if (trimSpace(destination).empty()) return fail(msg::kNoDestination, ErrorKind::Invalid);
  const std::string abs = MX_TRY(path::absolute(destination));
  const std::string parent = path::dir(abs);
  char resolved[PATH_MAX];
  if (!::realpath(parent.c_str(), resolved)) return fail(Error::fromErrno(goQuote(parent), errno));
  const std::string resolvedParent = resolved;

  struct stat b;
  if (::stat(boundary.c_str(), &b) != 0) return fail(Error::fromErrno(goQuote(boundary), errno));
  std::string cur = resolvedParent;
  for (;;) {
    struct stat st;
    if (::stat(cur.c_str(), &st) != 0) return fail(Error::fromErrno(goQuote(cur), errno));
    if (st.st_dev == b.st_dev && st.st_ino == b.st_ino) return fail(msg::kDestinationInside, ErrorKind::Invalid);
    if (cur == "/") break;
    cur = path::dir(cur);
  }
  return path::join({resolvedParent, path::base(abs)});
}

Published publishExport(const std::string& source, const std::string& destination) {
  int rc;
  do rc = ::link(source.c_str(), destination.c_str());
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return {true, std::nullopt};
  if (errno == EEXIST) return {false, Error::fromErrno(goQuote(destination), EEXIST)};

  // Another file system, or one without hard links: an exclusive copy.
  int in = openRetry(source.c_str(), O_RDONLY);
  if (in < 0) return {false, Error::fromErrno("открытие " + goQuote(source), errno)};
  int out = openRetry(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (out < 0) {
    // Nothing of ours stands there: whatever is there stays.
    Error err = Error::fromErrno("создание " + goQuote(destination), errno);
    ::close(in);
    return {false, err};
  }
  Result<void> copied;
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    auto n = readRetry(in, buf.get(), kCopyBuffer, source);
    if (!n) {
      copied = fail(n.error());
      break;
    }
    if (*n == 0) break;
    copied = fs::writeAll(out, std::string_view(buf.get(), *n), destination);
    if (!copied) break;
  }
  ::close(in);
  if (copied && ::fsync(out) != 0) copied = fail(Error::fromErrno("сброс " + goQuote(destination) + " на диск", errno));
  Result<void> closed;
  if (::close(out) != 0) closed = fail(Error::fromErrno("закрытие " + goQuote(destination), errno));
  auto joined = joinResults({copied, closed});
  if (joined) return {true, std::nullopt};
  Published p{false, joined.error()};
  if (::unlink(destination.c_str()) != 0 && errno != ENOENT) {
    p.present = true;
    p.error = Error::join({joined.error(), Error::fromErrno("удаление " + goQuote(destination), errno)});
  }
  return p;
}

Result<std::string> readPackageHash(const std::string& source, const Sink& sink) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return fail(Error::fromErrno(goQuote(source), errno));
  if (!S_ISREG(st.st_mode)) return fail(msg::kPackageNotRegular, ErrorKind::Invalid);
  if (st.st_size > kMaxPackageSize) return fail(msg::kPackageTooLarge, ErrorKind::Invalid);
  int fd = openRetry(source.c_str(), O_RDONLY);
  if (fd < 0) return fail(Error::fromErrno("открытие " + goQuote(source), errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The name may have been replaced since it was examined.
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno(goQuote(source), errno));
  if (!S_ISREG(st.st_mode)) return fail(msg::kPackageNotRegular, ErrorKind::Invalid);
  Sha256 hash;
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  uint64_t total = 0;
  const uint64_t limit = static_cast<uint64_t>(kMaxPackageSize) + 1;
  while (total < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyBuffer, limit - total));
    size_t n = MX_TRY(readRetry(fd, buf.get(), want, source));
    if (n == 0) break;
    std::string_view chunk(buf.get(), n);
    MX_CHECK(sink(chunk));
    hash.update(chunk);
    total += n;
  }
  if (total > static_cast<uint64_t>(kMaxPackageSize)) return fail(msg::kPackageTooLarge, ErrorKind::Invalid);
  return hash.finishHex();
}

Copied copyPackage(const std::string& source, int fd) {
  Copied c;
  auto digest = readPackageHash(source, [&](std::string_view chunk) { return fs::writeAll(fd, chunk, source); });
  Result<void> copied;
  if (digest) {
    c.digest = *digest;
    if (::fsync(fd) != 0) copied = fail(Error::fromErrno("сброс копии комплекта на диск", errno));
  } else {
    copied = fail(digest.error());
  }
  Result<void> closed;
  if (::close(fd) != 0) closed = fail(Error::fromErrno("закрытие копии комплекта", errno));
  if (auto j = joinResults({copied, closed}); !j) c.error = j.error();
  return c;
}

}  // namespace molvex::archive::detail
