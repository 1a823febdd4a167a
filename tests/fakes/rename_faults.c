// Loaded with LD_PRELOAD by tests only: renames that die or fail on cue, in
// a release executable, which has no file-system double. The variable
// MOLVEX_TEST_RENAMES holds rules "name@n=what", separated by commas: the
// n-th rename of this process (rename, renameat, renameat2) whose new name
// ends in the element name
//   kill   dies with SIGKILL before it reaches the disk;
//   touch  is made, and then the renamed file gets the current time, as a
//          program writing there at that moment would give it;
//   EIO, EACCES or ENOSPC  fails with that error, nothing done.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum What { KILL, TOUCH, FAIL };

struct Rule {
  char name[256];
  int nth;
  int seen;
  enum What what;
  int err;
};

static struct Rule rules[16];
static int ruleCount;
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;

typedef int (*RenameAt2)(int, const char*, int, const char*, unsigned);
typedef int (*RenameAt)(int, const char*, int, const char*);
typedef int (*Rename)(const char*, const char*);
static RenameAt2 realRenameAt2;
static RenameAt realRenameAt;
static Rename realRename;

static int errnoNamed(const char* s) {
  if (strcmp(s, "EIO") == 0) return EIO;
  if (strcmp(s, "EACCES") == 0) return EACCES;
  if (strcmp(s, "ENOSPC") == 0) return ENOSPC;
  return 0;
}

__attribute__((constructor)) static void setUp(void) {
  realRenameAt2 = (RenameAt2)dlsym(RTLD_NEXT, "renameat2");
  realRenameAt = (RenameAt)dlsym(RTLD_NEXT, "renameat");
  realRename = (Rename)dlsym(RTLD_NEXT, "rename");
  const char* v = getenv("MOLVEX_TEST_RENAMES");
  if (v == NULL) return;
  char spec[4096];
  snprintf(spec, sizeof spec, "%s", v);
  char* save = NULL;
  for (char* r = strtok_r(spec, ",", &save); r != NULL && ruleCount < 16; r = strtok_r(NULL, ",", &save)) {
    char* at = strrchr(r, '@');
    char* eq = at ? strchr(at, '=') : NULL;
    if (at == NULL || eq == NULL) continue;
    struct Rule* rule = &rules[ruleCount];
    *at = '\0';
    *eq = '\0';
    snprintf(rule->name, sizeof rule->name, "%s", r);
    rule->nth = atoi(at + 1);
    if (strcmp(eq + 1, "kill") == 0) {
      rule->what = KILL;
    } else if (strcmp(eq + 1, "touch") == 0) {
      rule->what = TOUCH;
    } else if ((rule->err = errnoNamed(eq + 1)) != 0) {
      rule->what = FAIL;
    } else {
      continue;
    }
    ++ruleCount;
  }
}

static int endsInElement(const char* path, const char* name) {
  size_t p = strlen(path), n = strlen(name);
  return p >= n && strcmp(path + p - n, name) == 0 && (p == n || path[p - n - 1] == '/');
}

// The rule this rename meets, counted; NULL for none.
static struct Rule* ruleFor(const char* to) {
  struct Rule* found = NULL;
  pthread_mutex_lock(&mu);
  // Every rule of the name counts the rename.
  for (int i = 0; i < ruleCount; ++i) {
    if (endsInElement(to, rules[i].name) && ++rules[i].seen == rules[i].nth && found == NULL) found = &rules[i];
  }
  pthread_mutex_unlock(&mu);
  return found;
}

static int faulted(int toFolder, const char* to, int (*real)(void*), void* call) {
  struct Rule* rule = ruleFor(to);
  if (rule != NULL && rule->what == KILL) raise(SIGKILL);
  if (rule != NULL && rule->what == FAIL) {
    errno = rule->err;
    return -1;
  }
  int r = real(call);
  if (r == 0 && rule != NULL && rule->what == TOUCH) {
    const int saved = errno;
    (void)utimensat(toFolder, to, NULL, AT_SYMLINK_NOFOLLOW);
    errno = saved;
  }
  return r;
}

struct Call {
  int fromFolder;
  const char* from;
  int toFolder;
  const char* to;
  unsigned flags;
};

static int callRenameAt2(void* c) {
  struct Call* x = c;
  return realRenameAt2(x->fromFolder, x->from, x->toFolder, x->to, x->flags);
}

static int callRenameAt(void* c) {
  struct Call* x = c;
  return realRenameAt(x->fromFolder, x->from, x->toFolder, x->to);
}

static int callRename(void* c) {
  struct Call* x = c;
  return realRename(x->from, x->to);
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
  struct Call c = {fromFolder, from, toFolder, to, flags};
  return faulted(toFolder, to, callRenameAt2, &c);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  struct Call c = {fromFolder, from, toFolder, to, 0};
  return faulted(toFolder, to, callRenameAt, &c);
}

int rename(const char* from, const char* to) {
  struct Call c = {AT_FDCWD, from, AT_FDCWD, to, 0};
  return faulted(AT_FDCWD, to, callRename, &c);
}
