// The x86-64 and x32 back end: its PLT layouts and link hooks.
#pragma once

#include "elf-x86/elfxx-x86.h"

extern const x86_lazy_plt_layout x86_64_lazy_layout, x86_64_lazy_bnd_layout,
    x86_64_lazy_ibt_layout, x32_lazy_ibt_layout;
extern const x86_non_lazy_plt_layout x86_64_non_lazy_layout, x86_64_non_lazy_bnd_layout,
    x86_64_non_lazy_ibt_layout, x32_non_lazy_ibt_layout;

XOL_BEGIN_DECLS
/* The row of a type other than the ones below 43 that are their own rows:
   R_X86_64_32, whose x32 form has the last row, the GNU vtable types and
   the unknown ones (null after the message).  */
const xol_reloc_howto *elf_x86_64_other_howto(xol *d, unsigned int r_type);
/* Asked once a relocation.  */
inline const xol_reloc_howto *elf_x86_64_rtype_to_howto(xol *d, unsigned int r_type) {
  if (r_type <= 42 && r_type != 10) [[likely]]
    return &x86_64_howto_table[r_type];
  return elf_x86_64_other_howto(d, r_type);
}
bool elf_x86_64_check_relocs(xol *input, xol_link_context *info, asection *sec,
                             const elf_host_rela *relocs);
bool elf_x86_64_need_pic(xol_link_context *info, xol *input, asection *sec, elf_link_entry *h,
                         elf_host_shdr *symtab_hdr, elf_host_sym *isym,
                         const xol_reloc_howto *howto);
bool elf_x86_64_tls_transition(xol_link_context *info, xol *input, asection *sec,
                               const unsigned char *contents, elf_host_shdr *symtab_hdr,
                               elf_link_entry **sym_hashes, unsigned int *r_type,
                               uint8_t got_kind, const elf_host_rela *rel,
                               const elf_host_rela *relend, elf_link_entry *h,
                               uint64_t r_symndx, bool from_relocate_section);
int elf_x86_64_relocate_section(xol *out, xol_link_context *info, xol *input, asection *sec,
                                unsigned char *contents, elf_host_rela *relocs,
                                elf_host_sym *local_syms, asection **local_sections);
bool elf_x86_64_finish_dynamic_symbol(xol *out, xol_link_context *info, elf_link_entry *h,
                                      elf_host_sym *sym);
bool elf_x86_64_finish_dynamic_sections(xol *out, xol_link_context *info);
bool elf_x86_64_output_arch_local_syms(xol *out, xol_link_context *info, void *finfo,
                                       elf_symbol_writer_fn writer);
int elf_x86_64_reloc_type_class(const xol_link_context *info, const asection *rel_sec,
                                const elf_host_rela *rela);
XOL_END_DECLS
