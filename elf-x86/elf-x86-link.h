// The x86 extension of the ELF link table and entry, and the link hooks of
// the x86-64 and x32 back ends.
#pragma once

#include <unordered_map>
#include <vector>

#include "elflink/elf-link.h"
#include "elf-x86/elfxx-x86.h"
#include "elf-x86/xol-elf-x86.h"

namespace elflink {
struct copied_symbol;
}

/* GOT slot kinds of a symbol; the TLS kinds are bits.  */
enum x86_got_kind : uint8_t {
  GOTK_UNKNOWN = 0,
  GOTK_NORMAL = 1,
  GOTK_TLS_GD = 2,
  GOTK_TLS_IE = 4,
  GOTK_TLS_GDESC = 8,
  GOTK_TLS_GD_GDESC = GOTK_TLS_GD | GOTK_TLS_GDESC
};

struct elf_x86_link_entry {
  elf_link_entry elf;
  uint8_t got_kind;
  unsigned int needs_copy : 1;
  unsigned int is_tls_get_addr : 1;
  unsigned int has_got_ref : 1;
  unsigned int has_non_got_ref : 1;
  unsigned int ifunc_local : 1;     // an IFUNC resolved in this output
  unsigned int plt_is_iplt : 1;     // its PLT entry lives in .iplt
  unsigned int got_filled : 1;
  unsigned int copy_wanted : 1;     // a reference no dynamic relocation can carry
  int64_t tlsdesc_got_offset;       // offset of the descriptor pair in .got
  int64_t got_offset;               // offset of the GOT slot(s), -1 none
  int64_t plt_offset;               // offset of the PLT entry, -1 none
  int64_t gotplt_offset;            // offset of the .got.plt slot
  uint32_t got_refs;
  uint32_t plt_refs;
};

/* Per-input data of the link: the local GOT kinds and offsets.  */
struct x86_local_got {
  std::vector<uint8_t> kinds;
  std::vector<int64_t> offsets;
  std::vector<int64_t> desc_offsets;
};

struct elf_x86_link_hash_table {
  elf_link_hash_table elf;
  uint32_t x86_kind;                 // 33 x86-64, 12 i386
  const char *interpreter;
  asection *plt_unwind_sec;          // linker-made .eh_frame describing .plt
  uint64_t got_entry_size;
  uint64_t plt_entry_size;
  uint64_t plt0_size;
  int64_t tls_ld_got_offset;         // -1 none
  uint32_t tls_ld_refs;
  uint64_t got_size;
  uint64_t gotplt_size;
  uint64_t plt_size;
  uint64_t iplt_size;
  uint64_t igotplt_size;
  uint64_t relplt_count;
  uint64_t reliplt_count;
  uint64_t reldyn_count;
  uint64_t dynbss_size;
  uint64_t dynrelro_size;
  bool needs_got_base;               // _GLOBAL_OFFSET_TABLE_ is referenced
  bool has_static_tls;
  elf_link_entry *tls_get_addr;
  struct x86_link_private *priv;
  const x86_link_options *options;   // the link editor's, null when none given
};

/* Entries standing for the local indirect functions of the inputs, by input
   and symbol index (on the input's arena), and in creation order for the
   sizing.  */
struct x86_local_ifunc_table {
  std::unordered_map<xol *, std::unordered_map<uint64_t, elf_x86_link_entry *>> by_input;
  std::vector<elf_x86_link_entry *> order;
};

namespace x86_link {

// The output address of S (null: 0).
inline uint64_t out_addr(const asection *s) {
  if (!s)
    return 0;
  if (s->out_section)
    return s->out_section->vma + s->out_offset;
  return s->vma;
}

// Little-endian store of SIZE bytes.
inline void put(uint8_t *p, unsigned size, uint64_t v) {
  for (unsigned i = 0; i < size; i++)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline bool is_func(const elf_link_entry *h) {
  return h->elf_type == STT_FUNC || h->elf_type == STT_GNU_IFUNC;
}
// Undefined (weak or not) after all inputs.
inline bool is_undef(const elf_link_entry *h) { return h && elf_entry_is_undefined(h); }
// A symbol resolved inside the output that is an indirect function.
bool ifunc_local(xol_link_context *info, elf_link_entry *h);
// References to H bind inside the output (null: a local symbol).
bool refs_local(xol_link_context *info, elf_link_entry *h);
bool is_absolute(elf_link_entry *h);

// Makes the GOT, PLT and dynamic-relocation sections the sizing fills
// (with DYNAMIC, those of a dynamic link too): RELA or REL records, words
// aligned to 1 << WORD_POWER.
bool make_sections(xol_link_context *info, bool dynamic, bool rela, unsigned word_power);
// Sets the size of a made section; an empty one is left out of the output.
void set_section_size(asection *s, uint64_t size);

// Gives XH its PLT entry and GOT-PLT slot (SLOT_SIZE bytes) when it needs
// one: in .iplt in a static link, else in .plt after PLT0 (PLT0_SIZE
// bytes), adding it to PLT_ENTRIES or IPLT_ENTRIES.
void size_plt_entry(xol_link_context *info, elf_x86_link_hash_table *t, elf_x86_link_entry *xh,
                    bool dynamic, bool local_ifunc, uint64_t plt0_size, uint64_t entry_size,
                    uint64_t slot_size, std::vector<elf_x86_link_entry *> *plt_entries,
                    std::vector<elf_x86_link_entry *> *iplt_entries);

// Moves the library data XH names into .dynbss (.data.rel.ro when the
// library's section is read-only) for a copy relocation, with the alignment
// its place in the library gives it; adds it to COPIED and COPIES.
void size_copy(xol_link_context *info, elf_x86_link_hash_table *t, elf_x86_link_entry *xh,
               std::vector<elflink::copied_symbol> *copied,
               std::vector<elf_x86_link_entry *> *copies);

// Counts a dynamic relocation of H from SEC (PC: PC-relative).
void add_dyn_reloc(elf_link_entry *h, asection *sec, bool pc);

// The symbol facts of an input the scan and the relocation look at.
struct scan_input {
  xol *in;
  elf_host_shdr *symtab;
  size_t nlocal;
  size_t nsyms;
  elf_link_entry **hashes;
};
scan_input input_of(xol *in);
// The global entry of symbol SYM (followed through links), or null.
inline elf_link_entry *global_of(const scan_input &si, uint64_t sym) {
  if (sym < si.nlocal || !si.hashes || sym >= si.nsyms)
    return nullptr;
  return elf_follow_link(si.hashes[sym - si.nlocal]);
}

// The entry the sizing made for the local indirect function SYM of SI,
// relocated in SEC; null with an error when there is none.
elf_link_entry *sized_local_ifunc(x86_local_ifunc_table *table, const scan_input &si,
                                  uint64_t sym, elf_host_sym *lsym, asection *lsec,
                                  asection *sec);

inline uint64_t plt_address(elf_x86_link_hash_table *t, elf_x86_link_entry *xh) {
  asection *s = xh->plt_is_iplt ? t->elf.iplt_section : t->elf.plt_section;
  return out_addr(s) + static_cast<uint64_t>(xh->plt_offset);
}
inline uint64_t got_address(elf_x86_link_hash_table *t, int64_t off) {
  return out_addr(t->elf.got_section) + static_cast<uint64_t>(off);
}
// The entry that stands for the local indirect function SYM (symbol LSYM
// of section LSEC, in the symbol table SYMTAB of IN), made on first use
// when CREATE; null when there is none (or no memory).
elf_link_entry *local_ifunc_entry(x86_local_ifunc_table *table, xol *in, elf_host_shdr *symtab,
                                  uint64_t sym, elf_host_sym *lsym, asection *lsec,
                                  bool create);

// The PLTs of these back ends have no IBT entries (no endbr at the entry
// points the GOT sends lazy calls to): once PLT_ENTRIES is known to be
// non-zero, the output's IBT mark is cleared so that the note claims
// nothing the code does not give; a forced mark is warned about.
bool drop_ibt_mark_without_ibt_plt(xol_link_context *info, bool plt_entries);
}  // namespace x86_link

inline elf_x86_link_hash_table *elf_x86_hash_table(const xol_link_context *info) {
  return reinterpret_cast<elf_x86_link_hash_table *>(info->link_table);
}
inline elf_x86_link_entry *x86_entry(elf_link_entry *h) {
  return reinterpret_cast<elf_x86_link_entry *>(h);
}

XOL_BEGIN_DECLS
XOL_API xol_link_hash_table *elf_x86_64_link_hash_table_create(xol *out);
XOL_API xol_hash_node *_xol_x86_elf_link_hash_newfunc(xol_hash_node *entry,
                                                      xol_hash_table *table,
                                                      const char *name);
XOL_API void _xol_x86_elf_hide_symbol(xol_link_context *info, elf_link_entry *h,
                                      bool force_local);
XOL_API bool _xol_x86_elf_hash_symbol(elf_link_entry *h);
XOL_API bool elf_x86_64_check_relocs(xol *input, xol_link_context *info, asection *sec,
                                     const elf_host_rela *relocs);
XOL_API bool elf_x86_64_adjust_dynamic_symbol(xol_link_context *info, elf_link_entry *h);
XOL_API bool elf_x86_64_size_dynamic_sections(xol *out, xol_link_context *info);
XOL_API int elf_x86_64_relocate_section(xol *out, xol_link_context *info, xol *input,
                                        asection *sec, unsigned char *contents,
                                        elf_host_rela *relocs, elf_host_sym *local_syms,
                                        asection **local_sections);
XOL_API bool elf_x86_64_finish_dynamic_symbol(xol *out, xol_link_context *info,
                                              elf_link_entry *h, elf_host_sym *sym);
XOL_API bool elf_x86_64_finish_dynamic_sections(xol *out, xol_link_context *info);
XOL_API xol_vma _xol_x86_elf_dtpoff_base(xol_link_context *info);
XOL_API program_property_kind _xol_x86_elf_parse_gnu_properties(xol *d, unsigned int type,
                                                                const unsigned char *data,
                                                                unsigned int datasz);
XOL_API bool _xol_x86_elf_merge_gnu_properties(xol_link_context *info, xol *first,
                                               xol *other, program_property *a,
                                               program_property *b);
XOL_API void _xol_x86_elf_link_fixup_gnu_properties(xol_link_context *info,
                                                    program_property_node **head);
XOL_API xol *_xol_x86_elf_link_setup_gnu_properties(xol_link_context *info);
XOL_API xol *elf_x86_64_link_setup_gnu_properties(xol_link_context *info);
XOL_API xol *elf_i386_link_setup_gnu_properties(xol_link_context *info);
XOL_END_DECLS
