// Records and routines shared by the COFF and PE code: the per-descriptor
// and per-section state, the normalised symbol table, the back-end table
// through which shared code reaches a target's record sizes and swappers.
#pragma once

#include <cstring>

#include "libxol.h"

// Storage classes.
enum : uint8_t {
  C_NULL = 0,
  C_AUTO = 1,
  C_EXT = 2,
  C_STAT = 3,
  C_REG = 4,
  C_LABEL = 6,
  C_MOS = 8,
  C_ARG = 9,
  C_STRTAG = 10,
  C_MOU = 11,
  C_UNTAG = 12,
  C_TPDEF = 13,
  C_ENTAG = 15,
  C_MOE = 16,
  C_REGPARM = 17,
  C_FIELD = 18,
  C_STATLAB = 20,
  C_SYSTEM = 23,
  C_BLOCK = 100,
  C_FCN = 101,
  C_EOS = 102,
  C_FILE = 103,
  C_SECTION = 104,
  C_NT_WEAK = 105,
  C_HIDDEN = 106,
  C_THUMBEXT = 111,
  C_LEAFSTAT = 113,
  C_WEAKEXT = 127,
  C_EFCN = 255
};

// Header characteristics.
enum : uint32_t {
  F_RELFLG = 0x1,
  F_EXEC = 0x2,
  F_LNNO = 0x4,
  F_LSYMS = 0x8,
  F_LARGE_ADDRESS_AWARE = 0x20,
  F_DEBUG_STRIPPED = 0x200,
  F_DLL = 0x2000
};

// Every PE/COFF target keeps its headers and records little-endian: the
// record routines read and write them in place, without the target's
// byte-order calls.
inline uint64_t coff_get16(const unsigned char *p) {
  return static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8;
}
inline uint64_t coff_get32(const unsigned char *p) {
  return static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8 |
         static_cast<uint64_t>(p[2]) << 16 | static_cast<uint64_t>(p[3]) << 24;
}
inline uint64_t coff_get64(const unsigned char *p) {
  return coff_get32(p) | coff_get32(p + 4) << 32;
}
inline int64_t coff_get16s(const unsigned char *p) {
  return static_cast<int16_t>(static_cast<uint16_t>(coff_get16(p)));
}
inline int64_t coff_get32s(const unsigned char *p) {
  return static_cast<int32_t>(static_cast<uint32_t>(coff_get32(p)));
}
inline void coff_put16(uint64_t v, unsigned char *p) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void coff_put32(uint64_t v, unsigned char *p) {
  coff_put16(v, p);
  coff_put16(v >> 16, p + 2);
}

// COFF meanings of section-flag bits that ELF uses otherwise.
constexpr uint32_t SF_COFF_SHARED_LIBRARY = 0x4000000u;
constexpr uint32_t SF_COFF_SHARED = 0x8000000u;
constexpr uint32_t SF_COFF_NOREAD = 0x40000000u;

struct coff_symtab_entry {
  uint32_t output_index;
  unsigned int ptr_value : 1;
  unsigned int ptr_tag : 1;
  unsigned int ptr_end : 1;
  unsigned int ptr_scnlen : 1;
  unsigned int line_index : 1;
  union {
    internal_syment sym;
    internal_aux_entry aux;
  } u;
  uint32_t is_symbol;
};

// Native records a section's symbol gets when the section is made: the
// symbol and room for its aux entries.
constexpr size_t coff_section_native_size = 10 * sizeof(coff_symtab_entry);

struct coff_symbol;
struct dwarf_debug_section;

struct coff_line_entry {
  uint32_t line_number;
  union {
    coff_symbol *sym;
    uint64_t offset;
  } u;
};

struct coff_symbol {
  asymbol symbol;
  coff_symtab_entry *native;
  coff_line_entry *lines;
  uint32_t lines_done;
};

struct coff_link_entry;
struct coff_final_link_state;

struct coff_private_data {
  coff_symbol *symbols;
  uint32_t *raw_to_symbol;
  int32_t raw_to_symbol_count;
  int64_t symtab_pos;
  coff_symtab_entry *raw_symtab;
  uint64_t raw_symbol_count;
  uint64_t reloc_base;
  uint32_t base_type_mask, base_type_shift, derived_type_mask, derived_type_shift;
  uint32_t symbol_size, aux_size, line_size;
  unsigned char *external_symbols;
  uint32_t keep_external_symbols;
  uint32_t external_symbols_held;  // they lie where the cache holds the file
  char *strings;
  uint64_t strings_length;
  uint32_t keep_strings;
  uint32_t strings_written;
  int32_t is_pe;
  coff_link_entry **link_entries;
  xol_link_context *link_context;
  void *stabs_line_state;
  void *dwarf_state;
  int64_t timestamp;
  // Sections by target index, made when the file is read or on first use.
  asection **section_by_index;
  uint64_t section_index_size;
  // Whether section_by_index[1] onwards are the sections in list order.
  uint32_t section_index_in_order;
  // While the raw records are read: the raw records of each section, in
  // file order (heap, one block; freed with the raw records).  For target
  // index i below records_of_section_count, the records are
  // records_of_section[records_of_section[i]] up to, not including,
  // records_of_section[records_of_section[i + 1]].
  uint32_t *records_of_section;
  uint64_t records_of_section_count;
  // The section count of the file header.
  uint32_t header_section_count;
  // A link output: the sections' contents are held in memory (their
  // contents field) and written when the file is written.
  uint32_t contents_held;
};

struct pe_data_directory {
  uint64_t address;
  uint64_t size;
};

struct pe_optional_header {
  uint16_t Magic;
  uint8_t MajorLinkerVersion, MinorLinkerVersion;
  uint64_t SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData, AddressOfEntryPoint,
      BaseOfCode, BaseOfData, ImageBase;
  uint32_t SectionAlignment, FileAlignment;
  int16_t MajorOSystemVersion, MinorOSystemVersion, MajorImageVersion, MinorImageVersion,
      MajorSubsystemVersion, MinorSubsystemVersion;
  uint32_t Win32Version, SizeOfImage, SizeOfHeaders, CheckSum;
  uint16_t Subsystem, DllCharacteristics;
  uint64_t SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
  uint32_t LoaderFlags, NumberOfRvaAndSizes;
  pe_data_directory data_directory[16];
};

struct pe_private_data {
  coff_private_data coff;
  pe_optional_header optional_header;
  int32_t is_dll;
  int32_t has_base_reloc_section;
  int32_t relocs_not_stripped;
  uint32_t dos_stub[16];
  int32_t output_time_stamp;
  bool (*base_reloc_predicate)(xol *d, const xol_reloc_howto *kind);
  uint32_t file_characteristics;
  bool (*build_id_hook)(xol *d);
  void *build_id_words[2];
};

struct pe_section_data {
  uint64_t virtual_size;
  uint64_t characteristics;
};

struct coff_comdat_record {
  const char *name;
  int64_t symbol_index;
};

struct coff_internal_reloc {
  uint64_t address;
  int64_t symbol_index;
  uint16_t type;
};

struct coff_section_data {
  coff_internal_reloc *relocs;
  uint32_t keep_relocs;
  unsigned char *contents;
  uint32_t keep_contents;
  uint32_t bias_saved;
  int64_t bias;
  uint64_t last_offset;
  uint32_t last_index;
  const char *last_function;
  coff_comdat_record *comdat;
  int32_t line_base;
  void *stabs_edits;
  pe_section_data *pe_data;
  // An associative COMDAT section: the target index of the section it
  // stays or goes with; 0 for any other section.
  uint32_t associated;
  // A link-once section entered in the table of linked sections: the
  // sections associated with it need not look it up again.
  uint8_t link_once_listed;
};

struct coff_internal_filehdr {
  // Image form only: the MS-DOS header words, stub and PE signature.
  uint16_t dos_header[32];
  uint32_t dos_stub[16];
  uint32_t nt_signature;
  uint16_t machine;
  uint32_t section_count;
  int64_t time_stamp;
  int64_t symtab_pos;
  int64_t symbol_count;
  uint16_t opthdr_size;
  uint16_t characteristics;
};

struct coff_internal_scnhdr {
  char name[8];
  uint64_t virtual_size;
  uint64_t address;
  uint64_t raw_size;
  int64_t contents_pos;
  int64_t relocs_pos;
  int64_t lines_pos;
  uint64_t reloc_count;
  uint64_t line_count;
  uint32_t characteristics;
};

struct coff_internal_opthdr {
  uint16_t magic;
  uint16_t version_stamp;
  uint64_t text_size, data_size, bss_size, entry, text_start, data_start;
  pe_optional_header pe;
};

struct coff_internal_lineno {
  uint64_t address_or_index;
  uint64_t line;
};

enum coff_symbol_kind {
  COFF_KIND_GLOBAL = 0,
  COFF_KIND_COMMON = 1,
  COFF_KIND_UNDEFINED = 2,
  COFF_KIND_LOCAL = 3,
  COFF_KIND_PE_SECTION = 4
};

struct coff_backend_table {
  void (*read_aux_entry)(xol *d, const void *raw, int type, int storage_class, int index,
                         int count, void *out);
  void (*read_symbol_entry)(xol *d, const void *raw, void *out);
  void (*read_line_entry)(xol *d, const void *raw, void *out);
  unsigned int (*write_aux_entry)(xol *d, void *in, int type, int storage_class, int index,
                                  int count, void *raw);
  unsigned int (*write_symbol_entry)(xol *d, void *in, void *raw);
  unsigned int (*write_line_entry)(xol *d, void *in, void *raw);
  unsigned int (*write_reloc_entry)(xol *d, void *in, void *raw);
  unsigned int (*write_file_header)(xol *d, void *in, void *raw);
  unsigned int (*write_optional_header)(xol *d, void *in, void *raw);
  unsigned int (*write_section_header)(xol *d, void *in, void *raw);
  uint32_t file_header_size, optional_header_size;
  uint32_t section_header_size, symbol_entry_size;
  uint32_t aux_entry_size, reloc_entry_size;
  uint32_t line_entry_size, file_name_length;
  uint32_t long_file_names;
  uint32_t *long_section_names;  // writable at run time
  bool (*set_long_section_names)(xol *d, int enable);
  uint32_t default_align_power, names_in_string_table;
  uint32_t debug_name_prefix_length;
  uint64_t max_section_count;
  void (*read_file_header)(xol *d, const void *raw, void *out);
  void (*read_optional_header)(xol *d, const void *raw, void *out);
  void (*read_section_header)(xol *d, const void *raw, void *out);
  void (*read_reloc_entry)(xol *d, const void *raw, void *out);
  bool (*bad_format_test)(xol *d, void *filehdr);
  bool (*arch_from_header)(xol *d, void *filehdr);
  void *(*private_data_from_header)(xol *d, void *filehdr, void *opthdr);
  bool (*section_flags_from_header)(xol *d, void *scnhdr, const char *name, asection *sec,
                                    uint32_t *flags);
  void (*section_extras_from_header)(xol *d, asection *sec, void *scnhdr);
  bool (*read_symbol_table)(xol *d);
  bool (*debug_name_test)(xol *d, internal_syment *sym);
  bool (*fix_aux_pointer)(xol *d, coff_symtab_entry *table, coff_symtab_entry *sym,
                          unsigned int index, coff_symtab_entry *aux);
  bool (*print_aux_entry)(xol *d, FILE *stream, coff_symtab_entry *table,
                          coff_symtab_entry *sym, coff_symtab_entry *aux, unsigned int index);
  void (*reloc16_extra_cases)(void);
  int (*reloc16_estimate)(void);
  coff_symbol_kind (*classify_symbol)(xol *d, internal_syment *sym);
  bool (*layout_file)(xol *d);
  bool (*start_final_link)(xol *d, xol_link_context *info);
  bool (*relocate_input_section)(xol *out, xol_link_context *info, xol *input, asection *sec,
                                 unsigned char *contents, coff_internal_reloc *relocs,
                                 internal_syment *syms, asection **sections);
  const xol_reloc_howto *(*howto_for_reloc)(xol *d, asection *sec, coff_internal_reloc *rel,
                                            xol_link_entry *h, internal_syment *sym,
                                            xol_vma *addend);
  bool (*adjust_symbol_index)(void);
  bool (*add_one_link_symbol)(void);
  bool (*output_has_begun)(xol *d);
  bool (*final_link_postscript)(xol *d, coff_final_link_state *state);
  bool (*print_pdata)(xol *d, void *stream);
};

// The fields of a symbol record of the plain PE layout (18 bytes) in host
// order.  Numbers up to 0xfeff are sections (an object may have more than
// 32767); the reserved ones above are the negative special numbers.
inline void coff_pe_symbol_fields(const unsigned char *raw, internal_syment *s) {
  s->name.words[0] = 0;
  s->name.words[1] = 0;
  if (raw[0] != 0)
    memcpy(s->name.inline_name, raw, 8);
  else
    s->name.words[1] = coff_get32(raw + 4);
  s->value = coff_get32(raw + 8);
  const uint64_t number = coff_get16(raw + 12);
  s->section_number = number <= 0xfeff ? static_cast<int32_t>(number)
                                       : static_cast<int32_t>(coff_get16s(raw + 12));
  s->type = static_cast<uint16_t>(coff_get16(raw + 14));
  s->storage_class = raw[16];
  s->aux_count = raw[17];
  s->flags = 0;
}

// The plain PE layout's writer, and whether its symbol records are
// written here: those of absolute values past 32 bits are left to it
// (it finds them a section).
inline bool coff_pe_writes_symbol(const coff_backend_table *be, const internal_syment *s) {
  return (be->write_symbol_entry == _xol_pex64i_swap_sym_out ||
          be->write_symbol_entry == _xol_pei_swap_sym_out) &&
         !(s->value > 0xffffffffu && s->section_number == -1);
}

// The fields of S as a symbol record of the plain PE layout.
inline void coff_pe_symbol_out(const internal_syment *s, unsigned char *raw) {
  if (s->name.words[0] != 0) {
    memcpy(raw, s->name.inline_name, 8);
  } else {
    coff_put32(0, raw);
    coff_put32(s->name.words[1], raw + 4);
  }
  coff_put32(s->value, raw + 8);
  coff_put16(static_cast<uint16_t>(s->section_number), raw + 12);
  coff_put16(s->type, raw + 14);
  raw[16] = s->storage_class;
  raw[17] = s->aux_count;
}

// Writes the symbol record of S at RAW of D through its back end.
inline void coff_write_symbol(xol *d, const coff_backend_table *be, internal_syment *s,
                              unsigned char *raw) {
  if (coff_pe_writes_symbol(be, s))
    coff_pe_symbol_out(s, raw);
  else
    be->write_symbol_entry(d, s, raw);
}

// Whether the aux record of a symbol of TYPE and SCLASS is a section's
// definition of the plain PE layout: those are read and written here.
inline bool coff_pe_section_aux(const coff_backend_table *be, int type, int sclass, bool in) {
  return type == 0 && (sclass == C_STAT || sclass == C_LEAFSTAT || sclass == C_HIDDEN) &&
         (in ? be->read_aux_entry == _xol_pex64i_swap_aux_in ||
                   be->read_aux_entry == _xol_pei_swap_aux_in
             : be->write_aux_entry == _xol_pex64i_swap_aux_out ||
                   be->write_aux_entry == _xol_pei_swap_aux_out);
}

// A section's definition (the aux record of its symbol), plain PE layout.
inline void coff_pe_section_aux_in(const unsigned char *raw, internal_aux_entry *a) {
  memset(a, 0, sizeof *a);
  a->section.length = coff_get32(raw);
  a->section.reloc_count = static_cast<uint16_t>(coff_get16(raw + 4));
  a->section.line_count = static_cast<uint16_t>(coff_get16(raw + 6));
  a->section.checksum = coff_get32(raw + 8);
  a->section.associated = static_cast<uint16_t>(coff_get16(raw + 12));
  a->section.selection = raw[14];
}

inline void coff_pe_section_aux_out(const internal_aux_entry *a, unsigned char *raw) {
  memset(raw, 0, 18);
  coff_put32(a->section.length, raw);
  coff_put16(a->section.reloc_count, raw + 4);
  coff_put16(a->section.line_count, raw + 6);
  coff_put32(a->section.checksum, raw + 8);
  coff_put16(a->section.associated, raw + 12);
  raw[14] = a->section.selection;
}

// Reads the aux record at RAW of D (of a symbol of TYPE and SCLASS, the
// INDEX-th of COUNT) through its back end.
inline void coff_read_aux(xol *d, const coff_backend_table *be, const unsigned char *raw,
                          int type, int sclass, int index, int count, internal_aux_entry *a) {
  if (coff_pe_section_aux(be, type, sclass, true))
    coff_pe_section_aux_in(raw, a);
  else
    be->read_aux_entry(d, raw, type, sclass, index, count, a);
}

// Writes the aux record A at RAW of D through its back end.
inline void coff_write_aux(xol *d, const coff_backend_table *be, internal_aux_entry *a,
                           int type, int sclass, int index, int count, unsigned char *raw) {
  if (coff_pe_section_aux(be, type, sclass, false))
    coff_pe_section_aux_out(a, raw);
  else
    be->write_aux_entry(d, a, type, sclass, index, count, raw);
}

// Reads the symbol record at RAW of D through its back end; the plain PE
// records but section symbols (whose numbers the reader fixes up) are
// decoded here, where the walks over the table read them.
inline void coff_read_symbol(xol *d, const coff_backend_table *be, const unsigned char *raw,
                             internal_syment *s) {
  if ((be->read_symbol_entry == _xol_pex64i_swap_sym_in ||
       be->read_symbol_entry == _xol_pei_swap_sym_in) &&
      raw[16] != C_SECTION)
    coff_pe_symbol_fields(raw, s);
  else
    be->read_symbol_entry(d, raw, s);
}

inline const coff_backend_table *coff_backend(const xol *d) {
  return static_cast<const coff_backend_table *>(d->target->backend_table);
}
inline coff_private_data *coff_private(const xol *d) {
  return static_cast<coff_private_data *>(d->backend_data);
}
inline pe_private_data *pe_data(const xol *d) {
  return static_cast<pe_private_data *>(d->backend_data);
}
inline coff_section_data *coff_section_of(const asection *sec) {
  return static_cast<coff_section_data *>(sec->backend_data);
}
inline bool coff_family(const xol *d) {
  return d && d->target &&
         (d->target->file_flavour == xol_target_coff_flavour ||
          d->target->file_flavour == xol_target_xcoff_flavour);
}
inline bool is_function_type(const coff_private_data *cd, uint32_t type) {
  uint32_t mask = cd ? cd->derived_type_mask : 0x30;
  uint32_t shift = cd ? cd->base_type_shift : 4;
  return (type & mask) == (2u << shift);
}

XOL_BEGIN_DECLS

/* Shared COFF symbol-table code.  */
bool _xol_coff_get_external_symbols(xol *d);
const char *_xol_coff_read_string_table(xol *d);
const char *_xol_coff_internal_syment_name(xol *d, const internal_syment *sym, char *buf);
bool _xol_coff_free_symbols(xol *d);
coff_symtab_entry *coff_get_normalized_symtab(xol *d);
asection *coff_section_from_xol_index(xol *d, int section_number);
asection *const *coff_sections_in_order(xol *d, uint64_t *count);
long coff_get_symtab_upper_bound(xol *d);
long coff_canonicalize_symtab(xol *d, asymbol **array);
long coff_get_reloc_upper_bound(xol *d, asection *sec);
asymbol *coff_make_empty_symbol(xol *d);
asymbol *coff_xol_make_debug_symbol(xol *d, void *data, unsigned long size);
void *coff_get_lineno(xol *d, asymbol *sym);
void coff_get_symbol_info(xol *d, asymbol *sym, xol_symbol_summary *info);
void coff_print_symbol(xol *d, void *stream, asymbol *sym, xol_print_symbol_type how);
bool _xol_coff_is_local_label_name(xol *d, const char *name);
char *copy_name(xol *d, const char *bytes, size_t limit);

/* Recognition, lines, close.  */
xol_cleanup_routine coff_object_p(xol *d);
xol_cleanup_routine coff_real_object_p(xol *d, unsigned int section_count,
                                       coff_internal_filehdr *filehdr,
                                       coff_internal_opthdr *opthdr);
bool coff_find_nearest_line(xol *d, asymbol **symbols, asection *sec, xol_vma offset,
                            const char **file, const char **function, unsigned int *line,
                            unsigned int *discriminator);
bool coff_find_nearest_line_with_names(xol *d, asymbol **symbols, asection *sec,
                                       xol_vma offset, const char **file, const char **function,
                                       unsigned int *line,
                                       const struct dwarf_debug_section *names);
bool coff_find_inliner_info(xol *d, const char **file, const char **function,
                            unsigned int *line);
int coff_sizeof_headers(xol *d, xol_link_context *info);
bool _xol_coff_close_and_cleanup(xol *d);
// Room for COUNT relocations handed out by D without a symbol table, valid
// until the next such call of any file: one buffer serves them all.
xol_reloc_entry *_xol_coff_unkept_relocs(const xol *d, uint32_t count);
coff_section_data *coff_make_section_data(xol *d, asection *sec);
coff_internal_reloc *_xol_coff_read_internal_relocs(xol *d, asection *sec, bool cache,
                                                    unsigned char *raw, bool require_buffer,
                                                    coff_internal_reloc *buffer);

/* PE symbol information (the symbol_summary slot).  */
void _xol_pe_get_symbol_info(xol *d, asymbol *sym, xol_symbol_summary *info);
void _xol_pex64_get_symbol_info(xol *d, asymbol *sym, xol_symbol_summary *info);
bool _xol_pe_xol_copy_private_section_data(xol *in, asection *isec, xol *out, asection *osec);
bool _xol_pex64_xol_copy_private_section_data(xol *in, asection *isec, xol *out,
                                              asection *osec);

/* The MS-DOS stub written into images.  */
extern const uint32_t pe_default_dos_stub[16];

/* Record routines of the big-object format.  */
void coff_bigobj_swap_filehdr_in(xol *d, const void *raw, void *out);
unsigned int coff_bigobj_swap_filehdr_out(xol *d, void *in, void *raw);
void coff_bigobj_swap_sym_in(xol *d, const void *raw, void *out);
unsigned int coff_bigobj_swap_sym_out(xol *d, void *in, void *raw);
void coff_bigobj_swap_aux_in(xol *d, const void *raw, int type, int storage_class, int index,
                             int count, void *out);
unsigned int coff_bigobj_swap_aux_out(xol *d, void *in, int type, int storage_class,
                                      int index, int count, void *raw);
/* Shared by every target.  */
void coff_swap_scnhdr_in(xol *d, const void *raw, void *out);
void coff_swap_reloc_in(xol *d, const void *raw, void *out);
unsigned int coff_swap_reloc_out(xol *d, void *in, void *raw);
void coff_swap_filehdr_in(xol *d, const void *raw, void *out);
void coff_image_swap_filehdr_in(xol *d, const void *raw, void *out);
unsigned int _xol_pe_only_swap_filehdr_out(xol *d, void *in, void *raw);
unsigned int _xol_pex64_only_swap_filehdr_out(xol *d, void *in, void *raw);
bool symname_in_debug_hook(xol *d, internal_syment *sym);
bool coff_print_aux(xol *d, FILE *stream, coff_symtab_entry *table, coff_symtab_entry *sym,
                    coff_symtab_entry *aux, unsigned int index);
bool coff_link_output_has_begun(xol *d);
[[noreturn]] int dummy_reloc16_estimate(void);
[[noreturn]] void dummy_reloc16_extra_cases(void);
bool xol_coff_set_long_section_names_allowed(xol *d, int enable);
// Warns of a local symbol S of D that has no section.
void coff_warn_sectionless_local(xol *d, internal_syment *s);

/* The x86-64 exception-table printer (the print_pdata entry).  */
bool pex64_xol_print_pdata(xol *d, void *stream);

// Section searches by address for xol_sections_find_if; ARG points at the
// xol_vma. abs_finder: the address is in the 4 GiB that start at the section;
// is_vma_in_section: the address is within the section's bytes.
bool abs_finder(xol *d, asection *sec, void *arg);
bool is_vma_in_section(xol *d, asection *sec, void *arg);

/* The image recogniser's build-id step.  */
void pe_read_build_id(xol *d, bool pe32plus);

XOL_END_DECLS

// Starts the loads of the parts of SEC's record that walks over sections
// read: its name and flags, its output placement, its counts and file
// positions, and its back-end data.
inline void coff_prefetch_section(const asection *sec) {
  const char *p = reinterpret_cast<const char *>(sec);
  __builtin_prefetch(p);
  __builtin_prefetch(p + offsetof(asection, out_section));
  __builtin_prefetch(p + offsetof(asection, line_count));
  __builtin_prefetch(p + offsetof(asection, backend_data));
}
