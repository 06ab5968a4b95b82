// Link services shared by the x86 back ends: the x86 processor-specific
// program properties of input files and their merge into the output, and
// the entries of local indirect functions.
#include "elf-x86/elf-x86-link.h"
#include "elflink/elf-link-private.h"

using elflink::align_up;

namespace x86_link {

bool ifunc_local(xol_link_context *info, elf_link_entry *h) {
  return h && h->elf_type == STT_GNU_IFUNC && h->defined_regular &&
         !_xol_elf_dynamic_symbol_p(h, info, false);
}

bool refs_local(xol_link_context *info, elf_link_entry *h) {
  if (!h)
    return true;
  if (is_undef(h))
    return !elf_hash_table(info)->priv || !elf_hash_table(info)->priv->dynamic_link ||
           h->dynamic_symbol_index == -1;
  if (x86_entry(h)->needs_copy)
    return true;
  return _xol_elf_symbol_refs_local_p(h, info, false);
}

bool is_absolute(elf_link_entry *h) {
  return elf_entry_is_defined(h) && xol_is_abs_section(h->root.u.def.section) &&
         !h->root.script_defined && !h->root.rel_from_abs;
}

void add_dyn_reloc(elf_link_entry *h, asection *sec, bool pc) {
  for (dyn_relocs *p = h->dyn_reloc_list; p; p = p->next)
    if (p->sec == sec) {
      p->count++;
      p->pc_count += pc;
      return;
    }
  dyn_relocs *p = static_cast<dyn_relocs *>(xol_alloc(sec->owner, sizeof(dyn_relocs)));
  if (!p)
    return;
  p->next = h->dyn_reloc_list;
  p->sec = sec;
  p->count = 1;
  p->pc_count = pc;
  h->dyn_reloc_list = p;
}

bool make_sections(xol_link_context *info, bool dynamic, bool rela, unsigned word_power) {
  constexpr uint32_t kDataFlags = SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_DATA;
  constexpr uint32_t kCodeFlags = SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_CODE | SF_READONLY;
  constexpr uint32_t kRelFlags = SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_READONLY | SF_DATA;
  elf_link_hash_table *e = &elf_x86_hash_table(info)->elf;
  auto mk = [&](asection **slot, const char *name, uint32_t flags, unsigned align) {
    if (*slot)
      return true;
    *slot = elflink::make_linker_section(info, name, flags, align);
    return *slot != nullptr;
  };
  unsigned w = word_power;
  if (!mk(&e->got_section, ".got", kDataFlags, w) ||
      !mk(&e->gotplt_section, ".got.plt", kDataFlags, w) ||
      !mk(&e->iplt_section, ".iplt", kCodeFlags, 4) ||
      !mk(&e->igotplt_section, ".igot.plt", kDataFlags, w) ||
      !mk(&e->reliplt_section, rela ? ".rela.iplt" : ".rel.iplt", kRelFlags, w))
    return false;
  if (!dynamic)
    return true;
  return mk(&e->plt_section, ".plt", kCodeFlags, 4) &&
         mk(&e->relplt_section, rela ? ".rela.plt" : ".rel.plt", kRelFlags, w) &&
         mk(&e->relgot_section, rela ? ".rela.dyn" : ".rel.dyn", kRelFlags, w) &&
         mk(&e->dynbss_section, ".dynbss", SF_ALLOC, 4) &&
         mk(&e->dynrelro_section, ".data.rel.ro", kDataFlags, 4);
}

void set_section_size(asection *s, uint64_t size) {
  if (!s)
    return;
  s->size = size;
  if (size == 0)
    s->flags |= SF_EXCLUDE;
  else
    s->flags &= ~SF_EXCLUDE;
}

void size_plt_entry(xol_link_context *info, elf_x86_link_hash_table *t, elf_x86_link_entry *xh,
                    bool dynamic, bool local_ifunc, uint64_t plt0_size, uint64_t entry_size,
                    uint64_t slot_size, std::vector<elf_x86_link_entry *> *plt_entries,
                    std::vector<elf_x86_link_entry *> *iplt_entries) {
  elf_link_entry *h = &xh->elf;
  bool want_plt = false;
  if (xh->plt_refs > 0 || h->needs_plt_entry) {
    if (local_ifunc)
      want_plt = true;
    else if (dynamic && !refs_local(info, h) &&
             !(is_undef(h) && h->dynamic_symbol_index == -1))
      want_plt = true;
  }
  if (local_ifunc && (xh->has_non_got_ref || xh->has_got_ref))
    want_plt = true;
  if (want_plt) {
    if (!dynamic) {
      xh->plt_is_iplt = 1;
      xh->plt_offset = static_cast<int64_t>(t->iplt_size);
      t->iplt_size += entry_size;
      xh->gotplt_offset = static_cast<int64_t>(t->igotplt_size);
      t->igotplt_size += slot_size;
      t->reliplt_count++;
      iplt_entries->push_back(xh);
    } else {
      if (t->plt_size == 0)
        t->plt_size = plt0_size;
      xh->plt_offset = static_cast<int64_t>(t->plt_size);
      t->plt_size += entry_size;
      xh->gotplt_offset = static_cast<int64_t>(t->gotplt_size);
      t->gotplt_size += slot_size;
      t->relplt_count++;
      plt_entries->push_back(xh);
    }
    h->plt_slot = xh->plt_offset;
  } else {
    h->plt_slot = -1;
  }
}

void size_copy(xol_link_context *info, elf_x86_link_hash_table *t, elf_x86_link_entry *xh,
               std::vector<elflink::copied_symbol> *copied,
               std::vector<elf_x86_link_entry *> *copies) {
  elf_link_entry *h = &xh->elf;
  asection *lib_sec = h->root.u.def.section;
  bool ro = lib_sec && (lib_sec->flags & SF_READONLY);
  asection *dst = ro ? t->elf.dynrelro_section : t->elf.dynbss_section;
  uint64_t &size = ro ? t->dynrelro_size : t->dynbss_size;
  xh->needs_copy = 1;
  h->needs_copy_reloc = 1;
  h->alias_or_hash.alias = nullptr;
  h->vtable_or_section = lib_sec;  // remember the library section for aliases
  copied->push_back({h, lib_sec, h->root.u.def.value});
  h->symbol_size = h->symbol_size ? h->symbol_size : 1;
  dst->size = size;
  _xol_elf_adjust_dynamic_copy(info, h, dst);
  size = dst->size;
  h->defined_regular = 1;
  t->reldyn_count++;
  copies->push_back(xh);
}

scan_input input_of(xol *in) {
  elf_private_data *td = elf_tdata(in);
  scan_input s{};
  s.in = in;
  s.symtab = &td->symbol_table_header;
  const elf_class_size_info *si = elf_size_info(in);
  s.nsyms = si->sym_entry_size ? td->symbol_table_header.size / si->sym_entry_size : 0;
  s.nlocal = td->symbol_table_header.info;
  if (s.nlocal > s.nsyms)
    s.nlocal = s.nsyms;
  s.hashes = td->global_symbol_entries;
  return s;
}

elf_link_entry *local_ifunc_entry(x86_local_ifunc_table *table, xol *in, elf_host_shdr *symtab,
                                  uint64_t sym, elf_host_sym *lsym, asection *lsec,
                                  bool create) {
  auto &by_sym = table->by_input[in];
  auto it = by_sym.find(sym);
  if (it != by_sym.end())
    return &it->second->elf;
  if (!create || !lsec)
    return nullptr;
  elf_x86_link_entry *xh =
      static_cast<elf_x86_link_entry *>(xol_zalloc(in, sizeof(elf_x86_link_entry)));
  if (!xh)
    return nullptr;
  elf_link_entry *h = &xh->elf;
  const char *name = xol_elf_sym_name(in, symtab, lsym, lsec);
  h->root.root.key = name ? name : "*local*";
  h->root.kind = link_hash_defined;
  h->root.u.def.section = lsec;
  h->root.u.def.value = lsym->value;
  h->output_symbol_index = -1;
  h->dynamic_symbol_index = -1;
  h->got_slot = h->plt_slot = -1;
  h->elf_type = STT_GNU_IFUNC;
  h->elf_other = lsym->other;
  h->symbol_size = lsym->size;
  h->defined_regular = 1;
  h->referenced_regular = 1;
  h->made_local = 1;
  h->dynamic_fixed = 1;
  xh->tlsdesc_got_offset = -1;
  xh->got_offset = -1;
  xh->plt_offset = -1;
  xh->gotplt_offset = -1;
  by_sym.emplace(sym, xh);
  table->order.push_back(xh);
  return h;
}

elf_link_entry *sized_local_ifunc(x86_local_ifunc_table *table, const scan_input &si,
                                  uint64_t sym, elf_host_sym *lsym, asection *lsec,
                                  asection *sec) {
  elf_link_entry *h = local_ifunc_entry(table, si.in, si.symtab, sym, lsym, lsec, false);
  if (!h) {
    _xol_error_handler(_("%pB: local indirect function `%s' was not sized for section `%pA'"),
                       si.in, lsec ? lsec->name : "*local*", sec);
    xol_set_error(xol_error_bad_value);
  }
  return h;
}

}  // namespace x86_link

namespace {

constexpr unsigned kFeature1And = 0xc0000002u;  // GNU_PROPERTY_X86_FEATURE_1_AND
constexpr uint32_t kFeatureIbt = 1, kFeatureShstk = 2;

bool is_or_and_type(unsigned t) { return t == 0xc0000000u || (t >= 0xc0010000u && t <= 0xc0017fffu); }
bool is_or_type(unsigned t) { return t == 0xc0000001u || (t >= 0xc0008000u && t <= 0xc000ffffu); }
bool is_and_type(unsigned t) { return t >= 0xc0000002u && t <= 0xc0007fffu; }

bool is_x86_table(const xol_link_context *info) {
  if (!is_elf_hash_table(info->link_table))
    return false;
  uint32_t id = elf_hash_table(info)->target_kind_id;
  return id == X86_64_ELF_DATA || id == I386_ELF_DATA;
}

// The options of the link; a link editor that gave none asks for nothing.
const x86_link_options *link_options(const xol_link_context *info) {
  static const x86_link_options none{};
  if (!is_x86_table(info) || !elf_x86_hash_table(info)->options)
    return &none;
  return elf_x86_hash_table(info)->options;
}

// The feature bits the options force onto the output.
uint32_t forced_features(const xol_link_context *info) {
  const x86_link_options *o = link_options(info);
  return (o->ibt_note ? kFeatureIbt : 0) | (o->shstk_note ? kFeatureShstk : 0);
}

// D's property of TYPE, or null; the list is sorted by type.
program_property *find_property(xol *d, unsigned type) {
  for (program_property_node *n = elf_tdata(d)->property_list; n && n->property.type <= type;
       n = n->next)
    if (n->property.type == type)
      return &n->property;
  return nullptr;
}

}  // namespace

namespace x86_link {

bool drop_ibt_mark_without_ibt_plt(xol_link_context *info, bool plt_entries) {
  if (!plt_entries)
    return true;
  xol *out = info->output_file;
  unsigned align = get_elf_backend_data(out)->class_size_info->arch_bits == 64 ? 8 : 4;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!xol_is_elf(in) || !elf_tdata(in) || (in->file_flags & XF_DYNAMIC))
      continue;
    program_property *p = find_property(in, kFeature1And);
    if (!p || !(p->value & kFeatureIbt))
      continue;
    asection *sec = xol_get_section_by_name(in, ".note.gnu.property");
    if (!sec || !sec->contents || !(sec->flags & SF_IN_MEMORY) ||
        (sec->out_section && xol_is_abs_section(sec->out_section)))
      continue;
    // The first kept note of a final link holds the merged properties.
    p->value &= ~uint64_t(kFeatureIbt);
    elf_write_property_note(in, sec->contents, elf_tdata(in)->property_list, sec->size, align);
    if (link_options(info)->ibt_note && info->callback_table && info->callback_table->einfo)
      info->callback_table->einfo(
          _("%P: warning: IBT property dropped: the PLT has no IBT entries\n"));
    return true;
  }
  return true;
}

}  // namespace x86_link

extern "C" {

void _xol_elf_linker_x86_set_options(xol_link_context *info, x86_link_options *options) {
  if (info && is_x86_table(info))
    elf_x86_hash_table(info)->options = options;
}

program_property_kind _xol_x86_elf_parse_gnu_properties(xol *d, unsigned int type,
                                                        const unsigned char *data,
                                                        unsigned int datasz) {
  if (type < 0xc0000000u || type > 0xc0017fffu)
    return PK_IGNORED;
  if (datasz != 4) {
    _xol_error_handler(_("error: %pB: <corrupt x86 property (0x%x) size: 0x%x>"), d, type,
                       datasz);
    return PK_CORRUPT;
  }
  program_property *p = _xol_elf_get_property(d, type, 4);
  p->value |= d->target->header_read_u32(data);
  p->kind = PK_NUMBER;
  return PK_NUMBER;
}

bool _xol_x86_elf_merge_gnu_properties(xol_link_context *info, xol *first, xol *other,
                                       program_property *a, program_property *b) {
  (void)first;
  (void)other;
  unsigned type = a ? a->type : b->type;
  if (is_or_and_type(type)) {
    // Kept only when every input has it.
    if (a && b) {
      uint32_t old = static_cast<uint32_t>(a->value);
      a->value |= b->value;
      return old != static_cast<uint32_t>(a->value);
    }
    if (a) {
      a->kind = PK_REMOVE;
      return true;
    }
    return false;
  }
  if (is_or_type(type)) {
    if (a && b) {
      uint32_t old = static_cast<uint32_t>(a->value);
      a->value |= b->value;
      if (static_cast<uint32_t>(a->value) == 0) {
        a->kind = PK_REMOVE;
        return true;
      }
      return old != static_cast<uint32_t>(a->value);
    }
    if (a) {
      if (static_cast<uint32_t>(a->value) == 0) {
        a->kind = PK_REMOVE;
        return true;
      }
      return false;
    }
    return static_cast<uint32_t>(b->value) != 0;
  }
  if (is_and_type(type)) {
    if (info->link_table && !is_x86_table(info))
      XOL_FAIL();
    uint32_t features = forced_features(info);
    if (a && b) {
      uint32_t old = static_cast<uint32_t>(a->value);
      uint32_t v = (old & static_cast<uint32_t>(b->value)) | features;
      a->value = v;
      if (v == 0)
        a->kind = PK_REMOVE;
      return old != v;
    }
    if (features) {
      if (a) {
        bool changed = features != static_cast<uint32_t>(a->value);
        a->value = features;
        return changed;
      }
      b->value = features;
      return true;
    }
    if (a) {
      a->kind = PK_REMOVE;
      return true;
    }
    return false;
  }
  XOL_FAIL();
}

void _xol_x86_elf_link_fixup_gnu_properties(xol_link_context *info,
                                            program_property_node **head) {
  (void)info;
  for (program_property_node **pp = head; *pp;) {
    program_property &p = (*pp)->property;
    if (p.type > 0xdfffffffu)
      break;
    if (p.type >= 0xc0000001u && p.type <= 0xc000ffffu && p.value == 0)
      *pp = (*pp)->next;
    else
      pp = &(*pp)->next;
  }
}

xol *_xol_x86_elf_link_setup_gnu_properties(xol_link_context *info) {
  xol *out = info->output_file;
  unsigned class_align = get_elf_backend_data(out)->class_size_info->class_byte == 2 ? 3 : 2;

  // 1. The first input with properties, and the last input with sections.
  xol *prop_input = nullptr, *fallback = nullptr;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!xol_is_elf(in) || !elf_tdata(in) || !in->first_section)
      continue;
    fallback = in;
    if (elf_tdata(in)->property_list) {
      prop_input = in;
      break;
    }
  }
  if (!is_x86_table(info))
    return prop_input;

  // 2. What the options force, and what is left to report.
  const x86_link_options *o = link_options(info);
  uint32_t report_mode = o->cet_report_mode;
  uint32_t features = 0;
  if (o->ibt_note) {
    features |= kFeatureIbt;
    report_mode &= ~uint32_t(CET_REPORT_IBT);
  }
  if (o->shstk_note) {
    features |= kFeatureShstk;
    report_mode &= ~uint32_t(CET_REPORT_SHSTK);
  }
  if (!(report_mode & (CET_REPORT_IBT | CET_REPORT_SHSTK)))
    report_mode = 0;

  if (fallback && features) {
    program_property *p = _xol_elf_get_property(fallback, kFeature1And, 4);
    p->value |= features;
    p->kind = PK_NUMBER;
    if (!prop_input) {
      asection *sec = xol_make_section_with_flags(
          fallback, ".note.gnu.property",
          SF_ALLOC | SF_LOAD | SF_READONLY | SF_DATA | SF_HAS_CONTENTS | SF_IN_MEMORY);
      if (!sec) {
        if (info->callback_table && info->callback_table->einfo)
          info->callback_table->einfo(_("%F%P: failed to create GNU property section\n"));
        return nullptr;
      }
      sec->align_power = class_align;
      if (elf_private_section_data *esd = elf_section_data(sec))
        esd->header.type = SHT_NOTE;
    }
  }

  // 3. Inputs without the marks the report asks about.
  if (report_mode && info->callback_table && info->callback_table->einfo) {
    const char *fmt = (report_mode & CET_REPORT_WARNING)
                          ? _("%P: %pB: warning: missing %s\n")
                          : _("%X%P: %pB: error: missing %s\n");
    for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
      if ((in->file_flags & (XF_DYNAMIC | XF_LINKER_CREATED | XF_PLUGIN)) || !xol_is_elf(in) ||
          !elf_tdata(in))
        continue;
      program_property *p = find_property(in, kFeature1And);
      uint32_t v = p ? static_cast<uint32_t>(p->value) : 0;
      bool no_ibt = (report_mode & CET_REPORT_IBT) && !(v & kFeatureIbt);
      bool no_shstk = (report_mode & CET_REPORT_SHSTK) && !(v & kFeatureShstk);
      const char *what = no_ibt && no_shstk ? _("IBT and SHSTK properties")
                         : no_ibt           ? _("IBT property")
                         : no_shstk         ? _("SHSTK property")
                                            : nullptr;
      if (what)
        info->callback_table->einfo(fmt, in, what);
    }
  }

  // 4. The generic merge; its input holds the output's note.
  return _xol_elf_link_setup_gnu_properties(info);
}

xol *elf_x86_64_link_setup_gnu_properties(xol_link_context *info) {
  if (info->link_table && !is_x86_table(info))
    XOL_FAIL();
  return _xol_x86_elf_link_setup_gnu_properties(info);
}

xol *elf_i386_link_setup_gnu_properties(xol_link_context *info) {
  if (info->link_table && !is_x86_table(info))
    XOL_FAIL();
  return _xol_x86_elf_link_setup_gnu_properties(info);
}

}  // extern "C"
