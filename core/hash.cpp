// The chained, string-keyed hash table and the string tables built on it.
// Every entry, copied key and bucket array lives on the table's own arena.
#include "libxol.h"

#include <stdlib.h>
#include <string.h>

extern "C" {

/* The order of the last complete walk, kept while the chains stay as they
   were, and the table's watcher.  Entries lie in the order they were made and buckets in the order
   of their hashes, so a walk by the chains misses the cache on nearly
   every entry; the list lets a later walk fetch entries well ahead.  */
struct xol_hash_walk {
  xol_hash_node **order;
  size_t count;
  size_t capacity;
  xol_hash_node **buckets;
  uint64_t changes;
  uint32_t bucket_count;
  uint32_t entry_count;
  bool valid;
  bool busy;  // a walk is using the list (a nested walk goes by the chains)
  // The entries inserted since the list was made, in that order, while they
  // are few: the list takes them in at the heads of their buckets.
  uint32_t inserted_count;
  xol_hash_node *inserted[16];
  // The entries that took another's place in the chains, in that order;
  // not known once memory ran out for the list.
  xol_hash_node **replacing;
  size_t replacing_count;
  size_t replacing_capacity;
  bool replacing_lost;
  // A key about to be looked up, by its address, with its hash and length.
  const char *known_key;
  uint64_t known_hash;
  size_t known_length;
  xol_hash_watcher watcher;
  void *watch_data;
  xol_hash_head_watcher head_watcher;
};


static unsigned int default_bucket_count = 4051;

static const uint32_t default_sizes[] = {31,   61,   127,  251,   509,   1021,
                                         2039, 4091, 8191, 16381, 32749, 65537};

static const uint32_t growth_sizes[] = {
    31,        61,        127,       251,       509,        1021,       2039,
    4093,      8191,      16381,     32749,     65521,      131071,     262139,
    524287,    1048573,   2097143,   4194301,   8388593,    16777213,   33554393,
    67108859,  134217689, 268435399, 536870909, 1073741789, 2147483647, 4294967291u};

#define BYTE_TERM(c) ((uint64_t)(c) + ((uint64_t)(c) << 17))
#define BYTE_TERMS4(c) BYTE_TERM(c), BYTE_TERM(c + 1), BYTE_TERM(c + 2), BYTE_TERM(c + 3)
#define BYTE_TERMS16(c) BYTE_TERMS4(c), BYTE_TERMS4(c + 4), BYTE_TERMS4(c + 8), BYTE_TERMS4(c + 12)
#define BYTE_TERMS64(c) \
  BYTE_TERMS16(c), BYTE_TERMS16(c + 16), BYTE_TERMS16(c + 32), BYTE_TERMS16(c + 48)
const uint64_t _xol_hash_byte_terms[256] = {BYTE_TERMS64(0), BYTE_TERMS64(64), BYTE_TERMS64(128),
                                            BYTE_TERMS64(192)};
#undef BYTE_TERMS64
#undef BYTE_TERMS16
#undef BYTE_TERMS4
#undef BYTE_TERM

uint64_t xol_hash_hash(const char *key, size_t *length) {
  size_t len = strlen(key);
  uint64_t h = _xol_hash_mix_length(
      _xol_hash_mix_bytes(0, reinterpret_cast<const unsigned char *>(key), len), len);
  if (length)
    *length = len;
  return h;
}

uint64_t _xol_hash_hash_and_mix(const char *key, size_t *length, uint64_t *mix) {
  size_t len = strlen(key);
  uint64_t m = _xol_hash_mix_bytes(0, reinterpret_cast<const unsigned char *>(key), len);
  *length = len;
  *mix = m;
  return _xol_hash_mix_length(m, len);
}

bool xol_hash_table_init_n(xol_hash_table *table, xol_hash_constructor constructor,
                           unsigned int entry_size, unsigned int bucket_count) {
  table->arena = nullptr;
  table->buckets = nullptr;
  if (bucket_count == 0) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  size_t bytes = static_cast<size_t>(bucket_count) * sizeof(xol_hash_node *);
  table->arena = objalloc_create();
  if (!table->arena) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  table->buckets = static_cast<xol_hash_node **>(objalloc_alloc(table->arena, bytes));
  if (!table->buckets) {
    objalloc_free(table->arena);
    table->arena = nullptr;
    xol_set_error(xol_error_no_memory);
    return false;
  }
  memset(table->buckets, 0, bytes);
  table->entry_constructor = constructor;
  table->bucket_count = bucket_count;
  table->entry_count = 0;
  table->entry_size = entry_size;
  table->frozen = 0;
  table->heads_watched = 0;
  table->changes = 0;
  table->walk = nullptr;
  return true;
}

bool xol_hash_table_init(xol_hash_table *table, xol_hash_constructor constructor,
                         unsigned int entry_size) {
  return xol_hash_table_init_n(table, constructor, entry_size, default_bucket_count);
}

void xol_hash_table_free(xol_hash_table *table) {
  if (table->arena)
    objalloc_free(table->arena);
  table->arena = nullptr;
  _xol_hash_forget_walk(table);
}

// xol_hash_lookup of a KEY not told ahead: hashed here.
[[gnu::noinline]] static xol_hash_node *lookup_unhashed(xol_hash_table *table, const char *key,
                                                       bool create, bool copy) {
  size_t len;
  uint64_t hash = xol_hash_hash(key, &len);
  return _xol_hash_lookup_hashed(table, key, hash, len, create, copy);
}

xol_hash_node *xol_hash_lookup(xol_hash_table *table, const char *key, bool create, bool copy) {
  if (!key) {
    xol_assert("hash", __LINE__);
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  const xol_hash_walk *w = table->walk;
  if (w && w->known_key == key)
    return _xol_hash_lookup_hashed(table, key, w->known_hash, w->known_length, create, copy);
  return lookup_unhashed(table, key, create, copy);
}

xol_hash_node *_xol_hash_lookup_hashed(xol_hash_table *table, const char *key, uint64_t hash,
                                       size_t len, bool create, bool copy) {
  for (xol_hash_node *e = table->buckets[hash % table->bucket_count]; e; e = e->next)
    if (e->hash == hash && (e->key == key || strcmp(e->key, key) == 0)) {
      if (table->walk && table->walk->watcher) [[unlikely]]
        table->walk->watcher(table, e, table->walk->watch_data);
      return e;
    }
  if (!create)
    return nullptr;
  if (copy) {
    if (len == SIZE_MAX)
      len = strlen(key);
    char *k = static_cast<char *>(objalloc_alloc(table->arena, len + 1));
    if (!k) {
      xol_set_error(xol_error_no_memory);
      return nullptr;
    }
    memcpy(k, key, len + 1);
    key = k;
  }
  return xol_hash_insert(table, key, hash);
}

// Tells the watcher that links between entries are about to change.
static void notice_relink(xol_hash_table *table) {
  if (table->walk && table->walk->watcher)
    table->walk->watcher(table, nullptr, table->walk->watch_data);
}

// Calls STEP(0), STEP(1), ... up to STEP(N - 1) while it returns true,
// calling FETCH(i + AHEAD) before each STEP(i) that has a step AHEAD places
// on; the last AHEAD steps run in a loop without the fetch.  Returns the
// index of the step that returned false, or N.
extern "C++" template <size_t Ahead, typename Fetch, typename Step>
[[gnu::always_inline]] static inline size_t steps_fetching_ahead(size_t n, Fetch fetch,
                                                                 Step step) {
  const size_t fetched_to = n > Ahead ? n - Ahead : 0;
  size_t i = 0;
  for (; i < fetched_to; i++) {
    fetch(i + Ahead);
    if (!step(i))
      return i;
  }
  for (; i < n; i++)
    if (!step(i))
      return i;
  return n;
}

// Moves every entry to the bucket array NB of COUNT buckets.  Runs of
// entries with one hash move together, in their order.
static void move_entries(xol_hash_table *table, xol_hash_node **nb, uint32_t count) {
  notice_relink(table);
  xol_hash_node **const buckets = table->buckets;
  const uint32_t old_count = table->bucket_count;
  auto move_bucket = [&](size_t i) __attribute__((always_inline)) {
    xol_hash_node *p = buckets[i];
    while (p) {
      xol_hash_node *last = p;
      while (last->next && last->next->hash == p->hash)
        last = last->next;
      xol_hash_node *rest = last->next;
      xol_hash_node **slot = &nb[p->hash % count];
      last->next = *slot;
      *slot = p;
      p = rest;
    }
    return true;
  };
  // Entries lie in the order they were made: later heads are loaded early.
  steps_fetching_ahead<24>(
      old_count, [&](size_t i) __attribute__((always_inline)) { __builtin_prefetch(buckets[i]); },
      move_bucket);
  table->buckets = nb;
  table->bucket_count = count;
  table->changes++;
}

// Moves every entry to a bucket array of the next growth size.
// (Out of line: the insertion that calls it stays small.)
[[gnu::noinline, gnu::cold]] static void grow(xol_hash_table *table) {
  uint32_t new_count = 0;
  for (uint32_t s : growth_sizes)
    if (s > table->bucket_count) {
      new_count = s;
      break;
    }
  uint64_t bytes = static_cast<uint64_t>(new_count) * sizeof(xol_hash_node *);
  if (new_count == 0 || bytes / sizeof(xol_hash_node *) != new_count) {
    table->frozen = 1;
    return;
  }
  xol_hash_node **nb =
      static_cast<xol_hash_node **>(objalloc_alloc(table->arena, static_cast<size_t>(bytes)));
  if (!nb) {
    table->frozen = 1;
    return;
  }
  memset(nb, 0, static_cast<size_t>(bytes));
  xol_hash_node **old = table->buckets;
  size_t old_bytes = static_cast<size_t>(table->bucket_count) * sizeof(xol_hash_node *);
  move_entries(table, nb, new_count);
  // The old array stays on the arena, but its pages are not needed.
  _objalloc_give_back(old, old_bytes);
}

// Gives the table at once the bucket count that growth would reach by
// COUNT entries, so that filling it allocates no intermediate arrays.
// Entries already in the table move as growth moves them.
void _xol_hash_table_reserve(xol_hash_table *table, uint64_t count) {
  if (table->frozen || !table->arena || count <= table->entry_count)
    return;
  uint32_t want = table->bucket_count;
  for (uint32_t s : growth_sizes) {
    if (count <= static_cast<uint64_t>(want) * 3 / 4)
      break;
    if (s > want)
      want = s;
  }
  if (want == table->bucket_count || count > static_cast<uint64_t>(want) * 3 / 4)
    return;
  size_t bytes = static_cast<size_t>(want) * sizeof(xol_hash_node *);
  auto **nb = static_cast<xol_hash_node **>(objalloc_alloc(table->arena, bytes));
  if (!nb)
    return;
  memset(nb, 0, bytes);
  xol_hash_node **old = table->buckets;
  size_t old_bytes = static_cast<size_t>(table->bucket_count) * sizeof(xol_hash_node *);
  move_entries(table, nb, want);
  _objalloc_give_back(old, old_bytes);
}

xol_hash_node *xol_hash_insert(xol_hash_table *table, const char *key, uint64_t hash) {
  xol_hash_node *e = table->entry_constructor(nullptr, table, key);
  if (!e)
    return nullptr;
  e->key = key;
  e->hash = hash;
  uint32_t index = static_cast<uint32_t>(hash % table->bucket_count);
  xol_hash_node **head = &table->buckets[index];
  if (table->heads_watched) [[unlikely]]
    table->walk->head_watcher(table, head, table->walk->watch_data);
  e->next = *head;
  *head = e;
  table->entry_count++;
  table->changes++;
  if (xol_hash_walk *w = table->walk; w && w->valid) [[unlikely]] {
    if (w->inserted_count < sizeof w->inserted / sizeof w->inserted[0])
      w->inserted[w->inserted_count] = e;
    w->inserted_count++;
  }
  if (!table->frozen &&
      table->entry_count > static_cast<uint64_t>(table->bucket_count) * 3 / 4)
    grow(table);
  return e;
}

static inline xol_hash_walk *walk_record(xol_hash_table *table);

// The link that points to ENTRY in its bucket chain; fatal when absent.
static xol_hash_node **link_to(xol_hash_table *table, xol_hash_node *entry, const char *caller) {
  for (xol_hash_node **pp = &table->buckets[entry->hash % table->bucket_count]; *pp;
       pp = &(*pp)->next)
    if (*pp == entry)
      return pp;
  _xol_abort("hash", __LINE__, caller);
}

void xol_hash_rename(xol_hash_table *table, const char *key, xol_hash_node *entry) {
  if (!key) {
    xol_assert("hash", __LINE__);
    xol_set_error(xol_error_invalid_operation);
    return;
  }
  xol_hash_node **pp = link_to(table, entry, "xol_hash_rename");
  notice_relink(table);
  *pp = entry->next;
  entry->key = key;
  entry->hash = xol_hash_hash(key, nullptr);
  xol_hash_node **head = &table->buckets[entry->hash % table->bucket_count];
  entry->next = *head;
  *head = entry;
  table->changes++;
}

void xol_hash_replace(xol_hash_table *table, xol_hash_node *old_entry,
                      xol_hash_node *new_entry) {
  xol_hash_node **pp = link_to(table, old_entry, "xol_hash_replace");
  notice_relink(table);
  *pp = new_entry;
  table->changes++;
  xol_hash_walk *w = walk_record(table);
  if (!w || w->replacing_lost)
    return;
  if (w->replacing_count == w->replacing_capacity) {
    size_t cap = w->replacing_capacity ? 2 * w->replacing_capacity : 16;
    auto **r = static_cast<xol_hash_node **>(realloc(w->replacing, cap * sizeof(xol_hash_node *)));
    if (!r) {
      w->replacing_lost = true;
      return;
    }
    w->replacing = r;
    w->replacing_capacity = cap;
  }
  w->replacing[w->replacing_count++] = new_entry;
}

bool _xol_hash_replacing_entries(const xol_hash_table *table, xol_hash_node *const **entries,
                                 size_t *count) {
  const xol_hash_walk *w = table->walk;
  *entries = nullptr;
  *count = 0;
  if (!w || w->replacing_lost)
    return false;
  *entries = w->replacing;
  *count = w->replacing_count;
  return true;
}

void _xol_hash_keep_replacing_entries(xol_hash_table *table, size_t count) {
  if (table->walk && count < table->walk->replacing_count)
    table->walk->replacing_count = count;
}

// xol_hash_allocate when the arena's chunk has no room left.
[[gnu::noinline]] static void *allocate_anew(xol_hash_table *table, unsigned int size) {
  void *p = _objalloc_alloc(table->arena, size);
  if (!p && size)
    xol_set_error(xol_error_no_memory);
  return p;
}

void *xol_hash_allocate(xol_hash_table *table, unsigned int size) {
  // (The usual case takes no frame: the rest is a call at its end.)
  if (void *p = objalloc_bump(table->arena, size)) [[likely]]
    return p;
  return allocate_anew(table, size);
}

xol_hash_node *xol_hash_newfunc(xol_hash_node *entry, xol_hash_table *table, const char *) {
  if (!entry)
    entry = static_cast<xol_hash_node *>(xol_hash_allocate(table, sizeof(xol_hash_node)));
  return entry;
}

// The walk record of TABLE made; null without memory.
[[gnu::noinline, gnu::cold]] static xol_hash_walk *make_walk_record(xol_hash_table *table) {
  table->walk = static_cast<xol_hash_walk *>(calloc(1, sizeof(xol_hash_walk)));
  return table->walk;
}

// The walk record of TABLE, made on first use; null without memory.
static inline xol_hash_walk *walk_record(xol_hash_table *table) {
  if (xol_hash_walk *w = table->walk) [[likely]]
    return w;
  return make_walk_record(table);
}

bool _xol_hash_watch(xol_hash_table *table, xol_hash_watcher watcher, void *data) {
  if (!watcher && !table->walk)
    return true;
  xol_hash_walk *w = walk_record(table);
  if (!w) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  w->watcher = watcher;
  w->watch_data = data;
  w->head_watcher = nullptr;
  table->heads_watched = 0;
  return true;
}

bool _xol_hash_watch_heads(xol_hash_table *table, xol_hash_head_watcher watcher) {
  if (!table->walk || !table->walk->watcher)
    return false;
  table->walk->head_watcher = watcher;
  table->heads_watched = watcher != nullptr;
  return true;
}

// Records KEY, of HASH and LENGTH, as the key about to be looked up.
static void tell_known(xol_hash_walk *w, const char *key, uint64_t hash, size_t length) {
  w->known_key = key;
  w->known_hash = hash;
  w->known_length = length;
}

// _xol_hash_know of a table without its walk record yet.
[[gnu::noinline, gnu::cold]] static void know_first(xol_hash_table *table, const char *key,
                                                   uint64_t hash, size_t length) {
  if (xol_hash_walk *w = make_walk_record(table))
    tell_known(w, key, hash, length);
}

void _xol_hash_know(xol_hash_table *table, const char *key, uint64_t hash, size_t length) {
  // (Told once a symbol: the record is made out of line.)
  if (xol_hash_walk *w = table->walk) [[likely]]
    tell_known(w, key, hash, length);
  else if (key)
    know_first(table, key, hash, length);
}

void _xol_hash_forget_walk(xol_hash_table *table) {
  if (table->walk) {
    free(table->walk->order);
    free(table->walk->replacing);
    free(table->walk);
  }
  table->walk = nullptr;
  table->heads_watched = 0;
}

// Whether W lists TABLE's entries in the order of its chains.
static bool walk_holds(const xol_hash_walk *w, const xol_hash_table *table) {
  return w->valid && w->changes == table->changes && w->buckets == table->buckets &&
         w->bucket_count == table->bucket_count && w->entry_count == table->entry_count;
}

// The bucket of the entry at position K of W's list.
static uint32_t listed_bucket(const xol_hash_walk *w, size_t k) {
  return static_cast<uint32_t>(w->order[k]->hash % w->bucket_count);
}

// Brings W's list up to date with TABLE when the chains changed only by a
// few insertions at the heads of their buckets since it was made: each new
// entry goes before the entries of its bucket, a later one before an
// earlier one.  False when the list cannot be brought up to date.
static bool take_in_insertions(xol_hash_walk *w, xol_hash_table *table) {
  constexpr uint32_t most = sizeof w->inserted / sizeof w->inserted[0];
  uint32_t k = w->inserted_count;
  if (!w->valid || k == 0 || k > most || w->buckets != table->buckets ||
      w->bucket_count != table->bucket_count || w->changes + k != table->changes ||
      w->entry_count + k != table->entry_count || w->count + k > w->capacity)
    return false;
  struct placed {
    uint32_t bucket;
    uint32_t age;  // insertion order, later higher
    size_t at;     // the list position of the bucket's first entry
  } p[most];
  for (uint32_t i = 0; i < k; i++) {
    uint32_t b = static_cast<uint32_t>(w->inserted[i]->hash % w->bucket_count);
    size_t lo = 0, hi = w->count;  // the list goes by ascending bucket
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (listed_bucket(w, mid) < b)
        lo = mid + 1;
      else
        hi = mid;
    }
    p[i] = {b, i, lo};
  }
  // By place, a later insertion first; then moved in from the end.
  for (uint32_t i = 1; i < k; i++)
    for (uint32_t j = i; j > 0 && (p[j - 1].bucket > p[j].bucket ||
                                   (p[j - 1].bucket == p[j].bucket && p[j - 1].age < p[j].age));
         j--) {
      placed t = p[j];
      p[j] = p[j - 1];
      p[j - 1] = t;
    }
  size_t end = w->count;
  for (uint32_t g = k; g-- > 0;) {
    size_t at = p[g].at;
    memmove(&w->order[at + g + 1], &w->order[at], (end - at) * sizeof(xol_hash_node *));
    w->order[at + g] = w->inserted[p[g].age];
    end = at;
  }
  w->count += k;
  w->changes = table->changes;
  w->entry_count = table->entry_count;
  w->inserted_count = 0;
  return true;
}

extern "C++" {

// Visits by the chains from entry P of bucket I on; false when VISIT
// stopped the walk.  When W is given, each entry is appended to it for as
// long as the chains do not change.
template <typename Visit>
static bool walk_chains(xol_hash_table *table, uint32_t i, xol_hash_node *p, Visit &visit,
                        xol_hash_walk *w) {
  uint64_t changes = table->changes;
  for (;;) {
    for (; p; p = p->next) {
      if (w) {
        if (table->changes != changes || w->count == w->capacity) {
          w = nullptr;
        } else {
          w->order[w->count++] = p;
        }
      }
      if (!visit(p))
        return false;
    }
    if (++i >= table->bucket_count)
      return true;
    // The head of a bucket well ahead, and the second entry of a nearer
    // one, whose head came in meanwhile.
    if (i + 48 < table->bucket_count)
      __builtin_prefetch(table->buckets[i + 48]);
    if (i + 16 < table->bucket_count)
      if (const xol_hash_node *h = table->buckets[i + 16]; h && h->next)
        __builtin_prefetch(h->next);
    p = table->buckets[i];
  }
}

template <typename Visit> static void walk_table(xol_hash_table *table, Visit visit) {
  if (table->bucket_count == 0 || !table->buckets)
    return;
  xol_hash_walk *w = walk_record(table);
  if (!w || w->busy) {
    walk_chains(table, 0, table->buckets[0], visit, nullptr);
    return;
  }
  w->busy = true;
  if (walk_holds(w, table) || take_in_insertions(w, table)) {
    // Replay; when VISIT changes the chains, go on by the chains from the
    // entry just visited, as a walk by the chains would.  Three lines of
    // an entry ahead are fetched: the link table's entries span three or
    // four, and the walks' routines read fields past the first two.
    constexpr size_t ahead = 12;
    xol_hash_node **const order = w->order;
    const size_t n = w->count;
    // (Only this walk changes the record while it is busy.)
    const uint64_t changes = w->changes;
    // Visits the entry at K; false when the walk leaves the list there.
    xol_hash_node *p = nullptr;
    uint64_t hash = 0;
    bool stopped = false;
    auto replay = [&](size_t k) __attribute__((always_inline)) {
      p = order[k];
      hash = p->hash;
      if (!visit(p)) {
        stopped = true;
        return false;
      }
      return table->changes == changes;
    };
    steps_fetching_ahead<ahead>(
        n,
        [order](size_t k) __attribute__((always_inline)) {
          const char *q = reinterpret_cast<const char *>(order[k]);
          __builtin_prefetch(q);
          __builtin_prefetch(q + 64);
          __builtin_prefetch(q + 128);
        },
        replay);
    if (!stopped && table->changes != changes) [[unlikely]] {
      w->valid = false;
      walk_chains(table, static_cast<uint32_t>(hash % table->bucket_count), p->next, visit,
                  nullptr);
    }
    w->busy = false;
    return;
  }
  // Record this walk's order.
  w->valid = false;
  w->count = 0;
  w->inserted_count = 0;
  size_t want = table->entry_count;
  if (w->capacity < want) {
    size_t cap = want + want / 8 + 16;
    auto *o = static_cast<xol_hash_node **>(realloc(w->order, cap * sizeof(xol_hash_node *)));
    if (o) {
      w->order = o;
      w->capacity = cap;
    }
  }
  uint64_t changes = table->changes;
  bool whole = walk_chains(table, 0, table->buckets[0], visit, w->capacity ? w : nullptr);
  w->valid = whole && table->changes == changes && w->count == table->entry_count;
  w->changes = table->changes;
  w->buckets = table->buckets;
  w->bucket_count = table->bucket_count;
  w->entry_count = table->entry_count;
  w->busy = false;
}

}  // extern "C++"

void _xol_hash_walk(xol_hash_table *table, bool (*visit)(xol_hash_node *, void *), void *data) {
  walk_table(table, [visit, data](xol_hash_node *p) { return visit(p, data); });
}

void _xol_hash_walk_links(xol_hash_table *table, xol_link_traverse_routine routine, void *data,
                          xol_link_entry *(*real_entry)(xol_link_entry *)) {
  walk_table(table, [routine, data, real_entry](xol_hash_node *p) {
    auto *h = reinterpret_cast<xol_link_entry *>(p);
    if (h->kind == link_hash_warning) [[unlikely]] {
      h = real_entry(h);
      if (!h)
        return true;
    }
    return routine(h, data);
  });
}

struct plain_visit {
  xol_hash_traverse_routine routine;
  void *info;
};

static bool visit_plain(xol_hash_node *p, void *data) {
  auto *v = static_cast<plain_visit *>(data);
  return v->routine(p, v->info);
}

void xol_hash_traverse(xol_hash_table *table, xol_hash_traverse_routine routine, void *info) {
  table->frozen = 1;
  plain_visit v{routine, info};
  _xol_hash_walk(table, visit_plain, &v);
  table->frozen = 0;
}

unsigned int xol_hash_set_default_size(unsigned int size) {
  unsigned int chosen = 65537;
  for (uint32_t s : default_sizes)
    if (s >= size) {
      chosen = s;
      break;
    }
  default_bucket_count = chosen;
  return chosen;
}

/* ------------------------------------------------------------------ */
/* String tables.                                                      */

static xol_hash_node *strtab_hash_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                          const char *key) {
  if (!entry)
    entry = static_cast<xol_hash_node *>(xol_hash_allocate(table, sizeof(xol_stringtab_entry)));
  if (!entry)
    return nullptr;
  entry = xol_hash_newfunc(entry, table, key);
  if (entry) {
    xol_stringtab_entry *s = reinterpret_cast<xol_stringtab_entry *>(entry);
    s->offset = ~static_cast<xol_size_type>(0);
    s->next_out = nullptr;
  }
  return entry;
}

static xol_stringtab *stringtab_new(bool two_byte_lengths) {
  xol_stringtab *t = static_cast<xol_stringtab *>(xol_zmalloc(sizeof *t));
  if (!t)
    return nullptr;
  if (!xol_hash_table_init(&t->table, strtab_hash_newfunc, sizeof(xol_stringtab_entry))) {
    free(t);
    return nullptr;
  }
  t->two_byte_lengths = two_byte_lengths;
  return t;
}

xol_stringtab *_xol_stringtab_init(void) { return stringtab_new(false); }

xol_stringtab *_xol_xcoff_stringtab_init(void) { return stringtab_new(true); }

void _xol_stringtab_free(xol_stringtab *table) {
  if (!table)
    return;
  xol_hash_table_free(&table->table);
  free(table);
}

xol_size_type _xol_stringtab_add(xol_stringtab *table, const char *text, bool hash, bool copy) {
  const xol_size_type fail = ~static_cast<xol_size_type>(0);
  if (!text)
    return fail;
  xol_stringtab_entry *e;
  if (hash) {
    e = reinterpret_cast<xol_stringtab_entry *>(
        xol_hash_lookup(&table->table, text, true, copy));
    if (!e)
      return fail;
  } else {
    e = static_cast<xol_stringtab_entry *>(xol_hash_allocate(&table->table, sizeof *e));
    if (!e)
      return fail;
    if (copy) {
      size_t n = strlen(text) + 1;
      char *k = static_cast<char *>(xol_hash_allocate(&table->table, static_cast<unsigned>(n)));
      if (!k)
        return fail;
      memcpy(k, text, n);
      text = k;
    }
    e->root.next = nullptr;
    e->root.key = text;
    e->root.hash = 0;
    e->offset = fail;
    e->next_out = nullptr;
  }
  if (e->offset == fail) {
    size_t len = strlen(e->root.key);
    if (table->two_byte_lengths && len + 1 > 0xffff) {
      // The length would not fit its two-byte prefix.
      xol_set_error(xol_error_bad_value);
      return fail;
    }
    e->offset = table->total_size;
    table->total_size += len + 1;
    if (table->two_byte_lengths) {
      e->offset += 2;
      table->total_size += 2;
    }
    if (table->last)
      table->last->next_out = e;
    else
      table->first = e;
    table->last = e;
  }
  return e->offset;
}

xol_size_type _xol_stringtab_size(xol_stringtab *table) { return table->total_size; }

// Gathers the strings into blocks of up to this many bytes, so that a table
// of many short names goes out in a few writes.
static constexpr size_t stringtab_block = 64 * 1024;

static bool stringtab_flush(xol *d, const unsigned char *buf, size_t *used) {
  size_t n = *used;
  *used = 0;
  return n == 0 || xol_bwrite(buf, n, d) == static_cast<int64_t>(n);
}

bool _xol_stringtab_emit(xol *d, xol_stringtab *table) {
  size_t cap = table->total_size < stringtab_block ? static_cast<size_t>(table->total_size)
                                                   : stringtab_block;
  unsigned char *buf = cap ? static_cast<unsigned char *>(malloc(cap)) : nullptr;
  size_t used = 0;
  bool ok = true;
  for (xol_stringtab_entry *e = table->first; ok && e; e = e->next_out) {
    size_t len = strlen(e->root.key);
    size_t need = len + 1 + (table->two_byte_lengths ? 2 : 0);
    if (buf && need <= cap) {
      if (cap - used < need && !(ok = stringtab_flush(d, buf, &used)))
        break;
      if (table->two_byte_lengths) {
        d->target->write_u16(len + 1, buf + used);
        used += 2;
      }
      memcpy(buf + used, e->root.key, len + 1);
      used += len + 1;
      continue;
    }
    // Too long for the block (or no block): write it on its own.
    if (!(ok = stringtab_flush(d, buf, &used)))
      break;
    if (table->two_byte_lengths) {
      unsigned char prefix[2];
      d->target->write_u16(len + 1, prefix);
      if (xol_bwrite(prefix, 2, d) != 2) {
        ok = false;
        break;
      }
    }
    ok = xol_bwrite(e->root.key, len + 1, d) == static_cast<int64_t>(len + 1);
  }
  if (ok)
    ok = stringtab_flush(d, buf, &used);
  free(buf);
  return ok;
}

}  // extern "C"
