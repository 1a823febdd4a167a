// Loaded with LD_PRELOAD by tests only: every flush of data to the disk
// (fsync, fdatasync, syncfs) takes MOLVEX_TEST_FSYNC_DELAY_MS longer, as on
// a plain hard disk, in every process that inherits the setting. The call
// itself still goes to the C library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <time.h>

static long delayMs;

__attribute__((constructor)) static void readDelay(void) {
  const char* v = getenv("MOLVEX_TEST_FSYNC_DELAY_MS");
  delayMs = v != NULL ? atol(v) : 0;
}

static void slow(void) {
  if (delayMs <= 0) return;
  struct timespec t = {delayMs / 1000, (delayMs % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

#define SLOWED(name)                                                 \
  int name(int fd) {                                                 \
    static int (*real)(int);                                         \
    if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, #name); \
    const int saved = errno;                                         \
    slow();                                                          \
    errno = saved;                                                   \
    return real(fd);                                                 \
  }

SLOWED(fsync)
SLOWED(fdatasync)
SLOWED(syncfs)
