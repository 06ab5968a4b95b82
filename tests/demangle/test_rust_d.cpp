// The legacy Rust demangler and the D demangler.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "xol-demangle.h"

namespace {

// Checks the legacy Rust and the D demangler against fixed input and output pairs, then feeds the
// D one hostile back references and very deep nesting. Each helper passes its result through this
// function, which copies the text, frees the malloc'ed string and turns a null result into
// "(null)". A refusal can thus be compared like any other text and stays distinct from an empty
// result.
std::string str(char *r) {
  std::string s = r ? r : "(null)";
  free(r);
  return s;
}

std::string rust(const std::string &m, int options = 0) {
  return str(rust_demangle(m.c_str(), options));
}

TEST(Rust, Forms) {
  // The length 17 covers the 'h' and its 16 digits. The closing 'E' is left out so that rows can
  // add it or test its absence.
  const std::string h = "17h0123456789abcdef";
  EXPECT_EQ(rust("_ZN4core3fmt5write" + h + "E"), "core::fmt::write");
  EXPECT_EQ(rust("_ZN4core3fmt5write" + h + "E", DEMANGLE_OPT_VERBOSE),
            "core::fmt::write::h0123456789abcdef");
  // The hash: 16 lower-case hex digits with at least 5 distinct values.
  EXPECT_EQ(rust("_ZN3foo17h0000000000000000E"), "(null)");
  EXPECT_EQ(rust("_ZN3foo17h0101010101010101E"), "(null)");
  // The digits 0, 1, 2, 3 and 4 make exactly five distinct values; the next row has only four and
  // is refused.
  EXPECT_EQ(rust("_ZN3foo17h0123400000000000E"), "foo");
  EXPECT_EQ(rust("_ZN3foo17h0123000000000000E"), "(null)");
  EXPECT_EQ(rust("_ZN3foo17h0123456789ABCDEFE"), "(null)");
  // The length is right for its text, but 16 leaves room for only 15 digits after the 'h'.
  EXPECT_EQ(rust("_ZN3foo16h0123456789abcdeE"), "(null)");
  EXPECT_EQ(rust("_ZN3foo" + h), "(null)");
  EXPECT_EQ(rust("_ZN3f@o" + h + "E"), "(null)");
  // Well formed, but the last component is not a hash, so it is not taken for a Rust name.
  EXPECT_EQ(rust("_ZN3foo3barE"), "(null)");
  EXPECT_EQ(rust("_ZN3foo3barEv"), "(null)");
  EXPECT_EQ(rust("_ZN0" + h + "E"), "(null)");
  EXPECT_EQ(rust("_ZN03foo" + h + "E"), "(null)");
  // Escapes and dots.
  EXPECT_EQ(rust("_ZN5_$LT$" + h + "E"), "<");
  EXPECT_EQ(rust("_ZN13a$LT$b$GT$$C$" + h + "E"), "a<b>,");
  EXPECT_EQ(rust("_ZN20$SP$$BP$$RF$$LP$$RP$" + h + "E"), "@*&()");
  EXPECT_EQ(rust("_ZN7a$u20$b" + h + "E"), "a b");
  EXPECT_EQ(rust("_ZN5$u7e$" + h + "E"), "~");
  // An escape for a control character, or as in the next row for one past ASCII, is left in the
  // output as it was written and does not fail the name.
  EXPECT_EQ(rust("_ZN7a$u1f$b" + h + "E"), "a$u1f$b");
  EXPECT_EQ(rust("_ZN7a$u80$b" + h + "E"), "a$u80$b");
  // Without its closing '$' this is no escape, and the text is kept.
  EXPECT_EQ(rust("_ZN3$SP" + h + "E"), "$SP");
  EXPECT_EQ(rust("_ZN4a..b" + h + "E"), "a::b");
  EXPECT_EQ(rust("_ZN3a.b" + h + "E"), "a-b");
  // A length that overflows is refused, not wrapped around.
  EXPECT_EQ(rust("_ZN18446744073709551621abcde" + h + "E"), "(null)");
  // The length in the row above is 2^64 + 5: wrapped to 64 bits it would be 5 and fit "abcde"
  // exactly, so only an overflow check refuses it.
  EXPECT_EQ(rust("_ZN99999999999999999999999999abcde" + h + "E"), "(null)");
  // Nine characters take "abc17h012", so the next length is read from the hash digits as 3456789,
  // far past the end.
  EXPECT_EQ(rust("_ZN9abc" + h + "E"), "(null)");

  std::string pieces;
  // The text may arrive in several pieces, so the callback appends; the result is 1 on success.
  int ok = rust_demangle_callback(("_ZN4core3fmt5write" + h + "E").c_str(), 0,
                                  [](const char *t, size_t l, void *o) {
                                    ((std::string *)o)->append(t, l);
                                  },
                                  &pieces);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(pieces, "core::fmt::write");
}

std::string d(const std::string &m) { return str(dlang_demangle(m.c_str(), 0)); }

TEST(Dlang, Forms) {
  struct Row {
    const char *in;
    const char *out;
  };
  // Traced rows: the length 10 covers "__T1aVii5Z" exactly, and 11 for the same text is refused. A
  // back reference counts from its 'Q' in base 26 with 'a' as 0: in "FiQbZv", "Qb" goes one back
  // to the 'i' and repeats int, while "Qa" would point at itself and is refused. In "3barQiFZv",
  // "Qi" goes eight back to "3foo". The return type after the closing 'Z' is parsed but not
  // printed.
  const Row rows[] = {
      {"_Dmain", "D main"},
      {"_D", "(null)"},
      {"_D3fo", "(null)"},
      {"_Z3foov", "(null)"},
      {"_D3foo3barFiZv", "foo.bar(int)"},
      {"_D3foo3bari", "foo.bar"},
      {"_D3foo3Foo3barMxFZv", "foo.Foo.bar() const"},
      {"_D3foo3Foo3barMyFZv", "foo.Foo.bar() immutable"},
      {"_D3foo3Foo3barMONgFZv", "foo.Foo.bar() shared inout"},
      {"_D3foo3Foo6__ctorMFZC3foo3Foo", "foo.Foo.this()"},
      {"_D3foo3Foo6__dtorMFZv", "foo.Foo.~this()"},
      {"_D3foo3Foo10__postblitMFZv", "foo.Foo.this(this)"},
      {"_D3foo10__postblit", "(null)"},
      {"_D3foo3Bar6__initZ", "initializer for foo.Bar"},
      {"_D3foo3Bar6__vtblZ", "vtable for foo.Bar"},
      {"_D3foo3Bar7__ClassZ", "ClassInfo for foo.Bar"},
      {"_D3foo3Bar11__InterfaceZ", "Interface for foo.Bar"},
      {"_D3foo12__ModuleInfoZ", "ModuleInfo for foo"},
      {"_D3foo3barQiFZv", "foo.bar.foo()"},
      {"_D3foo3barFiQbZv", "foo.bar(int, int)"},
      {"_D3foo3barFiQaZv", "(null)"},
      {"_D3foo10__T1aVii5Z1ai", "foo.a!(5).a"},
      {"_D3foo11__T1aVii5Z1ai", "(null)"},
      {"_D3foo11__T1aVai97Z1ai", "foo.a!('a').a"},
      {"_D3foo11__T1aVai10Z1ai", "foo.a!('\\x0a').a"},
      {"_D3foo11__T1aVui10Z1ai", "foo.a!('\\u000a').a"},
      {"_D3foo11__T1aVwi10Z1ai", "foo.a!('\\U0000000a').a"},
      {"_D3foo10__T1aVki5Z1ai", "foo.a!(5u).a"},
      {"_D3foo10__T1aVli5Z1ai", "foo.a!(5L).a"},
      {"_D3foo10__T1aVmi5Z1ai", "foo.a!(5uL).a"},
      {"_D3foo10__T1aVbi1Z1ai", "foo.a!(true).a"},
      {"_D3foo10__T1aVbi0Z1ai", "foo.a!(false).a"},
      {"_D3foo10__T1aVii5Z1ai", "foo.a!(5).a"},
      {"_D3foo10__T1aViN5Z1ai", "foo.a!(-5).a"},
      {"_D3foo13__T1aVdeA8P3Z1ai", "foo.a!(0xA.8p3).a"},
      {"_D3foo12__T1aVdeNANZ1ai", "foo.a!(NaN).a"},
      {"_D3foo13__T1aVdeNINFZ1ai", "foo.a!(-Inf).a"},
      {"_D3foo19__T1aVAyaa3_616263Z1ai", "foo.a!(\"abc\").a"},
      {"_D3foo19__T1aVAyuw3_616263Z1ai", "foo.a!(\"abc\"w).a"},
      {"_D3foo15__T1aVAyaa1_0aZ1ai", "foo.a!(\"\\n\").a"},
      {"_D3foo15__T1aVAyaa1_zzZ1ai", "(null)"},
      {"_D3foo15__T1aVAiA2i1i2Z1ai", "foo.a!([1, 2]).a"},
      {"_D3foo16__T1aVHiiA1i1i2Z1ai", "foo.a!([1:2]).a"},
      {"_D3foo10__T1aVPinZ1ai", "foo.a!(null).a"},
      {"_D3foo8__T1aTiZ1ai", "foo.a!(int).a"},
      {"_D3foo11__T1aX3abcZ1ai", "foo.a!(abc).a"},
      {"_D3foo3barFPFiZvZv", "foo.bar(void(int) function)"},
      {"_D3foo3barFPUZvZv", "foo.bar(extern(C) void() function)"},
      {"_D3foo3barUZv", "foo.bar()"},
      {"_D3foo3barFNaZv", "foo.bar()"},
      {"_D3foo3barFAiZv", "foo.bar(int[])"},
      {"_D3foo3barFG4iZv", "foo.bar(int[4])"},
      {"_D3foo3barFHiaZv", "foo.bar(char[int])"},
      {"_D3foo3barFPiZv", "foo.bar(int*)"},
      {"_D3foo3barFxiyiOiZv", "foo.bar(const(int), immutable(int), shared(int))"},
      {"_D3foo3barFMiNkKiJiLiZv", "foo.bar(scope int, return ref int, out int, lazy int)"},
      {"_D3foo3barFiXv", "foo.bar(int...)"},
      {"_D3foo3barFiYv", "foo.bar(int, ...)"},
      {"_D3foo3barFDFNbiZvZv", "foo.bar(void(int) nothrow delegate)"},
      {"_D3foo3barFB2iaZv", "foo.bar(Tuple!(int, char))"},
      {"_D3foo3barFzizkZv", "foo.bar(cent, ucent)"},
      {"_D3foo3barFS3foo1SZv", "foo.bar(foo.S)"},
      {"_D3foo3barFiZvX", "(null)"},
      // Symbol arguments: the length may run into the first identifier's.
      {"_D3foo11__T1aS3fooZ1ai", "foo.a!(foo).a"},
      {"_D3foo12__T1aS43fooZ1ai", "foo.a!(foo).a"},
      {"_D3foo20__T1aS_D3foo3barFZvZ1ai", "foo.a!(foo.bar()).a"},
      {"_D3foo11__T1aS0fooZ1ai", "(null)"},
  };
  for (const Row &r : rows) EXPECT_EQ(d(r.in), r.out) << r.in;
}

TEST(Dlang, BackReferencesStayInside) {
  // "Qe" points back at the '9's of the value: the length 999 runs past the
  // end of the symbol and is refused.
  EXPECT_EQ(d("_D13__T1aVii9999ZQe"), "(null)");
  // The first lower-case letter ends the number, so this is "Qz", 25 back from a 'Q' at index 10:
  // before the start of the symbol.
  EXPECT_EQ(d("_D3foo3barQzzzzzzzzzzzzzzzzzzzzzzzzzzzzFZv"), "(null)");
  // Upper-case letters continue the number, but 'A' is the digit 0, so this long reference still
  // has distance 0 and points at itself.
  EXPECT_EQ(d("_D3fooQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAaFZv"), "(null)");
  // Random 'Q' references inserted into valid names: null or a sane text.
  const char *base[] = {"_D3foo3barFiZv", "_D3foo10__T1aVii5Z1ai", "_D3foo3Foo3barMxFZv",
                        "_D3foo3barFiQbZv", "_D3foo19__T1aVAyaa3_616263Z1ai"};
  // The fixed seed gives the same 20000 strings on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s = base[rng() % 5];
    // From 2 up to the last index: the "_D" prefix stays whole, and the reference is never put at
    // the very end.
    size_t pos = 2 + rng() % (s.size() - 2);
    std::string q = "Q";
    // Up to two upper-case digits and a final lower-case one give distances from 0 to 17575, so
    // references hit themselves, earlier text and places before the start.
    for (unsigned k = rng() % 3; k > 0; --k) q += char('A' + rng() % 26);
    q += char('a' + rng() % 26);
    s.insert(pos, q);
    char *r = dlang_demangle(s.c_str(), 0);
    // The inputs are under 40 characters, so a text this long would mean that references keep
    // expanding one another.
    if (r) EXPECT_LT(strlen(r), 4096u);
    free(r);
  }
}

TEST(Dlang, DeepNestingIsBounded) {
  // Each 'A' wraps one more array type around int. The string is otherwise well formed, as the
  // 20-level case below shows, so the null comes from the depth alone.
  EXPECT_EQ(d("_D1aF" + std::string(100000, 'A') + "iZv"), "(null)");
  EXPECT_EQ(d("_D1aF" + std::string(100000, 'P') + "iZv"), "(null)");
  EXPECT_EQ(d("_D1aF" + std::string(20, 'A') + "iZv"),
            "a(int" + [] {
              std::string s;
              for (int i = 0; i < 20; ++i) s += "[]";
              return s;
            }() + ")");
  std::string nested = "_D";
  // Each piece opens a template whose symbol argument starts with the next piece, and none is
  // closed by a 'Z'.
  for (int i = 0; i < 5000; ++i) nested += "3__T1aS";
  EXPECT_EQ(d(nested), "(null)");
  // A 20-digit number beyond the signed 64-bit range fails.
  EXPECT_EQ(d("_D3foo99999999999999999999abc"), "(null)");
}

}  // namespace
