// Bounded entry streams: stored and deflated content checked against the
// directory's size and CRC-32, and raw compressed bytes for copies.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

#include "zip/detail/archive.h"
#include "zip/detail/format.h"
#include "zip/zip.h"

namespace molvex::zip {

using namespace detail;

namespace {

// Compressed input is read in steps of this size.
constexpr size_t kInflateInput = 256 << 10;

Error badDeflate() { return ErrCorrupt.withText("сжатые данные записи ZIP повреждены"); }

}  // namespace

// ---------------------------------------------------------------------------

struct EntryReader::Impl {
  // Shared ownership keeps the source and the entries alive after the Reader is gone; entry points
  // into this archive's own list.
  std::shared_ptr<const Archive> archive;
  const Entry* entry = nullptr;
  uint64_t inPos = 0;    // next compressed byte in the source
  uint64_t inLeft = 0;   // compressed bytes not yet read from the source
  uint64_t outLeft = 0;  // declared content bytes not yet delivered
  uint32_t crc = 0;
  bool deflated = false;
  // Set once inflateInit2 has succeeded; only then does the destructor owe an inflateEnd.
  bool zReady = false;
  bool streamEnd = false;
  // Set only after finish() has passed, so later reads return 0 without checking again.
  bool done = false;
  // The first failure is kept and every later read repeats it, since the stream's position is no
  // longer reliable.
  std::optional<Error> error;
  z_stream z{};
  std::unique_ptr<unsigned char[]> in;
  size_t inCap = 0;

  ~Impl() {
    if (zReady) inflateEnd(&z);
  }

  // Reads only when inflate has used up its input, so the buffer can be filled from the front
  // without losing bytes. With inLeft at 0 it succeeds and leaves avail_in at 0; the callers must
  // treat that as the end of the compressed data.
  Result<void> refill() {
    if (z.avail_in != 0 || inLeft == 0) return {};
    const size_t want = static_cast<size_t>(std::min<uint64_t>(inCap, inLeft));
    const size_t got = MX_TRY(archive->source->readAt(inPos, in.get(), want));
    if (got == 0) return fail(ErrEntryTooShort);  // the file shrank under us
    inPos += got;
    inLeft -= got;
    z.next_in = in.get();
    z.avail_in = static_cast<uInt>(got);
    return {};
  }

  // Needs no bound by inLeft: Reader::open demands equal sizes for a stored entry and read() caps
  // want at outLeft, so both counters fall together.
  Result<size_t> stored(void* buf, size_t want) {
    const size_t got = MX_TRY(archive->source->readAt(inPos, buf, want));
    if (got == 0) return fail(ErrEntryTooShort);
    inPos += got;
    inLeft -= got;
    return got;
  }

  // Some content bytes, at most want (never more than declared).
  Result<size_t> inflated(void* buf, size_t want) {
    // A stream shorter than declared shows up here: with 10 bytes declared and 6 in the stream,
    // one call returns the 6 and the next one fails.
    if (streamEnd) return fail(ErrEntryTooShort);
    // zlib counts output in a uInt, so a larger request is cut and the caller gets a short read.
    const uInt cap = static_cast<uInt>(std::min<size_t>(want, UINT_MAX));
    z.next_out = static_cast<Bytef*>(buf);
    z.avail_out = cap;
    for (;;) {
      MX_CHECK(refill());
      const uInt inBefore = z.avail_in;
      const int rc = inflate(&z, Z_NO_FLUSH);
      const size_t produced = cap - z.avail_out;
      switch (rc) {
        case Z_STREAM_END:
          streamEnd = true;
          // read() comes here only while content is still owed, and a result of 0 would look like
          // a proper end to its caller.
          if (produced == 0) return fail(ErrEntryTooShort);
          return produced;
        case Z_OK:
        case Z_BUF_ERROR:
          if (produced > 0) return produced;
          if (z.avail_in == 0 && inLeft == 0) return fail(ErrEntryTooShort);
          // Input is at hand but inflate neither used it nor gave output; another turn would
          // repeat the same call forever.
          if (rc == Z_BUF_ERROR && z.avail_in == inBefore) return fail(badDeflate());
          break;
        case Z_MEM_ERROR:
          return fail(Error::fromErrno("распаковка записи ZIP", ENOMEM));
        default:
          return fail(badDeflate());
      }
    }
  }

  // At the declared end: no further content may come out, the deflate
  // stream must be complete and the CRC-32 must match.
  Result<void> finish() {
    // Inflate may deliver the last declared byte before it has read the stream's end mark, so
    // streamEnd can still be false. The one-byte probe drives it on to that mark.
    if (deflated && !streamEnd) {
      unsigned char probe;
      for (;;) {
        MX_CHECK(refill());
        z.next_out = &probe;
        z.avail_out = 1;
        const uInt inBefore = z.avail_in;
        const int rc = inflate(&z, Z_NO_FLUSH);
        // Tested before the stream end, because the surplus byte and Z_STREAM_END can come from
        // the same call.
        if (z.avail_out == 0) return fail(ErrEntryTooLong);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(badDeflate());
        if (z.avail_in == 0 && inLeft == 0) return fail(badDeflate());
        if (rc == Z_BUF_ERROR && z.avail_in == inBefore) return fail(badDeflate());
      }
      streamEnd = true;
    }
    // An empty entry gets here with crc still 0, which is the CRC-32 of no data.
    if (crc != entry->crc32) return fail(ErrChecksum);
    return {};
  }

  // The end is checked on the read after the last content byte, not with it. A caller must
  // therefore read until it gets 0 to know that the length and CRC-32 were right; stopping at the
  // declared size skips finish().
  Result<size_t> read(void* buf, size_t n) {
    if (error) return fail(*error);
    if (done || n == 0) return 0;
    if (outLeft == 0) {
      auto r = finish();
      if (!r) {
        error = r.error();
        return fail(*error);
      }
      done = true;
      return 0;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, outLeft));
    auto got = deflated ? inflated(buf, want) : stored(buf, want);
    if (!got) {
      error = got.error();
      return fail(*error);
    }
    crc = static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(buf), *got));
    outLeft -= *got;
    return *got;
  }
};

// The special members are defined here, where Impl is complete, as unique_ptr needs the full type
// to delete it.
EntryReader::EntryReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

const Entry& EntryReader::entry() const { return *impl_->entry; }

Result<size_t> EntryReader::read(void* buf, size_t n) { return impl_->read(buf, n); }

// Returns only after read() has given 0, so the content has passed finish(). The limit is tested
// after each step of 64 KiB: with a limit of 100, an entry of 100 bytes is returned and one of 101
// fails.
Result<std::string> EntryReader::readAll(size_t limit) {
  std::string out;
  // The declared size is only a hint from the file, so the memory reserved ahead is capped at the
  // limit and at 16 MiB.
  out.reserve(static_cast<size_t>(std::min<uint64_t>({impl_->outLeft, limit, 16u << 20})));
  constexpr size_t kStep = 64 << 10;
  for (;;) {
    const size_t at = out.size();
    out.resize(at + kStep);
    auto got = read(out.data() + at, kStep);
    if (!got) return fail(got.error());
    out.resize(at + *got);
    if (*got == 0) return out;
    if (out.size() > limit) return fail(ErrEntryTooLarge);
  }
}

Result<EntryReader> Reader::open(const Entry& entry) const {
  const Entry* e = MX_TRY(own(entry));
  if (e->encrypted()) return fail(ErrUnsupported.withText("зашифрованные записи ZIP не поддерживаются"));
  if (e->method != kStored && e->method != kDeflated)
    return fail(ErrUnsupported.withText("метод сжатия " + std::to_string(e->method) + " записи ZIP не поддерживается"));
  if (e->method == kStored && e->compressedSize != e->uncompressedSize)
    return fail(corrupt("размеры несжатой записи не совпадают"));
  const LocalHeader lh = MX_TRY(readLocalHeader(*archive_, *e));

  auto impl = std::make_unique<EntryReader::Impl>();
  impl->archive = archive_;
  impl->entry = e;
  impl->inPos = lh.dataOffset;
  impl->inLeft = e->compressedSize;
  impl->outLeft = e->uncompressedSize;
  impl->deflated = e->method == kDeflated;
  if (impl->deflated) {
    // Negative window bits select raw deflate: ZIP entries carry no zlib header or trailer.
    if (inflateInit2(&impl->z, -MAX_WBITS) != Z_OK) return fail(Error::fromErrno("распаковка записи ZIP", ENOMEM));
    impl->zReady = true;
    // A small entry gets a buffer of its own compressed size, a large one 256 KiB; the minimum of
    // 1 keeps the buffer non-empty for a compressed size of 0.
    impl->inCap = static_cast<size_t>(std::min<uint64_t>(kInflateInput, std::max<uint64_t>(e->compressedSize, 1)));
    impl->in.reset(new unsigned char[impl->inCap]);
  }
  return EntryReader(std::move(impl));
}

// ---------------------------------------------------------------------------

struct RawReader::Impl {
  std::shared_ptr<const Archive> archive;
  const Entry* entry = nullptr;
  LocalHeader local;
  uint64_t pos = 0;
  uint64_t left = 0;
};

RawReader::RawReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RawReader::RawReader(RawReader&&) noexcept = default;
RawReader& RawReader::operator=(RawReader&&) noexcept = default;
RawReader::~RawReader() = default;

const Entry& RawReader::entry() const { return *impl_->entry; }
const LocalHeader& RawReader::localHeader() const { return impl_->local; }

// Hands out the compressed bytes as they lie in the source, with no CRC-32 check. A result of 0
// for a non-zero n means all of them were delivered; a source that ends sooner is an error.
Result<size_t> RawReader::read(void* buf, size_t n) {
  Impl& s = *impl_;
  n = static_cast<size_t>(std::min<uint64_t>(n, s.left));
  if (n == 0) return 0;
  const size_t got = MX_TRY(s.archive->source->readAt(s.pos, buf, n));
  if (got == 0) return fail(ErrEntryTooShort);
  s.pos += got;
  s.left -= got;
  return got;
}

// Unlike open(), accepts encrypted entries and any method, since the bytes are not interpreted.
// The local header must still agree with the directory.
Result<RawReader> Reader::openRaw(const Entry& entry) const {
  const Entry* e = MX_TRY(own(entry));
  auto impl = std::make_unique<RawReader::Impl>();
  impl->local = MX_TRY(readLocalHeader(*archive_, *e));
  impl->archive = archive_;
  impl->entry = e;
  impl->pos = impl->local.dataOffset;
  impl->left = e->compressedSize;
  return RawReader(std::move(impl));
}

}  // namespace molvex::zip
