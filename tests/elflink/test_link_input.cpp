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

// LEAD: what the referring section holds before its reference to the
// discarded copy's local symbol.
std::string discarded_copy(const std::string &referring_section,
                           const std::string &lead = "  .quad 0\n") {
  return std::string("  .section .text.f,\"axG\",@progbits,f,comdat\n"
                     "  .globl f\n"
                     "f:\n"
                     "local_f:\n"
                     "  ret\n"
                     "  .section ") +
         referring_section + "\n" + lead + "  .quad local_f\n";
}

// References to kept symbols, global and local, before the one that
// matters.
std::string many_good_references() {
  std::string s = "  .quad 0\n";
  for (int i = 0; i < 40; i++)
    s += i % 2 ? "  .quad f\n" : "  .quad kept_here\n";
  return s;
}

struct discard_link {
  xt::TempDir dir;
  xt::RunResult r;
  std::string out;
  explicit discard_link(const std::string &referring_section, const std::string &lead = "  .quad 0\n") {
    out = dir.file("out");
    std::string copy = discarded_copy(referring_section, lead) +
                       "  .text\nkept_here:\n  ret\n";
    if (!xt::compile(kKept, "a.s", "-c", dir.file("a.o"), dir) ||
        !xt::compile(copy, "b.s", "-c", dir.file("b.o"), dir))
      return;
    r = xt::run(xt::quote(lt::xol_link()) + " -o " + xt::quote(out) + " " +
                xt::quote(dir.file("a.o")) + " " + xt::quote(dir.file("b.o")) + " 2>&1");
  }
};

// The reference alone, and last after many to kept symbols.
class LinkInputDiscarded : public ::testing::TestWithParam<bool> {
 protected:
  std::string lead() const { return GetParam() ? many_good_references() : "  .quad 0\n"; }
};

TEST_P(LinkInputDiscarded, DebugReferenceToDiscardedCopyMovesToTheKeptOne) {
  discard_link l(".debug_x,\"\",@progbits", lead());
  ASSERT_EQ(l.r.status, 0) << l.r.out;
  std::string bin = l.dir.file("debug_x.bin");
  ASSERT_EQ(xt::run("llvm-objcopy --dump-section=.debug_x=" + xt::quote(bin) + " " +
                    xt::quote(l.out) + " " + xt::quote(l.dir.file("scratch")))
                .status,
            0);
  std::vector<uint8_t> bytes = xt::read_bytes(bin);
  size_t refs = GetParam() ? 41 : 1;
  ASSERT_EQ(bytes.size(), 8 * (refs + 1));
  std::map<std::string, uint64_t> syms = lt::symbol_values(l.out);
  ASSERT_TRUE(syms.count("f"));
  std::vector<uint64_t> words(refs + 1);
  memcpy(words.data(), bytes.data(), bytes.size());
  EXPECT_EQ(words[0], 0u);
  for (size_t i = 1; i < refs; i++)
    EXPECT_NE(words[i], 0u) << i;
  EXPECT_EQ(words[refs], syms["f"]);
}

TEST_P(LinkInputDiscarded, DataReferenceToDiscardedCopyFailsTheLink) {
  discard_link l(".data", lead());
  EXPECT_NE(l.r.status, 0) << l.r.out;
  EXPECT_NE(l.r.out.find("`.text.f' referenced in section `.data' of "), std::string::npos)
      << l.r.out;
  EXPECT_NE(l.r.out.find(": defined in discarded section `.text.f' of "), std::string::npos)
      << l.r.out;
  EXPECT_EQ(l.r.out.find("Sanitizer"), std::string::npos) << l.r.out;
}

INSTANTIATE_TEST_SUITE_P(LinkInput, LinkInputDiscarded, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "AfterManyGoodOnes" : "Alone");
                         });

}  // namespace
