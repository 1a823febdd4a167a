// Exclusive advisory locks on named lock files, the one primitive by which
// the window process, workers and the update helper exclude each other.
// The lock belongs to the open file: two opens of one path exclude each other
// even inside one process; the kernel drops it when the file is closed or the
// process ends. Lock files are never removed, read or written. Everything
// goes through the file-system layer (fs::FileSystem::lock).
#pragma once

#include <string>

#include "base/error.h"
#include "platform/fs/layer.h"

namespace molvex::filelock {

// "файл уже заблокирован": a non-waiting attempt found the lock held. The
// layer's own sentinel, so a busy lock matches wherever it was taken.
using fs::ErrBusy;

// The release handle: closing the file gives the lock up. Move-only; the
// destructor releases too, so every way out of the holder's scope frees it.
class Lock {
 public:
  Lock() = default;
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&& o) noexcept = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void release() { fd_.reset(); }
  bool held() const { return static_cast<bool>(fd_); }

 private:
  friend Result<Lock> open(const std::string& path, bool wait);
  explicit Lock(fs::Fd fd) : fd_(std::move(fd)) {}
  fs::Fd fd_;
};

// Opens (creating with 0600) and locks path. The open is for reading and
// writing: the NFS v4 client takes flock to the server as a lock of the
// open and refuses an exclusive one through a descriptor open only for
// reading. With wait, blocks until the lock is granted (not cancellable;
// signals do not end the wait); without, returns ErrBusy at once when it is
// held elsewhere. Other failures return the system error (Unsupported where
// the file system has no locks), with nothing left open.
Result<Lock> open(const std::string& path, bool wait);

}  // namespace molvex::filelock
