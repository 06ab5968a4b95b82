// Note areas and core notes of hand-built core files: the parser's bounds,
// the Linux and other systems' notes, the x86 hooks and the recogniser.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testutil.h"
#include "common/xol_util.h"
#include "elf/core_build_util.h"
#include "elf/core_file_util.h"

namespace {

using coret::Bytes;
using coret::CoreLayout;
using coret::NoteSpec;

// A descriptor of SIZE bytes with little-endian words VALUES at offsets.
Bytes desc_with(size_t size, std::initializer_list<std::pair<size_t, uint64_t>> words32,
                std::initializer_list<std::pair<size_t, std::string>> texts = {}) {
  // The zero fill does work of its own: texts are copied without a NUL, so the zeros after each
  // one end it, and a field that no caller sets reads as 0.
  Bytes b(size, 0);
  // Each value is stored in 4 bytes whatever its type here, so a 64-bit field gets only its low
  // half and keeps a zero upper half in little-endian order. Offsets are not checked against SIZE;
  // the caller must keep words and texts inside it.
  for (auto [at, v] : words32)
    coret::put(b, at, v, 4);
  for (auto [at, t] : texts)
    std::memcpy(b.data() + at, t.data(), t.size());
  return b;
}

// An opened core together with the directory that holds it. Members are destroyed in reverse
// order, so the file is closed before its directory goes; keep dir declared ahead of file.
struct Opened {
  xt::TempDir dir;
  std::string path;
  std::unique_ptr<xt::File> file;
  xol *d() const { return file->get(); }
};

// Builds the core, writes it out and opens it as a core file. A null TARGET leaves the choice of
// target to the library. The result is never null, even when the open fails, so callers must test
// *o->file before they use d().
std::unique_ptr<Opened> open_core(const CoreLayout &layout, const char *target = nullptr) {
  auto o = std::make_unique<Opened>();
  o->path = o->dir.file("core");
  xt::write_bytes(o->path, coret::build_core(layout));
  o->file = std::make_unique<xt::File>(o->path, target, xol_core);
  return o;
}

elf_core_data *core_data(xol *d) { return elf_private(d)->core_part; }

// Gives null when there is no such section, which the absence checks below rely on.
asection *sec(xol *d, const std::string &name) {
  return xol_get_section_by_name(d, name.c_str());
}

/* ------------------------------------------------------------------ */
/* The parser's bounds.                                                */

struct AreaCase {
  // The label also becomes the test's name, with every character that is not a letter or digit
  // turned into '_', so two labels must differ in more than punctuation.
  const char *label;
  std::function<void(CoreLayout &)> make;
  bool recognised;
  // May be null. It gets the layout that built the file, because the expected positions are
  // counted from that layout's note area.
  std::function<void(xol *, const CoreLayout &)> check;
};

// The name takes 6 bytes with its NUL, so header and name end at 12 + 6 = 18. The descriptor then
// starts at 20 under alignment 4 and at 24 under alignment 8, which lets the cases tell the two
// apart.
const NoteSpec kXstate8 = {"LINUX", 0x202, Bytes(8, 0xab)};

// In a NoteSpec the two numbers after the descriptor replace the name and descriptor sizes in the
// header, and -1 keeps the real size. That is how the cases below claim more than the area holds.
const AreaCase kAreaCases[] = {
    {"one empty note is a whole area",
     [](CoreLayout &s) { s.notes = coret::note_area({{"", 0, {}}}); }, true, nullptr},
    {"alignment 8 puts the descriptor of a 6-byte name at 24",
     [](CoreLayout &s) {
       // The padding of the notes and the alignment in the program header are set separately and
       // have to agree here: the parser knows only the header's value.
       s.notes = coret::note_area({kXstate8}, 8);
       s.note_align = 8;
     },
     true,
     [](xol *d, const CoreLayout &s) {
       asection *x = sec(d, ".reg-xstate");
       ASSERT_NE(x, nullptr);
       EXPECT_EQ(uint64_t(x->contents_pos), coret::note_area_offset(s) + 24);
       EXPECT_EQ(coret::contents(d, x), Bytes(8, 0xab));
     }},
    {"alignment 4 puts it at 20",
     [](CoreLayout &s) { s.notes = coret::note_area({kXstate8}, 4); }, true,
     [](xol *d, const CoreLayout &s) {
       ASSERT_NE(sec(d, ".reg-xstate"), nullptr);
       EXPECT_EQ(uint64_t(sec(d, ".reg-xstate")->contents_pos), coret::note_area_offset(s) + 20);
     }},
    {"alignment below 4 reads as 4",
     [](CoreLayout &s) {
       // The notes are still padded to 4, so the area parses only if the parser raises the stated
       // 2 to 4; rounding to 2 would look for the descriptor at 18 instead of 20.
       s.notes = coret::note_area({kXstate8}, 4);
       s.note_align = 2;
     },
     true, nullptr},
    {"alignment 16 is refused",
     [](CoreLayout &s) {
       s.notes = coret::note_area({kXstate8}, 4);
       s.note_align = 16;
     },
     false, nullptr},
    {"1 byte after the last note",
     [](CoreLayout &s) {
       s.notes = coret::note_area({kXstate8});
       // The tails of 1, 5 and 11 bytes are all shorter than the 12-byte note header, so none can
       // be read as another note, and the area must be refused instead of the rest being ignored.
       s.notes.push_back(0);
     },
     false, nullptr},
    {"5 bytes after the last note",
     [](CoreLayout &s) {
       s.notes = coret::note_area({kXstate8});
       s.notes.resize(s.notes.size() + 5, 0);
     },
     false, nullptr},
    {"11 bytes after the last note",
     [](CoreLayout &s) {
       s.notes = coret::note_area({kXstate8});
       s.notes.resize(s.notes.size() + 11, 0);
     },
     false, nullptr},
    {"an area shorter than a note header",
     [](CoreLayout &s) { s.notes = Bytes(8, 0); }, false, nullptr},
    {"namesz past the area",
     [](CoreLayout &s) { s.notes = coret::note_area({{"LINUX", 0x202, {}, 40, 0}}); }, false,
     nullptr},
    {"namesz near 2^32",
     [](CoreLayout &s) { s.notes = coret::note_area({{"LINUX", 0x202, {}, 0xfffffff0, 0}}); },
     false, nullptr},
    {"descsz past the area",
     [](CoreLayout &s) { s.notes = coret::note_area({{"LINUX", 0x202, Bytes(8, 0), -1, 9}}); },
     false, nullptr},
    {"descsz of all ones",
     [](CoreLayout &s) {
       // Rounded up to a multiple of 4 in 32 bits, this size becomes 0 and would seem to fit, so
       // the bound has to hold before any such rounding.
       s.notes = coret::note_area({{"LINUX", 0x202, Bytes(8, 0), -1, 0xffffffff}});
     },
     false, nullptr},
    {"an area larger than the file",
     [](CoreLayout &s) {
       s.notes = coret::note_area({kXstate8});
       s.note_filesz = 1 << 20;
     },
     false, nullptr},
    {"an area past the end of the file",
     [](CoreLayout &s) {
       s.notes = coret::note_area({kXstate8});
       s.note_offset = 1 << 20;
     },
     false, nullptr},
    {"an area at an offset that wraps",
     [](CoreLayout &s) {
       // As an unsigned 64-bit offset, -16 plus the size 32 gives 16, an end that lies inside the
       // file. A check of offset + size alone would accept the area.
       s.notes = coret::note_area({kXstate8});
       s.note_offset = -16;
       s.note_filesz = 32;
     },
     false, nullptr},
    {"a large count of empty notes costs only their sections",
     [](CoreLayout &s) {
       std::vector<NoteSpec> many(20000, NoteSpec{"CORE", 6, {}});
       s.notes = coret::note_area(many);
     },
     true,
     [](xol *d, const CoreLayout &) {
       // Sections may share a name, and a lookup by name gives just one of them, so the whole list
       // is walked to count one ".auxv" for each note.
       unsigned auxv = 0;
       for (asection *x = d->first_section; x; x = x->next)
         auxv += std::strcmp(x->name, ".auxv") == 0;
       EXPECT_EQ(auxv, 20000u);
     }},
};

class NoteArea : public ::testing::TestWithParam<AreaCase> {};

// Runs one area through build, open and check. A refusal must also leave an error code behind, not
// just an unopened file.
TEST_P(NoteArea, ParsesOrFailsCleanly) {
  const AreaCase &c = GetParam();
  CoreLayout layout;
  c.make(layout);
  auto o = open_core(layout);
  EXPECT_EQ(bool(*o->file), c.recognised)
      << xol_errmsg(o->file->error());
  if (!c.recognised)
    EXPECT_NE(o->file->error(), xol_error_no_error);
  // The file is tested again because the expectation above does not stop the test: if a core that
  // should open did not, the check would work on a descriptor that is not there.
  if (c.recognised && c.check && *o->file)
    c.check(o->d(), layout);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoteArea, ::testing::ValuesIn(kAreaCases),
                         [](const auto &info) {
                           // googletest accepts only letters, digits and underscores in these
                           // names, so "1 byte after the last note" becomes
                           // "1_byte_after_the_last_note". The cast is needed because isalnum is
                           // undefined for negative char values.
                           std::string n;
                           for (const char *p = info.param.label; *p; p++)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

/* ------------------------------------------------------------------ */
/* Linux notes through the generic readers.                            */

Bytes prstatus64(uint16_t sig, uint32_t tid, uint8_t fill) {
  // A 64-bit Linux thread status: signal at 12, thread number at 32, and 216 bytes of registers
  // from 112 up to 328. The last 8 bytes stay zero, so a register section that is placed or sized
  // wrongly shows up as a byte other than FILL.
  Bytes b(336, 0);
  coret::put(b, 12, sig, 2);
  coret::put(b, 32, tid, 4);
  std::fill(b.begin() + 112, b.begin() + 328, fill);
  return b;
}

// Notes are read in order, and those that carry no thread number belong to the last status note
// before them. So the order of this list matters: everything between the two status notes goes to
// thread 101, and the final register note goes to 102.
TEST(LinuxNotes, GenericReaderMakesThreadSectionsAndProcessFields) {
  CoreLayout layout;
  layout.machine = 183;  // no specific target of the list claims it
  layout.notes = coret::note_area({
      {"CORE", 1, prstatus64(11, 101, 0x11)},
      {"CORE", 3,
       desc_with(136, {{24, 101}}, {{40, "prog"}, {56, "prog --flag "}})},
      {"CORE", 6, Bytes(32, 0x66)},
      {"CORE", 2, Bytes(512, 0x22)},
      {"LINUX", 0x202, Bytes(64, 0x33)},
      {"CORE", 0x202, Bytes(64, 0x44)},  // the wrong owner: ignored
      {"CORE", 0x53494749, Bytes(128, 0x55)},
      {"CORE", 0x46494c45, Bytes(40, 0x77)},
      {"CORE", 1, prstatus64(7, 102, 0x12)},
      {"CORE", 2, Bytes(512, 0x23)},
  });
  auto o = open_core(layout, "elf64-little");
  ASSERT_TRUE(*o->file) << xol_errmsg(o->file->error());
  xol *d = o->d();
  EXPECT_EQ(xol_core_file_failing_signal(d), 11);  // the first thread's
  EXPECT_EQ(xol_core_file_pid(d), 101);
  // The argument text was stored with a trailing space, which the reader drops.
  EXPECT_STREQ(xol_core_file_failing_command(d), "prog --flag");
  EXPECT_STREQ(core_data(d)->program, "prog");
  // Unlike the signal, which stays with the first thread, the current thread number moves on with
  // every status note and ends at the last one.
  EXPECT_EQ(core_data(d)->lwpid, 102);

  // Each per-thread section has its own fill byte, so a mix-up between threads or note types shows
  // in the contents. The bare ".reg" and ".reg2" must hold the first thread's bytes, 0x11 and
  // 0x22, and not be replaced by those of thread 102.
  struct Want {
    const char *name;
    size_t size;
    uint8_t fill;
  } wants[] = {
      {".reg/101", 216, 0x11},   {".reg/102", 216, 0x12},
      {".reg", 216, 0x11},       {".reg2/101", 512, 0x22},
      {".reg2/102", 512, 0x23},  {".reg2", 512, 0x22},
      {".reg-xstate/101", 64, 0x33}, {".auxv", 32, 0x66},
      {".note.linuxcore.siginfo/101", 128, 0x55},
      {".note.linuxcore.file/101", 40, 0x77},
  };
  for (const Want &w : wants) {
    SCOPED_TRACE(w.name);
    asection *s = sec(d, w.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(coret::contents(d, s), Bytes(w.size, w.fill));
  }
  // The power 3 means alignment to 2^3 = 8 bytes, the word size of a 64-bit core.
  EXPECT_EQ(sec(d, ".auxv")->align_power, 3u);
  // Counting by prefix covers both the bare name and the names with a thread number, so a section
  // made from the note with the wrong owner would raise the count above 2.
  unsigned xstate = 0;
  for (asection *s = d->first_section; s; s = s->next)
    xstate += std::strncmp(s->name, ".reg-xstate", 11) == 0;
  EXPECT_EQ(xstate, 2u);  // the thread's and the bare name; not the CORE one
}

// The 32-bit structures put the same fields elsewhere: the thread number at 24, and 68 bytes of
// registers from 72 to 140. In the process note the process number is at 12, the program name at
// 28 and the arguments at 44.
TEST(LinuxNotes, Generic32BitLayouts) {
  CoreLayout layout;
  layout.bits = 32;
  layout.machine = 40;
  Bytes st(144, 0);
  coret::put(st, 12, 6, 2);
  coret::put(st, 24, 300, 4);
  std::fill(st.begin() + 72, st.begin() + 140, 0x5a);
  layout.notes = coret::note_area(
      {{"CORE", 1, st}, {"CORE", 3, desc_with(124, {{12, 300}}, {{28, "p32"}, {44, "p32 "}})}});
  auto o = open_core(layout, "elf32-little");
  ASSERT_TRUE(*o->file) << xol_errmsg(o->file->error());
  EXPECT_EQ(xol_core_file_failing_signal(o->d()), 6);
  EXPECT_EQ(xol_core_file_pid(o->d()), 300);
  EXPECT_STREQ(xol_core_file_failing_command(o->d()), "p32");
  ASSERT_NE(sec(o->d(), ".reg/300"), nullptr);
  EXPECT_EQ(coret::contents(o->d(), sec(o->d(), ".reg")), Bytes(68, 0x5a));
}

// Text fields filled to their last byte are cut at the field, not read on.
TEST(LinuxNotes, UnterminatedTextFieldsStopAtTheField) {
  CoreLayout layout;
  layout.machine = 183;
  // With every byte set to 'x' neither text has a NUL. The name has 16 bytes from 40 to 56 and the
  // arguments 80 from 56 to 136, which is the very end of the descriptor; a reader that looked for
  // a NUL would run from the name into the arguments and then out of the note.
  Bytes ps(136, 'x');
  coret::put(ps, 24, 5, 4);
  layout.notes = coret::note_area({{"CORE", 3, ps}});
  auto o = open_core(layout, "elf64-little");
  ASSERT_TRUE(*o->file);
  EXPECT_EQ(std::string(core_data(o->d())->program), std::string(16, 'x'));
  EXPECT_EQ(std::string(xol_core_file_failing_command(o->d())), std::string(80, 'x'));
}

/* ------------------------------------------------------------------ */
/* The x86 hooks.                                                      */

struct HookCase {
  // One note, given to the library's own choice of target, and what it must leave behind. Numbers
  // that the note does not set are expected to be 0, and a null command is not compared.
  const char *label;
  unsigned bits;
  NoteSpec note;
  int signal, lwpid, pid;
  const char *command;
  uint64_t reg_offset, reg_size;  // reg_size 0: no ".reg"
};

// The hooks tell the layouts apart by descriptor size: 336 and 296 bytes are the 64-bit and x32
// thread status, 136 and 124 the matching process notes. A size that fits none, such as 300,
// yields no registers, yet the core still opens.
const HookCase kHookCases[] = {
    {"x86-64 prstatus", 64, {"CORE", 1, desc_with(336, {{12, 11}, {32, 77}})}, 11, 77, 0,
     nullptr, 112, 216},
    {"x32 prstatus", 64, {"CORE", 1, desc_with(296, {{12, 4}, {24, 78}})}, 4, 78, 0, nullptr,
     72, 216},
    {"300-byte prstatus is left to the generic reader", 64,
     {"CORE", 1, desc_with(300, {{12, 4}, {24, 78}})}, 0, 0, 0, nullptr, 0, 0},
    {"x86-64 psinfo", 64, {"CORE", 3, desc_with(136, {{24, 90}}, {{40, "a"}, {56, "a b "}})},
     0, 0, 90, "a b", 0, 0},
    {"x32 psinfo", 64, {"CORE", 3, desc_with(124, {{12, 91}}, {{28, "a"}, {44, "x32 "}})}, 0,
     0, 91, "x32", 0, 0},
    {"psinfo with empty arguments", 64, {"CORE", 3, desc_with(136, {{24, 92}})}, 0, 0, 92, "",
     0, 0},
    {"i386 prstatus", 32, {"CORE", 1, desc_with(144, {{12, 8}, {24, 55}})}, 8, 55, 0, nullptr,
     72, 68},
    {"i386 psinfo", 32, {"CORE", 3, desc_with(124, {{12, 56}}, {{28, "i"}, {44, "i386 "}})}, 0,
     0, 56, "i386", 0, 0},
};

class X86Hooks : public ::testing::TestWithParam<HookCase> {};

TEST_P(X86Hooks, ReadTheirLayouts) {
  const HookCase &c = GetParam();
  CoreLayout layout;
  layout.bits = c.bits;
  // The machine number must match the word size, since it decides which target takes the file and
  // so which hooks run; the target name is checked below before any field is.
  layout.machine = c.bits == 64 ? 62 : 3;
  layout.notes = coret::note_area({c.note});
  auto o = open_core(layout);
  ASSERT_TRUE(*o->file) << xol_errmsg(o->file->error());
  xol *d = o->d();
  EXPECT_STREQ(d->target->target_name, c.bits == 64 ? "elf64-x86-64" : "elf32-i386");
  EXPECT_EQ(core_data(d)->signal, c.signal);
  EXPECT_EQ(core_data(d)->lwpid, c.lwpid);
  EXPECT_EQ(core_data(d)->pid, c.pid);
  if (c.command)
    EXPECT_STREQ(xol_core_file_failing_command(d), c.command);
  asection *reg = sec(d, ".reg");
  if (c.reg_size == 0) {
    EXPECT_EQ(reg, nullptr);
  } else {
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->size, c.reg_size);
    // The 20 is the 12-byte note header plus "CORE" with its NUL, 5 bytes padded to 8. For the
    // x86-64 status the registers thus start 20 + 112 = 132 bytes into the area.
    EXPECT_EQ(uint64_t(reg->contents_pos), coret::note_area_offset(layout) + 20 + c.reg_offset);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, X86Hooks, ::testing::ValuesIn(kHookCases),
                         [](const auto &info) {
                           std::string n;
                           for (const char *p = info.param.label; *p; p++)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// The i386 hooks read FreeBSD layouts too; a register size or a text
// beyond the note is refused rather than read.
TEST(X86Hooks, I386FreeBsdLayoutsStayInsideTheNote) {
  // The notes are passed straight to the hooks and not through a file. The core opened here only
  // supplies a descriptor of the i386 target, on which the results gather.
  CoreLayout layout;
  layout.bits = 32;
  layout.machine = 3;
  auto o = open_core(layout);
  ASSERT_TRUE(*o->file) << xol_errmsg(o->file->error());
  xol *d = o->d();
  const elf_backend_table *be = elf_backend(d);
  ASSERT_TRUE(be->grok_prstatus && be->grok_psinfo);

  // In this layout the version is at 0, the register size at 8, the signal at 20, the thread
  // number at 24 and the registers from 28, so 40 bytes of registers need 28 + 40 = 68. The size
  // 0xffffffff plus 28 wraps to 27 in 32 bits, which would seem to fit a 40-byte note. The process
  // note has the program name at 8 and the arguments at 25.
  struct Case {
    const char *label;
    bool status;  // prstatus, else psinfo
    Bytes desc;
    bool ok;
  } cases[] = {
      {"registers inside", true, desc_with(28 + 40, {{0, 1}, {8, 40}, {20, 9}, {24, 21}}), true},
      {"version 2", true, desc_with(68, {{0, 2}, {8, 40}}), false},
      {"register size past the note", true, desc_with(40, {{0, 1}, {8, 0x1000}}), false},
      {"register size that wraps", true, desc_with(40, {{0, 1}, {8, 0xffffffff}}), false},
      {"shorter than its fields", true, desc_with(12, {{0, 1}}), false},
      {"psinfo inside", false, desc_with(108, {{0, 1}}, {{8, "fb"}, {25, "fb -x "}}), true},
      {"psinfo cut before its arguments", false, desc_with(30, {{0, 1}}), false},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.label);
    // The descriptor sits in a buffer of its own size, so that a read past
    // it is caught by the address checker.
    std::vector<char> buf(c.desc.begin(), c.desc.end());
    // The name size 8 counts the NUL of "FreeBSD". The last value, 0x100, stands for the
    // descriptor's place in the file; it is made up, and serves only to check the position
    // computed from it below.
    elf_host_note note{8, buf.size(), c.status ? 1u : 3u, const_cast<char *>("FreeBSD"),
                       buf.data(), 0x100};
    bool ok = c.status ? be->grok_prstatus(d, &note) : be->grok_psinfo(d, &note);
    EXPECT_EQ(ok, c.ok);
  }
  // These values come from the accepted cases. The refused status notes hold zeros for signal and
  // thread number, so one that stored its fields before being refused would have overwritten 9 and
  // 21. Every buf is gone by now, so the command text must not point into one.
  EXPECT_EQ(core_data(d)->signal, 9);
  EXPECT_EQ(core_data(d)->lwpid, 21);
  ASSERT_NE(sec(d, ".reg/21"), nullptr);
  EXPECT_EQ(sec(d, ".reg/21")->size, 40u);
  EXPECT_EQ(uint64_t(sec(d, ".reg/21")->contents_pos), 0x100u + 28);
  EXPECT_STREQ(xol_core_file_failing_command(d), "fb -x");
}

/* ------------------------------------------------------------------ */
/* Other systems' notes.                                               */

TEST(OtherOwners, FreeBsdNetBsdOpenBsdQnxSpuAndGnu) {
  // The 64-bit FreeBSD status has its register size at 16, signal at 36, thread number at 40 and
  // registers from 48, so 8 bytes of them end exactly at 56.
  Bytes fbsd_status = desc_with(56, {{0, 1}, {16, 8}, {36, 10}, {40, 33}});
  std::fill(fbsd_status.begin() + 48, fbsd_status.end(), 0xf5);
  Bytes qnx_status(16, 0);
  coret::put(qnx_status, 0, 400, 4);
  coret::put(qnx_status, 4, 5, 4);
  coret::put(qnx_status, 8, 0x80, 4);
  CoreLayout layout;
  // Order matters for the QNX pair: the register note holds no thread number, so its section gets
  // the 5 from the status note before it. The other thread numbers come from the FreeBSD
  // descriptor and from the "@12" in the NetBSD name.
  layout.notes = coret::note_area({
      {"FreeBSD", 1, fbsd_status},
      {"FreeBSD", 3, desc_with(120, {{0, 1}, {116, 700}}, {{16, "fbprog"}, {33, "fbprog -a"}})},
      {"FreeBSD", 16, desc_with(12, {{0, 8}})},
      {"NetBSD-CORE@12", 24, Bytes(8, 0)},
      {"OpenBSD", 23, Bytes(8, 0)},
      {"QNX", 8, qnx_status},
      {"QNX", 9, Bytes(24, 0x99)},
      {"SPU/1/regs", 1, Bytes(16, 0)},
      {"GNUX", 3, Bytes{1, 2, 3, 4}},
  });
  auto o = open_core(layout);
  ASSERT_TRUE(*o->file) << xol_errmsg(o->file->error());
  xol *d = o->d();
  EXPECT_EQ(core_data(d)->signal, 10);
  EXPECT_STREQ(core_data(d)->program, "fbprog");
  EXPECT_STREQ(xol_core_file_failing_command(d), "fbprog -a");
  ASSERT_NE(sec(d, ".reg/33"), nullptr);
  EXPECT_EQ(coret::contents(d, sec(d, ".reg/33")), Bytes(8, 0xf5));
  ASSERT_NE(sec(d, ".auxv"), nullptr);
  // The 12-byte descriptor begins with a 4-byte size word that is left out of the section, leaving
  // 8.
  EXPECT_EQ(sec(d, ".auxv")->size, 8u);
  EXPECT_NE(sec(d, ".note.netbsdcore.lwpstatus/12"), nullptr);
  EXPECT_NE(sec(d, ".wcookie"), nullptr);
  // The FreeBSD process note gave 700 earlier in the area; the later QNX status replaces it.
  EXPECT_EQ(xol_core_file_pid(d), 400);
  ASSERT_NE(sec(d, ".qnx_core_status/5"), nullptr);
  ASSERT_NE(sec(d, ".reg/5"), nullptr);
  EXPECT_EQ(coret::contents(d, sec(d, ".reg/5")), Bytes(24, 0x99));
  EXPECT_NE(sec(d, "SPU/1/regs"), nullptr);
  // A name that only begins with "GNU" still goes to the GNU handler.
  ASSERT_NE(d->build_id, nullptr);
  EXPECT_EQ(Bytes(d->build_id->data, d->build_id->data + d->build_id->size),
            (Bytes{1, 2, 3, 4}));
}

// The notes here are well formed as an area; what is wrong lies inside the descriptor or the name,
// so it is the owner's reader that has to notice.
struct BadOwnerCase {
  const char *label;
  NoteSpec note;
  bool recognised;
  const char *absent;  // a section that must not exist
};

// The FreeBSD register case misses by a single byte: 48 + 9 = 57 in a descriptor of 56. In the
// last case the 12-byte name ends at 12 + 12 = 24, already a multiple of 4, so no padding
// separates it from the "@77" that follows.
const BadOwnerCase kBadOwnerCases[] = {
    {"FreeBSD 64-bit prstatus of version 2", {"FreeBSD", 1, desc_with(56, {{0, 2}})}, false,
     nullptr},
    {"FreeBSD registers past the note", {"FreeBSD", 1, desc_with(56, {{0, 1}, {16, 9}})}, false,
     nullptr},
    // A 2-byte auxiliary vector note would give a size that wraps.
    {"FreeBSD auxv shorter than its size word", {"FreeBSD", 16, Bytes(2, 0)}, false, nullptr},
    {"NetBSD auxv shorter than its size word", {"NetBSD-CORE", 2, Bytes(2, 0)}, false, nullptr},
    {"NetBSD process information too short", {"NetBSD-CORE", 1, Bytes(100, 0)}, false, nullptr},
    {"OpenBSD process information too short", {"OpenBSD", 10, Bytes(50, 0)}, false, nullptr},
    {"QNX status too short", {"QNX", 8, Bytes(12, 0)}, false, nullptr},
    // The thread number after '@' is looked for inside the name only: here
    // the name has no NUL and the descriptor that follows starts with "@77".
    {"NetBSD thread number only from the name",
     {"NetBSD-COREx", 24, Bytes{'@', '7', '7', 0, 0, 0, 0, 0}, 12, -1}, true,
     ".note.netbsdcore.lwpstatus/77"},
};

class BadOwnerNotes : public ::testing::TestWithParam<BadOwnerCase> {};

TEST_P(BadOwnerNotes, AreRefusedOrBounded) {
  const BadOwnerCase &c = GetParam();
  CoreLayout layout;
  layout.notes = coret::note_area({c.note});
  auto o = open_core(layout);
  EXPECT_EQ(bool(*o->file), c.recognised) << xol_errmsg(o->file->error());
  if (*o->file) {
    // A size found by subtracting more than there is, such as 2 - 4, wraps to a huge value, so any
    // section of 1 MiB or more in these tiny files gives it away.
    for (asection *s = o->d()->first_section; s; s = s->next)
      EXPECT_LT(s->size, 1u << 20) << s->name;
    if (c.absent)
      EXPECT_EQ(sec(o->d(), c.absent), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadOwnerNotes, ::testing::ValuesIn(kBadOwnerCases),
                         [](const auto &info) {
                           std::string n;
                           for (const char *p = info.param.label; *p; p++)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

/* ------------------------------------------------------------------ */
/* The recogniser.                                                     */

TEST(CoreRecogniser, TruncatedSegmentsAreRecognisedWithAWarning) {
  // The segment has 64 bytes in the file but claims 0x10000. Such a core must still open, with its
  // section made, because a cut-off dump is worth reading; only a warning tells of the loss.
  CoreLayout layout;
  layout.notes = coret::note_area({kXstate8});
  layout.loads.push_back({Bytes(64, 1), 0x400000, 0x10000});
  // Must exist before the open, since the warning is given while the file is being recognised.
  xt::Messages messages;
  auto o = open_core(layout);
  ASSERT_TRUE(*o->file) << xol_errmsg(o->file->error());
  EXPECT_TRUE(messages.saw("is truncated: expected core file size >= "));
  EXPECT_NE(sec(o->d(), "load1"), nullptr);
}

TEST(CoreRecogniser, RefusesWhatIsNotACore) {
  struct Case {
    const char *label;
    std::function<void(CoreLayout &)> make;
    const char *winner;  // the target that takes the file, or null
  } cases[] = {
      {"an executable", [](CoreLayout &s) { s.type = 2; }, nullptr},
      {"no program headers", [](CoreLayout &s) { s.phoff = 0; }, nullptr},
      {"a header count past the file", [](CoreLayout &s) { s.phnum = 0xfffe; }, nullptr},
      {"headers at an offset that wraps",
       [](CoreLayout &s) {
         // As an unsigned offset, -8 plus three 64-bit program headers of 56 bytes gives 168 - 8 =
         // 160, an end that looks as if it lay inside the file.
         s.phoff = -8;
         s.phnum = 3;
       },
       nullptr},
      // The generic targets leave machines of the specific ones alone.
      {"a big-endian x86-64 core", [](CoreLayout &s) { s.big = true; }, nullptr},
      {"an x86-64 core", [](CoreLayout &) {}, "elf64-x86-64"},
      {"a 64-bit core of a machine no target claims", [](CoreLayout &s) { s.machine = 3; },
       "elf64-little"},
      {"an i386 core", [](CoreLayout &s) { s.bits = 32, s.machine = 3; }, "elf32-i386"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    CoreLayout layout;
    layout.notes = coret::note_area({kXstate8});
    c.make(layout);
    // Naming a target must not change the outcome: a core of a specific target goes to that target
    // even when "elf64-little" is asked for, and a refused file stays refused. The cast gives both
    // list elements the one type that the loop needs.
    for (const char *tried : {static_cast<const char *>(nullptr), "elf64-little"}) {
      auto o = open_core(layout, tried);
      if (!c.winner) {
        EXPECT_FALSE(*o->file);
        EXPECT_NE(o->file->error(), xol_error_no_error);
      } else {
        ASSERT_TRUE(*o->file) << xol_errmsg(o->file->error());
        EXPECT_STREQ(o->d()->target->target_name, c.winner);
      }
    }
  }
}

// Cut anywhere, a real-looking core gives an error or a core, never a
// crash or a read past the file.
TEST(CoreRecogniser, EveryPrefixOfACoreIsHandled) {
  // The notes and the segment are chosen so that cuts fall in headers, thread and process notes, a
  // build ID and plain contents alike.
  CoreLayout layout;
  layout.notes = coret::note_area({{"CORE", 1, prstatus64(11, 9, 1)},
                                 {"CORE", 3, desc_with(136, {{24, 9}}, {{40, "p"}})},
                                 {"GNU", 3, Bytes(20, 7)},
                                 kXstate8});
  layout.loads.push_back({Bytes(256, 0)});
  Bytes whole = coret::build_core(layout);
  xt::TempDir dir;
  // The step of 7 shares no factor with 4 or 8, so the cuts reach every alignment without trying
  // every length. The first file is empty, and the whole core is not among them.
  for (size_t n = 0; n < whole.size(); n += 7) {
    std::string path = dir.file("cut");
    xt::write_bytes(path, Bytes(whole.begin(), whole.begin() + n));
    xt::Messages quiet;
    xt::File f(path, nullptr, xol_core);
    // Either outcome is accepted. If the prefix opens, every section is read in full into a buffer
    // of the size it states, which brings out a size that the file does not bear out; the result
    // of the read is ignored because contents past the cut may fail.
    if (f)
      for (asection *s = f->first_section; s; s = s->next) {
        std::vector<uint8_t> buf(s->size);
        xol_get_section_contents(f.get(), s, buf.data(), 0, s->size);
      }
  }
}

}  // namespace

/* ------------------------------------------------------------------ */
/* Notes of objects.                                                   */

namespace {

// Assembles BODY with a small function after it. The fixed target keeps the notes little-endian
// whatever the host. An empty string means the compiler failed, so callers must check for it
// before opening the file.
std::string note_object(const xt::TempDir &dir, const std::string &body) {
  std::string out = dir.file("notes.o");
  std::string src = body + "\n.text\n.globl f\nf:\n.byte 0\n";
  if (!xt::compile(src, "notes.s", "-c --target=x86_64-linux-gnu", out, dir))
    return "";
  return out;
}

// The three words are the name size with its NUL, the descriptor size and the note type. The note
// takes 12 + 4 + 8 = 24 bytes, a multiple of 4, so another note can be appended to this text
// without padding.
const char kBuildId[] = R"(
.section .note.gnu.build-id,"a",@note
.p2align 2
.long 4
.long 8
.long 3
.asciz "GNU"
.quad 0x0102030405060708
)";

TEST(ObjectNotes, BuildIdAsLlvmReadelfShowsIt) {
  xt::TempDir dir;
  std::string obj = note_object(dir, kBuildId);
  ASSERT_FALSE(obj.empty());
  xt::File f(obj);
  ASSERT_TRUE(f) << xol_errmsg(f.error());
  ASSERT_NE(f->build_id, nullptr);
  // The bytes are printed in memory order, two digits each, which is the form llvm-readelf uses,
  // so the same string serves for both comparisons.
  std::string hex;
  for (size_t i = 0; i < f->build_id->size; i++) {
    char b[3];
    snprintf(b, sizeof b, "%02x", f->build_id->data[i]);
    hex += b;
  }
  xt::RunResult r = xt::run("llvm-readelf -n " + xt::quote(obj));
  EXPECT_NE(r.out.find("Build ID: " + hex), std::string::npos) << r.out;
  // The .quad is stored lowest byte first, so the digits come out in reverse of the source.
  EXPECT_EQ(hex, "0807060504030201");
}

TEST(ObjectNotes, LaterBuildIdReplacesEarlierAndEmptyOnesAreRefused) {
  xt::TempDir dir;
  // The added notes carry on in the section that kBuildId opened. The second has 4 bytes and must
  // win over the first one's 8; the third has none, and must neither clear the ID nor keep the
  // object from opening.
  std::string obj = note_object(dir, std::string(kBuildId) + R"(
.long 4
.long 4
.long 3
.asciz "GNU"
.long 0x0a0b0c0d
.long 4
.long 0
.long 3
.asciz "GNU"
)");
  ASSERT_FALSE(obj.empty());
  xt::File f(obj);
  ASSERT_TRUE(f) << xol_errmsg(f.error());
  ASSERT_NE(f->build_id, nullptr);
  EXPECT_EQ(Bytes(f->build_id->data, f->build_id->data + f->build_id->size),
            (Bytes{0x0d, 0x0c, 0x0b, 0x0a}));
}

// The probe notes differ in size and in fill, 4 bytes of 0x11 and then 8 of 0x22, so the list
// shows both their order and that each kept its own length.
TEST(ObjectNotes, SystemTapNotesAreKeptNewestFirst) {
  xt::TempDir dir;
  std::string obj = note_object(dir, R"(
.section .note.stapsdt,"",@note
.p2align 2
.long 8
.long 4
.long 3
.asciz "stapsdt"
.long 0x11111111
.long 8
.long 8
.long 3
.asciz "stapsdt"
.quad 0x2222222222222222
.long 8
.long 4
.long 4
.asciz "stapsdt"
.long 0x33333333
)");
  ASSERT_FALSE(obj.empty());
  xt::File f(obj);
  ASSERT_TRUE(f) << xol_errmsg(f.error());
  std::vector<Bytes> got;
  for (elf_sdt_note *n = elf_private(f.get())->sdt_notes; n; n = n->next)
    got.push_back(Bytes(n->data, n->data + n->size));
  // Type 4 is not a probe note.
  ASSERT_EQ(got.size(), 2u);
  // The list runs from the last note read back to the first, so the 8-byte note, second in the
  // section, is at its head.
  EXPECT_EQ(got[0], Bytes(8, 0x22));
  EXPECT_EQ(got[1], Bytes(4, 0x11));
}

}  // namespace
