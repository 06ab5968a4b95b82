// The ELF string-table builder on sets that stress its tail merge where the
// sort compares several bytes at once (strings that agree on 8, 16 or 24
// bytes from their end, in large and small groups, with bytes above 0x7f),
// and adds that repeat the last string by pointer or reuse a copied buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "elf/elf-write.h"

namespace {

using xt::TempDir;

std::string emitted(elf_strtab_hash *t) {
  TempDir dir;
  std::string path = dir.file("strtab");
  xol *d = xol_openw(path.c_str(), "elf64-x86-64");
  EXPECT_NE(d, nullptr);
  EXPECT_TRUE(_xol_elf_strtab_emit(d, t));
  xol_close_all_done(d);
  return xt::read_file(path);
}

// The expected section for KEPT (distinct strings in index order): sorted
// by their reversed bytes (std::string orders its bytes unsigned, a prefix
// first), each folded into the container that follows it when it is a
// proper tail of it, the containers laid out in index order after a NUL.
std::pair<std::string, std::vector<uint64_t>> expected(const std::vector<std::string> &kept) {
  std::vector<std::pair<std::string, size_t>> rev;
  for (size_t i = 0; i < kept.size(); i++)
    rev.emplace_back(std::string(kept[i].rbegin(), kept[i].rend()), i);
  std::sort(rev.begin(), rev.end());
  std::vector<size_t> holder(kept.size());
  for (size_t i = 0; i < kept.size(); i++)
    holder[i] = i;
  for (size_t k = rev.size(); k-- > 1;) {
    size_t c = holder[rev[k].second];  // the container after this one
    const std::string &r = rev[k - 1].first, rc(kept[c].rbegin(), kept[c].rend());
    if (r.size() < rc.size() && rc.compare(0, r.size(), r) == 0)
      holder[rev[k - 1].second] = c;
  }
  std::string bytes(1, '\0');
  std::vector<uint64_t> off(kept.size());
  for (size_t i = 0; i < kept.size(); i++)
    if (holder[i] == i) {
      off[i] = bytes.size();
      bytes += kept[i];
      bytes += '\0';
    }
  for (size_t i = 0; i < kept.size(); i++)
    if (holder[i] != i)
      off[i] = off[holder[i]] + kept[holder[i]].size() - kept[i].size();
  return {bytes, off};
}

TEST(StrtabMerge, TailsAcrossEightByteSteps) {
  struct Set {
    const char *what;
    std::vector<std::string> adds;
  };
  std::vector<Set> sets;
  uint32_t seed = 2024;
  auto rnd = [&](uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  const std::string letters = "ab\x7f\x80\xfe";
  // Groups of many strings that share a tail of 5 to 25 bytes and differ
  // just before it: the sort has to look past 8, 16 and 24 bytes, and the
  // larger groups go two bytes at a time, across those steps too.
  for (int group : {60, 400})
  for (size_t tail_len : {5u, 6u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 24u, 25u}) {
    Set s{group > 100 ? "shared tail, large group" : "shared tail", {}};
    std::string tail;
    for (size_t i = 0; i < tail_len; i++)
      tail.push_back(letters[rnd(letters.size())]);
    for (int i = 0; i < group; i++) {
      std::string p;
      for (uint32_t n = 1 + rnd(group > 100 ? 5 : 3); n-- > 0;)
        p.push_back(letters[rnd(letters.size())]);
      s.adds.push_back(p + tail);
    }
    s.adds.push_back(tail);
    s.adds.push_back(tail.substr(1));
    // Differs from the tail in exactly one byte, 8 or 16 places from the end.
    for (size_t at : {8u, 16u})
      if (at < tail.size()) {
        std::string v = "q" + tail;
        v[v.size() - 1 - at] ^= 1;
        s.adds.push_back(v);
      }
    sets.push_back(s);
  }
  // Large groups whose strings share a tail of several words, with heads
  // of none to nine bytes: the sort passes over the shared words and then
  // parts strings that ended from those that go on.
  for (size_t tail_len : {40u, 71u}) {
    Set s{"long shared tail", {}};
    std::string tail;
    for (size_t i = 0; i < tail_len; i++)
      tail.push_back(letters[rnd(letters.size())]);
    for (int i = 0; i < 50; i++) {
      std::string p;
      for (uint32_t n = rnd(10); n-- > 0;)
        p.push_back(letters[rnd(letters.size())]);
      s.adds.push_back(p + tail);
      s.adds.push_back(p + tail.substr(0, tail_len - 9));
    }
    s.adds.push_back(tail.substr(5));
    sets.push_back(s);
  }
  // Thousands of strings, several thousand sharing a tail of three words:
  // groups that large are sorted eight bytes at a time, at the top and
  // again past each shared word, with strings that end inside a word and
  // strings that are tails of others among them.
  {
    Set s{"thousands sharing a long tail", {}};
    std::string tail;
    for (size_t i = 0; i < 21; i++)
      tail.push_back(letters[rnd(letters.size())]);
    for (int i = 0; i < 9000; i++) {
      std::string p;
      for (uint32_t n = 4 + rnd(5); n-- > 0;)
        p.push_back(letters[rnd(letters.size())]);
      s.adds.push_back(p + tail);
      if (i % 7 == 0)
        s.adds.push_back(p.substr(p.size() / 2) + tail);
      if (i % 5 == 0)
        s.adds.push_back(p + tail.substr(0, 11));
    }
    for (size_t cut : {0u, 3u, 8u, 13u, 16u, 20u})
      s.adds.push_back(tail.substr(cut));
    sets.push_back(s);
  }
  // Small groups (fewer than two dozen) that agree on 12 and 20 bytes.
  {
    Set s{"small groups", {}};
    for (const char *tail : {"_0123456789_", "_abcdefghijklmnopqrs_"})
      for (int i = 0; i < 10; i++)
        s.adds.push_back(std::string(1, static_cast<char>('c' + i)) + tail);
    sets.push_back(s);
  }
  // Every string of one to five letters of two: short strings, each the
  // tail of many others.
  {
    Set s{"short strings", {}};
    for (int len = 5; len >= 1; len--)
      for (int bits = 0; bits < (1 << len); bits++) {
        std::string v;
        for (int k = 0; k < len; k++)
          v.push_back(bits >> k & 1 ? 'b' : '\x80');
        s.adds.push_back(v);
      }
    sets.push_back(s);
  }
  // Names as a copier adds them to .shstrtab.
  {
    Set s{"section names", {}};
    for (int i = 0; i < 3000; i++) {
      std::string n = ".text._Z8functionILi" + std::to_string(i * 37 % 3000) + "EEvv";
      s.adds.push_back(n);
      s.adds.push_back(".rela" + n);
      s.adds.push_back(".group");
    }
    sets.push_back(s);
  }

  for (const Set &set : sets) {
    elf_strtab_hash *t = _xol_elf_strtab_init();
    ASSERT_NE(t, nullptr);
    std::vector<std::string> kept;  // in index order
    std::vector<size_t> idx;
    for (const std::string &a : set.adds) {
      size_t i = _xol_elf_strtab_add(t, a.c_str(), true);
      ASSERT_NE(i, static_cast<size_t>(-1));
      if (i == kept.size() + 1)
        kept.push_back(a);
      idx.push_back(i);
    }
    ASSERT_EQ(_xol_elf_strtab_len(t), kept.size() + 1) << set.what;
    auto want = expected(kept);
    _xol_elf_strtab_finalize(t);
    EXPECT_EQ(_xol_elf_strtab_size(t), want.first.size()) << set.what;
    for (size_t k = 0; k < set.adds.size(); k++)
      EXPECT_EQ(_xol_elf_strtab_offset(t, idx[k]), want.second[idx[k] - 1])
          << set.what << ": " << set.adds[k];
    EXPECT_EQ(emitted(t), want.first) << set.what;
    _xol_elf_strtab_free(t);
  }
}

TEST(StrtabMerge, RepeatedAndReusedStrings) {
  elf_strtab_hash *t = _xol_elf_strtab_init();
  ASSERT_NE(t, nullptr);
  // One string by one pointer, again and again, and between other strings.
  const char *group = ".group";
  std::string other = "other", same_text = ".group";
  size_t g = _xol_elf_strtab_add(t, group, false);
  EXPECT_EQ(_xol_elf_strtab_add(t, group, false), g);
  EXPECT_EQ(_xol_elf_strtab_add(t, "", false), 0u);
  EXPECT_EQ(_xol_elf_strtab_add(t, group, false), g);
  size_t o = _xol_elf_strtab_add(t, other.c_str(), false);
  EXPECT_EQ(_xol_elf_strtab_add(t, same_text.c_str(), false), g);
  EXPECT_EQ(_xol_elf_strtab_add(t, group, false), g);
  EXPECT_EQ(_xol_elf_strtab_refcount(t, g), 5u);
  EXPECT_EQ(_xol_elf_strtab_refcount(t, o), 1u);

  // A copied string's buffer may be reused for another string.
  char buf[8];
  strcpy(buf, "alpha");
  size_t a = _xol_elf_strtab_add(t, buf, true);
  strcpy(buf, "omega");
  size_t w = _xol_elf_strtab_add(t, buf, true);
  EXPECT_NE(a, w);
  strcpy(buf, "alpha");
  EXPECT_EQ(_xol_elf_strtab_add(t, buf, true), a);

  // A string dropped by a restore and then added again by the same pointer
  // takes the next free index and is written.
  void *snap = _xol_elf_strtab_save(t);
  ASSERT_NE(snap, nullptr);
  const char *late = "late";
  size_t l = _xol_elf_strtab_add(t, late, false);
  EXPECT_EQ(l, _xol_elf_strtab_len(t) - 1);
  _xol_elf_strtab_restore(t, snap);
  free(snap);
  EXPECT_EQ(_xol_elf_strtab_add(t, late, false), l);
  EXPECT_EQ(_xol_elf_strtab_refcount(t, l), 1u);

  _xol_elf_strtab_finalize(t);
  for (size_t i = 0; i < 5; i++)
    EXPECT_EQ(_xol_elf_strtab_offset(t, g), 1u);
  EXPECT_EQ(_xol_elf_strtab_offset(t, o), 8u);
  EXPECT_EQ(_xol_elf_strtab_offset(t, a), 14u);
  EXPECT_EQ(_xol_elf_strtab_offset(t, a), 14u);
  EXPECT_EQ(_xol_elf_strtab_offset(t, w), 20u);
  EXPECT_EQ(_xol_elf_strtab_offset(t, l), 26u);
  EXPECT_EQ(emitted(t), std::string("\0.group\0other\0alpha\0omega\0late\0", 31));
  _xol_elf_strtab_free(t);
}

TEST(StrtabMerge, HashedAddsMeetPlainAdds) {
  // A string added with its hash at hand finds the entry of the same text
  // added without it, and the other way round, by any pointer; a copied
  // one outlives its buffer.
  elf_strtab_hash *t = _xol_elf_strtab_init();
  ASSERT_NE(t, nullptr);
  auto hashed = [&](const char *s, bool copy) {
    return _xol_elf_strtab_add_hashed(t, s, xol_hash_hash(s, nullptr), copy);
  };
  std::string a1 = "function_12", a2 = a1, b1 = "12", c1 = "tail_function_12";
  size_t a = _xol_elf_strtab_add(t, a1.c_str(), false);
  EXPECT_EQ(hashed(a2.c_str(), false), a);
  EXPECT_EQ(hashed(a1.c_str(), false), a);
  size_t b = hashed(b1.c_str(), false);
  EXPECT_EQ(_xol_elf_strtab_add(t, b1.c_str(), false), b);
  EXPECT_EQ(hashed("", false), 0u);
  char buf[32];
  strcpy(buf, c1.c_str());
  size_t c = hashed(buf, true);
  strcpy(buf, "overwritten");
  EXPECT_EQ(_xol_elf_strtab_add(t, c1.c_str(), false), c);
  EXPECT_EQ(_xol_elf_strtab_refcount(t, a), 3u);
  EXPECT_EQ(_xol_elf_strtab_refcount(t, b), 2u);
  EXPECT_EQ(_xol_elf_strtab_refcount(t, c), 2u);
  EXPECT_EQ(_xol_elf_strtab_len(t), 4u);
  _xol_elf_strtab_finalize(t);
  // "function_12" and "12" are tails of "tail_function_12".
  EXPECT_EQ(_xol_elf_strtab_offset(t, c), 1u);
  EXPECT_EQ(_xol_elf_strtab_offset(t, a), 6u);
  EXPECT_EQ(_xol_elf_strtab_offset(t, b), 15u);
  EXPECT_EQ(emitted(t), std::string("\0tail_function_12\0", 18));
  _xol_elf_strtab_free(t);
}

TEST(StrtabMerge, ReservedTableGivesTheSameTable) {
  // Reserving before the first add changes nothing but the hash table's
  // size; reserving later does nothing at all.
  std::vector<std::string> names;
  for (int i = 0; i < 5000; i++)
    names.push_back((i % 3 ? ".rela.text.f" : ".text.f") + std::to_string(i / 2));
  std::string want;
  std::vector<size_t> want_idx;
  for (int mode = 0; mode < 3; mode++) {
    elf_strtab_hash *t = _xol_elf_strtab_init();
    ASSERT_NE(t, nullptr);
    if (mode == 1)
      _xol_elf_strtab_reserve(t, names.size());
    std::vector<size_t> idx;
    for (size_t i = 0; i < names.size(); i++) {
      idx.push_back(_xol_elf_strtab_add(t, names[i].c_str(), false));
      if (mode == 2 && i == 10)
        _xol_elf_strtab_reserve(t, 1000000);
    }
    _xol_elf_strtab_finalize(t);
    for (size_t i : idx)
      _xol_elf_strtab_offset(t, i);
    std::string bytes = emitted(t);
    if (mode == 0) {
      want = bytes;
      want_idx = idx;
    } else {
      EXPECT_EQ(bytes, want) << mode;
      EXPECT_EQ(idx, want_idx) << mode;
    }
    _xol_elf_strtab_free(t);
  }
}

}  // namespace
