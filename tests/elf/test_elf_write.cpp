// Writing ELF files: the string-table builder, object attributes, section
// numbering, the symbol table writer, segment layout, and the faults the
// writer must not commit (program headers past their allotment, unzeroed
// bytes).  Files written here are read back with llvm-readelf.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "elf/elf-write.h"

namespace {

using xt::TempDir;

// Returns the bytes the emitter writes for a finalised table. The descriptor gets no format and no
// sections, so the file holds the table alone. The read happens before dir is destroyed, so the
// temporary file still exists. Callers drop all references first, because the emit expects every
// count at zero.
std::string bytes_of(elf_strtab_hash *t) {
  // Emit into an in-memory file and read it back.
  TempDir dir;
  std::string path = dir.file("st");
  xol *d = xol_openw(path.c_str(), "elf64-x86-64");
  EXPECT_NE(d, nullptr);
  EXPECT_TRUE(_xol_elf_strtab_emit(d, t));
  xol_close_all_done(d);
  return xt::read_file(path);
}

/* ---------------- String-table builder ---------------- */

struct StrtabCase {
  const char *what;
  std::vector<const char *> adds;      // strings added, one reference each
  std::vector<const char *> dropped;   // strings whose reference is dropped
  // Expected bytes are built with an explicit length, since the leading NUL would otherwise end
  // the literal at once: "\0abc\0" needs 5.
  std::string bytes;                   // section bytes
  // Expected offset of each string named here. A dropped string is left out, as it has no place in
  // the section.
  std::vector<std::pair<const char *, uint64_t>> offsets;
};

class StrtabTable : public ::testing::TestWithParam<StrtabCase> {};

// Adds the strings, drops some references, finalises, then compares size, offsets and emitted
// bytes. Dropping has to come before finalising, because the layout is fixed there and a string
// with no reference left takes no room in it.
TEST_P(StrtabTable, FinalisedBytesAndOffsets) {
  const StrtabCase &c = GetParam();
  elf_strtab_hash *t = _xol_elf_strtab_init();
  ASSERT_NE(t, nullptr);
  // Pairs each added string with the index it got, in order of adding, so that later steps can
  // find the index from the text.
  std::vector<std::pair<const char *, size_t>> idx;
  for (const char *s : c.adds)
    idx.emplace_back(s, _xol_elf_strtab_add(t, s, false));
  for (const char *s : c.dropped)
    for (auto &p : idx)
      if (strcmp(p.first, s) == 0)
        _xol_elf_strtab_delref(t, p.second);
  _xol_elf_strtab_finalize(t);
  EXPECT_EQ(_xol_elf_strtab_size(t), c.bytes.size()) << c.what;
  // Asking for an offset also uses up one reference, so the inner loop stops at the first match
  // instead of asking again for the same string.
  for (auto &want : c.offsets)
    for (auto &p : idx)
      if (strcmp(p.first, want.first) == 0) {
        EXPECT_EQ(_xol_elf_strtab_offset(t, p.second), want.second) << c.what << " " << want.first;
        break;
      }
  // Consume the rest so that the emit finds every count at zero.
  for (auto &p : idx)
    while (_xol_elf_strtab_refcount(t, p.second))
      _xol_elf_strtab_offset(t, p.second);
  EXPECT_EQ(bytes_of(t), c.bytes) << c.what;
  _xol_elf_strtab_free(t);
}

// Worked case: "xab", "zb", "b" sort by reversed bytes as "b", "xab", "zb". Going backwards, "xab"
// does not end "zb", so it becomes the candidate, and "b" folds into "xab" at 1 + 3 - 1 = 3, not
// into "zb" at 6. In the dropped case "three" moves up to 1 + 4 = 5, since "two" leaves no gap.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrtabTable,
    ::testing::Values(
        StrtabCase{"empty", {}, {}, std::string("\0", 1), {}},
        StrtabCase{"tails", {"abc", "bc", "c"}, {}, std::string("\0abc\0", 5),
                   {{"abc", 1}, {"bc", 2}, {"c", 3}}},
        StrtabCase{"tail added first", {"bc", "abc"}, {}, std::string("\0abc\0", 5),
                   {{"abc", 1}, {"bc", 2}}},
        StrtabCase{"dropped string shifts the rest", {"one", "two", "three"}, {"two"},
                   std::string("\0one\0three\0", 11), {{"one", 1}, {"three", 5}}},
        StrtabCase{"common tail, neither contains the other", {"xab", "zb", "b"}, {},
                   std::string("\0xab\0zb\0", 8), {{"xab", 1}, {"zb", 5}, {"b", 3}}},
        StrtabCase{"empty string is index 0", {"", "q"}, {}, std::string("\0q\0", 3),
                   {{"", 0}, {"q", 1}}}));

// A second add of the same text returns the same index and raises its count to 2. Each of the two
// offset calls then takes one reference away, which leaves the count at 0 for the emit.
TEST(Strtab, RepeatedStringSharesIndexAndOffset) {
  elf_strtab_hash *t = _xol_elf_strtab_init();
  size_t a = _xol_elf_strtab_add(t, "dup", true);
  size_t b = _xol_elf_strtab_add(t, "dup", true);
  EXPECT_EQ(a, b);
  EXPECT_EQ(_xol_elf_strtab_refcount(t, a), 2u);
  _xol_elf_strtab_finalize(t);
  EXPECT_EQ(_xol_elf_strtab_offset(t, a), 1u);
  EXPECT_EQ(_xol_elf_strtab_offset(t, b), 1u);
  EXPECT_EQ(_xol_elf_strtab_refcount(t, a), 0u);
  EXPECT_EQ(bytes_of(t), std::string("\0dup\0", 5));
  _xol_elf_strtab_free(t);
}

// A restore takes the table back to the saved length, so strings added after the save lose their
// indices and the next add reuses the first of them. "kept" fills bytes 1 to 5 with its NUL, so
// "gone" lands at 6 and the section is 11 bytes long.
TEST(Strtab, RestoreDropsLaterStringsAndReaddGetsNextIndex) {
  elf_strtab_hash *t = _xol_elf_strtab_init();
  size_t a = _xol_elf_strtab_add(t, "kept", false);
  // The snapshot belongs to the caller. The restore reads it but does not release it, hence the
  // free() that follows.
  void *snap = _xol_elf_strtab_save(t);
  ASSERT_NE(snap, nullptr);
  size_t b = _xol_elf_strtab_add(t, "gone", false);
  _xol_elf_strtab_add(t, "also-gone", false);
  _xol_elf_strtab_restore(t, snap);
  free(snap);
  // The length counts index 0 as well: that entry plus "kept" makes 2.
  EXPECT_EQ(_xol_elf_strtab_len(t), 2u);
  size_t again = _xol_elf_strtab_add(t, "gone", false);
  EXPECT_EQ(again, 2u);
  EXPECT_EQ(again, b);   // the next free index after the restore
  _xol_elf_strtab_finalize(t);
  EXPECT_EQ(_xol_elf_strtab_offset(t, a), 1u);
  EXPECT_EQ(_xol_elf_strtab_offset(t, again), 6u);
  EXPECT_EQ(bytes_of(t), std::string("\0kept\0gone\0", 11));
  _xol_elf_strtab_free(t);
}

// Adds 1000 distinct strings and checks that indices stay dense. String i gets index i + 1,
// because index 0 belongs to the empty string.
TEST(Strtab, ManyStringsGrowTheIndexArray) {
  elf_strtab_hash *t = _xol_elf_strtab_init();
  std::vector<std::string> names;
  for (int i = 0; i < 1000; i++)
    names.push_back("sym" + std::to_string(i));
  std::vector<size_t> idx;
  for (auto &n : names)
    idx.push_back(_xol_elf_strtab_add(t, n.c_str(), false));
  for (size_t i = 0; i < idx.size(); i++)
    ASSERT_EQ(idx[i], i + 1);
  _xol_elf_strtab_finalize(t);
  // No name can fold into another: "sym" occurs only at the start of each, and the names differ.
  // The expected section is therefore plain concatenation in index order. "sym10" follows ten
  // 5-byte entries and the leading NUL, so its offset is 51.
  std::string bytes;
  bytes.push_back(0);
  for (auto &n : names)
    bytes += n + std::string(1, '\0');
  // "sym1" is not a tail of anything, but "ym1" would be: check offsets hold.
  EXPECT_EQ(_xol_elf_strtab_offset(t, idx[10]), bytes.find(std::string("sym10") + '\0'));
  // Uses up the single reference of each remaining string before the emit. Number 10 is skipped
  // because the check above already took its reference.
  for (size_t i = 0; i < idx.size(); i++)
    if (i != 10)
      _xol_elf_strtab_offset(t, idx[i]);
  EXPECT_EQ(bytes_of(t), bytes);
  _xol_elf_strtab_free(t);
}

// The merge the builder always made: the kept strings sorted by their
// reversed bytes (unsigned, a tail before the strings that end with it),
// each folded into the next longer string it ends, the rest laid out in
// index order after the leading NUL.  Returns the section bytes and the
// offset of every kept string.
std::pair<std::string, std::vector<uint64_t>> reference_merge(const std::vector<std::string> &kept) {
  std::vector<size_t> order(kept.size());
  for (size_t i = 0; i < order.size(); i++)
    order[i] = i;
  // Compares from the last byte backwards, as unsigned char so that bytes from 0x80 up sort after
  // ASCII even where plain char is signed. When one string runs out, the shorter goes first, which
  // puts a tail before the strings that end with it.
  auto rev_less = [&](size_t a, size_t b) {
    const std::string &x = kept[a], &y = kept[b];
    for (size_t k = 0; k < x.size() && k < y.size(); k++) {
      unsigned char p = x[x.size() - 1 - k], q = y[y.size() - 1 - k];
      if (p != q)
        return p < q;
    }
    return x.size() < y.size();
  };
  std::sort(order.begin(), order.end(), rev_less);
  std::vector<long> container(kept.size(), -1);
  // The last string in the order has no successor that could hold it, so it is the first candidate
  // container. An empty set has no last element; the 0 is then not used, as the loops below do not
  // run.
  size_t last = order.empty() ? 0 : order.back();
  // Visits the order from the second-to-last entry down to the first. With three strings k is 2
  // and then 1 in the body, giving order[1] and order[0]; with none or one the body does not run.
  for (size_t k = order.size(); k-- > 1;) {
    size_t e = order[k - 1];
    // After a fold the candidate stays the same, so a container is itself never folded. For "abc",
    // "bc", "c" both tails point straight at "abc", and one step is enough to work out their
    // offsets.
    const std::string &c = kept[last], &x = kept[e];
    if (x.size() < c.size() && c.compare(c.size() - x.size(), x.size(), x) == 0)
      container[e] = static_cast<long>(last);
    else
      last = e;
  }
  std::string bytes(1, '\0');
  std::vector<uint64_t> off(kept.size());
  for (size_t i = 0; i < kept.size(); i++)
    if (container[i] < 0) {
      off[i] = bytes.size();
      bytes += kept[i] + std::string(1, '\0');
    }
  // Folded strings need a second pass, because a container may have a higher index than its tail
  // and its offset is not known until the first pass is over. With "abc" at 1, "c" gets 1 + 3 - 1
  // = 3.
  for (size_t i = 0; i < kept.size(); i++)
    if (container[i] >= 0) {
      size_t c = static_cast<size_t>(container[i]);
      off[i] = off[c] + kept[c].size() - kept[i].size();
    }
  return {bytes, off};
}

// Sets whose tails the merge must find in every shape: random words over a
// two-letter alphabet (nearly every word is a tail of others), bytes above
// 0x7f that a signed comparison would misplace, hundreds of strings that
// differ only before a long common tail, a chain in which every string
// ends the next, names like a copier's, and strings whose references were
// dropped before the merge.
TEST(Strtab, TailMergeMatchesTheReferenceMerge) {
  struct Set {
    const char *what;
    std::vector<std::string> adds;
    // A repeated word has one reference per add and a drop removes just one, so such a word can
    // stay in the table although its position is listed here.
    std::vector<size_t> dropped;   // positions in adds
  };
  std::vector<Set> sets;
  // A fixed seed and a small linear congruential generator give the same sets on each run and
  // platform. The unsigned arithmetic wraps by definition, and the result is taken from the upper
  // 16 bits, as the low bits of such a generator repeat quickly. rnd(n) lies in 0 to n - 1.
  uint32_t seed = 12345;
  auto rnd = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  {
    Set s{"two-letter words", {}, {}};
    // Words have 1 to 9 letters, so at most 1022 different ones exist among 3000 adds. Many
    // strings are therefore added repeatedly, which also tests the merge with counts above one.
    for (int i = 0; i < 3000; i++) {
      std::string w;
      for (uint32_t n = 1 + rnd(9); n-- > 0;)
        w.push_back(rnd(2) ? 'a' : 'b');
      s.adds.push_back(w);
    }
    for (size_t i = 0; i < s.adds.size(); i += 7)
      s.dropped.push_back(i);
    sets.push_back(s);
  }
  {
    Set s{"high bytes", {}, {}};
    // An array without a closing NUL, so sizeof gives exactly the 6 usable bytes. A NUL must not
    // get into a word, because the strings are passed on through c_str().
    const char alphabet[] = {'a', 'z', '\x7f', '\x80', '\xc3', '\xff'};
    for (int i = 0; i < 2000; i++) {
      std::string w;
      for (uint32_t n = 1 + rnd(6); n-- > 0;)
        w.push_back(alphabet[rnd(sizeof alphabet)]);
      s.adds.push_back(w);
    }
    sets.push_back(s);
  }
  {
    Set s{"long common tail", {}, {}};
    std::string tail(300, 't');
    tail += "_common_end";
    // 7919 has no common factor with 1000, so the products give 500 different numbers in scattered
    // order. The leading "p" keeps these strings from being tails of each other.
    for (int i = 0; i < 500; i++)
      s.adds.push_back("p" + std::to_string(i * 7919 % 1000) + tail);
    s.adds.push_back(tail);
    s.adds.push_back(tail.substr(5));
    sets.push_back(s);
  }
  {
    Set s{"chain", {}, {}};
    // Lengths run 120, 118, 117, 115, 114 and so on down to 1, leaving gaps in the chain. All
    // shorter runs fold into the run of 120; "ba" and "aab" are not tails of anything here and
    // stay on their own.
    for (int n = 120; n >= 1; n -= (n % 3 == 0 ? 2 : 1))
      s.adds.push_back(std::string(static_cast<size_t>(n), 'a'));
    s.adds.push_back("ba");
    s.adds.push_back("aab");
    sets.push_back(s);
  }
  {
    Set s{"copied section names", {}, {}};
    // ".text.function_N" is a tail of ".rela.text.function_N", and "function_N" may be a tail of
    // both. Random numbers repeat, so some names are added more than once.
    for (int i = 0; i < 4000; i++) {
      std::string n = ".text.function_" + std::to_string(rnd(5000));
      s.adds.push_back(n);
      s.adds.push_back(".rela" + n);
      if (i % 5 == 0)
        s.adds.push_back("function_" + std::to_string(i));
    }
    for (size_t i = 1; i < s.adds.size(); i += 11)
      s.dropped.push_back(i);
    sets.push_back(s);
  }

  for (const Set &set : sets) {
    elf_strtab_hash *t = _xol_elf_strtab_init();
    ASSERT_NE(t, nullptr);
    std::vector<size_t> idx;
    for (const std::string &a : set.adds)
      idx.push_back(_xol_elf_strtab_add(t, a.c_str(), true));
    for (size_t p : set.dropped)
      _xol_elf_strtab_delref(t, idx[p]);
    // The kept strings, in index order, each once.
    std::vector<std::string> kept;
    std::vector<size_t> kept_index;
    for (size_t i = 1; i < _xol_elf_strtab_len(t); i++)
      if (_xol_elf_strtab_refcount(t, i)) {
        // Finds the first add that got index i. The search always ends, since the sets hold no
        // empty string and each index from 1 up came from one of the adds.
        size_t pos = 0;
        while (idx[pos] != i)
          pos++;
        kept.push_back(set.adds[pos]);
        kept_index.push_back(i);
      }
    // Guards against a set that has shrunk so far that the comparison would prove little.
    ASSERT_GT(kept.size(), 50u) << set.what;
    auto want = reference_merge(kept);
    _xol_elf_strtab_finalize(t);
    EXPECT_EQ(_xol_elf_strtab_size(t), want.first.size()) << set.what;
    for (size_t k = 0; k < kept.size(); k++) {
      size_t i = kept_index[k];
      uint64_t got = _xol_elf_strtab_offset(t, i);
      EXPECT_EQ(got, want.second[k]) << set.what << ": " << kept[k];
      while (_xol_elf_strtab_refcount(t, i))
        _xol_elf_strtab_offset(t, i);
    }
    EXPECT_EQ(bytes_of(t), want.first) << set.what;
    _xol_elf_strtab_free(t);
  }
}

/* ---------------- Writing objects from scratch ---------------- */

struct Scratch {
  // An output object in its own temporary directory, with helpers to fill it and to inspect the
  // result. There is no destructor that closes d: each test ends with xol_close to write the file,
  // or with xol_close_all_done to give it up.
  TempDir dir;
  std::string path;
  xol *d = nullptr;
  // The checks are EXPECT, as gtest's ASSERT macros return from the function and cannot be used in
  // a constructor. A given vec replaces the target before the format is set, so that the later
  // steps run with the variant.
  explicit Scratch(uint32_t flags, const char *target = "elf64-x86-64",
                   const xol_target *vec = nullptr) {
    path = dir.file("out");
    d = xol_openw(path.c_str(), target);
    EXPECT_NE(d, nullptr);
    if (vec)
      d->target = vec;   // a variant that is not in the target list
    EXPECT_TRUE(xol_set_format(d, xol_object));
    EXPECT_TRUE(xol_set_file_flags(d, flags));
    const xol_arch_info *ai = xol_scan_arch("i386:x86-64");
    EXPECT_NE(ai, nullptr);
    xol_set_arch_info(d, ai);
  }
  // Makes a section with its size and alignment set; power is the base-2 logarithm, so 4 means 16
  // bytes.
  asection *section(const char *name, uint32_t flags, xol_size_type size, unsigned power = 0) {
    asection *s = xol_make_section_with_flags(d, name, flags);
    EXPECT_NE(s, nullptr);
    EXPECT_TRUE(xol_set_section_size(s, size));
    s->align_power = power;
    return s;
  }
  // The name is stored as a pointer, not copied here, so the text must outlive the write; the
  // tests pass literals.
  asymbol *symbol(const char *name, asection *sec, xol_vma value, uint32_t flags) {
    asymbol *s = d->target->new_symbol(d);
    s->name = name;
    s->section = sec;
    s->value = value;
    s->flags = flags;
    return s;
  }
  // Reads the file at path, so it is of use only after xol_close has succeeded. Standard error is
  // joined to the output so that a search for "warning" also sees complaints printed there.
  std::string readelf(const std::string &opts) {
    return xt::run("llvm-readelf " + opts + " " + xt::quote(path) + " 2>&1").out;
  }
};

// Writes an object with one relocation and three symbols, then checks numbering through
// llvm-readelf. The relocation section comes directly after the section it applies to, which moves
// .data to 3; with the null header the count is 7.
TEST(WriteObject, NumbersSectionsRelocationsAndTables) {
  Scratch w(XF_HAS_RELOCS | XF_HAS_SYMBOLS);
  asection *text = w.section(".text", SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_CODE | SF_READONLY | SF_RELOC, 16, 4);
  asection *data = w.section(".data", SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_DATA, 8, 3);
  text->uses_rela = 1;
  asymbol *fn = w.symbol("fn", text, 0, SYF_GLOBAL | SYF_FUNCTION);
  asymbol *lab = w.symbol("lab", text, 4, SYF_LOCAL);
  asymbol *ext = w.symbol("ext", xol_und_section_ptr, 0, 0);
  asymbol *syms[] = {fn, lab, ext, nullptr};
  ASSERT_TRUE(xol_set_symtab(w.d, syms, 3));
  xol_reloc_entry r{};
  // A relocation names its symbol through a slot of the symbol array rather than by number. The
  // writer puts locals first, so ext, given third, ends up as symbol 5, and the relocation must
  // carry that new number.
  asymbol **slot = &syms[2];
  r.symbol_slot = slot;
  r.address = 8;
  r.addend = 5;
  r.howto = xol_reloc_type_lookup(w.d, XOL_RELOC_64);
  ASSERT_NE(r.howto, nullptr);
  xol_reloc_entry *rels[] = {&r};
  w.d->target->store_relocs(w.d, text, rels, 1);
  unsigned char code[16];
  memset(code, 0x90, sizeof code);
  ASSERT_TRUE(xol_set_section_contents(w.d, text, code, 0, 16));
  unsigned char dat[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(xol_set_section_contents(w.d, data, dat, 0, 8));
  ASSERT_TRUE(xol_close(w.d));

  std::string s = w.readelf("-S -W");
  EXPECT_NE(s.find("[ 1] .text"), std::string::npos) << s;
  EXPECT_NE(s.find("[ 2] .rela.text"), std::string::npos) << s;
  EXPECT_NE(s.find("[ 3] .data"), std::string::npos) << s;
  EXPECT_NE(s.find("[ 4] .symtab"), std::string::npos) << s;
  EXPECT_NE(s.find("[ 5] .strtab"), std::string::npos) << s;
  EXPECT_NE(s.find("[ 6] .shstrtab"), std::string::npos) << s;
  std::string h = w.readelf("-h");
  EXPECT_NE(h.find("Number of section headers:         7"), std::string::npos) << h;
  EXPECT_NE(h.find("Section header string table index: 6"), std::string::npos) << h;

  // Locals first: the null symbol, the label, the two section symbols,
  // then the globals; sh_info is the first global's index.
  std::string sy = w.readelf("-s -W");
  EXPECT_NE(sy.find("1: 0000000000000004     0 NOTYPE  LOCAL  DEFAULT     1 lab"), std::string::npos) << sy;
  EXPECT_NE(sy.find("2: 0000000000000000     0 SECTION LOCAL  DEFAULT     1"), std::string::npos) << sy;
  EXPECT_NE(sy.find("3: 0000000000000000     0 SECTION LOCAL  DEFAULT     3"), std::string::npos) << sy;
  EXPECT_NE(sy.find("4: 0000000000000000     0 FUNC    GLOBAL DEFAULT     1 fn"), std::string::npos) << sy;
  EXPECT_NE(sy.find("5: 0000000000000000     0 NOTYPE  GLOBAL DEFAULT   UND ext"), std::string::npos) << sy;
  std::string sec = w.readelf("-S");
  EXPECT_NE(sec.find(".symtab           SYMTAB          0000000000000000"), std::string::npos);
  std::string rs = w.readelf("-r");
  // The info field holds the symbol index in its upper 32 bits and the type in the lower: 5 for
  // ext and 1 for R_X86_64_64.
  EXPECT_NE(rs.find("0000000000000008  0000000500000001 R_X86_64_64            0000000000000000 ext + 5"),
            std::string::npos) << rs;
  // The names share .shstrtab: ".text" is the tail of ".rela.text".
  std::string ro = xt::run("llvm-readobj --sections " + xt::quote(w.path)).out;
  // Gets a name's offset in .shstrtab from the number llvm-readobj prints in brackets after the
  // name. Two names that share bytes show up as nearby offsets, here 5 apart for the length of
  // ".rela".
  auto name_off = [&](const std::string &n) {
    size_t p = ro.find("Name: " + n + " (");
    EXPECT_NE(p, std::string::npos) << n;
    return std::stoul(ro.substr(ro.find('(', p) + 1));
  };
  EXPECT_EQ(name_off(".text"), name_off(".rela.text") + 5);
  EXPECT_EQ(w.readelf("-a").find("warning"), std::string::npos);
}

TEST(WriteObject, SectionNamesChangedAfterTheSectionWasMade) {
  // Names given by xol_rename_section and names set in the record directly
  // both reach .shstrtab, among many sections (the writer works names out
  // a few sections ahead).
  Scratch w(XF_HAS_SYMBOLS);
  std::vector<std::string> made, want;
  for (int i = 0; i < 40; i++)
    made.push_back(".data.s" + std::to_string(i));
  // From here on this vector owns the expected names, and some section records point into it. It
  // must keep its size and its strings until the file has been closed.
  std::vector<std::string> renamed = made;
  std::vector<asection *> secs;
  for (const std::string &n : made)
    secs.push_back(w.section(n.c_str(), SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_DATA, 4));
  for (int i = 0; i < 40; i += 3) {
    renamed[i] = ".data.renamed" + std::to_string(i);
    xol_rename_section(secs[i], renamed[i].c_str());
  }
  // Sections 15 and 36 were also renamed in the loop before, so here the direct assignment comes
  // last and must win. The string is assigned before c_str() is taken, as an assignment may move
  // its buffer.
  for (int i = 1; i < 40; i += 7) {
    renamed[i] = ".data.set" + std::to_string(i);
    secs[i]->name = renamed[i].c_str();
  }
  asymbol *syms[] = {nullptr};
  ASSERT_TRUE(xol_set_symtab(w.d, syms, 0));
  unsigned char dat[4] = {1, 2, 3, 4};
  for (asection *s : secs)
    ASSERT_TRUE(xol_set_section_contents(w.d, s, dat, 0, 4));
  ASSERT_TRUE(xol_close(w.d));
  std::string s = w.readelf("-S -W");
  for (int i = 0; i < 40; i++) {
    // Section i has number i + 1, and llvm-readelf pads one digit to two places, as in "[ 1]". The
    // closing space keeps ".data.s1" from matching ".data.s10".
    std::string row = "[" + std::string(i + 1 < 10 ? " " : "") + std::to_string(i + 1) + "] " +
                      renamed[i] + " ";
    EXPECT_NE(s.find(row), std::string::npos) << row << "\n" << s;
  }
  EXPECT_EQ(s.find("warning"), std::string::npos) << s;
}

// A common symbol's value here is its size, and the file's value field holds an alignment derived
// from it: 3 rounds up to 4, while 100 gets 16 and not 128. Section .odd asks for 16, but 0x1004
// is divisible by 4 at most, so 4 is written.
TEST(WriteObject, CommonSymbolAlignmentAndSectionAlignment) {
  Scratch w(XF_HAS_SYMBOLS);
  asection *odd = w.section(".odd", SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS, 4, 4);
  odd->vma = 0x1004;
  odd->vma_set_by_user = 1;
  asymbol *c3 = w.symbol("c3", xol_com_section_ptr, 3, SYF_GLOBAL);
  asymbol *c100 = w.symbol("c100", xol_com_section_ptr, 100, SYF_GLOBAL);
  asymbol *syms[] = {c3, c100, nullptr};
  ASSERT_TRUE(xol_set_symtab(w.d, syms, 2));
  ASSERT_TRUE(xol_close(w.d));
  std::string sy = w.readelf("-s -W");
  EXPECT_NE(sy.find("0000000000000004     3 OBJECT  GLOBAL DEFAULT   COM c3"), std::string::npos) << sy;
  EXPECT_NE(sy.find("0000000000000010   100 OBJECT  GLOBAL DEFAULT   COM c100"), std::string::npos) << sy;
  std::string s = w.readelf("-S -W");
  EXPECT_NE(s.find("0000000000001004 000040 000004 00  WA  0   0  4"), std::string::npos) << s;
}

// Tries both sides of the limit: power 62 gives an alignment of 2^62 in the section header, and 63
// is refused. Only the layout is computed, so the descriptor is dropped without writing the
// object.
TEST(WriteObject, AlignmentPowerAbove62Fails) {
  for (unsigned power : {62u, 63u}) {
    Scratch w(0);
    w.section(".big", SF_HAS_CONTENTS, 0, power);
    bool ok = _xol_elf_compute_section_file_positions(w.d, nullptr);
    EXPECT_EQ(ok, power == 62) << power;
    if (ok)
      EXPECT_EQ(elf_section_private(w.d->first_section)->header.addralign, uint64_t(1) << 62);
    xol_close_all_done(w.d);
  }
}

TEST(WriteObject, TooManyEntriesForTheAllottedProgramHeadersIsAnError) {
  Scratch w(XF_EXECUTABLE | XF_DEMAND_PAGED);
  asection *text = w.section(".text", SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_CODE | SF_READONLY, 16, 4);
  text->vma = text->lma = 0x401000;
  asection *data = w.section(".data", SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_DATA, 16, 3);
  data->vma = data->lma = 0x403000;
  // The two sections lie two pages apart and differ in access, so the map has at least two
  // entries, which the assertions below confirm before the room for headers is cut.
  ASSERT_TRUE(_xol_elf_map_sections_to_segments(w.d, nullptr));
  elf_output_data *o = elf_private(w.d)->output_part;
  ASSERT_NE(o->segment_map, nullptr);
  ASSERT_NE(o->segment_map->next, nullptr);
  // The headers were allotted for one entry; the map was edited to two.
  o->program_header_size = 56;
  // Clears the error first, so that the bad_value seen afterwards must come from this call.
  xol_set_error(xol_error_no_error);
  EXPECT_FALSE(_xol_elf_assign_file_positions_for_load_sections(w.d, nullptr));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  // An ELF64 program header takes 56 bytes, so 112 hold two. The same map now succeeds, which
  // shows that the refusal left it usable.
  o->program_header_size = 112;
  EXPECT_TRUE(_xol_elf_assign_file_positions_for_load_sections(w.d, nullptr));
  EXPECT_EQ(elf_private(w.d)->file_header.phnum, 2u);
  xol_close_all_done(w.d);
}

// Every byte of FILE outside the headers and section contents is zero.
void expect_gaps_zero(const std::string &file) {
  // Marks each byte that a header or a section accounts for, as reported by llvm-readelf, and
  // demands zero for the rest. The function returns void, so the ASSERT can stop at the first
  // stray byte.
  std::vector<uint8_t> bytes = xt::read_bytes(file);
  std::vector<bool> used(bytes.size(), false);
  auto mark = [&](uint64_t off, uint64_t size) {
    for (uint64_t i = off; i < off + size && i < bytes.size(); i++)
      used[i] = true;
  };
  std::string s = xt::run("llvm-readelf -h -S -l -W " + xt::quote(file)).out;
  // Returns the number printed after a label, or 0 if the label is missing; stoul skips the
  // padding between them.
  auto num_after = [&](const std::string &key) {
    size_t p = s.find(key);
    return p == std::string::npos ? 0ul : std::stoul(s.substr(p + key.size()));
  };
  uint64_t ehsize = num_after("Size of this header:");
  uint64_t phoff = num_after("Start of program headers:");
  uint64_t phnum = num_after("Number of program headers:");
  uint64_t shoff = num_after("Start of section headers:");
  uint64_t shnum = num_after("Number of section headers:");
  mark(0, ehsize);
  // 56 and 64 are the sizes of a program header and a section header in ELF64.
  mark(phoff, phnum * 56);
  mark(shoff, shnum * 64);
  for (const std::string &line : xt::split_lines(s)) {
    // Picks the section rows out of the mixed output. The split is at "] " because a one-digit
    // number has a space inside its brackets. NOBITS sections are passed over, since their size
    // describes memory and not bytes of the file.
    size_t b = line.find("] ");
    if (line.find("  [") != 0 || b == std::string::npos || line.find("NOBITS") != std::string::npos ||
        line.find("[Nr]") != std::string::npos)
      continue;
    std::vector<std::string> f;
    std::string rest = line.substr(b + 2), cur;
    for (char c : rest) {
      if (c == ' ') {
        if (!cur.empty())
          f.push_back(cur);
        cur.clear();
      } else
        cur += c;
    }
    if (!cur.empty())
      f.push_back(cur);
    if (f.size() < 5 || f[1] == "NULL")
      continue;
    // After the bracketed number the fields are name, type, address, offset and size, so 3 and 4
    // are the file range, both in hexadecimal.
    mark(std::stoul(f[3], nullptr, 16), std::stoul(f[4], nullptr, 16));
  }
  for (size_t i = 0; i < bytes.size(); i++)
    if (!used[i])
      ASSERT_EQ(bytes[i], 0) << file << " byte " << i;
}

TEST(WriteExecutable, DefaultSegmentMapAndZeroedGaps) {
  Scratch w(XF_EXECUTABLE | XF_DEMAND_PAGED);
  asection *text = w.section(".text", SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_CODE | SF_READONLY, 0x20, 4);
  text->vma = text->lma = 0x401000;
  asection *ro = w.section(".rodata", SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_READONLY | SF_DATA, 0x10, 3);
  // .text ends at 0x401020 and .rodata begins at 0x401040, which leaves 32 bytes between them in
  // the file. The section contents are filled with nonzero values, so the zero check is really
  // about such gaps.
  ro->vma = ro->lma = 0x401040;
  asection *data = w.section(".data", SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_DATA, 0x10, 3);
  data->vma = data->lma = 0x403000;
  asection *bss = w.section(".bss", SF_ALLOC, 0x100, 4);
  bss->vma = bss->lma = 0x403010;
  w.d->start_address = 0x401000;
  unsigned char code[0x20];
  memset(code, 0xcc, sizeof code);
  ASSERT_TRUE(xol_set_section_contents(w.d, text, code, 0, sizeof code));
  unsigned char r[0x10];
  memset(r, 0x11, sizeof r);
  ASSERT_TRUE(xol_set_section_contents(w.d, ro, r, 0, sizeof r));
  ASSERT_TRUE(xol_set_section_contents(w.d, data, r, 0, sizeof r));
  ASSERT_TRUE(xol_close(w.d));

  std::string l = w.readelf("-l -W");
  EXPECT_EQ(l.find("warning"), std::string::npos) << l;
  // Two loads: .text with .rodata in its page, then .data and .bss; the
  // headers fit in no load below the first page-aligned section.
  EXPECT_NE(l.find("LOAD           0x001000 0x0000000000401000 0x0000000000401000 0x000050 0x000050 R E 0x1000"),
            std::string::npos) << l;
  EXPECT_NE(l.find("LOAD           0x002000 0x0000000000403000 0x0000000000403000 0x000010 0x000110 RW  0x1000"),
            std::string::npos) << l;
  EXPECT_NE(l.find("00     .text .rodata"), std::string::npos) << l;
  EXPECT_NE(l.find("01     .data .bss"), std::string::npos) << l;
  std::string h = w.readelf("-h");
  EXPECT_NE(h.find("Start of program headers:          64"), std::string::npos) << h;
  expect_gaps_zero(w.path);
}

/* ---------------- Object attributes ---------------- */

const char *kAttrYaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_X86_64
Sections:
  - Name: .gnu.attributes
    Type: SHT_GNU_ATTRIBUTES
    Content: "%s"
)";

// Builds a small object whose attribute section holds the given hex bytes and opens it for
// reading. The caller closes the result and keeps dir alive meanwhile.
xol *open_yaml(const TempDir &dir, const std::string &content, const std::string &name) {
  char yaml[1024];
  // The YAML text serves as the format string, so its one "%s" takes the hex digits and a literal
  // percent sign in it would have to be doubled.
  snprintf(yaml, sizeof yaml, kAttrYaml, content.c_str());
  std::string obj = dir.file(name + ".o");
  EXPECT_TRUE(xt::yaml2obj(yaml, obj));
  xol *d = xol_openr(obj.c_str(), nullptr);
  EXPECT_NE(d, nullptr);
  EXPECT_TRUE(xol_check_format(d, xol_object));
  return d;
}

struct AttrCase {
  const char *what;
  // Lengths are little-endian and count themselves. In the first case the inner one is 1 + 4 + 2 +
  // 5 = 12 for the file tag, the length and two attributes; the outer one is 4 + 4 + 12 = 20 with
  // the vendor name.
  const char *content;   // hex bytes of the section
  // 0 also stands for a tag that is absent, as in the cases where nothing is parsed.
  unsigned tag4;         // integer of tag 4
  const char *tag5;      // string of tag 5, or null
};

class AttrTable : public ::testing::TestWithParam<AttrCase> {};

TEST_P(AttrTable, Parse) {
  const AttrCase &c = GetParam();
  TempDir dir;
  xol *d = open_yaml(dir, c.content, "a");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(xol_elf_get_obj_attr_int(d, 1, 4), c.tag4) << c.what;
  // Vendor index 1 is where "gnu" attributes are kept. The string is read from the array of low
  // tags directly; a high tag such as 100 in the next test goes to a linked list instead.
  const char *s = elf_private(d)->attributes[1][5].string;
  if (c.tag5)
    EXPECT_STREQ(s, c.tag5) << c.what;
  else
    EXPECT_EQ(s, nullptr) << c.what;
  xol_close(d);
}

// 'A', length 0x14, "gnu", file tag 1, length 0x0c, tag 4 = 1, tag 5 = "abc".
INSTANTIATE_TEST_SUITE_P(
    Cases, AttrTable,
    ::testing::Values(
        AttrCase{"gnu integer and string", "4114000000676E7500010C00000004010561626300", 1, "abc"},
        AttrCase{"subsection of length 0", "4100000000", 0, nullptr},
        AttrCase{"length past the section is cut", "41FF000000676E7500010C00000004010561626300", 1, "abc"},
        AttrCase{"other vendor skipped", "410F00000061726D00010700000004010400", 0, nullptr},
        AttrCase{"length too small", "410400000000", 0, nullptr}));

// Covers three things in turn: repeated high tags, the encoded size and bytes with a trip through
// a file, and copying to another descriptor.
TEST(Attributes, ListTagsSizesAndWriteBack) {
  Scratch w(0);
  xol_elf_add_obj_attr_int(w.d, 1, 100, 7);
  xol_elf_add_obj_attr_int(w.d, 1, 100, 9);
  // Adding tag 100 twice makes two list nodes, and the lookup returns the value that was added
  // first.
  EXPECT_EQ(xol_elf_get_obj_attr_int(w.d, 1, 100), 7u);
  int n = 0;
  for (obj_attribute_node *p = elf_private(w.d)->attribute_lists[1]; p; p = p->next)
    n++;
  EXPECT_EQ(n, 2);
  xol_close_all_done(w.d);

  Scratch v(0);
  EXPECT_EQ(xol_elf_obj_attr_size(v.d), 0u);
  xol_elf_add_obj_attr_int(v.d, 1, 4, 1);
  // 16 is 1 for 'A', 4 for the length, 4 for "gnu" with its NUL, 1 for the file tag, 4 for the
  // inner length and 2 for tag and value. The stored lengths are 15, which leaves out the 'A', and
  // 7.
  ASSERT_EQ(xol_elf_obj_attr_size(v.d), 16u);
  unsigned char buf[16];
  xol_elf_set_obj_attr_contents(v.d, buf, 16);
  const unsigned char want[16] = {'A', 15, 0, 0, 0, 'g', 'n', 'u', 0, 1, 7, 0, 0, 0, 4, 1};
  EXPECT_EQ(memcmp(buf, want, 16), 0);
  // Write the section and read it back through the parser.
  asection *s = v.section(".gnu.attributes", SF_HAS_CONTENTS, 16);
  // The type is set in the ELF header record by hand, so that the file read back has a proper
  // attribute section to parse.
  elf_section_private(s)->header.type = SHT_GNU_ATTRIBUTES;
  ASSERT_TRUE(xol_set_section_contents(v.d, s, buf, 0, 16));
  ASSERT_TRUE(xol_close(v.d));
  std::string x = xt::run("llvm-readelf -x .gnu.attributes " + xt::quote(v.path)).out;
  EXPECT_NE(x.find("410f0000 00676e75 00010700 00000401"), std::string::npos) << x;
  xol *r = xol_openr(v.path.c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(r, xol_object));
  EXPECT_EQ(xol_elf_get_obj_attr_int(r, 1, 4), 1u);
  // Copying carries the attributes to another descriptor.
  Scratch c(0);
  _xol_elf_copy_obj_attributes(r, c.d);
  EXPECT_EQ(xol_elf_get_obj_attr_int(c.d, 1, 4), 1u);
  xol_close(r);
  xol_close_all_done(c.d);
}

// Equal flag and string merge into the output b, while flag 2 against the recorded 1 is refused.
// The merge of a comes first and must leave b's own value as it was, or the second check would not
// test 2 against 1.
TEST(Attributes, CompatibilityTagMerge) {
  Scratch a(0), b(0), c(0);
  xol_elf_add_obj_attr_int_string(a.d, 1, 32, 1, "gnu");
  xol_elf_add_obj_attr_int_string(b.d, 1, 32, 1, "gnu");
  xol_elf_add_obj_attr_int_string(c.d, 1, 32, 2, "gnu");
  xol_link_context info{};
  info.output_file = b.d;
  EXPECT_TRUE(_xol_elf_merge_object_attributes(a.d, &info));
  EXPECT_FALSE(_xol_elf_merge_object_attributes(c.d, &info));
  for (Scratch *s : {&a, &b, &c})
    xol_close_all_done(s->d);
}

}  // namespace

namespace {

/* ---------------- Program headers of files that are read ---------------- */

TEST(ProgramHeaders, SectionsFromALoadWithMoreMemoryThanFile) {
  TempDir dir;
  std::string exe = dir.file("exe");
  xt::write_file(dir.file("m.c"), "int main(void) { return 0; }\n");
  ASSERT_EQ(xt::run("clang -fuse-ld=lld " + xt::quote(dir.file("m.c")) + " -o " + xt::quote(exe)).status, 0);
  xol *d = xol_openr(exe.c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(d, xol_object));
  // This header is made up and is not in the executable, which merely supplies an ELF descriptor
  // to attach sections to. The number 7 ends up in the section names.
  elf_host_phdr p{};
  p.type = PT_LOAD;
  p.flags = PF_R | PF_W;
  p.offset = 0x2000;
  p.vaddr = p.paddr = 0x10000;
  p.filesz = 0x1000;
  p.memsz = 0x3000;
  p.align = 0x1000;
  ASSERT_TRUE(xol_section_from_phdr(d, &p, 7));
  asection *a = xol_get_section_by_name(d, "load7a");
  // A load with more memory than file data is split in two. "load7a" covers the 0x1000 bytes in
  // the file; "load7b" takes the other 0x3000 - 0x1000 = 0x2000 from 0x11000 on and is allocated
  // without contents. PF_W keeps the first from being read-only, and 0x1000 gives alignment power
  // 12.
  asection *b = xol_get_section_by_name(d, "load7b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->size, 0x1000u);
  EXPECT_EQ(a->vma, 0x10000u);
  EXPECT_EQ(a->contents_pos, 0x2000);
  EXPECT_EQ(a->flags & (SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_READONLY),
            SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS);
  EXPECT_EQ(b->size, 0x2000u);
  EXPECT_EQ(b->vma, 0x11000u);
  EXPECT_EQ(b->flags & (SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS), SF_ALLOC);
  EXPECT_EQ(b->align_power, 12u);

  // The headers of the file itself, as llvm-readelf counts them.
  long bound = xol_get_elf_phdr_upper_bound(d);
  std::string l = xt::run("llvm-readelf -h " + xt::quote(exe)).out;
  size_t pos = l.find("Number of program headers:");
  // 26 is the length of the label searched for above.
  unsigned long n = std::stoul(l.substr(pos + 26));
  // The bound is in bytes, 64 for each header, and not the 56 a header takes in the file.
  EXPECT_EQ(bound, static_cast<long>(n * 64));
  std::vector<elf_host_phdr> buf(n + 1);
  EXPECT_EQ(xol_get_elf_phdrs(d, buf.data()), static_cast<int>(n));
  EXPECT_EQ(buf[0].type, PT_PHDR);
  xol_close(d);

  // The same file opened as plain binary has no ELF headers to report, so both calls return -1.
  xol *bin = xol_openr(exe.c_str(), "binary");
  ASSERT_NE(bin, nullptr);
  ASSERT_TRUE(xol_check_format(bin, xol_object));
  EXPECT_EQ(xol_get_elf_phdr_upper_bound(bin), -1);
  EXPECT_EQ(xol_get_error(), xol_error_wrong_format);
  EXPECT_EQ(xol_get_elf_phdrs(bin, buf.data()), -1);
  xol_close(bin);
}

}  // namespace

namespace {

TEST(WriteCore, NoteAndLoadSegmentsFromARecordedMap) {
  TempDir dir;
  std::string path = dir.file("core");
  xol *d = xol_openw(path.c_str(), "elf64-x86-64");
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(xol_set_format(d, xol_core));
  xol_set_arch_info(d, xol_scan_arch("i386:x86-64"));
  // One "CORE" note of type NT_PRSTATUS with 8 bytes of data; the load is
  // placed first (segments are laid out by type), the note after it.
  const unsigned char note[] = {5, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 'C', 'O', 'R', 'E',
                                0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  asection *n = xol_make_section_anyway_with_flags(d, "note0", SF_HAS_CONTENTS);
  ASSERT_TRUE(xol_set_section_size(n, sizeof note));
  asection *l = xol_make_section_anyway_with_flags(d, "load1", SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS);
  ASSERT_TRUE(xol_set_section_size(l, 0x100));
  l->vma = l->lma = 0x7f0000001000;
  l->align_power = 12;
  // The note is recorded before the load but placed after it: the load sits at 0x1000 to match its
  // page-aligned address, and the note follows at 0x1000 + 0x100. The note section is not
  // allocated, hence its memory size of 0.
  ASSERT_TRUE(xol_record_phdr(d, PT_NOTE, false, 0, true, 0, false, false, 1, &n));
  ASSERT_TRUE(xol_record_phdr(d, PT_LOAD, true, PF_R | PF_W, false, 0, false, false, 1, &l));
  ASSERT_TRUE(xol_set_section_contents(d, n, note, 0, sizeof note));
  std::vector<unsigned char> page(0x100, 0xab);
  ASSERT_TRUE(xol_set_section_contents(d, l, page.data(), 0, page.size()));
  ASSERT_TRUE(xol_close(d));

  std::string h = xt::run("llvm-readelf -h -l -n " + xt::quote(path) + " 2>&1").out;
  EXPECT_NE(h.find("CORE (Core file)"), std::string::npos) << h;
  EXPECT_EQ(h.find("warning"), std::string::npos) << h;
  EXPECT_NE(h.find("NOTE           0x001100 0x0000000000000000 0x0000000000000000 0x00001c 0x000000     0x1"),
            std::string::npos) << h;
  EXPECT_NE(h.find("LOAD           0x001000 0x00007f0000001000 0x00007f0000001000 0x000100 0x000100 RW  0x1000"),
            std::string::npos) << h;
  EXPECT_NE(h.find("NT_PRSTATUS"), std::string::npos) << h;
}

}  // namespace

namespace {

// Writes a debug section in two pieces and expects one compressed result, in both styles. With a
// compression header the section keeps its name; without it the name becomes .zdebug_info.
// Unpacking with llvm-objcopy must bring back the text under the plain name.
TEST(WriteObject, DebugSectionCompressedOnceAtClose) {
  for (bool with_header : {false, true}) {
    Scratch w(XF_COMPRESS_DEBUG | (with_header ? XF_COMPRESS_WITH_HEADER : 0));
    // Two hundred nearly equal lines compress well. The number cycles from 0 to 6, which is why
    // the dump is searched for a 6.
    std::string text;
    for (int i = 0; i < 200; i++)
      text += "debugging information " + std::to_string(i % 7) + "\n";
    asection *s = w.section(".debug_info", SF_HAS_CONTENTS | SF_DEBUGGING | SF_ELF_COMPRESS,
                            text.size());
    size_t half = text.size() / 2;
    ASSERT_TRUE(xol_set_section_contents(w.d, s, text.data(), 0, half));
    // The second piece is the size minus the first, so that an odd total is still covered in full.
    ASSERT_TRUE(xol_set_section_contents(w.d, s, text.data() + half, half, text.size() - half));
    ASSERT_TRUE(xol_close(w.d));
    std::string sec = w.readelf("-S -W");
    std::string name = with_header ? ".debug_info" : ".zdebug_info";
    EXPECT_NE(sec.find(name + " "), std::string::npos) << sec;
    std::string plain = w.path + ".plain";
    ASSERT_EQ(xt::run("llvm-objcopy --decompress-debug-sections " + xt::quote(w.path) + " " +
                      xt::quote(plain)).status, 0);
    std::string dump = xt::run("llvm-readelf -p .debug_info " + xt::quote(plain)).out;
    EXPECT_NE(dump.find("debugging information 6"), std::string::npos) << dump;
    std::string packed = xt::run("llvm-readelf -S -W " + xt::quote(plain)).out;
    EXPECT_NE(packed.find(".debug_info"), std::string::npos);
  }
}

}  // namespace

namespace {

// An IFUNC symbol needs the GNU OS/ABI: set when the target leaves the byte
// 0, kept for FreeBSD, refused for any other OS/ABI.
TEST(WriteObject, IfuncSymbolsAndTheOsAbiByte) {
  struct Case {
    const char *target;
    const xol_target *vec;
    bool ok;
    int osabi;
  } cases[] = {{"elf64-x86-64", &x86_64_elf64_vec, true, 3},
               {"elf64-x86-64-freebsd", &x86_64_elf64_fbsd_vec, true, 9},
               {"elf64-x86-64-cloudabi", &x86_64_elf64_cloudabi_vec, false, 0}};
  for (const Case &c : cases) {
    // Each case opens with the ordinary target name and swaps in its own vector; the target string
    // in the table only labels failures.
    Scratch w(XF_HAS_SYMBOLS, "elf64-x86-64", c.vec);
    asection *text = w.section(".text", SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_CODE | SF_READONLY, 1);
    asymbol *f = w.symbol("resolver", text, 0, SYF_GLOBAL | SYF_INDIRECT_FUNCTION);
    asymbol *syms[] = {f, nullptr};
    ASSERT_TRUE(xol_set_symtab(w.d, syms, 1));
    unsigned char ret = 0xc3;
    ASSERT_TRUE(xol_set_section_contents(w.d, text, &ret, 0, 1));
    bool ok = xol_close(w.d);
    EXPECT_EQ(ok, c.ok) << c.target;
    if (!ok) {
      // The refusal comes at close. The error is read at once, and the descriptor still has to be
      // disposed of by the second call.
      EXPECT_EQ(xol_get_error(), xol_error_sorry);
      xol_close_all_done(w.d);
      continue;
    }
    std::vector<uint8_t> bytes = xt::read_bytes(w.path);
    ASSERT_GT(bytes.size(), 8u);
    // Byte 7 of the ELF identification is the OS/ABI: 3 is GNU and 9 is FreeBSD.
    EXPECT_EQ(bytes[7], c.osabi) << c.target;
    EXPECT_NE(w.readelf("-s -W").find("IFUNC   GLOBAL DEFAULT     1 resolver"), std::string::npos);
  }
}

}  // namespace

namespace {

/* ---------------- The default segment map ---------------- */

struct MapSection {
  const char *name;
  uint32_t flags;
  xol_vma vma, lma;
  xol_size_type size;
};

struct MapCase {
  const char *what;
  std::vector<MapSection> sections;
  // When this is false the test compares nothing else, so loads and tls have no effect in that
  // case.
  bool ok;
  // Names within one load are joined by single spaces, as the test builds them from the map.
  std::vector<std::string> loads;   // the sections of each PT_LOAD, in map order
  bool tls;                         // a PT_TLS entry is made
};

constexpr uint32_t kText = SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_CODE | SF_READONLY;
constexpr uint32_t kRo = SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_READONLY;
constexpr uint32_t kData = SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS;
// Neither loaded nor with contents: it takes up memory but no file bytes.
constexpr uint32_t kBss = SF_ALLOC;

class SegmentMap : public ::testing::TestWithParam<MapCase> {};

// Builds the default map for a list of sections and reduces it to the names in each PT_LOAD and
// whether a PT_TLS exists. No file contents are written, so the descriptor is dropped at the end.
TEST_P(SegmentMap, LoadsOfTheDefaultMap) {
  const MapCase &c = GetParam();
  Scratch w(XF_EXECUTABLE | XF_DEMAND_PAGED);
  for (const MapSection &m : c.sections) {
    asection *s = w.section(m.name, m.flags, m.size, 3);
    s->vma = m.vma;
    s->lma = m.lma;
  }
  bool ok = _xol_elf_map_sections_to_segments(w.d, nullptr);
  EXPECT_EQ(ok, c.ok) << c.what;
  if (ok) {
    std::vector<std::string> loads;
    bool tls = false;
    for (elf_segment_record *m = elf_private(w.d)->output_part->segment_map; m; m = m->next) {
      if (m->p_type == PT_TLS)
        tls = true;
      if (m->p_type != PT_LOAD)
        continue;
      std::string names;
      for (unsigned i = 0; i < m->count; i++)
        names += std::string(i ? " " : "") + m->sections[i]->name;
      loads.push_back(names);
    }
    EXPECT_EQ(loads, c.loads) << c.what;
    EXPECT_EQ(tls, c.tls) << c.what;
  }
  xol_close_all_done(w.d);
}

// In the second case both VMAs are in page 0x401000, but LMA - VMA goes from 0 to 0x400000, and
// one load can hold only one such difference. In the last case .data stands between .tdata and
// .tbss, which a single PT_TLS range cannot describe, so mapping fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentMap,
    ::testing::Values(
        MapCase{"data two pages on, bss after it, rodata in the text page",
                {{".text", kText, 0x401000, 0x401000, 0x100},
                 {".rodata", kRo, 0x401100, 0x401100, 0x20},
                 {".data", kData, 0x403000, 0x403000, 0x10},
                 {".bss", kBss, 0x403010, 0x403010, 0x100}},
                true, {".text .rodata", ".data .bss"}, false},
        MapCase{"a changed LMA - VMA starts a load",
                {{".text", kText, 0x401000, 0x401000, 0x100},
                 {".data", kData, 0x401100, 0x801100, 0x10}},
                true, {".text", ".data"}, false},
        MapCase{"a lone .tbss at the end makes no load",
                {{".text", kText, 0x401000, 0x401000, 0x100},
                 {".tdata", kData | SF_THREAD_LOCAL, 0x403000, 0x403000, 0x8},
                 {".tbss", SF_ALLOC | SF_THREAD_LOCAL, 0x405000, 0x405000, 0x8}},
                true, {".text", ".tdata"}, true},
        MapCase{"thread-local sections must be adjacent",
                {{".tdata", kData | SF_THREAD_LOCAL, 0x403000, 0x403000, 0x8},
                 {".data", kData, 0x403008, 0x403008, 0x8},
                 {".tbss", SF_ALLOC | SF_THREAD_LOCAL, 0x403010, 0x403010, 0x8}},
                false, {}, true}));

}  // namespace
