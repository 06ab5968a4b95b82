// The compact .eh_frame_hdr (--compact-eh-frame-hdr): inputs bring
// .eh_frame_entry tables (written here in assembly: no compiler or link
// editor makes them); the output header is version 2 with the entries of
// every kept function behind it, ordered by address and closed by
// terminators where the code has gaps.  Read back with a small reader of
// the layout, as neither llvm-readelf nor llvm-dwarfdump reads this form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "link_test_util.h"

namespace {

struct compact_entry {
  uint64_t address;   // the code address the entry describes
  uint32_t data;      // its second word
};

struct compact_hdr {
  int version = -1;
  int encoding = -1;
  uint32_t count = 0;
  uint64_t address = 0, size = 0;
  std::vector<compact_entry> entries;
};

uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

compact_hdr read_compact_hdr(const std::string &file, xt::TempDir &dir) {
  compact_hdr h;
  lt::section_row row = lt::section_rows(file)[".eh_frame_hdr"];
  h.address = row.address;
  h.size = row.size;
  std::string raw = dir.file("hdr.bin");
  if (xt::run("llvm-objcopy -O binary --only-section=.eh_frame_hdr " + xt::quote(file) + " " +
              xt::quote(raw))
          .status != 0)
    return h;
  std::vector<uint8_t> b = xt::read_bytes(raw);
  if (b.size() < 8 || b.size() != h.size)
    return h;
  h.version = b[0];
  h.encoding = b[1];
  h.count = le32(b, 4);
  for (size_t at = 8; at + 8 <= b.size(); at += 8)
    h.entries.push_back({h.address + at + uint64_t(int64_t(int32_t(le32(b, at)))), le32(b, at + 4)});
  return h;
}

// Three functions with entries (f has two) in input order g, f, _start,
// placed with a gap after _start; h is referenced by nothing.
const char *const kProgram = R"(  .section .text._start,"ax",@progbits
  .p2align 2
  .globl _start
_start:
.Ls:
  call f
  call g
  movl $60, %eax
  xorl %edi, %edi
  syscall
  .globl _start_end
_start_end:
  .section .text.f,"ax",@progbits
  .p2align 4
  .globl f
f:
.Lf:
  nop
  nop
  ret
.Lf_mid:
  ret
  .section .text.g,"ax",@progbits
  .p2align 2
  .globl g
g:
.Lg:
  nop
  ret
  .globl g_end
g_end:
  .section .text.h,"ax",@progbits
  .p2align 2
  .globl h
h:
.Lh:
  nop
  ret
  .section .eh_frame_entry,"a",@progbits,unique,1
  .long .Lg - .
  .long 0x33
  .section .eh_frame_entry,"a",@progbits,unique,2
  .long .Lf - .
  .long 0x11
  .long .Lf_mid - .
  .long 0x22
  .section .eh_frame_entry,"a",@progbits,unique,3
  .long .Ls - .
  .long 0x44
  .section .eh_frame_entry,"a",@progbits,unique,4
  .long .Lh - .
  .long 0x55
)";

struct layout_case {
  const char *title;
  const char *args;
  bool h_kept;
};

class CompactEhFrameHdr : public ::testing::TestWithParam<layout_case> {};

TEST_P(CompactEhFrameHdr, EntriesInAddressOrderWithTerminators) {
  const layout_case &c = GetParam();
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(kProgram, "p.s", "-c", dir.file("p.o"), dir));
  xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " --compact-eh-frame-hdr -static " +
                            c.args + " -o " + xt::quote(dir.file("p")) + " " +
                            xt::quote(dir.file("p.o")) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lt::run_program(dir.file("p")).output, "exit=0\n");
  compact_hdr h = read_compact_hdr(dir.file("p"), dir);
  EXPECT_EQ(h.version, 2);
  EXPECT_EQ(h.encoding, 0x1b);
  EXPECT_EQ(h.count, h.entries.size());
  std::map<std::string, uint64_t> s = lt::symbol_values(dir.file("p"));
  // The code of a function ends where the next symbol after it starts;
  // terminators name that end, rounded down to even, with opcode 1.
  std::vector<std::pair<uint64_t, uint32_t>> want;
  struct fn {
    uint64_t start, end;
    std::vector<std::pair<uint64_t, uint32_t>> entries;
  };
  std::vector<fn> fns = {{s["_start"], s["_start_end"], {{s["_start"], 0x44}}},
                         {s["f"], s["f"] + 4, {{s["f"], 0x11}, {s["f"] + 3, 0x22}}},
                         {s["g"], s["g_end"], {{s["g"], 0x33}}}};
  if (c.h_kept)
    fns.push_back({s["h"], s["h"] + 2, {{s["h"], 0x55}}});
  std::sort(fns.begin(), fns.end(), [](const fn &a, const fn &b) { return a.start < b.start; });
  for (size_t i = 0; i < fns.size(); i++) {
    for (auto &e : fns[i].entries)
      want.push_back(e);
    if (i + 1 == fns.size() || fns[i].end != fns[i + 1].start)
      want.push_back({fns[i].end & ~uint64_t(1), 1});
  }
  std::vector<std::pair<uint64_t, uint32_t>> got;
  for (const compact_entry &e : h.entries)
    got.push_back({e.address, e.data});
  EXPECT_EQ(got, want);
  EXPECT_EQ(s.count("h") != 0, c.h_kept);
  // The program header that finds the table covers the section.
  std::string ph = xt::run("llvm-readelf -l " + xt::quote(dir.file("p"))).out;
  char expect[64];
  snprintf(expect, sizeof expect, "0x%016llx", (unsigned long long)h.address);
  size_t at = ph.find("GNU_EH_FRAME");
  ASSERT_NE(at, std::string::npos) << ph;
  EXPECT_NE(ph.find(expect, at), std::string::npos) << ph;
}

const layout_case kLayouts[] = {
    {"all_kept", "", true},
    {"collected", "--gc-sections", false},
};
INSTANTIATE_TEST_SUITE_P(Elf, CompactEhFrameHdr, ::testing::ValuesIn(kLayouts),
                         [](const auto &i) { return std::string(i.param.title); });

// Damaged tables: the link fails with the message.
struct bad_case {
  const char *title;
  const char *entry;    // assembly after the code of _start and f
  const char *message;
};

const bad_case kBad[] = {
    {"second_entry_before_first", R"(  .section .eh_frame_entry,"a",@progbits
  .long .Lf_mid - .
  .long 1
  .long .Lf - .
  .long 2
)",
     "p.o: .eh_frame_entry not in order"},
    {"odd_size", R"(  .section .eh_frame_entry,"a",@progbits
  .long .Lf - .
  .long 1
  .byte 0
)",
     "p.o: .eh_frame_entry invalid input section size"},
    {"past_the_code", R"(  .section .eh_frame_entry,"a",@progbits
  .long .Lf_end - .
  .long 1
)",
     "p.o: .eh_frame_entry points past end of text section"},
    {"entry_outside_the_header", R"(  .section .eh_frame_entry,"a",@progbits
  .long .Lf - .
  .long 1
  .section .eh_frame_entry,"",@progbits,unique,9
  .long .Ls - .
  .long 2
)",
     "invalid output section for .eh_frame_entry: "},
    {"foreign_header_contents", R"(  .section .eh_frame_entry,"a",@progbits
  .long .Lf - .
  .long 1
  .section .eh_frame_hdr,"a",@progbits
  .long 0
)",
     "invalid contents in .eh_frame_hdr section"},
};

class CompactEhFrameHdrBad : public ::testing::TestWithParam<bad_case> {};

TEST_P(CompactEhFrameHdrBad, FailsWithTheMessage) {
  const bad_case &c = GetParam();
  xt::TempDir dir;
  std::string text = std::string(R"(  .section .text._start,"ax",@progbits
  .p2align 2
  .globl _start
_start:
.Ls:
  call f
  ret
  .section .text.f,"ax",@progbits
  .p2align 2
  .globl f
f:
.Lf:
  nop
  nop
  ret
.Lf_mid:
  ret
.Lf_end:
)") + c.entry;
  ASSERT_TRUE(xt::compile(text, "p.s", "-c", dir.file("p.o"), dir));
  xt::RunResult r = xt::run("cd " + xt::quote(dir.path()) + " && " + xt::quote(lt::xol_link()) +
                            " --compact-eh-frame-hdr -static -o p p.o 2>&1");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Elf, CompactEhFrameHdrBad, ::testing::ValuesIn(kBad),
                         [](const auto &i) { return std::string(i.param.title); });

}  // namespace
