// File-name comparison and hashing, base names, canonical paths, the
// current directory and removal of ordinary files.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "xol-util.h"

namespace {

// Compares and hashes names byte by byte, cuts off directories, resolves paths and removes files.
// lrealpath supplies the resolved forms that canonical_filename_eq compares. getpwd keeps its
// first result, a path or an errno value, in two shared variables and gives it again on later
// calls, even after a change of directory.
char *pwd_cache = nullptr;
int pwd_failure = 0;

}  // namespace

extern "C" {

int filename_cmp(const char *a, const char *b) { return strcmp(a, b); }

int filename_ncmp(const char *a, const char *b, size_t n) { return strncmp(a, b, n); }

int filename_eq(const void *a, const void *b) {
  return filename_cmp((const char *)a, (const char *)b) == 0;
}

// Folds case and separator style, so names that are equal on a
// case-insensitive host hash alike.
hashval_t filename_hash(const void *name) {
  const unsigned char *s = (const unsigned char *)name;
  hashval_t h = 0;
  for (unsigned c; (c = *s++) != 0;) {
    if (c == '\\') c = '/';
    h = h * 67 + _sch_tolower[c] - 113;
  }
  return h;
}

int canonical_filename_eq(const char *a, const char *b) {
  char *ra = lrealpath(a);
  char *rb = lrealpath(b);
  // Without memory for the canonical forms, compare the names as given.
  int eq = filename_eq(ra ? ra : a, rb ? rb : b);
  free(ra);
  free(rb);
  return eq;
}

const char *unix_lbasename(const char *path) {
  const char *base = path;
  for (const char *p = path; *p; p++)
    if (*p == '/') base = p + 1;
  return base;
}

// A drive prefix is skipped first, so c:foo gives foo even without a separator.
const char *dos_lbasename(const char *path) {
  if (((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
      path[1] == ':')
    path += 2;
  const char *base = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

const char *lbasename(const char *path) { return unix_lbasename(path); }

char *lrealpath(const char *path) {
  char buf[PATH_MAX];
  static_assert(PATH_MAX >= 4096, "realpath buffer");
  const char *r = realpath(path, buf);
  // The caller gets a heap copy to free; a path that can't be resolved comes back as given.
  return strdup(r ? r : path);
}

char *getpwd(void) {
  if (pwd_cache) return pwd_cache;
  errno = pwd_failure;
  if (pwd_failure) return nullptr;

  const char *env = getenv("PWD");
  struct stat dot, pwd;
  // PWD may be stale, so it counts only if it is absolute and has the inode and device of the
  // current directory.
  if (env && env[0] == '/' && stat(env, &pwd) == 0 && stat(".", &dot) == 0 &&
      pwd.st_ino == dot.st_ino && pwd.st_dev == dot.st_dev) {
    pwd_cache = (char *)env;
    return pwd_cache;
  }

  for (size_t size = 4097;; size *= 2) {
    char *buf = (char *)xmalloc(size);
    if (getcwd(buf, size)) {
      pwd_cache = buf;
      return buf;
    }
    int err = errno;
    free(buf);
    // ERANGE means the buffer was too small, so the loop doubles it; other errors are final and
    // remembered.
    if (err != ERANGE) {
      pwd_failure = err;
      errno = err;
      return nullptr;
    }
  }
}

int unlink_if_ordinary(const char *path) {
  struct stat st;
  // lstat looks at a link itself, not its target. A result of 1 means no removal was tried;
  // otherwise the result is unlink's.
  if (lstat(path, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) return 1;
  return unlink(path);
}

}  // extern "C"
