// A real FUSE file system for the tests of what must keep working on the
// disks users back up to: exFAT through exfat-fuse on a loop image in a
// private temporary folder, where renameat2 with flags answers EINVAL and
// there are no hard links. Needs root, /dev/fuse, a loop device and the
// tools of exfatprogs and exfat-fuse; without one of them the test skips
// (see skipReason). The destructor unmounts and detaches whatever the
// test did.
#pragma once

#include <string>

#include "support/tempdir.h"

namespace molvex::test {

class ExfatMount {
 public:
  // Mounts a fresh file system of the given size. A failure once every
  // requirement is there is the test's: reported with ADD_FAILURE and the
  // tool's output, and skipReason() names it too.
  explicit ExfatMount(int megabytes = 32);
  ~ExfatMount();
  ExfatMount(const ExfatMount&) = delete;
  ExfatMount& operator=(const ExfatMount&) = delete;

  // Empty once mounted; else why not, for GTEST_SKIP.
  const std::string& skipReason() const { return skip_; }
  // The mount point.
  const std::string& path() const { return mountPoint_; }
  std::string file(const std::string& name) const { return mountPoint_ + "/" + name; }

 private:
  TempDir dir_;  // destroyed last: the image and the mount point are in it
  std::string mountPoint_;
  std::string loop_;
  bool mounted_ = false;
  std::string skip_;
};

// Skips the test unless mount is usable.
#define MOLVEX_SKIP_WITHOUT_MOUNT(mount) \
  if (!(mount).skipReason().empty()) GTEST_SKIP() << (mount).skipReason()

}  // namespace molvex::test
