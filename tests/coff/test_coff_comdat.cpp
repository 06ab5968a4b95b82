// COMDAT sections and section garbage collection in PE links by the
// xol-link driver: MSVC-target and MinGW objects (C with string literals,
// C++ inline functions, templates, selectany data and exceptions through
// wine's msvcrt) link and run like lld-link's builds of the same objects;
// i386 images, which this wine does not run, are compared with lld-link's
// by llvm-readobj.  --gc-sections removes what lld-link /opt:ref removes.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "coff/coff_fixtures.h"
#include "common/testutil.h"

using namespace coff_test;

namespace {

// Links the same clang-built objects with xol-link and with lld-link and fails where the two
// images disagree. Each comparison has its own Build: compile() and implib() must first put the
// objects and import libraries in its directory, then ours() and reference() link them by file
// name. x64 image pairs are run and compared by output and exit status, while i386 pairs are
// compared by what llvm-readobj shows of them. Tables of small programs drive the COMDAT and the
// garbage collection tests, and each carries its expected result, so lld-link's image is checked
// too. This helper returns an empty string for success, otherwise the command and its output.
std::string sh(const std::string &dir, const std::string &cmd) {
  xt::RunResult r = xt::run("cd " + xt::quote(dir) + " && " + cmd + " 2>&1");
  return r.status == 0 ? std::string() : "failed: " + cmd + "\n" + r.out;
}

std::string xol_link() { return xt::tool_path("xol-link"); }

// compile() puts this before each source, so the programs need no declarations of their own. The
// extern "C" keeps the names unmangled in C++ programs, to match the runtime object, which is
// compiled as C. On i386 __stdcall decorates ExitProcess with @4, the form the i386 .def text in
// runtime() lists.
const char kDecls[] = R"(#ifdef __cplusplus
extern "C" {
#endif
void put(const char *s);
void num(int v);
__declspec(dllimport) void __stdcall ExitProcess(unsigned);
#ifdef __cplusplus
}
#endif
)";

// What the MSVC C++ runtime contributes that msvcrt.dll does not export:
// the type_info vtable the type descriptors name and the terminate hook.
const char kCxxRuntime[] = R"(extern "C" void terminate();
extern "C" void __std_terminate() { terminate(); }
extern "C" const void *const type_info_vftable[2] __asm__("??_7type_info@@6B@") = {0, 0};
)";

// x64 picks the machine options of both linkers and decides whether images are run or only
// inspected. msvc false adds -lldmingw to the lld-link command.
struct Triple {
  const char *name;
  bool x64, msvc;
};

// googletest finds this by argument-dependent lookup and prints a parameter by its name instead of
// as raw bytes.
void PrintTo(const Triple &t, std::ostream *os) { *os << t.name; }

const Triple kMsvc64{"x86_64-pc-windows-msvc", true, true};
const Triple kGnu64{"x86_64-w64-windows-gnu", true, false};
const Triple kMsvc32{"i686-pc-windows-msvc", false, true};

// A directory with the runtime objects and import libraries of TRIPLE.
struct Build {
  // Must stay declared before dir, whose initialiser reads it: members are initialised in
  // declaration order.
  xt::TempDir tmp;
  std::string dir = tmp.path();
  Triple t;
  explicit Build(const Triple &triple) : t(triple) {}

  ::testing::AssertionResult compile(const std::string &name, const std::string &text,
                                     bool cxx, const std::string &flags) {
    // The extension selects the language, but the object is NAME.o either way, so two sources of
    // one Build need different names: "lit1" gives lit1.c and lit1.o.
    std::string file = name + (cxx ? ".cpp" : ".c");
    xt::write_file(dir + "/" + file, std::string(kDecls) + text);
    std::string e = sh(dir, std::string(cxx ? "clang++" : "clang") + " --target=" + t.name +
                                " " + flags + " -c " + file + " -o " + name + ".o");
    if (!e.empty())
      return ::testing::AssertionFailure() << e;
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult implib(const std::string &lib, const std::string &def) {
    // LIB names the .def and .lib files only. The DLL that images import from is the one on the
    // LIBRARY line of DEF.
    xt::write_file(dir + "/" + lib + ".def", def);
    // i386 objects refer to __stdcall functions with an @N suffix that the DLL's export names
    // lack. With -k the library still defines the decorated symbol, but the name looked up in the
    // DLL loses the suffix.
    std::string e = sh(dir, std::string("llvm-dlltool -m ") + (t.x64 ? "i386:x86-64" : "i386 -k") +
                                " -d " + lib + ".def -l " + lib + ".lib");
    if (!e.empty())
      return ::testing::AssertionFailure() << e;
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult runtime(bool cxx) {
    // rt.o and k32.lib are what every executable here links, so they are built even when no C++
    // runtime is wanted.
    auto r = compile("rt", kPeRuntime, false, "-O1");
    if (!r)
      return r;
    // The number after @ is the size of the arguments in bytes on i386: 4 for the one argument of
    // ExitProcess, 20 for the five of WriteFile. x64 has no such decoration.
    const char *k32 = t.x64 ? "LIBRARY kernel32.dll\nEXPORTS\nExitProcess\nGetStdHandle\nWriteFile\n"
                            : "LIBRARY kernel32.dll\nEXPORTS\nExitProcess@4\nGetStdHandle@4\n"
                              "WriteFile@20\n";
    if (!(r = implib("k32", k32)))
      return r;
    if (!cxx)
      return r;
    if (!(r = compile("cxxrt", kCxxRuntime, true, "-O1")))
      return r;
    // The names are undecorated, which suits the x64 triples that ask for the C++ runtime here.
    return implib("msvcrt", "LIBRARY msvcrt.dll\nEXPORTS\n_CxxThrowException\n"
                            "__CxxFrameHandler3\nterminate\n");
  }
  // Links OBJECTS with the driver into OURS (extra options first).
  ::testing::AssertionResult ours(const std::string &objects, const std::string &out,
                                  const std::string &options = "", std::string *messages = nullptr) {
    // i386pep is the emulation for 64-bit PE images, i386pe the one for 32-bit. The 2>&1 puts
    // diagnostics into r.out, where callers look for the --print-gc-sections lines.
    xt::RunResult r =
        xt::run("cd " + xt::quote(dir) + " && " + xt::quote(xol_link()) + " -m " +
                (t.x64 ? "i386pep" : "i386pe") + " --entry=start " + options + " -o " + out +
                " " + objects + " 2>&1");
    // Stored before the status is looked at, so a caller has the messages of a failed link as
    // well.
    if (messages)
      *messages = r.out;
    if (r.status != 0)
      return ::testing::AssertionFailure() << "xol-link " << objects << ":\n" << r.out;
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult reference(const std::string &objects, const std::string &out,
                                       const std::string &options = "-opt:noref -opt:noicf",
                                       std::string *messages = nullptr) {
    // The default options turn off removal of unreferenced sections and folding of identical ones,
    // so that the reference image differs from ours by neither. -nodefaultlib leaves only the
    // libraries named in OBJECTS, and the subsystem is given because the programs have no main to
    // infer it from.
    xt::RunResult r = xt::run("cd " + xt::quote(dir) + " && lld-link -nodefaultlib -entry:start "
                              "-subsystem:console " + std::string(t.msvc ? "" : "-lldmingw ") +
                              "-machine:" + (t.x64 ? "x64 " : "x86 ") + options + " -out:" + out +
                              " " + objects + " 2>&1");
    if (messages)
      *messages = r.out;
    if (r.status != 0)
      return ::testing::AssertionFailure() << "lld-link " << objects << ":\n" << r.out;
    return ::testing::AssertionSuccess();
  }
};

// NAME has no extension: compile() adds it, and objects_of() makes the object name from it.
struct Source {
  const char *name;
  const char *text;
};

// Sources are compiled and linked in the order given. The second copy of each COMDAT comes from
// the later object, so the order decides which copy is the duplicate.
struct ProgramCase {
  const char *what;
  bool cxx;
  std::vector<Source> sources;
  // Besides going to clang, the word "exceptions" in here makes link_and_compare() build and link
  // the C++ runtime.
  const char *flags;
  const char *output;  // what the program prints
  // The exit status of the program. Like the output, it is checked for x64 only.
  int status;
};

// The programs show duplicates at run time. The literal case compares addresses, so equal text in
// two places prints "two copies"; GNU targets print "one copy" without comparing. In the selectany
// case bump() changes 40 to 42 in one object and start() reads it in the other: with two variables
// it would print 40.
const std::vector<ProgramCase> &program_cases() {
  // The template case traced: step(twice(20)) returns 41 and raises the int counter to 101, and
  // the long counter is still 100, so 141 is printed. step(twice(3)) then returns 7 and the
  // counter is 102, which gives 109 and exit status 2. A separate counter for each object would
  // give 108 and 1.
  static const std::vector<ProgramCase> cases = {
      {"string literals shared and not",
       false,
       {{"lit1", R"(
const char *first(int i) {
  static const char *const words[] = {"alpha", "beta", "gamma", "delta", "shared literal"};
  return words[i];
}
)"},
        {"lit2", R"(
const char *first(int i);
static const char *const more[] = {"epsilon", "zeta", "shared literal", "eta"};
void start(void) {
  for (int i = 0; i < 5; i++) { put(first(i)); put(" "); }
  for (int i = 0; i < 4; i++) { put(more[i]); put(" "); }
  put("\n");
#ifdef _MSC_VER
  put(first(4) == more[2] ? "one copy\n" : "two copies\n");
#else
  put("one copy\n");
#endif
  ExitProcess(9);
}
)"}},
       "-O0", "alpha beta gamma delta shared literal epsilon zeta shared literal eta \none copy\n",
       9},
      {"inline functions of two objects",
       true,
       {{"inl1", R"(
inline int f1() { return 1; }
inline int f2() { return 2; }
int use_a() { return f1() * 10 + f2(); }
)"},
        {"inl2", R"(
inline int f1() { return 1; }
inline int f2() { return 2; }
int use_a();
extern "C" void start() { num(use_a()); num(f1() + f2()); ExitProcess(f2()); }
)"}},
       "-O0", "12\n3\n", 2},
      {"templates and their static members",
       true,
       {{"tpl1", R"(
template <class T> struct Counter { static int count; T step(T v) { count++; return v + 1; } };
template <class T> int Counter<T>::count = 100;
template <class T> T twice(T v) { return v + v; }
int from_one() { Counter<int> c; return c.step(twice(20)) + Counter<long>::count; }
)"},
        {"tpl2", R"(
template <class T> struct Counter { static int count; T step(T v) { count++; return v + 1; } };
template <class T> int Counter<T>::count = 100;
template <class T> T twice(T v) { return v + v; }
int from_one();
extern "C" void start() {
  Counter<int> c;
  num(from_one());
  num(c.step(twice(3)) + Counter<int>::count);
  ExitProcess(Counter<int>::count - 100);
}
)"}},
       "-O0", "141\n109\n", 2},
      {"selectany data",
       true,
       {{"sel1", R"(
__declspec(selectany) int shared_value = 40;
extern __declspec(selectany) const char shared_name[] = "selected once";
void bump() { shared_value += 2; }
)"},
        {"sel2", R"(
__declspec(selectany) int shared_value = 40;
extern __declspec(selectany) const char shared_name[] = "selected once";
void bump();
extern "C" void start() { bump(); put(shared_name); put("\n"); num(shared_value); ExitProcess(shared_value); }
)"}},
       "-O0", "selected once\n42\n", 42},
  };
  return cases;
}

// C++ exceptions through msvcrt's __CxxFrameHandler3: inline functions
// with cleanups and handlers in both objects, so that the second copies'
// unwind data (.pdata, .xdata associated with their COMDAT functions) go
// with them.
const ProgramCase kExceptions{
    "exceptions through msvcrt",
    true,
    {{"eh1", R"(
struct Err { int code; };
struct Guard { const char *m; ~Guard() { put(m); } };
inline int check(int x) { Guard g{"unwound in check\n"}; if (x > 3) throw Err{x}; return x; }
inline int guarded(int x) { try { return check(x); } catch (const Err &e) { return -e.code; } }
int first(int x) { return guarded(x) + check(1); }
)"},
     {"eh2", R"(
struct Err { int code; };
struct Guard { const char *m; ~Guard() { put(m); } };
inline int check(int x) { Guard g{"unwound in check\n"}; if (x > 3) throw Err{x}; return x; }
inline int guarded(int x) { try { return check(x); } catch (const Err &e) { return -e.code; } }
int first(int x);
extern "C" void start() {
  int total = first(7) + guarded(2);
  try { check(9); } catch (const Err &e) { put("caught "); num(e.code); total += e.code; }
  catch (...) { put("other\n"); }
  num(total);
  ExitProcess(total);
}
)"}},
    "-O1 -fexceptions -fcxx-exceptions",
    "unwound in check\nunwound in check\nunwound in check\nunwound in check\ncaught 9\n5\n",
    5};

// Leaves a space after the last name, so callers append further files directly: "inl1.o inl2.o "
// and then "rt.o k32.lib".
std::string objects_of(const ProgramCase &c) {
  std::string o;
  for (const Source &s : c.sources)
    o += std::string(s.name) + ".o ";
  return o;
}

// The sizes of an image's data sections, by name.
std::vector<std::string> data_sizes(const std::string &image) {
  std::vector<std::string> out;
  for (Block &b : readobj_blocks("--sections", image, "Section")) {
    // llvm-readobj prints the raw bytes of the name after it, so the value is cut at the first
    // space. A name with no space is kept whole, since find() then gives npos.
    std::string name = b["Name"].substr(0, b["Name"].find(' '));
    if (name == ".data" || name == ".bss" || name == ".tls")
      out.push_back(name + " " + b["VirtualSize"]);
  }
  // Sorted so that only names and sizes count, not the order in which a linker lays out its
  // sections.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> imported_names(const std::string &image) {
  std::vector<std::string> out;
  // Keeps the rest of the line from "Symbol: " on. The DLL a symbol comes from is not part of the
  // result, and a symbol imported twice appears twice.
  for (const std::string &line :
       xt::split_lines(xt::run("llvm-readobj --coff-imports " + xt::quote(image)).out))
    if (line.find("Symbol: ") != std::string::npos)
      out.push_back(line.substr(line.find("Symbol: ")));
  std::sort(out.begin(), out.end());
  return out;
}

size_t base_reloc_count(const std::string &image) {
  size_t n = 0;
  // ABSOLUTE entries are padding that aligns a block to 4 bytes. Their number depends on how the
  // addresses fall into pages, so only real fixups are counted.
  for (Block &b : readobj_blocks("--coff-basereloc", image, "Entry"))
    n += b["Type"] != "ABSOLUTE";
  return n;
}

// Each global of our image's symbol table is defined, once.
void expect_globals_defined_once(const std::string &image) {
  std::set<std::string> seen;
  for (Block &b : readobj_blocks("--symbols", image, "Symbol")) {
    // Matches any class with "External" in its name, weak externals included. Globals removed by
    // garbage collection carry class 0x6A, which our_discarded() looks for, and are passed over
    // here.
    if (b["StorageClass"].find("External") == std::string::npos)
      continue;
    EXPECT_TRUE(seen.insert(b["Name"]).second) << b["Name"] << " twice";
    EXPECT_EQ(b["Section"].find("IMAGE_SYM_UNDEFINED"), std::string::npos) << b["Name"];
  }
  // An image without a symbol table would pass the loop unchecked; this makes it fail.
  EXPECT_FALSE(seen.empty());
}

// Being a void function, it can use the ASSERT macros, but a fatal failure returns only from here:
// the caller's loop goes on with its next program.
void link_and_compare(const Triple &t, const ProgramCase &c) {
  Build b(t);
  // strstr() gives a pointer, used here as true when the flags mention exceptions.
  ASSERT_TRUE(b.runtime(c.cxx && strstr(c.flags, "exceptions")));
  for (const Source &s : c.sources)
    ASSERT_TRUE(b.compile(s.name, s.text, c.cxx, c.flags));
  std::string objs = objects_of(c) + "rt.o k32.lib";
  // Has to select the same programs as the condition passed to runtime() above, because these two
  // files exist only when it built them.
  if (strstr(c.flags, "exceptions"))
    objs += " cxxrt.o msvcrt.lib";
  ASSERT_TRUE(b.ours(objs, "ours.exe"));
  ASSERT_TRUE(b.reference(objs, "ref.exe"));
  if (t.x64) {
    xt::RunResult ours = run_image(b.dir, "ours.exe"), ref = run_image(b.dir, "ref.exe");
    // lld-link's image is held to the table and ours to lld-link's image. A wrong expectation or a
    // broken wine thus shows up in the ref checks, a difference between the linkers in the ours
    // checks.
    EXPECT_EQ(ref.out, c.output);
    EXPECT_EQ(ours.out, ref.out);
    EXPECT_EQ(ref.status, c.status);
    EXPECT_EQ(ours.status, ref.status);
  } else {
    // One copy of each COMDAT: the same data, as many absolute addresses
    // to fix up, the same imports.
    EXPECT_EQ(data_sizes(b.dir + "/ours.exe"), data_sizes(b.dir + "/ref.exe"));
    EXPECT_EQ(base_reloc_count(b.dir + "/ours.exe"), base_reloc_count(b.dir + "/ref.exe"));
    EXPECT_EQ(imported_names(b.dir + "/ours.exe"), imported_names(b.dir + "/ref.exe"));
  }
  expect_globals_defined_once(b.dir + "/ours.exe");
  // llvm-readobj reads the unwind table whole.
  if (t.x64) {
    // Both the status and the text are checked, so a complaint printed with a status of 0 still
    // fails the test.
    xt::RunResult u = xt::run("llvm-readobj --unwind " + xt::quote(b.dir + "/ours.exe") + " 2>&1");
    EXPECT_EQ(u.status, 0) << u.out;
    EXPECT_EQ(u.out.find("error"), std::string::npos) << u.out;
  }
}

class CoffComdatPrograms : public ::testing::TestWithParam<Triple> {};

TEST_P(CoffComdatPrograms, RunLikeLldLinkBuilds) {
  // A missing wine fails the test instead of skipping it, also for the i386 triple, whose images
  // are not run.
  ASSERT_TRUE(xt::tool_present("wine"));
  for (const ProgramCase &c : program_cases()) {
    SCOPED_TRACE(c.what);
    link_and_compare(GetParam(), c);
  }
}

INSTANTIATE_TEST_SUITE_P(Triples, CoffComdatPrograms, ::testing::Values(kMsvc64, kGnu64, kMsvc32),
                         [](const auto &info) {
                           std::string n = info.param.name;
                           // googletest allows only letters, digits and underscores in these
                           // names, so x86_64-pc-windows-msvc becomes x86_64_pc_windows_msvc.
                           for (char &ch : n)
                             if (ch == '-')
                               ch = '_';
                           return n;
                         });

TEST(CoffComdat, ExceptionsThroughMsvcrt) {
  ASSERT_TRUE(xt::tool_present("wine"));
  // first(7) is -7 from the handler plus 1 from check(1), so -6, and guarded(2) brings the total
  // to -4. check(9) throws and its handler adds 9, which gives the 5 printed and returned. check()
  // runs four times, for 7, 1, 2 and 9, and its guard prints each time, whether it returns or
  // throws.
  link_and_compare(kMsvc64, kExceptions);
}

/* ---------------------------------------------------------------- */
/* Section garbage collection.                                      */

const char kGcProgram[] = R"(
int used_data = 3;
int unused_data = 4;
static const char *const unused_strings[] = {"never", "used"};
const char *unused_fn(int i) { return unused_strings[i]; }
__attribute__((noinline)) int helper(int x) { return x + used_data; }
int unused_helper(int x) { return x * unused_data; }
int exported_only(int x) { return x - 1; }
void start(void) { num(helper(4)); ExitProcess(helper(1)); }
)";

// Initialisers in .CRT$XC* run by the program itself; nothing refers to
// them but the program's walk over the list.
const char kGcCxxProgram[] = R"(
volatile int seed = 30;
struct Init { int v; Init() : v(seed + 7) {} };
Init made_at_start;
typedef void (*init_fn)();
#pragma section(".CRT$XCA", read)
#pragma section(".CRT$XCZ", read)
__declspec(allocate(".CRT$XCA")) init_fn first_init = 0;
__declspec(allocate(".CRT$XCZ")) init_fn last_init = 0;
struct Err { int code; };
inline int may_throw(int x) { if (x > 5) throw Err{x}; return x; }
int unused_thrower(int x) { try { return may_throw(x); } catch (const Err &e) { return e.code; } }
__declspec(noinline) int used_thrower(int x) {
  try { return may_throw(x); } catch (const Err &e) { return -e.code; }
}
extern "C" void start() {
  for (init_fn *f = &first_init + 1; f < &last_init; f++) if (*f) (*f)();
  num(made_at_start.v);
  num(used_thrower(8));
  ExitProcess(0);
}
)";

// The global symbols that lld-link -verbose reports discarded, or that our
// image's symbol table leaves undefined and hidden.
std::set<std::string> lld_discarded(const std::string &messages,
                                    const std::set<std::string> &names) {
  std::set<std::string> out;
  for (const std::string &line : xt::split_lines(messages)) {
    size_t p = line.find("Discarded ");
    // "Discarded " is 10 characters long, and the whole rest of the line must equal one of NAMES.
    // Lines about other symbols, or with more text after the name, are ignored.
    if (p != std::string::npos && names.count(line.substr(p + 10)))
      out.insert(line.substr(p + 10));
  }
  return out;
}

std::set<std::string> our_discarded(const std::string &image, const std::set<std::string> &names) {
  std::set<std::string> out;
  // A removed global is recognised by its storage class, so it has to be still in the symbol
  // table: a name missing from the table altogether does not count as removed.
  for (Block &b : readobj_blocks("--symbols", image, "Symbol"))
    if (names.count(b["Name"]) && b["StorageClass"].find("0x6A") != std::string::npos)
      out.insert(b["Name"]);
  return out;
}

// Both linkers must report exactly REMOVED out of GLOBALS. A name listed in GLOBALS alone
// therefore asserts that neither of them reports it removed.
struct GcCase {
  Triple t;
  bool cxx;
  const char *program;
  // Spelled as in the symbol table, so the C++ names are in their MSVC mangled form.
  std::set<std::string> globals;  // the names compared
  std::set<std::string> removed;  // what both links remove
  const char *output;
};

TEST(CoffGc, RemovesWhatLldLinkRemoves) {
  ASSERT_TRUE(xt::tool_present("wine"));
  // In the C program helper(4) is 4 + 3 = 7, and unused_data goes because its one user,
  // unused_helper, goes. In the C++ program the 37 is 30 + 7, stored by an initialiser that is
  // reached only through the .CRT$XC* list: had the collector dropped its entry, 0 would be
  // printed. The -8 comes from the handler of used_thrower(8), so its unwind data must survive.
  const std::vector<GcCase> cases = {
      {kGnu64, false, kGcProgram,
       {"used_data", "unused_data", "unused_fn", "helper", "unused_helper", "exported_only", "start"},
       {"unused_data", "unused_fn", "unused_helper", "exported_only"}, "7\n"},
      {kMsvc64, false, kGcProgram,
       {"used_data", "unused_data", "unused_fn", "helper", "unused_helper", "exported_only", "start"},
       {"unused_data", "unused_fn", "unused_helper", "exported_only"}, "7\n"},
      {kMsvc64, true, kGcCxxProgram,
       {"?unused_thrower@@YAHH@Z", "?used_thrower@@YAHH@Z", "?seed@@3HC",
        "?made_at_start@@3UInit@@A"},
       {"?unused_thrower@@YAHH@Z"}, "37\n-8\n"},
  };
  for (const GcCase &c : cases) {
    SCOPED_TRACE(std::string(c.t.name) + (c.cxx ? " C++" : " C"));
    Build b(c.t);
    ASSERT_TRUE(b.runtime(c.cxx));
    // Linkers remove whole sections. Without these flags the unused functions would share .text
    // with start and be kept along with it.
    std::string flags = "-O1 -ffunction-sections -fdata-sections";
    if (c.cxx)
      flags += " -fexceptions -fcxx-exceptions";
    ASSERT_TRUE(b.compile("gc", c.program, c.cxx, flags));
    std::string objs = "gc.o rt.o k32.lib";
    if (c.cxx)
      objs += " cxxrt.o msvcrt.lib";
    std::string ours_messages, lld_messages;
    ASSERT_TRUE(b.ours(objs, "ours.exe", "--gc-sections --print-gc-sections", &ours_messages));
    // -verbose makes lld-link print the "Discarded" lines that lld_discarded() reads. Folding
    // stays off, so functions go only because nothing refers to them.
    ASSERT_TRUE(b.reference(objs, "ref.exe", "-opt:ref -opt:noicf -verbose", &lld_messages));
    EXPECT_EQ(lld_discarded(lld_messages, c.globals), c.removed) << lld_messages;
    EXPECT_EQ(our_discarded(b.dir + "/ours.exe", c.globals), c.removed) << ours_messages;
    // Running both images shows that the collection did not take too much, which the symbol lists
    // alone would not.
    xt::RunResult ours = run_image(b.dir, "ours.exe"), ref = run_image(b.dir, "ref.exe");
    EXPECT_EQ(ref.out, c.output);
    EXPECT_EQ(ours.out, ref.out);
    EXPECT_EQ(ours.status, ref.status);
    // The unwind table must still be readable after the entries of removed functions are gone.
    // Only the text is checked here, not the status.
    xt::RunResult u = xt::run("llvm-readobj --unwind " + xt::quote(b.dir + "/ours.exe") + " 2>&1");
    EXPECT_EQ(u.out.find("error"), std::string::npos) << u.out;
    // Each removed section of a size is named.
    if (!c.t.msvc)
      EXPECT_NE(ours_messages.find("removing unused section '.text$unused_fn' in file 'gc.o'"),
                std::string::npos)
          << ours_messages;
  }
}

// The exports of a DLL are roots: an exported function that nothing in the
// DLL calls stays, an unexported one goes.
TEST(CoffGc, ExportsOfADllAreKept) {
  ASSERT_TRUE(xt::tool_present("wine"));
  Build b(kGnu64);
  ASSERT_TRUE(b.runtime(false));
  // entry() returns 1 because the loader takes 0 from a DLL's entry point as a failed load.
  ASSERT_TRUE(b.compile("lib", R"(
__declspec(dllexport) int exported(int x) { return x * 3; }
int not_exported(int x) { return x * 5; }
int __stdcall entry(void *h, unsigned r, void *p) { return 1; }
)", false, "-O1 -ffunction-sections"));
  ASSERT_TRUE(b.compile("main", R"(
__declspec(dllimport) int exported(int);
void start(void) { num(exported(14)); ExitProcess(0); }
)", false, "-O1"));
  // The import library is made from a .def file and not from the DLL, so it says nothing of what
  // lib.dll exports. That shows only when main.exe is loaded.
  ASSERT_TRUE(b.implib("liblib", "LIBRARY lib.dll\nEXPORTS\nexported\n"));
  std::string messages;
  // Runs the driver directly because ours() fixes the entry point to start, while this DLL needs
  // --shared and its own entry.
  xt::RunResult r = xt::run("cd " + xt::quote(b.dir) + " && " + xt::quote(xol_link()) +
                            " -m i386pep --shared --entry=entry --gc-sections --print-gc-sections"
                            " -o lib.dll lib.o 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("removing unused section '.text$not_exported'"), std::string::npos)
      << r.out;
  // The $ before the name keeps this from matching the message about .text$not_exported, which the
  // check above requires.
  EXPECT_EQ(r.out.find(".text$exported'"), std::string::npos) << r.out;
  ASSERT_TRUE(b.ours("main.o rt.o liblib.lib k32.lib", "main.exe"));
  // 14 * 3 = 42, so the import was resolved and the kept function ran from the DLL.
  EXPECT_EQ(run_image(b.dir, "main.exe").out, "42\n");
}

}  // namespace
