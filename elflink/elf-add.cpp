// Adding the symbols of ELF objects, shared libraries and archives to a
// link: merging each global symbol into the table, COMDAT groups, versioned
// names of shared libraries and the archive pass.
#include <cstdlib>
#include <cstring>

#include "elflink/elf-link-private.h"

using namespace elflink;

namespace elflink {

elf_link_private *private_of(elf_link_hash_table *t) {
  if (!t->priv)
    t->priv = new elf_link_private();
  return t->priv;
}

void free_private(elf_link_hash_table *t) {
  delete t->priv;
  t->priv = nullptr;
}

xol *dynamic_owner(xol_link_context *info) {
  elf_link_hash_table *t = elf_hash_table(info);
  if (!t->dynamic_owner) {
    for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next))
      if (xol_is_elf(in) && in->format == xol_object && !elf_is_dynamic_input(in)) {
        t->dynamic_owner = in;
        break;
      }
  }
  return t->dynamic_owner;
}

asection *make_linker_section(xol_link_context *info, const char *name, uint32_t flags,
                              unsigned align_power) {
  xol *owner = dynamic_owner(info);
  if (!owner) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  asection *s = xol_get_linker_section(owner, name);
  if (s)
    return s;
  s = xol_make_section_anyway_with_flags(owner, name, flags | SF_LINKER_CREATED);
  if (!s)
    return nullptr;
  s->align_power = align_power;
  return s;
}

bool link_is_dynamic(xol_link_context *info) {
  if (xol_link_relocatable(info))
    return false;
  if (xol_link_shared(info) || xol_link_pic(info))
    return true;
  elf_link_hash_table *t = elf_hash_table(info);
  return t->priv && !t->priv->shared_libs.empty();
}

uint64_t *local_got_offsets(xol *input, bool create) {
  elf_private_data *td = elf_tdata(input);
  if (td->local_symbol_data || !create)
    return td->local_symbol_data;
  size_t n = td->symbol_table_header.info;
  if (n == 0)
    n = 1;
  uint64_t *a = static_cast<uint64_t *>(xol_alloc(input, n * sizeof(uint64_t)));
  if (!a)
    return nullptr;
  for (size_t i = 0; i < n; i++)
    a[i] = ~uint64_t(0);
  td->local_symbol_data = a;
  return a;
}

}  // namespace elflink

namespace {

bool is_discarded(const asection *s) {
  return s && s->out_section && xol_is_abs_section(s->out_section) &&
         s->info_kind != SEC_INFO_MERGE && s->info_kind != SEC_INFO_JUST_SYMS;
}

// Drops the COMDAT groups of IN whose signature an earlier input kept.
bool handle_groups(xol *in, xol_link_context *info) {
  elf_link_hash_table *t = elf_hash_table(info);
  if (xol_link_relocatable(info) && info->flatten_groups == 0) {
    // Relocatable output keeps every group as it is.
  }
  for (asection *g = in->first_section; g; g = g->next) {
    elf_private_section_data *gsd = elf_section_data(g);
    if (!gsd || gsd->header.type != SHT_GROUP)
      continue;
    if (!xol_link_relocatable(info))
      g->flags |= SF_EXCLUDE;
    asection *first = gsd->next_in_group;
    // The reader marks COMDAT groups link-once (the flag word is read there).
    if (!first || !(g->flags & SF_LINK_ONCE))
      continue;
    const char *sig = elf_section_data(first)->group_name;
    if (!sig)
      continue;
    if (!t->comdat_groups) {
      t->comdat_groups = static_cast<xol_hash_table *>(xol_zmalloc(sizeof(xol_hash_table)));
      if (!t->comdat_groups ||
          !xol_hash_table_init(t->comdat_groups, xol_hash_newfunc, sizeof(xol_hash_node)))
        return false;
    }
    xol_hash_node *seen = xol_hash_lookup(t->comdat_groups, sig, false, false);
    if (!seen) {
      if (!xol_hash_lookup(t->comdat_groups, sig, true, true))
        return false;
      continue;
    }
    // A later copy of a kept group: none of its members is linked.
    g->out_section = xol_abs_section_ptr;
    asection *m = first;
    unsigned guard = 0;
    do {
      m->out_section = xol_abs_section_ptr;
      m->flags |= SF_EXCLUDE;
      m = elf_section_data(m)->next_in_group;
    } while (m && m != first && ++guard < in->section_count + 1);
  }
  return true;
}

// Reads the whole of a section of IN by its ELF index (heap; null when
// missing or unreadable).
unsigned char *read_elf_section(xol *in, unsigned idx, xol_size_type *size) {
  asection *s = idx ? xol_section_from_elf_index(in, idx) : nullptr;
  if (!s || !(s->flags & SF_HAS_CONTENTS))
    return nullptr;
  unsigned char *buf = nullptr;
  if (!xol_malloc_and_get_section(in, s, &buf))
    return nullptr;
  *size = s->size;
  return buf;
}

// The DT_SONAME, DT_NEEDED and run-path strings of a shared library.
bool read_dynamic_info(xol *in, elf_link_private *p, const char **soname) {
  *soname = nullptr;
  asection *dyn = xol_get_section_by_name(in, ".dynamic");
  if (!dyn)
    return true;
  unsigned char *buf = nullptr;
  if (!xol_malloc_and_get_section(in, dyn, &buf))
    return false;
  const elf_class_size_info *si = elf_size_info(in);
  uint32_t strndx = elf_section_data(dyn)->header.link;
  xol_size_type n = dyn->size / si->dyn_entry_size;
  bool ok = true;
  for (xol_size_type i = 0; i < n; i++) {
    elf_host_dyn d;
    si->swap_dyn_in(in, buf + i * si->dyn_entry_size, &d);
    if (d.tag == DT_NULL)
      break;
    if (d.tag != DT_SONAME && d.tag != DT_NEEDED && d.tag != DT_RUNPATH && d.tag != DT_RPATH)
      continue;
    if (d.value > UINT32_MAX) {
      ok = false;
      break;
    }
    const char *s = xol_elf_string_from_elf_section(in, strndx, static_cast<unsigned>(d.value));
    if (!s) {
      ok = false;
      break;
    }
    if (d.tag == DT_SONAME)
      *soname = s;
  }
  free(buf);
  if (!ok) {
    _xol_error_handler(_("%pB: invalid dynamic section"), in);
    xol_set_error(xol_error_bad_value);
  }
  (void)p;
  return ok;
}

struct new_symbol {
  const char *name;
  elf_host_sym sym;
  asection *sec;
  xol_vma value;
  bool dynamic;
  bool weak;
  bool undef;
  bool common;
  const void *version;   // definition record of a shared library
  bool hidden_version;
};

// Merges one symbol of input IN into the table; returns its entry.
elf_link_entry *merge_symbol(xol *in, xol_link_context *info, const new_symbol &ns) {
  elf_link_hash_table *t = elf_hash_table(info);
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(
      xol_link_hash_lookup(&t->root, ns.name, true, false, false));
  if (!h)
    return nullptr;
  h = elf_follow_link(h);
  if (h->root.kind == link_hash_new)
    h->not_elf = 0;
  uint8_t type = ELF_ST_TYPE(ns.sym.info);
  uint8_t vis = ELF_ST_VISIBILITY(ns.sym.other);

  // Reference flags.
  if (ns.dynamic) {
    if (ns.undef) {
      h->referenced_dynamic = 1;
      if (!ns.weak)
        h->referenced_dynamic_strong = 1;
    }
  } else {
    h->root.non_ir_ref_regular = 1;
    if (ns.undef) {
      h->referenced_regular = 1;
      if (!ns.weak)
        h->referenced_regular_strong = 1;
    }
    // The most constraining visibility of the regular inputs wins.
    unsigned ov = elf_entry_visibility(h);
    if (static_cast<unsigned>(vis - 1) < static_cast<unsigned>(ov - 1))
      h->elf_other = static_cast<uint8_t>((h->elf_other & ~3u) | vis);
    h->elf_other = static_cast<uint8_t>((h->elf_other & 3u) | (ns.sym.other & ~3u));
  }
  if (ns.dynamic && !ns.undef && vis != STV_DEFAULT)
    h->protected_regular_def = 1;

  auto define = [&](bool weak) {
    h->root.kind = weak ? link_hash_weak_defined : link_hash_defined;
    h->root.u.def.section = ns.sec;
    h->root.u.def.value = ns.value;
    h->elf_type = type;
    h->symbol_size = ns.sym.size;
    h->target_private = ns.sym.target_internal;
    h->not_elf = 0;
    h->unique_binding = ELF_ST_BIND(ns.sym.info) == STB_GNU_UNIQUE;
    if (ns.dynamic) {
      h->defined_dynamic = 1;
      h->defined_regular = 0;
      h->version_info = const_cast<void *>(ns.version);
    } else {
      h->defined_regular = 1;
      h->defined_dynamic = 0;
    }
  };
  auto make_common = [&]() {
    link_common_record *c = static_cast<link_common_record *>(
        xol_hash_allocate(&t->root.table, sizeof(link_common_record)));
    if (!c)
      return false;
    unsigned power = 0;
    while (power < 31 && (uint64_t(1) << power) < ns.value)
      power++;
    c->alignment_power = power;
    c->section = ns.sec;
    h->root.kind = link_hash_common;
    h->root.u.c.p = c;
    h->root.u.c.size = ns.sym.size;
    h->elf_type = type == STT_COMMON ? STT_OBJECT : type;
    h->symbol_size = ns.sym.size;
    h->defined_regular = 0;
    h->not_elf = 0;
    return true;
  };

  bool old_dynamic_def = elf_entry_is_defined(h) && !h->defined_regular && h->defined_dynamic;
  switch (h->root.kind) {
    case link_hash_new:
    case link_hash_undefined:
    case link_hash_weak_undefined:
      if (ns.common) {
        if (ns.dynamic)
          break;
        if (!make_common())
          return nullptr;
      } else if (!ns.undef) {
        define(ns.weak);
      } else {
        bool was_new = h->root.kind == link_hash_new;
        if (was_new || (h->root.kind == link_hash_weak_undefined && !ns.weak && !ns.dynamic)) {
          if (ns.dynamic && was_new) {
            // A reference from a shared library alone stays weak-undefined
            // for the purpose of reporting.
            h->root.kind = link_hash_undefined;
          } else {
            h->root.kind = (ns.weak && was_new) ? link_hash_weak_undefined
                                                 : link_hash_undefined;
          }
          h->root.u.undef.owner = in;
          if (was_new)
            xol_link_add_undef(&t->root, &h->root);
        }
        if (!ns.dynamic && type != STT_NOTYPE && h->elf_type == STT_NOTYPE)
          h->elf_type = type;
      }
      break;
    case link_hash_defined:
    case link_hash_weak_defined:
      if (ns.undef)
        break;
      if (ns.common) {
        if (old_dynamic_def && !ns.dynamic) {
          if (!make_common())
            return nullptr;
        }
        break;
      }
      if (ns.dynamic) {
        h->dynamic_def_seen = 1;
        if (h->defined_regular)
          h->defined_dynamic = 1;
        break;
      }
      if (old_dynamic_def) {
        define(ns.weak);
        h->dynamic_def_seen = 1;
        break;
      }
      // Two regular definitions.
      if (ns.weak)
        break;
      if (h->root.kind == link_hash_weak_defined) {
        define(false);
        break;
      }
      if (info->callback_table && info->callback_table->multiple_definition)
        info->callback_table->multiple_definition(info, &h->root, in, ns.sec, ns.value);
      break;
    case link_hash_common:
      if (ns.undef)
        break;
      if (ns.common) {
        if (ns.dynamic)
          break;
        if (ns.sym.size > h->root.u.c.size)
          h->root.u.c.size = ns.sym.size;
        unsigned power = 0;
        while (power < 31 && (uint64_t(1) << power) < ns.value)
          power++;
        if (power > h->root.u.c.p->alignment_power)
          h->root.u.c.p->alignment_power = power;
        h->symbol_size = h->root.u.c.size;
        break;
      }
      if (ns.dynamic || ns.weak) {
        if (ns.dynamic)
          h->dynamic_def_seen = 1;
        break;
      }
      if (info->callback_table && info->callback_table->common_symbol_merge)
        info->callback_table->common_symbol_merge(info, &h->root, in, link_hash_defined,
                                                  ns.sym.size);
      define(false);
      break;
    default:
      break;
  }
  return h;
}

bool add_object_symbols(xol *in, xol_link_context *info) {
  elf_link_hash_table *t = elf_hash_table(info);
  elf_link_private *p = private_of(t);
  elf_private_data *td = elf_tdata(in);
  xol *out = info->output_file;
  const elf_backend_table *obe = get_elf_backend_data(out);
  const elf_backend_table *ibe = get_elf_backend_data(in);
  if (!td || ibe->machine_code != obe->machine_code ||
      ibe->class_size_info->class_byte != obe->class_size_info->class_byte) {
    _xol_error_handler(_("%pB: file class or machine incompatible with the output"), in);
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  uint16_t etype = elf_elfheader(in)->type;
  bool dynamic = etype == ET_DYN;
  if (etype != ET_REL && etype != ET_DYN) {
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  if (dynamic && xol_link_relocatable(info)) {
    _xol_error_handler(_("%pB: a shared object cannot be linked into relocatable output"),
                       in);
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  in->linker_input = 1;

  const char *soname = nullptr;
  elf_host_shdr *hdr = dynamic ? &td->dynamic_symbols_header : &td->symbol_table_header;
  unsigned char *versym = nullptr;
  xol_size_type versym_size = 0;
  if (dynamic) {
    if (!read_dynamic_info(in, p, &soname))
      return false;
    if (!soname)
      soname = td->needed_name ? td->needed_name : in->file_name;
    const char *base = strrchr(soname, '/');
    if (base && !td->needed_name && soname == in->file_name)
      soname = base + 1;
    td->needed_name = soname;
    p->shared_libs.push_back(in);
    p->lib_needed.push_back((td->dyn_lib_class & 1) == 0);
    if (td->versym_index) {
      versym = read_elf_section(in, td->versym_index, &versym_size);
      if (!_xol_elf_slurp_version_tables(in, false)) {
        free(versym);
        return false;
      }
    }
  } else {
    if (!handle_groups(in, info))
      return false;
    if (!t->dynamic_owner)
      t->dynamic_owner = in;
  }

  const elf_class_size_info *si = elf_size_info(in);
  if (hdr->size == 0) {
    free(versym);
    return true;
  }
  if (hdr->entsize != si->sym_entry_size && hdr->entsize != 0) {
    free(versym);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  size_t count = hdr->size / si->sym_entry_size;
  size_t first = hdr->info;
  if (first > count || first == 0) {
    free(versym);
    _xol_error_handler(_("%pB: bad symbol table: first global %u of %u"), in,
                       static_cast<unsigned>(first), static_cast<unsigned>(count));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (versym && versym_size / 2 < count) {
    free(versym);
    _xol_error_handler(_("%pB: version table is shorter than the dynamic symbol table"), in);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  size_t nglob = count - first;
  elf_host_sym *syms = xol_elf_get_elf_syms(in, hdr, nglob, first, nullptr, nullptr, nullptr);
  if (!syms && nglob) {
    free(versym);
    return false;
  }
  elf_link_entry **hashes = nullptr;
  if (!dynamic) {
    hashes = static_cast<elf_link_entry **>(xol_zalloc(in, (nglob ? nglob : 1) * sizeof *hashes));
    if (!hashes) {
      free(syms);
      return false;
    }
    td->global_symbol_entries = hashes;
  }
  bool ok = true;
  for (size_t i = 0; i < nglob && ok; i++) {
    elf_host_sym &s = syms[i];
    new_symbol ns{};
    ns.sym = s;
    ns.dynamic = dynamic;
    uint8_t bind = ELF_ST_BIND(s.info);
    if (bind == STB_LOCAL) {
      // A local symbol in the global part: ignored, as the loader does.
      continue;
    }
    ns.weak = bind == STB_WEAK;
    ns.name = xol_elf_string_from_elf_section(in, hdr->link, s.name);
    if (!ns.name) {
      ok = false;
      break;
    }
    if (!*ns.name)
      continue;
    uint32_t shndx = s.shndx;
    if (shndx == SHN_UNDEF) {
      ns.sec = xol_und_section_ptr;
      ns.undef = true;
    } else if (shndx == SHN_HOST_ABS) {
      ns.sec = xol_abs_section_ptr;
      ns.value = s.value;
    } else if (ibe->common_definition ? ibe->common_definition(&s)
                                      : shndx == SHN_HOST_COMMON) {
      ns.common = true;
      ns.sec = xol_com_section_ptr;
      ns.value = s.value;   // alignment
    } else {
      asection *sec = xol_section_from_elf_index(in, shndx);
      if (!sec) {
        _xol_error_handler(_("%pB: symbol `%s' has a bad section index %u"), in, ns.name,
                           shndx);
        xol_set_error(xol_error_bad_value);
        ok = false;
        break;
      }
      ns.sec = sec;
      ns.value = dynamic ? s.value - sec->vma : s.value;
      if (is_discarded(sec)) {
        // A definition in a dropped group copy refers to the kept copy.
        ns.sec = xol_und_section_ptr;
        ns.undef = true;
        ns.value = 0;
        ns.weak = false;
      }
      if (ELF_ST_TYPE(s.info) == STT_GNU_IFUNC)
        td->has_ifunc_symbols = 1;
    }
    // The back end may change what a symbol adds (VxWorks makes its GOTT
    // symbols weak in position-independent links); inputs are read as the
    // plain target, so the output's hook serves when theirs is missing.
    bool (*add_hook)(xol *, xol_link_context *, elf_host_sym *, const char **, uint32_t *,
                     asection **, xol_vma *) = ibe->add_symbol_hook;
    if (!add_hook && info->output_file && xol_is_elf(info->output_file))
      add_hook = get_elf_backend_data(info->output_file)->add_symbol_hook;
    if (add_hook) {
      uint32_t flags = ns.weak ? SYF_WEAK : SYF_GLOBAL;
      if (!add_hook(in, info, &ns.sym, &ns.name, &flags, &ns.sec, &ns.value)) {
        ok = false;
        break;
      }
      if (!ns.sec || !ns.name)
        continue;
      ns.weak = (flags & SYF_WEAK) != 0;
    }
    if (dynamic && versym) {
      uint16_t v = static_cast<uint16_t>(versym[2 * (first + i)] |
                                         (versym[2 * (first + i) + 1] << 8));
      uint16_t idx = v & VERSYM_VERSION;
      ns.hidden_version = (v & VERSYM_HIDDEN) != 0;
      if (idx == VER_NDX_LOCAL && !ns.undef)
        continue;
      if (idx > VER_NDX_GLOBAL && !ns.undef) {
        if (idx > td->version_definition_count || !td->version_definitions) {
          _xol_error_handler(_("%pB: symbol `%s' has version %u past the definitions"), in,
                             ns.name, static_cast<unsigned>(idx));
          xol_set_error(xol_error_bad_value);
          ok = false;
          break;
        }
        ns.version = &td->version_definitions[idx - 1];
        if (ns.hidden_version) {
          // Only an explicit name@version reference reaches a hidden version.
          continue;
        }
      }
    }
    if (ns.undef && dynamic && ns.weak)
      continue;
    // name@@ver defines name in version ver; name@ver keeps its name and
    // is reached only through that version.
    unsigned vstate = VERSION_UNKNOWN;
    version_node *vnode = nullptr;
    if (!dynamic && !ns.undef) {
      const char *at = strchr(ns.name, '@');
      if (at) {
        bool dflt = at[1] == '@';
        const char *vname = at + (dflt ? 2 : 1);
        for (version_node *v = info->version_script; v; v = v->next)
          if (v->name && strcmp(v->name, vname) == 0)
            vnode = v;
        if (!vnode && !info->undefined_versions_ok && xol_link_shared(info)) {
          _xol_error_handler(_("%pB: version node not found for symbol %s"), in, ns.name);
          xol_set_error(xol_error_bad_value);
          ok = false;
          break;
        }
        vstate = dflt ? VERSION_DEFAULT : VERSION_HIDDEN;
        if (dflt) {
          char *base = static_cast<char *>(xol_alloc(in, static_cast<size_t>(at - ns.name) + 1));
          if (!base) {
            ok = false;
            break;
          }
          memcpy(base, ns.name, static_cast<size_t>(at - ns.name));
          base[at - ns.name] = 0;
          ns.name = base;
        }
      }
    }
    elf_link_entry *h = merge_symbol(in, info, ns);
    if (!h) {
      ok = false;
      break;
    }
    if (vstate != VERSION_UNKNOWN && h->defined_regular) {
      h->version_state = vstate;
      h->version_info = vnode;
    }
    if (hashes)
      hashes[i] = h;
  }
  free(syms);
  free(versym);
  return ok;
}

bool add_archive_symbols(xol *ar, xol_link_context *info) {
  elf_link_hash_table *t = elf_hash_table(info);
  if (!ar->has_symbol_map) {
    // An archive without members needs no map.
    xol *first = xol_openr_next_archived_file(ar, nullptr);
    if (!first)
      return true;
    _xol_error_handler(_("%pB: no archive symbol table"), ar);
    xol_set_error(xol_error_no_armap);
    return false;
  }
  archive_data *ad = xol_ardata(ar);
  if (!ad)
    return false;
  std::vector<bool> done(ad->symdef_count, false);
  bool again = true;
  while (again) {
    again = false;
    xol_file_ptr last_pos = -1;
    for (xol_size_type i = 0; i < ad->symdef_count; i++) {
      if (done[i])
        continue;
      armap_entry *e = &ad->symdefs[i];
      if (e->file_offset == last_pos) {
        done[i] = true;
        continue;
      }
      elf_link_entry *h = reinterpret_cast<elf_link_entry *>(
          xol_link_hash_lookup(&t->root, e->name, false, false, true));
      if (!h || h->root.kind != link_hash_undefined)
        continue;
      xol *m = _xol_get_elt_at_filepos(ar, e->file_offset);
      if (!m)
        return false;
      done[i] = true;
      if (m->linker_input)
        continue;
      if (!xol_check_format(m, xol_object))
        return false;
      xol *repl = nullptr;
      if (info->callback_table && info->callback_table->include_archive_member &&
          !info->callback_table->include_archive_member(info, m, e->name, &repl))
        continue;
      if (repl)
        m = repl;
      if (!m->target->add_link_symbols(m, info))
        return false;
      last_pos = e->file_offset;
      again = true;
    }
  }
  return true;
}

}  // namespace

extern "C" {

bool xol_elf_link_add_symbols(xol *input, xol_link_context *info) {
  if (!is_elf_hash_table(info->link_table))
    return false;
  switch (input->format) {
    case xol_object:
      return add_object_symbols(input, info);
    case xol_archive:
      return add_archive_symbols(input, info);
    default:
      xol_set_error(xol_error_wrong_format);
      return false;
  }
}

bool xol_elf_link_record_dynamic_symbol(xol_link_context *info, elf_link_entry *h) {
  elf_link_hash_table *t = elf_hash_table(info);
  if (h->dynamic_symbol_index != -1)
    return true;
  if (h->made_local && elf_entry_visibility(h) != STV_DEFAULT)
    return true;
  h->dynamic_symbol_index = static_cast<int64_t>(t->dynsym_count++);
  return true;
}

void xol_elf_link_mark_dynamic_symbol(xol_link_context *info, elf_link_entry *h,
                                      elf_host_sym *sym) {
  if (info->dynamic_data_export && sym &&
      (ELF_ST_TYPE(sym->info) == STT_OBJECT || ELF_ST_TYPE(sym->info) == STT_COMMON))
    h->dynamic_list_member = 1;
  xol_dynamic_list *dl = info->dynamic_symbol_list;
  if (dl && dl->match && dl->match(&dl->patterns, nullptr, elf_entry_name(h)))
    h->dynamic_list_member = 1;
}

bool _xol_elf_link_check_relocs(xol *input, xol_link_context *info) {
  // Relocations are scanned once, after every symbol is known, when the
  // dynamic sections are sized.
  return is_elf_hash_table(info->link_table) || true;
}

bool _xol_elf_default_relocs_compatible(const xol_target *in, const xol_target *out) {
  return in == out;
}

bool _xol_elf_relocs_compatible(const xol_target *in, const xol_target *out) {
  if (in == out)
    return true;
  const elf_backend_table *a = static_cast<const elf_backend_table *>(in->backend_table);
  const elf_backend_table *b = static_cast<const elf_backend_table *>(out->backend_table);
  return a && b && a->target_arch == b->target_arch &&
         a->relocs_compatible == b->relocs_compatible;
}

bool _xol_elf_common_definition(elf_host_sym *sym) { return sym->shndx == SHN_HOST_COMMON; }
unsigned int _xol_elf_common_section_index(asection *) { return SHN_HOST_COMMON; }
asection *_xol_elf_common_section(asection *) { return xol_com_section_ptr; }

void xol_elf_set_dyn_lib_class(xol *d, unsigned int lib_class) {
  if (xol_is_elf(d) && elf_tdata(d))
    elf_tdata(d)->dyn_lib_class = lib_class & 0xf;
}

void xol_elf_set_dt_needed_name(xol *d, const char *name) {
  if (xol_is_elf(d) && elf_tdata(d))
    elf_tdata(d)->needed_name = name;
}

const char *xol_elf_get_dt_soname(xol *d) {
  if (!xol_is_elf(d) || !elf_tdata(d) || elf_elfheader(d)->type != ET_DYN)
    return nullptr;
  const char *name = nullptr;
  elf_link_private p;
  if (!read_dynamic_info(d, &p, &name))
    return nullptr;
  return name;
}

elf_link_entry *_xol_elf_define_linkage_sym(xol *d, xol_link_context *info, asection *sec,
                                            const char *name) {
  elf_link_hash_table *t = elf_hash_table(info);
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(
      xol_link_hash_lookup(&t->root, name, true, false, false));
  if (!h)
    return nullptr;
  if (elf_entry_is_defined(h) && h->defined_regular && !h->root.linker_defined)
    return h;   // a definition of the inputs stays
  h->root.kind = link_hash_defined;
  h->root.u.def.section = sec;
  h->root.u.def.value = 0;
  h->root.linker_defined = 1;
  h->elf_type = STT_OBJECT;
  h->defined_regular = 1;
  h->not_elf = 0;
  if (elf_entry_visibility(h) != STV_INTERNAL)
    h->elf_other = static_cast<uint8_t>((h->elf_other & ~3u) | STV_HIDDEN);
  const elf_backend_table *be = get_elf_backend_data(d);
  if (be->hide_symbol)
    be->hide_symbol(info, h, true);
  else
    _xol_elf_link_hash_hide_symbol(info, h, true);
  return h;
}

}  // extern "C"

extern "C" {

bool xol_elf_record_link_assignment(xol *out, xol_link_context *info, const char *name,
                                    bool provide, bool hidden) {
  if (!is_elf_hash_table(info->link_table))
    return true;
  elf_link_hash_table *t = elf_hash_table(info);
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(
      xol_link_hash_lookup(&t->root, name, !provide, true, false));
  if (!h)
    return provide;
  h = elf_follow_link(h);
  if (provide && !(h->root.kind == link_hash_undefined ||
                   h->root.kind == link_hash_weak_undefined))
    return true;
  if (elf_entry_is_defined(h) && h->defined_regular && !h->root.linker_defined)
    return true;
  h->root.kind = link_hash_defined;
  h->root.u.def.section = xol_abs_section_ptr;
  h->root.u.def.value = 0;
  h->root.linker_defined = 1;
  h->root.script_defined = 1;
  h->defined_regular = 1;
  h->not_elf = 0;
  if (h->elf_type == STT_NOTYPE)
    h->elf_type = STT_NOTYPE;
  if (hidden)
    h->elf_other = static_cast<uint8_t>((h->elf_other & ~3u) | STV_HIDDEN);
  (void)out;
  return true;
}

bool xol_elf_set_script_symbol(xol_link_context *info, const char *name, asection *sec,
                               xol_vma value) {
  if (!is_elf_hash_table(info->link_table))
    return true;
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(
      xol_link_hash_lookup(info->link_table, name, false, false, true));
  if (!h || !h->root.linker_defined || !elf_entry_is_defined(h))
    return true;
  h->root.u.def.section = sec ? sec : xol_abs_section_ptr;
  h->root.u.def.value = sec ? value : value;
  return true;
}

}  // extern "C"
