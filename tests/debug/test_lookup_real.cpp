// Line lookup on programs compiled and linked at test time, compared with
// llvm-addr2line -f -i.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>

#include "debug/dwarf2-internal.h"
#include "debug/dwarf2.h"
#include "debug/debug_util.h"

namespace {

std::string fixture(const std::string &name) {
  return xt::read_file(xt::source_path("tests/fixtures/debug/" + name));
}

// Builds SOURCE with FLAGS and links it with ld.lld into DIR/OUT.
bool build(const xt::TempDir &dir, const std::string &source, const std::string &flags,
           const std::string &out, const std::string &link_flags = "") {
  return dt::build_program(dir, {source}, flags, out, link_flags);
}

// Every function symbol and every STEP-th byte inside each function.
std::vector<uint64_t> sample_addresses(const std::string &path, uint64_t step) {
  std::vector<uint64_t> addrs;
  for (auto [a, size] : dt::function_symbols(path)) {
    addrs.push_back(a);
    for (uint64_t off = step; off < size; off += step)
      addrs.push_back(a + off);
  }
  return addrs;
}

// Compares every answer with llvm-addr2line; addresses whose row has line
// 0 are left out (the reader then answers from the symbol table).
void expect_same_as_reference(const std::string &path, const xt::TempDir &dir,
                              const std::string &answer_from = "") {
  auto addrs = sample_addresses(path, 5);
  ASSERT_GT(addrs.size(), 10u);
  auto ref = dt::reference_answers(path, addrs, dir);
  dt::Opened f(answer_from.empty() ? path : answer_from);
  ASSERT_NE(f.d, nullptr);
  size_t compared = 0;
  for (uint64_t a : addrs) {
    const auto &want = ref[a];
    if (want.size() < 2 || want[1].size() < 2 || want[1].substr(want[1].size() - 2) == ":0")
      continue;
    compared++;
    EXPECT_EQ(f.lookup(a), want) << "address 0x" << std::hex << a;
  }
  EXPECT_GT(compared, addrs.size() / 2);
}

struct Variant {
  const char *name;
  const char *source;
  const char *flags;
};

class RealPrograms : public ::testing::TestWithParam<Variant> {};

TEST_P(RealPrograms, AnswersLikeLlvmAddr2line) {
  xt::TempDir dir;
  ASSERT_TRUE(build(dir, GetParam().source, GetParam().flags, "prog"));
  expect_same_as_reference(dir.file("prog"), dir);
}

INSTANTIATE_TEST_SUITE_P(
    Dwarf4, RealPrograms,
    ::testing::Values(Variant{"c_O0", "lookup.c", "-gdwarf-4 -O0"},
                      Variant{"c_O2", "lookup.c", "-gdwarf-4 -O2"},
                      Variant{"cxx_O0", "lookup.cpp", "-gdwarf-4 -O0"},
                      Variant{"cxx_O2_inlining", "lookup.cpp", "-gdwarf-4 -O2"},
                      Variant{"cxx_dwarf64", "lookup.cpp", "-gdwarf-4 -gdwarf64 -O2"},
                      Variant{"cxx_function_sections", "lookup.cpp",
                              "-gdwarf-4 -O2 -ffunction-sections"},
                      Variant{"cxx_zlib", "lookup.cpp", "-gdwarf-4 -O2 -gz=zlib"},
                      Variant{"c_zlib_dwarf64", "lookup.c", "-gdwarf-4 -gdwarf64 -O1 -gz=zlib"}),
    [](const ::testing::TestParamInfo<Variant> &i) { return std::string(i.param.name); });

TEST(SeparateDebugFiles, DebugLinkAndBuildIdAnswerLikeTheFullFile) {
  xt::TempDir dir;
  ASSERT_TRUE(build(dir, "lookup.cpp", "-gdwarf-4 -O2", "prog", "-Wl,--build-id=sha1"));
  std::string prog = dir.file("prog");
  ASSERT_EQ(xt::run("llvm-objcopy --only-keep-debug " + xt::quote(prog) + " " +
                    xt::quote(dir.file("prog.debug")))
                .status,
            0);
  ASSERT_EQ(xt::run("cd " + xt::quote(dir.path()) +
                    " && llvm-objcopy --strip-debug --add-gnu-debuglink=prog.debug prog "
                    "prog.linked")
                .status,
            0);
  // Found through the debug link, next to the program.
  expect_same_as_reference(prog, dir, dir.file("prog.linked"));

  // Found by build id under .build-id/ in the current directory.
  auto note = xt::run("llvm-readelf -n " + xt::quote(prog) + " | awk '/Build ID/{print $3}'");
  std::string id = note.out.substr(0, note.out.find('\n'));
  ASSERT_GE(id.size(), 4u);
  std::string sub = dir.file("cwd/.build-id/" + id.substr(0, 2));
  ASSERT_EQ(xt::run("mkdir -p " + xt::quote(sub) + " && cp " + xt::quote(dir.file("prog.debug")) +
                    " " + xt::quote(sub + "/" + id.substr(2) + ".debug") +
                    " && llvm-objcopy --strip-debug " + xt::quote(prog) + " " +
                    xt::quote(dir.file("prog.byid")))
                .status,
            0);
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(dir.file("cwd").c_str()), 0);
  expect_same_as_reference(prog, dir, dir.file("prog.byid"));
  ASSERT_EQ(chdir(old_cwd), 0);
}

// Function names that come from the separate debug file's symbol table
// stay valid when a rebuild of the reader's state closes that file, and the
// rebuilt state answers for the new section addresses.
TEST(SeparateDebugFiles, RebuildAfterSectionsMoved) {
  xt::TempDir dir;
  ASSERT_TRUE(build(dir, "lookup.c", "-gdwarf-4 -O1", "prog"));
  ASSERT_EQ(xt::run("cd " + xt::quote(dir.path()) +
                    " && llvm-objcopy --only-keep-debug prog prog.debug && llvm-objcopy "
                    "--strip-debug --add-gnu-debuglink=prog.debug prog prog.linked")
                .status,
            0);
  dt::Opened full(dir.file("prog"));
  dt::Opened f(dir.file("prog.linked"));
  ASSERT_NE(full.d, nullptr);
  ASSERT_NE(f.d, nullptr);
  uint64_t main_addr = 0;
  for (asymbol **p = f.syms; p && *p; p++)
    if (strcmp((*p)->name, "main") == 0)
      main_addr = (*p)->value + (*p)->section->vma;
  ASSERT_NE(main_addr, 0u);
  auto want = full.lookup(main_addr + 4);
  EXPECT_EQ(f.lookup(main_addr + 4), want);
  asection *text = f.section_of(main_addr);
  ASSERT_NE(text, nullptr);
  for (int round = 0; round < 3; round++) {
    // Moving .text changes what the recorded addresses say: the state is
    // built again, which closes and reopens the debug file.
    text->vma += 0x100000;
    // The DWARF addresses no longer match; the symbol table still names
    // the function.
    const char *file = nullptr, *func = nullptr;
    unsigned int line = 0, disc = 0;
    ASSERT_TRUE(f.d->target->nearest_line(f.d, f.syms, text, main_addr + 4 - (text->vma - 0x100000),
                                          &file, &func, &line, &disc));
    ASSERT_NE(func, nullptr);
    EXPECT_STREQ(func, "main");
    EXPECT_EQ(line, 0u);
    text->vma -= 0x100000;
    EXPECT_EQ(f.lookup(main_addr + 4), want);
  }
}

// Units that use forms this reader does not read are reported; the
// function still comes from the symbol table.
TEST(Dwarf5, UnreadFormsFallBackToTheSymbolTable) {
  xt::TempDir dir;
  ASSERT_TRUE(build(dir, "lookup.c", "-gdwarf-5 -O1", "prog"));
  xt::Messages cap;
  dt::Opened f(dir.file("prog"));
  ASSERT_NE(f.d, nullptr);
  auto names = xt::run("llvm-nm --defined-only " + xt::quote(dir.file("prog")));
  int checked = 0;
  for (const auto &l : xt::split_lines(names.out)) {
    char addr[64], type[8], name[256];
    if (sscanf(l.c_str(), "%63s %7s %255s", addr, type, name) != 3 ||
        (strcmp(name, "main") != 0 && strcmp(name, "fill") != 0))
      continue;
    uint64_t a = strtoull(addr, nullptr, 16);
    asection *sec = f.section_of(a);
    ASSERT_NE(sec, nullptr);
    const char *file = nullptr, *func = nullptr;
    unsigned int line = 0, disc = 0;
    void *state = nullptr;
    int r = _xol_dwarf2_find_nearest_line(f.d, f.syms, nullptr, sec, a - sec->vma, &file, &func,
                                          &line, &disc, debug_section_name_table, &state);
    EXPECT_EQ(r, 2);
    ASSERT_NE(func, nullptr);
    EXPECT_STREQ(func, name);
    EXPECT_EQ(line, 0u);
    _xol_dwarf2_cleanup_debug_info(f.d, &state);
    EXPECT_EQ(f.lookup(a)[0], name);
    checked++;
  }
  EXPECT_EQ(checked, 2);
  EXPECT_TRUE(cap.saw("DWARF error: invalid or unhandled FORM value: 0x"));
}

// A relocatable object with one code section per function: every section
// starts at 0, the reader gives them addresses only for the lookup.
TEST(Relocatable, FunctionSectionsResolveAndAddressesAreRestored) {
  xt::TempDir dir;
  std::string src = dir.file("lookup.c");
  xt::write_file(src, fixture("lookup.c"));
  ASSERT_EQ(xt::run("clang -c -gdwarf-4 -O1 -ffunction-sections " + xt::quote(src) + " -o " +
                    xt::quote(dir.file("lookup.o")))
                .status,
            0);
  dt::Opened f(dir.file("lookup.o"));
  ASSERT_NE(f.d, nullptr);
  ASSERT_NE(f.syms, nullptr);
  int checked = 0;
  for (asymbol **p = f.syms; *p; p++) {
    asymbol *s = *p;
    if (!(s->flags & SYF_FUNCTION) || !s->section || strncmp(s->section->name, ".text.", 6) != 0)
      continue;
    const char *file = nullptr, *func = nullptr;
    unsigned int line = 0, disc = 0;
    ASSERT_TRUE(f.d->target->nearest_line(f.d, f.syms, s->section, s->value + 1, &file, &func,
                                          &line, &disc))
        << s->name;
    EXPECT_STREQ(func, s->name);
    ASSERT_NE(file, nullptr);
    EXPECT_NE(strstr(file, "lookup.c"), nullptr);
    EXPECT_GT(line, 0u);
    checked++;
    for (asection *sec = f.d->first_section; sec; sec = sec->next)
      EXPECT_EQ(sec->vma, 0u) << sec->name;
  }
  EXPECT_GE(checked, 3);
}

// The same object with a broken .debug_info: nothing is found, and the
// section addresses are still 0 afterwards.
TEST(Relocatable, FailedBuildRestoresSectionAddresses) {
  xt::TempDir dir;
  std::string src = dir.file("lookup.c");
  xt::write_file(src, fixture("lookup.c"));
  std::string obj = dir.file("lookup.o"), bad = dir.file("bad.o");
  ASSERT_EQ(xt::run("clang -c -gdwarf-4 -O1 -ffunction-sections " + xt::quote(src) + " -o " +
                    xt::quote(obj))
                .status,
            0);
  // A .debug_info whose only unit has version 9.
  xt::write_bytes(dir.file("info.bin"), {0x07, 0, 0, 0, 9, 0, 0, 0, 0, 0, 8});
  // Its relocations went with the old contents.
  ASSERT_EQ(xt::run("llvm-objcopy --update-section .debug_info=" + xt::quote(dir.file("info.bin")) +
                    " --remove-section .rela.debug_info " + xt::quote(obj) + " " + xt::quote(bad) +
                    " 2>&1")
                .status,
            0);
  xt::Messages cap;
  dt::Opened f(bad);
  ASSERT_NE(f.d, nullptr);
  for (int round = 0; round < 2; round++) {
    for (asymbol **p = f.syms; p && *p; p++) {
      asymbol *s = *p;
      if (!(s->flags & SYF_FUNCTION) || !s->section)
        continue;
      const char *file = nullptr, *func = nullptr;
      unsigned int line = 0;
      void *state = nullptr;
      EXPECT_NE(_xol_dwarf2_find_nearest_line(f.d, f.syms, nullptr, s->section, s->value, &file,
                                              &func, &line, nullptr, debug_section_name_table,
                                              &state),
                1);
      EXPECT_EQ(line, 0u);
      _xol_dwarf2_cleanup_debug_info(f.d, &state);
      for (asection *sec = f.d->first_section; sec; sec = sec->next)
        EXPECT_EQ(sec->vma, 0u) << sec->name;
    }
  }
  // The unit header is refused.
  EXPECT_TRUE(cap.saw("found dwarf version '9'"));
}

// Lookups by symbol: declaration lines of functions and variables, the same
// before and after the name tables replace the walk over units.
TEST(SymbolMode, DeclarationLinesBeforeAndAfterTheNameTables) {
  xt::TempDir dir;
  std::string src;
  for (int i = 0; i < 60; i++)
    src += "int var" + std::to_string(i) + " = " + std::to_string(i) + ";\n" +
           "__attribute__((noinline)) int fn" + std::to_string(i) + "(int x) { return x + var" +
           std::to_string(i) + "; }\n";
  src += "int main(void) { return fn0(1); }\n";
  xt::write_file(dir.file("many.c"), src);
  ASSERT_EQ(xt::run("clang -fuse-ld=lld -gdwarf-4 -O1 " + xt::quote(dir.file("many.c")) + " -o " +
                    xt::quote(dir.file("many")))
                .status,
            0);
  dt::Opened f(dir.file("many"));
  ASSERT_NE(f.d, nullptr);
  std::map<std::string, asymbol *> by_name;
  for (asymbol **p = f.syms; *p; p++)
    by_name[(*p)->name] = *p;
  // Three rounds of 120 lookups: the hash tables take over after 100.
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 60; i++) {
      for (const char *kind : {"fn", "var"}) {
        std::string name = kind + std::to_string(i);
        ASSERT_TRUE(by_name.count(name)) << name;
        const char *file = nullptr;
        unsigned int line = 0;
        ASSERT_TRUE(f.d->target->symbol_line(f.d, f.syms, by_name[name], &file, &line))
            << name << " round " << round;
        EXPECT_EQ(line, static_cast<unsigned>(2 * i + (kind[0] == 'f' ? 2 : 1))) << name;
        ASSERT_NE(file, nullptr);
        EXPECT_NE(strstr(file, "many.c"), nullptr);
      }
    }
  }
}

// A static data member declared in its class and defined outside it: the
// definition's DW_AT_specification names a DW_TAG_member further on, which
// is valid DWARF and gives no message.
TEST(VariableSpecification, StaticDataMemberGivesNoMessage) {
  xt::TempDir dir;
  ASSERT_TRUE(build(dir, "static-member.cpp", "-gdwarf-4 -O0", "prog"));
  xt::Messages messages;
  dt::Opened f(dir.file("prog"));
  ASSERT_NE(f.d, nullptr);
  asymbol *main_sym = nullptr;
  for (asymbol **p = f.syms; *p; p++)
    if (strcmp((*p)->name, "main") == 0)
      main_sym = *p;
  ASSERT_NE(main_sym, nullptr);
  std::vector<std::string> answer = f.lookup(main_sym->value + main_sym->section->vma);
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0], "main");
  EXPECT_NE(answer[1].find("static-member.cpp:10"), std::string::npos) << answer[1];
  EXPECT_EQ(messages.text(), "");
}

// Every answer is the same whether the descriptor was asked other
// questions before, the same question before, or nothing: in an -O2 C++
// program, static initialisers inline calls whose rows have line 0, and a
// unit read by an earlier question answered those as "not found" (the
// symbol table then named the outer function, without its directory).
TEST(LookupOrder, AnswersDoNotDependOnEarlierQuestions) {
  xt::TempDir dir;
  ASSERT_TRUE(build(dir, "lookup-order.cpp", "-gdwarf-4 -O2", "prog"));
  std::string prog = dir.file("prog");
  std::vector<uint64_t> addrs = sample_addresses(prog, 7);
  ASSERT_GT(addrs.size(), 20u);
  auto ref = dt::reference_answers(prog, addrs, dir);
  dt::Opened shared(prog);
  ASSERT_NE(shared.d, nullptr);
  size_t line_zero = 0;
  for (uint64_t a : addrs) {
    SCOPED_TRACE(testing::Message() << "address 0x" << std::hex << a);
    std::vector<std::string> first = shared.lookup(a);
    EXPECT_EQ(shared.lookup(a), first);
    dt::Opened fresh(prog);
    ASSERT_NE(fresh.d, nullptr);
    EXPECT_EQ(fresh.lookup(a), first);
    const auto &want = ref[a];
    if (want.size() >= 2 && want[1].size() > 2 && want[1].substr(want[1].size() - 2) == ":0" &&
        want[1][0] == '/') {
      // A row with line 0 inside a function of the unit: llvm-addr2line
      // names the file and the inlined function as the unit does.
      line_zero++;
      EXPECT_EQ(first, want);
    }
  }
  EXPECT_GT(line_zero, 0u);
}

// Damaged debugging sections of a linked program: lookups answer what they
// can (the symbol table names the function), the example program runs to
// the end, and nothing is allocated from the damaged sizes.
TEST(DamagedFiles, DebugSectionsWithImpossibleSizes) {
  struct Case {
    const char *label;
    const char *link_flags;
    const char *section;
    bool in_contents;  // patch the compression header rather than sh_size
    uint64_t value;
  };
  const Case cases[] = {
      // A compressed .debug_line whose header says it inflates to nothing.
      {"zero_size_compressed_line", "-Wl,--compress-debug-sections=zlib", ".debug_line", true, 0},
      // A .debug_info far larger than the file.
      {"info_past_the_file", "", ".debug_info", false, 0x400000000099ull},
      {"abbrev_past_the_file", "", ".debug_abbrev", false, 0x400000000099ull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    xt::TempDir dir;
    ASSERT_TRUE(build(dir, "lookup.c", "-gdwarf-4 -O0", "prog", c.link_flags));
    std::vector<uint8_t> bytes = xt::read_bytes(dir.file("prog"));
    size_t h = dt::elf64_section_header(bytes, c.section);
    ASSERT_NE(h, 0u);
    if (c.in_contents) {
      uint64_t offset = 0;
      for (int i = 7; i >= 0; i--)
        offset = (offset << 8) | bytes[h + 0x18 + i];
      ASSERT_LT(offset + 24, bytes.size());
      dt::put_le(bytes, offset + 8, c.value, 8);  // ch_size
    } else {
      dt::put_le(bytes, h + 0x20, c.value, 8);  // sh_size
    }
    std::string damaged = dir.file("damaged");
    xt::write_bytes(damaged, bytes);

    uint64_t main_addr = 0;
    for (const auto &l : xt::split_lines(xt::run("llvm-nm " + xt::quote(damaged)).out))
      if (l.size() > 7 && l.substr(l.size() - 7) == " T main")
        main_addr = strtoull(l.c_str(), nullptr, 16);
    ASSERT_NE(main_addr, 0u);
    char hex_addr[32];
    snprintf(hex_addr, sizeof hex_addr, "0x%llx", static_cast<unsigned long long>(main_addr));
    {
      xt::Messages quiet;
      dt::Opened f(damaged);
      ASSERT_NE(f.d, nullptr);
      std::vector<std::string> answer = f.lookup(main_addr);
      ASSERT_GE(answer.size(), 2u);
      EXPECT_EQ(answer[0], "main");
      // Asked again, the same answer.
      EXPECT_EQ(f.lookup(main_addr), answer);
    }
    {
      // Without a symbol table the sections are read as stored.
      xt::Messages quiet;
      dt::Opened f(damaged);
      ASSERT_NE(f.d, nullptr);
      free(f.syms);
      f.syms = nullptr;
      EXPECT_GE(f.lookup(main_addr).size(), 2u);
    }
    std::string tool = std::string(XOL_BINARY_DIR) + "/examples/xol-addr2line";
    auto run = xt::run(xt::quote(tool) + " -f -i -e " + xt::quote(damaged) + " " +
                       hex_addr + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
  }
}

// The example program prints what llvm-addr2line prints, inlined callers
// included.
TEST(Example, XolAddr2lineMatchesLlvmAddr2line) {
  std::string tool = std::string(XOL_BINARY_DIR) + "/examples/xol-addr2line";
  ASSERT_EQ(xt::run("test -x " + xt::quote(tool)).status, 0) << tool << " was not built";
  xt::TempDir dir;
  ASSERT_TRUE(build(dir, "lookup.cpp", "-gdwarf-4 -O2", "prog"));
  std::string prog = dir.file("prog");
  std::string in;
  char buf[32];
  dt::Opened f(prog);
  ASSERT_NE(f.d, nullptr);
  for (auto [a, size] : dt::function_symbols(prog)) {
    asection *sec = f.section_of(a);
    if (!sec || !(sec->flags & SF_CODE))
      continue;
    snprintf(buf, sizeof buf, "%llx\n", static_cast<unsigned long long>(a));
    in += buf;
  }
  xt::write_file(dir.file("in.txt"), in);
  auto mine = xt::run(xt::quote(tool) + " -f -i -a -e " + xt::quote(prog) + " < " +
                      xt::quote(dir.file("in.txt")) + " 2>/dev/null");
  auto ref = xt::run("llvm-addr2line -f -i -a -e " + xt::quote(prog) + " < " +
                     xt::quote(dir.file("in.txt")));
  EXPECT_EQ(mine.status, 0);
  EXPECT_EQ(mine.out, ref.out);
}

}  // namespace

namespace {

// Names and abstract instances in the alternate file named by
// .gnu_debugaltlink; without that file the reference is reported and the
// symbol table names the function.
TEST(AlternateFile, NamesAndAbstractInstancesComeFromIt) {
  xt::TempDir dir;
  auto as = [&](const std::string &name) {
    return xt::run("clang -c " + xt::quote(xt::source_path("tests/fixtures/debug/" + name + ".s")) +
                   " -o " + xt::quote(dir.file(name + ".o")))
               .status == 0;
  };
  ASSERT_TRUE(as("alt-file"));
  ASSERT_TRUE(as("alt-main"));
  ASSERT_EQ(xt::run("ld.lld " + xt::quote(dir.file("alt-main.o")) + " -o " +
                    xt::quote(dir.file("alt-main")))
                .status,
            0);
  uint64_t f = 0, g = 0;
  for (const auto &l : xt::split_lines(xt::run("llvm-nm " + xt::quote(dir.file("alt-main"))).out)) {
    char addr[64], type[8], name[64];
    if (sscanf(l.c_str(), "%63s %7s %63s", addr, type, name) == 3) {
      if (strcmp(name, "f") == 0)
        f = strtoull(addr, nullptr, 16);
      if (strcmp(name, "g") == 0)
        g = strtoull(addr, nullptr, 16);
    }
  }
  ASSERT_NE(f, 0u);
  ASSERT_NE(g, 0u);
  {
    dt::Opened p(dir.file("alt-main"));
    ASSERT_NE(p.d, nullptr);
    EXPECT_EQ(p.lookup(f), (std::vector<std::string>{"shared_f", "/src/main.c:10"}));
    EXPECT_EQ(p.lookup(f + 2), (std::vector<std::string>{"shared_f", "/src/main.c:11"}));
    EXPECT_EQ(p.lookup(g + 1), (std::vector<std::string>{"shared_g", "/src/main.c:20"}));
  }
  ASSERT_EQ(rename(dir.file("alt-file.o").c_str(), dir.file("moved.o").c_str()), 0);
  xt::Messages cap;
  dt::Opened p(dir.file("alt-main"));
  ASSERT_NE(p.d, nullptr);
  EXPECT_EQ(p.lookup(f)[0], "f");
  EXPECT_EQ(p.lookup(g)[0], "g");
  EXPECT_TRUE(cap.saw("DWARF error: unable to read alt ref 19"));
}

}  // namespace

namespace {

// The bias between DWARF and symbol-table addresses of the units read so
// far: 0 for a consistent file, the shift of a moved symbol table.
TEST(SymbolBias, FromTheFirstFunctionInBoth) {
  xt::TempDir dir;
  ASSERT_TRUE(build(dir, "lookup.c", "-gdwarf-4 -O1", "prog"));
  dt::Opened f(dir.file("prog"));
  ASSERT_NE(f.d, nullptr);
  uint64_t main_addr = 0;
  for (asymbol **p = f.syms; *p; p++)
    if (strcmp((*p)->name, "main") == 0)
      main_addr = (*p)->value + (*p)->section->vma;
  asection *sec = f.section_of(main_addr);
  ASSERT_NE(sec, nullptr);
  void *state = nullptr;
  EXPECT_EQ(_xol_dwarf2_find_symbol_bias(f.syms, &state), 0);
  const char *file = nullptr, *func = nullptr;
  unsigned int line = 0;
  ASSERT_EQ(_xol_dwarf2_find_nearest_line(f.d, f.syms, nullptr, sec, main_addr - sec->vma, &file,
                                          &func, &line, nullptr, debug_section_name_table, &state),
            1);
  EXPECT_EQ(_xol_dwarf2_find_symbol_bias(f.syms, &state), 0);
  std::vector<asymbol> moved;
  for (asymbol **p = f.syms; *p; p++)
    moved.push_back(**p);
  std::vector<asymbol *> ptrs;
  for (auto &s : moved) {
    s.value -= 0x40;
    ptrs.push_back(&s);
  }
  ptrs.push_back(nullptr);
  EXPECT_EQ(_xol_dwarf2_find_symbol_bias(ptrs.data(), &state), 0x40);
  _xol_dwarf2_cleanup_debug_info(f.d, &state);
}

}  // namespace

// A compiled object whose .debug_info claims 2^57 bytes and whose
// .debug_str_offsets is renamed .debug_info, so the lookup reads the two as
// one: it finds nothing and allocates nothing of that size.
TEST(LookupBadInput, DebugInfoPiecesLargerThanTheFile) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("int f(int x) { return x + 1; }\n", "m.c", "-c -g -gdwarf-5 -O1",
                          dir.file("m.o"), dir));
  std::string bytes = xt::read_file(dir.file("m.o"));
  ASSERT_GT(bytes.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr eh;
  memcpy(&eh, bytes.data(), sizeof eh);
  auto shdr = [&](unsigned i) { return reinterpret_cast<Elf64_Shdr *>(&bytes[eh.e_shoff + i * sizeof(Elf64_Shdr)]); };
  const char *names = &bytes[shdr(eh.e_shstrndx)->sh_offset];
  Elf64_Shdr *info = nullptr, *offsets = nullptr;
  for (unsigned i = 0; i < eh.e_shnum; i++) {
    if (!strcmp(names + shdr(i)->sh_name, ".debug_info"))
      info = shdr(i);
    if (!strcmp(names + shdr(i)->sh_name, ".debug_str_offsets"))
      offsets = shdr(i);
  }
  ASSERT_TRUE(info && offsets);
  info->sh_size = 0x200000000000089ull;
  offsets->sh_name = info->sh_name;
  xt::write_file(dir.file("bad.o"), bytes);
  dt::Opened f(dir.file("bad.o"));
  ASSERT_NE(f.d, nullptr);
  for (asection *s = f.d->first_section; s; s = s->next) {
    const char *file = nullptr, *func = nullptr;
    unsigned int line = 0, disc = 0;
    void *state = nullptr;
    EXPECT_NE(_xol_dwarf2_find_nearest_line(f.d, f.syms, nullptr, s, 0, &file, &func, &line,
                                            &disc, debug_section_name_table, &state),
              2);
    _xol_dwarf2_cleanup_debug_info(f.d, &state);
  }
}
