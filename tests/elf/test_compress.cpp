// Compressed debugging sections: the ELF compression header and the "ZLIB"
// prefix, inflation on demand, damaged streams, compression for output and
// the class conversion of copied headers.
#include <cstring>

#include <zlib.h>

#include "tests/elf/readobj_util.h"

using xt::File;
using xt::open_object;

namespace {

// Two lower-case digits for each byte, high half first, so 0x4f gives "4f". section_yaml puts the
// result into the Content field, which yaml2obj reads back as bytes.
std::string hex(const std::vector<uint8_t> &b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// compressBound gives the worst-case length, so the output buffer cannot be too small. compress
// then overwrites len with the length really used, and the resize drops the unused tail, which
// would otherwise count as part of the stream.
std::vector<uint8_t> deflate_bytes(const std::vector<uint8_t> &in) {
  uLongf len = compressBound(in.size());
  std::vector<uint8_t> out(len);
  EXPECT_EQ(compress(out.data(), &len, in.data(), in.size()), Z_OK);
  out.resize(len);
  return out;
}

// Gives an empty vector when zlib reports an error or the data does not fill out_size exactly.
// Callers compare with non-empty data, so either failure shows up as a mismatch.
std::vector<uint8_t> inflate_bytes(const uint8_t *in, size_t n, size_t out_size) {
  std::vector<uint8_t> out(out_size);
  uLongf len = out_size;
  if (uncompress(out.data(), &len, in, n) != Z_OK || len != out_size)
    return {};
  return out;
}

// Repeats an 18-letter phrase, so the data shrinks well under zlib. The seed is the step through
// the phrase: 1 reads it in order, 7 visits all 18 letters in another order, and 3 cycles through
// only six of them. The modulus keeps the index off the terminating NUL.
std::vector<uint8_t> text_bytes(size_t n, unsigned seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = static_cast<uint8_t>("debug information "[(i * seed) % 18]);
  return v;
}

// The prefix is 12 bytes: four letters and the size as eight big-endian bytes, so 3000 ends in 0b
// b8. The size is whatever the caller states and is not checked against the stream, which lets the
// damage tests state a wrong one.
std::vector<uint8_t> zlib_prefixed(uint64_t size, const std::vector<uint8_t> &stream) {
  std::vector<uint8_t> v = {'Z', 'L', 'I', 'B'};
  for (int i = 7; i >= 0; i--)
    v.push_back(static_cast<uint8_t>(size >> (8 * i)));
  v.insert(v.end(), stream.begin(), stream.end());
  return v;
}

// ELF64 little-endian compression header.
std::vector<uint8_t> chdr64(uint64_t size, uint64_t align, uint32_t type = 1) {
  // The type sits in bytes 0 to 3, the size in 8 to 15 and the alignment in 16 to 23. Bytes 4 to 7
  // are the reserved word and keep the zero they start with. As in zlib_prefixed, the values need
  // not fit the stream that is appended later.
  std::vector<uint8_t> v(24, 0);
  for (int i = 0; i < 4; i++)
    v[i] = static_cast<uint8_t>(type >> (8 * i));
  for (int i = 0; i < 8; i++) {
    v[8 + i] = static_cast<uint8_t>(size >> (8 * i));
    v[16 + i] = static_cast<uint8_t>(align >> (8 * i));
  }
  return v;
}

// The sections text goes in as it stands, so each entry must already be indented as a list item
// under "Sections:", the way section_yaml writes it.
std::string yaml_with(const std::string &sections) {
  return "--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ELFDATA2LSB\n  Type: ET_REL\n"
         "  Machine: EM_X86_64\nSections:\n" +
         sections;
}

// With compressed_flag the section is marked SHF_COMPRESSED and the content must begin with a
// chdr64 header. Without it only the name and the first bytes of the content can show that the
// section is compressed.
std::string section_yaml(const std::string &name, const std::vector<uint8_t> &content,
                         bool compressed_flag = false) {
  std::string s = "  - Name: " + name + "\n    Type: SHT_PROGBITS\n";
  if (compressed_flag)
    s += "    Flags: [ SHF_COMPRESSED ]\n    AddressAlign: 8\n";
  s += "    Content: \"" + hex(content) + "\"\n";
  return s;
}

// An empty result can mean a failed read or an empty section, so callers that care must look at ok
// as well. The size is taken after the read, and the buffer is freed on both paths: free does
// nothing if the pointer is still null.
std::vector<uint8_t> section_bytes(xol *d, asection *s, bool *ok) {
  unsigned char *buf = nullptr;
  *ok = xol_malloc_and_get_section(d, s, &buf);
  std::vector<uint8_t> v;
  if (*ok && buf)
    v.assign(buf, buf + s->size);
  free(buf);
  return v;
}

// clang -gz=zlib objects of both classes: every compressed section inflates
// to what llvm-objcopy's decompression gives.
TEST(Compress, ClangCompressedDebugSections) {
  // The second set of flags builds an ELF32 object, whose compression header is 12 bytes instead
  // of 24.
  for (const char *flags : {"-c -g -gz=zlib", "-c -g -gz=zlib -m32"}) {
    SCOPED_TRACE(flags);
    xt::TempDir dir;
    std::string obj = dir.file("z.o"), plain = dir.file("p.o");
    ASSERT_TRUE(xt::compile(xt::read_file(xt::source_path("tests/fixtures/elf/sample.c")),
                            "sample.c", flags, obj, dir));
    ASSERT_EQ(xt::run("llvm-objcopy --decompress-debug-sections " + xt::quote(obj) + " " +
                      xt::quote(plain))
                  .status,
              0);
    // The same object is opened twice: raw shows the sections as stored, d with their sizes and
    // contents as inflated. The loop walks d and looks up the partner in raw by name.
    File raw(open_object(obj));
    File d(open_object(obj, nullptr, XF_DECOMPRESS_DEBUG));
    ASSERT_TRUE(raw);
    ASSERT_TRUE(d);
    int compressed = 0;
    for (asection *s = d->first_section; s; s = s->next) {
      // The ELF section header kept for the section still carries SHF_COMPRESSED although d was
      // opened for decompression, so it can pick out the sections to check.
      if (!(elf_section_private(s)->header.flags & SHF_COMPRESSED))
        continue;
      compressed++;
      SCOPED_TRACE(s->name);
      // Looked at before the contents are asked for: the section already has a state of its own
      // and a non-zero packed_size, while its size is the inflated one compared below.
      EXPECT_EQ(s->compress_state, CSTAT_SIZED);
      EXPECT_NE(s->packed_size, 0u);
      std::string dump = dir.file("dump.bin");
      // The reference bytes come from the copy that llvm-objcopy has already decompressed. The
      // file "x" is only the output that the command has to write, and nothing reads it.
      ASSERT_EQ(xt::run("llvm-objcopy --dump-section " + std::string(s->name) + "=" +
                        xt::quote(dump) + " " + xt::quote(plain) + " " + xt::quote(dir.file("x")))
                    .status,
                0);
      std::vector<uint8_t> want = xt::read_bytes(dump);
      EXPECT_EQ(s->size, want.size());
      bool ok;
      EXPECT_EQ(section_bytes(d.d, s, &ok), want);
      EXPECT_TRUE(ok);
      EXPECT_TRUE(s->flags & SF_ELF_RENAME);
      // Without the flag the stored bytes are read as they are.
      asection *r = xol_get_section_by_name(raw.d, s->name);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->compress_state, CSTAT_NONE);
      EXPECT_TRUE(xol_is_section_compressed(raw.d, r));
      EXPECT_EQ(xol_get_compression_header_size(raw.d, r),
                strstr(flags, "-m32") ? 12 : 24);
      EXPECT_EQ(r->size, elf_section_private(r)->header.size);
    }
    // Without this count the test would pass without checking anything if clang left every section
    // uncompressed.
    EXPECT_GE(compressed, 2);
  }
}

// The "ZLIB" layout: one or more concatenated streams; a ".zdebug" name is
// turned into ".debug" for link inputs only.
TEST(Compress, ZlibPrefixAndConcatenatedStreams) {
  xt::TempDir dir;
  // Different steps make the two parts differ, so a result with the parts swapped, or with the
  // first one repeated, cannot pass for the right one.
  std::vector<uint8_t> a = text_bytes(3000, 1), b = text_bytes(5000, 7);
  std::vector<uint8_t> sa = deflate_bytes(a), sb = deflate_bytes(b);
  std::vector<uint8_t> both = sa;
  // One prefix states 8000 bytes for two streams of 3000 and 5000. The reader must go on with the
  // second stream when the first one ends; stopping there would leave 5000 bytes unfilled.
  both.insert(both.end(), sb.begin(), sb.end());
  std::vector<uint8_t> joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  std::string path = dir.file("z.o");
  ASSERT_TRUE(xt::yaml2obj(yaml_with(section_yaml(".zdebug_info", zlib_prefixed(joined.size(), both)) +
                             section_yaml(".zdebug_line", zlib_prefixed(a.size(), sa))),
                   path));
  {
    File d(open_object(path, nullptr, XF_DECOMPRESS_DEBUG));
    ASSERT_TRUE(d);
    asection *info = xol_get_section_by_name(d.d, ".zdebug_info");
    ASSERT_NE(info, nullptr);
    // For an ordinary open the rename is only marked by the flag: the section is still found under
    // its ".zdebug" name.
    EXPECT_TRUE(info->flags & SF_ELF_RENAME);
    EXPECT_EQ(info->size, joined.size());
    bool ok;
    EXPECT_EQ(section_bytes(d.d, info, &ok), joined);
    EXPECT_TRUE(ok);
    asection *line = xol_get_section_by_name(d.d, ".zdebug_line");
    EXPECT_EQ(section_bytes(d.d, line, &ok), a);
    // The caller's buffer is filled in place.
    std::vector<uint8_t> mine(a.size());
    // A non-null pointer passed in means the caller supplies the memory. The vector goes on owning
    // it, so the address must come back unchanged.
    unsigned char *p = mine.data();
    ASSERT_TRUE(xol_get_full_section_contents(d.d, line, &p));
    EXPECT_EQ(p, mine.data());
    EXPECT_EQ(mine, a);
  }
  {
    // Opened by hand because file_flags and linker_input have to be set before xol_check_format
    // reads the sections. Nothing closes this descriptor automatically, hence the xol_close at the
    // end of the block.
    xol *x = xol_openr(path.c_str(), nullptr);
    ASSERT_NE(x, nullptr);
    x->file_flags |= XF_DECOMPRESS_DEBUG;
    x->linker_input = 1;
    ASSERT_TRUE(xol_check_format(x, xol_object));
    EXPECT_NE(xol_get_section_by_name(x, ".debug_info"), nullptr);
    EXPECT_EQ(xol_get_section_by_name(x, ".zdebug_info"), nullptr);
    xol_close(x);
  }
}

// Streams that end early, fill less than the stated size, or state sizes
// that cannot be: errors, never uninitialised memory returned as success.
TEST(Compress, DamagedStreamsAndSizes) {
  xt::TempDir dir;
  std::vector<uint8_t> a = text_bytes(4000, 3);
  std::vector<uint8_t> s = deflate_bytes(a);
  std::vector<uint8_t> cut(s.begin(), s.begin() + s.size() / 2);
  std::vector<uint8_t> junk = s;
  // The first two bytes are the zlib header. The damage lies behind it, so the stream still starts
  // like a good one and the error only appears while inflating.
  junk[5] ^= 0xff;
  junk[6] ^= 0x55;

  // The cases fail at one of two points. If recognised is false, opening for decompression already
  // fails; if it is true, the open succeeds and the error comes when the contents are read.
  // with_header chooses the section name and the SHF_COMPRESSED flag.
  struct Case {
    const char *name;
    std::vector<uint8_t> content;
    bool with_header;
    bool recognised;  // with XF_DECOMPRESS_DEBUG
  };
  // States 4100 bytes for a stream that yields 4000, so the last 100 would never be written.
  std::vector<uint8_t> h_big = chdr64(a.size() + 100, 1);
  h_big.insert(h_big.end(), s.begin(), s.end());
  std::vector<uint8_t> h_cut = chdr64(a.size(), 1);
  h_cut.insert(h_cut.end(), cut.begin(), cut.end());
  // Cut to 32 bits this size would be 0.
  std::vector<uint8_t> h_4g = chdr64(0x100000000ull, 1);
  h_4g.insert(h_4g.end(), s.begin(), s.end());
  // Cut to 32 bits this size would be 4000, exactly what the stream yields, so a reader that lost
  // the upper half would take the section for a good one.
  std::vector<uint8_t> h_4g1 = chdr64(0x100000000ull + a.size(), 1);
  h_4g1.insert(h_4g1.end(), s.begin(), s.end());
  // The largest 64-bit value: adding even one byte to it wraps round to zero.
  std::vector<uint8_t> h_huge = chdr64(~0ull, 1);
  h_huge.insert(h_huge.end(), s.begin(), s.end());
  // Only the type differs from a good header. The stream behind it is still zlib data, so the
  // refusal has to come from the type field.
  std::vector<uint8_t> h_type = chdr64(a.size(), 1, 2);
  h_type.insert(h_type.end(), s.begin(), s.end());
  std::vector<uint8_t> h_align3 = chdr64(a.size(), 3);
  h_align3.insert(h_align3.end(), s.begin(), s.end());

  const Case cases[] = {
      {"zlib_stated_too_big", zlib_prefixed(a.size() + 100, s), false, true},
      {"zlib_stream_cut", zlib_prefixed(a.size(), cut), false, true},
      {"zlib_stream_junk", zlib_prefixed(a.size(), junk), false, true},
      {"zlib_4gib", zlib_prefixed(0x100000000ull, s), false, false},
      {"chdr_stated_too_big", h_big, true, true},
      {"chdr_stream_cut", h_cut, true, true},
      {"chdr_4gib", h_4g, true, false},
      {"chdr_4gib_plus", h_4g1, true, false},
      {"chdr_all_ones", h_huge, true, false},
      {"chdr_zstd", h_type, true, false},
      {"chdr_align3", h_align3, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(std::string(c.name) + ".o");
    std::string name = c.with_header ? ".debug_info" : ".zdebug_info";
    ASSERT_TRUE(xt::yaml2obj(yaml_with(section_yaml(name, c.content, c.with_header)), path));
    // Read as stored, the file is fine.
    {
      File d(open_object(path));
      ASSERT_TRUE(d);
      asection *sec = xol_get_section_by_name(d.d, name.c_str());
      bool ok;
      EXPECT_EQ(section_bytes(d.d, sec, &ok), c.content);
      EXPECT_TRUE(ok);
    }
    xol_error_code err;
    File d(open_object(path, nullptr, XF_DECOMPRESS_DEBUG, &err));
    // A refused file has no sections to look at, so the rest of the loop body is for the
    // recognised cases only.
    EXPECT_EQ(static_cast<bool>(d), c.recognised) << xol_errmsg(err);
    if (!d)
      continue;
    asection *sec = xol_get_section_by_name(d.d, name.c_str());
    ASSERT_NE(sec, nullptr);
    unsigned char *buf = nullptr;
    // Clears the error left by earlier calls, so that the bad_value checked below must come from
    // this read. The buffer must stay null on failure, which leaves the caller nothing to free.
    xol_set_error(xol_error_no_error);
    EXPECT_FALSE(xol_malloc_and_get_section(d.d, sec, &buf));
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  }
}

// Detection rules: ".debug_str" may begin with "ZLIB" as plain text; the
// ELF header's alignment must be a power of two.
TEST(Compress, DetectionRules) {
  xt::TempDir dir;
  std::vector<uint8_t> a = text_bytes(600);
  // Twelve bytes, as long as a whole prefix, so the length cannot rule it out. What tells it from
  // a compressed section is the printable 'a' where the highest byte of the size would be.
  std::vector<uint8_t> letter = {'Z', 'L', 'I', 'B', 'a', 'b', 'c', 0, 'x', 'y', 'z', 0};
  std::vector<uint8_t> zero = zlib_prefixed(a.size(), deflate_bytes(a));
  // An alignment of 0 is accepted like 1: the query below reports power 0 for it.
  std::vector<uint8_t> h0 = chdr64(a.size(), 0);
  std::vector<uint8_t> st = deflate_bytes(a);
  h0.insert(h0.end(), st.begin(), st.end());
  std::string path = dir.file("d.o");
  ASSERT_TRUE(xt::yaml2obj(yaml_with("  - Name: .debug_str\n    Type: SHT_PROGBITS\n    Content: \"" +
                             hex(letter) + "\"\n" + section_yaml(".zdebug_str", zero) +
                             section_yaml(".debug_line", h0, true)),
                   path));
  File d(open_object(path));
  ASSERT_TRUE(d);
  asection *str = xol_get_section_by_name(d.d, ".debug_str");
  EXPECT_FALSE(xol_is_section_compressed(d.d, str));
  asection *zstr = xol_get_section_by_name(d.d, ".zdebug_str");
  // The query returns true for both layouts and h tells them apart: 0 for the "ZLIB" prefix, which
  // has no ELF header, and 24 for the ELF64 header.
  int h;
  xol_size_type usize;
  unsigned int apow;
  EXPECT_TRUE(xol_is_section_compressed_with_header(d.d, zstr, &h, &usize, &apow));
  EXPECT_EQ(h, 0);
  EXPECT_EQ(usize, a.size());
  asection *line = xol_get_section_by_name(d.d, ".debug_line");
  EXPECT_TRUE(xol_is_section_compressed_with_header(d.d, line, &h, &usize, &apow));
  EXPECT_EQ(h, 24);
  EXPECT_EQ(apow, 0u);

  // A "ZLIB" .debug_str followed by a NUL byte is compressed.
  std::vector<uint8_t> nul = zlib_prefixed(0x10, deflate_bytes(std::vector<uint8_t>(16, 'q')));
  // Guards the input itself. The size 0x10 is stored big-endian as seven zero bytes and 10, so the
  // byte after the letters is the NUL that the case depends on.
  ASSERT_EQ(nul[4], 0);
  std::string p2 = dir.file("d2.o");
  ASSERT_TRUE(xt::yaml2obj(yaml_with("  - Name: .debug_str\n    Type: SHT_PROGBITS\n    Content: \"" +
                             hex(nul) + "\"\n"),
                   p2));
  File d2(open_object(p2, nullptr, XF_DECOMPRESS_DEBUG));
  ASSERT_TRUE(d2);
  asection *s2 = xol_get_section_by_name(d2.d, ".debug_str");
  EXPECT_EQ(s2->compress_state, CSTAT_SIZED);
  bool ok;
  EXPECT_EQ(section_bytes(d2.d, s2, &ok), std::vector<uint8_t>(16, 'q'));

  // Empty sections read as nothing.
  unsigned char *buf = reinterpret_cast<unsigned char *>(1);
  asection *text = nullptr;
  for (asection *s = d2->first_section; s; s = s->next)
    if (s->size == 0)
      text = s;
  // The pointer starts as a non-null marker, so finding null shows that the call reset it. If the
  // file has no section of size 0, this part is skipped.
  if (text) {
    EXPECT_TRUE(xol_get_full_section_contents(d2.d, text, &buf));
    EXPECT_EQ(buf, nullptr);
  }
}

// Compressing debugging sections for output: with the ELF header (alignment
// 8, the old alignment in the header) or the "ZLIB" prefix; contents that do
// not shrink stay as they are.
TEST(Compress, CompressForOutput) {
  xt::TempDir dir;
  std::vector<uint8_t> text = text_bytes(2000);
  std::vector<uint8_t> noise(100);
  // A fixed start value gives the same bytes on every run. They have no repeats for deflate to
  // use, so with the header added the result would be larger than the 100 bytes put in.
  uint32_t x = 12345;
  for (uint8_t &c : noise) {
    x = x * 1103515245 + 12345;
    c = static_cast<uint8_t>(x >> 16);
  }
  std::string path = dir.file("c.o");
  ASSERT_TRUE(xt::yaml2obj(yaml_with("  - Name: .debug_info\n    Type: SHT_PROGBITS\n    AddressAlign: 4\n"
                             "    Content: \"" +
                             hex(text) +
                             "\"\n  - Name: .debug_line\n    Type: SHT_PROGBITS\n"
                             "    Content: \"" +
                             hex(noise) + "\"\n"),
                   path));
  for (bool with_header : {true, false}) {
    SCOPED_TRACE(with_header);
    uint32_t flags = XF_COMPRESS_DEBUG | (with_header ? XF_COMPRESS_WITH_HEADER : 0);
    File d(open_object(path, nullptr, flags));
    ASSERT_TRUE(d);
    asection *info = xol_get_section_by_name(d.d, ".debug_info");
    ASSERT_NE(info, nullptr);
    // The packed bytes are already in memory once the file is open, and size counts them together
    // with their header or prefix.
    EXPECT_EQ(info->compress_state, CSTAT_HELD);
    EXPECT_TRUE(info->flags & SF_ELF_RENAME);
    ASSERT_NE(info->contents, nullptr);
    EXPECT_LT(info->size, text.size());
    if (with_header) {
      // Power 3 is the 8-byte alignment of the ELF64 header. The section's own alignment of 4
      // moves into the header at offset 16, where a reader finds it again after inflating.
      EXPECT_EQ(info->align_power, 3u);
      EXPECT_TRUE(elf_section_private(info)->header.flags & SHF_COMPRESSED);
      const uint8_t *c = info->contents;
      EXPECT_EQ(c[0], 1);
      EXPECT_EQ(xol_getl64(c + 8), text.size());
      EXPECT_EQ(xol_getl64(c + 16), 4u);
      EXPECT_EQ(inflate_bytes(c + 24, info->size - 24, text.size()), text);
    } else {
      // The prefix has no field for the alignment, and the section itself drops to power 0. The
      // size follows the four letters in big-endian order, so the stream starts at byte 12.
      EXPECT_EQ(info->align_power, 0u);
      EXPECT_EQ(memcmp(info->contents, "ZLIB", 4), 0);
      EXPECT_EQ(xol_getb64(info->contents + 4), text.size());
      EXPECT_EQ(inflate_bytes(info->contents + 12, info->size - 12, text.size()), text);
    }
    asection *line = xol_get_section_by_name(d.d, ".debug_line");
    // The section was loaded for the attempt, so its contents are held although its state says
    // that it is not compressed.
    EXPECT_EQ(line->compress_state, CSTAT_NONE);
    ASSERT_NE(line->contents, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(line->contents, line->contents + 100), noise);
    EXPECT_EQ(line->size, 100u);
  }
  // Wrong states are refused.
  File d(open_object(path));
  ASSERT_TRUE(d);
  asection *info = xol_get_section_by_name(d.d, ".debug_info");
  unsigned char *b = static_cast<unsigned char *>(malloc(10));
  EXPECT_FALSE(xol_compress_section(d.d, info, b));  // not a writing descriptor
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
}

// A compressed section copied between ELF32 and ELF64 gets the other
// class's header: 112 bytes become 124, and back.
TEST(Compress, ClassConversion) {
  xt::TempDir dir;
  std::string o32 = dir.file("a32.o"), o64 = dir.file("a64.o");
  std::string src = xt::read_file(xt::source_path("tests/fixtures/elf/sample.c"));
  ASSERT_TRUE(xt::compile(src, "f.c", "-c -g -gz=zlib -m32", o32, dir));
  ASSERT_TRUE(xt::compile(src, "f.c", "-c -g -gz=zlib", o64, dir));
  File d32(open_object(o32)), d64(open_object(o64));
  ASSERT_TRUE(d32);
  ASSERT_TRUE(d64);
  // Gives null when no section carries the flag, so callers assert on the result before using it.
  auto first_compressed = [](xol *d) -> asection * {
    for (asection *s = d->first_section; s; s = s->next)
      if (elf_section_private(s)->header.flags & SHF_COMPRESSED)
        return s;
    return nullptr;
  };
  asection *s32 = first_compressed(d32.d);
  ASSERT_NE(s32, nullptr);
  xol_size_type n = s32->size;
  // The difference is that of the two headers, 24 - 12 = 12. Between files of the same class the
  // size stays as it is.
  EXPECT_EQ(xol_convert_section_size(d32.d, s32, d64.d, n), n + 12);
  EXPECT_EQ(xol_convert_section_size(d32.d, s32, d32.d, n), n);
  unsigned char *buf = nullptr;
  ASSERT_TRUE(xol_malloc_and_get_section(d32.d, s32, &buf));
  xol_size_type usize;
  unsigned apow;
  // The size and alignment have to be read, and the payload copied, before the conversion, which
  // gets the address of buf and changes what it refers to.
  ASSERT_TRUE(xol_check_compression_header(d32.d, buf, s32, &usize, &apow));
  std::vector<uint8_t> data(buf + 12, buf + n);
  xol_size_type out_size = 0;
  ASSERT_TRUE(xol_convert_section_contents(d32.d, s32, d64.d, &buf, &out_size));
  EXPECT_EQ(out_size, n + 12);
  EXPECT_EQ(xol_getl32(buf), 1u);
  EXPECT_EQ(xol_getl32(buf + 4), 0u);
  EXPECT_EQ(xol_getl64(buf + 8), usize);
  // The query gives the alignment as a power while the header stores the value itself, so a power
  // of 2 must appear as 4.
  EXPECT_EQ(xol_getl64(buf + 16), uint64_t(1) << apow);
  EXPECT_EQ(std::vector<uint8_t>(buf + 24, buf + out_size), data);
  free(buf);

  asection *s64 = first_compressed(d64.d);
  ASSERT_NE(s64, nullptr);
  xol_size_type m = s64->size;
  EXPECT_EQ(xol_convert_section_size(d64.d, s64, d32.d, m), m - 12);
  // Reset because the block from the first half has just been freed. A stale pointer would look
  // like a buffer supplied by the caller.
  buf = nullptr;
  ASSERT_TRUE(xol_malloc_and_get_section(d64.d, s64, &buf));
  std::vector<uint8_t> data64(buf + 24, buf + m);
  ASSERT_TRUE(xol_convert_section_contents(d64.d, s64, d32.d, &buf, &out_size));
  EXPECT_EQ(out_size, m - 12);
  // In the ELF32 header the type is also the first word, but the payload starts at byte 12. It
  // must be the same bytes as before: only the header is rewritten, the stream is not packed
  // again.
  EXPECT_EQ(xol_getl32(buf), 1u);
  EXPECT_EQ(std::vector<uint8_t>(buf + 12, buf + out_size), data64);
  free(buf);
}

}  // namespace

namespace {

// A compressed section whose header says it inflates to nothing reads as
// empty: the caller's buffer stays the caller's (nothing is lost or
// replaced by null) and none is made for a caller without one.
TEST(Compress, ZeroSizeHeaderKeepsTheCallersBuffer) {
  xt::TempDir dir;
  // The header says 0 bytes while the stream really holds 100, so the stated size has to win over
  // the stream.
  std::vector<uint8_t> content = chdr64(0, 1);
  std::vector<uint8_t> s = deflate_bytes(text_bytes(100));
  content.insert(content.end(), s.begin(), s.end());
  std::string path = dir.file("zero.o");
  ASSERT_TRUE(xt::yaml2obj(yaml_with(section_yaml(".debug_line", content, true)), path));
  File d(open_object(path, nullptr, XF_DECOMPRESS_DEBUG));
  ASSERT_TRUE(d);
  asection *sec = xol_get_section_by_name(d.d, ".debug_line");
  ASSERT_NE(sec, nullptr);
  EXPECT_EQ(sec->size, 0u);
  // The pointer is kept twice, so that a replaced or cleared buf can be noticed and the block can
  // still be freed through mine.
  unsigned char *mine = static_cast<unsigned char *>(malloc(16));
  unsigned char *buf = mine;
  EXPECT_TRUE(xol_get_full_section_contents(d.d, sec, &buf));
  EXPECT_EQ(buf, mine);
  free(mine);
  buf = nullptr;
  EXPECT_TRUE(xol_get_full_section_contents(d.d, sec, &buf));
  EXPECT_EQ(buf, nullptr);
}

}  // namespace
