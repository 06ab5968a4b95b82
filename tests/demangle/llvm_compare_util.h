// Comparison of this demangler's text with llvm-cxxfilt's, allowing only the
// printing conventions in which the two differ on purpose.
#pragma once

#include <string>

namespace dmcmp {

// The kinds of deliberate difference (ours first, llvm-cxxfilt second).
enum Kind {
  kClosure,        // "{lambda(int)#2}"            vs "'lambda0'(int)"
  kUnnamed,        // "{unnamed type#1}"           vs "'unnamed'"
  kParm,           // "{parm#1}"                   vs "fp"
  kDecltype,       // "decltype (x)"               vs "decltype(x)"
  kVector,         // "float __vector(4)"          vs "float vector[4]"
  kNullptr,        // "decltype(nullptr)"          vs "std::nullptr_t"
  kRefTemp,        // "reference temporary #0 for" vs "reference temporary for"
  kLocalReturn,    // "f<int>()::x"                vs "void f<int>()::x"
  kExprParens,     // "!A::v", "(x)()", "{parm#1}+(1)" vs "!(A::v)", "x()", "(fp) + (1)"
  kDefaultArg,     // "f()::{default arg#1}::x"   vs "f()::x"
  kAddrMember,     // "&A::f"                     vs "&(A::f(int))"
  kSizeofPack,     // "2"                         vs "sizeof...(A, B)"
  kDeclSpace,      // "void (*(*)())()"           vs "void (* (*)())()"
  kOperatorLess,   // "operator<< <T>"            vs "operator<<<T>"
  kAutoParm,       // "auto:1"                    vs "auto"
  kTheirFailure,   // demangled here, left mangled by llvm-cxxfilt
  kTlsText,        // "TLS init function for"     vs "thread-local initialization routine for"
  kComplex,        // "float _Complex"            vs "float complex"
  kFoldPack,       // "(...+{parm#1})"            vs "(... + (fp...))"
  kCloneText,      // "f() [clone .avx2.0]"       vs "f() (.avx2.0)"
  kInheritingCtor, // "B::A(int)"                 vs "B::B(int)"
  kKindCount
};

const char *const kKindText[kKindCount] = {
    "closure types: {lambda(args)#N} / 'lambdaN-2'(args)",
    "unnamed types: {unnamed type#N} / 'unnamedN-2'",
    "function parameters in expressions: {parm#N} / fpN-2",
    "decltype spacing: 'decltype (' / 'decltype('",
    "vector types: ' __vector(N)' / ' vector[N]'",
    "null pointer type: decltype(nullptr) / std::nullptr_t",
    "reference temporaries: '#N ' number shown / not shown",
    "local entities of functions: enclosing return type omitted / shown",
    "expressions: operand parentheses and operator spacing",
    "default-argument scopes: '{default arg#N}::' shown / not shown",
    "address of a member function: without / with its parameter list",
    "sizeof... of a pack: its length / the pack's elements",
    "declarators: spacing around '(' of a pointer or member-pointer declarator",
    "template operator< and <<: a space / no space before '<'",
    "generic closure parameters: auto:N / auto",
    "names llvm-cxxfilt leaves mangled",
    "TLS functions: 'TLS init/wrapper function' / 'thread-local ... routine'",
    "complex types: _Complex, _Imaginary / complex, imaginary",
    "fold expressions: pack operand without / with '...'",
    "clone suffixes: ' [clone .x]' / ' (.x)'",
    "inheriting constructors: named after the base / after the class",
};

// Rewrites the purely lexical conventions of OURS into llvm-cxxfilt's.
// Records each kind used in USED (a bit set).
std::string rewrite(const std::string &ours, unsigned *used);

// True when OURS (already rewritten) and LLVM differ at most by local return
// types and expression parentheses; MANGLED gates the expression rule.
bool same_modulo_structure(const std::string &ours, const std::string &llvm,
                           const std::string &mangled, unsigned *used);

// Full comparison: true when equal up to the deliberate differences.
inline bool agrees(const std::string &mangled, const std::string &ours, const std::string &llvm,
                   unsigned *used) {
  *used = 0;
  if (ours == llvm) return true;
  if (llvm == mangled) {
    *used |= 1u << kTheirFailure;
    return true;
  }
  std::string r = rewrite(ours, used);
  if (r == llvm) return true;
  return same_modulo_structure(r, llvm, mangled, used);
}

}  // namespace dmcmp
