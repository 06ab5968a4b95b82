// Positioned stream calls over files, archive members and in-memory
// buffers, xol_mmap, file sizes and times, and the byte-order helpers.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/core_util.h"

namespace {

using cbt::FakeTarget;

// Byte i is the letter number (i * 7 + seed) % 26, so seed 3 gives D, K, R and so on. Since 7 and
// 26 share no factor, the letters repeat only after 26 bytes, and data read at a wrong offset
// differs unless the slip is a multiple of 26.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++)
    s[i] = static_cast<char>('A' + (i * 7 + seed) % 26);
  return s;
}

// A refused read (-1) and a read at the end both come back as an empty string, so tests that must
// tell them apart call xol_bread themselves.
std::string read_n(xol *d, size_t n) {
  std::string s(n, '\0');
  int64_t got = xol_bread(s.data(), n, d);
  s.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return s;
}

// No format check is run on the descriptors passed here, so the fake target is put in place before
// the close, which must still succeed.
void close_quietly(xol *d) {
  d->target = FakeTarget::get();
  EXPECT_TRUE(xol_close(d));
}

// A member of an archive made by llvm-ar is read through the archive's
// stream at its own offset, and never past its end.
TEST(CoreIO, ArchiveMemberBounds) {
  ASSERT_TRUE(xt::tool_present("llvm-ar"));
  xt::TempDir dir;
  std::string data = pattern(100, 3);
  xt::write_file(dir.file("m.bin"), data);
  // The S flag leaves out the symbol index, so the header of m.bin directly follows the magic and
  // its data starts at 8 + 60 = 68.
  ASSERT_EQ(xt::run("cd " + xt::quote(dir.path()) + " && llvm-ar rcS lib.a m.bin").status, 0);
  std::string archive = xt::read_file(dir.file("lib.a"));
  ASSERT_EQ(archive.substr(68, 100), data);  // 8-byte magic, 60-byte header

  xol *ar = xol_openr(dir.file("lib.a").c_str(), nullptr);
  ASSERT_NE(ar, nullptr);
  // The member is set up by hand instead of by the archive reader: origin says where its bytes
  // start in the archive and parsed_size how many there are.
  xol *m = _xol_new_xol_contained_in(ar);
  m->origin = 68;
  m->member_info = static_cast<member_data *>(calloc(1, sizeof(member_data)));
  m->member_info->parsed_size = 100;

  struct Case {
    int64_t at;
    size_t ask;
    int64_t got;  // -1: refused with "invalid operation"
  } cases[] = {{0, 10, 10}, {50, 200, 50}, {99, 5, 1}, {100, 1, -1}, {150, 1, -1}};
  // Asking for 200 bytes at 50 gives the 50 that remain. Seeking to 100 or 150 succeeds, and it is
  // the read that is refused there, with -1 and not 0.
  for (const Case &c : cases) {
    ASSERT_EQ(xol_seek(m, c.at, SEEK_SET), 0);
    std::vector<char> buf(c.ask);
    int64_t got = xol_bread(buf.data(), c.ask, m);
    EXPECT_EQ(got, c.got) << c.at;
    if (got < 0) {
      EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
      continue;
    }
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(got)),
              data.substr(static_cast<size_t>(c.at), static_cast<size_t>(got)));
    // Positions are counted from the member's start, without the 68 bytes of origin.
    EXPECT_EQ(xol_tell(m), c.at + got);
  }
  // From the end of the member, not of the archive.
  ASSERT_EQ(xol_seek(m, -10, SEEK_END), 0);
  EXPECT_EQ(xol_tell(m), 90);
  EXPECT_EQ(read_n(m, 50), data.substr(90));
  // The read before this stopped at the member's end, 100, so going back 4 lands on 96.
  ASSERT_EQ(xol_seek(m, -4, SEEK_CUR), 0);
  EXPECT_EQ(read_n(m, 4), data.substr(96));

  EXPECT_EQ(xol_get_file_size(m), 100u);
  m->member_info->parsed_size = 100000;  // a header claiming more than the archive holds
  // The claimed size is replaced by the size of the whole archive, which bounds what a member can
  // hold.
  EXPECT_EQ(xol_get_file_size(m), archive.size());
  struct stat st;
  EXPECT_EQ(xol_stat(m, &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), archive.size());

  // The member goes before the archive whose stream it shares. Closing it must leave that stream
  // open, as the read of the magic below shows.
  EXPECT_TRUE(xol_close(m));
  ASSERT_EQ(xol_seek(ar, 0, SEEK_SET), 0);
  EXPECT_EQ(read_n(ar, 8), "!<arch>\n");
  close_quietly(ar);
}

// Positioned reads of a member once the archive's bytes are held: the
// member's own offsets, never past its end, and the stream left after the
// bytes read, as a seek and a read leave it.
TEST(CoreIO, PositionedReadsOfAHeldMember) {
  ASSERT_TRUE(xt::tool_present("llvm-ar"));
  xt::TempDir dir;
  std::string data = pattern(100, 5);
  xt::write_file(dir.file("m.bin"), data);
  // A second member puts real bytes after the end of m.bin, so a read bounded only by the file
  // would succeed where it has to be refused.
  xt::write_file(dir.file("n.bin"), pattern(40, 9));
  ASSERT_EQ(xt::run("cd " + xt::quote(dir.path()) + " && llvm-ar rcS lib.a m.bin n.bin").status,
            0);
  xol *ar = xol_openr(dir.file("lib.a").c_str(), nullptr);
  ASSERT_NE(ar, nullptr);
  EXPECT_EQ(read_n(ar, 8), "!<arch>\n");  // the first read holds the file
  xol *m = _xol_new_xol_contained_in(ar);
  m->origin = 68;
  m->member_info = static_cast<member_data *>(calloc(1, sizeof(member_data)));
  m->member_info->parsed_size = 100;

  // The case {60, 41} ends at 101, one byte too far. In the last case the start is 2^64 - 5, and
  // adding 8 wraps round to 3, so a check that compares only the sum with 100 would let it pass.
  struct Case {
    uint64_t at, size;
    bool ok;
  } cases[] = {{0, 100, true}, {99, 1, true}, {100, 0, true}, {60, 41, false},
               {100, 1, false}, {~uint64_t(0) - 4, 8, false}};
  for (const Case &c : cases) {
    std::string buf(c.size, '\0');
    // Cleared so that an error left by the case before is not taken for this one's.
    xol_set_error(xol_error_no_error);
    EXPECT_EQ(_xol_read_at(m, c.at, buf.data(), c.size), c.ok) << c.at;
    const unsigned char *view = _xol_held_view(m, c.at, c.size);
    if (!c.ok) {
      EXPECT_EQ(xol_get_error(), xol_error_file_truncated) << c.at;
      EXPECT_EQ(view, nullptr) << c.at;
      continue;
    }
    EXPECT_EQ(buf, data.substr(c.at, c.size));
    // An empty read at the very end succeeds, but neither the position nor the view is checked for
    // it.
    if (c.size) {
      EXPECT_EQ(xol_tell(m), static_cast<xol_file_ptr>(c.at + c.size));
      ASSERT_NE(view, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(view), c.size), buf);
    }
  }
  // The read of {99, 1} left the stream at 100. This comes back empty only if the refused case at
  // 60 did not move it back into the data.
  EXPECT_EQ(read_n(m, 10), std::string());  // at the member's end
  ASSERT_EQ(xol_seek(m, 90, SEEK_SET), 0);
  EXPECT_EQ(read_n(m, 10), data.substr(90));
  EXPECT_TRUE(xol_close(m));
  close_quietly(ar);

  // A whole table of a large file is read, not viewed in the mapping.
  std::string big = pattern(300000, 2);
  xt::write_file(dir.file("big.bin"), big);
  xol *b = xol_openr(dir.file("big.bin").c_str(), nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(read_n(b, 4), big.substr(0, 4));
  EXPECT_NE(_xol_held_view(b, 1000, 4096), nullptr);
  // The range lies inside the 300000 bytes, so it is its length that rules out a view. A caller
  // must be ready for null here and fall back on _xol_read_at, which serves the same length below
  // (37000 + 262144 = 299144).
  EXPECT_EQ(_xol_held_view(b, 0, 262144), nullptr);
  std::string table(262144, '\0');
  ASSERT_TRUE(_xol_read_at(b, 37000, table.data(), table.size()));
  EXPECT_EQ(table, big.substr(37000, table.size()));
  close_quietly(b);
}

TEST(CoreIO, SeeksOnAFile) {
  xt::TempDir dir;
  std::string path = dir.file("f");
  std::string data = pattern(1000, 1);
  xt::write_file(path, data);
  xol *d = xol_openr(path.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(xol_seek(d, -4, SEEK_END), 0);
  EXPECT_EQ(xol_tell(d), 996);
  EXPECT_EQ(d->position, 996u);
  // Only 4 of the 10 bytes exist. They are delivered, and the short read still sets the truncation
  // error.
  EXPECT_EQ(read_n(d, 10), data.substr(996));
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
  // A seek to the start after the seek from the end really moves.
  ASSERT_EQ(xol_seek(d, 0, SEEK_SET), 0);
  EXPECT_EQ(read_n(d, 5), data.substr(0, 5));
  ASSERT_EQ(xol_seek(d, 10, SEEK_CUR), 0);
  // The 5 bytes read before plus the seek of 10 give 15, and this read then leaves the stream at
  // 20.
  EXPECT_EQ(read_n(d, 5), data.substr(15, 5));
  ASSERT_EQ(xol_seek(d, 0, SEEK_CUR), 0);
  EXPECT_EQ(xol_tell(d), 20);
  // A negative position is refused.
  EXPECT_NE(xol_seek(d, -5000, SEEK_CUR), 0);
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
  // An unknown whence is reported and refused.
  static int asserts;
  // The counter is static because the handler is a plain function pointer, which a lambda with
  // captures cannot become. The old handler is put back below so that later tests are not
  // affected.
  xol_assert_handler_type old =
      xol_set_assert_handler([](const char *, const char *, const char *, int) { asserts++; });
  EXPECT_NE(xol_seek(d, 0, 7), 0);
  EXPECT_EQ(asserts, 1);
  xol_set_assert_handler(old);
  close_quietly(d);
}

TEST(CoreIO, SizesAndTimes) {
  xt::TempDir dir;
  struct Case {
    size_t size;
  } cases[] = {{0}, {1}, {2}, {4096}};
  for (const Case &c : cases) {
    std::string path = dir.file("s" + std::to_string(c.size));
    xt::write_file(path, pattern(c.size, 0));
    xol *d = xol_openr(path.c_str(), nullptr);
    ASSERT_NE(d, nullptr);
    // Repeated calls must agree with the first one, also when the size is 0.
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(xol_get_size(d), c.size) << c.size << " call " << i;
    EXPECT_EQ(xol_get_file_size(d), c.size);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(xol_get_mtime(d), st.st_mtime);
    close_quietly(d);
  }
  // A descriptor without a stream has neither.
  xol *bare = xol_create("bare", nullptr);
  struct stat st;
  EXPECT_EQ(xol_stat(bare, &st), -1);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_EQ(xol_get_size(bare), 0u);
  EXPECT_EQ(xol_get_mtime(bare), 0);
  // Once mod_time_known is set, the stored time is returned and no stream is needed.
  bare->mod_time_known = 1;
  bare->mod_time = 12345;
  EXPECT_EQ(xol_get_mtime(bare), 12345);
  EXPECT_EQ(xol_bread(&st, 1, bare), -1);
  EXPECT_EQ(xol_seek(bare, 0, SEEK_SET), -1);
  EXPECT_EQ(xol_tell(bare), 0);
  EXPECT_TRUE(xol_close(bare));
}

TEST(CoreIO, InMemoryBuffers) {
  xol *d = xol_create("mem", nullptr);
  d->target = FakeTarget::get();
  ASSERT_TRUE(xol_make_writable(d));
  // Growing may move the bytes, so the checks read b->buffer afresh after each write instead of
  // keeping a copy of the pointer.
  const xol_memory_buffer *b = static_cast<const xol_memory_buffer *>(d->stream);

  // Writing past the end after a seek fills the gap with zeros.
  ASSERT_EQ(xol_seek(d, 200, SEEK_SET), 0);
  ASSERT_EQ(xol_bwrite("0123456789", 10, d), 10);
  // The gap of 200 and the 10 bytes written make 210, for which the capacity rounds up to 256.
  EXPECT_EQ(b->size, 210u);
  for (size_t i = 0; i < 200; i++)
    ASSERT_EQ(b->buffer[i], 0) << i;
  // The capacity is a multiple of 128, zero past the size.
  for (size_t i = 210; i < 256; i++)
    ASSERT_EQ(b->buffer[i], 0) << i;
  EXPECT_EQ(xol_tell(d), 210);

  // From the end.
  ASSERT_EQ(xol_seek(d, -5, SEEK_END), 0);
  EXPECT_EQ(xol_tell(d), 205);
  ASSERT_EQ(xol_bwrite("XY", 2, d), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b->buffer) + 200, 10), "01234XY789");
  // On a writable buffer the seek past the end itself raises the size, from 210 to 212, before
  // anything is written.
  ASSERT_EQ(xol_seek(d, 2, SEEK_END), 0);
  EXPECT_EQ(b->size, 212u);

  // Short reads and bad seeks.
  ASSERT_EQ(xol_seek(d, 205, SEEK_SET), 0);
  char buf[20];
  xol_set_error(xol_error_no_error);
  // From 205 to the new end at 212 there are 7 bytes. The next read, at the end, gives 0 and not
  // -1, unlike a read at the end of an archive member.
  EXPECT_EQ(xol_bread(buf, 20, d), 7);
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
  EXPECT_EQ(xol_bread(buf, 20, d), 0);
  EXPECT_NE(xol_seek(d, -1000, SEEK_CUR), 0);
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
  // The refused seek leaves the position at 0, not at 212. The four-byte write further down relies
  // on this to land in bytes 0 to 3.
  EXPECT_EQ(xol_tell(d), 0);
  struct stat st;
  ASSERT_EQ(xol_stat(d, &st), 0);
  EXPECT_EQ(st.st_size, 212);
  void *base;
  xol_size_type len;
  EXPECT_EQ(xol_mmap(d, nullptr, 4, PROT_READ, MAP_PRIVATE, 0, &base, &len), MAP_FAILED);
  EXPECT_EQ(xol_flush(d), 0);
  EXPECT_TRUE(xol_write_bigendian_4byte_int(d, 0x01020304));
  EXPECT_EQ(b->buffer[0], 1);
  EXPECT_EQ(b->buffer[3], 4);
  EXPECT_TRUE(xol_close(d));
}

TEST(CoreIO, MapAFile) {
  xt::TempDir dir;
  std::string path = dir.file("m");
  std::string data = pattern(20000, 5);
  xt::write_file(path, data);
  xol *d = xol_openr(path.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  void *base = nullptr;
  xol_size_type len = 0;
  char *p = static_cast<char *>(
      xol_mmap(d, nullptr, 100, PROT_READ, MAP_PRIVATE, 5000, &base, &len));
  ASSERT_NE(static_cast<void *>(p), MAP_FAILED);
  EXPECT_EQ(std::string(p, 100), data.substr(5000, 100));
  long page = sysconf(_SC_PAGESIZE);
  // Offset 5000 is not on a page boundary, so the mapping starts earlier and p points into it.
  // With pages of 4096 bytes, p is base + 904. Unmapping therefore takes base and len, never p.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % static_cast<uintptr_t>(page), 0u);
  EXPECT_EQ(len % static_cast<xol_size_type>(page), 0u);
  EXPECT_GE(static_cast<char *>(base) + len, p + 100);
  // Done before the next map, which overwrites base and len.
  munmap(base, len);
  // A member maps at its origin.
  xol *m = _xol_new_xol_contained_in(d);
  m->origin = 4096 + 7;
  p = static_cast<char *>(xol_mmap(m, nullptr, 10, PROT_READ, MAP_PRIVATE, 3, &base, &len));
  ASSERT_NE(static_cast<void *>(p), MAP_FAILED);
  // Origin 4103 plus offset 3 is 4106, that is 4096 + 10.
  EXPECT_EQ(std::string(p, 10), data.substr(4096 + 10, 10));
  munmap(base, len);
  EXPECT_TRUE(xol_close(m));
  close_quietly(d);
}

TEST(CoreIO, ByteOrder) {
  // The last byte has its top bit set, so the little-endian 64-bit value is negative when signed
  // while the big-endian one is positive.
  const unsigned char bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  const unsigned char neg[8] = {0xff, 0xfe, 0xfd, 0xfc, 0xfb, 0xfa, 0xf9, 0xf8};
  EXPECT_EQ(xol_getb16(bytes), 0x0102u);
  EXPECT_EQ(xol_getl16(bytes), 0x0201u);
  EXPECT_EQ(xol_getb24(bytes), 0x010203u);
  EXPECT_EQ(xol_getl24(bytes), 0x030201u);
  EXPECT_EQ(xol_getb32(bytes), 0x01020304u);
  EXPECT_EQ(xol_getl32(bytes), 0x04030201u);
  EXPECT_EQ(xol_getb64(bytes), 0x0102030405060788u);
  EXPECT_EQ(xol_getl64(bytes), 0x8807060504030201u);
  EXPECT_EQ(xol_getb_signed_16(neg), -2);
  EXPECT_EQ(xol_getl_signed_16(neg), static_cast<int16_t>(0xfeff));
  EXPECT_EQ(xol_getb_signed_32(neg), static_cast<int32_t>(0xfffefdfc));
  EXPECT_EQ(xol_getl_signed_32(neg), static_cast<int32_t>(0xfcfdfeff));
  EXPECT_EQ(xol_getb_signed_32(bytes), 0x01020304);
  EXPECT_EQ(xol_getb_signed_64(neg), static_cast<int64_t>(0xfffefdfcfbfaf9f8ull));
  EXPECT_EQ(xol_getl_signed_64(bytes), static_cast<int64_t>(0x8807060504030201ull));

  struct Put {
    void (*fn)(uint64_t, void *);
    size_t width;
    std::vector<unsigned char> want;
  } puts[] = {
      {xol_putb16, 2, {0x12, 0x34}},
      {xol_putl16, 2, {0x34, 0x12}},
      {xol_putb24, 3, {0x56, 0x12, 0x34}},
      {xol_putl24, 3, {0x34, 0x12, 0x56}},
      {xol_putb32, 4, {0x9a, 0xbc, 0x56, 0x12}},
      {xol_putl32, 4, {0x12, 0x56, 0xbc, 0x9a}},
  };
  // Paired with puts by index, so both lists must keep the same order.
  uint64_t values[] = {0x1234, 0x1234, 0x561234, 0x561234, 0x9abc5612, 0x9abc5612};
  for (size_t i = 0; i < sizeof puts / sizeof puts[0]; i++) {
    unsigned char out[9];
    memset(out, 0xee, sizeof out);
    // The bits set at the top lie outside each width and must not reach the output. The 0xee byte
    // just after the field shows that nothing is written past it.
    puts[i].fn(values[i] | 0xff00000000000000ull, out);
    EXPECT_EQ(std::vector<unsigned char>(out, out + puts[i].width), puts[i].want) << i;
    EXPECT_EQ(out[puts[i].width], 0xee) << i;
  }
  unsigned char out[9] = {};
  xol_putb64(0x0102030405060708ull, out);
  EXPECT_EQ(xol_getb64(out), 0x0102030405060708ull);
  xol_putl64(0x0102030405060708ull, out);
  EXPECT_EQ(out[0], 0x08);

  for (int bits = 8; bits <= 64; bits += 8) {
    for (bool big : {false, true}) {
      unsigned char buf[8] = {};
      uint64_t v = 0x1122334455667788ull;
      xol_put_bits(v, buf, bits, big);
      // Shifting a 64-bit value by 64 is undefined, so the full width gets its own mask. For 24
      // bits the value read back is 0x667788.
      uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
      EXPECT_EQ(xol_get_bits(buf, bits, big), v & mask) << bits << big;
    }
  }
  unsigned char three[3];
  xol_put_bits(0xaabbccdd, three, 24, true);
  // Only the low 24 bits are stored, so 0xaa is dropped and 0xbb comes first.
  EXPECT_EQ(three[0], 0xbb);
  EXPECT_EQ(three[2], 0xdd);
}

}  // namespace
