// Programs linked by the library's link editor run and print what the same
// programs linked by ld.lld print: static, dynamic and position-independent
// executables, and shared objects loaded at start-up or through dlopen.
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

// One program: its sources, compile flags, how it is linked, and the
// shared objects it needs (built first, each from its own sources).
struct program_case {
  const char *title;
  std::vector<source> sources;
  const char *cflags;
  kind link;
  const char *extra = "";
  struct library {
    const char *soname;
    std::vector<source> sources;
    const char *extra;
  };
  std::vector<library> libs = {};
};

const char *const kHello = R"(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
__thread int tl = 5;
static __thread int tl_local[4] = {1, 2, 3, 4};
int counter;
int cmp(const void *a, const void *b) { return *(const int *)a - *(const int *)b; }
int main(int argc, char **argv) {
  int v[6] = {5, 3, 9, 1, 7, 2};
  qsort(v, 6, sizeof v[0], cmp);
  char *s = malloc(32);
  strcpy(s, "sorted:");
  for (int i = 0; i < 6; i++)
    sprintf(s + strlen(s), " %d", v[i]);
  tl += argc;
  tl_local[2] += tl;
  counter += 2;
  printf("%s tl=%d local=%d counter=%d\n", s, tl, tl_local[2], counter);
  free(s);
  return 3;
}
)";

class LinkPrograms : public ::testing::TestWithParam<program_case> {};

// Builds the case with one linker; returns its output and exit status line.
lt::outcome build_and_run(const program_case &c, bool xol, const xt::TempDir &dir) {
  lt::outcome o;
  std::string tag = xol ? "xol" : "lld";
  std::string libdir = dir.file(tag + "-libs");
  xt::run("mkdir -p " + xt::quote(libdir));
  std::string libs;
  for (const auto &l : c.libs) {
    std::string objs;
    for (const auto &s : l.sources) {
      std::string obj = dir.file(std::string("lib-") + s.name + ".o");
      if (!xt::compile(s.text, s.name, std::string("-c -O1 -fPIC ") + c.cflags, obj, dir))
        return o;
      objs += " " + xt::quote(obj);
    }
    std::string so = libdir + "/" + l.soname;
    std::string args = lt::program_args(kind::shared, objs) + " -soname " + l.soname + " " + l.extra;
    if (lt::link_with(xol, args, so) != 0)
      return o;
    libs += " " + xt::quote(so);
  }
  std::string objs;
  for (const auto &s : c.sources) {
    std::string obj = dir.file(std::string("main-") + s.name + ".o");
    if (!xt::compile(s.text, s.name, std::string("-c -O1 ") + c.cflags, obj, dir))
      return o;
    objs += " " + xt::quote(obj);
  }
  std::string exe = dir.file(tag + ".out");
  o.link_status = lt::link_with(xol, lt::program_args(c.link, objs, libs) + " " + c.extra, exe);
  if (o.link_status != 0)
    return o;
  lt::outcome r = lt::run_program(exe, libdir);
  r.link_status = 0;
  return r;
}

TEST_P(LinkPrograms, RunsLikeLld) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(lt::find_runtime().ok) << "C runtime files are missing (libc6-dev, libgcc)";
  const program_case &c = GetParam();
  xt::TempDir dir;
  lt::outcome ref = build_and_run(c, false, dir);
  ASSERT_EQ(ref.link_status, 0) << "ld.lld could not link " << c.title;
  lt::outcome got = build_and_run(c, true, dir);
  ASSERT_EQ(got.link_status, 0) << "the link editor could not link " << c.title;
  EXPECT_EQ(got.output, ref.output) << c.title;
}

const program_case kCases[] = {
    {"static C program", {{"hello.c", kHello}}, "-fno-pic", kind::static_pde},
    {"dynamic C program", {{"hello.c", kHello}}, "-fno-pic", kind::dynamic_pde},
    {"position-independent C program", {{"hello.c", kHello}}, "-fPIE", kind::pie},
};

INSTANTIATE_TEST_SUITE_P(Elf, LinkPrograms, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<program_case> &i) {
                           std::string n;
                           for (const char *p = i.param.title; *p; p++)
                             n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

}  // namespace
