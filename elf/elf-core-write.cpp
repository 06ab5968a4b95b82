// Writing the notes of an ELF core file: raw notes appended to a caller's
// heap buffer, the process-status and process-information records, and
// one writer per register set under the owner and type the note reader
// maps back to the same pseudo-section name.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "elf/elf-internal.h"

namespace {

// Rounds V up to a multiple of 4, the padding unit for a note's name and descriptor: 5 becomes 8,
// while 0 and 8 stay as they are.
inline uint64_t round4(uint64_t v) { return (v + 3) & ~uint64_t(3); }

// Copies TEXT into a field of N bytes, zero-filled; a text of N bytes or
// more has no terminator.
void put_text(unsigned char *field, const char *text, size_t n) {
  // The whole field is cleared first, so a short or null text leaves no stale bytes in the record.
  std::memset(field, 0, n);
  if (!text)
    return;
  // strnlen stops at N, so a text that is too long is cut rather than overrunning the field: a
  // 20-character name in a 16-byte field keeps its first 16 characters.
  size_t len = strnlen(text, n);
  std::memcpy(field, text, len);
}

bool is_elf32(const xol *d) { return elf_backend(d)->class_size_info->class_byte == ELFCLASS32; }

}  // namespace

extern "C" {

// Grows BUF by one note, adds the note's size to *BUFSIZ and returns the new address. realloc may
// move the block, so after a success the caller must drop the old pointer and keep the result. On
// failure the result is null, the error is set, and BUF and *BUFSIZ are as they were, with BUF
// still the caller's to free. A null BUF with *BUFSIZ 0 starts a new buffer.
XOL_API char *elfcore_write_note(xol *d, char *buf, int *bufsiz, const char *name, int type,
                                 const void *input, int size) {
  if (size < 0 || *bufsiz < 0) {
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  uint64_t namesz = name ? std::strlen(name) + 1 : 0;
  // For the name "CORE" and a 124-byte record, NAMESZ is 5 with its terminator and the note takes
  // 12 + 8 + 124 = 144 bytes. The sum is done in 64 bits so that the check against INT_MAX sees
  // the true total.
  uint64_t space = 12 + round4(namesz) + round4(static_cast<uint64_t>(size));
  uint64_t total = static_cast<uint64_t>(*bufsiz) + space;
  // The size is an int: a note that would not fit is refused.
  if (namesz > UINT32_MAX || total > static_cast<uint64_t>(INT_MAX)) {
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  char *grown = static_cast<char *>(std::realloc(buf, total));
  if (!grown) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  // The note starts at the old end of the buffer, so this has to be worked out before *BUFSIZ is
  // advanced.
  unsigned char *dest = reinterpret_cast<unsigned char *>(grown) + *bufsiz;
  *bufsiz = static_cast<int>(total);
  // realloc leaves the new tail uninitialised. Clearing it zeroes the padding, and also the
  // descriptor when INPUT is null and SIZE is positive.
  std::memset(dest, 0, space);
  const xol_target *t = d->target;
  // The header records the unpadded lengths, 5 and not 8 for "CORE"; a reader does the rounding
  // itself. The target's header writer is used because the core's byte order can differ from the
  // host's.
  t->header_write_u32(namesz, dest);
  t->header_write_u32(static_cast<uint64_t>(size), dest + 4);
  t->header_write_u32(static_cast<uint32_t>(type), dest + 8);
  dest += 12;
  if (name) {
    std::memcpy(dest, name, namesz);
    dest += round4(namesz);
  }
  if (size > 0 && input)
    std::memcpy(dest, input, static_cast<size_t>(size));
  return grown;
}

// The back end's hook gets the first chance, and a null result from it falls through to the
// generic layouts. These reuse BUF and *BUFSIZ, so a hook that returns null must leave both valid.
XOL_API char *elfcore_write_prpsinfo(xol *d, char *buf, int *bufsiz, const char *fname,
                                     const char *psargs) {
  const elf_backend_table *be = elf_backend(d);
  if (be->write_core_note) {
    char *r = be->write_core_note(d, buf, bufsiz, static_cast<int>(NT_PRPSINFO), fname, psargs);
    if (r)
      return r;
  }
  // Sized for the larger, 64-bit record. Only the two text fields are filled in; the rest of the
  // record stays zero.
  unsigned char data[136] = {};
  int size;
  if (is_elf32(d)) {
    size = 124;
    // The arguments directly follow the name and end the record: 28 + 16 = 44 and 44 + 80 = 124.
    // The 64-bit offsets add up the same way, 40 + 16 = 56 and 56 + 80 = 136, so offsets and size
    // must change together.
    put_text(data + 28, fname, 16);
    put_text(data + 44, psargs, 80);
  } else {
    size = 136;
    put_text(data + 40, fname, 16);
    put_text(data + 56, psargs, 80);
  }
  return elfcore_write_note(d, buf, bufsiz, "CORE", static_cast<int>(NT_PRPSINFO), data, size);
}

namespace {

// The Linux prpsinfo record in its 32-bit (WIDE false) or 64-bit layout: the
// flags word is as wide as a long, and the user and group ids take 16 or 32
// bits as the back end's IDS16 flag says.
char *write_linux_prpsinfo(xol *d, char *buf, int *bufsiz, const linux_prpsinfo_record *info,
                           bool wide, uint32_t ids16_flag) {
  const elf_backend_table *be = elf_backend(d);
  const xol_target *t = d->target;
  unsigned char data[136] = {};
  data[0] = static_cast<unsigned char>(info->state);
  data[1] = static_cast<unsigned char>(info->state_letter);
  data[2] = static_cast<unsigned char>(info->zombie);
  data[3] = static_cast<unsigned char>(info->nice);
  if (wide)
    t->write_u64(info->flags, data + 8);
  else
    t->write_u32(info->flags, data + 4);
  // The ids follow the flags word, at 4 + 4 = 8 in the narrow layout and 8 + 8 = 16 in the wide
  // one, where bytes 4 to 7 stay zero to keep the flags 8-byte aligned.
  const unsigned ids = wide ? 16 : 8;
  // These sizes assume 32-bit ids: in the wide layout AT is then 24, and 24 + 32 + 80 = 136. In
  // the narrow layout 16-bit ids make AT 12 and the size 124, as in the generic 32-bit record.
  int size = wide ? 136 : 128;
  unsigned at;
  if (elf_backend_flag(be, ids16_flag)) {
    t->write_u16(info->uid, data + ids);
    t->write_u16(info->gid, data + ids + 2);
    at = ids + 4, size -= 4;
  } else {
    t->write_u32(info->uid, data + ids);
    t->write_u32(info->gid, data + ids + 4);
    at = ids + 8;
  }
  t->write_u32(static_cast<uint32_t>(info->pid), data + at);
  t->write_u32(static_cast<uint32_t>(info->ppid), data + at + 4);
  t->write_u32(static_cast<uint32_t>(info->pgrp), data + at + 8);
  t->write_u32(static_cast<uint32_t>(info->session), data + at + 12);
  put_text(data + at + 16, info->file_name, 16);
  put_text(data + at + 32, info->arguments, 80);
  return elfcore_write_note(d, buf, bufsiz, "CORE", static_cast<int>(NT_PRPSINFO), data, size);
}

}  // namespace

// Unlike elfcore_write_prpsinfo, this does not try the write_core_note hook. INFO is read without
// a check and must not be null.
XOL_API char *elfcore_write_linux_prpsinfo32(xol *d, char *buf, int *bufsiz,
                                             const linux_prpsinfo_record *info) {
  return write_linux_prpsinfo(d, buf, bufsiz, info, false, EBF_LINUX_PRPSINFO32_16BIT_IDS);
}

XOL_API char *elfcore_write_linux_prpsinfo64(xol *d, char *buf, int *bufsiz,
                                             const linux_prpsinfo_record *info) {
  return write_linux_prpsinfo(d, buf, bufsiz, info, true, EBF_LINUX_PRPSINFO64_16BIT_IDS);
}

// The hook is tried first, as for the process information. In the fallback GREGS is copied as raw
// bytes with no length to check, so it must point to at least 68 bytes for a 32-bit target or 216
// for a 64-bit one. A null GREGS leaves the registers zero.
XOL_API char *elfcore_write_prstatus(xol *d, char *buf, int *bufsiz, long pid, int cursig,
                                     const void *gregs) {
  const elf_backend_table *be = elf_backend(d);
  if (be->write_core_note) {
    char *r = be->write_core_note(d, buf, bufsiz, static_cast<int>(NT_PRSTATUS), pid, cursig,
                                  gregs);
    if (r)
      return r;
  }
  unsigned char data[336] = {};
  int size;
  unsigned pid_at, reg_at, reg_size;
  // The register block stops short of the record's end, at 72 + 68 = 140 of 144 bytes or 112 + 216
  // = 328 of 336; the bytes after it stay zero.
  if (is_elf32(d))
    size = 144, pid_at = 24, reg_at = 72, reg_size = 68;
  else
    size = 336, pid_at = 32, reg_at = 112, reg_size = 216;
  xol_putl16(static_cast<uint64_t>(cursig), data + 12);
  xol_putl32(static_cast<uint64_t>(pid), data + pid_at);
  if (gregs)
    std::memcpy(data + reg_at, gregs, reg_size);
  return elfcore_write_note(d, buf, bufsiz, "CORE", static_cast<int>(NT_PRSTATUS), data, size);
}

}  // extern "C"

namespace {

// One row of the table: SECTION is the search key, while OWNER and TYPE go into the note header.
struct register_note_writer {
  const char *section;
  const char *owner;
  uint32_t type;
};

// In the order elfcore_write_register_note searches them.
const register_note_writer register_note_writers[] = {
    {".reg2", "CORE", NT_FPREGSET},
    {".reg-xfp", "LINUX", NT_PRXFPREG},
    {".reg-xstate", "LINUX", NT_X86_XSTATE},
    {".reg-ppc-vmx", "LINUX", 0x100},
    {".reg-ppc-vsx", "LINUX", 0x102},
    {".reg-ppc-tar", "LINUX", 0x103},
    {".reg-ppc-ppr", "LINUX", 0x104},
    {".reg-ppc-dscr", "LINUX", 0x105},
    {".reg-ppc-ebb", "LINUX", 0x106},
    {".reg-ppc-pmu", "LINUX", 0x107},
    {".reg-ppc-tm-cgpr", "LINUX", 0x108},
    {".reg-ppc-tm-cfpr", "LINUX", 0x109},
    {".reg-ppc-tm-cvmx", "LINUX", 0x10a},
    {".reg-ppc-tm-cvsx", "LINUX", 0x10b},
    {".reg-ppc-tm-spr", "LINUX", 0x10c},
    {".reg-ppc-tm-ctar", "LINUX", 0x10d},
    {".reg-ppc-tm-cppr", "LINUX", 0x10e},
    {".reg-ppc-tm-cdscr", "LINUX", 0x10f},
    {".reg-s390-high-gprs", "LINUX", 0x300},
    {".reg-s390-timer", "LINUX", 0x301},
    {".reg-s390-todcmp", "LINUX", 0x302},
    {".reg-s390-todpreg", "LINUX", 0x303},
    {".reg-s390-ctrs", "LINUX", 0x304},
    {".reg-s390-prefix", "LINUX", 0x305},
    {".reg-s390-last-break", "LINUX", 0x306},
    {".reg-s390-system-call", "LINUX", 0x307},
    {".reg-s390-tdb", "LINUX", 0x308},
    {".reg-s390-vxrs-low", "LINUX", 0x309},
    {".reg-s390-vxrs-high", "LINUX", 0x30a},
    {".reg-s390-gs-cb", "LINUX", 0x30b},
    {".reg-s390-gs-bc", "LINUX", 0x30c},
    {".reg-arm-vfp", "LINUX", 0x400},
    {".reg-aarch-tls", "LINUX", 0x401},
    {".reg-aarch-hw-break", "LINUX", 0x402},
    {".reg-aarch-hw-watch", "LINUX", 0x403},
    {".reg-aarch-sve", "LINUX", 0x405},
    {".reg-aarch-pauth", "LINUX", 0x406},
    {".reg-arc-v2", "LINUX", 0x600},
};

// Takes the first row whose section name matches exactly. An unknown name returns null before the
// buffer is touched, and sets no error of its own.
char *write_register(xol *d, char *buf, int *bufsiz, const char *section, const void *data,
                     int size) {
  for (const register_note_writer &w : register_note_writers) {
    if (std::strcmp(w.section, section) != 0)
      continue;
    const char *owner = w.owner;
    // Only the extended-state note changes owner with the OS ABI; its type stays the same.
    if (w.type == NT_X86_XSTATE && elf_backend(d)->os_abi == ELFOSABI_FREEBSD)
      owner = "FreeBSD";
    return elfcore_write_note(d, buf, bufsiz, owner, static_cast<int>(w.type), data, size);
  }
  return nullptr;
}

}  // namespace

extern "C" {

XOL_API char *elfcore_write_register_note(xol *d, char *buf, int *bufsiz, const char *section,
                                          const void *data, int size) {
  return write_register(d, buf, bufsiz, section, data, size);
}

// Each use defines an exported function with the section name fixed. That name must match a table
// row, or the function could only return null.
#define XOL_REGISTER_WRITER(fn, section)                                                   \
  XOL_API char *fn(xol *d, char *buf, int *bufsiz, const void *data, int size) {           \
    return write_register(d, buf, bufsiz, section, data, size);                            \
  }
// For example, this one looks up ".reg2" and so writes an NT_FPREGSET note owned by "CORE".
XOL_REGISTER_WRITER(elfcore_write_prfpreg, ".reg2")
XOL_REGISTER_WRITER(elfcore_write_prxfpreg, ".reg-xfp")
XOL_REGISTER_WRITER(elfcore_write_xstatereg, ".reg-xstate")
XOL_REGISTER_WRITER(elfcore_write_ppc_vmx, ".reg-ppc-vmx")
XOL_REGISTER_WRITER(elfcore_write_ppc_vsx, ".reg-ppc-vsx")
XOL_REGISTER_WRITER(elfcore_write_ppc_tar, ".reg-ppc-tar")
XOL_REGISTER_WRITER(elfcore_write_ppc_ppr, ".reg-ppc-ppr")
XOL_REGISTER_WRITER(elfcore_write_ppc_dscr, ".reg-ppc-dscr")
XOL_REGISTER_WRITER(elfcore_write_ppc_ebb, ".reg-ppc-ebb")
XOL_REGISTER_WRITER(elfcore_write_ppc_pmu, ".reg-ppc-pmu")
XOL_REGISTER_WRITER(elfcore_write_ppc_tm_cgpr, ".reg-ppc-tm-cgpr")
XOL_REGISTER_WRITER(elfcore_write_ppc_tm_cfpr, ".reg-ppc-tm-cfpr")
XOL_REGISTER_WRITER(elfcore_write_ppc_tm_cvmx, ".reg-ppc-tm-cvmx")
XOL_REGISTER_WRITER(elfcore_write_ppc_tm_cvsx, ".reg-ppc-tm-cvsx")
XOL_REGISTER_WRITER(elfcore_write_ppc_tm_spr, ".reg-ppc-tm-spr")
XOL_REGISTER_WRITER(elfcore_write_ppc_tm_ctar, ".reg-ppc-tm-ctar")
XOL_REGISTER_WRITER(elfcore_write_ppc_tm_cppr, ".reg-ppc-tm-cppr")
XOL_REGISTER_WRITER(elfcore_write_ppc_tm_cdscr, ".reg-ppc-tm-cdscr")
XOL_REGISTER_WRITER(elfcore_write_s390_timer, ".reg-s390-timer")
XOL_REGISTER_WRITER(elfcore_write_s390_todcmp, ".reg-s390-todcmp")
XOL_REGISTER_WRITER(elfcore_write_s390_todpreg, ".reg-s390-todpreg")
XOL_REGISTER_WRITER(elfcore_write_s390_ctrs, ".reg-s390-ctrs")
XOL_REGISTER_WRITER(elfcore_write_s390_prefix, ".reg-s390-prefix")
XOL_REGISTER_WRITER(elfcore_write_s390_last_break, ".reg-s390-last-break")
XOL_REGISTER_WRITER(elfcore_write_s390_system_call, ".reg-s390-system-call")
XOL_REGISTER_WRITER(elfcore_write_s390_tdb, ".reg-s390-tdb")
XOL_REGISTER_WRITER(elfcore_write_s390_vxrs_low, ".reg-s390-vxrs-low")
XOL_REGISTER_WRITER(elfcore_write_s390_vxrs_high, ".reg-s390-vxrs-high")
XOL_REGISTER_WRITER(elfcore_write_s390_gs_cb, ".reg-s390-gs-cb")
XOL_REGISTER_WRITER(elfcore_write_s390_gs_bc, ".reg-s390-gs-bc")
XOL_REGISTER_WRITER(elfcore_write_arm_vfp, ".reg-arm-vfp")
XOL_REGISTER_WRITER(elfcore_write_aarch_tls, ".reg-aarch-tls")
XOL_REGISTER_WRITER(elfcore_write_aarch_hw_break, ".reg-aarch-hw-break")
XOL_REGISTER_WRITER(elfcore_write_aarch_hw_watch, ".reg-aarch-hw-watch")
XOL_REGISTER_WRITER(elfcore_write_aarch_sve, ".reg-aarch-sve")
XOL_REGISTER_WRITER(elfcore_write_aarch_pauth, ".reg-aarch-pauth")
XOL_REGISTER_WRITER(elfcore_write_arc_v2, ".reg-arc-v2")
#undef XOL_REGISTER_WRITER

}  // extern "C"
