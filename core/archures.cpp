// Architecture records: the unknown architecture, the family list, name
// scanning, lookup, compatibility and the descriptor accessors.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <cstdint>

#include "libxol.h"

extern "C" {

XOL_API const xol_arch_info xol_default_arch_struct = {
    32, 32, 8, xol_arch_unknown, 0, "unknown", "unknown", 2, 1,
    xol_default_compatible, xol_default_scan, xol_arch_default_fill, nullptr, 0,
};

XOL_API const xol_arch_info *const xol_arch_families[] = {
    &xol_i386_arch, &xol_iamcu_arch, &xol_l1om_arch, &xol_k1om_arch, &xol_bpf_arch, nullptr,
};

}  // extern "C"

namespace {

/* Machine numbers of other families that the scan routine understands.  */
constexpr xol_legacy_mach kLegacyMachs[] = {
    {68000, 2, 1},  {68010, 2, 3},  {68020, 2, 4},  {68030, 2, 5},   {68040, 2, 6},
    {68060, 2, 7},  {68332, 2, 8},  {5200, 2, 10},  {5206, 2, 12},   {5307, 2, 12},
    {5282, 2, 16},  {5407, 2, 18},  {3000, 7, 3000}, {4000, 7, 4000}, {6000, 19, 6000},
    {7410, 30, 45}, {7708, 30, 48}, {7729, 30, 61}, {7750, 30, 64},
};

template <typename F>
const xol_arch_info *find_record(F pred) {
  for (const xol_arch_info *const *fam = xol_arch_families; *fam != nullptr; fam++)
    for (const xol_arch_info *ap = *fam; ap != nullptr; ap = ap->next)
      if (pred(ap))
        return ap;
  return nullptr;
}

}  // namespace

extern "C" {

XOL_API bool xol_default_scan(const xol_arch_info *info, const char *string) {
  if (info == nullptr || string == nullptr)
    return false;

  /* Rule 1: the architecture name selects the default machine.  */
  if (strcasecmp(string, info->arch_name) == 0 && info->the_default)
    return true;
  /* Rule 2: the printable name.  */
  if (strcasecmp(string, info->printable_name) == 0)
    return true;

  /* Rule 3: the printable name with or without its ':'.  */
  const char *printable = info->printable_name;
  const char *colon = strchr(printable, ':');
  if (colon != nullptr) {
    size_t k = (size_t)(colon - printable);
    if (strncasecmp(string, printable, k) == 0 && strcasecmp(string + k, colon + 1) == 0)
      return true;
  } else {
    size_t n = strlen(info->arch_name);
    if (strncasecmp(string, info->arch_name, n) == 0) {
      const char *rest = string + n;
      if (*rest == ':')
        rest++;
      if (strcasecmp(rest, printable) == 0)
        return true;
    }
  }

  /* Rule 4: a start of the architecture name, then an optional machine
     number.  */
  const char *p = string;
  const char *a = info->arch_name;
  while (*p != '\0' && *a != '\0' && *p == *a) {
    p++;
    a++;
  }
  if (*p == '\0')
    return info->the_default != 0;
  if (*p == ':')
    p++;
  if (*p == '\0')
    return info->the_default != 0;
  if (*p < '0' || *p > '9')
    return false;

  /* Accumulate with a cap: every legacy number has at most five digits, so
     any longer run can never match.  */
  unsigned long number = 0;
  bool too_long = false;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (number > 9999999ul) {
      too_long = true;
      continue;
    }
    number = number * 10 + (unsigned long)(*p - '0');
  }
  if (too_long)
    return false;

  for (const xol_legacy_mach &m : kLegacyMachs)
    if (m.number == number)
      return info->arch == m.arch && info->mach == m.mach;
  return false;
}

XOL_API const xol_arch_info *xol_default_compatible(const xol_arch_info *a,
                                                    const xol_arch_info *b) {
  if (a == nullptr || b == nullptr)
    return nullptr;
  if (a->arch != b->arch || a->bits_per_word != b->bits_per_word)
    return nullptr;
  if (a->mach > b->mach)
    return a;
  if (b->mach > a->mach)
    return b;
  return a;
}

XOL_API void *xol_arch_default_fill(xol_size_type count, bool, bool) {
  void *fill = xol_malloc(count != 0 ? count : 1);
  if (fill != nullptr)
    memset(fill, 0, count);
  return fill;
}

XOL_API const xol_arch_info *xol_scan_arch(const char *string) {
  return find_record([&](const xol_arch_info *ap) { return ap->scan(ap, string); });
}

XOL_API const xol_arch_info *xol_lookup_arch(int arch, unsigned long mach) {
  return find_record([&](const xol_arch_info *ap) {
    return ap->arch == arch && (ap->mach == mach || (mach == 0 && ap->the_default));
  });
}

XOL_API const char **xol_arch_list(void) {
  size_t count = 0;
  find_record([&](const xol_arch_info *) {
    count++;
    return false;
  });
  const char **names = (const char **)xol_malloc((count + 1) * sizeof(char *));
  if (names == nullptr)
    return nullptr;
  size_t n = 0;
  find_record([&](const xol_arch_info *ap) {
    names[n++] = ap->printable_name;
    return false;
  });
  names[n] = nullptr;
  return names;
}

XOL_API const char *xol_printable_arch_mach(int arch, unsigned long mach) {
  const xol_arch_info *ap = xol_lookup_arch(arch, mach);
  return ap != nullptr ? ap->printable_name : "UNKNOWN!";
}

XOL_API unsigned int xol_arch_mach_octets_per_byte(int arch, unsigned long mach) {
  const xol_arch_info *ap = xol_lookup_arch(arch, mach);
  return ap != nullptr ? (unsigned int)ap->bits_per_byte / 8 : 1;
}

// The record last asked about and its answer (1 to 7), or 1 (no record).
uintptr_t _xol_octets_seen = 1;

}  // extern "C"

namespace {

[[gnu::noinline]] unsigned int record_octets(const xol_arch_info *info) {
  unsigned int octets = info ? xol_arch_mach_octets_per_byte(info->arch, info->mach) : 1;
  if (octets != 0 && octets < 8 && (reinterpret_cast<uintptr_t>(info) & 7) == 0)
    __atomic_store_n(&_xol_octets_seen, reinterpret_cast<uintptr_t>(info) | octets,
                     __ATOMIC_RELAXED);
  return octets;
}

}  // namespace

extern "C" {

XOL_API unsigned int(xol_octets_per_byte)(const xol *d, const asection *sec) {
  // Asked once a relocation: the answer for the last record asked is kept,
  // the record's address and the answer in one word (records are aligned
  // to 8 and constant), so the usual call is one load and a compare (made
  // in the caller by the library's own calls).  A file without a record
  // counts as one octet a byte.  An answer of one holds for any section,
  // so it is given before the section is looked at.
  const xol_arch_info *info = d->arch;
  uintptr_t seen = __atomic_load_n(&_xol_octets_seen, __ATOMIC_RELAXED);
  if (seen == (reinterpret_cast<uintptr_t>(info) | 1))
    return 1;
  if (sec != nullptr && (sec->flags & SF_ELF_OCTETS) != 0 &&
      d->target->file_flavour == xol_target_elf_flavour)
    return 1;
  if ((seen & ~uintptr_t{7}) == reinterpret_cast<uintptr_t>(info))
    return static_cast<unsigned int>(seen & 7);
  return record_octets(info);
}

XOL_API const xol_arch_info *xol_arch_get_compatible(const xol *a, const xol *b,
                                                     bool accept_unknowns) {
  const xol_arch_info *aa = a->arch != nullptr ? a->arch : &xol_default_arch_struct;
  const xol_arch_info *ba = b->arch != nullptr ? b->arch : &xol_default_arch_struct;
  if (aa->arch != xol_arch_unknown && ba->arch != xol_arch_unknown)
    return aa->compatible(aa, ba);

  const xol *unknown_d = aa->arch == xol_arch_unknown ? a : b;
  const xol_arch_info *karch = unknown_d == a ? ba : aa;
  if (accept_unknowns || unknown_d->plugin_state == 1 ||
      (unknown_d->target != nullptr && strcmp(unknown_d->target->target_name, "binary") == 0))
    return karch;
  return nullptr;
}

XOL_API void xol_set_arch_info(xol *d, const xol_arch_info *info) { d->arch = info; }

XOL_API const xol_arch_info *xol_get_arch_info(const xol *d) { return d->arch; }

XOL_API int xol_get_arch(const xol *d) { return d->arch->arch; }

XOL_API unsigned long xol_get_mach(const xol *d) { return d->arch->mach; }

XOL_API unsigned int xol_arch_bits_per_byte(const xol *d) {
  return (unsigned int)d->arch->bits_per_byte;
}

XOL_API unsigned int xol_arch_bits_per_address(const xol *d) {
  return (unsigned int)d->arch->bits_per_address;
}

XOL_API const char *xol_printable_name(const xol *d) { return d->arch->printable_name; }

XOL_API bool xol_default_set_arch_mach(xol *d, int arch, unsigned long mach) {
  const xol_arch_info *ap = xol_lookup_arch(arch, mach);
  if (ap != nullptr) {
    d->arch = ap;
    return true;
  }
  d->arch = &xol_default_arch_struct;
  xol_set_error(xol_error_bad_value);
  return false;
}

}  // extern "C"
