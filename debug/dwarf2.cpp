// DWARF 2 to 5 reader: entry points.
#include "dwarf2.h"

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

int _xol_dwarf2_find_nearest_line(xol *abfd, asymbol **symbols, asymbol *symbol,
                                  asection *section, xol_vma offset, const char **filename,
                                  const char **functionname, unsigned int *line,
                                  unsigned int *discriminator,
                                  const struct dwarf_debug_section *debug_sections,
                                  void **pinfo) {
  if (filename)
    *filename = nullptr;
  if (functionname)
    *functionname = nullptr;
  if (line)
    *line = 0;
  if (discriminator)
    *discriminator = 0;
  return 0;
}

bool _xol_dwarf2_find_inliner_info(xol *abfd, const char **filename,
                                   const char **functionname, unsigned int *line,
                                   void **pinfo) {
  return false;
}

bool _xol_dwarf2_slurp_debug_info(xol *abfd, xol *debug_bfd,
                                  const struct dwarf_debug_section *debug_sections,
                                  asymbol **symbols, void **pinfo, bool do_place) {
  return false;
}

int64_t _xol_dwarf2_find_symbol_bias(asymbol **symbols, void **pinfo) { return 0; }

void _xol_dwarf2_cleanup_debug_info(xol *abfd, void **pinfo) {}

extern "C" asymbol *_xol_elf_find_function(xol *abfd, asymbol **symbols, asection *section,
                                           xol_vma offset, const char **filename_ptr,
                                           const char **functionname_ptr) {
  return nullptr;
}
