// Positioned stream calls, and the stream operations of in-memory and
// caller-callback descriptors.
//
// An archive member has no stream of its own: its bytes are read through
// the outermost container (following `container` while the container is not
// a thin archive), at the sum of the origins on the way, and never past the
// member's end.
#include "libxol.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

extern "C" {

// Reads from the outermost container's position, which must already lie inside the member;
// xol_seek on the same descriptor puts it there. A short read is returned as it is, without an
// error from here.
int64_t xol_bread(void *buf, xol_size_type count, xol *d) {
  uint64_t origin;
  xol *o = _xol_outermost(d, &origin);
  if (d->member_info) {
    xol_size_type size = d->member_info->parsed_size;
    uint64_t pos = o->position;
    // A read that starts at or after the member's end is refused.
    if (pos < origin || pos - origin >= size) {
      xol_set_error(xol_error_invalid_operation);
      return -1;
    }
    // The test above proves that this subtraction cannot wrap. With origin 1000, size 50 and
    // position 1040, a request for 20 bytes is cut to 10.
    if (count > size - (pos - origin))
      count = size - (pos - origin);
  }
  if (!o->stream_ops) {
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  // The stream operations take a signed count, so a larger value would turn negative in the cast.
  if (count > static_cast<xol_size_type>(INT64_MAX))
    count = INT64_MAX;
  int64_t n = o->stream_ops->read(o, buf, static_cast<int64_t>(count));
  if (n < 0)
    return -1;
  // memory_read does not move the position, so it has to be advanced here, by the bytes delivered
  // and not by the bytes asked for.
  o->position += static_cast<uint64_t>(n);
  return n;
}

int64_t xol_bwrite(const void *buf, xol_size_type count, xol *d) {
  xol *o = _xol_outermost(d, nullptr);
  if (!o->stream_ops) {
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  if (count > static_cast<xol_size_type>(INT64_MAX))
    count = INT64_MAX;
  int64_t n = o->stream_ops->write(o, buf, static_cast<int64_t>(count));
  // Bytes that did go out count even when the write was short, so the position still matches the
  // stream.
  if (n > 0)
    o->position += static_cast<uint64_t>(n);
  if (n != static_cast<int64_t>(count)) {
    errno = ENOSPC;
    xol_set_error(xol_error_system_call);
  }
  return n;
}

// The write runs only after a successful seek, so a failed seek cannot put the bytes at the wrong
// place.
[[gnu::noinline]] static bool seek_and_write(xol *d, xol_file_ptr offset, const void *buf,
                                             xol_size_type count) {
  return xol_seek(d, offset, SEEK_SET) == 0 &&
         xol_bwrite(buf, count, d) == static_cast<int64_t>(count);
}

// The window write is tried only without a container, where the offset needs no origin added. A
// result of -2 falls through to seek and write; any other result is final, and a short one becomes
// an error without a retry.
bool _xol_write_at(xol *d, xol_file_ptr offset, const void *buf, xol_size_type count) {
  if (d->container == nullptr && offset >= 0 && count <= static_cast<xol_size_type>(INT64_MAX)) {
    int64_t n = _xol_window_write_at(d, static_cast<uint64_t>(offset), buf,
                                     static_cast<int64_t>(count));
    if (n != -2) [[likely]] {
      if (n == static_cast<int64_t>(count))
        return true;
      errno = ENOSPC;
      xol_set_error(xol_error_system_call);
      return false;
    }
  }
  return seek_and_write(d, offset, buf, count);
}

// Asks the stream and stores its answer as the container's position, then makes it relative to the
// member: 1040 in the container with origin 1000 gives 40.
xol_file_ptr xol_tell(xol *d) {
  uint64_t origin;
  xol *o = _xol_outermost(d, &origin);
  if (!o->stream_ops)
    return 0;
  xol_file_ptr pos = o->stream_ops->tell(o);
  if (pos < 0)
    return -1;
  o->position = static_cast<uint64_t>(pos);
  return pos - static_cast<xol_file_ptr>(origin);
}

// Offsets are relative to the member, but the position is kept in the outermost container. Seeks
// that would not move are skipped by comparing with that position, so it must agree with the
// stream's real one.
int xol_seek(xol *d, xol_file_ptr offset, int whence) {
  uint64_t origin;
  xol *o = _xol_outermost(d, &origin);
  if (!o->stream_ops) {
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  // Saved before the operation runs, because memory_seek changes the position itself and the
  // offset would otherwise be added twice.
  uint64_t old = o->position;
  uint64_t target = 0;
  int r;
  switch (whence) {
    case SEEK_CUR:
      if (offset == 0)
        return 0;
      r = o->stream_ops->seek(o, offset, SEEK_CUR);
      // Unsigned addition also handles negative offsets by wrapping: 100 with an offset of -30
      // gives 70.
      target = old + static_cast<uint64_t>(offset);
      break;
    case SEEK_SET:
      target = origin + static_cast<uint64_t>(offset);
      if (target == old)
        return 0;
      r = o->stream_ops->seek(o, static_cast<xol_file_ptr>(target), SEEK_SET);
      break;
    case SEEK_END:
      // With origin 1000, size 50 and offset -10 the target is 1040, sent as an absolute seek.
      // That also lets members work on callback streams, which refuse SEEK_END.
      if (o != d && d->member_info) {
        // The end of a member is the end of its data, not of the container.
        target = origin + d->member_info->parsed_size + static_cast<uint64_t>(offset);
        if (target == old)
          return 0;
        r = o->stream_ops->seek(o, static_cast<xol_file_ptr>(target), SEEK_SET);
      } else {
        r = o->stream_ops->seek(o, offset, SEEK_END);
        if (r == 0) {
          // Only the stream knows where its end is, so the resulting position is read back from
          // it.
          xol_file_ptr now = o->stream_ops->tell(o);
          if (now < 0) {
            r = -1;
          } else {
            target = static_cast<uint64_t>(now);
          }
        }
      }
      break;
    default:
      xol_assert("xolio", __LINE__);
      xol_set_error(xol_error_invalid_operation);
      return -1;
  }
  if (r != 0) {
    // memory_seek sets EINVAL for a target before the start or past the end of a buffer being
    // read, which is reported as truncation. ESPIPE from callback_seek becomes a system call
    // error.
    xol_set_error(errno == EINVAL ? xol_error_file_truncated : xol_error_system_call);
    return r;
  }
  o->position = target;
  return 0;
}

int xol_flush(xol *d) {
  xol *o = _xol_outermost(d, nullptr);
  if (!o->stream_ops)
    return 0;
  return o->stream_ops->flush(o);
}

// For a member this describes the outermost container, so st_size is not the member's size;
// xol_get_file_size handles that case.
int xol_stat(xol *d, struct stat *sb) {
  xol *o = _xol_outermost(d, nullptr);
  if (!o->stream_ops) {
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  int r = o->stream_ops->stat(o, sb);
  if (r < 0)
    xol_set_error(xol_error_system_call);
  return r;
}

// Memory and callback streams always return MAP_FAILED, so a caller must be ready to read the
// bytes instead.
void *xol_mmap(xol *d, void *addr, xol_size_type len, int prot, int flags, xol_file_ptr offset,
               void **map_addr, xol_size_type *map_len) {
  uint64_t origin;
  xol *o = _xol_outermost(d, &origin);
  if (!o->stream_ops) {
    xol_set_error(xol_error_invalid_operation);
    return MAP_FAILED;
  }
  return o->stream_ops->map(o, addr, len, prot, flags,
                            offset + static_cast<xol_file_ptr>(origin), map_addr, map_len);
}

int64_t xol_get_mtime(xol *d) {
  if (d->mod_time_known)
    return d->mod_time;
  struct stat st;
  if (xol_stat(d, &st) != 0)
    return 0;
  d->mod_time = st.st_mtime;
  return d->mod_time;
}

xol_size_type xol_get_size(xol *d) {
  // cached_size: 0 not yet known, 1 the query failed, else the size.  A
  // one-byte file is never cached, so that it does not read as a failure.
  bool writing = (d->direction & xol_write_direction) != 0;
  // A descriptor open for writing skips the cache and is asked each time, since its size can still
  // change.
  if (!writing && d->cached_size >= 2)
    return d->cached_size;
  if (!writing && d->cached_size == 1)
    return 0;
  struct stat st;
  if (xol_stat(d, &st) == 0 && st.st_size > 0) {
    xol_size_type size = static_cast<xol_size_type>(st.st_size);
    if (size != 1)
      d->cached_size = size;
    return size;
  }
  // An empty file ends here as well, so when reading, both it and a failed query give 0 from then
  // on without another stat.
  d->cached_size = 1;
  return 0;
}

// The size xol_get_size gives D: the one known already, else asked for.
static inline xol_size_type size_of(xol *d) {
  if (!(d->direction & xol_write_direction) && d->cached_size >= 2)
    return d->cached_size;
  return xol_get_size(d);
}

// A member's size is capped by its archive's: a header claiming 5000 bytes in a 3000-byte archive
// gives 3000. Members of thin archives take the plain path below.
xol_size_type xol_get_file_size(xol *d) {
  if (d->container && !d->container->thin_archive && d->member_info) {
    xol_size_type size = d->member_info->parsed_size;
    // Bytes 58 and 59 are the last two of the 60-byte ar header, where an ordinary member has a
    // backquote and a newline.
    const char *hdr = d->member_info->arch_header;
    // A compressed member may hold more bytes than its archive.
    if (hdr && hdr[58] == 'Z' && hdr[59] == '\n')
      return size;
    xol_size_type archive_size = size_of(d->container);
    return size < archive_size ? size : archive_size;
  }
  return size_of(d);
}

bool xol_write_bigendian_4byte_int(xol *d, unsigned int value) {
  unsigned char buf[4];
  xol_putb32(value, buf);
  return xol_bwrite(buf, 4, d) == 4;
}

/* ------------------------------------------------------------------ */
/* In-memory descriptors.                                              */

static xol_size_type memory_capacity(xol_size_type size) {
  // Rounds up to a multiple of 128: 0 stays 0, 1 gives 128, 129 gives 256. The capacity is not
  // stored but derived from the size, so each buffer must be allocated with exactly this rounding.
  return (size + 127) & ~static_cast<xol_size_type>(127);
}

// Grows B to NEW_SIZE, zeroing the new bytes.  On failure the buffer is
// freed and its size becomes 0.
static bool memory_grow(xol_memory_buffer *b, xol_size_type new_size) {
  xol_size_type old_cap = memory_capacity(b->size);
  xol_size_type new_cap = memory_capacity(new_size);
  // Refuses to shrink, and catches a size so near the maximum that rounding it up wrapped to a
  // small number.
  if (new_size < b->size || new_cap < new_size) {
    free(b->buffer);
    b->buffer = nullptr;
    b->size = 0;
    xol_set_error(xol_error_no_memory);
    return false;
  }
  // Going from 100 to 120 bytes stays within 128 and needs no allocation; going to 200 reallocates
  // to 256 and zeroes bytes 128 to 255.
  if (new_cap > old_cap) {
    unsigned char *p = static_cast<unsigned char *>(xol_realloc_or_free(b->buffer, new_cap));
    if (!p) {
      // The old block is already released at this point, so the pointer must be cleared or
      // memory_close would free it again.
      b->buffer = nullptr;
      b->size = 0;
      return false;
    }
    b->buffer = p;
    memset(p + old_cap, 0, static_cast<size_t>(new_cap - old_cap));
  }
  // Bytes between the old size and the capacity are zero already.
  b->size = new_size;
  return true;
}

static int64_t memory_read(xol *d, void *buf, int64_t count) {
  xol_memory_buffer *b = static_cast<xol_memory_buffer *>(d->stream);
  uint64_t n = static_cast<uint64_t>(count);
  uint64_t pos = d->position;
  // Testing the position first keeps the subtraction from wrapping. With size 100, position 90 and
  // count 20, the error is set but the 10 remaining bytes are still returned.
  if (pos > b->size || n > b->size - pos) {
    xol_set_error(xol_error_file_truncated);
    n = pos < b->size ? b->size - pos : 0;
  }
  // The buffer may be null when it is empty, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (n)
    memcpy(buf, b->buffer + pos, static_cast<size_t>(n));
  return static_cast<int64_t>(n);
}

static int64_t memory_write(xol *d, const void *buf, int64_t count) {
  xol_memory_buffer *b = static_cast<xol_memory_buffer *>(d->stream);
  uint64_t n = static_cast<uint64_t>(count);
  uint64_t pos = d->position;
  // Returning 0 on overflow or failed growth makes xol_bwrite report a short write.
  if (pos + n < pos)
    return 0;
  if (pos + n > b->size && !memory_grow(b, pos + n))
    return 0;
  if (n)
    memcpy(b->buffer + pos, buf, static_cast<size_t>(n));
  return count;
}

static xol_file_ptr memory_tell(xol *d) { return static_cast<xol_file_ptr>(d->position); }

static int memory_seek(xol *d, xol_file_ptr offset, int whence) {
  xol_memory_buffer *b = static_cast<xol_memory_buffer *>(d->stream);
  xol_file_ptr base = whence == SEEK_SET   ? 0
                      : whence == SEEK_END ? static_cast<xol_file_ptr>(b->size)
                                           : static_cast<xol_file_ptr>(d->position);
  xol_file_ptr pos;
  if (__builtin_add_overflow(base, offset, &pos) || pos < 0) {
    d->position = 0;
    errno = EINVAL;
    return -1;
  }
  uint64_t upos = static_cast<uint64_t>(pos);
  if (upos > b->size) {
    // Seeking past the end while writing extends the buffer at once: from size 100 a seek to 300
    // gives size 300 and capacity 384, with zeros in the gap.
    if (d->direction & xol_write_direction) {
      if (!memory_grow(b, upos)) {
        errno = EINVAL;
        return -1;
      }
    } else {
      // A reader is left at the end of the buffer, and the seek still fails.
      d->position = b->size;
      errno = EINVAL;
      xol_set_error(xol_error_file_truncated);
      return -1;
    }
  }
  // xol_seek stores the position as well; setting it here lets it read the
  // result of a seek from the end back through tell.
  d->position = upos;
  return 0;
}

// Frees both the bytes and the record that holds them. Clearing the stream makes a second close do
// nothing.
static int memory_close(xol *d) {
  xol_memory_buffer *b = static_cast<xol_memory_buffer *>(d->stream);
  if (b) {
    free(b->buffer);
    free(b);
  }
  d->stream = nullptr;
  return 0;
}

static int memory_flush(xol *) { return 0; }

static int memory_stat(xol *d, struct stat *sb) {
  xol_memory_buffer *b = static_cast<xol_memory_buffer *>(d->stream);
  memset(sb, 0, sizeof *sb);
  sb->st_size = b ? static_cast<off_t>(b->size) : 0;
  return 0;
}

static void *memory_map(xol *, void *, xol_size_type, int, int, xol_file_ptr, void **,
                        xol_size_type *) {
  return MAP_FAILED;
}

// The initializers are positional, so their order must follow the fields of xol_iovec.
const xol_iovec _xol_memory_iovec = {
    memory_read, memory_write, memory_tell,  memory_seek,
    memory_close, memory_flush, memory_stat, memory_map,
};

/* ------------------------------------------------------------------ */
/* Caller callbacks.                                                   */

static int64_t callback_read(xol *d, void *buf, int64_t count) {
  xol_callback_stream *k = static_cast<xol_callback_stream *>(d->stream);
  // The callback gets the offset with each call, so it needs no position of its own. The count
  // kept here moves in step with the one xol_bread advances.
  int64_t n = k->read_fn(d, k->stream, buf, count, static_cast<int64_t>(k->position));
  if (n < 0)
    return -1;
  k->position += static_cast<uint64_t>(n);
  return n;
}

static int64_t callback_write(xol *, const void *, int64_t) { return -1; }

static xol_file_ptr callback_tell(xol *d) {
  xol_callback_stream *k = static_cast<xol_callback_stream *>(d->stream);
  return static_cast<xol_file_ptr>(k->position);
}

// Only records the offset, without a range check; a bad one shows up at the next read_fn call.
static int callback_seek(xol *d, xol_file_ptr offset, int whence) {
  xol_callback_stream *k = static_cast<xol_callback_stream *>(d->stream);
  if (whence == SEEK_SET)
    k->position = static_cast<uint64_t>(offset);
  else if (whence == SEEK_CUR)
    k->position += static_cast<uint64_t>(offset);
  else if (whence == SEEK_END) {
    // The callbacks give no way to find the end.
    errno = ESPIPE;
    return -1;
  }
  return 0;
}

static int callback_close(xol *d) {
  xol_callback_stream *k = static_cast<xol_callback_stream *>(d->stream);
  int r = 0;
  // close_fn must run before the record is freed, because its argument is taken from there. The
  // record is freed even if close_fn fails, and that result is passed on.
  if (k && k->close_fn)
    r = k->close_fn(d, k->stream);
  free(k);
  d->stream = nullptr;
  return r;
}

static int callback_flush(xol *) { return 0; }

static int callback_stat(xol *d, struct stat *sb) {
  xol_callback_stream *k = static_cast<xol_callback_stream *>(d->stream);
  memset(sb, 0, sizeof *sb);
  // Without a stat_fn the call succeeds with all fields zero, which xol_get_size treats as size 0.
  if (k && k->stat_fn)
    return k->stat_fn(d, k->stream, sb);
  return 0;
}

static void *callback_map(xol *, void *, xol_size_type, int, int, xol_file_ptr, void **,
                          xol_size_type *) {
  return MAP_FAILED;
}

const xol_iovec _xol_callback_iovec = {
    callback_read,  callback_write, callback_tell, callback_seek,
    callback_close, callback_flush, callback_stat, callback_map,
};

}  // extern "C"
