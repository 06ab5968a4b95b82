// Declarations shared by the x86 ELF back ends (x86-64, x32, i386 and
// their flavours): relocation kinds, lookups and the small hooks that the
// ELF reader calls.
#pragma once

#include "elf/elf-internal.h"

XOL_BEGIN_DECLS

/* x86-64 relocation kinds.  */
#define X86_64_HOWTO_COUNT 46
extern const xol_reloc_howto x86_64_howto_table[X86_64_HOWTO_COUNT];
const xol_reloc_howto *elf_x86_64_rtype_to_howto(xol *d, unsigned int r_type);
bool elf_x86_64_info_to_howto(xol *d, xol_reloc_entry *reloc, struct elf_host_rela *rela);
const xol_reloc_howto *elf_x86_64_reloc_type_lookup(xol *d, xol_reloc_code code);
const xol_reloc_howto *elf_x86_64_reloc_name_lookup(xol *d, const char *name);

/* i386 relocation kinds.  */
#define I386_HOWTO_COUNT 35
extern const xol_reloc_howto i386_howto_table[I386_HOWTO_COUNT];
const xol_reloc_howto *elf_i386_rtype_to_howto(unsigned int r_type);
bool elf_i386_info_to_howto_rel(xol *d, xol_reloc_entry *reloc, struct elf_host_rela *rel);
const xol_reloc_howto *elf_i386_reloc_type_lookup(xol *d, xol_reloc_code code);
const xol_reloc_howto *elf_i386_reloc_name_lookup(xol *d, const char *name);
bool elf_i386_is_local_label_name(xol *d, const char *name);

/* Classes of dynamic relocations.  */
enum { X86_DRC_NORMAL = 0, X86_DRC_RELATIVE = 1, X86_DRC_COPY = 2, X86_DRC_IFUNC = 3,
       X86_DRC_PLT = 4 };
/* The class of a dynamic relocation by its type alone.  */
int elf_x86_64_reloc_type_class_of(unsigned int r_type);
int elf_i386_reloc_type_class_of(unsigned int r_type);

/* True for x32 descriptors (x86-64 code in ELF32 files).  */
bool _xol_x86_elf_is_elf32(const xol *d);

/* The per-descriptor record of x86 files: the ELF record and the two
   per-input arrays that only x86 code reads.  */
struct elf_x86_private_data {
  elf_private_data elf;
  signed char *local_got_kinds;
  xol_vma *local_tlsdesc_got;
};
bool _xol_x86_elf_mkobject(xol *d);

/* A candidate PLT section of a finished file, for synthetic symbols; the
   arrays end with a null section_name.  */
enum { X86_PLT_LAZY = 1, X86_PLT_PIC = 2, X86_PLT_SECOND = 4, X86_PLT_UNKNOWN = -1 };
struct x86_plt_section_info {
  const char *section_name;
  asection *section;
  unsigned char *bytes;  /* contents copy, freed by the builder */
  int kind;
  uint32_t got_field;
  uint32_t entry_size;
  uint32_t got_insn_size;
  uint64_t entries;
};
long _xol_x86_elf_get_synthetic_symtab(xol *d, long count, long relsize, xol_vma got_addr,
                                       x86_plt_section_info *plts, asymbol **dynsyms,
                                       asymbol **ret);
unsigned char *_xol_x86_read_plt(xol *d, asection *sec, bool *stop);
long elf_x86_64_get_synthetic_symtab(xol *d, long symcount, asymbol **syms, long dynsymcount,
                                     asymbol **dynsyms, asymbol **ret);
long elf_i386_get_synthetic_symtab(xol *d, long symcount, asymbol **syms, long dynsymcount,
                                   asymbol **dynsyms, asymbol **ret);

XOL_END_DECLS
