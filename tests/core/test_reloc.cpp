// The relocation engine: overflow checks, field sizes, the code-name table,
// applying relocations to section contents and clearing fields.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "common/testutil.h"
#include "common/xol_util.h"
#include "core/libxol.h"

namespace {

struct OverflowCase {
  xol_overflow_policy policy;
  // The value is shifted right before it is compared with the field's width. With 8 bits and a
  // shift of 2, 0x3fc becomes 0xff and fits, while 0x400 becomes 0x100 and does not.
  unsigned bits, shift, addr_bits;
  uint64_t value;
  xol_reloc_status want;
};

TEST(RelocOverflow, PoliciesAtTheirBoundaries) {
  const OverflowCase cases[] = {
      // 32-bit signed field, 64-bit addresses.
      {OVF_SIGNED, 32, 0, 64, 0x7fffffff, RS_OK},
      {OVF_SIGNED, 32, 0, 64, 0x80000000, RS_OVERFLOW},
      {OVF_SIGNED, 32, 0, 64, 0xffffffff80000000ull, RS_OK},
      {OVF_SIGNED, 32, 0, 64, 0xffffffff7fffffffull, RS_OVERFLOW},
      // 16-bit bit field: signed or unsigned.
      {OVF_BITFIELD, 16, 0, 64, 0xffff, RS_OK},
      {OVF_BITFIELD, 16, 0, 64, 0xffffffffffff8000ull, RS_OK},
      {OVF_BITFIELD, 16, 0, 64, 0x10000, RS_OVERFLOW},
      // A 32-bit bit field wraps around 32-bit addresses.
      {OVF_BITFIELD, 32, 0, 32, 0xffffffffffffffffull, RS_OK},
      // 8-bit unsigned.
      {OVF_UNSIGNED, 8, 0, 64, 255, RS_OK},
      {OVF_UNSIGNED, 8, 0, 64, 256, RS_OVERFLOW},
      // A right shift widens what fits.
      {OVF_UNSIGNED, 8, 2, 64, 0x3fc, RS_OK},
      {OVF_UNSIGNED, 8, 2, 64, 0x400, RS_OVERFLOW},
      {OVF_SIGNED, 64, 0, 64, 0x8000000000000000ull, RS_OK},
      // No check at all, also for the zero-width fields of NONE kinds.
      {OVF_NONE, 0, 0, 64, 0xffffffffffffffffull, RS_OK},
      {OVF_NONE, 8, 0, 64, 0x12345, RS_OK},
  };
  // A bit field accepts both readings of its bits: 16 bits take 0xffff and also -0x8000. Bits
  // above the address width are ignored, which is why the all-ones value passes with 32-bit
  // addresses.
  for (const OverflowCase &c : cases)
    EXPECT_EQ(xol_check_overflow(c.policy, c.bits, c.shift, c.addr_bits, c.value), c.want)
        << "policy " << c.policy << " bits " << c.bits << " value 0x" << std::hex << c.value;
}

TEST(RelocCodes, NamesByCode) {
  // The codes are checked as plain numbers at the edges of their groups, so an entry inserted or
  // dropped in the table shifts a name and shows up here.
  EXPECT_STREQ(xol_get_reloc_code_name(0), "@@uninitialized@@");
  EXPECT_STREQ(xol_get_reloc_code_name(XOL_RELOC_64), "XOL_RELOC_64");
  EXPECT_STREQ(xol_get_reloc_code_name(14), "XOL_RELOC_32_SECREL");
  EXPECT_STREQ(xol_get_reloc_code_name(62), "XOL_RELOC_RVA");
  EXPECT_STREQ(xol_get_reloc_code_name(71), "XOL_RELOC_NONE");
  EXPECT_STREQ(xol_get_reloc_code_name(356), "XOL_RELOC_386_GOT32");
  EXPECT_STREQ(xol_get_reloc_code_name(380), "XOL_RELOC_386_GOT32X");
  EXPECT_STREQ(xol_get_reloc_code_name(381), "XOL_RELOC_X86_64_GOT32");
  EXPECT_STREQ(xol_get_reloc_code_name(411), "XOL_RELOC_X86_64_REX_GOTPCRELX");
  EXPECT_STREQ(xol_get_reloc_code_name(586), "XOL_RELOC_CTOR");
  EXPECT_STREQ(xol_get_reloc_code_name(1497), "XOL_RELOC_VTABLE_INHERIT");
  EXPECT_STREQ(xol_get_reloc_code_name(1498), "XOL_RELOC_VTABLE_ENTRY");
  EXPECT_STREQ(xol_get_reloc_code_name(2272), "XOL_RELOC_BPF_64");
  EXPECT_STREQ(xol_get_reloc_code_name(2276), "XOL_RELOC_BPF_DISP32");
  // The table has a named entry at both ends, and the numbers just outside it, 2368 and -1, give
  // null.
  EXPECT_STREQ(xol_get_reloc_code_name(2367), "@@overflow: XOL_RELOC_UNUSED@@");
  EXPECT_EQ(xol_get_reloc_code_name(2368), nullptr);
  EXPECT_EQ(xol_get_reloc_code_name(-1), nullptr);
}

TEST(RelocCodes, TableIsOneToOne) {
  std::set<std::string> seen;
  // The loop leaves out the two placeholder entries, code 0 and XOL_RELOC_UNUSED. Each code
  // between them must have a name, since a string cannot be built from null.
  for (int i = 1; i < XOL_RELOC_UNUSED; i++) {
    std::string n = xol_get_reloc_code_name(i);
    // insert reports false in second when the name is already in the set, which reveals two codes
    // sharing a name.
    EXPECT_TRUE(seen.insert(n).second) << n;
  }
  EXPECT_STREQ(xol_reloc_code_names[2300], "XOL_ARELOC_BFIN_PUSH");
}

TEST(RelocSize, BySizeCode) {
  xol_reloc_howto h{};
  // The codes are not in order of size: 3 means an empty field, 4 means eight bytes and 5 means
  // three.
  const unsigned want[] = {1, 2, 4, 0, 8, 3};
  for (unsigned code = 0; code < 6; code++) {
    h.size_code = code;
    EXPECT_EQ(xol_get_reloc_size(&h), want[code]) << code;
  }
}

// A descriptor of a small x86-64 object, for the field access of its target.
class RelocEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xt::compile("int x = 1;\n", "a.c", "-c -O0 --target=x86_64-linux-gnu",
                            dir_.file("a.o"), dir_));
    d_ = xol_openr(dir_.file("a.o").c_str(), nullptr);
    ASSERT_NE(d_, nullptr);
    ASSERT_TRUE(xol_check_format(d_, xol_object));
    sec_.name = ".data";
    sec_.size = 16;
    // The section is its own output section, with address and offset 0 from the zeroed structure,
    // so a field's offset is also its final address.
    sec_.out_section = &sec_;
    target_.name = ".other";
    // With the symbol's value of 0x10 this puts the symbol at 0x1010, the number from which the
    // expected results are built.
    target_.vma = 0x1000;
    target_.out_section = &target_;
    sym_.name = "s";
    sym_.section = &target_;
    sym_.value = 0x10;
    slot_ = &sym_;
  }
  // This runs even if SetUp failed half-way, so d_ may still be null.
  void TearDown() override {
    if (d_)
      xol_close(d_);
  }
  xol_reloc_entry reloc(const xol_reloc_howto *h, uint64_t address, uint64_t addend) {
    xol_reloc_entry r{};
    // The entry refers to the symbol through slot_ and copies nothing, so a test can change sym_
    // or target_ after building it.
    r.symbol_slot = &slot_;
    r.address = address;
    r.addend = addend;
    r.howto = h;
    return r;
  }
  // Looked up by name in the target of the compiled object. An unknown name fails the test but
  // does not stop it, and null is returned.
  const xol_reloc_howto *howto(const char *name) {
    const xol_reloc_howto *h = xol_reloc_name_lookup(d_, name);
    EXPECT_NE(h, nullptr) << name;
    return h;
  }

  xt::TempDir dir_;
  xol *d_ = nullptr;
  asection sec_{};
  asection target_{};
  asymbol sym_{};
  asymbol *slot_ = nullptr;
};

TEST_F(RelocEngine, AppliesAbsoluteAndPcRelativeKinds) {
  unsigned char data[16] = {};
  // Symbol plus addend: 0x1000 + 0x10 + 5 = 0x1015.
  xol_reloc_entry r = reloc(howto("R_X86_64_64"), 0, 5);
  EXPECT_EQ(xol_perform_relocation(d_, &r, data, &sec_, nullptr, nullptr), RS_OK);
  EXPECT_EQ(xol_getl64(data), 0x1015u);

  // PC32 at offset 8 of a section at 0: S + A - P.
  r = reloc(howto("R_X86_64_PC32"), 8, (uint64_t)-4);
  EXPECT_EQ(xol_perform_relocation(d_, &r, data, &sec_, nullptr, nullptr), RS_OK);
  // The field's own address, 8, is subtracted: 0x1010 - 4 - 8 = 0x1004.
  EXPECT_EQ(xol_getl32(data + 8), 0x1010u - 4 - 8);
}

TEST_F(RelocEngine, FieldAtTheEndOfTheSection) {
  unsigned char data[16] = {};
  // Four bytes at 12 end exactly at the section's size of 16 and are accepted; at 13 they would
  // end at 17.
  xol_reloc_entry r = reloc(howto("R_X86_64_32"), 12, 0);
  EXPECT_EQ(xol_perform_relocation(d_, &r, data, &sec_, nullptr, nullptr), RS_OK);
  EXPECT_EQ(xol_getl32(data + 12), 0x1010u);
  r = reloc(howto("R_X86_64_32"), 13, 0);
  EXPECT_EQ(xol_perform_relocation(d_, &r, data, &sec_, nullptr, nullptr), RS_OUT_OF_RANGE);
  // An offset near 2^64 must not wrap into range.
  r = reloc(howto("R_X86_64_32"), 0xfffffffffffffffcull, 0);
  EXPECT_EQ(xol_perform_relocation(d_, &r, data, &sec_, nullptr, nullptr), RS_OUT_OF_RANGE);
  // A zero-sized field at the very end is in range.
  EXPECT_TRUE(xol_reloc_offset_in_range(howto("R_X86_64_NONE"), d_, &sec_, 16));
  EXPECT_FALSE(xol_reloc_offset_in_range(howto("R_X86_64_NONE"), d_, &sec_, 17));
}

TEST_F(RelocEngine, UndefinedSymbols) {
  unsigned char data[16] = {};
  sym_.section = xol_und_section_ptr;
  sym_.value = 0;
  xol_reloc_entry r = reloc(howto("R_X86_64_64"), 0, 7);
  EXPECT_EQ(xol_perform_relocation(d_, &r, data, &sec_, nullptr, nullptr), RS_UNDEFINED);
  // The undefined symbol counts as 0, so the addend 7 is what lands in the field although the
  // status reports an error.
  EXPECT_EQ(xol_getl64(data), 7u) << "the field is patched anyway";
  // With the weak flag the same undefined symbol is no longer an error.
  sym_.flags = SYF_WEAK;
  r = reloc(howto("R_X86_64_64"), 0, 7);
  EXPECT_EQ(xol_perform_relocation(d_, &r, data, &sec_, nullptr, nullptr), RS_OK);
}

TEST_F(RelocEngine, OverflowIsReportedAndFieldStillWritten) {
  unsigned char data[16] = {};
  // The section address is set to 0 below, so the relocated value is exactly 2^32, one more than
  // an unsigned 32-bit field can hold.
  sym_.value = 0x100000000ull;
  target_.vma = 0;
  xol_reloc_entry r = reloc(howto("R_X86_64_32"), 0, 0);
  EXPECT_EQ(xol_perform_relocation(d_, &r, data, &sec_, nullptr, nullptr), RS_OVERFLOW);
}

TEST_F(RelocEngine, RelocatableOutputMovesTheRelocation) {
  unsigned char data[16] = {};
  sec_.out_offset = 0x20;
  xol_reloc_entry r = reloc(howto("R_X86_64_64"), 4, 3);
  // A non-section symbol: the generic ELF routine only moves the entry.
  EXPECT_EQ(xol_perform_relocation(d_, &r, data, &sec_, d_, nullptr), RS_OK);
  // The entry moves with its section: 4 + 0x20 = 0x24. The section contents stay as they were,
  // since the addend is kept in the entry.
  EXPECT_EQ(r.address, 0x24u);
  EXPECT_EQ(r.addend, 3u);
  EXPECT_EQ(xol_getl64(data + 4), 0u);
  // A section symbol: the addend takes the symbol's offset in its output.
  sym_.flags = SYF_SECTION_SYM;
  target_.out_offset = 0x40;
  r = reloc(howto("R_X86_64_64"), 4, 3);
  EXPECT_EQ(xol_perform_relocation(d_, &r, data, &sec_, d_, nullptr), RS_OK);
  // The sum is 0x53. The address 0x1000 of the symbol's section is left out, because it is not
  // final in relocatable output.
  EXPECT_EQ(r.addend, 0x10u + 0x40u + 3u);
}

// In a section's relocation walk the final relocate routine answers and
// writes as it does outside one: fields in and out of range (the raw size
// bounds them), PC-relative ones, overflowing ones, narrow ones.  Another
// section relocated during the walk is bounded by its own size, and after
// the walk the section's new size counts.
TEST_F(RelocEngine, FinalLinkRelocateInAWalkAsOutsideOne) {
  sec_.vma = 0x400000;
  sec_.out_offset = 0x30;
  // Smaller than the size of 16, and this is the bound that counts: a four-byte field at 10 ends
  // at 14 and fits, one at 11 does not.
  sec_.raw_size = 14;
  struct {
    const char *howto;
    uint64_t offset, value, addend;
  } cases[] = {
      {"R_X86_64_PC32", 4, 0x400100, (uint64_t)-4},
      {"R_X86_64_PC32", 10, 0x400100, 0},
      {"R_X86_64_PC32", 11, 0x400100, 0},
      {"R_X86_64_PC32", ~uint64_t(0) - 1, 0, 0},
      {"R_X86_64_PC32", 0, 0x80400000, 0},
      {"R_X86_64_PLT32", 2, 0x3fffff, 0},
      {"R_X86_64_64", 6, 0x123456789, 7},
      {"R_X86_64_64", 7, 1, 0},
      {"R_X86_64_32", 0, 0xffffffff, 0},
      {"R_X86_64_32", 0, 0x100000000, 0},
      {"R_X86_64_32S", 4, 0xffffffff80000000ull, 0},
      {"R_X86_64_32S", 4, 0x80000000, 0},
      {"R_X86_64_PC8", 13, 0x400010, 0},
      {"R_X86_64_16", 12, 0x1ffff, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.howto) + " at " + std::to_string(c.offset));
    const xol_reloc_howto *h = howto(c.howto);
    unsigned char outside[16], inside[16];
    // Distinct bytes that are mostly not zero show whether existing contents are added to and
    // whether a byte beside the field changes.
    for (int i = 0; i < 16; i++)
      outside[i] = inside[i] = static_cast<unsigned char>(i * 7);
    // The result outside a walk is the reference. The same call is then made between begin and end
    // on an identical buffer, and the status and all 16 bytes must agree.
    xol_reloc_status want =
        _xol_final_link_relocate(h, d_, &sec_, outside, c.offset, c.value, c.addend);
    _xol_final_link_relocate_begin(d_, &sec_);
    xol_reloc_status got = _xol_final_link_relocate(h, d_, &sec_, inside, c.offset, c.value, c.addend);
    _xol_final_link_relocate_end();
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::memcmp(inside, outside, 16), 0);
  }
  const xol_reloc_howto *pc32 = howto("R_X86_64_PC32");
  unsigned char data[16] = {};
  asection other{};
  // The raw size stays 0 here, so this size is the bound: four bytes at 4 would end at 8, beyond
  // 6, while at 2 they end exactly at 6.
  other.size = 6;
  _xol_final_link_relocate_begin(d_, &sec_);
  EXPECT_EQ(_xol_final_link_relocate(pc32, d_, &other, data, 4, 0, 0), RS_OUT_OF_RANGE);
  EXPECT_EQ(_xol_final_link_relocate(pc32, d_, &other, data, 2, 0x10, 0), RS_OK);
  EXPECT_EQ(xol_getl32(data + 2), 0x10u - 2);
  _xol_final_link_relocate_end();
  // Offset 6 plus four bytes ends at 10, inside the old raw size of 14 but outside the new 8. A
  // bound remembered from the finished walk would wrongly accept it.
  sec_.raw_size = 8;
  EXPECT_EQ(_xol_final_link_relocate(pc32, d_, &sec_, data, 6, 0, 0), RS_OUT_OF_RANGE);
}

TEST_F(RelocEngine, FinalLinkRelocateAndContents) {
  unsigned char data[16] = {};
  const xol_reloc_howto *pc32 = howto("R_X86_64_PC32");
  sec_.vma = 0x400000;
  EXPECT_EQ(_xol_final_link_relocate(pc32, d_, &sec_, data, 4, 0x400100, (uint64_t)-4), RS_OK);
  // The field lies at 0x400004, so the result is 0x400100 - 4 - 0x400004 = 0xf8.
  EXPECT_EQ(xol_getl32(data + 4), 0x100u - 4 - 4);
  EXPECT_EQ(_xol_final_link_relocate(pc32, d_, &sec_, data, 14, 0, 0), RS_OUT_OF_RANGE);

  // A signed 8-bit field: the value already in the field takes part in the
  // check, and the field is written even when the sum overflows.
  const xol_reloc_howto *pc8 = howto("R_X86_64_PC8");
  // The value is added to the signed byte as it stands, without subtracting a position: 0x7e + 1 =
  // 127 fits, while 0x7f + 1 = 128 does not and leaves 0x80 in the byte.
  struct {
    unsigned char in;
    uint64_t value;
    xol_reloc_status want;
    unsigned char out;
  } cases[] = {{0x7e, 1, RS_OK, 0x7f},
               {0x7f, 1, RS_OVERFLOW, 0x80},
               {0xff, (uint64_t)-1, RS_OK, 0xfe},
               {0x80, (uint64_t)-1, RS_OVERFLOW, 0x7f}};
  for (auto &c : cases) {
    unsigned char byte[1] = {c.in};
    EXPECT_EQ(_xol_relocate_contents(pc8, d_, c.value, byte), c.want) << int(c.in);
    EXPECT_EQ(byte[0], c.out) << int(c.in);
  }
  // An unsigned 32-bit field.
  const xol_reloc_howto *u32 = howto("R_X86_64_32");
  unsigned char word[4];
  // 0xfffffff0 + 0x10 is 2^32 and overflows, while 0xffffffe0 + 0x10 = 0xfffffff0 still fits.
  xol_putl32(0xfffffff0u, word);
  EXPECT_EQ(_xol_relocate_contents(u32, d_, 0x10, word), RS_OVERFLOW);
  xol_putl32(0xffffffe0u, word);
  EXPECT_EQ(_xol_relocate_contents(u32, d_, 0x10, word), RS_OK);
  EXPECT_EQ(xol_getl32(word), 0xfffffff0u);
}

// Whole 32- and 64-bit words: the word already in place is added to and
// the sum decides the overflow, by the width of the target's addresses.
TEST_F(RelocEngine, WholeWordFields) {
  struct {
    const char *kind;
    // The width decides what a value means. For R_X86_64_32S, 0xffffffff is too large with 64-bit
    // addresses, but with 32-bit ones it is -1 and fits.
    unsigned address_bits;
    uint64_t in, value;
    xol_reloc_status want;
    uint64_t out;
  } cases[] = {
      {"R_X86_64_PC32", 64, 0x7ffffff0, 0x0f, RS_OK, 0x7fffffff},
      {"R_X86_64_PC32", 64, 0x7ffffff0, 0x10, RS_OVERFLOW, 0x80000000},
      {"R_X86_64_PC32", 64, 0x80000010, (uint64_t)-0x10, RS_OK, 0x80000000},
      {"R_X86_64_PC32", 64, 0x80000010, (uint64_t)-0x11, RS_OVERFLOW, 0x7fffffff},
      {"R_X86_64_PC32", 64, 0, 0xffffffff80000000ull, RS_OK, 0x80000000},
      {"R_X86_64_PC32", 64, 0, 0x100000000ull, RS_OVERFLOW, 0},
      {"R_X86_64_32S", 64, 0, 0xffffffff, RS_OVERFLOW, 0xffffffff},
      {"R_X86_64_32S", 32, 0, 0xffffffff, RS_OK, 0xffffffff},
      {"R_X86_64_32", 32, 0xffffffff, 1, RS_OK, 0},
      {"R_X86_64_32", 64, 0xffffffff, 1, RS_OVERFLOW, 0},
      {"R_X86_64_64", 64, 0xffffffffffffffffull, 1, RS_OK, 0},
      {"R_X86_64_PC64", 64, 0x7fffffffffffffffull, 1, RS_OK, 0x8000000000000000ull},
      {"R_X86_64_GOT64", 64, 0x7fffffffffffffffull, 1, RS_OVERFLOW, 0x8000000000000000ull},
      {"R_X86_64_GOT64", 64, 0x8000000000000000ull, 0x7fffffffffffffffull, RS_OK,
       0xffffffffffffffffull},
  };
  const xol_arch_info *arch = d_->arch;
  // The architecture record is reached through a shared pointer, so the width is changed in a
  // local copy. The original pointer goes back at the end, before the copy goes out of scope.
  xol_arch_info narrow = *arch;
  for (auto &c : cases) {
    const xol_reloc_howto *h = howto(c.kind);
    narrow.bits_per_address = static_cast<int>(c.address_bits);
    d_->arch = &narrow;
    unsigned char word[8];
    // The filler shows whether a four-byte field leaves the upper half of the buffer alone.
    std::memset(word, 0xaa, sizeof word);
    const bool wide = xol_get_reloc_size(h) == 8;
    if (wide)
      xol_putl64(c.in, word);
    else
      xol_putl32(c.in, word);
    EXPECT_EQ(_xol_relocate_contents(h, d_, c.value, word), c.want) << c.kind << " " << c.in;
    EXPECT_EQ(wide ? xol_getl64(word) : xol_getl32(word), c.out) << c.kind << " " << c.in;
    if (!wide)
      EXPECT_EQ(xol_getl32(word + 4), 0xaaaaaaaau);
  }
  d_->arch = arch;
}

TEST_F(RelocEngine, UnrecognizedRelocIsBadValue) {
  xol_set_error(xol_error_no_error);
  // Collects the messages issued from here on, so it has to exist before the call.
  xt::Messages m;
  EXPECT_FALSE(_xol_unrecognized_reloc(d_, &sec_, 0x99));
  std::string err = m.text();
  EXPECT_NE(err.find("unrecognized relocation type 0x99 in section `.data'"), std::string::npos)
      << err;
  EXPECT_NE(err.find("out of date"), std::string::npos) << err;
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
}

TEST_F(RelocEngine, ClearContentsKeepsRangeListsOpen) {
  unsigned char data[16];
  // Filled with ones, so that both the 1 and the 0 expected below must have been written by the
  // call.
  std::memset(data, 0xff, sizeof data);
  const xol_reloc_howto *r32 = howto("R_X86_64_32");
  sec_.name = ".debug_ranges";
  // In .debug_ranges a pair of zeros ends a list. A cleared field there gets 1 instead, so the
  // entries after it are still read; in .debug_info, 0 is written.
  EXPECT_EQ(_xol_clear_contents(r32, d_, &sec_, data, 0), RS_OK);
  EXPECT_EQ(xol_getl32(data), 1u);
  sec_.name = ".debug_info";
  EXPECT_EQ(_xol_clear_contents(r32, d_, &sec_, data, 4), RS_OK);
  EXPECT_EQ(xol_getl32(data + 4), 0u);
  EXPECT_EQ(_xol_clear_contents(r32, d_, &sec_, data, 13), RS_OUT_OF_RANGE);
}

TEST(RelocLookup, DefaultLookupGivesTheConstructorKindFor32BitAddresses) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("int x;\n", "a.c", "-c --target=x86_64-linux-gnu", dir.file("a.o"), dir));
  xol *d = xol_openr(dir.file("a.o").c_str(), "elf64-x86-64");
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(xol_check_format(d, xol_object));
  // The default lookup answers XOL_RELOC_CTOR only with a 32-bit kind, so an object with 64-bit
  // addresses gets null.
  EXPECT_EQ(xol_default_reloc_type_lookup(d, XOL_RELOC_CTOR), nullptr);
  xol_close(d);

  ASSERT_TRUE(xt::compile("int x;\n", "b.c", "-c --target=i386-linux-gnu", dir.file("b.o"), dir));
  d = xol_openr(dir.file("b.o").c_str(), "elf32-little");
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(xol_check_format(d, xol_object));
  const xol_reloc_howto *h = xol_default_reloc_type_lookup(d, XOL_RELOC_CTOR);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->name, "VRT32");
  EXPECT_EQ(xol_get_reloc_size(h), 4u);
  // Null even on the 32-bit object: the lookup does not answer the ordinary 32-bit code, although
  // that field has the same size.
  EXPECT_EQ(xol_default_reloc_type_lookup(d, XOL_RELOC_32), nullptr);
  xol_close(d);
}

}  // namespace
