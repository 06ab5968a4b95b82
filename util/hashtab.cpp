// Open-addressing hash table with double hashing over prime-sized slot
// arrays.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xol-util.h"

namespace {

// Exact remainder by multiplication: for a 32-bit divisor d and
// M = floor((2^64 - 1) / d) + 1, h mod d = ((M * h mod 2^64) * d) >> 64 for
// every 32-bit h.
constexpr uint64_t mod_inverse(uint32_t d) { return UINT64_C(0xFFFFFFFFFFFFFFFF) / d + 1; }

// The product inv * h wraps modulo 2^64 on purpose, leaving the fraction of h / d; times d, its
// upper 64 bits are the remainder. For h = 10 and d = 7 the fraction is about 3/7, giving 3.
inline hashval_t fast_mod(hashval_t h, uint32_t d, uint64_t inv) {
  uint64_t low = inv * h;
  return (hashval_t)(((unsigned __int128)low * d) >> 64);
}

struct prime_row {
  uint32_t prime;
  uint64_t inv;     // for prime
  uint64_t inv_m2;  // for prime - 2
};

#define ROW(p) {p, mod_inverse(p), mod_inverse(p - 2)}
// Row k holds the largest prime below 2^(k+3).
constexpr prime_row prime_table[30] = {
    ROW(7u),         ROW(13u),        ROW(31u),         ROW(61u),
    ROW(127u),       ROW(251u),       ROW(509u),        ROW(1021u),
    ROW(2039u),      ROW(4093u),      ROW(8191u),       ROW(16381u),
    ROW(32749u),     ROW(65521u),     ROW(131071u),     ROW(262139u),
    ROW(524287u),    ROW(1048573u),   ROW(2097143u),    ROW(4194301u),
    ROW(8388593u),   ROW(16777213u),  ROW(33554393u),   ROW(67108859u),
    ROW(134217689u), ROW(268435399u), ROW(536870909u),  ROW(1073741789u),
    ROW(2147483647u), ROW(4294967291u),
};
#undef ROW

constexpr unsigned prime_rows = sizeof prime_table / sizeof prime_table[0];

// Row of the smallest prime >= n; aborts when there is none.
unsigned higher_prime_index(size_t n) {
  // Binary search for the first prime not below n: 14 ends at row 2 with 31, 0 at row 0 with 7. An
  // n above the last prime leaves low at prime_rows.
  unsigned low = 0, high = prime_rows;
  while (low != high) {
    unsigned mid = low + (high - low) / 2;
    if (n > prime_table[mid].prime)
      low = mid + 1;
    else
      high = mid;
  }
  if (low >= prime_rows) {
    fprintf(stderr, "Cannot find prime bigger than %lu\n", (unsigned long)n);
    abort();
  }
  return low;
}

inline hashval_t first_index(hashval_t h, unsigned row) {
  return fast_mod(h, prime_table[row].prime, prime_table[row].inv);
}

// The step lies between 1 and prime - 2, so it shares no factor with the prime slot count and the
// sequence can reach every slot. With 7 slots and h = 100, the start is 100 mod 7 = 2 and the step
// 1 + 100 mod 5 = 1.
inline hashval_t probe_step(hashval_t h, unsigned row) {
  return 1 + fast_mod(h, prime_table[row].prime - 2, prime_table[row].inv_m2);
}

void *alloc_slots(htab_t t, size_t count) {
  if (t->alloc_with_arg_routine)
    return t->alloc_with_arg_routine(t->alloc_argument, count, sizeof(void *));
  return t->alloc_routine(count, sizeof(void *));
}

// Releases with the family that allocates: the with-argument pair when the
// table has a with-argument allocator, else the plain one.
void release(htab_t t, void *block) {
  if (t->alloc_with_arg_routine) {
    if (t->free_with_arg_routine)
      t->free_with_arg_routine(t->alloc_argument, block);
  } else if (t->free_routine) {
    t->free_routine(block);
  } else if (t->free_with_arg_routine) {
    t->free_with_arg_routine(t->alloc_argument, block);
  }
}

inline bool live(void *e) { return e != SLOT_EMPTY && e != SLOT_DELETED; }

// First empty slot of H's probe sequence; only for arrays without deleted
// markers.
void **find_empty_slot_for_expand(htab_t t, hashval_t h) {
  size_t size = t->slot_count;
  hashval_t index = first_index(h, t->prime_index);
  void **slot = t->slots + index;
  if (*slot == SLOT_EMPTY) return slot;
  hashval_t step = probe_step(h, t->prime_index);
  for (;;) {
    index += step;
    if (index >= size) index -= size;
    slot = t->slots + index;
    if (*slot == SLOT_EMPTY) return slot;
  }
}

// Rebuilds the slot array, growing, shrinking or only purging deleted
// markers; 0 on allocation failure with the table unchanged.
int htab_expand(htab_t t) {
  void **old = t->slots;
  size_t old_size = t->slot_count;
  size_t elts = t->filled_count - t->deleted_count;
  unsigned row = t->prime_index;
  size_t new_size = old_size;
  // The size changes only above half full, or below an eighth full with more than 32 slots. With 7
  // slots and 6 live elements, 12 > 7 picks 13 slots; if 4 of those 6 are deleted markers, the
  // size stays 7 and only the markers go.
  if (elts * 2 > old_size || (elts * 8 < old_size && old_size > 32)) {
    row = higher_prime_index(elts * 2);
    new_size = prime_table[row].prime;
  }
  void **fresh = (void **)alloc_slots(t, new_size);
  if (!fresh) return 0;
  // The new array, size and row must be in place before the loop, because
  // find_empty_slot_for_expand reads them from the table. Slot pointers held by callers stop being
  // valid here.
  t->slots = fresh;
  t->slot_count = new_size;
  t->prime_index = row;
  t->filled_count = elts;
  t->deleted_count = 0;
  for (size_t i = 0; i < old_size; i++) {
    void *e = old[i];
    if (live(e)) *find_empty_slot_for_expand(t, t->hash_routine(e)) = e;
  }
  release(t, old);
  return 1;
}

hashval_t hash_pointer_routine(const void *p);
int eq_pointer_routine(const void *a, const void *b) { return a == b; }

}  // namespace

extern "C" {

// The counts aren't set here and empty slots aren't written, so both allocators must return zeroed
// memory. size asks for slots, not elements: 100 gives 127 slots. slot_alloc also serves later
// rebuilds, and free_fn must accept blocks from both allocators.
htab_t htab_create_typed_alloc(size_t size, htab_hash hash, htab_eq eq, htab_del del,
                               htab_alloc record_alloc, htab_alloc slot_alloc,
                               htab_free free_fn) {
  unsigned row = higher_prime_index(size);
  size_t count = prime_table[row].prime;
  htab_t t = (htab_t)record_alloc(1, sizeof(struct htab));
  if (!t) return nullptr;
  t->slots = (void **)slot_alloc(count, sizeof(void *));
  if (!t->slots) {
    if (free_fn) free_fn(t);
    return nullptr;
  }
  t->slot_count = count;
  t->prime_index = row;
  t->hash_routine = hash;
  t->equal_routine = eq;
  t->delete_routine = del;
  t->alloc_routine = slot_alloc;
  t->free_routine = free_fn;
  return t;
}

htab_t htab_create_alloc(size_t size, htab_hash hash, htab_eq eq, htab_del del,
                         htab_alloc alloc_fn, htab_free free_fn) {
  return htab_create_typed_alloc(size, hash, eq, del, alloc_fn, alloc_fn, free_fn);
}

htab_t htab_create_alloc_ex(size_t size, htab_hash hash, htab_eq eq, htab_del del,
                            void *arg, htab_alloc_with_arg alloc_fn,
                            htab_free_with_arg free_fn) {
  unsigned row = higher_prime_index(size);
  size_t count = prime_table[row].prime;
  htab_t t = (htab_t)alloc_fn(arg, 1, sizeof(struct htab));
  if (!t) return nullptr;
  t->slots = (void **)alloc_fn(arg, count, sizeof(void *));
  if (!t->slots) {
    if (free_fn) free_fn(arg, t);
    return nullptr;
  }
  t->slot_count = count;
  t->prime_index = row;
  t->hash_routine = hash;
  t->equal_routine = eq;
  t->delete_routine = del;
  t->alloc_argument = arg;
  t->alloc_with_arg_routine = alloc_fn;
  t->free_with_arg_routine = free_fn;
  return t;
}

htab_t htab_create(size_t size, htab_hash hash, htab_eq eq, htab_del del) {
  return htab_create_alloc(size, hash, eq, del, xcalloc, free);
}

htab_t htab_try_create(size_t size, htab_hash hash, htab_eq eq, htab_del del) {
  return htab_create_alloc(size, hash, eq, del, calloc, free);
}

// Nothing is rehashed, so hash and eq must agree with the elements already stored. With alloc_fn
// set, the existing record and slot array will also be released through free_fn.
void htab_set_functions_ex(htab_t t, htab_hash hash, htab_eq eq, htab_del del,
                           void *arg, htab_alloc_with_arg alloc_fn,
                           htab_free_with_arg free_fn) {
  t->hash_routine = hash;
  t->equal_routine = eq;
  t->delete_routine = del;
  t->alloc_argument = arg;
  t->alloc_with_arg_routine = alloc_fn;
  t->free_with_arg_routine = free_fn;
}

void htab_delete(htab_t t) {
  if (t->delete_routine)
    for (size_t i = t->slot_count; i-- > 0;)
      if (live(t->slots[i])) t->delete_routine(t->slots[i]);
  // The record goes last, since release reads the free routines from it.
  release(t, t->slots);
  release(t, t);
}

void htab_empty(htab_t t) {
  size_t size = t->slot_count;
  if (t->delete_routine)
    for (size_t i = size; i-- > 0;)
      if (live(t->slots[i])) t->delete_routine(t->slots[i]);

  void **fresh = nullptr;
  unsigned row = 0;
  // With 8-byte pointers the limit is 131072 slots; a larger array is replaced by one of 251
  // slots, the prime for 128, instead of being cleared.
  if (size > 1024 * 1024 / sizeof(void *)) {
    row = higher_prime_index(1024 / sizeof(void *));
    fresh = (void **)alloc_slots(t, prime_table[row].prime);
  }
  if (fresh) {
    release(t, t->slots);
    t->slots = fresh;
    t->slot_count = prime_table[row].prime;
    t->prime_index = row;
  } else {
    // Small table, or no memory for the smaller array: clear in place.
    memset(t->slots, 0, size * sizeof(void *));
  }
  t->filled_count = 0;
  t->deleted_count = 0;
}

// Gives SLOT_EMPTY when the element is absent. hash must equal what hash_routine gives, because
// htab_expand places elements by that routine. Even a lookup writes the search counters.
void *htab_find_with_hash(htab_t t, const void *element, hashval_t hash) {
  size_t size = t->slot_count;
  t->search_count++;
  hashval_t index = first_index(hash, t->prime_index);
  void *e = t->slots[index];
  // A deleted marker doesn't end the search, as the element may have been placed beyond it while
  // that slot was in use.
  if (e == SLOT_EMPTY || (e != SLOT_DELETED && t->equal_routine(e, element))) return e;
  hashval_t step = probe_step(hash, t->prime_index);
  for (;;) {
    t->collision_count++;
    index += step;
    if (index >= size) index -= size;
    e = t->slots[index];
    if (e == SLOT_EMPTY || (e != SLOT_DELETED && t->equal_routine(e, element))) return e;
  }
}

void *htab_find(htab_t t, const void *element) {
  return htab_find_with_hash(t, element, t->hash_routine(element));
}

// HT_INSERT returns the slot of an equal element, or an empty one already counted as filled, which
// the caller must store into; null then means that the rebuild failed. HT_LOOKUP returns null when
// the element is absent.
void **htab_find_slot_with_hash(htab_t t, const void *element, hashval_t hash,
                                enum insert_option insert) {
  // Deleted markers count towards the load, since they lengthen probes too. With 127 slots, 95
  // filled fails the test (381 <= 380) and 96 passes it (381 <= 384). Some slot thus stays empty,
  // without which a search for an absent element would never end.
  if (insert == HT_INSERT && t->slot_count * 3 <= t->filled_count * 4) {
    if (!htab_expand(t)) return nullptr;
  }
  size_t size = t->slot_count;
  t->search_count++;
  hashval_t index = first_index(hash, t->prime_index);
  hashval_t step = 0;
  void **first_deleted = nullptr;
  for (;;) {
    void **slot = t->slots + index;
    void *e = *slot;
    if (e == SLOT_EMPTY) break;
    if (e == SLOT_DELETED) {
      // Remembered but not taken yet: an equal element may lie further along, and using this slot
      // at once would store it twice.
      if (!first_deleted) first_deleted = slot;
    } else if (t->equal_routine(e, element)) {
      return slot;
    }
    // 0 marks a step not yet computed, as probe_step gives at least 1.
    if (step == 0) step = probe_step(hash, t->prime_index);
    t->collision_count++;
    index += step;
    if (index >= size) index -= size;
  }
  if (insert == HT_LOOKUP) return nullptr;
  if (first_deleted) {
    // The marker was already in filled_count, so only deleted_count changes.
    t->deleted_count--;
    *first_deleted = SLOT_EMPTY;
    return first_deleted;
  }
  t->filled_count++;
  return t->slots + index;
}

void **htab_find_slot(htab_t t, const void *element, enum insert_option insert) {
  return htab_find_slot_with_hash(t, element, t->hash_routine(element), insert);
}

void htab_remove_elt_with_hash(htab_t t, const void *element, hashval_t hash) {
  void **slot = htab_find_slot_with_hash(t, element, hash, HT_LOOKUP);
  if (!slot) return;
  if (t->delete_routine) t->delete_routine(*slot);
  *slot = SLOT_DELETED;
  // The slot holds a marker instead of becoming empty, so that probe sequences running through it
  // still reach later elements; filled_count goes on counting it.
  t->deleted_count++;
}

void htab_remove_elt(htab_t t, const void *element) {
  htab_remove_elt_with_hash(t, element, t->hash_routine(element));
}

void htab_clear_slot(htab_t t, void **slot) {
  if (slot < t->slots || slot >= t->slots + t->slot_count || !live(*slot)) abort();
  if (t->delete_routine) t->delete_routine(*slot);
  *slot = SLOT_DELETED;
  t->deleted_count++;
}

// The callback gets the slot's address and stops the walk by returning 0. It may clear that slot
// but must not insert, since a rebuild would release the array being walked.
void htab_traverse_noresize(htab_t t, htab_trav callback, void *info) {
  void **slot = t->slots;
  void **limit = slot + t->slot_count;
  for (; slot < limit; slot++)
    if (live(*slot) && !callback(slot, info)) break;
}

void htab_traverse(htab_t t, htab_trav callback, void *info) {
  size_t elts = t->filled_count - t->deleted_count;
  // Shrinks a sparse table to shorten the walk: 7 elements in 61 slots give 56 < 61 and a new size
  // of 31. A failed rebuild leaves the table as it was, so the result is ignored.
  if (elts * 8 < t->slot_count && t->slot_count > 32) htab_expand(t);
  htab_traverse_noresize(t, callback, info);
}

size_t htab_size(htab_t t) { return t->slot_count; }

size_t htab_elements(htab_t t) { return t->filled_count - t->deleted_count; }

double htab_collisions(htab_t t) {
  if (t->search_count == 0) return 0.0;
  return (double)t->collision_count / (double)t->search_count;
}

hashval_t htab_hash_string(const void *text) {
  const unsigned char *s = (const unsigned char *)text;
  hashval_t r = 0;
  // Unsigned wraparound is part of the hash: the string "a" gives 97 - 113, which is 4294967280.
  for (unsigned c; (c = *s++) != 0;) r = r * 67 + c - 113;
  return r;
}

}  // extern "C"

namespace {

// Changes its arguments in place and uses them many times, so they must be plain unsigned 32-bit
// variables.
#define MIX(a, b, c)                 \
  do {                               \
    a -= b; a -= c; a ^= (c >> 13);  \
    b -= c; b -= a; b ^= (a << 8);   \
    c -= a; c -= b; c ^= (b >> 13);  \
    a -= b; a -= c; a ^= (c >> 12);  \
    b -= c; b -= a; b ^= (a << 16);  \
    c -= a; c -= b; c ^= (b >> 5);   \
    a -= b; a -= c; a ^= (c >> 3);   \
    b -= c; b -= a; b ^= (a << 10);  \
    c -= a; c -= b; c ^= (b >> 15);  \
  } while (0)

// Built from single bytes, so the value doesn't depend on the host's byte order or on alignment.
inline hashval_t le32(const unsigned char *p) {
  return (hashval_t)p[0] | (hashval_t)p[1] << 8 | (hashval_t)p[2] << 16 |
         (hashval_t)p[3] << 24;
}

// Hashes the address itself, upper half into a and lower half into b, not what it points to.
hashval_t hash_pointer_routine(const void *p) {
  uint64_t v = (uint64_t)(uintptr_t)p;
  hashval_t a = 0x9e3779b9u + (hashval_t)(v >> 32);
  hashval_t b = 0x9e3779b9u + (hashval_t)v;
  hashval_t c = 0x42135234u;
  MIX(a, b, c);
  return c;
}

}  // namespace

extern "C" {

// Passing an earlier result as initval chains the hashes of several buffers into one.
hashval_t iterative_hash(const void *buffer, size_t length, hashval_t initval) {
  const unsigned char *k = (const unsigned char *)buffer;
  hashval_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = initval;
  size_t len = length;
  while (len >= 12) {
    a += le32(k);
    b += le32(k + 4);
    c += le32(k + 8);
    MIX(a, b, c);
    k += 12;
    len -= 12;
  }
  // The length goes in from the low byte of c, so tail bytes 8 to 10 start at bit 8. For 14 bytes,
  // one block is mixed, c gains 14 and the 2 bytes left go into a.
  c += (hashval_t)length;
  switch (len) {
    case 11: c += (hashval_t)k[10] << 24; [[fallthrough]];
    case 10: c += (hashval_t)k[9] << 16; [[fallthrough]];
    case 9: c += (hashval_t)k[8] << 8; [[fallthrough]];
    case 8: b += (hashval_t)k[7] << 24; [[fallthrough]];
    case 7: b += (hashval_t)k[6] << 16; [[fallthrough]];
    case 6: b += (hashval_t)k[5] << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += (hashval_t)k[3] << 24; [[fallthrough]];
    case 3: a += (hashval_t)k[2] << 16; [[fallthrough]];
    case 2: a += (hashval_t)k[1] << 8; [[fallthrough]];
    case 1: a += k[0]; [[fallthrough]];
    default: break;
  }
  MIX(a, b, c);
  return c;
}

XOL_API const htab_hash htab_hash_pointer = hash_pointer_routine;
XOL_API const htab_eq htab_eq_pointer = eq_pointer_routine;

}  // extern "C"
