#include "pelorin/session/data_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "pelorin/wire/message.h"

namespace molvex::pelorin {
namespace {

#ifdef MOLVEX_TEST_BUILD
std::mutex hookMu;
std::function<Result<void>(const std::string&)> folderHook;
#endif

Result<void> syncFolder(const std::string& folder) {
#ifdef MOLVEX_TEST_BUILD
  {
    std::lock_guard lock(hookMu);
    if (folderHook) {
      auto r = folderHook(folder);
      if (!r) return r;
    }
  }
#endif
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("открытие папки " + goQuote(folder), errno));
  Result<void> syncResult;
  if (::fsync(fd) != 0) syncResult = fail(Error::fromErrno("сброс папки " + goQuote(folder) + " на диск", errno));
  Result<void> closeResult;
  if (::close(fd) != 0) closeResult = fail(Error::fromErrno("закрытие папки " + goQuote(folder), errno));
  return joinResults({syncResult, closeResult});
}

std::string randomDigits(size_t n) {
  std::string bytes = randomBytes(n);
  std::string out;
  for (unsigned char b : bytes) out.push_back(static_cast<char>('0' + b % 10));
  return out;
}

}  // namespace

#ifdef MOLVEX_TEST_BUILD
void setFolderSyncHookForTest(std::function<Result<void>(const std::string&)> hook) {
  std::lock_guard lock(hookMu);
  folderHook = std::move(hook);
}
#endif

Result<std::optional<json::Value>> syncDesktopRead(const std::string& path, size_t maxBytes) {
  auto data = fs::readFile(path, {.maxBytes = maxBytes});
  if (!data) {
    if (data.error().sysErrno() == ENOENT) return std::optional<json::Value>{};
    return fail(data.error());
  }
  json::Value v = MX_TRY(decodeJSON(*data));
  return std::optional<json::Value>(std::move(v));
}

namespace {
Result<void> syncFolders(const std::string& target) {
  const std::string folder = path::dir(target);
  MX_CHECK(syncFolder(folder));
  return syncFolder(path::dir(folder));
}
}  // namespace

Result<void> replaceSyncReceipts(const std::string& source, const std::string& target) {
  if (::rename(source.c_str(), target.c_str()) != 0)
    return fail(Error::fromErrno("замена " + goQuote(target), errno));
  return syncFolders(target);
}

Result<void> writeDurable(const std::string& target, const std::string& data, const std::string& prefix,
                          const std::string& suffix, bool digits) {
  const std::string folder = path::dir(target);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = path::join({folder, prefix + (digits ? randomDigits(10) : randomLowerBase32(12)) + suffix});
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0 && errno != EEXIST && errno != EINTR)
      return fail(Error::fromErrno("создание временного файла в " + goQuote(folder), errno));
  }
  if (fd < 0) return fail(Error::fromErrno("создание временного файла в " + goQuote(folder), EEXIST));
  struct Guard {
    const std::string& p;
    bool renamed = false;
    ~Guard() {
      if (!renamed) ::unlink(p.c_str());
    }
  } guard{temp};

  Result<void> writeResult = fs::writeAll(fd, data, temp);
  if (writeResult && ::fsync(fd) != 0)
    writeResult = fail(Error::fromErrno("сброс " + goQuote(temp) + " на диск", errno));
  Result<void> closeResult;
  if (::close(fd) != 0) closeResult = fail(Error::fromErrno("закрытие " + goQuote(temp), errno));
  MX_CHECK(joinResults({writeResult, closeResult}));
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return fail(Error::fromErrno("замена " + goQuote(target), errno));
  guard.renamed = true;
  return syncFolders(target);
}

Result<void> syncDesktopWrite(const std::string& path, const json::Value& value) {
  std::string data = json::write(value, {.escapeHTML = true, .trailingNewline = true});
  return writeDurable(path, data, ".pelorin-", ".json", true);
}

}  // namespace molvex::pelorin
