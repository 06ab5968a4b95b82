// Local indirect functions (STT_GNU_IFUNC with local binding): called,
// addressed, loaded from the GOT and stored in data, in static, dynamic and
// position-independent executables.  The programs run like ld.lld's, and
// the output resolves the function at start-up through an IRELATIVE
// relocation against its local resolver.  References to a library's
// indirect functions are written as plain functions.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "link_test_util.h"

namespace {

using lt::kind;

// `lf' is local: its resolver `pick' chooses `two'.
const char *const kLocalIfunc = R"(
  .text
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
  .globl call_lf
  .type call_lf,@function
call_lf: jmp lf@PLT
  .globl addr_lf
  .type addr_lf,@function
addr_lf: leaq lf(%rip), %rax
  ret
  .globl got_lf
  .type got_lf,@function
got_lf: movq lf@GOTPCREL(%rip), %rax
  ret
  .data
  .globl ptr_lf
  .p2align 3
ptr_lf: .quad lf
)";

// Given "eq", it also compares the function's addresses as each reference
// sees them.
const char *const kMain = R"(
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

struct ifunc_case {
  const char *title;
  kind link;
  bool compare_addresses;
};

class LocalIfunc : public ::testing::TestWithParam<ifunc_case> {};

// The value of the local symbol NAME in FILE, or 0.
uint64_t local_symbol(const std::string &file, const std::string &name) {
  for (const std::string &line : xt::split_lines(xt::run("llvm-nm " + xt::quote(file)).out))
    if (line.size() > 19 && line.substr(17, 2) == "t " && line.substr(19) == name)
      return std::stoull(line.substr(0, 16), nullptr, 16);
  return 0;
}

TEST_P(LocalIfunc, RunsLikeLldThroughIrelative) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(lt::find_runtime().ok) << "C runtime files are missing (libc6-dev, libgcc)";
  const ifunc_case &c = GetParam();
  xt::TempDir dir;
  std::string pic = c.link == kind::pie ? "-fPIE" : "-fno-pic";
  ASSERT_TRUE(xt::compile(kLocalIfunc, "lf.s", "-c", dir.file("lf.o"), dir));
  ASSERT_TRUE(xt::compile(kMain, "main.c", "-c -O1 " + pic, dir.file("main.o"), dir));
  std::string args =
      lt::program_args(c.link, xt::quote(dir.file("lf.o")) + " " + xt::quote(dir.file("main.o")));
  ASSERT_EQ(lt::link_with(false, args, dir.file("p.lld")), 0);
  ASSERT_EQ(lt::link_with(true, args, dir.file("p.xol")), 0) << c.title;
  for (const char *run : {"", "eq"}) {
    if (*run && !c.compare_addresses)
      continue;
    lt::outcome ours = lt::run_program(dir.file("p.xol"), "", run);
    lt::outcome theirs = lt::run_program(dir.file("p.lld"), "", run);
    EXPECT_EQ(ours.output, theirs.output) << c.title << " " << run;
    EXPECT_NE(ours.output.find("2 2 2 2\n"), std::string::npos) << ours.output;
  }
  // Resolved at start-up against the local resolver.
  uint64_t pick = local_symbol(dir.file("p.xol"), "pick");
  ASSERT_NE(pick, 0u);
  std::string relocs = xt::run("llvm-readelf -rW " + xt::quote(dir.file("p.xol"))).out;
  bool found = false;
  for (const std::string &line : xt::split_lines(relocs))
    if (line.find("R_X86_64_IRELATIVE") != std::string::npos) {
      std::string addend = line.substr(line.find_last_of(' ') + 1);
      if (std::stoull(addend, nullptr, 16) == pick)
        found = true;
    }
  EXPECT_TRUE(found) << std::hex << pick << "\n" << relocs;
}

INSTANTIATE_TEST_SUITE_P(Elf, LocalIfunc,
                         ::testing::Values(ifunc_case{"static", kind::static_pde, true},
                                           ifunc_case{"dynamic", kind::dynamic_pde, true},
                                           ifunc_case{"PIE", kind::pie, false}),
                         [](const ::testing::TestParamInfo<ifunc_case> &i) {
                           return std::string(i.param.title);
                         });

}  // namespace

namespace {

// A reference to an indirect function of a shared library (strcmp, memcpy
// of libc) is written as a plain function of size 0, as ld.lld writes it.
TEST(LibraryIfunc, ReferencesAreWrittenAsFunctions) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(lt::find_runtime().ok) << "C runtime files are missing (libc6-dev, libgcc)";
  xt::TempDir dir;
  const char *src = "#include <string.h>\n#include <stdio.h>\n"
                    "int main(int c, char **v) { char b[8]; memcpy(b, v[0], 4); b[4] = 0;\n"
                    "  printf(\"%d\\n\", strcmp(b, v[0]) != 0); return 0; }\n";
  ASSERT_TRUE(xt::compile(src, "m.c", "-c -O1 -fPIE -fno-builtin", dir.file("m.o"), dir));
  std::string args = lt::program_args(kind::pie, xt::quote(dir.file("m.o")));
  ASSERT_EQ(lt::link_with(false, args, dir.file("p.lld")), 0);
  ASSERT_EQ(lt::link_with(true, args, dir.file("p.xol")), 0);
  EXPECT_EQ(lt::run_program(dir.file("p.xol")).output, lt::run_program(dir.file("p.lld")).output);
  // Size, type, binding and section of each reference, by name.
  auto refs = [](const std::string &file) {
    std::map<std::string, std::string> r;
    for (const std::string &line :
         xt::split_lines(xt::run("llvm-readelf --dyn-syms -W " + xt::quote(file)).out)) {
      std::istringstream in(line);
      std::string num, value, size, type, bind, vis, ndx, name;
      if (!(in >> num >> value >> size >> type >> bind >> vis >> ndx >> name) || ndx != "UND")
        continue;
      r[name.substr(0, name.find('@'))] = size + " " + type + " " + bind;
    }
    return r;
  };
  std::map<std::string, std::string> ours = refs(dir.file("p.xol")), theirs = refs(dir.file("p.lld"));
  for (const char *name : {"strcmp", "memcpy"}) {
    ASSERT_TRUE(theirs.count(name)) << name;
    EXPECT_EQ(ours[name], theirs[name]) << name;
  }
  EXPECT_LE(lt::elflint_count(dir.file("p.xol")), lt::elflint_count(dir.file("p.lld")))
      << xt::run("eu-elflint --gnu-ld " + xt::quote(dir.file("p.xol"))).out;
}

}  // namespace
