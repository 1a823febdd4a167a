/*
 * Appends items as lines to a buffer that spills into the scratch file, while the digest and the
 * batch count grow alongside. Reading back starts at offset zero and repeats the same batch rule,
 * so the packs match the count. Reading does not flush: call flush or seal first, or the missing
 * lines fail the final count check. No item may be added after seal, which closes the digest's
 * array.
 */
#include "backup/file_queue.h"

#include <cerrno>

#include "backup/detail/item_codecs.h"
#include "backup/messages.h"
#include "backup/paths.h"

namespace molvex::backup {

namespace {

constexpr size_t kWriteBuffer = 64 * 1024;

// The scratch file from its start, for the cancellable reader.
class ScratchSource final : public Reader {
 public:
  explicit ScratchSource(const fs::Fd& fd) : fd_(fd) {}
  Result<size_t> read(char* buf, size_t n) override {
    auto got = fs::current().readAt(fd_, offset_, buf, n);
    if (!got) return fail(Error::fromErrno("чтение временного списка", got.error().sysErrno()));
    offset_ += *got;
    return *got;
  }

 private:
  const fs::Fd& fd_;
  uint64_t offset_ = 0;
};

}  // namespace

bool BatchSize::take(int64_t size) {
  // Subtracting avoids overflowing the sum. With 200,000,000 bytes taken, 100,000,000 more still
  // fit, but 100,000,001 start a new batch. An item above the whole limit gets a batch of its own,
  // as the remainder is then negative.
  bool starts = files == 0 || files >= kBatchFiles || size > kBatchBytes - bytes;
  if (starts) {
    files = 0;
    bytes = 0;
  }
  ++files;
  bytes += size;
  return starts;
}

FileQueue::FileQueue(fs::Fd file) : file_(std::move(file)) {
  buffer_.reserve(kWriteBuffer);
  digest_.update("[");
}

FileQueue::~FileQueue() {
  if (file_) (void)fs::current().close(file_);
}

Result<void> FileQueue::add(const FileItem& item) {
  const size_t start = buffer_.size();
  detail::appendProtocolItem(buffer_, item);
  if (count_ > 0) digest_.update(",");
  // Hashed before the newline is added and before a flush can clear the buffer: two items give
  // "[a,b]", without line breaks.
  digest_.update(std::string_view(buffer_).substr(start));
  buffer_ += '\n';
  if (buffer_.size() >= kWriteBuffer) MX_CHECK(flush());
  if (batch_.take(item.size)) ++batches_;
  ++count_;
  return {};
}

Result<void> FileQueue::flush() {
  if (buffer_.empty()) return {};
  MX_CHECK(fs::current().writeAll(file_, buffer_));
  buffer_.clear();
  return {};
}

Result<std::string> FileQueue::seal() {
  MX_CHECK(flush());
  digest_.update("]");
  return digest_.finishHex();
}

Result<void> FileQueue::each(const Context& ctx, const PackConsumer& use) const {
  ScratchSource file(file_);
  ContextReader source(ctx, file);
  std::vector<FileItem> waiting;
  std::vector<std::string> spare;
  BatchSize batch;
  int64_t pack = 0;
  int64_t lines = 0;
  std::string buf(kWriteBuffer, '\0');
  std::string line;
  size_t have = 0, at = 0;
  for (;;) {
    // The next line, at most kQueueLine bytes.
    size_t nl = std::string::npos;
    for (;;) {
      nl = buf.find('\n', at);
      // A short read leaves older bytes behind it: with have at 100, a newline found at 150
      // belongs to the previous read.
      if (nl != std::string::npos && nl < have) break;
      line.append(buf, at, have - at);
      if (line.size() > kQueueLine) return fail(msg::kQueueShort, ErrorKind::Corrupt);
      have = MX_TRY(source.read(buf.data(), buf.size()));
      at = 0;
      if (have == 0) break;
    }
    if (have == 0) {
      // Every line was written with its newline, so leftover text means a cut file.
      if (!line.empty()) return fail(msg::kQueueShort, ErrorKind::Corrupt);
      break;
    }
    line.append(buf, at, nl - at);
    at = nl + 1;
    if (line.size() > kQueueLine) return fail(msg::kQueueShort, ErrorKind::Corrupt);
    // The room of a path handed over before serves the next one.
    FileItem item;
    if (!spare.empty()) {
      item.path = std::move(spare.back());
      spare.pop_back();
    }
    if (!detail::readProtocolItem(line, item)) {
      auto value = json::parse(line);
      if (!value) return fail(value.error());
      item = MX_TRY(fileItemFromJSON(*value));
    }
    line.clear();
    MX_CHECK(checkLocalPath(item.path));
    ++lines;
    // The first item also starts a batch, but nothing is waiting yet, so no empty pack goes out.
    if (batch.take(item.size) && !waiting.empty()) {
      MX_CHECK(use(++pack, waiting));
      for (FileItem& handed : waiting) spare.push_back(std::move(handed.path));
      waiting.clear();
    }
    waiting.push_back(std::move(item));
  }
  // Catches a file cut exactly between two lines, before the last pack is handed over; earlier
  // packs have already gone out.
  if (lines != count_) return fail(msg::kQueueShort, ErrorKind::Corrupt);
  if (!waiting.empty()) return use(++pack, waiting);
  return ctx.check();
}

}  // namespace molvex::backup
