// The order the dynamic relocation sort gives, on .rela.dyn inputs built in
// memory: relative relocations first by offset, the others by class, then
// by the lowest offset of their symbol, then by offset; the inputs' entries
// taken in the order of their output offsets and written back in link
// order, each input getting the output offset of its first entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/testutil.h"
#include "elflink/elf-link.h"

namespace {

constexpr uint32_t kNone = 1, kCopy = 5, kGlobDat = 6, kRelative = 8;

struct layout_case {
  const char *title;
  std::vector<size_t> entries;   // entries of each input, in link order
  std::vector<size_t> place;     // where each input's entries lie, as a rank
  unsigned seed;
  bool ascending;   // relative offsets ascending within each input
  bool named = false;   // some relative relocations name a symbol
};

// Relocations for N entries: mostly relative, some against a few symbols.
std::vector<elf_host_rela> make_relocs(size_t n, std::mt19937 &gen, uint64_t base, bool ascending,
                                       bool named) {
  std::vector<elf_host_rela> r;
  for (size_t i = 0; i < n; i++) {
    uint64_t offset = ascending ? base + 8 * i : base + 8 * (gen() % (n + 1));
    uint32_t pick = gen() % 8;
    if (pick < 5)
      r.push_back({offset, elf64_r_info(named && i > 10 ? gen() % 3 : 0, kRelative),
                   int64_t(gen() % 1000)});
    else
      r.push_back({offset, elf64_r_info(1 + gen() % 4, pick == 5 ? kCopy : pick == 6 ? kGlobDat : kNone),
                   0});
  }
  return r;
}

uint32_t rank_of(const elf_host_rela &r) {
  uint32_t type = r.info & 0xffffffff;
  return type == kCopy ? 2 : 0;
}

class DynamicRelocSortOrder : public ::testing::TestWithParam<layout_case> {};

TEST_P(DynamicRelocSortOrder, FollowsTheRules) {
  const layout_case &c = GetParam();
  xt::TempDir dir;
  xol *out = xol_openw(dir.file("out").c_str(), "elf64-x86-64");
  ASSERT_NE(out, nullptr);
  xol_set_format(out, xol_object);
  const elf_class_size_info *si = elf_class_sizes(out);
  size_t es = si->rela_entry_size;
  asection *dyn = xol_make_section_anyway(out, ".rela.dyn");
  ASSERT_NE(dyn, nullptr);

  std::mt19937 gen(c.seed);
  size_t n = c.entries.size();
  std::vector<std::vector<elf_host_rela>> in_relocs(n);
  std::vector<std::vector<unsigned char>> bytes(n);
  std::vector<asection *> inputs(n);
  std::vector<std::string> names(n);
  for (size_t i = 0; i < n; i++) {
    in_relocs[i] = make_relocs(c.entries[i], gen, 0x1000 * (i % 3 + 1), c.ascending,
                               c.named);
    bytes[i].resize(in_relocs[i].size() * es);
    for (size_t k = 0; k < in_relocs[i].size(); k++)
      si->swap_reloca_out(out, &in_relocs[i][k], bytes[i].data() + k * es);
    names[i] = ".rela.in" + std::to_string(i);
    inputs[i] = xol_make_section_anyway(out, names[i].c_str());
    ASSERT_NE(inputs[i], nullptr);
    inputs[i]->size = bytes[i].size();
    inputs[i]->contents = bytes[i].empty() ? nullptr : bytes[i].data();
    xol_link_order *p = xol_new_link_order(out, dyn);
    ASSERT_NE(p, nullptr);
    p->kind = link_order_section_copy;
    p->u.section = inputs[i];
    dyn->size += inputs[i]->size;
  }
  // Lay the inputs out by their rank; the sort reads them in that order.
  std::vector<size_t> by_place(n);
  for (size_t i = 0; i < n; i++)
    by_place[i] = i;
  std::stable_sort(by_place.begin(), by_place.end(),
                   [&](size_t a, size_t b) { return c.place[a] < c.place[b]; });
  std::vector<elf_host_rela> all;
  for (size_t i : by_place) {
    inputs[i]->out_offset = all.size() * es;
    all.insert(all.end(), in_relocs[i].begin(), in_relocs[i].end());
  }

  // The expected order.
  auto relative = [](const elf_host_rela &r) { return (r.info & 0xffffffff) == kRelative; };
  std::vector<elf_host_rela> want;
  for (const elf_host_rela &r : all)
    if (relative(r))
      want.push_back(r);
  size_t nrelative = want.size();
  std::stable_sort(want.begin(), want.end(), [](const elf_host_rela &a, const elf_host_rela &b) {
    return std::make_pair(a.info >> 32, a.offset) < std::make_pair(b.info >> 32, b.offset);
  });
  std::vector<elf_host_rela> rest;
  for (const elf_host_rela &r : all)
    if (!relative(r))
      rest.push_back(r);
  std::map<uint64_t, uint64_t> lowest;
  for (const elf_host_rela &r : rest) {
    auto [it, added] = lowest.emplace(r.info >> 32, r.offset);
    if (!added)
      it->second = std::min(it->second, r.offset);
  }
  std::stable_sort(rest.begin(), rest.end(), [&](const elf_host_rela &a, const elf_host_rela &b) {
    return std::make_tuple(rank_of(a), lowest[a.info >> 32], a.offset) <
           std::make_tuple(rank_of(b), lowest[b.info >> 32], b.offset);
  });
  want.insert(want.end(), rest.begin(), rest.end());

  elf_link_hash_table table{};
  xol_link_context info{};
  info.output_file = out;
  info.link_table = &table.root;
  asection *sorted = nullptr;
  EXPECT_EQ(elf_link_sort_relocs(out, &info, &sorted), nrelative);
  EXPECT_EQ(sorted, dyn);
  std::vector<elf_host_rela> got;
  uint64_t at = 0;
  for (size_t i = 0; i < n; i++) {
    EXPECT_EQ(inputs[i]->out_offset, at) << "input " << i;
    at += inputs[i]->size;
    for (size_t k = 0; k < in_relocs[i].size(); k++) {
      elf_host_rela r;
      si->swap_reloca_in(out, bytes[i].data() + k * es, &r);
      got.push_back(r);
    }
  }
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    ASSERT_EQ(got[i].offset, want[i].offset) << "entry " << i;
    ASSERT_EQ(got[i].info, want[i].info) << "entry " << i;
    ASSERT_EQ(got[i].addend, want[i].addend) << "entry " << i;
  }
  // Nothing of this output is written.
  xol_close_all_done(out);
}

INSTANTIATE_TEST_SUITE_P(
    Elf, DynamicRelocSortOrder,
    ::testing::Values(
        // Few ascending runs of relative relocations: merged.
        layout_case{"runs_end_to_end", {400, 0, 300, 500}, {0, 1, 2, 3}, 1, true},
        // Runs too many to merge.
        layout_case{"shuffled_end_to_end", {700, 600}, {0, 1}, 2, false},
        // Inputs laid out in another order than their link orders.
        layout_case{"runs_out_of_place", {400, 300, 500}, {2, 0, 1}, 3, true},
        layout_case{"shuffled_out_of_place", {300, 0, 400}, {1, 2, 0}, 4, false},
        layout_case{"one_entry", {1}, {0}, 5, true},
        // Relative relocations that name symbols go by symbol first.
        layout_case{"named_runs", {400, 300}, {0, 1}, 6, true, true},
        layout_case{"named_shuffled", {500}, {0}, 7, false, true},
        layout_case{"named_out_of_place", {300, 200}, {1, 0}, 8, true, true}),
    [](const ::testing::TestParamInfo<layout_case> &i) { return std::string(i.param.title); });

}  // namespace
