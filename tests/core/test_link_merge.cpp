// Merging of mergeable sections: duplicate and tail strings, alignment of
// kept copies, constants, sections left alone, the offset map, and a
// property check over clang's string and constant sections.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/libxol.h"

namespace {

struct Sec {
  const char *name;
  const char *flags;   // yaml flag list
  unsigned align;
  unsigned entsize;
  std::string hex;     // contents
};

std::string hex_of(const std::string &bytes) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// An x86-64 relocatable object made by yaml2obj with the given sections.
struct Object {
  xt::TempDir dir;
  xol *d = nullptr;
  explicit Object(const std::vector<Sec> &secs, bool with_reloc = false) {
    std::string y =
        "--- !ELF\nFileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: "
        "EM_X86_64}\nSections:\n";
    for (const Sec &s : secs)
      y += std::string("  - Name: ") + s.name + "\n    Type: SHT_PROGBITS\n    Flags: [" +
           s.flags + "]\n    AddressAlign: " + std::to_string(s.align) +
           "\n    EntSize: " + std::to_string(s.entsize) + "\n    Content: \"" + s.hex + "\"\n";
    if (with_reloc)
      y += std::string("  - Name: .rela") + secs[0].name +
           "\n    Type: SHT_RELA\n    Info: " + secs[0].name +
           "\n    Link: .symtab\n    Relocations:\n      - Offset: 0\n        Symbol: sym\n"
           "        Type: R_X86_64_8\nSymbols:\n  - Name: sym\n    Binding: STB_GLOBAL\n";
    xt::write_file(dir.file("m.yaml"), y);
    EXPECT_EQ(xt::run("yaml2obj " + xt::quote(dir.file("m.yaml")) + " -o " +
                      xt::quote(dir.file("m.o")))
                  .status,
              0);
    d = xol_openr(dir.file("m.o").c_str(), nullptr);
    EXPECT_TRUE(d && xol_check_format(d, xol_object));
  }
  ~Object() {
    if (d)
      xol_close(d);
  }
  asection *sec(const char *name) { return xol_get_section_by_name(d, name); }
};

constexpr const char *kStr = "SHF_ALLOC, SHF_MERGE, SHF_STRINGS";
constexpr const char *kConst = "SHF_ALLOC, SHF_MERGE";

// Registers NAMES (in order), merges, and returns their records.
struct Merge {
  merge_group *groups = nullptr;
  std::map<std::string, merge_section_info *> info;
  bool ok = true;
  Merge(Object &o, std::vector<const char *> names) {
    for (const char *n : names) {
      merge_section_info *slot = nullptr;
      EXPECT_TRUE(_xol_add_merge_section(o.d, &groups, o.sec(n), &slot)) << n;
      info[n] = slot;
    }
    ok = _xol_merge_sections(o.d, nullptr, groups, nullptr);
  }
  ~Merge() { _xol_merge_sections_free(groups); }
  // (section name, offset) that input offset X of NAME maps to.
  std::pair<std::string, xol_vma> map(Object &o, const char *name, xol_vma x) {
    asection *s = o.sec(name);
    xol_vma r = _xol_merged_section_offset(nullptr, &s, info[name], x);
    return {s->name, r};
  }
};

TEST(Merge, TailStringsLiveInLongerOnes) {
  Object o({{".s.a", kStr, 1, 1, hex_of(std::string("abc\0", 4))},
            {".s.b", kStr, 1, 1, hex_of(std::string("bc\0", 3))}});
  Merge m(o, {".s.a", ".s.b"});
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(o.sec(".s.a")->size, 4u);
  EXPECT_TRUE(o.sec(".s.b")->flags & SF_EXCLUDE);
  EXPECT_TRUE(o.sec(".s.b")->flags & SF_KEEP);
  EXPECT_FALSE(o.sec(".s.a")->flags & SF_EXCLUDE);
  EXPECT_EQ(m.map(o, ".s.b", 0), std::make_pair(std::string(".s.a"), xol_vma(1)));
  EXPECT_EQ(m.map(o, ".s.b", 1), std::make_pair(std::string(".s.a"), xol_vma(2)));
  EXPECT_EQ(m.map(o, ".s.a", 2), std::make_pair(std::string(".s.a"), xol_vma(2)));
  EXPECT_EQ(o.sec(".s.b")->raw_size, 3u);
}

// Strings of wider characters: a tail lives in the longer string, and one
// that differs from it by less than a character does not, for each width.
TEST(Merge, WideTailsLiveInLongerOnes) {
  for (unsigned e : {1u, 2u, 4u}) {
    // Little-endian characters of E bytes; each string ends with a zero one.
    auto wide = [e](const std::string &chars) {
      std::string out;
      for (char c : chars + std::string(1, '\0')) {
        out += c;
        out += std::string(e - 1, '\0');
      }
      return out;
    };
    // "xbc" holds "bc"; ".s.c"'s first character differs only in its high
    // byte from ".s.a"'s "c", so it ends nothing there.
    std::string odd = wide("c");
    if (e > 1)
      odd[1] = '\x01';
    Object o({{".s.a", kStr, e, e, hex_of(wide("xbc"))},
              {".s.b", kStr, e, e, hex_of(wide("bc"))},
              {".s.c", kStr, e, e, hex_of(odd)}});
    Merge m(o, {".s.a", ".s.b", ".s.c"});
    ASSERT_TRUE(m.ok) << e;
    EXPECT_EQ(o.sec(".s.a")->size, 4u * e) << e;
    EXPECT_TRUE(o.sec(".s.b")->flags & SF_EXCLUDE) << e;
    EXPECT_EQ(m.map(o, ".s.b", 0), std::make_pair(std::string(".s.a"), xol_vma(e))) << e;
    EXPECT_EQ(m.map(o, ".s.b", e), std::make_pair(std::string(".s.a"), xol_vma(2 * e))) << e;
    if (e > 1) {
      EXPECT_FALSE(o.sec(".s.c")->flags & SF_EXCLUDE) << e;
      EXPECT_EQ(o.sec(".s.c")->size, 2u * e) << e;
    }
  }
}

// Merges STRS (each with its NUL) and checks that exactly the strings that
// end no other string are kept, and that every string maps to its own
// bytes in the written output.  With ALIGN 1 the strings are spread over
// three 1-aligned sections; with a larger ALIGN they fill one section of
// that alignment, each padded with zeros to a multiple of it, so that every
// copy has that alignment and a string only ends one whose length differs
// by a multiple of it.
void expect_tails_merged(const std::vector<std::string> &strs, unsigned align) {
  const unsigned nsecs = align == 1 ? 3 : 1;
  const char *names[] = {".s.a", ".s.b", ".s.c"};
  std::vector<std::string> secs(nsecs);
  std::vector<size_t> starts;
  for (size_t i = 0; i < strs.size(); i++) {
    std::string &sec = secs[i % nsecs];
    starts.push_back(sec.size());
    sec += strs[i] + std::string(1, '\0');
    while (sec.size() % align)
      sec += '\0';
  }
  std::vector<Sec> sections;
  for (unsigned i = 0; i < nsecs; i++)
    sections.push_back({names[i], kStr, align, 1, hex_of(secs[i])});
  Object o(sections);
  Merge m(o, std::vector<const char *>(names, names + nsecs));
  ASSERT_TRUE(m.ok);
  std::set<std::string> distinct(strs.begin(), strs.end());
  size_t kept = 0;
  for (const std::string &x : distinct) {
    bool tail = false;
    for (const std::string &y : distinct)
      tail |= y.size() > x.size() && (y.size() - x.size()) % align == 0 &&
              y.compare(y.size() - x.size(), x.size(), x) == 0;
    if (!tail)
      kept += (x.size() + align) / align * align;
  }
  size_t total = 0;
  for (unsigned i = 0; i < nsecs; i++)
    total += o.sec(names[i])->size;
  EXPECT_EQ(total, kept);

  // The kept sections written one after another into a raw image.
  std::string outpath = o.dir.file("out.bin");
  xol *out = xol_openw(outpath.c_str(), "binary");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(xol_set_format(out, xol_object));
  asection *osec = xol_make_section(out, ".merged");
  osec->contents_pos = 0;
  osec->align_power = 4;
  std::map<std::string, xol_vma> place;
  xol_vma end = 0;
  for (unsigned i = 0; i < nsecs; i++) {
    asection *s = o.sec(names[i]);
    if (s->flags & SF_EXCLUDE)
      continue;
    s->out_section = osec;
    s->out_offset = place[names[i]] = end;
    end += s->size;
    ASSERT_TRUE(_xol_write_merged_section(out, s, m.info[names[i]]));
  }
  ASSERT_EQ(xol_flush(out), 0);
  std::vector<uint8_t> bytes = xt::read_bytes(outpath);
  xol_close(out);
  ASSERT_EQ(bytes.size(), end);
  std::string image(bytes.begin(), bytes.end());
  for (size_t i = 0; i < strs.size(); i++) {
    auto r = m.map(o, names[i % nsecs], starts[i]);
    ASSERT_TRUE(place.count(r.first)) << strs[i];
    xol_vma pos = place[r.first] + r.second;
    ASSERT_LE(pos + strs[i].size() + 1, image.size()) << strs[i];
    EXPECT_EQ(image.substr(pos, strs[i].size() + 1), strs[i] + std::string(1, '\0'))
        << strs[i];
    if (align > 1)
      EXPECT_EQ(pos % align, 0u) << strs[i];
  }
}

// Tails longer than a word, tails that end on a word boundary, bytes above
// 0x7f and strings that are tails of several others, spread over sections.
TEST(Merge, EveryTailOfAnyLengthIsFound) {
  std::vector<std::string> strs = {
      "object 12 function 345", "function 345",  "12 function 345", "345",
      "45",                     "abcdefgh",      "XXabcdefgh",      "Xabcdefgh",
      "abcdefghabcdefgh",       "habcdefgh",     "\xff\x80zz",      "\x80zz",
      "zz",                     "\x7fzz",        "function 345",    "unrelated string",
      "nrelated string",        "a",             "ba",              "ab",
      "0123456789abcdef01234567", "89abcdef01234567", "f01234567", "01234567",
  };
  expect_tails_merged(strs, 1);
}

// Thousands of strings, many of them sharing their last 8, 16 or 24 bytes
// and differing only before, with their tails among them; and the same
// strings in 4-aligned copies, where a tail must also differ in length by a
// multiple of 4.
TEST(Merge, TailsAmongManyStringsWithLongCommonEnds) {
  std::vector<std::string> strs;
  for (int obj = 0; obj < 30; obj++)
    for (int fn = 0; fn < 100; fn++) {
      std::string s = "object " + std::to_string(obj) + " function " + std::to_string(fn);
      strs.push_back(s);
      if (fn % 7 == 0)
        strs.push_back(s.substr(s.size() - (fn % 13 + 1)));
    }
  const std::string common = "-a shared end of twenty-four";
  for (int i = 0; i < 400; i++) {
    std::string s = std::string(1, static_cast<char>(0x80 + i % 100)) + std::to_string(i) + common;
    strs.push_back(s);
    if (i % 5 == 0)
      strs.push_back(s.substr(1 + i % 3));
  }
  strs.push_back(common);
  strs.push_back(common.substr(4));
  expect_tails_merged(strs, 1);
  expect_tails_merged(strs, 4);
}

TEST(Merge, BetterAlignedCopyIsKept) {
  // A 16-aligned "xy" at offset 0 serves the 4-aligned copy at offset 4 of
  // the second section.
  std::string first = std::string("xy\0", 3) + std::string(13, '\0');
  std::string second = std::string("ab\0\0xy\0", 7) + std::string(9, '\0');
  {
    Object o({{".s.a", kStr, 16, 1, hex_of(first)}, {".s.b", kStr, 16, 1, hex_of(second)}});
    Merge m(o, {".s.a", ".s.b"});
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.map(o, ".s.b", 4), std::make_pair(std::string(".s.a"), xol_vma(0)));
    EXPECT_EQ(m.map(o, ".s.b", 0).first, ".s.b");
  }
  {
    // Reversed: the 4-aligned copy is superseded by the 16-aligned one.
    Object o({{".s.a", kStr, 16, 1, hex_of(second)}, {".s.b", kStr, 16, 1, hex_of(first)}});
    Merge m(o, {".s.a", ".s.b"});
    ASSERT_TRUE(m.ok);
    auto r = m.map(o, ".s.a", 4);
    EXPECT_EQ(r.first, ".s.b");
    EXPECT_EQ(r.second % 16, 0u);
  }
}

// Strings of one section aligned as their offsets are: a string is a tail
// of the last string kept before it in reversed order only when that one
// is at least as aligned and their lengths differ by a multiple of its own
// alignment.  Each case lists where strings must live inside others and
// where they must not.
TEST(Merge, TailsOfStringsOfMixedAlignment) {
  struct Inside {
    xol_vma tail, container, at;  // input offsets; AT: the tail's place in the container
    bool shares;
  };
  struct Case {
    const char *what;
    std::string bytes;  // one section aligned to 4
    std::vector<Inside> expect;
  } cases[] = {
      // "abcd" (alignment 1) cannot hold the 4-aligned "bcd", which then
      // holds the 2-aligned "d" at an even place.
      {"the candidate's alignment follows it",
       std::string("bcd\0\0abcd\0d\0", 12),
       {{0, 5, 1, false}, {10, 0, 2, true}}},
      // The 4-aligned "zd" does not go into "yzd" of alignment 1.
      {"a less aligned string holds no more aligned tail",
       std::string("zd\0\0\0yzd\0\0d\0", 12),
       {{0, 5, 1, false}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Object o({{".s.a", kStr, 4, 1, hex_of(c.bytes)}});
    Merge m(o, {".s.a"});
    ASSERT_TRUE(m.ok);
    for (const Inside &e : c.expect) {
      auto tail = m.map(o, ".s.a", e.tail), container = m.map(o, ".s.a", e.container);
      EXPECT_EQ(tail == std::make_pair(container.first, container.second + e.at), e.shares)
          << e.tail << " in " << e.container << ": " << tail.second << " vs "
          << container.second;
    }
    // Every string keeps the alignment of its offset.
    for (xol_vma x = 0; x < c.bytes.size(); x++)
      if (c.bytes[x] && (x == 0 || !c.bytes[x - 1])) {
        xol_vma a = x == 0 ? 4 : std::min<xol_vma>(x & (~x + 1), 4);
        EXPECT_EQ(m.map(o, ".s.a", x).second % a, 0u) << x;
      }
  }
}

TEST(Merge, EmptyStringAddedOnce) {
  // "a", "b" and one empty string, which lives in the NUL of another.
  Object o({{".s.a", kStr, 1, 1, hex_of(std::string("a\0\0b\0\0", 6))},
            {".s.b", kStr, 1, 1, hex_of(std::string("\0", 1))}});
  Merge m(o, {".s.a", ".s.b"});
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(o.sec(".s.a")->size, 4u);
  EXPECT_TRUE(o.sec(".s.b")->flags & SF_EXCLUDE);
  for (auto [name, x] : {std::make_pair(".s.b", 0), std::make_pair(".s.a", 2),
                         std::make_pair(".s.a", 5)}) {
    auto r = m.map(o, name, x);
    EXPECT_EQ(r.first, ".s.a");
    EXPECT_TRUE(r.second == 1 || r.second == 3) << name << "+" << x << " -> " << r.second;
  }
  EXPECT_EQ(m.map(o, ".s.a", 3).second, 2u);
}

TEST(Merge, ConstantsKeepOneCopyInFirstSeenOrder) {
  auto q = [](std::vector<uint64_t> v) {
    std::string s;
    for (uint64_t x : v)
      s += std::string(reinterpret_cast<const char *>(&x), 8);
    return hex_of(s);
  };
  Object o({{".c.a", kConst, 8, 8, q({1, 2, 1})}, {".c.b", kConst, 8, 8, q({2, 3})}});
  Merge m(o, {".c.a", ".c.b"});
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(o.sec(".c.a")->size, 16u);
  EXPECT_EQ(o.sec(".c.b")->size, 8u);
  EXPECT_EQ(m.map(o, ".c.a", 16), std::make_pair(std::string(".c.a"), xol_vma(0)));
  EXPECT_EQ(m.map(o, ".c.a", 19), std::make_pair(std::string(".c.a"), xol_vma(3)));
  EXPECT_EQ(m.map(o, ".c.b", 0), std::make_pair(std::string(".c.a"), xol_vma(8)));
  EXPECT_EQ(m.map(o, ".c.b", 8), std::make_pair(std::string(".c.b"), xol_vma(0)));
}

TEST(Merge, SectionsLeftAlone) {
  struct Case {
    Sec sec;
    bool reloc;
  } cases[] = {
      {{".s.a", kStr, 1, 2, "616200"}, false},           // size not a multiple of entsize
      {{".s.a", kStr, 1, 1, "6100"}, true},              // has relocations
      {{".s.a", kStr, 1, 0, "6100"}, false},             // entity size 0
      {{".s.a", kConst, 4, 3, "010203040506"}, false},   // smaller than its alignment, not a power of two
      {{".s.a", kConst, 2, 4, "0102030405060708"}, true}, // relocations again, constants
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sec.hex);
    Object o({c.sec}, c.reloc);
    merge_group *groups = nullptr;
    merge_section_info *slot = reinterpret_cast<merge_section_info *>(1);
    EXPECT_TRUE(_xol_add_merge_section(o.d, &groups, o.sec(".s.a"), &slot));
    EXPECT_EQ(slot, reinterpret_cast<merge_section_info *>(1));
    EXPECT_EQ(groups, nullptr);
  }
}

// A section that fails after its group was made (its size runs past the
// file) leaves a group without sections; the next section still joins a
// group and merges.
TEST(Merge, SectionAfterAFailedOneStillMerges) {
  Object o({{".s.a", kStr, 1, 1, "6100"}, {".s.b", kStr, 1, 1, "626300"}});
  merge_group *groups = nullptr;
  merge_section_info *slot = nullptr;
  asection *a = o.sec(".s.a");
  xol_size_type size = a->size;
  a->size = 0x7fffffffffff;
  EXPECT_FALSE(_xol_add_merge_section(o.d, &groups, a, &slot));
  EXPECT_EQ(slot, nullptr);
  a->size = size;
  ASSERT_TRUE(_xol_add_merge_section(o.d, &groups, o.sec(".s.b"), &slot));
  ASSERT_NE(slot, nullptr);
  EXPECT_TRUE(_xol_merge_sections(o.d, nullptr, groups, nullptr));
  asection *b = o.sec(".s.b");
  EXPECT_EQ(_xol_merged_section_offset(nullptr, &b, slot, 1), 1u);
  _xol_merge_sections_free(groups);
}

std::vector<std::string> g_messages;
void record(const char *fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  g_messages.push_back(buf);
}

TEST(Merge, OffsetsAtAndBeyondTheEnd) {
  Object o({{".s.a", kStr, 1, 1, hex_of(std::string("abc\0", 4))},
            {".s.b", kStr, 1, 1, hex_of(std::string("abc\0xyz\0", 8))},
            {".s.c", kStr, 1, 1, hex_of(std::string("xyz\0", 4))}});
  Merge m(o, {".s.a", ".s.b", ".s.c"});
  ASSERT_TRUE(m.ok);
  xol_error_handler_type old = xol_set_error_handler(record);
  g_messages.clear();
  EXPECT_EQ(m.map(o, ".s.b", 8).second, o.sec(".s.b")->size);  // at the raw size
  EXPECT_TRUE(g_messages.empty());
  EXPECT_EQ(m.map(o, ".s.b", 9).second, o.sec(".s.b")->size);
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_NE(g_messages[0].find("access beyond end of merged section"), std::string::npos);
  // A section that kept nothing maps the end to 0.
  EXPECT_EQ(m.map(o, ".s.c", 4).second, 0u);
  xol_set_error_handler(old);
}

// The map of an offset does not depend on the offsets asked before it:
// every offset of sections holding kept strings, copies kept in another
// section, tails, superseded copies, padding and constants maps the same
// asked in rising order, falling order, by strides and shuffled.
TEST(Merge, OffsetMapIsTheSameInAnyOrder) {
  std::string a, b, c, d, k;
  for (int i = 0; i < 60; i++)
    a += "string " + std::to_string(i) + std::string(1, '\0');
  for (int i = 0; i < 60; i++) {
    // Runs of copies of strings of .s.a longer than any walk between
    // this section's own strings, tails, and zeros between strings.
    if (i % 20 < 18)
      b += "string " + std::to_string(i) + std::string(1, '\0');
    else
      b += "own " + std::to_string(i) + std::string(i % 3, '\0') + std::string(1, '\0');
    if (i % 9 == 0)
      b += "ing " + std::to_string(i) + std::string(1, '\0');
  }
  // 4-aligned: "cd" at offset 3 is superseded by its copy at offset 8.
  c = std::string("ab\0cd\0\0\0cd\0\0ef\0\0", 16);
  d = std::string("\0\0ab\0xx\0\0\0\0\0", 12);
  for (int i = 0; i < 40; i++)
    k += std::string(1, static_cast<char>(i % 7)) + std::string(3, '\0');
  Object o({{".s.a", kStr, 1, 1, hex_of(a)},
            {".s.b", kStr, 1, 1, hex_of(b)},
            {".s.c", kStr, 4, 1, hex_of(c)},
            {".s.d", kStr, 4, 1, hex_of(d)},
            {".k.a", kConst, 4, 4, hex_of(k)},
            {".k.b", kConst, 4, 4, hex_of(k.substr(40) + k.substr(0, 40))}});
  const std::vector<const char *> names = {".s.a", ".s.b", ".s.c", ".s.d", ".k.a", ".k.b"};
  Merge m(o, names);
  ASSERT_TRUE(m.ok);
  std::vector<std::pair<const char *, xol_vma>> asks;
  for (const char *n : names)
    for (xol_vma x = 0; x < o.sec(n)->raw_size; x++)
      asks.emplace_back(n, x);
  std::map<std::pair<std::string, xol_vma>, std::pair<std::string, xol_vma>> first;
  for (auto [n, x] : asks)
    first[{n, x}] = m.map(o, n, x);
  auto same = [&](const char *order) {
    for (auto [n, x] : asks)
      ASSERT_EQ(m.map(o, n, x), (first[{n, x}])) << order << " " << n << "+" << x;
  };
  std::reverse(asks.begin(), asks.end());
  same("falling");
  std::vector<std::pair<const char *, xol_vma>> strided;
  for (size_t start = 0; start < 37; start++)
    for (size_t i = start; i < asks.size(); i += 37)
      strided.push_back(asks[i]);
  asks = strided;
  same("strided");
  uint64_t seed = 12345;
  for (size_t i = asks.size(); i > 1; i--) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    std::swap(asks[i - 1], asks[(seed >> 33) % i]);
  }
  same("shuffled");
  // And what they map to.
  auto at = [&](const char *n, size_t x) { return first[{n, x}]; };
  EXPECT_EQ(at(".s.b", 0), std::make_pair(std::string(".s.a"), xol_vma(0)));
  EXPECT_EQ(at(".s.b", b.find("own 18")).first, ".s.b");
  EXPECT_EQ(at(".s.b", b.find("ing 9") + 1).first, ".s.a");
  EXPECT_EQ(at(".s.c", 4), at(".s.c", 9));
  EXPECT_EQ(at(".s.d", 2), at(".s.c", 0));
  EXPECT_EQ(at(".k.b", 0), at(".k.a", 40));
}

// Property: after merging real sections from several clang objects, every
// input offset reads, at its mapped place in the written output, the bytes
// of its entity from that offset on, and every kept copy is aligned.
TEST(Merge, EveryInputOffsetReadsItsEntityInTheOutput) {
  xt::TempDir dir;
  const char *srcs[] = {
      "const char *a(int i){static const char *t[]={\"hello\",\"world\",\"lo\",\"\",\"x\"};return t[i];}\n"
      "const int *w(void){static const int *p; p=(const int*)L\"wide\"; return p;}\n"
      "double f(double x){return x*1.5+2.25;}\n",
      "const char *b(int i){static const char *t[]={\"world\",\"say hello\",\"d\"};return t[i];}\n"
      "const int *v(void){return (const int*)L\"ide\";}\n"
      "double g(double x){return x*2.25-1.5;}\n",
  };
  std::vector<xol *> objs;
  for (int i = 0; i < 2; i++) {
    std::string o = dir.file("p" + std::to_string(i) + ".o");
    ASSERT_TRUE(xt::compile(srcs[i], "p" + std::to_string(i) + ".c", "-c -O2 -fno-pic", o, dir));
    xol *d = xol_openr(o.c_str(), nullptr);
    ASSERT_TRUE(d && xol_check_format(d, xol_object));
    objs.push_back(d);
  }

  std::string outpath = dir.file("out.bin");
  xol *out = xol_openw(outpath.c_str(), "binary");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(xol_set_format(out, xol_object));
  asection *osec = xol_make_section(out, ".merged");
  osec->contents_pos = 0;
  // Padding comes from a small buffer, whatever the output's alignment.
  osec->align_power = 40;

  merge_group *groups = nullptr;
  struct Reg {
    xol *d;
    asection *s;
    merge_section_info *info;
    std::vector<unsigned char> before;
  };
  std::vector<Reg> regs;
  for (xol *d : objs)
    for (asection *s = d->first_section; s; s = s->next)
      if ((s->flags & SF_MERGE) && (s->flags & SF_ALLOC)) {
        Reg r{d, s, nullptr, std::vector<unsigned char>(s->size)};
        ASSERT_TRUE(xol_get_section_contents(d, s, r.before.data(), 0, s->size));
        s->out_section = osec;
        ASSERT_TRUE(_xol_add_merge_section(d, &groups, s, &r.info));
        ASSERT_NE(r.info, nullptr) << s->name;
        regs.push_back(std::move(r));
      }
  ASSERT_GE(regs.size(), 4u);  // strings, wide strings and constants
  ASSERT_TRUE(_xol_merge_sections(objs[0], nullptr, groups, nullptr));

  xol_vma at = 0;
  for (Reg &r : regs) {
    if (r.s->flags & SF_EXCLUDE)
      continue;
    xol_vma a = xol_vma(1) << r.s->align_power;
    at = (at + a - 1) & ~(a - 1);
    r.s->out_offset = at;
    at += r.s->size;
  }
  for (Reg &r : regs)
    if (!(r.s->flags & SF_EXCLUDE))
      ASSERT_TRUE(_xol_write_merged_section(out, r.s, r.info));
  ASSERT_EQ(xol_flush(out), 0);
  std::vector<uint8_t> image = xt::read_bytes(outpath);

  size_t checked = 0;
  for (Reg &r : regs) {
    unsigned e = r.s->entity_size;
    bool strings = r.s->flags & SF_STRINGS;
    for (xol_vma x = 0; x < r.before.size(); x++) {
      asection *s = r.s;
      merge_section_info *info = r.info;
      xol_vma m = _xol_merged_section_offset(out, &s, info, x);
      ASSERT_FALSE(s->flags & SF_EXCLUDE) << r.s->name << "+" << x;
      xol_vma pos = s->out_offset + m;
      // The bytes from x to the end of its entity.
      size_t end;
      if (!strings) {
        end = (x / e + 1) * e;
      } else {
        end = x - x % e;
        while (end + e <= r.before.size()) {
          bool zero = true;
          for (unsigned k = 0; k < e; k++)
            zero &= r.before[end + k] == 0;
          end += e;
          if (zero)
            break;
        }
      }
      ASSERT_LE(pos + (end - x), image.size());
      ASSERT_EQ(memcmp(image.data() + pos, r.before.data() + x, end - x), 0)
          << r.s->name << "+" << x;
      checked++;
    }
  }
  EXPECT_GT(checked, 40u);
  _xol_merge_sections_free(groups);
  xol_close(out);
  for (xol *d : objs)
    xol_close(d);
}

}  // namespace
