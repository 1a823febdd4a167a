#include "archive/import_batch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fill.h"
#include "archive/detail/exporting.h"
#include "archive/detail/import.h"
#include "archive/detail/lifecycle.h"
#include "archive/detail/manifest.h"
#include "archive/detail/projection.h"
#include "archive/detail/record.h"
#include "archive/messages.h"
#include "archive/policy.h"
#include "archive/stage_names.h"
#include "archive/store.h"
#include "platform/fs/fs.h"
#include "platform/fs/stage.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/sha256.h"

namespace molvex::archive {

namespace detail {

namespace {

Result<void> copyIntoStaging(const std::string& source, const std::string& target, bool flush, std::string& digest) {
  auto fd = fs::current().open(
      target, {.access = fs::Access::Write, .create = true, .exclusive = true, .noFollow = true, .mode = 0600});
  if (!fd) return fail(Error::fromErrno("создание " + goQuote(target), fd.error().sysErrno()));
  Copied c = copyPackage(source, std::move(*fd), flush);
  if (c.error) return fail(*c.error);
  digest = std::move(c.digest);
  return {};
}

// "packages" under the root, made with the folders above it that are
// missing. Each folder made here is flushed into its parent at once, so a
// new store stands on disk whatever its first package does.
Result<std::string> makePackagesFolder(const std::string& root) {
  const std::string packages = path::join({root, kPackagesDir});
  if (fs::isDir(packages)) return packages;
  std::vector<std::string> missing;  // the deepest first
  for (std::string p = packages; !fs::exists(p) && p != path::dir(p); p = path::dir(p)) missing.push_back(p);
  MX_CHECK(fs::makeDirs(packages, 0700));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (auto synced = syncArchiveDirectory(path::dir(*it)); !synced)
      return fail(synced.error().wrap(msg::kRegisterPackagePrefix));
  return packages;
}

// A revision folder already stands under the ID: a repeat of the same
// server package, or a refusal.
Result<Entry> existingRevision(const std::string& root, const Record& incoming, const Error& renameError) {
  const std::string packages = path::join({root, kPackagesDir});
  const std::string& id = incoming.entry.ID;
  auto stored = readRecord(packages, id);
  if (!stored) {
    if (isNotExist(stored.error())) return fail(renameError.wrap(msg::kRegisterPackagePrefix));
    return fail(stored.error());
  }
  // Records moved from another installation may carry upper-case digests.
  if (!sameDigest(stored->originalManifestHash(), incoming.originalManifestHash()))
    return fail(fill(msg::kOtherContent, {incoming.entry.Number, std::to_string(incoming.entry.Version)}),
                ErrorKind::Exists);
  auto hash =
      readPackageHash(path::join({packages, id, kPackageFile}), [](std::string_view) -> Result<void> { return {}; });
  if (!hash) return fail(hash.error().wrap(msg::kCheckStoredPrefix));
  if (!sameDigest(*hash, stored->PackageHash)) return fail(msg::kStoredPackageMismatch, ErrorKind::Corrupt);
  return withRetention(root, std::move(stored->entry));
}

// A package copied, checked and recorded in a staging folder of its own,
// not yet published.
struct StagedImport {
  // An owned stage, locked by this process from its creation until it is
  // published by its rename into place or removed on any other way out.
  fs::Stage staging;
  Record rec;
  std::string root;
  fs::Fd package;  // "package.zip" still open for its flush, when its writer kept it
};

// The folder's entries reach the disk before the folder is published, so
// a published revision is never missing a file after a power loss.
Result<void> syncStagingFolder(const StagedImport& staged) {
  if (auto synced = syncArchiveDirectory(staged.staging.path()); !synced)
    return fail(synced.error().wrap(msg::kRegisterPackagePrefix));
  return {};
}

// Step one of an import: the store's root and a new staging folder in its
// "packages".
struct Opened {
  std::string root;
  fs::Stage staging;
};
Result<Opened> openStaging(const Store& store) {
  std::string root = MX_TRY(store.root());
  const std::string packages = MX_TRY(makePackagesFolder(root));
  // Nothing reads a staging folder after a power cut: its removal need not
  // flush "packages" before it deletes.
  fs::Stage staging = MX_TRY(fs::Stage::create(packages, fs::scratchFolder(kImportStage)));
  return Opened{std::move(root), std::move(staging)};
}

// The steps after the copy: the check, the rules, the record. flush false
// leaves entry.json and the staging folder unflushed: flushStaged must
// follow before the folder is published.
Result<StagedImport> finishStaging(Opened opened, std::string packageHash, const Policy* rules, const Clock& clock,
                                   bool flush) {
  crashPoint("import-copied");
  const std::string pkg = path::join({opened.staging.path(), kPackageFile});
  Inspected inspected = MX_TRY(inspectPackage(pkg));
  Manifest& manifest = inspected.manifest;
  std::string manifestHash = std::move(inspected.digest);
  std::string sourceManifestHash;
  if (rules) {
    std::vector<Document> kept = rules->selectedFiles(manifest.Files);
    if (kept.size() < manifest.Files.size()) {
      manifest.Files = std::move(kept);
      std::string reduced = MX_TRY(manifestDigest(manifest));
      auto projected = projectPackage(pkg, manifest);
      if (!projected) return fail(projected.error().wrap(msg::kApplyRulesPrefix));
      sourceManifestHash = std::move(manifestHash);
      manifestHash = std::move(reduced);
      packageHash = std::move(*projected);
    }
  }

  Record rec;
  Entry& e = rec.entry;
  e.Number = manifest.Number;
  e.Title = manifest.Title;
  e.Version = manifest.Version;
  e.ProtocolFields = manifest.ProtocolFields;
  e.ActPresent = manifest.ActPresent;
  e.SourceID = manifest.SourceID.value_or(0);
  e.FileCount = static_cast<int64_t>(manifest.Files.size());
  e.Documents = std::move(manifest.Files);
  e.ImportedAt = clock.now();
  if (rules) e.Retention = rules->retention(e);
  e.ID = archiveID(e.Number, e.Version, e.SourceID);
  rec.ManifestHash = std::move(manifestHash);
  rec.SourceManifestHash = std::move(sourceManifestHash);
  rec.PackageHash = std::move(packageHash);
  rec.ImportEvent = Event{.Kind = "import", .Detail = eventDetail(e.Number, e.Version), .At = e.ImportedAt};
  MX_CHECK(writeRecord(opened.staging.path(), rec, flush));
  crashPoint("import-staged");
  StagedImport staged{std::move(opened.staging), std::move(rec), std::move(opened.root)};
  if (flush) MX_CHECK(syncStagingFolder(staged));
  return staged;
}

// flush false leaves package.zip unflushed too.
Result<StagedImport> stagePackage(const Store& store, const std::string& source, const Policy* rules,
                                  const Clock& clock, bool flush) {
  Opened opened = MX_TRY(openStaging(store));
  const std::string pkg = path::join({opened.staging.path(), kPackageFile});
  std::string packageHash;
  if (auto copied = copyIntoStaging(source, pkg, flush, packageHash); !copied)
    return fail(copied.error().wrap(msg::kCopyPackagePrefix));
  return finishStaging(std::move(opened), std::move(packageHash), rules, clock, flush);
}

// What stagePackage left unflushed: both files, then their folder.
Result<void> flushStaged(StagedImport& staged) {
  fs::FileSystem& fs = fs::current();
  auto flushFile = [&](std::string_view name, fs::Fd fd) -> Result<void> {
    if (!fd) fd = MX_TRY(fs.open(path::join({staged.staging.path(), std::string(name)}), {.noFollow = true}));
    Result<void> synced = fs.sync(fd);
    Result<void> closed = fs.close(fd);
    return joinResults({synced, closed});
  };
  if (auto pkg = flushFile(kPackageFile, std::move(staged.package)); !pkg) {
    return fail(
        Error::fromErrno("сброс копии комплекта на диск", pkg.error().sysErrno()).wrap(msg::kCopyPackagePrefix));
  }
  MX_CHECK(flushFile(kEntryFile, {}));
  return syncStagingFolder(staged);
}

// The rename into place under the revision lock; the packages folder is
// not flushed yet.
Result<Entry> publishStaged(StagedImport& staged) {
  const Entry& e = staged.rec.entry;
  filelock::Lock lock = MX_TRY(lockRevision(staged.root, entryRevision(e), true));
  crashPoint("import-locked");
  if (auto destroyed = readDestruction(staged.root, e.ID); destroyed) {
    return fail(ErrDestroyed);
  } else if (!isNotExist(destroyed.error())) {
    return fail(destroyed.error());
  }

  const std::string target = path::join({staged.root, kPackagesDir, e.ID});
  if (auto renamed = fs::current().rename(staged.staging.path(), target); !renamed) {
    const Error renameError =
        Error::fromErrno("переименование " + goQuote(staged.staging.path()), renamed.error().sysErrno());
    return existingRevision(staged.root, staged.rec, renameError);
  }
  (void)staged.staging.keep();  // a revision now: no longer ours to remove
  crashPoint("import-renamed");
  return staged.rec.entry;
}

// The names in "packages", "packages" in the root and the root in its
// parent, on disk: whoever made the folders may have died before flushing
// them. Should a flush fail, the revisions stay published and the call
// fails; ImportBatch::flushHeld makes them durable later (the pull runs it
// before it acknowledges a package it found held).
Result<void> flushPublished(const std::string& root) {
  auto synced = syncArchiveDirectory(path::join({root, kPackagesDir}));
  if (synced) synced = syncArchiveDirectory(root);
  if (synced && path::dir(root) != root) synced = syncArchiveDirectory(path::dir(root));
  if (!synced) return fail(synced.error().wrap(msg::kRegisterPackagePrefix));
  return {};
}

}  // namespace

Result<Entry> importPackage(const Store& store, const std::string& source, const Policy* rules, const Clock& clock) {
  StagedImport staged = MX_TRY(stagePackage(store, source, rules, clock, true));
  Entry entry = MX_TRY(publishStaged(staged));
  // The pull acknowledges the package right after this returns: the new
  // name must be on disk by then.
  MX_CHECK(flushPublished(staged.root));
  return entry;
}

}  // namespace detail

namespace {

// Flushes in flight at once; more gain little, as one journal commit
// serves them all.
constexpr size_t kFlushThreads = 16;

}  // namespace

// Threads that stay for the batch's life and run one commit's flushes with
// the committing thread.
class ImportBatch::Flushers {
 public:
  ~Flushers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
  }

  // work(i) for every i below n, on up to kFlushThreads threads; returns
  // once every thread is done with it.
  void run(size_t n, const std::function<void(size_t)>& work) {
    while (threads_.size() + 1 < std::min(n, kFlushThreads)) threads_.emplace_back([this] { loop(); });
    {
      std::lock_guard lock(mu_);
      work_ = &work;
      n_ = n;
      next_ = 0;
      pending_ = threads_.size();
      ++round_;
    }
    wake_.notify_all();
    for (size_t i = next_++; i < n; i = next_++) work(i);
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return pending_ == 0; });
    work_ = nullptr;
  }

 private:
  void loop() {
    uint64_t seen = 0;
    for (;;) {
      const std::function<void(size_t)>* work = nullptr;
      size_t n = 0;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
        work = work_;
        n = n_;
      }
      for (size_t i = next_++; i < n; i = next_++) (*work)(i);
      bool last = false;
      {
        std::lock_guard lock(mu_);
        last = --pending_ == 0;
      }
      if (last) done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  const std::function<void(size_t)>* work_ = nullptr;
  size_t n_ = 0;
  std::atomic<size_t> next_{0};
  size_t pending_ = 0;  // threads not yet done with this round
  uint64_t round_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

struct ImportBatch::Staged {
  detail::StagedImport import;
};

struct ImportBatch::Incoming::State {
  detail::Opened opened;
  std::string path;
  fs::Fd fd;
  Sha256 hash;
  uint64_t size = 0;
};

ImportBatch::Incoming::Incoming(std::unique_ptr<State> s) : s_(std::move(s)) {}
ImportBatch::Incoming::~Incoming() {
  if (s_) s_->fd.reset();
}
const std::string& ImportBatch::Incoming::path() const { return s_->path; }
uint64_t ImportBatch::Incoming::size() const { return s_->size; }

Result<void> ImportBatch::Incoming::write(std::string_view data) {
  if (auto w = fs::current().writeAll(s_->fd, data); !w)
    return fail(Error::fromErrno("запись " + goQuote(s_->path), w.error().sysErrno()));
  s_->hash.update(data);
  s_->size += data.size();
  return {};
}

ImportBatch::ImportBatch(Store store, std::optional<Policy> rules)
    : store_(std::move(store)), rules_(std::move(rules)) {}
ImportBatch::ImportBatch(ImportBatch&&) noexcept = default;
ImportBatch& ImportBatch::operator=(ImportBatch&&) noexcept = default;
ImportBatch::~ImportBatch() = default;

Result<void> ImportBatch::add(const std::string& source) {
  if (rules_) MX_CHECK(rules_->validate());
  auto staged = MX_TRY(detail::stagePackage(store_, source, rules_ ? &*rules_ : nullptr, systemClock(), false));
  staged_.push_back(std::make_unique<Staged>(Staged{std::move(staged)}));
  return {};
}

Result<std::unique_ptr<ImportBatch::Incoming>> ImportBatch::receive() {
  detail::Opened opened = MX_TRY(detail::openStaging(store_));
  std::string pkg = path::join({opened.staging.path(), detail::kPackageFile});
  auto fd = fs::current().open(
      pkg, {.access = fs::Access::Write, .create = true, .exclusive = true, .noFollow = true, .mode = 0600});
  if (!fd) return fail(Error::fromErrno("создание " + goQuote(pkg), fd.error().sysErrno()));
  auto s = std::make_unique<Incoming::State>(
      Incoming::State{.opened = std::move(opened), .path = std::move(pkg), .fd = std::move(*fd)});
  return std::unique_ptr<Incoming>(new Incoming(std::move(s)));
}

Result<void> ImportBatch::add(std::unique_ptr<Incoming> package) {
  if (rules_) MX_CHECK(rules_->validate());
  Incoming::State& s = *package->s_;
  if (s.size > static_cast<uint64_t>(kMaxPackageSize))
    return fail(Error(msg::kPackageTooLarge, ErrorKind::Invalid).wrap(msg::kCopyPackagePrefix));
  auto staged = MX_TRY(detail::finishStaging(std::move(s.opened), s.hash.finishHex(), rules_ ? &*rules_ : nullptr,
                                             systemClock(), false));
  // Written through it and never read back: its flush needs no new open.
  // The rules may have replaced the file; then it is opened anew.
  if (staged.rec.SourceManifestHash.empty()) staged.package = std::move(s.fd);
  staged_.push_back(std::make_unique<Staged>(Staged{std::move(staged)}));
  return {};
}

std::vector<Result<Entry>> ImportBatch::commit() {
  std::vector<std::unique_ptr<Staged>> staged = std::move(staged_);
  staged_.clear();
  const size_t n = staged.size();
  std::vector<Result<void>> flushed(n);
  if (n > 0) {
    if (!flushers_) flushers_ = std::make_unique<Flushers>();
    flushers_->run(n, [&](size_t i) { flushed[i] = detail::flushStaged(staged[i]->import); });
  }

  std::vector<Result<Entry>> out;
  out.reserve(n);
  bool published = false;
  for (size_t i = 0; i < n; ++i) {
    if (!flushed[i]) {
      out.push_back(fail(flushed[i].error()));
      continue;
    }
    out.push_back(detail::publishStaged(staged[i]->import));
    published = published || out.back().has_value();
  }
  if (published) {
    if (auto synced = detail::flushPublished(staged.front()->import.root); !synced) {
      for (auto& r : out)
        if (r) r = fail(synced.error());
    }
  }
  return out;
}

Result<void> ImportBatch::flushHeld() const {
  const std::string root = MX_TRY(store_.root());
  if (!fs::isDir(path::join({root, detail::kPackagesDir}))) return {};
  return detail::flushPublished(root);
}

Result<Entry> Store::import(const std::string& source) const {
  return detail::importPackage(*this, source, nullptr, systemClock());
}

Result<Entry> Store::importWithPolicy(const std::string& source, const Policy& rules) const {
  MX_CHECK(rules.validate());
  return detail::importPackage(*this, source, &rules, systemClock());
}

}  // namespace molvex::archive
