// Itanium C++ ABI demangler: forms, options, limits, the component-tree
// interface and the printer's chunked output.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "demangle/cp-demangle-internal.h"
#include "xol-demangle.h"

namespace {

// Checks the Itanium C++ demangler, mostly by comparing printed text: dm runs one name and turns
// failure into a fixed string, and run_table feeds it rows of name, options and expected text.
// Tests of numbering, size, depth and work limits build their names in loops, because the
// interesting values lie at exact boundaries. The later tests go below the text: they ask for
// constructor and destructor kinds, fill nodes by hand, parse and print in separate calls with
// storage they supply, and collect the callback's pieces through record into a Chunks. The tests
// share no mutable state of their own.
const int P = DEMANGLE_OPT_PARAMS;

// The demangler hands back a malloc'd string or null. The text is copied before the free, so
// callers own nothing, and null becomes "(null)" so that a failure can stand in a table like any
// other result.
std::string dm(const char *name, int options) {
  char *r = cplus_demangle_v3(name, options);
  std::string s = r ? r : "(null)";
  free(r);
  return s;
}

// One row of a table. The options are per row, so the same name can appear several times to show
// what each option changes.
struct Case {
  const char *mangled;
  int options;
  const char *expected;  // "(null)" for failure
};

// Uses EXPECT, so a failing row does not hide the rows after it. The message names only the
// mangled string; rows that differ just in their options are told apart by the expected text.
void run_table(const std::vector<Case> &cases) {
  for (const Case &c : cases) EXPECT_EQ(dm(c.mangled, c.options), c.expected) << c.mangled;
}

// Leftover text is an error only when parameters are requested: "_Z1fvE" fails with P but gives
// "f" with options 0, where parsing may stop after the name. A bare type such as "i" needs
// DEMANGLE_OPT_TYPES, since it has no "_Z" prefix.
TEST(Itanium, EncodingsAndOptions) {
  run_table({
      {"_Z1fv", 0, "f"},
      {"_Z1fv", P, "f()"},
      {"_Z1fv.cold", P, "f() [clone .cold]"},
      {"_Z1fv.constprop.0.isra.1", P, "f() [clone .constprop.0] [clone .isra.1]"},
      {"_Z1fv.", P, "(null)"},
      {"_Z1fvE", P, "(null)"},
      {"_Z1fvE", 0, "f"},
      {"_ZL5Argv0.0", P, "Argv0 [clone .0]"},
      {"_GLOBAL__I__Z1fv", P, "global constructors keyed to f()"},
      {"_GLOBAL__D_foo", P, "global destructors keyed to foo"},
      {"_GLOBAL__X_foo", P, "(null)"},
      {"i", P, "(null)"},
      {"i", P | DEMANGLE_OPT_TYPES, "int"},
      {"PKc", DEMANGLE_OPT_TYPES, "char const*"},
      {"_Z1fIiEvv", P, "void f<int>()"},
      {"_Z1fIiEvv", P | DEMANGLE_OPT_RET_DROP, "f<int>()"},
      {"_Z1fIiEvv", P | DEMANGLE_OPT_RET_POSTFIX, "f<int>()void"},
      {"_ZNK1A1fEv", 0, "A::f"},
      {"_ZNK1A1fEv", P, "A::f() const"},
      {"_ZNKR1A1fEv", P, "A::f() const &"},
      {"_ZNO1A1fEv", P, "A::f() &&"},
      // Four qualifiers and the name: accepted.
      {"_ZNrVKR1A1fEv", P, "A::f() const volatile restrict &"},
  });
}

// Several rows pin the order in which substitution candidates are recorded. In "_Z1fPFvvES0_" the
// function type is S_ and the pointer to it S0_, because the inner type is complete first; hence
// S_ prints "void ()" and S0_ prints "void (*)()".
TEST(Itanium, NamesAndSubstitutions) {
  run_table({
      {"_ZN12_GLOBAL__N_11gEv", P, "(anonymous namespace)::g()"},
      {"_ZN10_GLOBAL__N1gEv", P, "(anonymous namespace)::g()"},
      {"_ZN10_GLOBAL_N11gEv", P, "_GLOBAL_N1::g()"},
      {"_Z1fPFvvES0_", P, "f(void (*)(), void (*)())"},
      {"_Z1fPFvvES_", P, "f(void (*)(), void ())"},
      {"_Z1fP1AS0_PKS_", P, "f(A*, A*, A const*)"},
      {"_Z1fSt", P, "(null)"},
      {"_ZNSsC1Ev", P,
       "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::basic_string()"},
      {"_Z1fSs", P, "f(std::string)"},
      {"_Z1fSs", P | DEMANGLE_OPT_VERBOSE,
       "f(std::basic_string<char, std::char_traits<char>, std::allocator<char> >)"},
      {"_Z1fSaIcESbIcE", P, "f(std::allocator<char>, std::basic_string<char>)"},
      {"_Z1fSiSoSd", P, "f(std::istream, std::ostream, std::iostream)"},
      {"_ZZ1fvE1x", P, "f()::x"},
      {"_ZZ1fvEs", P, "f()::string literal"},
      {"_ZZ1fvEd_1x", P, "f()::{default arg#1}::x"},
      {"_ZN1AC1Ev", P, "A::A()"},
      {"_ZN1AD0Ev", P, "A::~A()"},
      {"_ZN1AD3Ev", P, "(null)"},
      {"_ZN1BCI11AEi", P, "B::A(int)"},
      {"_Z1fA10_i", P, "f(int [10])"},
      {"_Z1fA_i", P, "f(int [])"},
      {"_Z1fDv4_f", P, "f(float __vector(4))"},
      {"_Z1fDF", P, "(null)"},
      {"_Z3fooB5cxx11v", P, "foo[abi:cxx11]()"},
      {"_ZN1AIiE1fEv", P, "A<int>::f()"},
      {"_ZN1AIN1BIiEEEE", 0, "A<B<int> >"},
      {"_ZN1AUt_E", 0, "A::{unnamed type#1}"},
      {"_ZN1AUt0_E", 0, "A::{unnamed type#2}"},
      // Constructors and destructors of unnamed and closure types are named
      // after the type, not after an enclosing scope.
      {"_ZZ4mainENUt_C2Ev", P, "main::{unnamed type#1}::{unnamed type#1}()"},
      {"_ZZ4mainENUt_D2Ev", P, "main::{unnamed type#1}::~{unnamed type#1}()"},
      {"_ZN1AUt_C2Ev", P, "A::{unnamed type#1}::{unnamed type#1}()"},
      {"_ZZ4mainENKUlvE_C2Ev", P, "main::{lambda()#1}::{lambda()#1}() const"},
      {"_ZZ1fvENKUlvE_clEv", P, "f()::{lambda()#1}::operator()() const"},
      {"_ZZ1fvENKUlT_E_clIiEEDaS_", P,
       "auto f()::{lambda(auto:1)#1}::operator()<int>(int) const"},
      {"_Z1fM1AFivE", P, "f(int (A::*)())"},
      {"_Z1fM1Ai", P, "f(int A::*)"},
      {"M1AKFvvE", DEMANGLE_OPT_TYPES, "void (A::*)() const"},
      {"_Z1fPFivE", P, "f(int (*)())"},
      {"_Z1fRA3_i", P, "f(int (&) [3])"},
      {"RA3_i", DEMANGLE_OPT_TYPES, "int (&) [3]"},
      {"_Z1fA2_A3_i", P, "f(int [2][3])"},
      {"_Z1fPA3_i", P, "f(int (*) [3])"},
      {"_Z1fPKc", P, "f(char const*)"},
      {"_Z1fIiEPFivEv", P, "int (*f<int>())()"},
      {"_Z1fIRiEvOT_", P, "void f<int&>(int&)"},
      {"_Z1fIiEvOT_", P, "void f<int>(int&&)"},
      {"_Z1fDn", P, "f(decltype(nullptr))"},
      {"_Z1fDa", P, "f(auto)"},
      {"_Z1fCf", P, "f(float _Complex)"},
      {"_Z1fU3AS1i", P, "f(int AS1)"},
      {"_Z1fPDoFvvE", P, "f(void (*)() noexcept)"},
      // Qualifiers of a function type print innermost first, and the
      // exception specification is mangled inside the cv-qualifiers.
      {"_ZN2ns3ptmEMNS_1AEiMS0_VKDoFiiE", P,
       "ns::ptm(int ns::A::*, int (ns::A::*)(int) noexcept const volatile)"},
      {"_Z1fM1AKDoFvvRE", P, "f(void (A::*)() noexcept const &)"},
  });
}

TEST(Itanium, SequenceNumbers) {
  // 38 candidates: S10_ names the 38th, SA_ the 12th, SZ_ the 37th.
  std::string params, names;
  // Gives 38 different class names with their length prefixes, "2a0" up to "3a37". They must
  // differ: a repeated name would still be one more parameter, but the expected index relies on
  // each name standing for its own candidate.
  for (int i = 0; i < 38; i++) {
    std::string n = "a" + std::to_string(i);
    params += std::to_string(n.size()) + n;
  }
  for (const char *ref : {"S_", "S0_", "S9_", "SA_", "SZ_", "S10_"}) {
    std::string m = "_Z1f" + params + ref;
    std::string out = dm(m.c_str(), P);
    int idx = 0;
    // S_ has no digits between the letter and the underscore and names the first candidate, so it
    // cannot go through the conversion below.
    if (strcmp(ref, "S_") == 0)
      idx = 1;
    else {
      // Cuts off the leading S and the trailing underscore and reads the rest in base 36. S0_ is
      // already the second candidate, hence the + 2: SA_ gives 10 + 2 = 12, and S10_ gives 36 + 2
      // = 38, the last one.
      std::string digits(ref + 1, strlen(ref) - 2);
      idx = int(strtol(digits.c_str(), nullptr, 36)) + 2;
    }
    // Candidate k (1-based) is the k-th parameter type; "f" itself is not one.
    std::string want = "a" + std::to_string(idx - 1) + ")";
    // The closing parenthesis in the search text ties the match to the final parameter, which is
    // the reference under test. Without it ", a37" would also match the ordinary parameter that
    // S10_ refers to.
    EXPECT_NE(out.find(", " + want), std::string::npos) << m << " -> " << out;
  }
  // A reference may only name what was recorded before it: S_ straight after f finds no candidate,
  // and S0_ after a single A asks for a second one. T0_ fails likewise, as f<int> has one template
  // argument.
  run_table({
      {"_Z1fS_", P, "(null)"},
      {"_Z1f1AS1Z141Z3_", P, "(null)"},  // 0xFFFFFFFF would wrap to S_
      {"_Z1f1AS0_", P, "(null)"},
      {"_Z1f1AS_", P, "f(A, A)"},
      // Template-parameter numbers that overflow fail as well.
      {"_Z1fIiEvT2147483647_", P, "(null)"},
      {"_Z1fIiEvT99999999999_", P, "(null)"},
      {"_Z1fIiEvT0_", P, "(null)"},
      {"_Z1fIiEvT_", P, "void f<int>(int)"},
  });
}

// A length must be positive, must fit an int and must not exceed the text that is left. "5abcv"
// has only four characters after the digit; 2147483648 is one above the largest int; 2147483647
// fits but runs far past the end.
TEST(Itanium, SourceNameLengths) {
  run_table({
      {"_Z0v", P, "(null)"},
      {"_Z5abcv", P, "(null)"},
      {"_Z2147483648av", P, "(null)"},
      {"_Z2147483647av", P, "(null)"},
  });
}

TEST(Itanium, Builtins) {
  struct B {
    const char *code;
    const char *name;
  };
  // Holds no entry for "v", because a lone v means an empty parameter list and prints "f()", not
  // "f(void)". It has its own check after the loop.
  const B builtins[] = {
      {"a", "signed char"}, {"b", "bool"}, {"c", "char"}, {"d", "double"},
      {"e", "long double"}, {"f", "float"}, {"g", "__float128"}, {"h", "unsigned char"},
      {"i", "int"}, {"j", "unsigned int"}, {"l", "long"}, {"m", "unsigned long"},
      {"n", "__int128"}, {"o", "unsigned __int128"}, {"s", "short"}, {"t", "unsigned short"},
      {"w", "wchar_t"}, {"x", "long long"}, {"y", "unsigned long long"}, {"z", "..."},
      {"Df", "decimal32"}, {"Dd", "decimal64"}, {"De", "decimal128"}, {"Dh", "half"},
      {"Du", "char8_t"}, {"Ds", "char16_t"}, {"Di", "char32_t"},
      {"Dn", "decltype(nullptr)"},
  };
  for (const B &b : builtins) {
    std::string m = std::string("_Z1f") + b.code;
    EXPECT_EQ(dm(m.c_str(), P), std::string("f(") + b.name + ")") << m;
  }
  EXPECT_EQ(dm("_Z1fv", P), "f()");
  for (const char *bad : {"_Z1fk", "_Z1fp", "_Z1fq"}) EXPECT_EQ(dm(bad, P), "(null)") << bad;
  // The first part of the table is indexed by letter, so an unassigned letter keeps its slot with
  // a null name. Removing the slot would shift the letters after it.
  EXPECT_EQ(cplus_demangle_builtin_types['k' - 'a'].name, nullptr);
  EXPECT_EQ(cplus_demangle_builtin_types[33].print, BPRINT_DEFAULT);
}

TEST(Itanium, OperatorTable) {
  int n = 0;
  // The table ends at an entry with a null code. Codes must rise strictly, which also rules out
  // duplicates; op[-1] is read only from the second entry on.
  for (const operator_info *op = cplus_demangle_operators; op->code; ++op, ++n) {
    if (n > 0) EXPECT_LT(strcmp(op[-1].code, op->code), 0) << op->code;
    // Gives the operator one class parameter, so that "pl" becomes "_Zpl1A" and should print
    // "operator+(A)".
    std::string m = std::string("_Z") + op->code + "1A";
    std::string out = dm(m.c_str(), P);
    std::string name(op->name, size_t(op->len));
    // A table name may carry a trailing space, which does not appear before the parameter list, so
    // the expected text drops it.
    if (!name.empty() && name.back() == ' ') name.pop_back();
    std::string want = "operator";
    // Operators spelled as words need a space after "operator", while symbols follow it directly:
    // "operator new" but "operator+".
    if (op->name[0] >= 'a' && op->name[0] <= 'z') want += ' ';
    want += name;
    // After "li" comes a source name and after "cv" a type, so "1A" would not be read as a
    // parameter. Both still take part in the order check and in the count, and the table below
    // covers their text.
    if (strcmp(op->code, "li") == 0) continue;  // takes a source name
    if (strcmp(op->code, "cv") == 0) continue;
    EXPECT_EQ(out, want + "(A)") << m;
  }
  // Adding or removing an operator must be matched here, so an entry lost by accident shows up
  // even if the order still holds.
  EXPECT_EQ(n, 69);
  // The "lt" row keeps a space between the operator and its template arguments, "operator< <int>",
  // so the two brackets do not read as a shift. In "v33foo" the first 3 is a digit of the vendor
  // operator code and the second is the length of "foo".
  run_table({
      {"_Zzz1A", P, "(null)"},
      {"_Zli2_xPKc", P, "operator\"\" _x(char const*)"},
      {"_ZN1AcviEv", P, "A::operator int()"},
      {"_ZN1AcvT_IiEEv", P, "A::operator int<int>()"},
      // Conversion operator templates to a class template specialization:
      // the parameters in the type's arguments are the operator's.
      {"_ZNK1Acv1BIT_EIiEEv", P, "A::operator B<int><int>() const"},
      {"_ZNK2ns8SplittercvSt4pairIT_T0_EIilEEv", P,
       "ns::Splitter::operator std::pair<int, long><int, long>() const"},
      {"_ZNK2ns4viewIcEcvNSt7__cxx1112basic_stringIcSt11char_traitsIcET_EEISaIcEEEv", P,
       "ns::view<char>::operator std::__cxx11::basic_string<char, std::char_traits<char>, "
       "std::allocator<char> ><std::allocator<char> >() const"},
      {"_ZN1AcvT_IT0_EI1BiEEv", P, "A::operator B<int><B, int>()"},
      {"_ZN1AltIiEEbv", P, "bool A::operator< <int>()"},
      {"_Zv33foo1A", P, "operator foo(A)"},
  });
}

// Thunk offsets are parsed but not printed. A construction vtable names the complete type first,
// so "1B0_1A" prints as "A-in-B". Temporary numbers are shifted by one because a missing id means
// #0: "0" gives #1, "A" gives 10 + 1 = 11 and "10" gives 36 + 1 = 37.
TEST(Itanium, SpecialNames) {
  run_table({
      {"_ZTV1A", P, "vtable for A"},
      {"_ZTT1A", P, "VTT for A"},
      {"_ZTI1A", P, "typeinfo for A"},
      {"_ZTS1A", P, "typeinfo name for A"},
      {"_ZTC1B0_1A", P, "construction vtable for A-in-B"},
      {"_ZTC1Bn1_1A", P, "(null)"},
      {"_ZThn8_N1A1fEv", P, "non-virtual thunk to A::f()"},
      {"_ZTv0_n24_N1A1fEv", P, "virtual thunk to A::f()"},
      {"_ZTch0_h16_N1A1fEv", P, "covariant return thunk to A::f()"},
      {"_ZGVZ1fvE1x", P, "guard variable for f()::x"},
      {"_ZTH1x", P, "TLS init function for x"},
      {"_ZTW1x", P, "TLS wrapper function for x"},
      // The temporaries of one object: no sequence id, then base-36 ids.
      {"_ZGR1r_", P, "reference temporary #0 for r"},
      {"_ZGR1r0_", P, "reference temporary #1 for r"},
      {"_ZGR1r1_", P, "reference temporary #2 for r"},
      {"_ZGR1rA_", P, "reference temporary #11 for r"},
      {"_ZGR1r10_", P, "reference temporary #37 for r"},
      {"_ZGRZ1fvE1x_", P, "reference temporary #0 for f()::x"},
      {"_ZGRZ1fvE1x0_", P, "reference temporary #1 for f()::x"},
      {"_ZGR1r", P, "reference temporary #0 for r"},
      {"_ZGTt1fv", P, "transaction clone for f()"},
      {"_ZGTn1fv", P, "non-transaction clone for f()"},
      {"_ZGA1fv", P, "hidden alias for f()"},
      {"_ZTAXtl1AEE", P, "template parameter object for A{}"},
  });
}

// Literals print by type: int bare, some integer types with a suffix, char as a cast, and a
// floating value as its raw digits in brackets. The size of a pack is computed, so sZ on three
// ints prints 3, but on a plain argument it prints as sizeof. An unresolved name with more than
// one qualifier needs an E before the last part: "sr1B1C1x" fails where "sr1B1CE1x" gives B::C::x.
TEST(Itanium, ExpressionsAndLiterals) {
  run_table({
      {"_Z1fILi5EEvv", P, "void f<5>()"},
      {"_Z1fILin5EEvv", P, "void f<-5>()"},
      {"_Z1fILj5EEvv", P, "void f<5u>()"},
      {"_Z1fILy5EEvv", P, "void f<5ull>()"},
      {"_Z1fILln5EEvv", P, "void f<-5l>()"},
      {"_Z1fILb1EEvv", P, "void f<true>()"},
      {"_Z1fILb0EEvv", P, "void f<false>()"},
      {"_Z1fILc65EEvv", P, "void f<(char)65>()"},
      {"_Z1fILd4000000000000000EEvv", P, "void f<(double)[4000000000000000]>()"},
      {"_Z1fILDnEEvv", P, "void f<decltype(nullptr)>()"},
      {"_Z1fILiEEvv", P, "(null)"},
      {"_Z1fIiEDTplfp_Li1EET_", P, "decltype ({parm#1}+(1)) f<int>(int)"},
      {"_Z1fIJiiEEDTplfp_Li1EEDpT_", P, "decltype ({parm#1}+(1)) f<int, int>(int, int)"},
      {"_Z1fIJiiiEEvPAsZT__i", P, "void f<int, int, int>(int (*) [3])"},
      {"_Z1fIJiiEEvPAsPDpT_E_i", P, "void f<int, int>(int (*) [2])"},
      {"_Z1fIiEvPAszT__i", P, "void f<int>(int (*) [sizeof (int)])"},
      // alignof of a type reads a type, as sizeof does: T_ is a candidate,
      // so S2_ is q::P.
      {"_ZN1q2e3INS_1PEEEDTcmatT_Li0EES2_", P,
       "decltype ((alignof (q::P)),(0)) q::e3<q::P>(q::P)"},
      {"_Z1fIiEvPAatPT__i", P, "void f<int>(int (*) [alignof (int*)])"},
      {"_Z1fIiEDTat1AEv", P, "decltype (alignof (A)) f<int>()"},
      {"_Z1fIiEDTazfp_ET_", P, "decltype (alignof {parm#1}) f<int>(int)"},
      {"_Z1gIJiiEEDTflplfp_EDpT_", P, "decltype ((...+{parm#1})) g<int, int>(int, int)"},
      {"_Z1gIJiiEEDTfrplfp_EDpT_", P, "decltype (({parm#1}+...)) g<int, int>(int, int)"},
      {"_Z1gIJiiEEDTfLplLi0Efp_EDpT_", P,
       "decltype (((0)+...+{parm#1})) g<int, int>(int, int)"},
      {"_Z1fIiEDTppfp_ET_", P, "decltype ({parm#1}++) f<int>(int)"},
      {"_Z1fIiEDTpp_fp_ET_", P, "decltype (++{parm#1}) f<int>(int)"},
      {"_Z1fIiEDTscT_fp_ES0_", P, "decltype (static_cast<int>({parm#1})) f<int>(int)"},
      {"_Z1fIiEDTnw_T_EES0_", P, "decltype (new int) f<int>(int)"},
      {"_Z1fI1AEDTsr1A1xET_", P, "decltype (A::x) f<A>(A)"},
      {"_Z1fI1AEDTsrT_1xES0_", P, "decltype (A::x) f<A>(A)"},
      {"_Z1fI1AEDTsr1B1C1xES0_", P, "(null)"},
      {"_Z1fIiEDTfL0p_ET_", P, "decltype ({parm#1}) f<int>(int)"},
      {"_Z1fI1AEDTsr1B1CE1xES0_", P, "decltype (B::C::x) f<A>(A)"},
      {"_Z1fIiEDTqufp_fp_fp_ET_", P, "decltype ({parm#1}?{parm#1} : {parm#1}) f<int>(int)"},
  });
}

// An empty pack, "JE", prints nothing but still takes up an argument position. In "_Z1fIJEiEvT0_"
// the pack is argument 0, so T0_ is the int after it.
TEST(Itanium, EmptyPacks) {
  run_table({
      {"_Z1fIiJEEvv", P, "void f<int>()"},
      // After an element ending in '>' and an empty pack, the closing
      // bracket still gets its space.
      {"_Z1fI1AIiEJEEvv", P, "void f<A<int> >()"},
      {"_Z1fIJEEvv", P, "void f<>()"},
      // An empty pack before other elements leaves no separator behind.
      {"_Z1fIJEiEvT0_", P, "void f<int>(int)"},
      {"_Z1fIJEJEiEvv", P, "void f<int>()"},
      {"_Z1fIiJEiEvv", P, "void f<int, int>()"},
      // A function parameter pack that expands to nothing.
      {"_Z1fIJEEvDpT_i", P, "void f<>(int)"},
      {"_Z1fIJEEviDpT_i", P, "void f<>(int, int)"},
      {"_Z1fIJEEviDpT_", P, "void f<>(int)"},
  });
}

// A missing number prints as #1 and an encoded 0 as #2, so the printed value is the encoded one
// plus 2. 2147483646 therefore prints as 2147483648, which no longer fits an int, and the addition
// has to be done in a wider type.
TEST(Itanium, LargeNumbersPrintWithoutOverflow) {
  run_table({
      {"_ZN1AUt2147483646_E", 0, "A::{unnamed type#2147483648}"},
      {"_ZN1AUlvE2147483646_E", 0, "A::{lambda()#2147483648}"},
      {"_ZN1AUt2147483647_E", 0, "(null)"},
      {"_ZZ1fvENKUlT2147483646_E_clEv", 0, "f()::{lambda(auto:2147483648)#1}::operator()"},
      {"_ZZ1fvEd2147483646_1x", 0, "f()::{default arg#2147483648}::x"},
  });
}

TEST(Itanium, JavaForms) {
  // Does for java_demangle_v3 what dm does for the C++ entry point, without options because that
  // call takes none.
  auto j = [](const char *m) {
    char *r = java_demangle_v3(m);
    std::string s = r ? r : "(null)";
    free(r);
    return s;
  };
  // S1_ is the third candidate: java, then java.lang, then java.lang.Object. Java style joins
  // names with dots, leaves out the pointer star and puts the return type, marked by J, after the
  // parameter list.
  EXPECT_EQ(j("_ZN4java4lang6Object8toStringEJPS1_v"),
            "java.lang.Object.toString()java.lang.Object");
  // The digits of a __U escape are hexadecimal: 41 is the code of "A". The length 6 counts the
  // whole escape.
  EXPECT_EQ(j("_Z6__U41_v"), "A()");
  // A zero escape would put a NUL into the text: it stays as written.
  EXPECT_EQ(j("_Z5__U0_v"), "__U0_()");
  // 0x100000 is too large for a single char, so the escape stays as written instead of being cut
  // down to some other character.
  EXPECT_EQ(j("_Z10__U100000_v"), "__U100000_()");
  EXPECT_EQ(j("_Z1fPiPw"), "f(int, char)");
  EXPECT_EQ(j("_ZN6JArrayIiE1fEv"), "int[].f()");
  // The 8 counts the underscore after it as well as "a$Sb$_c". Inside the name $S stands for a
  // slash and $_ for a dot; an unknown escape such as $X in the next check fails the whole name.
  EXPECT_EQ(j("_ZGr8_a$Sb$_c"), "java resource a/b.c");
  EXPECT_EQ(j("_ZGr8_a$Xb$_c"), "(null)");
  EXPECT_EQ(j("_ZTJ1A"), "java Class for A");
  std::string cb;
  // The text may come in several pieces, so the callback appends and uses the given length. The
  // lambda captures nothing, which lets it convert to a plain function pointer; the target string
  // travels through the opaque argument.
  EXPECT_EQ(java_demangle_v3_callback(
                "_Z1fv", [](const char *t, size_t l, void *o) { ((std::string *)o)->append(t, l); },
                &cb),
            1);
  EXPECT_EQ(cb, "f()");
}

TEST(Itanium, InputSizeLimit) {
  // _Z + name of length n + v: 1024 characters in all is accepted.
  auto make = [](size_t total) {
    size_t name_len = total - 2 - 1;
    // The length prefix is part of the total, so its digit count is tried until it agrees with the
    // number it leaves. For 1024, four digits leave 1024 - 2 - 1 - 4 = 1017, which has four
    // digits, and 2 + 4 + 1017 + 1 is 1024 again.
    for (int digits = 1; digits < 5; ++digits) {
      size_t n = total - 2 - 1 - size_t(digits);
      if (std::to_string(n).size() == size_t(digits)) {
        name_len = n;
        break;
      }
    }
    return "_Z" + std::to_string(name_len) + std::string(name_len, 'a') + "v";
  };
  std::string m1024 = make(1024), m1025 = make(1025);
  // The limit is exact to one character, so a wrongly built name would make the checks below
  // meaningless; ASSERT ends the test in that case.
  ASSERT_EQ(m1024.size(), 1024u);
  ASSERT_EQ(m1025.size(), 1025u);
  EXPECT_NE(dm(m1024.c_str(), P), "(null)");
  EXPECT_EQ(dm(m1025.c_str(), P), "(null)");
  // The option lifts the length limit too, not just the recursion limit.
  EXPECT_NE(dm(m1025.c_str(), P | DEMANGLE_OPT_NO_RECURSE_LIMIT), "(null)");
}

TEST(Itanium, DeepNestingIsBounded) {
  // Without the size limit, nesting still stops at a fixed depth instead of
  // exhausting the stack.
  for (const char *unit : {"P", "FP", "A1_", "IP", "RK"}) {
    // Each unit opens one more nested construct, and 100000 of them would overflow the stack if
    // every level recursed. The option is needed here because the length limit would otherwise
    // reject the name before any nesting is parsed.
    std::string m = "_Z1f";
    for (int i = 0; i < 100000; ++i) m += unit;
    m += "i";
    EXPECT_EQ(dm(m.c_str(), P | DEMANGLE_OPT_NO_RECURSE_LIMIT), "(null)") << unit;
    EXPECT_EQ(is_uvo_v3_mangled_ctor(m.c_str()), 0);
  }
  // 2049 nested function types fail; a moderate depth prints.
  std::string deep = "_Z1f";
  // Each "PF" opens a pointer to function whose return type is the next level, "v" is the
  // innermost return type, and each "vE" closes one level with an empty parameter list. The name
  // is well formed, so only its depth can make it fail.
  for (int i = 0; i < 2049; ++i) deep += "PF";
  deep += "v";
  for (int i = 0; i < 2049; ++i) deep += "vE";
  EXPECT_EQ(dm(deep.c_str(), P | DEMANGLE_OPT_NO_RECURSE_LIMIT), "(null)");
  // Fifty pointers stay far below both limits, so this one runs with the normal options.
  std::string ok = "_Z1f";
  for (int i = 0; i < 50; ++i) ok += "P";
  ok += "i";
  EXPECT_EQ(dm(ok.c_str(), P), "f(int" + std::string(50, '*') + ")");
}

// A node already printed twice fails the print, also where the third print
// would end: here the parameter T_ of h, shared through S2_, is printed in
// the scope of f, then inside f's argument in the scope of g, then inside
// g's argument in the scope of h.  Two constructor names of
// llvm::unique_function in libLLVM-14 stop the same way, through closure
// types local to function templates three scopes deep.
TEST(Itanium, ThirdNestedPrintOfANodeFails) {
  // The first row has one function template scope fewer and still prints, which places the limit
  // between two and three nested prints.
  run_table({
      {"_Z1fIZ1gIiEvT_E1aEvS1_", P, "void f<g<int>(int)::a>(g<int>(int)::a)"},
      {"_Z1fIZ1gIZ1hIiEvT_E1aEvS2_E1bEvS2_", P, "(null)"},
  });
}

TEST(Itanium, DoublingSubstitutionsFailQuickly) {
  // Each level names the previous one twice: the output would double per
  // level.  The printer's work bound turns it into a failure.
  std::string m = "_Z1fI1A1BIS0_S0_E";
  // f, A, B and B<A, A> are S_, S0_, S1_ and S2_, so the first repeated level refers to number 2.
  // Each level adds one candidate, its own specialization, which the next level names twice.
  int k = 2;
  for (int level = 0; level < 80; ++level) {
    m += "S1_IS" + std::to_string(k) + "_S" + std::to_string(k) + "_E";
    ++k;
  }
  m += "E";
  // Substitution numbers above 9 are base 36.
  std::string fixed;
  // Rewrites the decimal numbers put in above. Single digits stay as they are, 10 becomes A, 36
  // becomes 10, and the last one, 81, becomes 29 (2 * 36 + 9).
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] == 'S' && isdigit((unsigned char)m[i + 1])) {
      size_t j = i + 1;
      while (isdigit((unsigned char)m[j])) ++j;
      int v = atoi(m.substr(i + 1, j - i - 1).c_str());
      std::string b36;
      do {
        int d = v % 36;
        b36.insert(b36.begin(), char(d < 10 ? '0' + d : 'A' + d - 10));
        v /= 36;
      } while (v);
      fixed += "S" + b36;
      // Leaves i on the last digit, so the loop's own increment moves on to the underscore, which
      // is copied unchanged.
      i = j - 1;
    } else {
      fixed += m[i];
    }
  }
  // Below the length limit, the failures that follow must come from the printer's work bound and
  // not from the size of the input.
  ASSERT_LT(fixed.size(), 1024u);
  EXPECT_EQ(dm(fixed.c_str(), 0), "(null)");
  EXPECT_EQ(dm(fixed.c_str(), P), "(null)");
  // A few levels still print.
  EXPECT_EQ(dm("_Z1fI1A1BIS0_S0_ES1_IS2_S2_EEvv", P), "void f<A, B<A, A>, B<B<A, A>, B<A, A> > >()");
}

// The results are kind numbers, not the digits of the name: C1 and C2 give 1 and 2, but D0, D1 and
// D2 give 1, 2 and 3, which keeps 0 free for "not a destructor". The variable x inside a
// constructor also gives 0, since the name as a whole is not a constructor.
TEST(Itanium, CtorDtorQueries) {
  EXPECT_EQ(is_uvo_v3_mangled_ctor("_ZN1AC1Ev"), 1);
  EXPECT_EQ(is_uvo_v3_mangled_ctor("_ZN1AC2Ev"), 2);
  EXPECT_EQ(is_uvo_v3_mangled_ctor("_ZN1AIiEC2ERKS0_"), 2);
  EXPECT_EQ(is_uvo_v3_mangled_dtor("_ZN1AD0Ev"), 1);
  EXPECT_EQ(is_uvo_v3_mangled_dtor("_ZN1AD1Ev"), 2);
  EXPECT_EQ(is_uvo_v3_mangled_dtor("_ZN1AD2Ev"), 3);
  EXPECT_EQ(is_uvo_v3_mangled_ctor("_ZN1AD1Ev"), 0);
  EXPECT_EQ(is_uvo_v3_mangled_dtor("_ZN1AC1Ev"), 0);
  EXPECT_EQ(is_uvo_v3_mangled_ctor("_Z1fv"), 0);
  EXPECT_EQ(is_uvo_v3_mangled_ctor("main"), 0);
  EXPECT_EQ(is_uvo_v3_mangled_ctor("_ZN1A1fEv"), 0);
  EXPECT_EQ(is_uvo_v3_mangled_ctor("_ZZN1AC1EvE1x"), 0);
}

TEST(Itanium, FillCalls) {
  // name is filled once and then serves as the child of n, which each later successful fill
  // overwrites. The print at the end therefore shows the last one, the destructor.
  demangle_node n{}, name{};
  EXPECT_EQ(cplus_demangle_fill_name(nullptr, "a", 1), 0);
  EXPECT_EQ(cplus_demangle_fill_name(&n, nullptr, 1), 0);
  EXPECT_EQ(cplus_demangle_fill_name(&n, "a", 0), 0);
  EXPECT_EQ(cplus_demangle_fill_name(&name, "Abc", 3), 1);
  EXPECT_EQ(name.kind, DNODE_NAME);
  EXPECT_EQ(cplus_demangle_fill_extended_operator(&n, -1, &name), 0);
  EXPECT_EQ(cplus_demangle_fill_extended_operator(&n, 1, nullptr), 0);
  EXPECT_EQ(cplus_demangle_fill_extended_operator(&n, 2, &name), 1);
  EXPECT_EQ(cplus_demangle_fill_ctor(&n, (ctor_kind)6, &name), 0);
  EXPECT_EQ(cplus_demangle_fill_ctor(&n, (ctor_kind)0, &name), 0);
  EXPECT_EQ(cplus_demangle_fill_ctor(&n, CTOR_BASE, nullptr), 0);
  EXPECT_EQ(cplus_demangle_fill_ctor(&n, CTOR_GROUP, &name), 1);
  EXPECT_EQ(cplus_demangle_fill_dtor(&n, (dtor_kind)6, &name), 0);
  EXPECT_EQ(cplus_demangle_fill_dtor(&n, DTOR_DELETING, &name), 1);
  size_t alloc = 0;
  // Starts from an estimate of 0, so the buffer has to grow while printing. The deleting kind does
  // not show in the text.
  char *s = cplus_demangle_print(0, &n, 0, &alloc);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "~Abc");
  EXPECT_EQ(alloc, 8u);  // 2, 4, 8 for "~Abc" and its NUL
  free(s);
}

TEST(Itanium, ComponentTreeInterface) {
  const char *m = "_ZN1A1fIiEEvT_";
  size_t len = strlen(m);
  d_parse_state di;
  // Sets only the capacities, from the length of the name. The caller must provide both arrays and
  // store their addresses in di before parsing.
  cplus_demangle_init_info(m, P, len, &di);
  EXPECT_EQ(di.nodes_capacity, int(2 * len));
  EXPECT_EQ(di.subs_capacity, int(len));
  // The tree consists of pointers into this array, so it must neither be resized nor destroyed
  // before the tree has been printed.
  std::vector<demangle_node> nodes(size_t(di.nodes_capacity));
  std::vector<demangle_node *> subs(size_t(di.subs_capacity));
  di.nodes = nodes.data();
  di.subs = subs.data();
  demangle_node *tree = cplus_demangle_mangled_name(&di, 1);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->kind, DNODE_TYPED_NAME);
  size_t alloc = 0;
  // The estimate of 100 is rounded up by doubling to 128, and the reported value is the buffer
  // size, not the text length.
  char *s = cplus_demangle_print(P, tree, 100, &alloc);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "void A::f<int>(int)");
  EXPECT_EQ(alloc, 128u);
  free(s);

  // The same state is set up again for a bare type. Three characters need 6 nodes and 3
  // substitutions by the sizes checked above, and the new arrays leave the first tree's storage
  // alone.
  cplus_demangle_init_info("PKc", 0, 3, &di);
  std::vector<demangle_node> tn(6);
  std::vector<demangle_node *> ts(3);
  di.nodes = tn.data();
  di.subs = ts.data();
  demangle_node *type = cplus_demangle_type(&di);
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->kind, DNODE_POINTER);

  void *mem = nullptr;
  // This variant allocates the storage itself and returns it through mem. The tree lives in that
  // block, so it is printed first and mem freed afterwards; the nodes are not freed one by one.
  demangle_node *t2 = cplus_demangle_v3_components("_Z1fi", P, &mem);
  ASSERT_NE(t2, nullptr);
  s = cplus_demangle_print(P, t2, 0, &alloc);
  EXPECT_STREQ(s, "f(int)");
  free(s);
  free(mem);

  // A node that contains itself fails instead of looping.
  demangle_node self{};
  self.kind = DNODE_QUALIFIED;
  self.u.s_binary.left = &self;
  self.u.s_binary.right = &self;
  EXPECT_EQ(cplus_demangle_print(0, &self, 0, &alloc), nullptr);
  EXPECT_EQ(alloc, 0u);
  // A template parameter that refers to its own template.
  demangle_node tmpl{}, param{}, args{};
  // The zeroed parameter has index 0 and picks the first argument, which is tmpl itself. Printing
  // tmpl prints param, which leads back to tmpl, so the printer has to notice the cycle.
  param.kind = DNODE_TEMPLATE_PARAM;
  args.kind = DNODE_TEMPLATE_ARG_LIST;
  args.u.s_binary.left = &tmpl;
  tmpl.kind = DNODE_TEMPLATE;
  tmpl.u.s_binary.left = &param;
  tmpl.u.s_binary.right = &args;
  EXPECT_EQ(cplus_demangle_print(0, &tmpl, 0, &alloc), nullptr);
}

// Collects the pieces of one print. The flag only ever goes from true to false, so a fresh object
// is needed for each print.
struct Chunks {
  std::vector<std::string> parts;
  bool terminated = true;
};

// Reads the character just past the given length, as the printer is expected to end each piece
// with a NUL that the length leaves out.
void record(const char *t, size_t l, void *o) {
  Chunks *c = (Chunks *)o;
  if (t[l] != '\0') c->terminated = false;
  c->parts.emplace_back(t, l);
}

TEST(Itanium, ChunkedOutput) {
  // The sizes lie on both sides of 255 and 510, where the number of pieces changes.
  for (size_t n : {1u, 250u, 253u, 254u, 255u, 256u, 510u, 511u, 700u}) {
    std::string m = "_Z" + std::to_string(n) + std::string(n, 'x');
    Chunks c;
    int ok = cplus_demangle_v3_callback(m.c_str(), 0, record, &c);
    ASSERT_EQ(ok, 1) << n;
    std::string all;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_LE(c.parts[i].size(), 255u);
      if (i + 1 < c.parts.size()) EXPECT_GE(c.parts[i].size(), 254u);
      all += c.parts[i];
    }
    EXPECT_TRUE(c.terminated);
    EXPECT_EQ(all, std::string(n, 'x'));
    // Rounds n / 255 up: 255 needs one piece, 256 and 510 need two, 511 and 700 need three.
    EXPECT_EQ(c.parts.size(), (n + 254) / 255) << n;
  }
  // The ", " separator is never split by a flush, also before an empty pack.
  for (size_t n = 245; n < 260; ++n) {
    // "void f<" takes 7 characters, so at n = 247 the comma would be character 255 and end up
    // alone at the end of a full piece. The range runs through that point from both sides.
    std::string m = "_Z1fI" + std::to_string(n) + std::string(n, 'x') + "iJEEvv";
    Chunks c;
    ASSERT_EQ(cplus_demangle_v3_callback(m.c_str(), P, record, &c), 1);
    std::string all;
    for (const std::string &p : c.parts) {
      EXPECT_NE(p.back(), ',');
      all += p;
    }
    EXPECT_EQ(all, "void f<" + std::string(n, 'x') + ", int>()");
    // The allocating call must give the same text as the joined pieces of the callback.
    char *s = cplus_demangle_v3(m.c_str(), P);
    EXPECT_EQ(all, s);
    free(s);
  }
  Chunks none;
  // Only the return values matter here: a mangled name is still accepted when types are allowed as
  // well, and text that is neither fails.
  EXPECT_EQ(cplus_demangle_v3_callback("_Z1fv", P | DEMANGLE_OPT_TYPES, record, &none), 1);
  EXPECT_EQ(cplus_demangle_v3_callback("garbage", 0, record, &none), 0);
}

}  // namespace
