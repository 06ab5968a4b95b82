// Helpers of the descriptor, stream, cache, error and hash-table tests:
// capturing standard error, running code in a child process, and a target
// vector whose write and close operations the test controls.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "libxol.h"

namespace cbt {

// Runs FN with standard error redirected and returns what it wrote there.
inline std::string capture_stderr(const std::function<void()> &fn) {
  fflush(stderr);
  int saved = dup(2);
  FILE *tmp = tmpfile();
  dup2(fileno(tmp), 2);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, tmp)) > 0)
    out.append(buf, n);
  fclose(tmp);
  return out;
}

struct ChildResult {
  bool exited = false;
  int status = -1;   // exit status when exited
  std::string err;   // what the child wrote to standard error
};

inline void atexit_marker() { fputs("[exit handlers ran]", stderr); }

// Runs FN in a child process with standard error captured.  An exit
// handler that leaves a marker is registered first; when FN returns, the
// child ends with status 0 through _exit (no exit handlers).
inline ChildResult run_in_child(const std::function<void()> &fn) {
  fflush(stdout);
  fflush(stderr);
  FILE *tmp = tmpfile();
  ChildResult r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(tmp), 2);
    atexit(atexit_marker);
    fn();
    fflush(stderr);
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  r.exited = WIFEXITED(st);
  r.status = r.exited ? WEXITSTATUS(st) : -1;
  rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, tmp)) > 0)
    r.err.append(buf, n);
  fclose(tmp);
  return r;
}

// A target whose write and close-and-cleanup results the test sets.
struct FakeTarget {
  static inline bool write_ok = true;
  static inline bool cleanup_ok = true;
  static inline int writes = 0;
  static inline int cleanups = 0;
  static bool write(xol *) {
    writes++;
    if (!write_ok)
      xol_set_error(xol_error_invalid_operation);
    return write_ok;
  }
  static bool cleanup(xol *) {
    cleanups++;
    return cleanup_ok;
  }
  static void reset() {
    write_ok = cleanup_ok = true;
    writes = cleanups = 0;
  }
  static const xol_target *get(char leading = 0) {
    static const xol_target plain = make(0);
    static const xol_target underscored = make('_');
    return leading == '_' ? &underscored : &plain;
  }

 private:
  static xol_target make(char leading) {
    xol_target t = xol_internal::stub_target("fake-test", xol_target_unknown_flavour,
                                             XOL_ENDIAN_LITTLE, XOL_ENDIAN_LITTLE, 0, 0, leading,
                                             '/', 15, 0);
    t.write_unknown = t.write_object = t.write_archive = t.write_core = write;
    t.close_cleanup = cleanup;
    return t;
  }
};

// Number of open file descriptors of this process that refer to files
// below DIR.
inline int fds_below(const std::string &dir) {
  int count = 0;
  DIR *fds = opendir("/proc/self/fd");
  if (!fds)
    return -1;
  while (struct dirent *e = readdir(fds)) {
    char link[300], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
      continue;
    target[n] = 0;
    if (strncmp(target, dir.c_str(), dir.size()) == 0)
      count++;
  }
  closedir(fds);
  return count;
}

inline bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

}  // namespace cbt
