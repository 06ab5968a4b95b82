// DWARF 2 to 5 reader: line programs, address ranges and range lists.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cursor.h"
#include "dwarf2-internal.h"

using xol_internal::ByteCursor;

namespace xol_dwarf {

namespace {

using xol_internal::advance;
inline uint64_t avail(const uint8_t *p, const uint8_t *end) {
  return xol_internal::bytes_left(p, end);
}
// This reader and those below take the position by reference and move it past what they read, so
// the order of calls must follow the layout of the data.
inline uint8_t read_u8(const uint8_t *&p, const uint8_t *end) {
  return xol_internal::take_u8(p, end);
}
inline uint64_t read_uleb(const uint8_t *&p, const uint8_t *end) {
  return xol_internal::take_uleb128(p, end);
}
inline int64_t read_sleb(const uint8_t *&p, const uint8_t *end) {
  return xol_internal::take_sleb128(p, end);
}
inline const char *read_cstring(const uint8_t *&p, const uint8_t *end) {
  return xol_internal::take_cstr(p, end);
}

// The caller owns the copy and releases it with free; null means the allocation failed.
char *heap_copy(const char *s) {
  size_t n = strlen(s) + 1;
  char *r = static_cast<char *>(xol_malloc(n));
  if (r)
    memcpy(r, s, n);
  return r;
}

// The first test also accepts an address that was sign-extended to 64 bits. The size check before
// the shift matters, because shifting a 64-bit value by 64 is undefined. For 4-byte addresses the
// marker is (1 << 32) - 1 = 0xffffffff.
bool is_all_ones(uint64_t v, unsigned address_size) {
  if (v == ~uint64_t(0))
    return true;
  return address_size < 8 && v == (uint64_t(1) << (8 * address_size)) - 1;
}

}  // namespace

// --- Address ranges ---

bool arange_add(comp_unit *unit, arange *first, uint64_t low, uint64_t high) {
  // Adds [low, high) to a chain whose first element lives in its owner. Empty and discarded ranges
  // count as success, so false means only that memory ran out.
  if (low == high || discarded_range(unit, low))
    return true;
  // A high of 0 marks the inline element as unused, so the first range needs no allocation.
  if (first->high == 0) {
    first->low = low;
    first->high = high;
    return true;
  }
  // Only ranges that touch are joined: [0x100, 0x200) followed by [0x200, 0x300) becomes [0x100,
  // 0x300). Overlapping ones are kept side by side, which does not disturb ranges_hold.
  for (arange *a = first; a; a = a->next) {
    if (a->high == low) {
      a->high = high;
      return true;
    }
    if (a->low == high) {
      a->low = low;
      return true;
    }
  }
  arange *n = static_cast<arange *>(xol_alloc(unit->owner, sizeof(arange)));
  if (!n)
    return false;
  n->low = low;
  n->high = high;
  // The new element goes directly behind the inline one, so the chain is not sorted by address.
  n->next = first->next;
  first->next = n;
  return true;
}

// An unused inline element has high 0 and therefore holds no address, so an empty chain needs no
// special case.
bool ranges_hold(const arange *r, uint64_t addr) {
  for (; r; r = r->next)
    if (addr >= r->low && addr < r->high)
      return true;
  return false;
}

// Reads address pairs up to a (0, 0) pair and adds each to FIRST relative to the current base.
// With base 0x1000 the pair (0x10, 0x20) gives [0x1010, 0x1020). A list that runs off the section
// returns false, but the ranges added before that stay in the chain.
bool read_ranges(comp_unit *unit, arange *first, uint64_t offset) {
  dwarf2_file_record *file = unit->file;
  if (!file->ranges_buffer &&
      !read_section(file->owner, unit->stash->section_names, debug_ranges, file->symbols, 0,
                    &file->ranges_buffer, &file->ranges_size))
    return false;
  // An offset equal to the size passes here and fails at the room check in the loop.
  if (offset > file->ranges_size)
    return false;
  const uint8_t *p = file->ranges_buffer + offset;
  const uint8_t *end = file->ranges_buffer + file->ranges_size;
  unsigned as = unit->address_size;
  uint64_t base = unit->base_address;
  for (;;) {
    if (avail(p, end) < 2u * as)
      return false;
    uint64_t low = read_address(unit, p, end);
    p += as;
    uint64_t high = read_address(unit, p, end);
    p += as;
    if (low == 0 && high == 0)
      return true;
    // The base-address marker is all ones in the unit's address size.
    if (is_all_ones(low, as) && !is_all_ones(high, as))
      base = high;
    else if (!arange_add(unit, first, base + low, base + high))
      return false;
  }
}

// Reads entries that each start with a kind byte, until the end-of-list kind. Offset pairs are
// relative to the current base, while the start kinds carry absolute addresses. As in read_ranges,
// a failure leaves the ranges already added in place.
bool read_rnglists(comp_unit *unit, arange *first, uint64_t offset) {
  dwarf2_file_record *file = unit->file;
  if (!file->rnglists_buffer &&
      !read_section(file->owner, unit->stash->section_names, debug_rnglists, file->symbols, 0,
                    &file->rnglists_buffer, &file->rnglists_size))
    return false;
  if (offset > file->rnglists_size)
    return false;
  const uint8_t *p = file->rnglists_buffer + offset;
  const uint8_t *end = file->rnglists_buffer + file->rnglists_size;
  unsigned as = unit->address_size;
  uint64_t base = unit->base_address;
  for (;;) {
    if (p >= end)
      return false;
    uint8_t kind = *p++;
    uint64_t low, high;
    switch (kind) {
      case DW_RLE_end_of_list:
        return true;
      case DW_RLE_base_address:
        if (avail(p, end) < as)
          return false;
        // Applies to the offset pairs that follow, until another base entry replaces it.
        base = read_address(unit, p, end);
        p += as;
        continue;
      case DW_RLE_offset_pair: {
        // A cursor decodes both numbers so that a truncated one is noticed before P moves. With
        // base 0x4000, offsets 0x10 and 0x30 give [0x4010, 0x4030).
        ByteCursor c(p, avail(p, end));
        low = c.uleb128();
        high = c.uleb128();
        if (!c.ok())
          return false;
        p += c.pos();
        low += base;
        high += base;
        break;
      }
      case DW_RLE_start_end:
        if (avail(p, end) < 2u * as)
          return false;
        low = read_address(unit, p, end);
        p += as;
        high = read_address(unit, p, end);
        p += as;
        break;
      case DW_RLE_start_length: {
        if (avail(p, end) < as)
          return false;
        low = read_address(unit, p, end);
        p += as;
        ByteCursor c(p, avail(p, end));
        uint64_t len = c.uleb128();
        if (!c.ok())
          return false;
        p += c.pos();
        // The second operand is a length here, not an end: start 0x2000 with length 0x40 ends at
        // 0x2040.
        high = low + len;
        break;
      }
      default:
        // The indexed kinds need .debug_addr, which this reader does not
        // read; anything above 7 is not a kind.
        return false;
    }
    // An empty range is valid and adds nothing.
    if (!arange_add(unit, first, low, high))
      return false;
  }
}

bool read_unit_ranges(comp_unit *unit, arange *first, uint64_t offset) {
  // Version 5 moved range lists to a section with another encoding, so the unit's version decides
  // how the offset is read.
  if (unit->version <= 4)
    return read_ranges(unit, first, offset);
  return read_rnglists(unit, first, offset);
}

// --- File names ---

char *concat_filename(line_table *table, uint32_t file) {
  // File numbers count from 1. Number 0 quietly gives the placeholder, while a number beyond the
  // table is also reported. Either way the result is a heap string that the caller must free.
  if (!table || file == 0 || file > table->file_count) {
    if (file != 0)
      _xol_error_handler(_("DWARF error: mangled line number section (bad file number)"));
    return heap_copy("<unknown>");
  }
  const line_file_entry *fe = &table->files[file - 1];
  const char *filename = fe->name;
  if (!filename)
    return heap_copy("<unknown>");
  if (filename[0] == '/')
    return heap_copy(filename);
  const char *dir = nullptr;
  // Directory numbers count from 1 too; 0 or a number out of range leaves only the compilation
  // directory to put in front.
  if (fe->dir >= 1 && fe->dir <= table->dir_count)
    dir = table->dirs[fe->dir - 1];
  // A directory entry without a name counts as no directory.
  const char *parts[3];
  int n = 0;
  if (dir) {
    // An absolute directory stands alone; a relative one is placed under the compilation
    // directory. "/src", "lib" and "a.c" become "/src/lib/a.c".
    if (dir[0] != '/' && table->comp_dir)
      parts[n++] = table->comp_dir;
    parts[n++] = dir;
  } else if (table->comp_dir) {
    parts[n++] = table->comp_dir;
  }
  parts[n++] = filename;
  // One byte is added per part: a slash between parts, and the terminator after the last. For
  // "/src", "lib" and "a.c" that is 5 + 4 + 4 = 13 bytes for 12 characters.
  size_t len = 0;
  for (int i = 0; i < n; i++)
    len += strlen(parts[i]) + 1;
  char *r = static_cast<char *>(xol_malloc(len));
  if (!r)
    return nullptr;
  char *q = r;
  for (int i = 0; i < n; i++) {
    if (i)
      *q++ = '/';
    size_t l = strlen(parts[i]);
    memcpy(q, parts[i], l);
    q += l;
  }
  *q = 0;
  return r;
}

// Joins a name on first use and then returns the same string, so many rows can share one pointer.
// The strings belong to the table and must not be freed by callers, and the placeholder is static.
// Null means memory ran out.
const char *line_file_name(line_table *table, uint32_t file) {
  static const char unknown[] = "<unknown>";
  if (!table || file == 0 || file > table->file_count) {
    if (file != 0)
      _xol_error_handler(_("DWARF error: mangled line number section (bad file number)"));
    return unknown;
  }
  // Slots are indexed by file number, so file_count + 1 are needed. The array may have to grow
  // during decoding, since DW_LNE_define_file adds files; growing moves the slots but not the
  // strings that rows already point to.
  if (file >= table->joined_count) {
    uint32_t n = table->file_count + 1;
    void *grown = xol_realloc(table->joined_names, n * sizeof(char *));
    if (!grown)
      return nullptr;
    table->joined_names = static_cast<char **>(grown);
    // New slots must be null: that marks a name as not yet joined, and free_line_table_arrays
    // passes every slot to free.
    for (uint32_t i = table->joined_count; i < n; i++)
      table->joined_names[i] = nullptr;
    table->joined_count = n;
  }
  if (!table->joined_names[file])
    table->joined_names[file] = concat_filename(table, file);
  return table->joined_names[file];
}

namespace {

// The unused parameters give it the signature of entry_callback, so read_formatted_entries can
// fill either table. The name is stored without a copy, so its bytes must live as long as the
// table.
bool line_info_add_include_dir_stub(line_table *table, const char *name, uint32_t, uint32_t,
                                    uint32_t) {
  // The array grows by five whenever the count is a multiple of five: the first entry makes room
  // for 5, the sixth for 10. The count must therefore change only together with an append. If
  // growing fails, the old array stays with the table.
  if (table->dir_count % 5 == 0) {
    void *grown = xol_realloc(table->dirs, (table->dir_count + 5) * sizeof(const char *));
    if (!grown)
      return false;
    table->dirs = static_cast<const char **>(grown);
  }
  table->dirs[table->dir_count++] = name;
  return true;
}

bool line_info_add_file_name(line_table *table, const char *name, uint32_t dir, uint32_t mtime,
                             uint32_t size) {
  // Uses the same growth rule as the directory array, so no separate capacity is stored.
  if (table->file_count % 5 == 0) {
    void *grown = xol_realloc(table->files, (table->file_count + 5) * sizeof(line_file_entry));
    if (!grown)
      return false;
    table->files = static_cast<line_file_entry *>(grown);
  }
  line_file_entry *fe = &table->files[table->file_count++];
  fe->name = name;
  fe->dir = dir;
  fe->mtime = mtime;
  fe->size = size;
  return true;
}

typedef bool (*entry_callback)(line_table *, const char *, uint32_t, uint32_t, uint32_t);

// Accepts the forms whose value is read from attr.u.val below; with another form the field keeps
// its default of 0.
bool is_line_number_form(uint32_t form) {
  return form == DW_FORM_data1 || form == DW_FORM_data2 || form == DW_FORM_data4 ||
         form == DW_FORM_data8 || form == DW_FORM_udata;
}

// Reads one version 5 table, directories or files: a list of (content type, form) pairs, an entry
// count, then the entries, each laid out by that list. *bufp moves only on success.
bool read_formatted_entries(comp_unit *unit, const uint8_t **bufp, const uint8_t *end,
                            line_table *table, entry_callback callback) {
  const uint8_t *p = *bufp;
  uint8_t format_count = read_u8(p, end);
  // Without a format an entry would have no bytes, so only a count of 0 makes sense here.
  if (format_count == 0) {
    uint64_t data_count = read_uleb(p, end);
    if (data_count != 0) {
      _xol_error_handler(_("DWARF error: zero format count"));
      xol_set_error(xol_error_bad_value);
      return false;
    }
    *bufp = p;
    return true;
  }
  // Remembered because the format list is decoded again for each entry; this first pass only finds
  // its end.
  const uint8_t *format_header = p;
  for (unsigned i = 0; i < format_count; i++) {
    read_uleb(p, end);
    read_uleb(p, end);
  }
  uint64_t data_count = read_uleb(p, end);
  // Limits the loop below by the bytes left, so a damaged count cannot drive it far beyond the
  // data.
  if (data_count > avail(p, end)) {
    _xol_error_handler(_("DWARF error: data count (%lx) larger than buffer size"),
                       static_cast<unsigned long>(data_count));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  for (uint64_t i = 0; i < data_count; i++) {
    const char *name = nullptr;
    uint32_t dir = 0, mtime = 0, size = 0;
    const uint8_t *fp = format_header;
    for (unsigned j = 0; j < format_count; j++) {
      uint64_t content_type = read_uleb(fp, end);
      uint32_t form = static_cast<uint32_t>(read_uleb(fp, end));
      dwarf_attribute attr;
      attr.name = 0;
      // The value is consumed whatever its content type, since the next field starts right after
      // it.
      p = read_attribute_value(&attr, form, 0, unit, p, end);
      if (!p)
        return false;
      switch (content_type) {
        // A path in another form leaves the name null, and concat_filename then supplies the
        // placeholder.
        case DW_LNCT_path:
          if (attr.form == DW_FORM_string || attr.form == DW_FORM_line_strp)
            name = attr.u.str;
          break;
        case DW_LNCT_directory_index:
          if (is_line_number_form(attr.form))
            dir = static_cast<uint32_t>(attr.u.val);
          break;
        case DW_LNCT_timestamp:
          if (is_line_number_form(attr.form))
            mtime = static_cast<uint32_t>(attr.u.val);
          break;
        case DW_LNCT_size:
          if (is_line_number_form(attr.form))
            size = static_cast<uint32_t>(attr.u.val);
          break;
        case DW_LNCT_MD5:
          break;
        default:
          _xol_error_handler(_("DWARF error: unknown format content type %lu"),
                             static_cast<unsigned long>(content_type));
          xol_set_error(xol_error_bad_value);
          return false;
      }
    }
    // Entry 0 (the compilation directory or the primary file) is not kept,
    // so that the tables count from 1 as in the older versions.
    if (i > 0 && !callback(table, name, dir, mtime, size))
      return false;
  }
  *bufp = p;
  return true;
}

// Row order within a sequence: by address, then by op_index.
inline bool sorts_after(const line_row *a, const line_row *b) {
  // The comparison is strict: a row equal in both address and op_index does not sort after the
  // other.
  return a->address > b->address || (a->address == b->address && a->op_index > b->op_index);
}

}  // namespace

// --- Rows and sequences ---

bool add_line_info(line_table *table, uint64_t address, uint8_t op_index, const char *filename,
                   uint32_t line, uint32_t column, uint32_t discriminator, bool end_sequence) {
  // Adds a row to the newest sequence, or starts a new one if that is closed. Rows hang from
  // last_row through prev in descending order, so appending at the high end is the cheap case and
  // the others handle rows that arrive out of order.
  line_row *info = static_cast<line_row *>(xol_alloc(table->owner, sizeof(line_row)));
  if (!info)
    return false;
  info->prev = nullptr;
  info->address = address;
  info->op_index = op_index;
  info->line = line;
  info->column = column;
  info->discriminator = discriminator;
  info->end_sequence = end_sequence;
  // The decoder hands in one arena copy per file change; rows share it.
  info->file_name = filename && *filename ? filename : nullptr;

  line_table_sequence *seq = table->sequences;
  if (seq && seq->last_row->address == address && seq->last_row->op_index == op_index &&
      seq->last_row->end_sequence == end_sequence) {
    // A second row for the same address replaces the first.
    line_row *old = seq->last_row;
    info->prev = old->prev;
    // The hint must not keep pointing at the row that has just left the list.
    if (table->insert_hint == old)
      table->insert_hint = info;
    seq->last_row = info;
  } else if (!seq || seq->last_row->end_sequence) {
    // Sequences are heap nodes, unlike their rows, because order_line_sequences copies them into
    // an array and frees them one by one.
    seq = static_cast<line_table_sequence *>(xol_zmalloc(sizeof(line_table_sequence)));
    if (!seq)
      return false;
    seq->low_pc = address;
    seq->prev_sequence = table->sequences;
    seq->last_row = info;
    table->insert_hint = info;
    table->sequences = seq;
    table->sequence_count++;
  } else if (info->end_sequence || sorts_after(info, seq->last_row)) {
    // A closing row goes on top whatever its address, because a set end_sequence on last_row is
    // what marks the sequence as closed.
    info->prev = seq->last_row;
    seq->last_row = info;
    if (!table->insert_hint)
      table->insert_hint = info;
  } else if (table->insert_hint && !sorts_after(info, table->insert_hint) &&
             (!table->insert_hint->prev || sorts_after(info, table->insert_hint->prev))) {
    // The hint is the row above the previous insertion point, so a run of rows that arrives late
    // but in ascending order is placed without a new search.
    info->prev = table->insert_hint->prev;
    table->insert_hint->prev = info;
    // The row may now be the sequence's first.
    if (address < seq->low_pc)
      seq->low_pc = address;
  } else {
    // Walks down until the new row sorts after R1, then links it between R1 and R2. With rows at
    // 0x10, 0x20 and 0x30, a row at 0x18 stops at R1 = 0x10 and R2 = 0x20. The hint becomes 0x20,
    // so a following 0x1c fits directly below it.
    line_row *r2 = seq->last_row;
    line_row *r1 = r2->prev;
    while (r1 && !sorts_after(info, r1)) {
      r2 = r1;
      r1 = r1->prev;
    }
    info->prev = r1;
    r2->prev = info;
    table->insert_hint = r2;
    if (address < seq->low_pc)
      seq->low_pc = address;
  }
  return true;
}

namespace {

// Orders by start address, and for equal starts puts the one that reaches further first, so that
// order_line_sequences meets an enclosing sequence before those inside it.
int compare_sequences(const void *a, const void *b) {
  const line_table_sequence *s1 = static_cast<const line_table_sequence *>(a);
  const line_table_sequence *s2 = static_cast<const line_table_sequence *>(b);
  if (s1->low_pc != s2->low_pc)
    return s1->low_pc < s2->low_pc ? -1 : 1;
  if (s1->last_row->address != s2->last_row->address)
    return s1->last_row->address > s2->last_row->address ? -1 : 1;
  if (s1->last_row->op_index != s2->last_row->op_index)
    return s1->last_row->op_index > s2->last_row->op_index ? -1 : 1;
  // At this point row_count holds the position in the original list, not a number of rows. It
  // gives equal sequences a fixed order, which std::sort alone does not promise.
  if (s1->row_count != s2->row_count)
    return s1->row_count < s2->row_count ? -1 : 1;
  return 0;
}

// Valid only while the sequences are still a list of heap nodes. After order_line_sequences they
// are one arena array, which must not be passed to free.
void free_sequence_list(line_table *table) {
  line_table_sequence *seq = table->sequences;
  while (seq) {
    line_table_sequence *prev = seq->prev_sequence;
    free(seq);
    seq = prev;
  }
  table->sequences = nullptr;
  table->sequence_count = 0;
}

// Turns the list of sequences into a sorted array without overlaps, which the binary search in
// find_line_row depends on. The list nodes are freed on success and on failure; the rows stay
// where they are.
bool order_line_sequences(line_table *table) {
  uint32_t n = table->sequence_count;
  if (n == 0) {
    table->sequences = nullptr;
    return true;
  }
  line_table_sequence *arr = static_cast<line_table_sequence *>(
      xol_alloc(table->owner, static_cast<uint64_t>(n) * sizeof(line_table_sequence)));
  if (!arr) {
    free_sequence_list(table);
    return false;
  }
  line_table_sequence *seq = table->sequences;
  for (uint32_t i = 0; i < n && seq; i++) {
    arr[i].low_pc = seq->low_pc;
    arr[i].prev_sequence = nullptr;
    arr[i].last_row = seq->last_row;
    arr[i].row_index = nullptr;
    // Holds the list position as a tie-breaker for the sort; find_line_row stores the real count
    // when it builds the row index.
    arr[i].row_count = i;
    line_table_sequence *prev = seq->prev_sequence;
    free(seq);
    seq = prev;
  }
  std::sort(arr, arr + n, [](const line_table_sequence &a, const line_table_sequence &b) {
    return compare_sequences(&a, &b) < 0;
  });
  // Drop sequences that lie inside an earlier one and trim partial overlaps.
  uint64_t last_high = arr[0].last_row->address;
  uint32_t kept = 1;
  for (uint32_t i = 1; i < n; i++) {
    // With [0x100, 0x200), [0x120, 0x180) and [0x180, 0x240), the second is dropped and the third
    // then starts at 0x200. Only the start is trimmed; the rows below it remain linked.
    if (arr[i].low_pc < last_high) {
      if (arr[i].last_row->address <= last_high)
        continue;
      arr[i].low_pc = last_high;
    }
    last_high = arr[i].last_row->address;
    // Compacts in place, which works because kept never runs ahead of i.
    arr[kept++] = arr[i];
  }
  table->sequences = arr;
  table->sequence_count = kept;
  return true;
}

}  // namespace

// Releases the heap arrays only; the table, its rows and its ordered sequences are arena memory.
// File names held by rows point to the joined strings, so they end with this call. The fields are
// reset so that a second call finds nothing to free.
void free_line_table_arrays(line_table *table) {
  if (!table)
    return;
  for (uint32_t i = 0; i < table->joined_count; i++)
    free(table->joined_names[i]);
  free(table->joined_names);
  table->joined_names = nullptr;
  table->joined_count = 0;
  free(table->files);
  free(table->dirs);
  table->files = nullptr;
  table->dirs = nullptr;
  table->file_count = 0;
  table->dir_count = 0;
}

// --- The line program ---

namespace {

struct line_decoder {
  line_table *table;
  // The current file's joined name, shared by the rows.
  const char *filename = nullptr;

  void set_file(const char *name) { filename = name; }
  const char *name_for_row() const { return filename; }
};

void line_error(const char *msg) {
  _xol_error_handler(msg);
  xol_set_error(xol_error_bad_value);
}

}  // namespace

// Parses the header and file tables, runs the program into sequences of rows, and returns the
// table with its sequences sorted. It also extends the unit's ranges by the code each sequence
// covers. Null means failure.
line_table *decode_line_program(comp_unit *unit) {
  dwarf2_file_record *file = unit->file;
  // Units whose program starts at offset 0 share one table, which the first of them decodes.
  if (unit->line_offset == 0 && file->shared_line_table)
    return file->shared_line_table;
  xol *d = unit->owner;
  if (!read_section(file->owner, unit->stash->section_names, debug_line, file->symbols,
                    unit->line_offset, &file->line_buffer, &file->line_size))
    return nullptr;
  if (file->line_size < 16) {
    _xol_error_handler(_("DWARF error: line info section is too small (%ld)"),
                       static_cast<long>(file->line_size));
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  const uint8_t *p = file->line_buffer + unit->line_offset;
  const uint8_t *line_end = file->line_buffer + file->line_size;

  unsigned offset_size = 4;
  // The first word selects the format. 0xffffffff announces an 8-byte length and 8-byte offsets. A
  // zero word in a unit with 8-byte addresses is passed over: the next 4 bytes give the length,
  // and offsets are 8 bytes wide.
  uint64_t total_length = read_n(d, p, 4, line_end);
  if (total_length == 0xffffffff) {
    total_length = read_n(d, p, 8, line_end);
    offset_size = 8;
  } else if (total_length == 0 && unit->address_size == 8) {
    total_length = read_n(d, p, 4, line_end);
    offset_size = 8;
  }
  if (total_length > avail(p, line_end)) {
    _xol_error_handler(_("DWARF error: line info data is bigger (%#lx) than the space "
                         "remaining in the section (%#lx)"),
                       static_cast<unsigned long>(total_length),
                       static_cast<unsigned long>(avail(p, line_end)));
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  // From here on the limit is the end of this program rather than of the section, so later reads
  // cannot run into the next unit's program.
  line_end = p + total_length;
  uint32_t version = avail(p, line_end) >= 2 ? static_cast<uint32_t>(read_n(d, p, 2, line_end))
                                             : 0;
  if (version < 2 || version > 5) {
    _xol_error_handler(_("DWARF error: unhandled .debug_line version %d"),
                       static_cast<int>(version));
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  // Counts the header length field and the single-byte fields up to opcode_base: five of them in
  // versions 2 and 3, one more for max_ops in version 4, and two more in version 5 for the address
  // and segment sizes. Version 4 with 4-byte offsets needs 4 + 6 = 10 bytes, and at least one byte
  // must follow.
  uint64_t fixed = offset_size + (version >= 5 ? 8 : version == 4 ? 6 : 5);
  if (avail(p, line_end) <= fixed) {
    line_error(_("DWARF error: ran out of room reading prologue"));
    return nullptr;
  }
  if (version >= 5) {
    read_u8(p, line_end);  // address size
    uint8_t seg_size = read_u8(p, line_end);
    if (seg_size != 0) {
      _xol_error_handler(_("DWARF error: line info unsupported segment selector size %u"),
                         static_cast<unsigned>(seg_size));
      xol_set_error(xol_error_bad_value);
      return nullptr;
    }
  }
  // The value is not used to find the program; opcodes are expected directly behind the file
  // table.
  read_n(d, p, offset_size, line_end);  // header length
  uint8_t min_inst_length = read_u8(p, line_end);
  uint8_t max_ops = 1;
  if (version >= 4) {
    max_ops = read_u8(p, line_end);
    // The address step divides by this value, so zero has to be refused here.
    if (max_ops == 0) {
      line_error(_("DWARF error: invalid maximum operations per instruction"));
      return nullptr;
    }
  }
  read_u8(p, line_end);  // default is_stmt
  int8_t line_base = static_cast<int8_t>(read_u8(p, line_end));
  // A zero is tolerated at this point and fails only when an opcode has to divide by it.
  uint8_t line_range = read_u8(p, line_end);
  bool have_base = p < line_end;
  uint8_t opcode_base = read_u8(p, line_end);
  // The lengths cover opcodes 1 to opcode_base - 1; a base of 0 must not wrap to a huge count.
  unsigned std_count = opcode_base > 0 ? opcode_base - 1u : 0u;
  if (!have_base || avail(p, line_end) <= std_count) {
    line_error(_("DWARF error: ran out of room reading opcodes"));
    return nullptr;
  }
  // An opcode byte minus one bounds the count at 254, so 256 slots hold every length that can be
  // read.
  uint8_t std_lengths[256];
  std_lengths[0] = 1;
  for (unsigned i = 1; i <= std_count; i++)
    std_lengths[i] = read_u8(p, line_end);

  line_table *table = static_cast<line_table *>(xol_zalloc(d, sizeof(line_table)));
  if (!table)
    return nullptr;
  table->owner = d;
  table->comp_dir = unit->comp_dir;

  line_decoder dec;
  dec.table = table;
  // Frees the heap parts of an unfinished table. It must run before order_line_sequences, while
  // the sequences are still a list. Ranges already added to the unit are not taken back.
  auto fail = [&]() -> line_table * {
    dec.set_file(nullptr);
    free_sequence_list(table);
    free_line_table_arrays(table);
    return nullptr;
  };

  if (version >= 5) {
    if (!read_formatted_entries(unit, &p, line_end, table, line_info_add_include_dir_stub) ||
        !read_formatted_entries(unit, &p, line_end, table, line_info_add_file_name))
      return fail();
  } else {
    // Before version 5 both lists are runs of strings ended by an empty one, directories first. A
    // null string means the data gave out inside the directories, so the file list is not
    // attempted.
    bool lists_end = false;
    while (p < line_end) {
      const char *dir = read_cstring(p, line_end);
      if (!dir) {
        lists_end = true;
        break;
      }
      if (!*dir)
        break;
      if (!line_info_add_include_dir_stub(table, dir, 0, 0, 0))
        return fail();
    }
    while (!lists_end && p < line_end) {
      const char *name = read_cstring(p, line_end);
      if (!name)
        break;
      if (!*name)
        break;
      uint32_t dir = static_cast<uint32_t>(read_uleb(p, line_end));
      uint32_t mtime = static_cast<uint32_t>(read_uleb(p, line_end));
      uint32_t size = static_cast<uint32_t>(read_uleb(p, line_end));
      if (!line_info_add_file_name(table, name, dir, mtime, size))
        return fail();
    }
  }

  // The unit's ranges are still those of its DIE.  A sequence at address
  // 0 outside them, or where no code lies at 0, is the line program of a
  // function the link editor discarded: it is dropped, so that it answers
  // for no address whenever the unit is decoded.
  bool zero_outside_unit = (unit->ranges.high != 0 || unit->ranges.next) &&
                           !ranges_hold(&unit->ranges, 0);
  // Each turn runs one sequence with its registers back at their starting values.
  while (p < line_end) {
    uint64_t address = 0;
    uint8_t op_index = 0;
    uint32_t line = 1, column = 0, discriminator = 0;
    uint64_t low_pc = ~uint64_t(0), high_pc = 0;
    bool end_sequence = false;
    uint32_t sequences_before = table->sequence_count;
    // The file register starts at 1. With an empty file table no name is requested, which avoids a
    // bad file number report for a program that never names a file.
    dec.set_file(table->file_count ? line_file_name(table, 1) : nullptr);

    // Emits a row from the registers. The discriminator applies to one row only and is cleared,
    // while line, column and file carry over to the next.
    auto append = [&](bool end_seq) -> bool {
      if (!add_line_info(table, address, op_index, dec.name_for_row(), line, column,
                         discriminator, end_seq))
        return false;
      discriminator = 0;
      if (address < low_pc)
        low_pc = address;
      if (address > high_pc)
        high_pc = address;
      return true;
    };
    // With several operations per instruction, the advance counts operations. For max_ops 3,
    // op_index 2 and an advance of 2, (2 + 2) / 3 = 1 instruction is added to the address and
    // op_index becomes 4 % 3 = 1.
    auto step = [&](uint64_t adv) {
      if (max_ops == 1) {
        address += min_inst_length * adv;
      } else {
        address += min_inst_length * ((op_index + adv) / max_ops);
        op_index = static_cast<uint8_t>((op_index + adv) % max_ops);
      }
    };

    while (!end_sequence && p < line_end) {
      uint8_t op = *p++;
      // Tested before the switch, because a small opcode_base turns numbers that are otherwise
      // standard into special opcodes.
      if (op >= opcode_base) {
        if (line_range == 0)
          return fail();
        // One byte moves address and line together. With opcode_base 13, line_range 14 and
        // line_base -5, opcode 75 gives 62: the address advances by 62 / 14 = 4 and the line by -5
        // + 62 % 14 = 1.
        uint8_t adj = static_cast<uint8_t>(op - opcode_base);
        step(adj / line_range);
        line += static_cast<uint32_t>(line_base + adj % line_range);
        if (!append(false))
          return fail();
        continue;
      }
      switch (op) {
        case 0: {
          uint64_t len = read_uleb(p, line_end);
          if (p >= line_end) {
            line_error(_("DWARF error: mangled line number section"));
            return fail();
          }
          uint8_t sub = *p++;
          switch (sub) {
            case 1:  // DW_LNE_end_sequence
              end_sequence = true;
              // The closing row gives the first address past the sequence; find_line_row never
              // returns it as a match.
              if (!append(true))
                return fail();
              if (low_pc > address)
                low_pc = address;
              if (low_pc == 0 && (zero_outside_unit || discarded_range(unit, 0))) {
                // A closing row equal to the last row of the previous sequence replaces that row
                // instead of starting a sequence. The count tells whether this turn created one,
                // so an earlier sequence is not removed by mistake.
                if (table->sequence_count > sequences_before) {
                  line_table_sequence *dropped = table->sequences;
                  table->sequences = dropped->prev_sequence;
                  table->sequence_count--;
                  // The hint may point at a row of the dropped sequence; the next new sequence
                  // sets it again.
                  table->insert_hint = nullptr;
                  free(dropped);
                }
              } else if (!arange_add(unit, &unit->ranges, low_pc,
                                     high_pc > address ? high_pc : address)) {
                return fail();
              }
              break;
            case 2:  // DW_LNE_set_address
              address = read_address(unit, p, line_end);
              p = advance(p, unit->address_size, line_end);
              op_index = 0;
              break;
            case 3: {  // DW_LNE_define_file
              const char *name = read_cstring(p, line_end);
              // An empty name is stored as null so that the file keeps its number and is shown
              // with the placeholder.
              if (name && !*name)
                name = nullptr;
              uint32_t dir = static_cast<uint32_t>(read_uleb(p, line_end));
              uint32_t mtime = static_cast<uint32_t>(read_uleb(p, line_end));
              uint32_t size = static_cast<uint32_t>(read_uleb(p, line_end));
              if (!line_info_add_file_name(table, name, dir, mtime, size))
                return fail();
              break;
            }
            case 4:  // DW_LNE_set_discriminator
              discriminator = static_cast<uint32_t>(read_uleb(p, line_end));
              break;
            case 0x80:  // DW_LNE_HP_source_file_correlation
              // The length counts the sub-opcode; the skip stays inside
              // the program.
              if (len == 0) {
                line_error(_("DWARF error: mangled line number section"));
                return fail();
              }
              p = advance(p, len - 1, line_end);
              break;
            default:
              line_error(_("DWARF error: mangled line number section"));
              return fail();
          }
          break;
        }
        case 1:  // DW_LNS_copy
          if (!append(false))
            return fail();
          break;
        case 2:  // DW_LNS_advance_pc
          step(read_uleb(p, line_end));
          break;
        case 3:  // DW_LNS_advance_line
          line += static_cast<uint32_t>(read_sleb(p, line_end));
          break;
        case 4:  // DW_LNS_set_file
          dec.set_file(line_file_name(table, static_cast<uint32_t>(read_uleb(p, line_end))));
          break;
        case 5:  // DW_LNS_set_column
          column = static_cast<uint32_t>(read_uleb(p, line_end));
          break;
        // Neither flag is kept in a row, and these opcodes have no operands to skip.
        case 6:  // DW_LNS_negate_stmt
        case 7:  // DW_LNS_set_basic_block
          break;
        case 8:  // DW_LNS_const_add_pc
          if (line_range == 0)
            return fail();
          // Advances the address as special opcode 255 would, without emitting a row or changing
          // the line. For opcode_base 13 and line_range 14 that is 242 / 14 = 17.
          step((255u - opcode_base) / line_range);
          break;
        case 9:  // DW_LNS_fixed_advance_pc
          // The operand is a plain 2-byte number of bytes and is not scaled by min_inst_length.
          address += read_n(d, p, 2, line_end);
          op_index = 0;
          break;
        default:
          // An opcode without a case here is skipped by reading as many ULEB128 operands as the
          // header declares for it. The index is in range because OP is below opcode_base.
          for (unsigned i = 0; i < std_lengths[op]; i++)
            read_uleb(p, line_end);
          break;
      }
    }
    dec.set_file(nullptr);
  }

  if (unit->line_offset == 0)
    file->shared_line_table = table;
  // On failure the sequence list is already freed, so only the arrays remain to release. The
  // shared pointer is withdrawn first, or other units at offset 0 would pick up the failed table.
  if (!order_line_sequences(table)) {
    if (file->shared_line_table == table)
      file->shared_line_table = nullptr;
    free_line_table_arrays(table);
    return nullptr;
  }
  return table;
}

// --- Row lookup ---

uint64_t find_line_row(comp_unit *unit, uint64_t addr, const char **filename, uint32_t *line,
                       uint32_t *discriminator) {
  // Finds the row that covers ADDR and returns the byte length of its sequence, or 0 when there is
  // none. On a miss *filename is null and *line is left alone; DISCRIMINATOR may be null.
  line_table *table = unit->line_table;
  *filename = nullptr;
  if (!table || table->sequence_count == 0)
    return 0;
  // Sequences are sorted and disjoint, so one binary search decides. The address of the last row
  // is the exclusive end.
  uint32_t low = 0, high = table->sequence_count;
  line_table_sequence *seq = nullptr;
  while (low < high) {
    uint32_t mid = (low + high) / 2;
    line_table_sequence *s = &table->sequences[mid];
    if (addr < s->low_pc)
      high = mid;
    else if (addr < s->last_row->address) {
      seq = s;
      break;
    } else
      low = mid + 1;
  }
  if (!seq)
    return 0;
  // Built on the first lookup that hits the sequence and kept for later ones. If the allocation
  // fails the lookup counts as a miss, and a later one tries again.
  if (!seq->row_index) {
    uint32_t count = 0;
    for (line_row *r = seq->last_row; r; r = r->prev)
      count++;
    if (count == 0)
      return 0;
    line_row **index =
        static_cast<line_row **>(xol_alloc(table->owner, count * sizeof(line_row *)));
    if (!index)
      return 0;
    // Filled from the back, because the list runs from the highest row down and the index must
    // ascend.
    uint32_t i = count;
    for (line_row *r = seq->last_row; r; r = r->prev)
      index[--i] = r;
    seq->row_index = index;
    seq->row_count = count;
  }
  low = 0;
  high = seq->row_count;
  line_row *row = nullptr;
  uint32_t found = 0;
  // A row matches from its address up to the next row's. Of several rows at one address the last
  // wins: with 0x10, 0x14, 0x14 and 0x20, address 0x14 finds the third.
  while (low < high) {
    uint32_t mid = (low + high) / 2;
    line_row *r = seq->row_index[mid];
    if (addr < r->address)
      high = mid;
    else if (mid + 1 < seq->row_count && addr < seq->row_index[mid + 1]->address) {
      row = r;
      found = mid;
      break;
    } else
      low = mid + 1;
  }
  if (!row || row->end_sequence || found + 1 >= seq->row_count)
    return 0;
  *filename = row->file_name;
  *line = row->line;
  if (discriminator)
    *discriminator = row->discriminator;
  // Measured from low_pc after any trimming in order_line_sequences, so it can be shorter than the
  // span of the rows.
  return seq->last_row->address - seq->low_pc;
}

}  // namespace xol_dwarf
