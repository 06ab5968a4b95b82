// Where the link driver places input sections: a section named as an
// output goes to that output with the others the output takes, so that no
// two outputs of one name overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "link_test_util.h"

namespace {

// A note section named ".note" and one named ".note.x", each with one note.
const char *const kNotes = R"(  .text
  .globl _start
_start:
  movl $60, %eax
  xorl %edi, %edi
  syscall
  .section .note,"a",@note
  .balign 4
  .long 4, 4, 1
  .asciz "abc"
  .long 0x11111111
  .section .note.x,"a",@note
  .balign 4
  .long 4, 4, 2
  .asciz "xyz"
  .long 0x22222222
)";

// The owner and type of each note `llvm-readelf -n' finds in FILE, sorted.
std::vector<std::string> notes(const std::string &file) {
  std::vector<std::string> out;
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -n " + xt::quote(file)).out)) {
    // A note's line: its owner, its data size and its type.
    size_t at = line.find(" 0x");
    if (at != std::string::npos && line.find('\t', at) != std::string::npos &&
        line.find("Owner") == std::string::npos)
      out.push_back(line.substr(line.find_first_not_of(' ')));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DriverPlacement, SectionNamedAsAnOutputJoinsIt) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(kNotes, "n.s", "-c", dir.file("n.o"), dir));
  std::string args = "-static -e _start " + xt::quote(dir.file("n.o"));
  ASSERT_EQ(lt::link_with(true, args, dir.file("n.xol")), 0);
  ASSERT_EQ(lt::link_with(false, args, dir.file("n.lld")), 0);
  std::vector<std::string> got = notes(dir.file("n.xol"));
  EXPECT_EQ(got, notes(dir.file("n.lld")));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rfind("abc", 0), 0u) << got[0];
  EXPECT_EQ(got[1].rfind("xyz", 0), 0u) << got[1];
  EXPECT_EQ(lt::run_program(dir.file("n.xol")).output, "exit=0\n");
}

}  // namespace
