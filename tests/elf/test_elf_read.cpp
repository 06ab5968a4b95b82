// Reading real ELF files made by clang and ld.lld: recognition by the right
// target, and the sections against llvm-readobj's section headers.
#include <cstring>
#include <map>

#include "tests/elf/readobj_util.h"

using xt::File;
using xt::open_object;

namespace {

// Builds ELF files at test time by running clang and lld, opens them through the library and
// compares the result with an llvm tool's listing or with values fixed by the build. Two tables
// drive parameterised tests, one for relocatable objects and one for linked files. Both go the
// same way: compile into a temporary directory, link if needed, open, then check the chosen
// target, the flags and the sections. Separate tests cover named targets, system files, COMDAT
// groups, load addresses and very large section counts. The steps that prepare a file use ASSERT,
// because the checks after them need it.
std::string fixture(const std::string &name) {
  return xt::read_file(xt::source_path("tests/fixtures/elf/" + name));
}

// One row of the object test. The source is a file name below the fixture directory and also the
// name handed to the compile step. The label names the object file and, with punctuation turned
// into underscores, the test, so two labels must still differ after that change.
struct Fixture {
  const char *label;
  const char *source;
  const char *flags;
  const char *target_name;
};

// Objects for several machines and both classes and byte orders; the
// x86 ones are claimed by the x86 targets, the others by the generic ones.
const Fixture kObjects[] = {
    {"x86-64", "sample.c", "-c -O1", "elf64-x86-64"},
    {"x86-64-sections", "sample.c", "-c -O1 -ffunction-sections -fdata-sections", "elf64-x86-64"},
    {"x86-64-pic", "sample.c", "-c -O1 -fPIC", "elf64-x86-64"},
    {"x86-64-debug", "sample.c", "-c -g -O1", "elf64-x86-64"},
    {"x86-64-comdat", "comdat.cpp", "-c -O0", "elf64-x86-64"},
    {"i386", "sample.c", "-c -O1 -m32", "elf32-i386"},
    {"x32", "sample.c", "-c -O1 -mx32", "elf32-x86-64"},
    {"aarch64", "sample.c", "-c -O1 --target=aarch64-linux-gnu", "elf64-little"},
    {"riscv64", "sample.c", "-c -O1 --target=riscv64-linux-gnu", "elf64-little"},
    {"ppc64", "sample.c", "-c -O1 --target=powerpc64-linux-gnu", "elf64-big"},
    {"s390x", "sample.c", "-c -O1 --target=s390x-linux-gnu", "elf64-big"},
    {"ppc32", "sample.c", "-c -O1 --target=powerpc-linux-gnu", "elf32-big"},
    {"arm", "sample.c", "-c -O1 --target=armv7a-linux-gnueabihf", "elf32-little"},
};

// Holds no state of its own; it ties the suite to its parameter type so that GetParam returns one
// table row per test.
class ObjectFixtures : public ::testing::TestWithParam<Fixture> {};

TEST_P(ObjectFixtures, RecognisedWithSectionsOfTheFile) {
  const Fixture &f = GetParam();
  xt::TempDir dir;
  std::string obj = dir.file(std::string(f.label) + ".o");
  std::string src = f.source;
  ASSERT_TRUE(xt::compile(fixture(src), src, f.flags, obj, dir)) << f.flags;

  xol_error_code err;
  // No target is named here, so the library has to pick one itself, and the target name check
  // below tests that choice.
  File d(open_object(obj, nullptr, 0, &err));
  ASSERT_TRUE(d) << f.label << ": " << xol_errmsg(err);
  EXPECT_STREQ(d->target->target_name, f.target_name);
  EXPECT_EQ(d->format, xol_object);
  EXPECT_TRUE(d->file_flags & XF_HAS_SYMBOLS);
  elft::expect_sections_match(d.d, obj);
  elft::expect_relocs_attached(d.d, obj);
  elf_private_data *td = elf_private(d.d);
  EXPECT_EQ(td->file_header.type, ET_REL);
  // Header 0 of an ELF file is the reserved null header, so an index of 0 would mean that no
  // symbol table was found.
  EXPECT_NE(td->symtab_index, 0u);
  // A relocatable object from clang carries no program headers; the linked-file test expects the
  // opposite.
  EXPECT_EQ(td->program_headers, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Clang, ObjectFixtures, ::testing::ValuesIn(kObjects),
                         [](const ::testing::TestParamInfo<Fixture> &i) {
                           // GoogleTest allows only letters, digits and underscores in a parameter
                           // name, so "x86-64-pic" becomes "x86_64_pic".
                           std::string n = i.param.label;
                           for (char &c : n)
                             if (!isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return n;
                         });

// A generic target named by the caller accepts any machine, also one a
// specific target would claim; a specific target refuses foreign machines.
TEST(ElfRecognise, NamedTargets) {
  xt::TempDir dir;
  std::string x86 = dir.file("x.o"), arm = dir.file("a.o");
  ASSERT_TRUE(xt::compile(fixture("sample.c"), "sample.c", "-c", x86, dir));
  ASSERT_TRUE(xt::compile(fixture("sample.c"), "sample.c", "-c --target=aarch64-linux-gnu",
                          arm, dir));
  {
    // The object table expects elf64-x86-64 for such a file when no target is named; here the
    // caller's choice has to win over it.
    File d(open_object(x86, "elf64-little"));
    ASSERT_TRUE(d);
    EXPECT_STREQ(d->target->target_name, "elf64-little");
    elft::expect_sections_match(d.d, x86);
  }
  // A named target that refuses the file leaves the choice to the others.
  for (const char *t : {"elf64-x86-64", "elf64-big", "elf32-little"}) {
    // The three names fail for different reasons: elf64-x86-64 has the wrong machine, elf64-big
    // the wrong byte order and elf32-little the wrong class. In all three cases the AArch64 object
    // must end up with elf64-little.
    File d(open_object(arm, t));
    ASSERT_TRUE(d) << t;
    EXPECT_STREQ(d->target->target_name, "elf64-little") << t;
  }
}

// One row of the linked-file test. The compile flags and link flags are separate because the
// object is made first and linked by a second command; a cross target therefore has to appear in
// both.
struct Linked {
  const char *label;
  const char *source;
  const char *cflags;
  const char *ldflags;
  const char *target_name;
  // The bit that must be set in file_flags; other bits may be set beside it.
  uint32_t flag;
};

// A position-independent executable has the ELF type ET_DYN, like a shared library, so the "pie"
// row expects XF_DYNAMIC and only the "static" row expects XF_EXECUTABLE. The i386 and AArch64
// rows link with -nostdlib, so they need no C library for that machine.
const Linked kLinked[] = {
    {"pie", "sample.c", "-O1 -fPIE", "-pie", "elf64-x86-64", XF_DYNAMIC},
    {"static", "sample.c", "-O1 -fno-pic", "-static -no-pie", "elf64-x86-64", XF_EXECUTABLE},
    {"shared", "lib.c", "-O1 -fPIC", "-shared", "elf64-x86-64", XF_DYNAMIC},
    {"shared32", "lib.c", "-O1 -fPIC -m32", "-m32 -shared -nostdlib", "elf32-i386", XF_DYNAMIC},
    {"aarch64-shared", "lib.c", "-O1 -fPIC --target=aarch64-linux-gnu",
     "--target=aarch64-linux-gnu -shared -nostdlib", "elf64-little", XF_DYNAMIC},
};

class LinkedFixtures : public ::testing::TestWithParam<Linked> {};

TEST_P(LinkedFixtures, ProgramsAndLibraries) {
  const Linked &f = GetParam();
  xt::TempDir dir;
  std::string obj = dir.file("in.o"), out = dir.file(f.label);
  ASSERT_TRUE(xt::compile(fixture(f.source), f.source, std::string("-c ") + f.cflags, obj, dir));
  // Linking through the clang driver brings in the startup files and libraries that the host
  // programs need. Standard error is merged into the output so that a failed link shows the
  // linker's message in the assertion.
  std::string link = std::string("clang -fuse-ld=lld ") + f.ldflags + " " + xt::quote(obj) +
                     " -o " + xt::quote(out) + " 2>&1";
  xt::RunResult r = xt::run(link);
  ASSERT_EQ(r.status, 0) << "cannot link: " << r.out;

  File d(open_object(out));
  ASSERT_TRUE(d) << xol_errmsg(xol_get_error());
  EXPECT_STREQ(d->target->target_name, f.target_name);
  EXPECT_TRUE(d->file_flags & f.flag);
  EXPECT_TRUE(d->file_flags & XF_DEMAND_PAGED);
  elf_private_data *td = elf_private(d.d);
  ASSERT_NE(td->program_headers, nullptr);
  EXPECT_NE(td->file_header.phnum, 0u);
  elft::expect_sections_match(d.d, out);
  // Dynamic relocation sections of a linked file are ordinary sections.
  for (const elft::RSec &h : elft::readobj_sections(out))
    if ((h.type == SHT_RELA || h.type == SHT_REL) && (h.flags & SHF_ALLOC))
      EXPECT_NE(xol_section_from_elf_index(d.d, h.index), nullptr) << h.name;
  // The start address must be the entry field of the file header as it stands, also for a library.
  EXPECT_EQ(d->start_address, td->file_header.entry);
}

INSTANTIATE_TEST_SUITE_P(Lld, LinkedFixtures, ::testing::ValuesIn(kLinked),
                         [](const ::testing::TestParamInfo<Linked> &i) {
                           std::string n = i.param.label;
                           for (char &c : n)
                             if (!isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return n;
                         });

// The machine's own libraries and programs read like llvm-readobj reads them.
TEST(ElfRecognise, SystemFiles) {
  const char *candidates[] = {"/usr/lib/x86_64-linux-gnu/libc.so.6",
                              "/usr/lib/x86_64-linux-gnu/libz.so.1", "/usr/bin/ls",
                              "/usr/bin/env"};
  int seen = 0;
  for (const char *p : candidates) {
    // The names may be symbolic links, so the path is resolved first. The command's output ends in
    // a newline, which has to go before the path can be opened.
    std::string path = xt::run(std::string("readlink -f ") + p + " 2>/dev/null").out;
    while (!path.empty() && path.back() == '\n')
      path.pop_back();
    // A file that is absent or unreadable on this machine is skipped and not counted.
    if (path.empty() || xt::read_file(path).empty())
      continue;
    File d(open_object(path));
    ASSERT_TRUE(d) << path;
    EXPECT_STREQ(d->target->target_name, "elf64-x86-64");
    elft::expect_sections_match(d.d, path);
    seen++;
  }
  // Without this check the test would pass on a machine where all candidates were skipped.
  EXPECT_GT(seen, 0);
}

// COMDAT groups: members share one circular list and the signature; the
// group section is link-once.
TEST(ElfGroups, ComdatMembersAndSignatures) {
  xt::TempDir dir;
  std::string obj = dir.file("c.o");
  ASSERT_TRUE(xt::compile(fixture("comdat.cpp"), "comdat.cpp", "-c -O0", obj, dir));
  File d(open_object(obj));
  ASSERT_TRUE(d);

  // llvm-readelf -g: "COMDAT group section [    3] `.group' [_Z5twiceIiET_S0_] contains 2 sections:"
  xt::RunResult r = xt::run("llvm-readelf -g " + xt::quote(obj));
  // The text of llvm-readelf is parsed into two maps keyed by the group's section header index;
  // the loop after the parsing compares the library with them.
  std::map<unsigned, std::string> signature_of_group;
  std::map<unsigned, std::vector<unsigned>> members;
  // Zero means that no group line has been met yet, so lines before the first group cannot be
  // taken for members.
  unsigned current = 0;
  for (const std::string &line : xt::split_lines(r.out)) {
    size_t lb = line.find("section [");
    if (line.find("group section [") != std::string::npos && lb != std::string::npos) {
      // The 9 is the length of "section [". The number is padded with blanks, which strtoul skips,
      // so "[    3]" gives 3.
      current = static_cast<unsigned>(std::strtoul(line.c_str() + lb + 9, nullptr, 10));
      // The signature lies between "' [" and the next "]". Starting three characters after the
      // match skips the quote, the blank and the bracket, and the length leaves out the same
      // three.
      size_t s = line.find("' [");
      size_t e = line.find(']', s + 3);
      signature_of_group[current] = line.substr(s + 3, e - s - 3);
    } else if (current && line.find("   [") != std::string::npos &&
               line.find("[Index]") == std::string::npos) {
      size_t p = line.find('[');
      members[current].push_back(
          static_cast<unsigned>(std::strtoul(line.c_str() + p + 1, nullptr, 10)));
    }
  }
  // Guards against a listing that was not understood: with empty maps the loop below would check
  // nothing.
  ASSERT_GE(signature_of_group.size(), 2u) << r.out;
  for (auto &[gidx, sig] : signature_of_group) {
    asection *g = xol_section_from_elf_index(d.d, gidx);
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(g->flags & SF_LINK_ONCE) << sig;
    EXPECT_TRUE(g->flags & SF_GROUP);
    ASSERT_NE(elf_section_private(g)->next_in_group, nullptr);
    for (unsigned m : members[gidx]) {
      asection *s = xol_section_from_elf_index(d.d, m);
      if (!s)
        continue;  // a relocation section attached to its target
      EXPECT_TRUE(xol_elf_is_group_section(d.d, s));
      EXPECT_STREQ(xol_elf_group_name(d.d, s), sig.c_str());
      EXPECT_EQ(elf_section_private(s)->group_section, g);
      // The circular list returns to the member.
      asection *p = s;
      int steps = 0;
      do {
        p = elf_section_private(p)->next_in_group;
        steps++;
      } while (p && p != s && steps < 100);
      EXPECT_EQ(p, s);
    }
  }
}

// Load addresses come from the program headers.
TEST(ElfSections, LoadAddressFromProgramHeaders) {
  xt::TempDir dir;
  std::string obj = dir.file("a.o"), exe = dir.file("a.out"), script = dir.file("l.ld");
  ASSERT_TRUE(xt::compile("int data_word = 5; int main(void) { return data_word; }\n", "a.c",
                          "-c -O1 -fno-pic", obj, dir));
  // AT gives .data a load address of 0x900000 while it runs at 0x600000. The two must differ, or a
  // reader that merely copied the virtual address would pass.
  xt::write_file(script,
                 "SECTIONS {\n"
                 "  . = 0x400000; .text : { *(.text*) }\n"
                 "  . = 0x600000; .data : AT(0x900000) { *(.data*) }\n"
                 "  /DISCARD/ : { *(.note.GNU-stack) *(.comment) }\n"
                 "}\n");
  // There is no startup code in this link, so main has to be named as the entry point.
  xt::RunResult r = xt::run("ld.lld -e main -T " + xt::quote(script) + " " + xt::quote(obj) +
                            " -o " + xt::quote(exe) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  File d(open_object(exe));
  ASSERT_TRUE(d);
  asection *data = xol_get_section_by_name(d.d, ".data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->vma, 0x600000u);
  EXPECT_EQ(data->lma, 0x900000u);
  asection *text = xol_get_section_by_name(d.d, ".text");
  ASSERT_NE(text, nullptr);
  // .text has no AT clause, so its load address equals its virtual address.
  EXPECT_EQ(text->lma, text->vma);
}

// An object with more than 0xff00 sections keeps the count in header 0.
TEST(ElfRecognise, ExtendedSectionCount) {
  xt::TempDir dir;
  std::string src = dir.file("many.s"), obj = dir.file("many.o");
  std::string text;
  // The count field in the ELF header has 16 bits, and values from 0xff00, which is 65280, are
  // reserved; 66000 sections exceed both limits. The global symbol in each section makes the
  // symbol table refer to those high indices too.
  for (int i = 0; i < 66000; i++)
    text += ".section s" + std::to_string(i) + ",\"a\"\n.globl g" + std::to_string(i) +
            "\ng" + std::to_string(i) + ": .byte 1\n";
  xt::write_file(src, text);
  ASSERT_EQ(xt::run("clang -c " + xt::quote(src) + " -o " + xt::quote(obj)).status, 0);
  File d(open_object(obj));
  ASSERT_TRUE(d) << xol_errmsg(xol_get_error());
  elf_private_data *td = elf_private(d.d);
  // The count is above 66000 because the null header and the symbol and string tables are added to
  // the generated sections.
  EXPECT_GT(td->file_header.shnum, 66000u);
  EXPECT_EQ(td->section_header_count, td->file_header.shnum);
  // A symbol's own section field is also 16 bits wide, so symbols in sections from 0xff00 upwards
  // need a separate table of full indices.
  EXPECT_NE(td->extended_index_tables, nullptr);
  asection *last = xol_get_section_by_name(d.d, "s65999");
  ASSERT_NE(last, nullptr);
  // The section made last must lie beyond the reserved boundary, so the lookup below goes from a
  // large index back to the same section.
  EXPECT_GT(elf_section_private(last)->elf_index, 0xff00u);
  EXPECT_STREQ(xol_section_from_elf_index(d.d, elf_section_private(last)->elf_index)->name,
               "s65999");
}

}  // namespace
