#include <cerrno>
#include <set>

#include "base/path.h"
#include "base/text.h"
#include "platform/fs/root.h"
#include "selfupdate/helper.h"
#include "selfupdate/messages.h"
#include "zip/zip.h"

namespace molvex::selfupdate {
namespace {

constexpr std::string_view kBundleFolder = "Molvex Pelorin.app";
constexpr std::string_view kMainExecutable = "Contents/MacOS/MolvexPelorin";

Error unsafePath() { return Error(msg::kUnsafeZIPPath, ErrorKind::Invalid); }
Error badEntry() { return Error(msg::kBadZIPEntry, ErrorKind::Invalid); }

// A relative "/"-separated path without empty, "." or ".." elements, and
// none of the characters a bundle path never has. Names that are not UTF-8
// are refused too: their duplicate check would not hold.
bool safeEntryPath(std::string_view name) {
  if (name.empty() || name == "." || !isValidUTF8(name)) return false;
  if (name.find_first_of(std::string_view("\\:\0\r\n", 5)) != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// One regular file: created exclusively, decompressed through a limit of
// its declared size and one byte more, which must come out exactly, and
// flushed, so that a swapped bundle never holds a file a power cut emptied.
Result<void> extractInstallerEntry(const fs::Root& root, const std::string& rel, const zip::Reader& reader,
                                   const zip::Entry& entry, uint32_t mode) {
  fs::FileSystem& files = fs::current();
  zip::EntryReader in = MX_TRY(reader.open(entry));
  fs::Fd out = MX_TRY(root.create(rel, mode));
  auto copy = [&]() -> Result<void> {
    const uint64_t limit = entry.uncompressedSize + 1;
    uint64_t written = 0;
    std::string buf(1 << 20, '\0');
    while (written < limit) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - written));
      auto n = in.read(buf.data(), want);
      if (!n) {
        if (n.error().is(zip::ErrEntryTooShort) || n.error().is(zip::ErrEntryTooLong))
          return fail(n.error().withText(msg::kZIPSize));
        return fail(n.error());
      }
      if (*n == 0) break;
      MX_CHECK(files.writeAll(out, std::string_view(buf.data(), *n)));
      written += *n;
    }
    if (written != entry.uncompressedSize) return fail(msg::kZIPSize, ErrorKind::Corrupt);
    return {};
  };
  Result<void> copied = copy();
  if (copied) copied = files.sync(out);
  Result<void> closed = files.close(out);
  return joinResults({copied, closed});
}

}  // namespace

Result<void> unpackInstallerBundle(int file, uint64_t size, const std::string& destination) {
  // Bounded to the bytes that were hashed.
  auto reader = zip::Reader::open(zip::fdSource(file, size), {.maxEntries = maxInstallerBundleFiles});
  if (!reader || reader->entries().empty() || reader->entries().size() > maxInstallerBundleFiles)
    return fail(reader ? Error(msg::kBadBundleZIP, ErrorKind::Invalid) : reader.error().withText(msg::kBadBundleZIP));

  MX_CHECK(fs::current().makeFolder(destination, 0700));
  fs::Root root = MX_TRY(fs::Root::open(destination));

  const std::string prefix = std::string(kBundleFolder) + "/";
  std::set<std::string> seen;
  // Every folder of the bundle, to be flushed once it is filled.
  std::set<std::string> folders;
  auto noteFolders = [&](const std::string& rel) {
    for (size_t end = rel.find('/'); end != std::string::npos; end = rel.find('/', end + 1))
      folders.insert(rel.substr(0, end));
    folders.insert(rel);
  };
  uint64_t budget = maxInstallerBundleSize;
  for (const zip::Entry& entry : reader->entries()) {
    std::string_view name = entry.name;
    if (name.ends_with('/')) name.remove_suffix(1);
    if (!safeEntryPath(name)) return fail(unsafePath());
    if (name == "__MACOSX" || name.starts_with("__MACOSX/")) continue;
    if (name == kBundleFolder) continue;
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return fail(msg::kNotOneBundle, ErrorKind::Invalid);
    const std::string inner(name.substr(prefix.size()));
    if (!seen.insert(toLowerSimple(nfc(inner))).second) return fail(msg::kRepeatedZIPPath, ErrorKind::Invalid);
    // The checked path is already a local one here.
    switch (entry.type()) {
      case zip::EntryType::Folder:
        MX_CHECK(root.makeFolders(inner, 0755));
        noteFolders(inner);
        continue;
      case zip::EntryType::Regular:
        break;
      default:
        return fail(badEntry());
    }
    if (entry.uncompressedSize > budget) return fail(badEntry());
    if (const std::string parent = path::dir(inner); parent != ".") {
      MX_CHECK(root.makeFolders(parent, 0755));
      noteFolders(parent);
    }
    MX_CHECK(extractInstallerEntry(root, inner, *reader, entry, inner == kMainExecutable ? 0755 : 0644));
    budget -= entry.uncompressedSize;
  }
  fs::FileSystem& files = fs::current();
  MX_CHECK(files.setMode(destination, 0755));
  // The names of the bundle down to its own entry in the stage reach the
  // disk before any swap can put it in place.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    MX_CHECK(files.syncFolder(path::join({destination, *it})));
  MX_CHECK(files.syncFolder(destination));
  return files.syncFolder(path::dir(destination));
}

}  // namespace molvex::selfupdate
