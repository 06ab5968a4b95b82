// Symbol versions in a link: each defined symbol's version from the
// version script or its versioned name, .gnu.version_d for the script's
// nodes, .gnu.version_r for the versions needed from shared libraries, the
// .gnu.version entry of each dynamic symbol, and whether a reference is
// met by the base version of a library loaded for another's needs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "elflink/elf-link-private.h"

using namespace elflink;

namespace elflink {

// Gives the .gnu.version entry of H. Index 1 is the base version, so a node numbered n gets n + 1,
// or n + 2 when the default export version occupies index 2: node 1 becomes 2 or 3. The arithmetic
// must stay in step with the indexes written by build_version_definitions and collected by
// _xol_elf_link_find_version_dependencies, because only these numbers tie the version sections
// together.
uint16_t version_index(xol_link_context *info, const elf_link_entry *h) {
  // A copy of a library's data is still the library's definition.
  bool regular = (h->defined_regular && !h->needs_copy_reloc) ||
                 (h->root.kind == link_hash_defined && !h->defined_regular &&
                  !h->defined_dynamic);
  uint16_t index;
  if (regular) {
    // version_info holds one of two unrelated types: a script node for a symbol this link defines,
    // a library's verdef otherwise. The test above chooses the cast, so it must agree with the
    // code that filled the field.
    const version_node *v = static_cast<const version_node *>(h->version_info);
    index = static_cast<uint16_t>(v ? v->version_number + 1 : 1);
    if (info->default_export_version)
      index++;
  } else {
    const elf_host_verdef *vd = static_cast<const elf_host_verdef *>(h->version_info);
    if (!vd || !vd->owner || !elf_private(vd->owner) ||
        (elf_private(vd->owner)->dyn_lib_class & (1 | 2 | 8)))
      return 0;
    // exported_reference was stored one below the index in the matching Vernaux, so the 1 is added
    // back here. The value means something only after build_version_references has run.
    index = static_cast<uint16_t>(vd->exported_reference + 1);
  }
  // The hidden bit is put on top of the index, turning 2 into 0x8002, and only for definitions
  // made by this link.
  if (h->version_state == VERSION_HIDDEN && h->defined_regular)
    index |= VERSYM_HIDDEN;
  return index;
}

}  // namespace elflink

/* ------------------------------------------------------------------ */
/* Versions of the link's symbols, and the version sections' records.  */

namespace {

// Zeroed contents of SIZE bytes for version section S, on the output's
// arena.
unsigned char *version_contents(xol *out, asection *s, uint64_t size) {
  unsigned char *p = static_cast<unsigned char *>(xol_zalloc(out, size));
  if (!p)
    return nullptr;
  s->contents = p;
  s->size = size;
  // A section that has received contents must not be left out of the output, even if it was marked
  // so earlier.
  s->flags &= ~SF_EXCLUDE;
  return p;
}

// State of the walk that collects needed versions. vers is the highest version index taken so far;
// failed carries an allocation failure back to the caller, which does not look at the walk's own
// result.
struct dependency_pass_state {
  xol_link_context *info;
  uint32_t vers;
  bool failed;
};

// Also accepts a defined symbol that has neither flag set, so that a definition claimed by no
// regular or dynamic object is versioned like a regular one. A weak definition gets in only
// through defined_regular.
bool defined_regularly(const elf_link_entry *h) {
  return h->defined_regular ||
         (!h->defined_dynamic && !h->defined_regular && h->root.kind == link_hash_defined);
}

const elf_backend_table *output_backend(xol_link_context *info) {
  return elf_backend(info->output_file);
}

bool in_discarded_section(const elf_link_entry *h) {
  if (!elf_entry_is_defined(h) || !h->root.u.def.section)
    return false;
  // An input section mapped to the absolute output section has been dropped from the link. Merged
  // and just-symbols sections are excepted, as that mapping does not mean a drop for them.
  const asection *s = h->root.u.def.section;
  return s->out_section && xol_is_abs_section(s->out_section) &&
         s->info_kind != SEC_INFO_MERGE && s->info_kind != SEC_INFO_JUST_SYMS;
}

// The '@' of H's name, if it has one.  An entry whose name was seen
// without one is marked so when its symbols were added: its name, often
// cold by now, need not be read again.
const char *version_at(const elf_link_entry *h) {
  if (h->version_state == VERSION_NONE)
    return nullptr;
  return strchr(elf_entry_name(h), '@');
}

// The text of a versioned name after its '@' or "@@".
const char *version_text(const char *name) {
  // Gives "V1" for both "foo@V1" and "foo@@V1", null for "foo" and an empty string for "foo@",
  // which callers test for separately. The result points into NAME and lives only as long as it
  // does.
  const char *p = strchr(name, '@');
  if (!p)
    return nullptr;
  return p[1] == '@' ? p + 2 : p + 1;
}

// Defines NAME as a global absolute symbol of the dynamic owner, as the
// version definitions name their versions.
elf_link_entry *define_version_symbol(xol_link_context *info, const char *name,
                                      version_node *node) {
  // The generic adder fills only the generic part of the entry, so the ELF fields are set by hand
  // before the symbol is recorded as dynamic. Recording it yields the dynstr offset that the
  // node's Verdaux reuses. NODE is null for the base name under the default export version.
  elf_link_hash_table *t = elf_link_table(info);
  xol *owner = t->dynamic_owner;
  xol_link_entry *bh = nullptr;
  if (!_xol_generic_link_add_one_symbol(
          info, owner, name, SYF_GLOBAL, xol_abs_section_ptr, 0, nullptr, false,
          elf_backend_flag(elf_backend(owner), EBF_GATHER_CTORS), &bh) ||
      !bh)
    return nullptr;
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(bh);
  h->not_elf = 0;
  h->defined_regular = 1;
  h->elf_type = STT_OBJECT;
  h->version_info = node;
  if (!xol_elf_link_record_dynamic_symbol(info, h))
    return nullptr;
  return h;
}

}  // namespace

extern "C" {

// Looks up the script node called VERSION_P and, if there is one, binds H to it and marks it used.
// The result is true either way; a null *T_OUT is what tells the caller that no node matched.
// *HIDE is only ever set, not cleared, so the caller must start it at false. The hiding itself is
// left to the caller.
bool _xol_elf_link_hide_versioned_symbol(xol_link_context *info, elf_link_entry *h,
                                         const char *version_p, version_node **t_out,
                                         bool *hide) {
  *t_out = nullptr;
  for (version_node *t = info->version_script; t; t = t->next) {
    if (!t->name || strcmp(t->name, version_p) != 0)
      continue;
    const char *name = elf_entry_name(h);
    const char *at = strchr(name, '@');
    // Script patterns are matched against the bare name, so "foo@@V1" is tried as "foo".
    std::string alias = at ? std::string(name, at) : std::string(name);
    h->version_info = t;
    t->used = 1;
    bool global_match = t->globals.list && t->match &&
                        t->match(&t->globals, nullptr, alias.c_str());
    bool local_match = t->locals.list && t->match &&
                       t->match(&t->locals, nullptr, alias.c_str());
    // A global match wins over a local one. There is nothing to hide if the symbol has no dynamic
    // index, and exporting everything overrides the script's local list.
    if (!global_match && local_match && h->dynamic_symbol_index != -1 &&
        !info->export_all_dynamic)
      *hide = true;
    *t_out = t;
    return true;
  }
  return true;
}

// Hash table callback that settles the version of one symbol. A version written in the name is
// tried first, and the script's patterns serve only symbols still without one. Returning false
// stops the walk, and the caller learns of the failure through st->failed.
bool _xol_elf_link_assign_sym_version(elf_link_entry *h, void *data) {
  elf_sizing_state *st = static_cast<elf_sizing_state *>(data);
  xol_link_context *info = st->info;
  if (!_xol_elf_fix_symbol_flags(h, st))
    return false;
  const elf_backend_table *be = output_backend(info);
  // Only definitions of this link get a version here. Others pass through unchanged, except that
  // one whose section was dropped is hidden so that it does not stay in the dynamic table.
  if (!defined_regularly(h)) {
    if (in_discarded_section(h))
      hide_entry(be, info, h, true);
    return true;
  }
  const char *name = elf_entry_name(h);
  if (!h->version_info && version_at(h)) {
    const char *text = version_text(name);
    if (text && *text) {
      version_node *t = nullptr;
      bool hide = false;
      if (!_xol_elf_link_hide_versioned_symbol(info, h, text, &t, &hide)) {
        st->failed = true;
        return false;
      }
      if (hide)
        hide_entry(be, info, h, true);
      if (!t) {
        // A shared library must declare its versions in the script, so an unknown one is an error
        // there. An executable gets a node made up for it instead.
        if (!xol_link_executable(info)) {
          _xol_error_handler(_("%pB: version node not found for symbol %s"),
                             info->output_file, name);
          xol_set_error(xol_error_bad_value);
          st->failed = true;
          return false;
        }
        // A symbol outside the dynamic table has no version entry, so a node for it would only add
        // an unneeded definition.
        if (h->dynamic_symbol_index == -1)
          return true;
        // An executable defines a version that no script names.
        version_node **tail = &info->version_script;
        // The walk leaves tail at the null link ending the list. Appending there keeps the nodes
        // in number order, and the count gives the new number.
        uint32_t count = 0;
        bool first_anonymous = *tail && (*tail)->version_number == 0;
        for (; *tail; tail = &(*tail)->next)
          count++;
        version_node *node =
            static_cast<version_node *>(xol_zalloc(info->output_file, sizeof(version_node)));
        if (!node) {
          st->failed = true;
          return false;
        }
        node->name = text;
        // All ones means that the name has no dynstr offset yet; build_version_definitions fills
        // it in and tests for this value when it writes dependencies.
        node->name_offset = ~0u;
        node->used = 1;
        // An anonymous node has number 0 and does not use one up. After an anonymous node alone
        // the new node is 1; after nodes 1 and 2 it is 3; in an empty list it is 1.
        node->version_number = first_anonymous ? count : count + 1;
        *tail = node;
        h->version_info = node;
      }
      if (hide)
        return true;
    }
  }
  // Reached with no version for plain names and for names with nothing after the '@'. A match can
  // come from a local pattern, in which case the symbol keeps the node but is hidden.
  if (!h->version_info && info->version_script) {
    bool hide = false;
    h->version_info = xol_find_version_for_sym(info->version_script, name, &hide);
    if (h->version_info && hide)
      hide_entry(be, info, h, true);
  }
  return true;
}

// Applies the script to one symbol outside the full pass. True means the symbol was hidden here or
// is not a regular definition of this link; false means it stays visible. Unlike
// _xol_elf_link_assign_sym_version, a version missing from the script is neither reported nor
// created.
bool _xol_elf_link_hide_sym_by_version(xol_link_context *info, elf_link_entry *h) {
  if (!defined_regularly(h))
    return true;
  const elf_backend_table *be = output_backend(info);
  const char *name = elf_entry_name(h);
  if (version_at(h)) {
    // The version was already settled, so the script is not consulted a second time.
    if (h->version_info)
      return false;
    const char *text = version_text(name);
    if (text && *text) {
      version_node *t = nullptr;
      bool hide = false;
      if (_xol_elf_link_hide_versioned_symbol(info, h, text, &t, &hide) && hide) {
        hide_entry(be, info, h, true);
        return true;
      }
    }
  }
  if (!h->version_info && info->version_script) {
    bool hide = false;
    h->version_info = xol_find_version_for_sym(info->version_script, name, &hide);
    if (h->version_info && hide) {
      hide_entry(be, info, h, true);
      return true;
    }
  }
  return false;
}

// Callback that adds the version of one library symbol to the output's needed versions. Symbols
// the link defines itself, those outside the dynamic table and those without a version are passed
// over. The list has one Verneed for each library and one Vernaux for each version used from it,
// however many symbols share that version.
bool _xol_elf_link_find_version_dependencies(elf_link_entry *h, void *data) {
  dependency_pass_state *st = static_cast<dependency_pass_state *>(data);
  if (!h->defined_dynamic || h->defined_regular || h->dynamic_symbol_index == -1 ||
      !h->version_info)
    return true;
  elf_host_verdef *vd = static_cast<elf_host_verdef *>(h->version_info);
  xol *lib = vd->owner;
  if (!lib || !elf_private(lib) || (elf_private(lib)->dyn_lib_class & (1 | 2 | 8)))
    return true;
  xol *out = st->info->output_file;
  elf_private_data *otd = elf_private(out);
  elf_host_verneed *vn = otd->version_references;
  for (; vn; vn = vn->next)
    if (vn->owner == lib)
      break;
  if (vn)
    for (elf_host_vernaux *a = vn->aux; a; a = a->next)
      if (a->name == vd->node_name)
        return true;
  // This is the first version needed from the library. Its record goes to the front of the list,
  // so the libraries are written in reverse order of discovery.
  if (!vn) {
    vn = static_cast<elf_host_verneed *>(xol_zalloc(out, sizeof(elf_host_verneed)));
    if (!vn) {
      st->failed = true;
      return false;
    }
    vn->owner = lib;
    vn->next = otd->version_references;
    otd->version_references = vn;
  }
  elf_host_vernaux *a = static_cast<elf_host_vernaux *>(xol_zalloc(out, sizeof(elf_host_vernaux)));
  if (!a) {
    st->failed = true;
    return false;
  }
  a->name = vd->node_name;
  a->flags = vd->flags;
  // The old value of vers is kept in the verdef and the raised one in the Vernaux. With vers at 1
  // they become 1 and 2, and version_index later adds 1 to the former to reach the same 2.
  vd->exported_reference = st->vers;
  st->vers++;
  a->other = static_cast<uint16_t>(st->vers);
  a->next = vn->aux;
  vn->aux = a;
  return true;
}

// Tells whether another loaded library defines H's name under its base or first version. The
// object that owns the reference or definition is skipped, as are libraries without a version
// table. A failure to read symbols or versions ends the search with false, just like finding no
// match.
bool elf_link_check_versioned_symbol(xol_link_context *info, const elf_backend_table *,
                                     elf_link_entry *h) {
  // Follows indirect entries to the real symbol. The bound keeps a cycle of links from looping
  // forever; an entry still indirect afterwards falls to the default case and gives false.
  for (unsigned n = 0; h->root.kind == link_hash_indirect && n < (1u << 20); n++)
    h = reinterpret_cast<elf_link_entry *>(h->root.u.i.link);
  xol *desc = nullptr;
  switch (h->root.kind) {
    case link_hash_undefined:
    case link_hash_weak_undefined:
      // An undefined symbol is looked into only if the reference comes from a shared library whose
      // class has bit 2 set.
      desc = h->root.u.undef.owner;
      if (!desc || !(desc->file_flags & XF_DYNAMIC) || !elf_private(desc) ||
          (elf_private(desc)->dyn_lib_class & 2) == 0)
        return false;
      break;
    case link_hash_defined:
    case link_hash_weak_defined:
      desc = h->root.u.def.section ? h->root.u.def.section->owner : nullptr;
      break;
    case link_hash_common:
      desc = h->root.u.c.p && h->root.u.c.p->section ? h->root.u.c.p->section->owner : nullptr;
      break;
    default:
      return false;
  }
  if (!desc) {
    xol_assert("elflink", 9826);
    return false;
  }
  const char *want = elf_entry_name(h);
  for (loaded_library *l = elf_link_table(info)->loaded_libraries; l; l = l->next) {
    xol *input = l->d;
    if (input == desc || !input || !elf_private(input))
      continue;
    elf_private_data *td = elf_private(input);
    if (!td->versym_index)
      continue;
    elf_host_shdr *hdr = &td->dynamic_symbols_header;
    const elf_class_size_info *si = elf_class_sizes(input);
    // A zero entry size gives no symbols instead of a division by zero.
    size_t symcount = si->sym_entry_size ? hdr->size / si->sym_entry_size : 0;
    size_t extsymoff = hdr->info;
    if (extsymoff >= symcount)
      continue;
    // sh_info is the index of the first non-local symbol, so only the global part is read. The
    // test above keeps this subtraction from wrapping.
    size_t extsymcount = symcount - extsymoff;
    elf_host_sym *isymbuf =
        xol_elf_get_elf_syms(input, hdr, extsymcount, extsymoff, nullptr, nullptr, nullptr);
    if (!isymbuf)
      return false;
    std::vector<unsigned char> ever;
    if (!read_version_table(input, ever)) {
      free(isymbuf);
      return false;
    }
    bool found = false;
    for (size_t i = 0; i < extsymcount && !found; i++) {
      const elf_host_sym &s = isymbuf[i];
      if (ELF_ST_BIND(s.info) == STB_LOCAL || s.shndx == SHN_UNDEF)
        continue;
      const char *name = xol_elf_string_from_elf_section(input, hdr->link, s.name);
      if (!name || strcmp(name, want) != 0)
        continue;
      // The version table runs parallel to the whole symbol table, so the skipped locals are added
      // back. Symbol 3 takes bytes 6 and 7 and needs a table of at least 8 bytes.
      size_t index = extsymoff + i;
      // A version table shorter than the symbols gives no version.
      if (2 * index + 2 > ever.size())
        continue;
      uint16_t iver = static_cast<uint16_t>(input->target->read_u16(&ever[2 * index]));
      // A version that is not hidden would have supplied the definition.
      if (!(iver & VERSYM_HIDDEN) && !(h->defined_regular && h->made_local))
        continue;
      // With the hidden bit masked off, index 1 is the base version and 2 the first one defined
      // after it; later versions do not satisfy the reference.
      unsigned v = iver & VERSYM_VERSION;
      if (v == 1 || v == 2)
        found = true;
    }
    free(isymbuf);
    if (found)
      return true;
  }
  return false;
}

}  // extern "C"

namespace elflink {

// First marks the patterns met by explicitly versioned definitions, then gives each symbol its
// version, and last reports exact patterns that nothing met. The marking must come before the
// report, or a pattern "foo" in node V1 could be called undefined although "foo@@V1" exists.
bool assign_symbol_versions(xol *out, xol_link_context *info) {
  elf_link_hash_table *t = elf_link_table(info);
  // Script patterns that name a definition with an explicit version.
  char leading = out->target->leading_char;
  for (version_node *v = info->version_script; v; v = v->next)
    for (version_pattern *d = v->globals.list; d; d = d->next) {
      if (!d->exact_name || d->versioned_name || !d->text || !v->name)
        continue;
      for (const char *sep : {"@", "@@"}) {
        std::string name;
        // Symbol names in the table carry the target's leading character, while patterns are
        // written without it.
        if (leading)
          name += leading;
        name += d->text;
        name += sep;
        name += v->name;
        elf_link_entry *h = reinterpret_cast<elf_link_entry *>(
            xol_link_hash_lookup(&t->root, name.c_str(), false, false, true));
        if (!h || !elf_entry_is_defined(h))
          continue;
        // A definition in a shared library does not satisfy the script's pattern, yet it still
        // ends the search through the two separators.
        if (!h->defined_dynamic)
          d->versioned_name = 1;
        break;
      }
    }
  elf_sizing_state st{info, false};
  xol_link_hash_traverse(
      &t->root,
      [](xol_link_entry *e, void *data) {
        return _xol_elf_link_assign_sym_version(reinterpret_cast<elf_link_entry *>(e), data);
      },
      &st);
  if (st.failed)
    return false;
  if (!info->undefined_versions_ok) {
    // Each unmet pattern is reported before failing, so one run shows them all.
    bool any = false;
    for (version_node *v = info->version_script; v; v = v->next)
      for (version_pattern *d = v->globals.list; d; d = d->next)
        if (d->exact_name && !d->versioned_name && !d->matched) {
          _xol_error_handler(_("%s: undefined version: %s"), d->text, v->name ? v->name : "");
          any = true;
        }
    if (any) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
  }
  return true;
}

// Writes .gnu.version_d in two passes: the first counts bytes and definitions, the second fills
// the buffer in the same order. Both must skip the same nodes, or the writes would run past the
// allocation. It also sets the definition count from which build_version_references starts
// numbering, so it has to run before that function.
bool build_version_definitions(xol *out, xol_link_context *info, const char *soname) {
  elf_link_hash_table *t = elf_link_table(info);
  xol *owner = t->dynamic_owner;
  asection *s = owner ? xol_get_linker_section(owner, ".gnu.version_d") : nullptr;
  if (!s) {
    xol_assert("elflink", 6536);
    return false;
  }
  if (!_xol_elf_link_create_dynstrtab(owner, info))
    return false;
  elf_strtab_hash *dynstr = t->dynstr_builder;
  // A leading anonymous node defines no version and gets no record.
  version_node *first = info->version_script;
  if (first && first->name && !*first->name)
    first = first->next;
  bool dflt = info->default_export_version;
  elf_private_data *otd = elf_private(out);
  if (!first && !dflt) {
    s->flags |= SF_EXCLUDE;
    otd->version_definition_count = 0;
    return true;
  }
  // Sizes: the base definition (two Verdefs sharing one Verdaux with the
  // default export version), then a Verdef, its own Verdaux and one per
  // dependency for every numbered node.
  uint64_t size = dflt ? 48 : 28;
  uint32_t cdefs = dflt ? 2 : 1;
  for (version_node *v = first; v; v = v->next) {
    if (v->version_number == 0)
      continue;
    size += 28;
    for (version_dependency *d = v->dependencies; d; d = d->next)
      size += 8;
    cdefs++;
  }
  unsigned char *p = version_contents(out, s, size);
  if (!p)
    return false;

  const char *base;
  size_t name_index;
  if (soname) {
    base = soname;
    name_index = _xol_elf_strtab_add(dynstr, soname, false);
  } else {
    base = lbasename(out->file_name);
    name_index = _xol_elf_strtab_add(dynstr, base, true);
  }
  if (name_index == static_cast<size_t>(-1))
    return false;
  elf_host_verdef def{};
  def.version = VER_DEF_CURRENT;
  def.flags = VER_FLG_BASE;
  def.index = 1;
  def.aux_count = 1;
  def.hash = xol_elf_hash(base);
  // Offsets count from the start of their own record. With the default version the second Verdef
  // lies at 20 and the shared Verdaux at 40, so the first says 40 and the second, below, says 20.
  def.aux_offset = dflt ? 40 : 20;
  def.next_offset = dflt ? 20 : 28;
  _xol_elf_swap_verdef_out(out, &def, p);
  unsigned char *at = p + 20;
  if (dflt) {
    elf_link_entry *h = define_version_symbol(info, base, nullptr);
    if (!h)
      return false;
    // Version, auxiliary count and hash carry over from the base definition, as both describe the
    // same name; only the flags, index and offsets differ.
    def.flags = 0;
    def.index = 2;
    def.aux_offset = 20;
    def.next_offset = first ? 28 : 0;
    _xol_elf_swap_verdef_out(out, &def, at);
    at += 20;
  }
  elf_host_verdaux aux{};
  aux.name_offset = name_index;
  aux.next_offset = 0;
  _xol_elf_swap_verdaux_out(out, &aux, at);
  at += 8;

  for (version_node *v = first; v; v = v->next) {
    if (v->version_number == 0)
      continue;
    unsigned cdeps = 0;
    for (version_dependency *d = v->dependencies; d; d = d->next)
      cdeps++;
    // The symbol is made before its records are written because they need the dynstr offset that
    // it brings.
    elf_link_entry *h = define_version_symbol(info, v->name, v);
    if (!h)
      return false;
    def.version = VER_DEF_CURRENT;
    // A node with no patterns that no symbol used is marked weak.
    def.flags = !v->globals.list && !v->locals.list && !v->used ? VER_FLG_WEAK : 0;
    // Must equal what version_index computes for symbols of this node: node 1 is index 2, or 3
    // with the default version.
    def.index = static_cast<uint16_t>(v->version_number + (dflt ? 2 : 1));
    def.aux_count = static_cast<uint16_t>(cdeps + 1);
    def.hash = xol_elf_hash(v->name);
    def.aux_offset = 20;
    if (v->next && v->next->version_number != 0) {
      // The next Verdef follows this one and all its Verdaux records: with two dependencies, 20 +
      // 8 * 3 = 44 bytes on.
      def.next_offset = 20 + 8 * static_cast<uint64_t>(cdeps + 1);
    } else {
      // An anonymous node can only be the last one.
      if (v->next && v->next->next)
        xol_assert("elflink", 6720);
      def.next_offset = 0;
    }
    _xol_elf_swap_verdef_out(out, &def, at);
    at += 20;
    aux.name_offset = h->dynstr_offset;
    // The string table counts its users; the Verdaux is a further one besides the dynamic symbol.
    _xol_elf_strtab_addref(dynstr, h->dynstr_offset);
    // Saved for later nodes that list this one as a dependency.
    v->name_offset = static_cast<uint32_t>(h->dynstr_offset);
    aux.next_offset = cdeps ? 8 : 0;
    _xol_elf_swap_verdaux_out(out, &aux, at);
    at += 8;
    for (version_dependency *d = v->dependencies; d; d = d->next) {
      // A node named before its Verdef was written has no name yet.
      if (d->node && d->node->name_offset != ~0u) {
        aux.name_offset = d->node->name_offset;
        _xol_elf_strtab_addref(dynstr, d->node->name_offset);
      } else {
        aux.name_offset = 0;
      }
      aux.next_offset = d->next ? 8 : 0;
      _xol_elf_swap_verdaux_out(out, &aux, at);
      at += 8;
    }
  }
  otd->version_definition_count = cdefs;
  return true;
}

// Collects the versions needed from shared libraries, then writes .gnu.version_r as each library's
// Verneed followed directly by its Vernaux records. Numbering happens during the walk, so
// version_index gives correct entries for library symbols only afterwards.
bool build_version_references(xol *out, xol_link_context *info) {
  elf_link_hash_table *t = elf_link_table(info);
  xol *owner = t->dynamic_owner;
  asection *s = owner ? xol_get_linker_section(owner, ".gnu.version_r") : nullptr;
  if (!s) {
    xol_assert("elflink", 6793);
    return false;
  }
  if (!_xol_elf_link_create_dynstrtab(owner, info))
    return false;
  elf_private_data *otd = elf_private(out);
  // Needed versions continue after the defined ones: with 3 definitions the first gets index 4.
  // With none the count starts at 1, which leaves index 1 to the base version and gives 2.
  dependency_pass_state st{info, otd->version_definition_count ? otd->version_definition_count
                                                               : 1,
                           false};
  // Only dynamic symbols need versions.
  traverse_dynamic_entries(
      t,
      [](xol_link_entry *e, void *data) {
        return _xol_elf_link_find_version_dependencies(reinterpret_cast<elf_link_entry *>(e),
                                                       data);
      },
      &st);
  if (st.failed)
    return false;
  if (!otd->version_references) {
    s->flags |= SF_EXCLUDE;
    otd->version_reference_count = 0;
    return true;
  }
  uint64_t size = 0;
  uint32_t crefs = 0;
  // Both record kinds take 16 bytes, so one library with two versions needs 48.
  for (elf_host_verneed *vn = otd->version_references; vn; vn = vn->next) {
    size += 16;
    for (elf_host_vernaux *a = vn->aux; a; a = a->next)
      size += 16;
    crefs++;
  }
  unsigned char *p = version_contents(out, s, size);
  if (!p)
    return false;
  elf_strtab_hash *dynstr = t->dynstr_builder;
  for (elf_host_verneed *vn = otd->version_references; vn; vn = vn->next) {
    unsigned caux = 0;
    for (elf_host_vernaux *a = vn->aux; a; a = a->next)
      caux++;
    // The name the library is recorded as needed under is preferred; the file's base name stands
    // in if there is none.
    const char *file = elf_private(vn->owner)->needed_name;
    size_t file_index = file ? _xol_elf_strtab_add(dynstr, file, false)
                             : _xol_elf_strtab_add(dynstr, lbasename(vn->owner->file_name), true);
    if (file_index == static_cast<size_t>(-1))
      return false;
    vn->version = VER_NEED_CURRENT;
    vn->aux_count = static_cast<uint16_t>(caux);
    vn->file_offset = file_index;
    vn->aux_offset = 16;
    // Skips this Verneed and its Vernaux records, 48 bytes for two versions; 0 ends the list.
    vn->next_offset = vn->next ? 16 * static_cast<uint64_t>(caux + 1) : 0;
    _xol_elf_swap_verneed_out(out, vn, p);
    p += 16;
    for (elf_host_vernaux *a = vn->aux; a; a = a->next) {
      size_t idx = _xol_elf_strtab_add(dynstr, a->name, false);
      if (idx == static_cast<size_t>(-1))
        return false;
      a->hash = xol_elf_hash(a->name);
      a->name_offset = idx;
      a->next_offset = a->next ? 16 : 0;
      _xol_elf_swap_vernaux_out(out, a, p);
      p += 16;
    }
  }
  otd->version_reference_count = crefs;
  return true;
}

}  // namespace elflink
