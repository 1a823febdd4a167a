/*
 * Wraps a real file system so that tests can make chosen calls fail, pause or kill the process,
 * and can afterwards roll the disk back to what had been flushed. An operation asks fault() first,
 * then calls real_, and if that succeeds records what a power loss could still undo. Three records
 * hold this: synced_ has the last flushed bytes of files with unflushed data, times_ the earlier
 * modification times, and changes_ the folder changes in order. sync() and syncFolder() strike
 * entries out, and dropUnflushed() applies what is left. Paths are normalized by norm() because
 * they serve as keys, and mu_ guards all of this state.
 */
#include "fakes/fault_fs.h"

#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/quote.h"

namespace molvex::test {
namespace {

namespace stdfs = std::filesystem;

// The err of a plan that kills instead of failing, and of one that pauses;
// no errno is negative.
constexpr int kKill = -1;
constexpr int kPause = -2;

// One spelling per file: lexically clean, the folder's links resolved (a
// root's folders are named by the kernel), the last element as it is.
std::string norm(const std::string& p) {
  // Works on the text alone: "/t/x/../a/" becomes "/t/a/", and the loop below takes off the last
  // slash, giving "/t/a".
  std::string n = stdfs::path(p).lexically_normal().string();
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  const stdfs::path path(n);
  // The root and a bare relative name have no folder to resolve and are returned as they stand.
  if (!path.has_parent_path() || path.parent_path() == path) return n;
  std::error_code ec;
  // Accepts folders that do not exist yet. If /t/d is a link to /t/e, "/t/d/f" becomes "/t/e/f"; f
  // itself is not followed, so a link is tracked under its own name.
  const stdfs::path parent = stdfs::weakly_canonical(path.parent_path(), ec);
  if (ec) return n;
  return (parent / path.filename()).string();
}
std::string folderOf(const std::string& p) {
  std::string n = norm(p);
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return stdfs::path(n).parent_path().string();
}

// Does not follow links: a link, a folder or a missing name gives nullopt, while an empty file
// gives an empty string. Callers use this to decide whether there is content to restore.
std::optional<std::string> bytesOf(const std::string& path) {
  std::error_code ec;
  if (!stdfs::is_regular_file(stdfs::symlink_status(path, ec))) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Rewrites an existing file in place, so its other hard links see the restored bytes too; a
// missing file is created.
void put(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A link whose target is gone still counts as present, since the name is taken. A failed lookup
// counts as absent.
bool present(const std::string& path) {
  std::error_code ec;
  return stdfs::symlink_status(path, ec).type() != stdfs::file_type::not_found && !ec;
}

// The context the real layer would give, so callers' texts come out as in
// a real failure.
std::string faultContext(fs::Call kind, const std::string& path) {
  const std::string q = goQuote(path);
  switch (kind) {
    case fs::Call::Open:
      return "открытие " + q;
    case fs::Call::Read:
      return "чтение " + q;
    case fs::Call::Write:
      return "запись " + q;
    case fs::Call::Sync:
      return "сброс " + q + " на диск";
    case fs::Call::SyncFolder:
      return "сброс папки " + q + " на диск";
    case fs::Call::Close:
      return "закрытие " + q;
    case fs::Call::Rename:
      return "замена " + q;
    case fs::Call::Link:
      return "создание ссылки " + q;
    case fs::Call::Unlink:
      return "удаление " + q;
    case fs::Call::List:
      return "чтение папки " + q;
    case fs::Call::Stat:
      return "чтение сведений о " + q;
    case fs::Call::MakeFolder:
      return "создание папки " + q;
    case fs::Call::SetTimes:
      return "установка времени " + q;
    case fs::Call::SetMode:
      return "изменение прав " + q;
    case fs::Call::Resolve:
      return "определение пути " + q;
    case fs::Call::Symlink:
      return "создание ссылки " + q;
    case fs::Call::ReadLink:
      return "чтение ссылки " + q;
    case fs::Call::Lock:
      return "блокировка " + q;
    case fs::Call::ReadAt:
      return "чтение " + q;
  }
  return q;
}

// The feature an open or a rename needs, if any.
std::optional<fs::Feature> unnamedNeed(const fs::OpenOptions& o) {
  return o.unnamed ? std::optional(fs::Feature::Unnamed) : std::nullopt;
}
std::optional<fs::Feature> flagsNeed(const fs::RenameOptions& o) {
  return o.noReplace || o.exchange ? std::optional(fs::Feature::RenameFlags) : std::nullopt;
}

Error unnamedRefused(const std::string& path) {
  return fs::featureError(faultContext(fs::Call::Open, path), EOPNOTSUPP, fs::Feature::Unnamed);
}

}  // namespace

// The plan fires at the n-th call of this kind whose path contains match. n is raised to at least
// 1 because a remaining count of 0 marks a plan that never runs out.
void FaultFileSystem::failCall(fs::Call kind, int n, int err, std::string match) {
  std::lock_guard lock(mu_);
  plans_.push_back({kind, std::max(n, 1), err, std::move(match)});
}

void FaultFileSystem::killAtCall(fs::Call kind, int n, std::string match) {
  failCall(kind, n, kKill, std::move(match));
}

void FaultFileSystem::pauseAtCall(fs::Call kind, int n, std::string match, std::function<void()> pause) {
  // Kept in the same list as the failing plans and told apart by kPause. The function runs once,
  // in the thread that makes the n-th matching call.
  std::lock_guard lock(mu_);
  plans_.push_back({kind, std::max(n, 1), kPause, std::move(match), std::move(pause)});
}

void FaultFileSystem::refuseUnnamed(bool on) {
  std::lock_guard lock(mu_);
  refuseUnnamed_ = on;
}

void FaultFileSystem::killAfterRename(int n, std::string match) {
  std::lock_guard lock(mu_);
  // A separate list, because these plans are checked after the real rename and must not stop it
  // from happening.
  afterPlans_.push_back({fs::Call::Rename, std::max(n, 1), kKill, std::move(match)});
}

void FaultFileSystem::withoutExchange() {
  std::lock_guard lock(mu_);
  noExchange_ = true;
}

void FaultFileSystem::withoutRenameFlags() {
  std::lock_guard lock(mu_);
  noRenameFlags_ = true;
}

void FaultFileSystem::withoutLocks() {
  std::lock_guard lock(mu_);
  noLocks_ = true;
}

void FaultFileSystem::nfsV4Locks() {
  std::lock_guard lock(mu_);
  nfsV4_ = true;
}

void FaultFileSystem::failAlways(fs::Call kind, int err, std::string match) {
  std::lock_guard lock(mu_);
  // The 0 makes fault() apply the plan to each matching call without counting down or removing it.
  plans_.push_back({kind, 0, err, std::move(match)});
}

// Drops the plans only. The call counts, the refusals set by the without...() methods and the
// record of unflushed changes stay in force.
void FaultFileSystem::clearFaults() {
  std::lock_guard lock(mu_);
  plans_.clear();
  afterPlans_.clear();
}

void FaultFileSystem::listOrder(ListOrder order, uint32_t seed) {
  std::lock_guard lock(mu_);
  order_ = order;
  seed_ = seed;
}

std::vector<std::string> FaultFileSystem::ordered(std::vector<std::string> names) const {
  ListOrder order;
  uint32_t seed;
  {
    // The settings are copied so that the sorting below runs without the lock.
    std::lock_guard lock(mu_);
    order = order_;
    seed = seed_;
  }
  if (order == ListOrder::AsIs) return names;
  // Sorting first removes the disk's own order, so a shuffle depends on nothing but the names and
  // the seed and can be repeated.
  std::sort(names.begin(), names.end());
  if (order == ListOrder::Reversed) std::reverse(names.begin(), names.end());
  if (order == ListOrder::Shuffled) std::shuffle(names.begin(), names.end(), std::mt19937(seed));
  return names;
}

int FaultFileSystem::calls(fs::Call kind) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(kind);
  return it == counts_.end() ? 0 : it->second;
}

int FaultFileSystem::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

// Decides the fate of one call: nullopt lets it through to the real file system. Callers must not
// hold mu_, and must call this before they change anything, so that a planned failure leaves the
// disk and the records as they were.
std::optional<Error> FaultFileSystem::fault(fs::Call kind, const std::string& path, std::optional<fs::Feature> needed,
                                            bool accessRefused) {
  std::unique_lock lock(mu_);
  // Counted before the plans are looked at, so calls() includes the calls that were made to fail.
  ++counts_[kind];
  // A pause runs first, unlocked; the other plans then see the call too.
  for (auto it = plans_.begin(); it != plans_.end(); ++it) {
    if (it->err != kPause || it->kind != kind || path.find(it->match) == std::string::npos) continue;
    // With n = 3 the first two matching calls bring the count to 2 and 1 and pass; the third
    // brings it to 0 and fires.
    if (--it->remaining > 0) continue;
    // Moved out before the erase, which destroys the plan. mu_ is then released, because the
    // function may use this file system itself and would otherwise block on the lock.
    std::function<void()> pause = std::move(it->pause);
    plans_.erase(it);
    ++fired_;
    lock.unlock();
    pause();
    lock.lock();
    // The function may have changed plans_, so the iterator is not used again and the next loop
    // starts afresh. One call runs at most one pause.
    break;
  }
  for (auto it = plans_.begin(); it != plans_.end(); ++it) {
    if (it->err == kPause || it->kind != kind || path.find(it->match) == std::string::npos) continue;
    bool always = it->remaining == 0;
    // A plan that fires returns at once, so later plans do not count that call. Two plans with n =
    // 1 for the same kind therefore fail two calls in a row, not the same one twice.
    if (!always && --it->remaining > 0) continue;
    int err = it->err;
    // The process ends here with no destructors run and no buffers flushed, as in a real kill.
    if (err == kKill) ::raise(SIGKILL);
    if (!always) plans_.erase(it);
    ++fired_;
    // For a lock these codes mean that another holder has it, so the caller gets ErrBusy, not an
    // errno error.
    if (kind == fs::Call::Lock && (err == EWOULDBLOCK || err == EAGAIN)) return fs::ErrBusy;
    if (needed) return fs::featureError(faultContext(kind, path), err, *needed, accessRefused);
    return Error::fromErrno(faultContext(kind, path), err);
  }
  return std::nullopt;
}

bool FaultFileSystem::locksMissing() const {
  std::lock_guard lock(mu_);
  return noLocks_;
}

bool FaultFileSystem::nfsV4() const {
  std::lock_guard lock(mu_);
  return nfsV4_;
}

bool FaultFileSystem::refusesUnnamed() const {
  std::lock_guard lock(mu_);
  return refuseUnnamed_;
}

std::optional<Error> FaultFileSystem::renameFlagsMissing(const fs::RenameOptions& o, const std::string& path) {
  std::lock_guard lock(mu_);
  // A missing exchange refuses only exchanging renames; missing rename flags refuse noReplace as
  // well. A plain rename passes either way.
  const bool refused = (o.exchange && noExchange_) || ((o.exchange || o.noReplace) && noRenameFlags_);
  if (!refused) return std::nullopt;
  return fs::featureError(faultContext(fs::Call::Rename, path), EINVAL, fs::Feature::RenameFlags);
}

void FaultFileSystem::afterRename(const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = afterPlans_.begin(); it != afterPlans_.end(); ++it) {
    // Counts only renames that succeeded: with n = 2 the first match leaves 1 and the second
    // leaves 0, which kills the process with the new name already in place.
    if (path.find(it->match) == std::string::npos || --it->remaining > 0) continue;
    ::raise(SIGKILL);
  }
}

// Finds the path used as key for an open descriptor. The remembered name counts only if device and
// inode are still those seen at opening, because the system gives out the number of a closed
// descriptor again.
std::string FaultFileSystem::pathOf(const fs::Fd& fd) const {
  struct stat st {};
  const bool seen = ::fstat(fd.get(), &st) == 0;
  {
    std::lock_guard lock(mu_);
    auto it = paths_.find(fd.get());
    if (it != paths_.end() && seen && it->second.device == static_cast<uint64_t>(st.st_dev) &&
        it->second.inode == static_cast<uint64_t>(st.st_ino))
      return it->second.path;
  }
  // Opened around the double (a root resolves its folders in the kernel),
  // or the number reused since: the name the kernel has for it.
  char buf[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  // readlink() adds no terminating zero, so the string is built from the returned length. A result
  // without a leading slash, as for a pipe, is no path and falls through to the descriptor's own
  // name.
  const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf - 1);
  if (n > 0 && buf[0] == '/') return norm(std::string(buf, static_cast<size_t>(n)));
  return fd.name();
}

std::string FaultFileSystem::pathAt(const fs::Fd& folder, const std::string& name) const {
  // An absolute name ignores the folder, as the system's own "at" calls do.
  if (!name.empty() && name.front() == '/') return norm(name);
  return norm(pathOf(folder) + "/" + name);
}

void FaultFileSystem::remember(const fs::Fd& fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  std::lock_guard lock(mu_);
  // Overwrites whatever an earlier descriptor with this number left behind.
  paths_[fd.get()] = {norm(path), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<fs::Fd> FaultFileSystem::open(const std::string& path, const fs::OpenOptions& o) {
  // Plans are matched here against the path as the caller wrote it; openAt() matches them against
  // the joined, normalized path.
  if (auto e = fault(fs::Call::Open, path, unnamedNeed(o))) return fail(*e);
  if (o.unnamed && refusesUnnamed()) return fail(unnamedRefused(path));
  const std::string full = norm(path);
  // This and the old bytes must be read before the real open, which may create the file or empty
  // it.
  bool existed = present(full);
  std::optional<std::string> before = o.truncate ? bytesOf(full) : std::nullopt;
  auto fd = real_.open(path, o);
  if (!fd) return fd;
  remember(*fd, full);
  std::lock_guard lock(mu_);
  if (!existed) {
    changes_.push_back({Change::Created, full, "", std::nullopt});
    // A new file has no flushed data, so its fallback content is empty. The name and the data are
    // recorded separately, since syncFolder() settles the one and sync() the other.
    synced_.emplace(full, "");
  } else if (before && !synced_.count(full)) {
    // Kept only if no entry exists: after an earlier unflushed write the present bytes are not
    // what the disk would be left with.
    synced_.emplace(full, *before);
  }
  return fd;
}

Result<fs::Fd> FaultFileSystem::openAt(const fs::Fd& folder, const std::string& name, const fs::OpenOptions& o) {
  const std::string full = pathAt(folder, name);
  if (auto e = fault(fs::Call::Open, full, unnamedNeed(o))) return fail(*e);
  if (o.unnamed && refusesUnnamed()) return fail(unnamedRefused(full));
  // A file without a name leaves nothing behind to undo; once linked it
  // is the root's to track.
  if (o.unnamed) return real_.openAt(folder, name, o);
  bool existed = present(full);
  std::optional<std::string> before = o.truncate ? bytesOf(full) : std::nullopt;
  auto fd = real_.openAt(folder, name, o);
  if (!fd) return fd;
  // Not reached for unnamed files; pathOf() finds those by the kernel's name until linkFile()
  // remembers them.
  remember(*fd, full);
  std::lock_guard lock(mu_);
  if (!existed) {
    changes_.push_back({Change::Created, full, "", std::nullopt});
    synced_.emplace(full, "");
  } else if (before && !synced_.count(full)) {
    synced_.emplace(full, *before);
  }
  return fd;
}

Result<size_t> FaultFileSystem::read(const fs::Fd& fd, char* buffer, size_t size) {
  if (auto e = fault(fs::Call::Read, pathOf(fd))) return fail(*e);
  return real_.read(fd, buffer, size);
}

Result<size_t> FaultFileSystem::readAt(const fs::Fd& fd, uint64_t offset, char* buffer, size_t size) {
  if (auto e = fault(fs::Call::ReadAt, pathOf(fd))) return fail(*e);
  return real_.readAt(fd, offset, buffer, size);
}

Result<void> FaultFileSystem::lock(const fs::Fd& fd, fs::LockMode mode, bool wait) {
  const std::string path = pathOf(fd);
  // Worked out before the plan is asked, so that a planned failure can carry it as well.
  const bool accessRefused = fs::lockNeedsOtherAccess(fd, mode);
  if (auto e = fault(fs::Call::Lock, path, fs::Feature::Locks, accessRefused)) return fail(*e);
  const std::string context = faultContext(fs::Call::Lock, path);
  if (locksMissing()) return fail(fs::featureError(context, ENOLCK, fs::Feature::Locks));
  struct stat st {};
  // Refuses only regular files; a lock on a folder still goes to the real file system.
  if (nfsV4() && accessRefused && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
    return fail(fs::featureError(context, EBADF, fs::Feature::Locks, true));
  return real_.lock(fd, mode, wait);
}

Result<void> FaultFileSystem::writeAll(const fs::Fd& fd, std::string_view data) {
  const std::string path = pathOf(fd);
  if (auto e = fault(fs::Call::Write, path)) return fail(*e);
  {
    std::lock_guard lock(mu_);
    // Saves the content from before the first unflushed write. If "a" is flushed and then "b" and
    // "c" are written, the entry stays "a" until sync() removes it.
    if (!synced_.count(path)) synced_.emplace(path, bytesOf(path).value_or(""));
  }
  return real_.writeAll(fd, data);
}

// A read of from and a write of to, each of which can be made to fail.
Result<uint64_t> FaultFileSystem::copyRange(const fs::Fd& from, uint64_t offset, const fs::Fd& to, uint64_t length) {
  if (auto e = fault(fs::Call::Read, pathOf(from))) return fail(*e);
  // The write plans are asked second, so a call stopped by a read plan is not counted as a write.
  const std::string path = pathOf(to);
  if (auto e = fault(fs::Call::Write, path)) return fail(*e);
  {
    std::lock_guard lock(mu_);
    if (!synced_.count(path)) synced_.emplace(path, bytesOf(path).value_or(""));
  }
  return real_.copyRange(from, offset, to, length);
}

Result<void> FaultFileSystem::sync(const fs::Fd& fd) {
  const std::string path = pathOf(fd);
  if (auto e = fault(fs::Call::Sync, path)) return fail(*e);
  MX_CHECK(real_.sync(fd));
  std::lock_guard lock(mu_);
  // Reached only if the real flush succeeded; after a failure the data still counts as unflushed.
  // A new name stays pending in changes_ until its folder is flushed.
  synced_.erase(path);
  times_.erase(path);
  return {};
}

Result<void> FaultFileSystem::close(fs::Fd& fd) {
  // Taken first, because the descriptor can no longer be looked up once it is closed.
  const std::string path = pathOf(fd);
  if (auto e = fault(fs::Call::Close, path)) {
    // A planned failure still gives up the descriptor, so the caller is not left holding an open
    // one.
    fd.reset();
    return fail(*e);
  }
  return real_.close(fd);
}

// lstat, stat, fstat and statAt all count as Call::Stat, so a plan for the n-th Stat counts them
// together.
Result<fs::FileInfo> FaultFileSystem::lstat(const std::string& path) {
  if (auto e = fault(fs::Call::Stat, path)) return fail(*e);
  return real_.lstat(path);
}

Result<fs::FileInfo> FaultFileSystem::stat(const std::string& path) {
  if (auto e = fault(fs::Call::Stat, path)) return fail(*e);
  return real_.stat(path);
}

Result<fs::FileInfo> FaultFileSystem::fstat(const fs::Fd& fd) {
  if (auto e = fault(fs::Call::Stat, pathOf(fd))) return fail(*e);
  return real_.fstat(fd);
}

Result<fs::FileInfo> FaultFileSystem::statAt(const fs::Fd& folder, const std::string& name, bool follow) {
  if (auto e = fault(fs::Call::Stat, pathAt(folder, name))) return fail(*e);
  return real_.statAt(folder, name, follow);
}

Result<std::string> FaultFileSystem::resolve(const std::string& path) {
  if (auto e = fault(fs::Call::Resolve, path)) return fail(*e);
  return real_.resolve(path);
}

// Moves the records to the new name after a successful rename. If "/t/f" is new and unflushed and
// replaces "/t/g", the empty fallback of f moves to g, and the old bytes of g go into the change.
// Flushing only the folder would then leave g empty after dropUnflushed(), as when a program
// forgets to sync before renaming.
void FaultFileSystem::renamed(const std::string& from, const std::string& to, std::optional<std::string> replaced) {
  std::lock_guard lock(mu_);
  if (auto it = synced_.find(to); it != synced_.end()) {
    // The bytes read before the rename were never flushed here, so the last flushed ones take
    // their place.
    if (replaced) replaced = it->second;
    synced_.erase(it);
  }
  if (auto it = synced_.find(from); it != synced_.end()) {
    std::string bytes = std::move(it->second);
    synced_.erase(it);
    synced_.emplace(to, std::move(bytes));
  }
  // This time belonged to the file that was replaced; the entry of the moved file takes its place.
  if (auto it = times_.find(to); it != times_.end()) times_.erase(it);
  if (auto it = times_.find(from); it != times_.end()) {
    const int64_t before = it->second;
    times_.erase(it);
    times_.emplace(to, before);
  }
  // Open descriptors follow the file, so a later write or sync through them finds the entry under
  // its new key.
  for (auto& [fd, opened] : paths_)
    if (opened.path == from) opened.path = to;
  changes_.push_back({Change::Renamed, to, from, std::move(replaced)});
}

namespace {

// The entries at a and below it trade places with those at b.
template <class Map>
void swapBelow(Map& map, const std::string& a, const std::string& b) {
  // Entries are set aside and not put straight back, because a new key could meet one that has yet
  // to move, or be visited again and moved back.
  Map moved;
  for (auto it = map.begin(); it != map.end();) {
    const std::string& key = it->first;
    std::string to;
    // The added slash keeps neighbours out: "/t/ab" is not below "/t/a". Exchanging "/t/a" and
    // "/t/b" turns "/t/a/f" into "/t/b" + "/f".
    if (key == a || key.starts_with(a + "/")) {
      to = b + key.substr(a.size());
    } else if (key == b || key.starts_with(b + "/")) {
      to = a + key.substr(b.size());
    } else {
      ++it;
      continue;
    }
    moved.emplace(std::move(to), std::move(it->second));
    it = map.erase(it);
  }
  // merge() skips keys that exist, but all entries at or below both names have been taken out, so
  // nothing is lost.
  map.merge(moved);
}

}  // namespace

// Both sides may be folders, so everything recorded below them moves too. Nothing is overwritten,
// hence no saved bytes in the change.
void FaultFileSystem::exchanged(const std::string& a, const std::string& b) {
  std::lock_guard lock(mu_);
  swapBelow(synced_, a, b);
  swapBelow(times_, a, b);
  for (auto& [fd, opened] : paths_) {
    std::string& p = opened.path;
    if (p == a || p.starts_with(a + "/")) {
      p = b + p.substr(a.size());
    } else if (p == b || p.starts_with(b + "/")) {
      p = a + p.substr(b.size());
    }
  }
  changes_.push_back({Change::Exchanged, b, a, std::nullopt});
}

// The fallback content moves only if the old name is not on disk, as for a file opened without
// one. With an ordinary hard link the old name remains and keeps the entry.
void FaultFileSystem::linked(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  // A file given its first name takes its unflushed data along.
  if (auto it = synced_.find(from); it != synced_.end() && !present(from)) {
    std::string bytes = std::move(it->second);
    synced_.erase(it);
    synced_.emplace(to, std::move(bytes));
  }
  changes_.push_back({Change::Linked, to, from, std::nullopt});
}

Result<void> FaultFileSystem::rename(const std::string& from, const std::string& to, const fs::RenameOptions& o) {
  if (auto e = fault(fs::Call::Rename, to, flagsNeed(o))) return fail(*e);
  if (auto e = renameFlagsMissing(o, to)) return fail(*e);
  const std::string f = norm(from), t = norm(to);
  // Must be read before the rename, which destroys the target's content. An exchange makes no use
  // of it.
  auto replaced = bytesOf(t);
  MX_CHECK(real_.rename(from, to, o));
  if (o.exchange) {
    exchanged(f, t);
  } else {
    renamed(f, t, std::move(replaced));
  }
  afterRename(to);
  return {};
}

Result<void> FaultFileSystem::renameAt(const fs::Fd& fromFolder, const std::string& from, const fs::Fd& toFolder,
                                       const std::string& to, const fs::RenameOptions& o) {
  const std::string f = pathAt(fromFolder, from), t = pathAt(toFolder, to);
  if (auto e = fault(fs::Call::Rename, t, flagsNeed(o))) return fail(*e);
  if (auto e = renameFlagsMissing(o, t)) return fail(*e);
  auto replaced = bytesOf(t);
  MX_CHECK(real_.renameAt(fromFolder, from, toFolder, to, o));
  if (o.exchange) {
    exchanged(f, t);
  } else {
    renamed(f, t, std::move(replaced));
  }
  afterRename(t);
  return {};
}

Result<void> FaultFileSystem::link(const std::string& from, const std::string& to) {
  if (auto e = fault(fs::Call::Link, to)) return fail(*e);
  MX_CHECK(real_.link(from, to));
  std::lock_guard lock(mu_);
  changes_.push_back({Change::Linked, norm(to), norm(from), std::nullopt});
  return {};
}

Result<void> FaultFileSystem::symlink(const std::string& target, const std::string& path) {
  if (auto e = fault(fs::Call::Symlink, path)) return fail(*e);
  MX_CHECK(real_.symlink(target, path));
  std::lock_guard lock(mu_);
  // Recorded like a new file; undoing it removes the link and not its target.
  changes_.push_back({Change::Created, norm(path), "", std::nullopt});
  return {};
}

Result<std::string> FaultFileSystem::readLink(const std::string& path) {
  if (auto e = fault(fs::Call::ReadLink, path)) return fail(*e);
  return real_.readLink(path);
}

Result<void> FaultFileSystem::linkAt(const fs::Fd& fromFolder, const std::string& from, const fs::Fd& toFolder,
                                     const std::string& to) {
  const std::string f = pathAt(fromFolder, from), t = pathAt(toFolder, to);
  if (auto e = fault(fs::Call::Link, t)) return fail(*e);
  MX_CHECK(real_.linkAt(fromFolder, from, toFolder, to));
  linked(f, t);
  return {};
}

Result<void> FaultFileSystem::linkFile(const fs::Fd& file, const fs::Fd& folder, const std::string& name) {
  const std::string t = pathAt(folder, name);
  if (auto e = fault(fs::Call::Link, t)) return fail(*e);
  // The name under which writes so far were recorded. It is taken before the link is made, so that
  // linked() can move that entry to the new name.
  const std::string was = pathOf(file);
  MX_CHECK(real_.linkFile(file, folder, name));
  linked(was, t);
  // Without this, a later sync() through the descriptor would look under the old name and leave
  // the entry at the new one.
  remember(file, t);
  return {};
}

Result<void> FaultFileSystem::setTimesAt(const fs::Fd& folder, const std::string& name, int64_t seconds) {
  const std::string full = pathAt(folder, name);
  if (auto e = fault(fs::Call::SetTimes, full)) return fail(*e);
  struct stat st {};
  // The old time has to be read before the real call changes it; lstat() reads that of a link
  // itself.
  const bool known = ::lstat(full.c_str(), &st) == 0;
  MX_CHECK(real_.setTimesAt(folder, name, seconds));
  std::lock_guard lock(mu_);
  // Only the first change since the last flush is kept, in nanoseconds: 2 s and 5 ns become
  // 2'000'000'005.
  if (known && !times_.count(full))
    times_.emplace(full, static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  return {};
}

Result<void> FaultFileSystem::setMode(const std::string& path, uint32_t mode) {
  if (auto e = fault(fs::Call::SetMode, norm(path))) return fail(*e);
  // Mode changes are not recorded, so dropUnflushed() leaves them in place.
  return real_.setMode(path, mode);
}

Result<void> FaultFileSystem::setModeOf(const fs::Fd& fd, uint32_t mode) {
  if (auto e = fault(fs::Call::SetMode, pathOf(fd))) return fail(*e);
  return real_.setModeOf(fd, mode);
}

Result<void> FaultFileSystem::unlink(const std::string& path) {
  if (auto e = fault(fs::Call::Unlink, path)) return fail(*e);
  const std::string full = norm(path);
  auto bytes = bytesOf(full);
  MX_CHECK(real_.unlink(path));
  std::lock_guard lock(mu_);
  times_.erase(full);
  if (auto it = synced_.find(full); it != synced_.end()) {
    // What a power loss would bring back is the flushed content, not the bytes the file held when
    // it was removed.
    if (bytes) bytes = it->second;
    synced_.erase(it);
  }
  changes_.push_back({Change::Removed, full, "", std::move(bytes)});
  return {};
}

Result<void> FaultFileSystem::unlinkAt(const fs::Fd& folder, const std::string& name, bool isFolder) {
  const std::string full = pathAt(folder, name);
  if (auto e = fault(fs::Call::Unlink, full)) return fail(*e);
  auto bytes = isFolder ? std::nullopt : bytesOf(full);
  MX_CHECK(real_.unlinkAt(folder, name, isFolder));
  std::lock_guard lock(mu_);
  times_.erase(full);
  if (auto it = synced_.find(full); it != synced_.end()) {
    if (bytes) bytes = it->second;
    synced_.erase(it);
  }
  // In a removal, "/" in the from field marks a folder, which tells the undo to create a folder
  // and not a file.
  changes_.push_back({Change::Removed, full, isFolder ? "/" : "", std::move(bytes)});
  return {};
}

Result<void> FaultFileSystem::removeFolder(const std::string& path) {
  // Counts as Call::Unlink, so plans for that kind see folders and files alike.
  if (auto e = fault(fs::Call::Unlink, path)) return fail(*e);
  MX_CHECK(real_.removeFolder(path));
  std::lock_guard lock(mu_);
  changes_.push_back({Change::Removed, norm(path), "/", std::nullopt});
  return {};
}

Result<void> FaultFileSystem::makeFolder(const std::string& path, uint32_t mode) {
  if (auto e = fault(fs::Call::MakeFolder, path)) return fail(*e);
  MX_CHECK(real_.makeFolder(path, mode));
  std::lock_guard lock(mu_);
  changes_.push_back({Change::MadeFolder, norm(path), "", std::nullopt});
  return {};
}

Result<void> FaultFileSystem::makeFolderAt(const fs::Fd& folder, const std::string& name, uint32_t mode) {
  const std::string full = pathAt(folder, name);
  if (auto e = fault(fs::Call::MakeFolder, full)) return fail(*e);
  MX_CHECK(real_.makeFolderAt(folder, name, mode));
  std::lock_guard lock(mu_);
  changes_.push_back({Change::MadeFolder, full, "", std::nullopt});
  return {};
}

Result<std::vector<std::string>> FaultFileSystem::list(const std::string& path) {
  if (auto e = fault(fs::Call::List, path)) return fail(*e);
  return ordered(MX_TRY(real_.list(path)));
}

Result<std::vector<std::string>> FaultFileSystem::listAt(const fs::Fd& folder) {
  if (auto e = fault(fs::Call::List, pathOf(folder))) return fail(*e);
  return ordered(MX_TRY(real_.listAt(folder)));
}

Result<void> FaultFileSystem::syncFolder(const std::string& path) {
  if (auto e = fault(fs::Call::SyncFolder, path)) return fail(*e);
  MX_CHECK(real_.syncFolder(path));
  const std::string folder = norm(path);
  std::lock_guard lock(mu_);
  // Strikes out the changes whose entry lies directly in this folder. Making "/t/d" is settled by
  // flushing "/t", not "/t/d". File data in synced_ is untouched, as flushing a folder does not
  // flush its files.
  std::erase_if(changes_, [&](Change& c) {
    const bool between = c.kind == Change::Renamed || c.kind == Change::Exchanged;
    if (!between || folderOf(c.from) == folderOf(c.path)) return folderOf(c.path) == folder;
    // A rename between folders stays pending until both are flushed.
    if (folderOf(c.path) == folder) c.toFlushed = true;
    // For a rename from "/t/a/f" to "/t/b/f", flushing "/t/b" sets only toFlushed; the change is
    // dropped once "/t/a" is flushed too, in either order.
    if (folderOf(c.from) == folder) c.fromFlushed = true;
    return c.toFlushed && c.fromFlushed;
  });
  return {};
}

// Puts the disk into the state a power loss could leave, working on it directly so that no plan
// fires or counts. The data goes back before the names, because synced_ and times_ are keyed by
// the present names, which the undoing of renames takes away.
void FaultFileSystem::dropUnflushed() {
  std::lock_guard lock(mu_);
  std::error_code ec;
  // File data first, at the names the files have now.
  for (const auto& [path, bytes] : synced_)
    if (bytesOf(path)) put(path, bytes);
  synced_.clear();
  for (const auto& [path, ns] : times_) {
    // Runs after the bytes were put back, since that writing sets a new time. 2'000'000'005 splits
    // into 2 s and 5 ns, and the access time gets the same value.
    const timespec was[2] = {{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)},
                             {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
    (void)::utimensat(AT_FDCWD, path.c_str(), was, AT_SYMLINK_NOFOLLOW);
  }
  times_.clear();
  // Newest first, because the names in a change are right only for the disk as it stood just after
  // it. A file created as f and renamed to g is first renamed back to f and then removed.
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
    const Change& c = *it;
    switch (c.kind) {
      case Change::Created:
      case Change::Linked:
        stdfs::remove(c.path, ec);
        break;
      case Change::MadeFolder:
        // Takes the contents along, even flushed ones: without the folder's own entry they cannot
        // be reached.
        stdfs::remove_all(c.path, ec);
        break;
      case Change::Renamed:
        // The file must move back before the replaced bytes are written, or they would overwrite
        // it.
        stdfs::rename(c.path, c.from, ec);
        if (c.replaced) put(c.path, *c.replaced);
        break;
      // An exchange is its own inverse, so the same call undoes it.
      case Change::Exchanged:
        (void)::renameat2(AT_FDCWD, c.from.c_str(), AT_FDCWD, c.path.c_str(), RENAME_EXCHANGE);
        break;
      // Removing "/t/d/f" and then "/t/d" is undone in reverse: the folder comes back empty, and
      // then f is written into it. Without saved bytes nothing is put back.
      case Change::Removed:
        if (c.from == "/")
          stdfs::create_directory(c.path, ec);
        else if (c.replaced)
          put(c.path, *c.replaced);
        break;
    }
  }
  changes_.clear();
}

}  // namespace molvex::test
