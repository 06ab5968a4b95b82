// Shared pieces of the raw binary, Verilog, Intel Hex, S-record and
// Tektronix hex targets.
#pragma once

#include "libxol.h"

#include <cstdint>

namespace xol_hex {

// One piece of output contents, kept until the file is written at close.
struct hex_data_block {
  hex_data_block *next;
  unsigned char *data;
  uint64_t where;
  uint64_t size;
};

// The store of a descriptor: blocks sorted by address.
struct hex_block_list {
  hex_data_block *head;
  hex_data_block *tail;
};

// Links BLOCK into LIST in address order; a block at an address already in
// the list (other than the tail's) goes before the existing one.
void insert_block(hex_block_list *list, hex_data_block *block);

// Copies COUNT bytes onto the arena as a new block at WHERE.  False when
// memory is short.
bool store_block(xol *d, hex_block_list *list, const void *data, uint64_t where,
                 uint64_t count);

inline bool is_hex_digit(int c) { return _hex_value[static_cast<unsigned char>(c)] != 99; }
inline unsigned hex_digit_value(int c) { return _hex_value[static_cast<unsigned char>(c)]; }
// Two hex characters as one byte; a non-digit counts as 99, as the table says.
inline unsigned hex_byte(const char *p) { return hex_digit_value(p[0]) * 16 + hex_digit_value(p[1]); }

// Copies COUNT bytes at OFFSET of a section whose contents are decoded from
// the file on first use into a cache on the arena (the section's back-end
// data).  DECODE fills the section-size cache; a failed decode keeps none.
bool read_through_cache(xol *d, asection *sec, void *buffer, uint64_t offset, uint64_t count,
                        bool (*decode)(xol *, asection *, unsigned char *));

// Writes all of BUF; false on a short write.
bool write_all(xol *d, const void *buf, uint64_t count);

// The printable form of a character for messages: itself, or "\ooo".
void describe_char(int c, char out[8]);

// Upper-case hex digits.
inline char hex_upper(unsigned v) { return "0123456789ABCDEF"[v & 0xf]; }

// Whether a section is loaded: it has both SF_ALLOC and SF_LOAD.
inline bool loadable(const asection *sec) {
  return (sec->flags & (SF_ALLOC | SF_LOAD)) == (SF_ALLOC | SF_LOAD);
}

}  // namespace xol_hex

// The sections of symbols that plugins report: each named "plug", its own
// output section, kept by garbage collection and owned by no descriptor.
extern "C" {
extern asection plugin_text_section;
extern asection plugin_data_section;
extern asection plugin_bss_section;
extern asection plugin_common_section;

// Forgets the plugin settings, the registered recogniser and the plugins
// found, as at process start; lets one test process try several layouts.
void _xol_plugin_forget_state(void);
}
