/*
 * Performs file operations on relative paths without letting a link lead them out of one folder.
 * An operation on a name first calls ready, which refuses a moved or closed root; parent then
 * checks the path, splits off the last name and has resolveFolder open the folder above it. The
 * work itself is done by the layer's *At calls on that open folder, so a path changed in the
 * meantime cannot redirect it. resolveFolder uses openat2 and, once the kernel has answered
 * ENOSYS, a walk part by part; the answer is remembered for the process in gOpenat2.
 */
#include "platform/fs/root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "base/quote.h"

namespace molvex::fs {
namespace {

// 0: not tried yet, 1: the kernel has openat2, 2: it has not.
std::atomic<int> gOpenat2{0};
#ifdef MOLVEX_TEST_BUILD
std::atomic<bool> gForceWalk{false};
#endif

Error sysError(std::string_view verb, const std::string& rel, int err) {
  return Error::fromErrno(std::string(verb) + " " + goQuote(rel), err);
}

// A relative path of non-empty parts other than "." and "..".
bool validRel(const std::string& rel) {
  if (rel.empty() || rel.front() == '/' || rel.back() == '/') return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string_view part(rel.data() + start, end - start);
    // An empty part comes from a double slash, as in "a//b". ".." must be refused here because
    // O_NOFOLLOW in the walk does not stop it from climbing out.
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Expects a path that validRel accepts: "a/b/c" gives "a", "b" and "c", while an empty path would
// give one empty part.
std::vector<std::string> partsOf(const std::string& rel) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    parts.emplace_back(rel.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// openat2 beneath the folder refusing every link; -1 with errno, ENOSYS
// where the kernel lacks it.
int openBeneath(int folder, const std::string& rel, int flags) {
  // Zeroed because openat2 rejects a mode without a creating flag.
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, folder, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

// O_NOFOLLOW guards only the last part of a path, which is why the walk opens one part at a time.
const OpenOptions kWalkFolder{.noFollow = true, .folder = true};

}  // namespace

#ifdef MOLVEX_TEST_BUILD
void Root::forceWalk(bool on) { gForceWalk = on; }
#endif

Result<Root> Root::open(const std::string& folder) {
  Fd fd = MX_TRY(current().open(folder, OpenOptions{.folder = true}));
  return Root(std::move(fd), folder);
}

Root::~Root() = default;

// fd_ is null after a move and holds no descriptor after close; both give EBADF instead of a null
// dereference.
Result<void> Root::ready(const std::string& rel) const {
  if (!fd_ || !*fd_) return fail(sysError("операция с", rel, EBADF));
  return {};
}

// An open folder at rel ("" is the root itself), no link followed.
Result<Fd> Root::resolveFolder(const std::string& rel) const {
  // Opening "." gives the caller a descriptor with its own offset, so closing or listing it leaves
  // the root's handle alone.
  if (rel.empty() || rel == ".") return current().openAt(*fd_, ".", OpenOptions{.folder = true});
  if (!validRel(rel)) return fail(sysError("открытие папки", rel, EINVAL));
  bool walk = gOpenat2.load() == 2;
#ifdef MOLVEX_TEST_BUILD
  walk = walk || gForceWalk.load();
#endif
  if (!walk) {
    int fd = openBeneath(fd_->get(), rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      gOpenat2 = 1;
      return Fd(fd, rel);
    }
    // Only a missing openat2 leads to the walk; any other error, a refused link included, is the
    // final answer.
    if (errno != ENOSYS) return fail(sysError("открытие папки", rel, errno));
    gOpenat2 = 2;
  }
  Fd cur = MX_TRY(current().openAt(*fd_, ".", OpenOptions{.folder = true}));
  // The next folder is opened relative to cur before the assignment closes the old one, so the
  // walk holds two descriptors at most.
  for (const std::string& part : partsOf(rel)) cur = MX_TRY(current().openAt(cur, part, kWalkFolder));
  return cur;
}

// "a/b/c" gives the folder "a/b" and the name "c"; a bare "c" gives an empty dir, which is the
// root itself.
Result<Root::Parent> Root::parent(const std::string& rel) const {
  if (!validRel(rel)) return fail(sysError("операция с", rel, EINVAL));
  size_t slash = rel.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  Fd folder = MX_TRY(resolveFolder(dir));
  return Parent{std::move(folder), std::move(name)};
}

Result<FileInfo> Root::lstat(const std::string& rel) const {
  MX_CHECK(ready(rel));
  Parent p = MX_TRY(parent(rel));
  // Not followed: a link is reported as a link.
  return current().statAt(p.folder, p.name, false);
}

Result<Fd> Root::openFolder(const std::string& rel) const {
  MX_CHECK(ready(rel));
  return resolveFolder(rel);
}

Result<Fd> Root::openRead(const std::string& rel) const {
  OpenedFile opened = MX_TRY(openReadInFolder(rel));
  return std::move(opened.file);
}

Result<Root::OpenedFile> Root::openReadInFolder(const std::string& rel) const {
  MX_CHECK(ready(rel));
  Parent p = MX_TRY(parent(rel));
  // nonBlock lets the open of a FIFO return at once, so that regularOnly can refuse it instead of
  // waiting for a writer.
  Fd file =
      MX_TRY(current().openAt(p.folder, p.name, OpenOptions{.noFollow = true, .nonBlock = true, .regularOnly = true}));
  return OpenedFile{std::move(p.folder), std::move(p.name), std::move(file)};
}

Result<Fd> Root::create(const std::string& rel, uint32_t mode) const {
  MX_CHECK(ready(rel));
  Parent p = MX_TRY(parent(rel));
  return current().openAt(
      p.folder, p.name,
      OpenOptions{.access = Access::Write, .create = true, .exclusive = true, .noFollow = true, .mode = mode});
}

// exclusive stays unset, since O_EXCL with O_TMPFILE would make linkUnnamed impossible.
Result<Fd> Root::createUnnamed(uint32_t mode) const {
  MX_CHECK(ready(""));
  return current().openAt(*fd_, ".", OpenOptions{.access = Access::ReadWrite, .unnamed = true, .mode = mode});
}

Result<void> Root::linkUnnamed(const Fd& file, const std::string& rel) const {
  MX_CHECK(ready(rel));
  Parent p = MX_TRY(parent(rel));
  return current().linkFile(file, p.folder, p.name);
}

Result<void> Root::makeFolder(const std::string& rel, uint32_t mode) const {
  MX_CHECK(ready(rel));
  Parent p = MX_TRY(parent(rel));
  return current().makeFolderAt(p.folder, p.name, mode);
}

// For "a/b" makes "a", then "a/b". After a failure the folders already made stay.
Result<void> Root::makeFolders(const std::string& rel, uint32_t mode) const {
  if (!validRel(rel)) return fail(sysError("создание папки", rel, EINVAL));
  std::string sofar;
  for (const std::string& part : partsOf(rel)) {
    sofar = sofar.empty() ? part : sofar + "/" + part;
    auto made = makeFolder(sofar, mode);
    if (made) continue;
    if (made.error().sysErrno() != EEXIST) return made;
    // EEXIST may also come from a file or a link. lstat does not follow, so even a link to a
    // folder ends in ENOTDIR.
    FileInfo info = MX_TRY(lstat(sofar));
    if (info.type != FileType::Folder) return fail(sysError("создание папки", sofar, ENOTDIR));
  }
  return {};
}

Result<void> Root::remove(const std::string& rel) const {
  MX_CHECK(ready(rel));
  Parent p = MX_TRY(parent(rel));
  // unlinkAt must be told whether the entry is a folder. If it changes type in between, the
  // removal fails.
  FileInfo info = MX_TRY(current().statAt(p.folder, p.name, false));
  return current().unlinkAt(p.folder, p.name, info.type == FileType::Folder);
}

// Goes depth first and stops at the first failure, leaving the rest. A link is removed itself,
// never entered. Each level keeps its parent folder open during the recursion, so a deep tree
// costs a descriptor per level.
Result<void> Root::removeAll(const std::string& rel) const {
  MX_CHECK(ready(rel));
  Parent p = MX_TRY(parent(rel));
  auto info = current().statAt(p.folder, p.name, false);
  if (!info) {
    if (info.error().sysErrno() == ENOENT) return {};
    return fail(info.error());
  }
  if (info->type == FileType::Folder) {
    // The names are collected before anything is deleted, so the removals cannot upset the
    // listing.
    std::vector<std::string> names = MX_TRY(list(rel));
    for (const std::string& n : names) MX_CHECK(removeAll(rel + "/" + n));
  }
  auto removed = current().unlinkAt(p.folder, p.name, info->type == FileType::Folder);
  // Someone else removed it after the look above, which is the result wanted.
  if (!removed && removed.error().sysErrno() == ENOENT) return {};
  return removed;
}

Result<void> Root::rename(const std::string& from, const std::string& to) const {
  // One check is enough for both paths, as they share the same root.
  MX_CHECK(ready(to));
  Parent a = MX_TRY(parent(from));
  Parent b = MX_TRY(parent(to));
  return current().renameAt(a.folder, a.name, b.folder, b.name);
}

Result<void> Root::link(const std::string& from, const std::string& to) const {
  MX_CHECK(ready(to));
  Parent a = MX_TRY(parent(from));
  Parent b = MX_TRY(parent(to));
  return current().linkAt(a.folder, a.name, b.folder, b.name);
}

Result<void> Root::setTimes(const std::string& rel, int64_t seconds) const {
  MX_CHECK(ready(rel));
  Parent p = MX_TRY(parent(rel));
  return current().setTimesAt(p.folder, p.name, seconds);
}

Result<std::vector<std::string>> Root::list(const std::string& rel) const {
  MX_CHECK(ready(rel));
  Fd folder = MX_TRY(resolveFolder(rel));
  return current().listAt(folder);
}

// A second close, or one on a moved root, succeeds.
Result<void> Root::close() {
  if (!fd_ || !*fd_) return {};
  return current().close(*fd_);
}

}  // namespace molvex::fs
