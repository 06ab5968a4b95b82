// Synthetic "@plt" symbols of x86-64, x32 and i386 executables and shared
// objects linked by ld.lld, against llvm-objdump's PLT labels; and the
// cases that give no symbols.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "common/elf_util.h"

namespace {

// llvm-objdump's "<name@plt>" labels: address by name.
std::map<std::string, uint64_t> objdump_plt_labels(const std::string &path) {
  std::map<std::string, uint64_t> out;
  xt::RunResult r = xt::run("llvm-objdump -d " + xt::quote(path) + " 2>/dev/null");
  for (const std::string &line : xt::split_lines(r.out)) {
    size_t lt = line.find(" <");
    if (lt == std::string::npos || line.size() < 3 || line.compare(line.size() - 6, 6, "@plt>:"))
      continue;
    std::string name = line.substr(lt + 2, line.size() - 2 - (lt + 2));
    out[name] = std::strtoull(line.substr(0, lt).c_str(), nullptr, 16);
  }
  return out;
}

// Relocations are read once and keep pointing into the symbol array of the
// first read, so one array of dynamic symbols serves every call.
struct Synthetic {
  asymbol *block = nullptr;
  long count = -2;
  Synthetic(xol *d, xt::Symbols &dyn) {
    count = d->target->synthetic_symbols(d, 0, nullptr, dyn.count < 0 ? 0 : dyn.count,
                                         dyn.data(), &block);
  }
  ~Synthetic() { free(block); }
};

struct LinkCase {
  const char *name;
  const char *cflags;
  const char *ldflags;
  bool shared;
  const char *target;
};

class PltSymbols : public ::testing::TestWithParam<LinkCase> {};

TEST_P(PltSymbols, MatchLlvmObjdumpLabels) {
  const LinkCase &c = GetParam();
  xt::TempDir dir;
  std::string base = std::string("-fuse-ld=lld -nostdlib --target=x86_64-linux-gnu ") + c.cflags;
  ASSERT_TRUE(xt::compile("int one(int x) { return x + 1; }\nint two(int x) { return x * 2; }\n"
                          "int three(void) { return 3; }\n",
                          "dep.c", base + " -shared -fPIC", dir.file("libdep.so"), dir));
  std::string out = dir.file(c.shared ? "libmain.so" : "main");
  ASSERT_TRUE(xt::compile("int one(int); int two(int); int three(void);\n"
                          "int start(void) { return one(1) + two(2) + three(); }\n",
                          "main.c",
                          base + (c.shared ? " -shared -fPIC" : " -fno-pic -no-pie -Wl,-e,start") +
                              " " + c.ldflags + " " + dir.file("libdep.so"),
                          out, dir));
  xt::File f(out);
  ASSERT_TRUE(f);
  EXPECT_STREQ(f->target->target_name, c.target);
  xt::Symbols dyn(f.get(), true);
  Synthetic syn(f.get(), dyn);
  std::map<std::string, uint64_t> want = objdump_plt_labels(out);
  ASSERT_EQ(syn.count, 3) << c.name;
  if (want.empty()) {
    // llvm-objdump labels no i386 IBT PLT: the calls go through .plt.sec,
    // one 16-byte entry per symbol.
    asection *sec = xol_get_section_by_name(f.get(), ".plt.sec");
    ASSERT_NE(sec, nullptr);
    for (long i = 0; i < syn.count; i++) {
      want[syn.block[i].name] = sec->vma + 16 * (uint64_t)i;
      EXPECT_EQ(syn.block[i].section, sec);
    }
    for (const char *n : {"one@plt", "two@plt", "three@plt"})
      EXPECT_EQ(want.count(n), 1u) << n;
  }
  ASSERT_EQ(want.size(), 3u) << c.name;
  for (long i = 0; i < syn.count; i++) {
    const asymbol &s = syn.block[i];
    ASSERT_TRUE(want.count(s.name)) << s.name;
    EXPECT_EQ(s.value + s.section->vma, want[s.name]) << s.name;
    EXPECT_TRUE(s.flags & SYF_SYNTHETIC);
    EXPECT_TRUE(s.flags & SYF_GLOBAL);
    EXPECT_EQ(s.owner, f.get());
  }
  // The cached dynamic relocations keep their kinds.
  xt::DynRelocs dr(f.get(), dyn.data());
  for (long i = 0; i < dr.count; i++)
    EXPECT_NE(dr[i]->howto, nullptr);
  Synthetic again(f.get(), dyn);
  EXPECT_EQ(again.count, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PltSymbols,
    ::testing::Values(LinkCase{"x86_64_exe", "-m64", "", false, "elf64-x86-64"},
                      LinkCase{"x86_64_so", "-m64", "", true, "elf64-x86-64"},
                      LinkCase{"x86_64_ibt", "-m64", "-Wl,-z,force-ibt", true, "elf64-x86-64"},
                      LinkCase{"x86_64_now", "-m64", "-Wl,-z,now", false, "elf64-x86-64"},
                      LinkCase{"x32_so", "-mx32", "", true, "elf32-x86-64"},
                      LinkCase{"i386_exe", "-m32", "", false, "elf32-i386"},
                      LinkCase{"i386_so", "-m32", "", true, "elf32-i386"},
                      LinkCase{"i386_ibt", "-m32", "-Wl,-z,force-ibt", true, "elf32-i386"}),
    [](const ::testing::TestParamInfo<LinkCase> &p) { return std::string(p.param.name); });

TEST(PltSymbols, ObjectsHaveNoneAndFilesWithoutPltRelocsFail) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("int f(void) { return 1; }\n", "a.c",
                          "-c -fPIC --target=x86_64-linux-gnu", dir.file("a.o"), dir));
  xt::File obj(dir.file("a.o"));
  ASSERT_TRUE(obj);
  asymbol *block = reinterpret_cast<asymbol *>(1);
  EXPECT_EQ(obj->target->synthetic_symbols(obj.get(), 0, nullptr, 0, nullptr, &block), 0);
  EXPECT_EQ(block, nullptr);

  // A shared object without a PLT has dynamic symbols but no PLT entries.
  ASSERT_TRUE(xt::compile("int f(void) { return 1; }\n", "b.c",
                          "-shared -fPIC -fuse-ld=lld -nostdlib --target=x86_64-linux-gnu",
                          dir.file("b.so"), dir));
  xt::File so(dir.file("b.so"));
  ASSERT_TRUE(so);
  xt::Symbols dyn(so.get(), true);
  Synthetic syn(so.get(), dyn);
  EXPECT_LE(syn.count, 0);
}

// A lazy IBT PLT whose calls would go through a second PLT that the file
// does not have: nothing to list, and every buffer is released.
TEST(PltSymbols, LazyIbtPltWithoutItsSecondPlt) {
  xt::TempDir dir;
  std::string base = "-fuse-ld=lld -nostdlib -m32 --target=x86_64-linux-gnu -shared -fPIC ";
  ASSERT_TRUE(xt::compile("int one(int x) { return x + 1; }\n", "dep.c", base,
                          dir.file("libdep.so"), dir));
  ASSERT_TRUE(xt::compile("int one(int); int start(void) { return one(1); }\n", "m.c",
                          base + "-Wl,-z,force-ibt " + dir.file("libdep.so"), dir.file("m.so"),
                          dir));
  std::string img = xt::read_file(dir.file("m.so"));
  size_t at = img.find(std::string(".plt.sec\0", 9));
  ASSERT_NE(at, std::string::npos);
  img.replace(at, 9, std::string(".plt.xyz\0", 9));
  xt::write_file(dir.file("m2.so"), img);
  xt::File f(dir.file("m2.so"));
  ASSERT_TRUE(f);
  xt::Symbols dyn(f.get(), true);
  Synthetic syn(f.get(), dyn);
  EXPECT_EQ(syn.count, -1);
  EXPECT_EQ(syn.block, nullptr);
}

}  // namespace
