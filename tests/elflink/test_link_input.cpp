// One input's final link: relocations that name a symbol of a discarded
// COMDAT copy. A debugging section's reference moves to the kept copy;
// another section's reference is reported and fails the link.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/testutil.h"
#include "elflink/link_test_util.h"

namespace {

// The group kept is a.o's; b.o's copy, with the same symbols, is discarded.
const char *kKept =
    "  .section .text.f,\"axG\",@progbits,f,comdat\n"
    "  .globl f\n"
    "f:\n"
    "local_f:\n"
    "  ret\n"
    "  .section .debug_y,\"\",@progbits\n"
    "  .quad local_f\n"
    "  .text\n"
    "  .globl _start\n"
    "_start:\n"
    "  call f\n"
    "  ret\n";

std::string discarded_copy(const std::string &referring_section) {
  return std::string("  .section .text.f,\"axG\",@progbits,f,comdat\n"
                     "  .globl f\n"
                     "f:\n"
                     "local_f:\n"
                     "  ret\n"
                     "  .section ") +
         referring_section +
         "\n"
         "  .quad 0\n"
         "  .quad local_f\n";
}

struct discard_link {
  xt::TempDir dir;
  xt::RunResult r;
  std::string out;
  explicit discard_link(const std::string &referring_section) {
    out = dir.file("out");
    if (!xt::compile(kKept, "a.s", "-c", dir.file("a.o"), dir) ||
        !xt::compile(discarded_copy(referring_section), "b.s", "-c", dir.file("b.o"), dir))
      return;
    r = xt::run(xt::quote(lt::xol_link()) + " -o " + xt::quote(out) + " " +
                xt::quote(dir.file("a.o")) + " " + xt::quote(dir.file("b.o")) + " 2>&1");
  }
};

TEST(LinkInput, DebugReferenceToDiscardedCopyMovesToTheKeptOne) {
  discard_link l(".debug_x,\"\",@progbits");
  ASSERT_EQ(l.r.status, 0) << l.r.out;
  std::string bin = l.dir.file("debug_x.bin");
  ASSERT_EQ(xt::run("llvm-objcopy --dump-section=.debug_x=" + xt::quote(bin) + " " +
                    xt::quote(l.out) + " " + xt::quote(l.dir.file("scratch")))
                .status,
            0);
  std::vector<uint8_t> bytes = xt::read_bytes(bin);
  ASSERT_EQ(bytes.size(), 16u);
  uint64_t first, second;
  memcpy(&first, bytes.data(), 8);
  memcpy(&second, bytes.data() + 8, 8);
  std::map<std::string, uint64_t> syms = lt::symbol_values(l.out);
  ASSERT_TRUE(syms.count("f"));
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, syms["f"]);
}

TEST(LinkInput, DataReferenceToDiscardedCopyFailsTheLink) {
  discard_link l(".data");
  EXPECT_NE(l.r.status, 0) << l.r.out;
  EXPECT_NE(l.r.out.find("`.text.f' referenced in section `.data' of "), std::string::npos)
      << l.r.out;
  EXPECT_NE(l.r.out.find(": defined in discarded section `.text.f' of "), std::string::npos)
      << l.r.out;
  EXPECT_EQ(l.r.out.find("Sanitizer"), std::string::npos) << l.r.out;
}

}  // namespace
