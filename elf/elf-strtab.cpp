// The ELF string-table builder: strings get small indices as they are
// added, unreferenced strings are dropped at finalisation, a string that is
// the tail of another kept string shares its bytes, and the table is then
// emitted with a leading NUL.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "elf/elf-write.h"

struct elf_strtab_entry {
  xol_hash_node root;
  int32_t len;
  uint32_t refcount;
  union {
    size_t index;              // while the table is open
    elf_strtab_entry *suffix;  // during finalisation of a tail entry
    size_t offset;             // after finalisation
  } u;
};

struct elf_strtab_hash {
  xol_hash_table table;
  size_t size;
  size_t alloced;
  size_t sec_size;
  elf_strtab_entry **array;
  // The entry of the last string added: a caller adding the same string
  // again (the same pointer) skips the lookup.
  elf_strtab_entry *last;
  // Entries taken from the arena a block at a time, given out one by one
  // to new strings: SPARE_LEFT of them from SPARE on.
  elf_strtab_entry *spare;
  size_t spare_left, block;
};
static_assert(offsetof(elf_strtab_hash, table) == 0, "the builder starts with its hash table");

namespace {

constexpr int kSource = 0;  // assertion reports name this file

#define STRTAB_ASSERT(cond)               \
  do {                                    \
    if (!(cond))                          \
      xol_assert("elf-strtab", __LINE__); \
  } while (0)

// The table's entries come from blocks of the arena that grow with the
// table, up to this many entries: blocks of more would be mapped afresh
// rather than taken from memory the heap has had back (LLVM -static: +300
// page faults at 8192).
constexpr size_t kMostEntriesABlock = 1024;

xol_hash_node *strtab_newfunc(xol_hash_node *entry, xol_hash_table *table, const char *key) {
  if (!entry) {
    // The hash table is the builder's first member.
    elf_strtab_hash *t = reinterpret_cast<elf_strtab_hash *>(table);
    if (t->spare_left == 0) {
      size_t n = t->block;
      void *p = xol_hash_allocate(table, static_cast<unsigned>(n * sizeof(elf_strtab_entry)));
      if (!p)
        return nullptr;
      t->spare = static_cast<elf_strtab_entry *>(p);
      t->spare_left = n;
      if (n < kMostEntriesABlock)
        t->block = 2 * n;
    }
    t->spare_left--;
    entry = &(t->spare++)->root;
  }
  entry = xol_hash_newfunc(entry, table, key);
  if (entry) {
    elf_strtab_entry *e = reinterpret_cast<elf_strtab_entry *>(entry);
    e->len = 0;
    e->refcount = 0;
    e->u.index = static_cast<size_t>(-1);
  }
  return entry;
}

// A string being sorted: eight of its bytes counted from its end, the
// byte BASE places from the end in the top byte, the next one below, and so
// on (0 past the string's start), beside its entry.  Sorting compares
// these words and reads the string itself only where eight bytes agree.
struct tail_record {
  uint64_t word;
  elf_strtab_entry *e;
};

// The string of E and its length without the NUL.
inline const unsigned char *key_of(const elf_strtab_entry *e) {
  return reinterpret_cast<const unsigned char *>(e->root.key);
}
inline uint32_t text_len(const elf_strtab_entry *e) { return static_cast<uint32_t>(e->len) - 1; }

// The word of KEY (LEN bytes) for the eight bytes BASE .. BASE + 7 places
// from its end.
inline uint64_t tail_word(const unsigned char *key, uint32_t len, uint32_t base) {
  if (len <= base)
    return 0;
  uint32_t left = len - base;
  if (left < 8 && len >= 7) {
    // The string's first eight bytes (its NUL at the most) read at once,
    // moved up so that the byte before LEFT is on top.
    uint64_t w;
    memcpy(&w, key, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w << (8 * (8 - left));
  }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (left < 8) {
    // A short string: its first LEFT bytes in the low bytes, from two
    // overlapping loads of four or from single bytes, moved up likewise.
    uint64_t w;
    if (left >= 4) {
      uint32_t lo, hi;
      memcpy(&lo, key, 4);
      memcpy(&hi, key + left - 4, 4);
      w = lo | (static_cast<uint64_t>(hi) << (8 * (left - 4)));
    } else {
      w = key[0];
      if (left > 1)
        w |= static_cast<uint64_t>(key[1]) << 8;
      if (left > 2)
        w |= static_cast<uint64_t>(key[2]) << 16;
    }
    return w << (8 * (8 - left));
  }
#endif
  if (left < 8) {
    uint64_t w = 0;
    for (uint32_t j = 0; j < left; j++)
      w |= static_cast<uint64_t>(key[left - 1 - j]) << (56 - 8 * j);
    return w;
  }
  // Read as a little-endian number, the eight bytes before the end put
  // the last one on top.
  uint64_t w;
  memcpy(&w, key + left - 8, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}

// Compares the strings of A and B from their last byte backwards, starting
// SKIP bytes from the end (the bytes after that are known to be equal): the
// first difference of bytes decides, and a string that is the tail of the
// other sorts first.
int strrevcmp(const elf_strtab_entry *A, const elf_strtab_entry *B, uint32_t skip) {
  uint32_t lenA = text_len(A), lenB = text_len(B);
  uint32_t len = lenA < lenB ? lenA : lenB;
  const unsigned char *s = key_of(A), *t = key_of(B);
  uint32_t k = skip;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Eight bytes at a time: read as little-endian numbers, the byte nearest
  // the end is the most significant, so the highest differing bit finds
  // the first difference.
  for (; k + 8 <= len; k += 8) {
    uint64_t x, y;
    memcpy(&x, s + lenA - k - 8, 8);
    memcpy(&y, t + lenB - k - 8, 8);
    if (x != y) {
      unsigned at = (63 - static_cast<unsigned>(__builtin_clzll(x ^ y))) & ~7u;
      return static_cast<int>(x >> at & 0xff) - static_cast<int>(y >> at & 0xff);
    }
  }
#endif
  for (; k < len; k++) {
    unsigned char x = s[lenA - 1 - k], y = t[lenB - 1 - k];
    if (x != y)
      return static_cast<int>(x) - static_cast<int>(y);
  }
  return lenA < lenB ? -1 : lenA > lenB;
}

// Compares two records whose words hold the bytes from BASE on: the words
// decide unless they are equal, and then the strings from BASE + 8 on.
inline int compare_records(const tail_record &a, const tail_record &b, uint32_t base) {
  if (a.word != b.word)
    return a.word < b.word ? -1 : 1;
  return strrevcmp(a.e, b.e, base + 8);
}

int compare_records_qsort(const void *a, const void *b) {
  return strrevcmp(static_cast<const tail_record *>(a)->e, static_cast<const tail_record *>(b)->e,
                   0);
}

// Whether the string of CAND is a tail of the longer string of KEPT.
bool is_suffix(const elf_strtab_entry *kept, const elf_strtab_entry *cand) {
  uint32_t lk = text_len(kept), lc = text_len(cand);
  return lc < lk && memcmp(kept->root.key + (lk - lc), cand->root.key, lc) == 0;
}

// Folds the kept strings into one another from the end of their order by
// reversed strings: a string that is a tail of the last container is
// stored in it, any other becomes the container.
// The tails are listed in the records' array from its end down, over
// records already taken (there are never more tails than records taken).
struct tail_merger {
  tail_record *records;
  size_t end;
  size_t tails = 0;
  elf_strtab_entry *last = nullptr;
  tail_merger(tail_record *a, size_t n) : records(a), end(n) {}
  void take(elf_strtab_entry *e) {
    if (last && is_suffix(last, e)) {
      e->len = -e->len;
      e->u.suffix = last;
      records[end - 1 - tails++].e = e;
    } else {
      last = e;
    }
  }
};

// Fills bucket B of A up to END: each record not yet in its bucket (by
// DIGIT) is swapped into the next free place NEXT gives for its bucket
// until one that belongs in B comes back.
template <typename Digit>
inline void fill_bucket(tail_record *a, unsigned b, uint32_t end, Digit digit, uint32_t *next) {
  while (next[b] < end) {
    tail_record r = a[next[b]];
    for (unsigned k = digit(r); k != b; k = digit(r)) {
      tail_record other = a[next[k]];
      a[next[k]++] = r;
      r = other;
    }
    a[next[b]++] = r;
  }
}

// Sorts runs of records by their words alone, with a least significant
// digit radix sort of eleven bits a pass through scratch records; passes
// over bits that every word of the run shares are skipped.  Its memory is
// taken once, for runs of up to N records.
class word_sorter {
 public:
  static constexpr unsigned kBits = 11, kDigits = (64 + kBits - 1) / kBits;
  static constexpr uint32_t kBuckets = 1u << kBits;
  explicit word_sorter(size_t n)
      : scratch_(static_cast<tail_record *>(malloc(n * sizeof(tail_record)))),
        count_(static_cast<uint32_t *>(malloc(kDigits * kBuckets * sizeof(uint32_t)))) {}
  ~word_sorter() {
    free(scratch_);
    free(count_);
  }
  explicit operator bool() const { return scratch_ && count_; }
  void sort(tail_record *a, uint32_t lo, uint32_t hi) {
    memset(count_, 0, kDigits * kBuckets * sizeof(uint32_t));
    uint64_t first = a[lo].word, differ = 0;
    for (uint32_t i = lo; i < hi; i++) {
      uint64_t w = a[i].word;
      differ |= w ^ first;
      for (unsigned d = 0; d < kDigits; d++)
        count_[d * kBuckets + (w >> (kBits * d) & (kBuckets - 1))]++;
    }
    uint32_t m = hi - lo;
    tail_record *from = a + lo, *to = scratch_;
    for (unsigned d = 0; d < kDigits; d++) {
      unsigned shift = kBits * d;
      if ((differ >> shift & (kBuckets - 1)) == 0)
        continue;
      uint32_t *next = count_ + d * kBuckets, pos = 0;
      for (uint32_t b = 0; b < kBuckets; b++) {
        uint32_t c = next[b];
        next[b] = pos;
        pos += c;
      }
      for (uint32_t i = 0; i < m; i++) {
        tail_record r = from[i];
        to[next[r.word >> shift & (kBuckets - 1)]++] = r;
      }
      std::swap(from, to);
    }
    if (from != a + lo)
      memcpy(a + lo, from, m * sizeof(tail_record));
  }

 private:
  tail_record *scratch_;
  uint32_t *count_;
};

// Sorts the N records of A by their strings read backwards (with their
// words for the last eight bytes) with a most significant digit radix sort
// in place, and gives MERGE each record in turn from the end as soon as its
// place is settled, while its strings are still at hand.  Each pass
// permutes a group into the buckets of its byte DEPTH places from the end
// (a large group: of its two bytes from there; a group of thousands whose
// depth is a multiple of eight: by all eight bytes from there at once),
// taken from the words, which are moved on by eight bytes as the groups
// get deeper.  The work is linear in the bytes that tell the strings
// apart, and the passes read the records, not the strings.  Returns false,
// having changed nothing, when it cannot get its scratch memory.
bool sort_and_merge(tail_record *a, size_t n, tail_merger &merge) {
  constexpr size_t kSmall = 24;  // groups this small are sorted by insertion
  constexpr size_t kWide = 64;  // groups this large are sorted two bytes at a time
  constexpr uint32_t kAhead = 8;  // records whose strings are fetched ahead
  constexpr size_t kRadix = 4096;  // groups this large are sorted by whole words
  struct group {
    uint32_t lo, hi, depth;
  };
  if (n > UINT32_MAX)
    return false;
  // Groups on the stack are disjoint and hold at least two entries each.
  group *stack = static_cast<group *>(malloc((n / 2 + 1) * sizeof *stack));
  if (!stack)
    return false;
  size_t top = 0;
  stack[top++] = {0, static_cast<uint32_t>(n), 0};
  // Large groups are sorted by the eight bytes from their depth at once,
  // when there is memory for it.
  word_sorter words(n >= kRadix ? n : 0);
  bool by_words = n >= kRadix && words;
  // The groups come off the stack from the highest place down, so every
  // record from the last group's end on is settled and merged.
  size_t settled = n;
  uint32_t count[256] = {};
  // The counts of two-byte places, with their bucket bounds and the pairs
  // a group holds, made for the first group large enough.
  struct wide_counts {
    uint32_t *count = nullptr, *start_at = nullptr, *next = nullptr, *seen = nullptr;
    explicit operator bool() const { return count != nullptr; }
    bool start() {
      // Only the counts start at zero; of the rest only the slots of the
      // pairs seen are written and read, so their pages are mostly never
      // touched.
      count = static_cast<uint32_t *>(malloc(4 * 65536 * sizeof(uint32_t)));
      if (!count)
        return false;
      memset(count, 0, 65536 * sizeof(uint32_t));
      start_at = count + 65536;
      next = start_at + 65536;
      seen = next + 65536;
      return true;
    }
    ~wide_counts() { free(count); }
  } wide;
  while (top > 0) {
    // Every string of G has at least DEPTH bytes, and its last DEPTH bytes
    // are those of every other string of G.  The words hold the bytes from
    // BASE on.
    group g = stack[--top];
    size_t m = g.hi - g.lo;
    // A small group is sorted by comparisons: its words are filled from
    // DEPTH on, which also brings in the strings that a comparison may
    // have to read, all in one go.
    uint32_t base = m <= kSmall ? g.depth : g.depth & ~7u;
    if (g.depth != 0 && g.depth == base) {
      // The entries of the next two groups come in while this group's
      // strings are read, which are fetched some records ahead.
      for (size_t k = 1; k <= 2 && k <= top; k++) {
        const group &next = stack[top - k];
        uint32_t end = next.hi - next.lo <= 2 * kAhead ? next.hi : next.lo + 2 * kAhead;
        for (uint32_t i = next.lo; i < end; i++)
          __builtin_prefetch(a[i].e);
      }
      for (size_t i = g.lo; i < g.hi && i < g.lo + kAhead; i++)
        __builtin_prefetch(key_of(a[i].e));
      for (size_t i = g.lo; i < g.hi; i++) {
        if (i + 2 * kAhead < g.hi)
          __builtin_prefetch(a[i + 2 * kAhead].e);
        if (i + kAhead < g.hi)
          __builtin_prefetch(key_of(a[i + kAhead].e));
        a[i].word = tail_word(key_of(a[i].e), text_len(a[i].e), base);
      }
    }
    if (by_words && m >= kRadix && g.depth == base) {
      // Each run of equal words whose strings go on before them (whose
      // last byte is not 0) is a group eight bytes deeper.
      words.sort(a, g.lo, g.hi);
      for (uint32_t i = g.lo; i < g.hi;) {
        uint32_t j = i + 1;
        while (j < g.hi && a[j].word == a[i].word)
          j++;
        if (j - i > 1 && (a[i].word & 0xff) != 0)
          stack[top++] = {i, j, base + 8};
        i = j;
      }
    } else if (m <= kSmall) {
      for (size_t i = g.lo + 1; i < g.hi; i++) {
        tail_record r = a[i];
        size_t j = i;
        for (; j > g.lo && compare_records(a[j - 1], r, base) > 0; j--)
          a[j] = a[j - 1];
        a[j] = r;
      }
    } else {
      // The bytes the whole group shares from DEPTH on are passed over at
      // once: the first place where two words differ is the one to sort
      // by, and a group whose words all agree goes on eight bytes deeper.
      // (A shared byte is never one past a string's start: two strings
      // that ended at the same place and agreed so far would be equal.)
      uint64_t w0 = a[g.lo].word, diff = 0;
      for (size_t i = g.lo + 1; i < g.hi; i++)
        diff |= a[i].word ^ w0;
      if (diff == 0) {
        if (w0 & 0xff)
          stack[top++] = {g.lo, g.hi, base + 8};
      } else {
        uint32_t at = static_cast<uint32_t>(__builtin_clzll(diff)) / 8;
        if (at > g.depth - base)
          g.depth = base + at;
        if (m >= kWide && g.depth - base <= 6 && (wide || wide.start())) {
          // A large group goes by two bytes at once, one pass for two
          // places; only the pairs seen are visited, in their order.
          unsigned shift = 48 - 8 * (g.depth - base);
          auto pair_of = [shift](const tail_record &r) {
            return static_cast<unsigned>(r.word >> shift) & 0xffff;
          };
          uint32_t *wcount = wide.count, *wstart = wide.start_at, *wnext = wide.next;
          uint32_t *seen = wide.seen;
          uint32_t kinds = 0;
          for (size_t i = g.lo; i < g.hi; i++) {
            unsigned v = pair_of(a[i]);
            if (wcount[v]++ == 0)
              seen[kinds++] = v;
          }
          std::sort(seen, seen + kinds);
          uint32_t pos = g.lo;
          for (uint32_t k = 0; k < kinds; k++) {
            unsigned v = seen[k];
            wstart[v] = wnext[v] = pos;
            pos += wcount[v];
          }
          for (uint32_t k = 0; k < kinds; k++) {
            unsigned v = seen[k];
            fill_bucket(a, v, wstart[v] + wcount[v], pair_of, wnext);
          }
          // A pair whose second byte is 0 holds strings used up by then.
          for (uint32_t k = 0; k < kinds; k++) {
            unsigned v = seen[k];
            if ((v & 0xff) != 0 && wcount[v] > 1)
              stack[top++] = {wstart[v], wstart[v] + wcount[v], g.depth + 2};
            wcount[v] = 0;
          }
        } else {
          unsigned shift = 56 - 8 * (g.depth - base);
          auto byte_of = [shift](const tail_record &r) {
            return static_cast<unsigned>(r.word >> shift) & 0xff;
          };
          // Only the buckets from the least byte seen to the greatest are
          // visited; COUNT is left all zero again for the next group.
          unsigned least = 255, most = 0;
          for (size_t i = g.lo; i < g.hi; i++) {
            unsigned b = byte_of(a[i]);
            count[b]++;
            least = b < least ? b : least;
            most = b > most ? b : most;
          }
          uint32_t start[256], next[256];
          uint32_t pos = g.lo;
          for (unsigned b = least; b <= most; b++) {
            start[b] = next[b] = pos;
            pos += count[b];
          }
          for (unsigned b = least; b <= most; b++)
            fill_bucket(a, b, start[b] + count[b], byte_of, next);
          // Bucket 0 holds the strings used up at this depth: all equal, so
          // done, like every bucket of one.
          for (unsigned b = least; b <= most; b++) {
            if (b != 0 && count[b] > 1)
              stack[top++] = {start[b], start[b] + count[b], g.depth + 1};
            count[b] = 0;
          }
        }
      }
    }
    // The settled records are taken from the end down; their entries lie
    // anywhere in memory, so those some places on are asked for ahead.
    constexpr size_t kTakeAhead = 8;
    size_t down_to = top > 0 ? stack[top - 1].hi : 0;
    while (settled > down_to) {
      if (settled - down_to > kTakeAhead)
        __builtin_prefetch(&a[settled - 1 - kTakeAhead].e->len);
      merge.take(a[--settled].e);
    }
  }
  free(stack);
  return true;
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
  t->last = nullptr;
  t->spare = nullptr;
  t->spare_left = 0;
  t->block = 64;
  t->array = static_cast<elf_strtab_entry **>(xol_malloc(t->alloced * sizeof(t->array[0])));
  if (!t->array) {
    xol_hash_table_free(&t->table);
    free(t);
    return nullptr;
  }
  t->array[0] = nullptr;
  return t;
}

void _xol_elf_strtab_reserve(elf_strtab_hash *t, size_t count) {
  if (!t || t->size != 1 || !t->array)
    return;
  _xol_hash_table_reserve(&t->table, count);
  // The index array too, so that it is not doubled past the strings.
  if (count >= t->alloced && count < SIZE_MAX / sizeof(t->array[0])) {
    auto **grown =
        static_cast<elf_strtab_entry **>(realloc(t->array, (count + 1) * sizeof(t->array[0])));
    if (grown) {
      t->array = grown;
      t->alloced = count + 1;
    }
  }
}

void _xol_elf_strtab_free(elf_strtab_hash *t) {
  if (!t)
    return;
  xol_hash_table_free(&t->table);
  free(t->array);
  free(t);
}

namespace {

// The entry of STR (of hash HASH) made or found; LENGTH is its length when
// known (the string hash gave it), else SIZE_MAX.  Null after the error.
[[gnu::always_inline]] inline elf_strtab_entry *find_or_make(elf_strtab_hash *t, const char *str,
                                                            uint64_t hash, size_t *length,
                                                            bool copy) {
  xol_hash_table *table = &t->table;
  if (xol_hash_node *n = _xol_hash_lookup_hashed(table, str, hash, 0, false, false))
    return reinterpret_cast<elf_strtab_entry *>(n);
  if (*length == SIZE_MAX)
    *length = strlen(str);
  if (*length >= 0x7fffffffu) {
    // The entry holds the length with its NUL in an i32: refuse what does
    // not fit.
    xol_assert("elf-strtab", __LINE__);
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  if (copy) {
    char *k = static_cast<char *>(xol_hash_allocate(table, static_cast<unsigned>(*length + 1)));
    if (!k)
      return nullptr;
    memcpy(k, str, *length + 1);
    str = k;
  }
  return reinterpret_cast<elf_strtab_entry *>(xol_hash_insert(table, str, hash));
}

// Counts a reference to STR, whose entry E the caller found or made, and
// gives it its index when it is new.
[[gnu::always_inline]] inline size_t add_entry(elf_strtab_hash *t, elf_strtab_entry *e,
                                               const char *str, size_t length) {
  e->refcount++;
  if (e->len == 0) {
    if (length == SIZE_MAX)
      length = strlen(str);
    e->len = static_cast<int32_t>(length + 1);
    STRTAB_ASSERT(e->len > 0);
    if (t->size == t->alloced) {
      size_t n = t->alloced * 2;
      elf_strtab_entry **grown = nullptr;
      if (n / 2 == t->alloced && n <= SIZE_MAX / sizeof(t->array[0]))
        grown = static_cast<elf_strtab_entry **>(realloc(t->array, n * sizeof(t->array[0])));
      if (!grown) {
        free(t->array);
        t->array = nullptr;  // so that the table's free does not release it again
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

// Adds STR, of hash *HASH when the caller knows it, and of LENGTH when
// that is not SIZE_MAX.
size_t add_string(elf_strtab_hash *t, const char *str, const uint64_t *hash, size_t length,
                  bool copy) {
  (void)kSource;
  if (str == nullptr || *str == '\0')
    return 0;
  STRTAB_ASSERT(t->sec_size == 0);
  if (t->array == nullptr) {
    // An earlier growth failed; the table may only be freed now.
    xol_set_error(xol_error_no_memory);
    return static_cast<size_t>(-1);
  }
  // The same pointer as the key of the last entry is the same string.
  elf_strtab_entry *e = t->last;
  if (!e || e->root.key != str) {
    uint64_t h = hash ? *hash : xol_hash_hash(str, &length);
    e = find_or_make(t, str, h, &length, copy);
    if (!e)
      return static_cast<size_t>(-1);
    t->last = e;
  }
  return add_entry(t, e, str, length);
}

}  // namespace

size_t _xol_elf_strtab_add(elf_strtab_hash *t, const char *str, bool copy) {
  return add_string(t, str, nullptr, SIZE_MAX, copy);
}

size_t _xol_elf_strtab_add_hashed(elf_strtab_hash *t, const char *str, uint64_t hash, bool copy) {
  return add_string(t, str, &hash, SIZE_MAX, copy);
}

size_t _xol_elf_strtab_add_sized(elf_strtab_hash *t, const char *str, uint64_t hash,
                                 size_t length, bool copy) {
  return add_string(t, str, &hash, length, copy);
}

void _xol_elf_strtab_prefetch(const elf_strtab_hash *t, uint64_t hash, int stage) {
  _xol_hash_prefetch(&t->table, hash, stage);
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
    return;  // never wrap the count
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
  unsigned char *block =
      static_cast<unsigned char *>(xol_malloc(sizeof(uint64_t) + n * sizeof(uint32_t)));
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
  // Gather the referenced strings, drop the rest, and sort what is kept by
  // its reversed strings: each string is then followed by those that end
  // with it.
  tail_record *kept = static_cast<tail_record *>(malloc((t->size ? t->size : 1) * sizeof(*kept)));
  size_t n = 0;
  constexpr size_t kAhead = 16;  // entries fetched ahead, their strings half as far
  for (size_t i = 1; i < t->size; i++) {
    if (i + kAhead < t->size)
      __builtin_prefetch(t->array[i + kAhead]);
    if (i + kAhead / 2 < t->size)
      __builtin_prefetch(t->array[i + kAhead / 2]->root.key);
    elf_strtab_entry *e = t->array[i];
    if (e->refcount) {
      if (kept)
        kept[n++] = {tail_word(key_of(e), text_len(e), 0), e};
    } else {
      e->len = 0;
    }
  }
  size_t tails = 0;
  if (kept && n > 0) {
    tail_merger merge(kept, n);
    if (!sort_and_merge(kept, n, merge)) {
      qsort(kept, n, sizeof(*kept), compare_records_qsort);
      for (size_t k = n; k-- > 0;)
        merge.take(kept[k].e);
    }
    tails = merge.tails;
  }

  if (t->size <= 1) {
    free(kept);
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
  for (size_t k = n - tails; k < n; k++) {
    elf_strtab_entry *e = kept[k].e;
    elf_strtab_entry *c = e->u.suffix;
    e->u.offset = c->u.offset + static_cast<size_t>(c->len) - static_cast<size_t>(-e->len);
  }
  free(kept);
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
  // The strings lie where their callers had them: they are fetched some
  // entries ahead, the entries further ahead still.
  constexpr size_t kAhead = 16;
  if (t->array)
    for (size_t i = 1; i < t->size && written; i++) {
      if (i + 2 * kAhead < t->size)
        __builtin_prefetch(t->array[i + 2 * kAhead]);
      if (i + kAhead < t->size)
        if (const elf_strtab_entry *ahead = t->array[i + kAhead]; ahead->len > 0) {
          __builtin_prefetch(ahead->root.key);
          if (ahead->len > 64)
            __builtin_prefetch(ahead->root.key + 64);
        }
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
