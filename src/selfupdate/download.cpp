#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/path.h"
#include "base/sha256.h"
#include "platform/http/status.h"
#include "selfupdate/messages.h"
#include "selfupdate/update.h"

namespace molvex::selfupdate {
namespace {

// Takes the package body into a new private folder and a SHA-256 at once.
// Nothing exists before the reply's head has been accepted.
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
    std::string pattern = path::join({folder_, "pelorin-update-XXXXXX"});
    if (::mkdtemp(pattern.data()) == nullptr) return fail(msg::kTempFolder, ErrorKind::IO);
    dir_ = pattern;
    file_ = path::join({dir_, package_.file});
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      // The folder made for it goes too.
      ::rmdir(dir_.c_str());
      dir_.clear();
      file_.clear();
      return fail(msg::kTempFile, ErrorKind::IO);
    }
    return {};
  }

  Result<void> write(std::string_view data) override {
    hash_.update(data);
    count_ += data.size();
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return fail(updateReadError(Context::background(), Error::fromErrno("write", n < 0 ? errno : EIO),
                                    msg::kPackageSubject));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  bool begun() const { return fd_ >= 0; }
  uint64_t count() const { return count_; }
  std::array<uint8_t, 32> digest() { return hash_.finish(); }

  Result<void> finish() {
    if (::fsync(fd_) != 0) return fail(msg::kSync, ErrorKind::IO);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(msg::kClose, ErrorKind::IO);
    return {};
  }

  std::string keep() {
    kept_ = true;
    return file_;
  }

 private:
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!file_.empty()) ::unlink(file_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

  const FeedPackage& package_;
  std::string folder_;
  std::string dir_;
  std::string file_;
  int fd_ = -1;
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
