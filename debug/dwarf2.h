// Source-line lookup from debugging information: the entry points of the
// DWARF 2-5, DWARF 1 and stabs readers that the object-file back ends call.
//
// Each reader keeps its state behind an opaque pointer that the caller
// stores in its per-descriptor back-end data (null until the first lookup)
// and passes by address on every call.
#pragma once

#include "xol.h"

// One row of the table of debugging-section names: a section's name and the
// name of its zlib-compressed variant.  The table ends with a row of nulls.
struct dwarf_debug_section {
  const char *uncompressed_name;
  const char *compressed_name;
};

// Row numbers of the table below.
enum dwarf_debug_section_row {
  debug_abbrev = 0,
  debug_aranges,
  debug_frame,
  debug_info,
  debug_info_alt,
  debug_line,
  debug_loc,
  debug_macinfo,
  debug_macro,
  debug_pubnames,
  debug_pubtypes,
  debug_ranges,
  debug_rnglists,
  debug_static_func,
  debug_static_vars,
  debug_str,
  debug_str_alt,
  debug_line_str,
  debug_types,
  debug_sfnames,
  debug_srcinfo,
  debug_funcnames,
  debug_typenames,
  debug_varnames,
  debug_weaknames,
  debug_max
};

// The library's table of DWARF section names (25 rows and the end row), the
// one every line-lookup caller passes.
extern const struct dwarf_debug_section debug_section_name_table[];

// Nearest line of SECTION + OFFSET (address mode: SYMBOL null, FUNCTIONNAME
// given) or the declaration line of SYMBOL (symbol mode: SECTION null,
// OFFSET 0, FUNCTIONNAME null).  Returns 0 when nothing was found, 1 when the
// DWARF information answered, 2 when only the ELF symbol table named the
// function.  Strings stay valid until _xol_dwarf2_cleanup_debug_info.
int _xol_dwarf2_find_nearest_line(xol *d, asymbol **symbols, asymbol *symbol,
                                  asection *section, xol_vma offset, const char **filename,
                                  const char **functionname, unsigned int *line,
                                  unsigned int *discriminator,
                                  const struct dwarf_debug_section *debug_sections,
                                  void **pinfo);

// The next inlining caller after the last nearest-line answer.
bool _xol_dwarf2_find_inliner_info(xol *d, const char **filename,
                                   const char **functionname, unsigned int *line,
                                   void **pinfo);

// Builds or revalidates the DWARF reader's state for D; DEBUG_D, when
// not null, is the file the debugging sections are read from.
bool _xol_dwarf2_slurp_debug_info(xol *d, xol *debug_d,
                                  const struct dwarf_debug_section *debug_sections,
                                  asymbol **symbols, void **pinfo, bool do_place);

// Difference between the DWARF and the symbol-table address of the first
// function found in both; 0 when none is.
int64_t _xol_dwarf2_find_symbol_bias(asymbol **symbols, void **pinfo);

// Releases what the DWARF reader keeps for D, also for its separate and
// alternate debug files.
void _xol_dwarf2_cleanup_debug_info(xol *d, void **pinfo);

// DWARF 1 (".debug" and ".line").  True when a line or a function was
// found.
bool _xol_dwarf1_find_nearest_line(xol *d, asymbol **symbols, asection *section,
                                   xol_vma offset, const char **filename,
                                   const char **functionname, unsigned int *line,
                                   void **pinfo);

// Stabs (".stab"/".stabstr").  False only when reading or allocating failed;
// *PFOUND tells whether the stabs covered the offset.
bool _xol_stab_section_find_nearest_line(xol *d, asymbol **symbols, asection *section,
                                         xol_vma offset, bool *pfound, const char **pfilename,
                                         const char **pfnname, unsigned int *pline,
                                         void **pinfo);

// The symbol-table fallback that names the function holding an address is
// the format's own (_xol_elf_find_function for ELF, declared in xol.h).
