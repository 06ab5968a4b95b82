// Tektronix extended hex, Verilog memory images and raw binary files.
#include "hex/hex_util.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace hext;



namespace {

std::vector<std::string> lines_of(const std::string &path) { return xt::split_lines(xt::read_file(path)); }

// Recomputes a Tektronix record's length and checksum.
void check_tekhex_line(const std::string &l) {
  // A character's position here is its checksum value: digits 0 to 9, capitals 10 to 35, `$%._` 36
  // to 39, small letters 40 to 65.
  static const std::string digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ$%._abcdefghijklmnopqrstuvwxyz";
  ASSERT_GE(l.size(), 6u);
  EXPECT_EQ(l[0], '%');
  // The length counts every character except the leading `%`, so a 17-character line states 10
  // hex.
  unsigned len = std::stoul(l.substr(1, 2), nullptr, 16);
  EXPECT_EQ(len, l.size() - 1) << l;
  unsigned sum = 0;
  for (size_t i = 1; i < l.size(); i++) {
    // Positions 4 and 5 hold the checksum itself and stay out of the sum.
    if (i == 4 || i == 5)
      continue;
    size_t v = digits.find(l[i]);
    sum += v == std::string::npos ? 0 : static_cast<unsigned>(v);
  }
  EXPECT_EQ(sum & 0xff, std::stoul(l.substr(4, 2), nullptr, 16)) << l;
}

TEST(Tekhex, GoldenLines) {
  xt::TempDir dir;
  std::string path = dir.file("t.tek");
  ASSERT_TRUE(write_file(path, "tekhex", {{"t", 0x100, std::vector<uint8_t>(0x10)}}));
  auto l = lines_of(path);
  // All-zero contents make no data record.
  ASSERT_EQ(l.size(), 2u);
  // Length 10, type 3, checksum 4A, then name `t` preceded by its length 1, item 1 for a section
  // range, and two numbers each led by their digit count: 3 digits 100 and 3 digits 110, the end
  // being one past the last byte. The `t` counts 59 and the other characters 15, which makes 74,
  // or 4A hex.
  EXPECT_EQ(l[0], "%1034A1t131003110");
  EXPECT_EQ(l[1], "%0781010");
  for (auto &x : l)
    check_tekhex_line(x);
}

TEST(Tekhex, DataRecordsAndRoundTrip) {
  xt::TempDir dir;
  std::string path = dir.file("t.tek");
  // Neither section holds a zero byte, so no data can be left out of the file as zeros.
  std::vector<uint8_t> a = seq(32, 0x10), b = seq(5, 1);
  ASSERT_TRUE(write_file(path, "tekhex", {{"a", 0x2000, a}, {"b", 0x5, b}}));
  auto l = lines_of(path);
  ASSERT_FALSE(l.empty());
  bool found = false;
  for (auto &x : l) {
    check_tekhex_line(x);
    // Type 6 is a data record; after the checksum comes the address, four digits 2000. The prefix
    // takes 1 + 2 + 1 + 2 + 5 = 11 characters, and 32 bytes add 64 digits.
    if (x.size() > 11 && x[3] == '6' && x.substr(6, 5) == "42000") {
      EXPECT_EQ(x.size(), 11u + 64u);
      found = true;
    }
  }
  // Without this flag the loop would pass even if no data record for 0x2000 were written.
  EXPECT_TRUE(found);

  xol *d = open_read(path, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->target->target_name, "tekhex");
  asection *sa = xol_get_section_by_name(d, "a");
  asection *sb = xol_get_section_by_name(d, "b");
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->vma, 0x2000u);
  EXPECT_EQ(sb->vma, 0x5u);  // one-digit values survive
  EXPECT_EQ(contents(d, sa), a);
  EXPECT_EQ(contents(d, sb), b);
  // Reads at an offset start at that offset.
  uint8_t part[4];
  ASSERT_TRUE(xol_get_section_contents(d, sa, part, 8, 4));
  EXPECT_EQ(std::vector<uint8_t>(part, part + 4), std::vector<uint8_t>(a.begin() + 8, a.begin() + 12));
  xol_close(d);
}

TEST(Tekhex, SymbolsNamesAndAlternateSections) {
  xt::TempDir dir;
  std::string path = dir.file("s.tek");
  // A code and a data symbol of one section name, an absolute symbol, a
  // long name and an empty name.
  auto record = [](char type, const std::string &payload) {
    static const std::string digits =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ$%._abcdefghijklmnopqrstuvwxyz";
    // The 5 covers two length digits, the type and two checksum digits. The result must fit two
    // hex digits, so a payload may have at most 250 characters.
    unsigned len = static_cast<unsigned>(payload.size()) + 5;
    char lenbuf[3];
    snprintf(lenbuf, sizeof lenbuf, "%02X", len);
    unsigned sum = digits.find(lenbuf[0]) + digits.find(lenbuf[1]) + digits.find(type);
    for (char c : payload)
      sum += digits.find(c) == std::string::npos ? 0 : digits.find(c);
    char ck[3];
    snprintf(ck, sizeof ck, "%02X", sum & 0xff);
    return std::string("%") + lenbuf + type + ck + payload + "\n";
  };
  // Section `s` spans 0x100 to 0x110. Item 3 is a code symbol at 0x104, item 4 a data symbol at
  // 0x108, and item 2 an absolute one at 0x1234. In the second record the name length digit 0
  // stands for 16, the length of the name from A to P.
  std::string text = record('3', "1s1" "3100" "3110" "3" "4code" "3104" "4" "4data" "3108" "2" "3abs" "41234") +
                     record('3', "1s" "3" "0ABCDEFGHIJKLMNOP" "3100") + "%0781010\n";
  xt::write_file(path, text);
  xol *d = open_read(path, "tekhex");
  ASSERT_NE(d, nullptr);
  auto syms = symbols(d);
  ASSERT_EQ(syms.size(), 4u);
  EXPECT_STREQ(syms[0]->name, "code");
  EXPECT_STREQ(syms[1]->name, "data");
  EXPECT_STREQ(syms[2]->name, "abs");
  EXPECT_STREQ(syms[3]->name, "ABCDEFGHIJKLMNOP");
  EXPECT_TRUE(syms[0]->section->flags & SF_CODE);
  EXPECT_TRUE(syms[1]->section->flags & SF_DATA);
  // One section cannot serve as both code and data here, so the reader keeps two sections, both
  // named `s`.
  EXPECT_NE(syms[0]->section, syms[1]->section);
  EXPECT_STREQ(syms[1]->section->name, "s");
  // Values keep their absolute addresses.
  EXPECT_EQ(syms[0]->value + syms[0]->section->vma, 0x104u);
  EXPECT_EQ(syms[1]->value + syms[1]->section->vma, 0x108u);
  EXPECT_EQ(syms[2]->section, xol_abs_section_ptr);
  EXPECT_EQ(syms[2]->value, 0x1234u);
  xol_close(d);
}

TEST(Tekhex, SectionNamedLikeAStandardSectionStaysTheFilesOwn) {
  xt::TempDir dir;
  std::string path = dir.file("abs.tek");
  // "*ABS*" is not a name character of the checksum, but reading never
  // checks checksums.
  xt::write_file(path, "%14300" "5*ABS*1" "3100" "3110\n%0781010\n");
  xol *d = open_read(path, "tekhex");
  ASSERT_NE(d, nullptr);
  asection *s = xol_get_section_by_name(d, "*ABS*");
  ASSERT_NE(s, nullptr);
  // The name lookup must find a section made for this file, not the shared absolute section. Had
  // the reader used the shared one, its size would have become 0x10 and every other open file
  // would see it.
  EXPECT_NE(s, xol_abs_section_ptr);
  EXPECT_EQ(s->owner, d);
  EXPECT_EQ(xol_abs_section_ptr->size, 0u);
  xol_close(d);
}

TEST(Tekhex, MalformedAndHostileInput) {
  xt::TempDir dir;
  // `ok` tells whether the file still opens. Bad text after a good record is tolerated, but a bad
  // record makes the whole open fail. The two size cases give a range from 0 to 100000000 or
  // 80000000 hex, so the section size is refused from the symbol record alone, with no data
  // present.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"%1034A1t131003110\n%zz000\n", true},     // non-hex length ends reading
      {"%1034A1t131003110\ngarbage\n%0781010\n", true},  // garbage between records
      {"%1034A1t1310031\n", false},               // payload cut short
      {"%0434A1t\n", false},                      // length below 5
      {"%14300" "1t1" "10" "9100000000\n", false}, // 2^32 bytes
      {"%13300" "1t1" "10" "880000000\n", false},  // 2^31 bytes
      {"%08300" "1t5\n", false},                  // unknown item
      {"%0F300" "1t1" "3100" "31\n", false},       // number cut short
  };
  for (const auto &c : cases) {
    std::string path = dir.file("bad.tek");
    xt::write_file(path, c.text);
    xol *d = open_read(path, "tekhex");
    EXPECT_EQ(d != nullptr, c.ok) << c.text;
    if (d)
      xol_close(d);
  }
}

// Zero bytes may be left out of the file, so the second write must really replace the stored 9 at
// offset 1. A writer that simply skipped zeros would let the old 9 come back on reading.
TEST(Tekhex, ZeroWrittenOverDataClearsIt) {
  xt::TempDir dir;
  std::string path = dir.file("z.tek");
  xol *d = xol_openw(path.c_str(), "tekhex");
  ASSERT_TRUE(d && xol_set_format(d, xol_object));
  asection *s = xol_make_section_with_flags(d, "s", SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS);
  ASSERT_TRUE(s && xol_set_section_size(s, 4));
  uint8_t first[4] = {9, 9, 9, 9}, second[4] = {9, 0, 9, 9};
  ASSERT_TRUE(xol_set_section_contents(d, s, first, 0, 4));
  ASSERT_TRUE(xol_set_section_contents(d, s, second, 0, 4));
  ASSERT_TRUE(xol_close(d));
  xol *r = open_read(path, "tekhex");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(contents(r, xol_get_section_by_name(r, "s")), std::vector<uint8_t>(second, second + 4));
  xol_close(r);
}

TEST(Verilog, LineLayoutByWidth) {
  // `width` is the number of bytes printed as one group. A line holds 16 bytes whatever the width,
  // so 17 gives a single group with no blanks. Width 4 leaves a blank after the last group, and
  // width 1 does not.
  struct Case {
    uint32_t width;
    std::string first_line;
  } cases[] = {
      {1, "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"},
      {4, "01020304 05060708 090A0B0C 0D0E0F10 "},
      {17, "0102030405060708090A0B0C0D0E0F10"},
  };
  xt::TempDir dir;
  for (const auto &c : cases) {
    VerilogDataWidth = c.width;
    std::string path = dir.file("v.mem");
    ASSERT_TRUE(write_file(path, "verilog", {{".a", 0x100, seq(20)}}));
    std::string text = xt::read_file(path);
    auto l = xt::split_lines(text);
    // One address line, then 20 bytes as 16 and 4.
    ASSERT_EQ(l.size(), 3u);
    for (auto &x : l) {
      ASSERT_EQ(x.back(), '\r');
      x.pop_back();
    }
    EXPECT_EQ(l[0], "@00000100");
    EXPECT_EQ(l[1], c.first_line);
    // The 17th byte is 11 hex. Only its two digits are compared, as the grouping after them
    // depends on the width.
    EXPECT_EQ(l[2].substr(0, 2), "11");
  }
  VerilogDataWidth = 1;
}

TEST(Verilog, AddressesBssAndZeroWidth) {
  xt::TempDir dir;
  std::string path = dir.file("v.mem");
  // Only the low 32 bits of an address are printed, so 0x123456789 becomes 23456789. The .bss
  // section has SF_ALLOC alone, without contents, and must add neither an address line nor data.
  ASSERT_TRUE(write_file(path, "verilog",
                         {{".hi", 0x123456789ull, seq(1)},
                          {".bss", 0x10, std::vector<uint8_t>(4), SF_ALLOC}}));
  EXPECT_EQ(xt::read_file(path), "@23456789\r\n01\r\n");
  // A width of 0 must make the write fail. The global is set back to 1 straight after, before
  // anything else uses it.
  VerilogDataWidth = 0;
  EXPECT_FALSE(write_file(dir.file("w.mem"), "verilog", {{".a", 0, seq(4)}}));
  VerilogDataWidth = 1;
  // Verilog cannot be read.
  int error = 0;
  EXPECT_FALSE(recognise_as(path, "verilog", &error));
}

TEST(Binary, ReadsAnyFileOnlyWhenNamed) {
  xt::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
  std::string rel = dir.file("dir/logo.png");
  xt::write_bytes(rel, std::vector<uint8_t>(100, 0x5a));
  xol *d = open_read(rel, nullptr);
  // Another format may or may not accept these bytes; all that matters is that raw binary is not
  // chosen unless asked for.
  if (d) {
    EXPECT_STRNE(d->target->target_name, "binary");
    xol_close(d);
  }
  d = open_read(rel, "binary");
  ASSERT_NE(d, nullptr);
  auto syms = symbols(d);
  ASSERT_EQ(syms.size(), 3u);
  // The names carry the whole file name with every other character as '_'.
  std::string stem = "_binary_" + rel + "_";
  // Each character is replaced on its own, so neighbouring separators give several underscores.
  // The cast is needed because isalnum is undefined for negative char values.
  for (auto &ch : stem)
    if (!isalnum(static_cast<unsigned char>(ch)))
      ch = '_';
  EXPECT_EQ(std::string(syms[0]->name), stem + "start");
  EXPECT_EQ(std::string(syms[1]->name), stem + "end");
  EXPECT_EQ(std::string(syms[2]->name), stem + "size");
  EXPECT_EQ(syms[0]->value, 0u);
  EXPECT_EQ(syms[1]->value, 100u);
  EXPECT_EQ(syms[2]->value, 100u);
  EXPECT_STREQ(syms[0]->section->name, ".data");
  // The size is a plain number, not a place in the data, so it is absolute and does not move with
  // .data as `start` does.
  EXPECT_EQ(syms[2]->section, xol_abs_section_ptr);
  xol_close(d);
}

// A file opened by a relative name gives the symbols of that name.
TEST(Binary, SymbolsOfARelativeName) {
  xt::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
  xt::write_bytes(dir.file("dir/logo.png"), std::vector<uint8_t>(7, 1));
  char here[4096];
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the names are compared.
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir.file("").c_str()), 0);
  xol *d = open_read("dir/logo.png", "binary");
  std::vector<std::string> names;
  // A failed open is not asserted at this point, since that would leave the test in the wrong
  // directory; the empty list fails the comparison later. The names are copied into strings before
  // the close because the symbols belong to the open file.
  if (d) {
    for (asymbol *s : symbols(d))
      names.push_back(s->name);
    xol_close(d);
  }
  ASSERT_EQ(chdir(here), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"_binary_dir_logo_png_start", "_binary_dir_logo_png_end",
                                             "_binary_dir_logo_png_size"}));
}

TEST(Binary, WritesSectionsByLoadAddress) {
  xt::TempDir dir;
  std::string p1 = dir.file("a.bin");
  // The lowest load address becomes file offset 0. Here .b starts at 0x1010 - 0x1000 = 16,
  // directly after .a.
  ASSERT_TRUE(write_file(p1, "binary", {{".a", 0x1000, seq(16)}, {".b", 0x1010, seq(16, 100)}}));
  auto a = xt::read_bytes(p1);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a[16], 100);
  std::string p2 = dir.file("b.bin");
  ASSERT_TRUE(write_file(p2, "binary", {{".a", 0x1000, seq(16)}, {".b", 0x2000, seq(16, 100)}}));
  auto b = xt::read_bytes(p2);
  // The second section now lands at offset 0x1000 and ends at 0x1010, with the gap between the two
  // filled with zeros.
  ASSERT_EQ(b.size(), 0x1010u);
  EXPECT_EQ(b[0x10], 0);
  EXPECT_EQ(b[0x1000], 100);
  // An empty section first does not leave the layout undone.
  std::string p3 = dir.file("c.bin");
  // The empty section at address 0 must not count as the lowest, or the file would be 0x100C bytes
  // long. Measured from .a instead, .b starts at 8 and ends at 12.
  ASSERT_TRUE(write_file(p3, "binary", {{".e", 0x0, {}}, {".a", 0x1000, seq(4)}, {".b", 0x1008, seq(4)}}));
  EXPECT_EQ(xt::read_bytes(p3).size(), 12u);
}

TEST(HexArchives, OnlyAnEmptyArchiveCanBeWritten) {
  xt::TempDir dir;
  for (const char *target : {"ihex", "srec", "symbolsrec", "tekhex"}) {
    std::string path = dir.file(std::string(target) + ".a");
    xol *d = xol_openw(path.c_str(), target);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(xol_set_format(d, xol_archive)) << target;
    ASSERT_TRUE(xol_close(d)) << target;
    // An archive without members is just its eight-character magic line.
    EXPECT_EQ(xt::read_file(path), "!<arch>\n") << target;
  }
  for (const char *target : {"binary", "verilog"}) {
    xol *d = xol_openw(dir.file("x.a").c_str(), target);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(xol_set_format(d, xol_archive)) << target;
    // The refused format leaves the file open, so it still has to be closed.
    xol_close(d);
  }
}

// Machine and header slots of every headerless target: the unknown
// architecture installs the default record, and succeeds everywhere but in
// the raw binary target, which takes the core's rule as it is.
TEST(HexTargets, MachineAndHeaderSlots) {
  xt::TempDir dir;
  // `unknown_ok` is the result expected for the unknown architecture only; the other checks are
  // the same for all six targets, apart from the link table.
  struct Case {
    const char *target;
    bool unknown_ok;
  };
  for (const Case &c : {Case{"binary", false}, Case{"verilog", true}, Case{"ihex", true},
                        Case{"srec", true}, Case{"symbolsrec", true}, Case{"tekhex", true}}) {
    xol *d = xol_openw(dir.file(std::string(c.target) + ".out").c_str(), c.target);
    ASSERT_NE(d, nullptr) << c.target;
    ASSERT_TRUE(xol_set_format(d, xol_object)) << c.target;
    const xol_target *t = d->target;
    EXPECT_TRUE(t->set_machine(d, xol_arch_i386, 8)) << c.target;
    ASSERT_NE(d->arch, nullptr);
    EXPECT_EQ(d->arch->arch, xol_arch_i386) << c.target;
    EXPECT_EQ(d->arch->mach, 8u) << c.target;
    // For binary the call returns false and yet changes the file: the arch pointer moves from i386
    // to the default record. Callers cannot take a false result to mean that nothing happened.
    EXPECT_EQ(t->set_machine(d, xol_arch_unknown, 0), c.unknown_ok) << c.target;
    EXPECT_EQ(d->arch, &xol_default_arch_struct) << c.target;
    // With the unknown architecture the machine number makes no difference, so 12345 behaves as 0
    // does.
    EXPECT_EQ(t->set_machine(d, xol_arch_unknown, 12345), c.unknown_ok) << c.target;
    EXPECT_EQ(d->arch, &xol_default_arch_struct) << c.target;
    // A known architecture with a machine it lacks fails everywhere.
    EXPECT_FALSE(t->set_machine(d, xol_arch_i386, 12345)) << c.target;
    EXPECT_EQ(xol_get_error(), xol_error_bad_value) << c.target;
    // These formats have no header that would take up space ahead of the sections, so the size is
    // 0.
    EXPECT_EQ(t->header_size(d, nullptr), 0) << c.target;
    // Only a Verilog output cannot be linked into.
    xol_link_hash_table *table = t->new_link_table(d);
    if (std::string(c.target) == "verilog") {
      EXPECT_EQ(table, nullptr);
      EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
    } else {
      EXPECT_NE(table, nullptr) << c.target;  // freed by the close
    }
    xol_close(d);
  }
}

}  // namespace
