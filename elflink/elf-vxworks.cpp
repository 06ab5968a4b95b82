// VxWorks helpers of the ELF linker: the GOTT symbols, the unloaded PLT
// relocation section of position-dependent output, and the dynamic tags
// that describe the TLS sections .tls_data and .tls_vars.
#include <cstring>

#include "elflink/elf-link-private.h"

namespace {

constexpr uint64_t DT_VX_TLS_DATA_START = 0x60000010, DT_VX_TLS_DATA_SIZE = 0x60000011,
                   DT_VX_TLS_VARS_START = 0x60000012, DT_VX_TLS_VARS_SIZE = 0x60000013,
                   DT_VX_TLS_DATA_ALIGN = 0x60000015;

// The output's section NAME, or, before the output sections are made, one
// of the linked objects' sections of that name.
bool has_section(xol *out, xol_link_context *info, const char *name) {
  // The output is asked first. Failing that, a section counts only if it would reach the output,
  // so shared libraries, non-ELF inputs and discarded or excluded sections are passed over.
  if (xol_get_section_by_name(out, name))
    return true;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!xol_is_elf(in) || in->format != xol_object || elf_is_dynamic_input(in))
      continue;
    for (asection *s = in->first_section; s; s = s->next)
      if (strcmp(s->name, name) == 0 && !discarded_section(s) && !(s->flags & SF_EXCLUDE))
        return true;
  }
  return false;
}

}  // namespace

extern "C" {

bool elf_vxworks_gott_symbol_p(xol *d, const char *name) {
  if (!name)
    return false;
  // On a target with a leading character the name must carry it: with '_' the match is
  // "___GOTT_BASE__". A null D means no prefix is expected.
  char lead = d && d->target ? d->target->leading_char : 0;
  if (lead) {
    if (name[0] != lead)
      return false;
    name++;
  }
  return strcmp(name, "__GOTT_BASE__") == 0 || strcmp(name, "__GOTT_INDEX__") == 0;
}

// Makes the GOTT symbols weak in position-independent links and when they come from a shared
// library, so that leaving them undefined is no error. The ELF binding and the generic flag are
// changed together to keep both views of the symbol alike. elf_vxworks_link_output_symbol_hook
// turns the binding back to global on output.
bool elf_vxworks_add_symbol_hook(xol *input, xol_link_context *info, elf_host_sym *sym,
                                 const char **name, uint32_t *flags, asection **,
                                 xol_vma *) {
  if ((xol_link_pic(info) || elf_is_dynamic_input(input)) &&
      elf_vxworks_gott_symbol_p(input, *name)) {
    sym->info = ELF_ST_INFO(STB_WEAK, ELF_ST_TYPE(sym->info));
    *flags |= SYF_WEAK;
  }
  return true;
}

bool elf_vxworks_create_dynamic_sections(xol *dynobj, xol_link_context *info,
                                         asection **srelplt2) {
  elf_link_hash_table *t = elf_link_table(info);
  const elf_backend_table *be = elf_backend(dynobj);
  // *SRELPLT2 is set only for position-dependent output; otherwise the caller's value stays as it
  // was.
  if (!xol_link_pic(info)) {
    bool rela = elf_backend_flag(be, EBF_RELA_DEFAULT);
    asection *s = xol_make_section_anyway_with_flags(
        dynobj, rela ? ".rela.plt.unloaded" : ".rel.plt.unloaded",
        SF_READONLY | SF_HAS_CONTENTS | SF_IN_MEMORY | SF_LINKER_CREATED);
    if (!s)
      return false;
    s->align_power = be->class_size_info->file_align_log2;
    *srelplt2 = s;
  }
  // Both linkage symbols are always written; the GOT one is also dynamic.
  if (elf_link_entry *h = t->got_symbol) {
    // The low two bits of elf_other hold the visibility. They are reset and made_local is cleared
    // before recording, since a hidden or local symbol does not belong in the dynamic table.
    h->elf_other = static_cast<uint8_t>((h->elf_other & ~3u) | STV_DEFAULT);
    h->made_local = 0;
    h->output_symbol_index = -2;
    if (!xol_elf_link_record_dynamic_symbol(info, h))
      return false;
  }
  if (elf_link_entry *h = t->plt_symbol) {
    h->output_symbol_index = -2;
    h->elf_type = STT_FUNC;
  }
  return true;
}

int elf_vxworks_link_output_symbol_hook(xol_link_context *, const char *name, elf_host_sym *sym,
                                        asection *, elf_link_entry *h) {
  // Only a symbol still undefined is changed. Its referring object is passed along because the
  // name test depends on that object's leading character.
  if (h && h->root.kind == link_hash_weak_undefined &&
      elf_vxworks_gott_symbol_p(h->root.u.undef.owner, name))
    sym->info = ELF_ST_INFO(STB_GLOBAL, ELF_ST_TYPE(sym->info));
  return 1;
}

bool elf_vxworks_emit_relocs(xol *out, asection *input_sec, elf_host_shdr *input_rel_hdr,
                             elf_host_rela *relocs, elf_link_entry **entries) {
  // In linked output a relocation against a symbol that only a shared
  // library defines names the output section of its definition instead.
  if ((out->file_flags & (XF_EXECUTABLE | XF_DYNAMIC)) && input_rel_hdr->entsize != 0) {
    // One external relocation may stand for several internal ones. ENTRIES has one slot for each
    // external relocation, while RELOCS is indexed by i * per + k.
    unsigned per = elf_class_sizes(out)->relocs_per_external;
    uint64_t n = input_rel_hdr->size / input_rel_hdr->entsize;
    for (uint64_t i = 0; i < n; i++) {
      elf_link_entry *h = entries[i];
      if (!h || !elf_entry_is_defined(h) || h->defined_regular || !h->defined_dynamic)
        continue;
      asection *sec = h->root.u.def.section;
      if (!sec || !sec->out_section)
        continue;
      uint64_t index = static_cast<uint64_t>(sec->out_section->format_index);
      for (unsigned k = 0; k < per; k++) {
        elf_host_rela &r = relocs[i * per + k];
        // The low byte keeps the relocation type and the rest becomes the section's index: index 5
        // with type 1 gives 0x501.
        r.info = index * 256 + (r.info & 0xff);
        // The target is now the start of the output section, so the symbol's place in it moves
        // into the addend: offset 0x40, value 8 and addend 4 give 0x4c.
        r.addend += sec->out_offset + h->root.u.def.value;
      }
      // Clearing the slot keeps the symbol from being applied again when the list is passed on
      // below.
      entries[i] = nullptr;
    }
  }
  return _xol_elf_link_output_relocs(out, input_sec, input_rel_hdr, relocs, entries);
}

bool elf_vxworks_final_write_processing(xol *d) {
  asection *s = xol_get_section_by_name(d, ".rel.plt.unloaded");
  if (!s)
    s = xol_get_section_by_name(d, ".rela.plt.unloaded");
  if (s && elf_section_private(s)) {
    // A relocation section's header links to its symbol table and names the section it applies to,
    // here .plt. Both must be set before the general final processing.
    elf_host_shdr &h = elf_section_private(s)->header;
    h.link = elf_private(d)->symtab_index;
    asection *plt = xol_get_section_by_name(d, ".plt");
    if (plt && elf_section_private(plt))
      h.info = elf_section_private(plt)->elf_index;
  }
  return _xol_elf_final_write_processing(d);
}

// Reserves the TLS tags with value 0, since addresses and sizes are not settled yet;
// elf_vxworks_finish_dynamic_entry supplies them later.
bool elf_vxworks_add_dynamic_entries(xol *out, xol_link_context *info) {
  if (has_section(out, info, ".tls_data")) {
    if (!_xol_elf_add_dynamic_entry(info, DT_VX_TLS_DATA_START, 0) ||
        !_xol_elf_add_dynamic_entry(info, DT_VX_TLS_DATA_SIZE, 0) ||
        !_xol_elf_add_dynamic_entry(info, DT_VX_TLS_DATA_ALIGN, 0))
      return false;
  }
  if (has_section(out, info, ".tls_vars")) {
    if (!_xol_elf_add_dynamic_entry(info, DT_VX_TLS_VARS_START, 0) ||
        !_xol_elf_add_dynamic_entry(info, DT_VX_TLS_VARS_SIZE, 0))
      return false;
  }
  return true;
}

// Fills in one tag reserved earlier. False means the tag is not one of these and DYN is untouched;
// a known tag whose section is absent gets 0 and still returns true.
bool elf_vxworks_finish_dynamic_entry(xol *out, elf_host_dyn *dyn) {
  const char *name;
  switch (dyn->tag) {
    case DT_VX_TLS_DATA_START:
    case DT_VX_TLS_DATA_SIZE:
    case DT_VX_TLS_DATA_ALIGN: name = ".tls_data"; break;
    case DT_VX_TLS_VARS_START:
    case DT_VX_TLS_VARS_SIZE: name = ".tls_vars"; break;
    default: return false;
  }
  asection *s = xol_get_section_by_name(out, name);
  uint64_t v = 0;
  if (s) {
    switch (dyn->tag) {
      case DT_VX_TLS_DATA_START:
      case DT_VX_TLS_VARS_START: v = s->vma; break;
      case DT_VX_TLS_DATA_SIZE:
      case DT_VX_TLS_VARS_SIZE: v = s->size; break;
      // The alignment is kept as a power of two, so 3 gives 8. A power of 64 or more would make
      // the shift undefined and gives 0.
      default: v = s->align_power < 64 ? uint64_t(1) << s->align_power : 0; break;
    }
  }
  dyn->value = v;
  return true;
}

bool _xol_elf_maybe_vxworks_add_dynamic_tags(xol *out, xol_link_context *info,
                                             bool need_dynrelocs) {
  if (!_xol_elf_add_dynamic_tags(out, info, need_dynrelocs))
    return false;
  elf_link_hash_table *t = elf_link_table(info);
  // The TLS tags follow the general ones, and only if dynamic sections were made; without them
  // there is no table to extend.
  if (t->dynamic_sections_made && t->os_flavour == 3)
    return elf_vxworks_add_dynamic_entries(out, info);
  return true;
}

}  // extern "C"
