// Code shared by the x86 ELF back ends.
#include "elfxx-x86.h"

extern "C" {

bool _xol_x86_elf_is_elf32(const xol *d) {
  if (!xol_is_elf(d) || !d->target->backend_table)
    return false;
  const elf_class_size_info *info = elf_size_info(d);
  return info && info->class_byte == ELFCLASS32;
}

bool _xol_x86_elf_mkobject(xol *d) {
  const elf_backend_table *be = get_elf_backend_data(d);
  return xol_elf_allocate_object(d, sizeof(elf_x86_private_data), be->target_kind);
}

}  // extern "C"
