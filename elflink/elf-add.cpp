// Adding the symbols of ELF objects and shared libraries to a link: each
// global symbol meets the entry of its name, versioned names of shared
// libraries get their version, name@@ver also defines name, weak data of
// a shared library is linked to its strong alias, and an as-needed
// library is withdrawn when nothing needs it.  How a symbol meets the
// entry of its name lies here too, beside the loop that runs it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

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
  elf_link_hash_table *t = elf_link_table(info);
  // The owner the link's first ELF input chooses.
  for (xol *in = info->first_input; in && !t->dynamic_owner;
       in = static_cast<xol *>(in->link_next))
    if (xol_is_elf(in) && in->format == xol_object && !_xol_elf_link_create_dynstrtab(in, info))
      return nullptr;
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
  elf_link_hash_table *t = elf_link_table(info);
  return t->loaded_libraries || t->dynamic_sections_made;
}

uint64_t *local_got_offsets(xol *input, bool create) {
  elf_private_data *td = elf_private(input);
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

bool read_version_table(xol *lib, std::vector<unsigned char> &data) {
  const elf_host_shdr &vh = elf_private(lib)->version_index_header;
  xol_size_type filesize = xol_get_file_size(lib);
  if (filesize != 0 && vh.size > filesize) {
    xol_set_error(xol_error_file_truncated);
    return false;
  }
  data.resize(vh.size);
  return vh.size == 0 ||
         (xol_seek(lib, static_cast<xol_file_ptr>(vh.offset), SEEK_SET) == 0 &&
          xol_bread(data.data(), vh.size, lib) == static_cast<int64_t>(vh.size));
}

void copy_indirect(const elf_backend_table *be, xol_link_context *info, elf_link_entry *dir,
                   elf_link_entry *ind) {
  if (be->copy_indirect_symbol)
    be->copy_indirect_symbol(info, dir, ind);
  else
    _xol_elf_link_hash_copy_indirect(info, dir, ind);
}

void hide_entry(const elf_backend_table *be, xol_link_context *info, elf_link_entry *h,
                bool force_local) {
  if (be && be->hide_symbol)
    be->hide_symbol(info, h, force_local);
  else
    _xol_elf_link_hash_hide_symbol(info, h, force_local);
}


}  // namespace elflink

namespace {

// How a global symbol of an ELF input meets the entry of its name: the
// precedence of regular objects and shared libraries, of strong, weak and
// common definitions, of versioned and plain names, and the TLS and
// visibility rules, before the generic adder enters the symbol.  (Beside
// the adding loop, which runs it for every symbol: it is inlined there.)

bool is_weak(const elf_link_entry *h) {
  return h->root.kind == link_hash_weak_defined || h->root.kind == link_hash_weak_undefined;
}

// The text after the last '@' of NAME, or null when there is none or it
// is empty.
const char *version_of(const char *name) {
  const char *at = strrchr(name, '@');
  return at && at[1] ? at + 1 : nullptr;
}

// An entry whose definition was withdrawn: undefined by INPUT while it is
// still on the undefined list, else new.
void make_unset(xol_link_context *info, elf_link_entry *h, xol *input) {
  if (on_undefined_list(info, h)) {
    h->root.kind = link_hash_undefined;
    h->root.u.undef.owner = input;
  } else {
    h->root.kind = link_hash_new;
  }
}

// The names the TLS message gives for a side: its descriptor and, for a
// definition, its section.
void report_tls_mismatch(const char *name, xol *tls, asection *tls_sec, bool tls_def, xol *other,
                         asection *other_sec, bool other_def) {
  if (tls_def && other_def)
    _xol_error_handler(_("%s: TLS definition in %pB section %pA "
                         "mismatches non-TLS definition in %pB section %pA"),
                       name, tls, tls_sec, other, other_sec);
  else if (!tls_def && !other_def)
    _xol_error_handler(_("%s: TLS reference in %pB mismatches non-TLS reference in %pB"), name, tls,
                       other);
  else if (tls_def)
    _xol_error_handler(_("%s: TLS definition in %pB section %pA "
                         "mismatches non-TLS reference in %pB"),
                       name, tls, tls_sec, other);
  else
    _xol_error_handler(_("%s: TLS reference in %pB "
                         "mismatches non-TLS definition in %pB section %pA"),
                       name, tls, other, other_sec);
}

}  // namespace

extern "C" {

[[gnu::always_inline]] void elf_merge_st_other(const elf_backend_table *be, elf_link_entry *h,
                                               elf_host_sym *sym, asection *sec, bool definition,
                                               bool dynamic) {
  if (be->merge_symbol_attribute)
    be->merge_symbol_attribute(h, sym, definition, dynamic);
  unsigned vis = ELF_ST_VISIBILITY(sym->other);
  if (!dynamic)
    merge_visibility(h, vis);
  else if (definition && vis != STV_DEFAULT && sec && !(sec->flags & SF_READONLY))
    h->protected_regular_def = 1;
}

}  // extern "C"

namespace {

// How a symbol of INPUT meets the entry of its name.  ORDINARY says that
// INPUT is known to be neither a shared library nor a plugin's object.
template <bool Ordinary>
[[gnu::always_inline]] inline bool merge_symbol(xol *input, xol_link_context *info,
                                                const char *name, elf_host_sym *sym,
                                                asection **psec, xol_vma *pvalue,
                                                elf_link_entry **sym_hash, xol **poldxol,
                                                bool *pold_weak, unsigned int *pold_alignment,
                                                bool *skip, bool *override, bool *type_change_ok,
                                                bool *size_change_ok, bool *matched) {
  const bool newdyn = !Ordinary && (input->file_flags & XF_DYNAMIC) != 0;
  const bool newplugin = !Ordinary && (input->file_flags & XF_PLUGIN) != 0;
  *skip = false;
  *override = false;
  asection *sec = *psec;
  // (With no names wrapped the wrapped lookup is the plain one.)
  elf_link_entry *hi = reinterpret_cast<elf_link_entry *>(
      xol_is_und_section(sec) && info->wrap_names
          ? xol_wrapped_link_hash_lookup(input, info, name, true, false, false)
          : xol_link_hash_lookup(info->link_table, name, true, false, false));
  if (!hi)
    return false;
  *sym_hash = hi;

  // The version of the new name, and the state of the name's entry.
  const char *new_version = nullptr;
  if (hi->version_state != VERSION_NONE) {
    const char *at = strrchr(name, '@');
    if (!at) {
      hi->version_state = VERSION_NONE;
    } else {
      if (hi->version_state == VERSION_UNKNOWN)
        hi->version_state = at != name && at[-1] != '@' ? VERSION_HIDDEN : VERSION_DEFAULT;
      new_version = at[1] ? at + 1 : nullptr;
    }
  }

  elf_link_entry *h = elf_follow_link(hi);
  bool matched_on_entry = *matched;
  if (!*matched) {
    if (h == hi || h->root.kind == link_hash_new ||
        (h->version_state != VERSION_HIDDEN && hi->version_state != VERSION_HIDDEN)) {
      *matched = true;
    } else {
      const char *old_version =
          h->version_state == VERSION_DEFAULT || h->version_state == VERSION_HIDDEN
              ? version_of(elf_entry_name(h))
              : nullptr;
      *matched = old_version == new_version ||
                 (old_version && new_version && strcmp(old_version, new_version) == 0);
    }
  }

  // What the entry holds now.
  xol *old_owner = nullptr;
  asection *oldsec = nullptr;
  switch (h->root.kind) {
    case link_hash_undefined:
    case link_hash_weak_undefined:
      old_owner = h->root.u.undef.owner;
      break;
    case link_hash_defined:
    case link_hash_weak_defined:
      oldsec = h->root.u.def.section;
      old_owner = oldsec ? oldsec->owner : nullptr;
      break;
    case link_hash_common:
      oldsec = h->root.u.c.p ? h->root.u.c.p->section : nullptr;
      old_owner = oldsec ? oldsec->owner : nullptr;
      if (pold_alignment && h->root.u.c.p)
        *pold_alignment = h->root.u.c.p->alignment_power;
      break;
    default:
      break;
  }
  if (poldxol && !*poldxol)
    *poldxol = old_owner;
  if (pold_weak)
    *pold_weak = is_weak(h);

  xol_elf_link_mark_dynamic_symbol(info, h, sym);

  unsigned bind = ELF_ST_BIND(sym->info);
  if (newdyn) {
    if (xol_is_und_section(sec)) {
      if (bind != STB_WEAK) {
        h->referenced_dynamic_strong = 1;
        hi->referenced_dynamic_strong = 1;
      }
    } else {
      hi->dynamic_def_seen = 1;
      if (*matched)
        h->dynamic_def_seen = 1;
    }
  }

  if (h->root.kind == link_hash_new) {
    h->not_elf = 0;
    return true;
  }

  // A name met again in its own input through a weak alias.
  if (old_owner == input && (bind == STB_WEAK || is_weak(h)) && !(newdyn && h->defined_regular))
    return true;

  bool olddyn;
  if (old_owner)
    olddyn = (old_owner->file_flags & XF_DYNAMIC) != 0;
  else
    olddyn = oldsec && oldsec->symbol && (oldsec->symbol->flags & SYF_DYNAMIC);
  if (old_owner && newplugin != ((old_owner->file_flags & XF_PLUGIN) != 0) && newdyn != olddyn) {
    h->root.non_ir_ref_dynamic = 1;
    hi->root.non_ir_ref_dynamic = 1;
  }

  const elf_backend_table *be = elf_backend(input);
  bool newdef = !xol_is_und_section(sec) && !is_common_section(sec);
  bool olddef = h->root.kind != link_hash_undefined && h->root.kind != link_hash_weak_undefined &&
                h->root.kind != link_hash_common;
  unsigned new_type = ELF_ST_TYPE(sym->info);
  bool newfunc = function_type(be, new_type);
  bool oldfunc = function_type(be, h->elf_type);

  // A data symbol defined with another type: a shared library's
  // definition never replaces a regular one, and a regular definition
  // withdraws a shared library's definition under the name.
  if (h->elf_type != STT_NOTYPE && !(newfunc && oldfunc) && new_type != h->elf_type &&
      new_type != STT_NOTYPE && (newdef || is_common_section(sec)) &&
      (olddef || h->root.kind == link_hash_common)) {
    if (newdyn && !olddyn) {
      *skip = true;
      return true;
    }
    if (!newdyn && olddyn && hi != h) {
      hide_entry(be, info, hi, true);
      hi->referenced_dynamic = 0;
      hi->defined_dynamic = 0;
      hi->made_local = 0;
      hi->dynamic_def_seen = 0;
      make_unset(info, hi, input);
      return true;
    }
  }

  if (!newplugin && old_owner && !(old_owner->file_flags & XF_PLUGIN) &&
      new_type != h->elf_type && (new_type == STT_TLS || h->elf_type == STT_TLS)) {
    if (new_type == STT_TLS)
      report_tls_mismatch(name, input, sec, newdef, old_owner, oldsec, olddef);
    else
      report_tls_mismatch(name, old_owner, oldsec, olddef, input, sec, newdef);
    xol_set_error(xol_error_bad_value);
    return false;
  }

  // Visibility: a shared library never defines a symbol that a regular
  // object gave another visibility, and such a regular definition
  // withdraws a shared library's.
  if (newdyn && !xol_is_und_section(sec) && elf_entry_visibility(h) != STV_DEFAULT) {
    *skip = true;
    h->referenced_dynamic = 1;
    hi->referenced_dynamic = 1;
    if (elf_entry_visibility(h) == STV_PROTECTED)
      return xol_elf_link_record_dynamic_symbol(info, h);
    return true;
  }
  if (!newdyn && ELF_ST_VISIBILITY(sym->other) != STV_DEFAULT && h->defined_dynamic) {
    bool is_protected = ELF_ST_VISIBILITY(sym->other) == STV_PROTECTED;
    auto withdraw = [&](elf_link_entry *e) {
      if (is_protected) {
        e->referenced_dynamic = 1;
      } else {
        hide_entry(be, info, e, true);
        e->made_local = 0;
        e->referenced_dynamic = 0;
      }
      e->defined_dynamic = 0;
      e->elf_type = STT_NOTYPE;
      e->symbol_size = 0;
    };
    if (hi->root.kind == link_hash_indirect && h->referenced_regular && hi != h) {
      hi->root.kind = h->root.kind;
      copy_indirect(be, info, hi, h);
      h->root.kind = link_hash_indirect;
      h->root.u.i.link = &hi->root;
      withdraw(h);
      h = hi;
    }
    withdraw(h);
    make_unset(info, h, input);
    return true;
  }

  bool newweak = bind == STB_WEAK;
  bool oldweak = is_weak(h);
  if (newdef && !newdyn && (olddyn || h->root.script_defined))
    newweak = false;
  if (olddef && newdyn)
    oldweak = false;
  if ((newfunc && oldfunc) || newweak || oldweak || (newdef && h->root.kind == link_hash_undefined))
    *type_change_ok = true;
  if (*type_change_ok || h->root.kind == link_hash_undefined)
    *size_change_ok = true;

  // Data that a shared library defines in an unloaded allocated section
  // behaves like a common symbol.
  bool newdyncommon = newdyn && newdef && !newweak && (sec->flags & SF_ALLOC) &&
                      !(sec->flags & SF_LOAD) && sym->size > 0 && !newfunc;
  bool olddyncommon = olddyn && olddef && h->root.kind == link_hash_defined && h->defined_dynamic &&
                      oldsec && (oldsec->flags & SF_ALLOC) && !(oldsec->flags & SF_LOAD) &&
                      h->symbol_size > 0 && !oldfunc;

  if (be->merge_symbol && !be->merge_symbol(h, sym, psec, newdef, olddef, old_owner, oldsec))
    return false;
  sec = *psec;

  if (olddef && !olddyn && !oldweak && newdef && !newdyn && !newweak && !matched_on_entry &&
      h->defined_regular &&
      !(old_owner && (old_owner->file_flags & XF_PLUGIN) && !newplugin)) {
    if (info->callback_table && info->callback_table->multiple_definition)
      info->callback_table->multiple_definition(info, &h->root, input, sec, *pvalue);
    *skip = true;
    return true;
  }

  if (newdyncommon && olddyncommon && sym->size != h->symbol_size) {
    if (info->callback_table && info->callback_table->common_symbol_merge)
      info->callback_table->common_symbol_merge(info, &h->root, input, link_hash_common, sym->size);
    if (sym->size > h->symbol_size)
      h->symbol_size = sym->size;
    *size_change_ok = true;
  }

  // A shared library's definition of a defined name counts as a
  // reference.
  if (newdyn && newdef && (olddef || (h->root.kind == link_hash_common && (newweak || newfunc)))) {
    *override = true;
    *psec = xol_und_section_ptr;
    *size_change_ok = true;
    if (h->root.kind == link_hash_common)
      *type_change_ok = true;
    return true;
  }
  if (newdyncommon && h->root.kind == link_hash_common) {
    *override = true;
    *pvalue = sym->size;
    *psec = be->common_section ? be->common_section(oldsec) : xol_com_section_ptr;
    *size_change_ok = true;
    return true;
  }
  if (newdyn)
    return true;

  if (newdef && newweak && olddef) {
    if (!(old_owner && (old_owner->file_flags & XF_PLUGIN) && !newplugin)) {
      *skip = true;
      newdef = false;
    }
    elf_merge_st_other(be, h, sym, sec, newdef, newdyn);
    if (h->dynamic_symbol_index != -1 &&
        (elf_entry_visibility(h) == STV_INTERNAL || elf_entry_visibility(h) == STV_HIDDEN))
      hide_entry(be, info, h, true);
  }

  // A regular definition replaces a shared library's: the entry becomes
  // undefined, and the plain name takes the place of a versioned one.
  bool flip = false;
  bool newcommon = is_common_section(sec);
  if ((newdef || (newcommon && (oldweak || oldfunc))) && olddyn && olddef && h->defined_dynamic) {
    h->root.kind = link_hash_undefined;
    h->root.u.undef.owner = old_owner;
    *size_change_ok = true;
    if (newcommon && oldfunc) {
      h->defined_dynamic = 0;
      h->elf_type = STT_NOTYPE;
      *type_change_ok = true;
    }
    flip = true;
  } else if (newcommon && olddyncommon) {
    if (info->callback_table && info->callback_table->common_symbol_merge)
      info->callback_table->common_symbol_merge(info, &h->root, input, link_hash_common, sym->size);
    if (h->symbol_size > *pvalue)
      *pvalue = h->symbol_size;
    if (pold_alignment)
      *pold_alignment = oldsec->align_power;
    else
      xol_assert("elflink", 1787);
    h->root.kind = link_hash_undefined;
    h->root.u.undef.owner = old_owner;
    *size_change_ok = true;
    *type_change_ok = true;
    flip = true;
  }
  if (flip) {
    if (hi->root.kind == link_hash_indirect && hi != h) {
      hi->root.kind = h->root.kind;
      hi->root.u.undef.owner = h->root.u.undef.owner;
      h->root.kind = link_hash_indirect;
      h->root.u.i.link = &hi->root;
      copy_indirect(be, info, hi, h);
      if (h->defined_dynamic) {
        h->defined_dynamic = 0;
        hi->referenced_dynamic = 1;
      }
    } else {
      h->version_info = nullptr;
    }
  }
  return true;
}

}  // namespace

extern "C" {

bool _xol_elf_merge_symbol(xol *input, xol_link_context *info, const char *name,
                           elf_host_sym *sym, asection **psec, xol_vma *pvalue,
                           elf_link_entry **sym_hash, xol **poldxol, bool *pold_weak,
                           unsigned int *pold_alignment, bool *skip, bool *override,
                           bool *type_change_ok, bool *size_change_ok, bool *matched) {
  return merge_symbol<false>(input, info, name, sym, psec, pvalue, sym_hash, poldxol, pold_weak,
                             pold_alignment, skip, override, type_change_ok, size_change_ok,
                             matched);
}

}  // extern "C"

namespace {

// The group signatures of one input whose hashes are known, by symbol index.
struct signature_hashes {
  struct known {
    uint64_t index;
    const char *name;
    uint64_t hash;
  };
  const xol *input = nullptr;
  uint32_t input_id = 0;
  std::vector<known> list;
  // Those of IN, by ascending index, in [*FIRST, *END); none for another.
  void of(const xol *in, const known **first, const known **end) {
    *first = *end = nullptr;
    if (in != input || in->id != input_id || list.empty())
      return;
    std::sort(list.begin(), list.end(),
              [](const known &a, const known &b) { return a.index < b.index; });
    *first = list.data();
    *end = list.data() + list.size();
  }
  void clear() {
    input = nullptr;
    list.clear();
  }
};
signature_hashes known_signatures;

bool is_discarded(const asection *s) {
  return s && s->out_section && xol_is_abs_section(s->out_section) &&
         s->info_kind != SEC_INFO_MERGE && s->info_kind != SEC_INFO_JUST_SYMS;
}

// The power of two of VALUE rounded down; 0 for 0.
unsigned floor_log2(uint64_t v) {
  unsigned p = 0;
  while (v >>= 1)
    p++;
  return p;
}

bool notice_as_needed(xol *in, xol_link_context *info, int action) {
  const elf_backend_table *be = elf_backend(in);
  return be->notice_as_needed ? be->notice_as_needed(in, info, action)
                              : _xol_elf_notice_as_needed(in, info, action);
}

// The strong definition a weak alias stands for.
elf_link_entry *strong_alias(elf_link_entry *h) {
  for (unsigned n = 0; h->weak_alias_flag && h->alias_or_hash.alias && n < (1u << 20); n++)
    h = h->alias_or_hash.alias;
  return h;
}

// What the link table was before the symbols of an as-needed library are
// added, so that they can be withdrawn when nothing needs the library.
// The bucket array is copied; an entry is copied when the adding first
// meets it (a lookup finds it), with every entry it links to (the real
// entry of an indirect or warning entry, its weak-alias ring), since the
// adding reaches old entries only that way.  New entries go with the
// arena.  Should the chains be relinked meanwhile (rehashing), every
// entry's link to the next is kept first.
struct as_needed_snapshot {
  xol_hash_table *table = nullptr;
  size_t entry_size = 0;
  xol_hash_node **buckets = nullptr;
  uint32_t bucket_count = 0;
  uint32_t entry_count = 0;
  xol_link_entry *undefs = nullptr;
  xol_link_entry *undefs_tail = nullptr;
  uint64_t dynsym_count = 0;
  size_t dynamic_grants = 0;
  size_t commons_made = 0;
  size_t replacing = 0;
  // The buckets as the first relinking found them, with the number of
  // insertions before it.
  std::vector<xol_hash_node *> saved_buckets;
  size_t heads_before_relink = 0;
  // Each bucket an insertion gave a new head, with the head it had.
  std::vector<std::pair<xol_hash_node **, xol_hash_node *>> heads;
  // The entries met, each once, and the bytes each had, one after another.
  std::unordered_set<elf_link_entry *> met;
  std::vector<elf_link_entry *> entries;
  std::vector<unsigned char> bytes;
  std::vector<elf_link_entry *> pending;
  // Each entry with its next entry in the chains as they were.
  std::vector<std::pair<xol_hash_node *, xol_hash_node *>> links;
  bool links_kept = false;
  void *dynstr = nullptr;
  void *mark = nullptr;
  bool taken = false;
  ~as_needed_snapshot() {
    if (table)
      _xol_hash_watch(table, nullptr, nullptr);
  }
};

void keep_entry(as_needed_snapshot &s, elf_link_entry *first) {
  s.pending.push_back(first);
  while (!s.pending.empty()) {
    elf_link_entry *h = s.pending.back();
    s.pending.pop_back();
    if (!h || !s.met.insert(h).second)
      continue;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(h);
    s.entries.push_back(h);
    s.bytes.insert(s.bytes.end(), p, p + s.entry_size);
    if (h->root.kind == link_hash_indirect || h->root.kind == link_hash_warning)
      s.pending.push_back(reinterpret_cast<elf_link_entry *>(h->root.u.i.link));
    s.pending.push_back(h->alias_or_hash.alias);
  }
}

void watch_entries(xol_hash_table *tab, xol_hash_node *entry, void *data) {
  auto &s = *static_cast<as_needed_snapshot *>(data);
  if (entry) {
    keep_entry(s, reinterpret_cast<elf_link_entry *>(entry));
    return;
  }
  if (s.links_kept)
    return;
  s.links_kept = true;
  s.saved_buckets.assign(tab->buckets, tab->buckets + tab->bucket_count);
  s.heads_before_relink = s.heads.size();
  s.links.reserve(tab->entry_count);
  for (uint32_t i = 0; i < tab->bucket_count; i++)
    for (xol_hash_node *n = tab->buckets[i]; n; n = n->next)
      s.links.emplace_back(n, n->next);
}

void watch_heads(xol_hash_table *, xol_hash_node **head, void *data) {
  static_cast<as_needed_snapshot *>(data)->heads.emplace_back(head, *head);
}

bool take_snapshot(xol_link_context *info, as_needed_snapshot &s) {
  elf_link_hash_table *t = elf_link_table(info);
  xol_hash_table *tab = &t->root.table;
  s.table = tab;
  s.entry_size = tab->entry_size;
  s.buckets = tab->buckets;
  s.bucket_count = tab->bucket_count;
  s.entry_count = tab->entry_count;
  s.undefs = t->root.undefs;
  s.undefs_tail = t->root.undefs_tail;
  s.dynsym_count = t->dynsym_count;
  s.dynamic_grants = private_of(t)->dynamic_grants.entries.size();
  s.commons_made = private_of(t)->commons_made.entries.size();
  xol_hash_node *const *replacing;
  if (!_xol_hash_replacing_entries(tab, &replacing, &s.replacing))
    s.replacing = 0;
  if (t->dynstr_builder) {
    s.dynstr = _xol_elf_strtab_save(t->dynstr_builder);
    if (!s.dynstr)
      return false;
  }
  // Everything the library's symbols allocate in the table's arena comes
  // after this mark.
  s.mark = xol_hash_allocate(tab, 1);
  if (!s.mark)
    return false;
  s.taken = true;
  return _xol_hash_watch(tab, watch_entries, &s) && _xol_hash_watch_heads(tab, watch_heads);
}

void free_snapshot(xol_link_context *, as_needed_snapshot &s) {
  if (s.table)
    _xol_hash_watch(s.table, nullptr, nullptr);
  if (s.dynstr)
    free(s.dynstr);
  s.dynstr = nullptr;
  s.met.clear();
  s.entries.clear();
  s.bytes.clear();
  s.links.clear();
  s.links_kept = false;
  s.saved_buckets.clear();
  s.heads.clear();
  s.heads_before_relink = 0;
  s.taken = false;
}

// Withdraws what the library added: the table as it was, except that
// common symbols keep the larger size and the non-IR reference marks
// keep what the library's symbols gave them.
void restore_snapshot(xol *lib, xol_link_context *info, as_needed_snapshot &s) {
  elf_link_hash_table *t = elf_link_table(info);
  xol_hash_table *tab = &t->root.table;
  _xol_hash_watch(tab, nullptr, nullptr);
  size_t esize = tab->entry_size;
  tab->buckets = s.buckets;
  tab->bucket_count = s.bucket_count;
  tab->entry_count = s.entry_count;
  tab->changes++;
  // The buckets the library's insertions changed get their heads back,
  // latest first; after a relinking, the buckets as it found them come
  // back and the insertions made before it are taken back.
  size_t undone = s.heads.size();
  if (s.links_kept) {
    std::copy(s.saved_buckets.begin(), s.saved_buckets.end(), tab->buckets);
    undone = s.heads_before_relink;
  }
  for (size_t i = undone; i > 0; i--)
    *s.heads[i - 1].first = s.heads[i - 1].second;
  for (size_t i = 0; i < s.entries.size(); i++) {
    elf_link_entry *h = s.entries[i];
    bool ir_regular = h->root.non_ir_ref_regular, ir_dynamic = h->root.non_ir_ref_dynamic;
    bool was_common = h->root.kind == link_hash_common;
    xol_size_type common_size = was_common ? h->root.u.c.size : 0;
    memcpy(h, s.bytes.data() + i * esize, esize);
    h->root.non_ir_ref_regular = ir_regular;
    h->root.non_ir_ref_dynamic = ir_dynamic;
    if (was_common && h->root.kind == link_hash_common && common_size > h->root.u.c.size)
      h->root.u.c.size = common_size;
  }
  for (auto &[n, next] : s.links)
    n->next = next;
  t->root.undefs = s.undefs;
  t->root.undefs_tail = s.undefs_tail;
  if (s.undefs_tail)
    s.undefs_tail->u.undef.next = nullptr;
  t->dynsym_count = s.dynsym_count;
  // Of the entries listed meanwhile, those the library made went with the
  // arena.
  withdraw_listed_entries(t, private_of(t)->dynamic_grants, s.dynamic_grants);
  withdraw_listed_entries(t, private_of(t)->commons_made, s.commons_made);
  _xol_hash_keep_replacing_entries(tab, s.replacing);
  // A builder the library made itself goes back to empty.
  if (t->dynstr_builder) {
    _xol_elf_strtab_restore(t->dynstr_builder, s.dynstr);
    free(s.dynstr);
    s.dynstr = nullptr;
  }
  objalloc_free_block(tab->arena, s.mark);
  // The library's entries of its symbol-hash array went with the arena.
  elf_private(lib)->global_symbol_entries = nullptr;
}

// Weak-alias order: by value, section, size, type, then name, with '_'
// first at the first difference.
int elf_sort_symbol(const void *arg1, const void *arg2) {
  const elf_link_entry *h1 = *static_cast<const elf_link_entry *const *>(arg1);
  const elf_link_entry *h2 = *static_cast<const elf_link_entry *const *>(arg2);
  if (h1->root.u.def.value != h2->root.u.def.value)
    return h1->root.u.def.value > h2->root.u.def.value ? 1 : -1;
  int64_t sdiff = static_cast<int64_t>(h1->root.u.def.section->id) -
                  static_cast<int64_t>(h2->root.u.def.section->id);
  if (sdiff)
    return sdiff > 0 ? 1 : -1;
  if (h1->symbol_size != h2->symbol_size)
    return h1->symbol_size > h2->symbol_size ? 1 : -1;
  if (h1->elf_type != h2->elf_type)
    return static_cast<int>(h1->elf_type) - static_cast<int>(h2->elf_type);
  const unsigned char *n1 = reinterpret_cast<const unsigned char *>(elf_entry_name(h1));
  const unsigned char *n2 = reinterpret_cast<const unsigned char *>(elf_entry_name(h2));
  for (; *n1 == *n2; n1++, n2++)
    if (!*n1)
      return 0;
  if (*n1 == '_')
    return -1;
  if (*n2 == '_')
    return 1;
  return static_cast<int>(*n1) - static_cast<int>(*n2);
}

// Links each weak data definition of a shared library to a strong
// definition at the same place, so that a copy of one serves both.
bool link_weak_aliases(xol *desc, xol_link_context *info, elf_link_entry **sym_hash, size_t count,
                       std::vector<elf_link_entry *> &weaks) {
  const elf_backend_table *be = elf_backend(desc);
  std::vector<elf_link_entry *> defs;
  for (size_t i = 0; i < count; i++) {
    elf_link_entry *h = sym_hash[i];
    if (h && h->root.kind == link_hash_defined && !function_type(be, h->elf_type) &&
        h->root.u.def.section)
      defs.push_back(h);
  }
  std::sort(defs.begin(), defs.end());
  defs.erase(std::unique(defs.begin(), defs.end()), defs.end());
  if (!defs.empty())
    qsort(defs.data(), defs.size(), sizeof(elf_link_entry *), elf_sort_symbol);
  auto before = [](const elf_link_entry *a, xol_vma value, unsigned id) {
    if (a->root.u.def.value != value)
      return a->root.u.def.value < value;
    return a->root.u.def.section->id < id;
  };
  // The weak list is walked in the order its entries were added; an entry
  // listed twice (a name given twice) is linked once.
  for (elf_link_entry *w : weaks) {
    if (w->weak_alias_flag || !elf_entry_is_defined(w) || !w->root.u.def.section)
      continue;
    xol_vma value = w->root.u.def.value;
    unsigned id = w->root.u.def.section->id;
    size_t lo = 0, hi = defs.size();
    while (lo < hi) {   // first entry past the matches
      size_t mid = lo + (hi - lo) / 2;
      const elf_link_entry *m = defs[mid];
      bool after = m->root.u.def.value > value ||
                   (m->root.u.def.value == value && m->root.u.def.section->id > id);
      if (after)
        hi = mid;
      else
        lo = mid + 1;
    }
    elf_link_entry *def = nullptr;
    for (size_t k = lo; k > 0; k--) {
      elf_link_entry *m = defs[k - 1];
      if (before(m, value, id))
        break;
      if (m != w) {
        def = m;
        break;
      }
    }
    if (!def)
      continue;
    w->weak_alias_flag = 1;
    w->alias_or_hash.alias = def->alias_or_hash.alias ? def->alias_or_hash.alias : def;
    def->alias_or_hash.alias = w;
    if (w->dynamic_symbol_index != -1 && def->dynamic_symbol_index == -1) {
      if (!xol_elf_link_record_dynamic_symbol(info, def))
        return false;
    } else if (def->dynamic_symbol_index != -1 && w->dynamic_symbol_index == -1) {
      if (!xol_elf_link_record_dynamic_symbol(info, w))
        return false;
    }
  }
  return true;
}

// What the symbol loop knows about the input.
struct add_state {
  xol *desc;
  xol_link_context *info;
  elf_link_hash_table *t;
  const elf_backend_table *bed;
  bool is_elf;
  bool dynamic;
  bool plugin;
  bool wanted;
  bool collect;
};

// The table's hash of a name whose first bytes were mixed into MIX
// already: only the REST (N bytes) is mixed in, then the whole LENGTH.
uint64_t hash_after(uint64_t mix, const char *rest, size_t n, size_t length) {
  return _xol_hash_mix_length(
      _xol_hash_mix_bytes(mix, reinterpret_cast<const unsigned char *>(rest), n), length);
}

// A definition named name@@ver also defines name (an indirect symbol to
// it) and name@ver.  The three names share their bytes up to the first
// '@': these are hashed once (not at all when PREFIX_MIX holds their mix,
// of PREFIX_LENGTH bytes), the rest of each name after.
bool add_default_version(add_state &st, elf_link_entry *h, const char *name,
                         elf_host_sym *isym, asection *sec, xol_vma value, bool *dynsym,
                         const uint64_t *prefix_mix, size_t prefix_length) {
  xol_link_context *info = st.info;
  xol *desc = st.desc;
  if (h->version_state == VERSION_NONE || h->version_state == VERSION_HIDDEN)
    return true;
  const char *p = strchr(name, '@');
  if (h->version_state == VERSION_UNKNOWN) {
    if (!p) {
      h->version_state = VERSION_NONE;
      return true;
    }
    if (p[1] != '@') {
      h->version_state = VERSION_HIDDEN;
      return true;
    }
    h->version_state = VERSION_DEFAULT;
  } else if (!p || p[1] != '@') {
    return true;
  }
  size_t short_len = static_cast<size_t>(p - name);
  size_t len = strlen(name);
  const char *version = p + 2;
  xol_hash_table *names = &st.t->root.table;
  uint64_t short_mix =
      prefix_mix && prefix_length == short_len
          ? *prefix_mix
          : _xol_hash_mix_bytes(0, reinterpret_cast<const unsigned char *>(name), short_len);
  uint64_t at_mix = _xol_hash_mix_bytes(short_mix, reinterpret_cast<const unsigned char *>(p), 1);
  const uint64_t full_hash = hash_after(at_mix, p + 1, len - short_len - 1, len);

  auto merge = [&](const char *nm, elf_link_entry **hi, bool *skip, bool *override) {
    asection *s = sec;
    xol_vma v = value;
    bool type_ok = false, size_ok = false, matched = true;
    xol *old = nullptr;
    return _xol_elf_merge_symbol(desc, info, nm, isym, &s, &v, hi, &old, nullptr, nullptr, skip,
                                 override, &type_ok, &size_ok, &matched);
  };
  // The entry's flags are shared with a name that is now indirect to it.
  auto join = [&](elf_link_entry *target, elf_link_entry *ind) {
    copy_indirect(st.bed, info, target, ind);
    target->referenced_dynamic_strong |= ind->referenced_dynamic_strong;
    ind->dynamic_def_seen |= target->dynamic_def_seen;
  };

  char *shortname = static_cast<char *>(xol_hash_allocate(&st.t->root.table,
                                                          static_cast<unsigned>(short_len + 1)));
  if (!shortname)
    return false;
  memcpy(shortname, name, short_len);
  shortname[short_len] = 0;
  elf_link_entry *hi = nullptr;
  bool skip = false, override = false;
  _xol_hash_know(names, shortname, _xol_hash_mix_length(short_mix, short_len), short_len);
  if (!merge(shortname, &hi, &skip, &override))
    return false;
  bool to_alias = skip;
  if (!to_alias && (hi->defined_regular || (hi->root.kind == link_hash_defined &&
                                            !hi->defined_regular && !hi->defined_dynamic))) {
    if (!hi->version_info && info->version_script) {
      bool hide = false;
      hi->version_info = xol_find_version_for_sym(info->version_script, shortname, &hide);
      if (hide) {
        hide_entry(st.bed, info, hi, true);
        to_alias = true;
      }
    }
    const version_node *v = static_cast<const version_node *>(hi->version_info);
    if (!to_alias && v && v->name && strcmp(v->name, version) != 0)
      to_alias = true;
  }
  if (!to_alias) {
    if (override) {
      elf_link_entry *target = elf_follow_link(hi);
      h->root.kind = link_hash_indirect;
      h->root.u.i.link = &target->root;
      h->root.u.i.warning = nullptr;
      if (h->defined_dynamic) {
        h->defined_dynamic = 0;
        hi->referenced_dynamic = 1;
        if ((hi->referenced_regular || hi->defined_regular) &&
            !xol_elf_link_record_dynamic_symbol(info, hi))
          return false;
      }
    } else if (!xol_link_relocatable(info)) {
      if (elf_entry_is_defined(hi) && hi->root.u.def.section &&
          hi->root.u.def.section->owner &&
          (hi->root.u.def.section->owner->file_flags & XF_PLUGIN)) {
        xol *owner = hi->root.u.def.section->owner;
        hi->root.kind = link_hash_undefined;
        hi->root.u.undef.owner = owner;
      }
      xol_link_entry *slot = &hi->root;
      _xol_hash_know(names, name, full_hash, len);
      if (!_xol_generic_link_add_one_symbol(info, desc, shortname, SYF_INDIRECT,
                                            xol_ind_section_ptr, 0, name, false, st.collect, &slot))
        return false;
      hi = reinterpret_cast<elf_link_entry *>(slot);
    }
    if (hi->root.kind == link_hash_indirect) {
      join(elf_follow_link(hi), hi);
      if (st.dynamic ? hi->referenced_regular
                     : !xol_link_executable(info) || hi->referenced_dynamic ||
                           hi->defined_dynamic)
        *dynsym = true;
    }
  }

  // name@ver, the same definition under its hidden version.
  char *alias = static_cast<char *>(xol_hash_allocate(&st.t->root.table,
                                                      static_cast<unsigned>(len)));
  if (!alias)
    return false;
  memcpy(alias, name, short_len + 1);
  memcpy(alias + short_len + 1, version, len - short_len - 1);
  elf_link_entry *ha = nullptr;
  _xol_hash_know(names, alias, hash_after(at_mix, version, len - short_len - 2, len - 1), len - 1);
  if (!merge(alias, &ha, &skip, &override))
    return false;
  if (skip)
    return true;
  if (override) {
    if (!elf_entry_is_defined(ha))
      _xol_error_handler(_("%pB: unexpected redefinition of indirect versioned symbol `%s'"), desc,
                         alias);
    return true;
  }
  xol_link_entry *slot = &ha->root;
  _xol_hash_know(names, name, full_hash, len);
  if (!_xol_generic_link_add_one_symbol(info, desc, alias, SYF_INDIRECT, xol_ind_section_ptr, 0,
                                        name, false, st.collect, &slot))
    return false;
  ha = reinterpret_cast<elf_link_entry *>(slot);
  if (ha->root.kind == link_hash_indirect) {
    join(h, ha);
    if (st.dynamic ? ha->referenced_regular
                   : !xol_link_executable(info) || ha->referenced_dynamic)
      *dynsym = true;
  }
  return true;
}

// The .dynamic entries of a shared library: its soname, the libraries it
// needs, its run paths and its audit library.
bool read_library_dynamic(xol *desc, xol_link_context *info, bool is_elf, const char **soname,
                          const char **audit) {
  *soname = nullptr;
  *audit = nullptr;
  asection *s = xol_get_section_by_name(desc, ".dynamic");
  if (!s)
    return true;
  unsigned char *dynbuf = nullptr;
  if (!xol_malloc_and_get_section(desc, s, &dynbuf))
    return false;
  elf_private_section_data *esd = elf_section_private(s);
  if (!esd || esd->elf_index == 0) {
    free(dynbuf);
    return false;
  }
  unsigned shlink = esd->header.link;
  const elf_class_size_info *si = elf_class_sizes(desc);
  needed_list *runpath = nullptr, **runpath_tail = &runpath;
  needed_list *rpath = nullptr, **rpath_tail = &rpath;
  bool runpath_seen = false;
  bool ok = true;
  auto string_at = [&](uint64_t v) -> const char * {
    if (v > UINT32_MAX)
      return nullptr;
    return xol_elf_string_from_elf_section(desc, shlink, static_cast<unsigned>(v));
  };
  auto node = [&](const char *str) -> needed_list * {
    size_t n = strlen(str) + 1;
    char *copy = static_cast<char *>(xol_alloc(desc, n));
    needed_list *nl = static_cast<needed_list *>(xol_alloc(desc, sizeof(needed_list)));
    if (!copy || !nl)
      return nullptr;
    memcpy(copy, str, n);
    nl->next = nullptr;
    nl->by = desc;
    nl->name = copy;
    return nl;
  };
  size_t dsize = si->dyn_entry_size;
  for (xol_size_type off = 0; dsize && s->size >= dsize && off <= s->size - dsize;
       off += dsize) {
    elf_host_dyn dyn;
    si->swap_dyn_in(desc, dynbuf + off, &dyn);
    if (dyn.tag != DT_SONAME && dyn.tag != DT_NEEDED && dyn.tag != DT_RUNPATH &&
        dyn.tag != DT_RPATH && dyn.tag != DT_AUDIT)
      continue;
    if (dyn.tag == DT_RPATH && runpath_seen)
      continue;
    const char *str = string_at(dyn.value);
    if (!str) {
      ok = false;
      break;
    }
    if (dyn.tag == DT_SONAME) {
      *soname = str;
      continue;
    }
    if (dyn.tag == DT_AUDIT) {
      *audit = str;
      continue;
    }
    if (!is_elf)
      continue;
    needed_list *nl = node(str);
    if (!nl) {
      ok = false;
      break;
    }
    if (dyn.tag == DT_NEEDED) {
      elf_link_hash_table *t = elf_link_table(info);
      needed_list **pn = &t->needed_libraries;
      while (*pn)
        pn = &(*pn)->next;
      *pn = nl;
    } else if (dyn.tag == DT_RUNPATH) {
      runpath_seen = true;
      *runpath_tail = nl;
      runpath_tail = &nl->next;
    } else {
      *rpath_tail = nl;
      rpath_tail = &nl->next;
    }
  }
  free(dynbuf);
  if (!ok)
    return false;
  if (is_elf) {
    needed_list *paths = runpath ? runpath : rpath;
    needed_list **pn = &elf_link_table(info)->run_paths;
    while (*pn)
      pn = &(*pn)->next;
    *pn = paths;
  }
  return true;
}

// The name of the symbol table section HDR of DESC.
const char *symtab_name(xol *desc, const elf_host_shdr *hdr) {
  const char *n = xol_elf_string_from_elf_section(desc, elf_file_header(desc)->shstrndx, hdr->name);
  return n ? n : "";
}

bool add_object_symbols(xol *desc, xol_link_context *info) {
  const elf_backend_table *bed = elf_backend(desc);
  elf_private_data *td = elf_private(desc);
  xol *out = info->output_file;
  bool is_elf = is_elf_link_table(info->link_table);
  elf_link_hash_table *htab = elf_link_table(info);
  bool dynamic = (desc->file_flags & XF_DYNAMIC) != 0;
  if (!td) {
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  if (dynamic) {
    if (xol_link_relocatable(info)) {
      xol_set_error(xol_error_invalid_operation);
      return false;
    }
    if (!is_elf || !out || desc->target != out->target) {
      xol_set_error(xol_error_wrong_format);
      return false;
    }
  } else if (out && xol_is_elf(out)) {
    // An object of another class or machine cannot be linked here.
    const elf_backend_table *obe = elf_backend(out);
    if (bed->class_size_info->class_byte != obe->class_size_info->class_byte ||
        (obe->machine_code != EM_NONE && bed->machine_code != obe->machine_code)) {
      _xol_error_handler(_("%pB: file class or machine incompatible with the output"), desc);
      xol_set_error(xol_error_wrong_format);
      return false;
    }
  }
  if (is_elf)
    private_of(htab);
  desc->linker_input = 1;

  if (info->warn_alternate_machine) {
    unsigned machine = elf_file_header(desc)->machine;
    if (machine != bed->machine_code &&
        ((bed->alt_machine_code_1 && machine == bed->alt_machine_code_1) ||
         (bed->alt_machine_code_2 && machine == bed->alt_machine_code_2)))
      _xol_error_handler(_("alternate ELF machine code found (%d) in %pB, expecting %d"),
                         static_cast<int>(machine), desc, static_cast<int>(bed->machine_code));
  }

  bool collect = elf_backend_flag(bed, EBF_GATHER_CTORS);
  // Warnings that a reference to a symbol gives.
  for (asection *s = desc->first_section; s; s = s->next) {
    // (Most names differ by their fourth byte already, .group's by the
    // third: no call for them.)
    if (s->name[0] != '.' || s->name[1] != 'g' || s->name[2] != 'n' || s->name[3] != 'u' ||
        strncmp(s->name, ".gnu.warning.", 13) != 0)
      continue;
    const char *name = s->name + 13;
    if (dynamic) {
      elf_link_entry *h = reinterpret_cast<elf_link_entry *>(
          xol_link_hash_lookup(info->link_table, name, false, false, true));
      if (h && elf_entry_is_defined(h))
        continue;
    }
    // Read through the checked reader: a size the file cannot hold fails.
    unsigned char *contents = nullptr;
    if (s->size && !xol_malloc_and_get_section(desc, s, &contents))
      return false;
    xol_size_type sz = s->size;
    char *msg = static_cast<char *>(xol_alloc(desc, sz + 1));
    if (!msg) {
      free(contents);
      return false;
    }
    if (sz)
      memcpy(msg, contents, sz);
    free(contents);
    msg[sz] = 0;
    if (!_xol_generic_link_add_one_symbol(info, desc, name, SYF_WARNING, s, 0, msg, false, collect,
                                          nullptr))
      return false;
    if (xol_link_executable(info)) {
      s->flags |= SF_EXCLUDE;
      s->size = 0;
    }
  }

  bool just_syms = desc->first_section && desc->first_section->info_kind == SEC_INFO_JUST_SYMS;
  bool wanted = true;
  const char *soname = nullptr, *audit = nullptr;
  elf_host_shdr *hdr;
  if (!dynamic) {
    if (!just_syms && is_elf && desc->target == out->target &&
        (xol_link_pic(info) || (!xol_link_relocatable(info) && info->no_interpreter &&
                                (info->export_all_dynamic || info->dynamic_list_active))) &&
        !_xol_elf_link_create_dynamic_sections(desc, info))
      return false;
    hdr = &td->symbol_table_header;
  } else {
    wanted = (td->dyn_lib_class & (1 | 2 | 8)) == 0;
    if (!read_library_dynamic(desc, info, is_elf, &soname, &audit))
      return false;
    // A RELRO segment makes the sections it covers read-only.
    elf_host_ehdr *eh = elf_file_header(desc);
    if (td->program_headers)
      for (unsigned k = eh->phnum; k > 0; k--) {
        const elf_host_phdr &ph = td->program_headers[k - 1];
        if (ph.type != PT_GNU_RELRO)
          continue;
        for (asection *s = desc->first_section; s; s = s->next)
          if ((s->flags & SF_ALLOC) && s->vma >= ph.vaddr &&
              s->vma + s->size <= ph.vaddr + ph.memsz)
            s->flags |= SF_READONLY;
        break;
      }
    // No section of a shared library reaches the output.
    xol_section_list_clear(desc);
    const char *dt_name = soname && *soname                     ? soname
                          : td->needed_name && *td->needed_name ? td->needed_name
                                                                : desc->file_name;
    td->needed_name = dt_name;
    for (loaded_library *l = htab->loaded_libraries; l; l = l->next)
      if (l->d && elf_private(l->d)->needed_name &&
          strcmp(elf_private(l->d)->needed_name, dt_name) == 0)
        return true;
    if (wanted && !_xol_elf_link_create_dynamic_sections(desc, info))
      return false;
    td->audit_name = audit;
    hdr = td->dynsym_index ? &td->dynamic_symbols_header : &td->symbol_table_header;
  }

  const elf_class_size_info *si = elf_class_sizes(desc);
  size_t symcount = si->sym_entry_size ? hdr->size / si->sym_entry_size : 0;
  size_t extsymoff = hdr->info;
  if (symcount && (extsymoff > symcount || extsymoff == 0)) {
    _xol_error_handler(_("%pB: bad symbol table: first global %u of %u"), desc,
                       static_cast<unsigned>(extsymoff), static_cast<unsigned>(symcount));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  size_t extsymcount = symcount > extsymoff ? symcount - extsymoff : 0;
  elf_host_sym *isymbuf = nullptr;
  elf_link_entry **sym_hash = nullptr;
  if (extsymcount) {
    isymbuf = xol_elf_get_elf_syms(desc, hdr, extsymcount, extsymoff, nullptr, nullptr, nullptr);
    if (!isymbuf)
      return false;
    if (!td->global_symbol_entries) {
      td->global_symbol_entries =
          static_cast<elf_link_entry **>(xol_zalloc(desc, extsymcount * sizeof(elf_link_entry *)));
      if (!td->global_symbol_entries) {
        free(isymbuf);
        return false;
      }
    }
    sym_hash = td->global_symbol_entries;
  }

  std::vector<unsigned char> versym;
  bool have_versym = false;
  as_needed_snapshot snap;
  std::vector<elf_link_entry *> nondeflt, weaks;
  bool ok = true;
  auto fail = [&]() {
    free(isymbuf);
    if (snap.taken)
      free_snapshot(info, snap);
    return false;
  };

  if (is_elf && dynamic) {
    if (!_xol_elf_slurp_version_tables(desc, info->default_import_version))
      return fail();
    if (td->versym_index) {
      if (!read_version_table(desc, versym))
        return fail();
      have_versym = true;
      size_t nver = versym.size() / 2;
      if (extsymcount && extsymoff >= nver) {
        _xol_error_handler(_("%pB: invalid version offset %lx (max %lx)"), desc,
                           static_cast<unsigned long>(extsymoff), static_cast<unsigned long>(nver));
        xol_set_error(xol_error_bad_value);
        return fail();
      }
    }
  }

  if (dynamic && (td->dyn_lib_class & 1)) {
    if (!take_snapshot(info, snap) || !notice_as_needed(desc, info, 0))
      return fail();
  }

  if (!xol_link_relocatable(info) && desc->slim_lto_object)
    _xol_error_handler(_("%pB: plugin needed to handle lto object"), desc);

  add_state st{desc,   info,   htab, bed, is_elf, dynamic, (desc->file_flags & XF_PLUGIN) != 0,
               wanted, collect};
  // The table's entries lie in the order they were made: the lookups find
  // what they read in the cache when it is fetched by stages a few symbols
  // ahead (the name is hashed and its bucket fetched, then the head of the
  // bucket, then the entry).
  // Only names of a string table already read and ending in NUL are seen.
  // (The table is read by the first name looked up, if not before.)
  xol_hash_table *names = &htab->root.table;
  auto string_table = [&]() -> const elf_host_shdr * {
    const elf_host_shdr *h = td->section_headers && hdr->link < td->section_header_count
                                 ? td->section_headers[hdr->link]
                                 : nullptr;
    if (h && (!h->contents || h->size == 0 || h->contents[h->size - 1] != 0))
      h = nullptr;
    return h;
  };
  const elf_host_shdr *strings = string_table();
  // The names hashed ahead, kept for their lookups, with the mix of their
  // bytes (before the length goes in) for names that begin with them.
  uint64_t ahead_hash[16] = {};
  uint64_t ahead_mix[16] = {};
  bool ahead_mixed[16] = {};
  size_t ahead_length[16] = {};
  const char *ahead_name[16] = {};
  // The names of group signatures were hashed by the duplicate-section
  // check: their hashes are taken, in the order of the symbols.
  const signature_hashes::known *known_first, *known_end;
  known_signatures.of(desc, &known_first, &known_end);
  const signature_hashes::known *known = known_first;
  auto hash_ahead = [&](size_t j) {
    uint32_t at = isymbuf[j].name;
    const char *n = strings && at < strings->size
                        ? reinterpret_cast<const char *>(strings->contents) + at
                        : nullptr;
    ahead_name[j & 15] = n;
    if (known != known_end) [[unlikely]] {
      while (known != known_end && known->index < extsymoff + j)
        known++;
      if (known != known_end && known->index == extsymoff + j && known->name == n) {
        ahead_hash[j & 15] = known->hash;
        ahead_mixed[j & 15] = false;
        // (Its length is not known: the look-ahead takes its second line too.)
        ahead_length[j & 15] = SIZE_MAX;
        __builtin_prefetch(&names->buckets[known->hash % names->bucket_count]);
        return;
      }
    }
    ahead_mixed[j & 15] = n != nullptr;
    ahead_hash[j & 15] = n ? _xol_hash_hash_and_mix(n, &ahead_length[j & 15], &ahead_mix[j & 15]) : 0;
    __builtin_prefetch(&names->buckets[ahead_hash[j & 15] % names->bucket_count]);
  };
  // The section of a symbol a few on is fetched by stages, as its header
  // and record come in: what the adding reads of it (whether it was
  // discarded, its flags) lies in records made when the input was opened,
  // long out of the cache.  (The header slots are not fetched: the symbols
  // go by section, so the slots they read lie together and stay in.)
  elf_host_shdr *const *headers = td->section_headers;
  const unsigned header_count = headers ? td->section_header_count : 0;
  auto fetch_section = [&](size_t j, int stage) {
    unsigned shndx = isymbuf[j].shndx;
    if (shndx == SHN_UNDEF || shndx >= header_count)
      return;
    if (const elf_host_shdr *h = headers[shndx]; !h) {
    } else if (stage == 1) {
      __builtin_prefetch(&h->section);
    } else if (const asection *s = h->section) {
      __builtin_prefetch(&s->flags);
      __builtin_prefetch(&s->out_section);
    }
  };
  // With the head of the bucket in: when the head is the name's entry,
  // what the lookup and the merging read of it (the stored name, the
  // entry's flags, the section of its definition); else the entry after it.
  auto fetch_entry = [&](size_t r) {
    uint64_t hash = ahead_hash[r];
    const auto *e = reinterpret_cast<const xol_link_entry *>(
        names->buckets[hash % names->bucket_count]);
    if (!e)
      return;
    if (e->root.hash != hash) {
      if (e->root.next)
        __builtin_prefetch(&e->root.next->hash);
      return;
    }
    const char *key = e->root.key;
    __builtin_prefetch(key);
    if (ahead_length[r] >= 64 - (reinterpret_cast<uintptr_t>(key) & 63))
      __builtin_prefetch(key + 64);
    __builtin_prefetch(reinterpret_cast<const char *>(e) + 64);
    __builtin_prefetch(reinterpret_cast<const char *>(e) + sizeof(elf_link_entry) - 1);
    if ((e->kind == link_hash_defined || e->kind == link_hash_weak_defined) && e->u.def.section)
      __builtin_prefetch(&e->u.def.section->owner);
  };
  // How far ahead each stage runs (the ring holds sixteen names).
  constexpr size_t hash_ahead_by = 12, head_ahead = 6, entry_ahead = 3;
  for (size_t j = 0; j < hash_ahead_by && j < extsymcount; j++)
    hash_ahead(j);
  // What is the same for every symbol of the input.
  bool (*const common_definition)(elf_host_sym *) = bed->common_definition;
  const bool no_common = info->no_common_definition;
  const bool relocatable = xol_link_relocatable(info);
  const bool rebased = (desc->file_flags & (XF_EXECUTABLE | XF_DYNAMIC)) != 0;
  // Inputs are read as the plain target: the output's hook serves when
  // theirs is missing (VxWorks makes its GOTT symbols weak).
  bool (*const hook)(xol *, xol_link_context *, elf_host_sym *, const char **, uint32_t *,
                     asection **, xol_vma *) =
      bed->add_symbol_hook                ? bed->add_symbol_hook
      : out && xol_is_elf(out)            ? elf_backend(out)->add_symbol_hook
                                          : nullptr;
  const bool type_change_default = elf_backend_flag(bed, EBF_TYPE_CHANGE_DEFAULT);
  const bool have_version =
      have_versym || (info->default_import_version && td->version_definition_count != 0);
  const bool hide_definitions = !dynamic && desc->symbols_not_exported;
  const bool plugin = st.plugin;
  const bool shared_output = xol_link_shared(info);
  // The index of the object's .eh_frame (0: none), the symbols defined in
  // which are listed for its editing once added.  Of an object with more
  // than one the list cannot tell.
  uint32_t eh_frame_index = 0;
  std::vector<size_t> eh_frame_symbols;
  if (asection *eh = dynamic || !is_elf ? nullptr : xol_get_section_by_name(desc, ".eh_frame")) {
    if (xol_get_next_section_by_name(nullptr, eh))
      private_of(htab)->eh_frame_definitions_unsure = true;
    else if (elf_section_private(eh))
      eh_frame_index = elf_section_private(eh)->elf_index;
  }
  // The loop is made twice from one text: for an ordinary object of an
  // ELF link (neither a shared library nor a plugin's, without versions),
  // where what depends on these is known, and for any other input.
  const bool input_dynamic = dynamic, input_is_elf = is_elf, input_plugin = plugin;
  const bool input_have_versym = have_versym, input_have_version = have_version;
  auto add_globals = [&](auto ordinary_input) __attribute__((always_inline)) {
    constexpr bool ordinary = decltype(ordinary_input)::value;
    const bool dynamic = !ordinary && input_dynamic;
    const bool is_elf = ordinary || input_is_elf;
    const bool plugin = !ordinary && input_plugin;
    const bool have_versym = !ordinary && input_have_versym;
    const bool have_version = !ordinary && input_have_version;
    for (size_t k = 0; k < extsymcount && ok; k++) {
      if (k == 1 && !strings) [[unlikely]] {
        strings = string_table();
        known = known_first;
        for (size_t j = 1; j < hash_ahead_by && j < extsymcount; j++)
          hash_ahead(j);
      }
      // Every stage runs but for the last few symbols.
      if (k + hash_ahead_by < extsymcount) [[likely]] {
        fetch_section(k + 6, 1);
        fetch_section(k + 3, 2);
        __builtin_prefetch(names->buckets[ahead_hash[(k + head_ahead) & 15] % names->bucket_count]);
        if (ahead_name[(k + entry_ahead) & 15])
          fetch_entry((k + entry_ahead) & 15);
        hash_ahead(k + hash_ahead_by);
      } else {
        if (k + 6 < extsymcount)
          fetch_section(k + 6, 1);
        if (k + 3 < extsymcount)
          fetch_section(k + 3, 2);
        if (k + head_ahead < extsymcount)
          __builtin_prefetch(
              names->buckets[ahead_hash[(k + head_ahead) & 15] % names->bucket_count]);
        if (k + entry_ahead < extsymcount && ahead_name[(k + entry_ahead) & 15])
          fetch_entry((k + entry_ahead) & 15);
      }
      elf_host_sym isym = isymbuf[k];
      size_t index = extsymoff + k;
      elf_link_entry **slot = &sym_hash[k];
      xol_vma value = isym.value;
      uint32_t flags = 0;
      asection *sec = nullptr;
      bool common = common_definition ? common_definition(&isym) : isym.shndx == SHN_HOST_COMMON;
      if (no_common && common) {
        isym.shndx = SHN_UNDEF;
        common = false;
      }
      unsigned bind = ELF_ST_BIND(isym.info);
      switch (bind) {
        case STB_LOCAL: {
          _xol_error_handler(_("%pB: %s local symbol at index %lu (>= sh_info of %lu)"), desc,
                             symtab_name(desc, hdr), static_cast<unsigned long>(index),
                             static_cast<unsigned long>(extsymoff));
          if (dynamic)
            continue;
          xol_set_error(xol_error_bad_value);
          ok = false;
          continue;
        }
        case STB_GLOBAL:
          if (isym.shndx != SHN_UNDEF && !common)
            flags = SYF_GLOBAL;
          break;
        case STB_WEAK:
          flags = SYF_WEAK;
          break;
        case STB_GNU_UNIQUE:
          flags = SYF_UNIQUE;
          break;
        default:
          break;
      }
      bool discarded = false;
      if (isym.shndx == SHN_UNDEF) {
        sec = xol_und_section_ptr;
      } else if (isym.shndx == SHN_HOST_ABS) {
        sec = xol_abs_section_ptr;
      } else if (isym.shndx == SHN_HOST_COMMON) {
        sec = xol_com_section_ptr;
        value = isym.size;
      } else {
        if (isym.shndx == eh_frame_index) [[unlikely]]
          eh_frame_symbols.push_back(k);
        sec = isym.shndx < SHN_HOST_LORESERVE ? xol_section_from_elf_index(desc, isym.shndx)
                                              : nullptr;
        if (!sec && isym.shndx < SHN_HOST_LORESERVE) {
          // An index that names no section is a damaged table.
          const char *name = xol_elf_string_from_elf_section(desc, hdr->link, isym.name);
          _xol_error_handler(_("%pB: symbol `%s' has a bad section index %u"), desc,
                             name ? name : "", static_cast<unsigned>(isym.shndx));
          xol_set_error(xol_error_bad_value);
          ok = false;
          continue;
        }
        if (!sec) {
          sec = xol_abs_section_ptr;
        } else if (is_discarded(sec)) {
          isym.shndx = SHN_UNDEF;
          sec = xol_und_section_ptr;
          discarded = true;
        } else if (rebased) {
          value -= sec->vma;
        }
      }
      // The name hashed ahead lies in the string table already checked.
      const char *name = isym.name == 0 ? ""
                         : ahead_name[k & 15] != nullptr
                             ? ahead_name[k & 15]
                             : xol_elf_string_from_elf_section(desc, hdr->link, isym.name);
      if (!name) {
        ok = false;
        continue;
      }
      if (common && plugin) {
        asection *c = xol_get_section_by_name(desc, "COMMON");
        if (!c)
          c = xol_make_section_with_flags(desc, "COMMON",
                                          SF_ALLOC | SF_IS_COMMON | SF_KEEP | SF_EXCLUDE);
        if (!c) {
          ok = false;
          continue;
        }
        sec = c;
      } else if (common && ELF_ST_TYPE(isym.info) == STT_TLS && !relocatable) {
        asection *c = xol_get_section_by_name(desc, ".tcommon");
        if (!c)
          c = xol_make_section_with_flags(
              desc, ".tcommon", SF_ALLOC | SF_THREAD_LOCAL | SF_IS_COMMON | SF_LINKER_CREATED);
        if (!c) {
          ok = false;
          continue;
        }
        sec = c;
      } else if (hook) {
        if (!hook(desc, info, &isym, &name, &flags, &sec, &value)) {
          ok = false;
          continue;
        }
        if (!name)
          continue;
        bind = ELF_ST_BIND(isym.info);
      }
      if (!sec) {
        xol_set_error(xol_error_bad_value);
        ok = false;
        continue;
      }
      unsigned type = ELF_ST_TYPE(isym.info);
      if (type == STT_TLS && sec->info_kind == SEC_INFO_JUST_SYMS)
        continue;
      if (type == STT_GNU_IFUNC && !dynamic)
        td->has_ifunc_symbols = 1;
      bool definition = !xol_is_und_section(sec) && !is_common_section(sec);
      bool type_change_ok = type_change_default;
      bool size_change_ok = false;
      bool override = false;
      bool old_weak = false;
      unsigned old_alignment = ~0u;
      xol *old_owner = nullptr;
      asection *sec_before = sec;
      bool matched = false;
      unsigned vernum = 0;
      // A name made of the name read and its version: its length and hash
      // when the name read was hashed ahead.
      size_t full_length = 0;
      uint64_t full_hash = 0;
      // The entry the name was looked up as.
      const elf_link_entry *named = nullptr;

      if (is_elf) {
        uint16_t iver = 0;
        if (have_versym) {
          if (2 * index + 2 > versym.size()) {
            _xol_error_handler(_("%pB: not enough version information"), desc);
            xol_set_error(xol_error_bad_value);
            ok = false;
            continue;
          }
          const xol_target *tg = desc->target;
          iver = static_cast<uint16_t>(tg->read_u16(&versym[2 * index]));
        } else if (have_version) {
          iver = static_cast<uint16_t>(td->version_definition_count);
        }
        vernum = iver & VERSYM_VERSION;
        bool hidden = (iver & VERSYM_HIDDEN) != 0;
        if (have_version &&
            (hidden || (vernum > 1 && (!xol_is_abs_section(sec) || function_type(bed, type))))) {
          const char *verstr = nullptr;
          if (xol_is_und_section(sec)) {
            for (elf_host_verneed *vn = td->version_references; vn && !verstr; vn = vn->next)
              for (elf_host_vernaux *a = vn->aux; a; a = a->next)
                if (a->other == vernum) {
                  verstr = a->name;
                  break;
                }
            if (!verstr) {
              _xol_error_handler(_("%pB: %s: invalid needed version %d"), desc, name,
                                 static_cast<int>(vernum));
              xol_set_error(xol_error_bad_value);
              ok = false;
              continue;
            }
          } else {
            if (vernum > td->version_definition_count) {
              _xol_error_handler(_("%pB: %s: invalid version %u (max %d)"), desc, name, vernum,
                                 static_cast<int>(td->version_definition_count));
              xol_set_error(xol_error_bad_value);
              ok = false;
              continue;
            }
            if (vernum <= 1)
              verstr = "";
            else if (td->version_definitions)
              verstr = td->version_definitions[vernum - 1].node_name;
            if (!verstr) {
              _xol_error_handler(_("%pB: %s: invalid version %u (max %d)"), desc, name, vernum,
                                 static_cast<int>(td->version_definition_count));
              xol_set_error(xol_error_bad_value);
              ok = false;
              continue;
            }
          }
          size_t namelen = strlen(name), verlen = strlen(verstr);
          bool two = !hidden && !xol_is_und_section(sec);
          size_t total = namelen + verlen + (two ? 3 : 2);
          char *full = static_cast<char *>(
              xol_hash_allocate(&htab->root.table, static_cast<unsigned>(total)));
          if (!full) {
            ok = false;
            continue;
          }
          memcpy(full, name, namelen);
          char *q = full + namelen;
          *q++ = '@';
          if (two)
            *q++ = '@';
          memcpy(q, verstr, verlen + 1);
          // The name read was hashed ahead: the version only is added to it.
          if (name == ahead_name[k & 15] && ahead_mixed[k & 15]) {
            full_hash =
                hash_after(ahead_mix[k & 15], full + namelen, total - 1 - namelen, total - 1);
            full_length = total - 1;
          }
          name = full;
        }
        if (hide_definitions && definition && ELF_ST_VISIBILITY(isym.other) != STV_INTERNAL)
          isym.other = static_cast<uint8_t>((isym.other & ~3u) | STV_HIDDEN);
        bool skip = false;
        // The told name stays told until the next one: the string table
        // it lies in stays as it is until the loop ends.
        if (name == ahead_name[k & 15])
          _xol_hash_know(names, name, ahead_hash[k & 15], ahead_length[k & 15]);
        else if (full_length)
          _xol_hash_know(names, name, full_hash, full_length);
        bool merged = merge_symbol<ordinary>(desc, info, name, &isym, &sec, &value, slot,
                                             &old_owner, &old_weak, &old_alignment, &skip,
                                             &override, &type_change_ok, &size_change_ok, &matched);
        if (!merged) {
          ok = false;
          continue;
        }
        if (skip)
          continue;
        named = *slot;
        if (override && matched)
          definition = false;
        if (td->version_definitions && vernum > 1 && definition &&
            vernum <= td->version_definition_count)
          elf_follow_link(*slot)->version_info = &td->version_definitions[vernum - 1];
      }

      xol_link_entry *added = reinterpret_cast<xol_link_entry *>(*slot);
      if (!_xol_generic_link_add_one_symbol(info, desc, name, flags, sec, value, nullptr, false,
                                            collect, &added)) {
        ok = false;
        continue;
      }
      elf_link_entry *nh = reinterpret_cast<elf_link_entry *>(added);
      elf_link_entry *h = elf_follow_link(nh);
      *slot = h;
      if (h->root.kind == link_hash_common)
        private_of(htab)->commons_made.note(h);
      if (discarded)
        h->output_symbol_index = -3;
      if (dynamic && definition && is_elf && bind == STB_WEAK && !function_type(bed, type) &&
          !h->alias_or_hash.alias && !h->weak_alias_flag)
        weaks.push_back(h);

      // A common symbol's alignment (in st_value) or the section's of a
      // library's data that became common; the larger of it and the old.
      if (h->root.kind == link_hash_common && h->root.u.c.p && (common || is_common_section(sec))) {
        unsigned align = common ? floor_log2(isym.value) : sec_before->align_power;
        if (old_alignment != ~0u && old_alignment > align)
          align = old_alignment;
        h->root.u.c.p->alignment_power = align;
      }

      if (!is_elf)
        continue;
      bool dynsym = false;
      if (plugin) {
        // A plugin's symbols stand for code that is not here yet.
      } else if (!dynamic) {
        if (!definition) {
          h->referenced_regular = 1;
          if (bind != STB_WEAK)
            h->referenced_regular_strong = 1;
        } else {
          h->defined_regular = 1;
          if (h->defined_dynamic) {
            h->defined_dynamic = 0;
            h->referenced_dynamic = 1;
          }
        }
        if (nh != h && nh->made_local)
          dynsym = false;
        else
          dynsym = shared_output || h->referenced_dynamic || h->defined_dynamic;
      } else {
        if (!definition) {
          h->referenced_dynamic = 1;
          nh->referenced_dynamic = 1;
        } else {
          h->defined_dynamic = 1;
          nh->defined_dynamic = 1;
        }
        if (nh != h && nh->made_local)
          dynsym = false;
        else
          dynsym = h->referenced_regular || h->defined_regular ||
                   (h->weak_alias_flag && strong_alias(h)->dynamic_symbol_index != -1);
      }

      // (Most entries have no version: no call for them.)
      if ((definition || (!override && h->root.kind == link_hash_common)) &&
          h->version_state != VERSION_NONE && h->version_state != VERSION_HIDDEN) {
        if (!add_default_version(st, h, name, &isym, sec, value, &dynsym,
                                 full_length ? &ahead_mix[k & 15] : nullptr,
                                 ahead_length[k & 15])) {
          ok = false;
          continue;
        }
      }

      if ((common || old_alignment != ~0u) && h->root.kind != link_hash_common) {
        if (!elf_entry_is_defined(h)) {
          xol_assert("elflink", 5048);
        } else if (h->root.u.def.section) {
          asection *dsec = h->root.u.def.section;
          xol_vma dv = h->root.u.def.value;
          unsigned symbol_align = dv ? static_cast<unsigned>(__builtin_ctzll(dv)) : 64;
          xol *normal_owner, *common_owner;
          unsigned common_align;
          if (old_alignment != ~0u) {
            common_align = old_alignment;
            common_owner = old_owner;
            normal_owner = desc;
          } else {
            common_align = floor_log2(isym.value);
            common_owner = desc;
            normal_owner = old_owner;
          }
          unsigned normal_align = symbol_align;
          if (dsec->owner && !(dsec->owner->file_flags & XF_DYNAMIC) &&
              dsec->align_power < normal_align)
            normal_align = dsec->align_power;
          // (An alignment past 2^31, of a damaged symbol, is not said.)
          if (normal_align < common_align && common_align < 32) {
            if (!normal_owner)
              _xol_error_handler(_("warning: alignment %u of common symbol `%s' in %pB is "
                                   "greater than the alignment (%u) of its section %pA"),
                                 1u << common_align, name, common_owner, 1u << normal_align, dsec);
            else
              _xol_error_handler(_("warning: alignment %u of symbol `%s' in %pB is smaller "
                                   "than %u in %pB"),
                                 1u << normal_align, name, normal_owner, 1u << common_align,
                                 common_owner);
          }
        }
      }

      if (isym.size != 0 && isym.shndx != SHN_UNDEF && (definition || h->symbol_size == 0)) {
        if (h->symbol_size != 0 && h->symbol_size != isym.size && !size_change_ok)
          _xol_error_handler(_("warning: size of symbol `%s' changed from %lu in %pB to %lu "
                               "in %pB"),
                             name, static_cast<unsigned long>(h->symbol_size), old_owner,
                             static_cast<unsigned long>(isym.size), desc);
        h->symbol_size = isym.size;
      }
      if (h->root.kind == link_hash_common)
        h->symbol_size = h->root.u.c.size;

      if (type != STT_NOTYPE) {
        unsigned newtype = type == STT_GNU_IFUNC && dynamic ? STT_FUNC : type;
        if ((definition && bind != STB_WEAK) || (old_weak && h->root.kind == link_hash_common)) {
          if (h->elf_type != newtype) {
            if (h->elf_type != STT_NOTYPE && !type_change_ok)
              _xol_error_handler(_("warning: type of symbol `%s' changed from %d to %d in %pB"),
                                 name, static_cast<int>(h->elf_type), static_cast<int>(newtype),
                                 desc);
            h->elf_type = static_cast<uint8_t>(newtype);
          }
        } else if (h->elf_type == STT_NOTYPE) {
          h->elf_type = static_cast<uint8_t>(newtype);
        }
      }

      elf_merge_st_other(bed, h, &isym, sec, definition, dynamic);

      if (definition && (sec->flags & SF_DEBUGGING) && !relocatable)
        dynsym = false;
      if (plugin)
        dynsym = false;

      if (definition) {
        h->target_private = isym.target_internal;
        h->unique_binding = (flags & SYF_UNIQUE) != 0;
        // (An entry whose name has no '@' knows it already.)
        if (!dynamic && !(named && named->version_state == VERSION_NONE)) {
          const char *at = strchr(name, '@');
          if (at && at[1] != '@')
            nondeflt.push_back(h);
        }
      }

      if (dynsym && h->dynamic_symbol_index == -1) {
        if (!xol_elf_link_record_dynamic_symbol(info, h)) {
          ok = false;
          continue;
        }
        if (h->weak_alias_flag) {
          elf_link_entry *def = strong_alias(h);
          if (def->dynamic_symbol_index == -1 && !xol_elf_link_record_dynamic_symbol(info, def)) {
            ok = false;
            continue;
          }
        }
      } else if (h->dynamic_symbol_index != -1 && (elf_entry_visibility(h) == STV_INTERNAL ||
                                                   elf_entry_visibility(h) == STV_HIDDEN)) {
        hide_entry(bed, info, h, true);
        dynsym = false;
      }

      // A library loaded only as needed is needed once a reference it
      // satisfies is strong.
      if (dynamic && !st.wanted && matched && definition &&
          ((dynsym && h->referenced_regular_strong) ||
           (h->referenced_dynamic_strong && (td->dyn_lib_class & 1) &&
            !on_needed_list(td->needed_name, htab->needed_libraries, nullptr)))) {
        if (info->callback_table && info->callback_table->map_message)
          info->callback_table->map_message("%!", td->needed_name, old_owner, name);
        if (old_owner && (td->dyn_lib_class & 8)) {
          _xol_error_handler(_("%pB: undefined reference to symbol '%s'"), old_owner, name);
          xol_set_error(xol_error_missing_dso);
          ok = false;
          continue;
        }
        td->dyn_lib_class &= ~1u;
        // The library stays: nothing needs withdrawing any more.
        if (snap.taken)
          _xol_hash_watch(&htab->root.table, nullptr, nullptr);
        if (!_xol_elf_link_create_dynamic_sections(desc, info)) {
          ok = false;
          continue;
        }
        st.wanted = true;
      }
    }
  };
  if (is_elf && !dynamic && !plugin && !have_version)
    add_globals(std::true_type{});
  else
    add_globals(std::false_type{});
  _xol_hash_know(names, nullptr, 0, 0);
  known_signatures.clear();
  if (!ok)
    return fail();
  for (size_t k : eh_frame_symbols)
    if (sym_hash[k])
      private_of(htab)->eh_frame_definitions.note(elf_follow_link(sym_hash[k]));

  // The relocations of ordinary inputs give their symbols a regular
  // reference that a plugin's copies do not have.
  if (info->plugin_active && !xol_link_relocatable(info) && !st.plugin && !just_syms &&
      extsymcount) {
    bool is64 = si->arch_bits == 64;
    for (asection *s = desc->first_section; s; s = s->next) {
      if (s->reloc_count == 0 || (s->flags & SF_EXCLUDE) ||
          ((info->strip_mode == 1 || info->strip_mode == 3) && (s->flags & SF_DEBUGGING)))
        continue;
      elf_host_rela *rels =
          _xol_elf_link_read_relocs(desc, s, nullptr, nullptr, info->keep_read_data);
      if (!rels)
        return fail();
      for (uint32_t r = 0; r < s->reloc_count; r++) {
        uint64_t symi = is64 ? rels[r].info >> 32 : rels[r].info >> 8;
        if (symi >= extsymoff && symi - extsymoff < extsymcount && sym_hash[symi - extsymoff])
          sym_hash[symi - extsymoff]->root.non_ir_ref_regular = 1;
      }
      elf_section_link_data *lp = elf_section_link_part(s);
      if (!lp || lp->kept_relocs != rels)
        free(rels);
    }
  }

  free(isymbuf);
  isymbuf = nullptr;

  if (snap.taken) {
    if (td->dyn_lib_class & 1) {
      restore_snapshot(desc, info, snap);
      notice_as_needed(desc, info, 1);
      free_snapshot(info, snap);
      return true;
    }
    bool noticed = notice_as_needed(desc, info, 2);
    free_snapshot(info, snap);
    if (!noticed)
      return false;
  }

  // name@ver defined at the place of name: name stands for it.
  if (!xol_link_relocatable(info))
    for (elf_link_entry *h : nondeflt) {
      if (!elf_entry_is_defined(h))
        continue;
      const char *vname = elf_entry_name(h);
      const char *at = strchr(vname, '@');
      if (!at)
        continue;
      std::string plain(vname, at);
      elf_link_entry *hp = reinterpret_cast<elf_link_entry *>(
          xol_link_hash_lookup(info->link_table, plain.c_str(), false, false, false));
      if (!hp || hp == h || hp->root.kind != h->root.kind ||
          hp->root.u.def.value != h->root.u.def.value ||
          hp->root.u.def.section != h->root.u.def.section)
        continue;
      hide_entry(bed, info, hp, true);
      hp->root.kind = link_hash_indirect;
      hp->root.u.i.link = &h->root;
      hp->root.u.i.warning = nullptr;
      copy_indirect(bed, info, h, hp);
      for (size_t k = 0; k < extsymcount; k++)
        if (sym_hash[k] == hp) {
          sym_hash[k] = h;
          break;
        }
    }

  if (!weaks.empty() && !link_weak_aliases(desc, info, sym_hash, extsymcount, weaks))
    return false;

  if (bed->post_add_symbols_check && !bed->post_add_symbols_check(desc, info))
    return false;

  if (dynamic) {
    if (st.wanted) {
      loaded_library *l = static_cast<loaded_library *>(xol_alloc(desc, sizeof(loaded_library)));
      if (!l)
        return false;
      l->d = desc;
      l->next = htab->loaded_libraries;
      htab->loaded_libraries = l;
    } else if (td->dyn_lib_class & 2) {
      td->dyn_lib_class |= 8;
    }
  }

  // Stabs sections share their strings across the link.
  if (!dynamic && is_elf && !info->traditional_output && info->strip_mode != 1 &&
      info->strip_mode != 3) {
    asection *stabstr = xol_get_section_by_name(desc, ".stabstr");
    if (stabstr) {
      if (!htab->stabs_state) {
        htab->stabs_state = xol_hash_allocate(&htab->root.table, sizeof(stab_link_state));
        if (!htab->stabs_state)
          return false;
        memset(htab->stabs_state, 0, sizeof(stab_link_state));
      }
      for (asection *s = desc->first_section; s; s = s->next) {
        bool stab = strcmp(s->name, ".stab") == 0 ||
                    (strncmp(s->name, ".stab.", 6) == 0 && s->name[6] >= '0' &&
                     s->name[6] <= '9');
        if (!stab || (s->flags & SF_MERGE) || is_discarded(s))
          continue;
        elf_private_section_data *esd = elf_section_private(s);
        xol_size_type string_offset = 0;
        stab_section_edits *edits = nullptr;
        if (!_xol_link_section_stabs(desc, static_cast<stab_link_state *>(htab->stabs_state), s,
                                     stabstr, &edits, &string_offset))
          return false;
        if (edits) {
          esd->section_info = edits;
          s->info_kind = SEC_INFO_STABS;
        }
      }
    }
  }
  return true;
}

}  // namespace

extern "C" {

bool xol_elf_link_add_symbols(xol *input, xol_link_context *info) {
  switch (input->format) {
    case xol_object:
      return add_object_symbols(input, info);
    case xol_archive:
      return elflink::add_archive_symbols(input, info);
    default:
      xol_set_error(xol_error_wrong_format);
      return false;
  }
}

void _xol_elf_note_signature_hash(asection *group, const char *name, uint64_t hash) {
  xol *in = group->owner;
  elf_private_section_data *esd = elf_section_private(group);
  if (!in || !esd || !name)
    return;
  signature_hashes &k = known_signatures;
  if (k.input != in || k.input_id != in->id) {
    k.clear();
    k.input = in;
    k.input_id = in->id;
  }
  k.list.push_back({esd->header.info, name, hash});
}

bool xol_elf_link_record_dynamic_symbol(xol_link_context *info, elf_link_entry *h) {
  if (h->dynamic_symbol_index != -1)
    return true;
  if (elf_entry_is_defined(h) && h->root.u.def.section && h->root.u.def.section->owner &&
      (h->root.u.def.section->owner->file_flags & XF_PLUGIN))
    return true;
  elf_link_hash_table *t = elf_link_table(info);
  unsigned vis = elf_entry_visibility(h);
  if ((vis == STV_INTERNAL || vis == STV_HIDDEN) && h->root.kind != link_hash_undefined &&
      h->root.kind != link_hash_weak_undefined) {
    h->made_local = 1;
    if (!t->keep_hidden_dynamic)
      return true;
  }
  h->dynamic_symbol_index = static_cast<int64_t>(t->dynsym_count++);
  elflink::note_dynamic_grant(t, h);
  if (!t->dynstr_builder) {
    t->dynstr_builder = _xol_elf_strtab_init();
    if (!t->dynstr_builder)
      return false;
  }
  // .dynstr holds the name without its version.
  const char *name = elf_entry_name(h);
  const char *at = strchr(name, '@');
  size_t idx;
  if (at) {
    std::string plain(name, at);
    idx = _xol_elf_strtab_add(t->dynstr_builder, plain.c_str(), true);
  } else {
    idx = _xol_elf_strtab_add(t->dynstr_builder, name, false);
  }
  if (idx == static_cast<size_t>(-1))
    return false;
  h->dynstr_offset = idx;
  return true;
}

void xol_elf_link_mark_dynamic_symbol(xol_link_context *info, elf_link_entry *h,
                                      elf_host_sym *sym) {
  // (Most links export no data and list no dynamic symbols: the entry is
  // not read then.)
  xol_dynamic_list *dl = info->dynamic_symbol_list;
  if ((!info->dynamic_data_export && !dl) || h->dynamic_list_member ||
      xol_link_relocatable(info))
    return;
  unsigned type = sym ? ELF_ST_TYPE(sym->info) : h->elf_type;
  if ((info->dynamic_data_export && (type == STT_OBJECT || type == STT_COMMON)) ||
      (dl && h->not_elf && dl->match && dl->match(&dl->patterns, nullptr, elf_entry_name(h)))) {
    h->dynamic_list_member = 1;
    h->root.non_ir_ref_dynamic = 1;
  }
}

bool _xol_elf_link_check_relocs(xol *input, xol_link_context *info) {
  if (!is_elf_link_table(info->link_table))
    return true;
  elf_link_hash_table *t = elf_link_table(info);
  if (input->file_flags & XF_DYNAMIC)
    return true;
  const elf_backend_table *be = elf_backend(input);
  if (!be->check_relocs || !elf_private(input) || elf_private(input)->kind != t->target_kind_id)
    return true;
  bool (*compatible)(const xol_target *, const xol_target *) =
      be->relocs_compatible ? be->relocs_compatible : _xol_elf_default_relocs_compatible;
  if (!compatible(input->target, info->output_file->target))
    return true;
  // Unless the link keeps what it reads, the sections' relocations are read
  // into one buffer: the largest array read so far, taken over from the
  // read that made it (so that every size was checked against the file).
  const bool keep = info->keep_read_data;
  const uint64_t per = elf_class_sizes(input)->relocs_per_external;
  elf_host_rela *buffer = nullptr;
  uint64_t room = 0;
  bool ok = true;
  // The section records lie far apart, and the list only leads from one to
  // the next: a cursor over the section headers, whose order the list
  // keeps, fetches the records eight sections ahead, and the headers
  // (apart as well) eight headers ahead of it.
  const elf_private_data *td = elf_private(input);
  uint32_t ahead = 1;
  auto fetch_next = [&]() {
    // (Read afresh: the scan may add to the input's sections.)
    elf_host_shdr *const *headers = td->section_headers;
    const uint32_t header_count = headers ? td->section_header_count : 0;
    for (; ahead < header_count; ahead++) {
      if (ahead + 8 < header_count && headers[ahead + 8])
        __builtin_prefetch(&headers[ahead + 8]->section);
      if (const asection *a = headers[ahead] ? headers[ahead]->section : nullptr) {
        __builtin_prefetch(&a->next);
        __builtin_prefetch(&a->out_section);
        __builtin_prefetch(&a->reloc_count);
        ahead++;
        return;
      }
    }
  };
  for (int k = 0; k < 8; k++)
    fetch_next();
  for (asection *s = input->first_section; s && ok; s = s->next) {
    fetch_next();
    if (!(s->flags & SF_ALLOC) || !(s->flags & SF_RELOC) || (s->flags & SF_EXCLUDE) ||
        s->reloc_count == 0 ||
        ((info->strip_mode == 1 || info->strip_mode == 3) && (s->flags & SF_DEBUGGING)) ||
        (s->out_section && xol_is_abs_section(s->out_section)))
      continue;
    const uint64_t count = uint64_t(s->reloc_count) * per;
    elf_host_rela *rels = _xol_elf_link_read_relocs(input, s, nullptr,
                                                    !keep && count <= room ? buffer : nullptr,
                                                    keep);
    if (!rels) {
      ok = false;
      break;
    }
    ok = be->check_relocs(input, info, s, rels);
    elf_section_link_data *lp = elf_section_link_part(s);
    if (rels == buffer || (lp && lp->kept_relocs == rels))
      continue;
    if (!keep && count > room) {
      free(buffer);
      buffer = rels;
      room = count;
    } else {
      free(rels);
    }
  }
  free(buffer);
  return ok;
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

bool _xol_elf_notice_as_needed(xol *input, xol_link_context *info, int action) {
  if (!info->callback_table || !info->callback_table->symbol_notice)
    return true;
  return info->callback_table->symbol_notice(info, nullptr, nullptr, input, nullptr,
                                             static_cast<xol_vma>(action), 0);
}

bool _xol_elf_common_definition(elf_host_sym *sym) { return sym->shndx == SHN_HOST_COMMON; }
unsigned int _xol_elf_common_section_index(asection *) { return SHN_HOST_COMMON; }
asection *_xol_elf_common_section(asection *) { return xol_com_section_ptr; }

}  // extern "C"
