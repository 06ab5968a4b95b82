// The kind of a COFF symbol, decided inline in the walks over a symbol table.
#pragma once

#include "coff-internal.h"

inline coff_symbol_kind coff_classify_symbol(xol *d, internal_syment *s) {
  switch (s->storage_class) {
    case C_EXT:
    case C_SYSTEM:
    case C_NT_WEAK:
    case C_WEAKEXT:
      if (s->section_number != 0)
        return COFF_KIND_GLOBAL;
      return s->value ? COFF_KIND_COMMON : COFF_KIND_UNDEFINED;
    case C_STAT:
      return COFF_KIND_LOCAL;
    case C_SECTION:
      s->value = 0;
      return s->section_number == 0 ? COFF_KIND_UNDEFINED : COFF_KIND_PE_SECTION;
    default:
      if (s->section_number == 0)
        coff_warn_sectionless_local(d, s);
      return COFF_KIND_LOCAL;
  }
}

// The kind of symbol S of D through its back end, the shared one inline.
inline coff_symbol_kind coff_symbol_kind_of(xol *d, const coff_backend_table *be,
                                            internal_syment *s) {
  return be->classify_symbol == coff_classify_symbol ? coff_classify_symbol(d, s)
                                                     : be->classify_symbol(d, s);
}
