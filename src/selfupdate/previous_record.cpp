/*
 * Writes and reads a small text record in the stage that identifies the installed bundle before it
 * is swapped out. It holds device, inode, a fingerprint of the tree, optionally the candidate's
 * device and inode, and the place's name, closed by a line feed. The recovery code uses it to
 * decide whether a moved bundle is still the recorded one and where it goes back. A missing record
 * reads as nullopt, while a damaged one is an error.
 */
#include <algorithm>
#include <charconv>

#include "base/path.h"
#include "base/sha256.h"
#include "platform/fs/root.h"
#include "selfupdate/helper.h"

namespace molvex::selfupdate {
namespace {

// Two decimal numbers, the digest, two more numbers, the place's name (at most one path
// element), the separators and the closing line feed.
constexpr size_t kMaxRecord = 512;
// More than any bundle this program installs holds.
constexpr size_t kMaxFingerprintEntries = 65'536;

std::optional<uint64_t> number(std::string_view text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first non-digit, so "12a" parses as 12 but fails the end test;
  // overflow shows in ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

Error unreadable(std::string_view stage) {
  return Error("запись о прежней версии в " + std::string(stage) + " повреждена", ErrorKind::Corrupt);
}

// Every entry below folder, by sorted name: its path, type, size and
// permission bits, never following a link.
Result<void> fingerprintFolder(fs::FileSystem& files, const fs::Fd& folder, const std::string& rel, Sha256& hash,
                               size_t& entries) {
  std::vector<std::string> names = MX_TRY(files.listAt(folder));
  // Listing order can differ between file systems; sorting makes the same tree give the same hash.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // The counter is shared through the recursion, so the limit covers the whole tree: 65,536
    // entries pass and the next one fails.
    if (++entries > kMaxFingerprintEntries) return fail(Error::fromErrno(rel, EFBIG));
    const std::string child = rel.empty() ? name : rel + "/" + name;
    const fs::FileInfo info = MX_TRY(files.statAt(folder, name, false));
    // A folder's own size depends on the file system, so it is written as 0.
    const std::string line = std::to_string(static_cast<int>(info.type)) + " " + std::to_string(info.mode) + " " +
                             std::to_string(info.type == fs::FileType::Folder ? 0 : info.size) + " " + child;
    hash.update(line.data(), line.size() + 1);  // with its NUL, so no line runs into the next
    if (info.type == fs::FileType::Folder) {
      fs::Fd sub = MX_TRY(files.openAt(folder, name, {.noFollow = true, .folder = true}));
      MX_CHECK(fingerprintFolder(files, sub, child, hash, entries));
    }
  }
  return {};
}

}  // namespace

Result<std::string> installerBundleFingerprint(const std::string& bundle) {
  fs::FileSystem& files = fs::current();
  fs::Fd top = MX_TRY(files.open(bundle, {.noFollow = true, .folder = true}));
  Sha256 hash;
  size_t entries = 0;
  // The relative path starts empty, so the bundle's own name and location stay out of the hash and
  // it still matches after a rename into a stage.
  MX_CHECK(fingerprintFolder(files, top, "", hash, entries));
  return hash.finishHex();
}

Result<void> writeInstallerPreviousRecord(const std::string& stage, const std::string& installed,
                                          const std::string& candidate) {
  fs::FileSystem& files = fs::current();
  const fs::FileInfo info = MX_TRY(files.lstat(installed));
  const std::string fingerprint = MX_TRY(installerBundleFingerprint(installed));
  // The finished text looks like "5:70:", 64 hex digits, ":5,88:App.app" and a line feed; with an
  // empty candidate the "5,88:" is left out.
  std::string content = std::to_string(info.device) + ":" + std::to_string(info.inode) + ":" + fingerprint + ":";
  if (!candidate.empty()) {
    const fs::FileInfo next = MX_TRY(files.lstat(candidate));
    content += std::to_string(next.device) + "," + std::to_string(next.inode) + ":";
  }
  content += path::base(installed) + "\n";
  fs::Root root = MX_TRY(fs::Root::open(stage));
  fs::Fd fd = MX_TRY(root.create(std::string(installerPreviousRecord), 0600));
  // The order makes the record durable: data is synced before the close, and the folder last, so
  // that the new name survives a crash too. A failed write still reaches the close.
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
  // Only a record written to its end counts: one cut short names nothing.
  if (content.empty() || content.back() != '\n') return fail(unreadable(stage));
  const std::string_view body = std::string_view(content).substr(0, content.size() - 1);
  const size_t a = body.find(':');
  // An npos carries through a, b and c, so one test of c covers a missing colon at any place.
  const size_t b = a == std::string::npos ? a : body.find(':', a + 1);
  const size_t c = b == std::string::npos ? b : body.find(':', b + 1);
  if (c == std::string::npos) return fail(unreadable(stage));
  InstallerPreviousRecord record;
  auto device = number(body.substr(0, a));
  auto inode = number(body.substr(a + 1, b - a - 1));
  record.fingerprint = std::string(body.substr(b + 1, c - b - 1));
  record.target = std::string(body.substr(c + 1));
  // "device,inode:" of the candidate before the place's name, in records
  // of builds that note it.
  if (const size_t d = record.target.find(':'); d != std::string::npos) {
    // In "5,88:App.app" the colon is at 4 and the pair is 5 and 88, leaving "App.app". If the pair
    // is not two numbers, the colon counts as part of the name and target stays whole.
    const std::string_view pair = std::string_view(record.target).substr(0, d);
    const size_t comma = pair.find(',');
    auto cdevice = comma == std::string_view::npos ? std::nullopt : number(pair.substr(0, comma));
    auto cinode = comma == std::string_view::npos ? std::nullopt : number(pair.substr(comma + 1));
    if (cdevice && cinode) {
      record.candidate = std::make_pair(*cdevice, *cinode);
      record.target = record.target.substr(d + 1);
    }
  }
  const bool hex = record.fingerprint.size() == 64 &&
                   std::all_of(record.fingerprint.begin(), record.fingerprint.end(),
                               [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
  // The name is later joined to a folder, so it must be a single path element. The explicit length
  // 3 keeps the NUL in the searched set.
  if (!device || !inode || !hex || record.target.empty() || record.target == "." || record.target == ".." ||
      record.target.find_first_of(std::string_view("/\n\0", 3)) != std::string::npos)
    return fail(unreadable(stage));
  record.device = *device;
  record.inode = *inode;
  // The file's modification time, by which the recovery code settles newer stages before older
  // ones.
  record.writtenNs = info->modifiedNs;
  return record;
}

}  // namespace molvex::selfupdate
