// The ELF final link: relocating every input section into its output
// section, finishing the linker-made sections (.dynsym, .dynstr, the hash
// and version sections, .dynamic and the back end's GOT and PLT), and the
// output symbol table, then handing the file to the ELF writer.
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "elflink/elf-eh-frame.h"
#include "elflink/elf-link-private.h"
#include "elflink/elf-output-syms.h"

using namespace elflink;

namespace {

uint64_t out_addr(const asection *s) {
  if (!s)
    return 0;
  return s->out_section ? s->out_section->vma + s->out_offset : s->vma;
}

uint64_t out_size(const asection *s) { return s ? s->size : 0; }

bool is_discarded(const asection *s) { return discarded_section(s); }

// One output buffer per output section that has contents.
struct output_buffers {
  std::unordered_map<asection *, std::vector<unsigned char>> bufs;
  unsigned char *place(asection *in_sec, uint64_t size) {
    asection *o = in_sec->out_section;
    if (!o || !(o->flags & SF_HAS_CONTENTS))
      return nullptr;
    std::vector<unsigned char> &b = bufs[o];
    if (b.size() < o->size)
      b.resize(o->size, 0);
    if (in_sec->out_offset > o->size || size > o->size - in_sec->out_offset)
      return nullptr;
    return b.data() + in_sec->out_offset;
  }
};

// Carries the relocations RELS of input section SEC into the output:
// globals keep their symbol, locals become their output section's symbol.
// Adds V to the field of REL relocation R at OFFSET of CONTENTS (REL
// relocations hold their addends there); false when the field is not
// inside the section.
bool add_to_field(xol *in, asection *sec, unsigned char *contents, const xol_reloc_entry *r,
                  uint64_t offset, uint64_t v) {
  unsigned bytes = r->howto ? xol_get_reloc_size(r->howto) : 0;
  if (!contents || (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8) ||
      offset > sec->size || bytes > sec->size - offset)
    return false;
  unsigned char *loc = contents + offset;
  const xol_target *t = in->target;
  switch (bytes) {
    case 1: *loc = static_cast<unsigned char>(*loc + v); break;
    case 2: t->write_u16(t->read_u16(loc) + v, loc); break;
    case 4: t->write_u32(t->read_u32(loc) + v, loc); break;
    default: t->write_u64(t->read_u64(loc) + v, loc); break;
  }
  return true;
}

bool emit_input_relocs(xol *out, xol *in, asection *sec, elf_host_rela *rels,
                       unsigned char *contents, const elf_host_sym *locals,
                       asection *const *local_secs, size_t nlocal, size_t nsyms,
                       output_relocs &orl) {
  const elf_backend_table *ibe = get_elf_backend_data(in);
  elf_private_data *td = elf_tdata(in);
  const elf_class_size_info *si = elf_size_info(in);
  asection *osec = sec->out_section;
  std::vector<xol_reloc_entry *> &list = orl.by_section[osec];
  for (uint32_t i = 0; i < sec->reloc_count; i++) {
    elf_host_rela rel = rels[i];
    xol_reloc_entry *r = static_cast<xol_reloc_entry *>(xol_zalloc(out, sizeof(xol_reloc_entry)));
    if (!r)
      return false;
    bool (*to_howto)(xol *, xol_reloc_entry *, elf_host_rela *) =
        sec->uses_rela ? ibe->info_to_howto : ibe->info_to_howto_rel;
    if (!to_howto)
      to_howto = ibe->info_to_howto ? ibe->info_to_howto : ibe->info_to_howto_rel;
    if (!to_howto || !to_howto(in, r, &rel) || !r->howto) {
      _xol_error_handler(_("%pB: unsupported relocation type %#x in section `%pA'"), in,
                         static_cast<unsigned>(si->class_byte == ELFCLASS64 ? elf64_r_type(rel.info)
                                                                             : elf32_r_type(rel.info)),
                         sec);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    r->address = sec->out_offset + rel.offset;
    r->addend = static_cast<xol_vma>(rel.addend);
    r->symbol_slot = nullptr;
    bool is64 = si->class_byte == ELFCLASS64;
    uint64_t r_sym = is64 ? elf64_r_sym(rel.info) : elf32_r_sym(rel.info);
    if (r_sym >= nsyms) {
      _xol_error_handler(_("%pB: bad symbol index %lu in a relocation of `%pA'"), in,
                         static_cast<unsigned long>(r_sym), sec);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    if (r_sym == 0) {
      // No symbol.
    } else if (r_sym < nlocal) {
      const elf_host_sym &ls = locals[r_sym];
      asection *ls_sec = local_secs[r_sym];
      auto kept = orl.local_syms.find(in);
      asymbol **kept_slot = kept != orl.local_syms.end() && r_sym < kept->second.size()
                                ? kept->second[r_sym]
                                : nullptr;
      if (kept_slot && ELF_ST_TYPE(ls.info) != STT_SECTION) {
        // A local the output keeps is named as itself.
        r->symbol_slot = kept_slot;
      } else if (ls.shndx == SHN_HOST_ABS && sec->uses_rela) {
        r->addend += ls.value;
      } else if (ls.shndx == SHN_HOST_ABS) {
        if (!add_to_field(in, sec, contents, r, rel.offset, ls.value)) {
          _xol_error_handler(_("%pB: a relocation of `%pA' names a local symbol left out of "
                               "the output"),
                             in, sec);
          xol_set_error(xol_error_bad_value);
          return false;
        }
      } else if (!ls_sec || xol_is_und_section(ls_sec)) {
        _xol_error_handler(_("%pB: a relocation of `%pA' names a local symbol with no section"),
                           in, sec);
        xol_set_error(xol_error_bad_value);
        return false;
      } else if (!ls_sec->out_section || is_discarded(ls_sec) ||
                 xol_is_abs_section(ls_sec->out_section)) {
        // A reference into a dropped section names nothing.
        r->addend = 0;
      } else if (ELF_ST_TYPE(ls.info) == STT_SECTION) {
        // The back end already moved section-symbol addends.
        r->symbol_slot = &ls_sec->out_section->symbol;
      } else {
        if (sec->uses_rela) {
          // A local left out of the output: its section's symbol plus its
          // place in that section.
          r->addend += ls.value + ls_sec->out_offset;
          r->symbol_slot = &ls_sec->out_section->symbol;
        } else if (add_to_field(in, sec, contents, r, rel.offset,
                                ls.value + ls_sec->out_offset)) {
          // REL: the same, with the addend in the field.
          r->symbol_slot = &ls_sec->out_section->symbol;
        } else {
          _xol_error_handler(_("%pB: a relocation of `%pA' names a local symbol left out of "
                               "the output"),
                             in, sec);
          xol_set_error(xol_error_bad_value);
          return false;
        }
      }
    } else {
      elf_link_entry **entries = td->global_symbol_entries;
      elf_link_entry *h = entries ? entries[r_sym - nlocal] : nullptr;
      while (h && (h->root.kind == link_hash_indirect || h->root.kind == link_hash_warning))
        h = reinterpret_cast<elf_link_entry *>(h->root.u.i.link);
      auto it = h ? orl.global_syms.find(h) : orl.global_syms.end();
      if (it == orl.global_syms.end()) {
        _xol_error_handler(_("%pB: a relocation of `%pA' names a symbol with no output symbol"),
                           in, sec);
        xol_set_error(xol_error_bad_value);
        return false;
      }
      r->symbol_slot = it->second;
    }
    list.push_back(r);
  }
  return true;
}

bool relocate_input(xol *out, xol_link_context *info, xol *in, output_buffers &ob,
                    output_relocs *orl) {
  const elf_backend_table *be = get_elf_backend_data(out);
  elf_private_data *td = elf_tdata(in);
  const elf_class_size_info *si = elf_size_info(in);
  elf_host_shdr *symhdr = &td->symbol_table_header;
  size_t nsyms = si->sym_entry_size ? symhdr->size / si->sym_entry_size : 0;
  size_t nlocal = symhdr->info <= nsyms ? symhdr->info : nsyms;
  elf_host_sym *locals = nullptr;
  std::vector<asection *> local_secs(nlocal ? nlocal : 1, nullptr);
  if (nlocal) {
    locals = xol_elf_get_elf_syms(in, symhdr, nlocal, 0, nullptr, nullptr, nullptr);
    if (!locals)
      return false;
    for (size_t i = 0; i < nlocal; i++) {
      uint32_t x = locals[i].shndx;
      if (x == SHN_UNDEF)
        local_secs[i] = xol_und_section_ptr;
      else if (x == SHN_HOST_ABS)
        local_secs[i] = xol_abs_section_ptr;
      else if (x < SHN_HOST_LORESERVE)
        local_secs[i] = xol_section_from_elf_index(in, x);
    }
  }
  bool ok = true;
  for (asection *sec = in->first_section; sec && ok; sec = sec->next) {
    // A group section's output contents are made by the writer.
    if (!sec->out_section || is_discarded(sec) || (sec->flags & SF_EXCLUDE) ||
        (sec->flags & (SF_LINKER_CREATED | SF_GROUP)) || !(sec->flags & SF_HAS_CONTENTS) ||
        sec->size == 0)
      continue;
    if (!_xol_section_size_fits_file(in, sec, sec->size)) {
      ok = false;
      break;
    }
    unsigned char *dst = ob.place(sec, sec->size);
    if (!dst) {
      if (sec->out_section->flags & SF_HAS_CONTENTS) {
        _xol_error_handler(_("%pB: section `%pA' does not fit its output section"), in, sec);
        xol_set_error(xol_error_bad_value);
        ok = false;
      }
      continue;
    }
    unsigned char *contents = nullptr;
    if (!xol_malloc_and_get_section(in, sec, &contents)) {
      ok = false;
      break;
    }
    // An edited .eh_frame may grow (added augmentation bytes).
    if ((sec->info_kind == SEC_INFO_EH_FRAME || sec->info_kind == SEC_INFO_EH_FRAME_ENTRY) &&
        sec->raw_size && sec->size > sec->raw_size) {
      auto *grown = static_cast<unsigned char *>(realloc(contents, sec->size));
      if (!grown) {
        free(contents);
        ok = false;
        break;
      }
      memset(grown + sec->raw_size, 0, sec->size - sec->raw_size);
      contents = grown;
    }
    if (sec->reloc_count && be->relocate_section) {
      elf_host_rela *rels = _xol_elf_link_read_relocs(in, sec, nullptr, nullptr, true);
      if (!rels)
        ok = false;
      else if (orl ? !be->relocate_section(out, info, in, sec, contents, rels, locals,
                                           local_secs.data())
                   : !relocate_complex_section(out, info, in, sec, contents, rels, locals,
                                               local_secs.data(), nlocal, nsyms))
        ok = false;
      else if (orl && !emit_input_relocs(out, in, sec, rels, contents, locals,
                                         local_secs.data(), nlocal, nsyms, *orl))
        ok = false;
    }
    if (ok && sec->info_kind == SEC_INFO_EH_FRAME)
      ok = _xol_elf_write_section_eh_frame(out, info, sec, contents);
    else if (ok && sec->info_kind == SEC_INFO_EH_FRAME_ENTRY)
      ok = _xol_elf_write_section_eh_frame_entry(out, info, sec, contents);
    if (ok)
      memcpy(dst, contents, sec->size);
    free(contents);
  }
  free(locals);
  return ok;
}

uint64_t tag_value(xol *out, xol_link_context *info, const elf_host_dyn &d) {
  elf_link_hash_table *t = elf_hash_table(info);
  auto own = [&](const char *name) { return dynamic_owner_section(info, name); };
  auto osec = [&](const char *name) { return xol_get_section_by_name(out, name); };
  auto sym_addr = [&](const char *name) -> uint64_t {
    elf_link_entry *h = reinterpret_cast<elf_link_entry *>(
        xol_link_hash_lookup(info->link_table, name, false, false, true));
    return h ? elf_entry_address(h) : 0;
  };
  switch (d.tag) {
    case DT_STRTAB: return out_addr(own(".dynstr"));
    case DT_SYMTAB: return out_addr(t->dynsym_section);
    case DT_STRSZ: return out_size(own(".dynstr"));
    case DT_HASH: return out_addr(own(".hash"));
    case DT_GNU_HASH: return out_addr(own(".gnu.hash"));
    case DT_PLTGOT: return out_addr(t->gotplt_section);
    case DT_PLTRELSZ: return out_size(t->relplt_section);
    case DT_JMPREL: return out_addr(t->relplt_section);
    case DT_RELA: return out_addr(t->relgot_section);
    case DT_RELASZ: return out_size(t->relgot_section);
    case DT_REL: return out_addr(t->relgot_section);
    case DT_RELSZ: return out_size(t->relgot_section);
    case DT_VERSYM: return out_addr(own(".gnu.version"));
    case DT_VERNEED: return out_addr(own(".gnu.version_r"));
    case DT_VERDEF: return out_addr(own(".gnu.version_d"));
    case DT_INIT:
      return sym_addr(info->init_function_name ? info->init_function_name : "_init");
    case DT_FINI:
      return sym_addr(info->fini_function_name ? info->fini_function_name : "_fini");
    case DT_INIT_ARRAY: return osec(".init_array") ? osec(".init_array")->vma : 0;
    case DT_INIT_ARRAYSZ: return osec(".init_array") ? osec(".init_array")->size : 0;
    case DT_FINI_ARRAY: return osec(".fini_array") ? osec(".fini_array")->vma : 0;
    case DT_FINI_ARRAYSZ: return osec(".fini_array") ? osec(".fini_array")->size : 0;
    case DT_PREINIT_ARRAY: return osec(".preinit_array") ? osec(".preinit_array")->vma : 0;
    case DT_PREINIT_ARRAYSZ:
      return osec(".preinit_array") ? osec(".preinit_array")->size : 0;
    case DT_FLAGS: return info->dt_flags_value;
    default: {
      elf_host_dyn v = d;
      if (t->os_flavour == 3 && elf_vxworks_finish_dynamic_entry(out, &v))
        return v.value;
      return d.value;
    }
  }
}

bool write_dynamic(xol *out, xol_link_context *info) {
  elf_link_hash_table *t = elf_hash_table(info);
  asection *s = dynamic_owner_section(info, ".dynamic");
  if (!s || !s->contents)
    return true;
  const elf_class_size_info *si = elf_size_info(t->dynamic_owner);
  for (uint64_t at = 0; at + si->dyn_entry_size <= s->size; at += si->dyn_entry_size) {
    elf_host_dyn d;
    si->swap_dyn_in(t->dynamic_owner, s->contents + at, &d);
    d.value = tag_value(out, info, d);
    si->swap_dyn_out(t->dynamic_owner, &d, s->contents + at);
  }
  return true;
}

// With combined dynamic relocations the relative ones come first and the
// first spare DT_NULL of .dynamic (one that another entry follows) counts
// them.
bool set_relative_count(xol *out, xol_link_context *info) {
  asection *dyn = dynamic_owner_section(info, ".dynamic");
  if (!dyn || !dyn->contents)
    return true;
  asection *sorted = nullptr;
  uint64_t n = elf_link_sort_relocs(out, info, &sorted);
  if (n == 0 || !sorted)
    return true;
  const elf_class_size_info *si = elf_size_info(out);
  uint64_t count = dyn->size / si->dyn_entry_size;
  bool rela = strncmp(sorted->name, ".rela", 5) == 0;
  for (uint64_t i = 0; i + 1 < count; i++) {
    elf_host_dyn d;
    si->swap_dyn_in(out, dyn->contents + i * si->dyn_entry_size, &d);
    if (d.tag != DT_NULL)
      continue;
    d.tag = rela ? DT_RELACOUNT : DT_RELCOUNT;
    d.value = n;
    si->swap_dyn_out(out, &d, dyn->contents + i * si->dyn_entry_size);
    break;
  }
  return true;
}

bool is_linked_object(xol *in) {
  return xol_is_elf(in) && in->format == xol_object && !elf_is_dynamic_input(in);
}

bool placed_with_contents(const asection *sec) {
  return sec->out_section && !is_discarded(sec) && !(sec->flags & SF_EXCLUDE) &&
         !(sec->flags & (SF_LINKER_CREATED | SF_GROUP)) && (sec->flags & SF_HAS_CONTENTS) &&
         sec->size != 0;
}

bool placed_in_output(const asection *sec, const xol *out) {
  return sec->out_section && !xol_is_abs_section(sec->out_section) &&
         sec->out_section->owner == out && elf_section_data(sec->out_section);
}

// Whether the writer lists the relocation section of member M's output
// section in the group: when M has relocations carried to the output and
// its own relocation section was a member of its group.
bool relocations_in_group(const asection *m) {
  const elf_private_section_data *esd = elf_section_data(m);
  const elf_host_shdr *h = m->uses_rela ? esd->rela.header : esd->rel.header;
  return m->reloc_count && h && (h->flags & SHF_GROUP) && placed_with_contents(m);
}

// An output section of relocatable output takes the section type of its
// first input (notes, unwind tables, arrays keep their types).
void keep_section_types(xol *out, xol_link_context *info) {
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!is_linked_object(in))
      continue;
    for (asection *sec = in->first_section; sec; sec = sec->next) {
      if (!placed_in_output(sec, out) || is_discarded(sec) || !elf_section_data(sec))
        continue;
      elf_host_shdr &oh = elf_section_data(sec->out_section)->header;
      if (oh.type == SHT_NULL || oh.type == SHT_PROGBITS)
        oh.type = elf_section_data(sec)->header.type;
    }
  }
}

// Relocatable output keeps the groups of the inputs that the link kept:
// each placed input group section is the whole of an output section, which
// becomes a group whose members the writer lists from the input members'
// output sections; the members' output sections carry the group's name.
bool keep_groups(xol *out, xol_link_context *info) {
  if (info->flatten_groups)
    return true;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!is_linked_object(in))
      continue;
    for (asection *g = in->first_section; g; g = g->next) {
      if (!(g->flags & SF_GROUP) || is_discarded(g) || !placed_in_output(g, out))
        continue;
      asection *o = g->out_section;
      asection *first = elf_section_data(g)->next_in_group;
      if (o->size != g->size || g->out_offset != 0 || !first) {
        _xol_error_handler(_("%pB: group section `%pA' does not have an output section of "
                             "its own"),
                           in, g);
        xol_set_error(xol_error_bad_value);
        return false;
      }
      uint64_t words = 1;
      asection *m = first;
      // The member list is circular; a damaged one must not loop for ever.
      for (unsigned n = 0; m && n <= in->section_count; n++) {
        if (placed_in_output(m, out)) {
          words += 1 + relocations_in_group(m);
          elf_section_data(m->out_section)->group_name = elf_section_data(m)->group_name;
        }
        m = elf_section_data(m)->next_in_group;
        if (m == first)
          break;
      }
      elf_private_section_data *osd = elf_section_data(o);
      osd->next_in_group = first;
      osd->header.type = SHT_NULL;
      osd->header.info = 0;
      o->flags = (o->flags & ~(SF_ALLOC | SF_LOAD | SF_CODE | SF_MERGE | SF_STRINGS)) | SF_GROUP |
                 (g->flags & SF_LINK_ONCE);
      o->contents = nullptr;
      if (!xol_set_section_size(o, words * 4))
        return false;
    }
  }
  return true;
}

// Relocatable output: the sections are copied with their fields as they
// are, and every input relocation is carried to the output section.
bool relocatable_link(xol *out, xol_link_context *info) {
  out->file_flags = (out->file_flags & ~(XF_EXECUTABLE | XF_DYNAMIC | XF_DEMAND_PAGED)) |
                    XF_HAS_RELOCS;
  // The writer makes a relocation section for every output section that
  // will hold relocations, so they are counted before the layout.
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!is_linked_object(in))
      continue;
    for (asection *sec = in->first_section; sec; sec = sec->next) {
      if (!placed_with_contents(sec) || sec->reloc_count == 0)
        continue;
      asection *o = sec->out_section;
      if (o->owner != out)
        continue;
      o->flags |= SF_RELOC;
      o->uses_rela = sec->uses_rela;
      o->reloc_count += sec->reloc_count;
    }
  }
  keep_section_types(out, info);
  if (!keep_groups(out, info))
    return false;
  output_relocs orl;
  std::vector<asymbol *> syms;
  if (!build_symbols(out, info, syms, &orl))
    return false;
  asymbol **arr = static_cast<asymbol **>(xol_alloc(out, (syms.size() + 1) * sizeof(asymbol *)));
  if (!arr)
    return false;
  for (size_t i = 0; i < syms.size(); i++)
    arr[i] = syms[i];
  arr[syms.size()] = nullptr;
  if (!xol_set_symtab(out, arr, static_cast<unsigned>(syms.size())))
    return false;
  if (!_xol_elf_compute_section_file_positions(out, nullptr))
    return false;
  output_buffers ob;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next))
    if (is_linked_object(in) && !relocate_input(out, info, in, ob, &orl))
      return false;
  for (asection *o = out->first_section; o; o = o->next) {
    if (!(o->flags & SF_RELOC))
      continue;
    auto it = orl.by_section.find(o);
    size_t n = it == orl.by_section.end() ? 0 : it->second.size();
    // A back end may drop relocations it has resolved; never more.
    if (n > o->reloc_count) {
      _xol_error_handler(_("%pB: section `%pA' has more relocations than were counted"), out,
                         o);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    xol_reloc_entry **list =
        static_cast<xol_reloc_entry **>(xol_alloc(out, (n + 1) * sizeof(xol_reloc_entry *)));
    if (!list)
      return false;
    for (size_t i = 0; i < n; i++)
      list[i] = it->second[i];
    list[n] = nullptr;
    o->out_relocs = list;
    o->reloc_count = static_cast<uint32_t>(n);
  }
  for (auto &[osec, buf] : ob.bufs)
    if (!xol_set_section_contents(out, osec, buf.data(), 0, buf.size()))
      return false;
  return true;
}

}  // namespace

extern "C" bool xol_elf_final_link(xol *out, xol_link_context *info) {
  if (!is_elf_hash_table(info->link_table)) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  elf_link_hash_table *t = elf_hash_table(info);
  const elf_backend_table *be = get_elf_backend_data(out);
  if (xol_link_relocatable(info))
    return relocatable_link(out, info);
  uint32_t flags = out->file_flags | XF_DEMAND_PAGED;
  if (xol_link_executable(info))
    flags |= XF_EXECUTABLE;
  if (xol_link_pic(info))
    flags |= XF_DYNAMIC;
  out->file_flags = flags;
  // The TLS segment: from the first TLS section through those that follow.
  if (asection *tls = _xol_elf_tls_setup(out, info)) {
    uint64_t end = tls->vma;
    for (asection *s = tls; s && (s->flags & SF_THREAD_LOCAL); s = s->next)
      end = s->vma + s->size;
    t->tls_segment_size = end - tls->vma;
  }

  // Linker-made sections get zeroed contents of their final size.
  xol *owner = t->dynamic_owner;
  if (owner)
    for (asection *s = owner->first_section; s; s = s->next) {
      if (!(s->flags & SF_LINKER_CREATED) || !(s->flags & SF_HAS_CONTENTS) || s->size == 0)
        continue;
      // Sections the sizing filled keep their contents.
      if (s->contents)
        continue;
      s->contents = static_cast<unsigned char *>(xol_zalloc(owner, s->size));
      if (!s->contents)
        return false;
      s->reloc_count = 0;
      s->flags |= SF_IN_MEMORY;
    }

  // Output symbols first: the writer numbers sections and symbols together.
  std::vector<asymbol *> syms;
  if (!build_symbols(out, info, syms, nullptr))
    return false;
  asymbol **arr = static_cast<asymbol **>(xol_alloc(out, (syms.size() + 1) * sizeof(asymbol *)));
  if (!arr)
    return false;
  for (size_t i = 0; i < syms.size(); i++)
    arr[i] = syms[i];
  arr[syms.size()] = nullptr;
  if (!xol_set_symtab(out, arr, static_cast<unsigned>(syms.size())))
    return false;
  // The writer lays the file out as for any executable: segments from the
  // placed sections as the link asks for them, and the symbol table from
  // the array above.
  if (!_xol_elf_compute_linked_file_positions(out, info))
    return false;

  // .dynsym's sh_info is the index of its first global.
  if (t->dynsym_section && t->dynsym_section->out_section &&
      elf_section_data(t->dynsym_section->out_section))
    elf_section_data(t->dynsym_section->out_section)->header.info =
        static_cast<uint32_t>(t->local_dynsym_count + 1);
  // The version sections count their records in sh_info.
  asection *verneed = dynamic_owner_section(info, ".gnu.version_r");
  asection *verdef = dynamic_owner_section(info, ".gnu.version_d");
  if (verneed && verneed->out_section && elf_section_data(verneed->out_section))
    elf_section_data(verneed->out_section)->header.info =
        elf_tdata(out)->version_reference_count;
  if (verdef && verdef->out_section && elf_section_data(verdef->out_section))
    elf_section_data(verdef->out_section)->header.info =
        elf_tdata(out)->version_definition_count;

  if (!_xol_elf_fixup_eh_frame_hdr(info))
    return false;
  output_buffers ob;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!xol_is_elf(in) || in->format != xol_object || elf_is_dynamic_input(in))
      continue;
    if (!relocate_input(out, info, in, ob, nullptr))
      return false;
  }
  if (!write_dynsym(out, info) || !write_dynamic(out, info))
    return false;
  if (be->finish_dynamic_sections && !be->finish_dynamic_sections(out, info))
    return false;
  if (info->combine_dynamic_relocs && !set_relative_count(out, info))
    return false;
  if (!_xol_elf_write_section_eh_frame_hdr(out, info))
    return false;

  if (owner)
    for (asection *s = owner->first_section; s; s = s->next) {
      if (!(s->flags & SF_LINKER_CREATED) || !s->contents || !s->out_section ||
          is_discarded(s) || s->size == 0)
        continue;
      unsigned char *dst = ob.place(s, s->size);
      if (!dst)
        continue;
      memcpy(dst, s->contents, s->size);
    }
  for (auto &[osec, buf] : ob.bufs)
    if (!xol_set_section_contents(out, osec, buf.data(), 0, buf.size()))
      return false;
  return true;
}
