// BPF objects made by yaml2obj linked by the xol-link driver: the patched
// instruction fields as llvm-readelf -x shows them in the output, and the
// links the relocation step refuses; the byte-order check of inputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/elf_util.h"

namespace {

std::string linker() { return xt::tool_path("xol-link"); }

struct Reloc {
  unsigned offset;
  const char *symbol;
  unsigned type;
};

// .text holds six 8-byte slots; the jump slots at 0x08 and 0x28 have -1 in
// their offset and immediate fields.
std::string object_yaml(const char *data, const std::vector<Reloc> &relocs) {
  std::string y = std::string(R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data: )") + data + R"(
  Type: ET_REL
  Machine: EM_BPF
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 8
    Content: "a0a1a2a3a4a5a6a7a8a9ffffffffffffb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9ffffffffffff"
  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Relocations:
)";
  for (const Reloc &r : relocs)
    y += "      - Offset: " + std::to_string(r.offset) + "\n        Symbol: " + r.symbol +
         "\n        Type: " + std::to_string(r.type) + "\n";
  y += R"(Symbols:
  - Name: big
    Index: SHN_ABS
    Value: 0x1122334455667788
  - Name: wide
    Index: SHN_ABS
    Value: 0x12345
  - Name: target
    Section: .text
    Value: 0x18
  - Name: _start
    Section: .text
    Binding: STB_GLOBAL
)";
  return y;
}

// The bytes of SECTION as llvm-readelf -x prints them.
std::string hex_of(const std::string &path, const std::string &section) {
  xt::RunResult r = xt::run("llvm-readelf -x " + section + " " + xt::quote(path));
  std::string hex;
  for (const std::string &line : xt::split_lines(r.out)) {
    std::istringstream in(line);
    std::string addr, word;
    if (!(in >> addr) || addr.rfind("0x", 0) != 0)
      continue;
    for (int i = 0; i < 4 && in >> word; i++) {
      if (word.find_first_not_of("0123456789abcdef") != std::string::npos)
        break;
      hex += word;
    }
  }
  return hex;
}

const std::string kText =
    "a0a1a2a3a4a5a6a7a8a9ffffffffffffb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9ffffffffffff";

// KTEXT with the bytes at AT replaced by BYTES (hex).
std::string patched(size_t at, const std::string &bytes) {
  std::string t = kText;
  t.replace(at * 2, bytes.size(), bytes);
  return t;
}

struct LinkCase {
  const char *name;
  const char *data;
  const char *oformat;
  std::vector<Reloc> relocs;
  int status;
  std::string text;     // expected .text of the output, when linked
  const char *message;  // expected on standard error, when refused
};

TEST(BpfLink, PatchedFieldsAndRefusedLinks) {
  const LinkCase cases[] = {
      {"insn64 le", "ELFDATA2LSB", "elf64-bpfle", {{0, "big", 1}}, 0,
       patched(4, "88776655a8a9ffff44332211"), nullptr},
      {"insn64 be", "ELFDATA2MSB", "elf64-bpfbe", {{0, "big", 1}}, 0,
       patched(4, "55667788a8a9ffff11223344"), nullptr},
      {"disp16 forward le", "ELFDATA2LSB", "elf64-bpfle", {{8, "target", 4}}, 0,
       patched(10, "0100"), nullptr},
      {"disp16 backward be", "ELFDATA2MSB", "elf64-bpfbe", {{0x28, "target", 4}}, 0,
       patched(0x2a, "fffd"), nullptr},
      {"disp32 backward le", "ELFDATA2LSB", "elf64-bpfle", {{0x28, "target", 10}}, 0,
       patched(0x2c, "fdffffff"), nullptr},
      {"insn32 be", "ELFDATA2MSB", "elf64-bpfbe", {{0x10, "wide", 2}}, 0,
       patched(0x14, "00012345"), nullptr},
      {"data16 overflow", "ELFDATA2LSB", "elf64-bpfle", {{0x10, "wide", 9}}, 1, "",
       "relocation R_BPF_DATA_16 out of range: references wide"},
      {"type 14", "ELFDATA2LSB", "elf64-bpfle", {{0, "big", 1}, {8, "target", 14}}, 1, "",
       "unsupported relocation type 0xe"},
      {"field past the end", "ELFDATA2MSB", "elf64-bpfbe", {{0x28, "big", 1}}, 1, "",
       "internal error: out of range error"},
      {"little-endian input, big-endian output", "ELFDATA2LSB", "elf64-bpfbe", {{0, "big", 1}},
       1, "", "compiled for a little endian system and target is big endian"},
      {"symbol index past the table", "ELFDATA2LSB", "elf64-bpfle", {{0, "40", 1}}, 1, "",
       "bad reloc symbol index (0x28 >= 0x5)"},
  };
  for (const LinkCase &c : cases) {
    SCOPED_TRACE(c.name);
    xt::TempDir dir;
    ASSERT_TRUE(xt::yaml2obj(object_yaml(c.data, c.relocs), dir.file("in.o")));
    std::string out = dir.file("out");
    xt::RunResult r = xt::run(linker() + " -e _start --oformat " + c.oformat + " -o " +
                              xt::quote(out) + " " + xt::quote(dir.file("in.o")) + " 2>" +
                              xt::quote(dir.file("err")));
    std::string err = xt::read_file(dir.file("err"));
    ASSERT_EQ(r.status, c.status) << err;
    if (c.status == 0) {
      EXPECT_EQ(hex_of(out, ".text"), c.text);
      xt::File f(out);
      ASSERT_TRUE(f);
      EXPECT_STREQ(f->target->target_name, c.oformat);
    } else {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
  }
}

// A global symbol's address in the output, as llvm-readelf reads the
// output's symbol table, lands in a 64-bit data field.
TEST(BpfLink, GlobalSymbolAddress) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::yaml2obj(object_yaml("ELFDATA2MSB", {{0x10, "_start", 12}}), dir.file("in.o")));
  std::string out = dir.file("out");
  ASSERT_EQ(xt::run(linker() + " -e _start -Ttext 0x4000 --oformat elf64-bpfbe -o " +
                    xt::quote(out) + " " + xt::quote(dir.file("in.o")))
                .status,
            0);
  uint64_t start = ~uint64_t(0);
  for (const xt::ReadelfSym &s : xt::readelf_syms(out, ".symtab"))
    if (s.name == "_start")
      start = s.value;
  ASSERT_EQ(start, 0x4000u);
  char field[17];
  snprintf(field, sizeof field, "%016llx", static_cast<unsigned long long>(start));
  EXPECT_EQ(hex_of(out, ".text"), patched(0x10, field));
}

// Relocatable output: the fields stay as they are and every relocation is
// carried over, naming the same symbols, as llvm-readelf -r reads them.
TEST(BpfLink, RelocatableOutputKeepsFieldsAndRelocations) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::yaml2obj(object_yaml("ELFDATA2LSB", {{0, "big", 1}, {8, "target", 4},
                                                       {0x10, "_start", 12}}),
                           dir.file("in.o")));
  std::string out = dir.file("out.o");
  ASSERT_EQ(xt::run(linker() + " -r --oformat elf64-bpfle -o " + xt::quote(out) + " " +
                    xt::quote(dir.file("in.o")))
                .status,
            0);
  EXPECT_EQ(hex_of(out, ".text"), kText);
  xt::RunResult r = xt::run("llvm-readelf -r " + xt::quote(out) + " 2>&1");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
  std::vector<std::string> rows;
  for (const std::string &line : xt::split_lines(r.out)) {
    std::istringstream in(line);
    std::string offset, info, type, value, name;
    // The type by number: this llvm-readelf has no name for every BPF type.
    if (in >> offset >> info >> type >> value >> name && info.size() == 16)
      rows.push_back(offset.substr(offset.size() - 2) + " " +
                     std::to_string(std::stoul(info.substr(8), nullptr, 16)) + " " + name);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"00 1 big", "08 4 target", "10 12 _start"}))
      << r.out;
}

// A relocatable link reads no symbol of a record either before the step
// does: a record naming a symbol past the table is refused, not followed.
TEST(BpfLink, RelocatableLinkRefusesASymbolIndexPastTheTable) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::yaml2obj(object_yaml("ELFDATA2MSB", {{8, "target", 4}, {0, "4000", 1}}),
                           dir.file("in.o")));
  xt::RunResult r = xt::run(linker() + " -r --oformat elf64-bpfbe -o " +
                            xt::quote(dir.file("out.o")) + " " + xt::quote(dir.file("in.o")) +
                            " 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("in.o: bad reloc symbol index (0xfa0 >= 0x5)"), std::string::npos)
      << r.out;
}

// The byte-order check the link editor asks of every input: an input of
// the other order is refused with the message of the byte-order check.
TEST(BpfLink, InputOfTheOtherByteOrderIsRefused) {
  struct Case {
    const char *data;
    const char *out_target;
    bool ok;
    const char *message;
  };
  const Case cases[] = {
      {"ELFDATA2LSB", "elf64-bpfbe", false,
       "compiled for a little endian system and target is big endian"},
      {"ELFDATA2MSB", "elf64-bpfle", false,
       "compiled for a big endian system and target is little endian"},
      {"ELFDATA2LSB", "elf64-bpfle", true, nullptr},
      {"ELFDATA2MSB", "binary", true, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.data) + " into " + c.out_target);
    xt::TempDir dir;
    ASSERT_TRUE(xt::yaml2obj(object_yaml(c.data, {}), dir.file("in.o")));
    xt::File in(dir.file("in.o"));
    ASSERT_TRUE(in);
    xol *out = xol_openw(dir.file("out").c_str(), c.out_target);
    ASSERT_NE(out, nullptr);
    xol_link_context info{};
    info.output_file = out;
    xt::Messages messages;
    xol_set_error(xol_error_no_error);
    EXPECT_EQ(in->target->merge_file_private(in.get(), &info), c.ok);
    if (!c.ok) {
      EXPECT_EQ(xol_get_error(), xol_error_wrong_format);
      EXPECT_TRUE(messages.saw(c.message)) << messages.text();
    }
    xol_close(out);
  }
}

}  // namespace
