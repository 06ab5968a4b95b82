// Merging of mergeable sections: sections of fixed-size constants or of
// zero-terminated strings, grouped by their merge properties and output
// section, keep one copy of each distinct entity; strings that are tails of
// longer strings live inside them.  Every input offset maps to the kept
// copy of its entity.
//
// An entry's key is the entity's bytes in its section's copy of the
// contents; string copies end in entity-size zero bytes, so no string walk
// leaves the copy.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <memory>
#include <type_traits>
#include <vector>

#include "libxol.h"
#include "util/radix-sort.h"

struct merge_entry {
  xol_hash_node root;
  uint32_t length;     // bytes, terminator included; 0: superseded
  uint32_t alignment;  // bytes; 0 once superseded or made a tail
  xol_vma offset;      // position in the owner's merged contents
  merge_entry *suffix_of;
  merge_section_info *owner;
  merge_entry *next;   // first-seen order
};

struct merge_table {
  xol_hash_table table;
  uint64_t count;
  merge_entry *first;
  merge_entry *last;
  uint32_t entity_size;
  bool strings;
  // Entries taken from the arena a block at a time, given out one by one:
  // SPARE_LEFT of them from SPARE on; the next block holds BLOCK.
  merge_entry *spare;
  size_t spare_left, block;
  // About the number of entities of the registered sections, counted as
  // each section's contents are read in.
  uint64_t entities;
};
static_assert(offsetof(merge_table, table) == 0, "a merge table starts with its hash table");

struct merge_group {
  merge_group *next;
  merge_section_info *chain;  // circular, at the newest record
  merge_table *table;
};

struct merge_section_info {
  merge_section_info *next;
  asection *section;
  merge_section_info **owner_slot;
  merge_table *table;
  merge_entry *first_kept;
  unsigned char *contents;
  // The kept entry of this section that the last offset look-up found:
  // look-ups mostly come in rising offset order, and the section's kept
  // entries lie on the order list in the order of their offsets.
  merge_entry *cursor;
  // The entry the last hashed look-up found: a section whose entities are
  // copies of another's mostly holds them in that one's order, so the next
  // look-up tries the entry made after it first.
  merge_entry *copy_cursor;
};

namespace {

constexpr unsigned kBuckets = 16699;

// The blocks of entries grow with the table up to this many entries.
constexpr size_t kMostEntriesABlock = 1024;

xol_hash_node *sec_merge_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                 const char *key) {
  if (!entry) {
    merge_table *t = reinterpret_cast<merge_table *>(table);
    if (t->spare_left == 0) {
      size_t n = t->block ? t->block : 64;
      void *p = xol_hash_allocate(table, static_cast<unsigned>(n * sizeof(merge_entry)));
      if (!p)
        return nullptr;
      t->spare = static_cast<merge_entry *>(p);
      t->spare_left = n;
      t->block = n < kMostEntriesABlock ? 2 * n : n;
    }
    t->spare_left--;
    entry = &(t->spare++)->root;
  }
  return sec_merge_hash_newfunc(entry, table, key);
}

bool zero_char(const unsigned char *p, uint32_t e) {
  for (uint32_t i = 0; i < e; i++)
    if (p[i])
      return false;
  return true;
}

// Hash and length of the entity at P.
uint64_t entity_hash(const merge_table *t, const unsigned char *p, uint32_t *length) {
  uint32_t e = t->entity_size;
  if (!t->strings) {
    *length = e;
    return _xol_hash_mix_bytes(0, p, e);
  }
  size_t n;  // characters before the terminator
  if (e == 1) {
    // The copy ends in a zero byte.
    n = strlen(reinterpret_cast<const char *>(p));
  } else {
    for (n = 0; !zero_char(p + n * e, e); n++) {
    }
  }
  uint64_t h = _xol_hash_mix_length(_xol_hash_mix_bytes(0, p, n * e), n);
  *length = (static_cast<uint32_t>(n) + 1) * e;
  return h;
}

// The live entry equal to the LENGTH bytes at P of hash H, found in bucket
// B, which is h % the bucket count.
merge_entry *find_in(merge_table *t, const unsigned char *p, uint64_t h, uint32_t length,
                     uint32_t b) {
  for (xol_hash_node *n = t->table.buckets[b]; n; n = n->next) {
    auto *m = reinterpret_cast<merge_entry *>(n);
    if (n->hash == h && m->length == length && memcmp(n->key, p, length) == 0)
      return m;
  }
  return nullptr;
}

merge_entry *find(merge_table *t, const unsigned char *p, uint64_t h, uint32_t length) {
  return find_in(t, p, h, length, static_cast<uint32_t>(h % t->table.bucket_count));
}

// Adds the entity at P of hash H and LENGTH bytes, or finds its copy; B
// is its bucket.
merge_entry *add_hashed(merge_table *t, const unsigned char *p, uint64_t h, uint32_t length,
                        uint32_t b, uint32_t alignment, merge_section_info *owner) {
  merge_entry *m = find_in(t, p, h, length, b);
  if (m) {
    if (m->alignment >= alignment)
      return m;
    // A better-aligned copy replaces the kept one.
    m->length = 0;
    m->alignment = 0;
  }
  m = reinterpret_cast<merge_entry *>(
      xol_hash_insert(&t->table, reinterpret_cast<const char *>(p), h));
  if (!m)
    return nullptr;
  m->length = length;
  m->alignment = alignment;
  m->owner = owner;
  if (t->last)
    t->last->next = m;
  else
    t->first = m;
  t->last = m;
  t->count++;
  return m;
}

uint64_t section_alignment(xol *d, asection *sec) {
  return static_cast<uint64_t>(1) << (xol_octets_per_byte(d, sec) * sec->align_power);
}

// The entities of one section in the order they are added, with their
// hashes: the next one is known before the current one is looked up.
struct entity_walk {
  const merge_table *t;
  const unsigned char *start, *p, *end;
  uint64_t align;
  bool at_string = true;
  bool empty_added = false;

  struct item {
    const unsigned char *p;
    uint64_t h;
    uint32_t length;
    uint32_t alignment;
    uint32_t bucket;        // h % bucket_count ...
    uint32_t bucket_count;  // ... at the time it was taken
  };

  bool next(item &it) {
    uint32_t e = t->entity_size;
    if (!t->strings) {
      if (p >= end)
        return false;
      it.p = p;
      it.h = entity_hash(t, p, &it.length);
      it.alignment = 1;
      p += e;
      return true;
    }
    while (p < end) {
      uint64_t at = static_cast<uint64_t>(p - start);
      // A string starts where one is expected, or at a character that is
      // not zero after the zeros that end one.
      if (at_string || !zero_char(p, e)) {
        // A string: aligned as its offset is, at most as the section.
        uint64_t a = at & (~at + 1);
        if (at == 0 || a > align)
          a = align;
        it.p = p;
        it.h = entity_hash(t, p, &it.length);
        it.alignment = static_cast<uint32_t>(a);
        p += it.length;
        at_string = false;
        return true;
      }
      // Zeros between strings; the first aligned one adds the empty string.
      p += e;
      if (!empty_added && (at & (align - 1)) == 0) {
        empty_added = true;
        it.p = p - e;
        it.h = entity_hash(t, it.p, &it.length);
        it.alignment = static_cast<uint32_t>(align);
        return true;
      }
    }
    return false;
  }
};

// About the number of entities record_section adds for INFO's section:
// one a string, and the empty string besides.
uint64_t entity_count(const merge_table *t, const merge_section_info *info) {
  xol_size_type size = info->section->size;
  uint32_t e = t->entity_size;
  if (!t->strings)
    return size / e;
  const unsigned char *p = info->contents;
  uint64_t n = 1;
  if (e == 1) {
    // The copy ends in a zero byte.
    const unsigned char *end = p + size;
    while (p < end) {
      if (*p) {
        n++;
        p += strlen(reinterpret_cast<const char *>(p));
      }
      p++;
    }
    return n;
  }
  bool prev_zero = true;
  for (xol_size_type i = 0; i < size + e; i += e) {
    bool z = zero_char(p + i, e);
    n += z && !prev_zero;
    prev_zero = z;
  }
  return n;
}

bool record_section(xol *d, merge_table *t, merge_section_info *info) {
  asection *sec = info->section;
  entity_walk w{t, info->contents, info->contents, info->contents + sec->size,
                t->strings ? section_alignment(d, sec) : 1};
  // The bucket of each entity is fetched a few entities ahead of its
  // look-up, and its first entry a little later.
  constexpr unsigned kAhead = 8, kNear = 4;
  xol_hash_table *ht = &t->table;
  entity_walk::item ring[kAhead];
  auto take = [&](entity_walk::item &it) {
    if (!w.next(it))
      return false;
    it.bucket_count = ht->bucket_count;
    it.bucket = static_cast<uint32_t>(it.h % it.bucket_count);
    __builtin_prefetch(&ht->buckets[it.bucket]);
    return true;
  };
  unsigned filled = 0;
  while (filled < kAhead && take(ring[filled]))
    filled++;
  for (unsigned i = 0; filled; i++) {
    entity_walk::item &it = ring[i % kAhead];
    if (filled > kNear) {
      const entity_walk::item &near = ring[(i + kNear) % kAhead];
      if (near.bucket_count == ht->bucket_count)
        __builtin_prefetch(ht->buckets[near.bucket]);
    }
    uint32_t b = it.bucket_count == ht->bucket_count
                     ? it.bucket
                     : static_cast<uint32_t>(it.h % ht->bucket_count);
    if (!add_hashed(t, it.p, it.h, it.length, b, it.alignment, info))
      return false;
    if (!take(it))
      filled--;
  }
  return true;
}

int rev_compare(const merge_entry *a, const merge_entry *b) {
  uint32_t la = a->length, lb = b->length;
  const unsigned char *sa = reinterpret_cast<const unsigned char *>(a->root.key) + la;
  const unsigned char *sb = reinterpret_cast<const unsigned char *>(b->root.key) + lb;
  for (uint32_t n = std::min(la, lb); n; n--) {
    int c = static_cast<int>(*--sa) - static_cast<int>(*--sb);
    if (c)
      return c;
  }
  return la < lb ? -1 : la > lb ? 1 : 0;
}

// Sorts byte strings (no zero bytes inside) by their reversed bytes, a
// string before any longer string it ends, and, where a mask is given, by
// (length & mask) first: the order that strrevcmp and strrevcmp_align
// give, reached by sorting on eight reversed bytes at a time in small
// records (by their key bytes where many records are left) instead of
// walking the strings per comparison.  Zero bytes pad a string past its
// start, so a shorter string compares below a longer one that it ends.
// The records keep each string's place and length, so that the walk for
// tails reads them and not the entries.
struct rev_record {
  uint64_t k;                // the next eight reversed bytes, first in the high byte
  const unsigned char *at;   // one past the next byte to read
  merge_entry *e;
  uint32_t left;             // bytes not yet read into k
  uint32_t length;           // the string's bytes, terminator not counted
};
static_assert(sizeof(rev_record) == 32, "two records a cache line");

// The string's first byte: AT and LEFT move back together.
inline const unsigned char *rev_key(const rev_record &r) { return r.at - r.left; }

void rev_load(rev_record &r) {
  if (r.left >= 8) {
    // The eight bytes before AT, the last one highest.
    uint64_t k;
    r.at -= 8;
    memcpy(&k, r.at, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    k = __builtin_bswap64(k);
#endif
    r.k = k;
    r.left -= 8;
    return;
  }
  uint64_t k = 0;
  for (int i = 0; i < 8; i++) {
    k <<= 8;
    if (r.left) {
      k |= *--r.at;
      r.left--;
    }
  }
  r.k = k;
}

// Room for records that the sorts write before they read them: not
// cleared.
class rev_scratch {
 public:
  rev_record *room(size_t n) {
    if (size_ < n) {
      records_ = std::make_unique_for_overwrite<rev_record[]>(n);
      size_ = n;
    }
    return records_.get();
  }

 private:
  std::unique_ptr<rev_record[]> records_;
  size_t size_ = 0;
};

// Orders R by (length & MASK, k), equal keys in any order.  N is below
// 2^32.
void rev_radix_sort(rev_record *r, size_t n, rev_scratch &tmp, uint32_t mask) {
  if (mask)
    xol_radix_sort<2>(r, n, tmp.room(n), [mask](const rev_record &x, unsigned i) -> uint64_t {
      return i == 0 ? x.length & mask : x.k;
    });
  else
    xol_radix_sort<1>(r, n, tmp.room(n), [](const rev_record &x, unsigned) { return x.k; });
}

// The same for a short run of records with mask 0, by comparison: of
// their keys and places, the records then moved once.
void rev_sort_short(rev_record *r, size_t n, std::vector<std::pair<uint64_t, uint32_t>> &keys,
                    rev_scratch &scratch) {
  keys.resize(n);
  for (size_t i = 0; i < n; i++)
    keys[i] = {r[i].k, static_cast<uint32_t>(i)};
  std::sort(keys.begin(), keys.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  rev_record *tmp = scratch.room(n);
  for (size_t i = 0; i < n; i++)
    tmp[i] = r[keys[i].second];
  memcpy(static_cast<void *>(r), tmp, n * sizeof *r);
}

// Sorts the records R, made with their first eight bytes loaded.
void rev_sort(std::vector<rev_record> &r, uint32_t mask) {
  auto less = [mask](const rev_record &a, const rev_record &b) {
    uint32_t ta = a.length & mask, tb = b.length & mask;
    return ta != tb ? ta < tb : a.k < b.k;
  };
  // Shorter runs sort faster by comparison than by their key bytes.
  constexpr size_t kRadixLeast = 1024;
  rev_scratch tmp;
  std::vector<std::pair<uint64_t, uint32_t>> keys;
  std::vector<std::pair<size_t, size_t>> todo{{0, r.size()}};
  while (!todo.empty()) {
    auto [lo, hi] = todo.back();
    todo.pop_back();
    if (hi - lo > kRadixLeast && hi - lo < UINT32_MAX)
      rev_radix_sort(r.data() + lo, hi - lo, tmp, mask);
    else if (!mask)
      rev_sort_short(r.data() + lo, hi - lo, keys, tmp);
    else
      std::sort(r.begin() + static_cast<std::ptrdiff_t>(lo),
                r.begin() + static_cast<std::ptrdiff_t>(hi), less);
    // Runs that agree so far go on with their next eight bytes.
    for (size_t i = lo; i < hi;) {
      size_t j = i + 1;
      bool more = r[i].left != 0;
      const uint32_t ti = r[i].length & mask;
      while (j < hi && (r[j].length & mask) == ti && r[j].k == r[i].k) {
        more |= r[j].left != 0;
        j++;
      }
      if (j - i > 1 && more) {
        for (size_t n = i; n < j; n++)
          rev_load(r[n]);
        todo.emplace_back(i, j);
      }
      i = j;
    }
  }
}

const unsigned char *entry_key(const merge_entry *m) {
  return reinterpret_cast<const unsigned char *>(m->root.key);
}

// The kept entry of INFO whose bytes hold Q, reached by a short walk on
// from the last one found; null when Q lies in none of them (a copy kept
// in another section, a tail, padding) or the walk gives up.
merge_entry *kept_entry_at(merge_section_info *info, const unsigned char *q) {
  constexpr int kSteps = 16;
  merge_entry *m = info->cursor ? info->cursor : info->first_kept;
  if (!m || q < entry_key(m))
    return nullptr;
  for (int step = 0;; step++) {
    if (q < entry_key(m) + m->length) {
      info->cursor = m;
      return m;
    }
    merge_entry *n = m->next;
    if (step == kSteps || !n || n->owner != info || q < entry_key(n))
      break;
    m = n;
  }
  info->cursor = m;
  return nullptr;
}

// The live entry of T equal to the entity at P when it is the one made
// after INFO's copy cursor, or the cursor's own; null otherwise.  No two
// live entries hold equal bytes, so this is the entry a hashed look-up
// finds.
merge_entry *copy_at(merge_table *t, merge_section_info *info, const unsigned char *p) {
  merge_entry *c = info->copy_cursor;
  if (!c)
    return nullptr;
  uint32_t e = t->entity_size;
  uint32_t length;
  if (!t->strings) {
    length = e;
  } else if (e == 1) {
    length = static_cast<uint32_t>(strlen(reinterpret_cast<const char *>(p))) + 1;
  } else {
    uint32_t n = 0;
    while (!zero_char(p + n * e, e))
      n++;
    length = (n + 1) * e;
  }
  for (merge_entry *m : {c->next, c})
    if (m && m->length == length && memcmp(m->root.key, p, length) == 0) {
      info->copy_cursor = m;
      return m;
    }
  return nullptr;
}

// _xol_merged_section_offset for OFFSET of INFO's section (below its raw
// size) when it lies in no kept entry of the section that a walk from the
// cursor finds: the entity there is looked up.
[[gnu::noinline]] xol_vma offset_of_copy(asection **psec, merge_section_info *info,
                                         xol_vma offset) {
  merge_table *t = info->table;
  const unsigned char *q = info->contents + offset;
  uint32_t e = t->entity_size;
  const unsigned char *p;
  if (!t->strings) {
    p = info->contents + (offset - offset % e);
  } else if (e == 1) {
    p = q;
    while (p > info->contents && p[-1] != 0)
      p--;
  } else {
    p = info->contents + (offset - offset % e);
    while (p > info->contents && !zero_char(p - e, e))
      p -= e;
  }
  merge_entry *m = copy_at(t, info, p);
  if (!m) {
    uint32_t length;
    uint64_t h = entity_hash(t, p, &length);
    m = find(t, p, h, length);
    if (m)
      info->copy_cursor = m;
  }
  if (!m) {
    // Only an offset into the zeros after a string's end gets here; the
    // first string stands in as if it ended at the end of that character.
    if (!t->strings || !zero_char(info->contents + (offset - offset % e), e) || !t->first) {
      xol_assert("merge", __LINE__);
      return offset;
    }
    m = t->first;
    p = info->contents + (offset / e + 1) * e - m->length;
  } else if (m->owner == info && !m->suffix_of) {
    info->cursor = m;  // later look-ups walk on from here
  }
  *psec = m->owner->section;
  return m->offset + static_cast<xol_vma>(q - p);
}

}  // namespace

extern "C" {

xol_hash_node *sec_merge_hash_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                      const char *key) {
  if (!entry)
    entry = static_cast<xol_hash_node *>(xol_hash_allocate(table, sizeof(merge_entry)));
  if (entry) {
    auto *m = reinterpret_cast<merge_entry *>(entry);
    m->offset = 0;
    m->alignment = 0;
    m->owner = nullptr;
    m->next = nullptr;
    m->suffix_of = nullptr;
    m->length = 0;
  }
  return entry;
}

int strrevcmp(const void *a, const void *b) {
  return rev_compare(*static_cast<merge_entry *const *>(a), *static_cast<merge_entry *const *>(b));
}

int strrevcmp_align(const void *a, const void *b) {
  const merge_entry *x = *static_cast<merge_entry *const *>(a);
  const merge_entry *y = *static_cast<merge_entry *const *>(b);
  uint32_t tx = x->length & (x->alignment - 1), ty = y->length & (y->alignment - 1);
  if (tx != ty)
    return tx < ty ? -1 : 1;
  return rev_compare(x, y);
}

}  // extern "C"

namespace {

// Offsets of the kept entries of T, section by section, and the sizes of
// their sections; the entries that keep no copy of their own (tails and
// superseded copies) leave the order list on the way.  The last section
// of the order list.
merge_section_info *lay_out(merge_table *t) {
  xol_size_type size = 0;
  merge_section_info *cur = t->first->owner;
  merge_entry **pe = &t->first;
  for (merge_entry *e = t->first; e; e = e->next) {
    if (e->owner != cur) {
      cur->section->size = size;
      cur = e->owner;
    }
    if (!e->alignment)
      continue;
    if (!e->owner->first_kept) {
      e->owner->first_kept = e;
      size = 0;
    }
    size = (size + e->alignment - 1) & ~static_cast<xol_size_type>(e->alignment - 1);
    e->offset = size;
    size += e->length;
    *pe = e;
    pe = &e->next;
    t->last = e;
  }
  *pe = nullptr;
  cur->section->size = size;
  return cur;
}

// Tail merging of byte strings: the records are made in one walk of the
// order list, and the walk for tails down the sorted records reads the
// entries only of the strings that it compares.  TAILS gets the entries
// made tails.
void merge_byte_strings(merge_table *t, std::vector<merge_entry *> &tails) {
  std::vector<rev_record> r;
  r.reserve(t->count);
  bool same_align = true;
  uint32_t align = 0;
  for (merge_entry *e = t->first; e; e = e->next) {
    if (!e->alignment)
      continue;
    if (r.empty())
      align = e->alignment;
    else if (e->alignment != align)
      same_align = false;
    const uint32_t length = e->length - 1;
    const unsigned char *key = entry_key(e);
    rev_record &x = r.emplace_back();
    x.left = length;
    x.length = length;
    x.at = key + length;
    x.e = e;
    rev_load(x);
  }
  if (r.empty())
    return;
  rev_sort(r, same_align && align > 1 ? align - 1 : 0);
  // (Alignments are powers of two.)
  auto find_tails = [&](auto uniform) {
    constexpr size_t kAhead = 16;
    const rev_record *c = &r.back();
    uint32_t c_align = uniform ? align : c->e->alignment;
    for (size_t i = r.size() - 1; i-- > 0;) {
      const rev_record &x = r[i];
      uint32_t x_align = align;
      if (!uniform) {
        // The entries lie far from the sorted order: those some steps on
        // are asked for ahead.
        if (i >= kAhead)
          __builtin_prefetch(&r[i - kAhead].e->alignment);
        x_align = x.e->alignment;
      }
      if (c_align >= x_align && ((c->length - x.length) & (x_align - 1)) == 0 &&
          c->length > x.length &&
          memcmp(rev_key(*c) + (c->length - x.length), rev_key(x), x.length) == 0) {
        x.e->suffix_of = c->e;
        x.e->alignment = 0;
        tails.push_back(x.e);
      } else {
        c = &x;
        c_align = x_align;
      }
    }
  };
  if (same_align)
    find_tails(std::true_type{});
  else
    find_tails(std::false_type{});
}

// The same for strings of wider characters, sorted by comparison: the
// sort reads the lengths less the terminator, which the walk in sorted
// order gives back.
void merge_wide_strings(merge_table *t, std::vector<merge_entry *> &tails) {
  std::vector<merge_entry *> v;
  v.reserve(t->count);
  bool same_align = true;
  const uint32_t es = t->entity_size;
  for (merge_entry *e = t->first; e; e = e->next)
    if (e->alignment) {
      e->length -= es;
      if (!v.empty() && v[0]->alignment != e->alignment)
        same_align = false;
      v.push_back(e);
    }
  if (v.empty())
    return;
  bool by_align = same_align && v[0]->alignment > es;
  qsort(v.data(), v.size(), sizeof v[0], by_align ? strrevcmp_align : strrevcmp);
  // The walk goes down the sorted list, far from the list's order in
  // memory: the entries some steps on are asked for ahead.
  constexpr size_t kAhead = 16;
  merge_entry *c = v.back();
  c->length += es;
  for (size_t i = v.size() - 1; i-- > 0;) {
    if (i >= kAhead)
      __builtin_prefetch(&v[i - kAhead]->length);
    merge_entry *x = v[i];
    x->length += es;
    // (Alignments are powers of two.)
    if (c->alignment >= x->alignment &&
        ((c->length - x->length) & (x->alignment - 1)) == 0 && c->length > x->length &&
        memcmp(c->root.key + (c->length - x->length), x->root.key, x->length) == 0) {
      x->suffix_of = c;
      x->alignment = 0;
      tails.push_back(x);
    } else {
      c = x;
    }
  }
}

// Tail merging and layout of a table of strings: strings that end others
// live inside them; the others are laid out.  The last section laid out.
merge_section_info *merge_strings(merge_table *t) {
  std::vector<merge_entry *> tails;
  if (t->entity_size == 1)
    merge_byte_strings(t, tails);
  else
    merge_wide_strings(t, tails);
  merge_section_info *last = lay_out(t);
  for (merge_entry *e : tails) {
    const merge_entry *s = e->suffix_of;
    e->owner = s->owner;
    e->alignment = s->alignment;
    e->offset = s->offset + (s->length - e->length);
  }
  return last;
}

}  // namespace

extern "C" {

bool _xol_add_merge_section(xol *d, merge_group **groups, asection *sec,
                            merge_section_info **slot) {
  if ((d->file_flags & XF_DYNAMIC) || !(sec->flags & SF_MERGE)) {
    xol_assert("merge", __LINE__);
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  uint32_t e = sec->entity_size;
  if (sec->size == 0 || (sec->flags & (SF_EXCLUDE | SF_RELOC)) || e == 0 || sec->size % e != 0)
    return true;
  unsigned opb = xol_octets_per_byte(d, sec);
  if (static_cast<uint64_t>(opb) * sec->align_power >= 32)
    return true;
  uint64_t align = static_cast<uint64_t>(1) << (opb * sec->align_power);
  if ((e < align && ((e & (e - 1)) != 0 || !(sec->flags & SF_STRINGS))) ||
      (e > align && e % align != 0))
    return true;

  const uint32_t key_flags = SF_MERGE | SF_STRINGS;
  merge_group *g = *groups;
  for (; g; g = g->next) {
    merge_section_info *any = g->chain;
    if (!any)
      continue;  // made for a section that then failed
    asection *s = any->section;
    if ((s->flags & key_flags) == (sec->flags & key_flags) && s->entity_size == e &&
        s->align_power == sec->align_power && s->out_section == sec->out_section)
      break;
  }
  if (!g) {
    g = static_cast<merge_group *>(xol_zalloc(d, sizeof(merge_group)));
    if (!g)
      goto fail;
    auto *t = static_cast<merge_table *>(xol_zmalloc(sizeof(merge_table)));
    if (!t)
      goto fail;
    if (!xol_hash_table_init_n(&t->table, sec_merge_newfunc, sizeof(merge_entry), kBuckets)) {
      free(t);
      goto fail;
    }
    t->entity_size = e;
    t->strings = (sec->flags & SF_STRINGS) != 0;
    g->table = t;
    g->next = *groups;
    *groups = g;
  }
  {
    xol_size_type pad = g->table->strings ? e : 0;
    if (sec->size > UINT64_MAX - pad - sizeof(merge_section_info) ||
        !_xol_section_size_fits_file(sec->owner, sec, sec->size))
      goto fail;
    // The contents are read over at once: only the record and the zeros
    // after them are cleared.
    auto *info = static_cast<merge_section_info *>(
        xol_alloc(d, sizeof(merge_section_info) + sec->size + pad));
    if (!info)
      goto fail;
    memset(info, 0, sizeof *info);
    info->contents = reinterpret_cast<unsigned char *>(info + 1);
    memset(info->contents + sec->size, 0, pad);
    if (g->chain) {
      info->next = g->chain->next;
      g->chain->next = info;
    } else {
      info->next = info;
    }
    g->chain = info;
    info->section = sec;
    info->owner_slot = slot;
    info->table = g->table;
    *slot = info;
    sec->raw_size = sec->size;
    unsigned char *buf = info->contents;
    if (!xol_get_full_section_contents(sec->owner, sec, &buf)) {
      *slot = nullptr;
      return false;
    }
    // Counted while the contents just read are at hand.
    g->table->entities += entity_count(g->table, info);
    return true;
  }
fail:
  *slot = nullptr;
  return false;
}

bool _xol_merge_sections(xol *d, xol_link_context *info, merge_group *groups,
                         void (*remove_hook)(xol *, asection *)) {
  for (merge_group *g = groups; g; g = g->next) {
    if (!g->chain)
      continue;
    // Open the ring: oldest first.
    merge_section_info *first = g->chain->next;
    g->chain->next = nullptr;
    g->chain = first;
    merge_table *t = g->table;
    // Buckets for all the group's entities at once: no growth steps on
    // the way.  (Sections excluded since they were registered add none.)
    uint64_t entities = t->entities;
    for (merge_section_info *s = g->chain; s; s = s->next)
      if (s->section->flags & SF_EXCLUDE)
        entities -= std::min(entities, entity_count(t, s));
    _xol_hash_table_reserve(&t->table, entities);

    bool aligned = true;
    for (merge_section_info *s = g->chain; s; s = s->next) {
      asection *sec = s->section;
      if (sec->flags & SF_EXCLUDE) {
        if (s->owner_slot)
          *s->owner_slot = nullptr;
        if (remove_hook)
          remove_hook(d, sec);
        continue;
      }
      if (!record_section(d, t, s)) {
        for (merge_section_info *c = g->chain; c; c = c->next)
          if (c->owner_slot)
            *c->owner_slot = nullptr;
        return false;
      }
      if (aligned && sec->size % section_alignment(d, sec) != 0)
        aligned = false;
    }
    if (!t->first)
      continue;

    merge_section_info *last = t->strings ? merge_strings(t) : lay_out(t);
    if (aligned) {
      uint64_t al = section_alignment(d, last->section);
      last->section->size = (last->section->size + al - 1) & ~(al - 1);
    }

    for (merge_section_info *s = g->chain; s; s = s->next)
      if (!s->first_kept)
        s->section->flags |= SF_EXCLUDE | SF_KEEP;
  }
  return true;
}

bool _xol_write_merged_section(xol *out, asection *sec, merge_section_info *info) {
  if (!info)
    return false;
  merge_entry *e = info->first_kept;
  if (!e)
    return true;
  asection *o = sec->out_section;
  unsigned char *mem = nullptr;
  if (o->contents_pos == static_cast<xol_file_ptr>(-1)) {
    // The output section is compressed later: build it in memory.
    if (!(o->flags & SF_ELF_COMPRESS) || !o->contents) {
      xol_assert("merge", __LINE__);
      xol_set_error(xol_error_invalid_operation);
      return false;
    }
    mem = o->contents + sec->out_offset;
  } else if (xol_seek(out, o->contents_pos + static_cast<xol_file_ptr>(sec->out_offset),
                      SEEK_SET) != 0) {
    return false;
  }

  static const unsigned char zeros[256] = {};
  xol_size_type at = 0;
  auto emit = [&](const void *p, xol_size_type n) {
    if (mem) {
      memcpy(mem + at, p, n);
    } else if (xol_bwrite(p, n, out) != static_cast<int64_t>(n)) {
      return false;
    }
    at += n;
    return true;
  };
  // Gaps go out as zeros, a small buffer at a time.
  auto pad_to = [&](xol_size_type to) {
    while (at < to) {
      xol_size_type n = std::min<xol_size_type>(to - at, sizeof zeros);
      if (!emit(zeros, n))
        return false;
    }
    return true;
  };
  while (e && e->owner == info) {
    if (!pad_to(e->offset))
      return false;
    // Entries that follow each other both in the copy and in the output
    // go out in one write.
    const char *run = e->root.key;
    xol_size_type n = e->length;
    merge_entry *f = e->next;
    for (; f && f->owner == info && f->offset == e->offset + n && f->root.key == run + n;
         f = f->next)
      n += f->length;
    if (!emit(run, n))
      return false;
    e = f;
  }
  return pad_to(sec->size);
}

xol_vma _xol_merged_section_offset(xol *out, asection **psec, merge_section_info *info,
                                   xol_vma offset) {
  if (!info)
    return offset;
  asection *sec = *psec;
  if (offset < sec->raw_size) [[likely]] {
    const unsigned char *q = info->contents + offset;
    if (merge_entry *k = kept_entry_at(info, q))
      return k->offset + static_cast<xol_vma>(q - entry_key(k));
    return offset_of_copy(psec, info, offset);
  }
  if (offset > sec->raw_size)
    _xol_error_handler(_("%pB: access beyond end of merged section (%ld)"), sec->owner,
                       static_cast<long>(offset));
  return info->first_kept ? sec->size : 0;
}

void _xol_merge_sections_free(merge_group *groups) {
  for (merge_group *g = groups; g; g = g->next)
    if (g->table) {
      xol_hash_table_free(&g->table->table);
      free(g->table);
      g->table = nullptr;
    }
}

}  // extern "C"
