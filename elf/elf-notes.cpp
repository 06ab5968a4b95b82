// ELF notes: parsing note areas of objects and core files, the core
// pseudo-sections made from them, and the core queries of the ELF vectors.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "core/cursor.h"
#include "elf/elf-internal.h"

namespace {

using xol_internal::ByteCursor;

// Splits ELF note areas into single notes and turns them into build ids, property records, stapsdt
// records and, for cores, process facts and sections that view file bytes. elf_read_notes loads an
// area, elf_parse_notes walks it, and for a core grok_core_note picks a handler by owner name.
// Handlers share the elf_core_data behind core_part, which xol_elf_mkcorefile allocates and the
// query functions at the end read. Order matters: a thread's status note sets the thread id that
// names the register sections of the notes after it. The loaded buffer is freed after the walk, so
// handlers copy what they keep or record file positions.
inline uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// Gives null both when the descriptor has no ELF data and when no core part was allocated, so
// callers test one pointer. Handlers treat null as "nowhere to store" and still make sections
// where they can.
inline elf_core_data *core_of(xol *d) {
  elf_private_data *td = elf_private(d);
  return td ? td->core_part : nullptr;
}

// Reads through the target's header accessors, which may use another byte order than the data
// accessors behind data32; the FreeBSD, NetBSD and OpenBSD handlers use these, the win32 and QNX
// ones use data32.
inline uint32_t hdr32(xol *d, const char *p) {
  return static_cast<uint32_t>(d->target->header_read_u32(p));
}
inline uint64_t hdr64(xol *d, const char *p) { return d->target->header_read_u64(p); }
inline uint32_t data32(xol *d, const char *p) {
  return static_cast<uint32_t>(d->target->read_u32(p));
}
// Little-endian whatever the target is, unlike hdr32 and data32. The generic prstatus and psinfo
// readers rely on it after matching an exact descriptor size.
inline uint32_t le32(const char *p) {
  return static_cast<uint32_t>(xol_internal::load_le(reinterpret_cast<const uint8_t *>(p), 4));
}
// The cast to a signed 16-bit type keeps the sign when the value widens to int: bytes ff ff give
// -1, not 65535.
inline int16_t le16s(const char *p) {
  return static_cast<int16_t>(xol_internal::load_le(reinterpret_cast<const uint8_t *>(p), 2));
}

// The note's name is exactly TEXT with its NUL.
inline bool name_is(const elf_host_note *note, const char *text) {
  // The count includes the NUL, so "GNU" needs namesz 4. Lengths are compared first, which keeps
  // memcmp inside the name. A prefix such as "NetBSD-CORE@5" can't match here; grok_core_note
  // handles those.
  size_t n = std::strlen(text) + 1;
  return note->namesz == n && std::memcmp(note->name, text, n) == 0;
}

// The copy comes from xol_alloc on the descriptor, so a section name built in a caller's stack
// buffer stays valid after the caller returns.
char *arena_string(xol *d, const char *text) {
  size_t n = std::strlen(text) + 1;
  char *s = static_cast<char *>(xol_alloc(d, n));
  if (s)
    std::memcpy(s, text, n);
  return s;
}

// A section of the core that views SIZE file bytes at FILEPOS; duplicates
// of NAME are allowed.
asection *make_view(xol *d, const char *name, uint64_t size, uint64_t filepos,
                    unsigned align_power) {
  // The name is copied before the section is made because callers pass local buffers. No contents
  // are read: the view is just a size and a file position, so it doesn't depend on the note
  // buffer.
  char *copy = arena_string(d, name);
  if (!copy)
    return nullptr;
  asection *sec = xol_make_section_anyway_with_flags(d, copy, SF_HAS_CONTENTS);
  if (!sec)
    return nullptr;
  sec->size = size;
  sec->contents_pos = static_cast<xol_file_ptr>(filepos);
  sec->align_power = align_power;
  return sec;
}

// The bare NAME as a second view of SEC, when no section of that name exists.
bool add_bare_name(xol *d, const char *name, const asection *sec) {
  // An existing section counts as success and is left as it is, so the first view added under a
  // bare name keeps it. With threads 10 and 11 in that order, ".reg" goes on showing the bytes of
  // ".reg/10".
  if (xol_get_section_by_name(d, name))
    return true;
  char *copy = arena_string(d, name);
  if (!copy)
    return false;
  asection *bare = xol_make_section_with_flags(d, copy, SF_HAS_CONTENTS);
  if (!bare)
    return false;
  bare->size = sec->size;
  bare->contents_pos = sec->contents_pos;
  bare->align_power = sec->align_power;
  return true;
}

// The power follows the word size: 1 + 64/32 = 3 gives 8-byte alignment, 1 + 32/32 = 2 gives
// 4-byte. The name carries no thread suffix, since the vector belongs to the process.
bool make_auxv(xol *d, uint64_t size, uint64_t filepos) {
  unsigned power = 1 + static_cast<unsigned>(xol_get_arch_size(d)) / 32;
  return make_view(d, ".auxv", size, filepos, power) != nullptr;
}

}  // namespace

extern "C" {

/* ------------------------------------------------------------------ */
/* Helpers the back ends share.                                        */

char *_xol_elfcore_strndup(xol *d, const char *start, size_t max) {
  // Fixed-width fields may be filled to the last byte with no NUL, so the search stops at max. A
  // 16-byte field holding "sh" gives length 2 and a 3-byte copy; a full one gives length 16 and a
  // 17-byte copy. The caller must make sure max bytes are readable.
  const void *nul = std::memchr(start, 0, max);
  size_t len = nul ? static_cast<size_t>(static_cast<const char *>(nul) - start) : max;
  char *s = static_cast<char *>(xol_alloc(d, len + 1));
  if (!s)
    return nullptr;
  std::memcpy(s, start, len);
  s[len] = '\0';
  return s;
}

bool _xol_elfcore_make_pseudosection(xol *d, const char *name, size_t size,
                                     xol_file_ptr filepos) {
  // The thread id comes from the shared core data, so a handler must store lwpid before it calls
  // this. The process id stands in while lwpid is 0, and the suffix is 0 when there is no core
  // data.
  elf_core_data *core = core_of(d);
  long thread = 0;
  if (core)
    thread = core->lwpid != 0 ? core->lwpid : core->pid;
  char buf[128];
  // For name ".reg" with lwpid 0 and pid 1200 this gives ".reg/1200".
  std::snprintf(buf, sizeof buf, "%s/%ld", name, thread);
  asection *sec = make_view(d, buf, size, static_cast<uint64_t>(filepos), 2);
  if (!sec)
    return false;
  // Makes the bare name refer to the first thread whose note is read, because add_bare_name never
  // replaces a section.
  return add_bare_name(d, name, sec);
}

/* ------------------------------------------------------------------ */
/* Object notes.                                                       */

bool elfobj_grok_gnu_note(xol *d, elf_host_note *note) {
  // Returning false makes elf_parse_notes give up on the whole area, so unknown types return true
  // and are passed over.
  switch (note->type) {
    case NT_GNU_BUILD_ID: {
      if (note->descsz == 0)
        return false;
      // The id bytes sit directly behind the record in one allocation. They must be copied, as
      // descdata points into a buffer that elf_read_notes frees.
      auto *rec = static_cast<xol_build_id_record *>(
          xol_alloc(d, sizeof(xol_build_id_record) + note->descsz));
      if (!rec)
        return false;
      rec->size = note->descsz;
      std::memcpy(rec->data, note->descdata, note->descsz);
      // A later build-id note replaces an earlier one.
      d->build_id = rec;
      return true;
    }
    case NT_GNU_PROPERTY_TYPE_0:
      return _xol_elf_parse_gnu_properties(d, note);
    default:
      return true;
  }
}

static bool add_sdt_note(xol *d, const elf_host_note *note) {
  auto *rec = static_cast<elf_sdt_note *>(xol_alloc(d, sizeof(elf_sdt_note) + note->descsz));
  if (!rec)
    return false;
  rec->size = note->descsz;
  if (note->descsz)
    std::memcpy(rec->data, note->descdata, note->descsz);
  // Records are pushed at the head, so the list runs in reverse of the order the notes were read.
  elf_private_data *td = elf_private(d);
  rec->next = td->sdt_notes;
  td->sdt_notes = rec;
  return true;
}

/* ------------------------------------------------------------------ */
/* Linux and generic core notes.                                       */

bool elfcore_grok_prstatus(xol *d, elf_host_note *note) {
  // Without core data there is nowhere to record the thread, so the note is skipped as a success.
  elf_core_data *core = core_of(d);
  if (!core)
    return true;
  const char *p = note->descdata;
  uint64_t id_at, reg_at, reg_size;
  // The descriptor size alone selects the layout, and thereby also bounds the reads: 112 + 216 =
  // 328 fits in 336, and 72 + 68 = 140 fits in 144. Other sizes are ignored without an error.
  if (note->descsz == 336) {
    id_at = 32, reg_at = 112, reg_size = 216;
  } else if (note->descsz == 144) {
    id_at = 24, reg_at = 72, reg_size = 68;
  } else {
    return true;
  }
  // Keeps the first nonzero signal, so the notes of further threads don't overwrite it. The pid
  // below follows the same rule, while lwpid changes with every note accepted here.
  if (core->signal == 0)
    core->signal = le16s(p + 12);
  uint32_t id = le32(p + id_at);
  if (core->pid == 0)
    core->pid = static_cast<int32_t>(id);
  // Must come before the section is made, which takes its suffix from lwpid. Later notes of this
  // thread, such as the floating-point set, pick up the same id.
  core->lwpid = static_cast<int32_t>(id);
  return _xol_elfcore_make_pseudosection(d, ".reg", reg_size,
                                         static_cast<xol_file_ptr>(note->descpos + reg_at));
}

// Removes one trailing blank of a non-empty command line.
static void trim_command(char *command) {
  if (!command)
    return;
  size_t n = std::strlen(command);
  if (n > 0 && command[n - 1] == ' ')
    command[n - 1] = '\0';
}

bool elfcore_grok_psinfo(xol *d, elf_host_note *note) {
  elf_core_data *core = core_of(d);
  if (!core)
    return true;
  const char *p = note->descdata;
  uint64_t pid_at, prog_at, cmd_at;
  // The size selects the offsets, and the 80-byte command field ends exactly at the descriptor's
  // end: 56 + 80 = 136 and 44 + 80 = 124. Any other size is ignored.
  if (note->descsz == 136) {
    pid_at = 24, prog_at = 40, cmd_at = 56;
  } else if (note->descsz == 124) {
    pid_at = 12, prog_at = 28, cmd_at = 44;
  } else {
    return true;
  }
  // Unlike prstatus, this overwrites the pid, so a thread id stored there earlier gives way to the
  // process id.
  core->pid = static_cast<int32_t>(le32(p + pid_at));
  core->program = _xol_elfcore_strndup(d, p + prog_at, 16);
  core->command = _xol_elfcore_strndup(d, p + cmd_at, 80);
  if (!core->program || !core->command)
    return false;
  trim_command(core->command);
  return true;
}

namespace {

// Pairs a note type with the bare section name for its register set. elfcore_grok_note scans the
// table in sequence and acts on the first equal type.
struct linux_register_note {
  uint32_t type;
  const char *name;
};

// Register-set notes of owner "LINUX", by type.
const linux_register_note linux_register_notes[] = {
    {0x100, ".reg-ppc-vmx"},
    {0x102, ".reg-ppc-vsx"},
    {0x103, ".reg-ppc-tar"},
    {0x104, ".reg-ppc-ppr"},
    {0x105, ".reg-ppc-dscr"},
    {0x106, ".reg-ppc-ebb"},
    {0x107, ".reg-ppc-pmu"},
    {0x108, ".reg-ppc-tm-cgpr"},
    {0x109, ".reg-ppc-tm-cfpr"},
    {0x10a, ".reg-ppc-tm-cvmx"},
    {0x10b, ".reg-ppc-tm-cvsx"},
    {0x10c, ".reg-ppc-tm-spr"},
    {0x10d, ".reg-ppc-tm-ctar"},
    {0x10e, ".reg-ppc-tm-cppr"},
    {0x10f, ".reg-ppc-tm-cdscr"},
    {NT_X86_XSTATE, ".reg-xstate"},
    {0x300, ".reg-s390-high-gprs"},
    {0x301, ".reg-s390-timer"},
    {0x302, ".reg-s390-todcmp"},
    {0x303, ".reg-s390-todpreg"},
    {0x304, ".reg-s390-ctrs"},
    {0x305, ".reg-s390-prefix"},
    {0x306, ".reg-s390-last-break"},
    {0x307, ".reg-s390-system-call"},
    {0x308, ".reg-s390-tdb"},
    {0x309, ".reg-s390-vxrs-low"},
    {0x30a, ".reg-s390-vxrs-high"},
    {0x30b, ".reg-s390-gs-cb"},
    {0x30c, ".reg-s390-gs-bc"},
    {0x400, ".reg-arm-vfp"},
    {0x401, ".reg-aarch-tls"},
    {0x402, ".reg-aarch-hw-break"},
    {0x403, ".reg-aarch-hw-watch"},
    {0x405, ".reg-aarch-sve"},
    {0x406, ".reg-aarch-pauth"},
    {0x600, ".reg-arc-v2"},
    {NT_PRXFPREG, ".reg-xfp"},
};

// Views the whole descriptor under the current thread's name. An empty descriptor still gives a
// section, of size 0.
bool pseudo(xol *d, const char *name, const elf_host_note *note) {
  return _xol_elfcore_make_pseudosection(d, name, note->descsz,
                                         static_cast<xol_file_ptr>(note->descpos));
}

// The first data word selects the kind of record. The caller has checked for at least 728
// descriptor bytes, so the fixed offsets read here are within the note.
bool grok_win32_status(xol *d, elf_host_note *note) {
  elf_core_data *core = core_of(d);
  const char *p = note->descdata;
  char buf[64];
  switch (data32(d, p)) {
    case 1:
      if (core) {
        core->pid = static_cast<int32_t>(data32(d, p + 8));
        core->signal = static_cast<int32_t>(data32(d, p + 12));
      }
      return true;
    case 2: {
      uint32_t tid = data32(d, p + 8);
      std::snprintf(buf, sizeof buf, ".reg/%ld", static_cast<long>(tid));
      // The view starts 12 bytes in and ends at 12 + 716 = 728, which is why the caller demands
      // that size.
      asection *sec = make_view(d, buf, 716, note->descpos + 12, 2);
      if (!sec)
        return false;
      return tid == 0 || add_bare_name(d, ".reg", sec);
    }
    case 3:
      std::snprintf(buf, sizeof buf, ".module/%08lx", static_cast<unsigned long>(data32(d, p + 4)));
      return make_view(d, buf, note->descsz, note->descpos, 2) != nullptr;
    default:
      return true;
  }
}

}  // namespace

// Takes the notes whose owner matched no named entry of core_note_owners, so the type numbers here
// belong to the generic and Linux set. Types it doesn't know are accepted and ignored.
bool elfcore_grok_note(xol *d, elf_host_note *note) {
  const elf_backend_table *be = elf_backend(d);
  switch (note->type) {
    case NT_PRSTATUS:
      // The back end's reader goes first. A false result from it isn't an error but sends the note
      // to the generic reader, which knows just two descriptor sizes.
      if (be->grok_prstatus && be->grok_prstatus(d, note))
        return true;
      return elfcore_grok_prstatus(d, note);
    case NT_FPREGSET:
      return pseudo(d, ".reg2", note);
    case NT_PRPSINFO:
    case NT_PSINFO:
      if (be->grok_psinfo && be->grok_psinfo(d, note))
        return true;
      return elfcore_grok_psinfo(d, note);
    case NT_AUXV:
      return make_auxv(d, note->descsz, note->descpos);
    case 18:  // NT_WIN32PSTATUS
      // Both conditions guard later reads: the 728 bytes cover the offsets in grok_win32_status,
      // and the name length makes the 5-byte compare stay inside the name.
      if (note->descsz >= 728 && note->namesz >= 5 && std::memcmp(note->name, "win32", 5) == 0)
        return grok_win32_status(d, note);
      return true;
    case 0x53494749:  // NT_SIGINFO
      return pseudo(d, ".note.linuxcore.siginfo", note);
    case 0x46494c45:  // NT_FILE
      return pseudo(d, ".note.linuxcore.file", note);
    default:
      break;
  }
  // A known type number counts only under the owner "LINUX". With another owner the note is
  // ignored successfully, as the same number may mean something else there.
  for (const linux_register_note &r : linux_register_notes)
    if (r.type == note->type)
      return name_is(note, "LINUX") ? pseudo(d, r.name, note) : true;
  return true;
}

/* ------------------------------------------------------------------ */
/* Other systems' core notes.                                          */

bool elfcore_grok_freebsd_note(xol *d, elf_host_note *note) {
  const elf_backend_table *be = elf_backend(d);
  elf_core_data *core = core_of(d);
  const char *p = note->descdata;
  // The file's class selects field offsets and widths below, because the structures hold members
  // that are 4 bytes in one class and 8 in the other.
  unsigned cls = elf_private(d)->file_header.ident[EI_CLASS];
  switch (note->type) {
    case NT_PRSTATUS: {
      // The back end may take the note over; false falls through to the common layout.
      if (be->freebsd_prstatus_reader && be->freebsd_prstatus_reader(d, note))
        return true;
      uint64_t regsize, fields;
      if (cls == ELFCLASS32) {
        if (note->descsz < 28)
          return false;
      } else if (cls == ELFCLASS64) {
        if (note->descsz < 48)
          return false;
      } else {
        return false;
      }
      // The first word is a layout version; any value but 1 fails the note, and with it the parse.
      if (hdr32(d, p) != 1)
        return false;
      // The register size is read from the note, as a 4-byte or an 8-byte value. The variable
      // fields then marks where the words after the size members begin, and the signal and thread
      // id lie 4 and 8 bytes beyond it.
      if (cls == ELFCLASS32) {
        regsize = hdr32(d, p + 8);
        fields = 16;
      } else {
        regsize = hdr64(d, p + 16);
        fields = 32;
      }
      if (core && core->signal == 0)
        core->signal = static_cast<int32_t>(hdr32(d, p + fields + 4));
      if (core)
        core->lwpid = static_cast<int32_t>(hdr32(d, p + fields + 8));
      // Gives 16 + 12 = 28 for 32-bit and 32 + 16 = 48 for 64-bit, the same as the minimum sizes
      // checked above. The 64-bit form has 4 more bytes ahead of the registers.
      uint64_t regs = fields + (cls == ELFCLASS32 ? 12 : 16);
      // regsize is compared with the room left instead of being added to regs, so a huge value
      // can't wrap around. With a 272-byte 64-bit descriptor, up to 272 - 48 = 224 register bytes
      // are accepted.
      if (regs > note->descsz || regsize > note->descsz - regs)
        return false;
      return _xol_elfcore_make_pseudosection(d, ".reg", regsize,
                                             static_cast<xol_file_ptr>(note->descpos + regs));
    }
    case NT_FPREGSET:
      return pseudo(d, ".reg2", note);
    case NT_PRPSINFO: {
      // These sizes cover both strings: the 32-bit fields end at 8 + 17 + 81 = 106 and the 64-bit
      // ones at 16 + 17 + 81 = 114.
      uint64_t need = cls == ELFCLASS32 ? 108 : 120;
      if ((cls != ELFCLASS32 && cls != ELFCLASS64) || note->descsz < need)
        return false;
      if (hdr32(d, p) != 1)
        return false;
      if (!core)
        return true;
      uint64_t prog = cls == ELFCLASS32 ? 8 : 16;
      core->program = _xol_elfcore_strndup(d, p + prog, 17);
      core->command = _xol_elfcore_strndup(d, p + prog + 17, 81);
      if (!core->program || !core->command)
        return false;
      // The pid is optional in the 32-bit form: a 108-byte descriptor passes the earlier check but
      // ends before it, and the pid already stored stays. The 64-bit minimum of 120 always
      // includes it.
      uint64_t pid_need = cls == ELFCLASS32 ? 112 : 120;
      if (note->descsz >= pid_need)
        core->pid = static_cast<int32_t>(hdr32(d, p + (cls == ELFCLASS32 ? 108 : 116)));
      return true;
    }
    case 7:
      // A name of 8 bytes is "FreeBSD" with its NUL. The owner table matches just the first 7, so
      // longer names reach this point and are ignored.
      return note->namesz == 8 ? pseudo(d, ".thrmisc", note) : true;
    case 8:
      return pseudo(d, ".note.freebsdcore.proc", note);
    case 9:
      return pseudo(d, ".note.freebsdcore.files", note);
    case 10:
      return pseudo(d, ".note.freebsdcore.vmmap", note);
    case 16:
      // The auxiliary vector follows a 4-byte structure size.
      if (note->descsz < 4)
        return false;
      // Skips the leading size word in both length and position: a 164-byte descriptor at 1000
      // becomes a 160-byte view at 1004.
      return make_auxv(d, note->descsz - 4, note->descpos + 4);
    case 17:
      return pseudo(d, ".note.freebsdcore.lwpinfo", note);
    case NT_X86_XSTATE:
      return note->namesz == 8 ? pseudo(d, ".reg-xstate", note) : true;
    case 0x400:
      return pseudo(d, ".reg-arm-vfp", note);
    default:
      return true;
  }
}

bool elfcore_grok_netbsd_note(xol *d, elf_host_note *note) {
  elf_core_data *core = core_of(d);
  const char *p = note->descdata;
  // "NetBSD-CORE@<lwpid>": the thread of the note, within the name.
  const char *at = static_cast<const char *>(std::memchr(note->name, '@', note->namesz));
  // Runs before the type switch so that the sections made below carry this thread's id. A name
  // without '@' leaves the previous lwpid in place.
  if (at && core) {
    long lwp = 0;
    // The name needn't end in a NUL, so the scan is bounded by namesz as well as by the first
    // non-digit. "@12" gives 1, then 1 * 10 + 2 = 12; no digits give 0, which makes section naming
    // fall back to the pid.
    for (const char *q = at + 1; q < note->name + note->namesz && *q >= '0' && *q <= '9'; q++)
      lwp = lwp * 10 + (*q - '0');
    core->lwpid = static_cast<int32_t>(lwp);
  }
  switch (note->type) {
    case 1:
      // The last field read is the command, at 124 + 31 = 155, so 156 bytes cover every read in
      // this case.
      if (note->descsz < 156)
        return false;
      if (core) {
        core->signal = static_cast<int32_t>(hdr32(d, p + 8));
        core->pid = static_cast<int32_t>(hdr32(d, p + 80));
        core->command = _xol_elfcore_strndup(d, p + 124, 31);
        if (!core->command)
          return false;
      }
      return pseudo(d, ".note.netbsdcore.procinfo", note);
    case 2:
      if (note->descsz < 4)
        return false;
      return make_auxv(d, note->descsz - 4, note->descpos + 4);
    case 24:
      return pseudo(d, ".note.netbsdcore.lwpstatus", note);
    default:
      break;
  }
  // Types from 32 up depend on the architecture and are resolved below; lower ones not handled
  // above are ignored.
  if (note->type < 32)
    return true;
  uint64_t reg, reg2;
  // The same number means different things by architecture: type 35 is the floating-point set
  // ".reg2" in the default case but the general set ".reg" for architecture 30. A new architecture
  // with its own numbering needs a case here.
  switch (xol_get_arch(d)) {
    case 5: case 31: case 81:
      reg = 32, reg2 = 34;
      break;
    case 30:
      reg = 35, reg2 = 37;
      break;
    default:
      reg = 33, reg2 = 35;
      break;
  }
  if (note->type == reg)
    return pseudo(d, ".reg", note);
  if (note->type == reg2)
    return pseudo(d, ".reg2", note);
  return true;
}

bool elfcore_grok_openbsd_note(xol *d, elf_host_note *note) {
  elf_core_data *core = core_of(d);
  const char *p = note->descdata;
  switch (note->type) {
    case 10:
      // Covers the command field, which ends at 72 + 31 = 103.
      if (note->descsz < 104)
        return false;
      if (core) {
        core->signal = static_cast<int32_t>(hdr32(d, p + 8));
        core->pid = static_cast<int32_t>(hdr32(d, p + 32));
        core->command = _xol_elfcore_strndup(d, p + 72, 31);
        if (!core->command)
          return false;
      }
      return true;
    case 11:
      return make_auxv(d, note->descsz, note->descpos);
    case 20:
      return pseudo(d, ".reg", note);
    case 21:
      return pseudo(d, ".reg2", note);
    case 22:
      return pseudo(d, ".reg-xfp", note);
    case 23: {
      // Same word-size rule as make_auxv: power 3 for 64-bit, 2 for 32-bit.
      unsigned power = 1 + static_cast<unsigned>(xol_get_arch_size(d)) / 32;
      return make_view(d, ".wcookie", note->descsz, note->descpos, power) != nullptr;
    }
    default:
      return true;
  }
}

// The thread of the QNX status note read last; its register notes follow it.
static long qnx_current_thread = 0;

// Takes the thread id as an argument instead of from lwpid, because a QNX core holds register
// notes of threads other than the current one.
bool elfcore_grok_nto_regs(xol *d, elf_host_note *note, long tid, const char *base) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s/%ld", base, tid);
  asection *sec = make_view(d, buf, note->descsz, note->descpos, 2);
  if (!sec)
    return false;
  elf_core_data *core = core_of(d);
  // The bare name goes to the thread recorded as lwpid, not to the first one read. This works
  // because the status note, which may set lwpid, is handled before that thread's register notes.
  if (core && tid == core->lwpid)
    return add_bare_name(d, base, sec);
  return true;
}

bool elfcore_grok_nto_note(xol *d, elf_host_note *note) {
  elf_core_data *core = core_of(d);
  const char *p = note->descdata;
  switch (note->type) {
    case 7:
      return pseudo(d, ".qnx_core_info", note);
    case 8: {
      // Sixteen bytes reach exactly to the end of the 2-byte signal value at offset 14.
      if (note->descsz < 16)
        return false;
      if (core)
        core->pid = static_cast<int32_t>(data32(d, p));
      // Kept outside the core data because lwpid follows just selected threads, while register
      // notes need the id of the status note read last. The value persists across calls and
      // descriptors, so a register note depends on a status note coming first.
      qnx_current_thread = static_cast<long>(data32(d, p + 4));
      uint32_t flags = data32(d, p + 8);
      int sig = static_cast<int16_t>(d->target->read_s16(p + 14));
      // A thread with a positive signal becomes the core's thread, and so does one with flag bit
      // 0x80 below. When several qualify, the last one read wins.
      if (core && sig > 0) {
        core->signal = sig;
        core->lwpid = static_cast<int32_t>(qnx_current_thread);
      }
      if (core && (flags & 0x80))
        core->lwpid = static_cast<int32_t>(qnx_current_thread);
      char buf[64];
      std::snprintf(buf, sizeof buf, ".qnx_core_status/%ld", qnx_current_thread);
      asection *sec = make_view(d, buf, note->descsz, note->descpos, 2);
      if (!sec)
        return false;
      return add_bare_name(d, ".qnx_core_status", sec);
    }
    case 9:
      return elfcore_grok_nto_regs(d, note, qnx_current_thread, ".reg");
    case 10:
      return elfcore_grok_nto_regs(d, note, qnx_current_thread, ".reg2");
    default:
      return true;
  }
}

bool elfcore_grok_spu_note(xol *d, elf_host_note *note) {
  // An empty name would make namesz - 1 below wrap around.
  if (note->namesz == 0)
    return true;
  char *name = static_cast<char *>(xol_alloc(d, note->namesz));
  if (!name)
    return false;
  // The note's name itself becomes the section name, so it has to be copied out of the temporary
  // buffer. Writing the NUL over the last byte changes nothing for a terminated name and costs an
  // unterminated one its final character.
  std::memcpy(name, note->name, note->namesz);
  name[note->namesz - 1] = '\0';
  asection *sec = xol_make_section_anyway_with_flags(d, name, SF_HAS_CONTENTS);
  if (!sec)
    return false;
  sec->size = note->descsz;
  sec->contents_pos = static_cast<xol_file_ptr>(note->descpos);
  sec->align_power = 1;
  return true;
}

/* ------------------------------------------------------------------ */
/* Note areas.                                                         */

namespace {

// Ties an owner-name prefix to its handler. The length excludes the NUL, so longer names that
// start with the prefix match too.
struct core_note_owner {
  const char *name;
  size_t length;
  bool (*handler)(xol *d, elf_host_note *note);
};

// The empty entry must stay first: the search runs from the end, and a zero-length prefix matches
// any name, so anywhere later it would hide the entries before it.
const core_note_owner core_note_owners[] = {
    {"", 0, elfcore_grok_note},
    {"FreeBSD", 7, elfcore_grok_freebsd_note},
    {"NetBSD-CORE", 11, elfcore_grok_netbsd_note},
    {"OpenBSD", 7, elfcore_grok_openbsd_note},
    {"QNX", 3, elfcore_grok_nto_note},
    {"SPU/", 4, elfcore_grok_spu_note},
    {"GNU", 3, elfobj_grok_gnu_note},
};

bool grok_core_note(xol *d, elf_host_note *note) {
  // Counts down, so named owners are tried before the catch-all. "CORE" and "LINUX" match none of
  // them and end at elfcore_grok_note, while "NetBSD-CORE@7" matches on its first 11 bytes.
  for (size_t i = sizeof core_note_owners / sizeof core_note_owners[0]; i-- > 0;) {
    const core_note_owner &o = core_note_owners[i];
    if (note->namesz >= o.length && std::memcmp(note->name, o.name, o.length) == 0)
      return o.handler(d, note);
  }
  return true;
}

}  // namespace

bool elf_parse_notes(xol *d, char *buf, xol_size_type size, xol_file_ptr offset,
                     xol_size_type align) {
  // Alignments 0 to 4 are all treated as 4 and 8 is kept; others are refused. This leaves a power
  // of two, which the mask in round_up needs.
  if (align > 4 && align != 8)
    return false;
  if (size == 0)
    return true;
  if (size < 12)
    return false;
  if (align < 4)
    align = 4;
  ByteCursor cur(buf, size, d->target->header_order == XOL_ENDIAN_BIG);
  uint64_t start = 0;
  for (;;) {
    cur.seek(start);
    elf_host_note note;
    note.namesz = cur.u32();
    note.descsz = cur.u32();
    note.type = cur.u32();
    if (!cur.ok())
      return false;
    // Can't wrap: the entry check and the one at the end of the loop leave at least 12 bytes from
    // start.
    uint64_t rest = size - start - 12;
    if (note.namesz > rest)
      return false;
    note.name = buf + start + 12;
    // The header and name are padded together. With align 4 and the 5-byte name "CORE" plus NUL,
    // 12 + 5 = 17 rounds up to 20, so the descriptor starts 20 bytes after the note.
    uint64_t desc_off = start + round_up(12 + note.namesz, align);
    // An empty descriptor may have its padded start at or past the end of the area, as when the
    // last name isn't padded. For others, testing desc_off first keeps the subtraction from
    // wrapping.
    if (note.descsz != 0 && (desc_off >= size || note.descsz > size - desc_off))
      return false;
    // Clamped so that the pointer of an empty last descriptor never goes beyond the end of the
    // area.
    note.descdata = buf + (desc_off < size ? desc_off : size);
    // The position in the file, not in the buffer; sections made from the note use it and remain
    // usable once the buffer is gone.
    note.descpos = static_cast<uint64_t>(offset) + desc_off;

    switch (d->format) {
      case xol_object:
        if (name_is(&note, "GNU")) {
          if (!elfobj_grok_gnu_note(d, &note))
            return false;
        } else if (note.type == 3 && name_is(&note, "stapsdt")) {
          // Object files match the full owner name, unlike the prefix match for cores, and notes
          // of other owners are passed over.
          if (!add_sdt_note(d, &note))
            return false;
        }
        break;
      case xol_core:
        if (!grok_core_note(d, &note))
          return false;
        break;
      default:
        // Other formats stop successfully after the first well-formed note.
        return true;
    }

    // The padded descriptor size leads to the next header: a 336-byte descriptor at 20 puts it at
    // 356. Missing padding after the last note is fine, since reaching or passing the end finishes
    // the walk. A remainder of 1 to 11 bytes is an error.
    uint64_t next = desc_off + round_up(note.descsz, align);
    if (next >= size)
      return true;
    if (size - next < 12)
      return false;
    start = next;
  }
}

bool elf_read_notes(xol *d, xol_file_ptr offset, xol_size_type size, xol_size_type align) {
  // The all-ones size is treated like an empty area, which also keeps size + 1 below from wrapping
  // to 0.
  if (size == 0 || size == ~xol_size_type(0))
    return true;
  if (offset < 0 || xol_seek(d, offset, SEEK_SET) != 0)
    return false;
  xol_size_type filesize = xol_get_file_size(d);
  // Refuses an area larger than the file before allocating memory for it. A reported file size of
  // 0 skips the test and leaves a short area to the read check.
  if (filesize != 0 && filesize < size) {
    xol_set_error(xol_error_file_truncated);
    return false;
  }
  char *buf = static_cast<char *>(xol_malloc(size + 1));
  if (!buf)
    return false;
  int64_t got = xol_bread(buf, size, d);
  if (got < 0 || static_cast<xol_size_type>(got) != size) {
    // A short read sets the truncation error here; a negative result keeps whatever error the read
    // reported.
    if (got >= 0)
      xol_set_error(xol_error_file_truncated);
    free(buf);
    return false;
  }
  // The extra byte puts a NUL after the last note, so an empty descriptor clamped to the end of
  // the area still points at a readable byte.
  buf[size] = '\0';
  bool ok = elf_parse_notes(d, buf, size, offset, align);
  free(buf);
  return ok;
}

/* ------------------------------------------------------------------ */
/* Core descriptors and their queries.                                 */

bool xol_elf_mkcorefile(xol *d) {
  // Has to run first, as the ELF data that holds core_part is used right after it. Zeroed core
  // data matters too: the note readers take signal, pid and lwpid of 0 as not yet set.
  if (!d->target->start_object(d))
    return false;
  elf_private_data *td = elf_private(d);
  td->core_part = static_cast<elf_core_data *>(xol_zalloc(d, sizeof(elf_core_data)));
  return td->core_part != nullptr;
}

// The string belongs to the descriptor's storage, so callers must not free it. Null means no core
// data or no command note read.
static char *core_command(xol *d) {
  elf_core_data *core = core_of(d);
  return core ? core->command : nullptr;
}

static int core_signal(xol *d) {
  elf_core_data *core = core_of(d);
  return core ? core->signal : 0;
}

static int core_pid(xol *d) {
  elf_core_data *core = core_of(d);
  return core ? core->pid : 0;
}

static bool core_matches(xol *core, xol *exec) {
  // Descriptors of different targets never match, and this is the one negative answer that also
  // sets an error.
  if (core->target != exec->target) {
    xol_set_error(xol_error_system_call);
    return false;
  }
  // Equal build ids settle the match at once. Differing or absent ids don't reject; the decision
  // passes to the program name.
  const xol_build_id_record *a = core->build_id, *b = exec->build_id;
  if (a && b && a->size == b->size && std::memcmp(a->data, b->data, a->size) == 0)
    return true;
  elf_core_data *cd = core_of(core);
  const char *program = cd ? cd->program : nullptr;
  // With no recorded program name there is nothing to compare, so the answer is a match.
  if (!program)
    return true;
  // Just the last path component is compared: "/usr/bin/sh" becomes "sh". A missing file name
  // becomes an empty string, so strrchr and strcmp never get null.
  const char *name = exec->file_name ? exec->file_name : "";
  const char *slash = std::strrchr(name, '/');
  if (slash)
    name = slash + 1;
  return std::strcmp(name, program) == 0;
}

// The queries are the same for both classes.
#define XOL_ELF_CORE_QUERIES(N)                                                          \
  char *xol_elf##N##_core_file_failing_command(xol *d) { return core_command(d); }      \
  int xol_elf##N##_core_file_failing_signal(xol *d) { return core_signal(d); }          \
  int xol_elf##N##_core_file_pid(xol *d) { return core_pid(d); }                        \
  bool xol_elf##N##_core_file_matches_executable_p(xol *core, xol *exec) {              \
    return core_matches(core, exec);                                                    \
  }
// Defines the four queries under the names of each ELF class; both sets forward to the same static
// helpers, so a change there affects both.
XOL_ELF_CORE_QUERIES(64)
XOL_ELF_CORE_QUERIES(32)
#undef XOL_ELF_CORE_QUERIES

}  // extern "C"
