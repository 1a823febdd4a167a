/*
 * Stores, lists and reads detached signatures beside a package, and copies a signature or a
 * package document into a file of its own. publishLocalSignature builds the folder that
 * loadLocalSignatures later accepts only if the card reproduces the folder's name through
 * localSignatureID. Both read functions pass chunks to the sink before the digest is known, so a
 * caller must discard what it received when the result is an error. writeCryptoInput chooses
 * between them by the card's Local flag.
 */
#include "archive/detail/signatures.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "archive/detail/codec.h"
#include "archive/detail/lifecycle.h"
#include "archive/detail/record.h"
#include "archive/detail/texts.h"
#include "archive/messages.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/text.h"
#include "platform/fs/fs.h"
#include "platform/fs/stage.h"
#include "zip/zip.h"

namespace molvex::archive::detail {

namespace {

constexpr size_t kCopyBuffer = 1 << 16;

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only ASCII letters change, whatever the locale, so thumbprints and the IDs derived from them
// stay stable.
std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// One error stands for a missing file, a link, another file type and a size out of range.
std::unexpected<Error> notRegular() { return fail(msg::kSignatureNotRegular, ErrorKind::Invalid); }

// An inode number is unique only within its device, so both must match.
bool sameFile(const fs::FileInfo& a, const fs::FileInfo& b) { return a.device == b.device && a.inode == b.inode; }

// Accepts a card only if it agrees with its folder name and the package. The thumbprint must
// already be in normal form: one stored in lower case is refused even though it would normalize.
bool validCard(const std::string& name, const Document& c, const std::vector<Document>& documents) {
  auto thumb = normalizeThumbprint(c.Thumbprint);
  if (!thumb || *thumb != c.Thumbprint) return false;
  if (!c.Local || c.Kind != "signature" || c.Path != localSignaturePath(name) || !isHex64(c.SHA256) || !c.SignedAt ||
      !validIssueText(c.SignedBy, kLongTextLimit) || !validSignatureFormat(c.Format))
    return false;
  bool signsScan = false;
  for (const Document& d : documents) {
    // A card may not share a path with a package document, as the two lists are later joined into
    // one.
    if (d.Path == c.Path) return false;
    if (d.Path == c.Signs && d.Kind == "scan") signsScan = true;
  }
  // The ID is recomputed from the card and is lower case, so a folder renamed to upper-case hex no
  // longer matches its card.
  return signsScan && localSignatureID(c.Signs, c.Thumbprint, c.Format) == name;
}

// Opens for reading and writing, sets 0600 and flushes: the signature came
// from an outside tool with whatever mode it chose.
Result<void> settleSignature(const std::string& file) {
  fs::FileSystem& fs = fs::current();
  fs::Fd fd = MX_TRY(fs.open(file, {.access = fs::Access::ReadWrite, .noFollow = true, .nonBlock = true}));
  // The results are gathered first and joined at the end, so the descriptor is closed even when
  // setting the mode or flushing fails.
  Result<void> moded = fs.setModeOf(fd, 0600);
  Result<void> synced = fs.sync(fd);
  Result<void> closed = fs.close(fd);
  return joinResults({moded, synced, closed});
}

}  // namespace

Result<std::string> normalizeThumbprint(std::string_view thumbprint) {
  // Length is measured after trimming: 40 digits with a space on either side pass, 39 digits do
  // not.
  const std::string_view t = trimSpace(thumbprint);
  if (t.size() != 40) return fail(msg::kBadThumbprint, ErrorKind::Invalid);
  for (char c : t)
    if (!isHexDigit(c)) return fail(msg::kBadThumbprint, ErrorKind::Invalid);
  return asciiUpper(t);
}

std::string localSignatureID(std::string_view scanPath, std::string_view thumbprint, std::string_view format) {
  std::string key(scanPath);
  // The zero byte marks where one part ends, so shifting characters between neighbouring parts
  // gives a different key.
  key.push_back('\0');
  key += asciiUpper(trimSpace(thumbprint));
  // An empty format adds neither separator nor text. The same scan and thumbprint thus have one ID
  // without a format and another with one.
  if (!format.empty()) {
    key.push_back('\0');
    key += format;
  }
  return sha256Hex(key);
}

// validCard compares a stored path with this text exactly, so changing the layout would invalidate
// the cards already written.
std::string localSignaturePath(std::string_view sigId) {
  std::string out(kLocalSignaturesDir);
  out += '/';
  out += sigId;
  out += '/';
  out += kSignatureFile;
  return out;
}

bool validSignatureFormat(std::string_view format) { return format.empty() || format == kLongFormat; }

Result<std::vector<Document>> loadLocalSignatures(const std::string& entryFolder,
                                                  const std::vector<Document>& documents) {
  const std::string folder = path::join({entryFolder, kLocalSignaturesDir});
  auto names = listFolder(folder);
  if (!names) {
    // An entry that was never signed has no such folder, which counts as an empty list; other
    // listing errors are passed on.
    if (isNotExist(names.error())) return std::vector<Document>{};
    return fail(names.error());
  }
  std::vector<Document> out;
  for (const std::string& name : *names) {
    // This also passes over staging folders, whose names begin with ".signature-" until they are
    // published.
    if (!isHex64(name)) continue;
    auto st = MX_TRY(entryInfo(path::join({folder, name})));
    if (!st || st->type != fs::FileType::Folder) continue;
    auto value = readJSONFile(path::join({folder, name, kCardFile}), true);
    if (!value) return fail(value.error().wrap(msg::kReadCardPrefix));
    Document card;
    if (auto decoded = decode(*value, card, false); !decoded) return fail(decoded.error().wrap(msg::kReadCardPrefix));
    if (!validCard(name, card, documents)) return fail(msg::kBadCard + goQuote(name), ErrorKind::Corrupt);
    out.push_back(std::move(card));
  }
  return out;
}

Result<Entry> withLocalSignatures(const std::string& root, Entry e) {
  // Cards are checked against the package's documents before any are appended. Apply this once per
  // entry: on a second pass the cards already in the list would clash with themselves by path.
  std::vector<Document> cards = MX_TRY(loadLocalSignatures(path::join({root, kPackagesDir, e.ID}), e.Documents));
  e.FileCount += static_cast<int64_t>(cards.size());
  for (Document& c : cards) e.Documents.push_back(std::move(c));
  return e;
}

Result<std::string> hashLocalSignature(const std::string& file, const Sink& sink) {
  fs::FileSystem& fs = fs::current();
  auto named = fs.lstat(file);
  if (!named) {
    if (named.error().sysErrno() == ENOENT) return notRegular();
    return fail(named.error());
  }
  // lstat describes a link itself rather than its target, so a link fails the type test here.
  if (named->type != fs::FileType::Regular || named->size < 1 || named->size > kMaxSignatureSize) return notRegular();
  // Neither a link nor a FIFO swapped in since the lookup is opened or waited
  // for; the descriptor must still be the file that was looked up.
  auto fd = fs.open(file, {.noFollow = true, .nonBlock = true});
  if (!fd) {
    const int e = fd.error().sysErrno();
    // Between lookup and open the file may have vanished or become a link or something that cannot
    // be opened; these cases get the same answer as at lookup.
    if (e == ENOENT || e == ELOOP || e == ENXIO) return notRegular();
    return fail(fd.error());
  }
  fs::FileInfo opened = MX_TRY(fs.fstat(*fd));
  if (!sameFile(opened, *named) || opened.type != fs::FileType::Regular || opened.size < 1 ||
      opened.size > kMaxSignatureSize)
    return notRegular();
  Sha256 hash;
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  uint64_t total = 0;
  // One byte above the maximum bounds the loop even if the file keeps growing, while still letting
  // the excess show in total.
  const uint64_t limit = kMaxSignatureSize + 1;
  while (total < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyBuffer, limit - total));
    const size_t n = MX_TRY(fs.read(*fd, buf.get(), want));
    if (n == 0) break;
    const std::string_view chunk(buf.get(), n);
    MX_CHECK(sink(chunk));
    hash.update(chunk);
    total += n;
  }
  // Catches a change during reading: a file looked up at 100 bytes that yields 105, or only 90, is
  // refused.
  if (total != named->size) return fail(msg::kSignatureSizeChanged, ErrorKind::Corrupt);
  return hash.finishHex();
}

Result<void> readLocalSignature(const std::string& entryFolder, const Document& card, const Sink& sink) {
  const std::string digest = MX_TRY(hashLocalSignature(path::join({entryFolder, card.Path}), sink));
  // Cards may carry upper-case digests; hex digests compare without case.
  if (!sameDigest(digest, card.SHA256))
    return fail(msg::kSignatureMismatch1 + goQuote(card.Path) + msg::kSignatureMismatch2, ErrorKind::Corrupt);
  return {};
}

Result<void> readOriginalDocument(const std::string& entryFolder, const Document& card, const Sink& sink) {
  zip::Reader reader = MX_TRY(zip::Reader::openFile(path::join({entryFolder, kPackageFile})));
  const zip::Entry* found = nullptr;
  for (const zip::Entry& e : reader.entries()) {
    // The first entry that meets all three conditions is taken. One with the right name but
    // another type or too large a size counts as not found.
    if (e.name == card.Path && e.type() == zip::EntryType::Regular && e.uncompressedSize <= kMaxDocumentSize) {
      found = &e;
      break;
    }
  }
  if (!found) return fail(msg::kMissingInArchiveZIP + goQuote(card.Path), ErrorKind::NotFound);
  zip::EntryReader in = MX_TRY(reader.open(*found));
  Sha256 hash;
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  uint64_t total = 0;
  // Allows one byte more than declared: an entry declared as 10 bytes that yields more stops at 11
  // and fails the size comparison, without being unpacked to its end.
  const uint64_t limit = found->uncompressedSize + 1;
  while (total < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyBuffer, limit - total));
    const size_t n = MX_TRY(in.read(buf.get(), want));
    if (n == 0) break;
    const std::string_view chunk(buf.get(), n);
    MX_CHECK(sink(chunk));
    hash.update(chunk);
    total += n;
  }
  if (total != found->uncompressedSize || !sameDigest(hash.finishHex(), card.SHA256))
    return fail(msg::kDocumentMismatch1 + goQuote(card.Path) + msg::kDocumentMismatch2, ErrorKind::Corrupt);
  return {};
}

// An existing target is refused rather than overwritten. A failed copy leaves the new file in
// place, so removing it is up to the caller.
Result<void> writeCryptoInput(const std::string& entryFolder, const Document& card, const std::string& target) {
  fs::FileSystem& fs = fs::current();
  auto fd =
      fs.open(target, {.access = fs::Access::Write, .create = true, .exclusive = true, .noFollow = true, .mode = 0600});
  if (!fd) return fail(Error::fromErrno("создание " + goQuote(target), fd.error().sysErrno()));
  const Sink into = [&](std::string_view chunk) { return fs.writeAll(*fd, chunk); };
  Result<void> copied =
      card.Local ? readLocalSignature(entryFolder, card, into) : readOriginalDocument(entryFolder, card, into);
  // Closing can report a late write error, so success needs both the copy and the close.
  Result<void> closed = fs.close(*fd);
  return joinResults({copied, closed});
}

// sigId must be the ID computed from this card, and card.Path must lie under it; otherwise the
// published folder makes loadLocalSignatures fail for the entry.
Result<void> publishLocalSignature(const std::string& entryFolder, const std::string& sigId,
                                   const std::string& signatureFile, const Document& card) {
  fs::FileSystem& fs = fs::current();
  const std::string folder = path::join({entryFolder, kLocalSignaturesDir});
  // Asked before makeDirs, since afterwards the folder exists either way.
  const bool newFolder = !fs::isDir(folder);
  MX_CHECK(fs::makeDirs(folder, 0700));
  // Staging inside the destination's parent lets the final rename move a complete folder in one
  // step.
  fs::Stage staging = MX_TRY(fs::Stage::create(folder, fs::scratchFolder({.prefix = ".signature-"})));
  const std::string sig = staging.file(kSignatureFile);
  // The signature is moved, not copied, so signatureFile no longer exists under its old name after
  // this.
  MX_CHECK(fs.rename(signatureFile, sig));
  MX_CHECK(settleSignature(sig));
  const std::string cardFile = staging.file(kCardFile);
  auto fd = fs.open(cardFile,
                    {.access = fs::Access::Write, .create = true, .exclusive = true, .noFollow = true, .mode = 0600});
  if (!fd) return fail(Error::fromErrno("создание " + goQuote(cardFile), fd.error().sysErrno()));
  MX_CHECK(writeJSONFd(std::move(*fd), toJSON(card)));
  // Both files reach the disk before the folder becomes visible: a folder
  // without its card would fail every listing of the entry.
  MX_CHECK(syncArchiveDirectory(staging.path()));
  crashPoint("sign-staged");
  MX_CHECK(fs.rename(staging.path(), path::join({folder, sigId})));
  (void)staging.keep();
  crashPoint("sign-published");
  // The rename is a change to the parent folder, so that folder is flushed for the new name to
  // survive a power loss.
  MX_CHECK(syncArchiveDirectory(folder));
  // A newly made signatures folder is itself a name in the entry folder, which then needs its own
  // flush.
  if (newFolder) MX_CHECK(syncArchiveDirectory(entryFolder));
  return {};
}

}  // namespace molvex::archive::detail
