// x32 links (ELF32 x86-64 output).  This kernel does not run x32 programs,
// so the outputs are compared with ld.lld's through llvm-readelf and
// llvm-objdump: the dynamic relocations of a shared object, the RELRO
// part, the GOT loads and TLS accesses an executable relaxes.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "link_test_util.h"

namespace {

const char *const kLib = R"(
extern int ext; int v = 3; static int s; __thread int t = 4; static __thread int ts;
extern __thread int te;
int get_v(void) { return v; }
int *addr_s(void) { return &s; }
int sum(void) { return t + ts + te; }
int use_ext(void) { return ext; }
)";
const char *const kStart = R"(
int ext = 5; __thread int te = 6;
int sum(void); int get_v(void); int use_ext(void);
void _start(void) { volatile int r = sum() + get_v() + use_ext(); (void)r; for (;;) ; }
)";

// (type, symbol) of every dynamic relocation, with their counts.
std::map<std::string, int> dynamic_relocs(const std::string &file) {
  std::map<std::string, int> r;
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -rW " + xt::quote(file)).out)) {
    std::istringstream in(line);
    std::string off, info, type, value, name;
    if (!(in >> off >> info >> type) || type.rfind("R_X86_64_", 0) != 0)
      continue;
    in >> value >> name;
    r[type + " " + name]++;
  }
  return r;
}

// Section names, sizes and entry sizes, by name, of the sections in NAMES.
std::map<std::string, std::string> sections(const std::string &file,
                                            const std::set<std::string> &names) {
  std::map<std::string, std::string> r;
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -SW " + xt::quote(file)).out)) {
    size_t b = line.find(']');
    if (b == std::string::npos)
      continue;
    std::istringstream in(line.substr(b + 1));
    std::string name, type, addr, off, size, es;
    if (in >> name >> type >> addr >> off >> size >> es && names.count(name))
      r[name] = size + " " + es;
  }
  return r;
}

// The sections the PT_GNU_RELRO of FILE covers, and whether it ends on a page.
std::set<std::string> relro_part(const std::string &file, bool *page_end) {
  std::string text = xt::run("llvm-readelf -lW " + xt::quote(file)).out;
  std::vector<std::string> lines = xt::split_lines(text);
  int index = -1, n = 0;
  bool headers = false;
  *page_end = false;
  for (const std::string &line : lines) {
    if (line.find("Program Headers:") != std::string::npos) {
      headers = true;
      continue;
    }
    if (line.find("Section to Segment") != std::string::npos)
      headers = false;
    std::istringstream in(line);
    std::string type, off, va, pa, fs, ms;
    if (!headers || !(in >> type) || type == "Type" || type[0] == '[')
      continue;
    if (type == "GNU_RELRO") {
      in >> off >> va >> pa >> fs >> ms;
      index = n;
      *page_end = (std::stoull(va, nullptr, 16) + std::stoull(ms, nullptr, 16)) % 0x1000 == 0;
    }
    n++;
  }
  std::set<std::string> r;
  bool map = false;
  for (const std::string &line : lines) {
    if (line.find("Section to Segment") != std::string::npos) {
      map = true;
      continue;
    }
    std::istringstream in(line);
    std::string i;
    if (!map || !(in >> i) || i == "Segment" || i == "None")
      continue;
    if (index >= 0 && std::stoi(i) == index)
      for (std::string s; in >> s;)
        if (s != ".bss.relro_padding")
          r.insert(s);
  }
  return r;
}

struct X32 : ::testing::Test {
  xt::TempDir dir;
  void SetUp() override {
    ASSERT_TRUE(xt::tool_present("ld.lld"));
    ASSERT_TRUE(xt::compile(kLib, "lib.c", "-c -O1 -mx32 -fPIC", dir.file("lib.o"), dir));
    ASSERT_TRUE(xt::compile(kStart, "start.c", "-c -O1 -mx32 -fPIC", dir.file("start.o"), dir));
  }
  void link(const std::string &args, const std::string &out) {
    std::string a = "-m elf32_x86_64 -z relro " + args;
    ASSERT_EQ(lt::link_with(false, a, dir.file(out + ".lld")), 0) << a;
    ASSERT_EQ(lt::link_with(true, a, dir.file(out + ".xol")), 0) << a;
  }
};

TEST_F(X32, SharedObjectRelocatesLikeLld) {
  link("-shared " + xt::quote(dir.file("lib.o")), "lib");
  std::string ours = dir.file("lib.xol"), theirs = dir.file("lib.lld");
  EXPECT_EQ(dynamic_relocs(ours), dynamic_relocs(theirs));
  // The PLT's GOT: three reserved slots and one per entry, 8 bytes each;
  // its entry size says so (ld.lld leaves it 0).
  std::map<std::string, std::string> want =
      sections(theirs, {".got.plt", ".rela.plt", ".rela.dyn"});
  ASSERT_EQ(want.count(".got.plt"), 1u);
  want[".got.plt"] = want[".got.plt"].substr(0, want[".got.plt"].find(' ')) + " 08";
  EXPECT_EQ(sections(ours, {".got.plt", ".rela.plt", ".rela.dyn"}), want);
  bool ours_end = false, theirs_end = false;
  EXPECT_EQ(relro_part(ours, &ours_end), relro_part(theirs, &theirs_end));
  EXPECT_TRUE(ours_end);
  EXPECT_LE(lt::elflint_count(ours), lt::elflint_count(theirs))
      << xt::run("eu-elflint --gnu-ld " + xt::quote(ours)).out;
}

TEST_F(X32, ExecutableRelaxesLikeLld) {
  link("-static " + xt::quote(dir.file("start.o")) + " " + xt::quote(dir.file("lib.o")), "exe");
  std::string ours = dir.file("exe.xol"), theirs = dir.file("exe.lld");
  // Every GOT load and TLS access is resolved in the code: no GOT, no
  // dynamic relocation is left, in either output.
  EXPECT_EQ(dynamic_relocs(ours), dynamic_relocs(theirs));
  EXPECT_EQ(sections(ours, {".got", ".got.plt"}), sections(theirs, {".got", ".got.plt"}));
  bool ours_end = false, theirs_end = false;
  EXPECT_EQ(relro_part(ours, &ours_end), relro_part(theirs, &theirs_end));
  EXPECT_TRUE(ours_end);
  // General dynamic to local exec takes the x32 sequence: movl %fs:0, %eax
  // and a 64-bit lea.
  std::string dis = xt::run("llvm-objdump -d " + xt::quote(ours)).out;
  size_t at = dis.find("<sum>:");
  ASSERT_NE(at, std::string::npos) << dis;
  std::string sum = dis.substr(at, dis.find("\n\n", at) - at);
  EXPECT_NE(sum.find("64 8b 04 25 00 00 00 00"), std::string::npos) << sum;
  EXPECT_NE(sum.find("48 8d 80"), std::string::npos) << sum;
  EXPECT_EQ(sum.find("__tls_get_addr"), std::string::npos) << sum;
  EXPECT_LE(lt::elflint_count(ours), lt::elflint_count(theirs))
      << xt::run("eu-elflint --gnu-ld " + xt::quote(ours)).out;
}

}  // namespace
