// The COFF linker: its link symbol table, the state of one final link, and
// the x86 relocation hooks that the back-end template installs.
#pragma once

#include <cstring>

#include "coff-internal.h"

// A COFF link symbol: the generic entry plus what the final link needs to
// write the symbol (storage class, type, aux records, output index).
struct coff_link_entry {
  xol_link_entry root;
  int64_t output_index;  // -1 not written, -2 needed by a relocation, -3 discarded
  uint16_t type;
  uint8_t storage_class;
  uint8_t aux_count;
  xol *aux_owner;
  internal_aux_entry *aux;
  uint16_t pe_flags;
};

constexpr uint16_t COFF_PE_SECTION_SYMBOL = 1;

// The table type that marks a COFF link table.
constexpr uint32_t XOL_COFF_TABLE_TYPE = 2;

struct coff_link_hash_table {
  xol_link_hash_table root;
  stab_link_state stabs;
};

struct debug_type_member {
  debug_type_member *next;
  const char *name;
  uint32_t type;
  int64_t tag_index;
};

struct debug_type_record {
  debug_type_record *next;
  uint32_t storage_class;
  int64_t output_index;
  debug_type_member *members;
};

struct coff_debug_merge_entry {
  xol_hash_node root;
  debug_type_record *types;
};

// The relocations of one output section of a relocatable link, with the
// link entries of those whose symbol is written later.
struct output_reloc_table {
  coff_internal_reloc *relocs;
  coff_link_entry **entries;
};

struct coff_final_link_state {
  xol_link_context *link_context;
  xol *output;
  bool failed;
  bool global_to_static;
  xol_stringtab *strings;
  output_reloc_table *output_relocs;
  int64_t last_file_index;
  internal_syment last_file;
  int64_t last_bf_index;
  internal_aux_entry last_bf;
  xol_hash_table debug_types;
  bool debug_types_made;
  internal_syment *input_syms;
  asection **input_sections;
  int64_t *symbol_indices;
  unsigned char *outsyms;
  unsigned char *lines;
  unsigned char *contents;
  unsigned char *raw_relocs;
  coff_internal_reloc *internal_relocs;
  uint64_t lines_size, contents_size, relocs_count;
  // The output symbol records, gathered here and written to the file once
  // after the last of them.
  unsigned char *symtab_image;
  uint64_t symtab_capacity;  // in records
  uint64_t symtab_filled;    // records below are written or zero
  uint64_t symtab_expected;  // room made at the first record
};

// Puts COUNT output symbol records at output index INDEX.
inline bool coff_put_symbols(coff_final_link_state *st, uint64_t index, const void *records,
                             uint64_t count) {
  const uint64_t esz = coff_backend(st->output)->symbol_entry_size;
  const uint64_t need = index + count;
  if (need > st->symtab_capacity) {
    uint64_t capacity = st->symtab_capacity ? st->symtab_capacity * 2 : 1024;
    if (!st->symtab_capacity && st->symtab_expected > capacity)
      capacity = st->symtab_expected;
    if (capacity < need)
      capacity = need;
    auto *grown = static_cast<unsigned char *>(xol_realloc(st->symtab_image, capacity * esz));
    if (!grown)
      return false;
    st->symtab_image = grown;
    st->symtab_capacity = capacity;
  }
  // Records skipped over are zero; those past the last written are left
  // alone until written.
  if (index > st->symtab_filled)
    memset(st->symtab_image + st->symtab_filled * esz, 0, (index - st->symtab_filled) * esz);
  memcpy(st->symtab_image + index * esz, records, count * esz);
  if (need > st->symtab_filled)
    st->symtab_filled = need;
  return true;
}

inline coff_link_hash_table *coff_link_table(xol_link_context *info) {
  return reinterpret_cast<coff_link_hash_table *>(info->link_table);
}

// Whether SEC was dropped from the link: its output section is the
// absolute section and it holds neither merged data nor symbols only.
inline bool coff_section_discarded(const asection *sec) {
  return sec && !xol_is_abs_section(sec) && sec->out_section &&
         xol_is_abs_section(sec->out_section) && sec->info_kind != SEC_INFO_MERGE &&
         sec->info_kind != SEC_INFO_JUST_SYMS;
}

XOL_BEGIN_DECLS

xol_hash_node *_xol_coff_link_hash_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                           const char *name);
xol_hash_node *_xol_coff_debug_merge_hash_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                                  const char *name);
bool _xol_coff_link_hash_table_init(coff_link_hash_table *table, xol *out,
                                    xol_hash_constructor constructor, unsigned int entry_size);
xol_link_hash_table *_xol_coff_link_hash_table_create(xol *out);
bool _xol_coff_link_add_symbols(xol *d, xol_link_context *info);
bool coff_link_check_archive_element(xol *member, xol_link_context *info, xol_link_entry *h,
                                     const char *name, bool *needed);
bool _xol_coff_write_global_sym(xol_link_entry *h, void *state);
bool _xol_coff_write_task_globals(xol_link_entry *h, void *state);
bool _xol_coff_final_link(xol *out, xol_link_context *info);
bool _xol_coff_reloc_link_order(xol *out, coff_final_link_state *state, asection *osec,
                                xol_link_order *order);
bool _xol_coff_link_input_xol(coff_final_link_state *state, xol *input);
bool _xol_coff_generic_relocate_section(xol *out, xol_link_context *info, xol *input,
                                        asection *sec, unsigned char *contents,
                                        coff_internal_reloc *relocs, internal_syment *syms,
                                        asection **sections);
bool _xol_pei_final_link_postscript(xol *out, coff_final_link_state *state);
bool _xol_pex64i_final_link_postscript(xol *out, coff_final_link_state *state);
// Merges the resource trees of the inputs' ".rsrc" sections in the output's
// ".rsrc" (the last step of the postscript); false when the merge failed.
bool _xol_pe_rsrc_process(xol *out, xol_link_context *info);
bool coff_link_define_common(xol *out, xol_link_context *info, xol_link_entry *h);
bool _xol_coff_section_already_linked(xol *d, asection *sec, xol_link_context *info);

XOL_END_DECLS

namespace xol_coff {

// The kind of a relocation for a final link, with its addend.
template <class Arch>
const xol_reloc_howto *coff_x86_howto_for_reloc(xol *d, asection *sec, coff_internal_reloc *rel,
                                                xol_link_entry *h, internal_syment *sym,
                                                xol_vma *addend) {
  (void)d;
  if (rel->type > 20) {
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  const xol_reloc_howto *howto = Arch::howto(rel->type);
  *addend = 0;
  if (Arch::x64 && rel->type >= 5 && rel->type <= 9) {
    *addend = static_cast<xol_vma>(-static_cast<int64_t>(rel->type - 4));
    rel->type = 4;
  }
  if (howto->pc_relative)
    *addend += sec->vma;
  if (sym && sym->section_number == 0 && sym->value != 0 && !h)
    xol_assert(Arch::x64 ? "coff-x86_64" : "coff-i386", Arch::x64 ? 589 : 472);
  if (howto->pc_relative) {
    *addend -= (Arch::x64 && rel->type == 14) ? 8 : 4;
    if (sym && sym->section_number != 0)
      *addend -= sym->value;
  }
  if (rel->type == Arch::rva_type) {
    asection *os = sec->out_section;
    if (os && os->owner && coff_family(os->owner) && os->owner->backend_data)
      *addend -= pe_data(os->owner)->optional_header.ImageBase;
  } else if (!Arch::x64 && rel->type == 20 && !sym) {
    *addend -= rel->address;
  } else if (!Arch::x64 && rel->type != 11 && !sym) {
    xol_assert("coff-i386", 520);
  }
  if (rel->type == 11 && (sym || h)) {
    asection *os = nullptr;
    if (h && (h->kind == link_hash_defined || h->kind == link_hash_weak_defined)) {
      os = h->u.def.section->out_section;
    } else if (sym && sym->section_number > 0) {
      // The input's n-th section, from the table in list order when there
      // is one (debugging data holds one such relocation a function).
      uint64_t count = 0;
      if (asection *const *v = coff_sections_in_order(d, &count)) {
        if (static_cast<uint64_t>(sym->section_number) <= count)
          os = v[sym->section_number - 1]->out_section;
      } else {
        int n = 1;
        for (asection *s = d->first_section; s; s = s->next, n++)
          if (n == sym->section_number) {
            os = s->out_section;
            break;
          }
      }
    }
    if (os)
      *addend -= os->vma;
  }
  return howto;
}

// Relocates one input section of a final link; a relocatable link keeps
// the relocations as they are.
template <class Arch>
bool coff_x86_relocate_section(xol *out, xol_link_context *info, xol *input, asection *sec,
                               unsigned char *contents, coff_internal_reloc *relocs,
                               internal_syment *syms, asection **sections) {
  if (xol_link_relocatable(info))
    return true;
  return _xol_coff_generic_relocate_section(out, info, input, sec, contents, relocs, syms,
                                            sections);
}

}  // namespace xol_coff

// Calls VISIT on each section of D in list order until it returns false;
// false then.  The table of sections in order is walked when D has one,
// the loads of the sections a few ahead started early.
template <class Visit>
bool coff_each_section(xol *d, Visit visit) {
  uint64_t n = 0;
  if (asection *const *v = coff_sections_in_order(d, &n)) {
    for (uint64_t i = 0; i < n; i++) {
      if (i + 8 < n)
        coff_prefetch_section(v[i + 8]);
      if (!visit(v[i]))
        return false;
    }
    return true;
  }
  for (asection *s = d->first_section; s; s = s->next)
    if (!visit(s))
      return false;
  return true;
}
