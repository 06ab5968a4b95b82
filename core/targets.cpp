// Target vectors: the target list, triplet aliases, the default target,
// lookup by name, target queries, and the stub operations with which back
// ends fill the slots they do not support.
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>

#include "libxol.h"

extern "C" {

/* ------------------------------------------------------------------ */
/* The target list.                                                    */

XOL_API const xol_target *const xol_target_table[] = {
    &x86_64_elf64_vec,  &i386_elf32_vec,    &iamcu_elf32_vec,  &x86_64_elf32_vec,
    &i386_pei_vec,      &x86_64_pei_vec,    &l1om_elf64_vec,   &k1om_elf64_vec,
    &elf64_le_vec,      &elf64_be_vec,      &elf32_le_vec,     &elf32_be_vec,
    &x86_64_pe_vec,     &x86_64_pe_big_vec, &i386_pe_vec,      &bpf_elf64_le_vec,
    &bpf_elf64_be_vec,  &srec_vec,          &symbolsrec_vec,   &verilog_vec,
    &tekhex_vec,        &binary_vec,        &ihex_vec,         &plugin_vec,
    nullptr,
};

// The null terminator is part of this count: 24 vectors plus the null give 25. Code that walks the
// table by this number must allow for a last slot that holds no vector; the loops in this file
// stop at the null instead.
XOL_API const size_t _xol_target_vector_entries =
    sizeof xol_target_table / sizeof xol_target_table[0];

/* Preferred targets for settling ambiguous recognition; none here.  */
XOL_API const xol_target *const xol_associated_targets[] = {nullptr};

// Only the pointed-to vector is const. The pointer itself is process-wide state that
// xol_set_default_target replaces and xol_find_target reads on each default lookup.
XOL_API const xol_target *xol_default_target = &x86_64_elf64_vec;

/* ------------------------------------------------------------------ */
/* Triplet aliases.                                                    */

const xol_target_alias xol_target_aliases[] = {
    {"bpf-*-none", nullptr},
    {"bpf-*", &bpf_elf64_le_vec},
    {"i[34567]86-*-elf*", nullptr},
    {"i[34567]86-*-rtems*", nullptr},
    {"i[34567]86-*-nto*", nullptr},
    {"i[34567]86-*-aros*", nullptr},
    {"i[34567]86-*-dicos*", nullptr},
    {"i[34567]86-*-dragonfly*", nullptr},
    {"i[34567]86-*-netbsdelf*", nullptr},
    {"i[34567]86-*-netbsd*-gnu*", nullptr},
    {"i[34567]86-*-knetbsd*-gnu", &i386_elf32_vec},
    {"i[34567]86-*-netbsdpe*", &i386_pe_vec},
    {"i[34567]86-*-openbsd*", nullptr},
    {"i[34567]86-*-linux-*", nullptr},
    {"i[34567]86-*-redox*", &i386_elf32_vec},
    {"x86_64-*-dicos*", nullptr},
    {"x86_64-*-elf*", nullptr},
    {"x86_64-*-rtems*", nullptr},
    {"x86_64-*-fuchsia", nullptr},
    {"x86_64-*-dragonfly*", nullptr},
    {"x86_64-*-netbsd*", nullptr},
    {"x86_64-*-openbsd*", nullptr},
    {"x86_64-*-linux-*", &x86_64_elf64_vec},
    {"x86_64-*-mingw*", nullptr},
    {"x86_64-*-pe", nullptr},
    {"x86_64-*-pep", nullptr},
    {"x86_64-*-cygwin", &x86_64_pe_vec},
    {"x86_64-*-rdos*", nullptr},
    {"x86_64-*-redox*", &x86_64_elf64_vec},
    {"i[34567]86-*-lynxos*", nullptr},
    {"i[34567]86-*-gnu*", nullptr},
    {"i[34567]86-*-moss*", &i386_elf32_vec},
    {"i[34567]86-*-beospe*", &i386_pe_vec},
    {"i[34567]86-*-beoself*", nullptr},
    {"i[34567]86-*-beos*", &i386_elf32_vec},
    {"i[34567]86-*-interix*", &i386_pei_vec},
    {"i[34567]86-*-rdos*", &i386_elf32_vec},
    {"i[34567]86-*-mingw32*", nullptr},
    {"i[34567]86-*-cygwin*", nullptr},
    {"i[34567]86-*-winnt", nullptr},
    {"i[34567]86-*-pe", &i386_pe_vec},
    {"ia16-*-elf", &i386_elf32_vec},
};

// The alias table has no terminator row, so this count is the only bound for walking it. A null
// vector in a row is not an end mark; it means the row shares the vector of the next row that has
// one.
const size_t xol_target_alias_count = sizeof xol_target_aliases / sizeof xol_target_aliases[0];

/* ------------------------------------------------------------------ */
/* Lookup.                                                             */

const xol_target *find_target(const char *name) {
  // A null name skips both searches and ends in the same invalid-target error as a name that
  // matches nothing.
  if (name != nullptr) {
    // Exact vector names are tried before any pattern, so an alias can never hide a real target
    // name.
    for (const xol_target *const *t = xol_target_table; *t != nullptr; t++)
      if (strcmp(name, (*t)->target_name) == 0)
        return *t;
    // The first matching pattern decides, so row order matters: a narrow pattern has to stand
    // before a broader one that would also match.
    for (size_t i = 0; i < xol_target_alias_count; i++) {
      // With flags 0, '*' also matches '-' and '/', so one '*' can span several parts of a
      // triplet. A nonzero result covers both no match and a matching error.
      if (fnmatch(xol_target_aliases[i].pattern, name, 0) != 0)
        continue;
      // Starting at the matched row, take the first vector found. "i686-pc-linux-gnu" matches the
      // "i[34567]86-*-linux-*" row, whose vector is null, and the redox row after it supplies
      // i386_elf32_vec. A row inserted into such a run with its own vector therefore changes the
      // result for the null rows above it, and the last row of the table must have a vector.
      for (size_t j = i; j < xol_target_alias_count; j++)
        if (xol_target_aliases[j].vector != nullptr)
          return xol_target_aliases[j].vector;
      break;
    }
  }
  xol_set_error(xol_error_invalid_target);
  return nullptr;
}

// Resolves a target and, when a descriptor is given, records the choice in it. The environment is
// consulted only for a null name; an explicit "default" goes straight to the default vector
// whatever UVOTARGET says.
XOL_API const xol_target *xol_find_target(const char *name, xol *d) {
  const char *targname = name;
  if (targname == nullptr)
    targname = getenv("UVOTARGET");

  // UVOTARGET may itself hold "default", so the test runs on the resolved name. An unset variable
  // leaves the name null and also selects the default.
  if (targname == nullptr || strcmp(targname, "default") == 0) {
    // The first table entry stands in if the default pointer has been set to null.
    const xol_target *t = xol_default_target != nullptr ? xol_default_target : xol_target_table[0];
    if (d != nullptr) {
      d->target = t;
      // Marks the target as a fallback and not a caller's choice, so code holding the descriptor
      // can tell the two apart.
      d->target_from_default = 1;
    }
    return t;
  }

  // The flag is cleared before the lookup. If the name is then not found, the descriptor keeps its
  // old target but no longer counts as defaulted.
  if (d != nullptr)
    d->target_from_default = 0;
  // On failure find_target has already set the error, so the null is simply passed on.
  const xol_target *t = find_target(targname);
  if (t == nullptr)
    return nullptr;
  if (d != nullptr)
    d->target = t;
  return t;
}

// Accepts whatever find_target does, including triplet aliases. The word "default" gets no special
// handling here, unlike in xol_find_target.
XOL_API bool xol_set_default_target(const char *name) {
  if (name == nullptr) {
    xol_set_error(xol_error_invalid_target);
    return false;
  }
  // Naming the current default again succeeds without a search.
  if (xol_default_target != nullptr && strcmp(name, xol_default_target->target_name) == 0)
    return true;
  const xol_target *t = find_target(name);
  if (t == nullptr)
    return false;
  // Reached only after a successful lookup, so a bad name leaves the previous default in force.
  // Descriptors that already have a target are not touched.
  xol_default_target = t;
  return true;
}

/* Whether CANDIDATE occurs in ENTRY starting the entry or after a ':' and
   ending it.  */
static bool arch_entry_matches(const char *entry, const char *candidate, size_t len) {
  // The length is passed separately because the caller shortens its candidate without writing a
  // terminator; only the first len characters count.
  size_t elen = strlen(entry);
  // An empty candidate must not match, and one longer than the entry would put the pointer below
  // before the start of the string.
  if (len == 0 || len > elen)
    return false;
  const char *at = entry + elen - len;
  if (strncmp(at, candidate, len) != 0)
    return false;
  // For entry "i386:x86-64", candidate "x86-64" starts at offset 5 after a ':' and matches, while
  // "86-64" follows an 'x' and does not. The test against entry comes first so that at[-1] is
  // never read before the string.
  return at == entry || at[-1] == ':';
}

// Each output pointer is optional. Passing a descriptor has the side effects of xol_find_target:
// its target and default flag are updated.
XOL_API const xol_target *xol_get_target_info(const char *name, xol *d, bool *is_bigendian,
                                              int *underscoring, const char **def_target_arch) {
  // The outputs get their neutral values before the lookup, so they are defined even when null is
  // returned.
  if (is_bigendian != nullptr)
    *is_bigendian = false;
  if (underscoring != nullptr)
    *underscoring = -1;
  if (def_target_arch != nullptr)
    *def_target_arch = nullptr;

  const xol_target *t = xol_find_target(name, d);
  if (t == nullptr)
    return nullptr;
  if (is_bigendian != nullptr)
    *is_bigendian = t->data_order == XOL_ENDIAN_BIG;
  // After a successful lookup this replaces the -1, which otherwise signals that no target was
  // found.
  if (underscoring != nullptr)
    *underscoring = t->leading_char;

  if (def_target_arch != nullptr) {
    // Failing to get the architecture list does not fail the call: the target is still returned,
    // with the architecture left null.
    const char **arches = xol_arch_list();
    if (arches == nullptr)
      return t;
    const char *tname = t->target_name;
    const char *dash = strchr(tname, '-');
    // Drops the part up to the first '-', so a name such as "elf64-x86-64" gives the candidate
    // "x86-64". A name without '-' is used whole.
    const char *cand = dash != nullptr ? dash + 1 : tname;
    size_t len = strlen(cand);
    // Tries the candidate against the whole list, then shortens it and tries again, so the longest
    // form that matches wins; among equal matches the earliest list entry is taken.
    for (;;) {
      const char *found = nullptr;
      for (const char **a = arches; *a != nullptr && found == nullptr; a++)
        if (arch_entry_matches(*a, cand, len))
          found = *a;
      if (found != nullptr) {
        *def_target_arch = found;
        break;
      }
      if (dash == nullptr)
        break;
      /* Cut the candidate back at its last '-'.  */
      size_t cut = len;
      // Moves cut to just past the last '-' within the current length. For "x86-64-big" of length
      // 10, cut stops at 7 and the next candidate is the first 6 characters, "x86-64".
      while (cut > 0 && cand[cut - 1] != '-')
        cut--;
      // No '-' is left to cut at, so the search ends with the architecture still null.
      if (cut == 0)
        break;
      len = cut - 1;
    }
    // Only the array is released. The string stored in *def_target_arch is used by the caller
    // after this, so it must not belong to the array's allocation.
    free(arches);
  }
  return t;
}

// Returns a newly allocated, null-terminated array, or null if allocation fails. The strings are
// the vectors' own names and must not be freed.
XOL_API const char **xol_target_list(void) {
  size_t count = 0;
  while (xol_target_table[count] != nullptr)
    count++;
  const char **names = (const char **)xol_malloc((count + 1) * sizeof(char *));
  if (names == nullptr)
    return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < count; i++) {
    // Lists the first vector once even if the table repeats it further down. Repeats of other
    // vectors are not filtered, and count stays a sufficient upper bound for the array.
    if (i > 0 && xol_target_table[i] == xol_target_table[0])
      continue;
    names[n++] = xol_target_table[i]->target_name;
  }
  names[n] = nullptr;
  return names;
}

// Stops at the first vector for which the callback returns nonzero and returns it; null means that
// none was accepted.
XOL_API const xol_target *xol_iterate_over_targets(int (*func)(const xol_target *, void *),
                                                   void *data) {
  for (const xol_target *const *t = xol_target_table; *t != nullptr; t++)
    if (func(*t, data))
      return *t;
  return nullptr;
}

XOL_API const char *xol_flavour_name(int flavour) {
  static const char *const names[] = {
      "unknown file format", "a.out", "COFF",     "ECOFF",   "XCOFF", "ELF",    "Tekhex",
      "Srec",                "Verilog", "Ihex",   "SOM",     "OS9K",  "Versados", "MSDOS",
      "Ovax",                "Evax",  "mmo",      "MACH_O",  "PEF",   "PEF_XLIB", "SYM",
  };
  // The flavour is a direct index into 21 names, so 0 to 20 are valid and 5 gives "ELF". The order
  // of the names must follow the flavour numbering; anything outside the range aborts.
  if (flavour < 0 || (size_t)flavour >= sizeof names / sizeof names[0])
    _xol_abort("targets", __LINE__, __func__);
  return names[flavour];
}

/* ------------------------------------------------------------------ */
/* Stub and default operations.                                        */

bool _xol_bool_xol_false(xol *) { return false; }
bool _xol_bool_xol_asymbol_false(xol *, asymbol *) { return false; }
// The variants ending in _error record invalid_operation, while the plain false stub leaves the
// error state alone. Choosing between them decides whether a caller sees a reason for the failure.
bool _xol_bool_xol_false_error(xol *) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}
bool _xol_bool_xol_link_false_error(xol *, xol_link_context *) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}
bool _xol_bool_xol_true(xol *) { return true; }
bool _xol_bool_xol_link_true(xol *, xol_link_context *) { return true; }
bool _xol_bool_xol_xol_true(xol *, xol *) { return true; }
bool _xol_bool_xol_uint_true(xol *, unsigned int) { return true; }
bool _xol_bool_xol_asection_xol_asection_true(xol *, asection *, xol *, asection *) {
  return true;
}
bool _xol_bool_xol_asymbol_xol_asymbol_true(xol *, asymbol *, xol *, asymbol *) { return true; }
bool _xol_bool_xol_ptr_true(xol *, void *) { return true; }
bool _xol_generic_init_private_section_data(xol *, asection *, xol *, asection *,
                                            xol_link_context *) {
  return true;
}
void *_xol_ptr_xol_null_error(xol *) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}
int _xol_int_xol_0(xol *) { return 0; }
unsigned int _xol_uint_xol_0(xol *) { return 0; }
long _xol_long_xol_0(xol *) { return 0; }
// Returns -1 because 0, as in the stub above, is a valid result meaning nothing is there.
long _xol_long_xol_n1_error(xol *) {
  xol_set_error(xol_error_invalid_operation);
  return -1;
}
void _xol_void_xol(xol *) {}
void _xol_void_xol_link(xol *, xol_link_context *) {}
void _xol_void_xol_asection(xol *, asection *) {}

// Reports wrong_format and not invalid_operation, so a recognition probe reads as "not this
// format" instead of as an unsupported request.
xol_cleanup_routine _xol_dummy_target(xol *) {
  xol_set_error(xol_error_wrong_format);
  return nullptr;
}

// Aborts instead of reporting an error: a slot filled with this must never be called.
bool _xol_generic_get_section_contents_in_window(xol *, asection *, void *, xol_file_ptr,
                                                 xol_size_type) {
  _xol_abort("libxol", __LINE__, __func__);
}

char *_xol_nocore_core_file_failing_command(xol *) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}
// The returned 0 does not by itself show failure; the error code carries that.
int _xol_nocore_core_file_failing_signal(xol *) {
  xol_set_error(xol_error_invalid_operation);
  return 0;
}
bool _xol_nocore_core_file_matches_executable_p(xol *, xol *) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}
int _xol_nocore_core_file_pid(xol *) {
  xol_set_error(xol_error_invalid_operation);
  return 0;
}

/* No long-name table: nothing to build.  */
bool _xol_noarchive_construct_extended_name_table(xol *, char **table, xol_size_type *size,
                                                  const char **name) {
  // Each output is optional, and those given are cleared, so a caller that sees success finds an
  // empty table and not stale values.
  if (table)
    *table = nullptr;
  if (size)
    *size = 0;
  if (name)
    *name = nullptr;
  return true;
}
// Leaves the name buffer as the caller had it.
void _xol_noarchive_truncate_arname(xol *, const char *, char *) {}
/* No symbol map: nothing to write.  */
bool _xol_noarchive_write_armap(xol *, unsigned int, struct orl *, unsigned int, int) {
  return true;
}
bool _xol_noarchive_write_ar_hdr(xol *, xol *) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}
xol *_xol_noarchive_openr_next_archived_file(xol *, xol *) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}
xol *_xol_noarchive_get_elt_at_index(xol *, int64_t) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}
// Follows the stat convention of -1 on failure; the stat buffer is not filled.
int _xol_noarchive_stat_arch_elt(xol *, struct stat *) {
  xol_set_error(xol_error_invalid_operation);
  return -1;
}

// Reports zero symbols as a success and does not write to the array, not even a terminator.
long _xol_nosymbols_canonicalize_symtab(xol *, asymbol **) { return 0; }
void _xol_nosymbols_print_symbol(xol *, void *, asymbol *, xol_print_symbol_type) {}
void _xol_nosymbols_get_symbol_info(xol *, asymbol *, xol_symbol_summary *) {}
const char *_xol_nosymbols_get_symbol_version_string(xol *, asymbol *, bool, bool *) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}
bool _xol_nosymbols_xol_is_local_label_name(xol *, const char *) { return false; }
void *_xol_nosymbols_get_lineno(xol *, asymbol *) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}
// None of the output pointers is written on this failure, so callers must not read them after
// false.
bool _xol_nosymbols_find_nearest_line(xol *, asymbol **, asection *, xol_vma, const char **,
                                      const char **, unsigned int *, unsigned int *) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}
bool _xol_nosymbols_find_line(xol *, asymbol **, asymbol *, const char **, unsigned int *) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}
bool _xol_nosymbols_find_inliner_info(xol *, const char **, const char **, unsigned int *) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}
asymbol *_xol_nosymbols_xol_make_debug_symbol(xol *, void *, unsigned long) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}
// Uses -1 because a count of 0 would read as a successful, empty symbol table.
long _xol_nosymbols_read_minisymbols(xol *, bool, void **, unsigned int *) {
  xol_set_error(xol_error_invalid_operation);
  return -1;
}
asymbol *_xol_nosymbols_minisymbol_to_symbol(xol *, bool, const void *, asymbol *) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

// Room for one pointer, not 0: _xol_norelocs_canonicalize_reloc stores a null terminator in the
// array sized by this value.
long _xol_norelocs_get_reloc_upper_bound(xol *, asection *) { return sizeof(xol_reloc_entry *); }
long _xol_norelocs_canonicalize_reloc(xol *, asection *, xol_reloc_entry **array, asymbol **) {
  // Ends the empty list, so code that walks to the null works as well as code that uses the
  // returned count of 0.
  if (array != nullptr)
    array[0] = nullptr;
  return 0;
}
void _xol_norelocs_set_reloc(xol *, asection *, xol_reloc_entry **, unsigned int) {}
const xol_reloc_howto *_xol_norelocs_xol_reloc_type_lookup(xol *, xol_reloc_code) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}
const xol_reloc_howto *_xol_norelocs_xol_reloc_name_lookup(xol *, const char *) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

bool _xol_nowrite_set_arch_mach(xol *, int, unsigned long) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}
bool _xol_nowrite_set_section_contents(xol *, asection *, const void *, xol_file_ptr,
                                       xol_size_type) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}

int _xol_nolink_sizeof_headers(xol *, xol_link_context *) { return 0; }
unsigned char *_xol_nolink_xol_get_relocated_section_contents(xol *, xol_link_context *,
                                                              xol_link_order *, unsigned char *,
                                                              bool, asymbol **) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}
// The flag behind the bool pointer is not set here, so it keeps the caller's value.
bool _xol_nolink_xol_relax_section(xol *, asection *, xol_link_context *, bool *) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}
xol_link_hash_table *_xol_nolink_xol_link_hash_table_create(xol *) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}
void _xol_nolink_xol_link_just_syms(asection *, xol_link_context *) {}
void _xol_nolink_xol_copy_link_hash_symbol_type(xol *, xol_link_entry *, xol_link_entry *) {}
bool _xol_nolink_xol_link_split_section(xol *, asection *) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}
bool _xol_nolink_xol_lookup_section_flags(xol_link_context *, xol_flag_info *, asection *) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}
bool _xol_nolink_xol_is_group_section(xol *, const asection *) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}
const char *_xol_nolink_xol_group_name(xol *, const asection *) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}
// Fails with an error, unlike xol_generic_discard_group at the end, which succeeds without doing
// anything.
bool _xol_nolink_xol_discard_group(xol *, asection *) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}
bool _xol_nolink_section_already_linked(xol *, asection *, xol_link_context *) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}
bool _xol_nolink_xol_define_common_symbol(xol *, xol_link_context *, xol_link_entry *) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}
void _xol_nolink_xol_link_hide_symbol(xol *, xol_link_context *, xol_link_entry *) {}
xol_link_entry *_xol_nolink_xol_define_start_stop(xol_link_context *, const char *, asection *) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

// Both dynamic stubs return -1 with an error, so a missing facility is distinct from an empty
// result.
long _xol_nodynamic_get_synthetic_symtab(xol *, long, asymbol **, long, asymbol **, asymbol **) {
  xol_set_error(xol_error_invalid_operation);
  return -1;
}
long _xol_nodynamic_canonicalize_dynamic_reloc(xol *, xol_reloc_entry **, asymbol **) {
  xol_set_error(xol_error_invalid_operation);
  return -1;
}

// The generic group operations describe a format in which no section belongs to a group: the
// answers are false and null with no error set, whereas the _xol_nolink_ versions treat the same
// questions as invalid operations.
bool xol_generic_is_group_section(xol *, const asection *) { return false; }
const char *xol_generic_group_name(xol *, const asection *) { return nullptr; }
bool xol_generic_discard_group(xol *, asection *) { return true; }

}  // extern "C"
