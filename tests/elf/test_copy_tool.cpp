// The xol-copy tool on inputs it cannot copy: one message naming the file,
// status 1 (the sanitizers' leak check would change it), no file left
// behind and the previous output as it was.
#include <set>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

TEST(CopyTool, FailedCopiesLeaveNothingAndKeepThePreviousOutput) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("int value = 3;\nint get(void) { return value; }\n", "v.c", "-c -O1",
                          dir.file("v.o"), dir));
  std::vector<uint8_t> good = xt::read_bytes(dir.file("v.o"));
  xt::write_bytes(dir.file("cut.o"), std::vector<uint8_t>(good.begin(), good.begin() + 40));
  xt::write_file(dir.file("text.o"), "not an object\n");
  struct failure {
    const char *input, *output, *message;
  } cases[] = {
      {"missing.o", "out.o", "xol-copy: $D/missing.o: cannot open"},
      {"text.o", "out.o", "xol-copy: $D/text.o: not an object file: file format not recognized"},
      {"cut.o", "out.o", "xol-copy: $D/cut.o: not an object file"},
      {"v.o", "no/such/dir/out.o", "xol-copy: $D/no/such/dir/out.o: cannot create"},
  };
  auto expand = [&](std::string s) {
    for (size_t at; (at = s.find("$D")) != std::string::npos;)
      s.replace(at, 2, dir.path());
    return s;
  };
  for (const failure &c : cases) {
    SCOPED_TRACE(c.input);
    xt::write_file(dir.file("out.o"), "previous\n");
    std::set<std::string> before = xt::dir_entries(dir.path());
    xt::RunResult r = xt::run(xt::quote(xt::tool_path("xol-copy")) + " " +
                              xt::quote(dir.file(c.input)) + " " + xt::quote(dir.file(c.output)) +
                              " 2>&1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.rfind(expand(c.message), 0), 0u) << r.out;
    EXPECT_EQ(xt::split_lines(r.out).size(), 1u) << r.out;
    EXPECT_EQ(xt::dir_entries(dir.path()), before);
    EXPECT_EQ(xt::read_file(dir.file("out.o")), "previous\n");
  }
  // A copy that succeeds replaces it.
  ASSERT_EQ(xt::run(xt::quote(xt::tool_path("xol-copy")) + " " + xt::quote(dir.file("v.o")) + " " +
                    xt::quote(dir.file("out.o")))
                .status,
            0);
  EXPECT_EQ(xt::run("llvm-nm " + xt::quote(dir.file("out.o"))).out,
            xt::run("llvm-nm " + xt::quote(dir.file("v.o"))).out);
}

// A large input copies as a small one does: the copy takes every argument
// (a removed section stays out), and a failure gives one message and
// leaves the previous output.
TEST(CopyTool, LargeInputsCopyAsSmallOnesDo) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("char big[5 << 20] = {1};\n"
                          "__attribute__((section(\".text.a\"))) int a(void) { return 1; }\n"
                          "int b(void) { return big[7]; }\n",
                          "big.c", "-c -O1", dir.file("big.o"), dir));
  ASSERT_GT(xt::read_bytes(dir.file("big.o")).size(), size_t(5) << 20);
  std::string tool = xt::quote(xt::tool_path("xol-copy"));
  xt::RunResult r = xt::run(tool + " -R .text.a " + xt::quote(dir.file("big.o")) + " " +
                            xt::quote(dir.file("out.o")) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string sections = xt::run("llvm-readelf -S -W " + xt::quote(dir.file("out.o"))).out;
  EXPECT_EQ(sections.find(".text.a"), std::string::npos) << sections;
  EXPECT_NE(sections.find(" .data "), std::string::npos) << sections;
  EXPECT_EQ(xt::run("llvm-objcopy -O binary -j .data " + xt::quote(dir.file("out.o")) +
                    " /dev/stdout | cksum")
                .out,
            xt::run("llvm-objcopy -O binary -j .data " + xt::quote(dir.file("big.o")) +
                    " /dev/stdout | cksum")
                .out);
  xt::write_file(dir.file("out.o"), "previous\n");
  r = xt::run(tool + " " + xt::quote(dir.file("big.o")) + " " +
              xt::quote(dir.file("no/such/dir/out.o")) + " 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(xt::split_lines(r.out).size(), 1u) << r.out;
  EXPECT_EQ(xt::read_file(dir.file("out.o")), "previous\n");
}

// Contents larger than the copy's buffer come through whole and in order,
// the last piece short: every word of the section differs from the others.
TEST(CopyTool, LargeContentsComeThroughWholeAndInOrder) {
  xt::TempDir dir;
  xt::write_file(dir.file("words.s"),
                 "i = 0\n.data\n.globl words\nwords:\n.rept 200000\n.long i ^ 0x5a5a5a5a\n"
                 "i = i + 1\n.endr\n.byte 7, 8, 9\n");
  ASSERT_EQ(xt::run("clang -c " + xt::quote(dir.file("words.s")) + " -o " +
                    xt::quote(dir.file("words.o")))
                .status,
            0);
  ASSERT_EQ(xt::run(xt::quote(xt::tool_path("xol-copy")) + " " + xt::quote(dir.file("words.o")) +
                    " " + xt::quote(dir.file("out.o")))
                .status,
            0);
  for (const char *f : {"words", "out"})
    ASSERT_EQ(xt::run("llvm-objcopy -O binary -j .data " + xt::quote(dir.file(std::string(f) + ".o")) +
                      " " + xt::quote(dir.file(std::string(f) + ".bin")))
                  .status,
              0);
  std::vector<uint8_t> in = xt::read_bytes(dir.file("words.bin"));
  ASSERT_EQ(in.size(), 800003u);
  EXPECT_TRUE(in == xt::read_bytes(dir.file("out.bin")));
}

// Removing a section drops its symbols from the output's table: the
// relocations of the sections kept still name their own symbols, and
// those against symbols of the removed section go with it.
TEST(CopyTool, RemovedSectionKeepsTheOtherRelocationsSymbols) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("__attribute__((section(\".text.a\"))) void a(void) {}\n"
                          "__attribute__((section(\".text.b\"))) void b(void) {}\n"
                          "__attribute__((section(\".text.c\"))) void c(void) { b(); a(); b(); }\n",
                          "abc.c", "-c -O0 -fno-asynchronous-unwind-tables", dir.file("abc.o"),
                          dir));
  xt::RunResult r = xt::run(xt::quote(xt::tool_path("xol-copy")) + " -R .text.a " +
                            xt::quote(dir.file("abc.o")) + " " + xt::quote(dir.file("out.o")) +
                            " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> targets;
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -r " +
                                                         xt::quote(dir.file("out.o"))).out)) {
    std::vector<std::string> w = xt::split_words(line);
    if (w.size() >= 5 && w[2].rfind("R_X86_64_", 0) == 0)
      targets.push_back(w[4]);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"b", "b"}));
  std::string syms = xt::run("llvm-nm " + xt::quote(dir.file("out.o"))).out;
  EXPECT_EQ(syms.find(" T a\n"), std::string::npos) << syms;
  EXPECT_NE(syms.find(" T b\n"), std::string::npos) << syms;
  EXPECT_NE(syms.find(" T c\n"), std::string::npos) << syms;
}

}  // namespace
