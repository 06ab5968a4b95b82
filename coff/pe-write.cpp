// Writing PE headers (the optional header, the image file header with its
// MS-DOS header, stub and signature, section headers) and carrying a PE
// file's private data to a copy; built once per PE width.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "coff-internal.h"

namespace {

// Header fields go through the target's own header writers, so the byte order comes from the
// target vector and not from the host.
inline void p16(xol *d, uint64_t v, unsigned char *p) { d->target->header_write_u16(v, p); }
inline void p32(xol *d, uint64_t v, unsigned char *p) { d->target->header_write_u32(v, p); }
inline void p64(xol *d, uint64_t v, unsigned char *p) { d->target->header_write_u64(v, p); }

// A zero alignment leaves sizes as they are.
inline uint64_t align_to(uint64_t v, uint64_t a) { return a ? (v + a - 1) / a * a : v; }

template <bool Plus>
struct pe_writer {
  // PE32 addresses are 32 bits wide, so a difference that goes below zero wraps within 32 bits;
  // PE32+ keeps the full value.
  static uint64_t trunc(uint64_t v) { return Plus ? v : (v & 0xffffffffu); }

  // Fills one data-directory slot from the section of that name. A missing section, or one without
  // PE data, leaves the slot untouched; a zero virtual size clears the slot's size but leaves its
  // address.
  static void add_data_entry(xol *d, pe_optional_header *pe, unsigned index, const char *name,
                             uint64_t image_base) {
    asection *sec = xol_get_section_by_name(d, name);
    if (!sec)
      return;
    coff_section_data *sd = coff_section_of(sec);
    if (!sd || !sd->pe_data)
      return;
    pe->data_directory[index].size = sd->pe_data->virtual_size & 0xffffffffu;
    if (pe->data_directory[index].size) {
      pe->data_directory[index].address = (sec->vma - image_base) & 0xffffffffu;
      // The size loop in swap_aouthdr_out counts sections by flag, so this must be set before that
      // loop runs for the section to be part of the data size.
      sec->flags |= SF_DATA;
    }
  }

  // Turns absolute addresses into offsets from ImageBase, recomputes the size totals from the
  // section list, then writes the record. The header behind inp is changed in place, so a second
  // call on the same header would subtract ImageBase twice. The raw buffer must hold 240 bytes for
  // PE32+ or 224 for PE32.
  static unsigned int swap_aouthdr_out(xol *d, void *inp, void *rawp) {
    coff_internal_opthdr *o = static_cast<coff_internal_opthdr *>(inp);
    unsigned char *raw = static_cast<unsigned char *>(rawp);
    pe_private_data *pd = pe_data(d);
    pe_optional_header *pe = &pd->optional_header;
    const uint64_t ib = pe->ImageBase;
    const uint64_t fa = pe->FileAlignment, sa = pe->SectionAlignment;

    // The incoming sizes decide whether a start address means anything, so these tests come before
    // the sizes are replaced by the section totals. With ImageBase 0x400000, a start of 0x401000
    // becomes 0x1000.
    if (o->text_size)
      o->text_start = trunc(o->text_start - ib);
    if (o->data_size)
      o->data_start = trunc(o->data_start - ib);
    if (o->entry)
      o->entry = trunc(o->entry - ib);
    // With a file alignment of 0x200, a size of 0x201 becomes 0x400.
    o->bss_size = align_to(o->bss_size, fa);
    pe->NumberOfRvaAndSizes = 16;
    add_data_entry(d, pe, 0, ".edata", ib);
    add_data_entry(d, pe, 2, ".rsrc", ib);
    add_data_entry(d, pe, 3, ".pdata", ib);
    // An import directory whose address is already set is kept; .idata is the fallback.
    if (pe->data_directory[1].address == 0)
      add_data_entry(d, pe, 1, ".idata", ib);
    if (pd->has_base_reloc_section)
      add_data_entry(d, pe, 5, ".reloc", ib);

    uint64_t code = 0, data = 0, headers = 0, image = 0;
    for (asection *s = d->first_section; s; s = s->next) {
      // A section of size zero is skipped altogether, so it affects neither the totals nor the
      // image size.
      uint64_t rounded = align_to(s->size & 0xffffffffu, fa);
      if (rounded == 0)
        continue;
      // The headers fill the file up to the first section contents, so the first non-zero file
      // position in list order is taken as their size.
      if (headers == 0 && s->contents_pos > 0)
        headers = static_cast<uint64_t>(s->contents_pos);
      if (s->flags & SF_CODE)
        code += rounded;
      if (s->flags & SF_DATA)
        data += rounded;
      coff_section_data *sd = coff_section_of(s);
      // Each section with PE data overwrites the result, so the last one in the list decides; the
      // list must be in address order for this to be the image's end. With ImageBase 0x400000,
      // address 0x403000, virtual size 0x1234 and alignments 0x200 and 0x1000, the size goes to
      // 0x1400, then 0x2000, and the image to 0x5000.
      if (sd && sd->pe_data)
        image = s->vma - ib + align_to(align_to(sd->pe_data->virtual_size, fa), sa);
    }
    o->text_size = code;
    o->data_size = data;
    pe->SizeOfHeaders = static_cast<uint32_t>(headers);
    pe->SizeOfImage = static_cast<uint32_t>(image);

    memset(raw, 0, Plus ? 240 : 224);
    p16(d, o->magic, raw);
    // swap_aouthdr_in reads these two bytes back as the major and minor linker version.
    p16(d, 0x2302, raw + 2);
    p32(d, o->text_size, raw + 4);
    p32(d, o->data_size, raw + 8);
    p32(d, o->bss_size, raw + 12);
    p32(d, o->entry, raw + 16);
    p32(d, o->text_start, raw + 20);
    // PE32+ has no data start field: its 8-byte ImageBase takes the room of PE32's data start and
    // 4-byte ImageBase, so both layouts meet again at offset 32.
    if (Plus) {
      p64(d, pe->ImageBase, raw + 24);
    } else {
      p32(d, o->data_start, raw + 24);
      p32(d, pe->ImageBase, raw + 28);
    }
    p32(d, pe->SectionAlignment, raw + 32);
    p32(d, pe->FileAlignment, raw + 36);
    p16(d, static_cast<uint16_t>(pe->MajorOSystemVersion), raw + 40);
    p16(d, static_cast<uint16_t>(pe->MinorOSystemVersion), raw + 42);
    p16(d, static_cast<uint16_t>(pe->MajorImageVersion), raw + 44);
    p16(d, static_cast<uint16_t>(pe->MinorImageVersion), raw + 46);
    p16(d, static_cast<uint16_t>(pe->MajorSubsystemVersion), raw + 48);
    p16(d, static_cast<uint16_t>(pe->MinorSubsystemVersion), raw + 50);
    p32(d, pe->Win32Version, raw + 52);
    p32(d, pe->SizeOfImage, raw + 56);
    p32(d, pe->SizeOfHeaders, raw + 60);
    p32(d, pe->CheckSum, raw + 64);
    p16(d, pe->Subsystem, raw + 68);
    p16(d, pe->DllCharacteristics, raw + 70);
    unsigned char *p;
    // The four stack and heap sizes are 8 bytes each in PE32+ and 4 in PE32. That accounts for the
    // 16 bytes between the record sizes, and p is where the layouts continue alike.
    if (Plus) {
      p64(d, pe->SizeOfStackReserve, raw + 72);
      p64(d, pe->SizeOfStackCommit, raw + 80);
      p64(d, pe->SizeOfHeapReserve, raw + 88);
      p64(d, pe->SizeOfHeapCommit, raw + 96);
      p = raw + 104;
    } else {
      p32(d, pe->SizeOfStackReserve, raw + 72);
      p32(d, pe->SizeOfStackCommit, raw + 76);
      p32(d, pe->SizeOfHeapReserve, raw + 80);
      p32(d, pe->SizeOfHeapCommit, raw + 84);
      p = raw + 88;
    }
    p32(d, pe->LoaderFlags, p);
    p32(d, pe->NumberOfRvaAndSizes, p + 4);
    for (unsigned i = 0; i < 16; i++) {
      p32(d, pe->data_directory[i].address, p + 8 + 8 * i);
      p32(d, pe->data_directory[i].size, p + 12 + 8 * i);
    }
    return Plus ? 240 : 224;
  }

  // Writes 152 bytes: 64 of MS-DOS header, 64 of stub, 4 of signature and 20 of COFF header. The
  // return value counts the COFF header alone, so the buffer must be sized for more than what is
  // returned.
  static unsigned int swap_filehdr_out(xol *d, void *inp, void *rawp) {
    coff_internal_filehdr *h = static_cast<coff_internal_filehdr *>(inp);
    unsigned char *raw = static_cast<unsigned char *>(rawp);
    pe_private_data *pd = pe_data(d);
    // F_RELFLG says relocations were stripped. It must not stand when the file has base
    // relocations, or when copy_private_common noted that the input never claimed to be stripped.
    if (pd->has_base_reloc_section || pd->relocs_not_stripped)
      h->characteristics &= ~F_RELFLG;
    if (pd->is_dll)
      h->characteristics |= F_DLL;
    static const uint16_t dos[32] = {0x5a4d, 0x90, 3, 0, 4, 0, 0xffff, 0, 0xb8, 0, 0,
                                     0,      0x40, 0, 0, 0, 0, 0,      0, 0,    0, 0};
    memcpy(h->dos_header, dos, sizeof dos);
    // Word 30 is byte offset 60, the low half of the 32-bit file offset of the signature. The
    // header and stub take 64 + 64 = 128 bytes, hence 0x80. The loop below stops before this word
    // and the offset is written as one 32-bit value.
    h->dos_header[30] = 0x80;
    memcpy(h->dos_stub, pd->dos_stub, sizeof h->dos_stub);
    h->nt_signature = 0x4550;
    // Only -1 asks for the current time. Any other value, zero included, is written as given,
    // which allows repeatable output.
    int64_t stamp = pd->output_time_stamp == -1 ? static_cast<int64_t>(time(nullptr))
                                                : pd->output_time_stamp;
    memset(raw, 0, 152);
    for (int i = 0; i < 30; i++)
      p16(d, h->dos_header[i], raw + 2 * i);
    p32(d, 0x80, raw + 60);
    for (int i = 0; i < 16; i++)
      p32(d, h->dos_stub[i], raw + 64 + 4 * i);
    p32(d, h->nt_signature, raw + 128);
    p16(d, h->machine, raw + 132);
    p16(d, h->section_count, raw + 134);
    p32(d, static_cast<uint64_t>(stamp), raw + 136);
    p32(d, static_cast<uint64_t>(h->symtab_pos), raw + 140);
    p32(d, static_cast<uint64_t>(h->symbol_count), raw + 144);
    p16(d, h->opthdr_size, raw + 148);
    p16(d, h->characteristics, raw + 150);
    return 20;
  }

  static unsigned int swap_scnhdr_out(xol *d, void *inp, void *rawp) {
    coff_internal_scnhdr *h = static_cast<coff_internal_scnhdr *>(inp);
    unsigned char *raw = static_cast<unsigned char *>(rawp);
    const uint64_t ib = pe_data(d)->optional_header.ImageBase;
    // The name field is exactly 8 bytes and has no terminator when the name fills it.
    memcpy(raw, h->name, 8);
    p32(d, h->address - ib, raw + 12);
    const bool image = strncmp(d->target->target_name, "pei-", 4) == 0;
    uint64_t raw_size, vsize;
    // Bit 0x80, which the table below gives to .bss, marks uninitialised data. An image records
    // its size as virtual size with no file bytes; an object does the reverse. For 0x300 bytes, an
    // image gets raw size 0 and virtual size 0x300, an object raw size 0x300 and virtual size 0.
    if (h->characteristics & 0x80) {
      raw_size = image ? 0 : h->raw_size;
      vsize = image ? h->raw_size : 0;
    } else {
      raw_size = h->raw_size;
      vsize = image ? h->virtual_size : 0;
    }
    p32(d, vsize, raw + 8);
    p32(d, raw_size, raw + 16);
    p32(d, static_cast<uint64_t>(h->contents_pos), raw + 20);
    p32(d, static_cast<uint64_t>(h->relocs_pos), raw + 24);
    p32(d, static_cast<uint64_t>(h->lines_pos), raw + 28);

    // The names are padded with zeros to 8 bytes, so the comparison covers the full field: .data
    // matches, .data1 does not.
    static const struct {
      char name[8];
      uint32_t bits;
    } forced[] = {{".arch", 0x42400040},  {".bss", 0xc0000080},   {".data", 0xc0000040},
                  {".edata", 0x40000040}, {".idata", 0xc0000040}, {".pdata", 0x40000040},
                  {".rdata", 0x40000040}, {".reloc", 0x42000040}, {".rsrc", 0xc0000040},
                  {".text", 0x60000020},  {".tls", 0xc0000040},   {".xdata", 0x40000040}};
    for (const auto &f : forced) {
      if (memcmp(h->name, f.name, 8) != 0)
        continue;
      // The write bit is dropped first and comes back only if the table row holds it, so .rdata
      // ends up read-only and .data writable. The exception is .text in a file without
      // XF_WRITE_PROTECTED_TEXT, which keeps a write bit it already had.
      if (!(memcmp(h->name, ".text\0\0\0", 8) == 0 && !(d->file_flags & XF_WRITE_PROTECTED_TEXT)))
        h->characteristics &= ~0x80000000u;
      h->characteristics |= f.bits;
      break;
    }
    p32(d, h->characteristics, raw + 36);

    xol_link_context *info = coff_private(d)->link_context;
    // For .text in this kind of link output, the relocation count field carries the upper half of
    // the line count. A count of 0x12345 is stored as 0x2345 at offset 34 and 1 at offset 32.
    if (info && info->output_kind == XOL_OUTPUT_PDE && memcmp(h->name, ".text\0\0\0", 8) == 0) {
      p16(d, h->line_count & 0xffff, raw + 34);
      p16(d, (h->line_count >> 16) & 0xffff, raw + 32);
      return 40;
    }
    unsigned int result = 40;
    if (h->line_count <= 0xffff) {
      p16(d, h->line_count, raw + 34);
    } else {
      // Too many line numbers is an error: the field is capped and 0 is returned, though the rest
      // of the header is still written.
      _xol_error_handler(_("%pB: line number overflow: 0x%lx > 0xffff"), d,
                         static_cast<unsigned long>(h->line_count));
      xol_set_error(xol_error_file_truncated);
      p16(d, 0xffff, raw + 34);
      result = 0;
    }
    // The value 0xffff itself is the overflow mark, so a count of exactly 0xffff also takes the
    // other branch. That is not a failure: a flag records it, and the characteristics must be
    // written again because they went out before the flag was set.
    if (h->reloc_count < 0xffff) {
      p16(d, h->reloc_count, raw + 32);
    } else {
      p16(d, 0xffff, raw + 32);
      h->characteristics |= 0x01000000u;
      p32(d, h->characteristics, raw + 36);
    }
    return result;
  }

  // Gives the section whose address range covers addr, or null.
  static asection *section_at(xol *d, uint64_t addr) {
    xol_vma vma = addr;
    return xol_sections_find_if(d, is_vma_in_section, &vma);
  }

  static bool copy_private_common(xol *in, xol *out) {
    // When either side is not COFF, or lacks private data, there is nothing to carry over, and
    // that counts as success.
    if (!in->target || !out->target || in->target->file_flavour != xol_target_coff_flavour ||
        out->target->file_flavour != xol_target_coff_flavour || !in->backend_data ||
        !out->backend_data)
      return true;
    pe_private_data *ip = pe_data(in), *op = pe_data(out);
    op->is_dll = ip->is_dll;
    if (in->target != out->target)
      op->optional_header.Subsystem = 0;
    // Without a base relocation section in the output, a copied directory entry would point at
    // nothing.
    if (!op->has_base_reloc_section) {
      op->optional_header.data_directory[5].address = 0;
      op->optional_header.data_directory[5].size = 0;
    }
    // Neither having relocations nor claiming they were stripped is a state of its own; the note
    // lets swap_filehdr_out preserve it.
    if (!ip->has_base_reloc_section && !(ip->file_characteristics & F_RELFLG))
      op->relocs_not_stripped = 1;
    memcpy(op->dos_stub, ip->dos_stub, sizeof op->dos_stub);

    const pe_optional_header &oh = op->optional_header;
    const pe_data_directory &dir = oh.data_directory[6];
    if (dir.size == 0)
      return true;
    // Directory addresses are relative to ImageBase, while section addresses are absolute. From
    // here on the work is on the output's sections, so their contents and file positions must
    // already be in place.
    const uint64_t addr = oh.ImageBase + dir.address;
    asection *sec = section_at(out, addr);
    if (!sec || !(sec->flags & SF_HAS_CONTENTS))
      return true;
    // The directory must end inside its section. If it starts at offset 0x1f0 of a 0x200-byte
    // section, 0x10 bytes are left, too few for even one 28-byte entry.
    const uint64_t left = sec->vma + sec->size - addr;
    if (left < dir.size) {
      _xol_error_handler(_("%pB: Data Directory size (%lx) exceeds space left in section (%lx)"),
                         out, static_cast<unsigned long>(dir.size),
                         static_cast<unsigned long>(left));
      return false;
    }
    // Only the directory is read, and no more of it than the input holds:
    // the output's size checks do not apply while it is being written.
    xol_size_type in_size = xol_get_file_size(in);
    if (in_size != 0 && dir.size > in_size) {
      xol_set_error(xol_error_file_truncated);
      _xol_error_handler(_("%pB: failed to read debug data section"), out);
      return false;
    }
    const uint64_t at = addr - sec->vma;
    unsigned char *buf = static_cast<unsigned char *>(xol_malloc(dir.size));
    if (!buf || !xol_get_section_contents(out, sec, buf, at, dir.size)) {
      free(buf);
      _xol_error_handler(_("%pB: failed to read debug data section"), out);
      return false;
    }
    unsigned char *entries = buf;
    // The division drops an incomplete entry at the end.
    for (uint64_t i = 0; i < dir.size / 28; i++) {
      unsigned char *raw = entries + i * 28;
      pe_debug_directory_entry e;
      if (Plus)
        _xol_pex64i_swap_debugdir_in(out, raw, &e);
      else
        _xol_pei_swap_debugdir_in(out, raw, &e);
      // Data without an address is not mapped into memory, so no section can be used to find its
      // new file position.
      if (e.address_of_raw_data == 0)
        continue;
      asection *data = section_at(out, oh.ImageBase + e.address_of_raw_data);
      if (!data)
        continue;
      // The copy may place sections elsewhere in the file, so the file position is worked out
      // again from the address. With ImageBase 0x400000, data address 0x3020, and a section at
      // 0x403000 stored at 0x1a00, the result is 0x20 + 0x1a00 = 0x1a20.
      e.pointer_to_raw_data = oh.ImageBase + e.address_of_raw_data - data->vma +
                              static_cast<uint64_t>(data->contents_pos);
      if (Plus)
        _xol_pex64i_swap_debugdir_out(out, &e, raw);
      else
        _xol_pei_swap_debugdir_out(out, &e, raw);
    }
    if (!xol_set_section_contents(out, sec, buf, at, dir.size)) {
      _xol_error_handler(_("failed to update file offsets in debug directory"));
      free(buf);
      return false;
    }
    free(buf);
    return true;
  }
};

using w32 = pe_writer<false>;
using w64 = pe_writer<true>;

}  // namespace

extern "C" {
// The exported names select the width: in these wrappers pei and pe go to the PE32 build, pex64i
// and pex64 to the PE32+ build.
unsigned int _xol_pei_swap_aouthdr_out(xol *d, void *in, void *raw) {
  return w32::swap_aouthdr_out(d, in, raw);
}
unsigned int _xol_pex64i_swap_aouthdr_out(xol *d, void *in, void *raw) {
  return w64::swap_aouthdr_out(d, in, raw);
}
unsigned int _xol_pei_only_swap_filehdr_out(xol *d, void *in, void *raw) {
  return w32::swap_filehdr_out(d, in, raw);
}
unsigned int _xol_pex64i_only_swap_filehdr_out(xol *d, void *in, void *raw) {
  return w64::swap_filehdr_out(d, in, raw);
}
unsigned int _xol_pei_swap_scnhdr_out(xol *d, void *in, void *raw) {
  return w32::swap_scnhdr_out(d, in, raw);
}
unsigned int _xol_pex64i_swap_scnhdr_out(xol *d, void *in, void *raw) {
  return w64::swap_scnhdr_out(d, in, raw);
}
bool _xol_pe_xol_copy_private_xol_data_common(xol *in, xol *out) {
  return w32::copy_private_common(in, out);
}
bool _xol_pex64_xol_copy_private_xol_data_common(xol *in, xol *out) {
  return w64::copy_private_common(in, out);
}
}

namespace xol_coff {

// The copy_file_private slot: the large-address-aware bit, then the rest.
bool pe_copy_private_data(xol *in, xol *out, bool plus) {
  // The common routine makes the same checks, but private data is already touched here, so they
  // are needed first. The bit is only ever added: an output that has it keeps it even if the input
  // does not.
  if (in->target && out->target && in->target->file_flavour == xol_target_coff_flavour &&
      out->target->file_flavour == xol_target_coff_flavour && in->backend_data &&
      out->backend_data && (pe_data(in)->file_characteristics & F_LARGE_ADDRESS_AWARE))
    pe_data(out)->file_characteristics |= F_LARGE_ADDRESS_AWARE;
  return plus ? _xol_pex64_xol_copy_private_xol_data_common(in, out)
              : _xol_pe_xol_copy_private_xol_data_common(in, out);
}

}  // namespace xol_coff
