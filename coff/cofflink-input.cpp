// The final link of one COFF input (directives, symbols, line numbers and
// section contents) and the relocation of one input section.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "cofflink.h"

namespace {

bool is_defined(const xol_link_entry *h) {
  return h->kind == link_hash_defined || h->kind == link_hash_weak_defined;
}

// The output section of SEC when it has a real one.
asection *placed_output(const asection *sec) {
  if (!sec || xol_is_const_section(sec) || !sec->out_section ||
      xol_is_abs_section(sec->out_section))
    return nullptr;
  return sec->out_section;
}

// Skips spaces and returns the end of the word at P (within END).
char *word_end(char *p, const char *end) {
  while (p < end && *p && *p != ' ')
    p++;
  return p;
}

// Reads a number in the base its prefix gives; the digits never run past
// END.
uint64_t read_number(char **pp, const char *end) {
  char *p = *pp;
  unsigned base = 10;
  if (p < end && *p == '0') {
    if (p + 1 < end && (p[1] == 'x' || p[1] == 'X')) {
      base = 16;
      p += 2;
    } else {
      base = 8;
    }
  }
  uint64_t v = 0;
  for (; p < end; p++) {
    unsigned digit;
    if (*p >= '0' && *p <= '9')
      digit = static_cast<unsigned>(*p - '0');
    else if (*p >= 'a' && *p <= 'f')
      digit = static_cast<unsigned>(*p - 'a' + 10);
    else if (*p >= 'A' && *p <= 'F')
      digit = static_cast<unsigned>(*p - 'A' + 10);
    else
      break;
    if (digit >= base)
      break;
    v = v * base + digit;
  }
  *pp = p;
  return v;
}

// Applies the ".drectve" directives of INPUT to a PE output.  The scan
// stays inside the section's bytes: the text need not end in a NUL.
bool apply_directives(xol *out, xol *input) {
  asection *sec = xol_get_section_by_name(input, ".drectve");
  if (!sec || sec->size == 0)
    return true;
  unsigned char *raw = nullptr;
  if (!xol_malloc_and_get_section(input, sec, &raw)) {
    free(raw);
    return false;
  }
  char *text = static_cast<char *>(xol_malloc(sec->size + 1));
  if (!text) {
    free(raw);
    return false;
  }
  memcpy(text, raw, sec->size);
  text[sec->size] = 0;
  free(raw);
  char *p = text;
  char *const end = text + sec->size;
  pe_optional_header &oh = pe_data(out)->optional_header;
  while (p < end) {
    if (*p != '-') {
      p++;
      continue;
    }
    if (end - p >= 5 && strncmp(p, "-attr", 5) == 0) {
      p += 5;
      while (p < end && *p == ' ')
        p++;
      char *name = p;
      p = word_end(p, end);
      *p = 0;
      if (p < end)
        p++;
      while (p < end && *p == ' ')
        p++;
      char *letters = p;
      p = word_end(p, end);
      *p = 0;
      if (p < end)
        p++;
      bool writable = false, exec = false;
      for (char *l = letters; *l == 'W' || *l == 'R' || *l == 'S' || *l == 'X'; l++) {
        if (*l == 'W')
          writable = true;
        if (*l == 'X')
          exec = true;
      }
      // The section, and the output section that holds it: the output's
      // headers are written from the latter.
      asection *target = xol_get_section_by_name(input, name);
      asection *osec = target ? placed_output(target) : nullptr;
      for (asection *s : {target, osec}) {
        if (!s)
          continue;
        if (exec)
          s->flags |= SF_CODE;
        if (!writable)
          s->flags |= SF_READONLY;
      }
    } else if ((end - p >= 5 && strncmp(p, "-heap", 5) == 0) ||
               (end - p >= 6 && strncmp(p, "-stack", 6) == 0)) {
      bool heap = p[1] == 'h';
      p += heap ? 5 : 6;
      while (p < end && *p == ' ')
        p++;
      uint64_t reserve = static_cast<uint32_t>(read_number(&p, end));
      (heap ? oh.SizeOfHeapReserve : oh.SizeOfStackReserve) = reserve;
      if (p < end && *p == ',') {
        p++;
        uint64_t commit = static_cast<uint32_t>(read_number(&p, end));
        (heap ? oh.SizeOfHeapCommit : oh.SizeOfStackCommit) = commit;
      }
    } else if (end - p >= 11 && strncmp(p, "-aligncomm:", 11) == 0) {
      p += 11;
    } else {
      p++;
    }
  }
  free(text);
  return true;
}

bool write_at(xol *out, xol_file_ptr pos, const void *buf, uint64_t size) {
  return xol_seek(out, pos, SEEK_SET) == 0 &&
         static_cast<uint64_t>(xol_bwrite(buf, size, out)) == size;
}

// The section that an undefined section symbol of INPUT names: the first
// section of that name, in output order, from the same library (the same
// archive, or INPUT itself).  Import descriptors point at the lookup and
// address tables of their library this way.
asection *grouped_section(xol *out, xol *input, const internal_syment *sym) {
  char buf[9];
  const char *name = _xol_coff_internal_syment_name(input, sym, buf);
  if (!name)
    return nullptr;
  const xol *library = input->container ? input->container : input;
  asection *best = nullptr;
  for (asection *o = out->first_section; o; o = o->next)
    for (xol_link_order *p = o->order_head; p; p = p->next) {
      if (p->kind != link_order_section_copy)
        continue;
      asection *s = p->u.section;
      const xol *owner = s->owner->container ? s->owner->container : s->owner;
      if (owner != library || strcmp(s->name, name) != 0)
        continue;
      if (!best || o->vma + s->out_offset < best->out_section->vma + best->out_offset)
        best = s;
    }
  return best;
}

}  // namespace

bool _xol_coff_link_input_xol(coff_final_link_state *st, xol *input) {
  xol_link_context *info = st->link_context;
  xol *out = st->output;
  const coff_backend_table *ibe = coff_backend(input);
  const coff_backend_table *obe = coff_backend(out);
  coff_private_data *cd = coff_data(input);
  coff_private_data *od = coff_data(out);
  const bool copy = !info->keep_read_data;
  const bool hash = !info->traditional_output;
  const bool relocatable = xol_link_relocatable(info);
  const uint32_t esz = obe->symbol_entry_size;
  if (ibe->line_entry_size != obe->line_entry_size)
    xol_assert("cofflink", __LINE__);
  if (!_xol_coff_get_external_symbols(input))
    return false;
  const uint64_t count = cd->raw_symbol_count;
  if (count && !cd->external_symbols) {
    xol_set_error(xol_error_file_truncated);
    return false;
  }

  if (od->is_pe && !apply_directives(out, input))
    return false;

  // Symbols that relocations of a relocatable link use must be written.
  const bool marks = (info->strip_mode != 0 || info->discard_mode != 1) && relocatable;
  if (marks) {
    memset(st->symbol_indices, 0, count * sizeof(int64_t));
    if (input->file_flags & XF_HAS_SYMBOLS)
      for (asection *s = input->first_section; s; s = s->next) {
        if (!(s->flags & SF_RELOC) || !s->reloc_count || !s->link_mark || !placed_output(s))
          continue;
        coff_internal_reloc *r =
            _xol_coff_read_internal_relocs(input, s, false, nullptr, false, nullptr);
        if (!r)
          return false;
        for (uint32_t k = 0; k < s->reloc_count; k++)
          if (r[k].symbol_index >= 0 && static_cast<uint64_t>(r[k].symbol_index) < count)
            st->symbol_indices[r[k].symbol_index] = -1;
        coff_section_data *sd = coff_section_of(s);
        if (!sd || sd->relocs != r)
          free(r);
      }
  }

  const uint64_t base = od->raw_symbol_count;
  uint64_t out_index = base;
  unsigned char *outsym = st->outsyms;
  const unsigned char *raw = cd->external_symbols;
  for (uint64_t i = 0; i < count;) {
    internal_syment *isym = &st->input_syms[i];
    ibe->read_symbol_entry(input, raw + i * ibe->symbol_entry_size, isym);
    const unsigned naux = isym->aux_count;
    if (naux > count - i - 1) {
      _xol_error_handler(_("%pB: symbol %lu: aux count %u runs past the symbol table"), input,
                         static_cast<unsigned long>(i), naux);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    internal_syment work = *isym;
    coff_symbol_kind kind = ibe->classify_symbol(input, &work);
    asection *sec;
    switch (kind) {
      case COFF_KIND_GLOBAL:
      case COFF_KIND_LOCAL:
      case COFF_KIND_PE_SECTION:
        sec = coff_section_from_xol_index(input, isym->section_number);
        break;
      case COFF_KIND_COMMON:
        sec = xol_com_section_ptr;
        break;
      case COFF_KIND_UNDEFINED:
        sec = xol_und_section_ptr;
        break;
      default:
        _xol_abort("cofflink", __LINE__, "_xol_coff_link_input_xol");
    }
    st->input_sections[i] = sec;
    bool used = marks && st->symbol_indices[i] == -1;
    st->symbol_indices[i] = -1;
    for (unsigned a = 1; a <= naux; a++) {
      st->input_sections[i + a] = nullptr;
      st->symbol_indices[i + a] = -1;
    }

    bool skip = false, global = false;
    if (info->strip_mode == 3) {
      skip = !used;
    } else {
      switch (kind) {
        case COFF_KIND_GLOBAL:
        case COFF_KIND_COMMON:
        case COFF_KIND_PE_SECTION:
          global = true;
          if (!is_function_type(cd, isym->type))
            skip = true;
          break;
        case COFF_KIND_UNDEFINED:
          global = true;
          skip = true;
          break;
        case COFF_KIND_LOCAL:
          if (info->discard_mode == 3 && !used)
            skip = true;
          break;
      }
    }
    // Symbols of sections that are not in the output are not written.
    if (!skip && !used && isym->section_number > 0 && !placed_output(sec))
      skip = true;
    if (!skip && info->strip_mode == 1 && !used &&
        (isym->section_number == -2 ||
         (isym->section_number == -1 &&
          (isym->storage_class == C_AUTO || isym->storage_class == C_REG ||
           isym->storage_class == C_MOS || isym->storage_class == C_ARG ||
           isym->storage_class == C_MOU || isym->storage_class == C_MOE ||
           isym->storage_class == C_REGPARM || isym->storage_class == C_FIELD ||
           isym->storage_class == C_EOS))))
      skip = true;
    char namebuf[9];
    const char *name = nullptr;
    if (!skip && (info->strip_mode == 2 || info->discard_mode == 2)) {
      name = _xol_coff_internal_syment_name(input, isym, namebuf);
      if (!name)
        return false;
      if (!used) {
        if (info->strip_mode == 2 && !xol_hash_lookup(info->keep_names, name, false, false))
          skip = true;
        else if (info->discard_mode == 2 && !global &&
                 input->target->local_label_name_test(input, name))
          skip = true;
      }
    }

    if (!skip) {
      internal_syment o = *isym;
      if (o.name.words[0] == 0 && o.name.words[1] != 0) {
        if (!name)
          name = _xol_coff_internal_syment_name(input, isym, namebuf);
        if (!name)
          return false;
        xol_size_type off = _xol_stringtab_add(st->strings, name, hash, copy);
        if (off == static_cast<xol_size_type>(-1))
          return false;
        o.name.words[1] = off + 4;
      }
      bool keeps_value = false;
      switch (o.storage_class) {
        case C_AUTO: case C_REG: case C_MOS: case C_ARG: case C_STRTAG: case C_MOU:
        case C_UNTAG: case C_TPDEF: case 14: case C_ENTAG: case C_MOE: case C_REGPARM:
        case C_FIELD: case C_EOS:
          keeps_value = true;
          break;
        default:
          break;
      }
      if (!keeps_value && o.section_number > 0) {
        asection *osec = placed_output(sec);
        bool bf = o.name.words[0] != 0 && memcmp(o.name.inline_name, ".bf\0", 4) == 0;
        if (osec) {
          o.section_number = osec->format_index;
          if (!(o.storage_class == C_FCN && cd->is_pe && !bf))
            o.value += sec->out_offset - (cd->is_pe ? 0 : sec->vma) + (od->is_pe ? 0 : osec->vma);
        }
      }
      if (o.storage_class == C_FILE) {
        if (st->last_file_index >= 0 &&
            st->last_file.value != out_index) {
          st->last_file.value = out_index;
          if (static_cast<uint64_t>(st->last_file_index) >= base) {
            obe->write_symbol_entry(out, &st->last_file,
                                    st->outsyms + (st->last_file_index - base) * esz);
          } else {
            obe->write_symbol_entry(out, &st->last_file, outsym);
            if (!write_at(out, od->symtab_pos + st->last_file_index * esz, outsym, esz))
              return false;
          }
        }
        st->last_file_index = static_cast<int64_t>(out_index);
        st->last_file = o;
      }
      obe->write_symbol_entry(out, &o, outsym);
      st->symbol_indices[i] = static_cast<int64_t>(out_index);
      if (global) {
        coff_link_entry *h = cd->link_entries ? cd->link_entries[i] : nullptr;
        if (!h) {
          xol_set_error(xol_error_bad_value);
          return false;
        }
        h->output_index = static_cast<int64_t>(out_index);
      }
      out_index += 1 + naux;
      outsym += (1 + naux) * esz;
    }
    i += 1 + naux;
  }

  // Second pass: the aux records of written symbols, and the indexes in
  // the aux records of globals written later.
  for (uint64_t i = 0; i < count;) {
    internal_syment *isym = &st->input_syms[i];
    const unsigned naux = isym->aux_count;
    int64_t idx = st->symbol_indices[i];
    coff_link_entry *h = cd->link_entries ? cd->link_entries[i] : nullptr;
    bool in_entry = idx < 0 && h && h->aux_owner == input && h->aux;
    if ((idx < 0 || static_cast<uint64_t>(idx) < base) && !in_entry) {
      i += 1 + naux;
      continue;
    }
    if (in_entry && h->aux_count != naux)
      xol_assert("cofflink", __LINE__);
    for (unsigned a = 0; a < naux; a++) {
      if (in_entry && a >= h->aux_count)
        break;
      internal_aux_entry aux;
      if (in_entry)
        aux = h->aux[a];
      else
        ibe->read_aux_entry(input, raw + (i + 1 + a) * ibe->symbol_entry_size, isym->type,
                            isym->storage_class, static_cast<int>(a), naux, &aux);
      if (isym->storage_class == C_FILE) {
        if (aux.file.text.words[0] == 0 && aux.file.text.words[1] != 0 &&
            aux.file.long_name == nullptr) {
          uint64_t off = aux.file.text.words[1];
          const char *strings = cd->strings ? cd->strings : _xol_coff_read_string_table(input);
          if (!strings)
            return false;
          const char *fname = off < 4 || off >= cd->strings_length ? "<corrupt>" : strings + off;
          xol_size_type noff = _xol_stringtab_add(st->strings, fname, hash, copy);
          if (noff == static_cast<xol_size_type>(-1))
            return false;
          aux.file.text.words[1] = noff + 4;
        }
      } else if (!((isym->storage_class == C_STAT && isym->type == 0) ||
                   isym->storage_class == C_NT_WEAK)) {
        bool tagged = is_function_type(cd, isym->type) || isym->storage_class == C_STRTAG ||
                      isym->storage_class == C_UNTAG || isym->storage_class == C_ENTAG ||
                      isym->storage_class == C_BLOCK || isym->storage_class == C_FCN;
        uint64_t end_index = aux.symbol.detail.function.end_index;
        if (tagged && end_index > 0 && end_index < count) {
          uint64_t k = end_index;
          while (k < count && (st->symbol_indices[k] < 0 ||
                               static_cast<uint64_t>(st->symbol_indices[k]) < base))
            k++;
          aux.symbol.detail.function.end_index =
              k < count ? static_cast<uint64_t>(st->symbol_indices[k]) : out_index;
        }
        uint64_t tag = aux.symbol.tag_index;
        if (tag > 0 && tag < count)
          aux.symbol.tag_index =
              st->symbol_indices[tag] < 0 ? 0 : static_cast<uint64_t>(st->symbol_indices[tag]);
      }
      if (in_entry) {
        h->aux[a] = aux;
      } else {
        obe->write_aux_entry(out, &aux, isym->type, isym->storage_class, static_cast<int>(a),
                             naux, st->outsyms + (idx - base + 1 + a) * esz);
      }
    }
    i += 1 + naux;
  }

  // Line numbers of the linked sections.
  if (info->strip_mode != 1 && info->strip_mode != 3) {
    const uint32_t lsz = ibe->line_entry_size;
    for (asection *s = input->first_section; s; s = s->next) {
      asection *osec = placed_output(s);
      if (!s->line_count || !s->link_mark || !osec || !(osec->flags & SF_HAS_CONTENTS))
        continue;
      if (s->line_count > st->lines_size) {
        xol_assert("cofflink", __LINE__);
        continue;
      }
      uint64_t bytes = static_cast<uint64_t>(s->line_count) * lsz;
      if (xol_seek(input, s->lines_pos, SEEK_SET) != 0 ||
          static_cast<uint64_t>(xol_bread(st->lines, bytes, input)) != bytes)
        return false;
      xol_vma offset = osec->vma + s->out_offset - s->vma;
      unsigned char *kept = st->lines;
      bool dropping = false;
      for (uint32_t k = 0; k < s->line_count; k++) {
        coff_internal_lineno l;
        ibe->read_line_entry(input, st->lines + static_cast<uint64_t>(k) * lsz, &l);
        if (l.line != 0) {
          if (dropping)
            continue;
          l.address_or_index += offset;
        } else if (l.address_or_index < count) {
          int64_t oi = st->symbol_indices[l.address_or_index];
          if (oi < 0) {
            dropping = true;
            continue;
          }
          dropping = false;
          if (static_cast<uint64_t>(oi) >= base) {
            unsigned char *rec = st->outsyms + (oi - base) * esz;
            internal_syment os;
            obe->read_symbol_entry(out, rec, &os);
            if ((is_function_type(od, os.type) || os.storage_class == C_BLOCK) &&
                os.aux_count) {
              internal_aux_entry aux;
              obe->read_aux_entry(out, rec + esz, os.type, os.storage_class, 0, os.aux_count,
                                  &aux);
              aux.symbol.detail.function.line_pointer = static_cast<int64_t>(
                  osec->lines_pos + static_cast<xol_file_ptr>(osec->line_count) * lsz +
                  static_cast<xol_file_ptr>(k) * lsz);
              obe->write_aux_entry(out, &aux, os.type, os.storage_class, 0, os.aux_count,
                                   rec + esz);
            }
          }
          l.address_or_index = static_cast<uint64_t>(oi);
        }
        obe->write_line_entry(out, &l, kept);
        kept += lsz;
      }
      uint64_t n = static_cast<uint64_t>(kept - st->lines) / lsz;
      if (!write_at(out, osec->lines_pos + static_cast<xol_file_ptr>(osec->line_count) * lsz,
                    st->lines, n * lsz))
        return false;
      osec->line_count += static_cast<uint32_t>(n);
    }
  }

  if (st->last_file_index >= 0 && static_cast<uint64_t>(st->last_file_index) >= base) {
    st->last_file.value = out_index;
    obe->write_symbol_entry(out, &st->last_file,
                            st->outsyms + (st->last_file_index - base) * esz);
  }
  if (out_index > base) {
    if (!write_at(out, od->symtab_pos + static_cast<xol_file_ptr>(base * esz), st->outsyms,
                  (out_index - base) * esz))
      return false;
    od->raw_symbol_count = out_index;
  }

  // Section contents.
  for (asection *s = input->first_section; s; s = s->next) {
    if (!s->link_mark || (s->flags & SF_LINKER_CREATED))
      continue;
    asection *osec = placed_output(s);
    if (!(s->flags & SF_HAS_CONTENTS) || (s->size == 0 && !(s->flags & SF_RELOC)) || !osec) {
      if ((s->flags & SF_RELOC) && s->reloc_count && !(s->flags & SF_HAS_CONTENTS)) {
        _xol_error_handler(_("%pB: relocs in section `%pA', but it has no contents"), input, s);
        xol_set_error(xol_error_no_contents);
        return false;
      }
      continue;
    }
    coff_section_data *sd = coff_section_of(s);
    unsigned char *contents;
    if (sd && sd->contents) {
      contents = sd->contents;
    } else if (s->contents && (s->flags & SF_IN_MEMORY)) {
      contents = s->contents;
    } else {
      if (s->size > st->contents_size) {
        xol_set_error(xol_error_invalid_operation);
        return false;
      }
      contents = st->contents;
      if (!xol_get_section_contents(input, s, contents, 0, s->size))
        return false;
    }
    if ((s->flags & SF_RELOC) && s->reloc_count) {
      if (s->reloc_count > st->relocs_count) {
        xol_set_error(xol_error_invalid_operation);
        return false;
      }
      coff_internal_reloc *relocs;
      if (relocatable) {
        output_reloc_table *t = &st->output_relocs[osec->format_index];
        relocs = _xol_coff_read_internal_relocs(input, s, false, st->raw_relocs, true,
                                                t->relocs + osec->reloc_count);
      } else {
        relocs = _xol_coff_read_internal_relocs(input, s, false, st->raw_relocs, true,
                                                st->internal_relocs);
      }
      if (!relocs)
        return false;
      for (uint32_t k = 0; k < s->reloc_count; k++) {
        int64_t si = relocs[k].symbol_index;
        if (si < 0 || static_cast<uint64_t>(si) >= count || !cd->link_entries)
          continue;
        if (!cd->link_entries[si])
          continue;
        xol_link_entry *h = &cd->link_entries[si]->root;
        while (h->kind == link_hash_indirect || h->kind == link_hash_warning)
          h = h->u.i.link;
        if (is_defined(h) && h->u.def.section && !xol_is_const_section(h->u.def.section) &&
            (h->u.def.section->flags & SF_EXCLUDE))
          info->callback_table->einfo(
              _("%X`%s' referenced in section `%pA' of %pB: defined in discarded section "
                "`%pA' of %pB\n"),
              h->root.key, s, input, h->u.def.section, h->u.def.section->owner);
      }
      bool (*reloc_hook)(xol *, xol_link_context *, xol *, asection *, unsigned char *,
                         coff_internal_reloc *, internal_syment *, asection **) =
          obe->relocate_input_section;
      if (!reloc_hook ||
          !reloc_hook(out, info, input, s, contents, relocs, st->input_syms, st->input_sections))
        return false;
      if (relocatable) {
        output_reloc_table *t = &st->output_relocs[osec->format_index];
        coff_link_entry **entries = t->entries + osec->reloc_count;
        for (uint32_t k = 0; k < s->reloc_count; k++) {
          coff_internal_reloc *r = &relocs[k];
          r->address += osec->vma + s->out_offset - s->vma;
          entries[k] = nullptr;
          if (r->symbol_index == -1)
            continue;
          if (r->symbol_index < 0 || static_cast<uint64_t>(r->symbol_index) >= count) {
            _xol_error_handler(_("%pB: illegal symbol index %ld in relocs"), input,
                               static_cast<long>(r->symbol_index));
            xol_set_error(xol_error_bad_value);
            return false;
          }
          coff_link_entry *h = cd->link_entries ? cd->link_entries[r->symbol_index] : nullptr;
          if (h) {
            if (h->output_index >= 0) {
              r->symbol_index = h->output_index;
            } else {
              entries[k] = h;
              h->output_index = -2;
            }
          } else {
            int64_t oi = st->symbol_indices[r->symbol_index];
            if (oi < 0) {
              char nb[9];
              const char *nm =
                  _xol_coff_internal_syment_name(input, &st->input_syms[r->symbol_index], nb);
              if (!nm)
                return false;
              info->callback_table->unattached_reloc(info, nm, input, s, r->address);
            }
            r->symbol_index = oi;
          }
        }
        osec->reloc_count += s->reloc_count;
      }
    }
    bool ok;
    if (sd && sd->stabs_edits && strcmp(s->name, ".stab") == 0)
      ok = _xol_write_section_stabs(out, &coff_link_table(info)->stabs, s,
                                    reinterpret_cast<stab_section_edits **>(&sd->stabs_edits),
                                    contents);
    else
      ok = xol_set_section_contents(out, osec, contents,
                                    s->out_offset * xol_octets_per_byte(out, osec), s->size);
    if (!ok)
      return false;
  }
  if (!info->keep_read_data)
    return _xol_coff_free_symbols(input);
  return true;
}

/* ------------------------------------------------------------------ */
/* Relocating one section.                                             */

bool _xol_coff_generic_relocate_section(xol *out, xol_link_context *info, xol *input,
                                        asection *sec, unsigned char *contents,
                                        coff_internal_reloc *relocs, internal_syment *syms,
                                        asection **sections) {
  coff_private_data *cd = coff_data(input);
  const coff_backend_table *ibe = coff_backend(input);
  for (uint32_t k = 0; k < sec->reloc_count; k++) {
    coff_internal_reloc *rel = &relocs[k];
    const int64_t si = rel->symbol_index;
    coff_link_entry *h = nullptr;
    internal_syment *sym = nullptr;
    if (si != -1) {
      if (si < 0 || static_cast<uint64_t>(si) >= cd->raw_symbol_count) {
        _xol_error_handler(_("%pB: illegal symbol index %ld in relocs"), input,
                           static_cast<long>(si));
        xol_set_error(xol_error_bad_value);
        return false;
      }
      // An index that names an aux record has no symbol behind it.
      if (!sections[si]) {
        _xol_error_handler(_("%pB: illegal symbol index %ld in relocs"), input,
                           static_cast<long>(si));
        xol_set_error(xol_error_bad_value);
        return false;
      }
      h = cd->link_entries ? cd->link_entries[si] : nullptr;
      sym = &syms[si];
    }
    xol_vma addend = sym && sym->section_number != 0 ? static_cast<xol_vma>(-static_cast<int64_t>(sym->value)) : 0;
    const xol_reloc_howto *howto =
        ibe->howto_for_reloc(input, sec, rel, h ? &h->root : nullptr, sym, &addend);
    if (!howto)
      return false;
    if (howto->pc_relative && howto->pcrel_subtracts_offset) {
      if (xol_link_relocatable(info))
        continue;
      if (sym && sym->section_number != 0)
        addend += sym->value;
    }
    xol_vma value = 0;
    asection *def_sec = nullptr;
    asection *grouped = nullptr;
    if (sym && sym->storage_class == C_SECTION && sym->section_number == 0 && cd->is_pe &&
        !(grouped = grouped_section(out, input, sym)))
      grouped = nullptr;
    if (grouped) {
      def_sec = grouped;
      value = grouped->out_section->vma + grouped->out_offset;
    } else if (!h) {
      if (!sym) {
        def_sec = xol_abs_section_ptr;
      } else {
        def_sec = sections[si];
        if (xol_is_abs_section(def_sec))
          continue;
        if (def_sec->out_section && !xol_is_abs_section(def_sec->out_section))
          value = def_sec->out_section->vma + def_sec->out_offset + sym->value -
                  (cd->is_pe ? 0 : def_sec->vma);
      }
    } else if (is_defined(&h->root)) {
      def_sec = h->root.u.def.section;
      if (def_sec->out_section)
        value = h->root.u.def.value + def_sec->out_section->vma + def_sec->out_offset;
    } else if ((h->root.kind == link_hash_weak_undefined ||
                h->root.kind == link_hash_undefined) &&
               h->storage_class == C_NT_WEAK && h->aux_count == 1 && h->aux && h->aux_owner) {
      // A weak external nothing defines: its default, also for the inputs
      // that refer to the name plainly.
      coff_private_data *ad = coff_data(h->aux_owner);
      uint64_t tag = h->aux[0].symbol.tag_index;
      coff_link_entry *d2 = nullptr;
      if (ad->link_entries && tag < ad->raw_symbol_count)
        d2 = ad->link_entries[tag];
      if (d2 && is_defined(&d2->root)) {
        def_sec = d2->root.u.def.section;
        if (def_sec->out_section)
          value = d2->root.u.def.value + def_sec->out_section->vma + def_sec->out_offset;
      } else {
        def_sec = xol_abs_section_ptr;
      }
    } else if (h->root.kind == link_hash_weak_undefined) {
      value = 0;
    } else {
      if (!xol_link_relocatable(info))
        info->callback_table->undefined_symbol(info, h->root.root.key, input, sec,
                                               rel->address - sec->vma, true);
    }
    const xol_vma offset = rel->address - sec->vma;
    // A field that refers to a dropped section is cleared.
    if (def_sec && (coff_section_discarded(def_sec) ||
                    (!xol_is_const_section(def_sec) && !def_sec->out_section))) {
      if (xol_reloc_offset_in_range(howto, input, sec, offset))
        _xol_clear_contents(howto, input, sec, contents, offset);
      continue;
    }
    // A base relocation for every absolute field the relocation writes:
    // kinds that write nothing (empty rows) need none.
    if (info->base_reloc_file && sym && howto->dest_mask != 0 &&
        pe_data(out)->base_reloc_predicate &&
        pe_data(out)->base_reloc_predicate(out, howto)) {
      uint64_t addr = rel->address - sec->vma + sec->out_offset +
                      (sec->out_section ? sec->out_section->vma : 0);
      if (coff_data(out)->is_pe)
        addr -= pe_data(out)->optional_header.ImageBase;
      if (fwrite(&addr, 1, 8, info->base_reloc_file) != 8) {
        xol_set_error(xol_error_system_call);
        return false;
      }
    }
    xol_reloc_status rs =
        _xol_final_link_relocate(howto, input, sec, contents, offset, value, addend);
    switch (rs) {
      case RS_OK:
        break;
      case RS_OVERFLOW: {
        const char *name = nullptr;
        char nb[9];
        if (si == -1) {
          name = "*ABS*";
        } else if (!h) {
          name = _xol_coff_internal_syment_name(input, sym, nb);
          if (!name)
            return false;
        }
        info->callback_table->reloc_overflow(info, h ? &h->root : nullptr, name, howto->name,
                                             0, input, sec, offset);
        break;
      }
      case RS_OUT_OF_RANGE:
        _xol_error_handler(_("%pB: bad reloc address %#lx in section `%pA'"), input,
                           static_cast<unsigned long>(rel->address), sec);
        return false;
      default:
        xol_set_error(xol_error_bad_value);
        return false;
    }
  }
  return true;
}
