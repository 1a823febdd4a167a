/*
 * Builds a small exFAT file system inside an image file and mounts it through FUSE for the
 * lifetime of one object. The constructor first checks for root, devices and tools, and a missing
 * one only sets skip_. After that it creates the image, formats it, attaches a loop device and
 * mounts that, each step needing the one before. A failure there also fails the test. The
 * destructor undoes what loop_ and mounted_ record, in reverse order.
 */
#include "support/exfat_mount.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace molvex::test {
namespace {

// The first of the system's tool folders that holds name; empty if none.
std::string tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

struct Ran {
  int status = -1;  // the exit status, -1 when it did not end normally
  std::string output;
};

// Runs argv (argv[0] a path) to its end, standard output and error
// together in output.
Ran run(const std::vector<std::string>& argv) {
  Ran r;
  int out[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of the executed tool; the copies dup2 makes on
  // 1 and 2 don't carry the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[4096];
  // Reading goes on until end of file, which comes once every holder of the write end has closed
  // it. Draining before waitpid keeps a tool with much output from blocking on a full pipe.
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool killed by a signal leaves -1, and one that could not be executed gives 127.
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

}  // namespace

ExfatMount::ExfatMount(int megabytes) {
  if (::geteuid() != 0) {
    skip_ = "exFAT through FUSE needs root (a loop device and a mount)";
    return;
  }
  for (const char* dev : {"/dev/fuse", "/dev/loop-control"}) {
    if (::access(dev, R_OK | W_OK) != 0) {
      skip_ = std::string("exFAT through FUSE needs ") + dev;
      return;
    }
  }
  const std::string mkfs = tool("mkfs.exfat"), mount = tool("mount.exfat-fuse"), losetup = tool("losetup"),
                    umount = tool("umount");
  for (const auto& [path, name] : {std::pair{mkfs, "mkfs.exfat (exfatprogs)"},
                                   {mount, "mount.exfat-fuse (exfat-fuse)"},
                                   {losetup, "losetup (util-linux)"},
                                   {umount, "umount (util-linux)"}}) {
    if (path.empty()) {
      skip_ = std::string("exFAT through FUSE needs ") + name;
      return;
    }
  }
  auto broken = [&](const std::string& step, const Ran& r) {
    skip_ = step + " failed (" + std::to_string(r.status) + "): " + r.output;
    ADD_FAILURE() << skip_;
  };
  const std::string image = dir_.file("exfat.img");
  mountPoint_ = dir_.file("mnt");
  {
    const int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    // The cast comes before the shift, so the size is computed in off_t: 64 megabytes give
    // 67108864 bytes.
    const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(megabytes) << 20) == 0;
    if (fd >= 0) ::close(fd);
    if (!sized || ::mkdir(mountPoint_.c_str(), 0700) != 0) {
      skip_ = "the image or mount point in " + dir_.path() + " could not be made";
      ADD_FAILURE() << skip_;
      return;
    }
  }
  if (Ran r = run({mkfs, image}); r.status != 0) {
    broken("mkfs.exfat", r);
    return;
  }
  // mount.exfat-fuse takes a block device only.
  Ran attached = run({losetup, "-f", "--show", image});
  if (attached.status != 0) {
    broken("losetup", attached);
    return;
  }
  // Drops the line end, so "/dev/loop0\n" becomes "/dev/loop0". Stored before mounting, so the
  // destructor detaches the device even when the mount fails.
  loop_ = attached.output.substr(0, attached.output.find('\n'));
  if (Ran r = run({mount, loop_, mountPoint_}); r.status != 0) {
    broken("mount.exfat-fuse", r);
    return;
  }
  mounted_ = true;
}

ExfatMount::~ExfatMount() {
  if (mounted_) {
    // Lazily when something of the test still holds a file there.
    if (::umount2(mountPoint_.c_str(), 0) != 0) (void)::umount2(mountPoint_.c_str(), MNT_DETACH);
  }
  if (!loop_.empty()) (void)run({tool("losetup"), "-d", loop_});
}

}  // namespace molvex::test
