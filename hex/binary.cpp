// The raw binary target: any file as one ".data" block, and loadable
// sections written as a memory image placed by load address.
#include "hex/hex-internal.h"

#include <cctype>
#include <cstdio>
#include <cstring>

using namespace xol_hex;

namespace {

// Back-end data of a binary output: whether file positions were assigned.
// (A reading descriptor keeps its one section there instead.)
struct binary_output_data {
  // Starts false from zeroed memory and is set by the first non-empty write. Later changes to
  // section addresses no longer move the file positions.
  bool positions_assigned;
};

// Raw data has no signature to check, so this would match any file. It therefore refuses unless
// the caller named the target explicitly.
xol_cleanup_routine binary_object_p(xol *d) {
  if (d->target_from_default) {
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  // Must agree with the three symbols that binary_canonicalize_symtab makes up.
  d->symbol_count = 3;
  struct stat st;
  if (xol_stat(d, &st) != 0) {
    xol_set_error(xol_error_system_call);
    return nullptr;
  }
  asection *sec =
      xol_make_section_with_flags(d, ".data", SF_ALLOC | SF_LOAD | SF_DATA | SF_HAS_CONTENTS);
  if (!sec)
    return nullptr;
  sec->vma = 0;
  sec->lma = 0;
  sec->size = static_cast<xol_size_type>(st.st_size);
  sec->contents_pos = 0;
  // The symbol reader casts this back to a section, whereas the write path stores a
  // binary_output_data in the same field.
  d->backend_data = sec;
  return _xol_void_xol;
}

bool binary_mkobject(xol *) { return true; }

bool binary_get_section_contents(xol *d, asection *, void *buf, xol_file_ptr offset,
                                 xol_size_type count) {
  // The section starts at file position 0, so an offset into it is also the file offset. A short
  // read counts as failure.
  if (xol_seek(d, offset, SEEK_SET) != 0)
    return false;
  return xol_bread(buf, count, d) == static_cast<int64_t>(count);
}

// Three symbol pointers plus the terminating null.
long binary_get_symtab_upper_bound(xol *) { return (3 + 1) * sizeof(asymbol *); }

// "_binary_<file name>_<suffix>" with every character that is not a letter
// or a digit replaced by '_'.
const char *mangle_name(xol *d, const char *suffix) {
  const char *fname = d->file_name ? d->file_name : "";
  // The extra 10 bytes are "_binary_" (8), the second underscore and the terminator. For "a/b.bin"
  // and "start" that gives 7 + 5 + 10 = 22, exactly enough for "_binary_a_b_bin_start".
  size_t size = strlen(fname) + strlen(suffix) + 10;
  char *buf = static_cast<char *>(xol_alloc(d, size));
  if (!buf)
    return "";
  snprintf(buf, size, "_binary_%s_%s", fname, suffix);
  for (char *p = buf; *p; p++)
    if (!isalnum(static_cast<unsigned char>(*p)))
      *p = '_';
  return buf;
}

long binary_canonicalize_symtab(xol *d, asymbol **array) {
  asection *sec = static_cast<asection *>(d->backend_data);
  auto *syms = static_cast<asymbol *>(xol_zalloc(d, 3 * sizeof(asymbol)));
  if (!syms || !sec)
    return -1;
  const char *suffixes[3] = {"start", "end", "size"};
  for (int i = 0; i < 3; i++) {
    syms[i].owner = d;
    syms[i].name = mangle_name(d, suffixes[i]);
    syms[i].flags = SYF_GLOBAL;
    // The size is a plain number, so it is absolute and does not move with the section as start
    // and end do. For a 100-byte file the values are 0, 100 and 100.
    syms[i].section = i == 2 ? xol_abs_section_ptr : sec;
    syms[i].value = i == 0 ? 0 : sec->size;
    array[i] = &syms[i];
  }
  array[3] = nullptr;
  return 3;
}

bool binary_set_section_contents(xol *d, asection *sec, const void *data, xol_file_ptr offset,
                                 xol_size_type count) {
  // Returns before the layout step, so an empty write does not fix the file positions.
  if (count == 0)
    return true;
  auto *out = static_cast<binary_output_data *>(d->backend_data);
  if (!out) {
    out = static_cast<binary_output_data *>(xol_zalloc(d, sizeof *out));
    if (!out)
      return false;
    d->backend_data = out;
  }
  if (!out->positions_assigned) {
    bool found = false;
    xol_vma low = 0;
    for (asection *s = d->first_section; s; s = s->next) {
      uint32_t want = SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS;
      // Only non-empty loadable sections set the base, so an empty or unloaded section at a low
      // address cannot push the image away from file offset 0.
      if ((s->flags & want) == want && !(s->flags & SF_NEVER_LOAD) && s->size != 0) {
        if (!found || s->lma < low)
          low = s->lma;
        found = true;
      }
    }
    for (asection *s = d->first_section; s; s = s->next) {
      // With loadable sections at 0x1000 and 0x1800, low is 0x1000 and they land at file offsets 0
      // and 0x800 (one octet per byte). A section left out of the search for low can lie below it
      // and get a negative position, hence the check that follows.
      s->contents_pos = static_cast<xol_file_ptr>((s->lma - low) * xol_octets_per_byte(d, s));
      if ((s->flags & (SF_ALLOC | SF_HAS_CONTENTS)) == (SF_ALLOC | SF_HAS_CONTENTS) &&
          !(s->flags & SF_NEVER_LOAD) && s->size != 0 && s->contents_pos < 0)
        _xol_error_handler(_("warning: writing section `%pA' at huge (ie negative) file offset"),
                           s);
    }
    out->positions_assigned = true;
  }
  if ((sec->flags & (SF_ALLOC | SF_LOAD)) && !(sec->flags & SF_NEVER_LOAD))
    return _xol_generic_set_section_contents(d, sec, data, offset, count);
  // Contents that have no place in a memory image are dropped, yet reported as success so that the
  // caller can carry on with its other sections.
  return true;
}

void binary_get_symbol_info(xol *, asymbol *sym, xol_symbol_summary *info) {
  xol_symbol_info(sym, info);
}

int binary_sizeof_headers(xol *, xol_link_context *) { return 0; }

// Nothing is left to do here, as section contents go out when they are set and the format has no
// headers or tables.
bool binary_write_object(xol *) { return true; }

}  // namespace

// constinit makes the compiler build the table, so it is ready before any dynamic initialiser
// runs. Operations not assigned here keep what stub_target or use_generic_link_ops gives them.
extern "C" XOL_API constinit const xol_target binary_vec = [] {
  xol_target t = xol_internal::stub_target("binary", xol_target_unknown_flavour,
                                           XOL_ENDIAN_UNKNOWN, XOL_ENDIAN_UNKNOWN, XF_EXECUTABLE,
                                           0x17bu, 0, ' ', 16, 255);
  t.recognise_object = binary_object_p;
  t.start_object = binary_mkobject;
  t.write_object = binary_write_object;
  t.read_section_contents = binary_get_section_contents;
  t.symtab_size = binary_get_symtab_upper_bound;
  t.read_symtab = binary_canonicalize_symtab;
  t.symbol_summary = binary_get_symbol_info;
  t.set_machine = xol_default_set_arch_mach;
  t.write_section_contents = binary_set_section_contents;
  t.header_size = binary_sizeof_headers;
  xol_internal::use_generic_link_ops(t);
  return t;
}();
