// What a PE link by the xol-link driver writes into its images besides the
// sections: header flags that let DLLs load beside each other, the TLS
// directory's alignment, resources merged from several objects, the COFF
// symbol table (merged debugging type records, the task-link pass), and
// the failed links that damaged inputs give.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "coff/coff_fixtures.h"
#include "common/testutil.h"

using namespace coff_test;

namespace {

// Runs a shell command in dir and returns an empty string when it succeeds, so that callers can
// test for failure with empty() or compare with "". On failure the string holds the command and
// its output, ready to be used as an assertion message.
std::string sh(const std::string &dir, const std::string &cmd) {
  xt::RunResult r = xt::run("cd " + xt::quote(dir) + " && " + cmd + " 2>&1");
  return r.status == 0 ? std::string() : "failed: " + cmd + "\n" + r.out;
}

// Returns the raw result instead of asserting on it, because the tests of damaged inputs expect
// status 1 and read the message. args goes to the shell unquoted, so it splits into words there,
// and anything in it that needs quoting must come quoted.
xt::RunResult link(const std::string &dir, const std::string &args) {
  return xt::run("cd " + xt::quote(dir) + " && " + xt::quote(xt::tool_path("xol-link")) + " " +
                 args + " 2>&1");
}

// Opening part of the test programs that print. They are linked without a C runtime, so put()
// counts the bytes itself and calls kernel32 directly; the value -11 asks GetStdHandle for
// standard output. A program built on this text needs an import library with GetStdHandle and
// WriteFile, and ExitProcess to end with a chosen status.
const char kPut[] = R"(typedef void *HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned);
__declspec(dllimport) int __stdcall WriteFile(HANDLE, const void *, unsigned, unsigned *, void *);
__declspec(dllimport) void __stdcall ExitProcess(unsigned);
static void put(const char *s) {
  unsigned n = 0, w;
  while (s[n]) n++;
  WriteFile(GetStdHandle((unsigned)-11), s, n, &w, 0);
}
)";

// A scratch directory together with the target that its objects and images are made for. File
// names given to the methods are relative to that directory. The build steps return an
// AssertionResult carrying the tool's output, so ASSERT_TRUE at the call shows why a step failed.
struct Dir {
  // Must stay declared before dir: members are initialized in declaration order, and dir takes its
  // value from tmp.
  xt::TempDir tmp;
  std::string dir = tmp.path();
  bool x64;
  explicit Dir(bool x = true) : x64(x) {}
  // Has to name the same machine as m() and the dlltool option in implib(), so all three choose by
  // x64.
  std::string triple() const { return x64 ? "x86_64-w64-mingw32" : "i686-w64-mingw32"; }
  // The trailing space matters, since arguments are appended to this string directly.
  std::string m() const { return x64 ? "-m i386pep " : "-m i386pe "; }
  ::testing::AssertionResult cc(const std::string &name, const std::string &text) {
    xt::write_file(dir + "/" + name + ".c", text);
    std::string e = sh(dir, "clang --target=" + triple() + " -O1 -c " + name + ".c -o " + name + ".o");
    return e.empty() ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << e;
  }
  ::testing::AssertionResult implib(const std::string &name, const std::string &def) {
    xt::write_file(dir + "/" + name + ".def", def);
    // On i386 the names in the definition file carry the stdcall suffix, as in ExitProcess@4. With
    // -k the library still defines the decorated symbol for the object to refer to, but imports
    // the name without the suffix, which is how kernel32 exports it.
    std::string e = sh(dir, std::string("llvm-dlltool -m ") + (x64 ? "i386:x86-64" : "i386 -k") +
                                " -d " + name + ".def -l lib" + name + ".a");
    return e.empty() ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << e;
  }
  ::testing::AssertionResult ours(const std::string &args) {
    xt::RunResult r = link(dir, m() + args);
    return r.status == 0 ? ::testing::AssertionSuccess()
                         : ::testing::AssertionFailure() << "xol-link " << args << ":\n" << r.out;
  }
  ::testing::AssertionResult lld(const std::string &args) {
    std::string e = sh(dir, "ld.lld " + m() + args);
    return e.empty() ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << e;
  }
};

// The file characteristics llvm-readobj names.
std::vector<std::string> file_flags(const std::string &image) {
  // Scans the text line by line: the first "Characteristics [" line opens the list and the first
  // ']' after it ends the scan. The optional header prints a list of its own further down, and
  // stopping here keeps its flags out of the result.
  std::vector<std::string> out;
  bool in = false;
  for (const std::string &line :
       xt::split_lines(xt::run("llvm-readobj --file-headers " + xt::quote(image)).out)) {
    if (line.find("Characteristics [") != std::string::npos && out.empty() && !in) {
      in = true;
      continue;
    }
    if (!in)
      continue;
    if (line.find(']') != std::string::npos)
      break;
    size_t p = line.find("IMAGE_FILE_");
    // A line such as "IMAGE_FILE_DLL (0x2000)" is cut at the space, leaving IMAGE_FILE_DLL. If no
    // space follows, the count becomes huge and substr takes the rest of the line.
    if (p != std::string::npos)
      out.push_back(line.substr(p, line.find(' ', p) - p));
  }
  return out;
}

bool has(const std::vector<std::string> &v, const char *s) {
  for (const std::string &x : v)
    if (x == s)
      return true;
  return false;
}

/* ---------------------------------------------------------------- */
/* Header flags.                                                    */

// Two DLLs without a single absolute address both want the default base:
// the loader moves the second, which it may only do when the DLL is not
// marked as having had its relocations stripped.
TEST(CoffImages, DllsWithoutFixupsLoadBesideEachOther) {
  // Without wine the test fails here; it is not skipped.
  ASSERT_TRUE(xt::tool_present("wine"));
  Dir d;
  // The function works on its argument alone and the entry point returns a constant, so the code
  // holds no absolute address and the linker has no base relocation to write for it.
  ASSERT_TRUE(d.cc("one", "__declspec(dllexport) int one(int x) { return x + 1; }\n"
                          "int __stdcall entry(void *h, unsigned r, void *p) { return 1; }\n"));
  ASSERT_TRUE(d.cc("two", "__declspec(dllexport) int two(int x) { return x * 2; }\n"
                          "int __stdcall entry(void *h, unsigned r, void *p) { return 1; }\n"));
  ASSERT_TRUE(d.cc("main", std::string(kPut) + R"(
__declspec(dllimport) int one(int);
__declspec(dllimport) int two(int);
void start(void) { put("both loaded\n"); ExitProcess(one(two(20))); }
)"));
  ASSERT_TRUE(d.implib("k32", "LIBRARY kernel32.dll\nEXPORTS\nExitProcess\nGetStdHandle\nWriteFile\n"));
  // The LIBRARY name is what main.exe records as the DLL to load, so it has to equal the -o name
  // of the link below.
  ASSERT_TRUE(d.implib("one", "LIBRARY one.dll\nEXPORTS\none\n"));
  ASSERT_TRUE(d.implib("two", "LIBRARY two.dll\nEXPORTS\ntwo\n"));
  ASSERT_TRUE(d.ours("--shared --entry=entry -o one.dll one.o"));
  ASSERT_TRUE(d.ours("--shared --entry=entry -o two.dll two.o"));
  ASSERT_TRUE(d.ours("--entry=start -o main.exe main.o libone.a libtwo.a libk32.a"));
  xt::RunResult r = run_image(d.dir, "main.exe");
  EXPECT_EQ(r.out, "both loaded\n");
  // two(20) is 40 and one(40) is 41, so this status shows that calls into both DLLs reached the
  // right code after one of them was moved.
  EXPECT_EQ(r.status, 41);
  for (const char *f : {"one.dll", "two.dll", "main.exe"}) {
    SCOPED_TRACE(f);
    std::vector<std::string> flags = file_flags(d.dir + "/" + f);
    // If readobj printed nothing, the list would be empty and this check would pass by itself; the
    // check after it then fails and exposes that.
    EXPECT_FALSE(has(flags, "IMAGE_FILE_RELOCS_STRIPPED"));
    // High-entropy addresses lie above 2 GiB.
    EXPECT_TRUE(has(flags, "IMAGE_FILE_LARGE_ADDRESS_AWARE"));
  }
  EXPECT_TRUE(has(file_flags(d.dir + "/one.dll"), "IMAGE_FILE_DLL"));
}

// i386 images and DLLs carry the flags lld's carry.
TEST(CoffImages, I386FlagsAsLldWritesThem) {
  Dir d(false);
  ASSERT_TRUE(d.cc("lib", "__declspec(dllexport) int one(int x) { return x + 1; }\n"
                          "int __stdcall entry(void *h, unsigned r, void *p) { return 1; }\n"));
  ASSERT_TRUE(d.cc("main", "__declspec(dllimport) void __stdcall ExitProcess(unsigned);\n"
                           "void start(void) { ExitProcess(3); }\n"));
  // The suffix counts the bytes of arguments, here one unsigned of 4 bytes, and must match what
  // clang emits for the stdcall declaration in main.c.
  ASSERT_TRUE(d.implib("k32", "LIBRARY kernel32.dll\nEXPORTS\nExitProcess@4\n"));
  // The same objects go through both linkers, so the expected flags come from lld's images and no
  // list of them has to be kept here.
  ASSERT_TRUE(d.ours("--shared --entry=entry -o ours.dll lib.o"));
  ASSERT_TRUE(d.lld("--shared --entry=entry -o ref.dll lib.o"));
  ASSERT_TRUE(d.ours("--entry=start -o ours.exe main.o libk32.a"));
  ASSERT_TRUE(d.lld("--entry=start -o ref.exe main.o libk32.a"));
  // lld marks the executable's debugging information stripped only when
  // it writes none, as this link does.
  auto relevant = [](std::vector<std::string> v) {
    std::vector<std::string> out;
    for (const std::string &f : v)
      if (f != "IMAGE_FILE_DEBUG_STRIPPED" && f != "IMAGE_FILE_LINE_NUMS_STRIPPED")
        out.push_back(f);
    return out;
  };
  // Compares whole vectors, so a flag that is missing, added or listed in another place fails the
  // test.
  EXPECT_EQ(relevant(file_flags(d.dir + "/ours.dll")), relevant(file_flags(d.dir + "/ref.dll")));
  EXPECT_EQ(relevant(file_flags(d.dir + "/ours.exe")), relevant(file_flags(d.dir + "/ref.exe")));
}

// The TLS directory a program brings (its Characteristics zero) names the
// alignment of the TLS data, as lld writes it: each thread's copy is
// allocated by it.
TEST(CoffImages, TlsDirectoryNamesTheDataAlignment) {
  ASSERT_TRUE(xt::tool_present("wine"));
  Dir d;
  // The linker sorts sections of one group by the text after '$', so .tls comes first and .tls$ZZZ
  // last, and the two marker variables enclose the thread variables of main.o. In the same way
  // .CRT$XLA and .CRT$XLZ enclose the callbacks. The directory points one past __xl_a, which skips
  // that null; as no callback lies between, it lands on the null __xl_z, an empty list. The linker
  // finds the directory by the symbol _tls_used.
  ASSERT_TRUE(d.cc("tls", R"(
typedef void(__stdcall *tls_callback)(void *, unsigned long, void *);
unsigned int _tls_index = 0;
__attribute__((section(".tls"))) char _tls_start = 0;
__attribute__((section(".tls$ZZZ"))) char _tls_end = 0;
__attribute__((section(".CRT$XLA"))) tls_callback __xl_a = 0;
__attribute__((section(".CRT$XLZ"))) tls_callback __xl_z = 0;
struct tls_directory { unsigned long long start, end, index, callbacks; unsigned zero_fill, characteristics; };
const struct tls_directory _tls_used = {(unsigned long long)&_tls_start, (unsigned long long)&_tls_end,
                                        (unsigned long long)&_tls_index, (unsigned long long)(&__xl_a + 1), 0, 0};
)"));
  // wide asks for 64-byte alignment, stricter than narrow needs, so it decides the value in the
  // directory. The program tests the low six bits of its run-time address, which shows whether the
  // loader really allocated the block that way.
  ASSERT_TRUE(d.cc("main", std::string(kPut) + R"(
_Alignas(64) __thread int wide[16] = {5};
__thread int narrow = 3;
void start(void) {
  put(((unsigned long long)&wide[0] & 63) == 0 ? "aligned\n" : "misaligned\n");
  ExitProcess(wide[0] + narrow);
}
)"));
  ASSERT_TRUE(d.implib("k32", "LIBRARY kernel32.dll\nEXPORTS\nExitProcess\nGetStdHandle\nWriteFile\n"));
  ASSERT_TRUE(d.ours("--entry=start -o ours.exe main.o tls.o libk32.a"));
  ASSERT_TRUE(d.lld("--entry=start -o ref.exe main.o tls.o libk32.a"));
  // Gives "none" for an image without a TLS directory, so that indexing an empty list is avoided.
  auto characteristics = [](const std::string &image) {
    std::vector<Block> b = readobj_blocks("--coff-tls-directory", image, "TLSDirectory");
    return b.empty() ? std::string("none") : b[0]["Characteristics"];
  };
  // The field uses the alignment code of section headers: the base-two logarithm plus one, in bits
  // 20 to 23. For 64 bytes that is 6 + 1 = 7, so 0x700000. Checking lld's image first keeps the
  // comparison below from passing on two images that both give "none".
  EXPECT_NE(characteristics(d.dir + "/ref.exe").find("0x700000"), std::string::npos)
      << characteristics(d.dir + "/ref.exe");
  EXPECT_EQ(characteristics(d.dir + "/ours.exe"), characteristics(d.dir + "/ref.exe"));
  xt::RunResult r = run_image(d.dir, "ours.exe");
  EXPECT_EQ(r.out, "aligned\n");
  // The sum 5 + 3 of the two initial values, so the thread's copy was filled from the image's TLS
  // data.
  EXPECT_EQ(r.status, 8);
}

/* ---------------------------------------------------------------- */
/* Resources of two objects.                                        */

// Two llvm-cvtres objects, each with its tree in .rsrc$01 and its data in
// .rsrc$02: the image holds one tree with the entries of both, and the
// program finds a resource and a string of each.
TEST(CoffImages, ResourcesOfTwoObjectsMerge) {
  ASSERT_TRUE(xt::tool_present("wine"));
  Dir d;
  // Resource data gets no terminator of its own, so the text ends in an explicit \0 for put() to
  // stop at. Strings are stored in blocks of 16, block id / 16 + 1: string 3 falls in block 1 and
  // string 17 in block 2. The two objects therefore share the resource types but not the names
  // beneath them, and the merge has to join directories without a clash.
  xt::write_file(d.dir + "/a.rc", "1 RCDATA { \"first\\0\" }\nSTRINGTABLE { 3, \"three\" }\n");
  xt::write_file(d.dir + "/b.rc", "2 RCDATA { \"second\\0\" }\nSTRINGTABLE { 17, \"seventeen\" }\n");
  // Each script is compiled to a .res file, which llvm-cvtres then turns into a COFF object that
  // the linkers accept.
  for (const char *f : {"a", "b"})
    ASSERT_EQ(sh(d.dir, std::string("llvm-rc -no-preprocess -fo ") + f + ".res " + f +
                            ".rc && llvm-cvtres -machine:x64 -out:" + f + ".o " + f + ".res"),
              "");
  // Integer resource names are passed as pointers with a small value; type 10 is RCDATA. A lookup
  // that fails prints a message instead of passing null on, so the output shows which of the four
  // was lost.
  ASSERT_TRUE(d.cc("main", std::string(kPut) + R"(
__declspec(dllimport) HANDLE __stdcall GetModuleHandleA(const char *);
__declspec(dllimport) HANDLE __stdcall FindResourceA(HANDLE, const char *, const char *);
__declspec(dllimport) HANDLE __stdcall LoadResource(HANDLE, HANDLE);
__declspec(dllimport) void *__stdcall LockResource(HANDLE);
__declspec(dllimport) int __stdcall LoadStringA(HANDLE, unsigned, char *, int);
static void show(int id) {
  HANDLE m = GetModuleHandleA(0);
  HANDLE r = FindResourceA(m, (const char *)(long long)id, (const char *)10);
  put(r ? (const char *)LockResource(LoadResource(m, r)) : "no resource");
  put("\n");
}
static void text(int id) {
  char b[64];
  put(LoadStringA(GetModuleHandleA(0), id, b, 64) > 0 ? b : "no string");
  put("\n");
}
void start(void) { show(1); show(2); text(3); text(17); ExitProcess(0); }
)"));
  ASSERT_TRUE(d.implib("k32", "LIBRARY kernel32.dll\nEXPORTS\nExitProcess\nGetStdHandle\nWriteFile\n"
                              "GetModuleHandleA\nFindResourceA\nLoadResource\nLockResource\n"));
  ASSERT_TRUE(d.implib("u32", "LIBRARY user32.dll\nEXPORTS\nLoadStringA\n"));
  const std::string objs = "--entry=start main.o a.o b.o libk32.a libu32.a";
  ASSERT_TRUE(d.ours("-o ours.exe " + objs));
  ASSERT_TRUE(d.lld("-o ref.exe " + objs));
  xt::RunResult r = run_image(d.dir, "ours.exe");
  EXPECT_EQ(r.out, "first\nsecond\nthree\nseventeen\n");
  EXPECT_EQ(run_image(d.dir, "ref.exe").out, r.out);
  // Drops the lines with file names, addresses, offsets and times, which can differ between two
  // linkers that lay out the image differently. What stays is compared as text, including the
  // order of the entries.
  auto tree = [](const std::string &image) {
    std::string kept;
    for (const std::string &line :
         xt::split_lines(xt::run("llvm-readobj --coff-resources " + xt::quote(image)).out))
      if (line.find("DataRVA") == std::string::npos && line.find("File:") == std::string::npos &&
          line.find("Data address") == std::string::npos &&
          line.find("Base Table Address") == std::string::npos &&
          line.find("Time") == std::string::npos && line.find(" Offset: ") == std::string::npos)
        kept += line + "\n";
    return kept;
  };
  EXPECT_EQ(tree(d.dir + "/ours.exe"), tree(d.dir + "/ref.exe"));
}

/* ---------------------------------------------------------------- */
/* The symbol table.                                                */

std::string symbol(const std::string &name, int section, const std::string &type,
                   const std::string &sclass, unsigned value = 0) {
  // YAML for one symbol record in the form yaml2obj reads. It ends after StorageClass, so a caller
  // can append an auxiliary record at the same indentation and have it belong to this symbol.
  return "  - Name: '" + name + "'\n    Value: " + std::to_string(value) +
         "\n    SectionNumber: " + std::to_string(section) + "\n    SimpleType: " + type +
         "\n    ComplexType: IMAGE_SYM_DTYPE_NULL\n    StorageClass: " + sclass + "\n";
}

// A structure tag with its aux record (size, end index) and its members.
std::string struct_tag(const std::string &tag, unsigned end,
                       const std::vector<std::pair<std::string, std::string>> &members) {
  // Section -2 marks a debugging symbol, and -1 on the members an absolute value. The aux record
  // is spelled as a function definition because its last field, PointerToNextFunction, lies where
  // a tag keeps its end index: the index of the first symbol after the members. The caller works
  // that index out, counting the aux record as one entry.
  std::string y = symbol(tag, -2, "IMAGE_SYM_TYPE_STRUCT", "IMAGE_SYM_CLASS_STRUCT_TAG") +
                  "    FunctionDefinition:\n      TagIndex: 0\n      TotalSize: 8\n"
                  "      PointerToLinenumber: 0\n      PointerToNextFunction: " +
                  std::to_string(end) + "\n";
  // Members are placed four bytes apart, x at 0 and y at 4, which agrees with the fixed TotalSize
  // of 8 for two members of four bytes. A longer list would need that size changed.
  unsigned offset = 0;
  for (auto &m : members) {
    y += symbol(m.first, -1, m.second, "IMAGE_SYM_CLASS_MEMBER_OF_STRUCT", offset);
    offset += 4;
  }
  return y;
}

// The .text symbol always takes index 0, so the symbols passed in start at index 1, and end
// indexes given to struct_tag() rely on this. The section holds two one-byte return instructions,
// which gives functions at values 0 and 1 valid code.
std::string object_yaml(const std::string &symbols) {
  return "--- !COFF\nheader:\n  Machine: IMAGE_FILE_MACHINE_AMD64\n  Characteristics: []\n"
         "sections:\n  - Name: .text\n    Characteristics: [ IMAGE_SCN_CNT_CODE, "
         "IMAGE_SCN_MEM_EXECUTE, IMAGE_SCN_MEM_READ ]\n    Alignment: 4\n    SectionData: 'C3C3'\n"
         "symbols:\n" +
         symbol(".text", 1, "IMAGE_SYM_TYPE_NULL", "IMAGE_SYM_CLASS_STATIC") + symbols;
}

// An external function in section 1, which is .text in object_yaml(); value is its offset there.
std::string function(const std::string &name, unsigned value = 0) {
  return "  - Name: '" + name + "'\n    Value: " + std::to_string(value) +
         "\n    SectionNumber: 1\n    SimpleType: IMAGE_SYM_TYPE_NULL\n"
         "    ComplexType: IMAGE_SYM_DTYPE_FUNCTION\n    StorageClass: IMAGE_SYM_CLASS_EXTERNAL\n";
}

// The names of the image's symbol records, in order.
std::vector<std::string> symbol_names(const std::string &image) {
  std::vector<std::string> out;
  for (Block &b : readobj_blocks("--symbols", image, "Symbol"))
    out.push_back(b["Name"]);
  return out;
}

size_t count(const std::vector<std::string> &v, const std::string &s) {
  size_t n = 0;
  for (const std::string &x : v)
    n += x == s;
  return n;
}

// A structure that an earlier input wrote with the same members is not
// written again; one with other members, or the second copy in one input,
// is.
TEST(CoffImages, DebuggingTypeRecordsMerged) {
  Dir d;
  const std::vector<std::pair<std::string, std::string>> ints = {{"x", "IMAGE_SYM_TYPE_INT"},
                                                                 {"y", "IMAGE_SYM_TYPE_INT"}};
  // Differs from ints in the type of y alone; names and offsets agree, so a merge that compared
  // less than the types would wrongly drop this copy.
  const std::vector<std::pair<std::string, std::string>> other = {{"x", "IMAGE_SYM_TYPE_INT"},
                                                                  {"y", "IMAGE_SYM_TYPE_LONG"}};
  // Indexes: .text 0, tag 1 (aux 2), members 3 and 4, then 5.
  ASSERT_TRUE(xt::yaml2obj(object_yaml(struct_tag("point", 5, ints) + function("start")),
                           d.dir + "/a.o"));
  ASSERT_TRUE(xt::yaml2obj(object_yaml(struct_tag("point", 5, ints) + function("second")),
                           d.dir + "/b.o"));
  ASSERT_TRUE(xt::yaml2obj(object_yaml(struct_tag("point", 5, other) + function("third")),
                           d.dir + "/c.o"));
  // Twice in one input: both written.
  ASSERT_TRUE(xt::yaml2obj(object_yaml(struct_tag("pair", 5, ints) + struct_tag("pair", 9, ints) +
                                       function("fourth", 1)),
                           d.dir + "/e.o"));
  // Input order matters, because the first copy of a structure is the one kept. In e.o the second
  // pair has index 5, its aux record 6 and its members 7 and 8, hence its end index of 9.
  ASSERT_TRUE(d.ours("--entry=start -o out.exe a.o b.o c.o e.o"));
  std::vector<std::string> names = symbol_names(d.dir + "/out.exe");
  EXPECT_EQ(count(names, "point"), 2u);  // a's and c's
  EXPECT_EQ(count(names, "pair"), 2u);
  // One x for each structure written, two of point and two of pair. A higher count would mean that
  // b's members stayed behind without their tag.
  EXPECT_EQ(count(names, "x"), 4u);
  // Functions that follow a dropped or repeated structure must still come through once, as second
  // does in b.o.
  for (const char *f : {"start", "second", "third", "fourth"})
    EXPECT_EQ(count(names, f), 1u) << f;
  size_t tags = 0;
  for (Block &b : readobj_blocks("--symbols", d.dir + "/out.exe", "Symbol"))
    tags += b["StorageClass"].find("StructTag") != std::string::npos;
  EXPECT_EQ(tags, 4u);
}

// The task-link pass: the defined globals of the output are written as
// static symbols; the program is linked as before.
TEST(CoffImages, TaskLinkWritesGlobalsAsStatics) {
  ASSERT_TRUE(xt::tool_present("wine"));
  Dir d;
  // noinline keeps a real call to helper, which reads shared_value, so the run depends on both a
  // function and a variable whose symbols change class.
  ASSERT_TRUE(d.cc("main", std::string(kPut) + R"(
int shared_value = 4;
__attribute__((noinline)) int helper(int x) { return x * shared_value; }
void start(void) { put("task\n"); ExitProcess(helper(5)); }
)"));
  ASSERT_TRUE(d.implib("k32", "LIBRARY kernel32.dll\nEXPORTS\nExitProcess\nGetStdHandle\nWriteFile\n"));
  ASSERT_TRUE(d.ours("--task-link --entry=start -o task.exe main.o libk32.a"));
  // The control: the same inputs without the option, so the change of class can be put down to
  // --task-link.
  ASSERT_TRUE(d.ours("--entry=start -o plain.exe main.o libk32.a"));
  // Maps each symbol name to its class; of records that share a name the last one stays. A name
  // missing from the image reads as an empty string below and fails the comparison.
  auto classes = [](const std::string &image) {
    std::map<std::string, std::string> out;
    for (Block &b : readobj_blocks("--symbols", image, "Symbol"))
      out[b["Name"]] = b["StorageClass"];
    return out;
  };
  std::map<std::string, std::string> task = classes(d.dir + "/task.exe"),
                                     plain = classes(d.dir + "/plain.exe");
  for (const char *name : {"start", "helper", "shared_value"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(plain[name], "External (0x2)");
    EXPECT_EQ(task[name], "Static (0x3)");
  }
  xt::RunResult r = run_image(d.dir, "task.exe");
  EXPECT_EQ(r.out, "task\n");
  // helper(5) is 5 * 4 = 20.
  EXPECT_EQ(r.status, 20);
}

/* ---------------------------------------------------------------- */
/* Damaged inputs.                                                  */

// Short import members of an llvm-dlltool library, damaged: the link fails
// with the member's fault, not with a machine the member does not name.
TEST(CoffImages, DamagedShortImportMembersNameTheirFault) {
  Dir d;
  ASSERT_TRUE(d.implib("k", "LIBRARY k.dll\nEXPORTS\nfoo\n"));
  // The call to foo makes the linker take the import member out of the library; an unused member
  // could go unread and its damage unnoticed.
  ASSERT_TRUE(d.cc("s", "int foo(void);\nvoid start(void) { foo(); }\n"));
  std::vector<uint8_t> lib = xt::read_bytes(d.dir + "/libk.a");
  // Start of a short import header: a zero word, 0xffff, version 0 and the machine 0x8664 with its
  // low byte first. The search finds the first such member, and h is its offset in the archive.
  static const uint8_t sig[] = {0, 0, 0xff, 0xff, 0, 0, 0x64, 0x86};
  auto at = std::search(lib.begin(), lib.end(), sig, sig + 8);
  ASSERT_NE(at, lib.end());
  const size_t h = static_cast<size_t>(at - lib.begin());
  // The size of the strings after the 20-byte header, read low byte first from offset 12. The
  // three low bytes are enough for a library this small; the fourth, at offset 15, is what the
  // first case damages.
  const uint32_t strings = lib[h + 12] | lib[h + 13] << 8 | lib[h + 14] << 16;
  // The patches capture nothing, so they convert to plain function pointers. The string size is
  // handed over for the one case that must find the last string byte.
  struct Case {
    const char *what;
    void (*patch)(std::vector<uint8_t> &b, size_t h, uint32_t strings);
    const char *message;  // null: no message of its own
  };
  // Setting the top size byte to 0x7f claims about 2 GiB of strings. The last string byte, at 20 +
  // n - 1, is the terminator of the DLL name. Offset 18 packs the import type in its low two bits,
  // where 0 to 2 are defined, and the name type in the three bits above, where 5 is not; each of
  // those two patches keeps the other's field intact, so one fault shows at a time.
  const Case cases[] = {
      {"strings larger than the member",
       [](std::vector<uint8_t> &b, size_t h, uint32_t) { b[h + 15] = 0x7f; }, nullptr},
      {"names without a terminator",
       [](std::vector<uint8_t> &b, size_t h, uint32_t n) { b[h + 20 + n - 1] = 'x'; },
       "string not null terminated in ILF object file"},
      {"import type 3",
       [](std::vector<uint8_t> &b, size_t h, uint32_t) { b[h + 18] = (b[h + 18] & ~3) | 3; },
       "unrecognized import type; 3"},
      {"name type 5",
       [](std::vector<uint8_t> &b, size_t h, uint32_t) { b[h + 18] = (b[h + 18] & 3) | (5 << 2); },
       "unrecognized import name type; 5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages a fresh copy, so faults do not add up.
    std::vector<uint8_t> b = lib;
    c.patch(b, h, strings);
    xt::write_bytes(d.dir + "/libbad.a", b);
    xt::RunResult r = link(d.dir, d.m() + "--entry=start -o out.exe s.o libbad.a");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.find("machine type"), std::string::npos) << r.out;
    // A sanitizer report can also end the tool with status 1, so the status alone would not tell a
    // refusal from a memory error.
    EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
    if (c.message)
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    // The message has to name the archive and the member, which dlltool calls after the DLL.
    EXPECT_NE(r.out.find("libbad.a(k.dll)"), std::string::npos) << r.out;
  }
}

// An object whose section claims 4 GiB of data in a file of a few hundred
// bytes: the link fails as truncated, and no buffer of that size is made.
TEST(CoffImages, SectionLargerThanItsFileFailsTheLink) {
  Dir d;
  ASSERT_TRUE(xt::yaml2obj(object_yaml(function("start")), d.dir + "/big.o"));
  std::vector<uint8_t> o = xt::read_bytes(d.dir + "/big.o");
  // Makes sure that the object is small, so the size set below certainly runs past its end.
  ASSERT_LT(o.size(), 1024u);
  // An object has no optional header, so the section table starts right after the 20-byte file
  // header; the size lies 16 bytes into an entry. Four 0xff bytes give 4 GiB less one.
  for (int i = 0; i < 4; i++)
    o[20 + 16 + i] = 0xff;  // the first section's SizeOfRawData
  xt::write_bytes(d.dir + "/big.o", o);
  // Under the sanitizers a buffer of 4 GiB is refused outright.
  struct rusage after;
  // Written out instead of calling link(), because the environment setting has to stand directly
  // before the tool. The limit is 256 MiB, far below the claimed size and ample for this small
  // link.
  xt::RunResult r = xt::run("cd " + xt::quote(d.dir) +
                            " && ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size="
                            "268435456 " + xt::quote(xt::tool_path("xol-link")) + " " + d.m() +
                            "--entry=start -o out.exe big.o 2>&1");
  // Reports the largest child this process has waited for, not just the link above, so the bound
  // below also covers tools run earlier. Linux counts ru_maxrss in KiB, which makes the bound 512
  // MiB.
  getrusage(RUSAGE_CHILDREN, &after);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("file truncated"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
  EXPECT_LT(after.ru_maxrss, 512 * 1024);
}

// Counts and COMDAT records of hostile objects: the link fails with the
// fault (or links without the damaged sections), never a crash or a hang.
TEST(CoffImages, HostileCountsAndComdatRecords) {
  Dir d;
  auto comdat = [](const std::string &name, unsigned number, const char *selection) {
    return "  - Name: '" + name + "'\n    Characteristics: [ IMAGE_SCN_CNT_INITIALIZED_DATA, "
           "IMAGE_SCN_LNK_COMDAT, IMAGE_SCN_MEM_READ ]\n    Alignment: 4\n    SectionData: "
           "'01020304'\n";
    (void)number;
    (void)selection;
  };
  // The section symbol with its aux record, where Number names the section this one is associated
  // with, counting from 1. As .text is section 1, the first COMDAT section is 2. Number 99 thus
  // names nothing, while 2 and 3 naming each other form a loop that a walk along the associations
  // must not follow forever.
  auto comdat_symbol = [](const std::string &name, int section, unsigned number,
                          const char *selection) {
    return "  - Name: '" + name + "'\n    Value: 0\n    SectionNumber: " +
           std::to_string(section) +
           "\n    SimpleType: IMAGE_SYM_TYPE_NULL\n    ComplexType: IMAGE_SYM_DTYPE_NULL\n"
           "    StorageClass: IMAGE_SYM_CLASS_STATIC\n    SectionDefinition:\n      Length: 4\n"
           "      NumberOfRelocations: 0\n      NumberOfLinenumbers: 0\n      CheckSum: 0\n"
           "      Number: " + std::to_string(number) + "\n      Selection: " + selection + "\n";
  };
  // Like the start of object_yaml(), but it stops before the symbols so that a case can add
  // sections after .text.
  const std::string header =
      "--- !COFF\nheader:\n  Machine: IMAGE_FILE_MACHINE_AMD64\n  Characteristics: []\n"
      "sections:\n  - Name: .text\n    Characteristics: [ IMAGE_SCN_CNT_CODE, "
      "IMAGE_SCN_MEM_EXECUTE, IMAGE_SCN_MEM_READ ]\n    Alignment: 4\n    SectionData: 'C3'\n";
  // The COMDAT objects are linked twice, beside an object with the entry.
  const std::string text_symbols =
      symbol(".text", 1, "IMAGE_SYM_TYPE_NULL", "IMAGE_SYM_CLASS_STATIC");
  ASSERT_TRUE(xt::yaml2obj(object_yaml(function("start")), d.dir + "/s.o"));
  // A case without a patch carries its damage in the YAML itself. message also decides how the
  // object is linked: with one, alone; without one, twice beside s.o.
  struct Case {
    const char *what;
    std::string yaml;
    void (*patch)(std::vector<uint8_t> &o);
    const char *message;  // null: the link may succeed
  };
  // Offsets of 20 and up fall in the first section header: relocation count at 32, line-number
  // count at 34. A count of 65535 needs 655350 bytes of relocations at 10 bytes each, far more
  // than the file has. The symbol count is at 12 in the file header; 0x0fffffff records of 18
  // bytes come to 4831838190 bytes, which no longer fits in 32 bits, so a size computed in that
  // width would wrap.
  const std::vector<Case> cases = {
      {"relocation count past the file", object_yaml(function("start")),
       [](std::vector<uint8_t> &o) { o[20 + 32] = 0xff, o[20 + 33] = 0xff; }, "file truncated"},
      {"line-number count past the file", object_yaml(function("start")),
       [](std::vector<uint8_t> &o) {
         // Offset 64 lies inside the file, so the table starts in bounds and it is the count that
         // carries it past the end.
         o[20 + 28] = 0x40;  // PointerToLinenumbers
         o[20 + 34] = 0xff, o[20 + 35] = 0xff;
       },
       "file truncated"},
      {"symbol count past the file", object_yaml(function("start")),
       [](std::vector<uint8_t> &o) { o[12] = 0xff, o[13] = 0xff, o[14] = 0xff, o[15] = 0x0f; },
       "file truncated"},
      {"associative section naming an absent section",
       header + comdat(".rdata$a", 0, "") + "symbols:\n" + text_symbols +
           comdat_symbol(".rdata$a", 2, 99, "IMAGE_COMDAT_SELECT_ASSOCIATIVE"),
       nullptr, nullptr},
      {"associative sections naming each other",
       header + comdat(".rdata$a", 0, "") + comdat(".rdata$b", 0, "") + "symbols:\n" +
           text_symbols + comdat_symbol(".rdata$a", 2, 3, "IMAGE_COMDAT_SELECT_ASSOCIATIVE") +
           comdat_symbol(".rdata$b", 3, 2, "IMAGE_COMDAT_SELECT_ASSOCIATIVE"),
       nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(xt::yaml2obj(c.yaml, d.dir + "/h.o"));
    if (c.patch) {
      std::vector<uint8_t> o = xt::read_bytes(d.dir + "/h.o");
      c.patch(o);
      xt::write_bytes(d.dir + "/h.o", o);
    }
    // Garbage collection follows associations between sections on its own path, so each case is
    // linked with and without it.
    for (const char *gc : {"", "--gc-sections "}) {
      SCOPED_TRACE(gc);
      // The objects with a message define start themselves. The COMDAT ones do not, so s.o
      // supplies it, and giving h.o twice makes the second copy of each COMDAT section a duplicate
      // to resolve.
      xt::RunResult r = link(d.dir, d.m() + gc + "--entry=start -o out.exe " +
                                         (c.message ? "h.o" : "s.o h.o h.o"));
      EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
      // A crash reaches the shell as a status above 128, so it fails here even where the link is
      // allowed to succeed.
      EXPECT_TRUE(r.status == 0 || r.status == 1) << r.out;
      if (c.message) {
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
      }
    }
  }
}

// An archive member cut short by the end of its archive is refused.
TEST(CoffImages, TruncatedArchiveMemberFailsTheLink) {
  Dir d;
  ASSERT_TRUE(d.cc("f", "int f(void) { return 42; }\nint g(void) { return 43; }\n"));
  // The reference to f makes the linker load the member through the archive's symbol index;
  // otherwise its contents might never be read.
  ASSERT_TRUE(d.cc("m", "int f(void);\nvoid start(void) { f(); }\n"));
  ASSERT_EQ(sh(d.dir, "llvm-ar rcs libf.a f.o"), "");
  std::vector<uint8_t> a = xt::read_bytes(d.dir + "/libf.a");
  // f.o is the last member, so the missing 24 bytes come from its contents, while its header still
  // states the full size. The cut is longer than the single padding byte an archive may end with.
  a.resize(a.size() - 24);
  xt::write_bytes(d.dir + "/libt.a", a);
  xt::RunResult r = link(d.dir, d.m() + "--entry=start -o out.exe m.o libt.a");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("file truncated"), std::string::npos) << r.out;
}

}  // namespace
