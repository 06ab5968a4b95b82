// Internal declarations shared across the library's source files, one
// commented block per area.
#pragma once

#include "xol.h"

XOL_BEGIN_DECLS

/* --- Errors, messages and allocation --- */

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

/* --- Descriptors and openers --- */

/* Creates an empty descriptor (arena, id, default arch, section table).  */
xol *_xol_new_xol(void);
/* A descriptor for a member of CONTAINER.  */
xol *_xol_new_xol_contained_in(xol *container);
/* Frees a descriptor that never became usable (or whose close is done).  */
void _xol_delete_xol(xol *d);

/* --- Streams and the open-file cache --- */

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
static inline xol *_xol_outermost(xol *d, uint64_t *origin) {
  uint64_t t = d->origin;
  while (d->container && !d->container->thin_archive) {
    d = d->container;
    t += d->origin;
  }
  if (origin)
    *origin = t;
  return d;
}
/* The SIZE bytes at OFFSET of D (an archive member's from its start) where
   the cache holds D's whole file in memory and SIZE is below what is read
   by pread, else null (read them then).  The stream's position does not
   move.  */
const unsigned char *_xol_held_view(xol *d, uint64_t offset, uint64_t size);
/* The same bytes at any size, for a reader that keeps using them where
   they lie: they last until D (or the archive holding it) is closed.  */
const unsigned char *_xol_held_in_place(xol *d, uint64_t offset, uint64_t size);
/* BYTES (SIZE of them, from a view of D's held file) are not needed for a
   while: the pages wholly inside them go back to the system, to be read
   from the file again if they are used.  Nothing for bytes not mapped.  */
void _xol_held_give_back(xol *d, const unsigned char *bytes, uint64_t size);
/* Copies those bytes to BUF when the cache holds them, leaving the stream
   after them as a read through it would; false when they are not held.  */
bool _xol_read_held(xol *d, uint64_t offset, void *buf, uint64_t size);
/* Where D writes its file through the cache's windows: COUNT bytes of BUF
   written at OFFSET of the file, D's position left after them; the bytes
   written, -1 on an error (recorded).  -2 where D has no windows, nothing
   done.  */
int64_t _xol_window_write_at(xol *d, uint64_t offset, const void *buf, int64_t count);
/* As a seek to OFFSET followed by a write of COUNT bytes: true when all
   were written, else false with the error of the step that failed.  */
bool _xol_write_at(xol *d, xol_file_ptr offset, const void *buf, xol_size_type count);

/* --- Archives --- */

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
bool _xol_generic_write_ar_hdr(xol *archive, xol *member);
bool _xol_bsd44_write_ar_hdr(xol *archive, xol *member);
bool _xol_coff_write_armap(xol *archive, unsigned int long_names_size, struct orl *map,
                           unsigned int map_count, int string_size);
bool _xol_bsd_write_armap(xol *archive, unsigned int long_names_size, struct orl *map,
                          unsigned int map_count, int string_size);
bool _xol_archive_64_bit_write_armap(xol *archive, unsigned int long_names_size,
                                     struct orl *map, unsigned int map_count, int string_size);
bool _xol_archive_bsd_update_armap_timestamp(xol *archive);
/* Field writers of member headers.  */
void _xol_ar_spacepad(char *dest, size_t width, const char *fmt, long value);
bool _xol_ar_sizepad(char *dest, size_t width, xol_size_type size);

/* One LEB128 number at DATA with no end given: it ends at a byte whose top
   bit is clear, or after ten bytes, the most a 64-bit value takes.  Stores
   the bytes used in *LENGTH when asked.  */
uint64_t _xol_read_unsigned_leb128(xol *d, const unsigned char *data, unsigned int *length);
uint64_t _xol_read_signed_leb128(xol *d, const unsigned char *data, unsigned int *length);

/* --- Separate debug files --- */

/* The descriptor's build id from ".note.gnu.build-id" (cached), or null.  */
const xol_build_id_record *get_build_id(xol *d);

XOL_END_DECLS

/* --- Targets, stub operations, architectures, recognition, sections --- */

XOL_BEGIN_DECLS

/* For walks along a section list that fetch records ahead: an input's
   section records, made one after another, mostly lie one stride apart,
   so the record STRIDES records past N is guessed at the spacing of S
   and its successor N.  Only to be fetched: the guess may be no record.  */
static inline uintptr_t _xol_section_guess_ahead(const asection *s, const asection *n,
                                                 uintptr_t strides) {
  uintptr_t at = (uintptr_t)n;
  return at + strides * (at - (uintptr_t)s);
}

/* Exact target name first, then the triplet aliases; "invalid xol target". */
const xol_target *find_target(const char *name);

/* Triplet alias rows; a row without a vector takes the next row's.  */
typedef struct xol_target_alias {
  const char *pattern;
  const xol_target *vector;
} xol_target_alias;
extern const xol_target_alias xol_target_aliases[];
extern const size_t xol_target_alias_count;

/* Stub and default operations that fill the slots a format does not
   support.  */
bool _xol_bool_xol_false(xol *d);
bool _xol_bool_xol_asymbol_false(xol *d, asymbol *sym);
bool _xol_bool_xol_false_error(xol *d);
bool _xol_bool_xol_link_false_error(xol *d, xol_link_context *info);
bool _xol_bool_xol_true(xol *d);
bool _xol_bool_xol_link_true(xol *d, xol_link_context *info);
bool _xol_bool_xol_xol_true(xol *in, xol *out);
bool _xol_bool_xol_uint_true(xol *d, unsigned int flags);
bool _xol_bool_xol_asection_xol_asection_true(xol *in, asection *isec, xol *out,
                                              asection *osec);
bool _xol_bool_xol_asymbol_xol_asymbol_true(xol *in, asymbol *isym, xol *out, asymbol *osym);
bool _xol_bool_xol_ptr_true(xol *d, void *ptr);
bool _xol_generic_init_private_section_data(xol *in, asection *isec, xol *out, asection *osec,
                                            xol_link_context *info);
void *_xol_ptr_xol_null_error(xol *d);
int _xol_int_xol_0(xol *d);
unsigned int _xol_uint_xol_0(xol *d);
long _xol_long_xol_0(xol *d);
long _xol_long_xol_n1_error(xol *d);
void _xol_void_xol(xol *d);
void _xol_void_xol_link(xol *d, xol_link_context *info);
void _xol_void_xol_asection(xol *d, asection *sec);
xol_cleanup_routine _xol_dummy_target(xol *d);
bool _xol_generic_get_section_contents_in_window(xol *d, asection *sec, void *window,
                                                 xol_file_ptr offset, xol_size_type count);
/* The size limit of contents reads: the stored size of an input section,
   the current size of an output one.  */
inline xol_size_type _xol_section_contents_limit(const xol *d, const asection *sec) {
  if (d->direction == xol_write_direction || sec->raw_size == 0)
    return sec->size;
  return sec->raw_size;
}
/* xol_get_section_contents past its range check: COUNT bytes (non-zero)
   at OFFSET of SEC, a span known to lie within its contents
   (_xol_section_contents_limit).  */
bool _xol_read_section_span(xol *d, asection *sec, void *buffer, xol_file_ptr offset,
                            xol_size_type count);
/* The whole of SEC's contents where the open-file cache holds them, as
   the generic reader would give them (bytes stored in the file, neither
   in memory nor compressed); else null.  */
const unsigned char *_xol_section_bytes_held(xol *d, const asection *sec);

char *_xol_nocore_core_file_failing_command(xol *core);
int _xol_nocore_core_file_failing_signal(xol *core);
bool _xol_nocore_core_file_matches_executable_p(xol *core, xol *exec);
int _xol_nocore_core_file_pid(xol *core);

bool _xol_noarchive_construct_extended_name_table(xol *archive, char **table,
                                                  xol_size_type *size,
                                                  const char **table_name);
void _xol_noarchive_truncate_arname(xol *archive, const char *path, char *header);
bool _xol_noarchive_write_armap(xol *archive, unsigned int name_table_len, struct orl *map,
                                unsigned int map_count, int string_index);
bool _xol_noarchive_write_ar_hdr(xol *archive, xol *member);
xol *_xol_noarchive_openr_next_archived_file(xol *archive, xol *previous);
xol *_xol_noarchive_get_elt_at_index(xol *archive, int64_t index);
int _xol_noarchive_stat_arch_elt(xol *member, struct stat *sb);

long _xol_nosymbols_canonicalize_symtab(xol *d, asymbol **array);
void _xol_nosymbols_print_symbol(xol *d, void *stream, asymbol *sym, xol_print_symbol_type how);
void _xol_nosymbols_get_symbol_info(xol *d, asymbol *sym, xol_symbol_summary *info);
const char *_xol_nosymbols_get_symbol_version_string(xol *d, asymbol *sym, bool base_version,
                                                     bool *hidden);
bool _xol_nosymbols_xol_is_local_label_name(xol *d, const char *name);
void *_xol_nosymbols_get_lineno(xol *d, asymbol *sym);
bool _xol_nosymbols_find_nearest_line(xol *d, asymbol **symbols, asection *sec, xol_vma offset,
                                      const char **file, const char **function,
                                      unsigned int *line, unsigned int *discriminator);
bool _xol_nosymbols_find_line(xol *d, asymbol **symbols, asymbol *sym, const char **file,
                              unsigned int *line);
bool _xol_nosymbols_find_inliner_info(xol *d, const char **file, const char **function,
                                      unsigned int *line);
asymbol *_xol_nosymbols_xol_make_debug_symbol(xol *d, void *data, unsigned long size);
long _xol_nosymbols_read_minisymbols(xol *d, bool dynamic, void **array,
                                     unsigned int *entry_size);
asymbol *_xol_nosymbols_minisymbol_to_symbol(xol *d, bool dynamic, const void *entry,
                                             asymbol *scratch);

long _xol_norelocs_get_reloc_upper_bound(xol *d, asection *sec);
long _xol_norelocs_canonicalize_reloc(xol *d, asection *sec, xol_reloc_entry **array,
                                      asymbol **symbols);
void _xol_norelocs_set_reloc(xol *d, asection *sec, xol_reloc_entry **array,
                             unsigned int count);
const xol_reloc_howto *_xol_norelocs_xol_reloc_type_lookup(xol *d, xol_reloc_code code);
const xol_reloc_howto *_xol_norelocs_xol_reloc_name_lookup(xol *d, const char *name);

bool _xol_nowrite_set_arch_mach(xol *d, int arch, unsigned long mach);
bool _xol_nowrite_set_section_contents(xol *d, asection *sec, const void *data,
                                       xol_file_ptr offset, xol_size_type count);

int _xol_nolink_sizeof_headers(xol *d, xol_link_context *info);
unsigned char *_xol_nolink_xol_get_relocated_section_contents(xol *out, xol_link_context *info,
                                                              xol_link_order *order,
                                                              unsigned char *buffer,
                                                              bool relocatable,
                                                              asymbol **symbols);
bool _xol_nolink_xol_relax_section(xol *d, asection *sec, xol_link_context *info, bool *again);
xol_link_hash_table *_xol_nolink_xol_link_hash_table_create(xol *out);
void _xol_nolink_xol_link_just_syms(asection *sec, xol_link_context *info);
void _xol_nolink_xol_copy_link_hash_symbol_type(xol *d, xol_link_entry *dst,
                                                xol_link_entry *src);
bool _xol_nolink_xol_link_split_section(xol *d, asection *sec);
bool _xol_nolink_xol_lookup_section_flags(xol_link_context *info, xol_flag_info *flags,
                                          asection *sec);
bool _xol_nolink_xol_is_group_section(xol *d, const asection *sec);
const char *_xol_nolink_xol_group_name(xol *d, const asection *sec);
bool _xol_nolink_xol_discard_group(xol *d, asection *group);
bool _xol_nolink_section_already_linked(xol *d, asection *sec, xol_link_context *info);
/* xol_section_already_linked_table_lookup of NAME, whose hash and length
   (what xol_hash_hash gives) are known already.  */
already_linked_entry *_xol_already_linked_table_lookup_hashed(const char *name, uint64_t hash,
                                                              size_t len);
/* Fetches ahead what a lookup of a name of HASH in the already-linked
   table reads (STAGE as for _xol_hash_prefetch); nothing before the table
   is made.  */
void _xol_already_linked_table_prefetch(uint64_t hash, int stage);
/* Changes whenever the already-linked table is made or freed.  */
uint64_t _xol_already_linked_table_generation(void);
bool _xol_nolink_xol_define_common_symbol(xol *out, xol_link_context *info, xol_link_entry *h);
void _xol_nolink_xol_link_hide_symbol(xol *out, xol_link_context *info, xol_link_entry *h);
xol_link_entry *_xol_nolink_xol_define_start_stop(xol_link_context *info, const char *name,
                                                  asection *sec);

long _xol_nodynamic_get_synthetic_symtab(xol *d, long symcount, asymbol **syms,
                                         long dynsymcount, asymbol **dynsyms, asymbol **ret);
long _xol_nodynamic_canonicalize_dynamic_reloc(xol *d, xol_reloc_entry **array,
                                               asymbol **dynsyms);

bool xol_generic_is_group_section(xol *d, const asection *sec);
const char *xol_generic_group_name(xol *d, const asection *sec);
bool xol_generic_discard_group(xol *d, asection *group);

/* --- Names shared inside the library, not exported --- */

/* xol_octets_per_byte's memory of the last architecture record asked
   about: the record's address and its answer in one word.  */
extern uintptr_t _xol_octets_seen;
/* xol_octets_per_byte for the library's own callers: the usual answer, one
   octet a byte for the record asked about last, is a load and a compare
   in the caller; anything else asks the exported function.  */
static inline unsigned int _xol_octets_per_byte(const xol *d, const asection *sec) {
  if (__atomic_load_n(&_xol_octets_seen, __ATOMIC_RELAXED) == ((uintptr_t)d->arch | 1))
    return 1;
  return (xol_octets_per_byte)(d, sec);
}
#define xol_octets_per_byte(d, sec) _xol_octets_per_byte(d, sec)

/* The relocation walk of input section SEC of INPUT: from
   _xol_final_link_relocate_begin to _xol_final_link_relocate_end the final
   relocate routine takes the section's facts (its offset limit, output
   address, octets a byte, word accessors, address bits) as they were at
   the beginning, which nothing in the walk may change.  One walk at a
   time a thread.  */
void _xol_final_link_relocate_begin(const xol *input, const asection *sec);
void _xol_final_link_relocate_end(void);

/* The kind given to relocations against discarded sections.  */
extern const xol_reloc_howto _xol_reloc_howto_unused;
/* The chained hash table's hash of KEY; stores its length in *LENGTH when
   asked.  */
uint64_t xol_hash_hash(const char *key, size_t *length);
/* xol_hash_hash of KEY, also storing in *MIX the mix of its bytes before
   the length goes in (what a key that begins with KEY carries on from).  */
uint64_t _xol_hash_hash_and_mix(const char *key, size_t *length, uint64_t *mix);
/* The two steps of that hash: H carried over the N bytes at P, then the
   key's length mixed in.  Tables that hash keys other than C strings (the
   merge tables' entities) use them too.  */
static inline uint64_t _xol_hash_mix_term(uint64_t h, uint64_t term) {
  h += term;
  return h ^ (h >> 2);
}
static inline uint64_t _xol_hash_mix_byte(uint64_t h, uint64_t c) {
  return _xol_hash_mix_term(h, c + (c << 17));
}
/* c + (c << 17) for every byte c, so that a byte costs one load-and-add
   beside the shift and the exclusive or.  */
extern const uint64_t _xol_hash_byte_terms[256];
static inline uint64_t _xol_hash_mix_bytes(uint64_t h, const unsigned char *p, size_t n) {
  const uint64_t *t = _xol_hash_byte_terms;
  const unsigned char *end = p + n;
  /* Eight bytes a step, then four, two and one: the loop's own work is
     shared by eight bytes, and the last few take no loop.  */
  for (; end - p >= 8; p += 8)
    for (int k = 0; k < 8; k++)
      h = _xol_hash_mix_term(h, t[p[k]]);
  for (size_t step = 4; step > 0; step /= 2)
    if ((size_t)(end - p) >= step) {
      for (size_t k = 0; k < step; k++)
        h = _xol_hash_mix_term(h, t[p[k]]);
      p += step;
    }
  return h;
}
static inline uint64_t _xol_hash_mix_length(uint64_t h, size_t n) {
  uint32_t l = (uint32_t)n;
  uint32_t t = l + (l << 17);
  h += t;
  return h ^ (h >> 2);
}
/* Gives TABLE at once the bucket count that growth would reach for COUNT
   entries, so that a table whose size is known in advance (the sections
   of a file being read or copied) is not rehashed on the way.  Entries
   already there move as growth moves them.  A table holding COUNT entries
   or more, or frozen, is left alone; so is one that cannot get its new
   bucket array.  */
void _xol_hash_table_reserve(xol_hash_table *table, uint64_t count);
/* Calls VISIT on every entry of TABLE, bucket 0 first and each chain from
   its head, until it returns false; the traversals' walk.  A walk over
   chains unchanged since the last complete walk replays that walk's
   recorded order.  VISIT may change the table.  */
void _xol_hash_walk(xol_hash_table *table, bool (*visit)(xol_hash_node *, void *), void *data);
/* The same walk over a link table, giving ROUTINE each entry, or for a
   warning entry what REAL_ENTRY gives (none: the entry is passed over).  */
void _xol_hash_walk_links(xol_hash_table *table, xol_link_traverse_routine routine, void *data,
                          xol_link_entry *(*real_entry)(xol_link_entry *));
/* Drops TABLE's recorded walk order and its watcher.  */
void _xol_hash_forget_walk(xol_hash_table *table);
/* The entries of TABLE that took another's place in the chains
   (xol_hash_replace), in that order, in *ENTRIES and *COUNT; false when
   they are not known.  */
bool _xol_hash_replacing_entries(const xol_hash_table *table, xol_hash_node *const **entries,
                                 size_t *count);
/* Forgets all but the first COUNT of them (their memory went back).  */
void _xol_hash_keep_replacing_entries(xol_hash_table *table, size_t count);
/* Tells TABLE the hash and length of the string at KEY, about to be
   looked up there, so that xol_hash_lookup of that address need not hash
   it again (a LENGTH of SIZE_MAX: not known); a null KEY forgets it.  The
   string must not change meanwhile.  */
void _xol_hash_know(xol_hash_table *table, const char *key, uint64_t hash, size_t length);
/* A watcher learns which entries of a table may be about to change: it is
   called with each entry already in the table that a lookup finds, before
   the lookup returns it, and with a null entry just before the links
   between entries change otherwise than by an insertion at the head of a
   bucket (rehashing, rename, replacement), while the chains still stand.  */
typedef void (*xol_hash_watcher)(xol_hash_table *table, xol_hash_node *entry, void *data);
/* Sets TABLE's watcher (null: none) and drops its head watcher; false
   without memory.  */
bool _xol_hash_watch(xol_hash_table *table, xol_hash_watcher watcher, void *data);
/* A head watcher is called with the bucket whose head an insertion is
   about to replace, before it does, with the watcher's data.  Set only
   beside a watcher (false without one) and dropped with it.  */
typedef void (*xol_hash_head_watcher)(xol_hash_table *table, xol_hash_node **head, void *data);
bool _xol_hash_watch_heads(xol_hash_table *table, xol_hash_head_watcher watcher);
/* Fetches ahead what a lookup of a key of HASH in TABLE reads: its
   bucket with STAGE 0, the head of its chain with STAGE 1 (best once the
   bucket is in).  Loops that look up many keys call it a few keys ahead.  */
static inline void _xol_hash_prefetch(const xol_hash_table *table, uint64_t hash, int stage) {
  if (!table->buckets || table->bucket_count == 0)
    return;
  xol_hash_node *const *bucket = &table->buckets[hash % table->bucket_count];
  if (stage == 0)
    __builtin_prefetch(bucket);
  else if (*bucket)
    __builtin_prefetch(&(*bucket)->hash);
}
/* xol_hash_lookup for a KEY whose hash and length (what xol_hash_hash
   gives) are known already; a LEN of SIZE_MAX is not known (only a copy
   of the key needs it).  */
xol_hash_node *_xol_hash_lookup_hashed(xol_hash_table *table, const char *key, uint64_t hash,
                                       size_t len, bool create, bool copy);
/* The name pointer and hash told last (null: none), taken by the next
   creation of a section of that very name pointer.  */
struct xol_section_name_hint {
  const char *name;
  uint64_t hash;
};
extern struct xol_section_name_hint _xol_section_name_hint_told;
/* Tells the section makers that HASH is xol_hash_hash of NAME, for the
   next creation of a section of that name pointer: readers that hashed
   their section names ahead (to fetch buckets early) give it here.  */
static inline void _xol_section_name_hash_hint(const char *name, uint64_t hash) {
  _xol_section_name_hint_told.name = name;
  _xol_section_name_hint_told.hash = hash;
}
/* The member that defines symbol-map entry INDEX, after checking the
   index; the target's member_at_index slot does the work.  */
xol *xol_get_elt_at_index(xol *archive, int64_t index);

/* --- Positioned reads of a descriptor's bytes (readat.cpp) --- */

/* Whether [OFFSET, OFFSET + SIZE) lies inside D's file or archive member
   (always true when the size is unknown).  */
bool _xol_within_file(xol *d, uint64_t offset, uint64_t size);
/* Reads SIZE bytes at OFFSET of D into BUF.  A range outside the file, or
   a read that comes short, is "file truncated"; a failing seek or read
   keeps the stream's error.  */
bool _xol_read_at(xol *d, uint64_t offset, void *buf, uint64_t size);
/* The same into a new heap buffer (at least one byte), checked before the
   allocation; null on failure.  */
unsigned char *_xol_read_at_alloc(xol *d, uint64_t offset, uint64_t size);
/* False, after the error message, when SIZE bytes of SEC that are read
   from D as they are stored would need more than D holds.  */
bool _xol_section_size_fits_file(xol *d, asection *sec, xol_size_type size);

/* --- Questions only the ELF code can answer --- */

/* The core's descriptor queries, compressed sections and line lookup ask
   these of ELF descriptors.  The back-end table of every ELF target begins
   with a pointer to the one record the ELF code defines; xol_elf_hooks_of
   gives it.  */
typedef enum xol_page_size_kind {
  XOL_MAX_PAGE_SIZE,
  XOL_COMMON_PAGE_SIZE,
  XOL_RELRO_PAGE_SIZE
} xol_page_size_kind;

typedef struct xol_elf_hooks {
  /* 32 or 64: the address size of the target's ELF class (0 when the
     back end has no class record).  */
  int (*class_bits)(const xol_target *t);
  /* Whether the target's addresses are signed.  */
  bool (*sign_extends_vma)(const xol_target *t);
  /* The small-data size and gp value of D's ELF data, or null when D has
     none.  */
  uint32_t *(*gp_size_field)(xol *d);
  uint64_t *(*gp_value_field)(xol *d);
  /* Writes machine code ALTERNATIVE (0, 1 or 2) of the back end into D's
     file header; false when that code is 0 or D has no ELF data.  */
  bool (*set_machine_code)(xol *d, int alternative);
  /* Page sizes of the target's back-end table.  */
  xol_vma (*page_size)(const xol_target *t, xol_page_size_kind kind);
  void (*set_page_size)(const xol_target *t, xol_page_size_kind kind, xol_vma size);
  /* Appends a segment to the segment map of D's output data.  */
  bool (*record_phdr)(xol *d, unsigned long type, bool flags_valid, uint32_t flags,
                      bool at_valid, xol_vma at, bool includes_filehdr, bool includes_phdrs,
                      unsigned int count, asection **secs);
  /* Whether SEC carries the ELF compression header (SHF_COMPRESSED), and
     setting or clearing that mark.  */
  bool (*section_compressed)(const asection *sec);
  void (*mark_section_compressed)(asection *sec, bool compressed);
  /* The function symbol holding SECTION + OFFSET (the symbol-table
     fallback of line lookup).  */
  asymbol *(*find_function)(xol *d, asymbol **symbols, asection *section, xol_vma offset,
                            const char **filename, const char **functionname);
  /* The size of IN's program property note re-encoded for OUT's class,
     and the re-encoding itself (which may replace *PTR).  */
  unsigned int (*property_note_size)(xol *in, xol *out);
  void (*convert_property_note)(xol *in, asection *isec, xol *out, unsigned char **ptr,
                                xol_size_type *ptr_size);
} xol_elf_hooks;

/* Type of the ELF compression header that the library reads and writes.  */
#define XOL_ELF_COMPRESS_ZLIB 1

static inline const xol_elf_hooks *xol_elf_hooks_of(const xol_target *t) {
  if (t == NULL || t->file_flavour != xol_target_elf_flavour || t->backend_table == NULL)
    return NULL;
  return *(const xol_elf_hooks *const *)t->backend_table;
}

/* The targets format recognition walks: xol_target_table, or a test's own
   null-terminated list (at most _xol_target_vector_entries - 1 long).  */
extern const xol_target *const *_xol_recognition_targets;

/* The legacy machine numbers xol_default_scan understands.  */
typedef struct xol_legacy_mach {
  unsigned long number;
  int arch;
  unsigned long mach;
} xol_legacy_mach;

XOL_END_DECLS

#ifdef __cplusplus
namespace xol_internal {

/* A target vector whose operation slots all hold the stub operations
   (the section hook, contents reader, empty-symbol maker and content-window
   slot hold the generic routines, which every format shares).  Back ends
   start from it and replace the slots they implement:

     const xol_target my_vec = [] {
       xol_target t = xol_internal::stub_target("name", xol_target_elf_flavour,
                                                XOL_ENDIAN_LITTLE, XOL_ENDIAN_LITTLE,
                                                0, 0, 0, '/', 15, 1);
       t.recognise_object = my_object_p;
       return t;
     }();  */
constexpr xol_target stub_target(const char *name, int flavour, int data_order,
                                 int header_order, uint32_t file_flags, uint32_t section_flags,
                                 char leading_char, char name_pad, uint8_t name_max,
                                 uint8_t rank) {
  xol_target t{};
  t.target_name = name;
  t.file_flavour = flavour;
  t.data_order = data_order;
  t.header_order = header_order;
  t.allowed_file_flags = file_flags;
  t.allowed_section_flags = section_flags;
  t.leading_char = leading_char;
  t.member_name_pad = name_pad;
  t.member_name_max = name_max;
  t.match_rank = rank;

  bool dbig = data_order == XOL_ENDIAN_BIG;
  t.read_u64 = dbig ? xol_getb64 : xol_getl64;
  t.read_s64 = dbig ? xol_getb_signed_64 : xol_getl_signed_64;
  t.write_u64 = dbig ? xol_putb64 : xol_putl64;
  t.read_u32 = dbig ? xol_getb32 : xol_getl32;
  t.read_s32 = dbig ? xol_getb_signed_32 : xol_getl_signed_32;
  t.write_u32 = dbig ? xol_putb32 : xol_putl32;
  t.read_u16 = dbig ? xol_getb16 : xol_getl16;
  t.read_s16 = dbig ? xol_getb_signed_16 : xol_getl_signed_16;
  t.write_u16 = dbig ? xol_putb16 : xol_putl16;
  bool hbig = header_order == XOL_ENDIAN_BIG;
  t.header_read_u64 = hbig ? xol_getb64 : xol_getl64;
  t.header_read_s64 = hbig ? xol_getb_signed_64 : xol_getl_signed_64;
  t.header_write_u64 = hbig ? xol_putb64 : xol_putl64;
  t.header_read_u32 = hbig ? xol_getb32 : xol_getl32;
  t.header_read_s32 = hbig ? xol_getb_signed_32 : xol_getl_signed_32;
  t.header_write_u32 = hbig ? xol_putb32 : xol_putl32;
  t.header_read_u16 = hbig ? xol_getb16 : xol_getl16;
  t.header_read_s16 = hbig ? xol_getb_signed_16 : xol_getl_signed_16;
  t.header_write_u16 = hbig ? xol_putb16 : xol_putl16;

  t.recognise_unknown = _xol_dummy_target;
  t.recognise_object = _xol_dummy_target;
  t.recognise_archive = _xol_dummy_target;
  t.recognise_core = _xol_dummy_target;
  t.start_unknown = _xol_bool_xol_false_error;
  t.start_object = _xol_bool_xol_false_error;
  t.start_archive = _xol_bool_xol_false_error;
  t.start_core = _xol_bool_xol_false_error;
  t.write_unknown = _xol_bool_xol_false_error;
  t.write_object = _xol_bool_xol_false_error;
  t.write_archive = _xol_bool_xol_false_error;
  t.write_core = _xol_bool_xol_false_error;

  t.close_cleanup = _xol_bool_xol_true;
  t.release_cached_info = _xol_bool_xol_true;
  t.section_created = _xol_generic_new_section_hook;
  t.read_section_contents = _xol_generic_get_section_contents;
  t.read_section_window = _xol_generic_get_section_contents_in_window;

  t.copy_file_private = _xol_bool_xol_xol_true;
  t.merge_file_private = _xol_bool_xol_link_true;
  t.init_section_private = _xol_generic_init_private_section_data;
  t.copy_section_private = _xol_bool_xol_asection_xol_asection_true;
  t.copy_symbol_private = _xol_bool_xol_asymbol_xol_asymbol_true;
  t.copy_header_private = _xol_bool_xol_xol_true;
  t.set_file_private_flags = _xol_bool_xol_uint_true;
  t.print_file_private = _xol_bool_xol_ptr_true;

  t.core_command = _xol_nocore_core_file_failing_command;
  t.core_signal = _xol_nocore_core_file_failing_signal;
  t.core_matches_program = _xol_nocore_core_file_matches_executable_p;
  t.core_pid = _xol_nocore_core_file_pid;

  t.read_armap = _xol_bool_xol_false_error;
  t.read_long_names = _xol_bool_xol_false_error;
  t.build_long_names = _xol_noarchive_construct_extended_name_table;
  t.shorten_member_name = _xol_noarchive_truncate_arname;
  t.emit_armap = _xol_noarchive_write_armap;
  t.read_member_header = _xol_ptr_xol_null_error;
  t.write_member_header = _xol_noarchive_write_ar_hdr;
  t.next_member = _xol_noarchive_openr_next_archived_file;
  t.member_at_index = _xol_noarchive_get_elt_at_index;
  t.stat_member = _xol_noarchive_stat_arch_elt;
  t.refresh_armap_time = _xol_bool_xol_false_error;

  t.symtab_size = _xol_long_xol_0;
  t.read_symtab = _xol_nosymbols_canonicalize_symtab;
  t.new_symbol = _xol_generic_make_empty_symbol;
  t.print_one_symbol = _xol_nosymbols_print_symbol;
  t.symbol_summary = _xol_nosymbols_get_symbol_info;
  t.symbol_version_text = _xol_nosymbols_get_symbol_version_string;
  t.local_label_name_test = _xol_nosymbols_xol_is_local_label_name;
  t.special_symbol_test = _xol_bool_xol_asymbol_false;
  t.line_numbers = _xol_nosymbols_get_lineno;
  t.nearest_line = _xol_nosymbols_find_nearest_line;
  t.symbol_line = _xol_nosymbols_find_line;
  t.inliner_info = _xol_nosymbols_find_inliner_info;
  t.new_debug_symbol = _xol_nosymbols_xol_make_debug_symbol;
  t.read_minisyms = _xol_nosymbols_read_minisymbols;
  t.minisym_to_symbol = _xol_nosymbols_minisymbol_to_symbol;

  t.reloc_array_size = _xol_norelocs_get_reloc_upper_bound;
  t.read_relocs = _xol_norelocs_canonicalize_reloc;
  t.store_relocs = _xol_norelocs_set_reloc;
  t.howto_by_code = _xol_norelocs_xol_reloc_type_lookup;
  t.howto_by_name = _xol_norelocs_xol_reloc_name_lookup;

  t.set_machine = _xol_nowrite_set_arch_mach;
  t.write_section_contents = _xol_nowrite_set_section_contents;

  t.header_size = _xol_nolink_sizeof_headers;
  t.relocated_contents = _xol_nolink_xol_get_relocated_section_contents;
  t.relax = _xol_nolink_xol_relax_section;
  t.new_link_table = _xol_nolink_xol_link_hash_table_create;
  t.add_link_symbols = _xol_bool_xol_link_false_error;
  t.link_symbols_only = _xol_nolink_xol_link_just_syms;
  t.copy_symbol_type = _xol_nolink_xol_copy_link_hash_symbol_type;
  t.link_final = _xol_bool_xol_link_false_error;
  t.split_for_link = _xol_nolink_xol_link_split_section;
  t.check_link_relocs = _xol_bool_xol_link_false_error;
  t.collect_garbage = _xol_bool_xol_link_false_error;
  t.match_section_flags = _xol_nolink_xol_lookup_section_flags;
  t.merge_mergeable = _xol_bool_xol_link_false_error;
  t.group_member_test = _xol_nolink_xol_is_group_section;
  t.group_label = _xol_nolink_xol_group_name;
  t.drop_group = _xol_nolink_xol_discard_group;
  t.handle_duplicate_section = _xol_nolink_section_already_linked;
  t.allocate_common = _xol_nolink_xol_define_common_symbol;
  t.hide_link_symbol = _xol_nolink_xol_link_hide_symbol;
  t.make_start_stop = _xol_nolink_xol_define_start_stop;

  t.dynsym_size = _xol_long_xol_n1_error;
  t.read_dynsyms = _xol_nosymbols_canonicalize_symtab;
  t.synthetic_symbols = _xol_nodynamic_get_synthetic_symtab;
  t.dynreloc_size = _xol_long_xol_n1_error;
  t.read_dynrelocs = _xol_nodynamic_canonicalize_dynamic_reloc;

  t.opposite_endian_twin = nullptr;
  t.backend_table = nullptr;
  return t;
}

/* The slots every readable format shares once its back end exists: the
   generic section contents writer, minisymbols, architecture setter and
   group queries.  */
constexpr void use_generic_section_ops(xol_target &t) {
  t.read_minisyms = _xol_generic_read_minisymbols;
  t.minisym_to_symbol = _xol_generic_minisymbol_to_symbol;
  t.set_machine = xol_default_set_arch_mach;
  t.write_section_contents = _xol_generic_set_section_contents;
  t.group_member_test = xol_generic_is_group_section;
  t.group_label = xol_generic_group_name;
  t.drop_group = xol_generic_discard_group;
}

/* The generic linker in every link slot, for formats without a linker of
   their own; closing an output also frees its link table.  */
constexpr void use_generic_link_ops(xol_target &t) {
  t.close_cleanup = _xol_archive_close_and_cleanup;
  t.relocated_contents = xol_generic_get_relocated_section_contents;
  t.relax = xol_generic_relax_section;
  t.new_link_table = _xol_generic_link_hash_table_create;
  t.add_link_symbols = _xol_generic_link_add_symbols;
  t.link_symbols_only = _xol_generic_link_just_syms;
  t.copy_symbol_type = _xol_generic_copy_link_hash_symbol_type;
  t.link_final = _xol_generic_final_link;
  t.split_for_link = _xol_generic_link_split_section;
  t.check_link_relocs = _xol_generic_link_check_relocs;
  t.collect_garbage = xol_generic_gc_sections;
  t.match_section_flags = xol_generic_lookup_section_flags;
  t.merge_mergeable = xol_generic_merge_sections;
  t.handle_duplicate_section = _xol_generic_section_already_linked;
  t.allocate_common = xol_generic_define_common_symbol;
  t.hide_link_symbol = _xol_generic_link_hide_symbol;
  t.make_start_stop = xol_generic_define_start_stop;
}

}  // namespace xol_internal
#endif
