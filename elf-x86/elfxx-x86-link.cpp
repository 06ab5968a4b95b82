// The x86 link table, its entries and the local indirect-function table,
// and the hooks of the ELF link on x86 link symbols: the references-local
// test, dynamic-symbol adjustment (copy relocations), indirect-symbol
// copying, hiding, fixing up, the hash filter, st_other merging, section
// garbage collection and the absolute-symbol check of position-independent
// output.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "elf-x86/elfxx-x86.h"
#include "elflink/elf-link-private.h"

namespace {

// A five-character prefix test: ".rela.text" and ".rela.dyn" pass, ".rel.text" does not.
bool elf_x86_64_is_reloc_section(const char *name) { return strncmp(name, ".rela", 5) == 0; }
// Four characters are compared, so ".rela" names pass here as well as ".rel" ones.
bool elf_i386_is_reloc_section(const char *name) { return strncmp(name, ".rel", 4) == 0; }

// These four give both ELF classes one 64-bit signature, so that the table can keep the packing
// and unpacking of its class as plain function pointers.
uint64_t r_info_32(uint64_t sym, uint64_t type) { return elf32_r_info(sym, type); }
uint64_t r_sym_32(uint64_t info) { return elf32_r_sym(info); }
uint64_t r_info_64(uint64_t sym, uint64_t type) { return elf64_r_info(sym, type); }
uint64_t r_sym_64(uint64_t info) { return elf64_r_sym(info); }

// Spreads the low bytes of the id over the top of the word, leaving the low bits mostly to the
// symbol index: id 0x12 with symbol 5 gives 0x12000005. The lookup and the table's own hash
// callback both come here, as they must agree on the value.
hashval_t local_hash(uint32_t id, uint32_t sym) {
  return static_cast<hashval_t>((((id & 0xff) << 24) | (((id >> 8) & 0xff) << 16)) ^ (id >> 16) ^
                                sym);
}

}  // namespace

extern "C" {

/* ------------------------------------------------------------------ */
/* The table.                                                           */

xol_hash_node *_xol_x86_elf_link_hash_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                              const char *name) {
  // An entry passed in must already have the full x86 size, since the clearing below writes past
  // the generic part.
  if (!entry) {
    entry = static_cast<xol_hash_node *>(xol_hash_allocate(table, sizeof(elf_x86_link_entry)));
    if (!entry)
      return nullptr;
  }
  // The generic constructor fills the front of the entry. What follows clears just the x86 tail,
  // so the values set here survive.
  entry = _xol_elf_link_hash_newfunc(entry, table, name);
  if (!entry)
    return nullptr;
  elf_x86_link_entry *e = reinterpret_cast<elf_x86_link_entry *>(entry);
  memset(reinterpret_cast<char *>(e) + sizeof(elf_link_entry), 0,
         sizeof(elf_x86_link_entry) - sizeof(elf_link_entry));
  // Zero is a possible offset, so "none yet" has to be all ones in these fields; the cleared tail
  // alone would read as an offset of 0.
  e->plt_got_ref = -1;
  e->second_plt_ref = ~uint64_t(0);
  e->tlsdesc_got_offset = ~uint64_t(0);
  // Named entries start at 1, whereas the local ones made by _xol_elf_x86_get_local_sym_hash stay
  // at 0. Merging an indirect symbol ORs the two states.
  e->zero_weak_state = 1;
  return entry;
}

// The table's free hook, also used when creation fails halfway. The x86 members go first because
// the generic free at the end releases the table itself; nothing may touch t after it.
void elf_x86_link_hash_table_free(xol *out) {
  if (!out->linker_output || !out->link_next)
    return;
  elf_x86_link_hash_table *t = static_cast<elf_x86_link_hash_table *>(out->link_next);
  // The hash table was made without a delete callback, so this drops just its slots. The entries
  // live in local_ifunc_memory and go all at once with it.
  if (t->local_ifuncs)
    htab_delete(t->local_ifuncs);
  t->local_ifuncs = nullptr;
  if (t->local_ifunc_memory)
    objalloc_free(t->local_ifunc_memory);
  t->local_ifunc_memory = nullptr;
  free(t->scan_locals);
  t->scan_locals = nullptr;
  free(t->scan_contents);
  t->scan_contents = nullptr;
  free(t->local_dynreloc_owners);
  t->local_dynreloc_owners = nullptr;
  _xol_elf_link_hash_table_free(out);
}

// Builds the generic table first, then sets what differs between the three ABIs (64-bit, x32 and
// i386), then the store for local indirect functions. Returns null on failure with everything
// released.
xol_link_hash_table *_xol_x86_elf_link_hash_table_create(xol *out) {
  // Zeroed memory lets the free hook run on a half-built table: members not yet made are null and
  // are skipped.
  elf_x86_link_hash_table *t =
      static_cast<elf_x86_link_hash_table *>(xol_zmalloc(sizeof(elf_x86_link_hash_table)));
  if (!t)
    return nullptr;
  const elf_backend_table *be = elf_backend(out);
  // Nothing of the x86 part exists yet if this fails, so a plain free is enough.
  if (!_xol_elf_link_hash_table_init(&t->elf, out, _xol_x86_elf_link_hash_newfunc,
                                     sizeof(elf_x86_link_entry), be->target_kind)) {
    free(t);
    return nullptr;
  }
  // The class tells x32 from 64-bit code: both have the x86-64 target kind, but x32 objects are
  // ELFCLASS32.
  bool elf64 = be->class_size_info->class_byte == ELFCLASS64;
  if (be->target_kind == X86_64_ELF_DATA) {
    t->reloc_section_test = elf_x86_64_is_reloc_section;
    // Shared by both x86-64 ABIs: x32 keeps 8-byte GOT slots although its pointers have 4 bytes.
    t->got_slot_size = 8;
    t->tls_get_addr_name = "__tls_get_addr";
    t->plt_pc_relative = 1;
    if (elf64) {
      // A 64-bit RELA record is three 8-byte fields, 24 bytes. The x32 one has three 4-byte
      // fields, 12, and the i386 REL one has no addend, 8. Section sizes grow by this amount for
      // each relocation.
      t->reloc_size = 24;
      t->pointer_reloc_type = 1;   // R_X86_64_64
      t->interp_name = "/lib/ld64.so.1";
    } else {
      t->reloc_size = 12;
      t->pointer_reloc_type = 10;  // R_X86_64_32
      t->interp_name = "/lib/ldx32.so.1";
    }
  } else {
    t->reloc_section_test = elf_i386_is_reloc_section;
    t->reloc_size = 8;
    t->got_slot_size = 4;
    t->pointer_reloc_type = 1;     // R_386_32
    t->interp_name = "/usr/lib/libc.so.1";
    t->tls_get_addr_name = "___tls_get_addr";
  }
  // The size includes the terminating null: "/lib/ld64.so.1" has 14 characters and gives 15.
  t->interp_name_size = static_cast<int32_t>(strlen(t->interp_name) + 1);
  // The property setup gives these again; they serve from the start.
  t->make_r_info = elf64 ? r_info_64 : r_info_32;
  // Must match make_r_info in class. The choice follows the ELF class and not the target kind, so
  // x32 packs its info as i386 does.
  t->get_r_sym = elf64 ? r_sym_64 : r_sym_32;
  t->tls_ld_got = t->elf.got_initial;

  // The null callback leaves ownership of the entries to the objalloc pool created next.
  t->local_ifuncs =
      htab_try_create(1024, _xol_x86_elf_local_htab_hash, _xol_x86_elf_local_htab_eq, nullptr);
  t->local_ifunc_memory = objalloc_create();
  // Either store may have failed while the other succeeded; the free hook copes with both cases.
  if (!t->local_ifuncs || !t->local_ifunc_memory) {
    // The ELF free reaches the table through the output, and frees it.
    t->elf.root.free_hook = elf_x86_link_hash_table_free;
    elf_x86_link_hash_table_free(out);
    return nullptr;
  }
  t->elf.root.free_hook = elf_x86_link_hash_table_free;
  return &t->elf.root;
}

// Reserves the larger x86 private data in place of the generic one, marked with the target kind.
bool _xol_x86_elf_mkobject(xol *d) {
  const elf_backend_table *be = elf_backend(d);
  return xol_elf_allocate_object(d, sizeof(elf_x86_private_data), be->target_kind);
}

/* ------------------------------------------------------------------ */
/* Local indirect functions.                                            */

hashval_t _xol_x86_elf_local_htab_hash(const void *entry) {
  // Local entries have no name, so two generic fields hold their key: output_symbol_index the
  // section id of the input, dynstr_offset the symbol index. The result must equal the hash passed
  // in by _xol_elf_x86_get_local_sym_hash, or entries are lost when the table is rehashed.
  const elf_link_entry *h = static_cast<const elf_link_entry *>(entry);
  return local_hash(static_cast<uint32_t>(h->output_symbol_index),
                    static_cast<uint32_t>(h->dynstr_offset));
}

// Compares both halves of the key at the 32-bit width used for hashing, since different pairs can
// share a hash value.
int _xol_x86_elf_local_htab_eq(const void *a, const void *b) {
  const elf_link_entry *x = static_cast<const elf_link_entry *>(a);
  const elf_link_entry *y = static_cast<const elf_link_entry *>(b);
  return static_cast<uint32_t>(x->dynstr_offset) == static_cast<uint32_t>(y->dynstr_offset) &&
         static_cast<uint32_t>(x->output_symbol_index) ==
             static_cast<uint32_t>(y->output_symbol_index);
}

// Finds the entry standing for a local symbol of one input, making it if create is set. Null means
// "not there" for a plain lookup and out of memory when creating, so a caller has to know which it
// asked for.
elf_link_entry *_xol_elf_x86_get_local_sym_hash(elf_x86_link_hash_table *t, xol *input,
                                                const elf_host_rela *rel, bool create) {
  // The first section's id stands for the whole input, as local symbol indices repeat from one
  // input to the next. An input without sections gets 0.
  uint32_t id = input->first_section ? input->first_section->id : 0;
  uint32_t sym = static_cast<uint32_t>(t->get_r_sym(rel->info));
  // A throwaway key: the comparison reads just the two fields set here.
  elf_x86_link_entry key{};
  key.elf.output_symbol_index = id;
  key.elf.dynstr_offset = sym;
  void **slot = htab_find_slot_with_hash(t->local_ifuncs, &key, local_hash(id, sym),
                                         create ? HT_INSERT : HT_LOOKUP);
  if (!slot)
    return nullptr;
  if (*slot)
    return static_cast<elf_link_entry *>(*slot);
  elf_x86_link_entry *e = static_cast<elf_x86_link_entry *>(
      objalloc_alloc(t->local_ifunc_memory, sizeof(elf_x86_link_entry)));
  if (!e) {
    htab_clear_slot(t->local_ifuncs, slot);
    return nullptr;
  }
  // Pool memory is not cleared, and the named-entry constructor does not run for these, so the
  // "none" markers are set by hand.
  memset(e, 0, sizeof *e);
  e->elf.output_symbol_index = id;
  e->elf.dynstr_offset = sym;
  // -1 means no dynamic symbol; 0 would read as an index.
  e->elf.dynamic_symbol_index = -1;
  e->plt_got_ref = -1;
  e->second_plt_ref = ~uint64_t(0);
  e->tlsdesc_got_offset = ~uint64_t(0);
  *slot = e;
  // The table stores the pointer, not the entry, so this address stays valid when the table grows.
  return &e->elf;
}

/* ------------------------------------------------------------------ */
/* References.                                                          */

bool _xol_x86_elf_link_symbol_references_local(xol_link_context *info, elf_link_entry *h) {
  elf_x86_link_entry *eh = elf_x86_entry(h);
  if (eh->refs_local_cache >= 2)
    return true;
  if (eh->refs_local_cache == 1)
    return false;
  auto local = [eh] {
    eh->refs_local_cache = 2;
    return true;
  };
  if (_xol_elf_symbol_refs_local_p(h, info, false))
    return local();
  elf_x86_link_hash_table *t = x86_link_table(info);
  bool defined;
  // An undefined weak symbol counts as local when no dynamic linker will look it up: it has
  // non-default visibility, the executable has no interpreter section, or dynamic weak symbols are
  // turned off.
  if (h->root.kind == link_hash_weak_undefined) {
    if (elf_entry_visibility(h) != STV_DEFAULT ||
        (xol_link_executable(info) && (!t || !t->interp_sec)) ||
        info->undefined_weak_dynamic_mode == 0)
      return local();
    defined = h->defined_regular;
  } else {
    // A symbol defined by the link itself may lack defined_regular; being defined without a shared
    // library's definition counts as well.
    defined = h->defined_regular ||
              (!h->defined_dynamic && h->root.kind == link_hash_defined);
  }
  // A version script can make a defined symbol local. This is asked last, and just for symbols
  // with a definition in the output.
  if (defined && info->version_script && _xol_elf_link_hide_sym_by_version(info, h))
    return local();
  eh->refs_local_cache = 1;
  return false;
}

/* ------------------------------------------------------------------ */
/* Dynamic-symbol adjustment.                                           */

bool _xol_x86_elf_adjust_dynamic_symbol(xol_link_context *info, elf_link_entry *h) {
  elf_link_hash_table *e = elf_link_table(info);
  elf_x86_link_entry *eh = elf_x86_entry(h);

  if (h->elf_type == STT_GNU_IFUNC) {
    if (h->referenced_regular && _xol_elf_symbol_refs_local_p(h, info, true)) {
      // Calls go through the PLT; pointers keep their dynamic relocations.
      uint64_t pc_total = 0, total = 0;
      // Removes the PC-relative part of each record and unlinks records left empty. pp points at
      // the link itself, so the head needs no special case. With records of count 5, pc_count 2
      // and count 2, pc_count 2, the first stays with 3, the second goes, and pc_total is 4.
      for (dyn_relocs **pp = &h->dyn_reloc_list; *pp;) {
        dyn_relocs *p = *pp;
        pc_total += p->pc_count;
        p->count -= p->pc_count;
        p->pc_count = 0;
        total += p->count;
        if (p->count == 0)
          *pp = p->next;
        else
          pp = &p->next;
      }
      if (pc_total || total) {
        h->non_got_reference = 1;
        if (pc_total) {
          h->needs_plt_entry = 1;
          // The PC-relative uses just dropped now need the PLT, so they add one reference; a count
          // of 0 or -1 becomes 1.
          h->plt_slot = h->plt_slot <= 0 ? 1 : h->plt_slot + 1;
        }
        return true;
      }
    }
    // No PLT reference is left, so no entry is made.
    if (h->plt_slot <= 0) {
      h->plt_slot = -1;
      h->needs_plt_entry = 0;
    }
    return true;
  }

  if (h->elf_type == STT_FUNC || h->needs_plt_entry) {
    // No call goes through the PLT if nothing counted one, if the symbol binds locally, or if it
    // is a weak undefined one that non-default visibility keeps from being found elsewhere.
    if (h->plt_slot <= 0 || _xol_elf_symbol_refs_local_p(h, info, true) ||
        (elf_entry_visibility(h) != STV_DEFAULT && h->root.kind == link_hash_weak_undefined)) {
      h->plt_slot = -1;
      h->needs_plt_entry = 0;
    }
    return true;
  }

  // Data has no PLT entry, whatever was counted for it.
  h->plt_slot = -1;

  // A weak alias takes its definition's place.
  if (h->weak_alias_flag) {
    // Aliases are chained; the walk ends at the first entry not marked as an alias. The test
    // against h stops it if the chain leads back to the start.
    elf_link_entry *def = h->alias_or_hash.alias;
    while (def && def->weak_alias_flag && def->alias_or_hash.alias && def != h)
      def = def->alias_or_hash.alias;
    if (!def || def->root.kind != link_hash_defined) {
      xol_assert(__FILE__, __LINE__);
    } else {
      // The definition was adjusted through another of its aliases before
      // this one's references reached it: they reach it now, and it is
      // adjusted again (it took no copy yet).
      if (h->non_got_reference && !def->non_got_reference && !def->defined_regular &&
          !def->needs_copy_reloc && xol_link_executable(info)) {
        _xol_elf_link_hash_copy_indirect(info, def, h);
        if (!_xol_x86_elf_adjust_dynamic_symbol(info, def))
          return false;
      }
      // Read after the possible second adjustment, so the alias takes the place the definition has
      // now.
      h->root.u.def.section = def->root.u.def.section;
      h->root.u.def.value = def->root.u.def.value;
      h->non_got_reference = def->non_got_reference;
      eh->wants_copy = def->needs_copy_reloc;
      // Another name of the copy: written as defined there, with its
      // library's version, and without a copy relocation of its own.
      if (def->needs_copy_reloc) {
        h->needs_copy_reloc = 1;
        eh->copy_alias = 1;
      }
    }
    return true;
  }

  // Copy relocations belong to executables; other outputs keep their dynamic relocations.
  if (!xol_link_executable(info))
    return true;
  // A symbol reached just through the GOT needs no copy, because the dynamic linker fills the slot
  // with its real address.
  if (!h->non_got_reference && !eh->gotoff_referenced)
    return true;
  // No copy is made when the link forbids it, or when the symbol is protected data from a library
  // marked as not allowing one: that library would go on using its own instance, and the two would
  // differ.
  if (info->no_copy_relocs ||
      (eh->regular_protected && elf_entry_is_defined(h) && h->root.u.def.section &&
       h->root.u.def.section->owner && elf_is_dynamic_input(h->root.u.def.section->owner) &&
       elf_private(h->root.u.def.section->owner)->has_no_copy_on_protected &&
       !(h->root.u.def.section->flags & SF_CODE))) {
    h->non_got_reference = 0;
    return true;
  }
  elf_x86_link_hash_table *t = x86_link_table(info);
  if (!t)
    return false;
  // If no dynamic relocation falls in a read-only section, the relocations can stay and the copy
  // is avoided. On i386 a GOT-relative reference rules this out, as it needs the data at a fixed
  // distance from the GOT.
  if (x86_is_x86_64_kind(t) || (!eh->gotoff_referenced && e->os_flavour != I386_OS_VXWORKS)) {
    if (!x86_link::readonly_dynrelocs(h)) {
      h->non_got_reference = 0;
      return true;
    }
  }

  // A copy relocation: the symbol's data moves into the output.
  asection *def_sec = elf_entry_is_defined(h) ? h->root.u.def.section : nullptr;
  asection *space, *rel;
  // Data that was read-only in its library goes to the section that becomes read-only after
  // relocation, and its copy relocation to the matching section.
  if (def_sec && (def_sec->flags & SF_READONLY)) {
    space = e->dynrelro_section;
    rel = e->reldynrelro_section;
  } else {
    space = e->dynbss_section;
    rel = e->relbss_section;
  }
  if (!space)
    return false;
  // Room for one copy relocation, 24 bytes in 64-bit output. A symbol of size 0, or one whose
  // section is not loaded, has nothing to copy, but is still given a place below.
  if (def_sec && (def_sec->flags & SF_ALLOC) && h->symbol_size != 0 && rel) {
    rel->size += t->reloc_size;
    h->needs_copy_reloc = 1;
  }
  return _xol_elf_adjust_dynamic_copy(info, h, space);
}

void _xol_x86_elf_copy_indirect_symbol(xol_link_context *info, elf_link_entry *dir,
                                       elf_link_entry *ind) {
  elf_x86_link_entry *edir = elf_x86_entry(dir), *eind = elf_x86_entry(ind);
  // The GOT kind moves over if dir has no GOT use of its own; otherwise dir's kind stands. This
  // reads dir's count before the generic copy runs.
  if (ind->root.kind == link_hash_indirect && dir->got_slot <= 0) {
    edir->got_kind = eind->got_kind;
    eind->got_kind = GOTK_NONE;
  }
  edir->gotoff_referenced |= eind->gotoff_referenced;
  edir->zero_weak_state |= eind->zero_weak_state;
  if (ind->root.kind != link_hash_indirect && dir->dynamic_fixed) {
    // A weak alias while its definition is adjusted: only the reference
    // marks move.
    if (dir->version_state != VERSION_HIDDEN)
      dir->referenced_dynamic |= ind->referenced_dynamic;
    // non_got_reference is not carried over here, since the adjustment may have cleared it on
    // purpose. Where it must move, _xol_x86_elf_adjust_dynamic_symbol calls the generic copy
    // directly.
    dir->referenced_regular |= ind->referenced_regular;
    dir->referenced_regular_strong |= ind->referenced_regular_strong;
    dir->needs_plt_entry |= ind->needs_plt_entry;
    dir->address_equality_needed |= ind->address_equality_needed;
    return;
  }
  _xol_elf_link_hash_copy_indirect(info, dir, ind);
}

void _xol_x86_elf_hide_symbol(xol_link_context *info, elf_link_entry *h, bool force_local) {
  // A PIE without interpreter calls an undefined weak function at 0.
  if (h->root.kind == link_hash_weak_undefined && xol_link_pic(info) &&
      xol_link_executable(info) && info->no_interpreter &&
      (h->plt_slot > 0 || elf_x86_entry(h)->plt_got_ref > 0))
    return;
  _xol_elf_link_hash_hide_symbol(info, h, force_local);
}

// Takes an undefined weak symbol that resolves to zero out of the dynamic symbols, as nothing will
// look it up at run time. The reference to its name is dropped too, so the string table need not
// keep it.
bool _xol_x86_elf_fixup_symbol(xol_link_context *info, elf_link_entry *h) {
  if (h->dynamic_symbol_index != -1 && h->root.kind == link_hash_weak_undefined &&
      x86_link::resolves_to_zero(info, h)) {
    elf_link_hash_table *t = elf_link_table(info);
    h->dynamic_symbol_index = -1;
    if (t->dynstr_builder && h->dynstr_offset)
      _xol_elf_strtab_delref(t->dynstr_builder, h->dynstr_offset);
  }
  return true;
}

// False keeps a symbol out of the dynamic hash table. One that is merely called through the PLT is
// not defined here, so lookups must not find it; if its address is compared, the PLT entry acts as
// the definition and it stays.
bool _xol_x86_elf_hash_symbol(elf_link_entry *h) {
  if (h->plt_slot != -1 && !h->defined_regular && !h->address_equality_needed)
    return false;
  return _xol_elf_hash_symbol(h);
}

void _xol_x86_elf_merge_symbol_attribute(elf_link_entry *h, elf_host_sym *sym, bool definition,
                                         bool) {
  // References leave the mark alone; each definition overwrites it, so the last one seen decides.
  // The copy relocation decision reads it.
  if (definition)
    elf_x86_entry(h)->regular_protected = ELF_ST_VISIBILITY(sym->other) == STV_PROTECTED;
}

// Rewrites the dynamic symbol of an indirect function whose address is taken in a non-PIC
// executable. Outside that case sym is left as it was.
void _xol_x86_elf_link_fixup_ifunc_symbol(xol_link_context *info, elf_x86_link_hash_table *t,
                                          elf_link_entry *h, elf_host_sym *sym) {
  if (!sym || !xol_link_executable(info) || xol_link_pic(info) || !h->defined_regular ||
      h->dynamic_symbol_index == -1 || h->plt_slot == -1 || h->elf_type != STT_GNU_IFUNC ||
      !h->address_equality_needed)
    return;
  // The function's address is its PLT entry everywhere.
  asection *plt = t->second_plt_sec ? t->second_plt_sec : t->elf.plt_section;
  // The second PLT, when present, is the one that code calls, so the offset must be the one into
  // that section.
  uint64_t offset =
      t->second_plt_sec ? elf_x86_entry(h)->second_plt_ref : static_cast<uint64_t>(h->plt_slot);
  if (!plt || !plt->out_section)
    return;
  // As a plain function the symbol gives other modules the PLT address itself; left as
  // STT_GNU_IFUNC, it would have them call that address as a resolver.
  sym->size = 0;
  sym->info = ELF_ST_INFO(ELF_ST_BIND(sym->info), STT_FUNC);
  sym->shndx = _xol_elf_section_from_xol_section(info->output_file, plt->out_section);
  // For example, an output section at 0x401000, a PLT placed 0x20 into it and an entry at 0x10
  // give 0x401030.
  sym->value = plt->out_section->vma + plt->out_offset + offset;
}

/* ------------------------------------------------------------------ */
/* Garbage collection and absolute symbols.                             */

asection *_xol_x86_elf_gc_mark_hook(asection *sec, xol_link_context *info, elf_host_rela *rel,
                                    elf_link_entry *h, elf_host_sym *sym) {
  // Types 250 and 251 are the GNU vtable relocations on both targets. They describe class tables
  // and are no use of the symbol, so they keep no section alive.
  unsigned type = static_cast<unsigned>(rel->info & 0xff);
  if (h && (type == 250 || type == 251))
    return nullptr;
  return _xol_elf_gc_mark_hook(sec, info, rel, h, sym);
}

// Checks a relocation against an absolute symbol in position-independent output. Such a value does
// not move with the load address: a plain use is accepted and needs no dynamic relocation, other
// uses are an error. Everything else returns true with no_dynreloc false.
bool _xol_elf_x86_valid_reloc_p(asection *sec, xol_link_context *info,
                                elf_x86_link_hash_table *t, const elf_host_rela *rel,
                                elf_link_entry *h, elf_host_sym *sym,
                                elf_host_shdr *symtab_hdr, bool *no_dynreloc) {
  *no_dynreloc = false;
  if (!xol_link_pic(info))
    return true;
  if (h) {
    // A global symbol matters here if it is absolute and also binds locally; otherwise another
    // module's definition may replace it.
    if (!(_xol_elf_symbol_refs_local_p(h, info, false) && x86_absolute_definition(h)))
      return true;
  } else if (!sym || sym->shndx != SHN_HOST_ABS) {
    return true;
  }
  bool x86_64 = x86_is_x86_64_kind(t);
  // Bit 0x80 of an x86-64 type is a mark and not part of the number: 0xaa is compared as 42.
  unsigned type = static_cast<unsigned>(rel->info & 0xff);
  if (x86_64)
    type &= ~0x80u;
  // Direct values of 8 to 64 bits and, on x86-64, the loads through the GOT (9, 41 and 42). None
  // of them stores a distance from the code to the absolute value.
  static const unsigned x86_64_ok[] = {1, 10, 11, 12, 14, 9, 41, 42};
  static const unsigned i386_ok[] = {1, 20, 22};
  const unsigned *ok = x86_64 ? x86_64_ok : i386_ok;
  size_t n = x86_64 ? sizeof x86_64_ok / sizeof *ok : sizeof i386_ok / sizeof *ok;
  for (size_t i = 0; i < n; i++)
    if (ok[i] == type) {
      *no_dynreloc = true;
      return true;
    }
  // Any other use of an absolute value would need the load address.
  xol *input = sec->owner;
  // The howto lookup needs the type without its mark; working on a copy leaves the caller's
  // relocation as it was.
  elf_host_rela copy = *rel;
  if (x86_64)
    copy.info = t->make_r_info(t->get_r_sym(rel->info), type);
  xol_reloc_entry r{};
  const elf_backend_table *be = elf_backend(input);
  // Targets with REL records may supply just the second hook.
  elf_info_to_howto_fn to_howto = be->info_to_howto ? be->info_to_howto : be->info_to_howto_rel;
  if (!to_howto || !to_howto(input, &r, &copy) || !r.howto)
    XOL_FAIL();
  const char *name = h ? elf_entry_name(h) : xol_elf_sym_name(input, symtab_hdr, sym, nullptr);
  if (info->callback_table && info->callback_table->einfo)
    info->callback_table->einfo(_("%F%P: %pB: relocation %s against absolute symbol `%s' in "
                                  "section `%pA' is disallowed\n"),
                                input, r.howto->name, name, sec);
  // Set even after the message, so the caller still sees a failure if the callback is absent or
  // returns.
  xol_set_error(xol_error_bad_value);
  return false;
}

/* ------------------------------------------------------------------ */
/* TLS bases.                                                           */

void _xol_x86_elf_set_tls_module_base(xol_link_context *info) {
  if (!xol_link_executable(info))
    return;
  elf_x86_link_hash_table *t = x86_link_table(info);
  if (!t || !t->tls_module_base_entry)
    return;
  // The x86 thread pointer lies at the end of the executable's TLS block, so a base placed at the
  // segment's size is at offset 0 from it.
  t->tls_module_base_entry->root.u.def.value = t->elf.tls_segment_size;
}

// Module-relative TLS offsets count from this address; 0 when the output has no TLS section.
xol_vma _xol_x86_elf_dtpoff_base(xol_link_context *info) {
  elf_link_hash_table *t = elf_link_table(info);
  return t->tls_section ? t->tls_section->vma : 0;
}

}  // extern "C"
