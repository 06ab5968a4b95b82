// --gc-sections and --eh-frame-hdr: C and C++ programs linked by the
// library's link editor and by ld.lld run alike, unreferenced functions
// are gone, C++ exceptions cross functions, shared objects and dlopen'ed
// libraries, every FDE of the output reads back and the .eh_frame_hdr
// table covers them in address order.  Damaged .eh_frame input is either
// refused or copied unedited, never a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "elflink/elf-link.h"
#include "link_test_util.h"

namespace {

using lt::kind;

const std::string kGcc = "/usr/lib/gcc/x86_64-linux-gnu";

std::string libstdcxx(bool shared) {
  xt::RunResult r = xt::run("ls -d " + kGcc + "/*/libstdc++." + (shared ? "so" : "a") +
                            " | tail -1");
  std::string p = r.out;
  while (!p.empty() && (p.back() == '\n' || p.back() == ' '))
    p.pop_back();
  return p;
}

// The C++ runtime around a program's objects.
std::string cxx_libs(kind k) {
  if (k == kind::static_pde)
    return libstdcxx(false);
  return libstdcxx(true) + " /usr/lib/x86_64-linux-gnu/libm.so.6 /usr/lib/x86_64-linux-gnu/libgcc_s.so.1";
}

const char *const kCProgram = R"(
#include <stdio.h>
#include <string.h>
int table[4] = {1, 2, 3, 4};
int unused_table[256] = {9};
static int helper(int x) { return x * table[x & 3]; }
int unused_function_one(int x) { return x + unused_table[x]; }
void unused_function_two(void) { puts("unused"); }
__attribute__((section("keepme"))) int kept_record = 7;
extern int __start_keepme[], __stop_keepme[];
int main(int argc, char **argv) {
  (void)argv;
  printf("%d %d %d %d\n", helper(argc + 1), (int)(__stop_keepme - __start_keepme), __start_keepme[0], kept_record);
  return 0;
}
)";

const char *const kCxxProgram = R"(
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
struct Failure { int code; };
__attribute__((noinline)) void deep(int n) {
  if (n == 0) throw Failure{42};
  deep(n - 1);
}
__attribute__((noinline)) int catcher(int n) {
  try { deep(n); } catch (const Failure &f) { return f.code; }
  return -1;
}
void unused_function_one() { throw std::logic_error("never"); }
int unused_function_two(int x) { return x * 3; }
int main(int argc, char **) {
  int r = catcher(argc + 3);
  try {
    throw std::runtime_error("from main " + std::to_string(r));
  } catch (const std::exception &e) {
    std::printf("caught: %s\n", e.what());
  }
  return 0;
}
)";

struct gc_case {
  const char *title;
  const char *text;
  const char *file;
  kind link;
};

class GcPrograms : public ::testing::TestWithParam<gc_case> {};

// The FDE start addresses llvm-dwarfdump reads, by FDE offset.
std::map<uint64_t, uint64_t> dwarfdump_fdes(const std::string &file, int *cies, bool *clean) {
  xt::RunResult r = xt::run("llvm-dwarfdump --eh-frame " + xt::quote(file) + " 2>&1");
  std::map<uint64_t, uint64_t> fdes;
  *cies = 0;
  *clean = r.status == 0 && r.out.find("error") == std::string::npos;
  for (const std::string &line : xt::split_lines(r.out)) {
    unsigned long long off, len, id, lo, hi;
    if (sscanf(line.c_str(), "%llx %llx %llx FDE cie=%*x pc=%llx...%llx", &off, &len, &id, &lo,
               &hi) == 5)
      fdes[off] = lo;
    else if (line.find(" CIE") != std::string::npos && line.size() > 20)
      ++*cies;
  }
  return fdes;
}

// Checks .eh_frame_hdr against the FDEs: one sorted row per FDE, each
// naming an FDE that starts at the row's address.
void check_hdr(const std::string &file) {
  int cies = 0;
  bool clean = false;
  std::map<uint64_t, uint64_t> fdes = dwarfdump_fdes(file, &cies, &clean);
  EXPECT_TRUE(clean) << file;
  ASSERT_FALSE(fdes.empty()) << file;
  xt::RunResult ph = xt::run("llvm-readelf -lS " + xt::quote(file));
  EXPECT_NE(ph.out.find("GNU_EH_FRAME"), std::string::npos);
  unsigned long long eh_addr = 0;
  for (const std::string &line : xt::split_lines(ph.out)) {
    char name[64];
    unsigned long long a;
    if (sscanf(line.c_str(), " [%*d] %63s %*s %llx", name, &a) == 2 &&
        std::string(name) == ".eh_frame")
      eh_addr = a;
  }
  ASSERT_NE(eh_addr, 0u);
  xt::RunResult u = xt::run("llvm-readelf --unwind " + xt::quote(file));
  std::vector<std::pair<uint64_t, uint64_t>> rows;
  unsigned long long count = 0, loc = 0, addr = 0;
  bool in_hdr = true;
  for (const std::string &line : xt::split_lines(u.out)) {
    if (line.find(".eh_frame section") != std::string::npos)
      in_hdr = false;
    if (!in_hdr)
      continue;
    if (sscanf(line.c_str(), " fde_count: %llu", &count) == 1)
      continue;
    if (sscanf(line.c_str(), " initial_location: %llx", &loc) == 1)
      continue;
    if (sscanf(line.c_str(), " address: %llx", &addr) == 1)
      rows.push_back({loc, addr});
  }
  EXPECT_EQ(count, fdes.size());
  ASSERT_EQ(rows.size(), fdes.size());
  std::set<uint64_t> seen;
  for (size_t i = 0; i < rows.size(); i++) {
    if (i)
      EXPECT_LE(rows[i - 1].first, rows[i].first) << "table out of order at " << i;
    auto it = fdes.find(rows[i].second - eh_addr);
    ASSERT_NE(it, fdes.end()) << "row " << i << " names no FDE";
    EXPECT_EQ(it->second, rows[i].first);
    seen.insert(it->first);
  }
  EXPECT_EQ(seen.size(), fdes.size());
}

TEST_P(GcPrograms, RunLikeLldAndDropUnusedCode) {
  const gc_case &c = GetParam();
  ASSERT_TRUE(lt::find_runtime().ok);
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  xt::TempDir dir;
  bool cxx = std::string(c.file).find(".cpp") != std::string::npos;
  std::string flags = "-c -O1 -ffunction-sections -fdata-sections ";
  flags += c.link == kind::static_pde || c.link == kind::dynamic_pde ? "-fno-pic" : "-fPIC";
  ASSERT_TRUE(xt::compile(c.text, c.file, flags, dir.file("p.o"), dir));
  std::string args = "--gc-sections --eh-frame-hdr " +
                     lt::program_args(c.link, dir.file("p.o"), cxx ? cxx_libs(c.link) : "");
  ASSERT_EQ(lt::link_with(false, args, dir.file("p.lld")), 0);
  ASSERT_EQ(lt::link_with(true, args, dir.file("p.xol")), 0);
  lt::outcome ours = lt::run_program(dir.file("p.xol"));
  lt::outcome theirs = lt::run_program(dir.file("p.lld"));
  EXPECT_EQ(ours.output, theirs.output);
  EXPECT_NE(ours.output.find("exit=0"), std::string::npos) << ours.output;
  // Unreferenced code and data are gone; what the program reaches stays.
  std::string nm = xt::run("llvm-nm " + xt::quote(dir.file("p.xol"))).out;
  EXPECT_EQ(nm.find("unused_"), std::string::npos) << nm;
  EXPECT_NE(nm.find(" main"), std::string::npos);
  std::string nm_lld = xt::run("llvm-nm " + xt::quote(dir.file("p.lld"))).out;
  for (const char *name : {"catcher", "deep", "helper", "kept_record"})
    if (nm_lld.find(name) != std::string::npos)
      EXPECT_NE(nm.find(name), std::string::npos) << name;
  check_hdr(dir.file("p.xol"));
  // Equal CIEs of different inputs are merged as ld.lld merges them.
  int cies_ours = 0, cies_lld = 0;
  bool clean = false;
  dwarfdump_fdes(dir.file("p.xol"), &cies_ours, &clean);
  dwarfdump_fdes(dir.file("p.lld"), &cies_lld, &clean);
  EXPECT_GT(cies_ours, 0);
  EXPECT_LE(cies_ours, cies_lld + 2) << cies_ours << " CIEs vs ld.lld's " << cies_lld;
  // No more code and data kept than ld.lld keeps, section by section (a
  // static libc has sections ld.lld keeps and this collection drops); the
  // whole file no larger than ld.lld's by more than a fifth (its symbol
  // tables and notes are the writer's).
  std::map<std::string, lt::section_row> ours_s = lt::section_rows(dir.file("p.xol"));
  std::map<std::string, lt::section_row> lld_s = lt::section_rows(dir.file("p.lld"));
  for (const char *name : {".text", ".data", ".bss", ".tdata", ".tbss", "keepme"})
    EXPECT_LE(ours_s[name].size, lld_s[name].size) << name;
  uint64_t a = xt::read_bytes(dir.file("p.xol")).size();
  uint64_t b = xt::read_bytes(dir.file("p.lld")).size();
  EXPECT_LE(a, b + b / 5) << a << " vs " << b;
}

const gc_case kGcCases[] = {
    {"CStatic", kCProgram, "p.c", kind::static_pde},
    {"CDynamic", kCProgram, "p.c", kind::dynamic_pde},
    {"CxxStatic", kCxxProgram, "p.cpp", kind::static_pde},
    {"CxxDynamic", kCxxProgram, "p.cpp", kind::dynamic_pde},
    {"CxxPie", kCxxProgram, "p.cpp", kind::pie},
};

INSTANTIATE_TEST_SUITE_P(Elf, GcPrograms, ::testing::ValuesIn(kGcCases),
                         [](const ::testing::TestParamInfo<gc_case> &i) {
                           return std::string(i.param.title);
                         });

// Exceptions thrown in a shared object loaded at start-up and in one
// opened with dlopen are caught by the program.
TEST(GcEhFrame, ExceptionsCrossSharedObjectsAndDlopen) {
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  const char *lib = R"(
#include <stdexcept>
extern "C" __attribute__((visibility("default"))) int lib_throw(int x) {
  if (x > 1) throw std::out_of_range("lib says " + std::to_string(x));
  return x;
}
)";
  const char *plugin = R"(
struct PluginError { const char *what; };
extern "C" __attribute__((visibility("default"))) void plugin_throw() { throw PluginError{"plugin"}; }
)";
  const char *main_src = R"(
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <stdexcept>
extern "C" int lib_throw(int);
struct PluginError { const char *what; };
int main(int argc, char **argv) {
  try { lib_throw(argc + 1); } catch (const std::out_of_range &e) { std::printf("%s\n", e.what()); }
  void *h = dlopen(argv[1], RTLD_NOW);
  if (!h) { std::printf("dlopen: %s\n", dlerror()); return 1; }
  auto f = reinterpret_cast<void (*)()>(dlsym(h, "plugin_throw"));
  try { f(); } catch (const PluginError &e) { std::printf("caught %s\n", e.what); }
  return 0;
}
)";
  ASSERT_TRUE(xt::compile(lib, "lib.cpp", "-c -O1 -fPIC -ffunction-sections", dir.file("lib.o"), dir));
  ASSERT_TRUE(xt::compile(plugin, "plugin.cpp", "-c -O1 -fPIC", dir.file("plugin.o"), dir));
  ASSERT_TRUE(xt::compile(main_src, "main.cpp", "-c -O1 -fno-pic -ffunction-sections", dir.file("main.o"), dir));
  std::string libs = cxx_libs(kind::shared);
  for (bool xol : {false, true}) {
    std::string sfx = xol ? ".xol" : ".lld";
    std::string d = dir.file(xol ? "x" : "l");
    ASSERT_EQ(xt::run("mkdir -p " + d).status, 0);
    ASSERT_EQ(lt::link_with(xol, "--gc-sections --eh-frame-hdr -soname libthrow.so " +
                                     lt::program_args(kind::shared, dir.file("lib.o"), libs),
                            d + "/libthrow.so"),
              0);
    ASSERT_EQ(lt::link_with(xol, "--eh-frame-hdr " +
                                     lt::program_args(kind::shared, dir.file("plugin.o"), libs),
                            d + "/plugin.so"),
              0);
    ASSERT_EQ(lt::link_with(xol, "--gc-sections --eh-frame-hdr " +
                                     lt::program_args(kind::dynamic_pde, dir.file("main.o"),
                                                      d + "/libthrow.so " + libs + " " +
                                                          lt::find_runtime().crt + "/libdl.so.2"),
                            d + "/main"),
              0);
  }
  lt::outcome ours = lt::run_program(dir.file("x/main"), dir.file("x"), dir.file("x/plugin.so"));
  lt::outcome theirs = lt::run_program(dir.file("l/main"), dir.file("l"), dir.file("l/plugin.so"));
  EXPECT_EQ(ours.output, theirs.output);
  EXPECT_NE(ours.output.find("caught plugin"), std::string::npos) << ours.output;
  EXPECT_NE(ours.output.find("lib says 3"), std::string::npos) << ours.output;
  check_hdr(dir.file("x/libthrow.so"));
  check_hdr(dir.file("x/main"));
}

// A program whose only FDE belongs to dropped code: the header stays, with
// no table (an empty table would be twelve bytes and a count of zero).
TEST(GcEhFrame, NoKeptFdeGivesHeaderWithoutTable) {
  xt::TempDir dir;
  const char *src = R"(
  .section .text._start,"ax",@progbits
  .globl _start
_start:
  movl $60, %eax
  xorl %edi, %edi
  syscall
  .section .text.dropped,"ax",@progbits
dropped:
  .cfi_startproc
  ret
  .cfi_endproc
)";
  ASSERT_TRUE(xt::compile(src, "a.s", "-c", dir.file("a.o"), dir));
  ASSERT_EQ(lt::link_with(true, "--gc-sections --eh-frame-hdr -static " + dir.file("a.o"),
                          dir.file("a")),
            0);
  std::string hdr = xt::run("llvm-readelf -x .eh_frame_hdr " + xt::quote(dir.file("a"))).out;
  // Version 1, PC-relative .eh_frame pointer, no count and no table.
  EXPECT_NE(hdr.find(" 011bffff "), std::string::npos) << hdr;
  xt::RunResult s = xt::run("llvm-readelf -S " + xt::quote(dir.file("a")) + " | grep eh_frame_hdr");
  EXPECT_NE(s.out.find(" 000008 "), std::string::npos) << s.out;
  EXPECT_EQ(lt::run_program(dir.file("a")).output, "exit=0\n");
}

// Damaged .eh_frame shapes, written as raw bytes beside a kept function.
struct hostile_case {
  const char *title;
  const char *bytes;   // the .eh_frame section's directives
};

const char *const kFunction = R"(
  .section .text._start,"ax",@progbits
  .globl _start
_start:
  movl $60, %eax
  xorl %edi, %edi
  syscall
)";

// A CIE ("zR", pcrel sdata4) at 0 and an FDE at 0x18 for _start.
const char *const kCie = R"(
  .long 0x14
  .long 0
  .byte 1
  .asciz "zR"
  .byte 1, 0x78, 0x10, 1, 0x1b, 0x0c, 7, 8, 0x90, 1, 0, 0
)";

const hostile_case kHostile[] = {
    {"LengthPastSection", ".long 0x400\n.long 0\n.byte 1\n"},
    {"CiePointerToNowhere", "%CIE .long 0x14\n.long 0x300\n.long _start-.\n.long 8\n.long 0\n.long 0\n"},
    {"UnterminatedAugmentation", ".long 0x8\n.long 0\n.byte 1\n.ascii \"zRzRzRz\"\n"},
    {"UnknownPointerEncoding", ".long 0x14\n.long 0\n.byte 1\n.asciz \"zR\"\n.byte 1,0x78,0x10,1,0x0e,0x0c,7,8,0x90,1,0,0\n"},
    {"TerminatorInTheMiddle", "%CIE .long 0\n.long 0x14\n.long 0x1c\n.long _start-.\n.long 8\n.long 0\n.long 0\n"},
    {"FdeLengthShort", "%CIE .long 2\n.short 0\n"},
    {"AugmentationDataPastEntry", ".long 0x10\n.long 0\n.byte 1\n.asciz \"zPLR\"\n.byte 1,0x78,0x10,0x7f,0x9b\n.byte 0,0,0\n"},
    {"CfaOperandPastEnd", ".long 0xc\n.long 0\n.byte 1\n.asciz \"\"\n.byte 1,0x78,0x10,0x0f,0x7f,0\n"},
    {"CfaUlebPastEnd", ".long 0xc\n.long 0\n.byte 1\n.asciz \"\"\n.byte 1,0x78,0x10,0x0e,0x80,0x80\n"},
    {"CfaSecondUlebPastEnd", ".long 0xc\n.long 0\n.byte 1\n.asciz \"\"\n.byte 1,0x78,0x10,0,0x0c,7\n"},
    {"CfaOffsetPastEnd", ".long 0xc\n.long 0\n.byte 1\n.asciz \"\"\n.byte 1,0x78,0x10,0,0,0x90\n"},
    {"AdvanceLoc2PastEnd", ".long 0xc\n.long 0\n.byte 1\n.asciz \"\"\n.byte 1,0x78,0x10,0,3,1\n"},
    // The same ops cut short by an entry that follows: their operands
    // would be read from the terminator's bytes.
    {"CfaUlebIntoNextEntry", ".long 0xc\n.long 0\n.byte 1\n.asciz \"\"\n.byte 1,0x78,0x10,0,0,0x0e\n.long 0\n"},
    {"CfaTwoUlebsIntoNextEntry", ".long 0xc\n.long 0\n.byte 1\n.asciz \"\"\n.byte 1,0x78,0x10,0,0,0x0c\n.long 0\n"},
    {"AdvanceLoc2IntoNextEntry", ".long 0xc\n.long 0\n.byte 1\n.asciz \"\"\n.byte 1,0x78,0x10,0,3,1\n.long 0\n"},
    // A sound FDE, then one of as many instruction bytes with a bad op.
    {"BadOpAfterSoundFdeOfEqualLength",
     "%CIE .long 0x14\n.long 0x1c\n.long _start-.\n.long 8\n.byte 0,0x41,0x0e,0x10,0,0,0,0\n"
     ".long 0x14\n.long 0x34\n.long _start-.\n.long 8\n.byte 0,0x41,0x0e,0x10,0x3f,0,0,0\n"},
};

class HostileEhFrame : public ::testing::TestWithParam<hostile_case> {};

TEST_P(HostileEhFrame, RefusedOrCopiedNeverCrash) {
  xt::TempDir dir;
  std::string body = GetParam().bytes;
  if (body.rfind("%CIE ", 0) == 0)
    body = kCie + body.substr(5);
  std::string src = std::string(kFunction) + "\n  .section .eh_frame,\"a\",@progbits\n" + body;
  ASSERT_TRUE(xt::compile(src, "h.s", "-c", dir.file("h.o"), dir));
  for (const char *opts : {"--gc-sections --eh-frame-hdr", "--eh-frame-hdr", ""}) {
    xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " -static " + opts + " -o " +
                              xt::quote(dir.file("h")) + " " + xt::quote(dir.file("h.o")) + " 2>&1");
    // Under the sanitizers a fault ends the process with a signal or 1 and
    // a report; the link itself either succeeds or says why not.
    EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("runtime error"), std::string::npos) << r.out;
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.out;
    if (r.status == 0) {
      // The damaged section is left as it was.
      EXPECT_NE(r.out.find("no .eh_frame_hdr table will be created"), std::string::npos) << r.out;
      std::string in = xt::run("llvm-objcopy -O binary --only-section=.eh_frame " +
                               xt::quote(dir.file("h.o")) + " /dev/stdout | od -An -tx1 -v").out;
      std::string out = xt::run("llvm-objcopy -O binary --only-section=.eh_frame " +
                                xt::quote(dir.file("h")) + " /dev/stdout | od -An -tx1 -v").out;
      EXPECT_EQ(in.size(), out.size()) << opts;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Elf, HostileEhFrame, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<hostile_case> &i) {
                           return std::string(i.param.title);
                         });

// Each FDE's start address with the personality address of its CIE
// ("-" for none), and the number of CIEs, as llvm-dwarfdump reads them.
std::map<uint64_t, std::string> fde_personalities(const std::string &file, int *cies) {
  xt::RunResult r = xt::run("llvm-dwarfdump --eh-frame " + xt::quote(file) + " 2>&1");
  std::map<uint64_t, std::string> per_of_cie, out;
  std::vector<std::pair<uint64_t, uint64_t>> fdes;   // (start, cie offset)
  *cies = 0;
  uint64_t cur = 0;
  for (const std::string &line : xt::split_lines(r.out)) {
    unsigned long long off, len, id, lo, hi, cie;
    char addr[40];
    if (sscanf(line.c_str(), "%llx %llx %llx FDE cie=%llx pc=%llx...%llx", &off, &len, &id, &cie,
               &lo, &hi) == 6) {
      fdes.push_back({lo, cie});
    } else if (sscanf(line.c_str(), "%llx %llx %llx CIE", &off, &len, &id) == 3 &&
               line.find(" CIE") != std::string::npos) {
      ++*cies;
      cur = off;
      per_of_cie[cur] = "-";
    } else if (sscanf(line.c_str(), " Personality Address: %39s", addr) == 1) {
      per_of_cie[cur] = addr;
    }
  }
  for (auto &[start, cie] : fdes)
    out[start] = per_of_cie.count(cie) ? per_of_cie[cie] : "?";
  return out;
}

// The personalities of FDES in address order, each named by the order in
// which it first appears ("-" stays): comparable across layouts.
std::vector<std::string> personality_pattern(const std::map<uint64_t, std::string> &fdes) {
  std::map<std::string, std::string> names;
  std::vector<std::string> out;
  for (auto &[start, per] : fdes) {
    if (per != "-" && !names.count(per))
      names[per] = "p" + std::to_string(names.size());
    out.push_back(per == "-" ? per : names[per]);
  }
  return out;
}

// A global and a local symbol defined at an FDE of an edited .eh_frame
// follow the FDE, also when the FDE before it goes with its code and the
// FDE moves back: in the first input, and in a later one's second
// .eh_frame section, whose CIE merges with the first input's.
struct marker_case {
  const char *title;
  std::vector<std::string> sources;
  bool f_collected;  // f's FDE goes under --gc-sections (not from a second .eh_frame yet)
};

const char *const kMarkerStart = R"(
  .section .text._start,"ax",@progbits
  .globl _start
_start:
  call g
  movl $60, %eax
  xorl %edi, %edi
  syscall
)";

// F's FDE, then g's with the markers at it, in SECTION.
std::string marker_fdes(const char *section) {
  return std::string("  .section ") + section + R"(
cie:
  .long 0x14
  .long 0
  .byte 1
  .asciz "zR"
  .byte 1, 0x78, 0x10, 1, 0x1b, 0x0c, 7, 8, 0x90, 1, 0, 0
fde_f:
  .long 0x10
  .long fde_f + 4 - cie
  .long f - .
  .long 1
  .byte 0, 0, 0, 0
  .globl marker
marker:
local_marker:
  .long 0x10
  .long marker + 4 - cie
  .long g - .
  .long 1
  .byte 0, 0, 0, 0
)";
}

const char *const kMarkerCode = R"(
  .section .text.f,"ax",@progbits
f: ret
  .section .text.g,"ax",@progbits
  .globl g
g: ret
)";

const marker_case kMarkerCases[] = {
    {"FirstInput",
     {std::string(kMarkerStart) + kMarkerCode + marker_fdes(".eh_frame,\"a\",@unwind")},
     true},
    {"LaterInputsSecondSection",
     {std::string(kMarkerStart) + "  .cfi_startproc\n  nop\n  .cfi_endproc\n",
      std::string(kMarkerCode) +
          "  .section .text.h,\"ax\",@progbits\nh:\n  .cfi_startproc\n  ret\n  .cfi_endproc\n" +
          marker_fdes(".eh_frame,\"a\",@unwind,unique,1")},
     false},
};

class EhFrameMarker : public ::testing::TestWithParam<marker_case> {};

TEST_P(EhFrameMarker, SymbolAtAnFdeFollowsIt) {
  xt::TempDir dir;
  std::string objs;
  for (size_t i = 0; i < GetParam().sources.size(); i++) {
    std::string o = dir.file("in" + std::to_string(i) + ".o");
    ASSERT_TRUE(xt::compile(GetParam().sources[i], "in" + std::to_string(i) + ".s", "-c", o, dir));
    objs += " " + xt::quote(o);
  }
  for (const char *gc : {"", "--gc-sections "}) {
    SCOPED_TRACE(*gc ? "collected" : "plain");
    xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " -static -e _start " + gc + "-o " +
                              xt::quote(dir.file("a")) + objs + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    int cies = 0;
    bool clean = false;
    std::map<uint64_t, uint64_t> fdes = dwarfdump_fdes(dir.file("a"), &cies, &clean);
    EXPECT_TRUE(clean);
    std::map<std::string, uint64_t> syms;
    for (const std::string &line : xt::split_lines(xt::run("llvm-nm " + xt::quote(dir.file("a"))).out)) {
      unsigned long long v;
      char type, name[64];
      if (sscanf(line.c_str(), "%llx %c %63s", &v, &type, name) == 3)
        syms[name] = v;
    }
    size_t f_fdes = 0;
    for (const auto &[at, start] : fdes)
      f_fdes += syms.count("f") && start == syms["f"];
    EXPECT_EQ(f_fdes, *gc && GetParam().f_collected ? 0u : 1u);
    unsigned long long eh_addr = 0;
    for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -S " + xt::quote(dir.file("a"))).out)) {
      char name[64];
      unsigned long long a;
      if (sscanf(line.c_str(), " [%*d] %63s %*s %llx", name, &a) == 2 && std::string(name) == ".eh_frame")
        eh_addr = a;
    }
    ASSERT_TRUE(syms.count("g") && eh_addr);
    for (const char *marker : {"marker", "local_marker"}) {
      SCOPED_TRACE(marker);
      ASSERT_TRUE(syms.count(marker));
      auto it = fdes.find(syms[marker] - eh_addr);
      if (it == fdes.end())
        ADD_FAILURE() << "no FDE at " << std::hex << syms[marker] << " (.eh_frame at " << eh_addr << ")";
      else
        EXPECT_EQ(it->second, syms["g"]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(GcEhFrame, EhFrameMarker, ::testing::ValuesIn(kMarkerCases),
                         [](const ::testing::TestParamInfo<marker_case> &i) {
                           return std::string(i.param.title);
                         });

// Three inputs, two sharing a personality routine and one with another:
// the two equal CIEs become one, the other stays, and every FDE keeps the
// personality it had, as in ld.lld's output.
TEST(GcEhFrame, EqualCiesOfDifferentInputsMerge) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  xt::TempDir dir;
  auto object = [&](const char *fn, const char *per) {
    std::string src = std::string("  .text\n  .globl ") + fn + "\n" + fn +
                      ":\n  .cfi_startproc\n  .cfi_personality 0x9b, DW.ref." + per +
                      "\n  .cfi_lsda 0x1b, .Lx\n  ret\n  .cfi_endproc\n"
                      "  .section .gcc_except_table,\"a\",@progbits\n.Lx:\n  .byte 0xff\n"
                      "  .section .data.DW.ref." + per + ",\"awG\",@progbits,DW.ref." + per +
                      ",comdat\n  .hidden DW.ref." + per + "\n  .weak DW.ref." + per +
                      "\nDW.ref." + per + ":\n  .quad " + per + "\n";
    return src;
  };
  const char *main_src = R"(
  .text
  .globl _start, per_one, per_two
per_one:
per_two:
  ret
_start:
  .cfi_startproc
  call f1
  call f2
  call f3
  movl $60, %eax
  xorl %edi, %edi
  syscall
  .cfi_endproc
)";
  ASSERT_TRUE(xt::compile(main_src, "m.s", "-c", dir.file("m.o"), dir));
  ASSERT_TRUE(xt::compile(object("f1", "per_one"), "a.s", "-c", dir.file("a.o"), dir));
  ASSERT_TRUE(xt::compile(object("f2", "per_one"), "b.s", "-c", dir.file("b.o"), dir));
  ASSERT_TRUE(xt::compile(object("f3", "per_two"), "c.s", "-c", dir.file("c.o"), dir));
  std::string objs;
  for (const char *o : {"m.o", "a.o", "b.o", "c.o"})
    objs += " " + xt::quote(dir.file(o));
  for (const char *opts : {"-static --eh-frame-hdr", "-pie --eh-frame-hdr"}) {
    std::string base = std::string(opts) + objs;
    ASSERT_EQ(lt::link_with(false, base, dir.file("o.lld")), 0);
    ASSERT_EQ(lt::link_with(true, base, dir.file("o.xol")), 0);
    int ours = 0, theirs = 0;
    std::map<uint64_t, std::string> a = fde_personalities(dir.file("o.xol"), &ours);
    std::map<uint64_t, std::string> b = fde_personalities(dir.file("o.lld"), &theirs);
    EXPECT_EQ(ours, 3) << opts;
    EXPECT_EQ(ours, theirs) << opts;
    EXPECT_EQ(a.size(), 4u) << opts;
    EXPECT_EQ(personality_pattern(a), personality_pattern(b)) << opts;
    EXPECT_EQ(personality_pattern(a), (std::vector<std::string>{"-", "p0", "p0", "p1"})) << opts;
    check_hdr(dir.file("o.xol"));
  }
}

// Address and size of FILE's section NAME, from llvm-readelf.
std::pair<uint64_t, uint64_t> section_span(const std::string &file, const std::string &name) {
  xt::RunResult r = xt::run("llvm-readelf -S " + xt::quote(file));
  for (const std::string &line : xt::split_lines(r.out)) {
    char n[64];
    unsigned long long a, sz;
    if (sscanf(line.c_str(), " [%*d] %63s %*s %llx %*llx %llx", n, &a, &sz) == 3 && n == name)
      return {a, sz};
  }
  return {0, 0};
}

// llvm-dwarfdump's reading of .eh_frame, one record per entry: its header
// line and the instruction lines under it.
struct eh_entry {
  std::string head;
  std::vector<std::string> ops;
};
std::vector<eh_entry> eh_entries(const std::string &file) {
  xt::RunResult r = xt::run("llvm-dwarfdump --eh-frame " + xt::quote(file) + " 2>&1");
  std::vector<eh_entry> out;
  for (const std::string &line : xt::split_lines(r.out)) {
    unsigned long long off;
    char c;
    if (sscanf(line.c_str(), "%8llx%c", &off, &c) == 2 && c == ' ' && line.size() > 9 &&
        line[0] != ' ')
      out.push_back({line, {}});
    else if (!out.empty() && line.find("DW_CFA_") != std::string::npos)
      out.back().ops.push_back(line.substr(line.find("DW_CFA_")));
  }
  return out;
}

// The call-frame program of each FDE of ENTRIES, padding aside.
std::vector<std::vector<std::string>> fde_programs(const std::vector<eh_entry> &entries) {
  std::vector<std::vector<std::string>> out;
  for (const eh_entry &e : entries) {
    if (e.head.find(" FDE ") == std::string::npos)
      continue;
    out.emplace_back();
    for (const std::string &op : e.ops)
      if (op != "DW_CFA_nop:")
        out.back().push_back(op);
  }
  return out;
}

// FDEs of one length whose instructions repeat, differ only in what
// follows the ops they share, or come back after others: each keeps its
// own program, its trailing nops aside.
TEST(GcEhFrame, RepeatedFdeProgramsKeepTheirOps) {
  xt::TempDir dir;
  // After the CIE: FDEs of seven instruction bytes each.
  const char *src = R"(
  .text
  .globl _start
_start:
  movl $60, %eax
  xorl %edi, %edi
  syscall
fa: .fill 8, 1, 0x90
fb: .fill 8, 1, 0x90
fc: .fill 8, 1, 0x90
fd: .fill 8, 1, 0x90
  .section .eh_frame,"a",@unwind
.Lcie:
  .long 0x14
  .long 0
  .byte 1
  .asciz "zR"
  .byte 1, 0x78, 0x10, 1, 0x1b, 0x0c, 7, 8, 0x90, 1, 0, 0
  .long 0x14
  .long . - .Lcie
  .long fa - .
  .long 8
  .byte 0, 0x41, 0x0e, 0x10, 0, 0, 0, 0
  .long 0x14
  .long . - .Lcie
  .long fb - .
  .long 8
  .byte 0, 0x41, 0x0e, 0x10, 0x41, 0x0e, 0x08, 0
  .long 0x14
  .long . - .Lcie
  .long fc - .
  .long 8
  .byte 0, 0x41, 0x0e, 0x10, 0x41, 0x0e, 0x08, 0
  .long 0x14
  .long . - .Lcie
  .long fd - .
  .long 8
  .byte 0, 0x41, 0x0e, 0x10, 0, 0, 0, 0
)";
  ASSERT_TRUE(xt::compile(src, "r.s", "-c", dir.file("r.o"), dir));
  const std::vector<std::vector<std::string>> want = fde_programs(eh_entries(dir.file("r.o")));
  ASSERT_EQ(want.size(), 4u);
  ASSERT_EQ(want[0].size(), 2u);
  ASSERT_EQ(want[1].size(), 4u);
  for (const char *opts : {"-static --eh-frame-hdr", "-pie --eh-frame-hdr"}) {
    xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " " + opts + " -o " +
                              xt::quote(dir.file("r")) + " " + xt::quote(dir.file("r.o")) + " 2>&1");
    ASSERT_EQ(r.status, 0) << opts << r.out;
    EXPECT_EQ(r.out.find("no .eh_frame_hdr table"), std::string::npos) << r.out;
    EXPECT_EQ(fde_programs(eh_entries(dir.file("r"))), want) << opts;
    check_hdr(dir.file("r"));
  }
}

// What the PLT's FDE must say: the CFA after PLT0's pushes, then the
// expression that tells an entry's two states apart (rsp+8 before the
// push of the relocation index at byte 6, rsp+16 from byte 11 on).
const std::vector<std::string> kPltCfa = {
    "DW_CFA_def_cfa_offset: +16",
    "DW_CFA_advance_loc: 6",
    "DW_CFA_def_cfa_offset: +24",
    "DW_CFA_advance_loc: 10",
    "DW_CFA_def_cfa_expression: DW_OP_breg7 RSP+8, DW_OP_breg16 RIP+0, DW_OP_lit15, DW_OP_and, "
    "DW_OP_lit11, DW_OP_ge, DW_OP_lit3, DW_OP_shl, DW_OP_plus",
};

// Checks that FILE has exactly one FDE over its .plt, with the lazy PLT's
// program under a CIE of CFA rsp+8 and the return address at CFA-8.
void check_plt_fde(const std::string &file) {
  auto [plt, size] = section_span(file, ".plt");
  ASSERT_NE(plt, 0u) << file;
  char want[64];
  snprintf(want, sizeof want, "pc=%08llx...%08llx", (unsigned long long)plt,
           (unsigned long long)(plt + size));
  std::vector<eh_entry> es = eh_entries(file);
  int found = 0;
  for (const eh_entry &e : es) {
    if (e.head.find(" FDE ") == std::string::npos || e.head.find(want) == std::string::npos)
      continue;
    found++;
    std::vector<std::string> ops;
    for (const std::string &op : e.ops)
      if (op != "DW_CFA_nop:")
        ops.push_back(op);
    EXPECT_EQ(ops, kPltCfa) << e.head;
    unsigned long long cie = 0;
    ASSERT_EQ(sscanf(e.head.c_str() + e.head.find("cie=") + 4, "%llx", &cie), 1);
    for (const eh_entry &c : es)
      if (c.head.find(" CIE") != std::string::npos && strtoull(c.head.c_str(), nullptr, 16) == cie) {
        ASSERT_GE(c.ops.size(), 2u);
        EXPECT_EQ(c.ops[0], "DW_CFA_def_cfa: RSP +8");
        EXPECT_EQ(c.ops[1], "DW_CFA_offset: RIP -8");
      }
  }
  EXPECT_EQ(found, 1) << "no single FDE " << want << " in " << file;
  // At most one terminator, and only as the last entry.
  for (size_t i = 0; i < es.size(); i++)
    if (es[i].head.find("ZERO terminator") != std::string::npos)
      EXPECT_EQ(i + 1, es.size()) << file << ": terminator at entry " << i;
}

struct plt_case {
  const char *title;
  kind link;
  const char *cflags;
};

class PltEhFrame : public ::testing::TestWithParam<plt_case> {};

// A C++ program (or library) calling through its PLT gets an FDE for
// .plt in .eh_frame and a row for it in .eh_frame_hdr; the program throws
// and catches as the one ld.lld links (which has no PLT FDE) does.
TEST_P(PltEhFrame, PltHasItsFde) {
  const plt_case &c = GetParam();
  ASSERT_TRUE(lt::find_runtime().ok);
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(kCxxProgram, "p.cpp", std::string("-c -O1 ") + c.cflags, dir.file("p.o"),
                          dir));
  for (const char *opts : {"--eh-frame-hdr ", "--gc-sections --eh-frame-hdr "}) {
    std::string args = opts + lt::program_args(c.link, dir.file("p.o"), cxx_libs(c.link));
    ASSERT_EQ(lt::link_with(true, args, dir.file("p.xol")), 0);
    check_plt_fde(dir.file("p.xol"));
    check_hdr(dir.file("p.xol"));
    if (c.link == kind::shared)
      continue;
    ASSERT_EQ(lt::link_with(false, args, dir.file("p.lld")), 0);
    lt::outcome ours = lt::run_program(dir.file("p.xol"));
    EXPECT_EQ(ours.output, lt::run_program(dir.file("p.lld")).output);
    EXPECT_NE(ours.output.find("caught: from main 42"), std::string::npos) << ours.output;
  }
}

const plt_case kPltCases[] = {
    {"Dynamic", kind::dynamic_pde, "-fno-pic"},
    {"Pie", kind::pie, "-fPIC"},
    {"Shared", kind::shared, "-fPIC"},
};

INSTANTIATE_TEST_SUITE_P(Elf, PltEhFrame, ::testing::ValuesIn(kPltCases),
                         [](const ::testing::TestParamInfo<plt_case> &i) {
                           return std::string(i.param.title);
                         });

// The PLT's .eh_frame is made in the first input: the one terminator of
// the output stays last whichever input brings it.  "owner" ends its own
// .eh_frame with a terminator; "later" has an FDE and none.
TEST(GcEhFrame, PltFdeKeepsTheTerminatorLast) {
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  const char *owner = R"(
  .text
  .globl f
f:
.Lf:
  call puts@PLT
  ret
  .section .eh_frame,"a",@unwind
  .long 0x14
  .long 0
  .byte 1
  .asciz "zR"
  .byte 1, 0x78, 0x10, 1, 0x1b, 0x0c, 7, 8, 0x90, 1, 0, 0
  .long 0x10
  .long 0x1c
  .long .Lf - .
  .long 6
  .byte 0, 0, 0, 0
  .long 0
)";
  const char *later = R"(
  .text
  .globl g
g:
  .cfi_startproc
  call abort@PLT
  .cfi_endproc
)";
  ASSERT_TRUE(xt::compile(owner, "owner.s", "-c", dir.file("owner.o"), dir));
  ASSERT_TRUE(xt::compile(later, "later.s", "-c", dir.file("later.o"), dir));
  std::string libc = lt::find_runtime().crt + "/libc.so.6";
  const std::vector<std::vector<const char *>> orders = {
      {"owner.o"}, {"owner.o", "later.o"}, {"later.o", "owner.o"}};
  for (const auto &order : orders) {
    std::string objs;
    for (const char *o : order)
      objs += xt::quote(dir.file(o)) + " ";
    SCOPED_TRACE(objs);
    ASSERT_EQ(lt::link_with(true, "-shared --eh-frame-hdr " + objs + libc, dir.file("o.so")), 0);
    check_plt_fde(dir.file("o.so"));
    check_hdr(dir.file("o.so"));
    std::vector<eh_entry> es = eh_entries(dir.file("o.so"));
    ASSERT_FALSE(es.empty());
    bool terminated = es.back().head.find("ZERO terminator") != std::string::npos;
    // The owner's terminator ends the output unless "later" follows it.
    EXPECT_EQ(terminated, order.back() == std::string("owner.o") || order.size() == 1);
  }
}

// What keeps a section alive, on small inputs linked with --gc-sections
// by both link editors: the function symbols left must be ld.lld's.
struct keep_case {
  const char *title;
  const char *file;
  const char *cflags;
  const char *text;
  std::vector<std::string> gone, kept;
};

const keep_case kKeepCases[] = {
    // A COMDAT group nothing references goes, though its input keeps code
    // (its group section is no root).
    {"UnreferencedComdatGroup", "a.s", "-c", R"(
  .section .text._start,"ax",@progbits
  .globl _start
_start:
  call used
  movl $60, %eax
  xorl %edi, %edi
  syscall
  .section .text.used,"axG",@progbits,used,comdat
  .weak used
used:
  ret
  .section .text.unused_comdat,"axG",@progbits,unused_comdat,comdat
  .weak unused_comdat
unused_comdat:
  ret
)",
     {"unused_comdat"},
     {"used", "_start"}},
    // Debugging information names every function of its input; it keeps
    // only other debugging sections, never code.
    {"DebugInfoKeepsNoCode", "d.c", "-c -g -O0 -fno-pic -ffunction-sections", R"(
int used(int x) { return x + 1; }
int unused_function(int x) { return x * 2; }
void _start(void) {
  used(1);
  __asm__ volatile("movl $60, %eax\n xorl %edi, %edi\n syscall");
}
)",
     {"unused_function"},
     {"used", "_start"}},
    // The start-up, constructor and unwinding tables are kept by their
    // names (a name, or a name, a dot and more); names that only begin
    // like them are not.
    {"TablesKeptByName", "t.s", "-c", R"(
  .section .text._start,"ax",@progbits
  .globl _start
_start:
  movl $60, %eax
  xorl %edi, %edi
  syscall
  .section .text.f_init_array,"ax",@progbits
  .globl f_init_array
f_init_array:
  ret
  .section .text.f_fini_array,"ax",@progbits
  .globl f_fini_array
f_fini_array:
  ret
  .section .text.f_preinit_array,"ax",@progbits
  .globl f_preinit_array
f_preinit_array:
  ret
  .section .text.f_ctors,"ax",@progbits
  .globl f_ctors
f_ctors:
  ret
  .section .text.f_dtors,"ax",@progbits
  .globl f_dtors
f_dtors:
  ret
  .section .text.f_jcr,"ax",@progbits
  .globl f_jcr
f_jcr:
  ret
  .section .text.f_init,"ax",@progbits
  .globl f_init
f_init:
  ret
  .section .text.f_fini,"ax",@progbits
  .globl f_fini
f_fini:
  ret
  .section .text.f_initx,"ax",@progbits
  .globl f_initx
f_initx:
  ret
  .section .text.f_jcrx,"ax",@progbits
  .globl f_jcrx
f_jcrx:
  ret
  .section .init_array.5,"aw",@init_array
  .quad f_init_array
  .section .fini_array,"aw",@fini_array
  .quad f_fini_array
  .section .preinit_array,"aw",@preinit_array
  .quad f_preinit_array
  .section .ctors.100,"aw",@progbits
  .quad f_ctors
  .section .dtors,"aw",@progbits
  .quad f_dtors
  .section .jcr,"aw",@progbits
  .quad f_jcr
  .section .init,"ax",@progbits
  .quad f_init
  .section .fini,"ax",@progbits
  .quad f_fini
  .section .initx,"aw",@progbits
  .quad f_initx
  .section .jcrx,"aw",@progbits
  .quad f_jcrx
)",
     {"f_initx", "f_jcrx"},
     {"f_init_array", "f_fini_array", "f_preinit_array", "f_ctors", "f_dtors", "f_jcr", "f_init",
      "f_fini", "_start"}},
};

void PrintTo(const keep_case &c, std::ostream *os) { *os << c.title; }

class GcKeeps : public ::testing::TestWithParam<keep_case> {};

std::set<std::string> function_symbols(const std::string &file) {
  std::set<std::string> out;
  for (const std::string &line : xt::split_lines(xt::run("llvm-nm " + xt::quote(file)).out)) {
    char type, name[256];
    if (sscanf(line.c_str(), "%*s %c %255s", &type, name) == 2 && strchr("tTwW", type))
      out.insert(name);
  }
  return out;
}

TEST_P(GcKeeps, KeepsWhatLldKeeps) {
  const keep_case &c = GetParam();
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(c.text, c.file, c.cflags, dir.file("a.o"), dir));
  std::string args = "-static --gc-sections -e _start " + xt::quote(dir.file("a.o"));
  ASSERT_EQ(lt::link_with(true, args, dir.file("a.xol")), 0);
  ASSERT_EQ(lt::link_with(false, args, dir.file("a.lld")), 0);
  std::set<std::string> ours = function_symbols(dir.file("a.xol"));
  EXPECT_EQ(ours, function_symbols(dir.file("a.lld")));
  for (const std::string &g : c.gone)
    EXPECT_EQ(ours.count(g), 0u) << g;
  for (const std::string &k : c.kept)
    EXPECT_EQ(ours.count(k), 1u) << k;
  EXPECT_EQ(lt::run_program(dir.file("a.xol")).output, "exit=0\n");
}

INSTANTIATE_TEST_SUITE_P(Elf, GcKeeps, ::testing::ValuesIn(kKeepCases),
                         [](const ::testing::TestParamInfo<keep_case> &i) {
                           return std::string(i.param.title);
                         });

// Absolute pointers in .eh_frame: in a PIE each would need a dynamic
// relocation in read-only data, and the table could not be built.  The
// link makes them PC-relative: a CIE with an absolute 'R' encoding, one
// without 'R' (and without 'z', which gains both), and one with absolute
// personality and LSDA pointers, and one with absolute 4-byte locations
// (which could not be linked into a PIE at all as they are).
const char *const kAbsoluteEhFrame = R"(  .text
  .globl _start, f, g, h, per
_start:
  call f
  call g
  call h
  call k
  movl $60, %eax
  xorl %edi, %edi
  syscall
f: ret
g: nop
  ret
h: nop
  nop
  ret
per: ret
  .section .gcc_except_table,"a",@progbits
lsda: .byte 0xff, 0xff, 1, 0
  .section .eh_frame,"a",@unwind
cie1:
  .long cie1_end - cie1 - 4
  .long 0
  .byte 1
  .asciz "zR"
  .byte 1, 0x78, 0x10, 1, 0x00, 0x0c, 7, 8, 0x90, 1
  .balign 4, 0
cie1_end:
fde1:
  .long fde1_end - fde1 - 4
  .long fde1 + 4 - cie1
  .quad f
  .quad 1
  .byte 0
  .balign 4, 0
fde1_end:
cie2:
  .long cie2_end - cie2 - 4
  .long 0
  .byte 1
  .asciz ""
  .byte 1, 0x78, 0x10, 0x0c, 7, 8, 0x90, 1
  .balign 4, 0
cie2_end:
fde2:
  .long fde2_end - fde2 - 4
  .long fde2 + 4 - cie2
  .quad g
  .quad 2
  .byte 0x41, 0x0e, 0x10
  .balign 4, 0
fde2_end:
cie3:
  .long cie3_end - cie3 - 4
  .long 0
  .byte 1
  .asciz "zPLR"
  .byte 1, 0x78, 0x10, 11, 0x00
  .quad per
  .byte 0x00, 0x00, 0x0c, 7, 8, 0x90, 1
  .balign 4, 0
cie3_end:
fde3:
  .long fde3_end - fde3 - 4
  .long fde3 + 4 - cie3
  .quad h
  .quad 3
  .byte 8
  .quad lsda
  .balign 4, 0
fde3_end:
  .text
  .globl k
k: nop
  nop
  nop
  ret
  .section .eh_frame,"a",@unwind
cie4:
  .long cie4_end - cie4 - 4
  .long 0
  .byte 1
  .asciz "zR"
  .byte 1, 0x78, 0x10, 1, 0x03, 0x0c, 7, 8, 0x90, 1
  .balign 4, 0
cie4_end:
fde4:
  .long fde4_end - fde4 - 4
  .long fde4 + 4 - cie4
  .long k
  .long 4
  .byte 0
  .balign 4, 0
fde4_end:
)";

TEST(GcEhFrame, AbsoluteEncodingsBecomePcRelativeInPie) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(kAbsoluteEhFrame, "abs.s", "-c", dir.file("abs.o"), dir));
  std::string args = "--eh-frame-hdr -e _start " + xt::quote(dir.file("abs.o"));
  ASSERT_EQ(lt::link_with(true, "-pie " + args, dir.file("abs.xol")), 0);
  // ld.lld takes the absolute 4-byte fields in no PIE: its output, for the
  // call-frame programs only, is a position-dependent one.
  ASSERT_EQ(lt::link_with(false, "-static " + args, dir.file("abs.lld")), 0);
  std::string file = dir.file("abs.xol");
  std::map<std::string, uint64_t> sym = lt::symbol_values(file);
  // Each FDE reads as its function's, with the personality and LSDA named.
  std::vector<eh_entry> es = eh_entries(file);
  std::vector<uint64_t> starts;
  std::string all = xt::run("llvm-dwarfdump --eh-frame " + xt::quote(file)).out;
  for (const eh_entry &e : es) {
    unsigned long long lo, hi;
    size_t at = e.head.find("pc=");
    if (at != std::string::npos && sscanf(e.head.c_str() + at, "pc=%llx...%llx", &lo, &hi) == 2)
      starts.push_back(lo);
  }
  EXPECT_EQ(starts, (std::vector<uint64_t>{sym["f"], sym["g"], sym["h"], sym["k"]})) << all;
  char per[64], lsda[64];
  snprintf(per, sizeof per, "Personality Address: %016llx", (unsigned long long)sym["per"]);
  snprintf(lsda, sizeof lsda, "LSDA Address: %016llx", (unsigned long long)sym["lsda"]);
  EXPECT_NE(all.find(per), std::string::npos) << all;
  EXPECT_NE(all.find(lsda), std::string::npos) << all;
  // The CIE without augmentation gained "zR" with a PC-relative encoding.
  EXPECT_EQ(all.find("Augmentation:          \"\""), std::string::npos) << all;
  // The call-frame programs are the ones ld.lld copies (padding aside).
  EXPECT_EQ(fde_programs(es), fde_programs(eh_entries(dir.file("abs.lld"))));
  // No dynamic relocation is left for .eh_frame (none counted either),
  // and the table is whole.
  std::string dynrel = xt::run("llvm-readelf -r " + xt::quote(file)).out;
  EXPECT_NE(dynrel.find("There are no relocations"), std::string::npos) << dynrel;
  EXPECT_EQ(xt::run("llvm-readelf -d " + xt::quote(file)).out.find("TEXTREL"), std::string::npos);
  check_hdr(file);
  EXPECT_EQ(lt::run_program(file).output, "exit=0\n");
}

// Virtual-table records (vtable-inherit and vtable-entry relocations,
// which the assembler cannot write: made as placeholders and retyped with
// obj2yaml and yaml2obj).  Code uses slot 1 of "vt"; "vt2" derives from it,
// so its slot 1 counts as used too; the functions only the unused slots
// name go.  ld.lld does not take these relocations.
const char *const kVtables = R"(  .section .text._start,"ax",@progbits
  .globl _start
_start:
  movq vt+8(%rip), %rax
  .reloc ., R_X86_64_NONE, vt+8
  movl $60, %eax
  xorl %edi, %edi
  syscall
  .section .text.f0,"ax",@progbits
  .globl f0
f0: ret
  .section .text.f1,"ax",@progbits
  .globl f1
f1: ret
  .section .text.g0,"ax",@progbits
  .globl g0
g0: ret
  .section .text.g1,"ax",@progbits
  .globl g1
g1: ret
  .section .data.vt,"aw",@progbits
  .globl vt, vt2
  .type vt, @object
  .type vt2, @object
vt:
  .reloc ., R_X86_64_8, 0
  .quad f0
  .quad f1
  .size vt, 16
vt2:
  .reloc ., R_X86_64_8, vt
  .quad g0
  .quad g1
  .size vt2, 16
)";

std::string vtable_object(xt::TempDir &dir, const std::string &text, const std::string &name) {
  if (!xt::compile(text, name + ".s", "-c", dir.file(name + ".tmp.o"), dir))
    return "";
  std::string o = dir.file(name + ".o");
  xt::RunResult r = xt::run("obj2yaml " + xt::quote(dir.file(name + ".tmp.o")) +
                            " | sed 's/R_X86_64_NONE/0xFB/; s/R_X86_64_8$/0xFA/' | yaml2obj - -o " +
                            xt::quote(o) + " 2>&1");
  return r.status == 0 ? o : "";
}

TEST(GcEhFrame, UnusedVtableSlotsKeepNothing) {
  ASSERT_TRUE(xt::tool_present("obj2yaml"));
  ASSERT_TRUE(xt::tool_present("yaml2obj"));
  xt::TempDir dir;
  std::string o = vtable_object(dir, kVtables, "vt");
  ASSERT_FALSE(o.empty());
  std::string relocs = xt::run("llvm-readelf -r " + xt::quote(o)).out;
  // Types 251 (vtable entry) and 250 (vtable inherit) by the info word.
  ASSERT_NE(relocs.find("000000fb "), std::string::npos) << relocs;
  ASSERT_NE(relocs.find("000000fa "), std::string::npos) << relocs;
  ASSERT_EQ(lt::link_with(true, "-static --gc-sections " + xt::quote(o), dir.file("vt")), 0);
  std::set<std::string> kept = function_symbols(dir.file("vt"));
  EXPECT_EQ(kept, (std::set<std::string>{"_start", "f1", "g1"}));
  EXPECT_EQ(lt::run_program(dir.file("vt")).output, "exit=0\n");
  // Without garbage collection the records change nothing.
  ASSERT_EQ(lt::link_with(true, "-static " + xt::quote(o), dir.file("all")), 0);
  EXPECT_EQ(function_symbols(dir.file("all")).size(), 5u);
  // Tables that inherit from each other merge their slots and the
  // collection ends.
  std::string loop = kVtables;
  loop.replace(loop.find("vt:\n  .reloc ., R_X86_64_8, 0\n"), 30, "vt:\n  .reloc ., R_X86_64_8, vt2\n");
  std::string lo = vtable_object(dir, loop, "loop");
  ASSERT_FALSE(lo.empty());
  ASSERT_EQ(lt::link_with(true, "-static --gc-sections " + xt::quote(lo), dir.file("loop")), 0);
  EXPECT_EQ(function_symbols(dir.file("loop")), (std::set<std::string>{"_start", "f1", "g1"}));
  // An inherit record where no symbol starts is refused.
  std::string bad = kVtables;
  bad.replace(bad.find("vt2:\n"), 5, "vt2:\n  .reloc .+4, R_X86_64_8, 0\n");
  std::string b = vtable_object(dir, bad, "bad");
  ASSERT_FALSE(b.empty());
  xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " -static --gc-sections -o " +
                            xt::quote(dir.file("bad")) + " " + xt::quote(b) + " 2>&1");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find(".data.vt+0x14: no symbol found for INHERIT"), std::string::npos) << r.out;
}

// A VTENTRY record with an addend near the top of the address space is a
// corrupt record, not a one-slot array written far past its end.
TEST(GcEhFrame, VtentryAddendThatWouldWrapIsRefused) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("int v[4];\n", "v.c", "-c", dir.file("v.o"), dir));
  xol_init();
  xol *d = xol_openr(dir.file("v.o").c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(xol_check_format(d, xol_object));
  asection *sec = d->first_section;
  ASSERT_NE(sec, nullptr);
  elf_link_entry h{};
  h.root.kind = link_hash_undefined;
  EXPECT_FALSE(xol_elf_gc_record_vtentry(d, sec, &h, ~uint64_t(0) - 7));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  // An ordinary slot is recorded.
  EXPECT_TRUE(xol_elf_gc_record_vtentry(d, sec, &h, 16));
  struct usage { uint64_t size; uint32_t *used; void *parent; };
  auto *u = static_cast<usage *>(h.vtable_or_section);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->size, 24u);
  EXPECT_EQ(u->used[16 / 8 + 1], 1u);
  free(u->used);
  xol_close(d);
}

// CIEs whose augmentation string or data outgrow a few bits: a PIE makes
// their absolute FDE locations PC-relative by adding 'R' and its byte
// behind a string of eight bytes ("zSBSBSB") and behind 32 bytes of data
// (LEB128 numbers padded to 11 and 10 bytes; the first carries bits past
// the 64th).  Each FDE still reads as its function's.
const char *const kWideAugmentation = R"(  .text
  .globl _start, f, g
_start:
  call f
  call g
  movl $60, %eax
  xorl %edi, %edi
  syscall
f: nop
  ret
g: nop
  nop
  ret
  .section .eh_frame,"a",@unwind
cie1:
  .long cie1_end - cie1 - 4
  .long 0
  .byte 1
  .asciz "zSBSBSB"
  .byte 1, 0x78, 0x10, 0
  .byte 0x0c, 7, 8, 0x90, 1
  .balign 4, 0
cie1_end:
fde1:
  .long fde1_end - fde1 - 4
  .long fde1 + 4 - cie1
  .quad f
  .quad 2
  .byte 0
  .balign 4, 0
fde1_end:
cie2:
  .long cie2_end - cie2 - 4
  .long 0
  .byte 1
  .asciz "zSB"
  .byte 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00
  .byte 0xf8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f
  .byte 0x10
  .byte 0
  .byte 0x0c, 7, 8, 0x90, 1
  .balign 4, 0
cie2_end:
fde2:
  .long fde2_end - fde2 - 4
  .long fde2 + 4 - cie2
  .quad g
  .quad 3
  .byte 0
  .byte 0x41, 0x0e, 0x10
  .balign 4, 0
fde2_end:
)";

TEST(GcEhFrame, WideAugmentationsGainTheirLetterInPlace) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(kWideAugmentation, "w.s", "-c", dir.file("w.o"), dir));
  ASSERT_EQ(lt::link_with(true, "-pie --eh-frame-hdr -e _start " + xt::quote(dir.file("w.o")),
                          dir.file("w")),
            0);
  std::map<std::string, uint64_t> sym = lt::symbol_values(dir.file("w"));
  std::string all = xt::run("llvm-dwarfdump --eh-frame " + xt::quote(dir.file("w")) + " 2>&1").out;
  EXPECT_EQ(all.find("error"), std::string::npos) << all;
  EXPECT_NE(all.find("Augmentation:          \"zSBSBSBR\""), std::string::npos) << all;
  EXPECT_NE(all.find("Augmentation:          \"zSBR\""), std::string::npos) << all;
  EXPECT_NE(all.find("Code alignment factor: 1\n"), std::string::npos) << all;
  std::vector<uint64_t> starts;
  for (const eh_entry &e : eh_entries(dir.file("w"))) {
    unsigned long long lo, hi;
    size_t at = e.head.find("pc=");
    if (at != std::string::npos && sscanf(e.head.c_str() + at, "pc=%llx...%llx", &lo, &hi) == 2)
      starts.push_back(lo);
  }
  EXPECT_EQ(starts, (std::vector<uint64_t>{sym["f"], sym["g"]})) << all;
  std::string dynrel = xt::run("llvm-readelf -r " + xt::quote(dir.file("w"))).out;
  EXPECT_NE(dynrel.find("There are no relocations"), std::string::npos) << dynrel;
  check_hdr(dir.file("w"));
  EXPECT_EQ(lt::run_program(dir.file("w")).output, "exit=0\n");
}

// What the editor reports: a zero-range FDE goes (to the map), FDEs whose
// code overlaps and table rows beyond 32 bits fail the link, and a
// data-relative location on a machine without a data base is named.
struct hdr_message_case {
  const char *title;
  const char *text;
  const char *flags;     // compiler flags
  const char *args;      // link arguments before the object
  const char *message;
  int link_status;       // -1: not checked
};

const char *const kEhCie = R"(  .section .eh_frame,"a",@unwind
cie:
  .long cie_end - cie - 4
  .long 0
  .byte 1
  .asciz "zR"
  .byte 1, 0x78, 0x10, 1, ENCODING, 0x0c, 7, 8, 0x90, 1
  .balign 4, 0
cie_end:
)";

std::string with_cie(const char *encoding, const std::string &body) {
  std::string cie = kEhCie;
  cie.replace(cie.find("ENCODING"), 8, encoding);
  return cie + body;
}

const std::string kStart = R"(  .text
  .globl _start
_start:
  movl $60, %eax
  xorl %edi, %edi
  syscall
  nop
  nop
f:
  nop
  ret
)";

const hdr_message_case kHdrMessages[] = {
    {"zero_range", "ZERO", "-c", "--print-map -static --eh-frame-hdr",
     "discarding zero address range FDE in e.o(.eh_frame).", 0},
    {"overlap", "OVERLAP", "-c", "-static --eh-frame-hdr",
     ".eh_frame_hdr refers to overlapping FDEs", 1},
    {"overflow", "OVERFLOW", "-c", "-static --eh-frame-hdr -Ttext=0x300000000",
     ".eh_frame_hdr entry overflow", 1},
};

std::string hdr_message_text(const std::string &which) {
  auto fde = [](const char *loc, const char *range, const char *field) {
    return std::string("  .long 1f - 0f\n0:\n  .long 0b - cie\n  ") + field + " " + loc +
           " - .\n  " + field + " " + range + "\n  .byte 0\n  .balign 4, 0\n1:\n";
  };
  if (which == "ZERO")
    return kStart + with_cie("0x1b", fde("_start", "0", ".long") + fde("f", "2", ".long"));
  if (which == "OVERLAP")
    return kStart + with_cie("0x1b", fde("_start", "8", ".long") + fde("_start + 4", "8", ".long"));
  return kStart + with_cie("0x1c", fde("_start", "12", ".quad"));
}

class EhFrameHdrMessages : public ::testing::TestWithParam<hdr_message_case> {};

TEST_P(EhFrameHdrMessages, SaysWhatIsWrong) {
  const hdr_message_case &c = GetParam();
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(hdr_message_text(c.text), "e.s", c.flags, dir.file("e.o"), dir));
  xt::RunResult r = xt::run("cd " + xt::quote(dir.path()) + " && " + xt::quote(lt::xol_link()) +
                            " " + c.args + " -o e e.o 2>&1");
  EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  if (c.link_status >= 0)
    EXPECT_EQ(r.status != 0, c.link_status != 0) << r.out;
  EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
  if (c.link_status == 0) {
    // The zero-range FDE is gone; the other one stays, with its row.
    std::map<uint64_t, uint64_t> fdes;
    int cies = 0;
    bool clean = false;
    fdes = dwarfdump_fdes(dir.file("e"), &cies, &clean);
    EXPECT_EQ(fdes.size(), 1u);
    check_hdr(dir.file("e"));
  }
}

INSTANTIATE_TEST_SUITE_P(Elf, EhFrameHdrMessages, ::testing::ValuesIn(kHdrMessages),
                         [](const auto &i) { return std::string(i.param.title); });

// A BPF program of one function with one CIE and one FDE: the CIE's 'R'
// encoding ENCODING, the FDE's location LOCATION and its range RANGE.
std::string bpf_one_fde(const char *encoding, const char *location, const char *range) {
  return std::string(R"(  .text
  .globl entry
entry:
  r0 = 0
  exit
  .section .eh_frame,"a",@progbits
cie:
  .long 20
  .long 0
  .byte 1
  .asciz "zR"
  .byte 1, 0x78, 0x10, 1, )") +
         encoding + R"(, 0x0c, 7, 8, 0x90, 1, 0, 0
  .long 16
  .long 28
  .long )" + location + "\n  .long " + range + "\n  .byte 0, 0, 0, 0\n";
}

// A data-relative FDE location in a BPF link: the machine has no data base
// to add, which the editor says.
TEST(GcEhFrame, DataRelativeLocationWithoutADataBaseIsNamed) {
  xt::TempDir dir;
  std::string text = bpf_one_fde("0x3b", "entry + 16", "1");
  ASSERT_TRUE(xt::compile(text, "b.s", "-c -target bpf", dir.file("b.o"), dir));
  xt::RunResult r = xt::run("cd " + xt::quote(dir.path()) + " && " + xt::quote(lt::xol_link()) +
                            " --eh-frame-hdr -e entry -o b b.o 2>&1");
  EXPECT_NE(r.out.find("DW_EH_PE_datarel unspecified for this architecture"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
}

// A big-endian link reads the CIE's and FDE's fields in the target's byte
// order: the output's table names the function, and the link ends.
TEST(GcEhFrame, BigEndianFramesReadInTheTargetsOrder) {
  xt::TempDir dir;
  std::string text = bpf_one_fde("0x03", "entry", "16");
  ASSERT_TRUE(xt::compile(text, "a.s", "-c -target bpfeb", dir.file("a.o"), dir));
  // The assembler gives .long relocation type 3, a 16-bit jump offset in
  // this machine's table; the FDE's address takes the 32-bit data type.
  xt::RunResult y = xt::run("obj2yaml " + xt::quote(dir.file("a.o")));
  ASSERT_EQ(y.status, 0);
  size_t at = y.out.find("R_BPF_64_ABS32");
  ASSERT_NE(at, std::string::npos) << y.out;
  ASSERT_TRUE(xt::yaml2obj(y.out.replace(at, 14, "0xB"), dir.file("b.o")));
  xt::RunResult r = xt::run("cd " + xt::quote(dir.path()) + " && timeout 30 " +
                            xt::quote(lt::xol_link()) + " --eh-frame-hdr -e entry -o b b.o 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  int cies = 0;
  bool clean = false;
  std::map<uint64_t, uint64_t> fdes = dwarfdump_fdes(dir.file("b"), &cies, &clean);
  EXPECT_TRUE(clean);
  EXPECT_EQ(cies, 1);
  ASSERT_EQ(fdes.size(), 1u);
  EXPECT_EQ(fdes.begin()->second, lt::symbol_values(dir.file("b")).at("entry"));
}

// The FDEs left in a collected output describe code that is left: each
// one's range starts at a function symbol of the output.
TEST(GcEhFrame, EveryFdeLeftDescribesKeptCode) {
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(kCxxProgram, "p.cpp", "-c -O1 -fPIC -ffunction-sections -fdata-sections",
                          dir.file("p.o"), dir));
  ASSERT_EQ(lt::link_with(true, "--gc-sections --eh-frame-hdr " +
                                    lt::program_args(kind::pie, dir.file("p.o"), cxx_libs(kind::pie)),
                          dir.file("p")),
            0);
  std::set<uint64_t> functions;
  for (const std::string &line : xt::split_lines(xt::run("llvm-nm " + xt::quote(dir.file("p"))).out)) {
    unsigned long long a;
    char type, name[256];
    if (sscanf(line.c_str(), "%llx %c %255s", &a, &type, name) == 3 && (type == 't' || type == 'T' || type == 'W'))
      functions.insert(a);
  }
  int cies = 0;
  bool clean = false;
  std::map<uint64_t, uint64_t> fdes = dwarfdump_fdes(dir.file("p"), &cies, &clean);
  ASSERT_FALSE(fdes.empty());
  std::string plt = xt::run("llvm-readelf -S " + xt::quote(dir.file("p")) + " | grep ' .plt '").out;
  unsigned long long plt_addr = 0;
  if (!plt.empty())
    sscanf(plt.c_str() + plt.find(".plt") + 4, " %*s %llx", &plt_addr);
  for (const auto &[off, start] : fdes)
    EXPECT_TRUE(functions.count(start) || start == plt_addr) << std::hex << start;
}

// Cold functions go to .text.unlikely, before the others, so the FDEs of
// inputs that alternate cold and plain functions come in many runs of
// rising addresses (an odd number of them, so that one run is left alone
// in a merge pass): the table is still one sorted row per FDE, and the
// program calls through every function.
TEST(GcEhFrame, TableSortedWhenFdesComeOutOfCodeOrder) {
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  std::string objects;
  for (int o = 0; o < 3; o++) {
    std::string text = "int printf(const char *, ...);\n";
    std::string calls;
    for (int f = 0; f < 7; f++) {
      std::string n = std::to_string(o * 10 + f);
      text += std::string(f % 2 ? "" : "__attribute__((cold)) ") +
              "__attribute__((noinline)) int f" + n + "(int x) { return x * " + n + " + 1; }\n";
      calls += " + f" + n + "(x)";
    }
    text += "int sum" + std::to_string(o) + "(int x) { return 0" + calls + "; }\n";
    if (o == 2)
      text += "int sum0(int), sum1(int);\n"
              "int main(int argc, char **argv) { (void)argv;"
              " printf(\"%d\\n\", sum0(argc) + sum1(argc) + sum2(argc)); return 0; }\n";
    std::string obj = dir.file("p" + std::to_string(o) + ".o");
    ASSERT_TRUE(xt::compile(text, "p" + std::to_string(o) + ".c",
                            "-c -O1 -fPIC -ffunction-sections", obj, dir));
    objects += obj + " ";
  }
  ASSERT_EQ(lt::link_with(true, "--eh-frame-hdr " + lt::program_args(kind::pie, objects),
                          dir.file("p")),
            0);
  lt::outcome ran = lt::run_program(dir.file("p"));
  // sum of (x * n + 1) over the 21 functions at x = 1.
  int expected = 0;
  for (int o = 0; o < 3; o++)
    for (int f = 0; f < 7; f++)
      expected += o * 10 + f + 1;
  EXPECT_NE(ran.output.find(std::to_string(expected) + "\n"), std::string::npos) << ran.output;
  // The .eh_frame order falls back in address at least once per object.
  int cies = 0, descents = 0;
  bool clean = false;
  uint64_t last = 0;
  for (const auto &[off, start] : dwarfdump_fdes(dir.file("p"), &cies, &clean)) {
    descents += start < last;
    last = start;
  }
  EXPECT_GE(descents, 3);
  check_hdr(dir.file("p"));
}

// Call-frame instructions of every operand shape the parse steps over:
// advance_loc of one, two and four bytes, one and two ULEB128s (of one
// byte and of more), blocks, remembered states, a nop before the last op
// and trailing nops; an
// operand skipped a byte short or long lands on 0x3f, no instruction.
// The table is whole and the programs are the ones ld.lld copies.
const char *const kCfaShapes = R"(  .text
  .globl _start
_start:
  .cfi_startproc
  call f
  movl $60, %eax
  xorl %edi, %edi
  syscall
  .cfi_endproc
  .section .text.f,"ax",@progbits
  .globl f
f:
  .cfi_startproc
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  .skip 100, 0x90
  .cfi_remember_state
  .cfi_def_cfa %rsp, 8
  .skip 300, 0x90
  .cfi_restore_state
  .cfi_restore %rbp
  .skip 70000, 0x90
  .cfi_undefined %rbx
  .cfi_same_value %r12
  .cfi_register %r13, %r14
  .cfi_def_cfa_offset 1000
  .cfi_offset %r15, -1024
  .cfi_escape 0x2e, 0x10
  .cfi_escape 0x10, 0x06, 0x02, 0x77, 0x00
  .cfi_escape 0x11, 0x10, 0x7e
  .cfi_escape 0x05, 0x03, 0x82, 0x01
  .cfi_escape 0x02, 0x05, 0x0e, 0x3f
  .cfi_escape 0x03, 0x01, 0x00, 0x0e, 0x3f
  .cfi_escape 0x0c, 0x07, 0x3f
  .cfi_escape 0x00
  popq %rbp
  .cfi_def_cfa %rsp, 8
  ret
  .cfi_endproc
)";

TEST(GcEhFrame, EveryOperandShapeIsSteppedOver) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(kCfaShapes, "cfa.s", "-c", dir.file("cfa.o"), dir));
  std::string args = "--eh-frame-hdr -static -e _start " + xt::quote(dir.file("cfa.o"));
  for (const char *gc : {"", "--gc-sections "}) {
    SCOPED_TRACE(*gc ? "collected" : "plain");
    xt::RunResult ours = xt::run(xt::quote(lt::xol_link()) + " " + gc + "-o " +
                                 xt::quote(dir.file("cfa.xol")) + " " + args + " 2>&1");
    ASSERT_EQ(ours.status, 0) << ours.out;
    EXPECT_EQ(ours.out, "");
    ASSERT_EQ(lt::link_with(false, gc + args, dir.file("cfa.lld")), 0);
    std::vector<std::vector<std::string>> got = fde_programs(eh_entries(dir.file("cfa.xol")));
    EXPECT_EQ(got, fde_programs(eh_entries(dir.file("cfa.lld"))));
    ASSERT_EQ(got.size(), 2u);
    std::string ops;
    for (const std::string &op : got[1])
      ops += op + "\n";
    for (const char *kind : {"DW_CFA_advance_loc1", "DW_CFA_advance_loc2", "DW_CFA_advance_loc4",
                             "DW_CFA_expression", "DW_CFA_GNU_args_size", "DW_CFA_register"})
      EXPECT_NE(ops.find(kind), std::string::npos) << kind << "\n" << ops;
    check_hdr(dir.file("cfa.xol"));
    EXPECT_EQ(lt::run_program(dir.file("cfa.xol")).output, "exit=0\n");
  }
}

// A CIE whose augmentation data is already 127 bytes (its size a single
// byte, 0x7f) cannot gain 'R' in a PIE: the size would need a second
// byte.  It stays as it came, its FDEs keep their absolute locations (with
// dynamic relocations, and no table; the warning comes ten times, then
// once the note that the rest are dropped), and the program runs.
TEST(GcEhFrame, FullAugmentationDataStaysAsItCame) {
  xt::TempDir dir;
  std::string zeros;
  for (int i = 0; i < 127; i++)
    zeros += i ? ", 0" : "0";
  std::string more;
  for (int i = 0; i < 11; i++) {
    std::string n = std::to_string(i);
    more += "  .text\n  .globl f" + n + "\nf" + n + ": nop\n  ret\n" +
            "  .section .eh_frame,\"a\",@unwind\n  .long 1f - 0f\n0:\n  .long 0b - cie\n" +
            "  .quad f" + n + "\n  .quad 2\n  .byte 0\n  .balign 4, 0\n1:\n";
  }
  std::string text = R"(  .text
  .globl _start, f
_start:
  call f
  movl $60, %eax
  xorl %edi, %edi
  syscall
f: nop
  ret
  .section .eh_frame,"a",@unwind
cie:
  .long cie_end - cie - 4
  .long 0
  .byte 1
  .asciz "zSB"
  .byte 1, 0x78, 0x10, 0x7f
  .byte )" + zeros + R"(
  .byte 0x0c, 7, 8, 0x90, 1
  .balign 4, 0
cie_end:
fde:
  .long fde_end - fde - 4
  .long fde + 4 - cie
  .quad f
  .quad 2
  .byte 0
  .balign 4, 0
fde_end:
)" + more;
  ASSERT_TRUE(xt::compile(text, "a.s", "-c", dir.file("a.o"), dir));
  xt::RunResult r = xt::run("cd " + xt::quote(dir.path()) + " && " + xt::quote(lt::xol_link()) +
                            " -pie --eh-frame-hdr -e _start -o a a.o 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  int prevents = 0, further = 0;
  for (const std::string &line : xt::split_lines(r.out)) {
    prevents += line.find("FDE encoding in a.o(.eh_frame) prevents .eh_frame_hdr table being "
                          "created") != std::string::npos;
    further += line.find("further warnings about FDE encoding preventing .eh_frame_hdr "
                         "generation dropped") != std::string::npos;
  }
  EXPECT_EQ(prevents, 10) << r.out;
  EXPECT_EQ(further, 1) << r.out;
  auto eh_frame = [&](const std::string &file) {
    std::string bin = file + ".eh";
    xt::run("llvm-objcopy -O binary --only-section=.eh_frame " + xt::quote(file) + " " +
            xt::quote(bin));
    return xt::read_bytes(bin);
  };
  std::vector<uint8_t> in = eh_frame(dir.file("a.o")), out = eh_frame(dir.file("a"));
  ASSERT_GE(in.size(), 24u);
  ASSERT_GE(out.size(), 24u);
  // Length, id, version, "zSB", the three numbers and the size byte.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 24),
            std::vector<uint8_t>(in.begin(), in.begin() + 24));
  EXPECT_NE(xt::run("llvm-readelf -r " + xt::quote(dir.file("a"))).out.find("R_X86_64_RELATIVE"),
            std::string::npos);
  EXPECT_EQ(lt::run_program(dir.file("a")).output, "exit=0\n");
}

}  // namespace
