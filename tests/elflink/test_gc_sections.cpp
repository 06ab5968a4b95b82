// Section garbage collection through the link editor: start and stop
// symbols keep every section of their name and walk it as ld.lld's build
// does, --print-gc-sections names what ld.lld names, the collection's own
// messages, and the project's own test binary linked with --gc-sections.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "elflink/elf-link.h"
#include "link_test_util.h"

namespace {

using lt::kind;

// A registry: records of several inputs in a section named "reg", walked
// through __start_reg and __stop_reg; nothing else refers to them.
const char *const kRegistryMain = R"(
#include <stdio.h>
struct rec { const char *name; int value; };
#define REG(n, v) static const struct rec rec_##n __attribute__((section("reg"), used)) = {#n, v}
REG(alpha, 1);
REG(beta, 2);
extern const struct rec __start_reg[], __stop_reg[];
int unused_walker(void) { return (int)(__stop_reg - __start_reg); }
int main(void) {
  for (const struct rec *r = __start_reg; r < __stop_reg; r++)
    printf("%s=%d\n", r->name, r->value);
  return 0;
}
)";
// Nothing in the other object names this record or this file, so "gamma=3" in the output shows
// that the section is kept from each input and not just from the one that uses __start_reg.
const char *const kRegistryMore = R"(
struct rec { const char *name; int value; };
static const struct rec rec_gamma __attribute__((section("reg"), used)) = {"gamma", 3};
int unused_elsewhere(int x) { return x * 7; }
)";

// The binding and visibility of NAME in TABLE ("-s" or "--dyn-syms").
std::string symbol_kind(const std::string &file, const std::string &table,
                        const std::string &name) {
  // A symbol row of llvm-readelf splits into number, value, size, type, binding, visibility,
  // section index and name, so words 4 and 5 are the answer and word 7 is the key. Headings and
  // rows of unnamed symbols have too few words or another word there. The name must match in full,
  // so a name printed with a version suffix is not found.
  xt::RunResult r = xt::run("llvm-readelf " + table + " " + xt::quote(file));
  for (const std::string &line : xt::split_lines(r.out)) {
    std::vector<std::string> w = xt::split_words(line);
    if (w.size() >= 8 && w[7] == name)
      return w[4] + " " + w[5];
  }
  // An absent symbol gives an empty string, so comparing two files also fails when only one of
  // them has the symbol.
  return "";
}

// The title becomes part of the test's name, so it may hold only letters, digits and underscores,
// and no two rows may share one.
struct registry_case {
  const char *title;
  kind link;
  bool gc;
};

class StartStop : public ::testing::TestWithParam<registry_case> {};

// Both linkers get the same objects and the same arguments, and ld.lld's program is the reference
// for the output and for the binding and visibility of the two symbols. The "-z nostart-stop-gc"
// goes to ld.lld alone.
TEST_P(StartStop, RegistryWalksAsLldsBuild) {
  const registry_case &c = GetParam();
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  // One section for each function and variable lets the collection drop the unused functions on
  // their own; in a shared .text they would stay with main. The records are placed in "reg" by
  // their attribute, whatever these flags say.
  std::string flags = "-c -O1 -ffunction-sections -fdata-sections ";
  flags += c.link == kind::pie ? "-fPIC" : "-fno-pic";
  ASSERT_TRUE(xt::compile(kRegistryMain, "main.c", flags, dir.file("main.o"), dir));
  ASSERT_TRUE(xt::compile(kRegistryMore, "more.c", flags, dir.file("more.o"), dir));
  std::string args = std::string(c.gc ? "--gc-sections " : "") +
                     lt::program_args(c.link, dir.file("main.o") + " " + dir.file("more.o"));
  // ld.lld drops such sections unless told to keep what start and stop
  // symbols name, as this link editor does.
  ASSERT_EQ(lt::link_with(false, "-z nostart-stop-gc " + args, dir.file("p.lld")), 0);
  ASSERT_EQ(lt::link_with(true, args, dir.file("p.xol")), 0);
  lt::outcome ours = lt::run_program(dir.file("p.xol"));
  EXPECT_EQ(ours.output, lt::run_program(dir.file("p.lld")).output);
  // Equal output alone would also hold if both programs lost the records of more.o, so the third
  // record is asked for by name.
  EXPECT_NE(ours.output.find("gamma=3"), std::string::npos) << ours.output;
  for (const char *name : {"__start_reg", "__stop_reg"})
    EXPECT_EQ(symbol_kind(dir.file("p.xol"), "-s", name),
              symbol_kind(dir.file("p.lld"), "-s", name))
        << name;
  // unused_walker and unused_elsewhere share the prefix, so one search covers both objects.
  // unused_walker refers to the start and stop symbols, but a reference from an unreached function
  // must not keep that function. Without collection both stay, hence the condition.
  if (c.gc) {
    std::string nm = xt::run("llvm-nm " + xt::quote(dir.file("p.xol"))).out;
    EXPECT_EQ(nm.find("unused_"), std::string::npos) << nm;
  }
}

// The "static" row links without collection, which shows that the walk and the symbols' kinds do
// not depend on it.
const registry_case kRegistryCases[] = {
    {"static_collected", kind::static_pde, true},
    {"static", kind::static_pde, false},
    {"dynamic_collected", kind::dynamic_pde, true},
    {"pie_collected", kind::pie, true},
};
INSTANTIATE_TEST_SUITE_P(Elf, StartStop, ::testing::ValuesIn(kRegistryCases),
                         [](const auto &i) { return std::string(i.param.title); });

// A shared object walks its own registry; its start and stop symbols are
// exported as ld.lld exports them.
TEST(StartStopShared, LibraryRegistryIsExportedAsLldExportsIt) {
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  // registry_total has default visibility, so it is exported and a root of the collection, and
  // through it the registry is reached. unused_in_lib is hidden: it is not exported, and with no
  // caller it must go. The expected total is 1 + 2 = 3.
  const char *lib = R"(
struct rec { const char *name; int value; };
static const struct rec r1 __attribute__((section("reg"), used)) = {"one", 1};
static const struct rec r2 __attribute__((section("reg"), used)) = {"two", 2};
extern const struct rec __start_reg[], __stop_reg[];
int registry_total(void) {
  int t = 0;
  for (const struct rec *r = __start_reg; r < __stop_reg; r++) t += r->value;
  return t;
}
__attribute__((visibility("hidden"))) int unused_in_lib(void) { return 5; }
)";
  const char *main_src = R"(
#include <stdio.h>
int registry_total(void);
int main(void) { printf("total=%d\n", registry_total()); return 0; }
)";
  ASSERT_TRUE(xt::compile(lib, "lib.c", "-c -O1 -fPIC -ffunction-sections -fdata-sections",
                          dir.file("lib.o"), dir));
  ASSERT_TRUE(xt::compile(main_src, "main.c", "-c -O1 -fno-pic", dir.file("main.o"), dir));
  for (bool xol : {false, true}) {
    // Both libraries carry the file name and soname libreg.so, so each linker gets a directory of
    // its own, "l" for ld.lld and "x" for this link editor, and each main is linked and run
    // against the library beside it.
    std::string d = dir.file(xol ? "x" : "l");
    ASSERT_EQ(xt::run("mkdir -p " + d).status, 0);
    std::string extra = xol ? "" : "-z nostart-stop-gc ";
    ASSERT_EQ(lt::link_with(xol, extra + "--gc-sections -soname libreg.so " +
                                     lt::program_args(kind::shared, dir.file("lib.o")),
                            d + "/libreg.so"),
              0);
    // The main program is linked without --gc-sections, so the library is the only collected
    // output here.
    ASSERT_EQ(lt::link_with(xol, lt::program_args(kind::dynamic_pde, dir.file("main.o"),
                                                  d + "/libreg.so"),
                            d + "/main"),
              0);
    EXPECT_EQ(lt::run_program(d + "/main", d).output, "total=3\nexit=0\n") << xol;
  }
  // The dynamic table is read here and not the full one, since the matter is what the library
  // shows to other modules. This must follow the loop, which makes both libraries.
  for (const char *name : {"__start_reg", "__stop_reg"})
    EXPECT_EQ(symbol_kind(dir.file("x/libreg.so"), "--dyn-syms", name),
              symbol_kind(dir.file("l/libreg.so"), "--dyn-syms", name))
        << name;
  std::string nm = xt::run("llvm-nm " + xt::quote(dir.file("x/libreg.so"))).out;
  EXPECT_EQ(nm.find("unused_in_lib"), std::string::npos) << nm;
}

/* ------------------------------------------------------------------ */
/* --print-gc-sections.                                                */

// (file, section) pairs of ld.lld's "removing unused section FILE:(SECTION)"
// and of this link editor's "removing unused section 'SECTION' in file
// 'FILE'".
std::set<std::pair<std::string, std::string>> removed(const std::string &text, bool lld) {
  // A set drops order and repeats, so the two linkers may report their sections in different
  // orders and still compare equal.
  std::set<std::pair<std::string, std::string>> out;
  const std::string head = "removing unused section ";
  for (const std::string &line : xt::split_lines(text)) {
    // The phrase may stand anywhere in the line, so a program name or "warning:" style prefix does
    // no harm; lines without it are passed over.
    size_t at = line.find(head);
    if (at == std::string::npos)
      continue;
    std::string rest = line.substr(at + head.size());
    if (lld) {
      // The last ":(" is taken, so a file name that itself holds colons or parentheses stays
      // whole. For "p.o:(.text.f)", 13 characters long, colon is 3 and the section is the 13 - 3 -
      // 3 = 7 characters from 5 on, ".text.f". The test of colon comes first because back() must
      // not be called on an empty string.
      size_t colon = rest.rfind(":(");
      if (colon != std::string::npos && rest.back() == ')')
        out.insert({rest.substr(0, colon), rest.substr(colon + 2, rest.size() - colon - 3)});
    } else {
      // For "'.text.f' in file 'p.o'" the quotes are at 0, 8, 18 and 22, which gives the section
      // from 1 on and the file from 19 on. The last quote is sought from the end, so a quote
      // within the file name does not cut it short. With only three quotes f2 equals f1, and the
      // line is left out.
      size_t q1 = rest.find('\''), q2 = rest.find('\'', q1 + 1);
      size_t f1 = rest.find('\'', q2 + 1), f2 = rest.rfind('\'');
      if (q2 != std::string::npos && f1 != std::string::npos && f2 > f1)
        out.insert({rest.substr(f1 + 1, f2 - f1 - 1), rest.substr(q1 + 1, q2 - q1 - 1)});
    }
  }
  return out;
}

// The size of SECTION in FILE (first of the name), or -1.
long section_size(const std::string &file, const std::string &section) {
  // An absent section gives -1 and an empty one 0; callers that ask for more than 0 treat both
  // alike.
  std::map<std::string, lt::section_row> rows = lt::section_rows(file);
  auto it = rows.find(section);
  return it == rows.end() ? -1 : static_cast<long>(it->second.size);
}

TEST(PrintGcSections, NamesWhatLldNames) {
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  // unused_table is referred to only by unused_one, and unused_text only by unused_two, so data
  // must go along with the unreached code that names it. The program runs without arguments: argc
  // is 1, table[1] is 2, and it prints 1 * 2 = 2.
  const char *src = R"(
#include <stdio.h>
int table[4] = {1, 2, 3, 4};
int unused_table[64] = {9};
const char unused_text[] = "never printed";
static int helper(int x) { return x * table[x & 3]; }
int unused_one(int x) { return x + unused_table[x]; }
void unused_two(void) { puts(unused_text); }
int main(int argc, char **argv) { (void)argv; printf("%d\n", helper(argc)); return 0; }
)";
  ASSERT_TRUE(xt::compile(src, "p.c", "-c -O1 -ffunction-sections -fdata-sections -fno-pic",
                          dir.file("p.o"), dir));
  // One argument string serves both linkers, so a difference in the reports cannot come from
  // different inputs or options.
  std::string args = "--gc-sections --print-gc-sections " +
                     lt::program_args(kind::dynamic_pde, dir.file("p.o"));
  xt::RunResult theirs = xt::run("ld.lld --threads=1 -o " + xt::quote(dir.file("p.lld")) + " " +
                                 args + " 2>&1");
  xt::RunResult ours = xt::run(xt::quote(lt::xol_link()) + " -o " + xt::quote(dir.file("p.xol")) +
                               " " + args + " 2>&1");
  ASSERT_EQ(theirs.status, 0) << theirs.out;
  ASSERT_EQ(ours.status, 0) << ours.out;
  // ld.lld also names the empty sections it drops; this link editor names
  // the sections that held bytes.
  std::set<std::pair<std::string, std::string>> expected;
  // The size is read from the input file that the message names, not from an output, as the
  // dropped section is in no output.
  for (const auto &fs : removed(theirs.out, true))
    if (section_size(fs.first, fs.second) > 0)
      expected.insert(fs);
  std::set<std::pair<std::string, std::string>> got = removed(ours.out, false);
  EXPECT_EQ(got, expected) << ours.out << "\n--- ld.lld:\n" << theirs.out;
  // Two empty sets would also be equal, so one function and one variable that must go are checked
  // by name.
  EXPECT_TRUE(got.count({dir.file("p.o"), ".text.unused_one"})) << ours.out;
  EXPECT_TRUE(got.count({dir.file("p.o"), ".data.unused_table"})) << ours.out;
  EXPECT_EQ(lt::run_program(dir.file("p.xol")).output, "2\nexit=0\n");
}

/* ------------------------------------------------------------------ */
/* Virtual-table slots.                                                 */

// _start refers to `vt', a table of two slots (f1, f2) with an inherit
// record of no parent; the one entry record, in section AT, uses the slot
// at SLOT (the addend of an x86-64 record, the offset of an i386 one).
// .text.dead is reached from nowhere; PADDING null relocations stand before
// its entry record.
std::string vtable_slots_object(const std::string &at, int slot, bool i386, int padding = 0) {
  // An SHT_REL record has no addend field, which is why the i386 entry record gives its slot in
  // the offset. The word type is the plain address relocation that fills a pointer, 4 bytes wide
  // on i386 and 8 on x86-64.
  std::string rel = i386 ? "SHT_REL" : "SHT_RELA", word = i386 ? "R_386_32" : "R_X86_64_64";
  // The piece starts with a line break and ends without one, so it can be appended to the last
  // record of a relocation list, or left out, without upsetting the YAML around it. Its
  // indentation must match the list it joins.
  std::string entry = i386 ? R"(
      - Offset: )" + std::to_string(slot) + R"(
        Symbol: vt
        Type: 0xFB)"
                           : R"(
      - Offset: 0
        Symbol: vt
        Type: 0xFB
        Addend: )" + std::to_string(slot);
  // mov $vt, %reg, then the exit system call.
  std::string text = i386 ? "B900000000B80100000031DBCD80"
                          : "48B80000000000000000B83C00000031FF0F05";
  // This completes the record of .text.dead that names f1, so it starts with the type. It is an
  // ordinary reference to f1 from an unreached section, and so must not keep f1 when only the
  // second slot is used.
  std::string call = i386 ? R"(
        Type: R_386_PC32)"
                          : R"(
        Type: R_X86_64_PLT32
        Addend: -4)";
  // The padding follows the reference to f1 and precedes the entry record, so a scan that stops
  // early in a long table would miss the entry.
  for (int i = 0; i < padding; i++)
    call += R"(
      - Offset: 0
        Type: 0)";
  // The entry record lands in exactly one of two relocation sections, chosen by AT; any other
  // value of AT leaves it out. f1 fills the slot at 0 and f2 the slot at 4 on i386 or 8 on x86-64,
  // so the symbol's size of 8 or 16 spans exactly two slots. Without that size the bounds of the
  // table would not be known from the symbol.
  return R"(--- !ELF
FileHeader:
  Class: )" + std::string(i386 ? "ELFCLASS32" : "ELFCLASS64") + R"(
  Data: ELFDATA2LSB
  Type: ET_REL
  Machine: )" + std::string(i386 ? "EM_386" : "EM_X86_64") + R"(
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 16
    Content: ")" + text + R"("
  - Name: .rel.text
    Type: )" + rel + R"(
    Info: .text
    Relocations:
      - Offset: )" + std::string(i386 ? "1" : "2") + R"(
        Symbol: vt
        Type: )" + word +
         (at == ".text" ? entry : std::string()) + R"(
  - Name: .text.f1
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "C3"
  - Name: .text.f2
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "C3"
  - Name: .text.dead
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "C3"
  - Name: .rel.text.dead
    Type: )" + rel + R"(
    Info: .text.dead
    Relocations:
      - Offset: 0
        Symbol: f1)" + call +
         (at == ".text.dead" ? entry : std::string()) + R"(
  - Name: .data.vt
    Type: SHT_PROGBITS
    Flags: [ SHF_WRITE, SHF_ALLOC ]
    AddressAlign: 8
    Content: "00000000000000000000000000000000"
  - Name: .rel.data.vt
    Type: )" + rel + R"(
    Info: .data.vt
    Relocations:
      - Offset: 0
        Type: 0xFA
      - Offset: 0
        Symbol: f1
        Type: )" + word + R"(
      - Offset: )" + std::string(i386 ? "4" : "8") + R"(
        Symbol: f2
        Type: )" + word + R"(
Symbols:
  - Name: _start
    Section: .text
    Binding: STB_GLOBAL
  - Name: f1
    Type: STT_FUNC
    Section: .text.f1
    Binding: STB_GLOBAL
  - Name: f2
    Type: STT_FUNC
    Section: .text.f2
    Binding: STB_GLOBAL
  - Name: vt
    Type: STT_OBJECT
    Section: .data.vt
    Size: )" + std::string(i386 ? "8" : "16") + R"(
    Binding: STB_GLOBAL
)";
}

// A slot no entry record uses keeps nothing alive; the records count
// wherever they stand, in a section the collection drops too.
TEST(GcVtableSlots, UnusedSlotKeepsNothing) {
  ASSERT_TRUE(xt::tool_present("yaml2obj"));
  xt::TempDir dir;
  // The slot is a byte offset into the table, not an index: 8 is the second slot on x86-64 and 4
  // is the second on i386. "dropped" is the complete set of section names expected in the report.
  struct row {
    const char *title, *at;
    int slot;
    bool i386;
    std::set<std::string> dropped;
    int padding;
  } rows[] = {
      {"first slot used, reached record", ".text", 0, false, {".text.f2", ".text.dead"}, 0},
      {"first slot used, dropped record", ".text.dead", 0, false, {".text.f2", ".text.dead"}, 0},
      {"second slot used, dropped record", ".text.dead", 8, false, {".text.f1", ".text.dead"}, 0},
      // A relocation table larger than 256 KiB, looked at where it lies.
      {"second slot used, dropped record behind 11,000 others", ".text.dead", 8, false,
       {".text.f1", ".text.dead"}, 11000},
      {"i386: first slot used, reached record", ".text", 0, true, {".text.f2", ".text.dead"}, 0},
      {"i386: second slot used, dropped record", ".text.dead", 4, true,
       {".text.f1", ".text.dead"}, 0},
  };
  // Each row writes v.o and v.out anew in the same directory, so a row must build, link and run
  // before the next one starts.
  for (const row &w : rows) {
    SCOPED_TRACE(w.title);
    ASSERT_TRUE(xt::yaml2obj(vtable_slots_object(w.at, w.slot, w.i386, w.padding),
                             dir.file("v.o")));
    std::string out = dir.file("v.out");
    // _start is the entry and therefore the root: it reaches vt, and vt reaches only the functions
    // whose slots have an entry record. The i386 rows need the emulation named.
    lt::linked l = lt::link_saying(true,
                                   std::string(w.i386 ? "-m elf_i386 " : "") +
                                       "--gc-sections --print-gc-sections -static -e _start " +
                                       xt::quote(dir.file("v.o")),
                                   out);
    lt::no_sanitizer_report(l);
    ASSERT_EQ(l.status, 0) << l.messages;
    std::set<std::string> got;
    // With one input file, the section name alone identifies a section.
    for (const auto &fs : removed(l.messages, false))
      got.insert(fs.second);
    // The sets must be equal, so a row also fails if .data.vt or the function in the used slot is
    // reported as removed.
    EXPECT_EQ(got, w.dropped) << l.messages;
    EXPECT_EQ(lt::run_program(out).output, "exit=0\n");
  }
}

/* ------------------------------------------------------------------ */
/* Section groups.                                                      */

// A group section goes with its members: kept when a member is reached,
// removed (and reported) when none is.
TEST(GcGroups, GroupSectionFollowsItsMembers) {
  xt::TempDir dir;
  // Each function is the sole member of its own comdat group, and only f_used is called. The
  // object thus has two sections named .group, of which one must stay and one must go.
  const char *src = R"(
  .text
  .globl _start
_start:
  call f_used
  mov $60, %eax
  xor %edi, %edi
  syscall
  .section .text.f_used,"axG",@progbits,f_used,comdat
  .globl f_used
f_used:
  ret
  .section .text.f_unused,"axG",@progbits,f_unused,comdat
  .globl f_unused
f_unused:
  ret
)";
  ASSERT_TRUE(xt::compile(src, "g.s", "-c", dir.file("g.o"), dir));
  std::string out = dir.file("g");
  lt::linked l = lt::link_saying(
      true, "--gc-sections --print-gc-sections -static -e _start " + xt::quote(dir.file("g.o")),
      out);
  lt::no_sanitizer_report(l);
  ASSERT_EQ(l.status, 0) << l.messages;
  // The lines are counted because the set below would merge two removed .group sections into one
  // name, and so hide the loss of the group that f_used belongs to.
  size_t groups = 0;
  for (const std::string &line : xt::split_lines(l.messages))
    groups += line.find("removing unused section '.group'") != std::string::npos;
  EXPECT_EQ(groups, 1u) << l.messages;
  std::set<std::string> got;
  for (const auto &fs : removed(l.messages, false))
    got.insert(fs.second);
  EXPECT_EQ(got, (std::set<std::string>{".group", ".text.f_unused"})) << l.messages;
  EXPECT_EQ(lt::run_program(out).output, "exit=0\n");
}

/* ------------------------------------------------------------------ */
/* The collection's messages.                                           */

struct message_case {
  // A row gives one assembly input with the options and the text expected in the linker's output.
  // The title becomes part of the test's name and is held to letters, digits and underscores.
  const char *title;
  const char *source;     // assembly for clang's built-in assembler
  const char *args;       // before the object
  const char *message;
  bool link_fails;
};

// The entries section is declared with the flags "aw" only, so no linked-to section is given, and
// the collection cannot tell which code the entries belong to.
const message_case kMessages[] = {
    {"patchable_entries_without_linked_to",
     R"(  .section .text._start,"ax",@progbits
  .globl _start
_start:
  ret
  .section __patchable_function_entries,"aw",@progbits
  .quad _start
)",
     "--gc-sections -static", "error: need linked-to section for --gc-sections", true},
};

class GcMessages : public ::testing::TestWithParam<message_case> {};

TEST_P(GcMessages, SaysWhatIsWrong) {
  const message_case &c = GetParam();
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(c.source, "a.s", "-c", dir.file("a.o"), dir));
  xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " -o " + xt::quote(dir.file("a")) + " " +
                            c.args + " " + xt::quote(dir.file("a.o")) + " 2>&1");
  // The message is sought as a part of the output, so a program or file name may stand before it.
  EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  // The status is checked both ways: a row with link_fails unset demands that the link succeeds in
  // spite of its message.
  EXPECT_EQ(r.status != 0, c.link_fails) << r.out;
  EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Elf, GcMessages, ::testing::ValuesIn(kMessages),
                         [](const auto &i) { return std::string(i.param.title); });

// A target that cannot collect says so and keeps every section.
TEST(GcMessagesBpf, TargetWithoutCollectionKeepsEverything) {
  xt::TempDir dir;
  const char *src = R"(
int used(int x) { return x + 1; }
int unused(int x) { return x * 2; }
int entry(int x) { return used(x); }
)";
  ASSERT_TRUE(xt::compile(src, "b.c", "-c -target bpf -O2 -ffunction-sections",
                          dir.file("b.o"), dir));
  // This is a relocatable link, so the sections keep their names in the output and .text.unused
  // can be looked up there.
  xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " -r --gc-sections -o " +
                            xt::quote(dir.file("b.out")) + " " + xt::quote(dir.file("b.o")) +
                            " 2>&1");
  // The ignored option is a warning and not an error, so the status must still be 0.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("warning: gc-sections option ignored"), std::string::npos) << r.out;
  EXPECT_GT(section_size(dir.file("b.out"), ".text.unused"), 0) << r.out;
}

// A symbol table whose local part (below sh_info) holds a global-bound
// symbol: a relocation against it is a local's, not a negative index into
// the global entries.
TEST(GcLocalRange, GlobalBindingBelowTheFirstGlobalIsLocal) {
  ASSERT_TRUE(xt::tool_present("yaml2obj"));
  xt::TempDir dir;
  // With sh_info 4 the null symbol, local_a, f and local_b (0 to 3) form the local part, and
  // _start at 4 is the first global. The relocation names f, index 2; taking it for a global
  // because of its binding would give the entry 2 - 4 = -2.
  const char *yaml = R"(--- !ELF
FileHeader:
  Class:   ELFCLASS64
  Data:    ELFDATA2LSB
  Type:    ET_REL
  Machine: EM_X86_64
Sections:
  - Name:    .text._start
    Type:    SHT_PROGBITS
    Flags:   [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "e800000000b83c00000031ff0f05"
  - Name:    .text.f
    Type:    SHT_PROGBITS
    Flags:   [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "c3"
  - Name:    .text.unused
    Type:    SHT_PROGBITS
    Flags:   [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "c3"
  - Name:    .rela.text._start
    Type:    SHT_RELA
    Info:    .text._start
    Link:    .symtab
    Relocations:
      - Offset: 1
        Symbol: f
        Type:   R_X86_64_PLT32
        Addend: -4
  - Name:    .symtab
    Type:    SHT_SYMTAB
    Info:    4
Symbols:
  - Name:    local_a
    Section: .text.f
  - Name:    f
    Section: .text.f
    Binding: STB_GLOBAL
  - Name:    local_b
    Section: .text.unused
  - Name:    _start
    Section: .text._start
    Binding: STB_GLOBAL
)";
  ASSERT_TRUE(xt::yaml2obj(yaml, dir.file("a.o")));
  xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " --gc-sections --print-gc-sections -static -o " +
                            xt::quote(dir.file("a")) + " " + xt::quote(dir.file("a.o")) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  // The two checks go together: .text.unused must be removed, which shows that the collection ran,
  // and .text.f must not be, which shows that the relocation against f was followed. The closing
  // quote keeps longer section names from matching.
  EXPECT_NE(r.out.find("'.text.unused'"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("'.text.f'"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
  EXPECT_EQ(lt::run_program(dir.file("a")).output, "exit=0\n");
}

// A relocation whose symbol index has no global entry (past the symbol
// table, which the relocation reader of a link refuses first) is reported
// as corrupt input through the link editor, and keeps nothing.
std::string corrupt_messages;
// Only the format is kept and the arguments are not read, so a test can look for fixed words of
// the message but not for values put into it.
void record_einfo(const char *fmt, ...) { corrupt_messages += fmt; }

TEST(GcMarkRsec, MissingGlobalEntryIsCorruptInput) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("int g;\nint f(void) { return g; }\n", "f.c", "-c -O1", dir.file("f.o"), dir));
  xol_init();
  xol *in = xol_openr(dir.file("f.o").c_str(), "elf64-x86-64");
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(xol_check_format(in, xol_object));
  // The output is never written with contents; it is opened because its target makes the link's
  // symbol table.
  xol *out = xol_openw(dir.file("out").c_str(), "elf64-x86-64");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(xol_set_format(out, xol_object));
  // All other callbacks stay null, so the calls made below may report through einfo only.
  xol_linker_callbacks cb{};
  cb.einfo = record_einfo;
  xol_link_context info{};
  info.output_file = out;
  info.callback_table = &cb;
  info.first_input = in;
  info.input_tail = &info.first_input;
  info.link_table = out->target->new_link_table(out);
  ASSERT_NE(info.link_table, nullptr);
  // The input's symbols must be in the link table before the cookie is set up, since the cookie is
  // what the mark function uses to look up a relocation's symbol.
  ASSERT_TRUE(in->target->add_link_symbols(in, &info));
  reloc_cookie c;
  ASSERT_TRUE(init_reloc_cookie(&c, &info, in));
  // The record is made by hand with symbol index 1000, far more than this small object has.
  // Pointing rels, rel and relend around it makes the cookie a table of exactly one record, in
  // place of the section's own.
  elf_host_rela rel{};
  rel.info = elf64_r_info(1000, 2);
  c.rels = c.rel = &rel;
  c.relend = &rel + 1;
  // The mark function is called directly, as a whole link would stop at the relocation reader. A
  // null result means there is no section to mark, and the message shows that this was reported
  // and not passed over.
  EXPECT_EQ(_xol_elf_gc_mark_rsec(&info, in->first_section, _xol_elf_gc_mark_hook, &c, nullptr),
            nullptr);
  EXPECT_NE(corrupt_messages.find("corrupt input"), std::string::npos) << corrupt_messages;
  // The local symbols held by the cookie are released here; the relocation record is a local
  // variable and must not be freed.
  free(c.locsyms);
  xol_close(out);
  xol_close(in);
}

/* ------------------------------------------------------------------ */
/* The project's own test binary.                                       */

// test_util linked again from its objects with ld.lld's arguments (as clang
// gives them) and --gc-sections: it still runs every one of its tests.
TEST(GcOwnBinary, TestBinaryLinkedWithGcSectionsPasses) {
  // The variable must name a ninja build directory in which test_util has been built, since its
  // objects are linked again from there.
  const char *bin = getenv("XOL_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  xt::TempDir dir;
  std::string build = bin;
  // ninja lists the commands in the order they are needed, so the last one is the link. The status
  // checked is that of tail, so a failure of ninja shows only in the missing clang++ below.
  xt::RunResult cmd = xt::run("ninja -C " + xt::quote(build) +
                              " -t commands tests/test_util | tail -1");
  ASSERT_EQ(cmd.status, 0);
  std::string line = cmd.out;
  // The command may be wrapped as ": && clang++ ... && :", so it is cut out from the compiler's
  // path up to the next " && ", or to the end if there is none.
  size_t s = line.find("/usr/bin/clang++"), e = line.find(" && ", s);
  ASSERT_NE(s, std::string::npos) << line;
  std::string clang = line.substr(s, e == std::string::npos ? std::string::npos : e - s);
  // The pattern is 20 characters long with both its spaces, which is the count replaced below. The
  // new output lies in the temporary directory, so the build's own test_util is not overwritten.
  size_t o = clang.find(" -o tests/test_util ");
  ASSERT_NE(o, std::string::npos) << clang;
  clang.replace(o, 20, " -o " + dir.file("t") + " ");
  // clang's own link line for ld.lld, the sanitizer runtime's export lists
  // (--dynamic-list) included in a sanitized build.
  xt::RunResult hash = xt::run("cd " + xt::quote(build) + " && " + clang + " -### 2>&1");
  std::string args;
  for (const std::string &l : xt::split_lines(hash.out))
    if (l.find("ld.lld\"") != std::string::npos) {
      // With -### clang prints its commands, each argument in quotes, without running them. The
      // first quote followed by a space ends the linker's path, and what comes after it is the
      // argument list. The quotes are left in place for the shell that runs the new link.
      size_t first = l.find("\" ") + 2;
      args = l.substr(first);
    }
  ASSERT_FALSE(args.empty()) << hash.out;
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  ASSERT_NE(args.find("--dynamic-list="), std::string::npos) << args;
#endif
#endif
  // The objects are named relative to the build directory, so the link runs there. The arguments
  // already hold the -o with the temporary path, so none is added.
  xt::RunResult link = xt::run("cd " + xt::quote(build) + " && " + xt::quote(lt::xol_link()) +
                               " --gc-sections " + args + " 2>&1");
  ASSERT_EQ(link.status, 0) << link.out;
  xt::RunResult run = xt::run(xt::quote(dir.file("t")) + " 2>&1");
  // The exit status, the summary line and the absence of any failure are checked together, so a
  // binary that exits with 0 before it has run its tests does not pass.
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("[  PASSED  ]"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
}

}  // namespace
