// The PLT layouts of the x86 links: lazy entries behind PLT0 in dynamic
// links, non-lazy ones in .iplt for the indirect functions of static links,
// the IBT-enabled and BND-prefixed forms with their second PLT, and x32's.
// Each program runs (lazy binding goes through PLT0 and the pushed index);
// every entry jumps through a slot that a JUMP_SLOT or IRELATIVE record
// fills; each PLT section has its FDE; IBT entries start with endbr.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "link_test_util.h"

namespace {

using lt::kind;

const char *const kLib = R"(
int lib_twice(int x) { return 2 * x; }
int lib_add(int a, int b) { return a + b; }
)";

// Calls through the PLT, and a pointer that a position-dependent program
// takes from its canonical PLT entry.
const char *const kMain = R"(
#include <stdio.h>
int lib_twice(int), lib_add(int, int);
int (*volatile fp)(int) = lib_twice;
int main(void) {
  printf("%d %d %d %d\n", lib_twice(21), lib_add(40, 2), fp(4), fp == lib_twice);
  return 0;
}
)";

// Indirect functions of a static program: its own and the C library's.
const char *const kStatic = R"(
#include <stdio.h>
#include <string.h>
static int impl(void) { return 7; }
static void *pick(void) { return impl; }
int chosen(void) __attribute__((ifunc("pick")));
int main(void) {
  char buf[16];
  char *volatile p = buf;
  memcpy(p, "plt", 4);
  printf("%d %d %d\n", chosen(), (int)strlen(p), (int)(strchr(p, 'l') - p));
  return 0;
}
)";

// An x32 library calling out through its PLT (x32 programs do not run here).
const char *const kX32Lib = R"(
int ext(int);
int call_ext(int x) { return ext(x) + 1; }
int call_twice(int x) { return ext(ext(x)); }
)";

enum class arch { x86_64, x32, i386 };

struct plt_case {
  const char *title;
  arch target;
  kind link;
  const char *options;
  bool ibt;            // every entry starts with endbr
  bool bnd;            // every jump through the GOT is BND-prefixed
  bool second_plt;     // the entries are split into .plt and .plt.sec
};

struct plt_file {
  std::map<std::string, lt::section_row> sections;
  std::string code;    // llvm-objdump of the PLT sections
  std::string relocs;  // llvm-readelf -r
};

plt_file read_plt(const std::string &file) {
  plt_file f;
  f.sections = lt::section_rows(file);
  f.code = xt::run("llvm-objdump -d --no-show-raw-insn -j .plt -j .plt.sec -j .iplt " +
                   xt::quote(file))
               .out;
  f.relocs = xt::run("llvm-readelf -r " + xt::quote(file)).out;
  return f;
}

// The instructions of section NAME in llvm-objdump output.
std::vector<std::string> instructions(const std::string &code, const std::string &name) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string &line : xt::split_lines(code)) {
    if (line.rfind("Disassembly of section ", 0) == 0)
      in = line == "Disassembly of section " + name + ":";
    else if (in && line.find(':') != std::string::npos && line[0] == ' ')
      out.push_back(line.substr(line.find(':') + 1));
  }
  return out;
}

size_t count_of(const std::vector<std::string> &insns, const std::regex &re) {
  size_t n = 0;
  for (const std::string &i : insns)
    n += std::regex_search(i, re);
  return n;
}

// The GOT slots the jumps through memory of INSNS read: x86-64 RIP-relative
// (llvm-objdump's target comment), i386 absolute, or i386 from %ebx, the
// GOT base GOTPLT.
std::vector<uint64_t> jump_slots(const std::vector<std::string> &insns, uint64_t gotplt) {
  std::vector<uint64_t> out;
  std::regex rip(R"(jmpq\s+\*-?\d+\(%rip\)\s+# 0x([0-9a-f]+))");
  std::regex abs(R"(jmpl\s+\*(0x[0-9a-f]+|\d+)\s*$)");
  std::regex ebx(R"(jmpl\s+\*(-?0x[0-9a-f]+|-?\d+)\(%ebx\))");
  for (const std::string &i : insns) {
    std::smatch m;
    if (std::regex_search(i, m, rip))
      out.push_back(std::stoull(m[1], nullptr, 16));
    else if (std::regex_search(i, m, abs))
      out.push_back(std::stoull(m[1], nullptr, 0));
    else if (std::regex_search(i, m, ebx))
      out.push_back(gotplt + static_cast<uint64_t>(std::stoll(m[1], nullptr, 0)));
  }
  return out;
}

// The places of the records of TYPE (JUMP_SLOT or IRELATIVE).
std::set<uint64_t> record_places(const std::string &relocs, const std::string &type) {
  std::set<uint64_t> out;
  std::regex row("^([0-9a-f]+) +[0-9a-f]+ +R_(X86_64|386)_" + type + "\\b");
  for (const std::string &line : xt::split_lines(relocs)) {
    std::smatch m;
    if (std::regex_search(line, m, row))
      out.insert(std::stoull(m[1], nullptr, 16));
  }
  return out;
}

// The address ranges the FDEs of FILE cover.
std::set<std::pair<uint64_t, uint64_t>> fde_ranges(const std::string &file) {
  std::set<std::pair<uint64_t, uint64_t>> out;
  std::regex fde(R"(FDE cie=[0-9a-f]+ pc=([0-9a-f]+)\.\.\.([0-9a-f]+))");
  for (const std::string &line :
       xt::split_lines(xt::run("llvm-dwarfdump --eh-frame " + xt::quote(file)).out)) {
    std::smatch m;
    if (std::regex_search(line, m, fde))
      out.insert({std::stoull(m[1], nullptr, 16), std::stoull(m[2], nullptr, 16)});
  }
  return out;
}

class PltLayouts : public ::testing::TestWithParam<plt_case> {};

TEST_P(PltLayouts, EntriesJumpThroughTheirSlotsAndProgramsRun) {
  const plt_case &c = GetParam();
  for (const char *tool : {"clang", "llvm-objdump", "llvm-readelf", "llvm-dwarfdump"})
    ASSERT_TRUE(xt::tool_present(tool)) << tool;
  const bool i386 = c.target == arch::i386;
  ASSERT_TRUE(i386 ? lt::find_runtime_i386().ok : lt::find_runtime().ok)
      << "C runtime files are missing";
  xt::TempDir dir;
  const std::string m = i386 ? "-m32 " : c.target == arch::x32 ? "-mx32 " : "";
  std::string out = dir.file("p.out"), want;
  std::string args, libdir;
  if (c.target == arch::x32) {
    ASSERT_TRUE(xt::compile(kX32Lib, "lib.c", m + "-c -O1 -fPIC", dir.file("lib.o"), dir));
    args = "-m elf32_x86_64 -shared " + xt::quote(dir.file("lib.o"));
  } else if (c.link == kind::static_pde) {
    ASSERT_TRUE(xt::compile(kStatic, "main.c", m + "-c -O1 -fno-pic", dir.file("main.o"), dir));
    std::string objs = xt::quote(dir.file("main.o"));
    args = i386 ? lt::program_args_i386(c.link, objs) : lt::program_args(c.link, objs);
    want = "7 3 1\nexit=0\n";
  } else {
    ASSERT_TRUE(xt::compile(kLib, "lib.c", m + "-c -O1 -fPIC", dir.file("lib.o"), dir));
    std::string pic = c.link == kind::pie ? "-fPIE" : "-fno-pic";
    ASSERT_TRUE(xt::compile(kMain, "main.c", m + "-c -O1 " + pic, dir.file("main.o"), dir));
    std::string lib = dir.file("libplt.so"), lib_objs = xt::quote(dir.file("lib.o"));
    std::string lib_args = (i386 ? lt::program_args_i386(kind::shared, lib_objs)
                                 : lt::program_args(kind::shared, lib_objs)) +
                           " -soname libplt.so";
    ASSERT_EQ(lt::link_with(true, lib_args, lib), 0) << lib_args;
    std::string objs = xt::quote(dir.file("main.o"));
    args = i386 ? lt::program_args_i386(c.link, objs, xt::quote(lib))
                : lt::program_args(c.link, objs, xt::quote(lib));
    libdir = dir.path();
    want = "42 42 8 1\nexit=0\n";
  }
  args = std::string(c.options) + " " + args;
  xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " -o " + xt::quote(out) + " " + args +
                            " 2>&1");
  ASSERT_EQ(r.status, 0) << args << "\n" << r.out;
  if (!want.empty())
    EXPECT_EQ(lt::run_program(out, libdir).output, want);

  plt_file f = read_plt(out);
  const uint64_t slot = i386 ? 4 : 8;
  const uint64_t gotplt = f.sections.count(".got.plt") ? f.sections[".got.plt"].address : 0;
  // PLT0 jumps through the loader's own word of .got.plt.
  std::set<uint64_t> loader = {gotplt + 2 * slot};
  std::set<uint64_t> filled = record_places(f.relocs, "JUMP_SLOT");
  std::set<uint64_t> irelative = record_places(f.relocs, "IRELATIVE");
  const bool dynamic = c.link != kind::static_pde;
  std::vector<std::string> entries = instructions(f.code, dynamic ? (c.second_plt ? ".plt.sec"
                                                                                  : ".plt")
                                                                  : ".iplt");
  ASSERT_FALSE(entries.empty()) << f.code;
  std::vector<uint64_t> targets;
  for (uint64_t t : jump_slots(entries, gotplt))
    if (!loader.count(t))
      targets.push_back(t);
  std::set<uint64_t> distinct(targets.begin(), targets.end());
  EXPECT_EQ(distinct.size(), targets.size()) << f.code;
  for (uint64_t t : targets)
    EXPECT_TRUE(filled.count(t) || irelative.count(t)) << std::hex << t << "\n" << f.relocs;
  if (dynamic) {
    EXPECT_EQ(distinct, filled) << f.code << f.relocs;
    EXPECT_EQ(f.sections.count(".plt.sec"), c.second_plt ? 1u : 0u);
    // The lazy entries each push their record and go to PLT0.
    std::vector<std::string> lazy = instructions(f.code, ".plt");
    EXPECT_EQ(count_of(lazy, std::regex(R"(\bpush[lq]\s+\$)")), filled.size()) << f.code;
    // Each PLT section is described for unwinding.
    std::set<std::pair<uint64_t, uint64_t>> fdes = fde_ranges(out);
    for (const char *name : {".plt", ".plt.sec"}) {
      if (!f.sections.count(name))
        continue;
      const lt::section_row &s = f.sections[name];
      EXPECT_TRUE(fdes.count({s.address, s.address + s.size})) << name;
    }
    if (c.ibt)
      EXPECT_EQ(count_of(lazy, std::regex("endbr(32|64)")), filled.size()) << f.code;
  } else {
    EXPECT_FALSE(targets.empty()) << f.code;
  }
  std::regex endbr("endbr(32|64)");
  EXPECT_EQ(count_of(entries, endbr), c.ibt ? targets.size() : 0u) << f.code;
  if (c.bnd)
    EXPECT_EQ(count_of(entries, std::regex(R"(repne\s+jmpq\s+\*)")), targets.size()) << f.code;
  // Sizing and finishing agree: no record is left unused.
  EXPECT_EQ(f.relocs.find("_NONE"), std::string::npos) << f.relocs;
}

const plt_case kCases[] = {
    {"x86_64_pie_lazy", arch::x86_64, kind::pie, "", false, false, false},
    {"x86_64_pde_lazy", arch::x86_64, kind::dynamic_pde, "", false, false, false},
    {"x86_64_pie_ibt_plt", arch::x86_64, kind::pie, "-z ibtplt", true, false, true},
    {"x86_64_pie_ibt_note", arch::x86_64, kind::pie, "-z ibt", true, false, true},
    {"x86_64_pie_bnd", arch::x86_64, kind::pie, "-z bndplt", false, true, true},
    {"x86_64_static", arch::x86_64, kind::static_pde, "", false, false, false},
    {"x86_64_static_ibt", arch::x86_64, kind::static_pde, "-z ibt", true, false, false},
    {"x86_64_static_bnd", arch::x86_64, kind::static_pde, "-z bndplt", false, true, false},
    {"x32_shared_lazy", arch::x32, kind::shared, "", false, false, false},
    {"x32_shared_ibt", arch::x32, kind::shared, "-z ibtplt", true, false, true},
    {"i386_pde_lazy", arch::i386, kind::dynamic_pde, "", false, false, false},
    {"i386_pie_lazy", arch::i386, kind::pie, "", false, false, false},
    {"i386_pie_ibt", arch::i386, kind::pie, "-z ibtplt", true, false, true},
    {"i386_pde_ibt", arch::i386, kind::dynamic_pde, "-z ibtplt", true, false, true},
    {"i386_static", arch::i386, kind::static_pde, "", false, false, false},
    {"i386_static_ibt", arch::i386, kind::static_pde, "-z ibt", true, false, false},
};

INSTANTIATE_TEST_SUITE_P(Elf, PltLayouts, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<plt_case> &i) {
                           return std::string(i.param.title);
                         });

// A C++ exception thrown in a library crosses the program's call through
// the PLT, with the PLT's own unwind entries in .eh_frame and its header.
const char *const kThrowingLib = R"(
#include <stdexcept>
int lib_check(int x) {
  if (x > 2) throw std::runtime_error("too big");
  return x;
}
)";
const char *const kCatchingMain = R"(
#include <cstdio>
#include <stdexcept>
int lib_check(int);
int main() {
  int caught = 0;
  for (int i = 0; i < 5; i++) {
    try { lib_check(i); } catch (const std::runtime_error &e) { caught++; }
  }
  std::printf("caught %d\n", caught);
  return 0;
}
)";

class PltUnwind : public ::testing::TestWithParam<const char *> {};

TEST_P(PltUnwind, ExceptionCrossesALibraryCall) {
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::RunResult cxx = xt::run("ls -d /usr/lib/gcc/x86_64-linux-gnu/*/libstdc++.so | tail -1");
  std::string libstdcxx = xt::split_lines(cxx.out).empty() ? "" : xt::split_lines(cxx.out)[0];
  ASSERT_FALSE(libstdcxx.empty()) << "libstdc++ is missing";
  const std::string libs = xt::quote(libstdcxx) +
                           " /usr/lib/x86_64-linux-gnu/libm.so.6 /usr/lib/x86_64-linux-gnu/libgcc_s.so.1";
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(kThrowingLib, "lib.cpp", "-c -O1 -fPIC", dir.file("lib.o"), dir));
  ASSERT_TRUE(xt::compile(kCatchingMain, "main.cpp", "-c -O1 -fPIE", dir.file("main.o"), dir));
  std::string lib = dir.file("libthrow.so");
  std::string options = std::string(GetParam()) + " --eh-frame-hdr ";
  ASSERT_EQ(lt::link_with(true, options + lt::program_args(kind::shared, xt::quote(dir.file("lib.o")),
                                                           libs) +
                                    " -soname libthrow.so",
                          lib),
            0);
  std::string exe = dir.file("p.out");
  ASSERT_EQ(lt::link_with(true, options + lt::program_args(kind::pie, xt::quote(dir.file("main.o")),
                                                           xt::quote(lib) + " " + libs),
                          exe),
            0);
  EXPECT_EQ(lt::run_program(exe, dir.path()).output, "caught 2\nexit=0\n");
  // The .eh_frame_hdr table covers the PLT sections too.
  std::string frames = xt::run("llvm-dwarfdump --eh-frame " + xt::quote(exe)).out;
  std::map<std::string, lt::section_row> sections = lt::section_rows(exe);
  const lt::section_row &plt = sections[".plt"];
  char range[64];
  snprintf(range, sizeof range, "pc=%08llx...%08llx", static_cast<unsigned long long>(plt.address),
           static_cast<unsigned long long>(plt.address + plt.size));
  EXPECT_NE(frames.find(range), std::string::npos) << frames;
}

INSTANTIATE_TEST_SUITE_P(Elf, PltUnwind, ::testing::Values("", "-z ibtplt"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                           return std::string(*i.param ? "ibt" : "lazy");
                         });

}  // namespace

