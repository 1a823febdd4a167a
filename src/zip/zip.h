// ZIP archives over zlib: a reader for random-access sources and a
// sequential writer into an open descriptor. Only what the application
// exchanges is supported: stored and deflated entries, data descriptors,
// ZIP64 and raw copies of compressed entries; no encryption, no other
// methods, no multi-volume archives. Entry names stay raw bytes (no code page
// guess, no Unicode path field), so a name is checked and matched in one form.
//
// Every outside input is bounded: the entry count and the central directory
// size are checked against the caller's limits before anything is allocated
// for the entries, and entry streams stop as soon as more bytes come out than
// the directory declares.
//
// Thread-safety: a Reader is immutable once open; several threads may list
// it and open entries at the same time (sources read at offsets). Each
// EntryReader, RawReader and Writer is used by one thread at a time. Streams
// keep the archive's data alive, so they may outlive the Reader that opened
// them (a borrowed descriptor must stay open until the last stream is gone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace molvex::zip {

namespace detail {
struct Archive;
}

// ---------------------------------------------------------------------------
// Errors. Sentinels are matched with Error::is; messages that carry details
// keep the sentinel as their cause.

inline const Error ErrNotZip{"файл не является архивом ZIP", ErrorKind::Corrupt};
inline const Error ErrCorrupt{"архив ZIP повреждён", ErrorKind::Corrupt};
inline const Error ErrTooManyEntries{"в ZIP слишком много записей", ErrorKind::Invalid};
inline const Error ErrDirectoryTooLarge{"слишком большой каталог ZIP", ErrorKind::Invalid};
inline const Error ErrUnsupported{"архив ZIP такого вида не поддерживается", ErrorKind::Unsupported};
inline const Error ErrEntryNotFound{"в ZIP нет такой записи", ErrorKind::NotFound};
// Bounded entry streams: more data than declared (at once), less data than
// declared, or a CRC-32 that does not match (both at the end).
inline const Error ErrEntryTooLong{"данные записи ZIP длиннее объявленного размера", ErrorKind::Corrupt};
inline const Error ErrEntryTooShort{"данные записи ZIP короче объявленного размера", ErrorKind::Corrupt};
inline const Error ErrChecksum{"контрольная сумма CRC-32 записи ZIP не совпадает", ErrorKind::Corrupt};
// EntryReader::readAll past its limit.
inline const Error ErrEntryTooLarge{"запись ZIP больше допустимого размера", ErrorKind::Invalid};
// Writer misuse and fields that do not fit a ZIP header.
inline const Error ErrWriterState{"неверный порядок записи ZIP", ErrorKind::Invalid};
inline const Error ErrFieldTooLong{"поле заголовка ZIP длиннее 65 535 байт", ErrorKind::Invalid};

// ---------------------------------------------------------------------------
// Header values.

inline constexpr uint16_t kStored = 0;
inline constexpr uint16_t kDeflated = 8;

inline constexpr uint16_t kFlagEncrypted = 0x0001;
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr uint16_t kFlagUtf8 = 0x0800;

// Host systems in the high byte of "version made by".
inline constexpr uint8_t kHostFat = 0;
inline constexpr uint8_t kHostUnix = 3;
inline constexpr uint8_t kHostNtfs = 10;
inline constexpr uint8_t kHostMvs = 11;  // used for NTFS by some writers
inline constexpr uint8_t kHostVfat = 14;
inline constexpr uint8_t kHostMacOs = 19;

// What an entry stands for, from its name and the attributes of its host.
enum class EntryType { Regular, Folder, Symlink, Special };

// One central directory record, fields as stored. Sizes and the offset are
// the ZIP64 values where the record carries them.
struct Entry {
  size_t index = 0;  // position in the central directory
  std::string name;  // raw bytes, never decoded
  uint16_t versionMadeBy = 0;
  uint16_t versionNeeded = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dosTime = 0;
  uint16_t dosDate = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localHeaderOffset = 0;
  uint16_t internalAttributes = 0;
  uint32_t externalAttributes = 0;
  std::string extra;    // central directory extra fields, raw
  std::string comment;  // raw
  // The record kept this size in its ZIP64 block (a raw copy does too).
  bool zip64Uncompressed = false;
  bool zip64Compressed = false;

  uint8_t host() const { return static_cast<uint8_t>(versionMadeBy >> 8); }
  // Unix st_mode from the high half of the external attributes (meaningful
  // for Unix and macOS hosts).
  uint32_t unixMode() const { return externalAttributes >> 16; }
  bool encrypted() const { return (flags & kFlagEncrypted) != 0; }
  bool hasDataDescriptor() const { return (flags & kFlagDataDescriptor) != 0; }
  // A name ending in "/" is always a folder. Unix and macOS hosts: the file
  // type bits (directory, regular or none/unknown as a regular file, link,
  // others special). FAT, NTFS, VFAT: the MS-DOS directory bit. Others:
  // regular.
  EntryType type() const;
  bool isFolder() const { return type() == EntryType::Folder; }
};

// The local header of an entry as stored before its data.
struct LocalHeader {
  uint16_t versionNeeded = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dosTime = 0;
  uint16_t dosDate = 0;
  uint32_t crc32 = 0;
  uint32_t compressedSize = 0;  // the 32-bit fields as stored
  uint32_t uncompressedSize = 0;
  std::string name;
  std::string extra;
  uint64_t dataOffset = 0;  // first byte of the entry's data
};

// ---------------------------------------------------------------------------
// Sources.

// Random-access bytes. readAt must be safe to call from several threads.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t size() const = 0;
  // Up to n bytes at offset; fewer only at the end of the source.
  virtual Result<size_t> readAt(uint64_t offset, void* buf, size_t n) const = 0;
};

// Bytes owned by the source.
std::shared_ptr<const Source> memorySource(std::string bytes);
// Bytes the caller keeps alive and unchanged while the source is in use.
std::shared_ptr<const Source> viewSource(std::string_view bytes);
// A borrowed descriptor (not closed here), read at offsets through the
// file-system layer (fs::FileSystem::readAt); its size is
// taken once, now (fstat), or given by the caller.
Result<std::shared_ptr<const Source>> fdSource(int fd);
std::shared_ptr<const Source> fdSource(int fd, uint64_t size);
// A file opened read-only (close-on-exec) and closed with the last user.
Result<std::shared_ptr<const Source>> fileSource(const std::string& path);

// ---------------------------------------------------------------------------
// Reading.

struct Limits {
  // More entries than this in the end record: ErrTooManyEntries.
  uint64_t maxEntries = 10'001;
  // A larger central directory: ErrDirectoryTooLarge.
  uint64_t maxDirectoryBytes = 64ull << 20;
};

class Reader;

// The uncompressed content of one entry, CRC-checked. read() returns 0 only
// at the end, after the size and the CRC-32 matched; errors are sticky.
class EntryReader {
 public:
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  const Entry& entry() const;
  Result<size_t> read(void* buf, size_t n);
  // The whole rest of the content; more than limit bytes: ErrEntryTooLarge.
  Result<std::string> readAll(size_t limit);

 private:
  friend class Reader;
  struct Impl;
  explicit EntryReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The compressed bytes of one entry, exactly compressedSize of them, not
// checked (for raw copies).
class RawReader {
 public:
  RawReader(RawReader&&) noexcept;
  RawReader& operator=(RawReader&&) noexcept;
  ~RawReader();

  const Entry& entry() const;
  const LocalHeader& localHeader() const;
  // 0 at the end; a source that ends early: ErrEntryTooShort.
  Result<size_t> read(void* buf, size_t n);

 private:
  friend class Reader;
  struct Impl;
  explicit RawReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Reader {
 public:
  // Reads the end records and the central directory. Errors: ErrNotZip,
  // ErrCorrupt, ErrTooManyEntries, ErrDirectoryTooLarge, ErrUnsupported (more
  // than one volume), and read errors of the source.
  static Result<Reader> open(std::shared_ptr<const Source> source, const Limits& limits = {});
  // A borrowed descriptor (size from fstat now); see fdSource.
  static Result<Reader> openFd(int fd, const Limits& limits = {});
  // A file by path, opened read-only and closed with the last user.
  static Result<Reader> openFile(const std::string& path, const Limits& limits = {});

  // In central directory order.
  const std::vector<Entry>& entries() const;
  // The first entry whose name is exactly these bytes; nullptr when none.
  const Entry* find(std::string_view name) const;
  uint64_t sourceSize() const;

  // The entry must be one of this reader's entries. Errors: ErrUnsupported
  // (encryption, a method other than stored or deflated), ErrCorrupt (local
  // header missing or disagreeing with the directory, data outside the
  // archive), read errors.
  Result<EntryReader> open(const Entry& entry) const;
  // The first entry of that exact name; none: ErrEntryNotFound.
  Result<EntryReader> open(std::string_view name) const;
  // Any method, encrypted or not; ErrCorrupt and read errors as for open.
  Result<RawReader> openRaw(const Entry& entry) const;
  Result<LocalHeader> localHeader(const Entry& entry) const;

 private:
  explicit Reader(std::shared_ptr<const detail::Archive> archive) : archive_(std::move(archive)) {}
  Result<const Entry*> own(const Entry& entry) const;
  std::shared_ptr<const detail::Archive> archive_;
};

// ---------------------------------------------------------------------------
// Writing.

// Receives every byte the writer has written to the descriptor, in order,
// right after it reached it (a SHA-256, a byte counter).
using Tap = std::function<void(std::string_view chunk)>;

struct NewEntry {
  std::string name;  // raw bytes; the UTF-8 flag is set for valid non-ASCII UTF-8
  uint16_t method = kDeflated;
  // Host Unix; a regular file 0644 by default.
  uint32_t externalAttributes = 0100644u << 16;
  int level = 6;  // zlib level for deflate
};

// A ZIP written strictly forward into a descriptor the caller opened: no
// seeking, no files created or renamed; offsets count from the writer's first
// byte. New entries get data descriptors, zero DOS time and date, no
// comments; ZIP64 records appear where sizes, offsets or the entry count need
// them. Small writes are gathered in a buffer of at most 1 MiB; after
// close() nothing is left in it.
//
// Contract: call close() on every way out, also after an error of your own;
// it ends an entry left open, writes the central directory, flushes the
// buffer and returns the first write error, to be joined with yours. A failed
// write makes every later call fail with the same error and close() writes
// nothing more. Misuse (write without beginEntry, ...) fails that call with
// ErrWriterState and changes nothing. A writer destroyed without close() writes
// nothing more either, so the file has no central directory and no reader
// takes it for a ZIP; that is a programming error, reported on stderr (and
// fatal in test builds).
class Writer {
 public:
  explicit Writer(int fd, Tap tap = {});
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) = delete;
  ~Writer();

  // Streaming: beginEntry, any number of write, endEntry.
  Result<void> beginEntry(const NewEntry& entry);
  Result<void> write(const void* data, size_t n);
  Result<void> write(std::string_view data) { return write(data.data(), data.size()); }
  Result<void> endEntry();
  // All three at once for small contents.
  Result<void> addEntry(const NewEntry& entry, std::string_view content);

  // The entry's local header, compressed data and directory record as the
  // source has them (times, versions, flags, attributes, extra fields,
  // comment). Only the offset changes (with the directory's ZIP64 block
  // rebuilt for it where needed, the disk number 0), and behind a data
  // descriptor flag a fresh descriptor is written from the directory's CRC
  // and sizes. Any method, encrypted or not. A read error of the source is
  // returned and leaves the entry out of the directory; the writer goes on.
  Result<void> copyRaw(const Reader& source, const Entry& entry);

  Result<void> close();

  // Bytes handed to the descriptor so far (the buffer excluded).
  uint64_t bytesWritten() const;
  size_t entryCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace molvex::zip
