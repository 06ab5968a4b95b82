// The BPF ELF back end: the two byte orders of 64-bit BPF objects, their
// relocation kinds and lookups, and the relocation step of a link.
#include <strings.h>

#include <cstring>

#include "elf/elf-internal.h"

#define M64 0xffffffffffffffffull
#define M32 0xffffffffull
#define GEN xol_elf_generic_reloc
// type, size code, bits, bit position, pc-relative, pc-relative offset,
// overflow, source mask, destination mask, name
#define HOWTO(t, size, bits, bitpos, pcrel, pcrel_off, ovf, src, dst, name) \
  {t, size, bits, 0, bitpos, ovf, 0, pcrel, 0, pcrel_off, src, dst, GEN, name}

namespace {

constexpr xol_reloc_howto bpf_howto_table[] = {
    HOWTO(0, 3, 0, 0, 0, 0, OVF_NONE, 0, 0, "R_BPF_NONE"),
    HOWTO(1, 4, 64, 0, 0, 1, OVF_SIGNED, 0, M64, "R_BPF_INSN_64"),
    HOWTO(2, 2, 32, 0, 0, 1, OVF_SIGNED, 0, M32, "R_BPF_INSN_32"),
    HOWTO(3, 1, 16, 0, 0, 1, OVF_SIGNED, 0, 0xffff, "R_BPF_INSN_16"),
    HOWTO(4, 1, 16, 32, 1, 1, OVF_SIGNED, 0xffff, 0xffff, "R_BPF_INSN_DISP16"),
    HOWTO(5, 0, 8, 0, 1, 1, OVF_SIGNED, 0, 0xff, "R_BPF_8_PCREL"),
    HOWTO(6, 1, 16, 0, 1, 1, OVF_SIGNED, 0, 0xffff, "R_BPF_16_PCREL"),
    HOWTO(7, 2, 32, 0, 1, 1, OVF_SIGNED, 0, M32, "R_BPF_32_PCREL"),
    HOWTO(8, 0, 8, 0, 0, 0, OVF_UNSIGNED, 0, 0xff, "R_BPF_DATA_8"),
    HOWTO(9, 1, 16, 0, 0, 0, OVF_UNSIGNED, 0, 0xffff, "R_BPF_DATA_16"),
    HOWTO(10, 2, 32, 0, 1, 1, OVF_SIGNED, M32, M32, "R_BPF_INSN_DISP32"),
    HOWTO(11, 2, 32, 0, 0, 1, OVF_BITFIELD, 0, M32, "R_BPF_DATA_32"),
    HOWTO(12, 4, 64, 0, 0, 1, OVF_BITFIELD, 0, M64, "R_BPF_DATA_64"),
    HOWTO(13, 4, 64, 0, 1, 1, OVF_SIGNED, 0, M64, "R_BPF_64_PCREL"),
};

constexpr unsigned kHowtoCount = sizeof(bpf_howto_table) / sizeof(bpf_howto_table[0]);
static_assert(kHowtoCount == 14, "one row per relocation type");

enum : unsigned {
  R_BPF_NONE = 0,
  R_BPF_INSN_64 = 1,
  R_BPF_INSN_32 = 2,
  R_BPF_INSN_16 = 3,
  R_BPF_INSN_DISP16 = 4,
  R_BPF_INSN_DISP32 = 10,
};

struct code_row {
  xol_reloc_code code;
  unsigned row;
};

constexpr code_row kCodeMap[] = {
    {XOL_RELOC_NONE, 0},       {XOL_RELOC_BPF_64, 1},     {XOL_RELOC_BPF_32, 2},
    {XOL_RELOC_BPF_16, 3},     {XOL_RELOC_BPF_DISP16, 4}, {XOL_RELOC_8_PCREL, 5},
    {XOL_RELOC_16_PCREL, 6},   {XOL_RELOC_32_PCREL, 7},   {XOL_RELOC_8, 8},
    {XOL_RELOC_16, 9},         {XOL_RELOC_BPF_DISP32, 10}, {XOL_RELOC_32, 11},
    {XOL_RELOC_64, 12},        {XOL_RELOC_64_PCREL, 13},
};

// The row of relocation type R_TYPE, or null (with the message) when the
// table has none.
const xol_reloc_howto *bpf_rtype_to_howto(xol *d, uint64_t r_type) {
  if (r_type >= kHowtoCount) {
    _xol_error_handler(_("%pB: unsupported relocation type %#x"), d,
                       static_cast<unsigned>(r_type));
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  return &bpf_howto_table[r_type];
}

const xol_reloc_howto *bpf_reloc_type_lookup(xol *, xol_reloc_code code) {
  for (const code_row &e : kCodeMap)
    if (e.code == code)
      return &bpf_howto_table[e.row];
  return nullptr;
}

const xol_reloc_howto *bpf_reloc_name_lookup(xol *, const char *name) {
  for (const xol_reloc_howto &h : bpf_howto_table)
    if (h.name && strcasecmp(h.name, name) == 0)
      return &h;
  return nullptr;
}

bool bpf_info_to_howto(xol *d, xol_reloc_entry *reloc, elf_host_rela *rela) {
  reloc->howto = bpf_rtype_to_howto(d, rela->info & 0xffffffffu);
  return reloc->howto != nullptr;
}

// The generic ELF64 flags with REL in place of RELA.
constexpr uint32_t kBpfBackendFlags =
    (ELF_GENERIC_BACKEND_FLAGS & ~(EBF_RELA_ALLOWED | EBF_RELA_DEFAULT | EBF_RELA_PLT_AND_COPIES)) |
    EBF_REL_ALLOWED;

constexpr elf_backend_table bpf_backend() {
  elf_backend_table b = xol_elf_default_backend_table<64>();
  b.target_arch = xol_arch_bpf;
  b.target_kind = GENERIC_ELF_DATA;
  b.machine_code = EM_BPF;
  b.max_page_size = b.min_page_size = b.common_page_size = b.relro_page_size = 0x100000;
  b.info_to_howto = bpf_info_to_howto;
  b.info_to_howto_rel = bpf_info_to_howto;
  b.backend_flag_bits = kBpfBackendFlags;
  return b;
}

constexpr elf_vector_overrides bpf_overrides() {
  elf_vector_overrides ov{};
  ov.howto_by_code = bpf_reloc_type_lookup;
  ov.howto_by_name = bpf_reloc_name_lookup;
  ov.leading_char = '_';
  return ov;
}

constinit elf_backend_table bpf_be = bpf_backend();
constexpr elf_vector_overrides bpf_ov = bpf_overrides();

}  // namespace

extern "C" XOL_API constinit const xol_target bpf_elf64_le_vec = xol_make_elf_target<64>(
    "elf64-bpfle", XOL_ENDIAN_LITTLE, 1, &bpf_be, &bpf_elf64_be_vec, bpf_ov);
extern "C" XOL_API constinit const xol_target bpf_elf64_be_vec = xol_make_elf_target<64>(
    "elf64-bpfbe", XOL_ENDIAN_BIG, 1, &bpf_be, &bpf_elf64_le_vec, bpf_ov);
