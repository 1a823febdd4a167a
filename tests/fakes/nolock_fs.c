// A FUSE file system whose files refuse locks, as some network and FUSE
// mounts do: it mounts over a folder and serves that folder's own content
// (opened before the mount hides it), passing every call through, but
// answers every flock and POSIX lock with ENOLCK. Rename flags are refused
// by the kernel (libfuse 2 has no rename with flags), as on other FUSE file
// systems. Tests only, as root:
//   molvex_nolock_fs <folder>        (stays in the foreground; umount ends it)
#define FUSE_USE_VERSION 29
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

// The served folder, opened before the mount.
static int base = -1;

// "/a/b" in the mount is "a/b" below base; "/" is base itself.
static const char* rel(const char* path) { return path[1] == '\0' ? "." : path + 1; }

// Turns the 0 or -1 of a system call into what FUSE expects, 0 or a negated errno. It reads errno,
// so it has to run before any cleanup call that could change it. A positive count would become 0,
// which is why nl_read and nl_write do without it.
static int result(int r) { return r < 0 ? -errno : 0; }

static int nl_getattr(const char* path, struct stat* st) {
  return result(fstatat(base, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

static int nl_fgetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)path;
  return result(fstat((int)fi->fh, st));
}

static int nl_access(const char* path, int mask) { return result(faccessat(base, rel(path), mask, 0)); }

static int nl_readlink(const char* path, char* buf, size_t size) {
  // readlinkat writes no terminator, so one byte of buf is kept back for it: with size 8 at most 7
  // bytes are read and n is at most 7. A longer target is cut short. FUSE wants 0 here, not the
  // length.
  ssize_t n = readlinkat(base, rel(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

static int nl_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi) {
  (void)offset;
  (void)fi;
  int fd = openat(base, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  // From here the stream owns fd, and closedir closes it; only when fdopendir fails is it still
  // ours to close.
  DIR* d = fdopendir(fd);
  if (d == NULL) {
    close(fd);
    return -errno;
  }
  for (struct dirent* e; (e = readdir(d)) != NULL;) {
    // DTTOIF moves the entry type to the file-type bits of st_mode, so DT_DIR (4) becomes 0040000.
    // The permission bits stay zero; full attributes come from nl_getattr.
    struct stat st = {.st_ino = e->d_ino, .st_mode = (mode_t)(DTTOIF(e->d_type))};
    // Offset 0 tells libfuse to gather the whole listing in one call, which is why nl_readdir can
    // ignore its own offset. A nonzero answer means that no more names fit.
    if (fill(buf, e->d_name, &st, 0)) break;
  }
  closedir(d);
  return 0;
}

static int nl_mkdir(const char* path, mode_t mode) { return result(mkdirat(base, rel(path), mode)); }
static int nl_unlink(const char* path) { return result(unlinkat(base, rel(path), 0)); }
static int nl_rmdir(const char* path) { return result(unlinkat(base, rel(path), AT_REMOVEDIR)); }
static int nl_symlink(const char* target, const char* path) { return result(symlinkat(target, base, rel(path))); }
static int nl_rename(const char* from, const char* to) { return result(renameat(base, rel(from), base, rel(to))); }
// Flag 0 links a symbolic link itself and does not follow it.
static int nl_link(const char* from, const char* to) { return result(linkat(base, rel(from), base, rel(to), 0)); }
static int nl_chmod(const char* path, mode_t mode) { return result(fchmodat(base, rel(path), mode, 0)); }
static int nl_chown(const char* path, uid_t uid, gid_t gid) {
  return result(fchownat(base, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int nl_truncate(const char* path, off_t size) {
  int fd = openat(base, rel(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  // The error is taken before close, which may overwrite errno.
  int r = result(ftruncate(fd, size));
  close(fd);
  return r;
}

static int nl_ftruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  (void)path;
  return result(ftruncate((int)fi->fh, size));
}

static int nl_utimens(const char* path, const struct timespec ts[2]) {
  return result(utimensat(base, rel(path), ts, AT_SYMLINK_NOFOLLOW));
}

static int nl_open(const char* path, struct fuse_file_info* fi) {
  int fd = openat(base, rel(path), fi->flags | O_CLOEXEC);
  if (fd < 0) return -errno;
  // The descriptor travels in fh to the handlers that take an open file, and stays open until
  // nl_release closes it.
  fi->fh = (uint64_t)fd;
  return 0;
}

static int nl_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  // The mode arrives in full because main clears the umask.
  int fd = openat(base, rel(path), fi->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int nl_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  (void)path;
  // pread takes its own offset, so requests running at once on one descriptor do not disturb each
  // other through a shared file position.
  ssize_t n = pread((int)fi->fh, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int nl_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  (void)path;
  ssize_t n = pwrite((int)fi->fh, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int nl_statfs(const char* path, struct statvfs* st) {
  (void)path;
  return result(fstatvfs(base, st));
}

static int nl_release(const char* path, struct fuse_file_info* fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static int nl_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)path;
  return result(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

static int nl_fsyncdir(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)datasync;
  (void)fi;
  // No opendir handler stores a descriptor in fi, so the folder is opened again by path for the
  // flush.
  int fd = openat(base, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  int r = result(fsync(fd));
  close(fd);
  return r;
}

// The point of this file system.
static int nl_flock(const char* path, struct fuse_file_info* fi, int op) {
  (void)path;
  (void)fi;
  (void)op;
  return -ENOLCK;
}

// Answers the fcntl locks, queries included, as nl_flock answers flock. Both handlers have to be
// registered: without them the kernel would manage the locks itself and grant them.
static int nl_lock(const char* path, struct fuse_file_info* fi, int cmd, struct flock* lock) {
  (void)path;
  (void)fi;
  (void)cmd;
  (void)lock;
  return -ENOLCK;
}

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] != '/') {
    fprintf(stderr, "usage: molvex_nolock_fs <absolute folder>\n");
    return 2;
  }
  // Has to come before fuse_main: once mounted, the same path leads to this file system, and its
  // handlers would end up calling themselves.
  base = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) {
    perror(argv[1]);
    return 1;
  }
  // Otherwise this process's own mask would cut the modes given to nl_mkdir and nl_create: 0666
  // under 022 would become 0644.
  umask(0);
  static struct fuse_operations ops = {
      .getattr = nl_getattr,
      .fgetattr = nl_fgetattr,
      .access = nl_access,
      .readlink = nl_readlink,
      .readdir = nl_readdir,
      .mkdir = nl_mkdir,
      .unlink = nl_unlink,
      .rmdir = nl_rmdir,
      .symlink = nl_symlink,
      .rename = nl_rename,
      .link = nl_link,
      .chmod = nl_chmod,
      .chown = nl_chown,
      .truncate = nl_truncate,
      .ftruncate = nl_ftruncate,
      .utimens = nl_utimens,
      .open = nl_open,
      .create = nl_create,
      .read = nl_read,
      .write = nl_write,
      .statfs = nl_statfs,
      .release = nl_release,
      .fsync = nl_fsync,
      .fsyncdir = nl_fsyncdir,
      .flock = nl_flock,
      .lock = nl_lock,
      .flag_nullpath_ok = 0,
  };
  // use_ino keeps the inode numbers the handlers report, and nonempty allows mounting over a
  // folder that has content. The count passed below is 5, without the closing NULL.
  char* args[] = {argv[0], "-f", "-o", "use_ino,nonempty,fsname=molvex-nolock", argv[1], NULL};
  return fuse_main(5, args, &ops, NULL);
}
