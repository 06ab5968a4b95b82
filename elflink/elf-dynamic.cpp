// Dynamic sections of an ELF link: choosing the dynamic symbols, creating
// and sizing .interp, .dynamic, .dynsym, .dynstr, .hash, .gnu.hash and the
// version sections, the dynamic tags, common symbols and the relocation scan
// that the sizing runs once every symbol is known.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "elflink/elf-link-private.h"

using namespace elflink;

namespace {

constexpr uint32_t kRoData = SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_READONLY | SF_DATA;
constexpr uint32_t kRwData = SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_DATA;

struct dynstr_table {
  std::unordered_map<std::string, uint64_t> offsets;
};

std::unordered_map<elf_link_private *, dynstr_table> &dynstr_tables() {
  static std::unordered_map<elf_link_private *, dynstr_table> t;
  return t;
}

bool section_is_discarded(const asection *s) {
  return s->out_section && xol_is_abs_section(s->out_section);
}

// Places the common symbols in a .bss section of the dynamic owner.
bool allocate_commons(xol_link_context *info) {
  elf_link_hash_table *t = elf_hash_table(info);
  elf_link_private *p = private_of(t);
  std::vector<elf_link_entry *> commons;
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
  if (!p->common_section) {
    p->common_section =
        xol_make_section_anyway_with_flags(owner, ".bss", SF_ALLOC | SF_LINKER_CREATED);
    if (!p->common_section)
      return false;
    elf_section_data(p->common_section)->header.type = SHT_NOBITS;
  }
  asection *bss = p->common_section;
  // Largest alignment first keeps the padding small and the order stable.
  std::stable_sort(commons.begin(), commons.end(), [](elf_link_entry *a, elf_link_entry *b) {
    return a->root.u.c.p->alignment_power > b->root.u.c.p->alignment_power;
  });
  for (elf_link_entry *h : commons) {
    unsigned power = h->root.u.c.p->alignment_power;
    uint64_t size = h->root.u.c.size;
    uint64_t a = uint64_t(1) << power;
    bss->size = align_up(bss->size, a);
    if (bss->align_power < power)
      bss->align_power = power;
    h->root.kind = link_hash_defined;
    h->root.u.def.section = bss;
    h->root.u.def.value = bss->size;
    h->defined_regular = 1;
    h->symbol_size = size;
    bss->size += size;
  }
  return true;
}

// Decides which globals enter .dynsym, and which the version script hides.
struct mark_state {
  xol_link_context *info;
  bool failed;
};

bool mark_dynamic(xol_link_entry *entry, void *data) {
  mark_state *st = static_cast<mark_state *>(data);
  xol_link_context *info = st->info;
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(entry);
  if (h->root.kind == link_hash_indirect || h->root.kind == link_hash_warning ||
      h->root.kind == link_hash_new)
    return true;
  elf_link_hash_table *t = elf_hash_table(info);
  elf_link_private *p = private_of(t);
  const elf_backend_table *be = get_elf_backend_data(info->output_file);
  uint8_t vis = elf_entry_visibility(h);
  bool defined = elf_entry_is_defined(h);
  bool undef = h->root.kind == link_hash_undefined || h->root.kind == link_hash_weak_undefined;

  xol_elf_link_mark_dynamic_symbol(info, h, nullptr);
  // Local by visibility or by the version script.
  if (h->defined_regular && (vis == STV_HIDDEN || vis == STV_INTERNAL)) {
    be->hide_symbol ? be->hide_symbol(info, h, true)
                    : _xol_elf_link_hash_hide_symbol(info, h, true);
    return true;
  }
  bool versioned = h->version_state == VERSION_DEFAULT || h->version_state == VERSION_HIDDEN;
  if (h->defined_regular && !versioned && _xol_elf_link_hide_sym_by_version(info, h)) {
    be->hide_symbol ? be->hide_symbol(info, h, true)
                    : _xol_elf_link_hash_hide_symbol(info, h, true);
    return true;
  }
  if (!p->dynamic_link)
    return true;
  if (h->root.linker_defined && (vis == STV_HIDDEN || vis == STV_INTERNAL))
    return true;
  bool want = false;
  if (undef) {
    want = h->referenced_regular && vis != STV_HIDDEN && vis != STV_INTERNAL;
    if (h->root.kind == link_hash_weak_undefined && xol_link_executable(info) &&
        info->undefined_weak_dynamic_mode == 0)
      want = false;
  } else if (defined && h->defined_dynamic && !h->defined_regular) {
    want = h->referenced_regular || h->root.non_ir_ref_regular;
  } else if (defined && h->defined_regular) {
    if (xol_link_shared(info))
      want = true;
    else if (h->referenced_dynamic || h->dynamic_def_seen)
      want = true;
    else if (info->export_all_dynamic || h->dynamic_list_member)
      want = true;
  }
  if (want && !xol_elf_link_record_dynamic_symbol(info, h)) {
    st->failed = true;
    return false;
  }
  return true;
}

// Input sections with relocations that the scan walks.
bool scan_relocs(xol_link_context *info) {
  const elf_backend_table *be = get_elf_backend_data(info->output_file);
  if (!be->check_relocs)
    return true;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!xol_is_elf(in) || in->format != xol_object || elf_is_dynamic_input(in) ||
        !elf_tdata(in))
      continue;
    for (asection *s = in->first_section; s; s = s->next) {
      if (s->reloc_count == 0 || !(s->flags & SF_ALLOC) || section_is_discarded(s) ||
          (s->flags & SF_EXCLUDE))
        continue;
      elf_host_rela *rels = _xol_elf_link_read_relocs(in, s, nullptr, nullptr, true);
      if (!rels)
        return false;
      if (!be->check_relocs(in, info, s, rels))
        return false;
    }
  }
  return true;
}

bool any_input_section(xol_link_context *info, const char *prefix) {
  size_t n = strlen(prefix);
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (in->format != xol_object || !xol_is_elf(in) || elf_is_dynamic_input(in))
      continue;
    for (asection *s = in->first_section; s; s = s->next)
      if (strncmp(s->name, prefix, n) == 0 && (s->name[n] == 0 || s->name[n] == '.') &&
          s->size != 0 && !section_is_discarded(s))
        return true;
  }
  return false;
}

elf_link_entry *defined_entry(xol_link_context *info, const char *name) {
  if (!name)
    return nullptr;
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(
      xol_link_hash_lookup(info->link_table, name, false, false, true));
  if (h && elf_entry_is_defined(h) && h->defined_regular)
    return h;
  return nullptr;
}

}  // namespace

namespace elflink {

uint64_t dynstr_add(elf_link_private *p, const char *name) {
  if (!name || !*name)
    return 0;
  dynstr_table &tab = dynstr_tables()[p];
  if (p->dynstr_bytes.empty())
    p->dynstr_bytes.push_back(0);
  auto it = tab.offsets.find(name);
  if (it != tab.offsets.end())
    return it->second;
  uint64_t off = p->dynstr_bytes.size();
  p->dynstr_bytes.insert(p->dynstr_bytes.end(), name, name + strlen(name) + 1);
  tab.offsets.emplace(name, off);
  return off;
}

void forget_dynstr(elf_link_private *p) { dynstr_tables().erase(p); }

}  // namespace elflink

extern "C" {

bool _xol_elf_add_dynamic_entry(xol_link_context *info, uint64_t tag, uint64_t value) {
  elf_link_private *p = private_of(elf_hash_table(info));
  p->dynamic_entries.push_back(elf_host_dyn{tag, value});
  if (p->dynamic)
    p->dynamic->size = p->dynamic_entries.size() * elf_size_info(info->output_file)->dyn_entry_size;
  return true;
}

bool _xol_elf_add_dynamic_tags(xol *out, xol_link_context *info, bool need_dynrelocs) {
  elf_link_hash_table *t = elf_hash_table(info);
  bool ok = true;
  // Back ends whose dynamic relocation sections are REL (.rel.dyn).
  bool rel = t->relgot_section && strncmp(t->relgot_section->name, ".rela", 5) != 0;
  if (xol_link_executable(info))
    ok &= _xol_elf_add_dynamic_entry(info, DT_DEBUG, 0);
  if (t->pltgot_tag_required || (t->plt_section && t->plt_section->size))
    ok &= _xol_elf_add_dynamic_entry(info, DT_PLTGOT, 0);
  if (t->jmprel_tags_required || (t->relplt_section && t->relplt_section->size)) {
    ok &= _xol_elf_add_dynamic_entry(info, DT_PLTRELSZ, 0);
    ok &= _xol_elf_add_dynamic_entry(info, DT_PLTREL, rel ? DT_REL : DT_RELA);
    ok &= _xol_elf_add_dynamic_entry(info, DT_JMPREL, 0);
  }
  if (need_dynrelocs) {
    ok &= _xol_elf_add_dynamic_entry(info, rel ? DT_REL : DT_RELA, 0);
    ok &= _xol_elf_add_dynamic_entry(info, rel ? DT_RELSZ : DT_RELASZ, 0);
    ok &= _xol_elf_add_dynamic_entry(info, rel ? DT_RELENT : DT_RELAENT,
                                     rel ? elf_size_info(out)->rel_entry_size
                                         : elf_size_info(out)->rela_entry_size);
    xol_link_hash_traverse(
        &t->root,
        [](xol_link_entry *e, void *data) {
          return _xol_elf_maybe_set_textrel(reinterpret_cast<elf_link_entry *>(e), data);
        },
        info);
    if (info->dt_flags_value & 0x4)
      ok &= _xol_elf_add_dynamic_entry(info, DT_TEXTREL, 0);
  }
  return ok;
}

xol_vma _xol_elf_default_got_elt_size(xol *d, xol_link_context *, elf_link_entry *, xol *,
                                      unsigned long) {
  return elf_size_info(d)->arch_bits / 8;
}

bool _xol_elf_hash_symbol(elf_link_entry *h) {
  if (h->made_local)
    return false;
  if (!elf_entry_is_defined(h))
    return false;
  asection *s = h->root.u.def.section;
  if (!s || (!s->out_section && !xol_is_abs_section(s)))
    return false;
  return true;
}

bool _xol_elf_link_hide_sym_by_version(xol_link_context *info, elf_link_entry *h) {
  version_node *vs = info->version_script;
  if (!vs)
    return false;
  const char *name = elf_entry_name(h);
  bool hide = false;
  version_node *v = xol_find_version_for_sym(vs, name, &hide);
  if (v && !hide) {
    h->version_info = v;
    return false;
  }
  if (hide)
    return true;
  return false;
}

bool _xol_elf_adjust_dynamic_copy(xol_link_context *, elf_link_entry *, asection *) {
  return true;
}

asection *_xol_elf_tls_setup(xol *out, xol_link_context *info) {
  elf_link_hash_table *t = elf_hash_table(info);
  asection *first = nullptr;
  uint64_t end = 0;
  unsigned power = 0;
  for (asection *s = out->first_section; s; s = s->next) {
    if (!(s->flags & SF_THREAD_LOCAL) || (s->flags & SF_EXCLUDE))
      continue;
    if (!first)
      first = s;
    end = s->vma + s->size;
    if (s->align_power > power)
      power = s->align_power;
  }
  t->tls_section = first;
  t->tls_segment_size = first ? end - first->vma : 0;
  if (first && first->align_power < power)
    first->align_power = power;
  return first;
}

bool xol_elf_size_dynamic_sections(xol *out, const char *soname, const char *rpath,
                                   const char *filter_shlib, const char *audit,
                                   const char *depaudit, const char *const *auxiliary_filters,
                                   xol_link_context *info, asection **sinterp) {
  if (sinterp)
    *sinterp = nullptr;
  if (!is_elf_hash_table(info->link_table))
    return true;
  if (xol_link_relocatable(info))
    return true;
  elf_link_hash_table *t = elf_hash_table(info);
  elf_link_private *p = private_of(t);
  const elf_backend_table *be = get_elf_backend_data(out);
  p->dynamic_link = link_is_dynamic(info);
  if (!dynamic_owner(info)) {
    _xol_error_handler(_("no input object to hold the linker's sections"));
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (!allocate_commons(info))
    return false;
  // The inputs' property notes become one merged note, before the scan
  // (the merged properties may choose the PLT).
  if (be->link_setup_gnu_properties)
    be->link_setup_gnu_properties(info);
  else
    _xol_elf_link_setup_gnu_properties(info);
  // The stack segment's permissions.
  if (elf_tdata(out) && elf_tdata(out)->output_part &&
      (info->executable_stack || info->non_executable_stack))
    elf_tdata(out)->output_part->stack_flags =
        PF_R | PF_W | (info->executable_stack ? PF_X : 0);

  // As-needed libraries are needed when a regular reference reaches them.
  for (size_t i = 0; i < p->shared_libs.size(); i++) {
    if (p->lib_needed[i])
      continue;
    xol *lib = p->shared_libs[i];
    struct probe {
      xol *lib;
      bool hit;
    } pr{lib, false};
    xol_link_hash_traverse(
        &t->root,
        [](xol_link_entry *e, void *data) {
          probe *pr = static_cast<probe *>(data);
          elf_link_entry *h = reinterpret_cast<elf_link_entry *>(e);
          if (elf_entry_is_defined(h) && h->defined_dynamic && !h->defined_regular &&
              h->root.u.def.section && h->root.u.def.section->owner == pr->lib &&
              (h->referenced_regular || h->root.non_ir_ref_regular)) {
            pr->hit = true;
            return false;
          }
          return true;
        },
        &pr);
    p->lib_needed[i] = pr.hit;
  }

  mark_state ms{info, false};
  xol_link_hash_traverse(&t->root, mark_dynamic, &ms);
  if (ms.failed)
    return false;

  // Dynamic sections of the dynamic owner.
  if (p->dynamic_link) {
    t->dynamic_sections_made = 1;
    bool exe = xol_link_executable(info);
    if (exe && !info->no_interpreter) {
      p->interp = make_linker_section(info, ".interp", kRoData, 0);
      if (!p->interp)
        return false;
    }
    p->dynamic = make_linker_section(info, ".dynamic", kRwData, 3);
    t->dynsym_section = make_linker_section(info, ".dynsym", kRoData, 3);
    p->dynstr = make_linker_section(info, ".dynstr", kRoData, 0);
    if (!p->dynamic || !t->dynsym_section || !p->dynstr)
      return false;
    if (info->emit_sysv_hash) {
      p->hash = make_linker_section(info, ".hash", kRoData, 3);
      if (!p->hash)
        return false;
    }
    if (info->emit_gnu_hash_section || !info->emit_sysv_hash) {
      p->gnu_hash = make_linker_section(info, ".gnu.hash", kRoData, 3);
      if (!p->gnu_hash)
        return false;
    }
    elf_section_data(p->dynamic)->header.type = SHT_DYNAMIC;
    elf_section_data(t->dynsym_section)->header.type = SHT_DYNSYM;
    elf_section_data(p->dynstr)->header.type = SHT_STRTAB;
    if (p->hash)
      elf_section_data(p->hash)->header.type = SHT_HASH;
    if (p->gnu_hash)
      elf_section_data(p->gnu_hash)->header.type = SHT_GNU_HASH;
    elf_link_entry *dyn = _xol_elf_define_linkage_sym(out, info, p->dynamic, "_DYNAMIC");
    if (!dyn)
      return false;
    t->dynamic_symbol = dyn;
  }

  if (!scan_relocs(info))
    return false;
  xol_link_hash_traverse(
      &t->root,
      [](xol_link_entry *e, void *data) {
        xol_link_context *info = static_cast<xol_link_context *>(data);
        elf_link_entry *h = reinterpret_cast<elf_link_entry *>(e);
        const elf_backend_table *be = get_elf_backend_data(info->output_file);
        if (be->adjust_dynamic_symbol && h->root.kind != link_hash_indirect)
          be->adjust_dynamic_symbol(info, h);
        return true;
      },
      info);

  if (p->dynamic_link) {
    for (size_t i = 0; i < p->shared_libs.size(); i++)
      if (p->lib_needed[i])
        _xol_elf_add_dynamic_entry(info, DT_NEEDED,
                                   dynstr_add(p, elf_tdata(p->shared_libs[i])->needed_name));
    if (soname && xol_link_shared(info)) {
      p->soname_offset = dynstr_add(p, soname);
      _xol_elf_add_dynamic_entry(info, DT_SONAME, p->soname_offset);
    }
    if (rpath && *rpath)
      _xol_elf_add_dynamic_entry(info, info->runpath_tags ? DT_RUNPATH : DT_RPATH,
                                 dynstr_add(p, rpath));
    if (filter_shlib)
      _xol_elf_add_dynamic_entry(info, DT_FILTER, dynstr_add(p, filter_shlib));
    if (auxiliary_filters)
      for (const char *const *a = auxiliary_filters; *a; a++)
        _xol_elf_add_dynamic_entry(info, DT_AUXILIARY, dynstr_add(p, *a));
    if (audit)
      _xol_elf_add_dynamic_entry(info, DT_AUDIT, dynstr_add(p, audit));
    if (depaudit)
      _xol_elf_add_dynamic_entry(info, DT_DEPAUDIT, dynstr_add(p, depaudit));
    const char *init = info->init_function_name ? info->init_function_name : "_init";
    const char *fini = info->fini_function_name ? info->fini_function_name : "_fini";
    if (defined_entry(info, init))
      _xol_elf_add_dynamic_entry(info, DT_INIT, 0);
    if (defined_entry(info, fini))
      _xol_elf_add_dynamic_entry(info, DT_FINI, 0);
    if (any_input_section(info, ".preinit_array")) {
      _xol_elf_add_dynamic_entry(info, DT_PREINIT_ARRAY, 0);
      _xol_elf_add_dynamic_entry(info, DT_PREINIT_ARRAYSZ, 0);
    }
    if (any_input_section(info, ".init_array")) {
      _xol_elf_add_dynamic_entry(info, DT_INIT_ARRAY, 0);
      _xol_elf_add_dynamic_entry(info, DT_INIT_ARRAYSZ, 0);
    }
    if (any_input_section(info, ".fini_array")) {
      _xol_elf_add_dynamic_entry(info, DT_FINI_ARRAY, 0);
      _xol_elf_add_dynamic_entry(info, DT_FINI_ARRAYSZ, 0);
    }
    if (p->hash)
      _xol_elf_add_dynamic_entry(info, DT_HASH, 0);
    if (p->gnu_hash)
      _xol_elf_add_dynamic_entry(info, DT_GNU_HASH, 0);
    _xol_elf_add_dynamic_entry(info, DT_STRTAB, 0);
    _xol_elf_add_dynamic_entry(info, DT_SYMTAB, 0);
    _xol_elf_add_dynamic_entry(info, DT_STRSZ, 0);
    _xol_elf_add_dynamic_entry(info, DT_SYMENT, elf_size_info(out)->sym_entry_size);
  }
  if (be->size_dynamic_sections && !be->size_dynamic_sections(out, info))
    return false;
  if (p->dynamic_link) {
    if (info->bind_symbolic)
      info->dt_flags_value |= 0x2;
    if (info->dt_flags_value)
      _xol_elf_add_dynamic_entry(info, DT_FLAGS, info->dt_flags_value);
    if (info->dt_flags_1_value)
      _xol_elf_add_dynamic_entry(info, DT_FLAGS_1, info->dt_flags_1_value);
  }
  if (p->interp && sinterp)
    *sinterp = p->interp;
  return true;
}

}  // extern "C"
