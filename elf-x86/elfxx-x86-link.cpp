// Link services shared by the x86 back ends: the x86 processor-specific
// program properties of input files and the entries of local indirect
// functions.
#include "elf-x86/elf-x86-link.h"
#include "elflink/elf-link-private.h"

using elflink::align_up;

namespace x86_link {

bool ifunc_local(xol_link_context *info, elf_link_entry *h) {
  return h && h->elf_type == STT_GNU_IFUNC && h->defined_regular &&
         !_xol_elf_dynamic_symbol_p(h, info, false);
}

bool refs_local(xol_link_context *info, elf_link_entry *h) {
  if (!h)
    return true;
  if (is_undef(h))
    return !elf_hash_table(info)->priv || !elf_hash_table(info)->priv->dynamic_link ||
           h->dynamic_symbol_index == -1;
  if (x86_entry(h)->needs_copy)
    return true;
  return _xol_elf_symbol_refs_local_p(h, info, false);
}

bool is_absolute(elf_link_entry *h) {
  return elf_entry_is_defined(h) && xol_is_abs_section(h->root.u.def.section) &&
         !h->root.script_defined && !h->root.rel_from_abs;
}

void add_dyn_reloc(elf_link_entry *h, asection *sec, bool pc) {
  for (dyn_relocs *p = h->dyn_reloc_list; p; p = p->next)
    if (p->sec == sec) {
      p->count++;
      p->pc_count += pc;
      return;
    }
  dyn_relocs *p = static_cast<dyn_relocs *>(xol_alloc(sec->owner, sizeof(dyn_relocs)));
  if (!p)
    return;
  p->next = h->dyn_reloc_list;
  p->sec = sec;
  p->count = 1;
  p->pc_count = pc;
  h->dyn_reloc_list = p;
}

void size_plt_entry(xol_link_context *info, elf_x86_link_hash_table *t, elf_x86_link_entry *xh,
                    bool dynamic, bool local_ifunc, uint64_t plt0_size, uint64_t entry_size,
                    uint64_t slot_size, std::vector<elf_x86_link_entry *> *plt_entries,
                    std::vector<elf_x86_link_entry *> *iplt_entries) {
  elf_link_entry *h = &xh->elf;
  bool want_plt = false;
  if (xh->plt_refs > 0 || h->needs_plt_entry) {
    if (local_ifunc)
      want_plt = true;
    else if (dynamic && !refs_local(info, h) &&
             !(is_undef(h) && h->dynamic_symbol_index == -1))
      want_plt = true;
  }
  if (local_ifunc && (xh->has_non_got_ref || xh->has_got_ref))
    want_plt = true;
  if (want_plt) {
    if (!dynamic) {
      xh->plt_is_iplt = 1;
      xh->plt_offset = static_cast<int64_t>(t->iplt_size);
      t->iplt_size += entry_size;
      xh->gotplt_offset = static_cast<int64_t>(t->igotplt_size);
      t->igotplt_size += slot_size;
      t->reliplt_count++;
      iplt_entries->push_back(xh);
    } else {
      if (t->plt_size == 0)
        t->plt_size = plt0_size;
      xh->plt_offset = static_cast<int64_t>(t->plt_size);
      t->plt_size += entry_size;
      xh->gotplt_offset = static_cast<int64_t>(t->gotplt_size);
      t->gotplt_size += slot_size;
      t->relplt_count++;
      plt_entries->push_back(xh);
    }
    h->plt_slot = xh->plt_offset;
  } else {
    h->plt_slot = -1;
  }
}

void size_copy(elf_x86_link_hash_table *t, elf_x86_link_entry *xh, unsigned default_power,
               std::vector<elflink::copied_symbol> *copied,
               std::vector<elf_x86_link_entry *> *copies) {
  elf_link_entry *h = &xh->elf;
  asection *lib_sec = h->root.u.def.section;
  bool ro = lib_sec && (lib_sec->flags & SF_READONLY);
  asection *dst = ro ? t->elf.dynrelro_section : t->elf.dynbss_section;
  uint64_t &size = ro ? t->dynrelro_size : t->dynbss_size;
  unsigned power = lib_sec ? lib_sec->align_power : default_power;
  uint64_t v = h->root.u.def.value + (lib_sec ? lib_sec->vma : 0);
  // The symbol's own alignment: the largest power of two dividing its value.
  unsigned p2 = 0;
  while (p2 < power && p2 < 4 && !(v & (uint64_t(1) << p2)))
    p2++;
  if (p2 < power)
    power = p2;
  size = align_up(size, uint64_t(1) << power);
  if (dst->align_power < power)
    dst->align_power = power;
  xh->needs_copy = 1;
  h->needs_copy_reloc = 1;
  h->alias_or_hash.alias = nullptr;
  h->vtable_or_section = lib_sec;  // remember the library section for aliases
  copied->push_back({h, lib_sec, h->root.u.def.value});
  h->symbol_size = h->symbol_size ? h->symbol_size : 1;
  h->root.u.def.section = dst;
  h->root.u.def.value = size;
  size += h->symbol_size;
  h->defined_regular = 1;
  t->reldyn_count++;
  copies->push_back(xh);
}

scan_input input_of(xol *in) {
  elf_private_data *td = elf_tdata(in);
  scan_input s{};
  s.in = in;
  s.symtab = &td->symbol_table_header;
  const elf_class_size_info *si = elf_size_info(in);
  s.nsyms = si->sym_entry_size ? td->symbol_table_header.size / si->sym_entry_size : 0;
  s.nlocal = td->symbol_table_header.info;
  if (s.nlocal > s.nsyms)
    s.nlocal = s.nsyms;
  s.hashes = td->global_symbol_entries;
  return s;
}

elf_link_entry *local_ifunc_entry(x86_local_ifunc_table *table, xol *in, elf_host_shdr *symtab,
                                  uint64_t sym, elf_host_sym *lsym, asection *lsec,
                                  bool create) {
  auto &by_sym = table->by_input[in];
  auto it = by_sym.find(sym);
  if (it != by_sym.end())
    return &it->second->elf;
  if (!create || !lsec)
    return nullptr;
  elf_x86_link_entry *xh =
      static_cast<elf_x86_link_entry *>(xol_zalloc(in, sizeof(elf_x86_link_entry)));
  if (!xh)
    return nullptr;
  elf_link_entry *h = &xh->elf;
  const char *name = xol_elf_sym_name(in, symtab, lsym, lsec);
  h->root.root.key = name ? name : "*local*";
  h->root.kind = link_hash_defined;
  h->root.u.def.section = lsec;
  h->root.u.def.value = lsym->value;
  h->output_symbol_index = -1;
  h->dynamic_symbol_index = -1;
  h->got_slot = h->plt_slot = -1;
  h->elf_type = STT_GNU_IFUNC;
  h->elf_other = lsym->other;
  h->symbol_size = lsym->size;
  h->defined_regular = 1;
  h->referenced_regular = 1;
  h->made_local = 1;
  h->dynamic_fixed = 1;
  xh->tlsdesc_got_offset = -1;
  xh->got_offset = -1;
  xh->plt_offset = -1;
  xh->gotplt_offset = -1;
  by_sym.emplace(sym, xh);
  table->order.push_back(xh);
  return h;
}

elf_link_entry *sized_local_ifunc(x86_local_ifunc_table *table, const scan_input &si,
                                  uint64_t sym, elf_host_sym *lsym, asection *lsec,
                                  asection *sec) {
  elf_link_entry *h = local_ifunc_entry(table, si.in, si.symtab, sym, lsym, lsec, false);
  if (!h) {
    _xol_error_handler(_("%pB: local indirect function `%s' was not sized for section `%pA'"),
                       si.in, lsec ? lsec->name : "*local*", sec);
    xol_set_error(xol_error_bad_value);
  }
  return h;
}

}  // namespace x86_link

extern "C" {

program_property_kind _xol_x86_elf_parse_gnu_properties(xol *d, unsigned int type,
                                                        const unsigned char *data,
                                                        unsigned int datasz) {
  if (type < 0xc0000000u || type > 0xc0017fffu)
    return PK_IGNORED;
  if (datasz != 4) {
    _xol_error_handler(_("error: %pB: <corrupt x86 property (0x%x) size: 0x%x>"), d, type,
                       datasz);
    return PK_CORRUPT;
  }
  program_property *p = _xol_elf_get_property(d, type, 4);
  p->value |= d->target->header_read_u32(data);
  p->kind = PK_NUMBER;
  return PK_NUMBER;
}

}  // extern "C"
