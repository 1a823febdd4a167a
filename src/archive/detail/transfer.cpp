/*
 * Carries a whole store through a ZIP and back. On the way out, collectTransferFiles streams each
 * file into the ZIP and gathers the inventory lines that encodeTransferManifest turns into text.
 * On the way in, inspectTransfer pairs inventory and entries, and restoreTransferFile then writes
 * one entry and compares its digest. Both directions take their allowed paths and sizes from
 * transferFileLimit, so a path the export accepts is one the import accepts. restoreTransferFile
 * joins the path as given, so its lines must have passed inspectTransfer first.
 */
#include "archive/detail/transfer.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "archive/detail/exporting.h"
#include "archive/detail/lifecycle.h"
#include "archive/detail/manifest.h"
#include "archive/detail/record.h"
#include "archive/detail/signatures.h"
#include "archive/messages.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/text.h"
#include "platform/fs/fs.h"

namespace molvex::archive::detail {

namespace {

constexpr size_t kCopyBuffer = 1 << 20;
// Central directory records of kMaxTransferEntries entries with their names.
constexpr uint64_t kMaxTransferDirectory = 512ull << 20;

// For readers called only for their verdict or hash: the bytes they hand over are dropped.
Result<void> noSink(std::string_view) { return {}; }

// Keeps empty elements: "a//b" gives "a", "" and "b", and "/a" starts with "". The views point
// into p, which must outlive them.
std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = p.find('/', start);
    out.push_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool safeTransferPath(std::string_view p) {
  if (p.empty() || !isValidUTF8(p)) return false;
  // unsigned char matters: as a signed char, a UTF-8 byte from 0x80 up would be negative and count
  // as a control character.
  for (unsigned char c : p) {
    if (c < 0x20 || std::string_view("\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  // An empty element means a leading, trailing or doubled slash, so absolute paths are refused
  // here too.
  for (std::string_view elem : splitPath(p)) {
    if (elem.empty() || elem == "." || elem == "..") return false;
  }
  return true;
}

Error withPath(const char* prefix, std::string_view p, ErrorKind kind = ErrorKind::Invalid) {
  return Error(prefix + goQuote(p), kind);
}

// Copies at most limit + 1 bytes of in into the sink while hashing them.
struct Streamed {
  uint64_t size = 0;
  std::string digest;
};
// Going over the limit is not an error here: the caller must compare size with the limit. By then
// the extra byte has already reached the sink.
template <class ReadFn, class SinkFn>
Result<Streamed> streamHashed(ReadFn&& read, SinkFn&& sink, uint64_t limit) {
  Sha256 hash;
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  Streamed s;
  while (s.size <= limit) {
    // The one byte past the limit tells a full file from a longer one. With limit 10 and 10 bytes
    // read, want is 1: end of input leaves size 10, another byte makes it 11 and ends the loop.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyBuffer, limit + 1 - s.size));
    const size_t n = MX_TRY(read(buf.get(), want));
    if (n == 0) break;
    const std::string_view chunk(buf.get(), n);
    MX_CHECK(sink(chunk));
    hash.update(chunk);
    s.size += n;
  }
  s.digest = hash.finishHex();
  return s;
}

Result<void> addTransferFile(zip::Writer& writer, const std::string& file, const std::string& name, uint64_t limit,
                             std::vector<TransferFile>& files) {
  fs::FileSystem& fs = fs::current();
  // noFollow refuses a symbolic link as the last element, and nonBlock keeps the open from hanging
  // on a FIFO. The type is then checked on the open descriptor, so a file swapped since the walk's
  // lstat is still noticed.
  fs::Fd fd = MX_TRY(fs.open(file, {.noFollow = true, .nonBlock = true}));
  auto st = fs.fstat(fd);
  if (!st) return fail(st.error());
  if (st->type != fs::FileType::Regular) return fail(withPath(msg::kUnsupportedArchiveFile, name));
  MX_CHECK(writer.beginEntry({.name = name, .method = zip::kStored}));
  Streamed s = MX_TRY(streamHashed([&](char* buf, size_t n) { return fs.read(fd, buf, n); },
                                   [&](std::string_view chunk) { return writer.write(chunk); }, limit));
  // The entry is begun but not ended on this way out, so the caller has to give up the whole ZIP.
  if (s.size > limit) return fail(withPath(msg::kArchiveFileTooLarge, name));
  MX_CHECK(writer.endEntry());
  // Size and digest are those of the bytes written, not of fstat, so the line fits its entry even
  // if the file changed meanwhile.
  files.push_back({name, static_cast<int64_t>(s.size), std::move(s.digest)});
  return {};
}

Result<void> walkTransferFolder(zip::Writer& writer, const std::string& root, const std::string& rel,
                                std::vector<TransferFile>& files) {
  const std::string folder = path::join({root, rel});
  std::vector<std::string> names = MX_TRY(listFolder(folder));
  for (const std::string& name : names) {
    // Files still being staged bear dotted names, such as the journal's ".event-<random>", and are
    // no part of the store yet.
    if (name.starts_with(".")) continue;
    const std::string childRel = rel + "/" + name;
    const std::string child = path::join({root, childRel});
    auto st = fs::current().lstat(child);
    if (!st) return fail(st.error());
    // Only files are held against transferFileLimit. A folder with nothing to carry leaves no
    // trace in the ZIP, whatever its name.
    if (st->type == fs::FileType::Folder) {
      MX_CHECK(walkTransferFolder(writer, root, childRel, files));
      continue;
    }
    const uint64_t limit = transferFileLimit(childRel);
    // An unknown file stops the export instead of being left out silently. A symbolic link ends
    // here too, as lstat does not follow it.
    if (st->type != fs::FileType::Regular || limit == 0) return fail(withPath(msg::kUnsupportedArchiveFile, childRel));
    MX_CHECK(addTransferFile(writer, child, childRel, limit, files));
  }
  return {};
}

Result<TransferManifest> decodeTransferManifest(std::string_view text) {
  const Error bad(msg::kBadInventory, ErrorKind::Invalid);
  auto parsed = json::parse(text, {.maxBytes = kMaxTransferManifest, .maxDepth = 8});
  if (!parsed || !parsed->isObject()) return fail(bad);
  const json::Value& v = *parsed;
  const json::Value* version = v.find("version");
  const json::Value* server = v.find("server");
  const json::Value* files = v.find("files");
  // A version that is no integer yields no value, which also differs from 1 and is refused.
  if (!version || version->toInt64() != 1 || !server || !server->isString() || !files || !files->isArray())
    return fail(bad);
  TransferManifest m;
  m.server = server->asString();
  for (const json::Value& line : files->asArray()) {
    const json::Value* p = line.find("path");
    const json::Value* size = line.find("size");
    const json::Value* digest = line.find("sha256");
    if (!p || !p->isString() || !size || !size->toInt64() || !digest || !digest->isString()) return fail(bad);
    // Only the JSON types are checked so far; inspectTransfer checks the path, the sign of the
    // size and the form of the digest.
    m.files.push_back({p->asString(), *size->toInt64(), digest->asString()});
  }
  if (m.files.empty()) return fail(bad);
  return m;
}

}  // namespace

// The key names are the ones decodeTransferManifest looks up, so both must change together.
std::string encodeTransferManifest(const TransferManifest& m) {
  json::Array files;
  files.reserve(m.files.size());
  for (const TransferFile& f : m.files)
    files.push_back(json::Object{{"path", f.path}, {"size", static_cast<long long>(f.size)}, {"sha256", f.sha256}});
  return json::compact(
      json::Object{{"version", static_cast<long long>(m.version)}, {"server", m.server}, {"files", std::move(files)}});
}

uint64_t transferFileLimit(std::string_view p) {
  if (!safeTransferPath(p)) return 0;
  const std::vector<std::string_view> e = splitPath(p);
  if (e.size() == 2 && e[0] == kEventsDir && e[1].starts_with("event-") && e[1].ends_with(".json"))
    return kMaxTransferMetadata;
  // 69 is a 64-character ID plus the 5 characters of ".json". The length is tested first, so
  // substr takes exactly the ID.
  if (e.size() == 2 && e[0] == kLifecycleDir && e[1].size() == 69 && e[1].ends_with(".json") &&
      validEntryID(e[1].substr(0, 64)))
    return kMaxTransferMetadata;
  // From here on e[0] to e[2] exist. Paths of four elements, or of more than five, fall through to
  // 0.
  if (e.size() < 3 || e[0] != kPackagesDir || !validEntryID(e[1])) return 0;
  if (e.size() == 3) {
    if (e[2] == kEntryFile || e[2] == kRetentionFile) return kMaxTransferMetadata;
    if (e[2] == kPackageFile) return static_cast<uint64_t>(kMaxPackageSize);
    return 0;
  }
  // A local signature lies in a folder named by its own 64-character ID below the package's
  // folder.
  if (e.size() == 5 && e[2] == kLocalSignaturesDir && validEntryID(e[3]) &&
      (e[4] == kCardFile || e[4] == kSignatureFile))
    return kMaxTransferMetadata;
  return 0;
}

zip::Limits transferZIPLimits() {
  // 512 MiB over 1,048,576 entries leaves 512 bytes on average for a directory record and its
  // name.
  return {.maxEntries = kMaxTransferEntries, .maxDirectoryBytes = kMaxTransferDirectory};
}

Result<int64_t> checkTransferArchive(const Store& store, bool inspectPackages) {
  const std::string root = MX_TRY(store.root());
  const std::string packages = path::join({root, kPackagesDir});
  DestructionMap destroyed = MX_TRY(listDestructionsContext(Context::background(), root));
  for (const auto& [id, d] : destroyed) {
    if (d.event.Kind == "destroy_pending") return fail(msg::kDestroyPending, ErrorKind::Invalid);
    auto left = fs::current().lstat(path::join({packages, id}));
    // Only ENOENT proves that the folder is gone; any other lstat error counts as files left
    // behind.
    if (left || left.error().sysErrno() != ENOENT) return fail(msg::kDestroyedFilesLeft, ErrorKind::Invalid);
  }
  std::vector<Entry> entries = MX_TRY(store.list());
  std::vector<Event> events = MX_TRY(store.events());
  if (events.empty()) return fail(msg::kNothingToTransfer, ErrorKind::Invalid);

  for (const Entry& e : entries) {
    const Error damaged = withPath(msg::kPackageIntegrity, e.Number, ErrorKind::Corrupt);
    Record rec = MX_TRY(readRecord(packages, e.ID));
    const std::string folder = path::join({packages, e.ID});
    const std::string pkg = path::join({folder, kPackageFile});
    // The hash of the whole file is compared with the record first; a package that cannot be read
    // and one that differs give the same error.
    auto hash = readPackageHash(pkg, noSink);
    if (!hash || !sameDigest(*hash, rec.PackageHash)) return fail(damaged);
    if (inspectPackages) {
      // The inventory proves only that the bytes arrived as listed; the
      // package itself must still be the server's, as its record says.
      auto inspected = inspectPackage(pkg);
      if (!inspected || !sameDigest(inspected->digest, rec.ManifestHash)) return fail(damaged);
    }
    for (const Document& card : e.Documents) {
      if (!card.Local) continue;
      if (auto read = readLocalSignature(folder, card, noSink); !read)
        return fail(read.error().wrap(msg::kEntryPrefix + goQuote(e.Number)));
    }
  }
  return static_cast<int64_t>(entries.size());
}

Result<void> collectTransferFiles(zip::Writer& writer, const std::string& root, std::string_view sub,
                                  std::vector<TransferFile>& files) {
  auto st = fs::current().lstat(path::join({root, sub}));
  if (!st) {
    if (st.error().sysErrno() == ENOENT) return {};
    return fail(st.error());
  }
  if (st->type != fs::FileType::Folder) return fail(withPath(msg::kUnsupportedArchiveFile, sub));
  return walkTransferFolder(writer, root, std::string(sub), files);
}

Result<InspectedTransfer> inspectTransfer(const zip::Reader& zip, std::string_view server) {
  InspectedTransfer out;
  const zip::Entry* inventory = nullptr;
  // This pass looks only at the ZIP's directory, so a wrong entry is refused before any content is
  // read.
  for (const zip::Entry& e : zip.entries()) {
    if (e.type() != zip::EntryType::Regular) return fail(withPath(msg::kBadTransferEntryType, e.name));
    if (e.name == kTransferManifestName) {
      if (inventory || e.uncompressedSize > kMaxTransferManifest)
        return fail(msg::kBadInventoryEntry, ErrorKind::Invalid);
      inventory = &e;
      continue;
    }
    // Data entries are stored, as the export writes them.
    const uint64_t limit = transferFileLimit(e.name);
    if (limit == 0 || e.uncompressedSize > limit || e.method != zip::kStored || out.entries.contains(e.name))
      return fail(withPath(msg::kBadTransferFile, e.name));
    // The map points into the reader's own entries, so zip must outlive the result.
    out.entries.emplace(e.name, &e);
  }
  if (!inventory) return fail(msg::kNoInventory, ErrorKind::Invalid);

  zip::EntryReader in = MX_TRY(zip.open(*inventory));
  // The size tested above is only what the directory declares; this bounds the bytes really
  // unpacked.
  auto text = in.readAll(kMaxTransferManifest);
  if (!text) {
    if (text.error().is(zip::ErrEntryTooLarge)) return fail(msg::kBadInventory, ErrorKind::Invalid);
    return fail(text.error());
  }
  out.manifest = MX_TRY(decodeTransferManifest(*text));
  // Equal counts, no repeated line and an entry for every line together make the match one to one.
  // With entries a, b, c and lines a, b, b the counts agree, but the second b fails in the loop
  // below.
  if (out.manifest.files.size() != out.entries.size()) return fail(msg::kBadInventory, ErrorKind::Invalid);
  if (toLowerSimple(out.manifest.server) != toLowerSimple(server)) return fail(msg::kOtherServer, ErrorKind::Invalid);

  std::map<std::string_view, bool> seen;
  for (const TransferFile& line : out.manifest.files) {
    auto found = out.entries.find(line.path);
    // The digest is checked for form only; restoreTransferFile compares it with the data.
    if (found == out.entries.end() || seen.contains(line.path) || line.size < 0 ||
        static_cast<uint64_t>(line.size) != found->second->uncompressedSize || !isHex64(line.sha256))
      return fail(msg::kInventoryMismatch, ErrorKind::Corrupt);
    seen.emplace(line.path, true);
  }
  return out;
}

Result<void> restoreTransferFile(const std::string& newRoot, const zip::Reader& zip, const zip::Entry& entry,
                                 const TransferFile& line) {
  fs::FileSystem& fs = fs::current();
  zip::EntryReader in = MX_TRY(zip.open(entry));
  const std::string target = path::join({newRoot, line.path});
  MX_CHECK(fs::makeDirs(path::dir(target), 0700));
  // An exclusive create fails on an existing file, so a repeated restore needs a fresh newRoot.
  fs::Fd out = MX_TRY(fs.open(
      target, {.access = fs::Access::Write, .create = true, .exclusive = true, .noFollow = true, .mode = 0600}));
  // With the line's size as limit, a longer entry shows up as size + 1 bytes and fails the
  // comparison below.
  auto copied =
      streamHashed([&](char* buf, size_t n) { return in.read(buf, n); },
                   [&](std::string_view chunk) { return fs.writeAll(out, chunk); }, static_cast<uint64_t>(line.size));
  // The file is closed whatever the outcome, and a failed close fails the restore. A file that
  // does not match stays on disk, so the caller has to discard newRoot.
  Result<void> done;
  if (!copied) {
    done = fail(copied.error());
  } else if (copied->size != static_cast<uint64_t>(line.size) || !sameDigest(copied->digest, line.sha256)) {
    done = fail(msg::kTransferIntegrity, ErrorKind::Corrupt);
  } else {
    done = fs.sync(out);
  }
  Result<void> closed = fs.close(out);
  return joinResults({done, closed});
}

// False means nothing stands there, true a folder that may be used; anything else is an error,
// including a symbolic link to a folder.
Result<bool> emptyTransferTarget(const std::string& root) {
  fs::FileSystem& fs = fs::current();
  auto st = fs.lstat(root);
  if (!st) {
    if (st.error().sysErrno() == ENOENT) return false;
    return fail(st.error());
  }
  if (st->type != fs::FileType::Folder) return fail(msg::kTargetNotFolder, ErrorKind::Invalid);
  const Error notEmpty(msg::kTargetNotEmpty, ErrorKind::Exists);
  std::vector<std::string> names = MX_TRY(listFolder(root));
  for (const std::string& name : names) {
    const std::string child = path::join({root, name});
    fs::FileInfo info = MX_TRY(fs.lstat(child));
    // macOS leaves this file in folders that were merely viewed, so it does not count as content.
    if (name == ".DS_Store" && info.type == fs::FileType::Regular) continue;
    const bool layout = name == kPackagesDir || name == kEventsDir || name == kLifecycleDir || name == kLocksDir;
    if (!layout || info.type != fs::FileType::Folder) return fail(notEmpty);
    std::vector<std::string> inside = MX_TRY(listFolder(child));
    // One level is enough: even an empty folder inside a layout folder makes the target not empty.
    if (!inside.empty()) return fail(notEmpty);
  }
  return true;
}

}  // namespace molvex::archive::detail
