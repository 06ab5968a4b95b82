// Relocations in an ELF link: reading an input section's relocations, the
// relocation cookie, and appending to linker-made relocation sections.
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

#include "elflink/elf-link.h"

namespace {

bool read_rel_header(xol *in, const elf_host_shdr *h, bool rela, elf_host_rela *dst,
                     size_t max) {
  const elf_class_size_info *si = elf_size_info(in);
  unsigned ent = rela ? si->rela_entry_size : si->rel_entry_size;
  if (h->entsize != ent || h->size % ent != 0) {
    _xol_error_handler(_("%pB: relocation section has a bad entry size"), in);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  size_t n = h->size / ent;
  if (n > max) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  xol_size_type fsize = xol_get_file_size(in);
  if (fsize && (h->offset > fsize || h->size > fsize - h->offset)) {
    xol_set_error(xol_error_file_truncated);
    return false;
  }
  unsigned char *buf = static_cast<unsigned char *>(malloc(h->size ? h->size : 1));
  if (!buf) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  if (xol_seek(in, static_cast<xol_file_ptr>(h->offset), SEEK_SET) != 0 ||
      xol_bread(buf, h->size, in) != static_cast<int64_t>(h->size)) {
    free(buf);
    return false;
  }
  for (size_t i = 0; i < n; i++) {
    if (rela)
      si->swap_reloca_in(in, buf + i * ent, &dst[i]);
    else
      si->swap_reloc_in(in, buf + i * ent, &dst[i]);
  }
  free(buf);
  return true;
}

}  // namespace

extern "C" {

elf_host_rela *_xol_elf_link_read_relocs(xol *input, asection *sec, void *, elf_host_rela *internal,
                                         bool keep) {
  elf_private_section_data *esd = elf_section_data(sec);
  if (!esd || sec->reloc_count == 0)
    return nullptr;
  if (esd->link_part && esd->link_part->kept_relocs)
    return esd->link_part->kept_relocs;
  size_t rel_n = 0, rela_n = 0;
  const elf_class_size_info *si = elf_size_info(input);
  if (esd->rel.header && si->rel_entry_size)
    rel_n = esd->rel.header->size / si->rel_entry_size;
  if (esd->rela.header && si->rela_entry_size)
    rela_n = esd->rela.header->size / si->rela_entry_size;
  if (rel_n + rela_n != sec->reloc_count) {
    _xol_error_handler(_("%pB: section `%pA' has a bad relocation count"), input, sec);
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  elf_host_rela *out = internal;
  if (!out) {
    out = static_cast<elf_host_rela *>(
        keep ? xol_alloc(input, sec->reloc_count * sizeof(elf_host_rela))
             : malloc(sec->reloc_count * sizeof(elf_host_rela)));
    if (!out) {
      xol_set_error(xol_error_no_memory);
      return nullptr;
    }
  }
  bool ok = true;
  if (rel_n)
    ok = read_rel_header(input, esd->rel.header, false, out, rel_n);
  if (ok && rela_n)
    ok = read_rel_header(input, esd->rela.header, true, out + rel_n, rela_n);
  if (!ok) {
    if (!internal && !keep)
      free(out);
    return nullptr;
  }
  if (keep && !internal) {
    elf_section_link_data *lp = _xol_elf_section_link_part(sec);
    if (!lp) {
      xol_set_error(xol_error_no_memory);
      return nullptr;
    }
    lp->kept_relocs = out;
  }
  return out;
}

bool elf_append_rela(xol *out, asection *sec, const elf_host_rela *rel) {
  const elf_class_size_info *si = elf_size_info(out);
  uint64_t ent = si->rela_entry_size;
  if (!sec || !sec->contents || (uint64_t(sec->reloc_count) + 1) * ent > sec->size) {
    _xol_error_handler(_("%pB: dynamic relocation section `%s' is too small: sizing and "
                         "relocation disagree"),
                       out, sec ? sec->name : "(none)");
    xol_set_error(xol_error_bad_value);
    return false;
  }
  si->swap_reloca_out(out, rel, sec->contents + sec->reloc_count * ent);
  sec->reloc_count++;
  return true;
}

bool elf_append_rel(xol *out, asection *sec, const elf_host_rela *rel) {
  const elf_class_size_info *si = elf_size_info(out);
  uint64_t ent = si->rel_entry_size;
  if (!sec || !sec->contents || (uint64_t(sec->reloc_count) + 1) * ent > sec->size) {
    _xol_error_handler(_("%pB: dynamic relocation section `%s' is too small: sizing and "
                         "relocation disagree"),
                       out, sec ? sec->name : "(none)");
    xol_set_error(xol_error_bad_value);
    return false;
  }
  si->swap_reloc_out(out, rel, sec->contents + sec->reloc_count * ent);
  sec->reloc_count++;
  return true;
}

}  // extern "C"

bool init_reloc_cookie(reloc_cookie *cookie, xol_link_context *info, xol *input) {
  memset(cookie, 0, sizeof *cookie);
  elf_private_data *td = elf_tdata(input);
  const elf_class_size_info *si = elf_size_info(input);
  elf_host_shdr *h = &td->symbol_table_header;
  cookie->owner = input;
  cookie->sym_hashes = td->global_symbol_entries;
  cookie->bad_symtab = false;
  size_t count = si->sym_entry_size ? h->size / si->sym_entry_size : 0;
  cookie->extsymoff = h->info <= count ? h->info : count;
  cookie->locsymcount = cookie->extsymoff;
  cookie->r_sym_shift = si->arch_bits == 64 ? 32 : 8;
  if (cookie->locsymcount) {
    cookie->locsyms =
        xol_elf_get_elf_syms(input, h, cookie->locsymcount, 0, nullptr, nullptr, nullptr);
    if (!cookie->locsyms)
      return false;
  }
  (void)info;
  return true;
}

bool init_reloc_cookie_for_section(reloc_cookie *cookie, xol_link_context *info,
                                   asection *sec) {
  if (!init_reloc_cookie(cookie, info, sec->owner))
    return false;
  if (sec->reloc_count) {
    cookie->rels = _xol_elf_link_read_relocs(sec->owner, sec, nullptr, nullptr, true);
    if (!cookie->rels) {
      free(cookie->locsyms);
      cookie->locsyms = nullptr;
      return false;
    }
  }
  cookie->rel = cookie->rels;
  cookie->relend = cookie->rels ? cookie->rels + sec->reloc_count : nullptr;
  return true;
}

void fini_reloc_cookie(reloc_cookie *cookie, xol *, asection *sec) {
  elf_section_link_data *lp = sec ? elf_section_link_part(sec) : nullptr;
  if (cookie->rels && (!sec || !lp || cookie->rels != lp->kept_relocs))
    free(cookie->rels);
  free(cookie->locsyms);
  cookie->rels = nullptr;
  cookie->locsyms = nullptr;
}

extern "C" asection *_xol_elf_section_for_symbol(reloc_cookie *cookie, unsigned long r_symndx,
                                                 bool discard) {
  if (r_symndx >= cookie->locsymcount) {
    if (!cookie->sym_hashes)
      return nullptr;
    elf_link_entry *h = elf_follow_link(cookie->sym_hashes[r_symndx - cookie->extsymoff]);
    if (h && elf_entry_is_defined(h)) {
      asection *s = h->root.u.def.section;
      if (!discard || discarded_section(s))
        return s;
    }
    return nullptr;
  }
  elf_host_sym *sym = &cookie->locsyms[r_symndx];
  if (sym->shndx == SHN_UNDEF || sym->shndx >= SHN_HOST_LORESERVE)
    return nullptr;
  asection *s = xol_section_from_elf_index(cookie->owner, sym->shndx);
  if (s && (!discard || discarded_section(s)))
    return s;
  return nullptr;
}

extern "C" bool discarded_section(const asection *sec) {
  return sec && sec->out_section && xol_is_abs_section(sec->out_section) &&
         sec->info_kind != SEC_INFO_MERGE && sec->info_kind != SEC_INFO_JUST_SYMS;
}

namespace {

struct sort_element {
  elf_host_rela rel;
  int cls;
  uint64_t key;
};

}  // namespace

// The dynamic relocations of the output's .rela.dyn (or .rel.dyn), made in
// memory by the link, sorted: relative relocations first, the rest by class
// and, within a class, grouped by symbol in the order each symbol first
// appears.  Returns the number of relative relocations (0 when nothing was
// sorted) and the chosen output section in *PSEC.
extern "C" uint64_t elf_link_sort_relocs(xol *out, xol_link_context *info, asection **psec) {
  const elf_backend_table *be = get_elf_backend_data(out);
  const elf_class_size_info *si = elf_size_info(out);
  asection *osec = xol_get_section_by_name(out, ".rela.dyn");
  bool rela = true;
  if (!osec || osec->size == 0) {
    osec = xol_get_section_by_name(out, ".rel.dyn");
    rela = false;
  }
  if (!osec || osec->size == 0 || !be->reloc_type_class)
    return 0;
  uint64_t entsize = rela ? si->rela_entry_size : si->rel_entry_size;
  // The inputs in output order; they must fill the section exactly, each
  // with its contents in memory and whole entries.
  std::vector<asection *> parts;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next))
    for (asection *s = in->first_section; s; s = s->next)
      if (s->out_section == osec && !(s->flags & SF_EXCLUDE) && s->size != 0)
        parts.push_back(s);
  std::sort(parts.begin(), parts.end(),
            [](const asection *a, const asection *b) { return a->out_offset < b->out_offset; });
  uint64_t at = 0;
  for (asection *s : parts) {
    if (!s->contents || s->out_offset != at || s->size % entsize != 0)
      return 0;
    at += s->size;
  }
  if (at != osec->size || at < entsize)
    return 0;
  uint64_t mask = si->class_byte == ELFCLASS64 ? ~uint64_t(0xffffffff) : ~uint64_t(0xff);
  std::vector<sort_element> el;
  el.reserve(at / entsize);
  for (asection *s : parts)
    for (uint64_t off = 0; off < s->size; off += entsize) {
      sort_element e{};
      if (rela)
        si->swap_reloca_in(out, s->contents + off, &e.rel);
      else
        si->swap_reloc_in(out, s->contents + off, &e.rel);
      e.cls = be->reloc_type_class(info, s, &e.rel);
      e.key = mask;
      el.push_back(e);
    }
  auto relative = [](const sort_element &e) { return e.cls == reloc_class_relative; };
  std::stable_sort(el.begin(), el.end(), [&](const sort_element &a, const sort_element &b) {
    if (relative(a) != relative(b))
      return relative(a);
    if ((a.rel.info & a.key) != (b.rel.info & b.key))
      return (a.rel.info & a.key) < (b.rel.info & b.key);
    return a.rel.offset < b.rel.offset;
  });
  size_t nrel = 0;
  while (nrel < el.size() && relative(el[nrel]))
    nrel++;
  for (size_t i = nrel, first = nrel; i < el.size(); i++) {
    if ((el[i].rel.info & mask) != (el[first].rel.info & mask))
      first = i;
    el[i].key = el[first].rel.offset;
  }
  std::stable_sort(el.begin() + static_cast<long>(nrel), el.end(),
                   [](const sort_element &a, const sort_element &b) {
                     if (a.cls != b.cls)
                       return static_cast<unsigned>(a.cls) < static_cast<unsigned>(b.cls);
                     if (a.key != b.key)
                       return a.key < b.key;
                     return a.rel.offset < b.rel.offset;
                   });
  size_t k = 0;
  for (asection *s : parts)
    for (uint64_t off = 0; off < s->size; off += entsize, k++) {
      if (rela)
        si->swap_reloca_out(out, &el[k].rel, s->contents + off);
      else
        si->swap_reloc_out(out, &el[k].rel, s->contents + off);
    }
  *psec = osec;
  return nrel;
}
