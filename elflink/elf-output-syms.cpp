// The output symbols of an ELF final link: one writer names every symbol
// in the .strtab builder and appends it to the link's symbol buffer, which
// goes out once .strtab is final; the global entries come from two passes
// over the link table (the globals made local first), which also fill
// their .dynsym entries, .hash chains and .gnu.version entries.
#include <cstdlib>
#include <iterator>
#include <cstring>

#include "elf/elf-swap.h"
#include "elflink/elf-link-private.h"

using namespace elflink;

namespace {

// The name field of a buffered symbol without a name.
constexpr uint32_t kNoName = 0xffffffffu;

constexpr uint64_t kQueued = std::size(elf_final_link_state{}.queued_names);

// The name field of the .strtab entry INDEX the builder gave a name, in
// *NAME: false when the builder failed or the index does not fit.
bool name_field(size_t index, uint32_t *name) {
  if (index == static_cast<size_t>(-1))
    return false;
  // kNoName itself is refused as well: a symbol given that index would later read as nameless. The
  // largest index accepted is 0xfffffffe.
  if (index >= kNoName) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  *name = static_cast<uint32_t>(index);
  return true;
}

// Gives buffered symbol I the .strtab entry of its waiting name, if any.
bool name_queued_symbol(elf_final_link_state *fl, elf_link_hash_table *t, uint64_t i) {
  elf_final_link_state::queued_name &q = fl->queued_names[i % kQueued];
  if (!q.name)
    return true;
  // The slot is emptied before the builder is called, so a name is handed over once even when that
  // call fails. Hash and length were kept when the name was queued, which spares a second pass
  // over the string.
  const char *name = q.name;
  q.name = nullptr;
  return name_field(_xol_elf_strtab_add_sized(fl->strtab, name, q.hash, q.length, false),
                    &static_cast<symstrtab_entry *>(t->symbuf)[i].sym.name);
}

bool in_names(xol_hash_table *names, const char *name) {
  return names && name && xol_hash_lookup(names, name, false, false);
}

// Links .dynsym entry INDEX into its .hash chain: the bucket of hash value
// V takes the index, whose chain entry takes the bucket's former head.
bool chain_hash(xol *out, xol_link_context *info, asection *hash, uint64_t index, uint64_t v) {
  elf_link_hash_table *t = elf_link_table(info);
  // Without a table to fill there is nothing to link, which counts as success. The bucket count
  // must also be nonzero for the modulus below.
  if (!hash || !hash->contents || t->hash_bucket_count == 0)
    return true;
  uint64_t e = elf_section_private(hash)->header.entsize;
  if (e == 0)
    e = elf_class_sizes(out)->hash_entry_size;
  uint64_t nbuckets = t->hash_bucket_count;
  // The table is an array of words: two counts, then the buckets, then one chain word for each
  // symbol. With 3 buckets, V = 7 and INDEX = 5, the bucket is word 2 + 7 % 3 = 3 and the chain
  // entry is word 2 + 3 + 5 = 10.
  uint64_t bucket = 2 + v % nbuckets, chain = 2 + nbuckets + index;
  if (e != 1 && e != 2 && e != 4 && e != 8) {
    xol_assert("elflink", __LINE__);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  // The chain word lies behind every bucket, so this one test covers both accesses. In the example
  // above with 4-byte words, the section must hold at least 44 bytes.
  if ((chain + 1) * e > hash->size) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  const xol_target *tg = out->target;
  unsigned char *b = hash->contents + bucket * e, *c = hash->contents + chain * e;
  // The old head has to reach the chain entry before the bucket is overwritten, or the symbols
  // linked earlier would drop out of the chain. The newest symbol becomes the head.
  switch (e) {
    case 1: *c = *b; *b = static_cast<unsigned char>(index); break;
    case 2: tg->write_u16(tg->read_u16(b), c); tg->write_u16(index, b); break;
    case 4: tg->write_u32(tg->read_u32(b), c); tg->write_u32(index, b); break;
    default: tg->write_u64(tg->read_u64(b), c); tg->write_u64(index, b); break;
  }
  return true;
}

// Whether a symbol version is named in NAME: an '@' followed by more.
bool has_version(const char *name) {
  // The last '@' decides, so "f@V1" and "f@@V1" both carry a version while "f@" does not. NAME
  // must not be null.
  const char *at = strrchr(name, '@');
  return at && at[1] != '\0';
}

}  // namespace

extern "C" {

bool check_dynsym(xol *out, elf_host_sym *sym) {
  // An ELF symbol has 16 bits for its section index, and values from 0xff00 up are reserved there.
  // A real section numbered in that range cannot be told from a reserved one, and .dynsym entries
  // are written without an extended index to fall back on. The host's own reserved values lie
  // above the range and pass.
  if (sym->shndx >= SHN_LORESERVE && sym->shndx < SHN_HOST_LORESERVE) {
    _xol_error_handler(_("%pB: too many sections: %d (>= %d)"), out,
                       static_cast<int>(out->section_count), SHN_LORESERVE & 0xffff);
    xol_set_error(xol_error_nonrepresentable_section);
    return false;
  }
  return true;
}

// Returns 1 when the symbol was buffered and 0 on failure; any other value comes from the backend
// hook and means the symbol was left out without an error. Callers must tell the three apart. A
// queued NAME is kept by pointer, so its string must stay valid until the symbol is named, at the
// latest by elf_link_name_queued_symbols.
int elf_link_output_symstrtab(void *arg, const char *name, elf_host_sym *sym,
                              asection *input_sec, elf_link_entry *h) {
  elf_final_link_state *fl = static_cast<elf_final_link_state *>(arg);
  xol *out = fl->output;
  elf_link_hash_table *t = elf_link_table(fl->info);
  if (elf_private(out)->symtab_index == 0)
    xol_assert("elflink", __LINE__);
  const elf_backend_table *be = elf_backend(out);
  // The hook runs before anything is recorded, so what it changes in *SYM reaches the flags and
  // the buffered copy, and a symbol it drops leaves no trace in either.
  if (be->link_output_symbol_hook) {
    int r = be->link_output_symbol_hook(fl->info, name, sym, input_sec, h);
    if (r != 1)
      return r;
  }
  if (ELF_ST_TYPE(sym->info) == STT_GNU_IFUNC)
    elf_private(out)->has_ifunc_symbols = 1;
  if (ELF_ST_BIND(sym->info) == STB_GNU_UNIQUE)
    elf_private(out)->has_unique_symbols = 1;
  // A local's name waits for its .strtab entry while later symbols come:
  // its bucket is asked for now, the head of its chain half way.  A
  // global's name is the key of its link entry, whose hash serves and
  // whose bucket the walk over the entries asked for: it gets its entry at
  // once, after the names that wait.
  elf_final_link_state::queued_name q{nullptr, 0, SIZE_MAX};
  uint32_t name_index = kNoName;
  // A symbol of an excluded section is still buffered, but without a name, just like one whose
  // name is null or empty.
  if (name && *name && !(input_sec && (input_sec->flags & SF_EXCLUDE))) {
    // The pointers are compared, not the strings: only the entry's own key is known to match the
    // hash stored in the entry. The same entry under another name string takes the queue.
    if (h && name == elf_entry_name(h)) {
      // Emptying the queue first makes names enter the builder in symbol order, whichever of the
      // two ways they take.
      if (!elf_link_name_queued_symbols(fl) ||
          !name_field(_xol_elf_strtab_add_hashed(fl->strtab, name, h->root.root.hash, false),
                      &name_index))
        return 0;
    } else {
      q.name = name;
      q.hash = xol_hash_hash(name, &q.length);
      _xol_elf_strtab_prefetch(fl->strtab, q.hash, 0);
    }
  }
  uint64_t at = t->symbuf_count;
  // The ring is full when the new symbol would land in the slot of the oldest waiting one. Were it
  // 8 long, symbol 8 would need slot 0, so symbol 0 gets its name first.
  if (at >= fl->queued_from + kQueued) {
    if (!name_queued_symbol(fl, t, fl->queued_from))
      return 0;
    fl->queued_from++;
  }
  // The symbol half a ring back is still waiting here, so its slot has not been reused. The slot
  // has no name when that symbol is nameless or a global that was named at once.
  if (at >= fl->queued_from + kQueued / 2)
    if (const auto &half = fl->queued_names[(at - kQueued / 2) % kQueued]; half.name)
      _xol_elf_strtab_prefetch(fl->strtab, half.hash, 1);
  if (t->symbuf_count >= t->symbuf_capacity) {
    // Capacity goes 20, 40, 80 and so on. The result of realloc is held apart, so on failure the
    // table still owns the old buffer; on success the buffer may have moved, and pointers into it
    // must be taken anew.
    uint64_t capacity = t->symbuf_capacity ? 2 * t->symbuf_capacity : 20;
    void *grown = realloc(t->symbuf, capacity * sizeof(symstrtab_entry));
    if (!grown) {
      xol_set_error(xol_error_no_memory);
      return 0;
    }
    t->symbuf = grown;
    t->symbuf_capacity = capacity;
  }
  symstrtab_entry *e = static_cast<symstrtab_entry *>(t->symbuf) + t->symbuf_count;
  e->sym = *sym;
  // The field holds a builder index for now, not an offset: offsets are known only once .strtab is
  // final, and elf_link_swap_symbols_out translates them then.
  e->sym.name = name_index;
  // Nameless symbols and globals take a slot too, an empty one, which keeps the slot number a
  // plain function of the symbol's position.
  fl->queued_names[at % kQueued] = q;
  e->dest_index = t->symbuf_count;
  // While symbols are gathered, out_shndx serves only as a flag that an extended index table is
  // wanted. The slot in it follows the output's running symbol count, so it must be read before
  // the count goes up.
  e->shndx_index = fl->out_shndx ? out->symbol_count : 0;
  out->symbol_count++;
  t->symbuf_count++;
  return 1;
}

// Must run before .strtab is made final and the symbols are swapped out: a local still waiting
// holds kNoName and would be written without a name. On failure queued_from stays at the symbol
// that failed.
bool elf_link_name_queued_symbols(elf_final_link_state *fl) {
  elf_link_hash_table *t = elf_link_table(fl->info);
  for (; fl->queued_from < t->symbuf_count; fl->queued_from++)
    if (!name_queued_symbol(fl, t, fl->queued_from))
      return false;
  return true;
}

bool elf_link_swap_symbols_out(elf_final_link_state *fl) {
  xol *out = fl->output;
  elf_link_hash_table *t = elf_link_table(fl->info);
  if (t->symbuf_count == 0)
    return true;
  elf_private_data *td = elf_private(out);
  if (td->symtab_index == 0)
    xol_assert("elflink", __LINE__);
  const elf_class_size_info *si = elf_class_sizes(out);
  uint64_t bytes = t->symbuf_count * si->sym_entry_size;
  unsigned char *buf = static_cast<unsigned char *>(xol_malloc(bytes));
  if (!buf)
    return false;
  // The flag is replaced by the real table here: zeroed, 4 bytes for each output symbol. It stays
  // in FL after the return.
  if (fl->out_shndx) {
    fl->out_shndx = static_cast<unsigned char *>(xol_zmalloc(4 * out->symbol_count));
    if (!fl->out_shndx) {
      free(buf);
      return false;
    }
  }
  symstrtab_entry *entries = static_cast<symstrtab_entry *>(t->symbuf);
  const xol_elf::symbol_writer writer(out, si);
  for (uint64_t i = 0; i < t->symbuf_count; i++) {
    symstrtab_entry &e = entries[i];
    elf_host_sym sym = e.sym;
    // Offset 0 of an ELF string table is the empty string, which is what a nameless symbol must
    // point at.
    sym.name = e.sym.name == kNoName
                   ? 0
                   : static_cast<uint32_t>(_xol_elf_strtab_offset(fl->strtab, e.sym.name));
    writer.put(&sym, buf + e.dest_index * si->sym_entry_size,
               fl->out_shndx ? fl->out_shndx + 4 * e.shndx_index : nullptr);
  }
  if (fl->info->callback_table && fl->info->callback_table->string_table_hook)
    fl->info->callback_table->string_table_hook(buf, t->symbuf_count, fl->strtab);
  elf_host_shdr &symtab = td->symbol_table_header;
  // The header's size doubles as the write position, so symbols go behind those already in the
  // file. With offset 0x1000 and size 48, the bytes land at 0x1030. The size grows only after a
  // complete write.
  bool ok = xol_seek(out, static_cast<xol_file_ptr>(symtab.offset + symtab.size), SEEK_SET) == 0 &&
            xol_bwrite(buf, bytes, out) == static_cast<int64_t>(bytes);
  if (ok)
    symtab.size += bytes;
  free(buf);
  // The buffer is given up even when the write failed, so a failed call cannot be repeated with
  // the same symbols.
  free(t->symbuf);
  t->symbuf = nullptr;
  t->symbuf_count = t->symbuf_capacity = 0;
  return ok;
}

// Settled once for the link, so that elf_link_output_extsym looks at the owner of each
// definition's section only when some plugin file takes part.
void elf_link_note_plugin_inputs(elf_final_link_state *fl) {
  xol_link_context *info = fl->info;
  const xol *dyn = elf_link_table(info)->dynamic_owner;
  bool any = (fl->output->file_flags & XF_PLUGIN) || (dyn && (dyn->file_flags & XF_PLUGIN));
  for (const xol *in = info->first_input; in && !any; in = static_cast<const xol *>(in->link_next))
    any = (in->file_flags & XF_PLUGIN) != 0;
  fl->plugin_inputs = any;
}

// Handles one entry of the link table in one pass. True covers entries skipped as well as written;
// each false return has set pass->failed first. The steps build on each other: strip decision,
// section and value, binding, backend finish, .dynsym, and last .symtab.
bool elf_link_output_extsym(elf_link_entry *h, void *data) {
  extsym_pass *pass = static_cast<extsym_pass *>(data);
  elf_final_link_state *fl = pass->state;
  xol *out = fl->output;
  xol_link_context *info = fl->info;
  elf_link_hash_table *t = elf_link_table(info);
  const elf_backend_table *be = elf_backend(out);

  // A warning entry only wraps the real one, so all that follows works on the entry behind it.
  if (h->root.kind == link_hash_warning) {
    h = reinterpret_cast<elf_link_entry *>(h->root.u.i.link);
    if (!h || h->root.kind == link_hash_new)
      return true;
  }
  // ELF wants all local symbols ahead of the globals in .symtab, hence two passes: each entry is
  // taken in the one that matches its made_local flag and skipped in the other.
  if (pass->local_pass != (h->made_local != 0))
    return true;

  // Undefined symbols that only shared libraries reference.
  // A library loaded for another's needs may meet the reference through
  // its base version.
  if (h->root.kind == link_hash_undefined &&
      !(be->undefined_symbol_ok && be->undefined_symbol_ok(h)) && h->referenced_dynamic_strong &&
      (!h->referenced_regular || info->gc_sections) &&
      !elf_link_check_versioned_symbol(info, be, h) && info->unresolved_in_shared_libs != 1 &&
      info->callback_table && info->callback_table->undefined_symbol) {
    xol *owner = h->referenced_regular ? nullptr : h->root.u.undef.owner;
    info->callback_table->undefined_symbol(
        info, elf_entry_name(h), owner, nullptr, 0,
        info->unresolved_in_shared_libs == 2 && !info->unresolved_as_warnings);
  }
  if (h->output_symbol_index == -3 && h->root.kind == link_hash_undefined)
    return true;

  // A symbol made local in an executable that a library still refers to.
  if (xol_link_executable(info) && h->made_local && h->referenced_dynamic && h->defined_regular &&
      !h->dynamic_def_seen && h->referenced_dynamic_strong &&
      !elf_link_check_versioned_symbol(info, be, h)) {
    // Only names the file for the message: the owner of the defining section, or the output when
    // the definition is absolute or cannot be found.
    elf_link_entry *def = elf_follow_link(h);
    xol *where = def && elf_entry_is_defined(def) && !xol_is_abs_section(def->root.u.def.section)
                     ? def->root.u.def.section->owner
                     : out;
    const char *fmt;
    switch (elf_entry_visibility(h)) {
      case STV_INTERNAL: fmt = _("%pB: internal symbol `%s' in %pB is referenced by DSO"); break;
      case STV_HIDDEN: fmt = _("%pB: hidden symbol `%s' in %pB is referenced by DSO"); break;
      default: fmt = _("%pB: local symbol `%s' in %pB is referenced by DSO"); break;
    }
    _xol_error_handler(fmt, out, elf_entry_name(h), where);
    xol_set_error(xol_error_bad_value);
    pass->failed = true;
    return false;
  }

  bool strip;
  // The order of the tests matters: an output_symbol_index of -2 demands the symbol and overrides
  // every strip rule below.
  if (h->output_symbol_index == -2) {
    strip = false;
  } else if ((h->defined_dynamic || h->referenced_dynamic || h->root.kind == link_hash_new) &&
             !h->defined_regular && !h->referenced_regular) {
    strip = true;
  } else if (info->strip_mode == 3) {
    strip = true;
  } else if (info->strip_mode == 2 && !in_names(info->keep_names, elf_entry_name(h))) {
    strip = true;
  } else if (elf_entry_is_defined(h) &&
             ((info->strip_discarded && discarded_section(h->root.u.def.section)) ||
              (fl->plugin_inputs && !(h->root.u.def.section->flags & SF_LINKER_CREATED) &&
               h->root.u.def.section->owner &&
               (h->root.u.def.section->owner->file_flags & XF_PLUGIN)))) {
    strip = true;
  } else if (elf_entry_is_undefined(h) && h->root.kind != link_hash_new &&
             h->root.u.undef.owner && (h->root.u.undef.owner->file_flags & XF_PLUGIN)) {
    strip = true;
  } else {
    strip = false;
  }
  // A stripped symbol may still need work: a .dynsym entry, or the backend's finish for an
  // indirect function or a symbol made local. Such entries go on, and STRIP is tested again just
  // before .symtab.
  if (strip && h->dynamic_symbol_index == -1 && h->elf_type != STT_GNU_IFUNC && !h->made_local)
    return true;

  elf_host_sym sym{};
  sym.size = h->symbol_size;
  sym.other = h->elf_other;
  asection *input_sec = nullptr;
  switch (h->root.kind) {
    case link_hash_new:
      // An entry only looked up, never defined or referenced by an input.
      return true;
    case link_hash_warning:
      xol_assert("elflink", __LINE__);
      pass->failed = true;
      return false;
    case link_hash_undefined:
    case link_hash_weak_undefined:
      input_sec = xol_und_section_ptr;
      sym.shndx = SHN_UNDEF;
      break;
    case link_hash_defined:
    case link_hash_weak_defined: {
      input_sec = h->root.u.def.section;
      // A symbol the link editor defines in an output section names it.
      asection *osec = input_sec->out_section ? input_sec->out_section
                       : input_sec->owner == out ? input_sec
                                                 : nullptr;
      if (osec) {
        // Symbols of one output section mostly come in runs.
        if (osec != pass->last_osec) {
          int shndx = _xol_elf_section_from_xol_section(out, osec);
          if (static_cast<uint32_t>(shndx) == SHN_HOST_BAD) {
            _xol_error_handler(_("%pB: could not find output section %pA for input section %pA"),
                               out, osec, input_sec);
            xol_set_error(xol_error_nonrepresentable_section);
            pass->failed = true;
            return false;
          }
          // The cache is set only after a successful lookup, so a failed one is never reused.
          pass->last_osec = osec;
          pass->last_shndx = static_cast<uint32_t>(shndx);
        }
        sym.shndx = pass->last_shndx;
        // A value already relative to the output section gets no input offset. Otherwise value
        // 0x10 in an input placed at 0x200 gives 0x210, which a relocatable output keeps; a final
        // link adds the section address, say 0x401000, for 0x401210. Thread-local symbols are then
        // counted from the start of the TLS section.
        sym.value = h->root.u.def.value + (osec == input_sec ? 0 : input_sec->out_offset);
        if (!xol_link_relocatable(info)) {
          sym.value += osec->vma;
          if (h->elf_type == STT_TLS && t->tls_section)
            sym.value -= t->tls_section->vma;
        }
      } else {
        if (input_sec->owner && !(input_sec->owner->file_flags & XF_DYNAMIC))
          xol_assert("elflink", __LINE__);
        // A definition whose section has no place in the output, as one in a shared library, is
        // written as a reference.
        sym.shndx = SHN_UNDEF;
        input_sec = xol_und_section_ptr;
      }
      break;
    }
    case link_hash_common:
      input_sec = h->root.u.c.p->section;
      sym.shndx = be->common_section_index ? be->common_section_index(input_sec) : SHN_HOST_COMMON;
      // ELF keeps the alignment of a common symbol in its value: power 3 gives 8. Its size is in
      // the size field as usual.
      sym.value = uint64_t(1) << h->root.u.c.p->alignment_power;
      break;
    case link_hash_indirect:
      // The versioned name it stands for is written instead.
      return true;
  }

  uint8_t type = h->elf_type;
  if (type == STT_OBJECT || type == STT_COMMON) {
    bool convert = false;
    if (h->root.kind == link_hash_common)
      convert = true;
    else if (elf_entry_is_defined(h)) {
      // The backend judges by the section index set above, so this has to follow the switch. A
      // definition it does not call common is written as STT_OBJECT even if its entry says
      // STT_COMMON.
      if (be->common_definition && be->common_definition(&sym))
        convert = true;
      else
        type = STT_OBJECT;
    }
    if (convert && xol_link_relocatable(info)) {
      if (info->common_type_mode == 1)
        type = STT_COMMON;
      else if (info->common_type_mode == 2)
        type = STT_OBJECT;
    }
  }
  uint8_t bind;
  if (h->made_local) {
    bind = STB_LOCAL;
    // The low two bits of the field are the visibility; the rest is kept, so 0x62 becomes 0x60.
    // The check for undefined symbols with a visibility therefore passes over these.
    sym.other &= ~3u;
  } else if (h->unique_binding && h->defined_regular) {
    bind = STB_GNU_UNIQUE;
  } else if (h->root.kind == link_hash_weak_defined || h->root.kind == link_hash_weak_undefined) {
    bind = STB_WEAK;
  } else {
    bind = STB_GLOBAL;
  }
  sym.info = ELF_ST_INFO(bind, type);
  sym.target_internal = h->target_private;

  // An indirect function defined here is finished in a static link too.
  if (((h->elf_type == STT_GNU_IFUNC && h->defined_regular && !xol_link_relocatable(info)) ||
       (t->dynamic_sections_made && (h->dynamic_symbol_index != -1 || h->made_local) &&
        (!h->made_local ||
         (xol_link_pic(info) && (elf_entry_visibility(h) == STV_DEFAULT ||
                                 h->root.kind != link_hash_weak_undefined))))) &&
      be->finish_dynamic_symbol && !be->finish_dynamic_symbol(out, info, h, &sym)) {
    pass->failed = true;
    return false;
  }

  // Comes after the backend's finish, which may have changed SYM. An undefined symbol is weak only
  // if no regular object refers to it strongly, and a reference to an indirect function is an
  // ordinary function reference.
  if (sym.shndx == SHN_UNDEF && h->referenced_regular &&
      (ELF_ST_BIND(sym.info) == STB_GLOBAL || ELF_ST_BIND(sym.info) == STB_WEAK)) {
    uint8_t ty = ELF_ST_TYPE(sym.info);
    if (ty == STT_GNU_IFUNC)
      ty = STT_FUNC;
    sym.info = ELF_ST_INFO(h->referenced_regular_strong ? STB_GLOBAL : STB_WEAK, ty);
  }
  if (sym.shndx == SHN_UNDEF && !h->defined_regular && h->defined_dynamic)
    sym.size = 0;

  // The visibility is the symbol's: a local one has none.
  if (!xol_link_relocatable(info) && h->root.kind == link_hash_undefined && !h->defined_regular &&
      ELF_ST_VISIBILITY(sym.other) != STV_DEFAULT && ELF_ST_BIND(sym.info) != STB_WEAK) {
    const char *fmt;
    switch (ELF_ST_VISIBILITY(sym.other)) {
      case STV_PROTECTED: fmt = _("%pB: protected symbol `%s' isn't defined"); break;
      case STV_INTERNAL: fmt = _("%pB: internal symbol `%s' isn't defined"); break;
      default: fmt = _("%pB: hidden symbol `%s' isn't defined"); break;
    }
    _xol_error_handler(fmt, out, elf_entry_name(h));
    xol_set_error(xol_error_bad_value);
    pass->failed = true;
    return false;
  }

  asection *dynsym = t->dynsym_section;
  if (h->dynamic_symbol_index != -1 && t->dynamic_sections_made && dynsym && dynsym->contents &&
      !discarded_section(dynsym)) {
    if (!h->version_info && !(xol_link_executable(info) && h->defined_regular &&
                              !h->referenced_dynamic) &&
        has_version(elf_entry_name(h))) {
      _xol_error_handler(_("%pB: no symbol version section for versioned symbol `%s'"), out,
                         elf_entry_name(h));
      pass->failed = true;
      return false;
    }
    const elf_class_size_info *si = elf_class_sizes(out);
    // A copy, because the name is an offset into .dynstr here while SYM goes on to .symtab with a
    // .strtab name.
    elf_host_sym dsym = sym;
    dsym.name = static_cast<uint32_t>(h->dynstr_offset);
    if (!check_dynsym(out, &dsym)) {
      pass->failed = true;
      return false;
    }
    uint64_t index = static_cast<uint64_t>(h->dynamic_symbol_index);
    // Index 3 with 24-byte entries needs 96 bytes of section.
    if ((index + 1) * si->sym_entry_size > dynsym->size) {
      xol_set_error(xol_error_bad_value);
      pass->failed = true;
      return false;
    }
    si->swap_symbol_out(out, &dsym, dynsym->contents + index * si->sym_entry_size, nullptr);
    if (!chain_hash(out, info, fl->hash_section, index, h->alias_or_hash.hash)) {
      pass->failed = true;
      return false;
    }
    asection *versym = fl->versym_section;
    if (versym && versym->contents && 2 * (index + 1) <= versym->size) {
      // Version entries are 2 bytes each under the same index as .dynsym: index 3 fills bytes 6
      // and 7.
      uint16_t v = version_index(info, h);
      _xol_elf_swap_versym_out(out, &v, versym->contents + 2 * index);
    }
  }

  if (h->dynamic_symbol_index == -1 && input_sec == xol_und_section_ptr &&
      h->output_symbol_index != -2 && !xol_link_relocatable(info) &&
      !(h->gc_marked && ELF_ST_BIND(sym.info) == STB_GLOBAL))
    return true;
  // The .dynsym part is done by now, so a stripped symbol can stop here without losing its dynamic
  // entry.
  if (strip || (input_sec && (input_sec->flags & SF_EXCLUDE)))
    return true;

  // Locals that follow an STT_FILE symbol count as that file's. A nameless one ahead of the first
  // global made local keeps these from being credited to the last input file.
  if (pass->local_pass && fl->file_symbol_count && !pass->file_symbol_written) {
    elf_host_sym fsym{};
    fsym.info = ELF_ST_INFO(STB_LOCAL, STT_FILE);
    fsym.shndx = SHN_HOST_ABS;
    if (!elf_link_output_symstrtab(fl, nullptr, &fsym, xol_und_section_ptr, nullptr)) {
      pass->failed = true;
      return false;
    }
    pass->file_symbol_written = true;
  }

  // Read after the file symbol, which takes an index of its own, and before the call, which raises
  // the count. With 40 symbols so far, this one gets index 40. elf_link_adjust_relocs later writes
  // that index into relocations and refuses a negative one.
  int64_t index = static_cast<int64_t>(out->symbol_count);
  int r = elf_link_output_symstrtab(fl, elf_entry_name(h), &sym, input_sec, h);
  if (r == 0) {
    pass->failed = true;
    return false;
  }
  // Any other result means the backend hook dropped the symbol. The entry then keeps its old
  // index, which must not be -2, since such a symbol has to be in the output.
  if (r == 1)
    h->output_symbol_index = index;
  else if (h->output_symbol_index == -2)
    xol_assert("elflink", __LINE__);
  return true;
}

}  // extern "C"
