#include "archive/import_batch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include "archive/store.h"
#include "platform/fs/fs.h"
#include "platform/fs/own_folder.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"

namespace molvex::archive {

namespace detail {

namespace {

// A staging folder of our own: created exclusively, removed with its files
// on every way out unless it was published. It never holds sub-folders, and
// names are unlinked without following links.
class Staging {
 public:
  static Result<Staging> create(const std::string& packages) {
    return Staging(MX_TRY(fs::makeOwnFolder(packages, ".import-")));
  }
  Staging(Staging&& o) noexcept : dir_(std::move(o.dir_)), armed_(o.armed_) { o.armed_ = false; }
  Staging(const Staging&) = delete;
  ~Staging() {
    if (armed_) remove();
  }
  const std::string& dir() const { return dir_; }
  void published() { armed_ = false; }

 private:
  explicit Staging(std::string dir) : dir_(std::move(dir)) {}
  void remove() const {
    fs::FileSystem& fs = fs::current();
    if (auto folder = fs.open(dir_, {.noFollow = true, .folder = true})) {
      if (auto names = fs.listAt(*folder))
        for (const auto& n : *names) (void)fs.unlinkAt(*folder, n, false);
    }
    (void)fs.removeFolder(dir_);
  }
  std::string dir_;
  bool armed_ = true;
};

Result<void> copyIntoStaging(const std::string& source, const std::string& target, bool flush, std::string& digest) {
  auto fd = fs::current().open(
      target, {.access = fs::Access::Write, .create = true, .exclusive = true, .noFollow = true, .mode = 0600});
  if (!fd) return fail(Error::fromErrno("создание " + goQuote(target), fd.error().sysErrno()));
  Copied c = copyPackage(source, std::move(*fd), flush);
  if (c.error) return fail(*c.error);
  digest = std::move(c.digest);
  return {};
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
  Staging staging;
  Record rec;
  std::string root;
  bool newPackagesFolder = false;
};

// The folder's entries reach the disk before the folder is published, so
// a published revision is never missing a file after a power loss.
Result<void> syncStagingFolder(const StagedImport& staged) {
  if (auto synced = syncArchiveDirectory(staged.staging.dir()); !synced)
    return fail(synced.error().wrap(msg::kRegisterPackagePrefix));
  return {};
}

// flush false leaves package.zip and entry.json unflushed and the staging
// folder too: flushStaged must follow before the folder is published.
Result<StagedImport> stagePackage(const Store& store, const std::string& source, const Policy* rules,
                                  const Clock& clock, bool flush) {
  const std::string root = MX_TRY(store.root());
  const std::string packages = path::join({root, kPackagesDir});
  const bool newPackagesFolder = !fs::isDir(packages);
  MX_CHECK(fs::makeDirs(packages, 0700));
  Staging staging = MX_TRY(Staging::create(packages));

  const std::string pkg = path::join({staging.dir(), kPackageFile});
  std::string packageHash;
  if (auto copied = copyIntoStaging(source, pkg, flush, packageHash); !copied)
    return fail(copied.error().wrap(msg::kCopyPackagePrefix));
  crashPoint("import-copied");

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
  MX_CHECK(writeRecord(staging.dir(), rec, flush));
  crashPoint("import-staged");
  StagedImport staged{std::move(staging), std::move(rec), root, newPackagesFolder};
  if (flush) MX_CHECK(syncStagingFolder(staged));
  return staged;
}

// What stagePackage left unflushed: both files, then their folder.
Result<void> flushStaged(const StagedImport& staged) {
  fs::FileSystem& fs = fs::current();
  auto flushFile = [&](std::string_view name) -> Result<void> {
    auto fd = MX_TRY(fs.open(path::join({staged.staging.dir(), std::string(name)}), {.noFollow = true}));
    Result<void> synced = fs.sync(fd);
    Result<void> closed = fs.close(fd);
    return joinResults({synced, closed});
  };
  if (auto pkg = flushFile(kPackageFile); !pkg) {
    return fail(
        Error::fromErrno("сброс копии комплекта на диск", pkg.error().sysErrno()).wrap(msg::kCopyPackagePrefix));
  }
  MX_CHECK(flushFile(kEntryFile));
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
  if (auto renamed = fs::current().rename(staged.staging.dir(), target); !renamed) {
    const Error renameError =
        Error::fromErrno("переименование " + goQuote(staged.staging.dir()), renamed.error().sysErrno());
    return existingRevision(staged.root, staged.rec, renameError);
  }
  staged.staging.published();
  crashPoint("import-renamed");
  return staged.rec.entry;
}

// The new names in "packages" (and "packages" itself when it is new) on
// disk. Should the flush fail, the revisions stay and the next pull finds
// them as repeats.
Result<void> flushPublished(const std::string& root, bool newPackagesFolder) {
  auto synced = syncArchiveDirectory(path::join({root, kPackagesDir}));
  if (synced && newPackagesFolder) synced = syncArchiveDirectory(root);
  if (!synced) return fail(synced.error().wrap(msg::kRegisterPackagePrefix));
  return {};
}

}  // namespace

Result<Entry> importPackage(const Store& store, const std::string& source, const Policy* rules, const Clock& clock) {
  StagedImport staged = MX_TRY(stagePackage(store, source, rules, clock, true));
  Entry entry = MX_TRY(publishStaged(staged));
  // The pull acknowledges the package right after this returns: the new
  // name must be on disk by then.
  MX_CHECK(flushPublished(staged.root, staged.newPackagesFolder));
  return entry;
}

}  // namespace detail

namespace {

// Flushes in flight at once; more gain little, as one journal commit
// serves them all.
constexpr size_t kFlushThreads = 16;

}  // namespace

struct ImportBatch::Staged {
  detail::StagedImport import;
};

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

std::vector<Result<Entry>> ImportBatch::commit() {
  std::vector<std::unique_ptr<Staged>> staged = std::move(staged_);
  staged_.clear();
  const size_t n = staged.size();
  std::vector<Result<void>> flushed(n);
  std::atomic<size_t> next{0};
  auto flushSome = [&] {
    for (size_t i = next++; i < n; i = next++) flushed[i] = detail::flushStaged(staged[i]->import);
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < std::min(n, kFlushThreads); ++t) helpers.emplace_back(flushSome);
    flushSome();
  }

  std::vector<Result<Entry>> out;
  out.reserve(n);
  bool published = false, newPackagesFolder = false;
  for (size_t i = 0; i < n; ++i) {
    if (!flushed[i]) {
      out.push_back(fail(flushed[i].error()));
      continue;
    }
    out.push_back(detail::publishStaged(staged[i]->import));
    if (out.back()) {
      published = true;
      newPackagesFolder = newPackagesFolder || staged[i]->import.newPackagesFolder;
    }
  }
  if (published) {
    if (auto synced = detail::flushPublished(staged.front()->import.root, newPackagesFolder); !synced) {
      for (auto& r : out)
        if (r) r = fail(synced.error());
    }
  }
  return out;
}

Result<Entry> Store::import(const std::string& source) const {
  return detail::importPackage(*this, source, nullptr, systemClock());
}

Result<Entry> Store::importWithPolicy(const std::string& source, const Policy& rules) const {
  MX_CHECK(rules.validate());
  return detail::importPackage(*this, source, &rules, systemClock());
}

}  // namespace molvex::archive
