// Opening an archive: end records, ZIP64 locator and the central directory,
// with the entry count and directory size checked before anything is read
// into memory for the entries.
#include <algorithm>
#include <cstring>
#include <string>

#include "zip/detail/archive.h"
#include "zip/detail/format.h"
#include "zip/zip.h"

namespace molvex::zip {

using namespace detail;

namespace {

Error multiVolume() { return ErrUnsupported.withText("многотомные архивы ZIP не поддерживаются"); }

// Figures as the file states them; Reader::open must bound them before it allocates or reads by
// them.
struct EndRecord {
  uint64_t position = 0;  // where the (ZIP64) end record starts: the directory ends before it
  uint64_t entries = 0;
  uint64_t directorySize = 0;
  uint64_t directoryOffset = 0;
};

// The last end-of-central-directory signature whose record and comment fit
// in the file's tail.
Result<EndRecord> findEnd(const Source& src) {
  const uint64_t size = src.size();
  if (size < kEndSize) return fail(ErrNotZip);
  // The longest possible end record is 22 + 65535 = 65557 bytes, so a record that closes the file
  // starts within this tail.
  const size_t tailLen = static_cast<size_t>(std::min<uint64_t>(size, kEndSize + kMaxComment));
  const uint64_t tailStart = size - tailLen;
  std::string tail(tailLen, '\0');
  MX_CHECK(readExact(src, tailStart, tail.data(), tailLen));

  // One past the last position where a record fits, because the loop tests pos and then decrements
  // it. A tail of 22 bytes starts at 1 and tries only position 0. The break leaves pos on the
  // match.
  size_t pos = tailLen - kEndSize + 1;
  bool found = false;
  while (pos-- > 0) {
    // Searching backwards finds the last candidate first. Signature bytes whose stated comment
    // would run past the tail are passed over; bytes after a comment are tolerated.
    if (get32(tail, pos) == kEndSig && pos + kEndSize + get16(tail, pos + 20) <= tailLen) {
      found = true;
      break;
    }
  }
  if (!found) return fail(ErrNotZip);

  EndRecord end;
  const uint64_t endPos = tailStart + pos;
  const uint16_t disk = get16(tail, pos + 4);
  const uint16_t directoryDisk = get16(tail, pos + 6);
  const uint16_t entriesHere = get16(tail, pos + 8);
  end.entries = get16(tail, pos + 10);
  end.directorySize = get32(tail, pos + 12);
  end.directoryOffset = get32(tail, pos + 16);
  end.position = endPos;

  // A ZIP64 locator right before the end record gives the 64-bit values.
  if (endPos >= kLocator64Size) {
    unsigned char loc[kLocator64Size];
    MX_CHECK(readExact(src, endPos - kLocator64Size, loc, sizeof loc));
    if (get32(loc) == kLocator64Sig) {
      if (get32(loc + 4) != 0 || get32(loc + 16) != 1) return fail(multiVolume());
      const uint64_t at = get64(loc + 8);
      // The first test keeps the subtraction from wrapping, the second leaves room for the 56-byte
      // record before the locator. With endPos 1000 the locator starts at 980, so at may be 924 at
      // most.
      if (at > endPos - kLocator64Size || endPos - kLocator64Size - at < kEnd64Size)
        return fail(corrupt("запись ZIP64 конца каталога находится вне файла"));
      unsigned char rec[kEnd64Size];
      MX_CHECK(readExact(src, at, rec, sizeof rec));
      if (get32(rec) != kEnd64Sig) return fail(corrupt("не найдена запись ZIP64 конца каталога"));
      if (get32(rec + 16) != 0 || get32(rec + 20) != 0 || get64(rec + 24) != get64(rec + 32))
        return fail(multiVolume());
      // The ZIP64 values replace all those of the end record, whether or not they were marked
      // there. The directory must now end before the ZIP64 record, hence the new position.
      end.entries = get64(rec + 32);
      end.directorySize = get64(rec + 40);
      end.directoryOffset = get64(rec + 48);
      end.position = at;
      return end;
    }
  }
  if (disk != 0 || directoryDisk != 0 || entriesHere != end.entries) return fail(multiVolume());
  return end;
}

// Replaces the fixed fields marked 0xFFFFFFFF (0xFFFF for the disk) by the
// values of the ZIP64 extra block, in their fixed order.
Result<void> applyZip64(Entry& e, bool usize, bool csize, bool offset, bool disk) {
  if (!usize && !csize && !offset && !disk) return {};
  ExtraWalker walk(e.extra);
  ExtraBlock b;
  while (walk.next(b)) {
    if (b.id != kZip64Id) continue;
    // The block holds only the values whose fixed fields were marked, packed without gaps. With
    // the uncompressed size and the offset marked, need is 16 and the offset is read at byte 8,
    // not 16.
    size_t need = 8 * (usize + csize + offset) + 4 * disk;
    // Only the first ZIP64 block counts: if it is too short, the entry is corrupt, even if another
    // block follows.
    if (b.data.size() < need) break;
    size_t at = 0;
    if (usize) e.uncompressedSize = get64(b.data, at), at += 8, e.zip64Uncompressed = true;
    if (csize) e.compressedSize = get64(b.data, at), at += 8, e.zip64Compressed = true;
    if (offset) e.localHeaderOffset = get64(b.data, at), at += 8;
    return {};
  }
  return fail(corrupt("поле ZIP64 записи отсутствует или повреждено"));
}

}  // namespace

// The figures of the end record are checked against the limits, the file and each other before the
// directory is read, so a small file cannot demand a huge allocation by its counts alone.
Result<Reader> Reader::open(std::shared_ptr<const Source> source, const Limits& limits) {
  const EndRecord end = MX_TRY(findEnd(*source));
  if (end.entries > limits.maxEntries) return fail(ErrTooManyEntries);
  if (end.directorySize > limits.maxDirectoryBytes) return fail(ErrDirectoryTooLarge);
  if (end.directoryOffset > end.position || end.position - end.directoryOffset < end.directorySize)
    return fail(corrupt("центральный каталог выходит за пределы файла"));
  // Each record takes at least 46 bytes, so a directory of 460 bytes can hold 10 entries at most.
  // This also bounds the reserve below.
  if (end.entries > end.directorySize / kCentralSize)
    return fail(corrupt("центральный каталог меньше объявленного числа записей"));

  auto archive = std::make_shared<Archive>();
  archive->source = source;
  archive->dataEnd = end.directoryOffset;
  std::string dir(static_cast<size_t>(end.directorySize), '\0');
  MX_CHECK(readExact(*source, end.directoryOffset, dir.data(), dir.size()));

  archive->entries.reserve(static_cast<size_t>(end.entries));
  size_t pos = 0;
  for (uint64_t i = 0; i < end.entries; ++i) {
    // pos does not pass dir.size(), as each record's full length is checked before pos moves on,
    // so the subtraction cannot wrap.
    if (dir.size() - pos < kCentralSize || get32(dir, pos) != kCentralSig)
      return fail(corrupt("запись центрального каталога повреждена"));
    const size_t nameLen = get16(dir, pos + 28);
    const size_t extraLen = get16(dir, pos + 30);
    const size_t commentLen = get16(dir, pos + 32);
    if (dir.size() - pos - kCentralSize < nameLen + extraLen + commentLen)
      return fail(corrupt("запись центрального каталога повреждена"));

    Entry& e = archive->entries.emplace_back();
    e.index = static_cast<size_t>(i);
    e.versionMadeBy = get16(dir, pos + 4);
    e.versionNeeded = get16(dir, pos + 6);
    e.flags = get16(dir, pos + 8);
    e.method = get16(dir, pos + 10);
    e.dosTime = get16(dir, pos + 12);
    e.dosDate = get16(dir, pos + 14);
    e.crc32 = get32(dir, pos + 16);
    e.compressedSize = get32(dir, pos + 20);
    e.uncompressedSize = get32(dir, pos + 24);
    const uint16_t diskStart = get16(dir, pos + 34);
    e.internalAttributes = get16(dir, pos + 36);
    e.externalAttributes = get32(dir, pos + 38);
    e.localHeaderOffset = get32(dir, pos + 42);
    size_t at = pos + kCentralSize;
    e.name.assign(dir, at, nameLen);
    e.extra.assign(dir, at + nameLen, extraLen);
    e.comment.assign(dir, at + nameLen + extraLen, commentLen);
    // A field of all ones means that the real value is in the ZIP64 block. This must come before
    // the offset check below, which needs the real offset.
    MX_CHECK(applyZip64(e, e.uncompressedSize == kMax32, e.compressedSize == kMax32, e.localHeaderOffset == kMax32,
                        diskStart == kMax16));
    // Leaves room for the fixed local header before the directory: with dataEnd 100 the offset may
    // be 70 at most. readLocalHeader relies on this.
    if (e.localHeaderOffset > archive->dataEnd || archive->dataEnd - e.localHeaderOffset < kLocalSize)
      return fail(corrupt("запись указывает за пределы архива"));
    pos = at + nameLen + extraLen + commentLen;
  }
  // Other readers count records by the directory size; both views must agree.
  if (pos != dir.size()) return fail(corrupt("центральный каталог не соответствует числу записей"));
  // The entry list does not change after this, so pointers into it stay valid as long as the
  // archive lives.
  return Reader(std::move(archive));
}

Result<Reader> Reader::openFd(int fd, const Limits& limits) {
  auto src = MX_TRY(fdSource(fd));
  return open(std::move(src), limits);
}

Result<Reader> Reader::openFile(const std::string& path, const Limits& limits) {
  auto src = MX_TRY(fileSource(path));
  return open(std::move(src), limits);
}

const std::vector<Entry>& Reader::entries() const { return archive_->entries; }

// Scans in directory order, so the first of several entries with the same name wins. The pointer
// is into the archive's list, and null means no match.
const Entry* Reader::find(std::string_view name) const {
  for (const Entry& e : archive_->entries)
    if (e.name == name) return &e;
  return nullptr;
}

uint64_t Reader::sourceSize() const { return archive_->source->size(); }

// Accepts a copy of an entry too, matched by index, header offset and name, but returns the
// archive's own record. The callers thus work with the sizes and CRC-32 read from the directory,
// not with values changed in the copy.
Result<const Entry*> Reader::own(const Entry& entry) const {
  const auto& all = archive_->entries;
  if (entry.index < all.size()) {
    const Entry& mine = all[entry.index];
    if (&mine == &entry || (mine.localHeaderOffset == entry.localHeaderOffset && mine.name == entry.name)) return &mine;
  }
  return fail("запись не принадлежит этому архиву ZIP", ErrorKind::Invalid);
}

Result<LocalHeader> Reader::localHeader(const Entry& entry) const {
  const Entry* e = MX_TRY(own(entry));
  return readLocalHeader(*archive_, *e);
}

Result<EntryReader> Reader::open(std::string_view name) const {
  const Entry* e = find(name);
  if (e == nullptr) return fail(ErrEntryNotFound);
  return open(*e);
}

namespace detail {

// Finds where the entry's data starts, which only the local header tells, as its extra field may
// differ in length from the directory's. A header at 0 with a 5-byte name and no extra field puts
// the data at 30 + 5 = 35.
Result<LocalHeader> readLocalHeader(const Archive& archive, const Entry& e) {
  const Source& src = *archive.source;
  unsigned char h[kLocalSize];
  // The directory check guarantees the fixed header lies before dataEnd.
  MX_CHECK(readExact(src, e.localHeaderOffset, h, sizeof h));
  if (get32(h) != kLocalSig) return fail(corrupt("не найден локальный заголовок записи"));
  LocalHeader lh;
  lh.versionNeeded = get16(h + 4);
  lh.flags = get16(h + 6);
  lh.method = get16(h + 8);
  lh.dosTime = get16(h + 10);
  lh.dosDate = get16(h + 12);
  // The CRC-32 and sizes are kept as found and not compared: an entry written with a data
  // descriptor may have zeros here. The directory's values are the ones the streams use.
  lh.crc32 = get32(h + 14);
  lh.compressedSize = get32(h + 18);
  lh.uncompressedSize = get32(h + 22);
  const size_t nameLen = get16(h + 26);
  const size_t extraLen = get16(h + 28);
  const uint64_t varStart = e.localHeaderOffset + kLocalSize;
  // Cannot wrap, since open() left at least 30 bytes between the header's offset and dataEnd.
  if (archive.dataEnd - varStart < nameLen + extraLen)
    return fail(corrupt("локальный заголовок записи выходит за пределы архива"));
  std::string var(nameLen + extraLen, '\0');
  MX_CHECK(readExact(src, varStart, var.data(), var.size()));
  lh.name = var.substr(0, nameLen);
  lh.extra = var.substr(nameLen);
  lh.dataOffset = varStart + nameLen + extraLen;
  // One entry must not read as two different ones to different readers.
  if (lh.name != e.name || lh.method != e.method || (lh.flags & kFlagEncrypted) != (e.flags & kFlagEncrypted))
    return fail(corrupt("локальный заголовок записи не совпадает с центральным каталогом"));
  // The check above keeps dataOffset within dataEnd, so this difference cannot wrap either; the
  // size is the directory's.
  if (archive.dataEnd - lh.dataOffset < e.compressedSize)
    return fail(corrupt("данные записи выходят за пределы архива"));
  return lh;
}

}  // namespace detail

}  // namespace molvex::zip
