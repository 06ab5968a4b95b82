// The ELF linker's records: the ELF link hash table and its entries, the
// per-symbol dynamic-relocation counts, the needed-library lists, the
// relocation cookie, and the entry points the link editor and the back ends
// call.  The x86 back ends extend the table and the entry (elf-x86/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "elf/elf-internal.h"
#include "elf/elf-write.h"
#include "elflink/xol-elflink.h"

/* One input section's dynamic-relocation count for one symbol.  */
struct dyn_relocs {
  dyn_relocs *next;
  asection *sec;
  uint64_t count;
  uint64_t pc_count;
};

/* A shared library that gets a DT_NEEDED entry.  */
struct loaded_library {
  loaded_library *next;
  xol *d;
};

enum elf_version_state : unsigned {
  VERSION_UNKNOWN = 0,
  VERSION_NONE = 1,
  VERSION_DEFAULT = 2,   // name@@ver
  VERSION_HIDDEN = 3     // name@ver
};

/* One global symbol of an ELF link.  */
struct elf_link_entry {
  xol_link_entry root;
  int64_t output_symbol_index;
  int64_t dynamic_symbol_index;  // -1: none; given by xol_elf_link_record_dynamic_symbol
                                 // only (the dynamic walks list the entries given one)
  int64_t got_slot;
  int64_t plt_slot;
  uint64_t symbol_size;
  dyn_relocs *dyn_reloc_list;
  uint8_t elf_type;
  uint8_t elf_other;
  uint8_t target_private;
  unsigned int referenced_regular : 1;
  unsigned int defined_regular : 1;
  unsigned int referenced_dynamic : 1;
  unsigned int defined_dynamic : 1;
  unsigned int referenced_regular_strong : 1;
  unsigned int dynamic_fixed : 1;
  unsigned int needs_copy_reloc : 1;
  unsigned int needs_plt_entry : 1;
  unsigned int not_elf : 1;
  unsigned int version_state : 2;
  unsigned int made_local : 1;
  unsigned int dynamic_list_member : 1;
  unsigned int gc_marked : 1;
  unsigned int non_got_reference : 1;
  unsigned int dynamic_def_seen : 1;
  unsigned int referenced_dynamic_strong : 1;
  unsigned int address_equality_needed : 1;
  unsigned int unique_binding : 1;
  unsigned int protected_regular_def : 1;
  unsigned int section_start_stop : 1;
  unsigned int weak_alias_flag : 1;
  uint64_t dynstr_offset;
  union {
    elf_link_entry *alias;
    uint64_t hash;
  } alias_or_hash;
  void *version_info;
  void *vtable_or_section;
};

/* One row of the .eh_frame_hdr search table.  */
struct eh_frame_array_ent {
  uint64_t initial_loc;
  uint64_t range;
  uint64_t fde;
};

/* The state of .eh_frame_hdr, filled by the .eh_frame editor: the sorted
   table of the standard form, or the .eh_frame_entry sections of the
   compact one.  */
struct eh_frame_hdr_state {
  asection *hdr_sec;
  uint32_t array_count;   // search-table rows filled
  bool compact;
  struct {
    struct htab *cies;    // cie_record copies of the kept CIEs
    uint32_t fde_count;
    bool table;
    eh_frame_array_ent *array;
  } dwarf;
  struct {
    uint32_t allocated_entries;
    asection **entries;
  } compact_form;
  bool table_refused;     // an input cannot be described by the table
  asection *last_eh_frame_input;   // the chain's last section, once found
};

/* A local symbol of an input given a .dynsym entry.  */
struct local_dynsym_record {
  local_dynsym_record *next;
  xol *input;
  long input_indx;
  long dynindx;
  elf_host_sym isym;   // binding local; name: the .dynstr index, then offset
};

/* The link symbol table of an ELF link.  */
struct elf_link_hash_table {
  xol_link_hash_table root;
  uint32_t target_kind_id;
  uint32_t dynamic_sections_made;
  uint32_t has_dynamic_relocs;
  uint32_t keep_hidden_dynamic;
  uint32_t has_ifunc_resolvers;
  uint32_t pltgot_tag_required;
  uint32_t jmprel_tags_required;
  xol *dynamic_owner;
  int64_t got_initial;
  int64_t plt_initial;
  int64_t got_offset_initial;
  int64_t plt_offset_initial;
  uint64_t dynsym_count;
  uint64_t local_dynsym_count;
  elf_strtab_hash *dynstr_builder;
  uint64_t symbuf_count;
  uint64_t symbuf_capacity;
  void *symbuf;
  uint64_t hash_bucket_count;
  needed_list *needed_libraries;
  asection *index_section_ro;
  asection *index_section_rw;
  elf_link_entry *got_symbol;
  elf_link_entry *plt_symbol;
  elf_link_entry *dynamic_symbol;
  void *merge_state;
  void *stabs_state;
  eh_frame_hdr_state eh_frame_hdr;
  struct local_dynsym_record *local_dynsyms;
  needed_list *run_paths;
  asection *tls_section;
  uint64_t tls_segment_size;
  uint64_t tlsdesc_plt_offset;
  uint64_t tlsdesc_got_offset;
  uint32_t os_flavour;
  loaded_library *loaded_libraries;
  elf_reloc_sym_cache local_sym_cache;
  asection *got_section;
  asection *gotplt_section;
  asection *relgot_section;
  asection *plt_section;
  asection *relplt_section;
  asection *dynbss_section;
  asection *relbss_section;
  asection *dynrelro_section;
  asection *reldynrelro_section;
  asection *igotplt_section;
  asection *iplt_section;
  asection *reliplt_section;
  asection *relifunc_section;
  asection *dynsym_section;

  /* Implementation state of this linker.  */
  struct elf_link_private *priv;
};

/* Classes of dynamic relocations, for sorting.  */
enum dyn_reloc_class {
  reloc_class_normal = 0,
  reloc_class_relative = 1,
  reloc_class_copy = 2,
  reloc_class_ifunc = 3,
  reloc_class_plt = 4
};

/* What a relocation walk needs of one input: its relocations and its
   symbols.  Fields 1 to 3 describe the relocations, 4 to 10 the symbols.  */
struct reloc_cookie {
  elf_host_rela *rels;
  elf_host_rela *rel;
  elf_host_rela *relend;
  elf_host_sym *locsyms;
  xol *owner;
  size_t locsymcount;
  size_t extsymoff;
  elf_link_entry **sym_hashes;
  int r_sym_shift;
  bool bad_symtab;
};

/* The state of one ELF final link, owned by the call: the .strtab builder,
   the buffers every input is read into (sized for the largest input) and
   the per-input tables of local symbols.  */
struct elf_final_link_state {
  xol_link_context *info;
  xol *output;
  elf_strtab_hash *strtab;            // names of .symtab
  asection *hash_section;             // the dynamic owner's .hash, or null
  asection *versym_section;           // the dynamic owner's .gnu.version, or null
  unsigned char *contents;            // one input section's contents
  unsigned char *ext_relocs;          // one input section's REL and RELA bytes
  elf_host_rela *int_relocs;          // its relocations read in
  unsigned char *ext_syms;            // an input's local symbols as stored
  unsigned char *ext_shndx;           // and their extended section indices
  elf_host_sym *int_syms;             // read in
  int64_t *out_indices;               // .symtab index of each local; -1 none
  asection **local_sections;          // section of each local (null: a global)
  unsigned char *out_shndx;           // null; the marker: wanted; then the table
  uint64_t file_symbol_count;         // STT_FILE symbols written or made
  // Whether an input of the link (or the output, or the dynamic owner)
  // carries XF_PLUGIN: only then does the symbol writer read the owner of a
  // definition's section.
  bool plugin_inputs;
  // The input last asked whether it has complex-relocation symbols, and
  // its answer.
  mutable const xol *complex_checked_input;
  mutable bool complex_symbols_in_input;
  // The names of the last symbols buffered, by buffer index modulo the
  // count, that wait for their .strtab entries (those of locals): each
  // gets it some symbols later, when the lines its lookup reads have come
  // in.  Symbols from QUEUED_FROM on may wait.
  struct queued_name {
    const char *name;  // null: none waits
    uint64_t hash;
    size_t length;     // SIZE_MAX: not known
  } queued_names[16];
  uint64_t queued_from;
};

/* The out_shndx value that says an extended-index table will be needed.  */
inline unsigned char *elf_shndx_wanted_mark() {
  return reinterpret_cast<unsigned char *>(~uintptr_t(0));
}

/* One symbol of the output .symtab while the final link builds it.  */
struct symstrtab_entry {
  elf_host_sym sym;       // name: the .strtab builder's entry, 0xffffffff: none
  uint64_t dest_index;    // its place in .symtab
  uint64_t shndx_index;   // its slot of the extended-index table
};

/* One traversal of the global symbols in the final link.  */
struct extsym_pass {
  bool failed;
  bool local_pass;              // the globals forced local
  bool file_symbol_written;
  elf_final_link_state *state;
  // The output section whose ELF index the last symbol took, and that index.
  asection *last_osec = nullptr;
  uint32_t last_shndx = 0;
  // Whether names are long enough that fetching a name ahead asks for the
  // line after its first too.
  bool long_names = true;
};

inline elf_link_hash_table *elf_link_table(const xol_link_context *info) {
  return reinterpret_cast<elf_link_hash_table *>(info->link_table);
}
inline bool is_elf_link_table(const xol_link_hash_table *t) {
  return t && t->table_type == XOL_ELF_LINK_TABLE;
}
inline elf_link_entry *elf_follow_link(elf_link_entry *h) {
  while (h && (h->root.kind == link_hash_indirect || h->root.kind == link_hash_warning))
    h = reinterpret_cast<elf_link_entry *>(h->root.u.i.link);
  return h;
}
inline const char *elf_entry_name(const elf_link_entry *h) { return h->root.root.key; }
inline bool elf_entry_is_defined(const elf_link_entry *h) {
  return h->root.kind == link_hash_defined || h->root.kind == link_hash_weak_defined;
}
inline bool elf_entry_is_undefined(const elf_link_entry *h) {
  return h->root.kind == link_hash_undefined || h->root.kind == link_hash_weak_undefined ||
         h->root.kind == link_hash_new;
}
inline uint8_t elf_entry_visibility(const elf_link_entry *h) {
  return ELF_ST_VISIBILITY(h->elf_other);
}
/* The address of a defined entry (output address).  */
xol_vma elf_entry_address(const elf_link_entry *h);

inline bool elf_is_dynamic_input(const xol *d) {
  return (d->file_flags & XF_DYNAMIC) != 0 && elf_private(d) && elf_file_header(d)->type == ET_DYN;
}

XOL_BEGIN_DECLS

/* --- Link table and predicates --- */
xol_hash_node *_xol_elf_link_hash_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                          const char *name);
bool _xol_elf_link_hash_table_init(elf_link_hash_table *table, xol *out,
                                   xol_hash_constructor newfunc,
                                   unsigned int entry_size, uint32_t target_kind);
xol_link_hash_table *_xol_elf_link_hash_table_create(xol *out);
void _xol_elf_link_hash_table_free(xol *out);
void _xol_elf_copy_link_hash_symbol_type(xol *d, xol_link_entry *dst,
                                         xol_link_entry *src);
bool _xol_elf_dynamic_symbol_p(elf_link_entry *h, xol_link_context *info,
                               bool not_local_protected);
bool _xol_elf_symbol_refs_local_p(elf_link_entry *h, xol_link_context *info,
                                  bool local_protected);
elf_link_entry *_xol_elf_define_linkage_sym(xol *d, xol_link_context *info,
                                            asection *sec, const char *name);
asection *_xol_elf_readonly_dynrelocs(elf_link_entry *h);
bool _xol_elf_maybe_set_textrel(elf_link_entry *h, void *info);

/* --- Adding symbols --- */
// xol_elf_link_add_symbols is declared with the ELF reader (elf-internal.h).
XOL_API bool xol_elf_link_record_dynamic_symbol(xol_link_context *info, elf_link_entry *h);
XOL_API void xol_elf_link_mark_dynamic_symbol(xol_link_context *info, elf_link_entry *h,
                                              elf_host_sym *sym);
bool _xol_elf_relocs_compatible(const xol_target *in, const xol_target *out);
// Tells the adding of GROUP's input that NAME, the name of the group's
// signature symbol as the symbol table holds it, hashes to HASH (the
// duplicate-section check looked it up before the input's symbols are
// added).  Kept for the latest input only.
void _xol_elf_note_signature_hash(asection *group, const char *name, uint64_t hash);

/* --- Merging a symbol into the table --- */
bool _xol_elf_merge_symbol(xol *input, xol_link_context *info, const char *name,
                           elf_host_sym *sym, asection **psec, xol_vma *pvalue,
                           elf_link_entry **sym_hash, xol **poldxol, bool *pold_weak,
                           unsigned int *pold_alignment, bool *skip, bool *override,
                           bool *type_change_ok, bool *size_change_ok, bool *matched);
void elf_merge_st_other(const elf_backend_table *be, elf_link_entry *h,
                        elf_host_sym *sym, asection *sec, bool definition,
                        bool dynamic);

/* --- Archives, needed libraries and script assignments --- */
bool _xol_elf_link_create_dynstrtab(xol *input, xol_link_context *info);
bool on_needed_list(const char *name, needed_list *list, needed_list *stop);

/* --- Versions --- */
bool _xol_elf_link_hide_versioned_symbol(xol_link_context *info, elf_link_entry *h,
                                         const char *version_p,
                                         version_node **t_out, bool *hide);
bool _xol_elf_link_assign_sym_version(elf_link_entry *h, void *data);
bool _xol_elf_link_hide_sym_by_version(xol_link_context *info, elf_link_entry *h);
bool _xol_elf_link_find_version_dependencies(elf_link_entry *h, void *data);
bool elf_link_check_versioned_symbol(xol_link_context *info,
                                     const elf_backend_table *be, elf_link_entry *h);

/* --- Dynamic sections --- */
bool _xol_elf_link_create_dynamic_sections(xol *d, xol_link_context *info);
bool _xol_elf_create_dynamic_sections(xol *d, xol_link_context *info);
bool _xol_elf_create_got_section(xol *d, xol_link_context *info);
bool _xol_elf_create_ifunc_sections(xol *d, xol_link_context *info);
bool _xol_elf_add_dynamic_entry(xol_link_context *info, uint64_t tag, uint64_t value);
bool _xol_elf_add_dynamic_tags(xol *out, xol_link_context *info, bool need_dynrelocs);
// _xol_elf_strip_zero_sized_dynamic_sections is declared in xol-elflink.h.
bool _xol_elf_allocate_ifunc_dyn_relocs(xol_link_context *info, elf_link_entry *h,
                                        dyn_relocs **head, unsigned plt_entry_size,
                                        unsigned plt_header_size, unsigned got_entry_size,
                                        bool avoid_plt);
asection *_xol_elf_get_dynamic_reloc_section(xol *d, asection *sec, bool rela);
asection *_xol_elf_make_dynamic_reloc_section(asection *sec, xol *dynobj,
                                              unsigned int align_power, xol *d, bool rela);
const char *get_dynamic_reloc_section_name(xol *d, const char *name, bool rela);
// _xol_elf_default_got_elt_size is declared with the back-end table (elf-internal.h).

/* --- Sizing dynamic sections --- */
// xol_elf_size_dynamic_sections and xol_elf_stack_segment_size are
// declared in xol-elflink.h.
// State of the sizing traversals: the link and whether a step failed.
struct elf_sizing_state {
  xol_link_context *info;
  bool failed;
};
bool _xol_elf_fix_symbol_flags(elf_link_entry *h, elf_sizing_state *st);
bool _xol_elf_adjust_dynamic_symbol(elf_link_entry *h, elf_sizing_state *st);
bool _xol_elf_export_symbol(elf_link_entry *h, elf_sizing_state *st);
bool _xol_elf_link_hash_fixup_symbol(xol_link_context *info, elf_link_entry *h);
bool _xol_elf_adjust_dynamic_copy(xol_link_context *info, elf_link_entry *h,
                                  asection *dynbss);
// _xol_elf_tls_setup is declared in xol-elflink.h.

/* --- Dynamic symbols and hash sections --- */
// xol_elf_size_dynsym_hash_dynstr is declared in xol-elflink.h.
uint64_t _xol_elf_link_renumber_dynsyms(xol *out, xol_link_context *info,
                                        unsigned long *section_sym_count);
XOL_API int xol_elf_link_record_local_dynamic_symbol(xol_link_context *info, xol *input,
                                                     long input_indx);
XOL_API long _xol_elf_link_lookup_local_dynindx(xol_link_context *info, xol *input,
                                                long input_indx);
// _xol_elf_omit_section_dynsym_default and _xol_elf_hash_symbol are declared
// with the back-end table (elf-internal.h).
bool _xol_elf_omit_section_dynsym_all(xol *out, xol_link_context *info, asection *sec);
void _xol_elf_init_1_index_section(xol *out, xol_link_context *info);
XOL_API void _xol_elf_init_2_index_sections(xol *out, xol_link_context *info);

/* --- Relocations --- */
XOL_API elf_host_rela *_xol_elf_link_read_relocs(xol *input, asection *sec, void *ext,
                                                 elf_host_rela *internal, bool keep);
// What the next read by _xol_elf_link_read_relocs also finds of the
// relocations it reads from the file: *TOP their largest symbol index, *HIT
// whether one names a symbol below COUNT whose byte of MARKS is set (MARKS,
// when not null, holds COUNT + 1 bytes, the last 0).  Relocations kept from
// an earlier read leave both as they were.  Null TOP asks nothing.
void _xol_elf_link_read_relocs_survey(const uint8_t *marks, uint64_t count, uint64_t *top,
                                      uint8_t *hit);
// The same survey of the N relocations RELS (symbol index SHIFT bits up
// their info, 8 or 32), taking *TOP and *HIT further.
void _xol_elf_survey_relocs(const uint8_t *marks, uint64_t count, uint64_t *top, uint8_t *hit,
                            const elf_host_rela *rels, uint64_t n, unsigned shift);
bool init_reloc_cookie(reloc_cookie *cookie, xol_link_context *info, xol *input);
bool init_reloc_cookie_for_section(reloc_cookie *cookie, xol_link_context *info,
                                   asection *sec);
void fini_reloc_cookie(reloc_cookie *cookie, xol *input, asection *sec);
XOL_API asection *_xol_elf_section_for_symbol(reloc_cookie *cookie, unsigned long r_symndx,
                                              bool discard);
XOL_API bool _xol_elf_link_size_reloc_section(xol *out, elf_reloc_data *reldata);
// Renumbers the symbols of output relocation section RELDATA of OSEC and,
// with SORT, sorts it by offset.
bool elf_link_adjust_relocs(xol *out, asection *osec, elf_reloc_data *reldata, bool sort,
                            xol_link_context *info);
// The offset field of an external relocation, by class and byte order.
uint64_t ext32l_r_offset(const void *p);
uint64_t ext32b_r_offset(const void *p);
uint64_t ext64l_r_offset(const void *p);
uint64_t ext64b_r_offset(const void *p);
XOL_API bool elf_append_rela(xol *out, asection *sec, const elf_host_rela *rel);
XOL_API bool elf_append_rel(xol *out, asection *sec, const elf_host_rela *rel);
// Puts the relative dynamic relocations first; returns how many there are.
uint64_t elf_link_sort_relocs(xol *out, xol_link_context *info, asection **psec);
XOL_API xol_reloc_status xol_elf_perform_complex_relocation(xol *input, asection *sec,
                                                            unsigned char *contents,
                                                            elf_host_rela *rel,
                                                            xol_vma relocation);

/* --- VxWorks --- */
XOL_API bool _xol_elf_maybe_vxworks_add_dynamic_tags(xol *out, xol_link_context *info,
                                                     bool need_dynrelocs);
bool elf_vxworks_gott_symbol_p(xol *d, const char *name);
bool elf_vxworks_add_symbol_hook(xol *input, xol_link_context *info, elf_host_sym *sym,
                                 const char **name, uint32_t *flags, asection **sec,
                                 xol_vma *value);
// Makes the unloaded PLT relocation section of position-dependent output
// (stored in *SRELPLT2) and marks the linkage symbols to be written.
bool elf_vxworks_create_dynamic_sections(xol *dynobj, xol_link_context *info,
                                         asection **srelplt2);
int elf_vxworks_link_output_symbol_hook(xol_link_context *info, const char *name,
                                        elf_host_sym *sym, asection *input_sec,
                                        elf_link_entry *h);
// Relocations of output that keeps them: one against a symbol only a shared
// library defines names the output section instead; then written out.
bool elf_vxworks_emit_relocs(xol *out, asection *input_sec, elf_host_shdr *input_rel_hdr,
                             elf_host_rela *relocs, elf_link_entry **entries);
bool elf_vxworks_final_write_processing(xol *d);
bool elf_vxworks_add_dynamic_entries(xol *out, xol_link_context *info);
// Fills the value of a VxWorks TLS tag; false for any other tag.
bool elf_vxworks_finish_dynamic_entry(xol *out, elf_host_dyn *dyn);

/* --- Groups and discarded sections --- */
struct elf_symbuf_index;
XOL_API bool xol_elf_match_symbols_in_sections(asection *sec1, asection *sec2,
                                               xol_link_context *info);
// The index of the defined symbols of a table by section (heap, one block).
elf_symbuf_index *elf_create_symbuf(size_t symcount, elf_host_sym *isymbuf);
int elf_sort_elf_symbol(const void *a, const void *b);
int elf_sym_name_compare(const void *a, const void *b);
void merge_sections_remove_hook(xol *d, asection *sec);
XOL_API bool _xol_elf_match_sections_by_type(xol *a, const asection *asec, xol *b,
                                             const asection *bsec);
// COOKIE is the reloc_cookie of the section being edited.
XOL_API bool xol_elf_reloc_symbol_deleted_p(xol_vma offset, void *cookie);

/* --- Garbage collection --- */
bool _xol_elf_gc_mark(xol_link_context *info, asection *sec, elf_gc_mark_hook_fn hook);
bool _xol_elf_gc_mark_reloc(xol_link_context *info, asection *sec, elf_gc_mark_hook_fn hook,
                            reloc_cookie *cookie);
asection *_xol_elf_gc_mark_rsec(xol_link_context *info, asection *sec, elf_gc_mark_hook_fn hook,
                                reloc_cookie *cookie, bool *start_stop);
asection *elf_gc_mark_debug_section(asection *sec, xol_link_context *info, elf_host_rela *rel,
                                    elf_link_entry *h, elf_host_sym *sym);
XOL_API bool xol_elf_gc_record_vtentry(xol *input, asection *sec, elf_link_entry *h,
                                       xol_vma addend);
XOL_API bool xol_elf_gc_record_vtinherit(xol *input, asection *sec, elf_link_entry *parent,
                                         xol_vma offset);
// Traversal routines; OKP points at a bool that a failure clears.
bool elf_gc_propagate_vtable_entries_used(elf_link_entry *h, void *okp);
bool elf_gc_smash_unused_vtentry_relocs(elf_link_entry *h, void *okp);
/* What the symbol sweep of the dynamic sizing needs.  */
struct elf_gc_sweep_symbol_info {
  xol_link_context *info;
  void (*hide_symbol)(xol_link_context *info, elf_link_entry *h, bool force_local);
};
bool elf_gc_sweep_symbol(elf_link_entry *h, void *sweep_info);
XOL_API xol_link_entry *xol_elf_define_start_stop(xol_link_context *info, const char *symbol,
                                                  asection *sec);
XOL_API bool xol_elf_gc_common_finalize_got_offsets(xol *out, xol_link_context *info);
XOL_API bool xol_elf_gc_common_final_link(xol *out, xol_link_context *info);
bool elf_gc_allocate_got_offsets(elf_link_entry *h, void *allocation);

/* --- Final link --- */
XOL_API bool xol_elf_final_link(xol *out, xol_link_context *info);
void elf_final_link_free(xol *out, elf_final_link_state *fl);
bool elf_output_implib(xol *out, xol_link_context *info);
int compare_link_order(const void *a, const void *b);
bool _xol_elf_link_sec_merge_syms(elf_link_entry *h, void *out);
// The per-input step and the relocation link orders.
bool elf_link_input_xol(elf_final_link_state *fl, xol *input);
bool elf_reloc_link_order(xol *out, xol_link_context *info, asection *osec,
                          xol_link_order *lo);
// The output symbols: FL is the elf_final_link_state (the writer is also
// the back ends' elf_symbol_writer_fn).
int elf_link_output_symstrtab(void *fl, const char *name, elf_host_sym *sym,
                              asection *input_sec, elf_link_entry *h);
bool elf_link_swap_symbols_out(elf_final_link_state *fl);
// Gives the buffered symbols whose names wait their .strtab entries.
bool elf_link_name_queued_symbols(elf_final_link_state *fl);
bool elf_link_output_extsym(elf_link_entry *h, void *pass);
// Sets FL's plugin_inputs from the inputs of its link.
void elf_link_note_plugin_inputs(elf_final_link_state *fl);
bool check_dynsym(xol *out, elf_host_sym *sym);

XOL_END_DECLS

/* Internal services shared by the elflink files.  */
namespace elflink {

// The descriptor that owns the linker-made sections; made on first need.
xol *dynamic_owner(xol_link_context *info);
// Makes a linker section in the dynamic owner.
asection *make_linker_section(xol_link_context *info, const char *name, uint32_t flags,
                              unsigned align_power);
// Reports through the link editor's error printer.
void report(xol_link_context *info, const char *fmt, ...);
// True when the link has any shared-library input or makes a shared
// object or position-independent executable with dynamic sections.
bool link_is_dynamic(xol_link_context *info);
// Collects the ELF inputs of the link in order.
template <typename F> void for_each_input(xol_link_context *info, F fn) {
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next))
    fn(in);
}
// The class of the output.
inline bool output_is_64(xol *out) { return elf_class_sizes(out)->arch_bits == 64; }
// Alignment helper.
inline uint64_t align_up(uint64_t v, uint64_t a) { return a ? (v + a - 1) / a * a : v; }
// Per-input array of local-symbol GOT offsets (all ones = none).
uint64_t *local_got_offsets(xol *input, bool create);
// The global entry, followed through indirect and warning entries, of
// symbol R_SYMNDX of the cookie's input; null when the index names no global.
elf_link_entry *cookie_global(const reloc_cookie *cookie, uint64_t r_symndx);

// The archive pass of an ELF link.
bool add_archive_symbols(xol *archive, xol_link_context *info);
// The versions of the link's symbols, from the version script and from
// versioned names, and the check of the script's exact names.
bool assign_symbol_versions(xol *out, xol_link_context *info);
// The contents of .gnu.version_d (the output's soname or file name is the
// base version) and of .gnu.version_r, names as .dynstr builder indices.
bool build_version_definitions(xol *out, xol_link_context *info, const char *soname);
bool build_version_references(xol *out, xol_link_context *info);
// Whether TYPE is a function by BE's is_function_type (STT_NOTYPE never).
// (The generic routine, which most targets keep, gives the test below:
// it is not called.)
inline bool function_type(const elf_backend_table *be, unsigned type) {
  if (type == STT_NOTYPE)
    return false;
  return be->is_function_type && be->is_function_type != _xol_elf_is_function_type
             ? be->is_function_type(type)
             : type == STT_FUNC || type == STT_GNU_IFUNC;
}
inline bool is_common_section(const asection *s) { return s && (s->flags & SF_IS_COMMON) != 0; }
// BE's copy_indirect_symbol hook, or the default one.
void copy_indirect(const elf_backend_table *be, xol_link_context *info, elf_link_entry *dir,
                   elf_link_entry *ind);
// Reads the whole .gnu.version of shared library LIB from its file into
// DATA; false with "file truncated" when the file is shorter.
bool read_version_table(xol *lib, std::vector<unsigned char> &data);
// The more constraining of H's visibility and VIS wins: internal, hidden,
// protected, default; the other bits of st_other stay.
inline void merge_visibility(elf_link_entry *h, unsigned vis) {
  unsigned old = elf_entry_visibility(h);
  if (((vis - 1) & 3u) < ((old - 1) & 3u))
    h->elf_other = static_cast<uint8_t>((h->elf_other & ~3u) | (vis & 3u));
}
// BE's hide_symbol hook, or the default one.
void hide_entry(const elf_backend_table *be, xol_link_context *info, elf_link_entry *h,
                bool force_local);
// Whether H is on the link table's list of undefined entries.
inline bool on_undefined_list(xol_link_context *info, const elf_link_entry *h) {
  return h->root.u.undef.next != nullptr || info->link_table->undefs_tail == &h->root;
}

}  // namespace elflink
