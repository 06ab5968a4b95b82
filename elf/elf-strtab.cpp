// The ELF string-table builder: strings get small indices as they are
// added, unreferenced strings are dropped at finalisation, a string that is
// the tail of another kept string shares its bytes, and the table is then
// emitted with a leading NUL.
#include <cstdlib>
#include <cstring>

#include "elf/elf-write.h"

struct elf_strtab_entry {
  xol_hash_node root;
  int32_t len;
  uint32_t refcount;
  union {
    size_t index;             // while the table is open
    elf_strtab_entry *suffix; // during finalisation of a tail entry
    size_t offset;            // after finalisation
  } u;
};

struct elf_strtab_hash {
  xol_hash_table table;
  size_t size;
  size_t alloced;
  size_t sec_size;
  elf_strtab_entry **array;
};

namespace {

constexpr int kSource = 0;  // assertion reports name this file

#define STRTAB_ASSERT(cond)                        \
  do {                                             \
    if (!(cond))                                   \
      xol_assert("elf-strtab", __LINE__);          \
  } while (0)

xol_hash_node *strtab_newfunc(xol_hash_node *entry, xol_hash_table *table, const char *key) {
  if (!entry)
    entry = static_cast<xol_hash_node *>(xol_hash_allocate(table, sizeof(elf_strtab_entry)));
  if (!entry)
    return nullptr;
  entry = xol_hash_newfunc(entry, table, key);
  if (entry) {
    elf_strtab_entry *e = reinterpret_cast<elf_strtab_entry *>(entry);
    e->len = 0;
    e->refcount = 0;
    e->u.index = static_cast<size_t>(-1);
  }
  return entry;
}

// Compares A and B from their last byte backwards, skipping the last SKIP
// bytes, which both have and which are known to be equal; a string that is
// the tail of the other sorts first.
int strrevcmp(const elf_strtab_entry *A, const elf_strtab_entry *B, int skip = 0) {
  int lenA = A->len, lenB = B->len;
  int len = lenA < lenB ? lenA : lenB;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(A->root.key);
  const unsigned char *t = reinterpret_cast<const unsigned char *>(B->root.key);
  for (int k = skip; k < len; k++) {
    unsigned char x = s[lenA - 1 - k], y = t[lenB - 1 - k];
    if (x != y)
      return static_cast<int>(x) - static_cast<int>(y);
  }
  return lenA - lenB;
}

int strrevcmp_qsort(const void *a, const void *b) {
  return strrevcmp(*static_cast<elf_strtab_entry *const *>(a),
                   *static_cast<elf_strtab_entry *const *>(b));
}

// The byte DEPTH places from the end of E, or 0 once E is used up (the
// bytes of a string are never 0, so a used-up string sorts first).
inline unsigned char rev_byte(const elf_strtab_entry *e, uint32_t depth) {
  return depth < static_cast<uint32_t>(e->len)
             ? reinterpret_cast<const unsigned char *>(e->root.key)[e->len - 1 - depth]
             : 0;
}

// Sorts the N entries of A into the order of strrevcmp with a most
// significant digit radix sort of the reversed strings: each pass
// distributes a group by its byte DEPTH places from the end.  The work is
// linear in the bytes that tell the strings apart, where a comparison sort
// pays for every common tail once per comparison.  Returns false when it
// cannot get its scratch memory.
bool sort_reversed(elf_strtab_entry **a, size_t n) {
  constexpr size_t kSmall = 24;   // groups this small are sorted by insertion
  struct group {
    size_t lo, hi;
    uint32_t depth;
  };
  elf_strtab_entry **tmp = static_cast<elf_strtab_entry **>(malloc(n * sizeof *tmp));
  unsigned char *keys = static_cast<unsigned char *>(malloc(n));
  // Groups on the stack are disjoint and hold at least two entries each.
  group *stack = static_cast<group *>(malloc((n / 2 + 1) * sizeof *stack));
  if (!tmp || !keys || !stack) {
    free(tmp);
    free(keys);
    free(stack);
    return false;
  }
  size_t top = 0;
  stack[top++] = {0, n, 0};
  while (top > 0) {
    // Every string of G has at least DEPTH bytes, and its last DEPTH bytes
    // are those of every other string of G.
    group g = stack[--top];
    size_t m = g.hi - g.lo;
    if (m <= kSmall) {
      for (size_t i = g.lo + 1; i < g.hi; i++) {
        elf_strtab_entry *e = a[i];
        size_t j = i;
        for (; j > g.lo && strrevcmp(a[j - 1], e, static_cast<int>(g.depth)) > 0; j--)
          a[j] = a[j - 1];
        a[j] = e;
      }
      continue;
    }
    size_t count[256] = {};
    for (size_t i = g.lo; i < g.hi; i++) {
      unsigned char k = rev_byte(a[i], g.depth);
      keys[i] = k;
      count[k]++;
    }
    size_t start[256];
    size_t pos = g.lo;
    for (unsigned b = 0; b < 256; b++) {
      start[b] = pos;
      pos += count[b];
    }
    size_t next[256];
    memcpy(next, start, sizeof next);
    for (size_t i = g.lo; i < g.hi; i++)
      tmp[next[keys[i]]++] = a[i];
    memcpy(a + g.lo, tmp + g.lo, m * sizeof *a);
    // Bucket 0 holds the strings used up at this depth: all equal, so done.
    for (unsigned b = 1; b < 256; b++)
      if (count[b] > 1)
        stack[top++] = {start[b], start[b] + count[b], g.depth + 1};
  }
  free(tmp);
  free(keys);
  free(stack);
  return true;
}

bool is_suffix(const elf_strtab_entry *kept, const elf_strtab_entry *cand) {
  // Both lengths still exclude the NUL here.
  return cand->len < kept->len &&
         memcmp(kept->root.key + kept->len - cand->len, cand->root.key, cand->len) == 0;
}

}  // namespace

extern "C" {

elf_strtab_hash *_xol_elf_strtab_init(void) {
  elf_strtab_hash *t = static_cast<elf_strtab_hash *>(xol_malloc(sizeof *t));
  if (!t)
    return nullptr;
  if (!xol_hash_table_init(&t->table, strtab_newfunc, sizeof(elf_strtab_entry))) {
    free(t);
    return nullptr;
  }
  t->sec_size = 0;
  t->size = 1;
  t->alloced = 64;
  t->array = static_cast<elf_strtab_entry **>(xol_malloc(t->alloced * sizeof(t->array[0])));
  if (!t->array) {
    xol_hash_table_free(&t->table);
    free(t);
    return nullptr;
  }
  t->array[0] = nullptr;
  return t;
}

void _xol_elf_strtab_free(elf_strtab_hash *t) {
  if (!t)
    return;
  xol_hash_table_free(&t->table);
  free(t->array);
  free(t);
}

size_t _xol_elf_strtab_add(elf_strtab_hash *t, const char *str, bool copy) {
  (void)kSource;
  if (str == nullptr || *str == '\0')
    return 0;
  STRTAB_ASSERT(t->sec_size == 0);
  if (t->array == nullptr) {
    // An earlier growth failed; the table may only be freed now.
    xol_set_error(xol_error_no_memory);
    return static_cast<size_t>(-1);
  }
  size_t length = strlen(str);
  // The entry holds the length with its NUL in an i32: refuse what does not fit.
  if (length >= 0x7fffffffu) {
    xol_assert("elf-strtab", __LINE__);
    xol_set_error(xol_error_bad_value);
    return static_cast<size_t>(-1);
  }
  elf_strtab_entry *e =
      reinterpret_cast<elf_strtab_entry *>(xol_hash_lookup(&t->table, str, true, copy));
  if (!e)
    return static_cast<size_t>(-1);
  e->refcount++;
  if (e->len == 0) {
    e->len = static_cast<int32_t>(length + 1);
    STRTAB_ASSERT(e->len > 0);
    if (t->size == t->alloced) {
      size_t n = t->alloced * 2;
      elf_strtab_entry **grown = nullptr;
      if (n / 2 == t->alloced && n <= SIZE_MAX / sizeof(t->array[0]))
        grown = static_cast<elf_strtab_entry **>(realloc(t->array, n * sizeof(t->array[0])));
      if (!grown) {
        free(t->array);
        t->array = nullptr;   // so that the table's free does not release it again
        t->alloced = 0;
        e->len = 0;
        e->refcount--;
        xol_set_error(xol_error_no_memory);
        return static_cast<size_t>(-1);
      }
      t->array = grown;
      t->alloced = n;
    }
    e->u.index = t->size++;
    t->array[e->u.index] = e;
  }
  return e->u.index;
}

void _xol_elf_strtab_addref(elf_strtab_hash *t, size_t idx) {
  if (idx == 0 || idx == static_cast<size_t>(-1))
    return;
  STRTAB_ASSERT(t->sec_size == 0);
  if (idx >= t->size || !t->array) {
    xol_assert("elf-strtab", __LINE__);
    return;
  }
  t->array[idx]->refcount++;
}

void _xol_elf_strtab_delref(elf_strtab_hash *t, size_t idx) {
  if (idx == 0 || idx == static_cast<size_t>(-1))
    return;
  STRTAB_ASSERT(t->sec_size == 0);
  if (idx >= t->size || !t->array) {
    xol_assert("elf-strtab", __LINE__);
    return;
  }
  if (t->array[idx]->refcount == 0) {
    xol_assert("elf-strtab", __LINE__);
    return;   // never wrap the count
  }
  t->array[idx]->refcount--;
}

unsigned int _xol_elf_strtab_refcount(elf_strtab_hash *t, size_t idx) {
  if (idx == 0 || idx >= t->size || !t->array)
    return 0;
  return t->array[idx]->refcount;
}

void _xol_elf_strtab_clear_all_refs(elf_strtab_hash *t) {
  if (!t->array)
    return;
  for (size_t i = 1; i < t->size; i++)
    t->array[i]->refcount = 0;
}

void *_xol_elf_strtab_save(elf_strtab_hash *t) {
  size_t n = t->size;
  unsigned char *block = static_cast<unsigned char *>(xol_malloc(sizeof(uint64_t) + n * sizeof(uint32_t)));
  if (!block)
    return nullptr;
  uint64_t count = n;
  memcpy(block, &count, sizeof count);
  uint32_t *refs = reinterpret_cast<uint32_t *>(block + sizeof(uint64_t));
  refs[0] = 0;
  for (size_t i = 1; i < n; i++)
    refs[i] = t->array ? t->array[i]->refcount : 0;
  return block;
}

void _xol_elf_strtab_restore(elf_strtab_hash *t, void *buf) {
  STRTAB_ASSERT(t->sec_size == 0);
  size_t curr_size = t->size;
  size_t size = 1;
  const uint32_t *refs = nullptr;
  if (buf) {
    uint64_t count;
    memcpy(&count, buf, sizeof count);
    size = static_cast<size_t>(count);
    refs = reinterpret_cast<const uint32_t *>(static_cast<unsigned char *>(buf) + sizeof(uint64_t));
    if (size > curr_size) {
      xol_assert("elf-strtab", __LINE__);
      size = curr_size;
    }
  }
  if (!t->array)
    return;
  for (size_t i = 1; i < size; i++)
    t->array[i]->refcount = refs[i];
  for (size_t i = size; i < curr_size; i++) {
    t->array[i]->len = 0;
    t->array[i]->refcount = 0;
  }
  t->size = size;
}

xol_size_type _xol_elf_strtab_size(elf_strtab_hash *t) {
  return t->sec_size ? t->sec_size : t->size;
}

size_t _xol_elf_strtab_len(elf_strtab_hash *t) { return t->size; }

void _xol_elf_strtab_finalize(elf_strtab_hash *t) {
  if (!t->array) {
    t->sec_size = 1;
    return;
  }
  elf_strtab_entry **tmp =
      static_cast<elf_strtab_entry **>(malloc((t->size ? t->size : 1) * sizeof(*tmp)));
  size_t n = 0;
  for (size_t i = 1; i < t->size; i++) {
    elf_strtab_entry *e = t->array[i];
    if (e->refcount) {
      if (tmp) {
        tmp[n++] = e;
        e->len--;   // compare without the NUL
      }
    } else {
      e->len = 0;
    }
  }
  if (tmp && n > 0) {
    if (!sort_reversed(tmp, n))
      qsort(tmp, n, sizeof(*tmp), strrevcmp_qsort);
    elf_strtab_entry *last = tmp[n - 1];
    last->len++;
    for (size_t k = n - 1; k-- > 0;) {
      elf_strtab_entry *e = tmp[k];
      // LAST's length has its NUL back; compare with it removed.
      last->len--;
      bool tail = is_suffix(last, e);
      last->len++;
      e->len++;
      if (tail) {
        e->len = -e->len;
        e->u.suffix = last;
      } else {
        last = e;
      }
    }
  }
  free(tmp);

  if (t->size <= 1) {
    t->sec_size = 1;
    return;
  }
  size_t total = 1;
  for (size_t i = 1; i < t->size; i++) {
    elf_strtab_entry *e = t->array[i];
    if (e->refcount && e->len > 0) {
      e->u.offset = total;
      total += static_cast<size_t>(e->len);
    }
  }
  t->sec_size = total;
  for (size_t i = 1; i < t->size; i++) {
    elf_strtab_entry *e = t->array[i];
    if (e->refcount && e->len < 0) {
      elf_strtab_entry *c = e->u.suffix;
      e->u.offset = c->u.offset + static_cast<size_t>(c->len) - static_cast<size_t>(-e->len);
    }
  }
}

xol_size_type _xol_elf_strtab_offset(elf_strtab_hash *t, size_t idx) {
  if (idx == 0)
    return 0;
  if (idx >= t->size || !t->array) {
    xol_assert("elf-strtab", __LINE__);
    return 0;
  }
  STRTAB_ASSERT(t->sec_size != 0);
  elf_strtab_entry *e = t->array[idx];
  if (e->refcount == 0)
    xol_assert("elf-strtab", __LINE__);
  else
    e->refcount--;
  return e->u.offset;
}

const char *_xol_elf_strtab_str(elf_strtab_hash *t, size_t idx, xol_size_type *offset) {
  if (idx == 0)
    return nullptr;
  if (idx >= t->size || !t->array) {
    xol_assert("elf-strtab", __LINE__);
    return nullptr;
  }
  STRTAB_ASSERT(t->sec_size != 0);
  if (offset)
    *offset = t->array[idx]->u.offset;
  return t->array[idx]->root.key;
}

bool _xol_elf_strtab_emit(xol *d, elf_strtab_hash *t) {
  // The section goes out through a buffer of its own, a piece at a time.
  constexpr size_t kPiece = 65536;
  size_t size = t->sec_size ? t->sec_size : 1;
  size_t cap = size < kPiece ? size : kPiece;
  unsigned char *buf = static_cast<unsigned char *>(xol_malloc(cap));
  if (!buf)
    return false;
  size_t used = 0, total = 0;
  bool written = true;
  auto flush = [&]() {
    if (used && xol_bwrite(buf, used, d) != static_cast<int64_t>(used))
      written = false;
    used = 0;
  };
  auto put = [&](const void *p, size_t len) {
    total += len;
    if (used + len > cap)
      flush();
    if (len > cap) {
      if (written && xol_bwrite(p, len, d) != static_cast<int64_t>(len))
        written = false;
      return;
    }
    memcpy(buf + used, p, len);
    used += len;
  };
  const unsigned char nul = 0;
  put(&nul, 1);
  bool ok = true;
  if (t->array)
    for (size_t i = 1; i < t->size && written; i++) {
      elf_strtab_entry *e = t->array[i];
      if (e->refcount)
        ok = false;
      if (e->len <= 0)
        continue;
      size_t len = static_cast<size_t>(e->len);
      if (total + len > size) {
        ok = false;
        break;
      }
      put(e->root.key, len);
    }
  if (written)
    flush();
  if (!ok || total != size)
    xol_assert("elf-strtab", __LINE__);
  free(buf);
  return written;
}

}  // extern "C"
