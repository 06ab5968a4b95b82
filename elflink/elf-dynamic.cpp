// Dynamic sections of an ELF link: making the linker's sections in the
// dynamic owner (.interp, the version sections, .dynsym, .dynstr, .dynamic
// and the hash sections; the GOT, PLT and copy sections; the dynamic
// relocation section of an input section), appending .dynamic entries, the
// standard entries of the PLT and the dynamic relocations, and removing the
// relocation and PLT sections that stayed empty.
#include <cstdlib>
#include <cstring>

#include "elflink/elf-link-private.h"

using namespace elflink;

namespace {

constexpr uint64_t DT_TLSDESC_PLT = 0x6ffffef6, DT_TLSDESC_GOT = 0x6ffffef7;

uint32_t dynamic_flags(const elf_backend_table *be) { return be->dynamic_section_flags; }
// Adds SF_READONLY to the back end's flags. It serves the sections that the link finishes before
// run time, while .got, .got.plt and .dynamic are made with dynamic_flags and so follow the back
// end's flags alone.
uint32_t readonly_dynamic_flags(const elf_backend_table *be) {
  return be->dynamic_section_flags | SF_READONLY;
}

// A new section NAME of D, even when D already has one of that name.
asection *make_section(xol *d, const char *name, uint32_t flags, unsigned align_power) {
  // The alignment is a power of two: 0 means byte alignment and 3 means 8 bytes. A null result is
  // passed on, and callers must test it before storing it in the link table.
  asection *s = xol_make_section_anyway_with_flags(d, name, flags);
  if (s)
    s->align_power = align_power;
  return s;
}

unsigned file_align(const elf_backend_table *be) {
  return be->class_size_info->file_align_log2;
}

// The sections of .got: .rel(a).got, .got and with .got.plt, the GOT header
// in the last one made and _GLOBAL_OFFSET_TABLE_ at its start.
bool make_got_sections(xol *d, xol_link_context *info) {
  elf_link_hash_table *t = elf_link_table(info);
  const elf_backend_table *be = elf_backend(d);
  bool rela = elf_backend_flag(be, EBF_RELA_PLT_AND_COPIES);
  unsigned align = file_align(be);
  asection *s = make_section(d, rela ? ".rela.got" : ".rel.got", readonly_dynamic_flags(be),
                             align);
  if (!s)
    return false;
  t->relgot_section = s;
  s = make_section(d, ".got", dynamic_flags(be), align);
  if (!s)
    return false;
  t->got_section = s;
  // From here s is .got.plt if the back end uses one and .got otherwise. The reserved header bytes
  // and the GOT symbol below both go to whichever section s names, so this step has to come before
  // them.
  if (elf_backend_flag(be, EBF_USES_GOT_PLT)) {
    s = make_section(d, ".got.plt", dynamic_flags(be), align);
    if (!s)
      return false;
    t->gotplt_section = s;
  }
  // The GOT header.
  s->size += be->got_reserved_bytes;
  if (elf_backend_flag(be, EBF_DEFINE_GOT_SYMBOL)) {
    elf_link_entry *h = _xol_elf_define_linkage_sym(d, info, s, "_GLOBAL_OFFSET_TABLE_");
    if (!h)
      return false;
    t->got_symbol = h;
  }
  return true;
}

// The dynamic relocation section cached for SEC; without one null, with
// the name it would have in *NAME (null when there is none) and SEC's link
// data in *LP.
asection *cached_reloc_section(xol *d, asection *sec, bool rela, elf_section_link_data **lp,
                               const char **name) {
  *name = nullptr;
  *lp = _xol_elf_section_link_part(sec);
  // Without link data there is nowhere to cache a section, so the section, *LP and *NAME are all
  // null. Callers rely on this: a non-null name implies that *LP may be dereferenced.
  if (!*lp)
    return nullptr;
  if ((*lp)->dynamic_reloc_section)
    return (*lp)->dynamic_reloc_section;
  *name = get_dynamic_reloc_section_name(d, sec->name, rela);
  return nullptr;
}

// The tags that describe the PLT's relocations, dropped from .dynamic once the empty PLT is
// stripped. DT_PLTGOT is not among them and stays.
bool is_plt_tag(uint64_t tag) {
  return tag == DT_PLTRELSZ || tag == DT_PLTREL || tag == DT_JMPREL;
}

// SEC's dynamic relocation section, found or made in DYNOBJ.
[[gnu::noinline]] asection *make_reloc_section(asection *sec, xol *dynobj,
                                               unsigned int align_power, xol *d, bool rela);

}  // namespace

namespace elflink {

// Starts from the back end's dynamic flags. An unloaded PLT loses SF_LOAD, SF_HAS_CONTENTS and
// SF_CODE but keeps SF_ALLOC if the back end set it; a loaded one gains SF_ALLOC, SF_LOAD and
// SF_CODE. Read-only is decided separately and can apply to both kinds.
uint32_t plt_section_flags(const elf_backend_table *be) {
  uint32_t f = be->dynamic_section_flags;
  if (elf_backend_flag(be, EBF_PLT_UNLOADED))
    f &= ~(SF_LOAD | SF_HAS_CONTENTS | SF_CODE);
  else
    f |= SF_ALLOC | SF_LOAD | SF_CODE;
  if (elf_backend_flag(be, EBF_PLT_READ_ONLY))
    f |= SF_READONLY;
  return f;
}

// Answers null both when no dynamic owner has been chosen yet and when the owner has no such
// linker section, so callers need only one test.
asection *dynamic_owner_section(xol_link_context *info, const char *name) {
  elf_link_hash_table *t = elf_link_table(info);
  return t->dynamic_owner ? xol_get_linker_section(t->dynamic_owner, name) : nullptr;
}

// Makes the string table on first use, so callers need no set-up call. A null NAME is added as the
// empty string. If the table can't be made the result is (size_t)-1, which must not be taken for
// an index.
size_t dynstr_add(xol_link_context *info, const char *name) {
  elf_link_hash_table *t = elf_link_table(info);
  if (!t->dynstr_builder) {
    t->dynstr_builder = _xol_elf_strtab_init();
    if (!t->dynstr_builder)
      return static_cast<size_t>(-1);
  }
  return _xol_elf_strtab_add(t->dynstr_builder, name ? name : "", true);
}

}  // namespace elflink

extern "C" {

// Makes the sections once per link: later calls return true at the flag test. The string table
// step runs first, and the sections then go into the table's dynamic owner, which need not be D.
bool _xol_elf_link_create_dynamic_sections(xol *d, xol_link_context *info) {
  if (!is_elf_link_table(info->link_table))
    return false;
  elf_link_hash_table *t = elf_link_table(info);
  if (t->dynamic_sections_made)
    return true;
  if (!_xol_elf_link_create_dynstrtab(d, info))
    return false;
  xol *owner = t->dynamic_owner;
  const elf_backend_table *be = elf_backend(owner);
  uint32_t ro = readonly_dynamic_flags(be);
  unsigned align = file_align(be);
  // Only an executable names a program interpreter, and no_interpreter turns that off too. The
  // section holds a string, hence byte alignment.
  if (xol_link_executable(info) && !info->no_interpreter &&
      !make_section(owner, ".interp", ro, 0))
    return false;
  // .gnu.version is an array of 16-bit values, so its alignment power is 1 (2 bytes), while the
  // two sections of version records take the file alignment.
  if (!make_section(owner, ".gnu.version_d", ro, align) ||
      !make_section(owner, ".gnu.version", ro, 1) ||
      !make_section(owner, ".gnu.version_r", ro, align))
    return false;
  asection *s = make_section(owner, ".dynsym", ro, align);
  if (!s)
    return false;
  t->dynsym_section = s;
  if (!make_section(owner, ".dynstr", ro, 0))
    return false;
  s = make_section(owner, ".dynamic", dynamic_flags(be), align);
  if (!s)
    return false;
  private_of(t)->dynamic = s;
  elf_link_entry *h = _xol_elf_define_linkage_sym(owner, info, s, "_DYNAMIC");
  if (!h)
    return false;
  t->dynamic_symbol = h;
  if (info->emit_sysv_hash) {
    s = make_section(owner, ".hash", ro, align);
    if (!s)
      return false;
    elf_section_private(s)->header.entsize = be->class_size_info->hash_entry_size;
  }
  // A back end with hashed_symbol_note set gets no .gnu.hash here, even when the link asks for
  // one.
  if (info->emit_gnu_hash_section && !be->hashed_symbol_note) {
    s = make_section(owner, ".gnu.hash", ro, align);
    if (!s)
      return false;
    // On 64-bit targets the table mixes 64-bit Bloom filter words with 32-bit buckets and chains,
    // so no single entry size fits and it is 0. On 32-bit targets every word is 4 bytes.
    elf_section_private(s)->header.entsize = be->class_size_info->arch_bits == 64 ? 0 : 4;
  }
  // The back end's hook makes the target's own sections. It is required: a back end without one
  // fails the call.
  if (!be->create_dynamic_sections || !be->create_dynamic_sections(owner, info))
    return false;
  // Set only after every step has succeeded. _xol_elf_add_dynamic_tags adds nothing while this
  // flag is clear.
  t->dynamic_sections_made = 1;
  private_of(t)->dynamic_link = true;
  return true;
}

// The GOT may be wanted before the other dynamic sections, so this can be called on its own; an
// existing GOT is kept and its header is not counted twice.
bool _xol_elf_create_got_section(xol *d, xol_link_context *info) {
  if (elf_link_table(info)->got_section)
    return true;
  return make_got_sections(d, info);
}

bool _xol_elf_create_dynamic_sections(xol *d, xol_link_context *info) {
  elf_link_hash_table *t = elf_link_table(info);
  const elf_backend_table *be = elf_backend(d);
  bool rela = elf_backend_flag(be, EBF_RELA_PLT_AND_COPIES);
  uint32_t ro = readonly_dynamic_flags(be);
  unsigned align = file_align(be);
  asection *s = make_section(d, ".plt", plt_section_flags(be), elf_backend_plt_align_log2(be));
  if (!s)
    return false;
  t->plt_section = s;
  if (elf_backend_flag(be, EBF_DEFINE_PLT_SYMBOL)) {
    elf_link_entry *h = _xol_elf_define_linkage_sym(d, info, s, "_PROCEDURE_LINKAGE_TABLE_");
    if (!h)
      return false;
    t->plt_symbol = h;
  }
  s = make_section(d, rela ? ".rela.plt" : ".rel.plt", ro, align);
  if (!s)
    return false;
  t->relplt_section = s;
  // Reuses a GOT that was made earlier in the link.
  if (!_xol_elf_create_got_section(d, info))
    return false;
  if (elf_backend_flag(be, EBF_USES_DYNBSS)) {
    // Space for variables copied into the output. It has neither SF_LOAD nor SF_HAS_CONTENTS, so
    // it takes memory but no file contents. The .data.rel.ro section made below is the counterpart
    // for copies of read-only data.
    s = make_section(d, ".dynbss", SF_ALLOC | SF_LINKER_CREATED, 0);
    if (!s)
      return false;
    t->dynbss_section = s;
    if (elf_backend_flag(be, EBF_USES_DYNRELRO)) {
      s = make_section(d, ".data.rel.ro", dynamic_flags(be), 0);
      if (!s)
        return false;
      t->dynrelro_section = s;
    }
    // Copy relocations only in executables.
    if (xol_link_executable(info)) {
      s = make_section(d, rela ? ".rela.bss" : ".rel.bss", ro, align);
      if (!s)
        return false;
      t->relbss_section = s;
      if (elf_backend_flag(be, EBF_USES_DYNRELRO)) {
        s = make_section(d, rela ? ".rela.data.rel.ro" : ".rel.data.rel.ro", ro, align);
        if (!s)
          return false;
        t->reldynrelro_section = s;
      }
    }
  }
  return true;
}

// Appends one entry to .dynamic. The section must exist already, so the dynamic sections have to
// be created before the first call.
bool _xol_elf_add_dynamic_entry(xol_link_context *info, uint64_t tag, uint64_t value) {
  if (!is_elf_link_table(info->link_table))
    return false;
  elf_link_hash_table *t = elf_link_table(info);
  if (tag == DT_RELA || tag == DT_REL)
    t->has_dynamic_relocs = 1;
  asection *s = dynamic_owner_section(info, ".dynamic");
  if (!s) {
    xol_assert("elflink", 3495);
    return false;
  }
  elf_link_private *p = private_of(t);
  const elf_class_size_info *si = elf_class_sizes(t->dynamic_owner);
  // The contents are the link's own heap block; a section given other
  // contents since is not grown through them.
  if (s->contents && s->contents != p->dynamic_contents) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  uint64_t size = s->size + si->dyn_entry_size;
  // For the first entry the old pointer is null and realloc acts as malloc. On failure the old
  // block is still valid and still held by both pointers, so the entries written so far survive.
  unsigned char *c = static_cast<unsigned char *>(realloc(p->dynamic_contents, size));
  if (!c) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  // The two pointers must change together, or the ownership test above would reject the next
  // entry.
  p->dynamic_contents = c;
  s->contents = c;
  elf_host_dyn dyn{tag, value};
  // The old size is the offset of the new entry, so the size is updated only afterwards. With
  // 16-byte entries and two present, the size is 32: the block grows to 48 and the third entry is
  // written at 32.
  si->swap_dyn_out(t->dynamic_owner, &dyn, c + s->size);
  s->size = size;
  return true;
}

// Adds the standard tags whose need is known by now. Only DT_PLTREL and the relocation entry sizes
// get their real value here; the others are added as 0 to reserve their place.
bool _xol_elf_add_dynamic_tags(xol *out, xol_link_context *info, bool need_dynrelocs) {
  elf_link_hash_table *t = elf_link_table(info);
  // A back end that sized every entry just now knows the one entry the
  // DT_TEXTREL walk would stop at; that answer holds for this call only.
  elf_link_private *pv = t->priv;
  bool known = pv && pv->textrel_entry_known;
  // Cleared ahead of every return below, so that a later call can't use a stale answer.
  if (known)
    pv->textrel_entry_known = false;
  if (!t->dynamic_sections_made)
    return true;
  const elf_backend_table *be = elf_backend(out);
  bool rela = elf_backend_flag(be, EBF_RELA_PLT_AND_COPIES);
  auto add = [&](uint64_t tag, uint64_t value) {
    return _xol_elf_add_dynamic_entry(info, tag, value);
  };
  // The run-time loader stores the address of its debugging data in this entry, where debuggers
  // look for it.
  if (xol_link_executable(info) && !add(DT_DEBUG, 0))
    return false;
  if ((t->pltgot_tag_required || (t->plt_section && t->plt_section->size != 0)) &&
      !add(DT_PLTGOT, 0))
    return false;
  // The three tags go together: size, entry kind and address of the PLT relocations.
  // jmprel_tags_required asks for them even when the relocation section is missing or empty.
  if ((t->jmprel_tags_required || (t->relplt_section && t->relplt_section->size != 0)) &&
      (!add(DT_PLTRELSZ, 0) || !add(DT_PLTREL, rela ? DT_RELA : DT_REL) || !add(DT_JMPREL, 0)))
    return false;
  if (t->tlsdesc_plt_offset && (!add(DT_TLSDESC_PLT, 0) || !add(DT_TLSDESC_GOT, 0)))
    return false;
  if (!need_dynrelocs)
    return true;
  const elf_class_size_info *si = elf_class_sizes(out);
  if (rela ? !add(DT_RELA, 0) || !add(DT_RELASZ, 0) || !add(DT_RELAENT, si->rela_entry_size)
           : !add(DT_REL, 0) || !add(DT_RELSZ, 0) || !add(DT_RELENT, si->rel_entry_size))
    return false;
  constexpr uint64_t DF_TEXTREL = 0x4;
  // If the flag is set already there is nothing left to find, and the symbols are not walked.
  if (!(info->dt_flags_value & DF_TEXTREL)) {
    // Without a known answer every symbol in the table is offered to _xol_elf_maybe_set_textrel.
    // With one, only the recorded entry is, and a null entry means that no symbol needs the check.
    if (!known)
      xol_link_hash_traverse(
          &t->root,
          [](xol_link_entry *e, void *data) {
            return _xol_elf_maybe_set_textrel(reinterpret_cast<elf_link_entry *>(e), data);
          },
          info);
    else if (pv->textrel_entry)
      _xol_elf_maybe_set_textrel(pv->textrel_entry, info);
  }
  // Tested again because the check of the symbols may have set it. The warning needs a callback to
  // print it and does not stop the link.
  if (info->dt_flags_value & DF_TEXTREL) {
    if (t->has_ifunc_resolvers && info->callback_table && info->callback_table->einfo)
      info->callback_table->einfo(
          _("%P: warning: GNU indirect functions with DT_TEXTREL may result in a segfault at "
            "runtime; recompile with %s\n"),
          xol_link_shared(info) ? "-fPIC" : "-fPIE");
    if (!add(DT_TEXTREL, 0))
      return false;
  }
  return true;
}

bool _xol_elf_strip_zero_sized_dynamic_sections(xol_link_context *info) {
  if (xol_link_relocatable(info))
    return true;
  if (!is_elf_link_table(info->link_table))
    return false;
  elf_link_hash_table *t = elf_link_table(info);
  if (!t->dynamic_owner)
    return true;
  asection *dyn = xol_get_linker_section(t->dynamic_owner, ".dynamic");
  if (!dyn)
    return true;
  xol *out = info->output_file;
  bool stripped = false, plt_stripped = false;
  for (asection *o = out->first_section, *next; o; o = next) {
    // Read before the body runs, because unlinking clears o->next.
    next = o->next;
    if (o->size != 0)
      continue;
    asection *mapped = nullptr;
    if (strcmp(o->name, ".rela.dyn") == 0 || strcmp(o->name, ".rel.dyn") == 0) {
      // mapped is the section whose out_section gets redirected. For .rela.dyn and .rel.dyn that
      // is the output section itself; for the PLT and its relocations it is the linker's input
      // section placed there.
      mapped = o;
    } else if (t->plt_section && o == t->plt_section->out_section) {
      mapped = t->plt_section;
      plt_stripped = true;
    } else if (t->relplt_section && o == t->relplt_section->out_section) {
      mapped = t->relplt_section;
    } else {
      continue;
    }
    (o->prev ? o->prev->next : out->first_section) = o->next;
    (o->next ? o->next->prev : out->last_section) = o->prev;
    o->prev = o->next = nullptr;
    out->section_count--;
    o->flags |= SF_EXCLUDE;
    // Points at the absolute section so that nothing still refers to an output section no longer
    // in the list.
    mapped->out_section = xol_abs_section_ptr;
    stripped = true;
  }
  if (plt_stripped && dyn->contents) {
    const elf_class_size_info *si = elf_class_sizes(t->dynamic_owner);
    uint64_t end = dyn->size / si->dyn_entry_size;
    unsigned char *c = dyn->contents;
    // Later entries move up over a removed one; the section keeps its size,
    // so the last entry repeats once at the end per removal.
    for (uint64_t i = 0; i < end;) {
      elf_host_dyn d;
      si->swap_dyn_in(t->dynamic_owner, c + i * si->dyn_entry_size, &d);
      if (!is_plt_tag(d.tag)) {
        i++;
        continue;
      }
      // i stays put, since the next entry has just moved into this slot. With NEEDED, PLTRELSZ,
      // PLTREL, JMPREL, NULL and i at 1, the moves take 3, 2 and 1 entries and end falls from 5 to
      // 2, leaving NEEDED followed by four NULL entries.
      memmove(c + i * si->dyn_entry_size, c + (i + 1) * si->dyn_entry_size,
              (end - i - 1) * si->dyn_entry_size);
      end--;
    }
  }
  if (!stripped)
    return true;
  elf_output_data *od = elf_private(out)->output_part;
  // The existing map was built while the removed sections were still listed, so it is dropped
  // before the sections are mapped again.
  if (od)
    od->segment_map = nullptr;
  return _xol_elf_map_sections_to_segments(out, info);
}

// Only looks up: it answers null when no section exists, where _xol_elf_make_dynamic_reloc_section
// would make one. A section found by name is cached in SEC's link data, so the next call skips
// building the name.
asection *_xol_elf_get_dynamic_reloc_section(xol *d, asection *sec, bool rela) {
  elf_section_link_data *lp;
  const char *name;
  if (asection *s = cached_reloc_section(d, sec, rela, &lp, &name))
    return s;
  asection *s = name ? xol_get_linker_section(d, name) : nullptr;
  if (s)
    lp->dynamic_reloc_section = s;
  return s;
}

// The section is made in DYNOBJ, while D supplies the memory for its name. ALIGN_POWER matters
// only when a section is newly made; one found or cached keeps its alignment.
asection *_xol_elf_make_dynamic_reloc_section(asection *sec, xol *dynobj,
                                              unsigned int align_power, xol *d, bool rela) {
  // Called for each dynamic relocation: the section made for SEC before is
  // answered without a call.
  const elf_private_section_data *esd = elf_section_private(sec);
  if (esd && esd->link_part && esd->link_part->dynamic_reloc_section) [[likely]]
    return esd->link_part->dynamic_reloc_section;
  return make_reloc_section(sec, dynobj, align_power, d, rela);
}

}  // extern "C"

namespace {

asection *make_reloc_section(asection *sec, xol *dynobj, unsigned int align_power, xol *d,
                             bool rela) {
  elf_section_link_data *lp;
  const char *name;
  // Repeats the cache test of the caller, but is needed for lp and name, which it fills in for the
  // steps below.
  if (asection *s = cached_reloc_section(d, sec, rela, &lp, &name))
    return s;
  if (!name)
    return nullptr;
  // The name is hashed once: most are new, and the lookup's hash serves
  // the section's creation.
  size_t len;
  uint64_t hash = xol_hash_hash(name, &len);
  asection *s = nullptr;
  // A plain probe that creates nothing. A name in the table may still yield no linker section, in
  // which case s stays null and a new section is made.
  if (_xol_hash_lookup_hashed(&dynobj->section_table, name, hash, len, false, false))
    s = xol_get_linker_section(dynobj, name);
  if (!s) {
    uint32_t flags = SF_HAS_CONTENTS | SF_IN_MEMORY | SF_LINKER_CREATED | SF_READONLY;
    // Relocations for a section that is loaded must be loaded too, so that the dynamic linker can
    // read them; those for an unallocated section stay out of memory.
    if (sec->flags & SF_ALLOC)
      flags |= SF_ALLOC | SF_LOAD;
    _xol_section_name_hash_hint(name, hash);
    s = xol_make_section_anyway_with_flags(dynobj, name, flags);
    // The hint belongs to this one name and is withdrawn at once, whether or not the section was
    // made, so that it can't reach a later creation.
    _xol_section_name_hash_hint(nullptr, 0);
    if (s) {
      elf_section_private(s)->header.type = rela ? SHT_RELA : SHT_REL;
      s->align_power = align_power;
    }
  }
  // Caches found and new sections alike. After a failure this stores null, which the cache test
  // treats as absent, so the next call tries again.
  lp->dynamic_reloc_section = s;
  return s;
}

}  // namespace

extern "C" {

// Joins prefix and name in D's memory, so callers do not free the result. For ".text" with rela
// set, n is 5 and m is 5, and 11 bytes hold ".rela.text" with its terminator. Null means no name
// or no memory.
const char *get_dynamic_reloc_section_name(xol *d, const char *name, bool rela) {
  if (!name)
    return nullptr;
  const char *prefix = rela ? ".rela" : ".rel";
  size_t n = strlen(prefix), m = strlen(name);
  char *s = static_cast<char *>(xol_alloc(d, n + m + 1));
  if (!s)
    return nullptr;
  memcpy(s, prefix, n);
  // m + 1 also copies the terminating zero byte.
  memcpy(s + n, name, m + 1);
  return s;
}

// One GOT entry holds one address: 8 bytes for a 64-bit class, 4 for a 32-bit one. The symbol and
// the other arguments play no part in this default.
xol_vma _xol_elf_default_got_elt_size(xol *d, xol_link_context *, elf_link_entry *, xol *,
                                      unsigned long) {
  return elf_class_sizes(d)->arch_bits / 8;
}

}  // extern "C"
