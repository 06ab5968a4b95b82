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

/* --- Archives (archives) --- */

/* Back-end data of an archive descriptor, on its arena.  */
typedef struct archive_data {
  /* Header position of the first ordinary member.  */
  xol_file_ptr first_member_pos;
  /* Opened members by header position (htab of element_cache_pair), or
     null.  */
  htab_t element_cache;
  /* The symbol map.  */
  armap_entry *symdefs;
  xol_size_type symdef_count;
  /* The long-name table (NUL-terminated names) and its size.  */
  char *long_names;
  xol_size_type long_names_size;
  /* Set by the BSD map writer.  */
  int64_t armap_timestamp;
  xol_file_ptr armap_datepos;
} archive_data;

/* One pair of an element cache.  */
typedef struct element_cache_pair {
  xol_file_ptr pos;
  xol *member;
} element_cache_pair;

/* Per-member data (heap block, freed with the member descriptor).  */
struct member_data {
  /* The member's 60-byte header, held in the same block.  */
  char *arch_header;
  /* Bytes of member data, without an inline name.  */
  xol_size_type parsed_size;
  /* Length of an inline "#1/" name, else 0.  */
  xol_size_type extra_size;
  /* NUL-terminated name: into the long-name table or in this block.  */
  char *filename;
  /* Header position inside a nested archive (thin archives), else 0.  */
  xol_file_ptr origin;
  /* The element cache that holds this member and its key there.  */
  htab_t parent_cache;
  xol_file_ptr key;
};

/* One symbol collected for a map being written.  */
struct orl {
  const char *name;
  xol *member;
  int32_t name_offset;
};
typedef struct orl armap_source_entry;

#define XOL_ARMAG "!<arch>\n"
#define XOL_ARMAGT "!<thin>\n"
#define XOL_SARMAG 8
#define XOL_ARFMAG "`\n"
#define XOL_AR_HDR_SIZE 60

static inline archive_data *xol_ardata(xol *d) { return (archive_data *)d->backend_data; }
static inline member_data *xol_arelt(const xol *d) { return d->member_info; }
/* Parsed size of a member: its data bytes.  */
static inline xol_size_type xol_arelt_size(const xol *d) {
  return d->member_info ? d->member_info->parsed_size : 0;
}

/* Reading.  */
void *_xol_generic_read_ar_hdr(xol *archive);
void *_xol_generic_read_ar_hdr_mag(xol *archive, const char *mag);
bool _xol_slurp_extended_name_table(xol *archive);
bool _xol_archive_64_bit_slurp_armap(xol *archive);
xol *_xol_generic_get_elt_at_index(xol *archive, int64_t index);
xol *_xol_get_elt_at_filepos(xol *archive, xol_file_ptr filepos);
xol *_xol_look_for_xol_in_cache(xol *archive, xol_file_ptr filepos);
bool _xol_add_xol_to_archive_cache(xol *archive, xol_file_ptr filepos, xol *member);
const char *_xol_append_relative_path(xol *archive, const char *name);
void _xol_unlink_from_archive_parent(xol *member);
xol *_xol_create_empty_archive_element_shell(xol *archive);
bool _xol_archive_close_and_cleanup(xol *d);
xol *_xol_noarchive_get_elt_at_index(xol *archive, int64_t index);
xol *_xol_noarchive_openr_next_archived_file(xol *archive, xol *previous);

/* Writing.  */
bool _xol_generic_mkarchive(xol *archive);
bool _xol_write_archive_contents(xol *archive);
bool _xol_compute_and_write_armap(xol *archive, unsigned int long_names_size);
bool _xol_construct_extended_name_table(xol *archive, bool trailing_slash, char **table,
                                        xol_size_type *size);
bool _xol_archive_coff_construct_extended_name_table(xol *archive, char **table,
                                                     xol_size_type *size, const char **name);
bool _xol_archive_bsd_construct_extended_name_table(xol *archive, char **table,
                                                    xol_size_type *size, const char **name);
bool _xol_archive_bsd44_construct_extended_name_table(xol *archive, char **table,
                                                      xol_size_type *size, const char **name);
bool _xol_noarchive_construct_extended_name_table(xol *archive, char **table,
                                                  xol_size_type *size, const char **name);
void _xol_noarchive_truncate_arname(xol *archive, const char *path, char *header);
bool _xol_generic_write_ar_hdr(xol *archive, xol *member);
bool _xol_bsd44_write_ar_hdr(xol *archive, xol *member);
bool _xol_noarchive_write_ar_hdr(xol *archive, xol *member);
bool _xol_coff_write_armap(xol *archive, unsigned int long_names_size, struct orl *map,
                           unsigned int map_count, int string_size);
bool _xol_bsd_write_armap(xol *archive, unsigned int long_names_size, struct orl *map,
                          unsigned int map_count, int string_size);
bool _xol_archive_64_bit_write_armap(xol *archive, unsigned int long_names_size,
                                     struct orl *map, unsigned int map_count, int string_size);
bool _xol_noarchive_write_armap(xol *archive, unsigned int long_names_size, struct orl *map,
                                unsigned int map_count, int string_size);
bool _xol_archive_bsd_update_armap_timestamp(xol *archive);
/* Field writers of member headers.  */
void _xol_ar_spacepad(char *dest, size_t width, const char *fmt, long value);
bool _xol_ar_sizepad(char *dest, size_t width, xol_size_type size);

/* --- Separate debug files (archives) --- */

/* The descriptor's build id from ".note.gnu.build-id" (cached), or null.  */
const xol_build_id_record *_xol_get_build_id(xol *d);

XOL_END_DECLS
