// One symbol into a generic link table, through the action table: defined
// here so that the adding loops of the back ends take it in inline.
//
// How a new symbol combines with the entry of its name is one cell of a
// table indexed by the class of the symbol (row) and the kind of the entry
// (column).  Some actions continue on the entry an indirect or warning
// entry links to; the loop that follows them ends because the adder never
// lets a link close a cycle.
#pragma once

#include <cstring>

#include "libxol.h"

namespace link_add {

// Classifies a symbol by its section and flags, then lets that class and the state of the name's
// entry pick one action, and repeats on a linked entry when the action asks for it. An entry's
// kind tells which member of its union u is in use, so an action that changes the kind also fills
// the matching member. The link field of the undefined list doubles as a mark that an entry has
// been referenced. Clashing definitions do not fail the call: they go to the callback table, and
// the entry stays as it was.
enum Row { UNDEF_ROW, UNDEFW_ROW, DEF_ROW, DEFW_ROW, COMMON_ROW, INDR_ROW, WARN_ROW, SET_ROW };

// No cell of the table names FAIL, but as the enumerator of value zero it is what a cell left out
// of the initialiser would become.
enum Action {
  FAIL,         // impossible combination
  MAKE_UNDEF,   // 1
  MAKE_WEAK,    // 2
  DEFINE,       // 3
  DEFINE_WEAK,  // 4
  MAKE_COMMON,  // 5
  MARK_REF,     // 6
  COMMON_DEF,   // 7  common meets a definition
  DEF_COMMON,   // 8  common becomes a definition
  NOTHING,      // 9
  GROW_COMMON,  // 10
  MULTI_DEF,    // 11
  MULTI_IND,    // 12 second indirection
  MAKE_IND,     // 13
  COMMON_IND,   // 14
  SET_ELEMENT,  // 15
  MAKE_WARN,    // 16
  WARN_OR_MAKE, // 17
  FOLLOW,       // 18
  REF_FOLLOW,   // 19
  WARN_FOLLOW,  // 20
};

// Rows as Row; columns new, undefined, weak undefined, defined, weak
// defined, common, indirect, warning.
inline constexpr Action add_symbol_actions[8][8] = {
    {MAKE_UNDEF, NOTHING, MAKE_UNDEF, MARK_REF, MARK_REF, NOTHING, REF_FOLLOW, WARN_FOLLOW},
    {MAKE_WEAK, NOTHING, NOTHING, MARK_REF, MARK_REF, NOTHING, REF_FOLLOW, WARN_FOLLOW},
    {DEFINE, DEFINE, DEFINE, MULTI_DEF, DEFINE, DEF_COMMON, MULTI_DEF, FOLLOW},
    {DEFINE_WEAK, DEFINE_WEAK, DEFINE_WEAK, NOTHING, NOTHING, NOTHING, NOTHING, FOLLOW},
    {MAKE_COMMON, MAKE_COMMON, MAKE_COMMON, COMMON_DEF, MAKE_COMMON, GROW_COMMON, REF_FOLLOW,
     WARN_FOLLOW},
    {MAKE_IND, MAKE_IND, MAKE_IND, MULTI_DEF, MAKE_IND, COMMON_IND, MULTI_IND, FOLLOW},
    {MAKE_WARN, WARN_OR_MAKE, WARN_OR_MAKE, WARN_OR_MAKE, WARN_OR_MAKE, WARN_OR_MAKE, WARN_OR_MAKE,
     NOTHING},
    {SET_ELEMENT, SET_ELEMENT, SET_ELEMENT, SET_ELEMENT, SET_ELEMENT, SET_ELEMENT, FOLLOW, FOLLOW},
};

// Bounds both walks along links at 1,048,576 steps, so that a damaged chain ends in an error and
// not in an endless loop.
inline constexpr unsigned kMaxSteps = 1u << 20;

inline bool is_common_sec(const asection *s) { return s && (s->flags & SF_IS_COMMON) != 0; }

// The alignment follows the size but stops at 16: size 8 gives power 3, while size 4096 gives 4
// and not 12.
inline unsigned common_power(xol_vma size) {
  unsigned p = xol_log2(size);
  return p > 4 ? 4 : p;
}

// The last entry of the list has no successor, so a null link alone does not prove absence and the
// tail must be compared too.
inline bool on_undef_list(xol_link_hash_table *t, xol_link_entry *h) {
  return h->u.undef.next != nullptr || t->undefs_tail == h;
}

// An entry linked to itself passes on_undef_list without being chained to the others. This is also
// done to defined and indirect entries, so u.undef.next must not overlap the fields those kinds
// use.
inline void mark_referenced(xol_link_hash_table *t, xol_link_entry *h) {
  if (!on_undef_list(t, h))
    h->u.undef.next = h;
}

// The section that holds a common symbol of D first seen in SEC.
inline asection *common_section_for(xol *d, asection *sec) {
  // There are three cases: the shared common section is replaced by a section "COMMON" of D, a
  // section D already owns is used as it is, and a section of another descriptor is matched by its
  // name in D.
  asection *s;
  if (xol_is_com_section(sec))
    s = xol_make_section_old_way(d, "COMMON");
  else if (sec->owner == d)
    return sec;
  else
    s = xol_make_section_old_way(d, sec->name);
  if (s)
    s->flags |= SF_ALLOC;
  return s;
}

// Makes H a common entry of SIZE whose symbol D gave in SEC.
inline bool set_common(xol_link_context *info, xol_link_entry *h, xol *d, asection *sec,
                xol_vma size, bool allocate) {
  // A new record is needed when the entry was not common before, since u.c.p then holds no record.
  // GROW_COMMON passes false and reuses the one it has.
  if (allocate) {
    auto *rec = static_cast<link_common_record *>(
        xol_hash_allocate(&info->link_table->table, sizeof(link_common_record)));
    if (!rec)
      return false;
    h->u.c.p = rec;
  }
  // Growing also renews alignment and section. A common of size 4 that meets one of size 64 goes
  // from power 2 to power 4 and moves to the section chosen for the larger symbol.
  h->u.c.size = size;
  h->u.c.p->alignment_power = common_power(size);
  h->u.c.p->section = common_section_for(d, sec);
  return h->u.c.p->section != nullptr;
}

// "_GLOBAL_" (after any further underscores), a separator, 'I' or 'D' and
// the same separator: a constructor or destructor.
inline void check_constructor(xol_link_context *info, const char *name, xol *d, asection *sec,
                       xol_vma value) {
  if (name[0] != '_')
    return;
  const char *s = name + 1;
  while (*s == '_')
    s++;
  if (strncmp(s, "GLOBAL_", 7) != 0)
    return;
  s += 7;
  // For "_GLOBAL__I_foo" S now stands at "_I_foo", so 'I' lies between two equal separators.
  // Testing from left to right stops at the end of a short name before a later character is read.
  if (s[0] == '\0' || (s[1] != 'I' && s[1] != 'D') || s[2] != s[0])
    return;
  if (info->callback_table->constructor_symbol)
    info->callback_table->constructor_symbol(info, s[1] == 'I', name, d, sec, value);
}

// The descriptor that gave H its current state, for a warning message.
inline xol *entry_owner(xol_link_entry *h) {
  switch (h->kind) {
    case link_hash_undefined:
    case link_hash_weak_undefined:
      return h->u.undef.owner;
    case link_hash_defined:
    case link_hash_weak_defined:
      return h->u.def.section ? h->u.def.section->owner : nullptr;
    case link_hash_common:
      return h->u.c.p && h->u.c.p->section ? h->u.c.p->section->owner : nullptr;
    // New, indirect and warning entries name no descriptor, so the warning callback gets null for
    // them.
    default:
      return nullptr;
  }
}

// True when following INH's links reaches H (or INH is H).
inline bool reaches(xol_link_entry *inh, xol_link_entry *h) {
  unsigned steps = 0;
  for (xol_link_entry *p = inh; p; p = p->u.i.link) {
    if (p == h)
      return true;
    // Only indirect and warning entries have a valid u.i.link, so the kind must be tested before
    // the loop steps on.
    if (p->kind != link_hash_indirect && p->kind != link_hash_warning)
      return false;
    // Giving up counts as a cycle, which makes the caller refuse the link.
    if (++steps > kMaxSteps)
      return true;
  }
  return false;
}

}  // namespace link_add

extern "C" {

// (Kept as a function of its own too, for the callers out of line.)
[[gnu::always_inline, gnu::used]] inline bool _xol_generic_link_add_one_symbol(xol_link_context *info, xol *d, const char *name,
                                      uint32_t flags, asection *section, xol_vma value,
                                      const char *string, bool copy, bool collect,
                                      xol_link_entry **hashp) {
  using namespace link_add;
  xol_link_hash_table *table = info->link_table;
  const xol_linker_callbacks *cb = info->callback_table;
  if (!section) {
    xol_assert("linker", __LINE__);
    xol_set_error(xol_error_invalid_operation);
    if (hashp)
      *hashp = nullptr;
    return false;
  }

  // The order of the tests ranks the classes. Undefined comes before weak so that a weak reference
  // gets its own row, and weak comes before common so that a weak symbol in a common section
  // counts as a weak definition.
  Row row;
  xol_link_entry *inh = nullptr;
  if (xol_is_ind_section(section) || (flags & SYF_INDIRECT)) {
    row = INDR_ROW;
    // For an indirect symbol STRING names the target, which may not have been seen yet, so the
    // lookup may create it. For a warning symbol the same argument is the text.
    inh = xol_wrapped_link_hash_lookup(d, info, string, true, copy, false);
    if (!inh) {
      if (hashp)
        *hashp = nullptr;
      return false;
    }
  } else if (flags & SYF_WARNING) {
    row = WARN_ROW;
  } else if (flags & SYF_CONSTRUCTOR) {
    row = SET_ROW;
  } else if (xol_is_und_section(section)) {
    row = (flags & SYF_WEAK) ? UNDEFW_ROW : UNDEF_ROW;
  } else if (flags & SYF_WEAK) {
    row = DEFW_ROW;
  } else if (is_common_sec(section)) {
    row = COMMON_ROW;
    if (!xol_link_relocatable(info)) {
      // One of three leading underscores is dropped, so that "___gnu_lto_slim" matches as well.
      // The message does not stop the symbol from being added.
      const char *n = name;
      if (n[0] == '_' && n[1] == '_' && n[2] == '_')
        n++;
      if (strcmp(n, "__gnu_lto_slim") == 0 && cb->einfo)
        cb->einfo(_("%pB: plugin needed to handle lto object\n"), d);
    }
  } else {
    row = DEF_ROW;
  }

  xol_link_entry *h;
  // An entry handed in by the caller saves the lookup. Otherwise only references go through the
  // wrapped lookup, because symbol wrapping redirects uses of a name and not its definition.
  if (hashp && *hashp)
    h = *hashp;
  else if (row == UNDEF_ROW || row == UNDEFW_ROW)
    h = xol_wrapped_link_hash_lookup(d, info, name, true, copy, false);
  else
    h = xol_link_hash_lookup(table, name, true, copy, false);
  if (!h) {
    if (hashp)
      *hashp = nullptr;
    return false;
  }

  // The notice comes before the table changes, so the callback still sees the old state of H. INH
  // is null unless the symbol is indirect.
  if (info->report_all_symbols ||
      (info->notice_names && xol_hash_lookup(info->notice_names, name, false, false))) {
    if (!cb->symbol_notice(info, h, inh, d, section, value, flags))
      return false;
  }
  // Stored before the loop, because following links moves H away from the entry that stands for
  // NAME.
  if (hashp)
    *hashp = h;

  unsigned steps = 0;
  bool again;
  do {
    again = false;
    if (++steps > kMaxSteps) {
      xol_assert("linker", __LINE__);
      xol_set_error(xol_error_invalid_operation);
      return false;
    }
    // An entry set by a script is treated as undefined, so a definition from an input lands on
    // DEFINE and replaces it, where the real kind would give MULTI_DEF.
    int column = h->script_defined ? link_hash_undefined : h->kind;
    Action action = add_symbol_actions[row][column];
    switch (action) {
      case FAIL:
        XOL_FAIL();
      case MAKE_UNDEF:
        h->kind = link_hash_undefined;
        h->u.undef.owner = d;
        // A second append of an entry already in the list would damage the chain.
        if (!on_undef_list(table, h))
          xol_link_add_undef(table, h);
        break;
      case MAKE_WEAK:
        // A weak reference stays off the undefined list. If a strong one follows, MAKE_UNDEF puts
        // the entry there.
        h->kind = link_hash_weak_undefined;
        h->u.undef.owner = d;
        break;
      case DEF_COMMON:
        // Called while H still holds the common's size and section, which the definition is about
        // to overwrite.
        if (cb->common_symbol_merge)
          cb->common_symbol_merge(info, h, d, link_hash_defined, 0);
        [[fallthrough]];
      case DEFINE:
      case DEFINE_WEAK:
        h->kind = action == DEFINE_WEAK ? link_hash_weak_defined : link_hash_defined;
        h->u.def.section = section;
        h->u.def.value = value;
        // With script_defined left set, the next definition would again find the undefined column
        // and replace this one without a report.
        h->linker_defined = 0;
        h->script_defined = 0;
        if (collect)
          check_constructor(info, h->root.key, d, section, value);
        break;
      case MAKE_COMMON:
        // The old kind has to be tested here, before the next statement overwrites it.
        if (h->kind == link_hash_new && !on_undef_list(table, h))
          xol_link_add_undef(table, h);
        h->kind = link_hash_common;
        if (!set_common(info, h, d, section, value, true))
          return false;
        h->linker_defined = 0;
        h->script_defined = 0;
        break;
      case MARK_REF:
        mark_referenced(table, h);
        break;
      case COMMON_DEF:
        if (cb->common_symbol_merge)
          cb->common_symbol_merge(info, h, d, link_hash_common, value);
        break;
      case NOTHING:
        break;
      case GROW_COMMON:
        if (cb->common_symbol_merge)
          cb->common_symbol_merge(info, h, d, link_hash_common, value);
        // The callback has had access to H, so the kind is checked again before u.c is read.
        if (h->kind != link_hash_common) {
          xol_assert("linker", __LINE__);
          break;
        }
        // The value of a common symbol is its size, and the largest wins: 8 then 32 gives 32,
        // while 32 then 8 changes nothing.
        if (value > h->u.c.size && !set_common(info, h, d, section, value, false))
          return false;
        break;
      case MULTI_DEF:
        if (cb->multiple_definition)
          cb->multiple_definition(info, h, d, section, value);
        break;
      case MULTI_IND:
        // Repeating an indirection to the same target is no conflict; only a different target is
        // reported.
        if (h->u.i.link && strcmp(h->u.i.link->root.key, string) != 0 &&
            cb->multiple_definition)
          cb->multiple_definition(info, h, d, section, value);
        break;
      case COMMON_IND:
        if (cb->common_symbol_merge)
          cb->common_symbol_merge(info, h, d, link_hash_indirect, 0);
        [[fallthrough]];
      case MAKE_IND: {
        // Refuse every indirection that would close a cycle, not only one
        // of two entries: lookups and this loop follow the links.
        if (reaches(inh, h)) {
          _xol_error_handler(_("%pB: indirect symbol `%s' to `%s' is a loop"), d, name,
                             string);
          xol_set_error(xol_error_invalid_operation);
          return false;
        }
        // A target that nobody has mentioned becomes a strong undefined entry, since the
        // indirection is itself a reference to it.
        if (inh->kind == link_hash_new) {
          inh->kind = link_hash_undefined;
          inh->u.undef.owner = d;
          xol_link_add_undef(table, inh);
        }
        bool was_new = h->kind == link_hash_new;
        h->kind = link_hash_indirect;
        h->u.i.link = inh;
        h->u.i.warning = nullptr;
        // An entry with a past may have been referenced, and that must carry over to the target.
        // The next turn, as an undefined symbol meeting an indirect entry, takes REF_FOLLOW, which
        // marks H and goes on with INH.
        if (!was_new) {
          row = UNDEF_ROW;
          again = true;
        }
        break;
      }
      case SET_ELEMENT:
        if (cb->set_element)
          cb->set_element(info, h, XOL_RELOC_CTOR, d, section, value);
        break;
      case WARN_OR_MAKE:
        // If the name has already been used, the warning is due now and no warning entry is made.
        // With a plugin active, the undefined list is not taken as proof of use.
        if (h->non_ir_ref_regular || h->non_ir_ref_dynamic ||
            (!info->plugin_active && on_undef_list(table, h))) {
          if (cb->warning)
            cb->warning(info, string, h->root.key, entry_owner(h), nullptr, 0);
          break;
        }
        [[fallthrough]];
      case MAKE_WARN: {
        // The new entry copies H, key included, and takes its place in the table, so lookups meet
        // the warning first. H keeps its address and state and is reached through the link.
        auto *sub = reinterpret_cast<xol_link_entry *>(
            table->table.entry_constructor(nullptr, &table->table, h->root.key));
        if (!sub)
          return false;
        *sub = *h;
        xol_hash_replace(&table->table, &h->root, &sub->root);
        sub->kind = link_hash_warning;
        sub->u.i.link = h;
        // Without COPY the entry points at the caller's text, which must then live as long as the
        // table.
        if (!copy) {
          sub->u.i.warning = string;
        } else {
          size_t len = strlen(string) + 1;
          char *w = static_cast<char *>(xol_hash_allocate(&table->table, len));
          if (!w)
            return false;
          memcpy(w, string, len);
          sub->u.i.warning = w;
        }
        if (hashp)
          *hashp = sub;
        break;
      }
      case FOLLOW:
        h = h->u.i.link;
        again = true;
        break;
      case REF_FOLLOW:
        mark_referenced(table, h);
        h = h->u.i.link;
        again = true;
        break;
      case WARN_FOLLOW:
        // Clearing the text makes the warning appear once. A reference from a plugin's input does
        // not use it up, so it still waits for a reference from another input.
        if (h->u.i.warning && !(d->file_flags & XF_PLUGIN)) {
          if (cb->warning)
            cb->warning(info, h->u.i.warning, h->root.key, d, nullptr, 0);
          h->u.i.warning = nullptr;
        }
        h = h->u.i.link;
        again = true;
        break;
    }
    if (again && !h) {
      xol_assert("linker", __LINE__);
      xol_set_error(xol_error_invalid_operation);
      return false;
    }
  } while (again);
  return true;
}

}  // extern "C"
