// Hostile names: inputs found by fuzzing (slow ones included) and crafted
// inputs that once read out of bounds, wrapped numbers or grew without
// bound.  Every demangler and option word must finish with a sane result;
// the sanitizers catch any bad access.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "xol-demangle.h"

namespace {

// Runs every demangler on NAME; returns the number of non-null results.
int run_all(const std::string &name) {
  static const int opts[] = {
      0,
      DEMANGLE_OPT_PARAMS,
      DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_NO_RECURSE_LIMIT | DEMANGLE_OPT_VERBOSE,
      DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_TYPES | DEMANGLE_OPT_RET_POSTFIX,
      DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_JAVA | DEMANGLE_OPT_RET_DROP,
  };
  int hits = 0;
  const char *m = name.c_str();
  for (int o : opts) {
    char *r = cplus_demangle_v3(m, o);
    if (r) {
      ++hits;
      EXPECT_LE(strlen(r), size_t(1) << 20);
    }
    free(r);
    r = rust_demangle(m, o);
    hits += r != nullptr;
    free(r);
  }
  char *r = java_demangle_v3(m);
  hits += r != nullptr;
  free(r);
  r = dlang_demangle(m, 0);
  hits += r != nullptr;
  free(r);
  r = ada_demangle(m, 0);
  EXPECT_NE(r, nullptr);
  free(r);
  is_uvo_v3_mangled_ctor(m);
  is_uvo_v3_mangled_dtor(m);
  return hits;
}

TEST(Hostile, FuzzFindings) {
  // A D name whose template arguments retry digit splits at every level; it
  // took tens of milliseconds before the work bound was tightened.
  const std::string slow_d = std::string("_D") +
      "2__2__VT1_VT0aVVT06___2__VT1_2_0aVVT07___2__VT1_2__VT1_2__VT1_VT1aVVT2__VT1aVVT06__2__VT1_VT1_VT2_VT6__2__VT1_VT1_VT06___VT1aVVT06__2__VT1_VT1_VT2__T1_2__VT4%3VFVT2ba__U4\xd5""3VFS333f1_VT1_VVVT2_VT1_VT3_Do3__ctorfcI0aVVT1^VT1a__initZ_VT1_VT11aVVT06_2VT1a\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\x01""\x05""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""VVT06__vtblZ1VrFr_Q_";
  run_all(slow_d);
  EXPECT_EQ(dlang_demangle(slow_d.c_str(), 0), nullptr);
}

TEST(Hostile, CraftedInputs) {
  const std::vector<std::string> inputs = {
      "_D13__T1aVii9999ZQe",         // back reference longer than what is left
      "_D3foo10__postblit",          // special name cut short
      "_Z1f1AS1Z141Z3_",             // sequence number of exactly 0xFFFFFFFF
      "_ZN18446744073709551621abcde17h0123456789abcdefE",  // Rust length wraps
      "_Z5__U0_v",                   // Java escape of NUL
      "_ZN1AUt2147483646_E",         // unnamed-type number + 1
      "_Z1fI1AIiEJEEvv",             // separator taken back after an empty pack
      "_ZNrVKR1A1fEv",               // four function qualifiers
      "_ZGr4294967295_a",            // Java resource length
      "_ZTC1A2147483647_1B",         // construction vtable offset
      "_Z1fDv2147483648_i",          // vector dimension overflow
      "_Z1fA2147483648_i",           // array dimension as text
      "_ZL1aDF",                     // fixed point without a length type
      "_Z1fIJEEDTsZT_E",             // sizeof... of an empty pack
      "_Z1fIEDpT_",                  // pack expansion outside any pack
      "_ZZZZZZZZZZZZZZZZZZZZ",       // nested local names without encodings
      "_Z1fIT_EvT_",                 // template parameter naming itself
      "_D3fooQa", "_DQb", "_D1aQzzzzzzzzzzzzzzzzzzzzzzzzz", "_D3foo3barFQbZv",
      "_D1aS999999999999999999", "_D1a__T1bS1999999999999999999999Z",
  };
  for (const std::string &s : inputs) run_all(s);
  EXPECT_EQ(cplus_demangle_v3("_Z1f1AS1Z141Z3_", DEMANGLE_OPT_PARAMS), nullptr);
}

TEST(Hostile, ExponentialSharingIsCut) {
  // Substitutions that each name the previous level twice, in types, in
  // template arguments and in pack expansions.
  auto b36 = [](int v) {
    std::string s;
    do {
      int d = v % 36;
      s.insert(s.begin(), char(d < 10 ? '0' + d : 'A' + d - 10));
      v /= 36;
    } while (v);
    return s;
  };
  std::string m = "_Z1fI1A1BIS0_S0_E";
  for (int k = 2; k < 82; ++k) m += "S1_IS" + b36(k) + "_S" + b36(k) + "_E";
  m += "E";
  EXPECT_EQ(run_all(m), 0);
  std::string p = "_Z1fIJiEEvDp1A";
  for (int k = 0; k < 60; ++k) p += "S" + b36(k) + "_S" + b36(k) + "_";
  run_all(p);
  std::string f = "_Z1f";
  for (int k = 0; k < 100; ++k) f += "PF" + (k ? "S" + b36(k - 1) + "_" : std::string("i")) + "S_E";
  run_all(f);
}

}  // namespace
