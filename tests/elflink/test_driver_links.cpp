// The xol-link driver as users meet it: clang's own link lines (captured
// with clang -### -fuse-ld=lld, ld.lld swapped for the driver) link and
// the programs run as ld.lld's do; failed links say what is wrong with
// which file, leave nothing behind and keep the previous output; the
// options take ld.lld's spellings.
#include <set>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

std::string driver() { return xt::tool_path("xol-link"); }

// The arguments clang passes to ld.lld for COMPILER FLAGS... -o OUT.
std::vector<std::string> clang_link_line(const std::string &compiler, const std::string &args) {
  // With -### clang prints the commands it would run, to standard error, and runs none of them, so
  // nothing is written at OUT. The status is not looked at here: an empty result tells the caller
  // that no linker line was found.
  xt::RunResult r = xt::run(compiler + " -### -fuse-ld=lld " + args + " 2>&1");
  std::vector<std::string> words;
  for (const std::string &line : xt::split_lines(r.out)) {
    // The closing quote in the pattern asks for a quoted word that ends in ld.lld, which is how
    // the linker's own path ends. The words are cleared for a line that matches, so with several
    // such lines the last one counts.
    if (line.find("ld.lld\"") == std::string::npos)
      continue;
    // Every argument in double quotes, with \" and \\ escaped.
    words.clear();
    // The outer loop looks for an opening quote; the inner one stops on the closing quote, and the
    // outer i++ then steps past it. So the text "a" "b\"c" gives the two words a and b"c, and the
    // blanks between them are dropped.
    for (size_t i = 0; i < line.size(); i++) {
      if (line[i] != '"')
        continue;
      std::string w;
      for (i++; i < line.size() && line[i] != '"'; i++) {
        // Stepping over the backslash here appends the next character as it is and hides an
        // escaped quote from the loop condition, which would otherwise end the word early. A
        // backslash that is the last character of the line is kept.
        if (line[i] == '\\' && i + 1 < line.size())
          i++;
        w += line[i];
      }
      words.push_back(w);
    }
  }
  // Erasing the first element of an empty vector is undefined, so the case where no line matched
  // has to be left out.
  if (!words.empty())
    words.erase(words.begin());  // ld.lld itself
  return words;
}

// A blank goes before each word, so the result can be put straight after a program's name; no
// words give an empty string. Quoting lets a word with blanks or shell characters reach the linker
// as the one argument clang meant.
std::string joined(const std::vector<std::string> &words) {
  std::string s;
  for (const std::string &w : words)
    s += " " + xt::quote(w);
  return s;
}

// --- clang's link lines.

const char kCProgram[] = R"(#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static int order(const void *a, const void *b) { return *(const int *)a - *(const int *)b; }
int exported_answer(void) { return 42; }
int main(int argc, char **argv) {
  int v[] = {5, 3, 9, 1};
  qsort(v, 4, sizeof *v, order);
  char buf[32];
  snprintf(buf, sizeof buf, "%d%d%d%d", v[0], v[1], v[2], v[3]);
  printf("sorted %s len %zu\n", buf, strlen(buf));
  if (argc > 1 && !strcmp(argv[1], "dlsym")) {
    int (*f)(void) = (int (*)(void))dlsym(RTLD_DEFAULT, "exported_answer");
    printf("dlsym %s\n", f ? "found" : "missing");
    if (f)
      printf("answer %d\n", f());
  }
  return 3;
}
)";

// The registry is filled by a static constructor, so the final 1 in "thrown beta 2 1" shows that
// constructors ran before main. The text before it shows that an exception was unwound and caught,
// and the 2 is the number of words. The table of cases expects this line literally.
const char kCxxProgram[] = R"(#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>
#include <dlfcn.h>
struct Registry {
  std::map<std::string, int> names;
  Registry() { names["built"] = 1; }
};
static Registry registry;
extern "C" int exported_answer() { return 42; }
int main(int argc, char **argv) {
  std::vector<std::string> words{"alpha", "beta"};
  try {
    throw std::runtime_error("thrown " + words[1]);
  } catch (const std::exception &e) {
    std::printf("%s %zu %d\n", e.what(), words.size(), registry.names["built"]);
  }
  if (argc > 1 && !std::strcmp(argv[1], "dlsym"))
    std::printf("dlsym %s\n", dlsym(RTLD_DEFAULT, "exported_answer") ? "found" : "missing");
  return 4;
}
)";

// A shared object and the program that uses it.
const char kCLibrary[] = R"(#include <stdio.h>
static int calls;
int lib_count(int n) { calls += n; return calls; }
const char *lib_name(void) { return "libshared"; }
)";
// A negative count is thrown and caught inside the library, which tests unwinding there, and it
// leaves the counter as it was. That matters to the user program: it calls lib_count(5) and
// lib_count(-1) as arguments of one printf, whose order is unspecified, and gets 7 and -1 either
// way.
const char kCxxLibrary[] = R"(#include <string>
#include <stdexcept>
struct Counter { int n = 0; int add(int k) { return n += k; } };
static Counter counter;
int lib_count(int k) {
  try {
    if (k < 0) throw std::invalid_argument("negative");
    return counter.add(k);
  } catch (const std::exception &) { return -1; }
}
const char *lib_name() { static std::string s = std::string("lib") + "shared"; return s.c_str(); }
)";
// The first call leaves 2 in the library's static counter and the second adds 5, so "libshared 7"
// appears only if the library's data keeps its state between calls.
const char kCUser[] = R"(#include <stdio.h>
int lib_count(int);
const char *lib_name(void);
int main(void) { lib_count(2); printf("%s %d\n", lib_name(), lib_count(5)); return 0; }
)";
const char kCxxUser[] = R"(#include <cstdio>
int lib_count(int);
const char *lib_name();
int main() { lib_count(2); std::printf("%s %d %d\n", lib_name(), lib_count(5), lib_count(-1)); return 0; }
)";

// The table fills these fields by position, so their order matters. The name becomes part of the
// test's name, which googletest wants unique and made of letters, digits and underscores.
struct line_case {
  const char *name;
  bool cxx;
  const char *cflags;   // compiling the program (or the library)
  const char *lflags;   // clang's link flags
  const char *run_arg;  // the program's argument
  const char *expect;   // a line its output must hold
};

// The instances of this suite run under the name Driver/ClangLinkLines. A plain TEST of the suite
// ClangLinkLines is therefore a separate suite and may do without this fixture.
class ClangLinkLines : public ::testing::TestWithParam<line_case> {};

// One object is linked twice, by the driver and by ld.lld, with the lines clang makes for the two
// output names. Both results then run with the same argument and must print the same. A shared
// library cannot run by itself, so its case goes through a small user program.
TEST_P(ClangLinkLines, LinkUnchangedAndRunAsLldLinks) {
  const line_case &c = GetParam();
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  xt::TempDir dir;
  std::string compiler = c.cxx ? "clang++" : "clang";
  std::string obj = dir.file("p.o");
  // This compares the whole string: a case with further flags beside -shared would be built and
  // run as a program.
  bool shared = std::string(c.lflags) == "-shared";
  const char *text = shared ? (c.cxx ? kCxxLibrary : kCLibrary) : (c.cxx ? kCxxProgram : kCProgram);
  ASSERT_TRUE(xt::compile(text, c.cxx ? "p.cpp" : "p.c", std::string("-c ") + c.cflags, obj, dir));
  // Both libraries carry the same file name in directories of their own. That lets one -lshared
  // command fit both, and LD_LIBRARY_PATH then decides which of them a user program loads.
  std::string ours = dir.file(shared ? "ours/libshared.so" : "ours.out");
  std::string theirs = dir.file(shared ? "theirs/libshared.so" : "theirs.out");
  // The directories must exist before the links, which write their outputs into them.
  ASSERT_EQ(xt::run("mkdir -p " + xt::quote(dir.file("ours")) + " " + xt::quote(dir.file("theirs")))
                .status,
            0);
  // The line is captured afresh for each output instead of having its -o edited, so the two links
  // differ in the output path and in nothing else this test chooses.
  std::vector<std::string> line =
      clang_link_line(compiler, std::string(c.lflags) + " " + xt::quote(obj) + " -o " + xt::quote(ours));
  ASSERT_FALSE(line.empty());
  // Standard error is merged in, so the check for empty output below also catches warnings from a
  // link that succeeds.
  xt::RunResult link = xt::run(xt::quote(driver()) + joined(line) + " 2>&1");
  ASSERT_EQ(link.status, 0) << link.out;
  // A clean link says nothing.
  EXPECT_EQ(link.out, "");
  line = clang_link_line(compiler, std::string(c.lflags) + " " + xt::quote(obj) + " -o " +
                                       xt::quote(theirs));
  ASSERT_EQ(xt::run("ld.lld" + joined(line)).status, 0);

  std::string prog_ours = ours, prog_theirs = theirs, env_ours, env_theirs;
  if (shared) {
    // The library's user, linked by ld.lld against each library in turn.
    std::string user = dir.file("user.o");
    ASSERT_TRUE(xt::compile(c.cxx ? kCxxUser : kCUser, c.cxx ? "user.cpp" : "user.c",
                            "-c -fPIE", user, dir));
    // The same user object is linked once per library, and ld.lld does it both times, so a
    // difference in the output points at the library and not at the program.
    for (const char *who : {"ours", "theirs"}) {
      std::string d = dir.file(who);
      ASSERT_EQ(xt::run(compiler + " -fuse-ld=lld " + xt::quote(user) + " -L" + xt::quote(d) +
                        " -lshared -o " + xt::quote(d + "/user"))
                    .status,
                0);
    }
    prog_ours = dir.file("ours/user");
    prog_theirs = dir.file("theirs/user");
    env_ours = "LD_LIBRARY_PATH=" + xt::quote(dir.file("ours")) + " ";
    env_theirs = "LD_LIBRARY_PATH=" + xt::quote(dir.file("theirs")) + " ";
  }
  // The echo adds the exit status to the captured text, so comparing the outputs compares the
  // statuses as well; the CNoPie case looks for nothing but "exit=3". The environment setting in
  // front applies to the program alone, not to the echo.
  xt::RunResult a = xt::run(env_ours + xt::quote(prog_ours) + " " + c.run_arg + "; echo exit=$?");
  xt::RunResult b =
      xt::run(env_theirs + xt::quote(prog_theirs) + " " + c.run_arg + "; echo exit=$?");
  // Equal outputs are not enough, since two programs that fail in the same way would agree. The
  // expected text makes sure that the run got as far as it should.
  EXPECT_EQ(a.out, b.out);
  EXPECT_NE(a.out.find(c.expect), std::string::npos) << a.out;
}

// The expected texts follow from the program sources: 5, 3, 9, 1 sorts to "1359", of length 4.
// "answer 42" is printed only when dlsym found the function and the call through its pointer
// returned.
const line_case kLineCases[] = {
    {"CStatic", false, "-O1", "-static", "", "sorted 1359 len 4"},
    {"CPie", false, "-O1 -fPIE", "-pie", "", "sorted 1359 len 4"},
    {"CNoPie", false, "-O1 -fno-pic", "-no-pie", "", "exit=3"},
    // -rdynamic passes -export-dynamic with one dash: the program finds
    // its own symbol.
    {"CRdynamic", false, "-O1 -fPIE", "-rdynamic", "dlsym", "answer 42"},
    {"CShared", false, "-O1 -fPIC", "-shared", "", "libshared 7"},
    {"CxxStatic", true, "-O1", "-static", "", "thrown beta 2 1"},
    {"CxxPie", true, "-O1 -fPIE", "-pie", "", "thrown beta 2 1"},
    {"CxxRdynamic", true, "-O1 -fPIE", "-rdynamic", "dlsym", "dlsym found"},
    {"CxxShared", true, "-O1 -fPIC", "-shared", "", "libshared 7 -1"},
};

INSTANTIATE_TEST_SUITE_P(Driver, ClangLinkLines, ::testing::ValuesIn(kLineCases),
                         [](const auto &info) { return std::string(info.param.name); });

// clang -static-pie passes -static -pie --no-dynamic-linker -z text and its
// libraries in a group: the line links into a position-independent
// executable without an interpreter.
TEST(ClangLinkLines, StaticPieLinksWithoutInterpreter) {
  xt::TempDir dir;
  // Both rounds use the same two file names, so the C++ round overwrites what the C round left,
  // and the checks must follow the link within the round.
  for (bool cxx : {false, true}) {
    SCOPED_TRACE(cxx ? "C++" : "C");
    std::string obj = dir.file("p.o"), out = dir.file("p.out");
    ASSERT_TRUE(xt::compile(cxx ? kCxxProgram : kCProgram, cxx ? "p.cpp" : "p.c", "-c -O1 -fPIE",
                            obj, dir));
    std::vector<std::string> line = clang_link_line(
        cxx ? "clang++" : "clang", "-static-pie " + xt::quote(obj) + " -o " + xt::quote(out));
    // This makes sure that clang did pass the option the test is about. It also stops the test
    // when no linker line was found, because the joined text is then empty.
    ASSERT_NE(joined(line).find("--no-dynamic-linker"), std::string::npos);
    xt::RunResult link = xt::run(xt::quote(driver()) + joined(line) + " 2>&1");
    ASSERT_EQ(link.status, 0) << link.out;
    std::string headers = xt::run("llvm-readelf -h -l " + xt::quote(out)).out;
    // The file type has to be found, which also proves that llvm-readelf printed its headers; the
    // check for a missing INTERP would pass on empty output.
    EXPECT_NE(headers.find("DYN (Shared object file)"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("INTERP"), std::string::npos) << headers;
    EXPECT_EQ(xt::run("llvm-readelf -d " + xt::quote(out)).out.find("NEEDED"), std::string::npos);
  }
}

// --- Failed links.

struct failure_case {
  // Arguments and messages both go through expand(), so $D may stand in either. A case that has no
  // -o of its own gets one, naming a file that already has contents.
  const char *name;
  const char *args;                    // $D is the fixture directory
  std::vector<const char *> messages;  // each must be in the output
  // False for the case that names its own output, because its link does not aim at the file
  // prepared with the previous contents.
  bool keeps_previous = true;          // a previous output is there to keep
};

// Objects of each failure, made once for the table.
class FailedLinks : public ::testing::Test {
 protected:
  // This runs once, before the first test of the suite, so the tests share these files and must
  // not change them. The directory is held by a static pointer for that reason and is deleted
  // after the last test.
  static void SetUpTestSuite() {
    dir_ = new xt::TempDir;
    // The object's name is the source name with .o added, so u.c gives u.c.o, and the expected
    // messages spell it that way. ASSERT_TRUE expands to a plain return, so it needs a function
    // that returns nothing, as this lambda does.
    auto c = [](const char *text, const char *name, const char *flags = "-c -O1 -fPIC") {
      ASSERT_TRUE(xt::compile(text, name, flags, dir_->file(std::string(name) + ".o"), *dir_));
    };
    c("extern int missing_fn(void);\nint main(void) { return missing_fn(); }\n", "u.c");
    c("int dup(void) { return 1; }\nint main(void) { return dup(); }\n", "d1.c");
    c("int dup(void) { return 2; }\n", "d2.c");
    c("int helper(void) { return 1; }\n", "m1.c");
    c("int other(void) { return 2; }\n", "m2.c");
    c("extern int helper(void);\nint main(void) { return helper(); }\n", "um.c");
    // The PE case passes no -e, and mainCRTStartup is the usual entry name of a Windows console
    // program.
    c("extern int missing_fn(void);\nint mainCRTStartup(void) { return missing_fn(); }\n",
      "pu.c", "-c --target=x86_64-pc-windows-msvc");
    xt::write_file(dir_->file("junk.txt"), "hello world\nthis is not an object\n");
    // An alignment that would place what follows past any address space.
    ASSERT_TRUE(xt::yaml2obj(R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: EM_X86_64}
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [SHF_ALLOC, SHF_EXECINSTR]
    AddressAlign: 16
    Content: "c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3"
  - Name: .text.huge
    Type: SHT_PROGBITS
    Flags: [SHF_ALLOC, SHF_EXECINSTR]
    AddressAlign: 0x8000000000000000
    Offset: 0x80
    Content: "c3"
Symbols:
  - {Name: main, Section: .text, Binding: STB_GLOBAL}
)",
                             dir_->file("align.o")));
    ASSERT_EQ(xt::run("cd " + xt::quote(dir_->path()) + " && llvm-ar rcs libalign.a align.o").status,
              0);
    // The bytes come from a formula, so they are the same in each run: they begin 7, 138, 13, 144.
    // That start matches neither the ELF magic nor that of an archive.
    std::vector<uint8_t> noise(300);
    for (size_t i = 0; i < noise.size(); i++)
      noise[i] = static_cast<uint8_t>(i * 131 + 7);
    xt::write_bytes(dir_->file("noise.bin"), noise);
    // Archives with m1.o damaged after the symbol map was made: its ELF
    // class, then the place of its symbol table.
    for (const char *lib : {"libclass.a", "libsyms.a"}) {
      // Copying first gives the members the short names m1.o and m2.o, which the search below and
      // the expected messages rely on. The archive's symbol map is made here, from undamaged
      // objects, so it still lists helper and leads the linker to the damaged member.
      ASSERT_EQ(xt::run("cd " + xt::quote(dir_->path()) + " && cp m1.c.o m1.o && cp m2.c.o m2.o && "
                        "llvm-ar rcs " + lib + " m2.o m1.o")
                    .status,
                0);
      std::vector<uint8_t> a = xt::read_bytes(dir_->file(lib));
      std::string text(a.begin(), a.end());
      size_t member = text.find("m1.o/");
      ASSERT_NE(member, std::string::npos);
      // An archive member's header is 60 bytes long and begins with the name, so the ELF image
      // starts 60 bytes after the place where the name was found.
      size_t elf = member + 60;
      if (std::string(lib) == "libclass.a") {
        // Byte 4 of an ELF file is its class, 1 for 32-bit and 2 for 64-bit; 9 is neither.
        a[elf + 4] = 9;
      } else {
        // Reads N bytes as a little-endian number, starting from the highest byte: the bytes 40 00
        // give 0x40.
        auto get = [&](size_t at, int n) {
          uint64_t v = 0;
          for (int k = n - 1; k >= 0; k--)
            v = v << 8 | a[at + k];
          return v;
        };
        // In a 64-bit ELF header the offset of the section headers is the 8 bytes at 0x28, and
        // their number the 2 bytes at 0x3c. Offsets inside the member count from its ELF header,
        // hence the addition of elf below.
        uint64_t shoff = get(elf + 0x28, 8), shnum = get(elf + 0x3c, 2);
        for (uint64_t k = 0; k < shnum; k++) {
          size_t sh = elf + shoff + k * 64;
          // The type is at byte 4 of a 64-byte section header and the file offset at byte 0x18.
          // Setting byte 3 of that offset to 0x7f and the others to 0 gives 0x7f000000, close to 2
          // GiB.
          if (get(sh + 4, 4) == 2)  // SHT_SYMTAB: its offset far past the file
            for (int b = 0; b < 8; b++)
              a[sh + 0x18 + b] = b == 3 ? 0x7f : 0;
        }
      }
      // The damage overwrites bytes in place, so the member sizes and the offsets in the archive's
      // symbol map still hold.
      xt::write_bytes(dir_->file(lib), a);
    }
  }
  static void TearDownTestSuite() { delete dir_; }
  static xt::TempDir *dir_;
};
xt::TempDir *FailedLinks::dir_;

// Works on its own copy of S. The search starts over after each replacement, so DIR must not
// contain $D itself, or the loop would not end. With /tmp/x, "$D/a $D/b" becomes "/tmp/x/a
// /tmp/x/b".
std::string expand(std::string s, const std::string &dir) {
  for (size_t at; (at = s.find("$D")) != std::string::npos;)
    s.replace(at, 2, dir);
  return s;
}

// Each case starts from a fresh previous output and a listing of the directory. After the link it
// checks the status, the wanted messages, the number of error lines, and that directory and output
// are unchanged.
TEST_F(FailedLinks, OneMessageNamingTheFileAndNoOutput) {
  const failure_case cases[] = {
      {"undefined symbol, static", "-static -e main $D/u.c.o",
       {"error: undefined symbol: missing_fn", ">>> referenced by $D/u.c.o:(.text"}},
      {"undefined symbol, raw binary", "--oformat=binary -e main $D/u.c.o",
       {"error: undefined symbol: missing_fn", "$D/u.c.o"}},
      {"undefined symbol, PE image", "-m i386pep $D/pu.c.o",
       {"error: undefined symbol: missing_fn", ">>> referenced by $D/pu.c.o:(.text"}},
      {"duplicate symbol", "-static -e main $D/d1.c.o $D/d2.c.o",
       {"error: duplicate symbol: dup", ">>> defined at $D/d1.c.o:(.text",
        ">>> defined at $D/d2.c.o:(.text"}},
      {"text file", "-static -e main $D/um.c.o $D/m1.c.o $D/junk.txt",
       {"error: $D/junk.txt: file format not recognized"}},
      {"random bytes", "-static -e main $D/um.c.o $D/m1.c.o $D/noise.bin",
       {"error: $D/noise.bin: file format not recognized"}},
      {"damaged member header", "-static -e main $D/um.c.o $D/libclass.a",
       {"error: $D/libclass.a(m1.o): file format not recognized"}},
      {"damaged member symbols", "-static -e main $D/um.c.o $D/libsyms.a",
       {"error: $D/libsyms.a(m1.o): file truncated"}},
      {"huge alignment, static", "-static -e main $D/align.o",
       {"error: $D/align.o: section .text.huge: alignment 2**63 is too large"}},
      {"huge alignment, raw binary", "--oformat=binary -e main $D/align.o",
       {"error: $D/align.o: section .text.huge: alignment 2**63 is too large"}},
      {"huge alignment in an archive member", "-static -e main -u main $D/libalign.a",
       {"error: $D/libalign.a(align.o): section .text.huge: alignment 2**63 is too large"}},
      {"object of the other class, -m elf_i386", "-m elf_i386 -static -e main $D/um.c.o",
       {"$D/um.c.o: file class or machine incompatible with the output",
        "error: $D/um.c.o: file in wrong format"}},
      {"missing library", "-static -e main $D/um.c.o -L$D -lnothere",
       {"error: unable to find library -lnothere"}},
      {"missing input", "-static -e main $D/um.c.o $D/nothere.o",
       {"error: cannot open $D/nothere.o: No such file or directory"}},
      {"unwritable output", "-static -e main -o $D/no/such/dir/out $D/um.c.o $D/m1.c.o",
       {"error: cannot open output file $D/no/such/dir/out"}, false},
  };
  const std::string d = dir_->path();
  std::string out = dir_->file("out");
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.name);
    xt::write_file(out, "previous output\n");
    // The listing is taken after the previous output is written, so that file belongs to both
    // listings and an extra name can come only from the link.
    std::set<std::string> before = xt::dir_entries(d);
    std::string args = expand(c.args, d);
    if (args.find(" -o ") == std::string::npos)
      args = "-o " + xt::quote(out) + " " + args;
    xt::RunResult r = xt::run(xt::quote(driver()) + " " + args + " 2>&1");
    // A link that fails gives status 1; errors in the options themselves give 2, as the test of
    // bad options checks.
    EXPECT_EQ(r.status, 1) << r.out;
    for (const char *m : c.messages)
      EXPECT_NE(r.out.find(expand(m, d)), std::string::npos) << m << "\n" << r.out;
    // One message: a single error line, nothing after it that misleads.
    int errors = 0;
    // The comparison adds 0 or 1, so this counts lines that hold "error:". Further lines of the
    // same report, such as ">>> referenced by", do not count.
    for (const std::string &line : xt::split_lines(r.out))
      errors += line.find("error:") != std::string::npos;
    EXPECT_EQ(errors, 1) << r.out;
    EXPECT_EQ(r.out.find("final link failed"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("out of range"), std::string::npos) << r.out;
    // Nothing new in the directory, and the previous output as it was.
    EXPECT_EQ(xt::dir_entries(d), before);
    if (c.keeps_previous)
      EXPECT_EQ(xt::read_file(out), "previous output\n");
  }
}

// A link that succeeds replaces the previous output; one that fails after
// the output was begun (an undefined symbol found by the final link)
// leaves it.
TEST_F(FailedLinks, SuccessReplacesThePreviousOutput) {
  std::string out = dir_->file("replaced");
  xt::write_file(out, "previous output\n");
  std::string good = xt::quote(dir_->file("um.c.o")) + " " + xt::quote(dir_->file("m1.c.o"));
  ASSERT_EQ(xt::run(xt::quote(driver()) + " -static -e main -o " + xt::quote(out) + " " + good)
                .status,
            0);
  std::string header = xt::run("llvm-readelf -h " + xt::quote(out)).out;
  EXPECT_NE(header.find("EXEC (Executable file)"), std::string::npos) << header;
  // Keeps the bytes of the good link, to compare with the file after the failing one. The link of
  // u.c.o fails because missing_fn is defined nowhere.
  std::vector<uint8_t> linked = xt::read_bytes(out);
  EXPECT_NE(xt::run(xt::quote(driver()) + " -static -e main -o " + xt::quote(out) + " " +
                    xt::quote(dir_->file("u.c.o")))
                .status,
            0);
  EXPECT_EQ(xt::read_bytes(out), linked);
  // The new file takes the mode a new file gets, with x bits.
  EXPECT_EQ(xt::run("test -x " + xt::quote(out)).status, 0);
}

// --- Spellings.

// Archives that need each other: liba's first member needs libb, whose
// member needs liba's second member.
class Spellings : public ::testing::Test {
 protected:
  // Unlike the suite above, each test here gets its own directory and objects. The references form
  // the chain main, a_fn, b_fn, a_last, which goes from liba to libb and back to liba.
  void SetUp() override {
    auto c = [&](const char *text, const char *name) {
      ASSERT_TRUE(xt::compile(text, name, "-c -O1 -fPIC", dir.file(std::string(name) + ".o"), dir));
    };
    // This object defines both _start and main, so the links need no C runtime files and the
    // choice of entry shows in the output. The tests inspect the linked files without running
    // them; _start would loop forever.
    c("extern int a_fn(void);\nvoid _start(void) { a_fn(); for (;;) ; }\n"
      "int main(void) { return a_fn(); }\n", "main.c");
    c("extern int b_fn(void);\nint a_fn(void) { return b_fn() + 1; }\n", "a1.c");
    c("int a_last(void) { return 40; }\n", "a2.c");
    c("extern int a_last(void);\nint b_fn(void) { return a_last() + 1; }\n", "b1.c");
    std::string d = xt::quote(dir.path());
    ASSERT_EQ(xt::run("cd " + d + " && llvm-ar rcs liba.a a1.c.o a2.c.o && llvm-ar rcs libb.a b1.c.o")
                  .status,
              0);
  }
  // Without OUT the output is a.out in the test's directory, and the next call replaces it.
  // Whatever a test wants to know about a.out it must read before linking again.
  xt::RunResult link(const std::string &args, const std::string &out = "") {
    std::string o = out.empty() ? dir.file("a.out") : out;
    return xt::run(xt::quote(driver()) + " -o " + xt::quote(o) + " " + args + " 2>&1");
  }
  std::string main_o() { return xt::quote(dir.file("main.c.o")); }
  xt::TempDir dir;
};

TEST_F(Spellings, GroupsRescanArchivesUntilNothingJoins) {
  std::string libs = xt::quote(dir.file("liba.a")) + " " + xt::quote(dir.file("libb.a"));
  // Without a group a_last stays undefined: liba was scanned before libb
  // asked for it.
  xt::RunResult plain = link("-static " + main_o() + " " + libs);
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.out.find("undefined symbol: a_last"), std::string::npos) << plain.out;
  const char *const groups[][2] = {
      {"--start-group", "--end-group"}, {"-start-group", "-end-group"}, {"-(", "-)"}};
  for (auto &g : groups) {
    SCOPED_TRACE(g[0]);
    // The group options are quoted because bare parentheses are syntax to the shell.
    xt::RunResult r =
        link("-static " + main_o() + " " + xt::quote(g[0]) + " " + libs + " " + xt::quote(g[1]));
    EXPECT_EQ(r.status, 0) << r.out;
    // a_last is defined in the second member of liba alone, so finding it in the output shows that
    // liba was scanned again after libb asked for it.
    EXPECT_NE(xt::run("llvm-nm " + xt::quote(dir.file("a.out"))).out.find(" a_last"),
              std::string::npos);
  }
  // -lNAME inside a group, from -L in either spelling.
  xt::RunResult r = link("-static " + main_o() + " --library-path=" + xt::quote(dir.path()) +
                         " '-(' -la --library=b '-)'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(link("--start-group " + main_o()).out.find("--start-group without --end-group"),
            std::string::npos);
  EXPECT_NE(link("--end-group " + main_o()).out.find("stray --end-group"), std::string::npos);
}

// Each spelling of an option does what the first does; the output's
// entry, dynamic symbols and flags show it.
TEST_F(Spellings, OneDashOrTwoJoinedOrApart) {
  std::string libs = "-L" + xt::quote(dir.path()) + " --start-group -la -lb --end-group ";
  // Links with ARGS and returns the entry point line of llvm-readelf's header listing, so two
  // spellings can be compared as text without knowing the address.
  auto entry = [&](const std::string &args) {
    xt::RunResult r = link(args + " " + main_o() + " " + libs);
    EXPECT_EQ(r.status, 0) << args << ": " << r.out;
    std::string h = xt::run("llvm-readelf -h " + xt::quote(dir.file("a.out"))).out;
    size_t at = h.find("Entry point address:");
    return h.substr(at, h.find('\n', at) - at);
  };
  // The two entries must differ first, since otherwise the comparisons below would hold even for a
  // spelling that was ignored. The long forms with one dash are the delicate ones: read as -e with
  // a joined value, "-entry main" would ask for an entry named ntry.
  std::string by_start = entry("-static");
  std::string by_main = entry("-static -e main");
  EXPECT_NE(by_start, by_main);
  for (const char *spelling : {"-emain", "--entry=main", "--entry main", "-entry main",
                               "-entry=main"})
    EXPECT_EQ(entry(std::string("-static ") + spelling), by_main) << spelling;

  // -export-dynamic is not -e xport-dynamic: the entry stays _start and
  // main is in the dynamic symbol table.
  for (const char *spelling : {"-export-dynamic", "--export-dynamic", "-E"}) {
    SCOPED_TRACE(spelling);
    xt::RunResult r = link(std::string("-pie ") + spelling + " " + main_o() + " " + libs);
    EXPECT_EQ(r.status, 0) << r.out;
    std::string dyn = xt::run("llvm-nm -D " + xt::quote(dir.file("a.out"))).out;
    EXPECT_NE(dyn.find(" main"), std::string::npos) << dyn;
    // Taking the option for -e would name a symbol that does not exist and bring the warning about
    // the entry symbol, so its absence shows that the option was read whole.
    EXPECT_EQ(r.out.find("entry symbol"), std::string::npos) << r.out;
  }
  // -z KEYWORD and -zKEYWORD.
  for (const char *spelling : {"-z now", "-znow"}) {
    SCOPED_TRACE(spelling);
    // The link is made with -pie because the result is read from the dynamic section.
    ASSERT_EQ(link(std::string("-pie ") + spelling + " " + main_o() + " " + libs).status, 0);
    EXPECT_NE(xt::run("llvm-readelf -d " + xt::quote(dir.file("a.out"))).out.find("BIND_NOW"),
              std::string::npos);
  }
  // -s and --strip-all: no symbol table.
  for (const char *spelling : {"-s", "--strip-all", "-strip-all"}) {
    SCOPED_TRACE(spelling);
    ASSERT_EQ(link(std::string("-static ") + spelling + " " + main_o() + " " + libs).status, 0);
    std::string sections = xt::run("llvm-readelf -S " + xt::quote(dir.file("a.out"))).out;
    EXPECT_EQ(sections.find(" .symtab "), std::string::npos) << sections;
    // Finding .text proves that the section list was printed, which gives the missing .symtab its
    // meaning.
    EXPECT_NE(sections.find(" .text "), std::string::npos) << sections;
  }
  // -o with one dash takes what follows it: -oFILE.
  std::string joined_out = dir.file("joined.out");
  // The driver is run directly here because link() would add an -o of its own.
  EXPECT_EQ(xt::run(xt::quote(driver()) + " -static -o" + xt::quote(joined_out) + " " + main_o() +
                    " " + libs)
                .status,
            0);
  EXPECT_EQ(xt::run("test -f " + xt::quote(joined_out)).status, 0);
}

TEST_F(Spellings, EntryAndUndefinedSymbolReports) {
  // main.c.o is left out, so nothing defines _start. With b1.c.o added the other references are
  // complete; without it b_fn stays undefined, which the last two links use.
  std::string objs = xt::quote(dir.file("a1.c.o")) + " " + xt::quote(dir.file("a2.c.o"));
  // No _start: ld.lld's warning, and no start address.
  xt::RunResult r = link("-static " + objs + " " + xt::quote(dir.file("b1.c.o")));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("warning: cannot find entry symbol _start; not setting start address"),
            std::string::npos)
      << r.out;
  EXPECT_NE(xt::run("llvm-readelf -h " + xt::quote(dir.file("a.out"))).out.find("0x0\n"),
            std::string::npos);
  // An address for the entry.
  r = link("-static -e 0x401234 " + objs + " " + xt::quote(dir.file("b1.c.o")));
  EXPECT_EQ(r.status, 0) << r.out;
  // A number given to -e is taken as the address itself, so no symbol of that name is needed.
  EXPECT_NE(xt::run("llvm-readelf -h " + xt::quote(dir.file("a.out"))).out.find("0x401234"),
            std::string::npos);
  // b_fn is missing: an error, or with --warn-unresolved-symbols a warning.
  r = link("-static -e a_fn " + objs);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("error: undefined symbol: b_fn"), std::string::npos) << r.out;
  r = link("-static -e a_fn --warn-unresolved-symbols " + objs);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("warning: undefined symbol: b_fn"), std::string::npos) << r.out;
}

TEST_F(Spellings, HelpAndBadOptions) {
  // Unlike the links, this runs without merging standard error, so the help text is expected on
  // standard output.
  xt::RunResult help = xt::run(xt::quote(driver()) + " --help");
  EXPECT_EQ(help.status, 0);
  for (const char *option : {"--start-group", "--export-dynamic", "--no-dynamic-linker",
                             "--unresolved-symbols=HOW", "-z defs", "-L DIR", "-o FILE"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  EXPECT_EQ(xt::run(xt::quote(driver()) + " -help").status, 0);
  struct bad {
    const char *args;
    const char *message;
  } cases[] = {
      {"--bogus", "unknown option --bogus"},
      {"-z bogus", "bad value for -z: bogus"},
      {"--unresolved-symbols=some", "bad value for --unresolved-symbols=some"},
      {"--hash-style=odd", "bad value"},
      {"-L", "-L: missing argument"},
  };
  for (const bad &c : cases) {
    SCOPED_TRACE(c.args);
    // The bad option comes last on the command line, which the "-L" case needs: anything after it
    // would be taken as its argument. The redirection that link() adds is handled by the shell and
    // does not reach the driver.
    xt::RunResult r = link(main_o() + " " + c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
  // Run without link() and with -o alone, so that the missing inputs are the one thing to complain
  // about.
  xt::RunResult none = xt::run(xt::quote(driver()) + " -o x 2>&1");
  EXPECT_NE(none.status, 0);
  EXPECT_NE(none.out.find("no input files"), std::string::npos) << none.out;
}

}  // namespace
