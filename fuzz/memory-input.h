// The input of a fuzz driver as a descriptor: the library reads the bytes
// through caller callbacks, as it would a file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "core/xol.h"

namespace xol_fuzz {

struct Input {
  const uint8_t *data;
  size_t size;
};

inline void *open_input(xol *, void *arg) { return arg; }

inline int64_t read_input(xol *, void *stream, void *buf, int64_t count, int64_t offset) {
  Input *in = static_cast<Input *>(stream);
  if (offset < 0 || static_cast<uint64_t>(offset) >= in->size)
    return 0;
  uint64_t n = in->size - static_cast<uint64_t>(offset);
  if (n > static_cast<uint64_t>(count))
    n = static_cast<uint64_t>(count);
  memcpy(buf, in->data + offset, n);
  return static_cast<int64_t>(n);
}

inline int close_input(xol *, void *) { return 0; }

inline int stat_input(xol *, void *stream, struct stat *sb) {
  memset(sb, 0, sizeof *sb);
  sb->st_size = static_cast<off_t>(static_cast<Input *>(stream)->size);
  sb->st_mode = S_IFREG | 0644;
  return 0;
}

// Opens IN (which must outlive the descriptor) as NAME with TARGET.
inline xol *open_memory(const char *name, const char *target, Input *in) {
  return xol_openr_iovec(name, target, open_input, in, read_input, close_input, stat_input);
}

inline void quiet(const char *, va_list) {}

}  // namespace xol_fuzz
