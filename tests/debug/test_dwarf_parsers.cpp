// The DWARF reader's parsers over hand-made section images: unit headers,
// abbreviations and forms, line programs, range lists and abstract
// instances, with their error messages.
#include <gtest/gtest.h>

#include <cstring>

#include "debug/dwarf2-internal.h"
#include "debug/debug_util.h"

using namespace xol_dwarf;

namespace {

// Builds section images by appending. The appending methods return the object itself, so calls
// chain and change it in place. Fixed-width numbers go in little-endian.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes &u8(uint64_t v) {
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Bytes &un(uint64_t v, int n) {
    for (int i = 0; i < n; i++)
      b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes &u16(uint64_t v) { return un(v, 2); }
  Bytes &u32(uint64_t v) { return un(v, 4); }
  Bytes &u64(uint64_t v) { return un(v, 8); }
  Bytes &uleb(uint64_t v) {
    // Seven bits go out per round, lowest first, with the top bit set while more follow: 200
    // becomes 0xc8 0x01. The test at the end of the loop makes 0 come out as one byte.
    do {
      uint8_t c = v & 0x7f;
      v >>= 7;
      b.push_back(c | (v ? 0x80 : 0));
    } while (v);
    return *this;
  }
  Bytes &sleb(int64_t v) {
    bool more = true;
    while (more) {
      uint8_t c = v & 0x7f;
      v >>= 7;
      // Output stops once the rest is pure sign and bit 6 of the last byte already shows that
      // sign. So -5 fits in 0x7b, while 64 needs 0xc0 0x00, as 0x40 alone would read back as -64.
      more = !((v == 0 && !(c & 0x40)) || (v == -1 && (c & 0x40)));
      b.push_back(c | (more ? 0x80 : 0));
    }
    return *this;
  }
  Bytes &str(const char *s) {
    b.insert(b.end(), s, s + strlen(s) + 1);
    return *this;
  }
  Bytes &add(const Bytes &o) {
    b.insert(b.end(), o.b.begin(), o.b.end());
    return *this;
  }
  size_t size() const { return b.size(); }
};

// A unit: the length field (32-bit, 64-bit or the zero-then-length form)
// followed by BODY.
enum LengthKind { len32, len64, len_zero32 };
// The length counts the body alone and not itself, so a unit is 4, 12 or 8 bytes longer than its
// body for len32, len64 and len_zero32. Offsets into a section have to include that.
Bytes unit_with(const Bytes &body, LengthKind kind = len32) {
  Bytes u;
  if (kind == len64)
    u.u32(0xffffffff).u64(body.size());
  else if (kind == len_zero32)
    u.u32(0).u32(body.size());
  else
    u.u32(body.size());
  return u.add(body);
}

// Version 2-4 header fields after the length.
Bytes v4_header(unsigned version = 4, uint64_t abbrev_offset = 0, unsigned addr_size = 8,
                unsigned offset_size = 4) {
  Bytes h;
  h.u16(version).un(abbrev_offset, offset_size).u8(addr_size);
  return h;
}

// Feeds section images straight into a stash, so that the parsers run without loading them from an
// object; a small compiled object only supplies the owner that the stash and units need. Tests
// fill the buffers first and then call a parser. Table tests run TearDown and SetUp again before
// each case, and cap is not replaced then.
class DwarfBuffers : public ::testing::Test {
 protected:
  xt::TempDir dir;
  std::unique_ptr<dt::Opened> obj;
  dwarf2_stash st{};
  void *pinfo = &st;
  xt::Messages cap;

  void SetUp() override {
    ASSERT_TRUE(xt::compile("int x;\n", "t.c", "-c", dir.file("t.o"), dir));
    obj = std::make_unique<dt::Opened>(dir.file("t.o"));
    ASSERT_NE(obj->d, nullptr);
    st.owner = obj->d;
    st.section_names = debug_section_name_table;
    st.main.owner = obj->d;
    ASSERT_TRUE(create_abbrev_cache(&st.main));
    ASSERT_TRUE(create_abbrev_cache(&st.alt));
  }
  void TearDown() override {
    // Googletest also runs TearDown after a fatal failure in SetUp, when obj can still be null.
    if (obj && obj->d)
      _xol_dwarf2_cleanup_debug_info(obj->d, &pinfo);
  }
  // The buffer comes from malloc and has a zero byte behind the data that the size leaves out, so
  // an empty image still gets memory of its own. Whatever *buf held before is not released: fill
  // each buffer once per SetUp.
  static void set(uint8_t **buf, uint64_t *size, const Bytes &v) {
    *buf = static_cast<uint8_t *>(malloc(v.size() + 1));
    if (v.size())
      memcpy(*buf, v.b.data(), v.size());
    (*buf)[v.size()] = 0;
    *size = v.size();
  }
  void set_info(const Bytes &v) {
    set(&st.main.info_buffer, &st.main.info_size, v);
    st.main.info_pos = st.main.info_buffer;
  }
  void set_abbrev(const Bytes &v) { set(&st.main.abbrev_buffer, &st.main.abbrev_size, v); }
  std::vector<comp_unit *> read_all_units() {
    std::vector<comp_unit *> r;
    // Null ends the walk both at the end of the section and at a unit that is refused, so the
    // number of units tells how far it got.
    while (comp_unit *u = stash_comp_unit(&st, &st.main))
      r.push_back(u);
    return r;
  }
  // A unit record for parsing pieces outside a .debug_info.
  comp_unit make_unit(unsigned version = 4, unsigned addr_size = 8) {
    // Fields not set here are zero, and the pointers lead into the fixture, so the unit must not
    // outlive it. comp_dir is the /cd at the front of the file names expected from line lookups.
    comp_unit u{};
    u.owner = obj->d;
    u.file = &st.main;
    u.stash = &st;
    u.version = version;
    u.address_size = static_cast<uint8_t>(addr_size);
    u.offset_size = 4;
    u.comp_dir = "/cd";
    return u;
  }
};

// --- Unit headers, abbreviations and forms ---

// Abbreviation 1: a compile unit without children, name and comp_dir as
// strings.
Bytes plain_abbrevs(uint32_t name_form = DW_FORM_string) {
  Bytes a;
  a.uleb(1).uleb(DW_TAG_compile_unit).u8(0);
  a.uleb(DW_AT_name).uleb(name_form).uleb(DW_AT_comp_dir).uleb(DW_FORM_string);
  // The first two zeros close the attribute list; the third, read as abbreviation code 0, ends the
  // table.
  a.uleb(0).uleb(0).uleb(0);
  return a;
}

Bytes cu_die(const char *name = "a.c", const char *comp_dir = "/src") {
  Bytes d;
  d.uleb(1).str(name).str(comp_dir);
  return d;
}

// The member units is how many units the walk must give before it stops. first_name and
// offset_size are looked at only when that is not 0, and a null message means none is checked.
struct HeaderCase {
  const char *name;
  Bytes info;
  Bytes abbrev;
  size_t units;
  const char *first_name;
  const char *message;
  unsigned offset_size;
};

TEST_F(DwarfBuffers, UnitHeaders) {
  Bytes v5_type;
  // In version 5 the unit type and address size come before the abbreviation offset. A type unit
  // adds an 8-byte signature and a 4-byte type offset, skeleton and split units an 8-byte id, and
  // the first DIE is only found if those are stepped over.
  v5_type.u16(5).u8(DW_UT_type).u8(8).u32(0).u64(0x1122334455667788).u32(0).add(cu_die("t.c"));
  Bytes v5_skeleton;
  v5_skeleton.u16(5).u8(DW_UT_skeleton).u8(8).u32(0).u64(0xabcdef).add(cu_die("skel.c"));
  Bytes v5_split;
  v5_split.u16(5).u8(DW_UT_split_compile).u8(8).u32(0).u64(0x1234).add(cu_die("split.c"));
  Bytes v5_compile;
  v5_compile.u16(5).u8(DW_UT_compile).u8(8).u32(0).add(cu_die("after.c"));
  Bytes strx_die;
  strx_die.uleb(1).uleb(3).str("/src");

  // The offset size does not simply follow the width of the length: the zero-then-length case has
  // a 4-byte length yet an 8-byte abbreviation offset. In the last case the length says 1000 and 7
  // bytes follow.
  std::vector<HeaderCase> cases = {
      {"v4", unit_with(v4_header().add(cu_die())), plain_abbrevs(), 1, "a.c", nullptr, 4},
      {"64-bit length", unit_with(v4_header(4, 0, 8, 8).add(cu_die()), len64), plain_abbrevs(), 1,
       "a.c", nullptr, 8},
      {"zero then 32-bit length", unit_with(v4_header(3, 0, 8, 8).add(cu_die()), len_zero32),
       plain_abbrevs(), 1, "a.c", nullptr, 8},
      {"v2 address size 4", unit_with(v4_header(2, 0, 4).add(cu_die())), plain_abbrevs(), 1,
       "a.c", nullptr, 4},
      {"v5 type unit", unit_with(v5_type), plain_abbrevs(), 1, "t.c", nullptr, 4},
      {"v5 skeleton and split units are skipped by their header size",
       unit_with(v5_skeleton).add(unit_with(v5_split)).add(unit_with(v5_compile)),
       plain_abbrevs(), 3, "skel.c", nullptr, 4},
      {"address size 1", unit_with(v4_header(4, 0, 1).add(cu_die())), plain_abbrevs(), 0, nullptr,
       "DWARF error: found address size '1', this reader can only handle address sizes '2', "
       "'4' and '8'",
       0},
      {"address size 16", unit_with(v4_header(4, 0, 16).add(cu_die())), plain_abbrevs(), 0,
       nullptr,
       "DWARF error: found address size '16', this reader can not handle sizes greater than "
       "'8'",
       0},
      {"version 7", unit_with(v4_header(7).add(cu_die())), plain_abbrevs(), 0, nullptr,
       "DWARF error: found dwarf version '7', this reader only handles version 2, 3, 4 and 5 "
       "information",
       0},
      {"version 0 stops quietly", unit_with(v4_header(0).add(cu_die())), plain_abbrevs(), 0,
       nullptr, nullptr, 0},
      {"strx name", unit_with(v4_header(5 - 1).add(strx_die)), plain_abbrevs(DW_FORM_strx), 0,
       nullptr, "DWARF error: invalid or unhandled FORM value: 0x1a", 0},
      {"missing abbreviation", unit_with(v4_header().u8(7)), plain_abbrevs(), 0, nullptr,
       "DWARF error: could not find abbrev number 7", 0},
      {"length past the section", Bytes().u32(1000).add(v4_header()), plain_abbrevs(), 0, nullptr,
       nullptr, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    set_info(c.info);
    set_abbrev(c.abbrev);
    auto units = read_all_units();
    ASSERT_EQ(units.size(), c.units);
    if (c.units) {
      comp_unit *first = units[0];
      ASSERT_NE(first->name, nullptr);
      EXPECT_STREQ(first->name, c.first_name);
      EXPECT_EQ(first->offset_size, c.offset_size);
      EXPECT_STREQ(first->comp_dir, "/src");
    }
    if (c.message)
      EXPECT_TRUE(cap.saw(c.message)) << c.message;
    // The walk of the file has stopped for good.
    EXPECT_EQ(stash_comp_unit(&st, &st.main), nullptr);
  }
}

TEST_F(DwarfBuffers, StrpPastDebugStrReportsAndKeepsTheUnit) {
  set_info(unit_with(v4_header().uleb(1).u32(100).str("/src")));
  set_abbrev(plain_abbrevs(DW_FORM_strp));
  set(&st.main.string_buffer, &st.main.string_size, Bytes().str("abc"));
  auto units = read_all_units();
  // The bad offset costs only the string: .debug_str has 4 bytes, "abc" and its zero, so offset
  // 100 is refused, yet the unit comes out with a null name.
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0]->name, nullptr);
  EXPECT_TRUE(cap.saw("DWARF error: offset (100) greater than or equal to .debug_str size (4)"));
}

TEST_F(DwarfBuffers, CompDirHostPrefix) {
  set_info(unit_with(v4_header().add(cu_die("a.c", "host.:/src")))
               .add(unit_with(v4_header().add(cu_die("b.c", "C:/src")))));
  set_abbrev(plain_abbrevs());
  auto units = read_all_units();
  ASSERT_EQ(units.size(), 2u);
  EXPECT_STREQ(units[0]->comp_dir, "/src");
  EXPECT_STREQ(units[1]->comp_dir, "C:/src");
}

TEST_F(DwarfBuffers, AbbreviationTablesAreSharedAndEndAtARepeatedCode) {
  // Table A at 0 (code 1: string name), table B right behind it (code 1
  // again, but with a data1 language before the name).
  Bytes a = plain_abbrevs();
  a.b.pop_back();  // table A ends where table B's first code repeats code 1
  // Table A is 9 bytes: 3 for the declaration's head, 4 for two attributes, 2 for the closing
  // pair. So the third unit's offset of 9 reads table B from its own start.
  size_t b_offset = a.size();
  a.uleb(1).uleb(DW_TAG_compile_unit).u8(0);
  a.uleb(DW_AT_language).uleb(DW_FORM_data1).uleb(DW_AT_name).uleb(DW_FORM_string);
  a.uleb(DW_AT_comp_dir).uleb(DW_FORM_string).uleb(0).uleb(0).uleb(0);
  Bytes info = unit_with(v4_header().add(cu_die("one.c")));
  info.add(unit_with(v4_header().add(cu_die("two.c"))));
  info.add(unit_with(v4_header(4, b_offset).uleb(1).u8(0x0c).str("three.c").str("/src")));
  set_info(info);
  set_abbrev(a);
  auto units = read_all_units();
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0]->abbrevs, units[1]->abbrevs);
  EXPECT_NE(units[0]->abbrevs, units[2]->abbrevs);
  EXPECT_STREQ(units[2]->name, "three.c");
  EXPECT_EQ(units[2]->language, 0x0cu);
  abbrev_decl *d = lookup_abbrev(1, units[0]->abbrevs);
  ASSERT_NE(d, nullptr);
  // Table B's declaration of code 1 has three attributes. Two here, and nothing chained behind,
  // show that reading A stopped at the repeated code.
  EXPECT_EQ(d->num_attrs, 2u);
  EXPECT_EQ(d->next, nullptr);
}

TEST_F(DwarfBuffers, IndirectFormsNestWithoutRecursion) {
  Bytes a;
  a.uleb(1).uleb(DW_TAG_compile_unit).u8(0).uleb(DW_AT_name).uleb(DW_FORM_indirect);
  a.uleb(0).uleb(0).uleb(0);
  Bytes body = v4_header();
  body.uleb(1);
  // Each of these bytes says that the real form comes next. A reader calling itself per level
  // would need 200000 nested calls before reaching the string.
  for (int i = 0; i < 200000; i++)
    body.u8(DW_FORM_indirect);
  body.u8(DW_FORM_string).str("deep.c");
  set_info(unit_with(body));
  set_abbrev(a);
  auto units = read_all_units();
  ASSERT_EQ(units.size(), 1u);
  EXPECT_STREQ(units[0]->name, "deep.c");
}

TEST_F(DwarfBuffers, ImplicitConstAtTheEndOfAUnit) {
  Bytes a;
  a.uleb(1).uleb(DW_TAG_compile_unit).u8(0);
  a.uleb(DW_AT_name).uleb(DW_FORM_string);
  // The value sits in the abbreviation and takes no bytes in the unit. As the last attribute it is
  // read when the position is already at the unit's end, which must not count as running over.
  a.uleb(DW_AT_language).uleb(DW_FORM_implicit_const).sleb(0x1d);
  a.uleb(0).uleb(0).uleb(0);
  Bytes body;
  body.u16(5).u8(DW_UT_compile).u8(8).u32(0).uleb(1).str("c11.c");
  set_info(unit_with(body));
  set_abbrev(a);
  auto units = read_all_units();
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0]->language, 0x1du);
  EXPECT_FALSE(cap.saw("info pointer extends beyond end of attributes"));
}

// --- Range lists ---

TEST_F(DwarfBuffers, DebugRangesBaseMarkerInFourByteAddresses) {
  comp_unit u = make_unit(4, 4);
  u.base_address = 0x100;
  Bytes r;
  r.u32(0x10).u32(0x20);        // [0x110, 0x120)
  // The marker has the width of an address, so here it is 0xffffffff and not 64 bits of ones.
  // Taken for a normal pair it would leave the base at 0x100 and 0x5010 uncovered.
  r.u32(0xffffffff).u32(0x5000);  // base 0x5000
  r.u32(0x10).u32(0x20);        // [0x5010, 0x5020)
  // These zeros end the list and also serve the last check: the list is 32 bytes, so from offset
  // 28 just 4 of a pair's 8 bytes are left.
  r.u32(0).u32(0);
  set(&st.main.ranges_buffer, &st.main.ranges_size, r);
  ASSERT_TRUE(read_ranges(&u, &u.ranges, 0));
  EXPECT_TRUE(ranges_hold(&u.ranges, 0x118));
  EXPECT_TRUE(ranges_hold(&u.ranges, 0x5010));
  EXPECT_FALSE(ranges_hold(&u.ranges, 0x5020));
  EXPECT_FALSE(ranges_hold(&u.ranges, 0xffffffff));
  // A list that runs off the section fails.
  EXPECT_FALSE(read_ranges(&u, &u.ranges, r.size() - 4));
}

TEST_F(DwarfBuffers, RnglistsKinds) {
  comp_unit u = make_unit(5, 8);
  Bytes r;
  r.u8(DW_RLE_base_address).u64(0x1000);
  r.u8(DW_RLE_offset_pair).uleb(0x10).uleb(0x20);  // [0x1010, 0x1020)
  r.u8(DW_RLE_offset_pair).uleb(0x30).uleb(0x30);  // empty: no range, no error
  r.u8(DW_RLE_start_end).u64(0x2000).u64(0x2010);
  r.u8(DW_RLE_start_length).u64(0x3000).uleb(8);
  r.u8(DW_RLE_end_of_list);
  size_t bad = r.size();
  // A second list, starting at bad, whose start is an index into an address table instead of an
  // address. Reading it must fail, and a separate unit keeps it apart from the ranges above.
  r.u8(DW_RLE_startx_length).uleb(1).uleb(4).u8(DW_RLE_end_of_list);
  set(&st.main.rnglists_buffer, &st.main.rnglists_size, r);
  ASSERT_TRUE(read_rnglists(&u, &u.ranges, 0));
  for (uint64_t in : {0x1010ull, 0x101full, 0x2000ull, 0x3007ull})
    EXPECT_TRUE(ranges_hold(&u.ranges, in)) << std::hex << in;
  for (uint64_t out : {0x100full, 0x1020ull, 0x1030ull, 0x2010ull, 0x3008ull})
    EXPECT_FALSE(ranges_hold(&u.ranges, out)) << std::hex << out;
  comp_unit u2 = make_unit(5, 8);
  EXPECT_FALSE(read_rnglists(&u2, &u2.ranges, bad));
}

// --- Line programs ---

// A version 4 (or 2) line program header for 8-byte addresses, with the
// directory "inc" and the files a.c (no directory) and b.h (in inc).
Bytes line_header(unsigned version, unsigned min_inst, unsigned max_ops) {
  Bytes h;
  h.u8(min_inst);
  if (version >= 4)
    h.u8(max_ops);
  // The values are the default statement flag, line base, line range and opcode base. The last,
  // 13, calls for exactly 12 operand counts in the loop below.
  h.u8(1).u8(static_cast<uint8_t>(-5)).u8(14).u8(13);
  for (uint8_t n : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1})
    h.u8(n);
  h.str("inc").u8(0);
  h.str("a.c").uleb(0).uleb(0).uleb(0).str("b.h").uleb(1).uleb(0).uleb(0).u8(0);
  Bytes all;
  all.u16(version).u32(h.size()).add(h);
  return all;
}

// Encodes line program operations. The registers carry over between calls, and of these operations
// only copy and end_sequence give a row, so an address, line or file set earlier applies to the
// next copy.
struct Program {
  Bytes b;
  Program &set_address(uint64_t a) {
    b.u8(0).uleb(9).u8(2).u64(a);
    return *this;
  }
  Program &advance_pc(uint64_t n) {
    b.u8(2).uleb(n);
    return *this;
  }
  Program &advance_line(int64_t n) {
    b.u8(3).sleb(n);
    return *this;
  }
  Program &set_file(uint64_t f) {
    b.u8(4).uleb(f);
    return *this;
  }
  Program &copy() {
    b.u8(1);
    return *this;
  }
  Program &end_sequence() {
    b.u8(0).uleb(1).u8(1);
    return *this;
  }
};

struct LineCase {
  const char *name;
  Bytes program;
  std::vector<std::pair<uint64_t, uint32_t>> found;  // address, line
  std::vector<uint64_t> missing;
};

class LinePrograms : public DwarfBuffers {
 protected:
  // Stores the table in the unit because find_line_row gets nothing but the unit to search.
  line_table *decode(const Bytes &whole, comp_unit *u) {
    set(&st.main.line_buffer, &st.main.line_size, whole);
    u->has_line_info = true;
    u->line_table = decode_line_program(u);
    return u->line_table;
  }
  static Bytes program_unit(const Bytes &header, const Bytes &ops) {
    Bytes body = header;
    body.add(ops);
    return unit_with(body);
  }
};

TEST_F(LinePrograms, RowOrderSequencesAndLookups) {
  // Sequences are each a list of (address, line delta) operations.
  auto seq = [](std::vector<std::pair<uint64_t, int>> rows, uint64_t end) {
    Program p;
    int line = 1;
    for (auto [a, l] : rows) {
      p.set_address(a).advance_line(l - line).copy();
      line = l;
    }
    p.set_address(end).end_sequence();
    return p.b;
  };
  std::vector<LineCase> cases = {
      {"rows in order", seq({{0x1000, 3}, {0x1008, 4}}, 0x1010),
       {{0x1000, 3}, {0x1007, 3}, {0x1008, 4}, {0x100f, 4}},
       {0xfff, 0x1010}},
      {"a row inserted in front of a sequence lowers its start",
       seq({{0x1010, 10}, {0x1020, 20}, {0x1000, 5}}, 0x1030),
       {{0x1000, 5}, {0x1004, 5}, {0x1010, 10}, {0x1025, 20}},
       {0x1030, 0xff0}},
      {"rows out of order deep inside a sequence",
       seq({{0x2000, 1}, {0x2010, 2}, {0x2020, 3}, {0x2030, 4}, {0x2018, 9}}, 0x2040),
       {{0x2010, 2}, {0x2018, 9}, {0x201f, 9}, {0x2020, 3}},
       {0x2040}},
      {"two rows at one address keep the later", seq({{0x3000, 1}, {0x3000, 2}}, 0x3010),
       {{0x3000, 2}, {0x300f, 2}},
       {0x3010}},
      {"identical sequences keep the later one",
       Bytes(seq({{0x4000, 7}}, 0x4010)).add(seq({{0x4000, 8}}, 0x4010)),
       {{0x4004, 8}},
       {}},
      {"a nested sequence is dropped, an overlapping one trimmed",
       Bytes(seq({{0x5000, 1}}, 0x5100))
           .add(seq({{0x5010, 2}}, 0x5020))
           .add(seq({{0x50f0, 3}}, 0x5200)),
       {{0x5015, 1}, {0x50f8, 1}, {0x5100, 3}, {0x51ff, 3}},
       {0x5200}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    comp_unit u = make_unit();
    ASSERT_NE(decode(program_unit(line_header(4, 1, 1), c.program), &u), nullptr);
    for (auto [addr, line] : c.found) {
      const char *file = nullptr;
      uint32_t l = 0;
      EXPECT_NE(find_line_row(&u, addr, &file, &l, nullptr), 0u) << std::hex << addr;
      EXPECT_EQ(l, line) << std::hex << addr;
      EXPECT_STREQ(file, "/cd/a.c");
    }
    for (uint64_t addr : c.missing) {
      const char *file = "x";
      uint32_t l = 0;
      EXPECT_EQ(find_line_row(&u, addr, &file, &l, nullptr), 0u) << std::hex << addr;
      EXPECT_EQ(file, nullptr);
    }
  }
}

TEST_F(LinePrograms, FileNamesDiscriminatorsAndOperationIndex) {
  Program p;
  p.set_address(0x4000).advance_pc(3).copy();          // 0x4000, op_index 3, line 1
  p.advance_pc(2).advance_line(1);                      // one instruction on, op_index 1
  p.b.u8(0).uleb(2).u8(4).uleb(5);                      // discriminator 5
  p.set_file(2).copy();                                 // 0x4004, line 2, b.h
  // Four operations make an instruction of 4 bytes. From index 1, advancing 8 gives 9: two
  // instructions on, to 0x400c, index 1. The sequence therefore ends at 0x4000 + 4 * 3.
  p.advance_pc(8).end_sequence();
  comp_unit u = make_unit();
  ASSERT_NE(decode(program_unit(line_header(4, 4, 4), p.b), &u), nullptr);
  const char *file = nullptr;
  uint32_t line = 0, disc = 0;
  ASSERT_NE(find_line_row(&u, 0x4003, &file, &line, &disc), 0u);
  EXPECT_EQ(line, 1u);
  EXPECT_STREQ(file, "/cd/a.c");
  EXPECT_EQ(disc, 0u);
  ASSERT_NE(find_line_row(&u, 0x4004, &file, &line, &disc), 0u);
  EXPECT_EQ(line, 2u);
  EXPECT_STREQ(file, "/cd/inc/b.h");
  EXPECT_EQ(disc, 5u);
  // The unit's ranges follow the sequence.
  EXPECT_TRUE(ranges_hold(&u.ranges, 0x4000));
  EXPECT_FALSE(ranges_hold(&u.ranges, 0x4000 + 4 * 3));
}

TEST_F(LinePrograms, MalformedPrograms) {
  struct Bad {
    const char *name;
    Bytes whole;
    const char *message;
  };
  Program hp0;
  // A length of 0 leaves no room even for the opcode byte, so the 0x80 behind it lies outside the
  // operation.
  hp0.set_address(0x10).b.u8(0).uleb(0).u8(0x80);
  Program hp_huge;
  hp_huge.set_address(0x10).b.u8(0).uleb(0x7fffffffffffull).u8(0x80);
  Program unknown_ext;
  unknown_ext.b.u8(0).uleb(3).u8(0x33).u8(1).u8(2);
  Bytes v1 = line_header(4, 1, 1);
  v1.b[0] = 1;
  Bytes max_ops0 = line_header(4, 1, 0);
  // The too small section has 8 bytes in all: length, version and 2 more. For the cut header, 8
  // further bytes follow the unit so that the section is large enough to get past that check, and
  // the prologue then runs out inside the unit's own 8 bytes.
  std::vector<Bad> cases = {
      {"HP opcode of length 0", program_unit(line_header(4, 1, 1), hp0.b),
       "DWARF error: mangled line number section"},
      {"unknown extended opcode", program_unit(line_header(4, 1, 1), unknown_ext.b),
       "DWARF error: mangled line number section"},
      {"version 1", program_unit(v1, Bytes()), "DWARF error: unhandled .debug_line version 1"},
      {"maximum operations 0", program_unit(max_ops0, Bytes()),
       "DWARF error: invalid maximum operations per instruction"},
      {"length past the section", Bytes().u32(0x1000).add(line_header(4, 1, 1)),
       "DWARF error: line info data is bigger (0x1000) than the space remaining in the section"},
      {"too small", Bytes().u32(4).u16(4).u16(0), "DWARF error: line info section is too small (8)"},
      {"header cut short", unit_with(Bytes().u16(4).u32(3).u8(1).u8(1)).add(Bytes().u32(0).u32(0)),
       "DWARF error: ran out of room reading prologue"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    comp_unit u = make_unit();
    EXPECT_EQ(decode(c.whole, &u), nullptr);
    EXPECT_TRUE(cap.saw(c.message)) << c.message;
  }
  // A huge skip stays inside the program: the decode simply ends there.
  TearDown();
  SetUp();
  comp_unit u = make_unit();
  EXPECT_NE(decode(program_unit(line_header(4, 1, 1), hp_huge.b), &u), nullptr);
}

TEST_F(LinePrograms, Version5TablesWithAMissingDirectory) {
  // Directories named in DW_FORM_strp are not taken: directory 1 has no
  // name and counts as none.
  set(&st.main.string_buffer, &st.main.string_size, Bytes().str("dir0").str("dir1"));
  Bytes h;
  h.u8(8).u8(0);  // address size, segment selector size
  Bytes rest;
  rest.u8(1).u8(1).u8(1).u8(static_cast<uint8_t>(-5)).u8(14).u8(13);
  for (uint8_t n : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1})
    rest.u8(n);
  rest.u8(1).uleb(DW_LNCT_path).uleb(DW_FORM_strp).uleb(2).u32(0).u32(5);
  rest.u8(2).uleb(DW_LNCT_path).uleb(DW_FORM_string).uleb(DW_LNCT_directory_index)
      .uleb(DW_FORM_udata);
  rest.uleb(2).str("main.c").uleb(0).str("x.c").uleb(1);
  Bytes hdr;
  // In version 5 the two sizes stand before the header length, so the length counts rest and
  // leaves them out.
  hdr.u16(5).add(h).u32(rest.size()).add(rest);
  Program p;
  // No file is set, so the register keeps its starting value 1, and version 5 counts files from 0:
  // that is x.c, the file in directory 1.
  p.set_address(0x100).copy().set_address(0x110).end_sequence();
  comp_unit u = make_unit(5, 8);
  ASSERT_NE(decode(program_unit(hdr, p.b), &u), nullptr);
  const char *file = nullptr;
  uint32_t line = 0;
  ASSERT_NE(find_line_row(&u, 0x100, &file, &line, nullptr), 0u);
  EXPECT_STREQ(file, "/cd/x.c");
  EXPECT_EQ(line, 1u);
}

// --- The DIE pass and abstract instances ---

class DiePass : public DwarfBuffers {
 protected:
  // A unit whose first subprogram starts a chain of CHAIN specifications;
  // the chain ends in a subprogram named "f".
  void build_chain(int chain) {
    Bytes a;
    a.uleb(1).uleb(DW_TAG_compile_unit).u8(1).uleb(DW_AT_name).uleb(DW_FORM_string)
        .uleb(DW_AT_stmt_list).uleb(DW_FORM_sec_offset).uleb(0).uleb(0);
    a.uleb(2).uleb(DW_TAG_subprogram).u8(0).uleb(DW_AT_specification).uleb(DW_FORM_ref4)
        .uleb(0).uleb(0);
    a.uleb(3).uleb(DW_TAG_subprogram).u8(0).uleb(DW_AT_name).uleb(DW_FORM_string).uleb(0)
        .uleb(0);
    a.uleb(0);
    Bytes body = v4_header();
    body.uleb(1).str("a.c").u32(0);
    // Where the first subprogram starts, counted from the unit's length field: 4 + 16 = 20. A DIE
    // of code 2 takes 5 bytes, one for the code and four for the reference, so the first points to
    // 25, each to its neighbour, and the last to the named one.
    const uint64_t first = 4 + body.size();
    for (int i = 0; i < chain; i++)
      body.uleb(2).u32(first + 5 * (i + 1));
    body.uleb(3).str("f").u8(0);
    set_info(unit_with(body));
    set_abbrev(a);
    Program p;
    p.set_address(0).copy().set_address(0x10).end_sequence();
    Bytes lh = line_header(4, 1, 1);
    lh.add(p.b);
    set(&st.main.line_buffer, &st.main.line_size, unit_with(lh));
  }
};

TEST_F(DiePass, SpecificationChains) {
  build_chain(5);
  comp_unit *u = stash_comp_unit(&st, &st.main);
  ASSERT_NE(u, nullptr);
  ASSERT_TRUE(comp_unit_maybe_decode_line_info(u));
  ASSERT_NE(u->functions, nullptr);
  int named = 0;
  for (funcinfo *f = u->functions; f; f = f->prev_func)
    if (f->name && strcmp(f->name, "f") == 0)
      named++;
  // Five DIEs take the name through the chain and the sixth has it itself.
  EXPECT_EQ(named, 6);

  TearDown();
  SetUp();
  // Here 150 references must be followed for the first name, more than the reader allows, and the
  // whole unit fails.
  build_chain(150);
  u = stash_comp_unit(&st, &st.main);
  ASSERT_NE(u, nullptr);
  EXPECT_FALSE(comp_unit_maybe_decode_line_info(u));
  EXPECT_TRUE(u->error);
  EXPECT_TRUE(cap.saw("DWARF error: abstract instance recursion detected"));
  // A failed unit is not decoded again.
  EXPECT_FALSE(comp_unit_maybe_decode_line_info(u));
}

TEST_F(DiePass, ChildrenRunningPastTheUnitFail) {
  build_chain(2);
  // Drop the closing null entry and the last DIE's name terminator region.
  st.main.info_buffer[0] -= 1;
  // The length in the header and the section size shrink together. With only the section cut, the
  // length would run past it and the unit would be refused at its header, before the DIE pass.
  st.main.info_size -= 1;
  comp_unit *u = stash_comp_unit(&st, &st.main);
  ASSERT_NE(u, nullptr);
  EXPECT_FALSE(comp_unit_maybe_decode_line_info(u));
  EXPECT_TRUE(u->error);
}

// Each unit's subprogram is specified by a DIE of the next unit whose
// declaration file needs that unit decoded: the nesting of decodes is cut,
// so a long chain of units cannot exhaust the stack.
TEST_F(DiePass, LongChainsOfUnitsAreCut) {
  const int units = 30000;
  Bytes a;
  a.uleb(1).uleb(DW_TAG_compile_unit).u8(1).uleb(DW_AT_stmt_list).uleb(DW_FORM_sec_offset)
      .uleb(0).uleb(0);
  a.uleb(2).uleb(DW_TAG_subprogram).u8(0).uleb(DW_AT_specification).uleb(DW_FORM_ref_addr)
      .uleb(0).uleb(0);
  a.uleb(3).uleb(DW_TAG_subprogram).u8(0).uleb(DW_AT_name).uleb(DW_FORM_string)
      .uleb(DW_AT_decl_file).uleb(DW_FORM_data1).uleb(0).uleb(0);
  a.uleb(0);
  Bytes info;
  for (int i = 0; i < units; i++) {
    Bytes body = v4_header();
    // A unit is 26 bytes and its named DIE stands at 21: 4 length, 7 header, 5 compile unit, 5
    // specification. Unit 0 thus refers to 26 + 21 = 47, in unit 1. The last unit has no successor
    // and refers to its own. DW_FORM_ref_addr counts from the start of the section.
    uint64_t next_b = 26ull * (i + 1 < units ? i + 1 : i) + 21;
    body.uleb(1).u32(0).uleb(2).u32(next_b).uleb(3).str("f").u8(1).u8(0);
    Bytes u = unit_with(body);
    // Guards the 26 used in next_b: a change to the abbreviations would otherwise send the
    // references astray.
    ASSERT_EQ(u.size(), 26u);
    info.add(u);
  }
  set_info(info);
  set_abbrev(a);
  Program p;
  p.set_address(0).copy().set_address(0x10).end_sequence();
  Bytes lh = line_header(4, 1, 1);
  lh.add(p.b);
  set(&st.main.line_buffer, &st.main.line_size, unit_with(lh));
  comp_unit *u = stash_comp_unit(&st, &st.main);
  ASSERT_NE(u, nullptr);
  ASSERT_TRUE(comp_unit_maybe_decode_line_info(u));
  ASSERT_NE(u->functions, nullptr);
  // The DIE read last (B) names its own declaration file; A took it from
  // the next unit.
  for (funcinfo *f = u->functions; f; f = f->prev_func) {
    ASSERT_NE(f->name, nullptr);
    EXPECT_STREQ(f->name, "f");
    ASSERT_NE(f->decl_file, nullptr);
    EXPECT_STREQ(f->decl_file, "a.c");
  }
  // The depth must be back at 0 after the nested decodes, including where the nesting was cut.
  EXPECT_EQ(st.decode_depth, 0u);
}

}  // namespace
