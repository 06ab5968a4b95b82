// The link hooks of the x86-64 and x32 back ends: the link table, the
// relocation scan, GOT, PLT and copy-relocation sizing, section relocation
// with the TLS transitions and GOT-load relaxation, and the finishing of
// dynamic symbols and sections.
//
// Sizing and finishing agree by construction: every slot and dynamic
// relocation the finishing writes was counted by the sizing, and the
// appenders refuse to write past a section's size, so a disagreement fails
// the link instead of overflowing a section.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "elf-x86/elf-x86-link.h"
#include "elf-x86/elf64-x86-64-code.h"
#include "elflink/elf-eh-frame.h"
#include "elflink/elf-link-private.h"

using namespace x86_link;

using namespace x86_64_code;
using elflink::align_up;

struct x86_link_private {
  std::unordered_map<xol *, x86_local_got> local_got;
  std::unordered_map<asection *, uint64_t> local_relative;   // per input section
  std::vector<elf_x86_link_entry *> plt_entries;   // .plt order
  std::vector<elf_x86_link_entry *> iplt_entries;  // .iplt order
  std::vector<elf_x86_link_entry *> got_entries;
  std::vector<elf_x86_link_entry *> copies;
  std::vector<elflink::copied_symbol> copied;   // with their library places
  // Local indirect functions, sized and finished like forced-local global
  // entries.
  x86_local_ifunc_table local_ifuncs;
  uint64_t local_irelative_got = 0;
};

namespace {

constexpr uint64_t kPltEntry = 16;
constexpr uint64_t kPlt0 = 16;

const char *const kDefaultInterpreter = "/lib/ld64.so.1";
const char *const kDefaultInterpreterX32 = "/lib/ldx32.so.1";

x86_link_private *xpriv(elf_x86_link_hash_table *t) {
  if (!t->priv)
    t->priv = new x86_link_private();
  return t->priv;
}

bool is_x32(xol *d) { return elf_size_info(d)->arch_bits == 32; }

unsigned r_type_of(xol *d, uint64_t info) {
  return is_x32(d) ? elf32_r_type(info) : elf64_r_type(info);
}
uint64_t r_sym_of(xol *d, uint64_t info) {
  return is_x32(d) ? elf32_r_sym(info) : elf64_r_sym(info);
}
uint64_t make_r_info(xol *d, uint64_t sym, unsigned type) {
  return is_x32(d) ? elf32_r_info(sym, type) : elf64_r_info(sym, type);
}

bool is_tls_type(unsigned t) {
  switch (t) {
    case R_TLSGD: case R_TLSLD: case R_GOTTPOFF: case R_GOTPC32_TLSDESC:
    case R_TLSDESC_CALL: case R_TPOFF32: case R_TPOFF64: case R_DTPOFF32: case R_DTPOFF64:
      return true;
    default:
      return false;
  }
}

bool is_got_load(unsigned t) {
  return t == R_GOTPCREL || t == R_GOTPCRELX || t == R_REX_GOTPCRELX;
}

bool is_pc_type(unsigned t) {
  return t == R_PC32 || t == R_PC64 || t == R_PC16 || t == R_PC8 || t == R_PC32_BND;
}

// Whether a GOT load at OFF may become a direct reference.
bool got_load_relaxable(xol_link_context *info, unsigned type, const uint8_t *c,
                        uint64_t size, uint64_t off, int64_t addend, elf_link_entry *h,
                        const elf_host_sym *lsym, asection *lsec, got_load_facts *facts) {
  unsigned need = type == R_REX_GOTPCRELX ? 3 : 2;
  if (!is_got_load(type) || off < need || off > size || size - off < 4 || addend != -4)
    return false;
  bool xform = type != R_GOTPCREL;
  bool pic = xol_link_pic(info);
  bool no_overflow = false;
  uint8_t op = c[off - 2];
  if (op != 0x8b && !xform)
    return false;
  facts->r_type = type;
  facts->to_pc32 = op == 0xff || !xform || no_overflow || pic;
  facts->elf64_out = !is_x32(info->output_file);
  facts->check_value = 0;
  facts->absolute_local = false;
  asection *target = nullptr;
  if (!h) {
    if (!lsym || lsym->shndx == SHN_UNDEF)
      return false;
    if (ELF_ST_TYPE(lsym->info) == STT_GNU_IFUNC)
      return false;
    if (lsym->shndx == SHN_HOST_ABS) {
      facts->absolute_local = true;
      facts->check_value = lsym->value;
      return true;
    }
    target = lsec;
  } else {
    if (h->elf_type == STT_GNU_IFUNC)
      return false;
    if (strcmp(elf_entry_name(h), "_DYNAMIC") == 0)
      return false;
    if (is_undef(h)) {
      // An undefined weak symbol that stays undefined becomes 0.
      if (h->root.kind == link_hash_weak_undefined && refs_local(info, h) && !pic) {
        if (op == 0xff)
          return !no_overflow;
        facts->to_pc32 = false;
        return true;
      }
      return false;
    }
    if (!refs_local(info, h))
      return false;
    if (is_absolute(h)) {
      facts->absolute_local = true;
      facts->check_value = h->root.u.def.value;
      if (facts->to_pc32 && op == 0x8b)
        return true;
      if (op == 0xff && pic)
        return false;
    }
    target = h->root.u.def.section;
  }
  if (target && elf_section_data(target) &&
      (elf_section_data(target)->header.flags & SHF_X86_64_LARGE))
    return false;
  // The rewrite itself may still decline (an ALU form under PIC, a value
  // that does not fit): try it on a copy so that the scan and the
  // relocation step always agree.
  uint8_t scratch[16];
  uint64_t lo = off - need;
  memcpy(scratch, c + lo, need + 4);
  got_load_facts f = *facts;
  f.tls_get_addr = h && x86_entry(h)->is_tls_get_addr;
  return convert_got_load(scratch, need + 4, need, addend, f).new_type != 0;
}

}  // namespace

/* ------------------------------------------------------------------ */
/* Link table.                                                          */

extern "C" {

xol_hash_node *_xol_x86_elf_link_hash_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                              const char *name) {
  if (!entry) {
    entry = static_cast<xol_hash_node *>(xol_hash_allocate(table, sizeof(elf_x86_link_entry)));
    if (!entry)
      return nullptr;
  }
  entry = _xol_elf_link_hash_newfunc(entry, table, name);
  if (!entry)
    return nullptr;
  elf_x86_link_entry *e = reinterpret_cast<elf_x86_link_entry *>(entry);
  memset(reinterpret_cast<char *>(e) + sizeof(elf_link_entry), 0,
         sizeof(elf_x86_link_entry) - sizeof(elf_link_entry));
  e->tlsdesc_got_offset = -1;
  e->got_offset = -1;
  e->plt_offset = -1;
  e->gotplt_offset = -1;
  // Also the versioned name a library defines it under.
  if (name && strncmp(name, "__tls_get_addr", 14) == 0 && (name[14] == 0 || name[14] == '@'))
    e->is_tls_get_addr = 1;
  return entry;
}

static void x86_table_free(xol *out) {
  if (!out->linker_output || !out->link_next)
    return;
  elf_x86_link_hash_table *t = static_cast<elf_x86_link_hash_table *>(out->link_next);
  delete t->priv;
  t->priv = nullptr;
  _xol_elf_link_hash_table_free(out);
}

xol_link_hash_table *elf_x86_64_link_hash_table_create(xol *out) {
  elf_x86_link_hash_table *t =
      static_cast<elf_x86_link_hash_table *>(xol_zmalloc(sizeof(elf_x86_link_hash_table)));
  if (!t)
    return nullptr;
  if (!_xol_elf_link_hash_table_init(&t->elf, out, _xol_x86_elf_link_hash_newfunc,
                                     sizeof(elf_x86_link_entry), X86_64_ELF_DATA)) {
    free(t);
    return nullptr;
  }
  t->x86_kind = X86_64_ELF_DATA;
  t->elf.root.free_hook = x86_table_free;
  t->got_entry_size = is_x32(out) ? 8 : 8;
  t->plt_entry_size = kPltEntry;
  t->plt0_size = kPlt0;
  t->tls_ld_got_offset = -1;
  t->interpreter = is_x32(out) ? kDefaultInterpreterX32 : kDefaultInterpreter;
  return &t->elf.root;
}

void _xol_x86_elf_hide_symbol(xol_link_context *info, elf_link_entry *h, bool force_local) {
  if (h->root.kind == link_hash_weak_undefined && xol_link_pic(info) &&
      xol_link_executable(info) && info->no_interpreter &&
      (x86_entry(h)->got_refs > 0 || x86_entry(h)->plt_refs > 0))
    return;
  _xol_elf_link_hash_hide_symbol(info, h, force_local);
}

bool _xol_x86_elf_hash_symbol(elf_link_entry *h) {
  if (x86_entry(h)->plt_offset != -1 && !h->defined_regular) {
    // A PLT entry that gives a library's function its address in the
    // program stands for the definition: the libraries must find it.
    return h->address_equality_needed && !h->made_local;
  }
  return _xol_elf_hash_symbol(h);
}

xol_vma _xol_x86_elf_dtpoff_base(xol_link_context *info) {
  elf_link_hash_table *t = elf_hash_table(info);
  return t->tls_section ? t->tls_section->vma : 0;
}

}  // extern "C"

/* ------------------------------------------------------------------ */
/* TLS transitions.                                                     */

namespace {

// The type a TLS relocation becomes in this output; false after the
// message when the code sequence does not allow the change.
bool tls_transition(xol_link_context *info, const scan_input &si, asection *sec,
                    const uint8_t *contents, const elf_host_rela *rel,
                    const elf_host_rela *relend, elf_link_entry *h, unsigned *r_type) {
  unsigned from = *r_type;
  if (h && (h->elf_type == STT_FUNC || h->elf_type == STT_GNU_IFUNC))
    return true;
  bool exe = xol_link_executable(info);
  unsigned to = from;
  switch (from) {
    case R_TLSGD:
    case R_GOTTPOFF:
    case R_GOTPC32_TLSDESC:
    case R_TLSDESC_CALL:
      if (exe)
        to = (!h || !_xol_elf_dynamic_symbol_p(h, info, false)) ? R_TPOFF32 : R_GOTTPOFF;
      break;
    case R_TLSLD:
      if (exe)
        to = R_TPOFF32;
      break;
    default:
      return true;
  }
  if (to == from)
    return true;
  bool elf64 = !is_x32(si.in);
  tls_call_shape shape;
  bool ok = contents && tls_sequence_ok(from, contents, sec->size, rel->offset, elf64, &shape);
  if (ok && (from == R_TLSGD || from == R_TLSLD)) {
    const elf_host_rela *next = rel + 1;
    ok = next < relend;
    if (ok) {
      uint64_t ns = r_sym_of(si.in, next->info);
      elf_link_entry *nh = global_of(si, ns);
      ok = nh && x86_entry(nh)->is_tls_get_addr &&
           tls_call_reloc_ok(shape, r_type_of(si.in, next->info));
    }
  }
  if (!ok) {
    const char *name = h ? elf_entry_name(h) : "*local*";
    _xol_error_handler(
        _("%pB: TLS transition from %s to %s against `%s' at %#lx in section `%pA' failed"),
        si.in, x86_64_howto_table[from].name, x86_64_howto_table[to].name, name,
        static_cast<unsigned long>(rel->offset), sec);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  *r_type = to;
  return true;
}

}  // namespace

/* ------------------------------------------------------------------ */
/* Relocation scan.                                                     */

extern "C" bool elf_x86_64_check_relocs(xol *input, xol_link_context *info, asection *sec,
                                        const elf_host_rela *relocs) {
  elf_x86_link_hash_table *t = elf_x86_hash_table(info);
  x86_link_private *xp = xpriv(t);
  scan_input si = input_of(input);
  unsigned char *contents = nullptr;
  bool own_contents = false;
  if (sec->flags & SF_HAS_CONTENTS) {
    if (sec->contents) {
      contents = sec->contents;
    } else if (!xol_malloc_and_get_section(input, sec, &contents)) {
      return false;
    } else {
      own_contents = true;
    }
  }
  bool pic = xol_link_pic(info);
  bool shared = xol_link_shared(info);
  bool exe = xol_link_executable(info);
  bool alloc = (sec->flags & SF_ALLOC) != 0;
  bool ok = true;
  const elf_host_rela *relend = relocs + sec->reloc_count;
  elf_reloc_sym_cache *cache = &t->elf.local_sym_cache;
  for (const elf_host_rela *rel = relocs; rel < relend && ok; rel++) {
    unsigned type = r_type_of(input, rel->info);
    uint64_t r_sym = r_sym_of(input, rel->info);
    // A symbol of the global part must have its link entry (a local symbol
    // there has none).
    if ((r_sym >= si.nsyms && r_sym != 0) ||
        (r_sym >= si.nlocal && !global_of(si, r_sym))) {
      _xol_error_handler(_("%pB: bad symbol index: %d"), input, static_cast<int>(r_sym));
      xol_set_error(xol_error_bad_value);
      ok = false;
      break;
    }
    elf_link_entry *h = global_of(si, r_sym);
    elf_host_sym *lsym = nullptr;
    asection *lsec = nullptr;
    if (!h && r_sym != 0) {
      lsym = xol_sym_from_r_symndx(cache, input, r_sym);
      if (!lsym) {
        ok = false;
        break;
      }
      if (lsym->shndx != SHN_UNDEF && lsym->shndx < SHN_HOST_LORESERVE)
        lsec = xol_section_from_elf_index(input, lsym->shndx);
      // A local indirect function is called and addressed through a PLT
      // entry and GOT slot of its own, as a global one resolved here is.
      if (ELF_ST_TYPE(lsym->info) == STT_GNU_IFUNC && alloc && lsec) {
        h = x86_link::local_ifunc_entry(&xp->local_ifuncs, si.in, si.symtab, r_sym, lsym, lsec,
                                       true);
        if (!h) {
          ok = false;
          break;
        }
        lsym = nullptr;
        lsec = nullptr;
      }
    }
    if (h)
      h->referenced_regular = 1;
    if (is_tls_type(type) && h && h->elf_type != STT_TLS && elf_entry_is_defined(h) &&
        h->elf_type != STT_NOTYPE) {
      _xol_error_handler(_("%pB: TLS relocation %s against non-TLS symbol `%s'"), input,
                         x86_64_howto_table[type].name, elf_entry_name(h));
      xol_set_error(xol_error_bad_value);
      ok = false;
      break;
    }
    if (!tls_transition(info, si, sec, contents, rel, relend, h, &type)) {
      ok = false;
      break;
    }
    elf_x86_link_entry *xh = h ? x86_entry(h) : nullptr;
    x86_local_got *lg = nullptr;
    auto want_got = [&](uint8_t kind) {
      if (xh) {
        xh->got_kind |= kind;
        xh->got_refs++;
        xh->has_got_ref = 1;
      } else if (r_sym != 0) {
        lg = &xp->local_got[input];
        if (lg->kinds.size() < si.nlocal) {
          lg->kinds.resize(si.nlocal, 0);
          lg->offsets.resize(si.nlocal, -1);
          lg->desc_offsets.resize(si.nlocal, -1);
        }
        if (r_sym < lg->kinds.size())
          lg->kinds[r_sym] |= kind;
      }
      t->needs_got_base = true;
    };
    switch (type) {
      case R_NONE:
      case R_GNU_VTINHERIT:
      case R_GNU_VTENTRY:
        break;
      case R_TLSLD:
        t->tls_ld_refs++;
        break;
      case R_TPOFF32:
        if (shared && !xol_link_executable(info)) {
          _xol_error_handler(_("%pB: relocation %s against `%s' can not be used when making "
                               "a shared object; recompile with -fPIC"),
                             input, "R_X86_64_TPOFF32", h ? elf_entry_name(h) : "*local*");
          xol_set_error(xol_error_bad_value);
          ok = false;
        }
        break;
      case R_TPOFF64:
      case R_DTPOFF32:
      case R_DTPOFF64:
        break;
      case R_GOTTPOFF:
        want_got(GOTK_TLS_IE);
        if (shared)
          t->has_static_tls = true;
        break;
      case R_TLSGD:
        want_got(GOTK_TLS_GD);
        break;
      case R_GOTPC32_TLSDESC:
        want_got(GOTK_TLS_GDESC);
        break;
      case R_TLSDESC_CALL:
        break;
      case R_GOT32:
      case R_GOTPCREL:
      case R_GOTPCRELX:
      case R_REX_GOTPCRELX:
      case R_GOTPCREL64:
      case R_GOT64:
      case R_GOTPLT64: {
        got_load_facts facts;
        if (contents && alloc &&
            got_load_relaxable(info, type, contents, sec->size, rel->offset, rel->addend, h,
                               lsym, lsec, &facts)) {
          if (xh)
            xh->has_non_got_ref = 0 | xh->has_non_got_ref;
          break;
        }
        want_got(GOTK_NORMAL);
        if (xh && type == R_GOTPLT64)
          xh->plt_refs++;
        break;
      }
      case R_GOTOFF64:
      case R_GOTPC32:
      case R_GOTPC64:
        t->needs_got_base = true;
        if (type == R_GOTOFF64 && h && !refs_local(info, h)) {
          _xol_error_handler(_("%pB: relocation R_X86_64_GOTOFF64 against undefined or "
                               "preemptible symbol `%s'"),
                             input, elf_entry_name(h));
          xol_set_error(xol_error_bad_value);
          ok = false;
        }
        break;
      case R_PLT32:
      case R_PLT32_BND:
      case R_PLTOFF64:
        if (type == R_PLTOFF64)
          t->needs_got_base = true;
        if (h) {
          xh->plt_refs++;
          h->needs_plt_entry = 1;
        }
        break;
      case R_SIZE32:
      case R_SIZE64:
        break;
      case R_64:
      case R_32:
      case R_32S:
      case R_16:
      case R_8:
      case R_PC32:
      case R_PC32_BND:
      case R_PC64:
      case R_PC16:
      case R_PC8: {
        // A field of .eh_frame that the editor dropped, or writes itself
        // (made PC-relative), needs nothing at run time.
        if (sec->info_kind == SEC_INFO_EH_FRAME &&
            _xol_elf_section_offset(info->output_file, info, sec, rel->offset) >= ~xol_vma(0) - 1)
          break;
        bool pc = is_pc_type(type);
        bool abs64 = type == R_64 && !is_x32(info->output_file);
        bool absword = type == R_64 || (type == R_32 && is_x32(info->output_file));
        if (h) {
          xh->has_non_got_ref = 1;
          h->non_got_reference = 1;
          if (pc || !absword || !alloc || (sec->flags & SF_READONLY))
            xh->copy_wanted = 1;
          if (!pc && alloc)
            h->address_equality_needed = 1;
          if (is_func(h) && exe && (h->defined_dynamic && !h->defined_regular)) {
            xh->plt_refs++;
            h->needs_plt_entry = 1;
          }
          if (h->elf_type == STT_GNU_IFUNC) {
            xh->plt_refs++;
            h->needs_plt_entry = 1;
          }
          if (!alloc)
            break;
          if (pic && !pc && !absword && !refs_local(info, h) && shared) {
            _xol_error_handler(_("%pB: relocation %s against symbol `%s' can not be used "
                                 "when making a shared object; recompile with -fPIC"),
                               input, x86_64_howto_table[type].name, elf_entry_name(h));
            xol_set_error(xol_error_bad_value);
            ok = false;
            break;
          }
          // Complex-relocation symbols become absolute values at the final link.
          if (h->elf_type == STT_RELC || h->elf_type == STT_SRELC)
            break;
          if (pic || (h->defined_dynamic && !h->defined_regular) || is_undef(h))
            add_dyn_reloc(h, sec, pc);
        } else if (alloc && pic && !pc) {
          if (lsym && (lsym->shndx == SHN_HOST_ABS || ELF_ST_TYPE(lsym->info) == STT_RELC ||
                       ELF_ST_TYPE(lsym->info) == STT_SRELC))
            break;
          if (!absword) {
            _xol_error_handler(_("%pB: relocation %s against `%s' can not be used when "
                                 "making a shared object; recompile with -fPIC"),
                               input, x86_64_howto_table[type].name,
                               lsec ? lsec->name : "*local*");
            xol_set_error(xol_error_bad_value);
            ok = false;
            break;
          }
          xp->local_relative[sec]++;
        }
        (void)abs64;
        break;
      }
      default:
        _xol_error_handler(_("%pB: unsupported relocation type %#x in section `%pA'"), input,
                           type, sec);
        xol_set_error(xol_error_bad_value);
        ok = false;
        break;
    }
  }
  if (own_contents)
    free(contents);
  return ok;
}

/* ------------------------------------------------------------------ */
/* Sizing.                                                              */

namespace {


uint64_t rela_size(xol *out) { return elf_size_info(out)->rela_entry_size; }

struct alloc_state {
  xol_link_context *info;
  elf_x86_link_hash_table *t;
  x86_link_private *xp;
  bool dynamic;
  bool failed;
};

// Counts the dynamic relocations a symbol's direct references need.
uint64_t dynrel_count(xol_link_context *info, elf_link_entry *h) {
  elf_x86_link_entry *xh = x86_entry(h);
  uint64_t n = 0;
  bool pic = xol_link_pic(info);
  bool local = refs_local(info, h);
  // What is left of the list are the sections that get dynamic relocations
  // against H (whether one is read-only decides DT_TEXTREL).
  for (dyn_relocs **pp = &h->dyn_reloc_list; *pp;) {
    dyn_relocs *p = *pp;
    uint64_t add = 0;
    if (!p->sec->out_section && !(p->sec->flags & SF_ALLOC)) {
      // not loaded
    } else if (xh->needs_copy) {
      // The copy is defined here: pointers to it are relative in PIC.
      if (pic)
        add = p->count - p->pc_count;
    } else if (h->address_equality_needed && xh->plt_offset != -1 && !h->defined_regular &&
               !pic) {
      // the PLT entry stands for the function
    } else if (is_undef(h) && h->root.kind == link_hash_weak_undefined && !pic &&
               h->dynamic_symbol_index == -1) {
      // 0 in position-dependent code
    } else if (pic) {
      if (!local)
        add = p->count;
      else if (!is_undef(h) && !is_absolute(h))
        add = p->count - p->pc_count;
    } else if (!local && !is_undef(h)) {
      add = p->count;
    } else if (is_undef(h) && h->dynamic_symbol_index != -1) {
      add = p->count - p->pc_count;
    }
    if (add == 0) {
      *pp = p->next;
      continue;
    }
    n += add;
    pp = &p->next;
  }
  return n;
}

bool alloc_entry(xol_link_entry *entry, void *data) {
  alloc_state *st = static_cast<alloc_state *>(data);
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(entry);
  if (h->root.kind == link_hash_indirect || h->root.kind == link_hash_warning)
    return true;
  elf_x86_link_entry *xh = x86_entry(h);
  xol_link_context *info = st->info;
  elf_x86_link_hash_table *t = st->t;
  bool pic = xol_link_pic(info);
  bool exe = xol_link_executable(info);
  bool local_ifunc = ifunc_local(info, h);
  bool dynamic_sym = _xol_elf_dynamic_symbol_p(h, info, false);

  // Copy relocations for data of shared libraries referenced directly.
  if (st->dynamic && exe && h->defined_dynamic && !h->defined_regular &&
      elf_entry_is_defined(h) && xh->copy_wanted && !is_func(h) &&
      !info->no_copy_relocs && h->elf_type != STT_TLS) {
    size_copy(st->info, t, xh, &st->xp->copied, &st->xp->copies);
  }

  // PLT entries.
  size_plt_entry(info, t, xh, st->dynamic, local_ifunc, kPlt0, kPltEntry, 8,
                 &st->xp->plt_entries, &st->xp->iplt_entries);

  // GOT slots.
  if (xh->got_refs > 0 && xh->got_kind != GOTK_UNKNOWN) {
    uint8_t k = xh->got_kind;
    xh->got_offset = static_cast<int64_t>(t->got_size);
    if (k & GOTK_NORMAL) {
      t->got_size += 8;
      // Position-dependent output: the slot of an indirect function with a
      // PLT entry holds that entry's address, equal to the function's
      // address everywhere else; no relocation.
      if (local_ifunc && !pic && xh->plt_offset != -1) {
        // no relocation
      } else if (local_ifunc && !st->dynamic) {
        t->reliplt_count++;
      } else if (dynamic_sym || local_ifunc || (pic && !is_undef(h) && !is_absolute(h))) {
        t->reldyn_count++;
      }
      // An undefined symbol that is not dynamic resolves to 0: no relocation.
    } else {
      if (k & GOTK_TLS_GD) {
        t->got_size += 16;
        t->reldyn_count += dynamic_sym ? 2 : 1;
      }
      if (k & GOTK_TLS_IE) {
        if (k & GOTK_TLS_GD) {
          // Both models: the IE slot follows the pair.
        }
        t->got_size += 8;
        t->reldyn_count++;
      }
      if (k & GOTK_TLS_GDESC) {
        xh->tlsdesc_got_offset = static_cast<int64_t>(t->got_size);
        t->got_size += 16;
        t->reldyn_count++;
      }
    }
    h->got_slot = xh->got_offset;
    st->xp->got_entries.push_back(xh);
  } else {
    h->got_slot = -1;
  }

  if (st->dynamic)
    t->reldyn_count += dynrel_count(info, h);
  return true;
}

}  // namespace

/* ------------------------------------------------------------------ */
/* The .eh_frame of .plt.                                               */

namespace {

// One CIE and one FDE for the lazy PLT: the CFA is rsp+16 after PLT0's
// first push; from the first entry on an expression gives rsp+8, or rsp+16
// from byte 11 of an entry on, once the relocation index is pushed.  The
// FDE's PC begin (offset 32) and range (offset 36) are filled per link;
// 4 zero bytes of room for a terminator follow.
const uint8_t kPltUnwind[68] = {
    0x14, 0, 0, 0, 0, 0, 0, 0, 1, 'z', 'R', 0, 1, 0x78, 0x10, 1,
    0x1b, 0x0c, 7, 8, 0x90, 1, 0, 0,
    0x24, 0, 0, 0, 0x1c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0x0e, 0x10, 0x46, 0x0e, 0x18, 0x4a, 0x0f, 0x0b, 0x77, 8, 0x80, 0, 0x3f, 0x1a, 0x3b,
    0x2a, 0x33, 0x24, 0x22, 0, 0, 0, 0,
    0, 0, 0, 0};
constexpr unsigned kPltUnwindBegin = 32;
constexpr unsigned kPltUnwindRange = 36;

void put_le32(uint8_t *p, uint64_t v) {
  for (unsigned i = 0; i < 4; i++)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Makes the .eh_frame of a non-empty .plt when the output has unwind
// information to go with it, and hands it to the .eh_frame editor.
bool size_plt_unwind(xol *out, xol_link_context *info, elf_x86_link_hash_table *t) {
  asection *plt = t->elf.plt_section;
  if (!plt || plt->size == 0 || (plt->flags & SF_EXCLUDE) || info->no_linker_unwind_info ||
      xol_link_relocatable(info) || !_xol_elf_eh_frame_present(info))
    return true;
  asection *u = t->plt_unwind_sec;
  if (!u) {
    u = elflink::make_linker_section(info, ".eh_frame",
                                     SF_ALLOC | SF_LOAD | SF_READONLY | SF_HAS_CONTENTS |
                                         SF_IN_MEMORY | SF_DATA,
                                     3);
    if (!u) {
      _xol_error_handler(_("failed to create PLT .eh_frame section"));
      return false;
    }
    t->plt_unwind_sec = u;
  }
  if (u->info_kind != SEC_INFO_NONE)
    return true;
  u->contents = static_cast<unsigned char *>(xol_alloc(u->owner, sizeof kPltUnwind));
  if (!u->contents)
    return false;
  memcpy(u->contents, kPltUnwind, sizeof kPltUnwind);
  put_le32(u->contents + kPltUnwindRange, plt->size);
  u->size = sizeof kPltUnwind;
  u->flags |= SF_IN_MEMORY;
  return elflink::add_linker_eh_frame(out, info, u);
}

// Fills the PLT's FDE with the placed addresses and writes it through the
// .eh_frame editor, which also enters it into the .eh_frame_hdr table.
bool write_plt_unwind(xol *out, xol_link_context *info, elf_x86_link_hash_table *t) {
  asection *u = t->plt_unwind_sec;
  asection *plt = t->elf.plt_section;
  if (!u || !u->contents || u->size == 0 || !u->out_section || (u->flags & SF_EXCLUDE))
    return true;
  // The editor reads the entries at their input offsets and writes them
  // closed up: work on a copy of the section as it came.
  uint8_t buf[sizeof kPltUnwind];
  uint64_t raw = u->raw_size ? u->raw_size : u->size;
  if (raw != sizeof kPltUnwind || u->size > raw)
    return false;
  memcpy(buf, kPltUnwind, sizeof buf);
  if (plt && plt->size && plt->out_section && !(plt->flags & SF_EXCLUDE)) {
    put_le32(buf + kPltUnwindRange, plt->size);
    put_le32(buf + kPltUnwindBegin, out_addr(plt) - (out_addr(u) + kPltUnwindBegin));
  }
  if (u->info_kind == SEC_INFO_EH_FRAME &&
      !_xol_elf_write_section_eh_frame(out, info, u, buf))
    return false;
  memcpy(u->contents, buf, u->size);
  return true;
}

}  // namespace

extern "C" bool elf_x86_64_adjust_dynamic_symbol(xol_link_context *info, elf_link_entry *h) {
  // Copy relocations and PLT entries are settled together in the sizing.
  h->dynamic_fixed = 1;
  return true;
}

extern "C" bool elf_x86_64_size_dynamic_sections(xol *out, xol_link_context *info) {
  if (!is_elf_hash_table(info->link_table))
    return false;
  elf_x86_link_hash_table *t = elf_x86_hash_table(info);
  if (t->x86_kind != X86_64_ELF_DATA) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  elf_link_private *p = elflink::private_of(&t->elf);
  x86_link_private *xp = xpriv(t);
  bool dynamic = p->dynamic_link;
  if (!make_sections(info, dynamic, true, 3))
    return false;
  // Reserved words of .got.plt: _DYNAMIC and the two words of the loader.
  t->gotplt_size = dynamic ? 24 : 0;

  alloc_state st{info, t, xp, dynamic, false};
  xol_link_hash_traverse(&t->elf.root, alloc_entry, &st);
  for (elf_x86_link_entry *xh : xp->local_ifuncs.order)
    alloc_entry(&xh->elf.root, &st);
  if (st.failed || !elflink::redirect_copy_aliases(info, xp->copied))
    return false;

  // Local GOT slots and relative relocations.
  for (auto &[in, lg] : xp->local_got) {
    for (size_t i = 0; i < lg.kinds.size(); i++) {
      uint8_t k = lg.kinds[i];
      if (!k)
        continue;
      lg.offsets[i] = static_cast<int64_t>(t->got_size);
      if (k & GOTK_NORMAL) {
        t->got_size += 8;
        if (xol_link_pic(info))
          t->reldyn_count++;
      } else {
        if (k & GOTK_TLS_GD) {
          t->got_size += 16;
          t->reldyn_count++;
        }
        if (k & GOTK_TLS_IE) {
          t->got_size += 8;
          t->reldyn_count++;
        }
        if (k & GOTK_TLS_GDESC) {
          lg.desc_offsets[i] = static_cast<int64_t>(t->got_size);
          t->got_size += 16;
          t->reldyn_count++;
        }
      }
    }
  }
  if (xol_link_pic(info))
    for (auto &[sec, n] : xp->local_relative)
      t->reldyn_count += n;

  if (t->tls_ld_refs) {
    t->tls_ld_got_offset = static_cast<int64_t>(t->got_size);
    t->got_size += 16;
    t->reldyn_count++;
  }
  if (!dynamic && t->needs_got_base && t->gotplt_size == 0)
    t->gotplt_size = 24;

  elf_link_hash_table *e = &t->elf;
  auto set = set_section_size;
  set(e->got_section, t->got_size);
  set(e->gotplt_section, t->gotplt_size);
  set(e->iplt_section, t->iplt_size);
  set(e->igotplt_section, t->igotplt_size);
  set(e->reliplt_section, t->reliplt_count * rela_size(out));
  if (dynamic) {
    set(e->plt_section, t->plt_size);
    set(e->relplt_section, t->relplt_count * rela_size(out));
    set(e->relgot_section, t->reldyn_count * rela_size(out));
    set(e->dynbss_section, t->dynbss_size);
    // Copies are relocated through the one dynamic relocation section.
    set(e->relbss_section, 0);
    set(e->reldynrelro_section, 0);
    set(e->dynrelro_section, t->dynrelro_size);
    // The loader's tags exist even when their sections are empty.
    e->pltgot_tag_required = 1;
    e->jmprel_tags_required = t->relplt_count != 0;
    e->has_dynamic_relocs = t->reldyn_count != 0;
    if (!size_plt_unwind(out, info, t))
      return false;
  }
  if (t->gotplt_size != 0 || t->needs_got_base) {
    elf_link_entry *g = _xol_elf_define_linkage_sym(out, info, e->gotplt_section,
                                                    "_GLOBAL_OFFSET_TABLE_");
    if (!g)
      return false;
    e->got_symbol = g;
  }
  if (!drop_ibt_mark_without_ibt_plt(info, (dynamic && t->plt_size) || t->iplt_size))
    return false;
  if (t->has_static_tls)
    info->dt_flags_value |= 0x10;   // DF_STATIC_TLS
  if (dynamic)
    return _xol_elf_add_dynamic_tags(out, info, t->reldyn_count != 0);
  return true;
}

/* ------------------------------------------------------------------ */
/* Section relocation.                                                  */

namespace {

uint64_t tls_end(elf_link_hash_table *e) {
  asection *tls = e->tls_section;
  if (!tls)
    return 0;
  uint64_t align = uint64_t(1) << tls->align_power;
  return tls->vma + align_up(e->tls_segment_size, align);
}

int64_t tpoff(elf_link_hash_table *e, uint64_t addr) {
  return static_cast<int64_t>(addr - tls_end(e));
}

uint64_t dtpoff(elf_link_hash_table *e, uint64_t addr) {
  return e->tls_section ? addr - e->tls_section->vma : addr;
}

bool emit(xol *out, asection *rsec, uint64_t offset, uint64_t sym, unsigned type,
          int64_t addend) {
  elf_host_rela r{offset, make_r_info(out, sym, type), addend};
  return elf_append_rela(out, rsec, &r);
}

uint64_t got_base(elf_x86_link_hash_table *t) { return out_addr(t->elf.gotplt_section); }

struct reloc_report {
  xol_link_context *info;
  xol *in;
  asection *sec;
};

bool check_fit(const reloc_report &r, unsigned type, int64_t v, const char *name,
               elf_link_entry *h, int64_t addend, uint64_t off) {
  bool ok = true;
  switch (type) {
    case R_32:
    case R_SIZE32:
      ok = static_cast<uint64_t>(v) <= 0xffffffffull;
      break;
    case R_32S:
    case R_PC32:
    case R_PLT32:
    case R_PC32_BND:
    case R_PLT32_BND:
    case R_GOTPCREL:
    case R_GOTPCRELX:
    case R_REX_GOTPCRELX:
    case R_GOT32:
    case R_GOTPC32:
    case R_GOTTPOFF:
    case R_TLSGD:
    case R_TLSLD:
    case R_GOTPC32_TLSDESC:
    case R_DTPOFF32:
    case R_TPOFF32:
      ok = v >= INT32_MIN && v <= INT32_MAX;
      break;
    case R_16:
      ok = v >= -0x8000 && v <= 0xffff;
      break;
    case R_PC16:
      ok = v >= -0x8000 && v <= 0x7fff;
      break;
    case R_8:
      ok = v >= -0x80 && v <= 0xff;
      break;
    case R_PC8:
      ok = v >= -0x80 && v <= 0x7f;
      break;
    default:
      break;
  }
  if (!ok && r.info->callback_table && r.info->callback_table->reloc_overflow)
    r.info->callback_table->reloc_overflow(r.info, h ? &h->root : nullptr, name,
                                           x86_64_howto_table[type].name,
                                           static_cast<xol_vma>(addend), r.in, r.sec, off);
  if (!ok)
    xol_set_error(xol_error_bad_value);
  return ok;
}

unsigned field_size(unsigned type, bool x32) {
  switch (type) {
    case R_64: case R_PC64: case R_GOTOFF64: case R_GOTPC64: case R_GOT64:
    case R_GOTPCREL64: case R_GOTPLT64: case R_PLTOFF64: case R_SIZE64: case R_DTPOFF64:
    case R_TPOFF64:
      return 8;
    case R_16: case R_PC16:
      return 2;
    case R_8: case R_PC8:
      return 1;
    case R_NONE: case R_TLSDESC_CALL: case R_GNU_VTINHERIT: case R_GNU_VTENTRY:
      return 0;
    default:
      return 4;
  }
}

}  // namespace

extern "C" int elf_x86_64_relocate_section(xol *out, xol_link_context *info, xol *input,
                                           asection *sec, unsigned char *contents,
                                           elf_host_rela *relocs, elf_host_sym *local_syms,
                                           asection **local_sections) {
  elf_x86_link_hash_table *t = elf_x86_hash_table(info);
  elf_link_hash_table *e = &t->elf;
  x86_link_private *xp = xpriv(t);
  elf_link_private *p = elflink::private_of(e);
  scan_input si = input_of(input);
  bool pic = xol_link_pic(info);
  bool alloc = (sec->flags & SF_ALLOC) != 0;
  bool x32 = is_x32(out);
  // Sections the link dropped: later copies of a group, and (seen from
  // the unloaded sections) sections collected as garbage.  Their
  // references are cleared; a range list gets 1 so that it does not end.
  auto dropped = [alloc](const asection *ds) {
    if (!ds || xol_is_abs_section(ds))
      return false;
    if (ds->out_section)
      return xol_is_abs_section(ds->out_section);
    return !alloc && (ds->flags & SF_EXCLUDE) != 0;
  };
  const bool ranges = strcmp(sec->name, ".debug_ranges") == 0;
  uint64_t size = sec->raw_size ? sec->raw_size : sec->size;   // edited sections: input size
  uint64_t sec_addr = out_addr(sec);
  elf_host_rela *relend = relocs + sec->reloc_count;
  reloc_report rr{info, input, sec};
  x86_local_got *lg = nullptr;
  auto it = xp->local_got.find(input);
  if (it != xp->local_got.end())
    lg = &it->second;

  // Relocatable output leaves every field alone; the final link moves the
  // addends of section symbols (the table's rela_relocatable_generic).
  if (xol_link_relocatable(info))
    return 1;

  for (elf_host_rela *rel = relocs; rel < relend; rel++) {
    unsigned type = r_type_of(input, rel->info) & 0xff;
    uint64_t r_sym = r_sym_of(input, rel->info);
    uint64_t off = rel->offset;
    int64_t A = rel->addend;
    if (type == R_NONE || type == R_GNU_VTINHERIT || type == R_GNU_VTENTRY)
      continue;
    unsigned fsize = field_size(type, x32);
    if (off > size || fsize > size - off) {
      _xol_error_handler(_("%pB: relocation offset %#lx past the end of section `%pA'"),
                         input, static_cast<unsigned long>(off), sec);
      xol_set_error(xol_error_bad_value);
      return 0;
    }
    if (r_sym >= si.nsyms && r_sym != 0) {
      xol_set_error(xol_error_bad_value);
      return 0;
    }
    elf_link_entry *h = global_of(si, r_sym);
    elf_host_sym *lsym = (!h && r_sym != 0 && r_sym < si.nlocal) ? &local_syms[r_sym] : nullptr;
    asection *lsec = lsym ? local_sections[r_sym] : nullptr;
    if (lsym && ELF_ST_TYPE(lsym->info) == STT_GNU_IFUNC && alloc) {
      h = sized_local_ifunc(&xp->local_ifuncs, si, r_sym, lsym, lsec, sec);
      if (!h)
        return 0;
      lsym = nullptr;
      lsec = nullptr;
    }
    elf_x86_link_entry *xh = h ? x86_entry(h) : nullptr;
    const char *name = h ? elf_entry_name(h) : (lsec ? lsec->name : "*local*");

    // The symbol's address.
    uint64_t S = 0;
    bool discarded_target = false;
    if (h) {
      if (elf_entry_is_defined(h)) {
        S = elf_entry_address(h);
        if (dropped(h->root.u.def.section))
          discarded_target = true;
      } else if (h->root.kind == link_hash_common) {
        S = 0;
      } else if (h->root.kind == link_hash_undefined && !pic &&
                 !(p->dynamic_link && h->dynamic_symbol_index != -1)) {
        if (alloc && info->callback_table && info->callback_table->undefined_symbol)
          info->callback_table->undefined_symbol(info, name, input, sec, off,
                                                 info->unresolved_as_warnings == 0);
        if (alloc && info->unresolved_as_warnings == 0)
          return 0;
      } else if (h->root.kind == link_hash_undefined && xol_link_shared(info) == false &&
                 h->dynamic_symbol_index == -1 && alloc) {
        if (info->callback_table && info->callback_table->undefined_symbol)
          info->callback_table->undefined_symbol(info, name, input, sec, off, true);
        return 0;
      }
      if (xh->plt_offset != -1 && (xh->plt_is_iplt || ifunc_local(info, h) ||
                                  (!h->defined_regular && h->address_equality_needed && !pic)))
        S = plt_address(t, xh);
    } else if (lsym) {
      if (lsym->shndx == SHN_HOST_ABS) {
        S = lsym->value;
      } else if (lsec) {
        if (dropped(lsec))
          discarded_target = true;
        else
          S = out_addr(lsec) + lsym->value;
      }
    }
    uint64_t P = sec_addr + off;
    uint8_t *loc = contents + off;
    // Dynamic relocations follow their field to where the .eh_frame editor
    // puts it; none is needed for a field the editor makes PC-relative.
    uint64_t P_dyn = P;
    bool dyn_ok = true;
    if (sec->info_kind == SEC_INFO_EH_FRAME) {
      xol_vma o = _xol_elf_section_offset(out, info, sec, off);
      dyn_ok = o < ~xol_vma(0) - 1;
      P_dyn = sec_addr + o;
    }
    if (discarded_target) {
      // A reference into a dropped group copy: the field is cleared.
      if (fsize) {
        memset(loc, 0, fsize);
        if (ranges)
          loc[0] = 1;
      }
      continue;
    }

    unsigned orig = type;
    if (is_tls_type(type) && !tls_transition(info, si, sec, contents, rel, relend, h, &type))
      return 0;

    int64_t value = 0;
    bool apply = true;
    switch (type) {
      case R_64: {
        value = static_cast<int64_t>(S) + A;
        if (!alloc || !p->dynamic_link)
          break;
        bool canonical_plt = h && xh->plt_offset != -1 && !h->defined_regular &&
                             h->address_equality_needed && !pic;
        if (canonical_plt)
          break;
        if (!dyn_ok)
          break;
        if (h && !refs_local(info, h) && !(is_undef(h) && h->dynamic_symbol_index == -1)) {
          if (!emit(out, e->relgot_section, P_dyn, h->dynamic_symbol_index, R_64, A))
            return 0;
          value = A;
        } else if (pic && !(h && (is_undef(h) || is_absolute(h))) &&
                   !(lsym && lsym->shndx == SHN_HOST_ABS)) {
          if (!emit(out, e->relgot_section, P_dyn, 0, R_RELATIVE, value))
            return 0;
        }
        break;
      }
      case R_32:
      case R_32S:
      case R_16:
      case R_8:
        value = static_cast<int64_t>(S) + A;
        if (type == R_32 && x32 && alloc && pic && p->dynamic_link &&
            !(h && (is_undef(h) || is_absolute(h)))) {
          if (!emit(out, e->relgot_section, P, 0, R_RELATIVE, value))
            return 0;
        }
        break;
      case R_PC32:
      case R_PC32_BND:
      case R_PC64:
      case R_PC16:
      case R_PC8:
        if (h && alloc && pic && !refs_local(info, h) && !is_undef(h) && p->dynamic_link) {
          if (!emit(out, e->relgot_section, P, h->dynamic_symbol_index, type, A))
            return 0;
          value = 0;
          apply = false;
          memset(loc, 0, fsize);
          break;
        }
        if (h && xh->plt_offset != -1 && !refs_local(info, h))
          S = plt_address(t, xh);
        value = static_cast<int64_t>(S + A - P);
        break;
      case R_PLT32:
      case R_PLT32_BND:
        if (h && xh->plt_offset != -1)
          S = plt_address(t, xh);
        value = static_cast<int64_t>(S + A - P);
        break;
      case R_PLTOFF64:
        if (h && xh->plt_offset != -1)
          S = plt_address(t, xh);
        value = static_cast<int64_t>(S + A - got_base(t));
        break;
      case R_SIZE32:
      case R_SIZE64:
        value = static_cast<int64_t>((h ? h->symbol_size : (lsym ? lsym->size : 0)) + A);
        break;
      case R_GOTPC32:
      case R_GOTPC64:
        value = static_cast<int64_t>(got_base(t) + A - P);
        break;
      case R_GOTOFF64:
        value = static_cast<int64_t>(S + A - got_base(t));
        break;
      case R_GOT32:
      case R_GOTPCREL:
      case R_GOTPCRELX:
      case R_REX_GOTPCRELX:
      case R_GOTPCREL64:
      case R_GOT64:
      case R_GOTPLT64: {
        got_load_facts facts;
        if (alloc && got_load_relaxable(info, type, contents, size, off, A, h, lsym, lsec,
                                        &facts)) {
          facts.call_nop = 0x67;
          facts.tls_get_addr = xh && xh->is_tls_get_addr;
          got_load_result r = convert_got_load(contents, size, off, A, facts);
          if (r.new_type != 0) {
            uint64_t noff = r.offset;
            uint8_t *nloc = contents + noff;
            int64_t v;
            if (r.new_type == R_PC32)
              v = static_cast<int64_t>(S + r.addend - (sec_addr + noff));
            else
              v = static_cast<int64_t>(S + r.addend);
            if (!check_fit(rr, r.new_type, v, name, h, r.addend, noff))
              return 0;
            put(nloc, 4, static_cast<uint64_t>(v));
            continue;
          }
        }
        int64_t goff = -1;
        if (h)
          goff = xh->got_offset;
        else if (lg && r_sym < lg->offsets.size())
          goff = lg->offsets[r_sym];
        if (goff < 0) {
          _xol_error_handler(_("%pB: no GOT slot for `%s' (sizing and relocation disagree)"),
                             input, name);
          xol_set_error(xol_error_bad_value);
          return 0;
        }
        uint64_t G = got_address(t, goff);
        if (!h && lg) {
          // Local GOT slots are filled at their first use.
          uint8_t *slot = e->got_section->contents + goff;
          if (!(lg->kinds[r_sym] & 0x80)) {
            lg->kinds[r_sym] |= 0x80;
            put(slot, 8, S);
            if (pic && !(lsym && lsym->shndx == SHN_HOST_ABS) &&
                !emit(out, e->relgot_section, G, 0, R_RELATIVE, static_cast<int64_t>(S)))
              return 0;
          }
        }
        if (type == R_GOT32 || type == R_GOT64 || type == R_GOTPLT64)
          value = static_cast<int64_t>(G - got_base(t) + A);
        else
          value = static_cast<int64_t>(G + A - P);
        break;
      }
      case R_DTPOFF32:
        // In an executable the local-dynamic sequence has become local-exec,
        // so the offsets its code adds are from the thread pointer.
        if (xol_link_executable(info) && (sec->flags & SF_CODE))
          value = tpoff(e, S) + A;
        else
          value = static_cast<int64_t>(dtpoff(e, S) + A);
        break;
      case R_DTPOFF64:
        value = static_cast<int64_t>(dtpoff(e, S) + A);
        break;
      case R_TPOFF64:
        value = tpoff(e, S) + A;
        break;
      case R_TPOFF32:
        if (orig == R_TPOFF32) {
          value = tpoff(e, S) + A;
          break;
        }
        {
          int64_t tp = tpoff(e, S);
          bool done = true;
          bool skip_next = false;
          switch (orig) {
            case R_TLSGD:
              done = tls_gd_to_le(contents, size, off, !x32, tp);
              skip_next = true;
              break;
            case R_GOTPC32_TLSDESC:
              done = tls_desc_to_le(contents, size, off, tp + A + 4);
              break;
            case R_TLSDESC_CALL:
              done = tls_desc_call_to_nop(contents, size, off);
              break;
            case R_GOTTPOFF:
              done = tls_ie_to_le(contents, size, off, !x32, tp + A + 4);
              break;
            case R_TLSLD:
              done = tls_ld_to_le(contents, size, off, !x32);
              skip_next = true;
              break;
            default:
              done = false;
          }
          if (!done) {
            elflink::report(info, "%s: corrupt input: %s\n", input->file_name,
                            input->file_name);
            xol_set_error(xol_error_bad_value);
            return 0;
          }
          if (skip_next)
            rel++;
          apply = false;
        }
        break;
      case R_GOTTPOFF:
      case R_TLSGD:
      case R_GOTPC32_TLSDESC:
      case R_TLSDESC_CALL:
      case R_TLSLD: {
        if (type == R_TLSLD) {
          if (t->tls_ld_got_offset < 0) {
            xol_set_error(xol_error_bad_value);
            return 0;
          }
          value = static_cast<int64_t>(got_address(t, t->tls_ld_got_offset) + A - P);
          break;
        }
        int64_t goff = h ? xh->got_offset : (lg && r_sym < lg->offsets.size() ? lg->offsets[r_sym] : -1);
        int64_t doff = h ? xh->tlsdesc_got_offset
                         : (lg && r_sym < lg->desc_offsets.size() ? lg->desc_offsets[r_sym] : -1);
        uint8_t kind = h ? xh->got_kind : (lg && r_sym < lg->kinds.size() ? lg->kinds[r_sym] : 0);
        if (!h && lg && !(lg->kinds[r_sym] & 0x80)) {
          // Fill the local TLS slots once.
          lg->kinds[r_sym] |= 0x80;
          uint8_t *slot = e->got_section->contents + goff;
          uint64_t dtp = dtpoff(e, S);
          uint64_t at = got_address(t, goff);
          if (kind & GOTK_TLS_GD) {
            put(slot, 8, 0);
            put(slot + 8, 8, dtp);
            if (!emit(out, e->relgot_section, at, 0, R_DTPMOD64, 0))
              return 0;
            at += 16;
            slot += 16;
          }
          if (kind & GOTK_TLS_IE) {
            put(slot, 8, 0);
            if (!emit(out, e->relgot_section, at, 0, R_TPOFF64, static_cast<int64_t>(dtp)))
              return 0;
          }
          if (kind & GOTK_TLS_GDESC) {
            uint64_t dat = got_address(t, doff);
            if (!emit(out, e->relgot_section, dat, 0, R_TLSDESC, static_cast<int64_t>(dtp)))
              return 0;
          }
        }
        if (type == R_GOTTPOFF && orig != R_GOTTPOFF) {
          // General dynamic or descriptor to initial exec.
          uint64_t ie = got_address(t, goff + ((kind & GOTK_TLS_GD) ? 16 : 0));
          bool done;
          if (orig == R_TLSGD) {
            done = tls_gd_to_ie(contents, size, off, !x32, static_cast<int64_t>(ie - P));
            if (done)
              rel++;
          } else if (orig == R_GOTPC32_TLSDESC) {
            done = tls_desc_to_ie(contents, size, off, static_cast<int64_t>(ie - P));
          } else {
            done = tls_desc_call_to_nop(contents, size, off);
          }
          if (!done) {
            elflink::report(info, "%s: corrupt input\n", input->file_name);
            xol_set_error(xol_error_bad_value);
            return 0;
          }
          apply = false;
          break;
        }
        if (type == R_TLSDESC_CALL) {
          apply = false;
          break;
        }
        if (goff < 0 && type != R_GOTPC32_TLSDESC) {
          _xol_error_handler(_("%pB: no TLS GOT slot for `%s'"), input, name);
          xol_set_error(xol_error_bad_value);
          return 0;
        }
        uint64_t slot;
        if (type == R_GOTPC32_TLSDESC)
          slot = got_address(t, doff);
        else if (type == R_GOTTPOFF)
          slot = got_address(t, goff + ((kind & GOTK_TLS_GD) ? 16 : 0));
        else
          slot = got_address(t, goff);
        value = static_cast<int64_t>(slot + A - P);
        break;
      }
      default:
        _xol_error_handler(_("%pB: unsupported relocation type %#x in section `%pA'"), input,
                           type, sec);
        xol_set_error(xol_error_bad_value);
        return 0;
    }
    if (!apply)
      continue;
    if (!check_fit(rr, type, value, name, h, A, off))
      return 0;
    put(loc, fsize, static_cast<uint64_t>(value));
  }
  return 1;
}

/* ------------------------------------------------------------------ */
/* Finishing.                                                           */

namespace {

const uint8_t kPlt0Template[16] = {0xff, 0x35, 0, 0, 0, 0, 0xff, 0x25,
                                   0,    0,    0, 0, 0x0f, 0x1f, 0x40, 0x00};
const uint8_t kPltTemplate[16] = {0xff, 0x25, 0, 0, 0, 0, 0x68, 0,
                                  0,    0,    0, 0xe9, 0, 0, 0, 0};
const uint8_t kIpltTemplate[16] = {0xff, 0x25, 0,    0,    0,    0,    0x66, 0x2e,
                                   0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00};

bool fill_plt_entry(xol *out, xol_link_context *info, elf_x86_link_entry *xh) {
  elf_x86_link_hash_table *t = elf_x86_hash_table(info);
  elf_link_hash_table *e = &t->elf;
  elf_link_entry *h = &xh->elf;
  bool local_ifunc = ifunc_local(info, h);
  uint64_t resolver = elf_entry_address(h);
  asection *plt = xh->plt_is_iplt ? e->iplt_section : e->plt_section;
  asection *gotplt = xh->plt_is_iplt ? e->igotplt_section : e->gotplt_section;
  asection *rel = xh->plt_is_iplt ? e->reliplt_section : e->relplt_section;
  if (!plt || !gotplt || !rel || !plt->contents || !gotplt->contents ||
      static_cast<uint64_t>(xh->plt_offset) + kPltEntry > plt->size ||
      static_cast<uint64_t>(xh->gotplt_offset) + 8 > gotplt->size) {
    _xol_error_handler(_("PLT entry of `%s' does not fit its section"), elf_entry_name(h));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  uint8_t *ent = plt->contents + xh->plt_offset;
  uint64_t ent_addr = out_addr(plt) + static_cast<uint64_t>(xh->plt_offset);
  uint64_t slot_addr = out_addr(gotplt) + static_cast<uint64_t>(xh->gotplt_offset);
  uint64_t index = rel->reloc_count;
  if (xh->plt_is_iplt) {
    memcpy(ent, kIpltTemplate, 16);
    put(ent + 2, 4, slot_addr - (ent_addr + 6));
    put(gotplt->contents + xh->gotplt_offset, 8, resolver);
    return emit(out, rel, slot_addr, 0, R_IRELATIVE, static_cast<int64_t>(resolver));
  }
  memcpy(ent, kPltTemplate, 16);
  put(ent + 2, 4, slot_addr - (ent_addr + 6));
  put(ent + 7, 4, index);
  put(ent + 12, 4, out_addr(plt) - (ent_addr + 16));
  if (local_ifunc) {
    put(gotplt->contents + xh->gotplt_offset, 8, resolver);
    return emit(out, rel, slot_addr, 0, R_IRELATIVE, static_cast<int64_t>(resolver));
  }
  put(gotplt->contents + xh->gotplt_offset, 8, ent_addr + 6);
  return emit(out, rel, slot_addr, static_cast<uint64_t>(h->dynamic_symbol_index), R_JUMP_SLOT,
              0);
}

bool fill_got_entry(xol *out, xol_link_context *info, elf_x86_link_entry *xh) {
  elf_x86_link_hash_table *t = elf_x86_hash_table(info);
  elf_link_hash_table *e = &t->elf;
  elf_link_private *p = elflink::private_of(e);
  elf_link_entry *h = &xh->elf;
  asection *got = e->got_section;
  uint64_t off = static_cast<uint64_t>(xh->got_offset);
  if (!got || !got->contents || off > got->size) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  uint8_t *slot = got->contents + off;
  uint64_t at = got_address(t, xh->got_offset);
  bool dyn = _xol_elf_dynamic_symbol_p(h, info, false) ||
             (is_undef(h) && h->dynamic_symbol_index != -1 && p->dynamic_link);
  uint64_t idx = dyn ? static_cast<uint64_t>(h->dynamic_symbol_index) : 0;
  uint64_t S = elf_entry_address(h);
  uint8_t k = xh->got_kind;
  auto room = [&](uint64_t n) {
    if (off + n > got->size) {
      _xol_error_handler(_("GOT slot of `%s' does not fit .got"), elf_entry_name(h));
      xol_set_error(xol_error_bad_value);
      return false;
    }
    return true;
  };
  if (k & GOTK_NORMAL) {
    if (!room(8))
      return false;
    if (ifunc_local(info, h) && !xol_link_pic(info) && xh->plt_offset != -1) {
      put(slot, 8, plt_address(t, xh));
      return true;
    }
    if (ifunc_local(info, h)) {
      uint64_t resolver = S;
      put(slot, 8, resolver);
      asection *rsec = p->dynamic_link ? e->relgot_section : e->reliplt_section;
      return emit(out, rsec, at, 0, R_IRELATIVE, static_cast<int64_t>(resolver));
    }
    if (dyn) {
      put(slot, 8, 0);
      return emit(out, e->relgot_section, at, idx, R_GLOB_DAT, 0);
    }
    if (xh->plt_offset != -1 && !h->defined_regular)
      S = plt_address(t, xh);
    put(slot, 8, S);
    if (xol_link_pic(info) && !is_undef(h) && !is_absolute(h))
      return emit(out, e->relgot_section, at, 0, R_RELATIVE, static_cast<int64_t>(S));
    return true;
  }
  uint64_t dtp = dtpoff(e, S);
  if (k & GOTK_TLS_GD) {
    if (!room(16))
      return false;
    put(slot, 8, 0);
    put(slot + 8, 8, dyn ? 0 : dtp);
    if (!emit(out, e->relgot_section, at, idx, R_DTPMOD64, 0))
      return false;
    if (dyn && !emit(out, e->relgot_section, at + 8, idx, R_DTPOFF64, 0))
      return false;
    slot += 16;
    at += 16;
    off += 16;
  }
  if (k & GOTK_TLS_IE) {
    if (!room(8))
      return false;
    if (!p->dynamic_link) {
      put(slot, 8, static_cast<uint64_t>(tpoff(e, S)));
    } else {
      put(slot, 8, 0);
      if (!emit(out, e->relgot_section, at, idx, R_TPOFF64,
                dyn ? 0 : static_cast<int64_t>(dtp)))
        return false;
    }
  }
  if (k & GOTK_TLS_GDESC) {
    uint64_t dat = got_address(t, xh->tlsdesc_got_offset);
    if (!emit(out, e->relgot_section, dat, idx, R_TLSDESC, dyn ? 0 : static_cast<int64_t>(dtp)))
      return false;
  }
  return true;
}

}  // namespace

extern "C" bool elf_x86_64_finish_dynamic_symbol(xol *out, xol_link_context *info,
                                                 elf_link_entry *h, elf_host_sym *sym) {
  elf_x86_link_hash_table *t = elf_x86_hash_table(info);
  elf_x86_link_entry *xh = x86_entry(h);
  if (!sym)
    return true;
  if (xh->plt_offset != -1 && !h->defined_regular) {
    // Calls go through the PLT; a canonical entry also gives the address.
    sym->shndx = SHN_UNDEF;
    sym->value = (h->address_equality_needed && !xol_link_pic(info)) ? plt_address(t, xh) : 0;
  }
  if (!h->defined_regular && !elf_entry_is_defined(h))
    sym->shndx = SHN_UNDEF;
  return true;
}

extern "C" bool elf_x86_64_finish_dynamic_sections(xol *out, xol_link_context *info) {
  elf_x86_link_hash_table *t = elf_x86_hash_table(info);
  elf_link_hash_table *e = &t->elf;
  elf_link_private *p = elflink::private_of(e);
  x86_link_private *xp = xpriv(t);
  // .got.plt header: _DYNAMIC, then two words of the loader.
  if (e->gotplt_section && e->gotplt_section->contents && e->gotplt_section->size >= 24) {
    uint64_t dyn = p->dynamic ? out_addr(p->dynamic) : 0;
    put(e->gotplt_section->contents, 8, dyn);
  }
  if (e->plt_section && e->plt_section->contents && e->plt_section->size >= kPlt0) {
    uint8_t *c = e->plt_section->contents;
    uint64_t plt = out_addr(e->plt_section);
    uint64_t gotplt = out_addr(e->gotplt_section);
    memcpy(c, kPlt0Template, 16);
    put(c + 2, 4, gotplt + 8 - (plt + 6));
    put(c + 8, 4, gotplt + 16 - (plt + 12));
  }
  for (elf_x86_link_entry *xh : xp->plt_entries)
    if (!fill_plt_entry(out, info, xh))
      return false;
  for (elf_x86_link_entry *xh : xp->iplt_entries)
    if (!fill_plt_entry(out, info, xh))
      return false;
  for (elf_x86_link_entry *xh : xp->got_entries)
    if (!fill_got_entry(out, info, xh))
      return false;
  if (t->tls_ld_got_offset >= 0) {
    uint8_t *slot = e->got_section->contents + t->tls_ld_got_offset;
    if (!p->dynamic_link) {
      put(slot, 8, 1);
      put(slot + 8, 8, 0);
    } else {
      put(slot, 8, 0);
      put(slot + 8, 8, 0);
      if (!emit(out, e->relgot_section, got_address(t, t->tls_ld_got_offset), 0, R_DTPMOD64, 0))
        return false;
    }
  }
  for (elf_x86_link_entry *xh : xp->copies) {
    elf_link_entry *h = &xh->elf;
    if (!emit(out, e->relgot_section, elf_entry_address(h),
              static_cast<uint64_t>(h->dynamic_symbol_index), R_COPY, 0))
      return false;
  }
  return write_plt_unwind(out, info, t);
}
