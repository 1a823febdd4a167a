#include "platform/fs/stage.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>

#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "platform/fs/fs.h"
#include "platform/fs/tree.h"

namespace molvex::fs {
namespace {

// Names drawn before creation gives up.
constexpr int kAttempts = 100;
// A folder's newest change, looking inside at most this deep.
constexpr int kDepth = 8;

bool nameChar(char c, NameChars chars) {
  switch (chars) {
    case NameChars::LowerBase32:
      return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
    case NameChars::UpperBase32:
      return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
    case NameChars::Digits:
      return c >= '0' && c <= '9';
  }
  return false;
}

// The aside names: kRemovingPrefix and 26 lower-case base32 characters.
StageName asideName() { return {.prefix = std::string(kRemovingPrefix)}; }

// A lock refused because the file system has none, or none through this
// descriptor (the layer's Feature::Locks).
bool locksMissing(const Error& e) { return e.isKind(ErrorKind::Unsupported); }

bool sameFile(const FileInfo& a, const FileInfo& b) { return a.device == b.device && a.inode == b.inode; }

// Whether name in parent is still the file fd has open.
bool stillNamed(FileSystem& fs, const Fd& parent, const std::string& name, const Fd& fd) {
  auto held = fs.fstat(fd);
  auto named = fs.statAt(parent, name, false);
  return held && named && sameFile(*held, *named);
}

OpenOptions openOf(StageKind kind, Access access) {
  if (kind == StageKind::Folder) return {.noFollow = true, .folder = true};
  return {.access = access, .noFollow = true, .nonBlock = true, .regularOnly = true};
}

// An entry of parent opened to be locked exclusively: a folder read-only
// (the only way), a file for reading and writing, since the NFS v4 client
// refuses an exclusive lock through a descriptor open only for reading. A
// file this user may not write, or one on a read-only mount, is opened for
// reading: its lock is then refused as one the file system lacks.
Result<Fd> openToLock(FileSystem& fs, const Fd& parent, const std::string& name, StageKind kind) {
  if (kind == StageKind::Folder) return fs.openAt(parent, name, openOf(kind, Access::Read));
  auto fd = fs.openAt(parent, name, openOf(kind, Access::ReadWrite));
  if (fd) return fd;
  const int err = fd.error().sysErrno();
  if (err != EACCES && err != EPERM && err != EROFS) return fd;
  return fs.openAt(parent, name, openOf(kind, Access::Read));
}

// The newest change (ns) of the open entry and, for a folder, of
// everything in it; none when some part could not be looked at, so that
// what may still be written is never taken for old.
std::optional<int64_t> newestChange(FileSystem& fs, const Fd& entry, int depth) {
  auto info = fs.fstat(entry);
  if (!info) return std::nullopt;
  int64_t newest = info->modifiedNs;
  if (info->type != FileType::Folder || depth == 0) return newest;
  auto names = fs.listAt(entry);
  if (!names) return std::nullopt;
  for (const std::string& name : *names) {
    auto st = fs.statAt(entry, name, false);
    if (!st) {
      if (st.error().sysErrno() == ENOENT) continue;  // removed meanwhile
      return std::nullopt;
    }
    newest = std::max(newest, st->modifiedNs);
    if (st->type != FileType::Folder) continue;
    auto child = fs.openAt(entry, name, {.noFollow = true, .folder = true});
    if (!child) {
      if (child.error().sysErrno() == ENOENT) continue;
      return std::nullopt;
    }
    auto inner = newestChange(fs, *child, depth - 1);
    if (!inner) return std::nullopt;
    newest = std::max(newest, *inner);
  }
  return newest;
}

}  // namespace

std::string drawName(const StageName& shape) {
  const size_t n = shape.randomChars != 0 ? shape.randomChars : 26;
  std::string middle;
  if (shape.chars == NameChars::Digits) {
    for (unsigned char b : randomBytes(n)) middle.push_back(static_cast<char>('0' + b % 10));
  } else {
    middle = randomLowerBase32(n);
    if (shape.chars == NameChars::UpperBase32)
      std::transform(middle.begin(), middle.end(), middle.begin(), [](unsigned char c) { return std::toupper(c); });
  }
  return shape.prefix + middle + shape.suffix;
}

bool hasShape(std::string_view name, const StageName& shape) {
  const std::string_view prefix = shape.prefix, suffix = shape.suffix;
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (shape.randomChars == 0) return true;
  return middle.size() == shape.randomChars &&
         std::all_of(middle.begin(), middle.end(), [&](char c) { return nameChar(c, shape.chars); });
}

bool removingName(std::string_view name) { return hasShape(name, asideName()); }

// Where the file system refuses rename flags, a plain rename to a fresh
// name that nothing was seen to hold: every name of such a shape is only
// ever made by a rename aside, and its random part makes a clash with
// another one unlikely, so nothing is replaced.
Result<std::string> renameAside(const Fd& parent, const std::string& name, const StageName& aside) {
  for (int attempt = 0;; ++attempt) {
    std::string drawn = drawName(aside);
    auto r = renameNoReplaceAt(parent, name, parent, drawn);
    if (r) return drawn;
    if (r.error().sysErrno() != EEXIST || attempt >= kAttempts) return fail(r.error());
  }
}

StageOptions scratchFolder(StageName name) { return {.name = std::move(name), .flushOnRemove = false}; }

Stage::Stage(Fd parent, std::string parentPath, std::string name, Fd self, StageKind kind, LockMode mode,
             bool flushOnRemove)
    : parent_(std::move(parent)),
      parentPath_(std::move(parentPath)),
      name_(std::move(name)),
      path_(path::join({parentPath_, name_})),
      self_(std::move(self)),
      kind_(kind),
      mode_(mode),
      flushOnRemove_(flushOnRemove) {}

Stage& Stage::operator=(Stage&& o) noexcept {
  if (this != &o) {
    if (self_) (void)removeHeld(false);
    parent_ = std::move(o.parent_);
    parentPath_ = std::move(o.parentPath_);
    name_ = std::move(o.name_);
    path_ = std::move(o.path_);
    self_ = std::move(o.self_);
    kind_ = o.kind_;
    mode_ = o.mode_;
    flushOnRemove_ = o.flushOnRemove_;
  }
  return *this;
}

Stage::~Stage() {
  if (self_) (void)removeHeld(false);
}

std::string Stage::file(std::string_view name) const { return path::join({path_, name}); }

Result<Stage> Stage::create(const std::string& parent, const StageOptions& options) {
  auto folder = current().open(parent, {.folder = true});
  // Named as the stage it was to make, as when the creation itself fails.
  if (!folder) {
    const std::string name = drawName(options.name);
    return fail(Error::fromErrno("создание " + goQuote(path::join({parent, name})), folder.error().sysErrno()));
  }
  return make(std::move(*folder), parent, options);
}

Result<Stage> Stage::createAt(const Fd& parent, const std::string& parentPath, const StageOptions& options) {
  Fd folder = MX_TRY(current().openAt(parent, ".", {.folder = true}));
  return make(std::move(folder), parentPath, options);
}

Result<Stage> Stage::make(Fd parent, std::string parentPath, const StageOptions& o) {
  FileSystem& fs = current();
  const StageKind kind = o.name.kind;
  const bool folder = kind == StageKind::Folder;
  const uint32_t mode = o.mode != 0 ? o.mode : folder ? 0700 : 0600;
  for (int attempt = 0;; ++attempt) {
    const std::string name = drawName(o.name);
    const std::string shown = path::join({parentPath, name});
    if (attempt > kAttempts) return fail(Error::fromErrno("создание " + goQuote(shown), EEXIST));
    // A name already taken is drawn again, a hundred times at most.
    auto failed = [&](int err) {
      return err != EEXIST || attempt >= kAttempts ? std::optional(Error::fromErrno("создание " + goQuote(shown), err))
                                                   : std::nullopt;
    };
    Result<Fd> fd = fail(Error::fromErrno(shown, EBADF));
    if (folder) {
      if (auto made = fs.makeFolderAt(parent, name, mode); !made) {
        if (auto e = failed(made.error().sysErrno())) return fail(*e);
        continue;
      }
      fd = fs.openAt(parent, name, openOf(StageKind::Folder, Access::Read));
      // Gone or replaced already: a sweep took it before it was locked.
      if (!fd && (fd.error().sysErrno() == ENOENT || fd.error().sysErrno() == ELOOP)) continue;
      if (!fd) {
        (void)fs.unlinkAt(parent, name, true);
        return fail(Error::fromErrno("создание " + goQuote(shown), fd.error().sysErrno()));
      }
    } else {
      fd = fs.openAt(parent, name,
                     {.access = Access::ReadWrite, .create = true, .exclusive = true, .noFollow = true, .mode = mode});
      if (!fd) {
        if (auto e = failed(fd.error().sysErrno())) return fail(*e);
        continue;
      }
    }
    // Locked before anything goes in. Held by a sweep that came between
    // the creation and the lock: the sweep removes it; draw another name.
    // Where the file system has no locks a sweep takes a stage only by its
    // age (kLeftoverAge), so a fresh one is safe without.
    if (auto locked = fs.lock(*fd, o.lock, false); !locked && locked.error().is(ErrBusy)) continue;
    if (!stillNamed(fs, parent, name, *fd)) continue;
    Fd self(fd->release(), shown);  // named by its whole path in errors
    return Stage(std::move(parent), std::move(parentPath), name, std::move(self), kind, o.lock, o.flushOnRemove);
  }
}

Result<Stage> Stage::open(const std::string& path, LockMode mode, bool wait) {
  FileSystem& fs = current();
  const std::string parentPath = path::dir(path);
  const std::string name = path::base(path);
  Fd parent = MX_TRY(fs.open(parentPath, {.folder = true}));
  const FileInfo info = MX_TRY(fs.statAt(parent, name, false));
  if (info.type != FileType::Folder && info.type != FileType::Regular)
    return fail(Error::fromErrno("открытие " + goQuote(path), ELOOP));
  if (info.owner != ::geteuid()) return fail(Error::fromErrno("открытие " + goQuote(path), EPERM));
  const StageKind kind = info.type == FileType::Folder ? StageKind::Folder : StageKind::File;
  auto fd = openToLock(fs, parent, name, kind);
  if (!fd) return fail(fd.error());
  MX_CHECK(fs.lock(*fd, mode, wait));
  // A lock on what a sweep has removed or renamed aside meanwhile proves
  // nothing.
  if (!stillNamed(fs, parent, name, *fd)) return fail(Error::fromErrno("открытие " + goQuote(path), ENOENT));
  Fd self(fd->release(), path);
  return Stage(std::move(parent), parentPath, name, std::move(self), kind, mode, true);
}

Result<void> Stage::remove() { return removeHeld(true); }

Result<void> Stage::removeHeld(bool retake) {
  if (!self_) return {};
  FileSystem& fs = current();
  if (mode_ == LockMode::Shared) {
    auto upgraded = fs.lock(self_, LockMode::Exclusive, false);
    if (!upgraded && !locksMissing(upgraded.error())) {
      if (!retake) {
        self_.reset();
        return fail(upgraded.error());
      }
      // flock drops the shared lock before it tries the exclusive one, so a
      // refused upgrade leaves nothing held: take the shared one back. The
      // others may let go in between, and a sweep then take the stage: held
      // again, it is ours only while still under its name.
      (void)fs.lock(self_, LockMode::Shared, true);
      if (!stillNamed(fs, parent_, name_, self_)) {
        self_.reset();
        return {};
      }
      return fail(upgraded.error());
    }
    mode_ = LockMode::Exclusive;
  }
  // Renamed or replaced by someone else: not ours to remove any more.
  if (!stillNamed(fs, parent_, name_, self_)) {
    self_.reset();
    return {};
  }
  if (kind_ == StageKind::File) {
    auto gone = fs.unlinkAt(parent_, name_, false);
    if (!gone && gone.error().sysErrno() != ENOENT) return fail(gone.error());
    self_.reset();
    return {};
  }
  if (!removingName(name_)) {
    name_ = MX_TRY(renameAside(parent_, name_, asideName()));
    path_ = path::join({parentPath_, name_});
    if (flushOnRemove_) MX_CHECK(fs.syncFolder(parentPath_));
  }
  MX_CHECK(removeTreeAt(parent_, name_, path_));
  self_.reset();
  return {};
}

Fd Stage::keep() {
  parent_.reset();
  return std::move(self_);
}

namespace {

// Visits what sweepStages takes, each held locked during visit; stops when
// visit returns false. An empty prefix takes the aside leftovers only.
template <typename Visit>
int eachSweepable(const Fd& parent, const SweepOptions& o, Visit visit) {
  FileSystem& fs = current();
  auto names = fs.listAt(parent);
  if (!names) return 0;
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  const int64_t cutoff = o.olderThan ? (now - o.olderThan->count()) * 1'000'000'000 : 0;
  const int64_t unlockedCutoff = (now - o.olderThan.value_or(kLeftoverAge).count()) * 1'000'000'000;
  const uint32_t me = ::geteuid();
  int taken = 0;
  for (const std::string& name : *names) {
    const bool aside = removingName(name);
    if (!aside && (o.name.prefix.empty() || !hasShape(name, o.name))) continue;
    auto st = fs.statAt(parent, name, false);
    if (!st || st->owner != me) continue;
    if (st->type != FileType::Folder && st->type != FileType::Regular) continue;
    const StageKind kind = st->type == FileType::Folder ? StageKind::Folder : StageKind::File;
    if (!aside && !o.anyKind && kind != o.name.kind) continue;
    auto fd = openToLock(fs, parent, name, kind);
    if (!fd) continue;
    // Where the file system has no locks no owner can prove itself alive,
    // and only the age tells.
    bool unlocked = false;
    if (auto locked = fs.lock(*fd, LockMode::Exclusive, false); !locked) {
      if (!locksMissing(locked.error())) continue;
      unlocked = true;
    }
    if (!stillNamed(fs, parent, name, *fd)) continue;
    Fd inner;
    if (!aside && kind == StageKind::Folder && !o.lockFile.empty()) {
      auto lf = openToLock(fs, *fd, o.lockFile, StageKind::File);
      if (lf) {
        if (auto locked = fs.lock(*lf, LockMode::Exclusive, false); !locked) {
          if (!locksMissing(locked.error())) continue;
          unlocked = true;
        }
        inner = std::move(*lf);
      } else if (lf.error().sysErrno() != ENOENT) {
        continue;
      }
    }
    if (!aside && kind == StageKind::Folder && !o.keepMark.empty()) {
      auto mark = fs.statAt(*fd, o.keepMark, false);
      if (mark || mark.error().sysErrno() != ENOENT) continue;
    }
    if (unlocked || (!aside && o.olderThan)) {
      auto newest = newestChange(fs, *fd, kDepth);
      if (!newest || *newest >= (unlocked ? unlockedCutoff : cutoff)) continue;
    }
    ++taken;
    if (!visit(name, kind, *fd)) break;
  }
  return taken;
}

}  // namespace

int sweepStagesAt(const Fd& parent, const std::string& parentPath, const SweepOptions& o) {
  FileSystem& fs = current();
  int removed = 0;
  eachSweepable(parent, o, [&](const std::string& name, StageKind kind, const Fd&) {
    if (kind == StageKind::File) {
      if (fs.unlinkAt(parent, name, false)) ++removed;
      return true;
    }
    std::string gone = name;
    if (!removingName(name)) {
      auto aside = renameAside(parent, name, asideName());
      if (!aside) return true;
      gone = std::move(*aside);
      // Left aside when the rename cannot be made sure of: the next sweep
      // takes it.
      if (!fs.syncFolder(parentPath)) return true;
    }
    if (removeTreeAt(parent, gone, path::join({parentPath, gone}))) ++removed;
    return true;
  });
  return removed;
}

int sweepStages(const std::string& parent, const SweepOptions& o) {
  auto folder = current().open(parent, {.folder = true});
  if (!folder) return 0;
  return sweepStagesAt(*folder, parent, o);
}

int sweepAsides(const std::string& parent) { return sweepStages(parent, {}); }

SweepOptions leftoverSweep(const StageName& name, std::chrono::seconds maxAge) {
  SweepOptions o{.name = name, .anyKind = true, .olderThan = maxAge};
  o.name.randomChars = 0;
  return o;
}

bool hasStagesToSweep(const std::string& parent, const SweepOptions& o) {
  auto folder = current().open(parent, {.folder = true});
  if (!folder) return false;
  return eachSweepable(*folder, o, [](const std::string&, StageKind, const Fd&) { return false; }) > 0;
}

}  // namespace molvex::fs
