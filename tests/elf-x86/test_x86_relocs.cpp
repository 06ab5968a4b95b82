// The x86-64 and i386 relocation kinds: reading every relocation type from
// objects made by yaml2obj and clang, the unsupported types, the lookups by
// generic code and by name, and the classes of dynamic relocations.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/elf_util.h"
#include "elf-x86/elf64-x86-64.h"
#include "elf-x86/elfxx-x86.h"

namespace {

// Returns the 45 types the x86-64 reader has to accept: 0 to 42 without a gap, then 250 and 251.
// UnsupportedTypes probes the values just outside, 43 and 252, so a type added to the reader
// changes both lists.
std::vector<unsigned> x86_64_types() {
  std::vector<unsigned> t;
  for (unsigned i = 0; i <= 42; i++)
    t.push_back(i);
  t.push_back(250);
  t.push_back(251);
  return t;
}

// i386 numbering has holes, so the 35 types come in three runs plus 250 and 251. The edges of the
// holes (11, 13, 24, 31, 44) are the values UnsupportedTypes expects to be refused.
std::vector<unsigned> i386_types() {
  std::vector<unsigned> t;
  for (unsigned i = 0; i <= 10; i++)
    t.push_back(i);
  for (unsigned i = 14; i <= 23; i++)
    t.push_back(i);
  for (unsigned i = 32; i <= 43; i++)
    t.push_back(i);
  t.push_back(250);
  t.push_back(251);
  return t;
}

// An object with one relocation of each type in TYPES against "foo", at
// offsets 8 apart.
std::string reloc_yaml(const char *cls, const char *machine, bool rela,
                       const std::vector<unsigned> &types) {
  // RELA and REL objects differ in section name and type here and in the addends below. The 0x800
  // bytes of .text have room for 256 fields 8 apart; the longest list, 45 types, ends at offset
  // 352.
  std::string y = std::string("--- !ELF\nFileHeader:\n  Class: ") + cls +
                  "\n  Data: ELFDATA2LSB\n  Type: ET_REL\n  Machine: " + machine +
                  "\nSections:\n  - Name: .text\n    Type: SHT_PROGBITS\n"
                  "    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n    Size: 0x800\n"
                  "  - Name: " +
                  (rela ? ".rela.text\n    Type: SHT_RELA\n" : ".rel.text\n    Type: SHT_REL\n") +
                  "    Info: .text\n    Relocations:\n";
  unsigned off = 0;
  for (unsigned t : types) {
    // The type goes out as a number, not a name, so the same code can also write types that the
    // reader must refuse.
    y += "      - Offset: " + std::to_string(off) + "\n        Symbol: foo\n        Type: " +
         std::to_string(t) + "\n";
    // A REL record has no addend field. For RELA the addend is the offset plus one, so entry 2
    // gets offset 16 and addend 17: each entry's addend is distinct, nonzero and unequal to its
    // offset, which exposes swapped fields or entries.
    if (rela)
      y += "        Addend: " + std::to_string(off + 1) + "\n";
    off += 8;
  }
  y += "Symbols:\n  - Name: foo\n    Section: .text\n    Binding: STB_GLOBAL\n";
  return y;
}

// One ABI to read. CLS and MACHINE together decide which target the reader must pick: x86_64 and
// x32 share EM_X86_64 and differ only in class, while i386 and iamcu share the class and differ in
// machine.
struct AbiCase {
  const char *name;
  const char *cls;
  const char *machine;
  // Selects the section kind that reloc_yaml writes and also the addends the test expects back.
  bool rela;
  const char *target;
  std::vector<unsigned> types;
};

class EveryType : public ::testing::TestWithParam<AbiCase> {};

// Checks each entry against two sources: the type against the list the object was made from, and
// the offset and name against llvm-readelf's output for the same file.
TEST_P(EveryType, ReadsAsLlvmReadelfShowsIt) {
  const AbiCase &c = GetParam();
  xt::TempDir dir;
  ASSERT_TRUE(xt::yaml2obj(reloc_yaml(c.cls, c.machine, c.rela, c.types), dir.file("t.o")));
  xt::File f(dir.file("t.o"));
  ASSERT_TRUE(f);
  EXPECT_STREQ(f->target->target_name, c.target);
  // Relocation entries point into this symbol array, so it is read before them and has to outlive
  // them.
  xt::Symbols syms(f.get(), false);
  asection *text = xol_get_section_by_name(f.get(), ".text");
  ASSERT_NE(text, nullptr);
  xt::Relocs rel(f.get(), text, syms.data());
  // Both sizes are asserted before the loop, because it uses one index for the types, the entries
  // read and the llvm-readelf list.
  ASSERT_EQ(rel.count, (long)c.types.size());
  std::vector<xt::ReadelfReloc> want = xt::readelf_relocs(dir.file("t.o"));
  ASSERT_EQ(want.size(), c.types.size());
  for (size_t i = 0; i < c.types.size(); i++) {
    const xol_reloc_entry *r = rel[(long)i];
    ASSERT_NE(r->howto, nullptr);
    EXPECT_EQ(r->howto->type, c.types[i]);
    EXPECT_EQ(r->address, want[i].offset);
    // llvm-readelf prints "Unknown" for a type it has no name for; such an entry is still held to
    // its number, offset, symbol and addend.
    if (want[i].type != "Unknown")
      EXPECT_EQ(r->howto->name, want[i].type) << c.types[i];
    EXPECT_STREQ(xt::reloc_symbol_name(r), "foo");
    // Repeats the arithmetic of reloc_yaml: entry i sits at offset i * 8, so a RELA entry 3 has
    // addend 25. For REL the reader reports 0.
    EXPECT_EQ(r->addend, c.rela ? (uint64_t)(i * 8 + 1) : 0u);
    // REL kinds keep their addend in the contents, except the marker kinds.
    bool marker = c.types[i] == 40 || c.types[i] >= 250;
    EXPECT_EQ(r->howto->addend_in_contents, !c.rela && !marker) << c.types[i];
  }
}

// The last argument turns the ABI name into the test name, so names must be unique and made only
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Abis, EveryType,
    ::testing::Values(AbiCase{"x86_64", "ELFCLASS64", "EM_X86_64", true, "elf64-x86-64",
                              x86_64_types()},
                      AbiCase{"x32", "ELFCLASS32", "EM_X86_64", true, "elf32-x86-64",
                              x86_64_types()},
                      AbiCase{"i386", "ELFCLASS32", "EM_386", false, "elf32-i386", i386_types()},
                      AbiCase{"iamcu", "ELFCLASS32", "EM_IAMCU", false, "elf32-iamcu",
                              i386_types()}),
    [](const ::testing::TestParamInfo<AbiCase> &p) { return std::string(p.param.name); });

struct BadType {
  const char *cls, *machine;
  bool rela;
  unsigned type;
  const char *message;
};

// Each refused type is next to an accepted range or inside a gap, and the message must show it in
// hexadecimal, such as 43 as 0x2b.
TEST(UnsupportedTypes, FailTheReadWithBadValue) {
  const BadType cases[] = {
      {"ELFCLASS64", "EM_X86_64", true, 43, "unsupported relocation type 0x2b"},
      {"ELFCLASS64", "EM_X86_64", true, 252, "unsupported relocation type 0xfc"},
      {"ELFCLASS32", "EM_X86_64", true, 100, "unsupported relocation type 0x64"},
      {"ELFCLASS32", "EM_386", false, 11, "unsupported relocation type 0xb"},
      {"ELFCLASS32", "EM_386", false, 13, "unsupported relocation type 0xd"},
      {"ELFCLASS32", "EM_386", false, 24, "unsupported relocation type 0x18"},
      {"ELFCLASS32", "EM_386", false, 31, "unsupported relocation type 0x1f"},
      {"ELFCLASS32", "EM_386", false, 44, "unsupported relocation type 0x2c"},
      {"ELFCLASS32", "EM_386", false, 252, "unsupported relocation type 0xfc"},
  };
  for (const BadType &c : cases) {
    xt::TempDir dir;
    // The valid type 1 comes first, so the bad entry is the second one. The read must still fail
    // as a whole with a count of -1 rather than return the one good entry.
    ASSERT_TRUE(xt::yaml2obj(reloc_yaml(c.cls, c.machine, c.rela, {1, c.type}), dir.file("t.o")));
    xt::File f(dir.file("t.o"));
    ASSERT_TRUE(f);
    xt::Symbols syms(f.get(), false);
    asection *text = xol_get_section_by_name(f.get(), ".text");
    // Has to exist before the relocations are read, since the message is issued during that read.
    xt::Messages err;
    xt::Relocs rel(f.get(), text, syms.data());
    EXPECT_EQ(rel.count, -1) << c.type;
    EXPECT_EQ(rel.error, xol_error_bad_value) << c.type;
    EXPECT_NE(err.text().find(c.message), std::string::npos) << err.text();
  }
}

// 0x102 has low byte 2, the type of R_X86_64_PC32; the bits above that byte must not make the type
// unsupported. Only ELFCLASS64 can carry such a value, as the 32-bit r_info has just eight bits
// for the type.
TEST(X86_64Kinds, TypeIsTheLowByteOfRInfo) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::yaml2obj(reloc_yaml("ELFCLASS64", "EM_X86_64", true, {0x102}), dir.file("t.o")));
  xt::File f(dir.file("t.o"));
  ASSERT_TRUE(f);
  xt::Symbols syms(f.get(), false);
  xt::Relocs rel(f.get(), xol_get_section_by_name(f.get(), ".text"), syms.data());
  ASSERT_EQ(rel.count, 1);
  EXPECT_STREQ(rel[0]->howto->name, "R_X86_64_PC32");
}

// Descriptors of the three x86 ABIs, from clang.
class X86Files : public ::testing::Test {
 protected:
  // Compiles the three objects once for the whole suite; the tests only open them, so the
  // directory must stay until the last test has run.
  static void SetUpTestSuite() {
    dir_ = new xt::TempDir;
    for (auto [name, flags] : {std::pair<const char *, const char *>{"x64.o", "-m64"},
                               {"x32.o", "-mx32"},
                               {"i386.o", "-m32"}})
      xt::compile("int v; int f(void) { return v; }\n", std::string(name) + ".c",
                  std::string("-c --target=x86_64-linux-gnu ") + flags, dir_->file(name), *dir_);
  }
  static void TearDownTestSuite() { delete dir_; }
  static xt::TempDir *dir_;
};
xt::TempDir *X86Files::dir_;

TEST_F(X86Files, LookupsByCodeAndName) {
  xt::File x64(dir_->file("x64.o"));
  xt::File x32(dir_->file("x32.o"));
  xt::File i386(dir_->file("i386.o"));
  ASSERT_TRUE(x64 && x32 && i386);
  EXPECT_STREQ(x64->target->target_name, "elf64-x86-64");
  EXPECT_STREQ(x32->target->target_name, "elf32-x86-64");
  EXPECT_STREQ(i386->target->target_name, "elf32-i386");

  // x86-64: R_X86_64_32 is unsigned in ELF64 files and a bit field in x32.
  const xol_reloc_howto *h64 = xol_reloc_type_lookup(x64.get(), XOL_RELOC_32);
  const xol_reloc_howto *h32 = xol_reloc_type_lookup(x32.get(), XOL_RELOC_32);
  ASSERT_TRUE(h64 && h32);
  EXPECT_EQ(h64->overflow_policy, OVF_UNSIGNED);
  EXPECT_EQ(h32->overflow_policy, OVF_BITFIELD);
  // Compares pointers, not contents: lookup by code and by name must lead to the same table entry.
  // The lower-case names below show that case is ignored.
  EXPECT_EQ(xol_reloc_name_lookup(x64.get(), "R_X86_64_32"), h64);
  EXPECT_EQ(xol_reloc_name_lookup(x32.get(), "r_x86_64_32"), h32);
  // Type 10 has two descriptions, and the file's class decides between them: the x32 file must get
  // the bit-field one.
  EXPECT_EQ(elf_x86_64_rtype_to_howto(x32.get(), 10), h32);
  EXPECT_STREQ(xol_reloc_name_lookup(x64.get(), "r_x86_64_pc32")->name, "R_X86_64_PC32");
  EXPECT_EQ(xol_reloc_type_lookup(x64.get(), XOL_RELOC_NONE)->type, 0u);
  EXPECT_EQ(xol_reloc_type_lookup(x64.get(), XOL_RELOC_VTABLE_ENTRY)->type, 251u);
  EXPECT_EQ(xol_reloc_type_lookup(x64.get(), XOL_RELOC_X86_64_REX_GOTPCRELX)->type, 42u);
  EXPECT_EQ(xol_reloc_type_lookup(x64.get(), XOL_RELOC_24), nullptr);
  EXPECT_EQ(xol_reloc_name_lookup(x64.get(), "R_386_32"), nullptr);
  // No generic code gives R_X86_64_RELATIVE64.
  for (int code = 0; code < XOL_RELOC_UNUSED; code++) {
    // Codes without an x86-64 counterpart give null and are skipped.
    const xol_reloc_howto *h = xol_reloc_type_lookup(x64.get(), code);
    if (h)
      EXPECT_NE(h->type, 38u) << code;
  }

  // i386: the constructor code is R_386_32; unknown codes are reported.
  EXPECT_STREQ(xol_reloc_type_lookup(i386.get(), XOL_RELOC_CTOR)->name, "R_386_32");
  EXPECT_STREQ(xol_reloc_type_lookup(i386.get(), XOL_RELOC_32)->name, "R_386_32");
  EXPECT_STREQ(xol_reloc_type_lookup(i386.get(), XOL_RELOC_386_GOT32X)->name, "R_386_GOT32X");
  EXPECT_STREQ(xol_reloc_name_lookup(i386.get(), "r_386_pc32")->name, "R_386_PC32");
  {
    xt::Messages err;
    // Cleared first, so that the bad_value seen below can only come from this lookup.
    xol_set_error(xol_error_no_error);
    EXPECT_EQ(xol_reloc_type_lookup(i386.get(), XOL_RELOC_64), nullptr);
    EXPECT_EQ(xol_get_error(), xol_error_bad_value);
    EXPECT_NE(err.text().find("unsupported relocation type: 0x1"), std::string::npos)
        << err.text();
  }
  // A failed lookup by name, unlike one by code on i386, leaves the error state alone. The reset
  // is needed because the block above left bad_value behind.
  xol_set_error(xol_error_no_error);
  EXPECT_EQ(xol_reloc_name_lookup(i386.get(), "R_386_NOPE"), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_no_error);
}

TEST_F(X86Files, LocalLabels) {
  xt::File x64(dir_->file("x64.o"));
  xt::File i386(dir_->file("i386.o"));
  ASSERT_TRUE(x64 && i386);
  // The ".X" prefix is local on i386 only, and only at the start of the name, as "X.foo" shows.
  // "L1" counts as local when the byte \001 follows the digits, but not with \002 or with no such
  // byte.
  struct {
    const char *name;
    bool x86_64, i386;
  } cases[] = {{".Xfoo", false, true},  {".L1", true, true},   {"..x", true, true},
               {"_.L_1", true, true},   {"L1\001", true, true}, {"X.foo", false, false},
               {"L12", false, false},   {"L1\002", false, false}, {"foo", false, false}};
  for (auto &c : cases) {
    EXPECT_EQ(x64->target->local_label_name_test(x64.get(), c.name), c.x86_64) << c.name;
    EXPECT_EQ(i386->target->local_label_name_test(i386.get(), c.name), c.i386) << c.name;
  }
}

TEST_F(X86Files, DynamicRelocationClasses) {
  xt::File x64(dir_->file("x64.o"));
  xt::File i386(dir_->file("i386.o"));
  ASSERT_TRUE(x64 && i386);
  auto cls64 = elf_backend(x64.get())->reloc_type_class;
  auto cls32 = elf_backend(i386.get())->reloc_type_class;
  ASSERT_TRUE(cls64 && cls32);
  // Maps a relocation type to the number of its class. Types 5, 7 and 8 are classed alike on both
  // ABIs, but class 3 belongs to type 37 here and to 42 on i386; types 1 and 6 fall into class 0.
  const std::map<unsigned, int> want64 = {{5, 2}, {7, 4}, {8, 1}, {38, 1}, {37, 3}, {6, 0}, {1, 0}};
  for (auto [type, cls] : want64) {
    // The nonzero symbol index 3 makes the hook separate the type from it. The packing depends on
    // the class: type 7 gives 0x300000007 here and 0x307 with elf32_r_info. The first two
    // arguments are null, so the record alone has to decide the class.
    elf_host_rela r{0, elf64_r_info(3, type), 0};
    EXPECT_EQ(cls64(nullptr, nullptr, &r), cls) << type;
  }
  const std::map<unsigned, int> want32 = {{5, 2}, {7, 4}, {8, 1}, {42, 3}, {6, 0}, {1, 0}};
  for (auto [type, cls] : want32) {
    elf_host_rela r{0, elf32_r_info(3, type), 0};
    EXPECT_EQ(cls32(nullptr, nullptr, &r), cls) << type;
  }
}

// Reads what a real compiler emits rather than hand-made records. The source mixes a call,
// external, thread-local and static data, and an initialized pointer, which puts a relocation
// outside the code as well.
TEST(ClangObjects, RelocationsMatchLlvmReadelf) {
  const char *src =
      "extern int ext; extern __thread int tls; static int loc[4];\n"
      "int g(int); int *p = &loc[2];\n"
      "int f(int i) { return g(i) + ext + tls + loc[i]; }\n";
  struct {
    const char *flags, *target;
  } abis[] = {{"-m64 -fPIC", "elf64-x86-64"},
              {"-m64 -mcmodel=large", "elf64-x86-64"},
              {"-mx32 -fPIC", "elf32-x86-64"},
              {"-m32 -fPIC", "elf32-i386"},
              {"-m32 -fno-pic", "elf32-i386"}};
  for (auto &abi : abis) {
    xt::TempDir dir;
    ASSERT_TRUE(xt::compile(src, "a.c",
                            std::string("-c -O1 --target=x86_64-linux-gnu ") + abi.flags,
                            dir.file("a.o"), dir));
    xt::File f(dir.file("a.o"));
    ASSERT_TRUE(f) << abi.flags;
    EXPECT_STREQ(f->target->target_name, abi.target);
    xt::Symbols syms(f.get(), false);
    std::vector<xt::ReadelfReloc> want = xt::readelf_relocs(dir.file("a.o"));
    // Runs on across sections and is not reset, because llvm-readelf's relocations arrive as one
    // flat list. The comparison therefore relies on both sides visiting the sections in the same
    // order.
    size_t k = 0;
    for (asection *s = f->first_section; s; s = s->next) {
      if (!(s->flags & SF_RELOC))
        continue;
      xt::Relocs rel(f.get(), s, syms.data());
      // A failed read gives -1, which would otherwise skip the loop below and look like a section
      // without relocations.
      ASSERT_GE(rel.count, 0) << s->name;
      for (long i = 0; i < rel.count; i++, k++) {
        ASSERT_LT(k, want.size()) << abi.flags;
        const xol_reloc_entry *r = rel[i];
        EXPECT_EQ(r->address, want[k].offset) << abi.flags << " " << s->name;
        EXPECT_EQ(r->howto->name, want[k].type) << abi.flags;
        // The low byte holds the type in both ELF classes, so one mask serves all five builds.
        EXPECT_EQ(r->howto->type, want[k].info & 0xff);
        // Relocations against section symbols show the section's name.
        EXPECT_EQ(xt::reloc_symbol_name(r), want[k].symbol) << abi.flags;
        EXPECT_EQ((int64_t)r->addend, want[k].addend) << abi.flags;
      }
    }
    // Catches relocations that llvm-readelf lists but the section walk never reached; the loop
    // itself only notices surplus ones.
    EXPECT_EQ(k, want.size()) << abi.flags;
  }
}

}  // namespace
