// Sizing the dynamic sections of an ELF link, once every input is added and
// before the output sections are laid out: which symbols are exported, the
// final flags of each symbol and the back end's placement of the symbols a
// shared library defines (copy relocations, PLT entries), the stack segment,
// and most .dynamic entries, in their order.  Also the copy slot of a
// copied symbol, the TLS segment and the stack size.
#include <algorithm>
#include <cstring>

#include "elflink/elf-eh-frame.h"
#include "elflink/elf-link-private.h"

using namespace elflink;

namespace {

constexpr uint64_t DF_SYMBOLIC = 0x2, DF_BIND_NOW = 0x8, DF_STATIC_TLS = 0x10;
constexpr uint64_t DF_1_NODELETE = 0x8, DF_1_INITFIRST = 0x20, DF_1_NOOPEN = 0x40;

void hide(xol_link_context *info, elf_link_entry *h, bool force_local) {
  const elf_backend_table *be = elf_backend(info->output_file);
  if (be->hide_symbol)
    be->hide_symbol(info, h, force_local);
  else
    _xol_elf_link_hash_hide_symbol(info, h, force_local);
}

// The strong definition of weak alias H: the first of its alias circle
// that is no weak alias (null for a broken circle).
elf_link_entry *strong_definition(elf_link_entry *h) {
  elf_link_entry *d = h;
  for (unsigned n = 0; d && d->weak_alias_flag; n++) {
    d = d->alias_or_hash.alias;
    if (d == h || n > (1u << 20))
      return nullptr;
  }
  return d;
}

elf_link_entry *follow(elf_link_entry *h) {
  for (unsigned n = 0; h && (h->root.kind == link_hash_indirect ||
                             h->root.kind == link_hash_warning) && n < (1u << 20); n++)
    h = reinterpret_cast<elf_link_entry *>(h->root.u.i.link);
  return h;
}

bool is_elf_owner(const asection *s) { return s && s->owner && xol_is_elf(s->owner); }

bool traverse(xol_link_context *info, bool (*step)(elf_link_entry *, elf_sizing_state *)) {
  elf_sizing_state st{info, false};
  struct walk {
    bool (*step)(elf_link_entry *, elf_sizing_state *);
    elf_sizing_state *st;
  } w{step, &st};
  xol_link_hash_traverse(
      info->link_table,
      [](xol_link_entry *e, void *data) {
        walk *w = static_cast<walk *>(data);
        return w->step(reinterpret_cast<elf_link_entry *>(e), w->st);
      },
      &w);
  return !st.failed;
}

bool add(xol_link_context *info, uint64_t tag, uint64_t value) {
  return _xol_elf_add_dynamic_entry(info, tag, value);
}

// A string of .dynamic: NAME goes to .dynstr and TAG takes its index.
bool add_string(xol_link_context *info, uint64_t tag, const char *name) {
  size_t idx = dynstr_add(info, name);
  return idx != static_cast<size_t>(-1) && add(info, tag, idx);
}

// An output section NAME that received input.
bool output_has_input(xol *out, const char *name) {
  asection *o = xol_get_section_by_name(out, name);
  if (o)
    return o->size != 0 || o->order_head != nullptr;
  return false;
}

// Before the output sections exist (the link editor lays them out after
// this pass), an input section of NAME or NAME.* that stays in the link.
bool input_section_exists(xol_link_context *info, const char *name) {
  size_t n = strlen(name);
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (in->format != xol_object || !xol_is_elf(in) || elf_is_dynamic_input(in))
      continue;
    // The names lie apart from the records: each is fetched a few
    // sections before it is read.
    constexpr int ahead = 8;
    const asection *next_name = in->first_section;
    for (int k = 0; k < ahead && next_name; k++, next_name = next_name->next)
      __builtin_prefetch(next_name->name);
    for (asection *s = in->first_section; s; s = s->next) {
      if (next_name) {
        __builtin_prefetch(next_name->name);
        next_name = next_name->next;
        // The records of one input mostly follow one another at one
        // stride: the one that many further on is fetched by that guess.
        if (next_name)
          __builtin_prefetch(
              reinterpret_cast<const void *>(_xol_section_guess_ahead(s, next_name, 1)));
      }
      // (The first two bytes tell most names apart without a call.)
      if (s->name[0] == name[0] && s->name[0] && s->name[1] == name[1] &&
          strncmp(s->name, name, n) == 0 && (s->name[n] == 0 || s->name[n] == '.') &&
          s->size != 0 && !discarded_section(s))
        return true;
    }
  }
  return false;
}

bool array_has_input(xol *out, xol_link_context *info, const char *name) {
  return output_has_input(out, name) || input_section_exists(info, name);
}

bool first_section_just_symbols(const xol *in) {
  return in->first_section && in->first_section->info_kind == SEC_INFO_JUST_SYMS;
}

// A .preinit_array in a shared object or relocatable output: every ELF
// input that brings one is told, then the link fails.
bool check_preinit_array(xol_link_context *info) {
  if (xol_link_executable(info))
    return true;
  bool bad = false;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!xol_is_elf(in) || first_section_just_symbols(in))
      continue;
    for (asection *s = in->first_section; s; s = s->next) {
      elf_private_section_data *esd = elf_section_private(s);
      if (esd && esd->header.type == SHT_PREINIT_ARRAY) {
        _xol_error_handler(_("%pB: .preinit_array section is not allowed in DSO"), in);
        bad = true;
        break;
      }
    }
  }
  if (!bad)
    return true;
  xol_set_error(xol_error_nonrepresentable_section);
  return false;
}

// The permissions of PT_GNU_STACK (0 for no segment).
void set_stack_flags(xol *out, xol_link_context *info) {
  elf_output_data *od = elf_private(out) ? elf_private(out)->output_part : nullptr;
  if (!od)
    return;
  if (info->executable_stack) {
    od->stack_flags = PF_R | PF_W | PF_X;
    return;
  }
  if (info->non_executable_stack) {
    od->stack_flags = PF_R | PF_W;
    return;
  }
  const elf_backend_table *be = elf_backend(out);
  asection *note = nullptr;
  bool exec = false;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if ((in->file_flags & (XF_DYNAMIC | XF_EXECUTABLE | XF_PLUGIN | XF_LINKER_CREATED)) ||
        !in->first_section || first_section_just_symbols(in))
      continue;
    asection *s = xol_get_section_by_name(in, ".note.GNU-stack");
    if (s) {
      note = s;
      if (s->flags & SF_CODE)
        exec = true;
    } else if (elf_backend_flag(be, EBF_DEFAULT_EXEC_STACK)) {
      exec = true;
    }
  }
  if (note) {
    od->stack_flags = PF_R | PF_W | (exec ? PF_X : 0);
    if (xol_link_relocatable(info) && exec && note->out_section &&
        !xol_is_abs_section(note->out_section))
      note->out_section->flags |= SF_CODE;
  } else if (info->stack_size > 0) {
    od->stack_flags = PF_R | PF_W | (exec ? PF_X : 0);
  }
}

/* A step of the link editor's, run here before the sizing: the common
   symbols are placed.  */

// Places the common symbols in a .bss section of the dynamic owner, the
// large-model ones in their input's large common section.
bool allocate_commons(xol_link_context *info) {
  elf_link_hash_table *t = elf_link_table(info);
  elf_link_private *p = private_of(t);
  // The common entries in the order of a walk of every entry: only
  // entries the inputs' symbols made common can be.
  std::vector<elf_link_entry *> commons;
  auto common = [](const elf_link_entry *h) { return h->root.kind == link_hash_common; };
  if (!listed_entries_in_walk_order(t, p->commons_made, common, commons))
    xol_link_hash_traverse(
        &t->root,
        [](xol_link_entry *e, void *data) {
          if (e->kind == link_hash_common)
            static_cast<std::vector<elf_link_entry *> *>(data)->push_back(
                reinterpret_cast<elf_link_entry *>(e));
          return true;
        },
        &commons);
  if (commons.empty())
    return true;
  xol *owner = dynamic_owner(info);
  if (!owner)
    return false;
  // Largest alignment first keeps the padding small and the order stable.
  std::stable_sort(commons.begin(), commons.end(), [](elf_link_entry *a, elf_link_entry *b) {
    return a->root.u.c.p->alignment_power > b->root.u.c.p->alignment_power;
  });
  for (elf_link_entry *h : commons) {
    unsigned power = h->root.u.c.p->alignment_power;
    uint64_t size = h->root.u.c.size;
    // A large-model common stays in its input's large common section,
    // which goes to .lbss.
    asection *in = h->root.u.c.p->section;
    asection *s = in;
    if (!in || !in->owner || !elf_section_private(in) ||
        !(elf_section_private(in)->header.flags & SHF_X86_64_LARGE)) {
      if (!p->common_section) {
        p->common_section =
            xol_make_section_anyway_with_flags(owner, ".bss", SF_ALLOC | SF_LINKER_CREATED);
        if (!p->common_section)
          return false;
        elf_section_private(p->common_section)->header.type = SHT_NOBITS;
      }
      s = p->common_section;
    }
    s->size = align_up(s->size, uint64_t(1) << power);
    if (s->align_power < power)
      s->align_power = power;
    h->root.kind = link_hash_defined;
    h->root.u.def.section = s;
    h->root.u.def.value = s->size;
    h->defined_regular = 1;
    h->symbol_size = size;
    s->size += size;
  }
  return true;
}

}  // namespace

extern "C" {

bool xol_elf_size_dynamic_sections(xol *out, const char *soname, const char *rpath,
                                   const char *filter_shlib, const char *audit,
                                   const char *depaudit, const char *const *auxiliary_filters,
                                   xol_link_context *info, asection **sinterp) {
  if (sinterp)
    *sinterp = nullptr;
  if (!is_elf_link_table(info->link_table))
    return true;
  elf_link_hash_table *t = elf_link_table(info);
  const elf_backend_table *be = elf_backend(out);
  if (!xol_link_relocatable(info) && !allocate_commons(info))
    return false;

  if (t->dynamic_owner && t->dynamic_sections_made) {
    if ((info->export_all_dynamic || (xol_link_executable(info) && info->dynamic_list_active)) &&
        !traverse(info, _xol_elf_export_symbol))
      return false;
    if (soname && !add_string(info, DT_SONAME, soname))
      return false;
    // The symbols' versions, and the version definitions.
    if (!assign_symbol_versions(out, info) || !build_version_definitions(out, info, soname))
      return false;
  }
  // Symbols of the sections garbage collection removed leave the link.
  if (info->gc_sections && elf_backend_flag(be, EBF_GC_CAPABLE)) {
    elf_gc_sweep_symbol_info sweep{info, be->hide_symbol ? be->hide_symbol
                                                         : _xol_elf_link_hash_hide_symbol};
    xol_link_hash_traverse(
        &t->root,
        [](xol_link_entry *e, void *data) {
          return elf_gc_sweep_symbol(reinterpret_cast<elf_link_entry *>(e), data);
        },
        &sweep);
  }
  // The versions needed from the shared libraries.
  if (t->dynamic_owner && t->dynamic_sections_made && !build_version_references(out, info))
    return false;

  // From here on new entries start without GOT or PLT use.
  t->got_initial = t->got_offset_initial;
  t->plt_initial = t->plt_offset_initial;

  if (xol_link_relocatable(info) && !_xol_elf_size_group_sections(info))
    return false;
  if (be->always_size_sections && !be->always_size_sections(out, info))
    return false;
  set_stack_flags(out, info);

  if (!t->dynamic_owner)
    return _xol_elf_maybe_strip_eh_frame_hdr(info);

  if (t->dynamic_sections_made) {
    asection *interp = xol_get_linker_section(t->dynamic_owner, ".interp");
    if (!interp && xol_link_executable(info) && !info->no_interpreter)
      xol_assert("elflink", 6961);
    if (sinterp)
      *sinterp = interp;
    if (info->bind_symbolic) {
      if (!add(info, DT_SYMBOLIC, 0))
        return false;
      info->dt_flags_value |= DF_SYMBOLIC;
    }
    if (rpath && !add_string(info, info->runpath_tags ? DT_RUNPATH : DT_RPATH, rpath))
      return false;
    if (filter_shlib && !add_string(info, DT_FILTER, filter_shlib))
      return false;
    if (auxiliary_filters)
      for (const char *const *a = auxiliary_filters; *a; a++)
        if (!add_string(info, DT_AUXILIARY, *a))
          return false;
    if (audit && !add_string(info, DT_AUDIT, audit))
      return false;
    if (depaudit && !add_string(info, DT_DEPAUDIT, depaudit))
      return false;

    if (!traverse(info, _xol_elf_adjust_dynamic_symbol))
      return false;

    auto regular = [&](const char *name) {
      if (!name)
        return false;
      elf_link_entry *h = reinterpret_cast<elf_link_entry *>(
          xol_link_hash_lookup(info->link_table, name, false, false, false));
      return h && (h->referenced_regular || h->defined_regular);
    };
    if (regular(info->init_function_name) && !add(info, DT_INIT, 0))
      return false;
    if (regular(info->fini_function_name) && !add(info, DT_FINI, 0))
      return false;
    if (array_has_input(out, info, ".preinit_array")) {
      if (!check_preinit_array(info))
        return false;
      if (!add(info, DT_PREINIT_ARRAY, 0) || !add(info, DT_PREINIT_ARRAYSZ, 0))
        return false;
    }
    if (array_has_input(out, info, ".init_array") &&
        (!add(info, DT_INIT_ARRAY, 0) || !add(info, DT_INIT_ARRAYSZ, 0)))
      return false;
    if (array_has_input(out, info, ".fini_array") &&
        (!add(info, DT_FINI_ARRAY, 0) || !add(info, DT_FINI_ARRAYSZ, 0)))
      return false;

    asection *dynstr = xol_get_linker_section(t->dynamic_owner, ".dynstr");
    if (dynstr && !(dynstr->out_section && xol_is_abs_section(dynstr->out_section))) {
      const elf_backend_table *obe = elf_backend(t->dynamic_owner);
      uint64_t strsize = t->dynstr_builder ? _xol_elf_strtab_size(t->dynstr_builder) : 1;
      if ((info->emit_sysv_hash && !add(info, DT_HASH, 0)) ||
          (info->emit_gnu_hash_section && !obe->hashed_symbol_note && !add(info, DT_GNU_HASH, 0)) ||
          !add(info, DT_STRTAB, 0) || !add(info, DT_SYMTAB, 0) || !add(info, DT_STRSZ, strsize) ||
          !add(info, DT_SYMENT, elf_class_sizes(out)->sym_entry_size))
        return false;
    }
  }

  if (!_xol_elf_maybe_strip_eh_frame_hdr(info))
    return false;
  if (be->size_dynamic_sections && !be->size_dynamic_sections(out, info))
    return false;

  if (t->dynamic_sections_made) {
    elf_private_data *td = elf_private(out);
    uint32_t defs = td->version_definition_count, refs = td->version_reference_count;
    if (defs && (!add(info, DT_VERDEF, 0) || !add(info, DT_VERDEFNUM, defs)))
      return false;
    if (info->runpath_tags) {
      if (info->dt_flags_value && !add(info, DT_FLAGS, info->dt_flags_value))
        return false;
    } else if (info->dt_flags_value & DF_STATIC_TLS) {
      if (!add(info, DT_FLAGS, info->dt_flags_value))
        return false;
    } else if ((info->dt_flags_value & DF_BIND_NOW) && !add(info, DT_BIND_NOW, 0)) {
      return false;
    }
    if (info->dt_flags_1_value) {
      if (xol_link_executable(info))
        info->dt_flags_1_value &= ~(DF_1_NODELETE | DF_1_INITFIRST | DF_1_NOOPEN);
      if (!add(info, DT_FLAGS_1, info->dt_flags_1_value))
        return false;
    }
    if (refs && (!add(info, DT_VERNEED, 0) || !add(info, DT_VERNEEDNUM, refs)))
      return false;
    asection *versym = xol_get_linker_section(t->dynamic_owner, ".gnu.version");
    if (versym && ((defs == 0 && refs == 0) ||
                   _xol_elf_link_renumber_dynsyms(out, info, nullptr) < 2))
      versym->flags |= SF_EXCLUDE;
  }
  return true;
}

bool xol_elf_stack_segment_size(xol *out, xol_link_context *info, const char *legacy_symbol,
                                xol_vma default_size) {
  elf_link_entry *h = nullptr;
  if (legacy_symbol && is_elf_link_table(info->link_table)) {
    h = reinterpret_cast<elf_link_entry *>(
        xol_link_hash_lookup(info->link_table, legacy_symbol, false, false, false));
    if (h && elf_entry_is_defined(h) && h->defined_regular &&
        (h->elf_type == STT_NOTYPE || h->elf_type == STT_OBJECT)) {
      h->elf_type = STT_OBJECT;
      if (info->stack_size)
        _xol_error_handler(_("%pB: stack size specified and %s set"), out, legacy_symbol);
      else if (!xol_is_abs_section(h->root.u.def.section))
        _xol_error_handler(_("%pB: %s not absolute"), out, legacy_symbol);
      else
        info->stack_size = static_cast<int64_t>(h->root.u.def.value);
    }
  }
  if (info->stack_size == 0)
    info->stack_size = static_cast<int64_t>(default_size);
  if (h && (h->root.kind == link_hash_undefined || h->root.kind == link_hash_weak_undefined)) {
    const elf_backend_table *be = elf_backend(out);
    xol_link_entry *e = &h->root;
    xol_vma value = info->stack_size > 0 ? static_cast<xol_vma>(info->stack_size) : 0;
    if (!_xol_generic_link_add_one_symbol(info, out, legacy_symbol, SYF_GLOBAL,
                                          xol_abs_section_ptr, value, nullptr, false,
                                          elf_backend_flag(be, EBF_GATHER_CTORS), &e))
      return false;
    h = reinterpret_cast<elf_link_entry *>(e);
    h->elf_type = STT_OBJECT;
    h->defined_regular = 1;
  }
  return true;
}

namespace {

// The flags that come from the owner of the definition: of an entry that is
// no ELF symbol (followed to its target first), or of a definition not yet
// marked regular.  -1: failed; 0: nothing left to settle; 1: go on with *HP.
[[gnu::noinline]] int settle_owner_flags(elf_link_entry **hp, elf_sizing_state *st) {
  xol_link_context *info = st->info;
  elf_link_entry *h = *hp;
  if (h->not_elf) {
    h = follow(h);
    if (!h)
      return 0;
    *hp = h;
    if (!elf_entry_is_defined(h) || is_elf_owner(h->root.u.def.section)) {
      h->referenced_regular = 1;
      h->referenced_regular_strong = 1;
    } else {
      h->defined_regular = 1;
    }
    if (h->dynamic_symbol_index == -1 && (h->referenced_dynamic || h->defined_dynamic) &&
        !xol_elf_link_record_dynamic_symbol(info, h)) {
      st->failed = true;
      return -1;
    }
  } else {
    asection *s = h->root.u.def.section;
    if ((s && s->owner && !xol_is_elf(s->owner)) ||
        (s && !s->owner && xol_is_abs_section(s) && !h->defined_dynamic))
      h->defined_regular = 1;
  }
  return 1;
}

// Whether H binds within the output by the link's options (-Bsymbolic, a
// dynamic list that leaves it out) or as a start/stop symbol.
inline bool binds_within_by_options(const elf_link_entry *h, const xol_link_context *info) {
  return !h->unique_binding &&
         (info->bind_symbolic || h->section_start_stop ||
          (info->dynamic_list_active && !h->dynamic_list_member));
}

// A regular definition that needs no hiding and is no weak alias: nothing
// below the back end's fix-up applies to it.
inline bool settled_regular_definition(const elf_link_entry *h, const xol_link_context *info) {
  if (!elf_entry_is_defined(h) || !h->defined_regular || h->weak_alias_flag ||
      h->version_state == VERSION_HIDDEN)
    return false;
  if (!h->needs_plt_entry)
    return true;
  return elf_entry_visibility(h) == STV_DEFAULT && !binds_within_by_options(h, info);
}

// The flags settled after the back end's fix-up: an allocated common
// symbol, hiding by visibility, version or binding, and weak aliases.
[[gnu::noinline]] bool settle_binding_flags(elf_link_entry *h, xol_link_context *info) {
  // A common symbol the link allocated.
  if (h->root.kind == link_hash_defined && h->referenced_regular && !h->defined_regular &&
      !h->defined_dynamic) {
    asection *s = h->root.u.def.section;
    xol *o = s ? s->owner : nullptr;
    if (!o || (!(o->file_flags & XF_DYNAMIC) && !(o->file_flags & XF_PLUGIN)))
      h->defined_regular = 1;
  }

  uint8_t vis = elf_entry_visibility(h);
  if (h->root.kind == link_hash_undefined && h->output_symbol_index == -3) {
    hide(info, h, true);
  } else if (h->root.kind == link_hash_weak_undefined && vis != STV_DEFAULT) {
    hide(info, h, true);
  } else if (xol_link_executable(info) && h->version_state == VERSION_HIDDEN &&
             h->defined_regular && !h->referenced_dynamic && !h->dynamic_list_member &&
             !info->export_all_dynamic) {
    hide(info, h, true);
  } else if (h->needs_plt_entry && xol_link_pic(info) && is_elf_link_table(info->link_table) &&
             h->defined_regular) {
    if (binds_within_by_options(h, info) || vis != STV_DEFAULT)
      hide(info, h, vis == STV_INTERNAL || vis == STV_HIDDEN);
  }

  if (h->weak_alias_flag) {
    elf_link_entry *def = strong_definition(h);
    if (!def) {
      h->weak_alias_flag = 0;
    } else if (def->defined_regular || def->root.kind != link_hash_defined) {
      // The strong definition is regular: the aliases stand on their own.
      unsigned n = 0;
      for (elf_link_entry *a = def->alias_or_hash.alias; a && a != def && n < (1u << 20);
           a = a->alias_or_hash.alias, n++)
        a->weak_alias_flag = 0;
      h->weak_alias_flag = 0;
    } else {
      elf_link_entry *d = follow(h);
      if (!d || !elf_entry_is_defined(d))
        xol_assert("elflink", 2946);
      if (!def->defined_dynamic)
        xol_assert("elflink", 2948);
      const elf_backend_table *be = elf_backend(info->output_file);
      if (d && be->copy_indirect_symbol)
        be->copy_indirect_symbol(info, def, d);
    }
  }
  return true;
}

}  // namespace

bool _xol_elf_fix_symbol_flags(elf_link_entry *h, elf_sizing_state *st) {
  xol_link_context *info = st->info;
  if (h->not_elf || (elf_entry_is_defined(h) && !h->defined_regular)) {
    int r = settle_owner_flags(&h, st);
    if (r <= 0)
      return r == 0;
  }

  elf_link_hash_table *t = elf_link_table(info);
  xol *owner = t->dynamic_owner ? t->dynamic_owner : info->output_file;
  const elf_backend_table *obe = elf_backend(owner);
  if (obe->fixup_symbol && !obe->fixup_symbol(info, h))
    return false;

  if (settled_regular_definition(h, info))
    return true;
  return settle_binding_flags(h, info);
}

bool _xol_elf_adjust_dynamic_symbol(elf_link_entry *h, elf_sizing_state *st) {
  xol_link_context *info = st->info;
  if (!is_elf_link_table(info->link_table))
    return false;
  if (h->root.kind == link_hash_indirect)
    return true;
  if (!_xol_elf_fix_symbol_flags(h, st))
    return false;
  elf_link_hash_table *t = elf_link_table(info);
  if (h->root.kind == link_hash_weak_undefined) {
    if (info->undefined_weak_dynamic_mode == 0) {
      hide(info, h, true);
    } else if (info->undefined_weak_dynamic_mode > 0 && h->referenced_regular &&
               elf_entry_visibility(h) == STV_DEFAULT &&
               !xol_hide_sym_by_version(info->version_script, elf_entry_name(h)) &&
               !xol_elf_link_record_dynamic_symbol(info, h)) {
      st->failed = true;
      return false;
    }
  }
  if (!h->needs_plt_entry && h->elf_type != STT_GNU_IFUNC) {
    elf_link_entry *def = h->weak_alias_flag ? strong_definition(h) : nullptr;
    if (h->defined_regular || !h->defined_dynamic ||
        (!h->referenced_regular && (!def || def->dynamic_symbol_index == -1))) {
      h->plt_slot = t->plt_offset_initial;
      return true;
    }
  }
  if (h->dynamic_fixed)
    return true;
  h->dynamic_fixed = 1;
  if (h->weak_alias_flag) {
    elf_link_entry *def = strong_definition(h);
    if (def) {
      def->referenced_regular = 1;
      if (def->root.kind != link_hash_indirect && !_xol_elf_adjust_dynamic_symbol(def, st))
        return false;
    }
  }
  if (h->symbol_size == 0 && h->elf_type == STT_NOTYPE && !h->needs_plt_entry)
    _xol_error_handler(_("warning: type and size of dynamic symbol `%s' are not defined"),
                       elf_entry_name(h));
  const elf_backend_table *be =
      elf_backend(t->dynamic_owner ? t->dynamic_owner : info->output_file);
  if (be->adjust_dynamic_symbol && !be->adjust_dynamic_symbol(info, h)) {
    st->failed = true;
    return false;
  }
  return true;
}

bool _xol_elf_export_symbol(elf_link_entry *h, elf_sizing_state *st) {
  xol_link_context *info = st->info;
  if (h->root.kind == link_hash_indirect)
    return true;
  if (!(info->export_all_dynamic || h->dynamic_list_member) || h->dynamic_symbol_index != -1 ||
      !(h->defined_regular || h->referenced_regular) ||
      xol_hide_sym_by_version(info->version_script, elf_entry_name(h)))
    return true;
  if (!xol_elf_link_record_dynamic_symbol(info, h)) {
    st->failed = true;
    return false;
  }
  return true;
}

bool _xol_elf_link_hash_fixup_symbol(xol_link_context *info, elf_link_entry *h) {
  if (xol_link_pic(info) && xol_link_executable(info) &&
      h->root.kind == link_hash_weak_undefined && h->dynamic_symbol_index == -1)
    return xol_elf_link_record_dynamic_symbol(info, h);
  return true;
}

bool _xol_elf_adjust_dynamic_copy(xol_link_context *info, elf_link_entry *h,
                                  asection *dynbss) {
  asection *sec = h->root.u.def.section;
  unsigned power = sec ? std::min<unsigned>(sec->align_power, 63) : 0;
  // The symbol's own alignment: no more than its value allows.
  while (power > 0 && (h->root.u.def.value & ((uint64_t(1) << power) - 1)) != 0)
    power--;
  if (dynbss->align_power < power)
    dynbss->align_power = power;
  uint64_t mask = (uint64_t(1) << power) - 1;
  uint64_t at = dynbss->size + mask < dynbss->size ? ~uint64_t(0) : (dynbss->size + mask) & ~mask;
  h->root.u.def.section = dynbss;
  h->root.u.def.value = at;
  dynbss->size = at + h->symbol_size < at ? ~uint64_t(0) : at + h->symbol_size;
  if (h->protected_regular_def &&
      !(info->protected_data_mode > 0 ||
        (info->protected_data_mode < 0 &&
         elf_backend_flag(elf_backend(dynbss->owner), EBF_PROTECTED_DATA_EXTERNAL))) &&
      info->callback_table && info->callback_table->einfo)
    info->callback_table->einfo(_("%P: copy reloc against protected `%pT' is dangerous\n"),
                                elf_entry_name(h));
  return true;
}

asection *_xol_elf_tls_setup(xol *out, xol_link_context *info) {
  elf_link_hash_table *t = elf_link_table(info);
  asection *first = out->first_section;
  while (first && !(first->flags & SF_THREAD_LOCAL))
    first = first->next;
  if (first) {
    unsigned power = first->align_power;
    for (asection *s = first->next; s && (s->flags & SF_THREAD_LOCAL); s = s->next)
      power = std::max(power, s->align_power);
    first->align_power = power;
  }
  t->tls_section = first;
  return first;
}

}  // extern "C"
