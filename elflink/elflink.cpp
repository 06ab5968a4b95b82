// The ELF link hash table, its entries and the symbol predicates shared by
// the ELF linker and the back ends.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "elflink/elf-link-private.h"

namespace elflink {

// Builds and frees the symbol table of an ELF link, decides whether references to a symbol stay
// inside the output, and updates entries that are hidden, merged or defined by the linker. The
// table init settles the starting GOT and PLT values, which the entry constructor copies into new
// entries. Later steps change the dynamic index, the local mark and the definition bits, and the
// predicates read those same fields, so their answers can change as the link goes on. Messages
// given to the printer here are formatted first, and without a callback they go to stderr.
void report(xol_link_context *info, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (info && info->callback_table && info->callback_table->einfo) {
    // The link editor's printer takes a format and arguments; format the
    // text here so that no va_list crosses the interface.
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    info->callback_table->einfo("%s", buf);
  } else {
    vfprintf(stderr, fmt, ap);
  }
  va_end(ap);
}

}  // namespace elflink

// Gives the final address once the section is placed: value 0x10 in an input section at offset
// 0x200 of an output section at 0x401000 gives 0x401210. Without an output section the section's
// own address is used, except for the absolute section, whose values are addresses already. An
// undefined symbol gives 0, which a caller can't tell from a symbol at address 0.
xol_vma elf_entry_address(const elf_link_entry *h) {
  if (!elf_entry_is_defined(h))
    return 0;
  asection *sec = h->root.u.def.section;
  xol_vma v = h->root.u.def.value;
  if (sec && sec->out_section)
    v += sec->out_section->vma + sec->out_offset;
  else if (sec && !xol_is_abs_section(sec))
    v += sec->vma;
  return v;
}

extern "C" {

// Accepts a null entry, for which it allocates a plain ELF one, or a block that a larger entry
// type's constructor has allocated already. Such a block must hold at least an elf_link_entry.
xol_hash_node *_xol_elf_link_hash_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                          const char *name) {
  if (!entry) {
    entry = static_cast<xol_hash_node *>(xol_hash_allocate(table, sizeof(elf_link_entry)));
    if (!entry)
      return nullptr;
  }
  entry = _xol_link_hash_newfunc(entry, table, name);
  if (!entry)
    return nullptr;
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(entry);
  elf_link_hash_table *t = reinterpret_cast<elf_link_hash_table *>(table);
  // Clears only the ELF part, because the generic constructor has just filled the part before it.
  // Fields that a larger entry type adds after it are left to that type's constructor.
  memset(reinterpret_cast<char *>(h) + sizeof(xol_link_entry), 0,
         sizeof(elf_link_entry) - sizeof(xol_link_entry));
  // -1 stands for no index, since 0 is a real index, that of the null symbol.
  h->output_symbol_index = -1;
  h->dynamic_symbol_index = -1;
  h->got_slot = t->got_initial;
  h->plt_slot = t->plt_initial;
  h->not_elf = 1;
  return entry;
}

// The caller owns the table memory and must release it when this returns false.
bool _xol_elf_link_hash_table_init(elf_link_hash_table *table, xol *out,
                                   xol_hash_constructor newfunc, unsigned int entry_size,
                                   uint32_t target_kind) {
  const elf_backend_table *be = elf_backend(out);
  table->got_offset_initial = -1;
  table->plt_offset_initial = -1;
  // Entry 0 of an ELF dynamic symbol table is the reserved null symbol, so counting starts at 1.
  table->dynsym_count = 1;
  // Slots start as reference counts at 0 when the back end can count references, and at -1
  // otherwise. The offset initials above stay -1 in both cases.
  int64_t initial = elf_backend_flag(be, EBF_REFCOUNT_CAPABLE) ? 0 : -1;
  table->got_initial = initial;
  table->plt_initial = initial;
  if (!_xol_link_hash_table_init(&table->root, out, newfunc, entry_size))
    return false;
  table->target_kind_id = target_kind;
  table->root.table_type = XOL_ELF_LINK_TABLE;
  table->os_flavour = be->os_flavour;
  return true;
}

xol_link_hash_table *_xol_elf_link_hash_table_create(xol *out) {
  elf_link_hash_table *t =
      static_cast<elf_link_hash_table *>(xol_zmalloc(sizeof(elf_link_hash_table)));
  if (!t)
    return nullptr;
  if (!_xol_elf_link_hash_table_init(t, out, _xol_elf_link_hash_newfunc,
                                     sizeof(elf_link_entry), GENERIC_ELF_DATA)) {
    free(t);
    return nullptr;
  }
  // The hook is installed only after a successful init, so a table that failed is freed directly
  // above and never through the hook.
  t->root.free_hook = _xol_elf_link_hash_table_free;
  return &t->root;
}

// Does nothing unless this descriptor is a linker output with a table attached. The ELF parts go
// first and the generic free last, because the steps before it still read the table.
void _xol_elf_link_hash_table_free(xol *out) {
  if (!out->linker_output || !out->link_next)
    return;
  elf_link_hash_table *t = static_cast<elf_link_hash_table *>(out->link_next);
  if (t->dynstr_builder)
    _xol_elf_strtab_free(t->dynstr_builder);
  elflink::free_vtable_records(t);
  elflink::free_private(t);
  _xol_merge_sections_free(static_cast<merge_group *>(t->merge_state));
  // The stabs strings of a link that ended before writing them: the writer
  // of an output without a string section only releases them.
  if (t->stabs_state) {
    stab_link_state *st = static_cast<stab_link_state *>(t->stabs_state);
    st->stabstr = nullptr;
    _xol_write_stab_strings(out, st);
  }
  _xol_generic_link_hash_table_free(out);
}

}  // extern "C"

/* ------------------------------------------------------------------ */
/* Predicates.                                                          */

namespace {

// Tells whether a definition in this output binds here whatever its visibility. In a shared
// library a unique symbol never does, even under symbolic binding, because that test comes first.
// With an active dynamic list, symbols not on the list bind locally.
bool binding_stays_local(elf_link_entry *h, xol_link_context *info) {
  if (xol_link_executable(info))
    return true;
  if (h->unique_binding)
    return false;
  return info->bind_symbolic || h->section_start_stop ||
         (info->dynamic_list_active && !h->dynamic_list_member);
}

// Reads the link table as an ELF one, so callers must have checked its type first; both predicates
// below do.
bool owner_says_function(xol_link_context *info, elf_link_entry *h) {
  elf_link_hash_table *t = elf_link_table(info);
  xol *owner = t->dynamic_owner ? t->dynamic_owner : info->output_file;
  const elf_backend_table *be = elf_backend(owner);
  if (be->is_function_type)
    return be->is_function_type(h->elf_type);
  return h->elf_type == STT_FUNC || h->elf_type == STT_GNU_IFUNC;
}

}  // namespace

extern "C" {

// True when a reference has to be resolved by the dynamic linker. This is not the exact opposite
// of _xol_elf_symbol_refs_local_p: an undefined default symbol with no dynamic index gets false
// from both.
bool _xol_elf_dynamic_symbol_p(elf_link_entry *h, xol_link_context *info,
                               bool not_local_protected) {
  if (!h)
    return false;
  h = elf_follow_link(h);
  if (h->dynamic_symbol_index == -1 || h->made_local)
    return false;
  bool local = binding_stays_local(h, info);
  switch (elf_entry_visibility(h)) {
    case STV_INTERNAL:
    case STV_HIDDEN:
      return false;
    case STV_PROTECTED:
      if (!is_elf_link_table(info->link_table))
        return false;
      // A protected symbol normally binds locally. For a function the caller can ask otherwise, as
      // when its address must compare equal across modules, and then the binding rules alone
      // decide.
      if (!(not_local_protected && owner_says_function(info, h)))
        local = true;
      break;
    default:
      break;
  }
  if (h->defined_regular)
    return !local;
  if (h->defined_dynamic)
    return true;
  // Defined, yet marked by neither a regular nor a dynamic definition: it is treated as this
  // output's own.
  if (h->root.kind == link_hash_defined)
    return !local;
  return true;
}

// True when a reference is sure to reach the definition in this output. A null entry counts as
// local; local_protected is the caller's answer for protected symbols whose address may be taken
// from outside.
bool _xol_elf_symbol_refs_local_p(elf_link_entry *h, xol_link_context *info,
                                  bool local_protected) {
  if (!h)
    return true;
  h = elf_follow_link(h);
  uint8_t vis = elf_entry_visibility(h);
  if (vis == STV_INTERNAL || vis == STV_HIDDEN || h->made_local)
    return true;
  bool defined = h->defined_regular ||
                 (!h->defined_dynamic && h->root.kind == link_hash_defined);
  if (!defined)
    return false;
  if (h->dynamic_symbol_index == -1 || xol_link_executable(info) ||
      binding_stays_local(h, info))
    return true;
  // Only shared outputs get here, so a default symbol can be preempted by another module. What
  // remains below is protected.
  if (vis == STV_DEFAULT)
    return false;
  if (!is_elf_link_table(info->link_table))
    return true;
  const elf_backend_table *be = elf_backend(info->output_file);
  // A positive mode applies the caller's answer to protected data too, a negative one leaves the
  // choice to the back end, and 0 goes straight to the function test, where data is local.
  if (info->protected_data_mode > 0)
    return local_protected;
  if (info->protected_data_mode < 0 && elf_backend_flag(be, EBF_PROTECTED_DATA_EXTERNAL))
    return local_protected;
  return owner_says_function(info, h) ? local_protected : true;
}

void _xol_elf_link_hash_hide_symbol(xol_link_context *info, elf_link_entry *h,
                                    bool force_local) {
  elf_link_hash_table *t = elf_link_table(info);
  // An indirect function keeps its PLT entry even when hidden, because its address is known only
  // after its resolver runs.
  if (h->elf_type != STT_GNU_IFUNC) {
    h->needs_plt_entry = 0;
    h->plt_slot = t->plt_offset_initial;
  }
  if (force_local) {
    h->made_local = 1;
    // Dropping the name reference and resetting the index together makes a second call harmless:
    // it finds -1 and does not release the string twice.
    if (h->dynamic_symbol_index != -1) {
      if (t->dynstr_builder && h->dynstr_offset)
        _xol_elf_strtab_delref(t->dynstr_builder, h->dynstr_offset);
      h->dynamic_symbol_index = -1;
      h->dynstr_offset = 0;
    }
  }
}

void _xol_elf_link_hide_symbol(xol *out, xol_link_context *info, xol_link_entry *entry) {
  if (!is_elf_link_table(info->link_table))
    return;
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(entry);
  const elf_backend_table *be = elf_backend(out);
  // A back end's hook replaces the default entirely, so it has to do the local marking itself.
  if (be->hide_symbol)
    be->hide_symbol(info, h, true);
  else
    _xol_elf_link_hash_hide_symbol(info, h, true);
  h->referenced_dynamic = 0;
  h->defined_dynamic = 0;
  h->dynamic_def_seen = 0;
}

// Moves what was gathered on ind over to dir. Relocation counts and reference bits move for any
// pair, but slots and the dynamic index only when ind is really an indirect entry.
void _xol_elf_link_hash_copy_indirect(xol_link_context *info, elf_link_entry *dir,
                                      elf_link_entry *ind) {
  elf_link_hash_table *t = elf_link_table(info);
  if (ind->dyn_reloc_list) {
    dyn_relocs *moved = nullptr, **tail = &moved;
    for (dyn_relocs *p = ind->dyn_reloc_list, *next; p; p = next) {
      next = p->next;
      dyn_relocs *q = dir->dyn_reloc_list;
      // Counts for the same section are added, other nodes are put in front of dir's list. With
      // ind A:2, B:1 and dir A:3, C:4 the result is B:1, A:5, C:4.
      for (; q; q = q->next)
        if (q->sec == p->sec)
          break;
      if (q) {
        q->count += p->count;
        q->pc_count += p->pc_count;
      } else {
        *tail = p;
        tail = &p->next;
        p->next = nullptr;
      }
    }
    *tail = dir->dyn_reloc_list;
    dir->dyn_reloc_list = moved;
    ind->dyn_reloc_list = nullptr;
  }
  if (dir->version_state != VERSION_HIDDEN)
    dir->referenced_dynamic |= ind->referenced_dynamic;
  dir->referenced_regular |= ind->referenced_regular;
  dir->referenced_regular_strong |= ind->referenced_regular_strong;
  dir->non_got_reference |= ind->non_got_reference;
  dir->needs_plt_entry |= ind->needs_plt_entry;
  dir->address_equality_needed |= ind->address_equality_needed;
  if (ind->root.kind != link_hash_indirect)
    return;
  if (ind->got_slot > t->got_initial) {
    // A negative slot holds no count and must not be added: -1 and 2 give 2, while 3 and 2 give 5.
    // Resetting ind's slot keeps the references from being counted twice.
    dir->got_slot = dir->got_slot < 0 ? ind->got_slot : dir->got_slot + ind->got_slot;
    ind->got_slot = t->got_initial;
  }
  if (ind->plt_slot > t->plt_initial) {
    dir->plt_slot = dir->plt_slot < 0 ? ind->plt_slot : dir->plt_slot + ind->plt_slot;
    ind->plt_slot = t->plt_initial;
  }
  if (ind->dynamic_symbol_index != -1) {
    // dir takes over ind's index and name, so the reference to its own old name has to be given up
    // first.
    if (dir->dynamic_symbol_index != -1 && t->dynstr_builder && dir->dynstr_offset)
      _xol_elf_strtab_delref(t->dynstr_builder, dir->dynstr_offset);
    if (dir->dynamic_symbol_index == -1)
      elflink::note_dynamic_grant(t, dir);
    dir->dynamic_symbol_index = ind->dynamic_symbol_index;
    dir->dynstr_offset = ind->dynstr_offset;
    ind->dynamic_symbol_index = -1;
    ind->dynstr_offset = 0;
  }
}

void _xol_elf_copy_link_hash_symbol_type(xol *d, xol_link_entry *dst_entry,
                                         xol_link_entry *src_entry) {
  elf_link_entry *dst = reinterpret_cast<elf_link_entry *>(dst_entry);
  elf_link_entry *src = reinterpret_cast<elf_link_entry *>(src_entry);
  dst->elf_type = src->elf_type;
  dst->target_private = src->target_private;
  // The source's visibility travels in a temporary symbol so that the back end's hook sees it as
  // it would an input symbol's. It is then merged into the destination's and does not simply
  // replace it.
  elf_host_sym sym{};
  sym.other = src->elf_other;
  const elf_backend_table *be = elf_backend(d);
  if (be->merge_symbol_attribute)
    be->merge_symbol_attribute(dst, &sym, true, false);
  elflink::merge_visibility(dst, ELF_ST_VISIBILITY(sym.other));
}

// Returns the first input section, not the output section, whose dynamic relocations land in
// read-only output. Sections without an output are passed over.
asection *_xol_elf_readonly_dynrelocs(elf_link_entry *h) {
  for (dyn_relocs *p = h->dyn_reloc_list; p; p = p->next) {
    asection *o = p->sec ? p->sec->out_section : nullptr;
    if (o && (o->flags & SF_READONLY))
      return p->sec;
  }
  return nullptr;
}

// Meant for a table walk that stops on false: one hit settles the flag, so only the first symbol
// found is reported.
bool _xol_elf_maybe_set_textrel(elf_link_entry *h, void *data) {
  xol_link_context *info = static_cast<xol_link_context *>(data);
  // An indirect entry only leads to another one, which is checked in its own right.
  if (h->root.kind == link_hash_indirect)
    return true;
  asection *sec = _xol_elf_readonly_dynrelocs(h);
  if (!sec)
    return true;
  info->dt_flags_value |= 0x4;
  const xol_linker_callbacks *cb = info->callback_table;
  // These formats use the callbacks' own conversions such as %pB, so they go to the callbacks
  // directly and not through report, whose vsnprintf doesn't know them.
  if (cb && cb->map_message)
    cb->map_message(_("%pB: dynamic relocation against `%pT' in read-only section `%pA'\n"),
                    sec->owner, elf_entry_name(h), sec);
  if (info->text_reloc_report != 0 && cb && cb->einfo)
    cb->einfo(_("%P: %pB: warning: relocation against `%s' in read-only section `%pA'\n"),
              sec->owner, elf_entry_name(h), sec);
  return false;
}

// Defines name at offset 0 of sec as a hidden object symbol, reusing an entry that inputs have
// already referenced. Returns null on failure.
elf_link_entry *_xol_elf_define_linkage_sym(xol *d, xol_link_context *info, asection *sec,
                                            const char *name) {
  elf_link_hash_table *t = elf_link_table(info);
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(
      xol_link_hash_lookup(&t->root, name, false, false, false));
  // Defining it again is no multiple definition.
  if (h)
    h->root.kind = link_hash_new;
  const elf_backend_table *be = elf_backend(d);
  xol_link_entry *bh = h ? &h->root : nullptr;
  if (!_xol_generic_link_add_one_symbol(info, d, name, SYF_GLOBAL, sec, 0, nullptr, false,
                                        elf_backend_flag(be, EBF_GATHER_CTORS), &bh))
    return nullptr;
  h = reinterpret_cast<elf_link_entry *>(bh);
  if (!h) {
    xol_assert("elflink", 132);
    return nullptr;
  }
  h->root.linker_defined = 1;
  h->elf_type = STT_OBJECT;
  h->defined_regular = 1;
  h->not_elf = 0;
  // The low two bits hold the visibility, so 0x63 becomes 0x62 and the other bits survive.
  // Internal is stricter than hidden and is kept.
  if (elf_entry_visibility(h) != STV_INTERNAL)
    h->elf_other = static_cast<uint8_t>((h->elf_other & ~3u) | STV_HIDDEN);
  elflink::hide_entry(be, info, h, true);
  return h;
}

}  // extern "C"
