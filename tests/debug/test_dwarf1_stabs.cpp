// The DWARF 1 reader and the stabs lookup over assembled fixtures.
#include <gtest/gtest.h>

#include <cstring>

#include "debug/dwarf1.h"
#include "debug/dwarf2.h"
#include "debug/debug_util.h"

namespace {

// Assembles tests/fixtures/debug/NAME.s, links it with ld.lld (entry
// ENTRY) and returns the linked file.
std::string assemble_and_link(const xt::TempDir &dir, const std::string &name,
                              const std::string &entry) {
  std::string src = xt::source_path("tests/fixtures/debug/" + name + ".s");
  std::string obj = dir.file(name + ".o"), out = dir.file(name);
  // Either command failing gives an empty string, which callers test before opening anything. The
  // linker is not run when assembling failed, because || stops at the first non-zero status.
  if (xt::run("clang -c " + xt::quote(src) + " -o " + xt::quote(obj)).status != 0 ||
      xt::run("ld.lld -e " + entry + " " + xt::quote(obj) + " -o " + xt::quote(out)).status != 0)
    return "";
  return out;
}

// Returns an absolute address: a symbol's value counts from its section, so the section's vma is
// added, or 0 for a symbol without a section. An unknown name records a test failure without
// stopping the test and gives 0.
uint64_t symbol_value(const dt::Opened &f, const char *name) {
  for (asymbol **p = f.syms; p && *p; p++)
    if (strcmp((*p)->name, name) == 0)
      return (*p)->value + ((*p)->section ? (*p)->section->vma : 0);
  ADD_FAILURE() << "no symbol " << name;
  return 0;
}

// One lookup at symbol plus delta. A null file or function means that the reader must hand back a
// null pointer there, not that the value goes unchecked.
struct Dwarf1Case {
  const char *symbol;
  uint64_t delta;
  bool found;
  const char *file;
  unsigned line;
  const char *function;
};

TEST(Dwarf1, UnitsLinesAndFunctions) {
  xt::TempDir dir;
  std::string prog = assemble_and_link(dir, "dwarf1", "f1");
  ASSERT_FALSE(prog.empty());
  dt::Opened f(prog);
  ASSERT_NE(f.d, nullptr);
  const std::vector<Dwarf1Case> cases = {
      {"f1", 0, true, "one.c", 10, "f1"},
      {"f1", 4, true, "one.c", 10, "f1"},
      {"f1", 5, true, "one.c", 11, "f1"},
      {"f2", 3, true, "one.c", 20, "f2"},
      {"f2", 15, true, "one.c", 20, "f2"},
      // The end of one unit is the start of the next.
      {"f2_end", 0, true, "two.c", 30, nullptr},
      // The second unit has no children: a line but no function.
      {"g", 0, true, "two.c", 30, nullptr},
      {"g", 9, true, "two.c", 31, nullptr},
      // The unit whose sibling points at itself and whose table is cut.
      {"other", 2, false, nullptr, 0, nullptr},
      {"other_end", 100, false, nullptr, 0, nullptr},
  };
  // The state starts out null and is shared by both passes, so the second pass asks everything
  // again with what the first one left behind and must get the same answers.
  void *state = nullptr;
  for (int pass = 0; pass < 2; pass++) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.symbol) + "+" + std::to_string(c.delta));
      uint64_t a = symbol_value(f, c.symbol) + c.delta;
      asection *text = xol_get_section_by_name(f.d, ".text");
      ASSERT_NE(text, nullptr);
      const char *file = nullptr, *func = nullptr;
      unsigned int line = 0;
      // The reader takes an offset into the section, hence the subtraction of text->vma from the
      // absolute address.
      EXPECT_EQ(_xol_dwarf1_find_nearest_line(f.d, f.syms, text, a - text->vma, &file, &func,
                                              &line, &state),
                c.found);
      if (c.file)
        EXPECT_STREQ(file, c.file);
      else
        EXPECT_EQ(file, nullptr);
      EXPECT_EQ(line, c.line);
      if (c.function)
        EXPECT_STREQ(func, c.function);
      else
        EXPECT_EQ(func, nullptr);
    }
  }
}

TEST(Dwarf1, WithoutDebugSectionEveryCallAnswersFalse) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("int f(void) { return 1; }\n", "p.c", "-c -g0", dir.file("p.o"), dir));
  dt::Opened f(dir.file("p.o"));
  ASSERT_NE(f.d, nullptr);
  asection *text = xol_get_section_by_name(f.d, ".text");
  ASSERT_NE(text, nullptr);
  void *state = nullptr;
  for (int i = 0; i < 3; i++) {
    // Values that are neither null nor 0 show that a failed call clears all three results instead
    // of leaving them alone.
    const char *file = "x", *func = "y";
    unsigned int line = 7;
    EXPECT_FALSE(
        _xol_dwarf1_find_nearest_line(f.d, f.syms, text, 0, &file, &func, &line, &state));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(func, nullptr);
    EXPECT_EQ(line, 0u);
  }
}

// Entries whose sibling does not move forward, and entries cut short.
TEST(Dwarf1, ParseDieBounds) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("int x;\n", "t.c", "-c", dir.file("t.o"), dir));
  dt::Opened f(dir.file("t.o"));
  ASSERT_NE(f.d, nullptr);
  xol_dwarf1::dwarf1_die die;
  // length 12: tag, then a 2-byte block claiming 200 bytes.
  const uint8_t block_past[] = {12, 0, 0, 0, 0x11, 0, 0x03, 0, 200, 0, 1, 2};
  // Ten bytes are used up before the block's contents, so only 2 of the claimed 200 are there and
  // the whole entry is refused.
  EXPECT_FALSE(xol_dwarf1::parse_die(f.d, &die, block_past, block_past + sizeof block_past));
  // A length past the end, and a length of 0.
  const uint8_t too_long[] = {40, 0, 0, 0, 0x11, 0};
  EXPECT_FALSE(xol_dwarf1::parse_die(f.d, &die, too_long, too_long + sizeof too_long));
  const uint8_t zero[] = {0, 0, 0, 0};
  // A zero length would leave a walk over entries standing on the same spot.
  EXPECT_FALSE(xol_dwarf1::parse_die(f.d, &die, zero, zero + sizeof zero));
  // A 4-byte value cut by the entry's end is not read.
  const uint8_t cut[] = {10, 0, 0, 0, 0x11, 0, 0x11, 0x01, 0x34, 0x12};
  // The length of 10 fits the array, so the entry is accepted: 4 bytes of length, 2 of tag, 2 of
  // attribute, and then only 2 of the 4 value bytes. The tag stays usable and low_pc reads as 0.
  ASSERT_TRUE(xol_dwarf1::parse_die(f.d, &die, cut, cut + sizeof cut));
  EXPECT_EQ(die.tag, 0x11);
  EXPECT_EQ(die.low_pc, 0u);
  // An unterminated name is skipped, not kept.
  const uint8_t name[] = {11, 0, 0, 0, 0x11, 0, 0x38, 0, 'a', 'b', 'c'};
  // The 11 bytes end right after 'c' with no zero, so keeping a pointer would let string functions
  // run past the entry.
  ASSERT_TRUE(xol_dwarf1::parse_die(f.d, &die, name, name + sizeof name));
  EXPECT_EQ(die.name, nullptr);
}

struct StabCase {
  const char *symbol;
  uint64_t delta;
  bool found;
  const char *file;
  unsigned line;
  const char *function;
};

TEST(Stabs, IndexAndScan) {
  xt::TempDir dir;
  std::string prog = assemble_and_link(dir, "stabs", "main");
  ASSERT_FALSE(prog.empty());
  dt::Opened f(prog);
  ASSERT_NE(f.d, nullptr);
  asection *text = xol_get_section_by_name(f.d, ".text");
  ASSERT_NE(text, nullptr);
  // The rows share one state, so their order matters: main+5 comes straight after main+4 to
  // continue from the position the lookup before it left.
  const std::vector<StabCase> cases = {
      {"main", 0, true, "/src/main.c", 5, "main"},
      {"main", 3, true, "/src/main.c", 5, "main"},
      {"main", 4, true, "/src/main.c", 6, "main"},
      {"main", 5, true, "/src/main.c", 6, "main"},  // the cached scan goes on
      {"main", 20, true, "/src/inc.h", 100, "main"},
      {"helper", 0, true, "/src/main.c", 20, "helper"},
      {"helper", 7, true, "/src/main.c", 21, "helper"},
      // No functions: absolute line addresses.
      {"nofunc", 2, true, "nofunc.c", 50, nullptr},
      {"nofunc", 9, true, "nofunc.c", 51, nullptr},
  };
  void *state = nullptr;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.symbol) + "+" + std::to_string(c.delta));
    uint64_t a = symbol_value(f, c.symbol) + c.delta;
    bool found = false;
    const char *file = nullptr, *func = nullptr;
    unsigned int line = 0;
    // Two results are kept apart: the return value tells whether the stabs could be used at all,
    // and found whether this address has an entry.
    ASSERT_TRUE(_xol_stab_section_find_nearest_line(f.d, f.syms, text, a - text->vma, &found,
                                                    &file, &func, &line, &state));
    EXPECT_EQ(found, c.found);
    EXPECT_STREQ(file, c.file);
    EXPECT_EQ(line, c.line);
    if (c.function)
      EXPECT_STREQ(func, c.function);
    else
      EXPECT_EQ(func, nullptr);
  }
  // Before the first entry: nothing, and the file name stays the file's.
  bool found = true;
  const char *file = nullptr, *func = nullptr;
  unsigned int line = 0;
  ASSERT_TRUE(_xol_stab_section_find_nearest_line(f.d, f.syms, text, 0, &found, &file, &func,
                                                  &line, &state));
  // Offset 0 lies before the first entry only if main does not start the section, so the checks
  // depend on where the linker put it.
  if (symbol_value(f, "main") > text->vma) {
    EXPECT_FALSE(found);
    EXPECT_STREQ(file, f.d->file_name);
  }
}

TEST(Stabs, PcRelativeRelocationIsRefused) {
  xt::TempDir dir;
  std::string src = dir.file("pcrel.s");
  // The last field is the distance from main in .text to a place in .stab. The assembler cannot
  // work out a distance between two sections, so it leaves a PC-relative relocation in the object.
  xt::write_file(src,
                 "  .text\nmain: nop\n  .section .stabstr,\"\",@progbits\n  .byte 0\n"
                 "  .asciz \"main:F1\"\n  .section .stab,\"\",@progbits\n"
                 "  .long 1\n  .byte 0x24, 0\n  .short 0\n  .long main - .\n");
  ASSERT_EQ(xt::run("clang -c " + xt::quote(src) + " -o " + xt::quote(dir.file("pcrel.o"))).status,
            0);
  dt::Opened f(dir.file("pcrel.o"));
  ASSERT_NE(f.d, nullptr);
  asection *text = xol_get_section_by_name(f.d, ".text");
  xt::Messages cap;
  void *state = nullptr;
  // A refusal leaves the state null, so each further call starts from scratch and has to refuse
  // again.
  for (int i = 0; i < 3; i++) {
    bool found = false;
    const char *file = nullptr, *func = nullptr;
    unsigned int line = 0;
    EXPECT_FALSE(_xol_stab_section_find_nearest_line(f.d, f.syms, text, 0, &found, &file, &func,
                                                     &line, &state));
    EXPECT_EQ(state, nullptr);
  }
  EXPECT_TRUE(cap.saw("unsupported .stab relocation"));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
}

TEST(Stabs, WithoutStabsNothingIsFound) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("int f(void) { return 1; }\n", "p.c", "-c -g0", dir.file("p.o"), dir));
  dt::Opened f(dir.file("p.o"));
  ASSERT_NE(f.d, nullptr);
  asection *text = xol_get_section_by_name(f.d, ".text");
  void *state = nullptr;
  // Set to true beforehand so that the check below proves the call wrote false.
  bool found = true;
  const char *file = nullptr, *func = nullptr;
  unsigned int line = 0;
  EXPECT_TRUE(_xol_stab_section_find_nearest_line(f.d, f.syms, text, 0, &found, &file, &func,
                                                  &line, &state));
  EXPECT_FALSE(found);
  // Finding no stabs is a success with a state left behind, unlike the refused relocation, where
  // the state stays null.
  EXPECT_NE(state, nullptr);
}

}  // namespace
