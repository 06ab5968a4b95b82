// Around adding symbols: the archive pass that loads the members a link
// needs, the archive-map lookup of versioned names, DT_NEEDED entries and
// the input that owns the dynamic sections, the per-input DT_NEEDED name
// and library class, the link's lists of needed libraries and run paths,
// and symbols that the link editor's script defines.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "elflink/elf-link-private.h"

using namespace elflink;

namespace {

// An all-ones pointer marks a lookup that failed, as against null for a name that is not in the
// table. It may only be compared, never followed.
elf_link_entry *const kLookupFailed = reinterpret_cast<elf_link_entry *>(~uintptr_t(0));

// All three tests are needed before the ELF private data is read: an archive or a foreign format
// has none of the kind used here.
bool elf_object(const xol *d) { return xol_is_elf(d) && d->format == xol_object && elf_private(d); }

// Whether archive member M defines NAME as global data (so that it
// replaces a common symbol of that name).
bool member_defines_data(xol *m, const char *name) {
  // A member that the plugin claims is read through its plugin_dummy when it has one. The plugin
  // is asked only while plugin_state is 0.
  if (m->plugin_state == 1 || (m->plugin_state == 0 && xol_link_plugin_object_p(m)))
    if (m->plugin_dummy)
      m = m->plugin_dummy;
  if (!elf_object(m))
    return false;
  elf_private_data *td = elf_private(m);
  const elf_backend_table *be = elf_backend(m);
  elf_host_shdr *hdr = (m->file_flags & XF_DYNAMIC) && td->dynsym_index
                           ? &td->dynamic_symbols_header
                           : &td->symbol_table_header;
  const elf_class_size_info *si = elf_class_sizes(m);
  size_t count = si->sym_entry_size ? hdr->size / si->sym_entry_size : 0;
  // In an ELF symbol table sh_info is the index of the first non-local symbol, so locals are never
  // read: with 100 symbols and an info of 60, the last 40 are. A table without such symbols ends
  // the search here.
  size_t first = hdr->info;
  if (first >= count)
    return false;
  elf_host_sym *syms = xol_elf_get_elf_syms(m, hdr, count - first, first, nullptr, nullptr,
                                            nullptr);
  if (!syms)
    return false;
  bool result = false;
  for (size_t i = 0; i < count - first; i++) {
    const char *n = xol_elf_string_from_elf_section(m, hdr->link, syms[i].name);
    if (!n || strcmp(n, name) != 0)
      continue;
    const elf_host_sym &s = syms[i];
    unsigned bind = ELF_ST_BIND(s.info);
    bool common = be->common_definition ? be->common_definition(&syms[i])
                                        : s.shndx == SHN_HOST_COMMON;
    // The first symbol of the name decides. Weak symbols, functions, undefined and common symbols
    // do not count, nor do reserved section indexes below SHN_HOST_ABS; an absolute symbol does.
    result = (bind == STB_GLOBAL || bind >= STB_LOOS) &&
             !function_type(be, ELF_ST_TYPE(s.info)) && s.shndx != SHN_UNDEF && !common &&
             !(s.shndx >= SHN_HOST_LORESERVE && s.shndx < SHN_HOST_ABS);
    break;
  }
  free(syms);
  return result;
}

// Whether an entry of the dynamic owner's .dynamic matches.
template <typename F> bool find_dynamic_entry(xol_link_context *info, F match) {
  elf_link_hash_table *t = elf_link_table(info);
  asection *sdyn = t->dynamic_owner ? xol_get_linker_section(t->dynamic_owner, ".dynamic")
                                    : nullptr;
  if (!sdyn || !sdyn->contents)
    return false;
  const elf_class_size_info *si = elf_class_sizes(t->dynamic_owner);
  size_t n = si->dyn_entry_size;
  // The bound is written as a subtraction so that the offset cannot wrap, and a partial entry at
  // the end is ignored: with 40 bytes and entries of 16, offsets 0 and 16 are read. Unlike the
  // reader of an input's .dynamic below, this does not stop at DT_NULL.
  for (xol_size_type off = 0; n && sdyn->size >= n && off <= sdyn->size - n; off += n) {
    elf_host_dyn d;
    si->swap_dyn_in(t->dynamic_owner, sdyn->contents + off, &d);
    if (match(d))
      return true;
  }
  return false;
}

}  // namespace

namespace elflink {

// The map is walked in passes. An entry whose name is undefined loads its member, and a pass that
// adds undefined names is followed by another, because a member earlier in the map may define
// them. The walk ends with a pass that adds none.
bool add_archive_symbols(xol *desc, xol_link_context *info) {
  if (!desc->has_symbol_map) {
    // The error is cleared first so that an older one is not taken for the result of the open. An
    // archive without members needs no map and succeeds; one with members fails.
    xol_set_error(xol_error_no_error);
    if (!xol_openr_next_archived_file(desc, nullptr))
      return xol_get_error() == xol_error_no_more_archived_files ||
             xol_get_error() == xol_error_no_error;
    xol_set_error(xol_error_no_armap);
    return false;
  }
  archive_data *ad = xol_ardata(desc);
  if (!ad || ad->symdef_count == 0)
    return true;
  // An archive need not be ELF itself, in which case the output's backend supplies the lookup.
  const elf_backend_table *be =
      xol_is_elf(desc) ? elf_backend(desc) : elf_backend(info->output_file);
  elf_link_entry *(*lookup)(xol *, xol_link_context *, const char *) =
      be->archive_symbol_lookup ? be->archive_symbol_lookup : _xol_elf_archive_symbol_lookup;
  xol_size_type c = ad->symdef_count;
  unsigned char *included = static_cast<unsigned char *>(xol_zmalloc(c));
  if (!included)
    return false;
  // The names' hashes, taken when first looked up, for the passes after
  // (a new pass comes when a member left references undefined); a length
  // of SIZE_MAX while not taken, none without the memory.
  xol_hash_table *names = &info->link_table->table;
  uint64_t *hashes = static_cast<uint64_t *>(malloc(c * sizeof(uint64_t)));
  size_t *lengths = static_cast<size_t *>(malloc(c * sizeof(size_t)));
  // The hashes only save time. If either array cannot be had, both are dropped and the pass runs
  // without them.
  if (!hashes || !lengths) {
    free(hashes);
    free(lengths);
    hashes = nullptr;
    lengths = nullptr;
  } else {
    memset(lengths, 0xff, c * sizeof(size_t));
  }
  // From here on each return goes through finish, which ends the use of the known hash and frees
  // the three arrays.
  auto finish = [&](bool ok) {
    if (hashes)
      _xol_hash_know(names, nullptr, 0, 0);
    free(hashes);
    free(lengths);
    free(included);
    return ok;
  };
  // The names' entries lie far apart in the table: what a lookup reads is
  // fetched by stages ahead (the name; then it is hashed and its bucket
  // fetched; then the head of the bucket).
  auto fetch_ahead = [&](xol_size_type j, int stage) {
    // This may be called only while the hash arrays exist. An entry past the end, already done or
    // nameless is passed over.
    if (j >= c || included[j] || !ad->symdefs[j].name)
      return;
    // Once the hash is known either stage can use it. If it is not, only stage 0 takes it, and
    // stage 1 does nothing.
    if (lengths[j] != SIZE_MAX) {
      _xol_hash_prefetch(names, hashes[j], stage);
    } else if (stage == 0) {
      hashes[j] = xol_hash_hash(ad->symdefs[j].name, &lengths[j]);
      _xol_hash_prefetch(names, hashes[j], 0);
    }
  };
  bool loop = true;
  while (loop) {
    loop = false;
    // No member lies at -1, so the first entry of a pass never matches.
    xol_file_ptr last = -1;
    for (xol_size_type i = 0; i < c; i++) {
      if (included[i])
        continue;
      armap_entry *e = &ad->symdefs[i];
      if (e->file_offset == last) {
        included[i] = 1;
        continue;
      }
      if (!e->name)
        continue;
      // At entry 0 the name of entry 24 is fetched, entry 12 is hashed and the bucket head of
      // entry 6 is asked for. The first dozen entries have had no such start and are hashed just
      // below.
      if (hashes) {
        if (i + 24 < c)
          __builtin_prefetch(ad->symdefs[i + 24].name);
        fetch_ahead(i + 12, 0);
        fetch_ahead(i + 6, 1);
        if (lengths[i] == SIZE_MAX)
          hashes[i] = xol_hash_hash(e->name, &lengths[i]);
        _xol_hash_know(names, e->name, hashes[i], lengths[i]);
      }
      elf_link_entry *h = lookup(desc, info, e->name);
      if (h == kLookupFailed)
        return finish(false);
      if (!h)
        continue;
      if (h->root.kind == link_hash_undefined) {
        // Its definition lay in a discarded section of a loaded member.
        if (h->output_symbol_index == -3)
          continue;
      } else if (h->root.kind == link_hash_common) {
        // A common symbol is already a definition of sorts, so a member is loaded for it only if
        // it brings real data. A member that cannot be read is passed over here, while for an
        // undefined name it fails the link. The entry stays open for later passes.
        xol *m = _xol_get_elt_at_filepos(desc, e->file_offset);
        if (!m || !xol_check_format(m, xol_object) || !member_defines_data(m, e->name))
          continue;
      } else {
        // A weak reference loads nothing, but a member loaded later may make it strong, so its
        // entry is not closed. In the other cases the name needs no member and the entry is done.
        if (h->root.kind != link_hash_weak_undefined)
          included[i] = 1;
        continue;
      }
      xol *m = _xol_get_elt_at_filepos(desc, e->file_offset);
      if (!m || !xol_check_format(m, xol_object))
        return finish(false);
      // A member that is already part of the link is not added twice; its entries are only marked.
      if (!m->linker_input) {
        // New undefined names are put at the end of the list, so a moved tail shows that the
        // member brought some.
        xol_link_entry *old_tail = info->link_table->undefs_tail;
        xol *repl = m;
        // The callback can refuse the member, which leaves the entry open, or put another input in
        // its place through REPL.
        if (info->callback_table && info->callback_table->include_archive_member &&
            !info->callback_table->include_archive_member(info, m, e->name, &repl))
          continue;
        if (!repl)
          repl = m;
        if (!repl->target->add_link_symbols(repl, info))
          return finish(false);
        if (info->link_table->undefs_tail != old_tail)
          loop = true;
      }
      // Every entry of the member is done.
      for (xol_size_type k = i + 1; k > 0 && ad->symdefs[k - 1].file_offset == e->file_offset;
           k--)
        included[k - 1] = 1;
      last = e->file_offset;
    }
  }
  return finish(true);
}

}  // namespace elflink

extern "C" {

// The map may hold "foo@@V1" while the link refers to "foo@V1" or plain "foo", so those are tried
// in that order after the name itself. A name with a single '@' is not a default version and gets
// no second try.
elf_link_entry *_xol_elf_archive_symbol_lookup(xol *desc, xol_link_context *info,
                                               const char *name) {
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(
      xol_link_hash_lookup(info->link_table, name, false, false, true));
  if (h)
    return h;
  const char *p = strchr(name, '@');
  if (!p || p[1] != '@')
    return nullptr;
  size_t len = strlen(name);
  char *copy = static_cast<char *>(xol_alloc(desc, len));
  if (!copy)
    return kLookupFailed;
  // For "foo@@V1" LEN is 7 and FIRST is 4: "foo@" is copied, then the 2 characters "V1", and the
  // end goes to index 6. Dropping one '@' leaves room for it in LEN bytes. Cutting at index 3
  // later gives "foo".
  size_t first = static_cast<size_t>(p - name) + 1;
  memcpy(copy, name, first);
  memcpy(copy + first, p + 2, len - first - 1);
  copy[len - 1] = 0;
  h = reinterpret_cast<elf_link_entry *>(
      xol_link_hash_lookup(info->link_table, copy, false, false, true));
  if (!h) {
    copy[first - 1] = 0;
    h = reinterpret_cast<elf_link_entry *>(
        xol_link_hash_lookup(info->link_table, copy, false, false, true));
  }
  xol_release(desc, copy);
  return h;
}

// This prepares the entry for a definition by the script; xol_elf_set_script_symbol gives it
// section and value. With PROVIDE no entry is created, so a name that nobody mentions is left out
// and counts as success. Without it a missing entry means that the lookup failed.
bool xol_elf_record_link_assignment(xol *out, xol_link_context *info, const char *name,
                                    bool provide, bool hidden) {
  if (!is_elf_link_table(info->link_table))
    return true;
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(
      xol_link_hash_lookup(info->link_table, name, !provide, true, false));
  if (!h)
    return provide;
  if (h->root.kind == link_hash_warning)
    h = reinterpret_cast<elf_link_entry *>(h->root.u.i.link);
  if (h->version_state == VERSION_UNKNOWN) {
    const char *at = strchr(name, '@');
    // The first '@' is examined here, so the test looks at the character after it: "foo@V1" is
    // hidden and "foo@@V1" is the default.
    if (at)
      h->version_state = at != name && at[1] != '@' ? VERSION_HIDDEN : VERSION_DEFAULT;
  }
  if (h->not_elf) {
    xol_elf_link_mark_dynamic_symbol(info, h, nullptr);
    h->not_elf = 0;
  }
  const elf_backend_table *be = elf_backend(out);
  switch (h->root.kind) {
    case link_hash_indirect: {
      // The name the indirection ends at now stands for this definition.
      elf_link_entry *target = h;
      // The count bounds the walk, so a ring of indirections cannot hold it forever.
      unsigned n = 0;
      while (target->root.kind == link_hash_indirect && target->root.u.i.link && n++ < (1u << 20))
        target = reinterpret_cast<elf_link_entry *>(target->root.u.i.link);
      if (target->root.kind == link_hash_warning) {
        xol_assert("elflink", 684);
        return false;
      }
      // The direction is reversed: if "foo" led to a library's "foo@@V1", the latter now leads to
      // "foo", which takes over its flags. H is made undefined and falls through to the next case,
      // which makes it new.
      target->root.kind = link_hash_indirect;
      target->root.u.i.link = &h->root;
      target->root.u.i.warning = nullptr;
      h->root.kind = link_hash_undefined;
      h->root.u.undef.owner = nullptr;
      if (be->copy_indirect_symbol)
        be->copy_indirect_symbol(info, h, target);
      else
        _xol_elf_link_hash_copy_indirect(info, h, target);
      [[fallthrough]];
    }
    case link_hash_undefined:
    case link_hash_weak_undefined: {
      // Membership is asked before the kind changes, and the list is repaired after it, since an
      // entry that is no longer undefined must not stay on it.
      bool listed = on_undefined_list(info, h);
      h->root.kind = link_hash_new;
      if (listed)
        xol_link_repair_undef_list(info->link_table);
      break;
    }
    default:
      break;
  }
  // The script's definition takes the place of a library's, so the library's version no longer
  // applies. For PROVIDE the entry also becomes undefined, one of the kinds that
  // xol_elf_set_script_symbol accepts.
  if (h->defined_dynamic && !h->defined_regular) {
    h->version_info = nullptr;
    if (provide) {
      h->root.kind = link_hash_undefined;
      h->root.u.undef.owner = nullptr;
    }
  }
  h->defined_regular = 1;
  // Marked at once, so that section garbage collection does not treat the symbol as unused.
  h->gc_marked = 1;
  if (hidden) {
    // Visibility sits in the low two bits of st_other, and the other bits are kept. Internal is
    // stricter than hidden and is not loosened.
    if (elf_entry_visibility(h) != STV_INTERNAL)
      h->elf_other = static_cast<uint8_t>((h->elf_other & ~3u) | STV_HIDDEN);
    hide_entry(be, info, h, true);
  }
  if (!xol_link_relocatable(info) && h->dynamic_symbol_index != -1 &&
      (elf_entry_visibility(h) == STV_INTERNAL || elf_entry_visibility(h) == STV_HIDDEN))
    h->made_local = 1;
  // Another module can see the symbol in these cases, so it needs a dynamic entry unless it was
  // made local.
  if ((h->referenced_dynamic || h->defined_dynamic || xol_link_shared(info) ||
       elf_link_table(info)->keep_hidden_dynamic) &&
      !h->made_local && h->dynamic_symbol_index == -1) {
    if (!xol_elf_link_record_dynamic_symbol(info, h))
      return false;
    if (h->weak_alias_flag) {
      // A weak alias shares its storage with the real definition, so that one must be dynamic as
      // well. The step count bounds the walk along the chain.
      elf_link_entry *def = h;
      for (unsigned n = 0; def->weak_alias_flag && def->alias_or_hash.alias && n < (1u << 20);
           n++)
        def = def->alias_or_hash.alias;
      if (def->dynamic_symbol_index == -1)
        return xol_elf_link_record_dynamic_symbol(info, def);
    }
  }
  return true;
}

bool xol_elf_set_script_symbol(xol_link_context *info, const char *name, asection *sec,
                               xol_vma value) {
  if (!is_elf_link_table(info->link_table))
    return true;
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(
      xol_link_hash_lookup(info->link_table, name, false, false, true));
  if (!h)
    return true;
  // A name the script defines: recorded and not defined by an input, or
  // defined by the script before.
  bool recorded = h->defined_regular && (h->root.kind == link_hash_new ||
                                         h->root.kind == link_hash_undefined ||
                                         h->root.kind == link_hash_weak_undefined);
  // A definition by an input is left alone. The second condition lets the script set its own
  // symbol again, as when a later evaluation moves its value.
  if (!recorded && !(elf_entry_is_defined(h) && h->root.script_defined))
    return true;
  h->root.kind = link_hash_defined;
  // A null SEC makes the value absolute.
  h->root.u.def.section = sec ? sec : xol_abs_section_ptr;
  h->root.u.def.value = value;
  h->root.linker_defined = 1;
  h->root.script_defined = 1;
  return true;
}

// Returns -1 on failure, 0 when an entry was added and 1 when the library was listed already.
int xol_elf_add_dt_needed_tag(xol *desc, xol_link_context *info) {
  if (!_xol_elf_link_create_dynstrtab(desc, info))
    return -1;
  elf_link_hash_table *t = elf_link_table(info);
  const char *soname = elf_private(desc)->needed_name;
  if (!soname)
    soname = desc->file_name;
  size_t strindex = _xol_elf_strtab_add(t->dynstr_builder, soname, false);
  if (strindex == static_cast<size_t>(-1))
    return -1;
  // A count of 1 means that the string is new, so no entry can name it and the search is spared. A
  // higher count may come from some other use of the string, so .dynamic must be searched. If an
  // entry is found, the reference just taken is given back.
  if (_xol_elf_strtab_refcount(t->dynstr_builder, strindex) != 1 &&
      find_dynamic_entry(info, [&](const elf_host_dyn &d) {
        return d.tag == DT_NEEDED && d.value == strindex;
      })) {
    _xol_elf_strtab_delref(t->dynstr_builder, strindex);
    return 1;
  }
  // The dynamic sections must exist before an entry can be added to them.
  if (!_xol_elf_link_create_dynamic_sections(t->dynamic_owner, info) ||
      !_xol_elf_add_dynamic_entry(info, DT_NEEDED, strindex))
    return -1;
  return 0;
}

bool _xol_elf_link_create_dynstrtab(xol *desc, xol_link_context *info) {
  elf_link_hash_table *t = elf_link_table(info);
  if (!t->dynamic_owner) {
    xol *owner = desc;
    // A shared library or plugin input is a poor home for the linker's sections, so the first
    // regular ELF input of the target's kind is sought. Without one, DESC itself becomes the
    // owner. The choice is made once and later calls keep it.
    if (desc->file_flags & (XF_DYNAMIC | XF_PLUGIN))
      for (xol *candidate = info->first_input; candidate;
           candidate = static_cast<xol *>(candidate->link_next)) {
        if ((candidate->file_flags & (XF_DYNAMIC | XF_LINKER_CREATED | XF_PLUGIN)) ||
            !elf_object(candidate) || elf_private(candidate)->kind != t->target_kind_id ||
            (candidate->first_section && candidate->first_section->info_kind == SEC_INFO_JUST_SYMS))
          continue;
        owner = candidate;
        break;
      }
    t->dynamic_owner = owner;
  }
  if (!t->dynstr_builder) {
    t->dynstr_builder = _xol_elf_strtab_init();
    if (!t->dynstr_builder)
      return false;
  }
  return true;
}

bool on_needed_list(const char *name, needed_list *list, needed_list *stop) {
  if (!name)
    return false;
  for (needed_list *l = list; l && l != stop; l = l->next) {
    if (!l->name || strcmp(name, l->name) != 0)
      continue;
    // An entry counts at once unless the input that asked for it has bit 0 of its library class
    // set. Such an input must itself be named earlier in the list. The inner search stops at L, so
    // each one covers a shorter stretch and the recursion ends.
    if (!l->by || !elf_object(l->by) || (elf_private(l->by)->dyn_lib_class & 1) == 0 ||
        on_needed_list(elf_private(l->by)->needed_name, list, l))
      return true;
  }
  return false;
}

void xol_elf_set_dt_needed_name(xol *d, const char *name) {
  if (elf_object(d))
    elf_private(d)->needed_name = name;
}

int xol_elf_get_dyn_lib_class(xol *d) {
  return elf_object(d) ? static_cast<int>(elf_private(d)->dyn_lib_class) : 0;
}

void xol_elf_set_dyn_lib_class(xol *d, unsigned int lib_class) {
  // Only the low four bits are kept: 0x1f is stored as 0xf.
  if (elf_object(d))
    elf_private(d)->dyn_lib_class = lib_class & 0xf;
}

needed_list *xol_elf_get_needed_list(xol *, xol_link_context *info) {
  if (!is_elf_link_table(info->link_table))
    return nullptr;
  // This is the table's own list and not a copy.
  return elf_link_table(info)->needed_libraries;
}

needed_list *xol_elf_get_runpath_list(xol *, xol_link_context *info) {
  if (!is_elf_link_table(info->link_table))
    return nullptr;
  return elf_link_table(info)->run_paths;
}

// An input that is not ELF, or has no .dynamic or an empty one, succeeds with an empty list. Names
// are put in front, so entries for A and then B give the list B, A.
bool xol_elf_get_xol_needed_list(xol *desc, needed_list **pneeded) {
  *pneeded = nullptr;
  if (!elf_object(desc))
    return true;
  asection *s = xol_get_section_by_name(desc, ".dynamic");
  if (!s || s->size == 0)
    return true;
  unsigned char *dynbuf = nullptr;
  if (!xol_malloc_and_get_section(desc, s, &dynbuf))
    return false;
  elf_private_section_data *esd = elf_section_private(s);
  // The link field of the section header gives the string table, without which no name can be
  // read.
  if (!esd || esd->elf_index == 0 || esd->header.link == 0) {
    free(dynbuf);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  unsigned shlink = esd->header.link;
  const elf_class_size_info *si = elf_class_sizes(desc);
  size_t n = si->dyn_entry_size;
  bool ok = true;
  for (xol_size_type off = 0; n && s->size >= n && off <= s->size - n; off += n) {
    elf_host_dyn d;
    si->swap_dyn_in(desc, dynbuf + off, &d);
    if (d.tag == DT_NULL)
      break;
    if (d.tag != DT_NEEDED)
      continue;
    // A larger value would be cut by the cast and could pick a wrong string, so it is treated as
    // having none.
    const char *str = d.value <= UINT32_MAX ? xol_elf_string_from_elf_section(
                                                  desc, shlink, static_cast<unsigned>(d.value))
                                            : nullptr;
    needed_list *l =
        str ? static_cast<needed_list *>(xol_alloc(desc, sizeof(needed_list))) : nullptr;
    if (!l) {
      // A bad string sets its own error here, while a failed allocation keeps the one it raised.
      // Nodes already linked stay in *pneeded although the call fails.
      if (!str)
        xol_set_error(xol_error_bad_value);
      ok = false;
      break;
    }
    l->by = desc;
    l->name = str;
    l->next = *pneeded;
    *pneeded = l;
  }
  free(dynbuf);
  return ok;
}

}  // extern "C"
