// Core-note writers: notes laid out in a buffer, written as the PT_NOTE of
// a core through the library, and read back by llvm-readobj and by the
// library itself.
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/procfs.h>

#include <gtest/gtest.h>

#include "common/testutil.h"
#include "common/xol_util.h"
#include "elf/core_file_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A descriptor open for writing as TARGET, with its machine set.
struct Output {
  xt::TempDir dir;
  std::string path;
  // Null when opening failed, and again once finish() has closed the descriptor, so each test
  // checks it before writing notes.
  xol *d = nullptr;
  explicit Output(const char *target) {
    path = dir.file("core");
    d = xol_openw(path.c_str(), target);
    if (d && xol_set_format(d, xol_core))
      xol_default_set_arch_mach(d, static_cast<int>(elf_backend(d)->target_arch), 0);
  }
  // Closes a descriptor that finish() never reached, as when an assertion ends the test early. The
  // body runs before the members are destroyed, so the file is closed while dir still exists.
  ~Output() {
    if (d)
      xol_close(d);
  }
  // Writes the notes as the core's only segment and closes the file.
  bool finish(char *notes, int size) {
    asection *sec = xol_make_section_with_flags(d, "note0", SF_HAS_CONTENTS);
    // The steps run in order and stop at the first failure. The section gets its size before its
    // contents are written, and the notes stay owned by the caller, who frees them afterwards.
    bool ok = sec && xol_set_section_size(sec, static_cast<xol_size_type>(size)) &&
              xol_record_phdr(d, PT_NOTE, false, 0, false, 0, false, false, 1, &sec) &&
              xol_set_section_contents(d, sec, notes, 0, static_cast<xol_size_type>(size));
    // The close stands first in the expression so that it happens even when an earlier step
    // failed. With the operands swapped, a failure would skip it, and clearing d below would lose
    // the descriptor.
    ok = xol_close(d) && ok;
    d = nullptr;
    return ok;
  }
};

// Gives n bytes counting up from seed and wrapping at 256: pattern(216, 101) reaches 255 at index
// 154 and goes on with 0. Different seeds keep the blocks of one core distinguishable, so swapped
// or shifted contents show up in a comparison.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

struct WriteClass {
  const char *label;
  const char *target;
  // Sizes and offsets in bytes within the note descriptors. The registers do not end the status
  // record: for x86_64 they stop at 112 + 216 = 328 of 336, for i386 at 72 + 68 = 140 of 144.
  unsigned prstatus_size, pid_at, reg_at, reg_size, psinfo_size;
};

const WriteClass kWriteClasses[] = {
    {"x86_64", "elf64-x86-64", 336, 32, 112, 216, 136},
    {"i386", "elf32-i386", 144, 24, 72, 68, 124},
};

class CoreWrite : public ::testing::TestWithParam<WriteClass> {};

// Builds one core with eight notes for two threads, then checks it twice: note by note through the
// tool, and section by section through the library. The order of the write calls is the order the
// tool's list is compared in.
TEST_P(CoreWrite, NotesReadBackByTheToolAndTheLibrary) {
  const WriteClass &c = GetParam();
  Output out(c.target);
  ASSERT_NE(out.d, nullptr);
  // The class is derived from the record size, so a further 64-bit row in the table has to keep
  // 136 here or this test would write it the 32-bit record.
  bool is64 = c.psinfo_size == 136;

  linux_prpsinfo_record info{};
  info.state = 0;
  info.state_letter = 'R';
  info.pid = 4321;
  info.ppid = 1;
  info.uid = 1000;
  info.gid = 100;
  std::strcpy(info.file_name, "writer");
  // The trailing space is deliberate: the library is expected to report the command below without
  // it.
  std::strcpy(info.arguments, "writer --dump ");
  Bytes regs1 = pattern(c.reg_size, 1), regs2 = pattern(c.reg_size, 101);
  Bytes fpregs = pattern(512, 7), xstate = pattern(832, 9), siginfo = pattern(128, 3);
  Bytes auxv = pattern(is64 ? 64 : 32, 5);
  // NT_FILE: one mapping of "/bin/x", in words of the class.
  Bytes files;
  // The words are the mapping count, the page size, and the start, end and file offset of the
  // mapping. Each is stored low byte first, followed by the name and its NUL: 5 * 8 + 7 = 47 bytes
  // for the 64-bit class, 5 * 4 + 7 = 27 for the other. Neither is a multiple of four, so the size
  // read back also shows that padding is not counted.
  unsigned w = is64 ? 8 : 4;
  for (uint64_t v : {uint64_t(1), uint64_t(4096), uint64_t(0x400000), uint64_t(0x401000),
                     uint64_t(0)})
    for (unsigned i = 0; i < w; i++)
      files.push_back(static_cast<uint8_t>(v >> (8 * i)));
  for (char ch : std::string("/bin/x"))
    files.push_back(static_cast<uint8_t>(ch));
  files.push_back(0);

  // Each writer takes the buffer and size left by the one before and returns the buffer to use
  // next, so the result has to be assigned every time.
  char *buf = nullptr;
  int size = 0;
  buf = is64 ? elfcore_write_linux_prpsinfo64(out.d, buf, &size, &info)
             : elfcore_write_linux_prpsinfo32(out.d, buf, &size, &info);
  buf = elfcore_write_prstatus(out.d, buf, &size, 4321, 11, regs1.data());
  // The floating-point note follows the status of thread 4321 and precedes that of 4322. This
  // position is what ties it to the first thread, and it is looked up below as .reg2/4321.
  buf = elfcore_write_prfpreg(out.d, buf, &size, fpregs.data(), 512);
  buf = elfcore_write_register_note(out.d, buf, &size, ".reg-xstate", xstate.data(), 832);
  // These three notes go through the general writer with an explicit owner and type. The tool is
  // expected to name the types NT_SIGINFO, NT_AUXV and NT_FILE.
  buf = elfcore_write_note(out.d, buf, &size, "CORE", 0x53494749, siginfo.data(), 128);
  buf = elfcore_write_note(out.d, buf, &size, "CORE", 6, auxv.data(), int(auxv.size()));
  buf = elfcore_write_note(out.d, buf, &size, "CORE", 0x46494c45, files.data(),
                           int(files.size()));
  buf = elfcore_write_prstatus(out.d, buf, &size, 4322, 11, regs2.data());
  ASSERT_NE(buf, nullptr);
  ASSERT_TRUE(out.finish(buf, size)) << xol_errmsg(xol_get_error());
  free(buf);

  // The tool's view.
  std::vector<coret::Note> notes = coret::readobj_notes(out.path);
  struct Want {
    const char *owner, *type;
    uint64_t size;
  } wants[] = {
      {"CORE", "NT_PRPSINFO", c.psinfo_size}, {"CORE", "NT_PRSTATUS", c.prstatus_size},
      {"CORE", "NT_FPREGSET", 512},           {"LINUX", "NT_X86_XSTATE", 832},
      {"CORE", "NT_SIGINFO", 128},            {"CORE", "NT_AUXV", auxv.size()},
      {"CORE", "NT_FILE", files.size()},                {"CORE", "NT_PRSTATUS", c.prstatus_size},
  };
  // A wrong count must end the test here, since the loop indexes wants by the number of notes
  // found and the checks after it read notes 1 to 3.
  ASSERT_EQ(notes.size(), std::size(wants));
  for (size_t i = 0; i < notes.size(); i++) {
    SCOPED_TRACE(wants[i].type);
    EXPECT_EQ(notes[i].owner, wants[i].owner);
    EXPECT_EQ(notes[i].type, wants[i].type);
    EXPECT_EQ(notes[i].size, wants[i].size);
  }
  const Bytes &st = notes[1].desc;
  ASSERT_EQ(st.size(), c.prstatus_size);
  // The signal is a 16-bit little-endian field at offset 12 in both classes.
  EXPECT_EQ(st[12] | (st[13] << 8), 11);
  EXPECT_EQ(coret::le32(st, c.pid_at), 4321u);
  EXPECT_EQ(coret::slice(st, c.reg_at, c.reg_size), regs1);
  EXPECT_EQ(notes[2].desc, fpregs);
  EXPECT_EQ(notes[3].desc, xstate);

  // The library's view.
  xt::File core(out.path, nullptr, xol_core);
  ASSERT_TRUE(core) << xol_errmsg(core.error());
  EXPECT_STREQ(core->target->target_name, c.target);
  EXPECT_EQ(xol_core_file_pid(core.get()), 4321);
  EXPECT_EQ(xol_core_file_failing_signal(core.get()), 11);
  EXPECT_STREQ(xol_core_file_failing_command(core.get()), "writer --dump");
  // The plain .reg section is expected to hold the registers of the first thread, while the names
  // with a number select one thread each.
  struct Sec {
    const char *name;
    Bytes bytes;
  } secs[] = {
      {".reg/4321", regs1},        {".reg/4322", regs2},     {".reg", regs1},
      {".reg2/4321", fpregs},      {".reg-xstate", xstate},  {".auxv", auxv},
      {".note.linuxcore.siginfo", siginfo}, {".note.linuxcore.file", files},
  };
  for (const Sec &s : secs) {
    SCOPED_TRACE(s.name);
    asection *x = xol_get_section_by_name(core.get(), s.name);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(coret::contents(core.get(), x), s.bytes);
  }
}

// The generic process-information writer, with program and arguments only.
TEST_P(CoreWrite, GenericProcessInformation) {
  const WriteClass &c = GetParam();
  Output out(c.target);
  ASSERT_NE(out.d, nullptr);
  char *buf = nullptr;
  int size = 0;
  buf = elfcore_write_prpsinfo(out.d, buf, &size, "prog", "prog a b");
  ASSERT_NE(buf, nullptr);
  // A 12-byte header, the owner "CORE" with its NUL padded from 5 to 8, and the record: 156 bytes
  // for x86_64 and 144 for i386.
  EXPECT_EQ(size, int(12 + 8 + c.psinfo_size));
  ASSERT_TRUE(out.finish(buf, size));
  free(buf);
  xt::File core(out.path, nullptr, xol_core);
  ASSERT_TRUE(core) << xol_errmsg(core.error());
  EXPECT_STREQ(xol_core_file_failing_command(core.get()), "prog a b");
}

// The label names each instance because test names may hold only letters, digits and underscores,
// which rules out the hyphens of the target names.
INSTANTIATE_TEST_SUITE_P(Classes, CoreWrite, ::testing::ValuesIn(kWriteClasses),
                         [](const auto &info) { return std::string(info.param.label); });

/* ------------------------------------------------------------------ */
/* The note layout.                                                    */

TEST(CoreNoteWriter, LayoutPaddingAndFailures) {
  Output out("elf64-x86-64");
  ASSERT_NE(out.d, nullptr);
  // "CORE" (5 with its NUL) and 7 data bytes: 12 + 8 + 8.
  int size = 0;
  char *buf = elfcore_write_note(out.d, nullptr, &size, "CORE", 9, "abcdefg", 7);
  ASSERT_NE(buf, nullptr);
  ASSERT_EQ(size, 28);
  Bytes got(buf, buf + size);
  // The header stores the unpadded lengths 5 and 7, while name and data are each filled with zeros
  // to a multiple of four. The length passed leaves out the literal's NUL, so the last zero is
  // padding.
  Bytes want = {5, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 'C', 'O', 'R', 'E', 0, 0, 0, 0,
                'a', 'b', 'c', 'd', 'e', 'f', 'g', 0};
  EXPECT_EQ(got, want);

  // Without an owner: namesz 0 and no name bytes.
  buf = elfcore_write_note(out.d, buf, &size, nullptr, 10, "xy", 2);
  ASSERT_EQ(size, 28 + 16);
  EXPECT_EQ(Bytes(buf + 28, buf + 44), (Bytes{0, 0, 0, 0, 2, 0, 0, 0, 10, 0, 0, 0, 'x', 'y', 0, 0}));

  // An unknown register-set name, ".reg" among them, leaves all as it was.
  for (const char *name : {".reg", ".reg-nothing", ""}) {
    SCOPED_TRACE(name);
    // The null result is compared and not assigned to buf, because the old buffer is still valid
    // and is used and freed later.
    EXPECT_EQ(elfcore_write_register_note(out.d, buf, &size, name, "z", 1), nullptr);
    EXPECT_EQ(size, 44);
  }
  // A note that would take the size past an int is refused, the buffer kept.
  int huge = INT_MAX - 16;
  // The note needs 12 + 8 + 40 = 60 bytes and only 16 remain below INT_MAX. The refusal has to
  // come before any copying, as neither the data nor the buffer is as long as the sizes passed
  // here claim.
  EXPECT_EQ(elfcore_write_note(out.d, buf, &huge, "CORE", 1, "abc", 40), nullptr);
  EXPECT_EQ(huge, INT_MAX - 16);
  EXPECT_EQ(elfcore_write_note(out.d, buf, &size, "CORE", 1, "abc", -1), nullptr);
  EXPECT_EQ(size, 44);
  free(buf);
}

TEST(CoreNoteWriter, RegisterNotesMapBackToTheirSections) {
  struct Case {
    const char *section;
    const char *owner;
    uint32_t type;
  } cases[] = {
      {".reg2", "CORE", 2},           {".reg-xfp", "LINUX", 0x46e62b7f},
      {".reg-xstate", "LINUX", 0x202}, {".reg-ppc-vmx", "LINUX", 0x100},
      {".reg-ppc-tm-cdscr", "LINUX", 0x10f}, {".reg-s390-high-gprs", "LINUX", 0x300},
      {".reg-s390-gs-bc", "LINUX", 0x30c}, {".reg-arm-vfp", "LINUX", 0x400},
      {".reg-aarch-pauth", "LINUX", 0x406}, {".reg-arc-v2", "LINUX", 0x600},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.section);
    Output out("elf64-x86-64");
    ASSERT_NE(out.d, nullptr);
    int size = 0;
    // The section name alone selects owner and type, even for register sets of other architectures
    // on an x86-64 descriptor. The four data bytes are arbitrary.
    char *buf = elfcore_write_register_note(out.d, nullptr, &size, c.section, "0123", 4);
    ASSERT_NE(buf, nullptr);
    uint32_t namesz, type;
    std::memcpy(&namesz, buf, 4);
    std::memcpy(&type, buf + 8, 4);
    // The stored name length includes the NUL, giving 5 for "CORE" and 6 for "LINUX".
    EXPECT_EQ(namesz, std::strlen(c.owner) + 1);
    EXPECT_STREQ(buf + 12, c.owner);
    EXPECT_EQ(type, c.type);
    ASSERT_TRUE(out.finish(buf, size));
    free(buf);
    xt::File core(out.path, nullptr, xol_core);
    ASSERT_TRUE(core) << xol_errmsg(core.error());
    EXPECT_NE(xol_get_section_by_name(core.get(), c.section), nullptr);
  }
}

TEST(CoreNoteWriter, FreeBsdTargetsOwnTheExtendedState) {
  // The FreeBSD flavour is outside the target list: no name reaches it.
  Output out("elf64-x86-64");
  ASSERT_NE(out.d, nullptr);
  out.d->target = &x86_64_elf64_fbsd_vec;
  int size = 0;
  // The owner follows the target the descriptor has at the time of the call: the same kind of note
  // is owned by "LINUX" under the ordinary x86-64 target.
  char *buf = elfcore_write_xstatereg(out.d, nullptr, &size, "abcd", 4);
  ASSERT_NE(buf, nullptr);
  EXPECT_STREQ(buf + 12, "FreeBSD");
  free(buf);
}

// The 64-bit record against the C library's own x86-64 layout, and the
// 32-bit record with 16-bit ids (i386) and without (x32).
TEST(CoreNoteWriter, ProcessInformationRecordsMatchTheSystemLayout) {
  // The identifiers all differ, so a record with two of them exchanged cannot pass.
  linux_prpsinfo_record info{};
  info.state = 1;
  info.state_letter = 'S';
  info.zombie = 0;
  info.nice = 5;
  info.flags = 0x404040;
  info.uid = 1001;
  info.gid = 1002;
  info.pid = 77;
  info.ppid = 76;
  info.pgrp = 75;
  info.session = 74;
  std::memset(info.file_name, 'f', 16);
  std::strcpy(info.arguments, "args");

  Output out("elf64-x86-64");
  int size = 0;
  char *buf = elfcore_write_linux_prpsinfo64(out.d, nullptr, &size, &info);
  ASSERT_NE(buf, nullptr);
  ASSERT_EQ(size, 12 + 8 + int(sizeof(struct elf_prpsinfo)));
  struct elf_prpsinfo sys;
  // The record starts after the 12-byte header and the padded 8-byte owner. It is copied out
  // because the buffer offset need not suit the structure's alignment.
  std::memcpy(&sys, buf + 20, sizeof sys);
  EXPECT_EQ(sys.pr_state, 1);
  EXPECT_EQ(sys.pr_sname, 'S');
  EXPECT_EQ(sys.pr_nice, 5);
  EXPECT_EQ(sys.pr_flag, 0x404040u);
  EXPECT_EQ(sys.pr_uid, 1001u);
  EXPECT_EQ(sys.pr_gid, 1002u);
  EXPECT_EQ(sys.pr_pid, 77);
  EXPECT_EQ(sys.pr_ppid, 76);
  EXPECT_EQ(sys.pr_pgrp, 75);
  EXPECT_EQ(sys.pr_sid, 74);
  EXPECT_EQ(std::string(sys.pr_fname, 16), std::string(16, 'f'));  // no terminator
  EXPECT_STREQ(sys.pr_psargs, "args");
  free(buf);

  struct Case {
    const char *target;
    int size;
    // The two ids start at offset 8. As 16-bit values they put the pid at 12, as 32-bit values at
    // 16. Four 32-bit process numbers follow, which places the name 16 bytes further on, at 28 or
    // 32.
    unsigned pid_at, fname_at;
  } cases[] = {{"elf32-i386", 124, 12, 28}, {"elf32-x86-64", 128, 16, 32}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    Output o(c.target);
    ASSERT_NE(o.d, nullptr);
    size = 0;
    buf = elfcore_write_linux_prpsinfo32(o.d, nullptr, &size, &info);
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(size, 20 + c.size);
    Bytes desc(buf + 20, buf + size);
    EXPECT_EQ(coret::le32(desc, 4), 0x404040u);
    EXPECT_EQ(coret::le32(desc, c.pid_at), 77u);
    // The session is the fourth of the process numbers, 12 bytes after the pid.
    EXPECT_EQ(coret::le32(desc, c.pid_at + 12), 74u);
    EXPECT_EQ(std::string(desc.begin() + c.fname_at, desc.begin() + c.fname_at + 16),
              std::string(16, 'f'));
    EXPECT_STREQ(reinterpret_cast<const char *>(desc.data() + c.fname_at + 16), "args");
    free(buf);
  }
}

}  // namespace

namespace {

// The x86-64 hook writes the x32 layouts for ELF32 x86-64 descriptors, and
// reads them back.
TEST(CoreWriteX32, HookLayoutsRoundTrip) {
  Output out("elf32-x86-64");
  ASSERT_NE(out.d, nullptr);
  Bytes regs = pattern(216, 40);
  char *buf = nullptr;
  int size = 0;
  buf = elfcore_write_prpsinfo(out.d, buf, &size, "x32prog", "x32prog -v");
  buf = elfcore_write_prstatus(out.d, buf, &size, 999, 6, regs.data());
  ASSERT_NE(buf, nullptr);
  // The generic writer gives x32 a 124-byte process record, unlike the 128 bytes of the
  // Linux-specific 32-bit writer above. The total is 144 + 316 = 460.
  EXPECT_EQ(size, (12 + 8 + 124) + (12 + 8 + 296));
  ASSERT_TRUE(out.finish(buf, size));
  free(buf);
  std::vector<coret::Note> notes = coret::readobj_notes(out.path);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].size, 296u);
  EXPECT_EQ(coret::le32(notes[1].desc, 24), 999u);
  // The x32 status record has the pid and register offsets of i386, 24 and 72, but the 216-byte
  // register block of x86-64. The block ends at 288 of 296.
  EXPECT_EQ(coret::slice(notes[1].desc, 72, 216), regs);
  xt::File core(out.path, nullptr, xol_core);
  ASSERT_TRUE(core) << xol_errmsg(core.error());
  // No target is named when the core is opened, so this shows that x32 is recognised from the file
  // and not taken for i386, the other 32-bit class.
  EXPECT_STREQ(core->target->target_name, "elf32-x86-64");
  EXPECT_EQ(xol_core_file_failing_signal(core.get()), 6);
  EXPECT_STREQ(xol_core_file_failing_command(core.get()), "x32prog -v");
  asection *reg = xol_get_section_by_name(core.get(), ".reg/999");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(coret::contents(core.get(), reg), regs);
}

}  // namespace
