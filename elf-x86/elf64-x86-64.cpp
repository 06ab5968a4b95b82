// The x86-64 ELF back end: relocation kinds and their lookups, shared by
// the x86-64, x32, L1OM and K1OM targets.
#include <strings.h>

#include "elfxx-x86.h"

#define M64 0xffffffffffffffffull
#define M32 0xffffffffull
#define GEN xol_elf_generic_reloc
// type, size code, bits, pc-relative, overflow, mask, routine, name
#define HOWTO(t, size, bits, pcrel, ovf, mask, fn, name) \
  {t, size, bits, 0, 0, ovf, 0, pcrel, 0, pcrel, mask, mask, fn, name}

extern "C" {

const xol_reloc_howto x86_64_howto_table[X86_64_HOWTO_COUNT] = {
    HOWTO(0, 3, 0, 0, OVF_NONE, 0, GEN, "R_X86_64_NONE"),
    HOWTO(1, 4, 64, 0, OVF_BITFIELD, M64, GEN, "R_X86_64_64"),
    HOWTO(2, 2, 32, 1, OVF_SIGNED, M32, GEN, "R_X86_64_PC32"),
    HOWTO(3, 2, 32, 0, OVF_SIGNED, M32, GEN, "R_X86_64_GOT32"),
    HOWTO(4, 2, 32, 1, OVF_SIGNED, M32, GEN, "R_X86_64_PLT32"),
    HOWTO(5, 2, 32, 0, OVF_BITFIELD, M32, GEN, "R_X86_64_COPY"),
    HOWTO(6, 4, 64, 0, OVF_BITFIELD, M64, GEN, "R_X86_64_GLOB_DAT"),
    HOWTO(7, 4, 64, 0, OVF_BITFIELD, M64, GEN, "R_X86_64_JUMP_SLOT"),
    HOWTO(8, 4, 64, 0, OVF_BITFIELD, M64, GEN, "R_X86_64_RELATIVE"),
    HOWTO(9, 2, 32, 1, OVF_SIGNED, M32, GEN, "R_X86_64_GOTPCREL"),
    HOWTO(10, 2, 32, 0, OVF_UNSIGNED, M32, GEN, "R_X86_64_32"),
    HOWTO(11, 2, 32, 0, OVF_SIGNED, M32, GEN, "R_X86_64_32S"),
    HOWTO(12, 1, 16, 0, OVF_BITFIELD, 0xffff, GEN, "R_X86_64_16"),
    HOWTO(13, 1, 16, 1, OVF_BITFIELD, 0xffff, GEN, "R_X86_64_PC16"),
    HOWTO(14, 0, 8, 0, OVF_BITFIELD, 0xff, GEN, "R_X86_64_8"),
    HOWTO(15, 0, 8, 1, OVF_SIGNED, 0xff, GEN, "R_X86_64_PC8"),
    HOWTO(16, 4, 64, 0, OVF_BITFIELD, M64, GEN, "R_X86_64_DTPMOD64"),
    HOWTO(17, 4, 64, 0, OVF_BITFIELD, M64, GEN, "R_X86_64_DTPOFF64"),
    HOWTO(18, 4, 64, 0, OVF_BITFIELD, M64, GEN, "R_X86_64_TPOFF64"),
    HOWTO(19, 2, 32, 1, OVF_SIGNED, M32, GEN, "R_X86_64_TLSGD"),
    HOWTO(20, 2, 32, 1, OVF_SIGNED, M32, GEN, "R_X86_64_TLSLD"),
    HOWTO(21, 2, 32, 0, OVF_SIGNED, M32, GEN, "R_X86_64_DTPOFF32"),
    HOWTO(22, 2, 32, 1, OVF_SIGNED, M32, GEN, "R_X86_64_GOTTPOFF"),
    HOWTO(23, 2, 32, 0, OVF_SIGNED, M32, GEN, "R_X86_64_TPOFF32"),
    HOWTO(24, 4, 64, 1, OVF_BITFIELD, M64, GEN, "R_X86_64_PC64"),
    HOWTO(25, 4, 64, 0, OVF_BITFIELD, M64, GEN, "R_X86_64_GOTOFF64"),
    HOWTO(26, 2, 32, 1, OVF_SIGNED, M32, GEN, "R_X86_64_GOTPC32"),
    HOWTO(27, 4, 64, 0, OVF_SIGNED, M64, GEN, "R_X86_64_GOT64"),
    HOWTO(28, 4, 64, 1, OVF_SIGNED, M64, GEN, "R_X86_64_GOTPCREL64"),
    HOWTO(29, 4, 64, 1, OVF_SIGNED, M64, GEN, "R_X86_64_GOTPC64"),
    HOWTO(30, 4, 64, 0, OVF_SIGNED, M64, GEN, "R_X86_64_GOTPLT64"),
    HOWTO(31, 4, 64, 0, OVF_SIGNED, M64, GEN, "R_X86_64_PLTOFF64"),
    HOWTO(32, 2, 32, 0, OVF_UNSIGNED, M32, GEN, "R_X86_64_SIZE32"),
    HOWTO(33, 4, 64, 0, OVF_UNSIGNED, M64, GEN, "R_X86_64_SIZE64"),
    HOWTO(34, 2, 32, 1, OVF_BITFIELD, M32, GEN, "R_X86_64_GOTPC32_TLSDESC"),
    HOWTO(35, 0, 0, 0, OVF_NONE, 0, GEN, "R_X86_64_TLSDESC_CALL"),
    HOWTO(36, 4, 64, 0, OVF_BITFIELD, M64, GEN, "R_X86_64_TLSDESC"),
    HOWTO(37, 4, 64, 0, OVF_BITFIELD, M64, GEN, "R_X86_64_IRELATIVE"),
    HOWTO(38, 4, 64, 0, OVF_BITFIELD, M64, GEN, "R_X86_64_RELATIVE64"),
    HOWTO(39, 2, 32, 1, OVF_SIGNED, M32, GEN, "R_X86_64_PC32_BND"),
    HOWTO(40, 2, 32, 1, OVF_SIGNED, M32, GEN, "R_X86_64_PLT32_BND"),
    HOWTO(41, 2, 32, 1, OVF_SIGNED, M32, GEN, "R_X86_64_GOTPCRELX"),
    HOWTO(42, 2, 32, 1, OVF_SIGNED, M32, GEN, "R_X86_64_REX_GOTPCRELX"),
    HOWTO(250, 4, 0, 0, OVF_NONE, 0, nullptr, "R_X86_64_GNU_VTINHERIT"),
    HOWTO(251, 4, 0, 0, OVF_NONE, 0, _xol_elf_rel_vtable_reloc_fn, "R_X86_64_GNU_VTENTRY"),
    // R_X86_64_32 of x32 files: bit-field overflow.
    HOWTO(10, 2, 32, 0, OVF_BITFIELD, M32, GEN, "R_X86_64_32"),
};

}  // extern "C"

namespace {

struct code_map_entry {
  xol_reloc_code code;
  unsigned char type;
};

const code_map_entry x86_reloc_code_map[] = {
    {XOL_RELOC_NONE, 0},
    {XOL_RELOC_64, 1},
    {XOL_RELOC_32_PCREL, 2},
    {XOL_RELOC_X86_64_GOT32, 3},
    {XOL_RELOC_X86_64_PLT32, 4},
    {XOL_RELOC_X86_64_COPY, 5},
    {XOL_RELOC_X86_64_GLOB_DAT, 6},
    {XOL_RELOC_X86_64_JUMP_SLOT, 7},
    {XOL_RELOC_X86_64_RELATIVE, 8},
    {XOL_RELOC_X86_64_GOTPCREL, 9},
    {XOL_RELOC_32, 10},
    {XOL_RELOC_X86_64_32S, 11},
    {XOL_RELOC_16, 12},
    {XOL_RELOC_16_PCREL, 13},
    {XOL_RELOC_8, 14},
    {XOL_RELOC_8_PCREL, 15},
    {XOL_RELOC_X86_64_DTPMOD64, 16},
    {XOL_RELOC_X86_64_DTPOFF64, 17},
    {XOL_RELOC_X86_64_TPOFF64, 18},
    {XOL_RELOC_X86_64_TLSGD, 19},
    {XOL_RELOC_X86_64_TLSLD, 20},
    {XOL_RELOC_X86_64_DTPOFF32, 21},
    {XOL_RELOC_X86_64_GOTTPOFF, 22},
    {XOL_RELOC_X86_64_TPOFF32, 23},
    {XOL_RELOC_64_PCREL, 24},
    {XOL_RELOC_X86_64_GOTOFF64, 25},
    {XOL_RELOC_X86_64_GOTPC32, 26},
    {XOL_RELOC_X86_64_GOT64, 27},
    {XOL_RELOC_X86_64_GOTPCREL64, 28},
    {XOL_RELOC_X86_64_GOTPC64, 29},
    {XOL_RELOC_X86_64_GOTPLT64, 30},
    {XOL_RELOC_X86_64_PLTOFF64, 31},
    {XOL_RELOC_SIZE32, 32},
    {XOL_RELOC_SIZE64, 33},
    {XOL_RELOC_X86_64_GOTPC32_TLSDESC, 34},
    {XOL_RELOC_X86_64_TLSDESC_CALL, 35},
    {XOL_RELOC_X86_64_TLSDESC, 36},
    {XOL_RELOC_X86_64_IRELATIVE, 37},
    {XOL_RELOC_X86_64_PC32_BND, 39},
    {XOL_RELOC_X86_64_PLT32_BND, 40},
    {XOL_RELOC_X86_64_GOTPCRELX, 41},
    {XOL_RELOC_X86_64_REX_GOTPCRELX, 42},
    {XOL_RELOC_VTABLE_INHERIT, 250},
    {XOL_RELOC_VTABLE_ENTRY, 251},
};
static_assert(sizeof x86_reloc_code_map / sizeof x86_reloc_code_map[0] == 44);

}  // namespace

extern "C" {

const xol_reloc_howto *elf_x86_64_rtype_to_howto(xol *d, unsigned int r_type) {
  unsigned int row;
  if (r_type == 10)
    row = _xol_x86_elf_is_elf32(d) ? X86_64_HOWTO_COUNT - 1 : 10;
  else if (r_type == 250 || r_type == 251)
    row = r_type - 250 + 43;
  else if (r_type > 42) {
    _xol_error_handler(_("%pB: unsupported relocation type %#x"), d, r_type);
    xol_set_error(xol_error_bad_value);
    return nullptr;
  } else
    row = r_type;
  XOL_ASSERT(x86_64_howto_table[row].type == r_type);
  return &x86_64_howto_table[row];
}

bool elf_x86_64_info_to_howto(xol *d, xol_reloc_entry *reloc, struct elf_host_rela *rela) {
  unsigned int r_type = (unsigned int)(rela->info & 0xff);
  const xol_reloc_howto *howto = elf_x86_64_rtype_to_howto(d, r_type);
  reloc->howto = howto;
  if (howto == nullptr)
    return false;
  if (howto->type != r_type) {
    xol_assert(__FILE__, __LINE__);
    if (howto != &x86_64_howto_table[0])
      xol_assert(__FILE__, __LINE__);
  }
  return true;
}

const xol_reloc_howto *elf_x86_64_reloc_type_lookup(xol *d, xol_reloc_code code) {
  for (const code_map_entry &e : x86_reloc_code_map)
    if (e.code == code)
      return elf_x86_64_rtype_to_howto(d, e.type);
  return nullptr;
}

const xol_reloc_howto *elf_x86_64_reloc_name_lookup(xol *d, const char *name) {
  if (_xol_x86_elf_is_elf32(d) && strcasecmp(name, "R_X86_64_32") == 0)
    return &x86_64_howto_table[X86_64_HOWTO_COUNT - 1];
  for (const xol_reloc_howto &h : x86_64_howto_table)
    if (h.name && strcasecmp(h.name, name) == 0)
      return &h;
  return nullptr;
}

int elf_x86_64_reloc_type_class_of(unsigned int r_type) {
  switch (r_type & 0xff) {
    case 5:
      return X86_DRC_COPY;
    case 7:
      return X86_DRC_PLT;
    case 8:
    case 38:
      return X86_DRC_RELATIVE;
    case 37:
      return X86_DRC_IFUNC;
    default:
      return X86_DRC_NORMAL;
  }
}

}  // extern "C"
