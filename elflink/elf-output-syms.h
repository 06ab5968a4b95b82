// The output symbol tables of an ELF final link: .symtab from the inputs'
// locals and the global entries, and .dynsym from the numbered dynamic
// symbols.
#pragma once

#include <unordered_map>
#include <vector>

#include "elflink/elf-link-private.h"

namespace elflink {

// The relocations of a relocatable output, per output section, with the
// output symbol of every global entry they may name.
struct output_relocs {
  std::unordered_map<asection *, std::vector<xol_reloc_entry *>> by_section;
  // Slots in the output's memory: the writer reads them when the file closes.
  std::unordered_map<const elf_link_entry *, asymbol **> global_syms;
  // Per input, by symbol index, the slot of each local kept in the output.
  std::unordered_map<const xol *, std::vector<asymbol **>> local_syms;
};

// The binding an entry is written with.
uint8_t elf_binding(const elf_link_entry *h);
// The output section index of an entry's definition (SHN_ABS for absolute
// ones, SHN_UNDEF when undefined).
uint32_t output_shndx(xol *out, const elf_link_entry *h);
// Fills .dynsym from the numbered dynamic symbols.
bool write_dynsym(xol *out, xol_link_context *info);
// The output symbol table: the local symbols of the inputs, then the
// global entries.  ORL, for relocatable output, gets the slot of every
// symbol a carried relocation may name.
bool build_symbols(xol *out, xol_link_context *info, std::vector<asymbol *> &syms,
                   output_relocs *orl);

}  // namespace elflink
