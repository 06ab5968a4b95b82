// Checked allocation: on exhaustion report on standard error and end the
// process with status 1.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "xol-util.h"

namespace {

const char *program_name = "";
char *first_break = nullptr;
// Shared by all calls of xstrerror. The longest text is 20 characters plus an 11-character int and
// the terminator, 32 bytes.
char strerror_buf[43];

}  // namespace

extern "C" {

void (*_xexit_cleanup)(void) = nullptr;

void xexit(int status) {
  if (_xexit_cleanup) _xexit_cleanup();
  exit(status);
}

// Keeps the pointer, not a copy, so NAME must stay valid. Only the first call records the break
// that totals are measured from.
void xmalloc_set_program_name(const char *name) {
  program_name = name;
  if (!first_break) first_break = (char *)sbrk(0);
}

// The total is how far the program break has moved, so blocks the allocator maps elsewhere are not
// counted.
void xmalloc_failed(size_t size) {
  uintptr_t now = (uintptr_t)sbrk(0);
  uintptr_t base = first_break ? (uintptr_t)first_break : (uintptr_t)&environ;
  unsigned long allocated = (unsigned long)(now - base);
  fprintf(stderr, "\n%s%sout of memory allocating %lu bytes after a total of %lu bytes\n",
          program_name, *program_name ? ": " : "", (unsigned long)size, allocated);
  xexit(1);
}

void *xmalloc(size_t size) {
  // malloc(0) may return null, which would pass for exhaustion.
  if (size == 0) size = 1;
  void *p = malloc(size);
  if (!p) xmalloc_failed(size);
  return p;
}

void *xcalloc(size_t count, size_t size) {
  if (count == 0 || size == 0) count = size = 1;
  void *p = calloc(count, size);
  if (!p) xmalloc_failed(count * size);
  return p;
}

void *xrealloc(void *block, size_t size) {
  if (size == 0) size = 1;
  // A failed realloc leaves BLOCK allocated, but the process ends then.
  void *p = block ? realloc(block, size) : malloc(size);
  if (!p) xmalloc_failed(size);
  return p;
}

char *xstrdup(const char *text) {
  size_t len = strlen(text) + 1;
  return (char *)memcpy(xmalloc(len), text, len);
}

const char *xstrerror(int errnum) {
  // Null here marks a number the C library has no description for.
  if (strerrordesc_np(errnum)) return strerror(errnum);
  snprintf(strerror_buf, sizeof strerror_buf, "undocumented error #%d", errnum);
  return strerror_buf;
}

}  // extern "C"
