// Line lookup answers every address the same whatever was asked before:
// all addresses on one descriptor, the same in reversed order, and each on
// a descriptor of its own, for programs built at test time whose DWARF
// keeps the line programs of discarded code or names functions only
// briefly.  Addresses in code are also compared with llvm-addr2line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>

#include "debug/debug_util.h"

namespace {

// Every function symbol, every third byte of each function and every
// seventh row of the line table (end rows left out).
std::vector<uint64_t> question_addresses(const std::string &path) {
  std::set<uint64_t> addrs;
  for (auto [a, size] : dt::function_symbols(path))
    for (uint64_t off = 0; off == 0 || off < size; off += 3)
      addrs.insert(a + off);
  auto dump = xt::run("llvm-dwarfdump --debug-line " + xt::quote(path));
  static const std::regex row("^0x([0-9a-f]{16}) ");
  size_t n = 0;
  for (const auto &l : xt::split_lines(dump.out)) {
    std::smatch m;
    if (!std::regex_search(l, m, row) || l.find("end_sequence") != std::string::npos)
      continue;
    if (n++ % 7 == 0)
      addrs.insert(strtoull(m[1].str().c_str(), nullptr, 16));
  }
  return std::vector<uint64_t>(addrs.begin(), addrs.end());
}

struct Program {
  const char *name;
  std::vector<std::string> sources;
  const char *flags;
  const char *link_flags;
  // A name the answers must contain somewhere (a function named only
  // through the symbol table).
  const char *expected_name;
};

class LookupOrderFree : public ::testing::TestWithParam<Program> {};

TEST_P(LookupOrderFree, OneDescriptorReversedAndOnePerAddressAgree) {
  const Program &p = GetParam();
  xt::TempDir dir;
  ASSERT_TRUE(dt::build_program(dir, p.sources, p.flags, "prog", p.link_flags));
  std::string prog = dir.file("prog");
  std::vector<uint64_t> addrs = question_addresses(prog);
  ASSERT_GT(addrs.size(), 30u);

  std::map<uint64_t, std::vector<std::string>> forward, reversed;
  {
    dt::Opened f(prog);
    ASSERT_NE(f.d, nullptr);
    for (uint64_t a : addrs)
      forward[a] = f.lookup(a);
  }
  {
    dt::Opened f(prog);
    ASSERT_NE(f.d, nullptr);
    for (auto it = addrs.rbegin(); it != addrs.rend(); ++it)
      reversed[*it] = f.lookup(*it);
  }
  auto ref = dt::reference_answers(prog, addrs, dir);
  dt::Opened code(prog);
  size_t compared = 0, outside_code = 0;
  bool named = false;
  for (uint64_t a : addrs) {
    SCOPED_TRACE(testing::Message() << "address 0x" << std::hex << a);
    dt::Opened alone(prog);
    ASSERT_NE(alone.d, nullptr);
    std::vector<std::string> answer = alone.lookup(a);
    EXPECT_EQ(forward[a], answer);
    EXPECT_EQ(reversed[a], answer);
    named = named || std::find(answer.begin(), answer.end(), p.expected_name) != answer.end();
    asection *sec = code.section_of(a);
    if (sec && (sec->flags & SF_CODE)) {
      compared++;
      EXPECT_EQ(answer, ref[a]);
    } else if (answer.size() >= 2) {
      // The rows of discarded code answer for no address.
      outside_code++;
      EXPECT_EQ(answer[1], "??:0");
    }
  }
  EXPECT_GT(compared, 10u);
  EXPECT_TRUE(named) << p.expected_name;
  if (strstr(p.link_flags, "gc-sections"))
    EXPECT_GT(outside_code, 20u);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, LookupOrderFree,
    ::testing::Values(
        // The removed functions' sequences start at 0 and cover the
        // sections before the code; the second unit's own range is [0,
        // size) after the removal.
        Program{"c_gc_sections", {"gc-sections.c", "gc-unused-unit.c"},
                "-O0 -g -gdwarf-4 -ffunction-sections", "-Wl,--gc-sections", "kept"},
        // Short names only: the outer function of an inlined chain and the
        // compiler's static constructor are named by the symbol table.
        Program{"cxx_line_tables_only", {"line-tables-only.cpp"},
                "-O2 -gdwarf-4 -gline-tables-only", "", "_ZN2ns5outerEi"},
        Program{"cxx_line_tables_only_gc_sections", {"line-tables-only.cpp", "gc-unused-unit.c"},
                "-O2 -gdwarf-4 -gline-tables-only -ffunction-sections", "-Wl,--gc-sections",
                "_GLOBAL__sub_I_line_tables_only.cpp"}),
    [](const ::testing::TestParamInfo<Program> &i) { return std::string(i.param.name); });

}  // namespace
