// DWARF 1 reader (".debug" and ".line").
#include "dwarf2.h"

bool _xol_dwarf1_find_nearest_line(xol *abfd, asymbol **symbols, asection *section,
                                   xol_vma offset, const char **filename,
                                   const char **functionname, unsigned int *line) {
  *filename = nullptr;
  *functionname = nullptr;
  *line = 0;
  return false;
}
