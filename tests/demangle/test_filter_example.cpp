// The xol-demangle example as a filter: mangled words inside lines are
// replaced, the rest of each line is kept, and its output matches
// llvm-cxxfilt's on names where the two print alike.
#include <gtest/gtest.h>

#include <string>

#include "common/testutil.h"

namespace {

std::string tool() { return std::string(XOL_BINARY_DIR) + "/examples/xol-demangle"; }

::testing::AssertionResult tool_built() {
  // Relies on the exit status of the shell's test command, and returns an AssertionResult so that
  // a failure shows the path.
  if (xt::run("test -x " + xt::quote(tool())).status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << tool() << " was not built";
}

TEST(FilterExample, ReplacesMangledWords) {
  ASSERT_TRUE(tool_built());
  xt::TempDir dir;
  std::string in = dir.file("in.txt");
  // Covers a version suffix, a name right after dots, leading spaces, words that only resemble
  // mangled names, and a last line without a newline, which must not gain one.
  xt::write_file(in,
                 "call _Z1fv@@V1 and ..._ZN3foo3barEv;\n"
                 "  0000 T _ZN1AC2Ev\n"
                 "rust _ZN4core3fmt5write17h0123456789abcdefE end\n"
                 "plain words stay _ and _Zfoo stay\n"
                 "no newline at the end _Z1gi");
  xt::RunResult r = xt::run(xt::quote(tool()) + " < " + xt::quote(in));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "call f()@@V1 and ...foo::bar();\n"
            "  0000 T A::A()\n"
            "rust core::fmt::write end\n"
            "plain words stay _ and _Zfoo stay\n"
            "no newline at the end g(int)");
  // Names given as arguments are printed one per line. With -p the parameter list goes, so _Z1fi
  // gives "f" and not "f(int)".
  r = xt::run(xt::quote(tool()) + " -p _Z1fi _ZTV1A");
  EXPECT_EQ(r.out, "f\nvtable for A\n");
  r = xt::run(xt::quote(tool()) + " -s dlang _D3foo3barFiZv");
  EXPECT_EQ(r.out, "foo.bar(int)\n");
  // Only the exit status counts for an unknown style; the error text is discarded.
  r = xt::run(xt::quote(tool()) + " -s nosuch x 2>/dev/null");
  EXPECT_NE(r.status, 0);
}

TEST(FilterExample, MatchesLlvmCxxfiltOnPlainNames) {
  ASSERT_TRUE(tool_built());
  ASSERT_TRUE(xt::tool_present("llvm-cxxfilt"));
  xt::TempDir dir;
  std::string in = dir.file("in.txt");
  xt::write_file(in,
                 "_ZN4llvm5Value4dumpEv _ZNK4llvm9StringRef4findEcm\n"
                 "x = _ZTVN4llvm11raw_ostreamE; y = _ZN4llvm2cl3optIbLb0ENS0_6parserIbEEED0Ev\n"
                 "_ZNSt6vectorIiSaIiEE9push_backERKi tail\n");
  xt::RunResult ours = xt::run(xt::quote(tool()) + " < " + xt::quote(in));
  xt::RunResult theirs = xt::run("llvm-cxxfilt < " + xt::quote(in));
  // Compared byte for byte without the tolerance of dmcmp::agrees, so names added here must print
  // identically in both tools.
  EXPECT_EQ(ours.out, theirs.out);
}

}  // namespace
