// Line lookup from stabs (".stab" and ".stabstr").
#include "dwarf2.h"

bool _xol_stab_section_find_nearest_line(xol *abfd, asymbol **symbols, asection *section,
                                         xol_vma offset, bool *pfound, const char **pfilename,
                                         const char **pfnname, unsigned int *pline,
                                         void **pinfo) {
  *pfound = false;
  if (pfnname)
    *pfnname = nullptr;
  if (pline)
    *pline = 0;
  return true;
}
