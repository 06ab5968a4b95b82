// Section garbage collection: every input section reachable from the
// roots (named symbols, exported symbols, kept sections, notes) through
// relocations, groups, linked-to sections and the FDEs of kept code is
// marked; the others are excluded from the link.
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "elflink/elf-eh-frame.h"
#include "elflink/elf-link-private.h"

using namespace elflink;

namespace {

bool linked_object(xol *in) {
  return xol_is_elf(in) && in->format == xol_object && !elf_is_dynamic_input(in) &&
         elf_tdata(in);
}

struct gc_state {
  xol_link_context *info;
  std::vector<asection *> work;
  // Each input's local symbols, read once, and its symbol count.
  struct input_symbols {
    reloc_cookie c;
    uint64_t nsyms;
  };
  std::unordered_map<xol *, input_symbols> cookies;
  xol *last_in = nullptr;
  input_symbols *last_syms = nullptr;
  bool failed = false;

  ~gc_state() {
    for (auto &[in, c] : cookies)
      free(c.c.locsyms);
  }

  input_symbols *symbols_of(xol *in) {
    if (in == last_in)
      return last_syms;
    auto it = cookies.find(in);
    if (it == cookies.end()) {
      input_symbols is{};
      if (!init_reloc_cookie(&is.c, info, in)) {
        failed = true;
        return nullptr;
      }
      const elf_class_size_info *si = elf_size_info(in);
      is.nsyms =
          si->sym_entry_size ? elf_tdata(in)->symbol_table_header.size / si->sym_entry_size : 0;
      it = cookies.emplace(in, is).first;
    }
    last_in = in;
    last_syms = &it->second;
    return last_syms;
  }
  reloc_cookie *cookie_of(xol *in) {
    input_symbols *is = symbols_of(in);
    return is ? &is->c : nullptr;
  }

  void mark(asection *s) {
    if (!s || s->gc_keep || !s->owner || !linked_object(s->owner))
      return;
    s->gc_keep = 1;
    work.push_back(s);
  }

  // Every section of NAME: a __start_/__stop_ reference keeps them all.
  void mark_named(const char *name) {
    for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next))
      if (linked_object(in))
        for (asection *s = in->first_section; s; s = s->next)
          if (strcmp(s->name, name) == 0)
            mark(s);
  }

  // The section relocation R of IN keeps, marking symbols on the way.
  void mark_reloc(xol *in, reloc_cookie *c, uint64_t nsyms, const elf_host_rela &r) {
    uint64_t idx = r.info >> c->r_sym_shift;
    if (idx == 0)
      return;
    if (idx < c->locsymcount) {
      const elf_host_sym &sym = c->locsyms[idx];
      if (sym.shndx != SHN_UNDEF && sym.shndx < SHN_HOST_LORESERVE)
        mark(xol_section_from_elf_index(in, sym.shndx));
      return;
    }
    elf_link_entry *h = c->sym_hashes && idx < nsyms ? c->sym_hashes[idx - c->extsymoff] : nullptr;
    if (!h) {
      _xol_error_handler(_("corrupt input: %pB"), in);
      xol_set_error(xol_error_bad_value);
      failed = true;
      return;
    }
    h = elf_follow_link(h);
    h->gc_marked = 1;
    for (elf_link_entry *a = h; a->weak_alias_flag && a->alias_or_hash.alias &&
                                !a->alias_or_hash.alias->gc_marked;) {
      a = a->alias_or_hash.alias;
      a->gc_marked = 1;
    }
    if (elf_entry_is_defined(h)) {
      mark(h->root.u.def.section);
    } else if (h->root.kind == link_hash_common) {
      mark(h->root.u.c.p->section);
    } else {
      const char *name = elf_entry_name(h);
      if (strncmp(name, "__start_", 8) == 0)
        mark_named(name + 8);
      else if (strncmp(name, "__stop_", 7) == 0)
        mark_named(name + 7);
    }
  }

  // Marks what the relocations in [first, last) of S with offsets in
  // [from, to) other than skip_at keep.
  void mark_relocs(xol *in, asection *s, uint64_t from, uint64_t to, uint64_t skip_at,
                   uint32_t first = 0, uint32_t last = UINT32_MAX) {
    input_symbols *is = symbols_of(in);
    if (!is)
      return;
    elf_host_rela *rels = _xol_elf_link_read_relocs(in, s, nullptr, nullptr, true);
    if (!rels) {
      failed = true;
      return;
    }
    if (last > s->reloc_count)
      last = s->reloc_count;
    for (uint32_t i = first; i < last && !failed; i++)
      if (rels[i].offset >= from && rels[i].offset < to && rels[i].offset != skip_at)
        mark_reloc(in, &is->c, is->nsyms, rels[i]);
  }

  // Keeps the debugging sections the relocations of debugging section S
  // name, queueing them on TODO.
  void mark_debug_refs(asection *s, std::vector<asection *> &todo) {
    xol *in = s->owner;
    reloc_cookie *c = cookie_of(in);
    if (!c)
      return;
    elf_host_rela *rels = _xol_elf_link_read_relocs(in, s, nullptr, nullptr, false);
    if (!rels) {
      failed = true;
      return;
    }
    const elf_class_size_info *si = elf_size_info(in);
    uint64_t nsyms =
        si->sym_entry_size ? elf_tdata(in)->symbol_table_header.size / si->sym_entry_size : 0;
    for (uint32_t i = 0; i < s->reloc_count; i++) {
      uint64_t idx = rels[i].info >> c->r_sym_shift;
      if (idx == 0 || (idx >= c->locsymcount && (!c->sym_hashes || idx >= nsyms)))
        continue;
      asection *to = _xol_elf_section_for_symbol(c, idx, false);
      if (to && !to->gc_keep && (to->flags & SF_DEBUGGING) && to->owner &&
          linked_object(to->owner)) {
        to->gc_keep = 1;
        if ((to->flags & SF_RELOC) && to->reloc_count)
          todo.push_back(to);
      }
    }
    elf_section_link_data *lp = elf_section_link_part(s);
    if (!lp || rels != lp->kept_relocs)
      free(rels);
  }

  void process(asection *s) {
    xol *in = s->owner;
    elf_private_section_data *sd = elf_section_data(s);
    if (sd && sd->next_in_group)
      mark(sd->next_in_group);
    if ((s->flags & SF_RELOC) && s->reloc_count && s != elf_tdata(in)->gc_eh_frame_section &&
        !eh_frame_record(s))
      mark_relocs(in, s, 0, ~uint64_t(0), ~uint64_t(0));
    // The FDEs of this code keep its personality routine and LSDA.
    elf_section_link_data *lp = sd ? sd->link_part : nullptr;
    for (auto *l = lp ? static_cast<eh_frame_fde_link *>(lp->eh_frame_chain) : nullptr; l;
         l = l->next) {
      eh_frame_section_record *rec = eh_frame_record(l->eh_frame);
      if (!rec || l->index >= rec->count)
        continue;
      eh_frame_entry_record &fde = rec->entry[l->index];
      mark_relocs(in, l->eh_frame, fde.offset, fde.offset + uint64_t(fde.size),
                  fde.offset + 8, fde.reloc_index, fde.reloc_end);
      eh_frame_entry_record &cie = rec->entry[fde.cie_index < rec->count ? fde.cie_index : 0];
      if (!cie.gc_marked) {
        cie.gc_marked = true;
        mark_relocs(in, l->eh_frame, cie.offset, cie.offset + uint64_t(cie.size), ~uint64_t(0),
                    cie.reloc_index, cie.reloc_end);
      }
    }
    if (lp && lp->eh_frame_entry)
      mark(lp->eh_frame_entry);
  }

  void drain() {
    while (!work.empty() && !failed) {
      asection *s = work.back();
      work.pop_back();
      process(s);
    }
  }
};

bool mark_dynamic_ref(xol_link_entry *root, void *data) {
  auto *st = static_cast<gc_state *>(data);
  auto *h = reinterpret_cast<elf_link_entry *>(root);
  if (!elf_entry_is_defined(h))
    return true;
  xol_link_context *info = st->info;
  uint8_t vis = elf_entry_visibility(h);
  bool keep = (h->referenced_dynamic && !h->made_local) ||
              (h->defined_regular && vis != STV_INTERNAL && vis != STV_HIDDEN &&
               (!xol_link_executable(info) || info->export_all_dynamic ||
                info->gc_keep_exported) &&
               (h->version_state >= VERSION_DEFAULT ||
                !_xol_elf_link_hide_sym_by_version(info, h)));
  asection *s = h->root.u.def.section;
  if (keep && s && s->owner && linked_object(s->owner))
    s->flags |= SF_KEEP;
  return true;
}

}  // namespace

namespace {

// What the link knows of one virtual table's slots: the flags of the used
// ones (heap) and the table it inherits from.
struct vtable_usage {
  uint64_t size;    // bytes of the table the flags cover
  uint32_t *used;   // used[0]: merged with the parent's; slot i is used[i + 1]
  void *parent;     // the parent's entry; null: none recorded; kNoParent: none
  uint64_t slot;    // bytes per slot
};
void *const kNoParent = reinterpret_cast<void *>(~uintptr_t(0));

vtable_usage *usage_of(xol *input, elf_link_entry *h) {
  auto *u = static_cast<vtable_usage *>(h->vtable_or_section);
  if (!u) {
    u = static_cast<vtable_usage *>(xol_zalloc(input, sizeof(vtable_usage)));
    if (!u)
      return nullptr;
    u->slot = uint64_t(1) << elf_size_info(input)->file_align_log2;
    h->vtable_or_section = u;
  }
  return u;
}

uint64_t flag_count(const vtable_usage *u) { return u->used ? u->size / u->slot + 1 : 0; }

// Grows U's flags to cover N slots (plus the merged flag).
bool grow_flags(vtable_usage *u, uint64_t n) {
  uint64_t old_n = flag_count(u);
  if (n + 1 <= old_n)
    return true;
  auto *grown = static_cast<uint32_t *>(realloc(u->used, (n + 1) * sizeof(uint32_t)));
  if (!grown)
    return false;
  memset(grown + old_n, 0, (n + 1 - old_n) * sizeof(uint32_t));
  u->used = grown;
  u->size = n * u->slot;
  return true;
}

vtable_usage *usage(elf_link_entry *h) {
  return h->section_start_stop ? nullptr : static_cast<vtable_usage *>(h->vtable_or_section);
}

// A table's used slots include those used through the tables derived from
// it: each child takes in its parent's flags, parents first.
bool propagate_vtable_usage(xol_link_entry *root, void *data) {
  auto *h = reinterpret_cast<elf_link_entry *>(root);
  // The chain up to the first table already merged or without parent; a
  // loop ends where it comes back.
  std::vector<elf_link_entry *> chain;
  for (elf_link_entry *e = h; e; ) {
    vtable_usage *u = usage(e);
    if (!u || !u->parent || u->parent == kNoParent || (u->used && u->used[0]))
      break;
    if (!grow_flags(u, 0)) {
      *static_cast<bool *>(data) = false;
      return false;
    }
    u->used[0] = 1;
    chain.push_back(e);
    e = static_cast<elf_link_entry *>(u->parent);
  }
  for (size_t i = chain.size(); i-- > 0;) {
    vtable_usage *u = usage(chain[i]);
    vtable_usage *pu = usage(static_cast<elf_link_entry *>(u->parent));
    uint64_t pn = pu && pu->used ? flag_count(pu) - 1 : 0;
    if (!pn)
      continue;
    if (!grow_flags(u, pn)) {
      *static_cast<bool *>(data) = false;
      return false;
    }
    for (uint64_t k = 1; k <= pn; k++)
      u->used[k] |= pu->used[k];
  }
  return true;
}

struct smash_state {
  xol_link_context *info;
  bool ok;
};

// The relocations of a table's unused slots are cleared, so the functions
// only they name can go.
bool smash_unused_vtable_relocs(xol_link_entry *root, void *data) {
  auto *st = static_cast<smash_state *>(data);
  auto *h = reinterpret_cast<elf_link_entry *>(root);
  vtable_usage *u = usage(h);
  if (!u || !u->parent)
    return true;
  if (!elf_entry_is_defined(h)) {
    xol_assert("elflink", __LINE__);
    return true;
  }
  asection *sec = h->root.u.def.section;
  if (!sec || !sec->owner || !linked_object(sec->owner) || !sec->reloc_count)
    return true;
  elf_host_rela *rels = _xol_elf_link_read_relocs(sec->owner, sec, nullptr, nullptr, true);
  if (!rels) {
    st->ok = false;
    return false;
  }
  uint64_t lo = h->root.u.def.value, hi = lo + h->symbol_size, n = flag_count(u);
  for (uint32_t i = 0; i < sec->reloc_count; i++) {
    elf_host_rela &r = rels[i];
    if (r.offset < lo || r.offset >= hi)
      continue;
    uint64_t slot = (r.offset - lo) / u->slot;
    if (slot + 1 >= n || !u->used[slot + 1])
      r.offset = r.info = 0, r.addend = 0;
  }
  return true;
}

// Enters the vtable-inherit and vtable-entry relocations of the inputs.
bool record_vtable_relocs(xol *out, xol_link_context *info, uint64_t *records) {
  unsigned machine = get_elf_backend_data(out)->machine_code;
  if (machine != EM_X86_64 && machine != EM_386 && machine != EM_IAMCU)
    return true;
  constexpr unsigned kInherit = 250, kEntry = 251;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!linked_object(in))
      continue;
    elf_private_data *td = elf_tdata(in);
    const elf_class_size_info *si = elf_size_info(in);
    uint64_t nsyms = si->sym_entry_size ? td->symbol_table_header.size / si->sym_entry_size : 0;
    uint64_t nlocal = td->symbol_table_header.info < nsyms ? td->symbol_table_header.info : nsyms;
    bool is64 = si->arch_bits == 64;
    for (asection *s = in->first_section; s; s = s->next) {
      if (!(s->flags & SF_RELOC) || !s->reloc_count || (s->flags & SF_EXCLUDE))
        continue;
      elf_host_rela *rels = _xol_elf_link_read_relocs(in, s, nullptr, nullptr, true);
      if (!rels)
        return false;
      for (uint32_t i = 0; i < s->reloc_count; i++) {
        unsigned type = is64 ? elf64_r_type(rels[i].info) : elf32_r_type(rels[i].info);
        if (type != kInherit && type != kEntry)
          continue;
        uint64_t sym = is64 ? elf64_r_sym(rels[i].info) : elf32_r_sym(rels[i].info);
        elf_link_entry *h = nullptr;
        if (sym >= nlocal && sym < nsyms && td->global_symbol_entries)
          h = elf_follow_link(td->global_symbol_entries[sym - nlocal]);
        bool ok = type == kInherit
                      ? xol_elf_gc_record_vtinherit(in, s, h, rels[i].offset)
                      : xol_elf_gc_record_vtentry(in, s, h, rels[i].addend);
        if (!ok)
          return false;
        ++*records;
      }
    }
  }
  return true;
}

// Frees the slot flags once the collection is done with them.
bool free_vtable_usage(xol_link_entry *root, void *) {
  auto *h = reinterpret_cast<elf_link_entry *>(root);
  if (vtable_usage *u = usage(h)) {
    free(u->used);
    u->used = nullptr;
    u->size = 0;
  }
  return true;
}

}  // namespace

extern "C" bool xol_elf_gc_sections(xol *out, xol_link_context *info) {
  const elf_backend_table *be = get_elf_backend_data(out);
  if (!(be->backend_flag_bits & EBF_GC_CAPABLE) || !is_elf_hash_table(info->link_table)) {
    _xol_error_handler(_("warning: gc-sections option ignored"));
    return true;
  }
  // Roots the link editor names.
  for (xol_gc_root *r = info->gc_root_symbols; r; r = r->next) {
    auto *h = reinterpret_cast<elf_link_entry *>(
        xol_link_hash_lookup(info->link_table, r->name, false, false, false));
    if (h && elf_entry_is_defined(h) && h->root.u.def.section &&
        !xol_is_abs_section(h->root.u.def.section) && !xol_is_und_section(h->root.u.def.section))
      h->root.u.def.section->flags |= SF_KEEP;
  }
  // .eh_frame is parsed first so that kept code keeps what its FDEs name.
  gc_state st;
  st.info = info;
  begin_eh_frame_editing(info);
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!linked_object(in))
      continue;
    reloc_cookie *c = st.cookie_of(in);
    if (!c)
      return false;
    parse_eh_frames(info, in, c);
    for (asection *s = in->first_section; s; s = s->next)
      if (eh_frame_record(s) && !(s->flags & SF_LINKER_CREATED) && strcmp(s->name, ".eh_frame") == 0)
        elf_tdata(in)->gc_eh_frame_section = s;
  }
  // Unused virtual-table slots keep nothing.
  uint64_t vtable_records = 0;
  if (!record_vtable_relocs(out, info, &vtable_records))
    return false;
  if (vtable_records) {
    bool merged = true;
    xol_link_hash_traverse(info->link_table, propagate_vtable_usage, &merged);
    smash_state sm{info, merged};
    if (merged)
      xol_link_hash_traverse(info->link_table, smash_unused_vtable_relocs, &sm);
    xol_link_hash_traverse(info->link_table, free_vtable_usage, nullptr);
    if (!sm.ok)
      return false;
  }
  xol_link_hash_traverse(info->link_table, mark_dynamic_ref, &st);

  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!linked_object(in) || (be->relocs_compatible && !be->relocs_compatible(in->target, out->target)))
      continue;
    for (asection *s = in->first_section; s; s = s->next) {
      if (s->gc_keep || (s->flags & SF_EXCLUDE))
        continue;
      elf_private_section_data *sd = elf_section_data(s);
      uint32_t type = sd ? sd->header.type : 0;
      bool in_group = sd && sd->group_section;
      if ((s->flags & SF_KEEP) || (type == SHT_NOTE && !in_group) ||
          (s->flags & SF_LINKER_CREATED))
        st.mark(s);
    }
  }
  st.drain();
  // Sections linked to kept ones: marking them may keep more code, and so
  // more linked sections.
  std::vector<asection *> linked;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next))
    if (linked_object(in))
      for (asection *s = in->first_section; s; s = s->next)
        if (!s->gc_keep && !(s->flags & SF_EXCLUDE) && elf_section_data(s) &&
            elf_section_data(s)->link_order_target)
          linked.push_back(s);
  for (bool again = true; again && !st.failed;) {
    again = false;
    for (asection *&s : linked) {
      if (!s || s->gc_keep) {
        s = nullptr;
        continue;
      }
      unsigned depth = 0;
      for (asection *to = elf_section_data(s)->link_order_target; to && depth < 64; depth++) {
        if (to->gc_keep) {
          st.mark(s);
          s = nullptr;
          again = true;
          break;
        }
        to = elf_section_data(to) ? elf_section_data(to)->link_order_target : nullptr;
      }
    }
    st.drain();
  }
  // The non-loaded sections (debugging information, comments) of inputs
  // that keep code: their references keep only other debugging sections,
  // never code.
  std::vector<asection *> debug;
  auto plain = [](const asection *m) {
    return (m->flags & SF_DEBUGGING) || !(m->flags & (SF_ALLOC | SF_LOAD | SF_RELOC));
  };
  auto keep_plain = [&](asection *m) {
    m->gc_keep = 1;
    if ((m->flags & SF_DEBUGGING) && (m->flags & SF_RELOC) && m->reloc_count)
      debug.push_back(m);
  };
  for (xol *in = info->first_input; in && !st.failed; in = static_cast<xol *>(in->link_next)) {
    if (!linked_object(in))
      continue;
    bool kept_code = false;
    for (asection *s = in->first_section; s && !kept_code; s = s->next)
      kept_code = s->gc_keep && (s->flags & SF_ALLOC) && elf_section_data(s) &&
                  elf_section_data(s)->header.type != SHT_NOTE;
    if (!kept_code)
      continue;
    for (asection *s = in->first_section; s; s = s->next) {
      elf_private_section_data *sd = elf_section_data(s);
      if (s->gc_keep || !sd)
        continue;
      if (sd->header.type == SHT_GROUP) {
        // A group of debugging or non-loaded sections only goes as a whole.
        asection *first = sd->next_in_group;
        bool all_debug = first != nullptr, all_plain = first != nullptr;
        unsigned n = 0;
        for (asection *m = first; m && n <= in->section_count; n++) {
          all_debug = all_debug && (m->flags & SF_DEBUGGING);
          all_plain = all_plain && !(m->flags & (SF_ALLOC | SF_LOAD | SF_RELOC));
          m = elf_section_data(m) ? elf_section_data(m)->next_in_group : nullptr;
          if (m == first)
            break;
        }
        if (!(all_debug || all_plain) || n > in->section_count)
          continue;
        n = 0;
        for (asection *m = first; m && !m->gc_keep && n <= in->section_count; n++) {
          if (!(m->flags & SF_EXCLUDE))
            keep_plain(m);
          m = elf_section_data(m) ? elf_section_data(m)->next_in_group : nullptr;
        }
        continue;
      }
      if ((s->flags & SF_EXCLUDE) || sd->group_section || sd->link_order_target || !plain(s))
        continue;
      keep_plain(s);
    }
  }
  while (!debug.empty() && !st.failed) {
    asection *s = debug.back();
    debug.pop_back();
    st.mark_debug_refs(s, debug);
  }
  if (st.failed)
    return false;
  // Sweep.
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!linked_object(in))
      continue;
    for (asection *s = in->first_section; s; s = s->next) {
      elf_private_section_data *sd = elf_section_data(s);
      if (sd && sd->header.type == SHT_GROUP && sd->next_in_group)
        s->gc_keep = sd->next_in_group->gc_keep;
      if (s->gc_keep || (s->flags & SF_EXCLUDE))
        continue;
      s->flags |= SF_EXCLUDE;
      if (info->report_removed_sections && s->size)
        _xol_error_handler(_("removing unused section '%pA' in file '%pB'"), s, in);
    }
  }
  return true;
}

extern "C" bool xol_elf_gc_record_vtinherit(xol *input, asection *sec, elf_link_entry *parent,
                                            xol_vma offset) {
  elf_private_data *td = elf_tdata(input);
  const elf_class_size_info *si = elf_size_info(input);
  uint64_t nsyms = si->sym_entry_size ? td->symbol_table_header.size / si->sym_entry_size : 0;
  uint64_t nlocal = td->symbol_table_header.info < nsyms ? td->symbol_table_header.info : nsyms;
  elf_link_entry *child = nullptr;
  for (uint64_t i = 0; td->global_symbol_entries && i < nsyms - nlocal && !child; i++) {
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
  vtable_usage *u = usage_of(input, child);
  if (!u)
    return false;
  u->parent = parent ? static_cast<void *>(parent) : kNoParent;
  return true;
}

extern "C" bool xol_elf_gc_record_vtentry(xol *input, asection *sec, elf_link_entry *h,
                                          xol_vma addend) {
  if (!h) {
    _xol_error_handler(_("%pB: section '%pA': corrupt VTENTRY entry"), input, sec);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  vtable_usage *u = usage_of(input, h);
  if (!u)
    return false;
  const uint64_t slot = u->slot;
  // The slot array is sized from the addend: one so large that the size
  // would wrap (or the array could not be had) is a corrupt record.
  if (addend >= (uint64_t(1) << 32) * slot) {
    _xol_error_handler(_("%pB: section '%pA': corrupt VTENTRY entry"), input, sec);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (addend >= u->size) {
    uint64_t size = elf_entry_is_undefined(h) || addend >= h->symbol_size ? addend + slot
                                                                             : h->symbol_size;
    size = (size + slot - 1) & ~(slot - 1);
    if (size / slot >= (uint64_t(1) << 32)) {
      _xol_error_handler(_("%pB: section '%pA': corrupt VTENTRY entry"), input, sec);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    uint64_t n = size / slot + 1;
    uint64_t old_n = u->used ? u->size / slot + 1 : 0;
    auto *grown = static_cast<uint32_t *>(realloc(u->used, n * sizeof(uint32_t)));
    if (!grown) {
      xol_set_error(xol_error_no_memory);
      return false;
    }
    memset(grown + old_n, 0, (n - old_n) * sizeof(uint32_t));
    u->used = grown;
    u->size = size;
  }
  u->used[addend / slot + 1] = 1;
  return true;
}
