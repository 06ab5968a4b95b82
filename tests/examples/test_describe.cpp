// The example program xol-describe against llvm-ar and llvm-nm: the members
// of an archive under -a, the map and the members under --armap, and the
// versions of dynamic symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

// Each test runs the built example on files it compiles into a temporary directory and compares
// the text with what an LLVM tool prints for the same input. The archive tests share a fixture
// that builds lib.a afresh for each of them, and block() cuts one headed section out of either
// tool's output. The version test links its own shared library and reduces both listings to sorted
// names first.
std::string describe() { return std::string(XOL_BINARY_DIR) + "/examples/xol-describe"; }

// The lines of TEXT after the line HEADING, up to an empty line.
std::vector<std::string> block(const std::string &text, const std::string &heading) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string &l : xt::split_lines(text)) {
    // The heading is matched last in the loop, so it is not returned itself, and empty lines ahead
    // of it do not end the scan. A heading that never appears gives an empty vector, just as an
    // empty block does.
    if (in && l.empty())
      break;
    if (in)
      out.push_back(l);
    in = in || l == heading;
  }
  return out;
}

class DescribeArchive : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests can rely on lib.a being
  // there.
  void SetUp() override {
    ASSERT_TRUE(xt::tool_present("llvm-ar"));
    ASSERT_TRUE(xt::compile("int one(void) { return 1; }\nint shared_counter;\n", "one.c", "-c",
                            dir.file("one.o"), dir));
    ASSERT_TRUE(xt::compile("int two(void) { return 2; }\n", "two.c", "-c", dir.file("two.o"),
                            dir));
    ASSERT_EQ(xt::run("cd " + xt::quote(dir.path()) + " && llvm-ar rc lib.a one.o two.o").status,
              0);
  }
  xt::TempDir dir;
};

TEST_F(DescribeArchive, AllListsTheMembersAsLlvmArDoes) {
  xt::RunResult r = xt::run(xt::quote(describe()) + " -a " + xt::quote(dir.file("lib.a")));
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> lines = xt::split_lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "file format elf64-x86-64 (archive)");
  EXPECT_EQ(block(r.out, "Members"),
            xt::split_lines(xt::run("llvm-ar t " + xt::quote(dir.file("lib.a"))).out));
  // The map is --armap's alone.
  EXPECT_EQ(r.out.find("Archive map"), std::string::npos) << r.out;
}

TEST_F(DescribeArchive, ArmapListsTheMapAndTheMembers) {
  xt::RunResult r = xt::run(xt::quote(describe()) + " --armap " + xt::quote(dir.file("lib.a")));
  EXPECT_EQ(r.status, 0) << r.out;
  std::string theirs = xt::run("llvm-nm --print-armap " + xt::quote(dir.file("lib.a"))).out;
  std::vector<std::string> map = block(r.out, "Archive map");
  EXPECT_EQ(map, block(theirs, "Archive map"));
  // Two empty blocks would compare equal, so the size is checked as well: one and shared_counter
  // from one.o, two from two.o.
  EXPECT_EQ(map.size(), 3u) << r.out;
  EXPECT_EQ(block(r.out, "Members"), (std::vector<std::string>{"one.o", "two.o"}));
}

// Dynamic symbols with versions read as llvm-nm -D shows them: a definition
// of the default version takes "@@", a reference one '@'.
TEST(DescribeVersions, DynamicSymbolsAsLlvmNmShowsThem) {
  ASSERT_TRUE(xt::tool_present("llvm-nm"));
  xt::TempDir dir;
  xt::write_file(dir.file("v.map"), "V1 { global: exported; local: *; };\n");
  std::string lib = dir.file("libv.so");
  ASSERT_TRUE(xt::compile("#include <stdio.h>\nint exported(void) { return puts(\"x\"); }\n",
                          "v.c",
                          "-fPIC -shared -fuse-ld=lld -Wl,--version-script=" +
                              xt::quote(dir.file("v.map")),
                          lib, dir));
  auto names = [](const std::string &text, bool ours) {
    std::vector<std::string> out;
    for (const std::string &l : xt::split_lines(text)) {
      // The name is what follows the last space. In the example's own output, a line counts as a
      // symbol only if its first space is at index 16, after a 16-character column; "file format
      // ..." has it at 4 and is dropped.
      size_t sp = l.rfind(' ');
      if (sp == std::string::npos || (ours && l.find(" ") != 16))
        continue;
      out.push_back(l.substr(sp + 1));
    }
    // Vector equality depends on order, so sorting leaves only the names to differ; duplicates
    // still count.
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> ours =
      names(xt::run(xt::quote(describe()) + " --dyn-syms " + xt::quote(lib)).out, true);
  std::vector<std::string> theirs = names(xt::run("llvm-nm -D " + xt::quote(lib)).out, false);
  EXPECT_EQ(ours, theirs);
  EXPECT_NE(std::find(ours.begin(), ours.end(), "exported@@V1"), ours.end());
  bool reference = false;
  // Only the prefix is matched, as the version after it depends on the C library linked.
  // "puts@@GLIBC_" would not match.
  for (const std::string &n : ours)
    reference = reference || n.rfind("puts@GLIBC_", 0) == 0;
  EXPECT_TRUE(reference);
}

}  // namespace
