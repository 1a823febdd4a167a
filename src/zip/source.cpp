// Random-access sources: memory, and descriptors read at offsets through the
// file-system layer.
#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/fs/layer.h"
#include "zip/detail/format.h"
#include "zip/zip.h"

namespace molvex::zip {

namespace {

class ViewSource : public Source {
 public:
  explicit ViewSource(std::string_view bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  Result<size_t> readAt(uint64_t offset, void* buf, size_t n) const override {
    // Tested first so that the subtraction below cannot wrap. With 10 bytes held, a read of 8 at
    // offset 6 copies min(8, 4) = 4.
    if (offset >= bytes_.size()) return 0;
    size_t k = std::min<uint64_t>(n, bytes_.size() - offset);
    std::memcpy(buf, bytes_.data() + offset, k);
    return k;
  }

 protected:
  std::string_view bytes_;
};

class MemorySource : public ViewSource {
 public:
  // The base is built before owned_ exists, so it starts on an empty view and is pointed at the
  // string in the body. bytes_ then refers into this very object: a copy or move would leave the
  // view on the old string, which is why memorySource builds it in place.
  explicit MemorySource(std::string bytes) : ViewSource({}), owned_(std::move(bytes)) { bytes_ = owned_; }

 private:
  std::string owned_;
};

class FdSource : public Source {
 public:
  // The number is wrapped in an fs::Fd so that borrowed and owned descriptors share one read path;
  // borrowed_ makes the destructor let go of it.
  FdSource(int fd, uint64_t size) : fd_(fd, "ZIP"), size_(size), borrowed_(true) {}
  FdSource(fs::Fd owned, uint64_t size) : fd_(std::move(owned)), size_(size) {}
  ~FdSource() override {
    if (borrowed_) (void)fd_.release();  // the caller's to close
  }
  uint64_t size() const override { return size_; }
  // Readers of one archive read at offsets at once: never at the
  // descriptor's own position.
  Result<size_t> readAt(uint64_t offset, void* buf, size_t n) const override {
    if (offset >= size_) return 0;
    n = std::min<uint64_t>(n, size_ - offset);
    // Short only where the file shrank; callers see a short read.
    auto got = fs::readFullAt(fs::current(), fd_, offset, static_cast<char*>(buf), n);
    if (!got) return fail(Error::fromErrno("чтение ZIP", got.error().sysErrno()));
    return *got;
  }

 private:
  fs::Fd fd_;
  uint64_t size_;
  bool borrowed_ = false;
};

// Takes regular files and block devices; another type, such as a pipe or a directory, fails here
// before a source is built on it.
Result<uint64_t> regularSize(const fs::Fd& fd) {
  auto st = fs::current().fstat(fd);
  if (!st) return fail(Error::fromErrno("чтение ZIP", st.error().sysErrno()));
  if (st->type != fs::FileType::Regular && st->type != fs::FileType::BlockDevice)
    return fail(ErrNotZip.withText("ZIP должен быть обычным файлом"));
  return st->size;
}

}  // namespace

std::shared_ptr<const Source> memorySource(std::string bytes) {
  return std::make_shared<MemorySource>(std::move(bytes));
}

std::shared_ptr<const Source> viewSource(std::string_view bytes) { return std::make_shared<ViewSource>(bytes); }

Result<std::shared_ptr<const Source>> fdSource(int fd) {
  fs::Fd borrowed(fd, "ZIP");  // the caller's: looked at, never closed here
  // The result is kept unopened until the descriptor is released. MX_TRY returns on an error, and
  // doing that first would let borrowed close the caller's descriptor.
  auto checked = regularSize(borrowed);
  (void)borrowed.release();
  uint64_t size = MX_TRY(std::move(checked));
  return std::make_shared<FdSource>(fd, size);
}

// No fstat here: the type is not looked at, and reads are clipped to the size given.
std::shared_ptr<const Source> fdSource(int fd, uint64_t size) { return std::make_shared<FdSource>(fd, size); }

Result<std::shared_ptr<const Source>> fileSource(const std::string& path) {
  fs::FileSystem& fs = fs::current();
  auto fd = fs.open(path, {.nonBlock = true});  // a FIFO must not block
  if (!fd) return fail(Error::fromErrno("открытие ZIP", fd.error().sysErrno()));
  // A FIFO that the non-blocking open let through is turned away here. Until the move below fd
  // still owns the descriptor, so a failure closes it.
  uint64_t size = MX_TRY(regularSize(*fd));
  return std::make_shared<FdSource>(std::move(*fd), size);
}

namespace detail {

Error corrupt(std::string_view reason) {
  return ErrCorrupt.withText(std::string(ErrCorrupt.text()) + ": " + std::string(reason));
}

// Repeats short reads until n bytes are in; n of 0 succeeds without touching the source. A read of
// 0 while bytes are still wanted means the source ended, and is reported as corruption because the
// headers promised more.
Result<void> readExact(const Source& source, uint64_t offset, void* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    size_t r = MX_TRY(source.readAt(offset + done, static_cast<char*>(buf) + done, n - done));
    if (r == 0) return fail(corrupt("файл закончился раньше, чем указано в заголовках"));
    done += r;
  }
  return {};
}

}  // namespace detail

}  // namespace molvex::zip
