/*
 * Drives a copy run through queues on disk. A visitor settles each listed file by size and time or
 * queues it; files that look unchanged may then be hashed, and those that differ join the change
 * queue. That queue is sealed before the plan is announced, because the announcement carries its
 * counts and digest, and is then transferred batch by batch. Leftovers are removed only after the
 * whole list and the name check have passed. A failing step ends the run, so later steps can rely
 * on the earlier ones.
 */
#include "backup/copy_list.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "backup/backup_zip.h"
#include "backup/file_queue.h"
#include "backup/list_reader.h"
#include "backup/detail/fd_source.h"
#include "backup/messages.h"
#include "backup/pack_exchange.h"
#include "backup/path_index.h"
#include "backup/stage_folders.h"
#include "backup/zip_answer.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "platform/fs/layer.h"
#include "platform/fs/sync_fs.h"

namespace molvex::backup {

namespace {

using detail::FdSource;
using detail::wholeSeconds;

constexpr size_t kHashBuffer = 1 << 20;

Result<fs::Fd> scratch(const std::string& name) {
  auto fd = newPlanFile(name);
  if (!fd) return fail(fd.error().wrap(msg::kPlanFile));
  return fd;
}

}  // namespace

// Form for a single file: its cursor lives for this call alone, so no open folder is carried over
// to another file.
Result<bool> matchesLocalHash(const Context& ctx, const CopyTarget& target, const ManifestFile& file,
                              const BackupProgress& progress) {
  FolderCursor folders(target.root());
  return matchesLocalHash(ctx, target, file, progress, folders);
}

// False means the local file cannot stand for the listed one; an error means no verdict was
// reached. The listed size and time must hold both before and after the bytes are hashed.
Result<bool> matchesLocalHash(const Context& ctx, const CopyTarget& target, const ManifestFile& file,
                              const BackupProgress& progress, FolderCursor& folders) {
  const std::string local = MX_TRY(target.path(file.path));
  const fs::Fd* folder = MX_TRY(folders.folderOf(local));
  if (folder == nullptr) return false;
  // The file type is known only after fstat, so nonBlock keeps a FIFO at this path from hanging
  // the open, and noFollow refuses a symbolic link as the last name.
  auto opened = fs::current().openAt(*folder, FolderCursor::nameOf(local), {.noFollow = true, .nonBlock = true});
  if (!opened) {
    // A missing file is a plain mismatch; other open errors go up to the caller.
    if (opened.error().sysErrno() == ENOENT) return false;
    return fail(opened.error());
  }
  fs::Fd fd = std::move(*opened);
  // A lambda, so that its early returns and MX_TRY failures still reach the close below.
  auto compared = [&]() -> Result<bool> {
    const fs::FileInfo before = MX_TRY(fs::current().fstat(fd));
    // Cheap test first: no byte is read when type, size or time already differ.
    if (before.type != fs::FileType::Regular || static_cast<int64_t>(before.size) != file.size ||
        wholeSeconds(before.modifiedNs) != file.mtime) {
      return false;
    }
    FdSource source(fd);
    BackupProgress counted = progress;
    counted.bytes = 0;
    counted.totalBytes = static_cast<int64_t>(before.size);
    auto reader = progressReader(ctx, counted, source);
    ContextReader cancellable(ctx, *reader);
    Sha256 hash;
    // Small files are the common case: no more buffer than the file needs.
    std::vector<char> buf(static_cast<size_t>(std::clamp<int64_t>(file.size, 1, kHashBuffer)));
    int64_t read = 0;
    while (read < file.size) {
      // Capped so as not to read past the listed size: with full reads, 2,500,000 bytes come as
      // 1,048,576, 1,048,576 and 402,848. An empty file skips the loop.
      size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), file.size - read));
      size_t n = MX_TRY(cancellable.read(buf.data(), want));
      // An early end of file leaves read below file.size, which makes unchanged false.
      if (n == 0) break;
      hash.update(buf.data(), n);
      read += static_cast<int64_t>(n);
    }
    // The path looked at again from the copy root: a folder on the way
    // renamed away and replaced while the file was read is seen too. The
    // folder opened for it serves the next file in it.
    auto after = MX_TRY(folders.inspectAfresh(local, false));
    // Device and inode reveal a replaced file; the nanosecond comparison reveals a rewrite within
    // the same second, which whole seconds would miss.
    bool unchanged = read == file.size && after && static_cast<int64_t>(after->size) == file.size &&
                     wholeSeconds(after->modifiedNs) == file.mtime && after->device == before.device &&
                     after->inode == before.inode && after->modifiedNs == before.modifiedNs;
    return unchanged && hash.finishHex() == file.sha256;
  }();
  (void)fs::current().close(fd);
  return compared;
}

Result<void> copyList(const Context& ctx, const SyncClient& client, const fs::Root& root, const RunOptions& options,
                      bool fileHashes, BackupResult& result, CopyPlan& plan) {
  RequiredDump required = MX_TRY(requiredPaths(result.databaseBackup, options.forceFreshDump));
  PathIndex index(MX_TRY(scratch("paths")));
  FileQueue matching(MX_TRY(scratch("matching")));
  FileQueue changes(MX_TRY(scratch("changes")));

  // The destructor stops the keep-alive on every way out, including the early returns inside the
  // MX_ macros.
  struct Stop {
    std::function<void()> stop;
    ~Stop() { stop(); }
  } keepAlive{client.keepAlive(ctx, kKeepAliveInterval)};

  CopyTarget target(root);
  FolderCursor walked(root);
  BackupProgress listing{.stage = "readingList"};
  bool namesChosen = false;
  auto visit = [&](const FileItem& item, bool folder) -> Result<void> {
    if (hasFinalDot(item.path)) {
      // The choice is made once, at the first path with a final dot; a list without such a path
      // does not call selectNames here.
      if (!namesChosen) {
        (void)MX_TRY(localPath(item.path));
        if (auto chosen = target.selectNames(); !chosen) {
          return fail(chosen.error().wrap(msg::fill(msg::kCheckFolder, {describePath(item.path)})));
        }
        namesChosen = true;
      }
      if (target.portable() && !folder) ++result.portableFiles;
    }
    const std::string local = MX_TRY(target.path(item.path));
    MX_CHECK(index.add(item.path));
    auto info = MX_TRY(walked.inspect(local, folder));
    // Folders end here: they are indexed and inspected, but enter neither queue and do not count
    // as files.
    if (folder) {
      ++listing.folders;
      reportProgress(ctx, listing);
      return {};
    }
    // Dump files may sit at any depth below "BD/".
    if (item.size > 0 && item.path.starts_with("BD/")) required.observe(item.path);
    ++result.files;
    listing.files = result.files;
    reportProgress(ctx, listing);
    // The order decides: full verification or differing metadata queues a copy even when hashes
    // are available. Otherwise fileHashes defers the verdict, and without it the file is left as
    // it is and counted as unverified.
    if (options.fullVerification || !matchesFileMetadata(info, item)) return changes.add(item);
    if (fileHashes) return matching.add(item);
    ++result.unverifiedFiles;
    return {};
  };
  MX_CHECK(getList(ctx, client, root, visit));
  // Can be judged only now, since the visitor may observe a dump file as late as the last item.
  MX_CHECK(required.check());

  listing.stage = "checkingNames";
  reportProgress(ctx, listing);
  MX_CHECK_WRAP(index.check(ctx), msg::kCheckNames);
  // The whole list passed the path rules, so it names nothing at the top of
  // the copy folder that the client keeps for itself: only now can a
  // leftover ZIP or stage there be told from a copied file. A killed run's
  // go before this run needs their room, and their removal is on disk
  // before anything new takes it.
  if (removeLeftoverZIPs(root) + removeLeftoverStages(root) > 0) {
    MX_CHECK_WRAP(fs::syncFileSystem(root.handle()), msg::kSweepNotDurable);
  }
  if (result.portableFiles > 0) {
    MX_CHECK_WRAP(target.preparePortable(), msg::fill(msg::kPrepareFolder, {kDottedFolder}));
  }
  MX_CHECK(matching.flush());

  BackupProgress hashing{.stage = "checkingHashes", .files = result.files, .total = matching.count()};
  FolderCursor hashed(root);
  if (hashing.total > 0) reportProgress(ctx, hashing);
  // Mismatches are still added to changes here, so its counts and digest are final only after this
  // loop. The done count covers compared files, matching or not.
  MX_CHECK(matching.each(ctx, [&](int64_t, const std::vector<FileItem>& items) -> Result<void> {
    std::vector<ManifestFile> digests = MX_TRY(client.getFileHashes(ctx, items));
    for (const ManifestFile& f : digests) {
      auto same = matchesLocalHash(ctx, target, f, hashing, hashed);
      if (!same) return fail(same.error().wrap(msg::fill(msg::kCheckLocal, {goQuote(f.path)})));
      if (!*same) MX_CHECK(changes.add({f.path, f.size, f.mtime}));
      ++hashing.done;
      reportProgress(ctx, hashing);
    }
    return {};
  }));

  reportProgress(ctx,
                 {.stage = "planning", .files = result.files, .total = changes.count(), .packs = changes.batches()});
  const std::string digest = MX_TRY(changes.seal());
  MX_CHECK(client.plan(ctx, changes.batches(), changes.count(), digest));
  // Reached only when the announcement succeeded; after a failure the caller's plan is untouched.
  plan = {changes.batches(), changes.count()};

  return changes.each(ctx, [&](int64_t pack, const std::vector<FileItem>& items) -> Result<void> {
    BackupProgress progress{
        .files = result.files, .done = result.downloaded, .total = plan.files, .pack = pack, .packs = plan.packs};
    auto sent = transfer(ctx, client, target, progress, items);
    if (!sent) {
      return fail(sent.error().wrap(msg::fill(msg::kPackOf, {std::to_string(pack), std::to_string(plan.packs)})));
    }
    // Added only after the whole pack succeeded: starting from 0 with packs of 200 and 50 files, a
    // failure in the second leaves 200.
    result.downloaded += static_cast<int64_t>(items.size());
    return {};
  });
}

}  // namespace molvex::backup
