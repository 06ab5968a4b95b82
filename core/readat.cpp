// The positioned read every reader of a descriptor's bytes goes through:
// bounds checked against the file or archive member first, then a copy of
// what the cache holds of the file, or one seek and one read.
#include <cstdlib>
#include <cstring>

#include "libxol.h"

extern "C" {

bool _xol_within_file(xol *d, uint64_t offset, uint64_t size) {
  xol_size_type file_size = xol_get_file_size(d);
  if (file_size == 0)
    return true;
  return offset <= file_size && size <= file_size - offset;
}

bool _xol_read_at(xol *d, uint64_t offset, void *buf, uint64_t size) {
  if (offset > static_cast<uint64_t>(INT64_MAX) || !_xol_within_file(d, offset, size)) {
    xol_set_error(xol_error_file_truncated);
    return false;
  }
  if (size == 0)
    return true;
  if (_xol_read_held(d, offset, buf, size))
    return true;
  if (xol_seek(d, static_cast<xol_file_ptr>(offset), SEEK_SET) != 0)
    return false;
  int64_t got = xol_bread(buf, size, d);
  if (got < 0)
    return false;
  if (static_cast<uint64_t>(got) != size) {
    xol_set_error(xol_error_file_truncated);
    return false;
  }
  return true;
}

unsigned char *_xol_read_at_alloc(xol *d, uint64_t offset, uint64_t size) {
  if (offset > static_cast<uint64_t>(INT64_MAX) || !_xol_within_file(d, offset, size)) {
    xol_set_error(xol_error_file_truncated);
    return nullptr;
  }
  unsigned char *buf = static_cast<unsigned char *>(xol_malloc(size != 0 ? size : 1));
  if (buf == nullptr)
    return nullptr;
  if (!_xol_read_at(d, offset, buf, size)) {
    free(buf);
    return nullptr;
  }
  return buf;
}

}  // extern "C"
