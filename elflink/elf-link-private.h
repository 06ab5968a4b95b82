// State of one ELF link that only the elflink files (and, for a few fields
// named below, the x86 back ends) read.
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "elflink/elf-link.h"

struct elf_link_private {
  ~elf_link_private() { free(dynamic_contents); }


  /* The dynamic side.  The dynamic sections themselves live in the dynamic
     owner and are found there by name.  */
  // The globals of .dynsym by index: entry i is .dynsym entry i + 1 - the
  // section and local entries, which are not link entries, are null.
  // Filled once the dynamic symbols have their final indices.
  std::vector<elf_link_entry *> dynsyms;
  asection *common_section = nullptr;
  // The heap contents of .dynamic, which grow one entry at a time.
  unsigned char *dynamic_contents = nullptr;
  // What the x86 back ends read: whether the dynamic sections were made
  // (the table's dynamic_sections_made) and the dynamic owner's .dynamic.
  asection *dynamic = nullptr;
  bool dynamic_link = false;

  /* The symbol side.  */
  // Entries listed as they came to a state, each with its hash then; an
  // entry may be listed twice or have left the state since.
  struct entry_list {
    std::vector<elf_link_entry *> entries;
    std::vector<uint64_t> hashes;
    void note(elf_link_entry *h) {
      entries.push_back(h);
      hashes.push_back(h->root.root.hash);
    }
  };
  // Every entry given a dynamic symbol index outside the renumbering: only
  // these can hold one.
  entry_list dynamic_grants;
  // Every entry an input's symbol made common: only these can be common.
  entry_list commons_made;
  // Every entry an object's symbol defined in its .eh_frame: only these
  // can be defined in an edited .eh_frame, unless an object had more than
  // one section of that name.
  entry_list eh_frame_definitions;
  bool eh_frame_definitions_unsure = false;

  /* The dynamic sizing.  */
  // Set by a back end's sizing walk of every entry, for the DT_TEXTREL step
  // that follows it: the first entry in the walk's order with a dynamic
  // relocation in a read-only section (null: none).
  bool textrel_entry_known = false;
  elf_link_entry *textrel_entry = nullptr;
};

namespace elflink {

elf_link_private *private_of(elf_link_hash_table *t);
void free_private(elf_link_hash_table *t);
// The .gnu.version entry of dynamic symbol H.
uint16_t version_index(xol_link_context *info, const elf_link_entry *h);
// Adds NAME (copied) to .dynstr and returns its builder index (0 for the
// empty name, -1 on failure); the offset is known once .dynstr is final.
size_t dynstr_add(xol_link_context *info, const char *name);
// The linker-created section NAME of the dynamic owner, or null.
asection *dynamic_owner_section(xol_link_context *info, const char *name);
// The flags of a PLT section of the back end BE.
uint32_t plt_section_flags(const elf_backend_table *be);

// Notes that H, without a dynamic symbol index until now, was given one.
void note_dynamic_grant(elf_link_hash_table *t, elf_link_entry *h);
// The entries of LIST for which KEEP holds, in the order a walk of every
// entry hands them to its routine, into OUT; false when that order cannot
// be told without the walk (a listed entry is neither in the chains nor
// reached through a warning entry, or most entries are kept).
bool listed_entries_in_walk_order(elf_link_hash_table *t,
                                  const elf_link_private::entry_list &list,
                                  bool (*keep)(const elf_link_entry *),
                                  std::vector<elf_link_entry *> &out);
// The entries holding a dynamic symbol index, as above.
bool dynamic_entries_in_walk_order(elf_link_hash_table *t, std::vector<elf_link_entry *> &out);
// Drops from LIST the entries listed from FROM on that are not in T's
// chains (an as-needed library withdrawn took them with it).
void withdraw_listed_entries(elf_link_hash_table *t, elf_link_private::entry_list &list,
                             size_t from);
// ROUTINE over every entry of T as xol_link_hash_traverse calls it, for a
// ROUTINE that does nothing to an entry without a dynamic symbol index
// and gives none: only the entries holding one are visited when they can
// be told apart without the walk.
void traverse_dynamic_entries(elf_link_hash_table *t, xol_link_traverse_routine routine,
                              void *data);

// Frees the slot flags of the table's virtual-table records.
void free_vtable_records(elf_link_hash_table *t);

// Evaluates the expression of a complex-relocation symbol at *POS (ending
// at END) with DOT as the place; *POS moves past the text consumed.
bool eval_symbol(xol_vma *result, const char **pos, const char *end, xol *input,
                 const elf_final_link_state &fl, xol_vma dot, elf_host_sym *locals, size_t nlocal,
                 bool is_signed);
bool resolve_symbol(const char *name, xol *input, const elf_final_link_state &fl, xol_vma *result,
                    elf_host_sym *locals, size_t nlocal);
bool resolve_section(const char *name, asection *sections, xol_vma *result, xol *input);
// Whether TYPE is the type of a complex-relocation symbol.
inline bool is_complex_type(unsigned type) { return type == STT_RELC || type == STT_SRELC; }
// The back end's relocation of SEC with every complex symbol its relocations
// name evaluated at the place first; the back end's result (0 on failure).
int relocate_complex_section(const elf_final_link_state &fl, xol *in, asection *sec,
                             unsigned char *contents, elf_host_rela *rels, elf_host_sym *locals,
                             size_t nlocal, size_t nsyms);

}  // namespace elflink
