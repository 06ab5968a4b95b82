// Dynamic sections of programs linked through the link driver, against
// ld.lld's links of the same inputs: copies of a library's data, the
// initialisation arrays, the stack segment, the hash sections of large and
// small libraries, and damaged libraries as inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "link_test_util.h"

namespace {

using lt::kind;

// Outcome of one link. The status stays -1 until a command has run, so a default value cannot pass
// for a successful link.
struct linked {
  int status = -1;
  std::string messages;
};

// Links ARGS into OUT with the driver (XOL) or ld.lld, keeping what either
// says.
linked link(bool xol, const std::string &args, const std::string &out) {
  // ARGS goes into the shell command as it is, so callers must quote their own paths, while OUT is
  // quoted here. The 2>&1 puts warnings and errors into the captured text, which lets tests demand
  // an empty string from a silent link.
  std::string cmd = (xol ? xt::quote(lt::xol_link()) : std::string("ld.lld --threads=1")) +
                    " -o " + xt::quote(out) + " " + args + " 2>&1";
  xt::RunResult r = xt::run(cmd);
  return {r.status, r.out};
}

// Looks for the words that sanitizer reports carry, such as "AddressSanitizer" or UBSan's "runtime
// error". It matters where a link is expected to fail: a non-zero status alone would not tell a
// clean refusal from a crash report.
void no_sanitizer_report(const linked &l) {
  EXPECT_EQ(l.messages.find("Sanitizer"), std::string::npos) << l.messages;
  EXPECT_EQ(l.messages.find("runtime error"), std::string::npos) << l.messages;
}

// Counts the places where PART starts. The search resumes one character after the last hit, so
// overlapping hits count too: "aa" occurs twice in "aaa".
size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    n++;
  return n;
}

struct section_row {
  std::string name;
  uint64_t addr = 0, size = 0;
};

// Reads the section table of llvm-readelf by splitting each row at white space. The table's
// heading row passes the bracket test as well and becomes an entry called "Name", but its size
// parses as 0, so an address lookup cannot land in it.
std::vector<section_row> sections_of(const std::string &file) {
  std::vector<section_row> v;
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -SW " + xt::quote(file)).out)) {
    size_t lb = line.find(']');
    if (line.find('[') == std::string::npos || lb == std::string::npos)
      continue;
    // The fields are read from behind the ']' because a one-digit index is printed as "[ 1]",
    // whose inner space would shift every field by one.
    std::istringstream in(line.substr(lb + 1));
    section_row s;
    std::string type, addr, off, size;
    if (in >> s.name >> type >> addr >> off >> size) {
      s.addr = strtoull(addr.c_str(), nullptr, 16);
      s.size = strtoull(size.c_str(), nullptr, 16);
      v.push_back(s);
    }
  }
  return v;
}

// The section holding ADDRESS.
std::string section_at(const std::string &file, uint64_t address) {
  // Sections that are not loaded have address 0 and are passed over; otherwise a small address
  // could fall into a debug or string section. The end is exclusive, so an address just past one
  // section belongs to the next.
  for (const section_row &s : sections_of(file))
    if (s.addr && address >= s.addr && address < s.addr + s.size)
      return s.name;
  return "";
}

// The place of the R_X86_64_COPY relocation of NAME, or 0.
uint64_t copy_place(const std::string &file, const std::string &name) {
  // A symbol row has offset, info, type, value and name in that order. The name is compared whole,
  // so a versioned one such as "x@V1" does not match "x".
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -r " + xt::quote(file)).out)) {
    std::istringstream in(line);
    std::string off, info, type, value, sym;
    if (in >> off >> info >> type >> value >> sym && type == "R_X86_64_COPY" && sym == name)
      return strtoull(off.c_str(), nullptr, 16);
  }
  return 0;
}

// The 64-byte alignment of wide is more than an int array needs, so a copy placed by element or
// array size alone could miss it. The const object has external linkage in C and lies in read-only
// data.
const char *const kCopyLibrary = R"(
int pad = 1;
__attribute__((aligned(64))) int wide[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const int ro_value = 77;
)";

// Prints the address of wide modulo 64, then its last element and the constant. With a correct
// copy that is 0, 16 and 77.
const char *const kCopyProgram = R"(
#include <stdint.h>
#include <stdio.h>
extern int wide[16];
extern const int ro_value;
int main(void) {
  printf("%d %d %d\n", (int)((uintptr_t)wide % 64), wide[15], ro_value);
  return 0;
}
)";

// A library's protected data and a program that copies it.
const char *const kProtectedLibrary = R"(
__attribute__((visibility("protected"))) int prot = 5;
int read_prot(void) { return prot; }
)";
// Reads prot once directly, which goes to the program's copy when there is one, and once through
// the library's function.
const char *const kProtectedProgram = R"(
#include <stdio.h>
extern int prot;
int read_prot(void);
int main(void) { printf("%d %d\n", prot, read_prot()); return 0; }
)";

// Prepares a library and a program whose direct references to the library's data need copy
// relocations. A failed assertion in SetUp keeps the test body from running.
class CopyRelocations : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xt::tool_present("ld.lld"));
    ASSERT_TRUE(xt::tool_present("llvm-readelf"));
    ASSERT_TRUE(lt::find_runtime().ok) << "C runtime files are missing";
  }
  // A library of SOURCE (libNAME.so) and the link arguments of PROGRAM
  // against it, built position-dependent.
  std::string build(const std::string &name, const char *source, const char *program) {
    // Compiles both sources, links the library with ld.lld and leaves its path in lib. The program
    // needs -fno-pic: position-independent code may reach foreign data through the GOT and then
    // needs no copy. An empty string reports failure, as a helper returning a string cannot use
    // ASSERT macros; callers must check for it before linking.
    std::string lo = dir.file(name + ".o"), po = dir.file(name + "-main.o");
    lib = dir.file("lib" + name + ".so");
    if (!xt::compile(source, name + ".c", "-c -O1 -fPIC", lo, dir) ||
        !xt::compile(program, name + "-main.c", "-c -O1 -fno-pic", po, dir) ||
        link(false, lt::program_args(kind::shared, xt::quote(lo)), lib).status != 0)
      return "";
    return lt::program_args(kind::dynamic_pde, xt::quote(po), xt::quote(lib));
  }
  // Holds the objects and libraries that the arguments from build() refer to, so it has to live
  // through the whole test.
  xt::TempDir dir;
  // Set by build(), before the library is linked.
  std::string lib;
};

// Copies of a library's data in a position-dependent program: writable
// data in .dynbss (the output's .bss) with the alignment it has in the
// library, read-only data in .data.rel.ro; the program reads the library's
// values as ld.lld's does.
TEST_F(CopyRelocations, KeepTheirAlignmentAndValues) {
  std::string args = build("copy", kCopyLibrary, kCopyProgram);
  ASSERT_FALSE(args.empty());
  std::string xol = dir.file("xol"), ref = dir.file("ref");
  linked x = link(true, args, xol);
  ASSERT_EQ(x.status, 0) << x.messages;
  ASSERT_EQ(link(false, args, ref).status, 0);
  lt::outcome got = lt::run_program(xol, dir.path()), want = lt::run_program(ref, dir.path());
  // The first comparison ties the result to ld.lld's program. The second pins the literal text, so
  // a mistake shared by both links is caught too.
  EXPECT_EQ(got.output, want.output);
  EXPECT_EQ(got.output, "0 16 77\nexit=0\n");
  uint64_t wide = copy_place(xol, "wide"), ro = copy_place(xol, "ro_value");
  // copy_place() gives 0 for a missing relocation, and 0 % 64 is 0, so without this check the
  // alignment test below would pass with no copy at all.
  ASSERT_TRUE(wide && ro);
  EXPECT_EQ(wide % 64, 0u);
  EXPECT_EQ(section_at(xol, wide), ".bss");
  EXPECT_EQ(section_at(xol, ro), ".data.rel.ro");
  EXPECT_EQ(x.messages, "");
}

// A copy of protected data is dangerous (the library keeps reading its
// own): told when the link asks, and the link goes on.
TEST_F(CopyRelocations, ProtectedDataIsWarnedOf) {
  std::string args = build("prot", kProtectedLibrary, kProtectedProgram);
  ASSERT_FALSE(args.empty());
  std::string xol = dir.file("xol");
  // The same inputs are first linked without the option, to show that the warning depends on it.
  linked quiet = link(true, args, xol);
  ASSERT_EQ(quiet.status, 0) << quiet.messages;
  EXPECT_EQ(quiet.messages, "");
  linked x = link(true, "-z noextern-protected-data " + args, xol);
  ASSERT_EQ(x.status, 0) << x.messages;
  // Exactly one warning is wanted for the symbol, and the relocation below must exist all the
  // same, since the option adds a message without stopping the copy.
  EXPECT_EQ(count_of(x.messages, "copy reloc against protected `prot' is dangerous"), 1u)
      << x.messages;
  EXPECT_NE(copy_place(xol, "prot"), 0u);
}

// One link: the kind of output and how many of its inputs bring a .preinit_array section.
struct preinit_case {
  const char *name;
  kind k;
  int inputs;  // objects with a .preinit_array
};

// The hook sets ready before constructors and main run, so early_value() gives 42 only when the
// loader or startup code really called the array. Nothing refers to the static hook, and the
// attribute "used" keeps the compiler from dropping it.
const char *const kPreinit = R"(
#include <stdio.h>
static int ready;
static void early(void) { ready = 42; }
__attribute__((section(".preinit_array"), used)) static void (*hook)(void) = early;
int early_value(void) { return ready; }
)";

class PreinitArray : public ::testing::TestWithParam<preinit_case> {};

// A program runs its .preinit_array (DT_PREINIT_ARRAY); a shared object may
// not have one: each input that brings one is named, and the link fails.
TEST_P(PreinitArray, OnlyInPrograms) {
  const preinit_case &c = GetParam();
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(lt::find_runtime().ok) << "C runtime files are missing";
  xt::TempDir dir;
  std::string objects;
  // Input 0 defines early_value() and its hook. Further inputs add just an empty function and a
  // pointer to it, numbered so that the sources differ: for i = 1 they are more1 and hook1.
  for (int i = 0; i < c.inputs; i++) {
    std::string n = std::to_string(i), o = dir.file("p" + n + ".o");
    std::string src = i == 0 ? std::string(kPreinit)
                             : "static void more" + n + "(void) {}\n"
                               "__attribute__((section(\".preinit_array\"), used)) static void "
                               "(*hook" + n + ")(void) = more" + n + ";\n";
    ASSERT_TRUE(xt::compile(src, "p" + n + ".c", "-c -O1 -fPIC", o, dir));
    objects += " " + xt::quote(o);
  }
  std::string out = dir.file("out");
  // The shared cases end here, because a failed link leaves nothing to run or inspect.
  if (c.k == kind::shared) {
    linked x = link(true, lt::program_args(c.k, objects), out);
    EXPECT_NE(x.status, 0);
    no_sanitizer_report(x);
    // One message per offending input: two objects must give two messages, so the driver may not
    // stop at the first.
    EXPECT_EQ(count_of(x.messages, ".preinit_array section is not allowed in DSO"),
              static_cast<size_t>(c.inputs))
        << x.messages;
    // The message has to begin with the path of the object, which tells the user which input to
    // change.
    EXPECT_NE(x.messages.find(dir.file("p0.o") + ": .preinit_array section is not allowed in DSO"),
              std::string::npos)
        << x.messages;
    EXPECT_NE(x.messages.find("nonrepresentable section on output"), std::string::npos)
        << x.messages;
    return;
  }
  // main comes from an object of its own, so the value it prints has to come from the other
  // input's hook.
  ASSERT_TRUE(xt::compile("#include <stdio.h>\nint early_value(void);\n"
                          "int main(void) { printf(\"%d\\n\", early_value()); return 0; }\n",
                          "main.c", "-c -O1 -fPIE", dir.file("main.o"), dir));
  std::string args = lt::program_args(c.k, xt::quote(dir.file("main.o")) + objects);
  std::string ref = dir.file("ref");
  linked x = link(true, args, out);
  ASSERT_EQ(x.status, 0) << x.messages;
  ASSERT_EQ(link(false, args, ref).status, 0);
  EXPECT_EQ(lt::run_program(out).output, "42\nexit=0\n");
  EXPECT_EQ(lt::run_program(ref).output, "42\nexit=0\n");
  std::string tags = xt::run("llvm-readelf -d " + xt::quote(out)).out;
  EXPECT_NE(tags.find("(PREINIT_ARRAY)"), std::string::npos) << tags;
  // One function pointer on a 64-bit target makes 8 bytes. A larger size would mean padding or
  // stray entries in the array, which the startup code would call.
  EXPECT_TRUE(std::regex_search(tags, std::regex(R"(\(PREINIT_ARRAYSZ\) +8 \(bytes\))"))) << tags;
}

// The case names become part of the test names, so they may contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Elf, PreinitArray,
                         ::testing::Values(preinit_case{"pie", kind::pie, 1},
                                           preinit_case{"shared_one_input", kind::shared, 1},
                                           preinit_case{"shared_two_inputs", kind::shared, 2}),
                         [](const auto &i) { return std::string(i.param.name); });

// The flags and memory size of PT_GNU_STACK ("" without one).
std::string stack_segment(const std::string &file) {
  // The program header row ends with file size, memory size, flags and alignment. The size is
  // returned as printed, so an unset one reads "RW 0x000000". Flags are read up to the first
  // space, which suits "RW" and "RWE" but would cut "R E" to "R".
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -lW " + xt::quote(file)).out)) {
    std::istringstream in(line);
    std::string type, off, vaddr, paddr, filesz, memsz, flags;
    if (in >> type >> off >> vaddr >> paddr >> filesz >> memsz >> flags && type == "GNU_STACK")
      return flags + " " + memsz;
  }
  return "";
}

// One set of link options with the PT_GNU_STACK segment it must give. An empty want means that the
// output has no such segment.
struct stack_case {
  const char *name;
  const char *options;
  bool c_program;        // else an assembly program without stack notes
  const char *want;      // the segment, as ld.lld's link of the same gives
};

class StackSegment : public ::testing::TestWithParam<stack_case> {};

// Links the same input with both linkers and holds each output against the expected text. Checking
// ld.lld's output too shows when the table itself no longer fits the installed ld.lld.
TEST_P(StackSegment, LikeLld) {
  const stack_case &c = GetParam();
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(lt::find_runtime().ok) << "C runtime files are missing";
  xt::TempDir dir;
  std::string args;
  if (c.c_program) {
    ASSERT_TRUE(xt::compile("int main(void) { return 0; }\n", "m.c", "-c -O1 -fno-pic",
                            dir.file("m.o"), dir));
    args = lt::program_args(kind::dynamic_pde, xt::quote(dir.file("m.o")));
  } else {
    // A bare program that calls exit(0) through system call 60. It brings its own _start, so it
    // links statically without the C runtime, whose objects could carry stack notes of their own.
    ASSERT_TRUE(xt::compile(".text\n.globl _start\n_start:\n  mov $60, %eax\n  xor %edi, %edi\n"
                            "  syscall\n",
                            "s.s", "-c", dir.file("s.o"), dir));
    args = "-static " + xt::quote(dir.file("s.o"));
  }
  // The options go in front of the inputs, in the same way for both linkers.
  args = std::string(c.options) + " " + args;
  std::string out = dir.file("out"), ref = dir.file("ref");
  linked x = link(true, args, out);
  ASSERT_EQ(x.status, 0) << x.messages;
  ASSERT_EQ(link(false, args, ref).status, 0);
  EXPECT_EQ(stack_segment(ref), c.want);
  EXPECT_EQ(stack_segment(out), c.want);
  EXPECT_EQ(lt::run_program(out).output, "exit=0\n");
}

// A size on its own changes just the memory size, and execstack adds the E flag beside it. The
// last case drops the segment altogether, so stack_segment() finds no row and gives "".
INSTANTIATE_TEST_SUITE_P(
    Elf, StackSegment,
    ::testing::Values(stack_case{"default", "", true, "RW 0x000000"},
                      stack_case{"size", "-z stack-size=0x100000", true, "RW 0x100000"},
                      stack_case{"executable_with_size", "-z execstack -z stack-size=0x200000",
                                 true, "RWE 0x200000"},
                      stack_case{"no_segment", "-z nognustack", false, ""}),
    [](const auto &i) { return std::string(i.param.name); });

// A way to define __stacksize together with the link options, the segment expected and the message
// expected.
struct legacy_case {
  const char *name;
  // Assembler text appended to the program's source, so it may switch to another section.
  const char *definition;  // of __stacksize
  const char *options;
  const char *segment;
  // Empty when the link must print nothing at all.
  const char *message;
};

class LegacyStackSize : public ::testing::TestWithParam<legacy_case> {};

// An absolute __stacksize of the program gives the stack size, unless one
// is given or it is not absolute; either is told.
TEST_P(LegacyStackSize, GivesTheSizeWhenAbsolute) {
  const legacy_case &c = GetParam();
  xt::TempDir dir;
  // The program carries an empty .note.GNU-stack, which asks for a stack that is not executable.
  // The cases can then expect "RW" and differ only in size and message.
  ASSERT_TRUE(xt::compile(std::string(".text\n.globl _start\n_start:\n  mov $60, %eax\n"
                                      "  xor %edi, %edi\n  syscall\n.section .note.GNU-stack,\"\",@progbits\n") +
                              c.definition,
                          "s.s", "-c", dir.file("s.o"), dir));
  std::string out = dir.file("out");
  linked x = link(true, std::string(c.options) + " -static " + xt::quote(dir.file("s.o")), out);
  ASSERT_EQ(x.status, 0) << x.messages;
  EXPECT_EQ(stack_segment(out), c.segment);
  // The message is matched as a whole line that starts with the output's path, and it must appear
  // once. The link succeeds in these cases, so the text is a warning.
  if (*c.message)
    EXPECT_EQ(count_of(x.messages, out + ": " + c.message + "\n"), 1u) << x.messages;
  else
    EXPECT_EQ(x.messages, "");
}

// With .set the symbol is a plain number, and 0x300000 becomes the segment's memory size. An
// explicit 0x100000 wins over it. A label in .data has an address as its value, so the size stays
// 0, although the word stored there is 0x300000.
INSTANTIATE_TEST_SUITE_P(
    Elf, LegacyStackSize,
    ::testing::Values(
        legacy_case{"absolute", ".globl __stacksize\n.set __stacksize, 0x300000\n", "",
                    "RW 0x300000", ""},
        legacy_case{"size_given", ".globl __stacksize\n.set __stacksize, 0x300000\n",
                    "-z stack-size=0x100000", "RW 0x100000",
                    "stack size specified and __stacksize set"},
        legacy_case{"not_absolute", ".data\n.globl __stacksize\n__stacksize: .quad 0x300000\n", "",
                    "RW 0x000000", "__stacksize not absolute"}),
    [](const auto &i) { return std::string(i.param.name); });

// Numbers of llvm-readelf --hash-table / --gnu-hash-table by their label.
std::map<std::string, long> hash_numbers(const std::string &file, bool gnu) {
  // Looking up a label that was not printed gives 0 through operator[]. The expected bucket counts
  // are at least 1, so a missing table fails those comparisons.
  std::map<std::string, long> m;
  std::regex row(R"(^\s*(Num Buckets|Num Mask Words|Shift Count|First Hashed Symbol Index):\s*(\d+))");
  for (const std::string &line :
       xt::split_lines(xt::run(std::string("llvm-readelf ") + (gnu ? "--gnu-hash-table " : "--hash-table ") +
                               xt::quote(file)).out)) {
    std::smatch s;
    if (std::regex_search(line, s, row))
      m[s[1]] = std::stol(s[2]);
  }
  return m;
}

// The bucket count the size table gives for N symbols.
long table_buckets(long n) {
  // Picks the largest entry that is not above N; the entries must stay in ascending order, because
  // the last match wins. 36 gives 17, 37 gives 37 and 10000 gives 8209. For N = 0 no entry matches
  // and the starting value 1 remains.
  static const long sizes[] = {1, 3, 17, 37, 67, 97, 131, 197, 263, 521, 1031, 2053, 4099, 8209,
                               16411, 32771};
  long best = 1;
  for (long s : sizes)
    if (n >= s)
      best = s;
  return best;
}

// log2 of the bloom filter's bits for N hashed symbols of a 64-bit object.
unsigned bloom_bits_log2(unsigned long n) {
  // First counts the binary digits of N, then adds 3 if the digit after the leading one is set,
  // else 2. 6 is 110 and gives 3 + 3 = 6; 36 is 100100 and gives 6 + 2 = 8, a filter of 256 bits.
  // Below three digits the result is 5, which also keeps the shift by bits - 2 from going
  // negative. 5 is raised to 6 because a mask word of a 64-bit object has 64 bits.
  unsigned bits = 0;
  for (unsigned long v = n; v; v >>= 1)
    bits++;
  unsigned l = bits < 3 ? 5 : bits + (((n >> (bits - 2)) & 1) ? 3 : 2);
  return l == 5 ? 6 : l;
}

// Each variable holds its own index, so a lookup that finds the wrong symbol can be told from a
// right one. N = 0 gives an empty source.
std::string many_data(long n) {
  std::ostringstream s;
  for (long i = 0; i < n; i++)
    s << "int v_" << i << " = " << i << ";\n";
  return s.str();
}

// The parameter is the number of exported symbols.
class HashBuckets : public ::testing::TestWithParam<long> {};

// A library of N exported symbols: both tables take their bucket counts
// from the size table, .gnu.hash its bloom filter from the symbol count,
// and .gnu.hash has the size those give.
TEST_P(HashBuckets, FollowTheSizeRule) {
  long n = GetParam();
  ASSERT_TRUE(xt::tool_present("llvm-readelf"));
  ASSERT_TRUE(xt::tool_present("eu-elflint"));
  xt::TempDir dir;
  // Without the C runtime the library's dynamic symbols are its N globals.
  ASSERT_TRUE(xt::compile(many_data(n) + "static int keep __attribute__((used));\n", "d.c",
                          "-c -fPIC", dir.file("d.o"), dir));
  std::string lib = dir.file("lib.so");
  // Both styles in one library let the two tables be compared over the same symbols.
  linked x = link(true, "--hash-style=both -shared -nostdlib " + xt::quote(dir.file("d.o")), lib);
  ASSERT_EQ(x.status, 0) << x.messages;
  std::map<std::string, long> sysv = hash_numbers(lib, false), gnu = hash_numbers(lib, true);
  EXPECT_EQ(sysv["Num Buckets"], table_buckets(n));
  // A .gnu.hash without symbols still has one bucket and one mask word, with a shift count of 0.
  if (n == 0) {
    EXPECT_EQ(gnu["Num Buckets"], 1);
    EXPECT_EQ(gnu["Num Mask Words"], 1);
    EXPECT_EQ(gnu["Shift Count"], 0);
  } else {
    // With symbols the GNU table has at least two buckets, while the SysV table may have one: N =
    // 1 gives 1 there and 2 here.
    EXPECT_EQ(gnu["Num Buckets"], std::max(2L, table_buckets(n)));
    unsigned l = bloom_bits_log2(static_cast<unsigned long>(n));
    // The filter is counted in 64-bit words, hence the 6 taken off the logarithm: for N = 36 it is
    // 8, which makes 4 words.
    EXPECT_EQ(gnu["Num Mask Words"], 1L << (l - 6));
    EXPECT_EQ(gnu["Shift Count"], l);
    // Only the null symbol stands before the hashed ones, since the library imports nothing.
    EXPECT_EQ(gnu["First Hashed Symbol Index"], 1);
  }
  long nb = gnu["Num Buckets"];
  // Four header words, the buckets and one chain word per symbol take 4 bytes each, and the filter
  // adds its bits divided by 8. For N = 36 that is (4 + 17 + 36) * 4 + 256 / 8 = 260. Without
  // symbols it is 16 for the header, 8 for one mask word and 4 for one bucket, 28 in total.
  uint64_t want = n ? (4 + nb + n) * 4 + (uint64_t(1) << bloom_bits_log2(n)) / 8 : 28;
  for (const section_row &s : sections_of(lib))
    if (s.name == ".gnu.hash")
      EXPECT_EQ(s.size, want);
  // The library's .bss sits alone in a segment of no file bytes, which
  // eu-elflint takes for a writable segment without writable sections.
  std::string lint = std::regex_replace(
      xt::run("eu-elflint --gnu-ld " + xt::quote(lib) + " 2>&1").out,
      std::regex("loadable segment \\[[0-9]+\\] is writable but contains no writable sections\n"),
      "");
  EXPECT_TRUE(lint == "No errors\n" || lint.empty()) << lint;
}

// 0 and 1 are the small special cases. 4 and 6 both end at a 64-bit filter, but 4 gets there by
// the raise from 5 to 6. 36 and 37 lie on either side of a step in the size table.
INSTANTIATE_TEST_SUITE_P(Elf, HashBuckets, ::testing::Values(0, 1, 4, 6, 36, 37));

// Opens the library named by its first argument and looks up v_0 to v_9999. It counts symbols
// found and symbols with the right value separately, so a missing symbol and a mixed-up one show
// differently in the output.
const char *const kLookupHost = R"(
#include <dlfcn.h>
#include <stdio.h>
int main(int argc, char **argv) {
  void *h = dlopen(argv[1], RTLD_NOW);
  if (!h) { printf("dlopen: %s\n", dlerror()); return 1; }
  long found = 0, right = 0;
  for (int i = 0; i < 10000; i++) {
    char name[32];
    snprintf(name, sizeof name, "v_%d", i);
    int *v = (int *)dlsym(h, name);
    found += v != 0;
    right += v && *v == i;
  }
  printf("%ld %ld\n", found, right);
  return 0;
}
)";

// 10,000 exported symbols: the loader finds every one through each hash
// table alone, and the bucket counts follow the size table.
TEST(HashTables, TenThousandSymbolsAnswerTheLoader) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(lt::find_runtime().ok) << "C runtime files are missing";
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(many_data(10000), "d.c", "-c -fPIC", dir.file("d.o"), dir));
  ASSERT_TRUE(xt::compile(kLookupHost, "host.c", "-c -O1 -fPIE", dir.file("host.o"), dir));
  std::string host = dir.file("host");
  // ld.lld links the host, so a failure in the lookups points to the library made by the driver.
  ASSERT_EQ(link(false, lt::program_args(kind::pie, xt::quote(dir.file("host.o"))), host).status, 0);
  // With a single style the loader has no second table to fall back on, so each one must answer by
  // itself.
  for (const char *style : {"sysv", "gnu"}) {
    std::string lib = dir.file(std::string("lib_") + style + ".so");
    linked x = link(true, std::string("--hash-style=") + style + " -shared -nostdlib " +
                              xt::quote(dir.file("d.o")),
                    lib);
    ASSERT_EQ(x.status, 0) << x.messages;
    EXPECT_EQ(lt::run_program(host, "", xt::quote(lib)).output, "10000 10000\nexit=0\n") << style;
    std::map<std::string, long> h = hash_numbers(lib, std::string(style) == "gnu");
    // 8209 is the last table entry not above 10000; the next is 16411. The minimum of two GNU
    // buckets plays no part at this size, so both styles agree.
    EXPECT_EQ(h["Num Buckets"], 8209) << style;
  }
}

// One kind of damage and whether the link must fail because of it.
struct damage_case {
  const char *name;
  // Compared with the strings in the test body. A value that matches none of them, as "versym"
  // does, selects the last branch, which shortens the version table.
  const char *field;   // what is damaged
  bool fails;
};

class DamagedLibrary : public ::testing::TestWithParam<damage_case> {};

// A library whose .dynamic claims more than the file, whose DT_STRTAB
// points outside it, whose .dynsym counts more locals than symbols, or
// whose version table is shorter than .dynsym: a message and a failed link
// where the library cannot be read, never a crash.
TEST_P(DamagedLibrary, FailsCleanly) {
  const damage_case &c = GetParam();
  ASSERT_TRUE(lt::find_runtime().ok) << "C runtime files are missing";
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("int lv = 3;\nint lf(void) { return 4; }\n", "l.c", "-c -fPIC",
                          dir.file("l.o"), dir));
  std::string lib = dir.file("libl.so");
  xt::write_file(dir.file("v.map"), "V1 { global: lv; lf; local: *; };\n");
  // ld.lld makes a sound library first. The version script gives it a .gnu.version section, which
  // one of the cases needs.
  ASSERT_EQ(link(false, "-shared --hash-style=both -soname libl.so " + xt::quote(dir.file("l.o")) +
                            " --version-script=" + xt::quote(dir.file("v.map")),
                 lib)
                .status,
            0);
  std::vector<uint8_t> b = xt::read_bytes(lib);
  // An ELF64 header is 64 bytes long, so the header fields read below lie within the buffer.
  ASSERT_GT(b.size(), 64u);
  // These helpers read and write little-endian values byte by byte, which needs no aligned offsets
  // in the buffer.
  auto u16 = [&](size_t at) { return uint16_t(b[at] | b[at + 1] << 8); };
  auto u32 = [&](size_t at) { return uint32_t(u16(at) | uint32_t(u16(at + 2)) << 16); };
  auto u64 = [&](size_t at) { return uint64_t(u32(at)) | uint64_t(u32(at + 4)) << 32; };
  auto put64 = [&](size_t at, uint64_t v) {
    for (int i = 0; i < 8; i++)
      b[at + i] = uint8_t(v >> (8 * i));
  };
  // The ELF64 header holds the offset of the section headers at 0x28, their count at 0x3c and the
  // index of the section name table at 0x3e. A section header is 64 bytes, with its file offset at
  // 0x18 and its size at 0x20.
  size_t shoff = u64(0x28), shnum = u16(0x3c), shstrndx = u16(0x3e);
  size_t names = u64(shoff + shstrndx * 64 + 0x18);
  // Maps a section's name to the file offset of its header, so that the cases below can patch
  // header fields in place.
  std::map<std::string, size_t> hdr;
  for (size_t i = 0; i < shnum; i++)
    hdr[reinterpret_cast<const char *>(&b[names + u32(shoff + i * 64)])] = shoff + i * 64;
  std::string field = c.field;
  if (field == "dynamic size") {
    // The new sh_size of almost 2 GiB reaches far beyond the end of the small file.
    put64(hdr[".dynamic"] + 0x20, 0x7fff0000);
  } else if (field == "DT_STRTAB") {
    // Walks the 16-byte entries of .dynamic, a tag followed by a value. Tag 5 is DT_STRTAB, and
    // its value at offset 8 becomes an address outside the library.
    size_t off = u64(hdr[".dynamic"] + 0x18), size = u64(hdr[".dynamic"] + 0x20);
    for (size_t i = 0; i + 16 <= size; i += 16)
      if (u64(off + i) == 5)
        put64(off + i + 8, 0x7ff00000);
  } else if (field == "dynsym sh_info") {
    // sh_info of a symbol table is the index of its first non-local symbol. The bytes e8 03 are
    // 1000 in little-endian order, far more than the few symbols here.
    b[hdr[".dynsym"] + 0x2c] = 0xe8;
    b[hdr[".dynsym"] + 0x2d] = 0x03;
  } else {
    // Version entries are 2 bytes each, so 4 bytes cover two symbols, while .dynsym has at least
    // the null symbol, lv and lf.
    put64(hdr[".gnu.version"] + 0x20, 4);
  }
  xt::write_bytes(lib, b);
  ASSERT_TRUE(xt::compile("extern int lv; int lf(void);\nint main(void) { return lv + lf(); }\n",
                          "m.c", "-c -fPIE", dir.file("m.o"), dir));
  // The program uses both lv and lf, so the link depends on the damaged library's symbols.
  linked x = link(true, lt::program_args(kind::pie, xt::quote(dir.file("m.o")), xt::quote(lib)),
                  dir.file("out"));
  no_sanitizer_report(x);
  if (c.fails) {
    EXPECT_NE(x.status, 0);
    // The message must name the damaged file, not merely say that the link failed.
    EXPECT_NE(x.messages.find(lib), std::string::npos) << x.messages;
  } else {
    EXPECT_EQ(x.status, 0) << x.messages;
  }
}

INSTANTIATE_TEST_SUITE_P(Elf, DamagedLibrary,
                         ::testing::Values(damage_case{"dynamic_size", "dynamic size", true},
                                           // The symbols are read through the section headers.
                                           damage_case{"strtab_outside", "DT_STRTAB", false},
                                           damage_case{"dynsym_info", "dynsym sh_info", true},
                                           damage_case{"short_versions", "versym", true}),
                         [](const auto &i) { return std::string(i.param.name); });

}  // namespace

namespace {

// The volatile pointer forces a real load and an indirect call. The comparison p == fi tests that
// the address stored in data and the one taken in code agree, so the right output is "7 1".
const char *const kIfuncProgram = R"(
#include <stdio.h>
static int impl(void) { return 7; }
static void *resolve(void) { return (void *)impl; }
int fi(void) __attribute__((ifunc("resolve")));
int (*volatile p)(void) = fi;
int main(void) { printf("%d %d\n", p(), p == fi); return 0; }
)";

// A shared object whose text holds the address of its indirect function:
// a dynamic relocation in read-only text.
const char *const kIfuncTextLibrary =
    "  .text\n  .globl fs\n  .type fs, @gnu_indirect_function\nfs:\n  lea impl(%rip), %rax\n"
    "  ret\nimpl:\n  mov $9, %eax\n  ret\n  .globl call_fs\ncall_fs:\n  movabs $fs, %rax\n"
    "  jmp *%rax\n";

// For kind::shared the indirect function lives in a library and a PIE calls it; for the other
// kinds it is in the program itself.
struct ifunc_case {
  const char *name;
  kind k;
};

class IfuncPrograms : public ::testing::TestWithParam<ifunc_case> {};

// An indirect function whose address is taken, in a position-dependent
// program and in a PIE, and one whose address a shared object's text holds
// (DT_TEXTREL): the programs run as ld.lld's do.
TEST_P(IfuncPrograms, RunLikeLld) {
  const ifunc_case &c = GetParam();
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(lt::find_runtime().ok) << "C runtime files are missing";
  xt::TempDir dir;
  std::string args, libdir;
  if (c.k == kind::shared) {
    ASSERT_TRUE(xt::compile(kIfuncTextLibrary, "l.s", "-c", dir.file("l.o"), dir));
    std::string lib = dir.file("libifs.so");
    // The 64-bit address in movabs has to be filled in at load time. "-z notext" permits such a
    // relocation in read-only text, and the output must then carry DT_TEXTREL so that the loader
    // makes the text writable for it.
    linked x = link(true, "-z notext " + lt::program_args(kind::shared, xt::quote(dir.file("l.o"))),
                    lib);
    ASSERT_EQ(x.status, 0) << x.messages;
    std::string tags = xt::run("llvm-readelf -d " + xt::quote(lib)).out;
    EXPECT_NE(tags.find("(TEXTREL)"), std::string::npos) << tags;
    ASSERT_TRUE(xt::compile("#include <stdio.h>\nint call_fs(void);\n"
                            "int main(void) { printf(\"%d\\n\", call_fs()); return 0; }\n",
                            "m.c", "-c -fPIE", dir.file("m.o"), dir));
    args = lt::program_args(kind::pie, xt::quote(dir.file("m.o")), xt::quote(lib));
    // Handed to run_program() for both programs; it stays empty when there is no library of the
    // test's own.
    libdir = dir.path();
  } else {
    ASSERT_TRUE(xt::compile(kIfuncProgram, "if.c", c.k == kind::pie ? "-c -O1 -fPIE" : "-c -O1 -fno-pic",
                            dir.file("if.o"), dir));
    args = lt::program_args(c.k, xt::quote(dir.file("if.o")));
  }
  std::string out = dir.file("out"), ref = dir.file("ref");
  linked x = link(true, args, out);
  ASSERT_EQ(x.status, 0) << x.messages;
  // In the shared case both programs use the library made by the driver, so comparing them tests
  // the program links. The literal expectation at the end also covers the library.
  ASSERT_EQ(link(false, args, ref).status, 0);
  lt::outcome want = lt::run_program(ref, libdir);
  EXPECT_EQ(lt::run_program(out, libdir).output, want.output);
  EXPECT_EQ(want.output, c.k == kind::shared ? "9\nexit=0\n" : "7 1\nexit=0\n");
}

INSTANTIATE_TEST_SUITE_P(Elf, IfuncPrograms,
                         ::testing::Values(ifunc_case{"address_taken_in_a_program", kind::dynamic_pde},
                                           ifunc_case{"address_taken_in_a_pie", kind::pie},
                                           ifunc_case{"in_text_of_a_shared_object", kind::shared}),
                         [](const auto &i) { return std::string(i.param.name); });

}  // namespace

namespace {

// The tags of llvm-readelf -d (with the values of the flag and string
// tags), sorted; DT_SYMBOLIC is left out: it says what DF_SYMBOLIC says.
std::vector<std::string> tags_of(const std::string &file) {
  // Reduces the dynamic section to what two different layouts can share. Addresses and sizes are
  // dropped, and sorting removes the order of the tags. Repeated tags stay, so a missing or
  // doubled NEEDED still shows.
  std::vector<std::string> v;
  std::regex row(R"(^\s*0x[0-9a-f]+ \((\w+)\)\s+(.*)$)");
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -d " + xt::quote(file)).out)) {
    std::smatch m;
    if (!std::regex_search(line, m, row) || m[1] == "SYMBOLIC")
      continue;
    std::string tag = m[1];
    // The test for "ENT" keeps entry sizes such as RELAENT and SYMENT, and "FLAGS" covers both
    // FLAGS and FLAGS_1. PLTREL is compared whole, so the size in PLTRELSZ is not kept.
    bool keep_value = tag.find("FLAGS") != std::string::npos || tag == "NEEDED" ||
                      tag == "SONAME" || tag == "RUNPATH" || tag == "RPATH" || tag == "PLTREL" ||
                      tag.find("ENT") != std::string::npos;
    v.push_back(keep_value ? tag + " " + std::string(m[2]) : tag);
  }
  std::sort(v.begin(), v.end());
  return v;
}

// A kind of output and the extra options that should show in its tags.
struct tags_case {
  const char *name;
  kind k;
  const char *options;
};

class DynamicTags : public ::testing::TestWithParam<tags_case> {};

// Links one small source with both linkers and compares the reduced tag lists. The call to puts
// brings in the C library and so a NEEDED entry.
TEST_P(DynamicTags, MeanWhatLldsMean) {
  const tags_case &c = GetParam();
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(lt::find_runtime().ok) << "C runtime files are missing";
  xt::TempDir dir;
  bool shared = c.k == kind::shared;
  ASSERT_TRUE(xt::compile("#include <stdio.h>\nint v = 1;\nint f(void) { return puts(\"x\"); }\n" +
                              std::string(shared ? "" : "int main(void) { return f() < 0; }\n"),
                          "a.c", shared ? "-c -O1 -fPIC" : "-c -O1 -fPIE", dir.file("a.o"), dir));
  std::string args = std::string("--hash-style=both ") + c.options + " " +
                     lt::program_args(c.k, xt::quote(dir.file("a.o")));
  std::string out = dir.file("out"), ref = dir.file("ref");
  linked x = link(true, args, out);
  ASSERT_EQ(x.status, 0) << x.messages;
  ASSERT_EQ(link(false, args, ref).status, 0);
  EXPECT_EQ(tags_of(out), tags_of(ref));
}

// The cases cover plain output, immediate binding, a library's own name with a run path, and
// symbolic binding, which appears in the flag values.
INSTANTIATE_TEST_SUITE_P(
    Elf, DynamicTags,
    ::testing::Values(tags_case{"program", kind::dynamic_pde, ""},
                      tags_case{"pie_bound_now", kind::pie, "-z now"},
                      tags_case{"shared_named", kind::shared, "-soname libt.so.1 -rpath /opt/t"},
                      tags_case{"shared_symbolic", kind::shared, "-Bsymbolic -z now"}),
    [](const auto &i) { return std::string(i.param.name); });

}  // namespace
