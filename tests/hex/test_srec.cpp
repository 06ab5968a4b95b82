// S-records: reading, symbols, the decoder against the scan, the writer's
// settings.
#include "hex/hex_util.h"

#include <cstring>

using namespace hext;




namespace {

// Sixteen data bytes, 01 to 10 hex, whose sum is 88 hex. Each record adds its count, 13 hex (2
// address bytes, 16 data, 1 checksum), and its address, then inverts the low byte: 13 + 88 = 9B
// gives 64 for kRec0, and the address byte 10 lowers that to 54. This string must stay above the
// records, because they are built from it during start-up in order of definition.
const std::string kData16 = "0102030405060708090A0B0C0D0E0F10";
const std::string kRec0 = "S1130000" + kData16 + "64";
const std::string kRec10 = "S1130010" + kData16 + "54";
const std::string kRec20 = "S1130020" + kData16 + "44";

// What kRec0 and kRec10 hold when read as one section. The bytes are inserted from the separate
// copy `a`, since a vector may not insert a range of its own elements.
std::vector<uint8_t> twice16() {
  auto a = seq(16);
  auto v = a;
  v.insert(v.end(), a.begin(), a.end());
  return v;
}

TEST(Srec, ReadsTheExampleRecord) {
  xt::TempDir dir;
  xt::write_file(dir.file("a.srec"), "S1130000285F245F2212226A000424290008237C2A\r\n");
  xol *d = open_read(dir.file("a.srec"), nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->target->target_name, "srec");
  asection *s = xol_get_section_by_name(d, ".sec1");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->vma, 0u);
  EXPECT_EQ(s->size, 16u);
  EXPECT_EQ(contents(d, s)[0], 0x28);
  xol_close(d);
}

// kRec20 begins at 0x20, just where kRec10 ends, so without the S5 line the three records would
// form one section. The S5 record alone forces .sec2.
TEST(Srec, SectionsFollowContiguityAndS5BreaksThem) {
  xt::TempDir dir;
  xt::write_file(dir.file("a.srec"),
                 kRec0 + "\n" + kRec10 + "\nS5030000FC\n" + kRec20 + "\nS9031234B6\nS1 junk\n");
  xol *d = open_read(dir.file("a.srec"), "srec");
  ASSERT_NE(d, nullptr);
  asection *s1 = xol_get_section_by_name(d, ".sec1");
  asection *s2 = xol_get_section_by_name(d, ".sec2");
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(contents(d, s1), twice16());
  EXPECT_EQ(s2->vma, 0x20u);
  EXPECT_EQ(contents(d, s2), seq(16));
  EXPECT_EQ(d->start_address, 0x1234u);  // and the line after S9 is never read
  xol_close(d);
}

// Unlike S5, the S4 and S6 records here leave the section open: kRec10 still joins kRec0, giving
// 32 bytes. Contents are checked as well as size, because the decoder reads the records again and
// has to pass over the same lines.
TEST(Srec, DecoderSkipsS4AndS6LikeTheScan) {
  xt::TempDir dir;
  xt::write_file(dir.file("a.srec"), kRec0 + "\nS4040000AA51\nS6030000FC\n" + kRec10 + "\n");
  xol *d = open_read(dir.file("a.srec"), "srec");
  ASSERT_NE(d, nullptr);
  asection *s = xol_get_section_by_name(d, ".sec1");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->size, 32u);
  EXPECT_EQ(contents(d, s), twice16());
  xol_close(d);
}

TEST(Srec, DecoderStopsWhereTheScanStopped) {
  // A symbol line shaped like the next data record ends the section for
  // the scan; the decoder must not append it.
  xt::TempDir dir;
  // The leading blank is all that makes the second line a symbol line. Its text would otherwise
  // continue the section at 0x10, so a decoder that skipped blanks would go beyond the 16 bytes
  // the scan counted.
  xt::write_file(dir.file("a.srec"), kRec0 + "\n " + kRec10 + "\n");
  xol *d = open_read(dir.file("a.srec"), "srec");
  ASSERT_NE(d, nullptr);
  asection *s = xol_get_section_by_name(d, ".sec1");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->size, 16u);
  EXPECT_EQ(contents(d, s), seq(16));
  EXPECT_EQ(xol_get_section_by_name(d, ".sec2"), nullptr);
  xol_close(d);
}

TEST(Srec, MalformedFilesAreRejected) {
  // A null message means only the error code is checked. For the checksum case, count 07 and zero
  // bytes sum to 07, so F8 would be right and F9 is not. Count 02 cannot hold two address bytes
  // and a checksum; S3 needs at least 05, so 04 is too small as well. Input that ends inside a
  // record or symbol is reported as truncated, while a wrong first letter is merely another
  // format.
  struct Case {
    std::string text;
    int error;
    const char *message;
  } cases[] = {
      {"S107000000000000F9\n", xol_error_bad_value, "bad checksum"},
      {"S1020000\n", xol_error_bad_value, "too small"},
      {"S30400000000\n", xol_error_bad_value, "too small"},
      {"S107000000000000F8\nS1G7000000000000F8\n", xol_error_bad_value, "unexpected character"},
      {"S9031234B7\n", xol_error_bad_value, "bad checksum"},
      {"S1130000" + kData16, xol_error_file_truncated, nullptr},
      {"S107000000000000F8\n  name $10 x", xol_error_file_truncated, nullptr},
      {"S107000000000000F8\n  name $10!\n", xol_error_bad_value, "unexpected character"},
      {"T1070000\n", xol_error_wrong_format, nullptr},
  };
  xt::TempDir dir;
  for (const auto &c : cases) {
    xt::write_file(dir.file("bad.srec"), c.text);
    // Declared inside the loop and ahead of the read, so each case looks at its own messages.
    xt::Messages log;
    int error = 0;
    EXPECT_FALSE(recognise_as(dir.file("bad.srec"), "srec", &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    if (c.message)
      EXPECT_TRUE(log.saw(c.message)) << c.text;
    // With no target named, the other formats must turn the file down too.
    EXPECT_EQ(open_read(dir.file("bad.srec"), nullptr), nullptr) << c.text;
  }
}

TEST(Srec, SymbolBlocks) {
  xt::TempDir dir;
  // One line may carry several symbols, separated by blanks or tabs, and values are hexadecimal
  // after the `$`. The second `$$` closes the block, and data records follow it.
  xt::write_file(dir.file("s.srec"), "$$ prog\r\n  main $1000\r\n  a $1 b\t$2\r\n$$ \r\n" + kRec0 +
                                         "\r\n");
  xol *d = open_read(dir.file("s.srec"), nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->target->target_name, "symbolsrec");
  EXPECT_TRUE(d->file_flags & XF_HAS_SYMBOLS);
  auto syms = symbols(d);
  ASSERT_EQ(syms.size(), 3u);
  const char *names[] = {"main", "a", "b"};
  uint64_t values[] = {0x1000, 1, 2};
  for (int i = 0; i < 3; i++) {
    EXPECT_STREQ(syms[i]->name, names[i]);
    EXPECT_EQ(syms[i]->value, values[i]);
    EXPECT_EQ(syms[i]->section, xol_abs_section_ptr);
    EXPECT_EQ(syms[i]->flags, SYF_GLOBAL);
  }
  xol_close(d);

  // A file whose first record is an S-record reads as srec, symbols too.
  xt::write_file(dir.file("t.srec"), kRec0 + "\n  foo $20\n");
  d = open_read(dir.file("t.srec"), nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->target->target_name, "srec");
  EXPECT_EQ(symbols(d).size(), 1u);
  xol_close(d);
}

// Writes the sections and returns the lines without their carriage returns, so that check_record
// can compare line lengths exactly. It uses EXPECT_TRUE because the ASSERT macros return without a
// value and so need a void function.
std::vector<std::string> written(const char *target, const std::vector<Section> &secs,
                                 uint64_t start = 0, const char *name = "o.srec") {
  xt::TempDir dir;
  std::string path = dir.file(name);
  EXPECT_TRUE(write_file(path, target, secs, start));
  auto lines = xt::split_lines(xt::read_file(path));
  for (auto &l : lines)
    if (!l.empty() && l.back() == '\r')
      l.pop_back();
  return lines;
}

// Checks a record's count and checksum and returns its type.
char check_record(const std::string &l) {
  EXPECT_EQ(l[0], 'S');
  unsigned count = std::stoul(l.substr(2, 2), nullptr, 16);
  // The count covers address, data and checksum, two digits each; the 4 is for `S`, the type and
  // the count itself. Count 13 hex therefore gives 4 + 38 = 42 characters.
  EXPECT_EQ(l.size(), 4 + 2 * count) << l;
  unsigned sum = 0;
  // Starts at the count and stops before the last pair, which is the checksum.
  for (size_t i = 2; i + 2 < l.size(); i += 2)
    sum += std::stoul(l.substr(i, 2), nullptr, 16);
  EXPECT_EQ((~sum) & 0xff, std::stoul(l.substr(l.size() - 2), nullptr, 16)) << l;
  return l[1];
}

TEST(Srec, WriterSettings) {
  // `len` is the requested number of data bytes per record and `len_after` the value the writer
  // leaves in the global: 0 is raised to 1 and 300 lowered to 252. With a two-byte address, 252 +
  // 2 + 1 = 255 fills the two-digit count. The address picks the data type, and the end type pairs
  // with it: 1 with 9, 2 with 8, 3 with 7.
  struct Case {
    uint32_t len;
    int force;
    uint64_t addr;
    char data_type;
    char end_type;
    size_t bytes_per_record;
    uint32_t len_after;
  } cases[] = {
      {16, 0, 0x100, '1', '9', 16, 16},   {0, 0, 0x100, '1', '9', 1, 1},
      {300, 0, 0x100, '1', '9', 252, 252}, {16, 1, 0, '3', '7', 16, 16},
      {16, 0, 0x10000, '2', '8', 16, 16}, {16, 0, 0x1000000, '3', '7', 16, 16},
  };
  for (const auto &c : cases) {
    _xol_srec_len = c.len;
    _xol_srec_forceS3 = c.force;
    // 300 bytes are enough to fill the first data record even at the largest length, 252.
    auto lines = written("srec", {{".a", c.addr, seq(300)}}, 0);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(check_record(lines[0]), '0');
    EXPECT_EQ(check_record(lines[1]), c.data_type);
    unsigned abytes = c.data_type == '1' ? 2 : c.data_type == '2' ? 3 : 4;
    EXPECT_EQ(std::stoul(lines[1].substr(2, 2), nullptr, 16), abytes + 1 + c.bytes_per_record);
    EXPECT_EQ(check_record(lines.back()), c.end_type);
    EXPECT_EQ(_xol_srec_len, c.len_after);
  }
  // These settings are globals, so the values are put back for later tests.
  _xol_srec_len = 16;
  _xol_srec_forceS3 = 0;
}

TEST(Srec, HeaderRecordHoldsAtMost40CharactersOfTheName) {
  std::string name(50, 'n');
  auto lines = written("srec", {{".a", 0, seq(4)}}, 0, name.c_str());
  ASSERT_FALSE(lines.empty());
  // Count: 2 address bytes + data + checksum.
  unsigned count = std::stoul(lines[0].substr(2, 2), nullptr, 16);
  EXPECT_EQ(count, 2u + 1u + 40u);
}

TEST(Srec, SymbolsrecWritesTheSymbolBlockAndReadsItBack) {
  xt::TempDir dir;
  std::string path = dir.file("s.srec");
  xol *d = xol_openw(path.c_str(), "symbolsrec");
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(xol_set_format(d, xol_object));
  asection *sec = xol_make_section_with_flags(d, ".text", SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS);
  ASSERT_TRUE(sec && xol_set_section_size(sec, 4));
  // Symbol values are relative to their section, so `main` at 0x10 must be written as 0x1000 +
  // 0x10 = 1010, while the absolute `zero` stays 0.
  sec->vma = sec->lma = 0x1000;
  const char *names[] = {"main", "zero"};
  uint64_t values[] = {0x10, 0};
  asymbol *syms[3];
  for (int i = 0; i < 2; i++) {
    syms[i] = d->target->new_symbol(d);
    ASSERT_NE(syms[i], nullptr);
    syms[i]->name = names[i];
    syms[i]->value = values[i];
    syms[i]->flags = SYF_GLOBAL;
    syms[i]->section = i == 0 ? sec : xol_abs_section_ptr;
  }
  syms[2] = nullptr;
  ASSERT_TRUE(xol_set_symtab(d, syms, 2));
  uint8_t bytes[4] = {1, 2, 3, 4};
  ASSERT_TRUE(xol_set_section_contents(d, sec, bytes, 0, 4));
  ASSERT_TRUE(xol_close(d));

  auto text = xt::read_file(path);
  EXPECT_NE(text.find("  main $1010\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  zero $0\r\n"), std::string::npos) << text;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("$$ ", 0), 0u);

  xol *r = open_read(path, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->target->target_name, "symbolsrec");
  auto got = symbols(r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->value, 0x1010u);
  // S-records carry no section names, so .text comes back as .sec1, and `main` comes back with its
  // full address.
  asection *s = xol_get_section_by_name(r, ".sec1");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->vma, 0x1000u);
  EXPECT_EQ(contents(r, s), (std::vector<uint8_t>{1, 2, 3, 4}));
  xol_close(r);
}

}  // namespace
