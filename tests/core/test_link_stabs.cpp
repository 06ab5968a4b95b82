// Stabs sections in a link: shared strings, repeated include blocks, string
// pieces, dropped functions, the offset map, writing, and malformed input.
// clang emits no stabs, so the objects are yaml2obj descriptions.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/libxol.h"

namespace {

constexpr unsigned N_SO = 0x64, N_LSYM = 0x80, N_BINCL = 0x82, N_EINCL = 0xa2, N_EXCL = 0xc2,
                   N_FUN = 0x24, N_SLINE = 0x44, N_STSYM = 0x26;

// Holds the fields of a 12-byte entry that the tests care about. The byte at offset 5 has no field
// here: encode writes it as zero and decode skips it.
struct Stab {
  uint32_t strx;
  uint8_t type;
  uint16_t desc;
  uint32_t value;
};

// Produces two lowercase digits per byte, high nibble first, so 0x64 becomes "64". This is the
// form the yaml Content fields take.
std::string hex(const std::vector<uint8_t> &b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Writes little-endian fields by shifting, so the result does not depend on the host's byte order.
// For example {1, 0x64, 0, 0x10} becomes 01 00 00 00 64 00 00 00 10 00 00 00.
std::vector<uint8_t> encode(const std::vector<Stab> &v) {
  std::vector<uint8_t> b;
  for (const Stab &s : v) {
    for (int i = 0; i < 4; i++)
      b.push_back(static_cast<uint8_t>(s.strx >> (8 * i)));
    b.push_back(s.type);
    // Filler that keeps desc at offset 6 and value at offset 8, where decode looks for them.
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(s.desc));
    b.push_back(static_cast<uint8_t>(s.desc >> 8));
    for (int i = 0; i < 4; i++)
      b.push_back(static_cast<uint8_t>(s.value >> (8 * i)));
  }
  return b;
}

// Reverses encode. A trailing piece shorter than 12 bytes is ignored, so 30 bytes give two
// entries; callers therefore check the entry count first.
std::vector<Stab> decode(const unsigned char *p, size_t n) {
  std::vector<Stab> v;
  for (size_t i = 0; i + 12 <= n; i += 12) {
    const unsigned char *e = p + i;
    // The top byte is widened to uint32_t before the shift because it would otherwise be promoted
    // to int, and a value of 0x80 or more shifted by 24 does not fit there.
    v.push_back({static_cast<uint32_t>(e[0] | e[1] << 8 | e[2] << 16 | (uint32_t)e[3] << 24), e[4],
                 static_cast<uint16_t>(e[6] | e[7] << 8),
                 static_cast<uint32_t>(e[8] | e[9] << 8 | e[10] << 16 | (uint32_t)e[11] << 24)});
  }
  return v;
}

// A string table builder: offsets of the strings added.
struct Strings {
  // Starts with one NUL so that index 0 means the empty string, and the first string added gets
  // index 1.
  std::string bytes = std::string(1, '\0');
  // Returns the size before appending, which is the new string's offset. Duplicates are not
  // merged: adding the same text twice gives two offsets.
  uint32_t add(const std::string &s) {
    uint32_t at = static_cast<uint32_t>(bytes.size());
    bytes += s;
    bytes += '\0';
    return at;
  }
};

// Owns d, which the destructor closes; stab and str are looked up in d and must not be used after
// that.
struct StabObject {
  xol *d = nullptr;
  asection *stab = nullptr, *str = nullptr;
  StabObject(const xt::TempDir &dir, const std::string &name, const std::vector<Stab> &stabs,
             const std::string &strings) {
    // Both sections are given as hex, so NUL bytes in the string table and deliberately malformed
    // entries reach the object unchanged.
    std::string y =
        "--- !ELF\nFileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: "
        "EM_X86_64}\nSections:\n  - Name: .stab\n    Type: SHT_PROGBITS\n    Content: \"" +
        hex(encode(stabs)) + "\"\n  - Name: .stabstr\n    Type: SHT_STRTAB\n    Content: \"" +
        hex(std::vector<uint8_t>(strings.begin(), strings.end())) + "\"\n";
    xt::write_file(dir.file(name + ".yaml"), y);
    EXPECT_EQ(xt::run("yaml2obj " + xt::quote(dir.file(name + ".yaml")) + " -o " +
                      xt::quote(dir.file(name + ".o")))
                  .status,
              0);
    d = xol_openr(dir.file(name + ".o").c_str(), nullptr);
    EXPECT_TRUE(d && xol_check_format(d, xol_object));
    stab = xol_get_section_by_name(d, ".stab");
    str = xol_get_section_by_name(d, ".stabstr");
  }
  ~StabObject() {
    if (d)
      xol_close(d);
  }
  // Linking reduces stab->size, while the write step takes the input entries, so a non-zero
  // raw_size decides how much is read.
  std::vector<uint8_t> contents() {
    std::vector<uint8_t> b(stab->raw_size ? stab->raw_size : stab->size);
    EXPECT_TRUE(xol_get_section_contents(d, stab, b.data(), 0, b.size()));
    return b;
  }
};

// An object that includes hdr.h, whose one type string names FILE_NUMBER.
std::pair<std::vector<Stab>, std::string> including(const char *file_number) {
  // With a one-digit file number the offsets are 1 for main.c, 8 for hdr.h, 14 for the type string
  // and 30 for the variable, and the table is 39 bytes long.
  Strings s;
  uint32_t so = s.add("main.c"), hdr = s.add("hdr.h"),
           t = s.add(std::string("t:t(") + file_number + ",2)=*(0,1)"), v = s.add("v:G(0,1)");
  // The header comes first, and its desc of 5 counts the entries after it. The include block runs
  // from N_BINCL to N_EINCL with the type string inside, and the variable follows the block so
  // that a kept entry has to move up.
  std::vector<Stab> e = {{0, 0, 5, 0},       {so, N_SO, 0, 0},     {hdr, N_BINCL, 0, 0},
                         {t, N_LSYM, 0, 0},  {0, N_EINCL, 0, 0},   {v, N_LSYM, 0, 0}};
  // A header's value field is the length of the string table piece its entries index into.
  e[0].value = static_cast<uint32_t>(s.bytes.size());
  return {e, s.bytes};
}

// Adds the bytes as unsigned, so characters above 127 would not be subtracted.
uint64_t char_sum(const std::string &s) {
  uint64_t sum = 0;
  for (unsigned char c : s)
    sum += c;
  return sum;
}

TEST(Stabs, RepeatedIncludeBecomesAnExclude) {
  xt::TempDir dir;
  auto [e1, s1] = including("1");
  auto [e2, s2] = including("3");  // differs only in the file number
  StabObject a(dir, "a", e1, s1), b(dir, "b", e2, s2);
  // One state serves both objects: the second include block can be recognised as a repeat only
  // through what linking the first one left here.
  stab_link_state state{};
  stab_section_edits *ea = nullptr, *eb = nullptr;
  // Order matters: the block linked first is kept in full, and the later one is reduced.
  ASSERT_TRUE(_xol_link_section_stabs(a.d, &state, a.stab, a.str, &ea, nullptr));
  ASSERT_TRUE(_xol_link_section_stabs(b.d, &state, b.stab, b.str, &eb, nullptr));
  ASSERT_NE(ea, nullptr);
  ASSERT_NE(eb, nullptr);
  ASSERT_NE(state.stabstr, nullptr);
  EXPECT_STREQ(state.stabstr->name, ".stabstr");
  // The strings now live in the shared table, so neither object's own .stabstr should reach the
  // output.
  EXPECT_TRUE(a.str->flags & SF_EXCLUDE);
  EXPECT_TRUE(b.str->flags & SF_EXCLUDE);
  EXPECT_EQ(a.stab->size, 6u * 12);
  // b drops its header, the type entry and the end of the block.
  EXPECT_EQ(b.stab->size, 3u * 12);
  EXPECT_EQ(state.stabstr->size, _xol_stringtab_size(state.strings));

  // The offset map of b: dropped entries are all ones, later ones move up.
  const xol_vma dropped = ~xol_vma(0);
  // In b the source file entry moves from 12 to 0, the include from 24 to 12 and the variable from
  // 60 to 24.
  xol_vma want[] = {dropped, 0, 12, dropped, dropped, 24};
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(_xol_stab_section_offset(b.stab, eb, i * 12), want[i]) << i;
  EXPECT_EQ(_xol_stab_section_offset(a.stab, ea, 24), 24u);
  // A section without edits maps each offset to itself.
  EXPECT_EQ(_xol_stab_section_offset(b.stab, nullptr, 24), 24u);

  // Written out: b's begin-include is an exclude carrying the first block's
  // sum, which ignores the file number after '('.
  std::string image_path = dir.file("stab.bin");
  xol *out = xol_openw(image_path.c_str(), "binary");
  ASSERT_NE(out, nullptr);
  xol_set_format(out, xol_object);
  std::vector<uint8_t> ca = a.contents(), cb = b.contents();
  asection *oa = xol_make_section_with_flags(out, ".stab", SF_HAS_CONTENTS | SF_ALLOC | SF_LOAD);
  // Six entries from a and three from b make 108 bytes; b is placed at 72, directly after a's six.
  xol_set_section_size(oa, 9 * 12);
  a.stab->out_section = b.stab->out_section = oa;
  a.stab->out_offset = 0;
  b.stab->out_offset = 6 * 12;
  ASSERT_TRUE(_xol_write_section_stabs(out, &state, a.stab, &ea, ca.data()));
  ASSERT_TRUE(_xol_write_section_stabs(out, &state, b.stab, &eb, cb.data()));
  // The file is read back next, so the output has to be closed first.
  ASSERT_TRUE(xol_close(out));
  std::vector<uint8_t> image = xt::read_bytes(image_path);
  std::vector<Stab> got = decode(image.data(), image.size());
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0].type, 0u);                                    // the one header
  EXPECT_EQ(got[0].desc, 8u);                                    // entries - 1
  EXPECT_EQ(got[0].value, _xol_stringtab_size(state.strings));  // shared table size
  // The digits after each '(' are left out, so "1" and "3" give the same sum, 742 for this string.
  uint64_t sum = char_sum("t:t(,2)=*(,1)");
  EXPECT_EQ(got[2].type, N_BINCL);
  EXPECT_EQ(got[2].value, sum);
  EXPECT_EQ(got[7].type, N_EXCL);
  EXPECT_EQ(got[7].value, sum);
  EXPECT_EQ(got[6].type, N_SO);
  EXPECT_EQ(got[8].type, N_LSYM);
  // Every string index points at its string in the shared table.
  EXPECT_EQ(got[1].strx, _xol_stringtab_add(state.strings, "main.c", true, true));
  EXPECT_EQ(got[8].strx, _xol_stringtab_add(state.strings, "v:G(0,1)", true, true));
  EXPECT_EQ(got[2].strx, got[7].strx);

  // The shared strings, written where the output section says.
  std::string path = dir.file("strings.bin");
  xol *sout = xol_openw(path.c_str(), "binary");
  ASSERT_NE(sout, nullptr);
  xol_set_format(sout, xol_object);
  asection *os = xol_make_section(sout, ".stabstr");
  os->contents_pos = 0;
  os->size = state.stabstr->size;
  state.stabstr->out_section = os;
  state.stabstr->out_offset = 0;
  xol_size_type strsize = state.stabstr->size;
  ASSERT_TRUE(_xol_write_stab_strings(sout, &state));
  EXPECT_EQ(state.strings, nullptr);
  // sout is still open while the file is read, so buffered bytes must be flushed first.
  ASSERT_EQ(xol_flush(sout), 0);
  std::vector<uint8_t> strs = xt::read_bytes(path);
  ASSERT_GE(strs.size(), strsize);
  EXPECT_EQ(strs[0], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(strs.data()) + got[1].strx), "main.c");
  xol_close(sout);
}

TEST(Stabs, StringPiecesAndDroppedFunctions) {
  xt::TempDir dir;
  // Two pieces: the second's indices count from the end of the first.
  Strings p1, p2;
  // f1 and f2 are both 1, and only the piece they belong to tells them apart. The first piece is
  // 10 bytes long, so g's string lies at 10 + 1 = 11 in the joined table.
  uint32_t f1 = p1.add("f:F(0,1)"), f2 = p2.add("g:F(0,1)"), sv = p2.add("sv:S(0,1)");
  // Entries 0 and 4 are headers, 1 to 3 describe f, 5 to 7 describe g, and 8 is a static variable.
  // An N_FUN with string index 0 closes a function.
  std::vector<Stab> e = {
      {0, 0, 2, 0},          {f1, N_FUN, 0, 0x10},  {0, N_SLINE, 3, 0}, {0, N_FUN, 0, 4},
      {0, 0, 3, 0},          {f2, N_FUN, 0, 0x20},  {0, N_SLINE, 4, 0}, {0, N_FUN, 0, 4},
      {sv, N_STSYM, 0, 0x30}};
  e[0].value = static_cast<uint32_t>(p1.bytes.size());
  e[4].value = static_cast<uint32_t>(p2.bytes.size());
  StabObject o(dir, "p", e, p1.bytes + p2.bytes);
  stab_link_state state{};
  stab_section_edits *ed = nullptr;
  xol_size_type stroff = 0;
  ASSERT_TRUE(_xol_link_section_stabs(o.d, &state, o.stab, o.str, &ed, &stroff));
  // The pieces are 10 and 20 bytes, so the running offset ends at 30.
  EXPECT_EQ(stroff, p1.bytes.size() + p2.bytes.size());
  EXPECT_EQ(o.stab->size, 8u * 12);  // the second header goes
  // new_index is addressed by input entry number, so g is still entry 5 although the header before
  // it was dropped.
  EXPECT_EQ(ed->new_index[5], _xol_stringtab_add(state.strings, "g:F(0,1)", true, true));
  EXPECT_EQ(ed->new_index[8], _xol_stringtab_add(state.strings, "sv:S(0,1)", true, true));

  // The code of f (value field at 12 + 8) and the variable went away.
  auto deleted = [](xol_vma offset, void *) { return offset == 1 * 12 + 8 || offset == 8 * 12 + 8; };
  ASSERT_TRUE(_xol_discard_section_stabs(o.d, o.stab, ed, deleted, nullptr));
  // Dropping f takes its line entry and closing N_FUN along, three entries in all; with the
  // variable gone too, 8 - 4 = 4 remain.
  EXPECT_EQ(o.stab->size, 4u * 12);
  const xol_vma dropped = ~xol_vma(0);
  xol_vma want[] = {0, dropped, dropped, dropped, dropped, 12, 24, 36, dropped};
  for (int i = 0; i < 9; i++)
    EXPECT_EQ(_xol_stab_section_offset(o.stab, ed, i * 12), want[i]) << i;
  // Nothing more to drop.
  EXPECT_FALSE(_xol_discard_section_stabs(o.d, o.stab, ed, deleted, nullptr));
  _xol_write_stab_strings(o.d, &state);
}

TEST(Stabs, MalformedInputIsRefused) {
  xt::TempDir dir;
  // The four-byte tables accept indices 0 to 3, so 3 passes and 9 fails. Index 40 sits inside an
  // include block, whose strings are also read to compare blocks. Lengths are passed explicitly
  // because the strings contain NULs.
  struct Case {
    const char *what;
    std::vector<Stab> stabs;
    std::string strings;
    bool ok;
  } cases[] = {
      {"index past the table", {{0, 0, 1, 4}, {9, N_LSYM, 0, 0}}, std::string("\0abc", 4), false},
      {"index in a block past the table",
       {{0, 0, 3, 6}, {1, N_BINCL, 0, 0}, {40, N_LSYM, 0, 0}, {0, N_EINCL, 0, 0}},
       std::string("\0h.h\0\0", 6), false},
      // A table without a final NUL: the last string ends at the table's end.
      {"no final NUL", {{0, 0, 1, 4}, {1, N_LSYM, 0, 0}}, std::string("\0abc", 4), true},
      {"index at the last byte", {{0, 0, 1, 4}, {3, N_LSYM, 0, 0}}, std::string("\0abc", 4), true},
  };
  std::vector<std::string> msgs;
  // The handler is a plain function pointer, so its lambda cannot capture msgs; a static pointer
  // gives it access.
  static std::vector<std::string> *sink;
  sink = &msgs;
  xol_error_handler_type old =
      xol_set_error_handler([](const char *fmt, va_list) { sink->push_back(fmt); });
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    msgs.clear();
    // The same file name is reused on each pass, after the previous object's destructor has closed
    // it.
    StabObject o(dir, "bad", c.stabs, c.strings);
    stab_link_state state{};
    stab_section_edits *ed = nullptr;
    EXPECT_EQ(_xol_link_section_stabs(o.d, &state, o.stab, o.str, &ed, nullptr), c.ok);
    if (!c.ok) {
      ASSERT_EQ(msgs.size(), 1u);
      // The handler stores the unexpanded format string, so only its fixed text can be matched.
      EXPECT_NE(msgs[0].find("stabs entry has invalid string index"), std::string::npos);
      EXPECT_EQ(xol_get_error(), xol_error_bad_value);
    } else {
      // c_str() supplies the NUL the table lacks, so index 1 stands for "abc" and index 3 for "c".
      EXPECT_EQ(_xol_stringtab_add(state.strings, c.strings.c_str() + c.stabs[1].strx, true, true),
                ed->new_index[1]);
    }
    _xol_write_stab_strings(o.d, &state);
  }
  // The recording handler writes into the local msgs, so it must not stay installed after the test
  // returns.
  xol_set_error_handler(old);

  // Sections that are left alone: a size that is not a multiple of 12.
  StabObject o(dir, "odd", {{0, 0, 0, 1}}, std::string("\0", 1));
  // encode yields multiples of 12, so the odd size is set by hand. Linking still succeeds, but
  // creates neither edits nor a string table.
  o.stab->size = 11;
  stab_link_state state{};
  stab_section_edits *ed = nullptr;
  EXPECT_TRUE(_xol_link_section_stabs(o.d, &state, o.stab, o.str, &ed, nullptr));
  EXPECT_EQ(ed, nullptr);
  EXPECT_EQ(state.strings, nullptr);
}

// The first entry has type N_SO rather than 0. Treating it as a header would replace desc 7 and
// value 0x1234 with an entry count and a table size.
TEST(Stabs, WithoutAHeaderNoEntryTakesTheHeaderFields) {
  xt::TempDir dir;
  Strings st;
  uint32_t so = st.add("main.c");
  StabObject o(dir, "nohdr", {{so, N_SO, 7, 0x1234}, {0, N_SLINE, 3, 8}}, st.bytes);
  stab_link_state state{};
  stab_section_edits *ed = nullptr;
  ASSERT_TRUE(_xol_link_section_stabs(o.d, &state, o.stab, o.str, &ed, nullptr));
  std::string image_path = dir.file("nohdr.bin");
  xol *out = xol_openw(image_path.c_str(), "binary");
  ASSERT_NE(out, nullptr);
  xol_set_format(out, xol_object);
  asection *oa = xol_make_section_with_flags(out, ".stab", SF_HAS_CONTENTS | SF_ALLOC | SF_LOAD);
  xol_set_section_size(oa, 24);
  o.stab->out_section = oa;
  std::vector<uint8_t> c = o.contents();
  ASSERT_TRUE(_xol_write_section_stabs(out, &state, o.stab, &ed, c.data()));
  ASSERT_TRUE(xol_close(out));
  std::vector<uint8_t> image = xt::read_bytes(image_path);
  std::vector<Stab> got = decode(image.data(), image.size());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].desc, 7u);
  EXPECT_EQ(got[0].value, 0x1234u);
  EXPECT_EQ(got[0].strx, _xol_stringtab_add(state.strings, "main.c", true, true));
  _xol_write_stab_strings(o.d, &state);
}

TEST(Stabs, TypeNames) {
  EXPECT_STREQ(xol_get_stab_name(0x24), "FUN");
  EXPECT_STREQ(xol_get_stab_name(0xc2), "EXCL");
  EXPECT_STREQ(xol_get_stab_name(0xfe), "LENG");
  EXPECT_EQ(xol_get_stab_name(0x36), nullptr);
  EXPECT_EQ(xol_get_stab_name(0), nullptr);
  // Counting over the whole byte range catches a name gained or lost that the spot checks above
  // would miss.
  int named = 0;
  for (int c = 0; c < 256; c++)
    named += xol_get_stab_name(c) != nullptr;
  EXPECT_EQ(named, 56);
}

}  // namespace
