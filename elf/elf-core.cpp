// ELF core files: the per-class recogniser and the search for a build id
// in the ELF image at the start of a loaded segment.
#include <sys/stat.h>

#include "elf/elf-write.h"
#include "elf/elfcode.h"

namespace xol_elf {

// True when some ELF target of the list other than D's claims MACHINE for
// class BITS, so that a generic target leaves the file to it.
template <unsigned Bits>
bool machine_claimed_elsewhere(const xol *d, uint32_t machine) {
  for (const xol_target *const *tp = xol_target_table; *tp; tp++) {
    const xol_target *t = *tp;
    // The flavour has to be tested before the cast below, since backend_table is only read as an
    // ELF back end for ELF targets.
    if (t == d->target || t->file_flavour != xol_target_elf_flavour)
      continue;
    const elf_backend_table *be = static_cast<const elf_backend_table *>(t->backend_table);
    // Machine code 0 marks a generic back end, which has no machine of its own to claim.
    if (!be || be->machine_code == 0 || !be->class_size_info ||
        be->class_size_info->arch_bits != Bits)
      continue;
    if (backend_machine_p(be, machine))
      return true;
  }
  return false;
}

// Returns a cleanup routine when D is a core file this target accepts, and null otherwise. Cheap
// header checks come first; the program headers are then loaded, and sections are made from them
// last.
template <unsigned Bits>
xol_cleanup_routine core_file_p(xol *d) {
  using C = ElfClass<Bits>;
  using S = Swap<Bits>;
  unsigned char ebuf[C::ehdr];

  if (!_xol_read_at(d, 0, ebuf, C::ehdr)) {
    // A file too short for the header is simply not this format, but a real I/O error is kept for
    // the caller.
    if (xol_get_error() != xol_error_system_call)
      xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  if (!ident_ok<Bits>(ebuf, d->target->data_order, false))
    return wrong_format();
  const elf_backend_table *be = elf_backend(d);
  if (!be || !be->class_size_info || be->class_size_info->arch_bits != Bits)
    return wrong_format();

  if (!d->target->start_core(d))
    return nullptr;
  elf_private_data *td = elf_private(d);
  elf_host_ehdr *eh = &td->file_header;
  S::elf_swap_ehdr_in(d, ebuf, eh);

  // A specific back end must match the file's machine. A generic one takes any machine that no
  // other ELF target of this class claims.
  if (!backend_machine_p(be, eh->machine)) {
    if (be->machine_code != 0)
      return wrong_format();
    if (machine_claimed_elsewhere<Bits>(d, eh->machine))
      return wrong_format();
  }

  if (eh->phoff == 0 || eh->type != ET_CORE || eh->phentsize != C::phdr)
    return wrong_format();

  // The header's count field is 16 bits wide, so PN_XNUM says that the real count is in the info
  // field of section header 0. A zero there leaves the count unchanged.
  if (eh->shoff != 0 && eh->phnum == PN_XNUM) {
    unsigned char sbuf[C::shdr];
    elf_host_shdr shdr0{};
    if (!_xol_read_at(d, eh->shoff, sbuf, C::shdr))
      return nullptr;
    S::elf_swap_shdr_in(d, sbuf, &shdr0);
    if (shdr0.info != 0)
      eh->phnum = shdr0.info;
  }

  uint64_t count = eh->phnum;
  if (count > 1) {
    if (count > 0x3ffffffu)
      return wrong_format();
    // Reading the last header first rejects a false count before memory is allocated for it. With
    // 56-byte headers at offset 64 and a count of 3, it lies at 64 + 2 * 56 = 176.
    uint64_t last = eh->phoff + (count - 1) * C::phdr;
    if (last < eh->phoff)
      return wrong_format();
    unsigned char pbuf[C::phdr];
    if (!_xol_read_at(d, last, pbuf, C::phdr))
      return nullptr;
  }
  if (eh->phoff > static_cast<uint64_t>(INT64_MAX))
    return wrong_format();
  elf_host_phdr *ph = nullptr;
  if (count != 0) {
    ph = static_cast<elf_host_phdr *>(xol_zalloc(d, count * sizeof(elf_host_phdr)));
    if (!ph)
      return nullptr;
  }
  td->program_headers = ph;
  for (uint64_t i = 0; i < count; i++) {
    unsigned char pbuf[C::phdr];
    if (!_xol_read_at(d, eh->phoff + i * C::phdr, pbuf, C::phdr))
      return nullptr;
    S::phdr_in(d, pbuf, &ph[i]);
  }

  // Failing to set the architecture is fatal only for a specific back end.
  if (!xol_default_set_arch_mach(d, static_cast<int>(be->target_arch), 0) &&
      be->machine_code != 0)
    return nullptr;
  if (be->object_p_hook && !be->object_p_hook(d))
    return wrong_format();

  for (uint64_t i = 0; i < count; i++)
    if (!xol_section_from_phdr(d, &ph[i], static_cast<int>(i)))
      return nullptr;

  // The file must reach the furthest segment end: segments at 0x1000 of 0x2000 bytes and at 0x3000
  // of 0x500 bytes need 0x3500. An end that wraps counts as the largest value.
  uint64_t expected = 0;
  for (uint64_t i = 0; i < count; i++) {
    if (ph[i].filesz == 0)
      continue;
    uint64_t end = ph[i].offset + ph[i].filesz;
    if (end < ph[i].offset)
      end = ~uint64_t(0);
    if (end > expected)
      expected = end;
  }
  struct stat st;
  // Truncation only draws a warning, so the part that is present can still be used. If the stat
  // fails, the check is skipped.
  if (xol_stat(d, &st) == 0 && static_cast<uint64_t>(st.st_size) < expected)
    _xol_error_handler(_("warning: %pB is truncated: expected core file size >= %lu, found: %lu"),
                       d, static_cast<unsigned long>(expected),
                       static_cast<unsigned long>(st.st_size));

  d->start_address = eh->entry;
  return _xol_void_xol;
}

// OFFSET is the file position of the embedded image. Success is judged by d->build_id being set
// after a note segment is read, not by what elf_read_notes returns.
template <unsigned Bits>
bool core_find_build_id(xol *d, xol_vma offset) {
  using C = ElfClass<Bits>;
  using S = Swap<Bits>;
  unsigned char ebuf[C::ehdr];
  if (!_xol_read_at(d, offset, ebuf, C::ehdr)) {
    if (xol_get_error() != xol_error_system_call)
      xol_set_error(xol_error_wrong_format);
    return false;
  }
  if (ebuf[EI_MAG0] != ELFMAG0 || ebuf[EI_MAG1] != ELFMAG1 || ebuf[EI_MAG2] != ELFMAG2 ||
      ebuf[EI_MAG3] != ELFMAG3 || ebuf[EI_VERSION] != EV_CURRENT ||
      ebuf[EI_CLASS] != C::class_byte ||
      ebuf[EI_DATA] != (d->target->header_order == XOL_ENDIAN_BIG ? ELFDATA2MSB : ELFDATA2LSB)) {
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  // A local header is used so that the core file's own header in D's private data is not
  // overwritten.
  elf_host_ehdr eh;
  S::elf_swap_ehdr_in(d, ebuf, &eh);
  if (eh.phentsize != C::phdr || eh.phnum == 0)
    return false;
  uint64_t start;
  if (xol_internal::add_overflows(offset, eh.phoff, &start))
    return false;
  // One header at a time: reading the notes moves the file position.
  for (uint32_t i = 0; i < eh.phnum; i++) {
    unsigned char pbuf[C::phdr];
    if (!_xol_read_at(d, start + static_cast<uint64_t>(i) * C::phdr, pbuf, C::phdr))
      return false;
    elf_host_phdr p;
    S::phdr_in(d, pbuf, &p);
    if (p.type != PT_NOTE || p.filesz == 0)
      continue;
    uint64_t at;
    // Offsets in the embedded image count from its own start: an image at 0x2000 with notes at
    // 0x270 is read at 0x2270. A position out of range skips just this segment, whereas a failed
    // header read ends the search.
    if (xol_internal::add_overflows(offset, p.offset, &at) || at > static_cast<uint64_t>(INT64_MAX))
      continue;
    elf_read_notes(d, static_cast<xol_file_ptr>(at), p.filesz, p.align);
    if (d->build_id)
      return true;
  }
  return false;
}

}  // namespace xol_elf

extern "C" {

// These wrappers give the per-class template instances plain C names.
XOL_API xol_cleanup_routine xol_elf64_core_file_p(xol *d) { return xol_elf::core_file_p<64>(d); }
XOL_API xol_cleanup_routine xol_elf32_core_file_p(xol *d) { return xol_elf::core_file_p<32>(d); }
bool _xol_elf64_core_find_build_id(xol *d, xol_vma offset) {
  return xol_elf::core_find_build_id<64>(d, offset);
}
bool _xol_elf32_core_find_build_id(xol *d, xol_vma offset) {
  return xol_elf::core_find_build_id<32>(d, offset);
}

}  // extern "C"
