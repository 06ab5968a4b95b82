// -z relro and -z norelro: programs of every kind linked by the library's
// link editor run like ld.lld's, their PT_GNU_RELRO covers the sections
// ld.lld's covers and ends on a page, and what it covers is really made
// read-only by the loader.  -z separate-code: code alone on its pages.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "link_test_util.h"

namespace {

using lt::kind;

// A constructor, thread-local data, a table of pointers that a
// position-independent link must relocate (.data.rel.ro), data and calls
// through the PLT.  Given "write", it stores into the read-only table.
const char *const kProgram = R"(
#include <stdio.h>
#include <string.h>
__thread int tl = 5;
int counter = 3;
const char *const names[] = {"alpha", "beta"};
static void __attribute__((constructor)) ctor(void) { counter++; }
int report(int argc, char **argv) {
  if (argc > 1 && !strcmp(argv[1], "write")) {
    const char **volatile slot = (const char **)&names[0];
    *slot = "written";
    printf("stored %s\n", *slot);
  }
  const char *const volatile *table = names;
  printf("%s %s %d %d\n", table[0], table[argc > 1], counter, tl + argc);
  return counter;
}
)";
// The entry point is a separate object so that in a shared case report() lives in the library and
// this call crosses from the host into it; in the other cases both objects go into one program.
const char *const kMain = R"(
int report(int argc, char **argv);
int main(int argc, char **argv) { return report(argc, argv); }
)";

// One row of the program header table as llvm-readelf prints it. The numbers are parsed from hex,
// and the flag letters are joined without their spaces, so a row showing "R E" is held as "RE".
struct phdr {
  std::string type;
  uint64_t offset = 0, vaddr = 0, filesz = 0, memsz = 0;
  std::string flags;
};

// The two vectors run in parallel: sections[i] belongs to phdrs[i]. Callers find an index in one
// and use it in the other, so the parser must add exactly one set for each header.
struct layout {
  std::vector<phdr> phdrs;
  std::vector<std::set<std::string>> sections;  // per program header
};

// Scans the printed text in two states, first the header table, then the section mapping. If the
// tool prints neither heading, the layout comes back empty and find_phdr answers -1.
layout read_layout(const std::string &file) {
  layout l;
  std::vector<std::string> lines = xt::split_lines(xt::run("llvm-readelf -lW " + xt::quote(file)).out);
  bool in_headers = false, in_map = false;
  for (const std::string &line : lines) {
    if (line.find("Program Headers:") != std::string::npos) {
      in_headers = true;
      continue;
    }
    if (line.find("Section to Segment mapping:") != std::string::npos) {
      in_headers = false;
      in_map = true;
      continue;
    }
    std::istringstream in(line);
    if (in_headers) {
      phdr p;
      in >> p.type;
      // Skips blank lines, the column heading and the bracketed line naming the program
      // interpreter. Their words are not numbers, and std::stoull would throw on them.
      if (p.type.empty() || p.type == "Type" || p.type[0] == '[')
        continue;
      // The physical address is read only to step over its column.
      std::string off, va, pa, fs, ms;
      in >> off >> va >> pa >> fs >> ms;
      p.offset = std::stoull(off, nullptr, 16);
      p.vaddr = std::stoull(va, nullptr, 16);
      p.filesz = std::stoull(fs, nullptr, 16);
      p.memsz = std::stoull(ms, nullptr, 16);
      std::string f;
      // Flags are printed in fixed columns with gaps, so they may arrive as several words. Words
      // are joined until the alignment, the next one starting with 0x: "R E 0x1000" gives "RE".
      while (in >> f && f.rfind("0x", 0) != 0)
        p.flags += f;
      l.phdrs.push_back(p);
    } else if (in_map) {
      std::string index;
      in >> index;
      // The "None" row lists sections outside every segment and would add a set with no header to
      // match. A numbered row without sections, such as a stack header's, still adds an empty set,
      // which keeps the indexes aligned.
      if (index.empty() || index == "Segment" || index == "None")
        continue;
      std::set<std::string> names;
      for (std::string n; in >> n;)
        names.insert(n);
      l.sections.push_back(names);
    }
  }
  return l;
}

// The index of the program header of TYPE, or -1.
int find_phdr(const layout &l, const std::string &type) {
  // The first match wins, so this suits types that occur once; loads are walked by the callers
  // themselves.
  for (size_t i = 0; i < l.phdrs.size(); i++)
    if (l.phdrs[i].type == type)
      return static_cast<int>(i);
  return -1;
}

// The sections the RELRO segment covers that hold something: padding
// without contents is the link editor's own.
std::set<std::string> relro_sections(const layout &l) {
  std::set<std::string> r;
  // Without a RELRO header the result is the empty set. The sign is tested before the cast, since
  // -1 as size_t would be a huge index.
  int i = find_phdr(l, "GNU_RELRO");
  if (i >= 0 && static_cast<size_t>(i) < l.sections.size())
    for (const std::string &n : l.sections[i])
      if (n != ".bss.relro_padding")
        r.insert(n);
  return r;
}

// The flags are pasted into the link command, and the RELRO test also searches them to decide
// whether the segment must exist.
struct relro_case {
  const char *title;
  kind link;
  const char *zflags;
};

class RelroPrograms : public ::testing::TestWithParam<relro_case> {};

// Builds the case with one linker: the program, or for a shared object the
// library (linked with the flags) and a host; returns the file whose
// segments are checked.
std::string build(const relro_case &c, bool xol, const xt::TempDir &dir, std::string *exe,
                  std::string *libdir) {
  // Both linkers build into the same temporary directory; the tag keeps their files apart.
  std::string tag = xol ? "xol" : "lld";
  bool shared = c.link == kind::shared;
  // With -fno-pic the compiler can put the pointer table in .rodata, as its addresses are fixed at
  // link time. With -fPIC the table goes to .data.rel.ro, which stays writable until the loader
  // has relocated it, and there RELRO decides whether the "write" run can store.
  const char *pic = c.link == kind::static_pde || c.link == kind::dynamic_pde ? "-fno-pic" : "-fPIC";
  std::string prog = dir.file(tag + "-prog.o"), main = dir.file(tag + "-main.o");
  if (!xt::compile(kProgram, "prog.c", std::string("-c -O1 ") + pic, prog, dir) ||
      !xt::compile(kMain, "main.c", std::string("-c -O1 ") + pic, main, dir))
    return "";
  *libdir = dir.file(tag + "-libs");
  xt::run("mkdir -p " + xt::quote(*libdir));
  *exe = dir.file(tag + ".out");
  // The library is linked first because the host links against it. Its soname is what the host
  // records as needed, in place of the temporary path. The host is a PIE and gets the same -z
  // flags.
  if (shared) {
    std::string so = *libdir + "/libprog.so";
    if (lt::link_with(xol, lt::program_args(kind::shared, xt::quote(prog)) +
                               " -soname libprog.so " + c.zflags, so) != 0 ||
        lt::link_with(xol, lt::program_args(kind::pie, xt::quote(main), xt::quote(so)) + " " +
                               c.zflags, *exe) != 0)
      return "";
    return so;
  }
  if (lt::link_with(xol, lt::program_args(c.link, xt::quote(main) + " " + xt::quote(prog)) +
                             " " + c.zflags, *exe) != 0)
    return "";
  return *exe;
}

TEST_P(RelroPrograms, RunAndProtectLikeLld) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(xt::tool_present("eu-elflint"));
  ASSERT_TRUE(lt::find_runtime().ok) << "C runtime files are missing (libc6-dev, libgcc)";
  const relro_case &c = GetParam();
  xt::TempDir dir;
  std::string ref_exe, ref_libs, got_exe, got_libs;
  // The reference is built first, so a failure here points at the tools or the flags and not at
  // the library under test.
  std::string ref = build(c, false, dir, &ref_exe, &ref_libs);
  ASSERT_FALSE(ref.empty()) << "ld.lld could not link " << c.title;
  std::string got = build(c, true, dir, &got_exe, &got_libs);
  ASSERT_FALSE(got.empty()) << "the link editor could not link " << c.title;

  // With argc 1 the program prints "alpha alpha 4 6": the constructor raised counter from 3 to 4,
  // and tl + argc is 5 + 1. With "one" it prints "alpha beta 4 7". With "write" it dies at the
  // store if the table is read-only, otherwise it prints "stored written" first.
  for (const char *args : {"", "one", "write"}) {
    SCOPED_TRACE(args);
    lt::outcome r = lt::run_program(ref_exe, ref_libs, args);
    lt::outcome g = lt::run_program(got_exe, got_libs, args);
    EXPECT_EQ(g.output, r.output);
    // Two empty outputs would compare equal; this demands that the run really reported how it
    // ended.
    EXPECT_NE(g.output.find("exit="), std::string::npos);
  }

  layout ours = read_layout(got), theirs = read_layout(ref);
  int i = find_phdr(ours, "GNU_RELRO");
  // The longer word is searched for, since "relro" is also part of "norelro".
  bool want = std::string(c.zflags).find("norelro") == std::string::npos;
  // Checks both directions: the segment must exist when wanted and be absent under norelro. It has
  // to stop the test, because i indexes phdrs below.
  ASSERT_EQ(i >= 0, want) << xt::run("llvm-readelf -lW " + xt::quote(got)).out;
  ASSERT_EQ(find_phdr(theirs, "GNU_RELRO") >= 0, want);
  if (want) {
    // The loader rounds the region's end down to a page, so one ending at 0x4800 would leave its
    // last 0x800 bytes writable. A region at 0x3e00 of 0x200 bytes ends at 0x4000 and passes.
    const phdr &p = ours.phdrs[i];
    EXPECT_EQ(relro_sections(ours), relro_sections(theirs));
    // The loader protects whole pages up to the end of the region.
    EXPECT_EQ((p.vaddr + p.memsz) % 0x1000, 0u) << std::hex << p.vaddr << " + " << p.memsz;
    // Inside one writable load, at the same place in the file.
    bool inside = false;
    for (const phdr &l : ours.phdrs)
      if (l.type == "LOAD" && l.vaddr <= p.vaddr && p.vaddr + p.memsz <= l.vaddr + l.memsz) {
        // The distance from the load's start must be the same in memory and in the file. File
        // sizes are compared separately, as padding at the end can take memory without file bytes.
        inside = l.flags.find('W') != std::string::npos &&
                 l.offset + (p.vaddr - l.vaddr) == p.offset && p.filesz <= l.filesz;
      }
    EXPECT_TRUE(inside) << xt::run("llvm-readelf -lW " + xt::quote(got)).out;
  }
  // The limit is the number of complaints about ld.lld's file, not zero, so what the checker
  // dislikes in both does not fail the test.
  EXPECT_LE(lt::elflint_count(got), lt::elflint_count(ref))
      << xt::run("eu-elflint --gnu-ld " + xt::quote(got)).out;
}

// -z separate-code: the code is alone on its pages, in memory and in the
// file, in one load of its own, and the program runs like ld.lld's.
class SeparateCode : public ::testing::TestWithParam<relro_case> {};

TEST_P(SeparateCode, CodeHasPagesOfItsOwn) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(lt::find_runtime().ok) << "C runtime files are missing (libc6-dev, libgcc)";
  const relro_case &c = GetParam();
  xt::TempDir dir;
  std::string ref_exe, ref_libs, got_exe, got_libs;
  std::string ref = build(c, false, dir, &ref_exe, &ref_libs);
  ASSERT_FALSE(ref.empty()) << "ld.lld could not link " << c.title;
  std::string got = build(c, true, dir, &got_exe, &got_libs);
  ASSERT_FALSE(got.empty()) << "the link editor could not link " << c.title;
  for (const char *args : {"", "one"}) {
    lt::outcome r = lt::run_program(ref_exe, ref_libs, args);
    lt::outcome g = lt::run_program(got_exe, got_libs, args);
    EXPECT_EQ(g.output, r.output) << args;
  }

  // In a shared case these are the library and its host, both linked with the flags; otherwise
  // both names are the same program.
  for (const std::string &file : {got, got_exe}) {
    SCOPED_TRACE(file);
    layout ours = read_layout(file);
    std::string text = xt::run("llvm-readelf -lW " + xt::quote(file)).out;
    int code = -1, loads = 0;
    for (size_t i = 0; i < ours.phdrs.size(); i++)
      if (ours.phdrs[i].type == "LOAD") {
        loads++;
        if (ours.phdrs[i].flags.find('E') != std::string::npos) {
          EXPECT_EQ(code, -1) << "more than one code load\n" << text;
          code = static_cast<int>(i);
        }
      }
    ASSERT_GE(code, 0) << text;
    const phdr &x = ours.phdrs[code];
    EXPECT_EQ(x.vaddr % 0x1000, 0u) << text;
    EXPECT_EQ(x.offset % 0x1000, 0u) << text;
    // No other load maps a page of the code's, in memory or in the file.
    uint64_t first = x.vaddr / 0x1000, last = (x.vaddr + x.memsz - 1) / 0x1000;
    // Page numbers are inclusive, hence the minus one: 0x1000 bytes at 0x1000 fill page 1 alone,
    // where the plain end would count page 2 too.
    uint64_t ffirst = x.offset / 0x1000, flast = (x.offset + x.filesz - 1) / 0x1000;
    for (size_t i = 0; i < ours.phdrs.size(); i++) {
      const phdr &l = ours.phdrs[i];
      // An empty load occupies no page, and the minus one below would give it a wrong last page.
      if (l.type != "LOAD" || static_cast<int>(i) == code || l.memsz == 0)
        continue;
      uint64_t a = l.vaddr / 0x1000, b = (l.vaddr + l.memsz - 1) / 0x1000;
      EXPECT_TRUE(b < first || a > last) << "load " << i << " shares a code page\n" << text;
      // A load holding only zero-filled data has memory but no file bytes, so just the memory test
      // applies to it.
      if (l.filesz) {
        uint64_t fa = l.offset / 0x1000, fb = (l.offset + l.filesz - 1) / 0x1000;
        EXPECT_TRUE(fb < ffirst || fa > flast) << "load " << i << " shares a code file page\n"
                                               << text;
      }
    }
    // The same sections as ld.lld's code load.
    layout theirs = read_layout(file == got ? ref : ref_exe);
    // Sections of all ld.lld's executable loads are united, so the comparison is about which
    // sections count as code, not how ld.lld divides them.
    std::set<std::string> lld_code;
    for (size_t i = 0; i < theirs.phdrs.size(); i++)
      if (theirs.phdrs[i].type == "LOAD" && theirs.phdrs[i].flags.find('E') != std::string::npos)
        lld_code.insert(theirs.sections[i].begin(), theirs.sections[i].end());
    EXPECT_EQ(ours.sections[code], lld_code) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Elf, SeparateCode,
                         ::testing::Values(relro_case{"static", kind::static_pde, "-z separate-code"},
                                           relro_case{"dynamic", kind::dynamic_pde,
                                                      "-z separate-code -z norelro"},
                                           relro_case{"PIE", kind::pie, "-z separate-code"},
                                           relro_case{"shared", kind::shared,
                                                      "-z separate-code -z relro -z now"}),
                         [](const ::testing::TestParamInfo<relro_case> &i) {
                           // Titles are used unchanged as test names, so they must be single words
                           // of letters, digits or underscores.
                           return std::string(i.param.title);
                         });

// Each link kind comes with relro, relro plus now, and norelro. Binding everything at start lets
// the PLT's address table be protected too, which lazy binding must keep writable. One PIE row
// gives the two flags in reverse order.
const relro_case kCases[] = {
    {"static relro", kind::static_pde, "-z relro"},
    {"static relro now", kind::static_pde, "-z relro -z now"},
    {"static norelro", kind::static_pde, "-z norelro"},
    {"dynamic relro", kind::dynamic_pde, "-z relro"},
    {"dynamic relro now", kind::dynamic_pde, "-z relro -z now"},
    {"dynamic norelro", kind::dynamic_pde, "-z norelro"},
    {"PIE relro", kind::pie, "-z relro"},
    {"PIE relro now", kind::pie, "-z now -z relro"},
    {"PIE norelro", kind::pie, "-z norelro"},
    {"shared relro", kind::shared, "-z relro"},
    {"shared relro now", kind::shared, "-z relro -z now"},
    {"shared norelro", kind::shared, "-z norelro"},
};

INSTANTIATE_TEST_SUITE_P(Elf, RelroPrograms, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<relro_case> &i) {
                           // Test names may not hold spaces, so "static relro now" becomes
                           // "static_relro_now". Titles must still differ after this replacement.
                           std::string n;
                           for (const char *p = i.param.title; *p; p++)
                             n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

}  // namespace
