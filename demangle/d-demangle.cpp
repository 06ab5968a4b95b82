// D demangler (placeholder until the full parser lands).
#include <stdlib.h>
#include <string.h>

#include "cp-demangle-internal.h"

extern "C" XOL_API char *dlang_demangle(const char *mangled, int options) {
  if (mangled == NULL || strncmp(mangled, "_D", 2) != 0) return NULL;
  if (strcmp(mangled, "_Dmain") == 0) return xol_dm::dup_string("D main");
  return NULL;
}
