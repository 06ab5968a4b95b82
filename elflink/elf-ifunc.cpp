// Indirect functions (STT_GNU_IFUNC) in an ELF link: the sections of their
// PLT entries, GOT slots and IRELATIVE relocations, and the sizing of one
// such symbol's PLT entry, GOT slot and dynamic relocations.
#include "elflink/elf-link-private.h"

using namespace elflink;

namespace {

asection *make_ifunc_section(xol *d, const char *name, uint32_t flags, unsigned align_power) {
  asection *s = xol_make_section_with_flags(d, name, flags);
  if (s)
    s->align_power = align_power;
  return s;
}

// Grows S by N relocations of SIZE bytes each.
void add_relocs(asection *s, uint64_t n, unsigned size) {
  s->size += n * size;
  s->reloc_count += static_cast<uint32_t>(n);
}

}  // namespace

extern "C" {

bool _xol_elf_create_ifunc_sections(xol *d, xol_link_context *info) {
  elf_link_hash_table *t = elf_link_table(info);
  if (t->relifunc_section || t->iplt_section)
    return true;
  const elf_backend_table *be = elf_backend(d);
  bool rela = elf_backend_flag(be, EBF_RELA_PLT_AND_COPIES);
  uint32_t flags = be->dynamic_section_flags;
  uint32_t ro = flags | SF_READONLY;
  unsigned align = be->class_size_info->file_align_log2;
  if (xol_link_pic(info)) {
    // Position-independent output: IRELATIVE relocations against the
    // functions' own addresses, in the dynamic relocations.
    t->relifunc_section = make_ifunc_section(d, rela ? ".rela.ifunc" : ".rel.ifunc", ro, align);
    return t->relifunc_section != nullptr;
  }
  t->iplt_section =
      make_ifunc_section(d, ".iplt", plt_section_flags(be), elf_backend_plt_align_log2(be));
  if (!t->iplt_section)
    return false;
  t->reliplt_section = make_ifunc_section(d, rela ? ".rela.iplt" : ".rel.iplt", ro, align);
  if (!t->reliplt_section)
    return false;
  t->igotplt_section = make_ifunc_section(
      d, elf_backend_flag(be, EBF_USES_GOT_PLT) ? ".igot.plt" : ".igot", flags, align);
  return t->igotplt_section != nullptr;
}

bool _xol_elf_allocate_ifunc_dyn_relocs(xol_link_context *info, elf_link_entry *h,
                                        dyn_relocs **head, unsigned plt_entry_size,
                                        unsigned plt_header_size, unsigned got_entry_size,
                                        bool avoid_plt) {
  elf_link_hash_table *t = elf_link_table(info);
  bool pic = xol_link_pic(info);
  bool pie = pic && xol_link_executable(info);
  bool use_plt = !avoid_plt || h->plt_slot > 0;
  bool need_dynrel = !use_plt || pic;

  // A position-dependent executable gives an indirect function the address
  // of its PLT entry; one the loader binds elsewhere cannot have that.
  if (use_plt && !pic &&
      (!(xol_link_executable(info) && !pic) || !h->defined_regular) &&
      (h->dynamic_symbol_index != -1 || info->export_all_dynamic) &&
      h->address_equality_needed) {
    xol *owner = elf_entry_is_defined(h) && h->root.u.def.section
                     ? h->root.u.def.section->owner
                     : nullptr;
    if (info->callback_table && info->callback_table->einfo)
      info->callback_table->einfo(
          _("%F%P: dynamic STT_GNU_IFUNC symbol `%s' with pointer equality in `%pB' can not "
            "be used when making an executable; recompile with -fPIE and relink with -pie\n"),
          elf_entry_name(h), owner);
    xol_set_error(xol_error_bad_value);
    return false;
  }

  bool kept = false;
  if (need_dynrel && h->referenced_regular) {
    for (dyn_relocs *p = *head; p; p = p->next) {
      if (p->count == 0)
        continue;
      h->non_got_reference = 1;
      kept = true;
      if (p->pc_count != 0) {
        // A PC-relative reference calls through the PLT.
        use_plt = true;
        need_dynrel = pic;
        break;
      }
    }
  }
  if (!kept && ((h->plt_slot <= 0 && h->got_slot <= 0) || !h->referenced_regular)) {
    // Only references of regular objects are counted.
    if (!h->referenced_regular && (h->plt_slot > 0 || h->got_slot > 0)) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    h->got_slot = t->got_offset_initial;
    h->plt_slot = t->plt_offset_initial;
    *head = nullptr;
    return true;
  }

  const elf_backend_table *be = elf_backend(info->output_file);
  const elf_class_size_info *si = be->class_size_info;
  unsigned reloc_size = elf_backend_flag(be, EBF_RELA_PLT_AND_COPIES) ? si->rela_entry_size
                                                                       : si->rel_entry_size;
  asection *plt, *gotplt, *relplt;
  if (t->plt_section) {
    plt = t->plt_section;
    gotplt = t->gotplt_section;
    relplt = t->relplt_section;
  } else {
    plt = t->iplt_section;
    gotplt = t->igotplt_section;
    relplt = t->reliplt_section;
  }
  if (use_plt) {
    if (!plt || !gotplt || !relplt) {
      xol_set_error(xol_error_invalid_operation);
      return false;
    }
    if (plt->size == 0)
      plt->size += plt_header_size;
    h->plt_slot = static_cast<int64_t>(plt->size);
    plt->size += plt_entry_size;
    gotplt->size += got_entry_size;
    add_relocs(relplt, 1, reloc_size);
  }

  if (!need_dynrel || !h->non_got_reference) {
    *head = nullptr;
  } else {
    uint64_t count = 0;
    for (dyn_relocs *p = *head; p; p = p->next)
      count += p->count;
    t->has_ifunc_resolvers = count != 0;
    asection *s = pic ? t->relifunc_section : t->plt_section ? t->relgot_section : relplt;
    if (!s) {
      xol_set_error(xol_error_invalid_operation);
      return false;
    }
    add_relocs(s, count, reloc_size);
  }

  bool got_use = h->got_slot > 0;
  if (use_plt) {
    // The .got.plt slot serves, unless the address must be the same
    // everywhere: a symbol the loader binds, or one whose address is
    // compared in position-dependent output.
    bool own_slot = got_use && t->got_section &&
                    (pic ? h->dynamic_symbol_index != -1 && !h->made_local && !pie
                         : h->address_equality_needed);
    if (!own_slot) {
      h->got_slot = -1;
      return true;
    }
  } else {
    h->plt_slot = -1;
    if (!got_use) {
      h->got_slot = -1;
      return true;
    }
  }
  asection *got = t->got_section;
  if (!got) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  h->got_slot = static_cast<int64_t>(got->size);
  got->size += got_entry_size;
  if (need_dynrel) {
    asection *s = t->plt_section ? t->relgot_section : relplt;
    if (!s) {
      xol_set_error(xol_error_invalid_operation);
      return false;
    }
    add_relocs(s, 1, reloc_size);
  }
  return true;
}

}  // extern "C"
