// What the x86 back ends check and report while they link: undefined
// symbols in executables and shared objects, the messages of their scan
// and relocation steps from small fixtures, the addresses of an indirect
// function as each kind of reference sees it, _TLS_MODULE_BASE_ through TLS
// descriptors, and the large-model sections.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "link_test_util.h"

namespace {

using lt::kind;

xt::RunResult link_xol(const std::string &args, const std::string &out) {
  return xt::run(xt::quote(lt::xol_link()) + " -o " + xt::quote(out) + " " + args + " 2>&1");
}

std::string args_for(bool i386, kind k, const std::string &objects) {
  return i386 ? lt::program_args_i386(k, objects) : lt::program_args(k, objects);
}

// A program whose util and tlsvar live in an object left out of the link.
const char *const kHello = R"(
#include <stdio.h>
int util(int);
extern __thread int tlsvar;
int main(void) { printf("%d %d\n", util(1), tlsvar); return 0; }
)";

struct undefined_case {
  const char *title;
  bool i386;
  kind link;
  const char *options;
  bool fails;
};

class X86Undefined : public ::testing::TestWithParam<undefined_case> {};

// Executables refuse an undefined symbol as ld.lld does; shared objects
// take it unless -z defs says otherwise.
TEST_P(X86Undefined, AsLldDecides) {
  const undefined_case &c = GetParam();
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(c.i386 ? lt::find_runtime_i386().ok : lt::find_runtime().ok);
  xt::TempDir dir;
  std::string flags = std::string(c.i386 ? "-m32 " : "") + "-c -O1 " +
                      (c.link == kind::dynamic_pde ? "-fno-pic" : "-fPIC");
  ASSERT_TRUE(xt::compile(kHello, "hello.c", flags, dir.file("hello.o"), dir));
  std::string args = std::string(c.options) + " " +
                     args_for(c.i386, c.link, xt::quote(dir.file("hello.o")));
  xt::RunResult ours = link_xol(args, dir.file("x.out"));
  int theirs = lt::link_with(false, args, dir.file("l.out"));
  EXPECT_EQ(ours.status != 0, c.fails) << ours.out;
  EXPECT_EQ(theirs != 0, c.fails);
  if (c.fails)
    EXPECT_NE(ours.out.find("undefined symbol: util"), std::string::npos) << ours.out;
  else
    EXPECT_EQ(ours.out.find("undefined symbol"), std::string::npos) << ours.out;
}

const undefined_case kUndefined[] = {
    {"x86_64_dynamic", false, kind::dynamic_pde, "", true},
    {"x86_64_pie", false, kind::pie, "", true},
    {"x86_64_shared", false, kind::shared, "", false},
    {"x86_64_shared_defs", false, kind::shared, "-z defs", true},
    {"i386_dynamic", true, kind::dynamic_pde, "", true},
    {"i386_pie", true, kind::pie, "", true},
    {"i386_shared", true, kind::shared, "", false},
    {"i386_shared_defs", true, kind::shared, "-z defs", true},
};

INSTANTIATE_TEST_SUITE_P(Elf, X86Undefined, ::testing::ValuesIn(kUndefined),
                         [](const ::testing::TestParamInfo<undefined_case> &i) {
                           return std::string(i.param.title);
                         });

// A shared library's data object, for the fixtures that need one.
const char *const kLibData = R"(  .data
  .globl lib_data
  .type lib_data,@object
  .size lib_data,8
lib_data: .quad 1
)";

// An absolute symbol the output binds locally.
const char *const kAbsolute = "  .globl a\n  .hidden a\n  a = 0x1000\n";

struct message_case {
  const char *title;
  const char *cflags;     // for the fixture's assembly
  const char *source;
  const char *options;    // the link's, before the objects
  const char *with;       // a second object: "lib" (a shared library), "abs", or none
  bool fails;
  const char *message;
};

class X86Messages : public ::testing::TestWithParam<message_case> {};

TEST_P(X86Messages, ComeOutInTheirCase) {
  const message_case &c = GetParam();
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(c.source, "t.s", std::string(c.cflags) + " -c", dir.file("t.o"), dir));
  std::string inputs = xt::quote(dir.file("t.o"));
  if (c.with && std::string(c.with) == "lib") {
    ASSERT_TRUE(xt::compile(kLibData, "lib.s", "-c", dir.file("lib.o"), dir));
    xt::RunResult r = link_xol("-shared " + xt::quote(dir.file("lib.o")), dir.file("libm.so"));
    ASSERT_EQ(r.status, 0) << r.out;
    inputs += " " + xt::quote(dir.file("libm.so"));
  } else if (c.with && std::string(c.with) == "abs") {
    ASSERT_TRUE(xt::compile(kAbsolute, "abs.s", "-c", dir.file("abs.o"), dir));
    inputs = xt::quote(dir.file("abs.o")) + " " + inputs;
  }
  xt::RunResult r = link_xol(std::string(c.options) + " " + inputs, dir.file("out"));
  EXPECT_EQ(r.status != 0, c.fails) << r.out;
  EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
}

#define START "  .text\n  .globl _start\n_start: ret\n"

const message_case kMessages[] = {
    {"unresolvable_in_a_section_not_loaded", "", START
     "  .section .notes_x,\"\",@progbits\n  .quad lib_data\n",
     "-e _start", "lib", true,
     "t.o(.notes_x+0): unresolvable R_X86_64_64 relocation against symbol `lib_data'"},
    {"ifunc_relocation_not_supported", "", START
     "  .type f,@gnu_indirect_function\n  .globl f\nf: ret\n  .data\n  .short f\n",
     "-static -e _start", nullptr, true,
     "t.o: relocation R_X86_64_16 against STT_GNU_IFUNC symbol `f' isn't supported"},
    {"local_ifunc_in_the_map", "", START
     "  .type f,@gnu_indirect_function\n  .globl f\nf: ret\n  .data\n  .quad f\n",
     "-static -e _start --print-map", nullptr, false, "Local IFUNC function `f' in "},
    {"gotoff64_against_protected", "",
     "  .text\n  .protected pf\n  .globl pf\n  .type pf,@function\npf: ret\n"
     "  movabs $pf@GOTOFF, %rax\n",
     "-shared", nullptr, true,
     "t.o: relocation R_X86_64_GOTOFF64 against protected function `pf' can not be used when "
     "making a shared object"},
    {"x32_addend_out_of_range", "-mx32", "  .data\nv: .quad v + 0x7fffffff\n",
     "-m elf32_x86_64 -shared", nullptr, true,
     "t.o: addend 0x7fffffff in relocation R_X86_64_64 against symbol `.data' at 0 in section "
     "`.data' is out of range"},
    {"x32_pc64_not_supported", "-mx32", "  .data\n  .quad foo - .\n", "-m elf32_x86_64 -shared",
     nullptr, true, "t.o: relocation R_X86_64_PC64 against symbol `foo' isn't supported in x32 mode"},
    // The load became a lea in the scan; the data lies beyond its reach.
    {"gotpcrel_conversion_overflows", "",
     "  .text\n  .globl _start\n_start: movq foo@GOTPCREL(%rip), %rax\n  ret\n"
     "  .bss\n  .zero 0xc0000000\n  .globl foo\nfoo: .zero 8\n",
     "-static -e _start", nullptr, true, "failed to convert GOTPCREL relocation; relink with --no-relax"},
    // The same in a PIE, where the load became a lea against the entry.
    {"gotpcrel_conversion_overflows_in_a_pie", "",
     "  .text\n  .globl _start\n_start: movq foo@GOTPCREL(%rip), %rax\n  ret\n"
     "  .bss\n  .zero 0xc0000000\n  .globl foo\nfoo: .zero 8\n",
     "-pie -e _start", nullptr, true, "failed to convert GOTPCREL relocation; relink with --no-relax"},
    // Fields beyond their reach, against a local symbol, a defined entry,
    // and in a section the program does not load.
    {"pc32_against_a_local_symbol_out_of_reach", "",
     "  .text\n  .globl _start\n_start: leaq far(%rip), %rax\n  ret\n"
     "  .bss\n  .zero 0xc0000000\nfar: .zero 8\n",
     "-static -e _start", nullptr, true, "relocation R_X86_64_PC32 out of range: references .bss"},
    {"plt32_against_a_defined_entry_out_of_reach", "",
     "  .text\n  .globl _start\n_start: call far\n  ret\n"
     "  .bss\n  .zero 0xc0000000\n  .globl far\nfar: .zero 8\n",
     "-static -e _start", nullptr, true, "relocation R_X86_64_PLT32 out of range: references far"},
    {"word_of_an_unloaded_section_out_of_reach", "",
     "  .text\n  .globl _start\n_start: ret\n  .section .unloaded,\"\"\n  .long far\n"
     "  .bss\n  .zero 0x100000000\n  .globl far\nfar: .zero 8\n",
     "-static -e _start", nullptr, true, "relocation R_X86_64_32 out of range: references far"},
    {"static_link_of_a_shared_object", "", START, "-static -e _start", "lib", true,
     "attempted static link of dynamic object `"},
    {"plt32_against_an_absolute_symbol", "", "  .text\n  .hidden a\n  call a\n", "-shared", "abs",
     true, "t.o: relocation R_X86_64_PLT32 against absolute symbol `a' in section `.text' is "
     "disallowed"},
    {"text_relocation_warned", "", "  .text\n  .quad ext\n", "-shared --warn-textrel", nullptr,
     false, "t.o: warning: relocation against `ext' in read-only section `.text'"},
    // Many symbols take dynamic relocations, one of them in a read-only
    // section: that one is named.
    {"text_relocation_among_data_relocations", "",
     "  .data\n  .quad e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15\n"
     "  .quad e16, e17, e18, e19, e20, e21, e22, e23, e24, e25, e26, e27, e28, e29, e30\n"
     "  .text\n  .quad ext\n  .data\n  .quad e31, e32, e33, e34, e35, e36, e37, e38, e39\n",
     "-shared --warn-textrel", nullptr, false,
     "t.o: warning: relocation against `ext' in read-only section `.text'"},
    {"absolute_32_in_a_pie", "", "  .text\n  .globl _start, k\n_start: movl $k, %eax\nk: ret\n",
     "-pie -e _start", nullptr, true,
     "t.o: relocation R_X86_64_32 against symbol `k' can not be used when making a PIE object; "
     "recompile with -fPIE"},
    {"absolute_32_in_a_shared_object", "", "  .text\n  .globl k\n  movl $k, %eax\nk: ret\n",
     "-shared", nullptr, true,
     "t.o: relocation R_X86_64_32 against symbol `k' can not be used when making a shared "
     "object; recompile with -fPIC"},
    {"i386_gotoff_against_undefined", "-m32", "  .text\n  leal u@GOTOFF(%ebx), %eax\n",
     "-m elf_i386 -shared", nullptr, true,
     "t.o: relocation R_386_GOTOFF against undefined symbol `u' can not be used when making a "
     "shared object"},
    {"i386_gotoff_against_protected", "-m32",
     "  .text\n  .protected pf\n  .globl pf\n  .type pf,@function\npf: ret\n"
     "  leal pf@GOTOFF(%ebx), %eax\n",
     "-m elf_i386 -shared", nullptr, true,
     "t.o: relocation R_386_GOTOFF against protected function `pf' can not be used when making "
     "a shared object"},
};

INSTANTIATE_TEST_SUITE_P(Elf, X86Messages, ::testing::ValuesIn(kMessages),
                         [](const ::testing::TestParamInfo<message_case> &i) {
                           return std::string(i.param.title);
                         });

// Dynamic relocations against local symbols, over several inputs of many
// sections: as many relative relocations as ld.lld makes, and DT_TEXTREL
// exactly when one of them lies in a read-only section.
struct local_dynreloc_case {
  const char *title;
  bool i386;
  bool read_only;
};

class X86LocalDynamicRelocations : public ::testing::TestWithParam<local_dynreloc_case> {};

TEST_P(X86LocalDynamicRelocations, CountAndTextFlagAsLld) {
  const local_dynreloc_case &c = GetParam();
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(c.i386 ? lt::find_runtime_i386().ok : lt::find_runtime().ok);
  xt::TempDir dir;
  const char *word = c.i386 ? ".long" : ".quad";
  std::string objects;
  for (int f = 0; f < 3; f++) {
    std::string src;
    for (int i = 0; i < 6; i++)
      src += "  .section .text.f" + std::to_string(i) + ",\"ax\",@progbits\nf" +
             std::to_string(i) + ": ret\n";
    for (int i = 0; i < 6; i++)
      src += "  .section .data.rel.p" + std::to_string(i) + ",\"aw\",@progbits\n  " + word +
             " f" + std::to_string(i) + ", f" + std::to_string((i + 1) % 6) + "\n";
    if (c.read_only && f == 2)
      src += "  .section .rodata.t,\"a\",@progbits\n  " + std::string(word) + " f3\n";
    std::string name = "o" + std::to_string(f);
    ASSERT_TRUE(xt::compile(src, name + ".s", std::string(c.i386 ? "-m32 " : "") + "-c",
                            dir.file(name + ".o"), dir));
    objects += " " + xt::quote(dir.file(name + ".o"));
  }
  std::string args = "-z notext " + args_for(c.i386, kind::shared, objects);
  ASSERT_EQ(lt::link_with(true, args, dir.file("x.so")), 0);
  ASSERT_EQ(lt::link_with(false, args, dir.file("l.so")), 0);
  auto relative = [](const std::string &file) {
    int n = 0;
    for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -r " + xt::quote(file)).out))
      n += line.find("_RELATIVE") != std::string::npos;
    return n;
  };
  auto textrel = [](const std::string &file) {
    return xt::run("llvm-readelf -d " + xt::quote(file)).out.find("(TEXTREL)") != std::string::npos;
  };
  // (ld.lld gives DT_TEXTREL for -z notext whatever the relocations.)
  EXPECT_EQ(relative(dir.file("x.so")), relative(dir.file("l.so")));
  EXPECT_GE(relative(dir.file("x.so")), c.read_only ? 37 : 36);
  EXPECT_EQ(textrel(dir.file("x.so")), c.read_only);
}

const local_dynreloc_case kLocalDynrelocs[] = {
    {"x86_64_data", false, false},
    {"x86_64_read_only", false, true},
    {"i386_data", true, false},
    {"i386_read_only", true, true},
};

INSTANTIATE_TEST_SUITE_P(Elf, X86LocalDynamicRelocations, ::testing::ValuesIn(kLocalDynrelocs),
                         [](const ::testing::TestParamInfo<local_dynreloc_case> &i) {
                           return std::string(i.param.title);
                         });

// References to local symbols that ask nothing of the scan come in runs;
// the 64-bit words among them ask a relative relocation in a PIE (none in
// a static program): as many as ld.lld makes.
const char *const kLocalRuns = R"(  .text
  .globl _start
_start:
  leaq one(%rip), %rax
  leaq two(%rip), %rax
  movabsq $two, %rax
  leaq one(%rip), %rax
  leaq two(%rip), %rax
  movabsq $one, %rax
  call one
  ret
  .section .text.b,"ax",@progbits
one: ret
two: ret
)";

struct local_run_case {
  const char *title;
  const char *options;
  int relative;
};

class X86LocalRuns : public ::testing::TestWithParam<local_run_case> {};

TEST_P(X86LocalRuns, WordsAmongCallsGetTheirRelocationsAsLld) {
  const local_run_case &c = GetParam();
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(kLocalRuns, "runs.s", "-c", dir.file("runs.o"), dir));
  const std::string args =
      std::string(c.options) + " -e _start " + xt::quote(dir.file("runs.o"));
  ASSERT_EQ(lt::link_with(true, args, dir.file("x.out")), 0);
  ASSERT_EQ(lt::link_with(false, args, dir.file("l.out")), 0);
  auto relative = [](const std::string &file) {
    int n = 0;
    for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -r " + xt::quote(file)).out))
      n += line.find("R_X86_64_RELATIVE") != std::string::npos;
    return n;
  };
  EXPECT_EQ(relative(dir.file("l.out")), c.relative);
  EXPECT_EQ(relative(dir.file("x.out")), c.relative);
}

const local_run_case kLocalRunCases[] = {
    {"pie", "-pie -z notext", 2},
    {"static", "-static", 0},
};

INSTANTIATE_TEST_SUITE_P(Elf, X86LocalRuns, ::testing::ValuesIn(kLocalRunCases),
                         [](const ::testing::TestParamInfo<local_run_case> &i) {
                           return std::string(i.param.title);
                         });

// An indirect function of the program reached through the PLT, lea, the
// GOT and a data pointer: every address it is taken at is the same one.
const char *const kLocalIfunc = R"(  .text
  .type one,@function
one: movl $1, %eax
  ret
  .type two,@function
two: movl $2, %eax
  ret
  .type pick,@function
pick: leaq two(%rip), %rax
  ret
  .type lf,@gnu_indirect_function
  .set lf, pick
  .globl call_lf, addr_lf, got_lf, ptr_lf
call_lf: jmp lf@PLT
addr_lf: leaq lf(%rip), %rax
  ret
got_lf: movq lf@GOTPCREL(%rip), %rax
  ret
  .data
  .p2align 3
ptr_lf: .quad lf
)";

const char *const kLocalIfuncMain = R"(
#include <stdio.h>
typedef int fn(void);
int call_lf(void); fn *addr_lf(void); fn *got_lf(void); extern fn *ptr_lf;
int main(void) {
  printf("%d %d %d %d\n", call_lf(), addr_lf()(), got_lf()(), ptr_lf());
  printf("lea=got %d got=data %d\n", addr_lf() == got_lf(), got_lf() == ptr_lf);
  return 0;
}
)";

class X86LocalIfunc : public ::testing::TestWithParam<kind> {};

TEST_P(X86LocalIfunc, EveryReferenceSeesOneAddress) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  std::string pic = GetParam() == kind::pie ? "-fPIE" : "-fno-pic";
  ASSERT_TRUE(xt::compile(kLocalIfunc, "lf.s", "-c", dir.file("lf.o"), dir));
  ASSERT_TRUE(xt::compile(kLocalIfuncMain, "main.c", "-c -O1 " + pic, dir.file("main.o"), dir));
  std::string args =
      lt::program_args(GetParam(), xt::quote(dir.file("lf.o")) + " " + xt::quote(dir.file("main.o")));
  ASSERT_EQ(lt::link_with(true, args, dir.file("x.out")), 0);
  ASSERT_EQ(lt::link_with(false, args, dir.file("l.out")), 0);
  const std::string want = "2 2 2 2\nlea=got 1 got=data 1\nexit=0\n";
  EXPECT_EQ(lt::run_program(dir.file("l.out")).output, want);
  EXPECT_EQ(lt::run_program(dir.file("x.out")).output, want);
  EXPECT_EQ(xt::run("llvm-readelf -r " + xt::quote(dir.file("x.out"))).out.find("_NONE"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Elf, X86LocalIfunc,
                         ::testing::Values(kind::static_pde, kind::dynamic_pde, kind::pie),
                         [](const ::testing::TestParamInfo<kind> &i) {
                           return i.param == kind::pie ? std::string("pie")
                                  : i.param == kind::static_pde ? std::string("static")
                                                                : std::string("dynamic");
                         });

// Pointers in a PIE's data to the entries it defines, among pointers to a
// local symbol: each finds its target through a relative relocation, as
// many as ld.lld makes; the absolute entry's pointer needs none.
const char *const kEntryPointers = R"(
#include <stdio.h>
int g = 1;
__attribute__((visibility("hidden"))) int hg = 2;
__attribute__((weak)) int wg = 3;
__attribute__((visibility("protected"))) int pg = 4;
static int lg = 5;
int gf(void) { return 6; }
__asm__(".globl abs_entry\n.set abs_entry, 0x1234");
extern char abs_entry[];
int *ptrs[] = {&g, &lg, &hg, &wg, &pg, &lg, &g};
int (*fptr)(void) = gf;
char *abs_ptr = abs_entry;
int main(void) {
  printf("%d %d %d %d %d %d %d %d %lx\n", *ptrs[0], *ptrs[1], *ptrs[2], *ptrs[3], *ptrs[4],
         *ptrs[5], *ptrs[6], fptr(), (unsigned long)abs_ptr);
  return 0;
}
)";

TEST(X86EntryPointers, RelativeInAPieAsLld) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(kEntryPointers, "p.c", "-c -O1 -fPIE", dir.file("p.o"), dir));
  std::string args = lt::program_args(kind::pie, xt::quote(dir.file("p.o")));
  ASSERT_EQ(lt::link_with(true, args, dir.file("x.out")), 0);
  ASSERT_EQ(lt::link_with(false, args, dir.file("l.out")), 0);
  const std::string want = "1 5 2 3 4 5 1 6 1234\nexit=0\n";
  EXPECT_EQ(lt::run_program(dir.file("l.out")).output, want);
  EXPECT_EQ(lt::run_program(dir.file("x.out")).output, want);
  auto relative = [](const std::string &file) {
    int n = 0;
    for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -r " + xt::quote(file)).out))
      n += line.find("R_X86_64_RELATIVE") != std::string::npos;
    return n;
  };
  EXPECT_EQ(relative(dir.file("x.out")), relative(dir.file("l.out")));
  EXPECT_GE(relative(dir.file("x.out")), 8);
}

// Local-dynamic access through a descriptor of _TLS_MODULE_BASE_: the link
// defines the symbol, and the offsets of the module's variables from it
// read the right one in an executable (relaxed) and in a shared object.
const char *const kModuleBase = R"(  .text
  .globl get_b
  .type get_b,@function
get_b:
  leaq _TLS_MODULE_BASE_@tlsdesc(%rip), %rax
  call *_TLS_MODULE_BASE_@tlscall(%rax)
  movq %fs:0, %rdx
  addq %rdx, %rax
  movl b@dtpoff(%rax), %eax
  ret
  .section .tdata,"awT",@progbits
  .p2align 2
a: .long 11
b: .long 22
)";

TEST(X86TlsModuleBase, DescriptorsOfTheModuleBaseReadItsVariables) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(kModuleBase, "tmb.s", "-c", dir.file("tmb.o"), dir));
  ASSERT_TRUE(xt::compile("#include <stdio.h>\nint get_b(void);\n"
                          "int main(void) { printf(\"%d\\n\", get_b()); return 0; }\n",
                          "main.c", "-c -O1 -fPIE", dir.file("main.o"), dir));
  const std::string main = xt::quote(dir.file("main.o")), tmb = xt::quote(dir.file("tmb.o"));
  for (kind k : {kind::static_pde, kind::dynamic_pde, kind::pie}) {
    SCOPED_TRACE(static_cast<int>(k));
    ASSERT_EQ(lt::link_with(true, lt::program_args(k, main + " " + tmb), dir.file("x.out")), 0);
    EXPECT_EQ(lt::run_program(dir.file("x.out")).output, "22\nexit=0\n");
  }
  std::string lib = dir.file("libtmb.so");
  ASSERT_EQ(lt::link_with(true, "-shared -soname libtmb.so " + tmb, lib), 0);
  // The library keeps one descriptor, of the module itself.
  std::string relocs = xt::run("llvm-readelf -r " + xt::quote(lib)).out;
  EXPECT_EQ(std::regex_search(relocs, std::regex(R"(R_X86_64_TLSDESC +0\b)")), true) << relocs;
  ASSERT_EQ(lt::link_with(true, lt::program_args(kind::pie, main, xt::quote(lib)),
                          dir.file("d.out")),
            0);
  EXPECT_EQ(lt::run_program(dir.file("d.out"), dir.path()).output, "22\nexit=0\n");
}

// An i386 PIE that stores the address of a library's object in its data
// (any vtable or typeinfo of a library class does): one relocation for it.
TEST(X86I386Pie, DataPointerToALibraryObject) {
  ASSERT_TRUE(lt::find_runtime_i386().ok);
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("#include <stdio.h>\nextern char **environ;\nchar ***e = &environ;\n"
                          "int main(void) { printf(\"%d\\n\", *e == environ && **e != 0); "
                          "return 0; }\n",
                          "env.c", "-m32 -c -O1 -fPIE", dir.file("env.o"), dir));
  std::string out = dir.file("env.out");
  xt::RunResult r = link_xol(lt::program_args_i386(kind::pie, xt::quote(dir.file("env.o"))), out);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lt::run_program(out).output, "1\nexit=0\n");
  EXPECT_EQ(xt::run("llvm-readelf -r " + xt::quote(out)).out.find("_NONE"), std::string::npos);
}

// The large-model sections (made with yaml2obj, which sets SHF_X86_64_LARGE
// and the large-common index that the assembler cannot): .lrodata and
// .ldata each reserve a program header, and a large common is allocated.
const char *const kLarge = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data: ELFDATA2LSB
  Type: ET_REL
  Machine: EM_X86_64
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 16
    # movabs $lc,%rax; movl $5,(%rax); movabs $ld1,%rbx; mov (%rbx),%rdi;
    # movabs $lr1,%rcx; add (%rcx),%rdi; add (%rax),%rdi; sub $8,%rdi;
    # mov $60,%eax; syscall: the exit status is 1 + 2 + 5 - 8.
    Content: "48B80000000000000000C7000500000048BB0000000000000000488B3B48B900000000000000004803394803384883EF08B83C0000000F05"
  - Name: .rela.text
    Type: SHT_RELA
    Info: .text
    Link: .symtab
    Relocations:
      - Offset: 2
        Symbol: lc
        Type: R_X86_64_64
      - Offset: 18
        Symbol: ld1
        Type: R_X86_64_64
      - Offset: 31
        Symbol: lr1
        Type: R_X86_64_64
  - Name: .ldata
    Type: SHT_PROGBITS
    Flags: [ SHF_WRITE, SHF_ALLOC, SHF_X86_64_LARGE ]
    AddressAlign: 8
    Content: "0100000000000000"
  - Name: .lrodata
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_X86_64_LARGE ]
    AddressAlign: 8
    Content: "0200000000000000"
Symbols:
  - Name: ld1
    Section: .ldata
    Binding: STB_GLOBAL
  - Name: lr1
    Section: .lrodata
    Binding: STB_GLOBAL
  - Name: _start
    Section: .text
    Binding: STB_GLOBAL
  - Name: lc
    Type: STT_OBJECT
    Index: 0xFF02
    Value: 32
    Size: 4096
    Binding: STB_GLOBAL
)";

TEST(X86LargeModel, SectionsReserveHeadersAndCommonsAreAllocated) {
  ASSERT_TRUE(xt::tool_present("yaml2obj"));
  xt::TempDir dir;
  ASSERT_TRUE(xt::yaml2obj(kLarge, dir.file("large.o")));
  // The same object with ordinary section names, for the header room.
  std::string plain = std::regex_replace(kLarge, std::regex(R"(\.l(data|rodata))"), ".m$1");
  ASSERT_TRUE(xt::yaml2obj(plain, dir.file("plain.o")));
  std::string large = dir.file("large.out"), other = dir.file("plain.out");
  xt::RunResult r = link_xol("-static -e _start " + xt::quote(dir.file("large.o")), large);
  ASSERT_EQ(r.status, 0) << r.out;
  r = link_xol("-static -e _start " + xt::quote(dir.file("plain.o")), other);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lt::run_program(large).output, "exit=0\n");
  std::map<std::string, uint64_t> syms = lt::symbol_values(large);
  ASSERT_TRUE(syms.count("lc"));
  EXPECT_EQ(syms["lc"] % 32, 0u);
  EXPECT_NE(xt::run("llvm-nm -S " + xt::quote(large)).out.find("0000000000001000 B lc"),
            std::string::npos);
  // Two more program headers' room before the first section.
  auto first_offset = [](const std::string &file) {
    for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -SW " + xt::quote(file)).out)) {
      std::smatch m;
      if (std::regex_search(line, m, std::regex(R"(\[ *1\] \S+ +\S+ +[0-9a-f]+ ([0-9a-f]+))")))
        return std::stoull(m[1], nullptr, 16);
    }
    return 0ull;
  };
  EXPECT_EQ(first_offset(large), first_offset(other) + 2 * 56);
}

}  // namespace

// GOT loads relaxed in sections of several sizes, one after another (the
// scan reads each section's bytes in turn, into a buffer that grows and is
// reused): every rewritten load reaches the link's output.
TEST(X86GotLoadRelaxation, EverySectionKeepsItsRewrittenLoads) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  const int sizes[] = {16, 5000, 64, 300, 9000, 8};
  std::string s, decls, calls;
  for (int i = 0; i < 6; i++) {
    const std::string n = std::to_string(i);
    s += "  .section .text.g" + n + ",\"ax\",@progbits\n  .globl g" + n + "\n  .type g" + n +
         ",@function\n  .zero " + std::to_string(sizes[i]) + ", 0x90\ng" + n +
         ": movq v" + n + "@GOTPCREL(%rip), %rax\n  ret\n"
         "  .data\n  .globl v" + n + "\nv" + n + ": .quad 7\n";
    decls += "extern long v" + n + "; long *g" + n + "(void);\n";
    calls += " + (g" + n + "() == &v" + n + ")";
  }
  ASSERT_TRUE(xt::compile(s, "g.s", "-c", dir.file("g.o"), dir));
  ASSERT_TRUE(xt::compile("#include <stdio.h>\n" + decls +
                              "int main(void) { printf(\"%d\\n\", 0" + calls + "); return 0; }\n",
                          "main.c", "-c -O1 -fPIE", dir.file("main.o"), dir));
  for (kind k : {kind::static_pde, kind::pie}) {
    std::string args =
        lt::program_args(k, xt::quote(dir.file("g.o")) + " " + xt::quote(dir.file("main.o")));
    ASSERT_EQ(lt::link_with(true, args, dir.file("x.out")), 0);
    EXPECT_EQ(lt::run_program(dir.file("x.out")).output, "6\nexit=0\n");
    // No load through the GOT is left in the code: each became a lea (PIE)
    // or a move of the address (static).
    std::string code = xt::run("llvm-objdump -d " + xt::quote(dir.file("x.out"))).out;
    for (int i = 0; i < 6; i++) {
      const std::string n = std::to_string(i);
      size_t at = code.find("<g" + n + ">:");
      ASSERT_NE(at, std::string::npos);
      std::string body = code.substr(at, code.find("ret", at) - at);
      const bool lea = body.find("leaq") != std::string::npos;
      EXPECT_EQ(lea, k == kind::pie) << "g" << n;
      EXPECT_EQ(lea || body.find("(%rip)") == std::string::npos, true) << "g" << n;
    }
  }
}

// --no-relax (relaxation level 2) leaves a load through the GOT as a load,
// as ld.lld does; without it the PIE's load becomes a lea.
TEST(X86GotLoadRelaxation, NoRelaxKeepsTheLoadsLikeLld) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("  .text\n  .globl g\n  .type g,@function\n"
                          "g: movq v@GOTPCREL(%rip), %rax\n  ret\n"
                          "  .data\n  .globl v\nv: .quad 7\n",
                          "g.s", "-c", dir.file("g.o"), dir));
  ASSERT_TRUE(xt::compile("#include <stdio.h>\nextern long v; long *g(void);\n"
                          "int main(void) { printf(\"%d\\n\", g() == &v); return 0; }\n",
                          "main.c", "-c -O1 -fPIE", dir.file("main.o"), dir));
  auto body_of_g = [](const std::string &file) {
    std::string code = xt::run("llvm-objdump -d " + xt::quote(file)).out;
    size_t at = code.find("<g>:");
    return at == std::string::npos ? std::string() : code.substr(at, code.find("ret", at) - at);
  };
  for (const char *flag : {"", "--no-relax "}) {
    SCOPED_TRACE(flag);
    std::string args = std::string(flag) +
        lt::program_args(kind::pie, xt::quote(dir.file("g.o")) + " " + xt::quote(dir.file("main.o")));
    ASSERT_EQ(lt::link_with(true, args, dir.file("x.out")), 0);
    ASSERT_EQ(lt::link_with(false, args, dir.file("l.out")), 0);
    EXPECT_EQ(lt::run_program(dir.file("x.out")).output, "1\nexit=0\n");
    std::string mine = body_of_g(dir.file("x.out")), lld = body_of_g(dir.file("l.out"));
    const bool relaxed = *flag == 0;
    EXPECT_EQ(mine.find("leaq") != std::string::npos, relaxed) << mine;
    EXPECT_EQ(lld.find("leaq") != std::string::npos, relaxed) << lld;
  }
}

namespace {

// Loads through the GOT in one section, after the first load of the same
// entry filled its slot, among loads that relaxation turns into a lea and
// calls: every load yields the entry's address, as ld.lld's output does,
// with and without dynamic symbols for the entries, and the relocations
// kept in the output name no relaxation mark.
const char *const kGotLoadRun = R"(  .text
  .globl probe
  .type probe,@function
probe:
  movq c@GOTPCREL(%rip), %rax
  movq %rax, 0(%rdi)
  movq c@GOTPCREL(%rip), %rax
  movq %rax, 8(%rdi)
  movq d@GOTPCREL(%rip), %rax
  movq %rax, 16(%rdi)
  leaq loc(%rip), %rax
  movq %rax, 24(%rdi)
  call twice
  movq c@GOTPCREL(%rip), %rax
  movq %rax, 32(%rdi)
  movq d@GOTPCREL(%rip), %rax
  movq %rax, 40(%rdi)
  movq d@GOTPCREL(%rip), %rax
  movq (%rax), %rax
  movq %rax, 48(%rdi)
  ret
  .globl twice
  .type twice,@function
twice:
  ret
  .data
loc: .quad 9
  .globl d
d: .quad 5
  .comm c, 8, 8
)";

const char *const kGotLoadMain = R"(
#include <stdio.h>
extern long c, d;
void probe(long **out);
int main(void) {
  long *p[7];
  probe(p);
  c = 11;
  printf("%d %d %d %d %d %ld %ld %ld %ld\n", p[0] == &c, p[1] == &c, p[4] == &c, p[2] == &d,
         p[5] == &d, *p[3], *p[0], *p[2], (long)p[6]);
  return 0;
}
)";

struct got_run_case {
  const char *title;
  kind link;
  const char *options;
};

class X86GotLoadRuns : public ::testing::TestWithParam<got_run_case> {};

TEST_P(X86GotLoadRuns, EveryLoadReachesItsEntryAsWithLld) {
  const got_run_case &c = GetParam();
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(kGotLoadRun, "run.s", "-c", dir.file("run.o"), dir));
  ASSERT_TRUE(xt::compile(kGotLoadMain, "main.c", "-c -O1 -fPIE -fcommon", dir.file("main.o"), dir));
  std::string args = std::string(c.options) + " " +
      lt::program_args(c.link, xt::quote(dir.file("run.o")) + " " + xt::quote(dir.file("main.o")));
  ASSERT_EQ(lt::link_with(true, args, dir.file("x.out")), 0);
  ASSERT_EQ(lt::link_with(false, args, dir.file("l.out")), 0);
  const std::string want = "1 1 1 1 1 9 11 5 5\nexit=0\n";
  EXPECT_EQ(lt::run_program(dir.file("l.out")).output, want);
  EXPECT_EQ(lt::run_program(dir.file("x.out")).output, want);
  std::string relocs = xt::run("llvm-readelf -r " + xt::quote(dir.file("x.out"))).out;
  EXPECT_EQ(relocs.find("Unknown"), std::string::npos) << relocs;
}

const got_run_case kGotRuns[] = {
    {"static", kind::static_pde, ""},
    {"pie", kind::pie, ""},
    {"pie_exporting_its_symbols", kind::pie, "--export-dynamic"},
    {"pie_keeping_relocations", kind::pie, "--emit-relocs"},
};

INSTANTIATE_TEST_SUITE_P(Elf, X86GotLoadRuns, ::testing::ValuesIn(kGotRuns),
                         [](const ::testing::TestParamInfo<got_run_case> &i) {
                           return std::string(i.param.title);
                         });

}  // namespace

namespace {

// Runs of relocations of one type against one symbol: words against a
// merged string section's symbol each name their own string (which the
// merging moves), and references to a section's symbol and calls of a
// function each keep their own addend, as in ld.lld's output.
const char *const kSameSymbolRuns = R"(  .text
  .globl pick
  .type pick,@function
pick:
  leaq words(%rip), %rax
  movq %rax, 0(%rdi)
  leaq words+8(%rip), %rax
  movq %rax, 8(%rdi)
  pushq %rdi
  call twice
  call twice
  popq %rdi
  movq %rax, 16(%rdi)
  ret
  .type twice,@function
twice:
  addq $3, %rax
  ret
  .data
  .globl strings
strings:
  .quad .rodata.str1.1
  .quad .rodata.str1.1+6
  .quad .rodata.str1.1+6
  .quad .rodata.str1.1+11
words: .quad 7, 8
  .section .rodata.str1.1,"aMS",@progbits,1
  .asciz "alpha"
  .asciz "beta"
  .asciz "gamma"
)";

// Strings the merging keeps first, so that the ones above move.
const char *const kOtherStrings = R"(  .data
  .globl other
other:
  .quad .rodata.str1.1+5
  .section .rodata.str1.1,"aMS",@progbits,1
  .asciz "zeta"
  .asciz "gamma"
  .asciz "beta"
)";

const char *const kSameSymbolMain = R"(
#include <stdio.h>
void pick(long **out);
extern const char *strings[4], *other;
int main(void) {
  long *p[3];
  p[2] = 0;
  pick(p);
  printf("%s %s %s %s %s %ld %ld %ld\n", strings[0], strings[1], strings[2], strings[3], other,
         *p[0], *p[1], (long)p[2] - (long)p[1]);
  return 0;
}
)";

class X86SameSymbolRuns : public ::testing::TestWithParam<kind> {};

TEST_P(X86SameSymbolRuns, EachRelocationKeepsItsAddendAsWithLld) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(kSameSymbolRuns, "runs.s", "-c", dir.file("runs.o"), dir));
  ASSERT_TRUE(xt::compile(kOtherStrings, "other.s", "-c", dir.file("other.o"), dir));
  ASSERT_TRUE(xt::compile(kSameSymbolMain, "main.c", "-c -O1 -fPIE", dir.file("main.o"), dir));
  std::string args = lt::program_args(GetParam(), xt::quote(dir.file("other.o")) + " " +
                                                      xt::quote(dir.file("runs.o")) + " " +
                                                      xt::quote(dir.file("main.o")));
  ASSERT_EQ(lt::link_with(true, args, dir.file("x.out")), 0);
  ASSERT_EQ(lt::link_with(false, args, dir.file("l.out")), 0);
  const std::string want = "alpha beta beta gamma gamma 7 8 6\nexit=0\n";
  EXPECT_EQ(lt::run_program(dir.file("l.out")).output, want);
  EXPECT_EQ(lt::run_program(dir.file("x.out")).output, want);
}

INSTANTIATE_TEST_SUITE_P(Elf, X86SameSymbolRuns, ::testing::Values(kind::static_pde, kind::pie),
                         [](const ::testing::TestParamInfo<kind> &i) {
                           return std::string(i.param == kind::pie ? "pie" : "static");
                         });

}  // namespace

namespace {

// Loads through the GOT of one symbol, one right after the other, with
// the same relocation type and symbol, whose instructions get different
// treatment: in position-independent output an add of what the GOT slot
// holds stays one while a mov of a defined symbol becomes a lea, and every
// load of a common symbol stays a load.  Each keeps its own instruction and
// value, as in ld.lld's output.
const char *const kRepeatedLoads = R"(  .text
  .globl probe
  .type probe,@function
probe:
  movq $2, %rax
  addq d@GOTPCREL(%rip), %rax
  movq %rax, 0(%rdi)
  movq d@GOTPCREL(%rip), %rax
  movq %rax, 8(%rdi)
  movq d@GOTPCREL(%rip), %rax
  movq %rax, 16(%rdi)
  movq $3, %rax
  addq d@GOTPCREL(%rip), %rax
  movq %rax, 24(%rdi)
  ret
  .globl probe_common
  .type probe_common,@function
probe_common:
  movq c@GOTPCREL(%rip), %rax
  movq %rax, 32(%rdi)
  movq $5, %rax
  addq c@GOTPCREL(%rip), %rax
  movq %rax, 40(%rdi)
  movq c@GOTPCREL(%rip), %rax
  movq %rax, 48(%rdi)
  ret
  .data
  .globl d
d: .quad 5
  .comm c, 8, 8
)";

const char *const kRepeatedLoadsMain = R"(
#include <stdio.h>
extern long c, d;
void probe(long *out), probe_common(long *out);
int main(void) {
  long p[7];
  probe(p);
  probe_common(p);
  printf("%d %d %d %d %d %d %d\n", p[0] == 2 + (long)&d, p[1] == (long)&d, p[2] == (long)&d,
         p[3] == 3 + (long)&d, p[4] == (long)&c, p[5] == 5 + (long)&c, p[6] == (long)&c);
  return 0;
}
)";

// The mnemonics of function NAME in the program FILE, one a line.
std::string mnemonics_of(const std::string &file, const std::string &name) {
  std::string code = xt::run("llvm-objdump -d --no-show-raw-insn " + xt::quote(file)).out;
  size_t at = code.find("<" + name + ">:");
  if (at == std::string::npos)
    return std::string();
  std::string out;
  static const std::regex line(R"(^\s*[0-9a-f]+:\s+(\S+))");
  size_t pos = code.find('\n', at) + 1;
  while (pos < code.size() && code[pos] != '\n') {
    size_t end = code.find('\n', pos);
    std::string l = code.substr(pos, end - pos);
    std::smatch m;
    if (std::regex_search(l, m, line))
      out += m[1].str() + "\n";
    if (m.size() > 1 && m[1] == "retq")
      break;
    pos = end == std::string::npos ? code.size() : end + 1;
  }
  return out;
}

class X86RepeatedGotLoads : public ::testing::TestWithParam<kind> {};

TEST_P(X86RepeatedGotLoads, EachLoadKeepsItsOwnTreatmentAsWithLld) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(kRepeatedLoads, "loads.s", "-c", dir.file("loads.o"), dir));
  ASSERT_TRUE(
      xt::compile(kRepeatedLoadsMain, "main.c", "-c -O1 -fPIE", dir.file("main.o"), dir));
  std::string args = lt::program_args(GetParam(), xt::quote(dir.file("loads.o")) + " " +
                                                      xt::quote(dir.file("main.o")));
  ASSERT_EQ(lt::link_with(true, args, dir.file("x.out")), 0);
  ASSERT_EQ(lt::link_with(false, args, dir.file("l.out")), 0);
  const std::string want = "1 1 1 1 1 1 1\nexit=0\n";
  EXPECT_EQ(lt::run_program(dir.file("l.out")).output, want);
  EXPECT_EQ(lt::run_program(dir.file("x.out")).output, want);
  // (Position-dependent output makes other instructions than ld.lld's.)
  if (GetParam() == kind::pie) {
    const std::string mine = mnemonics_of(dir.file("x.out"), "probe");
    EXPECT_NE(mine.find("addq"), std::string::npos) << mine;
    EXPECT_NE(mine.find("leaq"), std::string::npos) << mine;
    EXPECT_EQ(mine, mnemonics_of(dir.file("l.out"), "probe"));
  }
}

INSTANTIATE_TEST_SUITE_P(Elf, X86RepeatedGotLoads, ::testing::Values(kind::static_pde, kind::pie),
                         [](const ::testing::TestParamInfo<kind> &i) {
                           return std::string(i.param == kind::pie ? "pie" : "static");
                         });

}  // namespace
