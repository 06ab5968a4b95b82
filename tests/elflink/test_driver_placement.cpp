// Where the link driver places input sections: a section named as an
// output goes to that output with the others the output takes, so that no
// two outputs of one name overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "link_test_util.h"

namespace {

// A note section named ".note" and one named ".note.x", each with one note.
const char *const kNotes = R"(  .text
  .globl _start
_start:
  movl $60, %eax
  xorl %edi, %edi
  syscall
  .section .note,"a",@note
  .balign 4
  .long 4, 4, 1
  .asciz "abc"
  .long 0x11111111
  .section .note.x,"a",@note
  .balign 4
  .long 4, 4, 2
  .asciz "xyz"
  .long 0x22222222
)";

// The owner and type of each note `llvm-readelf -n' finds in FILE, sorted.
std::vector<std::string> notes(const std::string &file) {
  std::vector<std::string> out;
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -n " + xt::quote(file)).out)) {
    // A note's line: its owner, its data size and its type.
    size_t at = line.find(" 0x");
    if (at != std::string::npos && line.find('\t', at) != std::string::npos &&
        line.find("Owner") == std::string::npos)
      out.push_back(line.substr(line.find_first_not_of(' ')));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Assembles SOURCE into NAME.o and links it statically with both link
// editors, into NAME.xol and NAME.lld.
::testing::AssertionResult link_both(xt::TempDir &dir, const char *source,
                                     const std::string &name) {
  if (!xt::compile(source, name + ".s", "-c", dir.file(name + ".o"), dir))
    return ::testing::AssertionFailure() << "assembling " << name;
  std::string args = "-static -e _start " + xt::quote(dir.file(name + ".o"));
  if (lt::link_with(true, args, dir.file(name + ".xol")) != 0)
    return ::testing::AssertionFailure() << "xol-link of " << name;
  if (lt::link_with(false, args, dir.file(name + ".lld")) != 0)
    return ::testing::AssertionFailure() << "ld.lld of " << name;
  return ::testing::AssertionSuccess();
}

TEST(DriverPlacement, SectionNamedAsAnOutputJoinsIt) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  xt::TempDir dir;
  ASSERT_TRUE(link_both(dir, kNotes, "n"));
  std::vector<std::string> got = notes(dir.file("n.xol"));
  EXPECT_EQ(got, notes(dir.file("n.lld")));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rfind("abc", 0), 0u) << got[0];
  EXPECT_EQ(got[1].rfind("xyz", 0), 0u) << got[1];
  EXPECT_EQ(lt::run_program(dir.file("n.xol")).output, "exit=0\n");
}

// Sections whose names are short, or begin like an output's patterns
// without matching them, are orphans of their own names; those a pattern
// takes join its output.  One byte and a symbol in each.
const char *const kNames = R"(  .text
  .globl _start
_start:
  movl $60, %eax
  xorl %edi, %edi
  syscall
  .section .te,"a"
s_te: .byte 1
  .section .tex,"ax"
s_tex: .byte 2
  .section .t,"a"
s_t: .byte 3
  .section x,"a"
s_x: .byte 4
  .section ab,"aw"
s_ab: .byte 5
  .section .rod,"a"
s_rod: .byte 6
  .section .rodata.q,"a"
s_rodata_q: .byte 7
  .section .text.q,"ax"
s_text_q: .byte 8
  .section .data.rel.ro.q,"aw"
s_relro_q: .byte 9
  .section .dat,"aw"
s_dat: .byte 10
  .section .bss.q,"aw",@nobits
s_bss_q: .zero 1
  .section .fini_array.q,"aw"
s_fa: .quad 0
)";

// "symbol section" for each s_ symbol of FILE, sorted.
std::vector<std::string> symbol_sections(const std::string &file) {
  std::vector<std::string> out;
  for (const std::string &line :
       xt::split_lines(xt::run("llvm-nm -f sysv " + xt::quote(file)).out)) {
    if (line.rfind("s_", 0) != 0)
      continue;
    std::vector<std::string> fields;
    size_t from = 0;
    for (size_t bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1)
      fields.push_back(line.substr(from, bar - from));
    fields.push_back(line.substr(from));
    auto trim = [](std::string f) {
      f.erase(0, f.find_first_not_of(' '));
      f.erase(f.find_last_not_of(' ') + 1);
      return f;
    };
    if (fields.size() >= 7)
      out.push_back(trim(fields[0]) + " " + trim(fields[6]));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DriverPlacement, ShortAndNearNamesAreOrphansOfTheirOwn) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(xt::tool_present("llvm-nm"));
  xt::TempDir dir;
  ASSERT_TRUE(link_both(dir, kNames, "names"));
  std::vector<std::string> got = symbol_sections(dir.file("names.xol"));
  EXPECT_EQ(got, symbol_sections(dir.file("names.lld")));
  const std::vector<std::string> want = {
      "s_ab ab",       "s_bss_q .bss",        "s_dat .dat",     "s_fa .fini_array",
      "s_relro_q .data.rel.ro", "s_rod .rod", "s_rodata_q .rodata", "s_t .t",
      "s_te .te",      "s_tex .tex",          "s_text_q .text", "s_x x"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(lt::run_program(dir.file("names.xol")).output, "exit=0\n");
}

// Names at the edges of the usual stems: the stem alone, and a stem
// followed by the start of a longer pattern of it, matched or not.
const char *const kStemNames = R"(  .text
  .globl _start
_start:
  movl $60, %eax
  xorl %edi, %edi
  syscall
  .section .text.,"ax"
s_text_dot: .byte 1
  .section .text.unlikely.q,"ax"
s_unlikely_q: .byte 2
  .section .text.hotter,"ax"
s_hotter: .byte 3
  .section .data.rel.ro.local.q,"aw"
s_local_q: .byte 4
  .section .data.rel.rox,"aw"
s_rox: .byte 5
  .section .data.q,"aw"
s_data_q: .byte 6
  .section .rodata.,"a"
s_rodata_dot: .byte 7
  .section .gcc_except_table.q,"a"
s_except_q: .byte 8
  .section .tdata.q,"awT"
s_tdata_q: .byte 9
  .section .tbss.q,"awT",@nobits
s_tbss_q: .zero 1
)";

TEST(DriverPlacement, NamesAtTheEdgesOfTheStemsGoWhereTheirPatternsSay) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(xt::tool_present("llvm-nm"));
  xt::TempDir dir;
  ASSERT_TRUE(link_both(dir, kStemNames, "stems"));
  std::vector<std::string> got = symbol_sections(dir.file("stems.xol"));
  EXPECT_EQ(got, symbol_sections(dir.file("stems.lld")));
  const std::vector<std::string> want = {
      "s_data_q .data",       "s_except_q .gcc_except_table", "s_hotter .text",
      "s_local_q .data.rel.ro", "s_rodata_dot .rodata",     "s_rox .data",
      "s_tbss_q .tbss",       "s_tdata_q .tdata",           "s_text_dot .text",
      "s_unlikely_q .text"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(lt::run_program(dir.file("stems.xol")).output, "exit=0\n");
}

// An object of COUNT sections of one byte each, code and read-only data
// by turns, each with a symbol PREFIX and its number.
std::string many_sections(const std::string &prefix, int count) {
  std::string src;
  for (int i = 0; i < count; i++) {
    std::string n = prefix + std::to_string(i);
    src += i % 4 == 3 ? "  .section .rodata." + n + ",\"a\"\n"
                      : "  .section .text." + n + ",\"ax\"\n";
    src += "  .globl " + n + "\n" + n + ": .byte " + std::to_string(i % 200) + "\n";
  }
  return src;
}

// More sections than the driver keeps together in one block: every one
// still lands where ld.lld puts it.
TEST(DriverPlacement, InputsOfTensOfThousandsOfSectionsEach) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(xt::tool_present("llvm-nm"));
  xt::TempDir dir;
  std::string start = std::string(kNotes, strstr(kNotes, "  .section"));
  ASSERT_TRUE(xt::compile(start, "start.s", "-c", dir.file("start.o"), dir));
  ASSERT_TRUE(xt::compile(many_sections("a", 40000), "a.s", "-c", dir.file("a.o"), dir));
  ASSERT_TRUE(xt::compile(many_sections("b", 40000), "b.s", "-c", dir.file("b.o"), dir));
  std::string args = "-static -e _start " + xt::quote(dir.file("start.o")) + " " +
                     xt::quote(dir.file("a.o")) + " " + xt::quote(dir.file("b.o"));
  ASSERT_EQ(lt::link_with(true, args, dir.file("many.xol")), 0);
  ASSERT_EQ(lt::link_with(false, args, dir.file("many.lld")), 0);
  // The symbols of the sections, each at its offset from the first
  // section of its output (the two link editors start the image at
  // different addresses).
  auto placed = [](const std::string &file) {
    std::map<std::string, uint64_t> all = lt::symbol_values(file), m;
    for (const auto &[name, value] : all)
      if (name.size() > 1 && (name[0] == 'a' || name[0] == 'b') && isdigit(name[1]))
        m[name] = value - all.at(std::stoi(name.substr(1)) % 4 == 3 ? "a3" : "a0");
    return m;
  };
  std::map<std::string, uint64_t> got = placed(dir.file("many.xol"));
  EXPECT_EQ(got.size(), 80000u);
  EXPECT_TRUE(got == placed(dir.file("many.lld")));
  EXPECT_EQ(got["a1"], 1u);
  EXPECT_EQ(got["b0"], got["a39998"] + 1);
  EXPECT_EQ(got["b3"], got["a39999"] + 1);
  EXPECT_EQ(lt::run_program(dir.file("many.xol")).output, "exit=0\n");
}

}  // namespace
