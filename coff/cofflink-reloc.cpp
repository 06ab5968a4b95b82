// Relocating one input section of a COFF final link, and the records of
// the PE base-relocation file.
#include <cstdio>
#include <cstring>

#include "coff-link.h"

namespace {

bool is_defined(const xol_link_entry *h) {
  return h->kind == link_hash_defined || h->kind == link_hash_weak_defined;
}

// The section that an undefined section symbol of INPUT names: the first
// section of that name, in output order, from the same library (the same
// archive, or INPUT itself).  Import descriptors point at the lookup and
// address tables of their library this way.
asection *grouped_section(xol *out, xol *input, const internal_syment *sym) {
  char buf[9];
  const char *name = _xol_coff_internal_syment_name(input, sym, buf);
  if (!name)
    return nullptr;
  const xol *library = input->container ? input->container : input;
  asection *best = nullptr;
  for (asection *o = out->first_section; o; o = o->next)
    for (xol_link_order *p = o->order_head; p; p = p->next) {
      if (p->kind != link_order_section_copy)
        continue;
      asection *s = p->u.section;
      const xol *owner = s->owner->container ? s->owner->container : s->owner;
      if (owner != library || strcmp(s->name, name) != 0)
        continue;
      if (!best || o->vma + s->out_offset < best->out_section->vma + best->out_offset)
        best = s;
    }
  return best;
}

// The records of the base-relocation file, 8 bytes each in host order,
// written a batch at a time.
struct base_file_records {
  uint64_t records[256];
  unsigned count = 0;
  FILE *file = nullptr;

  bool flush() {
    if (count && fwrite(records, 8, count, file) != count) {
      count = 0;
      xol_set_error(xol_error_system_call);
      return false;
    }
    count = 0;
    return true;
  }
  bool add(uint64_t address, FILE *to) {
    file = to;
    records[count++] = address;
    return count < 256 || flush();
  }
  ~base_file_records() { flush(); }
};

}  // namespace

/* ------------------------------------------------------------------ */
/* Relocating one section.                                             */

bool _xol_coff_generic_relocate_section(xol *out, xol_link_context *info, xol *input,
                                        asection *sec, unsigned char *contents,
                                        coff_internal_reloc *relocs, internal_syment *syms,
                                        asection **sections) {
  coff_private_data *cd = coff_private(input);
  const coff_backend_table *ibe = coff_backend(input);
  base_file_records base_records;
  // Whether absolute fields get base relocations, and from what base.
  FILE *const base_file = info->base_reloc_file;
  bool (*const needs_base)(xol *, const xol_reloc_howto *) =
      base_file ? pe_data(out)->base_reloc_predicate : nullptr;
  const xol_vma image_base =
      needs_base && coff_private(out)->is_pe ? pe_data(out)->optional_header.ImageBase : 0;
  const xol_reloc_howto *base_howto = nullptr;
  bool base_needed = false;
  for (uint32_t k = 0; k < sec->reloc_count; k++) {
    coff_internal_reloc *rel = &relocs[k];
    const int64_t si = rel->symbol_index;
    coff_link_entry *h = nullptr;
    internal_syment *sym = nullptr;
    if (si != -1) {
      if (si < 0 || static_cast<uint64_t>(si) >= cd->raw_symbol_count) {
        _xol_error_handler(_("%pB: illegal symbol index %ld in relocs"), input,
                           static_cast<long>(si));
        xol_set_error(xol_error_bad_value);
        return false;
      }
      // An index that names an aux record has no symbol behind it.
      if (!sections[si]) {
        _xol_error_handler(_("%pB: illegal symbol index %ld in relocs"), input,
                           static_cast<long>(si));
        xol_set_error(xol_error_bad_value);
        return false;
      }
      h = cd->link_entries ? cd->link_entries[si] : nullptr;
      sym = &syms[si];
    }
    xol_vma addend = sym && sym->section_number != 0 ? static_cast<xol_vma>(-static_cast<int64_t>(sym->value)) : 0;
    const xol_reloc_howto *howto =
        ibe->howto_for_reloc(input, sec, rel, h ? &h->root : nullptr, sym, &addend);
    if (!howto)
      return false;
    if (howto->pc_relative && howto->pcrel_subtracts_offset) {
      if (xol_link_relocatable(info))
        continue;
      if (sym && sym->section_number != 0)
        addend += sym->value;
    }
    xol_vma value = 0;
    asection *def_sec = nullptr;
    asection *grouped = nullptr;
    if (sym && sym->storage_class == C_SECTION && sym->section_number == 0 && cd->is_pe &&
        !(grouped = grouped_section(out, input, sym)))
      grouped = nullptr;
    if (grouped) {
      def_sec = grouped;
      value = grouped->out_section->vma + grouped->out_offset;
    } else if (!h) {
      if (!sym) {
        def_sec = xol_abs_section_ptr;
      } else {
        def_sec = sections[si];
        if (xol_is_abs_section(def_sec))
          continue;
        if (def_sec->out_section && !xol_is_abs_section(def_sec->out_section))
          value = def_sec->out_section->vma + def_sec->out_offset + sym->value -
                  (cd->is_pe ? 0 : def_sec->vma);
      }
    } else if (is_defined(&h->root)) {
      def_sec = h->root.u.def.section;
      if (def_sec->out_section)
        value = h->root.u.def.value + def_sec->out_section->vma + def_sec->out_offset;
    } else if ((h->root.kind == link_hash_weak_undefined ||
                h->root.kind == link_hash_undefined) &&
               h->storage_class == C_NT_WEAK && h->aux_count == 1 && h->aux && h->aux_owner) {
      // A weak external nothing defines: its default, also for the inputs
      // that refer to the name plainly.
      coff_private_data *ad = coff_private(h->aux_owner);
      uint64_t tag = h->aux[0].symbol.tag_index;
      coff_link_entry *d2 = nullptr;
      if (ad->link_entries && tag < ad->raw_symbol_count)
        d2 = ad->link_entries[tag];
      if (d2 && is_defined(&d2->root)) {
        def_sec = d2->root.u.def.section;
        if (def_sec->out_section)
          value = d2->root.u.def.value + def_sec->out_section->vma + def_sec->out_offset;
      } else {
        def_sec = xol_abs_section_ptr;
      }
    } else if (h->root.kind == link_hash_weak_undefined) {
      value = 0;
    } else {
      if (!xol_link_relocatable(info))
        info->callback_table->undefined_symbol(info, h->root.root.key, input, sec,
                                               rel->address - sec->vma, true);
    }
    const xol_vma offset = rel->address - sec->vma;
    // A field that refers to a dropped section is cleared.
    if (def_sec && (coff_section_discarded(def_sec) ||
                    (!xol_is_const_section(def_sec) && !def_sec->out_section))) {
      if (xol_reloc_offset_in_range(howto, input, sec, offset))
        _xol_clear_contents(howto, input, sec, contents, offset);
      continue;
    }
    // A base relocation for every absolute field the relocation writes:
    // kinds that write nothing (empty rows) need none.
    if (needs_base && sym && howto->dest_mask != 0) {
      // Runs of relocations share a kind: its answer is kept.
      if (howto != base_howto) {
        base_howto = howto;
        base_needed = needs_base(out, howto);
      }
      if (base_needed) {
        uint64_t addr = rel->address - sec->vma + sec->out_offset +
                        (sec->out_section ? sec->out_section->vma : 0) - image_base;
        if (!base_records.add(addr, base_file))
          return false;
      }
    }
    xol_reloc_status rs =
        _xol_final_link_relocate(howto, input, sec, contents, offset, value, addend);
    switch (rs) {
      case RS_OK:
        break;
      case RS_OVERFLOW: {
        const char *name = nullptr;
        char nb[9];
        if (si == -1) {
          name = "*ABS*";
        } else if (!h) {
          name = _xol_coff_internal_syment_name(input, sym, nb);
          if (!name)
            return false;
        }
        info->callback_table->reloc_overflow(info, h ? &h->root : nullptr, name, howto->name,
                                             0, input, sec, offset);
        break;
      }
      case RS_OUT_OF_RANGE:
        _xol_error_handler(_("%pB: bad reloc address %#lx in section `%pA'"), input,
                           static_cast<unsigned long>(rel->address), sec);
        return false;
      default:
        xol_set_error(xol_error_bad_value);
        return false;
    }
  }
  return base_records.flush();
}
