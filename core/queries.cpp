// Descriptor queries and settings, core-file accessors and the demangling
// wrapper.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libxol.h"

namespace {

/* The address size of D's ELF class, or 0 for other targets.  */
int elf_class_bits(const xol *d) {
  const xol_elf_hooks *h = d != nullptr ? xol_elf_hooks_of(d->target) : nullptr;
  return h != nullptr ? h->class_bits(d->target) : 0;
}

/* Whether D's addresses print in 32 bits.  */
bool narrow_vma(const xol *d) {
  int bits = elf_class_bits(d);
  if (bits != 0)
    return bits == 32;
  return d->arch->bits_per_address <= 32;
}

/* The small-data fields of an ELF object descriptor, or null.  */
uint32_t *gp_size_field(xol *d) {
  const xol_elf_hooks *h = xol_elf_hooks_of(d->target);
  return h != nullptr ? h->gp_size_field(d) : nullptr;
}

uint64_t *gp_value_field(xol *d) {
  const xol_elf_hooks *h = xol_elf_hooks_of(d->target);
  return h != nullptr ? h->gp_value_field(d) : nullptr;
}

}  // namespace

extern "C" {

XOL_API long xol_get_reloc_upper_bound(xol *d, asection *sec) {
  if (d->format != xol_object) {
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  return d->target->reloc_array_size(d, sec);
}

XOL_API long xol_canonicalize_reloc(xol *d, asection *sec, xol_reloc_entry **array,
                                    asymbol **symbols) {
  if (d->format != xol_object) {
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  return d->target->read_relocs(d, sec, array, symbols);
}

XOL_API bool xol_set_file_flags(xol *d, uint32_t flags) {
  if (d->format != xol_object) {
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  if (d->direction == xol_read_direction || d->direction == xol_both_direction) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  d->file_flags = flags;
  if ((flags & d->target->allowed_file_flags) != flags) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  return true;
}

XOL_API int xol_get_arch_size(xol *d) {
  int bits = elf_class_bits(d);
  if (bits != 0)
    return bits;
  return d->arch->bits_per_address <= 32 ? 32 : 64;
}

XOL_API int xol_get_sign_extend_vma(xol *d) {
  if (const xol_elf_hooks *h = xol_elf_hooks_of(d->target))
    return h->sign_extends_vma(d->target) ? 1 : 0;
  static const char *const sign_extending[] = {
      "pe-i386",  "pei-i386", "pe-x86-64", "pei-x86-64", "pe-arm-wince-little",
      "pei-arm-wince-little", "aixcoff-rs6000", "aix5coff64-rs6000",
  };
  const char *name = d->target->target_name;
  if (strncmp(name, "coff-go32", 9) == 0)
    return 1;
  for (const char *n : sign_extending)
    if (strcmp(name, n) == 0)
      return 1;
  if (strncmp(name, "mach-o", 6) == 0)
    return 0;
  xol_set_error(xol_error_wrong_format);
  return -1;
}

XOL_API bool xol_set_start_address(xol *d, xol_vma address) {
  d->start_address = address;
  return true;
}

XOL_API xol_vma xol_scan_vma(const char *text, const char **end, int base) {
  return (xol_vma)strtoul(text, (char **)end, base);
}

XOL_API unsigned int xol_get_gp_size(xol *d) {
  uint32_t *field = gp_size_field(d);
  return field != nullptr ? *field : 0;
}

XOL_API void xol_set_gp_size(xol *d, unsigned int size) {
  if (uint32_t *field = gp_size_field(d))
    *field = size;
}

XOL_API xol_vma _xol_get_gp_value(xol *d) {
  if (d == nullptr)
    return 0;
  uint64_t *field = gp_value_field(d);
  return field != nullptr ? *field : 0;
}

XOL_API void _xol_set_gp_value(xol *d, xol_vma value) {
  if (d == nullptr)
    _xol_abort("xol", __LINE__, __func__);
  if (uint64_t *field = gp_value_field(d))
    *field = value;
}

XOL_API int xol_sprintf_vma(xol *d, char *buf, xol_vma value) {
  if (narrow_vma(d))
    return sprintf(buf, "%08lx", (unsigned long)(value & 0xffffffffu));
  return sprintf(buf, "%016lx", (unsigned long)value);
}

XOL_API int xol_fprintf_vma(xol *d, void *stream, xol_vma value) {
  FILE *f = (FILE *)stream;
  if (narrow_vma(d))
    return fprintf(f, "%08lx", (unsigned long)(value & 0xffffffffu));
  return fprintf(f, "%016lx", (unsigned long)value);
}

XOL_API bool xol_alt_mach_code(xol *d, int alternative) {
  const xol_elf_hooks *h = xol_elf_hooks_of(d->target);
  return h != nullptr && h->set_machine_code(d, alternative);
}

XOL_API xol_vma xol_emul_get_maxpagesize(const char *target_name) {
  const xol_target *t = xol_find_target(target_name, nullptr);
  const xol_elf_hooks *h = xol_elf_hooks_of(t);
  return h != nullptr ? h->page_size(t, XOL_MAX_PAGE_SIZE) : 0;
}

XOL_API xol_vma xol_emul_get_commonpagesize(const char *target_name, bool relro) {
  const xol_target *t = xol_find_target(target_name, nullptr);
  const xol_elf_hooks *h = xol_elf_hooks_of(t);
  if (h == nullptr)
    return 0;
  return h->page_size(t, relro ? XOL_RELRO_PAGE_SIZE : XOL_COMMON_PAGE_SIZE);
}

/* The page-size setters change the back-end table of every ELF target
   along the twin chain.  */
static void set_page_size(const char *target_name, xol_vma size, xol_page_size_kind kind) {
  const xol_target *start = xol_find_target(target_name, nullptr);
  const xol_target *t = start;
  while (t != nullptr) {
    if (const xol_elf_hooks *h = xol_elf_hooks_of(t))
      h->set_page_size(t, kind, size);
    t = t->opposite_endian_twin;
    if (t == start)
      break;
  }
}

XOL_API void xol_emul_set_maxpagesize(const char *target_name, xol_vma size) {
  set_page_size(target_name, size, XOL_MAX_PAGE_SIZE);
}

XOL_API void xol_emul_set_commonpagesize(const char *target_name, xol_vma size) {
  set_page_size(target_name, size, XOL_COMMON_PAGE_SIZE);
}

XOL_API bool xol_record_phdr(xol *d, unsigned long type, bool flags_valid, uint32_t flags,
                             bool at_valid, xol_vma at, bool includes_filehdr,
                             bool includes_phdrs, unsigned int count, asection **secs) {
  if (d->target->file_flavour != xol_target_elf_flavour)
    return true;
  const xol_elf_hooks *h = xol_elf_hooks_of(d->target);
  if (h == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  return h->record_phdr(d, type, flags_valid, flags, at_valid, at, includes_filehdr,
                        includes_phdrs, count, secs);
}

XOL_API char *xol_core_file_failing_command(xol *d) {
  if (d->format != xol_core) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  return d->target->core_command(d);
}

XOL_API int xol_core_file_failing_signal(xol *d) {
  if (d->format != xol_core) {
    xol_set_error(xol_error_invalid_operation);
    return 0;
  }
  return d->target->core_signal(d);
}

XOL_API int xol_core_file_pid(xol *d) {
  if (d->format != xol_core) {
    xol_set_error(xol_error_invalid_operation);
    return 0;
  }
  return d->target->core_pid(d);
}

XOL_API bool core_file_matches_executable_p(xol *core, xol *exec) {
  if (core->format != xol_core || exec->format != xol_object) {
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  return core->target->core_matches_program(core, exec);
}

XOL_API bool generic_core_file_matches_executable_p(xol *core, xol *exec) {
  if (core == nullptr || exec == nullptr)
    return true;
  const char *core_name = xol_core_file_failing_command(core);
  const char *exec_name = exec->file_name;
  if (core_name == nullptr || exec_name == nullptr)
    return true;
  const char *slash = strrchr(core_name, '/');
  if (slash != nullptr)
    core_name = slash + 1;
  slash = strrchr(exec_name, '/');
  if (slash != nullptr)
    exec_name = slash + 1;
  return filename_cmp(core_name, exec_name) == 0;
}

XOL_API char *xol_demangle(xol *d, const char *name, int options) {
  const char *pre = name;
  const char *rest = name;
  bool skip_lead = false;

  if (d != nullptr && *name != '\0' && d->target->leading_char == *name) {
    rest++;
    skip_lead = true;
  }
  const char *after_lead = rest;
  if (*rest == '.' || *rest == '$') {
    while (*rest == '.' || *rest == '$')
      rest++;
  }
  size_t pre_len = (size_t)(rest - after_lead);
  pre = after_lead;

  const char *suf = strchr(rest, '@');
  char *tmp = nullptr;
  const char *middle = rest;
  if (suf != nullptr) {
    size_t len = (size_t)(suf - rest);
    tmp = (char *)xol_malloc(len + 1);
    if (tmp == nullptr)
      return nullptr;
    memcpy(tmp, rest, len);
    tmp[len] = '\0';
    middle = tmp;
  }

  char *res = cplus_demangle(middle, options);
  free(tmp);

  if (res == nullptr) {
    if (!skip_lead)
      return nullptr;
    size_t len = strlen(after_lead);
    char *copy = (char *)xol_malloc(len + 1);
    if (copy != nullptr)
      memcpy(copy, after_lead, len + 1);
    return copy;
  }

  if (pre_len == 0 && suf == nullptr)
    return res;

  size_t res_len = strlen(res);
  size_t suf_len = suf != nullptr ? strlen(suf) : 0;
  char *out = (char *)xol_malloc(pre_len + res_len + suf_len + 1);
  if (out == nullptr) {
    free(res);
    return nullptr;
  }
  memcpy(out, pre, pre_len);
  memcpy(out + pre_len, res, res_len);
  if (suf_len != 0)
    memcpy(out + pre_len + res_len, suf, suf_len);
  out[pre_len + res_len + suf_len] = '\0';
  free(res);
  return out;
}

}  // extern "C"
