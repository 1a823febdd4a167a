/*
 * Downloads the scans of a batch into an already unlinked temporary file and indexes them by
 * laboratory protocol id. The reply streams through a size-checking sink into the descriptor, the
 * ZIP reader opens over the same descriptor, and the usable entries are copied into a map. Callers
 * then look an id up with find and stream the entry with open, until close drops first the reader
 * and then the descriptor. Any failure on the way fails the whole download.
 */
#include "pelorin/fgis/scan_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "platform/fs/fs.h"
#include "platform/fs/stage.h"
#include "base/path.h"
#include "base/text.h"
#include "pelorin/fgis/protocol_batch.h"
#include "pelorin/session/session.h"
#include "pelorin/fgis/messages.h"

namespace molvex::pelorin {
namespace {

// 0 means no override, in which case scanArchiveLimit returns the built-in limit.
std::atomic<uint64_t> limitOverride{0};

// Copies the reply into the file, never beyond the limit.
class FileSink : public http::BodySink {
 public:
  FileSink(int fd, uint64_t limit) : fd_(fd), limit_(limit) {}
  Result<void> write(std::string_view data) override {
    // written_ never exceeds limit_, so the subtraction cannot wrap. With a limit of 100 and 90
    // bytes written, a chunk of 11 is refused before any of it reaches the file.
    if (data.size() > limit_ - written_)
      return fail("загружаемый файл превышает допустимый размер", ErrorKind::Invalid);
    MX_CHECK(fs::writeAll(fd_, data, "временный файл сканов"));
    written_ += data.size();
    return {};
  }

 private:
  int fd_;
  uint64_t limit_;
  uint64_t written_ = 0;
};

// A private folder: created 0700, and refused when it is anything but our
// own folder (a link planted there would redirect the file).
Result<std::string> privateFolder(const std::string& root) {
  if (root.empty() || root[0] != '/') return fail(msg::kScansCreate);
  std::string folder = scanFolder(root);
  if (auto r = fs::makeDirs(folder, 0700); !r) return fail(r.error().withText(msg::kScansCreate));
  // lstat does not follow a link, so a link in the folder's place shows its own type and is
  // refused.
  auto st = fs::current().lstat(folder);
  if (!st || st->type != fs::FileType::Folder || st->owner != ::geteuid()) return fail(msg::kScansCreate);
  // An existing folder may have wider permissions, for example 0755; it is narrowed to 0700, or
  // refused when that fails.
  if ((st->mode & 0777) != 0700 && !fs::current().setMode(folder, 0700)) return fail(msg::kScansCreate);
  return folder;
}

bool emptyAnswer(int fd, uint64_t size) {
  if (size > 16) return false;
  char buf[16];
  // From the start of a file written to its end.
  fs::Fd borrowed(fd, "временный файл сканов");
  auto n = size == 0 ? Result<size_t>(0) : fs::readFullAt(fs::current(), borrowed, 0, buf, size);
  (void)borrowed.release();  // the caller's
  // A short read counts as not empty, so the caller reports a broken archive instead of a batch
  // without scans.
  if (!n || *n != size) return false;
  std::string_view t = trimSpace(std::string_view(buf, *n));
  return t.empty() || t == "[]" || t == "{}" || t == "null";
}

}  // namespace

uint64_t scanArchiveLimit() {
  uint64_t v = limitOverride.load();
  return v != 0 ? v : kScanArchiveLimit;
}

#ifdef MOLVEX_TEST_BUILD
void setScanArchiveLimitForTest(uint64_t limit) { limitOverride.store(limit); }
#endif

std::string scanFolder(const std::string& root) { return path::join({root, "scans"}); }

// "123.pdf" and "123.sig.pdf" both give 123, while "123", "123." and "a/123.pdf" give 0.
int64_t scanEntryID(std::string_view name) {
  size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot + 1 >= name.size()) return 0;
  if (name.find_first_of("/\\\r\n") != std::string_view::npos) return 0;
  return protocolID(json::Value(std::string(name.substr(0, dot))));
}

const zip::Entry* ProtocolScans::find(int64_t id) const {
  auto it = scans_.find(id);
  return it == scans_.end() ? nullptr : &it->second;
}

// Without a reader, after close or an empty answer, this fails even though find may still return
// an entry.
Result<zip::EntryReader> ProtocolScans::open(const zip::Entry& entry) const {
  if (!reader_) return fail(msg::kScansRead);
  return reader_->open(entry);
}

// The reader goes first because it reads through the descriptor. Setting fd_ to -1 makes a second
// call, such as the destructor's, do nothing; closing the old number again could hit a file opened
// since.
void ProtocolScans::close() {
  reader_.reset();
  // Raw: the descriptor is lent by number to the ZIP reader, gone above.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::shared_ptr<ProtocolScans>> downloadProtocolScans(const Context& ctx, Session& session,
                                                             const std::vector<int64_t>& ids) {
  auto scans = std::make_shared<ProtocolScans>();
  std::string folder = MX_TRY(privateFolder(session.Root));
  auto made = fs::Stage::create(folder, {.name = kScanArchiveName});
  if (!made) return fail(Error::fromErrno(msg::kScansCreate, made.error().sysErrno()).withText(msg::kScansCreate));
  const std::string name = made->path();
  // Gone from the folder at once: the descriptor alone keeps the bytes.
  (void)fs::current().unlink(name);
  const int fd = made->keep().release();
  // From here the archive owns the descriptor, so every early return below closes it through the
  // destructor.
  scans->fd_ = fd;

  json::Array list;
  for (int64_t id : ids) list.emplace_back(static_cast<long long>(id));
  json::Value body(json::Object{{"action", "getScan"}, {"type", "download"}, {"list", std::move(list)}});
  const uint64_t limit = scanArchiveLimit();
  FileSink sink(fd, limit);
  HTTPError httpErr;
  auto r =
      session.MolvexDownload(ctx, "laboratory/fgis/sync", &body, sink, limit, &httpErr, Session::Repeat::Yes);  // reads
  if (!r) return fail(protocolRequestError(msg::kScansNotGiven, r, httpErr, nullptr));

  fs::Fd borrowed(fd, name);
  auto st = fs::current().fstat(borrowed);
  borrowed.release();
  if (!st) return fail(msg::kScansRead);
  const uint64_t size = st->size;
  auto reader = zip::Reader::open(zip::fdSource(fd, size));
  if (!reader) {
    // An empty answer is no ZIP either, so it is looked for only after the reader has failed. The
    // archive returned then has no entries, and find gives null for every id.
    if (emptyAnswer(fd, size)) {
      scans->close();
      return scans;
    }
    return fail(reader.error().withText(msg::kScansBroken));
  }
  std::set<int64_t> wanted(ids.begin(), ids.end());
  for (const zip::Entry& e : reader->entries()) {
    int64_t id = scanEntryID(e.name);
    // Entries that were not asked for, are not regular files or are empty are passed over; their
    // ids simply have no scan.
    if (id == 0 || !wanted.contains(id) || e.type() != zip::EntryType::Regular || e.uncompressedSize == 0) continue;
    // "12.pdf" and "12.jpg" both stand for 12. Nothing tells which one is right, so the whole
    // archive is refused.
    if (!scans->scans_.emplace(id, e).second) return fail(msg::kScansTwice);
  }
  scans->reader_.emplace(std::move(*reader));
  return scans;
}

}  // namespace molvex::pelorin
