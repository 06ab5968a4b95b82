// The example programs' command lines: --help lists every option, options
// come in any order with the files, an archive is described member by
// member (against llvm-nm), and the library's messages carry the
// program's name.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/testutil.h"

namespace {

// Only the program's path is quoted for the shell, so callers append arguments as plain shell text
// and must quote file names themselves.
std::string example(const std::string &name) {
  return xt::quote(std::string(XOL_BINARY_DIR) + "/examples/" + name);
}

TEST(ExampleOptions, HelpListsEveryOption) {
  struct help_case {
    const char *program;
    // Short options carry a trailing space because the check is a substring search: "-s" alone
    // would also be found inside "--synthetic" and "--summary".
    std::vector<const char *> options;
  } cases[] = {
      {"xol-describe",
       {"-h ", "-S ", "-s ", "--dyn-syms", "--synthetic", "-r ", "-R ", "-p ", "-a ", "--counts",
        "--summary", "--armap", "--target=NAME", "--help"}},
      {"xol-addr2line",
       {"-a, --addresses", "-f, --functions", "-i, --inlines", "-C, --demangle",
        "-s, --basenames", "-e FILE, --exe=FILE", "-h, --help"}},
      {"xol-demangle",
       {"-p, --no-params", "-t, --types", "-v, --verbose", "-r, --recurse-limit",
        "-s STYLE, --format=STYLE", "-h, --help"}},
  };
  for (const help_case &c : cases) {
    SCOPED_TRACE(c.program);
    // Dropping stderr means the usage text has to arrive on stdout to be seen here.
    xt::RunResult r = xt::run(example(c.program) + " --help 2>/dev/null");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(std::string("usage: ") + c.program, 0), 0u) << r.out;
    for (const char *o : c.options) {
      // Each option on a line of its own with a line of meaning.
      bool listed = false;
      // The line must be more than eight characters longer than the option, so "--help" (6) needs
      // a line of at least 15. An option printed with no description fails.
      for (const std::string &line : xt::split_lines(r.out))
        listed = listed || (line.find(o) != std::string::npos && line.size() > strlen(o) + 8);
      EXPECT_TRUE(listed) << o << "\n" << r.out;
    }
    // An unknown option: status 2 and a message that names it.
    xt::RunResult bad = xt::run(example(c.program) + " --no-such-option 2>&1");
    EXPECT_EQ(bad.status, 2);
    // With stderr merged in, the prefix match also requires the message to come before any other
    // output.
    EXPECT_EQ(bad.out.rfind(std::string(c.program) + ": unknown option --no-such-option", 0), 0u)
        << bad.out;
  }
}

// Builds two objects that refer to each other and an archive of both. The directory belongs to the
// test object, so a test may change the archive without affecting the others.
class ExampleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xt::tool_present("llvm-ar"));
    // one.o defines "one" and "shared_counter" and leaves "two" undefined, which gives the
    // listings an undefined symbol to tell from the defined ones.
    ASSERT_TRUE(xt::compile("extern int two(void);\nint one(void) { return two() + 1; }\n"
                            "int shared_counter = 3;\n",
                            "one.c", "-c -g -O0", dir.file("one.o"), dir));
    // "hidden" is static and so a local symbol, which member_globals must leave out.
    ASSERT_TRUE(xt::compile("static int hidden(int x) { return x * 2; }\n"
                            "int two(void) { return hidden(1); }\nint zeroes[8];\n",
                            "two.c", "-c -g -O0", dir.file("two.o"), dir));
    ASSERT_EQ(xt::run("cd " + xt::quote(dir.path()) + " && llvm-ar rc lib.a one.o two.o").status,
              0);
  }
  // Quoted for use in a command; expected output is compared with the unquoted dir.file() instead.
  std::string file(const char *name) { return xt::quote(dir.file(name)); }
  xt::TempDir dir;
};

TEST_F(ExampleFiles, OptionsInAnyOrder) {
  struct order_case {
    const char *program, *first, *second;
  } cases[] = {
      {"xol-describe", "-s $F/one.o", "$F/one.o -s"},
      {"xol-describe", "-S -r $F/one.o $F/two.o", "$F/one.o -r $F/two.o -S"},
      {"xol-describe", "--counts $F/lib.a", "$F/lib.a --counts"},
      {"xol-addr2line", "-f -e $F/one.o 0", "0 -e $F/one.o -f"},
      {"xol-addr2line", "-fs --exe=$F/one.o 0", "--exe $F/one.o 0 -sf"},
      {"xol-demangle", "-p _Z3fooi", "_Z3fooi -p"},
      {"xol-demangle", "--format=auto _Z3fooi", "_Z3fooi -s auto"},
  };
  // Each pass replaces the first "$F" left in the string, so the directory's path must not contain
  // "$F" itself or the loop would not end. The path goes in unquoted.
  auto expand = [&](std::string s) {
    for (size_t at; (at = s.find("$F")) != std::string::npos;)
      s.replace(at, 2, dir.path());
    return s;
  };
  for (const order_case &c : cases) {
    SCOPED_TRACE(c.first);
    // Messages on stderr are part of the comparison, so a warning that appears in only one order
    // fails the test.
    xt::RunResult a = xt::run(example(c.program) + " " + expand(c.first) + " 2>&1");
    xt::RunResult b = xt::run(example(c.program) + " " + expand(c.second) + " 2>&1");
    EXPECT_EQ(a.status, 0) << a.out;
    // Without this, two runs that both print nothing would count as equal.
    EXPECT_FALSE(a.out.empty());
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.status, b.status);
  }
  // "--" ends the options: a file named like one.
  ASSERT_EQ(xt::run("cp " + file("one.o") + " " + xt::quote(dir.file("-s"))).status, 0);
  // The command runs inside the directory so that the argument is exactly "-s"; with a directory
  // in front it would no longer look like an option.
  xt::RunResult r =
      xt::run("cd " + xt::quote(dir.path()) + " && " + example("xol-describe") + " -h -- -s");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("file format elf64-x86-64"), std::string::npos) << r.out;
}

// The defined globals of each member, as "MEMBER NAME": from llvm-nm's
// "MEMBER:" blocks, or from xol-describe's "lib.a(MEMBER):" blocks.
std::set<std::pair<std::string, std::string>> member_globals(const std::string &text,
                                                             const std::string &prefix) {
  std::set<std::pair<std::string, std::string>> out;
  std::string member;
  for (const std::string &line : xt::split_lines(text)) {
    // A member heading is a line without spaces that ends in a colon. The symbol lines after it
    // belong to that member until the next accepted heading.
    if (!line.empty() && line.back() == ':' && line.find(' ') == std::string::npos) {
      if (line.rfind(prefix, 0) != 0)
        continue;  // "Symbols:"
      // Strips the prefix and the ending, ":" for llvm-nm or "):" for xol-describe. With prefix
      // "/t/lib.a(" (9 characters), "/t/lib.a(one.o):" has 16, and 16 - 9 - 2 = 5 leaves "one.o".
      member = line.substr(prefix.size(), line.size() - prefix.size() - (prefix.empty() ? 1 : 2));
      continue;
    }
    std::vector<std::string> w = xt::split_words(line);
    // Defined symbols have three words: value, type letter, name. Undefined ones lack the value,
    // and lower-case letters mark locals. Both B and C are accepted because "zeroes" may be
    // emitted as bss or as common.
    if (w.size() == 3 && w[1].size() == 1 && std::string("TDBRC").find(w[1]) != std::string::npos)
      out.insert({member, w[2]});
  }
  return out;
}

TEST_F(ExampleFiles, ArchivesMemberByMember) {
  std::string lib = dir.file("lib.a");
  xt::RunResult ours = xt::run(example("xol-describe") + " -s " + xt::quote(lib));
  EXPECT_EQ(ours.status, 0) << ours.out;
  std::string theirs = xt::run("llvm-nm " + xt::quote(lib)).out;
  auto want = member_globals(theirs, "");
  EXPECT_EQ(member_globals(ours.out, lib + "("), want) << ours.out;
  // Guards against both listings parsing to the same empty or partial set, which the comparison
  // above would accept.
  EXPECT_EQ(want.size(), 4u) << theirs;  // one, shared_counter, two, zeroes

  // --counts, -r and --dyn-syms give each member's under its name, in order.
  for (const char *option : {"--counts", "-r", "--dyn-syms"}) {
    SCOPED_TRACE(option);
    xt::RunResult r = xt::run(example("xol-describe") + " " + option + " " + xt::quote(lib));
    EXPECT_EQ(r.status, 0) << r.out;
    size_t one = r.out.find(lib + "(one.o):"), two = r.out.find(lib + "(two.o):");
    ASSERT_NE(one, std::string::npos) << r.out;
    ASSERT_NE(two, std::string::npos) << r.out;
    EXPECT_LT(one, two);
    // What the member alone gives follows its name.
    std::string alone = xt::run(example("xol-describe") + " " + option + " " + file("one.o")).out;
    // The 9 covers "(one.o):", 8 characters, and the newline after it. The comparison stops at the
    // length of the single-object output, since the second member follows.
    EXPECT_EQ(r.out.substr(one + lib.size() + 9, alone.size()), alone);
  }
  // A member the library cannot read is named with its archive.
  xt::write_file(dir.file("junk.o"), "not an object\n");
  // Done last because the added member makes every later run over this archive fail.
  ASSERT_EQ(xt::run("cd " + xt::quote(dir.path()) + " && llvm-ar rc lib.a junk.o").status, 0);
  xt::RunResult bad = xt::run(example("xol-describe") + " -s " + xt::quote(lib) + " 2>&1");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("xol-describe: " + lib + "(junk.o): not recognized"), std::string::npos)
      << bad.out;
}

// The library's own messages start with the program's name.
TEST_F(ExampleFiles, LibraryMessagesCarryTheProgramName) {
  // The relocated field, bytes 1 to 4, lies inside the section, so the symbol index is the only
  // thing wrong with the relocation.
  ASSERT_TRUE(xt::yaml2obj(R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: EM_X86_64}
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [SHF_ALLOC, SHF_EXECINSTR]
    Content: "c3000000000000000000"
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - {Offset: 1, Symbol: 99, Type: R_X86_64_32}
Symbols:
  - {Name: start, Section: .text, Binding: STB_GLOBAL}
)",
                           dir.file("badsym.o")));
  // The order of redirections matters: stderr is first pointed at the captured output, then stdout
  // alone is discarded.
  xt::RunResult r = xt::run(example("xol-describe") + " -r " + file("badsym.o") + " 2>&1 >/dev/null");
  EXPECT_NE(r.out.find("xol-describe: " + dir.file("badsym.o") +
                       "(.text): relocation 0 has invalid symbol index 99"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("XOL:"), std::string::npos) << r.out;
}

}  // namespace
