#include "backup/zip_answer.h"

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "backup/backup_zip.h"
#include "backup/detail/piece_worker.h"
#include "backup/detail/stored_scan.h"
#include "backup/messages.h"
#include "backup/pack_install.h"
#include "backup/stage_folders.h"
#include "platform/fs/fs.h"
#include "platform/fs/layer.h"

namespace molvex::backup {

namespace {

constexpr size_t kWriteStep = 1 << 20;

// The body into the open file, counted against the limit and reported.
class FileSink final : public http::BodySink {
 public:
  // With a root, the stored entries are followed on threads of their own
  // as they go by: checked, and the large ones written out into that root.
  FileSink(const Context& ctx, const fs::Fd& fd, uint64_t limit, BackupProgress progress, const fs::Root* root)
      : ctx_(ctx), fd_(fd), limit_(limit), progress_(std::move(progress)), writer_([this](std::string_view piece) {
          return fs::current().writeAll(fd_, piece);
        }) {
    if (root != nullptr) {
      prestage_.emplace(*root, kPrestageSize);
      scanner_.emplace([this](std::string_view piece) -> Result<void> {
        scan_.add(piece);
        return {};
      });
      prestager_.emplace([this](std::string_view piece) -> Result<void> {
        prestage_->add(piece);
        return {};
      });
    }
  }

  Result<void> begin(const http::Response& head) override {
    begun_ = true;
    if (head.status != 200) return {};
    uint64_t declared = 0;
    if (auto length = head.header("Content-Length")) {
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
      if (ec == std::errc{} && end == length->data() + length->size() && declared > limit_) {
        tooLarge_ = true;
        return fail(msg::kZIPTooLarge, ErrorKind::Invalid);
      }
      if (ec != std::errc{}) declared = 0;
    }
    progress_.totalBytes = static_cast<int64_t>(declared);
    progress_.bytes = 0;
    reportProgress(ctx_, progress_);
    return {};
  }

  Result<void> write(std::string_view data) override {
    written_ += data.size();
    if (written_ > limit_) {
      tooLarge_ = true;
      return fail(msg::kZIPTooLarge, ErrorKind::Invalid);
    }
    // The body comes in pieces of a TLS record; the file takes them by the
    // megabyte, on a thread of its own while the next one arrives.
    std::string& pending = pending_[current_];
    pending.append(data);
    if (pending.size() >= kWriteStep) MX_CHECK(handOver());
    progress_.bytes = static_cast<int64_t>(written_);
    reportProgress(ctx_, progress_);
    return {};
  }

  // Everything received is in the file.
  Result<void> flush() {
    if (!pending_[current_].empty()) MX_CHECK(handOver());
    if (auto w = writer_.finish(); !w) {
      failure_ = w.error();
      return w;
    }
    if (scanner_) (void)scanner_->finish();
    if (prestager_) (void)prestager_->finish();
    return {};
  }

  // Once flushed: what the download learnt of the stored entries.
  PackDownload download(const fs::Fd& readable) {
    PackDownload out{.file = &readable, .seen = scan_.entries()};
    if (prestage_) out.prestaged = prestage_->take();
    return out;
  }

  bool begun() const { return begun_; }
  bool tooLarge() const { return tooLarge_; }
  uint64_t written() const { return written_; }
  const std::optional<Error>& failure() const { return failure_; }

 private:
  Context ctx_;  // carries the run's progress reporter
  const fs::Fd& fd_;
  uint64_t limit_;
  BackupProgress progress_;
  bool begun_ = false;
  bool tooLarge_ = false;
  uint64_t written_ = 0;
  std::optional<Error> failure_;
  // The piece being filled and the one being written and scanned. The
  // workers are declared last so that they stop before these go.
  std::string pending_[2];
  int current_ = 0;
  detail::StoredScan scan_;
  std::optional<detail::StoredPrestage> prestage_;
  detail::PieceWorker writer_;
  std::optional<detail::PieceWorker> scanner_;
  std::optional<detail::PieceWorker> prestager_;

  Result<void> handOver() {
    // The other buffer is free once the writer and the followers take this
    // one: each add waits for the piece before.
    if (auto w = writer_.add(pending_[current_]); !w) {
      failure_ = w.error();
      return w;
    }
    if (scanner_) (void)scanner_->add(pending_[current_]);
    if (prestager_) (void)prestager_->add(pending_[current_]);
    current_ ^= 1;
    pending_[current_].clear();
    return {};
  }
};

}  // namespace

fs::StageName planFileName(std::string_view name) {
  return {.prefix = kPlanFilePrefix + std::string(name) + "-", .kind = fs::StageKind::File, .randomChars = 12};
}

Result<fs::Fd> newPlanFile(const std::string& name) {
  const std::string folder = fs::tempFolder();
  // A file that never has a name, where the file system offers one.
  auto unnamed = fs::current().open(folder, {.access = fs::Access::ReadWrite, .unnamed = true, .mode = 0600});
  if (unnamed) return unnamed;
  if (!unnamed.error().isKind(ErrorKind::Unsupported)) return fail(unnamed.error());
  fs::Stage stage = MX_TRY(fs::Stage::create(folder, {.name = planFileName(name)}));
  const std::string path = stage.path();
  // Still locked while it has its name, so that the sweep of another run
  // leaves it alone; the name goes now.
  fs::Fd fd = stage.keep();
  auto gone = fs::current().unlink(path);
  if (!gone && gone.error().sysErrno() != ENOENT) {
    (void)fs::current().close(fd);
    return fail(gone.error());
  }
  return fd;
}

void removeLeftoverPlanFiles() {
  const std::string folder = fs::tempFolder();
  for (const char* name : kPlanFileNames) (void)fs::sweepStages(folder, {.name = planFileName(name)});
}

Result<void> withZIP(const Context& parent, const SyncClient& client, const fs::Root& root, std::string_view action,
                     SyncRequest request, uint64_t limit, const BackupProgress& progress, const ZIPConsumer& use) {
  reportProgress(parent, progress);
  // The limit covers the request and the download, not the consumer.
  Context ctx = parent.withTimeout(kZIPAnswerLimit);
  struct Release {
    Context c;
    ~Release() { c.cancel(); }
  } release{ctx};

  const bool scratch = action == "getListFile";
  // A pack ZIP is locked while it lives, so that a run in another process
  // leaves it; removed on every way out.
  fs::Stage packZIP;
  fs::Fd scratchFile;
  if (scratch) {
    auto fd = newPlanFile("list");
    if (!fd) return fail(fd.error().wrap(msg::kZIPCreate));
    scratchFile = std::move(*fd);
  } else {
    auto made = makePackZIP(root);
    if (!made) return fail(made.error().wrap(msg::kZIPCreate));
    packZIP = std::move(*made);
  }
  const fs::Fd& file = scratch ? scratchFile : packZIP.fd();
  auto result = [&]() -> Result<void> {
    FileSink sink(ctx, file, limit, progress, scratch ? nullptr : &root);
    auto resp = client.post(ctx, action, std::move(request), sink, limit + 1);
    if (!resp) {
      if (sink.tooLarge()) return fail(msg::kZIPTooLarge, ErrorKind::Invalid);
      if (!sink.begun()) return fail(resp.error());
      Error cause = sink.failure() ? *sink.failure() : ctx.err() ? *ctx.err() : resp.error();
      return fail(cause.wrap(msg::kZIPCopy));
    }
    if (resp->limitReached || sink.written() > limit) return fail(msg::kZIPTooLarge, ErrorKind::Invalid);
    if (auto flushed = sink.flush(); !flushed) return fail(flushed.error().wrap(msg::kZIPCopy));
    auto zip = openBackupZIP(file.get(), sink.written());
    if (!zip) return fail(zip.error().withText(msg::kBadZIP));
    PackDownload download;
    if (!scratch) download = sink.download(file);
    return use(*zip, download);
  }();
  if (scratch) (void)fs::current().close(scratchFile);
  if (packZIP) (void)packZIP.remove();
  return result;
}

}  // namespace molvex::backup
