// The PE private-data printer: file characteristics, time stamp, optional
// header, data directory, import and export tables, the generic function
// table, base relocations, the debug directory and the resource tree.
// Built once per PE width: PE32 (the i386 targets) and PE32+ (x86-64).
//
// Every offset taken from the file is an unsigned distance checked against
// the bytes read before it is used: an address below the start of its
// section wraps to a huge offset and is refused like one past the end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "coff-internal.h"
#include "cursor.h"

using xol_internal::ByteCursor;
using xol_internal::range_ok;

namespace {

// Indexed by data-directory slot: optional_header() prints entry i beside string i, and the
// readers below use the same numbering (0 exports, 1 imports, 6 debug). Its loop runs over 16
// slots, so the array must keep 16 strings in slot order.
const char *const kDirectoryNames[16] = {
    "Export Directory [.edata (or where ever we found it)]",
    "Import Directory [parts of .idata]",
    "Resource Directory [.rsrc]",
    "Exception Directory [.pdata]",
    "Security Directory",
    "Base Relocation Directory [.reloc]",
    "Debug Directory",
    "Description Directory",
    "Special Directory",
    "Thread Storage Directory [.tls]",
    "Load Configuration Directory",
    "Bound Import Directory",
    "Import Address Table Directory",
    "Delay Import Directory",
    "CLR Runtime Header",
    "Reserved"};

// Indexed by the type field of a debug directory entry. pe_print_debugdata sends a type above 16
// to slot 0, so adding a name here means raising that bound too. Slot 16 is the type that
// reproducible() looks for.
const char *const kDebugTypeNames[17] = {
    "Unknown", "COFF",     "CodeView", "FPO",      "Misc",  "Exception", "Fixup",  "OMAP-to-SRC",
    "OMAP-from-SRC", "Borland", "Reserved", "CLSID", "Feature", "CoffGrp", "ILTCG", "MPX",
    "Repro"};

// Indexed by the top four bits of a relocation word. Those bits can reach 15, and
// base_relocations() maps 12 to 15 onto the last string, so "UNKNOWN" must stay at index 12.
const char *const kBaseRelocNames[13] = {
    "ABSOLUTE", "HIGH",           "LOW",   "HIGHLOW",  "HIGHADJ", "MIPS_JMPADDR", "SECTION",
    "REL32",    "RESERVED1",      "MIPS_JMPADDR16", "DIR64", "HIGH3ADJ", "UNKNOWN"};

// Little-endian fields of a buffer read through the checked cursor: a
// field that does not fit reads as 0.
uint64_t field(const unsigned char *data, uint64_t size, uint64_t at, unsigned width) {
  ByteCursor c(data, size);
  if (!c.seek(at))
    return 0;
  return c.uint(width);
}
// A field that lies outside the buffer and a field that holds 0 look the same to the caller. Where
// the difference matters, test the range first, as the table loops below do with range_ok.
uint32_t u32(const unsigned char *data, uint64_t size, uint64_t at) {
  return static_cast<uint32_t>(field(data, size, at, 4));
}
uint16_t u16(const unsigned char *data, uint64_t size, uint64_t at) {
  return static_cast<uint16_t>(field(data, size, at, 2));
}

// The section whose addresses hold ADDR (an absolute address).
asection *section_holding(xol *d, xol_vma addr) {
  // Testing s->vma <= addr first keeps the subtraction from wrapping, and comparing the distance
  // avoids computing vma + size, which could overflow. On success addr - s->vma is less than
  // s->size; callers rely on that when they subtract the offset from the size. An empty section
  // can't match, and if sections overlap the first in the list wins.
  for (asection *s = d->first_section; s; s = s->next)
    if (s->vma <= addr && addr - s->vma < s->size)
      return s;
  return nullptr;
}

// Bytes from AT to the end of a buffer of SIZE, as a printf precision.
int rest(uint64_t size, uint64_t at) {
  // Strings in the file may lack a terminating zero, so they are printed with "%.*s" and this
  // bound. With size 0x200 and at 0x1f0 the precision is 16; at or past the end it is 0. The clamp
  // is needed because printf takes the precision as an int, and a negative one would count as no
  // limit.
  uint64_t n = at < size ? size - at : 0;
  return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
}

// Owns the heap copy of a section's contents and frees it on scope exit, which is what lets the
// printers return early from the middle of a table. Don't copy it, as both copies would free the
// same buffer, and call read() once per object, as a second call would overwrite the pointer.
struct section_bytes {
  unsigned char *data = nullptr;
  ~section_bytes() { free(data); }
  bool read(xol *d, asection *sec) {
    if (!xol_malloc_and_get_section(d, sec, &data)) {
      // Releases whatever a failed read may have left in data and resets the pointer, so the
      // destructor doesn't free it again.
      free(data);
      data = nullptr;
      return false;
    }
    return true;
  }
};

// The debug directory: one line per entry, with the CodeView record of
// each CodeView entry.
template <bool Plus>
void pe_print_debugdata(xol *d, FILE *f) {
  // Slot 6 holds an address relative to the image base, while sections are looked up by absolute
  // address, hence the addition of ImageBase. The checks then go from finding the section, to its
  // having contents, to its size, and each failure prints its own message and ends this part of
  // the listing.
  const pe_optional_header &oh = pe_data(d)->optional_header;
  const pe_data_directory &dir = oh.data_directory[6];
  if (dir.size == 0)
    return;
  xol_vma addr = oh.ImageBase + dir.address;
  asection *sec = section_holding(d, addr);
  if (!sec) {
    fputs(_("\nThere is a debug directory, but the section containing it could not be found\n"),
          f);
    return;
  }
  if (!(sec->flags & SF_HAS_CONTENTS)) {
    fprintf(f, _("\nThere is a debug directory in %s, but that section has no contents\n"),
            sec->name);
    return;
  }
  if (sec->size < dir.size) {
    fprintf(f,
            _("\nError: section %s contains the debug data starting address but it is too "
              "small\n"),
            sec->name);
    return;
  }
  fprintf(f, _("\nThere is a debug directory in %s at 0x%lx\n\n"), sec->name,
          static_cast<unsigned long>(addr));
  uint64_t off = addr - sec->vma;
  // The earlier size test ignores where the directory starts; this one counts from its offset. For
  // a section of 0x200 bytes with the directory at 0x1f0, a size of 0x38 passes the first test and
  // fails here, as 0x10 bytes remain. The subtraction can't wrap, because section_holding returned
  // a section with off below its size.
  if (dir.size > sec->size - off) {
    fputs(_("The debug data size field in the data directory is too big for the section"), f);
    return;
  }
  fputs(_("Type                Size     Rva      Offset\n"), f);
  section_bytes b;
  if (!b.read(d, sec))
    return;
  // An entry takes 28 bytes in both PE widths. The division drops a partial entry at the end, so
  // the swap routine is handed whole entries; the message after the loop reports the remainder. A
  // size of 60 gives two entries and a remainder of 4.
  for (uint64_t i = 0; i < dir.size / 28; i++) {
    pe_debug_directory_entry e;
    if (Plus)
      _xol_pex64i_swap_debugdir_in(d, b.data + off + 28 * i, &e);
    else
      _xol_pei_swap_debugdir_in(d, b.data + off + 28 * i, &e);
    const char *type = e.type <= 16 ? kDebugTypeNames[e.type] : kDebugTypeNames[0];
    fprintf(f, " %2ld  %14s %08lx %08lx %08lx\n", static_cast<long>(e.type), type,
            static_cast<unsigned long>(e.size_of_data),
            static_cast<unsigned long>(e.address_of_raw_data),
            static_cast<unsigned long>(e.pointer_to_raw_data));
    if (e.type != 2)
      continue;
    // The record is read from the file position given in the entry, not from the section buffer.
    // If it can't be read, just the detail line is left out and the loop goes on with the next
    // entry.
    codeview_record cv;
    xol_file_ptr where = static_cast<xol_file_ptr>(e.pointer_to_raw_data);
    codeview_record *got =
        Plus ? _xol_pex64i_slurp_codeview_record(d, where, e.size_of_data, &cv)
             : _xol_pei_slurp_codeview_record(d, where, e.size_of_data, &cv);
    if (!got)
      continue;
    // Room for 16 bytes as two hex digits each plus the terminating zero. The clamp on guid_length
    // keeps the loop inside this buffer, and the explicit zero after it gives an empty string when
    // the length is 0.
    char signature[33];
    unsigned n = cv.guid_length <= 16 ? cv.guid_length : 16;
    for (unsigned k = 0; k < n; k++)
      snprintf(signature + 2 * k, 3, "%02x", cv.guid[k]);
    signature[2 * n] = 0;
    // Storing the number back in little-endian order recovers its four characters in file order:
    // 0x53445352 becomes the bytes 52 53 44 53, printed as "RSDS".
    unsigned char sig[4];
    xol_putl32(cv.cv_signature, sig);
    fprintf(f, _("(format %c%c%c%c signature %s age %ld)\n"), sig[0], sig[1], sig[2], sig[3],
            signature, static_cast<long>(cv.age));
  }
  if (dir.size % 28)
    fputs(_("The debug directory size is not a multiple of the debug directory entry size\n"),
          f);
}

// Holds borrowed pointers to the file, the output stream and the PE data, and frees or closes none
// of them. Plus selects the 64-bit layout: the swap routines, 8-byte import entries and the
// absence of BaseOfData. The methods keep no state between calls, so each section of the listing
// can be printed independently of the others.
template <bool Plus>
struct pe_printer {
  xol *d;
  FILE *f;
  pe_private_data *pe;

  const pe_optional_header &oh() const { return pe->optional_header; }
  void vma(xol_vma v) { xol_fprintf_vma(d, f, v); }

  void swap_debugdir(const void *raw, pe_debug_directory_entry *e) {
    if (Plus)
      _xol_pex64i_swap_debugdir_in(d, raw, e);
    else
      _xol_pei_swap_debugdir_in(d, raw, e);
  }

  void characteristics() {
    // Bits without a row here show up in the hexadecimal value alone. For 0x0102 the listing
    // prints the number, then "executable" and "32 bit words".
    static const struct {
      uint32_t bit;
      const char *name;
    } bits[] = {{0x0001, "relocations stripped"},
                {0x0002, "executable"},
                {0x0004, "line numbers stripped"},
                {0x0008, "symbols stripped"},
                {0x0020, "large address aware"},
                {0x0080, "little endian"},
                {0x0100, "32 bit words"},
                {0x0200, "debugging information removed"},
                {0x1000, "system file"},
                {0x2000, "DLL"},
                {0x8000, "big endian"}};
    fprintf(f, _("\nCharacteristics 0x%x\n"), pe->file_characteristics);
    for (const auto &b : bits)
      if (pe->file_characteristics & b.bit)
        fprintf(f, "\t%s\n", _(b.name));
  }

  // True when the debug directory holds a reproducible-build entry.
  bool reproducible() {
    // Makes the same range checks as pe_print_debugdata but without messages, since that function
    // reports the problems later in the listing. A directory that can't be read counts as not
    // reproducible, so the stamp is then shown as a date.
    const pe_data_directory &dir = oh().data_directory[6];
    if (dir.size == 0)
      return false;
    xol_vma addr = oh().ImageBase + dir.address;
    asection *sec = section_holding(d, addr);
    if (!sec || !(sec->flags & SF_HAS_CONTENTS) || sec->size < dir.size)
      return false;
    uint64_t off = addr - sec->vma;
    if (dir.size > sec->size - off || dir.size < 28)
      return false;
    section_bytes b;
    if (!b.read(d, sec))
      return false;
    for (uint64_t i = 0; i < dir.size / 28; i++) {
      pe_debug_directory_entry e;
      swap_debugdir(b.data + off + 28 * i, &e);
      if (e.type == 16)
        return true;
    }
    return false;
  }

  void time_stamp() {
    int64_t stamp = coff_private(d)->timestamp;
    // With a reproducible-build entry present, the header field holds a hash, and turning it into
    // a date would mislead. This needs the debug directory, so the section holding it is read here
    // and again when the directory itself is printed.
    if (reproducible()) {
      fprintf(f, "\nTime/Date\t\t%08lx", static_cast<unsigned long>(stamp));
      fputs(_("\t(This is a reproducible build file hash, not a timestamp)\n"), f);
      return;
    }
    // ctime may return null for a time it can't represent. Its normal text ends in a newline, so
    // the substitute carries one too and the next line of the listing starts in the right place.
    time_t t = static_cast<time_t>(stamp);
    const char *text = ctime(&t);
    fprintf(f, "\nTime/Date\t\t%s", text ? text : "?\n");
  }

  void optional_header() {
    const pe_optional_header &o = oh();
    fprintf(f, "Magic\t\t\t%04x", o.Magic);
    // A null name drops the bracketed text, so an unknown magic number still appears as plain hex.
    // The subsystem below is handled in the same way.
    const char *magic = o.Magic == 0x10b ? "PE32" : o.Magic == 0x20b ? "PE32+"
                        : o.Magic == 0x107 ? "ROM" : nullptr;
    if (magic)
      fprintf(f, "\t(%s)", magic);
    fprintf(f, "\nMajorLinkerVersion\t%d\n", static_cast<signed char>(o.MajorLinkerVersion));
    fprintf(f, "MinorLinkerVersion\t%d\n", static_cast<signed char>(o.MinorLinkerVersion));
    fputs("SizeOfCode\t\t", f);
    vma(o.SizeOfCode);
    fputs("\nSizeOfInitializedData\t", f);
    vma(o.SizeOfInitializedData);
    fputs("\nSizeOfUninitializedData\t", f);
    vma(o.SizeOfUninitializedData);
    fputs("\nAddressOfEntryPoint\t", f);
    vma(o.AddressOfEntryPoint);
    fputs("\nBaseOfCode\t\t", f);
    vma(o.BaseOfCode);
    // The PE32+ optional header has no BaseOfData field, so that line appears in the 32-bit
    // listing alone.
    if (!Plus) {
      fputs("\nBaseOfData\t\t", f);
      vma(o.BaseOfData);
    }
    fputs("\nImageBase\t\t", f);
    vma(o.ImageBase);
    fprintf(f, "\nSectionAlignment\t%08x\n", o.SectionAlignment);
    fprintf(f, "FileAlignment\t\t%08x\n", o.FileAlignment);
    fprintf(f, "MajorOSystemVersion\t%d\n", o.MajorOSystemVersion);
    fprintf(f, "MinorOSystemVersion\t%d\n", o.MinorOSystemVersion);
    fprintf(f, "MajorImageVersion\t%d\n", o.MajorImageVersion);
    fprintf(f, "MinorImageVersion\t%d\n", o.MinorImageVersion);
    fprintf(f, "MajorSubsystemVersion\t%d\n", o.MajorSubsystemVersion);
    fprintf(f, "MinorSubsystemVersion\t%d\n", o.MinorSubsystemVersion);
    fprintf(f, "Win32Version\t\t%08x\n", o.Win32Version);
    fprintf(f, "SizeOfImage\t\t%08x\n", o.SizeOfImage);
    fprintf(f, "SizeOfHeaders\t\t%08x\n", o.SizeOfHeaders);
    fprintf(f, "CheckSum\t\t%08x\n", o.CheckSum);
    int subsystem = static_cast<int16_t>(o.Subsystem);
    fprintf(f, "Subsystem\t\t%08x", static_cast<unsigned>(subsystem));
    const char *name = nullptr;
    switch (subsystem) {
      case 0: name = "unspecified"; break;
      case 1: name = "NT native"; break;
      case 2: name = "Windows GUI"; break;
      case 3: name = "Windows CUI"; break;
      case 7: name = "POSIX CUI"; break;
      case 9: name = "Wince CUI"; break;
      case 10: name = "EFI application"; break;
      case 11: name = "EFI boot service driver"; break;
      case 12: name = "EFI runtime driver"; break;
      case 13: name = "SAL runtime driver"; break;
      case 14: name = "XBOX"; break;
      default: break;
    }
    if (name)
      fprintf(f, "\t(%s)", name);
    fprintf(f, "\nDllCharacteristics\t%08x\n", o.DllCharacteristics);
    fputs("SizeOfStackReserve\t", f);
    vma(o.SizeOfStackReserve);
    fputs("\nSizeOfStackCommit\t", f);
    vma(o.SizeOfStackCommit);
    fputs("\nSizeOfHeapReserve\t", f);
    vma(o.SizeOfHeapReserve);
    fputs("\nSizeOfHeapCommit\t", f);
    vma(o.SizeOfHeapCommit);
    fprintf(f, "\nLoaderFlags\t\t%08lx\n", static_cast<unsigned long>(o.LoaderFlags));
    fprintf(f, "NumberOfRvaAndSizes\t%08lx\n", static_cast<unsigned long>(o.NumberOfRvaAndSizes));
    fputs("\nThe Data Directory\n", f);
    // Prints all 16 slots whatever NumberOfRvaAndSizes says, so the listing has the same shape for
    // each file.
    for (unsigned i = 0; i < 16; i++) {
      fprintf(f, "Entry %1x ", i);
      vma(o.data_directory[i].address);
      fprintf(f, " %08lx ", static_cast<unsigned long>(o.data_directory[i].size));
      fprintf(f, "%s\n", kDirectoryNames[i]);
    }
  }

  /* -------------------------------------------------------------- */
  /* Import tables.                                                  */

  void imports() {
    const pe_data_directory &dir = oh().data_directory[1];
    asection *sec;
    xol_vma addr;
    // With an empty directory slot the table is looked for by section name, starting at the first
    // byte of ".idata". If that section is absent or empty there is nothing to report, so the
    // method returns without a message.
    if (dir.address == 0 && dir.size == 0) {
      sec = xol_get_section_by_name(d, ".idata");
      if (!sec || sec->size == 0)
        return;
      addr = sec->vma;
    } else {
      addr = oh().ImageBase + dir.address;
      sec = section_holding(d, addr);
      if (!sec) {
        fputs(_("\nThere is an import table, but the section containing it could not be found\n"),
              f);
        return;
      }
      if (!(sec->flags & SF_HAS_CONTENTS)) {
        fprintf(f, _("\nThere is an import table in %s, but that section has no contents\n"),
                sec->name);
        return;
      }
    }
    fprintf(f, _("\nThere is an import table in %s at 0x%lx\n"), sec->name,
            static_cast<unsigned long>(addr));
    fprintf(f, _("\nThe Import Tables (interpreted %s section contents)\n"), sec->name);
    fputs(_(" vma:            Hint    Time      Forward  DLL       First\n"
            "                 Table   Stamp     Chain    Name      Thunk\n"),
          f);
    section_bytes b;
    if (!b.read(d, sec))
      return;
    const unsigned char *data = b.data;
    const uint64_t size = sec->size;
    // Addresses in the table are relative to the image base, and subtracting adj turns them into
    // offsets in data. With ImageBase 0x400000 and the section at 0x406000, adj is 0x6000, so
    // 0x6050 becomes offset 0x50. An address below 0x6000 wraps to a huge offset and fails the
    // comparison with size.
    const xol_vma adj = sec->vma - oh().ImageBase;
    const unsigned width = Plus ? 8 : 4;

    // Each pass handles one 20-byte row, which stands for one DLL. The walk ends at a row with
    // neither a hint table nor a first thunk, at a DLL name outside the section, or when no whole
    // row is left. The directory's own size isn't consulted.
    for (uint64_t i = addr - sec->vma; range_ok(i, 20, size); i += 20) {
      uint32_t hint = u32(data, size, i), stamp = u32(data, size, i + 4),
               chain = u32(data, size, i + 8), name = u32(data, size, i + 12),
               thunk = u32(data, size, i + 16);
      fprintf(f, " %08lx\t", static_cast<unsigned long>(i + adj));
      fprintf(f, "%08lx %08lx %08lx %08lx %08lx\n", static_cast<unsigned long>(hint),
              static_cast<unsigned long>(stamp), static_cast<unsigned long>(chain),
              static_cast<unsigned long>(name), static_cast<unsigned long>(thunk));
      // This test comes after the row is printed, so the terminating row of zeros also appears in
      // the listing.
      if (hint == 0 && thunk == 0)
        break;
      uint64_t name_off = name - adj;
      if (name_off >= size)
        break;
      int name_len = rest(size, name_off);
      fprintf(f, _("\n\tDLL Name: %.*s\n"), name_len > 0 ? name_len - 1 : 0,
              reinterpret_cast<const char *>(data + name_off));
      // Without a separate hint table the first thunk serves as the name list. Setting them equal
      // makes the branch below take both from one place and turns the "Bound-To" column off.
      if (hint == 0)
        hint = thunk;
      uint64_t hint_off = hint - adj;
      if (hint_off < size) {
        fputs(_("\tvma:  Hint/Ord Member-Name Bound-To\n"), f);
        const unsigned char *ft = nullptr;
        uint64_t ft_size = 0;
        // Set when the first thunk lies in another section and its bytes had to be copied. It
        // stays null in the other cases, so the free() after the entry loop is harmless there. The
        // two early exits below must leave nothing allocated behind.
        unsigned char *own = nullptr;
        if (thunk == hint) {
          ft = data + hint_off;
          ft_size = size - hint_off;
        } else {
          xol_vma ft_addr = oh().ImageBase + thunk;
          asection *fsec = section_holding(d, ft_addr);
          if (!fsec) {
            fputs(_("\nThere is a first thunk, but the section containing it could not be "
                    "found\n"),
                  f);
            // Moves on to the next DLL row; the loop header still advances i, so a bad thunk
            // address in one row doesn't stop the walk.
            continue;
          }
          uint64_t at = ft_addr - fsec->vma;
          if (fsec == sec) {
            ft = data + at;
            ft_size = size - at;
          } else {
            ft_size = fsec->size - at;
            // Only bytes stored in the file are read: a section of raw
            // size 0 may claim any virtual size.
            xol_size_type file_size = xol_get_file_size(d);
            uint64_t pos = static_cast<uint64_t>(fsec->contents_pos);
            // Each subtraction is guarded by the comparison before it, so none can wrap: pos
            // against the file size, then at against what follows pos, then ft_size against what
            // follows both. A file size of 0 skips the comparison, leaving the read itself to
            // fail.
            if (!(fsec->flags & SF_HAS_CONTENTS) ||
                (file_size != 0 && (pos > file_size || at > file_size - pos ||
                                    ft_size > file_size - pos - at))) {
              fputs(_("\nThere is a first thunk, but the section containing it could not be "
                      "found\n"),
                    f);
              continue;
            }
            own = static_cast<unsigned char *>(malloc(ft_size ? ft_size : 1));
            if (!own || !xol_get_section_contents(d, fsec, own, at, ft_size)) {
              free(own);
              continue;
            }
            ft = own;
          }
        }
        // The "Bound-To" column makes sense when the row carries a stamp and the first thunk is a
        // table of its own; otherwise it would just repeat the name list.
        bool bound = stamp != 0 && thunk != 0 && thunk != hint;
        // j is the distance into both tables, since entry n of the name list belongs to entry n of
        // the first thunk. An all-zero entry ends the list; for PE32+ both halves must be zero.
        // The first thunk may be shorter than the name list, so its own range is tested before
        // each read from it.
        for (uint64_t j = 0; range_ok(hint_off + j, width, size); j += width) {
          uint64_t at = hint_off + j;
          uint32_t low = u32(data, size, at);
          uint32_t high = Plus ? u32(data, size, at + 4) : 0;
          if (low == 0 && high == 0)
            break;
          // The top bit of the entry, which for PE32+ is in the high half, marks an import by
          // ordinal. For PE32 the entry 0x80000010 is ordinal 16; with the bit clear the entry is
          // the address of a hint and name.
          bool by_ordinal = Plus ? (high & 0x80000000u) != 0 : (low & 0x80000000u) != 0;
          if (by_ordinal) {
            if (Plus)
              fprintf(f, "\t%lx%08lx\t %4lx%08lx  <none>", static_cast<unsigned long>(high),
                      static_cast<unsigned long>(low),
                      static_cast<unsigned long>(high & 0x7fffffffu),
                      static_cast<unsigned long>(low));
            else
              fprintf(f, "\t%04lx\t %4lu  <none>", static_cast<unsigned long>(low),
                      static_cast<unsigned long>(low & 0x7fffffffu));
          } else {
            uint64_t off = low - adj;
            // The first two bytes are the hint and the name follows, so more than two bytes must
            // remain. At offset 0x1fd of 0x200 there are three: the hint and one character.
            if (off < size && size - off > 2) {
              fprintf(f, "\t%04lx\t %4d  %.*s", static_cast<unsigned long>(low),
                      u16(data, size, off), rest(size, off + 2),
                      reinterpret_cast<const char *>(data + off + 2));
            } else {
              fprintf(f, _("\t<corrupt: 0x%04lx>"), static_cast<unsigned long>(low));
            }
          }
          if (bound && range_ok(j, 4, ft_size))
            fprintf(f, "\t%04lx", static_cast<unsigned long>(u32(ft, ft_size, j)));
          fputc('\n', f);
        }
        free(own);
      }
      fputc('\n', f);
    }
  }

  /* -------------------------------------------------------------- */
  /* Export tables.                                                  */

  void exports() {
    const pe_data_directory &dir = oh().data_directory[0];
    asection *sec;
    xol_vma addr;
    uint64_t size;
    if (dir.address == 0 && dir.size == 0) {
      sec = xol_get_section_by_name(d, ".edata");
      if (!sec || sec->size == 0)
        return;
      addr = sec->vma;
      size = sec->size;
    } else {
      addr = oh().ImageBase + dir.address;
      sec = section_holding(d, addr);
      if (!sec) {
        fputs(_("\nThere is an export table, but the section containing it could not be found\n"),
              f);
        return;
      }
      if (!(sec->flags & SF_HAS_CONTENTS)) {
        fprintf(f, _("\nThere is an export table in %s, but that section has no contents\n"),
                sec->name);
        return;
      }
      uint64_t off = addr - sec->vma;
      if (off > sec->size || dir.size > sec->size - off) {
        fprintf(f, _("\nThere is an export table in %s, but it does not fit into that section\n"),
                sec->name);
        return;
      }
      // From a directory slot the size is that of the table itself, not of the section, so later
      // offsets are checked against the directory's extent. In the fallback to ".edata" the whole
      // section counts as the table.
      size = dir.size;
    }
    // The table's fixed header takes 40 bytes, and the eleven fields read below come from it.
    if (size < 40) {
      fprintf(f, _("\nThere is an export table in %s, but it is too small (%d)\n"), sec->name,
              static_cast<int>(size));
      return;
    }
    fprintf(f, _("\nThere is an export table in %s at 0x%lx\n"), sec->name,
            static_cast<unsigned long>(addr));
    uint64_t off = addr - sec->vma;
    // The table's bytes must be stored in the file before a buffer is made
    // for them.
    xol_size_type file_size = xol_get_file_size(d);
    uint64_t pos = static_cast<uint64_t>(sec->contents_pos);
    if (file_size != 0 && (pos > file_size || off > file_size - pos ||
                           size > file_size - pos - off)) {
      fprintf(f, _("\nThere is an export table in %s, but it does not fit into that section\n"),
              sec->name);
      return;
    }
    unsigned char *data = static_cast<unsigned char *>(malloc(size));
    if (!data || !xol_get_section_contents(d, sec, data, off, size)) {
      free(data);
      return;
    }
    uint32_t flags = u32(data, size, 0), stamp = u32(data, size, 4);
    uint16_t major = u16(data, size, 8), minor = u16(data, size, 10);
    uint32_t name = u32(data, size, 12), base = u32(data, size, 16),
             functions = u32(data, size, 20), names = u32(data, size, 24),
             eat = u32(data, size, 28), npt = u32(data, size, 32), ot = u32(data, size, 36);
    // Unlike in imports(), the buffer starts at the table and not at the section, so off is part
    // of the bias. With ImageBase 0x400000, the section at 0x405000 and the table 0x100 into it,
    // adj is 0x5100, and a name at 0x5150 is at offset 0x50 of data.
    const xol_vma adj = sec->vma - oh().ImageBase + off;

    fprintf(f, _("\nThe Export Tables (interpreted %s section contents)\n\n"), sec->name);
    fprintf(f, _("Export Flags \t\t\t%lx\n"), static_cast<unsigned long>(flags));
    fprintf(f, _("Time/Date stamp \t\t%lx\n"), static_cast<unsigned long>(stamp));
    fprintf(f, _("Major/Minor \t\t\t%d/%d\n"), major, minor);
    fputs(_("Name \t\t\t\t"), f);
    vma(name);
    uint64_t name_off = name - adj;
    if (name_off < size)
      fprintf(f, " %.*s\n", rest(size, name_off), reinterpret_cast<const char *>(data + name_off));
    else
      fputs("(outside .edata section)\n", f);
    fprintf(f, _("Ordinal Base \t\t\t%ld\n"), static_cast<long>(base));
    fputs(_("Number in:\n"), f);
    fprintf(f, _("\tExport Address Table \t\t%08lx\n"), static_cast<unsigned long>(functions));
    fprintf(f, _("\t[Name Pointer/Ordinal] Table\t%08lx\n"), static_cast<unsigned long>(names));
    fputs(_("Table Addresses\n"), f);
    fputs(_("\tExport Address Table \t\t"), f);
    vma(eat);
    fputs("\n", f);
    fputs(_("\tName Pointer Table \t\t"), f);
    vma(npt);
    fputs("\n", f);
    fputs(_("\tOrdinal Table \t\t\t"), f);
    vma(ot);
    fputs("\n", f);

    fprintf(f, _("\nExport Address Table -- Ordinal Base %ld\n"), static_cast<long>(base));
    // The count is widened to 64 bits before 1 is added, so 0xffffffff doesn't wrap to 0. The
    // tested length covers one entry more than the count: 3 functions require 16 bytes from
    // eat_off.
    uint64_t eat_off = eat - adj, eat_len;
    if (eat_off >= size ||
        xol_internal::mul_overflows(uint64_t(functions) + 1, 4, &eat_len) ||
        !range_ok(eat_off, eat_len, size)) {
      fprintf(f, _("\tInvalid Export Address Table rva (0x%lx) or entry count (0x%lx)\n"),
              static_cast<unsigned long>(eat), static_cast<unsigned long>(functions));
    } else {
      for (uint64_t i = 0; i < functions; i++) {
        uint32_t entry = u32(data, size, eat_off + 4 * i);
        // Unused ordinals leave zero entries. They are skipped, but i still counts them, so the
        // numbers printed for the following entries stay correct.
        if (entry == 0)
          continue;
        // An entry whose address falls inside the export table itself is a forwarder: it points to
        // a string naming another DLL's function. An address elsewhere is the exported code or
        // data.
        uint64_t at = entry - adj;
        if (at <= size)
          fprintf(f, "\t[%4ld] +base[%4ld] %04lx %s -- %.*s\n", static_cast<long>(i),
                  static_cast<long>(i + base), static_cast<unsigned long>(entry),
                  _("Forwarder RVA"), rest(size, at),
                  reinterpret_cast<const char *>(data + at));
        else
          fprintf(f, "\t[%4ld] +base[%4ld] %04lx %s\n", static_cast<long>(i),
                  static_cast<long>(i + base), static_cast<unsigned long>(entry),
                  _("Export RVA"));
      }
    }

    fputs(_("\n[Ordinal/Name Pointer] Table\n"), f);
    uint64_t npt_off = npt - adj, ot_off = ot - adj;
    // The comparison with adj is needed because an offset is added to before it is tested. A table
    // address 1 below adj gives an offset of 2^64 - 1, and adding 4 for one name would wrap it to
    // 3, which looks valid. The count is widened first so that its multiplication can't overflow.
    if (npt < adj || npt_off + uint64_t(names) * 4 >= size) {
      fprintf(f, _("\tInvalid Name Pointer Table rva (0x%lx) or entry count (0x%lx)\n"),
              static_cast<unsigned long>(npt), static_cast<unsigned long>(names));
    } else if (ot < adj || ot_off + uint64_t(names) * 2 >= size) {
      fprintf(f, _("\tInvalid Ordinal Table rva (0x%lx) or entry count (0x%lx)\n"),
              static_cast<unsigned long>(ot), static_cast<unsigned long>(names));
    } else {
      for (uint64_t i = 0; i < names; i++) {
        // The two tables run in parallel: row i of the ordinal table (2 bytes) belongs to row i of
        // the name pointer table (4 bytes). The ordinal is printed as stored, without the ordinal
        // base.
        uint16_t ordinal = u16(data, size, ot_off + 2 * i);
        uint32_t ptr = u32(data, size, npt_off + 4 * i);
        uint64_t at = ptr - adj;
        if (at >= size)
          fprintf(f, _("\t[%4ld] <corrupt offset: %lx>\n"), static_cast<long>(ordinal),
                  static_cast<unsigned long>(ptr));
        else
          fprintf(f, "\t[%4ld] %.*s\n", static_cast<long>(ordinal), rest(size, at),
                  reinterpret_cast<const char *>(data + at));
      }
    }
    free(data);
  }

  /* -------------------------------------------------------------- */
  /* The generic function table (20-byte rows).                      */

  void function_table() {
    asection *sec = xol_get_section_by_name(d, ".pdata");
    coff_section_data *sd = sec ? coff_section_of(sec) : nullptr;
    if (!sd || !sd->pe_data)
      return;
    // The rows are bounded by the virtual size, because the stored section may be padded beyond
    // the last row. A size that isn't a multiple of 20 gives a warning, and the loop then leaves
    // out the partial row.
    uint64_t stop = sd->pe_data->virtual_size;
    if (stop % 20)
      fprintf(f, _("warning, .pdata section size (%ld) is not a multiple of %d\n"),
              static_cast<long>(stop), 20);
    fputs(_("\nThe Function Table (interpreted .pdata section contents)\n"), f);
    fputs(_(" vma:\t\tBegin    End      EH       EH       PrologEnd  Exception\n"
            "     \t\tAddress  Address  Handler  Data     Address    Mask\n"),
          f);
    if (sec->size == 0)
      return;
    if (sec->size < stop) {
      fprintf(f, _("Virtual size of .pdata section (%ld) larger than real size (%ld)\n"),
              static_cast<long>(stop), static_cast<long>(sec->size));
      return;
    }
    section_bytes b;
    if (!b.read(d, sec))
      return;
    const uint64_t size = sec->size;
    for (uint64_t i = 0; i + 20 <= stop; i += 20) {
      uint32_t begin = u32(b.data, size, i), end = u32(b.data, size, i + 4),
               handler = u32(b.data, size, i + 8), hdata = u32(b.data, size, i + 12),
               prolog = u32(b.data, size, i + 16);
      if (begin == 0 && end == 0 && handler == 0 && hdata == 0 && prolog == 0)
        break;
      // The low bits of two addresses carry flags: bit 0 of the handler becomes bit 2 of the mask,
      // and the two low bits of the prolog end stay where they are. Handler 0x401001 and prolog
      // end 0x401022 give mask 6, and the addresses are printed as 401000 and 401020.
      unsigned mask = ((handler & 1) << 2) | (prolog & 3);
      fputc(' ', f);
      vma(i + sec->vma);
      fputc('\t', f);
      vma(begin);
      fputc(' ', f);
      vma(end);
      fputc(' ', f);
      vma(handler & ~3u);
      fputc(' ', f);
      vma(hdata);
      fputc(' ', f);
      vma(prolog & ~3u);
      fprintf(f, "   %x", mask);
      fputc('\n', f);
    }
  }

  /* -------------------------------------------------------------- */
  /* Base relocations.                                               */

  void base_relocations() {
    asection *sec = xol_get_section_by_name(d, ".reloc");
    if (!sec || sec->size == 0 || !(sec->flags & SF_HAS_CONTENTS))
      return;
    fputs(_("\n\nPE File Base Relocations (interpreted .reloc section contents)\n"), f);
    section_bytes b;
    if (!b.read(d, sec))
      return;
    const uint64_t size = sec->size;
    for (uint64_t p = 0; range_ok(p, 8, size);) {
      uint32_t page = u32(b.data, size, p), block = u32(b.data, size, p + 4);
      // A block size of 0 ends the list. It must not get through, as p advances by the block size
      // and the loop would stay on the same block.
      if (block == 0)
        break;
      // The 8-byte block header isn't part of the fixups, and each fixup takes 2 bytes: a block of
      // 12 holds (12 - 8) / 2 = 2. This number is taken from the header as it stands; the rows
      // printed below also stop at the section's end.
      long count = (static_cast<long>(block) - 8) / 2;
      fprintf(f, _("\nVirtual Address: %08lx Chunk size %ld (0x%lx) Number of fixups %ld\n"),
              static_cast<unsigned long>(page), static_cast<long>(block),
              static_cast<unsigned long>(block), count);
      uint64_t end = p + block < size ? p + block : size;
      int j = 0;
      for (uint64_t e = p + 8; e + 2 <= end; j++) {
        uint16_t v = u16(b.data, size, e);
        e += 2;
        // The top four bits are the type and the other twelve the offset within the page. In a
        // block for page 0x1000, the word 0x3004 is type 3, HIGHLOW, at 0x1004.
        unsigned type = v >> 12, off = v & 0xfff;
        fprintf(f, _("\treloc %4d offset %4x [%4lx] %s"), j, off,
                static_cast<unsigned long>(page + off), kBaseRelocNames[type < 12 ? type : 12]);
        // A HIGHADJ fixup uses the following word as its parameter, so that word is shown on the
        // same line and not decoded as a fixup. The extra j++ keeps the printed index in step with
        // the words: after a HIGHADJ at 3 comes 5.
        if (type == 4 && e + 2 <= end) {
          fprintf(f, " (%4x)", u16(b.data, size, e));
          e += 2;
          j++;
        }
        fputc('\n', f);
      }
      p += block;
    }
  }

  /* -------------------------------------------------------------- */
  /* The resource tree.                                              */

  struct rsrc_print_regions {
    // State shared by the two functions that walk the tree: data is borrowed from resources(), and
    // the "seen" flags let the first name string and the first resource record their offsets for
    // the summary lines. These are the first ones met in the walk, which need not be the lowest.
    const unsigned char *data;
    uint64_t section_end;  // the section's size
    uint64_t strings_start = 0, resource_start = 0;
    bool strings_seen = false, resources_seen = false;
    xol_vma rva_bias = 0;
  };

  // Offsets into the section; BAD (one past the end) marks a damaged tree.
  uint64_t rsrc_print_resource_directory(rsrc_print_regions &r, unsigned indent, uint64_t at) {
    const uint64_t end = r.section_end, bad = end + 1;
    if (!(at < end && end - at > 16))
      return bad;
    fprintf(f, "%03x %*.s ", static_cast<unsigned>(at), static_cast<int>(indent), " ");
    // The indent doubles as the depth. Directories are at 0, 2 and 4 and their entries at 1, 3 and
    // 5; a directory deeper than that is refused. This is also what stops the recursion when a
    // damaged entry points back to a directory above it.
    switch (indent) {
      case 0: fputs("Type", f); break;
      case 2: fputs("Name", f); break;
      case 4: fputs("Language", f); break;
      default:
        fprintf(f, _("<unknown directory type: %d>\n"), static_cast<int>(indent));
        return bad;
    }
    uint32_t chars = u32(r.data, end, at), stamp = u32(r.data, end, at + 4);
    uint16_t major = u16(r.data, end, at + 8), minor = u16(r.data, end, at + 10);
    uint16_t names = u16(r.data, end, at + 12), ids = u16(r.data, end, at + 14);
    fprintf(f, _(" Table: Char: %d, Time: %08lx, Ver: %d/%d, Num Names: %d, IDs: %d\n"),
            static_cast<int>(chars), static_cast<unsigned long>(stamp), major, minor, names, ids);
    uint64_t e = at + 16;
    // Starts as the end of the entry list and grows to the furthest end of data reported by the
    // entries. A table at 0 with one name and two IDs starts with 16 + 8 * 3 = 40. The result
    // tells resources() where this tree stops.
    uint64_t highest = e + 8 * (uint64_t(names) + ids);
    // Named entries come before those with IDs, so the position alone tells which kind an entry
    // is.
    for (unsigned i = 0; i < unsigned(names) + ids; i++, e += 8) {
      uint64_t got = rsrc_print_resource_entries(r, indent + 1, i < names, e);
      if (got > highest)
        highest = got;
      if (got >= end)
        break;
    }
    return highest;
  }

  uint64_t rsrc_print_resource_entries(rsrc_print_regions &r, unsigned indent, bool is_name,
                                       uint64_t at) {
    const uint64_t end = r.section_end, bad = end + 1;
    if (!(at < end && end - at > 8))
      return bad;
    fprintf(f, _("%03x %*.s Entry: "), static_cast<unsigned>(at), static_cast<int>(indent), " ");
    uint32_t word = u32(r.data, end, at), value = u32(r.data, end, at + 4);
    if (is_name) {
      // With the top bit set, the rest is an offset into the section: 0x80000120 means 0x120.
      // Without it, the word is taken as an image-relative address and the bias is subtracted.
      // Offset 0 is refused, as the section starts with a directory there.
      uint64_t name = (word & 0x80000000u) ? (word & 0x7fffffffu) : word - r.rva_bias;
      if (!(name > 0 && name < end && end - name > 2)) {
        fprintf(f, _("<corrupt string offset: %#lx>\n"), static_cast<unsigned long>(word));
        return bad;
      }
      if (!r.strings_seen) {
        r.strings_seen = true;
        r.strings_start = name;
      }
      uint16_t len = u16(r.data, end, name);
      fprintf(f, _("name: [val: %08lx len %d]: "), static_cast<unsigned long>(word), len);
      // The length counts 16-bit characters after a 2-byte count. A name at 0x120 with length 5
      // runs from 0x122 to 0x12c, and that end must lie before the section's end.
      if (name + 2 + 2 * uint64_t(len) < end) {
        for (uint64_t k = 0; k < len; k++) {
          unsigned char lo = r.data[name + 2 + 2 * k];
          // The low byte of each character is printed. Control characters are shown in caret form,
          // so 9 becomes "^I", and a zero byte prints nothing because it ends the string that
          // "%.1s" reads.
          if (lo > 0 && lo < 32)
            fprintf(f, "^%c", lo + 64);
          else
            fprintf(f, "%.1s", reinterpret_cast<const char *>(&r.data[name + 2 + 2 * k]));
        }
      } else {
        fprintf(f, _("<corrupt string length: %#x>\n"), len);
        return bad;
      }
    } else {
      fprintf(f, _("ID: %#08lx"), static_cast<unsigned long>(word));
    }
    fprintf(f, _(", Value: %#08lx\n"), static_cast<unsigned long>(value));
    // The top bit tells a subdirectory from a leaf. The remaining bits are a section offset, and 0
    // is refused because it would lead back to the root directory.
    if (value & 0x80000000u) {
      uint64_t sub = value & 0x7fffffffu;
      if (sub == 0 || sub > end)
        return bad;
      return rsrc_print_resource_directory(r, indent + 1, sub);
    }
    if (!(value < end && end - value > 16))
      return bad;
    uint32_t addr = u32(r.data, end, value), size = u32(r.data, end, value + 4),
             codepage = u32(r.data, end, value + 8), reserved = u32(r.data, end, value + 12);
    fprintf(f, _("%03x %*.s  Leaf: Addr: %#08lx, Size: %#08lx, Codepage: %d\n"),
            static_cast<unsigned>(value), static_cast<int>(indent), " ",
            static_cast<unsigned long>(addr), static_cast<unsigned long>(size),
            static_cast<int>(codepage));
    // Unlike the offsets that link the tree, a leaf's data address is relative to the image base,
    // so the bias is subtracted. An address below the section wraps and fails range_ok. A nonzero
    // reserved field is also treated as damage.
    uint64_t start = addr - r.rva_bias;
    if (reserved != 0 || !range_ok(start, size, end))
      return bad;
    if (!r.resources_seen) {
      r.resources_seen = true;
      r.resource_start = start;
    }
    // The end of the data, not of the leaf record, goes back up, so that the directory's result
    // extends over the resources it refers to.
    return start + size;
  }

  void resources() {
    asection *sec = xol_get_section_by_name(d, ".rsrc");
    if (!sec || sec->size == 0 || !(sec->flags & SF_HAS_CONTENTS))
      return;
    section_bytes b;
    if (!b.read(d, sec))
      return;
    fflush(f);
    fputs("\nThe .rsrc Resource Directory section:\n", f);
    rsrc_print_regions r;
    r.data = b.data;
    r.section_end = sec->size;
    r.rva_bias = sec->vma - oh().ImageBase;
    const uint64_t end = sec->size;
    const uint64_t align = uint64_t(1) << (sec->align_power < 32 ? sec->align_power : 31);
    uint64_t p = 0;
    // The section may hold several trees one after another, so the walk restarts from the end of
    // the previous one. A directory's result lies at least 16 bytes past its start, so p moves
    // forward on each pass.
    while (p < end) {
      uint64_t start = p;
      p = rsrc_print_resource_directory(r, 0, p);
      if (p == end + 1) {
        fputs(_("Corrupt .rsrc section detected!\n"), f);
        break;
      }
      // Rounds up to the section's alignment, a power of two: with alignment 4, 0x1d5 becomes
      // 0x1d8. The cap on the power above keeps the shift in range.
      p = (p + align - 1) & ~(align - 1);
      r.rva_bias += p - start;
      if (p + 4 == end)
        break;
      if (p < end) {
        // Zero bytes up to the section's end are padding and end the listing. A nonzero byte is
        // announced as extra data and taken as the start of another tree.
        uint64_t q = p + 1;
        while (q < end && b.data[q] == 0)
          q++;
        if (q >= end)
          break;
        fputs(_("\nWARNING: Extra data in .rsrc section - it will be ignored by Windows:\n"), f);
        p = q;
      }
    }
    if (r.strings_seen)
      fprintf(f, _(" String table starts at offset: %#03x\n"),
              static_cast<unsigned>(r.strings_start));
    if (r.resources_seen)
      fprintf(f, _(" Resources start at offset: %#03x\n"), static_cast<unsigned>(r.resource_start));
  }

  bool print() {
    characteristics();
    time_stamp();
    optional_header();
    imports();
    exports();
    // A backend with its own function table format supplies a printer, which takes the place of
    // function_table(). Its result isn't used, and print() returns true even when a part could not
    // be listed, so a damaged table doesn't hide the parts after it.
    const coff_backend_table *be = coff_backend(d);
    if (be->print_pdata)
      be->print_pdata(d, f);
    else
      function_table();
    base_relocations();
    pe_print_debugdata<Plus>(d, f);
    resources();
    return true;
  }

  /* -------------------------------------------------------------- */
  /* The compressed function table (8-byte rows).                    */

  bool compressed_pdata() {
    asection *sec = xol_get_section_by_name(d, ".pdata");
    coff_section_data *sd = sec ? coff_section_of(sec) : nullptr;
    if (!sd || !sd->pe_data)
      return true;
    uint64_t stop = sd->pe_data->virtual_size;
    if (stop % 8)
      fprintf(f, _("warning, .pdata section size (%ld) is not a multiple of %d\n"),
              static_cast<long>(stop), 8);
    fputs(_("\nThe Function Table (interpreted .pdata section contents)\n"), f);
    fputs(_(" vma:\t\tBegin    Prolog   Function Flags    Exception EH\n"
            "     \t\tAddress  Length   Length   32b exc  Handler   Data\n"),
          f);
    if (sec->size == 0)
      return true;
    section_bytes b;
    if (!b.read(d, sec))
      return false;
    // The exception handler and its data aren't in the 8-byte row but in ".text", next to the
    // function. Without a usable ".text" section those two columns are left empty.
    asection *text = xol_get_section_by_name(d, ".text");
    coff_section_data *td = text ? coff_section_of(text) : nullptr;
    bool text_ok = td && td->pe_data;
    asymbol **syms = nullptr;
    // -1 means that the symbols haven't been asked for yet. They are loaded at the first row with
    // a handler and kept for the later rows; a failure sets the count to 0, so it isn't tried
    // again.
    long nsyms = -1;
    const uint64_t size = sec->size;
    // The virtual size may exceed the stored bytes. Fields past the end read as 0, so such a row
    // looks like the terminating row and ends the loop.
    for (uint64_t i = 0; i + 8 <= stop; i += 8) {
      uint32_t begin = u32(b.data, size, i), packed = u32(b.data, size, i + 4);
      if (begin == 0 && packed == 0)
        break;
      fputc(' ', f);
      vma(i + sec->vma);
      fputc('\t', f);
      vma(begin);
      fputc(' ', f);
      // The second word packs four fields: 8 bits of prolog length, 22 bits of function length,
      // the 32-bit flag and the exception flag. 0x40001005 gives prolog length 5, function length
      // 0x10, and flags 1 and 0.
      vma(packed & 0xff);
      fputc(' ', f);
      vma((packed >> 8) & 0x3fffff);
      fputc(' ', f);
      fprintf(f, "%2d  %2d   ", static_cast<int>((packed >> 30) & 1),
              static_cast<int>((packed >> 31) & 1));
      if (text_ok) {
        unsigned char eh[8];
        // The two words stand in the 8 bytes just before the function's first instruction. For a
        // function at 0x11010 in a ".text" section at 0x11000 they are read from offset 8. Here
        // begin is used as an absolute address, without adding ImageBase.
        xol_vma at = xol_vma(begin) - 8 - text->vma;
        if (xol_get_section_contents(d, text, eh, at, 8)) {
          uint32_t handler = static_cast<uint32_t>(xol_getl32(eh));
          uint32_t hdata = static_cast<uint32_t>(xol_getl32(eh + 4));
          fprintf(f, "%08x  ", handler);
          fprintf(f, "%08x", hdata);
          if (handler != 0) {
            if (nsyms < 0 && (d->file_flags & XF_HAS_SYMBOLS)) {
              long need = d->target->symtab_size(d);
              if (need > 0) {
                syms = static_cast<asymbol **>(malloc(static_cast<size_t>(need)));
                if (syms)
                  nsyms = d->target->read_symtab(d, syms);
              }
              if (nsyms < 0)
                nsyms = 0;
            }
            // Compares absolute addresses and takes the first symbol that matches, so where
            // several names share the handler's address the order of the symbol table decides.
            for (long k = 0; k < nsyms; k++)
              if (syms[k]->section && syms[k]->section->vma + syms[k]->value == handler) {
                fprintf(f, " (%s) ", syms[k]->name);
                break;
              }
          }
        }
      }
      fputc('\n', f);
    }
    free(syms);
    return true;
  }
};

template <bool Plus>
bool print_common(xol *d, void *stream) {
  // Callers may pass a file of another format: without COFF private data there is nothing to
  // print, and that counts as success. The test must come before pe_data(d) is used.
  if (!d || !d->backend_data || !stream || !coff_family(d))
    return true;
  pe_printer<Plus> p{d, static_cast<FILE *>(stream), pe_data(d)};
  return p.print();
}

// Prints the compressed function table alone, without the rest of the listing. Unlike print_common
// it can return false, when the contents of ".pdata" can't be read.
template <bool Plus>
bool print_compressed(xol *d, void *stream) {
  if (!d || !d->backend_data || !stream || !coff_family(d))
    return true;
  pe_printer<Plus> p{d, static_cast<FILE *>(stream), pe_data(d)};
  return p.compressed_pdata();
}

}  // namespace

extern "C" {
// These four functions have C linkage and therefore plain, unmangled names. Each picks the PE
// width at compile time and passes its arguments on, so a change to the listing belongs in the
// templates above.
bool _xol_pe_print_private_xol_data_common(xol *d, void *stream) {
  return print_common<false>(d, stream);
}
bool _xol_pex64_print_private_xol_data_common(xol *d, void *stream) {
  return print_common<true>(d, stream);
}
bool _xol_pe_print_ce_compressed_pdata(xol *d, void *stream) {
  return print_compressed<false>(d, stream);
}
bool _xol_pex64_print_ce_compressed_pdata(xol *d, void *stream) {
  return print_compressed<true>(d, stream);
}
}
