// Copy relocations of data that a shared library defines under several
// names: every name moves to the copy and is exported, so that the
// library's own references reach the copy (libc's environ, _environ and
// __environ; a library of our own whose function reads the object under
// another name than the program uses).
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "link_test_util.h"

namespace {

using lt::kind;

// Names of .dynsym defined at ADDRESS (hex, no prefix), with their version
// suffixes dropped.
std::set<std::string> names_at(const std::string &file, uint64_t address) {
  std::set<std::string> out;
  std::regex row(R"(^ *\d+: ([0-9a-f]+) +\d+ +\w+ +\w+ +\w+ +\d+ (\S+))");
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf --dyn-syms " + xt::quote(file)).out)) {
    std::smatch m;
    if (std::regex_search(line, m, row) && std::stoull(m[1], nullptr, 16) == address) {
      std::string n = m[2];
      out.insert(n.substr(0, n.find('@')));
    }
  }
  return out;
}

// The places of the R_*_COPY relocations.
std::vector<uint64_t> copy_places(const std::string &file) {
  std::vector<uint64_t> out;
  std::regex row(R"(^([0-9a-f]+) +[0-9a-f]+ R_(X86_64|386)_COPY)");
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -r " + xt::quote(file)).out)) {
    std::smatch m;
    if (std::regex_search(line, m, row))
      out.push_back(std::stoull(m[1], nullptr, 16));
  }
  return out;
}

const char *const kEnvironProgram = R"(
#include <stdio.h>
#include <stdlib.h>
extern char **environ;
int main(void) {
  setenv("XOL_COPY_ALIAS", "yes", 1);
  int n = 0;
  for (char **e = environ; *e; e++)
    n += __builtin_strncmp(*e, "XOL_COPY_ALIAS=", 15) == 0;
  printf("%d %s\n", n, getenv("XOL_COPY_ALIAS"));
  return 0;
}
)";

TEST(CopyAliases, LibcEnvironRunsLikeLld) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(lt::find_runtime().ok) << "C runtime files are missing (libc6-dev, libgcc)";
  xt::TempDir dir;
  std::string obj = dir.file("e.o");
  ASSERT_TRUE(xt::compile(kEnvironProgram, "e.c", "-c -O1 -fno-pic", obj, dir));
  std::string mine = dir.file("x.out"), ref = dir.file("l.out");
  ASSERT_EQ(lt::link_with(true, lt::program_args(kind::dynamic_pde, xt::quote(obj)), mine), 0);
  ASSERT_EQ(lt::link_with(false, lt::program_args(kind::dynamic_pde, xt::quote(obj)), ref), 0);
  lt::outcome o = lt::run_program(mine), w = lt::run_program(ref);
  EXPECT_EQ(w.output, "1 yes\nexit=0\n");
  EXPECT_EQ(o.output, w.output);
  std::vector<uint64_t> cx = copy_places(mine), cl = copy_places(ref);
  ASSERT_EQ(cx.size(), 1u);
  ASSERT_EQ(cl.size(), 1u);
  EXPECT_EQ(names_at(mine, cx[0]), names_at(ref, cl[0]));
  EXPECT_EQ(names_at(mine, cx[0]).count("__environ"), 1u);
}

// A library object under a strong name and two weak ones; the library's
// function reads it through its strong name (through the GOT), the
// program writes it through the names it takes.
const char *const kAliasLib = R"(
int counter = 5;
extern int counter_alias __attribute__((weak, alias("counter")));
extern int counter_other __attribute__((weak, alias("counter")));
int read_counter(void) { return counter; }
)";

struct alias_case {
  const char *title;
  const char *program;
  size_t copies;   // R_COPY relocations the program gets
};

class CopyAliasPrograms : public ::testing::TestWithParam<alias_case> {};

TEST_P(CopyAliasPrograms, LibrarySeesTheProgramsWrites) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(lt::find_runtime().ok) << "C runtime files are missing (libc6-dev, libgcc)";
  const alias_case &c = GetParam();
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(kAliasLib, "lib.c", "-c -O1 -fPIC", dir.file("lib.o"), dir));
  ASSERT_TRUE(xt::compile(c.program, "main.c", "-c -O1 -fno-pic", dir.file("main.o"), dir));
  std::string lib = dir.file("libalias.so");
  ASSERT_EQ(lt::link_with(true, lt::program_args(kind::shared, xt::quote(dir.file("lib.o"))) +
                                    " -soname libalias.so",
                          lib),
            0);
  for (bool xol : {true, false}) {
    SCOPED_TRACE(xol ? "link editor" : "ld.lld");
    std::string exe = dir.file(xol ? "x.out" : "l.out");
    ASSERT_EQ(lt::link_with(xol, lt::program_args(kind::dynamic_pde, xt::quote(dir.file("main.o")),
                                                  xt::quote(lib)),
                            exe),
              0);
    lt::outcome o = lt::run_program(exe, dir.path());
    EXPECT_EQ(o.output, "5 9 9\nexit=0\n");
    std::vector<uint64_t> places = copy_places(exe);
    ASSERT_EQ(places.size(), xol ? c.copies : places.size());
    ASSERT_FALSE(places.empty());
    EXPECT_EQ(names_at(exe, places[0]),
              (std::set<std::string>{"counter", "counter_alias", "counter_other"}));
  }
}

const alias_case kAliasCases[] = {
    {"one weak name",
     "#include <stdio.h>\nextern int counter_alias; int read_counter(void);\n"
     "int main(void) { int a = read_counter(); counter_alias = 9;\n"
     "  printf(\"%d %d %d\\n\", a, read_counter(), counter_alias); return 0; }\n",
     1},
    // Two names of the object referenced directly: one R_COPY, of the
    // library's own definition, whose place both names share.
    {"two names",
     "#include <stdio.h>\nextern int counter_alias, counter_other; int read_counter(void);\n"
     "int main(void) { int a = read_counter(); counter_alias = 9;\n"
     "  printf(\"%d %d %d\\n\", a, read_counter(), counter_other); return 0; }\n",
     1},
};

INSTANTIATE_TEST_SUITE_P(Elf, CopyAliasPrograms, ::testing::ValuesIn(kAliasCases),
                         [](const ::testing::TestParamInfo<alias_case> &i) {
                           return i.index == 0 ? std::string("OneWeakName")
                                               : std::string("TwoNames");
                         });

}  // namespace
