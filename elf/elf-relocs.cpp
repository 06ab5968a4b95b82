// ELF relocations in and out: REL and RELA sections to canonical
// relocations and back, dynamic relocations, output relocation headers,
// foreign relocation kinds, secondary relocation sections and the small
// relocation services of the back ends and the linker.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "elf/elf-internal.h"
#include "elf/elf-write.h"


namespace {

// Converts between relocation entries in an ELF file and the canonical array that hangs off each
// section. Reading goes from a class entry point into slurp_reloc_table, which counts and checks
// the REL and RELA headers, decodes them through a shared file window and stores the array in the
// section's relocs field, so a second call returns at once. Writing turns out_relocs back into
// bytes in the header's contents. Secondary relocation sections take a parallel path, with their
// array kept in their own section_info. Index 0 stands for the absolute symbol, whose slot this
// first function yields, in both directions.
asymbol **abs_symbol_slot() {
  asection *abs = xol_abs_section_ptr;
  return abs->symbol_slot ? abs->symbol_slot : &abs->symbol;
}

// The class decides how r_info is split: a 64-bit 0x500000001 gives symbol 5, and so does a 32-bit
// 0x501, each with type 1. Reading one class with the other's split would give a wrong symbol
// index.
inline uint64_t r_sym_of(const elf_class_size_info *info, uint64_t r_info) {
  return info->class_byte == ELFCLASS64 ? elf64_r_sym(r_info) : elf32_r_sym(r_info);
}

inline uint64_t r_info_of(const elf_class_size_info *info, uint64_t sym, uint64_t type) {
  return info->class_byte == ELFCLASS64 ? elf64_r_info(sym, type) : elf32_r_info(sym, type);
}

// The number of symbols a relocation may name: the canonical symbols made
// for the table, and never more than the table holds.
uint64_t symbol_limit(xol *d, bool dynamic) {
  // The entry size comes from the class, not from the table's own header, so a zero or odd entsize
  // there cannot upset the division.
  elf_private_data *t = elf_private(d);
  const elf_host_shdr *h = dynamic ? &t->dynamic_symbols_header : &t->symbol_table_header;
  unsigned entsize = elf_class_sizes(d)->sym_entry_size;
  uint64_t in_table = h->size / entsize;
  // Entry 0 of an ELF symbol table is the null symbol, which has no canonical counterpart. A
  // 64-bit table of 240 bytes holds 10 entries of 24, so at most index 9 is accepted; with only 5
  // canonical symbols made, the limit is 5. An empty table stays at 0 instead of wrapping.
  in_table = in_table ? in_table - 1 : 0;
  uint64_t made = dynamic ? d->dynamic_symbol_count : d->symbol_count;
  return made < in_table ? made : in_table;
}

// The entry size a relocation section of type TYPE must have, or 0.
unsigned expected_entsize(const elf_class_size_info *info, uint32_t type) {
  if (type == SHT_RELA || type == SHT_SECONDARY_RELOC)
    return info->rela_entry_size;
  if (type == SHT_REL)
    return info->rel_entry_size;
  // Other section types get 0, which a nonzero entry size cannot equal, so the reader's comparison
  // rejects them.
  return 0;
}

bool bad_entsize(xol *d, asection *sec) {
  _xol_error_handler(_("%pB(%pA): relocation section has a bad entry size"), d, sec);
  xol_set_error(xol_error_bad_value);
  return false;
}

// The relocation sections of neighbouring sections usually lie side by
// side: they are read through a window of the file last read, which grows
// while the reads go forward through it and shrinks again when they jump.
struct ReadWindow {
  // A null owner marks the window as holding nothing usable.
  const xol *owner = nullptr;
  // Compared along with the pointer, so that another descriptor with a different id at the same
  // address does not match the old bytes.
  uint32_t owner_id = 0;
  uint64_t start = 0, size = 0;
  // The amount to read at the next forward miss. A jump reads kSmall and starts the growth over.
  uint64_t next_size = kSmall;
  // kSmall is both the largest request served from the window and the first read size; kLarge is
  // the cap on growth and the size of the buffer. Requests above kSmall get a buffer of their own.
  static constexpr uint64_t kSmall = 4096, kLarge = 65536;
  unsigned char bytes[kLarge];
};
// One window serves all descriptors, so a pointer into it holds only until the next miss refills
// it, whichever file that miss is for.
ReadWindow read_window;

bool in_window(const ReadWindow &w, const xol *d, uint64_t offset, uint64_t size) {
  // The tests subtract instead of adding offset and size, so huge values from a header cannot
  // wrap. With a window of 4096 bytes at 4096, a request for 300 bytes at 8000 starts 3904 bytes
  // in, where only 192 remain, and counts as a miss.
  return w.owner == d && w.owner_id == d->id && offset >= w.start && offset - w.start <= w.size &&
         size <= w.size - (offset - w.start);
}

// The SIZE bytes of D's file at OFFSET, from the window or else read into
// a buffer of their own, which *OWNED then holds for the caller to free.
// Null when they cannot be read, with the error of the read.
const unsigned char *file_bytes(xol *d, uint64_t offset, uint64_t size, unsigned char **owned) {
  ReadWindow &w = read_window;
  *owned = nullptr;
  // Only descriptors opened for reading use the window; for others the bytes are read afresh on
  // each call.
  if (d->direction == xol_read_direction && size <= ReadWindow::kSmall) {
    if (!in_window(w, d, offset, size)) {
      // Forward from the last window: read more at once next time.
      bool forward = w.owner == d && w.owner_id == d->id && offset >= w.start &&
                     offset - w.start <= w.size + ReadWindow::kSmall;
      // In a forward run the reads are 4096, 4096, 8192, 16384, 32768 and then 65536 bytes. The
      // second is still small because the first, not being forward, leaves next_size at kSmall.
      uint64_t want = forward ? w.next_size : ReadWindow::kSmall;
      // Disowned before the buffer is overwritten, so that a read that fails halfway cannot leave
      // mixed bytes that still look like a valid window.
      w.owner = nullptr;
      xol_size_type filesize = xol_get_file_size(d);
      if (filesize > offset && offset <= static_cast<uint64_t>(INT64_MAX)) {
        // Near the end of the file the window is cut to what is left. If that is less than the
        // request, the window read is skipped and the exact read below decides the outcome.
        uint64_t n = filesize - offset < want ? filesize - offset : want;
        // Filling the window is optional, so its failure must not show: the earlier error code is
        // put back, and the read below sets the one the caller sees.
        xol_error_code saved = xol_get_error();
        if (n >= size && _xol_within_file(d, offset, n) && _xol_read_at(d, offset, w.bytes, n)) {
          w.owner = d;
          w.owner_id = d->id;
          w.start = offset;
          w.size = n;
          w.next_size = forward && want < ReadWindow::kLarge ? 2 * want : want;
        }
        xol_set_error(saved);
      }
    }
    if (in_window(w, d, offset, size))
      return w.bytes + (offset - w.start);
  }
  *owned = _xol_read_at_alloc(d, offset, size);
  return *owned;
}

bool elf_slurp_reloc_table_from_section(xol *d, asection *sec, elf_host_shdr *h, uint64_t count,
                                        xol_reloc_entry *dst, asymbol **symbols, bool dynamic) {
  const elf_class_size_info *info = elf_class_sizes(d);
  const elf_backend_table *be = elf_backend(d);
  unsigned entsize = (unsigned)h->entsize;
  if (count == 0)
    return true;
  // The entry size must be the one of the section's own type, so that every
  // entry lies inside the buffer.
  if (entsize != expected_entsize(info, h->type))
    return bad_entsize(d, sec);
  if (count > h->size / entsize)
    return bad_entsize(d, sec);
  unsigned char *owned;
  const unsigned char *buf = file_bytes(d, h->offset, h->size, &owned);
  if (!buf)
    return false;

  // The entry size already matches the section's type, and REL and RELA entries differ in size, so
  // this comparison tells the two apart.
  const bool is_rela = entsize == info->rela_entry_size;
  void (*swap_in)(xol *, const unsigned char *, elf_host_rela *) =
      is_rela ? info->swap_reloca_in : info->swap_reloc_in;
  // A back end may supply only one of the two hooks. Each kind prefers its own and falls back on
  // the other; with neither, the first entry fails.
  elf_info_to_howto_fn hook = nullptr;
  if (is_rela && be->info_to_howto)
    hook = be->info_to_howto;
  else
    hook = be->info_to_howto_rel ? be->info_to_howto_rel : be->info_to_howto;

  // Without a symbol array the limit is 0, so a nonzero index is reported and bound to the
  // absolute symbol, and symbols is not dereferenced.
  const uint64_t limit = symbols ? symbol_limit(d, dynamic) : 0;
  // In executables and shared objects r_offset is a virtual address, while canonical addresses are
  // relative to the section. With vma 0x401000, an offset of 0x401010 becomes 0x10. Dynamic
  // relocations keep the full address, because they do not belong to one target section.
  const bool relative = !dynamic && (d->file_flags & (XF_EXECUTABLE | XF_DYNAMIC));
  asymbol **abs_slot = abs_symbol_slot();
  bool ok = true;
  for (uint64_t i = 0; i < count; i++) {
    elf_host_rela rela;
    swap_in(d, buf + i * entsize, &rela);
    xol_reloc_entry *r = &dst[i];
    r->address = relative ? rela.offset - sec->vma : rela.offset;
    uint64_t s = r_sym_of(info, rela.info);
    if (s == 0) {
      r->symbol_slot = abs_slot;
    } else if (s > limit) {
      _xol_error_handler(_("%pB(%pA): relocation %d has invalid symbol index %ld"), d, sec,
                         (int)i, (long)s);
      // A bad index does not end the read: the error code is set and the entry points at the
      // absolute symbol, but the function can still return true.
      xol_set_error(xol_error_bad_value);
      r->symbol_slot = abs_slot;
    } else {
      // The canonical array leaves out the null symbol, so ELF index 1 is symbols[0]. The
      // relocation keeps the address of the slot, not the symbol itself, so the array must outlive
      // the relocations.
      r->symbol_slot = &symbols[s - 1];
    }
    r->addend = (xol_vma)rela.addend;
    // Cleared first so that a hook that reports success without choosing a howto is still caught
    // by the test below.
    r->howto = nullptr;
    if (!hook || !hook(d, r, &rela) || r->howto == nullptr) {
      ok = false;
      break;
    }
  }
  // Null when the bytes came from the shared window, in which case free does nothing.
  free(owned);
  return ok;
}

bool slurp_reloc_table(xol *d, asection *sec, asymbol **symbols, bool dynamic) {
  // The array is stored only after everything has been read, so a failed attempt leaves this null
  // and a later call starts again.
  if (sec->relocs)
    return true;
  const elf_backend_table *be = elf_backend(d);
  elf_private_section_data *esd = elf_section_private(sec);
  if (!esd)
    return dynamic ? sec->size == 0 : (sec->flags & SF_RELOC) == 0 || sec->reloc_count == 0;

  elf_host_shdr *rel_hdr = nullptr, *rela_hdr = nullptr;
  uint64_t rel_count = 0, rela_count = 0;
  if (dynamic) {
    if (sec->size == 0)
      return true;
    // For dynamic relocations SEC is itself the relocation section. Its own header may be of
    // either kind despite the variable's name; the reader goes by the header's type.
    rel_hdr = &esd->header;
    rel_count = rel_hdr->entsize ? rel_hdr->size / rel_hdr->entsize : 0;
    if (rel_count > UINT64_MAX / sizeof(xol_reloc_entry)) {
      xol_set_error(xol_error_file_too_big);
      return false;
    }
  } else {
    if ((sec->flags & SF_RELOC) == 0 || sec->reloc_count == 0)
      return true;
    rel_hdr = esd->rel.header;
    rela_hdr = esd->rela.header;
    if (rel_hdr && rel_hdr->entsize)
      rel_count = rel_hdr->size / rel_hdr->entsize;
    if (rela_hdr && rela_hdr->entsize)
      rela_count = rela_hdr->size / rela_hdr->entsize;
    if ((!rel_hdr || !rel_hdr->entsize) && (!rela_hdr || !rela_hdr->entsize))
      return false;
    // The callers walk the array by sec->reloc_count, so the entries found in the headers must add
    // up to exactly that number, or they would run past its end.
    if (rel_count + rela_count != sec->reloc_count)
      return false;
    if (!((rel_hdr && sec->relocs_pos == (xol_file_ptr)rel_hdr->offset) ||
          (rela_hdr && sec->relocs_pos == (xol_file_ptr)rela_hdr->offset)))
      xol_assert(__FILE__, __LINE__);
  }

  uint64_t total = rel_count + rela_count;
  if (total > UINT64_MAX / sizeof(xol_reloc_entry)) {
    xol_set_error(xol_error_file_too_big);
    return false;
  }
  // Nothing is allocated for relocation sections the file cannot hold.
  for (const elf_host_shdr *h : {rel_hdr, rela_hdr})
    if (h && !_xol_within_file(d, h->offset, h->size)) {
      xol_set_error(xol_error_file_truncated);
      return false;
    }
  xol_reloc_entry *relocs = nullptr;
  if (total) {
    relocs = static_cast<xol_reloc_entry *>(xol_alloc(d, total * sizeof(xol_reloc_entry)));
    if (!relocs)
      return false;
  }
  // REL entries fill the front of the array and RELA entries follow. With 2 and 3 of them, the
  // RELA part starts at index 2.
  if (rel_hdr &&
      !elf_slurp_reloc_table_from_section(d, sec, rel_hdr, rel_count, relocs, symbols, dynamic))
    return false;
  if (rela_hdr && !elf_slurp_reloc_table_from_section(d, sec, rela_hdr, rela_count,
                                                      relocs + rel_count, symbols, dynamic))
    return false;
  // Runs before relocs is set, so a failure here makes the whole read fail and be repeated on the
  // next call.
  if (be->slurp_secondary_reloc_section &&
      !be->slurp_secondary_reloc_section(d, sec, symbols, dynamic))
    return false;
  sec->relocs = relocs;
  return true;
}

void write_relocs(xol *d, asection *sec, void *failed_arg) {
  // The flag is shared between calls: once a section has failed, later calls with the same flag do
  // nothing, and success never clears it.
  bool *failed = static_cast<bool *>(failed_arg);
  if (*failed || !(sec->flags & SF_RELOC) || sec->reloc_count == 0 || !sec->out_relocs)
    return;
  elf_private_section_data *esd = elf_section_private(sec);
  const elf_class_size_info *info = elf_class_sizes(d);
  // The whole of out_relocs goes into one header, RELA when there is one and REL otherwise.
  elf_host_shdr *h = esd ? (esd->rela.header ? esd->rela.header : esd->rel.header) : nullptr;
  if (!h) {
    *failed = true;
    return;
  }
  bool rela;
  unsigned entsize;
  if (h->type == SHT_RELA) {
    rela = true;
    entsize = info->rela_entry_size;
  } else if (h->type == SHT_REL) {
    rela = false;
    entsize = info->rel_entry_size;
  } else {
    xol_assert(__FILE__, __LINE__);
    *failed = true;
    return;
  }
  h->entsize = entsize;
  // Widened before multiplying, since a 32-bit count times the entry size can exceed 32 bits.
  // Three 64-bit RELA entries take 72 bytes, the last one starting at 48.
  uint64_t size = (uint64_t)sec->reloc_count * entsize;
  h->size = size;
  h->contents = static_cast<unsigned char *>(xol_alloc(d, size));
  if (!h->contents) {
    xol_set_error(xol_error_no_memory);
    *failed = true;
    return;
  }
  // The reverse of the subtraction made on reading: section-relative addresses become virtual
  // addresses again in executables and shared objects.
  xol_vma addr_offset = (d->file_flags & (XF_EXECUTABLE | XF_DYNAMIC)) ? sec->vma : 0;
  asymbol *last_sym = nullptr;
  int last_index = 0;
  for (uint32_t i = 0; i < sec->reloc_count; i++) {
    xol_reloc_entry *r = sec->out_relocs[i];
    asymbol *sym = r->symbol_slot ? *r->symbol_slot : nullptr;
    int n;
    // Neighbouring relocations often name the same symbol, so the last index found is reused
    // instead of being looked up again.
    if (sym && sym == last_sym) {
      n = last_index;
    } else if (!sym || (xol_is_abs_section(sym->section) && sym->value == 0)) {
      // No symbol, or an absolute one of value 0, is written as the null index. This matches the
      // reader, which binds index 0 to the absolute symbol.
      n = 0;
    } else {
      n = _xol_elf_symbol_from_xol_symbol(d, r->symbol_slot);
      if (n < 0) {
        *failed = true;
        return;
      }
      last_sym = sym;
      last_index = n;
    }
    // Must come before the howto is used: for a symbol of another target this call replaces the
    // howto with one of D's target, whose type number is what goes into r_info.
    if (sym && sym->owner && sym->owner->target != d->target && !_xol_elf_validate_reloc(d, r)) {
      *failed = true;
      return;
    }
    if (!r->howto) {
      *failed = true;
      return;
    }
    elf_host_rela out;
    out.offset = r->address + addr_offset;
    out.info = r_info_of(info, (uint64_t)n, r->howto->type);
    out.addend = (int64_t)r->addend;
    if (rela)
      info->swap_reloca_out(d, &out, h->contents + (uint64_t)i * entsize);
    else
      info->swap_reloc_out(d, &out, h->contents + (uint64_t)i * entsize);
  }
  const elf_backend_table *be = elf_backend(d);
  if (be->write_secondary_reloc_section && !be->write_secondary_reloc_section(d, sec))
    *failed = true;
}

// The sections whose relocations are dynamic relocations: REL and RELA
// sections linked to the dynamic symbol table.
bool is_dynamic_reloc_section(const elf_private_data *t, const asection *sec) {
  const elf_private_section_data *esd = elf_section_private(sec);
  // Both callers first refuse a file whose dynsym_index is 0; otherwise relocation sections with a
  // link of 0 would match here.
  return esd && esd->header.link == t->dynsym_index &&
         (esd->header.type == SHT_REL || esd->header.type == SHT_RELA);
}

}  // namespace

extern "C" {

// Both class entry points run the same code, which takes entry sizes and the r_info layout from
// the descriptor, not from the function called.
bool xol_elf64_slurp_reloc_table(xol *d, asection *sec, asymbol **symbols, bool dynamic) {
  return slurp_reloc_table(d, sec, symbols, dynamic);
}

bool xol_elf32_slurp_reloc_table(xol *d, asection *sec, asymbol **symbols, bool dynamic) {
  return slurp_reloc_table(d, sec, symbols, dynamic);
}

void xol_elf64_write_relocs(xol *d, asection *sec, void *failed) {
  write_relocs(d, sec, failed);
}

void xol_elf32_write_relocs(xol *d, asection *sec, void *failed) {
  write_relocs(d, sec, failed);
}

// Gives the bytes needed for the pointer array of _xol_elf_canonicalize_reloc, including its null
// terminator: 3 relocations need 4 pointers, or 32 bytes with 8-byte pointers. A file size of 0
// skips the size check, and -1 means failure.
long _xol_elf_get_reloc_upper_bound(xol *d, asection *sec) {
  if (sec->reloc_count == 0)
    return sizeof(xol_reloc_entry *);
  xol_size_type file_size = xol_get_file_size(d);
  elf_private_section_data *esd = elf_section_private(sec);
  // The relocation sections themselves must fit in the file.
  if (file_size && esd) {
    uint64_t total = 0;
    if (esd->rel.header)
      total += esd->rel.header->size;
    if (esd->rela.header)
      total += esd->rela.header->size;
    if (total > file_size) {
      xol_set_error(xol_error_file_truncated);
      return -1;
    }
  }
  return (long)(((uint64_t)sec->reloc_count + 1) * sizeof(xol_reloc_entry *));
}

// Fills RELPTR with pointers into the section's own array, so the entries are shared, not copied,
// and changes through them are seen by later callers. RELPTR needs room for reloc_count + 1
// pointers.
long _xol_elf_canonicalize_reloc(xol *d, asection *sec, xol_reloc_entry **relptr,
                                 asymbol **symbols) {
  if (!elf_class_sizes(d)->slurp_reloc_table(d, sec, symbols, false))
    return -1;
  xol_reloc_entry *r = sec->relocs;
  for (uint32_t i = 0; i < sec->reloc_count; i++)
    relptr[i] = &r[i];
  relptr[sec->reloc_count] = nullptr;
  return sec->reloc_count;
}

long _xol_elf_get_dynamic_reloc_upper_bound(xol *d) {
  elf_private_data *t = elf_private(d);
  if (t->dynsym_index == 0) {
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  if (d->first_section == nullptr)
    return sizeof(xol_reloc_entry *);
  // Starts at 1 for the null terminator. Sections of 240 and 48 bytes with 24-byte entries give 1
  // + 10 + 2, so 13 pointers.
  uint64_t count = 1, total = 0;
  for (asection *s = d->first_section; s; s = s->next) {
    if (!is_dynamic_reloc_section(t, s))
      continue;
    const elf_host_shdr &h = elf_section_private(s)->header;
    // Unsigned addition wraps, so a sum smaller than before means the sizes overflowed. Unnoticed,
    // a wrapped total could pass the file-size check below.
    if (total + s->size < total) {
      xol_set_error(xol_error_file_truncated);
      return -1;
    }
    total += s->size;
    if (h.entsize)
      count += s->size / h.entsize;
    if (count > (uint64_t)INT64_MAX / sizeof(xol_reloc_entry *)) {
      xol_set_error(xol_error_file_too_big);
      return -1;
    }
  }
  xol_size_type file_size = xol_get_file_size(d);
  if (count > 1 && file_size && total > file_size) {
    xol_set_error(xol_error_file_truncated);
    return -1;
  }
  return (long)(count * sizeof(xol_reloc_entry *));
}

// Joins the relocations of the dynamic relocation sections in section order and ends them with one
// null pointer. On -1 RELPTR may be partly filled and has no terminator.
long _xol_elf_canonicalize_dynamic_reloc(xol *d, xol_reloc_entry **relptr, asymbol **dynsyms) {
  elf_private_data *t = elf_private(d);
  if (t->dynsym_index == 0) {
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  const elf_class_size_info *info = elf_class_sizes(d);
  long total = 0;
  for (asection *s = d->first_section; s; s = s->next) {
    if (!is_dynamic_reloc_section(t, s))
      continue;
    if (!info->slurp_reloc_table(d, s, dynsyms, true))
      return -1;
    const elf_host_shdr &h = elf_section_private(s)->header;
    uint64_t n = h.entsize ? s->size / h.entsize : 0;
    // A read can succeed without producing an array, so the count is dropped to 0 rather than
    // indexing from null.
    if (!s->relocs)
      n = 0;
    for (uint64_t i = 0; i < n; i++)
      *relptr++ = &s->relocs[i];
    total += (long)n;
  }
  *relptr = nullptr;
  return total;
}

bool _xol_elf_init_reloc_shdr(xol *d, elf_reloc_data *reldata, const char *sec_name,
                              bool use_rela, bool delay_name) {
  if (reldata->header)
    xol_assert(__FILE__, __LINE__);
  elf_host_shdr *h = static_cast<elf_host_shdr *>(xol_zalloc(d, sizeof *h));
  if (!h)
    return false;
  reldata->header = h;
  // With DELAY_NAME the name is left at all ones as a placeholder; _xol_elf_set_reloc_sh_name can
  // fill it in later.
  if (delay_name)
    h->name = 0xffffffffu;
  else if (!_xol_elf_set_reloc_sh_name(d, h, sec_name, use_rela))
    return false;
  const elf_class_size_info *info = elf_class_sizes(d);
  h->type = use_rela ? SHT_RELA : SHT_REL;
  h->entsize = use_rela ? info->rela_entry_size : info->rel_entry_size;
  // The class stores the alignment as a power of two, so a value of 3 gives 8.
  h->addralign = (uint64_t)1 << info->file_align_log2;
  return true;
}

bool _xol_elf_set_reloc_sh_name(xol *d, elf_host_shdr *h, const char *sec_name,
                                bool use_rela) {
  const char *prefix = use_rela ? ".rela" : ".rel";
  size_t plen = std::strlen(prefix), nlen = std::strlen(sec_name);
  char *name = static_cast<char *>(xol_alloc(d, plen + nlen + 1));
  if (!name)
    return false;
  std::memcpy(name, prefix, plen);
  // Copies the terminating NUL too: ".rela" and ".text" make ".rela.text" in 5 + 5 + 1 bytes.
  std::memcpy(name + plen, sec_name, nlen + 1);
  elf_private_data *t = elf_private(d);
  if (!t->output_part || !t->output_part->strtab_builder)
    return false;
  xol_size_type index = _xol_elf_strtab_add(t->output_part->strtab_builder, name, false);
  h->name = (uint32_t)index;
  // The failure value is tested both as 32 and as 64 bits of ones, so it is recognised whatever
  // the width of xol_size_type.
  return index != (xol_size_type)0xffffffffu && index != (xol_size_type)-1;
}

// Replaces the howto of a relocation against another target's symbol with the nearest one of D's
// target. The match goes only by field width and by whether it is pc-relative, through a generic
// code: an absolute 32-bit howto becomes XOL_RELOC_32. A width without a code, or a code D's
// target lacks, is reported and fails.
bool _xol_elf_validate_reloc(xol *d, xol_reloc_entry *reloc) {
  asymbol *sym = reloc->symbol_slot ? *reloc->symbol_slot : nullptr;
  if (!sym || !sym->owner || sym->owner->target == d->target)
    return true;
  const xol_reloc_howto *old = reloc->howto;
  xol_reloc_code code = 0;
  if (old) {
    if (old->pc_relative) {
      switch (old->bit_size) {
        case 8: code = XOL_RELOC_8_PCREL; break;
        case 12: code = XOL_RELOC_12_PCREL; break;
        case 16: code = XOL_RELOC_16_PCREL; break;
        case 24: code = XOL_RELOC_24_PCREL; break;
        case 32: code = XOL_RELOC_32_PCREL; break;
        case 64: code = XOL_RELOC_64_PCREL; break;
        default: break;
      }
    } else {
      switch (old->bit_size) {
        case 8: code = XOL_RELOC_8; break;
        case 14: code = XOL_RELOC_14; break;
        case 16: code = XOL_RELOC_16; break;
        case 26: code = XOL_RELOC_26; break;
        case 32: code = XOL_RELOC_32; break;
        case 64: code = XOL_RELOC_64; break;
        default: break;
      }
    }
  }
  const xol_reloc_howto *howto = code ? xol_reloc_type_lookup(d, code) : nullptr;
  if (!howto) {
    _xol_error_handler(_("%pB: %s unsupported"), d, old && old->name ? old->name : "(null)");
    xol_set_error(xol_error_sorry);
    return false;
  }
  // OLD cannot be null here, since a howto is looked up only when a code was derived from OLD.
  // When the two targets disagree on whether the offset is already subtracted, the addend makes up
  // the difference: at address 16, an addend of -4 becomes 12 if only the new howto subtracts it.
  if (old->pc_relative && howto->pcrel_subtracts_offset != old->pcrel_subtracts_offset) {
    if (howto->pcrel_subtracts_offset)
      reloc->addend += reloc->address;
    else
      reloc->addend -= reloc->address;
  }
  reloc->howto = howto;
  return true;
}

// The sections of D whose header type is TYPE, in list order.  The two
// secondary-relocation passes run once per section: gathering the few
// candidates once keeps them linear in the number of sections.
static bool sections_of_type(xol *d, uint32_t type, asection *const **out, uint32_t *count) {
  elf_private_data *t = elf_private(d);
  // One list is kept at a time, keyed by type and section count, so asking for another type or
  // adding a section rebuilds it. A header whose type changes does not, which is why the callers
  // test the type again.
  if (t->typed_sections_of != d->section_count || t->typed_sections_type != type ||
      d->section_count == 0) {
    uint32_t n = 0;
    for (asection *s = d->first_section; s; s = s->next) {
      elf_private_section_data *ssd = elf_section_private(s);
      n += ssd && ssd->header.type == type;
    }
    asection **list = nullptr;
    if (n) {
      list = static_cast<asection **>(xol_alloc(d, (xol_size_type)n * sizeof *list));
      if (!list)
        return false;
      n = 0;
      for (asection *s = d->first_section; s; s = s->next) {
        elf_private_section_data *ssd = elf_section_private(s);
        if (ssd && ssd->header.type == type)
          list[n++] = s;
      }
    }
    t->typed_sections = list;
    t->typed_sections_count = n;
    t->typed_sections_type = type;
    t->typed_sections_of = d->section_count;
  }
  *out = t->typed_sections;
  *count = t->typed_sections_count;
  return true;
}

bool _xol_elf_init_secondary_reloc_section(xol *d, elf_host_shdr *hdr, const char *name,
                                           unsigned int index) {
  if (hdr->type != SHT_RELA)
    return false;
  // Changed before the section is made, because the new section takes a copy of this header and
  // the secondary reader finds its sections by the type in that copy.
  hdr->type = SHT_SECONDARY_RELOC;
  return _xol_elf_make_section_from_shdr(d, hdr, name, (int)index);
}

bool _xol_elf_slurp_secondary_reloc_section(xol *d, asection *sec, asymbol **symbols,
                                            bool dynamic) {
  const elf_backend_table *be = elf_backend(d);
  const elf_class_size_info *info = be->class_size_info;
  elf_private_section_data *esd = elf_section_private(sec);
  if (!esd)
    return true;
  uint32_t ncand = 0;
  asection *const *cand = nullptr;
  if (!sections_of_type(d, SHT_SECONDARY_RELOC, &cand, &ncand))
    return false;
  if (ncand == 0)
    return true;
  const bool elf32 = xol_arch_bits_per_address(d) == 32;
  const bool relative = (d->file_flags & (XF_EXECUTABLE | XF_DYNAMIC)) != 0;
  const uint64_t limit = symbols ? symbol_limit(d, false) : 0;
  asymbol **abs_slot = abs_symbol_slot();
  bool result = true;
  for (uint32_t c = 0; c < ncand; c++) {
    asection *s = cand[c];
    elf_private_section_data *ssd = elf_section_private(s);
    // A secondary section names the section it applies to in its header's info field, which holds
    // an ELF section index.
    if (!ssd || ssd->header.type != SHT_SECONDARY_RELOC || ssd->header.info != esd->elf_index)
      continue;
    if (!be->info_to_howto)
      return false;
    const elf_host_shdr &h = ssd->header;
    // Every entry is read as RELA, so the entries must be of that size.
    if (h.entsize != info->rela_entry_size) {
      bad_entsize(d, s);
      result = false;
      continue;
    }
    uint32_t count = (uint32_t)(h.size / h.entsize);
    unsigned char *buf = _xol_read_at_alloc(d, h.offset, h.size);
    xol_reloc_entry *relocs =
        buf && count ? static_cast<xol_reloc_entry *>(
                           xol_alloc(d, (xol_size_type)count * sizeof(xol_reloc_entry)))
                     : nullptr;
    if (!buf || (count && !relocs)) {
      free(buf);
      result = false;
      continue;
    }
    for (uint32_t i = 0; i < count; i++) {
      elf_host_rela rela;
      info->swap_reloca_in(d, buf + (uint64_t)i * h.entsize, &rela);
      xol_reloc_entry *r = &relocs[i];
      r->address = relative ? rela.offset - sec->vma : rela.offset;
      uint64_t sidx = elf32 ? elf32_r_sym(rela.info) : elf64_r_sym(rela.info);
      bool good = true;
      if (sidx == 0) {
        r->symbol_slot = abs_slot;
      } else if (sidx > limit) {
        _xol_error_handler(_("%pB(%pA): relocation %d has invalid symbol index %ld"), d, sec,
                           (int)i, (long)sidx);
        xol_set_error(xol_error_bad_value);
        r->symbol_slot = abs_slot;
        good = false;
      } else {
        r->symbol_slot = &symbols[sidx - 1];
        // The writer below reports an error and falls back to index 0 for a symbol missing from
        // the output, so symbols named here are flagged to be kept.
        symbols[sidx - 1]->flags |= SYF_KEEP;
      }
      r->addend = (xol_vma)rela.addend;
      r->howto = nullptr;
      bool hook_ok = be->info_to_howto(d, r, &rela) && r->howto != nullptr;
      // Unlike the primary reader, this loop goes on after a bad entry, so each one is reported;
      // the failure is carried in RESULT.
      result = result && good && hook_ok;
    }
    free(buf);
    // Handed over through section_info, the field from which
    // _xol_elf_write_secondary_reloc_section takes its array. It is set even when some entries
    // were bad.
    ssd->section_info = relocs;
  }
  return result;
}

bool _xol_elf_write_secondary_reloc_section(xol *d, asection *sec) {
  if (!sec)
    return false;
  elf_private_section_data *esd = elf_section_private(sec);
  if (!esd)
    return true;
  uint32_t ncand = 0;
  asection *const *cand = nullptr;
  if (!sections_of_type(d, SHT_RELA, &cand, &ncand))
    return false;
  if (ncand == 0)
    return true;
  const elf_class_size_info *info = elf_class_sizes(d);
  const bool elf32 = xol_arch_bits_per_address(d) == 32;
  xol_vma addr_offset = (d->file_flags & (XF_EXECUTABLE | XF_DYNAMIC)) ? sec->vma : 0;
  bool result = true;
  for (uint32_t c = 0; c < ncand; c++) {
    asection *s = cand[c];
    elf_private_section_data *ssd = elf_section_private(s);
    if (!ssd || ssd->header.type != SHT_RELA || ssd->header.info != esd->elf_index)
      continue;
    elf_host_shdr &h = ssd->header;
    // Contents are allocated once per section below, so their presence means this section has been
    // through here before.
    if (h.contents) {
      _xol_error_handler(_("%pB(%pA): error: secondary reloc section processed twice"), d, s);
      xol_set_error(xol_error_bad_value);
      result = false;
      continue;
    }
    // Every entry is written as RELA at its index times the entry size.
    if (h.entsize != info->rela_entry_size && h.entsize != 0) {
      bad_entsize(d, s);
      result = false;
      continue;
    }
    uint32_t count = h.entsize ? (uint32_t)(h.size / h.entsize) : 0;
    if (count == 0) {
      _xol_error_handler(_("%pB(%pA): error: secondary reloc section is empty!"), d, s);
      xol_set_error(xol_error_bad_value);
      result = false;
      continue;
    }
    h.contents = static_cast<unsigned char *>(xol_alloc(d, h.size));
    if (!h.contents) {
      result = false;
      continue;
    }
    xol_reloc_entry *relocs = static_cast<xol_reloc_entry *>(ssd->section_info);
    if (!relocs) {
      _xol_error_handler(_("%pB(%pA): error: internal relocs missing for secondary reloc "
                           "section"),
                         d, s);
      xol_set_error(xol_error_bad_value);
      result = false;
      continue;
    }
    asymbol *last_sym = nullptr;
    int last_index = 0;
    for (uint32_t i = 0; i < count; i++) {
      xol_reloc_entry *r = &relocs[i];
      int n = 0;
      if (r->symbol_slot) {
        asymbol *sym = *r->symbol_slot;
        // The lookup is repeated only when the symbol changes. A failed lookup is remembered as
        // index 0, so a run of entries naming the same missing symbol is reported once.
        if (sym != last_sym) {
          last_index = _xol_elf_symbol_from_xol_symbol(d, r->symbol_slot);
          if (last_index < 0) {
            _xol_error_handler(_("%pB(%pA): error: secondary reloc %u references a missing "
                                 "symbol"),
                               d, s, i);
            xol_set_error(xol_error_bad_value);
            result = false;
            last_index = 0;
          }
          last_sym = sym;
        }
        n = last_index;
        // As in write_relocs, this comes before the type is read, since it may replace the howto.
        if (sym && sym->owner && sym->owner->target != d->target &&
            !_xol_elf_validate_reloc(d, r)) {
          _xol_error_handler(_("%pB(%pA): error: secondary reloc %u references a deleted "
                               "symbol"),
                             d, s, i);
          xol_set_error(xol_error_bad_value);
          result = false;
          n = 0;
        }
      }
      elf_host_rela out;
      out.offset = addr_offset + r->address;
      if (r->howto) {
        out.info = elf32 ? elf32_r_info((uint64_t)n, r->howto->type)
                         : elf64_r_info((uint64_t)n, r->howto->type);
      } else {
        _xol_error_handler(_("%pB(%pA): error: secondary reloc %u is of an unknown type"), d, s,
                           i);
        xol_set_error(xol_error_bad_value);
        result = false;
        // The entry is still written, with zero info, so the following ones keep their places; the
        // function returns false all the same.
        out.info = 0;
      }
      out.addend = (int64_t)r->addend;
      info->swap_reloca_out(d, &out, h.contents + (uint64_t)i * info->rela_entry_size);
    }
  }
  return result;
}

xol_vma _xol_elf_rel_local_sym(xol *d, elf_host_sym *sym, asection **psec, xol_vma addend) {
  asection *sec = *psec;
  // The addend is added before the lookup because the pieces of a merged section move separately:
  // symbol plus addend picks the piece. The callee gets PSEC itself, so it can redirect the caller
  // to another section.
  xol_vma value = sym->value + addend;
  if (sec->info_kind != SEC_INFO_MERGE)
    return value;
  return _xol_merged_section_offset(
      d, psec, static_cast<merge_section_info *>(elf_section_private(sec)->section_info), value);
}

xol_vma _xol_elf_section_offset(xol *d, xol_link_context *info, asection *sec, xol_vma offset) {
  switch (sec->info_kind) {
    case SEC_INFO_STABS:
      return _xol_stab_section_offset(
          sec, static_cast<stab_section_edits *>(elf_section_private(sec)->section_info), offset);
    case SEC_INFO_EH_FRAME:
      return _xol_elf_eh_frame_section_offset(d, info, sec, offset);
    default:
      if (sec->flags & SF_ELF_REVERSE_COPY) {
        unsigned opb = xol_octets_per_byte(d, sec);
        xol_vma bytes = elf_backend(d)->class_size_info->arch_bits / 8;
        // Entries of a reverse-copied section are mirrored. In a 32-byte section with 8-byte
        // entries and one octet per byte, offset 0 maps to 24, 8 to 16 and 24 to 0.
        return (sec->size - bytes) / (opb ? opb : 1) - offset;
      }
      return offset;
  }
}

xol_reloc_status xol_elf_generic_reloc(xol *d, xol_reloc_entry *reloc, asymbol *symbol,
                                       void *data, asection *input_section, xol *output,
                                       char **error_message) {
  // For relocatable output against an ordinary symbol the entry only moves with its section:
  // address 0x10 in a section placed at 0x200 becomes 0x210. A section symbol, or a nonzero addend
  // held in the contents, needs the contents adjusted, so RS_CONTINUE leaves the work to the
  // caller.
  if (output && symbol && !(symbol->flags & SYF_SECTION_SYM) &&
      (!reloc->howto->addend_in_contents || reloc->addend == 0)) {
    reloc->address += input_section->out_offset;
    return RS_OK;
  }
  return RS_CONTINUE;
}

xol_reloc_status _xol_elf_rel_vtable_reloc_fn(xol *d, xol_reloc_entry *reloc, asymbol *symbol,
                                              void *data, asection *input_section,
                                              xol *output, char **error_message) {
  // Reports success without touching the entry or the data, so such relocations leave the section
  // contents as they are.
  return RS_OK;
}

void _xol_elf_no_info_to_howto(xol *d, xol_reloc_entry *reloc, elf_host_rela *rela) {
  XOL_FAIL();
}

int _xol_elf_reloc_type_class(const xol_link_context *info, const asection *rel_sec,
                              const elf_host_rela *rela) {
  // Puts every relocation in the same class, whatever its type, for back ends that make no
  // distinction.
  return 0;
}

// For callers that expect one relocation header per section: having both kinds trips the
// assertion, and REL is the one returned. Null means there is none.
elf_host_shdr *_xol_elf_single_rel_hdr(asection *sec) {
  elf_private_section_data *esd = elf_section_private(sec);
  if (!esd)
    return nullptr;
  if (esd->rel.header) {
    if (esd->rela.header)
      xol_assert(__FILE__, __LINE__);
    return esd->rel.header;
  }
  return esd->rela.header;
}

asection *_xol_elf_plt_get_reloc_section(xol *d, const char *name) {
  const elf_backend_table *be = elf_backend(d);
  // Relocations for the PLT apply to the GOT slots it jumps through, so on such back ends ".plt"
  // is looked up as ".got.plt", or as ".got" when that section does not exist.
  if (elf_backend_flag(be, EBF_USES_GOT_PLT) && std::strcmp(name, ".plt") == 0) {
    asection *sec = xol_get_section_by_name(d, ".got.plt");
    return sec ? sec : xol_get_section_by_name(d, ".got");
  }
  return xol_get_section_by_name(d, name);
}

}  // extern "C"
