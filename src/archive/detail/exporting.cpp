/*
 * Bytes leaving the archive and journal records entering it are staged under a random temporary
 * name, then given their final name by a hard link or a rename. For an export, stageExport checks
 * the record and the destination, creates the temporary file and has stageIssuedPackage fill it;
 * publishExport then takes the two paths it returns, copying where linking fails. readPackageHash
 * streams a package to a sink while hashing it, and copyPackage is that reader with a descriptor
 * behind the sink. The functions share no state of their own.
 */
#include "archive/detail/exporting.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "archive/detail/codec.h"
#include "archive/detail/issued.h"
#include "archive/detail/lifecycle.h"
#include "archive/detail/record.h"
#include "archive/detail/issue.h"
#include "archive/messages.h"
#include "archive/stage_names.h"
#include "platform/fs/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"
#include "platform/fs/layer.h"
#include "platform/fs/stage.h"

namespace molvex::archive::detail {

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

// Exclusive creation makes an existing name an error, so the copying branch of publishExport
// cannot truncate a file that is already there.
constexpr fs::OpenOptions kCreateNew{
    .access = fs::Access::Write, .create = true, .exclusive = true, .noFollow = true, .mode = 0600};

}  // namespace

Result<TempFile> createTempFile(const std::string& folder, fs::StageName name) {
  name.kind = fs::StageKind::File;
  fs::Stage made = MX_TRY(fs::Stage::create(folder, {.name = std::move(name)}));
  std::string path = made.path();
  // The descriptor keeps the lock while the caller writes.
  return TempFile{std::move(path), made.keep()};
}

// The temporary file is made in the journal folder itself, so the later rename stays within one
// file system. writeJSONFd takes over the descriptor, which leaves just the name to remove if
// writing fails.
Result<std::string> stageEvent(const std::string& folder, const Event& e) {
  MX_CHECK(fs::makeDirs(folder, 0700));
  TempFile temp = MX_TRY(createTempFile(folder, {.prefix = ".event-"}));
  auto written = writeJSONFd(std::move(temp.fd), toJSON(e));
  if (!written) {
    (void)fs::current().unlink(temp.path);
    return fail(written.error());
  }
  return std::move(temp.path);
}

// A missing folder counts as an empty journal, but one unreadable or invalid record fails the
// whole call instead of being left out.
Result<std::vector<Event>> readJournalEvents(const Context& ctx, const std::string& folder) {
  auto names = listFolder(folder);
  if (!names) {
    if (isNotExist(names.error())) return std::vector<Event>{};
    return fail(names.error());
  }
  std::vector<Event> out;
  for (const std::string& name : *names) {
    MX_CHECK(ctx.check());
    const size_t dot = name.rfind('.');
    // The prefix test also passes over records still being staged, since ".event-<random>" begins
    // with a dot. The suffix is taken from the last dot, so "event-a.json.tmp" is skipped too.
    if (!name.starts_with("event-") || dot == std::string::npos || name.substr(dot) != ".json") continue;
    const std::string file = path::join({folder, name});
    auto st = MX_TRY(entryInfo(file));
    if (!st || st->type != fs::FileType::Regular) continue;
    json::Value v = MX_TRY(readJSONFile(file, true));
    Event e;
    MX_CHECK(decode(v, e, false));
    if (!validEvent(name, e)) return fail(msg::kBadJournalRecord + goQuote(name), ErrorKind::Corrupt);
    out.push_back(std::move(e));
  }
  return out;
}

// Only the parent has to exist and is resolved; the last component is joined back as given. With
// /a/link pointing to /b, the destination /a/link/x.zip becomes /b/x.zip.
Result<std::string> exportPath(const std::string& boundary, const std::string& destination) {
  if (trimSpace(destination).empty()) return fail(msg::kNoDestination, ErrorKind::Invalid);
  const std::string abs = MX_TRY(path::absolute(destination));
  const std::string parent = path::dir(abs);
  fs::FileSystem& fs = fs::current();
  auto resolved = fs.resolve(parent);
  if (!resolved) return fail(Error::fromErrno(goQuote(parent), resolved.error().sysErrno()));
  const std::string resolvedParent = *resolved;

  auto b = fs.stat(boundary);
  if (!b) return fail(Error::fromErrno(goQuote(boundary), b.error().sysErrno()));
  // Climbs from the resolved parent to the root, comparing device and inode, so a boundary spelled
  // differently is still recognised. With the boundary /srv/arch and the parent /srv/arch/out/new,
  // the third step matches. "/" is compared as well before the loop ends.
  std::string cur = resolvedParent;
  for (;;) {
    auto st = fs.stat(cur);
    if (!st) return fail(Error::fromErrno(goQuote(cur), st.error().sysErrno()));
    if (st->device == b->device && st->inode == b->inode) return fail(msg::kDestinationInside, ErrorKind::Invalid);
    if (cur == "/") break;
    cur = path::dir(cur);
  }
  return path::join({resolvedParent, path::base(abs)});
}

RemoveOnExit::~RemoveOnExit() {
  if (!path_.empty()) (void)fs::current().unlink(path_);
}

Result<StagedExport> stageExport(const Store& store, const std::string& id, const std::string& destination,
                                 const IssueKinds& kinds) {
  const std::string root = MX_TRY(store.root());
  Record rec = MX_TRY(liveRecord(root, id));
  const std::string boundary = store.ExportBoundary.empty() ? root : store.ExportBoundary;
  const std::string target = MX_TRY(exportPath(boundary, destination));

  // The record and the destination are checked before this point, so a refusal there creates no
  // file. Staging in the target's own folder is what lets publishExport use a hard link.
  TempFile temp = MX_TRY(createTempFile(path::dir(target), kExportCopy));
  RemoveOnExit remover(temp.path);
  const std::string packageFolder = path::join({root, kPackagesDir, id});
  auto issued = stageIssuedPackage(rec, packageFolder, std::move(temp.fd), kinds);
  if (!issued) return fail(issued.error().wrap(msg::kReadPackagePrefix));
  // Until here each early return deletes the staged file; from here on it is the caller's to
  // remove.
  remover.keep();
  return StagedExport{std::move(rec.entry), path::join({root, kEventsDir}), temp.path, target, std::move(*issued)};
}

// A hard link fails if the destination name exists and otherwise shows the complete file at once,
// so nothing is overwritten or seen half written. The source name is left in place in every case.
Published publishExport(const std::string& source, const std::string& destination) {
  fs::FileSystem& fs = fs::current();
  auto linked = fs.link(source, destination);
  if (linked) return {true, std::nullopt};
  // An occupied name is final: falling through to the copy could not succeed either, and present
  // stays false because the file there is not ours.
  if (linked.error().sysErrno() == EEXIST) return {false, Error::fromErrno(goQuote(destination), EEXIST)};

  // Another file system, or one without hard links: an exclusive copy.
  auto in = fs.open(source, {.nonBlock = true, .regularOnly = true});
  if (!in) return {false, in.error()};
  auto out = fs.open(destination, kCreateNew);
  if (!out) {
    // Nothing of ours stands there: whatever is there stays.
    return {false, Error::fromErrno("создание " + goQuote(destination), out.error().sysErrno())};
  }
  Result<void> copied;
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    auto n = fs.read(*in, buf.get(), kCopyBuffer);
    if (!n) {
      copied = fail(n.error());
      break;
    }
    if (*n == 0) break;
    copied = fs.writeAll(*out, std::string_view(buf.get(), *n));
    if (!copied) break;
  }
  in->reset();
  // Flushed only after a complete copy, but closed in both cases, and a failure of the close also
  // makes the export fail.
  if (copied) copied = fs.sync(*out);
  Result<void> closed = fs.close(*out);
  auto joined = joinResults({copied, closed});
  if (joined) return {true, std::nullopt};
  Published p{false, joined.error()};
  // A partial copy must not remain under the final name. ENOENT means it is already gone; after
  // another unlink error the file may still stand, which present reports along with both errors.
  if (auto removed = fs.unlink(destination); !removed && removed.error().sysErrno() != ENOENT) {
    p.present = true;
    p.error = Error::join({joined.error(), removed.error()});
  }
  return p;
}

// The sink gets each chunk before the digest or the final size is known, so on an error the caller
// must discard what it has received. An error from the sink stops the reading.
Result<std::string> readPackageHash(const std::string& source, const Sink& sink) {
  fs::FileSystem& fs = fs::current();
  auto named = fs.stat(source);
  if (!named) return fail(Error::fromErrno(goQuote(source), named.error().sysErrno()));
  if (named->type != fs::FileType::Regular) return fail(msg::kPackageNotRegular, ErrorKind::Invalid);
  if (named->size > static_cast<uint64_t>(kMaxPackageSize)) return fail(msg::kPackageTooLarge, ErrorKind::Invalid);
  // Never waits for a FIFO swapped in since the name was examined; the type
  // is checked again on the descriptor.
  fs::Fd fd = MX_TRY(fs.open(source, {.nonBlock = true}));
  auto st = fs.fstat(fd);
  if (!st) return fail(Error::fromErrno(goQuote(source), st.error().sysErrno()));
  if (st->type != fs::FileType::Regular) return fail(msg::kPackageNotRegular, ErrorKind::Invalid);
  Sha256 hash;
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  uint64_t total = 0;
  // One byte above the maximum, so a file that grew after its size was examined is detected: total
  // can reach the maximum plus one, which the check after the loop refuses, while the file is not
  // read any further.
  const uint64_t limit = static_cast<uint64_t>(kMaxPackageSize) + 1;
  while (total < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyBuffer, limit - total));
    size_t n = MX_TRY(fs.read(fd, buf.get(), want));
    if (n == 0) break;
    std::string_view chunk(buf.get(), n);
    MX_CHECK(sink(chunk));
    hash.update(chunk);
    total += n;
  }
  if (total > static_cast<uint64_t>(kMaxPackageSize)) return fail(msg::kPackageTooLarge, ErrorKind::Invalid);
  return hash.finishHex();
}

// The descriptor is closed on every path. The digest is set even when the flush or the close then
// fails, so callers have to look at error before relying on it.
Copied copyPackage(const std::string& source, fs::Fd fd, bool flush) {
  fs::FileSystem& fs = fs::current();
  Copied c;
  auto digest = readPackageHash(source, [&](std::string_view chunk) -> Result<void> {
    auto w = fs.writeAll(fd, chunk);
    if (!w) return fail(Error::fromErrno("запись " + goQuote(source), w.error().sysErrno()));
    return {};
  });
  Result<void> copied;
  if (digest) {
    c.digest = *digest;
    if (auto synced = flush ? fs.sync(fd) : Result<void>{}; !synced)
      copied = fail(Error::fromErrno("сброс копии комплекта на диск", synced.error().sysErrno()));
  } else {
    copied = fail(digest.error());
  }
  Result<void> closed;
  if (auto r = fs.close(fd); !r) closed = fail(Error::fromErrno("закрытие копии комплекта", r.error().sysErrno()));
  if (auto j = joinResults({copied, closed}); !j) c.error = j.error();
  return c;
}

}  // namespace molvex::archive::detail
