// The BPF back end: recognition of clang's BPF objects in both byte orders
// (read as llvm-readelf reads them), the relocation kinds read from yaml2obj
// objects, the refused types, and the lookups by generic code and by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/elf_util.h"
#include "elf/readobj_util.h"

namespace {

const char *const kProgram =
    "int counter;\n"
    "static int table[4] = {1, 2, 3, 4};\n"
    "extern int ext_fn(int);\n"
    "__attribute__((section(\"prog\"))) int entry(int x) {\n"
    "  counter += table[x & 3];\n"
    "  return ext_fn(x) + counter;\n"
    "}\n"
    "int helper(int y) { return y * 3; }\n";

struct Order {
  const char *clang_target;
  const char *data;
  const xol_target *vec;
  const char *name;
};
const Order kOrders[] = {
    {"bpfel", "ELFDATA2LSB", &bpf_elf64_le_vec, "elf64-bpfle"},
    {"bpfeb", "ELFDATA2MSB", &bpf_elf64_be_vec, "elf64-bpfbe"},
};

// clang's objects: recognised with the BPF architecture, their sections and
// symbols as llvm-readelf shows them.
TEST(BpfObjects, ClangObjectsReadAsLlvmReadelfReadsThem) {
  for (const Order &o : kOrders) {
    SCOPED_TRACE(o.clang_target);
    xt::TempDir dir;
    std::string obj = dir.file("p.o");
    ASSERT_TRUE(xt::compile(kProgram, "p.c", std::string("--target=") + o.clang_target + " -O2 -c",
                            obj, dir));
    xt::File f(obj);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->target, o.vec);
    EXPECT_STREQ(f->target->target_name, o.name);
    EXPECT_EQ(xol_get_arch(f.get()), xol_arch_bpf);
    EXPECT_STREQ(xol_printable_arch_mach(xol_get_arch(f.get()), xol_get_mach(f.get())), "bpf");
    elft::expect_sections_match(f.get(), obj);

    xt::Symbols syms(f.get(), false);
    std::vector<xt::ReadelfSym> want = xt::readelf_syms(obj, ".symtab");
    ASSERT_EQ(syms.count + 1, static_cast<long>(want.size()));
    for (long i = 0; i < syms.count; i++) {
      const xt::ReadelfSym &w = want[i + 1];
      SCOPED_TRACE(w.name);
      EXPECT_EQ(std::string(syms[i]->name), w.type == "SECTION" ? syms[i]->section->name : w.name);
      EXPECT_EQ(xt::symbol_address(syms[i]), w.value);
      if (w.ndx != "UND")
        EXPECT_EQ((syms[i]->flags & SYF_GLOBAL) != 0, w.bind == "GLOBAL");
      EXPECT_EQ((syms[i]->flags & SYF_FUNCTION) != 0, w.type == "FUNC");
      if (w.ndx == "UND")
        EXPECT_EQ(syms[i]->section, xol_und_section_ptr);
      else if (w.ndx != "ABS")
        EXPECT_EQ(syms[i]->section, xol_section_from_elf_index(f.get(), std::stoul(w.ndx)));
    }

    // The relocation records are attached where llvm-readelf puts them
    // (their kinds are numbered differently by clang: not compared).
    elft::expect_relocs_attached(f.get(), obj);
  }
}

// A REL object of ORDER with one relocation of each of TYPES against "foo",
// 16 bytes apart.
std::string reloc_yaml(const char *data, const std::vector<uint64_t> &types) {
  std::string y = std::string("--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ") + data +
                  "\n  Type: ET_REL\n  Machine: EM_BPF\n"
                  "Sections:\n  - Name: .text\n    Type: SHT_PROGBITS\n"
                  "    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n    Size: 0x400\n"
                  "  - Name: .rel.text\n    Type: SHT_REL\n    Info: .text\n    Relocations:\n";
  unsigned off = 0;
  for (uint64_t t : types) {
    y += "      - Offset: " + std::to_string(off) + "\n        Symbol: foo\n        Type: " +
         std::to_string(t) + "\n";
    off += 16;
  }
  y += "Symbols:\n  - Name: foo\n    Section: .text\n    Binding: STB_GLOBAL\n";
  return y;
}

struct Row {
  const char *name;
  unsigned bytes;
  bool pc_relative;
};
const Row kRows[14] = {
    {"R_BPF_NONE", 0, false},        {"R_BPF_INSN_64", 8, false},
    {"R_BPF_INSN_32", 4, false},     {"R_BPF_INSN_16", 2, false},
    {"R_BPF_INSN_DISP16", 2, true},  {"R_BPF_8_PCREL", 1, true},
    {"R_BPF_16_PCREL", 2, true},     {"R_BPF_32_PCREL", 4, true},
    {"R_BPF_DATA_8", 1, false},      {"R_BPF_DATA_16", 2, false},
    {"R_BPF_INSN_DISP32", 4, true},  {"R_BPF_DATA_32", 4, false},
    {"R_BPF_DATA_64", 8, false},     {"R_BPF_64_PCREL", 8, true},
};

// Every type reads as its row, in both byte orders, with the offsets and
// symbols llvm-readelf shows and no addend (the records are REL and the
// addend is not taken from the contents).
TEST(BpfRelocs, EveryTypeReadsAsItsRow) {
  std::vector<uint64_t> types;
  for (uint64_t t = 0; t < 14; t++)
    types.push_back(t);
  for (const Order &o : kOrders) {
    SCOPED_TRACE(o.name);
    xt::TempDir dir;
    ASSERT_TRUE(xt::yaml2obj(reloc_yaml(o.data, types), dir.file("t.o")));
    xt::File f(dir.file("t.o"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->target, o.vec);
    xt::Symbols syms(f.get(), false);
    asection *text = xol_get_section_by_name(f.get(), ".text");
    ASSERT_NE(text, nullptr);
    xt::Relocs rel(f.get(), text, syms.data());
    ASSERT_EQ(rel.count, 14);
    std::vector<xt::ReadelfReloc> want = xt::readelf_relocs(dir.file("t.o"));
    ASSERT_EQ(want.size(), 14u);
    for (unsigned i = 0; i < 14; i++) {
      SCOPED_TRACE(kRows[i].name);
      const xol_reloc_entry *r = rel[i];
      ASSERT_NE(r->howto, nullptr);
      EXPECT_EQ(r->howto->type, i);
      EXPECT_STREQ(r->howto->name, kRows[i].name);
      EXPECT_EQ(xol_get_reloc_size(r->howto), kRows[i].bytes);
      EXPECT_EQ(r->howto->pc_relative, kRows[i].pc_relative);
      EXPECT_FALSE(r->howto->addend_in_contents);
      EXPECT_EQ(r->address, want[i].offset);
      EXPECT_EQ(r->addend, 0u);
      EXPECT_STREQ(xt::reloc_symbol_name(r), "foo");
    }
  }
}

// A type past the table fails the read of the whole section with "bad
// value"; only the low 32 bits of r_info are the type.
TEST(BpfRelocs, TypesPastTheTableAreRefused) {
  struct Case {
    uint64_t type;
    const char *message;
  };
  const Case cases[] = {
      {14, "unsupported relocation type 0xe"},
      {0xff, "unsupported relocation type 0xff"},
      {0xffffffff, "unsupported relocation type 0xffffffff"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    xt::TempDir dir;
    ASSERT_TRUE(xt::yaml2obj(reloc_yaml("ELFDATA2LSB", {1, c.type}), dir.file("t.o")));
    xt::File f(dir.file("t.o"));
    ASSERT_TRUE(f);
    xt::Symbols syms(f.get(), false);
    asection *text = xol_get_section_by_name(f.get(), ".text");
    xt::Messages err;
    xt::Relocs rel(f.get(), text, syms.data());
    EXPECT_EQ(rel.count, -1);
    EXPECT_EQ(rel.error, xol_error_bad_value);
    EXPECT_NE(err.text().find(c.message), std::string::npos) << err.text();
  }
}

TEST(BpfRelocs, LookupsByCodeAndName) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::yaml2obj(reloc_yaml("ELFDATA2MSB", {}), dir.file("t.o")));
  xt::File f(dir.file("t.o"));
  ASSERT_TRUE(f);
  struct CodeCase {
    xol_reloc_code code;
    const char *row;
  };
  const CodeCase codes[] = {
      {XOL_RELOC_NONE, "R_BPF_NONE"},           {XOL_RELOC_BPF_64, "R_BPF_INSN_64"},
      {XOL_RELOC_BPF_32, "R_BPF_INSN_32"},      {XOL_RELOC_BPF_16, "R_BPF_INSN_16"},
      {XOL_RELOC_BPF_DISP16, "R_BPF_INSN_DISP16"}, {XOL_RELOC_8_PCREL, "R_BPF_8_PCREL"},
      {XOL_RELOC_16_PCREL, "R_BPF_16_PCREL"},   {XOL_RELOC_32_PCREL, "R_BPF_32_PCREL"},
      {XOL_RELOC_8, "R_BPF_DATA_8"},            {XOL_RELOC_16, "R_BPF_DATA_16"},
      {XOL_RELOC_BPF_DISP32, "R_BPF_INSN_DISP32"}, {XOL_RELOC_32, "R_BPF_DATA_32"},
      {XOL_RELOC_64, "R_BPF_DATA_64"},          {XOL_RELOC_64_PCREL, "R_BPF_64_PCREL"},
      {XOL_RELOC_24, nullptr},                  {XOL_RELOC_32_SECREL, nullptr},
  };
  for (const CodeCase &c : codes) {
    const xol_reloc_howto *h = xol_reloc_type_lookup(f.get(), c.code);
    if (!c.row) {
      EXPECT_EQ(h, nullptr) << c.code;
      continue;
    }
    ASSERT_NE(h, nullptr) << c.row;
    EXPECT_STREQ(h->name, c.row);
    // The name finds the same row, in any case.
    EXPECT_EQ(xol_reloc_name_lookup(f.get(), c.row), h);
    std::string lower(c.row);
    for (char &ch : lower)
      ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(xol_reloc_name_lookup(f.get(), lower.c_str()), h);
  }
  EXPECT_EQ(xol_reloc_name_lookup(f.get(), "R_BPF_64_64"), nullptr);
  EXPECT_EQ(xol_reloc_name_lookup(f.get(), ""), nullptr);
}

// What the two vectors share and where they differ from generic ELF64.
TEST(BpfVectors, PageSizesAndRelocationFlavour) {
  for (const Order &o : kOrders) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(xol_emul_get_maxpagesize(o.name), 0x100000u);
    EXPECT_EQ(xol_emul_get_commonpagesize(o.name, false), 0x100000u);
    auto *be = static_cast<const elf_backend_table *>(o.vec->backend_table);
    ASSERT_NE(be, nullptr);
    EXPECT_EQ(be->machine_code, EM_BPF);
    EXPECT_EQ(be->target_kind, 38u);
    EXPECT_TRUE(be->backend_flag_bits & EBF_REL_ALLOWED);
    EXPECT_FALSE(be->backend_flag_bits &
                 (EBF_RELA_ALLOWED | EBF_RELA_DEFAULT | EBF_RELA_PLT_AND_COPIES));
    EXPECT_EQ(o.vec->match_rank, 1);
    EXPECT_EQ(o.vec->leading_char, '_');
  }
  EXPECT_EQ(bpf_elf64_le_vec.backend_table, bpf_elf64_be_vec.backend_table);
}

}  // namespace
