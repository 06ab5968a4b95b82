// PE image recognition and the short import members of import libraries,
// part of the COFF back-end template (included after coffcode.h).
#pragma once

#include <initializer_list>
#include <iterator>

#include "coffcode.h"
#include "coff-link.h"
#include "coff-write.h"

namespace xol_coff {

// The code of an import's thunk: an indirect jump through the address
// field at address_offset.  Tables end with a row of size 0.
struct ilf_jump_stub {
  uint16_t machine;
  // Room for the longest stub; only the first size bytes are copied into the .text section, so
  // bytes past size have no effect.
  unsigned char code[32];
  uint32_t size;
  // Where in code the relocation against the __imp_ symbol goes. In the row below it is 2, just
  // past the two opcode bytes ff 25, so the relocation fills the four zero bytes.
  uint32_t address_offset;
};

// The bytes ff 25 serve both architectures, but the operand is an absolute address on x86 and
// relative to the next instruction on x64. That difference is made by the relocation kind chosen
// in pe_ILF_build_a_xol, not here. Two one-byte no-ops pad the six-byte jump to 8.
template <class Arch>
constexpr ilf_jump_stub ilf_jump_stubs[] = {
    {Arch::machine, {0xff, 0x25, 0, 0, 0, 0, 0x90, 0x90}, 8, 2},
    {0, {}, 0, 0},
};

// The row of MACHINE, searched from the last row; null when there is none.
template <class Arch>
const ilf_jump_stub *ilf_find_jump_stub(uint16_t machine) {
  // The test compares before it decrements, so the unsigned index stops after row 0 instead of
  // wrapping. With two rows it visits 1, then 0.
  for (size_t i = std::size(ilf_jump_stubs<Arch>); i-- > 0;) {
    const ilf_jump_stub &row = ilf_jump_stubs<Arch>[i];
    // The size test keeps the end row from matching a search for machine 0.
    if (row.size != 0 && row.machine == machine)
      return &row;
  }
  return nullptr;
}

// Builds the in-memory COFF object that stands for one short import member.
template <class Arch>
struct ilf_build_state {
  // The largest member, a code import by name, makes seven symbols: .idata$4, .idata$5, .idata$6,
  // __imp_, .text, the function itself and the import descriptor.
  static constexpr unsigned kMaxSymbols = 8;
  // At most three are used: one each for .idata$4 and .idata$5, and one for the thunk.
  static constexpr unsigned kMaxRelocs = 8;

  // The object being filled. Every array below is allocated on it, so the arrays outlive this
  // builder and nothing here frees them.
  xol *d;
  coff_symbol *symbols;
  coff_symtab_entry *natives;
  uint32_t *raw_to_symbol;
  // Relocations point at slots of this table rather than at symbols, so a slot's index must stay
  // equal to the symbol's raw index.
  asymbol **table;
  unsigned char *raw_records;
  unsigned symbol_count = 0;
  int next_index = 0;
  // The string table of the raw records: a length word, then the names.
  char *strings = nullptr;
  // Offsets count from the start of the table, so the first name lands at 4, after the length
  // word.
  size_t strings_used = 4, strings_size = 0;
  // Relocations made for the section being built, not yet saved to it.
  xol_reloc_entry *relocs = nullptr;
  coff_internal_reloc *internal_relocs = nullptr;
  unsigned reloc_count = 0, relocs_saved = 0;

  // Must succeed before any other method is called. string_bytes has to cover every name to be
  // made, terminators included, because the table never grows. On failure nothing is undone here;
  // the caller drops the allocations.
  bool init(size_t string_bytes) {
    strings_size = string_bytes + 4;
    strings = static_cast<char *>(xol_zalloc(d, strings_size));
    if (!strings)
      return false;
    symbols = static_cast<coff_symbol *>(xol_zalloc(d, kMaxSymbols * sizeof(coff_symbol)));
    natives = static_cast<coff_symtab_entry *>(
        xol_zalloc(d, kMaxSymbols * sizeof(coff_symtab_entry)));
    raw_to_symbol = static_cast<uint32_t *>(xol_zalloc(d, kMaxSymbols * sizeof(uint32_t)));
    // One slot more than the symbols need, so the zeroed table always ends in a null pointer.
    table = static_cast<asymbol **>(xol_zalloc(d, (kMaxSymbols + 1) * sizeof(asymbol *)));
    // 18 bytes is the size of a symbol record in an ordinary COFF file.
    raw_records = static_cast<unsigned char *>(xol_zalloc(d, kMaxSymbols * 18));
    relocs = static_cast<xol_reloc_entry *>(xol_zalloc(d, kMaxRelocs * sizeof(xol_reloc_entry)));
    internal_relocs = static_cast<coff_internal_reloc *>(
        xol_zalloc(d, kMaxRelocs * sizeof(coff_internal_reloc)));
    return symbols && natives && raw_to_symbol && table && raw_records && relocs &&
           internal_relocs;
  }

  // Makes one symbol named prefix plus name in three parallel forms at the same index: the generic
  // symbol, the native entry and the raw 18-byte record. A null sec makes it undefined. Indexes
  // follow the order of calls, which pe_ILF_build_a_xol relies on when it aims relocations.
  asymbol *pe_ILF_make_a_symbol(const char *prefix, const char *name, asection *sec, uint32_t extra) {
    if (symbol_count >= kMaxSymbols) {
      XOL_ASSERT(symbol_count < kMaxSymbols);
      return nullptr;
    }
    size_t plen = strlen(prefix), nlen = strlen(name);
    char *full = static_cast<char *>(xol_alloc(d, plen + nlen + 1));
    if (!full)
      return nullptr;
    memcpy(full, prefix, plen);
    memcpy(full + plen, name, nlen + 1);
    if (!sec)
      sec = xol_und_section_ptr;
    unsigned i = symbol_count++;
    coff_symbol *cs = &symbols[i];
    coff_symtab_entry *e = &natives[i];
    e->is_symbol = 1;
    // Section symbols are made with SYF_LOCAL and become static; the import's own symbols become
    // external.
    e->u.sym.storage_class = (extra & SYF_LOCAL) ? C_STAT : C_EXT;
    // Section number 0 is how COFF marks an undefined symbol.
    e->u.sym.section_number = xol_is_und_section(sec) ? 0 : sec->format_index;
    // The native entry carries pointers to the symbol and its full name, while the raw record
    // below carries an offset into the string table.
    e->u.sym.name.words[0] = reinterpret_cast<uintptr_t>(cs);
    e->u.sym.name.words[1] = reinterpret_cast<uintptr_t>(full);
    unsigned char *raw = raw_records + 18 * i;
    // Counts the terminator too. For example, .idata$4 as the first name takes 9 bytes at offset
    // 4, so the next name starts at 13.
    if (strings_used + plen + nlen + 1 > strings_size) {
      XOL_ASSERT(strings_used + plen + nlen + 1 <= strings_size);
      return nullptr;
    }
    memcpy(strings + strings_used, full, plen + nlen + 1);
    // The record's first four bytes stay zero from the zeroed allocation, which in COFF says that
    // the name is in the string table at the offset stored here. The value, type and auxiliary
    // count also stay zero.
    xol_putl32(strings_used, raw + 4);
    strings_used += plen + nlen + 1;
    xol_putl16(static_cast<uint16_t>(e->u.sym.section_number), raw + 12);
    raw[16] = e->u.sym.storage_class;
    cs->symbol.owner = d;
    cs->symbol.name = full;
    cs->symbol.flags = SYF_GLOBAL | extra;
    cs->symbol.section = sec;
    cs->native = e;
    // No symbol has auxiliary records, so raw indexes and symbol indexes are the same.
    raw_to_symbol[i] = i;
    table[i] = &cs->symbol;
    return &cs->symbol;
  }

  // Makes a section with zeroed contents held in memory, and the symbol that names it. Callers
  // fill the contents afterwards.
  asection *pe_ILF_make_a_section(const char *name, uint64_t size, uint32_t extra) {
    asection *sec = xol_make_section_old_way(d, name);
    if (!sec)
      return nullptr;
    // A section of size 0 still gets one byte, so a null pointer can only mean that the allocation
    // failed.
    unsigned char *data = static_cast<unsigned char *>(xol_zalloc(d, size ? size : 1));
    // Attached here because pe_ILF_save_relocs aborts on a section that has no COFF data.
    coff_section_data *sd = coff_make_section_data(d, sec);
    if (!data || !sd)
      return nullptr;
    sec->flags = SF_HAS_CONTENTS | SF_ALLOC | SF_LOAD | SF_KEEP | SF_IN_MEMORY | extra;
    // The alignment is a power of two, so 2 means 4 bytes.
    sec->align_power = 2;
    sec->size = size;
    sec->contents = data;
    // Must be set before the symbol is made, since pe_ILF_make_a_symbol copies it into the
    // symbol's section number.
    sec->format_index = next_index++;
    if (!pe_ILF_make_a_symbol("", name, sec, SYF_LOCAL))
      return nullptr;
    return sec;
  }

  // Makes the next relocation, at ADDRESS against SLOT (the symbol with
  // raw index SYMBOL); pe_ILF_save_relocs hands it to its section.
  bool pe_ILF_make_a_symbol_reloc(xol_vma address, xol_reloc_code code, asymbol **slot,
                                  unsigned symbol) {
    if (reloc_count >= kMaxRelocs) {
      XOL_ASSERT(reloc_count < kMaxRelocs);
      return false;
    }
    // Looked up before a slot is taken, so an unsupported kind leaves the count unchanged.
    const xol_reloc_howto *howto = d->target->howto_by_code(d, code);
    if (!howto)
      return false;
    // The generic and the internal relocation share one index, which lets pe_ILF_save_relocs give
    // a section the same range of both arrays.
    xol_reloc_entry *r = &relocs[reloc_count];
    coff_internal_reloc *ir = &internal_relocs[reloc_count];
    reloc_count++;
    r->address = address;
    r->addend = 0;
    r->howto = howto;
    r->symbol_slot = slot;
    ir->address = address;
    ir->symbol_index = symbol;
    ir->type = static_cast<uint16_t>(howto->type);
    return true;
  }

  // Gives SEC the relocations made since the last save.
  void pe_ILF_save_relocs(asection *sec) {
    coff_section_data *sd = coff_section_of(sec);
    if (!sd)
      _xol_abort("peicode", 520, "pe_ILF_save_relocs");
    // The section gets a slice of the shared arrays, not a copy. In a code import by name,
    // .idata$4 gets slot 0, .idata$5 slot 1 and .text slot 2. Call this after a section's last
    // relocation and before the next section's first, or the slices mix.
    sd->relocs = &internal_relocs[relocs_saved];
    sd->keep_relocs = 1;
    sec->relocs = &relocs[relocs_saved];
    sec->reloc_count = reloc_count - relocs_saved;
    sec->flags |= SF_RELOC;
    relocs_saved = reloc_count;
  }

};

// Builds the import's sections, symbols and relocations through ilf_build_state, then hands the
// tables to the object's COFF data. It may return false with sections made and backend_data
// replaced; read_import_member undoes both.
template <class Arch, bool Image>
bool pe_ILF_build_a_xol(xol *d, uint16_t ordinal, unsigned import_type, unsigned name_type,
                         const char *symbol, const char *dll) {
  using instance = coff_instance<Arch, Image>;
  ilf_build_state<Arch> b{d};
  // The fixed parts of the names take at most 62 bytes with terminators: 27 for three .idata
  // names, 7 for __imp_, 6 for .text, 1 for the plain symbol and 21 for the descriptor. The 87
  // covers them; the symbol is counted twice because two names contain it.
  if (!b.init(2 * strlen(symbol) + strlen(dll) + 87))
    return false;
  // Size of one import table entry: 8 bytes in 64-bit images, 4 in 32-bit ones.
  const unsigned width = Arch::x64 ? 8 : 4;

  // The member has no COFF file header, so one is made up to drive the same hooks that a header
  // read from a file would.
  coff_internal_filehdr fh;
  memset(&fh, 0, sizeof fh);
  fh.machine = Arch::machine;
  fh.characteristics = 0x0104;
  xol_set_start_address(d, 0);
  if (!instance::coff_set_arch_mach_hook(d, &fh))
    return false;
  void *priv = instance::pe_mkobject_hook(d, &fh, nullptr);
  if (!priv)
    return false;
  // Has to be in place before coff_private is asked for the object's data.
  d->backend_data = priv;
  coff_private_data *cd = coff_private(d);
  cd->is_pe = 1;

  // These two entries start out alike: .idata$4 is the lookup table and .idata$5 the address table
  // that the loader overwrites. They take symbol indexes 0 and 1.
  asection *id4 = b.pe_ILF_make_a_section(".idata$4", width, 0);
  asection *id5 = b.pe_ILF_make_a_section(".idata$5", width, 0);
  if (!id4 || !id5)
    return false;
  // Import by ordinal: the top bit of the entry marks it and the low bits hold the number. Ordinal
  // 5 gives 0x80000005 on x86, and on x64 a low word of 5 with a high word of 0x80000000. No name
  // section or relocation is needed.
  if (name_type == 0) {
    if (ordinal == 0)
      return false;
    for (asection *s : {id4, id5}) {
      if (Arch::x64) {
        xol_putl32(ordinal, s->contents);
        xol_putl32(0x80000000u, s->contents + 4);
      } else {
        xol_putl32(0x80000000u | ordinal, s->contents);
      }
    }
  } else {
    const char *name = symbol;
    // With a target whose symbols have a leading character, _foo@8 stays whole for name type 1,
    // becomes foo@8 for type 2 and foo for type 3. At most one character is dropped.
    if (name_type >= 2 && (name[0] == '@' || name[0] == '?' ||
                           (name[0] == '_' && d->target->leading_char)))
      name++;
    size_t len = strlen(name);
    if (name_type == 3) {
      // Searched after the prefix is dropped, so the first @ of @foo@8 does not cut the name to
      // nothing; the result is foo.
      const char *at = strchr(name, '@');
      if (at)
        len = static_cast<size_t>(at - name);
    }
    // Two bytes for the hint, then the name and its terminator. Sizing by the full symbol is
    // enough because the stored name is never longer.
    asection *id6 = b.pe_ILF_make_a_section(".idata$6", strlen(symbol) + 4, 0);
    if (!id6)
      return false;
    // For an import by name the header's ordinal field serves as the hint, the loader's first
    // guess at the export's position.
    xol_putl16(ordinal, id6->contents);
    memcpy(id6->contents + 2, name, len);
    id6->contents[2 + len] = 0;
    // The section symbol of .idata$6 is the third symbol made.
    for (asection *s : {id4, id5}) {
      if (!b.pe_ILF_make_a_symbol_reloc(0, XOL_RELOC_RVA, &b.table[2], 2))
        return false;
      b.pe_ILF_save_relocs(s);
    }
  }
  // Remembered for the thunk's relocation: 2 for an import by ordinal, 3 when .idata$6 was made
  // before it.
  unsigned imp = b.symbol_count;
  if (!b.pe_ILF_make_a_symbol("__imp_", symbol, id5, 0))
    return false;
  // Only type 0, a code import, gets a thunk and a symbol under the plain name. Other types are
  // reached through __imp_ alone.
  if (import_type == 0) {
    const ilf_jump_stub *stub = ilf_find_jump_stub<Arch>(Arch::machine);
    if (!stub)
      _xol_abort("peicode", 1003, "pe_ILF_build_a_xol");
    asection *text = b.pe_ILF_make_a_section(".text", stub->size, SF_CODE);
    if (!text)
      return false;
    memcpy(text->contents, stub->code, stub->size);
    // The thunk jumps through the address table entry that __imp_ names. x64 needs the distance to
    // it and x86 its absolute address.
    if (!b.pe_ILF_make_a_symbol_reloc(stub->address_offset,
                                      Arch::x64 ? XOL_RELOC_32_PCREL : XOL_RELOC_32,
                                      &b.table[imp], imp))
      return false;
    b.pe_ILF_save_relocs(text);
    if (!b.pe_ILF_make_a_symbol("", symbol, text, SYF_NOT_AT_END | SYF_FUNCTION))
      return false;
  }
  // Cuts at the last dot only: a.b.dll gives a.b, and a name without a dot is kept whole.
  const char *dot = strrchr(dll, '.');
  size_t stem = dot ? static_cast<size_t>(dot - dll) : strlen(dll);
  char *lib = static_cast<char *>(xol_alloc(d, stem + 1));
  if (!lib)
    return false;
  memcpy(lib, dll, stem);
  lib[stem] = 0;
  // Passing no section leaves the symbol undefined, so linking this member also pulls in the
  // library member that defines the DLL's import descriptor.
  if (!b.pe_ILF_make_a_symbol("__IMPORT_DESCRIPTOR_", lib, nullptr, 0))
    return false;

  // Handed over only after the last step that can fail, so a failed build never leaves the object
  // with a symbol count to undo.
  cd->symbols = b.symbols;
  d->symbol_count = b.symbol_count;
  cd->raw_symtab = b.natives;
  cd->raw_symbol_count = b.symbol_count;
  cd->raw_to_symbol = b.raw_to_symbol;
  cd->raw_to_symbol_count = static_cast<int32_t>(b.symbol_count);
  cd->external_symbols = b.raw_records;
  cd->keep_external_symbols = 1;
  cd->strings = b.strings;
  cd->keep_strings = 1;
  cd->symtab_pos = 0;
  d->file_flags |= XF_HAS_SYMBOLS;
  return true;
}

// Whether the short import member whose header fields follow is damaged:
// no strings, more strings than the member holds, names without their
// terminators, or type bits that name no import.  Reads the strings.
inline bool ilf_member_damaged(xol *d, uint32_t size, uint16_t types) {
  // Bits 0 and 1 of types hold the import type and bits 2 to 4 the name type. Rejecting size 0
  // here also keeps the size - 1 below from wrapping.
  if (size == 0 || (types & 3) >= 2 || ((types >> 2) & 7) > 3)
    return true;
  // A file size of 0 is taken as unknown, and the comparison is skipped.
  uint64_t filesize = xol_get_file_size(d);
  if (filesize != 0 && filesize < size)
    return true;
  char *strings = static_cast<char *>(malloc(size));
  if (!strings)
    return false;
  // The read is tested first, so the later tests see only bytes that were read. The last test
  // wants a second string: with size 8, foo followed by a.d passes (3 + 1 < 8), but a single
  // seven-letter name fails (7 + 1 >= 8).
  bool damaged = xol_bread(strings, size, d) != static_cast<int64_t>(size) ||
                 strings[size - 1] != 0 || strnlen(strings, size - 1) + 1 >= size;
  free(strings);
  return damaged;
}

// Reads the rest of a member whose first 6 header bytes pe_xol_object_p has consumed, checks it
// and builds the object. The two strings, symbol then DLL, follow the 20-byte header directly, so
// the order of reads matters. A non-null result means recognised.
template <class Arch, bool Image>
xol_cleanup_routine read_import_member(xol *d, const unsigned char *first6) {
  unsigned char h[14];
  if (xol_bread(h, 14, d) != 14) {
    // A failed system call keeps its own error; a file that is merely too short is reported as not
    // being of this format.
    if (xol_get_error() != xol_error_system_call)
      xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  // Offsets in h are 6 less than in the member's header. The four bytes at h + 2 are not used.
  uint16_t machine = static_cast<uint16_t>(xol_getl16(h));
  uint32_t size = static_cast<uint32_t>(xol_getl32(h + 6));
  uint16_t ordinal = static_cast<uint16_t>(xol_getl16(h + 10));
  uint16_t types = static_cast<uint16_t>(xol_getl16(h + 12));
  if (machine != Arch::machine) {
    // Decides only which message and error are given. A listed machine is a wrong format, while an
    // unlisted one makes the archive malformed.
    static const uint16_t known[] = {0,      0x014C, 0x0162, 0x0166, 0x0168, 0x0184,
                                     0x01A2, 0x01A6, 0x01C0, 0x01C2, 0x0200, 0x0266,
                                     0x0284, 0x0366, 0x0466, 0x8664};
    bool is_known = false;
    for (uint16_t m : known)
      is_known |= m == machine;
    // A damaged member of the other machine this library reads is that
    // machine's instance's to report: its fault is named there.
    if ((machine == 0x014C || machine == 0x8664) && ilf_member_damaged(d, size, types)) {
      xol_set_error(xol_error_wrong_format);
      return nullptr;
    }
    if (is_known) {
      _xol_error_handler(
          _("%pB: recognised but unhandled machine type (0x%x) in Import Library Format archive"),
          d, machine);
      xol_set_error(xol_error_wrong_format);
    } else {
      _xol_error_handler(
          _("%pB: unrecognised machine type (0x%x) in Import Library Format archive"), d,
          machine);
      xol_set_error(xol_error_malformed_archive);
    }
    return nullptr;
  }
  if (size == 0) {
    _xol_error_handler(_("%pB: size field is zero in Import Library Format header"), d);
    xol_set_error(xol_error_malformed_archive);
    return nullptr;
  }
  uint64_t filesize = xol_get_file_size(d);
  if (filesize != 0 && filesize < size) {
    xol_set_error(xol_error_file_truncated);
    return nullptr;
  }
  // Allocated before the build starts, so releasing this block after a failed build also drops
  // what the build allocated later.
  char *strings = static_cast<char *>(xol_alloc(d, size));
  if (!strings)
    return nullptr;
  if (xol_bread(strings, size, d) != static_cast<int64_t>(size)) {
    if (xol_get_error() != xol_error_system_call)
      xol_set_error(xol_error_file_truncated);
    xol_release(d, strings);
    return nullptr;
  }
  // The search stops before the last byte. If it finds no terminator, dll lands at strings + size
  // and the test below refuses the member; this also covers size 1. The last byte must be zero so
  // that the DLL name ends inside the block.
  size_t symlen = strnlen(strings, size - 1);
  const char *dll = strings + symlen + 1;
  if (strings[size - 1] != 0 || dll >= strings + size) {
    _xol_error_handler(_("%pB: string not null terminated in ILF object file"), d);
    xol_set_error(xol_error_malformed_archive);
    xol_release(d, strings);
    return nullptr;
  }
  // For example, types 13 gives import type 1 and name type 3.
  unsigned import_type = types & 3, name_type = (types >> 2) & 7;
  if (import_type == 2) {
    _xol_error_handler(_("%pB: unhandled import type; %x"), d, import_type);
    return nullptr;
  }
  if (import_type == 3) {
    _xol_error_handler(_("%pB: unrecognized import type; %x"), d, import_type);
    return nullptr;
  }
  if (name_type > 3) {
    _xol_error_handler(_("%pB: unrecognized import name type; %x"), d, name_type);
    return nullptr;
  }
  // Saved because the build replaces the backend data and may change the flags; both are put back
  // if it fails, so the object is left as it was found.
  void *old_backend = d->backend_data;
  uint32_t old_flags = d->file_flags;
  if (!pe_ILF_build_a_xol<Arch, Image>(d, ordinal, import_type, name_type, strings, dll)) {
    // Drop what the build made: sections go with the arena block.
    xol_section_list_clear(d);
    d->backend_data = old_backend;
    d->file_flags = old_flags;
    xol_release(d, strings);
    // The build can fail without setting an error, as it does for ordinal 0, so a default is
    // supplied.
    if (xol_get_error() == xol_error_no_error)
      xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  (void)first6;
  return _xol_void_xol;
}

// Reads forward and picks the path from the first 6 bytes: a short import member, or an image
// whose DOS header leads to the PE headers. The optional header is read straight after the file
// header, so no seek may come between them.
template <class Arch, bool Image>
xol_cleanup_routine coff_instance<Arch, Image>::pe_xol_object_p(xol *d) {
  unsigned char first[6];
  if (xol_bread(first, 6, d) != 6) {
    if (xol_get_error() != xol_error_system_call)
      xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  if (xol_getl32(first) == 0xffff0000u && xol_getl16(first + 4) == 0)
    return read_import_member<Arch, Image>(d, first);

  // Holds the 64-byte DOS header and 64 bytes of stub. The 6 bytes already read are copied in
  // rather than read again.
  unsigned char dos[128];
  memcpy(dos, first, 6);
  if (xol_bread(dos + 6, 122, d) != 122) {
    if (xol_get_error() != xol_error_system_call)
      xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  if (xol_getl16(dos) != 0x5a4d) {
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  // The DOS header's field at 60 gives the file offset of the PE signature. The 24 bytes read
  // there are the 4-byte signature and the 20-byte COFF file header.
  uint32_t pe_offset = static_cast<uint32_t>(xol_getl32(dos + 60));
  unsigned char hdr[24];
  if (xol_seek(d, pe_offset, SEEK_SET) != 0 || xol_bread(hdr, 24, d) != 24) {
    if (xol_get_error() != xol_error_system_call)
      xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  if (xol_getl32(hdr) != 0x4550) {
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  coff_internal_filehdr fh;
  memset(&fh, 0, sizeof fh);
  coff_image_swap_filehdr_in(d, hdr, &fh);
  const coff_backend_table *be = coff_backend(d);
  // The size limit also bounds the read below: make_backend sets it to 240 or 224, and buf holds
  // 240 bytes.
  if (!be->bad_format_test(d, &fh) || fh.opthdr_size > be->optional_header_size) {
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  // The DOS header and stub are kept as 32 half-words and 16 words, since hdr does not contain
  // them.
  for (int i = 0; i < 32; i++)
    fh.dos_header[i] = static_cast<uint16_t>(xol_getl16(dos + 2 * i));
  for (int i = 0; i < 16; i++)
    fh.dos_stub[i] = static_cast<uint32_t>(xol_getl32(dos + 64 + 4 * i));

  coff_internal_opthdr oh;
  coff_internal_opthdr *ohp = nullptr;
  if (fh.opthdr_size) {
    uint64_t filesize = xol_get_file_size(d);
    if (filesize != 0 && filesize < fh.opthdr_size) {
      xol_set_error(xol_error_file_truncated);
      return nullptr;
    }
    // Zeroed first, so fields beyond a short optional header read as zero.
    unsigned char buf[240];
    memset(buf, 0, sizeof buf);
    if (xol_bread(buf, fh.opthdr_size, d) != fh.opthdr_size) {
      if (xol_get_error() != xol_error_system_call)
        xol_set_error(xol_error_wrong_format);
      return nullptr;
    }
    memset(&oh, 0, sizeof oh);
    // Cleared so that the test after the call sees only errors raised by this read.
    xol_set_error(xol_error_no_error);
    be->read_optional_header(d, buf, &oh);
    // More than 16 directories is recorded ("bad value") but accepted.
    if (xol_get_error() != xol_error_no_error && xol_get_error() != xol_error_bad_value)
      return nullptr;
    ohp = &oh;
  }
  xol_cleanup_routine r = coff_real_object_p(d, fh.section_count, &fh, ohp);
  if (!r)
    return nullptr;
  pe_read_build_id(d, x64);
  return r;
}

}  // namespace xol_coff

namespace xol_coff {

// The special routine of every relocation kind: adjusts the field for the
// COFF convention of keeping part of the value in the contents.
template <class Arch>
xol_reloc_status coff_x86_reloc(xol *d, xol_reloc_entry *reloc, asymbol *symbol, void *data,
                                asection *input_section, xol *output, char **) {
  // Works out diff, the amount to add to the field in place, and then returns RS_CONTINUE so that
  // ordinary relocation processing goes on. The branches are tried in order, so a common symbol is
  // settled before the output is looked at.
  const xol_reloc_howto *howto = reloc->howto;
  int64_t diff;
  if (symbol && xol_is_com_section(symbol->section)) {
    diff = static_cast<int64_t>(reloc->addend);
  } else if (output) {
    diff = static_cast<int64_t>(reloc->addend);
  } else if (howto->pc_relative && howto->pcrel_subtracts_offset) {
    // The negated field width, because the displacement counts from the end of the field: size
    // code 2 gives -4.
    diff = -(int64_t(1) << howto->size_code);
  } else if (symbol && (symbol->flags & SYF_WEAK)) {
    diff = static_cast<int64_t>(reloc->addend - symbol->value);
  } else {
    // With no output object, the addend is taken off because the contents already hold it.
    diff = -static_cast<int64_t>(reloc->addend);
  }
  // An image-relative field must not contain the base address, so it is subtracted, but only when
  // the output is a COFF object that has PE data to supply it.
  if (howto->type == Arch::rva_type && output && output->target &&
      output->target->file_flavour == xol_target_coff_flavour && output->backend_data)
    diff -= static_cast<int64_t>(pe_data(output)->optional_header.ImageBase);
  if (diff == 0)
    return RS_CONTINUE;
  // Checked before any pointer into the data is formed. A zero diff has already returned, since it
  // touches nothing.
  if (!xol_reloc_offset_in_range(howto, d, input_section, reloc->address))
    return RS_OUT_OF_RANGE;
  unsigned char *p = static_cast<unsigned char *>(data) + reloc->address;
  uint64_t mask = howto->dest_mask;
  // Adds only within the mask and leaves the other bits as they were. With a full 32-bit mask, a
  // field of 2 and a diff of -4 give 0xfffffffe.
  auto patch = [&](uint64_t field) { return (field & ~mask) | (((field & mask) + diff) & mask); };
  switch (howto->size_code) {
    case 0:
      *p = static_cast<unsigned char>(patch(*p));
      break;
    case 1:
      d->target->write_u16(patch(d->target->read_u16(p)), p);
      break;
    case 2:
      d->target->write_u32(patch(d->target->read_u32(p)), p);
      break;
    case 4:
      // Eight-byte fields exist only on x64. On x86 this case falls through to the abort, while
      // x64 reports an unknown size code as unsupported.
      if (Arch::x64) {
        d->target->write_u64(patch(d->target->read_u64(p)), p);
        break;
      }
      [[fallthrough]];
    default:
      if (!Arch::x64)
        _xol_abort("coff-i386", 178, "coff_i386_reloc");
      xol_set_error(xol_error_bad_value);
      return RS_NOT_SUPPORTED;
  }
  return RS_CONTINUE;
}

template <class Arch>
const xol_reloc_howto *coff_x86_name_lookup(xol *, const char *name) {
  for (unsigned t = 0; t <= 20; t++) {
    // Arch::howto must accept each type from 0 to 20. Rows made by coff_x86_empty_row have a null
    // name, so the name is tested before it is compared.
    const xol_reloc_howto *h = Arch::howto(t);
    if (h->name && strcasecmp(h->name, name) == 0)
      return h;
  }
  return nullptr;
}

// One row of an x86 COFF relocation table: the addend is kept in the
// contents and the special routine is the architecture's.
template <class Arch>
constexpr xol_reloc_howto coff_x86_row(unsigned type, unsigned size, unsigned bits, bool pcrel,
                                       xol_overflow_policy ovf, bool pcrel_offset, uint64_t mask,
                                       const char *name) {
  xol_reloc_howto h{};
  h.type = type;
  h.size_code = size;
  h.bit_size = bits;
  h.overflow_policy = ovf;
  h.pc_relative = pcrel;
  h.addend_in_contents = 1;
  h.pcrel_subtracts_offset = pcrel_offset;
  // Both masks are the same, so the bits read as the addend are the bits that get rewritten.
  h.source_mask = mask;
  h.dest_mask = mask;
  h.special_routine = Arch::reloc;
  h.name = name;
  return h;
}

// A table row for a type number that names no relocation.
constexpr xol_reloc_howto coff_x86_empty_row(unsigned type) {
  xol_reloc_howto h{};
  h.type = type;
  return h;
}

// Kinds that write an absolute address of 32 or 64 bits need a base
// relocation; empty rows write nothing and narrower fields cannot hold one.
template <class Arch>
bool coff_x86_in_reloc_p(xol *, const xol_reloc_howto *kind) {
  // An image-relative value does not change when the image moves, which is why rva_type is left
  // out, as are pc-relative kinds.
  return kind->dest_mask != 0 && (kind->size_code == 2 || kind->size_code == 4) &&
         !kind->pc_relative && kind->type != Arch::rva_type && kind->type != 11;
}

inline bool coff_x86_is_local_label_name(xol *d, const char *name) {
  return name[0] == 'L' || _xol_coff_is_local_label_name(d, name);
}

bool pe_copy_private_data(xol *in, xol *out, bool plus);
template <class Arch>
bool pe_xol_copy_private_xol_data(xol *in, xol *out) {
  return pe_copy_private_data(in, out, Arch::x64);
}

// Fills the table at compile time from three choices: the architecture, image or object file, and
// the big-object form with its wider records.
template <class Arch, bool Image, bool Big>
constexpr coff_backend_table make_backend(uint32_t *long_names) {
  using I = coff_instance<Arch, Image>;
  coff_backend_table b{};
  const bool plus = Arch::x64;
  if (Big) {
    b.read_aux_entry = coff_bigobj_swap_aux_in;
    b.read_symbol_entry = coff_bigobj_swap_sym_in;
    b.write_aux_entry = coff_bigobj_swap_aux_out;
    b.write_symbol_entry = coff_bigobj_swap_sym_out;
    b.write_file_header = coff_bigobj_swap_filehdr_out;
    b.read_file_header = coff_bigobj_swap_filehdr_in;
  } else {
    b.read_aux_entry = plus ? _xol_pex64i_swap_aux_in : _xol_pei_swap_aux_in;
    b.read_symbol_entry = plus ? _xol_pex64i_swap_sym_in : _xol_pei_swap_sym_in;
    b.write_aux_entry = plus ? _xol_pex64i_swap_aux_out : _xol_pei_swap_aux_out;
    b.write_symbol_entry = plus ? _xol_pex64i_swap_sym_out : _xol_pei_swap_sym_out;
    b.write_file_header = plus ? _xol_pex64_only_swap_filehdr_out : _xol_pe_only_swap_filehdr_out;
    b.read_file_header = Image ? coff_image_swap_filehdr_in : coff_swap_filehdr_in;
  }
  b.read_line_entry = plus ? _xol_pex64i_swap_lineno_in : _xol_pei_swap_lineno_in;
  b.write_line_entry = plus ? _xol_pex64i_swap_lineno_out : _xol_pei_swap_lineno_out;
  b.write_reloc_entry = coff_swap_reloc_out;
  // An image's 152 bytes are the 128 of DOS header and stub plus the 24 of signature and file
  // header, as pe_xol_object_p reads them.
  b.file_header_size = Image ? 152 : Big ? 56 : 20;
  // Also the largest optional header that pe_xol_object_p accepts; its buffer must grow if this
  // does.
  b.optional_header_size = plus ? 240 : 224;
  b.section_header_size = 40;
  b.symbol_entry_size = Big ? 20 : 18;
  b.aux_entry_size = Big ? 20 : 18;
  b.reloc_entry_size = 10;
  b.line_entry_size = 6;
  // Equal to the size of one auxiliary entry, which is where a file name is stored.
  b.file_name_length = Big ? 20 : 18;
  b.long_file_names = 1;
  // Only the pointer is kept, so the variable must live as long as the table.
  b.long_section_names = long_names;
  b.set_long_section_names = xol_coff_set_long_section_names_allowed;
  b.default_align_power = 2;
  b.names_in_string_table = 0;
  b.debug_name_prefix_length = 2;
  b.max_section_count = Big ? 2147483648u : 32768;
  b.read_optional_header = plus ? _xol_pex64i_swap_aouthdr_in : _xol_pei_swap_aouthdr_in;
  b.read_section_header = I::swap_scnhdr_in;
  b.read_reloc_entry = coff_swap_reloc_in;
  b.bad_format_test = I::coff_bad_format_hook;
  b.arch_from_header = I::coff_set_arch_mach_hook;
  b.private_data_from_header = I::pe_mkobject_hook;
  b.section_flags_from_header = I::styp_to_sec_flags;
  b.section_extras_from_header = I::coff_set_alignment_hook;
  b.read_symbol_table = I::coff_slurp_symbol_table;
  b.debug_name_test = symname_in_debug_hook;
  b.fix_aux_pointer = nullptr;
  b.print_aux_entry = coff_print_aux;
  b.reloc16_extra_cases = dummy_reloc16_extra_cases;
  b.reloc16_estimate = dummy_reloc16_estimate;
  b.classify_symbol = coff_classify_symbol;
  b.output_has_begun = coff_link_output_has_begun;
  b.howto_for_reloc = Arch::rtype_to_howto;
  b.relocate_input_section = Arch::relocate_section;
  b.final_link_postscript = plus ? _xol_pex64i_final_link_postscript : _xol_pei_final_link_postscript;
  b.print_pdata = plus ? pex64_xol_print_pdata : nullptr;
  // Replaces the object-file writer chosen above, so this has to stay after that block.
  if (Image)
    b.write_file_header = plus ? _xol_pex64i_only_swap_filehdr_out : _xol_pei_only_swap_filehdr_out;
  b.write_optional_header = plus ? _xol_pex64i_swap_aouthdr_out : _xol_pei_swap_aouthdr_out;
  b.write_section_header = plus ? _xol_pex64i_swap_scnhdr_out : _xol_pei_swap_scnhdr_out;
  b.layout_file = coff_writer<Arch, Image>::coff_compute_section_file_positions;
  return b;
}

// The print_file_private slot: the common printer of the target's PE width.
template <class Arch>
bool pe_print_private_xol_data(xol *d, void *stream) {
  return Arch::x64 ? _xol_pex64_print_private_xol_data_common(d, stream)
                   : _xol_pe_print_private_xol_data_common(d, stream);
}

// Starts from a stub target, puts in the generic section operations and then overrides slot by
// slot. Later assignments win, so an override moved above those two calls could be lost.
template <class Arch, bool Image>
constexpr xol_target make_pe_target(const char *name, char leading,
                                    const coff_backend_table *backend) {
  using I = coff_instance<Arch, Image>;
  constexpr uint32_t file_flags = XF_HAS_RELOCS | XF_EXECUTABLE | XF_HAS_LINE_NUMBERS |
                                  XF_HAS_DEBUG | XF_HAS_SYMBOLS | XF_HAS_LOCALS |
                                  XF_WRITE_PROTECTED_TEXT | XF_DEMAND_PAGED |
                                  XF_COMPRESS_DEBUG | XF_DECOMPRESS_DEBUG;
  constexpr uint32_t section_flags = SF_ALLOC | SF_LOAD | SF_RELOC | SF_READONLY | SF_CODE |
                                     SF_DATA | SF_HAS_CONTENTS | SF_DEBUGGING | SF_EXCLUDE |
                                     SF_LINK_ONCE | SF_DUPLICATES;
  xol_target t = xol_internal::stub_target(name, xol_target_coff_flavour, XOL_ENDIAN_LITTLE,
                                           XOL_ENDIAN_LITTLE, file_flags, section_flags,
                                           leading, '/', 15, 0);
  xol_internal::use_generic_section_ops(t);
  // Only image targets go through pe_xol_object_p, so they are also the ones that recognise short
  // import members.
  t.recognise_object = Image ? I::pe_xol_object_p : coff_object_p;
  t.recognise_core = t.recognise_object;
  t.recognise_archive = xol_generic_archive_p;
  t.start_object = I::pe_mkobject;
  t.write_object = coff_writer<Arch, Image>::coff_write_object_contents;
  t.write_section_contents = coff_writer<Arch, Image>::coff_set_section_contents;
  t.copy_file_private = pe_xol_copy_private_xol_data<Arch>;
  t.start_archive = _xol_generic_mkarchive;
  t.write_archive = _xol_write_archive_contents;
  t.close_cleanup = _xol_coff_close_and_cleanup;
  t.section_created = I::coff_new_section_hook;
  t.copy_section_private = Arch::x64 ? _xol_pex64_xol_copy_private_section_data
                                     : _xol_pe_xol_copy_private_section_data;
  t.read_armap = xol_slurp_armap;
  t.read_long_names = _xol_slurp_extended_name_table;
  t.build_long_names = _xol_archive_coff_construct_extended_name_table;
  t.shorten_member_name = xol_dont_truncate_arname;
  t.emit_armap = _xol_coff_write_armap;
  t.read_member_header = _xol_generic_read_ar_hdr;
  t.write_member_header = _xol_generic_write_ar_hdr;
  t.next_member = xol_generic_openr_next_archived_file;
  t.member_at_index = _xol_generic_get_elt_at_index;
  t.stat_member = xol_generic_stat_arch_elt;
  t.refresh_armap_time = _xol_bool_xol_true;
  t.symtab_size = coff_get_symtab_upper_bound;
  t.read_symtab = coff_canonicalize_symtab;
  t.new_symbol = coff_make_empty_symbol;
  t.print_one_symbol = coff_print_symbol;
  t.symbol_summary = Arch::x64 ? _xol_pex64_get_symbol_info : _xol_pe_get_symbol_info;
  t.local_label_name_test = Arch::is_local_label_name;
  t.line_numbers = coff_get_lineno;
  t.nearest_line = coff_find_nearest_line;
  t.inliner_info = coff_find_inliner_info;
  t.new_debug_symbol = coff_xol_make_debug_symbol;
  t.reloc_array_size = coff_get_reloc_upper_bound;
  t.read_relocs = I::coff_canonicalize_reloc;
  t.store_relocs = _xol_generic_set_reloc;
  t.howto_by_code = Arch::lookup;
  t.howto_by_name = Arch::name_lookup;
  t.set_machine = I::coff_set_arch_mach;
  t.header_size = coff_sizeof_headers;
  t.relocated_contents = xol_generic_get_relocated_section_contents;
  t.group_label = xol_coff_group_name;
  t.collect_garbage = xol_coff_gc_sections;
  t.new_link_table = _xol_coff_link_hash_table_create;
  t.add_link_symbols = _xol_coff_link_add_symbols;
  t.link_final = _xol_coff_final_link;
  t.allocate_common = coff_link_define_common;
  t.handle_duplicate_section = _xol_coff_section_already_linked;
  t.print_file_private = pe_print_private_xol_data<Arch>;
  // Stored as a pointer, so the backend table must outlive the target and should match it in Arch
  // and Image.
  t.backend_table = backend;
  return t;
}

}  // namespace xol_coff
