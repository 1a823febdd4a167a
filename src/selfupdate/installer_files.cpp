/*
 * Opens the installer package by path and copies it into a new file while hashing it. The opener
 * compares what lstat saw with the descriptor it got, so a path replaced in between is refused.
 * The copier works from that descriptor and counts the bytes itself, because the size checked
 * before the open may no longer hold when the data is read.
 */
#include <algorithm>

#include "base/sha256.h"
#include "selfupdate/installer.h"
#include "selfupdate/messages.h"

namespace molvex::selfupdate {

Result<fs::Fd> openInstallerFile(const std::string& path) {
  fs::FileSystem& files = fs::current();
  auto looked = files.lstat(path);
  if (!looked) return fail(looked.error().withText(msg::kNotARegularFile));
  const fs::FileInfo seen = *looked;
  if (seen.type != fs::FileType::Regular || seen.size < 1 || seen.size > static_cast<uint64_t>(maxInstallerPackage))
    return fail(msg::kNotARegularFile, ErrorKind::Invalid);
  fs::Fd fd = MX_TRY(files.open(path, {.access = fs::Access::Read, .noFollow = true}));
  // The path may have been swapped between the look and the open.
  auto opened = files.fstat(fd);
  // Device and inode together name one file, so equal pairs mean the descriptor is the file that
  // was checked. A failed fstat is treated as a mismatch.
  if (!opened || opened->device != seen.device || opened->inode != seen.inode) {
    (void)files.close(fd);
    return fail(msg::kFileChanged, ErrorKind::Invalid);
  }
  return fd;
}

Result<std::array<uint8_t, 32>> copyInstallerFile(const std::string& target, const std::string& source, uint32_t mode) {
  fs::FileSystem& files = fs::current();
  fs::Fd in = MX_TRY(openInstallerFile(source));
  fs::Fd out = MX_TRY(files.open(
      target, {.access = fs::Access::Write, .create = true, .exclusive = true, .noFollow = true, .mode = mode}));
  Sha256 hash;
  uint64_t count = 0;
  // One byte past the limit tells a file that grew from one that fits.
  const uint64_t limit = static_cast<uint64_t>(maxInstallerPackage) + 1;
  auto copy = [&]() -> Result<void> {
    std::string buf(1 << 20, '\0');
    while (count < limit) {
      // With count equal to maxInstallerPackage this asks for one last byte; receiving it fails
      // the size check below.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - count));
      size_t n = MX_TRY(files.read(in, buf.data(), want));
      if (n == 0) break;
      std::string_view chunk(buf.data(), n);
      hash.update(chunk);
      MX_CHECK(files.writeAll(out, chunk));
      count += n;
    }
    if (count == 0 || count > static_cast<uint64_t>(maxInstallerPackage))
      return fail(msg::kCopySize, ErrorKind::Invalid);
    return files.sync(out);
  };
  // With the loop in a lambda, an early error return still reaches the close, and joinResults gets
  // both outcomes.
  Result<void> copied = copy();
  Result<void> closed = files.close(out);
  MX_CHECK(joinResults({copied, closed}));
  return hash.finish();
}

}  // namespace molvex::selfupdate
