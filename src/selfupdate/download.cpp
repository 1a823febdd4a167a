#include <cerrno>
#include <charconv>

#include "base/path.h"
#include "base/sha256.h"
#include "platform/fs/layer.h"
#include "platform/http/status.h"
#include "selfupdate/messages.h"
#include "selfupdate/update.h"

namespace molvex::selfupdate {
namespace {

// The folder the package goes into, inside the caller's own folder.
constexpr std::string_view kDownloadFolder = "pelorin-update";

// Takes the package body into a new private folder and a SHA-256 at once.
// Nothing exists before the reply's head has been accepted. Every call goes
// through the file-system layer.
class PackageSink : public http::BodySink {
 public:
  PackageSink(const FeedPackage& package, std::string folder) : package_(package), folder_(std::move(folder)) {}
  ~PackageSink() override {
    if (!kept_) discard();
  }

  Result<void> begin(const http::Response& head) override {
    if (head.status != 200) return fail(updateStatusError(head.status, msg::kPackageSubject));
    if (auto length = head.header("Content-Length")) {
      int64_t n = -1;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (ec != std::errc() || end != length->data() + length->size() || n != package_.size)
        return fail(msg::kSizeMismatch, ErrorKind::Corrupt);
    }
    fs::FileSystem& files = fs::current();
    // The folder given is its owner's alone (a stage of its own): one name
    // serves, and anything already standing there is refused.
    const std::string dir = path::join({folder_, std::string(kDownloadFolder)});
    if (auto made = files.makeFolder(dir, 0700); !made) return fail(made.error().withText(msg::kTempFolder));
    dir_ = dir;
    file_ = path::join({dir_, package_.file});
    auto fd = files.open(file_, {.access = fs::Access::Write, .create = true, .exclusive = true, .noFollow = true});
    if (!fd) {
      // The folder made for it goes too.
      (void)files.removeFolder(dir_);
      dir_.clear();
      file_.clear();
      return fail(fd.error().withText(msg::kTempFile));
    }
    fd_ = std::move(*fd);
    return {};
  }

  Result<void> write(std::string_view data) override {
    hash_.update(data);
    count_ += data.size();
    if (auto w = fs::current().writeAll(fd_, data); !w)
      return fail(updateReadError(Context::background(), w.error(), msg::kPackageSubject));
    return {};
  }

  bool begun() const { return static_cast<bool>(fd_); }
  uint64_t count() const { return count_; }
  std::array<uint8_t, 32> digest() { return hash_.finish(); }

  Result<void> finish() {
    fs::FileSystem& files = fs::current();
    if (auto synced = files.sync(fd_); !synced) return fail(synced.error().withText(msg::kSync));
    if (auto closed = files.close(fd_); !closed) return fail(closed.error().withText(msg::kClose));
    return {};
  }

  std::string keep() {
    kept_ = true;
    return file_;
  }

 private:
  void discard() {
    fs::FileSystem& files = fs::current();
    if (fd_) (void)files.close(fd_);
    if (!file_.empty()) (void)files.unlink(file_);
    if (!dir_.empty()) (void)files.removeFolder(dir_);
  }

  const FeedPackage& package_;
  std::string folder_;
  std::string dir_;
  std::string file_;
  fs::Fd fd_;
  Sha256 hash_;
  uint64_t count_ = 0;
  bool kept_ = false;
};

}  // namespace

Result<std::string> Release::Download(const Context& ctx, HTTPClient client, const std::string& folder) const {
  if (URL.empty()) return fail(msg::kNotConfirmed, ErrorKind::Invalid);
  if (folder.empty()) return fail(msg::kNoFolder, ErrorKind::Invalid);
  if (!client) client = MX_TRY(http::newDefaultClient());
  const auto limit = updateTimeouts().package;
  Context dctx = ctx.withTimeout(limit);

  PackageSink sink(Package, folder);
  http::Request req;
  req.url = URL;
  req.timeout = limit;
  req.sink = &sink;
  req.sinkLimit = static_cast<uint64_t>(Package.size) + 1;
  auto reply = requestUpdate(dctx, client, std::move(req), msg::kPackageSubject);
  if (!reply) {
    // The connection broke after the reply began: the file is short.
    if (sink.begun() && reply.error().is(http::ErrSendFailed) && !dctx.done())
      return fail(msg::kInterrupted, ErrorKind::IO);
    return fail(reply.error());
  }
  if (!sink.begun()) return fail(msg::kSizeMismatch, ErrorKind::Corrupt);
  if (sink.count() != static_cast<uint64_t>(Package.size)) return fail(msg::kSizeMismatch, ErrorKind::Corrupt);
  if (sink.digest() != SHA256()) return fail(msg::kDigestMismatch, ErrorKind::Corrupt);
  MX_CHECK(sink.finish());
  if (dctx.done()) return fail(updateReadError(dctx, msg::kPackageSubject));
  return sink.keep();
}

}  // namespace molvex::selfupdate
