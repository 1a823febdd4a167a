// The one seam between the program and the file system. Every open, read,
// write, flush, lock, rename, link, unlink and listing of the program's
// packages outside src/platform (the archive and its pull, backup, storage,
// jobs, self-update, signature, ZIP, Pelorin and the file lock) goes
// through a FileSystem, so that interrupted system calls are retried in one
// place, every descriptor is close-on-exec, and tests can put a double in
// its place that fails chosen calls, kills the process at them, or forgets
// what was never flushed.
//
// Errors: every call returns an Error built by Error::fromErrno with a
// Russian context naming the file ("открытие \"…\"", "запись \"…\"", "сброс
// \"…\" на диск", "замена \"…\"", ...), so sysErrno() gives the errno and
// kind() follows from it; ENOENT is checkable as sysErrno() == ENOENT. A
// call refused because the file system lacks a feature it needed (rename
// flags, locks, files without a name) is ErrorKind::Unsupported, decided by
// lacksFeature below: callers branch on that kind, never on errno sets.
//
// Thread-safety: a FileSystem may be called from any thread at once; an Fd
// belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace molvex::fs {

// An open descriptor that closes itself. The name is the path (or folder
// entry) it was opened by, used in error texts only. Move-only.
class Fd {
 public:
  Fd() = default;
  Fd(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  const std::string& name() const { return name_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller, who then closes it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, ignoring the result (use FileSystem::close to see it).
  void reset();

 private:
  int fd_ = -1;
  std::string name_;
};

enum class FileType { Regular, Folder, Link, Fifo, Socket, CharDevice, BlockDevice, Other };

struct FileInfo {
  FileType type = FileType::Other;
  uint32_t mode = 0;  // permission bits only
  uint64_t size = 0;
  uint64_t links = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t owner = 0;      // user id
  int64_t modifiedNs = 0;  // since the Unix epoch
};

enum class Access { Read, Write, ReadWrite };

// "файл уже заблокирован" (Busy): a lock that does not wait found the file
// locked through another open. Matched by identity.
extern const Error ErrBusy;

// flock semantics: the lock belongs to the open file (the descriptor and
// its duplicates), so two opens of one file exclude each other even inside
// one process; it goes when that open is closed or the process ends.
// Shared locks coexist; an exclusive one excludes every other. Locking an
// open again converts its lock.
enum class LockMode { Shared, Exclusive };

struct OpenOptions {
  Access access = Access::Read;
  bool create = false;
  bool exclusive = false;  // with create: fail with EEXIST when present
  bool truncate = false;
  bool append = false;
  bool noFollow = false;  // refuse a symbolic link as the last element (ELOOP)
  bool nonBlock = false;  // a FIFO or device opens at once instead of waiting
  bool folder = false;    // O_DIRECTORY: refuse anything but a folder (ENOTDIR)
  // O_TMPFILE: a new file without a name in the folder the path names,
  // gone with its last descriptor unless linked (Unsupported where the file
  // system has none). Needs Write or ReadWrite; create is implied.
  bool unnamed = false;
  uint32_t mode = 0600;  // for a created file (the umask applies)
  // Checked with fstat on the new descriptor, never by a path lookup:
  // anything else closes it and fails with "\"…\" не является обычным
  // файлом" (Invalid). Folder is checked by the kernel through `folder`.
  bool regularOnly = false;
};

// What a call may need that not every file system offers.
enum class Feature {
  RenameFlags,  // renameat2 with RENAME_NOREPLACE or RENAME_EXCHANGE
  Locks,        // flock
  Unnamed,      // O_TMPFILE
  CopyRange,    // copy_file_range between the two files
};

// The one place that tells, from the errno of one call that needed the
// feature, whether the file system lacks it there rather than failing
// otherwise. Decided for that call alone: a refusal is never remembered,
// so a later call asks again.
// - RenameFlags: EINVAL, EOPNOTSUPP (ENOTSUP), ENOSYS: FUSE file systems
//   (exFAT, NTFS) and NFS, whatever the names.
// - Locks: ENOLCK (NFS without its lock service), EOPNOTSUPP, ENOSYS,
//   EINVAL (a file system that takes no flock); and EBADF when
//   accessRefused (lockNeedsOtherAccess): the NFS v4 client turns flock
//   into a lock on the server and refuses an exclusive one through a
//   descriptor open only for reading (a shared one through one open only
//   for writing).
// - Unnamed: EOPNOTSUPP, EISDIR (a kernel without O_TMPFILE), EINVAL,
//   ENOSYS.
// - CopyRange: EXDEV, EOPNOTSUPP, ENOSYS, EINVAL.
bool lacksFeature(Feature feature, int err, bool accessRefused = false);

// The error of such a call: Error::fromErrno(context, err), of kind
// Unsupported where lacksFeature says so (the errno kept for the text).
Error featureError(std::string_view context, int err, Feature feature, bool accessRefused = false);

// Whether fd's open mode lacks what a lock of mode asks of a descriptor on
// the NFS v4 client: writing for an exclusive lock, reading for a shared
// one.
bool lockNeedsOtherAccess(const Fd& fd, LockMode mode);

// The calls a double can fail one by one.
enum class Call {
  Open,
  Read,
  Write,
  Sync,
  SyncFolder,
  Close,
  Rename,
  Link,
  Unlink,
  List,
  Stat,
  MakeFolder,
  SetTimes,
  SetMode,
  Resolve,
  Symlink,
  ReadLink,
  Lock,
  ReadAt
};

// Either flag makes the rename a renameat2 with flags, which FUSE file
// systems (exFAT, NTFS) and NFS refuse whatever the names (Unsupported,
// Feature::RenameFlags): see fs::renameNoReplace (fs.h). A plain rename
// works everywhere.
struct RenameOptions {
  bool noReplace = false;  // fail with EEXIST instead of replacing the target
  // Swap the two names in one step (RENAME_EXCHANGE): both must exist.
  bool exchange = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // A new descriptor, always close-on-exec and never a controlling tty; the
  // caller owns it. Errors: the open errno ("открытие …"), the type check.
  [[nodiscard]] virtual Result<Fd> open(const std::string& path, const OpenOptions& options) = 0;
  // The same relative to an open folder; name must not be absolute.
  [[nodiscard]] virtual Result<Fd> openAt(const Fd& folder, const std::string& name, const OpenOptions& options) = 0;

  // One read of up to size bytes; 0 at the end. EAGAIN is returned as is.
  [[nodiscard]] virtual Result<size_t> read(const Fd& fd, char* buffer, size_t size) = 0;
  // One read of up to size bytes at offset (pread), the descriptor's
  // position untouched; 0 at or past the end ("чтение …").
  [[nodiscard]] virtual Result<size_t> readAt(const Fd& fd, uint64_t offset, char* buffer, size_t size) = 0;
  // Locks the open file (see LockMode). With wait, blocks until granted
  // (signals do not end the wait); without, ErrBusy at once when held
  // elsewhere. A folder opened with OpenOptions::folder can be locked too.
  // Other failures: "блокировка …", Unsupported where the file system has
  // no locks or none through this descriptor (Feature::Locks): an
  // exclusive lock on a file is best taken through a descriptor open for
  // writing, which the NFS v4 client needs.
  [[nodiscard]] virtual Result<void> lock(const Fd& fd, LockMode mode, bool wait) = 0;
  // Every byte, retrying short writes ("запись …").
  [[nodiscard]] virtual Result<void> writeAll(const Fd& fd, std::string_view data) = 0;
  // fsync ("сброс … на диск").
  [[nodiscard]] virtual Result<void> sync(const Fd& fd) = 0;
  // Starts writing the given range to disk without waiting, so that the
  // sync of a large file at its end has little left to do. Only a hint: it
  // makes nothing durable, reports nothing, and doubles may ignore it.
  virtual void startWriteback(const Fd& /*fd*/, uint64_t /*offset*/, uint64_t /*length*/) {}
  // Copies up to length bytes of from, starting at its offset, to the
  // current position of to: in the kernel where the file systems allow it
  // (copy_file_range), through a buffer otherwise. Fewer bytes only where
  // from ends first; returns how many. Errors name the target ("запись …").
  [[nodiscard]] virtual Result<uint64_t> copyRange(const Fd& from, uint64_t offset, const Fd& to, uint64_t length) = 0;
  // Closes and reports the close error ("закрытие …"); fd is empty after.
  [[nodiscard]] virtual Result<void> close(Fd& fd) = 0;

  // lstat of the path itself ("чтение сведений о …").
  [[nodiscard]] virtual Result<FileInfo> lstat(const std::string& path) = 0;
  // stat following links.
  [[nodiscard]] virtual Result<FileInfo> stat(const std::string& path) = 0;
  [[nodiscard]] virtual Result<FileInfo> fstat(const Fd& fd) = 0;
  // fstatat; follow=false does not follow a last-element link.
  [[nodiscard]] virtual Result<FileInfo> statAt(const Fd& folder, const std::string& name, bool follow) = 0;
  // realpath: the absolute path with every link, "." and ".." resolved;
  // every part must exist ("определение пути …").
  [[nodiscard]] virtual Result<std::string> resolve(const std::string& path) = 0;

  // rename ("замена …" naming the target). With flags (RenameOptions):
  // Unsupported where the file system has none.
  [[nodiscard]] virtual Result<void> rename(const std::string& from, const std::string& to,
                                            const RenameOptions& options = {}) = 0;
  // renameat2 between open folders (noReplace gives RENAME_NOREPLACE);
  // with flags Unsupported as rename.
  [[nodiscard]] virtual Result<void> renameAt(const Fd& fromFolder, const std::string& from, const Fd& toFolder,
                                              const std::string& to, const RenameOptions& options = {}) = 0;
  // A hard link; fails with EEXIST when to exists ("создание ссылки …").
  [[nodiscard]] virtual Result<void> link(const std::string& from, const std::string& to) = 0;
  // A symbolic link at path holding target; EEXIST when path exists
  // ("создание ссылки …" naming path).
  [[nodiscard]] virtual Result<void> symlink(const std::string& target, const std::string& path) = 0;
  // The target a symbolic link holds; EINVAL for anything but a link
  // ("чтение ссылки …").
  [[nodiscard]] virtual Result<std::string> readLink(const std::string& path) = 0;
  // The same between open folders, a last-element link not followed.
  [[nodiscard]] virtual Result<void> linkAt(const Fd& fromFolder, const std::string& from, const Fd& toFolder,
                                            const std::string& to) = 0;
  // Gives the open file (one made with OpenOptions::unnamed included) the
  // name in folder; EEXIST when it exists ("создание ссылки …").
  [[nodiscard]] virtual Result<void> linkFile(const Fd& file, const Fd& folder, const std::string& name) = 0;
  // Access and modification times of name in folder, whole seconds, a
  // last-element link not followed ("установка времени …").
  [[nodiscard]] virtual Result<void> setTimesAt(const Fd& folder, const std::string& name, int64_t seconds) = 0;
  // chmod of the path's permission bits ("изменение прав …").
  [[nodiscard]] virtual Result<void> setMode(const std::string& path, uint32_t mode) = 0;
  // fchmod of an open file ("изменение прав …" naming it).
  [[nodiscard]] virtual Result<void> setModeOf(const Fd& fd, uint32_t mode) = 0;
  // unlink ("удаление …"); a missing file is ENOENT, the caller decides.
  [[nodiscard]] virtual Result<void> unlink(const std::string& path) = 0;
  // unlinkat; folder=true removes an empty folder (AT_REMOVEDIR).
  [[nodiscard]] virtual Result<void> unlinkAt(const Fd& folder, const std::string& name, bool isFolder) = 0;
  // rmdir of an empty folder.
  [[nodiscard]] virtual Result<void> removeFolder(const std::string& path) = 0;
  // mkdir of one folder ("создание папки …"); EEXIST when present.
  [[nodiscard]] virtual Result<void> makeFolder(const std::string& path, uint32_t mode) = 0;
  [[nodiscard]] virtual Result<void> makeFolderAt(const Fd& folder, const std::string& name, uint32_t mode) = 0;

  // The entry names of a folder, without "." and "..", in no set order.
  [[nodiscard]] virtual Result<std::vector<std::string>> list(const std::string& path) = 0;
  // The same for an open folder; fd itself stays open and untouched.
  [[nodiscard]] virtual Result<std::vector<std::string>> listAt(const Fd& folder) = 0;

  // Opens the folder and flushes its entry table ("сброс папки … на диск").
  [[nodiscard]] virtual Result<void> syncFolder(const std::string& path) = 0;
};

// The real layer over POSIX. Stateless; one instance serves the process.
FileSystem& posix();

// The layer the packages use: the real one, or in test builds the one a
// ScopedFileSystem put in its place.
FileSystem& current();

#ifdef MOLVEX_TEST_BUILD
// Puts a double in place of the process's layer for its lifetime. Scopes
// nest; the double must outlive the scope and be safe across threads.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& replacement);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};
#endif

// The read-all every reader uses: up to limit bytes, failing with "файл …
// слишком велик" (Invalid) past it and "чтение …" on a read error.
[[nodiscard]] Result<std::string> readAll(FileSystem& fs, const Fd& fd, size_t limit);

// readAt repeated until size bytes are read or the file ends; returns how
// many were read (fewer only at the end).
[[nodiscard]] Result<size_t> readFullAt(FileSystem& fs, const Fd& fd, uint64_t offset, char* buffer, size_t size);

}  // namespace molvex::fs
