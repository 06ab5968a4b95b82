// The machine's own libraries and programs read as llvm-readelf reads them:
// sections, symbols, dynamic symbols and the dynamic relocation count, for a
// fixed sample of the files of scripts/sample-packages.txt (the whole set is
// scripts/compare-readelf.sh).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

TEST(CompareReadelf, SampleOfTheMachinesLibrariesAndPrograms) {
  ASSERT_TRUE(xt::tool_present("llvm-readelf"));
  std::vector<std::string> files = xt::spread(xt::sample_files("shared"), 20);
  std::vector<std::string> programs = xt::spread(xt::sample_files("program"), 20);
  files.insert(files.end(), programs.begin(), programs.end());
  ASSERT_GE(files.size(), 20u);
  std::string cmd = xt::quote(xt::source_path("scripts/compare-readelf.sh")) + " --describe " +
                    xt::quote(std::string(XOL_BINARY_DIR) + "/examples/xol-describe");
  for (const std::string &f : files)
    cmd += " " + xt::quote(f);
  xt::RunResult r = xt::run(cmd + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(std::to_string(files.size()) + " ELF files, 0 differ"), std::string::npos)
      << r.out;
}

}  // namespace
