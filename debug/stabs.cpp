// Line lookup from stabs (".stab" and ".stabstr"): a sorted index with one
// entry per function and per source file without functions, then a short
// scan of the stabs between two index entries.
#include <cstdlib>
#include <cstring>

#include "cursor.h"
#include "dwarf2.h"
#include "libxol.h"

using xol_internal::ByteCursor;

namespace {

// Stab types the index and the scan react to; a record of another type is stepped over. N_DSLINE
// and N_BSLINE are handled exactly like N_SLINE.
enum : uint8_t {
  N_UNDF = 0x00,
  N_FUN = 0x24,
  N_SLINE = 0x44,
  N_DSLINE = 0x46,
  N_BSLINE = 0x48,
  N_SO = 0x64,
  N_SOL = 0x84,
};

// One record is 12 bytes: a 4-byte string offset at 0, the type byte at 4, a 2-byte description at
// 6 and a 4-byte value at 8. Byte 5 is not read.
constexpr unsigned STABSIZE = 12;
constexpr unsigned STRDXOFF = 0, TYPEOFF = 4, DESCOFF = 6, VALOFF = 8;

// Start of one address range; the range ends where the next entry in sorted order begins. The
// pointers lead into the buffers held by stab_line_index, so an entry owns nothing. A null
// function_name marks an entry made for a source file.
struct indexentry {
  uint64_t address;
  const uint8_t *stab;
  const char *strings_base;
  const char *directory_name;
  const char *file_name;
  char *function_name;
  int32_t order;
};

// State kept between lookups, allocated from the descriptor's arena. A state whose stabs or index
// is null is a valid result meaning there is nothing to look up, and it is stored so that the
// sections are not searched for again.
struct stab_line_index {
  asection *stab_section;
  asection *string_section;
  uint8_t *stabs;
  uint64_t stab_size;
  char *strings;
  uint64_t string_size;
  indexentry *index;
  int32_t index_size;
  // Resume point: the line stab accepted last, with its address, its file name and the index entry
  // it was found under. These four fields are set together and must stay in step.
  indexentry *cached_entry;
  uint64_t cached_address;
  const uint8_t *cached_stab;
  const char *cached_file_name;
  char *joined_name;
};

// Orders by address, then by position in the stab array. qsort is not stable, so without the
// second key entries sharing an address could come out in either order.
int cmpindexentry(const void *a, const void *b) {
  const indexentry *x = static_cast<const indexentry *>(a);
  const indexentry *y = static_cast<const indexentry *>(b);
  if (x->address != y->address)
    return x->address < y->address ? -1 : 1;
  return x->order < y->order ? -1 : x->order > y->order ? 1 : 0;
}

struct stab_reader {
  bool big;
  uint32_t u32(const uint8_t *p) const {
    ByteCursor c(p, 4, big);
    return c.u32();
  }
  uint16_t u16(const uint8_t *p) const {
    ByteCursor c(p, 2, big);
    return c.u16();
  }
};

// The name at BASE + STRX, or null when it lies outside [BASE, end).
const char *name_at(const stab_line_index *info, const char *base, uint32_t strx) {
  const char *end = info->strings + info->string_size;
  // The offset is compared with the room left before it is added, so a huge value cannot form a
  // pointer outside the table. The name is terminated because build_index zeroes the table's last
  // byte.
  if (base < info->strings || base >= end || strx >= static_cast<uint64_t>(end - base))
    return nullptr;
  return base + strx;
}

bool empty_name(const char *s) { return !s || !*s; }

// One walk over the stabs that either counts the index entries or fills
// them; both passes follow exactly the same rules, so the fill never needs
// more room than the count gave.
int64_t walk_stabs(stab_line_index *info, const stab_reader &rd, indexentry *out,
                   int64_t capacity) {
  const uint8_t *stab_end = info->stabs + info->stab_size;
  const char *str_base = info->strings;
  uint64_t next_size = 0;
  const char *directory = nullptr, *file = nullptr;
  const uint8_t *pending = nullptr;
  const char *pending_base = nullptr;
  int64_t n = 0;
  auto add = [&](uint64_t address, const uint8_t *stab, const char *base, const char *fn) {
    if (out && n < capacity) {
      indexentry *e = &out[n];
      e->address = address;
      e->stab = stab;
      e->strings_base = base;
      e->directory_name = directory;
      e->file_name = file;
      e->function_name = const_cast<char *>(fn);
      e->order = static_cast<int32_t>(n);
    }
    n++;
  };
  for (const uint8_t *stab = info->stabs; stab < stab_end; stab += STABSIZE) {
    if (out && n >= capacity)
      break;
    switch (stab[TYPEOFF]) {
      case N_UNDF: {
        // Each N_UNDF record opens a new unit whose string offsets count from that unit's own
        // base, and its value is the size of the unit's strings. With sizes 100 and 60, the first
        // record keeps base 0 and the second moves it to 100. A step beyond the table is ignored.
        uint64_t left = static_cast<uint64_t>(info->strings + info->string_size - str_base);
        if (next_size <= left) {
          str_base += next_size;
          next_size = rd.u32(stab + VALOFF);
        }
        break;
      }
      case N_SO: {
        // The previous source file had no named function, so it gets an entry of its own, made
        // while directory and file still describe it.
        if (pending) {
          add(rd.u32(pending + VALOFF), pending, pending_base, nullptr);
          pending = nullptr;
        }
        const char *name = name_at(info, str_base, rd.u32(stab + STRDXOFF));
        // An N_SO without a name closes the current file; functions that follow have no file until
        // another N_SO or N_SOL names one.
        if (empty_name(name)) {
          directory = file = nullptr;
          pending = nullptr;
          break;
        }
        const uint8_t *first = stab;
        // Two N_SO records in a row give the directory and then the file. The entry still points
        // at the first of them.
        if (stab + STABSIZE < stab_end && stab[STABSIZE + TYPEOFF] == N_SO) {
          stab += STABSIZE;
          directory = name;
          file = name_at(info, str_base, rd.u32(stab + STRDXOFF));
        } else {
          directory = nullptr;
          file = name;
        }
        pending = first;
        pending_base = str_base;
        break;
      }
      case N_SOL:
        file = name_at(info, str_base, rd.u32(stab + STRDXOFF));
        break;
      case N_FUN: {
        const char *name = name_at(info, str_base, rd.u32(stab + STRDXOFF));
        if (empty_name(name))
          break;
        // A named function covers its file, so the waiting file entry is dropped. An N_FUN with an
        // empty name was skipped above and adds nothing.
        add(rd.u32(stab + VALOFF), stab, str_base, name);
        pending = nullptr;
        break;
      }
      default:
        break;
    }
  }
  if (pending && !(out && n >= capacity))
    add(rd.u32(pending + VALOFF), pending, pending_base, nullptr);
  return n;
}

// Patches the loaded stabs in place so that their values are final addresses. This has to precede
// walk_stabs, which copies those values into the index.
bool relocate_stabs(xol *d, asymbol **symbols, stab_line_index *info, const stab_reader &rd) {
  asection *sec = info->stab_section;
  long size = xol_get_reloc_upper_bound(d, sec);
  if (size < 0)
    return false;
  xol_reloc_entry **relocs = static_cast<xol_reloc_entry **>(xol_malloc(size ? size : 1));
  if (!relocs && size != 0)
    return false;
  long count = xol_canonicalize_reloc(d, sec, relocs, symbols);
  if (count < 0) {
    free(relocs);
    return false;
  }
  unsigned opb = xol_octets_per_byte(d, sec);
  for (long i = 0; i < count; i++) {
    xol_reloc_entry *r = relocs[i];
    const xol_reloc_howto *howto = r ? r->howto : nullptr;
    if (howto && howto->dest_mask == 0)
      continue;
    uint64_t octets = r ? r->address * opb : 0;
    // Accepts plain absolute 32-bit relocations whose field lies inside the loaded stabs. One
    // relocation of another form fails the whole build; those with an empty destination mask were
    // skipped as no-ops.
    if (!howto || !r->symbol_slot || !*r->symbol_slot || howto->size_code != 4 ||
        howto->bit_size != 32 || howto->right_shift != 0 || howto->bit_position != 0 ||
        howto->pc_relative || howto->dest_mask != 0xffffffff ||
        !xol_internal::range_ok(octets, 4, info->stab_size)) {
      _xol_error_handler(_("unsupported .stab relocation"));
      xol_set_error(xol_error_invalid_operation);
      free(relocs);
      return false;
    }
    asymbol *sym = *r->symbol_slot;
    uint8_t *field = info->stabs + octets;
    uint64_t val = rd.u32(field);
    val = (val & howto->source_mask) + sym->value + (sym->section ? sym->section->vma : 0) +
          r->addend;
    if (rd.big)
      xol_putb32(val, field);
    else
      xol_putl32(val, field);
  }
  free(relocs);
  return true;
}

// Builds the index; null with *FAILED set when reading failed (nothing is
// kept then, and the arena is given back).
stab_line_index *build_index(xol *d, asymbol **symbols, bool *failed) {
  *failed = false;
  stab_line_index *info =
      static_cast<stab_line_index *>(xol_zalloc(d, sizeof(stab_line_index)));
  if (!info) {
    *failed = true;
    return nullptr;
  }
  auto give_back = [&]() -> stab_line_index * {
    // Releasing the first block also gives back what was allocated from the arena after it, so the
    // buffers and the index need no separate release.
    xol_release(d, info);
    *failed = true;
    return nullptr;
  };
  info->stab_section = xol_get_section_by_name(d, ".stab");
  info->string_section = xol_get_section_by_name(d, ".stabstr");
  if (!info->stab_section || !info->string_section) {
    info->stab_section = xol_get_section_by_name(d, "$GDB_SYMBOLS$");
    info->string_section = xol_get_section_by_name(d, "$GDB_STRINGS$");
  }
  if (!info->stab_section || !info->string_section) {
    info->stab_section = info->string_section = nullptr;
    return info;
  }
  asection *ss = info->stab_section, *st = info->string_section;
  // A trailing partial record is cut off, for example 30 bytes become 24, so the walk can step by
  // whole records.
  uint64_t stabsize = (ss->raw_size ? ss->raw_size : ss->size) / STABSIZE * STABSIZE;
  uint64_t strsize = st->raw_size ? st->raw_size : st->size;
  info->stabs = static_cast<uint8_t *>(xol_alloc(d, stabsize ? stabsize : 1));
  info->strings = static_cast<char *>(xol_alloc(d, strsize ? strsize : 1));
  if (!info->stabs || !info->strings || !xol_get_section_contents(d, ss, info->stabs, 0, stabsize) ||
      !xol_get_section_contents(d, st, info->strings, 0, strsize))
    return give_back();
  info->stab_size = stabsize;
  info->string_size = strsize;
  if (strsize)
    info->strings[strsize - 1] = 0;
  stab_reader rd{d->target && d->target->data_order == XOL_ENDIAN_BIG};
  if (!relocate_stabs(d, symbols, info, rd))
    return give_back();

  int64_t count = walk_stabs(info, rd, nullptr, 0);
  if (count == 0)
    return info;
  // The entry count plus the sentinel must fit the 32-bit index_size.
  if (count >= INT32_MAX)
    return give_back();
  indexentry *index =
      static_cast<indexentry *>(xol_zalloc(d, static_cast<uint64_t>(count + 1) * sizeof(indexentry)));
  if (!index)
    return give_back();
  int64_t filled = walk_stabs(info, rd, index, count);
  if (filled > count)
    filled = count;
  // The sentinel has the highest possible address and sorts last, so a real entry can be compared
  // with its successor without a bounds check.
  indexentry *sentinel = &index[filled];
  sentinel->address = ~uint64_t(0);
  sentinel->stab = info->stabs + info->stab_size;
  sentinel->strings_base = info->strings;
  sentinel->order = static_cast<int32_t>(filled);
  info->index = index;
  info->index_size = static_cast<int32_t>(filled + 1);
  qsort(index, static_cast<size_t>(filled + 1), sizeof(indexentry), cmpindexentry);
  return info;
}

}  // namespace

bool _xol_stab_section_find_nearest_line(xol *d, asymbol **symbols, asection *section,
                                         xol_vma offset, bool *pfound, const char **pfilename,
                                         const char **pfnname, unsigned int *pline,
                                         void **pinfo) {
  *pfound = false;
  *pfilename = d->file_name;
  *pfnname = nullptr;
  *pline = 0;
  stab_line_index *info = static_cast<stab_line_index *>(*pinfo);
  if (!info) {
    bool failed;
    info = build_index(d, symbols, &failed);
    if (failed)
      return false;
    *pinfo = info;
  }
  if (!info->stabs || !info->index)
    return true;

  stab_reader rd{d->target && d->target->data_order == XOL_ENDIAN_BIG};
  uint64_t addr = offset + section->vma;
  indexentry *entry = nullptr;
  const uint8_t *stab;
  const char *file_name;
  // Going forward within the same entry resumes at the cached stab, which makes ascending lookups
  // cheap. An address below the cached one needs a fresh search.
  if (info->cached_entry && addr >= info->cached_address &&
      addr < (info->cached_entry + 1)->address) {
    entry = info->cached_entry;
    stab = info->cached_stab;
    file_name = info->cached_file_name;
  } else {
    int32_t low = 0, high = info->index_size - 1;
    // Finds the last entry at or below the address. With entries at 0x10 and 0x30 plus the
    // sentinel, 0x20 tries 1, then 0 and stops there; 0x08 narrows to low equal to high and leaves
    // entry null, which is reported as not found.
    while (low != high) {
      int32_t mid = (low + high) / 2;
      if (addr < info->index[mid].address)
        high = mid;
      else if (addr < info->index[mid + 1].address) {
        entry = &info->index[mid];
        break;
      } else
        low = mid + 1;
    }
    if (!entry)
      return true;
    stab = entry->stab + STABSIZE;
    file_name = entry->file_name;
  }

  // The next entry in address order may lie earlier in the stab array.
  const uint8_t *stab_end = info->stabs + info->stab_size;
  const uint8_t *limit = (entry + 1)->stab;
  if (limit <= stab || limit > stab_end)
    limit = stab_end;
  bool saw_line = false, saw_func = false;
  for (; stab < limit && stab + STABSIZE <= stab_end; stab += STABSIZE) {
    uint8_t type = stab[TYPEOFF];
    if (type == N_SOL) {
      // An included file takes effect once its start address is reached. The line is reset because
      // the one found so far belongs to the previous file.
      if (rd.u32(stab + VALOFF) <= addr) {
        file_name = name_at(info, entry->strings_base, rd.u32(stab + STRDXOFF));
        *pline = 0;
      }
    } else if (type == N_SLINE || type == N_DSLINE || type == N_BSLINE) {
      // Line values are offsets from the function start inside a function entry and absolute
      // addresses otherwise.
      uint64_t val = rd.u32(stab + VALOFF) + (entry->function_name ? entry->address : 0);
      // The first line stab is taken even when it lies above the address, so that the start of a
      // function still gets a line. Later ones must be at or below it.
      if (!saw_line || val <= addr) {
        *pline = rd.u16(stab + DESCOFF);
        info->cached_stab = stab;
        info->cached_address = val;
        info->cached_file_name = file_name;
        info->cached_entry = entry;
      }
      if (val > addr)
        break;
      saw_line = true;
    } else if (type == N_FUN || type == N_SO) {
      // One such record before the first line is tolerated, such as the second N_SO of a pair.
      // Another one, or one after a line, means the next function or file has begun.
      if (saw_line || saw_func)
        break;
      saw_func = true;
    }
  }
  *pfound = true;

  if (!file_name || file_name[0] == '/' || !entry->directory_name) {
    *pfilename = file_name;
  } else {
    size_t dirlen = strlen(entry->directory_name);
    size_t len = dirlen + strlen(file_name);
    // The joined path is reused when it still matches, so repeated lookups in one file do not grow
    // the arena. Directory and file are joined without adding a separator.
    if (info->joined_name && filename_ncmp(info->joined_name, entry->directory_name, dirlen) == 0 &&
        filename_cmp(info->joined_name + dirlen, file_name) == 0) {
      *pfilename = info->joined_name;
    } else {
      char *joined = static_cast<char *>(xol_alloc(d, len + 1));
      if (!joined)
        return false;
      memcpy(joined, entry->directory_name, dirlen);
      strcpy(joined + dirlen, file_name);
      info->joined_name = joined;
      *pfilename = joined;
    }
  }
  if (entry->function_name) {
    // The stab string carries type information after a colon, so "main:F1" is cut to "main" in the
    // loaded table itself. A later lookup finds no colon and returns the same pointer.
    char *colon = strchr(entry->function_name, ':');
    if (colon)
      *colon = 0;
    *pfnname = entry->function_name;
  }
  return true;
}
