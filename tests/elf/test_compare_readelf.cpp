// The machine's own libraries and programs read as llvm-readelf reads them:
// sections, symbols, dynamic symbols and the dynamic relocation count, for a
// fixed sample of /usr/lib/x86_64-linux-gnu and /usr/bin (the whole set is
// scripts/compare-readelf.sh).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

bool is_elf(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f)
    return false;
  unsigned char m[4] = {};
  size_t n = std::fread(m, 1, 4, f);
  std::fclose(f);
  return n == 4 && m[0] == 0x7f && m[1] == 'E' && m[2] == 'L' && m[3] == 'F';
}

// Every COUNT-th regular ELF file of DIR (sorted by name) whose name passes
// KEEP, up to COUNT files spread over the whole directory.
std::vector<std::string> sample(const std::string &dir, bool (*keep)(const std::string &),
                                size_t count) {
  std::vector<std::string> all;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      std::string path = dir + "/" + name;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !keep(name) ||
          xt::is_other_implementation(name))
        continue;
      if (is_elf(path))
        all.push_back(path);
    }
    closedir(d);
  }
  std::sort(all.begin(), all.end());
  std::vector<std::string> out;
  if (all.empty())
    return out;
  size_t step = std::max<size_t>(1, all.size() / count);
  for (size_t i = 0; i < all.size() && out.size() < count; i += step)
    out.push_back(all[i]);
  return out;
}

bool shared_library(const std::string &name) { return name.find(".so") != std::string::npos; }
bool any(const std::string &) { return true; }

TEST(CompareReadelf, SampleOfTheMachinesLibrariesAndPrograms) {
  if (!xt::have_tool("llvm-readelf"))
    GTEST_SKIP() << "llvm-readelf is missing";
  std::vector<std::string> files = sample("/usr/lib/x86_64-linux-gnu", shared_library, 20);
  std::vector<std::string> programs = sample("/usr/bin", any, 20);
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
