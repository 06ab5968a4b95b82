// Concatenation of null-terminated argument lists.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "xol-util.h"

namespace {

// Joins strings in two walks over the arguments, one adding up lengths and one copying; the
// allocating functions do both. A null pointer ends each list, and a null first argument gives
// length 0 or an empty string. The terminator isn't counted in the length, so a caller's buffer
// needs concat_length plus 1 bytes.
size_t vlength(const char *first, va_list args) {
  size_t len = 0;
  for (const char *s = first; s; s = va_arg(args, const char *)) len += strlen(s);
  return len;
}

char *vcopy(char *dst, const char *first, va_list args) {
  char *end = dst;
  for (const char *s = first; s; s = va_arg(args, const char *)) {
    size_t n = strlen(s);
    memcpy(end, s, n);
    end += n;
  }
  *end = '\0';
  return dst;
}

}  // namespace

extern "C" {

char *libsundry_concat_ptr = nullptr;

unsigned long concat_length(const char *first, ...) {
  va_list args;
  va_start(args, first);
  size_t len = vlength(first, args);
  va_end(args);
  return len;
}

char *concat_copy(char *dst, const char *first, ...) {
  va_list args;
  va_start(args, first);
  vcopy(dst, first, args);
  va_end(args);
  return dst;
}

char *concat_copy2(const char *first, ...) {
  va_list args;
  va_start(args, first);
  vcopy(libsundry_concat_ptr, first, args);
  va_end(args);
  return libsundry_concat_ptr;
}

char *concat(const char *first, ...) {
  va_list args;
  va_start(args, first);
  size_t len = vlength(first, args);
  va_end(args);
  char *out = (char *)xmalloc(len + 1);
  // vlength has used up the first list, so the copy needs a fresh one.
  va_start(args, first);
  vcopy(out, first, args);
  va_end(args);
  return out;
}

char *reconcat(char *old, const char *first, ...) {
  va_list args;
  va_start(args, first);
  size_t len = vlength(first, args);
  va_end(args);
  char *out = (char *)xmalloc(len + 1);
  va_start(args, first);
  vcopy(out, first, args);
  va_end(args);
  // Freed only after the copy, since the arguments may point into old.
  free(old);
  return out;
}

}  // extern "C"
