// The descriptor's lifecycle: creation and numbering, the openers, closing
// with the output permissions, and the in-memory conversions.
#include "libxol.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

// Counts how many of the next descriptors take a reserved id. Each creation uses one up, even a
// creation that fails later.
int32_t xol_use_reserved_id = 0;

static uint32_t next_ordinary_id;
// Pre-decremented from zero, so unsigned wraparound makes the first reserved id 4294967295 and the
// next 4294967294, while ordinary ids climb 0, 1, 2. The two ranges meet only after 2^32 ids in
// all.
static uint32_t next_reserved_id;

unsigned int xol_init(void) { return sizeof(asection); }

xol *_xol_new_xol(void) {
  xol *d = static_cast<xol *>(xol_zmalloc(sizeof(xol)));
  if (!d)
    return nullptr;
  if (xol_use_reserved_id) {
    xol_use_reserved_id--;
    d->id = --next_reserved_id;
  } else {
    d->id = next_ordinary_id++;
  }
  d->arena = objalloc_create();
  if (!d->arena) {
    free(d);
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  d->arch = &xol_default_arch_struct;
  if (!xol_hash_table_init_n(&d->section_table, xol_section_hash_newfunc,
                             sizeof(xol_section_hash_entry), 13)) {
    objalloc_free(d->arena);
    free(d);
    return nullptr;
  }
  return d;
}

// Releases memory only: the stream must already be closed or belong to someone else. A live arena
// holds the file name, so freeing the arena frees the name; after _xol_free_cached_info the arena
// is null and the name is a heap copy that needs its own free.
void _xol_delete_xol(xol *d) {
  if (!d)
    return;
  if (d->arena) {
    xol_hash_table_free(&d->section_table);
    objalloc_free(d->arena);
  } else {
    free(const_cast<char *>(d->file_name));
  }
  free(d->member_info);
  free(d);
}

// The container is stored as a plain pointer, and owns_stream reads through it at close, so the
// container must outlive its members.
xol *_xol_new_xol_contained_in(xol *container) {
  xol *d = _xol_new_xol();
  if (!d)
    return nullptr;
  d->target = container->target;
  d->stream_ops = container->stream_ops;
  // Members of file and in-memory archives are read through the outermost
  // container; callback reads need the caller's stream object.
  if (container->stream_ops == &_xol_callback_iovec)
    d->stream = container->stream;
  d->container = container;
  d->direction = xol_read_direction;
  d->target_from_default = container->target_from_default;
  d->symbols_not_exported = container->symbols_not_exported;
  d->lto_output_file = container->lto_output_file;
  return d;
}

// The copy lives as long as the descriptor's arena, so the caller may reuse its string. A name set
// earlier is not freed singly.
const char *xol_set_filename(xol *d, const char *name) {
  if (!name) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  size_t n = strlen(name) + 1;
  char *copy = static_cast<char *>(xol_alloc(d, n));
  if (!copy)
    return nullptr;
  memcpy(copy, name, n);
  d->file_name = copy;
  return copy;
}

// Takes -1 as "no descriptor". Keeping errno matters because close may overwrite the reason for
// the failure being reported.
static void close_fd_keep_errno(int fd) {
  if (fd != -1) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
}

// The direction a stdio mode gives.  '+' anywhere after the first letter
// ("r+", "rb+", "w+b") opens for update.
static xol_io_direction mode_direction(const char *mode) {
  // Testing mode[0] first keeps mode + 1 inside an empty string. For "rb+" the search runs over
  // "b+" and finds the plus.
  bool update = mode[0] && strchr(mode + 1, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      return update ? xol_both_direction : xol_read_direction;
    case 'w':
    case 'a':
      return update ? xol_both_direction : xol_write_direction;
    default:
      return xol_write_direction;
  }
}

// Takes over fd from the moment of the call: failures before fdopen succeeds close it directly,
// and later ones close it through fclose. The caller must not close it again, even when null comes
// back.
xol *xol_fopen(const char *name, const char *target, const char *mode, int fd) {
  xol *d = _xol_new_xol();
  if (!d) {
    close_fd_keep_errno(fd);
    return nullptr;
  }
  if (!xol_find_target(target, d)) {
    close_fd_keep_errno(fd);
    _xol_delete_xol(d);
    return nullptr;
  }
  if (!name || !mode) {
    close_fd_keep_errno(fd);
    _xol_delete_xol(d);
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  // With a descriptor supplied, the name serves only as the label stored below and is not opened.
  FILE *f = fd == -1 ? _xol_real_fopen(name, mode) : fdopen(fd, mode);
  if (!f) {
    xol_set_error(xol_error_system_call);
    close_fd_keep_errno(fd);
    _xol_delete_xol(d);
    return nullptr;
  }
  d->stream = f;
  if (!xol_set_filename(d, name)) {
    fclose(f);
    _xol_delete_xol(d);
    return nullptr;
  }
  d->direction = mode_direction(mode);
  if (!xol_cache_init(d)) {
    fclose(f);
    _xol_delete_xol(d);
    return nullptr;
  }
  d->opened_before = 1;
  // Set only for files opened by name; with a descriptor from the caller, the name may not lead
  // back to the same file.
  if (fd == -1)
    d->cache_may_close = 1;
  return d;
}

xol *xol_openr(const char *name, const char *target) {
  return xol_fopen(name, target, "r", -1);
}

// Derives the stdio mode from the descriptor's own access mode, so the resulting direction can be
// write or both as well as read. Like xol_fopen, it consumes fd on failure too.
xol *xol_fdopenr(const char *name, const char *target, int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) {
    close_fd_keep_errno(fd);
    xol_set_error(xol_error_system_call);
    return nullptr;
  }
  const char *mode;
  // The mask drops status flags such as O_APPEND, so O_RDWR | O_APPEND still selects "r+". Unlike
  // fopen, fdopen does not truncate the file for "w".
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      mode = "r";
      break;
    case O_WRONLY:
      // fdopen refuses a read mode on a write-only descriptor.
      mode = "w";
      break;
    case O_RDWR:
      mode = "r+";
      break;
    default:
      close_fd_keep_errno(fd);
      xol_set_error(xol_error_invalid_operation);
      return nullptr;
  }
  return xol_fopen(name, target, mode, fd);
}

// No failure path here closes the stream, so it stays the caller's when null is returned.
xol *xol_openstreamr(const char *name, const char *target, void *stream) {
  xol *d = _xol_new_xol();
  if (!d)
    return nullptr;
  if (!xol_find_target(target, d)) {
    _xol_delete_xol(d);
    return nullptr;
  }
  if (!stream) {
    xol_set_error(xol_error_invalid_operation);
    _xol_delete_xol(d);
    return nullptr;
  }
  d->stream = stream;
  if (!xol_set_filename(d, name)) {
    _xol_delete_xol(d);
    return nullptr;
  }
  d->direction = xol_read_direction;
  if (!xol_cache_init(d)) {
    _xol_delete_xol(d);
    return nullptr;
  }
  return d;
}

xol *xol_openr_iovec(const char *name, const char *target, xol_iovec_open_routine open_fn,
                     void *open_arg, xol_iovec_read_routine read_fn,
                     xol_iovec_close_routine close_fn, xol_iovec_stat_routine stat_fn) {
  xol *d = _xol_new_xol();
  if (!d)
    return nullptr;
  if (!xol_find_target(target, d) || !xol_set_filename(d, name)) {
    _xol_delete_xol(d);
    return nullptr;
  }
  d->direction = xol_read_direction;
  // Called once the target, name and direction are set, so the callback sees them on the
  // descriptor. A null result means failure, and no error is set here for it.
  void *stream = open_fn(d, open_arg);
  if (!stream) {
    _xol_delete_xol(d);
    return nullptr;
  }
  // On the heap rather than the arena: the stream must outlive a release of
  // the arena by _xol_free_cached_info.
  xol_callback_stream *k = static_cast<xol_callback_stream *>(xol_zmalloc(sizeof *k));
  if (!k) {
    // The callback's stream is already open at this point and must be closed while the descriptor
    // passed to close_fn still exists.
    if (close_fn)
      close_fn(d, stream);
    _xol_delete_xol(d);
    return nullptr;
  }
  k->stream = stream;
  k->read_fn = read_fn;
  k->close_fn = close_fn;
  k->stat_fn = stat_fn;
  k->position = 0;
  d->stream = k;
  d->stream_ops = &_xol_callback_iovec;
  return d;
}

xol *xol_openw(const char *name, const char *target) {
  xol *d = _xol_new_xol();
  if (!d)
    return nullptr;
  if (!xol_find_target(target, d) || !xol_set_filename(d, name)) {
    _xol_delete_xol(d);
    return nullptr;
  }
  // xol_open_file receives nothing but the descriptor, so the name and direction have to be in
  // place before the call.
  d->direction = xol_write_direction;
  if (!xol_open_file(d)) {
    xol_set_error(xol_error_system_call);
    _xol_delete_xol(d);
    return nullptr;
  }
  return d;
}

// Yields a descriptor with no stream and no direction, the state xol_make_writable demands. The
// template lends only its target and may be null.
xol *xol_create(const char *name, xol *templ) {
  xol *d = _xol_new_xol();
  if (!d)
    return nullptr;
  if (!xol_set_filename(d, name)) {
    _xol_delete_xol(d);
    return nullptr;
  }
  if (templ)
    d->target = templ->target;
  d->direction = xol_no_direction;
  // Without a target there is no start operation: the format stays unknown.
  if (d->target)
    xol_set_format(d, xol_object);
  return d;
}

// The target's write operation for D's format.
static bool write_contents(xol *d) {
  // Having no target, or a target without an operation for the format, counts as success with
  // nothing written.
  if (!d->target)
    return true;
  bool (*write)(xol *) = nullptr;
  switch (d->format) {
    case xol_unknown: write = d->target->write_unknown; break;
    case xol_object: write = d->target->write_object; break;
    case xol_archive: write = d->target->write_archive; break;
    case xol_core: write = d->target->write_core; break;
    default:
      xol_set_error(xol_error_invalid_operation);
      return false;
  }
  return write ? write(d) : true;
}

// If writing fails, the descriptor is neither closed nor freed and still belongs to the caller.
// xol_close_all_done closes without writing the contents.
bool xol_close(xol *d) {
  if (!d) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if ((d->direction & xol_write_direction) && !write_contents(d))
    return false;
  return xol_close_all_done(d);
}

// A member of a file or in-memory archive has no stream of its own, and a
// member of a callback archive shares its container's: neither closes it.
static bool owns_stream(const xol *d) {
  if (!d->stream_ops)
    return false;
  if (d->container) {
    // Only members of a thin archive, which live in files of their own, can own a stream. A null
    // stream there still counts as owned.
    if (!d->container->thin_archive)
      return false;
    if (d->stream && d->stream == d->container->stream)
      return false;
  }
  return true;
}

// A duplicate of the written file's descriptor when closing D should add
// execute permission, else -1.  The permission is set through it after the
// stream closed cleanly, so it reaches the file that was written whatever
// its name points to by then.
static int exec_permission_fd(xol *d) {
  // The direction must be exactly write, so a file opened for update keeps its permissions
  // unchanged.
  if (d->direction != xol_write_direction || !(d->file_flags & (XF_EXECUTABLE | XF_DYNAMIC)) ||
      (d->file_flags & XF_IN_MEMORY) || d->stream_ops != &_xol_cached_file_iovec ||
      !owns_stream(d))
    return -1;
  // The cache may hold the file without an open stream in d->stream, so the lookup supplies one.
  // No seek is needed, as only the descriptor number is used.
  FILE *f = d->stream ? static_cast<FILE *>(d->stream) : _xol_cache_lookup(d, LOOKUP_NO_SEEK);
  if (!f)
    return -1;
  int fd = fcntl(fileno(f), F_DUPFD_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  struct stat st;
  // Output sent to a device or pipe must not have its mode changed.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool xol_close_all_done(xol *d) {
  if (!d) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  // Runs before anything is released. On failure the descriptor and its stream are left as they
  // are, and the caller still holds them.
  if (d->target && d->target->close_cleanup && !d->target->close_cleanup(d))
    return false;

  // Must come before the close, after which there would be no open descriptor left to duplicate.
  int exec_fd = exec_permission_fd(d);
  bool closed_ok = true;
  if (owns_stream(d))
    closed_ok = d->stream_ops->close(d) == 0;
  if (exec_fd >= 0) {
    struct stat st;
    if (closed_ok && fstat(exec_fd, &st) == 0) {
      // umask can be read only by setting it, so the old value is put straight back.
      mode_t mask = umask(0);
      umask(mask);
      // Adds execute bits except those the umask withholds: mode 0640 with umask 027 gains 0110
      // and becomes 0750. The final mask strips the file type and the set-id bits from st_mode.
      fchmod(exec_fd, (st.st_mode | (0111 & ~mask)) & 0777);
    }
    close(exec_fd);
  }
  // From here the descriptor is gone even if closing the stream failed, so a false result must not
  // lead to a second close.
  _xol_delete_xol(d);
  return closed_ok;
}

// Drops everything held in the arena but keeps the stream, so the descriptor can still be closed.
// A second call finds no arena and does nothing.
bool _xol_free_cached_info(xol *d) {
  if (!d->arena)
    return true;
  char *name = nullptr;
  if (d->file_name) {
    // The name lives in the arena and must be copied out first. If that allocation fails, nothing
    // has been changed yet.
    name = static_cast<char *>(xol_malloc(strlen(d->file_name) + 1));
    if (!name)
      return false;
    strcpy(name, d->file_name);
  }
  d->file_name = name;
  xol_hash_table_free(&d->section_table);
  objalloc_free(d->arena);
  // The null arena also tells _xol_delete_xol that the name is now on the heap. The fields cleared
  // below would otherwise point into freed memory.
  d->arena = nullptr;
  d->first_section = nullptr;
  d->last_section = nullptr;
  d->section_count = 0;
  d->output_symbols = nullptr;
  d->symbol_count = 0;
  d->dynamic_symbol_count = 0;
  d->backend_data = nullptr;
  d->user_data = nullptr;
  d->build_id = nullptr;
  return true;
}

// Works once, on a descriptor from xol_create: a second call finds the direction already set to
// write and fails.
bool xol_make_writable(xol *d) {
  if (d->direction != xol_no_direction) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  xol_memory_buffer *b = static_cast<xol_memory_buffer *>(xol_zmalloc(sizeof *b));
  if (!b)
    return false;
  d->stream = b;
  d->stream_ops = &_xol_memory_iovec;
  // xol_make_readable requires this flag, and exec_permission_fd uses it to skip descriptors with
  // no file behind them.
  d->file_flags |= XF_IN_MEMORY;
  d->origin = 0;
  d->position = 0;
  d->direction = xol_write_direction;
  return true;
}

// Writes the contents into the memory buffer, then resets the descriptor to look newly opened for
// reading over those same bytes. The stream and its operations are kept, and if writing or cleanup
// fails the direction remains write.
bool xol_make_readable(xol *d) {
  if (d->direction != xol_write_direction || !(d->file_flags & XF_IN_MEMORY)) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (!write_contents(d))
    return false;
  if (d->target && d->target->close_cleanup && !d->target->close_cleanup(d))
    return false;
  d->file_flags |= XF_IN_MEMORY;
  d->position = 0;
  d->arch = &xol_default_arch_struct;
  d->container = nullptr;
  d->origin = 0;
  d->section_count = 0;
  // The format used for writing is forgotten before the check at the end examines the buffer
  // afresh.
  d->format = xol_unknown;
  d->cache_may_close = 0;
  d->opened_before = 0;
  d->mod_time_known = 0;
  d->output_begun = 0;
  d->target_from_default = 1;
  d->direction = xol_read_direction;
  d->user_data = nullptr;
  d->first_section = nullptr;
  d->symbol_count = 0;
  d->output_symbols = nullptr;
  d->backend_data = nullptr;
  xol_section_list_clear(d);
  // The outcome is not passed on: true means the switch to reading was made, not that the contents
  // were recognised as an object.
  if (d->target)
    xol_check_format(d, xol_object);
  return true;
}

}  // extern "C"
