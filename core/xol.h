/* libxol: one interface to object files, executables, shared libraries,
   archives and core files.

   This header compiles as C11 and as C++.  Records are plain structures;
   every exported function and datum has C linkage and is marked XOL_API.  */
#ifndef XOL_H
#define XOL_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include "xol-api.h"
#if __has_include("xol-util.h")
#include "xol-util.h"
#endif

XOL_BEGIN_DECLS

/* ------------------------------------------------------------------ */
/* Basic types.                                                        */

typedef struct xol xol;
typedef struct xol_section asection;
typedef struct xol_symbol asymbol;
typedef struct xol_target xol_target;
typedef struct xol_arch_info xol_arch_info;
typedef struct xol_reloc_howto xol_reloc_howto;
typedef struct xol_reloc_entry xol_reloc_entry;
typedef struct xol_iovec xol_iovec;
typedef struct xol_hash_node xol_hash_node;
typedef struct xol_hash_table xol_hash_table;
typedef struct xol_symbol_summary xol_symbol_summary;
typedef struct xol_build_id_record xol_build_id_record;

/* Records of the linkers; callers only pass pointers to them here.  */
typedef struct xol_link_context xol_link_context;
typedef struct xol_link_hash_table xol_link_hash_table;
typedef struct xol_link_entry xol_link_entry;
typedef struct xol_link_order xol_link_order;
typedef struct section_flag_expression xol_flag_info;
typedef struct member_data member_data;
typedef struct armap_entry armap_entry;
struct objalloc;
struct orl;

typedef uint64_t xol_vma;
typedef uint64_t xol_size_type;
typedef int64_t xol_file_ptr;
typedef int64_t xol_signed_vma;

/* Routine a successful recogniser returns; called when the recognition is
   dropped.  */
typedef void (*xol_cleanup_routine)(xol *);

/* ------------------------------------------------------------------ */
/* Errors.                                                             */

typedef enum xol_error_code {
  xol_error_no_error = 0,
  xol_error_system_call = 1,
  xol_error_invalid_target = 2,
  xol_error_wrong_format = 3,
  xol_error_wrong_object_format = 4,
  xol_error_invalid_operation = 5,
  xol_error_no_memory = 6,
  xol_error_no_symbols = 7,
  xol_error_no_armap = 8,
  xol_error_no_more_archived_files = 9,
  xol_error_malformed_archive = 10,
  xol_error_missing_dso = 11,
  xol_error_file_not_recognized = 12,
  xol_error_file_ambiguously_recognized = 13,
  xol_error_no_contents = 14,
  xol_error_nonrepresentable_section = 15,
  xol_error_no_debug_section = 16,
  xol_error_bad_value = 17,
  xol_error_file_truncated = 18,
  xol_error_file_too_big = 19,
  xol_error_sorry = 20,
  xol_error_on_input = 21,
  xol_error_invalid_error_code = 22
} xol_error_code;

/* ------------------------------------------------------------------ */
/* Descriptors.                                                        */

typedef enum xol_format {
  xol_unknown = 0,
  xol_object = 1,
  xol_archive = 2,
  xol_core = 3,
  xol_type_end = 4
} xol_format;

typedef enum xol_io_direction {
  xol_no_direction = 0,
  xol_read_direction = 1,
  xol_write_direction = 2,
  xol_both_direction = 3
} xol_io_direction;

/* xol_file_flags: what a descriptor holds and how it is written.  */
typedef uint32_t xol_file_flags;
#define XF_NO_FLAGS 0x0u
#define XF_HAS_RELOCS 0x1u
#define XF_EXECUTABLE 0x2u
#define XF_HAS_LINE_NUMBERS 0x4u
#define XF_HAS_DEBUG 0x8u
#define XF_HAS_SYMBOLS 0x10u
#define XF_HAS_LOCALS 0x20u
#define XF_DYNAMIC 0x40u
#define XF_WRITE_PROTECTED_TEXT 0x80u
#define XF_DEMAND_PAGED 0x100u
#define XF_RELAXABLE 0x200u
#define XF_TRADITIONAL_FORMAT 0x400u
#define XF_IN_MEMORY 0x800u
#define XF_LINKER_CREATED 0x1000u
#define XF_DETERMINISTIC 0x2000u
#define XF_COMPRESS_DEBUG 0x4000u
#define XF_DECOMPRESS_DEBUG 0x8000u
#define XF_PLUGIN 0x10000u
#define XF_COMPRESS_WITH_HEADER 0x20000u
#define XF_CONVERT_ELF_COMMON 0x40000u
#define XF_USE_STT_COMMON 0x80000u
#define XF_ARCHIVE_FULL_PATH 0x100000u
/* Flags kept across recognition attempts.  */
#define XF_FLAGS_SAVED 0xfd800u
/* Flags archive members inherit from their container.  */
#define XF_FLAGS_FOR_MEMBERS 0x2c000u

/* The chained, string-keyed hash table.  Derived tables embed it first;
   derived entries embed xol_hash_node first.  */
struct xol_hash_node {
  struct xol_hash_node *next;
  const char *key;
  uint64_t hash;
};

typedef struct xol_hash_node *(*xol_hash_constructor)(struct xol_hash_node *entry,
                                                      struct xol_hash_table *table,
                                                      const char *key);

struct xol_hash_table {
  struct xol_hash_node **buckets;
  xol_hash_constructor entry_constructor;
  struct objalloc *arena;
  uint32_t bucket_count;
  uint32_t entry_count;
  uint32_t entry_size;
  unsigned int frozen : 1;
  unsigned int heads_watched : 1; /* the walk record has a head watcher */
  /* Counts the changes to the chains (insertions, renames, replacements,
     rehashing); walks replay the order they recorded while it holds.  */
  uint64_t changes;
  struct xol_hash_walk *walk; /* the recorded walk order, or null */
};

/* A build id: byte count followed by the bytes.  */
struct xol_build_id_record {
  xol_size_type size;
  unsigned char data[];
};

/* The descriptor of one open file, archive member or in-memory object.  */
struct xol {
  const char *file_name;
  const struct xol_target *target;
  void *stream;
  const struct xol_iovec *stream_ops;
  struct xol *lru_newer;
  struct xol *lru_older;
  uint64_t position;
  int64_t mod_time;
  uint32_t id;
  xol_file_flags file_flags;

  /* The state word.  */
  unsigned int format : 3;             /* xol_format */
  unsigned int direction : 2;          /* xol_io_direction */
  unsigned int cache_may_close : 1;
  unsigned int target_from_default : 1;
  unsigned int opened_before : 1;
  unsigned int mod_time_known : 1;
  unsigned int symbols_not_exported : 1;
  unsigned int output_begun : 1;
  unsigned int has_symbol_map : 1;
  unsigned int thin_archive : 1;
  unsigned int no_member_cache : 1;
  unsigned int link_editor_bit : 1;
  unsigned int linker_output : 1;
  unsigned int linker_input : 1;
  unsigned int plugin_state : 2;
  unsigned int lto_output_file : 1;
  unsigned int slim_lto_object : 1;

  struct xol *plugin_dummy;
  uint64_t origin;
  uint64_t member_data_pos;
  struct xol_hash_table section_table;
  asection *first_section;
  asection *last_section;
  uint32_t section_count;
  int32_t search_pass;
  xol_vma start_address;
  asymbol **output_symbols;
  uint32_t symbol_count;
  uint32_t dynamic_symbol_count;
  const struct xol_arch_info *arch;
  uint64_t cached_size;
  struct member_data *member_info;
  struct xol *container;
  struct xol *next_member;
  struct xol *first_member;
  struct xol *nested_archive_list;
  void *link_next;
  void *backend_data;
  void *user_data;
  struct objalloc *arena;
  struct xol_build_id_record *build_id;
};

/* ------------------------------------------------------------------ */
/* Streams.                                                            */

struct xol_iovec {
  int64_t (*read)(xol *d, void *buf, int64_t count);
  int64_t (*write)(xol *d, const void *buf, int64_t count);
  xol_file_ptr (*tell)(xol *d);
  int (*seek)(xol *d, xol_file_ptr offset, int whence);
  int (*close)(xol *d);
  int (*flush)(xol *d);
  int (*stat)(xol *d, struct stat *sb);
  void *(*map)(xol *d, void *addr, xol_size_type len, int prot, int flags,
               xol_file_ptr offset, void **map_addr, xol_size_type *map_len);
};

/* The stream of an in-memory descriptor.  */
typedef struct xol_memory_buffer {
  xol_size_type size;
  unsigned char *buffer;
} xol_memory_buffer;

/* ------------------------------------------------------------------ */
/* Sections.                                                           */

/* xol_section_flags.  */
typedef uint32_t xol_section_flags;
#define SF_NO_FLAGS 0x0u
#define SF_ALLOC 0x1u
#define SF_LOAD 0x2u
#define SF_RELOC 0x4u
#define SF_READONLY 0x8u
#define SF_CODE 0x10u
#define SF_DATA 0x20u
#define SF_ROM 0x40u
#define SF_CONSTRUCTOR 0x80u
#define SF_HAS_CONTENTS 0x100u
#define SF_NEVER_LOAD 0x200u
#define SF_THREAD_LOCAL 0x400u
#define SF_IS_COMMON 0x1000u
#define SF_DEBUGGING 0x2000u
#define SF_IN_MEMORY 0x4000u
#define SF_EXCLUDE 0x8000u
#define SF_SORT_ENTRIES 0x10000u
#define SF_LINK_ONCE 0x20000u
#define SF_DUPLICATES 0xc0000u
#define SF_DUP_DISCARD 0x0u
#define SF_DUP_ONE_ONLY 0x40000u
#define SF_DUP_SAME_SIZE 0x80000u
#define SF_DUP_SAME_CONTENTS 0xc0000u
#define SF_LINKER_CREATED 0x100000u
#define SF_KEEP 0x200000u
#define SF_SMALL_DATA 0x400000u
#define SF_MERGE 0x800000u
#define SF_STRINGS 0x1000000u
#define SF_GROUP 0x2000000u
#define SF_ELF_REVERSE_COPY 0x4000000u
#define SF_ELF_COMPRESS 0x8000000u
#define SF_ELF_RENAME 0x10000000u
#define SF_ELF_OCTETS 0x40000000u

/* info_kind values of a section.  */
enum {
  SEC_INFO_NONE = 0,
  SEC_INFO_STABS = 1,
  SEC_INFO_MERGE = 2,
  SEC_INFO_EH_FRAME = 3,
  SEC_INFO_JUST_SYMS = 4,
  SEC_INFO_TARGET = 5,
  SEC_INFO_EH_FRAME_ENTRY = 6
};

struct xol_section {
  const char *name;
  uint32_t id;
  uint32_t asm_number;
  uint32_t index;
  asection *next;
  asection *prev;
  xol_section_flags flags;

  /* The state word.  */
  unsigned int vma_set_by_user : 1;
  unsigned int link_mark : 1;
  unsigned int has_link_input : 1;
  unsigned int gc_keep : 1;
  unsigned int compress_state : 2;   /* xol_compress_status */
  unsigned int segment_seen : 1;
  unsigned int info_kind : 3;
  unsigned int uses_rela : 1;
  unsigned int reloc_scan_failed : 1;   /* x86: the relocation scan failed */
  unsigned int backend_bits : 5;

  xol_vma vma;
  xol_vma lma;
  xol_size_type size;
  xol_size_type raw_size;
  xol_size_type packed_size;
  void *relax_table;
  int32_t relax_count;
  xol_vma out_offset;
  asection *out_section;
  uint32_t align_power;
  xol_reloc_entry *relocs;
  xol_reloc_entry **out_relocs;
  uint32_t reloc_count;
  xol_file_ptr contents_pos;
  xol_file_ptr relocs_pos;
  xol_file_ptr lines_pos;
  void *user_data;
  unsigned char *contents;
  void *lines;
  uint32_t line_count;
  uint32_t entity_size;
  asection *kept_copy;
  xol_file_ptr moving_lines_pos;
  int32_t format_index;
  void *backend_data;
  void *ctor_chain;
  xol *owner;
  asymbol *symbol;
  asymbol **symbol_slot;
  xol_link_order *order_head;
  xol_link_order *order_tail;
  void *placed_mark;
};

/* An entry of a descriptor's section table.  */
typedef struct xol_section_hash_entry {
  struct xol_hash_node root;
  asection section;
} xol_section_hash_entry;

/* ------------------------------------------------------------------ */
/* Symbols.                                                            */

/* xol_symbol_flags.  */
typedef uint32_t xol_symbol_flags;
#define SYF_NO_FLAGS 0x0u
#define SYF_LOCAL 0x1u
#define SYF_GLOBAL 0x2u
#define SYF_DEBUGGING 0x4u
#define SYF_FUNCTION 0x8u
#define SYF_KEEP 0x20u
#define SYF_ELF_COMMON 0x40u
#define SYF_WEAK 0x80u
#define SYF_SECTION_SYM 0x100u
#define SYF_OLD_COMMON 0x200u
#define SYF_NOT_AT_END 0x400u
#define SYF_CONSTRUCTOR 0x800u
#define SYF_WARNING 0x1000u
#define SYF_INDIRECT 0x2000u
#define SYF_FILE 0x4000u
#define SYF_DYNAMIC 0x8000u
#define SYF_OBJECT 0x10000u
#define SYF_DEBUGGING_RELOC 0x20000u
#define SYF_THREAD_LOCAL 0x40000u
#define SYF_RELC 0x80000u
#define SYF_SRELC 0x100000u
#define SYF_SYNTHETIC 0x200000u
#define SYF_INDIRECT_FUNCTION 0x400000u
#define SYF_UNIQUE 0x800000u

struct xol_symbol {
  xol *owner;
  const char *name;
  xol_vma value;
  xol_symbol_flags flags;
  asection *section;
  void *backend_data;
};

/* What xol_symbol_info reports of a symbol.  */
struct xol_symbol_summary {
  xol_vma value;
  char type;
  const char *name;
  unsigned char stab_type;
  char stab_other;
  short stab_desc;
  const char *stab_name;
};

/* Print styles of the print_one_symbol operation.  */
typedef enum xol_print_symbol_type {
  xol_print_symbol_name = 0,
  xol_print_symbol_more = 1,
  xol_print_symbol_all = 2
} xol_print_symbol_type;

/* ------------------------------------------------------------------ */
/* Relocations.                                                        */

typedef enum xol_reloc_status {
  RS_OK = 2,
  RS_OVERFLOW = 3,
  RS_OUT_OF_RANGE = 4,
  RS_CONTINUE = 5,
  RS_NOT_SUPPORTED = 6,
  RS_OTHER = 7,
  RS_UNDEFINED = 8,
  RS_DANGEROUS = 9
} xol_reloc_status;

typedef enum xol_overflow_policy {
  OVF_NONE = 0,
  OVF_BITFIELD = 1,
  OVF_SIGNED = 2,
  OVF_UNSIGNED = 3
} xol_overflow_policy;

/* Generic relocation codes are positions in the table of code names.  */
typedef int xol_reloc_code;

typedef xol_reloc_status (*xol_reloc_special_routine)(xol *d, xol_reloc_entry *reloc,
                                                      asymbol *symbol, void *data,
                                                      asection *input_section, xol *output,
                                                      char **error_message);

struct xol_reloc_howto {
  uint32_t type;
  unsigned int size_code : 3;
  unsigned int bit_size : 7;
  unsigned int right_shift : 6;
  unsigned int bit_position : 6;
  unsigned int overflow_policy : 2;
  unsigned int negate : 1;
  unsigned int pc_relative : 1;
  unsigned int addend_in_contents : 1;
  unsigned int pcrel_subtracts_offset : 1;
  uint64_t source_mask;
  uint64_t dest_mask;
  xol_reloc_special_routine special_routine;
  const char *name;
};

struct xol_reloc_entry {
  asymbol **symbol_slot;
  xol_size_type address;
  xol_vma addend;
  const xol_reloc_howto *howto;
};

/* ------------------------------------------------------------------ */
/* Architectures.                                                      */

enum xol_architecture {
  xol_arch_unknown = 0,
  xol_arch_i386 = 8,
  xol_arch_l1om = 9,
  xol_arch_k1om = 10,
  xol_arch_iamcu = 11,
  xol_arch_bpf = 56
};

struct xol_arch_info {
  int bits_per_word;
  int bits_per_address;
  int bits_per_byte;
  int arch;
  unsigned long mach;
  const char *arch_name;
  const char *printable_name;
  uint32_t section_align_power;
  int the_default;
  const struct xol_arch_info *(*compatible)(const struct xol_arch_info *a,
                                            const struct xol_arch_info *b);
  bool (*scan)(const struct xol_arch_info *info, const char *text);
  void *(*fill)(xol_size_type count, bool is_bigendian, bool code);
  const struct xol_arch_info *next;
  int max_reloc_offset_into_insn;
};

/* ------------------------------------------------------------------ */
/* Target vectors.                                                     */

typedef enum xol_flavour {
  xol_target_unknown_flavour = 0,
  xol_target_aout_flavour = 1,
  xol_target_coff_flavour = 2,
  xol_target_ecoff_flavour = 3,
  xol_target_xcoff_flavour = 4,
  xol_target_elf_flavour = 5,
  xol_target_tekhex_flavour = 6,
  xol_target_srec_flavour = 7,
  xol_target_verilog_flavour = 8,
  xol_target_ihex_flavour = 9,
  xol_target_som_flavour = 10,
  xol_target_os9k_flavour = 11,
  xol_target_versados_flavour = 12,
  xol_target_msdos_flavour = 13,
  xol_target_ovax_flavour = 14,
  xol_target_evax_flavour = 15,
  xol_target_mmo_flavour = 16,
  xol_target_mach_o_flavour = 17,
  xol_target_pef_flavour = 18,
  xol_target_pef_xlib_flavour = 19,
  xol_target_sym_flavour = 20
} xol_flavour;

typedef enum xol_endian {
  XOL_ENDIAN_BIG = 0,
  XOL_ENDIAN_LITTLE = 1,
  XOL_ENDIAN_UNKNOWN = 2
} xol_endian;

struct xol_target {
  const char *target_name;
  int file_flavour;
  int data_order;
  int header_order;
  xol_file_flags allowed_file_flags;
  xol_section_flags allowed_section_flags;
  char leading_char;
  char member_name_pad;
  uint8_t member_name_max;
  uint8_t match_rank;

  /* Contents byte order.  */
  uint64_t (*read_u64)(const void *);
  int64_t (*read_s64)(const void *);
  void (*write_u64)(uint64_t, void *);
  uint64_t (*read_u32)(const void *);
  int64_t (*read_s32)(const void *);
  void (*write_u32)(uint64_t, void *);
  uint64_t (*read_u16)(const void *);
  int64_t (*read_s16)(const void *);
  void (*write_u16)(uint64_t, void *);
  /* Header byte order.  */
  uint64_t (*header_read_u64)(const void *);
  int64_t (*header_read_s64)(const void *);
  void (*header_write_u64)(uint64_t, void *);
  uint64_t (*header_read_u32)(const void *);
  int64_t (*header_read_s32)(const void *);
  void (*header_write_u32)(uint64_t, void *);
  uint64_t (*header_read_u16)(const void *);
  int64_t (*header_read_s16)(const void *);
  void (*header_write_u16)(uint64_t, void *);

  /* Recognisers, start and write operations, each group in xol_format
     order (unknown, object, archive, core).  */
  xol_cleanup_routine (*recognise_unknown)(xol *d);
  xol_cleanup_routine (*recognise_object)(xol *d);
  xol_cleanup_routine (*recognise_archive)(xol *d);
  xol_cleanup_routine (*recognise_core)(xol *d);
  bool (*start_unknown)(xol *d);
  bool (*start_object)(xol *d);
  bool (*start_archive)(xol *d);
  bool (*start_core)(xol *d);
  bool (*write_unknown)(xol *d);
  bool (*write_object)(xol *d);
  bool (*write_archive)(xol *d);
  bool (*write_core)(xol *d);

  bool (*close_cleanup)(xol *d);
  bool (*release_cached_info)(xol *d);
  bool (*section_created)(xol *d, asection *sec);
  bool (*read_section_contents)(xol *d, asection *sec, void *buf, xol_file_ptr offset,
                                xol_size_type count);
  bool (*read_section_window)(xol *d, asection *sec, void *window, xol_file_ptr offset,
                              xol_size_type count);

  bool (*copy_file_private)(xol *in, xol *out);
  bool (*merge_file_private)(xol *in, xol_link_context *info);
  bool (*init_section_private)(xol *in, asection *isec, xol *out, asection *osec,
                               xol_link_context *info);
  bool (*copy_section_private)(xol *in, asection *isec, xol *out, asection *osec);
  bool (*copy_symbol_private)(xol *in, asymbol *isym, xol *out, asymbol *osym);
  bool (*copy_header_private)(xol *in, xol *out);
  bool (*set_file_private_flags)(xol *d, unsigned int flags);
  bool (*print_file_private)(xol *d, void *stream);

  char *(*core_command)(xol *core);
  int (*core_signal)(xol *core);
  bool (*core_matches_program)(xol *core, xol *exec);
  int (*core_pid)(xol *core);

  bool (*read_armap)(xol *archive);
  bool (*read_long_names)(xol *archive);
  bool (*build_long_names)(xol *archive, char **table, xol_size_type *size,
                           const char **table_name);
  void (*shorten_member_name)(xol *archive, const char *path, char *header);
  bool (*emit_armap)(xol *archive, unsigned int name_table_len, struct orl *map,
                     unsigned int map_count, int string_index);
  void *(*read_member_header)(xol *archive);
  bool (*write_member_header)(xol *archive, xol *member);
  xol *(*next_member)(xol *archive, xol *previous);
  xol *(*member_at_index)(xol *archive, int64_t index);
  int (*stat_member)(xol *member, struct stat *sb);
  bool (*refresh_armap_time)(xol *archive);

  long (*symtab_size)(xol *d);
  long (*read_symtab)(xol *d, asymbol **array);
  asymbol *(*new_symbol)(xol *d);
  void (*print_one_symbol)(xol *d, void *stream, asymbol *sym, xol_print_symbol_type how);
  void (*symbol_summary)(xol *d, asymbol *sym, xol_symbol_summary *info);
  const char *(*symbol_version_text)(xol *d, asymbol *sym, bool base_version, bool *hidden);
  bool (*local_label_name_test)(xol *d, const char *name);
  bool (*special_symbol_test)(xol *d, asymbol *sym);
  void *(*line_numbers)(xol *d, asymbol *sym);
  bool (*nearest_line)(xol *d, asymbol **symbols, asection *sec, xol_vma offset,
                       const char **file, const char **function, unsigned int *line,
                       unsigned int *discriminator);
  bool (*symbol_line)(xol *d, asymbol **symbols, asymbol *sym, const char **file,
                      unsigned int *line);
  bool (*inliner_info)(xol *d, const char **file, const char **function, unsigned int *line);
  asymbol *(*new_debug_symbol)(xol *d, void *data, unsigned long size);
  long (*read_minisyms)(xol *d, bool dynamic, void **array, unsigned int *entry_size);
  asymbol *(*minisym_to_symbol)(xol *d, bool dynamic, const void *entry, asymbol *scratch);

  long (*reloc_array_size)(xol *d, asection *sec);
  long (*read_relocs)(xol *d, asection *sec, xol_reloc_entry **array, asymbol **symbols);
  void (*store_relocs)(xol *d, asection *sec, xol_reloc_entry **array, unsigned int count);
  const xol_reloc_howto *(*howto_by_code)(xol *d, xol_reloc_code code);
  const xol_reloc_howto *(*howto_by_name)(xol *d, const char *name);

  bool (*set_machine)(xol *d, int arch, unsigned long mach);
  bool (*write_section_contents)(xol *d, asection *sec, const void *data, xol_file_ptr offset,
                                 xol_size_type count);

  int (*header_size)(xol *d, xol_link_context *info);
  unsigned char *(*relocated_contents)(xol *out, xol_link_context *info, xol_link_order *order,
                                       unsigned char *buffer, bool relocatable,
                                       asymbol **symbols);
  bool (*relax)(xol *d, asection *sec, xol_link_context *info, bool *again);
  xol_link_hash_table *(*new_link_table)(xol *out);
  bool (*add_link_symbols)(xol *d, xol_link_context *info);
  void (*link_symbols_only)(asection *sec, xol_link_context *info);
  void (*copy_symbol_type)(xol *d, xol_link_entry *dst, xol_link_entry *src);
  bool (*link_final)(xol *out, xol_link_context *info);
  bool (*split_for_link)(xol *d, asection *sec);
  bool (*check_link_relocs)(xol *d, xol_link_context *info);
  bool (*collect_garbage)(xol *out, xol_link_context *info);
  bool (*match_section_flags)(xol_link_context *info, xol_flag_info *flags, asection *sec);
  bool (*merge_mergeable)(xol *out, xol_link_context *info);
  bool (*group_member_test)(xol *d, const asection *sec);
  const char *(*group_label)(xol *d, const asection *sec);
  bool (*drop_group)(xol *d, asection *group);
  bool (*handle_duplicate_section)(xol *d, asection *sec, xol_link_context *info);
  bool (*allocate_common)(xol *out, xol_link_context *info, xol_link_entry *h);
  void (*hide_link_symbol)(xol *out, xol_link_context *info, xol_link_entry *h);
  xol_link_entry *(*make_start_stop)(xol_link_context *info, const char *name, asection *sec);

  long (*dynsym_size)(xol *d);
  long (*read_dynsyms)(xol *d, asymbol **array);
  long (*synthetic_symbols)(xol *d, long symcount, asymbol **syms, long dynsymcount,
                            asymbol **dynsyms, asymbol **ret);
  long (*dynreloc_size)(xol *d);
  long (*read_dynrelocs)(xol *d, xol_reloc_entry **array, asymbol **dynsyms);

  const struct xol_target *opposite_endian_twin;
  const void *backend_table;
};

/* ==================================================================
   Exported functions and data, by family.  Each family's block is kept
   together; add declarations to the block of the family they belong to.
   ================================================================== */

/* --- Errors, handlers and allocation helpers --- */

/* The message of every error code, untranslated; index by xol_error_code. */
XOL_API extern const char *const xol_errmsgs[23];

XOL_API xol_error_code xol_get_error(void);
/* A code above 20 is a fatal internal error (use xol_set_input_error).  */
XOL_API void xol_set_error(xol_error_code code);
/* Error 21: reading INPUT failed with NESTED.  */
XOL_API void xol_set_input_error(xol *input, xol_error_code nested);
/* CODE is an int so that any value may be asked about (above 22: 22).  */
XOL_API const char *xol_errmsg(int code);
XOL_API void xol_perror(const char *text);

typedef void (*xol_error_handler_type)(const char *fmt, va_list ap);
typedef void (*xol_assert_handler_type)(const char *fmt, const char *version,
                                        const char *file, int line);

/* Issues a diagnostic through the current error handler.  The format
   language is printf's plus "%pA" (a section) and "%pB" (a descriptor).  */
XOL_API void _xol_error_handler(const char *fmt, ...);
XOL_API xol_error_handler_type xol_set_error_handler(xol_error_handler_type handler);
/* Keeps the pointer; messages are then prefixed with "NAME: ".  */
XOL_API void xol_set_error_program_name(const char *name);
XOL_API xol_assert_handler_type xol_set_assert_handler(xol_assert_handler_type handler);
/* Reports an internal consistency failure and returns.  */
XOL_API void xol_assert(const char *file, int line);
XOL_API void _xol_default_assert_handler(const char *fmt, const char *version,
                                         const char *file, int line);
/* Reports a fatal internal error and ends the process with status 1.  */
XOL_API void _xol_abort(const char *file, int line, const char *function)
    __attribute__((noreturn));

/* Heap allocation; failures record "memory exhausted".  */
XOL_API void *xol_malloc(xol_size_type size);
XOL_API void *xol_realloc(void *block, xol_size_type size);
/* As xol_realloc, but BLOCK is freed on every failure.  */
XOL_API void *xol_realloc_or_free(void *block, xol_size_type size);
XOL_API void *xol_zmalloc(xol_size_type size);

/* Allocation on a descriptor's arena, released all at once at close.  */
XOL_API void *xol_alloc(xol *d, xol_size_type size);
XOL_API void *xol_zalloc(xol *d, xol_size_type size);
/* Frees BLOCK and everything allocated on the arena after it.  */
XOL_API void xol_release(xol *d, void *block);

/* 0 for x <= 1, else the smallest n with 2^n >= x.  */
XOL_API unsigned int xol_log2(xol_vma x);
XOL_API bool xol_generic_is_local_label_name(xol *d, const char *name);
XOL_API void _xol_warn_deprecated(const char *what, const char *file, int line,
                                  const char *function);
/* One LEB128 number from [DATA, END); stores the bytes used in *LENGTH
   when asked.  Never reads at or past END.  */
XOL_API uint64_t _xol_safe_read_leb128(xol *d, const unsigned char *data,
                                       unsigned int *length, bool is_signed,
                                       const unsigned char *end);

/* --- Hash and string tables --- */

typedef bool (*xol_hash_traverse_routine)(xol_hash_node *entry, void *info);

/* BUCKET_COUNT must be at least 1.  */
XOL_API bool xol_hash_table_init_n(xol_hash_table *table, xol_hash_constructor constructor,
                                   unsigned int entry_size, unsigned int bucket_count);
XOL_API bool xol_hash_table_init(xol_hash_table *table, xol_hash_constructor constructor,
                                 unsigned int entry_size);
XOL_API void xol_hash_table_free(xol_hash_table *table);
XOL_API xol_hash_node *xol_hash_lookup(xol_hash_table *table, const char *key, bool create,
                                       bool copy);
/* Links a new entry for KEY (which must hash to HASH) without looking for
   an equal key.  */
XOL_API xol_hash_node *xol_hash_insert(xol_hash_table *table, const char *key, uint64_t hash);
XOL_API void xol_hash_rename(xol_hash_table *table, const char *key, xol_hash_node *entry);
XOL_API void xol_hash_replace(xol_hash_table *table, xol_hash_node *old_entry,
                              xol_hash_node *new_entry);
XOL_API void *xol_hash_allocate(xol_hash_table *table, unsigned int size);
XOL_API xol_hash_node *xol_hash_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                        const char *key);
XOL_API void xol_hash_traverse(xol_hash_table *table, xol_hash_traverse_routine routine,
                               void *info);
XOL_API unsigned int xol_hash_set_default_size(unsigned int size);

/* A string table: strings get byte offsets in the order first added.  */
typedef struct xol_stringtab_entry {
  struct xol_hash_node root;
  xol_size_type offset;  /* all ones while not placed */
  struct xol_stringtab_entry *next_out;
} xol_stringtab_entry;

typedef struct xol_stringtab {
  struct xol_hash_table table;
  xol_size_type total_size;
  xol_stringtab_entry *first;
  xol_stringtab_entry *last;
  uint32_t two_byte_lengths;
} xol_stringtab;

XOL_API xol_stringtab *_xol_stringtab_init(void);
XOL_API xol_stringtab *_xol_xcoff_stringtab_init(void);
XOL_API void _xol_stringtab_free(xol_stringtab *table);
/* Offset of TEXT in the table, or (xol_size_type) -1 on failure.  */
XOL_API xol_size_type _xol_stringtab_add(xol_stringtab *table, const char *text, bool hash,
                                         bool copy);
XOL_API xol_size_type _xol_stringtab_size(xol_stringtab *table);
XOL_API bool _xol_stringtab_emit(xol *d, xol_stringtab *table);

/* --- Descriptors, openers and close --- */

/* Returns sizeof (asection) as the library was built.  */
XOL_API unsigned int xol_init(void);
/* Non-zero: the next descriptors take reserved ids, counting down from
   0xffffffff; each such descriptor decrements it.  */
XOL_API extern int32_t xol_use_reserved_id;

/* Caller callbacks of xol_openr_iovec.  */
typedef void *(*xol_iovec_open_routine)(xol *d, void *open_arg);
typedef int64_t (*xol_iovec_read_routine)(xol *d, void *stream, void *buf, int64_t count,
                                          int64_t offset);
typedef int (*xol_iovec_close_routine)(xol *d, void *stream);
typedef int (*xol_iovec_stat_routine)(xol *d, void *stream, struct stat *sb);

/* Copies NAME into the descriptor's arena and makes it the file name.  */
XOL_API const char *xol_set_filename(xol *d, const char *name);
/* Opens NAME (FD -1) or the open file descriptor FD with MODE.  */
XOL_API xol *xol_fopen(const char *name, const char *target, const char *mode, int fd);
XOL_API xol *xol_openr(const char *name, const char *target);
XOL_API xol *xol_fdopenr(const char *name, const char *target, int fd);
/* Reads from the caller's STREAM (a FILE *), which the caller keeps.  */
XOL_API xol *xol_openstreamr(const char *name, const char *target, void *stream);
XOL_API xol *xol_openr_iovec(const char *name, const char *target,
                             xol_iovec_open_routine open_fn, void *open_arg,
                             xol_iovec_read_routine read_fn, xol_iovec_close_routine close_fn,
                             xol_iovec_stat_routine stat_fn);
XOL_API xol *xol_openw(const char *name, const char *target);
/* A descriptor without stream or direction, with TEMPLATE's target.  */
XOL_API xol *xol_create(const char *name, xol *templ);
/* Writes a writing descriptor, then closes it; false leaves it open when
   the write fails.  */
XOL_API bool xol_close(xol *d);
XOL_API bool xol_close_all_done(xol *d);
/* Releases the arena and section table but keeps the descriptor open.  */
XOL_API bool _xol_free_cached_info(xol *d);
XOL_API bool xol_make_writable(xol *d);
XOL_API bool xol_make_readable(xol *d);

/* --- Streams, open-file cache and byte order --- */

/* Positioned stream calls; an archive member is read through its outermost
   container at its own offset.  */
XOL_API int64_t xol_bread(void *buf, xol_size_type count, xol *d);
XOL_API int64_t xol_bwrite(const void *buf, xol_size_type count, xol *d);
XOL_API xol_file_ptr xol_tell(xol *d);
XOL_API int xol_seek(xol *d, xol_file_ptr offset, int whence);
XOL_API int xol_flush(xol *d);
XOL_API int xol_stat(xol *d, struct stat *sb);
XOL_API void *xol_mmap(xol *d, void *addr, xol_size_type len, int prot, int flags,
                       xol_file_ptr offset, void **map_addr, xol_size_type *map_len);
XOL_API int64_t xol_get_mtime(xol *d);
XOL_API xol_size_type xol_get_size(xol *d);
XOL_API xol_size_type xol_get_file_size(xol *d);
XOL_API bool xol_write_bigendian_4byte_int(xol *d, unsigned int value);

/* The stream operations of in-memory descriptors.  */
XOL_API extern const xol_iovec _xol_memory_iovec;

/* The open-file cache.  */
XOL_API bool xol_cache_init(xol *d);
XOL_API bool xol_cache_close(xol *d);
XOL_API bool xol_cache_close_all(void);
XOL_API FILE *xol_open_file(xol *d);
XOL_API FILE *_xol_real_fopen(const char *path, const char *mode);
XOL_API xol_file_ptr _xol_real_ftell(FILE *stream);
XOL_API int _xol_real_fseek(FILE *stream, xol_file_ptr offset, int whence);

/* Byte order: 'b' big-endian, 'l' little-endian.  */
XOL_API uint64_t xol_getb64(const void *p);
XOL_API uint64_t xol_getl64(const void *p);
XOL_API int64_t xol_getb_signed_64(const void *p);
XOL_API int64_t xol_getl_signed_64(const void *p);
XOL_API uint64_t xol_getb32(const void *p);
XOL_API uint64_t xol_getl32(const void *p);
XOL_API int64_t xol_getb_signed_32(const void *p);
XOL_API int64_t xol_getl_signed_32(const void *p);
XOL_API uint64_t xol_getb24(const void *p);
XOL_API uint64_t xol_getl24(const void *p);
XOL_API uint64_t xol_getb16(const void *p);
XOL_API uint64_t xol_getl16(const void *p);
XOL_API int64_t xol_getb_signed_16(const void *p);
XOL_API int64_t xol_getl_signed_16(const void *p);
XOL_API void xol_putb64(uint64_t value, void *p);
XOL_API void xol_putl64(uint64_t value, void *p);
XOL_API void xol_putb32(uint64_t value, void *p);
XOL_API void xol_putl32(uint64_t value, void *p);
XOL_API void xol_putb24(uint64_t value, void *p);
XOL_API void xol_putl24(uint64_t value, void *p);
XOL_API void xol_putb16(uint64_t value, void *p);
XOL_API void xol_putl16(uint64_t value, void *p);
/* BITS must be a multiple of 8 up to 64.  */
XOL_API void xol_put_bits(uint64_t value, void *p, int bits, bool big_endian);
XOL_API uint64_t xol_get_bits(const void *p, int bits, bool big_endian);

/* --- Targets --- */

/* The exported target vectors.  */
XOL_API extern const xol_target x86_64_elf64_vec;
XOL_API extern const xol_target x86_64_elf64_fbsd_vec;
XOL_API extern const xol_target x86_64_elf64_sol2_vec;
XOL_API extern const xol_target x86_64_elf64_cloudabi_vec;
XOL_API extern const xol_target x86_64_elf32_vec;
XOL_API extern const xol_target i386_elf32_vec;
XOL_API extern const xol_target i386_elf32_fbsd_vec;
XOL_API extern const xol_target i386_elf32_sol2_vec;
XOL_API extern const xol_target i386_elf32_vxworks_vec;
XOL_API extern const xol_target iamcu_elf32_vec;
XOL_API extern const xol_target l1om_elf64_vec;
XOL_API extern const xol_target l1om_elf64_fbsd_vec;
XOL_API extern const xol_target k1om_elf64_vec;
XOL_API extern const xol_target k1om_elf64_fbsd_vec;
XOL_API extern const xol_target bpf_elf64_le_vec;
XOL_API extern const xol_target bpf_elf64_be_vec;
XOL_API extern const xol_target elf64_le_vec;
XOL_API extern const xol_target elf64_be_vec;
XOL_API extern const xol_target elf32_le_vec;
XOL_API extern const xol_target elf32_be_vec;
XOL_API extern const xol_target i386_pe_vec;
XOL_API extern const xol_target i386_pe_big_vec;
XOL_API extern const xol_target x86_64_pe_vec;
XOL_API extern const xol_target x86_64_pe_big_vec;
XOL_API extern const xol_target i386_pei_vec;
XOL_API extern const xol_target x86_64_pei_vec;
XOL_API extern const xol_target binary_vec;
XOL_API extern const xol_target ihex_vec;
XOL_API extern const xol_target srec_vec;
XOL_API extern const xol_target symbolsrec_vec;
XOL_API extern const xol_target tekhex_vec;
XOL_API extern const xol_target verilog_vec;
XOL_API extern const xol_target plugin_vec;

/* The target list (null-terminated), its length including the null, the
   preferred targets for ambiguous recognition, and the default target.  */
XOL_API extern const xol_target *const xol_target_table[];
XOL_API extern const size_t _xol_target_vector_entries;
XOL_API extern const xol_target *const xol_associated_targets[];
XOL_API extern const xol_target *xol_default_target;

XOL_API const xol_target *xol_find_target(const char *name, xol *d);
XOL_API bool xol_set_default_target(const char *name);
XOL_API const xol_target *xol_get_target_info(const char *name, xol *d, bool *is_bigendian,
                                              int *underscoring, const char **def_target_arch);
XOL_API const char **xol_target_list(void);
XOL_API const xol_target *xol_iterate_over_targets(int (*func)(const xol_target *, void *),
                                                   void *data);
XOL_API const char *xol_flavour_name(int flavour);

/* --- Architectures --- */

XOL_API extern const xol_arch_info xol_default_arch_struct;
XOL_API extern const xol_arch_info xol_i386_arch;
XOL_API extern const xol_arch_info xol_iamcu_arch;
XOL_API extern const xol_arch_info xol_l1om_arch;
XOL_API extern const xol_arch_info xol_k1om_arch;
XOL_API extern const xol_arch_info xol_bpf_arch;
/* First record of each family, null-terminated.  */
XOL_API extern const xol_arch_info *const xol_arch_families[];

XOL_API const xol_arch_info *xol_scan_arch(const char *text);
XOL_API const xol_arch_info *xol_lookup_arch(int arch, unsigned long mach);
XOL_API const char **xol_arch_list(void);
XOL_API const char *xol_printable_arch_mach(int arch, unsigned long mach);
XOL_API unsigned int xol_arch_mach_octets_per_byte(int arch, unsigned long mach);
XOL_API unsigned int xol_octets_per_byte(const xol *d, const asection *sec);
XOL_API const xol_arch_info *xol_arch_get_compatible(const xol *a, const xol *b,
                                                     bool accept_unknowns);
XOL_API void xol_set_arch_info(xol *d, const xol_arch_info *info);
XOL_API const xol_arch_info *xol_get_arch_info(const xol *d);
XOL_API int xol_get_arch(const xol *d);
XOL_API unsigned long xol_get_mach(const xol *d);
XOL_API unsigned int xol_arch_bits_per_byte(const xol *d);
XOL_API unsigned int xol_arch_bits_per_address(const xol *d);
XOL_API const char *xol_printable_name(const xol *d);
XOL_API bool xol_default_set_arch_mach(xol *d, int arch, unsigned long mach);
XOL_API bool xol_default_scan(const xol_arch_info *info, const char *text);
XOL_API const xol_arch_info *xol_default_compatible(const xol_arch_info *a,
                                                    const xol_arch_info *b);
XOL_API void *xol_arch_default_fill(xol_size_type count, bool is_bigendian, bool code);
XOL_API const xol_arch_info *xol_i386_compatible(const xol_arch_info *a, const xol_arch_info *b);
XOL_API void *xol_arch_i386_short_nop_fill(xol_size_type count, bool is_bigendian, bool code);
XOL_API void *xol_arch_i386_long_nop_fill(xol_size_type count, bool is_bigendian, bool code);

/* --- Format recognition --- */

XOL_API bool xol_check_format(xol *d, xol_format format);
/* With MATCHING, an ambiguous result stores a heap array of the candidate
   target names (null-terminated; the caller frees the array only).  */
XOL_API bool xol_check_format_matches(xol *d, xol_format format, char ***matching);
XOL_API bool xol_set_format(xol *d, xol_format format);
XOL_API const char *xol_format_string(xol_format format);

/* --- Sections and symbols --- */

/* The standard sections: *COM*, *UND*, *ABS*, *IND*.  */
XOL_API extern asection _xol_std_section[4];
#define xol_com_section_ptr (&_xol_std_section[0])
#define xol_und_section_ptr (&_xol_std_section[1])
#define xol_abs_section_ptr (&_xol_std_section[2])
#define xol_ind_section_ptr (&_xol_std_section[3])
#define xol_is_com_section(s) ((s) == xol_com_section_ptr)
#define xol_is_und_section(s) ((s) == xol_und_section_ptr)
#define xol_is_abs_section(s) ((s) == xol_abs_section_ptr)
#define xol_is_ind_section(s) ((s) == xol_ind_section_ptr)
#define xol_is_const_section(s) ((s) >= &_xol_std_section[0] && (s) <= &_xol_std_section[3])

/* Library-wide counter of section ids (16 at load).  */
XOL_API extern unsigned int xol_next_section_id;

typedef bool (*xol_section_predicate)(xol *d, asection *sec, void *arg);

XOL_API asection *xol_section_init(xol *d, asection *sec);
XOL_API struct xol_hash_node *xol_section_hash_newfunc(struct xol_hash_node *entry,
                                                       struct xol_hash_table *table,
                                                       const char *key);
XOL_API bool _xol_generic_new_section_hook(xol *d, asection *sec);
XOL_API void xol_section_list_clear(xol *d);
XOL_API asection *xol_get_section_by_name(xol *d, const char *name);
XOL_API asection *xol_get_next_section_by_name(xol *d, asection *sec);
XOL_API asection *xol_get_linker_section(xol *d, const char *name);
XOL_API asection *xol_get_section_by_name_if(xol *d, const char *name,
                                             xol_section_predicate pred, void *arg);
XOL_API char *xol_get_unique_section_name(xol *d, const char *templat, int *count);
XOL_API asection *xol_make_section_old_way(xol *d, const char *name);
XOL_API asection *xol_make_section_anyway_with_flags(xol *d, const char *name, uint32_t flags);
XOL_API asection *xol_make_section_anyway(xol *d, const char *name);
XOL_API asection *xol_make_section_with_flags(xol *d, const char *name, uint32_t flags);
XOL_API asection *xol_make_section(xol *d, const char *name);
XOL_API bool xol_set_section_flags(asection *sec, uint32_t flags);
XOL_API void xol_rename_section(asection *sec, const char *newname);
XOL_API void xol_map_over_sections(xol *d, void (*operation)(xol *, asection *, void *),
                                   void *arg);
XOL_API asection *xol_sections_find_if(xol *d, xol_section_predicate pred, void *arg);
XOL_API bool xol_set_section_size(asection *sec, xol_size_type size);

XOL_API bool xol_set_section_contents(xol *d, asection *sec, const void *data,
                                      xol_file_ptr offset, xol_size_type count);
XOL_API bool xol_get_section_contents(xol *d, asection *sec, void *buffer,
                                      xol_file_ptr offset, xol_size_type count);
XOL_API bool xol_malloc_and_get_section(xol *d, asection *sec, unsigned char **buf);
XOL_API bool _xol_generic_get_section_contents(xol *d, asection *sec, void *buffer,
                                               xol_file_ptr offset, xol_size_type count);
XOL_API bool _xol_generic_set_section_contents(xol *d, asection *sec, const void *data,
                                               xol_file_ptr offset, xol_size_type count);

XOL_API asymbol *_xol_generic_make_empty_symbol(xol *d);
XOL_API bool xol_is_local_label(xol *d, asymbol *sym);
XOL_API bool xol_set_symtab(xol *d, asymbol **symbols, unsigned int count);
XOL_API void xol_print_symbol_vandf(xol *d, void *stream, asymbol *sym);
XOL_API int xol_decode_symclass(asymbol *sym);
XOL_API bool xol_is_undefined_symclass(int symclass);
XOL_API void xol_symbol_info(asymbol *sym, xol_symbol_summary *ret);
XOL_API long _xol_generic_read_minisymbols(xol *d, bool dynamic, void **minisymsp,
                                           unsigned int *sizep);
XOL_API asymbol *_xol_generic_minisymbol_to_symbol(xol *d, bool dynamic, const void *minisym,
                                                   asymbol *sym);

/* --- Relocation kinds and engine --- */

/* Generic relocation codes: positions in xol_reloc_code_names, listed in
   xol-reloc-codes.def.  XOL_RELOC_UNUSED is one past the last code.  */
enum {
#define XOL_RELOC_FIRST(name) name = 1,
#define XOL_RELOC_CODE(name) name,
#define XOL_RELOC_RESERVED(first, last) XOL_RELOC_RESERVED_##last = last,
#define XOL_RELOC_LAST(name) name,
#include "xol-reloc-codes.def"
  XOL_RELOC_CODE_COUNT
};

/* The 2368 code names, "@@uninitialized@@" first and the overflow marker
   "@@overflow: XOL_RELOC_UNUSED@@" last.  */
XOL_API extern const char *const xol_reloc_code_names[XOL_RELOC_CODE_COUNT];
/* The name of CODE, or null outside 0..XOL_RELOC_UNUSED.  */
XOL_API const char *xol_get_reloc_code_name(xol_reloc_code code);

/* Bytes of the field a kind patches (0 for size code 3).  */
XOL_API unsigned int xol_get_reloc_size(const xol_reloc_howto *howto);
XOL_API xol_reloc_status xol_check_overflow(xol_overflow_policy policy, unsigned int bit_size,
                                            unsigned int right_shift, unsigned int address_bits,
                                            xol_vma value);
/* True when the field at OCTET lies inside SECTION.  */
XOL_API bool xol_reloc_offset_in_range(const xol_reloc_howto *howto, xol *d, asection *section,
                                       xol_size_type octet);
/* Applies one canonical relocation to DATA (the contents of INPUT_SECTION),
   or with OUTPUT adjusts it for relocatable output.  */
XOL_API xol_reloc_status xol_perform_relocation(xol *d, xol_reloc_entry *reloc, void *data,
                                                asection *input_section, xol *output,
                                                char **error_message);
/* Prepares one relocation of a section being written as relocatable output;
   DATA_START holds the section from offset DATA_START_OFFSET on.  */
XOL_API xol_reloc_status xol_install_relocation(xol *d, xol_reloc_entry *reloc,
                                                void *data_start, xol_vma data_start_offset,
                                                asection *input_section, char **error_message);
XOL_API xol_reloc_status _xol_final_link_relocate(const xol_reloc_howto *howto, xol *input,
                                                  asection *input_section,
                                                  unsigned char *contents, xol_vma address,
                                                  xol_vma value, xol_vma addend);
XOL_API xol_reloc_status _xol_relocate_contents(const xol_reloc_howto *howto, xol *input,
                                                xol_vma value, unsigned char *location);
XOL_API xol_reloc_status _xol_clear_contents(const xol_reloc_howto *howto, xol *input,
                                             asection *input_section, unsigned char *buf,
                                             xol_size_type octet);
XOL_API const xol_reloc_howto *xol_reloc_type_lookup(xol *d, xol_reloc_code code);
XOL_API const xol_reloc_howto *xol_reloc_name_lookup(xol *d, const char *name);
/* "VRT32" for XOL_RELOC_CTOR on a 32-bit descriptor, else null.  */
XOL_API const xol_reloc_howto *xol_default_reloc_type_lookup(xol *d, xol_reloc_code code);
XOL_API void _xol_generic_set_reloc(xol *d, asection *section, xol_reloc_entry **relocs,
                                    unsigned int count);
/* Reports an unknown relocation number; "bad value", false.  */
XOL_API bool _xol_unrecognized_reloc(xol *d, asection *section, unsigned int type);

/* --- Compressed sections --- */

/* The compression state of a section (asection.compress_state).  */
typedef enum xol_compress_status {
  CSTAT_NONE = 0,   /* contents read from the file as they are */
  CSTAT_HELD = 1,   /* final contents held in memory */
  CSTAT_SIZED = 2   /* compressed input sized for decompression */
} xol_compress_status;

/* 12 (ELF32) or 24 (ELF64) for an ELF section with SHF_COMPRESSED (or, with
   SEC null, a descriptor with XF_COMPRESS_WITH_HEADER); else 0.  */
XOL_API int xol_get_compression_header_size(xol *d, asection *sec);
XOL_API bool xol_check_compression_header(xol *d, const unsigned char *contents,
                                          asection *sec, xol_size_type *uncompressed_size,
                                          unsigned int *uncompressed_align_power);
XOL_API void xol_update_compression_header(xol *d, unsigned char *contents, asection *sec);
XOL_API bool xol_is_section_compressed_with_header(xol *d, asection *sec,
                                                   int *compression_header_size,
                                                   xol_size_type *uncompressed_size,
                                                   unsigned int *uncompressed_align_power);
XOL_API bool xol_is_section_compressed(xol *d, asection *sec);
XOL_API bool xol_init_section_decompress_status(xol *d, asection *sec);
XOL_API bool xol_init_section_compress_status(xol *d, asection *sec);
/* Takes ownership of the heap BUFFER.  */
XOL_API bool xol_compress_section(xol *d, asection *sec, unsigned char *buffer);
/* The whole section, decompressed; *BUF is allocated when null.  */
XOL_API bool xol_get_full_section_contents(xol *d, asection *sec, unsigned char **buf);
XOL_API void xol_cache_section_contents(asection *sec, void *contents);
XOL_API xol_size_type xol_convert_section_size(xol *ixol, asection *isec, xol *oxol,
                                               xol_size_type size);
XOL_API bool xol_convert_section_contents(xol *ixol, asection *isec, xol *oxol,
                                          unsigned char **ptr, xol_size_type *ptr_size);

/* --- Separate debug files --- */

/* Continues a CRC-32 (start with 0) over LEN bytes.  */
XOL_API unsigned long xol_calc_gnu_debuglink_crc32(unsigned long crc, const unsigned char *buf,
                                                   xol_size_type len);
/* The name stored in ".gnu_debuglink" (heap; the caller frees it) and its
   CRC, or null.  */
XOL_API char *xol_get_debug_link_info(xol *d, uint32_t *crc_out);
XOL_API char *xol_get_debug_link_info_1(xol *d, void *crc_out);
/* The name stored in ".gnu_debugaltlink" (heap) and a heap copy of the build
   id, or null.  */
XOL_API char *xol_get_alt_debug_link_info(xol *d, xol_size_type *build_id_len,
                                          unsigned char **build_id_out);
/* Paths (heap; the caller frees them) of separate debug files, or null.  */
XOL_API char *xol_follow_gnu_debuglink(xol *d, const char *dir);
XOL_API char *xol_follow_gnu_debugaltlink(xol *d, const char *dir);
XOL_API char *xol_follow_build_id_debuglink(xol *d, const char *dir);
/* Creates an empty ".gnu_debuglink" section sized for FILENAME's base name. */
XOL_API asection *xol_create_gnu_debuglink_section(xol *d, const char *filename);
/* Stores FILENAME's base name and the CRC of the file as SEC's contents.  */
XOL_API bool xol_fill_in_gnu_debuglink_section(xol *d, asection *sec, const char *filename);

/* --- Archives --- */

/* One entry of an archive's symbol map.  */
struct armap_entry {
  const char *name;
  xol_file_ptr file_offset;  /* header position of the defining member */
};

/* Start and end marker of xol_get_next_mapent.  */
#define XOL_NO_MORE_SYMBOLS ((int64_t)-1)

/* Archive recogniser and readers (target-vector slot operations).  */
XOL_API xol_cleanup_routine xol_generic_archive_p(xol *archive);
XOL_API bool xol_slurp_armap(xol *archive);
XOL_API xol *xol_generic_openr_next_archived_file(xol *archive, xol *previous);
XOL_API int xol_generic_stat_arch_elt(xol *member, struct stat *sb);

/* The member after PREVIOUS, or the first member when PREVIOUS is null.
   Members of a thin archive are the files its member names lead to,
   relative to the archive's directory: opening members of an untrusted thin
   archive opens whatever files it names.  */
XOL_API xol *xol_openr_next_archived_file(xol *archive, xol *previous);
/* Steps through the symbol map: pass XOL_NO_MORE_SYMBOLS to start; returns
   the next index with *ENTRY set, or XOL_NO_MORE_SYMBOLS at the end.  */
XOL_API int64_t xol_get_next_mapent(xol *archive, int64_t previous, armap_entry **entry);

/* Writing: the first member of an archive being written; the others follow
   through their next_member links.  */
XOL_API bool xol_set_archive_head(xol *archive, xol *first);
/* Member-name shortening rules (slot shorten_member_name).  */
XOL_API void xol_dont_truncate_arname(xol *archive, const char *path, char *header);
XOL_API void xol_bsd_truncate_arname(xol *archive, const char *path, char *header);
XOL_API void xol_uvo_truncate_arname(xol *archive, const char *path, char *header);

/* --- Descriptor queries, core files and demangling --- */

XOL_API long xol_get_reloc_upper_bound(xol *d, asection *sec);
XOL_API long xol_canonicalize_reloc(xol *d, asection *sec, xol_reloc_entry **array,
                                    asymbol **symbols);
XOL_API unsigned char *xol_get_relocated_section_contents(xol *out, xol_link_context *info,
                                                          xol_link_order *order,
                                                          unsigned char *data, bool relocatable,
                                                          asymbol **symbols);
XOL_API bool xol_set_file_flags(xol *d, uint32_t flags);
XOL_API int xol_get_arch_size(xol *d);
XOL_API int xol_get_sign_extend_vma(xol *d);
XOL_API bool xol_set_start_address(xol *d, xol_vma address);
XOL_API xol_vma xol_scan_vma(const char *text, const char **end, int base);
XOL_API unsigned int xol_get_gp_size(xol *d);
XOL_API void xol_set_gp_size(xol *d, unsigned int size);
XOL_API xol_vma _xol_get_gp_value(xol *d);
XOL_API void _xol_set_gp_value(xol *d, xol_vma value);
/* BUF must hold at least 17 bytes.  */
XOL_API int xol_sprintf_vma(xol *d, char *buf, xol_vma value);
XOL_API int xol_fprintf_vma(xol *d, void *stream, xol_vma value);
XOL_API bool xol_alt_mach_code(xol *d, int alternative);
XOL_API xol_vma xol_emul_get_maxpagesize(const char *target_name);
XOL_API xol_vma xol_emul_get_commonpagesize(const char *target_name, bool relro);
XOL_API void xol_emul_set_maxpagesize(const char *target_name, xol_vma size);
XOL_API void xol_emul_set_commonpagesize(const char *target_name, xol_vma size);
XOL_API bool xol_record_phdr(xol *d, unsigned long type, bool flags_valid, uint32_t flags,
                             bool at_valid, xol_vma at, bool includes_filehdr,
                             bool includes_phdrs, unsigned int count, asection **secs);

XOL_API char *xol_core_file_failing_command(xol *d);
XOL_API int xol_core_file_failing_signal(xol *d);
XOL_API int xol_core_file_pid(xol *d);
XOL_API bool core_file_matches_executable_p(xol *core, xol *exec);
XOL_API bool generic_core_file_matches_executable_p(xol *core, xol *exec);

/* Demangles NAME after dropping D's target's leading character, a leading
   run of '.'/'$' and any '@' suffix, then puts them back.  The caller frees
   the result.  */
XOL_API char *xol_demangle(xol *d, const char *name, int options);

/* --- Link records, generic linker and link services --- */

/* Version script records, built by the link editor.  A pattern set is a
   list of patterns plus whatever its match routine needs.  */
typedef struct version_pattern {
  struct version_pattern *next;
  const char *text;
  unsigned int exact_name : 1;     /* no wildcard */
  unsigned int versioned_name : 1; /* names a definition with an explicit version */
  unsigned int matched : 1;        /* set by every match of the version lookup */
} version_pattern;

typedef struct version_pattern_set {
  version_pattern *list;
  void *match_data;
} version_pattern_set;

/* Returns the pattern of SET after PREVIOUS (null: the first) that matches
   NAME, or null.  */
typedef version_pattern *(*version_match_routine)(version_pattern_set *set,
                                                  version_pattern *previous,
                                                  const char *name);

typedef struct version_dependency {
  struct version_dependency *next;
  struct version_node *node;
} version_dependency;

typedef struct version_node {
  struct version_node *next;
  const char *name;            /* "" for the anonymous (base) version */
  uint32_t version_number;
  version_pattern_set globals;
  version_pattern_set locals;
  version_dependency *dependencies;
  uint32_t name_offset;        /* .dynstr offset once written; all ones before */
  uint32_t used;
  version_match_routine match;
} version_node;

/* The dynamic list: a pattern set and its match routine.  */
typedef struct xol_dynamic_list {
  version_pattern_set patterns;
  version_match_routine match;
} xol_dynamic_list;

/* A name of the garbage-collection roots.  */
typedef struct xol_gc_root {
  struct xol_gc_root *next;
  const char *name;
} xol_gc_root;

/* output_kind values.  */
enum {
  XOL_OUTPUT_PDE = 0,
  XOL_OUTPUT_PIE = 1,
  XOL_OUTPUT_RELOCATABLE = 2,
  XOL_OUTPUT_SHARED = 3
};
#define xol_link_pic(info) (((info)->output_kind & 1) != 0)
#define xol_link_executable(info) (((info)->output_kind & 2) == 0)
#define xol_link_relocatable(info) ((info)->output_kind == XOL_OUTPUT_RELOCATABLE)
#define xol_link_shared(info) ((info)->output_kind == XOL_OUTPUT_SHARED)

/* The link-information record the link editor fills and passes to every
   link entry point.  Fields called editor_* are the link editor's own.  */
struct xol_link_context {
  uint64_t output_kind : 2;
  uint64_t bind_symbolic : 1;
  uint64_t no_copy_relocs : 1;
  uint64_t export_all_dynamic : 1;
  uint64_t default_export_version : 1;
  uint64_t gc_sections : 1;
  uint64_t gc_keep_exported : 1;
  uint64_t report_all_symbols : 1;
  uint64_t plugin_active : 1;
  uint64_t editor_bit_10 : 1;
  uint64_t strip_discarded : 1;
  uint64_t dynamic_data_export : 1;
  uint64_t flatten_groups : 1;
  uint64_t big_endian_output : 1;
  uint64_t strip_mode : 2;        /* 0 none, 1 debugging, 2 keep_names only, 3 all */
  uint64_t discard_mode : 2;      /* 0 merge-section labels, 1 none, 2 labels, 3 all locals */
  uint64_t common_type_mode : 2;  /* 0 unchanged, 1 STT_COMMON, 2 STT_OBJECT */
  uint64_t editor_bits_21 : 2;
  uint64_t unresolved_in_objects : 2;     /* 0 not set, 1 ignore, 2 report */
  uint64_t unresolved_in_shared_libs : 2;
  uint64_t unresolved_as_warnings : 1;
  uint64_t editor_bit_28 : 1;
  uint64_t keep_read_data : 1;
  uint64_t keep_relocs : 1;
  uint64_t want_relro : 1;
  uint64_t separate_code_pages : 1;
  uint64_t eh_frame_hdr_kind : 2;  /* 0 none, 1 sorted table, 2 compact */
  uint64_t text_reloc_report : 2;  /* 0 silent, 1 warning, 2 error */
  uint64_t emit_sysv_hash : 1;
  uint64_t emit_gnu_hash_section : 1;
  uint64_t reduce_memory : 1;
  uint64_t traditional_output : 1;
  uint64_t combine_dynamic_relocs : 1;
  uint64_t default_import_version : 1;
  uint64_t runpath_tags : 1;
  uint64_t no_linker_unwind_info : 1;
  uint64_t task_link_pass : 1;  /* defined globals also written as static symbols */
  uint64_t editor_bits_46 : 2;
  uint64_t undefined_versions_ok : 1;
  uint64_t dynamic_list_active : 1;
  uint64_t executable_stack : 1;
  uint64_t non_executable_stack : 1;
  uint64_t optimize_hash_size : 1;
  uint64_t report_removed_sections : 1;
  uint64_t warn_alternate_machine : 1;
  uint64_t user_segment_map : 1;
  uint64_t headers_in_first_load : 1;
  uint64_t editor_bit_57 : 1;
  uint64_t no_interpreter : 1;
  uint64_t no_common_definition : 1;
  uint64_t map_file_active : 1;
  uint64_t non_contiguous_regions : 1;
  uint64_t non_contiguous_warnings : 1;
  uint64_t editor_bit_63 : 1;

  uint8_t wrap_prefix_char;
  uint8_t editor_byte;
  uint32_t compress_debug_mode;
  int64_t stack_size;
  uint32_t relax_disable_level;  // above 1: no relaxation that may overflow
  const struct xol_linker_callbacks *callback_table;
  xol_link_hash_table *link_table;
  xol_hash_table *keep_names;
  xol_hash_table *notice_names;
  xol_hash_table *wrap_names;
  void *editor_data;
  xol *output_file;
  xol *import_library_output;
  xol *first_input;
  xol **input_tail;
  asection *file_symbol_section;
  xol_gc_root *gc_root_symbols;
  FILE *base_reloc_file;
  const char *init_function_name;
  const char *fini_function_name;
  int32_t editor_int_1;
  int32_t editor_int_2;
  int32_t protected_data_mode;
  int32_t undefined_weak_dynamic_mode;
  int32_t auto_import_mode;
  int32_t editor_int_3;
  uint32_t spare_dt_null_count;
  uint64_t dt_flags_value;
  uint64_t dt_flags_1_value;
  uint32_t start_stop_st_other;
  uint64_t relro_range_start;
  uint64_t relro_range_end;
  xol_dynamic_list *dynamic_symbol_list;
  version_node *version_script;
};

/* The link editor's operations that the library calls back.  */
typedef struct xol_linker_callbacks {
  bool (*include_archive_member)(xol_link_context *info, xol *member, const char *name,
                                 xol **replacement);
  void (*multiple_definition)(xol_link_context *info, xol_link_entry *h, xol *d,
                              asection *sec, xol_vma value);
  void (*common_symbol_merge)(xol_link_context *info, xol_link_entry *h, xol *d,
                              int kind, xol_vma size);
  void (*set_element)(xol_link_context *info, xol_link_entry *h, xol_reloc_code code,
                      xol *d, asection *sec, xol_vma value);
  void (*constructor_symbol)(xol_link_context *info, bool constructor, const char *name,
                             xol *d, asection *sec, xol_vma value);
  void (*warning)(xol_link_context *info, const char *text, const char *name, xol *d,
                  asection *sec, xol_vma address);
  void (*undefined_symbol)(xol_link_context *info, const char *name, xol *d, asection *sec,
                           xol_vma address, bool is_error);
  void (*reloc_overflow)(xol_link_context *info, xol_link_entry *h, const char *name,
                         const char *kind_name, xol_vma addend, xol *d, asection *sec,
                         xol_vma address);
  void (*reloc_dangerous)(xol_link_context *info, const char *message, xol *d,
                          asection *sec, xol_vma address);
  void (*unattached_reloc)(xol_link_context *info, const char *name, xol *d,
                           asection *sec, xol_vma address);
  bool (*symbol_notice)(xol_link_context *info, xol_link_entry *h, xol_link_entry *target,
                        xol *d, asection *sec, xol_vma value, uint32_t flags);
  /* Directives: %P %F %X %E %V %W %v %pA %pB %pR %pT; "%F" ends the link. */
  void (*einfo)(const char *fmt, ...);
  void (*info_message)(const char *fmt, ...);
  void (*map_message)(const char *fmt, ...);
  /* Optional (may be null).  */
  bool (*segment_assignment_hook)(xol_link_context *info, xol *out, asection *sec,
                                  asection *previous, bool new_segment);
  void (*string_table_hook)(void *symbols, size_t count, void *strtab);
  void (*late_output_hook)(void);
} xol_linker_callbacks;

/* Kinds of link symbol table entries.  */
typedef enum xol_link_kind {
  link_hash_new = 0,
  link_hash_undefined = 1,
  link_hash_weak_undefined = 2,
  link_hash_defined = 3,
  link_hash_weak_defined = 4,
  link_hash_common = 5,
  link_hash_indirect = 6,
  link_hash_warning = 7
} xol_link_kind;

/* Where a common symbol will be placed.  */
typedef struct link_common_record {
  uint32_t alignment_power;
  asection *section;
} link_common_record;

/* An entry of the link symbol table; every linker's entry begins with it.
   The first word of the union is the undefined-list link of every kind.  */
struct xol_link_entry {
  xol_hash_node root;
  unsigned int kind : 8;              /* xol_link_kind */
  unsigned int non_ir_ref_regular : 1;
  unsigned int non_ir_ref_dynamic : 1;
  unsigned int linker_defined : 1;
  unsigned int script_defined : 1;
  unsigned int rel_from_abs : 1;
  union {
    struct {
      xol_link_entry *next;
      xol *owner;               /* the referring input, or null */
    } undef;
    struct {
      xol_link_entry *next;
      asection *section;
      xol_vma value;
    } def;
    struct {
      xol_link_entry *next;
      xol_link_entry *link;     /* the real entry */
      const char *warning;      /* warning entries: the text */
    } i;
    struct {
      xol_link_entry *next;
      link_common_record *p;
      xol_size_type size;
    } c;
  } u;
};

/* Table types.  */
enum { XOL_GENERIC_LINK_TABLE = 0, XOL_ELF_LINK_TABLE = 1 };

/* The link symbol table; the ELF and COFF tables begin with it.  */
struct xol_link_hash_table {
  xol_hash_table table;
  xol_link_entry *undefs;
  xol_link_entry *undefs_tail;
  void (*free_hook)(xol *out);
  uint32_t table_type;
};

/* An entry of the generic linker's table.  */
typedef struct generic_link_entry {
  xol_link_entry root;
  uint32_t written;
  asymbol *sym;              /* the input symbol that best describes it */
} generic_link_entry;

/* Link orders: the pieces of an output section's contents.  */
typedef enum xol_link_order_kind {
  link_order_none = 0,
  link_order_section_copy = 1,
  link_order_fill = 2,
  link_order_section_reloc = 3,
  link_order_symbol_reloc = 4
} xol_link_order_kind;

typedef struct xol_link_order_reloc {
  xol_reloc_code code;
  union {
    asection *section;
    const char *name;
  } target;
  xol_vma addend;
} xol_link_order_reloc;

struct xol_link_order {
  struct xol_link_order *next;
  uint32_t kind;             /* xol_link_order_kind */
  xol_vma offset;
  xol_size_type size;
  union {
    asection *section;
    struct {
      uint32_t size;
      unsigned char *data;
    } fill;
    xol_link_order_reloc *reloc;
  } u;
};

typedef bool (*xol_link_traverse_routine)(xol_link_entry *h, void *data);

/* The link table.  */
XOL_API xol_link_hash_table *_xol_generic_link_hash_table_create(xol *out);
XOL_API bool _xol_link_hash_table_init(xol_link_hash_table *table, xol *out,
                                       xol_hash_constructor constructor,
                                       unsigned int entry_size);
XOL_API void _xol_generic_link_hash_table_free(xol *out);
XOL_API xol_hash_node *_xol_link_hash_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                              const char *name);
XOL_API xol_hash_node *_xol_generic_link_hash_newfunc(xol_hash_node *entry,
                                                      xol_hash_table *table,
                                                      const char *name);
XOL_API xol_link_entry *xol_link_hash_lookup(xol_link_hash_table *table, const char *name,
                                             bool create, bool copy, bool follow);
XOL_API xol_link_entry *xol_wrapped_link_hash_lookup(xol *d, xol_link_context *info,
                                                     const char *name, bool create, bool copy,
                                                     bool follow);
XOL_API xol_link_entry *unwrap_hash_lookup(xol_link_context *info, xol *input,
                                           xol_link_entry *h);
XOL_API void xol_link_hash_traverse(xol_link_hash_table *table,
                                    xol_link_traverse_routine routine, void *data);
XOL_API void xol_link_add_undef(xol_link_hash_table *table, xol_link_entry *h);
XOL_API void xol_link_repair_undef_list(xol_link_hash_table *table);
XOL_API version_node *xol_find_version_for_sym(version_node *first, const char *name,
                                               bool *hide);
XOL_API bool xol_hide_sym_by_version(version_node *first, const char *name);

/* Adding symbols in the generic linker.  */
typedef bool (*xol_archive_member_check)(xol *member, xol_link_context *info,
                                         xol_link_entry *h, const char *name, bool *needed);
XOL_API bool xol_generic_link_read_symbols(xol *d);
XOL_API bool _xol_generic_link_add_symbols(xol *d, xol_link_context *info);
/* STRING is the indirect target's name or the warning text.  */
XOL_API bool _xol_generic_link_add_one_symbol(xol_link_context *info, xol *d, const char *name,
                                              uint32_t flags, asection *section, xol_vma value,
                                              const char *string, bool copy, bool collect,
                                              xol_link_entry **hashp);
XOL_API bool _xol_generic_link_add_archive_symbols(xol *archive, xol_link_context *info,
                                                   xol_archive_member_check check);
XOL_API bool generic_link_check_archive_element(xol *member, xol_link_context *info,
                                                xol_link_entry *h, const char *name,
                                                bool *needed);
XOL_API void _xol_generic_link_just_syms(asection *sec, xol_link_context *info);
XOL_API void _xol_generic_copy_link_hash_symbol_type(xol *d, xol_link_entry *dst,
                                                     xol_link_entry *src);

/* The generic final link and link services.  */
XOL_API bool _xol_generic_final_link(xol *out, xol_link_context *info);
XOL_API xol_link_order *xol_new_link_order(xol *out, asection *sec);
XOL_API bool _xol_default_link_order(xol *out, xol_link_context *info, asection *osec,
                                     xol_link_order *order);
XOL_API bool default_indirect_link_order(xol *out, xol_link_context *info, asection *osec,
                                         xol_link_order *order, bool generic_linker);
XOL_API bool _xol_generic_reloc_link_order(xol *out, xol_link_context *info, asection *osec,
                                           xol_link_order *order);
XOL_API unsigned int _xol_count_link_order_relocs(xol_link_order *first);
XOL_API bool _xol_generic_link_output_symbols(xol *out, xol *input, xol_link_context *info,
                                              size_t *capacity);
XOL_API bool _xol_generic_link_write_global_symbol(xol_link_entry *h, void *state);
XOL_API void set_symbol_from_hash(asymbol *sym, xol_link_entry *h);
XOL_API bool generic_add_output_symbol(xol *out, size_t *capacity, asymbol *sym);

/* The library-wide table of link-once sections already linked, keyed by
   section or group name; the link editor initialises and frees it around a
   link.  */
typedef struct already_linked_record {
  struct already_linked_record *next;
  asection *section;
} already_linked_record;
typedef struct already_linked_entry {
  xol_hash_node root;
  already_linked_record *records;
} already_linked_entry;
XOL_API bool xol_section_already_linked_table_init(void);
XOL_API void xol_section_already_linked_table_free(void);
XOL_API already_linked_entry *xol_section_already_linked_table_lookup(const char *name);
XOL_API bool xol_section_already_linked_table_insert(already_linked_entry *entry,
                                                     asection *sec);
XOL_API void xol_section_already_linked_table_traverse(bool (*routine)(already_linked_entry *,
                                                                       void *),
                                                       void *data);
XOL_API xol_hash_node *already_linked_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                              const char *name);
XOL_API bool _xol_handle_already_linked(asection *sec, already_linked_record *kept,
                                        xol_link_context *info);
XOL_API bool _xol_generic_section_already_linked(xol *d, asection *sec, xol_link_context *info);

XOL_API asection *_xol_nearby_section(xol *out, asection *excluded, xol_vma addr);
XOL_API void _xol_fix_excluded_sec_syms(xol *out, xol_link_context *info);
XOL_API bool fix_syms(xol_link_entry *h, void *out);
XOL_API bool xol_generic_define_common_symbol(xol *out, xol_link_context *info,
                                              xol_link_entry *h);
XOL_API xol_link_entry *xol_generic_define_start_stop(xol_link_context *info, const char *name,
                                                      asection *sec);
XOL_API bool _xol_generic_verify_endian_match(xol *in, xol_link_context *info);
XOL_API void _xol_generic_link_hide_symbol(xol *out, xol_link_context *info, xol_link_entry *h);
XOL_API bool _xol_generic_link_split_section(xol *d, asection *sec);
XOL_API bool xol_generic_relax_section(xol *d, asection *sec, xol_link_context *info,
                                       bool *again);
XOL_API bool xol_generic_gc_sections(xol *d, xol_link_context *info);
/* An INPUT_SECTION_FLAGS expression of the link editor: the flag words it
   names, and the sets they give once looked up.  */
typedef struct xol_flag_word {
  int with;                     /* 0: the flag is required, 1: forbidden */
  const char *name;
  bool valid;
  struct xol_flag_word *next;
} xol_flag_word;
struct section_flag_expression {
  uint32_t only_with_flags;
  uint32_t not_with_flags;
  xol_flag_word *flag_list;
  bool initialized;
};
XOL_API bool xol_generic_lookup_section_flags(xol_link_context *info, xol_flag_info *flags,
                                              asection *sec);
XOL_API bool xol_generic_merge_sections(xol *d, xol_link_context *info);
XOL_API bool _xol_generic_link_check_relocs(xol *d, xol_link_context *info);
XOL_API bool xol_link_check_relocs(xol *in, xol_link_context *info);

/* Relocated section contents.  */
XOL_API unsigned char *xol_generic_get_relocated_section_contents(xol *out,
                                                                  xol_link_context *info,
                                                                  xol_link_order *order,
                                                                  unsigned char *data,
                                                                  bool relocatable,
                                                                  asymbol **symbols);
/* SEC's contents with its relocations applied, outside a link; into BUFFER
   or, when null, a new heap buffer.  */
XOL_API unsigned char *xol_simple_get_relocated_section_contents(xol *d, asection *sec,
                                                                 unsigned char *buffer,
                                                                 asymbol **symbols);

/* Merging of mergeable sections.  */
typedef struct merge_group merge_group;
typedef struct merge_section_info merge_section_info;
/* Registers SEC of D in the group list *GROUPS; *SLOT gets its record
   (untouched when the section is left unmerged; null on failure).  */
XOL_API bool _xol_add_merge_section(xol *d, merge_group **groups, asection *sec,
                                    merge_section_info **slot);
XOL_API bool _xol_merge_sections(xol *d, xol_link_context *info, merge_group *groups,
                                 void (*remove_hook)(xol *d, asection *sec));
XOL_API bool _xol_write_merged_section(xol *out, asection *sec, merge_section_info *info);
/* The merged offset of OFFSET in *SEC, which may become the section that
   holds the kept copy.  */
XOL_API xol_vma _xol_merged_section_offset(xol *out, asection **sec, merge_section_info *info,
                                           xol_vma offset);
XOL_API void _xol_merge_sections_free(merge_group *groups);
XOL_API xol_hash_node *sec_merge_hash_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                              const char *key);
XOL_API int strrevcmp(const void *a, const void *b);
XOL_API int strrevcmp_align(const void *a, const void *b);

/* Stabs sections in a link.  */
typedef struct stab_header_edit {
  struct stab_header_edit *next;
  xol_size_type offset;  /* of the begin-include entry in its section */
  xol_vma value;         /* the block's character sum */
  uint32_t type;         /* begin-include, or exclude when seen before */
} stab_header_edit;
/* The edits of one input ".stab" section.  */
typedef struct stab_section_edits {
  stab_header_edit *header_edits;
  xol_size_type *cumulative_skips;  /* per entry: bytes dropped before it */
  xol_size_type *new_index;         /* per entry: shared string offset, all ones if dropped */
} stab_section_edits;
/* The state of one link; the linker's table keeps it.  */
typedef struct stab_link_state {
  xol_stringtab *strings;
  xol_hash_table includes;
  asection *stabstr;
  unsigned int includes_ready : 1;
} stab_link_state;
XOL_API bool _xol_link_section_stabs(xol *d, stab_link_state *state, asection *stabsec,
                                     asection *strsec, stab_section_edits **edits,
                                     xol_size_type *string_offset);
/* DELETED is called with the offset of an entry's value field.  */
XOL_API bool _xol_discard_section_stabs(xol *d, asection *stabsec, stab_section_edits *edits,
                                        bool (*deleted)(xol_vma offset, void *cookie),
                                        void *cookie);
XOL_API bool _xol_write_section_stabs(xol *out, stab_link_state *state, asection *stabsec,
                                      stab_section_edits **edits, unsigned char *contents);
XOL_API bool _xol_write_stab_strings(xol *out, stab_link_state *state);
/* All ones for a dropped entry.  */
XOL_API xol_vma _xol_stab_section_offset(asection *stabsec, stab_section_edits *edits,
                                         xol_vma offset);
XOL_API const char *xol_get_stab_name(int code);
XOL_API xol_hash_node *stab_link_includes_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                                  const char *name);
/* [end link records] */

/* --- ELF --- */

/* The name a shared library's DT_NEEDED entry gets in a link (its
   DT_SONAME, else the name set for it, else its file name), once its
   symbols were added; null before and for other descriptors.  */
XOL_API const char *xol_elf_get_dt_soname(xol *d);
/* SysV .hash and .gnu.hash hashes of NAME.  */
XOL_API uint32_t xol_elf_hash(const char *name);
XOL_API uint32_t xol_elf_gnu_hash(const char *name);
/* The section made from ELF section header INDEX, or null.  */
XOL_API asection *xol_section_from_elf_index(xol *d, unsigned int index);
/* The string at STRINDEX of string-table section SHINDEX; "" for 0.  */
XOL_API char *xol_elf_string_from_elf_section(xol *d, unsigned int shindex,
                                              unsigned int strindex);
/* True for an ELF file whose allocated sections are all notes or NOBITS.  */
XOL_API bool is_debuginfo_file(xol *d);
/* Prints one ELF symbol (print_one_symbol of the ELF targets).  */
XOL_API void xol_elf_print_symbol(xol *d, void *stream, asymbol *sym,
                                  xol_print_symbol_type how);
/* Builds an unrecognised in-memory descriptor from the ELF image at
   EHDR_VMA of another process; READ_MEMORY returns 0 or an errno value.  */
XOL_API xol *xol_elf_xol_from_remote_memory(xol *templ, xol_vma ehdr_vma,
                                            xol_size_type size, xol_vma *loadbase,
                                            int (*read_memory)(xol_vma vma,
                                                               unsigned char *buf,
                                                               xol_size_type size));

/* [ELF writing] Program headers of an ELF descriptor: the buffer size
   xol_get_elf_phdrs needs, and the copy (the count, or -1 with "file in
   wrong format" for a descriptor that is not ELF).  */
XOL_API long xol_get_elf_phdr_upper_bound(xol *d);
XOL_API int xol_get_elf_phdrs(xol *d, void *buf);
/* Object attributes of VENDOR (0 processor, 1 "gnu") by TAG.  */
XOL_API void xol_elf_add_obj_attr_int(xol *d, int vendor, unsigned int tag, unsigned int value);
XOL_API void xol_elf_add_obj_attr_string(xol *d, int vendor, unsigned int tag, const char *s);
XOL_API void xol_elf_add_obj_attr_int_string(xol *d, int vendor, unsigned int tag,
                                             unsigned int value, const char *s);
XOL_API unsigned int xol_elf_get_obj_attr_int(xol *d, int vendor, unsigned int tag);
/* Bytes of the attribute section to write (0: nothing), and its contents.  */
XOL_API xol_size_type xol_elf_obj_attr_size(xol *d);
XOL_API void xol_elf_set_obj_attr_contents(xol *d, unsigned char *contents, xol_size_type size);
/* SHT_NOBITS or SHT_PROGBITS for section FLAGS.  */
XOL_API unsigned int xol_elf_get_default_section_type(uint32_t flags);
/* Fills the SHT_GROUP section SEC of an output; FAILED points at an int.  */
XOL_API void xol_elf_set_group_contents(xol *d, asection *sec, void *failed);
/* [end ELF writing] */

/* Merges the program properties of the link's inputs at the start of a
   link, once every input is added and before the relocation scan; the
   input that holds the merged note, or null.  The x86 targets call it
   from their own setup (xol-elf-x86.h), which a link editor calls in its
   place.  */
XOL_API xol *_xol_elf_link_setup_gnu_properties(xol_link_context *info);

/* The x86-64 large-model common section ("LARGE_COMMON", ELF index 0xff02). */
XOL_API extern asection _xol_elf_large_com_section;

/* [ELF notes and core files] Parses the note area of SIZE bytes at file
   OFFSET (ALIGN 4 or 8) of D into its records.  */
XOL_API bool elf_read_notes(xol *d, xol_file_ptr offset, xol_size_type size,
                            xol_size_type align);

/* Process information of a Linux core, in the caller's terms.  */
typedef struct linux_prpsinfo_record {
  char state;
  char state_letter;
  char zombie;
  char nice;
  uint64_t flags;
  uint32_t uid;
  uint32_t gid;
  int32_t pid;
  int32_t ppid;
  int32_t pgrp;
  int32_t session;
  char file_name[17];
  char arguments[81];
} linux_prpsinfo_record;

/* Core-note writers: each appends one note to the heap buffer BUF of
   *BUFSIZ bytes (BUF may be null) and returns the grown buffer, updating
   *BUFSIZ; null (buffer and size untouched) when it cannot grow or the
   register-set name is unknown.  */
XOL_API char *elfcore_write_note(xol *d, char *buf, int *bufsiz, const char *name, int type,
                                 const void *input, int size);
XOL_API char *elfcore_write_prpsinfo(xol *d, char *buf, int *bufsiz, const char *fname,
                                     const char *psargs);
XOL_API char *elfcore_write_linux_prpsinfo32(xol *d, char *buf, int *bufsiz,
                                             const linux_prpsinfo_record *info);
XOL_API char *elfcore_write_linux_prpsinfo64(xol *d, char *buf, int *bufsiz,
                                             const linux_prpsinfo_record *info);
XOL_API char *elfcore_write_prstatus(xol *d, char *buf, int *bufsiz, long pid, int cursig,
                                     const void *gregs);
XOL_API char *elfcore_write_register_note(xol *d, char *buf, int *bufsiz, const char *section,
                                          const void *data, int size);
#define XOL_CORE_REGISTER_WRITER(fn) \
  XOL_API char *fn(xol *d, char *buf, int *bufsiz, const void *data, int size);
XOL_CORE_REGISTER_WRITER(elfcore_write_prfpreg)
XOL_CORE_REGISTER_WRITER(elfcore_write_prxfpreg)
XOL_CORE_REGISTER_WRITER(elfcore_write_xstatereg)
XOL_CORE_REGISTER_WRITER(elfcore_write_ppc_vmx)
XOL_CORE_REGISTER_WRITER(elfcore_write_ppc_vsx)
XOL_CORE_REGISTER_WRITER(elfcore_write_ppc_tar)
XOL_CORE_REGISTER_WRITER(elfcore_write_ppc_ppr)
XOL_CORE_REGISTER_WRITER(elfcore_write_ppc_dscr)
XOL_CORE_REGISTER_WRITER(elfcore_write_ppc_ebb)
XOL_CORE_REGISTER_WRITER(elfcore_write_ppc_pmu)
XOL_CORE_REGISTER_WRITER(elfcore_write_ppc_tm_cgpr)
XOL_CORE_REGISTER_WRITER(elfcore_write_ppc_tm_cfpr)
XOL_CORE_REGISTER_WRITER(elfcore_write_ppc_tm_cvmx)
XOL_CORE_REGISTER_WRITER(elfcore_write_ppc_tm_cvsx)
XOL_CORE_REGISTER_WRITER(elfcore_write_ppc_tm_spr)
XOL_CORE_REGISTER_WRITER(elfcore_write_ppc_tm_ctar)
XOL_CORE_REGISTER_WRITER(elfcore_write_ppc_tm_cppr)
XOL_CORE_REGISTER_WRITER(elfcore_write_ppc_tm_cdscr)
XOL_CORE_REGISTER_WRITER(elfcore_write_s390_timer)
XOL_CORE_REGISTER_WRITER(elfcore_write_s390_todcmp)
XOL_CORE_REGISTER_WRITER(elfcore_write_s390_todpreg)
XOL_CORE_REGISTER_WRITER(elfcore_write_s390_ctrs)
XOL_CORE_REGISTER_WRITER(elfcore_write_s390_prefix)
XOL_CORE_REGISTER_WRITER(elfcore_write_s390_last_break)
XOL_CORE_REGISTER_WRITER(elfcore_write_s390_system_call)
XOL_CORE_REGISTER_WRITER(elfcore_write_s390_tdb)
XOL_CORE_REGISTER_WRITER(elfcore_write_s390_vxrs_low)
XOL_CORE_REGISTER_WRITER(elfcore_write_s390_vxrs_high)
XOL_CORE_REGISTER_WRITER(elfcore_write_s390_gs_cb)
XOL_CORE_REGISTER_WRITER(elfcore_write_s390_gs_bc)
XOL_CORE_REGISTER_WRITER(elfcore_write_arm_vfp)
XOL_CORE_REGISTER_WRITER(elfcore_write_aarch_tls)
XOL_CORE_REGISTER_WRITER(elfcore_write_aarch_hw_break)
XOL_CORE_REGISTER_WRITER(elfcore_write_aarch_hw_watch)
XOL_CORE_REGISTER_WRITER(elfcore_write_aarch_sve)
XOL_CORE_REGISTER_WRITER(elfcore_write_aarch_pauth)
XOL_CORE_REGISTER_WRITER(elfcore_write_arc_v2)
#undef XOL_CORE_REGISTER_WRITER
/* [end ELF notes and core files] */

/* [debugging-information readers] The ELF function symbol containing
   SECTION + OFFSET, with the name of its file symbol, or null.  */
XOL_API asymbol *_xol_elf_find_function(xol *d, asymbol **symbols, asection *section,
                                        xol_vma offset, const char **filename_ptr,
                                        const char **functionname_ptr);
/* [end debugging-information readers] */

/* --- Raw binary, Verilog, Intel Hex, S-records, Tektronix hex --- */

/* Bytes per group in a Verilog data line (1 at load; 0 is refused).  */
XOL_API extern uint32_t VerilogDataWidth;
/* Data bytes per S-record (16 at load; clamped by the writer).  */
XOL_API extern uint32_t _xol_srec_len;
/* When non-zero, every S-record data record is written as S3.  */
XOL_API extern int32_t _xol_srec_forceS3;

/* --- Linker plugins --- */

/* What a plugin's claim-file hook is given: the file to read (name and an
   open descriptor), where the object's bytes start in it and how many
   there are, and the handle to pass back to the add-symbols services.  */
typedef struct plugin_input_record {
  const char *name;
  int fd;
  int64_t offset;
  int64_t filesize;
  void *handle;
} plugin_input_record;

/* The recogniser a link editor may register in place of the library's own
   plugin loading.  */
typedef xol_cleanup_routine (*xol_plugin_recogniser)(xol *d);

/* The running program's path (kept by pointer); the plugin directories are
   found from it.  Until it is set no directory is searched.  */
XOL_API void xol_plugin_set_program_name(const char *program_name);
/* One plugin to use instead of the directory search (kept by pointer).  */
XOL_API void xol_plugin_set_plugin(const char *path);
XOL_API void register_ld_plugin_object_p(xol_plugin_recogniser recogniser);
/* True when plugins were found.  */
XOL_API bool xol_plugin_specified_p(void);
/* True when the registered recogniser claims D; false when none is set.  */
XOL_API bool xol_link_plugin_object_p(xol *d);
XOL_API bool xol_plugin_target_p(const xol_target *target);
/* Fills RECORD (all but the handle) for D; 1 on success, 0 on failure.  */
XOL_API int xol_plugin_open_input(xol *d, plugin_input_record *record);

XOL_END_DECLS

#if __has_include("xol-demangle.h")
#include "xol-demangle.h"
#endif

/* COFF and PE records and entry points.  */
#if __has_include("xol-coff.h")
#include "xol-coff.h"
#endif

#endif /* XOL_H */
