#include "backup/zip_answer.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "backup/backup_zip.h"
#include "backup/detail/piece_worker.h"
#include "backup/detail/stored_scan.h"
#include "backup/messages.h"
#include "backup/pack_install.h"
#include "base/random.h"
#include "filelock/filelock.h"
#include "platform/fs/layer.h"

namespace molvex::backup {

namespace {

constexpr size_t kWriteStep = 1 << 20;

std::string tempFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir == '/' ? std::string(dir) : std::string("/tmp");
}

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

Result<fs::Fd> newPlanFile(const std::string& name) {
  const std::string folder = tempFolder();
  // A file that never has a name, where the file system offers one.
  auto unnamed = fs::current().open(folder, {.access = fs::Access::ReadWrite, .unnamed = true, .mode = 0600});
  if (unnamed) return unnamed;
  if (const int err = unnamed.error().sysErrno(); err != EOPNOTSUPP && err != EISDIR) return fail(unnamed.error());
  for (int attempt = 0;; ++attempt) {
    const std::string path = folder + "/" + kPlanFilePrefix + name + "-" + randomLowerBase32(12);
    auto fd = fs::current().open(
        path, {.access = fs::Access::ReadWrite, .create = true, .exclusive = true, .noFollow = true, .mode = 0600});
    if (!fd) {
      if (fd.error().sysErrno() == EEXIST && attempt < 8) continue;
      return fail(fd.error());
    }
    // Locked while it has its name, so that the sweep of another run leaves
    // it alone. A sweep that came first (it holds the lock) takes nothing
    // but the name, which goes now anyway.
    (void)filelock::lockOpen(fd->get(), path, false);
    auto gone = fs::current().unlink(path);
    if (!gone && gone.error().sysErrno() != ENOENT) {
      (void)fs::current().close(*fd);
      return fail(gone.error());
    }
    return fd;
  }
}

namespace {

// "molvex-backup-", a name of lower-case letters, "-" and 12 characters of
// the lower-case base32 alphabet.
bool planFileName(std::string_view n) {
  const std::string_view prefix = kPlanFilePrefix;
  if (!n.starts_with(prefix) || n.size() < prefix.size() + 2 + 12) return false;
  n.remove_prefix(prefix.size());
  const std::string_view random = n.substr(n.size() - 12);
  const std::string_view kind = n.substr(0, n.size() - 13);
  if (n[n.size() - 13] != '-' || kind.empty()) return false;
  for (char c : kind)
    if (c < 'a' || c > 'z') return false;
  for (char c : random)
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

}  // namespace

void removeLeftoverPlanFiles() {
  const std::string folder = tempFolder();
  auto names = fs::current().list(folder);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!planFileName(name)) continue;
    const std::string path = folder + "/" + name;
    auto fd = fs::current().open(path, {.noFollow = true, .nonBlock = true, .regularOnly = true});
    if (!fd) continue;
    // Free only once its writer has died before it removed the name.
    auto info = fs::current().fstat(*fd);
    if (info && info->owner == ::geteuid() && filelock::lockOpen(fd->get(), path, false)) {
      auto named = fs::current().lstat(path);
      if (named && named->device == info->device && named->inode == info->inode) (void)fs::current().unlink(path);
    }
    (void)fs::current().close(*fd);
  }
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
  std::string rootName;
  fs::Fd file;
  if (scratch) {
    auto fd = newPlanFile("list");
    if (!fd) return fail(fd.error().wrap(msg::kZIPCreate));
    file = std::move(*fd);
  } else {
    rootName = std::string(kTempPrefix) + randomBase32(16) + ".zip";
    auto fd = root.create(rootName, 0600);
    if (!fd) return fail(fd.error().wrap(msg::kZIPCreate));
    // Locked while it lives, so that a run in another process leaves it.
    (void)filelock::lockOpen(fd->get(), rootName, false);
    file = std::move(*fd);
  }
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
    // The pack ZIP is read through a descriptor of its own, the same file.
    fs::Fd readable;
    if (!scratch) {
      readable = MX_TRY(root.openRead(rootName));
      auto a = MX_TRY(fs::current().fstat(file));
      auto b = MX_TRY(fs::current().fstat(readable));
      if (a.device != b.device || a.inode != b.inode) return fail(msg::kBadZIP, ErrorKind::Corrupt);
    }
    auto zip = openBackupZIP(scratch ? file.get() : readable.get(), sink.written());
    if (!zip) return fail(zip.error().withText(msg::kBadZIP));
    PackDownload download;
    if (!scratch) download = sink.download(readable);
    auto used = use(*zip, download);
    if (readable) (void)fs::current().close(readable);
    return used;
  }();
  (void)fs::current().close(file);
  if (!rootName.empty()) (void)root.remove(rootName);
  return result;
}

}  // namespace molvex::backup
