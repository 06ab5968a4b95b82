// The checked byte cursor that every reader of file bytes uses.
#include "core/cursor.h"

#include <gtest/gtest.h>

#include <vector>

using xol_internal::ByteCursor;
using xol_internal::range_ok;

TEST(Cursor, ReadsInBothByteOrders) {
  const uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  ByteCursor le(b, sizeof b);
  // The byte order defaults to little-endian: 01 02 gives 0x0201, the next four bytes give
  // 0x06050403, and 2 of the 8 bytes remain.
  EXPECT_EQ(le.u16(), 0x0201u);
  EXPECT_EQ(le.u32(), 0x06050403u);
  EXPECT_EQ(le.remaining(), 2u);
  ByteCursor be(b, sizeof b, true);
  EXPECT_EQ(be.u64(), 0x0102030405060708ull);
  EXPECT_TRUE(be.ok());
  EXPECT_TRUE(be.at_end());
}

TEST(Cursor, ReadPastEndFailsAndSticks) {
  const uint8_t b[] = {1, 2, 3};
  ByteCursor c(b, sizeof b);
  EXPECT_EQ(c.u32(), 0u);
  EXPECT_FALSE(c.ok());
  // The failed read consumes nothing, although three of the four wanted bytes were there.
  EXPECT_EQ(c.pos(), 0u);
  EXPECT_EQ(c.u8(), 0u);  // once failed, stays failed
  EXPECT_FALSE(c.skip(1));
}

TEST(Cursor, SignedReads) {
  const uint8_t b[] = {0xff, 0xfe, 0xff, 0x80};
  ByteCursor c(b, sizeof b);
  EXPECT_EQ(c.sint(1), -1);
  // The bytes fe ff form 0xfffe in little-endian order, which sign-extends from 16 bits to -2.
  EXPECT_EQ(c.sint(2), -2);
  EXPECT_EQ(c.sint(1), -128);
}

struct LebCase {
  std::vector<uint8_t> bytes;
  uint64_t uvalue;
  int64_t svalue;
  bool ok;
  uint64_t consumed;
};

TEST(Cursor, Leb128Table) {
  const LebCase cases[] = {
      {{0x00}, 0, 0, true, 1},
      {{0x7f}, 127, -1, true, 1},
      {{0xe5, 0x8e, 0x26}, 624485, 624485, true, 3},
      {{0xc0, 0xbb, 0x78}, 0x1e1dc0, -123456, true, 3},
      // Cut off by the end of the buffer.
      {{0x80, 0x80}, 0, 0, false, 2},
      // Longer than 64 bits: high bits are dropped, no undefined shift.
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       ~uint64_t(0), -1, true, 12},
  };
  for (const auto &t : cases) {
    ByteCursor u(t.bytes.data(), t.bytes.size());
    uint64_t uv = u.uleb128();
    EXPECT_EQ(u.ok(), t.ok);
    // The position is checked on failure too: a cut-off number uses up the bytes it read, unlike
    // the fixed-size read above, which stays put.
    EXPECT_EQ(u.pos(), t.consumed);
    if (t.ok)
      EXPECT_EQ(uv, t.uvalue);
    ByteCursor s(t.bytes.data(), t.bytes.size());
    int64_t sv = s.sleb128();
    EXPECT_EQ(s.ok(), t.ok);
    // The signed value of the 12-byte number is left uncompared; for it only success and position
    // count.
    if (t.ok && t.consumed < 10)
      EXPECT_EQ(sv, t.svalue);
  }
}

TEST(Cursor, StringsMustEndInsideTheBuffer) {
  const char b[] = {'a', 'b', 0, 'c', 'd'};
  ByteCursor c(b, sizeof b);
  EXPECT_STREQ(c.cstr(), "ab");
  EXPECT_EQ(c.cstr(), nullptr);
  EXPECT_FALSE(c.ok());
  // An offset into the middle of a string gives its tail; offset 3 finds no NUL before the end,
  // and offset 5 is the end itself.
  EXPECT_STREQ(xol_internal::string_at(b, sizeof b, 1), "b");
  EXPECT_EQ(xol_internal::string_at(b, sizeof b, 3), nullptr);
  EXPECT_EQ(xol_internal::string_at(b, sizeof b, 5), nullptr);
}

TEST(Cursor, RangesDoNotWrap) {
  EXPECT_TRUE(range_ok(0, 10, 10));
  EXPECT_TRUE(range_ok(10, 0, 10));
  EXPECT_FALSE(range_ok(11, 0, 10));
  // A plain sum would wrap: 5 + (2^64 - 3) is 2 modulo 2^64, which looks smaller than 10.
  EXPECT_FALSE(range_ok(5, ~uint64_t(0) - 2, 10));
  const uint8_t b[8] = {};
  ByteCursor c(b, sizeof b);
  // The failure belongs to the returned cursor; c can still hand out the next range.
  EXPECT_FALSE(c.sub(4, ~uint64_t(0)).ok());
  EXPECT_EQ(c.sub(2, 4).size(), 4u);
  EXPECT_FALSE(c.seek(9));
}

// The pointer readers never move past the end: a value that does not fit
// gives 0 or null and leaves the position at the end.
TEST(PointerReaders, StopAtTheEnd) {
  using namespace xol_internal;
  const uint8_t buf[] = {0x34, 0x12, 0xe5, 0x8e, 0x26, 'a', 'b', 0, 0x80};
  const uint8_t *end = buf + sizeof buf;
  const uint8_t *p = buf;
  EXPECT_EQ(take_uint(p, 2, end, false), 0x1234u);
  EXPECT_EQ(take_uleb128(p, end), 624485u);
  EXPECT_STREQ(take_cstr(p, end), "ab");
  // The number took 3 bytes and the string 3 with its NUL, so after the first 2 bytes just the
  // final 0x80 is left.
  EXPECT_EQ(bytes_left(p, end), 1u);
  // A LEB128 number cut off by the end.
  EXPECT_EQ(take_uleb128(p, end), 0u);
  EXPECT_EQ(p, end);
  EXPECT_EQ(take_u8(p, end), 0u);
  EXPECT_EQ(take_cstr(p, end), nullptr);
  EXPECT_EQ(p, end);

  p = buf + 5;
  // Four bytes are left and eight are wanted, so the partial value is dropped and p still moves to
  // the end.
  EXPECT_EQ(take_uint(p, 8, end, true), 0u);
  EXPECT_EQ(p, end);
  EXPECT_EQ(advance(buf, 3, end), buf + 3);
  EXPECT_EQ(advance(buf, sizeof buf, end), end);
  // The count is clamped against the bytes left, so a huge one cannot wrap the pointer.
  EXPECT_EQ(advance(buf, UINT64_MAX, end), end);
  p = buf;
  // Bit 0x40 of the last byte is the sign: clear in 0x34, set in 0x7f below.
  EXPECT_EQ(take_sleb128(p, end), 0x34);
  const uint8_t neg[] = {0x7f};
  p = neg;
  EXPECT_EQ(take_sleb128(p, neg + 1), -1);
}
