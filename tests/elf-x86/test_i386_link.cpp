// i386 programs linked by the library's link editor (-m elf_i386) run and
// print what the same programs linked by ld.lld -m elf_i386 print: static,
// dynamic and position-independent executables, shared objects at start-up
// and through dlopen, TLS in every model, IFUNC, copy relocations and
// GOT32X relaxation.  Rewritten code is compared with ld.lld's by meaning.
#include <gtest/gtest.h>

#include <glob.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

// Returns the last path that matches the pattern, or an empty string when nothing does. glob sorts
// its results as text, so with llvm-14 and llvm-16 installed the llvm-16 path is the one returned.
// The result is copied into a string before globfree releases the list that g owns.
std::string first_match(const std::string &pattern) {
  glob_t g;
  std::string r;
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0)
    r = g.gl_pathv[g.gl_pathc - 1];
  globfree(&g);
  return r;
}

// Gives "/a" for "/a/b.o" and "." for a path with no slash. An empty path also gives ".", so the
// result cannot tell a caller whether the file was found.
std::string dir_of(const std::string &path) {
  size_t s = path.rfind('/');
  return s == std::string::npos ? "." : path.substr(0, s);
}

// The 32-bit runtime: libc6-dev-i386, compiler-rt's i386 crt objects and
// the 32-bit GCC runtime archives (lib32gcc-12-dev).
struct runtime {
  std::string crt = "/usr/lib32";
  // Directories, not files: rt holds the clang_rt crt objects and the builtins archive, gcc holds
  // libgcc.a and libgcc_eh.a.
  std::string rt, gcc;
  // Stays false unless both searches matched and the libc files exist. args_for does not look at
  // it, so a test has to assert it before it builds a command line from these paths.
  bool ok = false;
};

// The probe runs once, on the first call, and later calls return the same object, so its globbing
// and shell command are not repeated for each link.
const runtime &rt() {
  static runtime r = [] {
    runtime x;
    std::string b = first_match("/usr/lib/llvm-*/lib/clang/*/lib/linux/clang_rt.crtbegin-i386.o");
    std::string g = first_match("/usr/lib/gcc/x86_64-linux-gnu/*/32/libgcc_eh.a");
    x.rt = dir_of(b);
    x.gcc = dir_of(g);
    // Tests the glob results b and g rather than x.rt and x.gcc, because dir_of turns an empty
    // path into "." and the directories are therefore non-empty even after a failed search.
    x.ok = !b.empty() && !g.empty() &&
           xt::run("test -f " + x.crt + "/crt1.o -a -f " + x.crt + "/libc.a -a -f " + x.crt +
                   "/libc.so.6")
                   .status == 0;
    return x;
  }();
  return r;
}

enum class kind { static_pde, dynamic_pde, pie, shared };

// Builds the linker arguments for one kind of output around the given objects. The order matters:
// crti.o and crtbegin come before the objects, crtend and crtn.o after them, since these files
// supply the opening and closing pieces of the init and fini sections. objs is pasted in as it
// stands, so the caller separates and quotes the paths, and it may also carry shared libraries.
std::string args_for(kind k, const std::string &objs) {
  const runtime &r = rt();
  const std::string &c = r.crt;
  std::string begin = r.rt + "/clang_rt.crtbegin-i386.o", end = r.rt + "/clang_rt.crtend-i386.o";
  std::string interp = " --dynamic-linker /lib/ld-linux.so.2 ";
  std::string builtins = " " + r.rt + "/libclang_rt.builtins-i386.a ";
  switch (k) {
    case kind::static_pde:
      // libc.a is listed on both sides of the libgcc archives: libc needs helpers from libgcc, and
      // libgcc_eh in turn refers to libc. A linker that scans archives once from left to right
      // would otherwise leave those last references undefined.
      return "-static " + c + "/crt1.o " + c + "/crti.o " + begin + " " + objs + " " + c +
             "/libc.a " + r.gcc + "/libgcc.a " + r.gcc + "/libgcc_eh.a " + c + "/libc.a " + end +
             " " + c + "/crtn.o";
    case kind::dynamic_pde:
    case kind::pie:
      // The two dynamic kinds differ in the start file and the -pie option: Scrt1.o is the
      // position-independent variant of crt1.o. ld-linux.so.2 appears twice, once as the
      // interpreter path and once as an input, because the loader is what defines ___tls_get_addr.
      return (k == kind::pie ? "-pie " + c + "/Scrt1.o" : c + "/crt1.o") + interp + c +
             "/crti.o " + begin + " " + objs + builtins + c + "/libc.so.6 " + c +
             "/libc_nonshared.a /lib/ld-linux.so.2 " + end + " " + c + "/crtn.o";
    case kind::shared:
      // A shared object gets no crt1.o, which would demand a main, and no interpreter. The crti,
      // crtbegin, crtend and crtn frame stays.
      return "-shared " + c + "/crti.o " + begin + " " + objs + builtins + c + "/libc.so.6 " + end +
             " " + c + "/crtn.o";
  }
  // The four enumerators return from the switch; this line serves a value outside them and keeps
  // the compiler content.
  return "";
}

std::string xol_link() { return xt::tool_path("xol-link"); }

// Runs one of the two linkers on the same arguments. The output path is quoted here but args is
// not, so paths inside it must already be fit for the shell. Standard error is merged into the
// result, which lets callers search r.out for a linker's messages.
xt::RunResult link(bool xol, const std::string &args, const std::string &out) {
  std::string ld = xol ? xt::quote(xol_link()) + " -m elf_i386"
                       : std::string("ld.lld -m elf_i386 --threads=1");
  return xt::run(ld + " -o " + xt::quote(out) + " " + args + " 2>&1");
}

// Runs a program and returns what it printed followed by an "exit=N" line, so that comparing two
// strings compares the exit status as well. A program that prints nothing and returns 3 gives
// "exit=3". The library path is set for the program alone and not for the echo after it.
std::string run(const std::string &exe, const std::string &libdir = "") {
  std::string env = libdir.empty() ? "" : "LD_LIBRARY_PATH=" + xt::quote(libdir) + " ";
  return xt::run(env + xt::quote(exe) + "; echo \"exit=$?\"").out;
}

// The name is also used to form the object file's name, as in "main-hello.c.o", so two sources of
// one program need different names.
struct source {
  const char *name;
  const char *text;
};

// Run without arguments, argc is 1, so tl becomes 6, tl_local[2] becomes 3 + 6 = 9, counter is 2
// and the quotient is 1234567890123 / 7 = 176366841446. The 64-bit division calls a compiler
// helper on i386, so the link must take a member from libgcc or the builtins archive. The return
// value 3 shows that the exit status gets through.
const char *const kHello = R"(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
__thread int tl = 5;
static __thread int tl_local[4] = {1, 2, 3, 4};
int counter;
long long big = 1234567890123LL;
int cmp(const void *a, const void *b) { return *(const int *)a - *(const int *)b; }
int main(int argc, char **argv) {
  int v[6] = {5, 3, 9, 1, 7, 2};
  qsort(v, 6, sizeof v[0], cmp);
  char *s = malloc(64);
  strcpy(s, "sorted:");
  for (int i = 0; i < 6; i++)
    sprintf(s + strlen(s), " %d", v[i]);
  tl += argc;
  tl_local[2] += tl;
  counter += 2;
  printf("%s tl=%d local=%d counter=%d div=%lld\n", s, tl, tl_local[2], counter, big / (argc + 6));
  free(s);
  return 3;
}
)";

// lib_func adds up data, three thread-local variables and a protected function, so one wrong
// address changes the sum. It also adds x to lib_local_tls on each call, which makes a result
// depend on the calls before it. lib_fp and lib_tls_addr return addresses as the library sees
// them, for the main program to compare with its own.
const char *const kLib = R"(
int lib_data = 41;
const char *lib_name = "lib";
int lib_array[4] = {1, 2, 3, 4};
__thread int lib_tls = 7;
static __thread int lib_local_tls = 3;
__attribute__((tls_model("initial-exec"))) __thread int lib_tls_ie = 17;
__attribute__((visibility("protected"))) int lib_protected(void) { return 9; }
int lib_func(int x) {
  lib_local_tls += x;
  return x + lib_data + lib_tls + lib_local_tls + lib_tls_ie + lib_protected();
}
int (*lib_fp(void))(int) { return lib_func; }
int *lib_tls_addr(void) { return &lib_tls; }
)";

// Writes to the library's data before calling it, so the results are right only if both sides use
// the same storage. With lib_data 42 and lib_tls 9, lib_func(1) is 1 + 42 + 9 + 4 + 17 + 9 = 82.
// If fp(2) is evaluated after it, lib_local_tls is 6 and the result is 85. "same" and "tls-same"
// need a function and a thread-local variable to have one address in both modules.
const char *const kUse = R"(
#include <stdio.h>
extern int lib_data, lib_array[4];
extern const char *lib_name;
extern __thread int lib_tls;
int lib_func(int);
int (*lib_fp(void))(int);
int *lib_tls_addr(void);
int (*fp)(int) = lib_func;
__thread int main_tls = 11;
int main(void) {
  lib_data++;
  lib_array[2] = 30;
  lib_tls += 2;
  printf("%s %d %d %d arr=%d fp=%d same=%d tls-same=%d\n", lib_name, lib_func(1),
         lib_data, lib_tls + main_tls, lib_array[2], fp(2),
         lib_fp() == lib_func && fp == lib_func, lib_tls_addr() == &lib_tls);
  return 0;
}
)";

// The library name has no slash, so the loader finds it through the LD_LIBRARY_PATH that run sets.
// plug_internal is hidden and must not be found, so the last value printed is a null pointer. The
// result of dlclose becomes the exit status, 0 on success.
const char *const kHost = R"(
#include <dlfcn.h>
#include <stdio.h>
int main(void) {
  void *h = dlopen("libplug.so", RTLD_NOW);
  if (!h) { printf("dlopen: %s\n", dlerror()); return 1; }
  int (*f)(int) = (int (*)(int))dlsym(h, "plug_twice");
  int *v = (int *)dlsym(h, "plug_value");
  printf("twice=%d again=%d value=%d hidden=%p\n", f ? f(21) : -1, f ? f(1) : -1, v ? *v : -1,
         dlsym(h, "plug_internal"));
  return dlclose(h);
}
)";

// Both thread-local counters go up on each call, so two calls show that the storage persists. The
// first, f(21), gives 42 + (3 + 4) + 10 - 3 = 56; a following f(1) gives 2 + (3 + 5) + 11 - 3 =
// 18.
const char *const kPlugin = R"(
static __thread int plug_tls = 4;
__thread int plug_tls_global = 10;
int plug_value = 5;
__attribute__((visibility("hidden"))) int plug_internal(void) { return 3 + plug_tls++; }
int plug_twice(int x) { return 2 * x + plug_internal() + plug_tls_global++ - 3; }
)";

// The resolver picks impl_b without a condition, so both calls give 200. The volatile pointer
// forces a real load and an indirect call, and comparing it with &chosen needs the data word and
// the code to agree on one address for the function. No source of the program defines the two weak
// names, so both must come out as null.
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

// Every TLS access model, written out (clang has no option for the
// descriptor dialect on i386).
const char *const kTlsAsm = R"(
  .macro GOTSETUP
  pushl %ebx
  call 9f
9: popl %ebx
  addl $_GLOBAL_OFFSET_TABLE_+(.-9b), %ebx
  .endm
  .macro FUNC name
  .text
  .globl \name
  .type \name,@function
\name:
  GOTSETUP
  .endm
  FUNC gd_sib
  leal gv@tlsgd(,%ebx,1), %eax
  call ___tls_get_addr@PLT
  movl (%eax), %eax
  popl %ebx
  ret
  FUNC ld_direct
  leal lv@tlsldm(%ebx), %eax
  call ___tls_get_addr@PLT
  movl lv@dtpoff(%eax), %eax
  popl %ebx
  ret
  FUNC ie_gotie
  movl gv2@gotntpoff(%ebx), %eax
  movl %gs:(%eax), %eax
  popl %ebx
  ret
  FUNC ie_add
  movl gv2@gotntpoff(%ebx), %eax
  addl %gs:0, %eax
  movl (%eax), %eax
  popl %ebx
  ret
  FUNC desc_gv
  leal gv3@tlsdesc(%ebx), %eax
  call *gv3@tlscall(%eax)
  movl %gs:(%eax), %eax
  popl %ebx
  ret
  FUNC desc_lv
  leal lv3@tlsdesc(%ebx), %eax
  call *lv3@tlscall(%eax)
  movl %gs:(%eax), %eax
  popl %ebx
  ret
  .section .tdata,"awT",@progbits
  .globl gv, gv2, gv3
  .p2align 2
gv: .long 101
gv2: .long 202
gv3: .long 303
lv: .long 404
lv2: .long 505
lv3: .long 606
)";

// Adding 1000 to gv from C and reading it back through the assembly shows that both objects reach
// the same thread-local storage. The expected line is "1101 404 202 202 303 606 10": 101 + 1000
// for gv, then lv, gv2 twice, gv3, lv3 and the incremented mine.
const char *const kTlsMain = R"(
#include <stdio.h>
int gd_sib(void), ld_direct(void), ie_gotie(void), ie_add(void), desc_gv(void), desc_lv(void);
extern __thread int gv;
__thread int mine = 9;
int main(void) {
  gv += 1000;
  mine++;
  printf("%d %d %d %d %d %d %d\n", gd_sib(), ld_direct(), ie_gotie(), ie_add(), desc_gv(),
         desc_lv(), mine);
  return 0;
}
)";

// One shared object to build before the program. soname is used both as the recorded name and as
// the file name in the library directory, so the loader can find the file under the name that the
// program records.
struct library {
  const char *soname;
  std::vector<source> sources;
  const char *cflags;
};

// One program to build with both linkers. cflags is added to the compilation of the program's own
// sources and link_flags to its final link; the libraries have their own cflags and do not see
// link_flags. The title becomes the test name with other characters turned into underscores, so
// titles must still differ after that change.
struct program_case {
  const char *title;
  std::vector<source> sources;
  const char *cflags;
  kind link;
  std::vector<library> libs = {};
  const char *link_flags = "";
};

// Builds the case with one linker; its output, or the link's messages.
std::string build_and_run(const program_case &c, bool xol, const xt::TempDir &dir) {
  // The tag keeps the libraries and executables of the two linkers apart in one directory. Object
  // files carry no tag: the second build writes them again from the same text with the same flags.
  std::string tag = xol ? "xol" : "lld";
  std::string libdir = dir.file(tag + "-libs");
  xt::run("mkdir -p " + xt::quote(libdir));
  std::string libs;
  for (const library &l : c.libs) {
    std::string objs;
    for (const source &s : l.sources) {
      std::string obj = dir.file(std::string("lib-") + s.name + ".o");
      // Library code is compiled with -fPIC whatever the case asks for, and the library's own
      // flags come after it. The failure text has no "exit=" in it, which is how the test tells a
      // failed build from a program that ran.
      if (!xt::compile(s.text, s.name, std::string("-m32 -c -O1 -fPIC ") + l.cflags, obj, dir))
        return "compile failed";
      objs += " " + xt::quote(obj);
    }
    std::string so = libdir + "/" + l.soname;
    // The library is linked by the linker under test too, so in a case with libraries both the
    // executable and what it loads come from the same linker.
    xt::RunResult r = link(xol, args_for(kind::shared, objs) + " -soname " + l.soname, so);
    if (r.status != 0)
      return "link failed: " + r.out;
    libs += " " + xt::quote(so);
  }
  std::string objs;
  for (const source &s : c.sources) {
    std::string obj = dir.file(std::string("main-") + s.name + ".o");
    if (!xt::compile(s.text, s.name, std::string("-m32 -c -O1 ") + c.cflags, obj, dir))
      return "compile failed";
    objs += " " + xt::quote(obj);
  }
  std::string exe = dir.file(tag + ".out");
  // The libraries travel in the objs argument, which puts them after the program's objects and
  // before libc.so.6. link_flags goes at the very end of the line.
  xt::RunResult r = link(xol, args_for(c.link, objs + libs) + " " + c.link_flags, exe);
  if (r.status != 0)
    return "link failed: " + r.out;
  return run(exe, libdir);
}

class I386Programs : public ::testing::TestWithParam<program_case> {};

// Builds and runs the case with ld.lld first and takes that output as the expected text, so the
// table needs no expected strings of its own.
TEST_P(I386Programs, RunsLikeLld) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(rt().ok) << "the i386 runtime is missing (libc6-dev-i386, lib32gcc-12-dev)";
  const program_case &c = GetParam();
  xt::TempDir dir;
  std::string ref = build_and_run(c, false, dir);
  // Without this check, a case that fails to compile would give "compile failed" from both builds,
  // and the comparison below would pass on two equal failures.
  ASSERT_NE(ref.find("exit="), std::string::npos) << "ld.lld: " << ref;
  std::string got = build_and_run(c, true, dir);
  EXPECT_EQ(got, ref) << c.title;
}

// The compile flags choose which relocations a case exercises. With -fno-pic, use.c refers to
// library data by absolute address, which calls for copy relocations, and takes lib_func's address
// directly, which calls for a canonical PLT entry. -fno-plt turns calls into indirect ones through
// the GOT. The TLS assembly is linked into the program in two cases, where its accesses can be
// relaxed, and into a library in a third.
const program_case kCases[] = {
    {"static C program", {{"hello.c", kHello}}, "-fno-pic", kind::static_pde},
    {"dynamic C program", {{"hello.c", kHello}}, "-fno-pic", kind::dynamic_pde},
    {"position-independent C program", {{"hello.c", kHello}}, "-fPIE", kind::pie},
    {"shared object, non-PIC main with copies and canonical PLT", {{"use.c", kUse}},
     "-fno-pic", kind::dynamic_pde, {{"libuse.so", {{"lib.c", kLib}}, ""}}},
    {"shared object, PIE main", {{"use.c", kUse}}, "-fPIE", kind::pie,
     {{"libuse.so", {{"lib.c", kLib}}, ""}}},
    {"GOT32X loads and calls without PLT", {{"use.c", kUse}}, "-fPIE -fno-plt", kind::pie,
     {{"libuse.so", {{"lib.c", kLib}}, "-fno-plt"}}},
    {"dlopen from a -m32 host", {{"host.c", kHost}}, "-fPIE", kind::pie,
     {{"libplug.so", {{"plug.c", kPlugin}}, ""}}},
    {"static IFUNC and weak undefined", {{"ifunc.c", kIfunc}}, "-fno-pic", kind::static_pde},
    {"dynamic IFUNC and weak undefined", {{"ifunc.c", kIfunc}}, "-fno-pic", kind::dynamic_pde},
    {"TLS models relaxed in a static program", {{"tls.s", kTlsAsm}, {"main.c", kTlsMain}},
     "-fno-pic", kind::static_pde},
    {"TLS models relaxed in a PIE", {{"tls.s", kTlsAsm}, {"main.c", kTlsMain}}, "-fPIE",
     kind::pie},
    {"TLS models in a shared object", {{"main.c", kTlsMain}}, "-fno-pic", kind::dynamic_pde,
     {{"libtls.so", {{"tls.s", kTlsAsm}}, ""}}},
    {"static IFUNC program with unused sections collected", {{"ifunc.c", kIfunc}},
     "-fno-pic -ffunction-sections -fdata-sections", kind::static_pde, {}, "--gc-sections"},
    {"PIE with a shared object and unused sections collected", {{"use.c", kUse}},
     "-fPIE -ffunction-sections -fdata-sections", kind::pie,
     {{"libuse.so", {{"lib.c", kLib}}, ""}}, "--gc-sections"},
};

INSTANTIATE_TEST_SUITE_P(Elf, I386Programs, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<program_case> &i) {
                           // gtest accepts letters, digits and underscores in a parameter name, so
                           // "static C program" becomes "static_C_program". The cast to unsigned
                           // char is needed because isalnum is undefined for negative values.
                           std::string n;
                           for (const char *p = i.param.title; *p; p++)
                             n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// The code of the TLS functions with numbers and addresses taken out.
std::string shapes(const std::string &file, const std::vector<std::string> &funcs) {
  // Raw bytes are left out of the listing, so the first tab of a line separates the address from
  // the instruction. The functions are handled in the order of funcs, not in the order of their
  // addresses, which keeps the result independent of how a linker places them.
  std::string dis = xt::run("llvm-objdump -d --no-show-raw-insn " + xt::quote(file)).out;
  std::string out;
  for (const std::string &f : funcs) {
    size_t at = dis.find("<" + f + ">:\n");
    if (at == std::string::npos)
      return "missing " + f;
    // A blank line ends a function in the listing. For the last function find may return npos, and
    // substr then takes everything up to the end of the text.
    size_t end = dis.find("\n\n", at);
    std::string body = dis.substr(at, end - at);
    for (const std::string &line : xt::split_lines(body)) {
      // Lines without a tab, such as the "<name>:" label, carry no instruction and are skipped.
      size_t tab = line.find('\t');
      if (tab == std::string::npos)
        continue;
      std::string ins = line.substr(tab + 1);
      ins = ins.substr(0, ins.find('#'));
      // Has to run before the next replacement: a target printed as bare hex, such as 80491f0,
      // mixes digits and letters and would not match as a number. The symbol in angle brackets
      // goes with it, since it may differ between the linkers.
      ins = std::regex_replace(ins, std::regex("[0-9a-f]+ <[^>]*>"), "ADDR");
      // Takes the optional dollar and minus signs along with the number, so "leal -12(%eax), %eax"
      // becomes "leal N(%eax), %eax". Mnemonics and registers stay, and a rewrite with a different
      // instruction or register still shows up.
      ins = std::regex_replace(ins, std::regex("\\$?-?\\b(0x[0-9a-f]+|[0-9]+)\\b"), "N");
      ins = std::regex_replace(ins, std::regex("\\s+"), " ");
      out += f + ": " + ins + "\n";
      // A prefix test, so that "retl" counts too. Stopping at the first return leaves out padding
      // that the listing shows under the same symbol.
      if (ins.rfind("ret", 0) == 0)
        break;
    }
  }
  return out;
}

// The model rewrites of each TLS sequence have the same instructions as
// ld.lld's, in a static program, a PIE and a shared object.
TEST(I386Tls, RewritesMeanWhatLldsMean) {
  // Nothing is executed here. Both linkers get the same two objects, main.c being compiled with
  // -fPIE so that one object suits the static program and the PIE, and the TLS functions of the
  // two outputs are then compared as normalised text.
  ASSERT_TRUE(rt().ok);
  xt::TempDir dir;
  std::string tls = dir.file("tls.o"), mainp = dir.file("main.o");
  ASSERT_TRUE(xt::compile(kTlsAsm, "tls.s", "-m32 -c", tls, dir));
  ASSERT_TRUE(xt::compile(kTlsMain, "main.c", "-m32 -c -O1 -fPIE", mainp, dir));
  const std::vector<std::string> funcs = {"gd_sib", "ld_direct", "ie_gotie", "ie_add",
                                          "desc_gv", "desc_lv"};
  for (kind k : {kind::static_pde, kind::pie, kind::shared}) {
    SCOPED_TRACE(static_cast<int>(k));
    // The shared object is made from the assembly alone. There the resolver calls and GOT loads
    // have to stay general, as the library's place in the thread's storage is not known at link
    // time.
    std::string objs = tls + (k == kind::shared ? "" : " " + mainp);
    std::string a = dir.file("a.out"), b = dir.file("b.out");
    ASSERT_EQ(link(false, args_for(k, objs), a).status, 0);
    xt::RunResult r = link(true, args_for(k, objs), b);
    ASSERT_EQ(r.status, 0) << r.out;
    // The function name is part of each line that shapes returns, so a difference also shows in
    // which sequence it occurred.
    EXPECT_EQ(shapes(b, funcs), shapes(a, funcs));
  }
}

// Sequences ld.lld leaves out: the indirect and addr32 calls of the TLS
// resolver, and subl x@gottpoff.  Their values are known.
const char *const kTlsIndirectAsm = R"(
  .macro FUNC name
  .text
  .globl \name
  .type \name,@function
\name:
  pushl %ebx
  call 9f
9: popl %ebx
  addl $_GLOBAL_OFFSET_TABLE_+(.-9b), %ebx
  .endm
  FUNC gd_ind
  leal gv@tlsgd(%ebx), %eax
  call *___tls_get_addr@GOT(%ebx)
  movl (%eax), %eax
  popl %ebx
  ret
  FUNC gd_nop
  leal gv2@tlsgd(%ebx), %eax
  call ___tls_get_addr@PLT
  nop
  movl (%eax), %eax
  popl %ebx
  ret
  FUNC ld_ind
  leal lv@tlsldm(%ebx), %eax
  call *___tls_get_addr@GOT(%ebx)
  movl lv@dtpoff(%eax), %eax
  popl %ebx
  ret
  FUNC ie_sub
  movl %gs:0, %eax
  subl gv2@gottpoff(%ebx), %eax
  movl (%eax), %eax
  popl %ebx
  ret
  FUNC ie_mixed
  movl gv3@gotntpoff(%ebx), %eax
  movl %gs:(%eax), %ecx
  movl %gs:0, %eax
  subl gv3@gottpoff(%ebx), %eax
  addl (%eax), %ecx
  movl %ecx, %eax
  popl %ebx
  ret
  .section .tdata,"awT",@progbits
  .globl gv, gv2, gv3
  .p2align 2
gv: .long 11
gv2: .long 22
gv3: .long 33
lv: .long 44
)";

// The functions return gv, gv2, lv, gv2 and twice gv3, the last one read through both kinds of GOT
// slot.
const char *const kTlsIndirectMain = R"(
#include <stdio.h>
int gd_ind(void), gd_nop(void), ld_ind(void), ie_sub(void), ie_mixed(void);
int main(void) {
  printf("%d %d %d %d %d\n", gd_ind(), gd_nop(), ld_ind(), ie_sub(), ie_mixed());
  return 0;
}
)";

// The expected line is written out by hand and ld.lld is not run: 11, 22 and 44 come from the
// dynamic models, 22 from the subtraction, and 66 is 33 + 33. The same line must appear whether
// the sequences are linked into the program or kept in a shared object.
TEST(I386Tls, IndirectResolverCallsAndNegativeOffsets) {
  ASSERT_TRUE(rt().ok);
  xt::TempDir dir;
  std::string tls = dir.file("tls.o"), mainp = dir.file("main.o");
  ASSERT_TRUE(xt::compile(kTlsIndirectAsm, "tls.s", "-m32 -c", tls, dir));
  ASSERT_TRUE(xt::compile(kTlsIndirectMain, "main.c", "-m32 -c -O1 -fPIE", mainp, dir));
  const std::string want = "11 22 44 22 66\nexit=0\n";
  for (kind k : {kind::static_pde, kind::pie}) {
    SCOPED_TRACE(static_cast<int>(k));
    std::string exe = dir.file("x.out");
    xt::RunResult r = link(true, args_for(k, tls + " " + mainp), exe);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(run(exe), want);
  }
  // In a shared object nothing is relaxed; IE and IE_32 on one symbol
  // give it both slots.
  std::string so = dir.file("libtls.so"), exe = dir.file("d.out");
  xt::RunResult r = link(true, args_for(kind::shared, tls) + " -soname libtls.so", so);
  ASSERT_EQ(r.status, 0) << r.out;
  std::string rel = xt::run("llvm-readelf -r -d " + xt::quote(so)).out;
  // TPOFF32 holds a positive offset that is subtracted from the thread pointer and TPOFF a
  // negative one that is added to it, so ie_sub and ie_mixed need separate slots for the same
  // variable.
  EXPECT_NE(rel.find("R_386_TLS_TPOFF32"), std::string::npos) << rel;
  // The trailing space is part of the search: without it the name would also match the longer
  // R_386_TLS_TPOFF32 found just above.
  EXPECT_NE(rel.find("R_386_TLS_TPOFF "), std::string::npos) << rel;
  // The general and local dynamic accesses still ask the loader for a module number, which shows
  // that they were not rewritten.
  EXPECT_NE(rel.find("R_386_TLS_DTPMOD32"), std::string::npos) << rel;
  // Initial-exec accesses in a library need room in the static TLS block, and this flag announces
  // that to the loader.
  EXPECT_NE(rel.find("STATIC_TLS"), std::string::npos) << rel;
  // The program is linked against the library just built. run is given the temporary directory as
  // library path, where the file has the same name as the soname.
  ASSERT_EQ(link(true, args_for(kind::pie, mainp + " " + so), exe).status, 0);
  EXPECT_EQ(run(exe, dir.path()), want);
}

}  // namespace

namespace {

// Damaged and unlinkable inputs: each link fails with its message and an
// error code, without reading or writing past a section (the tests run
// under the sanitizers).
struct bad_case {
  // One input that must not link. asm_text is used when it is not null, otherwise yaml is, so an
  // entry sets one of the two.
  const char *title;
  const char *asm_text;   // assembled with clang -m32, or null for YAML
  const char *yaml;       // yaml2obj input
  // Chooses between "-shared" and "-static -e _start". Some of the inputs are wrong only for a
  // shared object, where absolute GOT addresses cannot be used.
  bool shared;
  // A part of the linker's message; it is searched for and need not be the whole line.
  const char *message;
};

// Appended to each assembly case to define the symbols it refers to, so that a link fails for the
// intended reason and not over an undefined name. It switches to .text first, so a case that cuts
// an instruction short in .text.cut keeps that section at its exact length. The YAML cases do not
// get this text and define their own symbols.
const char *const kTlsTail = R"(
  .text
  .globl ___tls_get_addr, _start
___tls_get_addr: ret
_start: ret
  .section .tdata,"awT",@progbits
  .globl gv
gv: .long 1
  .data
  .globl foo
  .type foo,@object
foo: .long 1
)";

// Byte counts matter in these inputs. In the cut GOT32X case the instruction has two opcode bytes,
// so the field starts at offset 2, as in the message, and two of its four bytes exist. General
// dynamic without the nop has 6 + 5 = 11 bytes where the replacement sequence takes 12. Type 0x2c
// is 44, one past R_386_GOT32X. In the data symbol case the relocations at 3 and 8 are the
// operands of a 7-byte leal and a 5-byte call, which puts _start at 12.
const bad_case kBad[] = {
    {"baseless GOT32X load in a shared object",
     "  .text\n  .byte 0x8b, 0x05\n  .reloc ., R_386_GOT32X, foo\n  .long 0\n", nullptr, true,
     "without base register"},
    {"baseless GOT32 load in a shared object", "  .text\n  movl foo@GOT, %ecx\n", nullptr, true,
     "without base register"},
    {"relocation type past the table", nullptr, R"(--- !ELF
FileHeader: {Class: ELFCLASS32, Data: ELFDATA2LSB, Type: ET_REL, Machine: EM_386}
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [SHF_ALLOC, SHF_EXECINSTR]
    Content: "00000000c3"
  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Relocations:
      - {Offset: 0, Symbol: _start, Type: 0x2c}
Symbols:
  - {Name: _start, Section: .text, Binding: STB_GLOBAL}
)",
     false, "unrecognized relocation type 0x2c in section `.text'"},
    {"general dynamic against a data symbol", nullptr, R"(--- !ELF
FileHeader: {Class: ELFCLASS32, Data: ELFDATA2LSB, Type: ET_REL, Machine: EM_386}
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [SHF_ALLOC, SHF_EXECINSTR]
    Content: "8d041d00000000e8fcffffffc3"
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [SHF_ALLOC, SHF_WRITE]
    Content: "01000000"
  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Relocations:
      - {Offset: 3, Symbol: foo, Type: R_386_TLS_GD}
      - {Offset: 8, Symbol: ___tls_get_addr, Type: R_386_PLT32}
Symbols:
  - {Name: _start, Section: .text, Binding: STB_GLOBAL, Value: 12}
  - {Name: ___tls_get_addr, Section: .text, Binding: STB_GLOBAL, Value: 12}
  - {Name: foo, Type: STT_OBJECT, Section: .data, Binding: STB_GLOBAL, Size: 4}
)",
     false, "against non-TLS symbol"},
    {"general and initial exec on a normal GOT symbol",
     "  .text\n  movl gv@GOT(%ebx), %eax\n  movl gv@gotntpoff(%ebx), %eax\n  movl foo@GOT(%ebx), %ecx\n"
     "  leal foo@tlsgd(%ebx), %eax\n  call ___tls_get_addr@PLT\n  nop\n",
     nullptr, true, "accessed both as normal and thread local symbol"},
    {"general dynamic without the nop after the call",
     "  .text\n  leal gv@tlsgd(%ebx), %eax\n  call ___tls_get_addr@PLT\n  ret\n", nullptr, false,
     "TLS transition from R_386_TLS_GD"},
    {"general dynamic cut by the section end",
     "  .section .text.cut,\"ax\",@progbits\n  .byte 0x8d, 0x04, 0x1d\n"
     "  .reloc ., R_386_TLS_GD, gv\n  .long 0\n  .byte 0xe8\n"
     "  .reloc ., R_386_PLT32, ___tls_get_addr\n  .byte 0xfc, 0xff, 0xff\n",
     nullptr, false, "TLS transition from R_386_TLS_GD"},
    {"local dynamic with an indirect call cut by the section end",
     "  .section .text.cut,\"ax\",@progbits\n  .byte 0x8d, 0x83\n  .reloc ., R_386_TLS_LDM, gv\n"
     "  .long 0\n  .byte 0xff, 0x93\n  .reloc ., R_386_GOT32X, ___tls_get_addr\n  .byte 0, 0, 0\n",
     nullptr, false, "TLS transition from R_386_TLS_LDM"},
    {"GOT32X field cut by the section end",
     "  .section .text.cut,\"ax\",@progbits\n  .byte 0x8b, 0x83\n  .reloc ., R_386_GOT32X, foo\n"
     "  .byte 0, 0\n",
     nullptr, false, "(.text.cut+0x2): reloc against `foo': error 4"},
    {"symbol index past the symbol table", nullptr, R"(--- !ELF
FileHeader: {Class: ELFCLASS32, Data: ELFDATA2LSB, Type: ET_REL, Machine: EM_386}
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [SHF_ALLOC, SHF_EXECINSTR]
    Content: "8b8300000000c3"
  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Relocations:
      - {Offset: 2, Symbol: 99, Type: R_386_GOT32X}
Symbols:
  - {Name: _start, Section: .text, Binding: STB_GLOBAL}
)",
     false, "bad reloc symbol index"},
};

class I386BadInput : public ::testing::TestWithParam<bad_case> {};

// Turns the case into an object file by one of two routes, links it and looks at the messages. The
// runtime files are not used, so rt() plays no part here.
TEST_P(I386BadInput, FailsWithItsMessage) {
  const bad_case &c = GetParam();
  xt::TempDir dir;
  std::string obj = dir.file("bad.o");
  if (c.asm_text) {
    ASSERT_TRUE(xt::compile(std::string(c.asm_text) + kTlsTail, "bad.s", "-m32 -c", obj, dir));
  } else {
    ASSERT_TRUE(xt::tool_present("yaml2obj"));
    xt::write_file(dir.file("bad.yaml"), c.yaml);
    // yaml2obj writes tables that an assembler would refuse to produce, such as a symbol index of
    // 99 in a file with one named symbol.
    ASSERT_EQ(xt::run("yaml2obj " + xt::quote(dir.file("bad.yaml")) + " -o " + xt::quote(obj))
                  .status,
              0);
  }
  std::string args = std::string(c.shared ? "-shared " : "-static -e _start ") + xt::quote(obj);
  xt::RunResult r = link(true, args, dir.file("out"));
  // A crash would give a non-zero status as well, so the status alone proves little; the searches
  // below establish that the linker stopped with its own message.
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  // The failure carries the library's error, not a stale or empty one.
  EXPECT_NE(r.out.find("bad value"), std::string::npos) << r.out;
  // Sanitizer reports name themselves, as in "AddressSanitizer", and link merges standard error
  // into r.out, so a report would be found here.
  EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Elf, I386BadInput, ::testing::ValuesIn(kBad),
                         [](const ::testing::TestParamInfo<bad_case> &i) {
                           std::string n;
                           for (const char *p = i.param.title; *p; p++)
                             n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

}  // namespace

namespace {

// The order of the two calls gives ext the first PLT entry and ext2 the second, and the test
// relies on that when it expects record index 1 for ext2.
const char *const kPltCaller =
    "  .text\n  .globl _start\n_start:\n  call ext@PLT\n  call ext2@PLT\n  ret\n";
// The functions merely need to exist in a library; the programs built from them are disassembled
// and never run.
const char *const kPltLib = "  .text\n  .globl ext, ext2\next: ret\next2: ret\n";

// The operands of llvm-objdump's lines for one PLT entry symbol.
std::vector<std::string> plt_entry(const std::string &dis, const std::string &name) {
  // Starts after the label line and keeps what follows the last tab of each line, which is the
  // operand. A normal entry gives three strings: the jump's target, the pushed number and the
  // address of PLT0. If the symbol has no entry the result is empty, so callers check the size
  // before indexing.
  std::vector<std::string> out;
  size_t at = dis.find("<" + name + "@plt>:\n");
  if (at == std::string::npos)
    return out;
  std::vector<std::string> lines = xt::split_lines(dis.substr(at, dis.find("\n\n", at) - at));
  for (size_t i = 1; i < lines.size(); i++) {
    size_t tab = lines[i].rfind('\t');
    out.push_back(tab == std::string::npos ? lines[i] : lines[i].substr(tab + 1));
  }
  return out;
}

// PLT entries jump through their JUMP_SLOT (absolutely in an executable,
// %ebx-relative in a shared object), push 8 x the record index and jump
// back to PLT0; the flavours give their OS/ABI and VxWorks its pad.
TEST(I386Plt, LayoutAndFlavours) {
  // Links small objects without the C runtime and checks the bytes that come out, first for an
  // executable, then for a shared object in four output formats, and last for the IAMCU machine
  // type.
  xt::TempDir dir;
  std::string caller = dir.file("c.o"), lib = dir.file("l.o"), so = dir.file("libl.so");
  ASSERT_TRUE(xt::compile(kPltCaller, "c.s", "-m32 -c", caller, dir));
  ASSERT_TRUE(xt::compile(kPltLib, "l.s", "-m32 -c", lib, dir));
  ASSERT_EQ(link(true, "-shared " + lib, so).status, 0);

  std::string exe = dir.file("pde");
  xt::RunResult r = link(true, "--dynamic-linker /lib/ld-linux.so.2 " + caller + " " + so, exe);
  ASSERT_EQ(r.status, 0) << r.out;
  std::string dis = xt::run("llvm-objdump -d -j .plt " + exe).out;
  std::string rel = xt::run("llvm-readelf -r " + exe).out;
  std::smatch m;
  // The info word 00000207 is symbol 2 in the upper bits and type 7, R_386_JUMP_SLOT, in the low
  // byte, so this finds the record of ext2. The captured first column is the address of its slot.
  ASSERT_TRUE(std::regex_search(rel, m, std::regex("([0-9a-f]{8}) +00000207 R_386_JUMP_SLOT")))
      << rel;
  std::vector<std::string> e2 = plt_entry(dis, "ext2");
  ASSERT_EQ(e2.size(), 3u) << dis;
  // The relocation listing gives the slot address in hex and the disassembler prints the operand
  // in decimal, so the value is converted before the comparison.
  EXPECT_EQ(e2[0], "*" + std::to_string(std::stoul(m[1].str(), nullptr, 16))) << dis;
  // The pushed number is a byte offset into the relocation table. A REL record has 8 bytes and
  // ext2 is the second one, which gives 1 x 8.
  EXPECT_EQ(e2[1], "$8");
  EXPECT_NE(plt_entry(dis, "ext")[2].find("<.plt>"), std::string::npos);

  // What is expected to vary between the output formats: the OS/ABI name in the ELF header and the
  // padding after PLT0's two instructions. The remaining checks in the loop are the same for the
  // four of them.
  struct flavour {
    const char *target;
    const char *osabi;
    const char *pad;   // PLT0's last four bytes
  } flavours[] = {{"elf32-i386", "UNIX - System V", "00000000"},
                  {"elf32-i386-freebsd", "UNIX - FreeBSD", "00000000"},
                  {"elf32-i386-sol2", "UNIX - System V", "00000000"},
                  {"elf32-i386-vxworks", "UNIX - System V", "90909090"}};
  for (const flavour &f : flavours) {
    SCOPED_TRACE(f.target);
    std::string out = dir.file(std::string(f.target) + ".so");
    r = link(true, std::string("--oformat ") + f.target + " -shared " + caller + " " + so, out);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string info = xt::run("llvm-readelf -h -S -d -r " + out).out;
    EXPECT_NE(info.find(std::string("OS/ABI:                            ") + f.osabi),
              std::string::npos)
        << info;
    // A size of 0x30 is 48 bytes: 16 for PLT0 and 16 for each of the two entries.
    EXPECT_TRUE(std::regex_search(info, std::regex("\\.plt +PROGBITS +[0-9a-f]+ [0-9a-f]+ 000030 04")))
        << info;
    EXPECT_NE(info.find("(PLTREL)   REL"), std::string::npos) << info;
    EXPECT_NE(info.find("R_386_JUMP_SLOT"), std::string::npos) << info;
    std::string pdis = xt::run("llvm-objdump -d -j .plt " + out).out;
    // These bytes encode pushl 4(%ebx), the position-independent start of PLT0, which pushes the
    // second word of .got.plt.
    EXPECT_NE(pdis.find("ff b3 04 00 00 00"), std::string::npos) << pdis;
    std::vector<std::string> e = plt_entry(pdis, "ext2");
    ASSERT_EQ(e.size(), 3u) << pdis;
    // Three reserved words come first, then the slot of ext at 12 and that of ext2 at 16.
    EXPECT_EQ(e[0], "*16(%ebx)");   // the fifth word of .got.plt
    EXPECT_EQ(e[1], "$8");
    std::string hex = xt::run("llvm-readelf -x .plt " + out).out;
    std::vector<std::string> rows = xt::split_lines(hex);
    bool found = false;
    for (const std::string &row : rows)
      if (row.find("0x") != std::string::npos && row.find("ffb30400") != std::string::npos) {
        // A row of the hex dump shows 16 bytes in groups of four, so the row that starts with the
        // push instruction is the whole of PLT0 and its last group is the pad. The flag makes the
        // test fail if no such row turns up, since the check inside the loop would then never run.
        found = true;
        EXPECT_NE(row.find(std::string(" ") + f.pad + " "), std::string::npos) << row;
      }
    EXPECT_TRUE(found) << hex;
  }

  // IAMCU objects link to an IAMCU executable.
  std::string iam = dir.file("iam.o"), iexe = dir.file("iam.out");
  ASSERT_TRUE(xt::compile("int v = 3; int f(int x) { return x + v; }\n"
                          "void _start(void) { f(1); for (;;); }\n",
                          "iam.c", "--target=i586-intel-elfiamcu -c -O1", iam, dir));
  // Calls the linker directly because link() would add -m elf_i386, while here the machine has to
  // follow from the object. The program loops forever in _start and is not run; the ELF header is
  // enough.
  r = xt::run(xt::quote(xol_link()) + " -static -e _start -o " + iexe + " " + iam + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(xt::run("llvm-readelf -h " + iexe).out.find("EM_IAMCU"), std::string::npos);
}

}  // namespace

namespace {

// The dynamic relocations of a shared object, as sorted "type symbol"
// lines (addresses differ between the linkers).
std::vector<std::string> dyn_relocs(const std::string &file) {
  std::vector<std::string> out;
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -r " + file).out)) {
    std::smatch m;
    // Matches lines that begin with an offset and an info word and captures the type and, if there
    // is one, the symbol name. A record without a symbol leaves the second group empty and gives
    // "R_386_RELATIVE " with a trailing space.
    if (std::regex_search(line, m, std::regex("^[0-9a-f]{8} +[0-9a-f]{8} (R_386_\\w+) *(?:[0-9a-f]{8} +(\\S+))?")))
      out.push_back(m[1].str() + " " + m[2].str());
  }
  // The linkers may write their records in a different order, so both lists are sorted before they
  // are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// Shared objects get the dynamic relocations ld.lld gives them: the
// operand of movl x@indntpoff is relative and its slot a TPOFF record, and
// data words are relative or symbolic.  Local-exec offsets, which ld.lld
// refuses in a shared object, become TPOFF records: against the symbol
// when it is preemptible, with symbol 0 (TPOFF32) for a local one.
TEST(I386Shared, DynamicRelocationsLikeLld) {
  // The local-exec instructions sit in a section of their own so that they can be removed for the
  // comparison with ld.lld. word_g points to a global symbol, which may be replaced at run time
  // and needs a symbolic record; word_l points to a local one and needs a relative record.
  const char *src = R"(
  .text
  .globl f
  .type f,@function
f:
  movl gv@indntpoff, %eax
  ret
  .section .text.le,"ax",@progbits
  movl %gs:0, %eax
  leal gv@ntpoff(%eax), %ecx
  subl $lv@tpoff, %eax
  ret
  .data
  .globl word_g, word_l
word_g: .long gd
word_l: .long ld
  .section .tdata,"awT",@progbits
  .globl gv
gv: .long 1
lv: .long 2
  .data
  .globl gd
gd: .long 3
ld: .long 4
)";
  xt::TempDir dir;
  std::string obj = dir.file("s.o"), a = dir.file("a.so"), b = dir.file("b.so");
  ASSERT_TRUE(xt::compile(src, "s.s", "-m32 -c", obj, dir));
  // ld.lld without the local-exec section.
  std::string nole = dir.file("nole.o");
  // The relocation section goes together with the code it applies to, as it would otherwise refer
  // to a section that is no longer there.
  ASSERT_EQ(xt::run("llvm-objcopy --remove-section=.text.le --remove-section=.rel.text.le " +
                    obj + " " + nole).status, 0);
  ASSERT_EQ(link(false, "-shared " + nole, a).status, 0);
  xt::RunResult r = link(true, "-shared " + nole, b);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(dyn_relocs(b), dyn_relocs(a));
  EXPECT_NE(xt::run("llvm-readelf -d " + b).out.find("STATIC_TLS"), std::string::npos);
  // Links the full object over the earlier output. The file a still holds ld.lld's result without
  // the local-exec code and serves as the base for the expected list.
  r = link(true, "-shared " + obj, b);
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> with_le = dyn_relocs(b), want = dyn_relocs(a);
  // The two local-exec instructions should add one record each to the list. gv is global and is
  // named in its record; lv is local, so its line ends in the space that dyn_relocs leaves for an
  // empty name. The list is sorted again because the additions went to its end.
  want.push_back("R_386_TLS_TPOFF gv");
  want.push_back("R_386_TLS_TPOFF32 ");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(with_le, want);
}

}  // namespace

namespace {

// Relocatable i386 output (REL: addends in the fields): references through
// section symbols move with their sections, so the combined object relinks
// (by the link editor and by ld.lld) into a program that runs like the
// original objects'; template groups stay groups, as in ld.lld's -r output.
TEST(I386Relocatable, RelinksAndKeepsGroups) {
  // Has two parts: C objects are combined with -r, relinked by both linkers and run, then the
  // section groups of two C++ objects are compared without running anything.
  ASSERT_TRUE(rt().ok) << "the i386 runtime is missing (libc6-dev-i386, lib32gcc-12-dev)";
  xt::TempDir dir;
  // counter, bump and the static base in the other source are local, so the compiler can refer to
  // them through their sections. Such references go wrong after -r if the addend in the field is
  // not adjusted to the section's new position.
  const char *a = R"(
#include <stdio.h>
extern int twice(int);
extern const char *names[];
static int counter = 5;
static int bump(void) { return ++counter; }
int main(void) { printf("%d %s %s %d\n", twice(21), names[0], names[1], bump()); return 0; }
)";
  const char *b = R"(
static int base = 100;
int twice(int x) { return 2 * x + base - 100; }
const char *names[] = {"alpha", "beta"};
)";
  for (const char *flags : {"-fno-pic", "-fPIC"}) {
    SCOPED_TRACE(flags);
    // Separate sections for functions and data give the -r link more pieces to merge and move than
    // one .text and one .data would.
    std::string fl = std::string("-m32 -c -O1 -ffunction-sections -fdata-sections ") + flags;
    ASSERT_TRUE(xt::compile(a, "a.c", fl, dir.file("a.o"), dir));
    ASSERT_TRUE(xt::compile(b, "b.c", fl, dir.file("b.o"), dir));
    std::string objs = dir.file("a.o") + " " + dir.file("b.o");
    std::string ref = dir.file("ref"), comb = dir.file("comb.o");
    ASSERT_EQ(link(false, args_for(kind::dynamic_pde, objs), ref).status, 0);
    std::string want = run(ref);
    // Pins the reference itself: 2 x 21 + 100 - 100 = 42, the two names, and 5 raised to 6 by
    // bump.
    ASSERT_EQ(want, "42 alpha beta 6\nexit=0\n");
    xt::RunResult r = link(true, "-r " + objs, comb);
    ASSERT_EQ(r.status, 0) << r.out;
    // Relinking with both linkers tells two failures apart: an object that ld.lld cannot use
    // either points to the -r output, one that fails here alone points to the final link.
    for (bool xol : {true, false}) {
      std::string exe = dir.file(xol ? "x" : "l");
      r = link(xol, args_for(kind::dynamic_pde, comb), exe);
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(run(exe), want) << (xol ? "relinked by the link editor" : "relinked by ld.lld");
    }
  }

  // Both C++ sources include this text and use box<int>, so each object carries its own copy of
  // the template's groups. They are compiled with -O0 to keep the member functions as real
  // functions instead of inlining them.
  const char *tmpl = "template <class T> struct box {\n"
                     "  static T twice(T v) { return v + v; }\n"
                     "  static T *p() { static T x; return &x; }\n"
                     "};\n";
  ASSERT_TRUE(xt::compile(std::string(tmpl) + "int f(int v) { return box<int>::twice(v) + *box<int>::p(); }\n",
                          "g1.cpp", "-m32 -c -O0 -fPIC", dir.file("g1.o"), dir));
  ASSERT_TRUE(xt::compile(std::string(tmpl) + "int g(int v) { return box<int>::twice(v) + *box<int>::p(); }\n",
                          "g2.cpp", "-m32 -c -O0 -fPIC", dir.file("g2.o"), dir));
  std::string gobjs = dir.file("g1.o") + " " + dir.file("g2.o");
  ASSERT_EQ(link(true, "-r " + gobjs, dir.file("gx.o")).status, 0);
  ASSERT_EQ(link(false, "-r " + gobjs, dir.file("gl.o")).status, 0);
  // Group members by name, without section indices.
  auto groups = [](const std::string &file) {
    std::vector<std::string> out;
    // The listing names a group's signature on a line with `.group' and its members on the lines
    // below, after an index in brackets. Section indices depend on the linker's layout, so they
    // are dropped, and sorting removes the order of the groups.
    for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -g " + file).out)) {
      std::smatch m;
      if (std::regex_search(line, m, std::regex(R"(`\.group' \[(\S+)\])")))
        out.push_back("group " + m[1].str());
      else if (std::regex_search(line, m, std::regex(R"(^ +\[ *\d+\] +(\S+))")))
        out.push_back(m[1]);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> gx = groups(dir.file("gx.o"));
  EXPECT_EQ(gx, groups(dir.file("gl.o")));
  // Both inputs define the group of box<int>::p(), and the combined object must keep one of them.
  // Two would mean that duplicate groups were not folded.
  EXPECT_EQ(std::count(gx.begin(), gx.end(), "group _ZN3boxIiE1pEv"), 1);
}

}  // namespace

namespace {

// `lf' is a local indirect function: its resolver `pick' chooses `two'.
// Called through the PLT, addressed GOT-relative, loaded from the GOT and
// stored in data; the code is position-independent so one object serves
// every kind of program.
const char *const kLocalIfunc = R"(
  .text
  .type one,@function
one: movl $1, %eax
  ret
  .type two,@function
two: movl $2, %eax
  ret
  .type pick,@function
pick: call 1f
1: popl %eax
  addl $(two - 1b), %eax
  ret
  .type lf,@gnu_indirect_function
  .set lf, pick
  .type got_base,@function
got_base: call 1f
1: popl %ecx
  addl $_GLOBAL_OFFSET_TABLE_ + (. - 1b), %ecx
  ret
  .globl call_lf
  .type call_lf,@function
call_lf: jmp lf@PLT
  .globl addr_lf
  .type addr_lf,@function
addr_lf: call got_base
  leal lf@GOTOFF(%ecx), %eax
  ret
  .globl got_lf
  .type got_lf,@function
got_lf: call got_base
  movl lf@GOT(%ecx), %eax
  ret
  .data
  .globl ptr_lf
  .p2align 2
ptr_lf: .long lf
)";

// Given "eq", it also compares the function's addresses as each reference
// sees them.
const char *const kLocalIfuncMain = R"(
#include <stdio.h>
#include <string.h>
typedef int fn(void);
int call_lf(void); fn *addr_lf(void); fn *got_lf(void); extern fn *ptr_lf;
int main(int argc, char **argv) {
  printf("%d %d %d %d\n", call_lf(), addr_lf()(), got_lf()(), ptr_lf());
  if (argc > 1 && !strcmp(argv[1], "eq"))
    printf("lea=got %d got=data %d\n", addr_lf() == got_lf(), got_lf() == ptr_lf);
  return 0;
}
)";

// The title is used as the test name without any conversion, so it must consist of characters that
// gtest accepts. compare_addresses adds a second run with the "eq" argument.
struct local_ifunc_case {
  const char *title;
  kind link;
  bool compare_addresses;
};

class I386LocalIfunc : public ::testing::TestWithParam<local_ifunc_case> {};

// The value of the local function symbol NAME in FILE, or 0.
uint64_t local_function(const std::string &file, const std::string &name) {
  // Reads lines such as "08049210 t pick": eight hex digits, a space, the type at column 9 and the
  // name from column 11. The lower-case t stands for a local symbol in a code section, so a global
  // function of the same name is not taken. 0 doubles as "not found".
  for (const std::string &line : xt::split_lines(xt::run("llvm-nm " + xt::quote(file)).out))
    if (line.size() > 11 && line.substr(9, 2) == "t " && line.substr(11) == name)
      return std::stoull(line.substr(0, 8), nullptr, 16);
  return 0;
}

// The little-endian word at address ADDR of the GOT sections of FILE, or -1.
int64_t word_at(const std::string &file, uint64_t addr) {
  // Errors are discarded because an output need not have all three of the sections asked for.
  std::string dump =
      xt::run("llvm-objdump -s -j .got -j .got.plt -j .igot.plt " + xt::quote(file) + " 2>/dev/null")
          .out;
  std::vector<uint8_t> bytes;
  for (const std::string &line : xt::split_lines(dump)) {
    std::smatch m;
    // The dump puts two spaces before its text column, and the pattern wants one space after each
    // group of digits, so the match ends before that column.
    if (!std::regex_search(line, m, std::regex("^ ([0-9a-f]+) ((?:[0-9a-f]{2,8} )+)")))
      continue;
    uint64_t at = std::stoull(m[1].str(), nullptr, 16);
    std::string hex = std::regex_replace(m[2].str(), std::regex(" "), "");
    // Walks the row two digits at a time with the address moving along, so the word is collected
    // even if it starts in the middle of a group or runs into the next row.
    for (size_t i = 0; i + 2 <= hex.size(); i += 2, at++)
      if (at >= addr && at < addr + 4)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  // Fewer than four bytes means that the address lies wholly or partly outside the dumped
  // sections.
  if (bytes.size() != 4)
    return -1;
  // The bytes 10 92 04 08 give 0x08049210. The top byte is widened before the shift, so a word of
  // 0x80000000 or more stays positive and cannot be confused with -1.
  return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (int64_t(bytes[3]) << 24);
}

// The programs run like ld.lld's, and an IRELATIVE record of the output
// names a slot that holds the local resolver.
TEST_P(I386LocalIfunc, RunsLikeLldThroughIrelative) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(rt().ok) << "the i386 runtime is missing (libc6-dev-i386, lib32gcc-12-dev)";
  const local_ifunc_case &c = GetParam();
  xt::TempDir dir;
  // The assembly object is the same for each kind of program; the flag affects the C source alone,
  // which refers to ptr_lf in the way that kind of program expects.
  std::string pic = c.link == kind::pie ? "-fPIE" : "-fno-pic";
  ASSERT_TRUE(xt::compile(kLocalIfunc, "lf.s", "-m32 -c", dir.file("lf.o"), dir));
  ASSERT_TRUE(xt::compile(kLocalIfuncMain, "main.c", "-m32 -c -O1 " + pic, dir.file("main.o"),
                          dir));
  std::string args =
      args_for(c.link, xt::quote(dir.file("lf.o")) + " " + xt::quote(dir.file("main.o")));
  xt::RunResult r = link(false, args, dir.file("p.lld"));
  ASSERT_EQ(r.status, 0) << r.out;
  r = link(true, args, dir.file("p.xol"));
  ASSERT_EQ(r.status, 0) << c.title << "\n" << r.out;
  // The first run passes no argument and compares the four results; the second passes "eq" and
  // compares the addresses that the program sees as well.
  for (const char *arg : {"", " eq"}) {
    if (*arg && !c.compare_addresses)
      continue;
    std::string ours = xt::run(xt::quote(dir.file("p.xol")) + arg + "; echo \"exit=$?\"").out;
    std::string theirs = xt::run(xt::quote(dir.file("p.lld")) + arg + "; echo \"exit=$?\"").out;
    EXPECT_EQ(ours, theirs) << c.title << arg;
    // Agreement with ld.lld is not enough: the four ways of reaching lf must each end in `two',
    // which returns 2.
    EXPECT_NE(ours.find("2 2 2 2\n"), std::string::npos) << ours;
  }
  // The resolver's address comes from the output's symbol table, so the check below does not
  // depend on where the linker placed it.
  uint64_t pick = local_function(dir.file("p.xol"), "pick");
  ASSERT_NE(pick, 0u);
  std::string relocs = xt::run("llvm-readelf -rW " + xt::quote(dir.file("p.xol"))).out;
  // The runtime brings IRELATIVE records of its own.
  bool found = false;
  // i386 uses REL records, which have no addend field, so the resolver's address has to be stored
  // in the slot that the record names. The first eight digits of a line are that slot's address,
  // and one record whose slot contains `pick' is enough.
  for (const std::string &line : xt::split_lines(relocs))
    if (line.find("R_386_IRELATIVE") != std::string::npos &&
        word_at(dir.file("p.xol"), std::stoull(line.substr(0, 8), nullptr, 16)) ==
            static_cast<int64_t>(pick))
      found = true;
  EXPECT_TRUE(found) << std::hex << pick << "\n" << relocs;
}

INSTANTIATE_TEST_SUITE_P(
    Elf, I386LocalIfunc,
    ::testing::Values(local_ifunc_case{"static", kind::static_pde, true},
                      local_ifunc_case{"dynamic", kind::dynamic_pde, true},
                      local_ifunc_case{"PIE", kind::pie, true}),
    [](const ::testing::TestParamInfo<local_ifunc_case> &i) { return std::string(i.param.title); });

}  // namespace
