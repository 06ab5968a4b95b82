// The .eh_frame editor's records, shared by the garbage collector, the
// editor itself and the .eh_frame_hdr writer.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>

#include "elflink/elf-link.h"

/* One CIE, FDE or terminator of an input .eh_frame section.  */
struct eh_frame_entry_record {
  uint32_t offset;        // input offset of the length field
  uint32_t size;          // bytes including the length field
  uint32_t new_offset;    // output offset
  uint32_t reloc_index;   // first relocation at or after the entry
  uint32_t reloc_end;     // first relocation past the entry
  uint32_t cie_index;     // an FDE's CIE (an index into this section's entries)
  asection *target;       // the code an FDE describes, or null
  uint32_t *set_loc;      // null, or [count, operand offsets from the initial location]
  // A CIE's identity for merging: its input bytes and what its personality
  // relocation names; cie_bytes is null when the CIE cannot be merged.
  const unsigned char *cie_bytes;
  const void *per_target;
  uint64_t per_addend;
  uint64_t cie_hash;
  // A CIE removed as a copy of an earlier kept one: where that one lives.
  asection *merged_sec;
  uint32_t merged_index;
  uint16_t personality_offset;  // from the entry start; 0 = none
  uint8_t fde_encoding;
  uint8_t lsda_encoding;
  uint8_t per_encoding;
  uint8_t lsda_offset;    // from the initial location; 0 = none
  uint8_t has_z;
  // Conversions for position-independent output.  A CIE: where its
  // augmentation string begins and how long it is with its NUL, and the
  // bytes from there to the end of the augmentation data.
  uint8_t aug_str_len;
  uint8_t aug_data_len;
  bool make_relative;           // the FDE's initial location becomes PC-relative
  bool add_augmentation_size;   // 'z' and a size byte (FDE: a zero size byte) are added
  bool add_fde_encoding;        // a CIE gains 'R' with a PC-relative encoding
  bool can_make_lsda_relative;
  bool make_lsda_relative;
  bool make_per_encoding_relative;
  bool is_cie;
  bool is_terminator;
  bool removed;
  bool gc_marked;
};

/* The editing state of one input .eh_frame section.  */
struct eh_frame_section_record {
  uint32_t count;
  uint32_t ptr_size;
  eh_frame_entry_record entry[1];
};

/* A code section's FDEs: a chain through the .eh_frame records.  */
struct eh_frame_fde_link {
  eh_frame_fde_link *next;
  asection *eh_frame;
  uint32_t index;
};

inline eh_frame_section_record *eh_frame_record(asection *sec) {
  if (sec->info_kind != SEC_INFO_EH_FRAME)
    return nullptr;
  return static_cast<eh_frame_section_record *>(elf_section_data(sec)->section_info);
}

/* One row of the .eh_frame_hdr search table.  */
struct eh_frame_hdr_entry {
  uint64_t start;
  uint64_t range;
  uint64_t fde;
};

/* The kept CIEs of a link by identity hash: (section, entry index).  */
using eh_cie_map = std::unordered_multimap<uint64_t, std::pair<asection *, uint32_t>>;

/* An entry's size in the output, with the bytes its conversion adds.  */
inline uint32_t eh_entry_out_size(const eh_frame_entry_record &e) {
  if (e.is_cie)
    return e.size + 2 * (uint32_t(e.add_augmentation_size) + e.add_fde_encoding);
  if (e.is_terminator)
    return e.size;
  return e.size + e.add_augmentation_size;
}

/* Width of a pointer encoding; 0 when unsupported.  */
unsigned eh_pointer_width(unsigned encoding, unsigned ptr_size);

XOL_BEGIN_DECLS
XOL_API void _xol_elf_parse_eh_frame(xol *d, xol_link_context *info, asection *sec,
                                     reloc_cookie *cookie);
XOL_API bool _xol_elf_discard_section_eh_frame(xol *d, xol_link_context *info, asection *sec,
                                               bool last_of_output);
XOL_API bool _xol_elf_write_section_eh_frame(xol *out, xol_link_context *info, asection *sec,
                                             unsigned char *contents);
XOL_API bool _xol_elf_discard_section_eh_frame_hdr(xol *out, xol_link_context *info);
XOL_API bool _xol_elf_write_section_eh_frame_hdr(xol *out, xol_link_context *info);
XOL_API bool _xol_elf_eh_frame_present(xol_link_context *info);
XOL_END_DECLS

namespace elflink {
// Makes .eh_frame_hdr once when the link wants it.
void begin_eh_frame_editing(xol_link_context *info);
// Parses the input's .eh_frame sections not parsed yet; SYMBOLS, when
// given, is a cookie holding the input's local symbols already.
void parse_eh_frames(xol_link_context *info, xol *in, const reloc_cookie *symbols = nullptr);
// Lays out the kept entries of an edited section; true when it changed.
bool layout_eh_frame(asection *sec);
// Takes a linker-made .eh_frame (whose FDEs carry their own PC-relative
// addresses) into the edited output after the inputs' editing: its FDEs
// are kept, counted for .eh_frame_hdr, and it takes over the terminator
// when it is placed last.  SEC's contents must end with 4 zero bytes of
// room for that terminator.
bool add_linker_eh_frame(xol *out, xol_link_context *info, asection *sec);
}  // namespace elflink
