// Section numbers and the links between headers in copies of relocatable
// objects: group sections are numbered first, so every sh_link and sh_info
// that names a section must follow it to its new number; and the symbol a
// group header names as its signature.  llvm-readelf reads the copies.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

using xt::quote;
using xt::run;
using xt::TempDir;

std::string copier() { return xt::tool_path("xol-copy"); }

struct Header {
  unsigned index;
  std::string name, type, es, flags;
  unsigned link, info;
};

// The section headers of FILE from llvm-readelf -S -W (named sections only).
std::vector<Header> headers_of(const std::string &file) {
  std::vector<Header> out;
  for (const std::string &line : xt::split_lines(run("llvm-readelf -S -W " + quote(file)).out)) {
    size_t open = line.find('['), close = line.find("] ");
    if (line.rfind("  [", 0) != 0 || close == std::string::npos ||
        line.find("[Nr]") != std::string::npos)
      continue;
    std::vector<std::string> f = xt::split_words(line.substr(close + 2));
    if (f.size() < 9)
      continue;   // the null header
    Header h;
    h.index = static_cast<unsigned>(std::stoul(line.substr(open + 1, close - open - 1)));
    h.name = f[0];
    h.type = f[1];
    h.es = f[5];
    bool has_flags = f.size() >= 10;
    h.flags = has_flags ? f[6] : "";
    h.link = static_cast<unsigned>(std::stoul(f[has_flags ? 7 : 6]));
    h.info = static_cast<unsigned>(std::stoul(f[has_flags ? 8 : 7]));
    out.push_back(h);
  }
  return out;
}

std::map<std::string, Header> by_name(const std::vector<Header> &hs) {
  std::map<std::string, Header> m;
  for (const Header &h : hs)
    m.emplace(h.name, h);
  return m;
}

// Symbols of FILE as "type bind name" by index, from llvm-readelf -s -W.
std::map<unsigned, std::string> symbols_of(const std::string &file) {
  std::map<unsigned, std::string> out;
  for (const std::string &line : xt::split_lines(run("llvm-readelf -s -W " + quote(file)).out)) {
    std::vector<std::string> f = xt::split_words(line);
    if (f.size() < 7 || f[0].back() != ':' || f[0] == "Num:")
      continue;
    unsigned n = static_cast<unsigned>(std::stoul(f[0]));
    out[n] = f[3] + " " + f[4] + " " + (f.size() > 7 ? f[7] : "") + " @" + f[6];
  }
  return out;
}

TEST(CopyNumbering, LinksFollowSectionsRenumberedBehindTheGroups) {
  TempDir dir;
  std::string src = dir.file("links.s"), in = dir.file("in.o"), out = dir.file("out.o");
  // Two groups after an ordinary section, sections ordered after a group
  // member (SHF_LINK_ORDER), and a .stab/.stabstr pair.
  xt::write_file(src,
                 "\t.text\n\t.globl main\nmain:\tcall sig_b\n\tret\n"
                 "\t.section .text.a,\"axG\",@progbits,sig_a,comdat\n\t.globl sig_a\nsig_a:\tret\n"
                 "\t.section .meta.a,\"ao\",@progbits,.text.a\n\t.quad sig_a\n"
                 "\t.section .text.b,\"axG\",@progbits,sig_b,comdat\n\t.weak sig_b\n"
                 "sig_b:\tcall sig_a\n\tret\n"
                 "\t.section .meta.b,\"ao\",@progbits,.text.b\n\t.byte 2\n"
                 "\t.section .stab,\"\",@progbits\n\t.long 1, 2, 3\n"
                 "\t.section .stabstr,\"\",@3\n\t.asciz \"x\"\n");
  ASSERT_EQ(run("clang -c " + quote(src) + " -o " + quote(in)).status, 0);
  ASSERT_EQ(run(quote(copier()) + " " + quote(in) + " " + quote(out)).status, 0);

  std::vector<Header> hs = headers_of(out);
  std::map<std::string, Header> h = by_name(hs);
  ASSERT_TRUE(h.count(".symtab") && h.count(".text.a") && h.count(".text.b") &&
              h.count(".meta.a") && h.count(".meta.b") && h.count(".stab") &&
              h.count(".stabstr") && h.count(".rela.text.b") && h.count(".rela.meta.a"));
  unsigned symtab = h[".symtab"].index;
  // The two group headers come first.
  ASSERT_GE(hs.size(), 2u);
  EXPECT_EQ(hs[0].type, "GROUP");
  EXPECT_EQ(hs[1].type, "GROUP");
  unsigned rels = 0;
  for (const Header &x : hs) {
    if (x.type == "GROUP") {
      EXPECT_EQ(x.link, symtab) << x.name;
    } else if (x.type == "RELA") {
      rels++;
      EXPECT_EQ(x.link, symtab) << x.name;
      std::string target = x.name.substr(5);
      ASSERT_TRUE(h.count(target)) << x.name;
      EXPECT_EQ(x.info, h[target].index) << x.name;
      EXPECT_EQ(x.index, h[target].index + 1) << x.name << " follows its section";
      EXPECT_NE(x.flags.find('I'), std::string::npos) << x.name;
    }
  }
  EXPECT_EQ(rels, 3u);
  EXPECT_EQ(h[".meta.a"].link, h[".text.a"].index);
  EXPECT_EQ(h[".meta.b"].link, h[".text.b"].index);
  EXPECT_EQ(h[".stab"].link, h[".stabstr"].index);
  EXPECT_EQ(h[".stab"].es, "0c");

  // Each group still lists its members by their new numbers.
  std::string groups = run("llvm-readelf -g " + quote(out)).out;
  EXPECT_NE(groups.find("[sig_a] contains 1 sections"), std::string::npos) << groups;
  EXPECT_NE(groups.find("[sig_b] contains 2 sections"), std::string::npos) << groups;
  EXPECT_NE(groups.find("[    " + std::to_string(h[".rela.text.b"].index) + "]   .rela.text.b"),
            std::string::npos)
      << groups;
}

TEST(CopyNumbering, GroupSignatureIsTheFirstSymbolOfItsNameOrTheGroupsSectionSymbol) {
  TempDir dir;
  std::string in = dir.file("in.o"), out = dir.file("out.o");
  // A local and a global both called "sig" (the local named through
  // st_name), the COMDAT group naming the global; a second group whose
  // signature is its own section symbol.
  ASSERT_TRUE(xt::yaml2obj(R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_X86_64
Sections:
  - Name: .group
    Type: SHT_GROUP
    Link: .symtab
    Info: 3
    Members:
      - SectionOrType: GRP_COMDAT
      - SectionOrType: .text.a
  - Name: .text.a
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR, SHF_GROUP ]
    Content: "c3"
  - Name: .group.b
    Type: SHT_GROUP
    Link: .symtab
    Info: 1
    Members:
      - SectionOrType: 0
      - SectionOrType: .text.b
  - Name: .text.b
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR, SHF_GROUP ]
    Content: "c3"
Symbols:
  - Name: .group.b
    Type: STT_SECTION
    Section: .group.b
  - Name: 'sig [1]'
    StName: 1
    Section: .text.b
  - Name: sig
    Section: .text.a
    Binding: STB_GLOBAL
)",
                           in));
  ASSERT_EQ(run(quote(copier()) + " " + quote(in) + " " + quote(out)).status, 0);

  std::map<std::string, Header> h = by_name(headers_of(out));
  std::map<unsigned, std::string> syms = symbols_of(out);
  ASSERT_TRUE(h.count(".group") && h.count(".group.b") && h.count(".text.b"));
  // Locals come first: the local "sig" is the first symbol of that name.
  ASSERT_TRUE(syms.count(h[".group"].info));
  EXPECT_EQ(syms[h[".group"].info], "NOTYPE LOCAL sig @" + std::to_string(h[".text.b"].index));
  unsigned global_sig = 0;
  for (auto &[n, s] : syms)
    if (s.rfind("NOTYPE GLOBAL sig ", 0) == 0)
      global_sig = n;
  EXPECT_GT(global_sig, h[".group"].info);
  // No named symbol for the second group: its own section symbol.
  ASSERT_TRUE(syms.count(h[".group.b"].info));
  EXPECT_EQ(syms[h[".group.b"].info],
            "SECTION LOCAL .group.b @" + std::to_string(h[".group.b"].index));
}

}  // namespace
