// The radix sort against a stable comparison sort: sizes on both sides of
// the switch to wide digits, keys of one and two words, and keys whose
// varying bits sit in one place only (the passes over shared digits are
// skipped).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "util/radix-sort.h"

namespace {

// The record both tests sort. hi and lo serve as key words, while place takes no part in any
// comparison, so a mismatch in place alone means that records with equal keys changed their order.
struct rec {
  uint64_t hi, lo;
  uint32_t place;  // position before the sort: equal keys keep their order
};

enum class spread { random, low_bits, high_bits, few_values, all_equal };

// low_bits varies only the lowest ten bits and high_bits only the highest ten. few_values gives 0,
// 1 or 2 shifted to bit 33, so many keys repeat and stability matters. all_equal leaves the
// generator untouched.
uint64_t draw(std::mt19937_64 &g, spread s) {
  switch (s) {
    case spread::random: return g();
    case spread::low_bits: return g() & 0x3ff;
    case spread::high_bits: return g() & 0xffc0000000000000ull;
    case spread::few_values: return (g() % 3) << 33;
    case spread::all_equal: return 0x123456789abcdefull;
  }
  return 0;
}

// The seed is fixed, so each run sorts the same data and a failure can be repeated.
std::vector<rec> make(size_t n, spread s, unsigned seed) {
  std::mt19937_64 g(seed);
  std::vector<rec> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = {draw(g, s), draw(g, s), static_cast<uint32_t>(i)};
  return v;
}

// Stops at the first difference and names the field and index.
void expect_same(const std::vector<rec> &got, const std::vector<rec> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    ASSERT_EQ(got[i].hi, want[i].hi) << "at " << i;
    ASSERT_EQ(got[i].lo, want[i].lo) << "at " << i;
    ASSERT_EQ(got[i].place, want[i].place) << "at " << i;
  }
}

struct radix_case {
  size_t n;
  spread s;
};

class RadixSort : public ::testing::TestWithParam<radix_case> {};

TEST_P(RadixSort, OneWordKeyIsStable) {
  const radix_case c = GetParam();
  // want is copied before the sort and put in order by std::stable_sort as the reference. tmp is
  // scratch space of the same length.
  std::vector<rec> v = make(c.n, c.s, 7), want = v, tmp(c.n);
  std::stable_sort(want.begin(), want.end(),
                   [](const rec &a, const rec &b) { return a.lo < b.lo; });
  // The template argument is the number of key words. The sorted records must end up in v,
  // whatever tmp holds afterwards.
  xol_radix_sort<1>(v.data(), v.size(), tmp.data(), [](const rec &r, unsigned) { return r.lo; });
  expect_same(v, want);
}

TEST_P(RadixSort, TwoWordKeyComparesHighWordFirst) {
  const radix_case c = GetParam();
  std::vector<rec> v = make(c.n, c.s, 11), want = v, tmp(c.n);
  std::stable_sort(want.begin(), want.end(), [](const rec &a, const rec &b) {
    return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
  });
  // Word 0 is the most significant one, so lo decides only between equal hi values.
  xol_radix_sort<2>(v.data(), v.size(), tmp.data(),
                    [](const rec &r, unsigned i) { return i == 0 ? r.hi : r.lo; });
  expect_same(v, want);
}

// Each entry runs through both tests. The sizes just below and exactly at kWideDigitsFrom exercise
// both digit widths, and size 0 checks the empty array.
INSTANTIATE_TEST_SUITE_P(
    Sizes, RadixSort,
    ::testing::Values(radix_case{0, spread::random}, radix_case{1, spread::random},
                      radix_case{2, spread::random}, radix_case{300, spread::random},
                      radix_case{300, spread::few_values},
                      radix_case{xol_radix::kWideDigitsFrom - 1, spread::random},
                      radix_case{xol_radix::kWideDigitsFrom - 1, spread::low_bits},
                      radix_case{xol_radix::kWideDigitsFrom, spread::random},
                      radix_case{xol_radix::kWideDigitsFrom, spread::high_bits},
                      radix_case{20000, spread::random}, radix_case{20000, spread::low_bits},
                      radix_case{20000, spread::high_bits}, radix_case{20000, spread::few_values},
                      radix_case{20000, spread::all_equal}));

}  // namespace
