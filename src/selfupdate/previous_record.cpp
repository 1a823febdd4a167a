#include <charconv>

#include "base/path.h"
#include "platform/fs/root.h"
#include "selfupdate/helper.h"

namespace molvex::selfupdate {
namespace {

// Two decimal numbers, the place's name (at most one path element) and
// the separators.
constexpr size_t kMaxRecord = 512;

std::optional<uint64_t> number(std::string_view text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

Error unreadable(std::string_view stage) {
  return Error("запись о прежней версии в " + std::string(stage) + " повреждена", ErrorKind::Corrupt);
}

}  // namespace

Result<void> writeInstallerPreviousRecord(const std::string& stage, const std::string& installed) {
  fs::FileSystem& files = fs::current();
  const fs::FileInfo info = MX_TRY(files.lstat(installed));
  const std::string content =
      std::to_string(info.device) + ":" + std::to_string(info.inode) + ":" + path::base(installed);
  fs::Root root = MX_TRY(fs::Root::open(stage));
  fs::Fd fd = MX_TRY(root.create(std::string(installerPreviousRecord), 0600));
  Result<void> written = files.writeAll(fd, content);
  if (written) written = files.sync(fd);
  Result<void> closed = files.close(fd);
  MX_CHECK(joinResults({written, closed}));
  return files.syncFolder(stage);
}

Result<std::optional<InstallerPreviousRecord>> readInstallerPreviousRecord(const std::string& stage) {
  fs::Root root = MX_TRY(fs::Root::open(stage));
  const std::string name(installerPreviousRecord);
  auto info = root.lstat(name);
  if (!info && info.error().sysErrno() == ENOENT) return std::nullopt;
  if (!info) return fail(info.error());
  if (info->type != fs::FileType::Regular || info->size > kMaxRecord) return fail(unreadable(stage));
  fs::Fd fd = MX_TRY(root.openRead(name));
  const std::string content = MX_TRY(fs::readAll(fs::current(), fd, kMaxRecord));
  const size_t a = content.find(':');
  const size_t b = a == std::string::npos ? a : content.find(':', a + 1);
  if (b == std::string::npos) return fail(unreadable(stage));
  InstallerPreviousRecord record;
  auto device = number(std::string_view(content).substr(0, a));
  auto inode = number(std::string_view(content).substr(a + 1, b - a - 1));
  record.target = content.substr(b + 1);
  if (!device || !inode || record.target.empty() || record.target == "." || record.target == ".." ||
      record.target.find('/') != std::string::npos)
    return fail(unreadable(stage));
  record.device = *device;
  record.inode = *inode;
  record.writtenNs = info->modifiedNs;
  return record;
}

}  // namespace molvex::selfupdate
