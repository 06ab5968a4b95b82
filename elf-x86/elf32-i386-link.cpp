// The link hooks of the i386 back ends: the link table, the relocation scan
// with the TLS transitions and GOT32X relaxation, GOT, PLT and
// copy-relocation sizing, section relocation (REL: addends live in the
// contents) and the finishing of dynamic symbols and sections.
//
// Sizing and finishing agree by construction: every slot and dynamic
// relocation the finishing writes was counted by the sizing, and the
// appenders refuse to write past a section's size.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "elf-x86/elf32-i386-link.h"
#include "elflink/elf-link-private.h"

using namespace i386_code;
using namespace x86_link;
using elflink::align_up;

namespace {

constexpr uint64_t kPltEntry = 16;
constexpr uint64_t kPlt0 = 16;
constexpr uint8_t kFilled = 0x80;   // local kind byte: slots written
constexpr uint32_t kVxWorks = 3;     // os_flavour of the VxWorks vector

struct local_got {
  std::vector<uint8_t> kinds;
  std::vector<int64_t> offsets;
  std::vector<int64_t> desc_offsets;
};

struct i386_private {
  std::unordered_map<xol *, local_got> local;
  std::unordered_map<asection *, uint64_t> local_relative;
  std::vector<elf_x86_link_entry *> plt_entries;
  std::vector<elf_x86_link_entry *> iplt_entries;
  std::vector<elf_x86_link_entry *> got_entries;
  std::vector<elf_x86_link_entry *> copies;
  std::vector<elflink::copied_symbol> copied;   // with their library places
  // Local indirect functions, sized and finished like forced-local global
  // entries.
  x86_local_ifunc_table local_ifuncs;
  asection *vxworks_plt_relocs_sec = nullptr;   // VxWorks .rel.plt.unloaded
};

struct i386_link_table {
  elf_x86_link_hash_table x86;
  i386_private *ip;
};

i386_link_table *itab(xol_link_context *info) {
  return reinterpret_cast<i386_link_table *>(info->link_table);
}
i386_private *ipriv(xol_link_context *info) {
  i386_link_table *t = itab(info);
  if (!t->ip)
    t->ip = new i386_private();
  return t->ip;
}

unsigned r_type(uint64_t info) { return elf32_r_type(info); }
uint64_t r_sym(uint64_t info) { return elf32_r_sym(info); }

const char *howto_name(unsigned t) {
  const xol_reloc_howto *h = nullptr;
  for (unsigned i = 0; i < I386_HOWTO_COUNT; i++)
    if (i386_howto_table[i].type == t)
      h = &i386_howto_table[i];
  return h ? h->name : "R_386_unknown";
}

bool is_tls(unsigned t) {
  switch (t) {
    case R_TLS_IE: case R_TLS_GOTIE: case R_TLS_LE: case R_TLS_GD: case R_TLS_LDM:
    case R_TLS_LDO_32: case R_TLS_IE_32: case R_TLS_LE_32: case R_TLS_GOTDESC:
    case R_TLS_DESC_CALL:
      return true;
    default:
      return false;
  }
}

// The symbol gets its TLS offsets from the loader.
bool dyn_sym(xol_link_context *info, elf_link_entry *h) {
  if (!h)
    return false;
  elf_link_private *p = elflink::private_of(elf_hash_table(info));
  return _xol_elf_dynamic_symbol_p(h, info, false) ||
         (is_undef(h) && h->dynamic_symbol_index != -1 && p->dynamic_link);
}

// The TLS model a relocation uses in this output.  FROM_RELOC: called by
// the section relocation with the symbol's GOT kind K.
bool tls_transition(xol_link_context *info, const scan_input &si, asection *sec,
                    const uint8_t *c, const elf_host_rela *rel, const elf_host_rela *relend,
                    elf_link_entry *h, unsigned *type, bool from_reloc, uint8_t k) {
  unsigned from = *type;
  if (h && is_func(h))
    return true;
  bool exe = xol_link_executable(info);
  unsigned to = from;
  switch (from) {
    case R_TLS_GD: case R_TLS_GOTDESC: case R_TLS_DESC_CALL: case R_TLS_IE_32:
    case R_TLS_IE: case R_TLS_GOTIE:
      if (exe) {
        if (!h)
          to = R_TLS_LE_32;
        else if (from != R_TLS_IE && from != R_TLS_GOTIE)
          to = R_TLS_IE_32;
      }
      if (from_reloc) {
        unsigned nt = to;
        if (exe && h && !dyn_sym(info, h) && has_ie(k))
          nt = R_TLS_LE_32;
        else if ((nt == R_TLS_GD || nt == R_TLS_GOTDESC || nt == R_TLS_DESC_CALL) && has_ie(k))
          nt = k == K_IE_POS ? R_TLS_GOTIE : R_TLS_IE_32;
        bool test = nt != to && to == from;
        to = nt;
        if (!test) {
          *type = to;
          return true;
        }
      }
      break;
    case R_TLS_LDM:
      if (exe)
        to = R_TLS_LE_32;
      break;
    default:
      return true;
  }
  if (to == from)
    return true;
  tls_call call;
  bool ok = c && tls_sequence_ok(from, c, sec->size, rel->offset, &call);
  if (ok && (from == R_TLS_GD || from == R_TLS_LDM)) {
    const elf_host_rela *next = rel + 1;
    ok = next < relend;
    if (ok) {
      elf_link_entry *nh = global_of(si, r_sym(next->info));
      unsigned nt = r_type(next->info);
      ok = nh && x86_entry(nh)->is_tls_get_addr &&
           (call == tls_call::indirect ? (nt == R_GOT32X || nt == R_GOT32)
                                       : (nt == R_PC32 || nt == R_PLT32));
    }
  }
  if (!ok) {
    _xol_error_handler(
        _("%pB: TLS transition from %s to %s against `%s' at %#lx in section `%pA' failed"),
        si.in, howto_name(from), howto_name(to), h ? elf_entry_name(h) : "*local*",
        static_cast<unsigned long>(rel->offset), sec);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  *type = to;
  return true;
}

// Whether a GOT32X load at the relocation may skip its GOT slot, and how.
struct relax_plan {
  bool branch_ok = false, load_ok = false, force_32 = false;
  got32x_facts f;
};

bool plan_got32x(xol_link_context *info, const uint8_t *c, uint64_t size, uint64_t o,
                 elf_link_entry *h, const elf_host_sym *lsym, relax_plan *rp) {
  if (!c || o < 2 || o > size || size - o < 4)
    return false;
  if (c[o] | c[o + 1] | c[o + 2] | c[o + 3])
    return false;
  bool pic = xol_link_pic(info);
  rp->f.pic = pic;
  uint8_t opcode = c[o - 2];
  if (!h) {
    if (!lsym || lsym->shndx == SHN_UNDEF || ELF_ST_TYPE(lsym->info) == STT_GNU_IFUNC)
      return false;
    rp->f.local_ref = true;
    rp->f.absolute = lsym->shndx == SHN_HOST_ABS;
    rp->branch_ok = opcode == 0xff;
    rp->load_ok = opcode != 0xff;
    return true;
  }
  if (h->elf_type == STT_GNU_IFUNC)
    return false;
  bool lref = refs_local(info, h);
  rp->f.local_ref = lref;
  rp->f.absolute = is_absolute(h);
  rp->f.tls_get_addr = x86_entry(h)->is_tls_get_addr;
  if (is_undef(h)) {
    if (h->root.kind == link_hash_weak_undefined && lref && !pic) {
      rp->branch_ok = opcode == 0xff;
      rp->load_ok = opcode != 0xff;
      rp->force_32 = true;
      return true;
    }
    return false;
  }
  if (opcode == 0xff) {
    rp->branch_ok = lref;
    return lref;
  }
  if (strcmp(elf_entry_name(h), "_DYNAMIC") == 0)
    return false;
  rp->load_ok = lref;
  return lref;
}

}  // namespace

/* ------------------------------------------------------------------ */
/* Link table.                                                          */

namespace {

xol_hash_node *i386_newfunc(xol_hash_node *entry, xol_hash_table *table, const char *name) {
  entry = _xol_x86_elf_link_hash_newfunc(entry, table, name);
  if (entry) {
    elf_x86_link_entry *e = reinterpret_cast<elf_x86_link_entry *>(entry);
    // Also the versioned name a library defines it under.
    e->is_tls_get_addr = name && strncmp(name, "___tls_get_addr", 15) == 0 &&
                         (name[15] == 0 || name[15] == '@');
  }
  return entry;
}

void i386_table_free(xol *out) {
  if (!out->linker_output || !out->link_next)
    return;
  i386_link_table *t = static_cast<i386_link_table *>(out->link_next);
  delete t->ip;
  t->ip = nullptr;
  _xol_elf_link_hash_table_free(out);
}

}  // namespace

extern "C" xol_link_hash_table *elf_i386_link_hash_table_create(xol *out) {
  i386_link_table *t = static_cast<i386_link_table *>(xol_zmalloc(sizeof(i386_link_table)));
  if (!t)
    return nullptr;
  if (!_xol_elf_link_hash_table_init(&t->x86.elf, out, i386_newfunc,
                                     sizeof(elf_x86_link_entry), I386_ELF_DATA)) {
    free(t);
    return nullptr;
  }
  t->x86.x86_kind = I386_ELF_DATA;
  t->x86.elf.root.free_hook = i386_table_free;
  t->x86.got_entry_size = 4;
  t->x86.plt_entry_size = kPltEntry;
  t->x86.plt0_size = kPlt0;
  t->x86.tls_ld_got_offset = -1;
  t->x86.interpreter = "/usr/lib/libc.so.1";
  return &t->x86.elf.root;
}

/* ------------------------------------------------------------------ */
/* Relocation scan.                                                     */

extern "C" bool elf_i386_check_relocs(xol *input, xol_link_context *info, asection *sec,
                                      const elf_host_rela *relocs) {
  if (!is_elf_hash_table(info->link_table) ||
      elf_x86_hash_table(info)->x86_kind != I386_ELF_DATA) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  elf_x86_link_hash_table *t = elf_x86_hash_table(info);
  i386_private *ip = ipriv(info);
  scan_input si = input_of(input);
  unsigned char *contents = nullptr;
  bool own = false;
  if (sec->flags & SF_HAS_CONTENTS) {
    if (sec->contents)
      contents = sec->contents;
    else if (!xol_malloc_and_get_section(input, sec, &contents))
      return false;
    else
      own = true;
  }
  bool pic = xol_link_pic(info);
  bool exe = xol_link_executable(info);
  bool alloc = (sec->flags & SF_ALLOC) != 0;
  bool code = (sec->flags & SF_CODE) != 0;
  bool ok = true;
  const elf_host_rela *relend = relocs + sec->reloc_count;
  elf_reloc_sym_cache *cache = &t->elf.local_sym_cache;
  auto fail = [&](const char *fmt, const char *what) {
    _xol_error_handler(fmt, input, what);
    xol_set_error(xol_error_bad_value);
    ok = false;
  };
  for (const elf_host_rela *rel = relocs; rel < relend && ok; rel++) {
    unsigned type = r_type(rel->info);
    uint64_t sym = r_sym(rel->info);
    // A symbol of the global part must have its link entry (a local symbol
    // there has none).
    if ((sym >= si.nsyms && sym != 0) ||
        (sym >= si.nlocal && !global_of(si, sym))) {
      _xol_error_handler(_("%pB: bad symbol index: %d"), input, static_cast<int>(sym));
      xol_set_error(xol_error_bad_value);
      ok = false;
      break;
    }
    elf_link_entry *h = global_of(si, sym);
    elf_host_sym *lsym = nullptr;
    if (!h && sym != 0) {
      lsym = xol_sym_from_r_symndx(cache, input, sym);
      if (!lsym) {
        ok = false;
        break;
      }
      // A local indirect function is called and addressed through a PLT
      // entry and GOT slot of its own, as a global one resolved here is.
      asection *lsec = nullptr;
      if (lsym->shndx != SHN_UNDEF && lsym->shndx < SHN_HOST_LORESERVE)
        lsec = xol_section_from_elf_index(input, lsym->shndx);
      if (ELF_ST_TYPE(lsym->info) == STT_GNU_IFUNC && alloc && lsec) {
        h = x86_link::local_ifunc_entry(&ip->local_ifuncs, input, si.symtab, sym, lsym, lsec,
                                        true);
        if (!h) {
          ok = false;
          break;
        }
        lsym = nullptr;
      }
    }
    elf_x86_link_entry *xh = h ? x86_entry(h) : nullptr;
    if (h)
      h->referenced_regular = 1;
    const char *name = h ? elf_entry_name(h) : "*local*";
    if (is_tls(type) && type != R_TLS_LDM && type != R_TLS_LDO_32 && h &&
        elf_entry_is_defined(h) && h->elf_type != STT_TLS && h->elf_type != STT_NOTYPE) {
      _xol_error_handler(_("%pB: TLS relocation %s against non-TLS symbol `%s'"), input,
                         howto_name(type), name);
      xol_set_error(xol_error_bad_value);
      ok = false;
      break;
    }
    if (type == R_GOT32X && alloc) {
      relax_plan rp;
      if (plan_got32x(info, contents, sec->size, rel->offset, h, lsym, &rp)) {
        bool baseless = (contents[rel->offset - 1] & 0xc7) == 0x05;
        if (baseless && pic) {
          fail(_("%pB: direct GOT relocation R_386_GOT32X against `%s' without base "
                 "register can not be used when making a shared object"),
               name);
          break;
        }
        if (rp.branch_ok || rp.load_ok) {
          bool to32 = !pic || baseless || rp.force_32;
          if (rp.branch_ok || contents[rel->offset - 2] == 0x8b || to32) {
            t->needs_got_base = true;
            continue;
          }
        }
      }
    }
    uint8_t kind = K_NONE;
    if (!tls_transition(info, si, sec, contents, rel, relend, h, &type, false, 0)) {
      ok = false;
      break;
    }
    auto want_got = [&](uint8_t k) {
      uint8_t *slot;
      if (xh) {
        xh->got_refs = 1;
        xh->has_got_ref = 1;
        slot = &xh->got_kind;
      } else {
        local_got &lg = ip->local[input];
        if (lg.kinds.size() < si.nlocal) {
          lg.kinds.resize(si.nlocal, 0);
          lg.offsets.resize(si.nlocal, -1);
          lg.desc_offsets.resize(si.nlocal, -1);
        }
        if (sym >= lg.kinds.size())
          return true;
        slot = &lg.kinds[sym];
      }
      uint8_t o = *slot;
      bool o_gd = o == K_GD || o == K_GDESC || o == K_GD_GDESC;
      bool k_gd = k == K_GD || k == K_GDESC;
      if (has_ie(o) && has_ie(k))
        k |= o;
      else if (o == k || o == K_NONE)
        ;
      else if (o_gd && has_ie(k))
        ;
      else if (has_ie(o) && k_gd)
        k = o;
      else if (o_gd && k_gd)
        k |= o;
      else {
        _xol_error_handler(_("%pB: `%s' accessed both as normal and thread local symbol"),
                           input, name);
        xol_set_error(xol_error_bad_value);
        return false;
      }
      *slot = k;
      t->needs_got_base = true;
      return true;
    };
    (void)kind;
    switch (type) {
      case R_GOT32:
      case R_GOT32X:
        ok = want_got(K_NORMAL);
        break;
      case R_TLS_GD:
        ok = want_got(K_GD);
        break;
      case R_TLS_GOTDESC:
      case R_TLS_DESC_CALL:
        ok = want_got(K_GDESC);
        break;
      case R_TLS_IE:
      case R_TLS_GOTIE:
        if (!exe)
          t->has_static_tls = true;
        // The operand of R_386_TLS_IE is the slot's address: relative in
        // a shared object.
        if (!exe && type == R_TLS_IE && alloc)
          ip->local_relative[sec]++;
        ok = want_got(K_IE_POS);
        break;
      case R_TLS_IE_32:
        if (!exe)
          t->has_static_tls = true;
        ok = want_got(r_type(rel->info) == R_TLS_IE_32 ? K_IE_NEG : K_IE);
        break;
      case R_GOTOFF:
      case R_GOTPC:
        t->needs_got_base = true;
        break;
      case R_TLS_LDM:
        t->tls_ld_refs = 1;
        t->needs_got_base = true;
        break;
      case R_PLT32:
        if (h) {
          xh->plt_refs = 1;
          h->needs_plt_entry = 1;
        }
        break;
      case R_TLS_LE:
      case R_TLS_LE_32:
        if (!exe) {
          t->has_static_tls = true;
          if (h)
            add_dyn_reloc(h, sec, false);
          else
            ip->local_relative[sec]++;
        }
        break;
      case R_32:
      case R_PC32:
      case R_16:
      case R_PC16:
      case R_8:
      case R_PC8: {
        bool pc = type == R_PC32 || type == R_PC16 || type == R_PC8;
        if (h) {
          xh->has_non_got_ref = 1;
          h->non_got_reference = 1;
          if (!pc && alloc)
            h->address_equality_needed = 1;
          if (is_func(h) && exe && h->defined_dynamic && !h->defined_regular) {
            xh->plt_refs = 1;
            h->needs_plt_entry = 1;
          }
          if (h->elf_type == STT_GNU_IFUNC) {
            if (pc && code && pic) {
              fail(_("%pB: unsupported non-PIC call to IFUNC `%s'"), name);
              break;
            }
            xh->plt_refs = 1;
            h->needs_plt_entry = 1;
          }
          if (!alloc)
            break;
          if (pic || (h->defined_dynamic && !h->defined_regular) || is_undef(h))
            add_dyn_reloc(h, sec, pc);
        } else if (alloc && pic && !pc && type == R_32) {
          if (lsym && lsym->shndx == SHN_HOST_ABS)
            break;
          ip->local_relative[sec]++;
        }
        break;
      }
      case R_TLS_LDO_32:
      case R_SIZE32:
      case R_NONE:
      case R_GNU_VTINHERIT:
      case R_GNU_VTENTRY:
        break;
      default:
        _xol_error_handler(_("%pB: unsupported relocation type %#x in section `%pA'"), input,
                           type, sec);
        xol_set_error(xol_error_bad_value);
        ok = false;
        break;
    }
  }
  if (own)
    free(contents);
  return ok;
}

/* ------------------------------------------------------------------ */
/* Sizing.                                                              */

namespace {

constexpr uint64_t kRel = 8;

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
    if ((!p->sec->out_section && !(p->sec->flags & SF_ALLOC)) || xh->needs_copy ||
        (h->address_equality_needed && xh->plt_offset != -1 && !h->defined_regular && !pic)) {
      // not loaded, a copy, or the PLT entry stands for the function
    } else if (is_undef(h) && h->root.kind == link_hash_weak_undefined && !pic) {
      // An undefined weak symbol of position-dependent code is 0.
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

// GOT bytes and dynamic relocations of kind K; IDX: the symbol's TLS
// offsets come from the loader.
void got_need(uint8_t k, bool dynamic, bool shared, bool dyn, uint64_t *bytes,
              uint64_t *relocs) {
  *bytes = 0;
  *relocs = 0;
  bool tls_rel = dynamic && (shared || dyn);
  if (k == K_NORMAL) {
    *bytes = 4;
    return;
  }
  if (has_ie(k)) {
    *bytes = k == K_IE_BOTH ? 8 : 4;
    *relocs = tls_rel ? *bytes / 4 : 0;
    return;
  }
  if (k & K_GD) {
    *bytes += 8;
    *relocs += tls_rel ? (dyn ? 2 : 1) : 0;
  }
  if (k & K_GDESC) {
    *bytes += 8;
    *relocs += tls_rel ? 1 : 0;
  }
}

struct alloc_state {
  xol_link_context *info;
  elf_x86_link_hash_table *t;
  i386_private *ip;
  bool dynamic;
};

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
  bool shared = !exe;
  bool local_ifunc = ifunc_local(info, h);

  if (st->dynamic && exe && h->defined_dynamic && !h->defined_regular &&
      elf_entry_is_defined(h) && xh->has_non_got_ref && !is_func(h) &&
      !info->no_copy_relocs && h->elf_type != STT_TLS) {
    size_copy(st->info, t, xh, &st->ip->copied, &st->ip->copies);
  }

  size_plt_entry(info, t, xh, st->dynamic, local_ifunc, kPlt0, kPltEntry, 4,
                 &st->ip->plt_entries, &st->ip->iplt_entries);

  if (xh->got_refs > 0 && xh->got_kind != K_NONE) {
    uint8_t k = xh->got_kind;
    bool dyn = dyn_sym(info, h);
    xh->got_offset = static_cast<int64_t>(t->got_size);
    if (k == K_NORMAL) {
      t->got_size += 4;
      // Position-dependent output: the slot of an indirect function with a
      // PLT entry holds that entry's address, equal to the function's
      // address everywhere else; no relocation.
      if (local_ifunc && !pic && xh->plt_offset != -1)
        ;
      else if (local_ifunc)
        (st->dynamic ? t->reldyn_count : t->reliplt_count)++;
      else if (dyn || (pic && !is_undef(h) && !is_absolute(h)))
        t->reldyn_count++;
    } else {
      uint64_t bytes, relocs;
      got_need(k, st->dynamic, shared, dyn, &bytes, &relocs);
      if (k & K_GDESC)
        xh->tlsdesc_got_offset = static_cast<int64_t>(t->got_size + ((k & K_GD) ? 8 : 0));
      t->got_size += bytes;
      t->reldyn_count += relocs;
    }
    h->got_slot = xh->got_offset;
    st->ip->got_entries.push_back(xh);
  } else {
    h->got_slot = -1;
  }
  if (st->dynamic)
    t->reldyn_count += dynrel_count(info, h);
  return true;
}

}  // namespace

extern "C" bool elf_i386_adjust_dynamic_symbol(xol_link_context *, elf_link_entry *h) {
  h->dynamic_fixed = 1;
  return true;
}

extern "C" bool elf_i386_size_dynamic_sections(xol *out, xol_link_context *info) {
  if (!is_elf_hash_table(info->link_table))
    return false;
  elf_x86_link_hash_table *t = elf_x86_hash_table(info);
  if (t->x86_kind != I386_ELF_DATA) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  elf_link_private *p = elflink::private_of(&t->elf);
  i386_private *ip = ipriv(info);
  bool dynamic = p->dynamic_link;
  bool shared = !xol_link_executable(info);
  if (!make_sections(info, dynamic, false, 2))
    return false;
  t->gotplt_size = dynamic ? 12 : 0;
  alloc_state st{info, t, ip, dynamic};
  xol_link_hash_traverse(&t->elf.root, alloc_entry, &st);
  for (elf_x86_link_entry *xh : ip->local_ifuncs.order)
    alloc_entry(&xh->elf.root, &st);
  if (!elflink::redirect_copy_aliases(info, ip->copied))
    return false;

  for (auto &[in, lg] : ip->local) {
    for (size_t i = 0; i < lg.kinds.size(); i++) {
      uint8_t k = lg.kinds[i];
      if (!k)
        continue;
      lg.offsets[i] = static_cast<int64_t>(t->got_size);
      if (k == K_NORMAL) {
        t->got_size += 4;
        if (xol_link_pic(info))
          t->reldyn_count++;
        continue;
      }
      uint64_t bytes, relocs;
      got_need(k, dynamic, shared, false, &bytes, &relocs);
      if (k & K_GDESC)
        lg.desc_offsets[i] = static_cast<int64_t>(t->got_size + ((k & K_GD) ? 8 : 0));
      t->got_size += bytes;
      t->reldyn_count += relocs;
    }
  }
  if (xol_link_pic(info))
    for (auto &[sec, n] : ip->local_relative)
      t->reldyn_count += n;
  if (t->tls_ld_refs) {
    t->tls_ld_got_offset = static_cast<int64_t>(t->got_size);
    t->got_size += 8;
    if (dynamic)
      t->reldyn_count++;
  }
  if (!dynamic && t->needs_got_base && t->gotplt_size == 0)
    t->gotplt_size = 12;

  elf_link_hash_table *e = &t->elf;
  auto set = set_section_size;
  set(e->got_section, t->got_size);
  set(e->gotplt_section, t->gotplt_size);
  set(e->iplt_section, t->iplt_size);
  set(e->igotplt_section, t->igotplt_size);
  set(e->reliplt_section, t->reliplt_count * kRel);
  if (dynamic) {
    set(e->plt_section, t->plt_size);
    set(e->relplt_section, t->relplt_count * kRel);
    set(e->relgot_section, t->reldyn_count * kRel);
    set(e->dynbss_section, t->dynbss_size);
    // Copies are relocated through the one dynamic relocation section.
    set(e->relbss_section, 0);
    set(e->reldynrelro_section, 0);
    set(e->dynrelro_section, t->dynrelro_size);
    e->pltgot_tag_required = 1;
    e->jmprel_tags_required = t->relplt_count != 0;
    e->has_dynamic_relocs = t->reldyn_count != 0;
  }
  if (t->gotplt_size != 0 || t->needs_got_base) {
    elf_link_entry *g =
        _xol_elf_define_linkage_sym(out, info, e->gotplt_section, "_GLOBAL_OFFSET_TABLE_");
    if (!g)
      return false;
    e->got_symbol = g;
  }
  if (!drop_ibt_mark_without_ibt_plt(info, (dynamic && t->plt_size) || t->iplt_size))
    return false;
  if (t->has_static_tls)
    info->dt_flags_value |= 0x10;
  if (dynamic && get_elf_backend_data(out)->os_flavour == kVxWorks) {
    // The loader relocates a position-dependent PLT from two unloaded
    // records per entry and two for PLT0, against both linkage symbols.
    if (!e->plt_symbol) {
      e->plt_symbol =
          _xol_elf_define_linkage_sym(out, info, e->plt_section, "_PROCEDURE_LINKAGE_TABLE_");
      if (!e->plt_symbol)
        return false;
    }
    if (!ip->vxworks_plt_relocs_sec &&
        !elf_vxworks_create_dynamic_sections(e->dynamic_owner, info,
                                             &ip->vxworks_plt_relocs_sec))
      return false;
    if (ip->vxworks_plt_relocs_sec)
      set(ip->vxworks_plt_relocs_sec,
          ip->plt_entries.empty() ? 0 : (2 + 2 * ip->plt_entries.size()) * kRel);
  }
  if (dynamic)
    return _xol_elf_maybe_vxworks_add_dynamic_tags(out, info, t->reldyn_count != 0);
  return true;
}

/* ------------------------------------------------------------------ */
/* Section relocation.                                                  */

namespace {

int64_t get_addend(const uint8_t *p, unsigned size) {
  switch (size) {
    case 1: return static_cast<int8_t>(p[0]);
    case 2: return static_cast<int16_t>(p[0] | (p[1] << 8));
    case 4: return static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16) |
                                        (static_cast<uint32_t>(p[3]) << 24));
    default: return 0;
  }
}

uint64_t tls_end(elf_link_hash_table *e) {
  asection *tls = e->tls_section;
  if (!tls)
    return 0;
  return tls->vma + align_up(e->tls_segment_size, uint64_t(1) << tls->align_power);
}

// Offset of ADDR below the thread pointer.
uint32_t tpoff(elf_link_hash_table *e, uint64_t addr) {
  return e->tls_section ? static_cast<uint32_t>(tls_end(e) - addr) : 0;
}

uint32_t dtpoff(elf_link_hash_table *e, uint64_t addr) {
  return static_cast<uint32_t>(e->tls_section ? addr - e->tls_section->vma : addr);
}

bool emit(xol *out, asection *rsec, uint64_t offset, uint64_t sym, unsigned type) {
  elf_host_rela r{offset, elf32_r_info(sym, type), 0};
  return elf_append_rel(out, rsec, &r);
}

uint64_t got_base(elf_x86_link_hash_table *t) {
  if (t->elf.gotplt_section && t->elf.gotplt_section->size)
    return out_addr(t->elf.gotplt_section);
  return out_addr(t->elf.got_section);
}

unsigned field_size(unsigned type) {
  switch (type) {
    case R_16: case R_PC16: return 2;
    case R_8: case R_PC8: return 1;
    case R_NONE: case R_TLS_DESC_CALL: case R_GNU_VTINHERIT: case R_GNU_VTENTRY: return 0;
    default: return 4;
  }
}

bool fits(unsigned type, int64_t v) {
  switch (type) {
    case R_16: return v >= -0x8000 && v <= 0xffff;
    case R_PC16: return v >= -0x8000 && v <= 0x7fff;
    case R_8: return v >= -0x80 && v <= 0xff;
    case R_PC8: return v >= -0x80 && v <= 0x7f;
    default: return true;
  }
}

// Writes the TLS slots of a symbol (entry XH or local kind byte K) once.
bool fill_tls_slots(xol *out, xol_link_context *info, uint8_t k, int64_t goff, int64_t doff,
                    uint64_t idx, uint64_t S) {
  elf_x86_link_hash_table *t = elf_x86_hash_table(info);
  elf_link_hash_table *e = &t->elf;
  elf_link_private *p = elflink::private_of(e);
  asection *got = e->got_section;
  bool dynamic = p->dynamic_link;
  bool tls_rel = dynamic && (!xol_link_executable(info) || idx != 0);
  uint64_t bytes, relocs;
  got_need(k, dynamic, !xol_link_executable(info), idx != 0, &bytes, &relocs);
  if (!got || !got->contents || goff < 0 || static_cast<uint64_t>(goff) + bytes > got->size) {
    _xol_error_handler(_("TLS GOT slots do not fit .got"));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  uint8_t *slot = got->contents + goff;
  uint64_t at = got_address(t, goff);
  uint32_t dtp = dtpoff(e, S);
  uint32_t neg = tpoff(e, S);
  if (has_ie(k)) {
    if (k != K_IE_POS) {
      put(slot, 4, idx ? 0 : (tls_rel ? -static_cast<uint64_t>(dtp) : neg));
      if (tls_rel && !emit(out, e->relgot_section, at, idx, R_TLS_TPOFF32))
        return false;
      slot += 4;
      at += 4;
    }
    if (k == K_IE_POS || k == K_IE_BOTH) {
      put(slot, 4, idx ? 0 : (tls_rel ? dtp : -static_cast<uint64_t>(neg)));
      if (tls_rel && !emit(out, e->relgot_section, at, idx, R_TLS_TPOFF))
        return false;
    }
    return true;
  }
  if (k & K_GD) {
    put(slot, 4, 0);
    put(slot + 4, 4, idx ? 0 : dtp);
    if (tls_rel && !emit(out, e->relgot_section, at, idx, R_TLS_DTPMOD32))
      return false;
    if (tls_rel && idx && !emit(out, e->relgot_section, at + 4, idx, R_TLS_DTPOFF32))
      return false;
    if (!dynamic)
      put(slot, 4, 1);
  }
  if (k & K_GDESC) {
    uint8_t *d = got->contents + doff;
    put(d, 4, 0);
    put(d + 4, 4, idx ? 0 : dtp);
    if (tls_rel && !emit(out, e->relgot_section, got_address(t, doff), idx, R_TLS_DESC))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int elf_i386_relocate_section(xol *out, xol_link_context *info, xol *input,
                                         asection *sec, unsigned char *contents,
                                         elf_host_rela *relocs, elf_host_sym *local_syms,
                                         asection **local_sections) {
  if (!is_elf_hash_table(info->link_table) ||
      elf_x86_hash_table(info)->x86_kind != I386_ELF_DATA) {
    xol_set_error(xol_error_invalid_operation);
    return 0;
  }
  elf_x86_link_hash_table *t = elf_x86_hash_table(info);
  elf_link_hash_table *e = &t->elf;
  i386_private *ip = ipriv(info);
  elf_link_private *p = elflink::private_of(e);
  scan_input si = input_of(input);
  bool pic = xol_link_pic(info);
  bool exe = xol_link_executable(info);
  bool alloc = (sec->flags & SF_ALLOC) != 0;
  bool code = (sec->flags & SF_CODE) != 0;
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
  local_got *lg = nullptr;
  auto it = ip->local.find(input);
  if (it != ip->local.end())
    lg = &it->second;
  auto corrupt = [&](uint64_t off) {
    _xol_error_handler(_("%pB: corrupt code sequence at %#lx in section `%pA'"), input,
                       static_cast<unsigned long>(off), sec);
    xol_set_error(xol_error_bad_value);
    return 0;
  };

  if (xol_link_relocatable(info)) {
    // Relocatable output leaves every field alone, except that a reference
    // through a section symbol moves with its section inside the output
    // section: the addend held in the field grows by its output offset.
    for (elf_host_rela *rel = relocs; rel < relend; rel++) {
      uint64_t sym = r_sym(rel->info);
      if (sym == 0 || sym >= si.nlocal || !local_sections[sym] ||
          xol_is_abs_section(local_sections[sym]) ||
          ELF_ST_TYPE(local_syms[sym].info) != STT_SECTION)
        continue;
      unsigned fsize = field_size(r_type(rel->info));
      uint64_t off = rel->offset;
      if (fsize == 0)
        continue;
      if (off > size || fsize > size - off) {
        _xol_error_handler(_("%pB: relocation offset %#lx past the end of section `%pA'"),
                           input, static_cast<unsigned long>(off), sec);
        xol_set_error(xol_error_bad_value);
        return 0;
      }
      uint8_t *loc = contents + off;
      put(loc, fsize, static_cast<uint64_t>(get_addend(loc, fsize)) +
                          local_sections[sym]->out_offset);
    }
    return 1;
  }

  for (elf_host_rela *rel = relocs; rel < relend; rel++) {
    unsigned type = r_type(rel->info);
    uint64_t sym = r_sym(rel->info);
    uint64_t off = rel->offset;
    if (type == R_NONE || type == R_GNU_VTINHERIT || type == R_GNU_VTENTRY)
      continue;
    unsigned fsize = field_size(type);
    if (off > size || fsize > size - off) {
      _xol_error_handler(_("%pB: relocation offset %#lx past the end of section `%pA'"),
                         input, static_cast<unsigned long>(off), sec);
      xol_set_error(xol_error_bad_value);
      return 0;
    }
    if (sym >= si.nsyms && sym != 0) {
      xol_set_error(xol_error_bad_value);
      return 0;
    }
    uint8_t *loc = contents + off;
    int64_t A = get_addend(loc, fsize);
    elf_link_entry *h = global_of(si, sym);
    elf_host_sym *lsym = (!h && sym != 0 && sym < si.nlocal) ? &local_syms[sym] : nullptr;
    asection *lsec = lsym ? local_sections[sym] : nullptr;
    if (lsym && ELF_ST_TYPE(lsym->info) == STT_GNU_IFUNC && alloc) {
      h = sized_local_ifunc(&ip->local_ifuncs, si, sym, lsym, lsec, sec);
      if (!h)
        return 0;
      lsym = nullptr;
      lsec = nullptr;
    }
    elf_x86_link_entry *xh = h ? x86_entry(h) : nullptr;
    const char *name = h ? elf_entry_name(h) : (lsec ? lsec->name : "*local*");

    uint64_t S = 0;
    bool discarded = false;
    if (h) {
      if (elf_entry_is_defined(h)) {
        S = elf_entry_address(h);
        if (dropped(h->root.u.def.section))
          discarded = true;
      } else if (h->root.kind == link_hash_undefined && !pic &&
                 !(p->dynamic_link && h->dynamic_symbol_index != -1)) {
        if (alloc && info->callback_table && info->callback_table->undefined_symbol)
          info->callback_table->undefined_symbol(info, name, input, sec, off,
                                                 info->unresolved_as_warnings == 0);
        if (alloc && info->unresolved_as_warnings == 0) {
          xol_set_error(xol_error_bad_value);
          return 0;
        }
      }
      if (xh->plt_offset != -1 && (xh->plt_is_iplt || ifunc_local(info, h) ||
                                  (!h->defined_regular && h->address_equality_needed && !pic)))
        S = plt_address(t, xh);
    } else if (lsym) {
      if (lsym->shndx == SHN_HOST_ABS) {
        S = lsym->value;
      } else if (lsec) {
        if (dropped(lsec))
          discarded = true;
        else
          S = out_addr(lsec) + lsym->value;
      }
    }
    if (discarded) {
      if (fsize) {
        memset(loc, 0, fsize);
        if (ranges)
          loc[0] = 1;
      }
      continue;
    }
    uint64_t P = sec_addr + off;
    unsigned orig = type;
    int64_t value = 0;
    bool apply = true;

    if (type == R_GOT32X && alloc) {
      relax_plan rp;
      if (plan_got32x(info, contents, size, off, h, lsym, &rp)) {
        bool baseless = (contents[off - 1] & 0xc7) == 0x05;
        if (baseless && pic) {
          _xol_error_handler(_("%pB: direct GOT relocation R_386_GOT32X against `%s' without "
                               "base register can not be used when making a shared object"),
                             input, name);
          xol_set_error(xol_error_bad_value);
          return 0;
        }
        rp.f.call_nop = 0x67;
        uint64_t noff = off;
        unsigned nt = relax_got32x(contents, size, &noff, rp.f, rp.branch_ok, rp.load_ok,
                                   rp.force_32);
        if (nt) {
          rel->offset = noff;
          rel->info = elf32_r_info(sym, nt);
          uint8_t *nloc = contents + noff;
          int64_t na = get_addend(nloc, 4);
          if (nt == R_PC32)
            value = static_cast<int64_t>(S + na - (sec_addr + noff));
          else if (nt == R_GOTOFF)
            value = static_cast<int64_t>(S + na - got_base(t));
          else
            value = static_cast<int64_t>(S + na);
          put(nloc, 4, static_cast<uint64_t>(value));
          continue;
        }
      }
    }

    uint8_t kind = 0;
    int64_t goff = -1, doff = -1;
    if (h) {
      kind = xh->got_kind;
      goff = xh->got_offset;
      doff = xh->tlsdesc_got_offset;
    } else if (lg && sym < lg->kinds.size()) {
      kind = lg->kinds[sym] & ~kFilled;
      goff = lg->offsets[sym];
      doff = lg->desc_offsets[sym];
    }
    if (kind == K_IE)
      kind = K_IE_NEG;
    if (is_tls(type) &&
        !tls_transition(info, si, sec, contents, rel, relend, h, &type, true, kind))
      return 0;

    switch (type) {
      case R_32:
      case R_16:
      case R_8: {
        value = static_cast<int64_t>(S) + A;
        if (type != R_32 || !alloc || !p->dynamic_link)
          break;
        bool canonical_plt = h && xh->plt_offset != -1 && !h->defined_regular &&
                             h->address_equality_needed && !pic;
        if (canonical_plt)
          break;
        if (h && is_undef(h) && h->root.kind == link_hash_weak_undefined && !pic)
          break;
        if (h && !refs_local(info, h) && !(is_undef(h) && h->dynamic_symbol_index == -1)) {
          if (!emit(out, e->relgot_section, P, h->dynamic_symbol_index, R_32))
            return 0;
          apply = false;   // the field keeps the addend
        } else if (pic && !(h && (is_undef(h) || is_absolute(h))) &&
                   !(lsym && lsym->shndx == SHN_HOST_ABS)) {
          if (!emit(out, e->relgot_section, P, 0, R_RELATIVE))
            return 0;
        }
        break;
      }
      case R_PC32:
      case R_PC16:
      case R_PC8:
        if (h && alloc && pic && !refs_local(info, h) && !is_undef(h) && p->dynamic_link &&
            xh->plt_offset == -1) {
          if (!emit(out, e->relgot_section, P, h->dynamic_symbol_index, type))
            return 0;
          apply = false;
          break;
        }
        if (h && xh->plt_offset != -1 && !refs_local(info, h))
          S = plt_address(t, xh);
        value = static_cast<int64_t>(S + A - P);
        break;
      case R_PLT32:
        if (h && xh->plt_offset != -1)
          S = plt_address(t, xh);
        value = static_cast<int64_t>(S + A - P);
        break;
      case R_SIZE32:
        value = static_cast<int64_t>((h ? h->symbol_size : (lsym ? lsym->size : 0)) + A);
        break;
      case R_GOTPC:
        value = static_cast<int64_t>(got_base(t) + A - P);
        break;
      case R_GOTOFF:
        if (h && !exe && !refs_local(info, h) && !h->defined_regular) {
          _xol_error_handler(_("%pB: relocation R_386_GOTOFF against undefined symbol `%s' "
                               "can not be used when making a shared object"),
                             input, name);
          xol_set_error(xol_error_bad_value);
          return 0;
        }
        value = static_cast<int64_t>(S + A - got_base(t));
        break;
      case R_GOT32:
      case R_GOT32X: {
        if (goff < 0) {
          _xol_error_handler(_("%pB: no GOT slot for `%s' (sizing and relocation disagree)"),
                             input, name);
          xol_set_error(xol_error_bad_value);
          return 0;
        }
        uint64_t G = got_address(t, goff);
        if (!h && lg && !(lg->kinds[sym] & kFilled)) {
          lg->kinds[sym] |= kFilled;
          if (static_cast<uint64_t>(goff) + 4 > e->got_section->size)
            return corrupt(off);
          put(e->got_section->contents + goff, 4, S);
          if (pic && !(lsym && lsym->shndx == SHN_HOST_ABS) &&
              !emit(out, e->relgot_section, G, 0, R_RELATIVE))
            return 0;
        }
        bool baseless = off >= 2 && (contents[off - 1] & 0xc7) == 0x05 && contents[off - 2] != 0x8d;
        if (baseless && pic) {
          _xol_error_handler(_("%pB: direct GOT relocation %s against `%s' without base "
                               "register can not be used when making a shared object"),
                             input, howto_name(type), name);
          xol_set_error(xol_error_bad_value);
          return 0;
        }
        value = static_cast<int64_t>(baseless ? G + A : G - got_base(t) + A);
        break;
      }
      case R_TLS_LDO_32:
        if (!exe || !code)
          value = static_cast<int64_t>(dtpoff(e, S) + A);
        else
          value = static_cast<int64_t>(S + A - tls_end(e));
        break;
      case R_TLS_LE:
      case R_TLS_LE_32:
        if (orig == type) {
          if (!exe) {
            uint64_t idx = (h && dyn_sym(info, h)) ? h->dynamic_symbol_index : 0;
            if (!emit(out, e->relgot_section, P, idx,
                      type == R_TLS_LE_32 ? R_TLS_TPOFF32 : R_TLS_TPOFF))
              return 0;
            if (idx) {
              apply = false;
              break;
            }
            uint32_t d = dtpoff(e, S + A);
            value = type == R_TLS_LE_32 ? -static_cast<int64_t>(d) : d;
            break;
          }
          uint32_t tp = tpoff(e, S + A);
          value = type == R_TLS_LE_32 ? tp : -static_cast<int64_t>(tp);
          break;
        }
        {
          // A GOT-based model relaxed to local exec.
          uint32_t tp = tpoff(e, S);
          bool done;
          switch (orig) {
            case R_TLS_GD:
              done = gd_to_le(contents, size, off, tp);
              if (done)
                rel++;
              break;
            case R_TLS_LDM:
              done = ldm_to_le(contents, size, off);
              if (done)
                rel++;
              break;
            case R_TLS_GOTDESC: done = desc_to_le(contents, size, off, -tp); break;
            case R_TLS_DESC_CALL: done = desc_call_to_nop(contents, size, off, false); break;
            case R_TLS_IE: done = ie_to_le(contents, size, off, -tp); break;
            case R_TLS_GOTIE: done = gotie_to_le(contents, size, off, -tp); break;
            case R_TLS_IE_32: done = gotie_to_le(contents, size, off, tp); break;
            default: done = false;
          }
          if (!done)
            return corrupt(off);
          apply = false;
        }
        break;
      case R_TLS_LDM:
        if (t->tls_ld_got_offset < 0 || !e->got_section ||
            static_cast<uint64_t>(t->tls_ld_got_offset) + 8 > e->got_section->size) {
          xol_set_error(xol_error_bad_value);
          return 0;
        }
        value = static_cast<int64_t>(got_address(t, t->tls_ld_got_offset) - got_base(t) + A);
        break;
      case R_TLS_GD:
      case R_TLS_GOTDESC:
      case R_TLS_DESC_CALL:
      case R_TLS_IE:
      case R_TLS_GOTIE:
      case R_TLS_IE_32: {
        if (!h && lg && sym < lg->kinds.size() && !(lg->kinds[sym] & kFilled)) {
          lg->kinds[sym] |= kFilled;
          if (!fill_tls_slots(out, info, lg->kinds[sym] & ~kFilled, goff, doff, 0, S))
            return 0;
        }
        if (goff < 0 && doff < 0) {
          _xol_error_handler(_("%pB: no TLS GOT slot for `%s'"), input, name);
          xol_set_error(xol_error_bad_value);
          return 0;
        }
        uint64_t slot = got_address(t, goff) - got_base(t);
        if (type == R_TLS_GOTDESC || type == R_TLS_DESC_CALL) {
          if (type == R_TLS_DESC_CALL) {
            apply = false;
            break;
          }
          value = static_cast<int64_t>(got_address(t, doff) - got_base(t) + A);
          break;
        }
        uint64_t pos_slot = slot + (kind == K_IE_BOTH ? 4 : 0);
        if (type == orig) {
          if (type == R_TLS_IE && !exe && alloc &&
              !emit(out, e->relgot_section, P, 0, R_RELATIVE))
            return 0;
          if (type == R_TLS_IE)
            value = static_cast<int64_t>(pos_slot + got_base(t) + A);
          else if (type == R_TLS_GOTIE)
            value = static_cast<int64_t>(pos_slot + A);
          else
            value = static_cast<int64_t>(slot + A);
          break;
        }
        bool done;
        if (orig == R_TLS_GD) {
          done = gd_to_ie(contents, size, off, kind == K_IE_POS, static_cast<uint32_t>(slot));
          if (done)
            rel++;
        } else if (orig == R_TLS_GOTDESC) {
          done = desc_to_ie(contents, size, off,
                            static_cast<uint32_t>(kind == K_IE_BOTH ? pos_slot : slot));
        } else if (orig == R_TLS_DESC_CALL) {
          done = desc_call_to_nop(contents, size, off, kind == K_IE_NEG);
        } else {
          done = false;
        }
        if (!done)
          return corrupt(off);
        apply = false;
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
    if (!fits(type, value)) {
      if (info->callback_table && info->callback_table->reloc_overflow)
        info->callback_table->reloc_overflow(info, h ? &h->root : nullptr, name,
                                             howto_name(type), 0, input, sec, off);
      xol_set_error(xol_error_bad_value);
      return 0;
    }
    put(loc, fsize, static_cast<uint64_t>(value));
  }
  return 1;
}

/* ------------------------------------------------------------------ */
/* Finishing.                                                           */

namespace {

// PLT templates: absolute operands in position-dependent output, %ebx
// relative to .got.plt otherwise.
const uint8_t kPlt0Abs[16] = {0xff, 0x35, 0, 0, 0, 0, 0xff, 0x25, 0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kPlt0Pic[16] = {0xff, 0xb3, 4, 0, 0, 0, 0xff, 0xa3, 8, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kPltAbs[16] = {0xff, 0x25, 0, 0, 0, 0, 0x68, 0, 0, 0, 0, 0xe9, 0, 0, 0, 0};
const uint8_t kPltPic[16] = {0xff, 0xa3, 0, 0, 0, 0, 0x68, 0, 0, 0, 0, 0xe9, 0, 0, 0, 0};

bool fill_plt_entry(xol *out, xol_link_context *info, elf_x86_link_entry *xh) {
  elf_x86_link_hash_table *t = elf_x86_hash_table(info);
  elf_link_hash_table *e = &t->elf;
  elf_link_entry *h = &xh->elf;
  bool pic = xol_link_pic(info);
  uint64_t resolver = elf_entry_address(h);
  asection *plt = xh->plt_is_iplt ? e->iplt_section : e->plt_section;
  asection *gotplt = xh->plt_is_iplt ? e->igotplt_section : e->gotplt_section;
  asection *rel = xh->plt_is_iplt ? e->reliplt_section : e->relplt_section;
  if (!plt || !gotplt || !rel || !plt->contents || !gotplt->contents ||
      static_cast<uint64_t>(xh->plt_offset) + kPltEntry > plt->size ||
      static_cast<uint64_t>(xh->gotplt_offset) + 4 > gotplt->size) {
    _xol_error_handler(_("PLT entry of `%s' does not fit its section"), elf_entry_name(h));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  uint8_t *ent = plt->contents + xh->plt_offset;
  uint64_t ent_addr = out_addr(plt) + static_cast<uint64_t>(xh->plt_offset);
  uint64_t slot_addr = out_addr(gotplt) + static_cast<uint64_t>(xh->gotplt_offset);
  uint64_t index = rel->reloc_count;
  memcpy(ent, pic ? kPltPic : kPltAbs, 16);
  put(ent + 2, 4, pic ? slot_addr - got_base(t) : slot_addr);
  put(ent + 7, 4, index * kRel);
  put(ent + 12, 4, out_addr(plt) - (ent_addr + 16));
  if (xh->plt_is_iplt || ifunc_local(info, h)) {
    put(gotplt->contents + xh->gotplt_offset, 4, resolver);
    return emit(out, rel, slot_addr, 0, R_IRELATIVE);
  }
  put(gotplt->contents + xh->gotplt_offset, 4, ent_addr + 6);
  return emit(out, rel, slot_addr, static_cast<uint64_t>(h->dynamic_symbol_index),
              R_JUMP_SLOT);
}

bool fill_got_entry(xol *out, xol_link_context *info, elf_x86_link_entry *xh) {
  elf_x86_link_hash_table *t = elf_x86_hash_table(info);
  elf_link_hash_table *e = &t->elf;
  elf_link_private *p = elflink::private_of(e);
  elf_link_entry *h = &xh->elf;
  asection *got = e->got_section;
  uint64_t off = static_cast<uint64_t>(xh->got_offset);
  bool dyn = dyn_sym(info, h);
  uint64_t idx = dyn ? static_cast<uint64_t>(h->dynamic_symbol_index) : 0;
  uint64_t S = elf_entry_address(h);
  if (xh->got_kind != K_NORMAL)
    return fill_tls_slots(out, info, xh->got_kind, xh->got_offset, xh->tlsdesc_got_offset,
                          idx, S);
  if (!got || !got->contents || off + 4 > got->size) {
    _xol_error_handler(_("GOT slot of `%s' does not fit .got"), elf_entry_name(h));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  uint8_t *slot = got->contents + off;
  uint64_t at = got_address(t, xh->got_offset);
  if (ifunc_local(info, h) && !xol_link_pic(info) && xh->plt_offset != -1) {
    put(slot, 4, plt_address(t, xh));
    return true;
  }
  if (ifunc_local(info, h)) {
    put(slot, 4, S);
    return emit(out, p->dynamic_link ? e->relgot_section : e->reliplt_section, at, 0,
                R_IRELATIVE);
  }
  if (dyn) {
    put(slot, 4, 0);
    return emit(out, e->relgot_section, at, idx, R_GLOB_DAT);
  }
  if (xh->plt_offset != -1 && !h->defined_regular)
    S = plt_address(t, xh);
  if (is_undef(h))
    S = 0;
  put(slot, 4, S);
  if (xol_link_pic(info) && !is_undef(h) && !is_absolute(h))
    return emit(out, e->relgot_section, at, 0, R_RELATIVE);
  return true;
}

}  // namespace

namespace {

// The .symtab index the final link gave the global NAME (0 when none).
uint64_t output_symbol_index(xol_link_context *info, const char *name) {
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(
      xol_link_hash_lookup(info->link_table, name, false, false, false));
  return h && h->output_symbol_index > 0 ? static_cast<uint64_t>(h->output_symbol_index) : 0;
}

// VxWorks' unloaded PLT records: PLT0's two GOT operands, then per entry
// its GOT slot operand (against _GLOBAL_OFFSET_TABLE_) and its slot
// (against _PROCEDURE_LINKAGE_TABLE_).
bool fill_vxworks_plt_relocs(xol *out, xol_link_context *info) {
  elf_x86_link_hash_table *t = elf_x86_hash_table(info);
  elf_link_hash_table *e = &t->elf;
  i386_private *ip = ipriv(info);
  asection *s = ip->vxworks_plt_relocs_sec;
  if (!s || s->size == 0)
    return true;
  if (!s->contents || !e->plt_section || !e->gotplt_section) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  uint64_t got = output_symbol_index(info, "_GLOBAL_OFFSET_TABLE_");
  uint64_t plt = output_symbol_index(info, "_PROCEDURE_LINKAGE_TABLE_");
  uint64_t plt_addr = out_addr(e->plt_section), gotplt_addr = out_addr(e->gotplt_section);
  auto record = [&](uint64_t index, uint64_t offset, uint64_t sym) {
    if ((index + 1) * kRel > s->size)
      return false;
    put(s->contents + index * kRel, 4, offset);
    put(s->contents + index * kRel + 4, 4, (sym << 8) | R_32);
    return true;
  };
  bool ok = record(0, plt_addr + 2, got) && record(1, plt_addr + 8, got);
  for (elf_x86_link_entry *xh : ip->plt_entries) {
    if (!ok || xh->plt_offset < static_cast<int64_t>(kPlt0))
      break;
    uint64_t k = 2 + 2 * ((static_cast<uint64_t>(xh->plt_offset) - kPlt0) / kPltEntry);
    ok = record(k, plt_addr + static_cast<uint64_t>(xh->plt_offset) + 2, got) &&
         record(k + 1, gotplt_addr + static_cast<uint64_t>(xh->gotplt_offset), plt);
  }
  if (!ok) {
    _xol_error_handler(_("PLT relocation records do not fit `%pA'"), s);
    xol_set_error(xol_error_bad_value);
  }
  return ok;
}

}  // namespace

extern "C" bool elf_i386_finish_dynamic_symbol(xol *, xol_link_context *info,
                                               elf_link_entry *h, elf_host_sym *sym) {
  elf_x86_link_hash_table *t = elf_x86_hash_table(info);
  elf_x86_link_entry *xh = x86_entry(h);
  if (!sym)
    return true;
  if (xh->plt_offset != -1 && !h->defined_regular) {
    sym->shndx = SHN_UNDEF;
    sym->value = (h->address_equality_needed && !xol_link_pic(info)) ? plt_address(t, xh) : 0;
  }
  if (!h->defined_regular && !elf_entry_is_defined(h))
    sym->shndx = SHN_UNDEF;
  return true;
}

extern "C" bool elf_i386_finish_dynamic_sections(xol *out, xol_link_context *info) {
  elf_x86_link_hash_table *t = elf_x86_hash_table(info);
  elf_link_hash_table *e = &t->elf;
  elf_link_private *p = elflink::private_of(e);
  i386_private *ip = ipriv(info);
  if (e->gotplt_section && e->gotplt_section->contents && e->gotplt_section->size >= 12)
    put(e->gotplt_section->contents, 4, p->dynamic ? out_addr(p->dynamic) : 0);
  if (e->plt_section && e->plt_section->contents && e->plt_section->size >= kPlt0) {
    uint8_t *c = e->plt_section->contents;
    if (xol_link_pic(info)) {
      memcpy(c, kPlt0Pic, 16);
    } else {
      uint64_t gotplt = out_addr(e->gotplt_section);
      memcpy(c, kPlt0Abs, 16);
      put(c + 2, 4, gotplt + 4);
      put(c + 8, 4, gotplt + 8);
    }
    // PLT0 is 12 bytes of code; VxWorks pads the rest with nops.
    memset(c + 12, get_elf_backend_data(out)->os_flavour == kVxWorks ? 0x90 : 0, 4);
    asection *os = e->plt_section->out_section;
    if (os && elf_section_data(os))
      elf_section_data(os)->header.entsize = 4;
  }
  for (elf_x86_link_entry *xh : ip->plt_entries)
    if (!fill_plt_entry(out, info, xh))
      return false;
  for (elf_x86_link_entry *xh : ip->iplt_entries)
    if (!fill_plt_entry(out, info, xh))
      return false;
  for (elf_x86_link_entry *xh : ip->got_entries)
    if (!fill_got_entry(out, info, xh))
      return false;
  if (t->tls_ld_got_offset >= 0 && e->got_section && e->got_section->contents &&
      static_cast<uint64_t>(t->tls_ld_got_offset) + 8 <= e->got_section->size) {
    uint8_t *slot = e->got_section->contents + t->tls_ld_got_offset;
    put(slot, 4, p->dynamic_link ? 0 : 1);
    put(slot + 4, 4, 0);
    if (p->dynamic_link &&
        !emit(out, e->relgot_section, got_address(t, t->tls_ld_got_offset), 0, R_TLS_DTPMOD32))
      return false;
  }
  for (elf_x86_link_entry *xh : ip->copies) {
    elf_link_entry *h = &xh->elf;
    if (!emit(out, e->relgot_section, elf_entry_address(h),
              static_cast<uint64_t>(h->dynamic_symbol_index), R_COPY))
      return false;
  }
  return fill_vxworks_plt_relocs(out, info);
}
