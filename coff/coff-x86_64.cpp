// The x86-64 PE/COFF targets: relocation kinds, the object and image
// instances of the COFF back end, and the target vectors.
#include "peicode.h"

namespace {

using namespace xol_coff;

// The processor's entries of the target vector and back-end table; the
// bodies are the shared x86 COFF routines.
const xol_reloc_howto *coff_amd64_reloc_type_lookup(xol *d, xol_reloc_code code);
const xol_reloc_howto *coff_amd64_reloc_name_lookup(xol *d, const char *name);
const xol_reloc_howto *coff_amd64_rtype_to_howto(xol *d, asection *sec, coff_internal_reloc *rel,
                                             xol_link_entry *h, internal_syment *sym,
                                             xol_vma *addend);
bool coff_pe_amd64_relocate_section(xol *out, xol_link_context *info, xol *input, asection *sec,
                                 unsigned char *contents, coff_internal_reloc *relocs,
                                 internal_syment *syms, asection **sections);
xol_reloc_status coff_amd64_reloc(xol *d, xol_reloc_entry *reloc, asymbol *symbol, void *data,
                                asection *input_section, xol *output, char **message);
bool coff_amd64_is_local_label_name(xol *d, const char *name);

// These traits are what the shared x86 templates are instantiated with. The function members are
// constants bound to the named routines declared above, so those declarations have to come first,
// while the bodies can follow the relocation table.
struct amd64 {
  static constexpr bool x64 = true;
  static constexpr uint16_t machine = 0x8664;
  // Must stay the number of the "rva32" row, which is also the row that XOL_RELOC_RVA maps to.
  static constexpr unsigned rva_type = 3;
  // Reading tolerates five machine numbers, while `machine` holds just 0x8664.
  // coff_bad_format_hook returns this answer directly, and coff_set_arch_mach_hook uses it to
  // choose the i386 architecture.
  static bool accepts(uint16_t m) {
    return m == 0x8664 || m == 0xC020 || m == 0x2BA0 || m == 0xFD1D || m == 0x9FF7;
  }
  // Declared here and defined further down because the body needs the table, which in turn is
  // built with coff_x86_row<amd64>.
  static const xol_reloc_howto *howto(unsigned type);
  static constexpr auto lookup = coff_amd64_reloc_type_lookup;
  static constexpr auto name_lookup = coff_amd64_reloc_name_lookup;
  static constexpr auto rtype_to_howto = coff_amd64_rtype_to_howto;
  static constexpr auto relocate_section = coff_pe_amd64_relocate_section;
  static constexpr auto reloc = coff_amd64_reloc;
  static constexpr auto is_local_label_name = coff_amd64_is_local_label_name;
  static bool in_reloc_p(xol *d, const xol_reloc_howto *kind) {
    return coff_x86_in_reloc_p<amd64>(d, kind);
  }
};

constexpr auto row = coff_x86_row<amd64>;
constexpr auto empty = coff_x86_empty_row;

constexpr uint64_t M64 = ~uint64_t(0), M32 = 0xffffffff, M16 = 0xffff, M8 = 0xff;

// The relocation type is the array index, so a row's first argument must equal its position and
// the empty rows hold the places of 0, 10, 12 and 13. The second argument is a size code, not a
// byte count: 0, 1, 2 and 4 go with 8, 16, 32 and 64 bits. Type 14, for instance, picks the 64-bit
// PC-relative row.
constexpr xol_reloc_howto coff_x86_64_howto_table[21] = {
    empty(0),
    row(1, 4, 64, false, OVF_BITFIELD, true, M64, "R_X86_64_64"),
    row(2, 2, 32, false, OVF_BITFIELD, true, M32, "R_X86_64_32"),
    row(3, 2, 32, false, OVF_BITFIELD, false, M32, "rva32"),
    row(4, 2, 32, true, OVF_SIGNED, true, M32, "R_X86_64_PC32"),
    row(5, 2, 32, true, OVF_SIGNED, true, M32, "DISP32+1"),
    row(6, 2, 32, true, OVF_SIGNED, true, M32, "DISP32+2"),
    row(7, 2, 32, true, OVF_SIGNED, true, M32, "DISP32+3"),
    row(8, 2, 32, true, OVF_SIGNED, true, M32, "DISP32+4"),
    row(9, 2, 32, true, OVF_SIGNED, true, M32, "DISP32+5"),
    empty(10),
    row(11, 2, 32, false, OVF_BITFIELD, true, M32, "secrel32"),
    empty(12),
    empty(13),
    row(14, 4, 64, true, OVF_SIGNED, true, M64, "R_X86_64_PC64"),
    row(15, 0, 8, false, OVF_BITFIELD, true, M8, "R_X86_64_8"),
    row(16, 1, 16, false, OVF_BITFIELD, true, M16, "R_X86_64_16"),
    row(17, 2, 32, false, OVF_BITFIELD, true, M32, "R_X86_64_32S"),
    row(18, 0, 8, true, OVF_SIGNED, true, M8, "R_X86_64_PC8"),
    row(19, 1, 16, true, OVF_SIGNED, true, M16, "R_X86_64_PC16"),
    row(20, 2, 32, true, OVF_SIGNED, true, M32, "R_X86_64_PC32"),
};

const xol_reloc_howto *amd64::howto(unsigned type) {
  // The table has 21 rows, so 20 is the last valid index and 21 gives null. An unused number such
  // as 10 still returns its empty row, so a non-null result does not prove that the type is in
  // use.
  return type <= 20 ? &coff_x86_64_howto_table[type] : nullptr;
}

const xol_reloc_howto *coff_amd64_reloc_type_lookup(xol *, xol_reloc_code code) {
  switch (code) {
    case XOL_RELOC_RVA: return &coff_x86_64_howto_table[3];
    case XOL_RELOC_32: return &coff_x86_64_howto_table[2];
    case XOL_RELOC_64: return &coff_x86_64_howto_table[1];
    // Rows 4 and 20 differ in nothing but their number; the generic 32-bit PC-relative code
    // resolves to type 4.
    case XOL_RELOC_32_PCREL: return &coff_x86_64_howto_table[4];
    case XOL_RELOC_64_PCREL: return &coff_x86_64_howto_table[14];
    case XOL_RELOC_16: return &coff_x86_64_howto_table[16];
    case XOL_RELOC_8: return &coff_x86_64_howto_table[15];
    case XOL_RELOC_16_PCREL: return &coff_x86_64_howto_table[19];
    case XOL_RELOC_8_PCREL: return &coff_x86_64_howto_table[18];
    case XOL_RELOC_32_SECREL: return &coff_x86_64_howto_table[11];
    case XOL_RELOC_X86_64_32S: return &coff_x86_64_howto_table[17];
    default:
      // A code without a row is reported first; if xol_assert returns, the caller gets null and
      // must be ready for it.
      xol_assert("coff-x86_64", 699);
      return nullptr;
  }
}

const xol_reloc_howto *coff_amd64_reloc_name_lookup(xol *d, const char *name) {
  return coff_x86_name_lookup<amd64>(d, name);
}

const xol_reloc_howto *coff_amd64_rtype_to_howto(xol *d, asection *sec, coff_internal_reloc *rel,
                                             xol_link_entry *h, internal_syment *sym,
                                             xol_vma *addend) {
  return coff_x86_howto_for_reloc<amd64>(d, sec, rel, h, sym, addend);
}

bool coff_pe_amd64_relocate_section(xol *out, xol_link_context *info, xol *input, asection *sec,
                                 unsigned char *contents, coff_internal_reloc *relocs,
                                 internal_syment *syms, asection **sections) {
  return coff_x86_relocate_section<amd64>(out, info, input, sec, contents, relocs, syms,
                                          sections);
}

xol_reloc_status coff_amd64_reloc(xol *d, xol_reloc_entry *reloc, asymbol *symbol, void *data,
                                asection *input_section, xol *output, char **message) {
  return coff_x86_reloc<amd64>(d, reloc, symbol, data, input_section, output, message);
}

bool coff_amd64_is_local_label_name(xol *d, const char *name) {
  return coff_x86_is_local_label_name(d, name);
}

// Three separate writable flags, because each back-end table keeps the address of its own.
// xol_coff_set_long_section_names_allowed writes through that address, so a change reaches all
// files that use the same table. Objects start with long names on, images with them off.
uint32_t object_long_names = 1;
uint32_t big_long_names = 1;
uint32_t image_long_names = 0;

// constinit forces these tables to be built at compile time, so the target vectors can point at
// them without depending on the order of static initialisation.
constinit const coff_backend_table object_backend =
    make_backend<amd64, false, false>(&object_long_names);
constinit const coff_backend_table big_backend =
    make_backend<amd64, false, true>(&big_long_names);
constinit const coff_backend_table image_backend =
    make_backend<amd64, true, false>(&image_long_names);

}  // namespace

extern "C" {
XOL_API constinit const xol_target x86_64_pe_vec =
    make_pe_target<amd64, false>("pe-x86-64", 0, &object_backend);
// Shares the object-file traits with the vector above; the name and the back-end table are what
// set big objects apart.
XOL_API constinit const xol_target x86_64_pe_big_vec =
    make_pe_target<amd64, false>("pe-bigobj-x86-64", 0, &big_backend);
// The "pei-" prefix matters to the code: swap_scnhdr_in compares these four characters to choose
// the image rules for section sizes.
XOL_API constinit const xol_target x86_64_pei_vec =
    make_pe_target<amd64, true>("pei-x86-64", 0, &image_backend);
}
