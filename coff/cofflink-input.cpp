// The final link of one COFF input: its directives, its symbols (with the
// merged debugging type records), line numbers and section contents.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "coff-classify.h"
#include "coff-link.h"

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

// One input's part of a final link: the input, its record sizes, and the
// output indexes its symbols take.
struct input_link {
  coff_final_link_state *st;
  xol_link_context *info;
  xol *out, *input;
  coff_private_data *cd, *od;
  const coff_backend_table *ibe, *obe;
  bool copy, hash, relocatable;
  bool marks;             // symbols used by relocations are marked in symbol_indices
  uint32_t esz;           // output symbol record size
  uint64_t count;         // the input's symbol-table entries
  const unsigned char *raw;
  uint64_t base;          // output index of the first entry this input writes
  uint64_t out_index;     // output index of the next entry written
  unsigned char *outsym;  // its record in outsyms
};

const unsigned char *raw_record(const input_link &l, uint64_t i) {
  return l.raw + i * l.ibe->symbol_entry_size;
}

unsigned char *outsyms_slot(const input_link &l, uint64_t index) {
  return l.st->outsyms + (index - l.base) * l.esz;
}

bool add_string(input_link &l, const char *text, uint64_t *offset) {
  xol_size_type off = _xol_stringtab_add(l.st->strings, text, l.hash, l.copy);
  if (off == static_cast<xol_size_type>(-1))
    return false;
  *offset = off + 4;
  return true;
}

// Symbols that relocations use are written whatever is stripped: in a
// relocatable link that strips something, they are marked -1 here.
bool mark_relocation_symbols(input_link &l) {
  xol_link_context *info = l.info;
  l.marks = (info->strip_mode != 0 || info->discard_mode != 1) && l.relocatable;
  if (!l.marks)
    return true;
  memset(l.st->symbol_indices, 0, l.count * sizeof(int64_t));
  if (!(l.input->file_flags & XF_HAS_SYMBOLS))
    return true;
  return coff_each_section(l.input, [&](asection *s) {
    if (!(s->flags & SF_RELOC) || !s->reloc_count || !s->link_mark || !placed_output(s))
      return true;
    coff_internal_reloc *r =
        _xol_coff_read_internal_relocs(l.input, s, false, nullptr, false, nullptr);
    if (!r)
      return false;
    for (uint32_t k = 0; k < s->reloc_count; k++)
      if (r[k].symbol_index >= 0 && static_cast<uint64_t>(r[k].symbol_index) < l.count)
        l.st->symbol_indices[r[k].symbol_index] = -1;
    coff_section_data *sd = coff_section_of(s);
    if (!sd || sd->relocs != r)
      free(r);
    return true;
  });
}

// The section slot of a symbol by its classification.
asection *symbol_section(input_link &l, coff_symbol_kind kind, const internal_syment *sym) {
  switch (kind) {
    case COFF_KIND_GLOBAL:
    case COFF_KIND_LOCAL:
    case COFF_KIND_PE_SECTION:
      return coff_section_from_xol_index(l.input, sym->section_number);
    case COFF_KIND_COMMON:
      return xol_com_section_ptr;
    case COFF_KIND_UNDEFINED:
      return xol_und_section_ptr;
  }
  _xol_abort("cofflink", __LINE__, "_xol_coff_link_input_xol");
}

bool stripped_debug_class(const internal_syment *sym) {
  if (sym->section_number == -2)
    return true;
  if (sym->section_number != -1)
    return false;
  switch (sym->storage_class) {
    case C_AUTO: case C_REG: case C_MOS: case C_ARG: case C_MOU: case C_MOE:
    case C_REGPARM: case C_FIELD: case C_EOS:
      return true;
    default:
      return false;
  }
}

// Whether symbol SYM is left out of this input's part of the table (globals
// are written at the end, all but functions); *GLOBAL tells whether it
// counts as global, *PLACED is the output section of SEC when it was
// looked up here (else null).  False when its name cannot be read.
bool symbol_skipped(input_link &l, const internal_syment *sym, coff_symbol_kind kind,
                    asection *sec, bool used, bool *global, bool *skip, asection **placed) {
  xol_link_context *info = l.info;
  *global = false;
  *skip = false;
  *placed = nullptr;
  if (info->strip_mode == 3) {
    *skip = !used;
  } else {
    switch (kind) {
      case COFF_KIND_GLOBAL:
      case COFF_KIND_COMMON:
      case COFF_KIND_PE_SECTION:
        *global = true;
        *skip = !is_function_type(l.cd, sym->type);
        break;
      case COFF_KIND_UNDEFINED:
        *global = true;
        *skip = true;
        break;
      case COFF_KIND_LOCAL:
        *skip = info->discard_mode == 3 && !used;
        break;
    }
  }
  if (*skip || used)
    return true;
  // Symbols of sections that are not in the output are not written.
  if (sym->section_number > 0 && !(*placed = placed_output(sec))) {
    *skip = true;
    return true;
  }
  if (info->strip_mode == 1 && stripped_debug_class(sym)) {
    *skip = true;
    return true;
  }
  if (info->strip_mode == 2 || info->discard_mode == 2) {
    char buf[9];
    const char *name = _xol_coff_internal_syment_name(l.input, sym, buf);
    if (!name)
      return false;
    if (info->strip_mode == 2 && !xol_hash_lookup(info->keep_names, name, false, false))
      *skip = true;
    else if (info->discard_mode == 2 && !*global &&
             l.input->target->local_label_name_test(l.input, name))
      *skip = true;
  }
  return true;
}

bool is_tag_class(uint8_t sclass) {
  return sclass == C_STRTAG || sclass == C_UNTAG || sclass == C_ENTAG;
}

// The name a tag is merged under: compiler-made names ("~", "." or "$"
// first, after the leading character) all count as one.
const char *tag_key(xol *input, const char *name) {
  const char *p = name;
  char lead = input->target->leading_char;
  if (lead && *p == lead)
    p++;
  return (*p == '~' || *p == '.' || *p == '$') ? "" : name;
}

bool same_members(const debug_type_member *a, const debug_type_member *b) {
  for (; a && b; a = a->next, b = b->next)
    if (strcmp(a->name, b->name) != 0 || a->type != b->type || a->tag_index != b->tag_index)
      return false;
  return !a && !b;
}

// The description of the tag at I: its members up to its end index.  Null
// with *FAILED clear when it has no members.
debug_type_record *describe_tag(input_link &l, uint64_t i, uint64_t end,
                                const internal_syment *tag, bool *failed) {
  xol *in = l.input;
  *failed = true;
  auto *rec = static_cast<debug_type_record *>(xol_zalloc(in, sizeof(debug_type_record)));
  if (!rec)
    return nullptr;
  rec->storage_class = tag->storage_class;
  debug_type_member **tail = &rec->members;
  for (uint64_t j = i + 2; j < end && j < l.count;) {
    internal_syment m;
    l.ibe->read_symbol_entry(in, raw_record(l, j), &m);
    char buf[9];
    const char *name = _xol_coff_internal_syment_name(in, &m, buf);
    auto *member = static_cast<debug_type_member *>(xol_zalloc(in, sizeof(debug_type_member)));
    char *copy = name ? static_cast<char *>(xol_alloc(in, strlen(name) + 1)) : nullptr;
    if (!member || !copy)
      return nullptr;
    strcpy(copy, name);
    member->name = copy;
    member->type = m.type;
    if (m.type && m.aux_count && m.storage_class != C_EOS && j + 1 < l.count) {
      internal_aux_entry aux;
      l.ibe->read_aux_entry(in, raw_record(l, j + 1), m.type, m.storage_class, 0, m.aux_count,
                            &aux);
      int64_t t = static_cast<int64_t>(aux.symbol.tag_index);
      if (t > 0 && static_cast<uint64_t>(t) < i)
        t = l.st->symbol_indices[t] < 0 ? 0 : l.st->symbol_indices[t];
      member->tag_index = t;
    }
    *tail = member;
    tail = &member->next;
    j += 1 + m.aux_count;
  }
  *failed = false;
  if (!rec->members) {
    xol_release(in, rec);
    return nullptr;
  }
  return rec;
}

// Debugging type records: a structure, union or enumeration tag that an
// earlier input wrote with the same members is not written again; the
// tag's entry takes the earlier output index.  *RESUME is the entry after
// the tag's members when it was merged, else 0.
bool merge_debug_type(input_link &l, uint64_t i, const internal_syment *tag,
                      uint64_t *resume) {
  *resume = 0;
  char buf[9];
  const char *name = _xol_coff_internal_syment_name(l.input, tag, buf);
  if (!name)
    return false;
  auto *entry = reinterpret_cast<coff_debug_merge_entry *>(
      xol_hash_lookup(&l.st->debug_types, tag_key(l.input, name), true, true));
  if (!entry)
    return false;
  internal_aux_entry aux;
  l.ibe->read_aux_entry(l.input, raw_record(l, i + 1), tag->type, tag->storage_class, 0, 1,
                        &aux);
  const uint64_t end = aux.symbol.detail.function.end_index;
  bool failed;
  debug_type_record *rec = describe_tag(l, i, end, tag, &failed);
  if (!rec)
    return !failed;
  for (debug_type_record *t = entry->types; t; t = t->next) {
    if (t->storage_class != rec->storage_class || !same_members(t->members, rec->members))
      continue;
    if (t->output_index >= 0 && static_cast<uint64_t>(t->output_index) < l.base) {
      xol_release(l.input, rec);
      l.st->symbol_indices[i] = t->output_index;
      *resume = end > i && end <= l.count ? end : l.count;
      return true;
    }
  }
  rec->output_index = static_cast<int64_t>(l.out_index);
  rec->next = entry->types;
  entry->types = rec;
  return true;
}

// A file symbol written before points at the next one: it is written again
// where it lies (in outsyms, or in the file for an earlier input's).
bool chain_file_symbol(input_link &l, const internal_syment *sym) {
  coff_final_link_state *st = l.st;
  if (st->last_file_index >= 0 && st->last_file.value != l.out_index) {
    st->last_file.value = l.out_index;
    if (static_cast<uint64_t>(st->last_file_index) >= l.base) {
      l.obe->write_symbol_entry(l.out, &st->last_file,
                                outsyms_slot(l, static_cast<uint64_t>(st->last_file_index)));
    } else {
      l.obe->write_symbol_entry(l.out, &st->last_file, l.outsym);
      if (!coff_put_symbols(st, static_cast<uint64_t>(st->last_file_index), l.outsym, 1))
        return false;
    }
  }
  st->last_file_index = static_cast<int64_t>(l.out_index);
  st->last_file = *sym;
  return true;
}

bool keeps_value(uint8_t sclass) {
  switch (sclass) {
    case C_AUTO: case C_REG: case C_MOS: case C_ARG: case C_STRTAG: case C_MOU:
    case C_UNTAG: case C_TPDEF: case 14: case C_ENTAG: case C_MOE: case C_REGPARM:
    case C_FIELD: case C_EOS:
      return true;
    default:
      return false;
  }
}

// Writes input symbol I (not skipped) into the next outsyms record; PLACED
// is the output section of SEC when known already.
bool write_input_symbol(input_link &l, uint64_t i, asection *sec, bool global,
                        asection *placed) {
  const internal_syment *isym = &l.st->input_syms[i];
  internal_syment o = *isym;
  if (o.name.words[0] == 0 && o.name.words[1] != 0) {
    char buf[9];
    const char *name = _xol_coff_internal_syment_name(l.input, isym, buf);
    if (!name || !add_string(l, name, &o.name.words[1]))
      return false;
  }
  if (!keeps_value(o.storage_class) && o.section_number > 0) {
    asection *osec = placed ? placed : placed_output(sec);
    bool bf = o.name.words[0] != 0 && memcmp(o.name.inline_name, ".bf\0", 4) == 0;
    if (osec) {
      o.section_number = osec->format_index;
      if (!(o.storage_class == C_FCN && l.cd->is_pe && !bf))
        o.value += sec->out_offset - (l.cd->is_pe ? 0 : sec->vma) + (l.od->is_pe ? 0 : osec->vma);
    }
  }
  if (o.storage_class == C_FILE && !chain_file_symbol(l, &o))
    return false;
  if (l.info->task_link_pass &&
      (o.storage_class == C_EXT || o.storage_class == C_WEAKEXT ||
       (l.cd->is_pe && o.storage_class == C_NT_WEAK)))
    o.storage_class = C_STAT;
  coff_write_symbol(l.out, l.obe, &o, l.outsym);
  l.st->symbol_indices[i] = static_cast<int64_t>(l.out_index);
  if (global) {
    coff_link_entry *h = l.cd->link_entries ? l.cd->link_entries[i] : nullptr;
    if (!h) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    h->output_index = static_cast<int64_t>(l.out_index);
  }
  l.out_index += 1 + o.aux_count;
  l.outsym += (1 + o.aux_count) * l.esz;
  return true;
}

// The first pass: converts every symbol record, decides which are written
// here and writes them.
bool write_symbols(input_link &l) {
  coff_final_link_state *st = l.st;
  for (uint64_t i = 0; i < l.count;) {
    internal_syment *isym = &st->input_syms[i];
    coff_read_symbol(l.input, l.ibe, raw_record(l, i), isym);
    const unsigned naux = isym->aux_count;
    if (naux > l.count - i - 1) {
      _xol_error_handler(_("%pB: symbol %lu: aux count %u runs past the symbol table"),
                         l.input, static_cast<unsigned long>(i), naux);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    internal_syment work = *isym;
    coff_symbol_kind kind = coff_symbol_kind_of(l.input, l.ibe, &work);
    asection *sec = symbol_section(l, kind, isym);
    st->input_sections[i] = sec;
    const bool used = l.marks && st->symbol_indices[i] == -1;
    st->symbol_indices[i] = -1;
    for (unsigned a = 1; a <= naux; a++) {
      st->input_sections[i + a] = nullptr;
      st->symbol_indices[i + a] = -1;
    }
    bool global, skip;
    asection *placed;
    if (!symbol_skipped(l, isym, kind, sec, used, &global, &skip, &placed))
      return false;
    if (!skip && !l.info->traditional_output && is_tag_class(isym->storage_class) &&
        naux == 1) {
      uint64_t resume;
      if (!merge_debug_type(l, i, isym, &resume))
        return false;
      if (resume) {
        // The members of a merged tag are not written either.
        for (uint64_t j = i + 1 + naux; j < resume; j++) {
          st->input_sections[j] = nullptr;
          st->symbol_indices[j] = -1;
          memset(&st->input_syms[j], 0, sizeof st->input_syms[j]);
        }
        i = resume;
        continue;
      }
    }
    if (!skip && !write_input_symbol(l, i, sec, global, placed))
      return false;
    i += 1 + naux;
  }
  return true;
}

// The output index of the first entry at or after I that this input wrote,
// or the next output index when there is none.
uint64_t next_written(const input_link &l, uint64_t i) {
  for (; i < l.count; i++) {
    int64_t oi = l.st->symbol_indices[i];
    if (oi >= 0 && static_cast<uint64_t>(oi) >= l.base)
      return static_cast<uint64_t>(oi);
  }
  return l.out_index;
}

// Rewrites the table indexes of one aux entry of symbol SYM.
bool fix_aux_entry(input_link &l, const internal_syment *sym, internal_aux_entry *aux) {
  if (sym->storage_class == C_FILE) {
    if (aux->file.text.words[0] == 0 && aux->file.text.words[1] != 0 &&
        aux->file.long_name == nullptr) {
      uint64_t off = aux->file.text.words[1];
      const char *strings = l.cd->strings ? l.cd->strings : _xol_coff_read_string_table(l.input);
      if (!strings)
        return false;
      const char *fname = off < 4 || off >= l.cd->strings_length ? "<corrupt>" : strings + off;
      if (!add_string(l, fname, &aux->file.text.words[1]))
        return false;
    }
    return true;
  }
  if ((sym->storage_class == C_STAT && sym->type == 0) || sym->storage_class == C_NT_WEAK)
    return true;
  const bool tagged = is_function_type(l.cd, sym->type) || is_tag_class(sym->storage_class) ||
                      sym->storage_class == C_BLOCK || sym->storage_class == C_FCN;
  uint64_t end_index = aux->symbol.detail.function.end_index;
  if (tagged && end_index > 0 && end_index < l.count)
    aux->symbol.detail.function.end_index = next_written(l, end_index);
  uint64_t tag = aux->symbol.tag_index;
  if (tag > 0 && tag < l.count)
    aux->symbol.tag_index =
        l.st->symbol_indices[tag] < 0 ? 0 : static_cast<uint64_t>(l.st->symbol_indices[tag]);
  return true;
}

// The ".bf" symbols of functions chain: each one's end index names the
// next.  AUX is the first aux entry of a written ".bf" symbol at INDEX.
bool chain_bf(input_link &l, int64_t index, const internal_syment *sym,
              const internal_aux_entry *aux) {
  coff_final_link_state *st = l.st;
  if (st->last_bf_index >= 0) {
    st->last_bf.symbol.detail.function.end_index = static_cast<uint64_t>(index);
    if (static_cast<uint64_t>(st->last_bf_index) >= l.base) {
      l.obe->write_aux_entry(l.out, &st->last_bf, sym->type, sym->storage_class, 0, 1,
                             outsyms_slot(l, static_cast<uint64_t>(st->last_bf_index)));
    } else {
      unsigned char rec[32];
      l.obe->write_aux_entry(l.out, &st->last_bf, sym->type, sym->storage_class, 0, 1, rec);
      if (!coff_put_symbols(st, static_cast<uint64_t>(st->last_bf_index), rec, 1))
        return false;
    }
  }
  if (aux->symbol.detail.function.end_index == 0) {
    st->last_bf = *aux;
    st->last_bf_index = index + 1;
  } else {
    st->last_bf_index = -1;
  }
  return true;
}

// The second pass: the aux entries of the written symbols, and of the
// globals written at the end (kept in their link entries).
bool fix_aux_entries(input_link &l) {
  coff_final_link_state *st = l.st;
  for (uint64_t i = 0; i < l.count;) {
    const internal_syment *isym = &st->input_syms[i];
    const unsigned naux = isym->aux_count;
    const int64_t idx = st->symbol_indices[i];
    coff_link_entry *h = l.cd->link_entries ? l.cd->link_entries[i] : nullptr;
    const bool in_entry = idx < 0 && h && h->aux_owner == l.input && h->aux;
    if ((idx < 0 || static_cast<uint64_t>(idx) < l.base) && !in_entry) {
      i += 1 + naux;
      continue;
    }
    if (in_entry && h->aux_count != naux)
      xol_assert("cofflink", __LINE__);
    const bool bf = !in_entry && isym->storage_class == C_FCN && isym->name.words[0] != 0 &&
                    memcmp(isym->name.inline_name, ".bf\0", 4) == 0;
    for (unsigned a = 0; a < naux && i + 1 + a < l.count; a++) {
      if (in_entry && a >= h->aux_count)
        break;
      internal_aux_entry aux;
      if (in_entry)
        aux = h->aux[a];
      else
        coff_read_aux(l.input, l.ibe, raw_record(l, i + 1 + a), isym->type,
                      isym->storage_class, static_cast<int>(a), naux, &aux);
      if (!fix_aux_entry(l, isym, &aux))
        return false;
      if (in_entry) {
        h->aux[a] = aux;
        continue;
      }
      if (bf && a == 0 && !chain_bf(l, idx, isym, &aux))
        return false;
      coff_write_aux(l.out, l.obe, &aux, isym->type, isym->storage_class, static_cast<int>(a),
                     naux, outsyms_slot(l, static_cast<uint64_t>(idx) + 1 + a));
    }
    i += 1 + naux;
  }
  return true;
}

// The line-number file pointer of a written function or block symbol at
// output index OI becomes POS.
void point_at_lines(input_link &l, int64_t oi, int64_t pos) {
  unsigned char *rec = outsyms_slot(l, static_cast<uint64_t>(oi));
  internal_syment os;
  l.obe->read_symbol_entry(l.out, rec, &os);
  if (!(is_function_type(l.od, os.type) || os.storage_class == C_BLOCK) || !os.aux_count)
    return;
  internal_aux_entry aux;
  l.obe->read_aux_entry(l.out, rec + l.esz, os.type, os.storage_class, 0, os.aux_count, &aux);
  aux.symbol.detail.function.line_pointer = pos;
  l.obe->write_aux_entry(l.out, &aux, os.type, os.storage_class, 0, os.aux_count,
                         rec + l.esz);
}

// Moves the line numbers of one linked section into its output section;
// the records of functions whose symbols were not written are dropped.
bool relocate_section_lines(input_link &l, asection *s, asection *osec) {
  coff_final_link_state *st = l.st;
  const uint32_t lsz = l.ibe->line_entry_size;
  if (s->line_count > st->lines_size) {
    xol_assert("cofflink", __LINE__);
    return true;
  }
  uint64_t bytes = static_cast<uint64_t>(s->line_count) * lsz;
  if (xol_seek(l.input, s->lines_pos, SEEK_SET) != 0 ||
      static_cast<uint64_t>(xol_bread(st->lines, bytes, l.input)) != bytes)
    return false;
  const xol_vma offset = osec->vma + s->out_offset - s->vma;
  const int64_t area = osec->lines_pos + static_cast<xol_file_ptr>(osec->line_count) * lsz;
  unsigned char *kept = st->lines;
  bool dropping = false;
  for (uint32_t k = 0; k < s->line_count; k++) {
    coff_internal_lineno ln;
    l.ibe->read_line_entry(l.input, st->lines + static_cast<uint64_t>(k) * lsz, &ln);
    if (ln.line != 0) {
      if (dropping)
        continue;
      ln.address_or_index += offset;
    } else if (ln.address_or_index < l.count) {
      int64_t oi = st->symbol_indices[ln.address_or_index];
      dropping = oi < 0;
      if (dropping)
        continue;
      if (static_cast<uint64_t>(oi) >= l.base)
        point_at_lines(l, oi, area + static_cast<int64_t>(k) * lsz);
      ln.address_or_index = static_cast<uint64_t>(oi);
    }
    l.obe->write_line_entry(l.out, &ln, kept);
    kept += lsz;
  }
  uint64_t n = static_cast<uint64_t>(kept - st->lines) / lsz;
  if (!write_at(l.out, area, st->lines, n * lsz))
    return false;
  osec->line_count += static_cast<uint32_t>(n);
  return true;
}

bool relocate_line_numbers(input_link &l) {
  if (l.info->strip_mode == 1 || l.info->strip_mode == 3)
    return true;
  // No linked section of any input has line numbers: none to walk for.
  if (l.st->lines_size == 0)
    return true;
  return coff_each_section(l.input, [&](asection *s) {
    if (!s->line_count || !s->link_mark)
      return true;
    asection *osec = placed_output(s);
    if (!osec || !(osec->flags & SF_HAS_CONTENTS))
      return true;
    return relocate_section_lines(l, s, osec);
  });
}

// The last file symbol points past this input's symbols; the records are
// written and the output's count moves on.
bool flush_symbols(input_link &l) {
  coff_final_link_state *st = l.st;
  if (st->last_file_index >= 0 && static_cast<uint64_t>(st->last_file_index) >= l.base) {
    st->last_file.value = l.out_index;
    l.obe->write_symbol_entry(l.out, &st->last_file,
                              outsyms_slot(l, static_cast<uint64_t>(st->last_file_index)));
  }
  if (l.out_index > l.base) {
    if (!coff_put_symbols(st, l.base, st->outsyms, l.out_index - l.base))
      return false;
    l.od->raw_symbol_count = l.out_index;
  }
  return true;
}

// The contents of linked section S: cached, in memory, or read into the
// state's buffer.
unsigned char *section_contents(input_link &l, asection *s) {
  coff_section_data *sd = coff_section_of(s);
  if (sd && sd->contents)
    return sd->contents;
  if (s->contents && (s->flags & SF_IN_MEMORY))
    return s->contents;
  // The buffer holds the largest section the inputs' sizes allow.
  if (s->size > l.st->contents_size) {
    xol_set_error(xol_error_file_truncated);
    return nullptr;
  }
  if (!xol_get_section_contents(l.input, s, l.st->contents, 0, s->size))
    return nullptr;
  return l.st->contents;
}

// Relocations against symbols defined in excluded sections are errors of
// the link; it goes on.
void report_discarded_references(input_link &l, asection *s, const coff_internal_reloc *relocs) {
  if (!l.cd->link_entries)
    return;
  for (uint32_t k = 0; k < s->reloc_count; k++) {
    int64_t si = relocs[k].symbol_index;
    if (si < 0 || static_cast<uint64_t>(si) >= l.count || !l.cd->link_entries[si])
      continue;
    xol_link_entry *h = &l.cd->link_entries[si]->root;
    while (h->kind == link_hash_indirect || h->kind == link_hash_warning)
      h = h->u.i.link;
    if (is_defined(h) && h->u.def.section && !xol_is_const_section(h->u.def.section) &&
        (h->u.def.section->flags & SF_EXCLUDE))
      l.info->callback_table->einfo(
          _("%X`%s' referenced in section `%pA' of %pB: defined in discarded section "
            "`%pA' of %pB\n"),
          h->root.key, s, l.input, h->u.def.section, h->u.def.section->owner);
  }
}

// A relocatable link keeps the relocations of S in its output section,
// against the output symbol table's indexes.
bool keep_output_relocs(input_link &l, asection *s, asection *osec, coff_internal_reloc *relocs) {
  output_reloc_table *t = &l.st->output_relocs[osec->format_index];
  coff_link_entry **entries = t->entries + osec->reloc_count;
  for (uint32_t k = 0; k < s->reloc_count; k++) {
    coff_internal_reloc *r = &relocs[k];
    r->address += osec->vma + s->out_offset - s->vma;
    entries[k] = nullptr;
    if (r->symbol_index == -1)
      continue;
    if (r->symbol_index < 0 || static_cast<uint64_t>(r->symbol_index) >= l.count) {
      _xol_error_handler(_("%pB: illegal symbol index %ld in relocs"), l.input,
                         static_cast<long>(r->symbol_index));
      xol_set_error(xol_error_bad_value);
      return false;
    }
    coff_link_entry *h = l.cd->link_entries ? l.cd->link_entries[r->symbol_index] : nullptr;
    if (h) {
      if (h->output_index >= 0) {
        r->symbol_index = h->output_index;
      } else {
        entries[k] = h;
        h->output_index = -2;
      }
      continue;
    }
    int64_t oi = l.st->symbol_indices[r->symbol_index];
    if (oi < 0) {
      char nb[9];
      const char *nm =
          _xol_coff_internal_syment_name(l.input, &l.st->input_syms[r->symbol_index], nb);
      if (!nm)
        return false;
      l.info->callback_table->unattached_reloc(l.info, nm, l.input, s, r->address);
    }
    r->symbol_index = oi;
  }
  osec->reloc_count += s->reloc_count;
  return true;
}

// Relocates the contents of S through the target's hook.
bool relocate_contents(input_link &l, asection *s, asection *osec, unsigned char *contents) {
  coff_final_link_state *st = l.st;
  if (s->reloc_count > st->relocs_count) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  coff_internal_reloc *buffer = l.relocatable
                                    ? st->output_relocs[osec->format_index].relocs +
                                          osec->reloc_count
                                    : st->internal_relocs;
  coff_internal_reloc *relocs =
      _xol_coff_read_internal_relocs(l.input, s, false, st->raw_relocs, true, buffer);
  if (!relocs)
    return false;
  report_discarded_references(l, s, relocs);
  if (!l.obe->relocate_input_section ||
      !l.obe->relocate_input_section(l.out, l.info, l.input, s, contents, relocs,
                                     st->input_syms, st->input_sections))
    return false;
  return !l.relocatable || keep_output_relocs(l, s, osec, relocs);
}

// Relocates and writes one linked section of the input.
bool link_one_section(input_link &l, asection *s) {
  asection *osec = placed_output(s);
  if (!(s->flags & SF_HAS_CONTENTS) || (s->size == 0 && !(s->flags & SF_RELOC)) || !osec) {
    if ((s->flags & SF_RELOC) && s->reloc_count && !(s->flags & SF_HAS_CONTENTS)) {
      _xol_error_handler(_("%pB: relocs in section `%pA', but it has no contents"), l.input, s);
      xol_set_error(xol_error_no_contents);
      return false;
    }
    return true;
  }
  unsigned char *contents = section_contents(l, s);
  if (!contents)
    return false;
  if ((s->flags & SF_RELOC) && s->reloc_count && !relocate_contents(l, s, osec, contents))
    return false;
  coff_section_data *sd = coff_section_of(s);
  if (sd && sd->stabs_edits && strcmp(s->name, ".stab") == 0)
    return _xol_write_section_stabs(l.out, &coff_link_table(l.info)->stabs, s,
                                    reinterpret_cast<stab_section_edits **>(&sd->stabs_edits),
                                    contents);
  return xol_set_section_contents(l.out, osec, contents,
                                  s->out_offset * xol_octets_per_byte(l.out, osec), s->size);
}

bool link_sections(input_link &l) {
  return coff_each_section(l.input, [&](asection *s) {
    return !s->link_mark || (s->flags & SF_LINKER_CREATED) || link_one_section(l, s);
  });
}

}  // namespace

bool _xol_coff_link_input_xol(coff_final_link_state *st, xol *input) {
  input_link l;
  l.st = st;
  l.info = st->link_context;
  l.out = st->output;
  l.input = input;
  l.cd = coff_private(input);
  l.od = coff_private(l.out);
  l.ibe = coff_backend(input);
  l.obe = coff_backend(l.out);
  l.copy = !l.info->keep_read_data;
  l.hash = !l.info->traditional_output;
  l.relocatable = xol_link_relocatable(l.info);
  l.marks = false;
  l.esz = l.obe->symbol_entry_size;
  if (l.ibe->line_entry_size != l.obe->line_entry_size)
    xol_assert("cofflink", __LINE__);
  if (!_xol_coff_get_external_symbols(input))
    return false;
  l.count = l.cd->raw_symbol_count;
  l.raw = l.cd->external_symbols;
  if (l.count && !l.raw) {
    xol_set_error(xol_error_file_truncated);
    return false;
  }
  l.base = l.od->raw_symbol_count;
  l.out_index = l.base;
  l.outsym = st->outsyms;

  if (l.od->is_pe && !apply_directives(l.out, input))
    return false;
  if (!mark_relocation_symbols(l) || !write_symbols(l) || !fix_aux_entries(l) ||
      !relocate_line_numbers(l) || !flush_symbols(l) || !link_sections(l))
    return false;
  if (!l.info->keep_read_data)
    return _xol_coff_free_symbols(input);
  return true;
}
