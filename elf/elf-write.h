// Writing and copying ELF files: the string-table builder, section
// numbering and headers, the symbol table writer, segment maps and program
// headers, file positions, the writer, object attributes and the copiers of
// private data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "elf/elf-internal.h"

// One entry of a segment map; the sections follow inline.
struct elf_segment_record {
  elf_segment_record *next;
  uint64_t p_type;
  uint64_t p_flags;
  uint64_t p_paddr;
  uint64_t p_vaddr_offset;
  uint64_t p_align;
  uint64_t p_size;
  unsigned int p_flags_valid : 1;
  unsigned int p_paddr_valid : 1;
  unsigned int p_align_valid : 1;
  unsigned int p_size_valid : 1;
  unsigned int includes_filehdr : 1;
  unsigned int includes_phdrs : 1;
  unsigned int no_sort_lma : 1;
  uint32_t idx;
  uint32_t count;
  asection *sections[1];
};

// Walks of the section list fetch the records of the sections ahead: a far
// cursor kListAhead sections ahead fetches a section's own lines, a near one
// half as far ahead its ELF data, whose pointer is in by then.  (A step
// of a walk takes too little time for the next section or the one after it
// to come in.)
struct xol_elf_section_lookahead {
  static constexpr unsigned kListAhead = 8;
  const asection *far = nullptr, *near = nullptr;
  xol_elf_section_lookahead() = default;
  explicit xol_elf_section_lookahead(const asection *first) { start(first); }
  void start(const asection *first) {
    far = near = first;
    for (unsigned k = 0; far && k < kListAhead; k++)
      far = far->next;
    for (unsigned k = 0; near && k < kListAhead / 2; k++)
      near = near->next;
  }
  static void fetch_lines(const asection *s) {
    __builtin_prefetch(&s->flags);
    __builtin_prefetch(&s->out_section);
    __builtin_prefetch(&s->backend_data);
    __builtin_prefetch(&s->symbol);
  }
  // The far cursor's own next steps are guessed at the spacing of its last
  // one, and the lines there fetched (never read).
  static void fetch_guessed(uintptr_t at) {
    __builtin_prefetch(reinterpret_cast<const void *>(at + offsetof(asection, next)));
    __builtin_prefetch(reinterpret_cast<const void *>(at + offsetof(asection, backend_data)));
  }
  void step() {
    if (far) {
      fetch_lines(far);
      if (const asection *n = far->next)
        fetch_guessed(_xol_section_guess_ahead(far, n, kListAhead));
      far = far->next;
    }
    if (near) {
      if (const char *esd = static_cast<const char *>(near->backend_data))
        for (size_t k = 0; k < sizeof(elf_private_section_data); k += 64)
          __builtin_prefetch(esd + k);
      near = near->next;
    }
  }
};

inline constexpr uint32_t PT_GNU_MBIND_NUM = 4096;
inline constexpr uint32_t PT_GNU_MBIND_LO = 0x6474e555u;
inline constexpr uint64_t ELF_OFFSET_LATER = ~uint64_t(0);

// A CTF section: ".ctf", or ".ctf." followed by more.
inline bool is_ctf_name(const char *name) {
  return strncmp(name, ".ctf", 4) == 0 && (name[4] == '\0' || name[4] == '.');
}

// Whether SYM of D is written among the globals of its symbol table.
bool sym_is_global(xol *d, asymbol *sym);

XOL_BEGIN_DECLS

/* --- String-table builder --- */
elf_strtab_hash *_xol_elf_strtab_init(void);
/* Sizes a table to which nothing was added yet for about COUNT strings,
   so that its hash table does not grow on the way.  */
void _xol_elf_strtab_reserve(elf_strtab_hash *table, size_t count);
void _xol_elf_strtab_free(elf_strtab_hash *table);
size_t _xol_elf_strtab_add(elf_strtab_hash *table, const char *str, bool copy);
/* The same for a string whose hash (xol_hash_hash) the caller has at hand,
   say from the hash table that holds it.  */
size_t _xol_elf_strtab_add_hashed(elf_strtab_hash *table, const char *str, uint64_t hash,
                                  bool copy);
/* The same with its length (without the NUL) too, SIZE_MAX when not known.  */
size_t _xol_elf_strtab_add_sized(elf_strtab_hash *table, const char *str, uint64_t hash,
                                 size_t length, bool copy);
/* Fetches ahead what adding a string of HASH reads: the bucket with STAGE
   0, the head of its chain with STAGE 1.  */
void _xol_elf_strtab_prefetch(const elf_strtab_hash *table, uint64_t hash, int stage);
void _xol_elf_strtab_addref(elf_strtab_hash *table, size_t idx);
void _xol_elf_strtab_delref(elf_strtab_hash *table, size_t idx);
unsigned int _xol_elf_strtab_refcount(elf_strtab_hash *table, size_t idx);
void _xol_elf_strtab_clear_all_refs(elf_strtab_hash *table);
void *_xol_elf_strtab_save(elf_strtab_hash *table);
void _xol_elf_strtab_restore(elf_strtab_hash *table, void *snapshot);
xol_size_type _xol_elf_strtab_size(elf_strtab_hash *table);
size_t _xol_elf_strtab_len(elf_strtab_hash *table);
void _xol_elf_strtab_finalize(elf_strtab_hash *table);
xol_size_type _xol_elf_strtab_offset(elf_strtab_hash *table, size_t idx);
XOL_API const char *_xol_elf_strtab_str(elf_strtab_hash *table, size_t idx,
                                        xol_size_type *offset);
bool _xol_elf_strtab_emit(xol *d, elf_strtab_hash *table);

/* --- Section numbering, headers and symbols --- */
XOL_API unsigned int xol_elf_get_default_section_type(uint32_t flags);
int _xol_elf_section_from_xol_section(xol *d, asection *sec);
XOL_API void xol_elf_set_group_contents(xol *d, asection *sec, void *failed);
int _xol_elf_symbol_from_xol_symbol(xol *d, asymbol **sym);

/* --- Segment maps and program headers --- */
bool _xol_elf_map_sections_to_segments(xol *d, xol_link_context *info);
elf_segment_record *_xol_elf_make_dynamic_segment(xol *d, asection *dynsec);
elf_host_phdr *_xol_elf_find_segment_containing_section(xol *d, asection *sec);
XOL_API bool xol_section_from_phdr(xol *d, elf_host_phdr *phdr, int index);
const char *get_segment_type(unsigned int type);
XOL_API long xol_get_elf_phdr_upper_bound(xol *d);
XOL_API int xol_get_elf_phdrs(xol *d, void *buf);
int xol_elf64_write_out_phdrs(xol *d, const elf_host_phdr *phdrs, unsigned int count);
int xol_elf32_write_out_phdrs(xol *d, const elf_host_phdr *phdrs, unsigned int count);

/* --- File positions and writing --- */
bool _xol_elf_compute_section_file_positions(xol *d, xol_link_context *info);
xol_file_ptr _xol_elf_assign_file_position_for_section(elf_host_shdr *hdr,
                                                       xol_file_ptr offset, bool align);
bool xol_elf64_write_shdrs_and_ehdr(xol *d);
bool xol_elf32_write_shdrs_and_ehdr(xol *d);
// True when section header H lies in program header P (file range, and the
// address range too with CHECK_VMA).
bool _xol_elf_assign_file_positions_for_load_sections(xol *d, xol_link_context *info);
bool _xol_elf_assign_file_positions_for_non_load_sections(xol *d, xol_link_context *info);
// Bytes to allot for program headers before the segment map exists.
uint64_t get_program_header_size(xol *d, xol_link_context *info);
bool _xol_elf_section_in_segment(const elf_host_shdr *h, const elf_host_phdr *p,
                                 bool check_vma);

/* --- Object attributes --- */
bool _xol_elf_parse_attributes(xol *d, elf_host_shdr *hdr);
XOL_API void xol_elf_add_obj_attr_int(xol *d, int vendor, unsigned int tag, unsigned int value);
XOL_API void xol_elf_add_obj_attr_string(xol *d, int vendor, unsigned int tag, const char *s);
XOL_API void xol_elf_add_obj_attr_int_string(xol *d, int vendor, unsigned int tag,
                                             unsigned int value, const char *s);
XOL_API unsigned int xol_elf_get_obj_attr_int(xol *d, int vendor, unsigned int tag);
int _xol_elf_obj_attrs_arg_type(xol *d, int vendor, unsigned int tag);
char *_xol_elf_attr_strdup(xol *d, const char *s);
void _xol_elf_copy_obj_attributes(xol *in, xol *out);
XOL_API xol_size_type xol_elf_obj_attr_size(xol *d);
XOL_API void xol_elf_set_obj_attr_contents(xol *d, unsigned char *contents, xol_size_type size);
bool _xol_elf_merge_unknown_attribute_low(xol *in, xol *out, int tag);
bool _xol_elf_merge_unknown_attribute_list(xol *in, xol *out);

/* --- Copying private data --- */
bool _xol_elf_fixup_group_sections(xol *in, asection *discarded);

XOL_END_DECLS

// Headers that the writer places at close (relocations without a section,
// compressed sections, the tables).
bool _xol_elf_is_deferred_header(xol *d, elf_host_shdr *h);

struct obj_attribute_node {
  obj_attribute_node *next;
  uint32_t tag;
  obj_attribute attr;
};
