// Writing PE/COFF files: the symbol-table writer shared by every target
// (coff-write.cpp) and the file layout and object writer of the COFF
// back end, one body per flavour (PE object and image, i386 and x86-64).
#pragma once

#include <endian.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "coff-internal.h"

// Running values of one pass over the output symbols: entries written, the
// string table so far (its strings in the order their offsets were given).
struct coff_write_state {
  // The string buffer hangs off a raw pointer with its own used and allocated counts, so copying
  // is deleted below: two states sharing one buffer would each go on appending to it.
  uint64_t written = 0;
  uint64_t string_size = 0;
  char *strings = nullptr;
  size_t strings_used = 0;
  size_t strings_cap = 0;

  coff_write_state() = default;
  coff_write_state(const coff_write_state &) = delete;
  coff_write_state &operator=(const coff_write_state &) = delete;
  ~coff_write_state();
  // Appends S (LEN bytes) and gives its offset from the length word.
  bool add_string(const char *s, size_t len, uint64_t *offset);
};

int coff_count_linenumbers(xol *d);
// The writer takes first_undef as a position in output_symbols and hands it to write_relocs, where
// the by-name index of undefined symbols starts. It has to run before relocations are written,
// since they read symbol indexes.
bool coff_renumber_symbols(xol *d, int *first_undef);
void coff_mangle_symbols(xol *d);
bool coff_write_symbol(xol *d, asymbol *sym, coff_symtab_entry *native, coff_write_state &st);
bool coff_write_alien_symbol(xol *d, asymbol *sym, internal_syment *isym,
                             internal_aux_entry *iaux, coff_write_state &st);
bool coff_write_symbols(xol *d);
bool coff_write_linenumbers(xol *d);

namespace xol_coff {

// Works by remainder, so A need not be a power of two, and 0 or 1 means no alignment. With v =
// 0x1234 and a = 0x200 the remainder is 0x34 and the result 0x1400. A sum past 64 bits gives the
// all-ones value instead of wrapping to a small position.
inline uint64_t round_up_to(uint64_t v, uint64_t a) {
  if (a <= 1)
    return v;
  uint64_t r = v % a;
  if (r == 0)
    return v;
  uint64_t up;
  if (__builtin_add_overflow(v, a - r, &up))
    return ~uint64_t(0);
  return up;
}

// Holds no state of its own: everything lives in the descriptor and its private data. Layout runs
// once, on the first contents write or at the latest in coff_write_object_contents, and
// output_begun records that it has happened.
template <class Arch, bool Image>
struct coff_writer {
  static constexpr bool x64 = Arch::x64;

  // Compares instead of subtracting, because the difference of two 64-bit addresses does not fit
  // the int that qsort expects.
  static int sort_by_secaddr(const void *a, const void *b) {
    const asection *x = *static_cast<asection *const *>(a);
    const asection *y = *static_cast<asection *const *>(b);
    return x->vma < y->vma ? -1 : x->vma > y->vma ? 1 : 0;
  }

  // Images: the sections in address order, the list rebuilt to match.
  static bool sort_sections(xol *d) {
    // Fewer than two sections need no sorting, and leaving early also guarantees that v[0] and v[n
    // - 1] exist when the list is relinked.
    uint32_t n = 0;
    for (asection *s = d->first_section; s; s = s->next)
      n++;
    if (n < 2)
      return true;
    asection **v = static_cast<asection **>(xol_malloc(n * sizeof(asection *)));
    if (!v)
      return false;
    uint32_t i = 0;
    for (asection *s = d->first_section; s; s = s->next)
      v[i++] = s;
    qsort(v, n, sizeof *v, sort_by_secaddr);
    for (i = 0; i < n; i++) {
      v[i]->prev = i ? v[i - 1] : nullptr;
      v[i]->next = i + 1 < n ? v[i + 1] : nullptr;
    }
    d->first_section = v[0];
    d->last_section = v[n - 1];
    free(v);
    return true;
  }

  // NEXT_INDEX is one past the last number given out, not a section count. With a limit of 10,
  // eight numbered sections leave 9 and pass, while a ninth leaves 10 and is refused.
  static bool too_many_sections(xol *d, uint64_t next_index) {
    const coff_backend_table *be = coff_backend(d);
    if (next_index < be->max_section_count)
      return false;
    xol_set_error(xol_error_file_too_big);
    _xol_error_handler(_("%pB: too many sections (%d)"), d, static_cast<int>(next_index));
    return true;
  }

  // Gives sections their numbers, file positions and padded sizes. It changes s->size, so running
  // it a second time would pad again; callers test output_begun first.
  static bool coff_compute_section_file_positions(xol *d) {
    const coff_backend_table *be = coff_backend(d);
    pe_private_data *pd = pe_data(d);
    // For objects this value matters just for demand paging; images replace it with their file
    // alignment.
    uint64_t page = 4096;
    if (Image) {
      const pe_optional_header &oh = pd->optional_header;
      // A link takes the header's value even when it is zero, which then means a page of 1 and so
      // no padding. Outside a link, zero falls back to 512.
      if (pd->coff.link_context || oh.FileAlignment) {
        if (static_cast<int32_t>(oh.FileAlignment) < 0) {
          xol_set_error(xol_error_file_too_big);
          _xol_error_handler(_("%pB: page size is too large (0x%x)"), d, oh.FileAlignment);
          return false;
        }
        // A loader takes powers of two up to 64 KiB; any other value (from
        // a damaged input) would pad every section by as much.
        if ((oh.FileAlignment & (oh.FileAlignment - 1)) != 0 || oh.FileAlignment > 0x10000) {
          xol_set_error(xol_error_bad_value);
          _xol_error_handler(_("%pB: page size is too large (0x%x)"), d, oh.FileAlignment);
          return false;
        }
        page = oh.FileAlignment ? oh.FileAlignment : 1;
      } else {
        page = 512;
      }
    }
    // Must come before the header sizes are added up, since this flag decides whether room for the
    // optional header is reserved.
    if (d->start_address)
      d->file_flags |= XF_EXECUTABLE;
    uint64_t pos = be->file_header_size;
    if (d->file_flags & XF_EXECUTABLE)
      pos += be->optional_header_size;
    // Dropping the paging flag switches off the step below that makes file position and address
    // agree modulo the page.
    if (Image && pd->optional_header.SectionAlignment < 4096)
      d->file_flags &= ~XF_DEMAND_PAGED;
    // Room is reserved for every section in the list, including empty image sections whose headers
    // are later left out, so contents cannot overlap the header table.
    pos += static_cast<uint64_t>(d->section_count) * be->section_header_size;

    // Sorting precedes numbering and placement, so section numbers, headers and file contents in
    // an image all follow address order.
    if (Image && !sort_sections(d))
      return false;
    uint64_t next = 1;
    for (asection *s = d->first_section; s; s = s->next) {
      // An empty image section gets no header, so it must not use up a number. Sizes 10, 0, 20
      // give the indexes 1, 1, 2, and the third section matches the second header written.
      if (Image && s->size == 0) {
        s->format_index = 1;
        continue;
      }
      s->format_index = static_cast<int32_t>(next);
      if (next < be->max_section_count)
        next++;
      else
        break;
    }
    if (too_many_sections(d, next))
      return false;

    if (Image) {
      // Virtual sizes are taken here because the next loop pads s->size to the file alignment. A
      // nonzero value set earlier is kept.
      for (asection *s = d->first_section; s; s = s->next) {
        coff_section_data *sd = coff_make_section_data(d, s);
        if (!sd)
          return false;
        if (!sd->pe_data) {
          sd->pe_data = static_cast<pe_section_data *>(xol_zalloc(d, sizeof(pe_section_data)));
          if (!sd->pe_data)
            return false;
        }
        if (sd->pe_data->virtual_size == 0)
          sd->pe_data->virtual_size = s->size;
      }
    }

    asection *previous = nullptr;
    bool padded = false;
    for (asection *s = d->first_section; s; s = s->next) {
      if (!(s->flags & SF_HAS_CONTENTS) || (Image && s->size == 0))
        continue;
      // The cap at 63 keeps the shift defined for any alignment power.
      const uint64_t a = uint64_t(1) << (s->align_power < 63 ? s->align_power : 63);
      // raw_size keeps the length before padding, while size goes on to include it.
      s->raw_size = s->size;
      const uint64_t old_size = s->size;
      // In executables the gap in front of an aligned section is added to the size of the section
      // before it, so the sizes account for the file without holes between them.
      if (d->file_flags & XF_EXECUTABLE) {
        uint64_t before = pos;
        pos = round_up_to(pos, a);
        if (previous)
          previous->size += pos - before;
      }
      // Advances to the next position that equals the address modulo the page. For vma 0x401000,
      // pos 0x450 and page 0x200 the step is 0x1b0, giving 0x600. Unsigned wrap-around is harmless
      // when the address is below the position, because the page is a power of two or 1.
      if ((d->file_flags & XF_DEMAND_PAGED) && (s->flags & SF_ALLOC) && page)
        pos += (s->vma - pos) % page;
      s->contents_pos = static_cast<xol_file_ptr>(pos);
      if (Image)
        s->size = round_up_to(s->size, page);
      // An executable pads the end position to the section's alignment, whereas an object pads the
      // size itself, independent of where the section starts.
      if (d->file_flags & XF_EXECUTABLE) {
        uint64_t end = pos + s->size;
        uint64_t aligned = round_up_to(end, a);
        s->size += aligned - end;
        pos = aligned;
      } else {
        s->size = round_up_to(s->size, a);
        pos += s->size;
      }
      // Assigned anew each round, so after the loop it speaks for the last section placed. Padding
      // of earlier sections lies before later contents and needs no separate write.
      padded = s->size != old_size;
      if (Image && coff_section_of(s) && coff_section_of(s)->pe_data &&
          coff_section_of(s)->pe_data->virtual_size < s->size)
        padded = true;
      // The load address is cleared because coff_set_section_contents uses it as a counter of the
      // records in this section.
      if (strcmp(s->name, ".lib") == 0) {
        s->vma = s->lma = 0;
        s->vma_set_by_user = 1;
      }
      previous = s;
    }
    // Nobody supplies the padding bytes of the last section, so one zero at pos - 1 makes the file
    // reach its full laid-out length.
    if (padded) {
      unsigned char zero = 0;
      if (xol_seek(d, static_cast<xol_file_ptr>(pos - 1), SEEK_SET) != 0 ||
          xol_bwrite(&zero, 1, d) != 1)
        return false;
    }
    // Relocations start at the next multiple of 4. Setting output_begun afterwards stops later
    // calls from laying out the file again.
    pd->coff.reloc_base = round_up_to(pos, 4);
    d->output_begun = 1;
    return true;
  }

  static bool coff_set_section_contents(xol *d, asection *sec, const void *data, xol_file_ptr offset,
                                   xol_size_type count) {
    // The first write triggers the layout, because no section has a file position before it.
    if (!d->output_begun && !coff_compute_section_file_positions(d))
      return false;
    if (sec->name[0] == '.' && sec->name[1] == 'l' && strcmp(sec->name, ".lib") == 0) {
      // Each record starts with its length in 32-bit words.
      const unsigned char *p = static_cast<const unsigned char *>(data);
      uint64_t left = count;
      while (left >= 4) {
        // A zero length would never advance, and a length beyond the remaining bytes would carry p
        // past the buffer, so both end the loop. For 12 bytes holding lengths 2 and 1, the first
        // record takes 8 bytes, the second 4, and lma rises by 2.
        uint64_t words = d->target->read_u32(p);
        if (words == 0)
          break;
        sec->lma++;
        if (words > left / 4)
          break;
        p += words * 4;
        left -= words * 4;
      }
      if (left != 0)
        xol_assert("coffcode", 4231);
    }
    // Real positions come after the headers and are never zero, so zero marks a section without
    // file space; the write then succeeds with nothing done.
    if (sec->contents_pos == 0)
      return true;
    // Held contents (already updated by the caller) are written with the
    // file.
    if (coff_private(d)->contents_held && sec->contents)
      return true;
    if (xol_seek(d, sec->contents_pos + offset, SEEK_SET) != 0)
      return false;
    if (count == 0)
      return true;
    return static_cast<xol_size_type>(xol_bwrite(data, count, d)) == count;
  }

  // Matches by prefix, so .debug_info and .stabstr count as debug sections too.
  static bool is_debug_name(const char *name) {
    static const char *const prefixes[] = {".debug", ".zdebug", ".gnu.linkonce.wi.",
                                           ".gnu.linkonce.wt.", ".stab"};
    for (const char *p : prefixes)
      if (strncmp(name, p, strlen(p)) == 0)
        return true;
    return false;
  }

  // Builds the PE section characteristics except for the alignment bits, which
  // coff_write_object_contents adds. The name outranks the flags: a debug section keeps only its
  // duplicate handling and becomes read-only, discardable data. If neither COMDAT condition holds,
  // .debug_info gives 0x42000040.
  static uint32_t sec_to_styp_flags(const char *name, uint32_t flags) {
    bool dbg = is_debug_name(name);
    if (dbg)
      flags = (flags & (SF_LINK_ONCE | SF_DUPLICATES)) | SF_DEBUGGING | SF_READONLY;
    uint32_t c = 0;
    if (flags & SF_CODE)
      c |= 0x20 | 0x20000000;
    if (flags & (SF_DATA | SF_DEBUGGING))
      c |= 0x40;
    if ((flags & SF_ALLOC) && !(flags & SF_LOAD))
      c |= 0x80;
    if ((flags & (SF_IS_COMMON | SF_LINK_ONCE)) || (flags & SF_DUPLICATES) != SF_DUP_DISCARD)
      c |= 0x1000;
    if (flags & SF_DEBUGGING)
      c |= 0x02000000;
    if ((flags & (SF_EXCLUDE | SF_NEVER_LOAD)) && !dbg)
      c |= 0x800;
    // Read and write access are expressed the other way round in the flags: a section is readable
    // unless marked no-read, and writable unless marked read-only.
    if (!(flags & SF_COFF_NOREAD))
      c |= 0x40000000;
    if (!(flags & SF_READONLY))
      c |= 0x80000000;
    if (flags & SF_COFF_SHARED)
      c |= 0x10000000;
    return c;
  }

  // COMDAT sections: the selection goes into the section symbol's aux
  // record, and that symbol moves to the front of its section's symbols.
  static void mark_comdat(xol *d, asection *sec) {
    asymbol **syms = d->output_symbols;
    if (!syms)
      return;
    // Remembers the first symbol belonging to the section, the slot its section symbol must end up
    // in.
    uint32_t first = UINT32_MAX;
    for (uint32_t i = 0; i < d->symbol_count && syms[i]; i++) {
      asymbol *sym = syms[i];
      if (!sym->section)
        continue;
      // Symbols may still point at an input section, so the comparison goes through the output
      // section when there is one.
      asection *out = sym->section->out_section ? sym->section->out_section : sym->section;
      if (out != sec)
        continue;
      if (first == UINT32_MAX)
        first = i;
      if (strcmp(sym->name ? sym->name : "", sec->name) != 0 || !coff_family(sym->owner) ||
          !sym->owner->backend_data)
        continue;
      // Only a static, typeless native symbol with an aux record qualifies. The aux count is
      // tested before e[1] is touched, because the aux record sits in the entry right after the
      // symbol.
      coff_symtab_entry *e = reinterpret_cast<coff_symbol *>(sym)->native;
      if (!e || !e->is_symbol || e->u.sym.aux_count == 0 || e->u.sym.storage_class != C_STAT ||
          e->u.sym.type != 0)
        continue;
      if (e[1].is_symbol)
        xol_assert("coffcode", 3712);
      // PE selection numbers: 1 allows no duplicates, 2 accepts any copy, 3 wants equal size and 4
      // equal contents.
      uint8_t sel = 2;
      switch (sec->flags & SF_DUPLICATES) {
        case SF_DUP_ONE_ONLY: sel = 1; break;
        case SF_DUP_SAME_SIZE: sel = 3; break;
        case SF_DUP_SAME_CONTENTS: sel = 4; break;
        default: sel = 2; break;
      }
      e[1].u.aux.section.selection = sel;
      if (first < i) {
        // Shifts the symbols in between up by one, keeping their order. With first = 3 and i = 5,
        // entries 3 and 4 move to 4 and 5, and the section symbol lands in 3.
        memmove(&syms[first + 1], &syms[first], (i - first) * sizeof *syms);
        syms[first] = sym;
      }
      return;
    }
  }

  // The output symbols from the first undefined one on, by name: where a
  // relocation names a symbol of another descriptor it refers to these.
  struct undefined_index {
    struct item {
      const char *name;
      uint32_t pos;
      asymbol *sym;
    };
    // The array is owned here, but the names are borrowed from the symbols, which must outlive the
    // index.
    item *items = nullptr;
    uint32_t count = 0;
    ~undefined_index() { free(items); }
    static int cmp(const void *a, const void *b) {
      const item *x = static_cast<const item *>(a), *y = static_cast<const item *>(b);
      int c = strcmp(x->name, y->name);
      // Equal names are ordered by output position, so the outcome does not depend on how qsort
      // treats ties.
      return c ? c : (x->pos < y->pos ? -1 : x->pos > y->pos ? 1 : 0);
    }
    bool build(xol *d, uint32_t from) {
      uint32_t n = d->symbol_count > from ? d->symbol_count - from : 0;
      if (!n)
        return true;
      items = static_cast<item *>(xol_malloc(n * sizeof(item)));
      if (!items)
        return false;
      // The symbol list may end early at a null entry, so count follows what was stored rather
      // than the size allocated.
      for (uint32_t i = from; i < d->symbol_count && d->output_symbols[i]; i++) {
        asymbol *s = d->output_symbols[i];
        items[count++] = {s->name ? s->name : "", i, s};
      }
      qsort(items, count, sizeof(item), cmp);
      return true;
    }
    // Searches for the lowest entry not below NAME, so among duplicates the symbol that comes
    // first in the output wins. An empty index yields null.
    asymbol *find(const char *name) const {
      uint32_t lo = 0, hi = count;
      while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (strcmp(items[mid].name, name) < 0)
          lo = mid + 1;
        else
          hi = mid;
      }
      return lo < count && strcmp(items[lo].name, name) == 0 ? items[lo].sym : nullptr;
    }
  };

  // Needs relocs_pos from the layout of the tables and symbol indexes from coff_renumber_symbols,
  // so it runs after both.
  static bool write_relocs(xol *d, int first_undef) {
    const coff_backend_table *be = coff_backend(d);
    coff_private_data *cd = coff_private(d);
    undefined_index undef;
    bool undef_built = false;
    unsigned char buf[16];
    for (asection *s = d->first_section; s; s = s->next) {
      if (s->reloc_count == 0)
        continue;
      if (xol_seek(d, s->relocs_pos, SEEK_SET) != 0)
        return false;
      // The count field in a PE section header has 16 bits. From 0xffff relocations on, an extra
      // leading record carries the true count, itself included: 70000 relocations store 70001. The
      // size calculations in coff_write_object_contents reserve the same extra entry.
      if (s->reloc_count >= 0xffff) {
        coff_internal_reloc first{};
        first.address = static_cast<uint64_t>(s->reloc_count) + 1;
        be->write_reloc_entry(d, &first, buf);
        if (xol_bwrite(buf, be->reloc_entry_size, d) != be->reloc_entry_size)
          return false;
      }
      for (uint32_t i = 0; i < s->reloc_count; i++) {
        xol_reloc_entry *r = s->out_relocs ? s->out_relocs[i] : nullptr;
        if (!r) {
          xol_set_error(xol_error_bad_value);
          return false;
        }
        coff_internal_reloc n{};
        asymbol *sym = r->symbol_slot ? *r->symbol_slot : nullptr;
        // A symbol from another descriptor has no index in this output, so its namesake among the
        // undefined symbols takes its place. The index is built on first need, and outputs without
        // such references never pay for the sort.
        if (sym && sym->owner != d && sym->name) {
          if (!undef_built) {
            if (!undef.build(d, static_cast<uint32_t>(first_undef)))
              return false;
            undef_built = true;
          }
          if (asymbol *found = undef.find(sym->name))
            sym = found;
        }
        // The stored address includes the section's own address, while r->address is relative to
        // the section.
        n.address = r->address + s->vma;
        if (sym) {
          // Absolute relocations use index -1. A relocation with no symbol at all keeps the zero
          // from initialisation.
          if (sym == xol_abs_section_ptr->symbol) {
            n.symbol_index = -1;
          } else {
            // By now backend_data holds the symbol's output index stored as a pointer value, not
            // an address. The range check keeps an unnumbered or stale value out of the file.
            uint64_t index = reinterpret_cast<uintptr_t>(sym->backend_data);
            // Indexes run from 0 to one below the number of entries.
            if (index >= static_cast<uint64_t>(cd->raw_to_symbol_count)) {
              xol_set_error(xol_error_bad_value);
              _xol_error_handler(_("%pB: reloc against a non-existent symbol index: %ld"), d,
                                 static_cast<long>(index));
              return false;
            }
            n.symbol_index = static_cast<int64_t>(index);
          }
        }
        n.type = r->howto ? static_cast<uint16_t>(r->howto->type) : 0;
        be->write_reloc_entry(d, &n, buf);
        if (xol_bwrite(buf, be->reloc_entry_size, d) != be->reloc_entry_size)
          return false;
      }
    }
    return true;
  }

  // The next little-endian 16-bit word of D; a lone last byte is its own
  // value.  False when nothing is left.
  static bool coff_read_word(xol *d, unsigned int *value) {
    unsigned char b[2];
    int64_t got = xol_bread(b, 2, d);
    if (got <= 0) {
      *value = 0;
      return false;
    }
    *value = got == 1 ? b[0] : static_cast<unsigned int>(xol_getl16(b));
    return true;
  }

  // The image checksum: the 16-bit sum of the file with the field zeroed,
  // plus the file's length.  The sum reads the file in large blocks rather
  // than a word at a time.
  static bool write_checksum(xol *d) {
    unsigned char w[4];
    unsigned int pe_offset;
    if (xol_seek(d, 0x3c, SEEK_SET) != 0 || !coff_read_word(d, &pe_offset))
      return false;
    // The checksum sits 0x58 bytes after the PE signature: 4 for the signature, 20 for the file
    // header and 64 into the optional header. A signature at 0x80 puts it at 0xd8.
    uint64_t field = pe_offset + 0x58;
    memset(w, 0, 4);
    if (xol_seek(d, static_cast<xol_file_ptr>(field), SEEK_SET) != 0 || xol_bwrite(w, 4, d) != 4)
      return false;
    if (xol_seek(d, 0, SEEK_SET) != 0)
      return false;
    uint64_t total = 0, length = 0;
    enum { kBlock = 1 << 16 };
    unsigned char *buf = static_cast<unsigned char *>(xol_malloc(kBlock));
    if (!buf)
      return false;
    for (;;) {
      int64_t got = xol_bread(buf, kBlock, d);
      if (got <= 0)
        break;
      uint64_t n = static_cast<uint64_t>(got);
      uint64_t i = 0;
      // Four 16-bit words at a time, in two 32-bit lanes each; the carries
      // are folded in at the end of the block (a lane cannot overflow
      // within 64 KiB).
      uint64_t lanes = 0;
      // A full block makes 8192 rounds, each adding at most 2 * 0xffff to a lane, so a lane peaks
      // at 0x3fffc000.
      for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, buf + i, 8);  // the host is little-endian, as the file
        w = le64toh(w);
        lanes += (w & 0x0000ffff0000ffffull) + ((w >> 16) & 0x0000ffff0000ffffull);
      }
      total += (lanes & 0xffffffffu) + (lanes >> 32);
      // Adding the carry back into the low 16 bits gives the same result whether done per word or
      // per block, which is why the lanes can be summed first. For example, 0x12345 folds to
      // 0x2346.
      while (total >> 16)
        total = (total & 0xffff) + (total >> 16);
      for (; i + 1 < n; i += 2) {
        total += static_cast<uint64_t>(buf[i]) | static_cast<uint64_t>(buf[i + 1]) << 8;
        total = (total & 0xffff) + (total >> 16);
      }
      if (i < n) {
        // Blocks are even in size, so only the file's last byte is odd.
        total += buf[i];
        total = (total & 0xffff) + (total >> 16);
      }
      length += n;
      if (n < kBlock)
        break;
    }
    free(buf);
    // The length is added after folding and is not folded itself: a sum of 0x2346 and a file of
    // 0x600 bytes give 0x2946.
    uint32_t sum = static_cast<uint32_t>((total & 0xffff) + length);
    xol_putl32(sum, w);
    return xol_seek(d, static_cast<xol_file_ptr>(field), SEEK_SET) == 0 && xol_bwrite(w, 4, d) == 4;
  }

  // The contents a link held in memory, each section in one write.
  static bool write_held_contents(xol *d) {
    for (asection *s = d->first_section; s; s = s->next) {
      if (!s->contents || !s->size || !s->contents_pos || !(s->flags & SF_HAS_CONTENTS))
        continue;
      if (xol_seek(d, s->contents_pos, SEEK_SET) != 0 ||
          static_cast<xol_size_type>(xol_bwrite(s->contents, s->size, d)) != s->size)
        return false;
    }
    // While this mark is set, coff_set_section_contents skips sections that have contents in
    // memory. Clearing it lets later writes reach the file directly.
    coff_private(d)->contents_held = 0;
    return true;
  }

  // Completes the file once contents are placed: relocations follow the contents, then line
  // numbers, then symbols and strings. Section headers go out before the symbols, but the file
  // header waits until symbol counts and flags are known, and an image's checksum comes last of
  // all.
  static bool coff_write_object_contents(xol *d) {
    const coff_backend_table *be = coff_backend(d);
    pe_private_data *pd = pe_data(d);
    coff_private_data *cd = &pd->coff;
    // Sets a default error for the plain read, seek and write failures below; more specific
    // failures overwrite it.
    xol_set_error(xol_error_system_call);
    int lnno_count = coff_count_linenumbers(d);
    // Covers files for which no section contents were ever set, so that nothing has triggered the
    // layout yet.
    if (!d->output_begun && !coff_compute_section_file_positions(d))
      return false;
    if (cd->contents_held && !write_held_contents(d))
      return false;

    uint64_t reloc_size = 0;
    for (asection *s = d->first_section; s; s = s->next)
      reloc_size += (static_cast<uint64_t>(s->reloc_count) + (s->reloc_count >= 0xffff ? 1 : 0)) *
                    be->reloc_entry_size;
    // The tables are packed without gaps. With reloc_base 0x400 and three 10-byte relocations,
    // line numbers start at 0x41e.
    uint64_t lineno_base = cd->reloc_base + reloc_size;
    uint64_t sym_base = lineno_base + static_cast<uint64_t>(lnno_count) * be->line_entry_size;

    uint64_t reloc_pos = cd->reloc_base, line_pos = lineno_base;
    for (asection *s = d->first_section; s; s = s->next) {
      if (s->line_count) {
        s->lines_pos = s->moving_lines_pos = static_cast<xol_file_ptr>(line_pos);
        line_pos += static_cast<uint64_t>(s->line_count) * be->line_entry_size;
      } else {
        s->lines_pos = 0;
      }
      if (s->reloc_count) {
        s->relocs_pos = static_cast<xol_file_ptr>(reloc_pos);
        reloc_pos += (static_cast<uint64_t>(s->reloc_count) + (s->reloc_count >= 0xffff ? 1 : 0)) *
                     be->reloc_entry_size;
      } else {
        s->relocs_pos = 0;
      }
    }

    uint64_t header_pos = be->file_header_size;
    if (d->file_flags & XF_EXECUTABLE)
      header_pos += be->optional_header_size;
    if (xol_seek(d, static_cast<xol_file_ptr>(header_pos), SEEK_SET) != 0)
      return false;
    bool has_relocs = false, has_lines = false, has_debug = false, long_names = false;
    asection *text = nullptr, *data = nullptr, *bss = nullptr;
    // Offsets count from the start of the string table, whose first 4 bytes hold its length. Long
    // section names come first there, in section order, each with its terminator: names of 12 and
    // 9 characters become /4 and /17.
    uint64_t string_offset = 4;
    uint32_t written_headers = 0;
    unsigned char raw[40];
    for (asection *s = d->first_section; s; s = s->next) {
      coff_internal_scnhdr h;
      memset(&h, 0, sizeof h);
      size_t len = strlen(s->name);
      // A name of exactly 8 characters fills the field and has no terminator.
      memcpy(h.name, s->name, len < 8 ? len : 8);
      if (*be->long_section_names && len > 8) {
        // The field has room for the slash and seven digits, so 9999999 is the largest offset it
        // can hold.
        if (string_offset >= 10000000) {
          xol_set_error(xol_error_file_too_big);
          _xol_error_handler(_("%pB: section %pA: string table overflow at offset %ld"), d, s,
                             static_cast<long>(string_offset));
          return false;
        }
        char buf[16];
        snprintf(buf, sizeof buf, "/%lu", static_cast<unsigned long>(string_offset));
        memset(h.name, 0, 8);
        memcpy(h.name, buf, strlen(buf) < 8 ? strlen(buf) : 8);
        string_offset += len + 1;
        long_names = true;
      }
      h.address = strcmp(s->name, ".lib") == 0 ? 0 : s->vma;
      if (Image && coff_section_of(s) && coff_section_of(s)->pe_data)
        h.virtual_size = coff_section_of(s)->pe_data->virtual_size;
      h.raw_size = s->size;
      if (s->size && (s->flags & (SF_LOAD | SF_HAS_CONTENTS)))
        h.contents_pos = s->contents_pos;
      h.relocs_pos = s->relocs_pos;
      h.lines_pos = s->lines_pos;
      h.reloc_count = s->reloc_count;
      h.line_count = s->line_count;
      h.characteristics = sec_to_styp_flags(s->name, s->flags);
      // A copied section keeps its COMDAT mark: sections of the selections
      // "no duplicates" and "associative" are not link-once when read, and
      // without the mark the link would drop their selection.
      if (!Image && coff_section_of(s) && coff_section_of(s)->pe_data &&
          (coff_section_of(s)->pe_data->characteristics & 0x1000))
        h.characteristics |= 0x1000;
      unsigned power = s->align_power;
      // The alignment field stores the power plus one, so 2**4 becomes 5 << 20, and 14 stands for
      // 2**13, the largest possible. A final link warns and stores that maximum; any other output
      // fails, because the lost alignment would mislead a later link.
      if (power > 13) {
        xol_link_context *info = cd->link_context;
        bool warn = info && !xol_link_relocatable(info);
        _xol_error_handler(_("%pB:%s section %s: alignment 2**%u not representable"), d,
                           warn ? _(" warning:") : "", s->name, power);
        if (!warn) {
          xol_set_error(xol_error_nonrepresentable_section);
          return false;
        }
        h.characteristics |= 14u << 20;
      } else {
        h.characteristics |= (power + 1) << 20;
      }
      // For an image, relocations mean a .reloc section with base relocations; for an object, any
      // section that has relocation entries.
      if (Image) {
        if (strcmp(s->name, ".reloc") == 0) {
          has_relocs = true;
          pd->has_base_reloc_section = 1;
        }
      } else if (s->reloc_count) {
        has_relocs = true;
      }
      if (s->line_count)
        has_lines = true;
      if (Image && (s->flags & SF_DEBUGGING) && strcmp(s->name, ".reloc") != 0)
        has_debug = true;
      if (strcmp(s->name, ".text") == 0)
        text = s;
      else if (strcmp(s->name, ".data") == 0)
        data = s;
      else if (strcmp(s->name, ".bss") == 0)
        bss = s;
      // Matches the numbering in the layout, where empty image sections take no index. The flags
      // gathered above still take them into account.
      if (Image && s->size == 0)
        continue;
      if (be->write_section_header(d, &h, raw) == 0 ||
          xol_bwrite(raw, be->section_header_size, d) != be->section_header_size)
        return false;
      written_headers++;
    }
    // Must precede the symbol pass, because it reorders output_symbols and edits aux records that
    // are about to be numbered and written.
    for (asection *s = d->first_section; s; s = s->next)
      if (s->flags & SF_LINK_ONCE)
        mark_comdat(d, s);

    coff_internal_filehdr fh;
    memset(&fh, 0, sizeof fh);
    uint32_t ch = 0;
    // An image without base relocations is marked so only when the loader
    // must not move it: a DLL or an image that asks for a dynamic base can
    // be loaded anywhere as long as nothing in it needs fixing up.
    if (!has_relocs && !(Image && (pd->is_dll || (pd->optional_header.DllCharacteristics &
                                                  0x40))))
      ch |= F_RELFLG;
    if (!has_lines)
      ch |= F_LNNO;
    if (d->file_flags & XF_EXECUTABLE)
      ch |= F_EXEC;
    if (Image) {
      if (!has_debug)
        ch |= F_DEBUG_STRIPPED;
      // High-entropy addresses lie above 2 GiB: such an image is large
      // address aware.
      if ((pd->file_characteristics & F_LARGE_ADDRESS_AWARE) ||
          (x64 && (pd->optional_header.DllCharacteristics & 0x20)))
        ch |= F_LARGE_ADDRESS_AWARE;
    }
    if (!x64)
      ch |= 0x100;
    fh.machine = d->arch && d->arch->arch == xol_arch_i386 ? Arch::machine : 0;
    fh.time_stamp = 0;
    fh.opthdr_size = (d->file_flags & XF_EXECUTABLE) ? be->optional_header_size : 0;
    // Counts the headers actually written, which can be fewer than the descriptor's sections in an
    // image.
    fh.section_count = written_headers;

    coff_internal_opthdr oh;
    memset(&oh, 0, sizeof oh);
    oh.magic = x64 ? 0x20b : 0x10b;
    if (text) {
      oh.text_size = text->size;
      oh.text_start = text->size ? text->vma : 0;
    }
    if (data) {
      oh.data_size = data->size;
      oh.data_start = data->size ? data->vma : 0;
    }
    if (bss) {
      oh.bss_size = bss->size;
      // The data start is lowered when .bss lies below .data, so it names the lower of the two
      // addresses.
      if (oh.bss_size && bss->vma < oh.data_start)
        oh.data_start = bss->vma;
    }
    oh.entry = d->start_address;

    cd->symtab_pos = static_cast<int64_t>(sym_base);
    if (d->symbol_count && d->output_symbols) {
      int first_undef = 0;
      // Numbering comes first because relocations refer to symbols by index, and the same call
      // tells where the undefined symbols begin.
      if (!coff_renumber_symbols(d, &first_undef))
        return false;
      coff_mangle_symbols(d);
      if (!coff_write_symbols(d) || !coff_write_linenumbers(d))
        return false;
      if (!write_relocs(d, first_undef))
        return false;
    } else if (long_names && !cd->strings_written) {
      if (!coff_write_symbols(d))
        return false;
    }
    if (cd->raw_symbol_count) {
      fh.symtab_pos = cd->symtab_pos;
    } else {
      // Readers find the string table directly behind the symbol table. With no symbols it starts
      // at symtab_pos itself, so the position must be given whenever long names exist.
      fh.symtab_pos = long_names ? cd->symtab_pos : 0;
      ch |= F_LSYMS;
    }
    fh.symbol_count = static_cast<int64_t>(cd->raw_symbol_count);
    fh.characteristics = static_cast<uint16_t>(ch);

    // Runs before the headers and the checksum are written, so the checksum also covers whatever
    // the hook puts into the file.
    if (pd->build_id_hook)
      pd->build_id_hook(d);

    if (xol_seek(d, 0, SEEK_SET) != 0)
      return false;
    unsigned char *buf = static_cast<unsigned char *>(xol_zmalloc(be->file_header_size));
    if (!buf)
      return false;
    be->write_file_header(d, &fh, buf);
    bool ok = xol_bwrite(buf, be->file_header_size, d) == be->file_header_size;
    free(buf);
    if (!ok)
      return false;
    if (!(d->file_flags & XF_EXECUTABLE))
      return true;
    // No seek is needed: the optional header directly follows the file header just written.
    buf = static_cast<unsigned char *>(xol_zmalloc(be->optional_header_size));
    if (!buf)
      return false;
    be->write_optional_header(d, &oh, buf);
    ok = xol_bwrite(buf, be->optional_header_size, d) == be->optional_header_size;
    free(buf);
    if (!ok)
      return false;
    if (!Image)
      return true;
    // The sum reads back the whole file, so any byte written after it would make the stored value
    // stale.
    return write_checksum(d);
  }
};

}  // namespace xol_coff
