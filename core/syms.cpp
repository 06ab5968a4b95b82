// Canonical symbols: the empty symbol, local labels, the output symbol
// table, the class letter, the flag-column printer and minisymbols.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libxol.h"

namespace {

struct section_class {
  const char *prefix;
  char letter;
};

// These names win over section flags: a global symbol in a ".pdata" section gets 'P' even if its
// flags would give 'd' or 'r'.
constexpr section_class kSectionClasses[] = {
    {".drectve", 'i'},
    {".edata", 'e'},
    {".idata", 'i'},
    {".pdata", 'p'},
};

char class_from_section_name(const char *name) {
  if (name == nullptr)
    return '?';
  for (const section_class &c : kSectionClasses) {
    size_t len = strlen(c.prefix);
    if (strncmp(name, c.prefix, len) != 0)
      continue;
    char next = name[len];
    // The prefix has to end there or be followed by '.', '$' or a digit. ".idata$5" and ".pdata1"
    // match, while ".edatax" does not.
    if (next == '\0' || next == '.' || next == '$' || isdigit((unsigned char)next))
      return c.letter;
  }
  return '?';
}

// Fallback when the name decides nothing. The order of the tests matters: code outranks data, and
// within data read-only outranks small data. Sections with neither flag but with contents come
// next, so 's' and 'b' are left for sections without contents.
char class_from_section_flags(const asection *sec) {
  uint32_t f = sec->flags;
  if (f & SF_CODE)
    return 't';
  if (f & SF_DATA) {
    if (f & SF_READONLY)
      return 'r';
    if (f & SF_SMALL_DATA)
      return 'g';
    return 'd';
  }
  if (f & SF_HAS_CONTENTS) {
    if (f & SF_DEBUGGING)
      return 'N';
    if (f & SF_READONLY)
      return 'n';
    return '?';
  }
  if (f & SF_SMALL_DATA)
    return 's';
  return 'b';
}

}  // namespace

extern "C" {

XOL_API asymbol *_xol_generic_make_empty_symbol(xol *d) {
  asymbol *sym = (asymbol *)xol_zalloc(d, sizeof(asymbol));
  if (sym == nullptr)
    return nullptr;
  sym->owner = d;
  return sym;
}

// The flags rule a symbol out before its name is looked at; only then does the target's own naming
// rule decide.
XOL_API bool xol_is_local_label(xol *d, asymbol *sym) {
  if ((sym->flags & (SYF_GLOBAL | SYF_WEAK | SYF_SECTION_SYM | SYF_FILE)) != 0)
    return false;
  if (sym->name == nullptr)
    return false;
  return d->target->local_label_name_test(d, sym->name);
}

// Stores the caller's array without copying it, so the array has to stay valid for as long as the
// descriptor uses it. Refused unless the descriptor is an object and not open for reading or for
// both directions.
XOL_API bool xol_set_symtab(xol *d, asymbol **symbols, unsigned int count) {
  if (d->format != xol_object || d->direction == xol_read_direction ||
      d->direction == xol_both_direction) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  d->output_symbols = symbols;
  d->symbol_count = count;
  return true;
}

XOL_API void xol_print_symbol_vandf(xol *d, void *arg, asymbol *sym) {
  FILE *file = (FILE *)arg;
  xol_vma value = sym->value;
  if (sym->section != nullptr)
    value += sym->section->vma;
  xol_fprintf_vma(d, file, value);

  uint32_t f = sym->flags;
  char c1 = ' ';
  // A symbol marked both local and global is contradictory and shows '!'. The unique flag shows
  // only when neither of the two is set.
  if ((f & SYF_LOCAL) && (f & SYF_GLOBAL))
    c1 = '!';
  else if (f & SYF_LOCAL)
    c1 = 'l';
  else if (f & SYF_GLOBAL)
    c1 = 'g';
  else if (f & SYF_UNIQUE)
    c1 = 'u';
  // Where flags share a column the first one tested hides the rest: an indirect symbol shows 'I'
  // even if it is also an indirect function.
  char c5 = (f & SYF_INDIRECT) ? 'I' : (f & SYF_INDIRECT_FUNCTION) ? 'i' : ' ';
  char c6 = (f & SYF_DEBUGGING) ? 'd' : (f & SYF_DYNAMIC) ? 'D' : ' ';
  char c7 = (f & SYF_FUNCTION) ? 'F' : (f & SYF_FILE) ? 'f' : (f & SYF_OBJECT) ? 'O' : ' ';
  fprintf(file, " %c%c%c%c%c%c%c", c1, (f & SYF_WEAK) ? 'w' : ' ',
          (f & SYF_CONSTRUCTOR) ? 'C' : ' ', (f & SYF_WARNING) ? 'W' : ' ', c5, c6, c7);
}

// The first matching test wins, so special sections and symbol kinds are settled before binding.
// Those letters have a fixed case; only the section letters at the end turn upper case for global
// symbols, such as 't' to 'T' for code.
XOL_API int xol_decode_symclass(asymbol *sym) {
  asection *sec = sym->section;
  if (sec != nullptr && (sec->flags & SF_IS_COMMON) != 0)
    return xol_is_com_section(sec) ? 'C' : 'c';
  if (xol_is_und_section(sec)) {
    if (sym->flags & SYF_WEAK)
      return (sym->flags & SYF_OBJECT) ? 'v' : 'w';
    return 'U';
  }
  if (xol_is_ind_section(sec))
    return 'I';
  if (sym->flags & SYF_INDIRECT_FUNCTION)
    return 'i';
  if (sym->flags & SYF_WEAK)
    return (sym->flags & SYF_OBJECT) ? 'V' : 'W';
  if (sym->flags & SYF_UNIQUE)
    return 'u';
  // Weak, unique and indirect function symbols have returned by now, so what remains needs a local
  // or global flag to have a class.
  if ((sym->flags & (SYF_LOCAL | SYF_GLOBAL)) == 0)
    return '?';

  char c;
  if (xol_is_abs_section(sec))
    c = 'a';
  else if (sec == nullptr)
    c = '?';
  else {
    c = class_from_section_name(sec->name);
    if (c == '?')
      c = class_from_section_flags(sec);
  }
  if (sym->flags & SYF_GLOBAL)
    c = (char)toupper((unsigned char)c);
  return c;
}

XOL_API bool xol_is_undefined_symclass(int symclass) {
  return symclass == 'U' || symclass == 'w' || symclass == 'v';
}

// Undefined symbols report value 0 whatever they store; the others get their section's address
// added. The name is shared with the symbol, not copied.
XOL_API void xol_symbol_info(asymbol *sym, xol_symbol_summary *ret) {
  ret->type = (char)xol_decode_symclass(sym);
  if (xol_is_undefined_symclass(ret->type))
    ret->value = 0;
  else
    ret->value = sym->value + (sym->section != nullptr ? sym->section->vma : 0);
  ret->name = sym->name;
}

// Returns the number of symbols, 0 for none or -1 on error. *minisymsp and *sizep are set only for
// a positive count, and the array then belongs to the caller, who frees it. Here a minisymbol is
// simply a symbol pointer.
XOL_API long _xol_generic_read_minisymbols(xol *d, bool dynamic, void **minisymsp,
                                           unsigned int *sizep) {
  long storage = dynamic ? d->target->dynsym_size(d) : d->target->symtab_size(d);
  if (storage < 0) {
    xol_set_error(xol_error_no_symbols);
    return -1;
  }
  if (storage == 0)
    return 0;
  asymbol **syms = (asymbol **)xol_malloc((xol_size_type)storage);
  if (syms == nullptr) {
    xol_set_error(xol_error_no_symbols);
    return -1;
  }
  long count = dynamic ? d->target->read_dynsyms(d, syms) : d->target->read_symtab(d, syms);
  if (count < 0) {
    free(syms);
    xol_set_error(xol_error_no_symbols);
    return -1;
  }
  if (count == 0) {
    free(syms);
    return 0;
  }
  *minisymsp = syms;
  *sizep = sizeof(asymbol *);
  return count;
}

XOL_API asymbol *_xol_generic_minisymbol_to_symbol(xol *, bool, const void *minisym,
                                                   asymbol *) {
  // minisym points at one element of that array, so a single load gives the symbol. Callers step
  // through the array by the size returned in *sizep.
  return *(asymbol *const *)minisym;
}

}  // extern "C"
