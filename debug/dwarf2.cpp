// DWARF 2 to 5 reader: debugging sections, unit headers, abbreviation
// tables, attribute values, and the reader's entry points.
#include <cstdlib>
#include <cstring>

#include "cursor.h"
#include "dwarf2-internal.h"

using xol_internal::ByteCursor;

// Answers which source file, line and function belong to a symbol or an address of an object file.
// A stash behind the caller's void pointer keeps what lookups share: section buffers, abbreviation
// tables and the units read so far. _xol_dwarf2_slurp_debug_info builds or reuses it, then
// stash_comp_unit reads one unit at a time until one answers. Unlinked files get temporary section
// addresses, undone before a lookup returns. Strings and blocks point into the section buffers, so
// they last until _xol_dwarf2_cleanup_debug_info. Rows of this table are picked by constants such
// as debug_info, so their order must match those constants.
const struct dwarf_debug_section debug_section_name_table[] = {
    {".debug_abbrev", ".zdebug_abbrev"},
    {".debug_aranges", ".zdebug_aranges"},
    {".debug_frame", ".zdebug_frame"},
    {".debug_info", ".zdebug_info"},
    {".debug_info", ".zdebug_info"},
    {".debug_line", ".zdebug_line"},
    {".debug_loc", ".zdebug_loc"},
    {".debug_macinfo", ".zdebug_macinfo"},
    {".debug_macro", ".zdebug_macro"},
    {".debug_pubnames", ".zdebug_pubnames"},
    {".debug_pubtypes", ".zdebug_pubtypes"},
    {".debug_ranges", ".zdebug_ranges"},
    {".debug_rnglists", ".zdebug_rnglists"},
    {".debug_static_func", ".zdebug_static_func"},
    {".debug_static_vars", ".zdebug_static_vars"},
    {".debug_str", ".zdebug_str"},
    {".debug_str", ".zdebug_str"},
    {".debug_line_str", ".zdebug_line_str"},
    {".debug_types", ".zdebug_types"},
    {".debug_sfnames", ".zdebug_sfnames"},
    {".debug_srcinfo", ".zdebug_srcinfo"},
    {".debug_funcnames", ".zdebug_funcnames"},
    {".debug_typenames", ".zdebug_typenames"},
    {".debug_varnames", ".zdebug_varnames"},
    {".debug_weaknames", ".zdebug_weaknames"},
    {nullptr, nullptr},
};

namespace xol_dwarf {

namespace {

const char DEBUG_DIR[] = "/usr/lib64/debug";
const char LINKONCE_WI[] = ".gnu.linkonce.wi.";
// Leaves out the terminating NUL that sizeof counts, 18 - 1 = 17, so that strncmp tests a prefix
// and any suffix may follow.
constexpr size_t LINKONCE_WI_LEN = sizeof(LINKONCE_WI) - 1;

using xol_internal::advance;
using xol_internal::take_sleb128;
using xol_internal::take_uleb128;
inline uint64_t avail(const uint8_t *p, const uint8_t *end) {
  return xol_internal::bytes_left(p, end);
}

// Addresses are read signed for ELF targets whose back end says so.
bool sign_extend_vma(xol *d) {
  // A target without ELF hooks reads its addresses unsigned.
  const xol_elf_hooks *h = xol_elf_hooks_of(d->target);
  return h != nullptr && h->sign_extends_vma(d->target);
}

}  // namespace

bool full_contents(xol *d, asection *sec, unsigned char **buffer) {
  return xol_get_full_section_contents(d, sec, buffer);
}

unsigned char *relocated_contents(xol *d, asection *sec, unsigned char *buffer,
                                  asymbol **syms) {
  return xol_simple_get_relocated_section_contents(d, sec, buffer, syms);
}

bool read_symbols_of(xol *d) { return xol_generic_link_read_symbols(d); }


// attr->u holds a string pointer only for these forms, so callers test the form before they use
// u.str. The pointer may still be null: read_attribute_value reports an empty or unreadable string
// that way.
bool is_str_form(uint32_t form) {
  return form == DW_FORM_string || form == DW_FORM_strp || form == DW_FORM_line_strp ||
         form == DW_FORM_GNU_strp_alt;
}

// These are the forms whose value read_attribute_value leaves in u.val or u.sval. DW_FORM_data16
// is not among them, because its 16 bytes come back as a block.
bool is_int_form(uint32_t form) {
  switch (form) {
    case DW_FORM_addr:
    case DW_FORM_data2:
    case DW_FORM_data4:
    case DW_FORM_data8:
    case DW_FORM_data1:
    case DW_FORM_flag:
    case DW_FORM_sdata:
    case DW_FORM_udata:
    case DW_FORM_ref_addr:
    case DW_FORM_ref1:
    case DW_FORM_ref2:
    case DW_FORM_ref4:
    case DW_FORM_ref8:
    case DW_FORM_ref_udata:
    case DW_FORM_sec_offset:
    case DW_FORM_flag_present:
    case DW_FORM_implicit_const:
    case DW_FORM_ref_sig8:
    case DW_FORM_GNU_ref_alt:
      return true;
    default:
      return false;
  }
}

// The codes are the DW_LANG values of the standard. C++ (0x04), for one, gives false: its symbols
// carry mangled names, so a plain DWARF name does not match them.
bool is_linkage_language(uint32_t language) {
  switch (language) {
    case 0x01:  // C89
    case 0x02:  // C
    case 0x03:  // Ada 83
    case 0x05:  // COBOL 74
    case 0x06:  // COBOL 85
    case 0x07:  // Fortran 77
    case 0x09:  // Pascal 83
    case 0x0c:  // C99
    case 0x0d:  // Ada 95
    case 0x0f:  // PL/I
    case 0x12:  // UPC
    case 0x1d:  // C11
      return true;
    default:
      return false;
  }
}

// --- Sections ---

bool read_section(xol *d, const dwarf_debug_section *names, int row, asymbol **syms,
                  uint64_t offset, uint8_t **section_buffer, uint64_t *section_size) {
  // A buffer that is already set is reused, and then only the offset check at the end runs. The
  // caller passes the same buffer and size pair for a section each time and frees the buffer.
  const char *section_name = names[row].uncompressed_name;
  if (!*section_buffer) {
    asection *msec = xol_get_section_by_name(d, section_name);
    // The compressed name is a second choice, tried only when the plain one is absent.
    if (!msec && names[row].compressed_name)
      msec = xol_get_section_by_name(d, names[row].compressed_name);
    if (!msec) {
      _xol_error_handler(_("DWARF error: can't find %s section."), section_name);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    // The stored size counts as the section's size when it is set. With raw_size 0x80 and size
    // 0x100, amt is 0x80, room is 0x100, 0x101 bytes are allocated and the NUL goes to index 0x80.
    uint64_t amt = msec->raw_size ? msec->raw_size : msec->size;
    // Relocated and decompressed contents come at the section's size.
    uint64_t room = amt > msec->size ? amt : msec->size;
    // Stored bytes cannot exceed the file; a compressed section's stored
    // bytes are its compressed size (the inflated size is checked against
    // them when the section is marked compressed).  A section that stores
    // nothing would read as zeros of its claimed size: it is held to the
    // file's size too.
    uint64_t stored = msec->compress_state != 0 ? msec->packed_size : amt;
    xol_size_type file_size = xol_get_file_size(d);
    // room + 1 wraps to 0 when room is all ones, which would ask for an empty buffer. A file size
    // of 0 means that the size is not known, and the comparison is skipped.
    if (room + 1 == 0 || (file_size != 0 && stored > file_size)) {
      xol_set_error(xol_error_file_truncated);
      return false;
    }
    uint8_t *contents = static_cast<uint8_t *>(xol_malloc(room + 1));
    if (!contents)
      return false;
    bool ok;
    // With a symbol table the contents come relocated. This matters for unlinked files, where
    // offsets and addresses in debugging sections are still to be filled in by relocations.
    if (syms)
      ok = relocated_contents(d, msec, contents, syms) != nullptr;
    else if (msec->compress_state != 0)
      ok = full_contents(d, msec, &contents);
    else
      ok = xol_get_section_contents(d, msec, contents, 0, amt);
    if (!ok) {
      free(contents);
      return false;
    }
    // The extra byte ends a string that runs up to the end of the section, so that strings can be
    // used as C strings without a length.
    contents[amt] = 0;
    *section_buffer = contents;
    *section_size = amt;
  }
  // Offset 0 is accepted even for an empty section, so that a caller can load a section without
  // asking for a place in it. With a size of 0x40, offset 0x3f passes and 0x40 is refused.
  if (offset != 0 && offset >= *section_size) {
    _xol_error_handler(_("DWARF error: offset (%lu) greater than or equal to %s size (%lu)"),
                       static_cast<unsigned long>(offset), section_name,
                       static_cast<unsigned long>(*section_size));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  return true;
}

namespace {
bool is_debug_info_name(const asection *s, const dwarf_debug_section *names) {
  const char *n = s->name;
  if (!n)
    return false;
  // The link-once name is compared as a prefix only, since such sections carry a suffix of their
  // own.
  return strcmp(n, names[debug_info].uncompressed_name) == 0 ||
         (names[debug_info].compressed_name &&
          strcmp(n, names[debug_info].compressed_name) == 0) ||
         strncmp(n, LINKONCE_WI, LINKONCE_WI_LEN) == 0;
}
}  // namespace

asection *find_debug_info(xol *d, const dwarf_debug_section *names, asection *after) {
  // With AFTER set, the walk goes on from there in list order and takes a section with any of the
  // accepted names. Callers loop by passing the last result back until null comes.
  if (after) {
    for (asection *s = after->next; s; s = s->next)
      if (is_debug_info_name(s, names))
        return s;
    return nullptr;
  }
  // For the first section the names are tried by preference and not by place in the list: plain,
  // then compressed, then link-once.
  asection *msec = xol_get_section_by_name(d, names[debug_info].uncompressed_name);
  if (msec)
    return msec;
  if (names[debug_info].compressed_name) {
    msec = xol_get_section_by_name(d, names[debug_info].compressed_name);
    if (msec)
      return msec;
  }
  for (asection *s = d->first_section; s; s = s->next)
    if (s->name && strncmp(s->name, LINKONCE_WI, LINKONCE_WI_LEN) == 0)
      return s;
  return nullptr;
}

// --- Addresses and attribute values ---

uint64_t read_address_sized(xol *d, unsigned size, const uint8_t *buf,
                            const uint8_t *end) {
  // Too few bytes give 0, which a caller cannot tell from a stored 0. The pointer is not moved, so
  // the caller steps over the field itself.
  if (buf >= end || avail(buf, end) < size)
    return 0;
  const xol_target *t = d->target;
  bool sx = sign_extend_vma(d);
  switch (size) {
    case 8:
      // With sign extension a 4-byte 0x80000000 becomes 0xffffffff80000000, and without it stays
      // 0x80000000. Section addresses must be held the same way for comparisons to match.
      return sx ? static_cast<uint64_t>(t->read_s64(buf)) : t->read_u64(buf);
    case 4:
      return sx ? static_cast<uint64_t>(t->read_s32(buf)) : t->read_u32(buf);
    case 2:
      return sx ? static_cast<uint64_t>(t->read_s16(buf)) : t->read_u16(buf);
    default:
      // Other sizes must be kept out beforehand; stash_comp_unit refuses a unit whose address size
      // is not 2, 4 or 8.
      _xol_abort(__FILE__, __LINE__, "read_address");
  }
}

uint64_t read_address(comp_unit *unit, const uint8_t *buf, const uint8_t *end) {
  return read_address_sized(unit->owner, unit->address_size, buf, end);
}

// Opens the alternate debug file at the first string that needs it. On success the stash owns the
// file, and _xol_dwarf2_cleanup_debug_info closes it.
bool open_alt_file(dwarf2_stash *stash, xol *from) {
  if (stash->alt.owner)
    return true;
  if (stash->alt_failed)
    return false;
  // The failure is noted before the attempt and taken back only on success. All the failing
  // returns below are thus remembered, and the search is not repeated for each further string.
  stash->alt_failed = true;
  char *name = xol_follow_gnu_debugaltlink(from, DEBUG_DIR);
  if (!name)
    return false;
  xol *alt = xol_openr(name, nullptr);
  free(name);
  if (!alt)
    return false;
  // Read compressed sections of the alternate file decompressed, as those of
  // a separate debug file.
  alt->file_flags |= XF_DECOMPRESS_DEBUG;
  if (!xol_check_format(alt, xol_object)) {
    xol_close(alt);
    return false;
  }
  stash->alt.owner = alt;
  stash->alt_failed = false;
  return true;
}

namespace {

// A string at OFFSET of one section of a file record; null when the offset
// field does not fit, the section cannot be read, or the string is empty.
const uint8_t *read_indirect(comp_unit *unit, dwarf2_file_record *file, int row,
                             uint8_t **buffer, uint64_t *size, const uint8_t *info_ptr,
                             const uint8_t *end, const char **out) {
  *out = nullptr;
  unsigned osize = unit->offset_size;
  // When the offset field does not fit, the pointer comes back unmoved. On the later failures it
  // comes back past the field, so that the next attribute is still read at the right place.
  if (avail(info_ptr, end) < osize)
    return info_ptr;
  const uint8_t *p = info_ptr;
  uint64_t offset = read_n(unit->owner, p, osize, end);
  if (!file->owner)
    return p;
  // The section is read on first use; later strings need only the bounds
  // check that read_section makes.
  if (!(*buffer && offset < *size) &&
      !read_section(file->owner, unit->stash->section_names, row, file->symbols, offset, buffer,
                    size))
    return p;
  // An empty section with offset 0 gets through: the NUL that read_section puts after the contents
  // then reads as an empty string, and the result is null.
  if (offset >= *size && !(offset == 0 && *size == 0))
    return p;
  const char *s = reinterpret_cast<const char *>(*buffer + offset);
  if (*s)
    *out = s;
  return p;
}

// A length_kind of 0 means a ULEB128 length, and 1, 2 or 4 the width of a fixed length field. Null
// is returned only when memory runs out. A bad length gives an empty block and END, so that
// nothing after it is taken for an attribute.
const uint8_t *read_block(dwarf_attribute *attr, comp_unit *unit, const uint8_t *info_ptr,
                          const uint8_t *end, int length_kind) {
  dwarf_block *blk = static_cast<dwarf_block *>(xol_alloc(unit->owner, sizeof(dwarf_block)));
  if (!blk)
    return nullptr;
  blk->size = 0;
  blk->data = nullptr;
  attr->u.blk = blk;
  uint64_t len;
  const uint8_t *p = info_ptr;
  if (length_kind == 0) {
    ByteCursor c(p, avail(p, end));
    len = c.uleb128();
    if (!c.ok())
      return end;
    p += c.pos();
  } else {
    unsigned n = static_cast<unsigned>(length_kind);
    if (avail(p, end) < n)
      return end;
    len = read_n(unit->owner, p, n, end);
  }
  // The length is compared with the bytes left before it is added to p, so the sum cannot pass
  // END. The 32-bit limit is there because the size field is narrowed below.
  if (len > avail(p, end) || len > UINT32_MAX)
    return end;
  blk->size = static_cast<uint32_t>(len);
  // The bytes are not copied: the block points into the section buffer and must not outlive it.
  blk->data = len ? p : nullptr;
  return p + len;
}

}  // namespace

// Decodes one value and returns the position after it. Null means that memory ran out or that the
// form is unknown; the length of an unknown form cannot be told, so the rest of the entry is
// unreadable and the caller has to give up.
const uint8_t *read_attribute_value(dwarf_attribute *attr, uint32_t form, int64_t implicit_const,
                                    comp_unit *unit, const uint8_t *info_ptr,
                                    const uint8_t *end) {
  xol *d = unit->owner;
  dwarf2_file_record *file = unit->file;
  dwarf2_stash *stash = unit->stash;
  attr->u.val = 0;
  // DW_FORM_indirect names the form in the data; it may name itself again,
  // so this is a loop over the bytes rather than a recursion.
  for (;;) {
    // These two forms take no bytes from the data, so they are valid even at the very end of a
    // unit. An indirect form comes back to this test, which ends a chain that runs out of data.
    if (info_ptr >= end && form != DW_FORM_flag_present && form != DW_FORM_implicit_const) {
      _xol_error_handler(_("DWARF error: info pointer extends beyond end of attributes"));
      xol_set_error(xol_error_bad_value);
      attr->form = 0;
      return info_ptr;
    }
    attr->form = form;
    switch (form) {
      case DW_FORM_flag_present:
        attr->u.val = 1;
        return info_ptr;
      case DW_FORM_implicit_const:
        // The value comes from the abbreviation table. Reporting it as sdata lets consumers treat
        // it as a plain signed constant.
        attr->form = DW_FORM_sdata;
        attr->u.sval = implicit_const;
        return info_ptr;
      case DW_FORM_ref_addr:
        // DWARF 2 gave this reference the size of an address, and version 3 changed it to the size
        // of an offset. In a version 2 unit with 8-byte addresses and 4-byte offsets it takes 8
        // bytes, in version 3 only 4.
        if (unit->version >= 3) {
          attr->u.val = read_n(d, info_ptr, unit->offset_size, end);
          return info_ptr;
        }
        [[fallthrough]];
      case DW_FORM_addr:
        attr->u.val = read_address(unit, info_ptr, end);
        return advance(info_ptr, unit->address_size, end);
      case DW_FORM_GNU_ref_alt:
      case DW_FORM_sec_offset:
        attr->u.val = read_n(d, info_ptr, unit->offset_size, end);
        return info_ptr;
      case DW_FORM_block2:
        return read_block(attr, unit, info_ptr, end, 2);
      case DW_FORM_block4:
        return read_block(attr, unit, info_ptr, end, 4);
      case DW_FORM_block1:
        return read_block(attr, unit, info_ptr, end, 1);
      case DW_FORM_block:
      case DW_FORM_exprloc:
        return read_block(attr, unit, info_ptr, end, 0);
      case DW_FORM_data1:
      case DW_FORM_flag:
      case DW_FORM_ref1:
        attr->u.val = read_n(d, info_ptr, 1, end);
        return info_ptr;
      case DW_FORM_data2:
      case DW_FORM_ref2:
        attr->u.val = read_n(d, info_ptr, 2, end);
        return info_ptr;
      case DW_FORM_data4:
      case DW_FORM_ref4:
        attr->u.val = read_n(d, info_ptr, 4, end);
        return info_ptr;
      case DW_FORM_data8:
      case DW_FORM_ref8:
      case DW_FORM_ref_sig8:
        attr->u.val = read_n(d, info_ptr, 8, end);
        return info_ptr;
      case DW_FORM_data16: {
        dwarf_block *blk =
            static_cast<dwarf_block *>(xol_alloc(d, sizeof(dwarf_block)));
        // The block is given to the attribute while still empty, so an entry cut short leaves size
        // 0 and not a pointer to fewer than 16 bytes.
        if (!blk)
          return nullptr;
        blk->size = 0;
        blk->data = nullptr;
        attr->u.blk = blk;
        if (avail(info_ptr, end) < 16)
          return end;
        blk->size = 16;
        blk->data = info_ptr;
        return info_ptr + 16;
      }
      case DW_FORM_string: {
        // The NUL must lie before END, so a string cannot run on into the next unit. Without one
        // the rest of the unit counts as used up.
        const void *nul = memchr(info_ptr, 0, avail(info_ptr, end));
        if (!nul) {
          attr->u.str = nullptr;
          return end;
        }
        const char *s = reinterpret_cast<const char *>(info_ptr);
        // An empty string is reported as null, as read_indirect does, so callers have one test for
        // no name.
        attr->u.str = *s ? s : nullptr;
        return static_cast<const uint8_t *>(nul) + 1;
      }
      case DW_FORM_strp: {
        const char *s;
        info_ptr = read_indirect(unit, file, debug_str, &file->string_buffer, &file->string_size,
                                 info_ptr, end, &s);
        attr->u.str = s;
        return info_ptr;
      }
      case DW_FORM_line_strp: {
        const char *s;
        info_ptr = read_indirect(unit, file, debug_line_str, &file->line_str_buffer,
                                 &file->line_str_size, info_ptr, end, &s);
        attr->u.str = s;
        return info_ptr;
      }
      case DW_FORM_GNU_strp_alt: {
        attr->u.str = nullptr;
        if (avail(info_ptr, end) < unit->offset_size)
          return info_ptr;
        // Without the alternate file the string is lost, but its offset must still be stepped over
        // or the attributes after it would be misread.
        if (!open_alt_file(stash, d))
          return advance(info_ptr, unit->offset_size, end);
        const char *s;
        info_ptr = read_indirect(unit, &stash->alt, debug_str_alt, &stash->alt.string_buffer,
                                 &stash->alt.string_size, info_ptr, end, &s);
        attr->u.str = s;
        return info_ptr;
      }
      case DW_FORM_sdata:
        attr->u.sval = take_sleb128(info_ptr, end);
        return info_ptr;
      case DW_FORM_udata:
      case DW_FORM_ref_udata:
        attr->u.val = take_uleb128(info_ptr, end);
        return info_ptr;
      case DW_FORM_indirect:
        form = static_cast<uint32_t>(take_uleb128(info_ptr, end));
        // Here the constant follows the form in the data itself, so it replaces the one passed in
        // from the abbreviation.
        if (form == DW_FORM_implicit_const)
          implicit_const = take_sleb128(info_ptr, end);
        continue;
      default:
        _xol_error_handler(_("DWARF error: invalid or unhandled FORM value: %#x"), form);
        xol_set_error(xol_error_bad_value);
        return nullptr;
    }
  }
}

const uint8_t *read_attribute(dwarf_attribute *attr, const abbrev_attr_spec *entry,
                              comp_unit *unit, const uint8_t *info_ptr, const uint8_t *end) {
  attr->name = entry->name;
  return read_attribute_value(attr, entry->form, entry->implicit_const, unit, info_ptr, end);
}

// --- Abbreviation tables ---

namespace {

hashval_t hash_abbrev(const void *p) {
  const abbrev_cache_entry *e = static_cast<const abbrev_cache_entry *>(p);
  // Where pointers are 32 bits wide the cast drops the upper half of the offset. That can only
  // make two entries share a hash, since eq_abbrev compares the full offsets.
  return htab_hash_pointer(reinterpret_cast<const void *>(static_cast<uintptr_t>(e->offset)));
}

int eq_abbrev(const void *a, const void *b) {
  return static_cast<const abbrev_cache_entry *>(a)->offset ==
         static_cast<const abbrev_cache_entry *>(b)->offset;
}

// Frees only the attribute arrays, which come from xol_realloc. The declarations come from the
// file's own allocator and are not passed to free. Clearing the pointer makes a second call
// harmless.
void free_abbrev_attrs(abbrev_decl **abbrevs) {
  if (!abbrevs)
    return;
  for (unsigned i = 0; i < ABBREV_HASH_SIZE; i++)
    for (abbrev_decl *d = abbrevs[i]; d; d = d->next) {
      free(d->attrs);
      d->attrs = nullptr;
    }
}

void del_abbrev(void *p) {
  abbrev_cache_entry *e = static_cast<abbrev_cache_entry *>(p);
  free_abbrev_attrs(e->abbrevs);
  free(e);
}

}  // namespace

// The table owns its entries: htab_delete runs del_abbrev on each one, which frees the attribute
// arrays of its declarations as well.
bool create_abbrev_cache(dwarf2_file_record *file) {
  file->abbrev_cache = htab_create_alloc(10, hash_abbrev, eq_abbrev, del_abbrev, calloc, free);
  return file->abbrev_cache != nullptr;
}

abbrev_decl *lookup_abbrev(uint32_t code, abbrev_decl **abbrevs) {
  for (abbrev_decl *d = abbrevs[code % ABBREV_HASH_SIZE]; d; d = d->next)
    if (d->code == code)
      return d;
  return nullptr;
}

// Units that name the same offset share one table through the cache, so callers must neither
// change nor free the result. A table enters the cache only once it is fully read.
abbrev_decl **load_abbrev_table(dwarf2_file_record *file, dwarf2_stash *stash, uint64_t offset) {
  if (!file->abbrev_cache)
    return nullptr;
  abbrev_cache_entry key = {offset, nullptr};
  if (abbrev_cache_entry *e =
          static_cast<abbrev_cache_entry *>(htab_find(file->abbrev_cache, &key)))
    return e->abbrevs;

  if (!read_section(file->owner, stash->section_names, debug_abbrev, file->symbols, offset,
                    &file->abbrev_buffer, &file->abbrev_size))
    return nullptr;

  xol *d = file->owner;
  abbrev_decl **abbrevs =
      static_cast<abbrev_decl **>(xol_zalloc(d, ABBREV_HASH_SIZE * sizeof(abbrev_decl *)));
  if (!abbrevs)
    return nullptr;

  const uint8_t *p = file->abbrev_buffer + offset;
  const uint8_t *end = file->abbrev_buffer + file->abbrev_size;
  uint32_t code = static_cast<uint32_t>(take_uleb128(p, end));
  // A code of 0 ends the table, so an offset that points at a 0 byte gives an empty table and not
  // a failure.
  while (code) {
    abbrev_decl *decl = static_cast<abbrev_decl *>(xol_zalloc(d, sizeof(abbrev_decl)));
    if (!decl)
      goto fail;
    decl->code = code;
    decl->tag = static_cast<uint32_t>(take_uleb128(p, end));
    // At the end of the data the flag reads as 0, and advance is given END so that the position
    // stays inside the buffer.
    decl->has_children = p < end ? *p : 0;
    p = advance(p, 1, end);
    for (;;) {
      uint32_t name = static_cast<uint32_t>(take_uleb128(p, end));
      uint32_t form = static_cast<uint32_t>(take_uleb128(p, end));
      int64_t implicit = -1;
      // The constant stands in the table right after the form. It has to be taken before the end
      // test and before the next pair, or all that follows would be read one value off.
      if (form == DW_FORM_implicit_const)
        implicit = take_sleb128(p, end);
      // The list ends at a name of 0. The form beside it has been read by now, so p already stands
      // at the next declaration.
      if (name == 0)
        break;
      // The array grows by four places whenever it is full: at 0, 4 and 8 attributes it is
      // enlarged to 4, 8 and 12.
      if (decl->num_attrs % 4 == 0) {
        void *grown = xol_realloc(decl->attrs, (decl->num_attrs + 4) * sizeof(abbrev_attr_spec));
        if (!grown)
          goto fail_decl;
        decl->attrs = static_cast<abbrev_attr_spec *>(grown);
      }
      decl->attrs[decl->num_attrs].name = name;
      decl->attrs[decl->num_attrs].form = form;
      decl->attrs[decl->num_attrs].implicit_const = implicit;
      decl->num_attrs++;
      if (p >= end)
        break;
    }
    // The declaration is linked in only now that its attributes are complete. On an earlier
    // failure it is not in the table yet, which is why fail_decl frees its array separately.
    decl->next = abbrevs[code % ABBREV_HASH_SIZE];
    abbrevs[code % ABBREV_HASH_SIZE] = decl;
    if (p >= end)
      break;
    code = static_cast<uint32_t>(take_uleb128(p, end));
    // A code that is already present also ends the table, so the first declaration of a code is
    // the one that counts.
    if (code == 0 || lookup_abbrev(code, abbrevs))
      break;
    continue;
  fail_decl:
    free(decl->attrs);
    goto fail;
  }
  {
    abbrev_cache_entry *e = static_cast<abbrev_cache_entry *>(malloc(sizeof(*e)));
    // The slot is asked for only when the entry exists, since a slot that is inserted and left
    // unfilled would be an empty place in the cache. If either step fails, free(e) takes the entry
    // or null.
    void **slot = e ? htab_find_slot(file->abbrev_cache, &key, HT_INSERT) : nullptr;
    if (!slot) {
      free(e);
      goto fail;
    }
    e->offset = offset;
    e->abbrevs = abbrevs;
    *slot = e;
    return abbrevs;
  }
fail:
  free_abbrev_attrs(abbrevs);
  return nullptr;
}

// --- Unit headers ---

comp_unit *stash_comp_unit(dwarf2_stash *stash, dwarf2_file_record *file) {
  // Reads the unit at info_pos and puts it in front of the file's unit list. Null means that no
  // further unit can be had: either the end is reached, or stop has moved info_pos to the end.
  // Units read before stay usable.
  if (!file->info_pos || !file->info_buffer)
    return nullptr;
  const uint8_t *buf_end = file->info_buffer + file->info_size;
  const uint8_t *info_ptr = file->info_pos;
  if (info_ptr >= buf_end)
    return nullptr;
  // After a bad header or entry the start of the next unit cannot be relied on, so reading ends
  // here for good and later calls return null at once.
  auto stop = [&]() -> comp_unit * {
    file->info_pos = buf_end;
    return nullptr;
  };
  xol *d = file->owner;
  const uint8_t *unit_start = info_ptr;
  ByteCursor c(info_ptr, avail(info_ptr, buf_end), data_big_endian(d));
  uint64_t length = c.u32();
  unsigned offset_size = 4;
  // A first word of 0xffffffff announces the 64-bit format: the real length is in the next 8 bytes
  // and offsets are 8 bytes wide.
  if (length == 0xffffffff) {
    length = c.u64();
    offset_size = 8;
  } else if (length == 0) {
    // A first word of 0 is taken as the upper half of an 8-byte big-endian length, and the next
    // word as the lower half. The bytes 00 00 00 00 00 00 01 00 then give a length of 0x100 with
    // 8-byte offsets.
    length = c.u32();
    offset_size = 8;
  }
  if (!c.ok())
    return stop();
  info_ptr += c.pos();
  // The length counts the bytes after the length field. It is held against the bytes left before
  // END is formed from it, so everything read below stays within the buffer.
  if (length == 0 || static_cast<int64_t>(length) < 0 || length > avail(info_ptr, buf_end))
    return stop();
  const uint8_t *end = info_ptr + length;

  if (avail(info_ptr, end) < 2)
    return stop();
  uint32_t version = static_cast<uint32_t>(read_n(d, info_ptr, 2, end));
  // A version of 0 ends the reading without an error message, unlike the unsupported versions
  // below.
  if (version == 0)
    return stop();
  if (version < 2 || version > 5) {
    _xol_error_handler(_("DWARF error: found dwarf version '%u', this reader only handles "
                         "version 2, 3, 4 and 5 information"),
                       version);
    xol_set_error(xol_error_bad_value);
    return stop();
  }
  uint32_t unit_type = DW_UT_compile;
  uint32_t addr_size;
  uint64_t abbrev_offset;
  // Version 5 put the unit type first and swapped the other two fields: type, address size,
  // abbreviation offset. Versions 2 to 4 have the abbreviation offset and then the address size.
  if (version >= 5) {
    unit_type = static_cast<uint32_t>(read_n(d, info_ptr, 1, end));
    addr_size = static_cast<uint32_t>(read_n(d, info_ptr, 1, end));
    abbrev_offset = read_n(d, info_ptr, offset_size, end);
  } else {
    abbrev_offset = read_n(d, info_ptr, offset_size, end);
    addr_size = static_cast<uint32_t>(read_n(d, info_ptr, 1, end));
  }
  // These unit types have further header fields before the first entry. For a type unit 8 + 4 = 12
  // bytes are skipped in the 32-bit format and 8 + 8 = 16 in the 64-bit one.
  switch (unit_type) {
    case DW_UT_type:
    case DW_UT_split_type:
      // Type signature and type offset.
      info_ptr = advance(info_ptr, 8 + offset_size, end);
      break;
    case DW_UT_skeleton:
    case DW_UT_split_compile:
      // The unit id.
      info_ptr = advance(info_ptr, 8, end);
      break;
    default:
      break;
  }
  if (addr_size > 8) {
    _xol_error_handler(_("DWARF error: found address size '%u', this reader can not handle "
                         "sizes greater than '%u'"),
                       addr_size, 8u);
    xol_set_error(xol_error_bad_value);
    return stop();
  }
  if (addr_size != 2 && addr_size != 4 && addr_size != 8) {
    _xol_error_handler("DWARF error: found address size '%u', this reader can only handle "
                       "address sizes '2', '4' and '8'",
                       addr_size);
    xol_set_error(xol_error_bad_value);
    return stop();
  }
  abbrev_decl **abbrevs = load_abbrev_table(file, stash, abbrev_offset);
  if (!abbrevs)
    return stop();
  // The first entry after the header describes the unit itself. Code 0 would be a null entry, so
  // there is no unit to describe.
  uint32_t abbrev_number = static_cast<uint32_t>(take_uleb128(info_ptr, end));
  if (abbrev_number == 0)
    return stop();
  abbrev_decl *abbrev = lookup_abbrev(abbrev_number, abbrevs);
  if (!abbrev) {
    _xol_error_handler(_("DWARF error: could not find abbrev number %u"), abbrev_number);
    xol_set_error(xol_error_bad_value);
    return stop();
  }

  // The unit comes zeroed from the file's allocator. Its size fields must be set before the
  // attributes are read, because read_attribute depends on version, address_size and offset_size.
  comp_unit *unit = static_cast<comp_unit *>(xol_zalloc(d, sizeof(comp_unit)));
  if (!unit)
    return stop();
  unit->owner = d;
  unit->end = end;
  unit->version = version;
  unit->address_size = static_cast<uint8_t>(addr_size);
  unit->offset_size = static_cast<uint8_t>(offset_size);
  unit->file = file;
  unit->abbrevs = abbrevs;
  unit->stash = stash;
  unit->unit_start = unit_start;

  uint64_t low_pc = 0, high_pc = 0;
  bool high_pc_relative = false;
  for (uint32_t i = 0; i < abbrev->num_attrs; i++) {
    dwarf_attribute attr;
    info_ptr = read_attribute(&attr, &abbrev->attrs[i], unit, info_ptr, end);
    if (!info_ptr)
      return stop();
    switch (attr.name) {
      case DW_AT_name:
        if (is_str_form(attr.form))
          unit->name = attr.u.str;
        break;
      case DW_AT_stmt_list:
        unit->has_line_info = true;
        unit->line_offset = attr.u.val;
        break;
      case DW_AT_low_pc:
        low_pc = attr.u.val;
        // Only a full compile unit sets the base address from its low_pc; the entry's low_pc is
        // still kept for the range added below.
        if (abbrev->tag == DW_TAG_compile_unit)
          unit->base_address = low_pc;
        break;
      case DW_AT_high_pc:
        high_pc = attr.u.val;
        // In any form but an address, high_pc is a distance from low_pc. The sum is made after the
        // loop, since the two attributes may come in either order.
        high_pc_relative = attr.form != DW_FORM_addr;
        break;
      case DW_AT_language:
        unit->language = static_cast<uint32_t>(attr.u.val);
        break;
      case DW_AT_comp_dir:
        if (!is_str_form(attr.form)) {
          _xol_error_handler(
              _("DWARF error: DW_AT_comp_dir attribute encountered with a non-string form"));
          unit->comp_dir = nullptr;
        } else {
          const char *comp_dir = attr.u.str;
          if (comp_dir) {
            // Drop a "host.:" prefix.
            const char *cp = strchr(comp_dir, ':');
            // In "box.:/src" the colon follows a dot and precedes a slash, so "/src" is kept. In
            // "C:/src" the character before the colon is no dot and the path stays whole.
            if (cp && cp != comp_dir && cp[-1] == '.' && cp[1] == '/')
              comp_dir = cp + 1;
          }
          unit->comp_dir = comp_dir;
        }
        break;
      case DW_AT_ranges:
        if (!read_unit_ranges(unit, &unit->ranges, attr.u.val))
          return stop();
        break;
      default:
        break;
    }
  }
  // With low_pc 0x1000 and a high_pc of 0x40 in a data form, the range is 0x1000 to 0x1040, the
  // end not included.
  if (high_pc_relative)
    high_pc += low_pc;
  if (high_pc != 0 && !arange_add(unit, &unit->ranges, low_pc, high_pc))
    return stop();

  // The children are not read here; this marks where they begin, right after the attributes of the
  // unit's own entry.
  unit->first_child = info_ptr;
  // The list runs from the newest unit to the oldest. next_unit leads to a unit read earlier and
  // prev_unit to one read later.
  unit->next_unit = file->units;
  if (file->units)
    file->units->prev_unit = unit;
  else
    file->oldest_unit = unit;
  file->units = unit;
  // The next unit starts where the header's length says, not where the attributes stopped.
  file->info_pos = end;
  return unit;
}

}  // namespace xol_dwarf

// --- Reader state, debug files and entry points ---

namespace xol_dwarf {

namespace {

const char DEBUG_FILE_DIR[] = "/usr/lib64/debug";

// The address of a section for the lookup: through its output section when
// it has one.
uint64_t section_vma(const asection *s) {
  if (s->out_section)
    return s->out_section->vma + s->out_offset;
  return s->vma;
}

// Tells whether the stash still fits the file. It has to be called while no placements are in
// force: the saved addresses are those from before place_sections, so a lookup that left its own
// behind would cause a rebuild.
bool section_vma_same(const xol *d, const dwarf2_stash *stash) {
  if (d->section_count != stash->section_vma_count)
    return false;
  uint32_t i = 0;
  for (const asection *s = d->first_section; s && i < stash->section_vma_count;
       s = s->next, i++)
    if (section_vma(s) != stash->section_vmas[i])
      return false;
  return true;
}

// Must run before place_sections, so that the real addresses are saved and not the temporary ones.
bool save_section_vma(const xol *d, dwarf2_stash *stash) {
  stash->section_vma_count = d->section_count;
  if (d->section_count == 0)
    return true;
  stash->section_vmas =
      static_cast<uint64_t *>(xol_malloc(sizeof(uint64_t) * d->section_count));
  if (!stash->section_vmas)
    return false;
  uint32_t i = 0;
  for (const asection *s = d->first_section; s && i < d->section_count; s = s->next, i++)
    stash->section_vmas[i] = section_vma(s);
  // Places the section list did not fill are zeroed, in case section_count is larger than the list
  // is long.
  for (; i < d->section_count; i++)
    stash->section_vmas[i] = 0;
  return true;
}

bool is_debug_info_section(const asection *s, const dwarf_debug_section *names) {
  if (!s->name)
    return false;
  return strcmp(s->name, names[debug_info].uncompressed_name) == 0 ||
         (names[debug_info].compressed_name &&
          strcmp(s->name, names[debug_info].compressed_name) == 0) ||
         strncmp(s->name, LINKONCE_WI, LINKONCE_WI_LEN) == 0;
}

// Sections of relocatable files all start at address 0; give the candidates
// distinct addresses for the time of a lookup.
bool place_sections(xol *orig_d, dwarf2_stash *stash) {
  // placed_count tells the state: 0 means not tried yet, -1 nothing to place, and a positive
  // number the length of placed_sections. The second input is stash->main.owner, so that must be
  // set before this is called.
  xol *inputs[2] = {orig_d, stash->main.owner};
  int files = inputs[1] && inputs[1] != orig_d ? 2 : 1;
  auto candidate = [&](const asection *s, bool own, bool *is_info) {
    // Only sections at address 0 qualify, which is also what lets unset_placements restore them by
    // writing 0. A section already put into another output section has its address from there and
    // is left alone, unless it is a debugging section.
    if ((s->out_section && s->out_section != s && !(s->flags & SF_DEBUGGING)) || s->vma != 0)
      return false;
    *is_info = is_debug_info_section(s, stash->section_names);
    return *is_info || (own && (s->flags & SF_ALLOC));
  };
  uint32_t count = 0;
  for (int f = 0; f < files; f++)
    for (asection *s = inputs[f]->first_section; s; s = s->next) {
      bool is_info;
      if (candidate(s, f == 0, &is_info))
        count++;
    }
  // A single candidate can keep address 0, as nothing else competes for it. The -1 keeps later
  // lookups from counting again.
  if (count <= 1) {
    stash->placed_count = -1;
    return true;
  }
  placed_section *placed =
      static_cast<placed_section *>(xol_malloc(sizeof(placed_section) * count));
  if (!placed)
    return false;
  stash->placed_sections = placed;
  stash->placed_count = static_cast<int32_t>(count);
  uint64_t last_vma = 0, last_dwarf = 0;
  uint32_t n = 0;
  for (int f = 0; f < files; f++)
    for (asection *s = inputs[f]->first_section; s && n < count; s = s->next) {
      bool is_info;
      if (!candidate(s, f == 0, &is_info))
        continue;
      uint64_t sz = s->raw_size ? s->raw_size : s->size;
      // Information sections are laid end to end in an address range of their own, the same order
      // in which read_debug_info joins them. They take no room among the code and data sections.
      if (is_info) {
        XOL_ASSERT(s->align_power == 0);
        s->vma = last_dwarf;
        last_dwarf += sz;
      } else {
        uint64_t align = s->align_power < 64 ? uint64_t(1) << s->align_power : 1;
        // Rounds up to the section's alignment. After a section of 0x13 bytes at 0, one with
        // align_power 3 goes to (0x13 + 7) & ~7 = 0x18.
        last_vma = (last_vma + align - 1) & ~(align - 1);
        s->vma = last_vma;
        last_vma += sz;
      }
      placed[n].section = s;
      placed[n].address = s->vma;
      n++;
    }
  stash->placed_count = static_cast<int32_t>(n);
  // The separate debug file gets the addresses of its counterparts, so that both files agree
  // during the lookup. The lists are walked in step up to the first debugging section, and a pair
  // counts only if the names match.
  if (files == 2) {
    asection *s = orig_d->first_section;
    asection *d = inputs[1]->first_section;
    for (; s && d && !(d->flags & SF_DEBUGGING); s = s->next, d = d->next)
      if (s->name && d->name && strcmp(s->name, d->name) == 0) {
        d->out_section = s->out_section;
        d->out_offset = s->out_offset;
        d->vma = s->vma;
      }
  }
  return true;
}

// Whether a code section of D holds address 0, at the addresses of the
// lookup.
bool code_at_zero(const xol *d) {
  for (const asection *s = d->first_section; s; s = s->next)
    if ((s->flags & SF_CODE) && section_vma(s) == 0 && (s->size || s->raw_size))
      return true;
  return false;
}

void apply_placements(dwarf2_stash *stash) {
  // A count of 0 or -1 makes this loop, and the one in unset_placements, do nothing.
  for (int32_t i = 0; i < stash->placed_count; i++)
    stash->placed_sections[i].section->vma = stash->placed_sections[i].address;
}

// Every return of _xol_dwarf2_find_nearest_line after a possible placement has to go through here.
// Otherwise the caller would be left with section addresses that hold only for the lookup.
void unset_placements(dwarf2_stash *stash) {
  for (int32_t i = 0; i < stash->placed_count; i++)
    stash->placed_sections[i].section->vma = 0;
}

// The whole .debug_info of the debug file: one section, or several
// concatenated.
bool read_debug_info(dwarf2_stash *stash, xol *debug_d, asymbol **symbols) {
  const dwarf_debug_section *names = stash->section_names;
  asection *msec = find_debug_info(debug_d, names, nullptr);
  if (!msec)
    return false;
  dwarf2_file_record *file = &stash->main;
  // When there are several sections, two passes over the same chain follow: the first adds up the
  // sizes, the second fills one buffer with the contents end to end.
  if (find_debug_info(debug_d, names, msec)) {
    uint64_t total = 0, slack = 0;
    for (asection *s = msec; s; s = find_debug_info(debug_d, names, s)) {
      // Sizes the file cannot hold are refused before anything is allocated.
      if (!_xol_section_size_fits_file(debug_d, s, s->size))
        return false;
      if (xol_internal::add_overflows(total, s->size, &total)) {
        xol_set_error(xol_error_no_memory);
        return false;
      }
      // Slack is the largest amount by which a raw size exceeds its size. With sizes 0x100 (raw
      // 0x120) and 0x80, the total is 0x180, the slack 0x20 and the room 0x180 + 0x20 + 1 = 0x1a1.
      if (s->raw_size > s->size && s->raw_size - s->size > slack)
        slack = s->raw_size - s->size;
    }
    uint64_t room;
    if (xol_internal::add_overflows(total, slack + 1, &room)) {
      xol_set_error(xol_error_no_memory);
      return false;
    }
    uint8_t *buf = static_cast<uint8_t *>(xol_malloc(room));
    if (!buf)
      return false;
    uint64_t pos = 0;
    for (asection *s = msec; s; s = find_debug_info(debug_d, names, s)) {
      if (s->size == 0)
        continue;
      if (!relocated_contents(debug_d, s, buf + pos, symbols)) {
        free(buf);
        return false;
      }
      // Moves on by size, not by raw size, so the next section overwrites whatever was written
      // beyond it.
      pos += s->size;
    }
    // Strings read from the buffer stay bounded by its end; the extra NUL
    // is only a guard.
    buf[total] = 0;
    file->info_buffer = buf;
    file->info_size = total;
  } else if (!read_section(debug_d, names, debug_info, symbols, 0, &file->info_buffer,
                           &file->info_size)) {
    return false;
  }
  // A non-null info_pos marks the information as loaded. _xol_dwarf2_find_nearest_line tests it,
  // because a stash whose reading failed here is still found and reused.
  file->info_pos = file->info_buffer;
  return true;
}

// The units are walked first, while the memory they were allocated from still exists, so this must
// come before the file is closed. A record that was never filled is all zeros and passes through
// without effect.
void cleanup_file(dwarf2_file_record *file) {
  for (comp_unit *u = file->units; u; u = u->next_unit)
    free_unit_heap(u);
  if (file->shared_line_table)
    free_line_table_arrays(file->shared_line_table);
  if (file->abbrev_cache)
    htab_delete(file->abbrev_cache);
  free(file->line_str_buffer);
  free(file->string_buffer);
  free(file->ranges_buffer);
  free(file->rnglists_buffer);
  free(file->line_buffer);
  free(file->abbrev_buffer);
  free(file->info_buffer);
}

// The section of the separate debug file that matches SEC of the
// descriptor.
asection *debug_file_section(xol *d, xol *debug_d, asection *sec) {
  // Sections are paired by their place in the two lists, not by name. The walk ends at the debug
  // file's first debugging section, and a section beyond it gives null.
  asection *s = d->first_section;
  asection *ds = debug_d->first_section;
  for (; s && ds && !(ds->flags & SF_DEBUGGING); s = s->next, ds = ds->next)
    if (s == sec)
      return ds;
  return nullptr;
}

// Where the names of functions are looked up: the descriptor's own symbol
// table, or that of its separate debug file, whose function cache goes with
// it when it is closed.
struct function_symbols {
  xol *file;
  asymbol **symbols;
};

function_symbols function_symbols_of(xol *d, const dwarf2_stash *stash, asymbol **symbols) {
  // close_main is set just when the stash opened a separate debug file itself, and then that
  // file's symbols are used with that file.
  if (stash->close_main)
    return {stash->main.owner, stash->main.symbols};
  return {d, symbols};
}

// The section of D that holds ADDR, a code section first.
asection *section_holding(xol *d, uint64_t addr) {
  asection *alloc = nullptr;
  for (asection *s = d->first_section; s; s = s->next) {
    // The distance from the start is compared with the size, rather than the address with start
    // plus size, so a section at the top of the address space does not wrap.
    if (!(s->flags & SF_ALLOC) || addr < section_vma(s) || addr - section_vma(s) >= s->size)
      continue;
    if (s->flags & SF_CODE)
      return s;
    if (!alloc)
      alloc = s;
  }
  return alloc;
}

// A function whose DWARF name is not a linkage name takes the name of the
// function symbol that starts where the function does; an inlined instance
// keeps a name of its own.  The symbol table is asked once per function, at
// the function's own start, so that the name is the same whichever address
// of the function (or of the functions inlined into it) is asked first.
void settle_function_name(xol *d, const function_symbols &fs, funcinfo *f) {
  // A linkage name is final as it is. The asked flag is set before the tests below, so a function
  // that gets no new name is not asked again either.
  if (f->name_is_linkage || f->symbol_name_asked)
    return;
  f->symbol_name_asked = true;
  if ((f->tag == DW_TAG_inlined_subroutine && f->name) || f->ranges.high == 0)
    return;
  uint64_t start = f->ranges.low;
  // The section is looked up in the file itself, where the addresses hold, and then exchanged for
  // its counterpart when the symbols belong to the separate debug file.
  asection *sec = section_holding(d, start);
  if (sec && fs.file != d)
    sec = debug_file_section(d, fs.file, sec);
  const xol_elf_hooks *hooks = xol_elf_hooks_of(fs.file->target);
  if (!sec || !hooks)
    return;
  const char *name = nullptr;
  asymbol *sym = hooks->find_function(fs.file, fs.symbols, sec, start - section_vma(sec),
                                      nullptr, &name);
  // The symbol must start exactly at the function. For a function at 0x1040 in a section at
  // 0x1000, a symbol with value 0x40 gives its name, while one with value 0x20 that merely reaches
  // over the address does not.
  if (sym && sym->value + section_vma(sec) == start)
    f->name = sym->name;
}

info_hash_table *create_info_hash_table(xol *d) {
  info_hash_table *t = static_cast<info_hash_table *>(xol_alloc(d, sizeof(info_hash_table)));
  if (!t)
    return nullptr;
  if (!xol_hash_table_init(&t->base, info_hash_table_newfunc, sizeof(info_hash_entry))) {
    xol_release(d, t);
    return nullptr;
  }
  return t;
}

// Among the functions with the symbol's name, takes the one whose narrowest range holds ADDR. With
// 0x1000-0x1100 and 0x1040-0x1060, address 0x1050 picks the second, as 0x20 is less than 0x100. On
// a tie the one found first stays.
bool info_hash_lookup_funcinfo(info_hash_table *table, asymbol *sym, uint64_t addr,
                               const char **filename, uint32_t *line) {
  info_hash_entry *entry =
      reinterpret_cast<info_hash_entry *>(xol_hash_lookup(&table->base, sym->name, false, false));
  if (!entry)
    return false;
  funcinfo *best = nullptr;
  uint64_t best_width = 0;
  for (info_list_node *n = entry->head; n; n = n->next) {
    funcinfo *f = static_cast<funcinfo *>(n->info);
    if (f->section && f->section != sym->section)
      continue;
    for (const arange *r = &f->ranges; r; r = r->next)
      if (addr >= r->low && addr < r->high && (!best || r->high - r->low < best_width)) {
        best = f;
        best_width = r->high - r->low;
      }
  }
  if (!best)
    return false;
  // Ties the function to the symbol's section. A later symbol of the same name in another section
  // then passes it over, which keeps apart functions whose addresses overlap between sections.
  best->section = sym->section;
  *filename = best->decl_file;
  *line = static_cast<uint32_t>(best->decl_line);
  return true;
}

// Variables have no range here, so the address must match exactly. As with functions, the first
// match ties the variable to the symbol's section.
bool info_hash_lookup_varinfo(info_hash_table *table, asymbol *sym, uint64_t addr,
                              const char **filename, uint32_t *line) {
  info_hash_entry *entry =
      reinterpret_cast<info_hash_entry *>(xol_hash_lookup(&table->base, sym->name, false, false));
  if (!entry)
    return false;
  for (info_list_node *n = entry->head; n; n = n->next) {
    variable_info *v = static_cast<variable_info *>(n->info);
    if (v->address == addr && (!v->section || v->section == sym->section)) {
      v->section = sym->section;
      *filename = v->decl_file;
      *line = static_cast<uint32_t>(v->decl_line);
      return true;
    }
  }
  return false;
}

// Whether a unit is worth trying for ADDR.
bool unit_may_hold(comp_unit *u, uint64_t addr) {
  // A unit with no recorded range cannot be ruled out by address, so it has to be tried.
  if (u->ranges.high == 0 && !u->ranges.next)
    return true;
  if (u->error)
    return false;
  // The outer bounds are worked out once and reused while bounds_valid is set, so a range added
  // later is seen only if that flag is cleared.
  if (!u->bounds_valid) {
    u->bounds_low = ~uint64_t(0);
    u->bounds_high = 0;
    for (const arange *r = &u->ranges; r; r = r->next) {
      // Empty ranges are left out. If nothing else is there, the bounds stay at the highest value
      // and 0, and no address fits between them.
      if (r->low >= r->high)
        continue;
      if (r->low < u->bounds_low)
        u->bounds_low = r->low;
      if (r->high > u->bounds_high)
        u->bounds_high = r->high;
    }
    u->bounds_valid = true;
  }
  if (addr < u->bounds_low || addr >= u->bounds_high)
    return false;
  // The bounds may span gaps: with ranges 0x100-0x200 and 0x400-0x500, address 0x300 passes the
  // bounds and is refused only here.
  return ranges_hold(&u->ranges, addr);
}

// Hash and comparison look at the name alone, so a key with only its name filled in is enough for
// a lookup.
hashval_t hash_asymbol(const void *p) {
  return htab_hash_string(static_cast<const asymbol *>(p)->name);
}

int eq_asymbol(const void *a, const void *b) {
  return strcmp(static_cast<const asymbol *>(a)->name, static_cast<const asymbol *>(b)->name) ==
         0;
}

}  // namespace

}  // namespace xol_dwarf

using namespace xol_dwarf;

// Frees everything a stash holds but not the stash itself, which was allocated from the file.
// *pinfo stays set and points to zeroed memory, which a later slurp finds with a different owner
// and rebuilds.
void _xol_dwarf2_cleanup_debug_info(xol *d, void **pinfo) {
  if (!d || !pinfo)
    return;
  dwarf2_stash *stash = static_cast<dwarf2_stash *>(*pinfo);
  if (!stash)
    return;
  // The hash tables go first and the unit data next. The files are closed last, because units were
  // allocated from the file they were read from.
  if (stash->function_names)
    xol_hash_table_free(&stash->function_names->base);
  if (stash->variable_names)
    xol_hash_table_free(&stash->variable_names->base);
  cleanup_file(&stash->main);
  cleanup_file(&stash->alt);
  free(stash->section_vmas);
  free(stash->placed_sections);
  if (stash->close_main && stash->main.owner)
    xol_close(stash->main.owner);
  if (stash->alt.owner)
    xol_close(stash->alt.owner);
  // Nothing of the old state may be used again; a later lookup rebuilds.
  memset(stash, 0, sizeof(*stash));
}

// Makes sure that *pinfo holds a stash for D, and places the sections if DO_PLACE is set. The
// caller must undo the placements, also after a failure. A DEBUG_D passed in stays the caller's to
// close; one found here belongs to the stash.
bool _xol_dwarf2_slurp_debug_info(xol *d, xol *debug_d,
                                  const struct dwarf_debug_section *debug_sections,
                                  asymbol **symbols, void **pinfo, bool do_place) {
  dwarf2_stash *stash = static_cast<dwarf2_stash *>(*pinfo);
  if (stash && stash->owner == d && section_vma_same(d, stash)) {
    // A stash without a main file is left from an earlier call that found no debugging
    // information. Failing at once saves a second search for the separate file.
    if (!stash->main.owner)
      return false;
    if (!do_place)
      return true;
    if (stash->placed_count == 0)
      return place_sections(d, stash);
    apply_placements(stash);
    return true;
  }
  // The owner or the section addresses have changed, so nothing that was derived from them can be
  // kept.
  if (stash) {
    _xol_dwarf2_cleanup_debug_info(d, pinfo);
    memset(stash, 0, sizeof(*stash));
  } else {
    stash = static_cast<dwarf2_stash *>(xol_zalloc(d, sizeof(dwarf2_stash)));
    if (!stash)
      return false;
  }
  stash->owner = d;
  stash->section_names = debug_sections;
  stash->main.symbols = symbols;
  if (!save_section_vma(d, stash))
    return false;
  if (!create_abbrev_cache(&stash->main) || !create_abbrev_cache(&stash->alt))
    return false;
  *pinfo = stash;

  if (!debug_d)
    debug_d = d;
  asection *msec = find_debug_info(debug_d, debug_sections, nullptr);
  if (!msec && debug_d == d) {
    // The build id is tried before the debug link name. Either way the name is allocated and freed
    // once the file is open.
    char *name = xol_follow_build_id_debuglink(d, DEBUG_FILE_DIR);
    if (!name)
      name = xol_follow_gnu_debuglink(d, DEBUG_FILE_DIR);
    if (!name)
      return false;
    debug_d = xol_openr(name, nullptr);
    free(name);
    if (!debug_d)
      return false;
    debug_d->file_flags |= XF_DECOMPRESS_DEBUG;
    if (!xol_check_format(debug_d, xol_object) ||
        !find_debug_info(debug_d, debug_sections, nullptr) ||
        !read_symbols_of(debug_d)) {
      xol_close(debug_d);
      return false;
    }
    // Offsets and relocations now refer to the separate file, so its own symbols replace those of
    // the caller.
    symbols = debug_d->output_symbols;
    stash->main.symbols = symbols;
    stash->close_main = true;
  }
  // Has to be set before place_sections, which takes it as its second input.
  stash->main.owner = debug_d;
  if (do_place) {
    if (stash->placed_count > 0)
      apply_placements(stash);
    else if (stash->placed_count == 0 && !place_sections(d, stash))
      return false;
  }
  // Has to follow the placing, since it looks at the addresses used for the lookup.
  stash->code_at_zero = code_at_zero(d);
  return read_debug_info(stash, debug_d, symbols);
}

// Works in two ways. With SYMBOL it looks for the line of that symbol's declaration, and SECTION,
// OFFSET and FUNCTIONNAME_PTR must be unset. Without it, it looks for the line at OFFSET in
// SECTION and needs FUNCTIONNAME_PTR. Returns 0 for nothing found, 1 for an answer from the
// debugging information and 2 when only the symbol table knew a function.
int _xol_dwarf2_find_nearest_line(xol *d, asymbol **symbols, asymbol *symbol,
                                  asection *section, xol_vma offset, const char **filename_ptr,
                                  const char **functionname_ptr, unsigned int *linenumber_ptr,
                                  unsigned int *discriminator_ptr,
                                  const struct dwarf_debug_section *debug_sections,
                                  void **pinfo) {
  *filename_ptr = nullptr;
  if (functionname_ptr)
    *functionname_ptr = nullptr;
  *linenumber_ptr = 0;
  if (discriminator_ptr)
    *discriminator_ptr = 0;

  // Executables and shared objects already have their final addresses. In other files sections may
  // all start at 0, and an address alone would not tell them apart.
  bool do_place = !(d->file_flags & (XF_EXECUTABLE | XF_DYNAMIC));
  if (!_xol_dwarf2_slurp_debug_info(d, nullptr, debug_sections, symbols, pinfo, do_place)) {
    // A failed build may already have placed sections.
    if (do_place && *pinfo)
      unset_placements(static_cast<dwarf2_stash *>(*pinfo));
    return 0;
  }
  dwarf2_stash *stash = static_cast<dwarf2_stash *>(*pinfo);

  bool do_line = symbol != nullptr;
  if (do_line) {
    XOL_ASSERT(!section && offset == 0 && !functionname_ptr);
    section = symbol->section;
    offset = symbol->value;
  } else {
    XOL_ASSERT(section && functionname_ptr);
    // In a data section there are no line entries to search, so a symbol at exactly this offset
    // turns the question into one about its declaration. A global symbol ends the search;
    // otherwise the last match is used.
    if (symbols && !(section->flags & SF_CODE)) {
      asymbol *found_sym = nullptr;
      for (asymbol **p = symbols; *p; p++) {
        asymbol *s = *p;
        if (s->owner == d && s->section == section && s->value == offset &&
            !(s->flags & SYF_SECTION_SYM)) {
          found_sym = s;
          if (s->flags & SYF_GLOBAL)
            break;
        }
      }
      if (found_sym) {
        symbol = found_sym;
        do_line = true;
      }
    }
  }
  int found = 0;
  funcinfo *function = nullptr;
  if (!section) {
    if (do_place)
      unset_placements(stash);
    return 0;
  }
  uint64_t addr = offset + section_vma(section);

  if (!stash->main.info_pos) {
    if (do_place)
      unset_placements(stash);
    return 0;
  }
  // Forgets the inlined calls of the previous lookup, so that an inliner query cannot answer for
  // an old address.
  stash->inliner_chain = nullptr;

  if (do_line) {
    bool function_sym = (symbol->flags & SYF_FUNCTION) != 0;
    bool searched_hash = false;
    uint32_t line = 0;
    if (stash->hash_status == 0) {
      // The first 100 symbol lookups, counted 0 to 99, walk the units directly. The next one
      // builds the name tables, whose cost is only worth it for many questions. hash_status is 0
      // before that, 1 while the tables are in use and 2 when they could not be created.
      if (stash->symbol_lookup_count++ >= 100) {
        stash->function_names = create_info_hash_table(d);
        stash->variable_names = stash->function_names ? create_info_hash_table(d) : nullptr;
        if (!stash->function_names || !stash->variable_names)
          stash->hash_status = 2;
        else if (stash_maybe_update_info_hash_tables(stash))
          stash->hash_status = 1;
      }
    }
    if (stash->hash_status == 1) {
      stash_maybe_update_info_hash_tables(stash);
      // Tested again because the update just made may have changed the status.
      if (stash->hash_status == 1) {
        searched_hash = true;
        bool ok = function_sym ? info_hash_lookup_funcinfo(stash->function_names, symbol, addr,
                                                           filename_ptr, &line)
                               : info_hash_lookup_varinfo(stash->variable_names, symbol, addr,
                                                          filename_ptr, &line);
        if (ok) {
          *linenumber_ptr = line;
          found = 1;
        }
      }
    }
    // A miss in the tables is not followed by a walk over the units already read; the search goes
    // straight on to units not read yet.
    if (!found && !searched_hash) {
      for (comp_unit *u = stash->main.units; u; u = u->next_unit) {
        // Unit ranges describe code, so they can rule out a unit for a function but not for a
        // variable.
        if (function_sym && !unit_may_hold(u, addr))
          continue;
        if (comp_unit_find_line(u, symbol, addr, filename_ptr, &line)) {
          *linenumber_ptr = line;
          found = 1;
          break;
        }
      }
    }
    while (!found) {
      comp_unit *u = stash_comp_unit(stash, &stash->main);
      if (!u)
        break;
      if (function_sym && !unit_may_hold(u, addr))
        continue;
      if (comp_unit_find_line(u, symbol, addr, filename_ptr, &line)) {
        *linenumber_ptr = line;
        found = 1;
      }
    }
  } else {
    uint64_t best = ~uint64_t(0);
    for (comp_unit *u = stash->main.units; u; u = u->next_unit) {
      if (!unit_may_hold(u, addr))
        continue;
      const char *fn = nullptr;
      funcinfo *func = nullptr;
      uint32_t line = 0, disc = 0;
      uint64_t r = comp_unit_find_nearest_line(u, addr, &fn, &func, &line, &disc);
      // A smaller result is the closer answer. On a tie the later one in the list wins, which is
      // the unit read earlier, the same one that a first reading in file order would have met
      // first.
      if (r && r <= best) {
        // Only the parts a unit really gives replace what is there, so a closer unit without a
        // file name does not erase one already found.
        if (fn)
          *filename_ptr = fn;
        if (func)
          function = func;
        if (discriminator_ptr && disc)
          *discriminator_ptr = disc;
        if (line)
          *linenumber_ptr = line;
        best = r;
      }
    }
    // A unit already read that answers ends the search, also with line 0,
    // just as the first unit read for this question would: the answer must
    // not depend on the questions asked before.
    if (best != ~uint64_t(0)) {
      found = 1;
    } else {
      for (;;) {
        comp_unit *u = stash_comp_unit(stash, &stash->main);
        if (!u)
          break;
        if (!unit_may_hold(u, addr))
          continue;
        const char *fn = nullptr;
        funcinfo *func = nullptr;
        uint32_t line = 0, disc = 0;
        // Only a unit that answers replaces what the units above gave.
        if (comp_unit_find_nearest_line(u, addr, &fn, &func, &line, &disc)) {
          *filename_ptr = fn;
          function = func;
          *linenumber_ptr = line;
          if (discriminator_ptr)
            *discriminator_ptr = disc;
          found = 1;
          break;
        }
      }
    }
  }

  if (!do_line)
    // The inliner query starts from the function chosen, not from the
    // last unit tried.
    stash->inliner_chain =
        function && function->tag == DW_TAG_inlined_subroutine ? function : nullptr;

  if (functionname_ptr) {
    // Names are settled after the unit is chosen. A linkage name is used as it is; otherwise the
    // symbol table is asked, and a name from the function record takes precedence over that
    // answer.
    function_symbols fs = function_symbols_of(d, stash, symbols);
    if (function && function->name_is_linkage) {
      *functionname_ptr = function->name;
    } else {
      asection *fsec = fs.file == d ? section : debug_file_section(d, fs.file, section);
      const xol_elf_hooks *hooks = xol_elf_hooks_of(fs.file->target);
      // The symbol table is asked for a file name only when the debugging information gave none,
      // so a name already found is not overwritten.
      asymbol *fsym = fsec && hooks ? hooks->find_function(fs.file, fs.symbols, fsec, offset,
                                                           *filename_ptr ? nullptr : filename_ptr,
                                                           functionname_ptr)
                                    : nullptr;
      if (!found && fsym)
        found = 2;
      if (function) {
        settle_function_name(d, fs, function);
        if (function->name)
          *functionname_ptr = function->name;
      }
    }
    // The callers the inliner query names get their names by the same rule.
    for (funcinfo *f = stash->inliner_chain ? stash->inliner_chain->caller : nullptr; f;
         f = f->caller)
      settle_function_name(d, fs, f);
  }

  if (do_place)
    unset_placements(stash);
  return found;
}

// Gives the next caller out from the last address lookup and moves one step outward. For g inlined
// in f inlined in main, the first call names f with the line where g was called, the second main
// with the line where f was called, and the third returns false.
bool _xol_dwarf2_find_inliner_info(xol *d, const char **filename_ptr,
                                   const char **functionname_ptr, unsigned int *linenumber_ptr,
                                   void **pinfo) {
  (void)d;
  dwarf2_stash *stash = pinfo ? static_cast<dwarf2_stash *>(*pinfo) : nullptr;
  if (!stash)
    return false;
  funcinfo *func = stash->inliner_chain;
  // A function without a caller is the outermost one, and the chain ends there.
  if (!func || !func->caller)
    return false;
  *filename_ptr = func->call_file;
  *functionname_ptr = func->caller->name;
  *linenumber_ptr = static_cast<unsigned int>(func->call_line);
  stash->inliner_chain = func->caller;
  return true;
}

// Returns how far the addresses in the debugging information lie from those in the symbol table,
// judged by the first function found in both. It looks only at units that earlier lookups have
// read, and 0 also stands for no match.
int64_t _xol_dwarf2_find_symbol_bias(asymbol **symbols, void **pinfo) {
  dwarf2_stash *stash = pinfo ? static_cast<dwarf2_stash *>(*pinfo) : nullptr;
  if (!stash || !symbols)
    return 0;
  htab_t table = htab_create_alloc(10, hash_asymbol, eq_asymbol, nullptr, xcalloc, free);
  if (!table)
    return 0;
  for (asymbol **p = symbols; *p; p++) {
    asymbol *s = *p;
    if (!(s->flags & SYF_FUNCTION) || !s->section || !s->name)
      continue;
    // When several function symbols share a name, the last one in the table replaces the others.
    void **slot = htab_find_slot(table, s, HT_INSERT);
    if (slot)
      *slot = s;
  }
  int64_t bias = 0;
  bool done = false;
  for (comp_unit *u = stash->main.units; u && !done; u = u->next_unit) {
    comp_unit_maybe_decode_line_info(u);
    for (funcinfo *f = u->functions; f; f = f->prev_func) {
      // A start of 0 says nothing about an offset, as it may also mean that no address was
      // recorded.
      if (!f->name || f->ranges.low == 0)
        continue;
      asymbol key;
      memset(&key, 0, sizeof key);
      key.name = f->name;
      asymbol *s = static_cast<asymbol *>(htab_find(table, &key));
      if (s) {
        // A function at 0x1040 in the debugging information, with a symbol value of 0x40 in a
        // section at 0x401000, gives 0x1040 - 0x401040 = -0x400000.
        bias = static_cast<int64_t>(f->ranges.low - (s->value + section_vma(s->section)));
        done = true;
        break;
      }
    }
  }
  htab_delete(table);
  return bias;
}
