#include "backup/copy_list.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "backup/backup_zip.h"
#include "backup/file_queue.h"
#include "backup/list_reader.h"
#include "backup/detail/fd_source.h"
#include "backup/detail/item_codecs.h"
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

LocalHashes::LocalHashes(const Context& ctx, const CopyTarget& target)
    : ctx_(ctx), target_(target), sink_(ctx), folders_(target.root()) {}

Result<bool> LocalHashes::matches(const FileItem& file, const FileDigest& digest, const BackupProgress& progress) {
  MX_CHECK(target_.pathOfChecked(file.path, local_));
  const fs::Fd* folder = MX_TRY(folders_.folderOf(local_));
  if (folder == nullptr) return false;
  auto opened = fs::current().openAt(*folder, folders_.nameIn(local_), {.noFollow = true, .nonBlock = true});
  if (!opened) {
    if (opened.error().sysErrno() == ENOENT) return false;
    return fail(opened.error());
  }
  fs::Fd fd = std::move(*opened);
  auto compared = [&]() -> Result<bool> {
    const fs::FileInfo before = MX_TRY(fs::current().fstat(fd));
    if (before.type != fs::FileType::Regular || static_cast<int64_t>(before.size) != file.size ||
        wholeSeconds(before.modifiedNs) != file.mtime) {
      return false;
    }
    FdSource source(fd);
    counted_ = progress;
    counted_.bytes = 0;
    counted_.totalBytes = static_cast<int64_t>(before.size);
    ProgressCountingReader reader(sink_, counted_, source);
    ContextReader cancellable(ctx_, reader);
    // A file left half read by a failure is dropped from the hasher first.
    if (hashing_) (void)hash_.finish();
    hashing_ = true;
    // Small files are the common case: no more buffer than the files need.
    const size_t room = static_cast<size_t>(std::clamp<int64_t>(file.size, 1, kHashBuffer));
    if (buf_.size() < room) buf_.resize(room);
    int64_t read = 0;
    while (read < file.size) {
      size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf_.size()), file.size - read));
      size_t n = MX_TRY(cancellable.read(buf_.data(), want));
      if (n == 0) break;
      hash_.update(buf_.data(), n);
      read += static_cast<int64_t>(n);
    }
    const FileDigest got = hash_.finish();
    hashing_ = false;
    // The path looked at again from the copy root: a folder on the way
    // renamed away and replaced while the file was read is seen too. The
    // folder opened for it serves the next file in it.
    auto after = MX_TRY(folders_.inspectAfresh(local_, false));
    bool unchanged = read == file.size && after && static_cast<int64_t>(after->size) == file.size &&
                     wholeSeconds(after->modifiedNs) == file.mtime && after->device == before.device &&
                     after->inode == before.inode && after->modifiedNs == before.modifiedNs;
    return unchanged && got == digest;
  }();
  (void)fs::current().close(fd);
  return compared;
}

Result<bool> matchesLocalHash(const Context& ctx, const CopyTarget& target, const ManifestFile& file,
                              const BackupProgress& progress) {
  MX_CHECK(checkLocalPath(file.path));
  LocalHashes hashes(ctx, target);
  const bool same = MX_TRY(hashes.matches({file.path, file.size, file.mtime}, detail::digestOf(file.sha256), progress));
  // A digest in any other form than lower-case hex matches nothing.
  return same && sha256Name(file.sha256);
}

Result<void> copyList(const Context& ctx, const SyncClient& client, const fs::Root& root, const RunOptions& options,
                      bool fileHashes, BackupResult& result, CopyPlan& plan) {
  RequiredDump required = MX_TRY(requiredPaths(result.databaseBackup, options.forceFreshDump));
  PathIndex index(MX_TRY(scratch("paths")));
  FileQueue matching(MX_TRY(scratch("matching")));
  FileQueue changes(MX_TRY(scratch("changes")));

  struct Stop {
    std::function<void()> stop;
    ~Stop() { stop(); }
  } keepAlive{client.keepAlive(ctx, kKeepAliveInterval)};

  CopyTarget target(root);
  FolderCursor walked(root);
  const ProgressSink progress(ctx);
  BackupProgress listing{.stage = "readingList"};
  bool namesChosen = false;
  std::string local;
  auto visit = [&](const FileItem& item, bool folder) -> Result<void> {
    if (hasFinalDot(item.path)) {
      if (!namesChosen) {
        MX_CHECK(checkLocalPath(item.path));
        if (auto chosen = target.selectNames(); !chosen) {
          return fail(chosen.error().wrap(msg::fill(msg::kCheckFolder, {describePath(item.path)})));
        }
        namesChosen = true;
      }
      if (target.portable() && !folder) ++result.portableFiles;
    }
    MX_CHECK(target.path(item.path, local));
    MX_CHECK(index.add(item.path));
    auto info = MX_TRY(walked.inspect(local, folder));
    if (folder) {
      ++listing.folders;
      progress.report(listing);
      return {};
    }
    // Dump files may sit at any depth below "BD/".
    if (item.size > 0 && item.path.starts_with("BD/")) required.observe(item.path);
    ++result.files;
    listing.files = result.files;
    progress.report(listing);
    if (options.fullVerification || !matchesFileMetadata(info, item)) return changes.add(item);
    if (fileHashes) return matching.add(item);
    ++result.unverifiedFiles;
    return {};
  };
  MX_CHECK(getList(ctx, client, root, visit));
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
  LocalHashes hashes(ctx, target);
  std::vector<FileDigest> digests;
  if (hashing.total > 0) reportProgress(ctx, hashing);
  MX_CHECK(matching.each(ctx, [&](int64_t, const std::vector<FileItem>& items) -> Result<void> {
    MX_CHECK(client.getFileHashes(ctx, items, digests));
    for (size_t i = 0; i < items.size(); ++i) {
      const FileItem& f = items[i];
      auto same = hashes.matches(f, digests[i], hashing);
      if (!same) return fail(same.error().wrap(msg::fill(msg::kCheckLocal, {goQuote(f.path)})));
      if (!*same) MX_CHECK(changes.add(f));
      ++hashing.done;
      progress.report(hashing);
    }
    return {};
  }));

  reportProgress(ctx,
                 {.stage = "planning", .files = result.files, .total = changes.count(), .packs = changes.batches()});
  const std::string digest = MX_TRY(changes.seal());
  MX_CHECK(client.plan(ctx, changes.batches(), changes.count(), digest));
  plan = {changes.batches(), changes.count()};

  return changes.each(ctx, [&](int64_t pack, const std::vector<FileItem>& items) -> Result<void> {
    BackupProgress progress{
        .files = result.files, .done = result.downloaded, .total = plan.files, .pack = pack, .packs = plan.packs};
    auto sent = transfer(ctx, client, target, progress, items);
    if (!sent) {
      return fail(sent.error().wrap(msg::fill(msg::kPackOf, {std::to_string(pack), std::to_string(plan.packs)})));
    }
    result.downloaded += static_cast<int64_t>(items.size());
    return {};
  });
}

}  // namespace molvex::backup
