// Linking PE images and DLLs with the xol-link driver (-m i386pep / i386pe):
// programs made from clang objects and llvm-dlltool import libraries run
// under wine and print what the same objects linked by ld.lld print;
// llvm-readobj checks the images; hostile objects fail the link cleanly.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "coff/coff-internal.h"
#include "coff/coff_fixtures.h"
#include "coff/coff-link.h"
#include "coff/xol-cofflink.h"
#include "common/testutil.h"

using namespace coff_test;

namespace {

// An empty result means success, so callers compare it with "" or test empty(). On any nonzero
// status the text holds the command and its output, ready for an assertion message.
std::string sh(const std::string &dir, const std::string &cmd) {
  // Windows-style tools get names relative to the directory: they may read
  // an absolute path as an option.
  xt::RunResult r = xt::run("cd " + xt::quote(dir) + " && " + cmd + " 2>&1");
  return r.status == 0 ? std::string() : "failed: " + cmd + "\n" + r.out;
}

// The environment variable wins over the directory compiled in, so a built test can be pointed at
// another build tree. A variable set to an empty string still counts as set and gives the path
// "/tests/xol-link".
std::string binary_dir() {
  const char *bin = getenv("XOL_BINARY_DIR");
  return std::string(bin ? bin : XOL_BINARY_DIR);
}

std::string xol_link() { return binary_dir() + "/tests/xol-link"; }


// The output and messages of a link by the driver (status in *status).
std::string our_link(const std::string &dir, const std::string &args, int *status) {
  // Unlike sh, this returns the text whatever the status is, since the tests of failing links look
  // for a message in it. The caller must check the status itself.
  xt::RunResult r = xt::run("cd " + xt::quote(dir) + " && " + xol_link() + " " + args + " 2>&1");
  *status = r.status;
  return r.out;
}

const char *const kRuntime = kPeRuntime;

const char kRuntimeDecls[] = R"(typedef void *HANDLE;
void put(const char *s);
void num(int v);
__declspec(dllimport) void __stdcall ExitProcess(unsigned);
)";

// A function that a test program imports from kernel32 must be listed here, or the link ends with
// an undefined symbol. The i386 names carry the stdcall suffix with the bytes of arguments, as
// clang emits them: WriteFile takes five 4-byte arguments, hence @20. On x86-64 there is no such
// suffix.
std::string kernel32_def(bool x64) {
  if (x64)
    return "LIBRARY kernel32.dll\nEXPORTS\nExitProcess\nGetStdHandle\nWriteFile\nLoadLibraryA\n"
           "GetProcAddress\nGetModuleHandleA\nFindResourceA\nLoadResource\nLockResource\n"
           "SizeofResource\nRtlLookupFunctionEntry\n";
  return "LIBRARY kernel32.dll\nEXPORTS\nExitProcess@4\nGetStdHandle@4\nWriteFile@20\n"
         "LoadLibraryA@4\nGetProcAddress@8\n";
}

// A directory with the runtime object and the kernel32 import library.
struct Work {
  // Must be declared before dir, whose initializer reads tmp.path(): members are initialized in
  // the order of declaration.
  xt::TempDir tmp;
  std::string dir = tmp.path();
  // Picks the compiler target, the linker emulation, the dlltool machine and the set of kernel32
  // names together, so that all the files of one directory are for the same machine.
  bool x64;
  explicit Work(bool x = true) : x64(x) {}
  std::string target() const { return x64 ? "x86_64-w64-mingw32" : "i686-w64-mingw32"; }
  std::string emulation() const { return x64 ? "i386pep" : "i386pe"; }
  // Compiles NAME (written with TEXT) to NAME.o.
  ::testing::AssertionResult cc(const std::string &name, const std::string &text,
                                const std::string &flags = "-O1") {
    // Source and object share the directory and the base name, so link commands can name the
    // object without a path. Compiling the same name again replaces both files.
    xt::write_file(dir + "/" + name + ".c", text);
    std::string e = sh(dir, "clang --target=" + target() + " " + flags + " -c " + name +
                                ".c -o " + name + ".o");
    if (!e.empty())
      return ::testing::AssertionFailure() << e;
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult implib(const std::string &lib, const std::string &def) {
    // The name of the library and the name of the DLL are separate: "k32" gives k32.def and
    // libk32.a, while the LIBRARY line inside the definition decides which DLL the image asks the
    // loader for.
    xt::write_file(dir + "/" + lib + ".def", def);
    // With -k the stdcall suffix is dropped from the imported name only. The i386 objects still
    // link against the symbol with @4, but the image asks for plain ExitProcess, the name under
    // which the DLL exports it.
    std::string e = sh(dir, std::string("llvm-dlltool -m ") + (x64 ? "i386:x86-64" : "i386") +
                                (x64 ? "" : " -k") + " -d " + lib + ".def -l lib" + lib + ".a");
    if (!e.empty())
      return ::testing::AssertionFailure() << e;
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult base() {
    // Must succeed before any link that names rt.o or libk32.a. The first step that fails is
    // returned as it is, so the assertion shows that tool's own message.
    auto r = cc("rt", kRuntime);
    if (!r)
      return r;
    return implib("k32", kernel32_def(x64));
  }
  // Links ARGS (without -m and -o) with the driver into OURS and with
  // ld.lld into REF.
  ::testing::AssertionResult link_both(const std::string &args, const std::string &ours,
                                       const std::string &ref) {
    // Both linkers get the same arguments and differ only in the output name, which makes the two
    // images comparable. The driver goes first: if it fails, ld.lld is not run and REF is not
    // written.
    int status = 0;
    std::string msg = our_link(dir, "-m " + emulation() + " -o " + ours + " " + args, &status);
    if (status != 0)
      return ::testing::AssertionFailure() << "xol-link " << args << ":\n" << msg;
    std::string e = sh(dir, "ld.lld -m " + emulation() + " -o " + ref + " " + args);
    if (!e.empty())
      return ::testing::AssertionFailure() << e;
    return ::testing::AssertionSuccess();
  }
};

// llvm-readobj's data directory of IMAGE: name -> value.
Block directories(const std::string &image) {
  // An image whose headers cannot be read gives an empty Block, which expect_directories_inside
  // rejects before it looks at any key.
  std::vector<Block> b = readobj_blocks("--file-headers", image, "DataDirectory");
  return b.empty() ? Block() : b[0];
}

// Returns -1 when the header or the key is missing. The sizes and addresses compared by the tests
// are not negative, so a missing value fails the comparison instead of passing as zero.
long long header_value(const std::string &image, const std::string &key) {
  std::vector<Block> b = readobj_blocks("--file-headers", image, "ImageOptionalHeader");
  if (b.empty() || !b[0].count(key))
    return -1;
  return number(b[0][key]);
}

// Addresses are relative to the image base, in the same terms as the data directories and the
// entry point, so they compare without any adjustment.
struct SectionView {
  std::string name;
  uint64_t rva, vsize;
};

std::vector<SectionView> sections_of(const std::string &image) {
  std::vector<SectionView> out;
  for (Block &b : readobj_blocks("--sections", image, "Section")) {
    std::string n = b["Name"];
    // llvm-readobj prints the raw bytes of the name after it, as in ".text (2E 74 65 ...)", so the
    // name is cut at the first space. Without a space the whole value is kept.
    out.push_back({n.substr(0, n.find(' ')), static_cast<uint64_t>(number(b["VirtualAddress"])),
                   static_cast<uint64_t>(number(b["VirtualSize"]))});
  }
  return out;
}

// Every data directory lies inside one section of IMAGE.
void expect_directories_inside(const std::string &image) {
  Block d = directories(image);
  ASSERT_FALSE(d.empty()) << image;
  std::vector<SectionView> secs = sections_of(image);
  for (auto &kv : d) {
    const std::string &key = kv.first;
    // The directory keys come in pairs, such as TLSTableRVA and TLSTableSize. The loop is driven
    // by the RVA keys and builds the matching size key by replacing the last three letters.
    if (key.size() < 3 || key.compare(key.size() - 3, 3, "RVA") != 0)
      continue;
    std::string size_key = key.substr(0, key.size() - 3) + "Size";
    uint64_t rva = static_cast<uint64_t>(number(kv.second));
    uint64_t size = d.count(size_key) ? static_cast<uint64_t>(number(d[size_key])) : 0;
    // Both fields zero is how an image says that it has no such directory. One zero field with the
    // other set is still checked.
    if (rva == 0 && size == 0)
      continue;
    // Start and end are tested against the same section, so a directory that runs from one section
    // into the next fails. With a section at 0x1000 of size 0x200, a directory at 0x1100 may have
    // up to 0x100 bytes. A section with virtual size 0 counts as one byte long.
    bool inside = false;
    for (const SectionView &s : secs)
      inside |= rva >= s.rva && rva + size <= s.rva + std::max<uint64_t>(s.vsize, 1);
    EXPECT_TRUE(inside) << image << ": " << key << " " << std::hex << rva << " size " << size;
  }
}

// The base-relocation entries of IMAGE (type, rva), padding left out.
std::vector<std::pair<std::string, uint64_t>> base_relocs(const std::string &image) {
  std::vector<std::pair<std::string, uint64_t>> out;
  // ABSOLUTE entries only fill a block up to a multiple of four bytes. Three real entries take 8 +
  // 3 * 2 = 14 bytes and get one filler, which would make the counts compared by the tests too
  // high.
  for (Block &b : readobj_blocks("--coff-basereloc", image, "Entry"))
    if (b["Type"] != "ABSOLUTE")
      out.push_back({b["Type"], static_cast<uint64_t>(number(b["Address"]))});
  return out;
}

// Absolute 32/64-bit relocations of an object (llvm-readobj -r lines).
size_t absolute_relocs(const std::string &object, bool x64) {
  // The result predicts how many base relocations an image needs. The space after DIR32 keeps out
  // DIR32NB, which is relative to the image base and does not change when the image moves; the
  // x86-64 ADDR32NB is left out for the same reason.
  xt::RunResult r = xt::run("llvm-readobj -r " + xt::quote(object));
  size_t n = 0;
  for (const std::string &line : xt::split_lines(r.out))
    if (line.find(x64 ? "IMAGE_REL_AMD64_ADDR64" : "IMAGE_REL_I386_DIR32 ") != std::string::npos)
      n++;
  return n;
}

/* ---------------------------------------------------------------- */
/* Programs under wine.                                             */

TEST(CoffLinkRun, ProgramCallsThroughTheImportTable) {
  // A missing wine fails the test rather than skipping it, so a machine without it cannot report
  // these links as checked.
  ASSERT_TRUE(xt::tool_present("wine"));
  Work w;
  ASSERT_TRUE(w.base());
  // The arrays of pointers put absolute addresses into the data, which the base relocation count
  // below depends on. The number printed is data[0] * 10 + data[2] = 3 * 10 + 4 = 34, so a pointer
  // to the wrong element shows in the output.
  ASSERT_TRUE(w.cc("main", std::string(kRuntimeDecls) + R"(
static const char *const words[] = {"calls ", "through ", "imports\n"};
static int data[4] = {3, 1, 4, 1};
int *const slots[] = {&data[0], &data[2]};
void start(void) {
  for (int i = 0; i < 3; i++) put(words[i]);
  num(*slots[0] * 10 + *slots[1]);
  ExitProcess(5);
}
)"));
  ASSERT_TRUE(w.link_both("--entry=start main.o rt.o libk32.a", "ours.exe", "ref.exe"));
  xt::RunResult ours = run_image(w.dir, "ours.exe"), ref = run_image(w.dir, "ref.exe");
  // The reference is compared with literal text first. If the program or wine itself is at fault,
  // this line fails as well, which tells such a failure from a bad link by the driver.
  EXPECT_EQ(ref.out, "calls through imports\n34\n");
  EXPECT_EQ(ours.out, ref.out);
  // The status is the argument given to ExitProcess, so 5 shows that the program reached its last
  // call and did not stop early.
  EXPECT_EQ(ours.status, 5);
  EXPECT_EQ(ours.status, ref.status);

  // The import directory and address table are image-relative.
  std::string img = w.dir + "/ours.exe";
  Block d = directories(img);
  long long image_size = header_value(img, "SizeOfImage");
  // An address that still included the image base would be far above SizeOfImage, so the two
  // bounds together show that the field is relative to the image.
  EXPECT_GT(number(d["ImportTableRVA"]), 0);
  EXPECT_LT(number(d["ImportTableRVA"]), image_size);
  EXPECT_GT(number(d["IATRVA"]), 0);
  EXPECT_LT(number(d["IATRVA"]), image_size);
  expect_directories_inside(img);
  std::vector<Block> imports = readobj_blocks("--coff-imports", img, "Import");
  // One descriptor stands for one DLL, however many functions are imported from it. The count is
  // asserted because the next line indexes the first element.
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0]["Name"], "kernel32.dll");
  // One base relocation for each absolute address the objects hold, and
  // each names a field that holds an address inside the image.
  auto relocs = base_relocs(img);
  // Calls to imported functions add nothing here: x86-64 code reaches the address table relative
  // to the instruction pointer, so only the pointers stored by the objects need a fixup. The i386
  // test has to add its jump stubs.
  EXPECT_EQ(relocs.size(), absolute_relocs(w.dir + "/main.o", true) +
                               absolute_relocs(w.dir + "/rt.o", true));
  for (auto &r : relocs)
    EXPECT_EQ(r.first, "DIR64");
}

TEST(CoffLinkRun, DllLoadedAtStartAndByNameAwayFromItsBase) {
  ASSERT_TRUE(xt::tool_present("wine"));
  Work w;
  ASSERT_TRUE(w.base());
  // The functions read their results through table and names, both arrays of absolute addresses.
  // Once the DLL is moved from its preferred base, the right sum and strings come out only if
  // every one of these pointers was relocated. The entry function counts process attaches, reason
  // 1.
  ASSERT_TRUE(w.cc("lib", R"(
static int values[] = {10, 20, 30};
int *const table[] = {&values[0], &values[1], &values[2]};
static const char *const names[] = {"ten", "twenty", "thirty"};
__declspec(dllexport) int sum(void) { int s = 0; for (int i = 0; i < 3; i++) s += *table[i]; return s; }
__declspec(dllexport) int twice(int x) { return 2 * x; }
__declspec(dllexport) const char *name_of(int i) { return names[i]; }
__declspec(dllexport) int counter = 41;
int attached;
int __stdcall entry(void *h, unsigned reason, void *r) { if (reason == 1) attached++; return 1; }
__declspec(dllexport) int attach_count(void) { return attached; }
)"));
  // Covers both ways into the DLL: imports bound at load time, among them the variable counter,
  // and lookups by name with GetProcAddress. The fallbacks -1 and "none" turn a failed lookup into
  // wrong output instead of a call through null.
  ASSERT_TRUE(w.cc("main", std::string(kRuntimeDecls) + R"(
__declspec(dllimport) HANDLE __stdcall LoadLibraryA(const char *);
__declspec(dllimport) void *__stdcall GetProcAddress(HANDLE, const char *);
__declspec(dllimport) int sum(void);
__declspec(dllimport) int counter;
__declspec(dllimport) const char *name_of(int);
__declspec(dllimport) int attach_count(void);
void start(void) {
  num(sum());
  num(counter);
  put(name_of(1)); put("\n");
  num(attach_count());
  HANDLE h = LoadLibraryA("lib.dll");
  int (*tw)(int) = (int (*)(int))GetProcAddress(h, "twice");
  num(tw ? tw(21) : -1);
  const char *(*nm)(int) = (const char *(*)(int))GetProcAddress(h, "name_of");
  put(nm ? nm(2) : "none"); put("\n");
  ExitProcess(0);
}
)"));
  // The DATA mark means that counter gets an import slot but no jump stub, since a stub would be
  // code where the program expects an int. The functions have no mark and get both.
  ASSERT_TRUE(w.implib("lib", "LIBRARY lib.dll\nEXPORTS\nsum\ntwice\nname_of\nattach_count\n"
                              "counter DATA\n"));
  // The DLL asks for the executable's base: the loader moves it.
  ASSERT_TRUE(w.link_both("--shared --entry=entry --image-base=0x140000000 lib.o", "lib.dll",
                          "libref.dll"));
  ASSERT_TRUE(w.link_both("--entry=start main.o rt.o liblib.a libk32.a", "ours.exe", "ref.exe"));
  xt::RunResult ours = run_image(w.dir, "ours.exe");
  // In order: 10 + 20 + 30 from sum, the initial value of counter, names[1], one attach counted
  // before main ran, twice(21), and names[2] through the pointer found by name.
  EXPECT_EQ(ours.out, "60\n41\ntwenty\n1\n42\nthirty\n");
  EXPECT_EQ(ours.status, 0);
  // The reference executable runs with our DLL, ours with the reference DLL.
  EXPECT_EQ(run_image(w.dir, "ref.exe").out, ours.out);
  // So far lib.dll was the driver's own. It is kept under another name for the checks below, and
  // the reference DLL takes over the name that the executables import.
  ASSERT_EQ(sh(w.dir, "cp lib.dll lib-ours.dll && cp libref.dll lib.dll"), "");
  EXPECT_EQ(run_image(w.dir, "ours.exe").out, ours.out);

  std::string dll = w.dir + "/lib-ours.dll";
  std::vector<Block> exports = readobj_blocks("--coff-exports", dll, "Export");
  std::vector<std::string> names;
  for (Block &b : exports)
    names.push_back(b["Name"]);
  // The list is alphabetical although the source defines sum first: the loader finds exports by
  // binary search, so the name table must be sorted.
  EXPECT_EQ(names, (std::vector<std::string>{"attach_count", "counter", "name_of", "sum",
                                             "twice"}));
  EXPECT_NE(xt::run("llvm-readobj --file-headers " + xt::quote(dll)).out.find("IMAGE_FILE_DLL"),
            std::string::npos);
  expect_directories_inside(dll);
  EXPECT_EQ(base_relocs(dll).size(), absolute_relocs(w.dir + "/lib.o", true));
}

// The import library the driver writes for its DLL serves both linkers.
TEST(CoffLinkRun, ImportLibraryWrittenWithTheDll) {
  ASSERT_TRUE(xt::tool_present("wine"));
  Work w;
  ASSERT_TRUE(w.base());
  ASSERT_TRUE(w.cc("lib", R"(
__declspec(dllexport) int add3(int x) { return x + 3; }
__declspec(dllexport) int shared_value = 17;
)"));
  ASSERT_TRUE(w.cc("main", std::string(kRuntimeDecls) + R"(
__declspec(dllimport) int add3(int);
__declspec(dllimport) int shared_value;
void start(void) { num(add3(shared_value)); ExitProcess(0); }
)"));
  int status = 0;
  // Only the driver runs here, because the library it writes is what is being tested. Afterwards
  // both linkers read that same libown.a.
  std::string msg = our_link(
      w.dir, "-m i386pep --shared -o lib.dll --out-implib=libown.a lib.o", &status);
  ASSERT_EQ(status, 0) << msg;
  ASSERT_TRUE(w.link_both("--entry=start main.o rt.o libown.a libk32.a", "ours.exe", "ref.exe"));
  // The value 17 is fetched from the DLL and passed back to add3, giving 20, so both the data
  // import and the function import must work.
  EXPECT_EQ(run_image(w.dir, "ours.exe").out, "20\n");
  EXPECT_EQ(run_image(w.dir, "ref.exe").out, "20\n");
  std::string names = xt::run("llvm-nm " + w.dir + "/libown.a").out;
  // The __imp_ names are the address slots that dllimport code refers to. The two descriptor
  // symbols bring in the DLL's import descriptor and the null entry that ends the descriptor
  // table.
  for (const char *sym : {"__imp_add3", "__imp_shared_value", "__IMPORT_DESCRIPTOR_lib",
                          "__NULL_IMPORT_DESCRIPTOR"})
    EXPECT_NE(names.find(sym), std::string::npos) << names;
}

// A weak external nothing overrides resolves to its default, also for
// objects that refer to the name plainly, in whichever order they come.
TEST(CoffLinkRun, WeakExternalsTakeTheirDefault) {
  ASSERT_TRUE(xt::tool_present("wine"));
  Work w;
  ASSERT_TRUE(w.base());
  // hook is reached in two ways: called by name from main.o, and through a pointer stored next to
  // the weak definition. The weak attribute keeps the compiler from assuming which body the
  // pointer will reach.
  ASSERT_TRUE(w.cc("weak", "__attribute__((weak)) int hook(void) { return 1; }\n"
                           "int (*const hook_pointer)(void) = hook;\n"));
  ASSERT_TRUE(w.cc("strong", "int hook(void) { return 2; }\n"));
  ASSERT_TRUE(w.cc("main", std::string(kRuntimeDecls) + R"(
int hook(void);
extern int (*const hook_pointer)(void);
void start(void) { ExitProcess(hook() * 10 + hook_pointer()); }
)"));
  // The status is hook() * 10 + hook_pointer(), so 11 means that both references got the weak body
  // and 22 that both got the strong one. A status of 12 or 21 would show two references to one
  // name resolved differently.
  const struct {
    const char *objects;
    int status;
  } cases[] = {{"main.o weak.o", 11},
               {"weak.o main.o", 11},
               {"main.o weak.o strong.o", 22},
               {"main.o strong.o weak.o", 22}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.objects);
    ASSERT_TRUE(w.link_both(std::string("--entry=start ") + c.objects + " rt.o libk32.a",
                            "ours.exe", "ref.exe"));
    EXPECT_EQ(run_image(w.dir, "ref.exe").status, c.status);
    EXPECT_EQ(run_image(w.dir, "ours.exe").status, c.status);
  }
}

// A relocatable link (-r) gives an object that ld.lld links into the same
// program as the inputs themselves.
TEST(CoffLinkRun, RelocatableOutputLinksLikeItsInputs) {
  ASSERT_TRUE(xt::tool_present("wine"));
  Work w;
  ASSERT_TRUE(w.base());
  // parts needs relocations against local strings, while helper and helper_value are defined in
  // another input, so the combined object must carry both local and external references. The
  // number printed is 20 + offsets[1] = 22.
  ASSERT_TRUE(w.cc("main", std::string(kRuntimeDecls) + R"(
static const char *const parts[] = {"relocatable ", "output\n"};
extern int helper_value;
int helper(int);
void start(void) { put(parts[0]); put(parts[1]); num(helper(helper_value)); ExitProcess(3); }
)"));
  ASSERT_TRUE(w.cc("helper", "int helper_value = 20;\n"
                             "static int offsets[] = {1, 2};\n"
                             "int *const offset_ptr = &offsets[1];\n"
                             "int helper(int x) { return x + *offset_ptr; }\n"));
  int status = 0;
  // libk32.a is left out here and given to the final link instead, so the references to kernel32
  // must survive as undefined symbols in combined.o.
  std::string msg = our_link(w.dir, "-m i386pep -r -o combined.o main.o helper.o rt.o", &status);
  ASSERT_EQ(status, 0) << msg;
  // ld.lld does the final link both times. A difference between the two programs can then come
  // only from combined.o.
  ASSERT_EQ(sh(w.dir, "ld.lld -m i386pep --entry=start -o from-r.exe combined.o libk32.a"), "");
  ASSERT_EQ(sh(w.dir, "ld.lld -m i386pep --entry=start -o direct.exe main.o helper.o rt.o "
                      "libk32.a"),
            "");
  xt::RunResult r = run_image(w.dir, "from-r.exe");
  EXPECT_EQ(r.out, "relocatable output\n22\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(run_image(w.dir, "direct.exe").out, r.out);
  // The relocations of the inputs are all kept.
  auto count = [&](const std::string &obj) {
    size_t n = 0;
    for (const std::string &line : xt::split_lines(xt::run("llvm-readobj -r " + w.dir + "/" + obj).out))
      n += line.find("IMAGE_REL_AMD64_") != std::string::npos;
    return n;
  };
  // References between the inputs, such as the call to helper, keep their relocations even though
  // the target now sits in the same object: the final addresses are not known until the last link.
  EXPECT_EQ(count("combined.o"), count("main.o") + count("helper.o") + count("rt.o"));
}

TEST(CoffLinkRun, TlsCallbacksAndThreadVariables) {
  ASSERT_TRUE(xt::tool_present("wine"));
  Work w;
  ASSERT_TRUE(w.base());
  // The program's own TLS support: the directory, the index and the
  // callback list between .CRT$XLA and .CRT$XLZ.
  ASSERT_TRUE(w.cc("tls", R"(
typedef void(__stdcall *tls_callback)(void *, unsigned long, void *);
unsigned int _tls_index = 0;
__attribute__((section(".tls"))) char _tls_start = 0;
__attribute__((section(".tls$ZZZ"))) char _tls_end = 0;
__attribute__((section(".CRT$XLA"))) tls_callback __xl_a = 0;
__attribute__((section(".CRT$XLZ"))) tls_callback __xl_z = 0;
struct tls_directory {
  unsigned long long start, end, index, callbacks;
  unsigned zero_fill, characteristics;
};
const struct tls_directory _tls_used = {(unsigned long long)&_tls_start,
                                        (unsigned long long)&_tls_end,
                                        (unsigned long long)&_tls_index,
                                        (unsigned long long)(&__xl_a + 1), 0, 0};
)"));
  // The callbacks sit in XLB and XLC and must run in that order: seen goes from 0 to 7 and then to
  // 7 * 10 + 3 = 73. The reverse order would give 37, and no callbacks at all 0.
  ASSERT_TRUE(w.cc("main", std::string(kRuntimeDecls) + R"(
typedef void(__stdcall *tls_callback)(void *, unsigned long, void *);
static int seen;
static void __stdcall on_attach(void *h, unsigned long reason, void *r) {
  if (reason == 1) seen = seen * 10 + 7;
}
static void __stdcall second(void *h, unsigned long reason, void *r) {
  if (reason == 1) seen = seen * 10 + 3;
}
__attribute__((section(".CRT$XLB"), used)) tls_callback first_cb = on_attach;
__attribute__((section(".CRT$XLC"), used)) tls_callback second_cb = second;
__thread int per_thread = 1234;
__thread int zeroed;
void start(void) {
  num(seen);
  num(per_thread);
  per_thread += 1;
  num(per_thread + zeroed);
  ExitProcess(0);
}
)"));
  ASSERT_TRUE(w.link_both("--entry=start main.o tls.o rt.o libk32.a", "ours.exe", "ref.exe"));
  xt::RunResult ours = run_image(w.dir, "ours.exe"), ref = run_image(w.dir, "ref.exe");
  // The last number is 1234 + 1 + 0: zeroed must read as 0 although the directory's zero fill is
  // 0, so its bytes have to be part of the thread data template.
  EXPECT_EQ(ref.out, "73\n1234\n1235\n");
  EXPECT_EQ(ours.out, ref.out);
  Block d = directories(w.dir + "/ours.exe");
  // Four 8-byte addresses and two 4-byte fields make 40 bytes, the size of struct tls_directory in
  // the program.
  EXPECT_EQ(number(d["TLSTableSize"]), 40);
  EXPECT_NE(number(d["TLSTableRVA"]), 0);
  expect_directories_inside(w.dir + "/ours.exe");
}

TEST(CoffLinkRun, UnwindTablesKeptSortedAndFound) {
  ASSERT_TRUE(xt::tool_present("wine"));
  Work w;
  ASSERT_TRUE(w.base());
  // A function placed after the others by its section name has the first
  // row in its object's .pdata: the image's table must be sorted.
  ASSERT_TRUE(w.cc("main", std::string(kRuntimeDecls) + R"(
typedef struct { unsigned begin, end, unwind; } function_entry;
__declspec(dllimport) function_entry *__stdcall RtlLookupFunctionEntry(unsigned long long,
                                                                      unsigned long long *,
                                                                      void *);
extern char __ImageBase[];
__attribute__((section(".text$zz"), noinline)) int late(volatile int *p) {
  volatile int big[64];
  for (int i = 0; i < 64; i++) big[i] = p[0] + i;
  return big[p[1]];
}
__attribute__((noinline)) int middle(volatile int *p) {
  volatile int buf[8];
  buf[p[0] & 7] = 3;
  return buf[p[0] & 7] + late(p);
}
static void probe(void *fn) {
  unsigned long long base = 0;
  function_entry *e = RtlLookupFunctionEntry((unsigned long long)fn, &base, 0);
  put(e && (char *)base == __ImageBase &&
              e->begin == (unsigned)((char *)fn - __ImageBase) ? "found\n" : "missing\n");
}
void start(void) {
  volatile int v[2] = {1, 2};
  num(middle(v));
  probe((void *)late);
  probe((void *)middle);
  ExitProcess(0);
}
)"));
  ASSERT_TRUE(w.link_both("--entry=start main.o rt.o libk32.a", "ours.exe", "ref.exe"));
  xt::RunResult ours = run_image(w.dir, "ours.exe"), ref = run_image(w.dir, "ref.exe");
  // The lookup is a binary search over the table, so a row out of order could be missed even
  // though it is present. Both functions are probed because they sit in differently named code
  // sections.
  EXPECT_EQ(ref.out, "6\nfound\nfound\n");
  EXPECT_EQ(ours.out, ref.out);
  // llvm-readobj reads every unwind entry, in address order.
  std::string img = w.dir + "/ours.exe";
  xt::RunResult u = xt::run("llvm-readobj --unwind " + xt::quote(img) + " 2>&1");
  EXPECT_EQ(u.status, 0) << u.out;
  EXPECT_EQ(u.out.find("error"), std::string::npos) << u.out;
  std::vector<Block> ours_rows = readobj_blocks("--unwind", img, "RuntimeFunction");
  std::vector<Block> ref_rows = readobj_blocks("--unwind", w.dir + "/ref.exe", "RuntimeFunction");
  // The same number of rows as in the reference shows that sorting neither lost nor repeated an
  // entry.
  EXPECT_EQ(ours_rows.size(), ref_rows.size());
  std::vector<long long> starts;
  for (Block &b : ours_rows)
    starts.push_back(number(b["StartAddress"]));
  EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end()));
  Block d = directories(img);
  std::vector<SectionView> secs = sections_of(img);
  auto pdata = std::find_if(secs.begin(), secs.end(),
                            [](const SectionView &s) { return s.name == ".pdata"; });
  ASSERT_NE(pdata, secs.end());
  // A row is three 4-byte fields, begin, end and unwind, hence 12 bytes. The directory must cover
  // exactly the rows, starting where .pdata starts: padding counted into the size would be read as
  // further rows.
  EXPECT_EQ(static_cast<uint64_t>(number(d["ExceptionTableRVA"])), pdata->rva);
  EXPECT_EQ(static_cast<uint64_t>(number(d["ExceptionTableSize"])), 12 * ours_rows.size());
}

TEST(CoffLinkRun, ResourcesFromCvtresAreFoundAtRunTime) {
  ASSERT_TRUE(xt::tool_present("wine"));
  Work w;
  ASSERT_TRUE(w.base());
  // Covers a resource found by number, one found by name, and strings. String ids are stored in
  // blocks of 16, so 3 and 17 land in two different blocks and the string type gets two entries.
  xt::write_file(w.dir + "/res.rc",
                 "1 RCDATA { \"payload of resource one\\0\" }\n"
                 "STRINGTABLE { 3, \"three\" 17, \"seventeen\" }\n"
                 "NAMED RCDATA { \"named\\0\" }\n");
  // Two steps: the script becomes a .res file, and that becomes a COFF object. The machine given
  // to the second step must match the emulation of the link.
  ASSERT_EQ(sh(w.dir, "llvm-rc -no-preprocess -fo res.res res.rc"), "");
  ASSERT_EQ(sh(w.dir, "llvm-cvtres -machine:x64 -out:res.o res.res"), "");
  // show passes the number 10, the type RCDATA, in place of a pointer to a type name, as the
  // resource functions allow for small values. The data is printed as a C string, which is why the
  // script ends each payload with an explicit zero.
  ASSERT_TRUE(w.cc("main", std::string(kRuntimeDecls) + R"(
__declspec(dllimport) HANDLE __stdcall GetModuleHandleA(const char *);
__declspec(dllimport) HANDLE __stdcall FindResourceA(HANDLE, const char *, const char *);
__declspec(dllimport) HANDLE __stdcall LoadResource(HANDLE, HANDLE);
__declspec(dllimport) void *__stdcall LockResource(HANDLE);
__declspec(dllimport) unsigned __stdcall SizeofResource(HANDLE, HANDLE);
static void show(const char *name) {
  HANDLE m = GetModuleHandleA(0);
  HANDLE r = FindResourceA(m, name, (const char *)10);
  if (!r) { put("no resource\n"); return; }
  put((const char *)LockResource(LoadResource(m, r)));
  put("\n");
  num(SizeofResource(m, r));
}
void start(void) {
  show((const char *)1);
  show("NAMED");
  ExitProcess(0);
}
)"));
  ASSERT_TRUE(w.link_both("--entry=start main.o res.o rt.o libk32.a", "ours.exe", "ref.exe"));
  xt::RunResult ours = run_image(w.dir, "ours.exe"), ref = run_image(w.dir, "ref.exe");
  // The sizes include that final zero: 23 characters and one more make 24, and "named" makes 6.
  EXPECT_EQ(ref.out, "payload of resource one\n24\nnamed\n6\n");
  EXPECT_EQ(ours.out, ref.out);
  // llvm-readobj reads the same tree from both images.
  auto tree = [](const std::string &img) {
    std::string text = xt::run("llvm-readobj --coff-resources " + xt::quote(img)).out;
    std::string kept;
    for (const std::string &line : xt::split_lines(text))
      if (line.find("DataRVA") == std::string::npos && line.find("File:") == std::string::npos &&
          line.find("Data address") == std::string::npos &&
          line.find("Base Table Address") == std::string::npos)
        kept += line + "\n";
    return kept;
  };
  std::string ours_tree = tree(w.dir + "/ours.exe");
  // Checked before the comparison, as two empty dumps would be equal as well.
  EXPECT_NE(ours_tree.find("Type: STRINGTABLE (ID 6)"), std::string::npos) << ours_tree;
  EXPECT_EQ(ours_tree, tree(w.dir + "/ref.exe"));
  expect_directories_inside(w.dir + "/ours.exe");
}

/* ---------------------------------------------------------------- */
/* i386 images: checked with llvm-readobj (no 32-bit wine here).    */

TEST(CoffLinkI386, ImportsBaseRelocationsAndEntry) {
  Work w(false);
  ASSERT_TRUE(w.base());
  ASSERT_TRUE(w.cc("main", std::string(kRuntimeDecls) + R"(
static int data[3] = {1, 2, 3};
int *const ptrs[] = {&data[0], &data[1], &data[2]};
void start(void) { num(*ptrs[2]); ExitProcess(0); }
)"));
  ASSERT_TRUE(w.link_both("--entry=start main.o rt.o libk32.a", "ours.exe", "ref.exe"));
  std::string img = w.dir + "/ours.exe";
  std::vector<Block> imports = readobj_blocks("--coff-imports", img, "Import");
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0]["Name"], "kernel32.dll");
  // The whole dump is searched, because a descriptor lists several symbols and each of the three
  // must be there.
  std::string text = xt::run("llvm-readobj --coff-imports " + xt::quote(img)).out;
  for (const char *fn : {"ExitProcess", "GetStdHandle", "WriteFile"})
    EXPECT_NE(text.find(std::string("Symbol: ") + fn), std::string::npos) << text;
  // The objects' absolute addresses, and the jump stub of each of the
  // three imported functions.
  auto relocs = base_relocs(img);
  // A stub on i386 jumps through an address slot named by its absolute 32-bit address, so each
  // stub adds one fixup. This is why HIGHLOW entries appear for code too, not only for the
  // pointers in the data.
  EXPECT_EQ(relocs.size(), absolute_relocs(w.dir + "/main.o", false) +
                               absolute_relocs(w.dir + "/rt.o", false) + 3);
  for (auto &r : relocs)
    EXPECT_EQ(r.first, "HIGHLOW");
  EXPECT_EQ(header_value(img, "ImageBase"), 0x400000);
  // The entry point is relative to the image base. Zero, an absolute address or the -1 of a
  // missing header all fall outside the range of .text tested below.
  long long entry = header_value(img, "AddressOfEntryPoint");
  std::vector<SectionView> secs = sections_of(img);
  ASSERT_FALSE(secs.empty());
  EXPECT_EQ(secs[0].name, ".text");
  EXPECT_GE(static_cast<uint64_t>(entry), secs[0].rva);
  EXPECT_LT(static_cast<uint64_t>(entry), secs[0].rva + secs[0].vsize);
  expect_directories_inside(img);
}

/* ---------------------------------------------------------------- */
/* Objects made with yaml2obj.                                      */

std::string hex(const std::vector<uint8_t> &bytes) {
  // Upper case is needed: the result is compared with the dump of resource bytes that llvm-readobj
  // prints in upper case, besides serving as section data in the yaml text. The byte 0xc3 gives
  // "C3".
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

struct YamlReloc {
  // Offset of the field from the start of its section. It is written as given, so a test can place
  // it past the end of the data.
  uint32_t address;
  std::string symbol;  // empty: by index
  // Used only when symbol is empty. A raw index can point outside the symbol table, which a name
  // cannot.
  long index;
  std::string type;
};

struct YamlSection {
  std::string name;
  std::string characteristics;
  std::vector<uint8_t> data;
  std::vector<YamlReloc> relocs;
  unsigned alignment = 4;
};

// An x86-64 object with SECTIONS, a static symbol for each, and EXTRA
// symbol entries (yaml text).
std::string coff_yaml(const std::vector<YamlSection> &sections, const std::string &extra = "") {
  // The order of the symbols is part of the contract: one for each section comes first, so EXTRA
  // starts at the index equal to the number of sections. With .text and .data, the first extra
  // symbol has index 2. Tests that give raw indices rely on this.
  std::string y = "--- !COFF\nheader:\n  Machine: IMAGE_FILE_MACHINE_AMD64\n  Characteristics: []\n"
                  "sections:\n";
  for (const YamlSection &s : sections) {
    y += "  - Name: '" + s.name + "'\n    Characteristics: [ " + s.characteristics + " ]\n";
    y += "    Alignment: " + std::to_string(s.alignment) + "\n";
    y += "    SectionData: '" + hex(s.data) + "'\n";
    if (!s.relocs.empty()) {
      y += "    Relocations:\n";
      for (const YamlReloc &r : s.relocs) {
        y += "      - VirtualAddress: " + std::to_string(r.address) + "\n";
        if (r.symbol.empty())
          y += "        SymbolTableIndex: " + std::to_string(r.index) + "\n";
        else
          y += "        SymbolName: '" + r.symbol + "'\n";
        y += "        Type: " + r.type + "\n";
      }
    }
  }
  y += "symbols:\n";
  // COFF numbers sections from 1, because 0 in this field marks a symbol that no section of the
  // object defines.
  int n = 1;
  for (const YamlSection &s : sections) {
    y += "  - Name: '" + s.name + "'\n    Value: 0\n    SectionNumber: " + std::to_string(n++) +
         "\n    SimpleType: IMAGE_SYM_TYPE_NULL\n    ComplexType: IMAGE_SYM_DTYPE_NULL\n"
         "    StorageClass: IMAGE_SYM_CLASS_STATIC\n";
  }
  return y + extra;
}

const char kData[] =
    "IMAGE_SCN_CNT_INITIALIZED_DATA, IMAGE_SCN_MEM_READ, IMAGE_SCN_MEM_WRITE";
const char kCode[] = "IMAGE_SCN_CNT_CODE, IMAGE_SCN_MEM_EXECUTE, IMAGE_SCN_MEM_READ";

// With section 0 the value changes the meaning: 0 makes an undefined reference, and any other
// value makes a common symbol of that many bytes.
std::string global_symbol(const std::string &name, int section, unsigned value = 0,
                          const std::string &sclass = "IMAGE_SYM_CLASS_EXTERNAL") {
  return "  - Name: '" + name + "'\n    Value: " + std::to_string(value) +
         "\n    SectionNumber: " + std::to_string(section) +
         "\n    SimpleType: IMAGE_SYM_TYPE_NULL\n    ComplexType: IMAGE_SYM_DTYPE_NULL\n"
         "    StorageClass: " + sclass + "\n";
}

// Like global_symbol at value 0, but with the function type set. Used by the line number test,
// whose records refer to functions by symbol index.
std::string function_symbol(const std::string &name, int section) {
  return "  - Name: '" + name + "'\n    Value: 0\n    SectionNumber: " + std::to_string(section) +
         "\n    SimpleType: IMAGE_SYM_TYPE_NULL\n    ComplexType: IMAGE_SYM_DTYPE_FUNCTION\n"
         "    StorageClass: IMAGE_SYM_CLASS_EXTERNAL\n";
}

// An object whose .text holds "start", returning at once.
std::string start_object_yaml() {
  // The byte 0xc3 is the x86 return instruction. The resource tests need an entry point to link an
  // image, but they never run it.
  return coff_yaml({{".text", kCode, {0xc3}, {}}}, global_symbol("start", 1));
}

/* ---------------------------------------------------------------- */
/* Resource trees.                                                  */

struct Resource {
  uint32_t type, name, lang;
  std::vector<uint8_t> data;
};

struct Tree {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> rva_fields;  // offsets of the leaves' data addresses
  std::vector<uint32_t> tables;      // offsets of the tables: root, types, names
};

// Writes the low byte first, as COFF stores numbers. The vector is not grown: all four bytes must
// already exist.
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++)
    b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// A three-level tree of id entries; data blocks are 4-aligned unless
// PACKED.
Tree build_tree(const std::vector<Resource> &res, bool packed = false) {
  // The nested maps give each level in ascending id order, the order a resource directory must
  // have. The leaves are pointers into RES, so no data is copied. A type, name and language should
  // occur once per tree: a repeat would replace the earlier one.
  std::map<uint32_t, std::map<uint32_t, std::map<uint32_t, const Resource *>>> t;
  for (const Resource &r : res)
    t[r.type][r.name][r.lang] = &r;
  // A first pass computes the layout: all tables, then all leaves, then the data. A table takes 16
  // bytes plus 8 for each entry, and a leaf takes 16. For one resource of 3 bytes the three tables
  // take 24 each, so the leaf is at 72, its data at 88, and the total is 92.
  size_t size = 16 + 8 * t.size();
  for (auto &ty : t) {
    size += 16 + 8 * ty.second.size();
    for (auto &nm : ty.second)
      size += 16 + 8 * nm.second.size();
  }
  size_t leaves = size;
  size += 16 * res.size();
  size_t data = size;
  for (const Resource &r : res)
    size += packed ? r.data.size() : (r.data.size() + 3) & ~size_t(3);
  Tree out;
  out.bytes.assign((size + 3) & ~size_t(3), 0);
  std::vector<uint8_t> &b = out.bytes;
  size_t next_table = 0, next_leaf = leaves, next_data = data;
  // Reserves the next table and returns its offset. The count goes to offset 14, the number of id
  // entries; the number of named entries at offset 12 stays 0. The calls must match the sizes
  // computed above, or tables would run into the leaves.
  auto table = [&](size_t n) {
    size_t at = next_table;
    put16(b, at + 14, static_cast<uint32_t>(n));
    next_table += 16 + 8 * n;
    out.tables.push_back(static_cast<uint32_t>(at));
    return at;
  };
  size_t root = table(t.size());
  size_t i = 0;
  std::vector<std::pair<size_t, const decltype(t)::mapped_type *>> types;
  for (auto &ty : t) {
    put32(b, root + 16 + 8 * i, ty.first);
    // Remembers where the entry is, because the offset of the type's own table is known only once
    // that table is reserved in the next loop.
    types.push_back({root + 16 + 8 * i, &ty.second});
    i++;
  }
  for (auto &ty : types) {
    // Tables come out depth first: the root, a type, the names of that type, then the next type.
    // tables[1] is therefore the table of the first type.
    size_t tt = table(ty.second->size());
    // The high bit says that the offset leads to another table. The entries of the last level
    // leave it clear, which makes them point to a leaf.
    put32(b, ty.first + 4, 0x80000000u | static_cast<uint32_t>(tt));
    size_t j = 0;
    for (auto &nm : *ty.second) {
      size_t e = tt + 16 + 8 * j++;
      put32(b, e, nm.first);
      size_t nt = table(nm.second.size());
      put32(b, e + 4, 0x80000000u | static_cast<uint32_t>(nt));
      size_t k = 0;
      for (auto &lg : nm.second) {
        size_t le = nt + 16 + 8 * k++;
        put32(b, le, lg.first);
        put32(b, le + 4, static_cast<uint32_t>(next_leaf));
        // For now this is the offset within the section. The relocation that rsrc_yaml adds for
        // each rva_fields entry makes the linker turn it into an address relative to the image.
        put32(b, next_leaf, static_cast<uint32_t>(next_data));
        put32(b, next_leaf + 4, static_cast<uint32_t>(lg.second->data.size()));
        out.rva_fields.push_back(static_cast<uint32_t>(next_leaf));
        std::copy(lg.second->data.begin(), lg.second->data.end(), b.begin() + next_data);
        // Must advance by the same rounding as the size computed above, or the last blocks would
        // be written past the end of the buffer.
        next_data += packed ? lg.second->data.size() : (lg.second->data.size() + 3) & ~size_t(3);
        next_leaf += 16;
      }
    }
  }
  return out;
}

std::string rsrc_yaml(const Tree &tree) {
  YamlSection s{".rsrc", "IMAGE_SCN_CNT_INITIALIZED_DATA, IMAGE_SCN_MEM_READ", tree.bytes, {}};
  // Each relocation is against the section's own symbol, at offset 0, so the offset already in the
  // field acts as the addend. ADDR32NB leaves out the image base, as resource leaves require.
  for (uint32_t at : tree.rva_fields)
    s.relocs.push_back({at, ".rsrc", 0, "IMAGE_REL_AMD64_ADDR32NB"});
  return coff_yaml({s});
}

// A string-table block: strings at the given positions, the others empty.
std::vector<uint8_t> string_block(const std::map<int, std::string> &strings) {
  // A block has 16 strings, each a 16-bit length followed by 16-bit characters, so it takes 32
  // bytes plus 2 for each character. The string id is (block - 1) * 16 + position: position 5 of
  // block 2 is string 21. Only short ASCII text fits, as the high bytes are written as 0.
  std::vector<uint8_t> b;
  for (int i = 0; i < 16; i++) {
    auto it = strings.find(i);
    std::string text = it == strings.end() ? "" : it->second;
    b.push_back(static_cast<uint8_t>(text.size()));
    b.push_back(0);
    for (char c : text) {
      b.push_back(static_cast<uint8_t>(c));
      b.push_back(0);
    }
  }
  return b;
}

struct RsrcCase {
  const char *name;
  std::vector<Resource> a, b;
  bool packed_a;
  // Changes the built tree of the first input before it is written out; null leaves it alone.
  // Being a plain function pointer, it takes only lambdas without captures.
  void (*mangle)(Tree &a);
  const char *message;  // expected in the link's messages; null: the link succeeds
};

std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The leaves of an image's resource tree: "type/name/lang size" lines.
std::vector<std::string> resource_leaves(const std::string &image) {
  // llvm-readobj prints the tree nested, so the type, name and language last seen belong to the
  // next DataSize line. Each size found completes one leaf, and the order of the result is that of
  // the tree.
  std::vector<std::string> out;
  std::string text = xt::run("llvm-readobj --coff-resources " + xt::quote(image)).out;
  std::string type, name, lang;
  for (const std::string &line : xt::split_lines(text)) {
    auto field = [&](const char *key) {
      size_t p = line.find(key);
      return p == std::string::npos ? std::string() : line.substr(p + strlen(key));
    };
    std::string v;
    // A line that opens a nested list ends in " [", which is not part of the value: "ICON (ID 3)
    // [" gives "ICON (ID 3)".
    auto strip = [](std::string t) { return t.size() > 2 && t.substr(t.size() - 2) == " [" ? t.substr(0, t.size() - 2) : t; };
    if (!(v = field("Type: ")).empty())
      type = strip(v);
    else if (!(v = field("Name: ")).empty())
      name = strip(v);
    else if (!(v = field("Language: ")).empty())
      lang = strip(v);
    else if (!(v = field("DataSize: ")).empty())
      out.push_back(type + "/" + name + "/" + lang + " " + v);
  }
  return out;
}

// The bytes of the first resource of IMAGE, in hex.
std::string resource_data(const std::string &image) {
  // Collects the hex column between the colon and the bar of each dump line, without its spaces.
  // The first line of another shape ends the loop, so only the first leaf is read.
  std::string text = xt::run("llvm-readobj --coff-resources " + xt::quote(image)).out;
  std::string out;
  bool in_data = false;
  for (const std::string &line : xt::split_lines(text)) {
    if (line.find("Data (") != std::string::npos) {
      in_data = true;
      continue;
    }
    if (!in_data)
      continue;
    size_t colon = line.find(": "), bar = line.find('|');
    if (colon == std::string::npos || bar == std::string::npos)
      break;
    for (char c : line.substr(colon + 2, bar - colon - 2))
      if (c != ' ')
        out += c;
  }
  return out;
}

TEST(CoffLinkResources, MergedTreesOfSeveralInputs) {
  // In each case a is linked before b. A message means that the link must fail with it; a null
  // message means that the merged tree is read back and compared below.
  const std::vector<RsrcCase> cases = {
      {"string tables combine",
       {{6, 2, 0x409, string_block({{0, "zero"}, {5, "five"}})}},
       {{6, 2, 0x409, string_block({{3, "three"}, {7, "seven"}})}},
       false, nullptr, nullptr},
      {"same string twice differs",
       {{6, 2, 0x409, string_block({{5, "five"}})}},
       {{6, 2, 0x409, string_block({{5, "FIVE"}})}},
       false, nullptr, ".rsrc merge failure: duplicate string resource: 21"},
      {"default manifest dropped",
       {{24, 1, 0, bytes_of("<default/>")}},
       {{24, 1, 0x409, bytes_of("<english/>")}},
       false, nullptr, nullptr},
      {"two manifests",
       {{24, 1, 0x407, bytes_of("<german/>")}},
       {{24, 1, 0x409, bytes_of("<english/>")}},
       false, nullptr, ".rsrc merge failure: multiple non-default manifests"},
      {"duplicate icon",
       {{3, 1, 0, bytes_of("icon")}},
       {{3, 1, 0, bytes_of("icon")}},
       false, nullptr, ".rsrc merge failure: duplicate leaf: type: 3 (ICON) name: 1 lang: 0"},
      {"different names merge",
       {{10, 1, 0x409, bytes_of("one")}, {3, 4, 0, bytes_of("icon")}},
       {{10, 2, 0x409, bytes_of("two")}},
       false, nullptr, nullptr},
      {"subdirectory pointing at its own table",
       {{10, 1, 0x409, bytes_of("one")}},
       {{10, 2, 0x409, bytes_of("two")}},
       false,
       [](Tree &t) { put32(t.bytes, t.tables[1] + 16 + 4, 0x80000000u | t.tables[1]); },
       ".rsrc merge failure: corrupt .rsrc section"},
      {"string lengths overrun their leaf",
       {{6, 1, 0x409, string_block({{0, "abc"}})}},
       {{6, 1, 0x409, string_block({{1, "def"}})}},
       false,
       [](Tree &t) {
         // The first string claims more units than the leaf holds.
         uint32_t leaf = t.rva_fields[0];
         // Before the link the leaf still holds the offset of its data in the section, and these
         // small trees keep it below 65536, so two bytes are enough. The leaf has 32 + 3 * 2 = 38
         // bytes, far fewer than a string of 200 units needs.
         uint32_t data = t.bytes[leaf] | t.bytes[leaf + 1] << 8;
         put16(t.bytes, data, 200);
       },
       ".rsrc merge failure: corrupt string table"},
      {"merged tree larger than the section",
       [] {
         // Forty blocks of one byte take 40 bytes packed, but 160 once each is rounded up to 4.
         // The packed input leaves no slack for a merged tree with aligned data.
         std::vector<Resource> r;
         for (uint32_t i = 1; i <= 40; i++)
           r.push_back({10, i, 0, {static_cast<uint8_t>(i)}});
         return r;
       }(),
       {{3, 1, 0, {1}}},
       true, nullptr, ".rsrc merge failure: merged resources do not fit the .rsrc section"},
  };
  for (const RsrcCase &c : cases) {
    SCOPED_TRACE(c.name);
    xt::TempDir tmp;
    const std::string dir = tmp.path();
    // Only the first tree can be packed or changed; the second is well formed in each case.
    Tree a = build_tree(c.a, c.packed_a), b = build_tree(c.b);
    if (c.mangle)
      c.mangle(a);
    ASSERT_TRUE(xt::yaml2obj(rsrc_yaml(a), dir + "/a.o"));
    ASSERT_TRUE(xt::yaml2obj(rsrc_yaml(b), dir + "/b.o"));
    ASSERT_TRUE(xt::yaml2obj(start_object_yaml(), dir + "/s.o"));
    int status = 0;
    std::string msg = our_link(dir, "-m i386pep --entry=start -o out.exe s.o a.o b.o", &status);
    if (c.message) {
      EXPECT_NE(status, 0);
      EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
      continue;
    }
    ASSERT_EQ(status, 0) << msg;
    std::vector<std::string> leaves = resource_leaves(dir + "/out.exe");
    std::vector<std::string> want;
    // The expected tree is chosen by the name of the case, so renaming one, or adding another that
    // succeeds, needs a change here too. The last branch belongs to "different names merge".
    if (!strcmp(c.name, "string tables combine")) {
      // The four strings have 18 characters, so the merged block takes 32 + 2 * 18 = 68 bytes:
      // each input fills positions that the other leaves empty.
      std::vector<uint8_t> all =
          string_block({{0, "zero"}, {3, "three"}, {5, "five"}, {7, "seven"}});
      want = {"STRINGTABLE (ID 6)/(ID 2)/(ID 1033) " + std::to_string(all.size())};
      // The leaf holds the four strings.
      EXPECT_EQ(resource_data(dir + "/out.exe"), hex(all));
    } else if (!strcmp(c.name, "default manifest dropped")) {
      // Language 1033 is 0x409, and "<english/>" has 10 bytes, so both the language and the size
      // show that the language 0 manifest is the one that went.
      want = {"MANIFEST (ID 24)/(ID 1)/(ID 1033) 10"};
    } else {
      want = {"ICON (ID 3)/(ID 4)/(ID 0) 4", "RCDATA (ID 10)/(ID 1)/(ID 1033) 3",
              "RCDATA (ID 10)/(ID 2)/(ID 1033) 3"};
    }
    EXPECT_EQ(leaves, want);
    expect_directories_inside(dir + "/out.exe");
  }
}

// Type names compare without case: "ab" and "AB" are one type, whose
// directories merge under the first input's spelling, and "abc" sorts
// before "ABD".
TEST(CoffLinkResources, TypeNamesSortAndMergeWithoutCase) {
  // A tree whose types (ids 1, 2, ... in order) are given the NAMES.
  auto named_types = [](const std::vector<Resource> &res, const std::vector<std::string> &names) {
    Tree t = build_tree(res);
    // Turns the root's id entries into named ones: the count moves from offset 14 to offset 12.
    // RES must use the type ids 1, 2 and so on, one for each name, so that the entries and NAMES
    // line up.
    put16(t.bytes, 12, static_cast<uint32_t>(names.size()));
    put16(t.bytes, 14, 0);
    for (size_t i = 0; i < names.size(); i++) {
      size_t at = t.bytes.size();
      // The name is a 16-bit length and 16-bit characters, rounded up to 4: "abc" needs 2 + 6 = 8
      // bytes, "ab" needs 6 and gets 8. Appending at the end leaves earlier offsets valid, among
      // them those in rva_fields.
      t.bytes.resize(at + ((2 + 2 * names[i].size() + 3) & ~size_t(3)), 0);
      put16(t.bytes, at, static_cast<uint32_t>(names[i].size()));
      for (size_t k = 0; k < names[i].size(); k++)
        put16(t.bytes, at + 2 + 2 * k, static_cast<uint8_t>(names[i][k]));
      // In the first field of an entry the high bit marks the offset of a name instead of an id.
      put32(t.bytes, 16 + 8 * i, 0x80000000u | static_cast<uint32_t>(at));
    }
    return t;
  };
  xt::TempDir tmp;
  const std::string dir = tmp.path();
  // Both inputs list their names out of order, so the sorted result below cannot come from copying
  // the entries as they stand.
  Tree a = named_types({{1, 1, 0, bytes_of("x")}, {2, 1, 0, bytes_of("y")}}, {"abc", "ab"});
  Tree b = named_types({{1, 1, 0, bytes_of("z")}, {2, 2, 0, bytes_of("w")}}, {"ABD", "AB"});
  ASSERT_TRUE(xt::yaml2obj(rsrc_yaml(a), dir + "/a.o"));
  ASSERT_TRUE(xt::yaml2obj(rsrc_yaml(b), dir + "/b.o"));
  ASSERT_TRUE(xt::yaml2obj(start_object_yaml(), dir + "/s.o"));
  int status = 0;
  std::string msg = our_link(dir, "-m i386pep --entry=start -o out.exe s.o a.o b.o", &status);
  ASSERT_EQ(status, 0) << msg;
  // "ab" takes name 1 from the first input and name 2 from the second, where the type was spelled
  // "AB". Compared byte by byte, "ABD" would come before both lower-case names.
  const std::vector<std::string> want = {"ab/(ID 1)/(ID 0) 1", "ab/(ID 2)/(ID 0) 1",
                                         "abc/(ID 1)/(ID 0) 1", "ABD/(ID 1)/(ID 0) 1"};
  EXPECT_EQ(resource_leaves(dir + "/out.exe"), want);
  expect_directories_inside(dir + "/out.exe");
}

/* ---------------------------------------------------------------- */
/* Hostile objects fail the link through the callbacks.             */

TEST(CoffLinkBadInput, FailedLinksWithoutCrashes) {
  struct BadCase {
    const char *name;
    std::string yaml;
    // Edits the finished object, for damage that the yaml description does not express. Null when
    // the yaml text alone is enough.
    void (*patch)(std::vector<uint8_t> &obj);
    const char *message;
  };
  // The symbols are .text, .data and start, with indices 0 to 2, so 3 is the first index outside
  // the table. .data has 16 bytes, which puts a relocation at 64 well past its end.
  auto data_with = [](std::vector<YamlReloc> relocs, const std::string &extra = "") {
    return coff_yaml({{".text", kCode, {0xc3}, {}},
                      {".data", kData, std::vector<uint8_t>(16, 0), std::move(relocs)}},
                     global_symbol("start", 1) + extra);
  };
  const std::vector<BadCase> cases = {
      {"relocation symbol index equal to the count",
       data_with({{0, "", 3, "IMAGE_REL_AMD64_ADDR64"}}), nullptr, "illegal symbol index 3"},
      {"relocation symbol index far past the table",
       data_with({{0, "", 100000, "IMAGE_REL_AMD64_ADDR64"}}), nullptr,
       "illegal symbol index 100000"},
      {"relocation past its section",
       data_with({{64, "start", 0, "IMAGE_REL_AMD64_ADDR64"}}), nullptr, "bad reloc address"},
      {"aux records past the symbol table", data_with({}),
       [](std::vector<uint8_t> &o) {
         // The last symbol ("start") claims two aux records.
         uint32_t symtab = o[8] | o[9] << 8 | o[10] << 16 | uint32_t(o[11]) << 24;
         // The file header holds the offset of the symbol table at byte 8 and the number of
         // symbols at byte 12. The count is small here, so its low two bytes are enough.
         uint32_t count = o[12] | o[13] << 8;
         // A symbol record has 18 bytes and its last byte is the number of aux records. The last
         // symbol has nothing after it, so any count above 0 leads out of the table.
         o[symtab + 18 * (count - 1) + 17] = 2;
       },
       "runs past the symbol table"},
  };
  for (const BadCase &c : cases) {
    SCOPED_TRACE(c.name);
    xt::TempDir tmp;
    const std::string dir = tmp.path();
    ASSERT_TRUE(xt::yaml2obj(c.yaml, dir + "/bad.o"));
    if (c.patch) {
      std::vector<uint8_t> o = xt::read_bytes(dir + "/bad.o");
      c.patch(o);
      xt::write_bytes(dir + "/bad.o", o);
    }
    int status = 0;
    std::string msg = our_link(dir, "-m i386pep --entry=start -o out.exe bad.o", &status);
    EXPECT_EQ(status, 1) << msg;  // a failed link, not a crash
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    // In a build with sanitizers, a bad memory access could otherwise pass for a failed link, as
    // its report also ends in a nonzero status.
    EXPECT_EQ(msg.find("Sanitizer"), std::string::npos) << msg;
  }
}

// Directives are read inside the section's bytes: the last word need not
// be followed by a space or NUL.
TEST(CoffLinkDirectives, AttrHeapAndStackWithoutATerminator) {
  xt::TempDir tmp;
  const std::string dir = tmp.path();
  // The heap option gives the reserved and the committed size, the stack option only the reserved
  // one. The string ends with the section attribute, so the letter R is the last byte the parser
  // may read.
  std::string text = "-heap 0x200000,0x2000 -stack 0x300000 -attr .foo R";
  // Alignment 1 on .drectve goes with the unpadded text. .foo is declared writable in the object,
  // so its flags in the image show whether the attribute was applied.
  ASSERT_TRUE(xt::yaml2obj(
      coff_yaml({{".text", kCode, {0xc3}, {}},
                 {".foo", kData, {1, 2, 3, 4}, {}},
                 {".drectve", "IMAGE_SCN_LNK_INFO, IMAGE_SCN_LNK_REMOVE", bytes_of(text), {}, 1}},
                global_symbol("start", 1)),
      dir + "/d.o"));
  int status = 0;
  std::string msg = our_link(dir, "-m i386pep --entry=start -o out.exe d.o", &status);
  ASSERT_EQ(status, 0) << msg;
  std::string img = dir + "/out.exe";
  EXPECT_EQ(header_value(img, "SizeOfHeapReserve"), 0x200000);
  EXPECT_EQ(header_value(img, "SizeOfHeapCommit"), 0x2000);
  EXPECT_EQ(header_value(img, "SizeOfStackReserve"), 0x300000);
  std::string sections = xt::run("llvm-readobj -S " + xt::quote(img)).out;
  size_t foo = sections.find("Name: .foo");
  ASSERT_NE(foo, std::string::npos) << sections;
  // Cuts the dump to the block of .foo, as other sections may well be writable.
  size_t end = sections.find("}", foo);
  EXPECT_EQ(sections.substr(foo, end - foo).find("MEM_WRITE"), std::string::npos)
      << sections.substr(foo, end - foo);
}

// Relocations that write nothing (the empty kinds, such as a section
// index) get no base relocation; the 64-bit address does.
TEST(CoffLinkBaseRelocs, OnlyForFieldsAnAddressIsWrittenTo) {
  xt::TempDir tmp;
  const std::string dir = tmp.path();
  // The three fields are 8 bytes apart and refer to the same symbol, so only the relocation type
  // decides which of them gets an entry.
  ASSERT_TRUE(xt::yaml2obj(coff_yaml({{".text", kCode, {0xc3}, {}},
                                      {".data", kData, std::vector<uint8_t>(24, 0),
                                       {{0, "start", 0, "IMAGE_REL_AMD64_SECTION"},
                                        {8, "start", 0, "IMAGE_REL_AMD64_ADDR64"},
                                        {16, "start", 0, "IMAGE_REL_AMD64_ABSOLUTE"}}}},
                                     global_symbol("start", 1)),
                           dir + "/r.o"));
  int status = 0;
  std::string msg = our_link(dir, "-m i386pep --entry=start -o out.exe r.o", &status);
  ASSERT_EQ(status, 0) << msg;
  auto relocs = base_relocs(dir + "/out.exe");
  ASSERT_EQ(relocs.size(), 1u);
  std::vector<SectionView> secs = sections_of(dir + "/out.exe");
  auto data = std::find_if(secs.begin(), secs.end(),
                           [](const SectionView &s) { return s.name == ".data"; });
  ASSERT_NE(data, secs.end());
  // The address and not just the count is checked: an entry at offset 0 or 16 would make the
  // loader change a field that holds no address.
  EXPECT_EQ(relocs[0].second, data->rva + 8);
}

// Section-relative fields against the section symbols of a second input:
// each holds the offset of that input's section in its output section,
// as in the image ld.lld makes of the same objects.
TEST(CoffLinkSectionRelative, OffsetsWithinTheOutputSections) {
  xt::TempDir tmp;
  const std::string dir = tmp.path();
  const char kRead[] = "IMAGE_SCN_CNT_INITIALIZED_DATA, IMAGE_SCN_MEM_READ";
  // The sizes 12 and 20 are multiples of the default alignment 4, so the sections of b.o follow
  // without a gap. They also differ, which shows up a field that was computed from the wrong
  // section.
  ASSERT_TRUE(xt::yaml2obj(coff_yaml({{".text", kCode, {0xc3}, {}},
                                      {".rdata", kRead, std::vector<uint8_t>(12, 1), {}},
                                      {".data", kData, std::vector<uint8_t>(20, 2), {}}},
                                     global_symbol("start", 1)),
                           dir + "/a.o"));
  // The two fields start as zero, so the linked values are the offsets alone. Each names a section
  // symbol of b.o itself, although a.o has sections of the same names.
  ASSERT_TRUE(xt::yaml2obj(coff_yaml({{".text", kCode, {0x90, 0xc3}, {}},
                                      {".rdata", kRead, std::vector<uint8_t>(8, 3), {}},
                                      {".data", kData, std::vector<uint8_t>(8, 0),
                                       {{0, ".rdata", 0, "IMAGE_REL_AMD64_SECREL"},
                                        {4, ".data", 0, "IMAGE_REL_AMD64_SECREL"}}}}),
                           dir + "/b.o"));
  int status = 0;
  std::string msg = our_link(dir, "-m i386pep --entry=start -o ours.exe a.o b.o", &status);
  ASSERT_EQ(status, 0) << msg;
  ASSERT_EQ(sh(dir, "ld.lld -m i386pep --entry=start -o ref.exe a.o b.o"), "");
  // The bytes of .data as llvm-readobj dumps them.
  auto data_of = [&](const std::string &image) {
    std::vector<uint8_t> bytes;
    xt::RunResult r = xt::run("llvm-readobj --hex-dump=.data " + xt::quote(dir + "/" + image));
    for (const std::string &line : xt::split_lines(r.out)) {
      // Only dump lines begin with an address; headings and blank lines are skipped.
      if (line.compare(0, 2, "0x") != 0)
        continue;
      size_t at = line.find(' ');
      for (int word = 0; word < 4 && at != std::string::npos; word++) {
        size_t end = line.find(' ', at + 1);
        std::string w = line.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        // After at most four groups of hex digits comes the text column. A short last line has
        // fewer groups, and the loop stops at the first word that is not made of whole hex bytes.
        if (w.size() % 2 || w.find_first_not_of("0123456789abcdef") != std::string::npos)
          break;
        for (size_t k = 0; k < w.size(); k += 2)
          bytes.push_back(static_cast<uint8_t>(std::stoul(w.substr(k, 2), nullptr, 16)));
        at = end;
      }
    }
    return bytes;
  };
  std::vector<uint8_t> ours = data_of("ours.exe");
  std::vector<uint8_t> ref = data_of("ref.exe");
  // 20 bytes from a.o and 8 from b.o. Asserted, since the next lines index up to byte 27.
  ASSERT_GE(ours.size(), 28u);
  // b.o's .rdata follows a.o's 12 bytes; its .data follows a.o's 20.
  EXPECT_EQ(ours[20] | ours[21] << 8 | ours[22] << 16 | ours[23] << 24, 12);
  EXPECT_EQ(ours[24] | ours[25] << 8 | ours[26] << 16 | ours[27] << 24, 20);
  // The linkers may pad the end of the section differently, so both dumps are cut to the shorter
  // length before they are compared.
  ref.resize(std::min(ref.size(), ours.size()));
  ours.resize(ref.size());
  EXPECT_EQ(hex(ours), hex(ref));
}

/* ---------------------------------------------------------------- */
/* The link table.                                                  */

struct LinkTable {
  xt::TempDir tmp;
  xol *out = nullptr;
  xol_link_context info{};
  std::vector<xol *> inputs;
  // Accepts each archive member and names the member itself as the one to read from.
  static bool include(xol_link_context *, xol *m, const char *, xol **r) {
    *r = m;
    return true;
  }
  // Takes the place of the message callback, so the calls are valid but print nothing. The line
  // number test uses it as well.
  static void nothing(const char *, ...) {}
  // info points to this member, so a copy of the struct would still refer to the callbacks of the
  // original.
  xol_linker_callbacks cb{};
  LinkTable() {
    // If the output cannot be opened or given its format, link_table stays null from the
    // initializer of info. A constructor cannot assert, so each test checks that pointer first.
    out = xol_openw(tmp.file("out.exe").c_str(), "pei-x86-64");
    if (out && xol_set_format(out, xol_object))
      info.link_table = out->target->new_link_table(out);
    info.output_file = out;
    // The empty input list: the tail points at the head, where the first input would be linked in.
    info.input_tail = &info.first_input;
    cb.include_archive_member = include;
    cb.einfo = nothing;
    info.callback_table = &cb;
  }
  ~LinkTable() {
    for (xol *d : inputs)
      xol_close(d);
    if (out)
      xol_close(out);
  }
  bool add(const std::string &path) {
    // The null target leaves the format to be recognized from the file's contents.
    xol *d = xol_openr(path.c_str(), nullptr);
    if (!d || !xol_check_format(d, xol_object))
      return false;
    // Inputs stay open until the destructor, because entries of the table go on referring to them,
    // for example through aux_owner.
    inputs.push_back(d);
    return d->target->add_link_symbols(d, &info);
  }
  coff_link_entry *entry(const char *name) {
    // The table was made by the COFF target of the output, so each generic entry is the start of a
    // coff_link_entry. With another output format this cast would be wrong.
    return reinterpret_cast<coff_link_entry *>(
        xol_link_hash_lookup(info.link_table, name, false, false, false));
  }
};

// An entry describes the record that last defined it: a definition without
// aux records after a weak external with one leaves no aux records.
TEST(CoffLinkTable, AuxRecordsFollowTheLastDefinition) {
  LinkTable t;
  ASSERT_NE(t.info.link_table, nullptr);
  ASSERT_TRUE(xt::tool_present("clang"));
  ASSERT_TRUE(xt::compile("__attribute__((weak)) int shared_name(void) { return 1; }\n", "w.c",
                          "--target=x86_64-w64-mingw32 -O1 -c", t.tmp.file("w.o"), t.tmp));
  ASSERT_TRUE(xt::compile("int shared_name(void) { return 2; }\n", "s.c",
                          "--target=x86_64-w64-mingw32 -O1 -c", t.tmp.file("s.o"), t.tmp));
  ASSERT_TRUE(t.add(t.tmp.file("w.o")));
  // The pointer is kept over the second add: the new definition must change the existing entry,
  // not create another one.
  coff_link_entry *h = t.entry("shared_name");
  ASSERT_NE(h, nullptr);
  // A PE weak external carries one aux record, which names the default symbol. It belongs to w.o
  // and would be meaningless for the definition that follows.
  EXPECT_EQ(h->storage_class, C_NT_WEAK);
  EXPECT_EQ(h->aux_count, 1);
  ASSERT_TRUE(t.add(t.tmp.file("s.o")));
  EXPECT_EQ(h->root.kind, link_hash_defined);
  EXPECT_EQ(h->storage_class, C_EXT);
  EXPECT_EQ(h->aux_count, 0);
  EXPECT_EQ(h->aux, nullptr);
  // The owner moves along with the definition: inputs[1] is s.o, the second object added.
  EXPECT_EQ(h->aux_owner, t.inputs[1]);
}

TEST(CoffLinkTable, CommonAlignmentAndUndefinedEntries) {
  LinkTable t;
  ASSERT_NE(t.info.link_table, nullptr);
  // Both extra names have section 0, so only the value separates them: 64 makes a common block of
  // 64 bytes, and 0 makes a plain reference.
  ASSERT_TRUE(xt::yaml2obj(
      coff_yaml({{".text", kCode, {0xc3}, {}}},
                global_symbol("start", 1) + global_symbol("big_common", 0, 64) +
                    global_symbol("needed", 0)),
      t.tmp.file("c.o")));
  ASSERT_TRUE(t.add(t.tmp.file("c.o")));
  coff_link_entry *c = t.entry("big_common");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->root.kind, link_hash_common);
  EXPECT_EQ(c->root.u.c.size, 64u);
  // The power is the base-2 logarithm of the alignment, so 2 means 4 bytes. Derived from the size
  // alone it would be 6 for 64 bytes; the entry must stay below that.
  EXPECT_LE(c->root.u.c.p->alignment_power, 2u);
  coff_link_entry *u = t.entry("needed");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->root.kind, link_hash_undefined);
  coff_link_entry *s = t.entry("start");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->root.kind, link_hash_defined);
  // Only the input symbols have been read. With no final link yet, the symbol has no index in an
  // output table, and -1 says so.
  EXPECT_EQ(s->output_index, -1);
}

// Line numbers are moved only for the sections the link placed: a section
// that has an output section but no place in it keeps its line numbers out
// (the buffers and the output's line area are sized for placed ones).
TEST(CoffLinkLines, OnlyLinkedSectionsGiveLineNumbers) {
  xt::TempDir tmp;
  // The sizes of the code differ and only .text will be copied. The section symbols take indices 0
  // and 1, so the functions are symbols 2 and 3, as used for the line records below.
  ASSERT_TRUE(xt::yaml2obj(coff_yaml({{".text", kCode, std::vector<uint8_t>(16, 0xc3), {}},
                                      {".extra", kCode, std::vector<uint8_t>(64, 0x90), {}}},
                                     function_symbol("start", 1) + function_symbol("other", 2)),
                           tmp.file("l.o")));
  // Line records appended to the file: 2 for .text, 2 for .extra.
  std::vector<uint8_t> o = xt::read_bytes(tmp.file("l.o"));
  auto add_lines = [&](int section, uint32_t function, int count) {
    // The section headers of 40 bytes each follow the 20-byte file header directly, since an
    // object has no optional header. Within one, offset 28 is the position of the line records and
    // offset 34 their number.
    size_t hdr = 20 + 40 * static_cast<size_t>(section);
    uint32_t at = static_cast<uint32_t>(o.size());
    for (int i = 0; i < count; i++) {
      uint8_t rec[6] = {0};
      uint32_t first = i == 0 ? function : static_cast<uint32_t>(i);
      for (int k = 0; k < 4; k++)
        rec[k] = static_cast<uint8_t>(first >> (8 * k));
      rec[4] = static_cast<uint8_t>(i);
      o.insert(o.end(), rec, rec + 6);
    }
    // The position was taken before the records were appended, so it is the old end of the file.
    put32(o, hdr + 28, at);
    put16(o, hdr + 34, static_cast<uint32_t>(count));
  };
  add_lines(0, 2, 2);   // symbol 2: start
  add_lines(1, 3, 2);   // symbol 3: other
  xt::write_bytes(tmp.file("l.o"), o);

  xol *in = xol_openr(tmp.file("l.o").c_str(), nullptr);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(xol_check_format(in, xol_object));
  xol *out = xol_openw(tmp.file("l.exe").c_str(), "pei-x86-64");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(xol_set_format(out, xol_object));
  // From here on the test does by hand what a linker driver would do: set up the output and its PE
  // settings, read the symbols, place the sections, then ask for the final link.
  xol_set_file_flags(out, XF_EXECUTABLE);
  xol_pe_link_settings ps{};
  ps.image_base = 0x140000000ull;
  ps.section_alignment = 0x1000;
  ps.file_alignment = 0x200;
  ps.subsystem = 3;
  ASSERT_TRUE(xol_pe_set_link_settings(out, &ps));
  xol_linker_callbacks cb{};
  cb.einfo = LinkTable::nothing;
  xol_link_context info{};
  info.callback_table = &cb;
  info.output_file = out;
  // The list has a single input. The tail must point to the link field of that input, where a
  // further one would be attached.
  info.first_input = in;
  info.input_tail = reinterpret_cast<xol **>(&in->link_next);
  info.discard_mode = 1;
  info.link_table = out->target->new_link_table(out);
  ASSERT_NE(info.link_table, nullptr);
  // The symbols must be in the table before link_final, which works from the table and from the
  // section placement set up below.
  ASSERT_TRUE(in->target->add_link_symbols(in, &info));
  asection *text_in = xol_get_section_by_name(in, ".text");
  asection *extra_in = xol_get_section_by_name(in, ".extra");
  ASSERT_TRUE(text_in && extra_in);
  // Shows that the patched header was accepted. Without it the test could pass just because .extra
  // had no line records to begin with.
  ASSERT_EQ(extra_in->line_count, 2u);
  asection *text = xol_make_section(out, ".text");
  ASSERT_NE(text, nullptr);
  // The image base plus one section alignment: 0x140000000 + 0x1000. Section addresses in the
  // output include the base.
  text->vma = text->lma = 0x140001000ull;
  xol_set_section_flags(text, SF_ALLOC | SF_LOAD | SF_CODE | SF_READONLY | SF_HAS_CONTENTS);
  xol_set_section_size(text, 16);
  // This link order is what places the input .text: 16 bytes copied to offset 0 of the output
  // section. No such order is made for .extra.
  xol_link_order *lo = xol_new_link_order(out, text);
  ASSERT_NE(lo, nullptr);
  lo->kind = link_order_section_copy;
  lo->size = 16;
  lo->u.section = text_in;
  text_in->out_section = text;
  text_in->out_offset = 0;
  // Mapped to .text but given no place there.
  extra_in->out_section = text;
  extra_in->out_offset = 0;
  xol_set_start_address(out, text->vma);
  EXPECT_TRUE(out->target->link_final(out, &info));
  // The two records of .text alone. A count of 4 would mean that the section mapped without a
  // place had given its lines as well.
  EXPECT_EQ(text->line_count, 2u);
  EXPECT_TRUE(xol_close(out));
  xol_close(in);
}

}  // namespace
