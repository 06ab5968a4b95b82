// Symbols of C++ that clang++ compiles at test time (templates, lambdas,
// packs, concepts, operators, special members, thunks, TLS, ABI tags,
// clones, vector and complex types): every one demangles and agrees with
// llvm-cxxfilt up to the deliberate printing conventions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "common/testutil.h"
#include "demangle/llvm_compare_util.h"
#include "xol-demangle.h"

namespace {

// Takes ownership of the malloc'd result and frees it. Null becomes an empty string, which is how
// the tests below recognise a refused name.
std::string str(char *r) {
  std::string s = r ? r : "";
  free(r);
  return s;
}

// Holds the corpus shared by the tests: the symbols of the compiled fixture and llvm-cxxfilt's
// text for each. It is built once for the suite, because it takes two compilations and several
// tool runs.
class ClangCorpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new xt::TempDir;
    std::string src = xt::read_file(xt::source_path("tests/demangle/fixtures/corpus.cc"));
    std::string obj = dir_->file("corpus.o");
    // Both levels write the same object file, so its names are collected before the next round
    // overwrites it. The set merges the two lists and drops duplicates.
    for (const char *opt : {"-O0", "-O2"}) {
      if (!xt::compile(src, "corpus.cc", std::string("-std=c++20 -c ") + opt, obj, *dir_)) {
        // Dropping the names gathered so far makes the check in SetUp fail, so a half-built corpus
        // is not tested.
        symbols_->clear();
        return;
      }
      for (const std::string &line : xt::split_lines(xt::run("llvm-nm " + xt::quote(obj)).out)) {
        // The name is the last field of an llvm-nm line, whether or not an address comes before
        // it.
        size_t sp = line.rfind(' ');
        symbols_->insert(sp == std::string::npos ? line : line.substr(sp + 1));
      }
    }
    std::string list;
    // One name per line in the set's sorted order. The loop below walks the set in that same
    // order, so output line i belongs to symbol i.
    for (const std::string &s : *symbols_) list += s + "\n";
    xt::write_file(dir_->file("names"), list);
    std::vector<std::string> out =
        xt::split_lines(xt::run("llvm-cxxfilt < " + xt::quote(dir_->file("names"))).out);
    size_t i = 0;
    for (const std::string &s : *symbols_) {
      // If the output is short, the remaining names get no entry and later read as an empty
      // string.
      if (i < out.size()) (*llvm_)[s] = out[i];
      ++i;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // A missing tool fails the test instead of skipping it, and is checked first so that the
    // message names the tool rather than an empty corpus.
    for (const char *tool : {"clang++", "llvm-nm", "llvm-cxxfilt"}) ASSERT_TRUE(xt::tool_present(tool));
    ASSERT_FALSE(symbols_->empty()) << "clang++ and llvm-nm gave no symbols";
  }
  static xt::TempDir *dir_;
  static std::set<std::string> *symbols_;
  static std::map<std::string, std::string> *llvm_;
};

xt::TempDir *ClangCorpus::dir_ = nullptr;
// Allocated before the suite starts, because SetUpTestSuite inserts through these pointers; only
// the directory is created there.
std::set<std::string> *ClangCorpus::symbols_ = new std::set<std::string>;
std::map<std::string, std::string> *ClangCorpus::llvm_ = new std::map<std::string, std::string>;

TEST_F(ClangCorpus, AgreesWithLlvmCxxfilt) {
  size_t cxx = 0;
  for (const std::string &s : *symbols_) {
    // C symbols have no "_Z" prefix and are left to the next test.
    if (s.compare(0, 2, "_Z") != 0) continue;
    ++cxx;
    std::string ours = str(cplus_demangle(s.c_str(), DEMANGLE_OPT_PARAMS));
    // A refusal ends the test here, whereas a mere difference in text is recorded and the loop
    // goes on.
    ASSERT_FALSE(ours.empty()) << s;
    unsigned used = 0;
    EXPECT_TRUE(dmcmp::agrees(s, ours, (*llvm_)[s], &used))
        << s << "\n  ours: " << ours << "\n  llvm: " << (*llvm_)[s];
    // Rust is tried first and must leave every C++ name alone.
    EXPECT_EQ(rust_demangle(s.c_str(), 0), nullptr) << s;
  }
  // Guards against passing on a corpus with hardly any C++ names in it.
  EXPECT_GT(cxx, 100u);
}

TEST_F(ClangCorpus, CNamesAreNotDemangled) {
  for (const char *c : {"c_function", "main", "global_int"}) {
    EXPECT_EQ(cplus_demangle(c, DEMANGLE_OPT_PARAMS), nullptr) << c;
  }
  // Shows that the fixture really yields this C name, so the refusal above concerns a symbol from
  // the corpus.
  EXPECT_TRUE(symbols_->count("c_function"));
}

TEST_F(ClangCorpus, ExpectedForms) {
  // Names clang emits for the fixture, with the text this demangler gives.
  const std::map<std::string, std::string> expected = {
      {"_ZN12_GLOBAL__N_17anon_fnEv", "(anonymous namespace)::anon_fn()"},
      {"_ZTV1A", "vtable for A"},
      {"_ZTT1B", "VTT for B"},
      {"_ZTI1A", "typeinfo for A"},
      {"_ZTS1A", "typeinfo name for A"},
      {"_ZNK1A1fEv", "A::f() const"},
      {"_ZNR1A1gEv", "A::g() &"},
      {"_ZNO1A1gEv", "A::g() &&"},
      {"_ZNVK1A1hEv", "A::h() const volatile"},
      {"_ZNK1AcviEv", "A::operator int() const"},
      {"_ZNK1AcvPT_IcEEv", "A::operator char*<char>() const"},
      {"_Z10empty_packIiJEEvv", "void empty_pack<int>()"},
      {"_Z3fwdIRiEvOT_", "void fwd<int&>(int&)"},
      {"_Z3fwdIiEvOT_", "void fwd<int>(int&&)"},
      {"_Z2ntILi5EEiv", "int nt<5>()"},
      {"_Z2ntILin5EEiv", "int nt<-5>()"},
      {"_Z2btILb1EEiv", "int bt<true>()"},
      {"_Z2ctILc65EEiv", "int ct<(char)65>()"},
      {"_Z4ulltILy5EEiv", "int ullt<5ull>()"},
      {"_ZTH7tls_dyn", "TLS init function for tls_dyn"},
      {"_ZTW7tls_dyn", "TLS wrapper function for tls_dyn"},
      {"_ZGR8ref_temp_", "reference temporary #0 for ref_temp"},
      {"_Z3vecDv4_f", "vec(float __vector(4))"},
      {"_Z4nptrDn", "nptr(decltype(nullptr))"},
      {"_ZN6TaggedB2v21tEv", "Tagged[abi:v2]::t()"},
      {"_Z5multii.avx2.0", "multi(int) [clone .avx2.0]"},
      {"_ZN3InhCI21AEi", "Inh::A(int)"},
  };
  for (const auto &e : expected) {
    if (!symbols_->count(e.first)) {
      // Reported separately from a wrong text, since the cause then lies in what clang emitted and
      // not in the demangler; the other names are still checked.
      ADD_FAILURE() << "clang did not emit " << e.first;
      continue;
    }
    EXPECT_EQ(str(cplus_demangle(e.first.c_str(), DEMANGLE_OPT_PARAMS)), e.second);
  }
  // Thunks, lambdas, guards and clones are there too.
  bool thunk = false, covariant = false, lambda = false, guard = false, clone = false;
  // Each flag needs just one symbol of its form. Names that are refused become empty strings and
  // set none of them.
  for (const std::string &s : *symbols_) {
    std::string d = str(cplus_demangle(s.c_str(), DEMANGLE_OPT_PARAMS));
    // The lengths cover the whole prefix with its final space: 21 for the non-virtual form, 17 for
    // the virtual one. Comparing from index 0 keeps the two apart.
    thunk |= d.compare(0, 21, "non-virtual thunk to ") == 0 || d.compare(0, 17, "virtual thunk to ") == 0;
    covariant |= d.compare(0, 26, "covariant return thunk to ") == 0;
    lambda |= d.find("{lambda(") != std::string::npos;
    guard |= d.compare(0, 19, "guard variable for ") == 0;
    clone |= d.find(" [clone ") != std::string::npos;
  }
  EXPECT_TRUE(thunk);
  EXPECT_TRUE(covariant);
  EXPECT_TRUE(lambda);
  EXPECT_TRUE(guard);
  EXPECT_TRUE(clone);
}

TEST_F(ClangCorpus, ConstructorAndDestructorKinds) {
  // Each pair is the expected constructor kind, then the destructor kind, with 0 for neither.
  // Constructor kinds equal the digit in the name (C2 gives 2), while destructor kinds are one
  // higher (D0 gives 1, D2 gives 3), which keeps D0 distinct from 0. The method A::f gives 0 for
  // both.
  const std::map<std::string, std::pair<int, int>> kinds = {
      {"_ZN1AC1Ev", {1, 0}}, {"_ZN1AC2Ev", {2, 0}}, {"_ZN1AC2Ei", {2, 0}},
      {"_ZN1AD0Ev", {0, 1}}, {"_ZN1AD1Ev", {0, 2}}, {"_ZN1AD2Ev", {0, 3}},
      {"_ZN1BC1Ev", {1, 0}}, {"_ZNK1A1fEv", {0, 0}},
  };
  for (const auto &k : kinds) {
    EXPECT_TRUE(symbols_->count(k.first)) << k.first;
    EXPECT_EQ(is_uvo_v3_mangled_ctor(k.first.c_str()), k.second.first) << k.first;
    EXPECT_EQ(is_uvo_v3_mangled_dtor(k.first.c_str()), k.second.second) << k.first;
  }
  // Set once an inheriting constructor is seen; without it the loop could pass having checked
  // nothing.
  bool inheriting = false;
  for (const std::string &s : *symbols_) {
    if (s.find("CI1") != std::string::npos || s.find("CI2") != std::string::npos) {
      inheriting = true;
      EXPECT_GT(is_uvo_v3_mangled_ctor(s.c_str()), 0) << s;
    }
  }
  EXPECT_TRUE(inheriting);
}

}  // namespace
