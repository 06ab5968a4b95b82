// Section garbage collection: every input section reachable from the roots
// (kept sections, notes, the link editor's named symbols, dynamically
// referenced symbols) through relocations, section groups, the FDEs of
// kept code, linked-to sections and the back end's mark hooks keeps its
// gc mark; the sweep excludes the others.  Also here: the virtual-table
// slot bookkeeping that lets unused slots keep nothing, section start and
// stop symbols, the symbol sweep, the .eh_frame_entry parsing pass and the
// GOT offsets of back ends that count GOT references.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "elflink/elf-eh-frame.h"
#include "elflink/elf-link-private.h"

using namespace elflink;

namespace {

bool symbols_only(const xol *in) {
  return in->first_section && in->first_section->info_kind == SEC_INFO_JUST_SYMS;
}

// An ELF input whose sections take part in the collection.
bool collectable_input(const xol *in) {
  return xol_is_elf(in) && in->format == xol_object && elf_private(in) && !symbols_only(in) &&
         !(in->file_flags & XF_DYNAMIC);
}

uint32_t section_type(const asection *s) {
  const elf_private_section_data *esd = elf_section_private(s);
  return esd ? esd->header.type : 0;
}

// Whether S is a group section: the reader gives SF_GROUP to the sections
// of SHT_GROUP headers, so the walks read the ELF data only of those.
bool group_section(const asection *s) {
  return (s->flags & SF_GROUP) && section_type(s) == SHT_GROUP;
}

asection *linked_to(const asection *s) {
  const elf_private_section_data *esd = elf_section_private(s);
  return esd ? esd->link_order_target : nullptr;
}

asection *next_in_group(const asection *s) {
  const elf_private_section_data *esd = elf_section_private(s);
  return esd ? esd->next_in_group : nullptr;
}

uint64_t symbol_count(const xol *in) {
  const elf_class_size_info *si = elf_class_sizes(in);
  return si->sym_entry_size ? elf_private(in)->symbol_table_header.size / si->sym_entry_size : 0;
}

// Whether INDEX is below symbol_count (IN), without its division: the
// marking asks once per relocation.  (An index of a relocation is below
// 2**32, so the product cannot overflow.)
bool symbol_index_in_table(const xol *in, uint64_t index) {
  const uint64_t entry_size = elf_class_sizes(in)->sym_entry_size;
  return entry_size && index < (uint64_t(1) << 32) &&
         (index + 1) * entry_size <= elf_private(in)->symbol_table_header.size;
}

// A fatal report of the link editor; false when it returns.
template <typename... A> bool fatal(xol_link_context *info, const char *fmt, A... args) {
  if (info->callback_table && info->callback_table->einfo)
    info->callback_table->einfo(fmt, args...);
  else
    _xol_error_handler(fmt, args...);
  xol_set_error(xol_error_bad_value);
  return false;
}

// While a collection runs, each input's local symbols are read once and
// every cookie of its sections shares them.
struct cookie_cache {
  xol_link_context *info;
  std::unordered_map<xol *, reloc_cookie> inputs;
  xol *last = nullptr;
  reloc_cookie *last_cookie = nullptr;

  // The buffer the marking reads the relocations of one section into when
  // they are not kept: marking reads one section's at a time.  It grows to
  // at most kScratchLimit entries; larger sections are read as the reader
  // allocates, after it has checked their count against the file.
  static constexpr size_t kScratchLimit = 16384;
  elf_host_rela *scratch = nullptr;
  size_t scratch_count = 0;
  elf_host_rela *scratch_for(uint64_t count) {
    if (count > kScratchLimit)
      return nullptr;
    if (count > scratch_count) {
      size_t n = std::min(kScratchLimit, std::max<size_t>(count, 2 * scratch_count));
      auto *grown = static_cast<elf_host_rela *>(realloc(scratch, n * sizeof(elf_host_rela)));
      if (!grown)
        return nullptr;
      scratch = grown;
      scratch_count = n;
    }
    return scratch;
  }

  reloc_cookie *symbols_of(xol *in) {
    if (in == last)
      return last_cookie;
    auto it = inputs.find(in);
    if (it == inputs.end()) {
      reloc_cookie c;
      if (!init_reloc_cookie(&c, info, in))
        return nullptr;
      it = inputs.emplace(in, c).first;
    }
    last = in;
    last_cookie = &it->second;
    return last_cookie;
  }
  ~cookie_cache() {
    for (auto &[in, c] : inputs)
      free(c.locsyms);
    free(scratch);
  }
};
cookie_cache *active_cache = nullptr;

// The sections of the collectable inputs in link order, taken from their
// lists once: the walks of a collection run over this array, whose loads,
// unlike a list's, do not wait on one another.
struct section_walk {
  std::vector<asection *> sections;
  std::vector<std::pair<xol *, size_t>> inputs;  // an input, the index of its first section

  // Input K's sections are sections[begin(K), end(K)).
  size_t begin(size_t k) const { return inputs[k].second; }
  size_t end(size_t k) const { return k + 1 < inputs.size() ? inputs[k + 1].second : sections.size(); }
};
section_walk *active_walk = nullptr;

// The walks over a collection's sections wait on memory: each section's
// record and ELF data lie far from the last one's in a large arena.  They
// ask for the record of the section kFar places on and for the ELF data of
// the one kNear places on, whose record has come in by then.
constexpr size_t kFar = 16, kNear = 8;
inline void ask_ahead(asection *const *secs, size_t i, size_t n, bool elf_data) {
  if (i + kFar < n) {
    const asection *s = secs[i + kFar];
    __builtin_prefetch(&s->flags);
    __builtin_prefetch(&s->backend_data);
  }
  if (elf_data && i + kNear < n)
    if (const void *esd = secs[i + kNear]->backend_data)
      __builtin_prefetch(esd);
}

// While an input's list is followed, the record guessed kFar strides on is
// asked for.
inline void ask_along_list(const asection *s) {
  if (const asection *next = s->next)
    __builtin_prefetch(reinterpret_cast<const void *>(_xol_section_guess_ahead(s, next, kFar)));
}

// A cookie over SEC's relocations; release it with release_cookie.  With
// KEEP the relocations read stay cached on the section: those of an
// .eh_frame, which the marking walks once for each code section with
// FDEs.  The others are cached only as the link asks (keep_read_data).
bool section_cookie(xol_link_context *info, asection *sec, reloc_cookie *c, bool keep) {
  if (!active_cache)
    return init_reloc_cookie_for_section(c, info, sec);
  reloc_cookie *syms = active_cache->symbols_of(sec->owner);
  if (!syms)
    return false;
  *c = *syms;
  c->rels = nullptr;
  if (sec->reloc_count) {
    bool kept = keep || info->keep_read_data;
    elf_host_rela *into =
        kept ? nullptr
             : active_cache->scratch_for(uint64_t(sec->reloc_count) *
                                         elf_class_sizes(sec->owner)->relocs_per_external);
    c->rels = _xol_elf_link_read_relocs(sec->owner, sec, nullptr, into, kept);
    if (!c->rels)
      return false;
  }
  c->rel = c->rels;
  c->relend = c->rels ? c->rels + sec->reloc_count : nullptr;
  return true;
}

void release_cookie(reloc_cookie *c, asection *sec) {
  if (!active_cache) {
    fini_reloc_cookie(c, sec->owner, sec);
    return;
  }
  elf_section_link_data *lp = elf_section_link_part(sec);
  if (c->rels && c->rels != active_cache->scratch && (!lp || c->rels != lp->kept_relocs))
    free(c->rels);
  c->rels = nullptr;
}

// Marking recurses along relocations, groups and FDEs; the sections met
// while a marking runs wait on this list instead of the stack, so that long
// chains of references cannot exhaust it.  Each section's mark is set
// before it waits, so each is processed once.
struct marking_state {
  bool active = false;
  bool failed = false;
  std::vector<std::pair<asection *, elf_gc_mark_hook_fn>> pending;
};
marking_state marking;


// The section after SEC of the same name: the rest of its input, then the
// later inputs in link order.
asection *next_section_named(asection *sec) { return xol_get_next_section_by_name(sec->owner, sec); }

// A global symbol the adding pass left without an entry of its own (a copy
// that gave way to an earlier definition) stands for the entry of its name.
elf_link_entry *entry_by_name(xol_link_context *info, xol *in, uint64_t index) {
  elf_host_shdr *symtab = &elf_private(in)->symbol_table_header;
  elf_host_sym sym;
  if (!xol_elf_get_elf_syms(in, symtab, 1, index, &sym, nullptr, nullptr))
    return nullptr;
  const char *name = xol_elf_sym_name(in, symtab, &sym, nullptr);
  if (!name || !*name)
    return nullptr;
  return reinterpret_cast<elf_link_entry *>(
      xol_link_hash_lookup(info->link_table, name, false, false, false));
}


// Whether a relocation's symbol index lies in its input's symbol table:
// asked of the table at each relocation, or of a bound taken once for a
// section's walk.
struct symbols_of_table {
  const xol *in;
  bool operator()(uint64_t index) const { return symbol_index_in_table(in, index); }
};
struct symbols_below {
  uint64_t bound;
  bool operator()(uint64_t index) const { return index < bound; }
};
uint64_t symbol_index_bound(const xol *in) {
  const uint64_t entry_size = elf_class_sizes(in)->sym_entry_size;
  return entry_size ? std::min(elf_private(in)->symbol_table_header.size / entry_size,
                               uint64_t(1) << 32)
                    : 0;
}

// The section the relocation at COOKIE's position keeps, its symbol marked.
template <typename InTable>
[[gnu::always_inline]] inline asection *mark_rsec(xol_link_context *info, asection *sec,
                                                  elf_gc_mark_hook_fn hook, reloc_cookie *cookie,
                                                  bool *start_stop, InTable in_table) {
  uint64_t r_symndx = cookie->rel->info >> cookie->r_sym_shift;
  if (r_symndx == 0)
    return nullptr;
  // Every index below the first global one is a local symbol, whatever its
  // binding says: there is no global entry for it.
  if (r_symndx < cookie->locsymcount &&
      (r_symndx < cookie->extsymoff ||
       ELF_ST_BIND(cookie->locsyms[r_symndx].info) == STB_LOCAL))
    return hook(sec, info, cookie->rel, nullptr, &cookie->locsyms[r_symndx]);
  elf_link_entry *h = nullptr;
  if (cookie->sym_hashes && r_symndx >= cookie->extsymoff && in_table(r_symndx)) {
    h = cookie->sym_hashes[r_symndx - cookie->extsymoff];
    if (!h)
      h = entry_by_name(info, cookie->owner, r_symndx);
  }
  if (!h) {
    fatal(info, _("%F%P: corrupt input: %pB\n"), sec->owner);
    return nullptr;
  }
  h = elf_follow_link(h);
  h->gc_marked = 1;
  // The weak-alias chain ends at the real definition.
  elf_link_entry *a = h;
  for (unsigned n = 0; a->weak_alias_flag && a->alias_or_hash.alias && n < 1024; n++) {
    a = a->alias_or_hash.alias;
    a->gc_marked = 1;
  }
  if (start_stop && h->section_start_stop) {
    auto *s = static_cast<asection *>(h->vtable_or_section);
    *start_stop = s && !s->gc_keep;
    return s;
  }
  return hook(sec, info, cookie->rel, h, nullptr);
}

// Marks what the relocation at COOKIE's position keeps.
template <typename InTable>
[[gnu::always_inline]] inline bool mark_reloc(xol_link_context *info, asection *sec,
                                              elf_gc_mark_hook_fn hook, reloc_cookie *cookie,
                                              InTable in_table) {
  bool start_stop = false;
  asection *rsec = mark_rsec(info, sec, hook, cookie, &start_stop, in_table);
  while (rsec) {
    if (!rsec->gc_keep) {
      xol *owner = rsec->owner;
      if (!owner || !xol_is_elf(owner) || (owner->file_flags & XF_DYNAMIC))
        rsec->gc_keep = 1;
      else if (!_xol_elf_gc_mark(info, rsec, hook))
        return false;
    }
    if (!start_stop || !rsec->owner)
      break;
    rsec = next_section_named(rsec);
  }
  return true;
}

bool mark_section_refs(xol_link_context *info, asection *sec, elf_gc_mark_hook_fn hook) {
  asection *group_next = next_in_group(sec);
  if (group_next && !group_next->gc_keep && !_xol_elf_gc_mark(info, group_next, hook))
    return false;
  xol *in = sec->owner;
  asection *eh_frame = elf_private(in)->gc_eh_frame_section;
  if ((sec->flags & SF_RELOC) && sec->reloc_count && sec != eh_frame) {
    reloc_cookie cookie;
    if (!section_cookie(info, sec, &cookie, false))
      return false;
    // The walk's own copy, whose fields can stay in registers; the symbol
    // bound is taken once.
    reloc_cookie c = cookie;
    const symbols_below in_table{symbol_index_bound(c.owner)};
    bool ok = true;
    for (; ok && c.rel < c.relend; c.rel++)
      ok = mark_reloc(info, sec, hook, &c, in_table);
    release_cookie(&cookie, sec);
    if (!ok)
      return false;
  }
  elf_private_section_data *esd = elf_section_private(sec);
  if (eh_frame && esd && esd->eh_frame_chain) {
    reloc_cookie cookie;
    if (!section_cookie(info, eh_frame, &cookie, true))
      return false;
    bool ok = _xol_elf_gc_mark_fdes(info, sec, eh_frame, hook, &cookie);
    release_cookie(&cookie, eh_frame);
    if (!ok)
      return false;
  }
  elf_section_link_data *lp = esd ? esd->link_part : nullptr;
  if (lp && lp->eh_frame_entry && !lp->eh_frame_entry->gc_keep)
    return _xol_elf_gc_mark(info, lp->eh_frame_entry, hook);
  return true;
}

bool is_common_definition(const elf_link_entry *h) {
  return !h->defined_regular && !h->defined_dynamic && h->root.kind == link_hash_defined;
}

// The link hash traversals run over xol_link_entry records; these adapt
// the ELF routines.
template <bool (*F)(elf_link_entry *, void *)> bool on_elf_entry(xol_link_entry *h, void *d) {
  return F(reinterpret_cast<elf_link_entry *>(h), d);
}

struct mark_dynamic_state {
  bool (*routine)(elf_link_entry *, void *);
  xol_link_context *info;
};
bool mark_dynamic_entry(xol_link_entry *h, void *d) {
  auto *st = static_cast<mark_dynamic_state *>(d);
  return st->routine(reinterpret_cast<elf_link_entry *>(h), st->info);
}

/* ------------------------------------------------------------------ */
/* Virtual tables.                                                      */

// What the link knows of one virtual table's slots: a flag per used slot
// (heap) and the table it inherits from.
struct vtable_usage {
  uint64_t size;     // bytes of the table the flags cover
  uint32_t *used;    // used[0]: merged with the parent's; slot i is used[i + 1]
  void *parent;      // the parent's entry; null: none recorded; no_parent: none
  uint64_t slot;     // bytes per slot
};
void *const no_parent = reinterpret_cast<void *>(~uintptr_t(0));

vtable_usage *usage_of(const elf_link_entry *h) {
  return h->section_start_stop ? nullptr : static_cast<vtable_usage *>(h->vtable_or_section);
}

vtable_usage *make_usage(xol *input, elf_link_entry *h) {
  if (vtable_usage *u = usage_of(h))
    return u;
  if (h->section_start_stop)
    return nullptr;
  auto *u = static_cast<vtable_usage *>(xol_zalloc(input, sizeof(vtable_usage)));
  if (!u)
    return nullptr;
  u->slot = uint64_t(1) << elf_class_sizes(input)->file_align_log2;
  h->vtable_or_section = u;
  return u;
}

uint64_t slot_count(const vtable_usage *u) { return u->used ? u->size / u->slot : 0; }

// Slot-flag arrays on the heap, in every link of the process: while there
// are none, freeing them need not visit a table's entries.
std::atomic<uint64_t> usage_arrays{0};

// Grows U's flags to cover N slots; the new ones are clear.
bool grow_usage(vtable_usage *u, uint64_t n) {
  uint64_t old_n = u->used ? slot_count(u) + 1 : 0;
  if (u->used && n + 1 <= old_n)
    return true;
  auto *grown = static_cast<uint32_t *>(realloc(u->used, (n + 1) * sizeof(uint32_t)));
  if (!grown) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  memset(grown + old_n, 0, (n + 1 - old_n) * sizeof(uint32_t));
  if (!u->used)
    usage_arrays.fetch_add(1, std::memory_order_relaxed);
  u->used = grown;
  u->size = n * u->slot;
  return true;
}

constexpr unsigned kVtInherit = 250, kVtEntry = 251;

// Whether a relocation of S may be of the two vtable kinds, from the low
// byte of each stored entry's type, without reading the relocations in:
// true too where the stored entries cannot be looked at in place.
// The byte of a stored relocation entry that holds the low byte of its
// type: the type is the low 32 bits of a 64-bit info word, the low 8 of a
// 32-bit one; the info word follows the offset.
uint64_t type_byte_at(const xol *in) {
  bool is64 = elf_class_sizes(in)->arch_bits == 64;
  bool big = in->target->data_order == XOL_ENDIAN_BIG;
  return is64 ? (big ? 15 : 8) : (big ? 7 : 4);
}

// One input's stored bytes for the look at its relocation tables: the
// whole file where the cache holds it, taken once for all its sections.
struct stored_input {
  xol *in;
  uint64_t type_at;            // type_byte_at(in)
  const unsigned char *bytes;  // null: each table is asked for by itself
  uint64_t size;
};

stored_input look_at_input(xol *in) {
  stored_input v{in, type_byte_at(in), nullptr, xol_get_file_size(in)};
  if (v.size)
    v.bytes = _xol_held_in_place(in, 0, v.size);
  return v;
}

// Whether the SIZE bytes at OFFSET of the input, entries of ENTSIZE bytes,
// may hold a relocation of the two vtable kinds: true too where the
// entries cannot be looked at in place.
bool stored_vtable_relocs(const stored_input &v, uint64_t offset, uint64_t size,
                          uint64_t entsize) {
  const uint64_t at = v.type_at;
  if (entsize <= at)
    return true;
  // Looked at where they lie at any size: the large tables are read in
  // (and kept) only when one of them holds such an entry.
  const unsigned char *bytes = v.bytes && offset <= v.size && size <= v.size - offset
                                   ? v.bytes + offset
                                   : _xol_held_in_place(v.in, offset, size);
  if (!bytes)
    return true;
  // The two kinds differ in the low bit only: a byte is one of them when
  // it reads kVtEntry with that bit set.  Four entries a step.
  static_assert((kVtInherit | 1) == kVtEntry && (kVtInherit & 1) == 0);
  auto vtable_kind = [](unsigned char b) -> unsigned { return (b | 1) == kVtEntry; };
  const uint64_t n = size / entsize;
  const unsigned char *p = bytes + at;
  // First the bytes together: a table holds one of the two kinds only
  // when they have every bit of kVtInherit between them, which the small
  // numbers of the usual kinds never give.
  unsigned seen = 0;
  for (uint64_t k = 0; k < n; k++)
    seen |= p[k * entsize];
  if ((seen & kVtInherit) != kVtInherit)
    return false;
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4, p += 4 * entsize)
    if (vtable_kind(p[0]) | vtable_kind(p[entsize]) | vtable_kind(p[2 * entsize]) |
        vtable_kind(p[3 * entsize]))
      return true;
  for (; i < n; i++, p += entsize)
    if (vtable_kind(*p))
      return true;
  return false;
}

bool may_have_vtable_relocs(const stored_input &v, const asection *s) {
  const elf_private_section_data *esd = elf_section_private(s);
  if (!esd)
    return true;
  for (const elf_host_shdr *h : {esd->rel.header, esd->rela.header})
    if (h && stored_vtable_relocs(v, h->offset, h->size, h->entsize))
      return true;
  return false;
}

// Records the vtable-inherit and vtable-entry relocations of the inputs;
// *RECORDED counts them.  The relocation scan runs after the collection,
// so the collection enters these two kinds itself.  Only the sections
// that may hold one are read in here: the marking reads (and keeps) the
// relocations of the sections it reaches.
bool record_vtable_relocs(xol *out, const section_walk &walk, uint64_t *recorded) {
  unsigned machine = elf_backend(out)->machine_code;
  if (machine != EM_X86_64 && machine != EM_386 && machine != EM_IAMCU)
    return true;
  for (size_t k = 0; k < walk.inputs.size(); k++) {
    xol *in = walk.inputs[k].first;
    elf_private_data *td = elf_private(in);
    uint64_t nsyms = symbol_count(in);
    uint64_t nlocal = td->symbol_table_header.info < nsyms ? td->symbol_table_header.info : nsyms;
    bool is64 = elf_class_sizes(in)->arch_bits == 64;
    const stored_input stored = look_at_input(in);
    for (size_t i = walk.begin(k), end = walk.end(k); i < end; i++) {
      ask_ahead(walk.sections.data(), i, end, true);
      // The relocation headers of the section a few places on.
      if (i + kNear / 2 < end)
        if (const elf_private_section_data *esd = elf_section_private(walk.sections[i + kNear / 2]))
          for (const elf_host_shdr *h : {esd->rel.header, esd->rela.header})
            if (h)
              __builtin_prefetch(&h->offset);
      asection *s = walk.sections[i];
      if (!(s->flags & SF_RELOC) || !s->reloc_count || (s->flags & SF_EXCLUDE) ||
          !may_have_vtable_relocs(stored, s))
        continue;
      elf_host_rela *rels = _xol_elf_link_read_relocs(in, s, nullptr, nullptr, true);
      if (!rels)
        return false;
      for (uint32_t r = 0; r < s->reloc_count; r++) {
        unsigned type = is64 ? elf64_r_type(rels[r].info) : elf32_r_type(rels[r].info);
        if (type != kVtInherit && type != kVtEntry)
          continue;
        uint64_t sym = is64 ? elf64_r_sym(rels[r].info) : elf32_r_sym(rels[r].info);
        elf_link_entry *h = nullptr;
        if (sym >= nlocal && sym < nsyms && td->global_symbol_entries)
          h = elf_follow_link(td->global_symbol_entries[sym - nlocal]);
        // i386 relocations carry no addend: the slot's offset stands in the
        // offset of its entry record.
        bool ok = type == kVtInherit
                      ? xol_elf_gc_record_vtinherit(in, s, h, rels[r].offset)
                      : xol_elf_gc_record_vtentry(in, s, h,
                                                  machine == EM_X86_64 ? rels[r].addend
                                                                       : rels[r].offset);
        if (!ok)
          return false;
        ++*recorded;
      }
    }
  }
  return true;
}

bool free_vtable_usage(xol_link_entry *root, void *) {
  auto *h = reinterpret_cast<elf_link_entry *>(root);
  if (vtable_usage *u = usage_of(h)) {
    if (u->used)
      usage_arrays.fetch_sub(1, std::memory_order_relaxed);
    free(u->used);
    u->used = nullptr;
    u->size = 0;
  }
  return true;
}

/* ------------------------------------------------------------------ */
/* GOT offsets.                                                         */

struct got_allocation {
  xol *out;
  xol_link_context *info;
  uint64_t offset;
};

// The extra marks of one input whose sections are SECS[0, N), in list order.
bool mark_extra_of_input(xol_link_context *info, elf_gc_mark_hook_fn hook, xol *in,
                         asection *const *secs, size_t n) {
  // The sections named "__patchable_function_entries" without a linked-to
  // section, from the input's table of names rather than from every name.
  std::vector<asection *> unlinked_patchable;
  for (asection *s = xol_get_section_by_name(in, "__patchable_function_entries"); s;
       s = xol_get_next_section_by_name(nullptr, s))
    if (!linked_to(s))
      unlinked_patchable.push_back(s);
  bool some_kept = false, debug_fragments = false, kept_debug = false;
  for (size_t i = 0; i < n; i++) {
    ask_ahead(secs, i, n, true);
    asection *s = secs[i];
    if (s->flags & SF_LINKER_CREATED) {
      s->gc_keep = 1;
    } else if (s->gc_keep && (s->flags & SF_ALLOC) && section_type(s) != SHT_NOTE) {
      some_kept = true;
    } else if (!s->gc_keep) {
      // A section goes with the sections it is linked to.  Input reading
      // refuses loops, but the walk is bounded all the same.
      unsigned depth = 0;
      for (asection *u = linked_to(s); u && depth <= in->section_count; u = linked_to(u)) {
        depth++;
        if (u->gc_keep) {
          if (!_xol_elf_gc_mark(info, s, hook))
            return false;
          break;
        }
      }
    }
    if (!debug_fragments && (s->flags & SF_DEBUGGING) &&
        strncmp(s->name, ".debug_line.", 12) == 0)
      debug_fragments = true;
    else if (!unlinked_patchable.empty() &&
             std::find(unlinked_patchable.begin(), unlinked_patchable.end(), s) !=
                 unlinked_patchable.end())
      return fatal(info, _("%F%P: %pB(%pA): error: need linked-to section for --gc-sections\n"),
                   in, s);
  }
  // Without kept code the input's debugging and other unloaded sections
  // go too.
  if (!some_kept)
    return true;
  // The records came in for the loop above.
  for (size_t i = 0; i < n; i++) {
    asection *s = secs[i];
    if (group_section(s)) {
      asection *first = next_in_group(s);
      bool all_debug = first != nullptr, all_unloaded = first != nullptr;
      unsigned k = 0;
      for (asection *m = first; m && k <= in->section_count; k++) {
        all_debug = all_debug && (m->flags & SF_DEBUGGING);
        all_unloaded = all_unloaded && !(m->flags & (SF_ALLOC | SF_LOAD | SF_RELOC));
        m = next_in_group(m);
        if (m == first)
          break;
      }
      if (all_debug || all_unloaded) {
        k = 0;
        for (asection *m = first; m && k <= in->section_count; k++) {
          m->gc_keep = 1;
          m = next_in_group(m);
          if (m == first)
            break;
        }
      }
    } else if (!s->gc_keep &&
               ((s->flags & SF_DEBUGGING) || !(s->flags & (SF_ALLOC | SF_LOAD | SF_RELOC))) &&
               !next_in_group(s) && !linked_to(s)) {
      s->gc_keep = 1;
    }
    if (s->gc_keep && (s->flags & SF_DEBUGGING))
      kept_debug = true;
  }
  // A line-table fragment named after a code section that goes, goes
  // with it.
  if (debug_fragments)
    for (size_t i = 0; i < n; i++) {
      asection *code = secs[i];
      if (!(code->flags & SF_CODE) || code->gc_keep)
        continue;
      size_t ilen = strlen(code->name);
      for (size_t j = 0; j < n; j++) {
        asection *d = secs[j];
        if (!(d->flags & SF_DEBUGGING) || !d->gc_keep)
          continue;
        size_t dlen = strlen(d->name);
        if (dlen > ilen && strcmp(d->name + dlen - ilen, code->name) == 0)
          d->gc_keep = 0;
      }
    }
  // Kept debugging sections keep the debugging sections they refer to.
  if (kept_debug)
    for (size_t i = 0; i < n; i++) {
      asection *s = secs[i];
      if ((s->flags & SF_DEBUGGING) && s->gc_keep &&
          !_xol_elf_gc_mark(info, s, elf_gc_mark_debug_section))
        return false;
    }
  return true;
}

}  // namespace

namespace elflink {

void free_vtable_records(elf_link_hash_table *t) {
  if (usage_arrays.load(std::memory_order_relaxed) != 0)
    xol_link_hash_traverse(&t->root, free_vtable_usage, nullptr);
}

}  // namespace elflink

extern "C" {

/* ------------------------------------------------------------------ */
/* Marking.                                                             */

bool _xol_elf_gc_mark(xol_link_context *info, asection *sec, elf_gc_mark_hook_fn hook) {
  sec->gc_keep = 1;
  if (!sec->owner || !xol_is_elf(sec->owner) || !elf_private(sec->owner) ||
      !elf_section_private(sec))
    return true;
  if (marking.active) {
    marking.pending.push_back({sec, hook});
    return !marking.failed;
  }
  marking.active = true;
  marking.failed = false;
  marking.pending.push_back({sec, hook});
  while (!marking.pending.empty() && !marking.failed) {
    auto [s, h] = marking.pending.back();
    marking.pending.pop_back();
    if (!mark_section_refs(info, s, h))
      marking.failed = true;
  }
  marking.pending.clear();
  marking.active = false;
  return !marking.failed;
}

// The other callers' forms of the marking of one relocation: the symbol
// index is checked against the owner's table at each call.  Inlined where
// the link-time optimizer can (the .eh_frame parse calls the second once
// per FDE).
__attribute__((always_inline)) bool _xol_elf_gc_mark_reloc(xol_link_context *info,
                                                           asection *sec,
                                                           elf_gc_mark_hook_fn hook,
                                                           reloc_cookie *cookie) {
  return mark_reloc(info, sec, hook, cookie, symbols_of_table{cookie->owner});
}

__attribute__((always_inline)) asection *_xol_elf_gc_mark_rsec(xol_link_context *info,
                                                               asection *sec,
                                                               elf_gc_mark_hook_fn hook,
                                                               reloc_cookie *cookie,
                                                               bool *start_stop) {
  return mark_rsec(info, sec, hook, cookie, start_stop, symbols_of_table{cookie->owner});
}

asection *_xol_elf_gc_mark_hook(asection *sec, xol_link_context *, elf_host_rela *,
                                elf_link_entry *h, elf_host_sym *sym) {
  if (h) {
    switch (h->root.kind) {
      case link_hash_defined:
      case link_hash_weak_defined:
        return h->root.u.def.section;
      case link_hash_common:
        return h->root.u.c.p ? h->root.u.c.p->section : nullptr;
      default:
        return nullptr;
    }
  }
  if (!sym)
    return nullptr;
  return xol_section_from_elf_index(sec->owner, sym->shndx);
}

asection *elf_gc_mark_debug_section(asection *sec, xol_link_context *, elf_host_rela *,
                                    elf_link_entry *h, elf_host_sym *sym) {
  asection *s = nullptr;
  if (h) {
    if (elf_entry_is_defined(h))
      s = h->root.u.def.section;
  } else if (sym) {
    s = xol_section_from_elf_index(sec->owner, sym->shndx);
  }
  return s && (s->flags & SF_DEBUGGING) ? s : nullptr;
}

bool _xol_elf_gc_mark_extra_sections(xol_link_context *info, elf_gc_mark_hook_fn hook) {
  // Within a collection the sections come from its array; else from the
  // inputs' lists.
  if (const section_walk *walk = active_walk) {
    for (size_t k = 0; k < walk->inputs.size(); k++)
      if (!mark_extra_of_input(info, hook, walk->inputs[k].first,
                               walk->sections.data() + walk->begin(k),
                               walk->end(k) - walk->begin(k)))
        return false;
    return true;
  }
  std::vector<asection *> secs;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!collectable_input(in))
      continue;
    secs.clear();
    for (asection *s = in->first_section; s; s = s->next)
      secs.push_back(s);
    if (!mark_extra_of_input(info, hook, in, secs.data(), secs.size()))
      return false;
  }
  return true;
}

bool xol_elf_gc_mark_dynamic_ref_symbol(elf_link_entry *h, void *data) {
  auto *info = static_cast<xol_link_context *>(data);
  if (!elf_entry_is_defined(h))
    return true;
  uint8_t vis = elf_entry_visibility(h);
  bool listed = false;
  if (h->dynamic_list_member && info->dynamic_symbol_list && info->dynamic_symbol_list->match)
    listed = info->dynamic_symbol_list->match(&info->dynamic_symbol_list->patterns, nullptr,
                                              elf_entry_name(h)) != nullptr;
  bool keep =
      (h->referenced_dynamic && !h->made_local) ||
      ((h->defined_regular || is_common_definition(h)) && vis != STV_INTERNAL &&
       vis != STV_HIDDEN &&
       (!xol_link_executable(info) || info->export_all_dynamic || info->gc_keep_exported ||
        listed) &&
       (h->version_state == VERSION_DEFAULT || h->version_state == VERSION_HIDDEN ||
        !xol_hide_sym_by_version(info->version_script, elf_entry_name(h))));
  if (keep && h->root.u.def.section)
    h->root.u.def.section->flags |= SF_KEEP;
  return true;
}

void _xol_elf_gc_keep(xol_link_context *info) {
  for (xol_gc_root *r = info->gc_root_symbols; r; r = r->next) {
    if (!r->name)
      continue;
    auto *h = reinterpret_cast<elf_link_entry *>(
        xol_link_hash_lookup(info->link_table, r->name, false, false, false));
    if (!h || !elf_entry_is_defined(h))
      continue;
    asection *s = h->root.u.def.section;
    if (s && !xol_is_abs_section(s) && !xol_is_und_section(s))
      s->flags |= SF_KEEP;
  }
}

/* ------------------------------------------------------------------ */
/* Collection.                                                          */

bool xol_elf_gc_sections(xol *out, xol_link_context *info) {
  const elf_backend_table *be = elf_backend(out);
  if (!elf_backend_flag(be, EBF_GC_CAPABLE) || !is_elf_link_table(info->link_table)) {
    _xol_error_handler(_("warning: gc-sections option ignored"));
    return true;
  }
  elf_link_hash_table *t = elf_link_table(info);
  if (be->gc_keep)
    be->gc_keep(info);
  else
    _xol_elf_gc_keep(info);

  cookie_cache cache;
  cache.info = info;
  active_cache = &cache;
  section_walk walk;
  // Sized once: the array of a large link is megabytes.
  size_t input_count = 0, section_count = 0;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next))
    if (collectable_input(in)) {
      input_count++;
      section_count += in->section_count;
    }
  walk.inputs.reserve(input_count);
  walk.sections.reserve(section_count);
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!collectable_input(in))
      continue;
    walk.inputs.push_back({in, walk.sections.size()});
    for (asection *s = in->first_section; s; s = s->next) {
      ask_along_list(s);
      walk.sections.push_back(s);
    }
  }
  active_walk = &walk;
  struct deactivate {
    ~deactivate() {
      active_cache = nullptr;
      active_walk = nullptr;
    }
  } deactivate_on_return;

  // .eh_frame first: kept code keeps what its FDEs name, FDE by FDE.
  begin_eh_frame_editing(info);
  if (info->eh_frame_hdr_kind != 2)
    for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
      if (!collectable_input(in))
        continue;
      for (asection *s = xol_get_section_by_name(in, ".eh_frame"); s;
           s = xol_get_next_section_by_name(nullptr, s)) {
        reloc_cookie cookie;
        if (!section_cookie(info, s, &cookie, true))
          break;
        _xol_elf_parse_eh_frame(in, info, s, &cookie);
        if (s->info_kind == SEC_INFO_EH_FRAME && !(s->flags & SF_LINKER_CREATED))
          elf_private(in)->gc_eh_frame_section = s;
        release_cookie(&cookie, s);
      }
    }

  // Unused virtual-table slots keep nothing.  Without any record the
  // traversals would find nothing to do.
  uint64_t vtable_records = 0;
  if (!record_vtable_relocs(out, walk, &vtable_records))
    return false;
  if (vtable_records) {
    bool ok = true;
    xol_link_hash_traverse(info->link_table,
                           on_elf_entry<elf_gc_propagate_vtable_entries_used>, &ok);
    if (ok)
      xol_link_hash_traverse(info->link_table, on_elf_entry<elf_gc_smash_unused_vtentry_relocs>,
                             &ok);
    xol_link_hash_traverse(info->link_table, free_vtable_usage, nullptr);
    if (!ok)
      return false;
  }

  // Symbols the dynamic linker may look for.  The dynamic sections of this
  // system are made when they are sized, after the collection: a link that
  // will make them counts as one that has.
  if (t->dynamic_sections_made || link_is_dynamic(info) || info->gc_keep_exported) {
    mark_dynamic_state st{be->gc_mark_dynamic_ref_symbol ? be->gc_mark_dynamic_ref_symbol
                                                         : xol_elf_gc_mark_dynamic_ref_symbol,
                          info};
    xol_link_hash_traverse(info->link_table, mark_dynamic_entry, &st);
  }

  // The roots, and everything they reach.
  elf_gc_mark_hook_fn hook = be->gc_mark_hook ? be->gc_mark_hook : _xol_elf_gc_mark_hook;
  auto root_input = [&](xol *in) {
    return collectable_input(in) && elf_private(in)->kind == t->target_kind_id &&
           (!be->relocs_compatible || be->relocs_compatible(in->target, out->target));
  };
  for (size_t k = 0; k < walk.inputs.size(); k++) {
    if (!root_input(walk.inputs[k].first))
      continue;
    for (size_t i = walk.begin(k), end = walk.end(k); i < end; i++) {
      asection *s = walk.sections[i];
      if (s->gc_keep || (s->flags & SF_EXCLUDE))
        continue;
      uint32_t type = section_type(s);
      bool root = (s->flags & SF_KEEP) ||
                  (xol_link_relocatable(info) &&
                   (type == SHT_PREINIT_ARRAY || type == SHT_INIT_ARRAY ||
                    type == SHT_FINI_ARRAY)) ||
                  (type == SHT_NOTE && !next_in_group(s));
      if (root && !_xol_elf_gc_mark(info, s, hook))
        return false;
    }
  }
  bool extra = be->gc_mark_extra_sections ? be->gc_mark_extra_sections(info, hook)
                                          : _xol_elf_gc_mark_extra_sections(info, hook);
  if (!extra)
    return false;

  // The sweep.
  for (size_t k = 0; k < walk.inputs.size(); k++) {
    xol *in = walk.inputs[k].first;
    if (!root_input(in))
      continue;
    for (size_t i = walk.begin(k), end = walk.end(k); i < end; i++) {
      ask_ahead(walk.sections.data(), i, end, false);
      asection *s = walk.sections[i];
      if (group_section(s) && next_in_group(s))
        s->gc_keep = next_in_group(s)->gc_keep;
      if (s->gc_keep || (s->flags & SF_EXCLUDE))
        continue;
      s->flags |= SF_EXCLUDE;
      if (info->report_removed_sections && s->size)
        _xol_error_handler(_("removing unused section '%pA' in file '%pB'"), s, in);
    }
  }
  return true;
}

/* ------------------------------------------------------------------ */
/* Virtual tables.                                                      */

bool xol_elf_gc_record_vtinherit(xol *input, asection *sec, elf_link_entry *parent,
                                 xol_vma offset) {
  elf_private_data *td = elf_private(input);
  uint64_t nsyms = symbol_count(input);
  uint64_t nlocal = td->symbol_table_header.info < nsyms ? td->symbol_table_header.info : nsyms;
  uint64_t nglobal = td->unordered_symbols ? nsyms : nsyms - nlocal;
  elf_link_entry *child = nullptr;
  for (uint64_t i = 0; td->global_symbol_entries && i < nglobal && !child; i++) {
    elf_link_entry *h = td->global_symbol_entries[i];
    if (h && elf_entry_is_defined(h) && h->root.u.def.section == sec &&
        h->root.u.def.value == offset)
      child = h;
  }
  if (!child) {
    _xol_error_handler(_("%pB: %pA+%#lx: no symbol found for INHERIT"), input, sec,
                       static_cast<unsigned long>(offset));
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  vtable_usage *u = make_usage(input, child);
  if (!u)
    return false;
  u->parent = parent ? static_cast<void *>(parent) : no_parent;
  return true;
}

bool xol_elf_gc_record_vtentry(xol *input, asection *sec, elf_link_entry *h, xol_vma addend) {
  auto corrupt = [&]() {
    _xol_error_handler(_("%pB: section '%pA': corrupt VTENTRY entry"), input, sec);
    xol_set_error(xol_error_bad_value);
    return false;
  };
  if (!h)
    return corrupt();
  vtable_usage *u = make_usage(input, h);
  if (!u)
    return h->section_start_stop ? corrupt() : false;
  const uint64_t slot = u->slot;
  // The flag array is sized from the addend: one so large that the size
  // would wrap, or that no array could hold, is a corrupt record.
  if (addend >= (uint64_t(1) << 32) * slot)
    return corrupt();
  if (addend >= u->size || !u->used) {
    uint64_t size = elf_entry_is_undefined(h) || addend >= h->symbol_size ? addend + slot
                                                                             : h->symbol_size;
    size = (size + slot - 1) & ~(slot - 1);
    if (size / slot >= (uint64_t(1) << 32))
      return corrupt();
    if (!grow_usage(u, size / slot))
      return false;
  }
  u->used[addend / slot + 1] = 1;
  return true;
}

bool elf_gc_propagate_vtable_entries_used(elf_link_entry *h, void *okp) {
  // The chain of tables up to the first one merged already or without a
  // parent, merged from the top down.  A table is marked merged before its
  // parents are looked at, so a loop of parents ends where it closes.
  std::vector<elf_link_entry *> chain;
  for (elf_link_entry *e = h; e;) {
    vtable_usage *u = usage_of(e);
    if (!u || !u->parent || u->parent == no_parent || (u->used && u->used[0]))
      break;
    if (!grow_usage(u, slot_count(u))) {
      *static_cast<bool *>(okp) = false;
      return false;
    }
    u->used[0] = 1;
    chain.push_back(e);
    e = static_cast<elf_link_entry *>(u->parent);
  }
  for (size_t i = chain.size(); i-- > 0;) {
    vtable_usage *u = usage_of(chain[i]);
    // A parent without recorded slots (or a start/stop symbol) adds none.
    vtable_usage *pu = usage_of(static_cast<elf_link_entry *>(u->parent));
    uint64_t pn = pu && pu->used ? slot_count(pu) : 0;
    if (!pn)
      continue;
    if (!grow_usage(u, pn)) {
      *static_cast<bool *>(okp) = false;
      return false;
    }
    for (uint64_t k = 1; k <= pn; k++)
      u->used[k] |= pu->used[k];
  }
  return true;
}

bool elf_gc_smash_unused_vtentry_relocs(elf_link_entry *h, void *okp) {
  vtable_usage *u = usage_of(h);
  if (!u || !u->parent)
    return true;
  if (!elf_entry_is_defined(h)) {
    xol_assert("elflink", __LINE__);
    return true;
  }
  asection *sec = h->root.u.def.section;
  if (!sec || !sec->owner || !xol_is_elf(sec->owner) || !sec->reloc_count)
    return true;
  elf_host_rela *rels = _xol_elf_link_read_relocs(sec->owner, sec, nullptr, nullptr, true);
  if (!rels) {
    *static_cast<bool *>(okp) = false;
    return false;
  }
  uint64_t lo = h->root.u.def.value, hi = lo + h->symbol_size, n = slot_count(u);
  for (uint32_t i = 0; i < sec->reloc_count; i++) {
    elf_host_rela &r = rels[i];
    if (r.offset < lo || r.offset >= hi)
      continue;
    uint64_t slot = (r.offset - lo) / u->slot;
    if (slot >= n || !u->used[slot + 1])
      r.offset = r.info = 0, r.addend = 0;
  }
  return true;
}

/* ------------------------------------------------------------------ */
/* Start and stop symbols; the symbol sweep.                            */

xol_link_entry *xol_elf_define_start_stop(xol_link_context *info, const char *symbol,
                                          asection *sec) {
  if (!is_elf_link_table(info->link_table))
    return nullptr;
  auto *h = reinterpret_cast<elf_link_entry *>(
      xol_link_hash_lookup(info->link_table, symbol, false, false, true));
  if (!h)
    return nullptr;
  bool undefined =
      h->root.kind == link_hash_undefined || h->root.kind == link_hash_weak_undefined;
  if (!undefined && !((h->referenced_regular || h->defined_dynamic) && !h->defined_regular &&
                      h->root.kind != link_hash_common))
    return nullptr;
  bool was_dynamic = h->referenced_dynamic || h->defined_dynamic;
  h->root.kind = link_hash_defined;
  h->root.u.def.section = sec;
  h->root.u.def.value = 0;
  h->version_info = nullptr;
  h->defined_regular = 1;
  h->defined_dynamic = 0;
  h->section_start_stop = 1;
  h->vtable_or_section = sec;
  if (symbol[0] == '.') {
    const elf_backend_table *be = elf_backend(info->output_file);
    if (be->hide_symbol)
      be->hide_symbol(info, h, true);
    else
      _xol_elf_link_hash_hide_symbol(info, h, true);
  } else {
    if (elf_entry_visibility(h) == STV_DEFAULT)
      h->elf_other = static_cast<uint8_t>((h->elf_other & ~3u) | (info->start_stop_st_other & 3u));
    if (was_dynamic && !xol_elf_link_record_dynamic_symbol(info, h))
      return nullptr;
  }
  return &h->root;
}

bool elf_gc_sweep_symbol(elf_link_entry *h, void *data) {
  auto *sweep = static_cast<elf_gc_sweep_symbol_info *>(data);
  if (h->gc_marked)
    return true;
  bool sweep_it = elf_entry_is_undefined(h) && h->root.kind != link_hash_new;
  if (elf_entry_is_defined(h)) {
    asection *s = h->root.u.def.section;
    bool kept = (h->defined_regular || is_common_definition(h)) && s && s->gc_keep;
    sweep_it = !kept;
  }
  if (sweep_it) {
    sweep->hide_symbol(sweep->info, h, true);
    h->defined_regular = 0;
    h->referenced_regular = 0;
    h->referenced_regular_strong = 0;
  }
  return true;
}

/* ------------------------------------------------------------------ */
/* Compact .eh_frame_entry sections.                                    */

bool xol_elf_parse_eh_frame_entries(xol *, xol_link_context *info) {
  if (!is_elf_link_table(info->link_table))
    return true;
  begin_eh_frame_editing(info);
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!xol_is_elf(in) || in->format != xol_object || !elf_private(in) || symbols_only(in))
      continue;
    bool any = false;
    for (asection *s = in->first_section; s && !any; s = s->next)
      any = strncmp(s->name, ".eh_frame_entry", 15) == 0;
    if (!any)
      continue;
    reloc_cookie cookie;
    if (!init_reloc_cookie(&cookie, info, in))
      return false;
    for (asection *s = in->first_section; s; s = s->next) {
      if (strncmp(s->name, ".eh_frame_entry", 15) != 0)
        continue;
      reloc_cookie c = cookie;
      c.rels = s->reloc_count ? _xol_elf_link_read_relocs(in, s, nullptr, nullptr,
                                                          info->keep_read_data)
                              : nullptr;
      if (s->reloc_count && !c.rels)
        continue;
      c.rel = c.rels;
      c.relend = c.rels ? c.rels + s->reloc_count : nullptr;
      bool ok = _xol_elf_parse_eh_frame_entry(info, s, &c);
      elf_section_link_data *lp = elf_section_link_part(s);
      if (c.rels && (!lp || c.rels != lp->kept_relocs))
        free(c.rels);
      if (!ok) {
        free(cookie.locsyms);
        return false;
      }
    }
    free(cookie.locsyms);
  }
  return true;
}

/* ------------------------------------------------------------------ */
/* GOT offsets of back ends that count GOT references.                  */

bool elf_gc_allocate_got_offsets(elf_link_entry *h, void *data) {
  auto *a = static_cast<got_allocation *>(data);
  const elf_backend_table *be = elf_backend(a->out);
  if (h->got_slot > 0) {
    h->got_slot = static_cast<int64_t>(a->offset);
    a->offset += be->got_elt_size ? be->got_elt_size(a->out, a->info, h, nullptr, 0)
                                  : elf_class_sizes(a->out)->arch_bits / 8;
  } else {
    h->got_slot = -1;
  }
  return true;
}

bool xol_elf_gc_common_finalize_got_offsets(xol *out, xol_link_context *info) {
  if (out != info->output_file)
    xol_assert("elflink", __LINE__);
  if (!is_elf_link_table(info->link_table))
    return false;
  const elf_backend_table *be = elf_backend(out);
  got_allocation a{out, info, elf_backend_flag(be, EBF_USES_GOT_PLT) ? 0 : be->got_reserved_bytes};
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!xol_is_elf(in) || in->format != xol_object || !elf_private(in))
      continue;
    uint64_t *counts = elf_private(in)->local_symbol_data;
    if (!counts)
      continue;
    // The counts were made for the symbol table's locals (see
    // local_got_offsets): an out-of-order table has no more of them.
    elf_private_data *td = elf_private(in);
    uint64_t nlocal = td->symbol_table_header.info ? td->symbol_table_header.info : 1;
    for (uint64_t i = 0; i < nlocal; i++) {
      if (static_cast<int64_t>(counts[i]) > 0) {
        counts[i] = a.offset;
        a.offset += be->got_elt_size ? be->got_elt_size(out, info, nullptr, in, i)
                                     : elf_class_sizes(out)->arch_bits / 8;
      } else {
        counts[i] = ~uint64_t(0);
      }
    }
  }
  xol_link_hash_traverse(info->link_table, on_elf_entry<elf_gc_allocate_got_offsets>, &a);
  return true;
}

bool xol_elf_gc_common_final_link(xol *out, xol_link_context *info) {
  if (!xol_elf_gc_common_finalize_got_offsets(out, info))
    return false;
  return xol_elf_final_link(out, info);
}

}  // extern "C"
