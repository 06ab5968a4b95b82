// ELF relocations in: REL and RELA parts of one section, symbol indices,
// entry sizes, secondary relocation sections, section-relative and dynamic
// addresses of shared objects, foreign relocation kinds and the small
// relocation services.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/elf_util.h"
#include "elf-x86/elfxx-x86.h"

namespace {

// The text stops inside the Sections list, so a test appends further sections indented by two
// spaces and then kSymbols, whose unindented key ends the list. Anything appended in the other
// order would no longer parse as a section. The 0x40 bytes of .text leave room for each relocation
// offset the tests use.
const char *kHeader64 = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_X86_64
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Size: 0x40
)";

// One local and one global symbol. ELF puts locals before globals and reserves index 0, so foo has
// ELF index 1 and bar 2, while the library's table, which leaves out the reserved entry, gives
// them positions 0 and 1.
const char *kSymbols = R"(Symbols:
  - Name: foo
    Section: .text
  - Name: bar
    Section: .text
    Binding: STB_GLOBAL
)";

// Both relocation sections apply to .text, so their entries must come out as one list: three from
// the REL part, then two from the RELA part.
TEST(ElfRelocs, RelThenRelaPartsOfOneSection) {
  xt::TempDir dir;
  std::string yaml = std::string(kHeader64) + R"(  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Relocations:
      - { Offset: 0x0, Symbol: foo, Type: R_X86_64_64 }
      - { Offset: 0x8, Symbol: 0, Type: R_X86_64_64 }
      - { Offset: 0x10, Symbol: 9, Type: R_X86_64_64 }
  - Name: .rela.text
    Type: SHT_RELA
    Info: .text
    Relocations:
      - { Offset: 0x18, Symbol: foo, Type: R_X86_64_PC32, Addend: -4 }
      - { Offset: 0x20, Symbol: bar, Type: R_X86_64_32, Addend: 8 }
)" + kSymbols;
  ASSERT_TRUE(xt::yaml2obj(yaml, dir.file("r.o")));
  xt::File f(dir.file("r.o"));
  ASSERT_TRUE(f);
  asection *text = xol_get_section_by_name(f.get(), ".text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->reloc_count, 5u);
  // Five entries plus one slot for the null pointer that ends the array, which is checked below as
  // rel[5].
  EXPECT_EQ(f->target->reloc_array_size(f.get(), text), 6 * (long)sizeof(xol_reloc_entry *));
  // False asks for the ordinary symbol table; true, used for shared objects further down, asks for
  // the dynamic one.
  xt::Symbols syms(f.get(), false);
  ASSERT_EQ(syms.count, 2);
  // Declared ahead of the read because the complaint about symbol index 9 is issued while the
  // relocations are being read.
  xt::Messages err;
  xt::Relocs rel(f.get(), text, syms.data());
  ASSERT_EQ(rel.count, 5);
  EXPECT_EQ(rel[5], nullptr);
  const uint64_t offsets[] = {0, 8, 0x10, 0x18, 0x20};
  // REL entries have no addend field, so the first three are expected as 0. Addends are held
  // unsigned, so -4 is compared as 0xfffffffffffffffc.
  const uint64_t addends[] = {0, 0, 0, (uint64_t)-4, 8};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(rel[i]->address, offsets[i]) << i;
    EXPECT_EQ(rel[i]->addend, addends[i]) << i;
  }
  // symbol_slot points to a slot holding the symbol pointer, hence the extra dereference before
  // comparing with the table.
  EXPECT_EQ(*rel[0]->symbol_slot, syms[0]);
  // Index 0, and an index past the symbols, name the absolute symbol.
  EXPECT_TRUE(xol_is_abs_section((*rel[1]->symbol_slot)->section));
  EXPECT_TRUE(xol_is_abs_section((*rel[2]->symbol_slot)->section));
  // The number in the message counts from zero: relocation 2 is the third entry, at offset 0x10. A
  // bad index yields a message and the absolute symbol, yet the read as a whole still succeeds
  // with five entries.
  EXPECT_NE(err.text().find("(.text): relocation 2 has invalid symbol index 9"),
            std::string::npos)
      << err.text();
  EXPECT_EQ(*rel[4]->symbol_slot, syms[1]);
  EXPECT_STREQ(rel[3]->howto->name, "R_X86_64_PC32");
  // Read once: a second call gives the same entries.
  xt::Relocs again(f.get(), text, syms.data());
  EXPECT_EQ(again[0], rel[0]);
}

// A second RELA section for the same target is not merged into the target's list. It stays a
// section of its own and its entries hang off that section's private data.
TEST(ElfRelocs, SecondaryRelocationSection) {
  xt::TempDir dir;
  std::string yaml = std::string(kHeader64) + R"(  - Name: .rela.text
    Type: SHT_RELA
    Info: .text
    Relocations:
      - { Offset: 0x0, Symbol: foo, Type: R_X86_64_64, Addend: 1 }
  - Name: .rela.second
    Type: SHT_RELA
    Info: .text
    Relocations:
      - { Offset: 0x8, Symbol: bar, Type: R_X86_64_64, Addend: 2 }
      - { Offset: 0x10, Symbol: foo, Type: R_X86_64_PC32, Addend: 3 }
)" + kSymbols;
  ASSERT_TRUE(xt::yaml2obj(yaml, dir.file("r.o")));
  xt::File f(dir.file("r.o"));
  ASSERT_TRUE(f);
  asection *text = xol_get_section_by_name(f.get(), ".text");
  asection *second = xol_get_section_by_name(f.get(), ".rela.second");
  ASSERT_TRUE(text && second);
  // The file says SHT_RELA; the type in memory has been changed to mark the section as secondary.
  EXPECT_EQ(elf_section_private(second)->header.type, SHT_SECONDARY_RELOC);
  xt::Symbols syms(f.get(), false);
  xt::Relocs rel(f.get(), text, syms.data());
  // Only the entry of .rela.text counts here. The two of .rela.second are reached through
  // section_info instead.
  ASSERT_EQ(rel.count, 1);
  // This is an array of entries, not of pointers to entries as in rel, so its elements are used
  // with a dot.
  auto *sec_relocs = static_cast<xol_reloc_entry *>(elf_section_private(second)->section_info);
  ASSERT_NE(sec_relocs, nullptr);
  EXPECT_EQ(sec_relocs[0].address, 8u);
  EXPECT_EQ(sec_relocs[0].addend, 2u);
  EXPECT_EQ(*sec_relocs[0].symbol_slot, syms[1]);
  EXPECT_STREQ(sec_relocs[1].howto->name, "R_X86_64_PC32");
  // Symbols named by secondary relocations are kept.
  EXPECT_TRUE(syms[0]->flags & SYF_KEEP);
  EXPECT_TRUE(syms[1]->flags & SYF_KEEP);
}

// Entry sizes that do not fit the section's own type are refused, and
// nothing is read past the buffer.
TEST(ElfRelocs, EntrySizeMustFitTheSectionType) {
  struct {
    const char *what;
    const char *sections;
  } cases[] = {
      {"RELA with the REL entry size", R"(  - Name: .rela.text
    Type: SHT_RELA
    Info: .text
    EntSize: 16
    Relocations:
      - { Offset: 0x0, Symbol: foo, Type: R_X86_64_64, Addend: 1 }
      - { Offset: 0x8, Symbol: foo, Type: R_X86_64_64, Addend: 1 }
)"},
      {"REL with the RELA entry size", R"(  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    EntSize: 24
    Relocations:
      - { Offset: 0x0, Symbol: foo, Type: R_X86_64_64 }
      - { Offset: 0x8, Symbol: foo, Type: R_X86_64_64 }
      - { Offset: 0x10, Symbol: foo, Type: R_X86_64_64 }
)"},
      {"secondary RELA with the REL entry size", R"(  - Name: .rela.text
    Type: SHT_RELA
    Info: .text
    Relocations:
      - { Offset: 0x0, Symbol: foo, Type: R_X86_64_64, Addend: 1 }
  - Name: .rela.second
    Type: SHT_RELA
    Info: .text
    EntSize: 16
    Relocations:
      - { Offset: 0x8, Symbol: bar, Type: R_X86_64_64, Addend: 2 }
      - { Offset: 0x10, Symbol: bar, Type: R_X86_64_64, Addend: 2 }
)"},
  };
  for (auto &c : cases) {
    xt::TempDir dir;
    ASSERT_TRUE(xt::yaml2obj(std::string(kHeader64) + c.sections + kSymbols, dir.file("r.o")))
        << c.what;
    xt::File f(dir.file("r.o"));
    if (!f)
      continue;  // refused at recognition: also sound
    asection *text = xol_get_section_by_name(f.get(), ".text");
    ASSERT_NE(text, nullptr) << c.what;
    xt::Symbols syms(f.get(), false);
    xt::Messages err;
    xt::Relocs rel(f.get(), text, syms.data());
    // A count of -1 means the read failed. In the third case .rela.text itself is well formed, so
    // a bad secondary section is enough to fail the read for .text.
    EXPECT_EQ(rel.count, -1) << c.what;
    EXPECT_EQ(rel.error, xol_error_bad_value) << c.what;
    EXPECT_NE(err.text().find("bad entry size"), std::string::npos) << c.what << err.text();
  }
}

// The recogniser refuses headers past the end of the file; the relocation
// reader checks again before it allocates anything for one.
TEST(ElfRelocs, RelocationSectionLargerThanTheFile) {
  xt::TempDir dir;
  std::string yaml = std::string(kHeader64) + R"(  - Name: .rela.text
    Type: SHT_RELA
    Info: .text
    Relocations:
      - { Offset: 0x0, Symbol: foo, Type: R_X86_64_64, Addend: 1 }
)" + kSymbols;
  ASSERT_TRUE(xt::yaml2obj(yaml, dir.file("r.o")));
  xt::File f(dir.file("r.o"));
  ASSERT_TRUE(f);
  asection *text = xol_get_section_by_name(f.get(), ".text");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(elf_section_private(text)->rela.header, nullptr);
  // The file on disk stays intact; only the header in memory is enlarged after recognition. The
  // ull suffix matters, since 24 * 0xfffffff0 in 32 bits would wrap to 0xfffffe80 instead of
  // giving about 103 GB.
  elf_section_private(text)->rela.header->size = 24ull * 0xfffffff0u;
  // Kept in step with the header size, so the two agree with each other and only a comparison with
  // the file's real size can expose them.
  text->reloc_count = 0xfffffff0u;
  // Cleared first so that the error read below must come from this call.
  xol_set_error(xol_error_no_error);
  EXPECT_EQ(f->target->reloc_array_size(f.get(), text), -1);
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
  xt::Symbols syms(f.get(), false);
  // Four slots suffice because the read is expected to fail before it stores an entry.
  std::vector<xol_reloc_entry *> array(4);
  EXPECT_EQ(f->target->read_relocs(f.get(), text, array.data(), syms.data()), -1);
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
}

TEST(ElfRelocs, SharedObjectAddresses) {
  xt::TempDir dir;
  // --emit-relocs keeps .rela.text in the linked library; without it .text would have no
  // relocations to compare. The undefined ext and g give the dynamic relocations something to
  // name.
  ASSERT_TRUE(xt::compile("extern int ext; int *p = &ext; int f(void) { return ext; }\n"
                          "int g(void); int h(void) { return g() + f(); }\n",
                          "lib.c",
                          "-shared -fPIC -fuse-ld=lld -nostdlib -Wl,--emit-relocs "
                          "--target=x86_64-linux-gnu",
                          dir.file("lib.so"), dir));
  xt::File f(dir.file("lib.so"));
  ASSERT_TRUE(f);
  std::vector<xt::ReadelfReloc> want = xt::readelf_relocs(dir.file("lib.so"));

  // Relocations of .text are relative to the section.
  asection *text = xol_get_section_by_name(f.get(), ".text");
  ASSERT_NE(text, nullptr);
  // With a vma of 0, section-relative and absolute addresses would be equal and the comparison
  // below would prove nothing.
  ASSERT_NE(text->vma, 0u);
  xt::Symbols syms(f.get(), false);
  xt::Relocs rel(f.get(), text, syms.data());
  ASSERT_GT(rel.count, 0);
  size_t k = 0;
  // Moves k to the first .rela.text entry in readelf's list; the next loop then advances both
  // lists together, relying on the same order in each.
  for (; k < want.size() && want[k].section != ".rela.text"; k++) {
  }
  ASSERT_LT(k, want.size());
  for (long i = 0; i < rel.count; i++, k++) {
    // In a linked file the ELF offset is a virtual address. With .text at 0x1230, for example, an
    // offset of 0x1234 is reported as address 4, and adding the vma restores it.
    EXPECT_EQ(rel[i]->address + text->vma, want[k].offset);
    EXPECT_EQ(rel[i]->howto->name, want[k].type);
  }

  // Dynamic relocations keep absolute addresses.
  xt::Symbols dyn(f.get(), true);
  xt::DynRelocs dr(f.get(), dyn.data());
  std::vector<xt::ReadelfReloc> dynwant;
  // The library returns the dynamic relocations as one list, so the expected list joins both
  // sections in readelf's order.
  for (auto &w : want)
    if (w.section == ".rela.dyn" || w.section == ".rela.plt")
      dynwant.push_back(w);
  ASSERT_EQ(dr.count, (long)dynwant.size());
  ASSERT_GT(dr.count, 0);
  for (long i = 0; i < dr.count; i++) {
    EXPECT_EQ(dr[i]->address, dynwant[(size_t)i].offset);
    EXPECT_EQ(dr[i]->howto->name, dynwant[(size_t)i].type);
    // An entry without a symbol is attached to the absolute symbol, whose name is *ABS*, where
    // readelf prints nothing.
    EXPECT_EQ(xt::reloc_symbol_name(dr[i]), dynwant[(size_t)i].symbol.empty()
                                                  ? std::string("*ABS*")
                                                  : dynwant[(size_t)i].symbol);
  }
}

// A relocatable object has no dynamic symbol table, so both the size query and the read must fail
// with -1.
TEST(ElfRelocs, DynamicRelocationsNeedADynamicSymbolTable) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::yaml2obj(std::string(kHeader64) + kSymbols, dir.file("r.o")));
  xt::File f(dir.file("r.o"));
  ASSERT_TRUE(f);
  xol_set_error(xol_error_no_error);
  EXPECT_EQ(f->target->dynreloc_size(f.get()), -1);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  xol_reloc_entry *array[1];
  EXPECT_EQ(f->target->read_dynrelocs(f.get(), array, nullptr), -1);
}

// Builds an i386 relocation by hand and has it validated for x86-64 output, where its howto must
// be exchanged for the matching one of the output target.
TEST(ElfRelocs, ForeignKinds) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("int x;\n", "a.c", "-c --target=x86_64-linux-gnu", dir.file("a.o"), dir));
  ASSERT_TRUE(xt::compile("int x;\n", "b.c", "-c --target=i386-linux-gnu", dir.file("b.o"), dir));
  xt::File out(dir.file("a.o"));
  xt::File foreign(dir.file("b.o"));
  ASSERT_TRUE(out && foreign);
  asymbol sym{};
  // The symbol's owner decides whether the relocation counts as foreign; the last part of the test
  // changes only this.
  sym.owner = foreign.get();
  sym.name = "s";
  sym.section = xol_abs_section_ptr;
  asymbol *slot = &sym;
  xol_reloc_entry r{};
  r.symbol_slot = &slot;
  r.address = 0x10;
  r.addend = 4;
  r.howto = xol_reloc_name_lookup(foreign.get(), "R_386_PC32");
  ASSERT_NE(r.howto, nullptr);
  EXPECT_TRUE(_xol_elf_validate_reloc(out.get(), &r));
  EXPECT_STREQ(r.howto->name, "R_X86_64_PC32");
  EXPECT_EQ(r.addend, 4u) << "both kinds subtract the offset";

  r.howto = xol_reloc_name_lookup(foreign.get(), "R_386_32");
  EXPECT_TRUE(_xol_elf_validate_reloc(out.get(), &r));
  EXPECT_STREQ(r.howto->name, "R_X86_64_32");

  // A copy, because the howto returned by the lookup belongs to the library. A width of 20 bits
  // has no x86-64 counterpart, so the conversion must fail.
  xol_reloc_howto odd = *xol_reloc_name_lookup(foreign.get(), "R_386_PC32");
  odd.bit_size = 20;
  odd.name = "R_ODD_20";
  r.howto = &odd;
  xt::Messages err;
  EXPECT_FALSE(_xol_elf_validate_reloc(out.get(), &r));
  EXPECT_EQ(xol_get_error(), xol_error_sorry);
  EXPECT_NE(err.text().find("R_ODD_20 unsupported"), std::string::npos) << err.text();

  // A symbol of the output's own target is left alone.
  sym.owner = out.get();
  r.howto = &odd;
  EXPECT_TRUE(_xol_elf_validate_reloc(out.get(), &r));
  // The same howto that was refused a moment ago now passes, and the unchanged pointer shows that
  // no replacement was looked up.
  EXPECT_EQ(r.howto, &odd);
}

TEST(ElfRelocs, SmallServices) {
  xt::TempDir dir;
  std::string yaml = std::string(kHeader64) + R"(  - Name: .plt
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Size: 0x20
  - Name: .got
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Size: 0x10
)" + kSymbols;
  ASSERT_TRUE(xt::yaml2obj(yaml, dir.file("r.o")));
  xt::File f(dir.file("r.o"));
  ASSERT_TRUE(f);
  // x86-64 uses .got.plt; without one the PLT's relocations go to .got.
  asection *got = xol_get_section_by_name(f.get(), ".got");
  EXPECT_EQ(_xol_elf_plt_get_reloc_section(f.get(), ".plt"), got);
  // A name other than .plt maps to the section of that name, and a name that does not exist gives
  // null.
  EXPECT_EQ(_xol_elf_plt_get_reloc_section(f.get(), ".text"),
            xol_get_section_by_name(f.get(), ".text"));
  EXPECT_EQ(_xol_elf_plt_get_reloc_section(f.get(), ".none"), nullptr);

  asection sec{};
  sec.name = ".x";
  sec.size = 64;
  sec.flags = SF_ELF_REVERSE_COPY;
  // Reverse copying mirrors entries of address size, 8 bytes in this 64-bit file: 64 - 8 - 8 = 48.
  // Of the eight entries, number 1 lands in place of number 6.
  EXPECT_EQ(_xol_elf_section_offset(f.get(), nullptr, &sec, 8), 48u);
  sec.flags = 0;
  EXPECT_EQ(_xol_elf_section_offset(f.get(), nullptr, &sec, 8), 8u);

  // The default versions return a fixed answer without looking at their arguments, so nulls are
  // acceptable here.
  EXPECT_EQ(_xol_elf_reloc_type_class(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(_xol_elf_rel_vtable_reloc_fn(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr),
            RS_OK);
}

// Relocations written back: an object copied through the library keeps its
// relocations (symbol indices may change), and ld.lld links the copy.
TEST(ElfRelocs, WrittenRelocationsRoundTrip) {
  std::string copier = std::string(XOL_BINARY_DIR) + "/tests/xol-copy";
  // The copy is made by a separate program, which has to be built before this test can run.
  ASSERT_EQ(xt::run("test -x " + xt::quote(copier)).status, 0) << "no " << copier;
  // The source mixes an external variable, a thread-local, a local array reached through an offset
  // and an external call, so that several relocation kinds occur in one object.
  const char *src =
      "extern int ext; __thread int tls; static int loc[4]; int g(int);\n"
      "int *p = &loc[2];\n"
      "int f(int i) { return g(i) + ext + tls + loc[i]; }\n";
  // The variants cover 64-bit objects, x32 with its 32-bit ELF class and RELA entries, and i386
  // with REL entries. The later -m32 or -mx32 overrides the word size implied by the target.
  for (const char *flags : {"-m64 -fPIC", "-m64 -mcmodel=large", "-mx32 -fPIC", "-m32 -fPIC"}) {
    SCOPED_TRACE(flags);
    xt::TempDir dir;
    ASSERT_TRUE(xt::compile(src, "a.c", std::string("-c -O1 --target=x86_64-linux-gnu ") + flags,
                            dir.file("a.o"), dir));
    ASSERT_EQ(xt::run(xt::quote(copier) + " " + xt::quote(dir.file("a.o")) + " " +
                      xt::quote(dir.file("b.o")))
                  .status,
              0);
    std::vector<xt::ReadelfReloc> want = xt::readelf_relocs(dir.file("a.o"));
    std::vector<xt::ReadelfReloc> got = xt::readelf_relocs(dir.file("b.o"));
    ASSERT_EQ(got.size(), want.size());
    ASSERT_FALSE(want.empty());
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(got[i].section, want[i].section);
      EXPECT_EQ(got[i].offset, want[i].offset);
      EXPECT_EQ(got[i].type, want[i].type);
      // The low byte of info holds the type, while the symbol index sits above it, from bit 8 in
      // 32-bit files and bit 32 in 64-bit ones. Masking ignores indices that may have moved; the
      // symbols are compared by name instead.
      EXPECT_EQ(got[i].info & 0xff, want[i].info & 0xff);
      EXPECT_EQ(got[i].symbol, want[i].symbol);
      EXPECT_EQ(got[i].addend, want[i].addend);
    }
    // Only the first variant matches. It is 64-bit position-independent code, which -shared needs.
    if (std::string(flags).find("-m64 -fPIC") != std::string::npos)
      EXPECT_EQ(xt::run("ld.lld -shared -o " + xt::quote(dir.file("b.so")) + " " +
                        xt::quote(dir.file("b.o")) + " 2>&1")
                    .status,
                0);
  }
}

}  // namespace
