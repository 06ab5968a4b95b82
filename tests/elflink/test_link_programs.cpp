// Programs linked by the library's link editor run and print what the same
// programs linked by ld.lld print: static, dynamic and position-independent
// executables, and shared objects loaded at start-up or through dlopen.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "link_test_util.h"

namespace {

using lt::kind;

// Builds each case twice in one temporary directory, first with ld.lld and then with the link
// editor under test, and requires both programs to give the same output. The cases in kCases pair
// C, C++ and assembly texts with compile flags and a link kind. build_and_run turns such a case
// into objects, then shared objects, then an executable that it runs. A case carries no expected
// text: the ld.lld result is the reference, so it has to link before the other result is looked
// at.
struct source {
  // Serves as the file name for the compile and as part of the object's name: hello.c among the
  // main sources becomes main-hello.c.o. Names must differ within one source list, or a later
  // object overwrites an earlier one.
  const char *name;
  const char *text;
};

// One program: its sources, compile flags, how it is linked, and the
// shared objects it needs (built first, each from its own sources).
struct program_case {
  const char *title;
  std::vector<source> sources;
  // Applies to the main sources only; library sources are compiled with a fixed -O1 -fPIC. It has
  // to suit the link kind, for example -fPIE for kind::pie.
  const char *cflags;
  kind link;
  const char *extra = "";
  struct library {
    const char *soname;
    std::vector<source> sources;
    // Added to this library's link line. The word VSCRIPT in it is replaced by the path of a
    // version script that build_and_run writes.
    const char *extra;
  };
  std::vector<library> libs = {};
};

// Run without arguments, argc is 1, so tl becomes 5 + 1 = 6, tl_local[2] becomes 3 + 6 = 9 and
// counter is 2. Wrong thread-local offsets or initial data change those numbers. The exit status 3
// shows that main's return value gets through.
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

// Mixes default, hidden and protected functions, and thread-locals of global, static and
// initial-exec kind, so one library needs several sorts of symbol binding and TLS relocation.
const char *const kLibSource = R"(
#include <stdio.h>
int lib_value = 42;
int lib_array[4] = {1, 2, 3, 4};
static int calls;
__attribute__((visibility("hidden"))) int lib_hidden(void) { return 7; }
__attribute__((visibility("protected"))) int lib_protected(void) { return 9; }
int lib_get(void) { calls++; return lib_value + lib_hidden() + lib_protected() + calls; }
__thread int lib_tls = 11;
static __thread int lib_tls_local = 13;
__attribute__((tls_model("initial-exec"))) __thread int lib_tls_ie = 17;
int lib_tls_sum(void) { lib_tls_local++; return lib_tls + lib_tls_local + lib_tls_ie; }
int *lib_tls_addr(void) { return &lib_tls; }
)";

// The program writes the library's variables, and the library must see those writes. With
// lib_value at 43, the first lib_get call gives 43 + 7 + 9 + 1 = 60 and the second 61, as calls
// goes up. lib_tls_sum gives 111 + 14 + 17 = 142. The value of same is 1 only if both sides reach
// one lib_tls.
const char *const kUseLib = R"(
#include <stdio.h>
extern int lib_value, lib_array[4];
extern __thread int lib_tls;
int lib_get(void), lib_protected(void), lib_tls_sum(void);
int *lib_tls_addr(void);
int (*fp)(void) = lib_get;
int main(void) {
  lib_value += 1;
  lib_array[2] = 30;
  lib_tls += 100;
  printf("get=%d fp=%d prot=%d arr=%d tls=%d same=%d\n", lib_get(), fp(), lib_protected(),
         lib_array[2], lib_tls_sum(), lib_tls_addr() == &lib_tls);
  return 0;
}
)";

// Expects twice=42 and value=5, a null address for plug_internal, which the version script makes
// local, and 1 and 2 from the two versions of plug_version. A failed lookup prints -1 instead of
// crashing.
const char *const kDlopenHost = R"(
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
int main(void) {
  void *h = dlopen("libplug.so", RTLD_NOW);
  if (!h) { printf("dlopen: %s\n", dlerror()); return 1; }
  int (*f)(int) = (int (*)(int))dlsym(h, "plug_twice");
  int *v = (int *)dlsym(h, "plug_value");
  int (*old)(void) = (int (*)(void))dlvsym(h, "plug_version", "PLUG_1");
  int (*cur)(void) = (int (*)(void))dlvsym(h, "plug_version", "PLUG_2");
  printf("twice=%d value=%d hidden=%p old=%d cur=%d\n", f ? f(21) : -1, v ? *v : -1,
         dlsym(h, "plug_internal"), old ? old() : -1, cur ? cur() : -1);
  return dlclose(h);
}
)";

// Two functions are exported under the single name plug_version: @ binds the old version PLUG_1,
// and @@ makes PLUG_2 the default. Both version names must exist in the script written by
// build_and_run.
const char *const kPlugin = R"(
int plug_value = 5;
int plug_internal(void) { return 3; }
int plug_twice(int x) { return 2 * x + plug_internal() - 3; }
int plug_version_1(void) { return 1; }
int plug_version_2(void) { return 2; }
__asm__(".symver plug_version_1, plug_version@PLUG_1");
__asm__(".symver plug_version_2, plug_version@@PLUG_2");
)";

// The resolver picks impl_b, so the direct call and the call through ptr both give 200. ptr is
// volatile so that its stored, relocated value is really loaded, and it must equal &chosen as the
// code computes it. The two weak symbols have no definition anywhere, so their addresses must come
// out null.
const char *const kIfunc = R"(
#include <stdio.h>
static int impl_a(void) { return 100; }
static int impl_b(void) { return 200; }
static void *pick(void) { return impl_b; }
int chosen(void) __attribute__((ifunc("pick")));
int (*volatile ptr)(void) = chosen;
extern int maybe_missing(void) __attribute__((weak));
extern int maybe_data __attribute__((weak));
int main(void) {
  printf("ifunc=%d via-ptr=%d equal=%d weak=%s %s\n", chosen(), ptr(), ptr == &chosen,
         maybe_missing ? "set" : "null", &maybe_data ? "set" : "null");
  (void)impl_a;
  return 0;
}
)";

// Both C++ files instantiate box<int>, and each increments count. The total reaches 2 only if the
// link keeps a single copy of it.
const char *const kTemplateA = R"(
extern "C" int printf(const char *, ...);
template <typename T> struct box { static T twice(T v) { return v + v; } static int count; };
template <typename T> int box<T>::count = 0;
int use_a() { box<int>::count++; return box<int>::twice(20); }
)";
const char *const kTemplateB = R"(
extern "C" int printf(const char *, ...);
template <typename T> struct box { static T twice(T v) { return v + v; } static int count; };
template <typename T> int box<T>::count = 0;
int use_a();
int common_a;
int main() {
  box<int>::count++;
  printf("a=%d b=%d count=%d common=%d\n", use_a(), box<int>::twice(1), box<int>::count, common_a);
  return 0;
}
)";
// With -fcommon these are common symbols. common_a gives way to the real definition in b.cpp,
// while common_b has no other definition and gets its space from the linker. Without the flag,
// common_a would be defined twice.
const char *const kCommon = "int common_a; int common_b[8]; int bump(void) { return ++common_a; }\n";

// The descriptor call leaves the variable's offset from the thread pointer in %rax, which the %fs
// load then uses. The same text serves an executable, where the sequence can be relaxed, and a
// shared object.
const char *const kTlsDescAsm = R"(
  .text
  .globl desc_get
  .type desc_get,@function
desc_get:
  leaq desc_var@tlsdesc(%rip), %rax
  call *desc_var@tlscall(%rax)
  movl %fs:(%rax), %eax
  ret
  .section .tbss,"awT",@nobits
  .globl desc_var
  .p2align 2
desc_var:
  .zero 4
)";
// Writes desc_var through the compiler's own TLS access and reads it back through desc_get, so
// desc=77 needs both to find the same storage. The static variable starts at 0 and adds exe_tls,
// giving le=4.
const char *const kTlsDescMain = R"(
#include <stdio.h>
int desc_get(void);
extern __thread int desc_var;
__thread int exe_tls = 4;
static __thread int exe_tls_static;
int main(void) {
  desc_var = 77;
  exe_tls_static += exe_tls;
  printf("desc=%d le=%d\n", desc_get(), exe_tls_static);
  return 0;
}
)";

class LinkPrograms : public ::testing::TestWithParam<program_case> {};

// Builds the case with one linker; returns its output and exit status line.
lt::outcome build_and_run(const program_case &c, bool xol, const xt::TempDir &dir) {
  // Returned as constructed when a compile or a library link fails; link_status is set only by the
  // executable's link.
  lt::outcome o;
  // Keeps the two linkers' libraries and executables apart, as both calls share one directory.
  // Objects carry no tag: the second call simply rebuilds them from the same text.
  std::string tag = xol ? "xol" : "lld";
  std::string libdir = dir.file(tag + "-libs");
  xt::run("mkdir -p " + xt::quote(libdir));
  std::string libs;
  for (const auto &l : c.libs) {
    std::string objs;
    for (const auto &s : l.sources) {
      std::string obj = dir.file(std::string("lib-") + s.name + ".o");
      if (!xt::compile(s.text, s.name, std::string("-c -O1 -fPIC"), obj, dir))
        return o;
      objs += " " + xt::quote(obj);
    }
    std::string so = libdir + "/" + l.soname;
    std::string extra = l.extra;
    size_t vs = extra.find("VSCRIPT");
    // 7 is the length of VSCRIPT. The empty PLUG_2 node exports nothing by itself; it defines the
    // version that the plugin's .symver line names and makes it a successor of PLUG_1.
    if (vs != std::string::npos) {
      std::string path = dir.file("plug.map");
      xt::write_file(path, "PLUG_1 { global: plug_twice; plug_value; local: plug_internal; plug_version_*; };\n"
                           "PLUG_2 { } PLUG_1;\n");
      extra.replace(vs, 7, xt::quote(path));
    }
    std::string args = lt::program_args(kind::shared, objs) + " -soname " + l.soname + " " + extra;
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
  // The libraries go on the link line in every case, even for the dlopen host, which refers to
  // none of their symbols directly.
  o.link_status = lt::link_with(xol, lt::program_args(c.link, objs, libs) + " " + c.extra, exe);
  if (o.link_status != 0)
    return o;
  lt::outcome r = lt::run_program(exe, libdir);
  // run_program returns a fresh outcome, so the successful link has to be recorded in it for the
  // caller's check.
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
  // The output includes the exit status line, so a differing exit code fails here too.
  EXPECT_EQ(got.output, ref.output) << c.title;
}

// Cases with no libraries leave out the last members and take their defaults. The same sources
// recur with other flags and link kinds, so a failure in only one of them points to that kind of
// output.
const program_case kCases[] = {
    {"static C program", {{"hello.c", kHello}}, "-fno-pic", kind::static_pde},
    {"dynamic C program", {{"hello.c", kHello}}, "-fno-pic", kind::dynamic_pde},
    {"position-independent C program", {{"hello.c", kHello}}, "-fPIE", kind::pie},
    {"shared object at start-up, non-PIC main", {{"use.c", kUseLib}}, "-fno-pic",
     kind::dynamic_pde, "", {{"libuse.so", {{"lib.c", kLibSource}}, ""}}},
    {"shared object at start-up, PIE main", {{"use.c", kUseLib}}, "-fPIE", kind::pie, "",
     {{"libuse.so", {{"lib.c", kLibSource}}, ""}}},
    {"dlopen, dlsym and dlvsym", {{"host.c", kDlopenHost}}, "-fPIE", kind::pie, "",
     {{"libplug.so", {{"plug.c", kPlugin}}, "--version-script=VSCRIPT"}}},
    {"static IFUNC and weak undefined", {{"ifunc.c", kIfunc}}, "-fno-pic", kind::static_pde},
    {"dynamic IFUNC and weak undefined", {{"ifunc.c", kIfunc}}, "-fPIE", kind::pie},
    {"COMDAT templates and commons", {{"a.cpp", kTemplateA}, {"b.cpp", kTemplateB},
     {"c.c", kCommon}}, "-fno-exceptions -fno-rtti -fcommon -fno-pic", kind::dynamic_pde},
    {"TLS descriptors relaxed in an executable", {{"desc.s", kTlsDescAsm},
     {"main.c", kTlsDescMain}}, "-fno-pic", kind::static_pde},
    {"TLS descriptors in a shared object", {{"main.c", kTlsDescMain}}, "-fPIE", kind::pie, "",
     {{"libdesc.so", {{"desc.s", kTlsDescAsm}}, ""}}},
};

// Test names may hold only letters, digits and underscores, so "static C program" becomes
// static_C_program. Titles must stay distinct after this replacement.
INSTANTIATE_TEST_SUITE_P(Elf, LinkPrograms, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<program_case> &i) {
                           std::string n;
                           for (const char *p = i.param.title; *p; p++)
                             n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

}  // namespace
