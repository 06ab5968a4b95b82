// The COFF back end, one body built once per flavour: PE object and PE
// image, each for i386 and x86-64.  A processor file defines its traits
//
//   struct Arch {
//     static constexpr bool x64;               // PE32+ and 8-byte fields
//     static constexpr uint16_t machine;       // the instance's own machine
//     static bool accepts(uint16_t machine);   // machine numbers accepted
//     static const xol_reloc_howto *howto(unsigned type);  // rows 0..20
//     static bool in_reloc_p(xol *d, const xol_reloc_howto *kind);
//     // the processor's named entries, each running the shared body:
//     static constexpr auto lookup, name_lookup, rtype_to_howto,
//         relocate_section, reloc, is_local_label_name;
//   };
//
// and instantiates coff_instance<Arch, Image> for both kinds of file.
#pragma once

#include <cstdlib>
#include <cstring>
#include <new>

#include "coff-classify.h"
#include "coff-internal.h"

namespace xol_coff {

// One rule of alignment_table below. COMPARE is the number of leading bytes that must agree, so 5
// with ".data" also matches ".data$x"; LOWEST can veto the rule by comparing it with the default
// power.
struct section_alignment_entry {
  const char *name;
  uint32_t compare;  // 0xffffffff: the whole name
  uint32_t lowest;   // 0xffffffff: no bound
  uint32_t power;
};

// Both sentinels have the same value but belong to different fields; two names keep the table rows
// readable.
constexpr uint32_t kWhole = 0xffffffffu;
constexpr uint32_t kNone = 0xffffffffu;

// Orders the first line-number records of two functions (pointers to
// record pointers) by the functions' addresses; a record without its
// function compares equal.
inline int coff_sort_func_alent(const void *a, const void *b) {
  // qsort passes pointers to the array's elements, and those elements are themselves pointers,
  // hence the double step.
  const coff_line_entry *x = *static_cast<coff_line_entry *const *>(a);
  const coff_line_entry *y = *static_cast<coff_line_entry *const *>(b);
  if (!x->u.sym || !y->u.sym)
    return 0;
  // Compared, not subtracted: the difference of two addresses need not fit in the int that qsort
  // expects.
  xol_vma vx = x->u.sym->symbol.value, vy = y->u.sym->symbol.value;
  return vx < vy ? -1 : vx > vy ? 1 : 0;
}

// The members are static and D carries the state, so the class serves purely as a namespace with
// parameters. Image and x64 are compile-time constants, which lets the branches on them settle per
// instance.
template <class Arch, bool Image>
struct coff_instance {
  static constexpr bool x64 = Arch::x64;

  /* ---------------------------------------------------------------- */
  /* Header hooks.                                                    */

  static void swap_scnhdr_in(xol *d, const void *rawp, void *out) {
    const unsigned char *raw = static_cast<const unsigned char *>(rawp);
    coff_internal_scnhdr *h = static_cast<coff_internal_scnhdr *>(out);
    memcpy(h->name, raw, 8);
    h->virtual_size = coff_get32(raw + 8);
    h->address = coff_get32(raw + 12);
    h->raw_size = coff_get32(raw + 16);
    h->contents_pos = static_cast<int64_t>(coff_get32(raw + 20));
    h->relocs_pos = static_cast<int64_t>(coff_get32(raw + 24));
    h->lines_pos = static_cast<int64_t>(coff_get32(raw + 28));
    h->characteristics = static_cast<uint32_t>(coff_get32(raw + 36));
    uint64_t nreloc = coff_get16(raw + 32);
    uint64_t nlnno = coff_get16(raw + 34);
    // The image form joins the two 16-bit counts into one 32-bit line count and keeps no
    // relocations: 1 in the relocation field and 2 in the line field give 65538 lines.
    if (Image) {
      h->reloc_count = 0;
      h->line_count = nlnno + nreloc * 65536;
    } else {
      h->reloc_count = nreloc;
      h->line_count = nlnno;
    }
    // Turns an image-relative address into a full one, so the optional header must have been
    // stored before section headers are read. 0x1000 with a base of 0x140000000 becomes
    // 0x140001000. Zero is left as it is, and in the 32-bit instance the sum wraps to 32 bits.
    if (h->address) {
      h->address += pe_data(d)->optional_header.ImageBase;
      if (!x64)
        h->address &= 0xffffffffu;
    }
    const char *tn = d->target->target_name;
    // Decided by the target's name, not by Image; "pe-x86-64" fails at the third character.
    bool pei = tn[0] == 'p' && tn[1] == 'e' && tn[2] == 'i' && tn[3] == '-';
    if (h->virtual_size) {
      bool bss = (h->characteristics & 0x80) != 0;
      // Makes raw_size the size the section really has. An object's bss takes the virtual size,
      // and so does an image's bss without file data. An image section padded in the file is cut
      // back: raw 0x200 with virtual 0x123 gives 0x123.
      if ((bss && !pei) || (pei && bss && h->raw_size == 0) ||
          (pei && h->raw_size > h->virtual_size))
        h->raw_size = h->virtual_size;
    }
  }

  static bool coff_bad_format_hook(xol *, void *fh) {
    // Despite the name, true means that the header is acceptable.
    return Arch::accepts(static_cast<coff_internal_filehdr *>(fh)->machine);
  }

  static bool coff_set_arch_mach_hook(xol *d, void *fh) {
    uint16_t m = static_cast<coff_internal_filehdr *>(fh)->machine;
    if (Arch::accepts(m))
      xol_default_set_arch_mach(d, xol_arch_i386, x64 ? 8 : 0);
    else
      xol_default_set_arch_mach(d, 1, 0);
    // Succeeds for a foreign machine number as well; refusing the file is the job of
    // coff_bad_format_hook.
    return true;
  }

  static bool coff_set_arch_mach(xol *d, int arch, unsigned long mach) {
    if (!xol_default_set_arch_mach(d, arch, mach))
      return false;
    // Unknown is accepted as it stands; otherwise the architecture that was actually installed
    // must be the i386 family, which covers x86-64 too.
    if (arch == xol_arch_unknown)
      return true;
    return d->arch && d->arch->arch == xol_arch_i386;
  }

  // Calls VISIT(section number, record index) for each symbol record of
  // D's table, aux records skipped.  Which reader applies is decided once.
  // The PE readers' fields are read in place; section symbols (whose number
  // the reader may find by name) and other readers take the full read.
  template <class Visit>
  static void each_section_and_aux(xol *d, const coff_backend_table *be, Visit &&visit) {
    const coff_private_data *cd = coff_private(d);
    const unsigned char *const raw = cd->external_symbols;
    const uint64_t esz = be->symbol_entry_size;
    const uint64_t count = cd->raw_symbol_count;
    const auto read = be->read_symbol_entry;
    const bool big = read == coff_bigobj_swap_sym_in;
    const bool in_place = big || read == _xol_pex64i_swap_sym_in || read == _xol_pei_swap_sym_in;
    // The storage class follows the section number and type, and the wider section number of big
    // objects moves it from 16 to 18. The aux count is the next byte in both layouts.
    const unsigned class_at = big ? 18 : 16;
    for (uint64_t rec = 0; rec < count;) {
      const unsigned char *p = raw + rec * esz;
      int32_t section;
      uint32_t aux;
      if (in_place && p[class_at] != C_SECTION) {
        if (big) {
          section = static_cast<int32_t>(coff_get32s(p + 12));
        } else {
          const uint64_t number = coff_get16(p + 12);
          // Sixteen bits serve two purposes. Values up to 0xfeff are ordinary section numbers, so
          // 0x9000 is 36864, while higher ones are negative markers: 0xffff is -1 and 0xfffe is
          // -2.
          section = number <= 0xfeff ? static_cast<int32_t>(number)
                                     : static_cast<int32_t>(coff_get16s(p + 12));
        }
        aux = p[class_at + 1];
      } else {
        internal_syment sym;
        read(d, p, &sym);
        section = sym.section_number;
        aux = sym.aux_count;
      }
      visit(section, rec);
      // Stepping over the aux records is essential, since their bytes would otherwise be taken for
      // symbols.
      rec += static_cast<uint64_t>(aux) + 1;
    }
  }

  // Lists the raw records of each section of D, in file order, in
  // records_of_section (left null without memory).
  static void index_records_of_sections(xol *d) {
    // Everything lands in one array: n + 1 starts, then the record numbers. The records of section
    // i lie between index[i] and index[i + 1], and both bounds are positions in that same array.
    coff_private_data *cd = coff_private(d);
    const coff_backend_table *be = coff_backend(d);
    // Section numbers start at 1, so one extra slot lets them be used as indexes directly; slot 0
    // stays empty.
    const uint64_t n = static_cast<uint64_t>(cd->header_section_count) + 1;
    // How many records each section has (first walk), then where each
    // section's list starts; the second walk fills the lists, which leaves
    // each start at the next section's.
    uint32_t *index = static_cast<uint32_t *>(xol_malloc((n + 1) * sizeof(uint32_t)));
    if (!index)
      return;
    for (uint64_t i = 0; i <= n; i++)
      index[i] = 0;
    uint64_t listed = 0;
    each_section_and_aux(d, be, [&](int32_t section, uint64_t) {
      // Undefined, absolute and debugging symbols have numbers of zero or less and belong to no
      // list. Numbers beyond the header's count are skipped as well. The second walk must apply
      // the same test, or the lists would overrun their slots.
      if (section > 0 && static_cast<uint64_t>(section) < n) {
        index[section]++;
        listed++;
      }
    });
    // Starts are 32-bit, so a total that would not fit is treated like lack of memory.
    uint32_t *grown = n + 1 + listed > UINT32_MAX ? nullptr
        : static_cast<uint32_t *>(xol_realloc(index, (n + 1 + listed) * sizeof(uint32_t)));
    // A failed realloc leaves the old block alive, so it is freed here. The caller then finds no
    // index and walks the whole table.
    if (!grown) {
      free(index);
      return;
    }
    index = grown;
    uint32_t at = static_cast<uint32_t>(n + 1);
    // Counts become starts by a running sum. With n = 3 and counts 0, 2, 1 the lists start at 4, 4
    // and 6, and the closing bound index[3] is 7.
    for (uint64_t i = 0; i < n; i++) {
      uint32_t count = index[i];
      index[i] = at;
      at += count;
    }
    index[n] = at;
    // Each start doubles as a write cursor. In the example above the starts 4, 4, 6 end up as 4,
    // 6, 7, which is why they are shifted back afterwards.
    each_section_and_aux(d, be, [&](int32_t section, uint64_t rec) {
      if (section > 0 && static_cast<uint64_t>(section) < n)
        index[index[section]++] = static_cast<uint32_t>(rec);
    });
    // Each start moved to the next section's: move them back.
    for (uint64_t i = n - 1; i > 0; i--)
      index[i] = index[i - 1];
    index[0] = static_cast<uint32_t>(n + 1);
    // Published last, so a non-null pointer means a finished index.
    cd->records_of_section = index;
    cd->records_of_section_count = n;
  }

  // The COMDAT symbol of a section with IMAGE_SCN_LNK_COMDAT.
  static void handle_comdat(xol *d, uint32_t *flags, const char *name, asection *sec) {
    // Looks at the section's symbols in table order as a small state machine. The first must be
    // the section symbol, whose aux record gives the selection rule. The COMDAT symbol is then the
    // next one or, for a section name with a dollar sign, the one named after it. Returning early
    // leaves the section without a COMDAT record.
    if (!_xol_coff_get_external_symbols(d))
      return;
    coff_private_data *cd = coff_private(d);
    const coff_backend_table *be = coff_backend(d);
    const unsigned char *raw = cd->external_symbols;
    if (!raw)
      return;
    const uint64_t esz = be->symbol_entry_size;
    const uint64_t end = cd->raw_symbol_count * esz;
    // Only the section's own records are visited: the records of every
    // section are listed in one walk over the table.
    if (!cd->records_of_section)
      index_records_of_sections(d);
    const uint32_t *index = cd->records_of_section;
    const uint64_t idx = static_cast<uint64_t>(sec->format_index);
    uint64_t k = 0, k_end = 0;
    // A section number outside the index leaves k equal to k_end, so the loop below returns at
    // once.
    if (index && sec->format_index > 0 && idx < cd->records_of_section_count) {
      k = index[idx];
      k_end = index[idx + 1];
    }
    enum { first, second, named } state = first;
    const char *wanted = nullptr;
    uint64_t pos = 0;
    for (;;) {
      internal_syment s;
      if (index) {
        if (k == k_end)
          return;
        pos = static_cast<uint64_t>(index[k++]) * esz;
        coff_read_symbol(d, be, raw + pos, &s);
      } else {
        // Without the index: the whole table, in order.
        for (; pos < end; pos += (static_cast<uint64_t>(s.aux_count) + 1) * esz) {
          // Resumes from the position left by the previous round, so symbols already handled are
          // not visited twice.
          coff_read_symbol(d, be, raw + pos, &s);
          if (s.section_number == sec->format_index)
            break;
        }
        if (pos >= end)
          return;
      }
      // Needed by the walk without an index; with the index, pos is recomputed from the next list
      // entry.
      const uint64_t next = pos + (static_cast<uint64_t>(s.aux_count) + 1) * esz;
      char buf[9];
      const char *sname = _xol_coff_internal_syment_name(d, &s, buf);
      if (!sname) {
        _xol_error_handler(_("%pB: unable to load COMDAT section name"), d);
        return;
      }
      switch (state) {
        case first: {
          // The section symbol is external or static, has no basic type (low four bits) and sits
          // at offset 0. Anything else first in the list means the layout is not understood, so
          // the search stops.
          if ((s.storage_class != C_EXT && s.storage_class != C_STAT) || (s.type & 0xf) != 0 ||
              s.value != 0) {
            _xol_error_handler(_("%pB: error: unexpected symbol '%s' in COMDAT section"), d,
                               sname);
            return;
          }
          // A differing name draws a warning and nothing more; the selection rule is still read.
          if (s.storage_class == C_STAT && strcmp(sname, name) != 0)
            _xol_error_handler(
                _("%pB: warning: COMDAT symbol '%s' does not match section name '%s'"), d,
                sname, name);
          // The aux record read next must start before the end of the table.
          if (pos + esz >= end) {
            _xol_error_handler(_("%pB: warning: no symbol for section '%s' found"), d, sname);
            return;
          }
          internal_aux_entry aux;
          const unsigned char *aux_raw = raw + pos + esz;
          if (s.storage_class == C_STAT && s.type == 0 &&
              (be->read_aux_entry == _xol_pex64i_swap_aux_in ||
               be->read_aux_entry == _xol_pei_swap_aux_in)) {
            // The PE readers' section view: the two fields used, in place.
            aux.section.selection = aux_raw[14];
            aux.section.associated = static_cast<uint16_t>(coff_get16(aux_raw + 12));
          } else {
            be->read_aux_entry(d, aux_raw, s.type, s.storage_class, 0, s.aux_count, &aux);
          }
          // The caller has already set SF_LINK_ONCE. Rule 1 forbids duplicates and rule 5 ties the
          // section to another one, so both clear it. Rules 3 and 4 keep it and ask for equal size
          // or equal contents; other values leave the flags as they came.
          switch (aux.section.selection) {
            case 1:
              *flags &= ~SF_LINK_ONCE;
              break;
            case 5:
              *flags &= ~SF_LINK_ONCE;
              // The associated section is noted just when the section data exist already; none are
              // made for it here.
              if (coff_section_data *sd = coff_section_of(sec))
                sd->associated = aux.section.associated;
              break;
            case 3:
              *flags = (*flags & ~SF_DUPLICATES) | SF_DUP_SAME_SIZE;
              break;
            case 4:
              *flags = (*flags & ~SF_DUPLICATES) | SF_DUP_SAME_CONTENTS;
              break;
            default:
              break;
          }
          // For ".text$foo" the wanted symbol is "foo", and symbols of other names in the section
          // are passed over. A name without a dollar sign takes the very next symbol.
          const char *dollar = strchr(name, '$');
          if (dollar) {
            wanted = dollar + 1;
            state = named;
          } else {
            state = second;
          }
          break;
        }
        case named: {
          const char *cmp = sname;
          // On i386 C names carry a leading underscore, so the first character is skipped before
          // comparing: "_foo" matches "foo".
          if (!x64 && cmp[0])
            cmp++;
          if (strcmp(cmp, wanted) != 0)
            break;
          [[fallthrough]];
        }
        case second: {
          coff_section_data *sd = coff_section_of(sec);
          if (!sd)
            sd = coff_make_section_data(d, sec);
          // The record and its copy of the name in one block.
          const size_t len = strlen(sname);
          // The name has to be copied because sname may point into buf, which lives for one round
          // of the loop. One allocation holds both, with the text directly behind the record.
          coff_comdat_record *rec = static_cast<coff_comdat_record *>(
              xol_alloc(d, sizeof(coff_comdat_record) + len + 1));
          if (!sd || !rec)
            _xol_abort("coffcode", 1132, "handle_COMDAT");
          char *copy = reinterpret_cast<char *>(rec + 1);
          memcpy(copy, sname, len + 1);
          // A raw record number that counts aux records too, not a position among the canonical
          // symbols.
          rec->symbol_index = static_cast<int64_t>(pos / esz);
          rec->name = copy;
          sd->comdat = rec;
          return;
        }
      }
      pos = next;
    }
  }

  // Translates the header's characteristics into section flags, one bit at a time from the lowest.
  // False means that an unsupported bit was seen, yet the flags are still complete and stored.
  static bool styp_to_sec_flags(xol *d, void *hdrp, const char *name, asection *sec,
                                uint32_t *flags_out) {
    const coff_internal_scnhdr *h = static_cast<const coff_internal_scnhdr *>(hdrp);
    static const char *const debug_prefixes[] = {
        ".debug", ".zdebug", ".gnu.linkonce.wi.", ".gnu.linkonce.wt.", ".gnu_debuglink",
        ".gnu_debugaltlink", ".stab"};
    // Every prefix starts with a dot and one of "dzgs".
    bool is_dbg = false;
    // A cheap test that spares most names the prefix loop. A new prefix with another second letter
    // must be added here as well, or it would never be compared.
    if (name[0] == '.' && (name[1] == 'd' || name[1] == 'z' || name[1] == 'g' || name[1] == 's'))
      for (const char *p : debug_prefixes)
        if (strncmp(name, p, strlen(p)) == 0) {
          is_dbg = true;
          break;
        }
    // Starts from the restrictive state: read-only, and unreadable without bit 30. Bits 30 and 31
    // then lift those two limits near the end of the loop.
    uint32_t flags = SF_READONLY;
    if (!(h->characteristics & 0x40000000u))
      flags |= SF_COFF_NOREAD;
    bool result = true;
    // Only the bits named below matter (alignment and the others pass).
    uint32_t bits = h->characteristics & 0xfe001ff7u;
    while (bits) {
      // The lowest bit left, by its number: the cases form one jump table.
      const unsigned number = static_cast<unsigned>(__builtin_ctz(bits));
      const uint32_t bit = 1u << number;
      bits &= bits - 1;
      const char *unsupported = nullptr;
      switch (number) {
        case 0: unsupported = "STYP_DSECT"; break;  // 0x1
        case 1: flags |= SF_NEVER_LOAD; break;  // 0x2
        case 2: unsupported = "STYP_GROUP"; break;  // 0x4
        case 4: unsupported = "STYP_COPY"; break;  // 0x10
        case 5: flags |= SF_CODE | SF_ALLOC | SF_LOAD; break;  // 0x20
        case 6:  // 0x40
          // Initialised data in a debug section must not be allocated or loaded, so the name
          // decides between the two meanings of this bit.
          if (is_dbg)
            flags |= SF_DEBUGGING;
          else
            flags |= SF_DATA | SF_ALLOC | SF_LOAD;
          break;
        case 7: flags |= SF_ALLOC; break;  // 0x80
        case 8: unsupported = "IMAGE_SCN_LNK_OTHER"; break;  // 0x100
        case 9: flags |= SF_DEBUGGING; break;  // 0x200
        case 10: unsupported = "STYP_OVER"; break;  // 0x400
        case 11:  // 0x800
          // Debug sections keep their place even when the header marks them for removal.
          if (!is_dbg)
            flags |= SF_EXCLUDE;
          break;
        case 12:  // 0x1000
          // Set before the call, because handle_comdat may take the flag away again for selection
          // rules 1 and 5.
          flags |= SF_LINK_ONCE;
          handle_comdat(d, &flags, name, sec);
          break;
        case 25:  // 0x2000000
          if (is_dbg || strcmp(name, ".comment") == 0)
            flags |= SF_DEBUGGING | SF_READONLY;
          break;
        case 26: unsupported = "IMAGE_SCN_MEM_NOT_CACHED"; break;  // 0x4000000
        case 27:  // 0x8000000
          _xol_error_handler(_("%pB: warning: ignoring section flag %s in section %s"), d,
                             "IMAGE_SCN_MEM_NOT_PAGED", name);
          break;
        case 28: flags |= SF_COFF_SHARED; break;  // 0x10000000
        case 29: flags |= SF_CODE; break;  // 0x20000000
        case 30: flags &= ~SF_COFF_NOREAD; break;  // 0x40000000
        case 31: flags &= ~SF_READONLY; break;  // 0x80000000
        default: break;
      }
      // The loop goes on after reporting, so one pass names all unsupported bits of the section.
      if (unsupported) {
        _xol_error_handler(_("%pB (%s): section flag %s (%#lx) ignored"), d, name, unsupported,
                           static_cast<unsigned long>(bit));
        result = false;
      }
    }
    // Comes after the loop so that the naming convention wins even if handle_comdat has cleared
    // the flag.
    if (name[0] == '.' && name[1] == 'g' && strncmp(name, ".gnu.linkonce", 13) == 0)
      flags |= SF_LINK_ONCE;
    if (flags_out)
      *flags_out = flags;
    return result;
  }

  static void coff_set_alignment_hook(xol *d, asection *sec, void *hdrp) {
    coff_internal_scnhdr *h = static_cast<coff_internal_scnhdr *>(hdrp);
    // The four-bit field stores the power plus one: 1 means byte alignment, 5 means power 4 or 16
    // bytes, and 14 means power 13. With 0 or 15 the power already set by coff_new_section_hook
    // stays.
    unsigned align = (h->characteristics >> 20) & 0xf;
    if (align >= 1 && align <= 14)
      sec->align_power = align - 1;
    coff_section_data *sd = coff_section_of(sec);
    if (!sd) {
      // Both records in one block: the PE data follow the section's.
      struct both_records {
        coff_section_data section;
        pe_section_data pe;
      };
      // Zeroed here, where its size is known: the stores are inline.
      void *block = xol_alloc(d, sizeof(both_records));
      if (!block)
        _xol_abort("coffcode", 1897, "coff_set_alignment_hook");
      auto *both = new (block) both_records{};
      both->section.pe_data = &both->pe;
      sec->backend_data = &both->section;
      sd = &both->section;
    }
    // Section data made elsewhere, as handle_comdat does through coff_make_section_data, may come
    // without the PE part.
    if (!sd->pe_data) {
      sd->pe_data = static_cast<pe_section_data *>(xol_zalloc(d, sizeof(pe_section_data)));
      if (!sd->pe_data)
        _xol_abort("coffcode", 1906, "coff_set_alignment_hook");
    }
    // The original sizes and flags are kept here because the generic section flags cannot express
    // all of them.
    sd->pe_data->virtual_size = h->virtual_size;
    sd->pe_data->characteristics = h->characteristics;
    sec->lma = h->address;
    // This bit says that the relocation count did not fit in 16 bits. The real count then sits in
    // the address field of the first relocation: 70001 there means 70000 usable records after it.
    if (h->characteristics & 0x01000000u) {
      // The header reader is in the middle of the file, so its position is saved and put back
      // whether or not the read succeeds.
      xol_file_ptr old = xol_tell(d);
      unsigned char rec[10];
      if (xol_seek(d, h->relocs_pos, SEEK_SET) == 0 && xol_bread(rec, 10, d) == 10) {
        coff_internal_reloc r;
        coff_swap_reloc_in(d, rec, &r);
        // The first record only carries the count (itself included); an
        // address of 0 would underflow it, so such a section keeps none.
        uint64_t n = r.address ? r.address - 1 : 0;
        h->reloc_count = n;
        sec->reloc_count = static_cast<uint32_t>(n);
        // Advanced by one record, not assigned, so the caller must have stored the position
        // beforehand. Both copies move together to skip the count record.
        sec->relocs_pos += 10;
        h->relocs_pos += 10;
      }
      xol_seek(d, old, SEEK_SET);
    } else if (h->reloc_count == 0xffff) {
      _xol_error_handler(_("%pB: warning: claims to have 0xffff relocs, without overflow"), d);
    }
  }

  // The first matching row wins, so order matters: ".stabstr" must come before ".stab", whose
  // five-byte comparison would match it too.
  static constexpr section_alignment_entry alignment_table[] = {
      {".bss", kWhole, kNone, 4},      {".data", 5, kNone, 4},
      {".rdata", 6, kNone, 4},         {".text", 5, kNone, 4},
      {".idata", 6, kNone, 2},         {".pdata", kWhole, kNone, 2},
      {".debug", 6, kNone, 0},         {".zdebug", 7, kNone, 0},
      {".gnu.linkonce.wi.", 17, kNone, 0}, {".stabstr", 8, 1, 0},
      {".stab", 5, 3, 2},              {".ctors", kWhole, 3, 2},
      {".dtors", kWhole, 3, 2}};

  static bool alignment_row_applies(const section_alignment_entry &row) {
    // Power 4 doubles as the mark of an x86-64 rule. A new row with that power would thus be
    // ignored on i386.
    bool x64_only = row.power == 4;
    bool object_only = row.name[1] == 'z';  // ".zdebug", the one row of ".z"
    return (!x64_only || x64) && (!object_only || !Image);
  }

  static bool coff_new_section_hook(xol *d, asection *sec) {
    // The default of four-byte alignment. It is set first so that the generic hook already sees
    // it, and the table below may replace it.
    sec->align_power = 2;
    if (!_xol_generic_new_section_hook(d, sec))
      return false;
    coff_symtab_entry *native =
        static_cast<coff_symtab_entry *>(xol_alloc(d, coff_section_native_size));
    if (!native)
      return false;
    memset(native, 0, coff_section_native_size);
    // Gives the section's own symbol a native record, so code that reads storage class and type
    // finds a static, untyped symbol.
    native->is_symbol = 1;
    native->u.sym.type = 0;
    native->u.sym.storage_class = C_STAT;
    // Read after the generic hook has run, since that hook may be what supplies the symbol.
    if (sec->symbol)
      reinterpret_cast<coff_symbol *>(sec->symbol)->native = native;
    for (const section_alignment_entry &row : alignment_table) {
      // Every row's name starts with a dot and one more byte.
      if (sec->name[0] != row.name[0] || sec->name[1] != row.name[1] ||
          !alignment_row_applies(row))
        continue;
      bool match = row.compare == kWhole ? strcmp(sec->name, row.name) == 0
                                         : strncmp(sec->name, row.name, row.compare) == 0;
      if (!match)
        continue;
      // The literal 2 is the default power set above. A row with a bound of 3, such as ".stab",
      // leaves the default in place, while ".stabstr" with a bound of 1 is applied and gets power
      // 0. Either way the search ends at this row.
      if (row.lowest != kNone && 2 < row.lowest)
        break;
      sec->align_power = row.power;
      break;
    }
    return true;
  }

  /* ---------------------------------------------------------------- */
  /* Symbols, line numbers and relocations.                           */

  // COUNT records of SIZE bytes at WHERE, read into LOCAL when they fit in
  // its LOCAL_SIZE bytes, else into a block on the arena.
  static unsigned char *buy_and_read(xol *d, xol_file_ptr where, uint64_t count,
                                     uint64_t size, unsigned char *local = nullptr,
                                     uint64_t local_size = 0) {
    uint64_t amount;
    // Count and size come from the file, so a product beyond 64 bits is reported as a truncated
    // file instead of wrapping to a small buffer.
    if (__builtin_mul_overflow(count, size, &amount)) {
      xol_set_error(xol_error_file_truncated);
      return nullptr;
    }
    if (xol_seek(d, where, SEEK_SET) != 0)
      return nullptr;
    uint64_t filesize = xol_get_file_size(d);
    // Tested before allocating, so a false count cannot demand a huge block. Subtracting from the
    // file size avoids an overflowing sum. A size of 0 counts as unknown and skips the test.
    if (filesize != 0 && (static_cast<uint64_t>(where) > filesize ||
                          amount > filesize - static_cast<uint64_t>(where))) {
      xol_set_error(xol_error_file_truncated);
      return nullptr;
    }
    // An empty request still asks for one byte, so null keeps its single meaning of failure. The
    // caller must release the result unless it is LOCAL.
    unsigned char *buf = local && amount <= local_size
                             ? local
                             : static_cast<unsigned char *>(xol_alloc(d, amount ? amount : 1));
    if (!buf)
      return nullptr;
    // A short read counts as failure; an arena block is given back first, and the caller's own
    // buffer is left alone.
    if (static_cast<uint64_t>(xol_bread(buf, amount, d)) != amount) {
      if (buf != local)
        xol_release(d, buf);
      return nullptr;
    }
    return buf;
  }

  static bool read_line_table(xol *d, asection *sec) {
    if (sec->line_count == 0)
      return true;
    coff_private_data *cd = coff_private(d);
    const coff_backend_table *be = coff_backend(d);
    XOL_ASSERT(sec->lines == nullptr);
    // More lines than bytes in the section cannot be genuine, so the table is refused before any
    // allocation.
    if (sec->line_count > sec->size) {
      _xol_error_handler(_("%pB: warning: line number count (%#lx) exceeds section size (%#lx)"),
                         d, static_cast<unsigned long>(sec->line_count),
                         static_cast<unsigned long>(sec->size));
      return false;
    }
    // The table must lie within the file before its records are made.
    uint64_t filesize = xol_get_file_size(d);
    if (filesize != 0 &&
        (static_cast<uint64_t>(sec->lines_pos) > filesize ||
         sec->line_count >
             (filesize - static_cast<uint64_t>(sec->lines_pos)) / be->line_entry_size)) {
      _xol_error_handler(_("%pB: warning: line number table read failed"), d);
      xol_set_error(xol_error_file_truncated);
      return false;
    }
    // One record more than the count, for the zero terminator written after the loop.
    coff_line_entry *recs = static_cast<coff_line_entry *>(
        xol_zalloc(d, (static_cast<uint64_t>(sec->line_count) + 1) * sizeof(coff_line_entry)));
    if (!recs)
      return false;
    // Bought after recs, so it can go back to the arena while the decoded records stay.
    unsigned char *raw = buy_and_read(d, sec->lines_pos, sec->line_count, be->line_entry_size);
    if (!raw) {
      _xol_error_handler(_("%pB: warning: line number table read failed"), d);
      xol_release(d, recs);
      return false;
    }
    sec->lines = recs;
    uint32_t kept = 0, functions = 0;
    bool have_function = false, ordered = true, failed = false;
    xol_vma prev_value = 0;
    for (uint32_t i = 0; i < sec->line_count; i++) {
      coff_internal_lineno l;
      be->read_line_entry(d, raw + static_cast<uint64_t>(i) * be->line_entry_size, &l);
      // Points at the next free slot, not at slot i. A rejected entry does not advance kept, so
      // the following one overwrites it.
      coff_line_entry *rec = &recs[kept];
      rec->line_number = static_cast<uint32_t>(l.line);
      rec->u.offset = 0;
      if (l.line == 0) {
        uint64_t index = l.address_or_index;
        coff_symbol *cs = nullptr;
        if (index < cd->raw_symbol_count && cd->raw_symtab[index].is_symbol) {
          // coff_slurp_symbol_table has replaced words[0] of the native record with a pointer to
          // the canonical symbol; this reads it back.
          cs = reinterpret_cast<coff_symbol *>(
              static_cast<uintptr_t>(cd->raw_symtab[index].u.sym.name.words[0]));
          // The pointer must fall inside the canonical array, otherwise the record was not one
          // that the symbol reader linked up.
          if (cs < cd->symbols || cs >= cd->symbols + d->symbol_count) {
            _xol_error_handler(_("%pB: warning: illegal symbol in line number entry %d"), d,
                               static_cast<int>(i));
            cs = nullptr;
          }
        } else {
          _xol_error_handler(_("%pB: warning: illegal symbol index 0x%lx in line number entry %d"),
                             d, static_cast<unsigned long>(index), static_cast<int>(i));
        }
        if (!cs) {
          // Clearing have_function also drops the line records that follow, up to the next valid
          // function, because they would have no owner.
          rec->line_number = static_cast<uint32_t>(-1);
          failed = true;
          have_function = false;
          continue;
        }
        functions++;
        rec->u.sym = cs;
        if (cs->lines)
          _xol_error_handler(_("%pB: warning: duplicate line number information for `%s'"), d,
                             cs->symbol.name ? cs->symbol.name : "");
        cs->lines = rec;
        // Remembers whether addresses ever step backwards, so that tables already in order skip
        // the sort.
        if (cs->symbol.value < prev_value)
          ordered = false;
        prev_value = cs->symbol.value;
        have_function = true;
        kept++;
      } else if (have_function) {
        // Line addresses are kept relative to the section's start: 0x1010 in a section at 0x1000
        // becomes 0x10.
        rec->u.offset = l.address_or_index - sec->vma;
        kept++;
      }
    }
    sec->line_count = kept;
    memset(&recs[kept], 0, sizeof recs[kept]);
    xol_release(d, raw);
    // Only whole blocks move, so the lines inside a function keep their order. If a 3-record
    // function at 0x200 precedes a 2-record one at 0x100, the latter goes to slots 0 and 1 and the
    // former to slots 2 to 4.
    if (!ordered && kept) {
      // Order the functions' blocks by address.
      coff_line_entry **starts = static_cast<coff_line_entry **>(
          xol_malloc(static_cast<uint64_t>(functions) * sizeof(coff_line_entry *)));
      coff_line_entry *copy = static_cast<coff_line_entry *>(
          xol_malloc(static_cast<uint64_t>(kept) * sizeof(coff_line_entry)));
      if (!starts || !copy) {
        // Either allocation may have succeeded; free accepts null for the other.
        free(starts);
        free(copy);
        return false;
      }
      uint32_t n = 0;
      for (uint32_t i = 0; i < kept; i++)
        if (recs[i].line_number == 0)
          starts[n++] = &recs[i];
      XOL_ASSERT(n == functions);
      qsort(starts, n, sizeof *starts, coff_sort_func_alent);
      uint32_t out = 0;
      for (uint32_t f = 0; f < n; f++) {
        coff_line_entry *p = starts[f];
        coff_line_entry *block_end = p + 1;
        while (block_end < recs + kept && block_end->line_number != 0)
          block_end++;
        uint32_t len = static_cast<uint32_t>(block_end - p);
        memcpy(copy + out, p, len * sizeof *p);
        // Points into recs at the block's final place, not into the temporary copy, and so becomes
        // right once the memcpy below has run.
        p->u.sym->lines = recs + out;
        out += len;
      }
      memcpy(recs, copy, out * sizeof *copy);
      free(starts);
      free(copy);
    }
    // Bad entries make the result false even though the good blocks stay attached to the section.
    return !failed;
  }

  static bool coff_slurp_symbol_table(xol *d) {
    coff_private_data *cd = coff_private(d);
    // The table is built once; later calls return at this point.
    if (cd->symbols)
      return true;
    coff_symtab_entry *table = coff_get_normalized_symtab(d);
    if (!table)
      return false;
    uint64_t count = cd->raw_symbol_count;
    uint64_t b1, b2;
    if (__builtin_mul_overflow(count, sizeof(coff_symbol), &b1) ||
        __builtin_mul_overflow(count, sizeof(uint32_t), &b2)) {
      xol_set_error(xol_error_file_too_big);
      return false;
    }
    // Sized by raw records, aux records included, which is an upper limit on the number of
    // symbols.
    coff_symbol *syms = static_cast<coff_symbol *>(xol_zalloc(d, b1 ? b1 : 1));
    uint32_t *map = static_cast<uint32_t *>(xol_zalloc(d, b2 ? b2 : 1));
    if (!syms || !map)
      return false;
    bool ok = true;
    uint32_t n = 0;
    for (uint64_t i = 0; i < count; i += 1 + table[i].u.sym.aux_count) {
      coff_symtab_entry *e = &table[i];
      coff_symbol *cs = &syms[n];
      // Maps a raw index to a canonical one. If symbol 0 has two aux records, the next symbol is
      // raw record 3 and map[3] is 1. Slots of aux records remain 0.
      map[i] = n;
      cs->symbol.owner = d;
      // After normalisation words[1] holds a pointer to the name, which leaves words[0] free for
      // the back pointer set below.
      cs->symbol.name = reinterpret_cast<const char *>(static_cast<uintptr_t>(e->u.sym.name.words[1]));
      if (!e->is_symbol)
        xol_assert("coffcode", 4565);
      e->u.sym.name.words[0] = reinterpret_cast<uintptr_t>(cs);
      internal_syment &s = e->u.sym;
      cs->symbol.section = coff_section_from_xol_index(d, s.section_number);
      cs->symbol.flags = 0;
      cs->symbol.value = 0;
      cs->lines_done = 0;
      bool fn = is_function_type(cd, s.type);
      switch (s.storage_class) {
        case C_EXT:
        case C_SYSTEM:
        case C_SECTION:
        case C_NT_WEAK:
        case C_WEAKEXT: {
          // External classes do not settle what a symbol is; the classifier also weighs section
          // number and value.
          switch (coff_classify_symbol(d, &s)) {
            case COFF_KIND_GLOBAL:
              cs->symbol.flags = SYF_GLOBAL | (fn ? SYF_NOT_AT_END | SYF_FUNCTION : 0);
              cs->symbol.value = s.value;
              break;
            case COFF_KIND_COMMON:
              cs->symbol.section = xol_com_section_ptr;
              // For a common symbol the value is its size, not an address.
              cs->symbol.value = s.value;
              break;
            case COFF_KIND_UNDEFINED:
              cs->symbol.section = xol_und_section_ptr;
              break;
            case COFF_KIND_LOCAL:
              cs->symbol.flags = SYF_LOCAL | (fn ? SYF_NOT_AT_END | SYF_FUNCTION : 0);
              cs->symbol.value = s.value;
              break;
            case COFF_KIND_PE_SECTION:
              cs->symbol.flags |= SYF_GLOBAL | SYF_SECTION_SYM;
              break;
          }
          // Assigned, not added, so the global and section flags from the classification are
          // dropped for a section symbol that has a real section.
          if (s.storage_class == C_SECTION && s.section_number > 0)
            cs->symbol.flags = SYF_LOCAL;
          // Has to follow the assignments above, which would otherwise wipe out the weak flag.
          if (s.storage_class == C_NT_WEAK || s.storage_class == C_WEAKEXT)
            cs->symbol.flags |= SYF_WEAK;
          break;
        }
        case C_STAT:
        case C_LABEL:
          // Section number -2 marks a symbol that exists for debuggers; other static symbols and
          // labels are local.
          cs->symbol.flags = s.section_number == -2 ? SYF_DEBUGGING : SYF_LOCAL;
          cs->symbol.value = s.value;
          break;
        case C_STATLAB:
          cs->symbol.flags = SYF_GLOBAL;
          cs->symbol.value = s.value;
          break;
        case C_BLOCK:
        case C_FCN:
        case C_EFCN:
          cs->symbol.flags = SYF_DEBUGGING;
          if (cs->symbol.name && strcmp(cs->symbol.name, ".bf") == 0)
            cs->symbol.flags |= SYF_DEBUGGING_RELOC;
          cs->symbol.value = s.value;
          break;
        case C_AUTO:
        case C_REG:
        case C_MOS:
        case C_ARG:
        case C_STRTAG:
        case C_MOU:
        case C_UNTAG:
        case C_TPDEF:
        case C_ENTAG:
        case C_MOE:
        case C_REGPARM:
        case C_FIELD:
        case C_EOS:
        case C_FILE:
        case C_HIDDEN:
          cs->symbol.flags = SYF_DEBUGGING;
          cs->symbol.value = s.value;
          break;
        default:
          // An entry that is zero throughout is accepted quietly with no flags; other unknown
          // classes are reported.
          if (s.storage_class == C_NULL && s.type == 0 && s.value == 0 &&
              s.section_number == 0)
            break;
          cs->symbol.flags = SYF_DEBUGGING;
          cs->symbol.value = s.value;
          _xol_error_handler(_("%pB: unrecognized storage class %d for %s symbol `%s'"), d,
                             s.storage_class, cs->symbol.section->name,
                             cs->symbol.name ? cs->symbol.name : "");
          // The loop carries on, so the table is complete even though the call reports failure.
          ok = false;
          break;
      }
      cs->native = e;
      cs->symbol.backend_data = nullptr;
      cs->lines = nullptr;
      n++;
    }
    // Published before the line tables are read, because read_line_table checks its pointers
    // against cd->symbols and d->symbol_count.
    cd->symbols = syms;
    cd->raw_to_symbol = map;
    d->symbol_count = n;
    uint64_t nsec = 0;
    // With an ordered array the section eight places ahead can be prefetched; without one, the
    // linked list below does the same work.
    if (asection *const *v = coff_sections_in_order(d, &nsec)) {
      for (uint64_t i = 0; i < nsec; i++) {
        if (i + 8 < nsec)
          coff_prefetch_section(v[i + 8]);
        if (!read_line_table(d, v[i]))
          return false;
      }
      return ok;
    }
    for (asection *sec = d->first_section; sec; sec = sec->next)
      if (!read_line_table(d, sec))
        return false;
    return ok;
  }

  // Fills ARRAY with pointers to the section's relocations and a closing null, so it needs room
  // for reloc_count + 1 entries. Returns the count, or -1 on failure.
  static long coff_canonicalize_reloc(xol *d, asection *sec, xol_reloc_entry **array,
                                 asymbol **symbols) {
    if (sec->flags & SF_CONSTRUCTOR) {
      // Relocations the library made itself.
      struct chain {
        xol_reloc_entry reloc;
        chain *next;
      };
      chain *c = static_cast<chain *>(sec->ctor_chain);
      uint32_t i = 0;
      // Stops at the shorter of count and chain, and returns the number actually stored.
      for (; i < sec->reloc_count && c; i++, c = c->next)
        array[i] = &c->reloc;
      array[i] = nullptr;
      return i;
    }
    // Without a symbol table the entries name no symbols: they are made
    // for this call only (in a buffer the next such call, of any file,
    // reuses), and the table is not read for them.
    const bool kept = symbols != nullptr;
    xol_reloc_entry *relocs = sec->relocs;
    if (!relocs && sec->reloc_count) {
      coff_private_data *cd = coff_private(d);
      if (kept && !cd->symbols && !coff_slurp_symbol_table(d))
        return -1;
      const coff_backend_table *be = coff_backend(d);
      if (kept) {
        relocs = static_cast<xol_reloc_entry *>(
            xol_alloc(d, static_cast<uint64_t>(sec->reloc_count) * sizeof(xol_reloc_entry)));
      } else {
        // The buffer is shared between such calls, so these pointers are good only until the next
        // one.
        relocs = _xol_coff_unkept_relocs(d, sec->reloc_count);
      }
      if (!relocs)
        return -1;
      // The raw records are needed only while they are decoded: where the
      // cache holds them, else on the stack when few, else the last block
      // of the arena, given back below.
      unsigned char local[640];
      const uint64_t raw_size = static_cast<uint64_t>(sec->reloc_count) * be->reloc_entry_size;
      // A view of bytes already in memory needs no copy and must not be released. A negative
      // position cannot be looked up and goes to buy_and_read.
      const unsigned char *held =
          sec->relocs_pos >= 0
              ? _xol_held_view(d, static_cast<uint64_t>(sec->relocs_pos), raw_size)
              : nullptr;
      unsigned char *bought =
          held ? nullptr
               : buy_and_read(d, sec->relocs_pos, sec->reloc_count, be->reloc_entry_size, local,
                              sizeof local);
      if (!held && !bought)
        return -1;
      const unsigned char *raw = held ? held : bought;
      for (uint32_t i = 0; i < sec->reloc_count; i++) {
        coff_internal_reloc r;
        coff_swap_reloc_in(d, raw + static_cast<uint64_t>(i) * be->reloc_entry_size, &r);
        xol_reloc_entry *out = &relocs[i];
        out->addend = 0;
        asymbol *sym = nullptr;
        // Relocations without a symbol are tied to the absolute section's symbol, so the slot can
        // be followed in either case.
        if (r.symbol_index == -1 || !symbols) {
          out->symbol_slot = xol_abs_section_ptr->symbol_slot;
        } else if (r.symbol_index < 0 || r.symbol_index >= cd->raw_to_symbol_count ||
                   static_cast<uint64_t>(r.symbol_index) >= cd->raw_symbol_count) {
          _xol_error_handler(_("%pB: warning: illegal symbol index %ld in relocs"), d,
                             static_cast<long>(r.symbol_index));
          out->symbol_slot = xol_abs_section_ptr->symbol_slot;
        } else {
          // The file's index counts aux records, so it is translated first. SYMBOLS must therefore
          // be in the same order as the canonical table.
          out->symbol_slot = &symbols[cd->raw_to_symbol[r.symbol_index]];
          sym = *out->symbol_slot;
        }
        if (sym) {
          coff_symbol *own = &cd->symbols[cd->raw_to_symbol[r.symbol_index]];
          // The caller's slot may hold a symbol of another file. The addend is then worked out
          // from this file's own record for the same index.
          if (sym->owner != d) {
            out->addend = own->native && own->native->u.sym.section_number == 0
                              ? -static_cast<int64_t>(own->native->u.sym.value)
                              : 0;
          } else {
            coff_symbol *cs = reinterpret_cast<coff_symbol *>(sym);
            if (coff_family(sym->owner) && cs->native) {
              // Section number 0 means common or undefined, where the native value is a size or 0;
              // the addend takes that value back out.
              if (cs->native->u.sym.section_number == 0)
                out->addend = -static_cast<int64_t>(cs->native->u.sym.value);
              else if (sym->section)
                out->addend = -(sym->value + sym->section->vma);
            } else if (sym->section) {
              out->addend = -(sym->value + sym->section->vma);
            }
          }
        }
        // The howto table ends at 20. Checking here guarantees that Arch::howto gives a row, whose
        // pc_relative flag is read just below.
        if (r.type > 20) {
          _xol_error_handler(_("%pB: illegal relocation type %d at address %#lx"), d, r.type,
                             static_cast<unsigned long>(r.address));
          xol_set_error(xol_error_bad_value);
          if (bought && bought != local)
            xol_release(d, bought);
          return -1;
        }
        out->howto = Arch::howto(r.type);
        // The place being relocated is measured from the section's start, so the section's address
        // is added back for PC-relative kinds.
        if (sym && out->howto->pc_relative)
          out->addend += sec->vma;
        out->address = r.address - sec->vma;
      }
      if (bought && bought != local)
        xol_release(d, bought);
      // Cached after the whole table has been decoded, so a failed call leaves nothing half-built
      // behind.
      if (kept)
        sec->relocs = relocs;
    }
    for (uint32_t i = 0; i < sec->reloc_count; i++)
      array[i] = &relocs[i];
    array[sec->reloc_count] = nullptr;
    return sec->reloc_count;
  }

  /* ---------------------------------------------------------------- */
  /* PE private data and image recognition.                          */

  static bool pe_mkobject(xol *d) {
    // Zeroed memory means that just the fields with a nonzero start value need setting.
    pe_private_data *pd = static_cast<pe_private_data *>(xol_zalloc(d, sizeof(pe_private_data)));
    if (!pd)
      return false;
    d->backend_data = pd;
    pd->coff.is_pe = 1;
    pd->base_reloc_predicate = Arch::in_reloc_p;
    // The default stub suits a file being created; for an image that is being read,
    // pe_mkobject_hook replaces it.
    memcpy(pd->dos_stub, pe_default_dos_stub, sizeof pd->dos_stub);
    memset(&pd->optional_header, 0, sizeof pd->optional_header);
    return true;
  }

  static void *pe_mkobject_hook(xol *d, void *fhp, void *ohp) {
    coff_internal_filehdr *fh = static_cast<coff_internal_filehdr *>(fhp);
    coff_internal_opthdr *oh = static_cast<coff_internal_opthdr *>(ohp);
    // pe_mkobject installs the new record in D. This hook fetches it and then puts the old pointer
    // back, so the caller receives the record and D is unchanged until the caller installs it.
    void *saved = d->backend_data;
    if (!pe_mkobject(d))
      return nullptr;
    pe_private_data *pd = pe_data(d);
    d->backend_data = saved;
    coff_private_data *cd = &pd->coff;
    cd->symtab_pos = fh->symtab_pos;
    // These values split a symbol's type into a basic part in the low four bits and a derived part
    // above. Type 0x20 has basic part 0 and derived bits 0x20, which is the code of a function.
    cd->base_type_mask = 0xf;
    cd->base_type_shift = 4;
    cd->derived_type_mask = 0x30;
    cd->derived_type_shift = 2;
    cd->symbol_size = 18;
    cd->aux_size = 18;
    cd->line_size = 6;
    cd->timestamp = fh->time_stamp;
    cd->raw_to_symbol_count = static_cast<int32_t>(fh->symbol_count);
    // A count of 2^31 or more widens to a huge number that the readers'
    // size checks refuse.
    cd->raw_symbol_count = static_cast<uint64_t>(static_cast<int64_t>(cd->raw_to_symbol_count));
    pd->file_characteristics = fh->characteristics;
    if (fh->characteristics & F_DLL)
      pd->is_dll = 1;
    // The header bit has the opposite sense: it says that debug information was removed.
    if (!(fh->characteristics & F_DEBUG_STRIPPED))
      d->file_flags |= XF_HAS_DEBUG;
    // Objects, and images without an optional header, keep the zeroed one from pe_mkobject.
    if (Image && oh)
      pd->optional_header = oh->pe;
    if (Image)
      memcpy(pd->dos_stub, fh->dos_stub, sizeof pd->dos_stub);
    return pd;
  }

  static xol_cleanup_routine pe_xol_object_p(xol *d);
};

}  // namespace xol_coff
