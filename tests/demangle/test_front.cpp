// The style table, the dispatcher and the Ada demangler.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "xol-demangle.h"

namespace {

// Frees the result and spells null as "(null)", so that a table row can expect a refusal as
// ordinary text.
std::string str(char *r) {
  std::string s = r ? r : "(null)";
  free(r);
  return s;
}

// Restores the library-wide style after each test.
class Front : public ::testing::Test {
 protected:
  // Runs even after a failed assertion. Both style-changing tests end with style "none" set, which
  // would otherwise leak into the next test.
  void TearDown() override { cplus_demangle_set_style(DEMANGLE_STYLE_AUTO); }
};

TEST_F(Front, StyleTable) {
  // Parallel to the styles below and in the library table's own order, which is checked row by
  // row.
  const char *names[] = {"none", "auto", "uvo-v3", "java", "zelk", "dlang", "rust"};
  const int styles[] = {-1, 0x100, 0x4000, 0x4, 0x8000, 0x10000, 0x20000};
  int rows = 0;
  for (const demangler_style_entry *e = libsundry_demanglers; e->name; ++e, ++rows) {
    EXPECT_STREQ(e->name, names[rows]);
    EXPECT_EQ(e->style, styles[rows]);
    EXPECT_NE(e->description, nullptr);
    EXPECT_EQ(cplus_demangle_name_to_style(names[rows]), styles[rows]);
  }
  EXPECT_EQ(rows, 7);
  // The entry with the null name that ends the table has style 0, the same value a failed lookup
  // returns.
  EXPECT_EQ(libsundry_demanglers[7].style, 0);
  // Lookup is case-sensitive, and an empty name is unknown as well.
  EXPECT_EQ(cplus_demangle_name_to_style("Rust"), 0);
  EXPECT_EQ(cplus_demangle_name_to_style(""), 0);
  // The union of the style bits above, without the -1 of "none".
  EXPECT_EQ(DEMANGLE_STYLE_MASK, 0x3c104);
  EXPECT_EQ(current_demangling_style, DEMANGLE_STYLE_AUTO);

  // A value that is not in the table returns 0 and leaves the current style alone.
  EXPECT_EQ(cplus_demangle_set_style(0), 0);
  EXPECT_EQ(current_demangling_style, DEMANGLE_STYLE_AUTO);
  EXPECT_EQ(cplus_demangle_set_style(0x12345), 0);
  EXPECT_EQ(current_demangling_style, DEMANGLE_STYLE_AUTO);
  EXPECT_EQ(cplus_demangle_set_style(DEMANGLE_STYLE_RUST), DEMANGLE_STYLE_RUST);
  EXPECT_EQ(current_demangling_style, DEMANGLE_STYLE_RUST);
  // -1 is accepted because it is the listed value of "none", so callers should test for 0 and not
  // for a negative result.
  EXPECT_EQ(cplus_demangle_set_style(-1), -1);
  EXPECT_EQ(current_demangling_style, -1);
}

TEST_F(Front, Dispatch) {
  // Also a well-formed Itanium name: the Itanium scheme alone prints the hash as a last component,
  // while the Rust demangler drops it. The rows use this to tell which one answered.
  const char *rust = "_ZN4core3fmt5write17h0123456789abcdefE";
  const char *cxx = "_ZN3foo3barEv";
  const char *ada = "ada__text_io__put_line";
  const char *d = "_D3foo3barFiZv";
  struct Row {
    int options;
    const char *name;
    const char *expected;
  };
  const int PR = DEMANGLE_OPT_PARAMS;
  // Rows with no style bits depend on the current style still being automatic, so this table has
  // to run before the first style change below. The automatic choice leaves out D and Ada, hence
  // "(null)" for both. The Ada style answers a name it cannot read with the name in angle
  // brackets, not with null.
  const Row rows[] = {
      // Automatic choice: Rust first, then the Itanium scheme.
      {0, rust, "core::fmt::write"},
      {PR, cxx, "foo::bar()"},
      {0, cxx, "foo::bar"},
      {0, d, "(null)"},
      {0, ada, "(null)"},
      {0, "garbage", "(null)"},
      {DEMANGLE_OPT_RUST, rust, "core::fmt::write"},
      {DEMANGLE_OPT_RUST, cxx, "(null)"},
      {DEMANGLE_OPT_UVO_V3 | PR, cxx, "foo::bar()"},
      {DEMANGLE_OPT_UVO_V3, rust, "core::fmt::write::h0123456789abcdef"},
      {DEMANGLE_OPT_RUST | DEMANGLE_OPT_UVO_V3, rust, "core::fmt::write"},
      {DEMANGLE_OPT_JAVA, "_ZN4java4lang6Object8toStringEJPS1_v",
       "java.lang.Object.toString()java.lang.Object"},
      {DEMANGLE_OPT_ZELK, ada, "ada.text_io.put_line"},
      {DEMANGLE_OPT_ZELK, "Garbage", "<Garbage>"},
      {DEMANGLE_OPT_JAVA | DEMANGLE_OPT_ZELK, "foo__bar", "foo.bar"},
      {DEMANGLE_OPT_DLANG, d, "foo.bar(int)"},
      {DEMANGLE_OPT_DLANG, cxx, "(null)"},
  };
  for (const Row &r : rows)
    EXPECT_EQ(str(cplus_demangle(r.name, r.options)), r.expected) << r.name << " " << r.options;

  // A word without style bits takes the current style's.
  cplus_demangle_set_style(DEMANGLE_STYLE_DLANG);
  EXPECT_EQ(str(cplus_demangle(d, 0)), "foo.bar(int)");
  EXPECT_EQ(str(cplus_demangle(cxx, 0)), "(null)");
  // Style bits in the word override the current style, so a C++ name works here although D is
  // selected.
  EXPECT_EQ(str(cplus_demangle(cxx, DEMANGLE_OPT_UVO_V3)), "foo::bar");
  cplus_demangle_set_style(DEMANGLE_STYLE_ZELK);
  EXPECT_EQ(str(cplus_demangle("pkg__Oadd", 0)), "pkg.\"+\"");
  // "none" copies any input, whatever the word says.
  cplus_demangle_set_style(DEMANGLE_STYLE_NONE);
  // The copy is heap memory like any other result, since str frees it.
  EXPECT_EQ(str(cplus_demangle(cxx, DEMANGLE_OPT_UVO_V3 | PR)), cxx);
  EXPECT_EQ(str(cplus_demangle("x", 0)), "x");
}

TEST_F(Front, RustIsRefusedForCxxNames) {
  // The last two come close to Rust's form. One has a valid 17-character hash component but a
  // parameter list after the final E; the other has a 'z' among the hash's hex digits.
  const char *names[] = {"_ZN3foo3barEv", "_ZN4llvm5Value4dumpEv", "_ZNK1A1fEv",
                         "_ZN1A1B17h0123456789abcdefEv", "_ZN3foo17h012345678zabcdefE"};
  for (const char *n : names) {
    EXPECT_EQ(rust_demangle(n, 0), nullptr) << n;
    // With Rust out of the way, the automatic choice must give exactly what the Itanium demangler
    // gives when called directly.
    EXPECT_EQ(str(cplus_demangle(n, DEMANGLE_OPT_PARAMS)),
              str(cplus_demangle_v3(n, DEMANGLE_OPT_PARAMS)));
  }
}

TEST(Ada, Table) {
  struct Row {
    const char *in;
    const char *out;
  };
  // A name that does not fit comes back between '<' and '>', without its "_ada_" prefix, and one
  // already starting with '<' is not wrapped again. Near misses sit beside the valid forms: "__2"
  // is an overload number and is dropped, but "__2__x" is refused; "_B12s" is accepted, but "_B12"
  // without the final s is not.
  const Row rows[] = {
      {"_ada_main", "main"},
      {"ada__text_io__put_line", "ada.text_io.put_line"},
      {"pkg__Oadd", "pkg.\"+\""},
      {"pkg__Osubtract", "pkg.\"-\""},
      {"pkg__Oxor", "pkg.\"xor\""},
      {"pkg__Oexpon", "pkg.\"**\""},
      {"pkg__Oxyz", "<pkg__Oxyz>"},
      {"pkg__proc__2", "pkg.proc"},
      {"pkg__proc__2_1", "pkg.proc"},
      {"pkg__proc__2__x", "<pkg__proc__2__x>"},
      {"pkg__proc__2Xnb", "pkg.proc"},
      {"pkg__t__sub.3", "pkg.t.sub"},
      {"pkg__sub.", "<pkg__sub.>"},
      {"pkg__taskTKB", "pkg.task"},
      {"pkg__taskTK__inner", "pkg.task.inner"},
      {"pkg__taskTKX", "<pkg__taskTKX>"},
      {"pkg__typSR", "pkg.typ'Read"},
      {"pkg__typSW", "pkg.typ'Write"},
      {"pkg__typSI", "pkg.typ'Input"},
      {"pkg__typSO__x", "pkg.typ'Output.x"},
      {"pkg__typSQ", "<pkg__typSQ>"},
      {"pkg__typS", "<pkg__typS>"},
      {"pkg__typXS", "<pkg__typXS>"},
      {"pkg__objDF", "pkg.obj.Finalize"},
      {"pkg__objDAtrailing", "pkg.obj.Adjust"},
      {"pkg__objDX", "<pkg__objDX>"},
      {"pkg___elabb", "pkg'Elab_Body"},
      {"pkg___elabs", "pkg'Elab_Spec"},
      {"pkg___size", "pkg'Size"},
      {"pkg___alignment", "pkg'Alignment"},
      {"pkg___assign", "pkg.\":=\""},
      {"pkg___other", "<pkg___other>"},
      {"pkg__bodyXnb", "pkg.body"},
      {"pkg__protN", "pkg.prot"},
      {"pkg__protP", "pkg.prot"},
      {"pkg__protNx", "<pkg__protNx>"},
      {"pkg__excE", "<pkg__excE>"},
      {"pkg__entry_B12s", "pkg.entry"},
      {"pkg__entry_E3s", "pkg.entry"},
      {"pkg__entry_B12", "<pkg__entry_B12>"},
      {"pkg_", "<pkg_>"},
      {"Foo", "<Foo>"},
      {"<Foo>", "<Foo>"},
      {"_ada_Foo", "<Foo>"},
      {"", "<>"},
  };
  // A null result would read "(null)", which no row expects, so this also checks that the function
  // returns text for every row.
  for (const Row &r : rows) EXPECT_EQ(str(ada_demangle(r.in, 0)), r.out) << r.in;
}

TEST(Ada, RandomNamesStayInBounds) {
  // Names from the grammar's alphabet: never null, output within 2n + 16,
  // and a failure is the name between '<' and '>' (or the name itself).
  const char alphabet[] = "abcxyz0123456789_.TKBSRWIODAFXnbNPE";
  // The fixed seed gives the same names on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 20000; ++iter) {
    size_t len = rng() % 300;
    std::string s;
    // Leaves out the array's terminating zero, which would cut the C string short.
    for (size_t i = 0; i < len; ++i) s += alphabet[rng() % (sizeof(alphabet) - 1)];
    // Every third name starts with lower-case letters, as a valid one does, so that more of them
    // get past the first characters.
    if (iter % 3 == 0) s = "ab" + s;
    char *r = ada_demangle(s.c_str(), 0);
    // Has to stop here on null, because building the string from it would be undefined.
    ASSERT_NE(r, nullptr);
    std::string out = r;
    free(r);
    std::string name = s.compare(0, 5, "_ada_") == 0 ? s.substr(5) : s;
    // Short codes can expand: "pkg__typSR" has 10 characters and gives the 12 of "pkg.typ'Read",
    // against a limit of 2 * 10 + 16 = 36.
    EXPECT_LE(out.size(), 2 * name.size() + 16) << s;
    if (!out.empty() && out[0] == '<') {
      if (name.empty() || name[0] != '<') EXPECT_EQ(out, "<" + name + ">");
    }
  }
}

}  // namespace
