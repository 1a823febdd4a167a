#include "platform/fs/durable.h"

#include <cerrno>

#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "platform/fs/fs.h"

namespace molvex::fs {
namespace {

std::string randomDigits(size_t n) {
  std::string bytes = randomBytes(n);
  std::string out;
  for (unsigned char b : bytes) out.push_back(static_cast<char>('0' + b % 10));
  return out;
}

}  // namespace

Result<void> writeDurable(const std::string& path, std::string_view bytes, const DurableOptions& options) {
  FileSystem& fs = current();
  const std::string folder = path::dir(path);
  if (options.makeFolders) MX_CHECK(makeDirs(folder, options.folderMode));

  std::string temp;
  Fd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    std::string name = options.tempName == TempName::Digits ? randomDigits(10) : randomLowerBase32(12);
    temp = path::join({folder, options.tempPrefix + name + options.tempSuffix});
    auto opened = fs.open(temp, {.access = Access::Write, .create = true, .exclusive = true, .mode = options.mode});
    if (opened) {
      fd = std::move(*opened);
    } else if (opened.error().sysErrno() != EEXIST) {
      return fail(Error::fromErrno("создание временного файла в " + goQuote(folder), opened.error().sysErrno()));
    }
  }
  if (!fd) return fail(Error::fromErrno("создание временного файла в " + goQuote(folder), EEXIST));

  struct TempGuard {
    FileSystem& fs;
    const std::string& p;
    bool keep = false;
    ~TempGuard() {
      if (!keep) (void)fs.unlink(p);
    }
  } guard{fs, temp};

  Result<void> written = fs.writeAll(fd, bytes);
  if (written && options.flushFile) written = fs.sync(fd);
  Result<void> closed = fs.close(fd);
  MX_CHECK(joinResults({written, closed}));

  MX_CHECK(fs.rename(temp, path));
  guard.keep = true;
  if (options.flushFolder) {
    MX_CHECK(fs.syncFolder(folder));
    if (options.flushParent) MX_CHECK(fs.syncFolder(path::dir(folder)));
  }
  return {};
}

}  // namespace molvex::fs

namespace molvex {

Result<void> writeJSONFile(const std::string& path, const json::Value& value, bool durable) {
  return fs::writeDurable(path, json::indented(value),
                          {.tempPrefix = ".write-", .tempSuffix = ".json", .flushFile = durable});
}

}  // namespace molvex
