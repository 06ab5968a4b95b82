// One input's final link: relocations that name a symbol of a discarded
// COMDAT copy. A debugging section's reference moves to the kept copy;
// another section's reference is reported and fails the link.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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

// N references to kept symbols, global and local, before the one that
// matters.
std::string good_references(int n) {
  std::string s = "  .quad 0\n";
  for (int i = 0; i < n; i++)
    s += i % 2 ? "  .quad f\n" : "  .quad kept_here\n";
  return s;
}

struct discard_link {
  xt::TempDir dir;
  xt::RunResult r;
  std::string out;
  explicit discard_link(const std::string &referring_section, const std::string &lead = "  .quad 0\n",
                        const std::string &trail = "") {
    out = dir.file("out");
    std::string copy = discarded_copy(referring_section, lead) + trail +
                       "  .text\nkept_here:\n  ret\n";
    if (!xt::compile(kKept, "a.s", "-c", dir.file("a.o"), dir) ||
        !xt::compile(copy, "b.s", "-c", dir.file("b.o"), dir))
      return;
    r = xt::run(xt::quote(lt::xol_link()) + " -o " + xt::quote(out) + " " +
                xt::quote(dir.file("a.o")) + " " + xt::quote(dir.file("b.o")) + " 2>&1");
  }
};

// The references to kept symbols before the one that matters, and
// whether one follows it.
struct discard_case {
  const char *title;
  int before;
  bool after;
};

class LinkInputDiscarded : public ::testing::TestWithParam<discard_case> {
 protected:
  std::string lead() const { return good_references(GetParam().before); }
  std::string trail() const { return GetParam().after ? "  .quad kept_here\n" : ""; }
};

TEST_P(LinkInputDiscarded, DebugReferenceToDiscardedCopyMovesToTheKeptOne) {
  discard_link l(".debug_x,\"\",@progbits", lead(), trail());
  ASSERT_EQ(l.r.status, 0) << l.r.out;
  std::string bin = l.dir.file("debug_x.bin");
  ASSERT_EQ(xt::run("llvm-objcopy --dump-section=.debug_x=" + xt::quote(bin) + " " +
                    xt::quote(l.out) + " " + xt::quote(l.dir.file("scratch")))
                .status,
            0);
  std::vector<uint8_t> bytes = xt::read_bytes(bin);
  size_t refs = size_t(GetParam().before) + 1, words_held = refs + 1 + GetParam().after;
  ASSERT_EQ(bytes.size(), 8 * words_held);
  std::map<std::string, uint64_t> syms = lt::symbol_values(l.out);
  ASSERT_TRUE(syms.count("f"));
  std::vector<uint64_t> words(words_held);
  memcpy(words.data(), bytes.data(), bytes.size());
  EXPECT_EQ(words[0], 0u);
  for (size_t i = 1; i < words_held; i++)
    if (i != refs)
      EXPECT_NE(words[i], 0u) << i;
  EXPECT_EQ(words[refs], syms["f"]);
}

TEST_P(LinkInputDiscarded, DataReferenceToDiscardedCopyFailsTheLink) {
  discard_link l(".data", lead(), trail());
  EXPECT_NE(l.r.status, 0) << l.r.out;
  EXPECT_NE(l.r.out.find("`.text.f' referenced in section `.data' of "), std::string::npos)
      << l.r.out;
  EXPECT_NE(l.r.out.find(": defined in discarded section `.text.f' of "), std::string::npos)
      << l.r.out;
  EXPECT_EQ(l.r.out.find("Sanitizer"), std::string::npos) << l.r.out;
}

// The reading takes relocations two at a time: the one that matters is
// alone, first or second of a pair, or last after many.
INSTANTIATE_TEST_SUITE_P(LinkInput, LinkInputDiscarded,
                         ::testing::Values(discard_case{"Alone", 0, false},
                                           discard_case{"FirstOfAPair", 0, true},
                                           discard_case{"SecondOfAPair", 1, true},
                                           discard_case{"AfterManyGoodOnes", 40, false}),
                         [](const ::testing::TestParamInfo<discard_case> &i) {
                           return std::string(i.param.title);
                         });

// The same on i386, whose REL relocations are read entry by entry: the
// reference to the discarded copy's local, between two to kept symbols,
// is found.
TEST(LinkInputDiscardedI386, DataReferenceToDiscardedCopyFailsTheLink) {
  xt::TempDir dir;
  const char *kept =
      "  .section .text.f,\"axG\",@progbits,f,comdat\n"
      "  .globl f\nf:\nlocal_f:\n  ret\n"
      "  .text\n  .globl _start\n_start:\n  call f\n  ret\n";
  const char *copy =
      "  .section .text.f,\"axG\",@progbits,f,comdat\n"
      "  .globl f\nf:\nlocal_f:\n  ret\n"
      "  .data\n  .long 0\n  .long kept_here\n  .long local_f\n  .long kept_here\n"
      "  .text\nkept_here:\n  ret\n";
  ASSERT_TRUE(xt::compile(kept, "a.s", "-c --target=i386-pc-linux-gnu", dir.file("a.o"), dir));
  ASSERT_TRUE(xt::compile(copy, "b.s", "-c --target=i386-pc-linux-gnu", dir.file("b.o"), dir));
  xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " -m elf_i386 -o " +
                            xt::quote(dir.file("out")) + " " + xt::quote(dir.file("a.o")) + " " +
                            xt::quote(dir.file("b.o")) + " 2>&1");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("`.text.f' referenced in section `.data' of "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": defined in discarded section `.text.f' of "), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
}

// The same for a copy in an archive member, which is chained as the link
// pulls it in (not when it is opened): its group is discarded, and the
// reference from its data to the copy's local is found.
TEST(LinkInputDiscardedMember, DataReferenceToTheCopyOfAMemberFailsTheLink) {
  xt::TempDir dir;
  std::string kept = std::string(kKept) + "  .text\n  call pulled\n";
  std::string copy = discarded_copy(".data,\"aw\",@progbits") +
                     "  .text\n  .globl pulled\npulled:\n  ret\n";
  ASSERT_TRUE(xt::compile(kept, "a.s", "-c", dir.file("a.o"), dir));
  ASSERT_TRUE(xt::compile(copy, "b.s", "-c", dir.file("b.o"), dir));
  ASSERT_EQ(xt::run("cd " + xt::quote(dir.path()) + " && llvm-ar rcs libb.a b.o").status, 0);
  xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " -o " + xt::quote(dir.file("out")) +
                            " " + xt::quote(dir.file("a.o")) + " " + xt::quote(dir.file("libb.a")) +
                            " 2>&1");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("`.text.f' referenced in section `.data' of "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("libb.a(b.o)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": defined in discarded section `.text.f' of "), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
}

// Three objects share a mergeable string section's strings in different
// orders, with strings of their own between; their local labels, which
// the output leaves out, name the strings out of offset order.  Every
// reference reads its own string in the program, as in ld.lld's.
TEST(LinkInputMerged, LocalLabelsOutOfOrderReadTheirStrings) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(lt::find_runtime().ok) << "C runtime files are missing (libc6-dev, libgcc)";
  xt::TempDir dir;
  const int kShared = 48;
  std::string expected, objs;
  for (int f = 0; f < 3; f++) {
    // File F lists the shared strings rotated by 17*F, skipping every
    // (F+3)th, with an own string after every fifth.
    std::string table, src;
    std::vector<std::string> strs;
    for (int k = 0; k < kShared; k++) {
      int i = (k + 17 * f) % kShared;
      if (i % (f + 3) == 0)
        continue;
      std::string str = "shared string " + std::to_string(i);
      if (k % 5 == 4)
        str = "own string " + std::to_string(f) + "." + std::to_string(k);
      table += "\"" + str + "\",";
      strs.push_back(str);
    }
    int n = static_cast<int>(strs.size());
    // The table is read in a scrambled order.
    for (int i = 0; i < n; i++)
      expected += strs[(i * 7) % n] + "\n";
    src = "static const char *const t[] = {" + table + "};\n"
          "const char *s" + std::to_string(f) + "(int i) { return i < " + std::to_string(n) +
          " ? t[(i * 7) % " + std::to_string(n) + "] : 0; }\n";
    std::string obj = dir.file("m" + std::to_string(f) + ".o");
    ASSERT_TRUE(xt::compile(src, "m" + std::to_string(f) + ".c", "-c -O2 -fPIC", obj, dir));
    // The references name the strings' local labels.
    ASSERT_NE(xt::run("llvm-readelf -r " + xt::quote(obj)).out.find(".L.str."), std::string::npos);
    objs += " " + xt::quote(obj);
  }
  const char *main_src =
      "#include <stdio.h>\n"
      "const char *s0(int), *s1(int), *s2(int);\n"
      "int main(void) {\n"
      "  const char *(*f[])(int) = {s0, s1, s2};\n"
      "  for (int k = 0; k < 3; k++)\n"
      "    for (int i = 0; f[k](i); i++)\n"
      "      puts(f[k](i));\n"
      "  return 0;\n"
      "}\n";
  std::string mobj = dir.file("main.o");
  ASSERT_TRUE(xt::compile(main_src, "main.c", "-c -O1", mobj, dir));
  objs += " " + xt::quote(mobj);
  for (lt::kind k : {lt::kind::pie, lt::kind::static_pde}) {
    std::string ours = dir.file("xol.out"), theirs = dir.file("lld.out");
    ASSERT_EQ(lt::link_with(true, lt::program_args(k, objs), ours), 0);
    ASSERT_EQ(lt::link_with(false, lt::program_args(k, objs), theirs), 0);
    lt::outcome a = lt::run_program(ours), b = lt::run_program(theirs);
    EXPECT_EQ(a.run_status, 0);
    EXPECT_EQ(a.output, expected + "exit=0\n");
    EXPECT_EQ(a.output, b.output);
  }
}

}  // namespace
