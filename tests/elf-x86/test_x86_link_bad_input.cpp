// Damaged and hostile x86 inputs linked by the xol-link driver: every one
// fails the link with the back end's message, and none makes the driver
// read or write out of bounds (the test build runs under the sanitizers).
#include <gtest/gtest.h>

#include <string>

#include "common/testutil.h"

namespace {

std::string linker() { return xt::tool_path("xol-link"); }

struct BadInput {
  const char *name;
  const char *yaml;
  const char *args;     // the driver's arguments besides -o and the input
  const char *message;  // expected in the driver's output
};

// A symbol table whose sh_info counts fewer locals than it holds: the local
// symbol `tv' sits in the global part, where it has no link entry.
const char *const kLocalInGlobalPart64 = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data: ELFDATA2LSB
  Type: ET_REL
  Machine: EM_X86_64
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 16
    Content: "488b05000000004889c6488b050000000064488b00c3"
  - Name: .rela.text
    Type: SHT_RELA
    Info: .text
    Link: .symtab
    Relocations:
      - Offset: 3
        Symbol: other
        Type: R_X86_64_GOTTPOFF
        Addend: -4
      - Offset: 13
        Symbol: tv
        Type: R_X86_64_GOTTPOFF
        Addend: -4
  - Name: .tbss
    Type: SHT_NOBITS
    Flags: [ SHF_ALLOC, SHF_WRITE, SHF_TLS ]
    Size: 16
  - Name: .symtab
    Type: SHT_SYMTAB
    Link: .strtab
    Info: 2
  - Name: .strtab
    Type: SHT_STRTAB
Symbols:
  - Name: other
    Type: STT_TLS
    Section: .tbss
  - Name: tv
    Type: STT_TLS
    Section: .tbss
    Value: 8
  - Name: f
    Type: STT_FUNC
    Section: .text
    Binding: STB_GLOBAL
)";

const char *const kLocalInGlobalPart32 = R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data: ELFDATA2LSB
  Type: ET_REL
  Machine: EM_386
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 16
    Content: "8b830000000089c68b8300000000658b00c3"
  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Link: .symtab
    Relocations:
      - Offset: 2
        Symbol: other
        Type: R_386_TLS_GOTIE
      - Offset: 10
        Symbol: tv
        Type: R_386_TLS_GOTIE
  - Name: .tbss
    Type: SHT_NOBITS
    Flags: [ SHF_ALLOC, SHF_WRITE, SHF_TLS ]
    Size: 16
  - Name: .symtab
    Type: SHT_SYMTAB
    Link: .strtab
    Info: 2
  - Name: .strtab
    Type: SHT_STRTAB
Symbols:
  - Name: other
    Type: STT_TLS
    Section: .tbss
  - Name: tv
    Type: STT_TLS
    Section: .tbss
    Value: 8
  - Name: f
    Type: STT_FUNC
    Section: .text
    Binding: STB_GLOBAL
)";

TEST(X86LinkBadInput, EachFailsTheLinkWithItsMessage) {
  const BadInput cases[] = {
      {"x86-64 TLS relocation against a local symbol in the global part", kLocalInGlobalPart64,
       "-shared", "in.o: .symtab local symbol at index 2 (>= sh_info of 2)"},
      {"i386 TLS relocation against a local symbol in the global part", kLocalInGlobalPart32,
       "-m elf_i386 -shared", "in.o: .symtab local symbol at index 2 (>= sh_info of 2)"},
  };
  for (const BadInput &c : cases) {
    SCOPED_TRACE(c.name);
    xt::TempDir dir;
    ASSERT_TRUE(xt::yaml2obj(c.yaml, dir.file("in.o")));
    xt::RunResult r = xt::run(linker() + " " + c.args + " -o " + xt::quote(dir.file("out")) +
                              " " + xt::quote(dir.file("in.o")) + " 2>&1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
  }
}

}  // namespace
