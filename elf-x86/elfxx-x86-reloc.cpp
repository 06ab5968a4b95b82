// The steps of relocation scanning and section relocation that the x86-64
// and i386 back ends take alike: the symbol tables of an input, the local
// GOT arrays, the merging of GOT kinds, counting dynamic relocations, the
// value of a global symbol with the undefined-symbol report, the final
// application of a relocation and its outcome, relocations against
// discarded sections, and appending dynamic relocations.
#include <cstring>

#include "elf-x86/elfxx-x86.h"

namespace x86_link {

bool resolves_to_zero(xol_link_context *info, elf_link_entry *h) {
  return h->root.kind == link_hash_weak_undefined &&
         (_xol_x86_elf_link_symbol_references_local(info, h) ||
          (xol_link_executable(info) && elf_x86_entry(h)->zero_weak_state != 0));
}

bool defined_outside_shared(const elf_link_entry *h) {
  return h->defined_regular || h->root.linker_defined || h->root.script_defined ||
         elf_x86_entry(const_cast<elf_link_entry *>(h))->linker_defined ||
         (h->root.kind == link_hash_defined && !h->defined_dynamic);
}

input_symbols symbols_of(xol *in) {
  elf_private_data *td = elf_tdata(in);
  input_symbols s{};
  s.in = in;
  s.symtab = &td->symbol_table_header;
  s.count = s.symtab->entsize ? s.symtab->size / s.symtab->entsize : 0;
  s.nlocal = s.symtab->info < s.count ? s.symtab->info : s.count;
  s.entries = td->global_symbol_entries;
  return s;
}

elf_link_entry *global_entry(const input_symbols &is, uint64_t sym) {
  if (sym < is.nlocal || sym >= is.count || !is.entries)
    return nullptr;
  return elf_follow_link(is.entries[sym - is.nlocal]);
}

bool local_got_arrays(xol *in, uint64_t nlocal) {
  elf_private_data *td = elf_tdata(in);
  if (td->local_symbol_data)
    return true;
  size_t n = nlocal ? nlocal : 1;
  // One block: the counts, the descriptor offsets, the kinds.
  char *block = static_cast<char *>(xol_zalloc(in, n * (2 * sizeof(uint64_t) + 1)));
  if (!block)
    return false;
  td->local_symbol_data = reinterpret_cast<uint64_t *>(block);
  elf_x86_tdata(in)->local_tlsdesc_got = reinterpret_cast<uint64_t *>(block + n * 8);
  elf_x86_tdata(in)->local_got_kinds = reinterpret_cast<uint8_t *>(block + n * 16);
  return true;
}

uint8_t merge_got_kind(uint8_t old, uint8_t k, bool i386) {
  auto dynamic_kind = [](uint8_t v) {
    return v == GOTK_TLS_GD || v == GOTK_TLS_GDESC || v == GOTK_TLS_GD_GDESC;
  };
  if (i386 && gotk_is_ie(old) && gotk_is_ie(k))
    return static_cast<uint8_t>(k | old);
  if (old == k || old == GOTK_NONE)
    return k;
  if (dynamic_kind(old) && gotk_is_ie(k))
    return k;   // one initial-exec access makes the symbol initial-exec
  if (gotk_is_ie(old) && (k == GOTK_TLS_GD || k == GOTK_TLS_GDESC))
    return old;
  if (dynamic_kind(old) && (k == GOTK_TLS_GD || k == GOTK_TLS_GDESC))
    return static_cast<uint8_t>(k | old);
  return GOTK_NONE;
}

bool count_dyn_reloc(dyn_relocs **list, asection *sec, xol *dynobj, bool pc) {
  dyn_relocs *p = *list;
  if (!p || p->sec != sec) {
    p = static_cast<dyn_relocs *>(xol_zalloc(dynobj, sizeof(dyn_relocs)));
    if (!p)
      return false;
    p->next = *list;
    p->sec = sec;
    *list = p;
  }
  p->count++;
  if (pc)
    p->pc_count++;
  return true;
}

asection *readonly_dynrelocs(elf_link_entry *h) {
  if (asection *s = _xol_elf_readonly_dynrelocs(h))
    return s;
  for (dyn_relocs *p = h->dyn_reloc_list; p; p = p->next)
    if (p->sec && !p->sec->out_section && (p->sec->flags & SF_READONLY))
      return p->sec;
  return nullptr;
}

reloc_symbol resolve_global(xol_link_context *info, xol *input, asection *input_sec,
                            const input_symbols &is, uint64_t sym, uint64_t offset) {
  reloc_symbol rs;
  elf_link_entry *h = is.entries && sym < is.count ? is.entries[sym - is.nlocal] : nullptr;
  if (!h) {
    rs.bad = true;
    return rs;
  }
  if (info->wrap_names && (input_sec->flags & SF_DEBUGGING))
    h = reinterpret_cast<elf_link_entry *>(unwrap_hash_lookup(info, input, &h->root));
  h = elf_follow_link(h);
  rs.h = h;
  switch (h->root.kind) {
    case link_hash_defined:
    case link_hash_weak_defined:
      rs.sec = h->root.u.def.section;
      // The link editor's symbols may be defined in output sections.
      if (rs.sec && (rs.sec->out_section || rs.sec->owner == info->output_file))
        rs.value = h->root.u.def.value + x86_out_addr(rs.sec);
      else
        rs.unresolved = true;   // a shared object's definition, until a PLT or GOT serves
      break;
    case link_hash_weak_undefined:
      break;
    default:
      if (xol_link_relocatable(info))
        break;
      if (info->unresolved_in_objects == 1 && elf_entry_visibility(h) == STV_DEFAULT)
        break;
      if (info->callback_table && info->callback_table->undefined_symbol) {
        bool is_error = (info->unresolved_in_objects == 2 && !info->unresolved_as_warnings) ||
                        elf_entry_visibility(h) != STV_DEFAULT;
        info->callback_table->undefined_symbol(info, elf_entry_name(h), input, input_sec, offset,
                                               is_error);
      }
      break;
  }
  return rs;
}

const char *reloc_symbol_name(xol *input, const input_symbols &is, const reloc_symbol &rs) {
  if (rs.h)
    return elf_entry_name(rs.h);
  if (!rs.sym)
    return "";
  const char *name = xol_elf_string_from_elf_section(input, is.symtab->link, rs.sym->name);
  if (!name)
    return nullptr;
  if (!*name && rs.sec)
    name = rs.sec->name;
  return name;
}

bool apply_reloc(xol_link_context *info, xol *input, asection *sec, const xol_reloc_howto *howto,
                 unsigned char *contents, uint64_t offset, uint64_t value, int64_t addend,
                 const input_symbols &is, const reloc_symbol &rs, bool converted_overflow) {
  if (rs.unresolved && !((sec->flags & SF_DEBUGGING) && rs.h && rs.h->defined_dynamic) &&
      _xol_elf_section_offset(info->output_file, info, sec, offset) != ~xol_vma(0)) {
    _xol_error_handler(_("%pB(%pA+%#lx): unresolvable %s relocation against symbol `%s'"), input,
                       sec, static_cast<unsigned long>(offset), howto->name,
                       rs.h ? elf_entry_name(rs.h) : "");
    xol_set_error(xol_error_bad_value);
    return false;
  }
  xol_reloc_status r = _xol_final_link_relocate(howto, input, sec, contents, offset, value,
                                                static_cast<xol_vma>(addend));
  if (r == RS_OK)
    return true;
  const char *name = reloc_symbol_name(input, is, rs);
  if (!name)
    return false;
  if (r == RS_OVERFLOW) {
    if (converted_overflow) {
      if (info->callback_table && info->callback_table->einfo)
        info->callback_table->einfo(
            _("%F%P: failed to convert GOTPCREL relocation; relink with --no-relax\n"));
      xol_set_error(xol_error_bad_value);
      return false;
    }
    if (info->callback_table && info->callback_table->reloc_overflow)
      info->callback_table->reloc_overflow(info, rs.h ? &rs.h->root : nullptr, name,
                                           howto->name, 0, input, sec, offset);
    return true;
  }
  _xol_error_handler(_("%pB(%pA+%#lx): reloc against `%s': error %d"), input, sec,
                     static_cast<unsigned long>(offset), name, static_cast<int>(r));
  xol_set_error(xol_error_bad_value);
  return false;
}

bool clear_discarded(xol_link_context *info, xol *input, asection *sec,
                     const xol_reloc_howto *howto, unsigned char *contents, elf_host_rela *rel,
                     uint64_t *dropped) {
  _xol_clear_contents(howto, input, sec, contents, rel->offset);
  if (xol_link_relocatable(info) && (sec->flags & SF_DEBUGGING)) {
    (*dropped)++;
    return false;
  }
  rel->info = 0;
  rel->addend = 0;
  return true;
}

uint64_t shrink_reloc_headers(asection *sec, uint64_t dropped) {
  if (dropped == 0)
    return 0;
  uint64_t in_drop = dropped;
  elf_host_shdr *out_hdr = sec->out_section ? _xol_elf_single_rel_hdr(sec->out_section) : nullptr;
  if (out_hdr && out_hdr->entsize) {
    uint64_t have = out_hdr->size / out_hdr->entsize;
    uint64_t drop = dropped;
    // An output header keeps one entry: the neutralised record.
    if (drop >= have) {
      drop = have ? have - 1 : 0;
      in_drop = dropped - 1;
    }
    out_hdr->size -= drop * out_hdr->entsize;
  }
  elf_host_shdr *in_hdr = _xol_elf_single_rel_hdr(sec);
  if (in_hdr && in_hdr->entsize)
    in_hdr->size -= in_drop * in_hdr->entsize;
  sec->reloc_count -= static_cast<uint32_t>(in_drop);
  return in_drop;
}

bool keep_converted_relocs(xol *input, asection *sec, const elf_host_rela *relocs) {
  elf_section_link_data *lp = _xol_elf_section_link_part(sec);
  if (!lp)
    return false;
  if (lp->kept_relocs == relocs)
    return true;
  size_t bytes = size_t(sec->reloc_count) * elf_size_info(input)->relocs_per_external *
                 sizeof(elf_host_rela);
  auto *kept = static_cast<elf_host_rela *>(xol_alloc(input, bytes));
  if (!kept)
    return false;
  memcpy(kept, relocs, bytes);
  lp->kept_relocs = kept;
  return true;
}

bool append_dyn_reloc(xol *out, elf_x86_link_hash_table *t, asection *rsec, uint64_t offset,
                      uint64_t sym, unsigned type, int64_t addend) {
  elf_host_rela r{offset, t->make_r_info(sym, type), addend};
  return x86_is_x86_64_kind(t) ? elf_append_rela(out, rsec, &r) : elf_append_rel(out, rsec, &r);
}

void note_local_ifunc(xol_link_context *info, elf_link_entry *h) {
  xol *owner = elf_entry_is_defined(h) && h->root.u.def.section
                   ? h->root.u.def.section->owner
                   : nullptr;
  if (info->callback_table && info->callback_table->map_message)
    info->callback_table->map_message(_("Local IFUNC function `%s' in %pB\n"), elf_entry_name(h),
                                      owner);
}

}  // namespace x86_link
