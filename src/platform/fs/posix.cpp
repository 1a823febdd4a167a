/*
 * Carries out the file-system layer's calls as Linux system calls and turns a failed errno into a
 * Result with a Russian context. Options become flags in openFlags and renameFlags, the call runs
 * inside retry where repeating it after a signal is right, and infoOf or checked handles what
 * comes back. Where a kernel or file system may lack an ability, lacksFeature sorts the errno, so
 * that the caller sees ErrorKind::Unsupported and can choose another way. Callers reach all this
 * through current(), which prefers an installed replacement to the one Posix object.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "base/quote.h"
#include "platform/fs/layer.h"

namespace molvex::fs {

// What lock returns when a no-wait attempt finds the file held, so a caller can tell contention
// from a real failure by its kind.
const Error ErrBusy("файл уже заблокирован", ErrorKind::Busy);

// Separates "this kernel or file system cannot do it" from a failure of the one call. The answer
// depends on the feature: EXDEV counts as lacking for CopyRange but is an ordinary error for
// RenameFlags. accessRefused matters for Locks alone.
bool lacksFeature(Feature feature, int err, bool accessRefused) {
  // EOPNOTSUPP and ENOTSUP are one value on Linux.
  switch (feature) {
    case Feature::RenameFlags:
      return err == EINVAL || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS;
    case Feature::Locks:
      // EBADF normally means a dead descriptor. It counts as missing support only when the
      // descriptor is open with the wrong access, as on NFS, where flock becomes a byte-range lock
      // that needs write access for an exclusive lock and read access for a shared one.
      return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EINVAL ||
             (err == EBADF && accessRefused);
    case Feature::Unnamed:
      // A kernel without O_TMPFILE sees only a folder opened for writing and answers EISDIR.
      return err == EOPNOTSUPP || err == ENOTSUP || err == EISDIR || err == EINVAL || err == ENOSYS;
    case Feature::CopyRange:
      // EXDEV is how a kernel refuses to copy between two file systems; a copy through a buffer
      // still works there.
      return err == EXDEV || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EINVAL;
  }
  return false;
}

// Sets the kind Unsupported when lacksFeature recognises err; otherwise fromErrno is left to pick
// the kind.
Error featureError(std::string_view context, int err, Feature feature, bool accessRefused) {
  if (lacksFeature(feature, err, accessRefused)) return Error::fromErrno(context, err, ErrorKind::Unsupported);
  return Error::fromErrno(context, err);
}

// Asked after an EBADF from flock. An exclusive lock on a read-only descriptor and a shared lock
// on a write-only one give true; a descriptor open for both gives false in either mode. The fcntl
// call may overwrite errno, so the caller saves it first.
bool lockNeedsOtherAccess(const Fd& fd, LockMode mode) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0) return false;  // no descriptor at all: a plain EBADF
  // The access modes are values, not single bits (O_RDONLY is 0), so they are compared after
  // masking.
  const int access = flags & O_ACCMODE;
  return mode == LockMode::Exclusive ? access == O_RDONLY : access == O_WRONLY;
}

namespace {

// The one EINTR loop: repeats a system call interrupted by a signal.
template <class F>
auto retry(F&& call) {
  for (;;) {
    auto rc = call();
    // errno has a meaning only after a negative return, so the result is tested first. A call
    // passed in here must report failure that way and must bear being run again.
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

// Takes err by value because building the message can itself change errno.
Error sysError(std::string_view verb, const std::string& name, int err) {
  return Error::fromErrno(std::string(verb) + " " + goQuote(name), err);
}

std::string context(std::string_view verb, const std::string& name) { return std::string(verb) + " " + goQuote(name); }

// stat follows links, so Link comes from lstat, or from statAt without follow.
FileType typeOf(mode_t m) {
  if (S_ISREG(m)) return FileType::Regular;
  if (S_ISDIR(m)) return FileType::Folder;
  if (S_ISLNK(m)) return FileType::Link;
  if (S_ISFIFO(m)) return FileType::Fifo;
  if (S_ISSOCK(m)) return FileType::Socket;
  if (S_ISCHR(m)) return FileType::CharDevice;
  if (S_ISBLK(m)) return FileType::BlockDevice;
  return FileType::Other;
}

FileInfo infoOf(const struct stat& st) {
  return FileInfo{.type = typeOf(st.st_mode),
                  .mode = static_cast<uint32_t>(st.st_mode & 07777),
                  .size = static_cast<uint64_t>(st.st_size),
                  .links = static_cast<uint64_t>(st.st_nlink),
                  .device = static_cast<uint64_t>(st.st_dev),
                  .inode = static_cast<uint64_t>(st.st_ino),
                  .owner = static_cast<uint32_t>(st.st_uid),
                  .modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

int openFlags(const OpenOptions& o) {
  // O_CLOEXEC keeps the descriptor from programs started later by exec; O_NOCTTY keeps a terminal
  // opened by chance from becoming the controlling one.
  int flags = O_CLOEXEC | O_NOCTTY;
  switch (o.access) {
    case Access::Read:
      flags |= O_RDONLY;
      break;
    case Access::Write:
      flags |= O_WRONLY;
      break;
    case Access::ReadWrite:
      flags |= O_RDWR;
      break;
  }
  if (o.create) flags |= O_CREAT;
  // Has a defined effect on ordinary files only together with create. Combined with unnamed it
  // would forbid naming the file later through linkFile.
  if (o.exclusive) flags |= O_EXCL;
  if (o.truncate) flags |= O_TRUNC;
  if (o.append) flags |= O_APPEND;
  if (o.noFollow) flags |= O_NOFOLLOW;
  if (o.nonBlock) flags |= O_NONBLOCK;
  if (o.folder) flags |= O_DIRECTORY;
  // O_TMPFILE takes a folder as the path and needs write access, so access must be Write or
  // ReadWrite.
  if (o.unnamed) flags |= O_TMPFILE;
  return flags;
}

// exchange wins over noReplace, since the kernel refuses both together. A result of 0 means a
// plain replacing rename.
unsigned renameFlags(const RenameOptions& o) {
  if (o.exchange) return RENAME_EXCHANGE;
  return o.noReplace ? RENAME_NOREPLACE : 0;
}

// Only a rename with flags or an unnamed file can lack a feature.
Error renameError(const std::string& to, unsigned flags, int err) {
  // Without flags EINVAL is an ordinary failure, such as moving a folder into itself, and must not
  // pass for a missing feature.
  if (flags == 0) return sysError("замена", to, err);
  return featureError(context("замена", to), err, Feature::RenameFlags);
}

// Without unnamed, EISDIR just means that a folder was opened for writing, so only unnamed opens
// go through the feature test.
Error openError(const std::string& name, const OpenOptions& o, int err) {
  const std::string verb = o.folder ? "открытие папки" : "открытие";
  if (!o.unnamed) return sysError(verb, name, err);
  return featureError(context(verb, name), err, Feature::Unnamed);
}

// Looks at the type through the open descriptor, not the path, so the file tested is the file
// returned. The open has already happened by then: a caller that may meet a FIFO needs nonBlock as
// well, or the open itself would wait for a writer.
Result<Fd> checked(Fd fd, const OpenOptions& o) {
  if (!o.regularOnly) return fd;
  struct stat st;
  if (retry([&] { return ::fstat(fd.get(), &st); }) != 0) return fail(sysError("чтение", fd.name(), errno));
  if (o.regularOnly && !S_ISREG(st.st_mode))
    return fail(goQuote(fd.name()) + " не является обычным файлом", ErrorKind::Invalid);
  // Regular files and folders ignore O_NONBLOCK; anything else the caller
  // let through keeps it, so a read never waits for a writer.
  return fd;
}

// getdents64 on the descriptor itself, from the folder's start: no copy of
// the descriptor and no DIR stream, so a small folder costs three calls.
Result<std::vector<std::string>> listOpen(int fd, const std::string& name) {
  // getdents64 goes on from the descriptor's offset, so a folder listed before would otherwise
  // seem empty. The offset belongs to the open folder: two listings through one descriptor at the
  // same time would disturb each other.
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(sysError("чтение папки", name, errno));
  std::vector<std::string> names;
  // Records are read in place as dirent64, which needs the buffer aligned like the struct.
  alignas(struct dirent64) char buf[32768];
  for (;;) {
    const ssize_t n = retry([&] { return ::getdents64(fd, buf, sizeof buf); });
    if (n < 0) return fail(sysError("чтение папки", name, errno));
    if (n == 0) return names;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      // Records differ in length. Stepping on before the test for "." and ".." keeps the continue
      // below from meeting the same record again.
      at += e->d_reclen;
      const std::string_view entry = e->d_name;
      if (entry == "." || entry == "..") continue;
      // Copied out, because entry points into buf and the next getdents64 overwrites it. The names
      // stay in the file system's own order.
      names.emplace_back(entry);
    }
  }
}

// Has no fields, so one instance serves several threads; what they can share is the descriptors
// they pass in, with their file offsets.
class Posix final : public FileSystem {
 private:
  // Reads at explicit offsets, leaving from's position alone, and writes at the current position
  // of to. The buffer is at most 1 MiB and smaller for a shorter length.
  Result<uint64_t> copyThrough(const Fd& from, uint64_t offset, const Fd& to, uint64_t length) {
    std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(length, 1u << 20)));
    uint64_t copied = 0;
    while (copied < length) {
      // With a length of 1572864 the first round asks for 1048576 bytes and the second for the
      // remaining 524288.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(length - copied, buf.size()));
      ssize_t n = retry([&] { return ::pread(from.get(), buf.data(), want, static_cast<off_t>(offset + copied)); });
      if (n < 0) return fail(sysError("чтение", from.name(), errno));
      // The source ended early: the count returned is then below length, and that is no error.
      if (n == 0) break;
      MX_CHECK(writeAll(to, std::string_view(buf.data(), static_cast<size_t>(n))));
      copied += static_cast<uint64_t>(n);
    }
    return copied;
  }

 public:
  // o.mode matters only when a file is made, and the process umask is taken off it: 0666 under
  // umask 022 gives 0644.
  Result<Fd> open(const std::string& path, const OpenOptions& o) override {
    int fd = retry([&] { return ::open(path.c_str(), openFlags(o), static_cast<mode_t>(o.mode)); });
    if (fd < 0) return fail(openError(path, o, errno));
    return checked(Fd(fd, path), o);
  }

  // The Fd carries only name, so later messages do not show the folder.
  Result<Fd> openAt(const Fd& folder, const std::string& name, const OpenOptions& o) override {
    int fd = retry([&] { return ::openat(folder.get(), name.c_str(), openFlags(o), static_cast<mode_t>(o.mode)); });
    if (fd < 0) return fail(openError(name, o, errno));
    return checked(Fd(fd, name), o);
  }

  // One read may return fewer bytes than asked for; with a size above 0, a result of 0 is the end
  // of the file. readAll loops over it.
  Result<size_t> read(const Fd& fd, char* buffer, size_t size) override {
    ssize_t n = retry([&] { return ::read(fd.get(), buffer, size); });
    if (n < 0) return fail(sysError("чтение", fd.name(), errno));
    return static_cast<size_t>(n);
  }

  Result<size_t> readAt(const Fd& fd, uint64_t offset, char* buffer, size_t size) override {
    // off_t is signed, so a larger offset would turn negative in the cast; it gets the EINVAL that
    // pread has for negative offsets.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
      return fail(sysError("чтение", fd.name(), EINVAL));
    ssize_t n = retry([&] { return ::pread(fd.get(), buffer, size, static_cast<off_t>(offset)); });
    if (n < 0) return fail(sysError("чтение", fd.name(), errno));
    return static_cast<size_t>(n);
  }

  // flock ties the lock to the open file, not to the process: two separate opens in one process
  // exclude each other, while duplicates of a descriptor share the lock. With wait, a signal does
  // not end the waiting, because retry starts it again.
  Result<void> lock(const Fd& fd, LockMode mode, bool wait) override {
    const int op = (mode == LockMode::Shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
    if (retry([&] { return ::flock(fd.get(), op); }) == 0) return {};
    // Saved because lockNeedsOtherAccess and the building of the context may change errno.
    const int e = errno;
    if (e == EWOULDBLOCK || e == EAGAIN) return fail(ErrBusy);
    return fail(featureError(context("блокировка", fd.name()), e, Feature::Locks,
                             e == EBADF && lockNeedsOtherAccess(fd, mode)));
  }

  // write may take only a part: if 4 of 10 bytes go, the loop continues with the other 6. After a
  // failure the earlier parts stay written.
  Result<void> writeAll(const Fd& fd, std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = retry([&] { return ::write(fd.get(), data.data(), data.size()); });
      if (n < 0) return fail(sysError("запись", fd.name(), errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Covers the file's content and metadata; a newly made or renamed entry needs syncFolder on its
  // folder too.
  Result<void> sync(const Fd& fd) override {
    if (retry([&] { return ::fsync(fd.get()); }) != 0)
      return fail(Error::fromErrno("сброс " + goQuote(fd.name()) + " на диск", errno));
    return {};
  }

  // Only a hint that starts writing dirty pages early. The result is dropped because nothing may
  // rely on it: durability still takes sync.
  void startWriteback(const Fd& fd, uint64_t offset, uint64_t length) override {
    (void)::sync_file_range(fd.get(), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                            SYNC_FILE_RANGE_WRITE);
  }

  // Writes at the current position of to (the null offset), just as copyThrough does, so bytes
  // from the buffer land right behind those the kernel has copied.
  Result<uint64_t> copyRange(const Fd& from, uint64_t offset, const Fd& to, uint64_t length) override {
    uint64_t copied = 0;
    auto pos = static_cast<off64_t>(offset);
    while (copied < length) {
      const size_t step = static_cast<size_t>(std::min<uint64_t>(length - copied, 1u << 30));
      ssize_t n = retry([&] { return ::copy_file_range(from.get(), &pos, to.get(), nullptr, step, 0); });
      if (n < 0 && lacksFeature(Feature::CopyRange, errno)) {
        // Not between these files: the rest through a buffer.
        return copied + MX_TRY(copyThrough(from, static_cast<uint64_t>(pos), to, length - copied));
      }
      if (n < 0) return fail(sysError("запись", to.name(), errno));
      if (n == 0) break;
      pos += n;
      copied += static_cast<uint64_t>(n);
    }
    return copied;
  }

  // The descriptor is released before ::close, so a later reset cannot close a number that has
  // meanwhile been given to another file. Closing an empty Fd succeeds. The name is copied first
  // for the message.
  Result<void> close(Fd& fd) override {
    std::string name = fd.name();
    int raw = fd.release();
    if (raw < 0) return {};
    // close is not retried: the descriptor is gone even when EINTR comes back.
    if (::close(raw) != 0 && errno != EINTR) return fail(sysError("закрытие", name, errno));
    return {};
  }

  Result<FileInfo> lstat(const std::string& path) override {
    struct stat st;
    if (retry([&] { return ::lstat(path.c_str(), &st); }) != 0) return fail(sysError("чтение сведений о", path, errno));
    return infoOf(st);
  }

  Result<FileInfo> stat(const std::string& path) override {
    struct stat st;
    if (retry([&] { return ::stat(path.c_str(), &st); }) != 0) return fail(sysError("чтение сведений о", path, errno));
    return infoOf(st);
  }

  Result<FileInfo> fstat(const Fd& fd) override {
    struct stat st;
    if (retry([&] { return ::fstat(fd.get(), &st); }) != 0) return fail(sysError("чтение", fd.name(), errno));
    return infoOf(st);
  }

  Result<FileInfo> statAt(const Fd& folder, const std::string& name, bool follow) override {
    struct stat st;
    if (retry([&] { return ::fstatat(folder.get(), name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW); }) != 0)
      return fail(sysError("чтение сведений о", name, errno));
    return infoOf(st);
  }

  // Each part of the path must exist, or realpath fails. Given a null buffer it allocates the
  // result with malloc, hence the free deleter.
  Result<std::string> resolve(const std::string& path) override {
    std::unique_ptr<char, decltype(&::free)> r(::realpath(path.c_str(), nullptr), &::free);
    if (!r) return fail(sysError("определение пути", path, errno));
    return std::string(r.get());
  }

  Result<void> rename(const std::string& from, const std::string& to, const RenameOptions& o) override {
    const unsigned flags = renameFlags(o);
    // Without flags the plain rename is used, so that replacing a file does not depend on
    // renameat2.
    int rc = flags != 0 ? retry([&] { return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags); })
                        : retry([&] { return ::rename(from.c_str(), to.c_str()); });
    if (rc != 0) return fail(renameError(to, flags, errno));
    return {};
  }

  Result<void> renameAt(const Fd& fromFolder, const std::string& from, const Fd& toFolder, const std::string& to,
                        const RenameOptions& o) override {
    const unsigned flags = renameFlags(o);
    // With flags 0 renameat2 acts as renameat, and renameError reports its errors as ordinary
    // ones.
    if (retry([&] { return ::renameat2(fromFolder.get(), from.c_str(), toFolder.get(), to.c_str(), flags); }) != 0)
      return fail(renameError(to, flags, errno));
    return {};
  }

  // Does not replace: an existing to gives EEXIST.
  Result<void> link(const std::string& from, const std::string& to) override {
    if (retry([&] { return ::link(from.c_str(), to.c_str()); }) != 0)
      return fail(sysError("создание ссылки", to, errno));
    return {};
  }

  // target is stored as text and not looked up, so it may name nothing.
  Result<void> symlink(const std::string& target, const std::string& path) override {
    if (retry([&] { return ::symlink(target.c_str(), path.c_str()); }) != 0)
      return fail(sysError("создание ссылки", path, errno));
    return {};
  }

  Result<std::string> readLink(const std::string& path) override {
    char buf[PATH_MAX];
    ssize_t n = retry([&] { return ::readlink(path.c_str(), buf, sizeof buf); });
    if (n < 0) return fail(sysError("чтение ссылки", path, errno));
    // A full buffer may have cut the target short.
    if (static_cast<size_t>(n) == sizeof buf) return fail(sysError("чтение ссылки", path, ENAMETOOLONG));
    // readlink adds no terminating zero; the length comes from n.
    return std::string(buf, static_cast<size_t>(n));
  }

  Result<void> linkAt(const Fd& fromFolder, const std::string& from, const Fd& toFolder,
                      const std::string& to) override {
    // With flags 0 a symbolic link at from is itself linked, not the file it points to.
    if (retry([&] { return ::linkat(fromFolder.get(), from.c_str(), toFolder.get(), to.c_str(), 0); }) != 0)
      return fail(sysError("создание ссылки", to, errno));
    return {};
  }

  Result<void> linkFile(const Fd& file, const Fd& folder, const std::string& name) override {
    // Without CAP_DAC_READ_SEARCH only the descriptor's /proc name can be linked.
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    // AT_SYMLINK_FOLLOW makes the kernel go through the /proc entry to the open file; without it
    // the entry itself would be the source. The call needs /proc mounted and the folder on the
    // file's own file system.
    if (retry([&] { return ::linkat(AT_FDCWD, self.c_str(), folder.get(), name.c_str(), AT_SYMLINK_FOLLOW); }) != 0)
      return fail(sysError("создание ссылки", name, errno));
    return {};
  }

  Result<void> setTimesAt(const Fd& folder, const std::string& name, int64_t seconds) override {
    // Both access and modification time get the same whole second. A symbolic link has its own
    // times set, not its target's.
    const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    if (retry([&] { return ::utimensat(folder.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW); }) != 0)
      return fail(sysError("установка времени", name, errno));
    return {};
  }

  // chmod follows links and ignores the umask, so the bits are set exactly as given.
  Result<void> setMode(const std::string& path, uint32_t mode) override {
    if (retry([&] { return ::chmod(path.c_str(), static_cast<mode_t>(mode)); }) != 0)
      return fail(sysError("изменение прав", path, errno));
    return {};
  }

  // Works on the open file, so a change of its name in between does not matter.
  Result<void> setModeOf(const Fd& fd, uint32_t mode) override {
    if (retry([&] { return ::fchmod(fd.get(), static_cast<mode_t>(mode)); }) != 0)
      return fail(sysError("изменение прав", fd.name(), errno));
    return {};
  }

  Result<void> unlink(const std::string& path) override {
    if (retry([&] { return ::unlink(path.c_str()); }) != 0) return fail(sysError("удаление", path, errno));
    return {};
  }

  // isFolder must match the entry: the kernel refuses a folder without AT_REMOVEDIR and a file
  // with it. A folder must also be empty.
  Result<void> unlinkAt(const Fd& folder, const std::string& name, bool isFolder) override {
    if (retry([&] { return ::unlinkat(folder.get(), name.c_str(), isFolder ? AT_REMOVEDIR : 0); }) != 0)
      return fail(sysError("удаление", name, errno));
    return {};
  }

  Result<void> removeFolder(const std::string& path) override {
    if (retry([&] { return ::rmdir(path.c_str()); }) != 0) return fail(sysError("удаление папки", path, errno));
    return {};
  }

  // Anything already at path, even a dangling link, gives EEXIST; makeOwnFolder relies on that.
  // The umask is taken off mode.
  Result<void> makeFolder(const std::string& path, uint32_t mode) override {
    if (retry([&] { return ::mkdir(path.c_str(), static_cast<mode_t>(mode)); }) != 0)
      return fail(sysError("создание папки", path, errno));
    return {};
  }

  Result<void> makeFolderAt(const Fd& folder, const std::string& name, uint32_t mode) override {
    if (retry([&] { return ::mkdirat(folder.get(), name.c_str(), static_cast<mode_t>(mode)); }) != 0)
      return fail(sysError("создание папки", name, errno));
    return {};
  }

  Result<std::vector<std::string>> list(const std::string& path) override {
    int fd = retry([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return fail(sysError("открытие папки", path, errno));
    Fd owned(fd, path);
    return listOpen(owned.get(), path);
  }

  // Moves the folder descriptor's own offset, so threads that list one folder at once need a
  // descriptor each.
  Result<std::vector<std::string>> listAt(const Fd& folder) override { return listOpen(folder.get(), folder.name()); }

  // Makes names created, renamed or removed in the folder last through a crash.
  Result<void> syncFolder(const std::string& path) override {
    int fd = retry([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return fail(sysError("открытие папки", path, errno));
    Result<void> synced;
    // No early return here: the raw descriptor has to be closed even when fsync fails, and
    // joinResults then combines both outcomes.
    if (retry([&] { return ::fsync(fd); }) != 0)
      synced = fail(Error::fromErrno("сброс папки " + goQuote(path) + " на диск", errno));
    Result<void> closed;
    if (::close(fd) != 0 && errno != EINTR) closed = fail(sysError("закрытие папки", path, errno));
    return joinResults({synced, closed});
  }
};

// Null stands for posix().
std::atomic<FileSystem*> installed{nullptr};

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  // A self-move would otherwise close the descriptor it is meant to keep. Setting o.fd_ to -1
  // leaves a single owner.
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}

// Drops the result of close; where a late write error matters, FileSystem::close reports it. The
// -1 makes a second reset harmless.
void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FileSystem& posix() {
  // Built on the first call, which is thread-safe, so other static objects may use it while they
  // start up.
  static Posix instance;
  return instance;
}

FileSystem& current() {
  // The acquire pairs with the store that installed the replacement, so its content is visible to
  // this thread.
  FileSystem* fs = installed.load(std::memory_order_acquire);
  return fs ? *fs : posix();
}

#ifdef MOLVEX_TEST_BUILD
// Scopes must end in the reverse order of their start, since each puts back what it found. The
// replacement has to outlive its scope and any reference got from current().
ScopedFileSystem::ScopedFileSystem(FileSystem& replacement) : previous_(installed.exchange(&replacement)) {}
ScopedFileSystem::~ScopedFileSystem() { installed.store(previous_); }
#endif

Result<std::string> readAll(FileSystem& fs, const Fd& fd, size_t limit) {
  std::string data;
  char buf[65536];
  for (;;) {
    size_t n = MX_TRY(fs.read(fd, buf, sizeof buf));
    if (n == 0) return data;
    // Tested before appending, so data never grows past limit. A file of exactly limit bytes
    // passes; one byte more fails.
    if (data.size() + n > limit) return fail("файл " + goQuote(fd.name()) + " слишком велик", ErrorKind::Invalid);
    data.append(buf, n);
  }
}

// Repeats short reads until size bytes are there or the file ends; a result below size therefore
// means the end of the file, not an error.
Result<size_t> readFullAt(FileSystem& fs, const Fd& fd, uint64_t offset, char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    const size_t n = MX_TRY(fs.readAt(fd, offset + got, buffer + got, size - got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

}  // namespace molvex::fs
