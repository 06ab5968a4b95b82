// Descriptor queries and settings, core-file accessors and the demangling
// wrapper.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libxol.h"
#include "elf/elf-internal.h"
#include "elf/elf-write.h"

namespace {

/* The ELF back-end table of D's target, or null for other targets (and for
   ELF targets whose back end is not built).  */
const elf_backend_table *elf_backend(const xol *d) {
  if (d == nullptr || d->target == nullptr || d->target->file_flavour != xol_target_elf_flavour)
    return nullptr;
  return static_cast<const elf_backend_table *>(d->target->backend_table);
}

const elf_backend_table *elf_backend_of(const xol_target *t) {
  if (t == nullptr || t->file_flavour != xol_target_elf_flavour)
    return nullptr;
  return static_cast<const elf_backend_table *>(t->backend_table);
}

/* Whether D's addresses print in 32 bits.  */
bool narrow_vma(const xol *d) {
  const elf_backend_table *be = elf_backend(d);
  if (be != nullptr && be->class_size_info != nullptr)
    return be->class_size_info->arch_bits == 32;
  return d->arch->bits_per_address <= 32;
}

bool has_gp(const xol *d) {
  return d->format == xol_object && d->backend_data != nullptr &&
         d->target->file_flavour == xol_target_elf_flavour && elf_backend(d) != nullptr;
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
  const elf_backend_table *be = elf_backend(d);
  if (be != nullptr && be->class_size_info != nullptr)
    return be->class_size_info->arch_bits;
  return d->arch->bits_per_address <= 32 ? 32 : 64;
}

XOL_API int xol_get_sign_extend_vma(xol *d) {
  if (d->target->file_flavour == xol_target_elf_flavour) {
    const elf_backend_table *be = elf_backend(d);
    if (be != nullptr)
      return elf_backend_flag(be, EBF_SIGN_EXTEND_VMA) ? 1 : 0;
  }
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
  if (!has_gp(d))
    return 0;
  return elf_tdata(d)->gp_area_size;
}

XOL_API void xol_set_gp_size(xol *d, unsigned int size) {
  if (has_gp(d))
    elf_tdata(d)->gp_area_size = size;
}

XOL_API xol_vma _xol_get_gp_value(xol *d) {
  if (d == nullptr || !has_gp(d))
    return 0;
  return elf_tdata(d)->gp_value;
}

XOL_API void _xol_set_gp_value(xol *d, xol_vma value) {
  if (d == nullptr)
    _xol_abort("xol", __LINE__, __func__);
  if (has_gp(d))
    elf_tdata(d)->gp_value = value;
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
  const elf_backend_table *be = elf_backend(d);
  if (be == nullptr || d->backend_data == nullptr)
    return false;
  uint32_t code;
  switch (alternative) {
    case 0:
      code = be->machine_code;
      break;
    case 1:
      code = be->alt_machine_code_1;
      break;
    case 2:
      code = be->alt_machine_code_2;
      break;
    default:
      return false;
  }
  if (code == 0)
    return false;
  elf_elfheader(d)->machine = (uint16_t)code;
  return true;
}

XOL_API xol_vma xol_emul_get_maxpagesize(const char *target_name) {
  const xol_target *t = xol_find_target(target_name, nullptr);
  const elf_backend_table *be = elf_backend_of(t);
  return be != nullptr ? be->max_page_size : 0;
}

XOL_API xol_vma xol_emul_get_commonpagesize(const char *target_name, bool relro) {
  const xol_target *t = xol_find_target(target_name, nullptr);
  const elf_backend_table *be = elf_backend_of(t);
  if (be == nullptr)
    return 0;
  return relro ? be->relro_page_size : be->common_page_size;
}

/* The ELF back-end tables are writable data shared by every descriptor of
   their targets; the page-size setters change them along the twin chain. */
static void set_page_size(const char *target_name, xol_vma size, bool common) {
  const xol_target *start = xol_find_target(target_name, nullptr);
  const xol_target *t = start;
  while (t != nullptr) {
    const elf_backend_table *be = elf_backend_of(t);
    if (be != nullptr) {
      elf_backend_table *w = const_cast<elf_backend_table *>(be);
      if (common)
        w->common_page_size = size;
      else
        w->max_page_size = size;
    }
    t = t->opposite_endian_twin;
    if (t == start)
      break;
  }
}

XOL_API void xol_emul_set_maxpagesize(const char *target_name, xol_vma size) {
  set_page_size(target_name, size, false);
}

XOL_API void xol_emul_set_commonpagesize(const char *target_name, xol_vma size) {
  set_page_size(target_name, size, true);
}

XOL_API bool xol_record_phdr(xol *d, unsigned long type, bool flags_valid, uint32_t flags,
                             bool at_valid, xol_vma at, bool includes_filehdr,
                             bool includes_phdrs, unsigned int count, asection **secs) {
  if (d->target->file_flavour != xol_target_elf_flavour)
    return true;
  /* The segment map belongs to the ELF output data of a descriptor being
     written.  */
  elf_private_data *td = elf_backend(d) != nullptr ? elf_tdata(d) : nullptr;
  if (td == nullptr || td->output_part == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  size_t amt = sizeof(elf_segment_record) + (count > 0 ? count - 1 : 0) * sizeof(asection *);
  auto *m = static_cast<elf_segment_record *>(xol_zalloc(d, amt));
  if (m == nullptr)
    return false;
  m->p_type = type;
  m->p_flags = flags;
  m->p_paddr = at * xol_octets_per_byte(d, nullptr);
  m->p_flags_valid = flags_valid;
  m->p_paddr_valid = at_valid;
  m->includes_filehdr = includes_filehdr;
  m->includes_phdrs = includes_phdrs;
  m->count = count;
  if (count > 0)
    memcpy(m->sections, secs, count * sizeof(asection *));

  elf_segment_record **pm = &td->output_part->segment_map;
  while (*pm != nullptr)
    pm = &(*pm)->next;
  *pm = m;
  return true;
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
