// Relocatable links (-r): the combined object the link editor writes reads
// back with every relocation, and relinked into a program (by the link
// editor and by ld.lld) it runs like the program of the original objects;
// ld.lld's -r output relinks through the link editor the same way.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "link_test_util.h"

namespace {

using lt::kind;

struct source {
  const char *name;
  const char *text;
};

// Calls across files, data pointing at code and strings of another file,
// static functions and data in their own sections (so that their output
// offsets are not zero), and thread-local data.
const char *const kMainC = R"(
#include <stdio.h>
extern int twice(int);
extern const char *names[];
extern int (*ops[])(int);
extern __thread int tl_count;
static int counter = 5;
static int bump(void) { return ++counter; }
static int (*local_op)(int) = twice;
int main(void) {
  tl_count += 3;
  printf("%d %s %s %d %d %d %d\n", twice(21), names[0], names[1], bump(), ops[1](7),
         local_op(4), tl_count);
  return 0;
}
)";

const char *const kLibC = R"(
static int base = 100;
__thread int tl_count = 2;
static __thread int tl_hidden = 9;
static int add_one(int x) { return x + 1 + tl_hidden - 9; }
int twice(int x) { return 2 * x + base - 100; }
const char *names[] = {"alpha", "beta"};
int (*ops[])(int) = {twice, add_one};
)";

// One template instantiated in two files: a COMDAT group in each object.
const char *const kTemplateA = R"(
#include <cstdio>
template <class T> struct box { static T twice(T v) { return v + v; } };
extern "C" int other(int);
int main() { std::printf("%d %d\n", box<int>::twice(20), other(3)); return 0; }
)";

const char *const kTemplateB = R"(
template <class T> struct box { static T twice(T v) { return v + v; } };
extern "C" int other(int v) { return box<int>::twice(v) * 10; }
)";

struct relocatable_case {
  const char *title;
  std::vector<source> sources;
  const char *cflags;
};

// Relocation rows of llvm-readelf -r, counted by type; empty on a warning.
std::map<std::string, int> relocation_types(const std::string &file, std::string *log) {
  std::map<std::string, int> types;
  xt::RunResult r = xt::run("llvm-readelf -r " + xt::quote(file) + " 2>&1");
  *log = r.out;
  if (r.status != 0 || r.out.find("warning") != std::string::npos)
    return {};
  for (const std::string &line : xt::split_lines(r.out)) {
    size_t at = line.find("R_X86_64_");
    if (at == std::string::npos)
      continue;
    size_t end = line.find(' ', at);
    types[line.substr(at, end == std::string::npos ? std::string::npos : end - at)]++;
  }
  return types;
}

class LinkRelocatable : public ::testing::TestWithParam<relocatable_case> {};

TEST_P(LinkRelocatable, RelinksAndRunsLikeTheOriginalObjects) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(xt::tool_present("llvm-readelf"));
  ASSERT_TRUE(lt::find_runtime().ok) << "C runtime files are missing (libc6-dev, libgcc)";
  const relocatable_case &c = GetParam();
  xt::TempDir dir;
  std::string objs;
  for (const auto &s : c.sources) {
    std::string obj = dir.file(std::string(s.name) + ".o");
    ASSERT_TRUE(xt::compile(s.text, s.name, std::string("-c -O1 ") + c.cflags, obj, dir));
    objs += " " + xt::quote(obj);
  }
  std::string ref_exe = dir.file("ref.out");
  ASSERT_EQ(lt::link_with(false, lt::program_args(kind::dynamic_pde, objs), ref_exe), 0);
  lt::outcome ref = lt::run_program(ref_exe);
  ASSERT_EQ(ref.run_status, 0);

  std::string xol_r = dir.file("xol-r.o"), lld_r = dir.file("lld-r.o");
  ASSERT_EQ(lt::link_with(true, "-r" + objs, xol_r), 0);
  ASSERT_EQ(lt::link_with(false, "-r" + objs, lld_r), 0);
  std::string log;
  std::map<std::string, int> got = relocation_types(xol_r, &log);
  EXPECT_FALSE(got.empty()) << log;
  // The -r output of a second -r link of the first: relocations survive a
  // round through the link editor.
  std::string again = dir.file("again-r.o");
  ASSERT_EQ(lt::link_with(true, "-r " + xol_r, again), 0);
  EXPECT_EQ(relocation_types(again, &log), got) << log;

  for (const std::string &combined : {xol_r, lld_r, again})
    for (bool xol_final : {false, true}) {
      std::string exe = dir.file("from-" + std::to_string(xol_final) + ".out");
      SCOPED_TRACE(combined + (xol_final ? " linked by the link editor" : " linked by ld.lld"));
      ASSERT_EQ(lt::link_with(xol_final, lt::program_args(kind::dynamic_pde, xt::quote(combined)),
                              exe),
                0);
      lt::outcome o = lt::run_program(exe);
      EXPECT_EQ(o.output, ref.output);
    }
}

const relocatable_case kCases[] = {
    {"C objects with data, static and TLS relocations",
     {{"main.c", kMainC}, {"lib.c", kLibC}}, "-fno-pic -ffunction-sections -fdata-sections"},
    {"C objects in position-independent code", {{"main.c", kMainC}, {"lib.c", kLibC}},
     "-fPIC"},
    {"C++ COMDAT template in two objects", {{"a.cpp", kTemplateA}, {"b.cpp", kTemplateB}},
     "-fno-pic -fno-exceptions"},
};

INSTANTIATE_TEST_SUITE_P(Elf, LinkRelocatable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<relocatable_case> &i) {
                           std::string n;
                           for (const char *p = i.param.title; *p; p++)
                             n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// Without the sections split by function, one file's relocations carry over
// one for one: ld.lld's -r output of the same objects has as many of each type.
TEST(LinkRelocatableChecks, RelocationsMatchLldByType) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(xt::tool_present("llvm-readelf"));
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(kMainC, "main.c", "-c -O1 -fno-pic", dir.file("m.o"), dir));
  ASSERT_TRUE(xt::compile(kLibC, "lib.c", "-c -O1 -fno-pic", dir.file("l.o"), dir));
  std::string objs = " " + xt::quote(dir.file("m.o")) + " " + xt::quote(dir.file("l.o"));
  ASSERT_EQ(lt::link_with(true, "-r" + objs, dir.file("x.o")), 0);
  ASSERT_EQ(lt::link_with(false, "-r" + objs, dir.file("y.o")), 0);
  std::string log_x, log_y;
  std::map<std::string, int> x = relocation_types(dir.file("x.o"), &log_x);
  std::map<std::string, int> y = relocation_types(dir.file("y.o"), &log_y);
  EXPECT_FALSE(x.empty()) << log_x;
  EXPECT_EQ(x, y) << log_x << "\n" << log_y;
}

// A shared object cannot go into relocatable output.
TEST(LinkRelocatableChecks, SharedInputFails) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(kLibC, "lib.c", "-c -O1 -fPIC", dir.file("l.o"), dir));
  ASSERT_EQ(lt::link_with(false, "-shared " + xt::quote(dir.file("l.o")), dir.file("l.so")), 0);
  ASSERT_TRUE(xt::compile(kMainC, "main.c", "-c -O1 -fno-pic", dir.file("m.o"), dir));
  EXPECT_NE(lt::link_with(true, "-r " + xt::quote(dir.file("m.o")) + " " +
                                    xt::quote(dir.file("l.so")),
                          dir.file("x.o")),
            0);
}

}  // namespace
