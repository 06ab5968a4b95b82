// The link hooks of the i386 back ends (with IAMCU and the FreeBSD,
// Solaris and VxWorks flavours): the PLT layouts, the relocation scan
// (with GOT32X relaxation and the TLS model choice), section relocation
// (REL: addends live in the contents) with the TLS rewrites, and the
// finishing of dynamic symbols and of the PLT.  The shared x86 layer
// (elfxx-x86*) sizes what the scan counts and writes the parts of the
// dynamic sections that do not depend on the instruction set.
#include <cstdlib>
#include <cstring>

#include "elf-x86/elf32-i386-link.h"

using namespace i386_code;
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

// Twelve bytes, four short of an entry: elf_i386_finish_dynamic_sections pads the rest and stores
// the two GOT addresses in the zero fields.
const uint8_t kPlt0[12] = {0xff, 0x35, 0, 0, 0, 0, 0xff, 0x25, 0, 0, 0, 0};
// The displacements 4 and 8 are relative to the GOT base register and known here, so finishing
// copies this one without storing anything in it.
const uint8_t kPicPlt0[12] = {0xff, 0xb3, 4, 0, 0, 0, 0xff, 0xa3, 8, 0, 0, 0};
// The zero fields are filled per symbol by elf_i386_finish_dynamic_symbol, at the offsets that
// i386_lazy_layout lists; moving an instruction here means changing those numbers too.
const uint8_t kEntry[16] = {0xff, 0x25, 0, 0, 0, 0, 0x68, 0, 0, 0, 0, 0xe9, 0, 0, 0, 0};
const uint8_t kPicEntry[16] = {0xff, 0xa3, 0, 0, 0, 0, 0x68, 0, 0, 0, 0, 0xe9, 0, 0, 0, 0};
const uint8_t kIbtPlt0[16] = {0xff, 0x35, 0, 0, 0, 0, 0xff, 0x25,
                              0,    0,    0, 0, 0x0f, 0x1f, 0x40, 0};
const uint8_t kIbtPicPlt0[16] = {0xff, 0xb3, 4, 0, 0, 0, 0xff, 0xa3,
                                 8,    0,    0, 0, 0x0f, 0x1f, 0x40, 0};
// This entry has no GOT operand. The jump through the slot sits in the matching entry of the
// second PLT, and this one is reached through the slot while the symbol is unresolved.
const uint8_t kIbtEntry[16] = {0xf3, 0x0f, 0x1e, 0xfb, 0x68, 0, 0, 0,
                               0,    0xe9, 0,    0,    0,    0, 0x66, 0x90};
const uint8_t kNonLazyEntry[8] = {0xff, 0x25, 0, 0, 0, 0, 0x66, 0x90};
const uint8_t kNonLazyPicEntry[8] = {0xff, 0xa3, 0, 0, 0, 0, 0x66, 0x90};
const uint8_t kNonLazyIbtEntry[16] = {0xf3, 0x0f, 0x1e, 0xfb, 0xff, 0x25, 0,    0,
                                      0,    0,    0x66, 0x0f, 0x1f, 0x44, 0,    0};
const uint8_t kNonLazyIbtPicEntry[16] = {0xf3, 0x0f, 0x1e, 0xfb, 0xff, 0xa3, 0,    0,
                                         0,    0,    0x66, 0x0f, 0x1f, 0x44, 0,    0};

// .eh_frame of the PLT sections: one CIE, one FDE whose PC begin (byte 32)
// and range (byte 36) the link fills.  From the first lazy entry on the
// CFA is esp + 4, or esp + 8 once the entry has pushed its relocation.
#define I386_CIE 0x14, 0, 0, 0, 0, 0, 0, 0, 1, 'z', 'R', 0, 1, 0x7c, 8, 1, 0x1b, 0x0c, 4, 4, 0x88, \
                 1, 0, 0
#define I386_LAZY_FDE(lit)                                                                      \
  0x24, 0, 0, 0, 0x1c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0e, 8, 0x46, 0x0e, 0x0c, 0x4a, 0x0f, \
      0x0b, 0x74, 4, 0x78, 0, 0x3f, 0x1a, lit, 0x2a, 0x32, 0x24, 0x22, 0, 0, 0, 0
// The CIE macro gives 24 bytes and the FDE macro 40, which puts the PC begin at byte 32, 8 bytes
// into the FDE. A change of either length moves the fields that the link fills and the size given
// in the layouts.
const uint8_t kLazyUnwind[64] = {I386_CIE, I386_LAZY_FDE(0x3b)};
const uint8_t kLazyIbtUnwind[64] = {I386_CIE, I386_LAZY_FDE(0x39)};
// The same 24-byte CIE with a 20-byte FDE makes 44; the PC begin and range stay at bytes 32 and
// 36.
const uint8_t kNonLazyUnwind[44] = {I386_CIE, 0x10, 0, 0, 0, 0x1c, 0, 0, 0,
                                    0,        0,    0, 0, 0, 0,    0, 0, 0, 0, 0};
#undef I386_CIE
#undef I386_LAZY_FDE

}  // namespace

// The values are positional, so the order must follow the structure's declaration. The offsets in
// the middle index into the templates named on the same lines, and the last number must be the
// size of the unwind table.
const x86_lazy_plt_layout i386_lazy_layout = {
    kPlt0, 12, kEntry, 16, nullptr, 0, 0, 0, 0, 0, 2, 8, 0, 2, 7, 12, 0, 0, 6,
    kPicPlt0, kPicEntry, kLazyUnwind, 64};
// kIbtEntry serves as both the absolute and the position-independent entry, since it holds no GOT
// operand that would differ between the two. Its first entry is already 16 bytes long, so the
// padding after it is empty.
const x86_lazy_plt_layout i386_lazy_ibt_layout = {
    kIbtPlt0, 16, kIbtEntry, 16, nullptr, 0, 0, 0, 0, 0, 2, 8, 0, 6, 5, 10, 0, 0, 0,
    kIbtPicPlt0, kIbtEntry, kLazyIbtUnwind, 64};
const x86_non_lazy_plt_layout i386_non_lazy_layout = {
    kNonLazyEntry, kNonLazyPicEntry, 8, 2, 0, kNonLazyUnwind, 44};
const x86_non_lazy_plt_layout i386_non_lazy_ibt_layout = {
    kNonLazyIbtEntry, kNonLazyIbtPicEntry, 16, 6, 0, kNonLazyUnwind, 44};

namespace {

// A function with 64-bit arguments and result, so that its address can be handed to the shared x86
// layer through x86_plt_setup_choice.
uint64_t r_info_32(uint64_t sym, uint64_t type) { return elf32_r_info(sym, type); }
uint64_t r_sym_32(uint64_t info) { return elf32_r_sym(info); }

const char *row_name(unsigned type) {
  const xol_reloc_howto *h = elf_i386_rtype_to_howto(type);
  // An unknown type gives an empty string rather than null, since the result goes straight into %s
  // of the error messages.
  return h ? h->name : "";
}

// Decides which types elf_i386_relocate_section sends to relocate_tls. A thread-local type missing
// here would be applied with the plain symbol address, so a new one has to be added in both
// places.
bool is_tls_type(unsigned t) {
  switch (t) {
    case R_TLS_IE: case R_TLS_GOTIE: case R_TLS_GD: case R_TLS_IE_32: case R_TLS_GOTDESC:
    case R_TLS_DESC_CALL: case R_TLS_LDM: case R_TLS_LDO_32: case R_TLS_LE: case R_TLS_LE_32:
      return true;
    default:
      return false;
  }
}

// The .symtab index of a linkage symbol (VxWorks' unloaded PLT records).
uint64_t linkage_symbol_index(elf_link_entry *h) {
  // Zero, the reserved undefined entry of an ELF symbol table, stands for a linkage symbol that
  // does not exist or got no index.
  return h && h->output_symbol_index > 0 ? static_cast<uint64_t>(h->output_symbol_index) : 0;
}

}  // namespace

/* ------------------------------------------------------------------ */
/* Relocation scan.                                                     */

namespace {

// elf_i386_tls_transition past the test of the type, kept apart so that the
// many relocations of no TLS access leave before this one's set-up.
[[gnu::noinline]] bool access_transition(xol_link_context *info, xol *input, asection *sec,
                                         const unsigned char *contents,
                                         elf_host_shdr *symtab_hdr, elf_link_entry **sym_hashes,
                                         unsigned int *r_type, uint8_t got_kind,
                                         const elf_host_rela *rel, const elf_host_rela *relend,
                                         elf_link_entry *h, uint64_t r_symndx,
                                         bool from_relocate_section) {
  // The scan and the relocation both come through here. The scan decides from the output kind and
  // from whether the symbol is global; the relocation repeats that and then looks at the slot kind
  // and the dynamic index, which are final by then. *r_type is stored only at the end, so a
  // failure leaves the caller's type as it was.
  unsigned from = *r_type, to = from;
  // A function symbol is not thread-local, so its access keeps its type and no bytes are examined.
  if (h && (h->elf_type == STT_FUNC || h->elf_type == STT_GNU_IFUNC))
    return true;
  const bool exe = xol_link_executable(info);
  bool check = true;
  switch (from) {
    case R_TLS_GD: case R_TLS_GOTDESC: case R_TLS_DESC_CALL: case R_TLS_IE_32: case R_TLS_IE:
    case R_TLS_GOTIE:
      // In an executable a local symbol has a fixed distance from the thread pointer, so its
      // access needs no GOT slot. A global one may still come from a shared library and goes to
      // initial-exec at most; an access that already is initial-exec stays unchanged.
      if (exe) {
        if (!h)
          to = R_TLS_LE_32;
        else if (from != R_TLS_IE && from != R_TLS_GOTIE)
          to = R_TLS_IE_32;
      }
      // By now all references have been merged into got_kind. A symbol without a dynamic index
      // goes on to local-exec, and in a shared library a general-dynamic access follows when
      // another reference has already made the slot an initial-exec one.
      if (from_relocate_section) {
        unsigned new_to = to;
        if (exe && h && h->dynamic_symbol_index == -1 && gotk_is_ie(got_kind))
          new_to = R_TLS_LE_32;
        else if ((to == R_TLS_GD || to == R_TLS_GOTDESC || to == R_TLS_DESC_CALL) &&
                 gotk_is_ie(got_kind))
          new_to = got_kind == GOTK_TLS_IE_POS ? R_TLS_GOTIE : R_TLS_IE_32;
        // The bytes are tested again only for a transition that is new at this point. When the
        // first step had already changed the type, the scan made the same change and tested the
        // sequence then: R_TLS_GD to R_TLS_IE_32 to R_TLS_LE_32 in an executable is such a case.
        check = new_to != to && from == to;
        to = new_to;
      }
      break;
    case R_TLS_LDM:
      if (exe)
        to = R_TLS_LE_32;
      break;
    default:
      return true;
  }
  if (from == to)
    return true;
  if (check) {
    tls_call call;
    // Missing contents count as a failed match. The call kind is read below only when this
    // succeeds, after tls_sequence_ok has set it.
    bool ok = contents && tls_sequence_ok(from, contents, contents_limit(sec), rel->offset, &call);
    if (ok && (from == R_TLS_GD || from == R_TLS_LDM)) {
      // The next relocation is the call of the TLS resolver (an indirect
      // call as clang's assembler writes it carries R_386_GOT32).
      unsigned nt = 0;
      // The bound comes first because rel[1] is read in the arguments that follow. The relocation
      // type must also suit the call found in the bytes: a GOT type for the indirect form, a
      // PC-relative or PLT type for the others.
      ok = rel + 1 < relend &&
           x86_link::tls_resolver_call(rel, relend, symtab_hdr, sym_hashes,
                                       elf32_r_sym(rel[1].info), &nt) &&
           (call == tls_call::indirect ? (nt == R_GOT32X || nt == R_GOT32)
                                       : (nt == R_PC32 || nt == R_PLT32));
    }
    if (!ok)
      return x86_link::tls_transition_failed(info, I386_ELF_DATA, input, sec, symtab_hdr, h,
                                             r_symndx, row_name(from), row_name(to), rel->offset);
  }
  *r_type = to;
  return true;
}

}  // namespace

extern "C" bool elf_i386_tls_transition(xol_link_context *info, xol *input, asection *sec,
                                        const unsigned char *contents, elf_host_shdr *symtab_hdr,
                                        elf_link_entry **sym_hashes, unsigned int *r_type,
                                        uint8_t got_kind, const elf_host_rela *rel,
                                        const elf_host_rela *relend, elf_link_entry *h,
                                        uint64_t r_symndx, bool from_relocate_section) {
  // Types outside this list succeed unchanged, so callers can pass any relocation without sorting
  // out the thread-local ones first.
  switch (*r_type) {
    case R_TLS_GD: case R_TLS_GOTDESC: case R_TLS_DESC_CALL: case R_TLS_IE_32: case R_TLS_IE:
    case R_TLS_GOTIE: case R_TLS_LDM:
      return access_transition(info, input, sec, contents, symtab_hdr, sym_hashes, r_type,
                               got_kind, rel, relend, h, r_symndx, from_relocate_section);
    default:
      return true;
  }
}

namespace {

// GOT32X relaxation: a load through the GOT of a symbol that resolves
// locally becomes a direct reference.  Returns the new type, 0 when the
// load is left alone, or -1 after the baseless message or when the
// contents cannot be made writable.
int relax_got32x_load(xol_link_context *info, elf_x86_link_hash_table *t, xol *input,
                      asection *sec, x86_link::section_scan &scan, elf_host_rela *rel,
                      const scan_symbol &s) {
  // Opcode and ModRM lie in the two bytes before the field, hence the lower bound of 2. A field
  // that is not zero holds an addend, and relax_got32x would refuse it as well.
  const unsigned char *c = scan.contents;
  const uint64_t o = rel->offset, size = contents_limit(sec);
  if (!c || o < 2 || o > size || size - o < 4 || get(c + o, 4) != 0)
    return 0;
  const bool pic = xol_link_pic(info);
  const uint8_t modrm = c[o - 1], opcode = c[o - 2];
  const bool baseless = (modrm & 0xc7) == 0x05;
  // Only the instructions the type is made for are rewritten: call and jmp
  // through memory, mov, test and the ALU operations of a register with
  // memory; any other stays a load through the GOT.
  const bool memory = baseless || ((modrm & 0xc0) == 0x80 && (modrm & 7) != 4);
  // relax_got32x treats an 0xff that is not a call as a jmp and an opcode it does not name as an
  // ALU operation, so this test has to keep everything else away from it. The mask 0xc7 admits the
  // eight opcodes 0x03, 0x0b and so on up to 0x3b.
  const bool shape = opcode == 0xff ? modrm == 0x15 || modrm == 0x25 ||
                                          (modrm & 0xf8) == 0x90 || (modrm & 0xf8) == 0xa0
                                    : memory && (opcode == 0x8b || opcode == 0x85 ||
                                                 (opcode & 0xc7) == 0x03);
  if (!shape)
    return 0;
  elf_link_entry *h = s.h;
  // These facts describe the symbol; the flags worked out below say which kind of instruction may
  // change. A local symbol has no entry and so counts as bound inside the output.
  got32x_facts f;
  f.pic = pic;
  f.local_ref = h ? _xol_x86_elf_link_symbol_references_local(info, h) : true;
  f.absolute = h ? x86_absolute_definition(h) : s.isym->shndx == SHN_HOST_ABS;
  f.tls_get_addr = h && elf_x86_entry(h)->is_tls_get_addr;
  const x86_link_options &o_ = options_of(t);
  f.call_nop = o_.call_nop ? o_.call_nop : 0x67;
  f.call_nop_after = o_.call_nop_after;
  // Without a base register the instruction needs the absolute address of the slot, which
  // position-independent output does not know at link time. This is an error even where the load
  // could have been relaxed.
  if (baseless && pic) {
    const char *name =
        h ? elf_entry_name(h)
          : xol_elf_sym_name(input, &elf_private(input)->symbol_table_header, s.isym, nullptr);
    _xol_error_handler(_("%pB: direct GOT relocation R_386_GOT32X against `%s' without base "
                         "register can not be used when making a shared object"),
                       input, name);
    xol_set_error(xol_error_bad_value);
    return -1;
  }
  // At most one of branch and load becomes true. A null entry is a local symbol and can be relaxed
  // in either form.
  bool branch = false, load = false, force_32 = false;
  if (!h) {
    branch = opcode == 0xff;
    load = !branch;
  } else if (h->root.kind == link_hash_weak_undefined && !elf_x86_entry(h)->linker_defined &&
             f.local_ref) {
    // This symbol resolves to 0. A PC-relative branch to a fixed address would change with the
    // load address, so only fixed-position output converts it. A load becomes an immediate 0,
    // forced to the 32-bit form because a GOT-relative one would add the load address.
    if (opcode == 0xff) {
      branch = !pic;
    } else {
      load = true;
      force_32 = true;
    }
  } else if (opcode == 0xff) {
    branch = elf_entry_is_defined(h) && f.local_ref;
  } else if (h != t->elf.dynamic_symbol) {
    // The dynamic-section symbol was excluded just before and keeps its load. Start/stop symbols
    // and those the linker defines qualify without the local-binding test.
    load = h->section_start_stop || elf_x86_entry(h)->linker_defined ||
           ((h->defined_regular || elf_entry_is_defined(h)) && f.local_ref);
  }
  if (!branch && !load)
    return 0;
  uint64_t off = o;
  // Write access is requested only once a rewrite is decided on, and the call below then takes
  // scan.contents afresh instead of using the pointer read at the top.
  if (!scan.writable())
    return -1;
  unsigned nt = relax_got32x(scan.contents, size, &off, f, branch, load, force_32);
  if (!nt)
    return 0;
  // The record itself is changed, so whoever reads it later sees the direct reference. The offset
  // has to be stored too: a jmp, and a call with its nop at the end, move the field one byte back,
  // for example from 0x12 to 0x11.
  rel->offset = off;
  rel->info = elf32_r_info(s.index, nt);
  return static_cast<int>(nt);
}

}  // namespace

extern "C" bool elf_i386_check_relocs(xol *input, xol_link_context *info, asection *sec,
                                      const elf_host_rela *relocs) {
  x86_link::section_scan scan;
  // Zero means there is nothing to scan and the hook succeeds; a negative result is a failure.
  if (int go = scan.begin(input, info, sec, I386_ELF_DATA); go <= 0)
    return go == 0;
  elf_x86_link_hash_table *t = scan.t;
  const bool pic = scan.pic, exe = scan.exe, pie = scan.pie, code = scan.code, ro = scan.ro;
  auto fail = [&] { return scan.fail(); };

  // The constness is removed because relax_got32x_load rewrites records in place.
  elf_host_rela *rels = const_cast<elf_host_rela *>(relocs);
  const elf_host_rela *relend = rels + sec->reloc_count;
  for (elf_host_rela *rel = rels; rel < relend; rel++) {
    scan_symbol s;
    unsigned r_type = elf32_r_type(rel->info);
    if (!scan.symbol(rel, elf32_r_sym(rel->info), &s))
      return fail();
    elf_link_entry *h = s.h;
    // A call, PC-relative or GOT-relative reference to a local symbol asks
    // for nothing: only an absolute one in position-independent output is
    // looked at.
    if (!h && (r_type == R_PC32 || r_type == R_PLT32 || r_type == R_GOTOFF) &&
        !(pic && s.isym && s.isym->shndx == SHN_HOST_ABS))
      continue;
    elf_x86_link_entry *eh = h ? elf_x86_entry(h) : nullptr;
    if (h) {
      if (r_type == R_GOTOFF)
        eh->gotoff_referenced = 1;
      // Set before any relaxation or type test, so the reference counts even when the access later
      // turns out to need no GOT slot.
      h->referenced_regular = 1;
    }
    // A TLS access to a symbol that is not thread-local reads garbage.
    if (h && elf_entry_is_defined(h) && h->elf_type != STT_TLS && h->elf_type != STT_NOTYPE &&
        ((is_tls_type(r_type) && r_type != R_TLS_LDM && r_type != R_TLS_LDO_32))) {
      // STT_NOTYPE was let through above, since such a symbol states no type that could contradict
      // the access. The local-dynamic types were let through too.
      _xol_error_handler(_("%pB: TLS relocation %s against non-TLS symbol `%s'"), input,
                         row_name(r_type), elf_entry_name(h));
      xol_set_error(xol_error_bad_value);
      return fail();
    }
    // An indirect function is left out because its address comes from a resolver at run time; a
    // direct reference would reach the resolver instead of the function.
    if (r_type == R_GOT32X && !(h && h->elf_type == STT_GNU_IFUNC)) {
      if (!scan.load_contents())
        return fail();
      int nt = relax_got32x_load(info, t, input, sec, scan, rel, s);
      if (nt < 0)
        return fail();
      if (nt > 0) {
        // From here on the reference is treated as its new type, so the switch below counts a
        // direct reference and asks for no GOT slot.
        r_type = static_cast<unsigned>(nt);
        scan.converted_any = true;
      }
    }
    bool no_dynreloc;
    // The call may change r_type through elf_i386_tls_transition, so the switch works on the model
    // chosen for the output. Zero returns false here, whereas zero from scan.begin meant success.
    if (int go = scan.checks(rel, relend, s, &r_type, &no_dynreloc, elf_i386_tls_transition,
                             is_tls_type(r_type));
        go <= 0)
      return go == 0 ? false : fail();

    auto got_use = [&](uint8_t k) __attribute__((always_inline)) {
      return scan.got_use(s, k, true, "%pB: `%s' accessed both as normal and thread local symbol");
    };
    // Decides whether the field needs a dynamic relocation and counts it if so. It returns true
    // when none is needed, since false would end the scan as a failure.
    auto count_dyn = [&](bool size_reloc) __attribute__((always_inline)) {
      const bool pc = r_type == R_PC32;
      const bool weak_def = h && h->root.kind == link_hash_weak_defined;
      bool need;
      // An absolute address changes with the load address, so this holds for local symbols as
      // well. The later branches see PC-relative fields or fixed-position output, where a local
      // symbol needs nothing.
      if (pic && !pc)
        need = true;
      else if (pie)
        need = h && (weak_def || !h->defined_regular);
      else if (pic)
        need = h && (!binds_in_shared(info, h) || weak_def || !h->defined_regular);
      else
        need = h && ((h->elf_type == STT_GNU_IFUNC && r_type == R_32 && !code) || weak_def ||
                     !h->defined_regular);
      // The absolute and complex-value tests and the .eh_frame editor's
      // fields come last: most relocations need no dynamic one anyway.
      if (!need || no_dynreloc || x86_link::complex_value(h, s.isym))
        return true;
      // A field that belongs to the .eh_frame editor is accepted without being counted.
      return scan.editor_field(rel) || scan.count_dyn(s, rel, 2, false, pc || size_reloc);
    };
    // 1 go on, 0 skip step 3, -1 failure.
    auto pointer_step = [&]() __attribute__((always_inline)) -> int {
      // A PC-relative field in code is taken as a call. In data it can serve as a stored address,
      // so the PLT entry must then compare equal everywhere the address is taken.
      if (r_type == R_PC32) {
        if (!code) {
          h->address_equality_needed = 1;
        } else if (h->elf_type == STT_GNU_IFUNC && pic) {
          // A PLT entry of position-independent output finds its slot through the GOT base
          // register, and a plain PC-relative call does not promise to have set it.
          _xol_error_handler(_("%pB: unsupported non-PIC call to IFUNC `%s'"), input,
                             elf_entry_name(h));
          xol_set_error(xol_error_bad_value);
          return -1;
        }
        return 1;
      }
      h->address_equality_needed = 1;
      // A full pointer in writable data can be filled by a dynamic relocation, so it forces
      // neither a copy of the symbol nor a PLT entry. In a read-only section it does.
      return r_type == R_32 && !ro ? 0 : 1;
    };
    auto pointer = [&]() __attribute__((always_inline)) {
      if (h) {
        if (code)
          eh->zero_weak_state |= 2;
        // A shared library gets past this test only for indirect functions; its ordinary pointers
        // are left to count_dyn.
        if (exe || h->elf_type == STT_GNU_IFUNC) {
          int step = pointer_step();
          if (step < 0)
            return false;
          if (step > 0) {
            h->non_got_reference = 1;
            // During the scan plt_slot is only a request. After sizing the same field holds the
            // offset of the entry, or -1 for none, which is how the relocation and finishing code
            // reads it.
            if (!h->defined_regular || code || ro)
              h->plt_slot = 1;
          }
        }
      }
      return count_dyn(false);
    };

    bool ok = true;
    bool gotoff = false;
    switch (r_type) {
      case R_GOT32:
      case R_GOT32X:
        // Asking for a normal slot fails when earlier references made the symbol thread-local; the
        // lambda carries the message for that clash.
        ok = got_use(GOTK_NORMAL);
        gotoff = true;
        break;
      case R_TLS_GD:
        ok = got_use(GOTK_TLS_GD);
        gotoff = true;
        break;
      // Both halves of a descriptor access ask for the same kind, so the address load and the call
      // share one descriptor pair.
      case R_TLS_GOTDESC:
      case R_TLS_DESC_CALL:
        ok = got_use(GOTK_TLS_GDESC);
        gotoff = true;
        break;
      case R_TLS_IE:
      case R_TLS_GOTIE:
        // Initial-exec in a shared library works only with thread storage laid out at program
        // start, which this flag announces to the dynamic loader.
        if (!exe)
          info->dt_flags_value |= 0x10;   // DF_STATIC_TLS
        ok = got_use(GOTK_TLS_IE_POS);
        if (r_type == R_TLS_GOTIE) {
          gotoff = true;
          break;
        }
        // R_TLS_IE goes on because its field holds the absolute address of the slot. In a shared
        // library that address needs a relocation of its own, counted below and written by
        // relocate_tls as R_RELATIVE.
        [[fallthrough]];
      case R_TLS_LE:
      case R_TLS_LE_32:
        // The case above arrives here with its result in ok, and a failed slot request must not be
        // overwritten by the count below.
        if (!ok)
          break;
        if (eh)
          eh->zero_weak_state &= ~1u;
        // The offset from the thread pointer is a link-time constant in an executable, so nothing
        // is counted.
        if (exe)
          break;
        // In a shared library the loader has to supply the offset, which requires static thread
        // storage and one dynamic relocation on the field.
        info->dt_flags_value |= 0x10;
        if (h && h->elf_type == STT_GNU_IFUNC && pointer_step() < 0)
          ok = false;
        else
          ok = count_dyn(false);
        break;
      case R_TLS_IE_32:
        if (!exe)
          info->dt_flags_value |= 0x10;
        // The record still shows the type the object was written with. Code that really uses
        // R_TLS_IE_32 depends on the sign of the slot, while an access that was turned into it is
        // rewritten later and can adapt to either sign, so it asks for the neutral kind.
        ok = got_use(elf32_r_type(rel->info) == R_TLS_IE_32 ? GOTK_TLS_IE_NEG : GOTK_TLS_IE);
        gotoff = true;
        break;
      case R_GOTOFF:
      case R_GOTPC:
        gotoff = true;
        break;
      case R_TLS_LDM:
        // Local-dynamic accesses share one pair for the whole output, so a mark on the table is
        // enough and no per-symbol slot is requested.
        t->tls_ld_got = 1;
        if (eh)
          eh->zero_weak_state &= ~1u;
        break;
      case R_PLT32:
        // A local target is called directly and needs no PLT entry.
        if (h)
          scan.plt_call(h);
        break;
      case R_32:
      case R_PC32:
        ok = pointer();
        break;
      case R_SIZE32:
        ok = count_dyn(true);
        break;
      case R_GNU_VTINHERIT:
        ok = xol_elf_gc_record_vtinherit(input, sec, h, rel->offset);
        break;
      case R_GNU_VTENTRY:
        ok = xol_elf_gc_record_vtentry(input, sec, h, rel->offset);
        break;
      default:
        break;
    }
    if (ok && gotoff && eh) {
      eh->zero_weak_state &= ~1u;
      // An undefined weak symbol has no place of its own in an executable, so a GOT-relative
      // reference to it depends on the GOT base being there.
      if (r_type == R_GOTOFF && h->root.kind == link_hash_weak_undefined && exe)
        t->got_base_referenced = 1;
    }
    if (!ok)
      return fail();
  }

  // Reached when all records have passed; the scan object finishes whatever relaxation changed.
  return scan.end(relocs);
}

/* ------------------------------------------------------------------ */
/* Section relocation.                                                  */

namespace {

// The offset of an address below the thread pointer, which points at the
// end of the TLS block.
uint32_t elf_i386_tpoff(xol_link_context *info, uint64_t address) {
  const uint64_t end = x86_link::tls_end(info);
  // The distance is positive: with the block ending at 0x3000, address 0x2ff0 gives 0x10. Callers
  // that need the signed offset negate it, giving 0xfffffff0. Without a TLS segment the result is
  // 0.
  return end ? static_cast<uint32_t>(end - address) : 0;
}

struct walk : x86_link::section_walk {
  // True for the .tls_vars section of position-independent VxWorks output; needs_dynamic then
  // refuses dynamic relocations for its fields.
  bool vxworks_tls;
};

// Reports and returns false in every case. Callers with an int result write corrupt(...) ? 0 : -1,
// which therefore comes out as -1.
bool corrupt(const walk &w, uint64_t offset) {
  _xol_error_handler(_("%pB: corrupt code sequence at %#lx in section `%pA'"), w.input,
                     static_cast<unsigned long>(offset), w.sec);
  xol_set_error(xol_error_bad_value);
  return false;
}

// GOT-relative values are measured from the start of .got.plt, even for slots in .got; those can
// come out negative, as 32-bit wraparound.
uint64_t got_base(const walk &w) { return x86_out_addr(w.e->gotplt_section); }

// movl x@GOT, %reg without a base register (ModRM mod 0, r/m 5; not lea).
bool baseless(const walk &w, uint64_t o) {
  // The first test guards the two bytes read before the field. A lea is left out because it
  // computes an address and loads nothing from the slot.
  return o > 1 && o <= w.size && (w.contents[o - 1] & 0xc7) == 0x05 && w.contents[o - 2] != 0x8d;
}

// Like corrupt, this returns false after setting the error, so its result can be passed on
// directly.
bool baseless_error(const walk &w, unsigned r_type, const char *name) {
  _xol_error_handler(_("%pB: direct GOT relocation %s against `%s' without base register can "
                       "not be used when making a shared object"),
                     w.input, row_name(r_type), name);
  xol_set_error(xol_error_bad_value);
  return false;
}

asection *dyn_reloc_section(const walk &w) {
  elf_section_link_data *lp = elf_section_link_part(w.sec);
  return lp ? lp->dynamic_reloc_section : nullptr;
}

// The dynamic-relocation decision of R_386_32, R_386_PC32 and R_386_SIZE32,
// mirroring what the sizing kept.
bool needs_dynamic(const walk &w, unsigned r_type, const x86_link::reloc_symbol &rs, bool rz) {
  // The loader does not map sections without SF_ALLOC, so it could not relocate their fields.
  if (!(w.sec->flags & SF_ALLOC) || w.vxworks_tls)
    return false;
  elf_link_entry *h = rs.h;
  // Fixed-position output follows the shared x86 rule; the tests below concern
  // position-independent output, where the default answer is yes.
  if (!w.pic)
    return x86_link::pde_needs_dynamic(w.e, h, rz);
  const bool abs = h ? (rs.sec && xol_is_abs_section(rs.sec))
                     : (rs.sym && rs.sym->shndx == SHN_HOST_ABS);
  // An absolute symbol that binds inside the output has a value that does not move with the load
  // address.
  if (abs && (!h || _xol_elf_symbol_refs_local_p(h, w.info, false)))
    return false;
  // An undefined weak symbol that is not visible outside stays 0, and so does one that resolves to
  // zero, unless the field is PC-relative.
  if (h && h->root.kind == link_hash_weak_undefined &&
      (elf_entry_visibility(h) != STV_DEFAULT || (r_type != R_PC32 && rz)))
    return false;
  // The distance between two places of the same output, and the size of its own symbol, are final
  // at link time.
  if ((r_type == R_PC32 || r_type == R_SIZE32) &&
      (!h || _xol_elf_symbol_refs_local_p(h, w.info, true)))
    return false;
  return true;
}

// Writes the dynamic relocation of the field at REL; *APPLY tells whether
// the field gets the value too.
bool emit_dynamic(walk &w, const elf_host_rela *rel, unsigned r_type,
                  const x86_link::reloc_symbol &rs, bool *apply) {
  // A field the .eh_frame editor dropped or writes itself has none.
  xol_vma off;
  // When the place takes no dynamic relocation, the call itself has set *apply and the caller
  // follows that.
  if (!x86_link::dynamic_place(w.out, w.info, w.sec, rel->offset, &off, apply))
    return true;
  elf_link_entry *h = rs.h;
  uint64_t sym = 0;
  unsigned type = R_RELATIVE;
  *apply = true;
  // A symbol the loader must look up keeps its type and index. The rest, local symbols included,
  // become relative to the load address.
  if (h && h->dynamic_symbol_index != -1 &&
      (r_type == R_PC32 || (w.shared && !binds_in_shared(w.info, h)) || !h->defined_regular)) {
    sym = static_cast<uint64_t>(h->dynamic_symbol_index);
    // The field is left alone, because it already holds the addend that the loader adds to the
    // symbol. With R_RELATIVE the field has to receive the value, since these records have no
    // addend member that would be written.
    type = r_type;
    *apply = false;
  }
  return x86_link::append_section_reloc(w.out, w.t, w.input, w.sec, w.is, rs, rel, off + w.sec_addr, sym,
                                        type, 0);
}

// Indirect functions defined here.  Returns 1 to apply VALUE, 0 when the
// relocation is done, 2 for the plain handling, -1 on failure.
int relocate_ifunc(walk &w, const elf_host_rela *rel, unsigned r_type,
                   x86_link::reloc_symbol &rs, uint64_t *value) {
  elf_link_entry *h = rs.h;
  elf_link_hash_table *e = w.e;
  elf_x86_link_hash_table *t = w.t;
  // Sections that are not loaded have no use for a PLT address. Notes go through the plain
  // handling, debugging fields stay as they are, and anything else is an internal error.
  if (!(w.sec->flags & SF_ALLOC)) {
    if (elf_section_private(w.sec)->header.type == SHT_NOTE)
      return 2;
    if (w.sec->flags & SF_DEBUGGING)
      return 0;
    XOL_FAIL();
  }
  // Without a .plt, as in a static link, the entries and their slots are in .iplt and .igot.plt,
  // and the GOT base follows that choice.
  const bool has_plt_section = e->plt_section != nullptr;
  asection *gp = has_plt_section ? e->gotplt_section : e->igotplt_section;
  const uint64_t gp_addr = x86_out_addr(gp);
  if (r_type == R_GOT32 || r_type == R_GOT32X) {
    if (!e->got_section)
      XOL_FAIL();
    // Bit 0 of got_slot is the mark for a filled slot, not part of the offset, so it is masked
    // off.
    if (h->got_slot != -1) {
      *value = x86_out_addr(e->got_section) +
               (static_cast<uint64_t>(h->got_slot) & ~uint64_t(1)) - gp_addr;
    } else {
      if (h->plt_slot == -1)
        XOL_FAIL();
      // Without a slot in .got the load is directed to the slot that belongs to the PLT entry,
      // which holds the function's address once it is resolved.
      uint64_t slot = plt_got_slot(t, static_cast<uint64_t>(h->plt_slot), !has_plt_section);
      if (!gp || !gp->contents || slot + 4 > gp->size)
        XOL_FAIL();
      // A function bound inside the output has its address stored now. For others the slot is left
      // to the finishing step.
      if (h->dynamic_symbol_index == -1 || h->made_local || w.info->bind_symbolic)
        put(gp->contents + slot, 4, *value);
      *value = slot;
    }
    if (baseless(w, rel->offset)) {
      if (w.pic)
        return baseless_error(w, r_type, elf_entry_name(h)) ? 0 : -1;
      *value += gp_addr;
    } else if (!has_plt_section) {
      *value += gp->out_offset;
    }
    rs.unresolved = false;
    return 1;
  }
  uint64_t plt = 0;
  if (h->plt_slot == -1) {
    // Without a PLT entry just one reference can be served: a full pointer in data, which an
    // R_IRELATIVE relocation fills at startup.
    if (!(r_type == R_32 && !(w.sec->flags & SF_CODE)))
      goto unsupported;
  } else {
    plt_address(t, h, &plt);
  }
  if (r_type == R_32 && (h->plt_slot == -1 || (w.pic && h->non_got_reference))) {
    xol_vma off = _xol_elf_section_offset(w.out, w.info, w.sec, rel->offset);
    // The two highest values mark a field without a place of its own in the output. No dynamic
    // relocation can describe it, and the scan should not have let it get here.
    if (off == ~xol_vma(0) || off == ~xol_vma(0) - 1)
      XOL_FAIL();
    uint64_t sym = 0;
    unsigned type = R_IRELATIVE;
    if (h->plt_slot != -1 && w.exe && h->address_equality_needed) {
      // A position-independent executable that compares the function's
      // address: the stored pointer is the PLT entry that the code's own
      // references use, so that both are equal.
      type = R_RELATIVE;
      put(w.contents + rel->offset, 4, plt);
    } else if (h->dynamic_symbol_index == -1 || h->made_local || w.exe) {
      x86_link::note_local_ifunc(w.info, h);
      // The field holds the address of the resolver, which the loader calls for R_IRELATIVE before
      // it stores the result in the same field.
      put(w.contents + rel->offset, 4, elf_entry_address(h));
    } else {
      // The function may be replaced from outside, so the loader looks the symbol up and the field
      // keeps its addend.
      sym = static_cast<uint64_t>(h->dynamic_symbol_index);
      type = R_32;
    }
    // The section must be the one where sizing reserved the record: its own for
    // position-independent output, .rel.got beside a .plt, and .rel.iplt in a static link.
    asection *srel = w.pic ? e->relifunc_section : has_plt_section ? e->relgot_section
                                                                  : e->reliplt_section;
    if (!x86_link::append_dyn_reloc(w.out, t, srel, off + w.sec_addr, sym, type, 0))
      return -1;
    return 0;
  }
  switch (r_type) {
    // Calls and addresses in code both use the PLT entry. As this value is final, the symbol no
    // longer counts as unresolved.
    case R_32:
    case R_PC32:
    case R_PLT32:
      *value = plt;
      rs.unresolved = false;
      return 1;
    case R_GOTOFF:
      // Without .plt the slots sit in .igot.plt, after the header of
      // .got.plt that the GOT base names: as for R_386_GOT32 above, the
      // base is where their output section starts.
      *value = plt - gp_addr + (has_plt_section ? 0 : gp->out_offset);
      rs.unresolved = false;
      return 1;
    default:
      break;
  }
// Both ways to get here, a missing PLT entry and a type the switch does not list, end with the
// same message.
unsupported:
  _xol_error_handler(_("%pB: relocation %s against STT_GNU_IFUNC symbol `%s' isn't supported"),
                     w.input, row_name(r_type), elf_entry_name(h));
  xol_set_error(xol_error_bad_value);
  return -1;
}

// The GOT slot of R_386_GOT32 and R_386_GOT32X.
bool relocate_got(walk &w, const elf_host_rela *rel, unsigned r_type, x86_link::reloc_symbol &rs,
                  uint64_t r_symndx, uint64_t *value) {
  elf_link_hash_table *e = w.e;
  asection *got = e->got_section;
  if (!got)
    XOL_FAIL();
  elf_link_entry *h = rs.h;
  uint64_t off;
  if (h) {
    // True when the link itself must store the address in the slot. Otherwise the slot waits for
    // elf_i386_finish_dynamic_symbol, which writes zero and an R_GLOB_DAT record for the loader.
    const bool local =
        !e->dynamic_sections_made || (!w.pic && h->made_local) ||
        (h->dynamic_symbol_index == -1 && !h->made_local) ||
        (w.pic && _xol_x86_elf_link_symbol_references_local(w.info, h)) ||
        (h->root.kind == link_hash_weak_undefined && elf_entry_visibility(h) != STV_DEFAULT);
    off = static_cast<uint64_t>(h->got_slot);
    if (h->got_slot < 0)
      XOL_FAIL();
    if (!local) {
      rs.unresolved = false;
    } else if (!(off & 1)) {
      if (!got->contents || off + 4 > got->size)
        XOL_FAIL();
      put(got->contents + off, 4, *value);
      // Slot offsets are multiples of 4, which leaves bit 0 free as the filled mark. Later
      // references to the same symbol see it and skip the store, and finishing checks it before
      // writing an R_RELATIVE record.
      h->got_slot |= 1;
      if (h->dynamic_symbol_index == -1 && !h->made_local &&
          h->root.kind != link_hash_weak_undefined && w.pic &&
          !(elf_entry_is_defined(h) && xol_is_abs_section(h->root.u.def.section) &&
            !x86_absolute_definition(h))) {
        // The record for this slot is written right here, so the entry is flagged to keep the
        // finishing step from adding a second one. Undefined weak and certain absolute symbols
        // were left out, as their value does not move.
        elf_x86_entry(h)->skip_finish_dynamic = 1;
        if (!e->relgot_section)
          XOL_FAIL();
        if (!x86_link::append_dyn_reloc(w.out, w.t, e->relgot_section, x86_out_addr(got) + off, 0,
                                        R_RELATIVE, 0))
          return false;
      }
    }
  } else {
    // Slots of local symbols are kept per input by symbol index, with the same filled mark in bit
    // 0.
    uint64_t *local_got = elf_private(w.input)->local_symbol_data;
    if (!local_got)
      XOL_FAIL();
    off = local_got[r_symndx];
    // The values -1 and -2 mean that sizing gave the symbol no slot, although the scan should have
    // asked for one.
    if (off == ~uint64_t(0) || off == uint64_t(-2))
      XOL_FAIL();
    if (!(off & 1)) {
      if (!got->contents || off + 4 > got->size)
        XOL_FAIL();
      put(got->contents + off, 4, *value);
      local_got[r_symndx] |= 1;
      // There is no finishing step for local symbols, so the R_RELATIVE record is added together
      // with the first store.
      if (w.pic) {
        if (!e->relgot_section)
          XOL_FAIL();
        if (!x86_link::append_dyn_reloc(w.out, w.t, e->relgot_section, x86_out_addr(got) + off, 0,
                                        R_RELATIVE, 0))
          return false;
      }
    }
  }
  // Clearing bit 0 turns -1 into -2, so the single comparison below catches both markers of a
  // missing slot.
  off &= ~uint64_t(1);
  if (off == uint64_t(-2))
    XOL_FAIL();
  *value = x86_out_addr(got) + off;
  // An instruction without a base register needs the absolute slot address, which is already in
  // *value and is final in fixed-position output. With a base register the GOT base is subtracted.
  if (baseless(w, rel->offset)) {
    if (w.pic) {
      const char *name = x86_link::reloc_symbol_name(w.input, w.is, rs);
      return baseless_error(w, r_type, name ? name : "");
    }
  } else {
    *value -= got_base(w);
  }
  return true;
}

// The TLS kinds.  Returns 1 to apply VALUE, 0 when nothing more is to be
// done (*SKIP: the next relocation went with the rewrite), -1 on failure.
int relocate_tls(walk &w, elf_host_rela *rel, const elf_host_rela *relend, unsigned r_type,
                 const x86_link::reloc_symbol &rs, uint64_t *value, bool *skip) {
  elf_link_hash_table *e = w.e;
  elf_x86_link_hash_table *t = w.t;
  elf_link_entry *h = rs.h;
  unsigned char *c = w.contents;
  const uint64_t o = rel->offset;
  const uint64_t r_symndx = elf32_r_sym(rel->info);
  const uint64_t dtpoff_base = _xol_x86_elf_dtpoff_base(w.info);
  *skip = false;
  // Adds a dynamic relocation for the field itself, in contrast to those for GOT slots further
  // down.
  auto sec_dyn_reloc = [&](unsigned type, uint64_t idx) {
    asection *srel = dyn_reloc_section(w);
    if (!srel)
      XOL_FAIL();
    return x86_link::append_dyn_reloc(w.out, t, srel, w.sec_addr + o, idx, type, 0);
  };

  switch (r_type) {
    case R_TLS_LDO_32:
      // Debugging data and shared libraries count from the start of the TLS block. In the code of
      // an executable the local-dynamic call was rewritten to yield the thread pointer, so the
      // offset has to be the negative one from there.
      if (w.shared || !(w.sec->flags & SF_CODE))
        *value -= dtpoff_base;
      else
        *value = static_cast<uint32_t>(-static_cast<int64_t>(elf_i386_tpoff(w.info, *value)));
      return 1;
    case R_TLS_LE:
    case R_TLS_LE_32:
      if (w.shared) {
        // Index 0 makes the loader use this module's own block, while any other index names the
        // symbol to look up.
        uint64_t idx = h && h->dynamic_symbol_index != -1 ? h->dynamic_symbol_index : 0;
        if (!sec_dyn_reloc(r_type == R_TLS_LE_32 ? R_TLS_TPOFF32 : R_TLS_TPOFF, idx))
          return -1;
        // With a symbol the field keeps its addend. Without one it must hold the position inside
        // the block, negated for R_TLS_LE_32, whose users subtract the value.
        if (idx)
          return 0;
        *value = r_type == R_TLS_LE_32 ? dtpoff_base - *value : *value - dtpoff_base;
        return 1;
      }
      {
        // R_TLS_LE_32 takes the positive distance and R_TLS_LE the negative one: a distance of
        // 0x10 is stored as 0x10 or as 0xfffffff0.
        uint32_t tp = elf_i386_tpoff(w.info, *value);
        *value = r_type == R_TLS_LE_32 ? tp : static_cast<uint32_t>(-static_cast<int64_t>(tp));
      }
      return 1;
    case R_TLS_LDM: {
      unsigned to = r_type;
      if (!elf_i386_tls_transition(w.info, w.input, w.sec, c, w.is.symtab, w.is.entries, &to,
                                   GOTK_NONE, rel, relend, h, r_symndx, true))
        return -1;
      // The rewrite covers the call as well, so the caller must skip the call's relocation or it
      // would overwrite the new bytes.
      if (to != R_TLS_LDM) {
        if (!ldm_to_le(c, w.size, o))
          return corrupt(w, o) ? 0 : -1;
        *skip = true;
        return 0;
      }
      // One pair of 8 bytes serves all local-dynamic accesses of the output, so the helper is
      // asked on every access and gives the same pair.
      uint64_t pair;
      if (!x86_link::tls_ld_pair(w.out, t, R_TLS_DTPMOD32, 8, &pair))
        return -1;
      *value = x86_out_addr(e->got_section) + pair - got_base(w);
      return 1;
    }
    default:
      break;
  }

  // TLS with GOT.
  if (r_type == R_TLS_IE && w.shared && !sec_dyn_reloc(R_RELATIVE, 0))
    return -1;
  uint64_t *local_got;
  uint8_t k = x86_link::tls_got_kind(w.input, h, r_symndx, &local_got);
  // The neutral kind remains when no reference insisted on a sign. Its slot is then laid out as
  // the negated kind, and the choices below need only consider the signed kinds.
  if (k == GOTK_TLS_IE)
    k = GOTK_TLS_IE_NEG;
  unsigned to = r_type;
  if (!elf_i386_tls_transition(w.info, w.input, w.sec, c, w.is.symtab, w.is.entries, &to, k, rel,
                               relend, h, r_symndx, true))
    return -1;
  const uint32_t tp = elf_i386_tpoff(w.info, *value);
  if (to == R_TLS_LE_32) {
    // Local-exec is possible only for a symbol this link resolved, since its address goes into the
    // distance.
    if (rs.unresolved)
      xol_assert(__FILE__, __LINE__);
    bool done;
    switch (r_type) {
      // Of these rewrites just this one takes in the resolver call, so it alone asks for the next
      // relocation to be skipped.
      case R_TLS_GD:
        done = gd_to_le(c, w.size, o, tp);
        *skip = done;
        break;
      // The sign depends on what the rewritten code does with the constant: gd_to_le and
      // R_TLS_IE_32 take the distance as it is, the others take it negated.
      case R_TLS_GOTDESC: done = desc_to_le(c, w.size, o, -tp); break;
      case R_TLS_DESC_CALL: done = desc_call_to_nop(c, w.size, o, false); break;
      case R_TLS_IE: done = ie_to_le(c, w.size, o, -tp); break;
      case R_TLS_GOTIE: done = gotie_to_le(c, w.size, o, -tp); break;
      default: done = gotie_to_le(c, w.size, o, tp); break;   // R_TLS_IE_32
    }
    if (!done)
      return corrupt(w, o) ? 0 : -1;
    return 0;
  }

  asection *got = e->got_section, *gotplt = e->gotplt_section;
  if (!got)
    XOL_FAIL();
  int64_t off;
  uint64_t desc;
  x86_link::tls_got_offsets(w.input, h, local_got, r_symndx, &off, &desc);
  // Bit 0 marks a slot that an earlier reference has filled. An even negative offset such as -2
  // also gets in: the symbol then has a descriptor to write but no slot in .got.
  if (!(off & 1)) {
    if (!e->relgot_section)
      XOL_FAIL();
    uint64_t idx = h && h->dynamic_symbol_index != -1 ? h->dynamic_symbol_index : 0;
    if (gotk_is_gdesc(k)) {
      // Descriptor pairs follow the jump slots in .got.plt, so the size of that part is added to
      // the symbol's own offset.
      uint64_t pair = t->jump_table_size + desc;
      asection *relplt = e->relplt_section;
      // Each descriptor takes the next free record of .rel.plt; the counter is shared by the whole
      // output, so this must run once per symbol.
      uint64_t at = t->next_tlsdesc_slot++ * t->reloc_size;
      if (!gotplt || !gotplt->contents || pair + 8 > gotplt->size || !relplt ||
          !relplt->contents || at + t->reloc_size > relplt->size)
        XOL_FAIL();
      elf_host_rela r{x86_out_addr(gotplt) + pair, elf32_r_info(idx, R_TLS_DESC), 0};
      elf_class_sizes(w.out)->swap_reloc_out(w.out, &r, relplt->contents + at);
      if (idx == 0 && rs.unresolved)
        xol_assert(__FILE__, __LINE__);
      // For a local symbol the second word holds its offset in the TLS block as the addend.
      // Otherwise the loader finds the offset through the symbol, and the word is 0.
      put(gotplt->contents + pair + 4, 4, idx == 0 ? *value - dtpoff_base : 0);
    }
    if (off >= 0) {
      uint64_t at = static_cast<uint64_t>(off);
      // General-dynamic needs a module and an offset word, and a symbol used with both signs needs
      // one word for each; other kinds take 4 bytes.
      uint64_t need = gotk_is_gd(k) || k == GOTK_TLS_IE_BOTH ? 8 : 4;
      if (!got->contents || at + need > got->size)
        XOL_FAIL();
      uint8_t *slot = got->contents + at;
      uint64_t addr = x86_out_addr(got) + at;
      if (gotk_is_gd(k)) {
        // The module number is known only to the loader, so the word starts as 0 and gets
        // R_TLS_DTPMOD32.
        put(slot, 4, 0);
        if (!x86_link::append_dyn_reloc(w.out, t, e->relgot_section, addr, idx, R_TLS_DTPMOD32, 0))
          return -1;
        if (idx == 0) {
          // The offset inside this module's own block is final now, which saves the second dynamic
          // relocation.
          put(slot + 4, 4, *value - dtpoff_base);
        } else {
          put(slot + 4, 4, 0);
          if (!x86_link::append_dyn_reloc(w.out, t, e->relgot_section, addr + 4, idx,
                                          R_TLS_DTPOFF32, 0))
            return -1;
        }
      } else if (gotk_is_ie(k)) {
        bool pos = k == GOTK_TLS_IE_POS;
        // The word is the addend for a local symbol. The negated kind stores the start of the
        // block minus the address, so its sign fits the R_TLS_TPOFF32 that is added to it.
        put(slot, 4, idx ? 0 : pos ? *value - dtpoff_base : dtpoff_base - *value);
        if (!x86_link::append_dyn_reloc(w.out, t, e->relgot_section, addr, idx,
                                        pos ? R_TLS_TPOFF : R_TLS_TPOFF32, 0))
          return -1;
        if (k == GOTK_TLS_IE_BOTH) {
          // When both signs are wanted, the negated word comes first and the positive one 4 bytes
          // later; the code below relies on that order.
          put(slot + 4, 4, idx ? 0 : *value - dtpoff_base);
          if (!x86_link::append_dyn_reloc(w.out, t, e->relgot_section, addr + 4, idx,
                                          R_TLS_TPOFF, 0))
            return -1;
        }
      }
    }
    // Sets the filled mark for the symbol and in the local copy of the offset, which is why bit 0
    // is masked off again below.
    x86_link::mark_got_filled(h, local_got, r_symndx, &off);
  }
  // A slot is required unless the symbol has a descriptor, which is addressed without one.
  if (off == -1 && !gotk_is_gdesc(k))
    XOL_FAIL();
  const uint64_t slot = x86_out_addr(got) + (static_cast<uint64_t>(off) & ~uint64_t(1));
  const uint64_t both = k == GOTK_TLS_IE_BOTH ? 4 : 0;
  if (to == R_TLS_GOTDESC || to == R_TLS_DESC_CALL) {
    *value = t->jump_table_size + desc;
    return 1;
  }
  // The access keeps its type and gets the slot. With a GOT base of 0x3000, a slot at 0x2ff0 and
  // both signs present, R_TLS_GOTIE gets -0x10 + 4 = -0xc, while R_TLS_IE has the base added back
  // and gets the address 0x2ff4.
  if (to == r_type) {
    *value = slot - got_base(w);
    if (r_type == R_TLS_IE || r_type == R_TLS_GOTIE)
      *value += both;
    if (r_type == R_TLS_IE)
      *value += got_base(w);
    return 1;
  }
  // What is left are general-dynamic and descriptor accesses that become initial-exec; the slot
  // they load from was filled above.
  bool done = true;
  switch (r_type) {
    case R_TLS_GD:
      // With both signs present the flag is false, so the code subtracts the first, negated word;
      // only a slot with nothing but the positive word is added.
      done = gd_to_ie(c, w.size, o, k == GOTK_TLS_IE_POS,
                      static_cast<uint32_t>(slot - got_base(w)));
      *skip = done;
      break;
    case R_TLS_GOTDESC:
      // The descriptor form wants the positive offset, so it loads the second word when there are
      // two.
      done = desc_to_ie(c, w.size, o, static_cast<uint32_t>(slot - got_base(w) + both));
      break;
    case R_TLS_DESC_CALL:
      // If the slot has only the negated word, the place of the call is used to negate the loaded
      // value; otherwise it becomes a nop. The condition must agree with the word chosen for
      // R_TLS_GOTDESC.
      done = desc_call_to_nop(c, w.size, o, k == GOTK_TLS_IE_NEG);
      break;
    default:
      xol_assert(__FILE__, __LINE__);
      *value = slot - got_base(w);
      return 1;
  }
  if (!done)
    return corrupt(w, o) ? 0 : -1;
  return 0;
}

// The addend held in the field at P (FSIZE bytes; PC-relative rows read it
// sign-extended and add the field size).
int64_t field_addend(const uint8_t *p, unsigned fsize, bool pc) {
  // The field is read as signed, so that a narrow negative addend keeps its meaning in the 64-bit
  // arithmetic.
  int64_t a;
  switch (fsize) {
    case 1: a = static_cast<int8_t>(p[0]); break;
    case 2: a = static_cast<int16_t>(get(p, 2)); break;
    case 4: a = static_cast<int32_t>(get(p, 4)); break;
    default: XOL_FAIL();
  }
  // A call usually stores -4, which becomes 0 here: the addend is then counted from the symbol
  // itself. Whoever writes the field back has to subtract the size again.
  return pc ? a + fsize : a;
}

}  // namespace

extern "C" int elf_i386_relocate_section(xol *out, xol_link_context *info, xol *input,
                                         asection *sec, unsigned char *contents,
                                         elf_host_rela *relocs, elf_host_sym *local_syms,
                                         asection **local_sections) {
  elf_x86_link_hash_table *t = x86_link::relocate_begin(info, input, sec, I386_ELF_DATA);
  if (!t)
    return 0;
  // Lives until the function returns, so that the facts about this input are available to the
  // helpers called in the loop.
  const x86_link::relocate_facts_scope facts(input, sec);
  elf_link_hash_table *e = &t->elf;
  const bool pic = xol_link_pic(info);
  const bool vxworks_tls = e->os_flavour == I386_OS_VXWORKS && pic && sec->out_section &&
                           strcmp(sec->out_section->name, ".tls_vars") == 0;
  walk w{{out, info, input, sec, contents, t}, vxworks_tls};
  const bool relocatable = xol_link_relocatable(info);

  // Records are kept one by one, and a path that continues without keep() removes its record.
  // After the loop the object gets the number of dropped ones to settle the section's record
  // count.
  x86_link::kept_records kept{relocs};
  const elf_host_rela *relend = relocs + sec->reloc_count;
  uint64_t dropped = 0;
  for (elf_host_rela *rel = relocs; rel < relend; rel++) {
    auto keep = [&]() __attribute__((always_inline)) { kept.keep(rel); };
    const unsigned r_type = elf32_r_type(rel->info);
    if (r_type == R_GNU_VTINHERIT || r_type == R_GNU_VTENTRY) {
      keep();
      continue;
    }
    // Everything below relies on a howto row, so an unknown type ends the section with an error.
    const xol_reloc_howto *howto = elf_i386_rtype_to_howto(r_type);
    if (!howto)
      return _xol_unrecognized_reloc(input, sec, r_type);
    const uint64_t r_symndx = elf32_r_sym(rel->info);
    // Must come before the lookups in the local arrays and the global entries, which use the index
    // without a further test.
    if (r_symndx >= w.is.count) {
      return x86_link::bad_symbol_index(input, r_symndx);
    }
    const unsigned fsize = howto->size_code == 0 ? 1 : howto->size_code == 1 ? 2 : 4;

    x86_link::reloc_symbol rs;
    if (r_symndx < w.is.nlocal) {
      rs.sym = &local_syms[r_symndx];
      rs.sec = local_sections[r_symndx];
      rs.value = x86_out_addr(rs.sec) + rs.sym->value;
      // Addends of section symbols point into the section, so they change when its pieces are
      // merged or, in relocatable output, when the section is placed behind others. Types with no
      // bits to store are left out.
      if (ELF_ST_TYPE(rs.sym->info) == STT_SECTION && rs.sec &&
          ((rs.sec->flags & SF_MERGE) || (relocatable && rs.sec->out_offset != 0)) &&
          howto->bit_size != 0) {
        // The field is read and written directly below, ahead of the range tests of the normal
        // path.
        if (rel->offset > w.size || w.size - rel->offset < fsize)
          return corrupt(w, rel->offset) ? 1 : 0;
        uint8_t *field = contents + rel->offset;
        int64_t addend = field_addend(field, fsize, howto->pc_relative);
        if (relocatable) {
          addend += static_cast<int64_t>(rs.sec->out_offset);
        } else {
          asection *msec = rs.sec;
          // The new addend is chosen so that adding rs.value later gives the merged place: with
          // rs.value 0x1000, a piece moved to offset 8 of a section at 0x1400 gives 8 - 0x1000 +
          // 0x1400 = 0x408, and the sum is 0x1408.
          addend = static_cast<int64_t>(
              _xol_elf_rel_local_sym(out, rs.sym, &msec, static_cast<xol_vma>(addend)) -
              rs.value + x86_out_addr(msec));
        }
        // Takes back the field size that field_addend added, since the stored form counts from the
        // end of the field.
        if (howto->pc_relative)
          addend -= fsize;
        put(field, fsize, static_cast<uint64_t>(addend));
      } else if (!relocatable && ELF_ST_TYPE(rs.sym->info) == STT_GNU_IFUNC) {
        // A local indirect function is given to the shared layer before rs.h is read below, so
        // that it can go through relocate_ifunc like a global one.
        x86_link::local_ifunc(t, input, rel, &rs);
      }
    } else if (!x86_link::resolve_global(info, input, sec, w.is, r_symndx, rel->offset, &rs)) {
      return 0;
    }
    elf_link_entry *h = rs.h;

    // Handles records that need no value of their own, relocatable output among them. Such a
    // record is either kept or left out, and the rest of the loop is skipped.
    if (x86_link::settled st =
            x86_link::settle(info, input, sec, howto, contents, rel, rs, &dropped,
                             relocatable);
        st != x86_link::settled::no) {
      if (st == x86_link::settled::keep)
        keep();
      continue;
    }

    uint64_t value = rs.value;
    bool apply = true, skip_next = false;
    // The start value 2 selects the plain handling, which is also what relocate_ifunc returns when
    // it has nothing special to do.
    int ifunc = 2;
    if (h && h->elf_type == STT_GNU_IFUNC && h->defined_regular) {
      ifunc = relocate_ifunc(w, rel, r_type, rs, &value);
      if (ifunc < 0)
        return 0;
      if (ifunc == 0) {
        // The field is finished or needs no value, but its record still belongs to the section.
        keep();
        continue;
      }
    }
    if (ifunc == 2) {
      const bool rz = h && x86_link::resolves_to_zero(info, h);
      switch (r_type) {
        case R_GOT32:
        case R_GOT32X:
          if (!relocate_got(w, rel, r_type, rs, r_symndx, &value))
            return 0;
          break;
        case R_GOTOFF:
          // A GOT-relative offset is fixed at link time, so in a shared library it cannot follow a
          // symbol defined elsewhere; the helper reports the cases it refuses.
          if (h && w.shared &&
              !x86_link::gotoff_allowed(
                  info, input, h, true,
                  _("%pB: relocation R_386_GOTOFF against undefined %s `%s' can not be used "
                    "when making a shared object"),
                  _("%pB: relocation R_386_GOTOFF against protected %s `%s' can not be used "
                    "when making a shared object")))
            return 0;
          value -= got_base(w);
          break;
        case R_GOTPC:
          // The symbol's own address is replaced by the GOT base. The row is PC-relative, so the
          // code ends up with the distance to the GOT.
          value = got_base(w);
          rs.unresolved = false;
          break;
        case R_PLT32:
          if (h && e->plt_section) {
            uint64_t plt;
            // When the symbol has no PLT entry the value stays the symbol's address and the call
            // is direct.
            if (plt_address(t, h, &plt)) {
              value = plt;
              rs.unresolved = false;
            }
          }
          break;
        case R_SIZE32:
          // The size takes the place of the address and then follows the same path as an address,
          // including the question of a dynamic relocation.
          value = h ? h->symbol_size : rs.sym->size;
          [[fallthrough]];
        case R_32:
        case R_PC32:
          if (needs_dynamic(w, r_type, rs, rz)) {
            // emit_dynamic may clear apply, in which case the field keeps its addend for the
            // loader.
            if (!emit_dynamic(w, rel, r_type, rs, &apply))
              return 0;
            rs.unresolved = false;
          }
          break;
        default:
          if (is_tls_type(r_type)) {
            int r = relocate_tls(w, rel, relend, r_type, rs, &value, &skip_next);
            if (r < 0)
              return 0;
            rs.unresolved = false;
            // The helper has already written the instruction bytes, so storing a value on top
            // would destroy them.
            if (r == 0)
              apply = false;
          }
          break;
      }
    }
    const uint64_t offset = rel->offset;
    // The addend argument is 0 because the addend is in the field and the row adds it from there.
    // The frequent types are named so that they take their own path through the shared template.
    if (apply && !x86_link::apply_reloc_by(info, input, sec, howto, offset, w.is, rs, false, [&] {
          return x86_link::relocate_named_rows<R_PC32, R_PLT32, R_32, R_GOTOFF, R_GOTPC>(
              i386_howto_table, howto, [&](const xol_reloc_howto *row) __attribute__((always_inline)) {
                return _xol_final_link_relocate(row, input, sec, contents, offset, value, 0);
              });
        }))
      return 0;
    keep();
    // The resolver call was overwritten together with the access. Its record is kept but not
    // applied, since its offset now lies inside the new instructions.
    if (skip_next && rel + 1 < relend) {
      rel++;
      keep();
    }
  }
  kept.end(sec, dropped);
  return 1;
}

/* ------------------------------------------------------------------ */
/* Finishing.                                                           */

extern "C" bool elf_i386_finish_dynamic_symbol(xol *out, xol_link_context *info,
                                               elf_link_entry *h, elf_host_sym *sym) {
  // Runs once per symbol after the sections are relocated. It writes the PLT entry with its slot
  // and record, then the GOT slot's record, then the copy relocation. SYM may be null for symbols
  // without an output record.
  elf_x86_link_hash_table *t = x86_link::finish_symbol_table(info, I386_ELF_DATA, h);
  if (!t)
    return false;
  elf_link_hash_table *e = &t->elf;
  elf_x86_link_entry *eh = elf_x86_entry(h);
  const bool pic = xol_link_pic(info), exe = xol_link_executable(info);
  // Such a symbol stays 0 at run time. It may have a PLT entry, but neither its jump slot nor its
  // GOT slot gets a dynamic relocation.
  const bool local_undefweak =
      h->root.kind == link_hash_weak_undefined && x86_link::resolves_to_zero(info, h);
  const bool ifunc_here = h->elf_type == STT_GNU_IFUNC && h->defined_regular;
  const x86_active_plt_layout &layout = t->plt_layout;

  if (h->plt_slot != -1) {
    const bool has_plt = e->plt_section != nullptr;
    asection *plt = has_plt ? e->plt_section : e->iplt_section;
    asection *gotplt = has_plt ? e->gotplt_section : e->igotplt_section;
    asection *relplt = has_plt ? e->relplt_section : e->reliplt_section;
    // A PLT entry needs a symbol the loader can look up. The exceptions are the weak symbol that
    // stays 0 and an indirect function bound in this output, which R_IRELATIVE serves without a
    // symbol.
    if (!plt || !gotplt || !relplt ||
        (h->dynamic_symbol_index == -1 && !local_undefweak &&
         !((h->made_local || exe) && ifunc_here)))
      XOL_FAIL();
    const uint64_t plt_off = static_cast<uint64_t>(h->plt_slot);
    const uint64_t slot = plt_got_slot(t, plt_off, !has_plt);
    if (!plt->contents || plt_off + layout.entry_size > plt->size || !gotplt->contents ||
        slot + 4 > gotplt->size)
      XOL_FAIL();
    memcpy(plt->contents + plt_off, layout.entry_template, layout.entry_size);
    // Tells where the GOT operand goes. It is this entry by default and moves to the second PLT
    // when there is one.
    uint8_t *operand_entry = plt->contents + plt_off;
    uint32_t got_field = layout.entry_got_field;
    // With a second PLT the code calls the entry there, which jumps through the slot, while the
    // entry in .plt handles the first, unresolved call.
    if (has_plt && t->second_plt_sec) {
      const x86_non_lazy_plt_layout *n = t->non_lazy_layout;
      asection *second = t->second_plt_sec;
      if (!n || !second->contents || eh->second_plt_ref + n->entry_size > second->size)
        XOL_FAIL();
      memcpy(second->contents + eh->second_plt_ref,
             pic ? n->pic_entry_template : n->entry_template, n->entry_size);
      operand_entry = second->contents + eh->second_plt_ref;
      got_field = n->entry_got_field;
    }
    const uint64_t gotplt_addr = x86_out_addr(gotplt);
    // Position-independent entries add the slot offset to the base register. With .got.plt at
    // 0x804a000 and slot 0xc the field is 0xc there and 0x804a00c in fixed-position output.
    put(operand_entry + got_field, 4, pic ? slot : gotplt_addr + slot);

    if (e->os_flavour == I386_OS_VXWORKS && !pic && t->vxworks_plt_relocs_sec &&
        t->vxworks_plt_relocs_sec->contents) {
      asection *vx = t->vxworks_plt_relocs_sec;
      // Two records describe the first PLT entry and two each later one. With 16-byte entries the
      // one at offset 16 starts at record 2 and the one at 32 at record 4.
      uint64_t first = 2 + 2 * ((plt_off - layout.entry_size) / layout.entry_size);
      if ((first + 2) * 8 > vx->size)
        XOL_FAIL();
      uint64_t got_index = linkage_symbol_index(e->got_symbol);
      uint64_t plt_index = linkage_symbol_index(e->plt_symbol);
      // One record covers the GOT address in the PLT entry, the other the PLT address in the slot.
      // Their symbol indexes are stored again by elf_i386_finish_dynamic_sections, but the offsets
      // written here stay.
      elf_host_rela r0{x86_out_addr(plt) + plt_off + 2, elf32_r_info(got_index, R_32), 0};
      elf_host_rela r1{gotplt_addr + slot, elf32_r_info(plt_index, R_32), 0};
      elf_class_sizes(out)->swap_reloc_out(out, &r0, vx->contents + first * 8);
      elf_class_sizes(out)->swap_reloc_out(out, &r1, vx->contents + (first + 1) * 8);
    }

    if (!local_undefweak) {
      // For lazy binding the slot first points back into its own entry, so the first call falls
      // through to the part that asks the loader.
      if (layout.plt0_present)
        put(gotplt->contents + slot, 4,
            x86_out_addr(plt) + plt_off + t->lazy_layout->entry_lazy_offset);
      elf_host_rela r{gotplt_addr + slot, 0, 0};
      uint64_t index;
      if (h->dynamic_symbol_index == -1 ||
          (ifunc_here && (!xol_link_shared(info) || elf_entry_visibility(h) != STV_DEFAULT))) {
        // The target is known to be in this output, so the slot holds the resolver's address and
        // the record names no symbol.
        x86_link::note_local_ifunc(info, h);
        put(gotplt->contents + slot, 4, elf_entry_address(h));
        r.info = elf32_r_info(0, R_IRELATIVE);
        // These records are handed out from the back and jump slots from the front. Both kinds
        // share .rel.plt without mixing, and the loader meets the R_IRELATIVE ones last.
        index = t->next_irelative--;
      } else {
        r.info = elf32_r_info(static_cast<uint64_t>(h->dynamic_symbol_index), R_JUMP_SLOT);
        index = t->next_jump_slot++;
      }
      if (!relplt->contents || (index + 1) * 8 > relplt->size)
        XOL_FAIL();
      elf_class_sizes(out)->swap_reloc_out(out, &r, relplt->contents + index * 8);
      if (has_plt && layout.plt0_present) {
        const x86_lazy_plt_layout *l = t->lazy_layout;
        // The entry passes the byte offset of its record, not the number: index 3 is stored as 24.
        put(plt->contents + plt_off + l->entry_reloc_field, 4, index * 8);
        // Jumps back to the start of .plt. For an entry at 16 with the field at 12 the jump ends
        // at 32, so -32 is stored.
        put(plt->contents + plt_off + l->entry_plt0_field, 4,
            -(plt_off + l->entry_plt0_field + 4));
      }
    }
  } else if (eh->plt_got_ref != -1) {
    // This entry jumps through the symbol's ordinary GOT slot. It needs no lazy part and no record
    // of its own, because the slot's relocation is written further down.
    asection *plt_got = t->plt_got_sec, *got = e->got_section, *gotplt = e->gotplt_section;
    const x86_non_lazy_plt_layout *n = t->non_lazy_layout;
    if (h->got_slot == -1 || !plt_got || !got || !gotplt || !n)
      XOL_FAIL();
    uint64_t off = static_cast<uint64_t>(eh->plt_got_ref);
    if (!plt_got->contents || off + n->entry_size > plt_got->size)
      XOL_FAIL();
    memcpy(plt_got->contents + off, pic ? n->pic_entry_template : n->entry_template,
           n->entry_size);
    // The filled mark must not get into the address, hence the mask.
    uint64_t slot_addr = x86_out_addr(got) + (static_cast<uint64_t>(h->got_slot) & ~uint64_t(1));
    put(plt_got->contents + off + n->entry_got_field, 4,
        pic ? slot_addr - x86_out_addr(gotplt) : slot_addr);
  }

  // The output symbol is adjusted only when the caller passed one and the definition is outside
  // this output.
  if (sym && !local_undefweak && !h->defined_regular &&
      (h->plt_slot != -1 || eh->plt_got_ref != -1))
    x86_link::undefined_plt_symbol(t, h, sym);
  _xol_x86_elf_link_fixup_ifunc_symbol(info, t, h, sym);

  const uint8_t k = eh->got_kind;
  // Thread-local slots are left out because relocate_tls has written their contents and records
  // already.
  if (h->got_slot != -1 && !gotk_is_gd(k) && !gotk_is_gdesc(k) && !gotk_is_ie(k) &&
      !local_undefweak) {
    asection *got = e->got_section, *relgot = e->relgot_section;
    const uint64_t at = x86_link::got_entry_slot(t, h);
    elf_host_rela r{x86_out_addr(got) + at, 0, 0};
    asection *rsec = relgot;
    // Without a PLT entry the slot itself must get the resolved address of the indirect function.
    // A static link has no .plt, and its startup code reads the records in .rel.iplt.
    if (ifunc_here && h->plt_slot == -1) {
      if (!e->plt_section)
        rsec = e->reliplt_section;
      if (_xol_x86_elf_link_symbol_references_local(info, h)) {
        x86_link::note_local_ifunc(info, h);
        // R_IRELATIVE takes the resolver's address from the slot, so this store is the addend.
        put(got->contents + at, 4, elf_entry_address(h));
        r.info = elf32_r_info(0, R_IRELATIVE);
      } else {
        put(got->contents + at, 4, 0);
        r.info = elf32_r_info(static_cast<uint64_t>(h->dynamic_symbol_index), R_GLOB_DAT);
      }
    } else if (ifunc_here && pic && xol_link_executable(info) &&
               (h->dynamic_symbol_index == -1 || h->made_local)) {
      // The executable's own function: the PLT entry is its address.
      uint64_t plt;
      if (!plt_address(t, h, &plt))
        XOL_FAIL();
      put(got->contents + at, 4, plt);
      r.info = elf32_r_info(0, R_RELATIVE);
    } else if (ifunc_here && pic) {
      // The function may be replaced from outside; the loader stores the address it finds, and the
      // slot starts as 0.
      put(got->contents + at, 4, 0);
      r.info = elf32_r_info(static_cast<uint64_t>(h->dynamic_symbol_index), R_GLOB_DAT);
    } else if (ifunc_here) {
      // Fixed-position output uses the PLT entry as the function's address, which is right only if
      // some reference asked for address equality.
      if (!h->address_equality_needed)
        XOL_FAIL();
      uint64_t plt;
      if (!plt_address(t, h, &plt))
        XOL_FAIL();
      put(got->contents + at, 4, plt);
      // The slot already holds its final value, so no record is added and the function ends here.
      return true;
    } else if (pic && _xol_x86_elf_link_symbol_references_local(info, h)) {
      // relocate_got must have stored the address, since R_RELATIVE adds the load address to what
      // is in the slot.
      if (!(h->got_slot & 1))
        xol_assert(__FILE__, __LINE__);
      r.info = elf32_r_info(0, R_RELATIVE);
    } else {
      // A set mark would mean that relocate_got treated the symbol as bound here, contradicting
      // the lookup by name requested now.
      if (h->got_slot & 1)
        xol_assert(__FILE__, __LINE__);
      put(got->contents + at, 4, 0);
      r.info = elf32_r_info(static_cast<uint64_t>(h->dynamic_symbol_index), R_GLOB_DAT);
    }
    if (!elf_append_rel(out, rsec, &r))
      return false;
  }

  // An entry marked copy_alias gets no record of its own. For the others the storage must have
  // been assigned, because its address goes into R_COPY.
  if (h->needs_copy_reloc && !elf_x86_entry(h)->copy_alias) {
    if (h->dynamic_symbol_index == -1 || !elf_entry_is_defined(h) || !e->relbss_section ||
        !e->reldynrelro_section)
      XOL_FAIL();
    // The record goes to the section that belongs to the storage: data that is read-only after
    // relocation is kept apart from .bss.
    asection *rsec = h->root.u.def.section == e->dynrelro_section ? e->reldynrelro_section
                                                                  : e->relbss_section;
    elf_host_rela r{elf_entry_address(h),
                    elf32_r_info(static_cast<uint64_t>(h->dynamic_symbol_index), R_COPY), 0};
    if (!elf_append_rel(out, rsec, &r))
      return false;
  }
  return true;
}

namespace {

// Callback for the table of local indirect functions. They have no output symbol, so null is
// passed for it.
bool elf_i386_finish_local_dynamic_symbol(void **slot, xol_link_context *info) {
  return elf_i386_finish_dynamic_symbol(info->output_file, info,
                                        static_cast<elf_link_entry *>(*slot), nullptr);
}

bool elf_i386_pie_finish_undefweak_symbol(elf_link_entry *h, xol_link_context *info) {
  // Symbols with a dynamic index are finished with the dynamic symbols. Returning true for
  // everything else lets the walk go on.
  if (h->root.kind != link_hash_weak_undefined || h->dynamic_symbol_index != -1)
    return true;
  return elf_i386_finish_dynamic_symbol(info->output_file, info, h, nullptr);
}

}  // namespace

extern "C" bool elf_i386_output_arch_local_syms(xol *, xol_link_context *info, void *,
                                                elf_symbol_writer_fn) {
  elf_x86_link_hash_table *t = elf_x86_hash_table_of_kind(info, I386_ELF_DATA);
  if (!t)
    return false;
  // Local indirect functions have no place in the global table, so their PLT entries and slots are
  // written through this separate walk.
  return x86_link::finish_local_ifuncs(t, info, elf_i386_finish_local_dynamic_symbol);
}

extern "C" bool elf_i386_finish_dynamic_sections(xol *out, xol_link_context *info) {
  elf_x86_link_hash_table *t = elf_x86_hash_table_of_kind(info, I386_ELF_DATA);
  if (!t)
    return false;
  // Zero means there is nothing left to do and counts as success. The local-symbol hook is handed
  // over so that the shared code can run it at the right moment.
  if (int go = x86_link::finish_sections_begin(out, info, t, elf_i386_output_arch_local_syms);
      go <= 0)
    return go == 0;
  elf_link_hash_table *e = &t->elf;
  asection *plt = e->plt_section;
  if (plt && plt->size && plt->contents) {
    if (plt->out_section && elf_section_private(plt->out_section))
      elf_section_private(plt->out_section)->header.entsize = 4;
    const x86_lazy_plt_layout *l = t->lazy_layout;
    const x86_active_plt_layout &layout = t->plt_layout;
    // The first entry exists only with lazy binding. The size test ensures that the copy and the
    // padding, together one entry long, stay inside the section.
    if (layout.plt0_present && plt->size >= layout.entry_size) {
      memcpy(plt->contents, layout.plt0_template, l->plt0_size);
      // Fills the first entry up to the common entry size: a 12-byte template in 16-byte entries
      // leaves 4 bytes of padding.
      memset(plt->contents + l->plt0_size, t->plt0_pad, layout.entry_size - l->plt0_size);
      const uint64_t gotplt = x86_out_addr(e->gotplt_section);
      const bool pic = xol_link_pic(info);
      // Fixed-position code needs the addresses of the second and third word of .got.plt; the
      // position-independent template already has 4 and 8 as displacements.
      if (!pic) {
        put(plt->contents + l->plt0_got1_field, 4, gotplt + 4);
        put(plt->contents + l->plt0_got2_field, 4, gotplt + 8);
      }
      asection *vx = t->vxworks_plt_relocs_sec;
      // The first PLT entry takes two 8-byte records, hence the minimum of 16.
      if (e->os_flavour == I386_OS_VXWORKS && !pic && vx && vx->contents && vx->size >= 16) {
        const elf_class_size_info *si = elf_class_sizes(out);
        uint64_t got_index = linkage_symbol_index(e->got_symbol);
        uint64_t plt_index = linkage_symbol_index(e->plt_symbol);
        const uint64_t plt_addr = x86_out_addr(plt);
        // Both operands of the first entry lie in the GOT, so both records name the GOT symbol.
        elf_host_rela r0{plt_addr + l->plt0_got1_field, elf32_r_info(got_index, R_32), 0};
        elf_host_rela r1{plt_addr + l->plt0_got2_field, elf32_r_info(got_index, R_32), 0};
        si->swap_reloc_out(out, &r0, vx->contents);
        si->swap_reloc_out(out, &r1, vx->contents + 8);
        // Each later pair keeps its offsets and gets the linkage symbols.
        uint64_t entries = plt->size / layout.entry_size - 1;
        for (uint64_t i = 0; i < entries && (2 + 2 * i + 2) * 8 <= vx->size; i++) {
          for (unsigned j = 0; j < 2; j++) {
            unsigned char *p = vx->contents + (2 + 2 * i + j) * 8;
            elf_host_rela r;
            // Read back and changed only in the symbol, since the offset was set when the symbol
            // was finished. The first record of a pair refers to the GOT and the second to the
            // PLT.
            si->swap_reloc_in(out, p, &r);
            r.info = elf32_r_info(j == 0 ? got_index : plt_index, R_32);
            si->swap_reloc_out(out, &r, p);
          }
        }
      }
    }
  }
  // Comes last: undefined weak symbols without a dynamic index were not reached as dynamic
  // symbols, and their PLT and GOT parts are completed here.
  return x86_link::finish_pie_undefweak(info, elf_i386_pie_finish_undefweak_symbol);
}

/* ------------------------------------------------------------------ */
/* The layout choice.                                                   */

extern "C" xol *elf_i386_link_setup_gnu_properties(xol_link_context *info) {
  elf_x86_link_hash_table *t = x86_link_table(info);
  if (!t)
    XOL_FAIL();
  // Starts out zeroed, so a layout that a flavour does not set stays null.
  x86_plt_setup_choice choice{};
  switch (elf_backend(info->output_file)->os_flavour) {
    case I386_OS_PLAIN:
    case X86_OS_SOLARIS:
      choice.lazy = &i386_lazy_layout;
      choice.non_lazy = &i386_non_lazy_layout;
      choice.lazy_ibt = &i386_lazy_ibt_layout;
      choice.non_lazy_ibt = &i386_non_lazy_ibt_layout;
      choice.pad_byte = 0;
      break;
    // VxWorks offers lazy entries alone, without non-lazy or IBT variants, and fills the gap after
    // the first entry with 0x90 instead of 0.
    case I386_OS_VXWORKS:
      choice.lazy = &i386_lazy_layout;
      choice.pad_byte = 0x90;
      break;
    // A flavour not listed here has no PLT layout, and going on would leave the later steps
    // without templates.
    default:
      XOL_FAIL();
  }
  // The shared layer serves several ELF classes, so the 32-bit packing of symbol and type is
  // passed in along with the layouts.
  choice.make_r_info = r_info_32;
  choice.get_r_sym = r_sym_32;
  return _xol_x86_elf_link_setup_gnu_properties(info, &choice);
}
