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
      EXPECT_LE(strlen(r), size_t(64) << 10);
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
  // The doubling name as the fuzzer reported it (a timeout before the
  // printer's work bound was lowered to 64K steps).
  const std::string doubling = std::string("_Z") +
      "1fI1A1BIS0_S0_ES1_IS2_S2_ES1_IS3_S3_ES1_IS4_S4_ES1_IS5_S5_ES1_IS6_S6_ES1_IS7_S7_ES1_IS8_S8_ES1_IS9_S9_ES1_ISA_SA_ES1_ISB_SB_ES1_ISC_SC_ES1_ISD_SD_ES1_ISE_SE_ES1_ISF_SF_ES1_ISG_SG_ES1_ISH_SH_ES1_ISI_SI_ES1_ISJ_SJ_ES1_ISK_SK_ES1_ISL_SL_ES1_ISM_SM_ES1_ISN_SN_ES1_ISO_SO_ES1_ISP_SP_ES1_ISQ_SQ_ES1_ISR_SR_ES1_ISS_SS_ES1_IST_ST_ES1_ISU_SU_ES1_ISV_SV_ES1_ISW_SW_ES1_ISX_SX_ES1_ISY_SY_ES1_ISZ_SZ_ES1_IS10_S10_ES1_IS11_S11_ES1_IS12_S12_ES1_IS13_S13_ES1_IS14_S14_ES1_IS15_S15_ES1_IS16_S16_ES1_IS17_S17_ES1_IS18_S18_ES1_IS19_S19_ES1_IS1A_S1A_ES1_IS1B_S1B_ES1_IS1C_S1C_ES1_IS1D_S1D_ES1_IS1E_S1E_ES1_IS1F_S1F_ES1_IS1G_S1G_ES1_IS1H_S1H_ES1_IS1I_S1I_ES1_IS1J_S1J_ES1_IS1K_S1K_ES1_IS1L_S1L_ES1_IS1M_S1M_ES1_IS1N_S1N_ES1_IS1O_S1O_ES1_IS1P_S1P_ES1_IS1Q_S1Q_ES1_IS1R_S1R_ES1_IS1S_S1S_ES1_IS1T_S1T_ES1_IS1U_S1U_ES1_IS1V_S1V_ES1_IS1W_S1W_ES1_IS1X_S1X_ES1_IS1Y_S1Y_ES1_IS1Z_S1Z_ES1_IS20_S20_ES1_IS21_S21_ES1_IS22_S22_ES1_IS23_S23_ES1_IS24_S24_ES1_IS25_S25_ES1_IS26_S26_ES1_IS27_S27_ES1_IS28_S28_ES1_IS29_S29_EE";
  EXPECT_EQ(run_all(doubling), 0);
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
