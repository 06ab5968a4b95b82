// The final link of one input object: its local symbols, references into
// discarded sections, the back end's relocation of every kept section, the
// input's relocations carried to the output when the link keeps them, and
// the section contents through the writer of their kind; and the
// relocations the link editor asks for by the name of a section or symbol.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "elflink/elf-eh-frame.h"
#include "elflink/elf-link-private.h"

namespace {

// What the per-input step knows of the input's symbol table.
struct input_symbols {
  xol *input;
  elf_host_shdr *symtab;
  uint64_t count = 0;        // every symbol
  uint64_t locals = 0;       // local symbol count
  uint64_t first_global = 0; // index of the first global
  bool mixed = false;        // locals are not all first
  elf_host_sym *syms = nullptr;
  elf_link_entry **globals = nullptr;
  // For each local, whether its section's output section is the absolute
  // one, and a last 0; empty when none is.
  std::vector<uint8_t> local_discarded;
  // What the globals' walk found: 0 not walked yet, 1 a global that the
  // relocation check may act on (missing, defined in a discarded or a
  // plugin's section), 2 none.
  uint8_t globals_state = 0;
  // Whether a local other than the first is a complex symbol; set by the
  // local symbols' step.
  bool complex_locals = false;
};

bool section_listed(xol *out, const asection *o) {
  return o->prev ? o->prev->next == o : out->first_section == o;
}

bool is_local_label(xol *input, const char *name) {
  return input->target->local_label_name_test &&
         input->target->local_label_name_test(input, name);
}

// The global entry of symbol INDEX, followed through indirect and warning
// entries; null when the index names none.
elf_link_entry *global_of(const input_symbols &is, uint64_t index) {
  if (!is.globals || index < is.first_global || index >= is.count)
    return nullptr;
  return elf_follow_link(is.globals[index - is.first_global]);
}

bool is_global_index(const input_symbols &is, elf_final_link_state *fl, uint64_t index) {
  return index >= is.locals || (is.mixed && fl->local_sections[index] == nullptr);
}

// The value and section index of local symbol SYM of section SEC as the
// output holds it; false when the output section has no index.
bool place_local(elf_final_link_state *fl, elf_host_sym *osym, asection *sec) {
  xol *out = fl->output;
  elf_link_hash_table *t = elf_link_table(fl->info);
  int shndx = _xol_elf_section_from_xol_section(out, sec->out_section);
  if (static_cast<uint32_t>(shndx) == SHN_HOST_BAD)
    return false;
  osym->shndx = static_cast<uint32_t>(shndx);
  osym->value += sec->out_offset;
  if (!xol_link_relocatable(fl->info)) {
    osym->value += sec->out_section->vma;
    if (ELF_ST_TYPE(osym->info) == STT_TLS) {
      if (t->tls_section)
        osym->value -= t->tls_section->vma;
      else
        osym->info = ELF_ST_INFO(ELF_ST_BIND(osym->info), STT_NOTYPE);
    }
  }
  return true;
}

// Writes local symbol INDEX now (for a group signature or a relocation)
// and gives its output index; false on failure.
bool write_local_now(elf_final_link_state *fl, input_symbols &is, uint64_t index,
                     asection *sec, bool adjust) {
  elf_host_sym osym = is.syms[index];
  const char *name = xol_elf_string_from_elf_section(is.input, is.symtab->link, osym.name);
  if (!name)
    return false;
  if (adjust) {
    if (!place_local(fl, &osym, sec))
      return false;
  } else {
    int shndx = _xol_elf_section_from_xol_section(fl->output, sec->out_section);
    if (static_cast<uint32_t>(shndx) == SHN_HOST_BAD)
      return false;
    osym.shndx = static_cast<uint32_t>(shndx);
    osym.value += sec->out_offset;
  }
  int64_t at = static_cast<int64_t>(fl->output->symbol_count);
  int r = elf_link_output_symstrtab(fl, name, &osym, sec, nullptr);
  if (r != 1) {
    // A back end that drops a symbol the output needs cannot be obeyed.
    if (r == 2) {
      xol_assert("elflink", __LINE__);
      xol_set_error(xol_error_invalid_operation);
    }
    return false;
  }
  fl->out_indices[index] = at;
  return true;
}

// Whether H, referenced from a regular input, is defined in S of a
// plugin's input.
bool defined_in_plugin_input(const elf_link_entry *h, const asection *s) {
  return h->referenced_regular && !(s->flags & SF_LINKER_CREATED) && s->owner &&
         (s->owner->file_flags & XF_PLUGIN);
}

// Whether every global symbol of the input has an entry, and none is
// defined in a discarded section or in a section of a plugin's input: the
// relocation check then has nothing to do for a relocation naming a global.
// A plugin's input is looked for only when the link has one.  A walk that
// reaches every global also tells FL whether the input has complex
// symbols, which the relocation of its sections then need not look for.
bool globals_leave_check_idle(elf_final_link_state *fl, input_symbols &is) {
  if (is.globals_state == 0) {
    is.globals_state = 2;
    const bool plugins = fl->plugin_inputs;
    uint64_t span = is.count - is.first_global;
    if (is.mixed || (span && !is.globals))
      is.globals_state = 1;
    bool complex = false;
    // The entries are fetched some symbols ahead, their sections later.
    constexpr uint64_t kFar = 8, kNear = 4;
    uint64_t k = 0;
    for (; is.globals_state == 2 && k < span; k++) {
      if (k + kFar < span)
        if (elf_link_entry *a = is.globals[k + kFar]) {
          __builtin_prefetch(a);
          __builtin_prefetch(&a->elf_type);
        }
      if (k + kNear < span)
        if (elf_link_entry *a = is.globals[k + kNear]; a && elf_entry_is_defined(a))
          __builtin_prefetch(&a->root.u.def.section->out_section);
      elf_link_entry *h = elf_follow_link(is.globals[k]);
      if (!h) {
        is.globals_state = 1;
        break;
      }
      complex |= elflink::is_complex_type(h->elf_type);
      if (!elf_entry_is_defined(h))
        continue;
      asection *s = h->root.u.def.section;
      if (!s || (s->out_section && xol_is_abs_section(s->out_section)) ||
          (plugins && defined_in_plugin_input(h, s)))
        is.globals_state = 1;
    }
    if (k == span && !is.mixed) {
      fl->complex_checked_input = is.input;
      fl->complex_symbols_in_input = complex || is.complex_locals;
    }
  }
  return is.globals_state == 2;
}

// Step 3: the input's local symbols.
bool output_local_symbols(elf_final_link_state *fl, input_symbols &is) {
  xol *out = fl->output, *input = is.input;
  xol_link_context *info = fl->info;
  bool file_symbol_made = false;
  // The section headers and sections of the symbols are fetched some
  // symbols ahead of their turn.
  const elf_private_data *td = elf_private(input);
  auto header_ahead = [&](uint64_t i) -> elf_host_shdr * {
    uint32_t x = is.syms[i].shndx;
    if (x == SHN_UNDEF || x >= td->section_header_count || !td->section_headers)
      return nullptr;
    return td->section_headers[x];
  };
  // The section of local I, and whether it was discarded.
  auto place_section = [&](uint64_t i, asection *isec) {
    fl->local_sections[i] = isec;
    if (isec->out_section && xol_is_abs_section(isec->out_section) && !xol_is_abs_section(isec)) {
      if (is.local_discarded.empty())
        is.local_discarded.assign(is.locals + 1, 0);
      is.local_discarded[i] = 1;
    }
  };
  struct merged_local {
    asection *sec;
    xol_vma value;
    uint64_t index;
  };
  std::vector<merged_local> merged;
  bool merged_in_order = true;  // by offset, one section
  constexpr uint64_t kFar = 8, kNear = 4;
  // The headers found at the far stage, kept for the near one.
  elf_host_shdr *ahead[kFar];
  for (uint64_t j = kNear; j < kFar && j < is.locals; j++)
    ahead[j] = header_ahead(j);
  // A bit for each symbol type the locals have.
  uint32_t types = 0;
  for (uint64_t i = 0; i < is.locals; i++) {
    types |= 1u << ELF_ST_TYPE(is.syms[i].info);
    if (i + kFar < is.locals)
      if ((ahead[(i + kFar) % kFar] = header_ahead(i + kFar)))
        __builtin_prefetch(&ahead[(i + kFar) % kFar]->section);
    if (i + kNear < is.locals)
      if (elf_host_shdr *h = ahead[(i + kNear) % kFar])
        if (h->section) {
          __builtin_prefetch(&h->section->flags);
          __builtin_prefetch(&h->section->out_section);
        }
    elf_host_sym *isym = &is.syms[i];
    fl->out_indices[i] = -1;
    if (is.mixed && ELF_ST_BIND(isym->info) != STB_LOCAL) {
      fl->local_sections[i] = nullptr;
      continue;
    }
    asection *isec;
    if (isym->shndx == SHN_UNDEF)
      isec = xol_und_section_ptr;
    else if (isym->shndx == SHN_HOST_ABS)
      isec = xol_abs_section_ptr;
    else if (isym->shndx == SHN_HOST_COMMON)
      isec = xol_com_section_ptr;
    else {
      isec = xol_section_from_elf_index(input, isym->shndx);
      if (!isec)
        isec = xol_und_section_ptr;
      else if (isec->info_kind == SEC_INFO_MERGE && ELF_ST_TYPE(isym->info) != STT_SECTION) {
        // A symbol the output leaves out waits, so that the look-ups run
        // in offset order; one it keeps, or one of a section left out of
        // the output (which the walk may warn about), is placed now.
        bool dropped = isec->out_section && (info->strip_mode == 3 || info->discard_mode == 3);
        if (!dropped && isec->out_section &&
            (info->discard_mode == 2 || (info->discard_mode == 0 && !xol_link_relocatable(info)))) {
          const char *name = xol_elf_string_from_elf_section(input, is.symtab->link, isym->name);
          if (!name)
            return false;
          dropped = is_local_label(input, name);
        }
        if (dropped) {
          if (!merged.empty() && (merged.back().sec != isec || merged.back().value > isym->value))
            merged_in_order = false;
          merged.push_back({isec, isym->value, i});
          continue;
        }
        isym->value = _xol_merged_section_offset(
            out, &isec, static_cast<merge_section_info *>(elf_section_private(isec)->section_info),
            isym->value);
      }
    }
    place_section(i, isec);
    if (isec == xol_und_section_ptr || ELF_ST_TYPE(isym->info) == STT_SECTION ||
        info->strip_mode == 3 || info->discard_mode == 3)
      continue;
    if (isym->shndx != SHN_UNDEF && isym->shndx < SHN_HOST_LORESERVE) {
      if (!isec->out_section) {
        if (info->non_contiguous_regions && info->non_contiguous_warnings)
          _xol_error_handler(_("warning: --enable-non-contiguous-regions discards section `%s' "
                               "from '%s'\n"),
                             isec->name, isec->owner->file_name);
        continue;
      }
      if (!xol_is_abs_section(isec->out_section) && !section_listed(out, isec->out_section))
        continue;
    }
    const char *name = xol_elf_string_from_elf_section(input, is.symtab->link, isym->name);
    if (!name)
      return false;
    if (info->strip_mode == 2 &&
        !(info->keep_names && xol_hash_lookup(info->keep_names, name, false, false)))
      continue;
    if (info->discard_mode == 2 && is_local_label(input, name))
      continue;
    if (info->discard_mode == 0 && !xol_link_relocatable(info) && (isec->flags & SF_MERGE) &&
        is_local_label(input, name))
      continue;
    if (ELF_ST_TYPE(isym->info) == STT_FILE) {
      if (input->lto_output_file)
        continue;
      fl->file_symbol_count++;
      file_symbol_made = true;
    }
    if (!file_symbol_made) {
      elf_host_sym fsym{};
      fsym.info = ELF_ST_INFO(STB_LOCAL, STT_FILE);
      fsym.shndx = SHN_HOST_ABS;
      const char *file = input->lto_output_file ? nullptr : input->file_name;
      fl->file_symbol_count++;
      if (!elf_link_output_symstrtab(fl, file, &fsym, xol_abs_section_ptr, nullptr))
        return false;
      file_symbol_made = true;
    }
    elf_host_sym osym = *isym;
    if (!place_local(fl, &osym, isec))
      return false;
    int64_t at = static_cast<int64_t>(out->symbol_count);
    int r = elf_link_output_symstrtab(fl, name, &osym, isec, nullptr);
    if (r == 0)
      return false;
    if (r == 1)
      fl->out_indices[i] = at;
  }
  if (types & ((1u << STT_RELC) | (1u << STT_SRELC))) {
    // (The first symbol does not count.)
    is.complex_locals = !elflink::is_complex_type(ELF_ST_TYPE(is.syms[0].info));
    for (uint64_t i = 1; i < is.locals && !is.complex_locals; i++)
      is.complex_locals = elflink::is_complex_type(ELF_ST_TYPE(is.syms[i].info));
  }
  // The merged places of the symbols left out, section by section in
  // offset order: each look-up then starts where the last one ended.
  if (!merged_in_order)
    std::sort(merged.begin(), merged.end(), [](const merged_local &a, const merged_local &b) {
      if (a.sec != b.sec)
        return a.sec < b.sec;
      return a.value != b.value ? a.value < b.value : a.index < b.index;
    });
  for (merged_local &m : merged) {
    asection *isec = m.sec;
    is.syms[m.index].value = _xol_merged_section_offset(
        out, &isec, static_cast<merge_section_info *>(elf_section_private(m.sec)->section_info),
        m.value);
    place_section(m.index, isec);
  }
  return true;
}

// Step 4a: the signature symbol of a group section of a relocatable link.
bool set_group_signature(elf_final_link_state *fl, input_symbols &is, asection *g) {
  if (!xol_link_relocatable(fl->info))
    xol_assert("elflink", __LINE__);
  asection *og = g->out_section;
  if (!og || xol_is_abs_section(og) || !elf_section_private(og))
    return true;
  elf_host_shdr &oh = elf_section_private(og)->header;
  uint64_t n = elf_section_private(g)->header.info;
  if (n >= is.count) {
    _xol_error_handler(_("%pB: group section `%pA' names a signature past the symbol table"),
                       is.input, g);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (is_global_index(is, fl, n)) {
    elf_link_entry *h = global_of(is, n);
    if (!h) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    h->output_symbol_index = -2;
    oh.info = static_cast<uint32_t>(-2);
  } else if (ELF_ST_TYPE(is.syms[n].info) == STT_SECTION) {
    asection *s = fl->local_sections[n];
    oh.info = s && s->out_section ? static_cast<uint32_t>(s->out_section->format_index) : 0;
  } else {
    if (fl->out_indices[n] == -1 && !write_local_now(fl, is, n, g, false))
      return false;
    oh.info = static_cast<uint32_t>(fl->out_indices[n]);
  }
  return true;
}

// Whether NAME is ".ctors" or ".dtors" (STEM), alone or followed by a dot.
bool reverse_copy_name(const char *name, const char *stem) {
  return strncmp(name, stem, 6) == 0 && (name[6] == '\0' || name[6] == '.');
}

// The output index and addend of relocation R against local symbol INDEX
// when relocations are carried to the output.
bool local_reloc_index(elf_final_link_state *fl, input_symbols &is, asection *sec,
                       elf_host_rela *r, uint64_t index, bool adjust_addend, uint64_t *out_index) {
  xol *out = fl->output;
  elf_host_sym *isym = &is.syms[index];
  if (ELF_ST_TYPE(isym->info) == STT_SECTION) {
    asection *s = fl->local_sections[index];
    if (!s || !s->owner) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    if (xol_is_abs_section(s)) {
      *out_index = 0;
      return true;
    }
    asection *osec = s->out_section;
    if (osec && xol_is_abs_section(osec) && s->kept_copy && s->kept_copy->out_section) {
      osec = s->kept_copy->out_section;
      r->addend -= static_cast<int64_t>(s->kept_copy->out_offset);
    }
    if (!osec) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    if (xol_is_abs_section(osec)) {
      *out_index = 0;
    } else {
      *out_index = static_cast<uint64_t>(osec->format_index);
      if (*out_index == 0) {
        // The section got no symbol: a nearby kept one stands for it.
        r->addend += static_cast<int64_t>(osec->vma);
        osec = _xol_nearby_section(out, osec, osec->vma);
        r->addend -= static_cast<int64_t>(osec->vma);
        *out_index = static_cast<uint64_t>(osec->format_index);
      }
    }
    if (adjust_addend)
      r->addend += static_cast<int64_t>(s->out_offset);
    return true;
  }
  if (fl->out_indices[index] == -1) {
    if (fl->info->strip_mode == 3) {
      xol_set_error(xol_error_invalid_operation);
      return false;
    }
    asection *s = fl->local_sections[index];
    if (!s || !s->out_section) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    if (!write_local_now(fl, is, index, s, true))
      return false;
  }
  *out_index = static_cast<uint64_t>(fl->out_indices[index]);
  return true;
}

// Step 4d: the relocations of SEC rewritten for the output and handed to
// the back end's emit_relocs hook.
bool emit_section_relocs(elf_final_link_state *fl, input_symbols &is, asection *sec,
                         elf_host_rela *rels) {
  xol *out = fl->output, *input = is.input;
  xol_link_context *info = fl->info;
  const elf_backend_table *obe = elf_backend(out);
  const elf_class_size_info *si = elf_class_sizes(out);
  unsigned per = si->relocs_per_external;
  unsigned shift = si->arch_bits == 32 ? 8 : 32;
  uint64_t type_mask = si->arch_bits == 32 ? 0xff : 0xffffffff;
  elf_private_section_data *esd = elf_section_private(sec);
  elf_private_section_data *osd = elf_section_private(sec->out_section);
  uint64_t rel_count = esd->rel.header && esd->rel.header->entsize
                           ? esd->rel.header->size / esd->rel.header->entsize * per
                           : 0;
  uint64_t total = uint64_t(sec->reloc_count) * per;
  elf_reloc_data *part = &osd->rel;
  bool adjust = false;
  const uint64_t base =
      sec->out_offset + (xol_link_relocatable(info) ? 0 : sec->out_section->vma);
  uint64_t last = base;
  uint64_t slot = part->count;
  // The entry slot of each relocation, within the array sized for the part.
  auto slot_of = [&](elf_reloc_data *p, uint64_t at) -> elf_link_entry ** {
    if (!p->symbol_entries || !p->header || p->header->entsize == 0 ||
        at >= p->header->size / p->header->entsize)
      return nullptr;
    return p->symbol_entries + at;
  };
  for (uint64_t i = 0; i < total; i += per) {
    if (i == rel_count) {
      part = &osd->rela;
      slot = part->count;
      adjust = elf_backend_flag(obe, EBF_RELA_RELOCATABLE_GENERIC);
    }
    elf_link_entry **entry = slot_of(part, slot++);
    xol_vma mapped = _xol_elf_section_offset(out, info, sec, rels[i].offset);
    if (mapped >= ~xol_vma(0) - 1) {
      // Removed or changed data: a null relocation keeps the offsets ordered.
      for (unsigned k = 0; k < per; k++)
        rels[i + k] = {last, 0, 0};
      if (entry)
        *entry = nullptr;
      continue;
    }
    for (unsigned k = 0; k < per; k++)
      rels[i + k].offset = mapped + base;
    last = rels[i].offset;
    uint64_t index = rels[i].info >> shift;
    if (shift == 8)
      index &= 0xffffff;
    if (index == 0)
      continue;
    uint64_t out_index;
    if (is_global_index(is, fl, index)) {
      elf_link_entry *h = global_of(is, index);
      if (!h) {
        xol_set_error(xol_error_bad_value);
        return false;
      }
      if (h->output_symbol_index >= 0)
        xol_assert("elflink", __LINE__);
      h->output_symbol_index = -2;
      if (entry)
        *entry = h;
      out_index = 0;
    } else {
      if (entry)
        *entry = nullptr;
      if (!local_reloc_index(fl, is, sec, &rels[i], index, adjust, &out_index))
        return false;
    }
    for (unsigned k = 0; k < per; k++)
      rels[i + k].info = (out_index << shift) | (rels[i + k].info & type_mask);
  }
  bool (*emit)(xol *, asection *, elf_host_shdr *, elf_host_rela *, elf_link_entry **) =
      obe->emit_relocs ? obe->emit_relocs : _xol_elf_link_output_relocs;
  if (esd->rel.header && esd->rel.header->size != 0 &&
      !emit(out, sec, esd->rel.header, rels,
            osd->rel.symbol_entries ? osd->rel.symbol_entries + osd->rel.count : nullptr))
    return false;
  if (esd->rela.header && esd->rela.header->size != 0 &&
      !emit(out, sec, esd->rela.header, rels + rel_count,
            osd->rela.symbol_entries ? osd->rela.symbol_entries + osd->rela.count : nullptr))
    return false;
  (void)input;
  return true;
}

// Step 4e: SEC's contents through the writer of their kind.
bool write_section(elf_final_link_state *fl, asection *sec, unsigned char *contents) {
  xol *out = fl->output;
  xol_link_context *info = fl->info;
  const elf_backend_table *obe = elf_backend(out);
  if (obe->section_writer && obe->section_writer(out, info, sec, contents))
    return true;
  elf_private_section_data *esd = elf_section_private(sec);
  switch (sec->info_kind) {
    case SEC_INFO_EH_FRAME:
    case SEC_INFO_EH_FRAME_ENTRY: {
      // An edited section may grow; the writers edit the buffer, which is
      // then placed like any other section's.
      uint64_t raw = sec->raw_size ? sec->raw_size : sec->size;
      if (sec->size > raw)
        memset(contents + raw, 0, sec->size - raw);
      bool ok = sec->info_kind == SEC_INFO_EH_FRAME
                    ? _xol_elf_write_section_eh_frame(out, info, sec, contents)
                    : _xol_elf_write_section_eh_frame_entry(out, info, sec, contents);
      if (!ok)
        return false;
      break;
    }
    case SEC_INFO_STABS:
      return _xol_write_section_stabs(
          out, static_cast<stab_link_state *>(elf_link_table(info)->stabs_state), sec,
          reinterpret_cast<stab_section_edits **>(&esd->section_info), contents);
    case SEC_INFO_MERGE:
      return _xol_write_merged_section(out, sec,
                                       static_cast<merge_section_info *>(esd->section_info));
    default:
      break;
  }
  if (sec->flags & SF_EXCLUDE)
    return true;
  asection *o = sec->out_section;
  unsigned opb = xol_octets_per_byte(out, o);
  xol_file_ptr at = static_cast<xol_file_ptr>(sec->out_offset * opb);
  if (!(sec->flags & SF_ELF_REVERSE_COPY))
    return xol_set_section_contents(out, o, contents, at, sec->size);
  // .ctors and .dtors run backwards in .init_array and .fini_array.
  uint64_t width = elf_class_sizes(fl->output)->arch_bits / 8;
  for (uint64_t off = 0; off + width <= sec->size; off += width)
    if (!xol_set_section_contents(out, o, contents + off,
                                  at + static_cast<xol_file_ptr>(sec->size - off - width), width))
      return false;
  return true;
}

}  // namespace

bool elf_link_input_xol(elf_final_link_state *fl, xol *input) {
  if (input->file_flags & XF_DYNAMIC)
    return true;
  xol *out = fl->output;
  xol_link_context *info = fl->info;
  elf_private_data *td = elf_private(input);
  const elf_class_size_info *isi = elf_class_sizes(input);
  const elf_backend_table *obe = elf_backend(out);
  const elf_backend_table *ibe = elf_backend(input);

  input_symbols is{input, &td->symbol_table_header};
  is.count = isi->sym_entry_size ? is.symtab->size / isi->sym_entry_size : 0;
  is.mixed = td->unordered_symbols;
  is.locals = is.mixed ? is.count : std::min<uint64_t>(is.symtab->info, is.count);
  is.first_global = is.mixed ? 0 : is.locals;
  is.globals = td->global_symbol_entries;
  is.syms = reinterpret_cast<elf_host_sym *>(is.symtab->contents);
  if (!is.syms && is.locals) {
    is.syms = xol_elf_get_elf_syms(input, is.symtab, is.locals, 0, fl->int_syms, fl->ext_syms,
                                   fl->ext_shndx);
    if (!is.syms)
      return false;
  }
  if (!output_local_symbols(fl, is))
    return false;

  unsigned shift = isi->arch_bits == 32 ? 8 : 32;
  // Whether the relocation reader's index check, against the symbol count
  // the header's entry size gives, is the check against is.count.
  const bool indices_checked =
      is.count != 0 && (is.symtab->entsize == 0 || is.symtab->entsize == isi->sym_entry_size);
  // Section records are fetched some sections ahead of their turn, on the
  // guess that an input's records lie one stride apart; their ELF data
  // later, and the relocation headers and link data that data points to
  // later still.
  constexpr int kFar = 8, kMid = 4;
  asection *far = input->first_section, *mid = far;
  for (int k = 1; k <= kFar && far; k++) {
    far = far->next;
    if (k == kMid)
      mid = far;
  }
  for (asection *sec = input->first_section; sec; sec = sec->next) {
    if (far) {
      if (asection *f = far->next) {
        uintptr_t guess = _xol_section_guess_ahead(far, f, kFar);
        __builtin_prefetch(reinterpret_cast<const void *>(guess + offsetof(asection, next)));
        __builtin_prefetch(reinterpret_cast<const void *>(guess + offsetof(asection, backend_data)));
      }
      if (auto *e = elf_section_private(far)) {
        __builtin_prefetch(&e->header.contents);
        __builtin_prefetch(&e->rela);
        __builtin_prefetch(&e->link_part);
      }
      far = far->next;
    }
    if (mid) {
      auto *n = elf_section_private(mid);
      if (n && (mid->flags & SF_RELOC)) {
        if (n->link_part)
          __builtin_prefetch(n->link_part);
        if (n->rela.header)
          __builtin_prefetch(n->rela.header);
        if (n->rel.header)
          __builtin_prefetch(n->rel.header);
      }
      mid = mid->next;
    }
    if (!sec->link_mark)
      continue;
    if (!info->flatten_groups && (sec->flags & SF_GROUP) && !(sec->flags & SF_LINKER_CREATED) &&
        !set_group_signature(fl, is, sec))
      return false;
    if (!(sec->flags & SF_HAS_CONTENTS) || (sec->size == 0 && !(sec->flags & SF_RELOC)) ||
        (sec->flags & SF_LINKER_CREATED))
      continue;

    elf_private_section_data *esd = elf_section_private(sec);
    unsigned char *contents = esd->header.contents;
    if (contents) {
      if (elf_backend_flag(ibe, EBF_KEEPS_RAW_SIZE) && sec->raw_size &&
          sec->raw_size < sec->size) {
        memcpy(fl->contents, contents, sec->raw_size);
        contents = fl->contents;
      }
    } else {
      contents = fl->contents;
      if (!xol_get_full_section_contents(input, sec, &contents))
        return false;
    }

    if (sec->flags & SF_RELOC) {
      // Most sections name no symbol that the check acts on: then it is
      // enough to know that every index lies in the symbol table, and, when
      // some locals were discarded, that no relocation names one.  A read
      // from the file finds both; relocations kept from the scan are
      // looked at here.
      const bool idle = globals_leave_check_idle(fl, is);
      constexpr uint64_t kUnsurveyed = ~uint64_t(0);
      uint64_t top = kUnsurveyed;
      uint8_t hit = 0;
      if (idle && !(esd->link_part && esd->link_part->kept_relocs))
        _xol_elf_link_read_relocs_survey(
            is.local_discarded.empty() ? nullptr : is.local_discarded.data(), is.locals, &top,
            &hit);
      elf_host_rela *rels =
          _xol_elf_link_read_relocs(input, sec, fl->ext_relocs, fl->int_relocs, false);
      if (!rels && sec->reloc_count)
        return false;
      uint64_t width = elf_class_sizes(out)->arch_bits / 8;
      asection *osec = sec->out_section;
      // (The output section's name, read often, is asked first.)
      if (sec->size > width && osec && osec->name[0] == '.' &&
          (osec->name[1] == 'i' || osec->name[1] == 'f') &&
          ((strcmp(osec->name, ".init_array") == 0 && reverse_copy_name(sec->name, ".ctors")) ||
           (strcmp(osec->name, ".fini_array") == 0 && reverse_copy_name(sec->name, ".dtors")))) {
        if (sec->size * isi->relocs_per_external != uint64_t(sec->reloc_count) * width) {
          _xol_error_handler(_("error: %pB: size of section %pA is not multiple of address size"),
                             input, sec);
          xol_set_error(xol_error_bad_value);
          return false;
        }
        sec->flags |= SF_ELF_REVERSE_COPY;
      }
      // The discard action, asked once the first reference into a
      // discarded section turns up: most sections have none.
      int action = -2;
      auto discard_action = [&]() {
        if (action != -2)
          return action;
        action = -1;
        if (sec->info_kind != SEC_INFO_STABS && sec->info_kind != SEC_INFO_EH_FRAME &&
            sec->info_kind != SEC_INFO_EH_FRAME_ENTRY &&
            !(obe->discarded_relocs_ignored && obe->discarded_relocs_ignored(sec)))
          action = static_cast<int>(obe->action_discarded ? obe->action_discarded(sec) : 3);
        return action;
      };
      uint64_t total = uint64_t(sec->reloc_count) * isi->relocs_per_external;
      const uint64_t index_mask = shift == 8 ? 0xffffff : ~uint64_t(0);
      bool check = true;
      if (rels && idle) {
        // Every index was checked against the symbol table when the
        // relocations were read: unless some locals were discarded, the
        // survey of kept ones finds nothing.
        if (top == kUnsurveyed) {
          top = 0;
          if (!indices_checked || !is.local_discarded.empty())
            _xol_elf_survey_relocs(
                is.local_discarded.empty() ? nullptr : is.local_discarded.data(), is.locals, &top,
                &hit, rels, total, shift);
        }
        check = top >= is.count || (hit && discard_action() != -1);
      }
      // The global entries that the relocations name, and the sections
      // they are defined in, are fetched some relocations ahead.
      constexpr uint64_t kAhead = 8, kClose = 4;
      // Only an input whose locals come first has globals to fetch.
      const uint64_t first = is.locals, span = is.globals && !is.mixed ? is.count - first : 0;
      elf_link_entry **const globals = is.globals;  // from index FIRST on
      auto entry_ahead = [&](uint64_t i) -> elf_link_entry * {
        uint64_t k = ((rels[i].info >> shift) & index_mask) - first;
        return k < span ? globals[k] : nullptr;
      };
      // The entries fetched ahead, kept for their relocation's turn.
      constexpr uint64_t kRing = 16;
      static_assert(kRing >= kAhead && (kRing & (kRing - 1)) == 0);
      elf_link_entry *ring[kRing];
      const uint64_t checked = check ? total : 0;
      const bool plugins = fl->plugin_inputs;
      for (uint64_t i = 0; rels && i < checked && i < kAhead; i++)
        if ((ring[i] = entry_ahead(i)))
          __builtin_prefetch(ring[i]);
      for (uint64_t i = 0; rels && i < checked; i++) {
        elf_link_entry *const fetched = ring[i % kRing];
        if (i + kAhead < checked) {
          elf_link_entry *a = entry_ahead(i + kAhead);
          ring[(i + kAhead) % kRing] = a;
          if (a)
            __builtin_prefetch(a);
        }
        if (i + kClose < checked)
          if (elf_link_entry *a = ring[(i + kClose) % kRing])
            if (elf_entry_is_defined(a))
              __builtin_prefetch(&a->root.u.def.section->out_section);
        const uint64_t index = (rels[i].info >> shift) & index_mask;
        if (index == 0)
          continue;
        // The section the symbol is defined in; only one placed in the
        // absolute section can be discarded, which few are.
        asection *s;
        elf_link_entry *h = nullptr;
        if (index < is.locals && !(is.mixed && !fl->local_sections[index])) {
          s = fl->local_sections[index];
        } else {
          h = fetched ? elf_follow_link(fetched) : global_of(is, index);
          if (!h) {
            _xol_error_handler(_("error: %pB contains a reloc (%#lx) for section %pA that "
                                 "references a non-existent global symbol"),
                               input, static_cast<unsigned long>(rels[i].info), sec);
            xol_set_error(xol_error_bad_value);
            return false;
          }
          if (!elf_entry_is_defined(h))
            continue;
          s = h->root.u.def.section;
          if (plugins && defined_in_plugin_input(h, s)) {
            h->root.u.undef.owner = s->owner;
            h->root.kind = link_hash_undefined;
            continue;
          }
        }
        if (__builtin_expect(!s || !s->out_section || !xol_is_abs_section(s->out_section), 1) ||
            !discarded_section(s) || discard_action() == -1)
          continue;
        if ((action & 1) && info->callback_table && info->callback_table->einfo) {
          const char *sym_name =
              h ? elf_entry_name(h) : xol_elf_sym_name(input, is.symtab, &is.syms[index], s);
          info->callback_table->einfo(_("%X`%s' referenced in section `%pA' of %pB: defined in "
                                        "discarded section `%pA' of %pB\n"),
                                      sym_name ? sym_name : "", sec, input, s, s->owner);
        }
        if (action & 2) {
          if (asection *kept = _xol_elf_check_kept_section(s, info)) {
            if (h)
              h->root.u.def.section = kept;
            else
              fl->local_sections[index] = kept;
          }
        }
      }
      int r;
      if (!obe->relocate_section)
        r = 1;
      else if (xol_link_relocatable(info) ||
               (fl->complex_checked_input == input && !fl->complex_symbols_in_input))
        // (An input found to have no complex symbols needs no look for them.)
        r = obe->relocate_section(out, info, input, sec, contents, rels, is.syms,
                                  fl->local_sections);
      else
        r = elflink::relocate_complex_section(*fl, input, sec, contents, rels, is.syms,
                                              is.locals, is.count);
      if (r == 0)
        return false;
      if ((r == 2 || xol_link_relocatable(info) || info->keep_relocs) && rels &&
          !emit_section_relocs(fl, is, sec, rels))
        return false;
    }
    if (!write_section(fl, sec, contents))
      return false;
  }
  return true;
}

bool elf_reloc_link_order(xol *out, xol_link_context *info, asection *osec,
                          xol_link_order *lo) {
  const elf_class_size_info *si = elf_class_sizes(out);
  xol_link_order_reloc *order = lo->u.reloc;
  const xol_reloc_howto *howto = xol_reloc_type_lookup(out, order->code);
  if (!howto) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  xol_vma addend = order->addend;
  elf_private_section_data *osd = elf_section_private(osec);
  elf_reloc_data *part = osd->rel.header ? &osd->rel : &osd->rela;
  if (!part->header || !part->header->contents ||
      (uint64_t(part->count) + 1) * part->header->entsize > part->header->size) {
    xol_assert("elflink", __LINE__);
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  elf_link_entry **entry = part->symbol_entries ? part->symbol_entries + part->count : nullptr;
  uint64_t index = 0;
  const char *name;
  if (lo->kind == link_order_section_reloc) {
    asection *s = order->target.section;
    name = s->name;
    index = static_cast<uint64_t>(s->format_index);
    if (index == 0)
      xol_assert("elflink", __LINE__);
    if (entry)
      *entry = nullptr;
  } else {
    name = order->target.name;
    elf_link_entry *h = reinterpret_cast<elf_link_entry *>(
        xol_wrapped_link_hash_lookup(out, info, name, false, false, true));
    if (h && elf_entry_is_defined(h)) {
      asection *s = h->root.u.def.section;
      index = static_cast<uint64_t>(s->out_section ? s->out_section->format_index : 0);
      if (entry)
        *entry = nullptr;
      addend += s->out_offset + (s->out_section ? s->out_section->vma : 0);
    } else if (h) {
      h->output_symbol_index = -2;
      if (entry)
        *entry = h;
    } else if (info->callback_table && info->callback_table->unattached_reloc) {
      info->callback_table->unattached_reloc(info, name, nullptr, nullptr, 0);
    }
  }
  unsigned opb = xol_octets_per_byte(out, osec);
  if (howto->addend_in_contents && addend != 0) {
    unsigned size = xol_get_reloc_size(howto);
    unsigned char *buf = size ? static_cast<unsigned char *>(xol_zmalloc(size)) : nullptr;
    if (size && !buf)
      return false;
    xol_reloc_status rs = _xol_relocate_contents(howto, out, addend, buf);
    if (rs == RS_OVERFLOW) {
      if (info->callback_table && info->callback_table->reloc_overflow)
        info->callback_table->reloc_overflow(info, nullptr, name, howto->name, addend, nullptr,
                                             nullptr, 0);
    } else if (rs != RS_OK) {
      xol_assert("elflink", __LINE__);
    }
    bool ok = xol_set_section_contents(out, osec, buf,
                                       static_cast<xol_file_ptr>(lo->offset * opb), size);
    free(buf);
    if (!ok)
      return false;
  }
  elf_host_rela rels[4] = {};
  xol_vma offset = lo->offset + (xol_link_relocatable(info) ? 0 : osec->vma);
  for (unsigned k = 0; k < si->relocs_per_external && k < 4; k++)
    rels[k].offset = offset;
  rels[0].info = si->arch_bits == 32 ? (index << 8) | (howto->type & 0xff)
                                     : (index << 32) | howto->type;
  unsigned char *at = part->header->contents + uint64_t(part->count) * part->header->entsize;
  if (part->header->type == SHT_REL) {
    si->swap_reloc_out(out, rels, at);
  } else {
    rels[0].addend = static_cast<int64_t>(addend);
    si->swap_reloca_out(out, rels, at);
  }
  part->count++;
  return true;
}
