// Link-time section decisions of the COFF linker: which copy of a COMDAT or
// link-once section stays, and which sections no live section refers to
// (section garbage collection).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "coff-link.h"

namespace {

bool is_defined(const xol_link_entry *h) {
  return h->kind == link_hash_defined || h->kind == link_hash_weak_defined;
}

const coff_comdat_record *comdat_of(const asection *sec) {
  if (!sec->owner || !sec->owner->target ||
      sec->owner->target->file_flavour != xol_target_coff_flavour)
    return nullptr;
  const coff_section_data *sd = coff_section_of(sec);
  return sd ? sd->comdat : nullptr;
}

// The section an associative COMDAT section follows, through chains of
// associative sections; null when SEC follows none, or when the chain
// names an absent section or comes back to itself.
asection *association_leader(asection *sec) {
  xol *d = sec->owner;
  if (!coff_family(d) || !d->backend_data)
    return nullptr;
  asection *at = sec;
  for (uint32_t steps = 0; steps <= d->section_count; steps++) {
    const coff_section_data *sd = coff_section_of(at);
    if (!sd || !sd->associated)
      return at == sec ? nullptr : at;
    asection *next = coff_section_from_xol_index(d, static_cast<int>(sd->associated));
    if (!next || xol_is_const_section(next) || next == at)
      return nullptr;
    at = next;
  }
  return nullptr;
}

bool discarded(const asection *sec) {
  return sec->out_section && xol_is_abs_section(sec->out_section);
}

// The key under which link-once copies of SEC are found.
const char *link_once_key(const asection *sec) {
  if (const coff_comdat_record *c = comdat_of(sec))
    return c->name;
  static const char prefix[] = ".gnu.linkonce.";
  if (strncmp(sec->name, prefix, sizeof prefix - 1) == 0) {
    const char *dot = strchr(sec->name + sizeof prefix - 1, '.');
    if (dot)
      return dot + 1;
  }
  return sec->name;
}

}  // namespace

/* ------------------------------------------------------------------ */
/* COMDAT and link-once sections.                                      */

bool _xol_coff_section_already_linked(xol *d, asection *sec, xol_link_context *info) {
  if (discarded(sec))
    return false;
  if (!(sec->flags & SF_LINK_ONCE)) {
    // An associative section stays or goes with the section it follows.
    asection *leader = association_leader(sec);
    if (!leader || !(leader->flags & SF_LINK_ONCE))
      return false;
    // The leader is decided once: a listed one is not looked up again.
    const coff_section_data *ld = coff_section_of(leader);
    if (!ld || !ld->link_once_listed)
      _xol_coff_section_already_linked(leader->owner, leader, info);
    if (!discarded(leader))
      return false;
    sec->out_section = xol_abs_section_ptr;
    sec->kept_copy = nullptr;
    return true;
  }
  if (sec->flags & SF_GROUP)
    return false;
  (void)d;
  already_linked_entry *e = xol_section_already_linked_table_lookup(link_once_key(sec));
  if (!e) {
    info->callback_table->einfo(_("%F%P: already_linked_table: %E\n"));
    return false;
  }
  const bool comdat = comdat_of(sec) != nullptr;
  for (already_linked_record *l = e->records; l; l = l->next) {
    // A section already decided (met again through an associative one).
    if (l->section == sec)
      return false;
    const bool listed_comdat = comdat_of(l->section) != nullptr;
    if ((comdat == listed_comdat && strcmp(sec->name, l->section->name) == 0) ||
        (l->section->owner && (l->section->owner->file_flags & XF_PLUGIN)))
      return _xol_handle_already_linked(sec, l, info);
  }
  if (!xol_section_already_linked_table_insert(e, sec))
    info->callback_table->einfo(_("%F%P: already_linked_table: %E\n"));
  else if (coff_family(sec->owner) && sec->owner->backend_data)
    if (coff_section_data *sd = coff_section_of(sec))
      sd->link_once_listed = 1;
  return false;
}

/* ------------------------------------------------------------------ */
/* Section garbage collection.                                         */

namespace {

// The sections marked and not yet followed.
struct gc_marker {
  std::vector<asection *> pending;

  void mark(asection *sec) {
    if (sec->gc_keep)
      return;
    sec->gc_keep = 1;
    if (coff_family(sec->owner) && sec->owner->backend_data && (sec->flags & SF_RELOC) &&
        sec->reloc_count)
      pending.push_back(sec);
  }
  // Marks what the marked sections refer to, and so on; false when the
  // relocations of one cannot be read.
  bool follow() {
    while (!pending.empty()) {
      asection *sec = pending.back();
      pending.pop_back();
      if (!mark_references(sec))
        return false;
    }
    return true;
  }
  bool mark_references(asection *sec);
};

// The section a relocation against symbol INDEX of D leads to, or null.
asection *referenced_section(xol *d, int64_t index) {
  coff_private_data *cd = coff_private(d);
  if (index < 0 || static_cast<uint64_t>(index) >= cd->raw_symbol_count)
    return nullptr;
  coff_link_entry *h = cd->link_entries ? cd->link_entries[index] : nullptr;
  if (h) {
    xol_link_entry *e = &h->root;
    while (e->kind == link_hash_indirect || e->kind == link_hash_warning)
      e = e->u.i.link;
    h = reinterpret_cast<coff_link_entry *>(e);
    if (is_defined(e))
      return e->u.def.section;
    if (e->kind == link_hash_common)
      return e->u.c.p ? e->u.c.p->section : nullptr;
    if ((e->kind == link_hash_weak_undefined || e->kind == link_hash_undefined) &&
        h->storage_class == C_NT_WEAK &&
        h->aux_count == 1 && h->aux && h->aux_owner && coff_family(h->aux_owner)) {
      coff_private_data *ad = coff_private(h->aux_owner);
      uint64_t tag = h->aux[0].symbol.tag_index;
      if (!ad->link_entries || tag >= ad->raw_symbol_count)
        return nullptr;
      coff_link_entry *def = ad->link_entries[tag];
      if (def && is_defined(&def->root))
        return def->root.u.def.section;
    }
    return nullptr;
  }
  if (!cd->raw_to_symbol || !cd->symbols || index >= cd->raw_to_symbol_count)
    return nullptr;
  coff_symbol *cs = &cd->symbols[cd->raw_to_symbol[index]];
  if (!cs->native || static_cast<uint64_t>(cs->native - cd->raw_symtab) != static_cast<uint64_t>(index))
    return nullptr;
  return coff_section_from_xol_index(d, cs->native->u.sym.section_number);
}

bool gc_marker::mark_references(asection *sec) {
  xol *d = sec->owner;
  coff_backend(d)->read_symbol_table(d);
  coff_internal_reloc *relocs =
      _xol_coff_read_internal_relocs(d, sec, false, nullptr, false, nullptr);
  if (!relocs)
    return false;
  for (uint32_t i = 0; i < sec->reloc_count; i++) {
    asection *to = referenced_section(d, relocs[i].symbol_index);
    if (to && !xol_is_const_section(to))
      mark(to);
  }
  coff_section_data *sd = coff_section_of(sec);
  if (!sd || sd->relocs != relocs)
    free(relocs);
  return true;
}

bool has_prefix(const char *name, const char *prefix) {
  return strncmp(name, prefix, strlen(prefix)) == 0;
}

bool is_coff_input(const xol *d) {
  return d->target->file_flavour == xol_target_coff_flavour && d->backend_data;
}

// A root by name: constructor and destructor lists, and the CRT's lists
// of initialisers and TLS callbacks, which nothing refers to.
bool root_by_name(const asection *sec) {
  return has_prefix(sec->name, ".vectors") || has_prefix(sec->name, ".ctors") ||
         has_prefix(sec->name, ".dtors") || has_prefix(sec->name, ".CRT");
}

// Kept whatever refers to them: debugging and linker-made sections,
// sections that are not loaded, the import, exception and resource
// tables.  Only the unwind data are followed: they name the handlers and
// their tables.
bool kept_by_kind(const asection *sec) {
  return (sec->flags & (SF_DEBUGGING | SF_LINKER_CREATED)) ||
         !(sec->flags & (SF_ALLOC | SF_LOAD | SF_RELOC)) || has_prefix(sec->name, ".idata") ||
         has_prefix(sec->name, ".pdata") || has_prefix(sec->name, ".xdata") ||
         has_prefix(sec->name, ".rsrc");
}

void gc_mark_root(xol_link_context *info, const char *name) {
  xol_link_entry *h = xol_link_hash_lookup(info->link_table, name, false, false, false);
  if (h && is_defined(h) && h->u.def.section && !xol_is_abs_section(h->u.def.section))
    h->u.def.section->flags |= SF_KEEP;
}

// Associative sections follow the sections they belong to; repeated until
// nothing changes, since a newly marked one may mark another's leader.
bool gc_mark_associated(gc_marker *m, xol_link_context *info) {
  for (bool changed = true; changed;) {
    changed = false;
    for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
      if (!is_coff_input(in))
        continue;
      for (asection *s = in->first_section; s; s = s->next) {
        if (s->gc_keep)
          continue;
        asection *leader = association_leader(s);
        if (!leader || !leader->gc_keep)
          continue;
        m->mark(s);
        if (!m->follow())
          return false;
        changed = true;
      }
    }
  }
  return true;
}

bool gc_hide_symbol(xol_link_entry *e, void *) {
  if (e->kind == link_hash_warning)
    e = e->u.i.link;
  if (!is_defined(e))
    return true;
  asection *sec = e->u.def.section;
  if (!sec || xol_is_const_section(sec) || sec->gc_keep || !sec->owner ||
      (sec->owner->file_flags & XF_DYNAMIC) || !coff_family(sec->owner))
    return true;
  e->u.def.section = xol_und_section_ptr;
  reinterpret_cast<coff_link_entry *>(e)->storage_class = C_HIDDEN;
  return true;
}

}  // namespace

bool xol_coff_gc_sections(xol *out, xol_link_context *info) {
  // Roots by name: the symbols the link editor keeps, and the TLS
  // directory that the image's header names.
  for (xol_gc_root *r = info->gc_root_symbols; r; r = r->next)
    if (r->name)
      gc_mark_root(info, r->name);
  if (out && out->target)
    gc_mark_root(info, out->target->leading_char ? "__tls_used" : "_tls_used");

  gc_marker m;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!is_coff_input(in))
      continue;
    for (asection *s = in->first_section; s; s = s->next) {
      if (s->gc_keep || association_leader(s))
        continue;
      if (((s->flags & SF_KEEP) && !(s->flags & SF_EXCLUDE)) || root_by_name(s)) {
        m.mark(s);
        if (!m.follow())
          return false;
      }
    }
  }
  if (!gc_mark_associated(&m, info))
    return false;

  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!is_coff_input(in))
      continue;
    bool some_marked = false;
    for (asection *s = in->first_section; s; s = s->next) {
      if (s->flags & SF_LINKER_CREATED)
        s->gc_keep = 1;
      else if (s->gc_keep)
        some_marked = true;
    }
    if (some_marked)
      for (asection *s = in->first_section; s; s = s->next)
        if ((s->flags & SF_DEBUGGING) || !(s->flags & (SF_ALLOC | SF_LOAD | SF_RELOC)))
          s->gc_keep = 1;
  }

  // What is kept by its kind; the unwind data mark what they name.
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!is_coff_input(in))
      continue;
    for (asection *s = in->first_section; s; s = s->next) {
      if (s->gc_keep || association_leader(s) || !kept_by_kind(s))
        continue;
      if (has_prefix(s->name, ".xdata")) {
        m.mark(s);
        if (!m.follow())
          return false;
      } else {
        s->gc_keep = 1;
      }
    }
  }
  if (!gc_mark_associated(&m, info))
    return false;

  // The sweep.
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!is_coff_input(in))
      continue;
    for (asection *s = in->first_section; s; s = s->next) {
      if (s->gc_keep || (s->flags & SF_EXCLUDE))
        continue;
      s->flags |= SF_EXCLUDE;
      if (info->report_removed_sections && s->size)
        _xol_error_handler(_("removing unused section '%pA' in file '%pB'"), s, in);
    }
  }

  xol_link_hash_traverse(info->link_table, gc_hide_symbol, nullptr);
  return true;
}
