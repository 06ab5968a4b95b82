// The output relocations of an ELF link that keeps them: renumbering the
// symbols of relocations against globals, and the stable sort by offset
// that moves runs of misplaced entries at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "elflink/elf-link.h"

namespace {

// Builds small relocation sections in memory, passes them to elf_link_adjust_relocs and decodes
// the same bytes again to see what changed. The sort tests pass true as its fourth argument and
// compare the result with std::stable_sort. The renumbering tests pass false and attach symbol
// entries to the section instead. Error texts reach this vector through a handler installed for
// one call, so it must be cleared before each use. The last test calls the offset readers directly
// on a byte array.
std::vector<std::string> messages;

// Keeps the format string unexpanded, so expectations compare against text that still holds %pB,
// %pA and %s.
void record(const char *fmt, va_list) { messages.push_back(fmt); }

// An x86-64 output with one relocation section of RELS (offset, info) in
// memory, as the final link builds it.
struct output_relocations {
  xt::TempDir dir;
  xol *out = nullptr;
  elf_host_shdr header{};
  elf_reloc_data part{};
  std::vector<unsigned char> bytes;

  explicit output_relocations(const std::vector<elf_host_rela> &rels) {
    out = xol_openw(dir.file("out").c_str(), "elf64-x86-64");
    xol_set_format(out, xol_object);
    const elf_class_size_info *si = elf_class_sizes(out);
    header.entsize = si->rela_entry_size;
    bytes.resize(rels.size() * header.entsize);
    for (size_t i = 0; i < rels.size(); i++)
      si->swap_reloca_out(out, &rels[i], bytes.data() + i * header.entsize);
    // The header points into bytes and part points at the header, so bytes must not be resized
    // from here on and the object must not be copied; a copy would also close out twice.
    header.contents = bytes.data();
    header.size = bytes.size();
    part.header = &header;
    part.count = static_cast<uint32_t>(rels.size());
  }
  // The body runs before the members are destroyed, so out is closed while dir still exists.
  ~output_relocations() { xol_close(out); }
  std::vector<elf_host_rela> read() {
    std::vector<elf_host_rela> r(part.count);
    for (size_t i = 0; i < r.size(); i++)
      elf_class_sizes(out)->swap_reloca_in(out, bytes.data() + i * header.entsize, &r[i]);
    return r;
  }
};

// Equal offsets still get different info values: {4, 4} gives types 1 and 2, both with symbol 0,
// so a swap of the two shows.
std::vector<elf_host_rela> at_offsets(const std::vector<uint64_t> &offsets) {
  std::vector<elf_host_rela> r;
  for (size_t i = 0; i < offsets.size(); i++)
    r.push_back({offsets[i], elf64_r_info(0, i + 1), 0});   // the type tells them apart
  return r;
}

struct sort_case {
  const char *title;
  std::vector<uint64_t> offsets;
};

std::vector<uint64_t> reversed(size_t n) {
  std::vector<uint64_t> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = n - i;
  return v;
}

std::vector<uint64_t> shuffled(size_t n, unsigned seed) {
  std::vector<uint64_t> v(n);
  std::mt19937 gen(seed);
  // A fixed seed gives the same sequence on each run. For n = 3000 the values fall in 0 to 750,
  // about four entries to an offset.
  for (size_t i = 0; i < n; i++)
    v[i] = gen() % (n / 4 + 1);   // many equal offsets
  return v;
}

// In order but for a block of RUN entries that belongs further back.
std::vector<uint64_t> block_out_of_place(size_t n, size_t run) {
  std::vector<uint64_t> v;
  // With n = 4500 and run = 4200 the offsets are 1000 to 5499, then 10 to 4209. The second block's
  // first 990 entries go before everything; those from 1000 on tie with entries of the first block
  // and must land after them.
  for (size_t i = 0; i < n; i++)
    v.push_back(1000 + i);
  for (size_t i = 0; i < run; i++)
    v.push_back(10 + i);
  return v;
}

class OutputRelocationSort : public ::testing::TestWithParam<sort_case> {};

TEST_P(OutputRelocationSort, IsStableByOffset) {
  std::vector<elf_host_rela> rels = at_offsets(GetParam().offsets);
  output_relocations o(rels);
  xol_link_context info{};
  ASSERT_TRUE(elf_link_adjust_relocs(o.out, nullptr, &o.part, true, &info));
  std::vector<elf_host_rela> want = rels;
  std::stable_sort(want.begin(), want.end(), [](const elf_host_rela &a, const elf_host_rela &b) {
    return a.offset < b.offset;
  });
  std::vector<elf_host_rela> got = o.read();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    ASSERT_EQ(got[i].offset, want[i].offset) << "entry " << i;
    ASSERT_EQ(got[i].info, want[i].info) << "entry " << i;
  }
}

// For example, run_out_of_order must become 0, 3, 5, 10, 20 with types 1, 5, 4, 2, 3, and
// equal_offsets must give types 4, 5, 1, 2, 3, 6.
INSTANTIATE_TEST_SUITE_P(
    Elf, OutputRelocationSort,
    ::testing::Values(
        // A run of two entries that are not in order among themselves.
        sort_case{"run_out_of_order", {0, 10, 20, 5, 3}},
        sort_case{"smallest_not_first", {7, 7, 3, 9, 3, 1, 1}},
        sort_case{"equal_offsets", {4, 4, 4, 2, 2, 4}},
        sort_case{"reversed_past_the_buffer", reversed(5000)},
        sort_case{"block_longer_than_the_buffer", block_out_of_place(4500, 4200)},
        sort_case{"block_shorter_than_its_run", block_out_of_place(10, 6000)},
        sort_case{"shuffled", shuffled(3000, 7)}),
    [](const ::testing::TestParamInfo<sort_case> &i) { return std::string(i.param.title); });

TEST(OutputRelocations, GlobalsGetTheirOutputIndex) {
  output_relocations o({{0, elf64_r_info(0, 1), 0}, {8, elf64_r_info(0, 2), 0}});
  elf_link_entry h{};
  h.output_symbol_index = 7;
  // Entries run parallel to the relocations. The null one leaves its relocation as it was; the
  // other changes symbol 0 to 7 and keeps type 2.
  elf_link_entry *entries[2] = {nullptr, &h};
  o.part.symbol_entries = entries;
  xol_link_context info{};
  ASSERT_TRUE(elf_link_adjust_relocs(o.out, nullptr, &o.part, false, &info));
  std::vector<elf_host_rela> r = o.read();
  EXPECT_EQ(r[0].info, elf64_r_info(0, 1));
  EXPECT_EQ(r[1].info, elf64_r_info(7, 2));
}

TEST(OutputRelocations, SymbolsNeverWrittenFailTheLink) {
  struct unwritten_case {
    bool gc;
    const char *message;
  } cases[] = {
      {true, "%pB:%pA: error: relocation references symbol %s which was removed by garbage "
             "collection"},
      // Writing index -2 would name a symbol that does not exist.
      {false, "%pB:%pA: error: relocation references symbol %s which is not in the output"},
  };
  for (const unwritten_case &c : cases) {
    output_relocations o({{0, elf64_r_info(0, 1), 0}});
    elf_link_entry h{};
    h.root.root.key = "gone";
    h.output_symbol_index = -2;
    elf_link_entry *entries[1] = {&h};
    o.part.symbol_entries = entries;
    xol_link_context info{};
    info.gc_sections = c.gc;
    messages.clear();
    xol_error_handler_type old = xol_set_error_handler(record);
    EXPECT_FALSE(elf_link_adjust_relocs(o.out, nullptr, &o.part, false, &info));
    // Restored before the expectations, so the handler is replaced only during the call under
    // test.
    xol_set_error_handler(old);
    auto said = [&](const char *m) {
      return std::find(messages.begin(), messages.end(), m) != messages.end();
    };
    EXPECT_TRUE(said(c.message));
    // The hint must appear when gc_sections is set and be absent otherwise.
    EXPECT_EQ(said("%pB:%pA: error: try relinking with --gc-keep-exported enabled"), c.gc);
  }
}

TEST(OutputRelocations, OffsetReadersFollowClassAndByteOrder) {
  // Eight different bytes make a wrong width or byte order visible; the 32-bit readers use only
  // the first four.
  const unsigned char b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(ext32l_r_offset(b), 0x04030201u);
  EXPECT_EQ(ext32b_r_offset(b), 0x01020304u);
  EXPECT_EQ(ext64l_r_offset(b), 0x0807060504030201ull);
  EXPECT_EQ(ext64b_r_offset(b), 0x0102030405060708ull);
}

}  // namespace
