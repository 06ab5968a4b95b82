// Link services shared by the x86 back ends: the x86 processor-specific
// program properties of input files.
#include "elf-x86/elf-x86-link.h"

extern "C" {

program_property_kind _xol_x86_elf_parse_gnu_properties(xol *d, unsigned int type,
                                                        const unsigned char *data,
                                                        unsigned int datasz) {
  if (type < 0xc0000000u || type > 0xc0017fffu)
    return PK_IGNORED;
  if (datasz != 4) {
    _xol_error_handler(_("error: %pB: <corrupt x86 property (0x%x) size: 0x%x>"), d, type,
                       datasz);
    return PK_CORRUPT;
  }
  program_property *p = _xol_elf_get_property(d, type, 4);
  p->value |= d->target->header_read_u32(data);
  p->kind = PK_NUMBER;
  return PK_NUMBER;
}

}  // extern "C"
