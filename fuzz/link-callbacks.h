// Linker callbacks that accept every file and say nothing, for the fuzz
// drivers that run a link over their input.
#pragma once

#include "core/xol.h"

namespace xol_fuzz {

namespace link_quiet {
// Supplies a ready-made callback table for links whose diagnostics are of no interest. Reports are
// dropped, and the two callbacks that return a value answer true, with an offered archive member
// itself handed back as the file to use.
inline bool include(xol_link_context *, xol *m, const char *, xol **r) {
  *r = m;
  return true;
}
inline void multiple(xol_link_context *, xol_link_entry *, xol *, asection *, xol_vma) {}
inline void common(xol_link_context *, xol_link_entry *, xol *, int, xol_vma) {}
inline void set(xol_link_context *, xol_link_entry *, xol_reloc_code, xol *, asection *,
                xol_vma) {}
inline void ctor(xol_link_context *, bool, const char *, xol *, asection *, xol_vma) {}
inline void warning(xol_link_context *, const char *, const char *, xol *, asection *,
                    xol_vma) {}
inline void undefined(xol_link_context *, const char *, xol *, asection *, xol_vma, bool) {}
inline void overflow(xol_link_context *, xol_link_entry *, const char *, const char *, xol_vma,
                     xol *, asection *, xol_vma) {}
inline void dangerous(xol_link_context *, const char *, xol *, asection *, xol_vma) {}
inline void unattached(xol_link_context *, const char *, xol *, asection *, xol_vma) {}
inline bool notice(xol_link_context *, xol_link_entry *, xol_link_entry *, xol *, asection *,
                   xol_vma, uint32_t) {
  return true;
}
// Never reads its arguments, so one function can fill all three message slots whatever the format.
inline void print(const char *, ...) {}
}  // namespace link_quiet

// Filled by position, so the order must follow the fields of xol_linker_callbacks. The compiler
// would not catch a swap of dangerous and unattached, for example, as their signatures are
// identical. The last three slots are left null.
inline const xol_linker_callbacks quiet_callbacks = {
    link_quiet::include,   link_quiet::multiple, link_quiet::common,     link_quiet::set,
    link_quiet::ctor,      link_quiet::warning,  link_quiet::undefined,  link_quiet::overflow,
    link_quiet::dangerous, link_quiet::unattached, link_quiet::notice,   link_quiet::print,
    link_quiet::print,     link_quiet::print,    nullptr,           nullptr,
    nullptr,
};

}  // namespace xol_fuzz
