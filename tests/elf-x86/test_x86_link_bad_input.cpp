// Damaged and hostile x86 inputs linked by the xol-link driver: every one
// fails the link with the back end's message, and none makes the driver
// read or write out of bounds (the test build runs under the sanitizers).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <string>

#include "common/testutil.h"

namespace {

std::string linker() { return xt::tool_path("xol-link"); }

struct BadInput {
  const char *name;
  const char *yaml;
  const char *args;     // the driver's arguments besides -o and the input
  const char *message;  // expected in the driver's output
  const char *load_type = nullptr;   // without YAML: load_of(load_type)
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

// One load of `foo' through a relocation of type TYPE, foo being a plain
// data object.
std::string load_of(const char *type) {
  return std::string(R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data: ELFDATA2LSB
  Type: ET_REL
  Machine: EM_X86_64
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 4
    Content: 488B0500000000C3
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_WRITE, SHF_ALLOC ]
    Content: '0000000000000000'
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - Offset: 3
        Symbol: foo
        Type: )") + type + R"(
        Addend: -4
Symbols:
  - Name: _start
    Section: .text
    Binding: STB_GLOBAL
  - Name: foo
    Type: STT_OBJECT
    Section: .data
    Binding: STB_GLOBAL
)";
}

TEST(X86LinkBadInput, EachFailsTheLinkWithItsMessage) {
  const BadInput cases[] = {
      {"x86-64 TLS relocation against a local symbol in the global part", kLocalInGlobalPart64,
       "-shared", "in.o: .symtab local symbol at index 2 (>= sh_info of 2)"},
      {"i386 TLS relocation against a local symbol in the global part", kLocalInGlobalPart32,
       "-m elf_i386 -shared", "in.o: .symtab local symbol at index 2 (>= sh_info of 2)"},
      {"x86-64 relocation type past the table", nullptr, "-static",
       "in.o: unsupported relocation type 0x3d", "0x3d"},
      {"x86-64 initial-exec load of a data object", nullptr, "-static",
       "in.o: TLS relocation R_X86_64_GOTTPOFF against non-TLS symbol `foo'",
       "R_X86_64_GOTTPOFF"},
  };
  for (const BadInput &c : cases) {
    SCOPED_TRACE(c.name);
    xt::TempDir dir;
    ASSERT_TRUE(xt::yaml2obj(c.yaml ? c.yaml : load_of(c.load_type), dir.file("in.o")));
    xt::RunResult r = xt::run(linker() + " " + c.args + " -o " + xt::quote(dir.file("out")) +
                              " " + xt::quote(dir.file("in.o")) + " 2>&1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
  }
}

// A GOT load the scan cannot rewrite (imul from the GOT) stays one: the
// link takes it and the instruction reads the slot of `foo'.
TEST(X86LinkBadInput, UnrewritableGotLoadStaysAGotLoad) {
  xt::TempDir dir;
  std::string yaml = std::regex_replace(load_of("R_X86_64_REX_GOTPCRELX"),
                                        std::regex("Content: 488B0500000000C3"),
                                        "Content: 480FAF0500000000C3");
  yaml = std::regex_replace(yaml, std::regex("Offset: 3"), "Offset: 4");
  ASSERT_TRUE(xt::yaml2obj(yaml, dir.file("in.o")));
  std::string out = dir.file("out");
  xt::RunResult r = xt::run(linker() + " -static -e _start -o " + xt::quote(out) + " " +
                            xt::quote(dir.file("in.o")) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string code = xt::run("llvm-objdump -d " + xt::quote(out)).out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(code, m, std::regex(R"(imulq\s+-?\d+\(%rip\), %rax\s+# 0x([0-9a-f]+))")))
      << code;
  uint64_t slot = std::stoull(m[1], nullptr, 16);
  std::string nm = xt::run("llvm-nm " + xt::quote(out)).out;
  std::smatch f;
  ASSERT_TRUE(std::regex_search(nm, f, std::regex(R"(([0-9a-f]+) D foo)"))) << nm;
  std::string got = xt::run("llvm-objdump -s -j .got " + xt::quote(out)).out;
  // The slot holds foo's address, little-endian.
  uint64_t foo = std::stoull(f[1], nullptr, 16);
  char want[32];
  snprintf(want, sizeof want, "%02x%02x%02x%02x", unsigned(foo & 0xff), unsigned((foo >> 8) & 0xff),
           unsigned((foo >> 16) & 0xff), unsigned((foo >> 24) & 0xff));
  char at[32];
  snprintf(at, sizeof at, " %llx ", static_cast<unsigned long long>(slot));
  EXPECT_NE(got.find(at), std::string::npos) << got;
  EXPECT_NE(got.find(want), std::string::npos) << got;
}

// The same on i386: imul from the GOT through %ebx keeps its instruction
// and its displacement is the slot's offset from the GOT base.
TEST(X86LinkBadInput, UnrewritableI386GotLoadStaysAGotLoad) {
  xt::TempDir dir;
  const char *yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data: ELFDATA2LSB
  Type: ET_REL
  Machine: EM_386
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 4
    Content: 0FAF8300000000C3
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_WRITE, SHF_ALLOC ]
    Content: '00000000'
  - Name: .rel.text
    Type: SHT_REL
    Link: .symtab
    Info: .text
    Relocations:
      - Offset: 3
        Symbol: foo
        Type: R_386_GOT32X
Symbols:
  - Name: _start
    Section: .text
    Binding: STB_GLOBAL
  - Name: foo
    Type: STT_OBJECT
    Section: .data
    Binding: STB_GLOBAL
)";
  ASSERT_TRUE(xt::yaml2obj(yaml, dir.file("in.o")));
  std::string out = dir.file("out");
  xt::RunResult r = xt::run(linker() + " -m elf_i386 -static -e _start -o " + xt::quote(out) +
                            " " + xt::quote(dir.file("in.o")) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string code = xt::run("llvm-objdump -d " + xt::quote(out)).out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(code, m, std::regex(R"(imull\s+(-?\d+)\(%ebx\), %eax)"))) << code;
  std::map<std::string, uint64_t> at;
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -SW " + xt::quote(out)).out)) {
    std::smatch s;
    if (std::regex_search(line, s, std::regex(R"(\] (\.got(\.plt)?) +PROGBITS +([0-9a-f]+))")))
      at[s[1]] = std::stoull(s[3], nullptr, 16);
  }
  ASSERT_TRUE(at.count(".got") && at.count(".got.plt")) << code;
  EXPECT_EQ(std::stoll(m[1]), static_cast<long long>(at[".got"]) - static_cast<long long>(at[".got.plt"]));
}

}  // namespace
