// COFF code shared by every PE/COFF target: the symbol table (raw records,
// string table, normalised table, canonical symbols), recognition of the
// file and section headers, nearest-line lookup and cleanup.  Record sizes
// and swappers come from the descriptor's coff_backend_table.
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "coff-internal.h"
#include "cursor.h"
#include "debug/dwarf2.h"

using xol_internal::mul_overflows;

namespace {

// Reads COUNT bytes at POS into a heap buffer; "file truncated" when the
// file is known to be shorter.
unsigned char *read_heap_block(xol *d, int64_t pos, uint64_t count) {
  if (xol_seek(d, pos, SEEK_SET) != 0)
    return nullptr;
  // A size of 0 means the length is not known; the range test is then skipped and the short read
  // further down has to find a truncated file.
  uint64_t filesize = xol_get_file_size(d);
  // POS is compared first so that the subtraction cannot wrap. In a file of 100 bytes, 20 bytes at
  // 90 fail because only 10 are left.
  if (filesize != 0 && (static_cast<uint64_t>(pos) > filesize || count > filesize - pos)) {
    xol_set_error(xol_error_file_truncated);
    return nullptr;
  }
  // An empty request still gets one byte, so that a null result means failure and not an empty
  // block. The caller frees the buffer.
  unsigned char *buf = static_cast<unsigned char *>(xol_malloc(count ? count : 1));
  if (!buf)
    return nullptr;
  // A short read keeps a system error already recorded and turns any other cause into "file
  // truncated".
  if (static_cast<uint64_t>(xol_bread(buf, count, d)) != count) {
    if (xol_get_error() != xol_error_system_call)
      xol_set_error(xol_error_file_truncated);
    free(buf);
    return nullptr;
  }
  return buf;
}

// Reads COUNT bytes at the current position onto the arena.
unsigned char *read_arena_block(xol *d, uint64_t count) {
  // Only the total size is compared here, not what is left after the current position; a block
  // that starts too late is caught by the short read below.
  uint64_t filesize = xol_get_file_size(d);
  if (filesize != 0 && count > filesize) {
    xol_set_error(xol_error_file_truncated);
    return nullptr;
  }
  unsigned char *buf = static_cast<unsigned char *>(xol_alloc(d, count ? count : 1));
  if (!buf)
    return nullptr;
  if (static_cast<uint64_t>(xol_bread(buf, count, d)) != count) {
    if (xol_get_error() != xol_error_system_call)
      xol_set_error(xol_error_file_truncated);
    xol_release(d, buf);
    return nullptr;
  }
  return buf;
}

// Valid only for entries whose name went through set_name_pointer, which is the case for the
// symbols of a finished normalised table. In a freshly decoded record the same word is a string
// table offset.
const char *name_pointer(const internal_syment &s) {
  return reinterpret_cast<const char *>(static_cast<uintptr_t>(s.name.words[1]));
}

// The first word is cleared, so the entry keeps the form of a long name while the second word now
// holds a host address. _xol_coff_internal_syment_name would take that address for an offset, so
// it must not be given such entries.
void set_name_pointer(internal_syment &s, const char *name) {
  s.name.words[0] = 0;
  s.name.words[1] = reinterpret_cast<uintptr_t>(name);
}

// Tag and end indexes in the normalised table may have been replaced by entry addresses stored in
// integer fields. This turns one back, and makes sense only where ptr_tag, ptr_end or ptr_scnlen
// says that the field holds an address.
template <class T>
T *as_pointer(uint64_t word) {
  return reinterpret_cast<T *>(static_cast<uintptr_t>(word));
}

}  // namespace

/* ------------------------------------------------------------------ */
/* Raw records and the string table.                                   */

bool _xol_coff_get_external_symbols(xol *d) {
  coff_private_data *cd = coff_private(d);
  if (cd->external_symbols)
    return true;
  uint64_t size;
  // The count comes from the file, so the product is checked; one that does not fit in 64 bits
  // cannot describe a real table and is reported as truncation.
  if (mul_overflows(cd->raw_symbol_count, coff_backend(d)->symbol_entry_size, &size)) {
    xol_set_error(xol_error_file_truncated);
    return false;
  }
  // An empty table is a success with external_symbols still null, so callers must go by the return
  // value and not by the pointer.
  if (size == 0)
    return true;
  // Records are only read: where the cache holds the file they are used in
  // place, each page coming from the system once for every pass.
  if (const unsigned char *held =
          _xol_held_in_place(d, static_cast<uint64_t>(cd->symtab_pos), size)) {
    // The const is cast away only to fit the field. The flag set next records that the bytes
    // belong to the cache, which keeps drop_external_symbols from passing them to free.
    cd->external_symbols = const_cast<unsigned char *>(held);
    cd->external_symbols_held = 1;
    return true;
  }
  unsigned char *buf = read_heap_block(d, cd->symtab_pos, size);
  // On failure the field stays null, so a later call tries the read again.
  cd->external_symbols = buf;
  return buf != nullptr;
}

namespace {

// Lets go of the raw records, unless they stay.
void drop_external_symbols(coff_private_data *cd) {
  if (cd->keep_external_symbols)
    return;
  // Only a buffer from read_heap_block is ours to free. Both fields are then reset together, so
  // that the next load starts from a known state.
  if (!cd->external_symbols_held)
    free(cd->external_symbols);
  cd->external_symbols = nullptr;
  cd->external_symbols_held = 0;
}

}  // namespace

// The string table lies straight after the symbol records and starts with a four-byte size that
// counts itself. The result is kept in the private data and reused until _xol_coff_free_symbols
// lets it go.
const char *_xol_coff_read_string_table(xol *d) {
  coff_private_data *cd = coff_private(d);
  if (cd->strings)
    return cd->strings;
  if (cd->symtab_pos == 0) {
    xol_set_error(xol_error_no_symbols);
    return nullptr;
  }
  uint64_t symbytes;
  // Both the product and its sum with the table position must fit in a signed file position, or
  // the seek below would go to a wrapped offset.
  if (mul_overflows(cd->raw_symbol_count, coff_backend(d)->symbol_entry_size, &symbytes) ||
      symbytes > INT64_MAX - static_cast<uint64_t>(cd->symtab_pos)) {
    xol_set_error(xol_error_file_truncated);
    return nullptr;
  }
  if (xol_seek(d, cd->symtab_pos + static_cast<int64_t>(symbytes), SEEK_SET) != 0)
    return nullptr;
  unsigned char extra[4];
  uint64_t size;
  // A file that ends right after its symbols has no string table. That is no error: it is treated
  // as a table of size 4, which holds no strings. Other read errors still fail.
  if (xol_bread(extra, 4, d) != 4) {
    if (xol_get_error() != xol_error_file_truncated && xol_get_error() != xol_error_no_error)
      return nullptr;
    size = 4;
  } else {
    size = d->target->header_read_u32(extra);
  }
  uint64_t filesize = xol_get_file_size(d);
  // Sizes below 4 cannot even cover the size field, and size - 4 would wrap further down. The
  // upper test stops a damaged size from causing a huge allocation when the file length is known.
  if (size < 4 || (filesize != 0 && filesize < size)) {
    _xol_error_handler(_("%pB: bad string table size %lu"), d, static_cast<unsigned long>(size));
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  // 64-bit arithmetic: a 32-bit size of 0xffffffff plus one must not wrap.
  char *strings = static_cast<char *>(xol_malloc(size + 1));
  if (!strings)
    return nullptr;
  // Name offsets count from the start of the size field, so its four bytes keep their place in the
  // buffer. Being zero, they make offsets 0 to 3 read as empty strings.
  memset(strings, 0, 4);
  if (size > 4 && static_cast<uint64_t>(xol_bread(strings + 4, size - 4, d)) != size - 4) {
    if (xol_get_error() == xol_error_no_error)
      xol_set_error(xol_error_file_truncated);
    free(strings);
    return nullptr;
  }
  // The extra terminator means that any offset below strings_length gives a string ending inside
  // the buffer, even when the last name in the file has no NUL.
  strings[size] = 0;
  cd->strings = strings;
  cd->strings_length = size;
  return strings;
}

// BUF must hold 9 bytes. The result is either BUF or a pointer into the string table, so it must
// not be freed, and in the second case it is good only while that table is kept.
const char *_xol_coff_internal_syment_name(xol *d, const internal_syment *sym, char *buf) {
  // A non-zero first word means the name is stored in the record itself. With the first word zero,
  // a non-zero second word is an offset into the string table.
  if (sym->name.words[0] != 0 || sym->name.words[1] == 0) {
    memcpy(buf, sym->name.inline_name, 8);
    buf[8] = 0;
    return buf;
  }
  uint64_t off = sym->name.words[1];
  XOL_ASSERT(off >= 4);
  coff_private_data *cd = coff_private(d);
  const char *strings = cd->strings;
  if (!strings && !(strings = _xol_coff_read_string_table(d)))
    return nullptr;
  // An offset at or past the end gives null, so callers need a fallback for damaged names.
  if (cd->strings_length != 0 && off >= cd->strings_length)
    return nullptr;
  return strings + off;
}

// Safe to call repeatedly, since each freed field is cleared. It returns false only for a
// descriptor that is not COFF; one without private data has nothing to free and counts as success.
bool _xol_coff_free_symbols(xol *d) {
  if (!coff_family(d))
    return false;
  coff_private_data *cd = coff_private(d);
  if (!cd)
    return true;
  drop_external_symbols(cd);
  free(cd->records_of_section);
  cd->records_of_section = nullptr;
  cd->records_of_section_count = 0;
  // Names of the normalised table point into the string table: it stays
  // while that table exists.
  if (cd->strings && !cd->keep_strings && !cd->raw_symtab) {
    free(cd->strings);
    cd->strings = nullptr;
    cd->strings_length = 0;
  }
  return true;
}

// Copies up to the first NUL or LIMIT bytes, whichever comes first, and adds a terminator.
// Fixed-width name fields need this because a name that fills the field has none. The copy is on
// the arena and so outlives the raw records.
char *copy_name(xol *d, const char *bytes, size_t limit) {
  size_t len = strnlen(bytes, limit);
  char *name = static_cast<char *>(xol_alloc(d, len + 1));
  if (!name)
    return nullptr;
  memcpy(name, bytes, len);
  name[len] = 0;
  return name;
}

/* ------------------------------------------------------------------ */
/* The normalised table.                                               */

coff_symtab_entry *coff_get_normalized_symtab(xol *d) {
  // Builds the table in two walks: the first decodes the records and turns indexes into entry
  // addresses, the second resolves names. The table has one slot for each raw record, auxiliary
  // ones included, so a raw symbol index is also a slot index.
  coff_private_data *cd = coff_private(d);
  if (cd->raw_symtab)
    return cd->raw_symtab;
  if (!_xol_coff_get_external_symbols(d))
    return nullptr;
  const coff_backend_table *be = coff_backend(d);
  uint64_t count = cd->raw_symbol_count;
  uint64_t bytes;
  if (mul_overflows(count, sizeof(coff_symtab_entry), &bytes) || bytes > SIZE_MAX / 2)
    return nullptr;
  // Zeroed memory matters: ptr_tag, ptr_end and the other marks must be clear unless the code
  // below sets them.
  coff_symtab_entry *table =
      static_cast<coff_symtab_entry *>(xol_zalloc(d, bytes ? bytes : 1));
  if (!table)
    return nullptr;
  const unsigned char *raw = cd->external_symbols;
  const uint64_t esz = be->symbol_entry_size;
  const uint64_t total = count * esz;
  uint64_t i = 0;
  while (i < count) {
    uint64_t pos = i * esz;
    coff_symtab_entry *sym = &table[i];
    be->read_symbol_entry(d, raw + pos, &sym->u.sym);
    sym->is_symbol = 1;
    unsigned int naux = sym->u.sym.aux_count;
    // The right side is the number of whole records left after this one. With 18-byte records and
    // 5 in all, symbol 3 starts at 54 and (90 - 54 - 1) / 18 = 1, so one auxiliary record is
    // accepted and two are refused.
    if (naux > (total - pos - 1) / esz) {
      xol_release(d, table);
      return nullptr;
    }
    // The layout of an auxiliary record is not marked in the record itself; it follows from the
    // type and storage class of the symbol that owns it.
    const int type = sym->u.sym.type;
    const int sclass = sym->u.sym.storage_class;
    for (unsigned int a = 0; a < naux; a++) {
      coff_symtab_entry *aux = &table[i + 1 + a];
      const unsigned char *rec = raw + pos + (a + 1) * esz;
      be->read_aux_entry(d, rec, type, sclass, static_cast<int>(a), static_cast<int>(naux),
                         &aux->u.aux);
      aux->is_symbol = 0;
      // A file name spread over several records is taken whole while the
      // raw records are at hand.
      if (sclass == C_FILE && a == 0 && naux > 1 && cd->is_pe && rec[0] != 0) {
        // The name may run across record boundaries up to naux * esz bytes, for example 54 bytes
        // for three 18-byte records. The second walk finds it in long_name and looks no further.
        char *name = copy_name(d, reinterpret_cast<const char *>(rec), naux * esz);
        if (!name)
          return nullptr;
        aux->u.aux.file.long_name = name;
        aux->u.aux.file.long_name_length = static_cast<uint32_t>(strlen(name));
      }
      // The target gets the first say; when it returns true it has dealt with this record, and the
      // general index handling must leave it alone.
      if (be->fix_aux_pointer && be->fix_aux_pointer(d, table, sym, a, aux))
        continue;
      // Section and file records hold lengths and names where other kinds hold indexes, so nothing
      // in them may be replaced by an address.
      if ((sclass == C_STAT && type == 0) || sclass == C_FILE)
        continue;
      if (is_function_type(cd, type) || sclass == C_STRTAG || sclass == C_UNTAG ||
          sclass == C_ENTAG || sclass == C_BLOCK || sclass == C_FCN) {
        uint64_t end = aux->u.aux.symbol.detail.function.end_index;
        // An end index of 0 means none, and one equal to the count lies past the last slot. Both
        // stay plain numbers with ptr_end clear, which is how readers tell the two forms apart.
        if (end > 0 && end < count) {
          aux->u.aux.symbol.detail.function.end_index = reinterpret_cast<uintptr_t>(&table[end]);
          aux->ptr_end = 1;
        }
      }
      // The cast makes a negative index a large positive one, so the single test against the count
      // refuses it as well. Index 0 passes and becomes the address of the first slot.
      uint64_t tag = static_cast<uint32_t>(aux->u.aux.symbol.tag_index);
      if (tag < count) {
        aux->u.aux.symbol.tag_index = reinterpret_cast<uintptr_t>(&table[tag]);
        aux->ptr_tag = 1;
      }
    }
    i += 1 + naux;
  }
  // All decoded data is now in the table, so the raw records can go before the string table is
  // loaded, which keeps the two from being held together.
  drop_external_symbols(cd);

  // Names.
  for (i = 0; i < count; i += 1 + table[i].u.sym.aux_count) {
    coff_symtab_entry *sym = &table[i];
    XOL_ASSERT(sym->is_symbol);
    internal_syment &s = sym->u.sym;
    // A file symbol takes its name from its first auxiliary record instead of its own name field.
    // Without such a record it is handled like any other symbol.
    if (s.storage_class == C_FILE && s.aux_count > 0) {
      internal_aux_entry &aux = table[i + 1].u.aux;
      const char *name;
      if (aux.file.long_name) {
        name = aux.file.long_name;
      } else if (aux.file.text.words[0] == 0) {
        // A zero first word means the file name is in the string table. An offset past its end
        // gives a placeholder, so one damaged name does not cost the caller the whole table.
        const char *strings = cd->strings ? cd->strings : _xol_coff_read_string_table(d);
        if (!strings)
          return nullptr;
        uint64_t off = aux.file.text.words[1];
        name = off >= cd->strings_length ? _("<corrupt>") : strings + off;
      } else {
        name = copy_name(d, aux.file.text.name, be->file_name_length);
        if (!name)
          return nullptr;
      }
      set_name_pointer(s, name);
    } else if (s.name.words[0] != 0) {
      // An inline name may use all 8 bytes without a terminator, so it is copied to get one.
      char *name = copy_name(d, s.name.inline_name, 8);
      if (!name)
        return nullptr;
      set_name_pointer(s, name);
    } else if (s.name.words[1] == 0) {
      set_name_pointer(s, "");
    } else {
      const char *strings = cd->strings ? cd->strings : _xol_coff_read_string_table(d);
      if (!strings)
        return nullptr;
      uint64_t off = s.name.words[1];
      set_name_pointer(s, off >= cd->strings_length ? _("<corrupt>") : strings + off);
    }
  }
  XOL_ASSERT(i == count);
  // The table is stored only once both walks are done, so other code cannot see one with
  // unresolved names. From here on _xol_coff_free_symbols keeps the string table, which the names
  // point into.
  cd->raw_symtab = table;
  return table;
}

// The table of D's sections by target index, from one walk over the list;
// none when an index lies beyond the section count.
static void index_sections(xol *d, coff_private_data *cd) {
  // Target indexes start at 1, so slot 0 stays empty and three sections need four slots.
  const uint64_t n = d->section_count + 1u;
  asection **table = static_cast<asection **>(xol_zalloc(d, n * sizeof(asection *)));
  if (!table)
    return;
  bool in_order = true;
  uint64_t at = 1;
  for (asection *s = d->first_section; s; s = s->next, at++) {
    if (s->format_index < 0 || static_cast<uint64_t>(s->format_index) >= n) {
      xol_release(d, table);
      return;
    }
    // The flag survives only if the first listed section has index 1, the second index 2 and so
    // on; coff_sections_in_order relies on that to use the table as the list.
    in_order = in_order && static_cast<uint64_t>(s->format_index) == at;
    // When two sections share an index the first in the list wins, which is the one the list walk
    // in coff_section_from_xol_index would find.
    if (s->format_index > 0 && !table[s->format_index])
      table[s->format_index] = s;
  }
  cd->section_by_index = table;
  cd->section_index_size = n;
  cd->section_index_in_order = in_order;
}

// D's sections in list order, when the table by target index holds them
// so (as it does for a file read): walking an array lets the loads of many
// sections overlap, where the list gives one at a time.  Null otherwise;
// the caller then walks the list.
asection *const *coff_sections_in_order(xol *d, uint64_t *count) {
  coff_private_data *cd = coff_family(d) ? coff_private(d) : nullptr;
  if (!cd || !d->first_section)
    return nullptr;
  // The recorded size shows whether sections were added or removed since the table was made; a
  // mismatch calls for a new one.
  if (!cd->section_by_index || cd->section_index_size != d->section_count + 1u)
    index_sections(d, cd);
  const uint64_t n = d->section_count;
  // The order flag dates from when the table was made. Comparing both ends with the live list also
  // catches a first or last section that was replaced while the count stayed the same.
  if (!cd->section_by_index || !cd->section_index_in_order ||
      cd->section_index_size != n + 1 || cd->section_by_index[1] != d->first_section ||
      cd->section_by_index[n] != d->last_section)
    return nullptr;
  *count = n;
  // Slot 0 is skipped, so element 0 of the result is the section with target index 1.
  return cd->section_by_index + 1;
}

// Maps a symbol's section number to a section and does not return null: 0 and unknown numbers give
// the undefined section, while -1 (absolute) and -2 (debugging) give the absolute one.
asection *coff_section_from_xol_index(xol *d, int section_number) {
  if (section_number > 0) [[likely]] {
    if (coff_private_data *cd = coff_private(d)) [[likely]] {
      // Indexes are dense in files read; the table is made once.
      if (!cd->section_by_index || cd->section_index_size != d->section_count + 1u) [[unlikely]]
        index_sections(d, cd);
      if (asection **table = cd->section_by_index;
          table && cd->section_index_size == d->section_count + 1u) [[likely]] {
        // A number past the table, or one with an empty slot, comes from a damaged symbol or a
        // removed section and is answered with the undefined section.
        asection *s = static_cast<uint64_t>(section_number) < cd->section_index_size
                          ? table[section_number]
                          : nullptr;
        return s ? s : xol_und_section_ptr;
      }
    }
  } else if (section_number == -1 || section_number == -2) {
    return xol_abs_section_ptr;
  } else if (section_number == 0) {
    return xol_und_section_ptr;
  }
  // Reached when no table could be made, when there is no private data, or for negative numbers
  // below -2. The slower search gives the same answer as the table.
  for (asection *s = d->first_section; s; s = s->next)
    if (s->format_index == section_number)
      return s;
  return xol_und_section_ptr;
}

/* ------------------------------------------------------------------ */
/* Symbol-table slots.                                                 */

long coff_get_symtab_upper_bound(xol *d) {
  if (!coff_backend(d)->read_symbol_table(d))
    return -1;
  // The extra slot is for the null that coff_canonicalize_symtab writes at the end, so with 8-byte
  // pointers three symbols need 32 bytes.
  return static_cast<long>((d->symbol_count + 1) * sizeof(asymbol *));
}

// ARRAY must have the room given by coff_get_symtab_upper_bound. Its pointers lead into the
// descriptor's own symbol array, so they are not to be freed one by one and changes through them
// are seen by other users.
long coff_canonicalize_symtab(xol *d, asymbol **array) {
  if (!coff_backend(d)->read_symbol_table(d))
    return -1;
  coff_symbol *syms = coff_private(d)->symbols;
  for (uint32_t i = 0; i < d->symbol_count; i++)
    array[i] = &syms[i].symbol;
  array[d->symbol_count] = nullptr;
  return d->symbol_count;
}

long coff_get_reloc_upper_bound(xol *d, asection *sec) {
  if (d->format != xol_object) {
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  // Relocations still to be read must lie within the file (an overflowed
  // count comes from the first record and takes 32 bits).
  xol_size_type file_size = xol_get_file_size(d);
  // The check is skipped for relocations already in memory, for constructor sections, for files
  // not opened for reading and when the file length is unknown, since the on-disk position says
  // nothing useful in those cases.
  if (sec->reloc_count && !sec->relocs && !(sec->flags & SF_CONSTRUCTOR) &&
      d->direction == xol_read_direction && file_size != 0) {
    uint64_t pos = static_cast<uint64_t>(sec->relocs_pos);
    // Dividing the space left avoids an overflowing product. With 1000 bytes, a position of 900
    // and 10-byte records, at most 10 relocations pass.
    if (pos > file_size ||
        sec->reloc_count > (file_size - pos) / coff_backend(d)->reloc_entry_size) {
      xol_set_error(xol_error_file_truncated);
      return -1;
    }
  }
  // One more slot is for a closing null. The sum is made in 64 bits so that a count of 0xffffffff
  // does not wrap to 0.
  return static_cast<long>((static_cast<uint64_t>(sec->reloc_count) + 1) * sizeof(xol_reloc_entry *));
}

asymbol *coff_make_empty_symbol(xol *d) {
  // Zeroed here, where its size is known: the stores are inline.
  void *block = xol_alloc(d, sizeof(coff_symbol));
  if (!block)
    return nullptr;
  coff_symbol *s = static_cast<coff_symbol *>(block);
  memset(s, 0, sizeof(coff_symbol));
  s->symbol.owner = d;
  // Callers see only the generic part. Other functions here cast that pointer back to coff_symbol,
  // which works only while the generic symbol is the first member.
  return &s->symbol;
}

asymbol *coff_xol_make_debug_symbol(xol *d, void *, unsigned long) {
  coff_symbol *s = static_cast<coff_symbol *>(xol_zalloc(d, sizeof(coff_symbol)));
  if (!s)
    return nullptr;
  // Auxiliary records are looked up in the slots right behind a native entry, so the block has
  // zeroed room after the one entry that is set up here.
  s->native = static_cast<coff_symtab_entry *>(xol_zalloc(d, 10 * sizeof(coff_symtab_entry)));
  if (!s->native)
    return nullptr;
  s->native->is_symbol = 1;
  s->symbol.section = xol_abs_section_ptr;
  s->symbol.flags = SYF_DEBUGGING;
  s->symbol.owner = d;
  return &s->symbol;
}

// The cast is unchecked, so SYM must have been made by a COFF descriptor.
void *coff_get_lineno(xol *, asymbol *sym) {
  return reinterpret_cast<coff_symbol *>(sym)->lines;
}

// The checked form of the cast: it gives null unless the symbol's owner is COFF and has private
// data, because a symbol of another format has no COFF fields behind its generic part.
static coff_symbol *coff_symbol_of(xol *d, asymbol *sym) {
  if (!sym || !coff_family(sym->owner) || !sym->owner->backend_data)
    return nullptr;
  return reinterpret_cast<coff_symbol *>(sym);
}

void coff_get_symbol_info(xol *d, asymbol *sym, xol_symbol_summary *info) {
  xol_symbol_info(sym, info);
  coff_symbol *cs = coff_symbol_of(d, sym);
  // With ptr_value set the value is an address inside the normalised table. Taking off the table's
  // start leaves a distance that does not depend on where the table lies in memory.
  if (cs && cs->native && cs->native->ptr_value && cs->native->is_symbol)
    info->value =
        cs->native->u.sym.value - reinterpret_cast<uintptr_t>(coff_private(d)->raw_symtab);
}

bool _xol_coff_is_local_label_name(xol *, const char *name) {
  // The first test fails on an empty name, so the second character is not read past the
  // terminator.
  return name[0] == '.' && name[1] == 'L';
}

static void print_vma(xol *d, FILE *f, uint64_t v) { xol_fprintf_vma(d, f, v); }

void coff_print_symbol(xol *d, void *stream, asymbol *sym, xol_print_symbol_type how) {
  FILE *f = static_cast<FILE *>(stream);
  coff_symbol *cs = reinterpret_cast<coff_symbol *>(sym);
  switch (how) {
    case xol_print_symbol_name:
      fputs(sym->name, f);
      break;
    case xol_print_symbol_more:
      fprintf(f, "coff %s %s", cs->native ? "n" : "g", cs->lines ? "l" : " ");
      break;
    case xol_print_symbol_all: {
      // Symbols without a native record have no table index or auxiliary data to show, so only the
      // generic fields are printed.
      if (!cs->native) {
        xol_print_symbol_vandf(d, f, sym);
        fprintf(f, " %-5s %s %s %s", sym->section->name, cs->native ? "n" : "g",
                cs->lines ? "l" : " ", sym->name);
        break;
      }
      coff_private_data *cd = coff_private(d);
      coff_symtab_entry *root = cd ? cd->raw_symtab : nullptr;
      coff_symtab_entry *e = cs->native;
      // The index printed below is a pointer difference, so the entry must lie inside the
      // normalised table. Native entries allocated on their own, as xol_coff_set_symbol_class
      // makes them, take this branch too.
      if (!root || e < root || e >= root + cd->raw_symbol_count) {
        fprintf(f, _("<corrupt info> %s"), sym->name);
        break;
      }
      fprintf(f, "[%3ld]", static_cast<long>(e - root));
      const internal_syment &s = e->u.sym;
      uint64_t val = s.value;
      if (e->ptr_value)
        val -= reinterpret_cast<uintptr_t>(root);
      fprintf(f, "(sec %2d)(fl 0x%02x)(ty %3x)(scl %3d) (nx %d) 0x", s.section_number,
              s.flags, s.type, s.storage_class, s.aux_count);
      print_vma(d, f, val);
      fprintf(f, " %s", sym->name);
      const coff_backend_table *be = coff_backend(d);
      for (unsigned int a = 0; a < s.aux_count; a++) {
        coff_symtab_entry *ae = e + 1 + a;
        if (ae >= root + cd->raw_symbol_count)
          break;
        const internal_aux_entry &aux = ae->u.aux;
        fputc('\n', f);
        // Where the table holds an address, the difference to its start gives back the index;
        // otherwise the field still has the number read from the file.
        long tag = ae->ptr_tag
                       ? static_cast<long>(as_pointer<coff_symtab_entry>(aux.symbol.tag_index) - root)
                       : static_cast<long>(aux.symbol.tag_index);
        // A target that prints the record itself returns true, and the general forms below are
        // skipped.
        if (be->print_aux_entry && be->print_aux_entry(d, f, root, e, ae, a))
          continue;
        long end = ae->ptr_end ? static_cast<long>(as_pointer<coff_symtab_entry>(
                                                       aux.symbol.detail.function.end_index) -
                                                   root)
                               : static_cast<long>(aux.symbol.detail.function.end_index);
        switch (s.storage_class) {
          case C_FILE:
            fputs("File ", f);
            continue;
          case C_STAT:
            // A static symbol of type 0 describes a section, so its record holds a length and
            // counts. With any other type it is printed like an external symbol, as a function or
            // by the default form.
            if (s.type == 0) {
              fprintf(f, "AUX scnlen 0x%lx nreloc %d nlnno %d",
                      static_cast<unsigned long>(aux.section.length), aux.section.reloc_count,
                      aux.section.line_count);
              if (aux.section.checksum || aux.section.associated || aux.section.selection)
                fprintf(f, " checksum 0x%lx assoc %d comdat %d",
                        static_cast<unsigned long>(aux.section.checksum), aux.section.associated,
                        aux.section.selection);
              continue;
            }
            [[fallthrough]];
          case C_EXT:
          case C_THUMBEXT:
            if (is_function_type(cd, s.type)) {
              fprintf(f, "AUX tagndx %ld ttlsiz 0x%lx lnnos %ld next %ld", tag,
                      static_cast<unsigned long>(aux.symbol.misc.total_size),
                      static_cast<long>(aux.symbol.detail.function.line_pointer), end);
              continue;
            }
            [[fallthrough]];
          default:
            fprintf(f, "AUX lnno %d size 0x%x tagndx %ld", aux.symbol.misc.line_size.line,
                    aux.symbol.misc.line_size.size, tag);
            if (ae->ptr_end)
              fprintf(f, " endndx %ld", end);
            continue;
        }
      }
      if (cs->lines) {
        coff_line_entry *l = cs->lines;
        // The first line entry of a function holds its symbol instead of a line number; the
        // numbered ones follow until an entry with line number 0 ends the run.
        fprintf(f, "\n%s :", l->u.sym ? l->u.sym->symbol.name : "");
        for (l++; l->line_number; l++) {
          fprintf(f, "\n%4d : ", l->line_number);
          print_vma(d, f, l->u.offset + sym->section->vma);
        }
      }
      break;
    }
  }
}

/* ------------------------------------------------------------------ */
/* Exported record accessors.                                          */

static bool accessible(xol *d, asymbol *sym) {
  // Both the symbol's owner and D must have COFF data: the native entry is reached through the
  // symbol, while the table start used to turn addresses back comes from D.
  if (!sym || !coff_family(sym->owner) || !sym->owner->backend_data || !d ||
      !d->backend_data)
    return false;
  coff_symbol *cs = reinterpret_cast<coff_symbol *>(sym);
  return cs->native && cs->native->is_symbol;
}

extern "C" bool xol_coff_get_syment(xol *d, asymbol *sym, internal_syment *out) {
  if (!accessible(d, sym)) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  coff_symtab_entry *e = reinterpret_cast<coff_symbol *>(sym)->native;
  *out = e->u.sym;
  // Undone in the copy only; the table keeps the address. The name is not converted, so for an
  // entry of the normalised table it remains a pointer.
  if (e->ptr_value)
    out->value -= reinterpret_cast<uintptr_t>(coff_private(d)->raw_symtab);
  return true;
}

extern "C" bool xol_coff_get_auxent(xol *d, asymbol *sym, int n, internal_aux_entry *out) {
  if (!accessible(d, sym)) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  coff_symtab_entry *e = reinterpret_cast<coff_symbol *>(sym)->native;
  // N counts from 0, so a symbol with two auxiliary records accepts 0 and 1. Beyond that the slot
  // would belong to the next symbol.
  if (n < 0 || n >= e->u.sym.aux_count) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  coff_symtab_entry *ae = e + n + 1;
  XOL_ASSERT(!ae->is_symbol);
  *out = ae->u.aux;
  coff_symtab_entry *root = coff_private(d)->raw_symtab;
  // Subtracting typed pointers counts whole entries, which gives the symbol index as the file had
  // it.
  auto index_of = [root](uint64_t p) {
    return static_cast<uint64_t>(as_pointer<coff_symtab_entry>(p) - root);
  };
  if (ae->ptr_tag)
    out->symbol.tag_index = index_of(ae->u.aux.symbol.tag_index);
  if (ae->ptr_end)
    out->symbol.detail.function.end_index = index_of(ae->u.aux.symbol.detail.function.end_index);
  // The value is computed from the table entry and not from the copy, so an entry with both this
  // mark and ptr_tag is not converted twice.
  if (ae->ptr_scnlen)
    out->symbol.tag_index = index_of(ae->u.aux.symbol.tag_index);
  return true;
}

extern "C" bool xol_coff_set_symbol_class(xol *d, asymbol *sym, unsigned int storage_class) {
  if (!sym || !coff_family(sym->owner) || !sym->owner->backend_data) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  coff_symbol *cs = reinterpret_cast<coff_symbol *>(sym);
  // A symbol that already has a native record only gets the new class; its section number and
  // value stay as they are.
  if (cs->native) {
    cs->native->u.sym.storage_class = static_cast<uint8_t>(storage_class);
    return true;
  }
  coff_symtab_entry *e = static_cast<coff_symtab_entry *>(xol_zalloc(d, sizeof *e));
  if (!e)
    return false;
  e->is_symbol = 1;
  e->u.sym.storage_class = static_cast<uint8_t>(storage_class);
  asection *sec = sym->section;
  // Undefined and common symbols both get section number 0, and the value is passed on unchanged
  // because no section address applies to them.
  if (xol_is_und_section(sec) || (sec && (sec->flags & SF_IS_COMMON))) {
    e->u.sym.section_number = 0;
    e->u.sym.value = sym->value;
  } else if (sec) {
    asection *out = sec->out_section ? sec->out_section : sec;
    e->u.sym.section_number = out->format_index;
    // The value is moved to the output section, and the section address is added except for PE. A
    // value of 0x10 at output offset 0x200 in a section at 0x1000 gives 0x210 for PE and 0x1210
    // otherwise.
    e->u.sym.value = sym->value + sec->out_offset;
    if (!coff_private(d) || !coff_private(d)->is_pe)
      e->u.sym.value += out->vma;
    e->u.sym.flags = static_cast<uint16_t>(sym->owner->file_flags);
  }
  cs->native = e;
  return true;
}

extern "C" const char *xol_coff_group_name(xol *d, const asection *sec) {
  // The flavour is tested before the section data is read, since coff_section_of takes that data
  // to have the COFF layout. A section without a COMDAT gives null.
  if (!d || !d->target || d->target->file_flavour != xol_target_coff_flavour || !sec)
    return nullptr;
  const coff_section_data *sd = coff_section_of(sec);
  return sd && sd->comdat ? sd->comdat->name : nullptr;
}

// The COMDAT name the message printer shows after a COFF section's name.
const char *_xol_coff_message_comdat_name(const asection *sec) {
  return xol_coff_group_name(sec->owner, sec);
}

/* ------------------------------------------------------------------ */
/* Recognition.                                                        */

static bool make_section_from_header(xol *d, coff_internal_scnhdr *hdr, int target_index) {
  const coff_backend_table *be = coff_backend(d);
  const char *name = nullptr;
  char buf[9];
  // A header name such as "/123" is not the name itself but says that it starts at offset 123 of
  // the string table. When the target does not take long names, the slash is kept as an ordinary
  // character.
  if (be->set_long_section_names(d, static_cast<int>(*be->long_section_names)) &&
      hdr->name[0] == '/') {
    be->set_long_section_names(d, 1);
    memcpy(buf, hdr->name + 1, 7);
    buf[7] = 0;
    char *end;
    long off = strtol(buf, &end, 10);
    // Anything but digits after the slash leaves the name unset, and the eight header bytes are
    // then used as they stand.
    if (*end == 0 && off >= 0) {
      const char *strings = _xol_coff_read_string_table(d);
      if (!strings)
        return false;
      // At least three bytes of the table must remain at the offset: with a table of 20 bytes, 17
      // is accepted and 18 is refused. No error is set here; coff_real_object_p supplies one if
      // there is none.
      if (static_cast<uint64_t>(off) + 2 >= coff_private(d)->strings_length)
        return false;
      name = copy_name(d, strings + off, coff_private(d)->strings_length - off);
      if (!name)
        return false;
    }
  }
  if (!name) {
    char *n = static_cast<char *>(xol_alloc(d, 9));
    if (!n)
      return false;
    // The header field has no terminator when the name fills all 8 bytes, so the ninth byte
    // provides it.
    memcpy(n, hdr->name, 8);
    n[8] = 0;
    name = n;
  }
  asection *sec = xol_make_section_anyway(d, name);
  if (!sec)
    return false;
  sec->vma = hdr->address;
  sec->lma = hdr->address;
  sec->size = hdr->raw_size;
  sec->contents_pos = hdr->contents_pos;
  sec->relocs_pos = hdr->relocs_pos;
  sec->reloc_count = static_cast<uint32_t>(hdr->reloc_count);
  // The order counts: this hook sees the address, size and relocation fields already set and may
  // change them, while the line fields, user_data and format_index are written afterwards and
  // would override it.
  be->section_extras_from_header(d, sec, hdr);
  sec->lines_pos = hdr->lines_pos;
  sec->line_count = static_cast<uint32_t>(hdr->line_count);
  sec->user_data = nullptr;
  // Target indexes are one more than the position in the header table, and they match the section
  // numbers in symbols.
  sec->format_index = target_index;
  uint32_t flags = 0;
  // A failure is only remembered here; the rest of the section is still filled in and the result
  // is returned at the end. The flags come back through the local variable, because sec->flags is
  // overwritten next.
  bool ok = be->section_flags_from_header(d, hdr, name, sec, &flags);
  sec->flags = flags;
  if (flags & SF_COFF_SHARED_LIBRARY)
    sec->line_count = 0;
  if (sec->reloc_count)
    sec->flags |= SF_RELOC;
  if (hdr->contents_pos)
    sec->flags |= SF_HAS_CONTENTS;

  // The length stays 0 for sections without debugging data, which makes the name tests below fail
  // at once.
  const size_t len = flags & SF_DEBUGGING ? strlen(name) : 0;
  // Matches names shaped like ".debug_info", with 'd' at 1 and '_' at 6, and ".zdebug_info", with
  // 'z' at 1 and '_' at 7. The length is tested first so that these characters exist.
  if (len > 7 &&
      ((name[1] == 'd' && name[6] == '_') || (len > 8 && name[1] == 'z' && name[7] == '_'))) {
    if (xol_is_section_compressed(d, sec)) {
      if (d->file_flags & XF_DECOMPRESS_DEBUG) {
        if (!xol_init_section_decompress_status(d, sec)) {
          _xol_error_handler(_("%pB: unable to initialize decompress status for section %s"),
                             d, name);
          return false;
        }
        if (name[1] == 'z') {
          char *n = static_cast<char *>(xol_alloc(d, len));
          if (!n)
            return false;
          n[0] = '.';
          // Drops the 'z': for ".zdebug_info", 12 characters long, 11 bytes are copied from
          // "debug_info" with its terminator, which together with the dot fill the 12 bytes
          // allocated.
          memcpy(n + 1, name + 2, len - 1);
          xol_rename_section(sec, n);
        }
      }
    } else if (sec->size && (d->file_flags & XF_COMPRESS_DEBUG)) {
      if (!xol_init_section_compress_status(d, sec)) {
        _xol_error_handler(_("%pB: unable to initialize compress status for section %s"), d,
                           name);
        return false;
      }
      // The name gains a 'z' only when the section's contents are now held compressed, so that
      // name and contents agree. ".debug_info" has 11 characters and needs 13 bytes as
      // ".zdebug_info" with its terminator.
      if (sec->compress_state == CSTAT_HELD && name[1] != 'z') {
        char *n = static_cast<char *>(xol_alloc(d, len + 2));
        if (!n)
          return false;
        n[0] = '.';
        n[1] = 'z';
        memcpy(n + 2, name + 1, len);
        xol_rename_section(sec, n);
      }
    }
  }
  return ok;
}

xol_cleanup_routine coff_real_object_p(xol *d, unsigned int section_count,
                                       coff_internal_filehdr *fh, coff_internal_opthdr *oh) {
  const coff_backend_table *be = coff_backend(d);
  // Recognition may fail after the descriptor has been changed, and another target may then be
  // tried on it, so these values are kept to be put back.
  uint32_t old_flags = d->file_flags;
  xol_vma old_start = d->start_address;
  void *old_backend = d->backend_data;

  // Except for F_EXEC, these header bits say that something was stripped, so a clear bit sets the
  // matching descriptor flag.
  if (!(fh->characteristics & F_RELFLG))
    d->file_flags |= XF_HAS_RELOCS;
  if (fh->characteristics & F_EXEC)
    d->file_flags |= XF_EXECUTABLE | XF_DEMAND_PAGED;
  if (!(fh->characteristics & F_LNNO))
    d->file_flags |= XF_HAS_LINE_NUMBERS;
  if (!(fh->characteristics & F_LSYMS))
    d->file_flags |= XF_HAS_LOCALS;
  d->symbol_count = static_cast<uint32_t>(fh->symbol_count);
  if (fh->symbol_count)
    d->file_flags |= XF_HAS_SYMBOLS;
  d->start_address = oh ? oh->entry : 0;

  void *priv = be->private_data_from_header(d, fh, oh);
  if (!priv) {
    d->backend_data = old_backend;
    d->file_flags = old_flags;
    d->start_address = old_start;
    return nullptr;
  }
  // Must be in place before any section is made, because a long section name is read through the
  // string table fields of this private data.
  d->backend_data = priv;
  coff_private(d)->header_section_count = section_count;

  uint64_t bytes = static_cast<uint64_t>(section_count) * be->section_header_size;
  const unsigned char *headers = nullptr;
  bool ok = true;
  if (bytes) {
    // The headers are read once, below: a table of many pages is read in
    // place where the cache holds the file, a small one from a copy on
    // the arena (which its records fill around).
    xol_file_ptr at = bytes >= 65536 ? xol_tell(d) : -1;
    // Reading in place does not move the file position, so the seek steps over the headers and
    // leaves the file where an ordinary read would have left it.
    if (at >= 0 && (headers = _xol_held_in_place(d, static_cast<uint64_t>(at), bytes)))
      ok = xol_seek(d, at + static_cast<xol_file_ptr>(bytes), SEEK_SET) == 0;
    else
      ok = (headers = read_arena_block(d, bytes)) != nullptr;
  }
  // The sections are listed as they are made, in list order (the size
  // follows the headers just read); the table by target index goes on the
  // arena after them, where it would go when made on first use: placed
  // before them, it leaves the arena's chunks with less room for their
  // records and costs more blocks.
  asection **made = nullptr;
  // The list is indexed by position, so it is kept only when the descriptor starts without
  // sections. If this allocation fails nothing is lost: the table is made later by index_sections.
  if (ok && bytes && d->section_count == 0 && d->first_section == nullptr)
    made = static_cast<asection **>(
        xol_malloc((static_cast<uint64_t>(section_count) + 1) * sizeof(asection *)));
  if (ok)
    ok = be->arch_from_header(d, fh);
  // The section table is sized for the sections at once, and their entries
  // and the records each section gets on the descriptor's arena (its native
  // symbol records, its section symbol, its COFF and PE data) are carved
  // from runs of their own: a table grown step by step moves every entry
  // at each step, and records carved from small chunks leave the end of
  // most chunks unused.  (An object of a few sections gains nothing: its
  // run would leave the chunk begun unused instead.)
  if (ok && made && section_count >= 256) {
    constexpr uint64_t per_section = coff_section_native_size + sizeof(coff_symbol) +
                                     sizeof(coff_section_data) + sizeof(pe_section_data);
    _xol_hash_table_reserve(&d->section_table, section_count);
    if (!_objalloc_reserve(d->section_table.arena,
                           static_cast<size_t>(section_count) * sizeof(xol_section_hash_entry)) ||
        !_objalloc_reserve(d->arena, static_cast<size_t>(section_count) * per_section)) {
      xol_set_error(xol_error_no_memory);
      ok = false;
    }
  }
  // Stops at the first header that cannot be turned into a section. Sections are made in file
  // order, so the last one on the list is the one belonging to header i.
  for (unsigned int i = 0; ok && i < section_count; i++) {
    coff_internal_scnhdr hdr;
    be->read_section_header(d, headers + static_cast<uint64_t>(i) * be->section_header_size,
                            &hdr);
    ok = make_section_from_header(d, &hdr, static_cast<int>(i + 1));
    if (ok && made)
      made[i + 1] = d->last_section;
  }
  // Reading long names may have loaded the string table. The names were copied to the arena, so it
  // can go unless it is marked to be kept.
  _xol_coff_free_symbols(d);
  if (ok) {
    const uint64_t n = static_cast<uint64_t>(section_count) + 1;
    // The table is used only if each header led to exactly one section, as a different count would
    // put sections under wrong indexes.
    asection **table = made && d->section_count == section_count
                           ? static_cast<asection **>(xol_alloc(d, n * sizeof(asection *)))
                           : nullptr;
    if (table) {
      // The list came from malloc and slot 0 was not written, while the table promises an empty
      // slot there.
      made[0] = nullptr;
      memcpy(table, made, n * sizeof(asection *));
      coff_private_data *cd = coff_private(d);
      cd->section_by_index = table;
      cd->section_index_size = n;
      cd->section_index_in_order = 1;
    }
    free(made);
    return _xol_void_xol;
  }
  free(made);
  // Some failures above return false without naming a cause; they are reported as an unsuitable
  // format. An error already set is kept.
  if (xol_get_error() == xol_error_no_error)
    xol_set_error(xol_error_wrong_format);
  xol_release(d, priv);
  d->backend_data = old_backend;
  d->file_flags = old_flags;
  d->start_address = old_start;
  return nullptr;
}

xol_cleanup_routine coff_object_p(xol *d) {
  const coff_backend_table *be = coff_backend(d);
  // The file header size given by the target must not exceed this buffer.
  unsigned char raw[56];
  uint32_t fsz = be->file_header_size;
  // A file too short for the header is simply not of this format, so the error is "wrong format"
  // and not "file truncated". A system error is passed on.
  if (xol_bread(raw, fsz, d) != static_cast<int64_t>(fsz)) {
    if (xol_get_error() != xol_error_system_call)
      xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  coff_internal_filehdr fh;
  memset(&fh, 0, sizeof fh);
  be->read_file_header(d, raw, &fh);
  // The size limit on the optional header also protects the read below, whose buffer has exactly
  // optional_header_size bytes.
  if (!be->bad_format_test(d, &fh) || fh.opthdr_size > be->optional_header_size) {
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  coff_internal_opthdr oh;
  coff_internal_opthdr *ohp = nullptr;
  if (fh.opthdr_size) {
    // The file may hold a shorter optional header than the target's full one. The zeroed buffer
    // makes the fields it lacks read as 0.
    unsigned char *buf = static_cast<unsigned char *>(xol_zalloc(d, be->optional_header_size));
    if (!buf)
      return nullptr;
    if (xol_bread(buf, fh.opthdr_size, d) != fh.opthdr_size) {
      if (xol_get_error() != xol_error_system_call)
        xol_set_error(xol_error_file_truncated);
      return nullptr;
    }
    memset(&oh, 0, sizeof oh);
    be->read_optional_header(d, buf, &oh);
    xol_release(d, buf);
    ohp = &oh;
  }
  return coff_real_object_p(d, fh.section_count, &fh, ohp);
}

int coff_sizeof_headers(xol *d, xol_link_context *info) {
  const coff_backend_table *be = coff_backend(d);
  uint32_t size = be->file_header_size;
  // A relocatable output has no optional header. Without link information the header is counted,
  // as for a final link.
  if (!info || !xol_link_relocatable(info))
    size += be->optional_header_size;
  size += d->section_count * be->section_header_size;
  return static_cast<int>(size);
}

/* ------------------------------------------------------------------ */
/* Nearest line.                                                       */

coff_section_data *coff_make_section_data(xol *d, asection *sec) {
  // Made once per section on D's arena; later calls return the same record. The result is null if
  // the allocation failed, so callers test it.
  if (!sec->backend_data)
    sec->backend_data = xol_zalloc(d, sizeof(coff_section_data));
  return coff_section_of(sec);
}

bool coff_find_nearest_line(xol *d, asymbol **symbols, asection *sec, xol_vma offset,
                            const char **file, const char **function, unsigned int *line,
                            unsigned int *discriminator) {
  // Nothing in this lookup yields a discriminator, so the caller gets 0 whatever the outcome.
  if (discriminator)
    *discriminator = 0;
  return coff_find_nearest_line_with_names(d, symbols, sec, offset, file, function, line,
                                           debug_section_name_table);
}

bool coff_find_nearest_line_with_names(xol *d, asymbol **symbols, asection *sec,
                                       xol_vma offset, const char **file, const char **function,
                                       unsigned int *line, const dwarf_debug_section *names) {
  // Sources are tried in turn: stabs, DWARF, DWARF with a corrected address, and last the COFF
  // symbols and line entries. The first that finds the place ends the search.
  coff_private_data *cd = coff_private(d);
  if (!cd)
    return false;
  bool found = false;
  // A false return means the stabs data could not be processed, which ends the lookup; FOUND tells
  // whether it held the address.
  if (!_xol_stab_section_find_nearest_line(d, symbols, sec, offset, &found, file, function,
                                           line, &cd->stabs_line_state))
    return false;
  if (found)
    return true;
  if (_xol_dwarf2_find_nearest_line(d, symbols, nullptr, sec, offset, file, function, line,
                                    nullptr, names, &cd->dwarf_state))
    return true;
  // DWARF data is present but did not cover the address, which can happen when its addresses and
  // the symbols' differ by a constant. The bias is worked out from the symbols, kept on the
  // section even when it is 0, and used for one more try.
  if (cd->dwarf_state) {
    coff_section_data *sd = coff_section_of(sec);
    if (!sd && sec->owner == d)
      sd = coff_make_section_data(d, sec);
    int64_t bias = 0;
    if (sd && sd->bias_saved) {
      bias = sd->bias;
    } else if (symbols) {
      bias = _xol_dwarf2_find_symbol_bias(symbols, &cd->dwarf_state);
      if (sd) {
        sd->bias_saved = 1;
        sd->bias = bias;
      }
    }
    if (bias && _xol_dwarf2_find_nearest_line(d, symbols, nullptr, sec, offset + bias, file,
                                              function, line, nullptr,
                                              names, &cd->dwarf_state))
      return true;
  }

  *file = nullptr;
  *function = nullptr;
  *line = 0;
  // The table is not loaded here. Unless it was built earlier the lookup fails, with the three
  // results cleared.
  if (!coff_family(d) || !cd->raw_symtab)
    return false;
  coff_symtab_entry *root = cd->raw_symtab;
  const uint64_t count = cd->raw_symbol_count;

  // The file: the last .file symbol before the closest symbol of SEC.
  uint64_t fi = 0;
  // Steps over auxiliary slots, whose contents must not be read as symbols.
  while (fi < count && root[fi].u.sym.storage_class != C_FILE)
    fi += 1 + root[fi].u.sym.aux_count;
  if (fi < count) {
    *file = name_pointer(root[fi].u.sym);
    uint64_t best = UINT64_MAX;
    xol_vma want = offset + sec->vma;
    // For each file symbol, the first following symbol in SEC marks where that file's part begins,
    // and the nearest start at or below the address wins. With starts at 0 and 0x100, offset 0x140
    // gives distances 0x140 and 0x40, so the second file is chosen. On a tie the later file wins.
    for (;;) {
      uint64_t p = fi + 1 + root[fi].u.sym.aux_count;
      for (; p < count; p += 1 + root[p].u.sym.aux_count) {
        const internal_syment &s = root[p].u.sym;
        if (s.storage_class == C_FILE)
          break;  // a file without symbols of SEC: go on with the next one
        if (s.section_number > 0 && coff_section_from_xol_index(d, s.section_number) == sec) {
          xol_vma addr = s.value + sec->vma;
          if (want >= addr && want - addr <= best) {
            *file = name_pointer(root[fi].u.sym);
            best = want - addr;
          }
          break;
        }
      }
      // The value of a file symbol is the index of the next one. It is followed only if it leads
      // forward to another file symbol; otherwise a damaged chain could make this loop run for
      // ever.
      uint64_t next = root[fi].u.sym.value;
      if (next >= count || next <= fi || !root[next].is_symbol ||
          root[next].u.sym.storage_class != C_FILE) {
        // Without a chain, walk to the next file symbol.
        next = p;
        while (next < count && root[next].u.sym.storage_class != C_FILE)
          next += 1 + root[next].u.sym.aux_count;
        if (next >= count || next <= fi)
          break;
      }
      fi = next;
    }
  }

  if (sec->line_count == 0) {
    *function = nullptr;
    *line = 0;
    return true;
  }
  coff_section_data *sd = coff_section_of(sec);
  uint32_t i = 0;
  int32_t line_base = 0;
  // Line entries are walked in rising address order, so a lookup at or after the previous offset
  // can go on from where that one stopped. A smaller offset starts again from the first entry.
  if (sd && sd->last_index && offset >= sd->last_offset) {
    i = sd->last_index;
    *function = sd->last_function;
    line_base = sd->line_base;
  }
  coff_line_entry *lines = static_cast<coff_line_entry *>(sec->lines);
  xol_vma last_value = 0;
  if (lines) {
    for (; i < sec->line_count; i++) {
      coff_line_entry *l = &lines[i];
      // Line number 0 marks the start of a function and carries its symbol. The entries after it
      // hold an address and a line counted from the function's first line.
      if (l->line_number == 0) {
        coff_symbol *cs = l->u.sym;
        if (!cs)
          continue;
        if (cs->symbol.value > offset)
          break;
        *function = cs->symbol.name;
        last_value = cs->symbol.value;
        coff_symtab_entry *e = cs->native;
        // Only an entry inside the normalised table has neighbours that can be examined; a native
        // record allocated on its own does not.
        if (e && e >= root && e < root + count) {
          // The function's first source line is in the auxiliary record of the symbol that follows
          // the function and its own auxiliary slots. One debugging symbol, with section number
          // -2, may stand between them and is stepped over.
          uint64_t p = static_cast<uint64_t>(e - root) + 1 + e->u.sym.aux_count;
          if (p < count && root[p].u.sym.section_number == -2)
            p += 1 + root[p].u.sym.aux_count;
          if (p < count && root[p].u.sym.aux_count && p + 1 < count) {
            line_base = root[p + 1].u.aux.symbol.misc.line_size.line;
            *line = static_cast<unsigned int>(line_base);
          }
        }
      } else {
        if (l->u.offset > offset)
          break;
        *line = l->line_number + line_base - 1;
      }
    }
    // The walk used up all entries and the last function began more than 0x100 bytes earlier, so
    // the address is taken to lie outside it. A function at 0x400 is thus not reported for offset
    // 0x600.
    if (i >= sec->line_count && last_value != 0 && offset - last_value > 0x100) {
      *function = nullptr;
      *line = 0;
    }
  }
  if (!sd && sec->owner == d)
    sd = coff_make_section_data(d, sec);
  if (sd) {
    // The entry stored is the last one used, not the one that stopped the walk. The line itself is
    // not saved, so the next lookup has to process that entry again to get it back.
    sd->last_offset = offset;
    // A walk that stopped at the first entry leaves nothing to resume from.
    sd->last_index = i ? i - 1 : 0;
    sd->last_function = *function;
    sd->line_base = line_base;
  }
  return true;
}

bool coff_find_inliner_info(xol *d, const char **file, const char **function,
                            unsigned int *line) {
  coff_private_data *cd = coff_private(d);
  if (!cd)
    return false;
  // Works on the same DWARF state as the nearest-line lookup, so it belongs after one on the same
  // descriptor.
  return _xol_dwarf2_find_inliner_info(d, file, function, line, &cd->dwarf_state);
}

namespace {

// The relocations of the last call without a symbol table, and the file
// that made them: a link asks for each input's in turn, and one buffer
// grown to the largest section serves them all.
xol_reloc_entry *unkept_relocs;
// The number of relocations the buffer can hold; it grows and is reset only when the buffer is
// freed.
uint32_t unkept_room;
// The descriptor of the latest request. Only its closing frees the buffer, so closing an earlier
// input does not take it away from the current one.
const xol *unkept_owner;

}  // namespace

// A result is good only until the next call, for whatever descriptor, because the same memory is
// handed out again. Nothing is carried over when the buffer grows.
xol_reloc_entry *_xol_coff_unkept_relocs(const xol *d, uint32_t count) {
  if (unkept_room < count || !unkept_relocs) {
    // A count of 0 still allocates one entry, so that null means failure.
    auto *grown = static_cast<xol_reloc_entry *>(
        xol_malloc((static_cast<uint64_t>(count) + (count == 0)) * sizeof(xol_reloc_entry)));
    if (!grown)
      return nullptr;
    // The old buffer is freed only once the new one exists, so after a failed request the fields
    // still describe valid memory.
    free(unkept_relocs);
    unkept_relocs = grown;
    unkept_room = count;
  }
  unkept_owner = d;
  return unkept_relocs;
}

bool _xol_coff_close_and_cleanup(xol *d) {
  if (d->format == xol_object && coff_family(d) && d->backend_data) {
    coff_private_data *cd = coff_private(d);
    if (unkept_owner == d) {
      free(unkept_relocs);
      unkept_relocs = nullptr;
      unkept_room = 0;
      unkept_owner = nullptr;
    }
    _xol_dwarf2_cleanup_debug_info(d, &cd->dwarf_state);
    // The table is on the arena and needs no free here. Clearing the pointer before the next call
    // matters: while it is set, _xol_coff_free_symbols would keep the string table.
    cd->raw_symtab = nullptr;
    if (!_xol_coff_free_symbols(d))
      return false;
  }
  return _xol_archive_close_and_cleanup(d);
}

// The array returned is BUFFER if one was given, the section's cached array, or a new one. With
// neither BUFFER nor CACHE a new array is on the heap and belongs to the caller.
coff_internal_reloc *_xol_coff_read_internal_relocs(xol *d, asection *sec, bool cache,
                                                    unsigned char *raw, bool require_buffer,
                                                    coff_internal_reloc *buffer) {
  // With no relocations the result is BUFFER itself, which may be null, so callers must look at
  // the count before taking null as a failure.
  if (sec->reloc_count == 0)
    return buffer;
  coff_section_data *sd = coff_section_of(sec);
  if (sd && sd->relocs) {
    // The cached array is shared and must not be freed by the caller. One who needs a private copy
    // asks for it with require_buffer and must then supply BUFFER.
    if (!require_buffer)
      return sd->relocs;
    if (!buffer)
      return nullptr;
    memcpy(buffer, sd->relocs, sec->reloc_count * sizeof(coff_internal_reloc));
    return buffer;
  }
  const coff_backend_table *be = coff_backend(d);
  uint64_t bytes = static_cast<uint64_t>(sec->reloc_count) * be->reloc_entry_size;
  // Records of a file the cache holds are decoded where they lie.
  const unsigned char *held =
      sec->relocs_pos >= 0 ? _xol_held_view(d, static_cast<uint64_t>(sec->relocs_pos), bytes)
                           : nullptr;
  unsigned char *rawbuf = raw;
  // RAW is not filled in this case, so a caller cannot count on finding the raw records there
  // afterwards. When it is used, it must have room for all the records.
  if (held) {
    rawbuf = nullptr;
  } else if (!rawbuf) {
    rawbuf = read_heap_block(d, sec->relocs_pos, bytes);
    if (!rawbuf)
      return nullptr;
  } else if (xol_seek(d, sec->relocs_pos, SEEK_SET) != 0 ||
             static_cast<uint64_t>(xol_bread(rawbuf, bytes, d)) != bytes) {
    return nullptr;
  }
  const unsigned char *records = held ? held : rawbuf;
  coff_internal_reloc *out = buffer;
  bool allocated = false;
  if (!out) {
    // A cached array lives as long as the descriptor.
    uint64_t n = sec->reloc_count * sizeof(coff_internal_reloc);
    out = static_cast<coff_internal_reloc *>(cache ? xol_alloc(d, n) : xol_malloc(n));
    allocated = true;
    if (!out) {
      // Equal pointers mean the caller's own memory or nothing at all; only a block read here is
      // freed.
      if (rawbuf != raw)
        free(rawbuf);
      return nullptr;
    }
  }
  if (be->read_reloc_entry == coff_swap_reloc_in) {
    // The common layout, decoded here without a call a record.
    for (uint32_t i = 0; i < sec->reloc_count; i++) {
      const unsigned char *p = records + static_cast<uint64_t>(i) * be->reloc_entry_size;
      // Each record has a 4-byte address, a signed 4-byte symbol index at 4 and a 2-byte type at
      // 8. The result must stay the same as that of coff_swap_reloc_in, which this loop stands in
      // for.
      out[i].address = coff_get32(p);
      out[i].symbol_index = coff_get32s(p + 4);
      out[i].type = static_cast<uint16_t>(coff_get16(p + 8));
    }
  } else {
    for (uint32_t i = 0; i < sec->reloc_count; i++)
      be->read_reloc_entry(d, records + static_cast<uint64_t>(i) * be->reloc_entry_size,
                           &out[i]);
  }
  if (rawbuf != raw)
    free(rawbuf);
  // Only an array allocated here is remembered. BUFFER belongs to the caller, who may free or
  // reuse it, so it must not become the section's cached copy.
  if (cache && allocated) {
    if (!sd)
      sd = coff_make_section_data(d, sec);
    if (sd)
      sd->relocs = out;
  }
  return out;
}
