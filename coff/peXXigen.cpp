// PE record swapping, debug-directory entries and CodeView records, built
// once per PE width: PE32 (the i386 targets) and PE32+ (the x86-64 targets).
#include <cstdlib>
#include <cstring>

#include "coff-internal.h"

namespace {

// The xol argument is ignored in these helpers: byte order is whatever coff_get16 and its
// relatives use, not the target's header routines as in coff/pe-write.cpp.
inline uint64_t g16(xol *, const unsigned char *p) { return coff_get16(p); }
inline uint64_t g32(xol *, const unsigned char *p) { return coff_get32(p); }
inline uint64_t g64(xol *, const unsigned char *p) { return coff_get64(p); }
inline void p16(xol *, uint64_t v, unsigned char *p) { coff_put16(v, p); }
inline void p32(xol *, uint64_t v, unsigned char *p) { coff_put32(v, p); }

template <bool Plus>
struct pe_width {
  static constexpr unsigned opthdr_size = Plus ? 240 : 224;

  // Decodes one symbol. Reading can change the file's section list, because a C_SECTION symbol may
  // cause a section to be created.
  static void swap_sym_in(xol *d, const void *rawp, void *outp) {
    const unsigned char *raw = static_cast<const unsigned char *>(rawp);
    internal_syment *s = static_cast<internal_syment *>(outp);
    coff_pe_symbol_fields(raw, s);
    if (s->storage_class == C_SECTION)
      fix_section_symbol(d, s);
  }

  // A section symbol names its section; one whose section is not in the
  // file gets an empty section of its own.
  static void fix_section_symbol(xol *d, internal_syment *s) {
    // A section symbol's value is not an offset into the section, so it is cleared. On the error
    // returns below, the storage class stays C_SECTION; on success it becomes C_STAT.
    s->value = 0;
    if (s->section_number == 0) {
      // Room for an 8-character name and its terminator. The name may lie in this stack buffer,
      // which is why it is copied before a new section keeps it.
      char buf[9];
      const char *name = _xol_coff_internal_syment_name(d, s, buf);
      if (!name) {
        _xol_error_handler(_("%pB: unable to find name for empty section"), d);
        xol_set_error(xol_error_invalid_target);
        return;
      }
      asection *sec = xol_get_section_by_name(d, name);
      if (sec)
        s->section_number = sec->format_index;
      // Still zero when no section has the name, or when the one found has index 0 itself.
      if (s->section_number == 0) {
        // The new index is one above the highest in use, so it cannot clash with an existing
        // section: indexes 1, 2 and 5 give 6.
        int next = 0;
        for (asection *t = d->first_section; t; t = t->next)
          if (t->format_index > next)
            next = t->format_index;
        next++;
        char *copy = copy_name(d, name, strlen(name));
        if (!copy) {
          _xol_error_handler(_("%pB: out of memory creating name for empty section"), d);
          return;
        }
        // The variant that creates a section even if the name exists is needed, since a section of
        // that name with index 0 may have led here.
        asection *n = xol_make_section_anyway_with_flags(
            d, copy, SF_ALLOC | SF_LOAD | SF_DATA | SF_HAS_CONTENTS);
        if (!n) {
          _xol_error_handler(_("%pB: unable to create fake empty section"), d);
          return;
        }
        // The section exists to give the symbol a valid number; it has no size, file position,
        // relocations or line numbers.
        n->vma = n->lma = n->size = 0;
        n->contents_pos = n->relocs_pos = n->lines_pos = 0;
        n->reloc_count = n->line_count = 0;
        n->user_data = nullptr;
        n->align_power = 2;
        n->format_index = next;
        s->section_number = next;
      }
    }
    // From here on the symbol is treated as an ordinary static one, with its section number
    // resolved.
    s->storage_class = C_STAT;
  }

  static unsigned int swap_sym_out(xol *d, void *inp, void *rawp) {
    internal_syment *s = static_cast<internal_syment *>(inp);
    unsigned char *raw = static_cast<unsigned char *>(rawp);
    // The value field in the file has 32 bits, so a larger absolute value is expressed relative to
    // a section within reach. Value 0x140001010 with a section at 0x140001000 becomes 0x10 in that
    // section. This alters the caller's symbol; if no section fits, the symbol is passed on
    // unchanged.
    if (s->value > 0xffffffffu && s->section_number == -1) {
      xol_vma addr = s->value;
      if (asection *sec = xol_sections_find_if(d, abs_finder, &addr)) {
        s->value -= sec->vma;
        s->section_number = sec->format_index;
      }
    }
    coff_pe_symbol_out(s, raw);
    return 18;
  }

  // The 18 bytes have no tag of their own: storage class and type decide how they are read.
  // swap_aux_out repeats the same tests in the same order, so a change to one must be made in the
  // other.
  static void swap_aux_in(xol *d, const void *rawp, int type, int sclass, int, int,
                          void *outp) {
    const unsigned char *raw = static_cast<const unsigned char *>(rawp);
    internal_aux_entry *a = static_cast<internal_aux_entry *>(outp);
    // Just one of the layouts is filled below, so clearing first gives the remaining fields a
    // known value.
    memset(a, 0, sizeof *a);
    if (sclass == C_FILE) {
      // A first byte of zero means the file name is in the string table, with its offset in bytes
      // 4 to 7. Otherwise the name is stored inline and may use all 18 bytes without a terminator.
      if (raw[0] == 0) {
        a->file.text.words[1] = g32(d, raw + 4);
      } else {
        memcpy(a->file.text.name, raw, 18);
      }
      return;
    }
    // A static symbol of type 0 stands for a section, so its auxiliary record holds section
    // details.
    if ((sclass == C_STAT || sclass == C_LEAFSTAT || sclass == C_HIDDEN) && type == 0) {
      coff_pe_section_aux_in(raw, a);
      return;
    }
    a->symbol.tag_index = g32(d, raw);
    a->symbol.tv_index = static_cast<uint16_t>(g16(d, raw + 16));
    // These two bits hold the first derived type, and 0x20 means function. Type 0x24 passes,
    // whereas 0x14, a pointer, does not.
    bool fn = (type & 0x30) == 0x20;
    // Bytes 8 to 15 are shared: a line pointer and end index for functions, blocks and tags, or
    // four 16-bit array dimensions for the rest.
    if (sclass == C_BLOCK || sclass == C_FCN || fn || sclass == C_STRTAG ||
        sclass == C_UNTAG || sclass == C_ENTAG) {
      a->symbol.detail.function.line_pointer = static_cast<int64_t>(g32(d, raw + 8));
      a->symbol.detail.function.end_index = g32(d, raw + 12);
    } else {
      for (int i = 0; i < 4; i++)
        a->symbol.detail.dimensions[i] = static_cast<uint16_t>(g16(d, raw + 8 + 2 * i));
    }
    // Bytes 4 to 7 are shared in the same way: one 32-bit size for a function, or a line number
    // and a size of 16 bits each. Tags and blocks take the second form here although they took the
    // first form above.
    if (fn) {
      a->symbol.misc.total_size = static_cast<int64_t>(g32(d, raw + 4));
    } else {
      a->symbol.misc.line_size.line = static_cast<uint16_t>(g16(d, raw + 4));
      a->symbol.misc.line_size.size = static_cast<uint16_t>(g16(d, raw + 6));
    }
  }

  static unsigned int swap_aux_out(xol *d, void *inp, int type, int sclass, int, int,
                                   void *rawp) {
    const internal_aux_entry *a = static_cast<const internal_aux_entry *>(inp);
    unsigned char *raw = static_cast<unsigned char *>(rawp);
    // Not every layout writes all 18 bytes, so clearing keeps stale memory out of the file.
    memset(raw, 0, 18);
    if (sclass == C_FILE) {
      // The inline name and the string table form are told apart by the first byte, as on input,
      // so the leading word must be written as zero for the offset to be recognised.
      if (a->file.text.name[0] == 0) {
        p32(d, 0, raw);
        p32(d, a->file.text.words[1], raw + 4);
      } else {
        memcpy(raw, a->file.text.name, 18);
      }
      return 18;
    }
    if ((sclass == C_STAT || sclass == C_LEAFSTAT || sclass == C_HIDDEN) && type == 0) {
      coff_pe_section_aux_out(a, raw);
      return 18;
    }
    p32(d, a->symbol.tag_index, raw);
    p16(d, a->symbol.tv_index, raw + 16);
    // The same function test as in swap_aux_in; it governs both shared regions of the record.
    bool fn = (type & 0x30) == 0x20;
    if (sclass == C_BLOCK || sclass == C_FCN || fn || sclass == C_STRTAG ||
        sclass == C_UNTAG || sclass == C_ENTAG) {
      p32(d, static_cast<uint64_t>(a->symbol.detail.function.line_pointer), raw + 8);
      p32(d, a->symbol.detail.function.end_index, raw + 12);
    } else {
      for (int i = 0; i < 4; i++)
        p16(d, a->symbol.detail.dimensions[i], raw + 8 + 2 * i);
    }
    if (fn) {
      p32(d, static_cast<uint64_t>(a->symbol.misc.total_size), raw + 4);
    } else {
      p16(d, a->symbol.misc.line_size.line, raw + 4);
      p16(d, a->symbol.misc.line_size.size, raw + 6);
    }
    return 18;
  }

  static void swap_lineno_in(xol *d, const void *rawp, void *outp) {
    const unsigned char *raw = static_cast<const unsigned char *>(rawp);
    coff_internal_lineno *l = static_cast<coff_internal_lineno *>(outp);
    l->address_or_index = g32(d, raw);
    l->line = g16(d, raw + 4);
  }

  static unsigned int swap_lineno_out(xol *d, void *inp, void *rawp) {
    const coff_internal_lineno *l = static_cast<const coff_internal_lineno *>(inp);
    unsigned char *raw = static_cast<unsigned char *>(rawp);
    p32(d, l->address_or_index, raw);
    // The line field is 16 bits wide, half the size of the address field before it.
    p16(d, l->line, raw + 4);
    return 6;
  }

  static uint64_t trunc(uint64_t v) { return Plus ? v : (v & 0xffffffffu); }

  // Fills two views of one header. The nested PE record keeps the addresses as stored, relative to
  // ImageBase, while the generic fields become absolute at the end. The raw buffer must cover all
  // 16 directory slots when the count says they are present: 240 bytes for PE32+, 224 for PE32.
  static void swap_aouthdr_in(xol *d, const void *rawp, void *outp) {
    const unsigned char *raw = static_cast<const unsigned char *>(rawp);
    coff_internal_opthdr *o = static_cast<coff_internal_opthdr *>(outp);
    pe_optional_header &pe = o->pe;
    o->magic = static_cast<uint16_t>(g16(d, raw));
    o->version_stamp = static_cast<uint16_t>(g16(d, raw + 2));
    o->text_size = g32(d, raw + 4);
    o->data_size = g32(d, raw + 8);
    o->bss_size = g32(d, raw + 12);
    o->entry = g32(d, raw + 16);
    o->text_start = g32(d, raw + 20);
    // PE32+ has no such field; those bytes belong to its 8-byte ImageBase. The generic data_start
    // is not written in that case.
    if (!Plus)
      o->data_start = g32(d, raw + 24);
    // These copies must be taken before ImageBase is added to the generic fields below, or the PE
    // record would hold absolute addresses.
    pe.Magic = o->magic;
    pe.MajorLinkerVersion = raw[2];
    pe.MinorLinkerVersion = raw[3];
    pe.SizeOfCode = o->text_size;
    pe.SizeOfInitializedData = o->data_size;
    pe.SizeOfUninitializedData = o->bss_size;
    pe.AddressOfEntryPoint = o->entry;
    pe.BaseOfCode = o->text_start;
    if (!Plus)
      pe.BaseOfData = o->data_start;
    pe.ImageBase = Plus ? g64(d, raw + 24) : g32(d, raw + 28);
    pe.SectionAlignment = static_cast<uint32_t>(g32(d, raw + 32));
    pe.FileAlignment = static_cast<uint32_t>(g32(d, raw + 36));
    // Versions are kept as signed 16-bit values, so 0xffff reads as -1; the writer casts back to
    // unsigned and restores the same bits.
    pe.MajorOSystemVersion = static_cast<int16_t>(g16(d, raw + 40));
    pe.MinorOSystemVersion = static_cast<int16_t>(g16(d, raw + 42));
    pe.MajorImageVersion = static_cast<int16_t>(g16(d, raw + 44));
    pe.MinorImageVersion = static_cast<int16_t>(g16(d, raw + 46));
    pe.MajorSubsystemVersion = static_cast<int16_t>(g16(d, raw + 48));
    pe.MinorSubsystemVersion = static_cast<int16_t>(g16(d, raw + 50));
    pe.Win32Version = static_cast<uint32_t>(g32(d, raw + 52));
    pe.SizeOfImage = static_cast<uint32_t>(g32(d, raw + 56));
    pe.SizeOfHeaders = static_cast<uint32_t>(g32(d, raw + 60));
    pe.CheckSum = static_cast<uint32_t>(g32(d, raw + 64));
    pe.Subsystem = static_cast<uint16_t>(g16(d, raw + 68));
    pe.DllCharacteristics = static_cast<uint16_t>(g16(d, raw + 70));
    if (Plus) {
      pe.SizeOfStackReserve = g64(d, raw + 72);
      pe.SizeOfStackCommit = g64(d, raw + 80);
      pe.SizeOfHeapReserve = g64(d, raw + 88);
      pe.SizeOfHeapCommit = g64(d, raw + 96);
    } else {
      pe.SizeOfStackReserve = g32(d, raw + 72);
      pe.SizeOfStackCommit = g32(d, raw + 76);
      pe.SizeOfHeapReserve = g32(d, raw + 80);
      pe.SizeOfHeapCommit = g32(d, raw + 84);
    }
    // The layouts differ in length up to here, because of the wider stack and heap sizes, and are
    // alike from here on.
    const unsigned char *p = raw + (Plus ? 104 : 88);
    pe.LoaderFlags = static_cast<uint32_t>(g32(d, p));
    pe.NumberOfRvaAndSizes = static_cast<uint32_t>(g32(d, p + 4));
    // An impossible count is reported but does not stop decoding. Setting it to 0 makes the loop
    // below clear all 16 slots, so no directory is taken from such a header.
    if (pe.NumberOfRvaAndSizes > 16) {
      _xol_error_handler(
          _("%pB: aout header specifies an invalid number of data-directory entries: %u"), d,
          pe.NumberOfRvaAndSizes);
      xol_set_error(xol_error_bad_value);
      pe.NumberOfRvaAndSizes = 0;
    }
    const unsigned char *dir = p + 8;
    // The loop covers all 16 slots, so those beyond the stored count are zero and not left over. A
    // slot with size 0 also gets address 0, so either field can be used to test for absence.
    for (unsigned i = 0; i < 16; i++) {
      if (i < pe.NumberOfRvaAndSizes) {
        uint64_t size = g32(d, dir + 8 * i + 4);
        pe.data_directory[i].size = size;
        pe.data_directory[i].address = size ? g32(d, dir + 8 * i) : 0;
      } else {
        pe.data_directory[i].size = 0;
        pe.data_directory[i].address = 0;
      }
    }
    // An entry of 0 means there is none and must stay 0, so ImageBase is not added to it.
    // Otherwise 0x1000 with ImageBase 0x400000 becomes 0x401000, the reverse of the step in
    // swap_aouthdr_out.
    if (o->entry)
      o->entry = trunc(o->entry + pe.ImageBase);
    if (o->text_size)
      o->text_start = trunc(o->text_start + pe.ImageBase);
    if (!Plus && o->data_size)
      o->data_start = trunc(o->data_start + pe.ImageBase);
  }

  // Decodes a 28-byte entry. The address is relative to ImageBase and the pointer is a file
  // offset; both locate the same data, and callers pick the one they need.
  static void swap_debugdir_in(xol *d, const void *rawp, pe_debug_directory_entry *e) {
    const unsigned char *raw = static_cast<const unsigned char *>(rawp);
    e->characteristics = g32(d, raw);
    e->time_date_stamp = g32(d, raw + 4);
    e->major_version = static_cast<uint16_t>(g16(d, raw + 8));
    e->minor_version = static_cast<uint16_t>(g16(d, raw + 10));
    e->type = g32(d, raw + 12);
    e->size_of_data = g32(d, raw + 16);
    e->address_of_raw_data = g32(d, raw + 20);
    e->pointer_to_raw_data = g32(d, raw + 24);
  }

  // Writes the fields at the offsets swap_debugdir_in reads them from. The returned 28 is the
  // stride that the directory loops use.
  static unsigned int swap_debugdir_out(xol *d, const pe_debug_directory_entry *e,
                                        void *rawp) {
    unsigned char *raw = static_cast<unsigned char *>(rawp);
    p32(d, e->characteristics, raw);
    p32(d, e->time_date_stamp, raw + 4);
    p16(d, e->major_version, raw + 8);
    p16(d, e->minor_version, raw + 10);
    p32(d, e->type, raw + 12);
    p32(d, e->size_of_data, raw + 16);
    p32(d, e->address_of_raw_data, raw + 20);
    p32(d, e->pointer_to_raw_data, raw + 24);
    return 28;
  }

  // Reads the CodeView record at a file offset and fills cv, returning cv on success and null
  // otherwise. It moves the file position, and cv may be partly filled when null is returned.
  static codeview_record *slurp_codeview(xol *d, xol_file_ptr where, unsigned long length,
                                         codeview_record *cv) {
    if (xol_seek(d, where, SEEK_SET) != 0)
      return nullptr;
    // The shorter of the two known forms has 16 bytes of fixed fields followed by a file name, so
    // nothing of 16 bytes or less can be a full record.
    if (length <= 16)
      return nullptr;
    unsigned char buf[257];
    memset(buf, 0, sizeof buf);
    // Only the fixed fields at the start are used, so a long path after them need not be read in
    // full. Asking for no more than length keeps the read inside the record.
    uint64_t want = length < 256 ? length : 256;
    if (static_cast<uint64_t>(xol_bread(buf, want, d)) != want)
      return nullptr;
    cv->cv_signature = static_cast<uint32_t>(xol_getl32(buf));
    cv->age = 0;
    // Signature, GUID and age take 4 + 16 + 4 = 24 bytes, and the file name needs at least its
    // terminator. A shorter record with this signature ends in the null return.
    if (cv->cv_signature == CVINFO_PDB70_SIGNATURE && length > 24) {
      cv->age = static_cast<uint32_t>(xol_getl32(buf + 20));
      // The first three GUID parts are little-endian in the file and are turned round so that the
      // bytes follow printed order: 78 56 34 12 becomes 12 34 56 78. The last 8 bytes are already
      // in that order.
      xol_putb32(xol_getl32(buf + 4), cv->guid);
      xol_putb16(xol_getl16(buf + 8), cv->guid + 4);
      xol_putb16(xol_getl16(buf + 10), cv->guid + 6);
      memcpy(cv->guid + 8, buf + 12, 8);
      cv->guid_length = 16;
      return cv;
    }
    // The older form has a 4-byte signature at offset 8 in place of a GUID, followed by the age;
    // guid_length tells the caller which form was found.
    if (cv->cv_signature == CVINFO_PDB20_SIGNATURE) {
      cv->age = static_cast<uint32_t>(xol_getl32(buf + 12));
      memcpy(cv->guid, buf + 8, 4);
      cv->guid_length = 4;
      return cv;
    }
    return nullptr;
  }

  // Writes the PDB70 form whatever cv_signature and guid_length say, so the guid must hold 16
  // meaningful bytes. Returns the number of bytes written, or 0 on failure.
  static unsigned int write_codeview(xol *d, xol_file_ptr where, const codeview_record *cv) {
    if (xol_seek(d, where, SEEK_SET) != 0)
      return 0;
    unsigned char *buf = static_cast<unsigned char *>(xol_malloc(25));
    if (!buf)
      return 0;
    xol_putl32(CVINFO_PDB70_SIGNATURE, buf);
    // Undoes the byte swapping of slurp_codeview, so a record that is read and written again keeps
    // its GUID.
    xol_putl32(xol_getb32(cv->guid), buf + 4);
    xol_putl16(xol_getb16(cv->guid + 4), buf + 8);
    xol_putl16(xol_getb16(cv->guid + 6), buf + 10);
    memcpy(buf + 12, cv->guid + 8, 8);
    xol_putl32(cv->age, buf + 20);
    // An empty file name, just its terminator, completes the record: 24 + 1 = 25 bytes.
    buf[24] = 0;
    int64_t n = xol_bwrite(buf, 25, d);
    free(buf);
    // A short write counts as failure, so the caller sees either the full size or 0.
    return n == 25 ? 25 : 0;
  }

  static void symbol_info(xol *d, asymbol *sym, xol_symbol_summary *info) {
    coff_get_symbol_info(d, sym, info);
  }

  static bool copy_section_private(xol *in, asection *isec, xol *out, asection *osec) {
    // For other formats there are no PE details to carry over, and that is not an error. The same
    // holds below when the input section has none.
    if (!coff_family(in) || !coff_family(out))
      return true;
    coff_section_data *is = coff_section_of(isec);
    if (!is || !is->pe_data)
      return true;
    coff_section_data *os = coff_section_of(osec);
    if (!os) {
      // The storage is requested from out, not in, because the output section keeps pointing to
      // it.
      os = static_cast<coff_section_data *>(xol_zalloc(out, sizeof *os));
      if (!os)
        return false;
      osec->backend_data = os;
    }
    if (!os->pe_data) {
      os->pe_data = static_cast<pe_section_data *>(xol_zalloc(out, sizeof(pe_section_data)));
      if (!os->pe_data)
        return false;
    }
    // The virtual size can differ from the section's size, and the header writers in
    // coff/pe-write.cpp use it for directory sizes and the image size, so it has to travel with
    // the section.
    os->pe_data->virtual_size = is->pe_data->virtual_size;
    os->pe_data->characteristics = is->pe_data->characteristics;
    return true;
  }
};

using pe32 = pe_width<false>;
using pe32plus = pe_width<true>;

}  // namespace

extern "C" {
// Accepts a section that starts at or below the address and less than 4 GiB away, so the remaining
// offset fits in 32 bits. The section's size is not looked at, since an absolute symbol need not
// lie inside a section.
bool abs_finder(xol *, asection *sec, void *arg) {
  const xol_vma addr = *static_cast<const xol_vma *>(arg);
  return sec->vma <= addr && addr - sec->vma < (uint64_t(1) << 32);
}
bool is_vma_in_section(xol *, asection *sec, void *arg) {
  const xol_vma addr = *static_cast<const xol_vma *>(arg);
  // The first test keeps the unsigned subtraction from wrapping, and comparing the distance avoids
  // computing an end address that could overflow. A section of size 0 matches nothing.
  return addr >= sec->vma && addr - sec->vma < sec->size;
}
}  // extern "C"

// The PE32 build.
extern "C" {
// These wrappers give the template's static functions fixed C names; the behaviour is in pe_width.
void _xol_pei_swap_sym_in(xol *d, const void *raw, void *out) { pe32::swap_sym_in(d, raw, out); }
unsigned int _xol_pei_swap_sym_out(xol *d, void *in, void *raw) {
  return pe32::swap_sym_out(d, in, raw);
}
void _xol_pei_swap_aux_in(xol *d, const void *raw, int type, int sclass, int index, int count,
                          void *out) {
  pe32::swap_aux_in(d, raw, type, sclass, index, count, out);
}
unsigned int _xol_pei_swap_aux_out(xol *d, void *in, int type, int sclass, int index, int count,
                                   void *raw) {
  return pe32::swap_aux_out(d, in, type, sclass, index, count, raw);
}
void _xol_pei_swap_lineno_in(xol *d, const void *raw, void *out) {
  pe32::swap_lineno_in(d, raw, out);
}
unsigned int _xol_pei_swap_lineno_out(xol *d, void *in, void *raw) {
  return pe32::swap_lineno_out(d, in, raw);
}
void _xol_pei_swap_aouthdr_in(xol *d, const void *raw, void *out) {
  pe32::swap_aouthdr_in(d, raw, out);
}
void _xol_pei_swap_debugdir_in(xol *d, const void *raw, pe_debug_directory_entry *out) {
  pe32::swap_debugdir_in(d, raw, out);
}
unsigned int _xol_pei_swap_debugdir_out(xol *d, const pe_debug_directory_entry *in, void *raw) {
  return pe32::swap_debugdir_out(d, in, raw);
}
codeview_record *_xol_pei_slurp_codeview_record(xol *d, xol_file_ptr where,
                                                unsigned long length, codeview_record *out) {
  return pe32::slurp_codeview(d, where, length, out);
}
unsigned int _xol_pei_write_codeview_record(xol *d, xol_file_ptr where,
                                            const codeview_record *rec) {
  return pe32::write_codeview(d, where, rec);
}
// Symbol details do not depend on the width, so both builds end up in the same
// coff_get_symbol_info call.
void _xol_pe_get_symbol_info(xol *d, asymbol *sym, xol_symbol_summary *info) {
  pe32::symbol_info(d, sym, info);
}
bool _xol_pe_xol_copy_private_section_data(xol *in, asection *isec, xol *out, asection *osec) {
  return pe32::copy_section_private(in, isec, out, osec);
}

// The PE32+ build.
void _xol_pex64i_swap_sym_in(xol *d, const void *raw, void *out) {
  // Symbol, auxiliary and line number records have one layout in both widths; it is the optional
  // header where the two builds truly differ.
  pe32plus::swap_sym_in(d, raw, out);
}
unsigned int _xol_pex64i_swap_sym_out(xol *d, void *in, void *raw) {
  return pe32plus::swap_sym_out(d, in, raw);
}
void _xol_pex64i_swap_aux_in(xol *d, const void *raw, int type, int sclass, int index,
                             int count, void *out) {
  pe32plus::swap_aux_in(d, raw, type, sclass, index, count, out);
}
unsigned int _xol_pex64i_swap_aux_out(xol *d, void *in, int type, int sclass, int index,
                                      int count, void *raw) {
  return pe32plus::swap_aux_out(d, in, type, sclass, index, count, raw);
}
void _xol_pex64i_swap_lineno_in(xol *d, const void *raw, void *out) {
  pe32plus::swap_lineno_in(d, raw, out);
}
unsigned int _xol_pex64i_swap_lineno_out(xol *d, void *in, void *raw) {
  return pe32plus::swap_lineno_out(d, in, raw);
}
void _xol_pex64i_swap_aouthdr_in(xol *d, const void *raw, void *out) {
  pe32plus::swap_aouthdr_in(d, raw, out);
}
void _xol_pex64i_swap_debugdir_in(xol *d, const void *raw, pe_debug_directory_entry *out) {
  pe32plus::swap_debugdir_in(d, raw, out);
}
unsigned int _xol_pex64i_swap_debugdir_out(xol *d, const pe_debug_directory_entry *in,
                                           void *raw) {
  return pe32plus::swap_debugdir_out(d, in, raw);
}
codeview_record *_xol_pex64i_slurp_codeview_record(xol *d, xol_file_ptr where,
                                                   unsigned long length,
                                                   codeview_record *out) {
  return pe32plus::slurp_codeview(d, where, length, out);
}
unsigned int _xol_pex64i_write_codeview_record(xol *d, xol_file_ptr where,
                                               const codeview_record *rec) {
  return pe32plus::write_codeview(d, where, rec);
}
void _xol_pex64_get_symbol_info(xol *d, asymbol *sym, xol_symbol_summary *info) {
  pe32plus::symbol_info(d, sym, info);
}
bool _xol_pex64_xol_copy_private_section_data(xol *in, asection *isec, xol *out,
                                              asection *osec) {
  return pe32plus::copy_section_private(in, isec, out, osec);
}
}

/* ------------------------------------------------------------------ */
/* The image recogniser's build id: the signature of the first CodeView
   entry of the debug directory.                                        */

void pe_read_build_id(xol *d, bool plus) {
  // The optional header must already be decoded into the private data, since the debug directory
  // slot and ImageBase are taken from there. Each early return leaves build_id as it was.
  pe_private_data *pd = pe_data(d);
  const pe_data_directory &dir = pd->optional_header.data_directory[6];
  if (dir.size == 0)
    return;
  xol_vma addr = dir.address + pd->optional_header.ImageBase;
  asection *sec = nullptr;
  // The same range test as is_vma_in_section, which guarantees that start below is less than the
  // section's size.
  for (asection *s = d->first_section; s; s = s->next)
    if (s->vma <= addr && addr - s->vma < s->size) {
      sec = s;
      break;
    }
  if (!sec || !(sec->flags & SF_HAS_CONTENTS))
    return;
  uint64_t start = addr - sec->vma;
  // Because start is below the size, the subtraction cannot wrap. With size 0x200 and start 0x1f0,
  // a directory larger than 0x10 is refused, so the entry loop stays inside the data that is read.
  if (dir.size > sec->size - start) {
    _xol_error_handler(_("%pB: error: debug data ends beyond end of debug directory"), d);
    return;
  }
  unsigned char *data = nullptr;
  // The whole section is loaded, so entries are found at start within it. The buffer belongs to
  // this function and is freed on both paths.
  if (!xol_malloc_and_get_section(d, sec, &data)) {
    free(data);
    return;
  }
  for (uint64_t i = 0; i < dir.size / 28; i++) {
    pe_debug_directory_entry e;
    if (plus)
      pe32plus::swap_debugdir_in(d, data + start + i * 28, &e);
    else
      pe32::swap_debugdir_in(d, data + start + i * 28, &e);
    // Type 2 is CodeView in the PE format; entries of other types are passed over.
    if (e.type != 2)
      continue;
    codeview_record cv;
    // The record is read through its file offset, not from the loaded section, because it may be
    // stored outside the section that holds the directory.
    codeview_record *got = plus ? pe32plus::slurp_codeview(d, static_cast<xol_file_ptr>(
                                                                  e.pointer_to_raw_data),
                                                           e.size_of_data, &cv)
                                : pe32::slurp_codeview(d, static_cast<xol_file_ptr>(
                                                              e.pointer_to_raw_data),
                                                       e.size_of_data, &cv);
    if (got) {
      // The id bytes follow the record's header in one block: 16 of them for a GUID, 4 for the
      // older form. They are copied because cv goes out of scope here.
      xol_build_id_record *id = static_cast<xol_build_id_record *>(
          xol_alloc(d, sizeof(xol_build_id_record) + cv.guid_length));
      if (id) {
        id->size = cv.guid_length;
        memcpy(id->data, cv.guid, cv.guid_length);
        d->build_id = id;
      }
    }
    // The search ends at the first CodeView entry, even if its record could not be read; later
    // ones are not tried.
    break;
  }
  free(data);
}
