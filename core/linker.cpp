// The link symbol table every linker extends: creation, lookup (also
// through symbol wrapping), traversal, the undefined list and the
// version-script lookup.
//
// An entry's kind only changes through the adding of symbols; indirect and
// warning entries link to the entry that holds the real symbol, and the
// adder refuses any link that would close a cycle, so following links ends.
#include <cstdlib>
#include <cstring>

#include "libxol.h"

namespace {

// Bound on the links a lookup follows; the adder never builds longer
// chains than the table has entries, so this only stops corrupt state.
constexpr unsigned kMaxFollow = 1u << 20;

// Ends at the first entry that is neither indirect nor warning, which may be H itself. Null comes
// back for a null H, a null link, or after more than kMaxFollow (1048576) steps, so callers must
// test the result.
xol_link_entry *follow_links(xol_link_entry *h) {
  unsigned steps = 0;
  while (h && (h->kind == link_hash_indirect || h->kind == link_hash_warning)) {
    if (++steps > kMaxFollow) {
      xol_assert("linker", __LINE__);
      return nullptr;
    }
    h = h->u.i.link;
  }
  return h;
}

// PREFIX (0 or one character) + MIDDLE + REST, on the heap.
char *join_name(char prefix, const char *middle, const char *rest) {
  size_t mlen = strlen(middle), rlen = strlen(rest);
  // Room for the prefix, both parts and the terminator: '_' + "__wrap_" + "foo" takes 1 + 7 + 3 +
  // 1 = 12 bytes. Without a prefix one byte stays unused. The caller frees the result.
  char *s = static_cast<char *>(xol_malloc(1 + mlen + rlen + 1));
  if (!s)
    return nullptr;
  char *p = s;
  if (prefix)
    *p++ = prefix;
  memcpy(p, middle, mlen);
  // The extra byte copied is REST's terminator, which ends the joined name.
  memcpy(p + mlen, rest, rlen + 1);
  return s;
}

// A null table means that no name is wrapped. Create is false, so asking never adds a name.
bool in_names(xol_hash_table *names, const char *name) {
  return names && xol_hash_lookup(names, name, false, false) != nullptr;
}

// (Out of line: the common lookups stay calls that end in the table's.)
[[gnu::noinline]] xol_link_entry *lookup_and_follow(xol_link_hash_table *table, const char *name,
                                                   bool create, bool copy);
[[gnu::noinline]] xol_link_entry *lookup_wrapped(xol *d, xol_link_context *info, const char *name,
                                                bool create, bool copy, bool follow);

}  // namespace

extern "C" {

// A constructor of a larger entry type passes in the memory it has allocated, and only the common
// fields are set here. With a null ENTRY the memory is taken from the table, sized for the plain
// link entry.
xol_hash_node *_xol_link_hash_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                      const char *name) {
  if (!entry) {
    entry = static_cast<xol_hash_node *>(xol_hash_allocate(table, sizeof(xol_link_entry)));
    if (!entry)
      return nullptr;
  }
  // (The plain table's constructor, given an entry, returns it: not called.)
  (void)name;
  xol_link_entry *h = reinterpret_cast<xol_link_entry *>(entry);
  h->kind = link_hash_new;
  h->non_ir_ref_regular = 0;
  h->non_ir_ref_dynamic = 0;
  h->linker_defined = 0;
  h->script_defined = 0;
  h->rel_from_abs = 0;
  // This also leaves u.undef.next null, which xol_link_add_undef asserts before it appends an
  // entry.
  memset(&h->u, 0, sizeof h->u);
  return entry;
}

xol_hash_node *_xol_generic_link_hash_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                              const char *name) {
  // The larger entry has to be allocated before the call below: left to itself,
  // _xol_link_hash_newfunc would take only sizeof(xol_link_entry), too little for the fields set
  // afterwards.
  if (!entry) {
    entry = static_cast<xol_hash_node *>(xol_hash_allocate(table, sizeof(generic_link_entry)));
    if (!entry)
      return nullptr;
  }
  entry = _xol_link_hash_newfunc(entry, table, name);
  if (entry) {
    generic_link_entry *g = reinterpret_cast<generic_link_entry *>(entry);
    g->written = 0;
    g->sym = nullptr;
  }
  return entry;
}

// OUT takes the table only once the hash table is set up. On failure OUT is unchanged and the
// caller still owns TABLE, which is why the create function below frees it itself.
bool _xol_link_hash_table_init(xol_link_hash_table *table, xol *out,
                               xol_hash_constructor constructor, unsigned int entry_size) {
  XOL_ASSERT(!out->linker_output && !out->link_next);
  table->undefs = nullptr;
  table->undefs_tail = nullptr;
  table->table_type = XOL_GENERIC_LINK_TABLE;
  if (!xol_hash_table_init(&table->table, constructor, entry_size))
    return false;
  table->free_hook = _xol_generic_link_hash_table_free;
  out->link_next = table;
  out->linker_output = 1;
  return true;
}

xol_link_hash_table *_xol_generic_link_hash_table_create(xol *out) {
  auto *table = static_cast<xol_link_hash_table *>(xol_zmalloc(sizeof(xol_link_hash_table)));
  if (!table)
    return nullptr;
  if (!_xol_link_hash_table_init(table, out, _xol_generic_link_hash_newfunc,
                                 sizeof(generic_link_entry))) {
    free(table);
    return nullptr;
  }
  return table;
}

// Clearing both fields makes a second call return early and lets the assertion in
// _xol_link_hash_table_init hold if OUT is given another table.
void _xol_generic_link_hash_table_free(xol *out) {
  if (!out->linker_output || !out->link_next)
    return;
  auto *table = static_cast<xol_link_hash_table *>(out->link_next);
  xol_hash_table_free(&table->table);
  free(table);
  out->link_next = nullptr;
  out->linker_output = 0;
}

xol_link_entry *xol_link_hash_lookup(xol_link_hash_table *table, const char *name, bool create,
                                     bool copy, bool follow) {
  if (!table || !name)
    return nullptr;
  // (Most lookups follow no links: they end in the table's own lookup.)
  if (!follow)
    return reinterpret_cast<xol_link_entry *>(xol_hash_lookup(&table->table, name, create, copy));
  return lookup_and_follow(table, name, create, copy);
}

xol_link_entry *xol_wrapped_link_hash_lookup(xol *d, xol_link_context *info, const char *name,
                                             bool create, bool copy, bool follow) {
  if (!info || !name)
    return nullptr;
  if (info->wrap_names) [[unlikely]]
    return lookup_wrapped(d, info, name, create, copy, follow);
  return xol_link_hash_lookup(info->link_table, name, create, copy, follow);
}

}  // extern "C"

namespace {

xol_link_entry *lookup_and_follow(xol_link_hash_table *table, const char *name, bool create,
                                  bool copy) {
  auto *h = reinterpret_cast<xol_link_entry *>(
      xol_hash_lookup(&table->table, name, create, copy));
  return h ? follow_links(h) : nullptr;
}

// The lookup of NAME under the wrapped names: __wrap_NAME for a wrapped
// name, NAME for __real_NAME.
xol_link_entry *lookup_wrapped(xol *d, xol_link_context *info, const char *name, bool create,
                               bool copy, bool follow) {
  // A leading character is set aside before the names are compared and put back in front of the
  // new name. With leading character '_' and "foo" wrapped, "_foo" splits into '_' and "foo" and
  // is looked up as "___wrap_foo".
  char prefix = 0;
  const char *rest = name;
  char lead = d && d->target ? d->target->leading_char : 0;
  if (*name && ((lead && *name == lead) ||
                (info->wrap_prefix_char && *name == static_cast<char>(info->wrap_prefix_char)))) {
    prefix = *name;
    rest = name + 1;
  }

  static const char wrap[] = "__wrap_";
  static const char real[] = "__real_";
  if (in_names(info->wrap_names, rest)) {
    char *n = join_name(prefix, wrap, rest);
    if (!n)
      return nullptr;
    // Copy is true whatever the caller asked for: N is freed right after, and a newly created
    // entry must not keep pointing to it.
    xol_link_entry *h = xol_link_hash_lookup(info->link_table, n, create, true, follow);
    free(n);
    return h;
  }
  // sizeof counts the terminator, so 7 characters are compared. "__real_foo" becomes "foo" only if
  // "foo" is wrapped; otherwise the name is looked up unchanged below.
  if (strncmp(rest, real, sizeof real - 1) == 0 &&
      in_names(info->wrap_names, rest + sizeof real - 1)) {
    char *n = join_name(prefix, "", rest + sizeof real - 1);
    if (!n)
      return nullptr;
    xol_link_entry *h = xol_link_hash_lookup(info->link_table, n, create, true, follow);
    free(n);
    return h;
  }
  return xol_link_hash_lookup(info->link_table, name, create, copy, follow);
}

}  // namespace

extern "C" {

// The reverse of lookup_wrapped: from the entry of __wrap_NAME to that of NAME, if NAME is wrapped
// and already in the table. In all other cases, failed allocation included, H itself comes back.
xol_link_entry *unwrap_hash_lookup(xol_link_context *info, xol *input, xol_link_entry *h) {
  if (!info || !info->wrap_names || !h)
    return h;
  static const char wrap[] = "__wrap_";
  const char *name = h->root.key;
  char prefix = 0;
  char lead = input && input->target ? input->target->leading_char : 0;
  // The prefix is split off only if the whole "__wrap_" follows it, since '_' may be both the
  // leading character and the start of "__wrap_". Thus "___wrap_foo" loses one underscore, while
  // "__wrap_foo" is kept whole and matches below.
  if (*name && ((lead && *name == lead) ||
                (info->wrap_prefix_char && *name == static_cast<char>(info->wrap_prefix_char))) &&
      strncmp(name + 1, wrap, sizeof wrap - 1) == 0) {
    prefix = *name;
    name++;
  }
  if (strncmp(name, wrap, sizeof wrap - 1) != 0)
    return h;
  const char *unwrapped = name + sizeof wrap - 1;
  if (!in_names(info->wrap_names, unwrapped))
    return h;
  char *n = join_name(prefix, "", unwrapped);
  if (!n)
    return h;
  xol_link_entry *r = xol_link_hash_lookup(info->link_table, n, false, false, false);
  free(n);
  return r ? r : h;
}

void xol_link_hash_traverse(xol_link_hash_table *table, xol_link_traverse_routine routine,
                            void *data) {
  xol_hash_table *t = &table->table;
  // The old value is put back after the walk instead of 0, so a traversal started from within
  // ROUTINE does not end the outer one's freeze.
  unsigned int was_frozen = t->frozen;
  t->frozen = 1;
  _xol_hash_walk_links(t, routine, data, follow_links);
  t->frozen = was_frozen;
}

// Appends at the tail, so the list keeps the order of adding. H must not be on the list yet: its
// next link is taken to be free.
void xol_link_add_undef(xol_link_hash_table *table, xol_link_entry *h) {
  XOL_ASSERT(h->u.undef.next == nullptr);
  if (table->undefs_tail)
    table->undefs_tail->u.undef.next = h;
  if (!table->undefs)
    table->undefs = h;
  table->undefs_tail = h;
}

void xol_link_repair_undef_list(xol_link_hash_table *table) {
  // PUN is the link that leads to the current entry, either the list head or the last kept entry's
  // next field, so removal needs no special case for the head.
  xol_link_entry **pun = &table->undefs;
  xol_link_entry *last = nullptr;
  while (*pun) {
    xol_link_entry *h = *pun;
    if (h->kind == link_hash_new || h->kind == link_hash_weak_undefined) {
      *pun = h->u.undef.next;
      // Cleared only after the link has been passed on; the entry can then be added again later.
      h->u.undef.next = nullptr;
      // For A (kept) -> B (new) with the tail at B, B is dropped and the tail moves back to A.
      if (h == table->undefs_tail)
        table->undefs_tail = last;
    } else {
      last = h;
      pun = &h->u.undef.next;
    }
  }
  if (!table->undefs)
    table->undefs_tail = nullptr;
}

// Precedence: an exact match ends the search, then come other global patterns, other local ones,
// global "*" and local "*". Within each of those classes the last matching node wins. HIDE is not
// written when nothing matches, so the caller must set it first.
version_node *xol_find_version_for_sym(version_node *first, const char *name, bool *hide) {
  version_node *global_ver = nullptr, *local_ver = nullptr, *exist_ver = nullptr;
  version_node *star_global_ver = nullptr, *star_local_ver = nullptr;

  for (version_node *t = first; t; t = t->next) {
    if (!t->match)
      continue;
    bool exact_global = false;
    if (t->globals.list) {
      version_pattern *d = nullptr;
      // Each call passes the previous match back in to get the next one, until null.
      while ((d = t->match(&t->globals, d, name)) != nullptr) {
        d->matched = 1;
        if (d->exact_name || strcmp(d->text, "*") != 0)
          global_ver = t;
        else
          star_global_ver = t;
        if (d->versioned_name)
          exist_ver = t;
        if (d->exact_name) {
          exact_global = true;
          break;
        }
      }
    }
    // An exact global match skips this node's locals and all later nodes.
    if (exact_global)
      break;
    if (t->locals.list) {
      version_pattern *d = nullptr;
      while ((d = t->match(&t->locals, d, name)) != nullptr) {
        // An exact local match wins over wildcard globals seen so far: with globals "foo*" and
        // local "foobar", the name "foobar" is hidden.
        if (d->exact_name) {
          *hide = true;
          return t;
        }
        if (strcmp(d->text, "*") != 0)
          local_ver = t;
        else
          star_local_ver = t;
      }
    }
  }

  // A global match is still hidden if the node chosen is also the last one where a versioned
  // pattern matched.
  if (global_ver) {
    *hide = exist_ver == global_ver;
    return global_ver;
  }
  if (local_ver) {
    *hide = true;
    return local_ver;
  }
  if (star_global_ver) {
    *hide = exist_ver == star_global_ver;
    return star_global_ver;
  }
  if (star_local_ver) {
    *hide = true;
    return star_local_ver;
  }
  return nullptr;
}

bool xol_hide_sym_by_version(version_node *first, const char *name) {
  // Stays false when no node matches, so such a name is not hidden.
  bool hide = false;
  xol_find_version_for_sym(first, name, &hide);
  return hide;
}

}  // extern "C"
