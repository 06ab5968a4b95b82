// The output symbol tables of an ELF final link.
#include <cstdlib>
#include <cstring>

#include "elflink/elf-output-syms.h"

namespace elflink {

uint8_t elf_binding(const elf_link_entry *h) {
  if (h->made_local)
    return STB_LOCAL;
  if (h->unique_binding)
    return STB_GNU_UNIQUE;
  if (h->root.kind == link_hash_weak_defined || h->root.kind == link_hash_weak_undefined)
    return STB_WEAK;
  return STB_GLOBAL;
}

uint32_t output_shndx(xol *out, const elf_link_entry *h) {
  if (!elf_entry_is_defined(h))
    return SHN_UNDEF;
  asection *s = h->root.u.def.section;
  if (!s || xol_is_abs_section(s))
    return SHN_ABS;
  asection *o = s->out_section ? s->out_section : s;
  if (o->owner != out || !elf_section_data(o))
    return SHN_ABS;
  return elf_section_data(o)->elf_index;
}

// Links .dynsym entry INDEX into its .hash chain: the bucket of hash value
// V takes the index, whose chain entry takes the bucket's former head.
bool chain_hash(xol *out, xol_link_context *info, asection *hash, uint64_t index, uint64_t v) {
  elf_link_hash_table *t = elf_hash_table(info);
  if (!hash || !hash->contents || t->hash_bucket_count == 0)
    return true;
  uint64_t e = elf_section_data(hash)->header.entsize;
  uint64_t nbuckets = t->hash_bucket_count;
  uint64_t bucket = 2 + v % nbuckets, chain = 2 + nbuckets + index;
  if (e != 4 && e != 8) {
    xol_assert("elflink", __LINE__);
    return false;
  }
  if ((chain + 1) * e > hash->size) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  const xol_target *tg = out->target;
  unsigned char *b = hash->contents + bucket * e, *c = hash->contents + chain * e;
  if (e == 4) {
    tg->write_u32(tg->read_u32(b), c);
    tg->write_u32(index, b);
  } else {
    tg->write_u64(tg->read_u64(b), c);
    tg->write_u64(index, b);
  }
  return true;
}

bool write_dynsym(xol *out, xol_link_context *info) {
  elf_link_hash_table *t = elf_hash_table(info);
  elf_link_private *p = private_of(t);
  const elf_backend_table *be = get_elf_backend_data(out);
  const elf_class_size_info *si = elf_size_info(out);
  asection *s = t->dynsym_section;
  if (!s || !s->contents)
    return true;
  uint64_t n = s->size / si->sym_entry_size;
  if (p->dynsyms.size() + 1 > n) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  asection *hash = dynamic_owner_section(info, ".hash");
  asection *versym = dynamic_owner_section(info, ".gnu.version");
  auto slot = [&](int64_t index) -> unsigned char * {
    if (index <= 0 || static_cast<uint64_t>(index) >= n)
      return nullptr;
    return s->contents + static_cast<uint64_t>(index) * si->sym_entry_size;
  };
  memset(s->contents, 0, si->sym_entry_size);
  // The section symbols and the recorded local symbols.
  for (asection *o = out->first_section; o; o = o->next) {
    elf_section_link_data *lp = elf_section_link_part(o);
    if (!lp || lp->dynamic_symbol_index <= 0 || !elf_section_data(o))
      continue;
    elf_host_sym sym{};
    sym.info = ELF_ST_INFO(STB_LOCAL, STT_SECTION);
    sym.value = o->vma;
    sym.shndx = elf_section_data(o)->elf_index;
    unsigned char *at = slot(lp->dynamic_symbol_index);
    if (!at) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    si->swap_symbol_out(out, &sym, at, nullptr);
  }
  for (local_dynsym_record *r = t->local_dynsyms; r; r = r->next) {
    elf_host_sym sym = r->isym;
    sym.other = static_cast<uint8_t>(sym.other & ~3u);
    if (sym.shndx != SHN_UNDEF && sym.shndx < SHN_HOST_LORESERVE) {
      asection *sec = xol_section_from_elf_index(r->input, sym.shndx);
      if (sec && sec->out_section && elf_section_data(sec->out_section)) {
        sym.shndx = elf_section_data(sec->out_section)->elf_index;
        sym.value += sec->out_section->vma + sec->out_offset;
      }
    }
    unsigned char *at = slot(r->dynindx);
    if (!at) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    si->swap_symbol_out(out, &sym, at, nullptr);
  }
  asection *tls = t->tls_section;
  for (size_t i = 0; i < p->dynsyms.size(); i++) {
    elf_link_entry *h = p->dynsyms[i];
    if (!h)
      continue;
    elf_host_sym sym{};
    sym.name = static_cast<uint32_t>(h->dynstr_offset);
    sym.value = elf_entry_address(h);
    if (h->elf_type == STT_TLS && tls && elf_entry_is_defined(h))
      sym.value -= tls->vma;
    sym.size = h->symbol_size;
    uint8_t type = h->elf_type;
    if (h->root.kind == link_hash_common)
      type = STT_OBJECT;
    sym.info = ELF_ST_INFO(elf_binding(h), type);
    sym.other = h->elf_other;
    uint32_t shndx = output_shndx(out, h);
    sym.shndx = shndx == SHN_ABS ? SHN_HOST_ABS : shndx;
    if (!h->defined_regular && !h->needs_copy_reloc)
      sym.shndx = SHN_UNDEF;
    if (sym.shndx == SHN_UNDEF && !h->defined_regular)
      sym.value = 0;
    if (be->finish_dynamic_symbol && !be->finish_dynamic_symbol(out, info, h, &sym))
      return false;
    if (sym.shndx == SHN_UNDEF) {
      // A reference takes the binding the regular objects gave it, and
      // calls a library's indirect function as a plain one; the library's
      // definition gives it no size here.
      uint8_t bind = ELF_ST_BIND(sym.info);
      if (h->referenced_regular && (bind == STB_GLOBAL || bind == STB_WEAK)) {
        uint8_t ty = ELF_ST_TYPE(sym.info) == STT_GNU_IFUNC ? STT_FUNC : ELF_ST_TYPE(sym.info);
        sym.info = ELF_ST_INFO(h->referenced_regular_strong ? STB_GLOBAL : STB_WEAK, ty);
      }
      if (!h->defined_regular && h->defined_dynamic)
        sym.size = 0;
    }
    si->swap_symbol_out(out, &sym, s->contents + (i + 1) * si->sym_entry_size, nullptr);
    if (!chain_hash(out, info, hash, i + 1, h->alias_or_hash.hash))
      return false;
    if (versym && versym->contents && 2 * (i + 2) <= versym->size)
      out->target->write_u16(version_index(info, h), versym->contents + 2 * (i + 1));
  }
  return true;
}

// The output symbol table: the local symbols of the inputs, then the
// global entries.
bool build_symbols(xol *out, xol_link_context *info, std::vector<asymbol *> &syms,
                   output_relocs *orl) {
  elf_link_hash_table *t = elf_hash_table(info);
  if (info->strip_mode == 3)
    return true;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!xol_is_elf(in) || in->format != xol_object || elf_is_dynamic_input(in))
      continue;
    long sz = in->target->symtab_size(in);
    if (sz <= 0)
      continue;
    asymbol **arr = static_cast<asymbol **>(malloc(static_cast<size_t>(sz)));
    if (!arr)
      return false;
    // Only the copied locals are wanted unless relocations are carried to
    // the output (they index the whole table).
    long n = -2;
    if (!orl && in->target->read_symtab == _xol_elf_canonicalize_symtab)
      n = _xol_elf_read_copied_locals(in, arr);
    if (n == -2)
      n = in->target->read_symtab(in, arr);
    if (n < 0) {
      free(arr);
      return false;
    }
    // The reader's array holds the file's symbols in order, from index 1.
    std::vector<asymbol **> *kept = nullptr;
    const elf_class_size_info *isi = elf_size_info(in);
    uint64_t nfile = isi->sym_entry_size
                         ? elf_tdata(in)->symbol_table_header.size / isi->sym_entry_size
                         : 0;
    if (orl && nfile == static_cast<uint64_t>(n) + 1) {
      kept = &orl->local_syms[in];
      kept->assign(static_cast<size_t>(n) + 1, nullptr);
    }
    for (long i = 0; i < n; i++) {
      asymbol *s = arr[i];
      if (!(s->flags & SYF_LOCAL) || (s->flags & SYF_SECTION_SYM))
        continue;
      if (info->discard_mode == 3)
        continue;
      if (s->flags & SYF_FILE)
        continue;
      asection *sec = s->section;
      if (!sec || (!xol_is_abs_section(sec) &&
                   (!sec->out_section || discarded_section(sec) || (sec->flags & SF_EXCLUDE))))
        continue;
      if (s->name && s->name[0] == '.' && s->name[1] == 'L' && info->discard_mode != 1)
        continue;
      if (info->strip_mode == 1 && (s->flags & SYF_DEBUGGING))
        continue;
      // Thread-local symbols hold offsets into the TLS segment.
      if ((sec->flags & SF_THREAD_LOCAL) && t->tls_section)
        s->value -= t->tls_section->vma;
      syms.push_back(s);
      if (kept) {
        asymbol **slot = static_cast<asymbol **>(xol_alloc(out, sizeof(asymbol *)));
        if (!slot) {
          free(arr);
          return false;
        }
        *slot = s;
        (*kept)[static_cast<size_t>(i) + 1] = slot;
      }
    }
    free(arr);
  }
  struct state {
    xol *out;
    xol_link_context *info;
    std::vector<asymbol *> *syms;
    output_relocs *orl;
    bool failed;
  } st{out, info, &syms, orl, false};
  xol_link_hash_traverse(
      &t->root,
      [](xol_link_entry *e, void *data) {
        state *st = static_cast<state *>(data);
        elf_link_entry *h = reinterpret_cast<elf_link_entry *>(e);
        if (h->root.kind == link_hash_indirect || h->root.kind == link_hash_warning ||
            h->root.kind == link_hash_new)
          return true;
        bool defined = elf_entry_is_defined(h);
        if (defined && !h->defined_regular && !h->needs_copy_reloc)
          return true;   // a definition of a shared library
        if (!defined && !h->referenced_regular)
          return true;
        if (defined) {
          asection *s = h->root.u.def.section;
          if (!xol_is_abs_section(s) && (!s->out_section || discarded_section(s)))
            return true;
        }
        uint8_t binding = elf_binding(h);
        // The back end may change the binding written (VxWorks writes its
        // weak undefined GOTT symbols as global) or drop the symbol.
        const elf_backend_table *obe = get_elf_backend_data(st->out);
        if (obe->link_output_symbol_hook) {
          elf_host_sym es{};
          es.info = ELF_ST_INFO(binding, h->elf_type);
          int r = obe->link_output_symbol_hook(
              st->info, elf_entry_name(h), &es,
              defined ? h->root.u.def.section : xol_und_section_ptr, h);
          if (r == 0) {
            st->failed = true;
            return false;
          }
          if (r == 2)
            return true;
          binding = ELF_ST_BIND(es.info);
        }
        asymbol *sym = st->out->target->new_symbol(st->out);
        if (!sym) {
          st->failed = true;
          return false;
        }
        sym->name = elf_entry_name(h);
        uint32_t flags = 0;
        switch (binding) {
          case STB_LOCAL: flags |= SYF_LOCAL; break;
          case STB_WEAK: flags |= SYF_WEAK; break;
          case STB_GNU_UNIQUE: flags |= SYF_GLOBAL | SYF_UNIQUE; break;
          default: flags |= SYF_GLOBAL; break;
        }
        switch (h->elf_type) {
          case STT_FUNC: flags |= SYF_FUNCTION; break;
          case STT_OBJECT: case STT_COMMON: flags |= SYF_OBJECT; break;
          case STT_TLS: flags |= SYF_THREAD_LOCAL; break;
          case STT_GNU_IFUNC:
            // A reference to a library's indirect function calls a plain one.
            flags |= defined ? SYF_FUNCTION | SYF_INDIRECT_FUNCTION : SYF_FUNCTION;
            break;
          default: break;
        }
        if (defined) {
          sym->section = h->root.u.def.section;
          sym->value = h->root.u.def.value;
          elf_link_hash_table *t = elf_hash_table(st->info);
          if (h->elf_type == STT_TLS && t->tls_section)
            sym->value -= t->tls_section->vma;
        } else {
          sym->section = xol_und_section_ptr;
          sym->value = 0;
        }
        sym->flags = flags;
        elf_symbol_record *es = reinterpret_cast<elf_symbol_record *>(sym);
        es->internal_elf_sym.size = h->symbol_size;
        es->internal_elf_sym.other = h->elf_other;
        st->syms->push_back(sym);
        if (st->orl) {
          asymbol **slot = static_cast<asymbol **>(xol_alloc(st->out, sizeof(asymbol *)));
          if (!slot) {
            st->failed = true;
            return false;
          }
          *slot = sym;
          st->orl->global_syms[h] = slot;
        }
        return true;
      },
      &st);
  return !st.failed;
}

}  // namespace elflink
