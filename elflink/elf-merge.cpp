// How a global symbol of an ELF input meets the entry of its name: the
// precedence of regular objects and shared libraries, of strong, weak and
// common definitions, of versioned and plain names, and the TLS and
// visibility rules, before the generic adder enters the symbol.
#include <cstring>

#include "elflink/elf-link-private.h"

using namespace elflink;

namespace {

bool is_weak(const elf_link_entry *h) {
  return h->root.kind == link_hash_weak_defined || h->root.kind == link_hash_weak_undefined;
}

// The text after the last '@' of NAME, or null when there is none or it
// is empty.
const char *version_of(const char *name) {
  // The last '@' is used, so "foo@@V2" and "foo@V2" both give "V2", while "foo" and "foo@" give
  // null.
  const char *at = strrchr(name, '@');
  return at && at[1] ? at + 1 : nullptr;
}

// An entry whose definition was withdrawn: undefined by INPUT while it is
// still on the undefined list, else new.
void make_unset(xol_link_context *info, elf_link_entry *h, xol *input) {
  // Only the kind and, on the undefined list, the owner are written. The flags, type and size stay
  // as they were, so a caller that withdraws a definition resets those itself.
  if (on_undefined_list(info, h)) {
    h->root.kind = link_hash_undefined;
    h->root.u.undef.owner = input;
  } else {
    h->root.kind = link_hash_new;
  }
}

// The names the TLS message gives for a side: its descriptor and, for a
// definition, its section.
void report_tls_mismatch(const char *name, xol *tls, asection *tls_sec, bool tls_def,
                         xol *other, asection *other_sec, bool other_def) {
  // Each branch passes a section only for a side that is a definition, so the missing section of
  // an undefined entry is never formatted. The caller's newdef and olddef leave out common
  // symbols, which are therefore reported as references.
  if (tls_def && other_def)
    _xol_error_handler(_("%s: TLS definition in %pB section %pA "
                         "mismatches non-TLS definition in %pB section %pA"),
                       name, tls, tls_sec, other, other_sec);
  else if (!tls_def && !other_def)
    _xol_error_handler(_("%s: TLS reference in %pB mismatches non-TLS reference in %pB"), name,
                       tls, other);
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

namespace elflink {

// BE must not be null here, unlike in hide_entry. What IND gathered is carried over to DIR, so the
// order of the two entries matters.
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

extern "C" {

// The backend hook runs first and sees the symbol's raw st_other. Only regular inputs then change
// the entry's visibility. A shared library's symbol leaves it alone, and at most sets
// protected_regular_def, when it is a non-default definition in a writable section; a null SEC
// sets nothing.
void elf_merge_st_other(const elf_backend_table *be, elf_link_entry *h, elf_host_sym *sym,
                        asection *sec, bool definition, bool dynamic) {
  if (be->merge_symbol_attribute)
    be->merge_symbol_attribute(h, sym, definition, dynamic);
  unsigned vis = ELF_ST_VISIBILITY(sym->other);
  if (!dynamic)
    merge_visibility(h, vis);
  else if (definition && vis != STV_DEFAULT && sec && !(sec->flags & SF_READONLY))
    h->protected_regular_def = 1;
}

// *skip and *override are cleared on entry, but *matched, *type_change_ok and *size_change_ok keep
// a true value that the caller brings, since the code only ever turns them on. *psec and *pvalue
// may be rewritten to change what the generic adder enters. A false return is an error; a symbol
// that merely loses returns true with *skip set.
bool _xol_elf_merge_symbol(xol *input, xol_link_context *info, const char *name,
                           elf_host_sym *sym, asection **psec, xol_vma *pvalue,
                           elf_link_entry **sym_hash, xol **poldxol, bool *pold_weak,
                           unsigned int *pold_alignment, bool *skip, bool *override,
                           bool *type_change_ok, bool *size_change_ok, bool *matched) {
  *skip = false;
  *override = false;
  asection *sec = *psec;
  // References go through the wrapped lookup and definitions through the plain one, so symbol
  // wrapping redirects only uses of a name. Links are not followed, because the code below needs
  // the name's own entry as well as the one it leads to.
  elf_link_entry *hi = reinterpret_cast<elf_link_entry *>(
      xol_is_und_section(sec) ? xol_wrapped_link_hash_lookup(input, info, name, true, false,
                                                             false)
                              : xol_link_hash_lookup(info->link_table, name, true, false,
                                                     false));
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
      // For "foo@@V1" the last '@' has another before it, which gives VERSION_DEFAULT; "foo@V1"
      // gives VERSION_HIDDEN. Both give the new version "V1". A state that is already known is not
      // worked out again.
      if (hi->version_state == VERSION_UNKNOWN)
        hi->version_state = at != name && at[-1] != '@' ? VERSION_HIDDEN : VERSION_DEFAULT;
      new_version = at[1] ? at + 1 : nullptr;
    }
  }

  // HI is the entry of the name as spelled and H the one that holds the definition. They differ
  // when, say, a plain "foo" is an indirection to a library's "foo@@V1".
  elf_link_entry *h = elf_follow_link(hi);
  // The caller's value is kept because *matched may be set just below, and the multiple definition
  // test further down must go by what was known before this call.
  bool matched_on_entry = *matched;
  if (!*matched) {
    if (h == hi || h->root.kind == link_hash_new ||
        (h->version_state != VERSION_HIDDEN && hi->version_state != VERSION_HIDDEN)) {
      *matched = true;
    } else {
      // With a hidden version on either side the version texts must agree: "foo@V1" does not match
      // an entry named "foo@@V2". The pointer comparison makes two names without a version match,
      // as both are null.
      const char *old_version =
          h->version_state == VERSION_DEFAULT || h->version_state == VERSION_HIDDEN
              ? version_of(elf_entry_name(h))
              : nullptr;
      *matched = old_version == new_version ||
                 (old_version && new_version && strcmp(old_version, new_version) == 0);
    }
  }

  // What the entry holds now.
  xol *oldbfd = nullptr;
  asection *oldsec = nullptr;
  switch (h->root.kind) {
    case link_hash_undefined:
    case link_hash_weak_undefined:
      oldbfd = h->root.u.undef.owner;
      break;
    case link_hash_defined:
    case link_hash_weak_defined:
      oldsec = h->root.u.def.section;
      oldbfd = oldsec ? oldsec->owner : nullptr;
      break;
    case link_hash_common:
      oldsec = h->root.u.c.p ? h->root.u.c.p->section : nullptr;
      oldbfd = oldsec ? oldsec->owner : nullptr;
      if (pold_alignment && h->root.u.c.p)
        *pold_alignment = h->root.u.c.p->alignment_power;
      break;
    default:
      break;
  }
  // An owner that the caller has already stored is kept.
  if (poldxol && !*poldxol)
    *poldxol = oldbfd;
  // Taken here because the code below may change the kind of H.
  if (pold_weak)
    *pold_weak = is_weak(h);

  xol_elf_link_mark_dynamic_symbol(info, h, sym);

  bool newdyn = (input->file_flags & XF_DYNAMIC) != 0;
  unsigned bind = ELF_ST_BIND(sym->info);
  if (newdyn) {
    if (xol_is_und_section(sec)) {
      if (bind != STB_WEAK) {
        h->referenced_dynamic_strong = 1;
        hi->referenced_dynamic_strong = 1;
      }
    } else {
      // The name's own entry always notes the library's definition. The entry behind it does so
      // only when the versions match, so that a definition of one version does not count for
      // another.
      hi->dynamic_def_seen = 1;
      if (*matched)
        h->dynamic_def_seen = 1;
    }
  }

  // Nothing is there to conflict with, so the symbol goes to the generic adder unchanged. The
  // tests below can rely on an entry that is not new.
  if (h->root.kind == link_hash_new) {
    h->not_elf = 0;
    return true;
  }

  // A name met again in its own input through a weak alias.
  if (oldbfd == input && (bind == STB_WEAK || is_weak(h)) && !(newdyn && h->defined_regular))
    return true;

  bool olddyn;
  if (oldbfd)
    olddyn = (oldbfd->file_flags & XF_DYNAMIC) != 0;
  else
    olddyn = oldsec && oldsec->symbol && (oldsec->symbol->flags & SYF_DYNAMIC);
  // The exclusive or holds when exactly one of the two inputs is a plugin's. If, besides, just one
  // of them is a shared library, the reference across that border is noted on both entries.
  if (oldbfd && ((input->file_flags ^ oldbfd->file_flags) & XF_PLUGIN) && newdyn != olddyn) {
    h->root.non_ir_ref_dynamic = 1;
    hi->root.non_ir_ref_dynamic = 1;
  }

  const elf_backend_table *be = elf_backend(input);
  bool newdef = !xol_is_und_section(sec) && !is_common_section(sec);
  bool olddef = h->root.kind != link_hash_undefined &&
                h->root.kind != link_hash_weak_undefined && h->root.kind != link_hash_common;
  unsigned new_type = ELF_ST_TYPE(sym->info);
  // Function types are compared as a group, so two different function types under one name are no
  // type conflict.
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
    // Only the indirection at HI is undone: the library's definition stays in H under its
    // versioned name, and the plain name is free for the regular definition. made_local is cleared
    // again because hide_entry was told to force the entry local. When HI is H itself, the
    // replacement further down does the work.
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

  // The types differ here, so exactly one side is TLS, and an STT_NOTYPE symbol on the other side
  // counts as a mismatch too. Plugin inputs are exempt on either side.
  if (!(input->file_flags & XF_PLUGIN) && oldbfd && !(oldbfd->file_flags & XF_PLUGIN) &&
      new_type != h->elf_type && (new_type == STT_TLS || h->elf_type == STT_TLS)) {
    if (new_type == STT_TLS)
      report_tls_mismatch(name, input, sec, newdef, oldbfd, oldsec, olddef);
    else
      report_tls_mismatch(name, oldbfd, oldsec, olddef, input, sec, newdef);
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
    // A protected symbol stays visible to other modules, so it needs a dynamic symbol for the
    // library to bind to. Hidden and internal ones must not get one. A failure to record it fails
    // the merge.
    if (elf_entry_visibility(h) == STV_PROTECTED)
      return xol_elf_link_record_dynamic_symbol(info, h);
    return true;
  }
  // The section of the new symbol is not tested, so a mere reference with hidden visibility in a
  // regular object also withdraws the library's definition.
  if (!newdyn && ELF_ST_VISIBILITY(sym->other) != STV_DEFAULT && h->defined_dynamic) {
    bool is_protected = ELF_ST_VISIBILITY(sym->other) == STV_PROTECTED;
    // A protected name keeps its tie to the library as a dynamic reference; any other is hidden
    // and loses it. Type and size are cleared so that the regular symbol is not compared with
    // those of the withdrawn definition.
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
    // The indirection is turned round: the plain name becomes the real entry and the versioned one
    // points to it. Flags are copied before H is withdrawn, or its regular references would be
    // lost. H then names the new real entry, which is withdrawn and unset in its turn.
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
  // Against a shared library the weak binding of a regular definition does not count, in either
  // order of arrival: a weak "foo" in an object beats a strong "foo" in a library. A regular weak
  // definition also counts as strong against one from the script.
  if (newdef && !newdyn && (olddyn || h->root.script_defined))
    newweak = false;
  if (olddef && newdyn)
    oldweak = false;
  if ((newfunc && oldfunc) || newweak || oldweak ||
      (newdef && h->root.kind == link_hash_undefined))
    *type_change_ok = true;
  if (*type_change_ok || h->root.kind == link_hash_undefined)
    *size_change_ok = true;

  // Data that a shared library defines in an unloaded allocated section
  // behaves like a common symbol.
  bool newdyncommon = newdyn && newdef && !newweak && (sec->flags & SF_ALLOC) &&
                      !(sec->flags & SF_LOAD) && sym->size > 0 && !newfunc;
  bool olddyncommon = olddyn && olddef && h->root.kind == link_hash_defined &&
                      h->defined_dynamic && oldsec && (oldsec->flags & SF_ALLOC) &&
                      !(oldsec->flags & SF_LOAD) && h->symbol_size > 0 && !oldfunc;

  // The hook may put another section in *psec, so SEC is read again. newdef and newdyncommon keep
  // the values from before the hook, while newcommon below is taken from the new section.
  if (be->merge_symbol && !be->merge_symbol(h, sym, psec, newdef, olddef, oldbfd, oldsec))
    return false;
  sec = *psec;

  // Both sides are strong regular definitions here. A real object that replaces a plugin's
  // definition is no duplicate and goes on. Otherwise the callback is told, and the first
  // definition stays because the new one is skipped.
  if (olddef && !olddyn && !oldweak && newdef && !newdyn && !newweak && !matched_on_entry &&
      h->defined_regular &&
      !(oldbfd && (oldbfd->file_flags & XF_PLUGIN) && !(input->file_flags & XF_PLUGIN))) {
    if (info->callback_table && info->callback_table->multiple_definition)
      info->callback_table->multiple_definition(info, &h->root, input, sec, *pvalue);
    *skip = true;
    return true;
  }

  // Two libraries disagree on the size of such data. The larger size is kept: with 16 in the entry
  // and 32 in the new symbol, the entry gets 32.
  if (newdyncommon && olddyncommon && sym->size != h->symbol_size) {
    if (info->callback_table && info->callback_table->common_symbol_merge)
      info->callback_table->common_symbol_merge(info, &h->root, input, link_hash_common,
                                                sym->size);
    if (sym->size > h->symbol_size)
      h->symbol_size = sym->size;
    *size_change_ok = true;
  }

  // A shared library's definition of a defined name counts as a
  // reference.
  if (newdyn && newdef &&
      (olddef || (h->root.kind == link_hash_common && (newweak || newfunc)))) {
    *override = true;
    *psec = xol_und_section_ptr;
    *size_change_ok = true;
    // A common symbol comes here only against a weak or function definition, whose type may well
    // differ from that of the common data.
    if (h->root.kind == link_hash_common)
      *type_change_ok = true;
    return true;
  }
  // The library's data is handed on as a common symbol, whose value is its size, so that it merges
  // with the regular common symbol by the rules for commons.
  if (newdyncommon && h->root.kind == link_hash_common) {
    *override = true;
    *pvalue = sym->size;
    *psec = be->common_section ? be->common_section(oldsec) : xol_com_section_ptr;
    *size_change_ok = true;
    return true;
  }
  // What follows replaces or reshapes an entry for a regular input; a library's symbol has nothing
  // more to decide.
  if (newdyn)
    return true;

  // newweak was cleared above for an old definition from a library or the script, so here the old
  // one is a regular input's and wins. Clearing newdef keeps the replacement below from running.
  // The skipped symbol's visibility still counts, hence the merge here, and an entry that becomes
  // hidden by it gives up its dynamic symbol.
  if (newdef && newweak && olddef) {
    if (!(oldbfd && (oldbfd->file_flags & XF_PLUGIN) && !(input->file_flags & XF_PLUGIN))) {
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
  if ((newdef || (newcommon && (oldweak || oldfunc))) && olddyn && olddef &&
      h->defined_dynamic) {
    // With the entry undefined, the generic adder sees a first definition and not a second one.
    // The library stays as its owner.
    h->root.kind = link_hash_undefined;
    h->root.u.undef.owner = oldbfd;
    *size_change_ok = true;
    if (newcommon && oldfunc) {
      h->defined_dynamic = 0;
      h->elf_type = STT_NOTYPE;
      *type_change_ok = true;
    }
    flip = true;
  } else if (newcommon && olddyncommon) {
    if (info->callback_table && info->callback_table->common_symbol_merge)
      info->callback_table->common_symbol_merge(info, &h->root, input, link_hash_common,
                                                sym->size);
    // The common symbol must be large enough for the library's view of the data: a size of 8
    // against 32 in the library becomes 32. The alignment comes from the library's section.
    if (h->symbol_size > *pvalue)
      *pvalue = h->symbol_size;
    if (pold_alignment)
      *pold_alignment = oldsec->align_power;
    else
      xol_assert("elflink", 1787);
    h->root.kind = link_hash_undefined;
    h->root.u.undef.owner = oldbfd;
    *size_change_ok = true;
    *type_change_ok = true;
    flip = true;
  }
  if (flip) {
    // If "foo" led to a library's "foo@@V1", "foo" now becomes the real entry and "foo@@V1" leads
    // to it, so uses of either reach the regular definition. The library's own definition turns
    // into a dynamic reference to "foo".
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
      // The version came from the library's definition and does not apply to the regular one.
      h->version_info = nullptr;
    }
  }
  return true;
}

}  // extern "C"
