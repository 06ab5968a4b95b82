// Records and internal routines of the DWARF 2 to 5 reader, shared by its
// source files and its tests.
#pragma once

#include <cstdint>

#include "cursor.h"
#include "dwarf2.h"
#include "libxol.h"

namespace xol_dwarf {

// DWARF constants used by the reader.
enum : uint32_t {
  DW_TAG_entry_point = 0x03,
  DW_TAG_compile_unit = 0x11,
  DW_TAG_inlined_subroutine = 0x1d,
  DW_TAG_subprogram = 0x2e,
  DW_TAG_variable = 0x34,

  DW_AT_sibling = 0x01,
  DW_AT_location = 0x02,
  DW_AT_name = 0x03,
  DW_AT_stmt_list = 0x10,
  DW_AT_low_pc = 0x11,
  DW_AT_high_pc = 0x12,
  DW_AT_language = 0x13,
  DW_AT_comp_dir = 0x1b,
  DW_AT_abstract_origin = 0x31,
  DW_AT_decl_file = 0x3a,
  DW_AT_decl_line = 0x3b,
  DW_AT_external = 0x3f,
  DW_AT_specification = 0x47,
  DW_AT_ranges = 0x55,
  DW_AT_call_file = 0x58,
  DW_AT_call_line = 0x59,
  DW_AT_linkage_name = 0x6e,
  DW_AT_MIPS_linkage_name = 0x2007,

  DW_FORM_addr = 0x01,
  DW_FORM_block2 = 0x03,
  DW_FORM_block4 = 0x04,
  DW_FORM_data2 = 0x05,
  DW_FORM_data4 = 0x06,
  DW_FORM_data8 = 0x07,
  DW_FORM_string = 0x08,
  DW_FORM_block = 0x09,
  DW_FORM_block1 = 0x0a,
  DW_FORM_data1 = 0x0b,
  DW_FORM_flag = 0x0c,
  DW_FORM_sdata = 0x0d,
  DW_FORM_strp = 0x0e,
  DW_FORM_udata = 0x0f,
  DW_FORM_ref_addr = 0x10,
  DW_FORM_ref1 = 0x11,
  DW_FORM_ref2 = 0x12,
  DW_FORM_ref4 = 0x13,
  DW_FORM_ref8 = 0x14,
  DW_FORM_ref_udata = 0x15,
  DW_FORM_indirect = 0x16,
  DW_FORM_sec_offset = 0x17,
  DW_FORM_exprloc = 0x18,
  DW_FORM_flag_present = 0x19,
  DW_FORM_strx = 0x1a,
  DW_FORM_data16 = 0x1e,
  DW_FORM_line_strp = 0x1f,
  DW_FORM_ref_sig8 = 0x20,
  DW_FORM_implicit_const = 0x21,
  DW_FORM_GNU_ref_alt = 0x1f20,
  DW_FORM_GNU_strp_alt = 0x1f21,

  DW_UT_compile = 1,
  DW_UT_type = 2,
  DW_UT_partial = 3,
  DW_UT_skeleton = 4,
  DW_UT_split_compile = 5,
  DW_UT_split_type = 6,

  DW_OP_addr = 0x03,

  DW_LNCT_path = 1,
  DW_LNCT_directory_index = 2,
  DW_LNCT_timestamp = 3,
  DW_LNCT_size = 4,
  DW_LNCT_MD5 = 5,

  DW_RLE_end_of_list = 0,
  DW_RLE_base_addressx = 1,
  DW_RLE_startx_endx = 2,
  DW_RLE_startx_length = 3,
  DW_RLE_offset_pair = 4,
  DW_RLE_base_address = 5,
  DW_RLE_start_end = 6,
  DW_RLE_start_length = 7,
};

// [low, high); the first element of a chain lives inline in its owner.
struct arange {
  arange *next;
  uint64_t low;
  uint64_t high;
};

struct abbrev_attr_spec {
  uint32_t name;
  uint32_t form;
  int64_t implicit_const;
};

struct abbrev_decl {
  uint32_t code;
  uint32_t tag;
  uint32_t has_children;
  uint32_t num_attrs;
  abbrev_attr_spec *attrs;
  abbrev_decl *next;
};

constexpr unsigned ABBREV_HASH_SIZE = 121;

struct abbrev_cache_entry {
  uint64_t offset;
  abbrev_decl **abbrevs;
};

struct dwarf_block {
  uint32_t size;
  const uint8_t *data;
};

struct dwarf_attribute {
  uint32_t name;
  uint32_t form;
  union {
    uint64_t val;
    int64_t sval;
    const char *str;
    dwarf_block *blk;
  } u;
};

struct line_file_entry {
  const char *name;
  uint32_t dir;
  uint32_t mtime;
  uint32_t size;
};

struct line_row {
  line_row *prev;
  uint64_t address;
  const char *file_name;
  uint32_t line;
  uint32_t column;
  uint32_t discriminator;
  uint8_t op_index;
  uint8_t end_sequence;
};

struct line_table_sequence {
  uint64_t low_pc;
  line_table_sequence *prev_sequence;
  line_row *last_row;
  line_row **row_index;
  uint32_t row_count;
};

struct line_table {
  xol *owner;
  uint32_t file_count;
  uint32_t dir_count;
  uint32_t sequence_count;
  const char *comp_dir;
  const char **dirs;
  line_file_entry *files;
  line_table_sequence *sequences;
  line_row *insert_hint;
  // Joined names of the files, made on first use (heap; index = file
  // number).
  char **joined_names;
  uint32_t joined_count;
};

struct funcinfo {
  funcinfo *prev_func;
  funcinfo *caller;
  const char *call_file;  // joined names of the unit's line table
  const char *decl_file;
  int32_t call_line;
  int32_t decl_line;
  int32_t tag;
  bool name_is_linkage;
  // The symbol table was asked for the name of the function symbol that
  // starts where this function does (see settle_function_name).
  bool symbol_name_asked;
  const char *name;
  arange ranges;
  asection *section;
};

struct variable_info {
  variable_info *prev_var;
  uint64_t die_offset;
  const char *decl_file;
  int32_t decl_line;
  int32_t tag;
  const char *name;
  uint64_t address;
  asection *section;
  bool is_stack;
};

struct lookup_funcinfo {
  funcinfo *func;
  uint64_t low;
  uint64_t high;
  uint32_t index;
};

struct info_list_node {
  info_list_node *next;
  void *info;
};

struct info_hash_entry {
  xol_hash_node root;
  info_list_node *head;
};

struct info_hash_table {
  xol_hash_table base;
};

struct dwarf2_stash;
struct dwarf2_file_record;

struct comp_unit {
  comp_unit *next_unit;
  comp_unit *prev_unit;
  xol *owner;
  arange ranges;
  const char *name;
  abbrev_decl **abbrevs;
  uint32_t language;
  bool error;
  const char *comp_dir;
  bool has_line_info;
  const uint8_t *unit_start;
  uint64_t line_offset;
  const uint8_t *first_child;
  const uint8_t *end;
  line_table *line_table;
  funcinfo *functions;
  lookup_funcinfo *function_lookup;
  uint64_t function_count;
  variable_info *variables;
  dwarf2_stash *stash;
  dwarf2_file_record *file;
  uint32_t version;
  uint8_t address_size;
  uint8_t offset_size;
  uint64_t base_address;
  bool hashed;
  // Lowest and highest address of `ranges`, a quick first test of a
  // lookup; recomputed after the ranges change.
  bool bounds_valid;
  uint64_t bounds_low;
  uint64_t bounds_high;
};

struct dwarf2_file_record {
  xol *owner;
  asymbol **symbols;
  const uint8_t *info_pos;
  uint8_t *info_buffer;
  uint64_t info_size;
  uint8_t *abbrev_buffer;
  uint64_t abbrev_size;
  uint8_t *line_buffer;
  uint64_t line_size;
  uint8_t *string_buffer;
  uint64_t string_size;
  uint8_t *line_str_buffer;
  uint64_t line_str_size;
  uint8_t *ranges_buffer;
  uint64_t ranges_size;
  uint8_t *rnglists_buffer;
  uint64_t rnglists_size;
  comp_unit *units;
  comp_unit *oldest_unit;
  line_table *shared_line_table;
  htab_t abbrev_cache;
};

struct placed_section {
  asection *section;
  uint64_t address;
};

struct dwarf2_stash {
  const dwarf_debug_section *section_names;
  dwarf2_file_record main;
  dwarf2_file_record alt;
  xol *owner;
  funcinfo *inliner_chain;
  uint64_t *section_vmas;
  uint32_t section_vma_count;
  int32_t placed_count;
  placed_section *placed_sections;
  uint32_t symbol_lookup_count;
  info_hash_table *function_names;
  info_hash_table *variable_names;
  comp_unit *hashed_head;
  uint32_t hash_status;
  bool close_main;
  // The alternate file was searched for and could not be used; it is not
  // searched again.
  bool alt_failed;
  // Units being decoded from inside the DIE pass of another unit (an
  // abstract instance's declaration file); bounds the nesting.
  uint32_t decode_depth;
  // A code section of the owner holds address 0.  When none does, ranges
  // and line sequences that start at 0 describe code the link editor
  // discarded (their relocations were resolved to 0) and are dropped.
  bool code_at_zero;
};

// Deepest nesting of unit decodes started from abstract instances.
constexpr uint32_t MAX_DECODE_DEPTH = 16;

// --- Sections, units, abbreviations and forms (dwarf2.cpp) ---
bool read_section(xol *d, const dwarf_debug_section *names, int row, asymbol **syms,
                  uint64_t offset, uint8_t **section_buffer, uint64_t *section_size);
asection *find_debug_info(xol *d, const dwarf_debug_section *names, asection *after);
uint64_t read_address(comp_unit *unit, const uint8_t *buf, const uint8_t *end);
uint64_t read_address_sized(xol *d, unsigned size, const uint8_t *buf, const uint8_t *end);
const uint8_t *read_attribute_value(dwarf_attribute *attr, uint32_t form, int64_t implicit_const,
                                    comp_unit *unit, const uint8_t *info_ptr,
                                    const uint8_t *end);
const uint8_t *read_attribute(dwarf_attribute *attr, const abbrev_attr_spec *entry,
                              comp_unit *unit, const uint8_t *info_ptr, const uint8_t *end);
abbrev_decl **load_abbrev_table(dwarf2_file_record *file, dwarf2_stash *stash, uint64_t offset);
abbrev_decl *lookup_abbrev(uint32_t code, abbrev_decl **abbrevs);
comp_unit *stash_comp_unit(dwarf2_stash *stash, dwarf2_file_record *file);
bool create_abbrev_cache(dwarf2_file_record *file);
bool open_alt_file(dwarf2_stash *stash, xol *from);
bool is_str_form(uint32_t form);
bool is_int_form(uint32_t form);
bool is_linkage_language(uint32_t language);
// The library-wide last abbreviation number reported missing by the DIE pass.
void report_missing_abbrev(uint32_t code, bool once);
// Byte order of the contents of D.
inline bool data_big_endian(const xol *d) {
  return d && d->target && d->target->data_order == XOL_ENDIAN_BIG;
}
// An unsigned number of N bytes in the byte order of D's contents, read at
// P before END (see xol_internal::take_uint).
inline uint64_t read_n(xol *d, const uint8_t *&p, unsigned n, const uint8_t *end) {
  return xol_internal::take_uint(p, n, end, data_big_endian(d));
}
// A section's contents with relocations applied when SYMS is given (into
// BUFFER, or a new heap buffer); null on failure.
unsigned char *relocated_contents(xol *d, asection *sec, unsigned char *buffer,
                                  asymbol **syms);
// Reads D's symbol table once into its output symbols.
bool read_symbols_of(xol *d);

// --- Line programs and ranges (dwarf2-line.cpp) ---
// Whether a range that starts at LOW describes discarded code (see
// dwarf2_stash::code_at_zero).
inline bool discarded_range(const comp_unit *unit, uint64_t low) {
  return low == 0 && unit->stash && !unit->stash->code_at_zero;
}
bool arange_add(comp_unit *unit, arange *first, uint64_t low, uint64_t high);
bool read_ranges(comp_unit *unit, arange *first, uint64_t offset);
bool read_rnglists(comp_unit *unit, arange *first, uint64_t offset);
bool read_unit_ranges(comp_unit *unit, arange *first, uint64_t offset);
line_table *decode_line_program(comp_unit *unit);
char *concat_filename(line_table *table, uint32_t file);
// The joined name of FILE, kept with the table until its arrays are freed.
const char *line_file_name(line_table *table, uint32_t file);
bool add_line_info(line_table *table, uint64_t address, uint8_t op_index, const char *filename,
                   uint32_t line, uint32_t column, uint32_t discriminator, bool end_sequence);
uint64_t find_line_row(comp_unit *unit, uint64_t addr, const char **filename, uint32_t *line,
                       uint32_t *discriminator);
void free_line_table_arrays(line_table *table);

// --- DIE scan and per-unit lookups (dwarf2-scan.cpp) ---
bool comp_unit_maybe_decode_line_info(comp_unit *unit);
bool scan_unit_for_symbols(comp_unit *unit);
bool find_abstract_instance(comp_unit *unit, dwarf_attribute *attr, unsigned depth,
                            const char **pname, bool *is_linkage, const char **filename_ptr,
                            int32_t *linenumber_ptr);
uint64_t comp_unit_find_nearest_line(comp_unit *unit, uint64_t addr, const char **filename,
                                     funcinfo **function, uint32_t *line,
                                     uint32_t *discriminator);
bool comp_unit_find_line(comp_unit *unit, asymbol *sym, uint64_t addr, const char **filename,
                         uint32_t *line);
bool stash_maybe_update_info_hash_tables(dwarf2_stash *stash);
xol_hash_node *info_hash_table_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                       const char *key);
bool ranges_hold(const arange *r, uint64_t addr);
// Frees the heap parts of one unit.
void free_unit_heap(comp_unit *unit);

}  // namespace xol_dwarf
