// Architecture records: scanning, lookup, printable names, compatibility,
// octets per byte and the x86 fills.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/libxol.h"

namespace {

// Checks how architecture records are found by name and by number, which of two records wins when
// they are combined, and what bytes the fill routines return. The scan tests take a name or number
// to a record; the lookup test takes number pairs to the same records and then walks the family
// chains to compare their widths and routines. The compatibility tests work first on bare records,
// then on open descriptors that carry one. The fill tests compare exact bytes and also have
// llvm-mc disassemble the result.
struct ScanCase {
  const char *text;
  const char *printable;  // null: no record
  unsigned long mach;
};

// The parameterised cases run under the suite name Names/Scan, so the plain TEST(Scan, ...)
// further down belongs to a separate suite and the two fixture classes do not clash.
class Scan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scan, FindsRecord) {
  const ScanCase &c = GetParam();
  const xol_arch_info *ap = xol_scan_arch(c.text);
  if (c.printable == nullptr) {
    EXPECT_EQ(ap, nullptr) << c.text << " gave " << (ap ? ap->printable_name : "");
    return;
  }
  // Fatal, so that a name without a record ends this case before ap is dereferenced.
  ASSERT_NE(ap, nullptr) << c.text;
  EXPECT_STREQ(ap->printable_name, c.printable) << c.text;
  EXPECT_EQ(ap->mach, c.mach) << c.text;
}

// Matching ignores case, and the colon may be missing: "i386x86-64" finds the same record as
// "i386:x86-64". An Intel variant's number is the plain one plus 1, as in 4 and 5 or 8 and 9. The
// last row has a small value behind many leading zeros and still gets no record.
INSTANTIATE_TEST_SUITE_P(
    Names, Scan,
    ::testing::Values(ScanCase{"i386:x86-64", "i386:x86-64", 8},
                      ScanCase{"I386:X86-64", "i386:x86-64", 8},
                      ScanCase{"i386x86-64", "i386:x86-64", 8}, ScanCase{"i386", "i386", 4},
                      ScanCase{"i8086", "i8086", 2}, ScanCase{"i386:intel", "i386:intel", 5},
                      ScanCase{"i386:x86-64:intel", "i386:x86-64:intel", 9},
                      ScanCase{"i386:x64-32", "i386:x64-32", 16}, ScanCase{"i3", "i386", 4},
                      ScanCase{"", "i386", 4}, ScanCase{"iamcu", "iamcu", 0x104},
                      ScanCase{"l1om:intel", "l1om:intel", 0x21}, ScanCase{"k1om", "k1om", 0x40},
                      ScanCase{"bpf", "bpf", 1}, ScanCase{"BPF", "bpf", 1},
                      ScanCase{"k1om:2", nullptr, 0}, ScanCase{"x86-64", nullptr, 0},
                      ScanCase{"i386:68000", nullptr, 0}, ScanCase{"sparc", nullptr, 0},
                      /* An over-long machine number is rejected, not wrapped.  */
                      ScanCase{"i386:99999999999999999999999999", nullptr, 0},
                      ScanCase{"i386:000000000000000000000068000", nullptr, 0}));

TEST(Scan, LegacyNumbersMatchOnlyTheirRecord) {
  /* A record of another family with a legacy pair accepts the number.  */
  xol_arch_info m68k = xol_default_arch_struct;
  // The pair 2 and 5 is what ties this record to 68030. With it the bare number matches, even with
  // a letter after the digits, while 68040 does not. Since the_default is 0, the family name alone
  // must not match either.
  m68k.arch = 2;
  m68k.mach = 5;
  m68k.arch_name = "m68k";
  m68k.printable_name = "m68k:68030";
  m68k.the_default = 0;
  EXPECT_TRUE(xol_default_scan(&m68k, "m68k:68030"));
  EXPECT_TRUE(xol_default_scan(&m68k, "68030"));
  EXPECT_TRUE(xol_default_scan(&m68k, "m68k68030x"));
  EXPECT_FALSE(xol_default_scan(&m68k, "68040"));
  EXPECT_FALSE(xol_default_scan(&m68k, "m68k"));
  EXPECT_FALSE(xol_default_scan(&m68k, "m68k:123456789012345678901234567890"));
  /* 2^64 + 68030: a wrapping accumulator would take it for 68030.  */
  EXPECT_FALSE(xol_default_scan(&m68k, "m68k:18446744073709619646"));
}

TEST(Lookup, ByNumberAndList) {
  // Number 0 asks for the family's default record, here "i386", whose own number is 4. A number
  // that no record has, such as 3, gives null instead of the default.
  const xol_arch_info *ap = xol_lookup_arch(8, 0);
  ASSERT_NE(ap, nullptr);
  EXPECT_STREQ(ap->printable_name, "i386");
  EXPECT_STREQ(xol_lookup_arch(8, 8)->printable_name, "i386:x86-64");
  EXPECT_EQ(xol_lookup_arch(8, 3), nullptr);
  EXPECT_STREQ(xol_lookup_arch(11, 0)->printable_name, "iamcu");
  EXPECT_STREQ(xol_lookup_arch(56, 0)->printable_name, "bpf");
  EXPECT_STREQ(xol_printable_arch_mach(0, 0), "UNKNOWN!");
  EXPECT_STREQ(xol_printable_arch_mach(10, 0x41), "k1om:intel");
  EXPECT_EQ(xol_arch_mach_octets_per_byte(8, 8), 1u);
  EXPECT_EQ(xol_arch_mach_octets_per_byte(99, 0), 1u);

  // The order counts as well as the names, because the two vectors are compared element by
  // element.
  const std::vector<std::string> want = {
      "i386",  "i386:x86-64", "i386:x64-32", "i8086",      "i386:intel",
      "i386:x86-64:intel", "i386:x64-32:intel", "iamcu", "iamcu:intel", "l1om",
      "l1om:intel", "k1om", "k1om:intel", "bpf"};
  const char **list = xol_arch_list();
  ASSERT_NE(list, nullptr);
  std::vector<std::string> got;
  for (const char **p = list; *p; p++)
    got.emplace_back(*p);
  // The caller frees the array but not the strings in it; the names were copied into got
  // beforehand.
  free(list);
  EXPECT_EQ(got, want);

  /* The records as a table: widths, families and routines.  */
  for (const xol_arch_info *const *fam = xol_arch_families; *fam; fam++)
    for (const xol_arch_info *a = *fam; a; a = a->next) {
      SCOPED_TRACE(a->printable_name);
      EXPECT_EQ(a->bits_per_byte, 8);
      EXPECT_EQ(a->section_align_power, 3u);
      EXPECT_EQ(a->bits_per_word, a->bits_per_address);
      // Bits 0x08 and 0x10 of the number mark the 64-bit records of family 8: 8, 9 and 16 have one
      // of them, while 2, 4 and 5 have neither. The number 0x104 of iamcu has neither bit, so it
      // counts as 32-bit. Families 9, 10 and 56 are 64-bit whatever their number.
      EXPECT_EQ(a->bits_per_word, (a->mach & 0x18) || a->arch == 9 || a->arch == 10 ||
                                          a->arch == 56
                                      ? 64
                                      : 32);
      EXPECT_EQ(a->compatible == xol_i386_compatible, a->arch == 8);
      EXPECT_EQ(a->max_reloc_offset_into_insn, a->arch == 10 ? 9 : 0);
      EXPECT_EQ(a->scan, xol_default_scan);
    }
  EXPECT_STREQ(xol_default_arch_struct.printable_name, "unknown");
  EXPECT_EQ(xol_default_arch_struct.section_align_power, 2u);
}

TEST(Compatible, Records) {
  auto rec = [](const char *name) { return xol_scan_arch(name); };
  const xol_arch_info *i386 = rec("i386"), *x64 = rec("i386:x86-64"), *x32 = rec("i386:x64-32"),
                      *x64i = rec("i386:x86-64:intel"), *i386i = rec("i386:intel");
  EXPECT_EQ(xol_default_compatible(i386, x64), nullptr);
  // These two share a word size of 64 and are still refused, so the i386 routine looks at more
  // than the width.
  EXPECT_EQ(xol_i386_compatible(x32, x64), nullptr);
  EXPECT_EQ(xol_i386_compatible(x32, i386), nullptr);
  // When two records differ in the Intel variant alone, the Intel one is returned in either
  // argument order: 8 with 9 gives 9, and so does 9 with 8.
  EXPECT_EQ(xol_i386_compatible(x64, x64i), x64i);
  EXPECT_EQ(xol_i386_compatible(x64i, x64), x64i);
  EXPECT_EQ(xol_i386_compatible(i386, i386i), i386i);
  EXPECT_EQ(xol_i386_compatible(x32, x32), x32);
  EXPECT_EQ(xol_default_compatible(rec("bpf"), rec("k1om")), nullptr);
}

TEST(Compatible, Descriptors) {
  // One file is opened three times to get three kinds of descriptor: k is given a known
  // architecture, u keeps the default record, and b is opened for the "binary" target.
  xt::TempDir dir;
  xt::write_file(dir.file("f"), "x");
  xol *k = xol_openr(dir.file("f").c_str(), nullptr);
  xol *u = xol_openr(dir.file("f").c_str(), nullptr);
  xol *b = xol_openr(dir.file("f").c_str(), "binary");
  ASSERT_TRUE(k && u && b);
  ASSERT_TRUE(xol_default_set_arch_mach(k, 8, 8));
  EXPECT_STREQ(xol_printable_name(k), "i386:x86-64");
  EXPECT_EQ(xol_get_arch(k), 8);
  EXPECT_EQ(xol_get_mach(k), 8u);
  EXPECT_EQ(xol_arch_bits_per_address(k), 64u);
  EXPECT_EQ(xol_arch_bits_per_byte(k), 8u);

  EXPECT_EQ(xol_get_arch_info(u), &xol_default_arch_struct);
  // The third argument decides about unknown architectures: with false the pair is refused, with
  // true the known side's record is returned. A "binary" descriptor is accepted without it, on
  // either side.
  EXPECT_EQ(xol_arch_get_compatible(u, k, false), nullptr);
  EXPECT_EQ(xol_arch_get_compatible(k, u, true), k->arch);
  EXPECT_EQ(xol_arch_get_compatible(b, k, false), k->arch);
  EXPECT_EQ(xol_arch_get_compatible(k, b, false), k->arch);
  // A nonzero plugin_state lifts the refusal too. It is put back to 0 before the next check, which
  // expects two unknown descriptors to be refused.
  u->plugin_state = 1;
  EXPECT_EQ(xol_arch_get_compatible(u, k, false), k->arch);
  u->plugin_state = 0;
  EXPECT_EQ(xol_arch_get_compatible(u, u, false), nullptr);

  xol_set_arch_info(u, xol_lookup_arch(8, 4));
  EXPECT_EQ(xol_arch_get_compatible(u, k, false), nullptr);  // word sizes differ

  // A failed set does not keep the earlier record: k falls back to the default one, and the octet
  // checks below run on k in that state.
  EXPECT_FALSE(xol_default_set_arch_mach(k, 8, 3));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  EXPECT_EQ(k->arch, &xol_default_arch_struct);

  /* ELF octets: only ELF targets' octet sections count 1 regardless.  */
  asection s{};
  s.flags = SF_ELF_OCTETS;
  EXPECT_EQ(xol_octets_per_byte(k, &s), 1u);
  EXPECT_EQ(xol_octets_per_byte(k, nullptr), 1u);
  xol_close(k);
  xol_close(u);
  xol_close(b);
}

// Copies the filled block into a vector and frees it, since the routine hands over malloc memory.
// The pointer must be non-null even for a count of 0, which the tests do ask for.
std::vector<unsigned char> fill(void *(*f)(xol_size_type, bool, bool), size_t n, bool code) {
  auto *p = static_cast<unsigned char *>(f(n, false, code));
  EXPECT_NE(p, nullptr);
  std::vector<unsigned char> v(p, p + n);
  free(p);
  return v;
}

TEST(Fill, NopPatterns) {
  using V = std::vector<unsigned char>;
  // Two-byte no-ops come first and a single 0x90 takes the odd byte: 5 is 2 + 2 + 1. When the code
  // flag is false the fill is zeros.
  EXPECT_EQ(fill(xol_arch_i386_short_nop_fill, 5, true), (V{0x66, 0x90, 0x66, 0x90, 0x90}));
  EXPECT_EQ(fill(xol_arch_i386_short_nop_fill, 0, true), V{});
  EXPECT_EQ(fill(xol_arch_i386_short_nop_fill, 3, false), (V{0, 0, 0}));
  V nop10 = {0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0};
  // The long fill repeats the 10-byte form and ends with one shorter form for the rest: 23 is 10 +
  // 10 + 3.
  V want23 = nop10;
  want23.insert(want23.end(), nop10.begin(), nop10.end());
  want23.insert(want23.end(), {0x0f, 0x1f, 0x00});
  EXPECT_EQ(fill(xol_arch_i386_long_nop_fill, 23, true), want23);
  EXPECT_EQ(fill(xol_arch_i386_long_nop_fill, 9, true),
            (V{0x66, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0}));
  EXPECT_EQ(fill(xol_arch_i386_long_nop_fill, 1, true), V{0x90});
  EXPECT_EQ(fill(xol_arch_i386_long_nop_fill, 10, true), nop10);
  EXPECT_EQ(fill(xol_arch_i386_long_nop_fill, 4, false), (V{0, 0, 0, 0}));
  EXPECT_EQ(fill(xol_arch_default_fill, 4, true), (V{0, 0, 0, 0}));

  /* Every long fill decodes as no-ops only, per the disassembler.  */
  ASSERT_TRUE(xt::tool_present("llvm-mc"));
  // The lengths 1 to 10 cover the single forms; 17 and 29 add the joins, 10 + 7 and 10 + 10 + 9.
  for (size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 17, 29}) {
    V bytes = fill(xol_arch_i386_long_nop_fill, n, true);
    std::string text;
    char buf[8];
    for (unsigned char c : bytes) {
      snprintf(buf, sizeof buf, "0x%02x ", c);
      text += buf;
    }
    xt::RunResult r = xt::run("echo '" + text + "' | llvm-mc --disassemble -triple=x86_64 2>&1");
    ASSERT_EQ(r.status, 0);
    for (const std::string &line : xt::split_lines(r.out)) {
      // Blank lines and the .text directive carry no instruction. Any other line has to name a
      // no-op, and since standard error is merged in, a decoding complaint fails here too.
      if (line.find_first_not_of(" \t") == std::string::npos || line.find(".text") != std::string::npos)
        continue;
      EXPECT_NE(line.find("nop"), std::string::npos) << n << ": " << line;
    }
  }
}

}  // namespace
