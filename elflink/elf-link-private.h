// State of one ELF link that only the elflink files read: the shared
// libraries in input order, the .dynamic entries being built and the
// dynamic symbols in .dynsym order.
#pragma once

#include <vector>

#include "elflink/elf-link.h"

struct elf_link_private {
  std::vector<xol *> shared_libs;
  std::vector<bool> lib_needed;
  std::vector<elf_host_dyn> dynamic_entries;
  std::vector<elf_link_entry *> dynsyms;   // index i is .dynsym entry i + 1
  asection *common_section = nullptr;
  asection *interp = nullptr;
  asection *dynamic = nullptr;
  asection *dynstr = nullptr;
  asection *hash = nullptr;
  asection *gnu_hash = nullptr;
  asection *versym = nullptr;
  asection *verneed = nullptr;
  asection *verdef = nullptr;
  std::vector<unsigned char> dynstr_bytes;
  std::vector<unsigned char> hash_bytes;
  std::vector<unsigned char> gnu_hash_bytes;
  std::vector<unsigned char> versym_bytes;
  std::vector<unsigned char> verneed_bytes;
  std::vector<unsigned char> verdef_bytes;
  uint64_t soname_offset = 0;
  std::vector<size_t> verneed_pending;
  uint32_t verneed_count = 0;
  uint32_t verdef_count = 0;
  uint32_t gnu_hash_symbias = 0;
  uint32_t gnu_hash_maskwords = 0;
  bool dynamic_link = false;
};

namespace elflink {

elf_link_private *private_of(elf_link_hash_table *t);
void free_private(elf_link_hash_table *t);
void forget_dynstr(elf_link_private *p);
// Sizes .gnu.version, .gnu.version_r and .gnu.version_d.
bool size_version_sections(xol *out, xol_link_context *info);
// Writes them once .dynsym is numbered.
bool write_version_sections(xol *out, xol_link_context *info);
// Adds NAME to .dynstr (before it is finalized) and returns its offset.
uint64_t dynstr_add(elf_link_private *p, const char *name);

// A symbol of a shared library given a copy in the output, with the
// library section and value it had there.
struct copied_symbol {
  elf_link_entry *h;
  const asection *lib_section;
  uint64_t lib_value;
};
// Moves every other symbol the libraries define at a copied place to the
// copy and exports it.
bool redirect_copy_aliases(xol_link_context *info, const std::vector<copied_symbol> &copies);

// What evaluating a complex-relocation symbol reads of the final link: the
// output, the link, and the sections of the input's local symbols by index.
struct final_link_state {
  xol *out;
  xol_link_context *info;
  asection **sections;
};
// Evaluates the expression at *POS (ending at END) with DOT as the place;
// *POS moves past the text consumed.
bool eval_symbol(xol_vma *result, const char **pos, const char *end, xol *input,
                 const final_link_state &fl, xol_vma dot, elf_host_sym *locals, size_t nlocal,
                 bool is_signed);
bool resolve_symbol(const char *name, xol *input, const final_link_state &fl, xol_vma *result,
                    elf_host_sym *locals, size_t nlocal);
bool resolve_section(const char *name, asection *sections, xol_vma *result, xol *input);
// The back end's relocation of SEC with every complex symbol its relocations
// name evaluated at the place first; the back end's result (0 on failure).
int relocate_complex_section(xol *out, xol_link_context *info, xol *in, asection *sec,
                             unsigned char *contents, elf_host_rela *rels, elf_host_sym *locals,
                             asection **local_secs, size_t nlocal, size_t nsyms);

}  // namespace elflink
