// Kernel core dumps of a crashed multi-threaded program, x86-64 and i386:
// what the library makes of every note against llvm-readobj --notes.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testutil.h"
#include "elf/core_file_util.h"
#include "common/xol_util.h"

namespace {

using coret::Note;

// The barrier "ready" lets main go on only when both workers are running. They then wait on
// "never", which needs nine threads and gets two, so they are still alive when main writes to
// address 16 and dies with SIGSEGV. The core therefore always holds three threads.
const char kProgram[] = R"(
#include <pthread.h>
#include <stdint.h>
static pthread_barrier_t ready;
static void *wait_forever(void *arg) {
  pthread_barrier_wait(&ready);
  for (;;)
    pthread_barrier_wait((pthread_barrier_t *)arg);
  return 0;
}
int main(void) {
  static pthread_barrier_t never;
  pthread_barrier_init(&ready, 0, 3);
  pthread_barrier_init(&never, 0, 9);
  pthread_t t[2];
  for (int i = 0; i < 2; i++)
    pthread_create(&t[i], 0, wait_forever, &never);
  pthread_barrier_wait(&ready);
  *(volatile int *)(uintptr_t)16 = 1;
  return 0;
}
)";

// Sizes and offsets in bytes inside the note descriptors of one ELF class. The 80-byte argument
// field ends the psinfo note: 56 + 80 = 136 for x86-64 and 44 + 80 = 124 for i386. The registers
// lie inside prstatus: 112 + 216 = 328 of 336, and 72 + 68 = 140 of 144.
struct CoreClass {
  const char *label;
  const char *flags;
  const char *target;
  unsigned prstatus_size, pid_at, reg_at, reg_size;
  unsigned psinfo_size, args_at;
  unsigned auxv_align_power;
};

const CoreClass kClasses[] = {
    {"x86_64", "", "elf64-x86-64", 336, 32, 112, 216, 136, 56, 3},
    {"i386", "-m32 --rtlib=compiler-rt --unwindlib=none", "elf32-i386", 144, 24, 72, 68, 124, 44,
     2},
};

class RealCore : public ::testing::TestWithParam<CoreClass> {};

// Takes the first line that has the 10-character label and returns what follows it. Without a
// build id the result is empty, which the caller notices by its length.
std::string build_id_of(const std::string &path) {
  xt::RunResult r = xt::run("llvm-readelf -n " + xt::quote(path));
  for (const std::string &line : xt::split_lines(r.out)) {
    size_t p = line.find("Build ID: ");
    if (p != std::string::npos)
      return coret::trim(line.substr(p + 10));
  }
  return "";
}

// Takes a pointer and a length because the library keeps a build id as data and size. The
// lower-case digits match those llvm-readelf prints, so the strings can be compared directly.
std::string hex(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Which pseudo-section the library makes of a note of each type.
const std::map<std::string, std::string> kThreadSections = {
    {"NT_FPREGSET", ".reg2"},
    {"NT_X86_XSTATE", ".reg-xstate"},
    {"NT_PRXFPREG", ".reg-xfp"},
};

// Builds the program, lets it crash and reads the core twice, once through llvm-readobj and once
// through the library. The tool's list of notes drives the comparison, so a note the library
// dropped shows up as a missing section.
TEST_P(RealCore, NotesReadAsLlvmReadobjReadsThem) {
  const CoreClass &c = GetParam();
  xt::TempDir dir;
  std::string exe = dir.file("crashme");
  ASSERT_TRUE(xt::compile(kProgram, "crashme.c",
                          std::string("-O1 -pthread -fuse-ld=lld -Wl,--build-id=sha1 ") + c.flags,
                          exe, dir))
      << "clang could not build the " << c.label << " program";
  coret::Crash crash = coret::crash_into_core(dir.path(), exe, exe);
  ASSERT_FALSE(crash.core.empty()) << "no core file could be made: " << crash.problem;
  EXPECT_EQ(crash.signal, SIGSEGV);

  std::vector<Note> notes = coret::readobj_notes(crash.core);
  ASSERT_FALSE(notes.empty()) << "llvm-readobj shows no notes";

  xt::File core(crash.core, nullptr, xol_core);
  ASSERT_TRUE(core) << xol_errmsg(core.error());
  EXPECT_STREQ(core->target->target_name, c.target);

  // Process: signal, pid and the command line, from the library and from
  // the tool's view of the notes.
  EXPECT_EQ(xol_core_file_failing_signal(core.d), SIGSEGV);
  EXPECT_EQ(xol_core_file_pid(core.d), crash.pid);
  const Note *psinfo = nullptr;
  for (const Note &n : notes)
    if (n.type == "NT_PRPSINFO")
      psinfo = &n;
  ASSERT_NE(psinfo, nullptr);
  ASSERT_EQ(psinfo->size, c.psinfo_size);
  // The field need not end in a NUL, so the length is limited to its 80 bytes. The kernel puts
  // spaces where the arguments were separated by NULs, which leaves one at the end to be removed
  // before comparing.
  std::string args(reinterpret_cast<const char *>(psinfo->desc.data() + c.args_at),
                   strnlen(reinterpret_cast<const char *>(psinfo->desc.data() + c.args_at), 80));
  if (!args.empty() && args.back() == ' ')
    args.pop_back();
  ASSERT_NE(xol_core_file_failing_command(core.d), nullptr);
  EXPECT_EQ(std::string(xol_core_file_failing_command(core.d)), args);
  EXPECT_EQ(args, exe.substr(0, 80));

  // Every note against the section the library made of it.
  std::vector<uint32_t> threads;
  // Only NT_PRSTATUS names its thread. The notes that follow it belong to the same thread until
  // the next NT_PRSTATUS, so the loop depends on the order of the notes in the file.
  uint32_t current = 0;
  std::set<std::string> checked;
  for (const Note &n : notes) {
    SCOPED_TRACE(n.type);
    std::string name;
    std::vector<uint8_t> expect = n.desc;
    if (n.type == "NT_PRSTATUS") {
      ASSERT_EQ(n.size, c.prstatus_size);
      current = coret::le32(n.desc, c.pid_at);
      threads.push_back(current);
      name = ".reg/" + std::to_string(current);
      // The section holds only the registers, not the whole note: for x86-64 the 216 bytes from
      // offset 112.
      expect = coret::slice(n.desc, c.reg_at, c.reg_size);
    } else if (kThreadSections.count(n.type)) {
      name = kThreadSections.at(n.type) + "/" + std::to_string(current);
    } else if (n.type == "NT_AUXV") {
      name = ".auxv";
    } else if (n.type == "NT_SIGINFO") {
      name = ".note.linuxcore.siginfo/" + std::to_string(current);
    } else if (n.type == "NT_FILE") {
      name = ".note.linuxcore.file/" + std::to_string(current);
    } else {
      continue;  // notes the library has no section for
    }
    asection *sec = xol_get_section_by_name(core.d, name.c_str());
    ASSERT_NE(sec, nullptr) << "no section " << name;
    // When the tool gave no bytes for a note there is nothing to compare by content, and the size
    // it reported is checked instead.
    EXPECT_EQ(sec->size, expect.empty() ? n.size : expect.size()) << name;
    if (n.has_desc)
      EXPECT_EQ(coret::contents(core.d, sec), expect) << name;
    if (n.type == "NT_AUXV")
      EXPECT_EQ(sec->align_power, c.auxv_align_power);
    // Drops the thread number, so ".reg2/1234" counts as ".reg2". A name without a slash, such as
    // ".auxv", is kept whole because find then returns npos.
    checked.insert(name.substr(0, name.find('/')));
  }
  // Makes sure the loop really met these kinds of note, since it passes over types it does not
  // know. ".reg-xfp" is compared when present but not required here.
  for (const char *want : {".reg", ".reg2", ".reg-xstate", ".auxv", ".note.linuxcore.siginfo",
                           ".note.linuxcore.file"})
    EXPECT_TRUE(checked.count(want)) << want << " not seen in the core";

  // One registers section per thread, the crashing thread first and also
  // under the bare name.
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads[0], static_cast<uint32_t>(crash.pid));
  EXPECT_EQ(std::set<uint32_t>(threads.begin(), threads.end()).size(), 3u);
  // The slash in the compared prefix leaves out the bare ".reg" as well as ".reg2" and
  // ".reg-xstate", so only the numbered register sections are counted.
  unsigned reg_sections = 0;
  for (asection *s = core->first_section; s; s = s->next)
    if (std::strncmp(s->name, ".reg/", 5) == 0) {
      reg_sections++;
      EXPECT_EQ(s->size, c.reg_size) << s->name;
    }
  EXPECT_EQ(reg_sections, 3u);
  asection *bare = xol_get_section_by_name(core.d, ".reg");
  asection *first = xol_get_section_by_name(core.d, (".reg/" + std::to_string(threads[0])).c_str());
  ASSERT_TRUE(bare && first);
  // Equal positions in the file show that the bare name is a second view of the first thread's
  // registers, not a section with other data.
  EXPECT_EQ(bare->contents_pos, first->contents_pos);
  EXPECT_EQ(bare->size, first->size);

  // The executable's build id, found in the core's first loaded image.
  std::string id = build_id_of(exe);
  // A sha1 id has 20 bytes, so 40 digits. This also catches the empty string that build_id_of
  // returns when it finds none.
  ASSERT_EQ(id.size(), 40u) << "llvm-readelf shows no sha1 build id";
  ASSERT_NE(core->build_id, nullptr);
  EXPECT_EQ(hex(core->build_id->data, core->build_id->size), id);
  xt::File program(exe);
  ASSERT_TRUE(program);
  ASSERT_NE(program->build_id, nullptr);
  EXPECT_TRUE(core_file_matches_executable_p(core.d, program.d));
}

// Without equal build ids the program name decides.
TEST_P(RealCore, MatchesExecutableByBuildIdThenByName) {
  const CoreClass &c = GetParam();
  xt::TempDir dir;
  std::string exe = dir.file("crashme");
  std::string flags = std::string("-O1 -pthread -fuse-ld=lld ") + c.flags;
  ASSERT_TRUE(xt::compile(kProgram, "crashme.c", flags + " -Wl,--build-id=sha1", exe, dir));
  coret::Crash crash = coret::crash_into_core(dir.path(), exe, exe);
  ASSERT_FALSE(crash.core.empty()) << "no core file could be made: " << crash.problem;
  xt::File core(crash.core, nullptr, xol_core);
  ASSERT_TRUE(core) << xol_errmsg(core.error());

  // A directory of its own lets a rebuilt program be called "crashme" too without overwriting the
  // one that crashed.
  xt::TempDir other;
  // The crashed program carries a sha1 id, so neither "0xdeadbeef" nor a missing id can equal it.
  // The ids never decide in these cases, and the result follows the file name alone.
  struct Case {
    const char *name;
    const char *build_id;
    bool matches;
  } cases[] = {
      {"crashme", "0xdeadbeef", true},   // other id, same name
      {"crashme", "none", true},         // no id, same name
      {"another", "0xdeadbeef", false},  // other id, other name
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.name) + " " + k.build_id);
    std::string path = other.file(k.name);
    ASSERT_TRUE(xt::compile(kProgram, "again.c", flags + " -Wl,--build-id=" + k.build_id, path,
                            other));
    xt::File program(path);
    ASSERT_TRUE(program);
    EXPECT_EQ(core_file_matches_executable_p(core.d, program.d), k.matches);
  }
}

// The label becomes part of the test's name, where GoogleTest allows only letters, digits and
// underscores; hence "x86_64" and not the target's name with its hyphens.
INSTANTIATE_TEST_SUITE_P(Classes, RealCore, ::testing::ValuesIn(kClasses),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace
