// Loaded with LD_PRELOAD by tests only: every flush of data to the disk
// (fsync, fdatasync, syncfs) takes MOLVEX_TEST_FSYNC_DELAY_MS longer, as on
// a plain hard disk, in every process that inherits the setting. The call
// itself still goes to the C library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <time.h>

typedef int (*Flush)(int);

static long delayMs;
static Flush realFsync, realFdatasync, realSyncfs;

// Before any thread exists: the setting and the library's calls.
__attribute__((constructor)) static void setUp(void) {
  const char* v = getenv("MOLVEX_TEST_FSYNC_DELAY_MS");
  delayMs = v != NULL ? atol(v) : 0;
  realFsync = (Flush)dlsym(RTLD_NEXT, "fsync");
  realFdatasync = (Flush)dlsym(RTLD_NEXT, "fdatasync");
  realSyncfs = (Flush)dlsym(RTLD_NEXT, "syncfs");
}

static int slowed(Flush real, int fd) {
  const int saved = errno;
  struct timespec t = {delayMs / 1000, (delayMs % 1000) * 1000000L};
  while (delayMs > 0 && nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
  errno = saved;
  return real(fd);
}

int fsync(int fd) { return slowed(realFsync, fd); }
int fdatasync(int fd) { return slowed(realFdatasync, fd); }
int syncfs(int fd) { return slowed(realSyncfs, fd); }
