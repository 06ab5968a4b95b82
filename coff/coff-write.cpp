// Writing the COFF symbol table: line-number counts, the order and numbers
// of the output symbols, pointers in the normalised entries turned into
// indexes, the symbol records with their aux records, the string table and
// the line-number records.  Record sizes and writers come from the
// descriptor's coff_backend_table.
#include <cstdlib>
#include <cstring>

#include "coff-internal.h"
#include "coff-write.h"

namespace {

// Returns null when the owner is not a COFF descriptor or has no back-end data; the writers then
// take the path for foreign symbols. The cast is valid because a COFF symbol embeds its asymbol as
// the leading part of a coff_symbol, so the owner check must come before it.
coff_symbol *native_symbol_of(asymbol *sym) {
  if (!sym || !coff_family(sym->owner) || !sym->owner->backend_data)
    return nullptr;
  return reinterpret_cast<coff_symbol *>(sym);
}

// The section a symbol's section was placed in; a section of the written
// descriptor itself has no output section of its own.
asection *output_of(asection *sec) { return sec->out_section ? sec->out_section : sec; }

// The standard sections belong to no single output, so callers test for them before changing line
// counts or line positions.
bool is_std_section(const asection *sec) {
  return sec >= &_xol_std_section[0] && sec < &_xol_std_section[4];
}

// The word changes meaning during a write: coff_renumber_symbols stores the position in the sorted
// symbol list, and coff_write_symbol later replaces it with the index of the symbol's first
// record, where aux records count too.
void set_index_word(asymbol *sym, uint64_t index) {
  sym->backend_data = reinterpret_cast<void *>(static_cast<uintptr_t>(index));
}

// Installed around classify_symbol so that its diagnostics stay silent; the storage class is
// corrected from the symbol's flags right after.
void null_error_handler(const char *, va_list) {}

// A discarded section's symbols: their section went to the absolute
// section, unless the link keeps such symbols.
bool discarded(xol *d, asymbol *sym) {
  // Without a link context the section test below still decides; only a link that has
  // strip_discarded off keeps these symbols unconditionally.
  xol_link_context *info = coff_private(d)->link_context;
  if (info && !info->strip_discarded)
    return false;
  asection *sec = sym->section;
  return sec && !xol_is_abs_section(sec) && sec->out_section &&
         xol_is_abs_section(sec->out_section);
}

}  // namespace

/* ------------------------------------------------------------------ */
/* The string table under construction.                                */

bool coff_write_state::add_string(const char *s, size_t len, uint64_t *offset) {
  // Offsets are 32-bit: the table, its length word included, must fit.
  if (string_size + len + 1 + 4 > 0xffffffffu) {
    xol_set_error(xol_error_file_too_big);
    return false;
  }
  // The capacity doubles until the string and its terminator fit. With 4000 bytes used of 4096, a
  // 200-byte name needs 4201, so the buffer grows to 8192.
  if (strings_used + len + 1 > strings_cap) {
    size_t cap = strings_cap ? strings_cap * 2 : 4096;
    while (cap < strings_used + len + 1)
      cap *= 2;
    char *grown = static_cast<char *>(xol_realloc(strings, cap));
    if (!grown)
      return false;
    strings = grown;
    strings_cap = cap;
  }
  memcpy(strings + strings_used, s, len);
  strings[strings_used + len] = 0;
  strings_used += len + 1;
  *offset = string_size + 4;
  // Offsets count the four-byte length word that precedes the strings in the file. In an empty
  // table ".file" gets offset 4 and the next string gets 10. Equal strings are not shared; each
  // call appends a copy.
  string_size += len + 1;
  return true;
}

// The state owns the string buffer, so the early error returns of coff_write_symbols release it as
// well.
coff_write_state::~coff_write_state() { free(strings); }

/* ------------------------------------------------------------------ */
/* Counting, ordering and numbering.                                   */

int coff_count_linenumbers(xol *d) {
  // Without output symbols the sections' own counts are summed. With them, the counts are built
  // here by adding to each output section's line_count, which is why they are expected to be zero
  // on entry and a second call would count the lines twice.
  int total = 0;
  if (!d->output_symbols) {
    for (asection *s = d->first_section; s; s = s->next)
      total += static_cast<int>(s->line_count);
    return total;
  }
  for (asection *s = d->first_section; s; s = s->next)
    if (s->line_count != 0)
      xol_assert("coffgen", 2395);
  for (uint32_t i = 0; i < d->symbol_count; i++) {
    asymbol *sym = d->output_symbols[i];
    coff_symbol *cs = native_symbol_of(sym);
    if (!cs || !cs->lines || !sym->section || !sym->section->owner)
      continue;
    asection *out = output_of(sym->section);
    coff_line_entry *l = cs->lines;
    do {
      if (!is_std_section(out))
        out->line_count++;
      total++;
      l++;
    } while (l->line_number != 0);
  }
  return total;
}

static void fixup_symbol_value(xol *d, coff_symbol *cs, internal_syment *s) {
  asymbol *sym = &cs->symbol;
  asection *sec = sym->section;
  if (sec && (sec->flags & SF_IS_COMMON)) {
    // A common symbol has section number 0 like an undefined one; its nonzero value, the size, is
    // what tells them apart. This case must therefore come first and keep the value.
    s->section_number = 0;
    s->value = sym->value;
  } else if ((sym->flags & SYF_DEBUGGING) && !(sym->flags & SYF_DEBUGGING_RELOC)) {
    s->value = sym->value;
  } else if (xol_is_und_section(sec)) {
    s->section_number = 0;
    s->value = 0;
  } else if (sec) {
    asection *out = output_of(sec);
    s->section_number = out->format_index;
    s->value = sym->value + sec->out_offset;
    // PE symbol values are relative to the section, other COFF values are addresses. A value of
    // 0x10 in an input placed at offset 0x200 of a section at 0x1000 becomes 0x210 for PE and
    // 0x1210 otherwise.
    if (!coff_private(d)->is_pe)
      s->value += s->storage_class == C_STATLAB ? out->lma : out->vma;
  } else {
    xol_assert("coffgen", 2459);
    s->section_number = -1;
    s->value = sym->value;
  }
}

bool coff_renumber_symbols(xol *d, int *first_undef) {
  const uint32_t count = d->symbol_count;
  asymbol **old = d->output_symbols;
  asymbol **sorted =
      static_cast<asymbol **>(xol_alloc(d, (static_cast<uint64_t>(count) + 1) * sizeof(asymbol *)));
  if (!sorted)
    return false;
  // Three passes split the symbols into disjoint groups and keep the old order within each:
  // locals, functions and those flagged SYF_NOT_AT_END, then other defined globals and commons,
  // then undefined symbols. Each symbol matches exactly one pass, so the array needs COUNT slots
  // plus the closing null.
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; i++) {
    asymbol *s = old[i];
    uint32_t f = s->flags;
    if ((f & SYF_NOT_AT_END) ||
        (!xol_is_und_section(s->section) && !(s->section->flags & SF_IS_COMMON) &&
         ((f & SYF_FUNCTION) || !(f & (SYF_GLOBAL | SYF_WEAK)))))
      sorted[n++] = s;
  }
  for (uint32_t i = 0; i < count; i++) {
    asymbol *s = old[i];
    uint32_t f = s->flags;
    if (!(f & SYF_NOT_AT_END) && !xol_is_und_section(s->section) &&
        ((s->section->flags & SF_IS_COMMON) ||
         (!(f & SYF_FUNCTION) && (f & (SYF_GLOBAL | SYF_WEAK)))))
      sorted[n++] = s;
  }
  *first_undef = static_cast<int>(n);
  for (uint32_t i = 0; i < count; i++) {
    asymbol *s = old[i];
    if (!(s->flags & SYF_NOT_AT_END) && xol_is_und_section(s->section))
      sorted[n++] = s;
  }
  sorted[n] = nullptr;
  d->output_symbols = sorted;

  uint64_t index = 0;
  internal_syment *last_file = nullptr;
  for (uint32_t i = 0; i < n; i++) {
    asymbol *sym = sorted[i];
    set_index_word(sym, i);
    coff_symbol *cs = native_symbol_of(sym);
    if (cs && cs->native) {
      coff_symtab_entry *e = cs->native;
      if (!e->is_symbol)
        xol_assert("coffgen", 758);
      // File symbols form a chain: the value of each is the record index of the next one, filled
      // in when that one is reached. The last keeps the value it had.
      if (e->u.sym.storage_class == C_FILE) {
        if (last_file)
          last_file->value = index;
        last_file = &e->u.sym;
      } else {
        fixup_symbol_value(d, cs, &e->u.sym);
      }
      // Aux records take indexes too. A symbol at index 5 with two aux records uses 5, 6 and 7,
      // and the next symbol gets 8. coff_mangle_symbols reads these numbers through the entries'
      // pointers.
      for (unsigned j = 0; j <= e->u.sym.aux_count; j++)
        e[j].output_index = static_cast<uint32_t>(index++);
    } else {
      index++;
    }
  }
  // The record count is kept in a signed 32-bit field. On this failure the sorted list is already
  // installed in the descriptor.
  if (index > INT32_MAX) {
    xol_set_error(xol_error_file_too_big);
    return false;
  }
  coff_private(d)->raw_to_symbol_count = static_cast<int32_t>(index);
  return true;
}

// Must run after coff_renumber_symbols, since it replaces pointers by the output_index assigned
// there. Each flag is cleared once its field is converted, so a later call does not follow an
// index as if it were a pointer.
void coff_mangle_symbols(xol *d) {
  const coff_backend_table *be = coff_backend(d);
  for (uint32_t i = 0; i < d->symbol_count; i++) {
    coff_symbol *cs = native_symbol_of(d->output_symbols[i]);
    if (!cs || !cs->native)
      continue;
    coff_symtab_entry *e = cs->native;
    if (!e->is_symbol)
      xol_assert("coffgen", 823);
    internal_syment &s = e->u.sym;
    if (e->ptr_value) {
      s.value = reinterpret_cast<coff_symtab_entry *>(static_cast<uintptr_t>(s.value))->output_index;
      e->ptr_value = 0;
    }
    // The value counts line entries within the output section and becomes a file position: entry 3
    // of six-byte entries at 0x400 gives 0x412. The output section has to be fetched before the
    // symbol moves to the absolute section, and lines_pos must already be set.
    if (e->line_index) {
      asection *out = output_of(cs->symbol.section);
      s.value = static_cast<uint64_t>(out->lines_pos) + s.value * be->line_entry_size;
      cs->symbol.section = xol_abs_section_ptr;
      // coff_write_symbol works the section number out again; the absolute section together with
      // SYF_DEBUGGING makes it arrive at -2 once more.
      s.section_number = -2;
      if (!(cs->symbol.flags & SYF_DEBUGGING))
        xol_assert("coffgen", 839);
      e->line_index = 0;
    }
    for (unsigned j = 1; j <= s.aux_count; j++) {
      coff_symtab_entry *a = &e[j];
      if (a->is_symbol)
        xol_assert("coffgen", 847);
      auto index_of = [](uint64_t p) {
        return static_cast<uint64_t>(
            reinterpret_cast<coff_symtab_entry *>(static_cast<uintptr_t>(p))->output_index);
      };
      if (a->ptr_tag) {
        a->u.aux.symbol.tag_index = index_of(a->u.aux.symbol.tag_index);
        a->ptr_tag = 0;
      }
      if (a->ptr_end) {
        a->u.aux.symbol.detail.function.end_index =
            index_of(a->u.aux.symbol.detail.function.end_index);
        a->ptr_end = 0;
      }
      // This uses the same field as ptr_tag, so an aux entry may carry only one of the two flags;
      // otherwise the index just stored would be followed as a pointer.
      if (a->ptr_scnlen) {
        a->u.aux.symbol.tag_index = index_of(a->u.aux.symbol.tag_index);
        a->ptr_scnlen = 0;
      }
    }
  }
}

/* ------------------------------------------------------------------ */
/* Writing symbols.                                                    */

// The name of a file symbol goes into its aux records.  A name that fills
// several records is spread over them, the form every reader knows; one
// that fits none goes to the string table.
static bool place_file_name(xol *d, coff_symtab_entry *native, const char *name, size_t len,
                            coff_write_state &st) {
  // The caller guarantees at least one aux record. With long names allowed and 18 bytes a record,
  // a 30-byte name over two records is split 18 and 12, while with one record it goes to the
  // string table. Records left over are zeroed.
  const coff_backend_table *be = coff_backend(d);
  internal_syment &s = native->u.sym;
  const unsigned naux = s.aux_count;
  const size_t per = be->file_name_length;
  internal_aux_entry &first = native[1].u.aux;
  if (be->names_in_string_table) {
    uint64_t off;
    if (!st.add_string(".file", 5, &off))
      return false;
    s.name.words[0] = 0;
    s.name.words[1] = off;
  } else {
    memset(&s.name, 0, sizeof s.name);
    memcpy(s.name.inline_name, ".file", 5);
  }
  if (!be->long_file_names || len <= per || (naux > 1 && len <= naux * per)) {
    size_t left = be->long_file_names ? len : (len < per ? len : per);
    for (unsigned j = 1; j <= naux; j++) {
      internal_aux_entry &a = native[j].u.aux;
      size_t take = left < per ? left : per;
      memset(a.file.text.name, 0, sizeof a.file.text.name);
      memcpy(a.file.text.name, name + (len - left), take);
      left -= take;
    }
    return true;
  }
  uint64_t off;
  if (!st.add_string(name, len, &off))
    return false;
  memset(first.file.text.name, 0, sizeof first.file.text.name);
  // A zero first word marks the second as a string table offset, as in a symbol's name field.
  first.file.text.words[0] = 0;
  first.file.text.words[1] = off;
  return true;
}

bool coff_write_symbol(xol *d, asymbol *sym, coff_symtab_entry *native, coff_write_state &st) {
  const coff_backend_table *be = coff_backend(d);
  internal_syment &s = native->u.sym;
  const unsigned naux = s.aux_count;
  const int type = s.type;
  const int sclass = s.storage_class;
  if (sclass == C_FILE)
    sym->flags |= SYF_DEBUGGING;
  asection *sec = sym->section;
  // The section number is always derived anew from the symbol's section when it has one. File
  // symbols were just marked as debugging, so in the absolute section they get -2 and not the -1
  // of a plain absolute symbol.
  if ((sym->flags & SYF_DEBUGGING) && xol_is_abs_section(sec))
    s.section_number = -2;
  else if (xol_is_abs_section(sec))
    s.section_number = -1;
  else if (xol_is_und_section(sec))
    s.section_number = 0;
  else if (sec)
    s.section_number = output_of(sec)->format_index;

  const char *name = sym->name ? sym->name : "strange";
  size_t len = strlen(name);
  if (sclass == C_FILE && naux > 0) {
    if (!place_file_name(d, native, name, len, st))
      return false;
  } else if (len <= 8 && !be->names_in_string_table) {
    // A name of exactly eight bytes fills the field and has no terminator; one of nine goes to the
    // string table.
    memset(&s.name, 0, sizeof s.name);
    memcpy(s.name.inline_name, name, len);
  } else if (be->debug_name_test(d, &s)) {
    // No target of this library keeps names in a debug section.
    xol_set_error(xol_error_invalid_operation);
    return false;
  } else {
    uint64_t off;
    if (!st.add_string(name, len, &off))
      return false;
    s.name.words[0] = 0;
    s.name.words[1] = off;
  }

  // The buffer is shared by symbol and aux records, so neither entry size of a back end may exceed
  // 20 bytes.
  unsigned char buf[20];
  const uint32_t esz = be->symbol_entry_size;
  be->write_symbol_entry(d, &s, buf);
  if (xol_bwrite(buf, esz, d) != esz)
    return false;
  for (unsigned j = 1; j <= naux; j++) {
    if (native[j].is_symbol)
      xol_assert("coffgen", 1087);
    // An aux record's layout depends on the symbol's type and storage class and on its place among
    // the aux records, so all of these are passed along.
    be->write_aux_entry(d, &native[j].u.aux, type, sclass, static_cast<int>(j - 1),
                        static_cast<int>(naux), buf);
    if (xol_bwrite(buf, be->aux_entry_size, d) != be->aux_entry_size)
      return false;
  }
  set_index_word(sym, st.written);
  st.written += 1 + naux;
  return true;
}

bool coff_write_alien_symbol(xol *d, asymbol *sym, internal_syment *isym,
                             internal_aux_entry *iaux, coff_write_state &st) {
  // Room for one aux record is enough, because only a file symbol gets one here.
  coff_symtab_entry native[2];
  memset(native, 0, sizeof native);
  native[0].is_symbol = 1;
  // A dropped symbol counts as success: no record is written, the name is emptied, and the
  // caller's copies are zeroed so that they hold no stale data.
  auto nothing = [&]() {
    sym->name = "";
    if (isym)
      memset(isym, 0, sizeof *isym);
    if (iaux)
      memset(iaux, 0, sizeof *iaux);
    return true;
  };
  if (discarded(d, sym))
    return nothing();
  internal_syment &s = native[0].u.sym;
  asection *sec = sym->section;
  if (xol_is_und_section(sec) || (sec && (sec->flags & SF_IS_COMMON))) {
    s.section_number = 0;
    s.value = sym->value;
  } else if (sym->flags & SYF_FILE) {
    s.section_number = -2;
    s.aux_count = 1;
  } else if (sym->flags & SYF_DEBUGGING) {
    return nothing();
  } else if (sec) {
    asection *out = output_of(sec);
    s.section_number = out->format_index;
    s.value = sym->value + sec->out_offset;
    if (!coff_private(d)->is_pe)
      s.value += out->vma;
    if (coff_family(sym->owner) && sym->owner->backend_data)
      s.flags = static_cast<uint16_t>(sym->owner->file_flags & 0xffff);
  } else {
    s.section_number = -1;
    s.value = sym->value;
  }
  if (sym->flags & SYF_FILE)
    s.storage_class = C_FILE;
  else if (sym->flags & SYF_LOCAL)
    s.storage_class = C_STAT;
  else if (sym->flags & SYF_WEAK)
    s.storage_class = coff_private(d)->is_pe ? C_NT_WEAK : C_WEAKEXT;
  else
    s.storage_class = C_EXT;
  bool ok = coff_write_symbol(d, sym, native, st);
  // Copied after the write so that the caller sees the final section number and name field; ISYM
  // and IAUX may both be null.
  if (isym)
    *isym = s;
  if (iaux && s.aux_count)
    *iaux = native[1].u.aux;
  return ok;
}

bool coff_write_symbols(xol *d) {
  const coff_backend_table *be = coff_backend(d);
  coff_private_data *cd = coff_private(d);
  coff_write_state st;
  // Long section names enter the table before any symbol name, so their offsets depend on section
  // order alone: after a ten-byte name at offset 4, the next long name is at 15.
  if (*be->long_section_names) {
    for (asection *s = d->first_section; s; s = s->next) {
      size_t len = strlen(s->name);
      uint64_t off;
      if (len > 8 && !st.add_string(s->name, len, &off))
        return false;
    }
  }
  if (xol_seek(d, cd->symtab_pos, SEEK_SET) != 0)
    return false;
  for (uint32_t i = 0; i < d->symbol_count; i++) {
    asymbol *sym = d->output_symbols[i];
    coff_symbol *cs = native_symbol_of(sym);
    if (!cs || !cs->native) {
      if (!coff_write_alien_symbol(d, sym, nullptr, nullptr, st))
        return false;
      continue;
    }
    internal_syment &s = cs->native->u.sym;
    if (be->classify_symbol) {
      xol_error_handler_type saved = xol_set_error_handler(null_error_handler);
      if (!cs->native->is_symbol)
        xol_assert("coffgen", 1191);
      coff_symbol_kind kind = be->classify_symbol(d, &s);
      xol_set_error_handler(saved);
      // The flags win over the stored class, because a symbol's binding may have changed since it
      // was read. One now local but still classified as global becomes C_STAT, and a C_WEAKEXT
      // symbol matching no earlier case becomes C_EXT.
      uint32_t f = sym->flags;
      if (f & SYF_WEAK)
        s.storage_class = cd->is_pe ? C_NT_WEAK : C_WEAKEXT;
      else if ((f & SYF_LOCAL) && kind != COFF_KIND_LOCAL)
        s.storage_class = C_STAT;
      else if (((f & SYF_GLOBAL) && kind != COFF_KIND_GLOBAL) || s.storage_class == C_WEAKEXT)
        s.storage_class = C_EXT;
    }
    if (discarded(d, sym)) {
      sym->name = "";
      continue;
    }
    // This must precede coff_write_symbol: the first line entry needs the index this symbol is
    // about to get, and the line pointer has to be in the aux record before that is written.
    // lines_done prevents the section address from being added twice.
    if (cs->lines && !cs->lines_done && sym->section && sym->section->owner) {
      asection *out = output_of(sym->section);
      coff_line_entry *l = cs->lines;
      l->u.offset = st.written;
      if (s.aux_count)
        cs->native[1].u.aux.symbol.detail.function.line_pointer = out->moving_lines_pos;
      uint64_t n = 1;
      for (l++; l->line_number; l++, n++)
        l->u.offset += sym->section->out_offset + out->vma;
      cs->lines_done = 1;
      // N includes the function's own entry. Three six-byte entries move the position from 0x500
      // to 0x512, where the next function's lines start.
      if (!is_std_section(out))
        out->moving_lines_pos += static_cast<xol_file_ptr>(n * be->line_entry_size);
    }
    if (!coff_write_symbol(d, sym, cs->native, st))
      return false;
  }
  cd->raw_symbol_count = st.written;

  // The string table directly follows the last symbol record, so nothing may seek in between. Its
  // length word counts itself, and an empty table is written as just the value 4.
  unsigned char word[4];
  d->target->header_write_u32(st.string_size + 4, word);
  if (xol_bwrite(word, 4, d) != 4)
    return false;
  if (st.strings_used &&
      xol_bwrite(st.strings, static_cast<int64_t>(st.strings_used), d) !=
          static_cast<int64_t>(st.strings_used))
    return false;
  cd->strings_written = 1;
  return true;
}

// Runs after coff_write_symbols, which turned the offsets into symbol indexes and addresses.
// Symbols are walked in the same output order there and here, so the records land where the aux
// line pointers say.
bool coff_write_linenumbers(xol *d) {
  const coff_backend_table *be = coff_backend(d);
  unsigned char buf[8];
  for (asection *sec = d->first_section; sec; sec = sec->next) {
    if (sec->line_count == 0)
      continue;
    if (xol_seek(d, sec->lines_pos, SEEK_SET) != 0)
      return false;
    for (uint32_t i = 0; i < d->symbol_count && d->output_symbols[i]; i++) {
      asymbol *sym = d->output_symbols[i];
      if (!sym->section || output_of(sym->section) != sec || !sym->owner ||
          !sym->owner->target->line_numbers)
        continue;
      coff_line_entry *l =
          static_cast<coff_line_entry *>(sym->owner->target->line_numbers(sym->owner, sym));
      if (!l)
        continue;
      coff_internal_lineno rec;
      rec.address_or_index = l->u.offset;
      rec.line = 0;
      be->write_line_entry(d, &rec, buf);
      if (xol_bwrite(buf, be->line_entry_size, d) != be->line_entry_size)
        return false;
      for (l++; l->line_number; l++) {
        rec.address_or_index = l->u.offset;
        rec.line = l->line_number;
        be->write_line_entry(d, &rec, buf);
        if (xol_bwrite(buf, be->line_entry_size, d) != be->line_entry_size)
          return false;
      }
    }
  }
  return true;
}
