// DWARF 1 reader (".debug" and ".line"): file, line and function of an
// address.  Units are found lazily by walking ".debug" only as far as a
// lookup needs.
#include <cstring>

#include "cursor.h"
#include "dwarf1.h"
#include "dwarf2-internal.h"

using xol_internal::ByteCursor;

namespace xol_dwarf1 {

namespace {

enum : uint16_t {
  TAG_entry_point = 0x0003,
  TAG_global_subroutine = 0x0006,
  TAG_compile_unit = 0x0011,
  TAG_subroutine = 0x0014,
  TAG_inlined_subroutine = 0x001d,

  // The low four bits of an attribute number are its form, so one value fixes both meaning and
  // operand size: 0x0111 ends in 1, FORM_ADDR, and takes 4 bytes. This lets parse_die match whole
  // attribute numbers without checking the form a second time.
  AT_sibling = 0x0012,
  AT_name = 0x0038,
  AT_stmt_list = 0x0106,
  AT_low_pc = 0x0111,
  AT_high_pc = 0x0121,
};

enum {
  FORM_ADDR = 1,
  FORM_REF = 2,
  FORM_BLOCK2 = 3,
  FORM_BLOCK4 = 4,
  FORM_DATA2 = 5,
  FORM_DATA4 = 6,
  FORM_DATA8 = 7,
  FORM_STRING = 8,
};

bool is_function_tag(uint16_t tag) {
  return tag == TAG_entry_point || tag == TAG_global_subroutine || tag == TAG_subroutine ||
         tag == TAG_inlined_subroutine;
}

// Reads the section whole, relocated with SYMS, onto D's arena.
bool read_whole_section(xol *d, const char *name, asymbol **syms, uint8_t **buf,
                        uint8_t **end) {
  asection *msec = xol_get_section_by_name(d, name);
  // A missing section leaves *buf and *end untouched, so a caller's null buffer keeps meaning "not
  // loaded".
  if (!msec)
    return false;
  // The buffer has room for the larger of the two sizes, while the data handed out ends after
  // raw_size when that is set.
  uint64_t amt = msec->raw_size ? msec->raw_size : msec->size;
  uint64_t room = amt > msec->size ? amt : msec->size;
  // An all-ones size would wrap to an allocation of 0 bytes.
  if (room + 1 == 0)
    return false;
  uint8_t *contents = static_cast<uint8_t *>(xol_alloc(d, room + 1));
  if (!contents)
    return false;
  if (!xol_dwarf::relocated_contents(d, msec, contents, syms))
    return false;
  // The extra byte holds a zero at *end, just outside the data.
  contents[amt] = 0;
  *buf = contents;
  *end = contents + amt;
  return true;
}

}  // namespace

// Decodes the entry at POS. False means the walk cannot go on: no bytes left, a zero length, or a
// length or block that runs past its limit. The length counts its own 4 bytes, so POS plus the
// length is where the following entry starts. The name is not copied; it points into the caller's
// buffer.
bool parse_die(xol *d, dwarf1_die *die, const uint8_t *pos, const uint8_t *end) {
  memset(die, 0, sizeof(*die));
  if (pos >= end)
    return false;
  bool big = xol_dwarf::data_big_endian(d);
  ByteCursor c(pos, static_cast<uint64_t>(end - pos), big);
  uint64_t length = c.u32();
  // A zero length would keep a walk that steps by die->length on the same entry for ever.
  if (!c.ok() || length == 0 || length > c.size())
    return false;
  die->length = length;
  // Too short for the length and a tag (4 + 2 bytes). Such an entry keeps tag 0 and no sibling,
  // which ends the sibling walk in parse_functions_in_unit.
  if (length <= 5)
    return true;
  // This cursor spans only the entry, so attribute reads cannot run into the next one.
  ByteCursor e(pos, length, big);
  e.seek(4);
  die->tag = e.u16();
  // Offsets within the entry; a value that does not fit ends the walk.
  uint64_t off = 6;
  while (off + 2 <= length) {
    e.seek(off);
    uint16_t attr = e.u16();
    off += 2;
    unsigned size = 0;
    // A case either sets a fixed size for the common read below the switch, or steps over its own
    // operand and continues the loop.
    switch (attr & 0xf) {
      case FORM_ADDR:
      case FORM_REF:
      case FORM_DATA4:
        size = 4;
        break;
      case FORM_DATA2:
        size = 2;
        break;
      case FORM_DATA8:
        size = 8;
        break;
      case FORM_BLOCK2:
      case FORM_BLOCK4: {
        unsigned n = (attr & 0xf) == FORM_BLOCK2 ? 2 : 4;
        // The count itself is cut off. Moving to the end of the entry stops the loop, and the
        // attributes read so far are kept.
        if (off + n > length) {
          off = length;
          break;
        }
        e.seek(off);
        // A block is its count plus that many bytes: FORM_BLOCK2 with a count of 6 takes 2 + 6 = 8
        // bytes after the attribute number.
        uint64_t blen = e.uint(n);
        off += n;
        if (blen > length - off)
          return false;
        off += blen;
        continue;
      }
      case FORM_STRING: {
        const char *s = reinterpret_cast<const char *>(pos + off);
        // The search stays inside the entry. A string without a terminator is not stored as the
        // name, and slen + 1 then moves past the length and ends the loop.
        const void *nul = memchr(s, 0, length - off);
        uint64_t slen = nul ? static_cast<uint64_t>(static_cast<const char *>(nul) - s)
                            : length - off;
        if (attr == AT_name && nul)
          die->name = s;
        off += slen + 1;
        continue;
      }
      default:
        continue;
    }
    if (off + size > length) {
      off += size;
      break;
    }
    e.seek(off);
    uint64_t v = e.uint(size);
    off += size;
    switch (attr) {
      case AT_sibling:
        die->sibling = v;
        break;
      case AT_stmt_list:
        die->has_line_info = true;
        die->line_offset = v;
        break;
      case AT_low_pc:
        die->low_pc = v;
        break;
      case AT_high_pc:
        die->high_pc = v;
        break;
      default:
        break;
    }
  }
  return true;
}

namespace {

// Reads the unit's rows; the section is loaded once and shared by the units of the state. A table
// is a 4-byte total size, a 4-byte base address and 10-byte rows of line, 2 skipped bytes and an
// offset from the base. A size of 48 gives (48 - 8) / 10 = 4 rows.
bool parse_line_table(dwarf1_state *stash, dwarf1_unit *unit) {
  if (!stash->line_buffer &&
      !read_whole_section(stash->owner, ".line", stash->symbols, &stash->line_buffer,
                          &stash->line_end))
    return false;
  const uint8_t *start = stash->line_buffer;
  uint64_t size = static_cast<uint64_t>(stash->line_end - start);
  if (unit->line_offset > size || size - unit->line_offset < 8)
    return true;  // no table; tried again on the next lookup
  ByteCursor c(start + unit->line_offset, size - unit->line_offset,
               xol_dwarf::data_big_endian(stash->owner));
  uint64_t tsize = c.u32();
  uint64_t base = c.u32();
  // The count is bounded by the bytes that are really there.
  uint64_t count = tsize >= 8 ? (tsize - 8) / 10 : 0;
  if (count > c.remaining() / 10)
    count = c.remaining() / 10;
  // At least one slot is allocated, so an empty table also leaves a non-null pointer and is not
  // parsed again.
  dwarf1_line *lines =
      static_cast<dwarf1_line *>(xol_alloc(stash->owner, (count ? count : 1) * sizeof(dwarf1_line)));
  if (!lines)
    return false;
  uint64_t i = 0;
  for (; i < count && c.has(10); i++) {
    lines[i].line = c.u32();
    c.skip(2);
    lines[i].address = base + c.u32();
  }
  unit->lines = lines;
  unit->line_count = i;
  return true;
}

// Follows the sibling chain from the first child and does not descend into the children of those
// entries. Records are pushed at the head, so the function found last is searched first. A unit
// without children is simply marked as read.
bool parse_functions_in_unit(dwarf1_state *stash, dwarf1_unit *unit) {
  const uint8_t *p = unit->first_child;
  while (p && p < stash->debug_end) {
    dwarf1_die die;
    if (!parse_die(stash->owner, &die, p, stash->debug_end))
      return false;
    if (is_function_tag(die.tag)) {
      dwarf1_function *f =
          static_cast<dwarf1_function *>(xol_zalloc(stash->owner, sizeof(dwarf1_function)));
      if (!f)
        return false;
      f->name = die.name;
      f->low_pc = die.low_pc;
      f->high_pc = die.high_pc;
      f->prev = unit->functions;
      unit->functions = f;
    }
    // Siblings must move forward.
    const uint8_t *next = stash->debug_buffer + die.sibling;
    if (!die.sibling || die.sibling >= static_cast<uint64_t>(stash->debug_end - stash->debug_buffer) ||
        next <= p)
      break;
    p = next;
  }
  unit->functions_read = true;
  return true;
}

bool dwarf1_unit_find_nearest_line(dwarf1_state *stash, dwarf1_unit *unit, uint64_t addr,
                                   const char **filename, const char **functionname,
                                   unsigned int *line) {
  // A unit without line information gives no answer at all, not even a function name.
  if (addr < unit->low_pc || addr >= unit->high_pc || !unit->has_line_info)
    return false;
  bool line_p = false, func_p = false;
  if (!unit->lines && !parse_line_table(stash, unit))
    return false;
  if (!unit->functions_read && !parse_functions_in_unit(stash, unit))
    return false;
  // A row covers the addresses up to the next row, so the last row only closes the one before it.
  // With rows at 0x10 and 0x20, address 0x1f matches the first and 0x20 matches none.
  for (uint64_t i = 0; i + 1 < unit->line_count; i++) {
    if (unit->lines[i].address <= addr && addr < unit->lines[i + 1].address) {
      *filename = unit->name;
      *line = static_cast<unsigned int>(unit->lines[i].line);
      line_p = true;
      break;
    }
  }
  for (dwarf1_function *f = unit->functions; f; f = f->prev) {
    if (f->low_pc <= addr && addr < f->high_pc) {
      *functionname = f->name;
      func_p = true;
      break;
    }
  }
  // Line and function are searched independently. True means at least one was found; the outputs
  // of the other keep the values set by the caller.
  return line_p || func_p;
}

}  // namespace

bool find_nearest_line(dwarf1_state **pstate, xol *d, asymbol **symbols, asection *section,
                       xol_vma offset, const char **filename, const char **functionname,
                       unsigned int *line) {
  *filename = nullptr;
  *functionname = nullptr;
  *line = 0;
  uint64_t addr = section->vma + offset;
  dwarf1_state *stash = *pstate;
  if (!stash) {
    // The state is stored in *pstate before the section is looked for. If loading fails, its null
    // debug_buffer makes later calls return early instead of trying again.
    stash = static_cast<dwarf1_state *>(xol_zalloc(d, sizeof(dwarf1_state)));
    if (!stash)
      return false;
    *pstate = stash;
    stash->owner = d;
    stash->symbols = symbols;
    if (!xol_get_section_by_name(d, ".debug"))
      return false;
    if (!read_whole_section(d, ".debug", symbols, &stash->debug_buffer, &stash->debug_end))
      return false;
    stash->next_die = stash->debug_buffer;
  }
  if (!stash->debug_buffer)
    return false;

  // Units found by earlier lookups are tried before the walk is resumed.
  for (dwarf1_unit *u = stash->units; u; u = u->prev)
    if (u->low_pc <= addr && addr < u->high_pc)
      return dwarf1_unit_find_nearest_line(stash, u, addr, filename, functionname, line);

  const uint8_t *debug_start = stash->debug_buffer;
  const uint8_t *debug_end = stash->debug_end;
  while (stash->next_die && stash->next_die < debug_end) {
    const uint8_t *p = stash->next_die;
    dwarf1_die die;
    if (!parse_die(d, &die, p, debug_end))
      return false;
    const uint8_t *following = p + die.length;
    const uint8_t *sibling = die.sibling ? debug_start + die.sibling : nullptr;
    if (die.sibling >= static_cast<uint64_t>(debug_end - debug_start))
      sibling = nullptr;
    // A sibling that does not move forward is ignored.
    if (sibling && sibling <= p)
      sibling = nullptr;
    // Moved on before the entry is handled, so that the next lookup resumes behind it. A sibling
    // link skips the children of a unit; without one the walk passes through them entry by entry.
    stash->next_die = sibling ? sibling : following;
    if (die.tag == TAG_compile_unit) {
      dwarf1_unit *u = static_cast<dwarf1_unit *>(xol_zalloc(d, sizeof(dwarf1_unit)));
      if (!u)
        return false;
      u->name = die.name;
      u->low_pc = die.low_pc;
      u->high_pc = die.high_pc;
      u->has_line_info = die.has_line_info;
      u->line_offset = die.line_offset;
      // There are children only if the sibling is not the very next entry. A unit at offset 0 with
      // length 0x30 and sibling 0x200 has its first child at 0x30.
      if (sibling && following < debug_end && following != sibling)
        u->first_child = following;
      u->prev = stash->units;
      stash->units = u;
      if (u->low_pc <= addr && addr < u->high_pc)
        return dwarf1_unit_find_nearest_line(stash, u, addr, filename, functionname, line);
    }
  }
  return false;
}

}  // namespace xol_dwarf1

bool _xol_dwarf1_find_nearest_line(xol *d, asymbol **symbols, asection *section,
                                   xol_vma offset, const char **filename,
                                   const char **functionname, unsigned int *line,
                                   void **pinfo) {
  *filename = nullptr;
  *functionname = nullptr;
  *line = 0;
  if (!section || !pinfo)
    return false;
  xol_dwarf1::dwarf1_state *state = static_cast<xol_dwarf1::dwarf1_state *>(*pinfo);
  // The state goes back to *pinfo even when the lookup fails, so the next call continues with it.
  bool r = xol_dwarf1::find_nearest_line(&state, d, symbols, section, offset, filename,
                                         functionname, line);
  *pinfo = state;
  return r;
}
