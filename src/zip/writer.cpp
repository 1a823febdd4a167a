// The sequential writer: new entries behind data descriptors, raw copies,
// and the central directory with ZIP64 records where they are needed.
#include <errno.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fs/fs.h"
#include "zip/detail/format.h"
#include "zip/zip.h"

namespace molvex::zip {

using namespace detail;

namespace {

// The write buffer starts at this size and grows to kCopyBuffer.
constexpr size_t kFirstBuffer = 64 << 10;
// Deflate output is handed on in steps of this size.
constexpr size_t kDeflateOut = 256 << 10;

// Made by: Unix, version 4.5 (the writer produces ZIP64 records).
constexpr uint16_t kMadeBy = (uint16_t{kHostUnix} << 8) | kVersion45;

// True only for well-formed UTF-8 with at least one non-ASCII character. Plain ASCII gives false
// as well as malformed bytes, so begin() sets the UTF-8 flag only where it makes a difference.
bool validUtf8NonAscii(std::string_view s) {
  bool high = false;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    high = true;
    size_t len;
    uint32_t cp;
    // Lead bytes 0xc0 and 0xc1 could only start overlong forms, and those above 0xf4 lie past
    // U+10FFFF, so they fall through to the rejection.
    if (c >= 0xc2 && c <= 0xdf)
      len = 2, cp = c & 0x1f;
    else if (c >= 0xe0 && c <= 0xef)
      len = 3, cp = c & 0x0f;
    else if (c >= 0xf0 && c <= 0xf4)
      len = 4, cp = c & 0x07;
    else
      return false;
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Refuses overlong forms, surrogates and values out of range. For example e0 80 af decodes to
    // 0x2f, which is below 0x800 and so not a valid three-byte form.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
      return false;
    i += len;
  }
  return high;
}

Error fieldTooLong(std::string_view what) {
  return ErrFieldTooLong.withText(std::string(what) + " записи ZIP длиннее 65 535 байт");
}

Error misuse(std::string_view what) { return ErrWriterState.withText(std::string(what)); }

// The central directory extra of a raw copy: the source's blocks in their
// order with its ZIP64 block replaced by one holding what the new record
// needs; a new block goes first when the source had none.
std::string rebuildExtra(std::string_view extra, const std::string& zip64) {
  std::string out;
  bool placed = false;
  ExtraWalker walk(extra);
  ExtraBlock b;
  while (walk.next(b)) {
    if (b.id == kZip64Id) {
      // Only the first ZIP64 block is replaced; further ones are dropped. placed is set even when
      // zip64 is empty, so a block that is no longer needed disappears.
      if (!placed && !zip64.empty()) out += zip64;
      placed = true;
      continue;
    }
    put16(out, b.id);
    put16(out, static_cast<uint16_t>(b.data.size()));
    out.append(b.data);
  }
  out.append(walk.rest());
  if (!placed && !zip64.empty()) out.insert(0, zip64);
  return out;
}

// The order is fixed by the format: uncompressed size, compressed size, offset. Nothing in the
// block says which are present; a reader infers it from the 32-bit fields that hold the marker, so
// callers must pass exactly the values they mark. An offset alone gives 4 + 8 = 12 bytes; no
// values give an empty string and no block.
std::string zip64Block(std::optional<uint64_t> usize, std::optional<uint64_t> csize, std::optional<uint64_t> offset) {
  std::string data;
  if (usize) put64(data, *usize);
  if (csize) put64(data, *csize);
  if (offset) put64(data, *offset);
  if (data.empty()) return {};
  std::string block;
  put16(block, kZip64Id);
  put16(block, static_cast<uint16_t>(data.size()));
  return block + data;
}

}  // namespace

// Headers, data and descriptors pass through emit(), which gathers them in buf or hands them to
// writeFd(). Directory records collect in central, in memory, and are added only once an entry's
// bytes have been emitted, so an entry that fails midway stays unlisted. close() then emits
// central and the end records.
struct Writer::Impl {
  int fd;
  Tap tap;
  std::unique_ptr<char[]> buf;  // grows up to kCopyBuffer as needed
  size_t cap = 0;
  size_t used = 0;
  // Header offsets are taken from this, not from written, which lags behind by what is still in
  // buf.
  uint64_t offset = 0;          // logical position: written plus buffered
  uint64_t written = 0;         // reached the descriptor
  std::optional<Error> failed;  // sticky write error
  bool closed = false;

  std::string central;
  size_t count = 0;

  // The entry being written.
  bool open = false;
  NewEntry cur;
  uint16_t curFlags = 0;
  uint64_t curOffset = 0;
  uint32_t curCrc = 0;
  uint64_t curIn = 0;
  uint64_t curOut = 0;
  // One stream serves all deflated entries. zlib's internal state points back at this struct, so
  // Impl must stay at one address; moving a Writer moves only the pointer to it.
  z_stream z{};
  // Set once deflateInit2 has succeeded: begin() then resets instead of initialising, and the
  // destructor owes a deflateEnd.
  bool zReady = false;
  std::unique_ptr<unsigned char[]> zout;  // kDeflateOut bytes
  std::unique_ptr<char[]> chunk;          // raw copies, up to kCopyBuffer bytes
  size_t chunkCap = 0;

  Impl(int f, Tap t) : fd(f), tap(std::move(t)) {}
  // Frees the zlib state only; bytes still in buf are not written.
  ~Impl() {
    if (zReady) deflateEnd(&z);
  }

  // Through the file-system layer, so that its double sees the ZIP's writes.
  Result<void> writeFd(const char* p, size_t n) {
    if (n == 0) return {};
    if (auto w = fs::writeAll(fd, std::string_view(p, n), "ZIP"); !w) {
      const int err = w.error().sysErrno();
      // An error without an errno becomes EIO, so the stored error has a real number. From here on
      // emit() and ready() return it, and nothing more reaches the descriptor.
      failed = Error::fromErrno("запись ZIP", err != 0 ? err : EIO);
      return fail(*failed);
    }
    // Runs only after the whole piece was written, so the tap and written leave out a piece that
    // failed, even if part of it got through.
    if (tap) tap(std::string_view(p, n));
    written += n;
    return {};
  }

  Result<void> flush() {
    if (used == 0) return {};
    const size_t n = used;
    // Cleared before the write, so a failed flush does not offer the same bytes again.
    used = 0;
    return writeFd(buf.get(), n);
  }

  Result<void> emit(const void* data, size_t n) {
    if (failed) return fail(*failed);
    if (n == 0) return {};
    const char* p = static_cast<const char*>(data);
    offset += n;
    // Large chunks go straight to the descriptor, small ones are gathered.
    if (n >= kCopyBuffer) {
      // What is buffered comes earlier in the file, so it must go out before the large chunk does.
      MX_CHECK(flush());
      return writeFd(p, n);
    }
    // Flushes only when the piece would not fit under the kCopyBuffer limit, not when the present
    // buffer is full; that case is met by growing.
    if (n > kCopyBuffer - used) MX_CHECK(flush());
    // After the flush above used + n is at most kCopyBuffer, so the cap cannot cut below what is
    // needed. With 65 536 allocated, 60 000 used and 10 000 coming, the buffer doubles to 131 072.
    if (used + n > cap) grow(std::min(kCopyBuffer, std::max({cap * 2, kFirstBuffer, used + n})));
    std::memcpy(buf.get() + used, p, n);
    used += n;
    return {};
  }
  Result<void> emit(std::string_view s) { return emit(s.data(), s.size()); }

  void grow(size_t n) {
    std::unique_ptr<char[]> bigger(new char[n]);
    if (used) std::memcpy(bigger.get(), buf.get(), used);
    buf = std::move(bigger);
    cap = n;
  }

  // The write error is tested before closed, so after a failed close() later calls still report
  // that error and not misuse.
  Result<void> ready() {
    if (failed) return fail(*failed);
    if (closed) return fail(misuse("ZIP уже закрыт"));
    return {};
  }

  // The checks and the deflate setup come before the header is emitted, so a refused entry leaves
  // no bytes in the archive. open is set last, once the header has been accepted.
  Result<void> begin(const NewEntry& e) {
    MX_CHECK(ready());
    if (open) return fail(misuse("предыдущая запись ZIP не закрыта"));
    if (e.method != kStored && e.method != kDeflated)
      return fail(
          ErrUnsupported.withText("метод сжатия " + std::to_string(e.method) + " записи ZIP не поддерживается"));
    if (e.name.size() > kMax16) return fail(fieldTooLong("имя"));
    cur = e;
    // The output is never rewound, so CRC and sizes cannot be filled into the header later; they
    // follow in a descriptor for stored entries too.
    curFlags = kFlagDataDescriptor | (validUtf8NonAscii(e.name) ? kFlagUtf8 : 0);
    curOffset = offset;
    curCrc = 0;
    curIn = curOut = 0;
    if (e.method == kDeflated) {
      // Negative window bits select raw deflate, without the zlib header and trailer that a ZIP
      // entry must not contain.
      const int rc =
          zReady ? deflateReset(&z) : deflateInit2(&z, e.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      if (rc != Z_OK) return fail(Error("недопустимые параметры сжатия записи ZIP", ErrorKind::Invalid));
      zReady = true;
      // deflateReset keeps the level of the previous entry, so this entry's level has to be set
      // here.
      if (deflateParams(&z, e.level, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail(Error("недопустимые параметры сжатия записи ZIP", ErrorKind::Invalid));
      // Allocated with the first deflated entry; a writer of stored entries or raw copies does
      // without it.
      if (!zout) zout.reset(new unsigned char[kDeflateOut]);
    }
    std::string h;
    put32(h, kLocalSig);
    put16(h, kVersion20);
    put16(h, curFlags);
    put16(h, e.method);
    put16(h, 0);  // time
    put16(h, 0);  // date
    put32(h, 0);  // CRC and sizes follow in the descriptor
    put32(h, 0);
    put32(h, 0);
    put16(h, static_cast<uint16_t>(e.name.size()));
    put16(h, 0);
    h += e.name;
    MX_CHECK(emit(h));
    open = true;
    return {};
  }

  // Runs deflate until zlib has nothing more to give for this flush mode, emitting each round's
  // output. Callers set next_in and avail_in beforehand.
  Result<void> deflateOut(int flush) {
    for (;;) {
      z.next_out = zout.get();
      z.avail_out = static_cast<uInt>(kDeflateOut);
      const int rc = deflate(&z, flush);
      // Z_BUF_ERROR is let through on purpose: it only says that no progress was possible, as when
      // the previous round filled the output exactly and nothing was pending.
      if (rc == Z_STREAM_ERROR) return fail(Error("сбой сжатия записи ZIP", ErrorKind::Other));
      const size_t produced = kDeflateOut - z.avail_out;
      curOut += produced;
      MX_CHECK(emit(zout.get(), produced));
      // Without Z_FINISH, used-up input is not enough: a full output buffer may mean that zlib
      // holds more, so another round is made until room is left over. Finishing ends only at
      // Z_STREAM_END.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return {};
    }
  }

  Result<void> write(const void* data, size_t n) {
    MX_CHECK(ready());
    if (!open) return fail(misuse("новая запись ZIP не начата"));
    const unsigned char* p = static_cast<const unsigned char*>(data);
    curCrc = static_cast<uint32_t>(crc32_z(curCrc, p, n));
    curIn += n;
    if (cur.method == kStored) {
      curOut += n;
      return emit(p, n);
    }
    while (n > 0) {
      // avail_in is a 32-bit field on common platforms, and a larger n would be cut by the cast. A
      // write of 2.5 GiB goes through as 1, 1 and 0.5 GiB.
      const size_t step = std::min<size_t>(n, 1u << 30);
      z.next_in = const_cast<Bytef*>(p);
      z.avail_in = static_cast<uInt>(step);
      MX_CHECK(deflateOut(Z_NO_FLUSH));
      p += step;
      n -= step;
    }
    return {};
  }

  // The compressed size comes first here, the reverse of the ZIP64 extra block. The descriptor
  // takes 16 bytes, or 24 when wide.
  Result<void> writeDescriptor(uint32_t crc, uint64_t csize, uint64_t usize, bool wide) {
    std::string d;
    put32(d, kDescriptorSig);
    put32(d, crc);
    if (wide) {
      put64(d, csize);
      put64(d, usize);
    } else {
      put32(d, static_cast<uint32_t>(csize));
      put32(d, static_cast<uint32_t>(usize));
    }
    return emit(d);
  }

  Result<void> end() {
    MX_CHECK(ready());
    if (!open) return fail(misuse("новая запись ZIP не начата"));
    // Cleared before the remaining work, so if that fails the entry counts as ended, is missing
    // from the directory and cannot be ended twice.
    open = false;
    if (cur.method == kDeflated) {
      z.next_in = nullptr;
      z.avail_in = 0;
      // Must run before the sizes are used: finishing releases the output zlib still holds and
      // raises curOut.
      MX_CHECK(deflateOut(Z_FINISH));
    }
    // A size equal to kMax32 also counts as wide, since that value in a 32-bit field is the marker
    // for the ZIP64 block. Either size being large moves both there.
    const bool wideSizes = curIn >= kMax32 || curOut >= kMax32;
    MX_CHECK(writeDescriptor(curCrc, curOut, curIn, wideSizes));

    const bool wideOffset = curOffset >= kMax32;
    const std::string z64 =
        zip64Block(wideSizes ? std::optional(curIn) : std::nullopt, wideSizes ? std::optional(curOut) : std::nullopt,
                   wideOffset ? std::optional(curOffset) : std::nullopt);
    std::string& c = central;
    put32(c, kCentralSig);
    put16(c, kMadeBy);
    put16(c, z64.empty() ? kVersion20 : kVersion45);
    put16(c, curFlags);
    put16(c, cur.method);
    put16(c, 0);
    put16(c, 0);
    put32(c, curCrc);
    put32(c, wideSizes ? kMax32 : static_cast<uint32_t>(curOut));
    put32(c, wideSizes ? kMax32 : static_cast<uint32_t>(curIn));
    put16(c, static_cast<uint16_t>(cur.name.size()));
    put16(c, static_cast<uint16_t>(z64.size()));
    put16(c, 0);  // comment
    put16(c, 0);  // disk
    put16(c, 0);  // internal attributes
    put32(c, cur.externalAttributes);
    // The marker goes in under the same condition that put the offset in z64; the two must agree,
    // or a reader would take the wrong value from the block.
    put32(c, wideOffset ? kMax32 : static_cast<uint32_t>(curOffset));
    c += cur.name;
    c += z64;
    // Raised together with the record added to central, since close() writes this number as the
    // directory's entry count.
    ++count;
    return {};
  }

  Result<void> copyRaw(const Reader& src, const Entry& e) {
    MX_CHECK(ready());
    if (open) return fail(misuse("предыдущая запись ZIP не закрыта"));
    // Opened before anything is emitted, so an entry that cannot be located adds no bytes to the
    // output.
    RawReader raw = MX_TRY(src.openRaw(e));
    const LocalHeader& lh = raw.localHeader();
    // Taken before the header is emitted, because emit() advances offset; this is where the copied
    // local header will start.
    const uint64_t at = offset;

    // The directory record is settled first, so nothing is written for a
    // record that could not be made. Sizes the source kept in its ZIP64
    // block stay there; the offset is the new one.
    const Entry& ce = e;
    // The size stays in the ZIP64 block if the source kept it there, even when it would fit in 32
    // bits. A 100-byte entry with the flag set still gets the marker and a 64-bit 100.
    const bool u64 = ce.zip64Uncompressed || ce.uncompressedSize >= kMax32;
    const bool c64 = ce.zip64Compressed || ce.compressedSize >= kMax32;
    const bool o64 = at >= kMax32;
    const std::string z64 =
        zip64Block(u64 ? std::optional(ce.uncompressedSize) : std::nullopt,
                   c64 ? std::optional(ce.compressedSize) : std::nullopt, o64 ? std::optional(at) : std::nullopt);
    const std::string extra = rebuildExtra(ce.extra, z64);
    // The rebuilt extra can be longer than the source's, as when a large new offset adds a 12-byte
    // block, so the 16-bit length is checked again.
    if (extra.size() > kMax16) return fail(fieldTooLong("дополнительные поля"));

    // The local header repeats the source's own fields, including its 32-bit sizes and extra, and
    // is not rebuilt from the directory entry; the two may differ.
    std::string h;
    put32(h, kLocalSig);
    put16(h, lh.versionNeeded);
    put16(h, lh.flags);
    put16(h, lh.method);
    put16(h, lh.dosTime);
    put16(h, lh.dosDate);
    put32(h, lh.crc32);
    put32(h, lh.compressedSize);
    put32(h, lh.uncompressedSize);
    put16(h, static_cast<uint16_t>(lh.name.size()));
    put16(h, static_cast<uint16_t>(lh.extra.size()));
    h += lh.name;
    h += lh.extra;
    MX_CHECK(emit(h));

    // At least 1, so that an empty entry still asks for a byte and gets a true end of data; at
    // most kCopyBuffer. The buffer is kept between copies and replaced only by a larger one.
    const size_t step = static_cast<size_t>(std::min<uint64_t>(kCopyBuffer, std::max<uint64_t>(ce.compressedSize, 1)));
    if (chunkCap < step) chunk.reset(new char[chunkCap = step]);
    for (;;) {
      // A read error here leaves the bytes already emitted in the output without a directory
      // record. offset has counted them, so entries added later still get correct positions.
      const size_t got = MX_TRY(raw.read(chunk.get(), step));
      if (got == 0) break;
      MX_CHECK(emit(chunk.get(), got));
    }
    if (lh.flags & kFlagDataDescriptor) {
      // A reader judges the descriptor's width by the local header: with a ZIP64 block there the
      // sizes take 8 bytes, however small they are.
      bool localZip64 = false;
      ExtraWalker walk(lh.extra);
      ExtraBlock b;
      while (walk.next(b)) localZip64 |= b.id == kZip64Id;
      MX_CHECK(writeDescriptor(ce.crc32, ce.compressedSize, ce.uncompressedSize,
                               localZip64 || ce.compressedSize >= kMax32 || ce.uncompressedSize >= kMax32));
    }

    // Reached only after header, data and descriptor have been accepted. The record follows the
    // directory entry, with the new offset and the rebuilt extra.
    std::string& c = central;
    put32(c, kCentralSig);
    put16(c, ce.versionMadeBy);
    put16(c, ce.versionNeeded);
    put16(c, ce.flags);
    put16(c, ce.method);
    put16(c, ce.dosTime);
    put16(c, ce.dosDate);
    put32(c, ce.crc32);
    put32(c, c64 ? kMax32 : static_cast<uint32_t>(ce.compressedSize));
    put32(c, u64 ? kMax32 : static_cast<uint32_t>(ce.uncompressedSize));
    put16(c, static_cast<uint16_t>(ce.name.size()));
    put16(c, static_cast<uint16_t>(extra.size()));
    put16(c, static_cast<uint16_t>(ce.comment.size()));
    put16(c, 0);  // disk
    put16(c, ce.internalAttributes);
    put32(c, ce.externalAttributes);
    put32(c, o64 ? kMax32 : static_cast<uint32_t>(at));
    c += ce.name;
    c += extra;
    c += ce.comment;
    ++count;
    return {};
  }

  Result<void> close() {
    // A repeated close() writes nothing and gives the stored write error, if there is one.
    if (closed) return failed ? fail(*failed) : Result<void>{};
    // An entry left open after the caller's own failure is ended as it is;
    // the caller discards the file anyway.
    if (open && !failed) (void)end();
    closed = true;
    if (failed) return fail(*failed);
    // Read after the open entry has been ended, because its descriptor moves the place where the
    // directory starts.
    const uint64_t dirOffset = offset;
    const uint64_t dirSize = central.size();
    std::string tail;
    // Readers take the 20 bytes in front of the end record for a Zip64
    // locator when they begin with its signature. A directory that happens
    // to end that way (a copied comment or extra field can) gets the Zip64
    // records, so the archive reads back as written.
    std::string locatorSig;
    put32(locatorSig, kLocator64Sig);
    const bool endsLikeLocator = dirSize >= 20 && central.compare(dirSize - 20, 4, locatorSig) == 0;
    // The limits themselves count as too large: 65 535 entries already need the ZIP64 records, as
    // that value is the marker in the 16-bit count.
    if (count >= kMax16 || dirOffset >= kMax32 || dirSize >= kMax32 || endsLikeLocator) {
      const uint64_t end64 = dirOffset + dirSize;
      put32(tail, kEnd64Sig);
      // The stored length leaves out the 4-byte signature and this 8-byte field itself: 56 - 12 =
      // 44.
      put64(tail, kEnd64Size - 12);
      put16(tail, kMadeBy);
      put16(tail, kVersion45);
      put32(tail, 0);
      put32(tail, 0);
      put64(tail, count);
      put64(tail, count);
      put64(tail, dirSize);
      put64(tail, dirOffset);
      put32(tail, kLocator64Sig);
      put32(tail, 0);
      // Points at the ZIP64 end record, which directly follows the directory: a directory of 200
      // bytes at 1000 gives 1200.
      put64(tail, end64);
      put32(tail, 1);
    }
    put32(tail, kEndSig);
    put16(tail, 0);
    put16(tail, 0);
    // Values that do not fit are clamped to the marker. With 70 000 entries this says 65 535, and
    // the true count stands in the ZIP64 record above.
    put16(tail, static_cast<uint16_t>(std::min<uint64_t>(count, kMax16)));
    put16(tail, static_cast<uint16_t>(std::min<uint64_t>(count, kMax16)));
    put32(tail, static_cast<uint32_t>(std::min<uint64_t>(dirSize, kMax32)));
    put32(tail, static_cast<uint32_t>(std::min<uint64_t>(dirOffset, kMax32)));
    put16(tail, 0);  // no comment
    std::string dir;
    dir.swap(central);
    MX_CHECK(emit(dir));
    MX_CHECK(emit(tail));
    // The directory and end records may still sit in the buffer, so the archive is complete only
    // if this last flush succeeds.
    return flush();
  }
};

Writer::Writer(int fd, Tap tap) : impl_(std::make_unique<Impl>(fd, std::move(tap))) {}
Writer::Writer(Writer&&) noexcept = default;

Writer::~Writer() {
  // A moved-from writer has no impl_ and stays silent. closed is set even when close() fails, so a
  // caller who did call it gets no message.
  if (!impl_ || impl_->closed) return;
  std::fprintf(stderr, "molvex: объект записи ZIP уничтожен без close(): центральный каталог не записан\n");
#ifdef MOLVEX_TEST_BUILD
  std::abort();
#endif
}

Result<void> Writer::beginEntry(const NewEntry& entry) { return impl_->begin(entry); }
Result<void> Writer::write(const void* data, size_t n) { return impl_->write(data, n); }
Result<void> Writer::endEntry() { return impl_->end(); }

// If the write fails the entry stays open; close() ends it, or returns the write error if there
// was one.
Result<void> Writer::addEntry(const NewEntry& entry, std::string_view content) {
  MX_CHECK(impl_->begin(entry));
  MX_CHECK(impl_->write(content.data(), content.size()));
  return impl_->end();
}

Result<void> Writer::copyRaw(const Reader& source, const Entry& entry) { return impl_->copyRaw(source, entry); }
Result<void> Writer::close() { return impl_->close(); }
uint64_t Writer::bytesWritten() const { return impl_->written; }
size_t Writer::entryCount() const { return impl_->count; }

}  // namespace molvex::zip
