// Groups, link-once sections, mergeable sections and discarded sections in
// an ELF link: the first copy of a COMDAT group or link-once section is
// kept and later ones are discarded (a single-member group and a link-once
// section are the same thing when they define the same symbols), the kept
// copy of a discarded section is found again for relocations and links
// that still name it, mergeable sections go to the merge machinery, and
// INPUT_SECTION_FLAGS expressions match section flags.
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

#include "elflink/elf-link.h"
#include "util/radix-sort.h"

/* The per-input index of defined symbols by section that symbol matching
   uses (one heap block: a head, one element per section index, then the
   symbols).  */
struct elf_symbuf_symbol {
  uint32_t st_name;
  uint8_t st_info;
  uint8_t st_other;
};

struct elf_symbuf_index {
  elf_symbuf_symbol *ssym;   // the first symbol of this section
  uint64_t count;            // symbols of the section; in the head, elements
  uint32_t st_shndx;
};

namespace {

constexpr const char kLinkOncePrefix[] = ".gnu.linkonce.";
constexpr size_t kLinkOnceLen = sizeof kLinkOncePrefix - 1;


bool is_group_section(const asection *s) { return (s->flags & SF_GROUP) != 0; }

asection *first_member(const asection *group) {
  const elf_private_section_data *esd = elf_section_private(group);
  return esd ? esd->next_in_group : nullptr;
}

asection *next_member(const asection *m) {
  const elf_private_section_data *esd = elf_section_private(m);
  return esd ? esd->next_in_group : nullptr;
}

// Whether GROUP has exactly one member.
bool single_member_group(const asection *group) {
  asection *first = first_member(group);
  return first && next_member(first) == first;
}

void discard(asection *s, asection *kept) {
  s->out_section = xol_abs_section_ptr;
  if (kept)
    s->kept_copy = kept;
}

// Every member of GROUP (once around the circular list) is discarded with
// KEPT as kept section.
void discard_members(asection *group, asection *kept) {
  asection *first = first_member(group);
  if (!first)
    return;
  asection *m = first;
  uint64_t guard = group->owner ? uint64_t(group->owner->section_count) + 1 : 1;
  do {
    discard(m, kept);
    m = next_member(m);
  } while (m && m != first && guard-- > 0);
}

}  // namespace

extern "C" {

/* ------------------------------------------------------------------ */
/* Symbol matching.                                                     */

int elf_sort_elf_symbol(const void *a, const void *b) {
  const elf_host_sym *x = *static_cast<const elf_host_sym *const *>(a);
  const elf_host_sym *y = *static_cast<const elf_host_sym *const *>(b);
  if (x->shndx != y->shndx)
    return x->shndx < y->shndx ? -1 : 1;
  return x < y ? -1 : x > y;
}

// One symbol of a matching list: its name and where it came from.
struct elf_symbol_name_pair {
  const char *name;
  const void *sym;
  uint8_t info;
  uint8_t other;
};

int elf_sym_name_compare(const void *a, const void *b) {
  const elf_symbol_name_pair *x = static_cast<const elf_symbol_name_pair *>(a);
  const elf_symbol_name_pair *y = static_cast<const elf_symbol_name_pair *>(b);
  int r = strcmp(x->name, y->name);
  if (r)
    return r;
  return x->sym < y->sym ? -1 : x->sym > y->sym;
}

elf_symbuf_index *elf_create_symbuf(size_t symcount, elf_host_sym *isymbuf) {
  std::vector<elf_host_sym *> ind;
  ind.reserve(symcount);
  for (size_t i = 0; i < symcount; i++)
    if (isymbuf[i].shndx != SHN_UNDEF)
      ind.push_back(&isymbuf[i]);
  // The symbols are in address order already: a stable sort by section
  // index gives the order of elf_sort_elf_symbol, which has no ties.
  std::vector<elf_host_sym *> tmp(ind.size());
  xol_radix_sort<1>(ind.data(), ind.size(), tmp.data(),
                    [](elf_host_sym *s, unsigned) { return uint64_t(s->shndx); });
  size_t shndx_count = 0;
  for (size_t i = 0; i < ind.size(); i++)
    if (i == 0 || ind[i]->shndx != ind[i - 1]->shndx)
      shndx_count++;
  size_t bytes = (shndx_count + 1) * sizeof(elf_symbuf_index) +
                 ind.size() * sizeof(elf_symbuf_symbol);
  auto *head = static_cast<elf_symbuf_index *>(malloc(bytes));
  if (!head) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  auto *ssym = reinterpret_cast<elf_symbuf_symbol *>(head + shndx_count + 1);
  elf_symbuf_index *elt = head;
  head->ssym = nullptr;
  head->count = shndx_count;
  head->st_shndx = 0;
  for (size_t i = 0; i < ind.size(); i++, ssym++) {
    if (i == 0 || ind[i]->shndx != ind[i - 1]->shndx) {
      elt++;
      elt->ssym = ssym;
      elt->count = 0;
      elt->st_shndx = ind[i]->shndx;
    }
    elt->count++;
    ssym->st_name = ind[i]->name;
    ssym->st_info = ind[i]->info;
    ssym->st_other = ind[i]->other;
  }
  if (reinterpret_cast<unsigned char *>(ssym) != reinterpret_cast<unsigned char *>(head) + bytes ||
      static_cast<size_t>(elt - head) != shndx_count)
    xol_assert("elflink", __LINE__);
  return head;
}

}  // extern "C"

namespace {

// The element of section index SHNDX in the index HEAD, or null.
const elf_symbuf_index *find_symbuf(const elf_symbuf_index *head, uint32_t shndx) {
  const elf_symbuf_index *lo = head + 1, *hi = head + 1 + head->count;
  while (lo < hi) {
    const elf_symbuf_index *mid = lo + (hi - lo) / 2;
    if (mid->st_shndx == shndx)
      return mid;
    if (mid->st_shndx < shndx)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

struct symbol_side {
  xol *d;
  uint32_t shndx;
  uint64_t count;
  elf_host_shdr *symhdr;
  elf_host_sym *syms = nullptr;   // read here, freed at the end
  elf_symbuf_index *index = nullptr;
};

elf_symbuf_index *cached_index(xol *d) {
  return static_cast<elf_symbuf_index *>(elf_private(d)->match_symbol_cache);
}

// The (name, symbol) pairs of SIDE's section; false when a name cannot be
// read (a damaged string table makes no match).
bool collect_pairs(symbol_side &side, std::vector<elf_symbol_name_pair> &out) {
  uint32_t strndx = side.symhdr->link;
  if (side.index) {
    const elf_symbuf_index *e = find_symbuf(side.index, side.shndx);
    if (!e)
      return true;
    for (uint64_t i = 0; i < e->count; i++) {
      const elf_symbuf_symbol *s = e->ssym + i;
      const char *name = xol_elf_string_from_elf_section(side.d, strndx, s->st_name);
      if (!name)
        return false;
      out.push_back({name, s, s->st_info, s->st_other});
    }
    return true;
  }
  for (uint64_t i = 0; i < side.count; i++) {
    const elf_host_sym *s = side.syms + i;
    if (s->shndx != side.shndx)
      continue;
    const char *name = xol_elf_string_from_elf_section(side.d, strndx, s->name);
    if (!name)
      return false;
    out.push_back({name, s, s->info, s->other});
  }
  return true;
}

}  // namespace

extern "C" bool xol_elf_match_symbols_in_sections(asection *sec1, asection *sec2,
                                                  xol_link_context *info) {
  xol *d1 = sec1->owner, *d2 = sec2->owner;
  if (!xol_is_elf(d1) || !xol_is_elf(d2) || !elf_private(d1) || !elf_private(d2))
    return false;
  elf_private_section_data *e1 = elf_section_private(sec1), *e2 = elf_section_private(sec2);
  if (!e1 || !e2 || e1->header.type != e2->header.type || e1->elf_index == 0 ||
      e2->elf_index == 0)
    return false;
  const elf_class_size_info *s1 = elf_class_sizes(d1), *s2 = elf_class_sizes(d2);
  symbol_side a{d1, e1->elf_index, 0, &elf_private(d1)->symbol_table_header};
  symbol_side b{d2, e2->elf_index, 0, &elf_private(d2)->symbol_table_header};
  a.count = s1->sym_entry_size ? a.symhdr->size / s1->sym_entry_size : 0;
  b.count = s2->sym_entry_size ? b.symhdr->size / s2->sym_entry_size : 0;
  if (a.count == 0 || b.count == 0)
    return false;
  bool cache = !info || !info->reduce_memory;
  a.index = cached_index(d1);
  b.index = cached_index(d2);
  bool result = false;
  std::vector<elf_symbol_name_pair> la, lb;
  if (!a.index) {
    a.syms = xol_elf_get_elf_syms(d1, a.symhdr, a.count, 0, nullptr, nullptr, nullptr);
    if (!a.syms)
      goto done;
    if (cache) {
      a.index = elf_create_symbuf(a.count, a.syms);
      if (!a.index)
        goto done;
      elf_private(d1)->match_symbol_cache = a.index;
    }
  }
  if (!a.index || !b.index) {
    if (!b.index) {
      b.syms = xol_elf_get_elf_syms(d2, b.symhdr, b.count, 0, nullptr, nullptr, nullptr);
      if (!b.syms)
        goto done;
      if (a.index && cache) {
        b.index = elf_create_symbuf(b.count, b.syms);
        if (!b.index)
          goto done;
        elf_private(d2)->match_symbol_cache = b.index;
      }
    }
  }
  if (a.index && b.index) {
    const elf_symbuf_index *ea = find_symbuf(a.index, a.shndx);
    const elf_symbuf_index *eb = find_symbuf(b.index, b.shndx);
    if (!ea || !eb || ea->count == 0 || ea->count != eb->count)
      goto done;
  } else {
    // Without the indexes both sides are walked in the raw symbols.
    symbol_side *sides[2] = {&a, &b};
    for (symbol_side *s : sides)
      if (!s->syms) {
        s->syms = xol_elf_get_elf_syms(s->d, s->symhdr, s->count, 0, nullptr, nullptr, nullptr);
        if (!s->syms)
          goto done;
      }
    a.index = b.index = nullptr;
  }
  if (!collect_pairs(a, la) || !collect_pairs(b, lb) || la.empty() || la.size() != lb.size())
    goto done;
  qsort(la.data(), la.size(), sizeof la[0], elf_sym_name_compare);
  qsort(lb.data(), lb.size(), sizeof lb[0], elf_sym_name_compare);
  result = true;
  for (size_t i = 0; i < la.size() && result; i++)
    if (la[i].info != lb[i].info || la[i].other != lb[i].other ||
        strcmp(la[i].name, lb[i].name) != 0)
      result = false;
done:
  free(a.syms);
  free(b.syms);
  return result;
}

/* ------------------------------------------------------------------ */
/* Duplicate groups and link-once sections.                              */

namespace {

// The groups that follow the last one looked up, in section order, with
// their signatures hashed and their buckets fetched: an input's groups are
// looked up one after another, each name seldom in the cache.
struct groups_ahead {
  static constexpr unsigned kAhead = 4;
  struct group {
    asection *sec;
    const char *key;
    uint64_t hash;
    size_t len;
  };
  group ring[kAhead];
  unsigned head = 0, count = 0;
  asection *last = nullptr;  // the last section looked at ahead
  uint64_t generation = 0;   // the already-linked table's, when filled

  static const char *key_of(const asection *s) {
    if (!is_group_section(s) || !(s->flags & SF_LINK_ONCE))
      return nullptr;
    asection *first = first_member(s);
    return first ? elf_section_private(first)->group_name : nullptr;
  }
  // The hash and length of SEC's KEY when they were taken ahead.
  // (What was taken ahead for another table, of a link since closed,
  // counts for nothing.)
  bool take(asection *sec, const char *key, uint64_t *hash, size_t *len) {
    const uint64_t now = _xol_already_linked_table_generation();
    if (count == 0 || generation != now || ring[head].sec != sec || ring[head].key != key) {
      count = 0;
      last = sec;
      generation = now;
      return false;
    }
    *hash = ring[head].hash;
    *len = ring[head].len;
    head = (head + 1) % kAhead;
    count--;
    return true;
  }
  // Hashes the groups after the last one taken, up to kAhead of them, and
  // moves the fetch of each a stage on.
  void fill() {
    if (count > 1)
      _xol_already_linked_table_prefetch(ring[(head + 1) % kAhead].hash, 1);
    while (count < kAhead && last && (last = last->next)) {
      const char *key = key_of(last);
      if (!key)
        continue;
      group &g = ring[(head + count) % kAhead];
      g.sec = last;
      g.key = key;
      g.hash = xol_hash_hash(key, &g.len);
      _xol_already_linked_table_prefetch(g.hash, 0);
      count++;
    }
  }
};
groups_ahead upcoming_groups;

}  // namespace

namespace {

// The step for SEC, a link-once section or group not yet discarded.
[[gnu::noinline]] bool link_once_already_linked(asection *sec, xol_link_context *info) {
  elf_private_section_data *esd = elf_section_private(sec);
  if (!esd || (!is_group_section(sec) && esd->next_in_group))
    return false;
  const char *name = sec->name;
  const char *key = name;
  asection *first = is_group_section(sec) ? first_member(sec) : nullptr;
  if (first && elf_section_private(first)->group_name) {
    key = elf_section_private(first)->group_name;
  } else if (strncmp(name, kLinkOncePrefix, kLinkOnceLen) == 0) {
    const char *dot = strchr(name + kLinkOnceLen + 1, '.');
    key = dot ? dot + 1 : name + kLinkOnceLen;
  }
  already_linked_entry *entry;
  if (first && key == elf_section_private(first)->group_name) {
    uint64_t hash;
    size_t len;
    if (!upcoming_groups.take(sec, key, &hash, &len))
      hash = xol_hash_hash(key, &len);
    upcoming_groups.fill();
    entry = _xol_already_linked_table_lookup_hashed(key, hash, len);
  } else {
    entry = xol_section_already_linked_table_lookup(key);
  }
  if (!entry) {
    info->callback_table->einfo(_("%F%P: already_linked_table: %E\n"));
    return false;
  }
  if (first && key == elf_section_private(first)->group_name)
    _xol_elf_note_signature_hash(sec, key, entry->root.hash);
  for (already_linked_record *l = entry->records; l; l = l->next) {
    asection *kept = l->section;
    bool both_groups = is_group_section(kept) && is_group_section(sec);
    bool same_name = !is_group_section(kept) && !is_group_section(sec) &&
                     strcmp(kept->name, name) == 0;
    if (!both_groups && !same_name && !(kept->owner && (kept->owner->file_flags & XF_PLUGIN)))
      continue;
    if (!_xol_handle_already_linked(sec, l, info))
      return false;
    if (is_group_section(sec))
      discard_members(sec, l->section);
    return true;
  }
  if (is_group_section(sec) && single_member_group(sec)) {
    // A group of one section and a link-once section that define the same
    // symbols are the same thing.
    asection *member = first;
    for (already_linked_record *l = entry->records; l; l = l->next) {
      asection *once = l->section;
      if (is_group_section(once) || !xol_elf_match_symbols_in_sections(once, member, info))
        continue;
      discard(member, once);
      discard(sec, nullptr);
      break;
    }
  } else if (!is_group_section(sec)) {
    for (already_linked_record *l = entry->records; l; l = l->next) {
      asection *g = l->section;
      if (!is_group_section(g) || !single_member_group(g))
        continue;
      asection *member = first_member(g);
      if (xol_elf_match_symbols_in_sections(member, sec, info)) {
        discard(sec, member);
        break;
      }
    }
  }
  // Read-only data of a link-once section goes with its code.
  if (!xol_is_abs_section(sec->out_section ? sec->out_section : sec) &&
      strncmp(name, ".gnu.linkonce.r.", 16) == 0 && name[16] != '\0') {
    for (already_linked_record *l = entry->records; l; l = l->next) {
      asection *t = l->section;
      if (is_group_section(t) || strncmp(t->name, ".gnu.linkonce.t.", 16) != 0)
        continue;
      if (t->owner != sec->owner)
        discard(sec, nullptr);
      break;
    }
  }
  if (!xol_section_already_linked_table_insert(entry, sec))
    info->callback_table->einfo(_("%F%P: already_linked_table: %E\n"));
  return sec->out_section && xol_is_abs_section(sec->out_section);
}

}  // namespace

// Most sections are neither link-once nor in a group: they leave at once.
extern "C" bool _xol_elf_section_already_linked(xol *d, asection *sec, xol_link_context *info) {
  (void)d;
  if (!(sec->flags & SF_LINK_ONCE) || (sec->out_section && xol_is_abs_section(sec->out_section)))
    return false;
  return link_once_already_linked(sec, info);
}

extern "C" asection *_xol_elf_check_kept_section(asection *sec, xol_link_context *info) {
  asection *kept = sec->kept_copy;
  if (!kept)
    return nullptr;
  if (is_group_section(kept)) {
    asection *first = first_member(kept), *found = nullptr;
    asection *m = first;
    uint64_t guard = kept->owner ? uint64_t(kept->owner->section_count) + 1 : 1;
    while (m && guard-- > 0) {
      if (xol_elf_match_symbols_in_sections(m, sec, info)) {
        found = m;
        break;
      }
      m = next_member(m);
      if (m == first)
        break;
    }
    kept = found;
  }
  if (kept) {
    xol_size_type ks = kept->raw_size ? kept->raw_size : kept->size;
    xol_size_type ss = sec->raw_size ? sec->raw_size : sec->size;
    if (ks != ss)
      kept = nullptr;
  }
  sec->kept_copy = kept;
  return kept;
}

/* ------------------------------------------------------------------ */
/* Mergeable sections and groups.                                        */

extern "C" void merge_sections_remove_hook(xol *, asection *sec) {
  if (sec->info_kind != SEC_INFO_MERGE)
    xol_assert("elflink", __LINE__);
  else
    sec->info_kind = SEC_INFO_NONE;
}

extern "C" bool _xol_elf_merge_sections(xol *out, xol_link_context *info) {
  if (!is_elf_link_table(info->link_table))
    return false;
  elf_link_hash_table *t = elf_link_table(info);
  auto **groups = reinterpret_cast<merge_group **>(&t->merge_state);
  bool any = false;
  unsigned out_class = elf_class_sizes(out)->class_byte;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if ((in->file_flags & XF_DYNAMIC) || !xol_is_elf(in) || !elf_private(in) ||
        elf_class_sizes(in)->class_byte != out_class)
      continue;
    for (asection *s = in->first_section; s; s = s->next) {
      if (s->next)
        __builtin_prefetch(
            reinterpret_cast<const void *>(_xol_section_guess_ahead(s, s->next, 32)));
      if (!(s->flags & SF_MERGE) || (s->out_section && xol_is_abs_section(s->out_section)))
        continue;
      elf_private_section_data *esd = elf_section_private(s);
      if (!esd)
        continue;
      auto **slot = reinterpret_cast<merge_section_info **>(&esd->section_info);
      if (!_xol_add_merge_section(in, groups, s, slot))
        return false;
      if (*slot) {
        s->info_kind = SEC_INFO_MERGE;
        any = true;
      }
    }
  }
  if (any && !_xol_merge_sections(out, info, *groups, merge_sections_remove_hook))
    return false;
  return true;
}

extern "C" bool _xol_elf_size_group_sections(xol_link_context *info) {
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!xol_is_elf(in) || !elf_private(in))
      continue;
    if (in->first_section && in->first_section->info_kind == SEC_INFO_JUST_SYMS)
      continue;
    if (!_xol_elf_fixup_group_sections(in, xol_abs_section_ptr))
      return false;
  }
  return true;
}

extern "C" bool _xol_elf_match_sections_by_type(xol *a, const asection *asec, xol *b,
                                                const asection *bsec) {
  if (!asec || !bsec || !xol_is_elf(a) || !xol_is_elf(b))
    return true;
  const elf_private_section_data *ea = elf_section_private(asec), *eb = elf_section_private(bsec);
  if (!ea || !eb)
    return true;
  return ea->header.type == eb->header.type;
}

extern "C" unsigned int _xol_elf_default_action_discarded(asection *sec) {
  if (sec->flags & SF_DEBUGGING)
    return 2;   // pretend the symbol lives in the kept copy
  if (strcmp(".eh_frame", sec->name) == 0 || strcmp(".gcc_except_table", sec->name) == 0)
    return 0;
  return 3;     // complain, and pretend
}

/* ------------------------------------------------------------------ */
/* Relocations against deleted symbols.                                  */

extern "C" bool xol_elf_reloc_symbol_deleted_p(xol_vma offset, void *arg) {
  reloc_cookie *rcookie = static_cast<reloc_cookie *>(arg);
  if (rcookie->bad_symtab)
    rcookie->rel = rcookie->rels;
  for (; rcookie->rel && rcookie->rel < rcookie->relend; rcookie->rel++) {
    if (rcookie->rel->offset != offset) {
      if (!rcookie->bad_symtab && rcookie->rel->offset > offset)
        return false;
      continue;
    }
    uint64_t r_symndx = rcookie->rel->info >> rcookie->r_sym_shift;
    if (rcookie->r_sym_shift == 8)
      r_symndx &= 0xffffff;
    if (r_symndx == SHN_UNDEF)
      return true;
    if (r_symndx >= rcookie->locsymcount || !rcookie->locsyms ||
        ELF_ST_BIND(rcookie->locsyms[r_symndx].info) != STB_LOCAL) {
      elf_link_entry *h = elflink::cookie_global(rcookie, r_symndx);
      if (h && elf_entry_is_defined(h)) {
        asection *s = h->root.u.def.section;
        if (s && (s->owner != rcookie->owner || s->kept_copy || discarded_section(s)))
          return true;
      }
    } else {
      asection *isec = xol_section_from_elf_index(rcookie->owner,
                                                  rcookie->locsyms[r_symndx].shndx);
      if (isec && (isec->kept_copy || discarded_section(isec)))
        return true;
    }
    return false;
  }
  return false;
}

/* ------------------------------------------------------------------ */
/* INPUT_SECTION_FLAGS expressions.                                      */

namespace {

struct section_flag_name {
  const char *name;
  uint32_t value;
};

constexpr section_flag_name section_flag_names[] = {
    {"SHF_WRITE", 0x1},          {"SHF_ALLOC", 0x2},        {"SHF_EXECINSTR", 0x4},
    {"SHF_MERGE", 0x10},         {"SHF_STRINGS", 0x20},     {"SHF_INFO_LINK", 0x40},
    {"SHF_LINK_ORDER", 0x80},    {"SHF_OS_NONCONFORMING", 0x100},
    {"SHF_GROUP", 0x200},        {"SHF_TLS", 0x400},        {"SHF_MASKOS", 0x0ff00000},
    {"SHF_EXCLUDE", 0x80000000},
};

}  // namespace

extern "C" bool xol_elf_lookup_section_flags(xol_link_context *info, xol_flag_info *flaginfo,
                                             asection *sec) {
  if (!flaginfo)
    return true;
  if (!flaginfo->initialized) {
    const elf_backend_table *be = elf_backend(info->output_file);
    uint32_t with = 0, without = 0;
    for (xol_flag_word *w = flaginfo->flag_list; w; w = w->next) {
      uint32_t value = 0;
      if (be->section_flag_lookup)
        value = be->section_flag_lookup(w->name);
      for (size_t i = 0; !value && i < sizeof section_flag_names / sizeof *section_flag_names;
           i++)
        if (strcmp(w->name, section_flag_names[i].name) == 0)
          value = section_flag_names[i].value;
      if (!value) {
        info->callback_table->einfo(_("unrecognized INPUT_SECTION_FLAG %s\n"), w->name);
        return false;
      }
      (w->with == 0 ? with : without) |= value;
      w->valid = true;
    }
    flaginfo->only_with_flags |= with;
    flaginfo->not_with_flags |= without;
    flaginfo->initialized = true;
  }
  const elf_private_section_data *esd = elf_section_private(sec);
  uint64_t flags = esd ? esd->header.flags : 0;
  return (flags & flaginfo->only_with_flags) == flaginfo->only_with_flags &&
         (flags & flaginfo->not_with_flags) == 0;
}
