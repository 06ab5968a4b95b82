// Chunked object allocator: objects are carved from 4064-byte chunks in
// address order; large objects get a dedicated block.  Objects are released
// all at once or back to a given object.
#include <cstdint>
#include <cstdlib>

#include "xol-util.h"

namespace {

using chunk = struct arena_chunk_header;

constexpr size_t header_size = OBJALLOC_CHUNK_HEADER;
static_assert(sizeof(chunk) == header_size, "two-word chunk header");

inline char *chunk_start(chunk *c) { return (char *)c; }
inline bool is_small(chunk *c) { return c->saved_next_free == nullptr; }
inline bool small_holds(chunk *c, char *b) {
  return chunk_start(c) < b && b < chunk_start(c) + OBJALLOC_CHUNK_SIZE;
}

}  // namespace

extern "C" {

struct objalloc *objalloc_create(void) {
  struct objalloc *o = (struct objalloc *)malloc(sizeof *o);
  if (!o) return nullptr;
  chunk *c = (chunk *)malloc(OBJALLOC_CHUNK_SIZE);
  if (!c) {
    free(o);
    return nullptr;
  }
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

void objalloc_free(struct objalloc *o) {
  chunk *c = (chunk *)o->chunk_list;
  while (c) {
    chunk *next = c->next_chunk;
    free(c);
    c = next;
  }
  free(o);
}

void objalloc_free_block(struct objalloc *o, void *object) {
  char *b = (char *)object;

  // Find the chunk holding B, remembering the last small chunk passed.
  chunk *owner = nullptr;
  chunk *last_small = nullptr;
  for (chunk *c = (chunk *)o->chunk_list; c; c = c->next_chunk) {
    if (is_small(c)) {
      if (small_holds(c, b)) {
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

  if (is_small(owner)) {
    chunk *c = (chunk *)o->chunk_list;
    // Everything up to and including the last small chunk before the owner
    // is newer than B.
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
    o->space_left = (unsigned int)(chunk_start(owner) + OBJALLOC_CHUNK_SIZE - b);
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
  while (small && !is_small(small)) small = small->next_chunk;
  o->next_free = saved;
  // A dedicated block is always made while some small chunk is current.
  o->space_left =
      small ? (unsigned int)(chunk_start(small) + OBJALLOC_CHUNK_SIZE - saved) : 0;
}

}  // extern "C"
