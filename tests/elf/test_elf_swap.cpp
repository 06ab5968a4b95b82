// ELF records in both classes and both byte orders: files made by yaml2obj
// read through the library as llvm-readelf reads them (header, section and
// program headers, symbols, REL and RELA entries), and copies and links of
// big-endian BPF files that read as those of the same little-endian ones.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/elf_util.h"
#include "elf/readobj_util.h"

namespace {

// An object of CLS and DATA with fields whose bytes all differ, so that a
// field stored with the wrong width or order reads back otherwise.
std::string object_yaml(int cls, const char *data, const char *machine) {
  bool wide = cls == 64;
  std::string y = "--- !ELF\nFileHeader:\n  Class: ELFCLASS" + std::to_string(cls) +
                  "\n  Data: " + data + "\n  Type: ET_REL\n  Machine: " + machine + "\n";
  y += R"(Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 8
    Content: "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    AddressAlign: 16
    EntSize: 4
    Content: "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Relocations:
      - Offset: 0x8
        Symbol: fn
        Type: 2
      - Offset: 0x18
        Symbol: obj
        Type: 1
  - Name: .rela.data
    Type: SHT_RELA
    Info: .data
    Relocations:
      - Offset: 0x4
        Symbol: obj
        Type: 1
        Addend: -19088743
      - Offset: 0x8
        Symbol: fn
        Type: 2
        Addend: 0x7654321
Symbols:
  - Name: fn
    Type: STT_FUNC
    Section: .text
    Value: 0x8
    Size: 0x10
  - Name: abs
    Index: SHN_ABS
    Value: )";
  y += wide ? "0x1122334455667788" : "0x11223344";
  y += R"(
    Size: 0x304
  - Name: obj
    Type: STT_OBJECT
    Section: .data
    Binding: STB_GLOBAL
    Value: 0x4
    Size: 0xc
  - Name: ext
    Binding: STB_WEAK
)";
  return y;
}

// An executable of CLS and DATA with two segments and a dynamic section.
std::string executable_yaml(int cls, const char *data, const char *machine) {
  std::string y = "--- !ELF\nFileHeader:\n  Class: ELFCLASS" + std::to_string(cls) +
                  "\n  Data: " + data + "\n  Type: ET_EXEC\n  Machine: " + machine + "\n";
  y += R"(  Entry: 0x10208
ProgramHeaders:
  - Type: PT_LOAD
    Flags: [ PF_R, PF_X ]
    FirstSec: .text
    LastSec: .text
    VAddr: 0x10200
    PAddr: 0x20200
    Align: 0x100
  - Type: PT_LOAD
    Flags: [ PF_R, PF_W ]
    FirstSec: .dynamic
    LastSec: .dynamic
    VAddr: 0x10300
    Offset: 0x300
    Align: 0x100
  - Type: PT_DYNAMIC
    Flags: [ PF_R, PF_W ]
    FirstSec: .dynamic
    LastSec: .dynamic
    VAddr: 0x10300
    Offset: 0x300
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x10200
    Offset: 0x200
    AddressAlign: 8
    Content: "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
  - Name: .dynamic
    Type: SHT_DYNAMIC
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Address: 0x10300
    Offset: 0x300
    AddressAlign: 8
    Entries:
      - Tag: DT_FLAGS
        Value: 0x8
      - Tag: DT_DEBUG
        Value: 0x1020304
      - Tag: DT_NULL
        Value: 0
Symbols:
  - Name: _start
    Type: STT_FUNC
    Section: .text
    Binding: STB_GLOBAL
    Value: 0x10208
    Size: 0x8
)";
  return y;
}

struct Kind {
  int cls;
  const char *data;
};
const Kind kKinds[] = {
    {32, "ELFDATA2LSB"}, {32, "ELFDATA2MSB"}, {64, "ELFDATA2LSB"}, {64, "ELFDATA2MSB"}};

// A program header as llvm-readobj -l shows it.
struct RPhdr {
  uint64_t type = 0, offset = 0, vaddr = 0, paddr = 0, filesz = 0, memsz = 0, flags = 0,
           align = 0;
};
std::vector<RPhdr> readobj_segments(const std::string &path) {
  std::vector<RPhdr> out;
  xt::RunResult r = xt::run("llvm-readobj -l " + xt::quote(path) + " 2>/dev/null");
  for (const std::string &raw : xt::split_lines(r.out)) {
    std::string line = raw.substr(std::min(raw.find_first_not_of(' '), raw.size()));
    auto num = [&](const char *key) { return elft::parse_num(elft::field_after(line, key)); };
    if (line.rfind("ProgramHeader {", 0) == 0)
      out.emplace_back();
    else if (out.empty())
      continue;
    else if (line.rfind("Type: ", 0) == 0)
      out.back().type = elft::parse_num(elft::field_after(line, "("));
    else if (line.rfind("Offset: ", 0) == 0)
      out.back().offset = num("Offset: ");
    else if (line.rfind("VirtualAddress: ", 0) == 0)
      out.back().vaddr = num("VirtualAddress: ");
    else if (line.rfind("PhysicalAddress: ", 0) == 0)
      out.back().paddr = num("PhysicalAddress: ");
    else if (line.rfind("FileSize: ", 0) == 0)
      out.back().filesz = num("FileSize: ");
    else if (line.rfind("MemSize: ", 0) == 0)
      out.back().memsz = num("MemSize: ");
    else if (line.rfind("Flags [", 0) == 0)
      out.back().flags = elft::parse_num(elft::field_after(line, "("));
    else if (line.rfind("Alignment: ", 0) == 0)
      out.back().align = num("Alignment: ");
  }
  return out;
}

// Every record kind read in every class and byte order: the library's
// view of the header, the section and program headers, the symbols and
// the relocations (offsets and addends) is llvm-readelf's.
TEST(SwapOrders, RecordsOfEveryClassAndOrderReadAsLlvmReadelfReadsThem) {
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(std::to_string(k.cls) + " " + k.data);
    xt::TempDir dir;
    std::string obj = dir.file("o.o"), exe = dir.file("e");
    ASSERT_TRUE(xt::yaml2obj(object_yaml(k.cls, k.data, "EM_NONE"), obj));
    ASSERT_TRUE(xt::yaml2obj(executable_yaml(k.cls, k.data, "EM_NONE"), exe));

    xt::File o(obj);
    ASSERT_TRUE(o);
    elft::expect_sections_match(o.get(), obj);
    xt::Symbols syms(o.get(), false);
    std::vector<xt::ReadelfSym> want = xt::readelf_syms(obj, ".symtab");
    ASSERT_EQ(syms.count + 1, static_cast<long>(want.size()));
    for (long i = 0; i < syms.count; i++) {
      SCOPED_TRACE(want[i + 1].name);
      EXPECT_EQ(std::string(syms[i]->name), want[i + 1].name);
      EXPECT_EQ(xt::symbol_address(syms[i]), want[i + 1].value);
      auto *e = reinterpret_cast<elf_symbol_record *>(syms[i]);
      EXPECT_EQ(e->internal_elf_sym.size, want[i + 1].size);
    }
    std::vector<xt::ReadelfReloc> rels = xt::readelf_relocs(obj);
    ASSERT_EQ(rels.size(), 4u);
    size_t seen = 0;
    for (asection *s = o->first_section; s; s = s->next) {
      if (!(s->flags & SF_RELOC))
        continue;
      xt::Relocs r(o.get(), s, syms.data());
      ASSERT_GT(r.count, 0) << s->name;
      for (long i = 0; i < r.count; i++, seen++) {
        const xt::ReadelfReloc &w = rels[seen];
        EXPECT_EQ(r[i]->address, w.offset) << s->name;
        EXPECT_EQ(std::string(xt::reloc_symbol_name(r[i])), w.symbol) << s->name;
        if (w.section.rfind(".rela", 0) == 0)
          EXPECT_EQ(static_cast<int64_t>(r[i]->addend), w.addend) << s->name;
      }
    }
    EXPECT_EQ(seen, rels.size());

    xt::File e(exe);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->start_address, 0x10208u);
    elft::expect_sections_match(e.get(), exe);
    std::vector<RPhdr> segs = readobj_segments(exe);
    ASSERT_EQ(elf_private(e.get())->file_header.phnum, segs.size());
    ASSERT_EQ(segs.size(), 3u);
    for (size_t i = 0; i < segs.size(); i++) {
      const elf_host_phdr &p = elf_private(e.get())->program_headers[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(p.type, segs[i].type);
      EXPECT_EQ(p.offset, segs[i].offset);
      EXPECT_EQ(p.vaddr, segs[i].vaddr);
      EXPECT_EQ(p.paddr, segs[i].paddr);
      EXPECT_EQ(p.filesz, segs[i].filesz);
      EXPECT_EQ(p.memsz, segs[i].memsz);
      EXPECT_EQ(p.flags, segs[i].flags);
      EXPECT_EQ(p.align, segs[i].align);
    }
  }
}

// llvm-readelf's views of FILE with the lines that name the byte order
// and the file taken out.
std::string views_without_order(const std::string &file) {
  xt::RunResult r = xt::run("llvm-readelf -h -S -l -d -s -r -W " + xt::quote(file) + " 2>&1");
  std::string out;
  for (const std::string &line : xt::split_lines(r.out))
    if (line.find("Magic:") == std::string::npos && line.find("Data:") == std::string::npos &&
        line.find(file) == std::string::npos)
      out += line + "\n";
  return out;
}

// Copies and links written in the big-endian order (through the target's
// routines) read exactly as those of the same files in the little-endian
// one (stored in place): every header field, segment, dynamic entry,
// symbol and relocation.  The copies of the executable keep the input's
// segments and dynamic entries.
TEST(SwapOrders, BigEndianOutputsReadAsTheLittleEndianOnes) {
  xt::TempDir dir;
  std::string copier = xt::quote(xt::tool_path("xol-copy"));
  std::string linker = xt::quote(xt::tool_path("xol-link"));
  std::string views[2][3];
  const char *orders[2] = {"ELFDATA2LSB", "ELFDATA2MSB"};
  const char *formats[2] = {"elf64-bpfle", "elf64-bpfbe"};
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(orders[i]);
    // The same names in each order's folder: the link's file symbol
    // names its input as given.
    std::string sub = dir.file(orders[i]);
    ASSERT_EQ(xt::run("mkdir " + xt::quote(sub)).status, 0);
    std::string obj = sub + "/o.o", exe = sub + "/e";
    ASSERT_TRUE(xt::yaml2obj(object_yaml(64, orders[i], "EM_BPF"), obj));
    ASSERT_TRUE(xt::yaml2obj(executable_yaml(64, orders[i], "EM_BPF"), exe));
    std::string outs[3] = {sub + "/oc", sub + "/ec", sub + "/l"};
    xt::RunResult r = xt::run(copier + " " + xt::quote(obj) + " " + xt::quote(outs[0]) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    r = xt::run(copier + " " + xt::quote(exe) + " " + xt::quote(outs[1]) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    r = xt::run("cd " + xt::quote(sub) + " && " + linker + " -r --oformat " + formats[i] +
                " -o l o.o 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    for (int j = 0; j < 3; j++) {
      views[i][j] = views_without_order(outs[j]);
      EXPECT_EQ(views[i][j].find("warning"), std::string::npos) << views[i][j];
    }
    // The copy may place the segments elsewhere in the file; all else stays.
    std::vector<RPhdr> in_segs = readobj_segments(exe), out_segs = readobj_segments(outs[1]);
    ASSERT_EQ(in_segs.size(), 3u);
    ASSERT_EQ(out_segs.size(), 3u);
    for (size_t k = 0; k < 3; k++) {
      const RPhdr &a = in_segs[k], &b = out_segs[k];
      EXPECT_EQ(std::vector<uint64_t>({a.type, a.vaddr, a.paddr, a.filesz, a.memsz, a.flags, a.align}),
                std::vector<uint64_t>({b.type, b.vaddr, b.paddr, b.filesz, b.memsz, b.flags, b.align}))
          << "segment " << k;
    }
    auto entries = [](const std::string &file) {
      std::string text = xt::run("llvm-readelf -d " + xt::quote(file)).out;
      return text.substr(std::min(text.find("  Tag"), text.size()));
    };
    EXPECT_NE(entries(exe).find("(DEBUG) 0x1020304"), std::string::npos) << entries(exe);
    EXPECT_EQ(entries(outs[1]), entries(exe));
  }
  for (int j = 0; j < 3; j++) {
    SCOPED_TRACE(j);
    EXPECT_NE(views[0][j].find("Section Headers:"), std::string::npos);
    EXPECT_EQ(views[0][j], views[1][j]);
  }
}

}  // namespace
