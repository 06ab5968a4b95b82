// The link hooks and PLT layouts of the i386 back ends, and the bounded
// instruction rewrites they make.
#pragma once

#include <cstdint>

#include "elf-x86/elfxx-x86.h"

namespace i386_code {

enum : unsigned {
  R_NONE = 0, R_32 = 1, R_PC32 = 2, R_GOT32 = 3, R_PLT32 = 4, R_COPY = 5, R_GLOB_DAT = 6,
  R_JUMP_SLOT = 7, R_RELATIVE = 8, R_GOTOFF = 9, R_GOTPC = 10, R_TLS_TPOFF = 14,
  R_TLS_IE = 15, R_TLS_GOTIE = 16, R_TLS_LE = 17, R_TLS_GD = 18, R_TLS_LDM = 19, R_16 = 20,
  R_PC16 = 21, R_8 = 22, R_PC8 = 23, R_TLS_LDO_32 = 32, R_TLS_IE_32 = 33, R_TLS_LE_32 = 34,
  R_TLS_DTPMOD32 = 35, R_TLS_DTPOFF32 = 36, R_TLS_TPOFF32 = 37, R_SIZE32 = 38,
  R_TLS_GOTDESC = 39, R_TLS_DESC_CALL = 40, R_TLS_DESC = 41, R_IRELATIVE = 42,
  R_GOT32X = 43, R_GNU_VTINHERIT = 250, R_GNU_VTENTRY = 251
};

// Shape of the call that follows a general- or local-dynamic lea.
enum class tls_call : uint8_t { none, direct, addr32, indirect };

// Whether the bytes around a TLS relocation of TYPE at O (section of SIZE
// bytes) are a sequence the model change may rewrite; for GD and LDM, CALL
// receives the shape of the call of the TLS resolver.
bool tls_sequence_ok(unsigned type, const uint8_t *c, uint64_t size, uint64_t o,
                     tls_call *call);

// The rewrites; each checks its bounds again and returns false when the
// sequence does not fit.  TP is the offset the code ends with.
bool gd_to_le(uint8_t *c, uint64_t size, uint64_t o, uint32_t tp);
bool gd_to_ie(uint8_t *c, uint64_t size, uint64_t o, bool pos, uint32_t slot);
bool ldm_to_le(uint8_t *c, uint64_t size, uint64_t o);
bool desc_to_le(uint8_t *c, uint64_t size, uint64_t o, uint32_t v);
bool desc_call_to_nop(uint8_t *c, uint64_t size, uint64_t o, bool neg);
bool desc_to_ie(uint8_t *c, uint64_t size, uint64_t o, uint32_t slot);
bool ie_to_le(uint8_t *c, uint64_t size, uint64_t o, uint32_t v);
bool gotie_to_le(uint8_t *c, uint64_t size, uint64_t o, uint32_t v);

// A GOT32X load the relaxation may rewrite: the facts about its symbol.
struct got32x_facts {
  bool pic = false;
  bool local_ref = false;
  bool absolute = false;
  bool tls_get_addr = false;
  uint8_t call_nop = 0x67;
  bool call_nop_after = false;
};
// Rewrites the GOT32X load at *O into a direct reference when the facts
// allow; returns the new type (R_32, R_PC32, R_GOTOFF) with *O and the
// addend in the contents updated, or 0 when left alone.
unsigned relax_got32x(uint8_t *c, uint64_t size, uint64_t *o, const got32x_facts &f,
                      bool branch_ok, bool load_ok, bool force_32);

}  // namespace i386_code

extern const x86_lazy_plt_layout i386_lazy_layout, i386_lazy_ibt_layout;
extern const x86_non_lazy_plt_layout i386_non_lazy_layout, i386_non_lazy_ibt_layout;

XOL_BEGIN_DECLS
bool elf_i386_check_relocs(xol *input, xol_link_context *info, asection *sec,
                           const elf_host_rela *relocs);
bool elf_i386_tls_transition(xol_link_context *info, xol *input, asection *sec,
                             const unsigned char *contents, elf_host_shdr *symtab_hdr,
                             elf_link_entry **sym_hashes, unsigned int *r_type, uint8_t got_kind,
                             const elf_host_rela *rel, const elf_host_rela *relend,
                             elf_link_entry *h, uint64_t r_symndx, bool from_relocate_section);
int elf_i386_relocate_section(xol *out, xol_link_context *info, xol *input, asection *sec,
                              unsigned char *contents, elf_host_rela *relocs,
                              elf_host_sym *local_syms, asection **local_sections);
bool elf_i386_finish_dynamic_symbol(xol *out, xol_link_context *info, elf_link_entry *h,
                                    elf_host_sym *sym);
bool elf_i386_finish_dynamic_sections(xol *out, xol_link_context *info);
bool elf_i386_output_arch_local_syms(xol *out, xol_link_context *info, void *finfo,
                                     elf_symbol_writer_fn writer);
XOL_END_DECLS
