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
using x86_link::get;
using x86_link::put;

/* ------------------------------------------------------------------ */
/* PLT layouts.                                                         */

namespace {

const uint8_t kPlt0[12] = {0xff, 0x35, 0, 0, 0, 0, 0xff, 0x25, 0, 0, 0, 0};
const uint8_t kPicPlt0[12] = {0xff, 0xb3, 4, 0, 0, 0, 0xff, 0xa3, 8, 0, 0, 0};
const uint8_t kEntry[16] = {0xff, 0x25, 0, 0, 0, 0, 0x68, 0, 0, 0, 0, 0xe9, 0, 0, 0, 0};
const uint8_t kPicEntry[16] = {0xff, 0xa3, 0, 0, 0, 0, 0x68, 0, 0, 0, 0, 0xe9, 0, 0, 0, 0};
const uint8_t kIbtPlt0[16] = {0xff, 0x35, 0, 0, 0, 0, 0xff, 0x25,
                              0,    0,    0, 0, 0x0f, 0x1f, 0x40, 0};
const uint8_t kIbtPicPlt0[16] = {0xff, 0xb3, 4, 0, 0, 0, 0xff, 0xa3,
                                 8,    0,    0, 0, 0x0f, 0x1f, 0x40, 0};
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
const uint8_t kLazyUnwind[64] = {I386_CIE, I386_LAZY_FDE(0x3b)};
const uint8_t kLazyIbtUnwind[64] = {I386_CIE, I386_LAZY_FDE(0x39)};
const uint8_t kNonLazyUnwind[44] = {I386_CIE, 0x10, 0, 0, 0, 0x1c, 0, 0, 0,
                                    0,        0,    0, 0, 0, 0,    0, 0, 0, 0, 0};
#undef I386_CIE
#undef I386_LAZY_FDE

}  // namespace

const x86_lazy_plt_layout i386_lazy_layout = {
    kPlt0, 12, kEntry, 16, nullptr, 0, 0, 0, 0, 0, 2, 8, 0, 2, 7, 12, 0, 0, 6,
    kPicPlt0, kPicEntry, kLazyUnwind, 64};
const x86_lazy_plt_layout i386_lazy_ibt_layout = {
    kIbtPlt0, 16, kIbtEntry, 16, nullptr, 0, 0, 0, 0, 0, 2, 8, 0, 6, 5, 10, 0, 0, 0,
    kIbtPicPlt0, kIbtEntry, kLazyIbtUnwind, 64};
const x86_non_lazy_plt_layout i386_non_lazy_layout = {
    kNonLazyEntry, kNonLazyPicEntry, 8, 2, 0, kNonLazyUnwind, 44};
const x86_non_lazy_plt_layout i386_non_lazy_ibt_layout = {
    kNonLazyIbtEntry, kNonLazyIbtPicEntry, 16, 6, 0, kNonLazyUnwind, 44};

namespace {

uint64_t r_info_32(uint64_t sym, uint64_t type) { return elf32_r_info(sym, type); }
uint64_t r_sym_32(uint64_t info) { return elf32_r_sym(info); }

uint64_t contents_limit(const asection *sec) { return sec->raw_size ? sec->raw_size : sec->size; }

const char *row_name(unsigned type) {
  const xol_reloc_howto *h = elf_i386_rtype_to_howto(type);
  return h ? h->name : "";
}

bool is_tls_type(unsigned t) {
  switch (t) {
    case R_TLS_IE: case R_TLS_GOTIE: case R_TLS_GD: case R_TLS_IE_32: case R_TLS_GOTDESC:
    case R_TLS_DESC_CALL: case R_TLS_LDM: case R_TLS_LDO_32: case R_TLS_LE: case R_TLS_LE_32:
      return true;
    default:
      return false;
  }
}

bool binds_in_shared(xol_link_context *info, const elf_link_entry *h) {
  return !h->unique_binding && (info->bind_symbolic || h->section_start_stop ||
                                (info->dynamic_list_active && !h->dynamic_list_member));
}

const x86_link_options kNoOptions{};
const x86_link_options &options_of(const elf_x86_link_hash_table *t) {
  return t->options ? *t->options : kNoOptions;
}

// The GOT-PLT slot of a PLT entry at OFFSET: after the three header slots
// for .plt, from the start for .iplt.
uint64_t plt_got_slot(const elf_x86_link_hash_table *t, uint64_t offset, bool iplt) {
  uint64_t k = offset / t->plt_layout.entry_size;
  return iplt ? k * 4 : (k - t->plt_layout.plt0_present + 3) * 4;
}

// The address of H's PLT entry: its .plt.sec entry when there is one, its
// .plt.got entry, or its entry in .plt (.iplt without .plt).
bool plt_address(const elf_x86_link_hash_table *t, elf_link_entry *h, uint64_t *addr) {
  elf_x86_link_entry *eh = elf_x86_entry(h);
  asection *plt = t->elf.plt_section;
  if (h->plt_slot != -1) {
    if (plt && t->second_plt_sec)
      *addr = x86_out_addr(t->second_plt_sec) + eh->second_plt_ref;
    else
      *addr = x86_out_addr(plt ? plt : t->elf.iplt_section) + static_cast<uint64_t>(h->plt_slot);
    return true;
  }
  if (eh->plt_got_ref != -1 && plt && t->plt_got_sec) {
    *addr = x86_out_addr(t->plt_got_sec) + static_cast<uint64_t>(eh->plt_got_ref);
    return true;
  }
  return false;
}

// The .symtab index of a linkage symbol (VxWorks' unloaded PLT records).
uint64_t linkage_symbol_index(elf_link_entry *h) {
  return h && h->output_symbol_index > 0 ? static_cast<uint64_t>(h->output_symbol_index) : 0;
}

}  // namespace

/* ------------------------------------------------------------------ */
/* Relocation scan.                                                     */

extern "C" bool elf_i386_tls_transition(xol_link_context *info, xol *input, asection *sec,
                                        const unsigned char *contents, elf_host_shdr *symtab_hdr,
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
    case R_TLS_GD: case R_TLS_GOTDESC: case R_TLS_DESC_CALL: case R_TLS_IE_32: case R_TLS_IE:
    case R_TLS_GOTIE:
      if (exe) {
        if (!h)
          to = R_TLS_LE_32;
        else if (from != R_TLS_IE && from != R_TLS_GOTIE)
          to = R_TLS_IE_32;
      }
      if (from_relocate_section) {
        unsigned new_to = to;
        if (exe && h && h->dynamic_symbol_index == -1 && gotk_is_ie(got_kind))
          new_to = R_TLS_LE_32;
        else if ((to == R_TLS_GD || to == R_TLS_GOTDESC || to == R_TLS_DESC_CALL) &&
                 gotk_is_ie(got_kind))
          new_to = got_kind == GOTK_TLS_IE_POS ? R_TLS_GOTIE : R_TLS_IE_32;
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
    bool ok = contents && tls_sequence_ok(from, contents, contents_limit(sec), rel->offset, &call);
    if (ok && (from == R_TLS_GD || from == R_TLS_LDM)) {
      // The next relocation is the call of the TLS resolver (an indirect
      // call as clang's assembler writes it carries R_386_GOT32).
      const elf_host_rela *next = rel + 1;
      ok = next < relend && sym_hashes;
      if (ok) {
        uint64_t nsym = elf32_r_sym(next->info);
        uint64_t count = symtab_hdr->entsize ? symtab_hdr->size / symtab_hdr->entsize : 0;
        elf_link_entry *nh = nsym >= symtab_hdr->info && nsym < count
                                 ? elf_follow_link(sym_hashes[nsym - symtab_hdr->info])
                                 : nullptr;
        unsigned nt = elf32_r_type(next->info);
        ok = nh && elf_x86_entry(nh)->is_tls_get_addr &&
             (call == tls_call::indirect ? (nt == R_GOT32X || nt == R_GOT32)
                                         : (nt == R_PC32 || nt == R_PLT32));
      }
    }
    if (!ok) {
      const char *name = "*unknown*";
      elf_x86_link_hash_table *t = elf_x86_hash_table_of_kind(info, I386_ELF_DATA);
      if (h) {
        name = elf_entry_name(h);
      } else if (t) {
        elf_host_sym *isym = xol_sym_from_r_symndx(&t->elf.local_sym_cache, input, r_symndx);
        if (isym)
          name = xol_elf_sym_name(input, symtab_hdr, isym, nullptr);
      }
      _xol_error_handler(
          _("%pB: TLS transition from %s to %s against `%s' at %#lx in section `%pA' failed"),
          input, row_name(from), row_name(to), name, static_cast<unsigned long>(rel->offset), sec);
      xol_set_error(xol_error_bad_value);
      return false;
    }
  }
  *r_type = to;
  return true;
}

namespace {

struct scan_symbol {
  elf_link_entry *h = nullptr;
  elf_host_sym *isym = nullptr;
  uint64_t index = 0;
};

// GOT32X relaxation: a load through the GOT of a symbol that resolves
// locally becomes a direct reference.  Returns the new type, 0 when the
// load is left alone, or -1 after the baseless message.
int relax_got32x_load(xol_link_context *info, elf_x86_link_hash_table *t, xol *input,
                      asection *sec, unsigned char *c, elf_host_rela *rel, const scan_symbol &s) {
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
  const bool shape = opcode == 0xff ? modrm == 0x15 || modrm == 0x25 ||
                                          (modrm & 0xf8) == 0x90 || (modrm & 0xf8) == 0xa0
                                    : memory && (opcode == 0x8b || opcode == 0x85 ||
                                                 (opcode & 0xc7) == 0x03);
  if (!shape)
    return 0;
  elf_link_entry *h = s.h;
  got32x_facts f;
  f.pic = pic;
  f.local_ref = h ? _xol_x86_elf_link_symbol_references_local(info, h) : true;
  f.absolute = h ? x86_absolute_definition(h) : s.isym->shndx == SHN_HOST_ABS;
  f.tls_get_addr = h && elf_x86_entry(h)->is_tls_get_addr;
  const x86_link_options &o_ = options_of(t);
  f.call_nop = o_.call_nop ? o_.call_nop : 0x67;
  f.call_nop_after = o_.call_nop_after;
  if (baseless && pic) {
    const char *name = h ? elf_entry_name(h) : xol_elf_sym_name(input, &elf_tdata(input)->symbol_table_header, s.isym, nullptr);
    _xol_error_handler(_("%pB: direct GOT relocation R_386_GOT32X against `%s' without base "
                         "register can not be used when making a shared object"),
                       input, name);
    xol_set_error(xol_error_bad_value);
    return -1;
  }
  bool branch = false, load = false, force_32 = false;
  if (!h) {
    branch = opcode == 0xff;
    load = !branch;
  } else if (h->root.kind == link_hash_weak_undefined && !elf_x86_entry(h)->linker_defined &&
             f.local_ref) {
    if (opcode == 0xff) {
      branch = !pic;
    } else {
      load = true;
      force_32 = true;
    }
  } else if (opcode == 0xff) {
    branch = elf_entry_is_defined(h) && f.local_ref;
  } else if (h != t->elf.dynamic_symbol) {
    load = h->section_start_stop || elf_x86_entry(h)->linker_defined ||
           ((h->defined_regular || elf_entry_is_defined(h)) && f.local_ref);
  }
  if (!branch && !load)
    return 0;
  uint64_t off = o;
  unsigned nt = relax_got32x(c, size, &off, f, branch, load, force_32);
  if (!nt)
    return 0;
  rel->offset = off;
  rel->info = elf32_r_info(s.index, nt);
  return static_cast<int>(nt);
}

}  // namespace

extern "C" bool elf_i386_check_relocs(xol *input, xol_link_context *info, asection *sec,
                                      const elf_host_rela *relocs) {
  if (xol_link_relocatable(info))
    return true;
  elf_x86_link_hash_table *t = elf_x86_hash_table_of_kind(info, I386_ELF_DATA);
  if (!t) {
    sec->reloc_scan_failed = 1;
    return false;
  }
  if (!x86_input_of_kind(input, I386_ELF_DATA)) {
    // Its per-file data has no room for the local GOT kinds.
    xol_assert(__FILE__, __LINE__);
    xol_set_error(xol_error_wrong_format);
    sec->reloc_scan_failed = 1;
    return false;
  }
  elf_link_hash_table *e = &t->elf;
  xol *dynobj = e->dynamic_owner;
  x86_link::input_symbols is = x86_link::symbols_of(input);
  const bool pic = xol_link_pic(info), exe = xol_link_executable(info);
  const bool pie = pic && exe;
  const bool code = (sec->flags & SF_CODE) != 0, ro = (sec->flags & SF_READONLY) != 0;

  unsigned char *contents = nullptr;
  bool own = false;
  if (sec->flags & SF_HAS_CONTENTS) {
    if ((sec->flags & SF_IN_MEMORY) && sec->contents) {
      contents = sec->contents;
    } else if (xol_malloc_and_get_section(input, sec, &contents)) {
      own = true;
    } else {
      sec->reloc_scan_failed = 1;
      return false;
    }
  }
  auto fail = [&] {
    if (own)
      free(contents);
    sec->reloc_scan_failed = 1;
    return false;
  };

  elf_host_rela *rels = const_cast<elf_host_rela *>(relocs);
  const elf_host_rela *relend = rels + sec->reloc_count;
  bool converted_any = false;
  for (elf_host_rela *rel = rels; rel < relend; rel++) {
    scan_symbol s;
    s.index = elf32_r_sym(rel->info);
    unsigned r_type = elf32_r_type(rel->info);
    if (is.symtab->entsize == 0 || s.index >= is.count) {
      _xol_error_handler(_("%pB: bad symbol index: %d"), input, static_cast<int>(s.index));
      xol_set_error(xol_error_bad_value);
      return fail();
    }
    if (s.index < is.nlocal) {
      s.isym = xol_sym_from_r_symndx(&e->local_sym_cache, input, s.index);
      if (!s.isym)
        return fail();
      if (ELF_ST_TYPE(s.isym->info) == STT_GNU_IFUNC) {
        s.h = _xol_elf_x86_get_local_sym_hash(t, input, rel, true);
        if (!s.h)
          return fail();
        if (s.h->root.kind == link_hash_new) {
          s.h->root.root.key = xol_elf_sym_name(input, is.symtab, s.isym, nullptr);
          s.h->root.kind = link_hash_defined;
          s.h->root.u.def.section = xol_section_from_elf_index(input, s.isym->shndx);
          s.h->root.u.def.value = s.isym->value;
          s.h->symbol_size = s.isym->size;
          s.h->elf_type = STT_GNU_IFUNC;
          s.h->referenced_regular = 1;
          s.h->defined_regular = 1;
          s.h->made_local = 1;
        }
      }
    } else {
      s.h = x86_link::global_entry(is, s.index);
      if (!s.h) {
        _xol_error_handler(_("%pB: bad symbol index: %d"), input, static_cast<int>(s.index));
        xol_set_error(xol_error_bad_value);
        return fail();
      }
    }
    elf_link_entry *h = s.h;
    elf_x86_link_entry *eh = h ? elf_x86_entry(h) : nullptr;
    if (h) {
      if (r_type == R_GOTOFF)
        eh->gotoff_referenced = 1;
      h->referenced_regular = 1;
    }
    // A TLS access to a symbol that is not thread-local reads garbage.
    if (h && elf_entry_is_defined(h) && h->elf_type != STT_TLS && h->elf_type != STT_NOTYPE &&
        ((is_tls_type(r_type) && r_type != R_TLS_LDM && r_type != R_TLS_LDO_32))) {
      _xol_error_handler(_("%pB: TLS relocation %s against non-TLS symbol `%s'"), input,
                         row_name(r_type), elf_entry_name(h));
      xol_set_error(xol_error_bad_value);
      return fail();
    }
    if (r_type == R_GOT32X && !(h && h->elf_type == STT_GNU_IFUNC)) {
      int nt = relax_got32x_load(info, t, input, sec, contents, rel, s);
      if (nt < 0)
        return fail();
      if (nt > 0) {
        r_type = static_cast<unsigned>(nt);
        converted_any = true;
      }
    }
    bool no_dynreloc = false;
    if (!_xol_elf_x86_valid_reloc_p(sec, info, t, rel, h, s.isym, is.symtab, &no_dynreloc)) {
      if (own)
        free(contents);
      return false;
    }
    if (!elf_i386_tls_transition(info, input, sec, contents, is.symtab, is.entries, &r_type,
                                 GOTK_NONE, rel, relend, h, s.index, false))
      return fail();
    if (h && h == e->got_symbol)
      t->got_base_referenced = 1;

    auto got_use = [&](uint8_t k) {
      uint8_t *slot;
      if (h) {
        h->got_slot = 1;
        slot = &eh->got_kind;
      } else {
        if (!x86_link::local_got_arrays(input, is.nlocal))
          return false;
        elf_tdata(input)->local_symbol_data[s.index] = 1;
        slot = &elf_x86_tdata(input)->local_got_kinds[s.index];
      }
      uint8_t merged = x86_link::merge_got_kind(*slot, k, true);
      if (merged == GOTK_NONE) {
        const char *name = h ? elf_entry_name(h)
                             : xol_elf_sym_name(input, is.symtab, s.isym, nullptr);
        _xol_error_handler(_("%pB: `%s' accessed both as normal and thread local symbol"),
                           input, name);
        xol_set_error(xol_error_bad_value);
        return false;
      }
      *slot = merged;
      return true;
    };
    auto count_dyn = [&](bool size_reloc) {
      if (no_dynreloc || x86_link::complex_value(h, s.isym))
        return true;
      if (sec->info_kind == SEC_INFO_EH_FRAME &&
          _xol_elf_section_offset(info->output_file, info, sec, rel->offset) >= ~xol_vma(0) - 1)
        return true;
      const bool pc = r_type == R_PC32;
      const bool weak_def = h && h->root.kind == link_hash_weak_defined;
      bool need;
      if (pic && !pc)
        need = true;
      else if (pie)
        need = h && (weak_def || !h->defined_regular);
      else if (pic)
        need = h && (!binds_in_shared(info, h) || weak_def || !h->defined_regular);
      else
        need = h && ((h->elf_type == STT_GNU_IFUNC && r_type == R_32 && !code) || weak_def ||
                     !h->defined_regular);
      if (!need)
        return true;
      if (!_xol_elf_make_dynamic_reloc_section(sec, dynobj, 2, input, false))
        return false;
      dyn_relocs **list;
      if (h) {
        list = &h->dyn_reloc_list;
      } else {
        asection *s2 = xol_section_from_elf_index(input, s.isym->shndx);
        elf_section_link_data *lp = _xol_elf_section_link_part(s2 ? s2 : sec);
        if (!lp)
          return false;
        list = reinterpret_cast<dyn_relocs **>(&lp->backend_dynamic_relocs);
      }
      return x86_link::count_dyn_reloc(list, sec, dynobj, pc || size_reloc);
    };
    auto pointer_step = [&]() -> int {   // 1 go on, 0 skip step 3, -1 failure
      if (r_type == R_PC32) {
        if (!code) {
          h->address_equality_needed = 1;
        } else if (h->elf_type == STT_GNU_IFUNC && pic) {
          _xol_error_handler(_("%pB: unsupported non-PIC call to IFUNC `%s'"), input,
                             elf_entry_name(h));
          xol_set_error(xol_error_bad_value);
          return -1;
        }
        return 1;
      }
      h->address_equality_needed = 1;
      return r_type == R_32 && !ro ? 0 : 1;
    };
    auto pointer = [&] {
      if (h) {
        if (code)
          eh->zero_weak_state |= 2;
        if (exe || h->elf_type == STT_GNU_IFUNC) {
          int step = pointer_step();
          if (step < 0)
            return false;
          if (step > 0) {
            h->non_got_reference = 1;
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
        ok = got_use(GOTK_NORMAL);
        gotoff = true;
        break;
      case R_TLS_GD:
        ok = got_use(GOTK_TLS_GD);
        gotoff = true;
        break;
      case R_TLS_GOTDESC:
      case R_TLS_DESC_CALL:
        ok = got_use(GOTK_TLS_GDESC);
        gotoff = true;
        break;
      case R_TLS_IE:
      case R_TLS_GOTIE:
        if (!exe)
          info->dt_flags_value |= 0x10;   // DF_STATIC_TLS
        ok = got_use(GOTK_TLS_IE_POS);
        if (r_type == R_TLS_GOTIE) {
          gotoff = true;
          break;
        }
        [[fallthrough]];
      case R_TLS_LE:
      case R_TLS_LE_32:
        if (!ok)
          break;
        if (eh)
          eh->zero_weak_state &= ~1u;
        if (exe)
          break;
        info->dt_flags_value |= 0x10;
        if (h && h->elf_type == STT_GNU_IFUNC && pointer_step() < 0)
          ok = false;
        else
          ok = count_dyn(false);
        break;
      case R_TLS_IE_32:
        if (!exe)
          info->dt_flags_value |= 0x10;
        ok = got_use(elf32_r_type(rel->info) == R_TLS_IE_32 ? GOTK_TLS_IE_NEG : GOTK_TLS_IE);
        gotoff = true;
        break;
      case R_GOTOFF:
      case R_GOTPC:
        gotoff = true;
        break;
      case R_TLS_LDM:
        t->tls_ld_got = 1;
        if (eh)
          eh->zero_weak_state &= ~1u;
        break;
      case R_PLT32:
        if (h) {
          eh->zero_weak_state &= ~1u;
          h->needs_plt_entry = 1;
          h->plt_slot = 1;
        }
        break;
      case R_32:
      case R_PC32:
        ok = pointer();
        break;
      case R_SIZE32:
        ok = count_dyn(true);
        break;
      case R_GNU_VTINHERIT:
      case R_GNU_VTENTRY:
        // The section collection, which runs before this scan, enters the
        // virtual-table records itself.
        break;
      default:
        break;
    }
    if (ok && gotoff && eh) {
      eh->zero_weak_state &= ~1u;
      if (r_type == R_GOTOFF && h->root.kind == link_hash_weak_undefined && exe)
        t->got_base_referenced = 1;
    }
    if (!ok)
      return fail();
  }

  if (converted_any && !x86_link::keep_converted_relocs(input, sec, relocs))
    return fail();
  if (own) {
    if (converted_any || info->keep_read_data) {
      unsigned char *kept = static_cast<unsigned char *>(xol_alloc(input, sec->size));
      if (!kept)
        return fail();
      memcpy(kept, contents, sec->size);
      sec->contents = kept;
      sec->flags |= SF_IN_MEMORY;
    }
    free(contents);
  }
  return true;
}

/* ------------------------------------------------------------------ */
/* Section relocation.                                                  */

namespace {

// The offset of an address below the thread pointer, which points at the
// end of the TLS block.
uint32_t elf_i386_tpoff(xol_link_context *info, uint64_t address) {
  elf_link_hash_table *e = elf_hash_table(info);
  asection *tls = e->tls_section;
  if (!tls)
    return 0;
  const elf_backend_table *be = get_elf_backend_data(info->output_file);
  uint64_t align = uint64_t(1) << tls->align_power;
  if (be->tls_segment_align > align)
    align = be->tls_segment_align;
  return static_cast<uint32_t>(elflink::align_up(e->tls_segment_size, align) + tls->vma -
                               address);
}

struct walk {
  xol *out;
  xol_link_context *info;
  xol *input;
  asection *sec;
  unsigned char *contents;
  elf_x86_link_hash_table *t;
  elf_link_hash_table *e;
  x86_link::input_symbols is;
  uint64_t size;
  uint64_t sec_addr;
  bool pic, exe, shared, vxworks_tls;
};

bool corrupt(const walk &w, uint64_t offset) {
  _xol_error_handler(_("%pB: corrupt code sequence at %#lx in section `%pA'"), w.input,
                     static_cast<unsigned long>(offset), w.sec);
  xol_set_error(xol_error_bad_value);
  return false;
}

uint64_t got_base(const walk &w) { return x86_out_addr(w.e->gotplt_section); }

// movl x@GOT, %reg without a base register (ModRM mod 0, r/m 5; not lea).
bool baseless(const walk &w, uint64_t o) {
  return o > 1 && o <= w.size && (w.contents[o - 1] & 0xc7) == 0x05 && w.contents[o - 2] != 0x8d;
}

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
  if (!(w.sec->flags & SF_ALLOC) || w.vxworks_tls)
    return false;
  elf_link_entry *h = rs.h;
  if (!w.pic) {
    if (!h || h->dynamic_symbol_index == -1)
      return false;
    const bool weak_undef = h->root.kind == link_hash_weak_undefined;
    return (!h->non_got_reference || (weak_undef && !rz)) &&
           ((h->defined_dynamic && !h->defined_regular) ||
            (w.e->dynamic_sections_made && (h->root.kind == link_hash_undefined || weak_undef)));
  }
  const bool abs = h ? (rs.sec && xol_is_abs_section(rs.sec))
                     : (rs.sym && rs.sym->shndx == SHN_HOST_ABS);
  if (abs && (!h || _xol_elf_symbol_refs_local_p(h, w.info, false)))
    return false;
  if (h && h->root.kind == link_hash_weak_undefined &&
      (elf_entry_visibility(h) != STV_DEFAULT || (r_type != R_PC32 && rz)))
    return false;
  if ((r_type == R_PC32 || r_type == R_SIZE32) &&
      (!h || _xol_elf_symbol_refs_local_p(h, w.info, true)))
    return false;
  return true;
}

// Writes the dynamic relocation of the field at REL; *APPLY tells whether
// the field gets the value too.
bool emit_dynamic(walk &w, const elf_host_rela *rel, unsigned r_type,
                  const x86_link::reloc_symbol &rs, bool *apply) {
  xol_vma off = _xol_elf_section_offset(w.out, w.info, w.sec, rel->offset);
  if (off == ~xol_vma(0) || off == ~xol_vma(0) - 1) {
    // The .eh_frame editor dropped the field or writes it itself; the scan
    // counted nothing for it.
    *apply = off != ~xol_vma(0);
    return true;
  }
  elf_link_entry *h = rs.h;
  uint64_t sym = 0;
  unsigned type = R_RELATIVE;
  *apply = true;
  if (h && h->dynamic_symbol_index != -1 &&
      (r_type == R_PC32 || (w.shared && !binds_in_shared(w.info, h)) || !h->defined_regular)) {
    sym = static_cast<uint64_t>(h->dynamic_symbol_index);
    type = r_type;
    *apply = false;
  }
  asection *srel = dyn_reloc_section(w);
  if (!srel || !srel->contents) {
    const char *name = x86_link::reloc_symbol_name(w.input, w.is, rs);
    _xol_error_handler(_("%pB(%pA+%#lx): reloc against `%s': error %d"), w.input, w.sec,
                       static_cast<unsigned long>(rel->offset), name ? name : "",
                       static_cast<int>(RS_NOT_SUPPORTED));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  return x86_link::append_dyn_reloc(w.out, w.t, srel, off + w.sec_addr, sym, type, 0);
}

// Indirect functions defined here.  Returns 1 to apply VALUE, 0 when the
// relocation is done, 2 for the plain handling, -1 on failure.
int relocate_ifunc(walk &w, const elf_host_rela *rel, unsigned r_type,
                   x86_link::reloc_symbol &rs, uint64_t *value) {
  elf_link_entry *h = rs.h;
  elf_link_hash_table *e = w.e;
  elf_x86_link_hash_table *t = w.t;
  if (!(w.sec->flags & SF_ALLOC)) {
    if (elf_section_data(w.sec)->header.type == SHT_NOTE)
      return 2;
    if (w.sec->flags & SF_DEBUGGING)
      return 0;
    XOL_FAIL();
  }
  const bool has_plt_section = e->plt_section != nullptr;
  asection *gp = has_plt_section ? e->gotplt_section : e->igotplt_section;
  const uint64_t gp_addr = x86_out_addr(gp);
  if (r_type == R_GOT32 || r_type == R_GOT32X) {
    if (!e->got_section)
      XOL_FAIL();
    if (h->got_slot != -1) {
      *value = x86_out_addr(e->got_section) +
               (static_cast<uint64_t>(h->got_slot) & ~uint64_t(1)) - gp_addr;
    } else {
      if (h->plt_slot == -1)
        XOL_FAIL();
      uint64_t slot = plt_got_slot(t, static_cast<uint64_t>(h->plt_slot), !has_plt_section);
      if (!gp || !gp->contents || slot + 4 > gp->size)
        XOL_FAIL();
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
    if (!(r_type == R_32 && !(w.sec->flags & SF_CODE)))
      goto unsupported;
  } else {
    plt_address(t, h, &plt);
  }
  if (r_type == R_32 && (h->plt_slot == -1 || (w.pic && h->non_got_reference))) {
    xol_vma off = _xol_elf_section_offset(w.out, w.info, w.sec, rel->offset);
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
      put(w.contents + rel->offset, 4, elf_entry_address(h));
    } else {
      sym = static_cast<uint64_t>(h->dynamic_symbol_index);
      type = R_32;
    }
    asection *srel = w.pic ? e->relifunc_section : has_plt_section ? e->relgot_section
                                                                  : e->reliplt_section;
    if (!x86_link::append_dyn_reloc(w.out, t, srel, off + w.sec_addr, sym, type, 0))
      return -1;
    return 0;
  }
  switch (r_type) {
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
      h->got_slot |= 1;
      if (h->dynamic_symbol_index == -1 && !h->made_local &&
          h->root.kind != link_hash_weak_undefined && w.pic &&
          !(elf_entry_is_defined(h) && xol_is_abs_section(h->root.u.def.section) &&
            !x86_absolute_definition(h))) {
        elf_x86_entry(h)->skip_finish_dynamic = 1;
        if (!e->relgot_section)
          XOL_FAIL();
        if (!x86_link::append_dyn_reloc(w.out, w.t, e->relgot_section, x86_out_addr(got) + off, 0,
                                        R_RELATIVE, 0))
          return false;
      }
    }
  } else {
    uint64_t *local_got = elf_tdata(w.input)->local_symbol_data;
    if (!local_got)
      XOL_FAIL();
    off = local_got[r_symndx];
    if (off == ~uint64_t(0) || off == uint64_t(-2))
      XOL_FAIL();
    if (!(off & 1)) {
      if (!got->contents || off + 4 > got->size)
        XOL_FAIL();
      put(got->contents + off, 4, *value);
      local_got[r_symndx] |= 1;
      if (w.pic) {
        if (!e->relgot_section)
          XOL_FAIL();
        if (!x86_link::append_dyn_reloc(w.out, w.t, e->relgot_section, x86_out_addr(got) + off, 0,
                                        R_RELATIVE, 0))
          return false;
      }
    }
  }
  off &= ~uint64_t(1);
  if (off == uint64_t(-2))
    XOL_FAIL();
  *value = x86_out_addr(got) + off;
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
  auto sec_dyn_reloc = [&](unsigned type, uint64_t idx) {
    asection *srel = dyn_reloc_section(w);
    if (!srel)
      XOL_FAIL();
    return x86_link::append_dyn_reloc(w.out, t, srel, w.sec_addr + o, idx, type, 0);
  };

  switch (r_type) {
    case R_TLS_LDO_32:
      if (w.shared || !(w.sec->flags & SF_CODE))
        *value -= dtpoff_base;
      else
        *value = static_cast<uint32_t>(-static_cast<int64_t>(elf_i386_tpoff(w.info, *value)));
      return 1;
    case R_TLS_LE:
    case R_TLS_LE_32:
      if (w.shared) {
        uint64_t idx = h && h->dynamic_symbol_index != -1 ? h->dynamic_symbol_index : 0;
        if (!sec_dyn_reloc(r_type == R_TLS_LE_32 ? R_TLS_TPOFF32 : R_TLS_TPOFF, idx))
          return -1;
        if (idx)
          return 0;
        *value = r_type == R_TLS_LE_32 ? dtpoff_base - *value : *value - dtpoff_base;
        return 1;
      }
      {
        uint32_t tp = elf_i386_tpoff(w.info, *value);
        *value = r_type == R_TLS_LE_32 ? tp : static_cast<uint32_t>(-static_cast<int64_t>(tp));
      }
      return 1;
    case R_TLS_LDM: {
      unsigned to = r_type;
      if (!elf_i386_tls_transition(w.info, w.input, w.sec, c, w.is.symtab, w.is.entries, &to,
                                   GOTK_NONE, rel, relend, h, r_symndx, true))
        return -1;
      if (to != R_TLS_LDM) {
        if (!ldm_to_le(c, w.size, o))
          return corrupt(w, o) ? 0 : -1;
        *skip = true;
        return 0;
      }
      if (!e->got_section || t->tls_ld_got < 0)
        XOL_FAIL();
      uint64_t pair = static_cast<uint64_t>(t->tls_ld_got) & ~uint64_t(1);
      if (!(t->tls_ld_got & 1)) {
        if (!e->got_section->contents || pair + 8 > e->got_section->size || !e->relgot_section)
          XOL_FAIL();
        memset(e->got_section->contents + pair, 0, 8);
        if (!x86_link::append_dyn_reloc(w.out, t, e->relgot_section,
                                        x86_out_addr(e->got_section) + pair, 0, R_TLS_DTPMOD32, 0))
          return -1;
        t->tls_ld_got |= 1;
      }
      *value = x86_out_addr(e->got_section) + pair - got_base(w);
      return 1;
    }
    default:
      break;
  }

  // TLS with GOT.
  if (r_type == R_TLS_IE && w.shared && !sec_dyn_reloc(R_RELATIVE, 0))
    return -1;
  uint8_t k = GOTK_NONE;
  uint64_t *local_got = nullptr;
  if (h) {
    k = elf_x86_entry(h)->got_kind;
  } else if (elf_tdata(w.input)->local_symbol_data) {
    local_got = elf_tdata(w.input)->local_symbol_data;
    k = elf_x86_tdata(w.input)->local_got_kinds[r_symndx];
  }
  if (k == GOTK_TLS_IE)
    k = GOTK_TLS_IE_NEG;
  unsigned to = r_type;
  if (!elf_i386_tls_transition(w.info, w.input, w.sec, c, w.is.symtab, w.is.entries, &to, k, rel,
                               relend, h, r_symndx, true))
    return -1;
  const uint32_t tp = elf_i386_tpoff(w.info, *value);
  if (to == R_TLS_LE_32) {
    if (rs.unresolved)
      xol_assert(__FILE__, __LINE__);
    bool done;
    switch (r_type) {
      case R_TLS_GD:
        done = gd_to_le(c, w.size, o, tp);
        *skip = done;
        break;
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
  if (!h && !local_got)
    XOL_FAIL();
  int64_t off = h ? h->got_slot : static_cast<int64_t>(local_got[r_symndx]);
  uint64_t desc = h ? elf_x86_entry(h)->tlsdesc_got_offset
                    : elf_x86_tdata(w.input)->local_tlsdesc_got[r_symndx];
  if (!(off & 1)) {
    if (!e->relgot_section)
      XOL_FAIL();
    uint64_t idx = h && h->dynamic_symbol_index != -1 ? h->dynamic_symbol_index : 0;
    if (gotk_is_gdesc(k)) {
      uint64_t pair = t->jump_table_size + desc;
      asection *relplt = e->relplt_section;
      uint64_t at = t->next_tlsdesc_slot++ * t->reloc_size;
      if (!gotplt || !gotplt->contents || pair + 8 > gotplt->size || !relplt ||
          !relplt->contents || at + t->reloc_size > relplt->size)
        XOL_FAIL();
      elf_host_rela r{x86_out_addr(gotplt) + pair, elf32_r_info(idx, R_TLS_DESC), 0};
      elf_size_info(w.out)->swap_reloc_out(w.out, &r, relplt->contents + at);
      if (idx == 0 && rs.unresolved)
        xol_assert(__FILE__, __LINE__);
      put(gotplt->contents + pair + 4, 4, idx == 0 ? *value - dtpoff_base : 0);
    }
    if (off >= 0) {
      uint64_t at = static_cast<uint64_t>(off);
      uint64_t need = gotk_is_gd(k) || k == GOTK_TLS_IE_BOTH ? 8 : 4;
      if (!got->contents || at + need > got->size)
        XOL_FAIL();
      uint8_t *slot = got->contents + at;
      uint64_t addr = x86_out_addr(got) + at;
      if (gotk_is_gd(k)) {
        put(slot, 4, 0);
        if (!x86_link::append_dyn_reloc(w.out, t, e->relgot_section, addr, idx, R_TLS_DTPMOD32, 0))
          return -1;
        if (idx == 0) {
          put(slot + 4, 4, *value - dtpoff_base);
        } else {
          put(slot + 4, 4, 0);
          if (!x86_link::append_dyn_reloc(w.out, t, e->relgot_section, addr + 4, idx,
                                          R_TLS_DTPOFF32, 0))
            return -1;
        }
      } else if (gotk_is_ie(k)) {
        bool pos = k == GOTK_TLS_IE_POS;
        put(slot, 4, idx ? 0 : pos ? *value - dtpoff_base : dtpoff_base - *value);
        if (!x86_link::append_dyn_reloc(w.out, t, e->relgot_section, addr, idx,
                                        pos ? R_TLS_TPOFF : R_TLS_TPOFF32, 0))
          return -1;
        if (k == GOTK_TLS_IE_BOTH) {
          put(slot + 4, 4, idx ? 0 : *value - dtpoff_base);
          if (!x86_link::append_dyn_reloc(w.out, t, e->relgot_section, addr + 4, idx,
                                          R_TLS_TPOFF, 0))
            return -1;
        }
      }
    }
    off |= 1;
    if (h)
      h->got_slot = off;
    else
      local_got[r_symndx] = static_cast<uint64_t>(off);
  }
  if (off == -1 && !gotk_is_gdesc(k))
    XOL_FAIL();
  const uint64_t slot = x86_out_addr(got) + (static_cast<uint64_t>(off) & ~uint64_t(1));
  const uint64_t both = k == GOTK_TLS_IE_BOTH ? 4 : 0;
  if (to == R_TLS_GOTDESC || to == R_TLS_DESC_CALL) {
    *value = t->jump_table_size + desc;
    return 1;
  }
  if (to == r_type) {
    *value = slot - got_base(w);
    if (r_type == R_TLS_IE || r_type == R_TLS_GOTIE)
      *value += both;
    if (r_type == R_TLS_IE)
      *value += got_base(w);
    return 1;
  }
  bool done = true;
  switch (r_type) {
    case R_TLS_GD:
      done = gd_to_ie(c, w.size, o, k == GOTK_TLS_IE_POS,
                      static_cast<uint32_t>(slot - got_base(w)));
      *skip = done;
      break;
    case R_TLS_GOTDESC:
      done = desc_to_ie(c, w.size, o, static_cast<uint32_t>(slot - got_base(w) + both));
      break;
    case R_TLS_DESC_CALL:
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
  int64_t a;
  switch (fsize) {
    case 1: a = static_cast<int8_t>(p[0]); break;
    case 2: a = static_cast<int16_t>(get(p, 2)); break;
    case 4: a = static_cast<int32_t>(get(p, 4)); break;
    default: XOL_FAIL();
  }
  return pc ? a + fsize : a;
}

}  // namespace

extern "C" int elf_i386_relocate_section(xol *out, xol_link_context *info, xol *input,
                                         asection *sec, unsigned char *contents,
                                         elf_host_rela *relocs, elf_host_sym *local_syms,
                                         asection **local_sections) {
  if (sec->reloc_scan_failed)
    return 0;
  elf_x86_link_hash_table *t = elf_x86_hash_table_of_kind(info, I386_ELF_DATA);
  if (!t)
    return 0;
  if (!x86_input_of_kind(input, I386_ELF_DATA)) {
    xol_set_error(xol_error_wrong_format);
    return 0;
  }
  elf_link_hash_table *e = &t->elf;
  const bool pic = xol_link_pic(info);
  const bool vxworks_tls = e->os_flavour == I386_OS_VXWORKS && pic && sec->out_section &&
                           strcmp(sec->out_section->name, ".tls_vars") == 0;
  _xol_x86_elf_set_tls_module_base(info);
  walk w{out,  info, input, sec, contents, t, e, x86_link::symbols_of(input), contents_limit(sec),
         x86_out_addr(sec), pic, xol_link_executable(info), xol_link_shared(info), vxworks_tls};
  const bool relocatable = xol_link_relocatable(info);

  elf_host_rela *wrel = relocs;
  const elf_host_rela *relend = relocs + sec->reloc_count;
  uint64_t dropped = 0;
  for (elf_host_rela *rel = relocs; rel < relend; rel++) {
    auto keep = [&] {
      if (wrel != rel)
        *wrel = *rel;
      wrel++;
    };
    const unsigned r_type = elf32_r_type(rel->info);
    if (r_type == R_GNU_VTINHERIT || r_type == R_GNU_VTENTRY) {
      keep();
      continue;
    }
    const xol_reloc_howto *howto = elf_i386_rtype_to_howto(r_type);
    if (!howto)
      return _xol_unrecognized_reloc(input, sec, r_type);
    const uint64_t r_symndx = elf32_r_sym(rel->info);
    if (r_symndx >= w.is.count) {
      _xol_error_handler(_("%pB: bad symbol index: %d"), input, static_cast<int>(r_symndx));
      xol_set_error(xol_error_bad_value);
      return 0;
    }
    const unsigned fsize = howto->size_code == 0 ? 1 : howto->size_code == 1 ? 2 : 4;

    x86_link::reloc_symbol rs;
    if (r_symndx < w.is.nlocal) {
      rs.sym = &local_syms[r_symndx];
      rs.sec = local_sections[r_symndx];
      rs.value = x86_out_addr(rs.sec) + rs.sym->value;
      if (ELF_ST_TYPE(rs.sym->info) == STT_SECTION && rs.sec &&
          ((rs.sec->flags & SF_MERGE) || (relocatable && rs.sec->out_offset != 0)) &&
          howto->bit_size != 0) {
        if (rel->offset > w.size || w.size - rel->offset < fsize)
          return corrupt(w, rel->offset) ? 1 : 0;
        uint8_t *field = contents + rel->offset;
        int64_t addend = field_addend(field, fsize, howto->pc_relative);
        if (relocatable) {
          addend += static_cast<int64_t>(rs.sec->out_offset);
        } else {
          asection *msec = rs.sec;
          addend = static_cast<int64_t>(
              _xol_elf_rel_local_sym(out, rs.sym, &msec, static_cast<xol_vma>(addend)) -
              rs.value + x86_out_addr(msec));
        }
        if (howto->pc_relative)
          addend -= fsize;
        put(field, fsize, static_cast<uint64_t>(addend));
      } else if (!relocatable && ELF_ST_TYPE(rs.sym->info) == STT_GNU_IFUNC) {
        elf_link_entry *h = _xol_elf_x86_get_local_sym_hash(t, input, rel, false);
        if (!h)
          XOL_FAIL();
        h->root.u.def.section = rs.sec;
        h->root.u.def.value = rs.sym->value;
        rs.h = h;
      }
    } else {
      rs = x86_link::resolve_global(info, input, sec, w.is, r_symndx, rel->offset);
      if (rs.bad) {
        _xol_error_handler(_("%pB: bad symbol index: %d"), input, static_cast<int>(r_symndx));
        xol_set_error(xol_error_bad_value);
        return 0;
      }
    }
    elf_link_entry *h = rs.h;

    if (x86_discarded(rs.sec)) {
      if (x86_link::clear_discarded(info, input, sec, howto, contents, rel, &dropped))
        keep();
      continue;
    }
    if (relocatable) {
      keep();
      continue;
    }

    uint64_t value = rs.value;
    bool apply = true, skip_next = false;
    int ifunc = 2;
    if (h && h->elf_type == STT_GNU_IFUNC && h->defined_regular) {
      ifunc = relocate_ifunc(w, rel, r_type, rs, &value);
      if (ifunc < 0)
        return 0;
      if (ifunc == 0) {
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
          if (h && w.shared) {
            const char *vis = elf_entry_visibility(h) == STV_INTERNAL    ? _("internal symbol")
                              : elf_entry_visibility(h) == STV_HIDDEN    ? _("hidden symbol")
                              : elf_entry_visibility(h) == STV_PROTECTED ? _("protected symbol")
                                                                         : _("symbol");
            if (!h->defined_regular) {
              _xol_error_handler(_("%pB: relocation R_386_GOTOFF against undefined %s `%s' "
                                   "can not be used when making a shared object"),
                                 input, vis, elf_entry_name(h));
              xol_set_error(xol_error_bad_value);
              return 0;
            }
            if (!_xol_x86_elf_link_symbol_references_local(info, h) &&
                (h->elf_type == STT_FUNC || h->elf_type == STT_OBJECT) &&
                elf_entry_visibility(h) == STV_PROTECTED) {
              _xol_error_handler(_("%pB: relocation R_386_GOTOFF against protected %s `%s' "
                                   "can not be used when making a shared object"),
                                 input, h->elf_type == STT_FUNC ? _("function") : _("data"),
                                 elf_entry_name(h));
              xol_set_error(xol_error_bad_value);
              return 0;
            }
          }
          value -= got_base(w);
          break;
        case R_GOTPC:
          value = got_base(w);
          rs.unresolved = false;
          break;
        case R_PLT32:
          if (h && e->plt_section) {
            uint64_t plt;
            if (plt_address(t, h, &plt)) {
              value = plt;
              rs.unresolved = false;
            }
          }
          break;
        case R_SIZE32:
          value = h ? h->symbol_size : rs.sym->size;
          [[fallthrough]];
        case R_32:
        case R_PC32:
          if (needs_dynamic(w, r_type, rs, rz)) {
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
            if (r == 0)
              apply = false;
          }
          break;
      }
    }
    if (apply && !x86_link::apply_reloc(info, input, sec, howto, contents, rel->offset, value, 0,
                                        w.is, rs, false))
      return 0;
    keep();
    if (skip_next && rel + 1 < relend) {
      rel++;
      keep();
    }
  }
  uint64_t removed = x86_link::shrink_reloc_headers(sec, dropped);
  if (removed < dropped) {
    // The output keeps one neutralised record.
    wrel->info = 0;
    wrel->addend = 0;
  }
  return 1;
}

/* ------------------------------------------------------------------ */
/* Finishing.                                                           */

extern "C" bool elf_i386_finish_dynamic_symbol(xol *out, xol_link_context *info,
                                               elf_link_entry *h, elf_host_sym *sym) {
  elf_x86_link_hash_table *t = elf_x86_hash_table_of_kind(info, I386_ELF_DATA);
  if (!t)
    return false;
  elf_link_hash_table *e = &t->elf;
  elf_x86_link_entry *eh = elf_x86_entry(h);
  if (eh->skip_finish_dynamic)
    XOL_FAIL();
  const bool pic = xol_link_pic(info), exe = xol_link_executable(info);
  const bool local_undefweak =
      h->root.kind == link_hash_weak_undefined && x86_link::resolves_to_zero(info, h);
  const bool ifunc_here = h->elf_type == STT_GNU_IFUNC && h->defined_regular;
  const x86_active_plt_layout &layout = t->plt_layout;

  if (h->plt_slot != -1) {
    const bool has_plt = e->plt_section != nullptr;
    asection *plt = has_plt ? e->plt_section : e->iplt_section;
    asection *gotplt = has_plt ? e->gotplt_section : e->igotplt_section;
    asection *relplt = has_plt ? e->relplt_section : e->reliplt_section;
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
    uint8_t *operand_entry = plt->contents + plt_off;
    uint32_t got_field = layout.entry_got_field;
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
    put(operand_entry + got_field, 4, pic ? slot : gotplt_addr + slot);

    if (e->os_flavour == I386_OS_VXWORKS && !pic && t->vxworks_plt_relocs_sec &&
        t->vxworks_plt_relocs_sec->contents) {
      asection *vx = t->vxworks_plt_relocs_sec;
      uint64_t first = 2 + 2 * ((plt_off - layout.entry_size) / layout.entry_size);
      if ((first + 2) * 8 > vx->size)
        XOL_FAIL();
      uint64_t got_index = linkage_symbol_index(e->got_symbol);
      uint64_t plt_index = linkage_symbol_index(e->plt_symbol);
      elf_host_rela r0{x86_out_addr(plt) + plt_off + 2, elf32_r_info(got_index, R_32), 0};
      elf_host_rela r1{gotplt_addr + slot, elf32_r_info(plt_index, R_32), 0};
      elf_size_info(out)->swap_reloc_out(out, &r0, vx->contents + first * 8);
      elf_size_info(out)->swap_reloc_out(out, &r1, vx->contents + (first + 1) * 8);
    }

    if (!local_undefweak) {
      if (layout.plt0_present)
        put(gotplt->contents + slot, 4,
            x86_out_addr(plt) + plt_off + t->lazy_layout->entry_lazy_offset);
      elf_host_rela r{gotplt_addr + slot, 0, 0};
      uint64_t index;
      if (h->dynamic_symbol_index == -1 ||
          (ifunc_here && (!xol_link_shared(info) || elf_entry_visibility(h) != STV_DEFAULT))) {
        x86_link::note_local_ifunc(info, h);
        put(gotplt->contents + slot, 4, elf_entry_address(h));
        r.info = elf32_r_info(0, R_IRELATIVE);
        index = t->next_irelative--;
      } else {
        r.info = elf32_r_info(static_cast<uint64_t>(h->dynamic_symbol_index), R_JUMP_SLOT);
        index = t->next_jump_slot++;
      }
      if (!relplt->contents || (index + 1) * 8 > relplt->size)
        XOL_FAIL();
      elf_size_info(out)->swap_reloc_out(out, &r, relplt->contents + index * 8);
      if (has_plt && layout.plt0_present) {
        const x86_lazy_plt_layout *l = t->lazy_layout;
        put(plt->contents + plt_off + l->entry_reloc_field, 4, index * 8);
        put(plt->contents + plt_off + l->entry_plt0_field, 4,
            -(plt_off + l->entry_plt0_field + 4));
      }
    }
  } else if (eh->plt_got_ref != -1) {
    asection *plt_got = t->plt_got_sec, *got = e->got_section, *gotplt = e->gotplt_section;
    const x86_non_lazy_plt_layout *n = t->non_lazy_layout;
    if (h->got_slot == -1 || !plt_got || !got || !gotplt || !n)
      XOL_FAIL();
    uint64_t off = static_cast<uint64_t>(eh->plt_got_ref);
    if (!plt_got->contents || off + n->entry_size > plt_got->size)
      XOL_FAIL();
    memcpy(plt_got->contents + off, pic ? n->pic_entry_template : n->entry_template,
           n->entry_size);
    uint64_t slot_addr = x86_out_addr(got) + (static_cast<uint64_t>(h->got_slot) & ~uint64_t(1));
    put(plt_got->contents + off + n->entry_got_field, 4,
        pic ? slot_addr - x86_out_addr(gotplt) : slot_addr);
  }

  if (sym && !local_undefweak && !h->defined_regular &&
      (h->plt_slot != -1 || eh->plt_got_ref != -1))
    x86_link::undefined_plt_symbol(t, h, sym);
  _xol_x86_elf_link_fixup_ifunc_symbol(info, t, h, sym);

  const uint8_t k = eh->got_kind;
  if (h->got_slot != -1 && !gotk_is_gd(k) && !gotk_is_gdesc(k) && !gotk_is_ie(k) &&
      !local_undefweak) {
    asection *got = e->got_section, *relgot = e->relgot_section;
    if (!got || !relgot)
      XOL_FAIL();
    const uint64_t at = static_cast<uint64_t>(h->got_slot) & ~uint64_t(1);
    if (!got->contents || at + 4 > got->size)
      XOL_FAIL();
    elf_host_rela r{x86_out_addr(got) + at, 0, 0};
    asection *rsec = relgot;
    if (ifunc_here && h->plt_slot == -1) {
      if (!e->plt_section)
        rsec = e->reliplt_section;
      if (_xol_x86_elf_link_symbol_references_local(info, h)) {
        x86_link::note_local_ifunc(info, h);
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
      put(got->contents + at, 4, 0);
      r.info = elf32_r_info(static_cast<uint64_t>(h->dynamic_symbol_index), R_GLOB_DAT);
    } else if (ifunc_here) {
      if (!h->address_equality_needed)
        XOL_FAIL();
      uint64_t plt;
      if (!plt_address(t, h, &plt))
        XOL_FAIL();
      put(got->contents + at, 4, plt);
      return true;
    } else if (pic && _xol_x86_elf_link_symbol_references_local(info, h)) {
      if (!(h->got_slot & 1))
        xol_assert(__FILE__, __LINE__);
      r.info = elf32_r_info(0, R_RELATIVE);
    } else {
      if (h->got_slot & 1)
        xol_assert(__FILE__, __LINE__);
      put(got->contents + at, 4, 0);
      r.info = elf32_r_info(static_cast<uint64_t>(h->dynamic_symbol_index), R_GLOB_DAT);
    }
    if (!elf_append_rel(out, rsec, &r))
      return false;
  }

  if (h->needs_copy_reloc && !elf_x86_entry(h)->copy_alias) {
    if (h->dynamic_symbol_index == -1 || !elf_entry_is_defined(h) || !e->relbss_section ||
        !e->reldynrelro_section)
      XOL_FAIL();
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

bool elf_i386_finish_local_dynamic_symbol(void **slot, xol_link_context *info) {
  return elf_i386_finish_dynamic_symbol(info->output_file, info,
                                        static_cast<elf_link_entry *>(*slot), nullptr);
}

bool elf_i386_pie_finish_undefweak_symbol(elf_link_entry *h, xol_link_context *info) {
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
  t->local_ifuncs_finished = 1;
  struct state {
    xol_link_context *info;
    bool ok;
  } st{info, true};
  htab_traverse(
      t->local_ifuncs,
      [](void **slot, void *data) {
        state *s = static_cast<state *>(data);
        if (!elf_i386_finish_local_dynamic_symbol(slot, s->info)) {
          s->ok = false;
          return 0;
        }
        return 1;
      },
      &st);
  return st.ok;
}

extern "C" bool elf_i386_finish_dynamic_sections(xol *out, xol_link_context *info) {
  elf_x86_link_hash_table *t = elf_x86_hash_table_of_kind(info, I386_ELF_DATA);
  if (!t)
    return false;
  // The local indirect functions, when the final link wrote no symbols.
  if (!t->local_ifuncs_finished && !elf_i386_output_arch_local_syms(out, info, nullptr, nullptr))
    return false;

  if (!_xol_x86_elf_finish_dynamic_sections(out, info))
    return false;
  elf_link_hash_table *e = &t->elf;
  if (!e->dynamic_sections_made)
    return true;
  asection *plt = e->plt_section;
  if (plt && plt->size && plt->contents) {
    if (plt->out_section && elf_section_data(plt->out_section))
      elf_section_data(plt->out_section)->header.entsize = 4;
    const x86_lazy_plt_layout *l = t->lazy_layout;
    const x86_active_plt_layout &layout = t->plt_layout;
    if (layout.plt0_present && plt->size >= layout.entry_size) {
      memcpy(plt->contents, layout.plt0_template, l->plt0_size);
      memset(plt->contents + l->plt0_size, t->plt0_pad, layout.entry_size - l->plt0_size);
      const uint64_t gotplt = x86_out_addr(e->gotplt_section);
      const bool pic = xol_link_pic(info);
      if (!pic) {
        put(plt->contents + l->plt0_got1_field, 4, gotplt + 4);
        put(plt->contents + l->plt0_got2_field, 4, gotplt + 8);
      }
      asection *vx = t->vxworks_plt_relocs_sec;
      if (e->os_flavour == I386_OS_VXWORKS && !pic && vx && vx->contents && vx->size >= 16) {
        const elf_class_size_info *si = elf_size_info(out);
        uint64_t got_index = linkage_symbol_index(e->got_symbol);
        uint64_t plt_index = linkage_symbol_index(e->plt_symbol);
        const uint64_t plt_addr = x86_out_addr(plt);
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
            si->swap_reloc_in(out, p, &r);
            r.info = elf32_r_info(j == 0 ? got_index : plt_index, R_32);
            si->swap_reloc_out(out, &r, p);
          }
        }
      }
    }
  }
  if (xol_link_pic(info) && xol_link_executable(info)) {
    struct state {
      xol_link_context *info;
      bool ok;
    } st{info, true};
    xol_link_hash_traverse(
        &e->root,
        [](xol_link_entry *entry, void *data) {
          state *s = static_cast<state *>(data);
          elf_link_entry *h = reinterpret_cast<elf_link_entry *>(entry);
          if (!elf_i386_pie_finish_undefweak_symbol(h, s->info)) {
            s->ok = false;
            return false;
          }
          return true;
        },
        &st);
    if (!st.ok)
      return false;
  }
  return true;
}

/* ------------------------------------------------------------------ */
/* The layout choice.                                                   */

extern "C" xol *elf_i386_link_setup_gnu_properties(xol_link_context *info) {
  elf_x86_link_hash_table *t = elf_x86_hash_table(info);
  if (!t)
    XOL_FAIL();
  x86_plt_setup_choice choice{};
  switch (get_elf_backend_data(info->output_file)->os_flavour) {
    case I386_OS_PLAIN:
    case X86_OS_SOLARIS:
      choice.lazy = &i386_lazy_layout;
      choice.non_lazy = &i386_non_lazy_layout;
      choice.lazy_ibt = &i386_lazy_ibt_layout;
      choice.non_lazy_ibt = &i386_non_lazy_ibt_layout;
      choice.pad_byte = 0;
      break;
    case I386_OS_VXWORKS:
      choice.lazy = &i386_lazy_layout;
      choice.pad_byte = 0x90;
      break;
    default:
      XOL_FAIL();
  }
  choice.make_r_info = r_info_32;
  choice.get_r_sym = r_sym_32;
  return _xol_x86_elf_link_setup_gnu_properties(info, &choice);
}
