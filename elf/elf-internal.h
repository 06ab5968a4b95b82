// Internal records of the ELF back end: our own definitions of the ELF
// constants, the host forms of the ELF structures, the per-descriptor and
// per-section data, the class size records, the back-end table and the
// helper that builds an ELF target vector.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/libxol.h"

/* ------------------------------------------------------------------ */
/* ELF constants.                                                      */

// e_ident
inline constexpr unsigned EI_MAG0 = 0, EI_MAG1 = 1, EI_MAG2 = 2, EI_MAG3 = 3;
inline constexpr unsigned EI_CLASS = 4, EI_DATA = 5, EI_VERSION = 6, EI_OSABI = 7,
                          EI_ABIVERSION = 8, EI_NIDENT = 16;
inline constexpr uint8_t ELFMAG0 = 0x7f, ELFMAG1 = 'E', ELFMAG2 = 'L', ELFMAG3 = 'F';
inline constexpr uint8_t ELFCLASSNONE = 0, ELFCLASS32 = 1, ELFCLASS64 = 2;
inline constexpr uint8_t ELFDATANONE = 0, ELFDATA2LSB = 1, ELFDATA2MSB = 2;
inline constexpr uint8_t EV_NONE = 0, EV_CURRENT = 1;
inline constexpr uint8_t ELFOSABI_NONE = 0, ELFOSABI_HPUX = 1, ELFOSABI_NETBSD = 2,
                         ELFOSABI_GNU = 3, ELFOSABI_LINUX = 3, ELFOSABI_SOLARIS = 6,
                         ELFOSABI_FREEBSD = 9, ELFOSABI_OPENBSD = 12,
                         ELFOSABI_STANDALONE = 255;

// e_type
inline constexpr uint16_t ET_NONE = 0, ET_REL = 1, ET_EXEC = 2, ET_DYN = 3, ET_CORE = 4;

// e_machine (only the ones the library names)
inline constexpr uint16_t EM_NONE = 0, EM_SPARC = 2, EM_386 = 3, EM_68K = 4, EM_IAMCU = 6,
                          EM_MIPS = 8, EM_PPC = 20, EM_PPC64 = 21, EM_S390 = 22,
                          EM_ARM = 40, EM_SPARCV9 = 43, EM_X86_64 = 62, EM_L1OM = 180,
                          EM_K1OM = 181, EM_AARCH64 = 183, EM_RISCV = 243, EM_BPF = 247;

// Special section indices (16-bit file values).
inline constexpr uint32_t SHN_UNDEF = 0, SHN_LORESERVE = 0xff00, SHN_LOPROC = 0xff00,
                          SHN_HIPROC = 0xff1f, SHN_LOOS = 0xff20, SHN_HIOS = 0xff3f,
                          SHN_ABS = 0xfff1, SHN_COMMON = 0xfff2, SHN_XINDEX = 0xffff,
                          SHN_HIRESERVE = 0xffff;
inline constexpr uint32_t SHN_X86_64_LCOMMON = 0xff02;
// Host forms of the reserved indices (file value - 0x10000).
inline constexpr uint32_t SHN_HOST(uint32_t file_index) { return file_index - 0x10000u; }
inline constexpr uint32_t SHN_HOST_ABS = 0xfffffff1u, SHN_HOST_COMMON = 0xfffffff2u,
                          SHN_HOST_XINDEX = 0xffffffffu, SHN_HOST_LORESERVE = 0xffffff00u,
                          SHN_HOST_X86_64_LCOMMON = 0xffffff02u;
// "No index", and the marks of copied symbols that point at the tables.
inline constexpr uint32_t SHN_HOST_BAD = 0xfffffeffu;
inline constexpr uint32_t SHN_HOST_SYMTAB_MARK = 0xffffff40u,
                          SHN_HOST_DYNSYM_MARK = 0xffffff41u,
                          SHN_HOST_STRTAB_MARK = 0xffffff42u,
                          SHN_HOST_SHSTRTAB_MARK = 0xffffff43u,
                          SHN_HOST_SYMTAB_SHNDX_MARK = 0xffffff44u;
inline constexpr uint32_t PN_XNUM = 0xffff;

// sh_type
inline constexpr uint32_t SHT_NULL = 0, SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3,
                          SHT_RELA = 4, SHT_HASH = 5, SHT_DYNAMIC = 6, SHT_NOTE = 7,
                          SHT_NOBITS = 8, SHT_REL = 9, SHT_SHLIB = 10, SHT_DYNSYM = 11,
                          SHT_INIT_ARRAY = 14, SHT_FINI_ARRAY = 15, SHT_PREINIT_ARRAY = 16,
                          SHT_GROUP = 17, SHT_SYMTAB_SHNDX = 18, SHT_RELR = 19;
inline constexpr uint32_t SHT_LOOS = 0x60000000, SHT_SECONDARY_RELOC = 0x60000004,
                          SHT_GNU_INCREMENTAL_INPUTS = 0x6fff4700,
                          SHT_GNU_ATTRIBUTES = 0x6ffffff5, SHT_GNU_HASH = 0x6ffffff6,
                          SHT_GNU_LIBLIST = 0x6ffffff7, SHT_CHECKSUM = 0x6ffffff8,
                          SHT_GNU_verdef = 0x6ffffffd, SHT_GNU_verneed = 0x6ffffffe,
                          SHT_GNU_versym = 0x6fffffff, SHT_HIOS = 0x6fffffff;
inline constexpr uint32_t SHT_LOPROC = 0x70000000, SHT_X86_64_UNWIND = 0x70000001,
                          SHT_HIPROC = 0x7fffffff, SHT_LOUSER = 0x80000000,
                          SHT_HIUSER = 0xffffffff;

// sh_flags
inline constexpr uint64_t SHF_WRITE = 0x1, SHF_ALLOC = 0x2, SHF_EXECINSTR = 0x4,
                          SHF_MERGE = 0x10, SHF_STRINGS = 0x20, SHF_INFO_LINK = 0x40,
                          SHF_LINK_ORDER = 0x80, SHF_OS_NONCONFORMING = 0x100,
                          SHF_GROUP = 0x200, SHF_TLS = 0x400, SHF_COMPRESSED = 0x800,
                          SHF_GNU_RETAIN = 0x200000, SHF_MASKOS = 0x0ff00000,
                          SHF_GNU_MBIND = 0x01000000, SHF_MASKPROC = 0xf0000000,
                          SHF_X86_64_LARGE = 0x10000000, SHF_EXCLUDE = 0x80000000;

inline constexpr uint32_t GRP_COMDAT = 1;

// Compression header
inline constexpr uint32_t ELFCOMPRESS_ZLIB = 1, ELFCOMPRESS_ZSTD = 2;

// p_type
inline constexpr uint32_t PT_NULL = 0, PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3,
                          PT_NOTE = 4, PT_SHLIB = 5, PT_PHDR = 6, PT_TLS = 7,
                          PT_LOOS = 0x60000000, PT_GNU_EH_FRAME = 0x6474e550,
                          PT_GNU_STACK = 0x6474e551, PT_GNU_RELRO = 0x6474e552,
                          PT_GNU_PROPERTY = 0x6474e553, PT_GNU_SFRAME = 0x6474e554,
                          PT_LOPROC = 0x70000000, PT_HIPROC = 0x7fffffff;
// p_flags
inline constexpr uint32_t PF_X = 1, PF_W = 2, PF_R = 4;

// st_info
inline constexpr uint8_t STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2, STB_GNU_UNIQUE = 10,
                         STB_LOOS = 10, STB_HIOS = 12, STB_LOPROC = 13, STB_HIPROC = 15;
inline constexpr uint8_t STT_NOTYPE = 0, STT_OBJECT = 1, STT_FUNC = 2, STT_SECTION = 3,
                         STT_FILE = 4, STT_COMMON = 5, STT_TLS = 6, STT_RELC = 8,
                         STT_SRELC = 9, STT_GNU_IFUNC = 10, STT_LOOS = 10, STT_HIOS = 12,
                         STT_LOPROC = 13, STT_HIPROC = 15;
inline constexpr uint8_t STV_DEFAULT = 0, STV_INTERNAL = 1, STV_HIDDEN = 2,
                         STV_PROTECTED = 3;
inline constexpr uint8_t ELF_ST_BIND(uint8_t info) { return info >> 4; }
inline constexpr uint8_t ELF_ST_TYPE(uint8_t info) { return info & 0xf; }
inline constexpr uint8_t ELF_ST_INFO(uint8_t bind, uint8_t type) {
  return static_cast<uint8_t>((bind << 4) + (type & 0xf));
}
inline constexpr uint8_t ELF_ST_VISIBILITY(uint8_t other) { return other & 0x3; }

// .gnu.version
inline constexpr uint16_t VER_NDX_LOCAL = 0, VER_NDX_GLOBAL = 1, VERSYM_HIDDEN = 0x8000,
                          VERSYM_VERSION = 0x7fff;
inline constexpr uint16_t VER_FLG_BASE = 0x1, VER_FLG_WEAK = 0x2, VER_FLG_INFO = 0x4;
inline constexpr uint16_t VER_DEF_CURRENT = 1, VER_NEED_CURRENT = 1;

// d_tag
inline constexpr uint64_t DT_NULL = 0, DT_NEEDED = 1, DT_PLTRELSZ = 2, DT_PLTGOT = 3,
                          DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6, DT_RELA = 7,
                          DT_RELASZ = 8, DT_RELAENT = 9, DT_STRSZ = 10, DT_SYMENT = 11,
                          DT_INIT = 12, DT_FINI = 13, DT_SONAME = 14, DT_RPATH = 15,
                          DT_SYMBOLIC = 16, DT_REL = 17, DT_RELSZ = 18, DT_RELENT = 19,
                          DT_PLTREL = 20, DT_DEBUG = 21, DT_TEXTREL = 22, DT_JMPREL = 23,
                          DT_BIND_NOW = 24, DT_INIT_ARRAY = 25, DT_FINI_ARRAY = 26,
                          DT_INIT_ARRAYSZ = 27, DT_FINI_ARRAYSZ = 28, DT_RUNPATH = 29,
                          DT_FLAGS = 30, DT_ENCODING = 32, DT_PREINIT_ARRAY = 32,
                          DT_PREINIT_ARRAYSZ = 33, DT_SYMTAB_SHNDX = 34,
                          DT_RELRSZ = 35, DT_RELR = 36, DT_RELRENT = 37;
inline constexpr uint64_t DT_CHECKSUM = 0x6ffffdf8, DT_PLTPADSZ = 0x6ffffdf9,
                          DT_MOVEENT = 0x6ffffdfa, DT_MOVESZ = 0x6ffffdfb,
                          DT_FEATURE = 0x6ffffdfc, DT_POSFLAG_1 = 0x6ffffdfd,
                          DT_SYMINSZ = 0x6ffffdfe, DT_SYMINENT = 0x6ffffdff,
                          DT_GNU_HASH = 0x6ffffef5, DT_CONFIG = 0x6ffffefa,
                          DT_DEPAUDIT = 0x6ffffefb, DT_AUDIT = 0x6ffffefc,
                          DT_PLTPAD = 0x6ffffefd, DT_MOVETAB = 0x6ffffefe,
                          DT_SYMINFO = 0x6ffffeff, DT_VERSYM = 0x6ffffff0,
                          DT_RELACOUNT = 0x6ffffff9, DT_RELCOUNT = 0x6ffffffa,
                          DT_FLAGS_1 = 0x6ffffffb, DT_VERDEF = 0x6ffffffc,
                          DT_VERDEFNUM = 0x6ffffffd, DT_VERNEED = 0x6ffffffe,
                          DT_VERNEEDNUM = 0x6fffffff, DT_AUXILIARY = 0x7ffffffd,
                          DT_USED = 0x7ffffffe, DT_FILTER = 0x7fffffff;

// Note types used by the library.
inline constexpr uint32_t NT_PRSTATUS = 1, NT_FPREGSET = 2, NT_PRPSINFO = 3, NT_TASKSTRUCT = 4,
                          NT_AUXV = 6, NT_PSINFO = 13, NT_PRXFPREG = 0x46e62b7f,
                          NT_GNU_ABI_TAG = 1, NT_GNU_BUILD_ID = 3,
                          NT_GNU_PROPERTY_TYPE_0 = 5, NT_X86_XSTATE = 0x202;

/* ------------------------------------------------------------------ */
/* Host forms.  One layout for both classes; every address, offset and   */
/* size is 64 bits wide.                                                 */

struct elf_host_ehdr {
  unsigned char ident[EI_NIDENT];
  uint64_t entry;
  uint64_t phoff;
  uint64_t shoff;
  uint64_t version;
  uint64_t flags;
  uint16_t type;
  uint16_t machine;
  uint32_t ehsize;
  uint32_t phentsize;
  uint32_t phnum;
  uint32_t shentsize;
  uint32_t shnum;
  uint32_t shstrndx;
};

struct elf_host_shdr {
  uint32_t name;
  uint32_t type;
  uint64_t flags;
  uint64_t addr;
  uint64_t offset;
  uint64_t size;
  uint32_t link;
  uint32_t info;
  uint64_t addralign;
  uint64_t entsize;
  asection *section;         // the section made from this header, or null
  unsigned char *contents;   // cached bytes (string tables, groups, ...), or null
};

struct elf_host_phdr {
  uint64_t type;
  uint64_t flags;
  uint64_t offset;
  uint64_t vaddr;
  uint64_t paddr;
  uint64_t filesz;
  uint64_t memsz;
  uint64_t align;
};

struct elf_host_sym {
  uint64_t value;
  uint64_t size;
  uint32_t name;
  uint8_t info;
  uint8_t other;
  uint8_t target_internal;
  uint32_t shndx;   // reserved file indices 0xff00.. held as 0xffffff00..
};

struct elf_host_rela {
  uint64_t offset;
  uint64_t info;
  int64_t addend;   // 0 for REL entries
};

struct elf_host_dyn {
  uint64_t tag;
  uint64_t value;
};

struct elf_host_verdaux;
struct elf_host_vernaux;

struct elf_host_verdef {
  uint16_t version;
  uint16_t flags;
  uint16_t index;
  uint16_t aux_count;
  uint64_t hash;
  uint64_t aux_offset;
  uint64_t next_offset;
  xol *owner;
  const char *node_name;
  elf_host_verdef *next;
  elf_host_verdaux *aux;
  // In a link: the output's version index of this version less one, once
  // a reference needs it (the "other" of its Vernaux is this plus one).
  uint32_t exported_reference;
};

struct elf_host_verdaux {
  uint64_t name_offset;
  uint64_t next_offset;
  const char *name;
  elf_host_verdaux *next;
};

struct elf_host_verneed {
  uint16_t version;
  uint16_t aux_count;
  uint64_t file_offset;
  uint64_t aux_offset;
  uint64_t next_offset;
  xol *owner;
  const char *file_name;
  elf_host_vernaux *aux;
  elf_host_verneed *next;
};

struct elf_host_vernaux {
  uint64_t hash;
  uint16_t flags;
  uint16_t other;
  uint64_t name_offset;
  uint64_t next_offset;
  const char *name;
  elf_host_vernaux *next;
};

// One parsed note.
struct elf_host_note {
  uint64_t namesz;
  uint64_t descsz;
  uint64_t type;
  char *name;
  char *descdata;
  uint64_t descpos;
};

/* ------------------------------------------------------------------ */
/* Records of other ELF services, opaque here.                          */

struct elf_link_entry;
struct elf_link_hash_table;
struct elf_strtab_hash;
struct elf_segment_record;
struct elf_final_link_state;
struct reloc_cookie;
struct program_property_node;
struct elf_sdt_note;
struct obj_attribute_node;

struct obj_attribute {
  uint32_t kind;
  uint32_t int_value;
  char *string;
};
inline constexpr unsigned ELF_ATTR_TABLE_SIZE = 71;
inline constexpr unsigned ATTR_KIND_INT = 1, ATTR_KIND_STRING = 2, ATTR_KIND_ALWAYS = 4,
                          ATTR_KIND_ERROR = 8;

enum program_property_kind {
  PK_UNKNOWN = 0,
  PK_IGNORED = 1,
  PK_CORRUPT = 2,
  PK_REMOVE = 3,
  PK_NUMBER = 4
};

struct program_property {
  uint32_t type;
  uint32_t data_size;
  uint64_t value;
  program_property_kind kind;
};

/* ------------------------------------------------------------------ */
/* Per-descriptor and per-section records.                              */

// elf_target_kind values.
enum elf_target_kind : uint32_t {
  I386_ELF_DATA = 12,
  X86_64_ELF_DATA = 33,
  GENERIC_ELF_DATA = 38
};

struct elf_extended_index_node {
  elf_host_shdr header;   // copy of the SHT_SYMTAB_SHNDX header
  uint32_t index;         // its ELF index
  elf_extended_index_node *next;
};

struct elf_core_data {
  int32_t signal;
  int32_t pid;
  int32_t lwpid;
  char *program;
  char *command;
};

struct elf_output_data {
  elf_segment_record *segment_map;
  elf_strtab_hash *strtab_builder;
  asymbol **section_symbols;
  uint32_t section_symbol_count;
  asection *eh_frame_hdr_section;
  bool (*after_write)(xol *d);
  uint64_t program_header_size;   // all ones = not computed yet
  uint64_t next_file_position;
  uint32_t shstrtab_index;
  uint32_t strtab_index;
  uint32_t stack_flags;
  uint32_t flags_set;
};

struct elf_private_data {
  elf_host_ehdr file_header;
  elf_host_shdr **section_headers;
  elf_host_phdr *program_headers;
  elf_host_shdr symbol_table_header;
  elf_host_shdr section_names_header;
  elf_host_shdr symbol_names_header;
  elf_host_shdr dynamic_symbols_header;
  elf_host_shdr dynamic_names_header;
  elf_host_shdr version_index_header;
  elf_host_shdr versions_needed_header;
  elf_host_shdr versions_defined_header;
  elf_extended_index_node *extended_index_tables;
  uint64_t gp_value;
  uint32_t gp_area_size;
  uint32_t section_header_count;
  elf_link_entry **global_symbol_entries;
  uint64_t *local_symbol_data;
  const char *needed_name;
  const char *audit_name;
  void *stabs_lookup_state;
  void *dwarf1_lookup_state;
  void *dwarf2_lookup_state;
  void *function_lookup_cache;
  uint32_t version_definition_count;
  uint32_t version_reference_count;
  elf_host_verdef *version_definitions;
  elf_host_verneed *version_references;
  asection *gc_eh_frame_section;
  void *match_symbol_cache;
  program_property_node *property_list;
  obj_attribute attributes[2][ELF_ATTR_TABLE_SIZE];
  obj_attribute_node *attribute_lists[2];
  elf_sdt_note *sdt_notes;
  elf_host_shdr **group_headers;
  int32_t group_count;   // 0 = not scanned, -1 = none
  uint32_t next_group_probe;
  uint32_t symtab_index;
  uint32_t dynsym_index;
  uint32_t versym_index;
  uint32_t verdef_index;
  uint32_t verneed_index;
  unsigned int kind : 6;
  unsigned int dyn_lib_class : 4;
  unsigned int has_mbind_sections : 1;
  unsigned int has_ifunc_symbols : 1;
  unsigned int has_unique_symbols : 1;
  unsigned int has_no_copy_on_protected : 1;
  unsigned int unordered_symbols : 1;
  // The sections whose header type is typed_sections_type, gathered once for
  // the secondary-relocation passes (typed_sections_of: the section count
  // when gathered, 0 = not gathered).
  asection **typed_sections;
  uint32_t typed_sections_count;
  uint32_t typed_sections_type;
  uint32_t typed_sections_of;
  elf_core_data *core_part;
  elf_output_data *output_part;
};

struct elf_reloc_data {
  elf_host_shdr *header;
  uint32_t count;
  uint32_t section_index;
  elf_link_entry **symbol_entries;   // an output's: the global of each relocation
};

// What the link editor keeps per section.  Reading and copying a file
// never needs it, so it is made only on first use (see
// _xol_elf_section_link_part) and is null otherwise.
struct elf_section_link_data {
  int32_t dynamic_symbol_index;
  elf_host_rela *kept_relocs;
  void *backend_dynamic_relocs;
  asection *dynamic_reloc_section;
  asection *eh_frame_entry;
};

struct elf_private_section_data {
  elf_host_shdr header;
  elf_reloc_data rel;
  elf_reloc_data rela;
  uint32_t elf_index;
  asection *link_order_target;
  const char *group_name;
  asection *group_section;
  asection *next_in_group;
  // The FDEs that describe this code section, chained by the .eh_frame
  // parse; held here so that marking them makes no link state.
  void *eh_frame_chain;
  void *section_info;
  elf_section_link_data *link_part;
};

// The canonical symbol of an ELF descriptor.
struct elf_symbol_record {
  asymbol symbol;
  elf_host_sym internal_elf_sym;
  uint16_t version;
};

/* ------------------------------------------------------------------ */
/* Class size records.                                                  */

typedef void (*elf_checksum_process)(const void *bytes, size_t length, void *arg);

struct elf_class_size_info {
  uint8_t ehdr_size;
  uint8_t phdr_size;
  uint8_t shdr_size;
  uint8_t rel_entry_size;
  uint8_t rela_entry_size;
  uint8_t sym_entry_size;
  uint8_t dyn_entry_size;
  uint8_t note_header_size;
  uint8_t hash_entry_size;
  uint8_t relocs_per_external;
  uint8_t arch_bits;
  uint8_t file_align_log2;
  uint8_t class_byte;
  uint8_t version_byte;

  int (*write_out_phdrs)(xol *d, const elf_host_phdr *phdrs, unsigned int count);
  bool (*write_shdrs_and_ehdr)(xol *d);
  bool (*checksum_contents)(xol *d, elf_checksum_process process, void *arg);
  void (*write_relocs)(xol *d, asection *sec, void *failed);
  bool (*swap_symbol_in)(xol *d, const void *ext, const void *ext_shndx, elf_host_sym *dst);
  void (*swap_symbol_out)(xol *d, const elf_host_sym *src, void *ext, void *ext_shndx);
  bool (*slurp_reloc_table)(xol *d, asection *sec, asymbol **symbols, bool dynamic);
  long (*slurp_symbol_table)(xol *d, asymbol **symptrs, bool dynamic);
  void (*swap_dyn_in)(xol *d, const void *src, elf_host_dyn *dst);
  void (*swap_dyn_out)(xol *d, const elf_host_dyn *src, void *dst);
  void (*swap_reloc_in)(xol *d, const unsigned char *src, elf_host_rela *dst);
  void (*swap_reloc_out)(xol *d, const elf_host_rela *src, unsigned char *dst);
  void (*swap_reloca_in)(xol *d, const unsigned char *src, elf_host_rela *dst);
  void (*swap_reloca_out)(xol *d, const elf_host_rela *src, unsigned char *dst);
};

/* ------------------------------------------------------------------ */
/* Special-section tables.                                              */

struct elf_special_section {
  const char *prefix;
  int32_t prefix_length;
  int32_t suffix_length;   // 0 exact, -2 exact or ".", other < 0 any, > 0 suffix
  uint32_t type;
  uint64_t section_flags;
};

/* ------------------------------------------------------------------ */
/* The back-end table.                                                  */

// Bits of backend_flag_bits.
enum elf_backend_flag : uint32_t {
  EBF_GATHER_CTORS = 1u << 0,
  EBF_TYPE_CHANGE_DEFAULT = 1u << 1,
  EBF_REL_ALLOWED = 1u << 2,
  EBF_RELA_ALLOWED = 1u << 3,
  EBF_RELA_DEFAULT = 1u << 4,
  EBF_RELA_PLT_AND_COPIES = 1u << 5,
  EBF_RELA_RELOCATABLE_GENERIC = 1u << 6,
  EBF_DYNREL_EXCLUDES_PLT = 1u << 7,
  EBF_SIGN_EXTEND_VMA = 1u << 8,
  EBF_USES_GOT_PLT = 1u << 9,
  EBF_PLT_READ_ONLY = 1u << 10,
  EBF_DEFINE_PLT_SYMBOL = 1u << 11,
  EBF_PLT_UNLOADED = 1u << 12,
  EBF_PLT_ALIGN_SHIFT = 13,
  EBF_PLT_ALIGN_MASK = 0xfu << 13,
  EBF_GC_CAPABLE = 1u << 17,
  EBF_REFCOUNT_CAPABLE = 1u << 18,
  EBF_DEFINE_GOT_SYMBOL = 1u << 19,
  EBF_USES_DYNBSS = 1u << 20,
  EBF_USES_DYNRELRO = 1u << 21,
  EBF_ZERO_P_PADDR = 1u << 22,
  EBF_AVOID_PAGE_SHARING = 1u << 23,
  EBF_DEFAULT_EXEC_STACK = 1u << 24,
  EBF_KEEPS_RAW_SIZE = 1u << 25,
  EBF_PROTECTED_DATA_EXTERNAL = 1u << 26,
  EBF_RENUMBER_DYNSYMS_ALWAYS = 1u << 27,
  EBF_LINUX_PRPSINFO32_16BIT_IDS = 1u << 28,
  EBF_LINUX_PRPSINFO64_16BIT_IDS = 1u << 29
};
inline constexpr uint32_t ELF_GENERIC_BACKEND_FLAGS = 0x1184038u;

typedef bool (*elf_info_to_howto_fn)(xol *d, xol_reloc_entry *reloc, elf_host_rela *rela);
typedef asection *(*elf_gc_mark_hook_fn)(asection *sec, xol_link_context *info,
                                         elf_host_rela *rel, elf_link_entry *h,
                                         elf_host_sym *sym);
typedef int (*elf_symbol_writer_fn)(void *finfo, const char *name, elf_host_sym *sym,
                                    asection *sec, elf_link_entry *h);
typedef void (*elf_link_order_reporter_fn)(const char *fmt, ...);

struct elf_backend_table {
  /* What the core asks of every ELF target (first, where the core finds
     it).  */
  const xol_elf_hooks *core_hooks;

  /* Constants.  */
  uint32_t target_arch;
  uint32_t target_kind;
  uint32_t os_flavour;
  uint32_t machine_code;
  uint32_t os_abi;
  uint64_t max_page_size;
  uint64_t min_page_size;
  uint64_t common_page_size;
  uint64_t relro_page_size;
  uint32_t dynamic_section_flags;
  const void *arch_private;

  /* Reading and writing files.  */
  elf_info_to_howto_fn info_to_howto;
  elf_info_to_howto_fn info_to_howto_rel;
  bool (*global_symbol_test)(xol *d, asymbol *sym);
  bool (*object_p_hook)(xol *d);
  void (*symbol_processing)(xol *d, elf_symbol_record *sym);
  void (*symtab_read_hook)(xol *d, elf_symbol_record *syms, unsigned int count);
  uint8_t (*output_symbol_type)(elf_host_sym *sym, uint8_t type);
  elf_link_entry *(*archive_symbol_lookup)(xol *input, xol_link_context *info,
                                           const char *name);
  bool (*local_section_sym_names)(xol *d);
  bool (*section_write_hook)(xol *d, elf_host_shdr *hdr);
  bool (*section_from_shdr)(xol *d, elf_host_shdr *hdr, const char *name, int index);
  bool (*section_flags_hook)(const elf_host_shdr *hdr);
  const elf_special_section *(*get_sec_type_attr)(xol *d, asection *sec);
  bool (*section_from_phdr)(xol *d, elf_host_phdr *phdr, int index, const char *stem);
  bool (*fake_sections)(xol *d, elf_host_shdr *hdr, asection *sec);
  bool (*section_from_xol_section)(xol *d, asection *sec, int *index);

  /* Linking.  */
  bool (*add_symbol_hook)(xol *input, xol_link_context *info, elf_host_sym *sym,
                          const char **name, uint32_t *flags, asection **sec,
                          xol_vma *value);
  int (*link_output_symbol_hook)(xol_link_context *info, const char *name, elf_host_sym *sym,
                                 asection *input_sec, elf_link_entry *h);
  bool (*create_dynamic_sections)(xol *d, xol_link_context *info);
  bool (*omit_section_dynsym)(xol *output, xol_link_context *info, asection *sec);
  bool (*relocs_compatible)(const xol_target *input, const xol_target *output);
  bool (*check_relocs)(xol *input, xol_link_context *info, asection *sec,
                       const elf_host_rela *relocs);
  bool (*post_add_symbols_check)(xol *input, xol_link_context *info);
  bool (*notice_as_needed)(xol *input, xol_link_context *info, int action);
  bool (*adjust_dynamic_symbol)(xol_link_context *info, elf_link_entry *h);
  bool (*always_size_sections)(xol *output, xol_link_context *info);
  bool (*size_dynamic_sections)(xol *output, xol_link_context *info);
  void (*spare_hook_a)(void);
  void (*init_index_section)(xol *output, xol_link_context *info);
  int (*relocate_section)(xol *output, xol_link_context *info, xol *input,
                          asection *input_sec, unsigned char *contents,
                          elf_host_rela *relocs, elf_host_sym *local_syms,
                          asection **local_sections);
  bool (*finish_dynamic_symbol)(xol *output, xol_link_context *info, elf_link_entry *h,
                                elf_host_sym *sym);
  bool (*finish_dynamic_sections)(xol *output, xol_link_context *info);
  void (*write_start_hook)(xol *d);
  bool (*final_write_processing)(xol *d);
  int (*additional_program_headers)(xol *d, xol_link_context *info);
  bool (*segment_map_hook)(xol *d, xol_link_context *info);
  bool (*modify_headers)(xol *d, xol_link_context *info);
  bool (*non_load_phdr_ok)(xol *d, elf_host_phdr *phdrs, unsigned int count);
  void (*gc_keep)(xol_link_context *info);
  bool (*gc_mark_dynamic_ref_symbol)(elf_link_entry *h, void *info);
  elf_gc_mark_hook_fn gc_mark_hook;
  bool (*gc_mark_extra_sections)(xol_link_context *info, elf_gc_mark_hook_fn hook);
  bool (*init_file_header)(xol *d, xol_link_context *info);
  const char *(*print_symbol_extra)(xol *d, void *stream, asymbol *sym);
  bool (*output_arch_local_syms)(xol *output, xol_link_context *info, void *finfo,
                                 elf_symbol_writer_fn writer);
  bool (*output_extra_syms)(xol *output, xol_link_context *info, void *finfo,
                            elf_symbol_writer_fn writer);
  unsigned int (*implib_symbol_filter)(xol *output, xol_link_context *info, asymbol **syms,
                                       long count);
  void (*copy_indirect_symbol)(xol_link_context *info, elf_link_entry *dir,
                               elf_link_entry *ind);
  void (*hide_symbol)(xol_link_context *info, elf_link_entry *h, bool force_local);
  bool (*fixup_symbol)(xol_link_context *info, elf_link_entry *h);
  void (*merge_symbol_attribute)(elf_link_entry *h, elf_host_sym *sym, bool definition,
                                 bool dynamic);
  const char *(*dynamic_tag_name)(uint64_t tag);
  bool (*undefined_symbol_ok)(elf_link_entry *h);
  bool (*emit_relocs)(xol *output, asection *input_sec, elf_host_shdr *input_rel_hdr,
                      elf_host_rela *relocs, elf_link_entry **entries);
  void (*relocs_adjusted_hook)(asection *sec, elf_reloc_data *rel);
  unsigned int (*output_reloc_count)(xol_link_context *info, asection *input_sec);
  unsigned int (*extra_reloc_count)(asection *input_sec);
  bool (*relocs_sortable)(asection *output_sec);

  /* Notes, relocation classes, .eh_frame, symbols, attributes, properties. */
  bool (*grok_prstatus)(xol *d, elf_host_note *note);
  bool (*grok_psinfo)(xol *d, elf_host_note *note);
  bool (*freebsd_prstatus_reader)(xol *d, elf_host_note *note);
  char *(*write_core_note)(xol *d, char *buf, int *bufsiz, int note_type, ...);
  uint32_t (*section_flag_lookup)(const char *name);
  int (*reloc_type_class)(const xol_link_context *info, const asection *rel_sec,
                          const elf_host_rela *rela);
  bool (*discard_info)(xol *input, reloc_cookie *cookie, xol_link_context *info);
  bool (*discarded_relocs_ignored)(asection *sec);
  unsigned int (*action_discarded)(asection *sec);
  unsigned int (*eh_frame_address_size)(xol *d, const asection *sec);
  bool (*eh_frame_relative_ok)(xol *input, xol_link_context *info, asection *eh_frame);
  bool (*eh_frame_lsda_relative_ok)(xol *input, xol_link_context *info, asection *eh_frame);
  uint8_t (*encode_eh_address)(xol *output, xol_link_context *info, asection *osec,
                               xol_vma offset, asection *loc_sec, xol_vma loc_offset,
                               xol_vma *encoded);
  bool (*section_writer)(xol *output, xol_link_context *info, asection *sec,
                         unsigned char *contents);
  void (*spare_hook_b)(void);
  void (*spare_hook_c)(void);
  const void *spare_pointer;
  xol *(*from_remote_memory)(xol *templ, xol_vma ehdr_vma, xol_size_type size,
                             xol_vma *loadbase,
                             int (*read_memory)(xol_vma vma, unsigned char *buf,
                                                xol_size_type size));
  bool (*core_find_build_id)(xol *core, xol_vma offset);
  xol_vma (*plt_entry_address)(xol_vma index, const asection *plt,
                               const xol_reloc_entry *rel);
  bool (*common_definition)(elf_host_sym *sym);
  unsigned int (*common_section_index)(asection *sec);
  asection *(*common_section)(asection *sec);
  bool (*merge_symbol)(elf_link_entry *h, const elf_host_sym *sym, asection **psec,
                       bool newdef, bool olddef, xol *oldxol, const asection *oldsec);
  bool (*hash_symbol)(elf_link_entry *h);
  void (*hashed_symbol_note)(elf_link_entry *h, uint64_t value);
  bool (*is_function_type)(unsigned int type);
  xol_size_type (*maybe_function_sym)(const asymbol *sym, asection *sec, xol_vma *code_off);
  asection *(*plt_get_reloc_section)(xol *d, const char *name);
  bool (*special_section_fields_hook)(const xol *input, xol *output,
                                      const elf_host_shdr *isection,
                                      elf_host_shdr *osection);
  elf_link_order_reporter_fn link_order_error_reporter;
  const char *plt_reloc_section_name;
  uint32_t alt_machine_code_1;
  uint32_t alt_machine_code_2;
  const elf_class_size_info *class_size_info;
  const elf_special_section *special_sections;
  uint64_t got_reserved_bytes;
  xol_vma (*got_elt_size)(xol *d, xol_link_context *info, elf_link_entry *h, xol *input,
                          unsigned long symndx);
  const char *attr_vendor_name;
  const char *attr_section_name;
  int (*obj_attrs_arg_type)(int vendor, unsigned int tag);
  uint32_t attr_section_type;
  int (*attr_write_order)(int position);
  bool (*attr_unknown_tag)(xol *d, int tag);
  program_property_kind (*parse_gnu_properties)(xol *d, unsigned int type,
                                                const unsigned char *data,
                                                unsigned int datasz);
  bool (*merge_gnu_properties)(xol_link_context *info, xol *first, xol *other,
                               program_property *aprop, program_property *bprop);
  xol *(*link_setup_gnu_properties)(xol_link_context *info);
  void (*link_fixup_gnu_properties)(xol_link_context *info, program_property_node **head);
  uint8_t (*eh_frame_compact_encoding)(xol *output);
  unsigned int (*no_unwind_opcode)(xol *d);
  unsigned int (*special_symbol_shndx)(xol *d, asymbol *sym);
  bool (*init_secondary_reloc_section)(xol *d, elf_host_shdr *hdr, const char *name,
                                       unsigned int index);
  bool (*slurp_secondary_reloc_section)(xol *d, asection *sec, asymbol **symbols,
                                        bool dynamic);
  bool (*write_secondary_reloc_section)(xol *d, asection *sec);
  uint32_t tls_segment_align;
  uint32_t stack_segment_align;
  uint64_t strtab_section_flags;
  uint32_t backend_flag_bits;
};

/* ------------------------------------------------------------------ */
/* Accessors.                                                           */

inline elf_private_data *elf_private(const xol *d) {
  return static_cast<elf_private_data *>(d->backend_data);
}
inline elf_private_section_data *elf_section_private(const asection *sec) {
  return static_cast<elf_private_section_data *>(sec->backend_data);
}
// The link state of SEC, or null when none was made.
inline elf_section_link_data *elf_section_link_part(const asection *sec) {
  elf_private_section_data *esd = elf_section_private(sec);
  return esd ? esd->link_part : nullptr;
}
inline const elf_backend_table *elf_backend(const xol *d) {
  return static_cast<const elf_backend_table *>(d->target->backend_table);
}
inline const elf_class_size_info *elf_class_sizes(const xol *d) {
  return elf_backend(d)->class_size_info;
}
inline elf_host_ehdr *elf_file_header(const xol *d) { return &elf_private(d)->file_header; }
inline bool elf_backend_flag(const elf_backend_table *be, uint32_t bit) {
  return (be->backend_flag_bits & bit) != 0;
}
inline unsigned elf_backend_plt_align_log2(const elf_backend_table *be) {
  return (be->backend_flag_bits & EBF_PLT_ALIGN_MASK) >> EBF_PLT_ALIGN_SHIFT;
}
inline bool xol_is_elf(const xol *d) {
  return d && d->target && d->target->file_flavour == xol_target_elf_flavour;
}

/* r_info helpers.  */
inline constexpr uint64_t elf64_r_info(uint64_t sym, uint64_t type) {
  return (sym << 32) + (type & 0xffffffffu);
}
inline constexpr uint64_t elf64_r_sym(uint64_t info) { return info >> 32; }
inline constexpr uint32_t elf64_r_type(uint64_t info) {
  return static_cast<uint32_t>(info & 0xffffffffu);
}
inline constexpr uint64_t elf32_r_info(uint64_t sym, uint64_t type) {
  return ((sym << 8) + (type & 0xff)) & 0xffffffffu;
}
inline constexpr uint64_t elf32_r_sym(uint64_t info) { return (info & 0xffffffffu) >> 8; }
inline constexpr uint32_t elf32_r_type(uint64_t info) {
  return static_cast<uint32_t>(info & 0xff);
}

/* ------------------------------------------------------------------ */
/* Functions.                                                          */

XOL_BEGIN_DECLS

/* --- Records and swapping --- */
XOL_API extern const elf_class_size_info _xol_elf64_size_info;
XOL_API extern const elf_class_size_info _xol_elf32_size_info;

XOL_API bool xol_elf64_swap_symbol_in(xol *d, const void *ext, const void *ext_shndx,
                                      elf_host_sym *dst);
XOL_API bool xol_elf32_swap_symbol_in(xol *d, const void *ext, const void *ext_shndx,
                                      elf_host_sym *dst);
XOL_API void xol_elf64_swap_symbol_out(xol *d, const elf_host_sym *src, void *ext,
                                       void *ext_shndx);
XOL_API void xol_elf32_swap_symbol_out(xol *d, const elf_host_sym *src, void *ext,
                                       void *ext_shndx);
XOL_API void xol_elf64_swap_phdr_in(xol *d, const void *src, elf_host_phdr *dst);
XOL_API void xol_elf32_swap_phdr_in(xol *d, const void *src, elf_host_phdr *dst);
XOL_API void xol_elf64_swap_phdr_out(xol *d, const elf_host_phdr *src, void *dst);
XOL_API void xol_elf32_swap_phdr_out(xol *d, const elf_host_phdr *src, void *dst);
XOL_API void xol_elf64_swap_reloc_in(xol *d, const unsigned char *src, elf_host_rela *dst);
XOL_API void xol_elf32_swap_reloc_in(xol *d, const unsigned char *src, elf_host_rela *dst);
XOL_API void xol_elf64_swap_reloc_out(xol *d, const elf_host_rela *src, unsigned char *dst);
XOL_API void xol_elf32_swap_reloc_out(xol *d, const elf_host_rela *src, unsigned char *dst);
XOL_API void xol_elf64_swap_reloca_in(xol *d, const unsigned char *src, elf_host_rela *dst);
XOL_API void xol_elf32_swap_reloca_in(xol *d, const unsigned char *src, elf_host_rela *dst);
XOL_API void xol_elf64_swap_reloca_out(xol *d, const elf_host_rela *src, unsigned char *dst);
XOL_API void xol_elf32_swap_reloca_out(xol *d, const elf_host_rela *src, unsigned char *dst);
XOL_API void xol_elf64_swap_dyn_in(xol *d, const void *src, elf_host_dyn *dst);
XOL_API void xol_elf32_swap_dyn_in(xol *d, const void *src, elf_host_dyn *dst);
XOL_API void xol_elf64_swap_dyn_out(xol *d, const elf_host_dyn *src, void *dst);
XOL_API void xol_elf32_swap_dyn_out(xol *d, const elf_host_dyn *src, void *dst);
void _xol_elf_swap_verdef_in(xol *d, const void *src, elf_host_verdef *dst);
void _xol_elf_swap_verdef_out(xol *d, const elf_host_verdef *src, void *dst);
void _xol_elf_swap_verdaux_in(xol *d, const void *src, elf_host_verdaux *dst);
void _xol_elf_swap_verdaux_out(xol *d, const elf_host_verdaux *src, void *dst);
void _xol_elf_swap_verneed_in(xol *d, const void *src, elf_host_verneed *dst);
void _xol_elf_swap_verneed_out(xol *d, const elf_host_verneed *src, void *dst);
void _xol_elf_swap_vernaux_in(xol *d, const void *src, elf_host_vernaux *dst);
void _xol_elf_swap_vernaux_out(xol *d, const elf_host_vernaux *src, void *dst);
void _xol_elf_swap_versym_in(xol *d, const void *src, uint16_t *dst);
void _xol_elf_swap_versym_out(xol *d, const uint16_t *src, void *dst);
XOL_API bool xol_elf64_checksum_contents(xol *d, elf_checksum_process process, void *arg);
XOL_API bool xol_elf32_checksum_contents(xol *d, elf_checksum_process process, void *arg);

/* --- Recognisers and section headers --- */
XOL_API xol_cleanup_routine xol_elf64_object_p(xol *d);
XOL_API xol_cleanup_routine xol_elf32_object_p(xol *d);
XOL_API bool xol_elf_allocate_object(xol *d, size_t size, uint32_t kind);
XOL_API bool xol_elf_make_object(xol *d);
XOL_API char *xol_elf_get_str_section(xol *d, unsigned int shindex);
XOL_API bool xol_section_from_shdr(xol *d, unsigned int shindex);
bool _xol_elf_setup_sections(xol *d);
// _xol_elf_setup_sections (CHECK) in one walk with moving the entries of
// section_headers out of BLOCK, the heap block of COUNT headers that the
// recogniser made sections from: each goes to the header copy of its
// section when the two agree (a group's member list moves with it), else
// to an arena copy; relocation parts and group lists follow.  Entries in
// RUN, RUN_COUNT arena headers, stay unless a section made from one takes
// it as its own copy.  1: done, 0: a check failed, -1: out of memory.
int _xol_elf_setup_and_settle(xol *d, elf_host_shdr *block, uint32_t count, elf_host_shdr *run,
                              uint32_t run_count, bool check);
// A heap block for COUNT section headers while a file's sections are made
// from them: the one block kept from file to file (its pages are fetched
// once, not once a file), or one of its own while that is in use or when
// it would be too big to keep.  Null: out of memory.
elf_host_shdr *_xol_elf_take_header_block(uint64_t count);
// Gives back BLOCK from _xol_elf_take_header_block (null: nothing).
void _xol_elf_give_header_block(elf_host_shdr *block);
// xol_section_from_shdr for header SHINDEX, met in the walk over the
// headers that makes the sections of a file being recognised: headers that
// only make a section, and relocation headers that join their target's
// relocation part at once (symbol table recorded, target made, part free),
// take a short way.
bool _xol_elf_section_from_shdr_in_walk(xol *d, unsigned int shindex);
// While D's sections are made from its headers, of which none is an
// extended index table (null: no longer), a symbol table does not look
// for one.
void _xol_elf_without_extended_index(const xol *d);
// While D's sections are made from its headers, those in BLOCK of COUNT
// being the heap block (null D: no longer), the sections made are listed
// for _xol_elf_setup_and_settle, which then visits only those it has
// anything to do for.
void _xol_elf_list_made_sections(const xol *d, const elf_host_shdr *block, uint32_t count);
// That list: the sections made from D's headers that the settling walk
// has anything to do for, in the order they are made.  Not listed: the
// sections of the walk's plain headers (those that only make a section,
// PLAIN being the one in hand), whose headers move to their copies at once
// but for debugging sections, if allocated (a debugging section never is)
// and not ordered by another.  MADE: the sections made; OWNER is null
// once the list cannot be used (a section made before, a relocation part
// read into the block, or no room for the list).
struct elf_made_sections {
  const xol *owner = nullptr;
  uintptr_t block_at = 0, block_bytes = 0;
  asection **at = nullptr;
  uint32_t used = 0, room = 0;
  uint32_t made = 0;
  uint32_t plain = UINT32_MAX;
  ~elf_made_sections();
  void note(asection *sec) {
    if (used == room && !grow())
      return;
    at[used++] = sec;
  }
  // Doubles the room; false: none (the list is given up).
  bool grow();
  void give_up() {
    owner = nullptr;
    block_bytes = 0;
  }
};
extern elf_made_sections _xol_elf_made_sections;
// While D's sections are made from its headers (null: no longer), group
// signature symbols are read a window at a time.
void _xol_elf_read_signatures_for(xol *d);
// xol_elf_get_elf_syms of the one symbol INDEX of table H into DST, from
// that window when there is one.
elf_host_sym *_xol_elf_get_signature_sym(xol *d, elf_host_shdr *h, size_t index,
                                         elf_host_sym *dst);
XOL_API bool is_debuginfo_file(xol *d);
// Once IN's sections are written out: the pages of its held file that
// only that read go back (all but the ELF header and the symbol and
// string tables, whose names are read to the end).
void _xol_elf_give_back_written(xol *in);

/* --- Sections from headers --- */
bool _xol_elf_make_section_from_shdr(xol *d, elf_host_shdr *hdr, const char *name,
                                     int shindex);
const elf_special_section *_xol_elf_get_special_section(const char *name,
                                                        const elf_special_section *table,
                                                        unsigned int rela);
const elf_special_section *_xol_elf_get_sec_type_attr(xol *d, asection *sec);
bool _xol_elf_new_section_hook(xol *d, asection *sec);
// The link state of SEC, made zeroed on the owner's arena on first use;
// null when SEC has no ELF data or memory runs out.
elf_section_link_data *_xol_elf_section_link_part(asection *sec);
bool xol_elf_is_group_section(xol *d, const asection *sec);
const char *xol_elf_group_name(xol *d, const asection *sec);
char *convert_zdebug_to_debug(xol *d, const char *name);
char *convert_debug_to_zdebug(xol *d, const char *name);

/* --- Printing, lines, close, generic targets --- */
bool _xol_elf_print_private_xol_data(xol *d, void *stream);
void *_xol_elf_get_lineno(xol *d, asymbol *sym);
bool _xol_elf_set_arch_mach(xol *d, int arch, unsigned long mach);
bool _xol_elf_find_nearest_line(xol *d, asymbol **symbols, asection *sec, xol_vma offset,
                                const char **file, const char **function,
                                unsigned int *line, unsigned int *discriminator);
bool _xol_elf_find_line(xol *d, asymbol **symbols, asymbol *sym, const char **file,
                        unsigned int *line);
bool _xol_elf_find_inliner_info(xol *d, const char **file, const char **function,
                                unsigned int *line);
bool _xol_elf_close_and_cleanup(xol *d);
XOL_API xol *xol_elf_xol_from_remote_memory(xol *templ, xol_vma ehdr_vma,
                                            xol_size_type size, xol_vma *loadbase,
                                            int (*read_memory)(xol_vma vma,
                                                               unsigned char *buf,
                                                               xol_size_type size));
xol *_xol_elf64_xol_from_remote_memory(xol *templ, xol_vma ehdr_vma, xol_size_type size,
                                       xol_vma *loadbase,
                                       int (*read_memory)(xol_vma, unsigned char *,
                                                          xol_size_type));
xol *_xol_elf32_xol_from_remote_memory(xol *templ, xol_vma ehdr_vma, xol_size_type size,
                                       xol_vma *loadbase,
                                       int (*read_memory)(xol_vma, unsigned char *,
                                                          xol_size_type));
bool elf_generic_info_to_howto(xol *d, xol_reloc_entry *reloc, elf_host_rela *rela);
bool elf_generic_info_to_howto_rel(xol *d, xol_reloc_entry *reloc, elf_host_rela *rela);
bool elf64_generic_link_add_symbols(xol *d, xol_link_context *info);
bool elf32_generic_link_add_symbols(xol *d, xol_link_context *info);

/* Section-type names for messages and dumps.  */
XOL_API extern const char *const xol_elf_section_type_names[];

/* --- ELF symbols, versions and relocations --- */
long xol_elf64_slurp_symbol_table(xol *d, asymbol **symptrs, bool dynamic);
long xol_elf32_slurp_symbol_table(xol *d, asymbol **symptrs, bool dynamic);
long _xol_elf_get_symtab_upper_bound(xol *d);
long _xol_elf_get_dynamic_symtab_upper_bound(xol *d);
long _xol_elf_canonicalize_symtab(xol *d, asymbol **array);
/* The local symbols of D that are neither section nor file symbols, in
   file order, into ARRAY (room for the whole table); -2 when the back end
   must see the whole table (read it with the target's reader then).  */
long _xol_elf_read_copied_locals(xol *d, asymbol **array);
long _xol_elf_canonicalize_dynamic_symtab(xol *d, asymbol **array);
asymbol *_xol_elf_make_empty_symbol(xol *d);
void _xol_elf_get_symbol_info(xol *d, asymbol *sym, xol_symbol_summary *info);
const char *_xol_elf_get_symbol_version_string(xol *d, asymbol *sym,
                                               bool base_version,
                                               bool *hidden);
bool _xol_elf_is_local_label_name(xol *d, const char *name);
long _xol_elf_get_synthetic_symtab(xol *d, long symcount, asymbol **syms,
                                   long dynsymcount, asymbol **dynsyms,
                                   asymbol **ret);
elf_host_sym *xol_elf_get_elf_syms(xol *d, elf_host_shdr *symtab_hdr,
                                   size_t symcount, size_t symoffset,
                                   elf_host_sym *intsym_buf,
                                   void *extsym_buf,
                                   unsigned char *extshndx_buf);
const char *xol_elf_sym_name(xol *d, elf_host_shdr *symtab_hdr,
                             elf_host_sym *isym, asection *sym_sec);
bool _xol_elf_slurp_version_tables(xol *d, bool default_imported_symver);
bool _xol_elf_is_function_type(unsigned int type);
/* The answers the core asks of ELF descriptors (elf-hooks.cpp).  */
extern const xol_elf_hooks _xol_elf_core_hooks;

xol_size_type _xol_elf_maybe_function_sym(const asymbol *sym, asection *sec,
                                          xol_vma *code_off);
bool xol_elf64_slurp_reloc_table(xol *d, asection *sec, asymbol **symbols,
                                 bool dynamic);
bool xol_elf32_slurp_reloc_table(xol *d, asection *sec, asymbol **symbols,
                                 bool dynamic);
void xol_elf64_write_relocs(xol *d, asection *sec, void *failed);
void xol_elf32_write_relocs(xol *d, asection *sec, void *failed);
long _xol_elf_get_reloc_upper_bound(xol *d, asection *sec);
long _xol_elf_canonicalize_reloc(xol *d, asection *sec,
                                 xol_reloc_entry **relptr, asymbol **symbols);
long _xol_elf_get_dynamic_reloc_upper_bound(xol *d);
long _xol_elf_canonicalize_dynamic_reloc(xol *d, xol_reloc_entry **relptr,
                                         asymbol **dynsyms);
int _xol_elf_reloc_type_class(const xol_link_context *info,
                              const asection *rel_sec,
                              const elf_host_rela *rela);
asection *_xol_elf_plt_get_reloc_section(xol *d, const char *name);
bool _xol_elf_init_secondary_reloc_section(xol *d, elf_host_shdr *hdr,
                                           const char *name,
                                           unsigned int index);
bool _xol_elf_slurp_secondary_reloc_section(xol *d, asection *sec,
                                            asymbol **symbols, bool dynamic);
bool _xol_elf_write_secondary_reloc_section(xol *d, asection *sec);
xol_reloc_status xol_elf_generic_reloc(xol *d, xol_reloc_entry *reloc,
                                       asymbol *symbol, void *data,
                                       asection *input_section, xol *output,
                                       char **error_message);
xol_reloc_status _xol_elf_rel_vtable_reloc_fn(xol *d, xol_reloc_entry *reloc,
                                              asymbol *symbol, void *data,
                                              asection *input_section,
                                              xol *output,
                                              char **error_message);

// The 32-slot cache of host symbols by symbol index used by relocation
// scans; a zeroed cache is ready for use.
#define ELF_RELOC_SYM_CACHE_SIZE 32
struct elf_reloc_sym_cache {
  xol *owner;
  uint64_t indices[ELF_RELOC_SYM_CACHE_SIZE];
  elf_host_sym symbols[ELF_RELOC_SYM_CACHE_SIZE];
};
elf_host_sym *xol_sym_from_r_symndx(elf_reloc_sym_cache *cache, xol *d, unsigned long index);
bool _xol_elf_validate_reloc(xol *d, xol_reloc_entry *reloc);
bool _xol_elf_init_reloc_shdr(xol *d, elf_reloc_data *reldata, const char *sec_name,
                              bool use_rela, bool delay_name);
bool _xol_elf_set_reloc_sh_name(xol *d, elf_host_shdr *hdr, const char *sec_name,
                                bool use_rela);
elf_host_shdr *_xol_elf_single_rel_hdr(asection *sec);
void _xol_elf_no_info_to_howto(xol *d, xol_reloc_entry *reloc, elf_host_rela *rela);
/* Where SEC's bytes go in the output: its output section's address (0
   without one) plus its offset there.  */
inline xol_vma _xol_elf_output_address(const asection *sec) {
  return (sec->out_section ? sec->out_section->vma : 0) + sec->out_offset;
}
/* _xol_elf_rela_local_sym for the STT_SECTION symbol SYM of merged section
   SEC: its place, with the addend of REL moved to the kept copy of the
   bytes it names.  */
[[gnu::noinline]] inline xol_vma _xol_elf_rela_merged_section_sym(xol *d, elf_host_sym *sym,
                                                                  asection *sec,
                                                                  elf_host_rela *rel) {
  xol_vma relocation = _xol_elf_output_address(sec) + sym->value;
  asection *msec = sec;
  rel->addend = (int64_t)_xol_merged_section_offset(
      d, &msec, static_cast<merge_section_info *>(elf_section_private(sec)->section_info),
      sym->value + (xol_vma)rel->addend);
  if (msec != sec && (sec->flags & SF_EXCLUDE))
    sec->kept_copy = msec;
  rel->addend -= (int64_t)relocation;
  rel->addend += (int64_t)_xol_elf_output_address(msec);
  return relocation;
}
/* Inline: the relocation loops call it for every relocation against a
   local symbol.  */
inline xol_vma _xol_elf_rela_local_sym(xol *d, elf_host_sym *sym, asection **psec,
                                       elf_host_rela *rel) {
  asection *sec = *psec;
  if (__builtin_expect((sec->flags & SF_MERGE) != 0, 0) && ELF_ST_TYPE(sym->info) == STT_SECTION &&
      sec->info_kind == SEC_INFO_MERGE)
    return _xol_elf_rela_merged_section_sym(d, sym, sec, rel);
  return _xol_elf_output_address(sec) + sym->value;
}
xol_vma _xol_elf_rel_local_sym(xol *d, elf_host_sym *sym, asection **psec, xol_vma addend);
xol_vma _xol_elf_section_offset(xol *d, xol_link_context *info, asection *sec,
                                xol_vma offset);

/* --- Notes, core files and program properties (elf-notes, elf-core,
       elf-properties) --- */
struct elf_sdt_note {
  elf_sdt_note *next;
  uint64_t size;
  unsigned char data[];
};
struct program_property_node {
  program_property_node *next;
  program_property property;
};
bool elf_parse_notes(xol *d, char *buf, xol_size_type size, xol_file_ptr offset,
                     xol_size_type align);
bool elfobj_grok_gnu_note(xol *d, elf_host_note *note);
bool _xol_elfcore_make_pseudosection(xol *d, const char *name, size_t size,
                                     xol_file_ptr filepos);
char *_xol_elfcore_strndup(xol *d, const char *start, size_t max);
bool elfcore_grok_note(xol *d, elf_host_note *note);
bool elfcore_grok_freebsd_note(xol *d, elf_host_note *note);
bool elfcore_grok_netbsd_note(xol *d, elf_host_note *note);
bool elfcore_grok_openbsd_note(xol *d, elf_host_note *note);
bool elfcore_grok_nto_note(xol *d, elf_host_note *note);
bool elfcore_grok_spu_note(xol *d, elf_host_note *note);
bool elfcore_grok_prstatus(xol *d, elf_host_note *note);
bool elfcore_grok_psinfo(xol *d, elf_host_note *note);
bool elfcore_grok_nto_regs(xol *d, elf_host_note *note, long tid, const char *base);
XOL_API xol_cleanup_routine xol_elf64_core_file_p(xol *d);
XOL_API xol_cleanup_routine xol_elf32_core_file_p(xol *d);
bool xol_elf_mkcorefile(xol *d);
char *xol_elf64_core_file_failing_command(xol *d);
char *xol_elf32_core_file_failing_command(xol *d);
int xol_elf64_core_file_failing_signal(xol *d);
int xol_elf32_core_file_failing_signal(xol *d);
int xol_elf64_core_file_pid(xol *d);
int xol_elf32_core_file_pid(xol *d);
bool xol_elf64_core_file_matches_executable_p(xol *core, xol *exec);
bool xol_elf32_core_file_matches_executable_p(xol *core, xol *exec);
bool _xol_elf64_core_find_build_id(xol *d, xol_vma offset);
bool _xol_elf32_core_find_build_id(xol *d, xol_vma offset);
program_property *_xol_elf_get_property(xol *d, unsigned int type, unsigned int datasz);
bool _xol_elf_parse_gnu_properties(xol *d, elf_host_note *note);
// _xol_elf_link_setup_gnu_properties is declared in core/xol.h.
bool elf_merge_gnu_properties(xol_link_context *info, xol *first, xol *other,
                              program_property *a, program_property *b);
xol_size_type elf_property_note_size(const program_property_node *list, unsigned align);
void elf_write_property_note(xol *d, unsigned char *buf, const program_property_node *list,
                             xol_size_type size, unsigned align);
unsigned int _xol_elf_convert_gnu_property_size(xol *in, xol *out);
void _xol_elf_convert_gnu_properties(xol *in, asection *isec, xol *out, unsigned char **ptr,
                                     xol_size_type *ptr_size);

/* --- The ELF linker's entry points of the target vectors, and the
   defaults of back-end table slots that it gives --- */
XOL_API bool xol_elf_link_add_symbols(xol *d, xol_link_context *info);
XOL_API bool _xol_elf_section_already_linked(xol *d, asection *sec, xol_link_context *info);
XOL_API bool _xol_elf_merge_sections(xol *out, xol_link_context *info);
XOL_API bool xol_elf_lookup_section_flags(xol_link_context *info, xol_flag_info *flaginfo,
                                          asection *sec);
void _xol_elf_link_hide_symbol(xol *out, xol_link_context *info, xol_link_entry *h);
XOL_API bool xol_elf_gc_sections(xol *out, xol_link_context *info);
bool _xol_elf_link_check_relocs(xol *input, xol_link_context *info);
XOL_API bool _xol_elf_link_output_relocs(xol *out, asection *input_sec,
                                         elf_host_shdr *input_rel_hdr, elf_host_rela *relocs,
                                         elf_link_entry **entries);
XOL_API unsigned int _xol_elf_default_action_discarded(asection *sec);
void _xol_elf_link_hash_copy_indirect(xol_link_context *info, elf_link_entry *dir,
                                      elf_link_entry *ind);
void _xol_elf_link_hash_hide_symbol(xol_link_context *info, elf_link_entry *h,
                                    bool force_local);
bool _xol_elf_default_relocs_compatible(const xol_target *in, const xol_target *out);
bool _xol_elf_common_definition(elf_host_sym *sym);
unsigned int _xol_elf_common_section_index(asection *sec);
asection *_xol_elf_common_section(asection *sec);
XOL_API xol_vma _xol_elf_default_got_elt_size(xol *d, xol_link_context *info,
                                              elf_link_entry *h, xol *input,
                                              unsigned long symndx);
XOL_API bool _xol_elf_hash_symbol(elf_link_entry *h);
// The symbols of an import library: the globals that the link's inputs
// define, moved to the front (null after them); returns their number.
long _xol_elf_filter_global_symbols(xol *d, xol_link_context *info, asymbol **syms,
                                    long count);
elf_link_entry *_xol_elf_archive_symbol_lookup(xol *input, xol_link_context *info,
                                               const char *name);
bool _xol_elf_notice_as_needed(xol *input, xol_link_context *info, int action);
// The kept copy of discarded section SEC, or null; SEC's kept copy becomes it.
XOL_API asection *_xol_elf_check_kept_section(asection *sec, xol_link_context *info);
XOL_API bool _xol_elf_omit_section_dynsym_default(xol *out, xol_link_context *info,
                                                  asection *sec);

/* --- Services of the ELF linker the reader calls --- */
// xol_elf_get_dt_soname is declared with the public ELF calls (xol.h).
xol_vma _xol_elf_eh_frame_section_offset(xol *d, xol_link_context *info, asection *sec,
                                         xol_vma offset);

/* --- The ELF linker's defaults of the back-end table's garbage-collection
       and .eh_frame hooks --- */
void _xol_elf_gc_keep(xol_link_context *info);
XOL_API bool xol_elf_gc_mark_dynamic_ref_symbol(elf_link_entry *h, void *info);
asection *_xol_elf_gc_mark_hook(asection *sec, xol_link_context *info, elf_host_rela *rel,
                                elf_link_entry *h, elf_host_sym *sym);
bool _xol_elf_gc_mark_extra_sections(xol_link_context *info, elf_gc_mark_hook_fn hook);
unsigned int _xol_elf_eh_frame_address_size(xol *d, const asection *sec);
bool _xol_elf_can_make_relative(xol *input, xol_link_context *info, asection *eh_frame);
uint8_t _xol_elf_encode_eh_address(xol *out, xol_link_context *info, asection *osec,
                                   xol_vma offset, asection *loc_sec, xol_vma loc_offset,
                                   xol_vma *encoded);
uint8_t _xol_elf_eh_frame_compact_encoding(xol *out);
unsigned int _xol_elf_no_unwind_opcode(xol *d);

XOL_END_DECLS

/* ------------------------------------------------------------------ */
/* Building ELF target vectors.                                         */

// Slots a back end may give its own operation for; null keeps the ELF one.
struct elf_vector_overrides {
  bool (*start_object)(xol *d) = nullptr;
  long (*synthetic_symbols)(xol *d, long symcount, asymbol **syms, long dynsymcount,
                            asymbol **dynsyms, asymbol **ret) = nullptr;
  bool (*local_label_name_test)(xol *d, const char *name) = nullptr;
  const xol_reloc_howto *(*howto_by_code)(xol *d, xol_reloc_code code) = nullptr;
  const xol_reloc_howto *(*howto_by_name)(xol *d, const char *name) = nullptr;
  xol_link_hash_table *(*new_link_table)(xol *out) = nullptr;
  bool (*add_link_symbols)(xol *d, xol_link_context *info) = nullptr;
  bool (*link_final)(xol *out, xol_link_context *info) = nullptr;
  bool (*collect_garbage)(xol *out, xol_link_context *info) = nullptr;
  void (*copy_symbol_type)(xol *d, xol_link_entry *dst, xol_link_entry *src) = nullptr;
  xol_link_entry *(*make_start_stop)(xol_link_context *info, const char *name,
                                     asection *sec) = nullptr;
  bool (*check_link_relocs)(xol *d, xol_link_context *info) = nullptr;
  bool (*relax)(xol *d, asection *sec, xol_link_context *info, bool *again) = nullptr;
  bool (*merge_file_private)(xol *in, xol_link_context *info) = nullptr;
  bool (*print_file_private)(xol *d, void *stream) = nullptr;
  bool (*set_file_private_flags)(xol *d, unsigned int flags) = nullptr;
  bool (*allocate_common)(xol *out, xol_link_context *info, xol_link_entry *h) = nullptr;
  char leading_char = 0;
  uint32_t allowed_file_flags = 0xec1ffu;
  uint32_t allowed_section_flags = 0x3c1a13fu;
};

// Declared here, defined in elf-target.cpp: the generic operations that
// fill the remaining slots of every ELF vector.
namespace xol_elf_vec {
extern const xol_target elf64_template;
extern const xol_target elf32_template;
}  // namespace xol_elf_vec

// Builds an ELF vector for class BITS (64 or 32): every slot holds the ELF
// operation, except those OV gives.  Usable in constant initialisation.
template <unsigned Bits>
constexpr xol_target xol_make_elf_target(const char *name, xol_endian order, uint8_t rank,
                                         const elf_backend_table *backend,
                                         const xol_target *twin,
                                         const elf_vector_overrides &ov);

#include "elf/elf-vector.h"
