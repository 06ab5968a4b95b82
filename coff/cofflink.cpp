// The COFF link symbol table, adding an input's symbols to it, writing the
// global symbols of the output, and the final link driver.
#include <cstdlib>
#include <cstring>

#include "coff-classify.h"
#include "coff-link.h"

namespace {

// Drives a COFF link through its symbol table. Each input's non-local symbols are entered into one
// hash table, the final link then writes sections, relocations and local symbols input by input,
// and a walk over the table writes the globals last. An entry's output_index ties the stages
// together: -1 means not written, -2 means a relocation needs it whatever is stripped, -3 means
// its definition lay in a discarded section, and zero or more is its index in the output symbol
// table. File positions are set before anything is written, in the order relocations, line
// numbers, symbols, strings. Relocations against globals get their symbol indices after the walk.
bool is_weak_class(const xol *d, uint8_t sclass) {
  return sclass == C_WEAKEXT || (coff_private(d)->is_pe && sclass == C_NT_WEAK);
}

bool is_defined(const xol_link_entry *h) {
  return h->kind == link_hash_defined || h->kind == link_hash_weak_defined;
}

}  // namespace

/* ------------------------------------------------------------------ */
/* The link table.                                                     */

xol_hash_node *_xol_coff_link_hash_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                           const char *name) {
  // A caller with a larger entry type may pass its own allocated entry; a null entry makes this
  // function take the memory from the table. The base constructor then fills the link part before
  // the COFF fields are set.
  if (!entry) {
    entry = static_cast<xol_hash_node *>(xol_hash_allocate(table, sizeof(coff_link_entry)));
    if (!entry)
      return nullptr;
  }
  entry = _xol_link_hash_newfunc(entry, table, name);
  if (entry) {
    coff_link_entry *h = reinterpret_cast<coff_link_entry *>(entry);
    // An index of -1 marks the symbol as not yet written. Zero would not do, as it is a valid
    // index in the output symbol table.
    h->output_index = -1;
    h->type = 0;
    h->storage_class = 0;
    h->aux_count = 0;
    h->aux_owner = nullptr;
    h->aux = nullptr;
    h->pe_flags = 0;
  }
  return entry;
}

// Same pattern as _xol_coff_link_hash_newfunc: allocate when no entry is passed, let the base
// constructor fill its part, then start with an empty list of types.
xol_hash_node *_xol_coff_debug_merge_hash_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                                  const char *name) {
  if (!entry) {
    entry = static_cast<xol_hash_node *>(
        xol_hash_allocate(table, sizeof(coff_debug_merge_entry)));
    if (!entry)
      return nullptr;
  }
  entry = xol_hash_newfunc(entry, table, name);
  if (entry)
    reinterpret_cast<coff_debug_merge_entry *>(entry)->types = nullptr;
  return entry;
}

// Installed as the table's free hook. It releases the parts before the table that holds them, then
// clears link_next and linker_output, so that a second call returns at the first test.
static void coff_link_hash_table_free(xol *out) {
  if (!out->linker_output || !out->link_next)
    return;
  auto *table = static_cast<coff_link_hash_table *>(out->link_next);
  // The stabs string table and include table exist only if some input had stabs merged; the zeroed
  // stabs state tells which of them were made.
  if (table->stabs.strings)
    _xol_stringtab_free(table->stabs.strings);
  if (table->stabs.includes_ready)
    xol_hash_table_free(&table->stabs.includes);
  xol_hash_table_free(&table->root.table);
  free(table);
  out->link_next = nullptr;
  out->linker_output = 0;
}

// Sets up a table the caller has allocated, with a constructor and entry size that may belong to a
// larger entry type. On failure the table remains the caller's to free.
bool _xol_coff_link_hash_table_init(coff_link_hash_table *table, xol *out,
                                    xol_hash_constructor constructor, unsigned int entry_size) {
  memset(&table->stabs, 0, sizeof table->stabs);
  if (!_xol_link_hash_table_init(&table->root, out, constructor, entry_size))
    return false;
  // The type tag and the free hook are set after the base initializer, which works on the same
  // root structure.
  table->root.table_type = XOL_COFF_TABLE_TYPE;
  table->root.free_hook = coff_link_hash_table_free;
  return true;
}

xol_link_hash_table *_xol_coff_link_hash_table_create(xol *out) {
  // The table comes from the heap rather than from the output's own memory, because
  // coff_link_hash_table_free gives it back with free.
  auto *table = static_cast<coff_link_hash_table *>(xol_zmalloc(sizeof(coff_link_hash_table)));
  if (!table)
    return nullptr;
  if (!_xol_coff_link_hash_table_init(table, out, _xol_coff_link_hash_newfunc,
                                      sizeof(coff_link_entry))) {
    free(table);
    return nullptr;
  }
  return &table->root;
}

/* ------------------------------------------------------------------ */
/* Adding an input's symbols.                                          */

static bool coff_link_add_object_symbols(xol *d, xol_link_context *info) {
  if (!_xol_coff_get_external_symbols(d))
    return false;
  coff_private_data *cd = coff_private(d);
  const coff_backend_table *be = coff_backend(d);
  const uint64_t count = cd->raw_symbol_count;
  // An input without symbols succeeds with link_entries left as it was, so readers of that array
  // must test it for null first.
  if (count == 0)
    return true;
  if (!cd->external_symbols) {
    xol_set_error(xol_error_file_truncated);
    return false;
  }
  // The loop below steps over symbols and aux records with one stride, which holds only if both
  // record sizes are equal.
  if (be->symbol_entry_size != be->aux_entry_size)
    xol_assert("cofflink", __LINE__);
  // The flag is raised while the loop holds pointers into the raw symbol table, and its earlier
  // value is put back at the end.
  const uint32_t saved_keep = cd->keep_external_symbols;
  cd->keep_external_symbols = 1;
  // Names may point into data of the input that is released at the end of this function. They are
  // therefore copied into the table unless the caller keeps that data.
  const bool copy = !info->keep_read_data;
  bool ok = false;
  // One slot for each raw record, zero-filled. Slots of local symbols and of aux records stay
  // null.
  coff_link_entry **slots =
      static_cast<coff_link_entry **>(xol_zalloc(d, count * sizeof(coff_link_entry *)));
  xol *out = info->output_file;
  const bool same_flavour = out && d->target->file_flavour == out->target->file_flavour;
  if (!slots)
    goto done;
  cd->link_entries = slots;
  // The index advances by whole symbols, aux records included, at the bottom of the loop.
  for (uint64_t i = 0; i < count;) {
    const unsigned char *raw = cd->external_symbols + i * be->symbol_entry_size;
    internal_syment sym;
    coff_read_symbol(d, be, raw, &sym);
    // The aux records must lie inside the table.
    if (sym.aux_count > count - i - 1) {
      _xol_error_handler(_("%pB: symbol %lu: aux count %u runs past the symbol table"), d,
                         static_cast<unsigned long>(i), static_cast<unsigned>(sym.aux_count));
      xol_set_error(xol_error_bad_value);
      goto done;
    }
    coff_symbol_kind kind = coff_symbol_kind_of(d, be, &sym);
    // Local symbols get no table entry. Relocations against them find a null slot and work from
    // the symbol's own section and value instead.
    if (kind != COFF_KIND_LOCAL) {
      char buf[9];
      const char *name = _xol_coff_internal_syment_name(d, &sym, buf);
      if (!name)
        goto done;
      // A short name is built in the local buffer, which is reused for the next symbol, so it must
      // be copied even when the input's data is kept.
      const bool copy_name = copy || name == buf;
      asection *section = nullptr;
      uint32_t flags = 0;
      xol_vma value = sym.value;
      bool discarded = false;
      switch (kind) {
        case COFF_KIND_GLOBAL:
          section = coff_section_from_xol_index(d, sym.section_number);
          // A definition in a discarded section turns into an undefined reference, so that a kept
          // copy in another input can satisfy it. The discarded flag later marks the entry with
          // -3.
          if (coff_section_discarded(section)) {
            section = xol_und_section_ptr;
            discarded = true;
          } else if (!cd->is_pe) {
            // Outside PE a symbol's value is an address, while the table wants an offset into the
            // section: value 0x1010 in a section at 0x1000 becomes 0x10. PE values are offsets
            // already.
            value -= section->vma;
          }
          flags = SYF_GLOBAL;
          break;
        case COFF_KIND_UNDEFINED:
          section = xol_und_section_ptr;
          break;
        case COFF_KIND_COMMON:
          section = xol_com_section_ptr;
          flags = SYF_GLOBAL;
          break;
        case COFF_KIND_PE_SECTION:
          section = coff_section_from_xol_index(d, sym.section_number);
          if (coff_section_discarded(section)) {
            section = xol_und_section_ptr;
            discarded = true;
          }
          flags = SYF_SECTION_SYM | SYF_GLOBAL;
          break;
        default:
          break;
      }
      // Weakness replaces the flags chosen above rather than adding to them, so a weak definition
      // is not entered as a strong global.
      if (is_weak_class(d, sym.storage_class))
        flags = SYF_WEAK;
      bool add = true;
      coff_link_entry *h = nullptr;
      // Many PE inputs carry section symbols of the same name. An entry that already exists is
      // reused without adding the symbol again, which would otherwise count as a second
      // definition.
      if (kind == COFF_KIND_PE_SECTION && cd->is_pe) {
        h = reinterpret_cast<coff_link_entry *>(
            xol_link_hash_lookup(info->link_table, name, false, copy_name, false));
        if (h) {
          add = false;
          // The warning is for a name that already has a meaning other than a section. An entry
          // that is still undefined may simply be a reference to the section, so it passes
          // quietly.
          if (!(h->pe_flags & COFF_PE_SECTION_SYMBOL) && h->root.kind != link_hash_undefined &&
              h->root.kind != link_hash_weak_undefined)
            _xol_error_handler(_("warning: symbol `%s' is both section and non-section"), name);
        }
      }
      // String constants in COMDAT sections ("??_C@...") may be defined
      // by several inputs; the first one stays.
      if (add && cd->is_pe && (kind == COFF_KIND_GLOBAL || kind == COFF_KIND_PE_SECTION) &&
          section && !xol_is_const_section(section) && coff_section_of(section) &&
          coff_section_of(section)->comdat && name[0] == '?' && name[1] == '?' &&
          name[2] == '_' &&
          strcmp(name, coff_section_of(section)->comdat->name) == 0) {
        if (!h)
          h = reinterpret_cast<coff_link_entry *>(
              xol_link_hash_lookup(info->link_table, name, false, copy_name, false));
        // The later copy is dropped only if the existing definition also lies in a COMDAT section
        // keyed by this very name. Otherwise it goes through the normal path, where duplicates are
        // handled.
        if (h && h->root.kind == link_hash_defined) {
          asection *hs = h->root.u.def.section;
          // The owner's format is tested before the COFF section data is read, since the first
          // definition may come from an input of another format.
          if (hs && !xol_is_const_section(hs) && coff_family(hs->owner) &&
              coff_section_of(hs) && coff_section_of(hs)->comdat &&
              strcmp(coff_section_of(hs)->comdat->name, name) == 0)
            add = false;
        }
      }
      // Reached with add false, the symbol shares the entry found above, so its slot and its
      // relocations still lead to the definition that stays.
      if (add) {
        xol_link_entry *entry = nullptr;
        if (!_xol_generic_link_add_one_symbol(info, d, name, flags, section, value, nullptr,
                                              copy_name, false, &entry))
          goto done;
        h = reinterpret_cast<coff_link_entry *>(entry);
        if (discarded && h)
          h->output_index = -3;
      }
      // The slot has the raw symbol index as its position, the same number that relocation records
      // carry.
      slots[i] = h;
      if (h) {
        if (kind == COFF_KIND_PE_SECTION && cd->is_pe)
          h->pe_flags |= COFF_PE_SECTION_SYMBOL;
        // A common symbol's alignment is capped at the target's default power: with a default of
        // 4, a computed power of 6 is lowered to 4, that is 16 bytes.
        if (kind == COFF_KIND_COMMON && h->root.kind == link_hash_common &&
            h->root.u.c.p->alignment_power > be->default_align_power)
          h->root.u.c.p->alignment_power = be->default_align_power;
        // Class, type and aux records are what _xol_coff_write_global_sym writes out for the
        // symbol. They are gathered only from inputs of the output's own flavour.
        if (same_flavour) {
          // A weak external with its default names the fallback of a
          // symbol nothing defines, whoever else refers to it.
          const bool weak_default = cd->is_pe && sym.storage_class == C_NT_WEAK &&
                                    sym.aux_count == 1 && !is_defined(&h->root);
          // The class is taken from the first record seen, from a definition, from a common symbol
          // while nothing defines the name, or from a weak external with a default. A plain later
          // reference leaves it alone.
          if ((h->storage_class == 0 && h->type == 0) || sym.section_number != 0 ||
              (sym.value != 0 && !is_defined(&h->root)) || weak_default)
            h->storage_class = sym.storage_class;
          if (sym.type != 0) {
            // Two types agree if their derived parts match and one has no base type. With a base
            // mask of 0xf, 0x20 and 0x24 agree, while 0x23 and 0x24 bring a warning. The link goes
            // on either way.
            if (h->type != 0 && h->type != sym.type) {
              const uint32_t bm = cd->base_type_mask;
              bool derived_agree = (h->type & ~bm) == (sym.type & ~bm);
              bool one_base_zero = (h->type & bm) == 0 || (sym.type & bm) == 0;
              if (!(derived_agree && one_base_zero))
                _xol_error_handler(
                    _("warning: type of symbol `%s' changed from %d to %d in %pB"), name,
                    h->type, sym.type, d);
            }
            // The more detailed type wins: after 0x24, a record with 0x20 changes nothing, because
            // it has no base type and the entry already has a type.
            if ((sym.type & cd->base_type_mask) != 0 || h->type == 0)
              h->type = sym.type;
          }
          // A record with aux records, or a definition, describes the
          // entry from now on: its aux records (none for a definition
          // without them) and their owner stay together.
          if (sym.aux_count || sym.section_number != 0) {
            h->aux_owner = d;
            h->aux_count = sym.aux_count;
            h->aux = nullptr;
          }
          if (sym.aux_count) {
            // The aux records live in the link table's memory, because they are needed when
            // globals are written, after the raw symbols of this input may have been released.
            h->aux = static_cast<internal_aux_entry *>(xol_hash_allocate(
                &info->link_table->table, sym.aux_count * sizeof(internal_aux_entry)));
            if (!h->aux)
              goto done;
            for (unsigned a = 0; a < sym.aux_count; a++)
              coff_read_aux(d, be, raw + (a + 1) * be->symbol_entry_size, sym.type,
                            sym.storage_class, static_cast<int>(a), sym.aux_count, &h->aux[a]);
          }
        }
        // A PE section symbol's aux record holds the section's length, which supplies the size of
        // a section that has none so far. Sections with a size keep it.
        if (kind == COFF_KIND_PE_SECTION && h->aux_count) {
          if (h->aux_count != 1)
            xol_assert("cofflink", __LINE__);
          asection *s = coff_section_from_xol_index(d, sym.section_number);
          if (s && !xol_is_const_section(s) && s->size == 0 && h->aux)
            s->size = h->aux[0].section.length;
        }
      }
    }
    i += 1 + sym.aux_count;
  }
  // Stabs of the input are merged into the output's.
  if (out && !xol_link_relocatable(info) && !info->traditional_output && same_flavour &&
      info->strip_mode != 1 && info->strip_mode != 3) {
    // Stabs are merged only if the input has their string section; without it the .stab sections
    // are left as they are.
    asection *stabstr = xol_get_section_by_name(d, ".stabstr");
    if (stabstr) {
      // One offset is shared by all the stab sections of the input, since they refer to the same
      // .stabstr.
      xol_size_type string_offset = 0;
      for (asection *s = d->first_section; s; s = s->next) {
        // Accepts ".stab" and numbered names such as ".stab.3", but not ".stabstr" or
        // ".stab.index", where no digit follows the second dot.
        if (strcmp(s->name, ".stab") != 0 &&
            !(strncmp(s->name, ".stab.", 6) == 0 && s->name[6] >= '0' && s->name[6] <= '9'))
          continue;
        coff_section_data *sd = coff_section_of(s);
        if (!sd && !(sd = coff_make_section_data(d, s)))
          goto done;
        if (!_xol_link_section_stabs(d, &coff_link_table(info)->stabs, s, stabstr,
                                     reinterpret_cast<stab_section_edits **>(&sd->stabs_edits),
                                     &string_offset))
          goto done;
      }
    }
  }
  ok = true;
done:
  // Success and failure both come through here, so the caller's keep setting is restored in either
  // case. The raw symbols are released only on success.
  cd->keep_external_symbols = saved_keep;
  if (ok && !info->keep_read_data)
    ok = _xol_coff_free_symbols(d);
  return ok;
}

// Decides whether an archive member is pulled in for the undefined symbol h. The return value
// reports errors only: true with needed left false means the member is not wanted.
bool coff_link_check_archive_element(xol *member, xol_link_context *info, xol_link_entry *h,
                                     const char *name, bool *needed) {
  *needed = false;
  // Only a strong undefined reference draws in a member. Weak undefined and common symbols do not.
  if (h->kind != link_hash_undefined)
    return true;
  // The definition was discarded together with its section, so a member must not be loaded just to
  // supply it again.
  if (reinterpret_cast<coff_link_entry *>(h)->output_index == -3)
    return true;
  if (!coff_family(member))
    return true;
  xol *replacement = member;
  // The callback may refuse the member, which leaves it unneeded, or put another file in its
  // place. The symbols added are then those of the replacement.
  if (!info->callback_table->include_archive_member(info, member, name, &replacement))
    return true;
  *needed = true;
  if (!replacement)
    replacement = member;
  return replacement->target->add_link_symbols(replacement, info);
}

// Objects are added directly. For an archive the generic walk picks the members and asks
// coff_link_check_archive_element about each candidate.
bool _xol_coff_link_add_symbols(xol *d, xol_link_context *info) {
  switch (d->format) {
    case xol_object:
      return coff_link_add_object_symbols(d, info);
    case xol_archive:
      return _xol_generic_link_add_archive_symbols(d, info, coff_link_check_archive_element);
    default:
      xol_set_error(xol_error_wrong_format);
      return false;
  }
}

// Commons are given space in the output's ".bss" the generic way.
bool coff_link_define_common(xol *out, xol_link_context *info, xol_link_entry *h) {
  return xol_generic_define_common_symbol(out, info, h);
}

/* ------------------------------------------------------------------ */
/* Writing global symbols.                                             */

bool _xol_coff_write_global_sym(xol_link_entry *hp, void *data) {
  coff_final_link_state *state = static_cast<coff_final_link_state *>(data);
  coff_link_entry *h = reinterpret_cast<coff_link_entry *>(hp);
  // A warning entry wraps the real symbol, so the work is done on the entry it links to. If that
  // one was never given a meaning, nothing is written.
  if (h->root.kind == link_hash_warning) {
    h = reinterpret_cast<coff_link_entry *>(h->root.u.i.link);
    if (h->root.kind == link_hash_new)
      return true;
  }
  // The symbol already has its place in the output, for instance from the task pass, and a second
  // record would duplicate it.
  if (h->output_index >= 0)
    return true;
  xol_link_context *info = state->link_context;
  xol *out = state->output;
  // An index of -2 means a kept relocation refers to the symbol, so stripping must not drop it.
  // Otherwise mode 3 drops all globals and mode 2 those not listed in keep_names.
  if (h->output_index != -2) {
    if (info->strip_mode == 3)
      return true;
    if (info->strip_mode == 2 &&
        !xol_hash_lookup(info->keep_names, h->root.root.key, false, false))
      return true;
  }
  internal_syment isym;
  memset(&isym, 0, sizeof isym);
  switch (h->root.kind) {
    case link_hash_new:
    case link_hash_warning:
      _xol_abort("cofflink", __LINE__, "_xol_coff_write_global_sym");
    case link_hash_undefined:
      // The name was defined only in discarded sections and no other input supplied it, so no
      // record is written for it.
      if (h->output_index == -3)
        return true;
      [[fallthrough]];
    case link_hash_weak_undefined:
      isym.section_number = 0;
      isym.value = 0;
      break;
    case link_hash_defined:
    case link_hash_weak_defined: {
      // Hidden by section garbage collection: nothing is left to point at.
      if (xol_is_und_section(h->root.u.def.section))
        break;
      asection *sec = h->root.u.def.section->out_section;
      // Section number -1 marks an absolute symbol in COFF.
      if (!sec || xol_is_abs_section(sec))
        isym.section_number = -1;
      else
        isym.section_number = sec->format_index;
      // For value 0x10 in an input section placed at 0x200 of its output section, PE stores 0x210.
      // Other COFF adds the section's address as well, so with 0x1000 it stores 0x1210.
      isym.value = h->root.u.def.value + h->root.u.def.section->out_offset;
      if (sec && !coff_private(out)->is_pe)
        isym.value += sec->vma;
      break;
    }
    case link_hash_common:
      // COFF has no section for commons: section number 0 with a nonzero value stands for a common
      // symbol of that size.
      isym.section_number = 0;
      isym.value = h->root.u.c.size;
      break;
    case link_hash_indirect:
    default:
      return true;
  }
  const char *name = h->root.root.key;
  size_t len = strlen(name);
  // A name of exactly 8 bytes fills the field without a terminating zero. Shorter ones are padded
  // by the memset above.
  if (len <= 8) {
    memcpy(isym.name.inline_name, name, len);
  } else {
    xol_size_type off = _xol_stringtab_add(state->strings, name, !info->traditional_output,
                                           false);
    if (off == static_cast<xol_size_type>(-1)) {
      state->failed = true;
      return false;
    }
    // A zero first word tells readers that the second is a string table offset. The 4 accounts for
    // the table's leading length word, so the string at offset 0 is stored as 4.
    isym.name.words[0] = 0;
    isym.name.words[1] = off + 4;
  }
  const bool pe_out = coff_private(out)->is_pe != 0;
  // An entry that no COFF record described, such as one from an input of another format, has class
  // 0 and is written as a plain external.
  uint8_t sclass = h->storage_class ? h->storage_class : C_EXT;
  bool weak = sclass == C_WEAKEXT || (pe_out && sclass == C_NT_WEAK);
  // In the task pass external and weak symbols become static. Symbols of another class are left
  // unwritten here and are met again by the ordinary global pass.
  if (state->global_to_static) {
    if (sclass != C_EXT && !weak)
      return true;
    sclass = C_STAT;
  } else if (info->output_kind == XOL_OUTPUT_PDE && weak) {
    sclass = C_EXT;
  }
  isym.storage_class = sclass;
  isym.type = h->type;
  isym.aux_count = h->aux_count;
  const coff_backend_table *be = coff_backend(out);
  coff_private_data *od = coff_private(out);
  coff_write_symbol(out, be, &isym, state->outsyms);
  if (!coff_put_symbols(state, od->raw_symbol_count, state->outsyms, 1)) {
    state->failed = true;
    return false;
  }
  // The index is recorded before the count moves on, so it names the symbol itself and not its aux
  // records. Relocations are patched with this number later.
  h->output_index = static_cast<int64_t>(od->raw_symbol_count);
  od->raw_symbol_count++;
  for (unsigned a = 0; a < isym.aux_count; a++) {
    internal_aux_entry *aux = &h->aux[a];
    // The first aux record of a static symbol without a type describes a section. The numbers from
    // the input are replaced by those of the finished output section.
    if (a == 0 && (isym.storage_class == C_STAT || isym.storage_class == C_HIDDEN) &&
        isym.type == 0 && is_defined(&h->root)) {
      asection *sec = h->root.u.def.section->out_section;
      if (sec) {
        aux->section.length = sec->size;
        // The aux field holds 16 bits. A larger count is reported and stored cut to its low 16
        // bits, but the link goes on; a final PE image is exempt from the message.
        if (sec->reloc_count > 0xffff && (!pe_out || xol_link_relocatable(info)))
          _xol_error_handler(_("%pB: %pA: reloc overflow: %#x > 0xffff"), out, sec,
                             sec->reloc_count);
        if (sec->line_count > 0xffff && (!pe_out || xol_link_relocatable(info)))
          _xol_error_handler(_("%pB: warning: %pA: line number overflow: %#x > 0xffff"), out,
                             sec, sec->line_count);
        aux->section.reloc_count = static_cast<uint16_t>(sec->reloc_count);
        aux->section.line_count = static_cast<uint16_t>(sec->line_count);
        aux->section.checksum = 0;
        aux->section.associated = 0;
        aux->section.selection = 0;
      }
    }
    coff_write_aux(out, be, aux, isym.type, isym.storage_class, static_cast<int>(a),
                   isym.aux_count, state->outsyms);
    if (!coff_put_symbols(state, od->raw_symbol_count, state->outsyms, 1)) {
      state->failed = true;
      return false;
    }
    // Aux records occupy symbol indices too, so a symbol with two of them moves the count on by
    // three in all.
    od->raw_symbol_count++;
  }
  return true;
}

// Writes one defined global as a static symbol by running _xol_coff_write_global_sym with
// global_to_static raised. The index it receives makes the later ordinary pass skip it.
bool _xol_coff_write_task_globals(xol_link_entry *hp, void *data) {
  coff_final_link_state *state = static_cast<coff_final_link_state *>(data);
  coff_link_entry *h = reinterpret_cast<coff_link_entry *>(hp);
  if (h->root.kind == link_hash_warning)
    h = reinterpret_cast<coff_link_entry *>(h->root.u.i.link);
  if (h->output_index >= 0 || !is_defined(&h->root))
    return true;
  // The flag is saved and restored because the same state object goes on to serve the ordinary
  // pass.
  bool saved = state->global_to_static;
  state->global_to_static = true;
  bool ok = _xol_coff_write_global_sym(&h->root, state);
  state->global_to_static = saved;
  return ok;
}

/* ------------------------------------------------------------------ */
/* The final link.                                                     */

static void free_state(coff_final_link_state *s, xol *out) {
  if (s->debug_types_made) {
    xol_hash_table_free(&s->debug_types);
    s->debug_types_made = false;
  }
  free(s->input_syms);
  free(s->input_sections);
  free(s->symbol_indices);
  free(s->lines);
  free(s->contents);
  free(s->raw_relocs);
  free(s->internal_relocs);
  s->input_syms = nullptr;
  s->input_sections = nullptr;
  s->symbol_indices = nullptr;
  s->lines = nullptr;
  s->contents = nullptr;
  s->raw_relocs = nullptr;
  s->internal_relocs = nullptr;
  if (s->output_relocs) {
    // The bound is inclusive because the table has section_count + 1 slots and is indexed directly
    // by format_index.
    for (uint32_t i = 0; i <= out->section_count; i++) {
      free(s->output_relocs[i].relocs);
      free(s->output_relocs[i].entries);
    }
    free(s->output_relocs);
    s->output_relocs = nullptr;
  }
}

// Writes the symbols of an input of another format as local COFF symbols.
static bool write_alien_locals(coff_final_link_state *state) {
  xol_link_context *info = state->link_context;
  xol *out = state->output;
  const coff_backend_table *be = coff_backend(out);
  coff_private_data *od = coff_private(out);
  // COFF inputs have their locals written while they are linked, so this walk takes only the other
  // formats, and of those only inputs with a list of output symbols.
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (coff_family(in) || !in->output_symbols)
      continue;
    for (uint32_t i = 0; i < in->symbol_count; i++) {
      asymbol *s = in->output_symbols[i];
      if (!s || !(s->flags & SYF_LOCAL))
        continue;
      if (s->flags & (SYF_SECTION_SYM | SYF_DEBUGGING_RELOC | SYF_THREAD_LOCAL | SYF_RELC |
                      SYF_SRELC | SYF_SYNTHETIC))
        continue;
      // Debugging symbols mean nothing outside their own format, except for file names, which have
      // a COFF form.
      if ((s->flags & SYF_DEBUGGING) && !(s->flags & SYF_FILE))
        continue;
      if (info->strip_mode == 2 && !xol_hash_lookup(info->keep_names, s->name, false, false))
        continue;
      bool label = in->target->local_label_name_test(in, s->name);
      if (info->discard_mode == 2 && label)
        continue;
      // Labels into merged sections are dropped in a final link, since merging may fold away the
      // data they pointed at.
      if (info->discard_mode == 0 && s->section && (s->section->flags & SF_MERGE) &&
          !xol_link_relocatable(info) && label)
        continue;
      internal_syment isym;
      memset(&isym, 0, sizeof isym);
      bool file = (s->flags & SYF_FILE) != 0;
      isym.storage_class = file ? C_FILE : C_STAT;
      asection *sec = s->section;
      if (file) {
        // Section number -2 marks a debugging record in COFF; a file name belongs to no section.
        isym.section_number = -2;
      } else if (!sec || xol_is_abs_section(sec) || !sec->out_section) {
        isym.section_number = -1;
        isym.value = s->value;
      } else {
        isym.section_number = sec->out_section->format_index;
        // The same rule as for globals: PE keeps an offset into the output section, other COFF an
        // address.
        isym.value = s->value + sec->out_offset +
                     (od->is_pe ? 0 : sec->out_section->vma);
      }
      const char *name = file ? ".file" : s->name;
      size_t len = strlen(name);
      if (len <= 8) {
        memcpy(isym.name.inline_name, name, len);
      } else {
        xol_size_type off = _xol_stringtab_add(state->strings, name,
                                               !info->traditional_output, false);
        if (off == static_cast<xol_size_type>(-1))
          return false;
        isym.name.words[1] = off + 4;
      }
      internal_aux_entry aux;
      memset(&aux, 0, sizeof aux);
      if (file) {
        isym.aux_count = 1;
        size_t flen = strlen(s->name);
        // A file name that fits goes into the aux record itself. A longer one goes into the string
        // table, with the first word left zero by the memset, as for long symbol names.
        if (flen <= be->file_name_length) {
          memcpy(aux.file.text.name, s->name, flen < 20 ? flen : 20);
        } else {
          xol_size_type off = _xol_stringtab_add(state->strings, s->name,
                                                 !info->traditional_output, false);
          if (off == static_cast<xol_size_type>(-1))
            return false;
          aux.file.text.words[1] = off + 4;
        }
      }
      // The chain of file symbols: each points at the next.
      if (file) {
        // A file symbol's value is the index of the next one, which is not known when it is
        // written. The previous record is kept in the state and written again once the next index
        // is set.
        if (state->last_file_index >= 0) {
          state->last_file.value = od->raw_symbol_count;
          be->write_symbol_entry(out, &state->last_file, state->outsyms);
          if (!coff_put_symbols(state, static_cast<uint64_t>(state->last_file_index),
                                state->outsyms, 1))
            return false;
        }
        state->last_file_index = static_cast<int64_t>(od->raw_symbol_count);
        state->last_file = isym;
      }
      be->write_symbol_entry(out, &isym, state->outsyms);
      if (!coff_put_symbols(state, od->raw_symbol_count, state->outsyms, 1))
        return false;
      od->raw_symbol_count++;
      if (file) {
        be->write_aux_entry(out, &aux, isym.type, isym.storage_class, 0, 1, state->outsyms);
        if (!coff_put_symbols(state, od->raw_symbol_count, state->outsyms, 1))
          return false;
        od->raw_symbol_count++;
      }
    }
  }
  return true;
}

// The output sections' contents are held in memory while the inputs are
// linked, and written with the file: one write a section, where each input
// section would take its own.  Only as much as the inputs can fill is held.
static void hold_output_contents(xol *out, xol_link_context *info) {
  // The budget is 64 MB plus the size of every input file. A total beyond that, as a wrong section
  // size could cause, leaves all sections to be written directly to the file.
  uint64_t budget = 64u << 20, held = 0;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next))
    budget += xol_get_file_size(in);
  for (asection *o = out->first_section; o; o = o->next)
    if ((o->flags & SF_HAS_CONTENTS) && !o->contents && o->size && o->contents_pos)
      held += o->size;
  if (held == 0 || held > budget)
    return;
  for (asection *o = out->first_section; o; o = o->next) {
    if (!(o->flags & SF_HAS_CONTENTS) || o->contents || !o->size || !o->contents_pos)
      continue;
    o->contents = static_cast<unsigned char *>(xol_zalloc(out, o->size));
    if (!o->contents)
      return;  // what is held is written; the rest goes to the file at once
    o->flags |= SF_IN_MEMORY;
  }
  coff_private(out)->contents_held = 1;
}

// Fetches the section of the link order four after the one in use: the
// link orders lie close together, their sections do not.  The order ahead
// moves one step a call.
struct order_prefetch {
  const xol_link_order *ahead;
  explicit order_prefetch(const xol_link_order *head) : ahead(head) {
    // With orders A to E, ahead starts at E, so the first step, made while A is in use, fetches
    // the section of E. A list of four or fewer leaves it null and every step does nothing.
    for (int k = 0; ahead && k < 4; k++)
      ahead = ahead->next;
  }
  void step() {
    if (!ahead)
      return;
    // The union holds a section pointer only in copy orders; other kinds are passed over but still
    // count as a step.
    if (ahead->kind == link_order_section_copy)
      __builtin_prefetch(ahead->u.section);
    ahead = ahead->next;
  }
};

// Runs in fixed stages: lay out the file, size the tables, link the inputs, write globals, patch
// and write relocations, then write symbols and strings. Later stages use numbers the earlier ones
// settle, so the order matters.
bool _xol_coff_final_link(xol *out, xol_link_context *info) {
  coff_final_link_state st;
  // Starting from zeros lets the error path free every pointer, whether or not it was reached.
  memset(&st, 0, sizeof st);
  st.link_context = info;
  st.output = out;
  // Zero is a valid symbol index, so -1 stands for none seen yet.
  st.last_file_index = -1;
  st.last_bf_index = -1;
  coff_private_data *od = coff_private(out);
  const coff_backend_table *be = coff_backend(out);
  od->link_context = info;
  const bool relocatable = xol_link_relocatable(info);
  bool long_names = false;
  uint64_t max_contents = 0, max_lines = 0, max_relocs = 0, max_syms = 0;
  xol_file_ptr rel_pos;
  // Consecutive sections mostly come from one input: its size is asked once.
  const xol *sized = nullptr;
  xol_size_type sized_size = 0;

  st.strings = _xol_stringtab_init();
  if (!st.strings)
    goto error;
  // Most long names are those of the global symbols: room for them at once
  // spares the table's growth steps.
  if (info->link_table)
    _xol_hash_table_reserve(&st.strings->table, info->link_table->table.entry_count);
  if (!xol_hash_table_init(&st.debug_types, _xol_coff_debug_merge_hash_newfunc,
                           sizeof(coff_debug_merge_entry)))
    goto error;
  st.debug_types_made = true;
  // The layout runs here unless something has already started the output. The positions read
  // below, reloc_base among them, depend on it.
  if (!out->output_begun && (!be->layout_file || !be->layout_file(out))) {
    if (!be->layout_file)
      xol_set_error(xol_error_invalid_operation);
    goto error;
  }

  hold_output_contents(out, info);

  // A running file position: relocations of all sections first, then their line numbers, and what
  // remains is the start of the symbol table.
  rel_pos = static_cast<xol_file_ptr>(od->reloc_base);
  // First pass over the sections: counts the relocations and lines each will receive and finds the
  // largest input section, so that one set of buffers can serve all inputs.
  for (asection *o = out->first_section; o; o = o->next) {
    o->reloc_count = 0;
    o->line_count = 0;
    order_prefetch fetch(o->order_head);
    for (xol_link_order *p = o->order_head; p; p = p->next) {
      fetch.step();
      if (p->kind == link_order_section_copy && coff_family(p->u.section->owner)) {
        asection *sec = p->u.section;
        sec->link_mark = 1;
        // Tables that run past the end of their file cannot be read: the
        // link fails before a buffer is made for them.
        if (sec->owner != sized) {
          sized = sec->owner;
          sized_size = xol_get_file_size(sec->owner);
        }
        const xol_size_type file_size = sized_size;
        // A file size of 0 means unknown and turns the test off. Otherwise 1000 relocations of 10
        // bytes claimed by a file of 8000 bytes end the link here.
        if (file_size != 0 && !(sec->flags & SF_IN_MEMORY) &&
            (static_cast<uint64_t>(sec->reloc_count) * be->reloc_entry_size > file_size ||
             static_cast<uint64_t>(sec->line_count) * be->line_entry_size > file_size)) {
          xol_set_error(xol_error_file_truncated);
          goto error;
        }
        if (info->strip_mode != 1 && info->strip_mode != 3)
          o->line_count += sec->line_count;
        // A final link applies relocations instead of keeping them, so the output counts stay zero
        // there.
        if (relocatable)
          o->reloc_count += sec->reloc_count;
        // The buffer serves sections read from the file: one larger than
        // its file cannot be read and makes no buffer.
        uint64_t sz = sec->raw_size > sec->size ? sec->raw_size : sec->size;
        if (sz > max_contents && (sec->flags & SF_HAS_CONTENTS) &&
            !(sec->flags & SF_IN_MEMORY) && (file_size == 0 || sz <= file_size))
          max_contents = sz;
        if (sec->line_count > max_lines)
          max_lines = sec->line_count;
        if (sec->reloc_count > max_relocs)
          max_relocs = sec->reloc_count;
      } else if (p->kind == link_order_section_copy) {
        p->u.section->link_mark = 1;
      } else if (relocatable && (p->kind == link_order_section_reloc ||
                                 p->kind == link_order_symbol_reloc)) {
        // Each relocation order yields one output record, which _xol_coff_reloc_link_order appends
        // later.
        o->reloc_count++;
      }
    }
    if (o->reloc_count) {
      o->flags |= SF_RELOC;
      o->relocs_pos = rel_pos;
      uint64_t n = o->reloc_count;
      // PE stores the count in 16 bits. From 0xffff on, an extra leading record carries the real
      // number, so 70000 relocations take room for 70001 records.
      if (od->is_pe && n >= 0xffff)
        n++;
      rel_pos += static_cast<xol_file_ptr>(n * be->reloc_entry_size);
    } else {
      o->relocs_pos = 0;
    }
    // Section names longer than 8 bytes live in the string table. The flag makes sure that table
    // is written even if no symbol is.
    if (*be->long_section_names && strlen(o->name) > 8) {
      if (_xol_stringtab_add(st.strings, o->name, false, false) ==
          static_cast<xol_size_type>(-1))
        goto error;
      long_names = true;
    }
  }
  if (relocatable) {
    // The extra slot lets format_index, which counts from 1 for real sections, be used as the
    // index unchanged.
    st.output_relocs = static_cast<output_reloc_table *>(
        xol_zmalloc((out->section_count + 1u) * sizeof(output_reloc_table)));
    if (!st.output_relocs)
      goto error;
  }
  // Second pass: line numbers follow the relocations of all sections, so their positions can be
  // given only after the first pass has finished.
  for (asection *o = out->first_section; o; o = o->next) {
    if (o->line_count) {
      o->lines_pos = rel_pos;
      o->moving_lines_pos = rel_pos;
      rel_pos += static_cast<xol_file_ptr>(o->line_count * be->line_entry_size);
    } else {
      o->lines_pos = 0;
    }
    if (o->reloc_count) {
      if (!relocatable || o->format_index < 0 ||
          static_cast<uint32_t>(o->format_index) > out->section_count) {
        xol_assert("cofflink", __LINE__);
      } else {
        output_reloc_table *t = &st.output_relocs[o->format_index];
        // Two parallel arrays: the record itself, and the global entry whose index is not yet
        // known, or null if the record is complete.
        t->relocs = static_cast<coff_internal_reloc *>(
            xol_zmalloc(o->reloc_count * sizeof(coff_internal_reloc)));
        t->entries = static_cast<coff_link_entry **>(
            xol_zmalloc(o->reloc_count * sizeof(coff_link_entry *)));
        if (!t->relocs || !t->entries)
          goto error;
      }
    }
    // The counts have served to size the tables and now start again at zero as fill positions:
    // each relocation written goes to slot reloc_count and moves it on.
    o->reloc_count = 0;
    o->line_count = 0;
  }
  od->symtab_pos = rel_pos;

  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    // Cleared here so that the main loop links each COFF input once, on meeting the first of its
    // sections.
    in->output_begun = 0;
    uint64_t n = coff_family(in) ? coff_private(in)->raw_symbol_count : 2;
    if (n > max_syms)
      max_syms = n;
    // Most output symbols are the inputs': room for all of them at the
    // first spares the image's growth steps.
    st.symtab_expected += n;
  }
  // The extra element or byte keeps every request above zero, so a null result below can be taken
  // as lack of memory.
  st.input_syms = static_cast<internal_syment *>(xol_malloc((max_syms + 1) * sizeof(internal_syment)));
  st.input_sections = static_cast<asection **>(xol_malloc((max_syms + 1) * sizeof(asection *)));
  st.symbol_indices = static_cast<int64_t *>(xol_malloc((max_syms + 1) * sizeof(int64_t)));
  st.outsyms = static_cast<unsigned char *>(xol_malloc((max_syms + 1) * be->symbol_entry_size));
  st.lines = static_cast<unsigned char *>(xol_malloc(max_lines * be->line_entry_size + 1));
  st.contents = static_cast<unsigned char *>(xol_malloc(max_contents + 1));
  st.raw_relocs = static_cast<unsigned char *>(xol_malloc(max_relocs * be->reloc_entry_size + 1));
  st.lines_size = max_lines;
  st.contents_size = max_contents;
  st.relocs_count = max_relocs;
  if (!relocatable)
    st.internal_relocs = static_cast<coff_internal_reloc *>(
        xol_malloc((max_relocs + 1) * sizeof(coff_internal_reloc)));
  if (!st.input_syms || !st.input_sections || !st.symbol_indices || !st.outsyms || !st.lines ||
      !st.contents || !st.raw_relocs || (!relocatable && !st.internal_relocs))
    goto error;

  // From here on this is both the number of records written and the index of the next one.
  od->raw_symbol_count = 0;
  if (be->start_final_link && !be->start_final_link(out, info))
    goto error;

  for (asection *o = out->first_section; o; o = o->next) {
    order_prefetch fetch(o->order_head);
    for (xol_link_order *p = o->order_head; p; p = p->next) {
      fetch.step();
      if (p->kind == link_order_section_copy && coff_family(p->u.section->owner)) {
        xol *in = p->u.section->owner;
        // _xol_coff_link_input_xol handles all sections of an input in one call. Later orders that
        // name the same input find the mark set and do nothing.
        if (!coff_backend(in)->output_has_begun(in)) {
          if (!_xol_coff_link_input_xol(&st, in))
            goto error;
          in->output_begun = 1;
        }
      } else if (p->kind == link_order_section_reloc || p->kind == link_order_symbol_reloc) {
        if (!_xol_coff_reloc_link_order(out, &st, o, p))
          goto error;
      } else {
        // Data and fill orders, as well as sections of inputs in other formats, go the generic
        // way.
        if (!_xol_default_link_order(out, info, o, p))
          goto error;
      }
    }
  }

  // Runs after the COFF inputs and before the globals, so that all local symbols come first in the
  // symbol table.
  if (info->strip_mode != 3 && info->discard_mode != 3 && !write_alien_locals(&st))
    goto error;

  if (be->final_link_postscript && !be->final_link_postscript(out, &st))
    goto error;

  // Nothing below needs the per-input buffers. The pointers are cleared because an error further
  // on still runs free_state. The symbol buffer outsyms stays, as the global passes write through
  // it.
  if (st.debug_types_made) {
    xol_hash_table_free(&st.debug_types);
    st.debug_types_made = false;
  }
  free(st.input_syms);
  free(st.input_sections);
  free(st.symbol_indices);
  free(st.lines);
  free(st.contents);
  free(st.raw_relocs);
  free(st.internal_relocs);
  st.input_syms = nullptr;
  st.input_sections = nullptr;
  st.symbol_indices = nullptr;
  st.lines = nullptr;
  st.contents = nullptr;
  st.raw_relocs = nullptr;
  st.internal_relocs = nullptr;

  // The last file symbol has no successor and points at the first global instead. If it sits at
  // index 40 and 57 records exist by now, its value becomes 57.
  if (st.last_file_index >= 0 &&
      st.last_file.value != static_cast<uint64_t>(od->raw_symbol_count)) {
    st.last_file.value = od->raw_symbol_count;
    be->write_symbol_entry(out, &st.last_file, st.outsyms);
    if (!coff_put_symbols(&st, static_cast<uint64_t>(st.last_file_index), st.outsyms, 1))
      goto error;
  }

  // Defined globals go out as statics first; the ordinary pass after it then writes only those
  // still without an index.
  if (info->task_link_pass) {
    st.failed = false;
    xol_link_hash_traverse(info->link_table, _xol_coff_write_task_globals, &st);
    if (st.failed)
      goto error;
  }
  st.failed = false;
  xol_link_hash_traverse(info->link_table, _xol_coff_write_global_sym, &st);
  if (st.failed)
    goto error;
  free(st.outsyms);
  st.outsyms = nullptr;

  // This must wait for the global pass, which gives out the indices the records need.
  if (relocatable && st.output_relocs) {
    for (asection *o = out->first_section; o; o = o->next) {
      if (!o->reloc_count || o->format_index <= 0 ||
          static_cast<uint32_t>(o->format_index) > out->section_count)
        continue;
      output_reloc_table *t = &st.output_relocs[o->format_index];
      if (!t->relocs)
        continue;
      // A remembered entry supplies its index now. It was marked -2 or already numbered when the
      // relocation was stored, so stripping cannot have left it out.
      for (uint32_t i = 0; i < o->reloc_count; i++)
        if (t->entries[i]) {
          if (t->entries[i]->output_index < 0)
            xol_assert("cofflink", __LINE__);
          t->relocs[i].symbol_index = t->entries[i]->output_index;
        }
      if (xol_seek(out, o->relocs_pos, SEEK_SET) != 0)
        goto error;
      unsigned char rec[32];
      // The same threshold as in the layout above, written the other way round: more than 0xfffe
      // equals at least 0xffff. The two must agree, or the records would run past their room.
      if (od->is_pe && o->reloc_count > 0xfffe) {
        coff_internal_reloc count_rec;
        memset(&count_rec, 0, sizeof count_rec);
        // The count includes this leading record itself, so 70000 relocations are announced as
        // 70001.
        count_rec.address = static_cast<uint64_t>(o->reloc_count) + 1;
        be->write_reloc_entry(out, &count_rec, rec);
        if (xol_bwrite(rec, be->reloc_entry_size, out) != be->reloc_entry_size)
          goto error;
      }
      for (uint32_t i = 0; i < o->reloc_count; i++) {
        be->write_reloc_entry(out, &t->relocs[i], rec);
        if (xol_bwrite(rec, be->reloc_entry_size, out) != be->reloc_entry_size)
          goto error;
      }
    }
  }
  free_state(&st, out);

  {
    // The merged stab strings are written once all inputs have contributed. From here errors go to
    // late_error, because the working state has been freed.
    coff_link_hash_table *table = coff_link_table(info);
    if (table->stabs.stabstr && !_xol_write_stab_strings(out, &table->stabs))
      goto late_error;
  }
  if (od->raw_symbol_count != 0) {
    const uint64_t bytes = od->raw_symbol_count * be->symbol_entry_size;
    // Records past the filled part are cleared before the write: with 90 of 100 filled, the last
    // 10 go out as zeros instead of leftover memory.
    if (st.symtab_image && od->raw_symbol_count <= st.symtab_capacity &&
        od->raw_symbol_count > st.symtab_filled)
      memset(st.symtab_image + st.symtab_filled * be->symbol_entry_size, 0,
             (od->raw_symbol_count - st.symtab_filled) * be->symbol_entry_size);
    // The whole symbol table goes out in one write, so an image that is absent or too small for
    // the count fails the link.
    if (!st.symtab_image || od->raw_symbol_count > st.symtab_capacity ||
        xol_seek(out, od->symtab_pos, SEEK_SET) != 0 ||
        static_cast<uint64_t>(xol_bwrite(st.symtab_image, bytes, out)) != bytes)
      goto late_error;
  }
  free(st.symtab_image);
  st.symtab_image = nullptr;
  // The string table follows the last symbol directly. Long section names need it even when there
  // are no symbols.
  if (od->raw_symbol_count != 0 || long_names) {
    xol_file_ptr pos = od->symtab_pos +
                       static_cast<xol_file_ptr>(od->raw_symbol_count * be->symbol_entry_size);
    unsigned char len[4];
    // The length word counts its own 4 bytes, which matches the 4 added to every stored string
    // offset.
    out->target->header_write_u32(_xol_stringtab_size(st.strings) + 4, len);
    if (xol_seek(out, pos, SEEK_SET) != 0 || xol_bwrite(len, 4, out) != 4 ||
        !_xol_stringtab_emit(out, st.strings))
      goto late_error;
    od->strings_written = 1;
  }
  _xol_stringtab_free(st.strings);
  out->symbol_count = 0;
  return true;

// By this point free_state has run and outsyms is released, so the symbol table image and the
// strings are all that is left to free.
late_error:
  free(st.symtab_image);
  _xol_stringtab_free(st.strings);
  return false;

// May be reached from any stage before the state is freed. Pointers not yet set, or already
// released and cleared, are null and cost nothing to free.
error:
  free_state(&st, out);
  free(st.outsyms);
  free(st.symtab_image);
  if (st.strings)
    _xol_stringtab_free(st.strings);
  return false;
}

/* ------------------------------------------------------------------ */
/* Relocation link orders.                                             */

bool _xol_coff_reloc_link_order(xol *out, coff_final_link_state *state, asection *osec,
                                xol_link_order *order) {
  xol_link_context *info = state->link_context;
  // Only a relocatable link keeps relocations of its own, and only
  // against symbols.
  if (!state->output_relocs || order->kind != link_order_symbol_reloc) {
    _xol_error_handler(_("%pB: %pA: relocation link order not supported in this link"), out,
                       osec);
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  const xol_reloc_howto *howto = xol_reloc_type_lookup(out, order->u.reloc->code);
  if (!howto) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  // A COFF relocation record has no addend field, so a nonzero addend is stored in the section
  // contents at the relocated place. A zero addend needs no write.
  if (order->u.reloc->addend != 0) {
    unsigned size = xol_get_reloc_size(howto);
    unsigned char *buf = static_cast<unsigned char *>(xol_zmalloc(size ? size : 1));
    if (!buf)
      return false;
    xol_reloc_status rs = _xol_relocate_contents(howto, out, order->u.reloc->addend, buf);
    // Overflow is reported through the callback, and the truncated value is still written.
    if (rs == RS_OVERFLOW)
      info->callback_table->reloc_overflow(info, nullptr, order->u.reloc->target.name,
                                           howto->name, order->u.reloc->addend, nullptr,
                                           nullptr, 0);
    // The order's offset is in addressable units and is scaled to octets for the file. With 2
    // octets a byte, offset 8 becomes 16.
    bool ok = xol_set_section_contents(out, osec, buf,
                                       order->offset * xol_octets_per_byte(out, osec), size);
    free(buf);
    if (!ok)
      return false;
  }
  // The index is checked before it selects a table. Slot 0 and negative values do not belong to a
  // real output section.
  if (osec->format_index <= 0 ||
      static_cast<uint32_t>(osec->format_index) > out->section_count) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  output_reloc_table *t = &state->output_relocs[osec->format_index];
  // The count doubles as the next free slot and moves on only at the end, after the record is
  // complete.
  coff_internal_reloc *r = &t->relocs[osec->reloc_count];
  memset(r, 0, sizeof *r);
  t->entries[osec->reloc_count] = nullptr;
  r->address = osec->vma + order->offset;
  coff_link_entry *h = reinterpret_cast<coff_link_entry *>(xol_wrapped_link_hash_lookup(
      out, info, order->u.reloc->target.name, false, false, true));
  if (h) {
    // A symbol already written gives its index at once. Otherwise -2 forces it to be written
    // despite stripping, and the stored entry lets the final link fill in the index.
    if (h->output_index >= 0) {
      r->symbol_index = h->output_index;
    } else {
      h->output_index = -2;
      t->entries[osec->reloc_count] = h;
    }
  } else {
    // A name missing from the table is reported, and the record is still appended with symbol
    // index 0, so the count stays in step with the room reserved.
    info->callback_table->unattached_reloc(info, order->u.reloc->target.name, nullptr,
                                           nullptr, 0);
  }
  r->type = static_cast<uint16_t>(howto->type);
  osec->reloc_count++;
  return true;
}

/* ------------------------------------------------------------------ */
/* Image settings from the link editor.                                */

#include "xol-cofflink.h"

// Copies the link editor's settings into the optional header of a PE image. Call it before the
// final link, since relocation reads ImageBase from there to work out base-relocation addresses.
bool xol_pe_set_link_settings(xol *out, const xol_pe_link_settings *s) {
  // The tests run from general to specific: the format is known to be COFF before its private data
  // is read. Only targets whose names begin with "pei-" are accepted; other outputs give an error
  // and stay unchanged.
  if (!out || !s || !coff_family(out) || !out->backend_data || !coff_private(out)->is_pe ||
      strncmp(out->target->target_name, "pei-", 4) != 0) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  pe_private_data *pd = pe_data(out);
  pe_optional_header &oh = pd->optional_header;
  oh.ImageBase = s->image_base;
  oh.SectionAlignment = s->section_alignment;
  oh.FileAlignment = s->file_alignment;
  oh.Subsystem = s->subsystem;
  oh.DllCharacteristics = s->dll_characteristics;
  oh.MajorOSystemVersion = static_cast<int16_t>(s->major_os_version);
  oh.MinorOSystemVersion = static_cast<int16_t>(s->minor_os_version);
  oh.MajorSubsystemVersion = static_cast<int16_t>(s->major_subsystem_version);
  oh.MinorSubsystemVersion = static_cast<int16_t>(s->minor_subsystem_version);
  oh.SizeOfStackReserve = s->stack_reserve;
  oh.SizeOfStackCommit = s->stack_commit;
  oh.SizeOfHeapReserve = s->heap_reserve;
  oh.SizeOfHeapCommit = s->heap_commit;
  // The magic follows from the header size of the target: 240 bytes is the 64-bit PE32+ form,
  // marked 0x20b, and other sizes are marked 0x10b for PE32.
  oh.Magic = coff_backend(out)->optional_header_size == 240 ? 0x20b : 0x10b;
  pd->is_dll = s->is_dll ? 1 : 0;
  return true;
}
