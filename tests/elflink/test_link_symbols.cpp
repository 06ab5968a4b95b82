// The symbol side of ELF links through the link driver, against ld.lld's
// links of the same inputs: symbol versions, TLS and visibility rules,
// common symbols, needed libraries, the bindings of .dynsym and the file
// symbols of .symtab.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "link_test_util.h"

namespace {

using lt::kind;

using lt::linked;
using lt::no_sanitizer_report;

// Runs one link and returns its exit status together with its messages. XOL true takes the link
// editor under test and false takes ld.lld, so one argument string can serve both sides of a
// comparison.
linked link(bool xol, const std::string &args, const std::string &out) {
  return lt::link_saying(xol, args, out);
}

// F_OK asks only whether the path is there, so an empty or unreadable output still counts as one
// that a failed link left behind.
bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// One object per source: NAME and its C text.
struct source {
  // The stem of both the C file and the object. Sources compiled into one directory need distinct
  // stems, or a later object replaces an earlier one. The expected messages also name objects by
  // it.
  const char *name;
  const char *text;
};

// Gives the objects' quoted paths, each with a space before it, so that a caller can append the
// result straight to an option, as in "-shared" + objs. The first source that does not compile
// makes the whole result empty, which is why callers assert that it is not empty before they link.
std::string compile_all(const std::vector<source> &sources, const std::string &flags,
                        const xt::TempDir &dir) {
  std::string objs;
  for (const source &s : sources) {
    std::string o = dir.file(std::string(s.name) + ".o");
    if (!xt::compile(s.text, std::string(s.name) + ".c", "-c " + flags, o, dir))
      return "";
    objs += " " + xt::quote(o);
  }
  return objs;
}

// The dynamic symbols of FILE as "NAME BIND NDX" lines, sorted: llvm-readelf
// names a versioned symbol name@version or name@@version.
std::vector<std::string> dynamic_symbols(const std::string &file, bool undefined_only = false) {
  // A symbol line splits into number, value, size, type, binding, visibility, section index and
  // name, so words 4, 6 and 7 are the ones kept. The size is tested first because a blank line has
  // no w[0] to look at. Entry "0:" is the null symbol that every ELF symbol table starts with.
  std::vector<std::string> v;
  for (const std::string &line :
       xt::split_lines(xt::run("llvm-readelf -W --dyn-syms " + xt::quote(file)).out)) {
    std::vector<std::string> w = xt::split_words(line);
    if (w.size() < 8 || w[0].back() != ':' || w[0] == "0:")
      continue;
    if (undefined_only && w[6] != "UND")
      continue;
    // Section numbers depend on how a link editor lays out its output, so a defined symbol's index
    // is reduced to DEF. For example, a global `foo' of default version V2 becomes "foo@@V2 GLOBAL
    // DEF" whatever section holds it.
    v.push_back(w[7] + " " + w[4] + " " + (w[6] == "UND" ? "UND" : "DEF"));
  }
  // Sorted because the order of .dynsym is each link editor's own choice and must not count as a
  // difference.
  std::sort(v.begin(), v.end());
  return v;
}

// The libraries FILE needs, in order.
std::vector<std::string> needed(const std::string &file) {
  // Left in file order, unlike the symbol and version lists, because the dynamic loader searches
  // libraries in the order of their DT_NEEDED entries and the comparisons should notice a change
  // of it.
  std::vector<std::string> v;
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -d " + xt::quote(file)).out)) {
    // The text searched for is 17 characters long, so the name starts at at + 17 and runs up to
    // the closing bracket: "Shared library: [libA.so]" gives "libA.so".
    size_t at = line.find("Shared library: [");
    if (at != std::string::npos)
      v.push_back(line.substr(at + 17, line.find(']', at) - at - 17));
  }
  return v;
}

// The version definitions (index, flags, name) and version needs (file:
// name) that llvm-readelf -V shows.
std::vector<std::string> versions(const std::string &file) {
  std::vector<std::string> v;
  // Carried from one line to the next: a "File: " line names the library, and the "Name: " lines
  // after it list the versions needed from that library.
  std::string file_of_need;
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -V " + xt::quote(file)).out)) {
    size_t idx = line.find("Index: ");
    if (idx != std::string::npos) {
      // From "Flags: " on, the line is pairs of a label and a value, and the labels are read only
      // to step over them. "Flags: none  Index: 2  Cnt: 1  Name: VE" becomes "def 2 none VE".
      std::istringstream in(line.substr(line.find("Flags: ")));
      std::string k, flags, ki, index, kc, cnt, kn, name;
      in >> k >> flags >> ki >> index >> kc >> cnt >> kn >> name;
      v.push_back("def " + index + " " + flags + " " + name);
      continue;
    }
    size_t f = line.find("File: ");
    if (f != std::string::npos) {
      std::istringstream in(line.substr(f + 6));
      in >> file_of_need;
      continue;
    }
    // A needed version is told from other lines by having both "Name: " and "Version: ". Its
    // version index is not recorded, so two outputs that number the same needs differently still
    // compare equal.
    size_t n = line.find("Name: ");
    if (n != std::string::npos && line.find("Version: ") != std::string::npos) {
      std::istringstream in(line.substr(n + 6));
      std::string name;
      in >> name;
      v.push_back("need " + file_of_need + " " + name);
    }
  }
  // Sorting puts the definitions before the needs and removes the order of the records in the file
  // from the comparison.
  std::sort(v.begin(), v.end());
  return v;
}

/* ------------------------------------------------------------------ */
/* Versions.                                                            */

const char *const kVersionedLib = R"(
int foo_v1(void) { return 1; }
int foo_v2(void) { return 2; }
__asm__(".symver foo_v1, foo@V1");
__asm__(".symver foo_v2, foo@@V2");
int bar(void) { return 3; }
)";

// The unversioned foo() binds to the library's default version, foo@@V2, and returns 2. foo_old is
// renamed to foo@V1 and returns 1, and bar returns 3, hence the expected output "2 1 3".
const char *const kVersionedUser = R"(
#include <stdio.h>
int foo(void);
int foo_old(void);
__asm__(".symver foo_old, foo@V1");
int bar(void);
int main(void) { printf("%d %d %d\n", foo(), foo_old(), bar()); return 0; }
)";

// A library with foo@V1 and foo@@V2 from a script of two nodes, and a
// program that uses both: the versions that llvm-readelf shows for each are
// ld.lld's, and the program calls each version.
TEST(LinkVersions, DefinitionsAndNeedsMeanWhatLldsMean) {
  // The programs here call main through the C start-up files and use the C library, so nothing can
  // be linked without a runtime on the machine.
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  std::string lib_o = compile_all({{"lib", kVersionedLib}}, "-O1 -fPIC", dir);
  std::string main_o = compile_all({{"main", kVersionedUser}}, "-O1 -fPIE", dir);
  ASSERT_FALSE(lib_o.empty() || main_o.empty());
  // foo stands in both nodes because each of its two versions needs a node that lists it. "local:
  // *" hides foo_v1 and foo_v2, the names of the implementations, and V2 inherits from V1.
  xt::write_file(dir.file("v.map"), "V1 { global: bar; foo; local: *; }; V2 { global: foo; } V1;\n");
  std::string lib_args = lt::program_args(kind::shared, lib_o) + " -soname libv.so --version-script " +
                         xt::quote(dir.file("v.map"));
  // Each link editor gets a directory of its own because both write a libv.so and a main. The
  // library's file name has to match its soname for the program to find it when it runs.
  ASSERT_EQ(xt::run("mkdir " + dir.file("xol") + " " + dir.file("lld")).status, 0);
  for (bool xol : {true, false}) {
    std::string d = dir.file(xol ? "xol" : "lld");
    linked l = link(xol, lib_args, d + "/libv.so");
    ASSERT_EQ(l.status, 0) << l.messages;
    // Each program is linked against the library of the same link editor, so the version needs
    // compared below come from two complete, separate chains of links.
    l = link(xol, lt::program_args(kind::pie, main_o, d + "/libv.so"), d + "/main");
    ASSERT_EQ(l.status, 0) << l.messages;
  }
  std::string mine = dir.file("xol/libv.so"), theirs = dir.file("lld/libv.so");
  EXPECT_EQ(versions(mine), versions(theirs));
  // The functions' versions (the Part also gives each version name a
  // symbol, which ld.lld does not).
  auto functions = [](const std::string &file) {
    // Only names that start with "foo@" or "bar@" are kept, which drops the symbols of the version
    // names themselves and leaves the versioned functions to compare.
    std::vector<std::string> v;
    for (const std::string &s : dynamic_symbols(file))
      if (s.rfind("foo@", 0) == 0 || s.rfind("bar@", 0) == 0)
        v.push_back(s);
    return v;
  };
  EXPECT_EQ(functions(mine), functions(theirs));
  EXPECT_EQ(versions(dir.file("xol/main")), versions(dir.file("lld/main")));
  // Only the undefined entries are compared: these are the program's references with the versions
  // they ask for.
  EXPECT_EQ(dynamic_symbols(dir.file("xol/main"), true), dynamic_symbols(dir.file("lld/main"), true));
  EXPECT_EQ(lt::run_program(dir.file("xol/main"), dir.file("xol")).output, "2 1 3\nexit=0\n");
  // The same program also runs with ld.lld's library. The loader matches versions between the two
  // files, so this shows that the needs written by one link editor fit the definitions written by
  // the other.
  EXPECT_EQ(lt::run_program(dir.file("xol/main"), dir.file("lld")).output, "2 1 3\nexit=0\n");
}

// An executable that defines f@@VE with no script gets a version node VE
// after the script's (here none) and exports f in it.
TEST(LinkVersions, ExecutableDefinesAVersionOfItsOwn) {
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  std::string objs = compile_all({{"ve", "int f_impl(void) { return 1; }\n"
                                         "__asm__(\".symver f_impl, f@@VE\");\n"
                                         "int main(void) { return f_impl() - 1; }\n"}},
                                 "-fPIE", dir);
  ASSERT_FALSE(objs.empty());
  // --export-dynamic is what brings f into .dynsym, as no library refers to it.
  linked l = link(true, "--export-dynamic " + lt::program_args(kind::pie, objs), dir.file("ve"));
  ASSERT_EQ(l.status, 0) << l.messages;
  std::vector<std::string> v = versions(dir.file("ve"));
  // Index 1 belongs to the base definition, which names the file itself, so the first real version
  // node is number 2.
  EXPECT_NE(std::find(v.begin(), v.end(), "def 2 none VE"), v.end());
  std::vector<std::string> syms = dynamic_symbols(dir.file("ve"));
  // The double @ marks the default version, which is what f@@VE in the .symver line asked for.
  EXPECT_NE(std::find(syms.begin(), syms.end(), "f@@VE GLOBAL DEF"), syms.end());
  EXPECT_EQ(lt::run_program(dir.file("ve")).output, "exit=0\n");
}

// One link into a shared object that must fail: SOURCE is compiled alone, SCRIPT is passed when
// there is one, and MESSAGE has to occur somewhere in the output.
struct version_error {
  const char *title;
  const char *source;
  const char *script;   // null: no version script
  const char *message;
};

// The rows cover both directions of a mismatch: a script that lists a symbol without a definition,
// and a symbol whose version has no node, once with no script at all and once with a script that
// names only V1.
const version_error kVersionErrors[] = {
    {"a script name that nothing defines", "int here(void) { return 1; }\n",
     "V1 { global: here; nosuch; };\n", "nosuch: undefined version: V1"},
    {"a version that no node names",
     "int f_impl(void) { return 1; }\n__asm__(\".symver f_impl, f@@VX\");\n", nullptr,
     "version node not found for symbol f@@VX"},
    {"a version that the script does not name",
     "int f_impl(void) { return 1; }\n__asm__(\".symver f_impl, f@@VX\");\n",
     "V1 { global: f; };\n", "version node not found for symbol f@@VX"},
};

class VersionErrors : public ::testing::TestWithParam<version_error> {};

TEST_P(VersionErrors, FailTheLinkWithTheirMessage) {
  const version_error &c = GetParam();
  xt::TempDir dir;
  std::string objs = compile_all({{"v", c.source}}, "-fPIC", dir);
  ASSERT_FALSE(objs.empty());
  std::string args = "-shared" + objs;
  // A null script leaves the option out altogether, which is a different case from passing an
  // empty script.
  if (c.script) {
    xt::write_file(dir.file("v.map"), c.script);
    args += " --version-script " + xt::quote(dir.file("v.map"));
  }
  linked l = link(true, args, dir.file("out.so"));
  EXPECT_EQ(l.status, 1) << l.messages;
  EXPECT_NE(l.messages.find(c.message), std::string::npos) << l.messages;
  // A failed link must leave no output, so that a later build step cannot pick up a half-made
  // library.
  EXPECT_FALSE(exists(dir.file("out.so")));
  no_sanitizer_report(l);
}

// Turns a title into a name that googletest accepts for a parameter, which may hold only letters,
// digits and underscores. Each other character becomes one underscore: "TLS definition, then a
// plain one" gives "TLS_definition__then_a_plain_one". The results must stay distinct within a
// table, so titles should differ in more than punctuation. The cast is there because isalnum is
// undefined for negative char values.
std::string title_of(const char *t) {
  std::string n;
  for (const char *p = t; *p; p++)
    n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Elf, VersionErrors, ::testing::ValuesIn(kVersionErrors),
                         [](const auto &i) { return title_of(i.param.title); });

/* ------------------------------------------------------------------ */
/* Merging: TLS and plain symbols, commons, sizes and types.           */

const char *const kTlsDef = "__thread int v = 1; int use1(void) { return v; }\n";
// The functions use1 to use4 have different names so that `v' is the only symbol on which any two
// of these sources can clash.
const char *const kDataDef = "int v = 2; int use2(void) { return v; }\n";
const char *const kTlsRef = "extern __thread int v; int use3(void) { return v; }\n";
const char *const kDataRef = "extern int v; int use4(void) { return v; }\n";

// Two objects that disagree about one symbol. The message writes T.o and D.o for the objects of
// the sources named t and d, whose real paths are known only once the directory exists.
struct merge_case {
  const char *title;
  std::vector<source> sources;   // linked in this order into a shared object
  const char *message;
  bool fails;
};

// The first two rows differ only in input order and expect the same text, so the message puts the
// TLS side first whichever object came first. In the warnings, 16 and 8 are four and two ints of 4
// bytes, and the types 1 and 2 are ELF's STT_OBJECT and STT_FUNC.
const merge_case kMerges[] = {
    {"TLS definition, then a plain one", {{"t", kTlsDef}, {"d", kDataDef}},
     "v: TLS definition in T.o section .tdata mismatches non-TLS definition in D.o section .data",
     true},
    {"plain definition, then a TLS one", {{"d", kDataDef}, {"t", kTlsDef}},
     "v: TLS definition in T.o section .tdata mismatches non-TLS definition in D.o section .data",
     true},
    {"TLS reference and plain reference", {{"t", kTlsRef}, {"d", kDataRef}},
     "v: TLS reference in T.o mismatches non-TLS reference in D.o", true},
    {"TLS definition and plain reference", {{"d", kDataRef}, {"t", kTlsDef}},
     "v: TLS definition in T.o section .tdata mismatches non-TLS reference in D.o", true},
    {"TLS reference and plain definition", {{"t", kTlsRef}, {"d", kDataDef}},
     "v: TLS reference in T.o mismatches non-TLS definition in D.o section .data", true},
    {"a common more aligned than its definition",
     {{"t", "int x __attribute__((aligned(16))); int ux(void) { return x; }\n"},
      {"d", "int x = 1;\n"}},
     "warning: alignment 4 of symbol `x' in D.o is smaller than 16 in T.o", false},
    {"a common larger than its definition",
     {{"t", "int y[4]; int uy(void) { return y[0]; }\n"}, {"d", "int y[2] = {1, 2};\n"}},
     "warning: size of symbol `y' changed from 16 in T.o to 8 in D.o", false},
    {"a common that a function defines",
     {{"t", "int z; int uz(void) { return z; }\n"}, {"d", "int z(void) { return 3; }\n"}},
     "warning: type of symbol `z' changed from 1 to 2 in D.o", false},
};

class SymbolMerges : public ::testing::TestWithParam<merge_case> {};

// Each pair gives its message; a TLS mismatch fails the link and leaves no
// output, the warnings let it go on.
TEST_P(SymbolMerges, GiveTheirMessages) {
  const merge_case &c = GetParam();
  xt::TempDir dir;
  // -fcommon turns an uninitialized `int x;' into a common symbol. Compilers that default to
  // -fno-common would place it in .bss, and the pair would then be two definitions instead of a
  // common and its definition.
  std::string objs = compile_all(c.sources, "-fPIC -fcommon", dir);
  ASSERT_FALSE(objs.empty());
  linked l = link(true, "-shared" + objs, dir.file("out.so"));
  std::string want = c.message;
  // Puts the real paths into the expected message: "T.o" becomes the path of t.o in the directory.
  // Each marker is looked up by itself, so it does not matter which one the message names first,
  // and a message with only one of them works too.
  for (const char *o : {"T.o", "D.o"}) {
    size_t at = want.find(o);
    if (at != std::string::npos)
      want.replace(at, 3, dir.file(std::string(1, static_cast<char>(tolower(o[0]))) + ".o"));
  }
  EXPECT_NE(l.messages.find(want), std::string::npos) << l.messages;
  EXPECT_EQ(l.status, c.fails ? 1 : 0) << l.messages;
  // One check for both outcomes: a warning must still produce the library, and an error must not.
  EXPECT_EQ(exists(dir.file("out.so")), !c.fails);
  no_sanitizer_report(l);
}

INSTANTIATE_TEST_SUITE_P(Elf, SymbolMerges, ::testing::ValuesIn(kMerges),
                         [](const auto &i) { return title_of(i.param.title); });

// A common symbol, then a shared library's smaller definition of it: the
// size warning, and the link goes on.
TEST(SymbolMerges, LibraryDefinitionOfADifferentSize) {
  xt::TempDir dir;
  std::string lib_o = compile_all({{"lw", "int w[2] = {1, 2};\n"}}, "-fPIC", dir);
  std::string obj = compile_all({{"cw", "int w[4]; int uw(void) { return w[0]; }\n"}},
                                "-fPIC -fcommon", dir);
  ASSERT_FALSE(lib_o.empty() || obj.empty());
  // ld.lld makes the library, so the link editor under test is judged only on the second link,
  // where the common meets the library's definition.
  ASSERT_EQ(link(false, "-shared -soname libw.so" + lib_o, dir.file("libw.so")).status, 0);
  linked l = link(true, "-shared" + obj + " " + xt::quote(dir.file("libw.so")), dir.file("out.so"));
  EXPECT_EQ(l.status, 0) << l.messages;
  // The common is int[4], 16 bytes, and the library's w is int[2], 8 bytes. The message gives the
  // sizes in the order in which the link meets the files.
  EXPECT_NE(l.messages.find("warning: size of symbol `w' changed from 16 in " + dir.file("cw.o") +
                            " to 8 in " + dir.file("libw.so")),
            std::string::npos)
      << l.messages;
}

// Objects whose sizes and alignments no file holds: a warning section and
// a stabs section larger than the file fail the link with a message, a
// common aligned to 2^40 against a smaller definition links; never a
// report of the sanitizers.
TEST(SymbolMerges, HostileSizesAndAlignments) {
  // These objects are written as YAML because a compiler would not emit such headers. ShSize
  // changes only the size that the section header claims, while the bytes in the file stay few.
  const std::string header =
      "--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data:  ELFDATA2LSB\n  Type:  ET_REL\n"
      "  Machine: EM_X86_64\n";
  const std::string text_f = "  - Name: .text\n    Type: SHT_PROGBITS\n"
                             "    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n    Size: 4\n";
  struct row {
    const char *title;
    std::vector<std::string> objects;
    bool fails;
  };
  // 0x100000000000008 is a multiple of 12, the size of one stab, so the section claims a whole
  // number of entries and only its length is impossible. For a common symbol the ELF value field
  // holds the alignment, which is how the last row asks for 2^40. The definition it meets lies at
  // offset 4 and has 8 bytes, which just fills its 12-byte section.
  const row rows[] = {
      {"warning section past the file",
       {header + "Sections:\n" + text_f +
        "  - Name: .gnu.warning.f\n    Type: SHT_PROGBITS\n    Content: \"6869\"\n"
        "    ShSize: 0x100000000000000\n"
        "Symbols:\n  - Name: f\n    Section: .text\n    Binding: STB_GLOBAL\n"},
       true},
      {"stabs past the file",
       {header + "Sections:\n" + text_f +
        "  - Name: .stab\n    Type: SHT_PROGBITS\n    Size: 12\n    ShSize: 0x100000000000008\n"
        "  - Name: .stabstr\n    Type: SHT_STRTAB\n    Content: \"0061\"\n"
        "Symbols:\n  - Name: f\n    Section: .text\n    Binding: STB_GLOBAL\n"},
       true},
      {"common aligned to 2^40",
       {header + "Symbols:\n  - Name: c\n    Index: SHN_COMMON\n    Binding: STB_GLOBAL\n"
                 "    Value: 0x10000000000\n    Size: 8\n",
        header + "Sections:\n  - Name: .data\n    Type: SHT_PROGBITS\n"
                 "    Flags: [ SHF_ALLOC, SHF_WRITE ]\n    AddressAlign: 4\n    Size: 12\n"
                 "Symbols:\n  - Name: c\n    Section: .data\n    Binding: STB_GLOBAL\n"
                 "    Value: 4\n    Size: 8\n"},
       false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.title);
    // A directory per row, so that no object or output of one row is there for the next.
    xt::TempDir dir;
    std::string objs;
    for (size_t i = 0; i < r.objects.size(); i++) {
      // Numbered names keep the objects apart and in the order of the row, which puts the common
      // before its definition in the last one.
      std::string o = dir.file("in" + std::to_string(i) + ".o");
      ASSERT_TRUE(xt::yaml2obj(r.objects[i], o));
      objs += " " + xt::quote(o);
    }
    linked l = link(true, "-shared" + objs, dir.file("out.so"));
    // Which failure status comes back is left open here; the message below and the sanitizer check
    // tell an orderly refusal from a crash.
    EXPECT_EQ(l.status != 0, r.fails) << l.messages;
    if (r.fails)
      EXPECT_NE(l.messages.find("larger than"), std::string::npos) << l.messages;
    no_sanitizer_report(l);
  }
}

/* ------------------------------------------------------------------ */
/* Undefined symbols of other visibilities.                            */

struct visibility_case {
  // Serves three times: as the assembler directive (".hidden nowhere"), as the first word of the
  // message and as the name of the test case.
  const char *visibility;
  const char *message;
};

const visibility_case kVisibilities[] = {
    {"hidden", "hidden symbol `nowhere' isn't defined"},
    {"protected", "protected symbol `nowhere' isn't defined"},
    {"internal", "internal symbol `nowhere' isn't defined"},
};

class UndefinedVisibility : public ::testing::TestWithParam<visibility_case> {};

// A reference of non-default visibility that nothing defines fails the
// link with its message and leaves no output, in a static and in a
// position-independent executable (a shared object fails before, in the
// back end's relocation scan).
TEST_P(UndefinedVisibility, FailsWithItsMessage) {
  ASSERT_TRUE(lt::find_runtime().ok);
  const visibility_case &c = GetParam();
  xt::TempDir dir;
  // Written in assembler so that the undefined symbol carries exactly the visibility of the row.
  // The directive is put together from "  ." at the end of the first string, the visibility and
  // the symbol's name.
  std::string text = std::string("  .text\n  .globl main\nmain:\n  movl nowhere(%rip), %eax\n"
                                 "  ret\n  .") +
                     c.visibility + " nowhere\n";
  std::string obj = dir.file("u.o");
  ASSERT_TRUE(xt::compile(text, "u.s", "-c", obj, dir));
  std::string objs = " " + xt::quote(obj);
  for (kind k : {kind::static_pde, kind::pie}) {
    linked l = link(true, lt::program_args(k, objs), dir.file("out"));
    EXPECT_EQ(l.status, 1) << l.messages;
    // The message has to start with the path of the output, not that of the object that holds the
    // reference.
    EXPECT_NE(l.messages.find(dir.file("out") + ": " + c.message), std::string::npos)
        << l.messages;
    // Checked inside the loop because both kinds write to the same path: a file left by the first
    // link would otherwise be blamed on the second.
    EXPECT_FALSE(exists(dir.file("out")));
  }
}

INSTANTIATE_TEST_SUITE_P(Elf, UndefinedVisibility, ::testing::ValuesIn(kVisibilities),
                         [](const auto &i) { return std::string(i.param.visibility); });

/* ------------------------------------------------------------------ */
/* Messages of rarer cases.                                             */

struct message_case {
  // INPUTS is a function because the inputs can be made only when the directory exists, and
  // several rows need a library linked beforehand. It returns an empty string when that
  // preparation fails, and FAILS tells an error from a message that lets the link finish.
  const char *title;
  // Makes the inputs in DIR and gives the link's arguments.
  std::function<std::string(const xt::TempDir &)> inputs;
  const char *message;   // "DIR/" stands for the directory
  bool fails;
};

// The assembler counterpart of compile_all for one source: the result has the same form, a space
// and the quoted path, or nothing when assembling fails.
std::string assembled(const xt::TempDir &dir, const char *name, const char *text) {
  std::string o = dir.file(std::string(name) + ".o");
  return xt::compile(text, std::string(name) + ".s", "-c", o, dir) ? " " + xt::quote(o) : "";
}

// Compiles one C source; the flags have a default because only the row about a common symbol needs
// more than -fPIC.
std::string compiled(const xt::TempDir &dir, const char *name, const char *text,
                     const char *flags = "-fPIC") {
  return compile_all({{name, text}}, flags, dir);
}

// An executable whose definition of hid_fn, of visibility VIS (or made
// local by a version script when VIS is null), a library refers to.
std::string referenced_by_library(const xt::TempDir &dir, const char *vis) {
  std::string lib = dir.file("librl.so");
  std::string ref = compiled(dir, "rl", "int hid_fn(void);\nint call(void) { return hid_fn(); }\n");
  // The library is linked with hid_fn undefined, which ld.lld accepts in a shared object. That
  // leaves the reference in its .dynsym for the later link to find.
  if (link(false, "-shared -soname librl.so" + ref, lib).status != 0)
    return "";
  // hid_fn is always declared global, and the visibility line is added only when there is one.
  // With "hidden" the text gains "  .hidden hid_fn"; with null the symbol keeps default
  // visibility, and the version script below has to make it local.
  std::string text = std::string("  .text\n  .globl main\n  .globl hid_fn\n") +
                     (vis ? std::string("  .") + vis + " hid_fn\n" : "") +
                     "hid_fn:\n  ret\nmain:\n  xorl %eax, %eax\n  ret\n";
  std::string main_o = dir.file("hd.o");
  if (!xt::compile(text, "hd.s", "-c", main_o, dir))
    return "";
  std::string args = lt::program_args(kind::dynamic_pde, xt::quote(main_o), xt::quote(lib));
  if (!vis) {
    xt::write_file(dir.file("loc.map"), "{ local: hid_fn; };\n");
    args += " --version-script " + xt::quote(dir.file("loc.map"));
  }
  return args;
}

// Each .quad needs the full address of a symbol that nothing here defines, so a shared object gets
// two dynamic relocations in its read-only .text. The expected messages name only foo, the first
// of the two.
const char *const kTextReloc = "  .text\n  .globl f\nf:\n  .quad foo\n  .quad bar\n";

// The rows before the versioned reference come in groups that share their inputs and differ in one
// option or in the visibility. Each message has to occur exactly once, whether or not the link
// fails.
const message_case kMessages[] = {
    {"text relocations are warned once",
     [](const xt::TempDir &d) { return "-shared --warn-textrel" + assembled(d, "tr", kTextReloc); },
     "DIR/tr.o: warning: relocation against `foo' in read-only section `.text'", false},
    {"text relocations in the map",
     [](const xt::TempDir &d) { return "-shared -M" + assembled(d, "tr", kTextReloc); },
     "DIR/tr.o: dynamic relocation against `foo' in read-only section `.text'", false},
    {"a hidden definition that a library refers to",
     [](const xt::TempDir &d) { return referenced_by_library(d, "hidden"); },
     "DIR/out: hidden symbol `hid_fn' in DIR/hd.o is referenced by DSO", true},
    {"an internal definition that a library refers to",
     [](const xt::TempDir &d) { return referenced_by_library(d, "internal"); },
     "DIR/out: internal symbol `hid_fn' in DIR/hd.o is referenced by DSO", true},
    {"a local definition that a library refers to",
     [](const xt::TempDir &d) { return referenced_by_library(d, nullptr); },
     "DIR/out: local symbol `hid_fn' in DIR/hd.o is referenced by DSO", true},
    {"a versioned reference without version sections",
     [](const xt::TempDir &d) {
       // The weak reference may stay undefined, so the version is all there is to complain about.
       // No script is given and no library defines versions, so the output has no version section
       // in which V1 could be recorded.
       return "-shared" + compiled(d, "nv", "extern int f_old(void) __attribute__((weak));\n"
                                            "__asm__(\".symver f_old, f@V1\");\n"
                                            "int g(void) { return f_old ? f_old() : 0; }\n");
     },
     "DIR/out: no symbol version section for versioned symbol `f@V1'", true},
    {"a common aligned beyond an absolute definition",
     [](const xt::TempDir &d) {
       // An absolute symbol has no section alignment to go by, so its value decides: 0x1004 is
       // divisible by 4 but not by 8, which gives the 4 in the message against the 16 of the
       // common.
       return "-shared" + assembled(d, "ax", "  .globl x\n  .set x, 0x1004\n") +
              compiled(d, "cx", "int x __attribute__((aligned(16)));\n"
                                "int ux(void) { return x; }\n", "-fPIC -fcommon");
     },
     "warning: alignment 16 of common symbol `x' in DIR/cx.o is greater than the alignment (4) "
     "of its section *ABS*",
     false},
    {"an object compiled for a plugin only",
     [](const xt::TempDir &d) {
       // The object also holds an ordinary function, lf, beside the special section. The link
       // gives the message and still succeeds.
       return "-shared" + assembled(d, "lto", "  .section .gnu.lto_.lto.x,\"\",@progbits\n"
                                              "  .byte 1, 0, 0, 0, 1, 0, 0, 0\n"
                                              "  .text\n  .globl lf\nlf:\n  ret\n");
     },
     "DIR/lto.o: plugin needed to handle lto object", false},
    {"a library's name@@ver meeting a common name@ver",
     [](const xt::TempDir &d) -> std::string {
       // A common symbol whose name already contains "@V2" is written directly into the symbol
       // table through YAML.
       std::string obj = d.file("cm.o"), lib = d.file("liblv.so");
       if (!xt::yaml2obj("--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ELFDATA2LSB\n"
                         "  Type: ET_REL\n  Machine: EM_X86_64\nSymbols:\n"
                         "  - Name: 'foo@V2'\n    Index: SHN_COMMON\n    Binding: STB_GLOBAL\n"
                         "    Value: 8\n    Size: 8\n",
                         obj))
         return "";
       std::string lv = compiled(d, "lv", "int foo_v2(void) { return 2; }\n"
                                          "__asm__(\".symver foo_v2, foo@@V2\");\n");
       // The same script is given to both links, so the library and the output each have a node
       // V2.
       xt::write_file(d.file("v2.map"), "V2 { global: foo; };\n");
       if (link(false, "-shared -soname liblv.so --version-script " + d.file("v2.map") + lv, lib)
               .status != 0)
         return "";
       return "-shared " + xt::quote(obj) + " " + xt::quote(lib) + " --version-script " +
              d.file("v2.map");
     },
     "DIR/liblv.so: unexpected redefinition of indirect versioned symbol `foo@V2'", false},
};

class RarerMessages : public ::testing::TestWithParam<message_case> {};

TEST_P(RarerMessages, AreGivenOnce) {
  ASSERT_TRUE(lt::find_runtime().ok);
  const message_case &c = GetParam();
  xt::TempDir dir;
  std::string args = c.inputs(dir);
  ASSERT_FALSE(args.empty());
  linked l = link(true, args, dir.file("out"));
  std::string want = c.message;
  // Each replacement is followed by a search from the start, so that every "DIR/" of a message is
  // filled in. The loop ends only if the directory's own path does not contain "DIR/".
  for (size_t at = want.find("DIR/"); at != std::string::npos; at = want.find("DIR/"))
    want.replace(at, 4, dir.path() + "/");
  // Occurrences are counted instead of merely looked for, since a message repeated for a second
  // relocation or a second pass over the symbols would be wrong as well.
  size_t n = 0;
  for (size_t at = l.messages.find(want); at != std::string::npos;
       at = l.messages.find(want, at + 1))
    n++;
  EXPECT_EQ(n, 1u) << want << "\n" << l.messages;
  EXPECT_EQ(l.status != 0, c.fails) << l.messages;
  EXPECT_EQ(exists(dir.file("out")), !c.fails);
  no_sanitizer_report(l);
}

INSTANTIATE_TEST_SUITE_P(Elf, RarerMessages, ::testing::ValuesIn(kMessages),
                         [](const auto &i) { return title_of(i.param.title); });

/* ------------------------------------------------------------------ */
/* Needed libraries.                                                    */

struct needed_libs {
  // Holds all inputs and outputs of one test. It is also the -L directory of the links and the
  // directory from which the programs load their libraries.
  xt::TempDir dir;
  // main_o is already quoted and starts with a space, as compile_all returns it, while the three
  // library members are bare paths that the caller has to quote.
  std::string main_o, lib_a, lib_b, lib_unused;
  // a_fn returns b_fn() + 1, which is 8, and the program adds b_fn() itself, 7, so it exits with 0
  // only when the sum is 15 and both libraries were really reached.
  needed_libs() {
    std::string b = compile_all({{"b", "int b_fn(void) { return 7; }\n"}}, "-fPIC", dir);
    std::string a = compile_all({{"a", "int b_fn(void);\nint a_fn(void) { return b_fn() + 1; }\n"}},
                                "-fPIC", dir);
    std::string u = compile_all({{"un", "int unused_fn(void) { return 0; }\n"}}, "-fPIC", dir);
    main_o = compile_all({{"m", "int a_fn(void); int b_fn(void);\n"
                                "int main(void) { return a_fn() + b_fn() == 15 ? 0 : 1; }\n"}},
                         "-fPIE", dir);
    lib_b = dir.file("libB.so");
    lib_a = dir.file("libA.so");
    lib_unused = dir.file("libU.so");
    // libB.so has to come first because libA.so is linked against it and so records that it needs
    // it. The program's own link can then meet libB.so through libA.so alone.
    link(false, "-shared -soname libB.so" + b, lib_b);
    link(false, "-shared -soname libA.so" + a + " " + xt::quote(lib_b), lib_a);
    link(false, "-shared -soname libU.so" + u, lib_unused);
  }
  // Puts the options before the libraries, since --as-needed and --copy-dt-needed-entries act only
  // on the libraries that follow them on the command line.
  std::string program(const std::string &options, const std::string &libs) {
    return options + " -L" + xt::quote(dir.path()) + " " + lt::program_args(kind::pie, main_o, libs);
  }
};

// A program that calls a function of libB.so, which only libA.so needs:
// loaded for libA.so's needs, a reference to it is an error that names the
// reference, and then the library; with its definitions taken, the
// program links, needs both and runs.
TEST(NeededLibraries, OnlyAnotherLibraryNeedsTheDefiningOne) {
  ASSERT_TRUE(lt::find_runtime().ok);
  needed_libs n;
  ASSERT_FALSE(n.main_o.empty());
  std::string out = n.dir.file("main");
  // Only libA.so is given. With this option the libraries it needs may be searched for a better
  // message, but their definitions may not satisfy the program's own reference to b_fn.
  linked l = link(true, n.program("--no-copy-dt-needed-entries", xt::quote(n.lib_a)), out);
  EXPECT_EQ(l.status, 1) << l.messages;
  EXPECT_NE(l.messages.find(n.dir.file("m.o") + ": undefined reference to symbol 'b_fn'"),
            std::string::npos)
      << l.messages;
  EXPECT_NE(l.messages.find("libB.so: DSO missing from command line"), std::string::npos)
      << l.messages;
  EXPECT_FALSE(exists(out));

  l = link(true, n.program("--copy-dt-needed-entries", xt::quote(n.lib_a)), out);
  ASSERT_EQ(l.status, 0) << l.messages;
  // The two names are looked for one by one instead of comparing the whole list, as the program
  // may need the C library too.
  std::vector<std::string> libs = needed(out);
  EXPECT_NE(std::find(libs.begin(), libs.end(), "libA.so"), libs.end());
  EXPECT_NE(std::find(libs.begin(), libs.end(), "libB.so"), libs.end());
  EXPECT_EQ(lt::run_program(out, n.dir.path()).output, "exit=0\n");
}

// --as-needed drops a library nothing uses and keeps one that is used; a
// library given twice is needed once: the DT_NEEDED entries are ld.lld's.
TEST(NeededLibraries, AsNeededAndTwiceGivenLikeLld) {
  ASSERT_TRUE(lt::find_runtime().ok);
  needed_libs n;
  ASSERT_FALSE(n.main_o.empty());
  const std::string a = xt::quote(n.lib_a), b = xt::quote(n.lib_b), u = xt::quote(n.lib_unused);
  // The first line ends with --no-as-needed so that the option covers just these three libraries.
  // The second keeps libU.so although nothing uses it, and the third gives both used libraries
  // twice.
  const std::string lines[] = {
      "--as-needed " + u + " " + a + " " + b + " --no-as-needed",
      u + " " + a + " " + b,
      a + " " + b + " " + a + " " + b,
  };
  for (const std::string &libs : lines) {
    SCOPED_TRACE(libs);
    linked mine = link(true, n.program("", libs), n.dir.file("xol"));
    linked theirs = link(false, n.program("", libs), n.dir.file("lld"));
    ASSERT_EQ(mine.status, 0) << mine.messages;
    ASSERT_EQ(theirs.status, 0) << theirs.messages;
    // The lists are compared in order, so a library that is missing, repeated or moved shows up
    // equally.
    EXPECT_EQ(needed(n.dir.file("xol")), needed(n.dir.file("lld")));
    EXPECT_EQ(lt::run_program(n.dir.file("xol"), n.dir.path()).output, "exit=0\n");
  }
}

// A library without DT_SONAME that -l finds is needed by its file's name,
// one given by path by that path: ld.lld's DT_NEEDED entries.
TEST(NeededLibraries, LibrariesWithoutSonameLikeLld) {
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  std::string lib_o = compile_all({{"nos", "int nos(void) { return 4; }\n"}}, "-fPIC", dir);
  std::string main_o = compile_all({{"un", "int nos(void);\nint main(void) { return nos() - 4; }\n"}},
                                   "-fPIE", dir);
  ASSERT_FALSE(lib_o.empty() || main_o.empty());
  // No -soname is passed, so the library has no DT_SONAME and the link has to take the needed name
  // from the way the library was given.
  ASSERT_EQ(link(false, "-shared" + lib_o, dir.file("libnos.so")).status, 0);
  // Both spellings lead to the same file. Through -lnos the needed name is "libnos.so"; by path it
  // is the whole path as written.
  for (const std::string &lib : {"-L" + xt::quote(dir.path()) + " -lnos",
                                 xt::quote(dir.file("libnos.so"))}) {
    SCOPED_TRACE(lib);
    std::string args = lt::program_args(kind::pie, main_o, lib);
    ASSERT_EQ(link(true, args, dir.file("xol")).status, 0);
    ASSERT_EQ(link(false, args, dir.file("lld")).status, 0);
    EXPECT_EQ(needed(dir.file("xol")), needed(dir.file("lld")));
  }
}

/* ------------------------------------------------------------------ */
/* Output symbols.                                                      */

// The undefined entries of .dynsym take the binding of the references:
// functions a program calls are global however the library defines them,
// and crtbeginS.o's weak reference to __cxa_finalize stays weak.
TEST(OutputSymbols, DynamicReferencesHaveTheirBindingLikeLld) {
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  std::string objs = compile_all(
      {{"p", "#include <stdio.h>\n#include <stdlib.h>\n"
             "int main(void) { char *p = calloc(4, 1); puts(\"x\"); fwrite(p, 1, 1, stdout);"
             " free(p); return 0; }\n"}},
      "-fPIC", dir);
  ASSERT_FALSE(objs.empty());
  // The same object goes into all three kinds of output, which is why it is compiled with -fPIC.
  for (kind k : {kind::dynamic_pde, kind::pie, kind::shared}) {
    ASSERT_EQ(link(true, lt::program_args(k, objs), dir.file("xol")).status, 0);
    ASSERT_EQ(link(false, lt::program_args(k, objs), dir.file("lld")).status, 0);
    // Each entry holds the name with its version, the binding and UND, so a reference that took
    // the library's weak binding instead of its own would show up as a difference.
    EXPECT_EQ(dynamic_symbols(dir.file("xol"), true), dynamic_symbols(dir.file("lld"), true));
  }
}

// An ELF import library holds the globals the inputs define, as absolute
// symbols at their addresses in the output: no linker-made or script
// symbol, no undefined one, no local.
TEST(OutputSymbols, ImportLibraryKeepsTheInputsGlobals) {
  xt::TempDir dir;
  // One symbol of each sort: a global function, a global variable, an undefined function and a
  // static one. Only `exported', `data_x' and `use' may reach the import library.
  std::string objs = compile_all(
      {{"im", "int exported(void) { return 1; }\nint data_x = 3;\nextern int elsewhere(void);\n"
              "static int hidden_s(void) { return 2; }\n"
              "int use(void) { return hidden_s() + elsewhere(); }\n"}},
      "-fPIC", dir);
  ASSERT_FALSE(objs.empty());
  linked l = link(true, "-shared --out-implib " + xt::quote(dir.file("im.a")) + objs,
                  dir.file("im.so"));
  ASSERT_EQ(l.status, 0) << l.messages;
  std::map<std::string, uint64_t> lib = lt::symbol_values(dir.file("im.so"));
  std::vector<std::string> names;
  for (const std::string &line : xt::split_lines(xt::run("llvm-nm " + xt::quote(dir.file("im.a"))).out)) {
    std::vector<std::string> w = xt::split_words(line);
    // llvm-nm prints a value, a type letter and a name for a defined symbol but leaves the value
    // blank for an undefined one, so three words also rule out undefined entries.
    ASSERT_EQ(w.size(), 3u) << line;
    // A capital A stands for an absolute symbol that is global; a local one would have a small
    // letter.
    EXPECT_EQ(w[1], "A") << line;
    // The printed value is hexadecimal without a prefix, hence base 16. It has to equal the
    // symbol's address in the shared object made by the same link.
    EXPECT_EQ(strtoull(w[0].c_str(), nullptr, 16), lib[w[2]]) << line;
    names.push_back(w[2]);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"data_x", "exported", "use"}));
}

// .symtab names each input file: llvm-symbolizer names the source of code
// without line information as it does for ld.lld's output.
TEST(OutputSymbols, FileSymbolsNameTheSourceLikeLld) {
  ASSERT_TRUE(lt::find_runtime().ok);
  ASSERT_TRUE(xt::tool_present("llvm-symbolizer"));
  xt::TempDir dir;
  // -O0 keeps helper as a function of its own instead of inlining it into main, and -g0 leaves out
  // line information, so the source name can come only from the file symbol in .symtab.
  std::string objs = compile_all(
      {{"named", "static int helper(int x) { return 3 * x; }\n"
                 "int main(int c, char **v) { (void)v; return helper(c) == 3 ? 0 : 1; }\n"}},
      "-O0 -g0", dir);
  ASSERT_FALSE(objs.empty());
  // Finds helper's address in FILE itself, since the two outputs place it differently, and asks
  // llvm-symbolizer about it. " t helper" is 9 characters long, the small t marking a local
  // function, and the digits before the first space are the address.
  auto where = [&](const std::string &file) {
    std::string addr;
    for (const std::string &line : xt::split_lines(xt::run("llvm-nm " + xt::quote(file)).out))
      if (line.size() > 9 && line.substr(line.size() - 9) == " t helper")
        addr = "0x" + line.substr(0, line.find(' '));
    return xt::run("llvm-symbolizer --obj=" + xt::quote(file) + " " + addr).out;
  };
  ASSERT_EQ(link(true, lt::program_args(kind::dynamic_pde, objs), dir.file("xol")).status, 0);
  ASSERT_EQ(link(false, lt::program_args(kind::dynamic_pde, objs), dir.file("lld")).status, 0);
  std::string mine = where(dir.file("xol"));
  // Checked before the comparison, because two outputs that both lack the name would be equal too.
  EXPECT_NE(mine.find("named.c"), std::string::npos) << mine;
  EXPECT_EQ(mine, where(dir.file("lld")));
}

// The stabs of two objects share one string table in the output, and the
// lines they give are those of ld.lld's output, which keeps both tables.
TEST(OutputSymbols, StabsShareTheirStrings) {
  xt::TempDir dir;
  std::string text = xt::read_file(xt::source_path("tests/fixtures/debug/stabs.s"));
  ASSERT_FALSE(text.empty());
  // The second object is the same assembler text with its global names changed, as two definitions
  // of main could not be linked together. The strings that are not renamed occur in both objects
  // and are the ones that can be shared.
  std::string second = text;
  for (const char *name : {"main", "helper", "nofunc", "end"}) {
    std::string from = std::string(name), to = from + "2";
    for (size_t at = second.find(from); at != std::string::npos;
         at = second.find(from, at + to.size())) {
      // Only whole words are renamed: "main.c" becomes "main2.c", while a longer word that merely
      // contains "main" stays. At the end of the text second[at + from.size()] reads the
      // terminating null, which std::string permits.
      bool word = (at == 0 || !isalnum(static_cast<unsigned char>(second[at - 1]))) &&
                  !isalnum(static_cast<unsigned char>(second[at + from.size()]));
      if (word)
        second.replace(at, from.size(), to);
      else
        at++;
    }
  }
  std::string a = dir.file("a.o"), b = dir.file("b.o");
  ASSERT_TRUE(xt::compile(text, "a.s", "-c", a, dir));
  ASSERT_TRUE(xt::compile(second, "b.s", "-c", b, dir));
  // The entry point is given because neither object has a _start and no start-up files are linked.
  std::string args = "-e main " + xt::quote(a) + " " + xt::quote(b);
  ASSERT_EQ(link(true, args, dir.file("xol")).status, 0);
  ASSERT_EQ(link(false, args, dir.file("lld")).status, 0);
  std::map<std::string, lt::section_row> mine = lt::section_rows(dir.file("xol"));
  std::map<std::string, lt::section_row> theirs = lt::section_rows(dir.file("lld"));
  ASSERT_TRUE(mine.count(".stabstr") && theirs.count(".stabstr"));
  // A string that both objects use is stored once in one output and twice in the other, so the
  // shared table must be strictly smaller.
  EXPECT_LT(mine[".stabstr"].size, theirs[".stabstr"].size);
  // The environment variable takes precedence over the directory built into the test, so the tests
  // can run against another build tree.
  const char *b_dir = getenv("XOL_BINARY_DIR");
  std::string tool = std::string(b_dir ? b_dir : XOL_BINARY_DIR) + "/examples/xol-addr2line";
  // Looks up each function's address in FILE's own symbol table and passes all four to one run of
  // the tool, so the text returned covers both objects in a fixed order. The cast makes the
  // argument fit %llx whatever type uint64_t is.
  auto lines = [&](const std::string &file) {
    std::map<std::string, uint64_t> v = lt::symbol_values(file);
    std::string cmd = tool + " -f -e " + xt::quote(file);
    for (const char *fn : {"main", "helper", "main2", "helper2"}) {
      char addr[32];
      snprintf(addr, sizeof addr, " 0x%llx", static_cast<unsigned long long>(v[fn]));
      cmd += addr;
    }
    return xt::run(cmd).out;
  };
  std::string got = lines(dir.file("xol"));
  // This name comes from the second object's stabs, so finding it shows that their string offsets
  // were moved to the right place in the shared table.
  EXPECT_NE(got.find("/src/main2.c"), std::string::npos) << got;
  EXPECT_EQ(got, lines(dir.file("lld")));
}

}  // namespace
