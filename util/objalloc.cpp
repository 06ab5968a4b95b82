// Chunked object allocator: objects are carved from 4064-byte chunks in
// address order; large objects get a dedicated block.  A reserved run is a
// block of a given size that small objects are carved from like a chunk.
// Objects are released all at once or back to a given object.
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "xol-util.h"

namespace {

using chunk = struct arena_chunk_header;

constexpr size_t header_size = OBJALLOC_CHUNK_HEADER;
static_assert(sizeof(chunk) == header_size, "two-word chunk header");

// A reserved run's header records the old free pointer with its low bit
// set; the run's length follows the header.
constexpr uintptr_t run_mark = 1;
constexpr size_t run_header_size = header_size + sizeof(size_t);

inline char *chunk_start(chunk *c) { return (char *)c; }
inline bool is_small(chunk *c) { return c->saved_next_free == nullptr; }
inline bool is_run(chunk *c) { return ((uintptr_t)c->saved_next_free & run_mark) != 0; }
// Where carving from a small chunk or a run ends.
inline char *region_end(chunk *c) {
  if (is_run(c)) return chunk_start(c) + run_header_size + *(size_t *)(chunk_start(c) + header_size);
  return chunk_start(c) + OBJALLOC_CHUNK_SIZE;
}
// The record rounded up so that the first chunk keeps malloc's alignment.
constexpr size_t record_size = (sizeof(struct objalloc) + 15) & ~(size_t)15;
inline chunk *first_chunk(struct objalloc *o) { return (chunk *)((char *)o + record_size); }

inline bool region_holds(chunk *c, char *b) {
  return chunk_start(c) < b && b < region_end(c);
}

}  // namespace

extern "C" {

struct objalloc *objalloc_create(void) {
  // The record and its first chunk share one block; that chunk is the
  // oldest, so only objalloc_free ever releases it.
  struct objalloc *o = (struct objalloc *)malloc(record_size + OBJALLOC_CHUNK_SIZE);
  if (!o) return nullptr;
  chunk *c = first_chunk(o);
  c->next_chunk = nullptr;
  c->saved_next_free = nullptr;
  o->chunk_list = c;
  o->next_free = chunk_start(c) + header_size;
  o->space_left = OBJALLOC_CHUNK_SPACE;
  return o;
}

void *_objalloc_alloc(struct objalloc *o, size_t length) {
  size_t len = length ? length : 1;
  size_t n = (len + (OBJALLOC_ALIGN - 1)) & ~(size_t)(OBJALLOC_ALIGN - 1);
  if (n + header_size < len) return nullptr;

  if (n <= o->space_left) {
    char *p = o->next_free;
    o->next_free += n;
    o->space_left -= (unsigned int)n;
    return p;
  }

  if (n >= OBJALLOC_BIG_REQUEST) {
    chunk *c = (chunk *)malloc(header_size + n);
    if (!c) return nullptr;
    c->next_chunk = (chunk *)o->chunk_list;
    c->saved_next_free = o->next_free;
    o->chunk_list = c;
    return chunk_start(c) + header_size;
  }

  chunk *c = (chunk *)malloc(OBJALLOC_CHUNK_SIZE);
  if (!c) return nullptr;
  c->next_chunk = (chunk *)o->chunk_list;
  c->saved_next_free = nullptr;
  o->chunk_list = c;
  o->next_free = chunk_start(c) + header_size + n;
  o->space_left = (unsigned int)(OBJALLOC_CHUNK_SPACE - n);
  return chunk_start(c) + header_size;
}

int _objalloc_reserve(struct objalloc *o, size_t length) {
  size_t n = (length + (OBJALLOC_ALIGN - 1)) & ~(size_t)(OBJALLOC_ALIGN - 1);
  // Runs shorter than a chunk gain nothing; the free count is 32 bits.
  if (n < length || n <= o->space_left || n <= OBJALLOC_CHUNK_SPACE || n > 0x7fffffffu)
    return 1;
  chunk *c = (chunk *)malloc(run_header_size + n);
  if (!c) return 0;
  c->next_chunk = (chunk *)o->chunk_list;
  c->saved_next_free = (char *)((uintptr_t)o->next_free | run_mark);
  *(size_t *)(chunk_start(c) + header_size) = n;
  o->chunk_list = c;
  o->next_free = chunk_start(c) + run_header_size;
  o->space_left = (unsigned int)n;
  return 1;
}

void *_objalloc_shrink(struct objalloc *o, void *object, size_t length, size_t new_length) {
  size_t n = ((length ? length : 1) + (OBJALLOC_ALIGN - 1)) & ~(size_t)(OBJALLOC_ALIGN - 1);
  size_t m = ((new_length ? new_length : 1) + (OBJALLOC_ALIGN - 1)) & ~(size_t)(OBJALLOC_ALIGN - 1);
  if (m >= n) return object;
  char *b = (char *)object;
  chunk *c = (chunk *)o->chunk_list;
  // A dedicated block is the newest chunk; it keeps its header.
  if (c && !is_small(c) && !is_run(c) && b == chunk_start(c) + header_size) {
    chunk *r = (chunk *)realloc(c, header_size + m);
    if (!r) return object;
    o->chunk_list = r;
    return chunk_start(r) + header_size;
  }
  // An object carved last ends at the free pointer.
  if (b + n == o->next_free) {
    o->next_free = b + m;
    o->space_left += (unsigned int)(n - m);
  }
  return object;
}

void _xol_give_back_pages(const void *bytes, size_t length) {
  static uintptr_t page_mask = 0;
  if (page_mask == 0) page_mask = (uintptr_t)getpagesize() - 1;
  uintptr_t lo = ((uintptr_t)bytes + page_mask) & ~page_mask;
  uintptr_t hi = ((uintptr_t)bytes + length) & ~page_mask;
  if (lo < hi) madvise((void *)lo, hi - lo, MADV_DONTNEED);
}

void _objalloc_give_back(void *object, size_t length) {
  if (length >= 64 * 1024) _xol_give_back_pages(object, length);
}

void objalloc_free(struct objalloc *o) {
  chunk *first = first_chunk(o);
  chunk *c = (chunk *)o->chunk_list;
  while (c != first) {
    chunk *next = c->next_chunk;
    free(c);
    c = next;
  }
  free(o);
}

void objalloc_free_block(struct objalloc *o, void *object) {
  char *b = (char *)object;

  // Find the chunk holding B, remembering the last small chunk or run
  // passed.
  chunk *owner = nullptr;
  chunk *last_small = nullptr;
  for (chunk *c = (chunk *)o->chunk_list; c; c = c->next_chunk) {
    if (is_small(c) || is_run(c)) {
      if (region_holds(c, b)) {
        owner = c;
        break;
      }
      last_small = c;
    } else if (b == chunk_start(c) + header_size) {
      owner = c;
      break;
    }
  }
  if (!owner) abort();

  if (is_small(owner) || is_run(owner)) {
    chunk *c = (chunk *)o->chunk_list;
    // Everything up to and including the last small chunk or run before
    // the owner is newer than B.
    if (last_small) {
      for (;;) {
        chunk *next = c->next_chunk;
        bool done = c == last_small;
        free(c);
        c = next;
        if (done) break;
      }
    }
    // Dedicated blocks made while the owner was current: those made after B
    // come first.
    while (c != owner && (uintptr_t)c->saved_next_free > (uintptr_t)b) {
      chunk *next = c->next_chunk;
      free(c);
      c = next;
    }
    o->chunk_list = c;
    o->next_free = b;
    o->space_left = (unsigned int)(region_end(owner) - b);
    return;
  }

  char *saved = owner->saved_next_free;
  chunk *c = (chunk *)o->chunk_list;
  for (;;) {
    chunk *next = c->next_chunk;
    bool done = c == owner;
    free(c);
    c = next;
    if (done) break;
  }
  o->chunk_list = c;
  chunk *small = c;
  while (small && !is_small(small) && !is_run(small)) small = small->next_chunk;
  o->next_free = saved;
  // A dedicated block is always made while some small chunk or run is
  // current.
  o->space_left = small ? (unsigned int)(region_end(small) - saved) : 0;
}

}  // extern "C"
