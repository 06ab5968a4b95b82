// The layer the x86 ELF back ends (x86-64 with x32, i386 with IAMCU) share:
// their relocation kinds and lookups, the x86 extensions of the ELF link
// table, link entry and per-file data, the PLT layouts, and the link steps
// that do not depend on the instruction set (symbol hooks, sizing, the
// shared finishing, properties and the layout choice).
#pragma once

#include <cstdint>

#include "elflink/elf-link.h"
#include "elf-x86/xol-elf-x86.h"

XOL_BEGIN_DECLS

/* x86-64 relocation kinds.  */
#define X86_64_HOWTO_COUNT 46
extern const xol_reloc_howto x86_64_howto_table[X86_64_HOWTO_COUNT];
bool elf_x86_64_info_to_howto(xol *d, xol_reloc_entry *reloc, struct elf_host_rela *rela);
const xol_reloc_howto *elf_x86_64_reloc_type_lookup(xol *d, xol_reloc_code code);
const xol_reloc_howto *elf_x86_64_reloc_name_lookup(xol *d, const char *name);

/* i386 relocation kinds.  */
#define I386_HOWTO_COUNT 35
extern const xol_reloc_howto i386_howto_table[I386_HOWTO_COUNT];
/* Asked once a relocation; null for an unknown type.  */
inline const xol_reloc_howto *elf_i386_rtype_to_howto(unsigned int r_type) {
  unsigned int row;
  if (r_type <= 10)
    row = r_type;
  else if (r_type >= 14 && r_type <= 23)
    row = r_type - 3;
  else if (r_type >= 32 && r_type <= 43)
    row = r_type - 11;
  else if (r_type == 250 || r_type == 251)
    row = r_type - 217;
  else
    return nullptr;
  if (i386_howto_table[row].type != r_type)
    return nullptr;
  return &i386_howto_table[row];
}
bool elf_i386_info_to_howto_rel(xol *d, xol_reloc_entry *reloc, struct elf_host_rela *rel);
const xol_reloc_howto *elf_i386_reloc_type_lookup(xol *d, xol_reloc_code code);
const xol_reloc_howto *elf_i386_reloc_name_lookup(xol *d, const char *name);
bool elf_i386_is_local_label_name(xol *d, const char *name);

/* Classes of dynamic relocations by type alone.  */
int elf_x86_64_reloc_type_class_of(unsigned int r_type);
int elf_i386_reloc_type_class_of(unsigned int r_type);

/* True for x32 descriptors (x86-64 code in ELF32 files).  */
bool _xol_x86_elf_is_elf32(const xol *d);

XOL_END_DECLS

/* ------------------------------------------------------------------ */
/* GOT slot kinds.                                                      */

enum x86_got_kind : uint8_t {
  GOTK_NONE = 0,
  GOTK_NORMAL = 1,
  GOTK_TLS_GD = 2,
  GOTK_TLS_IE = 4,        // tested as a bit: 4 to 7 are initial exec
  GOTK_TLS_IE_POS = 5,
  GOTK_TLS_IE_NEG = 6,
  GOTK_TLS_IE_BOTH = 7,
  GOTK_TLS_GDESC = 8,
  GOTK_ABS = 9,
  GOTK_TLS_GD_GDESC = 10
};
inline bool gotk_is_gd(unsigned k) { return k == GOTK_TLS_GD || k == GOTK_TLS_GD_GDESC; }
inline bool gotk_is_gdesc(unsigned k) { return k == GOTK_TLS_GDESC || k == GOTK_TLS_GD_GDESC; }
inline bool gotk_is_ie(unsigned k) { return k != GOTK_ABS && (k & GOTK_TLS_IE) != 0; }

/* ------------------------------------------------------------------ */
/* PLT layouts.                                                         */

// A lazy PLT: PLT0, entries that start by jumping through their GOT slot,
// which first points back into the entry, and (x86-64) the TLS-descriptor
// entry.
struct x86_lazy_plt_layout {
  const uint8_t *plt0_template;
  uint32_t plt0_size;
  const uint8_t *entry_template;
  uint32_t entry_size;
  const uint8_t *tlsdesc_template;
  uint32_t tlsdesc_size;
  uint32_t tlsdesc_got1_field;
  uint32_t tlsdesc_got2_field;
  uint32_t tlsdesc_got1_end;
  uint32_t tlsdesc_got2_end;
  uint32_t plt0_got1_field;
  uint32_t plt0_got2_field;
  uint32_t plt0_got2_end;
  uint32_t entry_got_field;
  uint32_t entry_reloc_field;
  uint32_t entry_plt0_field;
  uint32_t entry_got_insn_size;
  uint32_t entry_plt0_end;
  uint32_t entry_lazy_offset;
  const uint8_t *pic_plt0_template;
  const uint8_t *pic_entry_template;
  const uint8_t *unwind_template;
  uint32_t unwind_size;
};

// A non-lazy PLT: each entry only jumps through its GOT slot.
struct x86_non_lazy_plt_layout {
  const uint8_t *entry_template;
  const uint8_t *pic_entry_template;
  uint32_t entry_size;
  uint32_t entry_got_field;
  uint32_t entry_got_insn_size;
  const uint8_t *unwind_template;
  uint32_t unwind_size;
};

// The layout of this link's PLT, chosen at link start.
struct x86_active_plt_layout {
  const uint8_t *plt0_template;   // null for a non-lazy PLT
  const uint8_t *entry_template;
  uint32_t entry_size;
  uint32_t plt0_present;
  uint32_t entry_got_field;
  uint32_t entry_got_insn_size;
  uint32_t iplt_align_log2;
  const uint8_t *unwind_template;
  uint32_t unwind_size;
};

// What a back end offers the shared layout choice.
struct x86_plt_setup_choice {
  const x86_lazy_plt_layout *lazy;
  const x86_non_lazy_plt_layout *non_lazy;
  const x86_lazy_plt_layout *lazy_ibt;
  const x86_non_lazy_plt_layout *non_lazy_ibt;
  uint8_t pad_byte;
  uint64_t (*make_r_info)(uint64_t sym, uint64_t type);
  uint64_t (*get_r_sym)(uint64_t info);
};

/* ------------------------------------------------------------------ */
/* The link records.                                                    */

struct elf_x86_link_entry {
  elf_link_entry elf;
  uint8_t got_kind;                    // x86_got_kind
  unsigned int zero_weak_state : 2;    // bit 0: no GOT or PLT use; bit 1: code refers
  unsigned int skip_finish_dynamic : 1;
  unsigned int is_tls_get_addr : 1;
  unsigned int regular_protected : 1;
  unsigned int refs_local_cache : 2;   // 0 unknown, 1 not local, 2 local
  unsigned int linker_defined : 1;
  unsigned int gotoff_referenced : 1;
  unsigned int wants_copy : 1;
  int64_t plt_got_ref;                 // count, then offset in .plt.got (-1 none)
  uint64_t second_plt_ref;             // offset in .plt.sec (-1 none)
  uint64_t tlsdesc_got_offset;         // from the end of the jump table (-1 none)
  // Another name of copied data, moved to the copy: it takes no copy
  // relocation of its own.
  unsigned int copy_alias : 1;
};

// Entries that stand for local indirect functions, keyed by (the id of the
// input's first section, the symbol index).
typedef htab_t x86_local_ifunc_table;

// The lists of local dynamic relocations of the sections that the scan's
// last few local references named, by section index, for one input.
struct x86_local_list_cache {
  static constexpr unsigned kWays = 4;
  xol *input;
  unsigned next;
  uint32_t shndx[kWays];
  dyn_relocs **lists[kWays];
};

struct elf_x86_link_hash_table {
  elf_link_hash_table elf;
  asection *interp_sec;
  asection *plt_unwind_sec;
  asection *second_plt_sec;
  asection *second_plt_unwind_sec;
  asection *plt_got_sec;
  asection *plt_got_unwind_sec;
  x86_active_plt_layout plt_layout;
  const x86_lazy_plt_layout *lazy_layout;
  const x86_non_lazy_plt_layout *non_lazy_layout;
  int64_t tls_ld_got;                  // count, then GOT offset of the pair (-1 none)
  uint64_t jump_table_size;
  elf_link_entry *tls_module_base_entry;
  x86_local_ifunc_table local_ifuncs;
  objalloc *local_ifunc_memory;
  uint64_t next_jump_slot;
  uint64_t next_irelative;
  asection *vxworks_plt_relocs_sec;
  uint64_t next_tlsdesc_slot;
  uint8_t plt0_pad;
  unsigned int got_base_referenced : 1;
  unsigned int plt_pc_relative : 1;
  uint64_t (*make_r_info)(uint64_t sym, uint64_t type);
  uint64_t (*get_r_sym)(uint64_t info);
  bool (*reloc_section_test)(const char *name);
  uint32_t reloc_size;
  uint32_t got_slot_size;
  uint32_t pointer_reloc_type;
  int32_t interp_name_size;
  const char *interp_name;
  const char *tls_get_addr_name;
  const x86_link_options *options;
  // The local indirect functions were finished.
  unsigned int local_ifuncs_finished : 1;
  // The input whose sections the scan walks one after another, and its
  // local symbols, read whole on the first local reference (LOCALS_OF is
  // the input they were read for; null when none or the read failed).
  xol *scan_input;
  xol *scan_locals_of;
  elf_host_sym *scan_locals;
  uint64_t scan_locals_room;           // symbols the buffer holds
  // The contents of the scanned section that the scan read (malloc'd; kept
  // for the next section until the scan ends).
  unsigned char *scan_contents;
  uint64_t scan_contents_room;         // bytes the buffer holds
  // The sections whose list of dynamic relocations against local symbols
  // the scan started, in any order (malloc'd; OWNERS_LOST: a growth failed
  // and the sizing walks every section).
  // The nodes of the scan's dynamic relocation lists are carved from
  // blocks on the dynamic owner's arena, so that the sizing's walks of long
  // lists stay on few pages: the rest of the current block, and the owner
  // whose arena holds it.
  x86_local_list_cache local_lists;
  dyn_relocs *dynreloc_nodes;
  uint32_t dynreloc_nodes_left;
  xol *dynreloc_nodes_owner;
  asection **local_dynreloc_owners;
  uint64_t local_dynreloc_owner_count;
  uint64_t local_dynreloc_owner_room;
  bool local_dynreloc_owners_lost;
};

/* The per-descriptor record of x86 files: the ELF record and the two
   per-input arrays that only x86 code reads.  */
struct elf_x86_private_data {
  elf_private_data elf;
  uint8_t *local_got_kinds;          // x86_got_kind per local symbol
  uint64_t *local_tlsdesc_got;       // descriptor pair offset per local (-1 none)
  // The scan counted a dynamic relocation against a local symbol: some of
  // the file's sections have a list of them.
  bool local_dynrelocs;
};

/* ------------------------------------------------------------------ */
/* Accessors and predicates.                                            */

enum { I386_OS_PLAIN = 0, X86_OS_SOLARIS = 2, I386_OS_VXWORKS = 3 };

// The x86 table of the link: the link table when it is an ELF table of the
// output back end's kind, else null.
inline elf_x86_link_hash_table *x86_link_table(const xol_link_context *info) {
  if (!info || !is_elf_link_table(info->link_table) || !info->output_file ||
      !xol_is_elf(info->output_file))
    return nullptr;
  elf_link_hash_table *t = elf_link_table(info);
  if (t->target_kind_id != elf_backend(info->output_file)->target_kind)
    return nullptr;
  return reinterpret_cast<elf_x86_link_hash_table *>(t);
}
inline elf_x86_link_hash_table *elf_x86_hash_table_of_kind(const xol_link_context *info,
                                                           uint32_t kind) {
  elf_x86_link_hash_table *t = x86_link_table(info);
  return t && t->elf.target_kind_id == kind ? t : nullptr;
}
inline elf_x86_link_entry *elf_x86_entry(elf_link_entry *h) {
  return reinterpret_cast<elf_x86_link_entry *>(h);
}
inline elf_x86_private_data *elf_x86_tdata(const xol *d) {
  return static_cast<elf_x86_private_data *>(d->backend_data);
}
// Whether D is an ELF input whose per-file data is the x86 record of KIND.
inline bool x86_input_of_kind(const xol *d, uint32_t kind) {
  return xol_is_elf(d) && elf_private(d) && elf_private(d)->kind == kind;
}
inline bool x86_is_x86_64_kind(const elf_x86_link_hash_table *t) {
  return t->elf.target_kind_id == X86_64_ELF_DATA;
}

// The output address of S: its output section's address plus its offset.
inline uint64_t x86_out_addr(const asection *s) {
  if (!s)
    return 0;
  return s->out_section ? s->out_section->vma + s->out_offset : s->vma;
}

// Defined or weak-defined in the absolute section, neither by the link
// editor's script nor turned from absolute into section-relative.
inline bool x86_absolute_definition(const elf_link_entry *h) {
  return elf_entry_is_defined(h) && xol_is_abs_section(h->root.u.def.section) &&
         !h->root.script_defined && !h->root.rel_from_abs;
}

// A section the link dropped: not absolute, but mapped to the absolute
// output section.
inline bool x86_discarded(const asection *s) {
  // A section the collection excluded counts as discarded before the
  // sections meet their outputs, and after when it met none.  Only a
  // section placed in the absolute section can be a discarded one.
  // The usual section, placed in an output section other than the
  // absolute one, is settled by its output section alone.
  if (!s)
    return false;
  if (const asection *o = s->out_section)
    return xol_is_abs_section(o) && !xol_is_abs_section(s) && discarded_section(s);
  return !xol_is_abs_section(s) && (s->flags & SF_EXCLUDE) != 0;
}

XOL_BEGIN_DECLS

/* ------------------------------------------------------------------ */
/* The link table and the symbol hooks.                                 */

xol_link_hash_table *_xol_x86_elf_link_hash_table_create(xol *out);
void elf_x86_link_hash_table_free(xol *out);
xol_hash_node *_xol_x86_elf_link_hash_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                              const char *name);
bool _xol_x86_elf_mkobject(xol *d);
elf_link_entry *_xol_elf_x86_get_local_sym_hash(elf_x86_link_hash_table *t, xol *input,
                                                const elf_host_rela *rel, bool create);
hashval_t _xol_x86_elf_local_htab_hash(const void *entry);
int _xol_x86_elf_local_htab_eq(const void *a, const void *b);
bool _xol_x86_elf_link_symbol_references_local(xol_link_context *info, elf_link_entry *h);
// The same, an answer given before without the call.
inline bool x86_references_local(xol_link_context *info, elf_link_entry *h) {
  const unsigned known = elf_x86_entry(h)->refs_local_cache;
  return known ? known >= 2 : _xol_x86_elf_link_symbol_references_local(info, h);
}
bool _xol_x86_elf_adjust_dynamic_symbol(xol_link_context *info, elf_link_entry *h);
void _xol_x86_elf_copy_indirect_symbol(xol_link_context *info, elf_link_entry *dir,
                                       elf_link_entry *ind);
void _xol_x86_elf_hide_symbol(xol_link_context *info, elf_link_entry *h, bool force_local);
bool _xol_x86_elf_fixup_symbol(xol_link_context *info, elf_link_entry *h);
bool _xol_x86_elf_hash_symbol(elf_link_entry *h);
void _xol_x86_elf_merge_symbol_attribute(elf_link_entry *h, elf_host_sym *sym,
                                         bool definition, bool dynamic);
void _xol_x86_elf_link_fixup_ifunc_symbol(xol_link_context *info, elf_x86_link_hash_table *t,
                                          elf_link_entry *h, elf_host_sym *sym);
asection *_xol_x86_elf_gc_mark_hook(asection *sec, xol_link_context *info,
                                    elf_host_rela *rel, elf_link_entry *h, elf_host_sym *sym);
bool _xol_elf_x86_valid_reloc_p(asection *sec, xol_link_context *info,
                                elf_x86_link_hash_table *t, const elf_host_rela *rel,
                                elf_link_entry *h, elf_host_sym *sym,
                                elf_host_shdr *symtab_hdr, bool *no_dynreloc);
void _xol_x86_elf_set_tls_module_base(xol_link_context *info);
xol_vma _xol_x86_elf_dtpoff_base(xol_link_context *info);

/* ------------------------------------------------------------------ */
/* Sizing and the shared finishing.                                     */

bool _xol_x86_elf_link_check_relocs(xol *input, xol_link_context *info);
bool _xol_x86_elf_always_size_sections(xol *out, xol_link_context *info);
bool _xol_x86_elf_size_dynamic_sections(xol *out, xol_link_context *info);
bool elf_x86_allocate_dynrelocs(elf_link_entry *h, xol_link_context *info);
bool elf_x86_allocate_local_dynreloc(void **slot, xol_link_context *info);
elf_x86_link_hash_table *_xol_x86_elf_finish_dynamic_sections(xol *out, xol_link_context *info);

/* Synthetic "@plt" symbols.  */
// The kind of a PLT section: bits of lazy, position-independent and
// second PLT, or unknown.
typedef int x86_plt_kind;
enum { X86_PLT_NON_LAZY = 0, X86_PLT_LAZY = 1, X86_PLT_PIC = 2, X86_PLT_SECOND = 4,
       X86_PLT_UNKNOWN = -1 };
struct x86_plt_section_info {
  const char *section_name;
  asection *section;
  unsigned char *bytes;  /* contents copy, freed by the builder */
  x86_plt_kind kind;
  uint32_t got_field;
  uint32_t entry_size;
  uint32_t got_insn_size;
  uint64_t entries;
};
long _xol_x86_elf_get_synthetic_symtab(xol *d, long count, long relsize, xol_vma got_addr,
                                       x86_plt_section_info *plts, asymbol **dynsyms,
                                       asymbol **ret);
int _xol_x86_elf_compare_relocs(const void *a, const void *b);
xol_vma elf_x86_64_get_plt_got_vma(const x86_plt_section_info *plt, xol_vma operand,
                                   xol_vma offset, xol_vma got_addr);
xol_vma elf_i386_get_plt_got_vma(const x86_plt_section_info *plt, xol_vma operand,
                                 xol_vma offset, xol_vma got_addr);
bool elf_x86_64_valid_plt_reloc_p(unsigned int type);
bool elf_i386_valid_plt_reloc_p(unsigned int type);
unsigned char *_xol_x86_read_plt(xol *d, asection *sec, bool *stop);
long elf_x86_64_get_synthetic_symtab(xol *d, long symcount, asymbol **syms, long dynsymcount,
                                     asymbol **dynsyms, asymbol **ret);
long elf_i386_get_synthetic_symtab(xol *d, long symcount, asymbol **syms, long dynsymcount,
                                   asymbol **dynsyms, asymbol **ret);

/* ------------------------------------------------------------------ */
/* Properties, options and the layout choice.                           */

program_property_kind _xol_x86_elf_parse_gnu_properties(xol *d, unsigned int type,
                                                        const unsigned char *data,
                                                        unsigned int datasz);
bool _xol_x86_elf_merge_gnu_properties(xol_link_context *info, xol *first, xol *other,
                                       program_property *a, program_property *b);
void _xol_x86_elf_link_fixup_gnu_properties(xol_link_context *info,
                                            program_property_node **head);
xol *_xol_x86_elf_link_setup_gnu_properties(xol_link_context *info,
                                            const x86_plt_setup_choice *choice);
// elf_x86_64_link_setup_gnu_properties and elf_i386_link_setup_gnu_properties
// are declared in xol-elf-x86.h.

XOL_END_DECLS

/* ------------------------------------------------------------------ */
/* Steps of the relocation hooks that both instruction sets take.       */

namespace x86_link {

// Undefined weak and resolving to zero: references resolve locally, or
// the output is an executable that saw no GOT or PLT use of it.  Asked
// once a relocation against an entry: only a weak undefined one calls.
bool weak_resolves_to_zero(xol_link_context *info, elf_link_entry *h);
inline bool resolves_to_zero(xol_link_context *info, elf_link_entry *h) {
  return h->root.kind == link_hash_weak_undefined && weak_resolves_to_zero(info, h);
}
// Defined in a regular object, by the link editor, or as a common of the
// link: not defined only by shared objects.
bool defined_outside_shared(const elf_link_entry *h);

// The bytes of SEC that a scan or a relocation may look at (an edited
// section keeps its input size).
inline uint64_t contents_limit(const asection *sec) {
  return sec->raw_size ? sec->raw_size : sec->size;
}

// The symbol binds inside a shared object: symbolic binding, a start/stop
// symbol, or a dynamic list that does not name it; never a unique global.
bool binds_in_shared(const xol_link_context *info, const elf_link_entry *h);

// The link's x86 options (all clear when none were given).
const x86_link_options &options_of(const elf_x86_link_hash_table *t);

// The GOT-PLT slot of a PLT entry at OFFSET: after the three header slots
// for .plt, from the start for .iplt.
uint64_t plt_got_slot(const elf_x86_link_hash_table *t, uint64_t offset, bool iplt);

// The address of H's PLT entry: its .plt.sec entry when there is one, its
// .plt.got entry, or its entry in .plt (.iplt without .plt); false when H
// has none.
bool plt_address(const elf_x86_link_hash_table *t, elf_link_entry *h, uint64_t *addr);

// Reports a symbol index that names no symbol of INPUT; false.
bool bad_symbol_index(xol *input, uint64_t index);

// The symbol facts of an input that the scan and the relocation look at.
struct input_symbols {
  xol *in;
  elf_host_shdr *symtab;
  uint64_t count;      // symbols in the table
  uint64_t nlocal;     // the first global index
  elf_link_entry **entries;
};
input_symbols symbols_of(xol *in);
// The global entry of symbol SYM followed through indirect and warning
// entries; null for a local index or a missing entry.
elf_link_entry *global_entry(const input_symbols &is, uint64_t sym);

// The block of local GOT reference counts, descriptor offsets and kinds of
// IN, made on first need; false when memory runs out.
bool local_got_arrays(xol *in, uint64_t nlocal);

// The kind a GOT use of kind K makes of a symbol whose kind was OLD, or
// GOTK_NONE when the two uses conflict (normal against thread local).
uint8_t merge_got_kind(uint8_t old, uint8_t k, bool i386);

// Counts one dynamic relocation of the scan against LIST for input section
// SEC (PC: also a PC-relative one); the node is allocated on DYNOBJ.
bool count_dyn_reloc(elf_x86_link_hash_table *t, dyn_relocs **list, asection *sec, xol *dynobj,
                     bool pc);

// The facts of a relocation's symbol during the scan.
struct scan_symbol {
  elf_link_entry *h = nullptr;
  elf_host_sym *isym = nullptr;
  uint64_t index = 0;
};

// The TLS model choice of a back end (the x86-64 and i386 ones).
typedef bool (*tls_transition_fn)(xol_link_context *info, xol *input, asection *sec,
                                  const unsigned char *contents, elf_host_shdr *symtab_hdr,
                                  elf_link_entry **sym_hashes, unsigned int *r_type,
                                  uint8_t got_kind, const elf_host_rela *rel,
                                  const elf_host_rela *relend, elf_link_entry *h,
                                  uint64_t r_symndx, bool from_relocate_section);

// One input section's relocation scan: the table, the input's symbols and
// the section contents (read for the scan when not held in memory).
struct section_scan {
  xol *input = nullptr;
  xol_link_context *info = nullptr;
  asection *sec = nullptr;
  elf_x86_link_hash_table *t = nullptr;
  input_symbols is{};
  unsigned char *contents = nullptr;  // once loaded
  bool loaded = false;         // the contents were looked for
  bool read = false;           // the scan read the contents itself
  bool own = false;            // ... into a buffer of its own (else the table's)
  bool viewed = false;         // ... as a view of the held file: never written
  bool on_arena = false;       // ... into a copy on the input's arena
  bool converted_any = false;  // a relocation was rewritten
  bool pic = false, exe = false, pie = false;   // the output kind
  bool code = false, ro = false;                // the section's kind
  // The count of dynamic relocations that the last local symbol's count
  // went to, and that symbol's section index: the next local symbol of
  // the same section counts there at once.
  dyn_relocs *local_count = nullptr;
  uint32_t local_count_shndx = 0;

  // Starts the scan of SEC of INPUT for a table of KIND: 1 to go on, 0 in
  // a relocatable link (nothing to scan), -1 when it fails (the section is
  // marked).
  int begin(xol *input, xol_link_context *info, asection *sec, uint32_t kind);
  // The section's contents into CONTENTS on first need (null when it has
  // none): relaxation rewrites them.  False when they cannot be read.
  bool load_contents() { return loaded || read_contents(); }
  // load_contents the first time.
  bool read_contents();
  // The loaded contents made writable before relaxation rewrites them: a
  // view of the file becomes a copy on the input's arena, which the
  // section keeps.  False when memory runs out.
  bool writable() { return !viewed || copy_view(); }
  bool copy_view();
  // Frees what the scan read and marks the section; false.
  bool fail();
  // Frees what the scan read without marking the section; false.
  bool stop();
  // The symbol of relocation REL, whose symbol index is INDEX: a local
  // symbol (a local indirect function gets its entry) or a global entry;
  // false after the bad-index message or a failed read (not yet failed).
  bool symbol(const elf_host_rela *rel, uint64_t index, scan_symbol *s) {
    // A global entry, or a local symbol of the locals read whole that is
    // not an indirect function, without the call.
    s->index = index;
    // A table of no entry size has a count of zero.
    if (index < is.count) {
      if (index >= is.nlocal) {
        if (is.entries && (s->h = elf_follow_link(is.entries[index - is.nlocal])))
          return true;
      } else if (t->scan_locals_of == input &&
                 ELF_ST_TYPE(t->scan_locals[index].info) != STT_GNU_IFUNC) {
        s->isym = &t->scan_locals[index];
        return true;
      }
    }
    return any_symbol(rel, index, s);
  }
  // symbol for any index: the reads, the messages, local indirect functions.
  bool any_symbol(const elf_host_rela *rel, uint64_t index, scan_symbol *s);
  // Local symbol INDEX of the input from the table's copy of its locals;
  // null when they cannot be read whole.
  elf_host_sym *scan_local(uint64_t index);
  // A GOT use of kind K of S's symbol, merged with its earlier uses by the
  // i386 or the x86-64 rules; CONFLICT is the message (untranslated: it is
  // translated only when given) for a normal and a thread-local use of one
  // symbol.
  bool got_use(const scan_symbol &s, uint8_t k, bool i386, const char *conflict) {
    // A global symbol's first use, or one of the kind it has, without the call.
    if (elf_link_entry *h = s.h) {
      const uint8_t kind =
          !i386 && k == GOTK_NORMAL && x86_absolute_definition(h) ? uint8_t(GOTK_ABS) : k;
      elf_x86_link_entry *eh = elf_x86_entry(h);
      if (eh->got_kind == kind || eh->got_kind == GOTK_NONE) {
        h->got_slot = 1;
        eh->got_kind = kind;
        if (!i386)
          eh->zero_weak_state &= ~1u;
        return true;
      }
    }
    return any_got_use(s, k, i386, conflict);
  }
  // got_use for any symbol and kind: the local arrays, the merging, the
  // conflict message.
  bool any_got_use(const scan_symbol &s, uint8_t k, bool i386, const char *conflict);
  // Counts a dynamic relocation of REL against S's symbol (PC: also a
  // PC-relative one), making the section's dynamic relocation section
  // (ALIGN_POWER, RELA) first.
  bool count_dyn(const scan_symbol &s, const elf_host_rela *rel, unsigned align_power, bool rela,
                 bool pc);
  // count_dyn's count in LIST, the list of the local symbols of section
  // SHNDX, remembered for the next of them.
  bool count_local(dyn_relocs **list, uint32_t shndx, xol *dynobj, bool pc);
  // A field that the .eh_frame editor drops or writes PC-relative itself.
  bool editor_field(const elf_host_rela *rel) const {
    return sec->info_kind == SEC_INFO_EH_FRAME &&
           _xol_elf_section_offset(info->output_file, info, sec, rel->offset) >= ~xol_vma(0) - 1;
  }
  // The checks of REL before its type is acted on: the validity test of
  // absolute symbols (*NO_DYNRELOC: the relocation needs no dynamic one)
  // and the TLS model of a TLS type (TLS: TRANSITION may change *TYPE;
  // RELEND ends the relocations).  1 to go on, 0 when the scan stops
  // without the section marked, -1 when it fails.
  [[gnu::always_inline]] int checks(elf_host_rela *rel, const elf_host_rela *relend,
                                    const scan_symbol &s, unsigned *type, bool *no_dynreloc,
                                    tls_transition_fn transition, bool tls) {
    *no_dynreloc = false;
    // Only an absolute symbol in position-independent output is tested.
    if (pic && (s.h ? x86_absolute_definition(s.h) : s.isym && s.isym->shndx == SHN_HOST_ABS) &&
        !_xol_elf_x86_valid_reloc_p(sec, info, t, rel, s.h, s.isym, is.symtab, no_dynreloc)) {
      stop();
      return 0;
    }
    if (tls && !load_contents())
      return -1;
    if (tls && !transition(info, input, sec, contents, is.symtab, is.entries, type, GOTK_NONE,
                           rel, relend, s.h, s.index, false))
      return -1;
    got_base_use(s.h);
    return 1;
  }
  // A reference to H, which may be the symbol of the GOT's base.
  void got_base_use(const elf_link_entry *h) {
    if (h && h == t->elf.got_symbol)
      t->got_base_referenced = 1;
  }
  // A call of the global symbol H through the PLT: H is no longer a zero
  // weak symbol, and asks for a PLT entry.
  static void plt_call(elf_link_entry *h) {
    elf_x86_entry(h)->zero_weak_state &= ~1u;
    h->needs_plt_entry = 1;
    h->plt_slot = 1;
  }
  // Ends the scan of the relocations RELOCS: the rewritten relocations and
  // contents stay the section's; false when that fails.
  bool end(const elf_host_rela *relocs);
};

// The value of a relocation's symbol in the final link: for a global entry
// its definition (0 for undefined ones, which are reported as the link
// context asks); RESOLVED false when the relocation counts as unresolved.
struct reloc_symbol {
  elf_link_entry *h = nullptr;
  elf_host_sym *sym = nullptr;      // local symbol
  asection *sec = nullptr;          // the symbol's section
  uint64_t value = 0;
  bool unresolved = false;
  bool bad = false;                 // no symbol-entry array, or no entry
};
// Into *RS; false after the bad-index message when SYM names no entry.
bool resolve_any_global(xol_link_context *info, xol *input, asection *input_sec,
                        const input_symbols &is, uint64_t sym, uint64_t offset,
                        reloc_symbol *rs);
// The same, a definition in a placed section without the call.
inline bool resolve_global(xol_link_context *info, xol *input, asection *input_sec,
                           const input_symbols &is, uint64_t sym, uint64_t offset,
                           reloc_symbol *rs) {
  elf_link_entry *h = is.entries && sym < is.count ? is.entries[sym - is.nlocal] : nullptr;
  if (h && !(info->wrap_names && (input_sec->flags & SF_DEBUGGING))) {
    h = elf_follow_link(h);
    asection *s = h->root.kind == link_hash_defined || h->root.kind == link_hash_weak_defined
                      ? h->root.u.def.section
                      : nullptr;
    if (s && (s->out_section || s->owner == info->output_file)) {
      rs->h = h;
      rs->sym = nullptr;
      rs->sec = s;
      rs->value = h->root.u.def.value + x86_out_addr(s);
      rs->unresolved = rs->bad = false;
      return true;
    }
  }
  return resolve_any_global(info, input, input_sec, is, sym, offset, rs);
}

// The relocations a walk keeps, moved down over the ones it drops.
struct kept_records {
  elf_host_rela *next;
  void keep(const elf_host_rela *rel) {
    if (next != rel)
      *next = *rel;
    next++;
  }
  // The end of the walk of SEC, which dropped DROPPED records: the headers
  // shrink, and a record the output still holds is neutralised.
  void end(asection *sec, uint64_t dropped) {
    if (dropped != 0)
      shrink(sec, dropped);
  }
  void shrink(asection *sec, uint64_t dropped);
};

// A GOT-relative relocation against H in position-independent output: H
// must be defined in a regular object (else UNDEFINED, naming its
// visibility), and, when CHECK_PROTECTED, a protected function or object
// that does not resolve locally fails with PROTECTED; false after the
// message.
bool gotoff_allowed(xol_link_context *info, xol *input, elf_link_entry *h, bool check_protected,
                    const char *undefined, const char *protected_msg);

// The GOT pair of the local-dynamic model: filled on first use with its
// module record (DTPMOD, its size PAIR_SIZE) and returned as an offset in
// .got; false when the record cannot be written.
bool tls_ld_pair(xol *out, elf_x86_link_hash_table *t, unsigned dtpmod, unsigned pair_size,
                 uint64_t *pair);

// The slot of H's GOT entry (bit 0 of its offset masked) for finishing:
// .got, .rel(a).got and the slot must exist.
uint64_t got_entry_slot(const elf_x86_link_hash_table *t, const elf_link_entry *h);

// The start of a back end's finishing of the dynamic sections: the local
// indirect functions when the final link wrote no symbols (LOCAL_SYMS),
// then the shared finishing.  1 to go on, 0 when the link has no dynamic
// sections, -1 on failure.
int finish_sections_begin(xol *out, xol_link_context *info, elf_x86_link_hash_table *t,
                          bool (*local_syms)(xol *, xol_link_context *, void *,
                                             elf_symbol_writer_fn));

// The walk over one input section's relocations: the output, the link,
// the section and its contents, the table and the input's symbols.
struct section_walk {
  xol *out;
  xol_link_context *info;
  xol *input;
  asection *sec;
  unsigned char *contents;
  elf_x86_link_hash_table *t;
  elf_link_hash_table *e;
  input_symbols is;
  uint64_t size;       // the input section's bytes
  uint64_t sec_addr;
  bool pic, exe, shared;
  section_walk(xol *out, xol_link_context *info, xol *input, asection *sec,
               unsigned char *contents, elf_x86_link_hash_table *t);
};

// The end of the TLS block, to which the thread pointer points: the TLS
// segment's address plus its size aligned as the back end asks; 0 without
// a TLS segment.
uint64_t tls_end(xol_link_context *info);

// The GOT offset (*OFF, -1 none) and the descriptor offset (*DESC) of a TLS
// relocation's symbol: the entry's, or the local symbol's in LOCAL_GOT.
void tls_got_offsets(xol *input, const elf_link_entry *h, const uint64_t *local_got,
                     uint64_t r_symndx, int64_t *off, uint64_t *desc);

// The table of KIND for finishing H's dynamic symbol: null when the link
// has another; an entry marked to be skipped is a fatal error.
elf_x86_link_hash_table *finish_symbol_table(xol_link_context *info, uint32_t kind,
                                             elf_link_entry *h);

// The start of the relocation of input section SEC by a table of KIND: the
// table, or null when the section is not to be relocated (its scan failed,
// the link's table is another one, the input of another kind).
elf_x86_link_hash_table *relocate_begin(xol_link_context *info, xol *input, asection *sec,
                                        uint32_t kind);

// A local indirect function named by REL: its local entry, defined at the
// symbol of RS, becomes RS's entry.
void local_ifunc(elf_x86_link_hash_table *t, xol *input, const elf_host_rela *rel,
                 reloc_symbol *rs);

// A relocation against a discarded section: the field is cleared and the
// record neutralised, or in a relocatable link of a debugging section
// dropped (*DROPPED counts it).  Returns whether the record stays.
bool clear_discarded(xol_link_context *info, xol *input, asection *sec,
                     const xol_reloc_howto *howto, unsigned char *contents,
                     elf_host_rela *rel, uint64_t *dropped);

// What becomes of a relocation before its value is computed.
enum class settled { no, keep, drop };
// A relocation against a discarded section is cleared (kept, or dropped
// from a relocatable link's debugging section: *DROPPED counts it); a
// relocatable link (RELOCATABLE) keeps every other one as it is.
inline settled settle(xol_link_context *info, xol *input, asection *sec,
                      const xol_reloc_howto *howto, unsigned char *contents, elf_host_rela *rel,
                      const reloc_symbol &rs, uint64_t *dropped, bool relocatable) {
  if (x86_discarded(rs.sec))
    return clear_discarded(info, input, sec, howto, contents, rel, dropped) ? settled::keep
                                                                          : settled::drop;
  return relocatable ? settled::keep : settled::no;
}

// The output offset of the field at OFFSET of SEC for its dynamic
// relocation; false when the .eh_frame editor dropped the field or writes
// it itself (the scan counted nothing for it), *APPLY telling whether the
// field still takes the value.
// Whether SEC's fields stay where they are in the output: only stabs,
// .eh_frame and reversed sections move them.
inline bool fields_stay(const asection *sec) {
  return sec->info_kind != SEC_INFO_STABS && sec->info_kind != SEC_INFO_EH_FRAME &&
         !(sec->flags & SF_ELF_REVERSE_COPY);
}
inline bool dynamic_place(xol *out, xol_link_context *info, asection *sec, uint64_t offset,
                          xol_vma *place, bool *apply) {
  if (fields_stay(sec)) {
    *place = offset;
    *apply = true;
    return true;
  }
  *place = _xol_elf_section_offset(out, info, sec, offset);
  *apply = *place != ~xol_vma(0);
  return *place != ~xol_vma(0) && *place != ~xol_vma(0) - 1;
}


// In position-dependent output, whether a direct reference to H keeps a
// dynamic relocation as the sizing decided: H comes from a shared object,
// or is undefined in a dynamic link, and no copy or PLT entry stands for it.
inline bool pde_needs_dynamic(const elf_link_hash_table *e, const elf_link_entry *h, bool rz) {
  if (!h || h->dynamic_symbol_index == -1)
    return false;
  const bool weak_undef = h->root.kind == link_hash_weak_undefined;
  return (!h->non_got_reference || (weak_undef && !rz)) &&
         ((h->defined_dynamic && !h->defined_regular) ||
          (e->dynamic_sections_made && (h->root.kind == link_hash_undefined || weak_undef)));
}

// The GOT kind of a TLS relocation's symbol, and for a local symbol in
// *LOCAL_GOT the input's GOT offsets (null when it has none).
uint8_t tls_got_kind(xol *input, elf_link_entry *h, uint64_t r_symndx, uint64_t **local_got);
// Marks the GOT slot at *OFF filled, in the entry or the local offsets.
void mark_got_filled(elf_link_entry *h, uint64_t *local_got, uint64_t r_symndx, int64_t *off);

// The relocation after REL calls the TLS resolver: its entry, with the
// relocation's type in *TYPE; null otherwise.  NEXT_SYM is its symbol.
elf_link_entry *tls_resolver_call(const elf_host_rela *rel, const elf_host_rela *relend,
                                  const elf_host_shdr *symtab_hdr, elf_link_entry **sym_hashes,
                                  uint64_t next_sym, unsigned *type);
// Reports a TLS transition whose code sequence does not match; false.
bool tls_transition_failed(xol_link_context *info, uint32_t kind, xol *input, asection *sec,
                           elf_host_shdr *symtab_hdr, elf_link_entry *h, uint64_t r_symndx,
                           const char *from, const char *to, uint64_t offset);

// Finishes the local indirect functions of the table with FINISH (one
// slot of the local table each).
bool finish_local_ifuncs(elf_x86_link_hash_table *t, xol_link_context *info,
                         bool (*finish)(void **slot, xol_link_context *info));
// In a position-independent executable, runs FINISH over every symbol of
// the link (the back end settles the undefined weak ones).
bool finish_pie_undefweak(xol_link_context *info,
                          bool (*finish)(elf_link_entry *h, xol_link_context *info));

// The first read-only section holding a dynamic relocation of H: the ELF
// linker's answer, or, for sections the link editor has not placed yet,
// one that is read-only itself.
asection *readonly_dynrelocs(elf_link_entry *h);

// The name of the symbol of a relocation for messages: the entry's, the
// local symbol's from the string table, else its section's; null when the
// string table cannot be read.
const char *reloc_symbol_name(xol *input, const input_symbols &is, const reloc_symbol &rs);

// The final application of a relocation and its outcome: a relocation
// that counts as unresolved fails with the unresolvable message; overflow
// goes to the link editor's reloc_overflow callback; other failures fail
// with the reloc-against message.  CONVERTED_OVERFLOW: the relocation was
// made by GOT-load relaxation, so an overflow stops the link.
// Its two halves out of line: the unresolvable test (false after the
// message) and the outcome R other than RS_OK.
bool resolvable_reloc(xol_link_context *info, xol *input, asection *sec,
                      const xol_reloc_howto *howto, uint64_t offset, const reloc_symbol &rs);
bool reloc_outcome(xol_link_context *info, xol *input, asection *sec, const xol_reloc_howto *howto,
                   uint64_t offset, const input_symbols &is, const reloc_symbol &rs,
                   bool converted_overflow, xol_reloc_status r);
// The final relocate routine's memory of a section's facts, for the walk
// of its relocations while this lives.
struct relocate_facts_scope {
  relocate_facts_scope(const xol *input, const asection *sec) {
    _xol_final_link_relocate_begin(input, sec);
  }
  ~relocate_facts_scope() { _xol_final_link_relocate_end(); }
  relocate_facts_scope(const relocate_facts_scope &) = delete;
  relocate_facts_scope &operator=(const relocate_facts_scope &) = delete;
};

// RELOCATE makes the one _xol_final_link_relocate call of a back end that
// names its usual rows.
template <typename Relocate>
[[gnu::always_inline]] inline bool apply_reloc_by(xol_link_context *info, xol *input,
                                                  asection *sec, const xol_reloc_howto *howto,
                                                  uint64_t offset, const input_symbols &is,
                                                  const reloc_symbol &rs,
                                                  bool converted_overflow, Relocate relocate) {
  if (rs.unresolved && !resolvable_reloc(info, input, sec, howto, offset, rs))
    return false;
  xol_reloc_status r = relocate();
  return r == RS_OK ||
         reloc_outcome(info, input, sec, howto, offset, is, rs, converted_overflow, r);
}
// RELOCATE (row) for HOWTO, with HOWTO named as a constant when it is one
// of TABLE's rows TYPES: a whole-program build folds each of those rows'
// shape into its own copy of the call.
template <unsigned... Types, typename Relocate>
[[gnu::always_inline]] inline xol_reloc_status relocate_named_rows(const xol_reloc_howto *table,
                                                                   const xol_reloc_howto *howto,
                                                                   Relocate relocate) {
  xol_reloc_status r = RS_OK;
  if (((howto == &table[Types] && ((r = relocate(&table[Types])), true)) || ...))
    return r;
  return relocate(howto);
}
inline bool apply_reloc(xol_link_context *info, xol *input, asection *sec,
                        const xol_reloc_howto *howto, unsigned char *contents, uint64_t offset,
                        uint64_t value, int64_t addend, const input_symbols &is,
                        const reloc_symbol &rs, bool converted_overflow) {
  return apply_reloc_by(info, input, sec, howto, offset, is, rs, converted_overflow, [&] {
    return _xol_final_link_relocate(howto, input, sec, contents, offset, value,
                                    static_cast<xol_vma>(addend));
  });
}

// The end of a relocation walk that dropped DROPPED records: the relocation
// headers of the output and input sections shrink.  An output header keeps
// one entry; then one record fewer is dropped (the caller neutralises it).
// Returns the number dropped.
uint64_t shrink_reloc_headers(asection *sec, uint64_t dropped);

// Appends a dynamic relocation record through the class writer: RELA for
// the x86-64 kind, REL for i386; false (bad value) when the section is
// missing or full.
bool append_dyn_reloc(xol *out, elf_x86_link_hash_table *t, asection *rsec, uint64_t offset,
                      uint64_t sym, unsigned type, int64_t addend);

// The reloc-against message (status 6) for REL of SEC, whose section has
// no dynamic relocation section; false.
bool no_section_reloc(xol *input, asection *sec, const input_symbols &is,
                      const reloc_symbol &rs, const elf_host_rela *rel);
// Appends a dynamic relocation for the field of REL at WHERE to the input
// section's dynamic relocation section; without one the relocation fails
// with the reloc-against message (status 6).
inline bool append_section_reloc(xol *out, elf_x86_link_hash_table *t, xol *input,
                                 asection *sec, const input_symbols &is, const reloc_symbol &rs,
                                 const elf_host_rela *rel, uint64_t where, uint64_t sym,
                                 unsigned type, int64_t addend) {
  elf_section_link_data *lp = elf_section_link_part(sec);
  asection *srel = lp ? lp->dynamic_reloc_section : nullptr;
  if (!srel || !srel->contents)
    return no_section_reloc(input, sec, is, rs, rel);
  return append_dyn_reloc(out, t, srel, where, sym, type, addend);
}

// After a scan that rewrote relocations: RELOCS (the scan's array) stay
// the section's relocations from now on; false when memory ran out.
bool keep_converted_relocs(xol *input, asection *sec, const elf_host_rela *relocs);

// The map line of an indirect function that the output resolves itself.
void note_local_ifunc(xol_link_context *info, elf_link_entry *h);

// A complex-relocation symbol: the final link evaluates its expression
// into an absolute value, which needs no dynamic relocation.
inline bool complex_value(const elf_link_entry *h, const elf_host_sym *isym) {
  unsigned type = h ? h->elf_type : isym ? ELF_ST_TYPE(isym->info) : 0;
  return type == STT_RELC || type == STT_SRELC;
}

// The dynamic symbol of H, a function of a shared object called through
// a PLT entry: undefined, with the PLT entry as its value where code
// compares its address (the sizing moved H's definition to that entry),
// else 0.
inline void undefined_plt_symbol(const elf_x86_link_hash_table *t, elf_link_entry *h,
                                 elf_host_sym *sym) {
  sym->shndx = SHN_UNDEF;
  const asection *d = elf_entry_is_defined(h) ? h->root.u.def.section : nullptr;
  if (!h->address_equality_needed)
    sym->value = 0;
  else if (d && (d == t->elf.plt_section || d == t->second_plt_sec || d == t->plt_got_sec))
    sym->value = elf_entry_address(h);
}

// Writes a SIZE-byte little-endian word.
inline void put(uint8_t *p, unsigned size, uint64_t v) {
  for (unsigned i = 0; i < size; i++)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t get(const uint8_t *p, unsigned size) {
  uint64_t v = 0;
  for (unsigned i = 0; i < size; i++)
    v |= uint64_t(p[i]) << (8 * i);
  return v;
}

}  // namespace x86_link
