// Reading objects of many sections and groups: group lists read at once or
// one by one, signatures read from a window of the symbol table, and the
// section headers kept after reading, checked against llvm-readobj.
#include <fcntl.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "tests/elf/readobj_util.h"

using xt::File;
using xt::Messages;

namespace {

// A section group as llvm-readobj lists it.
struct RGroup {
  unsigned index = 0;
  bool comdat = false;
  std::string signature;
  std::vector<unsigned> members;
};

std::vector<RGroup> readobj_groups(const std::string &path) {
  std::vector<RGroup> out;
  xt::RunResult r = xt::run("llvm-readobj --section-groups " + xt::quote(path) + " 2>/dev/null");
  RGroup cur;
  bool in_members = false;
  for (const std::string &raw : xt::split_lines(r.out)) {
    size_t b = raw.find_first_not_of(' ');
    std::string line = b == std::string::npos ? "" : raw.substr(b);
    if (line == "Group {") {
      cur = RGroup();
    } else if (in_members && line == "]") {
      in_members = false;
      out.push_back(cur);
    } else if (in_members) {
      size_t p = line.rfind(" (");
      if (p != std::string::npos)
        cur.members.push_back(static_cast<unsigned>(elft::parse_num(line.substr(p + 2))));
    } else if (line.rfind("Index: ", 0) == 0) {
      cur.index = static_cast<unsigned>(elft::parse_num(line.substr(7)));
    } else if (line.rfind("Type: ", 0) == 0) {
      cur.comdat = line.find("COMDAT") != std::string::npos;
    } else if (line.rfind("Signature: ", 0) == 0) {
      cur.signature = line.substr(11);
    } else if (line.rfind("Section(s) in group [", 0) == 0) {
      in_members = true;
    }
  }
  return out;
}

// Every section header the descriptor keeps agrees with llvm-readobj's,
// including those of tables and of relocation sections read into their
// targets.
void expect_headers_match(xol *d, const std::string &path) {
  std::vector<elft::RSec> hs = elft::readobj_sections(path);
  elf_private_data *td = elf_private(d);
  ASSERT_EQ(td->section_header_count, hs.size()) << path;
  for (const elft::RSec &r : hs) {
    const elf_host_shdr *h = td->section_headers[r.index];
    ASSERT_NE(h, nullptr) << r.index;
    EXPECT_EQ(h->type, r.type) << r.name;
    EXPECT_EQ(h->flags, r.flags) << r.name;
    EXPECT_EQ(h->offset, r.offset) << r.name;
    EXPECT_EQ(h->size, r.size) << r.name;
    EXPECT_EQ(h->link, r.link) << r.name;
    EXPECT_EQ(h->info, r.info) << r.name;
    EXPECT_EQ(h->entsize, r.entsize) << r.name;
    if (asection *s = h->section) {
      EXPECT_EQ(&elf_section_private(s)->header, h) << r.name;
    } else if ((r.type == SHT_RELA || r.type == SHT_REL) && r.info != 0) {
      // Read into its target: the target's relocation part is this header.
      asection *t = xol_section_from_elf_index(d, static_cast<unsigned>(r.info));
      ASSERT_NE(t, nullptr) << r.name;
      const elf_private_section_data *esd = elf_section_private(t);
      EXPECT_EQ(r.type == SHT_RELA ? esd->rela.header : esd->rel.header, h) << r.name;
      EXPECT_EQ(static_cast<uint64_t>(t->relocs_pos), r.offset) << r.name;
    }
  }
}

// Each group's section, and the signature and group of each member that
// became a section, as llvm-readobj lists the groups.
void expect_groups_match(xol *d, const std::string &path, size_t at_least) {
  std::vector<RGroup> gs = readobj_groups(path);
  ASSERT_GE(gs.size(), at_least) << path;
  for (const RGroup &g : gs) {
    asection *gsec = xol_section_from_elf_index(d, g.index);
    ASSERT_NE(gsec, nullptr) << g.index;
    EXPECT_TRUE(gsec->flags & SF_GROUP) << g.index;
    EXPECT_EQ((gsec->flags & SF_LINK_ONCE) != 0, g.comdat) << g.index;
    unsigned made = 0;
    for (unsigned m : g.members) {
      asection *s = xol_section_from_elf_index(d, m);
      if (!s)
        continue;
      made++;
      EXPECT_STREQ(xol_elf_group_name(d, s), g.signature.c_str()) << s->name;
      EXPECT_EQ(elf_section_private(s)->group_section, gsec) << s->name;
      EXPECT_TRUE(xol_elf_is_group_section(d, s)) << s->name;
    }
    EXPECT_GT(made, 0u) << g.index;
  }
}

std::string elf_yaml(const std::string &sections, const std::string &symbols) {
  return "--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ELFDATA2LSB\n  Type: ET_REL\n"
         "  Machine: EM_X86_64\nSections:\n" +
         sections + (symbols.empty() ? "" : "Symbols:\n" + symbols);
}

// Groups g0..g(N-1), each of one function section named by the symbol
// SIG[i]; FILLER goes between the first and the second group.
std::string groups_yaml(const std::vector<std::string> &sig, const std::string &filler,
                        const std::string &first_group_extra = "") {
  std::string secs, syms;
  for (size_t i = 0; i < sig.size(); i++) {
    std::string n = std::to_string(i);
    secs += "  - Name: .group [" + n +
            "]\n    Type: SHT_GROUP\n    Link: .symtab\n    Info: " + sig[i] + "\n" +
            (i == 1 ? first_group_extra : "") +
            "    Members:\n      - SectionOrType: GRP_COMDAT\n"
            "      - SectionOrType: .text.f" +
            n +
            "\n"
            "  - Name: .text.f" +
            n +
            "\n    Type: SHT_PROGBITS\n"
            "    Flags: [ SHF_ALLOC, SHF_EXECINSTR, SHF_GROUP ]\n    Content: \"c3\"\n";
    if (i == 0)
      secs += filler;
  }
  return elf_yaml(secs, syms);
}

std::string symbols_yaml(size_t count, const std::map<size_t, std::string> &extra = {}) {
  std::string syms;
  for (size_t i = 1; i <= count; i++) {
    syms += "  - Name: s" + std::to_string(i) + "\n";
    auto it = extra.find(i);
    if (it != extra.end())
      syms += it->second;
  }
  return syms;
}

// A compiler's COMDAT- and function-section-heavy object: hundreds of
// groups next to each other, each with a relocation section.
TEST(ManySections, CompilerGroupsAndHeadersAsLlvmReadobjShowsThem) {
  xt::TempDir dir;
  std::ostringstream src;
  src << "int g;\ntemplate <int N> int f() { return g + N; }\n";
  src << "int (*table[])() = {";
  for (int i = 0; i < 300; i++)
    src << (i ? ", " : "") << "f<" << i << ">";
  src << "};\n";
  for (int i = 0; i < 200; i++)
    src << "int h" << i << "() { return g * " << i << "; }\n";
  std::string obj = dir.file("many.o");
  ASSERT_TRUE(
      xt::compile(src.str(), "many.cpp", "-c -O1 -ffunction-sections -fdata-sections", obj, dir));
  File d(xt::open_object(obj));
  ASSERT_TRUE(d);
  expect_headers_match(d.d, obj);
  expect_groups_match(d.d, obj, 300);
  elft::expect_sections_match(d.d, obj);
}

// Headers converted where they were read into the header block (a file
// opened on a descriptor, or a table too large to view in place) are the
// headers llvm-readobj shows, up to the last ones, which the block's
// entries overlap; so are those viewed in place.
TEST(ManySections, HeadersConvertedInTheBlockAsLlvmReadobjShowsThem) {
  xt::TempDir dir;
  // COUNT functions in groups, each calling g: a group, a section and its
  // relocations each; 1500 make a table of more than 256 KiB.
  for (int count : {5, 1500}) {
    std::ostringstream src;
    for (int i = 0; i < count; i++)
      src << ".section .text.f" << i << ",\"axG\",@progbits,f" << i << ",comdat\n"
          << ".globl f" << i << "\nf" << i << ":\ncall g\nret\n";
    std::string obj = dir.file("g" + std::to_string(count) + ".o");
    ASSERT_TRUE(xt::compile(src.str(), "g" + std::to_string(count) + ".s", "-c", obj, dir));
    for (bool by_name : {true, false}) {
      SCOPED_TRACE(std::to_string(count) + (by_name ? " opened by name" : " opened on a descriptor"));
      xol *opened = by_name ? xol_openr(obj.c_str(), nullptr)
                            : xol_fdopenr(obj.c_str(), nullptr, open(obj.c_str(), O_RDONLY));
      ASSERT_NE(opened, nullptr);
      File d(opened);
      ASSERT_TRUE(xol_check_format(d.d, xol_object));
      ASSERT_GE(elf_private(d.d)->section_header_count, uint32_t(3 * count));
      expect_headers_match(d.d, obj);
      expect_groups_match(d.d, obj, static_cast<size_t>(count));
    }
  }
}

// Large files opened one after another, each while the ones before stay
// open (their header block is the same from file to file): every file's
// headers and groups stay its own, with a small file between them too.
TEST(ManySections, LargeFilesOpenedOneAfterAnother) {
  xt::TempDir dir;
  struct Input {
    std::string path;
    int count;
  };
  std::vector<Input> inputs;
  for (int k = 0; k < 4; k++) {
    // Large, larger, small, larger again: 3 headers a function.
    int count = k == 2 ? 4 : 1000 + 300 * k;
    std::ostringstream src;
    for (int i = 0; i < count; i++)
      src << ".section .text.k" << k << "f" << i << ",\"axG\",@progbits,k" << k << "f" << i
          << ",comdat\n.globl k" << k << "f" << i << "\nk" << k << "f" << i << ":\ncall g\nret\n";
    std::string obj = dir.file("k" + std::to_string(k) + ".o");
    ASSERT_TRUE(xt::compile(src.str(), "k" + std::to_string(k) + ".s", "-c", obj, dir));
    inputs.push_back({obj, count});
  }
  File open_files[4];
  for (size_t k = 0; k < inputs.size(); k++) {
    open_files[k].d = xt::open_object(inputs[k].path);
    ASSERT_TRUE(open_files[k]) << inputs[k].path;
    for (size_t j = 0; j <= k; j++) {
      SCOPED_TRACE(inputs[j].path + " after " + inputs[k].path);
      expect_headers_match(open_files[j].d, inputs[j].path);
      expect_groups_match(open_files[j].d, inputs[j].path, static_cast<size_t>(inputs[j].count));
    }
  }
}

// The groups' member lists are the same whether the groups lie side by
// side (read at once) or far apart (read one by one).
TEST(ManySections, GroupListsNearAndFarApart) {
  xt::TempDir dir;
  std::vector<std::string> sig;
  for (int i = 0; i < 40; i++)
    sig.push_back(std::to_string(40 - i));
  const std::string syms = symbols_yaml(40);
  struct Case {
    const char *label;
    std::string filler;
  } cases[] = {
      {"near", ""},
      {"far",
       "  - Name: .data.big\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC ]\n"
       "    Size: 0x200000\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string p = dir.file(std::string(c.label) + ".o");
    std::string y = groups_yaml(sig, c.filler);
    y += "Symbols:\n" + syms;
    ASSERT_TRUE(xt::yaml2obj(y, p));
    Messages m;
    File d(xt::open_object(p));
    ASSERT_TRUE(d);
    expect_groups_match(d.d, p, 40);
    expect_headers_match(d.d, p);
    EXPECT_FALSE(m.saw("group"));
  }
}

// One damaged group among many is reported as when each is read alone,
// and its member then has no group.
TEST(ManySections, DamagedGroupAmongMany) {
  xt::TempDir dir;
  std::vector<std::string> sig;
  for (int i = 0; i < 8; i++)
    sig.push_back(std::to_string(i + 1));
  const std::string syms = symbols_yaml(8);
  struct Case {
    const char *label;
    std::string extra;
  } cases[] = {
      {"offset_past_end", "    ShOffset: 0x7ffffff0\n"},
      {"size_past_end", "    ShSize: 0x7ffffff0\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string p = dir.file(std::string(c.label) + ".o");
    ASSERT_TRUE(xt::yaml2obj(groups_yaml(sig, "", c.extra) + "Symbols:\n" + syms, p));
    Messages m;
    xol *d = xol_openr(p.c_str(), "elf64-x86-64");
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(xol_check_format(d, xol_object));
    EXPECT_TRUE(m.saw("invalid size field in group section header"));
    EXPECT_TRUE(m.saw("no group info for section '.text.f1'"));
    xol_close(d);
  }
}

// Signatures anywhere in a table larger than the reader's window: the
// last symbol, far apart, and in falling order; read where the cache
// holds the file (opened by name) and through windows (opened on a
// descriptor the caller gives).
TEST(ManySections, SignaturesAcrossTheSymbolTable) {
  xt::TempDir dir;
  const std::vector<std::string> sig = {"1500", "1", "1499", "600", "599", "2", "1000", "1"};
  std::string p = dir.file("sigs.o");
  ASSERT_TRUE(xt::yaml2obj(groups_yaml(sig, "") + "Symbols:\n" + symbols_yaml(1500), p));
  for (bool by_name : {true, false}) {
    SCOPED_TRACE(by_name ? "opened by name" : "opened on a descriptor");
    xol *opened = by_name ? xol_openr(p.c_str(), nullptr)
                          : xol_fdopenr(p.c_str(), nullptr, open(p.c_str(), O_RDONLY));
    ASSERT_NE(opened, nullptr);
    File d(opened);
    ASSERT_TRUE(xol_check_format(d.d, xol_object));
    EXPECT_EQ(_xol_held_in_place(d.d, 0, 1) != nullptr, by_name);
    for (size_t i = 0; i < sig.size(); i++) {
      asection *s = xol_get_section_by_name(d.d, (".text.f" + std::to_string(i)).c_str());
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(std::string(xol_elf_group_name(d.d, s) ? xol_elf_group_name(d.d, s) : "(none)"),
                "s" + sig[i]);
    }
    expect_groups_match(d.d, p, sig.size());
  }
}

// A symbol whose extended section index is missing is reported only when
// it is itself read: a neighbour of the signatures is not, a signature is.
TEST(ManySections, MissingExtendedIndexNearSignatures) {
  xt::TempDir dir;
  const std::string xindex = "    Index: SHN_XINDEX\n";
  const std::string shndx =
      "  - Name: .symtab_shndx\n    Type: SHT_SYMTAB_SHNDX\n    Link: .symtab\n"
      "    Entries: [ 0, 0, 0 ]\n";
  const std::vector<std::string> sig = {"2", "4"};
  {
    std::string p = dir.file("neighbour.o");
    ASSERT_TRUE(xt::yaml2obj(
        groups_yaml(sig, shndx) + "Symbols:\n" + symbols_yaml(6, {{3, xindex}, {5, xindex}}), p));
    Messages m;
    File d(xt::open_object(p));
    ASSERT_TRUE(d);
    EXPECT_FALSE(m.saw("nonexistent SHT_SYMTAB_SHNDX"));
    EXPECT_STREQ(xol_elf_group_name(d.d, xol_get_section_by_name(d.d, ".text.f1")), "s4");
  }
  {
    std::string p = dir.file("signature.o");
    ASSERT_TRUE(
        xt::yaml2obj(groups_yaml(sig, shndx) + "Symbols:\n" + symbols_yaml(6, {{4, xindex}}), p));
    Messages m;
    xol *d = xol_openr(p.c_str(), "elf64-x86-64");
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(xol_check_format(d, xol_object));
    EXPECT_TRUE(m.saw("symbol number 4 references nonexistent SHT_SYMTAB_SHNDX section"));
    xol_close(d);
  }
}

// A signature symbol with an extended section index, read with the first
// member of its group, ahead of the extended index table: read from the
// table where the file has one (wherever it stands), refused where it has
// none.
TEST(ManySections, ExtendedIndexOfASignatureAheadOfItsTable) {
  xt::TempDir dir;
  const std::vector<std::string> sig = {"2", "4"};
  // Headers: 1 .group, 2 .text.f0, 3 the filler, 4 .group, 5 .text.f1.
  const std::string shndx =
      "  - Name: .symtab_shndx\n    Type: SHT_SYMTAB_SHNDX\n    Link: .symtab\n"
      "    Entries: [ 0, 0, 0, 0, 5, 0, 0 ]\n";
  const std::string other =
      "  - Name: .data.x\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC ]\n"
      "    Content: \"00\"\n";
  const struct {
    const char *what;
    std::string filler;
    bool opens;
  } cases[] = {{"with the table", shndx, true}, {"without the table", other, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = dir.file(std::string(c.opens ? "with" : "without") + ".o");
    ASSERT_TRUE(xt::yaml2obj(groups_yaml(sig, c.filler) + "Symbols:\n" +
                                 symbols_yaml(6, {{4, "    Index: SHN_XINDEX\n"}}),
                             p));
    Messages m;
    xol *d = xol_openr(p.c_str(), "elf64-x86-64");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(xol_check_format(d, xol_object), c.opens);
    if (c.opens) {
      asection *s = xol_get_section_by_name(d, ".text.f1");
      ASSERT_NE(s, nullptr);
      EXPECT_STREQ(xol_elf_group_name(d, s), "s4");
      EXPECT_FALSE(m.saw("SHT_SYMTAB_SHNDX"));
    } else {
      EXPECT_TRUE(m.saw("symbol number 4 references nonexistent SHT_SYMTAB_SHNDX section"));
    }
    xol_close(d);
  }
}

// A relocation section kept as a section of its own is a debugging
// section exactly when its target is one.
TEST(ManySections, RelocationSectionsOfDebuggingSections) {
  xt::TempDir dir;
  std::string p = dir.file("debugrel.o");
  std::string secs =
      "  - Name: .text\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n"
      "    Content: \"0000000000000000\"\n"
      "  - Name: .debug_info\n    Type: SHT_PROGBITS\n    Content: \"0000000000000000\"\n"
      "  - Name: .rela.debug_info\n    Type: SHT_RELA\n    Link: 0\n    Info: .debug_info\n"
      "    Relocations:\n      - Offset: 0\n        Type: R_X86_64_NONE\n"
      "  - Name: .rela.text\n    Type: SHT_RELA\n    Link: 0\n    Info: .text\n"
      "    Relocations:\n      - Offset: 0\n        Type: R_X86_64_NONE\n";
  ASSERT_TRUE(xt::yaml2obj(elf_yaml(secs, ""), p));
  File d(xt::open_object(p));
  ASSERT_TRUE(d);
  asection *dr = xol_get_section_by_name(d.d, ".rela.debug_info");
  asection *tr = xol_get_section_by_name(d.d, ".rela.text");
  ASSERT_NE(dr, nullptr);
  ASSERT_NE(tr, nullptr);
  EXPECT_TRUE(dr->flags & SF_DEBUGGING);
  EXPECT_FALSE(tr->flags & SF_DEBUGGING);
  expect_headers_match(d.d, p);
}

}  // namespace

namespace {

// A relocation section linked to a string table is handled once while that
// table looks for the headers that link to it, and again in header order,
// where it becomes a secondary relocation section.  Its target's
// relocation part keeps a header that lives as long as the descriptor.
TEST(ManySections, RelocationSectionHandledTwiceKeepsItsHeader) {
  xt::TempDir dir;
  std::string p = dir.file("twice.o");
  std::string secs =
      "  - Name: .names\n    Type: SHT_STRTAB\n    Content: \"00616200\"\n"
      "  - Name: .text\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n"
      "    Content: \"0000000000000000\"\n"
      "  - Name: .rela.text\n    Type: SHT_RELA\n    Link: .names\n    Info: .text\n"
      "    Relocations:\n      - Offset: 0\n        Symbol: f\n        Type: R_X86_64_64\n";
  ASSERT_TRUE(xt::yaml2obj(elf_yaml(secs, "  - Name: f\n    Section: .text\n"), p));
  File d(xt::open_object(p));
  ASSERT_TRUE(d);
  asection *text = xol_get_section_by_name(d.d, ".text");
  ASSERT_NE(text, nullptr);
  const elf_host_shdr *rela = elf_section_private(text)->rela.header;
  ASSERT_NE(rela, nullptr);
  EXPECT_EQ(rela->offset, static_cast<uint64_t>(text->relocs_pos));
  EXPECT_EQ(rela->size, 24u);
  long bound = xol_get_reloc_upper_bound(d.d, text);
  ASSERT_GT(bound, 0);
  long symsize = d.d->target->symtab_size(d.d);
  ASSERT_GT(symsize, 0);
  std::vector<asymbol *> syms(static_cast<size_t>(symsize) / sizeof(asymbol *) + 1);
  ASSERT_GE(d.d->target->read_symtab(d.d, syms.data()), 1);
  std::vector<xol_reloc_entry *> rels(static_cast<size_t>(bound) / sizeof(xol_reloc_entry *));
  EXPECT_EQ(xol_canonicalize_reloc(d.d, text, rels.data(), syms.data()), 1);
}

// Relocation headers are kept apart from the others while read: one that
// becomes a section of its own (no target) while in a group takes its
// section's header copy, and the group lists it there, in either class;
// another of the group joins its target.
TEST(ManySections, RelocationHeaderMadeASectionInAGroup) {
  xt::TempDir dir;
  struct Case {
    const char *cls, *machine, *type, *reloc, *name;
  } cases[] = {
      {"ELFCLASS64", "EM_X86_64", "SHT_RELA", "R_X86_64_64", ".rela"},
      {"ELFCLASS32", "EM_386", "SHT_REL", "R_386_32", ".rel"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cls);
    auto reloc_section = [&](const std::string &name, const std::string &info) {
      return "  - Name: " + name + "\n    Type: " + c.type +
             "\n    Flags: [ SHF_GROUP ]\n    Link: .symtab\n    Info: " + info +
             "\n    Relocations:\n      - Offset: 0\n        Symbol: f\n        Type: " +
             c.reloc + "\n";
    };
    const std::string joined = std::string(c.name) + ".text.f", loose = std::string(c.name) + ".loose";
    std::string y = std::string("--- !ELF\nFileHeader:\n  Class: ") + c.cls +
                    "\n  Data: ELFDATA2LSB\n  Type: ET_REL\n  Machine: " + c.machine +
                    "\nSections:\n"
                    "  - Name: .group\n    Type: SHT_GROUP\n    Link: .symtab\n    Info: f\n"
                    "    Members:\n      - SectionOrType: GRP_COMDAT\n"
                    "      - SectionOrType: .text.f\n      - SectionOrType: " + joined +
                    "\n      - SectionOrType: " + loose +
                    "\n  - Name: .text.f\n    Type: SHT_PROGBITS\n"
                    "    Flags: [ SHF_ALLOC, SHF_EXECINSTR, SHF_GROUP ]\n"
                    "    Content: \"0000000000000000\"\n" +
                    reloc_section(joined, ".text.f") + reloc_section(loose, "0") +
                    "Symbols:\n  - Name: f\n    Section: .text.f\n";
    std::string p = dir.file(std::string(c.cls) + ".o");
    ASSERT_TRUE(xt::yaml2obj(y, p));
    Messages m;
    File d(xt::open_object(p));
    ASSERT_TRUE(d);
    expect_headers_match(d.d, p);
    expect_groups_match(d.d, p, 1);
    asection *own = xol_get_section_by_name(d.d, loose.c_str());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(xol_get_section_by_name(d.d, joined.c_str()), nullptr);
    // The group's member slot of that header is the section's copy.
    elf_private_data *td = elf_private(d.d);
    const elf_private_section_data *esd = elf_section_private(own);
    const elf_host_shdr *g = td->section_headers[1];
    ASSERT_NE(g->contents, nullptr);
    const elf_host_shdr *const *slots = reinterpret_cast<const elf_host_shdr *const *>(g->contents);
    EXPECT_EQ(slots[3], &esd->header);
    EXPECT_EQ(td->section_headers[esd->elf_index], &esd->header);
    EXPECT_FALSE(m.saw("group"));
  }
}

}  // namespace

namespace {

// One relocation as llvm-readobj --expand-relocs shows it.
struct RReloc {
  uint64_t offset = 0, type = 0, symbol = 0, addend = 0;
};

// The relocations of each relocation section, by the section's index.
std::map<unsigned, std::vector<RReloc>> readobj_relocs(const std::string &path) {
  std::map<unsigned, std::vector<RReloc>> out;
  xt::RunResult r = xt::run("llvm-readobj -r --expand-relocs " + xt::quote(path) + " 2>/dev/null");
  unsigned sec = 0;
  for (const std::string &raw : xt::split_lines(r.out)) {
    size_t b = raw.find_first_not_of(' ');
    std::string line = b == std::string::npos ? "" : raw.substr(b);
    auto paren = [&](const std::string &l) {
      size_t p = l.rfind('(');
      return p == std::string::npos ? 0 : elft::parse_num(l.substr(p + 1));
    };
    if (line.rfind("Section (", 0) == 0)
      sec = static_cast<unsigned>(elft::parse_num(line.substr(9)));
    else if (line.rfind("Relocation {", 0) == 0)
      out[sec].push_back(RReloc());
    else if (line.rfind("Offset: ", 0) == 0)
      out[sec].back().offset = elft::parse_num(line.substr(8));
    else if (line.rfind("Type: ", 0) == 0)
      out[sec].back().type = paren(line);
    else if (line.rfind("Symbol: ", 0) == 0)
      out[sec].back().symbol = paren(line);
    else if (line.rfind("Addend: ", 0) == 0)
      out[sec].back().addend = elft::parse_num(line.substr(8));
  }
  return out;
}

// The relocations of hundreds of small sections, read going forward,
// going back and jumping about, are those llvm-readobj shows.
TEST(ManySections, RelocationsOfManySectionsInAnyOrder) {
  xt::TempDir dir;
  std::ostringstream src;
  src << "extern int g; int e(int);\n";
  for (int i = 0; i < 1500; i++)
    src << "int f" << i << "(int x) { return e(x + " << i << ") + g; }\n";
  std::string obj = dir.file("rel.o");
  ASSERT_TRUE(xt::compile(src.str(), "rel.c", "-c -O1 -ffunction-sections", obj, dir));
  std::vector<elft::RSec> hs = elft::readobj_sections(obj);
  std::map<unsigned, std::vector<RReloc>> want = readobj_relocs(obj);
  ASSERT_GE(want.size(), 1500u);
  // Target section index -> relocation section index.
  std::map<unsigned, unsigned> rel_of;
  for (const elft::RSec &h : hs)
    if (h.type == SHT_RELA && h.info != 0)
      rel_of[static_cast<unsigned>(h.info)] = h.index;

  enum Order { kForward, kBackward, kJumping };
  for (Order order : {kForward, kBackward, kJumping}) {
    SCOPED_TRACE(static_cast<int>(order));
    File d(xt::open_object(obj));
    ASSERT_TRUE(d);
    long symsize = d.d->target->symtab_size(d.d);
    ASSERT_GT(symsize, 0);
    std::vector<asymbol *> syms(static_cast<size_t>(symsize) / sizeof(asymbol *) + 1);
    ASSERT_GT(d.d->target->read_symtab(d.d, syms.data()), 0);
    std::vector<asection *> secs;
    for (asection *s = d.d->first_section; s; s = s->next)
      if (s->flags & SF_RELOC)
        secs.push_back(s);
    ASSERT_GE(secs.size(), 1500u);
    if (order == kBackward)
      std::reverse(secs.begin(), secs.end());
    if (order == kJumping)
      for (size_t i = 0; i < secs.size(); i++)
        std::swap(secs[i], secs[(i * 7919) % secs.size()]);
    for (asection *s : secs) {
      unsigned index = elf_section_private(s)->elf_index;
      ASSERT_TRUE(rel_of.count(index)) << s->name;
      const std::vector<RReloc> &w = want[rel_of[index]];
      long bound = xol_get_reloc_upper_bound(d.d, s);
      ASSERT_GT(bound, 0) << s->name;
      std::vector<xol_reloc_entry *> rels(static_cast<size_t>(bound) / sizeof(xol_reloc_entry *));
      long n = xol_canonicalize_reloc(d.d, s, rels.data(), syms.data());
      ASSERT_EQ(n, static_cast<long>(w.size())) << s->name;
      for (long i = 0; i < n; i++) {
        const xol_reloc_entry *r = rels[static_cast<size_t>(i)];
        EXPECT_EQ(r->address, w[static_cast<size_t>(i)].offset) << s->name;
        ASSERT_NE(r->howto, nullptr) << s->name;
        EXPECT_EQ(r->howto->type, w[static_cast<size_t>(i)].type) << s->name;
        EXPECT_EQ(r->addend, w[static_cast<size_t>(i)].addend) << s->name;
        uint64_t sym = r->symbol_slot >= syms.data() && r->symbol_slot < syms.data() + syms.size()
                           ? static_cast<uint64_t>(r->symbol_slot - syms.data()) + 1
                           : 0;
        EXPECT_EQ(sym, w[static_cast<size_t>(i)].symbol) << s->name;
      }
    }
  }
}

}  // namespace

namespace {

// Special-section rows against names shorter than their prefixes, names
// that share only the first characters, and the empty name; every output
// section is looked up this way.
TEST(ManySections, SpecialSectionRowsAgainstShortNames) {
  static const elf_special_section rows[] = {
      {".rel", 4, -1, SHT_REL, 0},
      {".stabstr", 5, 3, SHT_STRTAB, 0},
      {".tdata", 6, -2, SHT_PROGBITS, SHF_WRITE | SHF_ALLOC | SHF_TLS},
      {".text", 5, -2, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR},
      {nullptr, 0, 0, 0, 0},
  };
  const struct {
    const char *name;
    const char *expect;
  } cases[] = {
      {"", nullptr},          {".", nullptr},       {".r", nullptr},      {".re", nullptr},
      {".rel", ".rel"},       {".stabs", nullptr},  {".stabst", nullptr}, {".stabxstr", ".stabstr"},
      {".t", nullptr},        {".tex", nullptr},    {".text", ".text"},   {".td", nullptr},
      {".tdata.x", ".tdata"}, {".text.f", ".text"}, {"text", nullptr},
  };
  for (const auto &c : cases) {
    const elf_special_section *r = _xol_elf_get_special_section(c.name, rows, 0);
    if (!c.expect) {
      EXPECT_EQ(r, nullptr) << '"' << c.name << '"';
    } else {
      ASSERT_NE(r, nullptr) << c.name;
      EXPECT_EQ(strncmp(r->prefix, c.expect, r->prefix_length), 0) << c.name;
    }
  }
}

}  // namespace

namespace {

// Source of 1,500 small functions.
std::string many_functions() {
  std::ostringstream src;
  for (int i = 0; i < 1500; i++)
    src << "int f" << i << "(int x) { return x * " << i << " + 1; }\n";
  return src.str();
}

// Whether the page holding ADDR is in this process's memory, from
// /proc/self/pagemap; -1 when that cannot be read.
int page_present(const void *addr) {
  int fd = open("/proc/self/pagemap", O_RDONLY);
  if (fd < 0)
    return -1;
  uint64_t entry = 0;
  off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(addr) / 4096 * 8);
  ssize_t n = pread(fd, &entry, sizeof entry, at);
  close(fd);
  return n == sizeof entry ? static_cast<int>(entry >> 63) : -1;
}

}  // namespace

// Once read, the pages wholly inside a mapped file's section header table
// leave the process; the headers kept are the file's, and the table read
// again still shows the file's bytes.
TEST(ManySections, HeaderTablePagesGoBackOnceRead) {
  xt::TempDir dir;
  std::string obj = dir.file("wide.o");
  ASSERT_TRUE(xt::compile(many_functions(), "wide.c", "-c -O1 -ffunction-sections", obj, dir));
  std::string bytes = xt::read_file(obj);
  File d(xt::open_object(obj));
  ASSERT_TRUE(d);
  elf_private_data *td = elf_private(d.d);
  uint64_t shoff = td->file_header.shoff;
  uint64_t table = uint64_t(td->section_header_count) * 64;
  ASSERT_GT(table, 3 * 4096u);
  ASSERT_LE(shoff + table, bytes.size());
  const unsigned char *view = _xol_held_view(d.d, shoff + 64, 4096);
  ASSERT_NE(view, nullptr);
  const unsigned char *base = view - (shoff + 64);
  uintptr_t first = (reinterpret_cast<uintptr_t>(view) + 4095) & ~uintptr_t(4095);
  uintptr_t end = reinterpret_cast<uintptr_t>(base + shoff + table) & ~uintptr_t(4095);
  ASSERT_LT(first + 2 * 4096, end);
  for (uintptr_t p = first; p < end; p += 4096)
    EXPECT_EQ(page_present(reinterpret_cast<const void *>(p)), 0) << p - uintptr_t(base);
  expect_headers_match(d.d, obj);
  const unsigned char *again = _xol_held_view(d.d, shoff, table);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(again), table), bytes.substr(shoff, table));
}

// Once an input's sections are written out, the pages wholly inside its
// contents leave the process, while the symbol and string tables' stay;
// contents read again are still the file's.
TEST(ManySections, WrittenContentsPagesGoBack) {
  xt::TempDir dir;
  std::string obj = dir.file("long.o");
  ASSERT_TRUE(xt::compile(many_functions(), "long.c", "-c -O1", obj, dir));
  std::string bytes = xt::read_file(obj);
  File d(xt::open_object(obj));
  ASSERT_TRUE(d);
  const unsigned char *base = _xol_held_in_place(d.d, 0, bytes.size());
  ASSERT_NE(base, nullptr);
  unsigned sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 512)
    sum += base[i];
  EXPECT_EQ(sum > 0, true);
  elf_private_data *td = elf_private(d.d);
  const elf_host_shdr *text = nullptr, *symtab = nullptr, *strtab = nullptr;
  for (uint32_t i = 1; i < td->section_header_count; i++) {
    const elf_host_shdr *h = td->section_headers[i];
    if (h->section && strcmp(h->section->name, ".text") == 0)
      text = h;
    else if (h->type == SHT_SYMTAB)
      symtab = h;
    else if (h->type == SHT_STRTAB)
      strtab = h;
  }
  ASSERT_TRUE(text && symtab && strtab);
  ASSERT_GT(text->size, 3 * 4096u);
  ASSERT_GT(symtab->size, 3 * 4096u);
  _xol_elf_give_back_written(d.d);
  auto pages = [&](const elf_host_shdr *h, int want) {
    uintptr_t first = (reinterpret_cast<uintptr_t>(base + h->offset) + 4095) & ~uintptr_t(4095);
    uintptr_t end = reinterpret_cast<uintptr_t>(base + h->offset + h->size) & ~uintptr_t(4095);
    ASSERT_LT(first, end);
    for (uintptr_t p = first; p < end; p += 4096)
      EXPECT_EQ(page_present(reinterpret_cast<const void *>(p)), want) << p - uintptr_t(base);
  };
  pages(text, 0);
  pages(symtab, 1);
  std::string contents(text->size, '\0');
  ASSERT_TRUE(xol_get_section_contents(d.d, text->section, contents.data(), 0, text->size));
  EXPECT_EQ(contents, bytes.substr(text->offset, text->size));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(base + strtab->offset), strtab->size),
            bytes.substr(strtab->offset, strtab->size));
}
