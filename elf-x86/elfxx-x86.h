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

XOL_END_DECLS
