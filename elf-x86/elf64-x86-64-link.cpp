// The link hooks of the x86-64 and x32 back ends: the PLT layouts, the
// relocation scan (with GOT-load relaxation and the TLS model choice),
// section relocation with the TLS rewrites, and the finishing of dynamic
// symbols and of the PLT.  The shared x86 layer (elfxx-x86*) sizes what
// the scan counts and writes the parts of the dynamic sections that do
// not depend on the instruction set.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "elf-x86/elf64-x86-64-code.h"
#include "elf-x86/elf64-x86-64.h"

using namespace x86_64_code;
using x86_link::binds_in_shared;
using x86_link::contents_limit;
using x86_link::get;
using x86_link::options_of;
using x86_link::plt_address;
using x86_link::plt_got_slot;
using x86_link::put;
using x86_link::scan_symbol;

/* ------------------------------------------------------------------ */
/* PLT layouts.                                                         */

namespace {

const uint8_t kPlt0[16] = {0xff, 0x35, 8, 0, 0, 0, 0xff, 0x25, 16, 0, 0, 0, 0x0f, 0x1f, 0x40, 0};
const uint8_t kPlt0Bnd[16] = {0xff, 0x35, 8,  0, 0,    0,    0xf2, 0xff,
                              0x25, 16,   0, 0, 0,    0x0f, 0x1f, 0};
const uint8_t kLazyEntry[16] = {0xff, 0x25, 0, 0, 0, 0, 0x68, 0, 0, 0, 0, 0xe9, 0, 0, 0, 0};
const uint8_t kLazyBndEntry[16] = {0x68, 0, 0, 0, 0, 0xf2, 0xe9, 0,
                                   0,    0, 0, 0x0f, 0x1f, 0x44, 0, 0};
const uint8_t kLazyIbtEntry[16] = {0xf3, 0x0f, 0x1e, 0xfa, 0x68, 0, 0, 0,
                                   0,    0xf2, 0xe9, 0,    0,    0, 0, 0x90};
const uint8_t kLazyX32IbtEntry[16] = {0xf3, 0x0f, 0x1e, 0xfa, 0x68, 0, 0, 0,
                                      0,    0xe9, 0,    0,    0,    0, 0x66, 0x90};
const uint8_t kTlsdescEntry[16] = {0xf3, 0x0f, 0x1e, 0xfa, 0xff, 0x35, 8, 0,
                                   0,    0,    0xff, 0x25, 16,   0,    0, 0};
const uint8_t kNonLazyEntry[8] = {0xff, 0x25, 0, 0, 0, 0, 0x66, 0x90};
const uint8_t kNonLazyBndEntry[8] = {0xf2, 0xff, 0x25, 0, 0, 0, 0, 0x90};
const uint8_t kNonLazyIbtEntry[16] = {0xf3, 0x0f, 0x1e, 0xfa, 0xf2, 0xff, 0x25, 0,
                                      0,    0,    0,    0x0f, 0x1f, 0x44, 0,    0};
const uint8_t kNonLazyX32IbtEntry[16] = {0xf3, 0x0f, 0x1e, 0xfa, 0xff, 0x25, 0,    0,
                                         0,    0,    0x66, 0x0f, 0x1f, 0x44, 0,    0};

// .eh_frame of the PLT sections: one CIE, one FDE whose PC begin (byte 32)
// and range (byte 36) the link fills.  From the first entry on the CFA of
// a lazy PLT is rsp + 8, or rsp + 16 once an entry has pushed its index
// (its byte offset in the entry at least the fifth expression operand).
#define X86_64_CIE 0x14, 0, 0, 0, 0, 0, 0, 0, 1, 'z', 'R', 0, 1, 0x78, 0x10, 1, 0x1b, 0x0c, 7, 8, \
                   0x90, 1, 0, 0
#define X86_64_LAZY_FDE(lit)                                                                 \
  0x24, 0, 0, 0, 0x1c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0e, 0x10, 0x46, 0x0e, 0x18, 0x4a, \
      0x0f, 0x0b, 0x77, 8, 0x80, 0, 0x3f, 0x1a, lit, 0x2a, 0x33, 0x24, 0x22, 0, 0, 0, 0
const uint8_t kLazyUnwind[64] = {X86_64_CIE, X86_64_LAZY_FDE(0x3b)};
const uint8_t kLazyBndUnwind[64] = {X86_64_CIE, X86_64_LAZY_FDE(0x35)};
const uint8_t kLazyIbtUnwind[64] = {X86_64_CIE, X86_64_LAZY_FDE(0x3a)};
const uint8_t kLazyX32IbtUnwind[64] = {X86_64_CIE, X86_64_LAZY_FDE(0x39)};
const uint8_t kNonLazyUnwind[48] = {X86_64_CIE, 0x14, 0, 0, 0, 0x1c, 0, 0, 0, 0, 0, 0, 0,
                                    0,          0,    0, 0, 0, 0,    0, 0, 0, 0, 0};
#undef X86_64_CIE
#undef X86_64_LAZY_FDE

constexpr x86_lazy_plt_layout lazy(const uint8_t *plt0, const uint8_t *entry, uint32_t got1,
                                   uint32_t got2, uint32_t got2_end, uint32_t got_field,
                                   uint32_t reloc_field, uint32_t plt0_field,
                                   uint32_t insn_size, uint32_t plt0_end,
                                   uint32_t lazy_offset, const uint8_t *unwind) {
  return {plt0,       16,       entry,       16,        kTlsdescEntry, 16,         6,
          12,         10,       16,          got1,      got2,          got2_end,   got_field,
          reloc_field, plt0_field, insn_size, plt0_end, lazy_offset,   plt0,       entry,
          unwind,     64};
}

}  // namespace

const x86_lazy_plt_layout x86_64_lazy_layout =
    lazy(kPlt0, kLazyEntry, 2, 8, 12, 2, 7, 12, 6, 16, 6, kLazyUnwind);
const x86_lazy_plt_layout x86_64_lazy_bnd_layout =
    lazy(kPlt0Bnd, kLazyBndEntry, 2, 9, 13, 3, 1, 7, 7, 11, 0, kLazyBndUnwind);
const x86_lazy_plt_layout x86_64_lazy_ibt_layout =
    lazy(kPlt0Bnd, kLazyIbtEntry, 2, 9, 13, 7, 5, 11, 11, 15, 0, kLazyIbtUnwind);
const x86_lazy_plt_layout x32_lazy_ibt_layout =
    lazy(kPlt0, kLazyX32IbtEntry, 2, 8, 12, 6, 5, 10, 10, 14, 0, kLazyX32IbtUnwind);
const x86_non_lazy_plt_layout x86_64_non_lazy_layout = {
    kNonLazyEntry, kNonLazyEntry, 8, 2, 6, kNonLazyUnwind, 48};
const x86_non_lazy_plt_layout x86_64_non_lazy_bnd_layout = {
    kNonLazyBndEntry, kNonLazyBndEntry, 8, 3, 7, kNonLazyUnwind, 48};
const x86_non_lazy_plt_layout x86_64_non_lazy_ibt_layout = {
    kNonLazyIbtEntry, kNonLazyIbtEntry, 16, 7, 11, kNonLazyUnwind, 48};
const x86_non_lazy_plt_layout x32_non_lazy_ibt_layout = {
    kNonLazyX32IbtEntry, kNonLazyX32IbtEntry, 16, 6, 10, kNonLazyUnwind, 48};

namespace {

uint64_t r_info_64(uint64_t sym, uint64_t type) { return elf64_r_info(sym, type); }
uint64_t r_sym_64(uint64_t info) { return elf64_r_sym(info); }
uint64_t r_info_32(uint64_t sym, uint64_t type) { return elf32_r_info(sym, type); }
uint64_t r_sym_32(uint64_t info) { return elf32_r_sym(info); }

bool is_pc_type(unsigned t) {
  return t == R_PC8 || t == R_PC16 || t == R_PC32 || t == R_PC32_BND || t == R_PC64;
}
// Sets of types below 64 as bit masks, each tested with one shift.
constexpr uint64_t type_set(std::initializer_list<unsigned> types) {
  uint64_t m = 0;
  for (unsigned t : types)
    m |= uint64_t(1) << t;
  return m;
}
inline bool type_in(unsigned t, uint64_t set) { return t < 64 && ((set >> t) & 1) != 0; }
// The thread-local accesses, and those of them that a model transition
// may rewrite.
constexpr uint64_t kTlsGotTypes =
    type_set({R_TLSGD, R_TLSLD, R_GOTTPOFF, R_GOTPC32_TLSDESC, R_TLSDESC_CALL});
constexpr uint64_t kTlsAccessTypes =
    kTlsGotTypes | type_set({R_TPOFF32, R_TPOFF64, R_DTPOFF32, R_DTPOFF64});

bool is_size_type(unsigned t) { return t == R_SIZE32 || t == R_SIZE64; }
bool is_got_load(unsigned t) { return t == R_GOTPCREL || t == R_GOTPCRELX || t == R_REX_GOTPCRELX; }
constexpr uint64_t kGotLoadTypes = type_set({R_GOTPCREL, R_GOTPCRELX, R_REX_GOTPCRELX});

bool is_x32_output(xol_link_context *info) {
  return elf_class_sizes(info->output_file)->class_byte != ELFCLASS64;
}

const char *row_name(xol *d, unsigned type) {
  const xol_reloc_howto *h = elf_x86_64_rtype_to_howto(d, type);
  return h ? h->name : "";
}

void report(xol_link_context *info, const char *fmt, xol *d) {
  if (info->callback_table && info->callback_table->einfo)
    info->callback_table->einfo(fmt, d);
}



}  // namespace

/* ------------------------------------------------------------------ */
/* Relocation scan.                                                     */

extern "C" bool elf_x86_64_need_pic(xol_link_context *info, xol *input, asection *sec,
                                    elf_link_entry *h, elf_host_shdr *symtab_hdr,
                                    elf_host_sym *isym, const xol_reloc_howto *howto) {
  const char *vis = "", *und = "", *hint = "";
  const char *name;
  bool default_vis = true;
  if (h) {
    name = elf_entry_name(h);
    switch (elf_entry_visibility(h)) {
      case STV_INTERNAL: vis = _("internal symbol "); default_vis = false; break;
      case STV_HIDDEN: vis = _("hidden symbol "); default_vis = false; break;
      case STV_PROTECTED: vis = _("protected symbol "); default_vis = false; break;
      default:
        vis = elf_x86_entry(h)->regular_protected ? _("protected symbol ") : _("symbol ");
        break;
    }
    if (!h->defined_regular && !h->defined_dynamic && !h->root.linker_defined &&
        !h->root.script_defined && !elf_x86_entry(h)->linker_defined &&
        h->root.kind != link_hash_defined)
      und = _("undefined ");
  } else {
    name = xol_elf_sym_name(input, symtab_hdr, isym, nullptr);
  }
  const char *object = xol_link_shared(info) ? _("a shared object")
                       : xol_link_pic(info)  ? _("a PIE object")
                                             : _("a PDE object");
  if (default_vis)
    hint = xol_link_shared(info) ? _("; recompile with -fPIC") : _("; recompile with -fPIE");
  _xol_error_handler(_("%pB: relocation %s against %s%s`%s' can not be used when making %s%s"),
                     input, howto->name, und, vis, name, object, hint);
  xol_set_error(xol_error_bad_value);
  sec->reloc_scan_failed = 1;
  return false;
}

extern "C" bool elf_x86_64_tls_transition(xol_link_context *info, xol *input, asection *sec,
                                          const unsigned char *contents,
                                          elf_host_shdr *symtab_hdr,
                                          elf_link_entry **sym_hashes, unsigned int *r_type,
                                          uint8_t got_kind, const elf_host_rela *rel,
                                          const elf_host_rela *relend, elf_link_entry *h,
                                          uint64_t r_symndx, bool from_relocate_section) {
  unsigned from = *r_type, to = from;
  if (h && (h->elf_type == STT_FUNC || h->elf_type == STT_GNU_IFUNC))
    return true;
  const bool exe = xol_link_executable(info);
  bool check = true;
  switch (from) {
    case R_TLSGD:
    case R_GOTTPOFF:
    case R_GOTPC32_TLSDESC:
    case R_TLSDESC_CALL:
      if (exe)
        to = h ? R_GOTTPOFF : R_TPOFF32;
      if (from_relocate_section) {
        unsigned new_to = to;
        if (exe && h && h->dynamic_symbol_index == -1 && gotk_is_ie(got_kind))
          new_to = R_TPOFF32;
        else if ((to == R_TLSGD || to == R_GOTPC32_TLSDESC || to == R_TLSDESC_CALL) &&
                 got_kind == GOTK_TLS_IE)
          new_to = R_GOTTPOFF;
        // A transition settled during the scan was tested then.
        check = new_to != to && from == to;
        to = new_to;
      }
      break;
    case R_TLSLD:
      if (exe)
        to = R_TPOFF32;
      break;
    default:
      return true;
  }
  if (from == to)
    return true;
  if (check) {
    const bool elf64 = !_xol_x86_elf_is_elf32(input);
    tls_call_shape shape;
    bool ok = contents &&
              tls_sequence_ok(from, contents, contents_limit(sec), rel->offset, elf64, &shape);
    if (ok && (from == R_TLSGD || from == R_TLSLD)) {
      // The next relocation is the call of the TLS resolver.
      unsigned nt = 0;
      ok = rel + 1 < relend &&
           x86_link::tls_resolver_call(rel, relend, symtab_hdr, sym_hashes,
                                       elf64 ? elf64_r_sym(rel[1].info)
                                             : elf32_r_sym(rel[1].info),
                                       &nt) &&
           tls_call_reloc_ok(shape, nt);
    }
    if (!ok) {
      const xol_reloc_howto *fh = elf_x86_64_rtype_to_howto(input, from);
      const xol_reloc_howto *th = elf_x86_64_rtype_to_howto(input, to);
      if (!fh || !th)
        return false;
      return x86_link::tls_transition_failed(info, X86_64_ELF_DATA, input, sec, symtab_hdr, h,
                                             r_symndx, fh->name, th->name, rel->offset);
    }
  }
  *r_type = to;
  return true;
}

namespace {

// GOT-load relaxation: a load through the GOT of a symbol that resolves
// locally becomes a direct reference, with the converted mark in r_info.
// Returns the new type, 0 when the load is left alone, or -1 when the
// contents cannot be made writable.
// An entry no object defines yet (a common or undefined one), neither
// weak nor made by the link editor: a load of it stays one through the
// GOT, whatever its instruction.
bool load_stays(const elf_link_entry *h) {
  return h && !elf_entry_is_defined(h) && h->root.kind != link_hash_weak_undefined &&
         !h->defined_regular && !h->section_start_stop &&
         !elf_x86_entry(const_cast<elf_link_entry *>(h))->linker_defined;
}

int relax_got_load(xol_link_context *info, elf_x86_link_hash_table *t, const x86_link_options &o_,
                   xol *input, asection *sec, x86_link::section_scan &scan, elf_host_rela *rel,
                   const scan_symbol &s) {
  if (load_stays(s.h))
    return 0;
  const unsigned char *c = scan.contents;
  const unsigned type = static_cast<unsigned>(rel->info & 0xff);
  const uint64_t o = rel->offset, size = contents_limit(sec);
  const unsigned need = type == R_REX_GOTPCRELX ? 3 : 2;
  if (!c || o < need || o > size || size - o < 4 || rel->addend != -4)
    return 0;
  const bool xform = type != R_GOTPCREL;
  const bool pic = xol_link_pic(info);
  const bool no_overflow = info->relax_disable_level > 1;
  const uint8_t opcode = c[o - 2], modrm = c[o - 1];
  if (opcode != 0x8b && !xform)
    return 0;
  // Only the instructions these types are made for are rewritten, reading
  // RIP-relative: mov, call and jmp, test and the ALU operations of a
  // register with memory; any other stays a load through the GOT.
  const bool alu = opcode == 0x85 || (opcode & 0xc7) == 0x03;
  if (opcode == 0xff ? modrm != 0x15 && modrm != 0x25
                     : (modrm & 0xc7) != 0x05 || (opcode != 0x8b && !alu))
    return 0;
  bool to_pc32 = opcode == 0xff || !xform || no_overflow || pic;
  bool absolute = false, local_ref = true;
  uint64_t check_value = 0;
  asection *target = nullptr;
  elf_link_entry *h = s.h;
  auto large = [&](const asection *sec2) {
    const elf_private_section_data *esd = sec2 ? elf_section_private(sec2) : nullptr;
    return (esd && (esd->header.flags & SHF_X86_64_LARGE)) || no_overflow;
  };
  bool convert = false;
  if (!h) {
    const elf_host_sym *isym = s.isym;
    if (!isym || isym->shndx == SHN_UNDEF)
      return 0;
    if (isym->shndx == SHN_HOST_ABS) {
      absolute = true;
      check_value = isym->value;
      target = xol_abs_section_ptr;
    } else if (isym->shndx == SHN_HOST_COMMON) {
      target = xol_com_section_ptr;
    } else if (isym->shndx == SHN_HOST_X86_64_LCOMMON) {
      target = &_xol_elf_large_com_section;
    } else {
      target = xol_section_from_elf_index(input, isym->shndx);
    }
    convert = !large(target);
  } else {
    absolute = x86_absolute_definition(h);
    if (elf_entry_is_defined(h))
      check_value = absolute ? h->root.u.def.value : 0;
    local_ref = x86_references_local(info, h);
    const bool dynamic_sym = h == t->elf.dynamic_symbol;
    const bool defined = elf_entry_is_defined(h);
    if ((opcode == 0x8b || xform) && h->root.kind == link_hash_weak_undefined &&
        !elf_x86_entry(h)->linker_defined && local_ref) {
      if (opcode == 0xff)
        convert = !(no_overflow || pic);
      else if (xform) {
        to_pc32 = false;
        convert = true;
      } else {
        convert = !pic;
      }
    } else if (h->section_start_stop || elf_x86_entry(h)->linker_defined) {
      convert = !no_overflow;
    } else if (h->defined_regular) {
      if (dynamic_sym || !local_ref)
        return 0;
      if (h->root.kind == link_hash_new || h->root.kind == link_hash_undefined ||
          (defined && xol_is_und_section(h->root.u.def.section)))
        convert = !no_overflow;
      else if (defined)
        convert = !large(h->root.u.def.section);
      else
        convert = true;
    } else {
      if (!defined || dynamic_sym || !local_ref)
        return 0;
      convert = !large(h->root.u.def.section);
    }
  }
  if (!convert)
    return 0;
  got_load_facts f;
  f.r_type = type;
  f.to_pc32 = to_pc32;
  f.absolute_local = absolute && local_ref;
  f.elf64_out = !is_x32_output(info);
  f.tls_get_addr = h && elf_x86_entry(h)->is_tls_get_addr;
  f.call_nop_after = o_.call_nop_after;
  f.call_nop = o_.call_nop ? o_.call_nop : 0x67;
  f.check_value = check_value;
  if (!scan.writable())
    return -1;
  got_load_result r = convert_got_load(scan.contents, size, o, rel->addend, f);
  if (!r.new_type)
    return 0;
  rel->offset = r.offset;
  rel->addend = r.addend;
  rel->info = t->make_r_info(s.index, r.new_type | kConvertedMark);
  return static_cast<int>(r.new_type);
}

}  // namespace

// The words a relocation against a local symbol fills in position-dependent
// output with nothing for the scan to do.
constexpr uint64_t kLocalWordTypes = type_set({R_64, R_32, R_32S});

namespace {

// Whether a relocation of R_TYPE against local symbol ISYM (null when the
// symbol could not be read) asks nothing of the scan: a call or a
// PC-relative reference, unless to an absolute symbol in position-
// independent output (PIC); and in position-dependent output a word.
inline bool local_needs_nothing(unsigned r_type, const elf_host_sym *isym, bool pic) {
  return r_type == R_PC32 || r_type == R_PLT32 ? !(pic && isym && isym->shndx == SHN_HOST_ABS)
                                               : !pic && type_in(r_type, kLocalWordTypes);
}

// A call of global entry H: the only marks the scan gives it.
inline void call_marks(x86_link::section_scan &scan, elf_link_entry *h) {
  h->referenced_regular = 1;
  scan.got_base_use(h);
  scan.plt_call(h);
}

// The dynamic relocation that relocation REL against S may need, counted
// unless NO_DYNRELOC, S is a complex-relocation symbol or the .eh_frame
// editor takes the field (ELF64: of a 64-bit input; PC: PC-relative or a
// size); false when the count fails.
inline bool count_needed_dyn(x86_link::section_scan &scan, const elf_host_rela *rel,
                             const scan_symbol &s, bool no_dynreloc, bool elf64, bool pc) {
  if (no_dynreloc || x86_link::complex_value(s.h, s.isym))
    return true;
  return scan.editor_field(rel) || scan.count_dyn(s, rel, elf64 ? 3 : 2, true, pc);
}

// The first relocation from REL on that the scan has to look at: those
// against local symbols (other than indirect functions) that ask nothing,
// the pointers of a 64-bit input (ELF64) to local symbols other than
// absolute ones in position-independent output, which ask their dynamic
// relocation, and the calls of global entries, which ask only their
// marks, are taken here.  LOCALS: the input's local symbols, NLOCAL of
// them (none when the table does not hold them).  Null when a count fails.
inline elf_host_rela *scan_quiet_run(x86_link::section_scan &scan, elf_host_rela *rel,
                                     const elf_host_rela *relend, elf_host_sym *locals,
                                     uint64_t nlocal, bool elf64) {
  const x86_link::input_symbols &is = scan.is;
  const bool pic = scan.pic;
  for (; rel < relend; rel++) {
    const uint64_t info = rel->info;
    const unsigned r_type = static_cast<unsigned>(info & 0xff);
    const uint64_t index = elf64_r_sym(info);
    if (index < nlocal) {
      elf_host_sym *isym = &locals[index];
      if (ELF_ST_TYPE(isym->info) == STT_GNU_IFUNC)
        break;
      if (local_needs_nothing(r_type, isym, pic))
        continue;
      if (!(pic && elf64 && r_type == R_64 && isym->shndx != SHN_HOST_ABS))
        break;
      scan_symbol s;
      s.isym = isym;
      s.index = index;
      if (!count_needed_dyn(scan, rel, s, false, true, false))
        return nullptr;
      continue;
    }
    if (r_type != R_PLT32 || index < is.nlocal || index >= is.count || !is.entries)
      break;
    elf_link_entry *h = elf_follow_link(is.entries[index - is.nlocal]);
    if (!h || (pic && x86_absolute_definition(h)))
      break;
    call_marks(scan, h);
  }
  return rel;
}

}  // namespace

extern "C" bool elf_x86_64_check_relocs(xol *input, xol_link_context *info, asection *sec,
                                        const elf_host_rela *relocs) {
  x86_link::section_scan scan;
  if (int go = scan.begin(input, info, sec, X86_64_ELF_DATA); go <= 0)
    return go == 0;
  elf_x86_link_hash_table *t = scan.t;
  const x86_link::input_symbols &is = scan.is;
  const bool elf64 = !_xol_x86_elf_is_elf32(input);
  const bool pic = scan.pic, exe = scan.exe, pie = scan.pie, code = scan.code, ro = scan.ro;
  const x86_link_options &opts = options_of(t);
  auto fail = [&] { return scan.fail(); };

  // The relocations may be rewritten in place by relaxation.
  elf_host_rela *rels = const_cast<elf_host_rela *>(relocs);
  const elf_host_rela *relend = rels + sec->reloc_count;
  const bool info64 = t->get_r_sym == r_sym_64;
  // After a relocation that asks nothing or only marks, the run of such
  // relocations that follows it, at once.
  // Null when a count of the run fails.
  auto quiet_run = [&](elf_host_rela *rel) __attribute__((always_inline)) {
    const bool held = t->scan_locals_of == input;
    elf_host_rela *next = scan_quiet_run(scan, rel + 1, relend, held ? t->scan_locals : nullptr,
                                         held ? std::min(is.nlocal, is.count) : 0, elf64);
    return next ? next - 1 : nullptr;
  };
  for (elf_host_rela *rel = rels; rel < relend; rel++) {
    scan_symbol s;
    unsigned r_type = static_cast<unsigned>(rel->info & 0xff);
    bool converted = false;
    if (!scan.symbol(rel, info64 ? elf64_r_sym(rel->info) : t->get_r_sym(rel->info), &s))
      return fail();
    elf_link_entry *h = s.h;
    // A call or PC-relative reference to a local symbol asks for nothing:
    // only an absolute one in position-independent output is looked at.
    // Nor does a word against a local symbol in position-dependent output.
    if (!h && local_needs_nothing(r_type, s.isym, pic)) {
      if (info64 && !(rel = quiet_run(rel)))
        return fail();
      continue;
    }
    elf_x86_link_entry *eh = h ? elf_x86_entry(h) : nullptr;
    // A call of a global symbol needs only the marks the full path gives it.
    if (h && r_type == R_PLT32 && !(pic && x86_absolute_definition(h))) {
      call_marks(scan, h);
      if (info64 && !(rel = quiet_run(rel)))
        return fail();
      continue;
    }

    // x32 has no 64-bit TLS, GOT and PLT offsets.
    if (!elf64) {
      switch (r_type) {
        case R_DTPOFF64: case R_TPOFF64: case R_PC64: case R_GOTOFF64: case R_GOT64:
        case R_GOTPCREL64: case R_GOTPC64: case R_GOTPLT64: case R_PLTOFF64: {
          const char *name = h ? elf_entry_name(h)
                               : xol_elf_sym_name(input, is.symtab, s.isym, nullptr);
          _xol_error_handler(
              _("%pB: relocation %s against symbol `%s' isn't supported in x32 mode"), input,
              row_name(input, r_type), name);
          xol_set_error(xol_error_bad_value);
          return fail();
        }
        default:
          break;
      }
    }
    if (h)
      h->referenced_regular = 1;
    // Thread-local accesses and GOT loads, tested at once: relaxation makes
    // no thread-local type.
    bool tls = false;
    if (type_in(r_type, kTlsAccessTypes | kGotLoadTypes)) {
      // A TLS access to a symbol that is not thread-local reads garbage.
      if (type_in(r_type, kTlsAccessTypes) && h && elf_entry_is_defined(h) &&
          h->elf_type != STT_TLS && h->elf_type != STT_NOTYPE) {
        _xol_error_handler(_("%pB: TLS relocation %s against non-TLS symbol `%s'"), input,
                           row_name(input, r_type), elf_entry_name(h));
        xol_set_error(xol_error_bad_value);
        return fail();
      }

      if (is_got_load(r_type) && !(h && h->elf_type == STT_GNU_IFUNC)) {
        if (!scan.load_contents())
          return fail();
        int nt = relax_got_load(info, t, opts, input, sec, scan, rel, s);
        if (nt < 0)
          return fail();
        if (nt > 0) {
          r_type = static_cast<unsigned>(nt);
          converted = true;
          scan.converted_any = true;
        }
      }
      tls = type_in(r_type, kTlsGotTypes);
    }

    bool no_dynreloc;
    if (int go = scan.checks(rel, relend, s, &r_type, &no_dynreloc, elf_x86_64_tls_transition,
                             tls);
        go <= 0)
      return go == 0 ? false : fail();

    // The uses of the GOT.
    auto got_use = [&](uint8_t k) __attribute__((always_inline)) {
      return scan.got_use(s, k, false,
                          "%pB: '%s' accessed both as normal and thread local symbol");
    };

    // A field the .eh_frame editor drops, or writes PC-relative itself,
    // needs nothing at run time.
    auto editor_field = [&]() __attribute__((always_inline)) { return scan.editor_field(rel); };
    // Dynamic relocations the output will need for this one.
    auto count_dyn = [&](bool size_reloc) __attribute__((always_inline)) {
      const bool pc = is_pc_type(r_type);
      const bool weak_def = h && h->root.kind == link_hash_weak_defined;
      const bool ifunc_pointer = h && h->elf_type == STT_GNU_IFUNC &&
                                 r_type == t->pointer_reloc_type && !code;
      bool need;
      if (!pic)
        need = h && (ifunc_pointer || weak_def || !h->defined_regular);
      else if (!pc)
        need = true;
      else if (pie)
        need = h && (weak_def ||
                     (!(h->plt_slot > 0 && !code && h->elf_type == STT_FUNC &&
                        h->defined_dynamic) &&
                      (!h->defined_regular || ifunc_pointer)));
      else
        need = h && (!binds_in_shared(info, h) || weak_def || !h->defined_regular ||
                     ifunc_pointer);
      return !need || count_needed_dyn(scan, rel, s, no_dynreloc, elf64, pc || size_reloc);
    };

    // Pointers and PC-relative references.
    auto pointer = [&]() __attribute__((always_inline)) {
      if (h) {
        if (code)
          eh->zero_weak_state |= 2;
        if (exe || h->elf_type == STT_GNU_IFUNC) {
          bool store = false;
          if (r_type == R_PC32) {
            // `.long foo - .' may be a pointer: a function of a shared
            // object needs its PLT entry for it.
            if (!code) {
              h->address_equality_needed = 1;
              if (pie && h->elf_type == STT_FUNC && h->defined_dynamic && !h->defined_regular) {
                h->needs_plt_entry = 1;
                h->plt_slot = 1;
              }
            }
          } else if (r_type != R_PC32_BND && r_type != R_PC64) {
            h->address_equality_needed = 1;
            store = !ro && (r_type == R_64 || (!elf64 && (r_type == R_32 || r_type == R_32S)));
          }
          if (!store) {
            h->non_got_reference = 1;
            if (!h->defined_regular || code || ro)
              h->plt_slot = 1;
          }
        }
      }
      return count_dyn(false);
    };

    bool ok = true;
    switch (r_type) {
      case R_GOT32: case R_GOTPCREL: case R_GOTPCRELX: case R_REX_GOTPCRELX: case R_GOT64:
      case R_GOTPCREL64: case R_GOTPLT64:
        ok = got_use(GOTK_NORMAL);
        // The same load right after this one, of an entry whose loads stay
        // ones: every step above gives it what it gave this one, and
        // changes nothing it reads.
        if (ok && is_got_load(r_type) && load_stays(h))
          while (rel + 1 < relend && rel[1].info == rel->info)
            rel++;
        break;
      case R_TLSGD:
        ok = got_use(GOTK_TLS_GD);
        break;
      case R_GOTTPOFF:
        if (!exe)
          info->dt_flags_value |= 0x10;   // DF_STATIC_TLS
        ok = got_use(GOTK_TLS_IE);
        break;
      case R_GOTPC32_TLSDESC:
      case R_TLSDESC_CALL:
        ok = got_use(GOTK_TLS_GDESC);
        break;
      case R_TLSLD:
        t->tls_ld_got = 1;
        if (eh)
          eh->zero_weak_state &= ~1u;
        break;
      case R_GOTOFF64:
      case R_GOTPC32:
      case R_GOTPC64:
        if (eh)
          eh->zero_weak_state &= ~1u;
        break;
      case R_PLT32:
      case R_PLT32_BND:
      case R_PLTOFF64:
        if (h)
          scan.plt_call(h);
        break;
      case R_TPOFF32:
        if (!exe && elf64) {
          elf_x86_64_need_pic(info, input, sec, h, is.symtab, s.isym,
                              elf_x86_64_rtype_to_howto(input, r_type));
          return scan.stop();
        }
        if (eh)
          eh->zero_weak_state &= ~1u;
        break;
      case R_SIZE32:
      case R_SIZE64:
        ok = count_dyn(true);
        break;
      case R_32:
        if (!elf64) {
          ok = pointer();
          break;
        }
        [[fallthrough]];
      case R_32S:
      case R_16:
      case R_8:
        if (!opts.no_overflow_check && !converted && !no_dynreloc &&
            (pic || (h && h->defined_dynamic && !h->defined_regular && !ro)) && !editor_field()) {
          elf_x86_64_need_pic(info, input, sec, h, is.symtab, s.isym,
                              elf_x86_64_rtype_to_howto(input, r_type));
          return scan.stop();
        }
        if (!pic && !h)
          break;
        ok = pointer();
        break;
      case R_PC32:
      case R_PC16:
      case R_PC8:
      case R_PC64:
      case R_PC32_BND:
        // A local symbol's: no dynamic relocation in any output.
        if (!h)
          break;
        ok = pointer();
        break;
      case R_64:
        ok = pointer();
        // Pointers to local symbols come in runs too.
        if (ok && !h && info64 && !(rel = quiet_run(rel)))
          return fail();
        break;
      case R_GNU_VTINHERIT:
        ok = xol_elf_gc_record_vtinherit(input, sec, h, rel->offset);
        break;
      case R_GNU_VTENTRY:
        ok = xol_elf_gc_record_vtentry(input, sec, h, rel->addend);
        break;
      default:
        break;
    }
    if (!ok)
      return fail();
  }

  return scan.end(relocs);
}

/* ------------------------------------------------------------------ */
/* Section relocation.                                                  */

namespace {

// The offset of an address from the thread pointer, which points at the
// end of the TLS block.
int64_t elf_x86_64_tpoff(xol_link_context *info, uint64_t address) {
  const uint64_t end = x86_link::tls_end(info);
  return end ? static_cast<int64_t>(address - end) : 0;
}

// The walk over one section's relocations.
struct walk : x86_link::section_walk {
  bool x32, elf64_in;
};

// A fatal stop for a code sequence the rewrite has no room for.
[[gnu::noinline]] bool corrupt(const walk &w) {
  report(w.info, _("%F%P: corrupt input: %pB\n"), w.input);
  xol_set_error(xol_error_bad_value);
  return false;
}

uint64_t got_base(const walk &w) { return x86_out_addr(w.e->gotplt_section); }


// Writes a dynamic relocation of the field at REL into the input section's
// dynamic relocation section.  *APPLY tells whether the field gets the
// value too.
[[gnu::noinline]] bool emit_dynamic(walk &w, elf_host_rela *rel, unsigned r_type, const x86_link::reloc_symbol &rs,
                  uint64_t value, bool *apply) {
  // A field the .eh_frame editor dropped or writes itself has none.
  xol_vma off;
  if (!x86_link::dynamic_place(w.out, w.info, w.sec, rel->offset, &off, apply))
    return true;
  elf_x86_link_hash_table *t = w.t;
  elf_link_entry *h = rs.h;
  uint64_t where = off + w.sec_addr;
  uint64_t sym = 0;
  unsigned type = r_type;
  int64_t addend = rel->addend;
  *apply = false;
  if (h && h->dynamic_symbol_index != -1 &&
      (is_pc_type(r_type) || (w.shared && !binds_in_shared(w.info, h)) || !h->defined_regular)) {
    sym = static_cast<uint64_t>(h->dynamic_symbol_index);
  } else if (r_type == t->pointer_reloc_type || (r_type == R_32 && options_of(t).no_overflow_check)) {
    type = R_RELATIVE;
    addend = static_cast<int64_t>(value) + rel->addend;
    *apply = true;
  } else if (r_type == R_64 && w.x32) {
    type = R_RELATIVE64;
    addend = static_cast<int64_t>(value) + rel->addend;
    if (((static_cast<uint64_t>(addend) ^ static_cast<uint64_t>(rel->addend)) >> 31) & 1) {
      const char *name = x86_link::reloc_symbol_name(w.input, w.is, rs);
      _xol_error_handler(_("%pB: addend %s%#x in relocation %s against symbol `%s' at %#lx in "
                           "section `%pA' is out of range"),
                         w.input, rel->addend < 0 ? "-" : "",
                         static_cast<unsigned>(rel->addend < 0 ? -rel->addend : rel->addend),
                         row_name(w.input, r_type), name ? name : "",
                         static_cast<unsigned long>(rel->offset), w.sec);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    *apply = true;
  } else {
    // Against the dynamic symbol of the output section.
    asection *s = rs.sec;
    if (s && xol_is_abs_section(s)) {
      sym = 0;
    } else if (!s || !s->owner) {
      xol_set_error(xol_error_bad_value);
      return false;
    } else {
      asection *osec = s->out_section;
      elf_section_link_data *lp = osec ? elf_section_link_part(osec) : nullptr;
      int64_t index = lp ? lp->dynamic_symbol_index : 0;
      if (index == 0 && w.e->index_section_ro) {
        elf_section_link_data *tp = elf_section_link_part(w.e->index_section_ro);
        index = tp ? tp->dynamic_symbol_index : 0;
      }
      if (index == 0)
        xol_assert(__FILE__, __LINE__);
      sym = static_cast<uint64_t>(index);
    }
    addend = static_cast<int64_t>(value) + rel->addend;
  }
  return x86_link::append_section_reloc(w.out, w.t, w.input, w.sec, w.is, rs, rel, where, sym,
                                        type, addend);
}

// The dynamic-relocation decision of a direct reference (allocated
// sections only), mirroring what the sizing kept.
bool needs_dynamic(const walk &w, unsigned r_type, const x86_link::reloc_symbol &rs, bool rz) {
  if (!(w.sec->flags & SF_ALLOC))
    return false;
  elf_link_entry *h = rs.h;
  if (!w.pic)
    return x86_link::pde_needs_dynamic(w.e, h, rz);
  const bool pc = is_pc_type(r_type) || is_size_type(r_type);
  if (!h)
    return !pc && !(rs.sym && rs.sym->shndx == SHN_HOST_ABS);
  if (rs.sec && xol_is_abs_section(rs.sec) && _xol_elf_symbol_refs_local_p(h, w.info, false))
    return false;
  if (h->root.kind == link_hash_weak_undefined && (elf_entry_visibility(h) != STV_DEFAULT || rz))
    return false;
  if (w.exe && pc &&
      (h->needs_copy_reloc || elf_x86_entry(h)->wants_copy || elf_entry_is_undefined(h)))
    return false;
  if (!pc)
    return true;
  return !_xol_elf_symbol_refs_local_p(h, w.info, true);
}

// Indirect functions defined here: calls and loads through their PLT and
// GOT; a pointer to one is a dynamic relocation the loader resolves.
// Returns 1 to apply VALUE, 0 when the relocation is done, -1 on failure.
[[gnu::noinline]] int relocate_ifunc(walk &w, elf_host_rela *rel, unsigned r_type, const xol_reloc_howto *howto,
                   x86_link::reloc_symbol &rs, uint64_t *value) {
  elf_link_entry *h = rs.h;
  elf_link_hash_table *e = w.e;
  if (!(w.sec->flags & SF_ALLOC)) {
    if (elf_section_private(w.sec)->header.type == SHT_NOTE)
      return 2;   // a plain function for notes
    if (w.sec->flags & SF_DEBUGGING)
      return 0;
    XOL_FAIL();
  }
  auto unsupported = [&] {
    _xol_error_handler(_("%pB: relocation %s against STT_GNU_IFUNC symbol `%s' isn't supported"),
                       w.input, howto->name, elf_entry_name(h));
    xol_set_error(xol_error_bad_value);
    return -1;
  };
  if (is_got_load(r_type)) {
    if (!e->got_section)
      XOL_FAIL();
    uint64_t slot;
    if (h->got_slot != -1) {
      slot = x86_out_addr(e->got_section) + (static_cast<uint64_t>(h->got_slot) & ~uint64_t(1));
    } else {
      if (h->plt_slot == -1)
        XOL_FAIL();
      bool iplt = !e->plt_section;
      asection *gotplt = iplt ? e->igotplt_section : e->gotplt_section;
      uint64_t off = plt_got_slot(w.t, static_cast<uint64_t>(h->plt_slot), iplt);
      if (!gotplt || !gotplt->contents || off + 8 > gotplt->size)
        XOL_FAIL();
      if (h->dynamic_symbol_index == -1 || h->made_local || w.info->bind_symbolic)
        put(gotplt->contents + off, 8, *value);
      slot = x86_out_addr(gotplt) + off;
    }
    *value = slot;
    rs.unresolved = false;
    return 1;
  }
  uint64_t plt = 0;
  bool has_plt = plt_address(w.t, h, &plt);
  if (h->plt_slot == -1 && elf_x86_entry(h)->plt_got_ref == -1) {
    has_plt = false;
    if (!(r_type == w.t->pointer_reloc_type && !(w.sec->flags & SF_CODE)))
      return unsupported();
  }
  switch (r_type) {
    case R_PC32: case R_PLT32: case R_PC64: case R_PC32_BND: case R_PLT32_BND:
      *value = plt;
      rs.unresolved = false;
      return 1;
    case R_32S:
      if (w.pic)
        return unsupported();
      *value = plt;
      rs.unresolved = false;
      return 1;
    case R_32:
      if (!w.x32) {
        *value = plt;
        rs.unresolved = false;
        return 1;
      }
      [[fallthrough]];
    case R_64:
      break;
    default:
      return unsupported();
  }
  if (rel->addend != 0) {
    _xol_error_handler(
        _("%pB: relocation %s against STT_GNU_IFUNC symbol `%s' has non-zero addend: %ld"),
        w.input, howto->name, elf_entry_name(h), static_cast<long>(rel->addend));
    xol_set_error(xol_error_bad_value);
    return -1;
  }
  if (has_plt && (!w.pic || !h->non_got_reference)) {
    *value = plt;
    rs.unresolved = false;
    return 1;
  }
  xol_vma off = _xol_elf_section_offset(w.out, w.info, w.sec, rel->offset);
  if (off == ~xol_vma(0) || off == ~xol_vma(0) - 1)
    XOL_FAIL();
  uint64_t sym = 0;
  unsigned type = R_IRELATIVE;
  int64_t addend = static_cast<int64_t>(elf_entry_address(h));
  if (has_plt && w.exe && h->address_equality_needed) {
    // A position-independent executable that compares the function's
    // address: the stored pointer is the PLT entry that the code's own
    // references use, so that both are equal.
    type = R_RELATIVE;
    addend = static_cast<int64_t>(plt);
  } else if (h->dynamic_symbol_index == -1 || h->made_local || w.exe) {
    x86_link::note_local_ifunc(w.info, h);
  } else {
    sym = static_cast<uint64_t>(h->dynamic_symbol_index);
    type = r_type;
    addend = 0;
  }
  asection *srel = w.pic ? e->relifunc_section : e->plt_section ? e->relgot_section
                                                                : e->reliplt_section;
  if (!x86_link::append_dyn_reloc(w.out, w.t, srel, off + w.sec_addr, sym, type, addend))
    return -1;
  return 0;
}

// The TLS kinds that use the GOT or may change the access model.  Returns
// 1 to apply VALUE, 0 when the code was rewritten (*SKIP: the next
// relocation goes with it), -1 on failure.
[[gnu::noinline]] int relocate_tls(walk &w, elf_host_rela *rel, const elf_host_rela *relend, unsigned r_type,
                 const x86_link::reloc_symbol &rs, uint64_t *value, bool *skip) {
  elf_link_hash_table *e = w.e;
  elf_x86_link_hash_table *t = w.t;
  elf_link_entry *h = rs.h;
  unsigned char *c = w.contents;
  const uint64_t o = rel->offset;
  const uint64_t r_symndx = t->get_r_sym(rel->info);
  const bool elf64_out = !w.x32;
  *skip = false;

  if (r_type == R_TLSLD) {
    unsigned to = r_type;
    if (!elf_x86_64_tls_transition(w.info, w.input, w.sec, c, w.is.symtab, w.is.entries, &to,
                                   GOTK_NONE, rel, relend, h, r_symndx, true))
      return -1;
    if (to == R_TPOFF32) {
      if (!tls_ld_to_le(c, w.size, o, elf64_out))
        {
        corrupt(w);
        return -1;
      }
      *skip = true;
      return 0;
    }
    uint64_t pair;
    if (!x86_link::tls_ld_pair(w.out, t, R_DTPMOD64, 16, &pair))
      return -1;
    *value = x86_out_addr(e->got_section) + pair;
    return 1;
  }

  uint64_t *local_got;
  uint8_t k = x86_link::tls_got_kind(w.input, h, r_symndx, &local_got);
  unsigned to = r_type;
  if (!elf_x86_64_tls_transition(w.info, w.input, w.sec, c, w.is.symtab, w.is.entries, &to, k,
                                 rel, relend, h, r_symndx, true))
    return -1;
  const int64_t tp = elf_x86_64_tpoff(w.info, *value);
  if (to == R_TPOFF32) {
    if (rs.unresolved)
      xol_assert(__FILE__, __LINE__);
    bool done;
    switch (r_type) {
      case R_TLSGD:
        done = tls_gd_to_le(c, w.size, o, elf64_out, tp);
        *skip = done;
        break;
      case R_GOTPC32_TLSDESC:
        done = tls_desc_to_le(c, w.size, o, tp);
        break;
      case R_TLSDESC_CALL:
        done = tls_desc_call_to_nop(c, w.size, o);
        break;
      default:   // R_GOTTPOFF
        done = tls_ie_to_le(c, w.size, o, elf64_out, tp);
        break;
    }
    if (!done)
      {
        corrupt(w);
        return -1;
      }
    return 0;
  }

  if (!e->got_section)
    XOL_FAIL();
  int64_t off;
  uint64_t desc;
  x86_link::tls_got_offsets(w.input, h, local_got, r_symndx, &off, &desc);
  asection *got = e->got_section, *gotplt = e->gotplt_section;
  const uint64_t dtpoff_base = _xol_x86_elf_dtpoff_base(w.info);
  if (!(off & 1)) {
    if (!e->relgot_section)
      XOL_FAIL();
    uint64_t idx = h && h->dynamic_symbol_index != -1 ? h->dynamic_symbol_index : 0;
    if (gotk_is_gdesc(k)) {
      uint64_t pair = desc + t->jump_table_size;
      if (!gotplt || pair + 16 > gotplt->size)
        xol_assert(__FILE__, __LINE__);
      // The descriptor records follow the jump slots of .rela.plt.
      asection *relplt = e->relplt_section;
      elf_host_rela r{x86_out_addr(gotplt) + pair, t->make_r_info(idx, R_TLSDESC),
                      idx == 0 ? static_cast<int64_t>(*value - dtpoff_base) : 0};
      uint64_t at = t->next_tlsdesc_slot++ * t->reloc_size;
      if (!relplt || !relplt->contents || at + t->reloc_size > relplt->size)
        XOL_FAIL();
      elf_class_sizes(w.out)->swap_reloca_out(w.out, &r, relplt->contents + at);
    }
    if (off >= 0) {
      uint64_t at = static_cast<uint64_t>(off);
      uint64_t slot_addr = x86_out_addr(got) + at;
      if (!got->contents || at + (gotk_is_gd(k) ? 16 : 8) > got->size)
        XOL_FAIL();
      if (gotk_is_gd(k)) {
        put(got->contents + at, 8, 0);
        if (!x86_link::append_dyn_reloc(w.out, t, e->relgot_section, slot_addr, idx,
                                        R_DTPMOD64, 0))
          return -1;
        if (idx == 0) {
          put(got->contents + at + 8, 8, *value - dtpoff_base);
        } else {
          put(got->contents + at + 8, 8, 0);
          if (!x86_link::append_dyn_reloc(w.out, t, e->relgot_section, slot_addr + 8, idx,
                                          R_DTPOFF64, 0))
            return -1;
        }
      } else if (!gotk_is_gdesc(k)) {
        put(got->contents + at, 8, 0);
        if (!x86_link::append_dyn_reloc(w.out, t, e->relgot_section, slot_addr, idx, R_TPOFF64,
                                        idx == 0 ? static_cast<int64_t>(*value - dtpoff_base)
                                                 : 0))
          return -1;
      }
    }
    x86_link::mark_got_filled(h, local_got, r_symndx, &off);
  }
  if ((off == -1 || off == -2 + 1) && !gotk_is_gdesc(k))
    XOL_FAIL();
  const uint64_t slot = x86_out_addr(got) + (static_cast<uint64_t>(off) & ~uint64_t(1));
  const uint64_t pair = x86_out_addr(gotplt) + desc + t->jump_table_size;
  if (to == r_type) {
    *value = (r_type == R_GOTPC32_TLSDESC || r_type == R_TLSDESC_CALL) ? pair : slot;
    return 1;
  }
  // To initial exec.
  const int64_t disp = static_cast<int64_t>(slot - (w.sec_addr + o));
  bool done;
  switch (r_type) {
    case R_TLSGD:
      done = tls_gd_to_ie(c, w.size, o, elf64_out, disp);
      *skip = done;
      break;
    case R_GOTPC32_TLSDESC:
      done = tls_desc_to_ie(c, w.size, o, disp);
      break;
    default:   // R_TLSDESC_CALL
      done = tls_desc_call_to_nop(c, w.size, o);
      break;
  }
  if (!done)
    {
        corrupt(w);
        return -1;
      }
  return 0;
}

// The GOT slot of a GOT relocation: filled here unless the finishing of
// the dynamic symbol fills it; VALUE becomes the slot's address, or its
// offset from the GOT base.
[[gnu::noinline]] bool relocate_got(walk &w, unsigned r_type, x86_link::reloc_symbol &rs, uint64_t *value) {
  elf_link_hash_table *e = w.e;
  elf_x86_link_hash_table *t = w.t;
  asection *got = e->got_section;
  if (!got)
    XOL_FAIL();
  elf_link_entry *h = rs.h;
  uint64_t base = x86_out_addr(got);
  int64_t off;
  if (h) {
    asection *slots = got;
    off = h->got_slot;
    bool plt_slot = false;
    if (off == -1 && h->needs_plt_entry && h->plt_slot != -1) {
      bool iplt = !e->plt_section;
      slots = iplt ? e->igotplt_section : e->gotplt_section;
      off = static_cast<int64_t>(plt_got_slot(t, static_cast<uint64_t>(h->plt_slot), iplt));
      base = x86_out_addr(slots);
      plt_slot = true;
    }
    const bool finisher =
        e->dynamic_sections_made &&
        ((!w.pic && !h->made_local && h->dynamic_symbol_index != -1 &&
          !(h->root.kind == link_hash_weak_undefined &&
            elf_entry_visibility(h) != STV_DEFAULT)) ||
         (w.pic && (h->dynamic_symbol_index != -1 || h->made_local) &&
          !_xol_x86_elf_link_symbol_references_local(w.info, h)));
    if (off < 0)
      XOL_FAIL();
    if (finisher) {
      rs.unresolved = false;
    } else if (!(off & 1)) {
      uint64_t at = static_cast<uint64_t>(off);
      if (!slots || !slots->contents || at + 8 > slots->size)
        XOL_FAIL();
      put(slots->contents + at, 8, *value);
      if (!plt_slot)
        h->got_slot |= 1;
      if (w.pic && h->dynamic_symbol_index == -1 && !h->made_local &&
          h->root.kind != link_hash_weak_undefined && !x86_absolute_definition(h)) {
        elf_x86_entry(h)->skip_finish_dynamic = 1;
        if (!e->relgot_section)
          XOL_FAIL();
        if (!x86_link::append_dyn_reloc(w.out, t, e->relgot_section, base + at, 0, R_RELATIVE,
                                        static_cast<int64_t>(*value)))
          return false;
      }
    }
  } else {
    XOL_FAIL();
  }
  if (off == -1 || off == -2)
    XOL_FAIL();
  *value = base + (static_cast<uint64_t>(off) & ~uint64_t(1));
  if (!is_got_load(r_type) && r_type != R_GOTPCREL64)
    *value -= got_base(w);
  return true;
}

// The same for a local symbol (index R_SYMNDX).
[[gnu::noinline]] bool relocate_local_got(walk &w, unsigned r_type, uint64_t r_symndx, uint64_t *value) {
  elf_link_hash_table *e = w.e;
  asection *got = e->got_section;
  uint64_t *local_got = elf_private(w.input)->local_symbol_data;
  if (!got || !local_got)
    XOL_FAIL();
  uint64_t off = local_got[r_symndx];
  if (off == ~uint64_t(0) || off == uint64_t(-2))
    XOL_FAIL();
  uint64_t at = off & ~uint64_t(1);
  if (!(off & 1)) {
    if (!got->contents || at + 8 > got->size)
      XOL_FAIL();
    put(got->contents + at, 8, *value);
    local_got[r_symndx] |= 1;
    // An absolute symbol's slot holds its value as it is.
    if (w.pic && elf_x86_tdata(w.input)->local_got_kinds[r_symndx] != GOTK_ABS) {
      if (!e->relgot_section)
        XOL_FAIL();
      if (!x86_link::append_dyn_reloc(w.out, w.t, e->relgot_section, x86_out_addr(got) + at, 0,
                                      R_RELATIVE, static_cast<int64_t>(*value)))
        return false;
    }
  }
  *value = x86_out_addr(got) + at;
  if (!is_got_load(r_type) && r_type != R_GOTPCREL64)
    *value -= got_base(w);
  return true;
}

// A PC-relative reference that the output cannot carry.  Returns false
// after the message.
bool check_pc_relative(walk &w, const x86_link::reloc_symbol &rs, const xol_reloc_howto *howto,
                       bool rz) {
  elf_link_entry *h = rs.h;
  if (!h || !(w.sec->flags & SF_ALLOC) || !(w.sec->flags & SF_READONLY))
    return true;
  elf_x86_link_entry *eh = elf_x86_entry(h);
  asection *def = elf_entry_is_defined(h) ? h->root.u.def.section : nullptr;
  const bool no_copy =
      w.info->no_copy_relocs ||
      (!h->root.linker_defined && !h->root.script_defined && eh->regular_protected && def &&
       def->owner && elf_private(def->owner) && elf_private(def->owner)->has_no_copy_on_protected);
  bool check = w.shared;
  if (!check && w.exe)
    check = (h->root.kind == link_hash_weak_undefined && !rz) ||
            (w.pic && h->defined_dynamic && !x86_link::defined_outside_shared(h)) ||
            (no_copy && h->defined_dynamic && def && !(def->flags & SF_CODE));
  if (!check)
    return true;
  bool fail;
  if (_xol_x86_elf_link_symbol_references_local(w.info, h))
    fail = !x86_link::defined_outside_shared(h);
  else if (w.pic && w.exe)
    fail = h->elf_type == STT_FUNC && def && (def->flags & SF_CODE);
  else
    fail = (w.shared || no_copy) && (elf_entry_visibility(h) == STV_DEFAULT ||
                                     elf_entry_visibility(h) == STV_PROTECTED);
  if (fail)
    return elf_x86_64_need_pic(w.info, w.input, w.sec, h, w.is.symtab, nullptr, howto);
  return true;
}

// The dynamic relocation section of SEC, whose fields stay, that takes its
// relative relocations; null when it has none.
asection *relative_section(const asection *sec) {
  elf_section_link_data *lp = elf_section_link_part(sec);
  return lp && lp->dynamic_reloc_section && lp->dynamic_reloc_section->contents
             ? lp->dynamic_reloc_section
             : nullptr;
}

// The usual relocations of a section, taken in a loop of their own: PC32
// against local symbols, PLT32 against them and defined global entries,
// and the 64- and 32-bit words that need no dynamic relocation or only a
// relative one, as the compiler or GOT-load relaxation made them.  Each
// gets what the full walk gives it, through the same steps; anything else
// goes back to the full walk before any of its steps (which hands the
// PC32 and GOT loads relaxation leaves against global entries to
// quick_relaxed_run first).
constexpr uint64_t kQuickTypes = type_set({R_64, R_PC32, R_PLT32, R_32});

// A PC32 that GOT-load relaxation made, with its mark.
constexpr unsigned kConvertedPc32 = R_PC32 | kConvertedMark;

// Whether the relocation of INFO may be a usual one (NLOCAL: the first
// global symbol index), as told by its type and symbol index alone.
inline bool quick_kind(uint64_t info, uint64_t nlocal) {
  const unsigned r_type = static_cast<unsigned>(info & 0xff);
  return type_in(r_type, kQuickTypes) && !(r_type == R_PC32 && elf64_r_sym(info) >= nlocal);
}
// The same for quick_relaxed_run's relocations: a PC32 that relaxation made,
// or a GOT load, against a global entry.
inline bool quick_relaxed_kind(uint64_t info, uint64_t nlocal) {
  const unsigned r_type = static_cast<unsigned>(info & 0xff);
  return elf64_r_sym(info) >= nlocal && (r_type == kConvertedPc32 || is_got_load(r_type));
}

// What quick_run reads, in one record: the walk itself, and its facts.
struct quick_walk {
  walk s;
  elf_host_sym *local_syms;
  asection **local_sections;
  asection *relative_rsec;   // the relative relocations' section, or null
  bool plt;                  // the link has a .plt
  bool direct_words;         // words against local symbols need no dynamic relocation
  bool wrap_debug;           // global entries of this section go to the full walk
};

// The one relocate call of a quick walk's relocation at OFFSET, with
// ROWS named, its outcome other than RS_OK reported as the full walk
// reports it (against entry H or local symbol SYM in SSEC); false on
// failure.
template <unsigned... Rows>
[[gnu::always_inline]] inline bool quick_relocate(const quick_walk &q, const xol_reloc_howto *howto,
                                                  uint64_t offset, uint64_t value, xol_vma addend,
                                                  elf_link_entry *h, elf_host_sym *sym,
                                                  asection *ssec, bool converted) {
  xol_reloc_status r = x86_link::relocate_named_rows<Rows...>(
      x86_64_howto_table, howto, [&](const xol_reloc_howto *row) __attribute__((always_inline)) {
        return _xol_final_link_relocate(row, q.s.input, q.s.sec, q.s.contents, offset, value,
                                        addend);
      });
  if (r == RS_OK) [[likely]]
    return true;
  x86_link::reloc_symbol rs;
  rs.h = h;
  rs.sym = sym;
  rs.sec = ssec;
  rs.value = value;
  return x86_link::reloc_outcome(q.s.info, q.s.input, q.s.sec, howto, offset, q.s.is, rs, converted,
                                 r);
}

// The relocations GOT-load relaxation leaves against global entries, in
// runs taken before the full walk: the PC32 that relaxation made in an
// executable, against an entry only regular objects define, and the GOT
// loads of entries whose GOT slot an earlier load filled and that have no
// dynamic symbol.  Each is relocated and kept as the full walk would;
// returns the first relocation from REL on left to the full walk
// untouched (RELEND when none), null on failure.
[[gnu::noinline]] elf_host_rela *quick_relaxed_run(const quick_walk &q, elf_host_rela *rel,
                                                   const elf_host_rela *relend,
                                                   x86_link::kept_records &kept) {
  const x86_link::input_symbols &is = q.s.is;
  if (!is.entries || q.wrap_debug)
    return rel;
  // What the last relocation's type and symbol gave, for the next of the
  // same: KNOWN_INFO is their r_info, else 0, which none of these has.
  // The rest is set before KNOWN_INFO is.
  uint64_t known_info = 0;
  unsigned r_type;
  bool converted;
  elf_link_entry *h;
  asection *ssec;
  uint64_t value;
  for (; rel < relend; rel++) {
    const uint64_t info = rel->info;
    const uint64_t r_symndx = elf64_r_sym(info);
    if (info != known_info) {
      known_info = 0;
      r_type = static_cast<unsigned>(info & 0xff);
      converted = r_type == kConvertedPc32;
      if (r_symndx < is.nlocal || r_symndx >= is.count || !(converted || is_got_load(r_type)) ||
          (converted && !q.s.exe))
        break;
      h = elf_follow_link(is.entries[r_symndx - is.nlocal]);
      if (!h || !elf_entry_is_defined(h))
        break;
      ssec = h->root.u.def.section;
      if (!ssec || !(ssec->out_section || ssec->owner == q.s.info->output_file) ||
          x86_discarded(ssec) || (h->elf_type == STT_GNU_IFUNC && h->defined_regular))
        break;
      if (converted) {
        if (!h->defined_regular || h->defined_dynamic)
          break;
        value = h->root.u.def.value + x86_out_addr(ssec);
        r_type = R_PC32;
      } else {
        // The slot of the entry's own, and no dynamic symbol for the
        // finishing of the output to fill it.
        const asection *got = q.s.e->got_section;
        const int64_t slot = h->got_slot;
        if (!got || slot < 0 || !(slot & 1) || h->dynamic_symbol_index != -1 || h->made_local)
          break;
        value = x86_out_addr(got) + (static_cast<uint64_t>(slot) & ~uint64_t(1));
      }
      known_info = info;
    }
    // The record loses the mark as the full walk takes it off.
    if (converted)
      rel->info = elf64_r_info(r_symndx, R_PC32);
    const xol_reloc_howto *howto = &x86_64_howto_table[r_type];
    const uint64_t offset = rel->offset;
    const xol_vma addend = static_cast<xol_vma>(rel->addend);
    if (!quick_relocate<R_PC32, R_REX_GOTPCRELX>(q, howto, offset, value, addend, h, nullptr, ssec,
                                                 converted))
      return nullptr;
    kept.keep(rel);
  }
  return rel;
}

// Relocates from REL on while the relocations are usual ones; returns the
// first one left to the full walk (RELEND when none), null on failure.
// Every relocation is kept: the kept records stay the same number of bytes
// behind.
[[gnu::noinline]] elf_host_rela *quick_run(const quick_walk &q, elf_host_rela *rel,
                                           const elf_host_rela *relend,
                                           x86_link::kept_records &kept) {
  const x86_link::input_symbols &is = q.s.is;
  const uintptr_t behind =
      reinterpret_cast<uintptr_t>(rel) - reinterpret_cast<uintptr_t>(kept.next);
  auto kept_place = [&](elf_host_rela *r) __attribute__((always_inline)) {
    return reinterpret_cast<elf_host_rela *>(reinterpret_cast<uintptr_t>(r) - behind);
  };
  // What the last relocation's type and symbol gave, for the next of the
  // same (none against a merged section's symbol, whose value depends on
  // the addend): KNOWN_INFO is their r_info, else 0, which no usual
  // relocation has.  The rest is set before KNOWN_INFO is, and read only
  // once it is.
  uint64_t known_info = 0;
  unsigned r_type;
  const xol_reloc_howto *howto;
  elf_host_sym *sym;
  elf_link_entry *h;
  asection *ssec;
  uint64_t value;
  bool relative;
  for (; rel < relend; rel++) {
    const uint64_t info = rel->info;
    if (info != known_info) {
      known_info = 0;
      r_type = static_cast<unsigned>(info & 0xff);
      const uint64_t r_symndx = elf64_r_sym(info);
      if (!type_in(r_type, kQuickTypes) || r_symndx >= is.count)
        break;
      const bool word = r_type == R_64 || r_type == R_32;
      // An x32 input's R_X86_64_32 has a row of its own: the full walk takes it.
      if (r_type == R_32 && !q.s.elf64_in)
        break;
      howto = &x86_64_howto_table[r_type];
      sym = nullptr;
      h = nullptr;
      relative = false;
      if (r_symndx < is.nlocal) {
        sym = &q.local_syms[r_symndx];
        ssec = q.local_sections[r_symndx];
        if (ELF_ST_TYPE(sym->info) == STT_GNU_IFUNC || x86_discarded(ssec))
          break;
        if (word && !q.direct_words) {
          // A pointer in position-independent output: relative, unless the
          // symbol is absolute; a 32-bit one the loader cannot carry.
          if (sym->shndx != SHN_HOST_ABS && (r_type != R_64 || !q.relative_rsec))
            break;
          relative = sym->shndx != SHN_HOST_ABS;
        }
        const bool same_value = !(ssec->flags & SF_MERGE);
        value = _xol_elf_rela_local_sym(q.s.out, sym, &ssec, rel);
        if (same_value)
          known_info = info;
      } else {
        // A PC32 relocation against an entry may need the loader or a
        // message: the full walk takes it.
        if (r_type == R_PC32 || !is.entries || q.wrap_debug)
          break;
        h = elf_follow_link(is.entries[r_symndx - is.nlocal]);
        if (!h || (h->root.kind != link_hash_defined && h->root.kind != link_hash_weak_defined))
          break;
        ssec = h->root.u.def.section;
        if (!ssec || !(ssec->out_section || ssec->owner == q.s.info->output_file) ||
            x86_discarded(ssec) || (h->elf_type == STT_GNU_IFUNC && h->defined_regular))
          break;
        // A word against an entry: none outside allocated sections, nor in
        // position-dependent output for an entry without a dynamic symbol;
        // in position-independent output a pointer to an entry that binds
        // here, outside the absolute section, is a relative one.
        if (word && (q.s.sec->flags & SF_ALLOC) &&
            !(!q.s.pic && h->dynamic_symbol_index == -1)) {
          if (q.direct_words || r_type != R_64 || !q.relative_rsec ||
              h->dynamic_symbol_index != -1 || xol_is_abs_section(ssec))
            break;
          relative = true;
        }
        value = h->root.u.def.value + x86_out_addr(ssec);
        if (r_type == R_PLT32 && q.plt) {
          uint64_t plt;
          if (plt_address(q.s.t, h, &plt))
            value = plt;
        }
        known_info = info;
      }
    } else if (info == 0) {
      break;
    }
    const uint64_t offset = rel->offset;
    const xol_vma addend = static_cast<xol_vma>(rel->addend);
    // (The quick walk's table is the x86-64 one of 64-bit records.)
    if (relative) {
      const elf_host_rela r{offset + q.s.sec_addr, elf64_r_info(0, R_RELATIVE),
                            static_cast<int64_t>(value + addend)};
      if (!elf_append_rela(q.s.out, q.relative_rsec, &r))
        return nullptr;
    }
    if (!quick_relocate<R_PC32, R_PLT32, R_64, R_32>(q, howto, offset, value, addend, h, sym, ssec,
                                                     false))
      return nullptr;
    if (behind != 0)
      *kept_place(rel) = *rel;
  }
  kept.next = kept_place(rel);
  return rel;
}

}  // namespace

extern "C" int elf_x86_64_relocate_section(xol *out, xol_link_context *info, xol *input,
                                           asection *sec, unsigned char *contents,
                                           elf_host_rela *relocs, elf_host_sym *local_syms,
                                           asection **local_sections) {
  elf_x86_link_hash_table *t = x86_link::relocate_begin(info, input, sec, X86_64_ELF_DATA);
  if (!t)
    return 0;
  const x86_link::relocate_facts_scope facts(input, sec);
  // The walk is made where the short loop reads it.
  quick_walk q{{{out, info, input, sec, contents, t}, is_x32_output(info),
                !_xol_x86_elf_is_elf32(input)},
               local_syms, local_sections, nullptr, t->elf.plt_section != nullptr, false,
               info->wrap_names && (sec->flags & SF_DEBUGGING)};
  walk &w = q.s;
  q.direct_words = !w.pic || !(sec->flags & SF_ALLOC);
  elf_link_hash_table *e = &t->elf;
  const bool relocatable = xol_link_relocatable(info);
  const x86_link_options &opts = options_of(t);

  x86_link::kept_records kept{relocs};
  const elf_host_rela *relend = relocs + sec->reloc_count;
  uint64_t dropped = 0;
  const bool info64 = t->get_r_sym == r_sym_64;
  // The section's dynamic relocation section for its relative relocations:
  // looked up once, by the short loop's set-up or the first relative one
  // (a section without one fails at that relocation).
  asection *relative_rsec = nullptr;
  // The usual relocations go through quick_run, the others through the
  // loop below.
  const bool quick = !relocatable && !w.x32 && info64;
  if (quick && !q.direct_words && t->pointer_reloc_type == R_64 && x86_link::fields_stay(sec))
    relative_rsec = q.relative_rsec = relative_section(sec);
  for (elf_host_rela *rel = relocs; rel < relend; rel++) {
    if (quick && quick_kind(rel->info, w.is.nlocal)) {
      rel = quick_run(q, rel, relend, kept);
      if (!rel)
        return 0;
      if (rel == relend)
        break;
    }
    auto keep = [&]() __attribute__((always_inline)) { kept.keep(rel); };
    if (quick && quick_relaxed_kind(rel->info, w.is.nlocal)) {
      elf_host_rela *next = quick_relaxed_run(q, rel, relend, kept);
      if (!next)
        return 0;
      if (next != rel) {
        rel = next - 1;
        continue;
      }
    }
    unsigned r_type = static_cast<unsigned>(rel->info & 0xff);
    if (r_type == R_GNU_VTINHERIT || r_type == R_GNU_VTENTRY) {
      keep();
      continue;
    }
    const uint64_t r_symndx = info64 ? elf64_r_sym(rel->info) : t->get_r_sym(rel->info);
    const bool converted = (r_type & kConvertedMark) != 0;
    if (converted) {
      r_type &= ~kConvertedMark;
      rel->info = info64 ? elf64_r_info(r_symndx, r_type) : t->make_r_info(r_symndx, r_type);
    }
    const xol_reloc_howto *howto = elf_x86_64_rtype_to_howto(input, r_type);
    if (!howto)
      return _xol_unrecognized_reloc(input, sec, r_type);
    if (r_symndx >= w.is.count) {
      return x86_link::bad_symbol_index(input, r_symndx);
    }

    // The symbol and its value.
    x86_link::reloc_symbol rs;
    if (r_symndx < w.is.nlocal) {
      rs.sym = &local_syms[r_symndx];
      rs.sec = local_sections[r_symndx];
      rs.value = _xol_elf_rela_local_sym(out, rs.sym, &rs.sec, rel);
      if (!relocatable && ELF_ST_TYPE(rs.sym->info) == STT_GNU_IFUNC) {
        x86_link::local_ifunc(t, input, rel, &rs);
      }
    } else if (!x86_link::resolve_global(info, input, sec, w.is, r_symndx, rel->offset, &rs)) {
      return 0;
    }
    elf_link_entry *h = rs.h;

    if (x86_link::settled st =
            x86_link::settle(info, input, sec, howto, contents, rel, rs, &dropped,
                             relocatable);
        st != x86_link::settled::no) {
      if (st == x86_link::settled::keep)
        keep();
      continue;
    }

    // x32 with a zero addend: the 64-bit field takes a 32-bit value.
    if (w.x32 && rel->addend == 0 && (r_type == R_64 || r_type == R_SIZE64)) {
      if (rel->offset > w.size || w.size - rel->offset < 8)
        return corrupt(w);
      memset(contents + rel->offset + 4, 0, 4);
      r_type = r_type == R_64 ? R_32 : R_SIZE32;
      howto = elf_x86_64_rtype_to_howto(input, r_type);
    }

    uint64_t value = rs.value;
    bool apply = true;
    bool skip_next = false;
    // A PC32 that GOT-load relaxation made in an executable, against an
    // entry its regular objects define and no shared object does: it binds
    // here, and the steps below give it no dynamic relocation, no PLT entry
    // and no message.
    if (converted && r_type == R_PC32 && h && w.exe && h->defined_regular &&
        !h->defined_dynamic && h->elf_type != STT_GNU_IFUNC &&
        (h->root.kind == link_hash_defined || h->root.kind == link_hash_weak_defined))
      goto final;
    if (h && h->elf_type == STT_GNU_IFUNC && h->defined_regular) {
      int r = relocate_ifunc(w, rel, r_type, howto, rs, &value);
      if (r < 0)
        return 0;
      if (r == 0) {
        keep();
        continue;
      }
      if (r == 1)
        goto final;
    }
    {
      const bool rz = h && x86_link::resolves_to_zero(info, h);
      switch (r_type) {
        case R_GOT32: case R_GOTPCREL: case R_GOTPCRELX: case R_REX_GOTPCRELX: case R_GOT64:
        case R_GOTPCREL64: case R_GOTPLT64:
          if (!(h ? relocate_got(w, r_type, rs, &value)
                  : relocate_local_got(w, r_type, r_symndx, &value)))
            return 0;
          break;
        case R_PLT32:
        case R_PLT32_BND:
          if (h && e->plt_section) {
            uint64_t plt;
            if (plt_address(w.t, h, &plt)) {
              value = plt;
              rs.unresolved = false;
            }
          }
          break;
        case R_PLTOFF64:
          if (h && e->plt_section) {
            uint64_t plt;
            if (plt_address(w.t, h, &plt)) {
              value = plt;
              rs.unresolved = false;
            }
          }
          value -= got_base(w);
          break;
        case R_GOTOFF64:
          if (h && w.pic &&
              !x86_link::gotoff_allowed(
                  info, input, h, w.shared,
                  _("%pB: relocation R_X86_64_GOTOFF64 against undefined %s `%s' can not be "
                    "used when making a shared object"),
                  _("%pB: relocation R_X86_64_GOTOFF64 against protected %s `%s' can not be "
                    "used when making a shared object")))
            return 0;
          value -= got_base(w);
          break;
        case R_GOTPC32:
        case R_GOTPC64:
          value = got_base(w);
          rs.unresolved = false;
          break;
        case R_TLSGD: case R_GOTTPOFF: case R_GOTPC32_TLSDESC: case R_TLSDESC_CALL:
        case R_TLSLD: {
          int r = relocate_tls(w, rel, relend, r_type, rs, &value, &skip_next);
          if (r < 0)
            return 0;
          rs.unresolved = false;
          if (r == 0)
            apply = false;
          break;
        }
        case R_DTPOFF32:
          if (w.exe && (sec->flags & SF_CODE))
            value = static_cast<uint64_t>(elf_x86_64_tpoff(info, value));
          else
            value -= _xol_x86_elf_dtpoff_base(info);
          break;
        case R_DTPOFF64:
          if (sec->flags & SF_CODE)
            xol_assert(__FILE__, __LINE__);
          value -= _xol_x86_elf_dtpoff_base(info);
          break;
        case R_TPOFF32:
        case R_TPOFF64:
          if (!w.exe)
            xol_assert(__FILE__, __LINE__);
          value = static_cast<uint64_t>(elf_x86_64_tpoff(info, value));
          break;
        case R_PC8: case R_PC16: case R_PC32: case R_PC32_BND:
          // A local symbol's: never carried by the loader, nor a PLT's.
          if (!h)
            break;
          if (!check_pc_relative(w, rs, howto, rz))
            return 0;
          if (h && w.pic && w.exe && !(sec->flags & SF_CODE) && h->elf_type == STT_FUNC &&
              h->defined_dynamic && !h->defined_regular) {
            // The function's address in a PIE is its PLT entry.
            uint64_t plt;
            if (plt_address(w.t, h, &plt)) {
              value = plt;
              rs.unresolved = false;
              break;
            }
          }
          [[fallthrough]];
        case R_8: case R_16: case R_32: case R_64: case R_PC64: case R_SIZE32: case R_SIZE64:
          if (is_size_type(r_type))
            value = h ? h->symbol_size : (rs.sym ? rs.sym->size : 0);
          if (needs_dynamic(w, r_type, rs, rz)) {
            // The usual one, a pointer that binds here in a section whose
            // fields stay: relative, the field keeping the value too.
            if (r_type == t->pointer_reloc_type && (!h || h->dynamic_symbol_index == -1) &&
                x86_link::fields_stay(sec)) {
              if (!relative_rsec)
                relative_rsec = relative_section(sec);
              if (!(relative_rsec
                        ? x86_link::append_dyn_reloc(out, t, relative_rsec,
                                                     rel->offset + w.sec_addr, 0, R_RELATIVE,
                                                     static_cast<int64_t>(value) + rel->addend)
                        : x86_link::append_section_reloc(
                              out, t, input, sec, w.is, rs, rel, rel->offset + w.sec_addr, 0,
                              R_RELATIVE, static_cast<int64_t>(value) + rel->addend)))
                return 0;
            } else if (!emit_dynamic(w, rel, r_type, rs, value, &apply)) {
              return 0;
            }
            rs.unresolved = false;
          }
          break;
        default:
          break;
      }
    }
  final:
    if (apply) {
      // An R_X86_64_32S against data the output cannot copy.
      if (rs.unresolved && r_type == R_32S && h && elf_entry_is_defined(h) &&
          h->root.u.def.section && !(h->root.u.def.section->flags & SF_CODE)) {
        asection *def = h->root.u.def.section;
        bool no_copy_mark = def->owner && elf_private(def->owner) &&
                            elf_private(def->owner)->has_no_copy_on_protected;
        if (info->no_copy_relocs || (elf_x86_entry(h)->regular_protected && no_copy_mark))
          return elf_x86_64_need_pic(info, input, sec, h, w.is.symtab, nullptr, howto) ? 1 : 0;
      }
      const uint64_t offset = rel->offset;
      const xol_vma addend = static_cast<xol_vma>(rel->addend);
      if (!x86_link::apply_reloc_by(info, input, sec, howto, offset, w.is, rs, converted, [&] {
            return x86_link::relocate_named_rows<R_PC32, R_PLT32, R_64, R_32S, R_REX_GOTPCRELX,
                                                 R_32>(
                x86_64_howto_table, howto,
                [&](const xol_reloc_howto *row) __attribute__((always_inline)) {
                  return _xol_final_link_relocate(row, input, sec, contents, offset, value,
                                                  addend);
                });
          }))
        return 0;
    }
    keep();
    if (skip_next && rel + 1 < relend) {
      rel++;
      keep();
    }
  }
  kept.end(sec, dropped);
  (void)opts;
  return 1;
}

/* ------------------------------------------------------------------ */
/* Finishing.                                                           */

namespace {

bool elf_x86_64_finish_local_dynamic_symbol(void **slot, xol_link_context *info) {
  elf_link_entry *h = static_cast<elf_link_entry *>(*slot);
  return elf_x86_64_finish_dynamic_symbol(info->output_file, info, h, nullptr);
}

bool elf_x86_64_pie_finish_undefweak_symbol(elf_link_entry *h, xol_link_context *info) {
  if (h->root.kind != link_hash_weak_undefined || h->dynamic_symbol_index != -1)
    return true;
  return elf_x86_64_finish_dynamic_symbol(info->output_file, info, h, nullptr);
}

}  // namespace

extern "C" bool elf_x86_64_finish_dynamic_symbol(xol *out, xol_link_context *info,
                                                 elf_link_entry *h, elf_host_sym *sym) {
  elf_x86_link_hash_table *t = x86_link::finish_symbol_table(info, X86_64_ELF_DATA, h);
  if (!t)
    return false;
  elf_link_hash_table *e = &t->elf;
  elf_x86_link_entry *eh = elf_x86_entry(h);
  const bool pic = xol_link_pic(info), exe = xol_link_executable(info);
  const bool rz = h->root.kind == link_hash_weak_undefined && x86_link::resolves_to_zero(info, h);
  const bool ifunc_here = h->elf_type == STT_GNU_IFUNC && h->defined_regular;
  const x86_active_plt_layout &layout = t->plt_layout;
  auto overflow = [&](const char *fmt) {
    if (info->callback_table && info->callback_table->einfo)
      info->callback_table->einfo(fmt, out, elf_entry_name(h));
    xol_set_error(xol_error_bad_value);
    return false;
  };

  if (h->plt_slot != -1) {
    const bool iplt = !e->plt_section;
    asection *plt = iplt ? e->iplt_section : e->plt_section;
    asection *gotplt = iplt ? e->igotplt_section : e->gotplt_section;
    asection *relplt = iplt ? e->reliplt_section : e->relplt_section;
    if (!plt || !gotplt || !relplt ||
        (h->dynamic_symbol_index == -1 && !rz && (!(h->made_local || exe) || !ifunc_here)))
      XOL_FAIL();
    const uint64_t plt_off = static_cast<uint64_t>(h->plt_slot);
    const uint64_t slot_off = plt_got_slot(t, plt_off, iplt);
    if (!plt->contents || plt_off + layout.entry_size > plt->size || !gotplt->contents ||
        slot_off + 8 > gotplt->size)
      XOL_FAIL();
    memcpy(plt->contents + plt_off, layout.entry_template, layout.entry_size);
    // The entry that jumps through the slot.
    asection *jump_sec = plt;
    uint64_t jump_off = plt_off;
    uint32_t got_field = layout.entry_got_field, insn = layout.entry_got_insn_size;
    if (!iplt && t->second_plt_sec) {
      const x86_non_lazy_plt_layout *n = t->non_lazy_layout;
      jump_sec = t->second_plt_sec;
      jump_off = eh->second_plt_ref;
      if (!n || !jump_sec->contents || jump_off + n->entry_size > jump_sec->size)
        XOL_FAIL();
      memcpy(jump_sec->contents + jump_off, n->entry_template, n->entry_size);
      got_field = n->entry_got_field;
      insn = n->entry_got_insn_size;
    }
    const uint64_t slot_addr = x86_out_addr(gotplt) + slot_off;
    const uint64_t entry_addr = x86_out_addr(jump_sec) + jump_off;
    int64_t disp = static_cast<int64_t>(slot_addr - entry_addr - insn);
    if (disp != static_cast<int32_t>(disp))
      return overflow(_("%F%pB: PC-relative offset overflow in PLT entry for `%s'\n"));
    put(jump_sec->contents + jump_off + got_field, 4, static_cast<uint64_t>(disp));

    if (!rz) {
      const uint64_t plt_entry_addr = x86_out_addr(plt) + plt_off;
      if (layout.plt0_present)
        put(gotplt->contents + slot_off, 8, plt_entry_addr + t->lazy_layout->entry_lazy_offset);
      elf_host_rela r{slot_addr, 0, 0};
      uint64_t index;
      if (h->dynamic_symbol_index == -1 ||
          ((exe || elf_entry_visibility(h) != STV_DEFAULT) && ifunc_here)) {
        uint64_t resolver = elf_entry_address(h);
        r.info = t->make_r_info(0, R_IRELATIVE);
        r.addend = static_cast<int64_t>(resolver);
        put(gotplt->contents + slot_off, 8, resolver);
        x86_link::note_local_ifunc(info, h);
        index = t->next_irelative--;
      } else {
        r.info = t->make_r_info(static_cast<uint64_t>(h->dynamic_symbol_index), R_JUMP_SLOT);
        index = t->next_jump_slot++;
      }
      if (!iplt && layout.plt0_present) {
        const x86_lazy_plt_layout *l = t->lazy_layout;
        put(plt->contents + plt_off + l->entry_reloc_field, 4, index);
        uint64_t back = plt_off + l->entry_plt0_end;
        if (back > 0x80000000u)
          return overflow(_("%F%pB: branch displacement overflow in PLT entry for `%s'\n"));
        put(plt->contents + plt_off + l->entry_plt0_field, 4, -back);
      }
      const uint32_t rsize = t->reloc_size;
      if (!relplt->contents || (index + 1) * rsize > relplt->size)
        XOL_FAIL();
      elf_class_sizes(out)->swap_reloca_out(out, &r, relplt->contents + index * rsize);
    }
  } else if (eh->plt_got_ref != -1) {
    asection *plt_got = t->plt_got_sec, *got = e->got_section;
    const x86_non_lazy_plt_layout *n = t->non_lazy_layout;
    if (h->got_slot == -1 || ifunc_here || !plt_got || !got || !n)
      XOL_FAIL();
    const uint64_t off = static_cast<uint64_t>(eh->plt_got_ref);
    if (!plt_got->contents || off + n->entry_size > plt_got->size)
      XOL_FAIL();
    memcpy(plt_got->contents + off, n->entry_template, n->entry_size);
    uint64_t slot_addr = x86_out_addr(got) + (static_cast<uint64_t>(h->got_slot) & ~uint64_t(1));
    uint64_t entry_addr = x86_out_addr(plt_got) + off;
    int32_t disp = static_cast<int32_t>(slot_addr - entry_addr - n->entry_got_insn_size);
    bool above = got->out_section && plt_got->out_section &&
                 got->out_section->vma > plt_got->out_section->vma;
    if ((above && disp < 0) || (!above && disp > 0))
      return overflow(_("%F%pB: PC-relative offset overflow in GOT PLT entry for `%s'\n"));
    put(plt_got->contents + off + n->entry_got_field, 4, static_cast<uint32_t>(disp));
  }

  if (!rz) {
    if (sym && !h->defined_regular && (h->plt_slot != -1 || eh->plt_got_ref != -1)) {
      x86_link::undefined_plt_symbol(t, h, sym);
    }
  }
  _xol_x86_elf_link_fixup_ifunc_symbol(info, t, h, sym);

  const uint8_t k = eh->got_kind;
  if (!rz && h->got_slot != -1 && !gotk_is_gd(k) && k != GOTK_TLS_IE && !gotk_is_gdesc(k)) {
    asection *got = e->got_section, *relgot = e->relgot_section;
    const uint64_t at = x86_link::got_entry_slot(t, h);
    elf_host_rela r{x86_out_addr(got) + at, 0, 0};
    asection *rsec = relgot;
    bool glob_dat = false;
    if (ifunc_here && h->plt_slot == -1) {
      if (!e->plt_section)
        rsec = e->reliplt_section;
      if (_xol_x86_elf_link_symbol_references_local(info, h)) {
        x86_link::note_local_ifunc(info, h);
        r.info = t->make_r_info(0, R_IRELATIVE);
        r.addend = static_cast<int64_t>(elf_entry_address(h));
      } else {
        glob_dat = true;
      }
    } else if (ifunc_here && pic) {
      uint64_t plt;
      if (xol_link_executable(info) && (h->dynamic_symbol_index == -1 || h->made_local)) {
        // The executable's own function: the PLT entry is its address.
        if (!plt_address(t, h, &plt))
          XOL_FAIL();
        r.info = t->make_r_info(0, R_RELATIVE);
        r.addend = static_cast<int64_t>(plt);
      } else {
        glob_dat = true;
      }
    } else if (ifunc_here) {
      if (!h->address_equality_needed)
        XOL_FAIL();
      uint64_t plt;
      if (!plt_address(t, h, &plt))
        XOL_FAIL();
      put(got->contents + at, 8, plt);
      return true;
    } else if (pic && _xol_x86_elf_link_symbol_references_local(info, h)) {
      if (!x86_link::defined_outside_shared(h)) {
        _xol_error_handler(_("%pB: GOT slot of `%s' resolves locally but no regular object "
                             "defines it"),
                           out, elf_entry_name(h));
        xol_set_error(xol_error_bad_value);
        return false;
      }
      if (!(h->got_slot & 1))
        xol_assert(__FILE__, __LINE__);
      r.info = t->make_r_info(0, R_RELATIVE);
      r.addend = static_cast<int64_t>(elf_entry_address(h));
    } else {
      if (h->got_slot & 1)
        xol_assert(__FILE__, __LINE__);
      glob_dat = true;
    }
    if (glob_dat) {
      put(got->contents + at, 8, 0);
      r.info = t->make_r_info(static_cast<uint64_t>(h->dynamic_symbol_index), R_GLOB_DAT);
      r.addend = 0;
    }
    if (!elf_append_rela(out, rsec, &r))
      return false;
  }

  if (h->needs_copy_reloc && !elf_x86_entry(h)->copy_alias) {
    asection *rsec = h->root.u.def.section == e->dynrelro_section ? e->reldynrelro_section
                                                                  : e->relbss_section;
    if (h->dynamic_symbol_index == -1 || !elf_entry_is_defined(h) || !e->relbss_section ||
        !e->reldynrelro_section)
      XOL_FAIL();
    elf_host_rela r{elf_entry_address(h),
                    t->make_r_info(static_cast<uint64_t>(h->dynamic_symbol_index), R_COPY), 0};
    if (!elf_append_rela(out, rsec, &r))
      return false;
  }
  return true;
}

extern "C" bool elf_x86_64_output_arch_local_syms(xol *, xol_link_context *info, void *,
                                                  elf_symbol_writer_fn) {
  elf_x86_link_hash_table *t = elf_x86_hash_table_of_kind(info, X86_64_ELF_DATA);
  if (!t)
    return false;
  return x86_link::finish_local_ifuncs(t, info, elf_x86_64_finish_local_dynamic_symbol);
}

extern "C" bool elf_x86_64_finish_dynamic_sections(xol *out, xol_link_context *info) {
  elf_x86_link_hash_table *t = elf_x86_hash_table_of_kind(info, X86_64_ELF_DATA);
  if (!t)
    return false;
  if (int go = x86_link::finish_sections_begin(out, info, t, elf_x86_64_output_arch_local_syms);
      go <= 0)
    return go == 0;
  elf_link_hash_table *e = &t->elf;
  asection *plt = e->plt_section;
  if (plt && plt->size && plt->contents) {
    if (plt->out_section && elf_section_private(plt->out_section))
      elf_section_private(plt->out_section)->header.entsize = t->plt_layout.entry_size;
    const uint64_t plt_addr = x86_out_addr(plt), gotplt = x86_out_addr(e->gotplt_section);
    const x86_lazy_plt_layout *l = t->lazy_layout;
    if (t->plt_layout.plt0_present && plt->size >= l->plt0_size) {
      memcpy(plt->contents, t->plt_layout.plt0_template, l->plt0_size);
      put(plt->contents + l->plt0_got1_field, 4, gotplt + 8 - (plt_addr + 6));
      put(plt->contents + l->plt0_got2_field, 4, gotplt + 16 - (plt_addr + l->plt0_got2_end));
    }
    if (e->tlsdesc_plt_offset != 0) {
      asection *got = e->got_section;
      if (!got->contents || e->tlsdesc_got_offset + 8 > got->size ||
          e->tlsdesc_plt_offset + l->tlsdesc_size > plt->size)
        XOL_FAIL();
      put(got->contents + e->tlsdesc_got_offset, 8, 0);
      uint8_t *entry = plt->contents + e->tlsdesc_plt_offset;
      uint64_t entry_addr = plt_addr + e->tlsdesc_plt_offset;
      memcpy(entry, l->tlsdesc_template, l->tlsdesc_size);
      put(entry + l->tlsdesc_got1_field, 4, gotplt + 8 - (entry_addr + l->tlsdesc_got1_end));
      put(entry + l->tlsdesc_got2_field, 4,
          x86_out_addr(got) + e->tlsdesc_got_offset - (entry_addr + l->tlsdesc_got2_end));
    }
  }
  return x86_link::finish_pie_undefweak(info, elf_x86_64_pie_finish_undefweak_symbol);
}

/* ------------------------------------------------------------------ */
/* The layout choice and the relocation class.                          */

extern "C" xol *elf_x86_64_link_setup_gnu_properties(xol_link_context *info) {
  elf_x86_link_hash_table *t = x86_link_table(info);
  if (!t)
    XOL_FAIL();
  const bool elf64 = !is_x32_output(info);
  const bool bnd = t->options && t->options->bnd_plt;
  x86_plt_setup_choice choice{};
  choice.pad_byte = 0x90;
  choice.lazy = bnd ? &x86_64_lazy_bnd_layout : &x86_64_lazy_layout;
  choice.non_lazy = bnd ? &x86_64_non_lazy_bnd_layout : &x86_64_non_lazy_layout;
  choice.lazy_ibt = elf64 ? &x86_64_lazy_ibt_layout : &x32_lazy_ibt_layout;
  choice.non_lazy_ibt = elf64 ? &x86_64_non_lazy_ibt_layout : &x32_non_lazy_ibt_layout;
  choice.make_r_info = elf64 ? r_info_64 : r_info_32;
  choice.get_r_sym = elf64 ? r_sym_64 : r_sym_32;
  return _xol_x86_elf_link_setup_gnu_properties(info, &choice);
}

extern "C" int elf_x86_64_reloc_type_class(const xol_link_context *info, const asection *,
                                           const elf_host_rela *rela) {
  // A relocation against an indirect function of .dynsym is an IRELATIVE;
  // one without a symbol (its symbol field zero in both classes) is not.
  elf_link_hash_table *e = info && (rela->info >> 8) != 0 && is_elf_link_table(info->link_table)
                               ? elf_link_table(info)
                               : nullptr;
  xol *out = info ? info->output_file : nullptr;
  if (e && out && e->dynsym_section && e->dynsym_section->contents) {
    const elf_class_size_info *si = elf_class_sizes(out);
    uint64_t sym = si->class_byte == ELFCLASS64 ? elf64_r_sym(rela->info) : elf32_r_sym(rela->info);
    uint64_t at = sym * si->sym_entry_size;
    if (sym != 0 && at + si->sym_entry_size <= e->dynsym_section->size) {
      elf_host_sym s;
      if (si->swap_symbol_in(out, e->dynsym_section->contents + at, nullptr, &s) &&
          ELF_ST_TYPE(s.info) == STT_GNU_IFUNC)
        return reloc_class_ifunc;
    }
  }
  return elf_x86_64_reloc_type_class_of(static_cast<unsigned>(rela->info & 0xff));
}
