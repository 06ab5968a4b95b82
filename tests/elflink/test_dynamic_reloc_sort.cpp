// Combined dynamic relocations (-z combreloc, the default): the relative
// relocations of .rela.dyn / .rel.dyn come first and DT_RELACOUNT /
// DT_RELCOUNT counts them, as in ld.lld's output of the same link; the
// programs still run; -z nocombreloc leaves the count out.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "link_test_util.h"

namespace {

using lt::kind;

const char *const kProgram = R"(
#include <stdio.h>
static int a = 1, b = 2;
int *ptrs[] = {&a, &b, &a};
extern int puts(const char *);
int (*fp)(const char *) = puts;
int main(void) {
  printf("%d %d %d\n", *ptrs[0], *ptrs[1], *ptrs[2]);
  fp("ok");
  return 0;
}
)";

struct dynamic_view {
  long count = -1;   // DT_RELACOUNT or DT_RELCOUNT, -1 when absent
  std::vector<std::string> types;   // .rela.dyn / .rel.dyn relocation types in order
};

dynamic_view view_of(const std::string &file) {
  dynamic_view v;
  xt::RunResult r = xt::run("llvm-readelf -d -r " + xt::quote(file));
  std::smatch m;
  for (const std::string &line : xt::split_lines(r.out))
    if (std::regex_search(line, m, std::regex(R"(\((RELA?COUNT)\) +(\d+))")))
      v.count = std::stol(m[2]);
  bool in = false;
  for (const std::string &line : xt::split_lines(r.out)) {
    if (line.find("Relocation section '") != std::string::npos)
      in = line.find("'.rela.dyn'") != std::string::npos || line.find("'.rel.dyn'") != std::string::npos;
    else if (in && std::regex_search(line, m, std::regex(R"( (R_(X86_64|386)_\w+))")))
      v.types.push_back(m[1]);
  }
  return v;
}

long leading_relative(const dynamic_view &v) {
  long n = 0;
  while (n < static_cast<long>(v.types.size()) &&
         v.types[static_cast<size_t>(n)].find("_RELATIVE") != std::string::npos)
    n++;
  return n;
}

long all_relative(const dynamic_view &v) {
  long n = 0;
  for (const std::string &t : v.types)
    n += t.find("_RELATIVE") != std::string::npos;
  return n;
}

TEST(DynamicRelocSort, RelativeFirstAndCountedLikeLld) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(xt::tool_present("llvm-readelf"));
  ASSERT_TRUE(lt::find_runtime().ok) << "C runtime files are missing (libc6-dev, libgcc)";
  xt::TempDir dir;
  std::string obj = dir.file("p.o");
  ASSERT_TRUE(xt::compile(kProgram, "p.c", "-c -O1 -fPIC", obj, dir));
  for (kind k : {kind::pie, kind::shared}) {
    SCOPED_TRACE(k == kind::pie ? "PIE" : "shared object");
    std::string mine = dir.file("x.out"), ref = dir.file("l.out");
    ASSERT_EQ(lt::link_with(true, lt::program_args(k, xt::quote(obj)), mine), 0);
    ASSERT_EQ(lt::link_with(false, lt::program_args(k, xt::quote(obj)), ref), 0);
    dynamic_view x = view_of(mine), l = view_of(ref);
    ASSERT_GT(l.count, 0);
    EXPECT_EQ(x.count, l.count);
    EXPECT_EQ(leading_relative(x), x.count);
    EXPECT_EQ(all_relative(x), x.count);
    EXPECT_EQ(x.types.size(), l.types.size());
    if (k == kind::pie) {
      lt::outcome o = lt::run_program(mine), w = lt::run_program(ref);
      EXPECT_EQ(o.output, w.output);
      EXPECT_EQ(o.output, "1 2 1\nok\nexit=0\n");
    }
    // Without combining there is no count.
    ASSERT_EQ(lt::link_with(true, "-z nocombreloc " + lt::program_args(k, xt::quote(obj)), mine),
              0);
    EXPECT_EQ(view_of(mine).count, -1);
    EXPECT_EQ(all_relative(view_of(mine)), all_relative(l));
  }
}

// REL output counts with DT_RELCOUNT; an output without relative
// relocations has no count.
TEST(DynamicRelocSort, RelCountAndNoRelatives) {
  ASSERT_TRUE(xt::tool_present("llvm-readelf"));
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("static int a; int *p = &a; extern int e; int *q = &e;\n", "d.c",
                          "-m32 -c -O1 -fPIC", dir.file("d32.o"), dir));
  xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " -shared -o " +
                            xt::quote(dir.file("d32.so")) + " " + xt::quote(dir.file("d32.o")) +
                            " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  dynamic_view v = view_of(dir.file("d32.so"));
  EXPECT_EQ(v.count, 1);
  ASSERT_FALSE(v.types.empty());
  EXPECT_EQ(v.types[0], "R_386_RELATIVE");
  EXPECT_NE(xt::run("llvm-readelf -d " + xt::quote(dir.file("d32.so"))).out.find("(RELCOUNT)"),
            std::string::npos);

  ASSERT_TRUE(xt::compile("extern int e; int *q = &e;\n", "n.c", "-c -O1 -fPIC", dir.file("n.o"),
                          dir));
  r = xt::run(xt::quote(lt::xol_link()) + " -shared -o " + xt::quote(dir.file("n.so")) + " " +
              xt::quote(dir.file("n.o")) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  v = view_of(dir.file("n.so"));
  EXPECT_EQ(v.count, -1);
  EXPECT_EQ(all_relative(v), 0);
  EXPECT_FALSE(v.types.empty());
}

}  // namespace
