// A file-system double over the real layer for fault and power-cut tests.
// Calls pass through to the real files (in a test's temporary folder), but
// the n-th call of a kind can be made to fail with a chosen errno before it
// reaches the disk, and dropUnflushed() undoes what a power cut would lose:
// file data and times written since its last fsync, and creations,
// renames, exchanges, links and removals in a folder not flushed since (a
// symbolic link removed or renamed over is not brought back). Install it
// with fs::ScopedFileSystem. Safe across threads.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs/layer.h"

namespace molvex::test {

// How list and listAt order their names (ListOrder::AsIs: as the kernel
// gives them). A seeded permutation is the same for the same seed and set
// of names.
enum class ListOrder { AsIs, Sorted, Reversed, Shuffled };

class FaultFileSystem final : public fs::FileSystem {
 public:
  explicit FaultFileSystem(fs::FileSystem& real = fs::posix()) : real_(real) {}

  // The n-th call of kind from now (1 = the next one) whose path contains
  // match fails with err and does nothing. Several plans may be armed. A
  // lock failed with EWOULDBLOCK returns fs::ErrBusy, as a held lock does;
  // an errno that means a missing feature of a call that needs one (a lock,
  // a rename with flags, an unnamed file) is told apart by the layer's own
  // fs::featureError, as the real layer does.
  // Unlink counts unlink, unlinkAt (files and folders) and removeFolder;
  // Rename counts rename and renameAt, exchanges included.
  void failCall(fs::Call kind, int n, int err, std::string match = "");
  // The n-th call of kind from now whose path contains match kills this
  // process with SIGKILL before it reaches the disk.
  void killAtCall(fs::Call kind, int n, std::string match = "");
  // The n-th call of kind from now whose path contains match first runs
  // pause (on the calling thread, which it may hold), then goes through.
  void pauseAtCall(fs::Call kind, int n, std::string match, std::function<void()> pause);
  // Files without a name (OpenOptions::unnamed) fail with EOPNOTSUPP, as
  // on a file system that has none (Unsupported).
  void refuseUnnamed(bool on);
  // The same, but the n-th rename (or exchange) is made first: the kill
  // comes just after it reached the disk. Renames only.
  void killAfterRename(int n, std::string match = "");
  // From now on every exchange fails with EINVAL, as on a file system that
  // has none; plain renames still work. Not undone by clearFaults.
  void withoutExchange();
  // From now on every rename with flags (noReplace or exchange) fails with
  // EINVAL, as on FUSE file systems and NFS. Not undone by clearFaults.
  void withoutRenameFlags();
  // From now on every lock fails with ENOLCK, as on a file system without
  // locks. Not undone by clearFaults, not counted by fired().
  void withoutLocks();
  // From now on locks answer as the Linux NFS v4 client's do: a lock on a
  // regular file goes to the server as a lock of the open, which refuses
  // an exclusive one through a descriptor open only for reading (and a
  // shared one through one open only for writing) with EBADF; through a
  // descriptor of the right mode, and on folders (which the client locks
  // on this machine alone), locks work. Not undone by clearFaults, not
  // counted by fired().
  void nfsV4Locks();
  // Every call of kind whose path contains match fails until cleared.
  void failAlways(fs::Call kind, int err, std::string match = "");
  void clearFaults();
  // The order list and listAt give from now on (Reversed: sorted, then
  // reversed). Not undone by clearFaults.
  void listOrder(ListOrder order, uint32_t seed = 0);
  // Calls of kind seen so far (failed ones included).
  int calls(fs::Call kind) const;
  // How many armed faults have fired.
  int fired() const;

  // Undoes the unflushed state as described above, newest change first,
  // and forgets it. Descriptors still open keep working on the real files.
  void dropUnflushed();

  Result<fs::Fd> open(const std::string& path, const fs::OpenOptions& options) override;
  Result<fs::Fd> openAt(const fs::Fd& folder, const std::string& name, const fs::OpenOptions& options) override;
  Result<size_t> read(const fs::Fd& fd, char* buffer, size_t size) override;
  Result<size_t> readAt(const fs::Fd& fd, uint64_t offset, char* buffer, size_t size) override;
  Result<void> lock(const fs::Fd& fd, fs::LockMode mode, bool wait) override;
  Result<void> writeAll(const fs::Fd& fd, std::string_view data) override;
  Result<void> sync(const fs::Fd& fd) override;
  Result<uint64_t> copyRange(const fs::Fd& from, uint64_t offset, const fs::Fd& to, uint64_t length) override;
  Result<void> close(fs::Fd& fd) override;
  Result<fs::FileInfo> lstat(const std::string& path) override;
  Result<fs::FileInfo> stat(const std::string& path) override;
  Result<fs::FileInfo> fstat(const fs::Fd& fd) override;
  Result<fs::FileInfo> statAt(const fs::Fd& folder, const std::string& name, bool follow) override;
  Result<std::string> resolve(const std::string& path) override;
  Result<void> rename(const std::string& from, const std::string& to, const fs::RenameOptions& options) override;
  Result<void> renameAt(const fs::Fd& fromFolder, const std::string& from, const fs::Fd& toFolder,
                        const std::string& to, const fs::RenameOptions& options) override;
  Result<void> link(const std::string& from, const std::string& to) override;
  Result<void> symlink(const std::string& target, const std::string& path) override;
  Result<std::string> readLink(const std::string& path) override;
  Result<void> linkAt(const fs::Fd& fromFolder, const std::string& from, const fs::Fd& toFolder,
                      const std::string& to) override;
  Result<void> linkFile(const fs::Fd& file, const fs::Fd& folder, const std::string& name) override;
  Result<void> setTimesAt(const fs::Fd& folder, const std::string& name, int64_t seconds) override;
  Result<void> setMode(const std::string& path, uint32_t mode) override;
  Result<void> setModeOf(const fs::Fd& fd, uint32_t mode) override;
  Result<void> unlink(const std::string& path) override;
  Result<void> unlinkAt(const fs::Fd& folder, const std::string& name, bool isFolder) override;
  Result<void> removeFolder(const std::string& path) override;
  Result<void> makeFolder(const std::string& path, uint32_t mode) override;
  Result<void> makeFolderAt(const fs::Fd& folder, const std::string& name, uint32_t mode) override;
  Result<std::vector<std::string>> list(const std::string& path) override;
  Result<std::vector<std::string>> listAt(const fs::Fd& folder) override;
  Result<void> syncFolder(const std::string& path) override;

 private:
  struct Plan {
    fs::Call kind;
    int remaining;  // 0: always
    int err;
    std::string match;
    std::function<void()> pause = {};
  };
  // A namespace change not yet made durable by a flush of its folder.
  struct Change {
    enum Kind { Created, Renamed, Exchanged, Linked, Removed, MadeFolder } kind;
    std::string path;                     // created / removed / new name
    std::string from;                     // renamed: the old name; exchanged: the other one
    std::optional<std::string> replaced;  // renamed over / removed: the old bytes
    bool fromFlushed = false;             // renamed between folders: the old one flushed since
    bool toFlushed = false;               // and the new one
  };

  // needed: the feature the call needs, whose missing the error then says
  // (accessRefused as fs::featureError takes it).
  std::optional<Error> fault(fs::Call kind, const std::string& path, std::optional<fs::Feature> needed = {},
                             bool accessRefused = false);
  std::vector<std::string> ordered(std::vector<std::string> names) const;
  bool refusesUnnamed() const;
  bool locksMissing() const;
  bool nfsV4() const;
  // After a rename reached the disk: the kill planned for it.
  void afterRename(const std::string& path);
  std::optional<Error> renameFlagsMissing(const fs::RenameOptions& o, const std::string& path);
  std::string pathOf(const fs::Fd& fd) const;
  std::string pathAt(const fs::Fd& folder, const std::string& name) const;
  void remember(const fs::Fd& fd, const std::string& path);
  void renamed(const std::string& from, const std::string& to, std::optional<std::string> replaced);
  void exchanged(const std::string& a, const std::string& b);
  void linked(const std::string& from, const std::string& to);

  fs::FileSystem& real_;
  mutable std::mutex mu_;
  std::vector<Plan> plans_;
  std::map<fs::Call, int> counts_;
  int fired_ = 0;
  bool refuseUnnamed_ = false;
  bool noExchange_ = false;
  bool noRenameFlags_ = false;
  bool noLocks_ = false;
  bool nfsV4_ = false;
  ListOrder order_ = ListOrder::AsIs;
  uint32_t seed_ = 0;
  std::vector<Plan> afterPlans_;
  struct Opened {
    std::string path;
    uint64_t device = 0;
    uint64_t inode = 0;
  };
  std::map<int, Opened> paths_;                // descriptor -> full path, while it names that file
  std::map<std::string, std::string> synced_;  // dirty file -> its bytes at the last fsync
  std::map<std::string, int64_t> times_;       // file with new times -> its modification time (ns) before
  std::vector<Change> changes_;
};

}  // namespace molvex::test
