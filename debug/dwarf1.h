// Records of the DWARF 1 reader, shared with its tests.
#pragma once

#include <cstdint>

#include "dwarf2.h"

namespace xol_dwarf1 {

struct dwarf1_die {
  uint64_t length;
  // Offset from the start of ".debug", not from this entry; 0 means no sibling.
  uint64_t sibling;
  uint64_t low_pc;
  uint64_t high_pc;
  uint64_t line_offset;
  // Points into the section buffer; null when the entry has no terminated name.
  const char *name;
  bool has_line_info;
  uint16_t tag;
};

struct dwarf1_line {
  // Absolute: the base of the table plus the offset in the row.
  uint64_t address;
  uint64_t line;
};

struct dwarf1_function {
  dwarf1_function *prev;
  const char *name;
  uint64_t low_pc;
  uint64_t high_pc;
};

// A compile unit, linked newest first. Its lines and functions stay unread until a lookup hits its
// address range.
struct dwarf1_unit {
  dwarf1_unit *prev;
  const char *name;
  uint64_t low_pc;
  uint64_t high_pc;
  uint32_t has_line_info;
  uint64_t line_offset;
  const uint8_t *first_child;
  uint64_t line_count;
  dwarf1_line *lines;
  dwarf1_function *functions;
  bool functions_read;
};

struct dwarf1_state {
  xol *owner;
  asymbol **symbols;
  dwarf1_unit *units;
  uint8_t *debug_buffer;
  uint8_t *debug_end;
  uint8_t *line_buffer;
  uint8_t *line_end;
  // Where the next lookup resumes the walk; compile units passed before it are already in the
  // list.
  const uint8_t *next_die;
};

bool parse_die(xol *d, dwarf1_die *die, const uint8_t *pos, const uint8_t *end);

// The lookup over a state pointer held by the caller.
bool find_nearest_line(dwarf1_state **pstate, xol *d, asymbol **symbols, asection *section,
                       xol_vma offset, const char **filename, const char **functionname,
                       unsigned int *line);

}  // namespace xol_dwarf1
