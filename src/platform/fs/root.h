// A handle on one folder that confines every path beneath it. Paths are
// relative, "/"-separated, without empty, "." or ".." parts; each is
// resolved under the folder by the kernel (openat2 with RESOLVE_BENEATH,
// RESOLVE_NO_SYMLINKS and RESOLVE_NO_MAGICLINKS) or, where openat2 is
// missing, by a walk that opens each folder with O_NOFOLLOW. Either way a
// symbolic link anywhere on the path is refused (ELOOP), so no path leaves
// the folder. The last part is never followed either.
//
// Every call goes through the file-system layer (fs::current()), so the
// layer's double sees, fails and forgets them like any other.
//
// Errors are those of the layer: Error::fromErrno with a Russian context
// naming the relative path; a missing path is checkable as sysErrno() ==
// ENOENT. A Root may be used from several threads at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fs/layer.h"

namespace molvex::fs {

class Root {
 public:
  // Opens the folder itself (following links in its own path, which the
  // caller resolved). Errors: the open error.
  [[nodiscard]] static Result<Root> open(const std::string& folder);

  Root(Root&&) noexcept = default;
  Root& operator=(Root&&) noexcept = default;
  ~Root();

  const std::string& folder() const { return folder_; }
  // The open folder itself, for calls relative to it (fs::Stage::createAt,
  // fs::sweepStagesAt); it stays the root's.
  const Fd& handle() const { return *fd_; }

  // lstat of the path; a missing path is ENOENT.
  [[nodiscard]] Result<FileInfo> lstat(const std::string& rel) const;
  // Opens a regular file for reading (a link or another type refused).
  [[nodiscard]] Result<Fd> openRead(const std::string& rel) const;
  // openRead that also hands back the folder the file was found in, opened
  // beneath the root, and the file's name there: the caller can look at
  // the same entry again (statAt) without resolving the path once more.
  struct OpenedFile {
    Fd folder;
    std::string name;
    Fd file;
  };
  [[nodiscard]] Result<OpenedFile> openReadInFolder(const std::string& rel) const;
  // The folder at rel ("" is the root itself) opened read-only beneath the
  // root, for the caller's own *At calls on the names in it.
  [[nodiscard]] Result<Fd> openFolder(const std::string& rel) const;
  // Creates a new file, write-only, failing with EEXIST when present.
  [[nodiscard]] Result<Fd> create(const std::string& rel, uint32_t mode) const;
  // A new file without a name in the root folder, for reading and writing;
  // it goes with its last descriptor unless linkUnnamed gives it one.
  // Unsupported where the file system cannot (layer.h, Feature::Unnamed).
  [[nodiscard]] Result<Fd> createUnnamed(uint32_t mode) const;
  // Gives a file of createUnnamed the name rel; EEXIST when rel exists.
  [[nodiscard]] Result<void> linkUnnamed(const Fd& file, const std::string& rel) const;
  // One folder; EEXIST when present.
  [[nodiscard]] Result<void> makeFolder(const std::string& rel, uint32_t mode) const;
  // The folder and its missing parents; existing folders stay as they are.
  [[nodiscard]] Result<void> makeFolders(const std::string& rel, uint32_t mode) const;
  // A file, a link or an empty folder.
  [[nodiscard]] Result<void> remove(const std::string& rel) const;
  // The path and everything below it; a missing path is no error.
  [[nodiscard]] Result<void> removeAll(const std::string& rel) const;
  // Atomic replace of to.
  [[nodiscard]] Result<void> rename(const std::string& from, const std::string& to) const;
  // A hard link; EEXIST when to exists, EPERM or EXDEV where the file
  // system has none.
  [[nodiscard]] Result<void> link(const std::string& from, const std::string& to) const;
  // Access and modification times of a file or folder, whole seconds.
  [[nodiscard]] Result<void> setTimes(const std::string& rel, int64_t seconds) const;
  // The entry names of a folder ("" or "." is the root itself).
  [[nodiscard]] Result<std::vector<std::string>> list(const std::string& rel) const;

  // Closes the handle; later calls fail with EBADF.
  [[nodiscard]] Result<void> close();

#ifdef MOLVEX_TEST_BUILD
  // Resolves by the component walk even where openat2 exists.
  static void forceWalk(bool on);
#endif

 private:
  Root(Fd fd, std::string folder) : fd_(std::make_unique<Fd>(std::move(fd))), folder_(std::move(folder)) {}
  struct Parent {
    Fd folder;
    std::string name;
  };
  Result<void> ready(const std::string& rel) const;
  Result<Fd> resolveFolder(const std::string& rel) const;
  Result<Parent> parent(const std::string& rel) const;

  std::unique_ptr<Fd> fd_;
  std::string folder_;
};

}  // namespace molvex::fs
