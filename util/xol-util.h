/* libxol utility library: open-addressing hash tables, the object
   allocator, checked allocation, string concatenation, file-name and path
   helpers, and the character-class and hex-digit tables.

   Compiles as C11 and as C++.  Everything here has C linkage and keeps its
   own unprefixed name.  */
#ifndef XOL_UTIL_H
#define XOL_UTIL_H

#include <stddef.h>

#include "xol-api.h"

XOL_BEGIN_DECLS

/* ------------------------------------------------------------------ */
/* Hash tables.                                                        */

typedef unsigned int hashval_t;

typedef hashval_t (*htab_hash)(const void *element);
/* Non-zero when the stored element matches the probe.  */
typedef int (*htab_eq)(const void *stored, const void *probe);
typedef void (*htab_del)(void *element);
/* Traversal callback: return 0 to stop.  */
typedef int (*htab_trav)(void **slot, void *info);
/* Allocators must return zeroed memory (calloc-like).  */
typedef void *(*htab_alloc)(size_t count, size_t size);
typedef void (*htab_free)(void *block);
typedef void *(*htab_alloc_with_arg)(void *arg, size_t count, size_t size);
typedef void (*htab_free_with_arg)(void *arg, void *block);

/* Slot markers.  */
#define SLOT_EMPTY ((void *)0)
#define SLOT_DELETED ((void *)1)

enum insert_option { HT_LOOKUP = 0, HT_INSERT = 1 };

struct htab {
  htab_hash hash_routine;
  htab_eq equal_routine;
  htab_del delete_routine;
  void **slots;
  size_t slot_count;
  size_t filled_count;  /* live elements plus deleted markers */
  size_t deleted_count;
  unsigned int search_count;
  unsigned int collision_count;
  htab_alloc alloc_routine;
  htab_free free_routine;
  void *alloc_argument;
  htab_alloc_with_arg alloc_with_arg_routine;
  htab_free_with_arg free_with_arg_routine;
  unsigned int prime_index;
};

typedef struct htab htab;
typedef struct htab *htab_t;

XOL_API htab_t htab_create_typed_alloc(size_t size, htab_hash hash, htab_eq eq,
                                       htab_del del, htab_alloc record_alloc,
                                       htab_alloc slot_alloc, htab_free free_fn);
XOL_API htab_t htab_create_alloc(size_t size, htab_hash hash, htab_eq eq,
                                 htab_del del, htab_alloc alloc_fn,
                                 htab_free free_fn);
XOL_API htab_t htab_create_alloc_ex(size_t size, htab_hash hash, htab_eq eq,
                                    htab_del del, void *arg,
                                    htab_alloc_with_arg alloc_fn,
                                    htab_free_with_arg free_fn);
/* Slots from xcalloc: exhaustion ends the process.  */
XOL_API htab_t htab_create(size_t size, htab_hash hash, htab_eq eq, htab_del del);
/* Slots from calloc: exhaustion returns null.  */
XOL_API htab_t htab_try_create(size_t size, htab_hash hash, htab_eq eq,
                               htab_del del);
XOL_API void htab_set_functions_ex(htab_t table, htab_hash hash, htab_eq eq,
                                   htab_del del, void *arg,
                                   htab_alloc_with_arg alloc_fn,
                                   htab_free_with_arg free_fn);
XOL_API void htab_delete(htab_t table);
XOL_API void htab_empty(htab_t table);

XOL_API void *htab_find(htab_t table, const void *element);
XOL_API void *htab_find_with_hash(htab_t table, const void *element,
                                  hashval_t hash);
XOL_API void **htab_find_slot(htab_t table, const void *element,
                              enum insert_option insert);
XOL_API void **htab_find_slot_with_hash(htab_t table, const void *element,
                                        hashval_t hash,
                                        enum insert_option insert);
XOL_API void htab_remove_elt(htab_t table, const void *element);
XOL_API void htab_remove_elt_with_hash(htab_t table, const void *element,
                                       hashval_t hash);
XOL_API void htab_clear_slot(htab_t table, void **slot);

XOL_API void htab_traverse(htab_t table, htab_trav callback, void *info);
XOL_API void htab_traverse_noresize(htab_t table, htab_trav callback, void *info);

XOL_API size_t htab_size(htab_t table);
XOL_API size_t htab_elements(htab_t table);
XOL_API double htab_collisions(htab_t table);

XOL_API hashval_t htab_hash_string(const void *text);
XOL_API hashval_t iterative_hash(const void *buffer, size_t length,
                                 hashval_t initval);

/* Pointer hash and pointer identity, usable as hash and equality routines. */
XOL_API extern const htab_hash htab_hash_pointer;
XOL_API extern const htab_eq htab_eq_pointer;

/* ------------------------------------------------------------------ */
/* Object allocator: a chunked arena released all at once or back to a  */
/* given object.                                                       */

#define OBJALLOC_ALIGN 8
#define OBJALLOC_CHUNK_SIZE 4064        /* one small-object chunk */
#define OBJALLOC_CHUNK_HEADER 16        /* two words */
#define OBJALLOC_CHUNK_SPACE (OBJALLOC_CHUNK_SIZE - OBJALLOC_CHUNK_HEADER)
#define OBJALLOC_BIG_REQUEST 512        /* rounded size for a dedicated block */

struct arena_chunk_header {
  struct arena_chunk_header *next_chunk;  /* older chunk */
  char *saved_next_free;  /* null for a small-object chunk */
};

struct objalloc {
  char *next_free;
  unsigned int space_left;
  void *chunk_list;  /* newest chunk first */
};

typedef struct objalloc objalloc;

XOL_API struct objalloc *objalloc_create(void);
XOL_API void *_objalloc_alloc(struct objalloc *arena, size_t length);
XOL_API void objalloc_free(struct objalloc *arena);
XOL_API void objalloc_free_block(struct objalloc *arena, void *object);
/* Carves the next LENGTH bytes of objects from one block of that size, so
   that a run of like objects leaves no slack at chunk ends; a no-op when
   the current chunk holds them or LENGTH is within a chunk's space.  0
   without memory, else 1.  */
int _objalloc_reserve(struct objalloc *arena, size_t length);
/* OBJECT, the object of LENGTH bytes allocated last on ARENA, keeps its
   first NEW_LENGTH bytes (at most LENGTH) and gives the rest back.  The
   result is where it lies from then on, its contents kept: an object
   with a block of its own may move.  */
void *_objalloc_shrink(struct objalloc *arena, void *object, size_t length, size_t new_length);
/* Gives the pages wholly inside an object of LENGTH bytes whose contents
   are dead back to the system; the object stays allocated, and reads as
   zeros where its pages went.  Small objects are left as they are.  */
void _objalloc_give_back(void *object, size_t length);
/* Gives back to the system the pages wholly inside the LENGTH bytes at
   BYTES (what shares a page with their ends may be in use): anonymous
   pages read as zeros afterwards, pages of a private file mapping as the
   file's bytes again.  */
void _xol_give_back_pages(const void *bytes, size_t length);

/* A pointer bump when the rounded length fits the current chunk; else
   null, with the arena unchanged.  */
static inline void *objalloc_bump(struct objalloc *arena, size_t length) {
  size_t n = length ? length : 1;
  n = (n + (OBJALLOC_ALIGN - 1)) & ~(size_t)(OBJALLOC_ALIGN - 1);
  if (n >= length && n <= arena->space_left) {
    char *p = arena->next_free;
    arena->next_free += n;
    arena->space_left -= (unsigned int)n;
    return p;
  }
  return NULL;
}

/* Fast path: the pointer bump, else the slow path.  */
static inline void *objalloc_alloc(struct objalloc *arena, size_t length) {
  void *p = objalloc_bump(arena, length);
  return p ? p : _objalloc_alloc(arena, length);
}

/* ------------------------------------------------------------------ */
/* Checked allocation: these never return null; exhaustion prints the   */
/* out-of-memory report and ends the process with status 1.            */

XOL_API void *xmalloc(size_t size);
XOL_API void *xcalloc(size_t count, size_t size);
XOL_API void *xrealloc(void *block, size_t size);
XOL_API char *xstrdup(const char *text);
XOL_API void xmalloc_set_program_name(const char *name);
XOL_API void xmalloc_failed(size_t size) __attribute__((noreturn));
XOL_API void xexit(int status) __attribute__((noreturn));
XOL_API const char *xstrerror(int errnum);

/* Run by xexit before the process ends, when set.  */
XOL_API extern void (*_xexit_cleanup)(void);

/* ------------------------------------------------------------------ */
/* Concatenation; every argument list ends with a null pointer.        */

XOL_API char *concat(const char *first, ...) __attribute__((sentinel));
XOL_API char *reconcat(char *old, const char *first, ...) __attribute__((sentinel));
XOL_API unsigned long concat_length(const char *first, ...) __attribute__((sentinel));
XOL_API char *concat_copy(char *dst, const char *first, ...) __attribute__((sentinel));
XOL_API char *concat_copy2(const char *first, ...) __attribute__((sentinel));
/* Destination of concat_copy2, set by the caller.  */
XOL_API extern char *libsundry_concat_ptr;

/* ------------------------------------------------------------------ */
/* File names and paths.                                               */

XOL_API int filename_cmp(const char *a, const char *b);
XOL_API int filename_ncmp(const char *a, const char *b, size_t n);
XOL_API int filename_eq(const void *a, const void *b);
XOL_API hashval_t filename_hash(const void *name);
XOL_API int canonical_filename_eq(const char *a, const char *b);

XOL_API const char *lbasename(const char *path);
XOL_API const char *unix_lbasename(const char *path);
XOL_API const char *dos_lbasename(const char *path);

/* Malloc'd canonical path, or a copy of PATH when it cannot be resolved. */
XOL_API char *lrealpath(const char *path);
/* Current directory (cached); null with errno set on failure.  */
XOL_API char *getpwd(void);
/* Removes PATH when it is a regular file or a symbolic link: unlink's
   result; 1 without touching anything otherwise.  */
XOL_API int unlink_if_ordinary(const char *path);

XOL_API char *make_relative_prefix(const char *program, const char *bin_prefix,
                                   const char *prefix);
XOL_API char *make_relative_prefix_ignore_links(const char *program,
                                                const char *bin_prefix,
                                                const char *prefix);

/* ------------------------------------------------------------------ */
/* Character classes, case maps and hex digits (indexed by an unsigned   */
/* byte).                                                              */

#define CCLASS_BLANK 0x0001
#define CCLASS_CNTRL 0x0002
#define CCLASS_DIGIT 0x0004
#define CCLASS_LOWER 0x0008
#define CCLASS_PRINT 0x0010
#define CCLASS_PUNCT 0x0020
#define CCLASS_SPACE 0x0040
#define CCLASS_UPPER 0x0080
#define CCLASS_XDIGIT 0x0100
#define CCLASS_IDSTART 0x0200
#define CCLASS_VSPACE 0x0400
#define CCLASS_NVSPACE 0x0800
#define CCLASS_ALPHA (CCLASS_UPPER | CCLASS_LOWER)

XOL_API extern const unsigned short _sch_istable[256];
XOL_API extern const unsigned char _sch_toupper[256];
XOL_API extern const unsigned char _sch_tolower[256];

/* Value of a hex digit, or HEX_NOT_DIGIT (99).  */
#define HEX_NOT_DIGIT 99
XOL_API extern const unsigned char _hex_value[256];
XOL_API void hex_init(void);

XOL_END_DECLS

#endif
