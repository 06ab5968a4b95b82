// The dynamic symbol table and the hash sections, once the output sections
// are placed: the final .dynsym numbering (section symbols, locals, then
// globals), the sizes of .gnu.version and .dynsym, the SysV .hash header and
// bucket count, the whole .gnu.hash (which orders the hashed globals), and
// the final .dynstr with every offset that names a string of it.  Also the
// local symbols recorded for .dynsym and the default hooks that choose the
// section symbols and the hashed globals.
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <vector>

#include "elflink/elf-link-private.h"

using namespace elflink;

namespace {

// In ascending order and ended by 0, which compute_bucket_count takes as the stop mark. It picks
// the largest size not above the symbol count: 40 symbols give 37 buckets, 2 symbols give 1.
const uint64_t bucket_sizes[] = {1,    3,    17,   37,   67,    97,    131,   197, 263,
                                 521,  1031, 2053, 4099, 8209,  16411, 32771, 0};

// CURSOR moves through an array the caller allocated. The caller takes the number of collected
// hashes from how far it moved, so the walk must store one value per step.
struct sysv_hash_pass {
  uint64_t *cursor;
  bool error;
};

// Filled by two walks. The first collects hashes and counts NSYMS. size_gnu_hash then derives the
// bucket and bloom layout from them, and the second walk places each hashed symbol. Fields below
// NSYMS that describe that layout have no meaning until the first walk is over.
struct gnu_hash_state {
  xol *out;
  const elf_backend_table *backend;
  uint64_t nsyms;
  uint64_t maskbits;
  uint64_t *values;            // in traversal order
  uint64_t *values_by_index;   // by dynamic index
  // The dynamic index the next symbol of the bucket will get. It starts at the bucket's first
  // index and goes up by one for each symbol placed.
  uint64_t *next_index;        // per bucket
  // Symbols of the bucket still to be placed. At 1, the symbol in hand is the last and ends the
  // chain.
  uint64_t *remaining;         // per bucket
  uint64_t *bloom;
  unsigned char *chains;
  uint64_t xlat_offset;
  long min_hashed_index;       // -1: none hashed
  uint64_t nbuckets;
  // The hashed symbols take the highest dynamic indexes, from here to dynsym_count - 1, so chain
  // slot 0 belongs to this index.
  uint64_t first_hashed;
  // The index for the next unhashed global that has to move down out of the hashed range.
  long next_unhashed;
  // shift1 is the log2 of the bits in a bloom word (5 or 6). shift2 moves the hash to pick the
  // second bit within that word.
  unsigned shift1, shift2;
  uint64_t mask;
  uint64_t dynsym_count;
  bool error;
};

// The entries that a walk of the link table passed while they had a
// dynamic symbol index, in the walk's order (an entry passed twice is
// listed twice).  The later walks of the dynamic symbols, which pass over
// every other entry, replay this list instead of visiting the whole table
// again, as long as the table holds the same entries.
struct dynamic_walk {
  std::vector<xol_link_entry *> order;
  xol_hash_table *table = nullptr;
  uint64_t entry_count = 0;
  uint32_t bucket_count = 0;
  bool recorded = false;
};

// Wraps the caller's routine and its data, so that one walk can both run the routine and fill the
// record.
struct recording {
  xol_link_traverse_routine routine;
  void *data;
  dynamic_walk *walk;
  bool finished;
};

bool record_dynamic(xol_link_entry *e, void *data) {
  recording *r = static_cast<recording *>(data);
  if (!r->routine(e, r->data)) {
    r->finished = false;
    return false;
  }
  // Tested after the routine has run, so the list holds the entries that have an index once it is
  // done with them.
  if (reinterpret_cast<elf_link_entry *>(e)->dynamic_symbol_index != -1)
    r->walk->order.push_back(e);
  return true;
}

// Walks every entry with ROUTINE, which does nothing to an entry without
// a dynamic index, and records the dynamic ones in W.
void walk_and_record(elf_link_hash_table *t, dynamic_walk &w, xol_link_traverse_routine routine,
                     void *data) {
  xol_hash_table *tab = &t->root.table;
  w.order.clear();
  recording r{routine, data, &w, true};
  traverse_dynamic_entries(t, record_dynamic, &r);
  // The table's address and both counts serve as a fingerprint. walk_dynamic compares them to tell
  // whether entries were added or the buckets resized since.
  w.table = tab;
  w.entry_count = tab->entry_count;
  w.bucket_count = tab->bucket_count;
  // A walk cut short leaves a partial list, so it doesn't count as recorded and later walks go
  // over the whole table.
  w.recorded = r.finished;
}

// ROUTINE over the dynamic entries in the table's order: from W's record
// when it still describes the table, else by a walk of every entry.
void walk_dynamic(elf_link_hash_table *t, const dynamic_walk &w,
                  xol_link_traverse_routine routine, void *data) {
  xol_hash_table *tab = &t->root.table;
  if (!w.recorded || w.table != tab || w.entry_count != tab->entry_count ||
      w.bucket_count != tab->bucket_count) {
    // This path also hands ROUTINE entries without a dynamic index, so each routine passed here
    // has to skip those by itself.
    xol_link_hash_traverse(&t->root, routine, data);
    return;
  }
  // The old value is put back afterwards instead of 0, so that a walk nested in another one
  // doesn't unfreeze the table for the outer walk.
  unsigned int was_frozen = tab->frozen;
  tab->frozen = 1;
  for (xol_link_entry *e : w.order)
    if (!routine(e, data))
      break;
  tab->frozen = was_frozen;
}

}  // namespace

namespace elflink {

// Puts H on the list that dynamic_entries_in_walk_order reads in place of the whole table. An
// entry that gets a dynamic index without being noted here would be missed by that shortcut.
void note_dynamic_grant(elf_link_hash_table *t, elf_link_entry *h) {
  private_of(t)->dynamic_grants.note(h);
}

// Drops the entries from position FROM on that are no longer in the table, and closes the gaps.
// The order of the rest is kept, and entries before FROM are not checked.
void withdraw_listed_entries(elf_link_hash_table *t, elf_link_private::entry_list &list,
                             size_t from) {
  // Found by their hash, without reading an entry that may be gone.
  xol_hash_table *tab = &t->root.table;
  size_t kept = from;
  for (size_t i = from; i < list.entries.size(); i++) {
    const xol_hash_node *n = tab->buckets[list.hashes[i] % tab->bucket_count];
    // Compares addresses only. The stored hash picks the bucket because the entry's own hash field
    // may no longer be readable.
    while (n && n != &list.entries[i]->root.root)
      n = n->next;
    if (n) {
      list.entries[kept] = list.entries[i];
      list.hashes[kept++] = list.hashes[i];
    }
  }
  list.entries.resize(kept);
  list.hashes.resize(kept);
}

// Rebuilds the order of a full table walk from a short list, by finding the bucket and chain depth
// of each entry and sorting on them. False means that the order can't be proved or costs too much
// to find, and the caller must then walk the whole table.
bool listed_entries_in_walk_order(elf_link_hash_table *t,
                                  const elf_link_private::entry_list &list,
                                  bool (*keep)(const elf_link_entry *),
                                  std::vector<elf_link_entry *> &out) {
  out.clear();
  xol_hash_table *tab = &t->root.table;
  xol_hash_node *const *replacing;
  size_t replacing_count;
  if (!tab->buckets || tab->bucket_count == 0 ||
      !_xol_hash_replacing_entries(tab, &replacing, &replacing_count))
    return false;
  // A walk passes bucket after bucket, each chain from its head, and
  // visits the entry a warning entry leads to in the warning's place.
  struct place {
    uint32_t bucket;
    uint32_t depth;
    elf_link_entry *h;
  };
  std::vector<place> places;
  // The limits past which a full walk is the better choice. With 4000 entries, the function gives
  // up when 1000 places are held and another is due, or when the searches have taken more than
  // 4000 chain steps.
  const uint64_t most = tab->entry_count / 4;
  uint64_t steps = 0;
  // Fills in the bucket and depth of NODE and adds the depth to the steps spent. False means that
  // the node isn't in its chain.
  auto find = [&](const xol_hash_node *node, place &p) {
    p.bucket = static_cast<uint32_t>(node->hash % tab->bucket_count);
    p.depth = 0;
    const xol_hash_node *n = tab->buckets[p.bucket];
    for (; n && n != node; n = n->next)
      p.depth++;
    steps += p.depth;
    return n != nullptr;
  };
  // The entries reached through warnings. One of these may be missing from the chains itself and
  // still be visited by a walk, in the place of its warning.
  std::vector<elf_link_entry *> led_to;
  for (size_t i = 0; i < replacing_count; i++) {
    auto *w = reinterpret_cast<elf_link_entry *>(replacing[i]);
    if (w->root.kind != link_hash_warning)
      continue;
    elf_link_entry *h = w;
    for (uint64_t n = 0; h && (h->root.kind == link_hash_indirect ||
                               h->root.kind == link_hash_warning); n++) {
      // More links than the table has entries means a cycle, so the chain has no end to visit.
      if (n > tab->entry_count)
        return false;
      h = reinterpret_cast<elf_link_entry *>(h->root.u.i.link);
    }
    if (!h)
      continue;
    led_to.push_back(h);
    // The place is that of the warning but the entry is the one it leads to, and KEEP judges that
    // entry. An entry with a chain node of its own as well can so appear twice, as in a full walk.
    place p{0, 0, h};
    if (keep(h) && find(&w->root.root, p))
      places.push_back(p);
  }
  // Sorted for the binary search in the loop below.
  std::sort(led_to.begin(), led_to.end());
  for (elf_link_entry *h : list.entries) {
    // Warning entries in the list are passed over because the loop above has already placed what
    // they lead to.
    if (!keep(h) || h->root.kind == link_hash_warning)
      continue;
    if (places.size() >= most || steps > tab->entry_count)
      return false;
    place p{0, 0, h};
    if (find(&h->root.root, p))
      places.push_back(p);
    else if (!std::binary_search(led_to.begin(), led_to.end(), h))
      return false;  // not reached by a walk of this table
  }
  if (steps > tab->entry_count)
    return false;
  // Bucket first, then depth, is the order in which a walk meets the nodes. Equal places stand for
  // the same node, listed more than once, and the loop below keeps one of them.
  std::sort(places.begin(), places.end(), [](const place &a, const place &b) {
    return a.bucket != b.bucket ? a.bucket < b.bucket : a.depth < b.depth;
  });
  out.reserve(places.size());
  for (size_t i = 0; i < places.size(); i++)
    if (i == 0 || places[i].bucket != places[i - 1].bucket ||
        places[i].depth != places[i - 1].depth)
      out.push_back(places[i].h);
  return true;
}

// The list may still hold entries that have lost their dynamic index since they were noted. The
// index test leaves them out.
bool dynamic_entries_in_walk_order(elf_link_hash_table *t, std::vector<elf_link_entry *> &out) {
  return listed_entries_in_walk_order(
      t, private_of(t)->dynamic_grants,
      [](const elf_link_entry *h) { return h->dynamic_symbol_index != -1; }, out);
}

// Visits the dynamic entries in table order, by way of the noted entries where possible. ROUTINE
// must ignore entries without an index, since the fallback passes it the whole table. Its false
// return ends the walk on either path.
void traverse_dynamic_entries(elf_link_hash_table *t, xol_link_traverse_routine routine,
                              void *data) {
  std::vector<elf_link_entry *> entries;
  if (!dynamic_entries_in_walk_order(t, entries)) {
    xol_link_hash_traverse(&t->root, routine, data);
    return;
  }
  xol_hash_table *tab = &t->root.table;
  unsigned int was_frozen = tab->frozen;
  tab->frozen = 1;
  for (elf_link_entry *h : entries)
    if (!routine(&h->root, data))
      break;
  tab->frozen = was_frozen;
}

}  // namespace elflink

namespace {

bool hash_symbol_p(const elf_backend_table *be, elf_link_entry *h) {
  return be->hash_symbol ? be->hash_symbol(h) : _xol_elf_hash_symbol(h);
}

// NAME without its version: cut at the first '@' of a versioned name.  The
// cut copy is on the heap (*COPY, to be freed); null when it cannot be made.
const char *hashed_name(elf_link_entry *h, char **copy) {
  const char *name = elf_entry_name(h);
  *copy = nullptr;
  // Other names are hashed whole, even when they contain an '@'.
  if (h->version_state != VERSION_DEFAULT && h->version_state != VERSION_HIDDEN)
    return name;
  // The first '@' is the cut for both forms: "foo@V1" and "foo@@V1" both become "foo", the bare
  // name that a loader hashes for its lookup.
  const char *at = strchr(name, '@');
  if (!at)
    return name;
  size_t n = static_cast<size_t>(at - name);
  *copy = static_cast<char *>(malloc(n + 1));
  if (!*copy)
    return nullptr;
  memcpy(*copy, name, n);
  (*copy)[n] = 0;
  return *copy;
}

bool elf_collect_hash_codes(xol_link_entry *e, void *data) {
  sysv_hash_pass *pass = static_cast<sysv_hash_pass *>(data);
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(e);
  if (h->dynamic_symbol_index == -1)
    return true;
  char *copy;
  const char *name = hashed_name(h, &copy);
  if (!name) {
    pass->error = true;
    return false;
  }
  uint64_t v = xol_elf_hash(name);
  // COPY is null when the name was used uncut, and free does nothing then.
  free(copy);
  *pass->cursor++ = v;
  // The final link chains the symbol under this value.
  h->alias_or_hash.hash = v;
  return true;
}

// First .gnu.hash walk. It stores each hash twice: in a dense list for counting buckets, and under
// the symbol's present index, so that the second walk can fetch it without hashing the name again.
bool elf_collect_gnu_hash_codes(xol_link_entry *e, void *data) {
  gnu_hash_state *st = static_cast<gnu_hash_state *>(data);
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(e);
  if (h->dynamic_symbol_index == -1 || !hash_symbol_p(st->backend, h))
    return true;
  // The index is about to be used as a subscript of values_by_index, which has dynsym_count slots.
  if (static_cast<uint64_t>(h->dynamic_symbol_index) >= st->dynsym_count) {
    st->error = true;
    return false;
  }
  char *copy;
  const char *name = hashed_name(h, &copy);
  if (!name) {
    st->error = true;
    return false;
  }
  uint64_t v = xol_elf_gnu_hash(name);
  free(copy);
  st->values[st->nsyms++] = v;
  st->values_by_index[h->dynamic_symbol_index] = v;
  // The lowest index held by a hashed symbol before the reordering. Unhashed symbols below it can
  // stay where they are.
  if (st->min_hashed_index == -1 || h->dynamic_symbol_index < st->min_hashed_index)
    st->min_hashed_index = static_cast<long>(h->dynamic_symbol_index);
  return true;
}

// Second .gnu.hash walk, which gives the final indexes. Take indexes 5 to 9 with 6 and 8 hashed,
// and dynsym_count 10. Then first_hashed is 8 and next_unhashed starts at 6: 5 stays, 7 becomes 6,
// 9 becomes 7, and the hashed two get 8 and 9 in bucket order.
bool elf_gnu_hash_process_symidx(xol_link_entry *e, void *data) {
  gnu_hash_state *st = static_cast<gnu_hash_state *>(data);
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(e);
  if (h->dynamic_symbol_index == -1)
    return true;
  if (!hash_symbol_p(st->backend, h)) {
    // Unhashed globals go before the hashed ones.
    if (h->dynamic_symbol_index >= st->min_hashed_index) {
      // A back end with the hook is told offset 0 for an unhashed symbol, and any renumbering is
      // left to the hook.
      if (st->backend->hashed_symbol_note)
        st->backend->hashed_symbol_note(h, 0);
      else
        h->dynamic_symbol_index = st->next_unhashed;
      st->next_unhashed++;
    }
    return true;
  }
  // The hash was stored under the old index, so it has to be read before the symbol gets its new
  // one below.
  uint64_t v = st->values_by_index[h->dynamic_symbol_index];
  uint64_t bucket = v % st->nbuckets;
  // maskbits >> shift1 is the number of bloom words, a power of two, so subtracting 1 gives a mask
  // for the word number. Both bits of a symbol go into this one word, and a lookup that finds
  // either bit clear can reject the name.
  uint64_t word = (v >> st->shift1) & ((st->maskbits >> st->shift1) - 1);
  st->bloom[word] |= uint64_t(1) << (v & st->mask);
  st->bloom[word] |= uint64_t(1) << ((v >> st->shift2) & st->mask);
  uint64_t slot = st->next_index[bucket] - st->first_hashed;
  // The collection counted this symbol in its bucket; a bucket with none
  // left means the passes disagree.
  if (st->remaining[bucket] == 0 || slot >= st->nsyms) {
    st->error = true;
    return false;
  }
  // The low bit of a chain word marks the end of the bucket and is not part of the hash. A hash of
  // 0x1234 is written as 0x1235 if it is the bucket's last, and 0x1235 as 0x1234 if more follow.
  uint64_t chain = st->remaining[bucket] == 1 ? (v | 1) : (v & ~uint64_t(1));
  st->out->target->write_u32(chain & 0xffffffffu, st->chains + slot * 4);
  st->remaining[bucket]--;
  if (st->backend->hashed_symbol_note)
    st->backend->hashed_symbol_note(h, st->xlat_offset + slot * 4);
  else
    h->dynamic_symbol_index = static_cast<int64_t>(st->next_index[bucket]);
  st->next_index[bucket]++;
  return true;
}

// Turns the builder's string index into a byte offset within the same field. It needs a finalized
// builder, and a second pass over the fields would take offsets for indexes.
bool elf_adjust_dynstr_offsets(xol_link_entry *e, void *data) {
  elf_strtab_hash *dynstr = static_cast<elf_strtab_hash *>(data);
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(e);
  if (h->dynamic_symbol_index != -1)
    h->dynstr_offset = _xol_elf_strtab_offset(dynstr, h->dynstr_offset);
  return true;
}

// Numbers the entries made local, ahead of the remaining globals, because ELF wants the local
// symbols of a table first. Indirect and warning entries get no number of their own.
bool elf_link_renumber_local_hash_table_dynsyms(xol_link_entry *e, void *data) {
  uint64_t *count = static_cast<uint64_t *>(data);
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(e);
  if (h->root.kind == link_hash_indirect || h->root.kind == link_hash_warning)
    return true;
  // The count goes up before it is used, so the first number given is 1 at the lowest. Index 0 is
  // the null symbol.
  if (h->made_local && h->dynamic_symbol_index != -1)
    h->dynamic_symbol_index = static_cast<int64_t>(++*count);
  return true;
}

bool elf_link_renumber_hash_table_dynsyms(xol_link_entry *e, void *data) {
  uint64_t *count = static_cast<uint64_t *>(data);
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(e);
  if (h->root.kind == link_hash_indirect || h->root.kind == link_hash_warning)
    return true;
  if (!h->made_local && h->dynamic_symbol_index != -1)
    h->dynamic_symbol_index = static_cast<int64_t>(++*count);
  return true;
}

// The bucket count for the N hash VALUES: from the size table, or with
// optimize_hash_size the count that costs least (0 = failure).
uint64_t compute_bucket_count(xol_link_context *info, const uint64_t *values, uint64_t n,
                              bool gnu) {
  if (!info->optimize_hash_size) {
    uint64_t best = bucket_sizes[0];
    // Looks one element ahead, so the loop stops at the closing 0 without ever choosing it. 1000
    // symbols give 521.
    for (unsigned i = 0; bucket_sizes[i + 1] != 0 && n >= bucket_sizes[i + 1]; i++)
      best = bucket_sizes[i + 1];
    if (gnu && best < 2)
      best = 2;
    return best;
  }
  elf_link_hash_table *t = elf_link_table(info);
  xol *owner = t->dynamic_owner ? t->dynamic_owner : info->output_file;
  uint64_t e = elf_class_sizes(owner)->hash_entry_size;
  // E divides 4096 further down, so it must not be 0.
  if (e == 0)
    e = 4;
  uint64_t minsize = n / 4;
  if (minsize == 0)
    minsize = 1;
  if (gnu && minsize < 2)
    minsize = 2;
  uint64_t maxsize = 2 * n;
  // The answer if the loop tries no candidate. For .gnu.hash the loop skips multiples of 32, and
  // this value avoids them too: 32 symbols give 65, not 64.
  uint64_t best = 2 * n + (gnu && (2 * n) % 32 == 0 ? 1 : 0);
  uint64_t *counts = static_cast<uint64_t *>(malloc((maxsize ? maxsize : 1) * sizeof(uint64_t)));
  if (!counts) {
    xol_set_error(xol_error_no_memory);
    return 0;
  }
  uint64_t best_cost = 0;
  bool tried = false;
  unsigned since_best = 0;
  // Tries each count from a quarter of N up to 2N - 1, so 100 symbols mean 25 to 199. The counts
  // array has maxsize slots, enough for the largest candidate.
  for (uint64_t i = minsize; i < maxsize; i++) {
    if (gnu && i % 32 == 0)
      continue;
    memset(counts, 0, i * sizeof(uint64_t));
    for (uint64_t k = 0; k < n; k++)
      counts[values[k] % i]++;
    // A fixed part for the table, plus the square of each chain's length, which favours even
    // chains: lengths 2 and 2 add 8, while 4 and 0 add 16.
    uint64_t cost = (2 + t->dynsym_count) * e;
    for (uint64_t k = 0; k < i; k++)
      cost += counts[k] * counts[k];
    // Counts the pages of 4096 bytes that the buckets reach into. With 4-byte entries, up to 1023
    // buckets count as one page and 1024 as two, which makes the cost four times as high.
    uint64_t pages = i / (4096 / e) + 1;
    cost *= pages * pages;
    if (!tried || cost < best_cost) {
      tried = true;
      best_cost = cost;
      best = i;
      // The search ends after 100 candidates in a row without a lower cost, which bounds the work
      // for large symbol counts.
      since_best = 0;
    } else if (++since_best == 100) {
      break;
    }
  }
  free(counts);
  // A loader divides by the bucket count: never 0, even with no symbols.
  return best ? best : 1;
}

// Writes V in W bytes (the output's data order) at P.
bool put_word(xol *out, unsigned char *p, unsigned w, uint64_t v) {
  const xol_target *tg = out->target;
  switch (w) {
    case 1: *p = static_cast<unsigned char>(v); return true;
    case 2: tg->write_u16(v, p); return true;
    case 4: tg->write_u32(v, p); return true;
    case 8: tg->write_u64(v, p); return true;
    default: return false;
  }
}

// The position of the highest set bit, counted from 1: 100 gives 7, and 0 gives 0.
unsigned significant_bits(uint64_t v) {
  unsigned n = 0;
  while (v) {
    n++;
    v >>= 1;
  }
  return n;
}

// Sizes and fills .gnu.hash (or the note section of a back end that tells
// the hashed symbols' places through its hook).
bool size_gnu_hash(xol *out, xol_link_context *info, uint64_t dynsymcount,
                   const dynamic_walk &walk) {
  elf_link_hash_table *t = elf_link_table(info);
  const elf_backend_table *be = elf_backend(out);
  gnu_hash_state st{};
  st.out = out;
  st.backend = be;
  st.dynsym_count = dynsymcount;
  st.min_hashed_index = -1;
  // Two arrays in one block: the hashes in walk order, then the hashes by dynamic index. The extra
  // element keeps the request from being empty.
  uint64_t *values = static_cast<uint64_t *>(calloc(2 * dynsymcount + 1, sizeof(uint64_t)));
  if (!values) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  st.values = values;
  st.values_by_index = values + dynsymcount;
  walk_dynamic(t, walk, elf_collect_gnu_hash_codes, &st);
  if (st.error) {
    free(values);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  uint64_t nbuckets = compute_bucket_count(info, st.values, st.nsyms, true);
  if (nbuckets == 0) {
    free(values);
    return false;
  }
  const char *name = be->hashed_symbol_note ? ".MIPS.xhash" : ".gnu.hash";
  asection *s = dynamic_owner_section(info, name);
  if (!s) {
    free(values);
    xol_assert("elflink", __LINE__);
    return false;
  }
  bool is64 = elf_class_sizes(out)->arch_bits == 64;
  unsigned word = is64 ? 8 : 4;
  // With nothing hashed, the section still gets a valid form: one bucket, first symbol index 1,
  // one bloom word. The zeroed bloom word turns every lookup away. The size is 28 bytes for 64-bit
  // output and 24 for 32-bit.
  if (st.nsyms == 0) {
    if (st.min_hashed_index != -1)
      xol_assert("elflink", __LINE__);
    free(values);
    s->size = 16 + word + 4;
    s->contents = static_cast<unsigned char *>(xol_zalloc(s->owner, s->size));
    if (!s->contents)
      return false;
    put_word(out, s->contents, 4, 1);
    put_word(out, s->contents + 4, 4, 1);
    put_word(out, s->contents + 8, 4, 1);
    return true;
  }
  if (st.min_hashed_index == -1)
    xol_assert("elflink", __LINE__);
  // Picks a power of two of bloom bits that grows with the symbol count, rounded up further when
  // the bit below the top one is set. 70 symbols give 2^9 = 512 bits, 100 give 2^10 = 1024, and
  // fewer than 4 give 32.
  unsigned maskbitslog2 = significant_bits(st.nsyms);
  if (maskbitslog2 < 3)
    maskbitslog2 = 5;
  else if ((st.nsyms >> (maskbitslog2 - 2)) & 1)
    maskbitslog2 += 3;
  else
    maskbitslog2 += 2;
  if (is64) {
    // The filter must fill at least one word. With 64-bit words, 2^5 bits would be half a word,
    // and the shift that computes maskwords would go negative.
    if (maskbitslog2 == 5)
      maskbitslog2 = 6;
    st.shift1 = 6;
  } else {
    st.shift1 = 5;
  }
  st.mask = (uint64_t(1) << st.shift1) - 1;
  st.shift2 = maskbitslog2;
  st.maskbits = uint64_t(1) << maskbitslog2;
  uint64_t maskwords = uint64_t(1) << (maskbitslog2 - st.shift1);
  // One allocation for three arrays: the bloom words, the remaining counts and the next indexes.
  // Freeing BLOCK frees them all.
  uint64_t *block =
      static_cast<uint64_t *>(calloc(maskwords + 2 * nbuckets, sizeof(uint64_t)));
  if (!block) {
    free(values);
    xol_set_error(xol_error_no_memory);
    return false;
  }
  st.bloom = block;
  st.remaining = block + maskwords;
  st.next_index = block + maskwords + nbuckets;
  st.first_hashed = dynsymcount - st.nsyms;
  for (uint64_t i = 0; i < st.nsyms; i++)
    st.remaining[st.values[i] % nbuckets]++;
  // Gives each bucket a run of consecutive indexes. With first_hashed 8 and bucket counts 2, 0 and
  // 1, the runs start at 8 and 10, and the sum ends at 11, which must equal dynsymcount.
  uint64_t running = st.first_hashed;
  for (uint64_t b = 0; b < nbuckets; b++)
    if (st.remaining[b] != 0) {
      st.next_index[b] = running;
      running += st.remaining[b];
    }
  if (running != dynsymcount)
    xol_assert("elflink", __LINE__);
  st.nbuckets = nbuckets;
  st.next_unhashed = st.min_hashed_index;

  // Four header words, the buckets, one chain word per hashed symbol, and the bloom bits. For
  // 64-bit output, 100 symbols in 97 buckets take 201 * 4 + 128 = 932 bytes.
  s->size = (4 + nbuckets + st.nsyms) * 4 + st.maskbits / 8;
  // Room for one more word per hashed symbol, after the chains. The hook is given the offset of
  // each symbol's word there.
  if (be->hashed_symbol_note)
    s->size += st.nsyms * 4;
  s->contents = static_cast<unsigned char *>(xol_zalloc(s->owner, s->size));
  if (!s->contents) {
    free(block);
    free(values);
    return false;
  }
  unsigned char *c = s->contents;
  put_word(out, c, 4, nbuckets);
  put_word(out, c + 4, 4, st.first_hashed);
  put_word(out, c + 8, 4, maskwords);
  put_word(out, c + 12, 4, st.shift2);
  unsigned char *buckets = c + 16 + st.maskbits / 8;
  // Must come before the second walk, which moves next_index on from each bucket's first index. An
  // empty bucket is written as 0.
  for (uint64_t b = 0; b < nbuckets; b++)
    put_word(out, buckets + 4 * b, 4, st.remaining[b] ? st.next_index[b] : 0);
  st.chains = buckets + 4 * nbuckets;
  st.xlat_offset = static_cast<uint64_t>(st.chains + st.nsyms * 4 - c);
  walk_dynamic(t, walk, elf_gnu_hash_process_symidx, &st);
  if (st.error) {
    free(block);
    free(values);
    xol_assert("elflink", __LINE__);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  // Written last because the second walk is what sets the bloom bits.
  for (uint64_t w = 0; w < maskwords; w++)
    put_word(out, c + 16 + w * word, word, st.bloom[w]);
  free(block);
  free(values);
  return true;
}

// Rewrites the builder index at P (a W-byte word) as the final offset.
void finalize_field(xol *out, elf_strtab_hash *dynstr, unsigned char *p, unsigned w) {
  const xol_target *tg = out->target;
  uint64_t idx = w == 8 ? tg->read_u64(p) : tg->read_u32(p);
  put_word(out, p, w, _xol_elf_strtab_offset(dynstr, idx));
}

// The version sections name their strings through the builder until
// .dynstr is final.
void finalize_version_names(xol *out, xol_link_context *info, elf_strtab_hash *dynstr) {
  const xol_target *tg = out->target;
  elf_private_data *td = elf_private(out);
  asection *s = dynamic_owner_section(info, ".gnu.version_d");
  if (td->version_definition_count && s && s->contents) {
    // A definition record has 20 bytes, with the count of names at 6, the distance to them at 12
    // and the distance to the next record at 16. The names follow in 8-byte records that begin
    // with the string. The size checks keep both loops within the section.
    for (uint64_t at = 0; at + 20 <= s->size;) {
      unsigned char *vd = s->contents + at;
      uint32_t cnt = tg->read_u16(vd + 6), aux = tg->read_u32(vd + 12);
      uint32_t next = tg->read_u32(vd + 16);
      if (aux == 20)
        for (uint32_t k = 0; k < cnt && at + 20 + 8 * (k + 1) <= s->size; k++)
          finalize_field(out, dynstr, vd + 20 + 8 * k, 4);
      if (next == 0)
        break;
      at += next;
    }
  }
  s = dynamic_owner_section(info, ".gnu.version_r");
  if (td->version_reference_count && s && s->contents) {
    // A needed-version record has 16 bytes, with the file name at 4. The 16-byte records after it
    // each hold a version name at 8. Both kinds of string need their offset.
    for (uint64_t at = 0; at + 16 <= s->size;) {
      unsigned char *vn = s->contents + at;
      uint32_t cnt = tg->read_u16(vn + 2), next = tg->read_u32(vn + 12);
      finalize_field(out, dynstr, vn + 4, 4);
      for (uint32_t k = 0; k < cnt && at + 16 + 16 * (k + 1) <= s->size; k++)
        finalize_field(out, dynstr, vn + 16 + 16 * k + 8, 4);
      if (next == 0)
        break;
      at += next;
    }
  }
}

// Fixes the string layout, copies the strings, then rewrites each place that still holds a builder
// index: .dynamic, the local records, the link entries and the version sections. Strings have to
// be added before this runs, since the size and offsets are taken here.
bool finalize_dynstr(xol *out, xol_link_context *info, const dynamic_walk &walk) {
  elf_link_hash_table *t = elf_link_table(info);
  asection *dynstr = dynamic_owner_section(info, ".dynstr");
  asection *dyn = dynamic_owner_section(info, ".dynamic");
  if (!dynstr || !dyn) {
    xol_assert("elflink", __LINE__);
    return false;
  }
  if (!t->dynstr_builder && !(t->dynstr_builder = _xol_elf_strtab_init()))
    return false;
  elf_strtab_hash *b = t->dynstr_builder;
  _xol_elf_strtab_finalize(b);
  uint64_t size = _xol_elf_strtab_size(b);

  // The bytes of .dynstr, from the strings still referenced.
  dynstr->contents = static_cast<unsigned char *>(xol_zalloc(dynstr->owner, size ? size : 1));
  if (!dynstr->contents)
    return false;
  for (size_t i = 1, n = _xol_elf_strtab_len(b); i < n; i++) {
    // A string without references gets no bytes in .dynstr, so there is nothing to copy for it.
    if (_xol_elf_strtab_refcount(b, i) == 0)
      continue;
    xol_size_type at = 0;
    const char *str = _xol_elf_strtab_str(b, i, &at);
    size_t len = str ? strlen(str) + 1 : 0;
    // Written as a subtraction so that the test can't overflow: the string with its final null
    // must fit between its offset and the end of the section.
    if (!str || at > size || len > size - at) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    memcpy(dynstr->contents + at, str, len);
  }

  const elf_class_size_info *si = elf_class_sizes(t->dynamic_owner);
  for (uint64_t at = 0; dyn->contents && at + si->dyn_entry_size <= dyn->size;
       at += si->dyn_entry_size) {
    elf_host_dyn d;
    si->swap_dyn_in(t->dynamic_owner, dyn->contents + at, &d);
    // Only tags whose value names a string are translated, plus DT_STRSZ, which gets the final
    // size. For other tags the value is no string index, and the entry is left unwritten.
    switch (d.tag) {
      case DT_STRSZ: d.value = size; break;
      case DT_NEEDED:
      case DT_SONAME:
      case DT_RPATH:
      case DT_RUNPATH:
      case DT_FILTER:
      case DT_AUXILIARY:
      case DT_AUDIT:
      case DT_DEPAUDIT: d.value = _xol_elf_strtab_offset(b, d.value); break;
      default: continue;
    }
    si->swap_dyn_out(t->dynamic_owner, &d, dyn->contents + at);
  }
  for (local_dynsym_record *r = t->local_dynsyms; r; r = r->next)
    r->isym.name = static_cast<uint32_t>(_xol_elf_strtab_offset(b, r->isym.name));
  walk_dynamic(t, walk, elf_adjust_dynstr_offsets, b);
  finalize_version_names(out, info, b);
  dynstr->size = size;
  return true;
}

// Until the symbol writer reaches the entries itself: the link entries of
// .dynsym by index.
void list_dynsyms(elf_link_hash_table *t, uint64_t count, const dynamic_walk &walk) {
  elf_link_private *p = private_of(t);
  p->dynsyms.assign(count > 0 ? count - 1 : 0, nullptr);
  walk_dynamic(
      t, walk,
      [](xol_link_entry *e, void *data) {
        auto *v = static_cast<std::vector<elf_link_entry *> *>(data);
        elf_link_entry *h = reinterpret_cast<elf_link_entry *>(e);
        if (h->root.kind == link_hash_indirect || h->root.kind == link_hash_warning)
          return true;
        int64_t i = h->dynamic_symbol_index;
        if (i > 0 && static_cast<uint64_t>(i) <= v->size())
          (*v)[static_cast<size_t>(i - 1)] = h;
        return true;
      },
      &p->dynsyms);
}

// The numbering of _xol_elf_link_renumber_dynsyms; WALK gets the dynamic
// entries in the table's order.
uint64_t renumber_dynsyms(xol *out, xol_link_context *info, unsigned long *section_sym_count,
                          dynamic_walk &walk) {
  elf_link_hash_table *t = elf_link_table(info);
  const elf_backend_table *be = elf_backend(out);
  uint64_t count = 0;
  if (xol_link_pic(info) || t->keep_hidden_dynamic) {
    for (asection *o = out->first_section; o; o = o->next) {
      elf_section_link_data *lp = _xol_elf_section_link_part(o);
      bool wanted = (o->flags & SF_ALLOC) && !(o->flags & SF_EXCLUDE) &&
                    t->has_dynamic_relocs &&
                    !(be->omit_section_dynsym ? be->omit_section_dynsym(out, info, o)
                                              : _xol_elf_omit_section_dynsym_default(out, info, o));
      // A section that gets no symbol is set to 0, which also clears a number left by an earlier
      // call.
      if (lp)
        lp->dynamic_symbol_index = wanted ? static_cast<int32_t>(++count) : 0;
    }
  }
  if (section_sym_count)
    *section_sym_count = count;
  // Although this pass numbers just the entries made local, its record takes in the globals as
  // well, so the pass for them below can replay it.
  walk_and_record(t, walk, elf_link_renumber_local_hash_table_dynsyms, &count);
  for (local_dynsym_record *r = t->local_dynsyms; r; r = r->next)
    r->dynindx = static_cast<long>(++count);
  t->local_dynsym_count = count;
  walk_dynamic(t, walk, elf_link_renumber_hash_table_dynsyms, &count);
  t->dynsym_count = count + 1;
  return t->dynsym_count;
}

}  // namespace

extern "C" {

// Entry point for callers that need just the numbering. The recorded walk is dropped on return.
uint64_t _xol_elf_link_renumber_dynsyms(xol *out, xol_link_context *info,
                                        unsigned long *section_sym_count) {
  dynamic_walk walk;
  return renumber_dynsyms(out, info, section_sym_count, walk);
}

bool xol_elf_size_dynsym_hash_dynstr(xol *out, xol_link_context *info) {
  if (!is_elf_link_table(info->link_table))
    return true;
  elf_link_hash_table *t = elf_link_table(info);
  const elf_backend_table *be = elf_backend(out);
  // Has to precede the numbering: the default rule for omitting section symbols looks at the index
  // sections that this hook may choose.
  if (be->init_index_section)
    be->init_index_section(out, info);
  unsigned long section_syms = 0;
  uint64_t n = 0;
  dynamic_walk walk;
  if (t->dynamic_sections_made || elf_backend_flag(be, EBF_RENUMBER_DYNSYMS_ALWAYS))
    n = renumber_dynsyms(out, info, &section_syms, walk);
  if (!t->dynamic_sections_made)
    return true;
  const elf_class_size_info *si = elf_class_sizes(out);

  asection *versym = dynamic_owner_section(info, ".gnu.version");
  if (!versym) {
    xol_assert("elflink", __LINE__);
    return false;
  }
  if (!(versym->flags & SF_EXCLUDE)) {
    // Two bytes of version for each dynamic symbol, the null symbol included.
    versym->size = 2 * n;
    versym->contents = static_cast<unsigned char *>(xol_zalloc(versym->owner, versym->size));
    if (!versym->contents || !_xol_elf_add_dynamic_entry(info, DT_VERSYM, 0))
      return false;
  }

  asection *dynsym = t->dynsym_section;
  if (!dynsym) {
    xol_assert("elflink", __LINE__);
    return false;
  }
  dynsym->size = n * si->sym_entry_size;
  dynsym->contents = static_cast<unsigned char *>(xol_zalloc(dynsym->owner, dynsym->size));
  if (!dynsym->contents)
    return false;

  t->hash_bucket_count = 0;
  if (info->emit_sysv_hash) {
    uint64_t *values = static_cast<uint64_t *>(malloc((n ? n : 1) * sizeof(uint64_t)));
    if (!values) {
      xol_set_error(xol_error_no_memory);
      return false;
    }
    sysv_hash_pass pass{values, false};
    // The hashes depend on names and not on indexes, so they can be collected before .gnu.hash
    // reorders the symbols.
    walk_dynamic(t, walk, elf_collect_hash_codes, &pass);
    uint64_t nsyms = static_cast<uint64_t>(pass.cursor - values);
    if (pass.error || nsyms > n) {
      free(values);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    uint64_t nbuckets = compute_bucket_count(info, values, nsyms, false);
    free(values);
    if (nbuckets == 0 && nsyms > 0)
      return false;
    t->hash_bucket_count = nbuckets;
    asection *hash = dynamic_owner_section(info, ".hash");
    if (!hash) {
      xol_assert("elflink", __LINE__);
      return false;
    }
    // The width comes from the section header, as some targets use 8-byte .hash entries instead of
    // 4-byte ones.
    unsigned e = static_cast<unsigned>(elf_section_private(hash)->header.entsize);
    // Two header words, the buckets, and a chain word for each dynamic symbol whether hashed or
    // not. With 3 buckets, 11 symbols and 4-byte entries that is 64 bytes. Only the header is
    // written here, and the rest starts as zeros.
    hash->size = (2 + nbuckets + n) * e;
    hash->contents = static_cast<unsigned char *>(xol_zalloc(hash->owner, hash->size ? hash->size : 1));
    if (!hash->contents)
      return false;
    if (!put_word(out, hash->contents, e, nbuckets) || !put_word(out, hash->contents + e, e, n)) {
      xol_assert("elflink", __LINE__);
      xol_set_error(xol_error_bad_value);
      return false;
    }
  }

  // Changes the dynamic indexes of globals, so it has to run before list_dynsyms files the entries
  // by index.
  if (info->emit_gnu_hash_section && !size_gnu_hash(out, info, n, walk))
    return false;

  list_dynsyms(t, n, walk);
  if (!finalize_dynstr(out, info, walk))
    return false;
  // Runs one time more than the spare count, so .dynamic gets its closing DT_NULL even when no
  // spares are asked for.
  for (uint32_t i = 0; i <= info->spare_dt_null_count; i++)
    if (!_xol_elf_add_dynamic_entry(info, DT_NULL, 0))
      return false;
  return true;
}

// Returns 1 if the symbol is recorded now or was before, 0 on failure, and 2 if its section is not
// part of the output. Calls belong before the sizing step, which gives the record its index and
// turns its name into a final offset.
int xol_elf_link_record_local_dynamic_symbol(xol_link_context *info, xol *input,
                                             long input_indx) {
  if (!is_elf_link_table(info->link_table))
    return 0;
  elf_link_hash_table *t = elf_link_table(info);
  for (local_dynsym_record *r = t->local_dynsyms; r; r = r->next)
    if (r->input == input && r->input_indx == input_indx)
      return 1;
  if (!xol_is_elf(input) || !elf_private(input) || input_indx < 0)
    return 0;
  // Allocated with the input's memory, so INPUT has to outlive the list that the record joins.
  local_dynsym_record *r =
      static_cast<local_dynsym_record *>(xol_zalloc(input, sizeof(local_dynsym_record)));
  if (!r)
    return 0;
  elf_host_shdr *symtab = &elf_private(input)->symbol_table_header;
  if (!xol_elf_get_elf_syms(input, symtab, 1, static_cast<size_t>(input_indx), &r->isym,
                            nullptr, nullptr)) {
    xol_release(input, r);
    return 0;
  }
  uint32_t shndx = r->isym.shndx;
  // Undefined symbols and the reserved section numbers have no section to look up, so the test for
  // a dropped section doesn't apply to them.
  if (shndx != SHN_UNDEF && shndx < SHN_HOST_LORESERVE) {
    asection *s = xol_section_from_elf_index(input, shndx);
    if (!s || (s->out_section && xol_is_abs_section(s->out_section))) {
      xol_release(input, r);
      return 2;
    }
  }
  const char *name = xol_elf_string_from_elf_section(input, symtab->link, r->isym.name);
  if (!name)
    return 0;
  if (!t->dynstr_builder && !(t->dynstr_builder = _xol_elf_strtab_init()))
    return 0;
  size_t idx = _xol_elf_strtab_add(t->dynstr_builder, name, false);
  if (idx == static_cast<size_t>(-1))
    return 0;
  // From here on the name field holds a builder index in place of the offset into the input's
  // string table. finalize_dynstr relies on that.
  r->isym.name = static_cast<uint32_t>(idx);
  // Added at the head, so the records are numbered in the reverse of the order in which they were
  // made.
  r->next = t->local_dynsyms;
  t->local_dynsyms = r;
  r->input = input;
  r->input_indx = input_indx;
  r->dynindx = -1;
  // A running total for use before the numbering, which replaces it with the exact count.
  t->dynsym_count++;
  // The symbol goes among the locals of .dynsym, so its binding is made local whatever it was. The
  // type is kept.
  r->isym.info = ELF_ST_INFO(STB_LOCAL, ELF_ST_TYPE(r->isym.info));
  return 1;
}

// Gives -1 both for a symbol that was not recorded and for one recorded but not yet numbered.
long _xol_elf_link_lookup_local_dynindx(xol_link_context *info, xol *input, long input_indx) {
  if (!is_elf_link_table(info->link_table))
    return -1;
  for (local_dynsym_record *r = elf_link_table(info)->local_dynsyms; r; r = r->next)
    if (r->input == input && r->input_indx == input_indx)
      return r->dynindx;
  return -1;
}

// True means that SEC gets no section symbol. Types other than the three tested here are left out.
// Once an index section is chosen, just the read-only and writable choices keep a symbol.
bool _xol_elf_omit_section_dynsym_default(xol *out, xol_link_context *info, asection *sec) {
  elf_private_section_data *esd = elf_section_private(sec);
  uint32_t type = esd ? esd->header.type : SHT_NULL;
  if (type != SHT_NULL && type != SHT_PROGBITS && type != SHT_NOBITS)
    return true;
  elf_link_hash_table *t = elf_link_table(info);
  if (t->index_section_ro)
    return sec != t->index_section_ro && sec != t->index_section_rw;
  // A section of the linker's own: no relocation is made against it.
  asection *own = t->dynamic_owner ? xol_get_linker_section(t->dynamic_owner, sec->name)
                                   : nullptr;
  return own && own->out_section == sec;
}

bool _xol_elf_omit_section_dynsym_all(xol *, xol_link_context *, asection *) { return true; }

// Chooses a single index section: the first allocated one that isn't thread-local. If there are
// only thread-local ones the last of them is used, and with no candidate the choice is null.
void _xol_elf_init_1_index_section(xol *out, xol_link_context *info) {
  elf_link_hash_table *t = elf_link_table(info);
  asection *tls = nullptr;
  for (asection *s = out->first_section; s; s = s->next) {
    if ((s->flags & (SF_EXCLUDE | SF_ALLOC)) != SF_ALLOC ||
        _xol_elf_omit_section_dynsym_default(out, info, s))
      continue;
    if (!(s->flags & SF_THREAD_LOCAL)) {
      t->index_section_ro = s;
      return;
    }
    tls = s;
  }
  t->index_section_ro = tls;
}

// Chooses one writable and one read-only index section. The writable one is sought first, because
// setting index_section_ro makes the default omit rule refuse every section but the chosen ones.
void _xol_elf_init_2_index_sections(xol *out, xol_link_context *info) {
  elf_link_hash_table *t = elf_link_table(info);
  t->index_section_rw = nullptr;
  for (asection *s = out->first_section; s; s = s->next)
    if ((s->flags & (SF_EXCLUDE | SF_ALLOC | SF_READONLY)) == SF_ALLOC &&
        !_xol_elf_omit_section_dynsym_default(out, info, s)) {
      t->index_section_rw = s;
      break;
    }
  for (asection *s = out->first_section; s; s = s->next)
    if ((s->flags & (SF_EXCLUDE | SF_ALLOC | SF_READONLY)) == (SF_ALLOC | SF_READONLY) &&
        !_xol_elf_omit_section_dynsym_default(out, info, s)) {
      t->index_section_ro = s;
      return;
    }
  // Without a read-only candidate, both roles fall to the writable section, or to none if that is
  // null too.
  t->index_section_ro = t->index_section_rw;
}

// The default choice for .gnu.hash, which lists what this module offers to others. Local and
// undefined symbols are therefore out.
bool _xol_elf_hash_symbol(elf_link_entry *h) {
  if (h->made_local)
    return false;
  if (h->root.kind == link_hash_undefined || h->root.kind == link_hash_weak_undefined)
    return false;
  // A symbol defined in a section that has no place in the output can't be offered either.
  if (elf_entry_is_defined(h) && !h->root.u.def.section->out_section)
    return false;
  return true;
}

}  // extern "C"
