// The steps of relocation scanning and section relocation that the x86-64
// and i386 back ends take alike: the symbol tables of an input, the local
// GOT arrays, the merging of GOT kinds, counting dynamic relocations, the
// value of a global symbol with the undefined-symbol report, the final
// application of a relocation and its outcome, relocations against
// discarded sections, and appending dynamic relocations.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "elf-x86/elfxx-x86.h"

namespace x86_link {

// A nonzero zero_weak_state counts for executables, PIE included. any_got_use clears the state's
// low bit for a symbol used through the GOT, which can change this answer while scanning goes on.
bool weak_resolves_to_zero(xol_link_context *info, elf_link_entry *h) {
  return _xol_x86_elf_link_symbol_references_local(info, h) ||
         (xol_link_executable(info) && elf_x86_entry(h)->zero_weak_state != 0);
}

// The last test catches a definition that set no regular flag but did not come from a shared
// object either. The cast is needed because elf_x86_entry takes a non-const entry.
bool defined_outside_shared(const elf_link_entry *h) {
  return h->defined_regular || h->root.linker_defined || h->root.script_defined ||
         elf_x86_entry(const_cast<elf_link_entry *>(h))->linker_defined ||
         (h->root.kind == link_hash_defined && !h->defined_dynamic);
}

// A unique symbol is excluded first, whatever the options say. Otherwise symbolic binding, a
// section start/stop symbol, or absence from an active dynamic list is enough.
bool binds_in_shared(const xol_link_context *info, const elf_link_entry *h) {
  return !h->unique_binding && (info->bind_symbolic || h->section_start_stop ||
                                (info->dynamic_list_active && !h->dynamic_list_member));
}

const x86_link_options &options_of(const elf_x86_link_hash_table *t) {
  // Static, so the returned reference stays valid. Callers can read options without testing for a
  // missing table or block; each then reads as zero.
  static const x86_link_options none{};
  return t && t->options ? *t->options : none;
}

uint64_t plt_got_slot(const elf_x86_link_hash_table *t, uint64_t offset, bool iplt) {
  // Entry 0 of a .plt with a PLT0 is the PLT0 and has no slot, while the first three slots are
  // reserved. With 16-byte entries and 8-byte slots, offset 16 gives k = 1, then 1 - 1 + 3 = 3,
  // byte 24. Without a PLT0, offset 0 also gives 24. An .iplt has neither, so its offset 0 maps to
  // byte 0.
  uint64_t k = offset / t->plt_layout.entry_size;
  return (iplt ? k : k - t->plt_layout.plt0_present + 3) * t->got_slot_size;
}

// Prefers the ordinary PLT slot, then the .plt.got entry; -1 marks either as absent. When a second
// PLT exists, calls have to land there, though plt_slot still counts entries of the first. On
// false *ADDR is left as it was.
bool plt_address(const elf_x86_link_hash_table *t, elf_link_entry *h, uint64_t *addr) {
  elf_x86_link_entry *eh = elf_x86_entry(h);
  asection *plt = t->elf.plt_section;
  if (h->plt_slot != -1) {
    if (plt && t->second_plt_sec)
      *addr = x86_out_addr(t->second_plt_sec) + eh->second_plt_ref;
    else
      *addr = x86_out_addr(plt ? plt : t->elf.iplt_section) + static_cast<uint64_t>(h->plt_slot);
    return true;
  }
  if (eh->plt_got_ref != -1 && plt && t->plt_got_sec) {
    *addr = x86_out_addr(t->plt_got_sec) + static_cast<uint64_t>(eh->plt_got_ref);
    return true;
  }
  return false;
}

// The result is false in every case, so callers can return the call itself.
bool bad_symbol_index(xol *input, uint64_t index) {
  _xol_error_handler(_("%pB: bad symbol index: %d"), input, static_cast<int>(index));
  xol_set_error(xol_error_bad_value);
  return false;
}

input_symbols symbols_of(xol *in) {
  elf_private_data *td = elf_private(in);
  input_symbols s{};
  s.in = in;
  s.symtab = &td->symbol_table_header;
  s.count = s.symtab->entsize ? s.symtab->size / s.symtab->entsize : 0;
  // The header's count of locals is clamped to the table: 10 symbols with a first global of 12
  // give nlocal 10. Later index checks and subtractions rely on nlocal never exceeding count.
  s.nlocal = s.symtab->info < s.count ? s.symtab->info : s.count;
  s.entries = td->global_symbol_entries;
  return s;
}

// The entries begin with the first non-local symbol, hence the subtraction. Null covers a local
// index, one past the table and an input without entries.
elf_link_entry *global_entry(const input_symbols &is, uint64_t sym) {
  if (sym < is.nlocal || sym >= is.count || !is.entries)
    return nullptr;
  return elf_follow_link(is.entries[sym - is.nlocal]);
}

bool local_got_arrays(xol *in, uint64_t nlocal) {
  elf_private_data *td = elf_private(in);
  // Counts already present mean the whole block is, since the three pointers are set together.
  if (td->local_symbol_data)
    return true;
  // At least one element, so an input without locals still gets a real block and the test above
  // works. For n = 4 the counts take bytes 0 to 31, the descriptor offsets 32 to 63 and the kinds
  // 64 to 67; putting the bytes last keeps the 64-bit arrays aligned.
  size_t n = nlocal ? nlocal : 1;
  // One block: the counts, the descriptor offsets, the kinds.
  char *block = static_cast<char *>(xol_zalloc(in, n * (2 * sizeof(uint64_t) + 1)));
  if (!block)
    return false;
  td->local_symbol_data = reinterpret_cast<uint64_t *>(block);
  elf_x86_tdata(in)->local_tlsdesc_got = reinterpret_cast<uint64_t *>(block + n * 8);
  elf_x86_tdata(in)->local_got_kinds = reinterpret_cast<uint8_t *>(block + n * 16);
  return true;
}

/* ------------------------------------------------------------------ */
/* The scan of one input section.                                       */

int section_scan::begin(xol *in, xol_link_context *link, asection *s, uint32_t kind) {
  input = in;
  info = link;
  sec = s;
  // The results are 1 to scan, 0 when there is nothing to do and -1 on failure. On 0 the remaining
  // members are not set up. A failure also marks the section, which makes relocate_begin refuse it
  // later.
  if (xol_link_relocatable(info))
    return 0;
  t = elf_x86_hash_table_of_kind(info, kind);
  if (!t) {
    sec->reloc_scan_failed = 1;
    return -1;
  }
  if (!x86_input_of_kind(input, kind)) {
    // Its per-file data has no room for the local GOT kinds.
    xol_assert(__FILE__, __LINE__);
    xol_set_error(xol_error_wrong_format);
    sec->reloc_scan_failed = 1;
    return -1;
  }
  is = symbols_of(input);
  pic = xol_link_pic(info);
  exe = xol_link_executable(info);
  pie = pic && exe;
  code = (sec->flags & SF_CODE) != 0;
  ro = (sec->flags & SF_READONLY) != 0;
  return 1;
}

// The flags record who holds the bytes: own means this scan frees them, viewed means they belong
// to the cache, and read without either means the table's shared buffer. A section without
// contents succeeds with no bytes to look at.
bool section_scan::read_contents() {
  loaded = true;
  if (!(sec->flags & SF_HAS_CONTENTS))
    return true;
  // Bytes already attached to the section need no flag, so end and stop leave them alone.
  if ((sec->flags & SF_IN_MEMORY) && sec->contents) {
    contents = sec->contents;
    return true;
  }
  // Decompressed bytes get a buffer of their own, which end or stop releases.
  if (sec->compress_state != CSTAT_NONE) {
    if (!xol_malloc_and_get_section(input, sec, &contents))
      return false;
    own = read = true;
    return true;
  }
  // The sections of a link are read one after another into one buffer of
  // the table's, which grows only through a read that checks the size.
  const xol_size_type limit = sec->raw_size ? sec->raw_size : sec->size;
  if (limit == 0)
    return true;
  // Bytes the cache holds are used where they lie: relaxation copies them
  // before it writes (writable).
  if (const unsigned char *v = _xol_section_bytes_held(input, sec)) {
    contents = const_cast<unsigned char *>(v);
    viewed = read = true;
    return true;
  }
  // The larger of the two sizes has to fit, because a section's raw and current sizes may differ.
  // Bytes here last until the next section is read into the same buffer.
  if (t->scan_contents && std::max(limit, sec->size) <= t->scan_contents_room) {
    unsigned char *p = t->scan_contents;
    if (!xol_get_full_section_contents(input, sec, &p))
      return false;
    contents = p;
    read = true;
    return true;
  }
  if (!xol_malloc_and_get_section(input, sec, &contents))
    return false;
  read = true;
  // The old buffer goes after the new read has succeeded, so a failed read leaves the table's
  // buffer and room as they were. The table owns the new one, which is why own stays false.
  free(t->scan_contents);
  t->scan_contents = contents;
  t->scan_contents_room = limit;
  return true;
}

// Moves the bytes to memory tied to the input before anything writes to them, leaving the cache's
// copy untouched. on_arena then lets end attach this copy without making another.
bool section_scan::copy_view() {
  auto *copy = static_cast<unsigned char *>(xol_alloc(input, sec->size));
  if (!copy)
    return false;
  memcpy(copy, contents, sec->size);
  contents = copy;
  viewed = false;
  on_arena = true;
  return true;
}

// Frees what the scan owns; shared, viewed and arena bytes have other owners. It returns false so
// that error paths can return it directly.
bool section_scan::stop() {
  if (own)
    free(contents);
  own = read = viewed = on_arena = false;
  contents = nullptr;
  return false;
}

bool section_scan::fail() {
  // Unlike a bare stop, this leaves a mark that relocate_begin tests, so a section that was half
  // scanned is not relocated.
  sec->reloc_scan_failed = 1;
  return stop();
}

// A global sets h and a local sets isym; a local indirect function gets both, so code that tests h
// first treats it like a global.
bool section_scan::any_symbol(const elf_host_rela *rel, uint64_t index, scan_symbol *s) {
  s->index = index;
  if (is.symtab->entsize == 0 || index >= is.count)
    return bad_symbol_index(input, index);
  if (index >= is.nlocal) {
    s->h = global_entry(is, index);
    return s->h ? true : bad_symbol_index(input, index);
  }
  // The whole-table read applies while scan_input names this input. scan_local clears that field
  // on trouble, and from then on symbols come one at a time through the cache below.
  s->isym = t->scan_input == input ? scan_local(index) : nullptr;
  if (!s->isym)
    s->isym = xol_sym_from_r_symndx(&t->elf.local_sym_cache, input, index);
  if (!s->isym)
    return false;
  if (ELF_ST_TYPE(s->isym->info) != STT_GNU_IFUNC)
    return true;
  // A local indirect function: its entry stands for it from now on.
  elf_link_entry *h = _xol_elf_x86_get_local_sym_hash(t, input, rel, true);
  if (!h)
    return false;
  // The first reference fills the new entry; later ones find it defined and reuse it. made_local
  // and defined_regular keep it from being taken for a symbol another module could supply.
  if (h->root.kind == link_hash_new) {
    h->root.root.key = xol_elf_sym_name(input, is.symtab, s->isym, nullptr);
    h->root.kind = link_hash_defined;
    h->root.u.def.section = xol_section_from_elf_index(input, s->isym->shndx);
    h->root.u.def.value = s->isym->value;
    h->symbol_size = s->isym->size;
    h->elf_type = STT_GNU_IFUNC;
    h->referenced_regular = 1;
    h->defined_regular = 1;
    h->made_local = 1;
  }
  s->h = h;
  return true;
}

elf_host_sym *section_scan::scan_local(uint64_t index) {
  // The table holds the locals of one input at a time and is reloaded when the input changes. The
  // caller must pass an index below nlocal, as any_symbol does.
  if (t->scan_locals_of != input) {
    // A table that cannot be read whole is read a symbol at a time, which
    // reports the symbol at fault.
    xol_error_code saved = xol_get_error();
    const unsigned entsize = elf_class_sizes(input)->sym_entry_size;
    // Checked before allocating, so a header that claims more symbols than the file holds does not
    // cause a huge request.
    if (is.symtab->entsize != entsize ||
        !_xol_within_file(input, is.symtab->offset, is.nlocal * entsize)) {
      xol_set_error(saved);
      t->scan_input = nullptr;
      return nullptr;
    }
    // The array grows but does not shrink, so small inputs reuse the room of larger ones. Nothing
    // in it has to survive, hence free and malloc rather than realloc.
    if (is.nlocal > t->scan_locals_room) {
      free(t->scan_locals);
      t->scan_locals_room = 0;
      t->scan_locals = static_cast<elf_host_sym *>(malloc(is.nlocal * sizeof(elf_host_sym)));
      if (!t->scan_locals) {
        t->scan_input = nullptr;
        return nullptr;
      }
      t->scan_locals_room = is.nlocal;
    }
    if (!xol_elf_get_elf_syms(input, is.symtab, is.nlocal, 0, t->scan_locals, nullptr, nullptr)) {
      // Puts back the earlier error, because this failure is not final: the symbols are still
      // tried singly.
      xol_set_error(saved);
      t->scan_input = nullptr;
      return nullptr;
    }
    t->scan_locals_of = input;
  }
  return &t->scan_locals[index];
}

bool section_scan::any_got_use(const scan_symbol &s, uint8_t k, bool i386,
                               const char *conflict) {
  elf_link_entry *h = s.h;
  // On x86-64 an absolute symbol gets a kind of its own, since its value does not move with the
  // load address. i386 keeps the normal kind.
  if (!i386 && k == GOTK_NORMAL &&
      (h ? x86_absolute_definition(h) : s.isym->shndx == SHN_HOST_ABS))
    k = GOTK_ABS;
  uint8_t *slot;
  if (h) {
    // During the scan 1 marks that a slot is wanted; it is not yet an offset. The same field
    // carries the GOT offset when relocations are applied.
    h->got_slot = 1;
    slot = &elf_x86_entry(h)->got_kind;
  } else {
    if (!local_got_arrays(input, is.nlocal))
      return false;
    elf_private(input)->local_symbol_data[s.index] = 1;
    slot = &elf_x86_tdata(input)->local_got_kinds[s.index];
  }
  uint8_t merged = merge_got_kind(*slot, k, i386);
  // No kind can serve both uses, for example a plain and a thread-local access to one symbol, so
  // the input is refused by name.
  if (merged == GOTK_NONE) {
    const char *name = h ? elf_entry_name(h) : xol_elf_sym_name(input, is.symtab, s.isym, nullptr);
    _xol_error_handler(_(conflict), input, name);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  *slot = merged;
  if (h && !i386)
    elf_x86_entry(h)->zero_weak_state &= ~1u;
  return true;
}

// Notes that the scan started SEC's list of local dynamic relocations.
static void note_local_dynreloc_owner(elf_x86_link_hash_table *t, asection *sec) {
  // Once an entry could not be recorded the list is incomplete, and more entries would not mend
  // it. Losing it is not an error for the scan, but users of the list have to check the flag
  // first.
  if (t->local_dynreloc_owners_lost)
    return;
  if (t->local_dynreloc_owner_count == t->local_dynreloc_owner_room) {
    // Room starts at 256 and doubles: 256, 512, 1024. If realloc fails the old array is still held
    // by the table.
    uint64_t room = t->local_dynreloc_owner_room ? 2 * t->local_dynreloc_owner_room : 256;
    auto *grown = static_cast<asection **>(
        realloc(t->local_dynreloc_owners, room * sizeof(asection *)));
    if (!grown) {
      t->local_dynreloc_owners_lost = true;
      return;
    }
    t->local_dynreloc_owners = grown;
    t->local_dynreloc_owner_room = room;
  }
  t->local_dynreloc_owners[t->local_dynreloc_owner_count++] = sec;
}

bool section_scan::count_dyn(const scan_symbol &s, const elf_host_rela *, unsigned align_power,
                             bool rela, bool pc) {
  // Runs of relocations against the same local section are common, so the node counted last is
  // bumped directly. The dynamic relocation section was already made when that node was first
  // counted.
  if (!s.h && local_count && s.isym->shndx == local_count_shndx) {
    local_count->count++;
    if (pc)
      local_count->pc_count++;
    return true;
  }
  xol *dynobj = t->elf.dynamic_owner;
  // Comes before any counting, so a counted relocation has a section to go to.
  if (!_xol_elf_make_dynamic_reloc_section(sec, dynobj, align_power, input, rela))
    return false;
  dyn_relocs **list;
  if (s.h) {
    list = &s.h->dyn_reloc_list;
  } else {
    // The lists of the sections the last few local references named.
    x86_local_list_cache &c = t->local_lists;
    const uint32_t shndx = s.isym->shndx;
    // Section indexes mean something within one file, so a new input empties the cache.
    if (c.input != input) {
      c = {};
      c.input = input;
    }
    for (unsigned i = 0; i < x86_local_list_cache::kWays; i++)
      if (c.lists[i] && c.shndx[i] == shndx)
        return count_local(c.lists[i], shndx, dynobj, pc);
    asection *s2 = xol_section_from_elf_index(input, shndx);
    // The list hangs on the section that defines the symbol, not on the one that refers to it.
    elf_section_link_data *lp = _xol_elf_section_link_part(s2 ? s2 : sec);
    if (!lp)
      return false;
    list = reinterpret_cast<dyn_relocs **>(&lp->backend_dynamic_relocs);
    elf_x86_tdata(input)->local_dynrelocs = true;
    // Tested before counting fills the list, so each section is noted when its list starts and not
    // again for later nodes.
    if (!*list)
      note_local_dynreloc_owner(t, s2 ? s2 : sec);
    // (Without a section of its own the list is the referring section's.)
    if (s2) {
      // The ways are replaced in turn, the oldest first. A referring section's own list is not
      // cached, because the index would not identify it for the next section.
      unsigned w = c.next++ % x86_local_list_cache::kWays;
      c.shndx[w] = shndx;
      c.lists[w] = list;
      return count_local(list, shndx, dynobj, pc);
    }
  }
  return count_dyn_reloc(t, list, sec, dynobj, pc);
}

bool section_scan::count_local(dyn_relocs **list, uint32_t shndx, xol *dynobj, bool pc) {
  if (!count_dyn_reloc(t, list, sec, dynobj, pc))
    return false;
  // The list's first count is this section's now.
  local_count = *list;
  local_count_shndx = shndx;
  return true;
}

bool section_scan::end(const elf_host_rela *relocs) {
  // Relocations are saved first: rewritten code with the old records would be relocated wrongly.
  if (converted_any && !keep_converted_relocs(input, sec, relocs))
    return fail();
  if (read) {
    if (converted_any || info->keep_read_data) {
      // The rewritten bytes are the section's from now on.
      unsigned char *kept = contents;
      // Bytes from the shared buffer, an own buffer or the cache are copied, because the section
      // will outlast them. Bytes from copy_view are already in the input's memory and are attached
      // as they are.
      if (!on_arena) {
        kept = static_cast<unsigned char *>(xol_alloc(input, sec->size));
        if (!kept)
          return fail();
        memcpy(kept, contents, sec->size);
      }
      sec->contents = kept;
      sec->flags |= SF_IN_MEMORY;
    }
    if (own)
      free(contents);
    own = read = viewed = on_arena = false;
  }
  return true;
}

// Combines the kind seen so far with a new use, and the tests depend on their order. GOTK_NONE as
// a result means the uses conflict. A general-dynamic use and an initial-exec one give
// initial-exec whichever comes first, so the order of relocations does not matter there.
uint8_t merge_got_kind(uint8_t old, uint8_t k, bool i386) {
  auto dynamic_kind = [](uint8_t v) {
    return v == GOTK_TLS_GD || v == GOTK_TLS_GDESC || v == GOTK_TLS_GD_GDESC;
  };
  // i386 has more than one initial-exec form; ORing them records that both are needed. Placed
  // after the next test, the case would still have to be told apart from equal kinds.
  if (i386 && gotk_is_ie(old) && gotk_is_ie(k))
    return static_cast<uint8_t>(k | old);
  if (old == k || old == GOTK_NONE)
    return k;
  if (dynamic_kind(old) && gotk_is_ie(k))
    return k;   // one initial-exec access makes the symbol initial-exec
  if (gotk_is_ie(old) && (k == GOTK_TLS_GD || k == GOTK_TLS_GDESC))
    return old;
  // The traditional and the descriptor form can coexist, so their bits are joined and both sets of
  // GOT entries can be laid out.
  if (dynamic_kind(old) && (k == GOTK_TLS_GD || k == GOTK_TLS_GDESC))
    return static_cast<uint8_t>(k | old);
  return GOTK_NONE;
}

bool count_dyn_reloc(elf_x86_link_hash_table *t, dyn_relocs **list, asection *sec, xol *dynobj,
                     bool pc) {
  dyn_relocs *p = *list;
  // Looking at the head is enough while one section is counted in a row. Returning to a section
  // after another was counted adds a second node for it, so readers must sum over the list.
  if (!p || p->sec != sec) {
    // Nodes come in blocks of 64 from DYNOBJ's memory; the 65th starts a new block. A change of
    // owner also does, so nodes are not handed out from memory tied to another file.
    if (t->dynreloc_nodes_left == 0 || t->dynreloc_nodes_owner != dynobj) {
      constexpr uint32_t block = 64;
      t->dynreloc_nodes = static_cast<dyn_relocs *>(xol_alloc(dynobj, block * sizeof(dyn_relocs)));
      t->dynreloc_nodes_left = t->dynreloc_nodes ? block : 0;
      t->dynreloc_nodes_owner = dynobj;
      if (!t->dynreloc_nodes)
        return false;
    }
    p = t->dynreloc_nodes++;
    t->dynreloc_nodes_left--;
    *p = {*list, sec, 0, 0};
    *list = p;
  }
  p->count++;
  if (pc)
    p->pc_count++;
  return true;
}

asection *readonly_dynrelocs(elf_link_entry *h) {
  if (asection *s = _xol_elf_readonly_dynrelocs(h))
    return s;
  // The second pass finds read-only sections that have no output section, judging them by the
  // input section's own flags.
  for (dyn_relocs *p = h->dyn_reloc_list; p; p = p->next)
    if (p->sec && !p->sec->out_section && (p->sec->flags & SF_READONLY))
      return p->sec;
  return nullptr;
}

bool resolve_any_global(xol_link_context *info, xol *input, asection *input_sec,
                        const input_symbols &is, uint64_t sym, uint64_t offset,
                        reloc_symbol *out) {
  reloc_symbol &rs = *out;
  rs = reloc_symbol{};
  // SYM must be at least nlocal: the subtraction has no check for a local index. An index past the
  // table or an empty entry is reported as bad.
  elf_link_entry *h = is.entries && sym < is.count ? is.entries[sym - is.nlocal] : nullptr;
  if (!h) {
    rs.bad = true;
    return bad_symbol_index(input, sym);
  }
  // Debugging sections describe the symbol as written in the source, so name wrapping is undone
  // for them before links are followed.
  if (info->wrap_names && (input_sec->flags & SF_DEBUGGING))
    h = reinterpret_cast<elf_link_entry *>(unwrap_hash_lookup(info, input, &h->root));
  h = elf_follow_link(h);
  rs.h = h;
  switch (h->root.kind) {
    case link_hash_defined:
    case link_hash_weak_defined:
      rs.sec = h->root.u.def.section;
      // The link editor's symbols may be defined in output sections.
      if (rs.sec && (rs.sec->out_section || rs.sec->owner == info->output_file))
        rs.value = h->root.u.def.value + x86_out_addr(rs.sec);
      else
        rs.unresolved = true;   // a shared object's definition, until a PLT or GOT serves
      break;
    // No report here: an undefined weak symbol is allowed and keeps the value 0.
    case link_hash_weak_undefined:
      break;
    default:
      if (xol_link_relocatable(info))
        break;
      if (info->unresolved_in_objects == 1 && elf_entry_visibility(h) == STV_DEFAULT)
        break;
      if (info->callback_table && info->callback_table->undefined_symbol) {
        // A symbol with non-default visibility must be defined in this output, so it is an error
        // whatever the policy. With default visibility, the setting 2 together with
        // unresolved_as_warnings gives a warning.
        bool is_error = (info->unresolved_in_objects == 2 && !info->unresolved_as_warnings) ||
                        elf_entry_visibility(h) != STV_DEFAULT;
        info->callback_table->undefined_symbol(info, elf_entry_name(h), input, input_sec, offset,
                                               is_error);
      }
      break;
  }
  // True even after an undefined-symbol report, so the caller goes on with value 0 and further
  // problems can be reported in the same run.
  return true;
}

// Null means the string table could not be read, and callers must treat it as a failure; a record
// without a symbol yields an empty string instead. Section symbols usually have no name, so their
// section's name stands in.
const char *reloc_symbol_name(xol *input, const input_symbols &is, const reloc_symbol &rs) {
  if (rs.h)
    return elf_entry_name(rs.h);
  if (!rs.sym)
    return "";
  const char *name = xol_elf_string_from_elf_section(input, is.symtab->link, rs.sym->name);
  if (!name)
    return nullptr;
  if (!*name && rs.sec)
    name = rs.sec->name;
  return name;
}

bool resolvable_reloc(xol_link_context *info, xol *input, asection *sec,
                      const xol_reloc_howto *howto, uint64_t offset, const reloc_symbol &rs) {
  // Two cases are excused: a debugging section that refers to a symbol defined in a shared object,
  // and an offset of ~0, which means the place is no longer in the output.
  if (!((sec->flags & SF_DEBUGGING) && rs.h && rs.h->defined_dynamic) &&
      _xol_elf_section_offset(info->output_file, info, sec, offset) != ~xol_vma(0)) {
    _xol_error_handler(_("%pB(%pA+%#lx): unresolvable %s relocation against symbol `%s'"), input,
                       sec, static_cast<unsigned long>(offset), howto->name,
                       rs.h ? elf_entry_name(rs.h) : "");
    xol_set_error(xol_error_bad_value);
    return false;
  }
  return true;
}

// To be called for a status that is not success, since anything but overflow ends in the error at
// the bottom.
bool reloc_outcome(xol_link_context *info, xol *input, asection *sec, const xol_reloc_howto *howto,
                   uint64_t offset, const input_symbols &is, const reloc_symbol &rs,
                   bool converted_overflow, xol_reloc_status r) {
  const char *name = reloc_symbol_name(input, is, rs);
  if (!name)
    return false;
  if (r == RS_OVERFLOW) {
    // The instruction was already rewritten, so the record's own howto no longer describes the
    // failure and the usual overflow report would mislead.
    if (converted_overflow) {
      if (info->callback_table && info->callback_table->einfo)
        info->callback_table->einfo(
            _("%F%P: failed to convert GOTPCREL relocation; relink with --no-relax\n"));
      xol_set_error(xol_error_bad_value);
      return false;
    }
    if (info->callback_table && info->callback_table->reloc_overflow)
      info->callback_table->reloc_overflow(info, rs.h ? &rs.h->root : nullptr, name,
                                           howto->name, 0, input, sec, offset);
    // An ordinary overflow was handed to the callback, and the section's remaining relocations can
    // still be processed.
    return true;
  }
  _xol_error_handler(_("%pB(%pA+%#lx): reloc against `%s': error %d"), input, sec,
                     static_cast<unsigned long>(offset), name, static_cast<int>(r));
  xol_set_error(xol_error_bad_value);
  return false;
}

bool clear_discarded(xol_link_context *info, xol *input, asection *sec,
                     const xol_reloc_howto *howto, unsigned char *contents, elf_host_rela *rel,
                     uint64_t *dropped) {
  // The field is cleared in both cases, so no stale value is left pointing into a section that is
  // gone.
  _xol_clear_contents(howto, input, sec, contents, rel->offset);
  // False tells the caller to leave the record out, and it is counted for the headers to be shrunk
  // later. True means the record stays, neutralised to no symbol and no addend.
  if (xol_link_relocatable(info) && (sec->flags & SF_DEBUGGING)) {
    (*dropped)++;
    return false;
  }
  rel->info = 0;
  rel->addend = 0;
  return true;
}

uint64_t shrink_reloc_headers(asection *sec, uint64_t dropped) {
  if (dropped == 0)
    return 0;
  uint64_t in_drop = dropped;
  elf_host_shdr *out_hdr = sec->out_section ? _xol_elf_single_rel_hdr(sec->out_section) : nullptr;
  if (out_hdr && out_hdr->entsize) {
    uint64_t have = out_hdr->size / out_hdr->entsize;
    uint64_t drop = dropped;
    // An output header keeps one entry: the neutralised record.
    if (drop >= have) {
      // With 5 records in the output header and 5 dropped, 4 are removed from it and 4 from the
      // input side. The return value 4 is less than the 5 asked for, which tells
      // kept_records::shrink to write the neutral record.
      drop = have ? have - 1 : 0;
      in_drop = dropped - 1;
    }
    out_hdr->size -= drop * out_hdr->entsize;
  }
  elf_host_shdr *in_hdr = _xol_elf_single_rel_hdr(sec);
  if (in_hdr && in_hdr->entsize)
    in_hdr->size -= in_drop * in_hdr->entsize;
  // The count has to agree with the input header reduced just above, or later passes would read
  // past the records that remain.
  sec->reloc_count -= static_cast<uint32_t>(in_drop);
  return in_drop;
}

bool keep_converted_relocs(xol *input, asection *sec, const elf_host_rela *relocs) {
  elf_section_link_data *lp = _xol_elf_section_link_part(sec);
  if (!lp)
    return false;
  // The section already keeps this very array, edited in place, so there is nothing to copy.
  if (lp->kept_relocs == relocs)
    return true;
  // One external record may stand for several internal ones, so the count is scaled before the
  // size is taken.
  size_t bytes = size_t(sec->reloc_count) * elf_class_sizes(input)->relocs_per_external *
                 sizeof(elf_host_rela);
  auto *kept = static_cast<elf_host_rela *>(xol_alloc(input, bytes));
  if (!kept)
    return false;
  memcpy(kept, relocs, bytes);
  lp->kept_relocs = kept;
  return true;
}

// The table's kind picks the format: RELA for x86-64, REL for i386. A REL record has no addend
// field, so an i386 addend has to be in the section's contents.
bool append_dyn_reloc(xol *out, elf_x86_link_hash_table *t, asection *rsec, uint64_t offset,
                      uint64_t sym, unsigned type, int64_t addend) {
  // 24-byte records are ELF64 ones: their info without the call.
  elf_host_rela r{offset,
                  t->reloc_size == 24 ? elf64_r_info(sym, type) : t->make_r_info(sym, type),
                  addend};
  return x86_is_x86_64_kind(t) ? elf_append_rela(out, rsec, &r) : elf_append_rel(out, rsec, &r);
}

void note_local_ifunc(xol_link_context *info, elf_link_entry *h) {
  // The owner stays null for an entry that has no defining section.
  xol *owner = elf_entry_is_defined(h) && h->root.u.def.section
                   ? h->root.u.def.section->owner
                   : nullptr;
  if (info->callback_table && info->callback_table->map_message)
    info->callback_table->map_message(_("Local IFUNC function `%s' in %pB\n"), elf_entry_name(h),
                                      owner);
}

/* ------------------------------------------------------------------ */
/* The relocation of one input section.                                 */

section_walk::section_walk(xol *o, xol_link_context *link, xol *in, asection *s,
                           unsigned char *c, elf_x86_link_hash_table *table)
    : out(o), info(link), input(in), sec(s), contents(c), t(table), e(&table->elf),
      is(symbols_of(in)), size(contents_limit(s)), sec_addr(x86_out_addr(s)),
      pic(xol_link_pic(link)), exe(xol_link_executable(link)), shared(xol_link_shared(link)) {}

uint64_t tls_end(xol_link_context *info) {
  elf_link_hash_table *e = elf_link_table(info);
  asection *tls = e->tls_section;
  if (!tls)
    return 0;
  const elf_backend_table *be = elf_backend(info->output_file);
  // The larger of the section's and the back end's alignment counts. With the section at 0x1000, a
  // segment size of 0x14 and alignment 8, the end is 0x1000 + 0x18 = 0x1018. Without a TLS section
  // the result is 0.
  uint64_t align = uint64_t(1) << tls->align_power;
  if (be->tls_segment_align > align)
    align = be->tls_segment_align;
  return tls->vma + elflink::align_up(e->tls_segment_size, align);
}

// The offset comes back raw: its low bit may already be set by mark_got_filled, so callers have to
// mask it before using it as an address. A local symbol needs its input's array.
void tls_got_offsets(xol *input, const elf_link_entry *h, const uint64_t *local_got,
                     uint64_t r_symndx, int64_t *off, uint64_t *desc) {
  if (!h && !local_got)
    XOL_FAIL();
  *off = h ? h->got_slot : static_cast<int64_t>(local_got[r_symndx]);
  *desc = h ? elf_x86_entry(const_cast<elf_link_entry *>(h))->tlsdesc_got_offset
            : elf_x86_tdata(input)->local_tlsdesc_got[r_symndx];
}

elf_x86_link_hash_table *finish_symbol_table(xol_link_context *info, uint32_t kind,
                                             elf_link_entry *h) {
  elf_x86_link_hash_table *t = elf_x86_hash_table_of_kind(info, kind);
  // Symbols flagged this way must have been kept out of the finishing step earlier; meeting one
  // here is an internal error, not bad input.
  if (t && elf_x86_entry(h)->skip_finish_dynamic)
    XOL_FAIL();
  return t;
}

// Null means the section must not be relocated. The TLS module base is set last, once the checks
// pass, so that it is in place before the first relocation is resolved.
elf_x86_link_hash_table *relocate_begin(xol_link_context *info, xol *input, asection *sec,
                                        uint32_t kind) {
  if (sec->reloc_scan_failed)
    return nullptr;
  elf_x86_link_hash_table *t = elf_x86_hash_table_of_kind(info, kind);
  if (!t)
    return nullptr;
  if (!x86_input_of_kind(input, kind)) {
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  _xol_x86_elf_set_tls_module_base(info);
  return t;
}

void local_ifunc(elf_x86_link_hash_table *t, xol *input, const elf_host_rela *rel,
                 reloc_symbol *rs) {
  // Looks the entry up without creating it: the scan made it in any_symbol, so a missing one means
  // that scan and relocation disagree.
  elf_link_entry *h = _xol_elf_x86_get_local_sym_hash(t, input, rel, false);
  if (!h)
    XOL_FAIL();
  // The definition is refreshed from the symbol being relocated, and from here on the record is
  // handled through its entry like a global.
  h->root.u.def.section = rs->sec;
  h->root.u.def.value = rs->sym->value;
  rs->h = h;
}

void kept_records::shrink(asection *sec, uint64_t dropped) {
  // NEXT is the place for the next kept record, so the neutral one lands right behind those
  // already written.
  if (shrink_reloc_headers(sec, dropped) < dropped) {
    // The output keeps one neutralised record.
    next->info = 0;
    next->addend = 0;
  }
}

// The two format strings must take the same arguments in order: the input, a word for the kind of
// symbol, and its name. Both failures set the error before returning false.
bool gotoff_allowed(xol_link_context *info, xol *input, elf_link_entry *h, bool check_protected,
                    const char *undefined, const char *protected_msg) {
  const unsigned vis = elf_entry_visibility(h);
  if (!h->defined_regular) {
    const char *what = vis == STV_INTERNAL    ? _("internal symbol")
                       : vis == STV_HIDDEN    ? _("hidden symbol")
                       : vis == STV_PROTECTED ? _("protected symbol")
                                              : _("symbol");
    _xol_error_handler(undefined, input, what, elf_entry_name(h));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  // A protected function or object that does not resolve locally may have its address taken
  // elsewhere, so a fixed distance from the GOT could disagree with it.
  if (check_protected && (h->elf_type == STT_FUNC || h->elf_type == STT_OBJECT) &&
      vis == STV_PROTECTED && !_xol_x86_elf_link_symbol_references_local(info, h)) {
    _xol_error_handler(protected_msg, input, h->elf_type == STT_FUNC ? _("function") : _("data"),
                       elf_entry_name(h));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  return true;
}

// All local-dynamic accesses share one GOT pair. Bit 0 of tls_ld_got says it is filled, which
// works because slot offsets are even: 0x20 becomes 0x21 after the first use, and *PAIR is 0x20
// both times.
bool tls_ld_pair(xol *out, elf_x86_link_hash_table *t, unsigned dtpmod, unsigned pair_size,
                 uint64_t *pair) {
  elf_link_hash_table *e = &t->elf;
  if (!e->got_section || t->tls_ld_got < 0)
    XOL_FAIL();
  *pair = static_cast<uint64_t>(t->tls_ld_got) & ~uint64_t(1);
  if (!(t->tls_ld_got & 1)) {
    if (!e->got_section->contents || *pair + pair_size > e->got_section->size ||
        !e->relgot_section)
      XOL_FAIL();
    // The module word is left to the dynamic relocation and the offset word must be 0, so the
    // whole pair is cleared.
    memset(e->got_section->contents + *pair, 0, pair_size);
    if (!append_dyn_reloc(out, t, e->relgot_section, x86_out_addr(e->got_section) + *pair, 0,
                          dtpmod, 0))
      return false;
    // Set after the record was appended, so a failed append does not pass for a filled pair.
    t->tls_ld_got |= 1;
  }
  return true;
}

uint64_t got_entry_slot(const elf_x86_link_hash_table *t, const elf_link_entry *h) {
  const asection *got = t->elf.got_section;
  if (!got || !t->elf.relgot_section)
    XOL_FAIL();
  // The low bit is the filled mark, not part of the offset: 0x19 stands for slot 0x18. The check
  // below then makes sure the whole slot lies inside the GOT.
  const uint64_t at = static_cast<uint64_t>(h->got_slot) & ~uint64_t(1);
  if (!got->contents || at + t->got_slot_size > got->size)
    XOL_FAIL();
  return at;
}

// Gives -1 on failure, 0 when there are no dynamic sections to finish and 1 when the caller should
// go on. finish_local_ifuncs sets the flag tested first, so local indirect functions are not
// finished twice.
int finish_sections_begin(xol *out, xol_link_context *info, elf_x86_link_hash_table *t,
                          bool (*local_syms)(xol *, xol_link_context *, void *,
                                             elf_symbol_writer_fn)) {
  // The local indirect functions, when the final link wrote no symbols.
  if (!t->local_ifuncs_finished && !local_syms(out, info, nullptr, nullptr))
    return -1;
  if (!_xol_x86_elf_finish_dynamic_sections(out, info))
    return -1;
  return t->elf.dynamic_sections_made ? 1 : 0;
}

// Here a name that cannot be read is replaced by an empty one, because the relocation is refused
// anyway.
bool no_section_reloc(xol *input, asection *sec, const input_symbols &is,
                      const reloc_symbol &rs, const elf_host_rela *rel) {
  const char *name = reloc_symbol_name(input, is, rs);
  _xol_error_handler(_("%pB(%pA+%#lx): reloc against `%s': error %d"), input, sec,
                     static_cast<unsigned long>(rel->offset), name ? name : "",
                     static_cast<int>(RS_NOT_SUPPORTED));
  xol_set_error(xol_error_bad_value);
  return false;
}

uint8_t tls_got_kind(xol *input, elf_link_entry *h, uint64_t r_symndx, uint64_t **local_got) {
  *local_got = nullptr;
  if (h)
    return elf_x86_entry(h)->got_kind;
  // No array means that no local of this input was given a GOT use, so *LOCAL_GOT stays null and
  // the caller must not index it.
  if (!elf_private(input)->local_symbol_data)
    return GOTK_NONE;
  *local_got = elf_private(input)->local_symbol_data;
  return elf_x86_tdata(input)->local_got_kinds[r_symndx];
}

void mark_got_filled(elf_link_entry *h, uint64_t *local_got, uint64_t r_symndx, int64_t *off) {
  *off |= 1;
  // The mark goes into the caller's copy and the stored slot alike, so the next relocation against
  // the symbol sees the entry as filled and does not write it again.
  if (h)
    h->got_slot = *off;
  else
    local_got[r_symndx] = static_cast<uint64_t>(*off);
}

elf_link_entry *tls_resolver_call(const elf_host_rela *rel, const elf_host_rela *relend,
                                  const elf_host_shdr *symtab_hdr, elf_link_entry **sym_hashes,
                                  uint64_t next_sym, unsigned *type) {
  // A general or local dynamic sequence is followed by the call to the resolver, so the record
  // after REL has to exist and NEXT_SYM must be its symbol.
  const elf_host_rela *next = rel + 1;
  if (next >= relend || !sym_hashes)
    return nullptr;
  uint64_t count = symtab_hdr->entsize ? symtab_hdr->size / symtab_hdr->entsize : 0;
  elf_link_entry *nh = next_sym >= symtab_hdr->info && next_sym < count
                           ? elf_follow_link(sym_hashes[next_sym - symtab_hdr->info])
                           : nullptr;
  // Null stands for every way the pattern can fail, and *TYPE is then left unset. On success it
  // gets the low byte of the info, which is the type field of an ELF32 record.
  if (!nh || !elf_x86_entry(nh)->is_tls_get_addr)
    return nullptr;
  *type = static_cast<unsigned>(next->info & 0xff);
  return nh;
}

bool tls_transition_failed(xol_link_context *info, uint32_t kind, xol *input, asection *sec,
                           elf_host_shdr *symtab_hdr, elf_link_entry *h, uint64_t r_symndx,
                           const char *from, const char *to, uint64_t offset) {
  // Used when no name can be found, so the message still gives the offset and section.
  const char *name = "*unknown*";
  elf_x86_link_hash_table *t = elf_x86_hash_table_of_kind(info, kind);
  if (h) {
    name = elf_entry_name(h);
  } else if (t) {
    elf_host_sym *isym = xol_sym_from_r_symndx(&t->elf.local_sym_cache, input, r_symndx);
    if (isym)
      name = xol_elf_sym_name(input, symtab_hdr, isym, nullptr);
  }
  _xol_error_handler(
      _("%pB: TLS transition from %s to %s against `%s' at %#lx in section `%pA' failed"), input,
      from, to, name, static_cast<unsigned long>(offset), sec);
  xol_set_error(xol_error_bad_value);
  return false;
}

/* ------------------------------------------------------------------ */
/* Finishing.                                                           */

bool finish_local_ifuncs(elf_x86_link_hash_table *t, xol_link_context *info,
                         bool (*finish)(void **slot, xol_link_context *info)) {
  // Set before the walk and kept even if it fails, so finish_sections_begin does not start a
  // second one.
  t->local_ifuncs_finished = 1;
  struct state {
    xol_link_context *info;
    bool (*finish)(void **, xol_link_context *);
    bool ok;
  } st{info, finish, true};
  htab_traverse(
      t->local_ifuncs,
      [](void **slot, void *data) {
        state *s = static_cast<state *>(data);
        if (!s->finish(slot, s->info)) {
          // htab_traverse returns nothing, so the failure travels out in the state; the 0 below
          // ends the walk at the first failing entry.
          s->ok = false;
          return 0;
        }
        return 1;
      },
      &st);
  return st.ok;
}

bool finish_pie_undefweak(xol_link_context *info,
                          bool (*finish)(elf_link_entry *h, xol_link_context *info)) {
  // Both tests are needed to single out a PIE: a shared library is position independent but not
  // executable, and a fixed executable is the reverse.
  if (!xol_link_pic(info) || !xol_link_executable(info))
    return true;
  struct state {
    xol_link_context *info;
    bool (*finish)(elf_link_entry *, xol_link_context *);
    bool ok;
  } st{info, finish, true};
  xol_link_hash_traverse(
      info->link_table,
      [](xol_link_entry *entry, void *data) {
        state *s = static_cast<state *>(data);
        if (!s->finish(reinterpret_cast<elf_link_entry *>(entry), s->info)) {
          // Recorded here because the result of the traversal is not looked at; later entries
          // cannot turn it back to true.
          s->ok = false;
          return false;
        }
        return true;
      },
      &st);
  return st.ok;
}

}  // namespace x86_link
