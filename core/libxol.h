// Internal declarations shared across the library's source files.  Each
// owner keeps one commented block.
#pragma once

#include "xol.h"

XOL_BEGIN_DECLS

/* --- Errors, messages and allocation (core base) --- */

/* The default message printer (the initial error handler).  */
void error_handler_internal(const char *fmt, va_list ap);

/* Group name that "%pA" shows after a section name, or null.  The ELF and
   COFF back ends supply these; the defaults return null.  */
const char *_xol_elf_message_group_name(const asection *sec);
const char *_xol_coff_message_comdat_name(const asection *sec);

/* Clears the input-error state when D is the descriptor it names.  */
void _xol_forget_input_error(const xol *d);

/* The library's version text, used in internal-error reports.  */
extern const char _xol_version_string[];

#define XOL_ASSERT(cond)                 \
  do {                                   \
    if (!(cond))                         \
      xol_assert(__FILE__, __LINE__);    \
  } while (0)
#define XOL_FAIL() _xol_abort(__FILE__, __LINE__, __func__)

/* Translation in the "xol" text domain.  */
const char *_xol_gettext(const char *msgid);
#define _(s) _xol_gettext(s)

/* --- Descriptors and openers (core base) --- */

/* Creates an empty descriptor (arena, id, default arch, section table).  */
xol *_xol_new_xol(void);
/* A descriptor for a member of CONTAINER.  */
xol *_xol_new_xol_contained_in(xol *container);
/* Frees a descriptor that never became usable (or whose close is done).  */
void _xol_delete_xol(xol *d);

/* --- Streams and the open-file cache (core base) --- */

/* The stream of a descriptor opened on caller callbacks.  */
typedef struct xol_callback_stream {
  void *stream;
  xol_iovec_read_routine read_fn;
  xol_iovec_close_routine close_fn;
  xol_iovec_stat_routine stat_fn;
  uint64_t position;
} xol_callback_stream;

extern const xol_iovec _xol_cached_file_iovec;
extern const xol_iovec _xol_callback_iovec;

/* Lookup flags of the open-file cache.  */
enum {
  LOOKUP_NO_OPEN = 1,
  LOOKUP_NO_SEEK = 2,
  LOOKUP_IGNORE_SEEK_ERROR = 4
};

/* The buffered stream of a cached descriptor, reopened when needed.  */
FILE *_xol_cache_lookup(xol *d, int flags);
/* The cache limit and the number of files the cache holds open.  */
unsigned int _xol_cache_max_open(void);
unsigned int _xol_cache_open_count(void);
/* Forgets the computed limit so that the next use recomputes it.  */
void _xol_cache_reset_limit(void);

/* The descriptor whose stream holds D's bytes, and D's offset in it.  */
xol *_xol_outermost(xol *d, uint64_t *origin);

XOL_END_DECLS
