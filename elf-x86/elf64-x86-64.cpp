// The x86-64 ELF back end: relocation kinds and their lookups, shared by
// the x86-64, x32, L1OM and K1OM targets.
#include <strings.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "elf-x86/elf64-x86-64.h"

// Describes the x86-64 relocation types in one table and plugs them, with hooks for large common
// symbols, core notes and PLT symbol recovery, into the target vectors defined at the end. Lookups
// by type, by generic code and by name end in rows of that table, and x32 files get a row of their
// own for R_X86_64_32. Large common symbols are tracked through a section flag that the add, merge
// and common-section hooks share. A template builds a back-end table per target from a common set
// of hooks, and the vectors differ in class, machine, OS ABI and flavour.
#define M64 0xffffffffffffffffull
#define M32 0xffffffffull
#define GEN xol_elf_generic_reloc
// type, size code, bits, pc-relative, overflow, mask, routine, name
#define HOWTO(t, size, bits, pcrel, ovf, mask, fn, name) \
  {t, size, bits, 0, 0, ovf, 0, pcrel, 0, pcrel, mask, mask, fn, name}

extern "C" {

// The row order is part of the contract: types 0 to 42 sit at their own index, 250 and 251 follow
// at rows 43 and 44, and the x32 form of type 10 must stay last, because lookups reach it as
// X86_64_HOWTO_COUNT - 1. Size codes 0, 1, 2 and 4 go with fields of 8, 16, 32 and 64 bits. The
// two rows for type 10 differ in the overflow check alone.
constexpr xol_reloc_howto x86_64_howto_table[X86_64_HOWTO_COUNT] = {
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
// The lookup takes the types below 43 but R_X86_64_32 as their own rows.
static_assert([] {
  // Type 10 is left out because its row depends on the file's class and is chosen in
  // elf_x86_64_other_howto. A row inserted or dropped in the middle of this range stops the build
  // here instead of shifting every later type.
  for (unsigned i = 0; i <= 42; i++)
    if (i != 10 && x86_64_howto_table[i].type != i)
      return false;
  return true;
}());

}  // extern "C"

namespace {

// Pairs a generic relocation code with an ELF type number. It holds the type, not a table row, so
// that the file's class can still decide which row type 10 gets.
struct code_map_entry {
  xol_reloc_code code;
  unsigned char type;
};

// Searched from front to back by elf_x86_64_reloc_type_lookup. Type 38 has no generic code here,
// so it can be reached by number or by name but not by code.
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
// Types 0 to 42 without 38 make 42 entries, and the two vtable types bring the count to 44. A new
// pair needs this number raised as well.
static_assert(sizeof x86_reloc_code_map / sizeof x86_reloc_code_map[0] == 44);

}  // namespace

extern "C" {

// R_X86_64_32 (whose x32 form has the last row), the GNU vtable types and
// the unknown ones.
const xol_reloc_howto *elf_x86_64_other_howto(xol *d, unsigned int r_type) {
  // Rows past 42 no longer match their type numbers, so the vtable types are shifted: 250 - 250 +
  // 43 = 43 and 251 - 250 + 43 = 44. Adding a table row before them means changing the 43 here
  // too.
  unsigned int row;
  if (r_type == 10)
    row = _xol_x86_elf_is_elf32(d) ? X86_64_HOWTO_COUNT - 1 : 10;
  else if (r_type == 250 || r_type == 251)
    row = r_type - 250 + 43;
  else {
    // An unknown type is reported with the file and number and also sets the library error, so
    // callers need only pass the null pointer on as failure.
    _xol_error_handler(_("%pB: unsupported relocation type %#x"), d, r_type);
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  // Catches a table whose tail was reordered without adjusting the row arithmetic above. The
  // compile-time check covers the rows up to 42 alone.
  XOL_ASSERT(x86_64_howto_table[row].type == r_type);
  return &x86_64_howto_table[row];
}

// Fills in the howto of a relocation read from a file. The type is the low byte of the info word,
// so 0x50000000a gives type 10, which then resolves by the class of the file.
bool elf_x86_64_info_to_howto(xol *d, xol_reloc_entry *reloc, struct elf_host_rela *rela) {
  unsigned int r_type = (unsigned int)(rela->info & 0xff);
  const xol_reloc_howto *howto = elf_x86_64_rtype_to_howto(d, r_type);
  // Stored before the null test, so after a failed lookup the entry holds a null howto and the
  // false result must be honoured.
  reloc->howto = howto;
  if (howto == nullptr)
    return false;
  // A row of another type is reported through the assertion, a second time unless it is the
  // R_X86_64_NONE row. Neither report changes the result, which stays true once a row was found.
  if (howto->type != r_type) {
    xol_assert(__FILE__, __LINE__);
    if (howto != &x86_64_howto_table[0])
      xol_assert(__FILE__, __LINE__);
  }
  return true;
}

// Turns a generic code into a type by linear search and hands the type to the lookup by number, so
// XOL_RELOC_32 yields the last row for an x32 file and row 10 otherwise. A code outside the map
// gives null without an error being set here.
const xol_reloc_howto *elf_x86_64_reloc_type_lookup(xol *d, xol_reloc_code code) {
  for (const code_map_entry &e : x86_reloc_code_map)
    if (e.code == code)
      return elf_x86_64_rtype_to_howto(d, e.type);
  return nullptr;
}

const xol_reloc_howto *elf_x86_64_reloc_name_lookup(xol *d, const char *name) {
  // Must come before the loop: row 10 bears the same name as the last row and would be found
  // first, giving x32 files the unsigned overflow check instead of the bit-field one.
  if (_xol_x86_elf_is_elf32(d) && strcasecmp(name, "R_X86_64_32") == 0)
    return &x86_64_howto_table[X86_64_HOWTO_COUNT - 1];
  // Names are compared without regard to case, so "r_x86_64_pc32" finds row 2. The caller must
  // pass a real string, while rows without a name are passed over.
  for (const xol_reloc_howto &h : x86_64_howto_table)
    if (h.name && strcasecmp(h.name, name) == 0)
      return &h;
  return nullptr;
}

// Sorts dynamic relocations into classes by type number alone, after masking to the low byte.
// R_X86_64_RELATIVE and R_X86_64_RELATIVE64 share a class, and types not listed, such as
// R_X86_64_GLOB_DAT, count as normal.
int elf_x86_64_reloc_type_class_of(unsigned int r_type) {
  switch (r_type & 0xff) {
    case 5:
      return reloc_class_copy;
    case 7:
      return reloc_class_plt;
    case 8:
    case 38:
      return reloc_class_relative;
    case 37:
      return reloc_class_ifunc;
    default:
      return reloc_class_normal;
  }
}

}  // extern "C"

/* ------------------------------------------------------------------ */
/* Large common symbols, recognition hooks and core notes.             */

extern "C" {

// The symbol, its pointer and the section below refer to one another in a ring. All three have
// static storage, so the ring is made of constant addresses and needs no set-up call.
static asymbol large_com_symbol = {nullptr, "LARGE_COMMON", 0, SYF_SECTION_SYM,
                                   &_xol_elf_large_com_section, nullptr};
static asymbol *large_com_symbol_ptr = &large_com_symbol;

// A single shared section that stands for the large common index of a symbol table. It is its own
// output section, and other hooks recognise it by address, so it must not be copied. The
// LARGE_COMMON sections made for input files during a link are separate objects.
asection _xol_elf_large_com_section = {
    .name = "LARGE_COMMON",
    .id = 0,
    .flags = SF_IS_COMMON,
    .out_section = &_xol_elf_large_com_section,
    .symbol = &large_com_symbol,
    .symbol_slot = &large_com_symbol_ptr,
};

// Records architecture and machine for a file whose header was accepted. The result is true in
// each of these four hooks, so none of them turns a file away.
static bool elf64_x86_64_elf_object_p(xol *d) {
  xol_default_set_arch_mach(d, xol_arch_i386, 8);
  return true;
}

// x32 shares the architecture of the 64-bit hook above, and the machine number is what tells the
// two apart.
static bool elf32_x86_64_elf_object_p(xol *d) {
  xol_default_set_arch_mach(d, xol_arch_i386, 16);
  return true;
}

static bool elf64_l1om_elf_object_p(xol *d) {
  xol_default_set_arch_mach(d, xol_arch_l1om, 0x20);
  return true;
}

static bool elf64_k1om_elf_object_p(xol *d) {
  xol_default_set_arch_mach(d, xol_arch_k1om, 0x40);
  return true;
}

// Adjusts a symbol read from a file with the large common index. Its value becomes its size, the
// usual convention for common symbols in this library, and the global flag is dropped because
// membership of a common section takes its place. Other symbols are left as they are.
static void elf_x86_64_symbol_processing(xol *d, elf_symbol_record *sym) {
  if (sym->internal_elf_sym.shndx == SHN_HOST_X86_64_LCOMMON) {
    sym->symbol.section = &_xol_elf_large_com_section;
    sym->symbol.value = sym->internal_elf_sym.size;
    sym->symbol.flags &= ~SYF_GLOBAL;
  }
}

// The unwind tables, and the packed relative relocations (SHT_RELR) of
// current dynamic objects, which the generic reader does not know, become
// ordinary sections.
static bool elf_x86_64_section_from_shdr(xol *d, elf_host_shdr *hdr, const char *name,
                                         int index) {
  if (hdr->type != SHT_X86_64_UNWIND && hdr->type != SHT_RELR)
    return false;
  return _xol_elf_make_section_from_shdr(d, hdr, name, index);
}

// The way back from elf_x86_64_symbol_processing: the shared large common section maps to its
// special index. For other sections the result is false and the index is not written, so the
// caller must not read it then.
static bool elf_x86_64_elf_section_from_xol_section(xol *d, asection *sec, int *index) {
  if (sec != &_xol_elf_large_com_section)
    return false;
  *index = (int)SHN_HOST_X86_64_LCOMMON;
  return true;
}

static bool elf_x86_64_common_definition(elf_host_sym *sym) {
  return sym->shndx == SHN_HOST_COMMON || sym->shndx == SHN_HOST_X86_64_LCOMMON;
}

// The common test for largeness, read from the ELF header flags and not from the section name. A
// section without ELF private data counts as not large.
static bool section_is_large(asection *sec) {
  const elf_private_section_data *esd = elf_section_private(sec);
  return esd && (esd->header.flags & SHF_X86_64_LARGE) != 0;
}

// Has to agree with elf_x86_64_common_section below: both ask section_is_large, so the index
// written for a common symbol and the section it is placed in stay of the same kind.
static unsigned int elf_x86_64_common_section_index(asection *sec) {
  return section_is_large(sec) ? SHN_HOST_X86_64_LCOMMON : SHN_HOST_COMMON;
}

static asection *elf_x86_64_common_section(asection *sec) {
  return section_is_large(sec) ? &_xol_elf_large_com_section : xol_com_section_ptr;
}

// A symbol of the large common index lands in its input's LARGE_COMMON
// section (made, large, on first need), its size as its value.
static bool elf_x86_64_add_symbol_hook(xol *input, xol_link_context *, elf_host_sym *sym,
                                       const char **, uint32_t *, asection **psec,
                                       xol_vma *value) {
  // Symbols with other indexes go on unchanged, with success as the result, since false would
  // signal an error.
  if (sym->shndx != SHN_HOST_X86_64_LCOMMON)
    return true;
  // Looked up by name first, so that the large common symbols of one input share a single section
  // and only the first of them creates it.
  asection *lcomm = xol_get_section_by_name(input, "LARGE_COMMON");
  if (!lcomm) {
    lcomm = xol_make_section_with_flags(input, "LARGE_COMMON",
                                        SF_ALLOC | SF_IS_COMMON | SF_LINKER_CREATED);
    if (!lcomm || !elf_section_private(lcomm))
      return false;
    // This flag is what section_is_large looks at later. Without it the merge hook and the
    // common-section hooks would treat the new section as ordinary common.
    elf_section_private(lcomm)->header.flags |= SHF_X86_64_LARGE;
  }
  *psec = lcomm;
  *value = sym->size;
  return true;
}

// Two common definitions of one symbol, one large and one not: an ordinary
// common after a large one moves the symbol to the old input's COMMON; a
// large one after an ordinary one stays ordinary.
static bool elf_x86_64_merge_symbol(elf_link_entry *h, const elf_host_sym *sym, asection **psec,
                                    bool newdef, bool olddef, xol *oldxol,
                                    const asection *oldsec) {
  // Only a clash of two commons in different sections is of interest. If either side is a real
  // definition, or the new section is missing or not common, the general merging rules are left to
  // decide.
  if (h->root.kind != link_hash_common || newdef || olddef || !*psec ||
      !((*psec)->flags & SF_IS_COMMON) || *psec == oldsec)
    return true;
  // A null old section counts as ordinary. The kind of the old symbol comes from its section's
  // flag, whereas that of the new one comes from its section index.
  bool old_large = oldsec && section_is_large(const_cast<asection *>(oldsec));
  if (sym->shndx == SHN_HOST_COMMON && old_large) {
    // Here the old symbol was large and the new one is ordinary. The hash entry is moved to a
    // COMMON section of the old input, as that input still owns the entry. If the section cannot
    // be had, the entry stays where it was and the merge still succeeds.
    asection *common = xol_make_section_old_way(oldxol, "COMMON");
    if (common) {
      common->flags = SF_ALLOC;
      h->root.u.c.p->section = common;
    }
  } else if (sym->shndx == SHN_HOST_X86_64_LCOMMON && !old_large) {
    *psec = xol_com_section_ptr;
  }
  return true;
}

// One more program header for each of .lrodata and .ldata that is loaded:
// the large sections live in segments of their own.
static int elf_x86_64_additional_program_headers(xol *d, xol_link_context *) {
  int count = 0;
  for (const char *name : {".lrodata", ".ldata"}) {
    asection *s = xol_get_section_by_name(d, name);
    if (s && (s->flags & SF_LOAD))
      count++;
  }
  return count;
}


// Linux NT_PRSTATUS and NT_PRPSINFO layouts of x86-64 and x32.
struct x86_64_note_layout {
  unsigned prstatus_size, pr_pid, pr_reg;
  unsigned psinfo_size, ps_pid, ps_fname, ps_args;
};
// Offsets and sizes are in bytes and must fit together. In the 64-bit layout the registers end at
// 112 + 216 = 328 of 336, and the arguments at 56 + 80 = 136, the full size. For x32 the same sums
// are 72 + 216 = 288 of 296 and 44 + 80 = 124.
static const x86_64_note_layout note64 = {336, 32, 112, 136, 24, 40, 56};
static const x86_64_note_layout notex32 = {296, 24, 72, 124, 12, 28, 44};
static const unsigned kPrCursig = 12, kRegSize = 216, kFnameSize = 16, kArgsSize = 80;

static bool elf_x86_64_grok_prstatus(xol *d, elf_host_note *note) {
  const x86_64_note_layout *l;
  // The note size alone selects the layout, and it has to match exactly. Any other size returns
  // false before a byte of the note is read, which keeps the fixed offsets below within the data.
  if (note->descsz == note64.prstatus_size)
    l = &note64;
  else if (note->descsz == notex32.prstatus_size)
    l = &notex32;
  else
    return false;
  elf_core_data *core = elf_private(d)->core_part;
  if (!core || !note->descdata)
    return false;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(note->descdata);
  core->signal = (int32_t)xol_getl16(p + kPrCursig);
  core->lwpid = (int32_t)xol_getl32(p + l->pr_pid);
  // The registers are given as a place in the file, not as a copy. For a 64-bit note whose data
  // begins at file offset 512, the .reg section starts at 512 + 112 = 624 and covers 216 bytes.
  return _xol_elfcore_make_pseudosection(d, ".reg", kRegSize,
                                         (xol_file_ptr)(note->descpos + l->pr_reg));
}

// Takes the process number, program name and argument line from the note, choosing the layout by
// exact size as in elf_x86_64_grok_prstatus.
static bool elf_x86_64_grok_psinfo(xol *d, elf_host_note *note) {
  const x86_64_note_layout *l;
  if (note->descsz == note64.psinfo_size)
    l = &note64;
  else if (note->descsz == notex32.psinfo_size)
    l = &notex32;
  else
    return false;
  elf_core_data *core = elf_private(d)->core_part;
  if (!core || !note->descdata)
    return false;
  const char *p = note->descdata;
  core->pid = (int32_t)xol_getl32(p + l->ps_pid);
  // The lengths are passed as limits because a name or argument line that fills its field has no
  // terminating zero in the note.
  core->program = _xol_elfcore_strndup(d, p + l->ps_fname, kFnameSize);
  core->command = _xol_elfcore_strndup(d, p + l->ps_args, kArgsSize);
  // One trailing blank of the arguments goes.
  if (core->command) {
    // The copy is shortened in place, so "ls -l " becomes "ls -l", and of two trailing blanks one
    // remains. The length test keeps an empty string from being indexed at -1.
    size_t n = std::strlen(core->command);
    if (n > 0 && core->command[n - 1] == ' ')
      core->command[n - 1] = '\0';
  }
  return true;
}

// Builds a note that the two readers above can take apart again. The variable arguments depend on
// the type: program name and argument line for NT_PRPSINFO, then for NT_PRSTATUS a long process
// number, an int signal and a pointer to the registers. They must be passed with exactly these
// types. Any other note type returns null and leaves the buffer alone.
static char *elf_x86_64_write_core_note(xol *d, char *buf, int *bufsiz, int note_type, ...) {
  const x86_64_note_layout *l = _xol_x86_elf_is_elf32(d) ? &notex32 : &note64;
  va_list ap;
  va_start(ap, note_type);
  char *result = nullptr;
  if (note_type == (int)NT_PRPSINFO) {
    const char *fname = va_arg(ap, const char *);
    const char *args = va_arg(ap, const char *);
    // Sized for the larger, 64-bit layout, while x32 writes out the first 124 bytes. Clearing it
    // first keeps stray stack contents out of the fields that are not filled.
    unsigned char data[136] = {};
    if (fname)
      std::strncpy(reinterpret_cast<char *>(data + l->ps_fname), fname, kFnameSize);
    if (args)
      std::strncpy(reinterpret_cast<char *>(data + l->ps_args), args, kArgsSize);
    result = elfcore_write_note(d, buf, bufsiz, "CORE", note_type, data, (int)l->psinfo_size);
  } else if (note_type == (int)NT_PRSTATUS) {
    long pid = va_arg(ap, long);
    int cursig = va_arg(ap, int);
    const void *gregs = va_arg(ap, const void *);
    unsigned char data[336] = {};
    xol_putl16((uint64_t)cursig, data + kPrCursig);
    xol_putl32((uint64_t)pid, data + l->pr_pid);
    // With a null pointer the register area stays zero. Otherwise the pointer must lead to at
    // least 216 readable bytes.
    if (gregs)
      std::memcpy(data + l->pr_reg, gregs, kRegSize);
    result = elfcore_write_note(d, buf, bufsiz, "CORE", note_type, data, (int)l->prstatus_size);
  }
  va_end(ap);
  return result;
}

// Inputs of another ELF class (x32 and x86-64) never mix.
static bool elf_x86_64_relocs_compatible(const xol_target *input, const xol_target *output) {
  const elf_backend_table *a = static_cast<const elf_backend_table *>(input->backend_table);
  const elf_backend_table *b = static_cast<const elf_backend_table *>(output->backend_table);
  // The order of the tests matters: the table pointers above were merely cast, and they are
  // followed only after both targets have proved to be ELF and both pointers non-null.
  if (input->file_flavour != xol_target_elf_flavour ||
      output->file_flavour != xol_target_elf_flavour || !a || !b ||
      a->class_size_info->class_byte != b->class_size_info->class_byte)
    return false;
  return _xol_elf_relocs_compatible(input, output);
}

// The Solaris flavour's special-section copier: the generic copying applies.
static bool elf64_x86_64_copy_solaris_special_section_fields(const xol *input, xol *output,
                                                             const elf_host_shdr *isection,
                                                             elf_host_shdr *osection) {
  return false;
}

}  // extern "C"

/* ------------------------------------------------------------------ */
/* Synthetic "@plt" symbols: PLT layouts as the recogniser sees them.   */

namespace {

}  // namespace

// Walks the candidate PLT sections, recognises the layout of each from its code bytes, and records
// how to find the GOT reference in its entries. The recorded sections and the total entry count
// then go to the shared x86 routine that makes the symbols. The result is 0 when the file is
// neither executable nor dynamic or has no dynamic symbols, and -1 when the size of the dynamic
// relocations cannot be had.
extern "C" long elf_x86_64_get_synthetic_symtab(xol *d, long symcount, asymbol **syms,
                                                long dynsymcount, asymbol **dynsyms,
                                                asymbol **ret) {
  *ret = nullptr;
  if (!(d->file_flags & (XF_EXECUTABLE | XF_DYNAMIC)) || dynsymcount <= 0)
    return 0;
  long relsize = d->target->dynreloc_size(d);
  if (relsize <= 0)
    return -1;

  // The row with a null name ends the loop. Only .plt starts as X86_PLT_UNKNOWN and is therefore
  // tried against the lazy layouts; the other sections go straight to the non-lazy ones.
  x86_plt_section_info plts[] = {
      {".plt", nullptr, nullptr, X86_PLT_UNKNOWN, 0, 0, 0, 0},
      {".plt.got", nullptr, nullptr, 0, 0, 0, 0, 0},
      {".plt.sec", nullptr, nullptr, X86_PLT_SECOND, 0, 0, 0, 0},
      {".plt.bnd", nullptr, nullptr, X86_PLT_SECOND, 0, 0, 0, 0},
      {nullptr, nullptr, nullptr, 0, 0, 0, 0, 0},
  };
  const bool elf64 = !_xol_x86_elf_is_elf32(d);
  const x86_lazy_plt_layout *lazy = &x86_64_lazy_layout;
  const x86_non_lazy_plt_layout *non_lazy = &x86_64_non_lazy_layout;
  const x86_lazy_plt_layout *lazy_ibt = elf64 ? &x86_64_lazy_ibt_layout : &x32_lazy_ibt_layout;
  const x86_non_lazy_plt_layout *non_lazy_ibt =
      elf64 ? &x86_64_non_lazy_ibt_layout : &x32_non_lazy_ibt_layout;
  long count = 0;

  for (x86_plt_section_info *p = plts; p->section_name; p++) {
    asection *sec = xol_get_section_by_name(d, p->section_name);
    bool stop = false;
    // A null buffer skips just this section, whereas the stop flag ends the search, and the
    // sections recorded up to then are still passed on.
    unsigned char *b = _xol_x86_read_plt(d, sec, &stop);
    if (stop)
      break;
    if (!b)
      continue;
    const xol_size_type size = sec->size;
    // The value -2 marks a section that no layout has matched yet. It triggers the non-lazy tests
    // after the lazy ones, and after those the section is dropped.
    int kind = -2;
    uint32_t got_field = 0, entry_size = 0, insn = 0;
    uint64_t entries = 0;
    // Two entries are the least that can be examined, since the tests read the header entry PLT0
    // and the first real entry after it.
    if (p->kind == X86_PLT_UNKNOWN && size >= 2 * (xol_size_type)lazy->entry_size) {
      // ld.lld writes IBT PLTs in the shape of the other class: plain PLT0,
      // entries without the BND prefix, calls through .plt.sec.
      const x86_lazy_plt_layout *other_ibt = elf64 ? &x32_lazy_ibt_layout : &x86_64_lazy_ibt_layout;
      // Only opcode bytes are compared, because the GOT displacements are filled in at link time
      // and differ from file to file. PLT0 starts with a two-byte opcode and a four-byte
      // displacement, so bytes 6 and 7 are the opcode of its second instruction. This test must
      // precede the plain lazy one, which has the same PLT0 condition and would otherwise claim
      // the section.
      if (std::memcmp(b, lazy->plt0_template, lazy->plt0_got1_field) == 0 && b[6] == lazy->plt0_template[6] &&
          b[7] == lazy->plt0_template[7] &&
          std::memcmp(b + other_ibt->entry_size, other_ibt->entry_template, other_ibt->entry_got_field) == 0) {
        kind = X86_PLT_LAZY | X86_PLT_SECOND;
        got_field = other_ibt->entry_got_field;
        entry_size = other_ibt->entry_size;
        insn = other_ibt->entry_got_insn_size;
        // The calls go through the second PLT, whose own section supplies the entries. Counting
        // them here too would give each function two symbols.
        entries = 0;
      } else if (std::memcmp(b, lazy->plt0_template, lazy->plt0_got1_field) == 0 &&
                 b[6] == lazy->plt0_template[6] && b[7] == lazy->plt0_template[7]) {
        kind = X86_PLT_LAZY;
        got_field = lazy->entry_got_field;
        entry_size = lazy->entry_size;
        insn = lazy->entry_got_insn_size;
        // PLT0 belongs to no function and is taken off. With 16-byte entries, a section of 96
        // bytes gives 96 / 16 - 1 = 5.
        entries = size / entry_size - 1;
      } else if (b[0] == 0xff && b[1] == 0x35 && b[6] == 0xf2 && b[7] == 0xff &&
                 b[8] == 0x25) {
        kind = X86_PLT_LAZY | X86_PLT_SECOND;
        // The IBT and BND layouts share this PLT0, a push followed by a jump with the F2 prefix,
        // so the first real entry has to decide. Whatever is not IBT is taken as BND.
        lazy = std::memcmp(b + lazy_ibt->entry_size, lazy_ibt->entry_template, lazy_ibt->entry_got_field) == 0
                   ? lazy_ibt
                   : &x86_64_lazy_bnd_layout;
        got_field = lazy->entry_got_field;
        entry_size = lazy->entry_size;
        insn = lazy->entry_got_insn_size;
        entries = 0;
      }
    }
    if (kind == -2) {
      const x86_non_lazy_plt_layout *match = nullptr;
      int k = 0;
      // Each size test comes first so that the comparison cannot run past the end of a short
      // section. As with the lazy layouts, the bytes compared stop where the GOT displacement
      // begins.
      if (size >= non_lazy->entry_size &&
          std::memcmp(b, non_lazy->entry_template, non_lazy->entry_got_field) == 0) {
        match = non_lazy;
        k = 0;
      } else if (size >= 8 && b[0] == 0xf2 && b[1] == 0xff && b[2] == 0x25) {
        match = &x86_64_non_lazy_bnd_layout;
        k = X86_PLT_SECOND;
      } else if (size >= non_lazy_ibt->entry_size &&
                 std::memcmp(b, non_lazy_ibt->entry_template, non_lazy_ibt->entry_got_field) == 0) {
        match = non_lazy_ibt;
        k = X86_PLT_SECOND;
      } else if (const x86_non_lazy_plt_layout *other =
                     elf64 ? &x32_non_lazy_ibt_layout : &x86_64_non_lazy_ibt_layout;
                 size >= other->entry_size &&
                 std::memcmp(b, other->entry_template, other->entry_got_field) == 0) {
        match = other;
        k = X86_PLT_SECOND;
      }
      if (match) {
        non_lazy = match;
        kind = k;
        got_field = match->entry_got_field;
        entry_size = match->entry_size;
        insn = match->entry_got_insn_size;
        // No header entry is taken off here, as non-lazy sections begin with a real entry. With
        // 8-byte entries, 48 bytes give 6, and a partial entry at the end is ignored.
        entries = size / entry_size;
      }
    }
    if (kind == -2) {
      // The buffer belongs to this function until it is stored in the table below, so an
      // unrecognised section has to release it here. Its table row keeps a null section and
      // buffer.
      free(b);
      continue;
    }
    p->section = sec;
    p->bytes = b;
    p->kind = kind;
    p->got_field = got_field;
    p->entry_size = entry_size;
    p->got_insn_size = insn;
    p->entries = entries;
    count += (long)entries;
  }
  return _xol_x86_elf_get_synthetic_symtab(d, count, relsize, 0, plts, dynsyms, ret);
}

/* ------------------------------------------------------------------ */
/* Back-end tables and target vectors.                                 */

namespace {

// Derives the prefix length from the literal, 5 for ".lbss", so name must be a string literal and
// not a pointer. The large flag is added for each entry, which makes these sections pass
// section_is_large.
#define LARGE(name, type, flags) \
  {name, sizeof(name) - 1, -2, type, SHF_X86_64_LARGE | (flags)}
const elf_special_section x86_64_special_sections[] = {
    LARGE(".gnu.linkonce.lb", SHT_NOBITS, SHF_ALLOC | SHF_WRITE),
    LARGE(".gnu.linkonce.lr", SHT_PROGBITS, SHF_ALLOC),
    LARGE(".gnu.linkonce.lt", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR),
    LARGE(".lbss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE),
    LARGE(".ldata", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE),
    LARGE(".lrodata", SHT_PROGBITS, SHF_ALLOC),
    {nullptr, 0, 0, 0, 0},
};
#undef LARGE

constexpr uint32_t kX86_64BackendFlags = 0x73e86f8u;
constexpr uint32_t ELFOSABI_CLOUDABI = 17;
constexpr uint32_t OS_FLAVOUR_SOLARIS = 2;

// Starts from the generic table of the given class and replaces what x86-64 does differently.
// Being constexpr, it lets the tables below be built at compile time. A hook set here reaches all
// the targets, so one meant for a single target needs a condition like the Solaris one at the end.
template <unsigned Bits>
constexpr elf_backend_table x86_64_backend(uint32_t machine, uint32_t arch,
                                           bool (*object_p)(xol *), uint32_t os_abi,
                                           uint32_t os_flavour) {
  elf_backend_table b = xol_elf_default_backend_table<Bits>();
  b.target_arch = arch;
  b.target_kind = X86_64_ELF_DATA;
  b.machine_code = machine;
  b.os_abi = os_abi;
  b.os_flavour = os_flavour;
  b.max_page_size = b.min_page_size = b.common_page_size = b.relro_page_size = 0x1000;
  b.backend_flag_bits = kX86_64BackendFlags;
  b.info_to_howto = elf_x86_64_info_to_howto;
  // x86-64 relocations carry explicit addends, so there is a converter for the RELA form and none
  // for REL.
  b.info_to_howto_rel = nullptr;
  b.object_p_hook = object_p;
  b.symbol_processing = elf_x86_64_symbol_processing;
  b.section_from_shdr = elf_x86_64_section_from_shdr;
  b.section_from_xol_section = elf_x86_64_elf_section_from_xol_section;
  b.reloc_type_class = elf_x86_64_reloc_type_class;
  b.grok_prstatus = elf_x86_64_grok_prstatus;
  b.grok_psinfo = elf_x86_64_grok_psinfo;
  b.write_core_note = elf_x86_64_write_core_note;
  b.common_definition = elf_x86_64_common_definition;
  b.common_section_index = elf_x86_64_common_section_index;
  b.common_section = elf_x86_64_common_section;
  b.relocs_compatible = elf_x86_64_relocs_compatible;
  b.add_symbol_hook = elf_x86_64_add_symbol_hook;
  b.merge_symbol = elf_x86_64_merge_symbol;
  b.additional_program_headers = elf_x86_64_additional_program_headers;
  b.special_sections = x86_64_special_sections;
  // Room for the three reserved 8-byte slots at the start of the GOT, the same for x32, whose GOT
  // entries are also 8 bytes wide.
  b.got_reserved_bytes = 24;
  b.create_dynamic_sections = _xol_elf_create_dynamic_sections;
  b.omit_section_dynsym = _xol_elf_omit_section_dynsym_all;
  b.init_index_section = _xol_elf_init_1_index_section;
  b.check_relocs = elf_x86_64_check_relocs;
  b.adjust_dynamic_symbol = _xol_x86_elf_adjust_dynamic_symbol;
  b.always_size_sections = _xol_x86_elf_always_size_sections;
  b.size_dynamic_sections = _xol_x86_elf_size_dynamic_sections;
  b.relocate_section = elf_x86_64_relocate_section;
  b.finish_dynamic_symbol = elf_x86_64_finish_dynamic_symbol;
  b.finish_dynamic_sections = elf_x86_64_finish_dynamic_sections;
  b.output_arch_local_syms = elf_x86_64_output_arch_local_syms;
  b.hide_symbol = _xol_x86_elf_hide_symbol;
  b.hash_symbol = _xol_x86_elf_hash_symbol;
  b.copy_indirect_symbol = _xol_x86_elf_copy_indirect_symbol;
  b.fixup_symbol = _xol_x86_elf_fixup_symbol;
  b.merge_symbol_attribute = _xol_x86_elf_merge_symbol_attribute;
  b.gc_mark_hook = _xol_x86_elf_gc_mark_hook;
  b.parse_gnu_properties = _xol_x86_elf_parse_gnu_properties;
  b.merge_gnu_properties = _xol_x86_elf_merge_gnu_properties;
  b.link_fixup_gnu_properties = _xol_x86_elf_link_fixup_gnu_properties;
  b.link_setup_gnu_properties = elf_x86_64_link_setup_gnu_properties;
  if (os_flavour == OS_FLAVOUR_SOLARIS)
    b.special_section_fields_hook = elf64_x86_64_copy_solaris_special_section_fields;
  return b;
}

// Functions that are chosen per target vector and not through the back-end table. Members not
// named here keep their zero value from the initialiser.
constexpr elf_vector_overrides x86_64_overrides() {
  elf_vector_overrides ov{};
  ov.start_object = _xol_x86_elf_mkobject;
  ov.howto_by_code = elf_x86_64_reloc_type_lookup;
  ov.howto_by_name = elf_x86_64_reloc_name_lookup;
  ov.synthetic_symbols = elf_x86_64_get_synthetic_symtab;
  ov.new_link_table = _xol_x86_elf_link_hash_table_create;
  ov.add_link_symbols = xol_elf_link_add_symbols;
  ov.link_final = xol_elf_final_link;
  ov.collect_garbage = xol_elf_gc_sections;
  ov.make_start_stop = xol_elf_define_start_stop;
  ov.check_link_relocs = _xol_x86_elf_link_check_relocs;
  return ov;
}

// With constinit the build fails if a table cannot be made at compile time, so the vectors that
// point to these tables never see one before it is filled.
constinit elf_backend_table x86_64_be =
    x86_64_backend<64>(EM_X86_64, xol_arch_i386, elf64_x86_64_elf_object_p, 0, 0);
constinit elf_backend_table x86_64_fbsd_be =
    x86_64_backend<64>(EM_X86_64, xol_arch_i386, elf64_x86_64_elf_object_p, ELFOSABI_FREEBSD, 0);
constinit elf_backend_table x86_64_sol2_be = x86_64_backend<64>(
    EM_X86_64, xol_arch_i386, elf64_x86_64_elf_object_p, 0, OS_FLAVOUR_SOLARIS);
constinit elf_backend_table x86_64_cloudabi_be = x86_64_backend<64>(
    EM_X86_64, xol_arch_i386, elf64_x86_64_elf_object_p, ELFOSABI_CLOUDABI, 0);
// Same machine code and architecture as the 64-bit tables but with the 32-bit class. That class
// byte is what makes elf_x86_64_relocs_compatible refuse to mix the two.
constinit elf_backend_table x32_be =
    x86_64_backend<32>(EM_X86_64, xol_arch_i386, elf32_x86_64_elf_object_p, 0, 0);
constinit elf_backend_table l1om_be =
    x86_64_backend<64>(EM_L1OM, xol_arch_l1om, elf64_l1om_elf_object_p, 0, 0);
constinit elf_backend_table l1om_fbsd_be =
    x86_64_backend<64>(EM_L1OM, xol_arch_l1om, elf64_l1om_elf_object_p, ELFOSABI_FREEBSD, 0);
constinit elf_backend_table k1om_be =
    x86_64_backend<64>(EM_K1OM, xol_arch_k1om, elf64_k1om_elf_object_p, 0, 0);
constinit elf_backend_table k1om_fbsd_be =
    x86_64_backend<64>(EM_K1OM, xol_arch_k1om, elf64_k1om_elf_object_p, ELFOSABI_FREEBSD, 0);

constexpr elf_vector_overrides x86_64_ov = x86_64_overrides();

}  // namespace

// Takes the address of the back-end table, so be must name an object with static storage, not a
// temporary. The override set is the same for each vector.
#define X86_VEC(bits, vec, name, rank, be)                                            \
  extern "C" XOL_API constinit const xol_target vec = xol_make_elf_target<bits>(      \
      name, XOL_ENDIAN_LITTLE, rank, &be, nullptr, x86_64_ov)

// In this list the targets whose table names an OS ABI have rank 0 and those with OS ABI 0 have
// rank 1, the Solaris one included. The bits argument must match the class its table was built
// with, as for x32, where both are 32.
X86_VEC(64, x86_64_elf64_vec, "elf64-x86-64", 1, x86_64_be);
X86_VEC(64, x86_64_elf64_fbsd_vec, "elf64-x86-64-freebsd", 0, x86_64_fbsd_be);
X86_VEC(64, x86_64_elf64_sol2_vec, "elf64-x86-64-sol2", 1, x86_64_sol2_be);
X86_VEC(64, x86_64_elf64_cloudabi_vec, "elf64-x86-64-cloudabi", 0, x86_64_cloudabi_be);
X86_VEC(32, x86_64_elf32_vec, "elf32-x86-64", 1, x32_be);
X86_VEC(64, l1om_elf64_vec, "elf64-l1om", 1, l1om_be);
X86_VEC(64, l1om_elf64_fbsd_vec, "elf64-l1om-freebsd", 0, l1om_fbsd_be);
X86_VEC(64, k1om_elf64_vec, "elf64-k1om", 1, k1om_be);
X86_VEC(64, k1om_elf64_fbsd_vec, "elf64-k1om-freebsd", 0, k1om_fbsd_be);
