// The i386 PE/COFF targets: relocation kinds, the object and image
// instances of the COFF back end, and the target vectors.
#include "peicode.h"

namespace {

using namespace xol_coff;

// The processor's entries of the target vector and back-end table; the
// bodies are the shared x86 COFF routines.
const xol_reloc_howto *coff_i386_reloc_type_lookup(xol *d, xol_reloc_code code);
const xol_reloc_howto *coff_i386_reloc_name_lookup(xol *d, const char *name);
const xol_reloc_howto *coff_i386_rtype_to_howto(xol *d, asection *sec, coff_internal_reloc *rel,
                                             xol_link_entry *h, internal_syment *sym,
                                             xol_vma *addend);
bool coff_pe_i386_relocate_section(xol *out, xol_link_context *info, xol *input, asection *sec,
                                 unsigned char *contents, coff_internal_reloc *relocs,
                                 internal_syment *syms, asection **sections);
xol_reloc_status coff_i386_reloc(xol *d, xol_reloc_entry *reloc, asymbol *symbol, void *data,
                                asection *input_section, xol *output, char **message);
bool coff_i386_is_local_label_name(xol *d, const char *name);

// The compile-time description of the processor that the shared x86 templates take as their
// argument. It has no instance state.
struct i386 {
  static constexpr bool x64 = false;
  static constexpr uint16_t machine = 0x014C;
  // Must stay the index of the rva32 row in coff_i386_howto_table, the row XOL_RELOC_RVA also
  // selects.
  static constexpr unsigned rva_type = 7;
  static bool accepts(uint16_t m) {
    return m == 0x014C || m == 0x0154 || m == 0x0175 || m == 0x010D || m == 0x4708 ||
           m == 0xAC88 || m == 0x7A35 || m == 0x18DF;
  }
  // Only declared here: the body needs the table, whose rows come from coff_x86_row<i386> and so
  // need this struct first.
  static const xol_reloc_howto *howto(unsigned type);
  // These members bind function addresses at compile time, which is why the functions are declared
  // ahead of the struct and defined after the table.
  static constexpr auto lookup = coff_i386_reloc_type_lookup;
  static constexpr auto name_lookup = coff_i386_reloc_name_lookup;
  static constexpr auto rtype_to_howto = coff_i386_rtype_to_howto;
  static constexpr auto relocate_section = coff_pe_i386_relocate_section;
  static constexpr auto reloc = coff_i386_reloc;
  static constexpr auto is_local_label_name = coff_i386_is_local_label_name;
  static bool in_reloc_p(xol *d, const xol_reloc_howto *kind) {
    return coff_x86_in_reloc_p<i386>(d, kind);
  }
};

constexpr auto row = coff_x86_row<i386>;
constexpr auto empty = coff_x86_empty_row;

// Masks covering the whole of a 32, 16 or 8 bit field.
constexpr uint64_t M32 = 0xffffffff, M16 = 0xffff, M8 = 0xff;

// Indexed directly by relocation type, so each row's first argument must equal its position, and
// unused numbers need an empty row to keep the later ones in place. The pc-relative rows 18 to 20
// check overflow as signed, while 15 to 17 use the bitfield check for the same widths.
constexpr xol_reloc_howto coff_i386_howto_table[21] = {
    empty(0),
    empty(1),
    empty(2),
    empty(3),
    empty(4),
    empty(5),
    row(6, 2, 32, false, OVF_BITFIELD, true, M32, "dir32"),
    row(7, 2, 32, false, OVF_BITFIELD, false, M32, "rva32"),
    empty(8),
    empty(9),
    empty(10),
    row(11, 2, 32, false, OVF_BITFIELD, true, M32, "secrel32"),
    empty(12),
    empty(13),
    empty(14),
    row(15, 0, 8, false, OVF_BITFIELD, true, M8, "8"),
    row(16, 1, 16, false, OVF_BITFIELD, true, M16, "16"),
    row(17, 2, 32, false, OVF_BITFIELD, true, M32, "32"),
    row(18, 0, 8, true, OVF_SIGNED, true, M8, "DISP8"),
    row(19, 1, 16, true, OVF_SIGNED, true, M16, "DISP16"),
    row(20, 2, 32, true, OVF_SIGNED, true, M32, "DISP32"),
};

// Null only above 20, the last index. Type 20 gives DISP32 and 21 gives null, but an unused number
// such as 3 gives a non-null empty row, so a null test alone does not show that a type is
// supported.
const xol_reloc_howto *i386::howto(unsigned type) {
  return type <= 20 ? &coff_i386_howto_table[type] : nullptr;
}

// Maps generic codes to rows by number. XOL_RELOC_32 takes row 6, dir32, rather than row 17, which
// has the same width and is reached by type number instead.
const xol_reloc_howto *coff_i386_reloc_type_lookup(xol *, xol_reloc_code code) {
  switch (code) {
    case XOL_RELOC_RVA: return &coff_i386_howto_table[7];
    case XOL_RELOC_32: return &coff_i386_howto_table[6];
    case XOL_RELOC_32_PCREL: return &coff_i386_howto_table[20];
    case XOL_RELOC_16: return &coff_i386_howto_table[16];
    case XOL_RELOC_8: return &coff_i386_howto_table[15];
    case XOL_RELOC_16_PCREL: return &coff_i386_howto_table[19];
    case XOL_RELOC_8_PCREL: return &coff_i386_howto_table[18];
    case XOL_RELOC_32_SECREL: return &coff_i386_howto_table[11];
    default:
      // A code without an i386 row trips the assertion; if that returns, the caller gets null and
      // must handle it.
      xol_assert("coff-i386", 578);
      return nullptr;
  }
}

const xol_reloc_howto *coff_i386_reloc_name_lookup(xol *d, const char *name) {
  return coff_x86_name_lookup<i386>(d, name);
}

const xol_reloc_howto *coff_i386_rtype_to_howto(xol *d, asection *sec, coff_internal_reloc *rel,
                                             xol_link_entry *h, internal_syment *sym,
                                             xol_vma *addend) {
  return coff_x86_howto_for_reloc<i386>(d, sec, rel, h, sym, addend);
}

bool coff_pe_i386_relocate_section(xol *out, xol_link_context *info, xol *input, asection *sec,
                                 unsigned char *contents, coff_internal_reloc *relocs,
                                 internal_syment *syms, asection **sections) {
  return coff_x86_relocate_section<i386>(out, info, input, sec, contents, relocs, syms,
                                          sections);
}

xol_reloc_status coff_i386_reloc(xol *d, xol_reloc_entry *reloc, asymbol *symbol, void *data,
                                asection *input_section, xol *output, char **message) {
  return coff_x86_reloc<i386>(d, reloc, symbol, data, input_section, output, message);
}

// Unlike its neighbours, this shared routine is not a template on i386, so nothing
// processor-specific reaches it.
bool coff_i386_is_local_label_name(xol *d, const char *name) {
  return coff_x86_is_local_label_name(d, name);
}

// Kept outside the back-end tables because those are const while this setting can change at run
// time: each table stores a pointer to its own variable, so changing one format leaves the other
// two alone. Long section names start enabled for both object formats and disabled for images.
uint32_t object_long_names = 1;
uint32_t big_long_names = 1;
uint32_t image_long_names = 0;

// constinit makes the compiler reject any initialiser that would have to run at startup, so the
// tables are complete before other static constructors can use them.
constinit const coff_backend_table object_backend =
    make_backend<i386, false, false>(&object_long_names);
constinit const coff_backend_table big_backend =
    make_backend<i386, false, true>(&big_long_names);
constinit const coff_backend_table image_backend =
    make_backend<i386, true, false>(&image_long_names);

}  // namespace

extern "C" {
// The ordinary and big-object vectors share the same template arguments and differ in name and
// back-end table; the image vector alone passes true. Each refers to its back end by address,
// which keeps the tables themselves private to this namespace.
XOL_API constinit const xol_target i386_pe_vec =
    make_pe_target<i386, false>("pe-i386", '_', &object_backend);
XOL_API constinit const xol_target i386_pe_big_vec =
    make_pe_target<i386, false>("pe-bigobj-i386", '_', &big_backend);
XOL_API constinit const xol_target i386_pei_vec =
    make_pe_target<i386, true>("pei-i386", '_', &image_backend);
}
