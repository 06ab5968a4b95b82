// The sort of the .eh_frame_hdr table: every shape of runs the link may
// bring (in order, reversed, one long run among short ones, runs that
// interleave, equal start addresses) comes out as a stable sort by start
// address, then by length, would give it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "elflink/elf-eh-frame.h"

namespace {

using rows = std::vector<eh_frame_array_ent>;

// Rows at the given start addresses, each of length LEN (or its index
// modulo 3 when LEN is 0), the fde field numbering them in input order.
rows make_rows(const std::vector<uint64_t> &starts, uint64_t len = 16) {
  rows r;
  for (size_t i = 0; i < starts.size(); i++)
    r.push_back({starts[i], len ? len : i % 3, i});
  return r;
}

void expect_sorted_like_stable_sort(rows r, const std::string &what) {
  rows want = r;
  std::stable_sort(want.begin(), want.end(), [](const auto &p, const auto &q) {
    return p.initial_loc != q.initial_loc ? p.initial_loc < q.initial_loc : p.range < q.range;
  });
  ASSERT_TRUE(elflink::sort_eh_frame_table(r.data(), r.size())) << what;
  ASSERT_EQ(r.size(), want.size()) << what;
  for (size_t i = 0; i < r.size(); i++) {
    ASSERT_EQ(r[i].initial_loc, want[i].initial_loc) << what << " row " << i;
    ASSERT_EQ(r[i].range, want[i].range) << what << " row " << i;
    ASSERT_EQ(r[i].fde, want[i].fde) << what << " row " << i << " (not stable)";
  }
}

TEST(EhFrameTableSort, EveryShapeOfRunsSortsStably) {
  std::mt19937_64 rng(33);
  auto ascending = [](size_t n, uint64_t from, uint64_t step) {
    std::vector<uint64_t> v;
    for (size_t i = 0; i < n; i++)
      v.push_back(from + i * step);
    return v;
  };
  auto concat = [](std::vector<std::vector<uint64_t>> parts) {
    std::vector<uint64_t> v;
    for (auto &p : parts)
      v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  struct shape {
    const char *name;
    std::vector<uint64_t> starts;
    uint64_t len = 16;
  };
  std::vector<shape> shapes = {
      {"empty", {}},
      {"one row", {5}},
      {"in order", ascending(1000, 0x1000, 16)},
      {"reversed", [&] {
         auto v = ascending(1000, 0x1000, 16);
         std::reverse(v.begin(), v.end());
         return v;
       }()},
      {"two rows out of order", {0x20, 0x10}},
      // A long run with short runs before and after it whose addresses
      // fall below, inside and above it (the shape of a static link).
      {"long run among short ones",
       concat({ascending(9, 0x5000, 16), ascending(2, 0x9000, 16), ascending(13, 0x100, 8),
               ascending(20000, 0x4000, 16), ascending(1133, 0x200, 16),
               ascending(7, 0x4100, 16), ascending(412, 0x90000, 16),
               ascending(3, 0x4008, 16), ascending(376, 0x4804, 16)})},
      // Two runs whose rows alternate, then runs of one row each.
      {"interleaved runs", concat({ascending(500, 0, 32), ascending(500, 16, 32)})},
      {"sawtooth", [&] {
         std::vector<uint64_t> v;
         for (int r = 0; r < 300; r++)
           for (int i = 0; i < 1 + r % 7; i++)
             v.push_back(uint64_t(i) * 64 + r);
         return v;
       }()},
      {"random", [&] {
         std::vector<uint64_t> v;
         for (int i = 0; i < 5000; i++)
           v.push_back(rng() % 100000);
         return v;
       }()},
      // Equal start addresses in many runs: the lengths decide, then the
      // input order.
      {"equal starts", [&] {
         std::vector<uint64_t> v;
         for (int i = 0; i < 3000; i++)
           v.push_back(rng() % 40);
         return v;
       }(), 0},
      {"equal rows", std::vector<uint64_t>(500, 0x40)},
  };
  // Random run lengths, each run rising from a random start.
  for (int t = 0; t < 20; t++) {
    std::vector<uint64_t> v;
    while (v.size() < 4000) {
      size_t len = 1 + rng() % (t % 2 ? 3000 : 40);
      uint64_t from = rng() % 200000;
      for (size_t i = 0; i < len; i++)
        v.push_back(from + i * (1 + rng() % 20));
    }
    shapes.push_back({"random runs", v, t % 3 ? 16u : 0u});
  }
  for (const shape &s : shapes)
    expect_sorted_like_stable_sort(make_rows(s.starts, s.len), s.name);
}

}  // namespace
