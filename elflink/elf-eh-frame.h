// The .eh_frame editor's records, shared by the garbage collector, the
// editor itself and the .eh_frame/.eh_frame_hdr writers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "elflink/elf-link.h"

struct cie_record;

/* One CIE, FDE or terminator of an input .eh_frame section.  */
struct eh_frame_entry_record {
  union {
    struct {
      eh_frame_entry_record *cie_entry;   // the CIE it uses; null: the FDE goes
      eh_frame_entry_record *next_fde;    // next FDE of the same code section
    } fde;
    struct {
      // Not kept yet: its parsed record; merged: the CIE it was merged
      // with; kept: the .eh_frame input section holding it.
      union {
        cie_record *record;
        eh_frame_entry_record *merged_with;
        asection *sec;
      } cie_link;
      uint8_t personality_offset;   // personality pointer from the version byte
      // Bytes of the augmentation string with its NUL, and from its end to
      // the end of the augmentation data.  (A byte each: the parser accepts
      // strings of up to 19 letters and data of up to 255 bytes.)
      uint8_t aug_str_len;
      uint8_t aug_data_len;
      unsigned int gc_marked : 1;
      unsigned int make_lsda_relative : 1;
      unsigned int make_per_encoding_relative : 1;
      unsigned int per_encoding_relative : 1;
      unsigned int per_encoding_aligned8 : 1;
      unsigned int add_fde_encoding : 1;
      unsigned int merged : 1;
    } cie;
  } u;
  uint32_t reloc_index;   // first relocation at or after the entry
  uint32_t size;          // input bytes with the length field, without trailing nops
  uint32_t offset;        // input offset of the length field
  uint32_t new_offset;    // output offset
  uint8_t fde_encoding;
  uint8_t lsda_encoding;
  uint8_t lsda_offset;    // LSDA pointer from the initial location
  unsigned int is_cie : 1;
  unsigned int removed : 1;
  unsigned int add_augmentation_size : 1;
  unsigned int make_relative : 1;
  // Null, or [0] the number of DW_CFA_set_loc ops, then each operand's
  // offset from the initial location (heap).
  uint32_t *set_loc;
};

/* A parsed CIE: what two CIEs are compared by to merge them.  */
struct cie_record {
  uint32_t length;
  uint32_t hash;
  uint8_t version;
  uint8_t local_personality;
  char augmentation[20];
  uint64_t code_align;
  int64_t data_align;
  uint64_t ra_column;
  uint64_t augmentation_size;
  union {
    uint64_t reloc_index;   // while parsing
    elf_link_entry *h;      // a global personality routine
    struct {
      uint32_t owner_id;
      uint32_t index;
    } sym;                  // a local one
  } personality;
  asection *output_sec;
  eh_frame_entry_record *cie_inf;
  uint8_t per_encoding;
  uint8_t lsda_encoding;
  uint8_t fde_encoding;
  uint8_t initial_insn_length;   // 255 stands for 255 or more
  uint8_t can_make_lsda_relative;
  uint8_t initial_instructions[50];
};

/* The editing state of one input .eh_frame section.  */
struct eh_frame_section_record {
  uint32_t count;
  uint32_t last_found;   // the entry the last look-up by offset found
  cie_record *cies;   // heap; kept for final links until the discard step
  eh_frame_entry_record entry[1];
};

inline eh_frame_section_record *eh_frame_record(const asection *sec) {
  if (sec->info_kind != SEC_INFO_EH_FRAME || !elf_section_private(sec))
    return nullptr;
  return static_cast<eh_frame_section_record *>(elf_section_private(sec)->section_info);
}

inline bool eh_entry_is_terminator(const eh_frame_entry_record &e) {
  return !e.is_cie && e.size == 4;
}

/* DW_EH_PE pointer encodings.  */
enum : uint8_t {
  DW_EH_PE_absptr = 0x00,
  DW_EH_PE_udata2 = 0x02,
  DW_EH_PE_udata4 = 0x03,
  DW_EH_PE_udata8 = 0x04,
  DW_EH_PE_sdata2 = 0x0a,
  DW_EH_PE_sdata4 = 0x0b,
  DW_EH_PE_sdata8 = 0x0c,
  DW_EH_PE_signed = 0x08,
  DW_EH_PE_pcrel = 0x10,
  DW_EH_PE_textrel = 0x20,
  DW_EH_PE_datarel = 0x30,
  DW_EH_PE_funcrel = 0x40,
  DW_EH_PE_aligned = 0x50,
  DW_EH_PE_indirect = 0x80,
  DW_EH_PE_omit = 0xff
};

XOL_BEGIN_DECLS
/* --- Parsing and editing --- */
void _xol_elf_parse_eh_frame(xol *d, xol_link_context *info, asection *sec,
                                     reloc_cookie *cookie);
bool _xol_elf_gc_mark_fdes(xol_link_context *info, asection *sec, asection *eh_frame,
                                   elf_gc_mark_hook_fn hook, reloc_cookie *cookie);
bool _xol_elf_discard_section_eh_frame(xol *d, xol_link_context *info,
                                               asection *sec,
                                               bool (*reloc_symbol_deleted_p)(xol_vma,
                                                                              void *),
                                               reloc_cookie *cookie);
bool _xol_elf_adjust_eh_frame_global_symbol(elf_link_entry *h, void *info);
xol_vma _xol_elf_eh_frame_section_offset(xol *out, xol_link_context *info,
                                                 asection *sec, xol_vma offset);

/* --- Writing, .eh_frame_hdr and the compact form --- */
bool _xol_elf_write_section_eh_frame(xol *out, xol_link_context *info, asection *sec,
                                             unsigned char *contents);
bool _xol_elf_discard_section_eh_frame_hdr(xol *out, xol_link_context *info);
bool _xol_elf_eh_frame_present(xol_link_context *info);
bool _xol_elf_eh_frame_entry_present(xol_link_context *info);
bool _xol_elf_maybe_strip_eh_frame_hdr(xol_link_context *info);
bool _xol_elf_write_section_eh_frame_hdr(xol *out, xol_link_context *info);
bool _xol_elf_parse_eh_frame_entry(xol_link_context *info, asection *sec,
                                           reloc_cookie *cookie);
bool _xol_elf_end_eh_frame_parsing(xol_link_context *info);
bool _xol_elf_fixup_eh_frame_hdr(xol_link_context *info);
bool _xol_elf_write_section_eh_frame_entry(xol *out, xol_link_context *info,
                                                   asection *sec, unsigned char *contents);
XOL_END_DECLS

namespace elflink {

// Width of pointer encoding ENCODING for pointers of PTR_SIZE bytes; 0 when
// the encoding is not supported.
inline unsigned get_DW_EH_PE_width(unsigned encoding, unsigned ptr_size) {
  if ((encoding & 0x60) == 0x60)
    return 0;
  switch (encoding & 7) {
    case DW_EH_PE_absptr: return ptr_size;
    case DW_EH_PE_udata2: return 2;
    case DW_EH_PE_udata4: return 4;
    case DW_EH_PE_udata8: return 8;
    default: return 0;
  }
}

// A value of WIDTH (2, 4 or 8) bytes in D's data byte order, through the
// target's readers and writers.
uint64_t read_value_by_target(xol *d, const unsigned char *buf, unsigned width, bool is_signed);
void write_value_by_target(xol *d, unsigned char *buf, uint64_t value, unsigned width);

// True when D's data is in the host's byte order and the host is little
// endian: 4- and 8-byte values are then loaded and stored directly.
inline bool host_order_data(const xol *d) {
  return std::endian::native == std::endian::little &&
         d->target->data_order == XOL_ENDIAN_LITTLE;
}

[[gnu::always_inline]] inline uint64_t read_value(xol *d, const unsigned char *buf,
                                                  unsigned width, bool is_signed) {
  if (host_order_data(d)) {
    if (width == 4) {
      uint32_t v;
      memcpy(&v, buf, 4);
      return is_signed ? uint64_t(int64_t(int32_t(v))) : v;
    }
    if (width == 8) {
      uint64_t v;
      memcpy(&v, buf, 8);
      return v;
    }
  }
  return read_value_by_target(d, buf, width, is_signed);
}

[[gnu::always_inline]] inline void write_value(xol *d, unsigned char *buf, uint64_t value,
                                              unsigned width) {
  if (host_order_data(d)) {
    if (width == 4) {
      uint32_t v = static_cast<uint32_t>(value);
      memcpy(buf, &v, 4);
      return;
    }
    if (width == 8) {
      memcpy(buf, &value, 8);
      return;
    }
  }
  write_value_by_target(d, buf, value, width);
}

// Makes .eh_frame_hdr once, when the link asks for one.  The link editor
// of this system edits .eh_frame before it sizes the dynamic sections, so
// the table is wanted from here on until an input refuses it.
void begin_eh_frame_editing(xol_link_context *info);
// Clears the table flag for good: some .eh_frame of the link cannot be
// described by the sorted table.
void refuse_eh_frame_hdr_table(xol_link_context *info);
// The link editor's chain of the input sections that make up the output
// .eh_frame: true when another one follows SEC.
bool eh_frame_input_follows(xol_link_context *info, const asection *sec);
// Sorts the N rows of the .eh_frame_hdr table ARRAY stably by start
// address, then by length; false when there is no memory for the sort.
bool sort_eh_frame_table(eh_frame_array_ent *array, size_t n);
// Takes a linker-made .eh_frame (whose FDEs carry their own PC-relative
// addresses) into the edited output after the inputs' editing: its FDEs
// are kept and counted for .eh_frame_hdr, and it takes over the terminator
// when it is placed last.  SEC's contents must end with 4 zero bytes of
// room for that terminator.
bool add_linker_eh_frame(xol *out, xol_link_context *info, asection *sec);

}  // namespace elflink
