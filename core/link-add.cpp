// Adding symbols to a generic link: one symbol through the action table,
// the symbols of an object, and the archive pass that pulls in the members
// whose symbols are needed.
//
// How a new symbol combines with the entry of its name is one cell of a
// table indexed by the class of the symbol (row) and the kind of the entry
// (column).  Some actions continue on the entry an indirect or warning
// entry links to; the loop that follows them ends because the adder never
// lets a link close a cycle.
#include <cstdlib>
#include <cstring>

#include "libxol.h"

namespace {

// A symbol's row is settled once, before its entry is examined: an indirect section or flag comes
// first, then the warning flag, then the constructor flag, and what is left goes to plain_row. The
// row then stays fixed while the adder walks from entry to entry, except that turning an existing
// entry into an indirection switches it to UNDEF_ROW.
enum Row { UNDEF_ROW, UNDEFW_ROW, DEF_ROW, DEFW_ROW, COMMON_ROW, INDR_ROW, WARN_ROW, SET_ROW };

// FOLLOW, REF_FOLLOW and WARN_FOLLOW move to the linked entry and look the table up again.
// MAKE_IND and COMMON_IND also ask for another round when the entry was not new. The other actions
// finish the symbol. No cell of the table holds FAIL.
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
constexpr Action add_symbol_actions[8][8] = {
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

// Limit on links followed, 1048576, shared by reaches and the adder's loop, so that a damaged
// chain ends in an error instead of a hang.
constexpr unsigned kMaxSteps = 1u << 20;

// A null section counts as not common, which lets callers test a symbol's section unchecked.
bool is_common_sec(const asection *s) { return s && (s->flags & SF_IS_COMMON) != 0; }

// Alignment as a power of two, derived from the size and capped at 4: a common symbol of 8 bytes
// gets 3 (8-byte alignment), one of 4096 bytes gets 4 (16-byte alignment) rather than 12.
unsigned common_power(xol_vma size) {
  unsigned p = xol_log2(size);
  return p > 4 ? 4 : p;
}

// The last entry of the list has a null next pointer just like an unlisted one, so the tail has to
// be compared as well.
bool on_undef_list(xol_link_hash_table *t, xol_link_entry *h) {
  return h->u.undef.next != nullptr || t->undefs_tail == h;
}

// Links the entry to itself instead of appending it. The non-null pointer makes on_undef_list
// answer true, so a later warning symbol sees that the name was referenced, while the table's tail
// does not move and the archive pass is not made to run again.
void mark_referenced(xol_link_hash_table *t, xol_link_entry *h) {
  if (!on_undef_list(t, h))
    h->u.undef.next = h;
}

// The section that holds a common symbol of D first seen in SEC.
asection *common_section_for(xol *d, asection *sec) {
  // Three cases: the standard common section maps to a section "COMMON" made in D, a section D
  // already owns is used unchanged, and another shared common section is mirrored in D under its
  // own name. The result thus belongs to D, which entry_owner relies on.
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
bool set_common(xol_link_context *info, xol_link_entry *h, xol *d, asection *sec,
                xol_vma size, bool allocate) {
  // ALLOCATE is true when the entry was not common before: the union then holds data of another
  // kind and needs a fresh record. A growing common symbol passes false and reuses its record.
  if (allocate) {
    auto *rec = static_cast<link_common_record *>(
        xol_hash_allocate(&info->link_table->table, sizeof(link_common_record)));
    if (!rec)
      return false;
    h->u.c.p = rec;
  }
  h->u.c.size = size;
  h->u.c.p->alignment_power = common_power(size);
  h->u.c.p->section = common_section_for(d, sec);
  return h->u.c.p->section != nullptr;
}

// "_GLOBAL_" (after any further underscores), a separator, 'I' or 'D' and
// the same separator: a constructor or destructor.
[[gnu::noinline]] void check_constructor(xol_link_context *info, const char *name, xol *d,
                                        asection *sec, xol_vma value) {
  // For example, "_GLOBAL__I_foo" leaves "_I_foo" after the prefix: separator '_', 'I', and '_'
  // again, so it is reported as a constructor. With 'D' it would be a destructor.
  if (name[0] != '_')
    return;
  const char *s = name + 1;
  while (*s == '_')
    s++;
  if (strncmp(s, "GLOBAL_", 7) != 0)
    return;
  s += 7;
  // The tests run left to right and stop at the terminator, so a name that ends early is not read
  // past its end.
  if (s[0] == '\0' || (s[1] != 'I' && s[1] != 'D') || s[2] != s[0])
    return;
  if (info->callback_table->constructor_symbol)
    info->callback_table->constructor_symbol(info, s[1] == 'I', name, d, sec, value);
}

// The descriptor that gave H its current state, for a warning message.
xol *entry_owner(xol_link_entry *h) {
  // The union member that is valid depends on the kind, hence the switch. New, indirect and
  // warning entries yield null, as do definitions and commons without a section.
  switch (h->kind) {
    case link_hash_undefined:
    case link_hash_weak_undefined:
      return h->u.undef.owner;
    case link_hash_defined:
    case link_hash_weak_defined:
      return h->u.def.section ? h->u.def.section->owner : nullptr;
    case link_hash_common:
      return h->u.c.p && h->u.c.p->section ? h->u.c.p->section->owner : nullptr;
    default:
      return nullptr;
  }
}

// True when following INH's links reaches H (or INH is H).
bool reaches(xol_link_entry *inh, xol_link_entry *h) {
  // Used before INH becomes the target of H. If b links to c and c to a, making a indirect to b
  // would close a ring, and the walk b, c, a finds it.
  unsigned steps = 0;
  for (xol_link_entry *p = inh; p; p = p->u.i.link) {
    if (p == h)
      return true;
    if (p->kind != link_hash_indirect && p->kind != link_hash_warning)
      return false;
    // A chain this long is treated as a cycle, so the caller refuses the new link.
    if (++steps > kMaxSteps)
      return true;
  }
  return false;
}

// The row of a symbol that is neither indirect, a warning nor a set
// element.
Row plain_row(uint32_t flags, const asection *section) {
  // The order matters: an undefined section wins over everything, and weakness is tested before
  // commonness, so a weak symbol in a common section takes the weak definition row.
  if (xol_is_und_section(section))
    return (flags & SYF_WEAK) ? UNDEFW_ROW : UNDEF_ROW;
  if (flags & SYF_WEAK)
    return DEFW_ROW;
  return is_common_sec(section) ? COMMON_ROW : DEF_ROW;
}

// The action for a symbol of ROW on the entry H.
Action action_on(Row row, const xol_link_entry *h) {
  // An entry defined by a script is looked up in the undefined column, so a definition from an
  // object gives DEFINE where the defined column would give MULTI_DEF. The kind is used directly
  // as the index, so the link_hash values must keep the order of the columns.
  return add_symbol_actions[row][h->script_defined ? link_hash_undefined : h->kind];
}

// MAKE_UNDEF: H becomes undefined by D.
[[gnu::always_inline]] inline void make_undefined(xol_link_hash_table *table, xol_link_entry *h,
                                                 xol *d) {
  h->kind = link_hash_undefined;
  h->u.undef.owner = d;
  // An entry that was weak undefined may already be listed or marked; appending it twice would
  // corrupt the list.
  if (!on_undef_list(table, h))
    xol_link_add_undef(table, h);
}

// DEFINE and DEFINE_WEAK: H becomes defined by D at VALUE in SECTION.
[[gnu::always_inline]] inline void define_entry(xol_link_context *info, xol_link_entry *h,
                                               Action action, xol *d, asection *section,
                                               xol_vma value, bool collect) {
  // DEF_COMMON arrives here too and yields a strong definition, since DEFINE_WEAK is the one
  // action that gives a weak one.
  h->kind = action == DEFINE_WEAK ? link_hash_weak_defined : link_hash_defined;
  h->u.def.section = section;
  h->u.def.value = value;
  // Clearing script_defined returns the entry to its real column, so a second strong definition
  // from an object is now reported as a multiple definition.
  h->linker_defined = 0;
  h->script_defined = 0;
  if (collect)
    check_constructor(info, h->root.key, d, section, value);
}

[[gnu::noinline]] bool add_one_symbol(xol_link_context *info, xol *d, const char *name,
                                      uint32_t flags, asection *section, xol_vma value,
                                      const char *string, bool copy, bool collect,
                                      xol_link_entry **hashp);

}  // namespace

extern "C" {

// Reads the symbols of D once and keeps them on the descriptor; later calls return at once. The
// archive check and the symbol adder both call it, so a member that is pulled in is not read
// twice.
bool xol_generic_link_read_symbols(xol *d) {
  if (d->output_symbols)
    return true;
  long size = d->target->symtab_size(d);
  if (size < 0)
    return false;
  // Room for at least one pointer is reserved, because the first slot is written even when the
  // target reports a size of zero.
  size_t bytes = size > static_cast<long>(sizeof(asymbol *)) ? static_cast<size_t>(size)
                                                              : sizeof(asymbol *);
  auto *syms = static_cast<asymbol **>(xol_alloc(d, bytes));
  if (!syms)
    return false;
  syms[0] = nullptr;
  long count = d->target->read_symtab(d, syms);
  if (count < 0)
    return false;
  // The table is published only after a successful read, so a failure does not leave a descriptor
  // that looks already loaded.
  d->output_symbols = syms;
  d->symbol_count = static_cast<uint32_t>(count);
  return true;
}

// Adds one symbol, trying a short path before the full adder. The short path needs a caller that
// passes a known entry, and it leaves that entry untouched whenever it cannot finish, so
// add_one_symbol can start afresh.
[[gnu::always_inline]] bool _xol_generic_link_add_one_symbol(xol_link_context *info, xol *d, const char *name,
                                      uint32_t flags, asection *section, xol_vma value,
                                      const char *string, bool copy, bool collect,
                                      xol_link_entry **hashp) {
  // Most symbols come with their entry already looked up, are plain
  // references or definitions and have nothing told about them: their
  // usual actions are taken here, with little to keep across calls.
  if (hashp && *hashp && section &&
      !(flags & (SYF_INDIRECT | SYF_WARNING | SYF_CONSTRUCTOR)) &&
      !xol_is_ind_section(section) && !info->report_all_symbols && !info->notice_names) {
    xol_link_entry *h = *hashp;
    Row row = plain_row(flags, section);
    // Common symbols are left to the full adder, which handles the callbacks, the record and the
    // section they may need.
    if (row != COMMON_ROW) {
      switch (Action action = action_on(row, h)) {
        case MAKE_UNDEF:
          make_undefined(info->link_table, h, d);
          return true;
        case DEFINE:
        case DEFINE_WEAK:
          define_entry(info, h, action, d, section, value, collect);
          return true;
        case MARK_REF:
          mark_referenced(info->link_table, h);
          return true;
        case NOTHING:
          return true;
        // Actions that follow links, call back or report land here, among them DEF_COMMON, whose
        // merge callback must run before the entry is redefined.
        default:
          break;
      }
    }
  }
  return add_one_symbol(info, d, name, flags, section, value, string, copy, collect, hashp);
}

}  // extern "C"

namespace {

// The full adder: it settles the row, finds the entry, notifies the linker if asked, then applies
// table actions until one does not ask for another round. On success *HASHP holds the entry found
// or, for a new warning, the warning entry; it is not moved along when links are followed.
bool add_one_symbol(xol_link_context *info, xol *d, const char *name, uint32_t flags,
                    asection *section, xol_vma value, const char *string, bool copy,
                    bool collect, xol_link_entry **hashp) {
  xol_link_hash_table *table = info->link_table;
  const xol_linker_callbacks *cb = info->callback_table;
  if (!section) {
    xol_assert("linker", __LINE__);
    xol_set_error(xol_error_invalid_operation);
    if (hashp)
      *hashp = nullptr;
    return false;
  }

  Row row;
  xol_link_entry *inh = nullptr;
  if (xol_is_ind_section(section) || (flags & SYF_INDIRECT)) {
    row = INDR_ROW;
    // STRING is the name of the target here. The entry is created if absent, so an indirection may
    // come before its target is defined.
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
  } else if ((row = plain_row(flags, section)) == COMMON_ROW) {
    // An object holding only intermediate code for link-time optimisation carries this marker as a
    // common symbol. One underscore of three is skipped for targets that prefix names with one, so
    // both "__gnu_lto_slim" and "___gnu_lto_slim" match.
    if (!xol_link_relocatable(info)) {
      const char *n = name;
      if (n[0] == '_' && n[1] == '_' && n[2] == '_')
        n++;
      if (strcmp(n, "__gnu_lto_slim") == 0 && cb->einfo)
        cb->einfo(_("%pB: plugin needed to handle lto object\n"), d);
    }
  }

  xol_link_entry *h;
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

  // The callback runs before the entry changes and so sees its previous state. If it returns
  // false, the symbol is not added.
  if (info->report_all_symbols ||
      (info->notice_names && xol_hash_lookup(info->notice_names, name, false, false))) {
    if (!cb->symbol_notice(info, h, inh, d, section, value, flags))
      return false;
  }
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
    Action action = action_on(row, h);
    switch (action) {
      case FAIL:
        XOL_FAIL();
      case MAKE_UNDEF:
        make_undefined(table, h, d);
        break;
      case MAKE_WEAK:
        // The entry is not put on the undefined list: a weak reference gives no reason to search
        // an archive again.
        h->kind = link_hash_weak_undefined;
        h->u.undef.owner = d;
        break;
      case DEF_COMMON:
        // The callback must come before define_entry, which overwrites the size and record of the
        // common symbol.
        if (cb->common_symbol_merge)
          cb->common_symbol_merge(info, h, d, link_hash_defined, 0);
        [[fallthrough]];
      case DEFINE:
      case DEFINE_WEAK:
        define_entry(info, h, action, d, section, value, collect);
        break;
      case MAKE_COMMON:
        // Listing a new common entry moves the tail of the list, so the archive pass searches
        // again: a member may still supply a real definition for it.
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
      // The existing definition stands and the common symbol is merely reported.
      case COMMON_DEF:
        if (cb->common_symbol_merge)
          cb->common_symbol_merge(info, h, d, link_hash_common, value);
        break;
      case NOTHING:
        break;
      case GROW_COMMON:
        if (cb->common_symbol_merge)
          cb->common_symbol_merge(info, h, d, link_hash_common, value);
        // The callback receives the entry and may have changed it, so the kind is checked again
        // before the common fields are read.
        if (h->kind != link_hash_common) {
          xol_assert("linker", __LINE__);
          break;
        }
        // The larger size wins: 8 followed by 32 gives 32, and a later 16 changes nothing. The
        // section and alignment are then taken anew from the larger symbol.
        if (value > h->u.c.size && !set_common(info, h, d, section, value, false))
          return false;
        break;
      case MULTI_DEF:
        if (cb->multiple_definition)
          cb->multiple_definition(info, h, d, section, value);
        break;
      case MULTI_IND:
        // Repeating an indirection to the same name is harmless and stays silent; a different
        // target is reported as a second definition.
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
        // A target nobody has mentioned yet becomes an undefined reference of D and is listed, so
        // that archives are searched for it.
        if (inh->kind == link_hash_new) {
          inh->kind = link_hash_undefined;
          inh->u.undef.owner = d;
          xol_link_add_undef(table, inh);
        }
        // Must be read before the kind is overwritten two lines down.
        bool was_new = h->kind == link_hash_new;
        h->kind = link_hash_indirect;
        h->u.i.link = inh;
        h->u.i.warning = nullptr;
        // An entry that existed may have been referenced already. Going round again as an
        // undefined symbol meets the indirect column, marks this entry as referenced and carries
        // the reference on to the target.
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
        // The name has already been referenced, so the warning is given now instead of being
        // stored for a later reference. While a plugin is active the undefined list does not count
        // as proof, and the non_ir_ref flags decide alone.
        if (h->non_ir_ref_regular || h->non_ir_ref_dynamic ||
            (!info->plugin_active && on_undef_list(table, h))) {
          if (cb->warning)
            cb->warning(info, string, h->root.key, entry_owner(h), nullptr, 0);
          break;
        }
        [[fallthrough]];
      case MAKE_WARN: {
        // The new entry takes the place of H in the hash table and links to it, while H keeps its
        // state and address. Lookups by name now meet the warning first, and pointers already held
        // to H still reach the real symbol.
        auto *sub = reinterpret_cast<xol_link_entry *>(
            table->table.entry_constructor(nullptr, &table->table, h->root.key));
        if (!sub)
          return false;
        *sub = *h;
        xol_hash_replace(&table->table, &h->root, &sub->root);
        sub->kind = link_hash_warning;
        sub->u.i.link = h;
        // Without COPY the entry keeps the caller's pointer, so the text must live as long as the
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
        // The reference is recorded on the indirect entry itself before moving on, since the next
        // round sees just the target.
        mark_referenced(table, h);
        h = h->u.i.link;
        again = true;
        break;
      case WARN_FOLLOW:
        // The text is cleared after use, so the warning appears once per entry. A reference from a
        // plugin file leaves it in place for a later reference from a real object.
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

}  // namespace

extern "C" {

// Walks the symbols of MEMBER and stops at the first one that justifies including it; its symbols
// are then added at once and *NEEDED is true. Common symbols normally do not pull the member in:
// they just update the table, and the walk goes on.
bool generic_link_check_archive_element(xol *member, xol_link_context *info,
                                        xol_link_entry *h, const char *name, bool *needed) {
  *needed = false;
  if (!xol_generic_link_read_symbols(member))
    return false;
  xol_link_hash_table *table = info->link_table;
  asymbol **syms = member->output_symbols;
  for (uint32_t i = 0; i < member->symbol_count; i++) {
    asymbol *p = syms[i];
    bool common = is_common_sec(p->section);
    // Local symbols cannot satisfy a reference. Common ones are let through even without a binding
    // flag.
    if (!(p->flags & (SYF_GLOBAL | SYF_INDIRECT | SYF_WEAK)) && !common)
      continue;
    // A lookup that does not create entries but follows links, so the kind tested below is that of
    // the real symbol. Weak undefined entries do not pull in members.
    xol_link_entry *hh = xol_link_hash_lookup(table, p->name, false, false, true);
    if (!hh || (hh->kind != link_hash_undefined && hh->kind != link_hash_common))
      continue;
    // A definition is needed for an undefined or a common entry. A common symbol is enough only if
    // the reference has no owner, since there is then no descriptor in which to make its section.
    if (!common || (hh->kind == link_hash_undefined && hh->u.undef.owner == nullptr)) {
      *needed = true;
      xol *sub = member;
      // The callback may substitute another descriptor through SUB, whose symbols are then added
      // in place of the member's.
      if (!info->callback_table->include_archive_member(info, member, p->name, &sub))
        return false;
      if (!sub)
        sub = member;
      // The ELF adders take only ELF link tables: an ELF member of a
      // generic link is added as the link editor adds ELF inputs to it.
      if (info->link_table->table_type == XOL_GENERIC_LINK_TABLE &&
          sub->target->file_flavour == xol_target_elf_flavour)
        return _xol_generic_link_add_symbols(sub, info);
      return sub->target->add_link_symbols(sub, info);
    }
    // The value of a common symbol is its size. The reference becomes a common entry of that size,
    // with its section made in the referencing descriptor because the member stays out of the
    // link.
    xol_vma size = p->value + p->section->vma;
    if (hh->kind == link_hash_undefined) {
      // The reference's descriptor shares the union with the common record.
      xol *owner = hh->u.undef.owner;
      auto *rec = static_cast<link_common_record *>(
          xol_hash_allocate(&table->table, sizeof(link_common_record)));
      if (!rec)
        return false;
      asection *s = xol_make_section_old_way(
          owner, xol_is_com_section(p->section) ? "COMMON" : p->section->name);
      if (!s)
        return false;
      s->flags |= SF_ALLOC;
      hh->kind = link_hash_common;
      hh->u.c.p = rec;
      hh->u.c.size = size;
      rec->alignment_power = common_power(size);
      rec->section = s;
    } else if (size > hh->u.c.size) {
      hh->u.c.size = size;
    }
  }
  return true;
}

// Scans the archive index for names the table still needs and lets CHECK decide on each candidate
// member. A member added late can need one that stands earlier, so the scan repeats as long as an
// inclusion has lengthened the undefined list.
bool _xol_generic_link_add_archive_symbols(
    xol *a, xol_link_context *info,
    bool (*check)(xol *, xol_link_context *, xol_link_entry *, const char *, bool *)) {
  // Without an index an empty archive is still acceptable. The error is cleared first so that an
  // old one is not mistaken for the reason the first member could not be opened.
  if (!a->has_symbol_map) {
    xol_set_error(xol_error_no_error);
    if (!xol_openr_next_archived_file(a, nullptr))
      return xol_get_error() == xol_error_no_more_archived_files ||
             xol_get_error() == xol_error_no_error;
    _xol_error_handler(_("%pB: archive has no index; run ranlib to add one"), a);
    xol_set_error(xol_error_no_armap);
    return false;
  }
  archive_data *ad = xol_ardata(a);
  if (!ad || ad->symdef_count == 0)
    return true;
  uint64_t count = ad->symdef_count;
  // One byte per index entry, not per member: set once the entry needs no further look, either
  // because its member was added or because its name is already settled.
  auto *included = static_cast<unsigned char *>(xol_zmalloc(count));
  if (!included)
    return false;
  xol_link_hash_table *table = info->link_table;
  bool ok = true, loop;
  do {
    loop = false;
    xol_file_ptr last = -1;
    bool needed = false;
    xol *element = nullptr;
    for (uint64_t i = 0; i < count && ok; i++) {
      if (included[i])
        continue;
      armap_entry *arsym = &ad->symdefs[i];
      // NEEDED still tells about the member at LAST, so the remaining neighbouring entries of a
      // member just added are skipped without a lookup.
      if (needed && arsym->file_offset == last) {
        included[i] = 1;
        continue;
      }
      if (!arsym->name) {
        ok = false;
        break;
      }
      xol_link_entry *h = xol_link_hash_lookup(table, arsym->name, false, false, true);
      // With auto-import, an index name such as "__imp_foo" also answers a reference to plain
      // "foo".
      if (!h && info->auto_import_mode && strncmp(arsym->name, "__imp_", 6) == 0)
        h = xol_link_hash_lookup(table, arsym->name + 6, false, false, true);
      if (!h)
        continue;
      if (h->kind != link_hash_undefined && h->kind != link_hash_common) {
        // A defined name will not need this archive again. A weak undefined one is left open,
        // because a member added later may turn it into a strong reference.
        if (h->kind != link_hash_weak_undefined)
          included[i] = 1;
        continue;
      }
      // Neighbouring index entries often name the same member, so it is opened again only when the
      // offset changes.
      if (arsym->file_offset != last || !element) {
        element = _xol_get_elt_at_filepos(a, arsym->file_offset);
        if (!element || !xol_check_format(element, xol_object)) {
          ok = false;
          break;
        }
        last = arsym->file_offset;
      }
      // Remembered before the check, so that growth of the list caused by the new member can be
      // detected.
      xol_link_entry *undefs_tail = table->undefs_tail;
      if (!check(element, info, h, arsym->name, &needed)) {
        ok = false;
        break;
      }
      if (needed) {
        // Marks this entry and the earlier neighbours of the same member. If entries 3 to 5 share
        // an offset and i is 5, j takes 5, 4 and 3 and stops at 2; testing before the decrement
        // keeps the unsigned index from wrapping below 0.
        for (uint64_t j = i + 1; j-- > 0 && ad->symdefs[j].file_offset == last;)
          included[j] = 1;
        if (table->undefs_tail != undefs_tail)
          loop = true;
      }
    }
  } while (ok && loop);
  free(included);
  return ok;
}

// Adds an object's external symbols, or hands an archive to the archive pass, which comes back
// here for members that are added generically.
bool _xol_generic_link_add_symbols(xol *d, xol_link_context *info) {
  switch (d->format) {
    case xol_object:
      break;
    case xol_archive:
      return _xol_generic_link_add_archive_symbols(d, info, generic_link_check_archive_element);
    default:
      xol_set_error(xol_error_wrong_format);
      return false;
  }
  if (!xol_generic_link_read_symbols(d))
    return false;
  // The entries may be treated as generic_link_entry only if the table is generic; other tables
  // hold entries of another layout.
  bool same_target = info->output_file && d->target == info->output_file->target &&
                     info->link_table->table_type == XOL_GENERIC_LINK_TABLE;
  asymbol **syms = d->output_symbols;
  uint32_t count = d->symbol_count;
  for (uint32_t i = 0; i < count; i++) {
    asymbol *p = syms[i];
    asection *sec = p->section;
    if (!sec)
      continue;
    if (!(p->flags & (SYF_GLOBAL | SYF_WEAK | SYF_INDIRECT | SYF_WARNING | SYF_CONSTRUCTOR)) &&
        !xol_is_und_section(sec) && !is_common_sec(sec) && !xol_is_ind_section(sec))
      continue;
    const char *name = p->name;
    const char *string = nullptr;
    // An indirect symbol takes two slots: its own name, then a symbol whose name is the target.
    // The second slot is consumed here and not added as a symbol itself.
    if ((p->flags & SYF_INDIRECT) || xol_is_ind_section(sec)) {
      if (i + 1 < count) {
        string = syms[i + 1]->name;
        i++;
      } else {
        string = name;
      }
    } else if (p->flags & SYF_WARNING) {
      // For a warning the order is reversed: the first name is the text, and the next symbol names
      // what it is about.
      string = name;
      if (i + 1 < count) {
        name = syms[i + 1]->name;
        i++;
      }
    }
    if (!name || ((p->flags & SYF_INDIRECT) && !string)) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    xol_link_entry *h = nullptr;
    if (!_xol_generic_link_add_one_symbol(info, d, name, p->flags, sec, p->value, string,
                                          false, false, &h))
      return false;
    // A set element leaves a new entry new, so there is no symbol state to tie it to.
    if ((p->flags & SYF_CONSTRUCTOR) && (!h || h->kind == link_hash_new))
      continue;
    if (same_target && h) {
      auto *g = reinterpret_cast<generic_link_entry *>(h);
      // The entry keeps the most informative symbol: the first one seen, then a definition over
      // what was there, while a common symbol replaces just an undefined one.
      if (!g->sym ||
          (!xol_is_und_section(sec) && (!is_common_sec(sec) || xol_is_und_section(g->sym->section)))) {
        g->sym = p;
        if (is_common_sec(sec))
          p->flags |= SYF_OLD_COMMON;
      }
    }
    // Leaves the entry on the symbol, so later stages can get from one to the other without a
    // lookup by name.
    p->backend_data = h;
  }
  return true;
}

// Places the section at its own address in the absolute section: one with vma 0x4000 gets offset
// 0x4000, so its symbols keep their addresses.
void _xol_generic_link_just_syms(asection *sec, xol_link_context *info) {
  sec->info_kind = SEC_INFO_JUST_SYMS;
  sec->out_section = xol_abs_section_ptr;
  sec->out_offset = sec->vma;
}

// Copies nothing; DST is left as it is.
void _xol_generic_copy_link_hash_symbol_type(xol *d, xol_link_entry *dst, xol_link_entry *src) {}

}  // extern "C"
