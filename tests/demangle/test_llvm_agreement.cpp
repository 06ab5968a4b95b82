// Agreement with llvm-cxxfilt on real symbol names: a fixed sample of
// libLLVM's dynamic symbols, and names from C++ that clang++ compiles here.
// With XOL_DEMANGLE_ALL=1 the first test runs on every C++ symbol of
// libLLVM-14 (dynamic and static archives) and prints the agreement rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "demangle/llvm_compare_util.h"
#include "xol-demangle.h"

namespace {

// Demangles the C++ symbols of the installed libLLVM and holds the results against llvm-cxxfilt.
// Names cut from nm output go through both demanglers, the pairs are tallied in a Report, and the
// test puts bounds on its totals. Exact equality is only counted; the looser dmcmp::agrees
// decides, and it reports through a bit mask which kinds it used.
const char *const kLibLLVM = "/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1";

// C++ symbol names from llvm-nm output: "_Z..." words, version suffix cut.
std::vector<std::string> cxx_names(const std::string &nm_output) {
  // The set drops duplicates and sorts, so the same symbols give the same list, and the same
  // sample, in whatever order nm printed them.
  std::set<std::string> names;
  for (const std::string &line : xt::split_lines(nm_output)) {
    size_t sp = line.rfind(' ');
    std::string name = sp == std::string::npos ? line : line.substr(sp + 1);
    size_t at = name.find('@');
    if (at != std::string::npos) name.resize(at);
    if (name.size() > 2 && name[0] == '_' && name[1] == 'Z') names.insert(name);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

std::string demangle(const std::string &name) {
  char *r = cplus_demangle(name.c_str(), DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_NO_RECURSE_LIMIT);
  std::string s = r ? r : "";
  free(r);
  return s;
}

struct Report {
  size_t total = 0, agree = 0, exact = 0, failed = 0;
  // One name adds to every kind whose bit agrees() set, so these can sum to more than agree.
  size_t kinds[dmcmp::kKindCount] = {};
  std::vector<std::string> mismatches;
};

Report compare_all(const std::vector<std::string> &names, const xt::TempDir &dir) {
  Report rep;
  std::string in = dir.file("names.txt");
  std::string all;
  for (const std::string &n : names) all += n + "\n";
  xt::write_file(in, all);
  xt::RunResult r = xt::run("llvm-cxxfilt < " + xt::quote(in));
  std::vector<std::string> theirs = xt::split_lines(r.out);
  // EXPECT, because ASSERT_* cannot be used in a function that returns a value. Pairing is by line
  // position, so a lost line would shift all later pairs.
  EXPECT_EQ(theirs.size(), names.size());
  for (size_t i = 0; i < names.size() && i < theirs.size(); ++i) {
    ++rep.total;
    std::string ours = demangle(names[i]);
    if (ours.empty()) {
      ++rep.failed;
      if (rep.mismatches.size() < 20) rep.mismatches.push_back("null: " + names[i]);
      continue;
    }
    unsigned used = 0;
    if (ours == theirs[i]) ++rep.exact;
    if (dmcmp::agrees(names[i], ours, theirs[i], &used)) {
      ++rep.agree;
      for (int k = 0; k < dmcmp::kKindCount; ++k)
        if (used & (1u << k)) ++rep.kinds[k];
    } else {
      if (rep.mismatches.size() < 20)
        rep.mismatches.push_back(names[i] + "\n    ours: " + ours + "\n    llvm: " + theirs[i]);
      // Takes disagreements past the 20 kept above too. Names that gave null have already left
      // through continue and are not written.
      if (const char *path = getenv("XOL_DEMANGLE_MISMATCHES")) {
        if (FILE *mf = fopen(path, "a")) {
          fprintf(mf, "%s\t%s\t%s\n", names[i].c_str(), ours.c_str(), theirs[i].c_str());
          fclose(mf);
        }
      }
    }
  }
  return rep;
}

void print_report(const Report &rep) {
  printf("names %zu, exact %zu, agree %zu (%.3f%%), not demangled %zu\n", rep.total, rep.exact,
         rep.agree, rep.total ? 100.0 * double(rep.agree) / double(rep.total) : 0.0, rep.failed);
  for (int k = 0; k < dmcmp::kKindCount; ++k)
    printf("  %-70s %zu\n", dmcmp::kKindText[k], rep.kinds[k]);
  for (const std::string &m : rep.mismatches) printf("  mismatch: %s\n", m.c_str());
}

TEST(DemangleAgreement, LibLLVMSample) {
  ASSERT_TRUE(xt::tool_present("llvm-nm"));
  ASSERT_TRUE(xt::tool_present("llvm-cxxfilt"));
  FILE *f = fopen(kLibLLVM, "rb");
  ASSERT_NE(f, nullptr) << kLibLLVM << " is missing (package libllvm14, scripts/install-deps)";
  fclose(f);
  bool all = getenv("XOL_DEMANGLE_ALL") != nullptr;
  std::string cmd = "llvm-nm -D " + xt::quote(kLibLLVM) + " 2>/dev/null";
  if (all) cmd += "; for a in /usr/lib/llvm-14/lib/*.a; do llvm-nm \"$a\" 2>/dev/null; done";
  std::vector<std::string> names = cxx_names(xt::run(cmd).out);
  ASSERT_GT(names.size(), 1000u);
  std::vector<std::string> sample;
  if (all) {
    sample = names;
  } else {
    // A fixed, spread-out sample of about 3000 names.
    size_t step = std::max<size_t>(1, names.size() / 3000);
    // With 10000 names step is 3 and 3334 are taken; with 5000 it is 1 and all are. Below 3000 the
    // division gives 0, and without the minimum of 1 this loop would never end.
    for (size_t i = 0; i < names.size(); i += step) sample.push_back(names[i]);
  }
  xt::TempDir dir;
  Report rep = compare_all(sample, dir);
  print_report(rep);
  // Names that gave null are in total but not in agree, so they count against both bounds: of 3000
  // names, at least 2985 must agree and at most 3 may be null.
  EXPECT_GE(double(rep.agree), 0.995 * double(rep.total));
  EXPECT_LE(double(rep.failed), 0.001 * double(rep.total));
}

}  // namespace
