// Intel Hex: reading, writing, and what the independent tools make of it.
#include "hex/hex_util.h"

#include <cstring>
#include <map>

using namespace hext;

namespace {

TEST(Ihex, ReadsOneRecord) {
  xt::TempDir dir;
  // Count 1, address 0, type 00, data 0x41. The checksum brings the byte sum to zero modulo 256:
  // 0x01 + 0x41 = 0x42, and 0x100 - 0x42 = 0xBE.
  xt::write_file(dir.file("a.hex"), ":0100000041BE\r\n:00000001FF\r\n");
  xol *d = open_read(dir.file("a.hex"), nullptr);
  ASSERT_NE(d, nullptr);
  // No target was named when opening, so this shows that the format was recognised from the
  // contents.
  EXPECT_STREQ(d->target->target_name, "ihex");
  asection *s = xol_get_section_by_name(d, ".sec1");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->vma, 0u);
  EXPECT_EQ(contents(d, s), std::vector<uint8_t>{0x41});
  EXPECT_EQ(s->next, nullptr);
  xol_close(d);
}

TEST(Ihex, ContiguousRecordsFormOneSectionAndBasesApply) {
  xt::TempDir dir;
  // Lower-case digits, no end record; a segment record breaks the section.
  xt::write_file(dir.file("a.hex"),
                 ":020000000102fb\n:020002000304f5\n"
                 ":020000021000ec\n:01000000aa55\n"
                 ":020000040010ea\n:01000400bb40\n");
  xol *d = open_read(dir.file("a.hex"), "ihex");
  ASSERT_NE(d, nullptr);
  asection *s1 = xol_get_section_by_name(d, ".sec1");
  asection *s2 = xol_get_section_by_name(d, ".sec2");
  asection *s3 = xol_get_section_by_name(d, ".sec3");
  ASSERT_TRUE(s1 && s2 && s3);
  EXPECT_EQ(contents(d, s1), (std::vector<uint8_t>{1, 2, 3, 4}));
  // A type 02 record holds a segment that is multiplied by 16: 0x1000 becomes 0x10000. The later
  // type 04 record holds the upper 16 bits of an address: 0x0010 becomes 0x100000. The last data
  // record adds its own offset of 4 to both.
  EXPECT_EQ(s2->vma, 0x10000u);
  EXPECT_EQ(contents(d, s2), std::vector<uint8_t>{0xaa});
  // Linear base 0x100000 plus the segment base 0x10000 still in force.
  EXPECT_EQ(s3->vma, 0x110004u);
  xol_close(d);
}

TEST(Ihex, StartAddressRecords) {
  // Type 03 holds a segment and an offset: 0x1000 * 16 + 0x2345 = 0x12345. Type 05 holds the
  // 32-bit address directly. The last case has both a start record and an end record with an
  // address, and the start record wins.
  struct Case {
    const char *text;
    uint64_t start;
  } cases[] = {
      {":040000031000234581\n:00000001FF\n", 0x12345},
      {":04000005001234565B\n:00000001FF\n", 0x123456},
      {":00123401B9\n", 0x1234},  // the end record's address
      {":04000005001234565B\n:00123401B9\n", 0x123456},
  };
  xt::TempDir dir;
  for (const auto &c : cases) {
    xt::write_file(dir.file("s.hex"), c.text);
    xol *d = open_read(dir.file("s.hex"), "ihex");
    ASSERT_NE(d, nullptr) << c.text;
    EXPECT_EQ(d->start_address, c.start) << c.text;
    xol_close(d);
  }
}

// The expected error depends on where the damage is. A first record whose header does not fit the
// format gives wrong_format, damage after a good header gives bad_value with a message, and a
// record cut short gives file_truncated. Type 06 shows the difference: wrong_format in the first
// record, bad_value in the second.
TEST(Ihex, MalformedFilesAreRejected) {
  struct Case {
    const char *text;
    int error;
    const char *message;
  } cases[] = {
      {":0100000041BF\n", xol_error_bad_value, "bad checksum"},
      {":0100000041BE\nx\n", xol_error_bad_value, "unexpected character"},
      {":01000000G1BE\n", xol_error_bad_value, "unexpected character"},
      {":0100000041BE\n:00000006FA\n", xol_error_bad_value, "unrecognized ihex type"},
      {":0100000041BE\n:03000002000000FB\n", xol_error_bad_value, "bad extended address"},
      {":0100000041BE\n:020000030000FB\n", xol_error_bad_value, "bad extended start"},
      {":0100000041BE\n:0100000400FB\n", xol_error_bad_value, "bad extended linear address"},
      {":0100000041BE\n:03000005000000F8\n", xol_error_bad_value, "bad extended linear start"},
      {":0100000041BE\n:02000000", xol_error_file_truncated, nullptr},
      {":0200000001", xol_error_file_truncated, nullptr},
      {":00000006", xol_error_wrong_format, nullptr},  // type above 5
      {"x0000000", xol_error_wrong_format, nullptr},
  };
  xt::TempDir dir;
  for (const auto &c : cases) {
    xt::write_file(dir.file("bad.hex"), c.text);
    xt::Messages log;
    int error = 0;
    // recognise_as calls the Intel Hex recogniser directly, which keeps its own error code
    // visible; the open_read check below goes through the general recognition instead.
    EXPECT_FALSE(recognise_as(dir.file("bad.hex"), "ihex", &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    if (c.message)
      EXPECT_TRUE(log.saw(c.message)) << c.text;
    // Recognition as a whole fails cleanly too.
    EXPECT_EQ(open_read(dir.file("bad.hex"), nullptr), nullptr) << c.text;
  }
}

// A stream whose bytes the test swaps after recognition, as if the file
// changed underneath the descriptor.
struct Swappable {
  std::string bytes;
};
// The stream is the caller's Swappable itself, not a copy, so later changes to its bytes are
// visible to the next read. It must outlive the descriptor.
void *swap_open(xol *, void *arg) { return arg; }
int64_t swap_read(xol *, void *stream, void *buf, int64_t count, int64_t offset) {
  auto *s = static_cast<Swappable *>(stream);
  // The sign is tested first because a negative offset cannot be compared once cast to unsigned.
  // Zero reports end of file.
  if (offset < 0 || static_cast<uint64_t>(offset) >= s->bytes.size())
    return 0;
  // Clips a read that runs past the end: with 30 bytes, offset 25 and count 10, it returns 5.
  int64_t n = std::min<int64_t>(count, static_cast<int64_t>(s->bytes.size()) - offset);
  memcpy(buf, s->bytes.data() + offset, static_cast<size_t>(n));
  return n;
}
// Reports the current size, so it follows a swap as the reads do; every other field is zero.
int swap_stat(xol *, void *stream, struct stat *sb) {
  memset(sb, 0, sizeof *sb);
  sb->st_size = static_cast<off_t>(static_cast<Swappable *>(stream)->bytes.size());
  return 0;
}

TEST(Ihex, FileChangedAfterRecognitionCannotOverflowTheCache) {
  Swappable file{":020000000102FB\n:00000001FF\n"};
  // The null argument is the close callback: the stream is a local variable, so there is nothing
  // to release.
  xol *d = xol_openr_iovec("changing.hex", "ihex", swap_open, &file, swap_read, nullptr, swap_stat);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(xol_check_format(d, xol_object));
  asection *s = xol_get_section_by_name(d, ".sec1");
  ASSERT_NE(s, nullptr);
  // The size is fixed at recognition from the two-byte record, and the cache for the contents is
  // bounded by it.
  ASSERT_EQ(s->size, 2u);
  // The same record position now holds a much longer record.
  file.bytes = ":10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n";
  xt::Messages log;
  std::vector<uint8_t> buf(s->size);
  // The replacement record carries 0x10 = 16 bytes for a section of 2. Its checksum is correct, so
  // the length is what has to be refused.
  EXPECT_FALSE(xol_get_section_contents(d, s, buf.data(), 0, buf.size()));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  EXPECT_TRUE(log.saw("bad section length"));
  xol_close(d);
}

// Writes the sections as Intel Hex and returns the lines without their CR. It uses EXPECT because
// ASSERT cannot be used in a function that returns a value, so after a failed write callers still
// get whatever lines were read.
std::vector<std::string> written_lines(const std::vector<Section> &secs, uint64_t start = 0) {
  xt::TempDir dir;
  EXPECT_TRUE(write_file(dir.file("o.hex"), "ihex", secs, start));
  auto lines = xt::split_lines(xt::read_file(dir.file("o.hex")));
  for (auto &l : lines) {
    EXPECT_TRUE(!l.empty() && l.back() == '\r') << "no CR LF: " << l;
    if (!l.empty() && l.back() == '\r')
      l.pop_back();
  }
  return lines;
}

TEST(Ihex, WriterBaseRecordsAndWindows) {
  // 0x12345 is written as segment base 0x10000 plus offset 0x2345. The 20 bytes become records of
  // 16 and 4, the second at 0x2345 + 0x10 = 0x2355.
  auto l = written_lines({{".a", 0x12345, seq(20)}});
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], ":020000021000EC");
  EXPECT_EQ(l[1].substr(0, 9), ":10234500");
  EXPECT_EQ(l[2].substr(0, 9), ":04235500");
  EXPECT_EQ(l[3], ":00000001FF");

  l = written_lines({{".a", 0x12345, seq(1)}, {".b", 0x100000, seq(1)}, {".c", 0x110000, seq(1)}});
  std::vector<std::string> bases;
  // The type is at index 7, after the colon, two count digits and four address digits.
  for (auto &x : l)
    if (x.substr(7, 2) == "02" || x.substr(7, 2) == "04")
      bases.push_back(x);
  // Segment and linear bases add up when read, so the segment base is set back to 0 before the
  // first linear one. The section at 0x110000 then needs only a new linear record.
  EXPECT_EQ(bases, (std::vector<std::string>{":020000021000EC", ":020000020000FC",
                                             ":020000040010EA", ":020000040011E9"}));

  // 32 bytes at 0xFFF8: 8 bytes up to the window's end, then 16 and 8.
  l = written_lines({{".a", 0xfff8, seq(32)}});
  std::vector<std::string> counts;
  for (auto &x : l)
    if (x.substr(7, 2) == "00")
      counts.push_back(x.substr(1, 2));
  // Counts are hexadecimal, so "10" is 16 bytes. The first record is short because offsets have 16
  // bits and 0xfff8 + 8 already reaches 0x10000.
  EXPECT_EQ(counts, (std::vector<std::string>{"08", "10", "08"}));
}

TEST(Ihex, WriterStartRecordsAndRange) {
  auto l = written_lines({{".a", 0, seq(1)}}, 0x12345);
  ASSERT_GE(l.size(), 2u);
  // The start record sits just before the end record. 0x12345 is split into segment 0x1000 and
  // offset 0x2345; 0x123456 below is beyond what a segment and offset can reach, so it takes type
  // 05.
  EXPECT_EQ(l[l.size() - 2], ":040000031000234581");
  l = written_lines({{".a", 0, seq(1)}}, 0x123456);
  EXPECT_EQ(l[l.size() - 2], ":04000005001234565B");
  l = written_lines({{".a", 0, seq(1)}});
  // The write helper sets no start address when it is 0, leaving one data record and the end
  // record.
  EXPECT_EQ(l.size(), 2u);  // no start record for address 0

  xt::TempDir dir;
  xt::Messages log;
  // 0x100000000 is the first address that does not fit in 32 bits.
  EXPECT_FALSE(write_file(dir.file("far.hex"), "ihex", {{".a", 0x100000000ull, seq(4)}}));
  EXPECT_TRUE(log.saw("out of range for Intel Hex"));
  // Sign-extended 32-bit addresses are fine and use their low 32 bits.
  EXPECT_TRUE(write_file(dir.file("neg.hex"), "ihex", {{".a", 0xffffffff80000000ull, seq(4)}}));
}

TEST(Ihex, BssContributesNothing) {
  // Without SF_HAS_CONTENTS the helper sets the section's size but never its contents, so only the
  // end record is expected.
  auto l = written_lines({{".bss", 0x100, std::vector<uint8_t>(8), SF_ALLOC}});
  EXPECT_EQ(l, std::vector<std::string>{":00000001FF"});
}

TEST(Ihex, RoundTripThroughTheLibrary) {
  xt::TempDir dir;
  // The first section crosses the 64 KiB boundary at 0x10000, and the 300-byte one takes many
  // records, its values wrapping past 255.
  std::vector<Section> secs = {{".a", 0xfff8, seq(40)}, {".b", 0x12345, seq(300, 7)},
                               {".c", 0x100000, seq(5, 200)}};
  ASSERT_TRUE(write_file(dir.file("r.hex"), "ihex", secs, 0x100000));
  xol *d = open_read(dir.file("r.hex"), nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->start_address, 0x100000u);
  // Record windows may split a section in two; the bytes at every address
  // are what was written.
  std::map<uint64_t, uint8_t> want, got;
  // The sections do not overlap, so each address has one expected byte. Comparing whole maps also
  // catches extra bytes at addresses that were never written.
  for (const auto &x : secs)
    for (size_t i = 0; i < x.bytes.size(); i++)
      want[x.vma + i] = x.bytes[i];
  for (asection *s = d->first_section; s; s = s->next) {
    auto c = contents(d, s);
    for (size_t i = 0; i < c.size(); i++)
      got[s->vma + i] = c[i];
  }
  EXPECT_EQ(got, want);
  xol_close(d);
}

}  // namespace
