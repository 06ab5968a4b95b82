// Verilog memory images (write only) and the data-block store that the
// Verilog, Intel Hex and S-record writers share.
#include "hex/hex-internal.h"

#include <cstdio>
#include <cstring>

namespace xol_hex {

// Keeps the list in ascending address order. Writers mostly send rising addresses, so a block at
// or past the tail is appended without a walk. Otherwise the walk stops at the first block not
// below the new one: with 0x10 and 0x30 stored, 0x20 goes between them.
void insert_block(hex_block_list *list, hex_data_block *block) {
  block->next = nullptr;
  if (list->tail && block->where >= list->tail->where) {
    list->tail->next = block;
    list->tail = block;
    return;
  }
  hex_data_block **pp = &list->head;
  while (*pp && (*pp)->where < block->where)
    pp = &(*pp)->next;
  block->next = *pp;
  *pp = block;
  // Holds when the list was empty. The tail must be set here, since the append path above depends
  // on it.
  if (!block->next)
    list->tail = block;
}

bool store_block(xol *d, hex_block_list *list, const void *data, uint64_t where,
                 uint64_t count) {
  auto *block = static_cast<hex_data_block *>(xol_alloc(d, sizeof(hex_data_block)));
  if (!block)
    return false;
  auto *copy = static_cast<unsigned char *>(xol_alloc(d, count));
  if (!copy)
    return false;
  // The list keeps its own copy, so the caller may reuse its buffer. The block is linked after
  // both allocations succeed, so the list holds no half-filled entry.
  memcpy(copy, data, count);
  block->data = copy;
  block->where = where;
  block->size = count;
  insert_block(list, block);
  return true;
}

// Decodes the whole section on the first read and serves later reads from the copy in
// backend_data. The caller must keep offset + count within the section, as the copy relies on it.
bool read_through_cache(xol *d, asection *sec, void *buffer, uint64_t offset, uint64_t count,
                        bool (*decode)(xol *, asection *, unsigned char *)) {
  if (!sec->backend_data) {
    auto *cache = static_cast<unsigned char *>(xol_alloc(d, sec->size ? sec->size : 1));
    if (!cache)
      return false;
    if (!decode(d, sec, cache)) {
      // backend_data is still null here, so a later read runs the decoder again.
      xol_release(d, cache);
      return false;
    }
    sec->backend_data = cache;
  }
  memcpy(buffer, static_cast<unsigned char *>(sec->backend_data) + offset, count);
  return true;
}

bool write_all(xol *d, const void *buf, uint64_t count) {
  // A short write counts as failure, just like an error return.
  return xol_bwrite(buf, count, d) == static_cast<int64_t>(count);
}

void describe_char(int c, char out[8]) {
  // The cast maps a negative char to its byte value: -1 becomes 0xff and prints as \377, which
  // fits in the eight bytes with its terminator.
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f)
    snprintf(out, 8, "%c", u);
  else
    snprintf(out, 8, "\\%03o", u);
}

}  // namespace xol_hex

using namespace xol_hex;

// Bytes per group in the output, read when the file is written, so it must be set before then.
extern "C" XOL_API uint32_t VerilogDataWidth = 1;

namespace {

using verilog_private_data = hex_block_list;

verilog_private_data *verilog_data(xol *d) {
  return static_cast<verilog_private_data *>(d->backend_data);
}

bool verilog_mkobject(xol *d) {
  // Zeroed memory is an empty list, with the null head and tail that insert_block expects.
  auto *p = static_cast<verilog_private_data *>(xol_zalloc(d, sizeof(verilog_private_data)));
  if (!p)
    return false;
  d->backend_data = p;
  return true;
}

bool verilog_set_section_contents(xol *d, asection *sec, const void *data, xol_file_ptr offset,
                                  xol_size_type count) {
  // Empty writes and sections that are not loaded succeed but store nothing, so they leave no
  // address line in the output.
  if (count == 0 || !loadable(sec))
    return true;
  return store_block(d, verilog_data(d), data, sec->lma + static_cast<uint64_t>(offset), count);
}

bool verilog_write_object_contents(xol *d) {
  uint32_t width = VerilogDataWidth;
  // Refused before any output, because the width is a divisor in the loop below.
  if (width == 0) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  for (hex_data_block *b = verilog_data(d)->head; b; b = b->next) {
    char line[16 * 3 + 4];
    // The mask keeps the address at eight digits, so the line is 1 + 8 + 2 = 11 bytes.
    snprintf(line, sizeof line, "@%08X\r\n", static_cast<unsigned>(b->where & 0xffffffffu));
    if (!write_all(d, line, 11))
      return false;
    for (uint64_t done = 0; done < b->size;) {
      uint64_t n = b->size - done < 16 ? b->size - done : 16;
      char *p = line;
      for (uint64_t i = 0; i < n; i++) {
        unsigned v = b->data[done + i];
        *p++ = hex_upper(v >> 4);
        *p++ = hex_upper(v);
        // Width 1 puts spaces between bytes and none at the end. Wider groups are each followed by
        // a space: width 4 with six bytes gives "00112233 4455". Above 16 there are no spaces.
        if (width == 1) {
          if (i + 1 < n)
            *p++ = ' ';
        } else if (width <= 16 && (i + 1) % width == 0) {
          *p++ = ' ';
        }
      }
      *p++ = '\r';
      *p++ = '\n';
      if (!write_all(d, line, static_cast<uint64_t>(p - line)))
        return false;
      done += n;
    }
  }
  return true;
}

// The unknown architecture selects the default record and succeeds.
bool verilog_set_arch_mach(xol *d, int arch, unsigned long mach) {
  if (arch == xol_arch_unknown) {
    d->arch = &xol_default_arch_struct;
    return true;
  }
  return xol_default_set_arch_mach(d, arch, mach);
}

xol_cleanup_routine verilog_object_p(xol *) {
  // The format is write only, so recognition fails for every input.
  xol_set_error(xol_error_wrong_format);
  return nullptr;
}

}  // namespace

// constinit makes the table a compile-time constant, so other static initialisers can use it at
// any time.
extern "C" XOL_API constinit const xol_target verilog_vec = [] {
  xol_target t = xol_internal::stub_target("verilog", xol_target_verilog_flavour,
                                           XOL_ENDIAN_UNKNOWN, XOL_ENDIAN_UNKNOWN, 0x1bfu, 0x177u,
                                           0, ' ', 16, 0);
  t.recognise_object = verilog_object_p;
  t.start_object = verilog_mkobject;
  t.write_object = verilog_write_object_contents;
  t.read_section_contents = _xol_generic_get_section_contents;
  t.set_machine = verilog_set_arch_mach;
  t.write_section_contents = verilog_set_section_contents;
  // Verilog files cannot be linked: the link slots keep the failing defaults.
  return t;
}();
