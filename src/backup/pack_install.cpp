#include "backup/pack_install.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "backup/copy_list.h"
#include "backup/detail/entry_source.h"
#include "backup/detail/fd_source.h"
#include "backup/detail/piece_worker.h"
#include "backup/messages.h"
#include "backup/stage_folders.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "platform/fs/layer.h"

namespace molvex::backup {

const Error ErrFileCheck{msg::kFileCheck, ErrorKind::Corrupt};
const Error ErrTargetChanged{msg::kTargetChanged, ErrorKind::Busy};

namespace {

using detail::FdSource;
using detail::wholeSeconds;

constexpr size_t kBuffer = 1 << 20;
// Files from this size on are hashed beside the copy and handed to the disk
// while they are written, a step at a time.
constexpr int64_t kLargeFile = 8 << 20;

std::string parentOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// A small file: one buffer, read, hashed and written in turn.
Result<uint64_t> copyInLine(ContextReader& source, const fs::Fd& fd, int64_t size, Sha256* hash) {
  std::vector<char> buf(static_cast<size_t>(std::clamp<int64_t>(size + 1, 1, kBuffer)));
  // One byte more than expected is enough to see a longer source.
  const uint64_t limit = static_cast<uint64_t>(size) + 1;
  uint64_t count = 0;
  while (count < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - count));
    size_t n = MX_TRY(source.read(buf.data(), want));
    if (n == 0) break;
    if (hash != nullptr) hash->update(buf.data(), n);
    MX_CHECK(fs::current().writeAll(fd, std::string_view(buf.data(), n)));
    count += n;
  }
  return count;
}

// A large file: each piece is hashed and written on threads of their own
// while the next one is read, and handed to the disk a step at a time, so
// that the flush at the end does not find the whole file still in memory.
Result<uint64_t> copyBeside(ContextReader& source, const fs::Fd& fd, int64_t size, Sha256* hash) {
  std::vector<char> buffers[2] = {std::vector<char>(kBuffer), std::vector<char>(kBuffer)};
  uint64_t handed = 0;
  uint64_t toDisk = 0;
  detail::PieceWorker writer([&](std::string_view piece) -> Result<void> {
    MX_CHECK(fs::current().writeAll(fd, piece));
    handed += piece.size();
    if (handed - toDisk >= kWritebackStep) {
      fs::current().startWriteback(fd, toDisk, handed - toDisk);
      toDisk = handed;
    }
    return {};
  });
  std::optional<detail::PieceWorker> hasher;
  if (hash != nullptr) {
    hasher.emplace([hash](std::string_view piece) -> Result<void> {
      hash->update(piece);
      return {};
    });
  }
  const uint64_t limit = static_cast<uint64_t>(size) + 1;
  uint64_t count = 0;
  for (int current = 0; count < limit; current ^= 1) {
    std::vector<char>& buf = buffers[current];
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - count));
    size_t n = MX_TRY(source.read(buf.data(), want));
    if (n == 0) break;
    const std::string_view piece(buf.data(), n);
    if (hasher) MX_CHECK(hasher->add(piece));
    MX_CHECK(writer.add(piece));
    count += n;
  }
  if (hasher) MX_CHECK(hasher->finish());
  MX_CHECK(writer.finish());
  return count;
}

}  // namespace

namespace {

// The frame of every checked write: the file created exclusively, filled
// (fill checks what it wrote), given its time and flushed, and closed on
// every way out.
Result<void> writeChecked(const fs::Root& root, const std::string& rel, int64_t mtime,
                          const std::function<Result<void>(const fs::Fd&)>& fill) {
  fs::Fd fd = MX_TRY(root.create(rel, 0600));
  auto written = [&]() -> Result<void> {
    MX_CHECK(fill(fd));
    MX_CHECK(root.setTimes(rel, mtime));
    return fs::current().sync(fd);
  }();
  auto closed = fs::current().close(fd);
  if (!written) return written;
  return closed;
}

// The content of an entry its download already checked, copied from the
// pack ZIP in the kernel a step at a time: each step handed to the disk and
// reported.
Result<void> copySeen(const Context& ctx, const fs::Fd& zip, const SeenEntry& seen, const fs::Fd& fd,
                      BackupProgress progress) {
  const int64_t before = progress.bytes;
  uint64_t copied = 0;
  while (copied < seen.size) {
    MX_CHECK(ctx.check());
    const uint64_t step = std::min<uint64_t>(seen.size - copied, kWritebackStep);
    const uint64_t n = MX_TRY(fs::current().copyRange(zip, seen.dataOffset + copied, fd, step));
    if (n == 0) break;
    fs::current().startWriteback(fd, copied, n);
    copied += n;
    progress.bytes = before + static_cast<int64_t>(copied);
    reportProgress(ctx, progress);
  }
  if (copied != seen.size) return fail(zip::ErrEntryTooShort);
  return {};
}

// The entry of the ZIP's directory that the download saw whole, if any.
const SeenEntry* seenAs(const zip::Reader& zip, const PackDownload& download, const zip::Entry& e) {
  if (download.file == nullptr || e.method != zip::kStored || e.encrypted() || e.compressedSize != e.uncompressedSize) {
    return nullptr;
  }
  auto it = std::lower_bound(download.seen.begin(), download.seen.end(), e.localHeaderOffset,
                             [](const SeenEntry& s, uint64_t at) { return s.headerOffset < at; });
  if (it == download.seen.end() || it->headerOffset != e.localHeaderOffset || it->size != e.uncompressedSize) {
    return nullptr;
  }
  // The local header as the reader reads it must put the content there too.
  auto local = zip.localHeader(e);
  if (!local || local->dataOffset != it->dataOffset) return nullptr;
  return &*it;
}

// The file its download wrote for the entry, if any.
const PrestagedEntry* prestagedAs(const PackDownload& download, const SeenEntry& seen) {
  auto it = std::lower_bound(download.prestaged.begin(), download.prestaged.end(), seen.headerOffset,
                             [](const PrestagedEntry& p, uint64_t at) { return p.headerOffset < at; });
  if (it == download.prestaged.end() || it->headerOffset != seen.headerOffset || it->size != seen.size || !it->file) {
    return nullptr;
  }
  return &*it;
}

// The file written while the entry downloaded, given its name in the stage,
// its time and its flush. Nothing done when the link fails: the caller then
// copies instead.
Result<bool> linkPrestaged(const Context& ctx, const fs::Root& root, const PrestagedEntry& pre,
                           const std::string& stagePath, int64_t mtime, BackupProgress progress) {
  if (!root.linkUnnamed(pre.file, stagePath)) return false;
  auto done = [&]() -> Result<void> {
    progress.bytes += static_cast<int64_t>(pre.size);
    reportProgress(ctx, progress);
    MX_CHECK(root.setTimes(stagePath, mtime));
    return fs::current().sync(pre.file);
  }();
  auto closed = fs::current().close(pre.file);
  if (!done) return fail(done.error());
  if (!closed) return fail(closed.error());
  return true;
}

// One staged file: from the pack ZIP's file where the download checked the
// entry, else read, checked and written through the ZIP reader.
Result<void> stageFile(const Context& ctx, const fs::Root& root, const zip::Reader& zip, const zip::Entry& e,
                       const PackDownload& download, const ManifestFile& m, const std::string& stagePath,
                       const BackupProgress& progress) {
  if (const SeenEntry* seen = seenAs(zip, download, e)) {
    // The same checks as the reader and the checked write make, in their order.
    if (seen->crc32 != e.crc32) return fail(zip::ErrChecksum);
    if (seen->size != static_cast<uint64_t>(m.size) || seen->sha256 != m.sha256) return fail(ErrFileCheck);
    if (const PrestagedEntry* pre = prestagedAs(download, *seen)) {
      if (MX_TRY(linkPrestaged(ctx, root, *pre, stagePath, m.mtime, progress))) return {};
    }
    return writeChecked(root, stagePath, m.mtime,
                        [&](const fs::Fd& fd) { return copySeen(ctx, *download.file, *seen, fd, progress); });
  }
  zip::EntryReader content = MX_TRY(zip.open(e));
  detail::EntrySource source(content);
  auto counted = progressReader(ctx, progress, source);
  return writeFile(ctx, root, stagePath, *counted, m.size, m.mtime, m.sha256);
}

// What the mark of a kept stage says: which old file is which, and what
// lets the stage go.
std::string keptText(const fs::Root& root, const std::vector<StageEntry>& committed,
                     const std::vector<StageEntry>& staged) {
  std::string text = msg::kKeptMarkHead;
  text += "\n\n";
  // The committed entries were moved out of staged, in order.
  for (const auto* entries : {&committed, &staged}) {
    for (const StageEntry& entry : *entries) {
      if (entry.previous.empty() || !root.lstat(entry.previous)) continue;
      text += msg::fill(msg::kKeptMarkLine, {path::base(entry.previous), goQuote(entry.local)}) + "\n";
    }
  }
  text += "\n";
  text += msg::kKeptMarkTail;
  text += "\n";
  return text;
}

// Marks the stage as kept, for good before the run says so: the mark
// itself is on disk, and so is the stage's own entry in the copy folder.
// Its text is written as far as the disk takes it.
Result<void> markKept(const fs::Root& root, const std::string& stage, const std::vector<StageEntry>& committed,
                      const std::vector<StageEntry>& staged) {
  fs::Fd fd = MX_TRY(root.create(stage + "/" + kKeptMarkName, 0600));
  (void)fs::current().writeAll(fd, keptText(root, committed, staged));
  auto synced = fs::current().sync(fd);
  auto closed = fs::current().close(fd);
  MX_CHECK(synced);
  MX_CHECK(closed);
  MX_CHECK(fs::current().syncFolder(root.folder() + "/" + stage));
  return fs::current().syncFolder(root.folder());
}

// The log line of a stage whose removal failed, as the next runs will treat
// it: where the file system has no locks, only an old one is taken.
std::string notRemovedText(const fs::Stage& stage) {
  auto locked = fs::current().lock(stage.fd(), fs::LockMode::Exclusive, false);
  if (!locked && locked.error().isKind(ErrorKind::Unsupported)) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(fs::kLeftoverAge).count();
    return msg::fill(msg::kStageNotRemovedNoLocks,
                     {goQuote(stage.name()), std::to_string(minutes / 60), std::to_string(minutes % 60)});
  }
  return msg::fill(msg::kStageNotRemoved, {goQuote(stage.name())});
}

}  // namespace

Result<void> writeFile(const Context& ctx, const fs::Root& root, const std::string& rel, Reader& source, int64_t size,
                       int64_t mtime, std::string_view digest) {
  return writeChecked(root, rel, mtime, [&](const fs::Fd& fd) -> Result<void> {
    ContextReader cancellable(ctx, source);
    Sha256 hash;
    Sha256* hashing = digest.empty() ? nullptr : &hash;
    const uint64_t count = MX_TRY(size >= kLargeFile ? copyBeside(cancellable, fd, size, hashing)
                                                     : copyInLine(cancellable, fd, size, hashing));
    if (count != static_cast<uint64_t>(size) || (hashing != nullptr && hash.finishHex() != digest)) {
      return fail(ErrFileCheck);
    }
    return {};
  });
}

Result<void> savePrevious(const Context& ctx, const fs::Root& root, const fs::FileInfo& info, const std::string& local,
                          const std::string& stagePath) {
  if (root.link(local, stagePath)) return {};
  // No hard links here (or none for this file): a checked copy instead.
  fs::Fd fd = MX_TRY(root.openRead(local));
  FdSource source(fd);
  auto copied =
      writeFile(ctx, root, stagePath, source, static_cast<int64_t>(info.size), wholeSeconds(info.modifiedNs), "");
  auto closed = fs::current().close(fd);
  if (!copied) return copied;
  return closed;
}

Result<void> verifyInstallTarget(const fs::Root& root, const StageEntry& entry) {
  auto now = MX_TRY(inspectPath(root, entry.local, false));
  bool same = !entry.existing ? !now
                              : now && now->device == entry.existing->device && now->inode == entry.existing->inode &&
                                    now->size == entry.existing->size && now->modifiedNs == entry.existing->modifiedNs;
  if (!same) return fail(ErrTargetChanged);
  return {};
}

Result<void> restorePrevious(const fs::Root& root, const std::vector<StageEntry>& committed) {
  std::vector<Error> failures;
  for (auto it = committed.rbegin(); it != committed.rend(); ++it) {
    auto now = root.lstat(it->local);
    if (!now) {
      if (now.error().sysErrno() != ENOENT) failures.push_back(now.error());
      continue;
    }
    // Another process may have put its own file there since: that one stays.
    if (!it->installed || now->device != it->installed->device || now->inode != it->installed->inode) continue;
    // Still the pack's file, checked against the server's digest: a run
    // of another installation into this folder may have counted it as
    // present, and the old content is no nearer to the server's.
    if (now->size == it->installed->size && now->modifiedNs == it->installed->modifiedNs) continue;
    auto r = it->previous.empty() ? root.remove(it->local) : root.rename(it->previous, it->local);
    if (!r) failures.push_back(r.error());
  }
  if (failures.empty()) return {};
  return fail(Error::join(std::move(failures)));
}

Result<void> installPack(const Context& ctx, const CopyTarget& target, const zip::Reader& zip,
                         const std::vector<ManifestFile>& manifest, BackupProgress progress,
                         const PackDownload& download) {
  const fs::Root& root = target.root();
  progress.stage = "installingPack";
  const auto& entries = zip.entries();
  if (entries.size() != manifest.size()) return fail(msg::kZIPCount, ErrorKind::Corrupt);
  {
    std::set<std::string_view> names;
    for (const auto& e : entries) {
      if (!names.insert(e.name).second) return fail(msg::kZIPDuplicates, ErrorKind::Corrupt);
    }
  }
  std::vector<const zip::Entry*> found;
  for (const auto& m : manifest) {
    progress.totalBytes += m.size;
    const zip::Entry* e = zip.find(m.path);
    if (e == nullptr || e->type() != zip::EntryType::Regular || m.size < 0 ||
        e->uncompressedSize != static_cast<uint64_t>(m.size)) {
      return fail(msg::kZIPManifest, ErrorKind::Corrupt);
    }
    found.push_back(e);
  }
  reportProgress(ctx, progress);

  auto made = makeStageFolder(root);
  if (!made) return fail(made.error().wrap(msg::kStageFolder));
  fs::Stage stageFolder = std::move(*made);
  const std::string stage = stageFolder.name();
  bool keepStage = false;
  auto result = [&]() -> Result<void> {
    std::vector<StageEntry> staged;
    for (size_t i = 0; i < manifest.size(); ++i) {
      const ManifestFile& m = manifest[i];
      StageEntry entry;
      entry.local = MX_TRY(target.path(m.path));
      entry.newFile = stage + "/" + std::to_string(i) + ".new";
      const std::string quoted = goQuote(entry.local);
      auto written = stageFile(ctx, root, zip, *found[i], download, m, entry.newFile, progress);
      if (!written) return fail(written.error().wrap(msg::fill(msg::kStageFile, {quoted})));
      progress.bytes += m.size;
      if (std::string parent = parentOf(entry.local); !parent.empty()) {
        if (auto made = root.makeFolders(parent, 0700); !made) {
          return fail(made.error().wrap(msg::fill(msg::kFileFolder, {quoted})));
        }
      }
      entry.existing = MX_TRY(inspectPath(root, entry.local, false));
      if (entry.existing) {
        entry.previous = stage + "/" + std::to_string(i) + ".old";
        if (auto saved = savePrevious(ctx, root, *entry.existing, entry.local, entry.previous); !saved) {
          return fail(saved.error().wrap(msg::fill(msg::kSavePrevious, {quoted})));
        }
      }
      staged.push_back(std::move(entry));
    }

    std::vector<StageEntry> committed;
    for (size_t i = 0; i < staged.size(); ++i) {
      StageEntry& entry = staged[i];
      bool there = false;
      auto step = [&]() -> Result<void> {
        MX_CHECK(ctx.check());
        auto checked = verifyInstallTarget(root, entry);
        if (!checked && checked.error().is(ErrTargetChanged)) {
          // A run of another installation into this folder may have put
          // this very file there meanwhile: then it is installed.
          there = MX_TRY(matchesLocalHash(ctx, target, manifest[i], progress));
          reportProgress(ctx, progress);
          if (there) return {};
        }
        MX_CHECK(checked);
        entry.installed = MX_TRY(root.lstat(entry.newFile));
        return root.rename(entry.newFile, entry.local);
      }();
      if (step && there) continue;
      if (!step) {
        const std::string quoted = goQuote(entry.local);
        auto undone = restorePrevious(root, committed);
        if (undone) return fail(step.error().wrap(msg::fill(msg::kInstallFile, {quoted})));
        keepStage = true;
        Error kept =
            Error::join({step.error(), undone.error()}).wrap(msg::fill(msg::kInstallFileKept, {quoted, stage}));
        // Unmarked, the next run would take the stage for a killed run's.
        if (auto marked = markKept(root, stage, committed, staged); !marked) kept = Error::join({kept, marked.error()});
        return fail(kept);
      }
      committed.push_back(std::move(entry));
    }

    // The renames reach the disk before the server is told of the pack.
    std::set<std::string> parents;
    for (const StageEntry& entry : committed) parents.insert(parentOf(entry.local));
    for (const std::string& parent : parents) {
      MX_CHECK(fs::current().syncFolder(parent.empty() ? root.folder() : root.folder() + "/" + parent));
    }
    return {};
  }();
  if (keepStage) {
    // Let go with everything in it, marked: it stays until its old files
    // are taken.
    (void)stageFolder.keep();
  } else if (auto removed = stageFolder.remove(); !removed) {
    // What is left there is only the saved old content, or nothing of use:
    // the pack stands, and a later run sweeps the stage (under the name it
    // has now, aside perhaps). Said in the log, so that stages piling up on
    // a disk are seen before it fills.
    logProblem(notRemovedText(stageFolder), removed.error());
  }
  return result;
}

}  // namespace molvex::backup
