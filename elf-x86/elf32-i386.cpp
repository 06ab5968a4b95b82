// The i386 ELF back end: relocation kinds and their lookups, shared by the
// i386 targets (with their flavours) and IAMCU.  All i386 relocations are
// REL: the addend sits in the section contents.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "elfxx-x86.h"
#include "elf-x86/elf32-i386-link.h"

// Supplies the i386 ELF back end as data plus the callbacks that data points to. A relocation can
// be looked up by the number in an object file, by a generic code or by name, and each route ends
// at an entry of one howto table. Further callbacks find the entries of the procedure linkage
// tables for synthetic symbols and read process state from core notes. At the end, one constexpr
// builder collects the callbacks into a back-end table per flavour, and each target vector pairs
// such a table with a shared set of overrides. The tables are built at compile time, so no
// start-up order matters.
#define M32 0xffffffffull
#define GEN xol_elf_generic_reloc
// type, size code, bits, pc-relative, overflow, addend in contents, mask,
// routine, name
#define HOWTO(t, size, bits, pcrel, ovf, inpl, mask, fn, name) \
  {t, size, bits, 0, 0, ovf, 0, pcrel, inpl, pcrel, mask, mask, fn, name}

extern "C" {

// Rows run in order of type but with gaps (11 to 13, 24 to 31, 44 to 249), so a type is not an
// index: R_386_TLS_TPOFF is type 14 yet sits at index 11. Go through elf_i386_rtype_to_howto
// rather than subscripting with a type. The size code is 0 for 8 bits, 1 for 16 and 2 for 32.
// R_386_TLS_DESC_CALL has zero bits and a zero mask because it only marks an instruction and
// patches no field.
const xol_reloc_howto i386_howto_table[I386_HOWTO_COUNT] = {
    HOWTO(0, 3, 0, 0, OVF_NONE, 1, 0, GEN, "R_386_NONE"),
    HOWTO(1, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_32"),
    HOWTO(2, 2, 32, 1, OVF_BITFIELD, 1, M32, GEN, "R_386_PC32"),
    HOWTO(3, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_GOT32"),
    HOWTO(4, 2, 32, 1, OVF_BITFIELD, 1, M32, GEN, "R_386_PLT32"),
    HOWTO(5, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_COPY"),
    HOWTO(6, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_GLOB_DAT"),
    HOWTO(7, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_JUMP_SLOT"),
    HOWTO(8, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_RELATIVE"),
    HOWTO(9, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_GOTOFF"),
    HOWTO(10, 2, 32, 1, OVF_BITFIELD, 1, M32, GEN, "R_386_GOTPC"),
    HOWTO(14, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_TLS_TPOFF"),
    HOWTO(15, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_TLS_IE"),
    HOWTO(16, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_TLS_GOTIE"),
    HOWTO(17, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_TLS_LE"),
    HOWTO(18, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_TLS_GD"),
    HOWTO(19, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_TLS_LDM"),
    HOWTO(20, 1, 16, 0, OVF_BITFIELD, 1, 0xffff, GEN, "R_386_16"),
    HOWTO(21, 1, 16, 1, OVF_BITFIELD, 1, 0xffff, GEN, "R_386_PC16"),
    HOWTO(22, 0, 8, 0, OVF_BITFIELD, 1, 0xff, GEN, "R_386_8"),
    HOWTO(23, 0, 8, 1, OVF_SIGNED, 1, 0xff, GEN, "R_386_PC8"),
    HOWTO(32, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_TLS_LDO_32"),
    HOWTO(33, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_TLS_IE_32"),
    HOWTO(34, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_TLS_LE_32"),
    HOWTO(35, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_TLS_DTPMOD32"),
    HOWTO(36, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_TLS_DTPOFF32"),
    HOWTO(37, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_TLS_TPOFF32"),
    HOWTO(38, 2, 32, 0, OVF_UNSIGNED, 1, M32, GEN, "R_386_SIZE32"),
    HOWTO(39, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_TLS_GOTDESC"),
    HOWTO(40, 0, 0, 0, OVF_NONE, 0, 0, GEN, "R_386_TLS_DESC_CALL"),
    HOWTO(41, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_TLS_DESC"),
    HOWTO(42, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_IRELATIVE"),
    HOWTO(43, 2, 32, 0, OVF_BITFIELD, 1, M32, GEN, "R_386_GOT32X"),
    HOWTO(250, 2, 0, 0, OVF_NONE, 0, 0, nullptr, "R_386_GNU_VTINHERIT"),
    HOWTO(251, 2, 0, 0, OVF_NONE, 0, 0, _xol_elf_rel_vtable_reloc_fn, "R_386_GNU_VTENTRY"),
};

}  // extern "C"

namespace {

// Pairs a generic relocation code with an i386 type number. The type fits in one byte, as it does
// in an ELF32 relocation, the largest used being 251.
struct code_map_entry {
  xol_reloc_code code;
  unsigned char type;
};

// Searched from the top by elf_i386_reloc_type_lookup, so order matters only if a code appears
// twice. Two codes may share a type: XOL_RELOC_32 and XOL_RELOC_CTOR both give type 1.
const code_map_entry i386_reloc_code_map[] = {
    {XOL_RELOC_NONE, 0},
    {XOL_RELOC_32, 1},
    {XOL_RELOC_CTOR, 1},
    {XOL_RELOC_32_PCREL, 2},
    {XOL_RELOC_386_GOT32, 3},
    {XOL_RELOC_386_PLT32, 4},
    {XOL_RELOC_386_COPY, 5},
    {XOL_RELOC_386_GLOB_DAT, 6},
    {XOL_RELOC_386_JUMP_SLOT, 7},
    {XOL_RELOC_386_RELATIVE, 8},
    {XOL_RELOC_386_GOTOFF, 9},
    {XOL_RELOC_386_GOTPC, 10},
    {XOL_RELOC_386_TLS_TPOFF, 14},
    {XOL_RELOC_386_TLS_IE, 15},
    {XOL_RELOC_386_TLS_GOTIE, 16},
    {XOL_RELOC_386_TLS_LE, 17},
    {XOL_RELOC_386_TLS_GD, 18},
    {XOL_RELOC_386_TLS_LDM, 19},
    {XOL_RELOC_16, 20},
    {XOL_RELOC_16_PCREL, 21},
    {XOL_RELOC_8, 22},
    {XOL_RELOC_8_PCREL, 23},
    {XOL_RELOC_386_TLS_LDO_32, 32},
    {XOL_RELOC_386_TLS_IE_32, 33},
    {XOL_RELOC_386_TLS_LE_32, 34},
    {XOL_RELOC_386_TLS_DTPMOD32, 35},
    {XOL_RELOC_386_TLS_DTPOFF32, 36},
    {XOL_RELOC_386_TLS_TPOFF32, 37},
    {XOL_RELOC_SIZE32, 38},
    {XOL_RELOC_386_TLS_GOTDESC, 39},
    {XOL_RELOC_386_TLS_DESC_CALL, 40},
    {XOL_RELOC_386_TLS_DESC, 41},
    {XOL_RELOC_386_IRELATIVE, 42},
    {XOL_RELOC_386_GOT32X, 43},
    {XOL_RELOC_VTABLE_INHERIT, 250},
    {XOL_RELOC_VTABLE_ENTRY, 251},
};
// The 35 howto rows plus the second code for type 1 make 36. Adding or dropping a mapping must
// change this number too.
static_assert(sizeof i386_reloc_code_map / sizeof i386_reloc_code_map[0] == 36);

}  // namespace

extern "C" {

// An ELF32 info word keeps the type in its low 8 bits and the symbol index above them, so info
// 0x702 means type 2 against symbol 7. On an unknown type the howto is left null as well as false
// being returned, so a caller must not use the entry after a failure.
bool elf_i386_info_to_howto_rel(xol *d, xol_reloc_entry *reloc, struct elf_host_rela *rel) {
  unsigned int r_type = (unsigned int)(rel->info & 0xff);
  const xol_reloc_howto *howto = elf_i386_rtype_to_howto(r_type);
  reloc->howto = howto;
  if (howto == nullptr) {
    _xol_error_handler(_("%pB: unsupported relocation type %#x"), d, r_type);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  return true;
}

// Takes two steps, code to type and then type to howto, so the map needs no pointers into the
// howto table. A code outside the map is reported and sets the error, unlike an unknown name in
// elf_i386_reloc_name_lookup, which just yields null.
const xol_reloc_howto *elf_i386_reloc_type_lookup(xol *d, xol_reloc_code code) {
  for (const code_map_entry &e : i386_reloc_code_map)
    if (e.code == code)
      return elf_i386_rtype_to_howto(e.type);
  _xol_error_handler(_("%pB: unsupported relocation type: %#x"), d, (unsigned int)code);
  xol_set_error(xol_error_bad_value);
  return nullptr;
}

// Ignores case, so "r_386_pc32" finds R_386_PC32. Rows without a name are skipped before the
// comparison, since strcasecmp can't take a null pointer.
const xol_reloc_howto *elf_i386_reloc_name_lookup(xol *d, const char *name) {
  for (const xol_reloc_howto &h : i386_howto_table)
    if (h.name && strcasecmp(h.name, name) == 0)
      return &h;
  return nullptr;
}

// Names starting with .X count as local in addition to those the generic ELF test accepts. The
// second character is read only after a leading dot, so an empty name is not read past its end.
bool elf_i386_is_local_label_name(xol *d, const char *name) {
  if (name[0] == '.' && name[1] == 'X')
    return true;
  return _xol_elf_is_local_label_name(d, name);
}

// Masks its argument, so a whole info word may be passed as well as a bare type;
// elf_i386_reloc_type_class relies on that. Types without a case of their own, R_386_GLOB_DAT (6)
// among them, are normal.
int elf_i386_reloc_type_class_of(unsigned int r_type) {
  switch (r_type & 0xff) {
    case 8:
      return reloc_class_relative;
    case 42:
      return reloc_class_ifunc;
    case 5:
      return reloc_class_copy;
    case 7:
      return reloc_class_plt;
    default:
      return reloc_class_normal;
  }
}

}  // extern "C"

/* ------------------------------------------------------------------ */
/* Synthetic "@plt" symbols.                                           */

namespace {

}  // namespace

// Identifies the layout of each PLT section by comparing its first bytes with the known templates,
// fills in the matching plts row, and leaves the making of the symbols to the shared x86 routine.
// Returns 0 when the file can have no such symbols and -1 when the size of the dynamic relocations
// can't be had; *ret is null in both cases.
extern "C" long elf_i386_get_synthetic_symtab(xol *d, long symcount, asymbol **syms,
                                              long dynsymcount, asymbol **dynsyms,
                                              asymbol **ret) {
  *ret = nullptr;
  // Only .plt starts as X86_PLT_UNKNOWN, which is what lets it be tested for a lazy layout below.
  // The row with a null name ends the loop and must stay last.
  x86_plt_section_info plts[] = {
      {".plt", nullptr, nullptr, X86_PLT_UNKNOWN, 0, 0, 0, 0},
      {".plt.got", nullptr, nullptr, 0, 0, 0, 0, 0},
      {".plt.sec", nullptr, nullptr, X86_PLT_SECOND, 0, 0, 0, 0},
      {nullptr, nullptr, nullptr, 0, 0, 0, 0, 0},
  };
  if (!(d->file_flags & (XF_EXECUTABLE | XF_DYNAMIC)) || dynsymcount <= 0)
    return 0;
  long relsize = d->target->dynreloc_size(d);
  if (relsize <= 0)
    return -1;
  // The numbers are the os_flavour values set by i386_backend: 0 for the plain tables, 2 for
  // Solaris, 3 for VxWorks. For VxWorks the template pointers stay null, so only a lazy .plt can
  // be recognised there.
  const uint32_t flavour = elf_backend(d)->os_flavour;
  const x86_non_lazy_plt_layout *non_lazy = nullptr, *non_lazy_ibt = nullptr;
  const x86_lazy_plt_layout *lazy_ibt = nullptr;
  if (flavour == 0 || flavour == 2) {
    non_lazy = &i386_non_lazy_layout;
    non_lazy_ibt = &i386_non_lazy_ibt_layout;
    lazy_ibt = &i386_lazy_ibt_layout;
  } else if (flavour != 3) {
    XOL_FAIL();
  }

  xol_vma got_addr = 0;
  long count = 0;
  for (x86_plt_section_info *p = plts; p->section_name; p++) {
    asection *sec = xol_get_section_by_name(d, p->section_name);
    bool stop = false;
    unsigned char *b = _xol_x86_read_plt(d, sec, &stop);
    if (stop)
      break;
    // A section that gives no bytes is passed over, while stop ends the whole scan but still lets
    // the rows already filled be used.
    if (!b)
      continue;
    const xol_size_type size = sec->size;
    // Stands for "no layout matched". Zero can't serve, because it is the valid kind of a plain
    // non-lazy PLT.
    int kind = -2;
    uint32_t got_field = 0, entry_size = 0;
    uint64_t entries = 0;
    // A lazy PLT opens with a push of a GOT word: ff 35 takes an absolute address, ff b3 an offset
    // from %ebx, which marks position-independent code. The size test comes first so that these
    // bytes and the six compared at offset 16 lie inside the buffer.
    if (p->kind == X86_PLT_UNKNOWN && size >= 28 && b[0] == 0xff &&
        (b[1] == 0x35 || b[1] == 0xb3)) {
      const int pic = b[1] == 0xb3 ? X86_PLT_PIC : 0;
      got_field = 2;
      entry_size = 16;
      // The first 16 bytes are the shared header, so the entry at offset 16 tells an IBT layout
      // from an ordinary one. In the IBT case the jumps through the GOT are in .plt.sec, so this
      // section adds no entries and nothing is counted twice.
      if (lazy_ibt && std::memcmp(b + 16, lazy_ibt->entry_template, 6) == 0) {
        kind = X86_PLT_LAZY | X86_PLT_SECOND | pic;
        entries = 0;
      } else {
        kind = X86_PLT_LAZY | pic;
        // The header is not a callable entry and is taken off: a section of 64 bytes holds 4
        // slots, which gives 3 entries.
        entries = size / 16;
        count += (long)entries - 1;
        entries -= 1;
      }
    } else {
      if (non_lazy && size >= non_lazy->entry_size) {
        // Only the bytes before the GOT operand are compared, because the operand differs from
        // entry to entry.
        if (std::memcmp(b, non_lazy->entry_template, non_lazy->entry_got_field) == 0)
          kind = 0;
        else if (std::memcmp(b, non_lazy->pic_entry_template, non_lazy->entry_got_field) == 0)
          kind = X86_PLT_PIC;
      }
      if (kind == -2 && non_lazy_ibt && size >= 16) {
        if (std::memcmp(b, non_lazy_ibt->entry_template, non_lazy_ibt->entry_got_field) == 0)
          kind = X86_PLT_SECOND;
        else if (std::memcmp(b, non_lazy_ibt->pic_entry_template, non_lazy_ibt->entry_got_field) == 0)
          kind = X86_PLT_SECOND | X86_PLT_PIC;
        if (kind != -2)
          non_lazy = non_lazy_ibt;
      }
      if (kind != -2) {
        got_field = non_lazy->entry_got_field;
        entry_size = non_lazy->entry_size;
        // A non-lazy section has no header, so each slot counts: 24 bytes of 8-byte entries give
        // 3.
        entries = size / entry_size;
        count += (long)entries;
      }
    }
    // The buffer of a section that matched nothing is freed here; that of a matched one is stored
    // in its plts row and goes on to the shared routine.
    if (kind == -2) {
      free(b);
      continue;
    }
    // Marks that at least one PLT addresses its slots relative to %ebx, so its operands are not
    // absolute addresses. Once set it stays set for the later sections.
    if (kind & X86_PLT_PIC)
      got_addr = (xol_vma)-1;
    p->section = sec;
    p->bytes = b;
    p->kind = kind;
    p->got_field = got_field;
    p->entry_size = entry_size;
    p->got_insn_size = 0;
    p->entries = entries;
  }
  return _xol_x86_elf_get_synthetic_symtab(d, count, relsize, got_addr, plts, dynsyms, ret);
}

/* ------------------------------------------------------------------ */
/* Back-end tables and target vectors.                                 */

extern "C" {

// Gives the file the IAMCU architecture and accepts it without any test of its own. Only the IAMCU
// table installs this hook.
static bool elf32_iamcu_elf_object_p(xol *d) {
  xol_default_set_arch_mach(d, xol_arch_iamcu, 0x104);
  return true;
}

static int elf_i386_reloc_type_class(const xol_link_context *info, const asection *rel_sec,
                                     const elf_host_rela *rela) {
  return elf_i386_reloc_type_class_of((unsigned int)rela->info);
}

// Changes nothing in osection and returns false for every pair of sections. Only the Solaris table
// installs it.
static bool elf32_i386_copy_solaris_special_section_fields(const xol *input, xol *output,
                                                           const elf_host_shdr *isection,
                                                           elf_host_shdr *osection) {
  return false;
}

/* Core notes: the Linux and FreeBSD i386 layouts of NT_PRSTATUS and
   NT_PRPSINFO.  Every field read lies inside the note's descriptor.  */

static bool freebsd_note_v1(const elf_host_note *note, uint64_t min_size) {
  // The name length of 8 includes the closing NUL, which the comparison covers too. The size is
  // tested before the version word is read, so min_size must be at least 4; the callers pass 28
  // and 106.
  return note->namesz == 8 && std::memcmp(note->name, "FreeBSD", 8) == 0 &&
         note->descsz >= min_size && xol_getl32(note->descdata) == 1;
}

// Takes the signal and thread id from the note and exposes the registers as a .reg section that
// refers to their place in the file. A note of another size or version is refused before core is
// changed.
static bool elf_i386_grok_prstatus(xol *d, elf_host_note *note) {
  elf_core_data *core = elf_private(d)->core_part;
  if (!core)
    return false;
  const char *p = note->descdata;
  uint64_t reg_at, reg_size;
  if (note->namesz == 8 && std::memcmp(note->name, "FreeBSD", 8) == 0) {
    if (!freebsd_note_v1(note, 28))
      return false;
    reg_size = xol_getl32(p + 8);
    reg_at = 28;
    // The register size comes from the file, so it is checked against what is left after the
    // 28-byte header. The subtraction can't wrap, as the note is known to hold at least 28 bytes:
    // with 104 bytes, a size of 76 fits and 77 is refused.
    if (reg_size > note->descsz - reg_at)
      return false;
    core->signal = (int32_t)xol_getl32(p + 20);
    core->lwpid = (int32_t)xol_getl32(p + 24);
  } else {
    // The Linux layout is known by its exact size. The registers take bytes 72 to 139, inside the
    // 144.
    if (note->descsz != 144)
      return false;
    core->signal = (int32_t)xol_getl16(p + 12);
    core->lwpid = (int32_t)xol_getl32(p + 24);
    reg_at = 72;
    reg_size = 68;
  }
  return _xol_elfcore_make_pseudosection(d, ".reg", reg_size,
                                         (xol_file_ptr)(note->descpos + reg_at));
}

static bool elf_i386_grok_psinfo(xol *d, elf_host_note *note) {
  elf_core_data *core = elf_private(d)->core_part;
  if (!core)
    return false;
  const char *p = note->descdata;
  if (note->namesz == 8 && std::memcmp(note->name, "FreeBSD", 8) == 0) {
    // The program name takes 17 bytes from offset 8 and the arguments 81 from offset 25, so the
    // last byte read is number 105 and 106 bytes are enough. This layout sets no pid.
    if (!freebsd_note_v1(note, 25 + 81))
      return false;
    core->program = _xol_elfcore_strndup(d, p + 8, 17);
    core->command = _xol_elfcore_strndup(d, p + 25, 81);
  } else {
    // Here the 16-byte name ends where the arguments begin, at 44, and their 80 bytes end exactly
    // at 124.
    if (note->descsz != 124)
      return false;
    core->pid = (int32_t)xol_getl32(p + 12);
    core->program = _xol_elfcore_strndup(d, p + 28, 16);
    core->command = _xol_elfcore_strndup(d, p + 44, 80);
  }
  // One trailing blank of the arguments goes.
  if (core->command) {
    // The length test keeps an empty string from being indexed at -1. "ls -l " becomes "ls -l",
    // while a second trailing blank would stay.
    size_t n = std::strlen(core->command);
    if (n > 0 && core->command[n - 1] == ' ')
      core->command[n - 1] = '\0';
  }
  return true;
}

// A section named .reloc is written as plain data.
static bool elf_i386_fake_sections(xol *, elf_host_shdr *hdr, asection *sec) {
  if (std::strcmp(sec->name, ".reloc") == 0)
    hdr->type = SHT_PROGBITS;
  return true;
}

static bool elf_i386_fbsd_init_file_header(xol *d, xol_link_context *info) {
  return _xol_elf_init_file_header(d, info);
}

}  // extern "C"

namespace {

constexpr uint32_t kI386BackendFlags = 0x173e8684u;
// elf_i386_get_synthetic_symtab tests these values as bare numbers, so a change here must be made
// there too.
constexpr uint32_t OS_FLAVOUR_SOLARIS = 2, OS_FLAVOUR_VXWORKS = 3;

// Starts from the generic 32-bit defaults and replaces what i386 needs, so a hook not named here
// keeps its default. The parameters carry what differs between targets; os_abi and os_flavour also
// select the extra hooks for FreeBSD, Solaris and VxWorks.
constexpr elf_backend_table i386_backend(uint32_t machine, uint32_t arch,
                                         bool (*object_p)(xol *), uint32_t os_abi,
                                         uint32_t os_flavour) {
  elf_backend_table b = xol_elf_default_backend_table<32>();
  b.target_arch = arch;
  b.target_kind = I386_ELF_DATA;
  b.machine_code = machine;
  b.os_abi = os_abi;
  b.os_flavour = os_flavour;
  b.max_page_size = b.min_page_size = b.common_page_size = b.relro_page_size = 0x1000;
  b.backend_flag_bits = kI386BackendFlags;
  // Both hooks get the same decoder, since i386 relocations carry no separate addend whichever
  // hook is called.
  b.info_to_howto = elf_i386_info_to_howto_rel;
  b.info_to_howto_rel = elf_i386_info_to_howto_rel;
  b.object_p_hook = object_p;
  b.reloc_type_class = elf_i386_reloc_type_class;
  b.grok_prstatus = elf_i386_grok_prstatus;
  b.grok_psinfo = elf_i386_grok_psinfo;
  b.fake_sections = elf_i386_fake_sections;
  if (os_abi == ELFOSABI_FREEBSD)
    b.init_file_header = elf_i386_fbsd_init_file_header;
  // Three 4-byte words at the start of the GOT, which the i386 ABI sets aside for the dynamic
  // section's address and the dynamic linker.
  b.got_reserved_bytes = 12;
  b.create_dynamic_sections = _xol_elf_create_dynamic_sections;
  b.omit_section_dynsym = _xol_elf_omit_section_dynsym_all;
  b.check_relocs = elf_i386_check_relocs;
  b.adjust_dynamic_symbol = _xol_x86_elf_adjust_dynamic_symbol;
  b.always_size_sections = _xol_x86_elf_always_size_sections;
  b.size_dynamic_sections = _xol_x86_elf_size_dynamic_sections;
  b.relocate_section = elf_i386_relocate_section;
  b.finish_dynamic_symbol = elf_i386_finish_dynamic_symbol;
  b.finish_dynamic_sections = elf_i386_finish_dynamic_sections;
  b.output_arch_local_syms = elf_i386_output_arch_local_syms;
  b.hide_symbol = _xol_x86_elf_hide_symbol;
  b.hash_symbol = _xol_x86_elf_hash_symbol;
  b.copy_indirect_symbol = _xol_x86_elf_copy_indirect_symbol;
  // Inputs read as plain i386 may be linked into each flavour.
  b.relocs_compatible = _xol_elf_relocs_compatible;
  b.fixup_symbol = _xol_x86_elf_fixup_symbol;
  b.merge_symbol_attribute = _xol_x86_elf_merge_symbol_attribute;
  b.gc_mark_hook = _xol_x86_elf_gc_mark_hook;
  b.parse_gnu_properties = _xol_x86_elf_parse_gnu_properties;
  b.merge_gnu_properties = _xol_x86_elf_merge_gnu_properties;
  b.link_fixup_gnu_properties = _xol_x86_elf_link_fixup_gnu_properties;
  b.link_setup_gnu_properties = elf_i386_link_setup_gnu_properties;
  if (os_flavour == OS_FLAVOUR_SOLARIS)
    b.special_section_fields_hook = elf32_i386_copy_solaris_special_section_fields;
  // VxWorks replaces hooks for symbols, the final write and emitted relocations, on top of the
  // common set above.
  if (os_flavour == OS_FLAVOUR_VXWORKS) {
    b.add_symbol_hook = elf_vxworks_add_symbol_hook;
    b.link_output_symbol_hook = elf_vxworks_link_output_symbol_hook;
    b.final_write_processing = elf_vxworks_final_write_processing;
    b.emit_relocs = elf_vxworks_emit_relocs;
  }
  return b;
}

// Shared by all the vectors below, so a function put here must suit every flavour or, like the
// synthetic symbol reader, look up the flavour of the file at run time.
constexpr elf_vector_overrides i386_overrides() {
  elf_vector_overrides ov{};
  ov.start_object = _xol_x86_elf_mkobject;
  ov.local_label_name_test = elf_i386_is_local_label_name;
  ov.howto_by_code = elf_i386_reloc_type_lookup;
  ov.howto_by_name = elf_i386_reloc_name_lookup;
  ov.synthetic_symbols = elf_i386_get_synthetic_symtab;
  ov.new_link_table = _xol_x86_elf_link_hash_table_create;
  ov.add_link_symbols = xol_elf_link_add_symbols;
  ov.link_final = xol_elf_final_link;
  ov.collect_garbage = xol_elf_gc_sections;
  ov.make_start_stop = xol_elf_define_start_stop;
  ov.check_link_relocs = _xol_x86_elf_link_check_relocs;
  return ov;
}

// constinit makes the compiler reject a table that would need code at start-up, yet leaves it
// writable. The tables have static storage, which the vectors need because they keep their
// addresses.
constinit elf_backend_table i386_be = i386_backend(EM_386, xol_arch_i386, nullptr, 0, 0);
constinit elf_backend_table i386_fbsd_be =
    i386_backend(EM_386, xol_arch_i386, nullptr, ELFOSABI_FREEBSD, 0);
constinit elf_backend_table i386_sol2_be =
    i386_backend(EM_386, xol_arch_i386, nullptr, 0, OS_FLAVOUR_SOLARIS);
constinit elf_backend_table i386_vxworks_be =
    i386_backend(EM_386, xol_arch_i386, nullptr, 0, OS_FLAVOUR_VXWORKS);
// Differs from the plain i386 table in machine code, architecture and object hook; the relocation
// handling is the same.
constinit elf_backend_table iamcu_be =
    i386_backend(EM_IAMCU, xol_arch_iamcu, elf32_iamcu_elf_object_p, 0, 0);

constexpr elf_vector_overrides i386_ov = i386_overrides();

}  // namespace

// Expands to one exported, constant little-endian vector. The argument be must name a table
// object, not a pointer, because the macro takes its address.
#define I386_VEC(vec, name, rank, be)                                                 \
  extern "C" XOL_API constinit const xol_target vec = xol_make_elf_target<32>(        \
      name, XOL_ENDIAN_LITTLE, rank, &be, nullptr, i386_ov)

I386_VEC(i386_elf32_vec, "elf32-i386", 1, i386_be);
// The one vector given rank 0; the others pass 1.
I386_VEC(i386_elf32_fbsd_vec, "elf32-i386-freebsd", 0, i386_fbsd_be);
I386_VEC(i386_elf32_sol2_vec, "elf32-i386-sol2", 1, i386_sol2_be);
I386_VEC(i386_elf32_vxworks_vec, "elf32-i386-vxworks", 1, i386_vxworks_be);
I386_VEC(iamcu_elf32_vec, "elf32-iamcu", 1, iamcu_be);
