// -O1: the bucket counts of .hash and .gnu.hash chosen by cost instead of
// from the size table; both tables still answer every dynamic symbol
// (llvm-readelf --hash-symbols, eu-elflint, the loader's dlsym), and a
// library that exports nothing keeps non-empty tables.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "link_test_util.h"

namespace {

using lt::kind;

std::string many_functions(int n) {
  std::ostringstream s;
  for (int i = 0; i < n; i++)
    s << "int sym_" << i << "(void) { return " << i << "; }\n";
  return s.str();
}

// "Num Buckets" of llvm-readelf --hash-table / --gnu-hash-table.
long buckets(const std::string &file, bool gnu) {
  xt::RunResult r = xt::run(std::string("llvm-readelf ") + (gnu ? "--gnu-hash-table " : "--hash-table ") +
                            xt::quote(file));
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex(R"(Num Buckets: (\d+))")))
    return std::stol(m[1]);
  return -1;
}

// Occurrences of "sym_" names that llvm-readelf --hash-symbols reaches.
int reachable(const std::string &file) {
  xt::RunResult r = xt::run("llvm-readelf --hash-symbols " + xt::quote(file) + " 2>&1");
  int n = 0;
  for (const std::string &line : xt::split_lines(r.out))
    n += line.find(" sym_") != std::string::npos;
  return n;
}

const char *const kHost = R"(
#include <dlfcn.h>
#include <stdio.h>
int main(int argc, char **argv) {
  void *h = dlopen(argv[1], RTLD_NOW);
  if (!h) { printf("dlopen: %s\n", dlerror()); return 1; }
  long sum = 0; int found = 0;
  for (int i = 0; i < 300; i++) {
    char name[32];
    snprintf(name, sizeof name, "sym_%d", i);
    int (*f)(void) = (int (*)(void))dlsym(h, name);
    if (f) { found++; sum += f(); }
  }
  printf("%d %ld\n", found, sum);
  return 0;
}
)";

TEST(HashSize, OptimizedBucketsAnswerEverySymbol) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(xt::tool_present("llvm-readelf"));
  ASSERT_TRUE(xt::tool_present("eu-elflint"));
  ASSERT_TRUE(lt::find_runtime().ok) << "C runtime files are missing (libc6-dev, libgcc)";
  xt::TempDir dir;
  std::string obj = dir.file("many.o");
  ASSERT_TRUE(xt::compile(many_functions(300), "many.c", "-c -O1 -fPIC", obj, dir));
  ASSERT_TRUE(xt::compile(kHost, "host.c", "-c -O1 -fno-pic", dir.file("host.o"), dir));
  std::string host = dir.file("host");
  ASSERT_EQ(lt::link_with(false, lt::program_args(kind::dynamic_pde, xt::quote(dir.file("host.o"))),
                          host),
            0);
  std::string plain = dir.file("plain.so"), opt = dir.file("opt.so");
  ASSERT_EQ(lt::link_with(true, "--hash-style=both " + lt::program_args(kind::shared, xt::quote(obj)),
                          plain),
            0);
  ASSERT_EQ(lt::link_with(true, "-O1 --hash-style=both " + lt::program_args(kind::shared, xt::quote(obj)),
                          opt),
            0);
  // The size table gives 263 buckets for about 300 symbols; the cost search
  // gives another count.
  EXPECT_EQ(buckets(plain, false), 263);
  long sysv = buckets(opt, false), gnu = buckets(opt, true);
  EXPECT_GT(sysv, 0);
  EXPECT_GT(gnu, 1);
  EXPECT_NE(sysv, 263);
  EXPECT_NE(gnu % 32, 0);
  for (const std::string &lib : {plain, opt}) {
    SCOPED_TRACE(lib);
    EXPECT_EQ(reachable(lib), 600);   // each symbol through both tables
    // eu-elflint's "No errors" is its one line for both.
    EXPECT_EQ(lt::elflint_count(lib), lt::elflint_count(plain));
    lt::outcome o = lt::run_program(host, "", xt::quote(lib));
    EXPECT_EQ(o.output, "300 44850\nexit=0\n");
  }
}

// A library that exports nothing still gets a bucket in each table.
TEST(HashSize, NothingExportedKeepsABucket) {
  ASSERT_TRUE(xt::tool_present("llvm-readelf"));
  xt::TempDir dir;
  std::string obj = dir.file("h.o");
  ASSERT_TRUE(xt::compile("__attribute__((visibility(\"hidden\"))) int f(void) { return 1; }\n",
                          "h.c", "-c -O1 -fPIC", obj, dir));
  std::string lib = dir.file("h.so");
  xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " -O1 --hash-style=both -shared -o " +
                            xt::quote(lib) + " " + xt::quote(obj) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_GE(buckets(lib, false), 1);
  EXPECT_GE(buckets(lib, true), 1);
}

}  // namespace
