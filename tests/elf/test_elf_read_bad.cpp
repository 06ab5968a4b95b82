// Damaged and hostile ELF files: each gives the library's error or a
// documented repair, never a crash or a read out of bounds.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tests/elf/readobj_util.h"

using xt::File;
using xt::Messages;

namespace {

// Feeds damaged ELF files to the library and checks whether it refuses them, repairs them or
// reports a given message. Most inputs are YAML text turned into a file by yaml2obj; others are
// good files with bytes overwritten or cut off. The case table is run through two single
// recognisers and then through the full format check, which must agree with them. Further tests
// cover headers, string tables, groups and symbol table sizes. The library's last error is shared
// state, so it is cleared before a call and read straight after it, and a Messages object is
// created before the calls whose diagnostics it is asked about.
std::string yaml_file(const std::string &header_extra, const std::string &sections,
                      const std::string &cls = "ELFCLASS64", const std::string &data = "ELFDATA2LSB",
                      const std::string &type = "ET_REL", const std::string &machine = "EM_X86_64") {
  // The extra header text lands inside FileHeader, so its lines need two blanks of indentation and
  // a final newline. The section text comes last, which lets a caller end it with another
  // top-level key such as Symbols or ProgramHeaders.
  return "--- !ELF\nFileHeader:\n  Class: " + cls + "\n  Data: " + data + "\n  Type: " + type +
         "\n  Machine: " + machine + "\n" + header_extra + "Sections:\n" + sections;
}

// Runs VEC's object recogniser alone on PATH; returns whether it accepted
// the file and, on refusal, the error it left.
struct Verdict {
  bool ok;
  // Meaningful only when the file was refused.
  xol_error_code err;
};
// Calls the target's recogniser directly, without the search through other targets that could hide
// a refusal.
Verdict recognise_with(const std::string &path, const xol_target *vec) {
  xol *d = xol_openr(path.c_str(), vec->target_name);
  // The ASSERT macros cannot be used in a function that returns a value, so a failed open is
  // recorded here and then handled by the return below.
  EXPECT_NE(d, nullptr);
  if (!d)
    return {false, xol_get_error()};
  // Clears an error left by earlier work, so that the verdict holds only what this recogniser set.
  xol_set_error(xol_error_no_error);
  // The recogniser is entered without the usual format check, so the file position is put at the
  // start by hand.
  EXPECT_EQ(xol_seek(d, 0, SEEK_SET), 0);
  xol_cleanup_routine r = vec->recognise_object(d);
  // A non-null routine means the file was accepted. The error is read before the close, which
  // could otherwise replace it.
  Verdict v{r != nullptr, xol_get_error()};
  xol_close(d);
  return v;
}

// A single byte of code is enough. Where this text comes first and no null section is spelled out,
// .text gets header index 1, which the row with EShStrNdx 1 relies on.
const std::string kText =
    "  - Name: .text\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n"
    "    Content: \"c3\"\n";
// Starts a new top-level key, so it has to be the last piece of a section text; anything listed
// after it would no longer belong to Sections. It also makes yaml2obj write a .symtab, to which
// several rows link.
const std::string kSyms = "Symbols:\n  - Name: f\n    Section: .text\n    Binding: STB_GLOBAL\n";

struct BadCase {
  // Used unchanged as the test name, so it may hold only letters, digits and underscores and must
  // be unique.
  const char *label;
  std::string header_extra;
  std::string sections;
  bool generic_ok;  // accepted by elf64-little
  bool x86_ok;      // accepted by elf64-x86-64
  const char *message;  // a diagnostic that must appear, or null
};

// Builds the table anew on each call. The rows keep their order, so an index means the same case
// in the test body and in the name generator.
std::vector<BadCase> bad_cases() {
  // Many rows come in pairs around a limit. With EPhNum 0xffff the real count is taken from the
  // Info field of header 0, so Info 0 is refused and Info 1 with one program header is accepted.
  // In ELF64 a REL entry has 16 bytes and a RELA entry 24, and two rows swap these sizes. An Info
  // of 5 is tolerated on an empty symbol table but refused on one of 24 bytes, which holds a
  // single symbol. Only link_ff00 is taken by the x86 target and refused by the generic one.
  return {
      {"plain", "", kText, true, true, nullptr},
      {"shnum0_size0", "  EShNum: 0\n",
       "  - Type: SHT_NULL\n    ShSize: 0\n" + kText, false, false, nullptr},
      {"shstrndx_xindex", "  EShStrNdx: 0xffff\n",
       "  - Type: SHT_NULL\n    Link: .shstrtab\n" + kText, true, true, nullptr},
      {"shstrndx_not_strtab", "  EShStrNdx: 1\n", kText, true, true,
       "has a corrupt string table index - ignoring"},
      {"phnum_too_big", "  EPhNum: 10\n  EPhOff: 0x40\n", kText, false, false, nullptr},
      {"phnum_xnum_info0", "  EPhNum: 0xffff\n",
       "  - Type: SHT_NULL\n" + kText, false, false, nullptr},
      {"phnum_xnum_info1", "  EPhNum: 0xffff\n",
       "  - Type: SHT_NULL\n    Info: 1\n" + kText +
           "ProgramHeaders:\n  - Type: PT_LOAD\n    FirstSec: .text\n    LastSec: .text\n",
       true, true, nullptr},
      {"shoff_past_end", "  EShOff: 0x100000\n", kText, false, false, nullptr},
      {"shentsize_wrong", "  EShEntSize: 40\n", kText, false, false, nullptr},
      {"link_out_of_range", "",
       "  - Name: .text\n    Type: SHT_PROGBITS\n    Link: 99\n", false, false, nullptr},
      {"link_ff00", "", "  - Name: .text\n    Type: SHT_PROGBITS\n    Link: 0xff00\n", false,
       true, nullptr},
      {"rel_info_out_of_range", "",
       kText + "  - Name: .rel.text\n    Type: SHT_REL\n    Info: 99\n    Link: .symtab\n" + kSyms,
       false, false, nullptr},
      {"info_link_out_of_range", "",
       "  - Name: .x\n    Type: SHT_PROGBITS\n    Flags: [ SHF_INFO_LINK ]\n    Info: 99\n",
       false, false, nullptr},
      {"rela_with_rel_entsize", "",
       kText + "  - Name: .rela.text\n    Type: SHT_RELA\n    Info: .text\n    Link: .symtab\n"
               "    EntSize: 16\n    Content: \"00000000000000000000000000000000\"\n" + kSyms,
       false, false, nullptr},
      {"rel_with_rela_entsize", "",
       kText + "  - Name: .rel.text\n    Type: SHT_REL\n    Info: .text\n    Link: .symtab\n"
               "    EntSize: 24\n" + kSyms,
       false, false, nullptr},
      {"two_symtabs", "",
       kText + "  - Name: .symtab2\n    Type: SHT_SYMTAB\n    Link: .strtab\n    EntSize: 24\n"
               "    Content: \"000000000000000000000000000000000000000000000000\"\n" + kSyms,
       true, true, "multiple symbol tables detected"},
      {"symtab_empty_info5", "",
       kText + "  - Name: .symtab\n    Type: SHT_SYMTAB\n    Link: .strtab\n    Info: 5\n"
               "    EntSize: 24\n    Size: 0\n",
       true, true, nullptr},
      {"symtab_short_info5", "",
       kText + "  - Name: .symtab\n    Type: SHT_SYMTAB\n    Link: .strtab\n    Info: 5\n"
               "    EntSize: 24\n    Size: 24\n",
       false, false, nullptr},
      {"symtab_bad_entsize", "",
       kText + "  - Name: .symtab\n    Type: SHT_SYMTAB\n    Link: .strtab\n    EntSize: 16\n"
               "    Size: 48\n",
       false, false, nullptr},
      {"processor_type", "", kText + "  - Name: .proc\n    Type: 0x70000005\n", true, false,
       "unknown type [0x70000005] section `.proc'"},
      {"os_type", "", kText + "  - Name: .os\n    Type: 0x6fff0000\n", true, true, nullptr},
      {"os_type_nonconforming", "",
       kText + "  - Name: .os\n    Type: 0x6fff0000\n    Flags: [ SHF_OS_NONCONFORMING ]\n",
       true, false, "unknown type"},
      {"user_type_alloc", "",
       kText + "  - Name: .u\n    Type: 0x80000001\n    Flags: [ SHF_ALLOC ]\n", true, false,
       "unknown type"},
      {"strtab_link_loop", "",
       "  - Name: .s1\n    Type: SHT_STRTAB\n    Link: .s2\n    Content: \"0061626300\"\n"
       "  - Name: .s2\n    Type: SHT_STRTAB\n    Link: .s1\n    Content: \"00\"\n",
       false, false, "loop in section dependencies detected"},
      {"huge_section", "",
       kText + "  - Name: .big\n    Type: SHT_PROGBITS\n    ShSize: 0x4000000000000000\n", true,
       true, "larger than the file size"},
      {"huge_offset", "",
       kText + "  - Name: .far\n    Type: SHT_PROGBITS\n    ShOffset: 0xfffffffffffffff0\n"
               "    Content: \"0102\"\n",
       true, true, nullptr},
      {"group_too_small", "",
       kText + "  - Name: .group\n    Type: SHT_GROUP\n    Link: .symtab\n    Info: 0\n"
               "    EntSize: 4\n    Size: 2\n" + kSyms,
       false, false, nullptr},
      {"group_bad_name_offset", "",
       kText + "  - Name: .group\n    Type: SHT_GROUP\n    Link: .symtab\n    Info: f\n"
               "    ShName: 0x7fffffff\n    Members:\n      - SectionOrType: GRP_COMDAT\n" +
           kSyms,
       false, false, "invalid string offset"},
      {"shstrtab_unterminated", "",
       kText + "  - Name: .shstrtab\n    Type: SHT_STRTAB\n    Content: \"002e74657874\"\n", false,
       false, nullptr},
      {"shstrtab_bad_name_offset", "",
       "  - Name: .text\n    Type: SHT_PROGBITS\n    ShName: 0x7fffffff\n", false, false,
       "invalid string offset"},
      // A relocation header's name must lie in the table, whether the
      // header joins a target made before it or one made after it.
      {"rela_bad_name_offset", "",
       kText + "  - Name: .rela.text\n    Type: SHT_RELA\n    Info: .text\n    Link: .symtab\n"
               "    EntSize: 24\n    ShName: 0x7fffffff\n" + kSyms,
       false, false, "invalid string offset"},
      {"rela_before_target_bad_name_offset", "",
       "  - Name: .rela.text\n    Type: SHT_RELA\n    Info: .text\n    Link: .symtab\n"
       "    EntSize: 24\n    ShName: 0x7fffffff\n" + kText + kSyms,
       false, false, "invalid string offset"},
      {"link_order_bad", "",
       kText + "  - Name: .lo\n    Type: SHT_PROGBITS\n    Flags: [ SHF_LINK_ORDER ]\n"
               "    Link: .shstrtab\n",
       false, false, "is incorrect"},
  };
}

// The parameter is an index into the case table, not the case itself.
class BadElf : public ::testing::TestWithParam<size_t> {};

TEST_P(BadElf, RefusedOrRepaired) {
  BadCase c = bad_cases()[GetParam()];
  xt::TempDir dir;
  std::string path = dir.file(std::string(c.label) + ".o");
  ASSERT_TRUE(xt::yaml2obj(yaml_file(c.header_extra, c.sections), path));
  // Created before both recognisers run, so an expected message may come from either of them.
  Messages m;
  Verdict g = recognise_with(path, &elf64_le_vec);
  EXPECT_EQ(g.ok, c.generic_ok) << c.label << ": " << xol_errmsg(g.err);
  Verdict x = recognise_with(path, &x86_64_elf64_vec);
  EXPECT_EQ(x.ok, c.x86_ok) << c.label << ": " << xol_errmsg(x.err);
  if (c.message)
    EXPECT_TRUE(m.saw(c.message)) << c.label;
  // The full recognition agrees, with one of the library's errors.
  xol *d = xol_openr(path.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  bool ok = xol_check_format(d, xol_object);
  // With no target named, one willing target is enough: processor_type is refused by x86 but still
  // accepted here through the generic target.
  EXPECT_EQ(ok, c.generic_ok || c.x86_ok) << c.label;
  if (!ok)
    EXPECT_NE(xol_get_error(), xol_error_no_error);
  xol_close(d);
}

// The upper end of Range is exclusive, so the indices run from 0 to one less than the number of
// rows.
INSTANTIATE_TEST_SUITE_P(Yaml, BadElf, ::testing::Range<size_t>(0, bad_cases().size()),
                         [](const ::testing::TestParamInfo<size_t> &i) {
                           return std::string(bad_cases()[i.param].label);
                         });

TEST(BadElfHeader, ShortAndForeignFiles) {
  xt::TempDir dir;
  std::string good = dir.file("g.o");
  ASSERT_TRUE(xt::yaml2obj(yaml_file("", kText), good));
  std::vector<uint8_t> bytes = xt::read_bytes(good);

  // 63 bytes: shorter than the ELF64 header.
  std::string shortf = dir.file("short.o");
  xt::write_bytes(shortf, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 63));
  Verdict v = recognise_with(shortf, &elf64_le_vec);
  EXPECT_FALSE(v.ok);
  // A file too short to be identified counts as a wrong format, not as a truncated file.
  EXPECT_EQ(v.err, xol_error_wrong_format);

  // A big-endian file offered to a little-endian target, and the reverse.
  std::string be = dir.file("be.o");
  ASSERT_TRUE(xt::yaml2obj(yaml_file("", kText, "ELFCLASS64", "ELFDATA2MSB"), be));
  v = recognise_with(be, &elf64_le_vec);
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.err, xol_error_wrong_format);
  // The same file is accepted once the byte order fits, so the refusal above is due to the byte
  // order alone.
  EXPECT_TRUE(recognise_with(be, &elf64_be_vec).ok);
  EXPECT_FALSE(recognise_with(good, &elf64_be_vec).ok);
  // The wrong class.
  EXPECT_FALSE(recognise_with(good, &elf32_le_vec).ok);

  // Bad identification bytes.
  for (int idx : {0, 3, 4, 5, 6}) {
    // A new copy for each turn keeps the damage to one byte at a time.
    std::vector<uint8_t> b = bytes;
    // Bytes 0 and 3 are the first and last of the magic number, 4 is the class, 5 the byte order
    // and 6 the version; 0x55 is valid in none of them.
    b[idx] = 0x55;
    std::string p = dir.file("id" + std::to_string(idx) + ".o");
    xt::write_bytes(p, b);
    v = recognise_with(p, &elf64_le_vec);
    EXPECT_FALSE(v.ok) << idx;
    EXPECT_EQ(v.err, xol_error_wrong_format) << idx;
  }

  // A core file belongs to the core recogniser.
  std::string core = dir.file("core");
  // Only the file type differs from the good file, so the type alone must cause the refusal.
  ASSERT_TRUE(xt::yaml2obj(yaml_file("", kText, "ELFCLASS64", "ELFDATA2LSB", "ET_CORE"), core));
  v = recognise_with(core, &elf64_le_vec);
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.err, xol_error_wrong_format);

  // Every truncation of a real object is refused or read, never overrun.
  std::string obj = dir.file("real.o");
  ASSERT_TRUE(xt::compile("int v = 1; int f(int x) { return x + v; }\n", "r.c", "-c -g", obj, dir));
  std::vector<uint8_t> real = xt::read_bytes(obj);
  Messages m;
  // The lengths run 0, 37, 74 and so on, which includes the empty file but not the whole one. As
  // 37 shares no factor with 8 or 64, the cuts fall at changing places inside headers and table
  // entries.
  for (size_t len = 0; len < real.size(); len += 37) {
    std::string p = dir.file("cut.o");
    xt::write_bytes(p, std::vector<uint8_t>(real.begin(), real.begin() + len));
    xol *d = xol_openr(p.c_str(), nullptr);
    ASSERT_NE(d, nullptr);
    // Either answer is allowed. If the cut file is accepted, its sections are read too, since
    // their offsets and sizes may now point past the end.
    if (xol_check_format(d, xol_object)) {
      for (asection *s = d->first_section; s; s = s->next) {
        // Reset for each section and freed only after a successful read, so no buffer is released
        // twice.
        unsigned char *buf = nullptr;
        if (xol_malloc_and_get_section(d, s, &buf))
          free(buf);
      }
    }
    xol_close(d);
  }
}

// ELF32 and big-endian variants of the header checks.
TEST(BadElfHeader, Elf32PhnumAndShnum) {
  xt::TempDir dir;
  std::string p = dir.file("p.o");
  // An ELF32 header is 0x34 bytes long and a program header 32, so ten of them placed right behind
  // the header would reach byte 372.
  ASSERT_TRUE(xt::yaml2obj(yaml_file("  EPhNum: 10\n  EPhOff: 0x34\n", kText, "ELFCLASS32",
                                       "ELFDATA2MSB", "ET_REL", "EM_PPC"),
                        p));
  EXPECT_FALSE(recognise_with(p, &elf32_be_vec).ok);
  std::string q = dir.file("q.o");
  // The same file without the two altered fields must be accepted, which ties the refusal above to
  // the program header count.
  ASSERT_TRUE(xt::yaml2obj(yaml_file("", kText, "ELFCLASS32", "ELFDATA2MSB", "ET_REL", "EM_PPC"),
                        q));
  EXPECT_TRUE(recognise_with(q, &elf32_be_vec).ok);
}

// A string table without a final NUL gives the same answer before and
// after its contents are cached.
TEST(BadElfStrings, UnterminatedTableAnswersConsistently) {
  xt::TempDir dir;
  std::string p = dir.file("s.o");
  // The bytes of .names are NUL, "ab", NUL, "c", so the string at offset 4 runs off the end. The
  // table .good has 8 bytes: NUL, "ab", NUL, "cd" and two more NULs.
  ASSERT_TRUE(xt::yaml2obj(yaml_file("", kText + "  - Name: .names\n    Type: SHT_STRTAB\n"
                                              "    Content: \"0061620063\"\n"
                                              "  - Name: .good\n    Type: SHT_STRTAB\n"
                                              "    Content: \"0061620063640000\"\n"),
                        p));
  File d(xt::open_object(p));
  ASSERT_TRUE(d);
  asection *names = xol_get_section_by_name(d.d, ".names");
  asection *good = xol_get_section_by_name(d.d, ".good");
  ASSERT_NE(names, nullptr);
  ASSERT_NE(good, nullptr);
  // String lookups take the ELF header index, which need not match a section's place in the
  // library's own list.
  unsigned ni = elf_section_private(names)->elf_index, gi = elf_section_private(good)->elf_index;
  // The first round makes the library load the tables; the second asks the same questions of
  // contents already held.
  for (int round = 0; round < 2; round++) {
    // The string at offset 1 does end inside the table, yet the answer is null: a missing final
    // NUL makes the table as a whole unusable for it.
    EXPECT_EQ(xol_elf_string_from_elf_section(d.d, ni, 1), nullptr) << round;
    EXPECT_EQ(xol_elf_string_from_elf_section(d.d, ni, 4), nullptr) << round;
    EXPECT_STREQ(xol_elf_string_from_elf_section(d.d, ni, 0), "") << round;
    EXPECT_STREQ(xol_elf_string_from_elf_section(d.d, gi, 1), "ab") << round;
    EXPECT_STREQ(xol_elf_string_from_elf_section(d.d, gi, 4), "cd") << round;
  }
  Messages m;
  // Offset 8 is the first one outside an 8-byte table, so this pins the bound to "at least the
  // size", not "more than the size".
  EXPECT_EQ(xol_elf_string_from_elf_section(d.d, gi, 8), nullptr);
  EXPECT_TRUE(m.saw("invalid string offset 8 >= 8 for section `.good'"));
  // Not a string table.
  unsigned ti = elf_section_private(xol_get_section_by_name(d.d, ".text"))->elf_index;
  EXPECT_EQ(xol_elf_string_from_elf_section(d.d, ti, 1), nullptr);
  EXPECT_TRUE(m.saw("attempt to load strings from a non-string section"));
  // The file has far fewer than 999 headers; both lookups must answer null for such an index.
  EXPECT_EQ(xol_elf_string_from_elf_section(d.d, 999, 1), nullptr);
  EXPECT_EQ(xol_section_from_elf_index(d.d, 999), nullptr);
}

// Groups: an entry naming another group or a header out of range is
// reported and left out; a signature index past the symbol table fails.
TEST(BadElfGroups, DamagedEntries) {
  xt::TempDir dir;
  // The group is the first section listed, so it gets header index 1, the number quoted in the
  // messages below. The members text follows the COMDAT flag word, and info is the number of the
  // signature symbol: 1 is "sig", since symbol 0 is the reserved null symbol.
  auto group_file = [&](const std::string &members, const std::string &info) {
    return yaml_file("",
                     "  - Name: .group\n    Type: SHT_GROUP\n    Link: .symtab\n    Info: " + info +
                         "\n    Members:\n      - SectionOrType: GRP_COMDAT\n" + members +
                         "  - Name: .text.f\n    Type: SHT_PROGBITS\n"
                         "    Flags: [ SHF_ALLOC, SHF_EXECINSTR, SHF_GROUP ]\n"
                         "    Content: \"c3\"\n"
                         "Symbols:\n  - Name: sig\n    Section: .text.f\n"
                         "    Binding: STB_GLOBAL\n");
  };
  {
    std::string p = dir.file("ok.o");
    ASSERT_TRUE(xt::yaml2obj(group_file("      - SectionOrType: .text.f\n", "1"), p));
    File d(xt::open_object(p));
    ASSERT_TRUE(d);
    asection *f = xol_get_section_by_name(d.d, ".text.f");
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(xol_elf_group_name(d.d, f), "sig");
    EXPECT_TRUE(xol_get_section_by_name(d.d, ".group")->flags & SF_LINK_ONCE);
  }
  {
    std::string p = dir.file("self.o");
    // The group lists itself before its real member. The bad entry is dropped with a message,
    // while the file stays readable and .text.f keeps its signature.
    ASSERT_TRUE(xt::yaml2obj(
        group_file("      - SectionOrType: .group\n      - SectionOrType: .text.f\n", "1"),
        p));
    Messages m;
    File d(xt::open_object(p));
    ASSERT_TRUE(d);
    EXPECT_TRUE(m.saw("invalid entry in SHT_GROUP section [1]"));
    EXPECT_STREQ(xol_elf_group_name(d.d, xol_get_section_by_name(d.d, ".text.f")), "sig");
  }
  {
    std::string p = dir.file("badsig.o");
    // The symbol table has only the null symbol and "sig", so 77 lies well past its end.
    ASSERT_TRUE(xt::yaml2obj(group_file("      - SectionOrType: .text.f\n", "77"), p));
    EXPECT_FALSE(recognise_with(p, &elf64_le_vec).ok);
  }
  {
    // A group whose member does not carry SHF_GROUP has no members.
    std::string p = dir.file("nomember.o");
    std::string y = group_file("      - SectionOrType: .text.f\n", "1");
    // The 13 characters of ", SHF_GROUP ]" are replaced by " ]", which leaves a well-formed flag
    // list. The group still names the section; only the section's own flag is gone.
    y.replace(y.find(", SHF_GROUP ]"), 13, " ]");
    ASSERT_TRUE(xt::yaml2obj(y, p));
    Messages m;
    EXPECT_FALSE(recognise_with(p, &elf64_le_vec).ok);
    EXPECT_TRUE(m.saw("SHT_GROUP section [index 1] has no SHF_GROUP sections"));
  }
  {
    // A member that no group lists.
    std::string p = dir.file("orphan.o");
    // With no member text the group holds just its flag word, while .text.f still carries
    // SHF_GROUP.
    ASSERT_TRUE(xt::yaml2obj(group_file("", "1"), p));
    Messages m;
    EXPECT_FALSE(recognise_with(p, &elf64_le_vec).ok);
    EXPECT_TRUE(m.saw("no group info for section"));
  }
}

}  // namespace

namespace {

// A symbol table whose header claims more bytes than the file holds: the
// upper bound is "file truncated" and -1, not a request for terabytes.
TEST(BadElfSymbols, TableSizePastTheFileIsTruncated) {
  // The dynamic field selects which size function is called, and it has to fit the table type:
  // SHT_DYNSYM for the dynamic one, SHT_SYMTAB for the other.
  struct Case {
    const char *label;
    const char *type;
    const char *table_type;
    bool dynamic;
  };
  const Case cases[] = {
      {"static", "ET_REL", "SHT_SYMTAB", false},
      {"dynamic", "ET_DYN", "SHT_DYNSYM", true},
  };
  for (const Case &c : cases) {
    // Both cases share the assertions below, so the label is added to any failure message.
    SCOPED_TRACE(c.label);
    xt::TempDir dir;
    std::string path = dir.file(std::string(c.label) + ".o");
    // Size makes yaml2obj write 48 bytes, room for two symbols of 24 bytes, while ShSize changes
    // only the number in the section header. That header then claims 0x10000000000 bytes, one
    // tebibyte, in a file that stays small.
    std::string table = std::string("  - Name: .tab\n    Type: ") + c.table_type +
                        "\n    Flags: [ SHF_ALLOC ]\n    Link: .dynstr\n    EntSize: 24\n"
                        "    Size: 48\n    ShSize: 0x10000000000\n"
                        "  - Name: .dynstr\n    Type: SHT_STRTAB\n    Flags: [ SHF_ALLOC ]\n"
                        "    Content: \"00\"\n";
    ASSERT_TRUE(xt::yaml2obj(yaml_file("", kText + table, "ELFCLASS64", "ELFDATA2LSB", c.type),
                             path));
    File d(xt::open_object(path));
    // The oversized table does not prevent recognition; the error is due only when the table's
    // size is asked for.
    ASSERT_TRUE(d);
    // Cleared so that the truncation error checked below must come from the size call and not from
    // opening the file.
    xol_set_error(xol_error_no_error);
    long bound = c.dynamic ? d.d->target->dynsym_size(d.d) : d.d->target->symtab_size(d.d);
    EXPECT_EQ(bound, -1);
    EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
  }
}

}  // namespace
