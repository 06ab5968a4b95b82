// Section records made from ELF section headers: the section flags each
// header type and flag combination gives, and the group fields.
#include <string>
#include <vector>

#include "tests/elf/readobj_util.h"

using xt::File;

namespace {

struct FlagCase {
  const char *name;
  const char *type;
  const char *sh_flags;  // the YAML flag list, without brackets
  uint32_t expected;     // the section flags below kMask
};

// The flags the header's type and bits decide.
constexpr uint32_t kMask = SF_ALLOC | SF_LOAD | SF_READONLY | SF_CODE | SF_DATA | SF_HAS_CONTENTS |
                           SF_THREAD_LOCAL | SF_EXCLUDE | SF_MERGE | SF_STRINGS | SF_GROUP;
constexpr uint32_t C = SF_HAS_CONTENTS, A = SF_ALLOC | SF_LOAD, R = SF_READONLY;

const std::vector<FlagCase> &flag_cases() {
  static const std::vector<FlagCase> cases = {
      {".p0", "SHT_PROGBITS", "", C | R},
      {".pw", "SHT_PROGBITS", "SHF_WRITE", C},
      {".pa", "SHT_PROGBITS", "SHF_ALLOC", C | A | R | SF_DATA},
      {".pax", "SHT_PROGBITS", "SHF_ALLOC, SHF_EXECINSTR", C | A | R | SF_CODE},
      {".pwa", "SHT_PROGBITS", "SHF_WRITE, SHF_ALLOC", C | A | SF_DATA},
      {".pwax", "SHT_PROGBITS", "SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR", C | A | SF_CODE},
      {".px", "SHT_PROGBITS", "SHF_EXECINSTR", C | R | SF_CODE},
      {".pwx", "SHT_PROGBITS", "SHF_WRITE, SHF_EXECINSTR", C | SF_CODE},
      // Without contents: allocated but not loaded, never data.
      {".n0", "SHT_NOBITS", "", R},
      {".na", "SHT_NOBITS", "SHF_ALLOC", SF_ALLOC | R},
      {".nwa", "SHT_NOBITS", "SHF_WRITE, SHF_ALLOC", SF_ALLOC},
      {".nx", "SHT_NOBITS", "SHF_EXECINSTR", R | SF_CODE},
      {".nwat", "SHT_NOBITS", "SHF_WRITE, SHF_ALLOC, SHF_TLS", SF_ALLOC | SF_THREAD_LOCAL},
      {".pwat", "SHT_PROGBITS", "SHF_WRITE, SHF_ALLOC, SHF_TLS", C | A | SF_DATA | SF_THREAD_LOCAL},
      {".ms", "SHT_PROGBITS", "SHF_ALLOC, SHF_MERGE, SHF_STRINGS",
       C | A | R | SF_DATA | SF_MERGE | SF_STRINGS},
      {".pe", "SHT_PROGBITS", "SHF_EXCLUDE", C | R | SF_EXCLUDE},
      {".arr", "SHT_INIT_ARRAY", "SHF_WRITE, SHF_ALLOC", C | A | SF_DATA},
      {".nt", "SHT_NOTE", "SHF_ALLOC", C | A | R | SF_DATA},
  };
  return cases;
}

TEST(ElfSectionRecords, FlagsFromHeaderTypeAndBits) {
  std::string sections;
  for (const FlagCase &c : flag_cases()) {
    sections += std::string("  - Name: ") + c.name + "\n    Type: " + c.type + "\n    Flags: [ " +
                c.sh_flags + " ]\n";
    if (std::string(c.type) == "SHT_NOBITS")
      sections += "    Size: 16\n";
    else if (std::string(c.type) == "SHT_NOTE")
      sections += "    Notes:\n      - Name: X\n        Type: 1\n";
    else
      sections += "    EntSize: 1\n    Content: \"61620063\"\n";
  }
  xt::TempDir dir;
  std::string path = dir.file("flags.o");
  ASSERT_TRUE(xt::yaml2obj("--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ELFDATA2LSB\n"
                           "  Type: ET_REL\n  Machine: EM_X86_64\nSections:\n" +
                               sections,
                           path));
  File d(xt::open_object(path));
  ASSERT_TRUE(d);
  for (const FlagCase &c : flag_cases()) {
    asection *s = xol_get_section_by_name(d.d, c.name);
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->flags & kMask, c.expected) << c.name << std::hex << " got " << s->flags;
    if (s->flags & SF_MERGE)
      EXPECT_EQ(s->entity_size, 1u) << c.name;
    else
      EXPECT_EQ(s->entity_size, 0u) << c.name;
  }
}

// A group: its own flags, its members' group name, and the signature index
// checked against the table's end exactly.
TEST(ElfSectionRecords, GroupSignatureAtTheTableEnd) {
  xt::TempDir dir;
  auto group_file = [&](const std::string &info) {
    return std::string("--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ELFDATA2LSB\n"
                       "  Type: ET_REL\n  Machine: EM_X86_64\nSections:\n"
                       "  - Name: .group\n    Type: SHT_GROUP\n    Link: .symtab\n    Info: ") +
           info +
           "\n    Members:\n      - SectionOrType: GRP_COMDAT\n      - SectionOrType: .text.f\n"
           "      - SectionOrType: .data.f\n"
           "  - Name: .text.f\n    Type: SHT_PROGBITS\n"
           "    Flags: [ SHF_ALLOC, SHF_EXECINSTR, SHF_GROUP ]\n    Content: \"c3\"\n"
           "  - Name: .data.f\n    Type: SHT_PROGBITS\n"
           "    Flags: [ SHF_WRITE, SHF_ALLOC, SHF_GROUP ]\n    Content: \"01\"\n"
           "Symbols:\n  - Name: a\n    Section: .text.f\n  - Name: sig\n    Section: .text.f\n"
           "    Binding: STB_GLOBAL\n";
  };
  // Symbols: the null entry, a, sig: index 2 is the last.
  std::string last = dir.file("last.o");
  ASSERT_TRUE(xt::yaml2obj(group_file("2"), last));
  {
    File d(xt::open_object(last));
    ASSERT_TRUE(d);
    asection *g = xol_get_section_by_name(d.d, ".group");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->flags & kMask, SF_HAS_CONTENTS | SF_READONLY | SF_GROUP);
    EXPECT_TRUE(g->flags & SF_LINK_ONCE);
    for (const char *m : {".text.f", ".data.f"}) {
      asection *s = xol_get_section_by_name(d.d, m);
      ASSERT_NE(s, nullptr) << m;
      EXPECT_STREQ(xol_elf_group_name(d.d, s), "sig") << m;
      EXPECT_TRUE(xol_elf_is_group_section(d.d, s)) << m;
    }
  }
  // One past the last: refused.
  std::string past = dir.file("past.o");
  ASSERT_TRUE(xt::yaml2obj(group_file("3"), past));
  xol *d = xol_openr(past.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(xol_check_format(d, xol_object));
  xol_close(d);
}

// A group's members wherever its header stands: before them, after them,
// between them, and with a member that lacks SHF_GROUP.  Each member gets
// the group, the header table's entry of each section is the section's
// own header (so a change through either is seen through both), and the
// group's list names the members' headers.
TEST(ElfSectionRecords, GroupMembersInAnyHeaderOrder) {
  const std::string group =
      "  - Name: .group\n    Type: SHT_GROUP\n    Link: .symtab\n    Info: 1\n"
      "    Members:\n      - SectionOrType: GRP_COMDAT\n      - SectionOrType: .text.f\n"
      "      - SectionOrType: .data.f\n";
  auto member = [](const char *name, const char *flags) {
    return std::string("  - Name: ") + name + "\n    Type: SHT_PROGBITS\n    Flags: [ " + flags +
           " ]\n    Content: \"c3\"\n";
  };
  const std::string text = member(".text.f", "SHF_ALLOC, SHF_EXECINSTR, SHF_GROUP");
  const std::string data = member(".data.f", "SHF_WRITE, SHF_ALLOC, SHF_GROUP");
  const std::string data_unflagged = member(".data.f", "SHF_WRITE, SHF_ALLOC");
  const std::string other = member(".text.g", "SHF_ALLOC, SHF_EXECINSTR");
  const std::string rela =
      "  - Name: .rela.text.f\n    Type: SHT_RELA\n    Link: .symtab\n    Info: .text.f\n"
      "    Flags: [ SHF_GROUP ]\n    Relocations:\n      - Offset: 0\n        Symbol: sig\n"
      "        Type: R_X86_64_PC32\n";
  struct Order {
    const char *what;
    std::string sections;
  };
  const Order orders[] = {
      {"group first", group + text + data + other},
      {"group last", text + data + other + group},
      {"group between", text + other + group + data},
      {"member unflagged, group last", text + data_unflagged + group},
      {"relocations, group last", text + rela + data + group},
  };
  xt::TempDir dir;
  int n = 0;
  for (const Order &o : orders) {
    std::string path = dir.file("order" + std::to_string(n++) + ".o");
    // The group's relocation section is listed as a member too, as
    // assemblers do.
    std::string sections = o.sections;
    if (sections.find(".rela.text.f") != std::string::npos)
      sections.replace(sections.find("      - SectionOrType: .data.f\n"), 0,
                       "      - SectionOrType: .rela.text.f\n");
    ASSERT_TRUE(xt::yaml2obj("--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ELFDATA2LSB\n"
                             "  Type: ET_REL\n  Machine: EM_X86_64\nSections:\n" +
                                 sections +
                                 "Symbols:\n  - Name: sig\n    Section: .text.f\n"
                                 "    Binding: STB_GLOBAL\n",
                             path))
        << o.what;
    File d(xt::open_object(path));
    ASSERT_TRUE(d) << o.what;
    elf_private_data *td = elf_private(d.d);
    asection *g = xol_get_section_by_name(d.d, ".group");
    ASSERT_NE(g, nullptr) << o.what;
    EXPECT_TRUE(g->flags & SF_LINK_ONCE) << o.what;
    for (asection *s = d.d->first_section; s; s = s->next) {
      elf_private_section_data *esd = elf_section_private(s);
      ASSERT_LT(esd->elf_index, td->section_header_count) << o.what << " " << s->name;
      EXPECT_EQ(td->section_headers[esd->elf_index], &esd->header) << o.what << " " << s->name;
    }
    for (const char *m : {".text.f", ".data.f"}) {
      asection *s = xol_get_section_by_name(d.d, m);
      ASSERT_NE(s, nullptr) << o.what << " " << m;
      EXPECT_STREQ(xol_elf_group_name(d.d, s), "sig") << o.what << " " << m;
      EXPECT_EQ(elf_section_private(s)->group_section, g) << o.what << " " << m;
      EXPECT_TRUE(elf_section_private(s)->header.flags & SHF_GROUP) << o.what << " " << m;
    }
    asection *loose = xol_get_section_by_name(d.d, ".text.g");
    if (loose)
      EXPECT_EQ(xol_elf_group_name(d.d, loose), nullptr) << o.what;
    // The group's list: its members' headers as the table has them now.
    elf_host_shdr *gh = &elf_section_private(g)->header;
    ASSERT_NE(gh->contents, nullptr) << o.what;
    auto **list = reinterpret_cast<elf_host_shdr **>(gh->contents);
    for (uint64_t k = 1; k < gh->size / 4; k++) {
      ASSERT_NE(list[k], nullptr) << o.what << " entry " << k;
      if (list[k]->section && list[k]->type != SHT_RELA)
        EXPECT_EQ(list[k], &elf_section_private(list[k]->section)->header)
            << o.what << " entry " << k;
    }
    if (asection *t = xol_get_section_by_name(d.d, ".text.f"))
      EXPECT_EQ(t->reloc_count, sections.find(".rela.text.f") != std::string::npos ? 1u : 0u)
          << o.what;
  }
}

// What is left to check and settle once the walk over the headers has
// made the sections, for the few sections the walk cannot settle itself:
// one among plain allocated sections in each case.  Every section's
// header entry ends as its own copy, an ordered section finds the one it
// is ordered by (or the file is refused), and a relocation part read with
// an allocated header follows that header out of the conversion block.
TEST(ElfSectionRecords, SettledAfterTheHeaderWalk) {
  const std::string plain =
      "  - Name: .text\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n"
      "    Content: \"c3c3c3c3\"\n"
      "  - Name: .data\n    Type: SHT_PROGBITS\n    Flags: [ SHF_WRITE, SHF_ALLOC ]\n"
      "    Content: \"01020304\"\n";
  auto ordered = [](const char *flags, const char *link) {
    return std::string("  - Name: .lo\n    Type: SHT_PROGBITS\n    Flags: [ ") + flags +
           " ]\n    Link: " + link + "\n    Content: \"00\"\n";
  };
  struct Case {
    const char *what;
    std::string sections;
    const char *message;  // null: the file opens
  };
  const Case cases[] = {
      {"allocated, ordered", ordered("SHF_ALLOC, SHF_LINK_ORDER", ".text") + plain, nullptr},
      {"allocated, ordered by a later header", plain + ordered("SHF_ALLOC, SHF_LINK_ORDER", ".text"),
       nullptr},
      {"allocated, ordered by a header without a section",
       plain + ordered("SHF_ALLOC, SHF_LINK_ORDER", ".shstrtab"), "is incorrect"},
      {"debugging",
       plain + "  - Name: .debug_str\n    Type: SHT_PROGBITS\n    Flags: [ SHF_MERGE, SHF_STRINGS ]\n"
               "    EntSize: 1\n    Content: \"6100\"\n",
       nullptr},
      {"allocated relocations",
       plain + "  - Name: .rela.text\n    Type: SHT_RELA\n    Flags: [ SHF_ALLOC ]\n"
               "    Link: .symtab\n    Info: .text\n    Relocations:\n      - Offset: 0\n"
               "        Symbol: s\n        Type: R_X86_64_64\n",
       nullptr},
  };
  xt::TempDir dir;
  int n = 0;
  for (const Case &c : cases) {
    std::string path = dir.file("settle" + std::to_string(n++) + ".o");
    ASSERT_TRUE(xt::yaml2obj("--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ELFDATA2LSB\n"
                             "  Type: ET_REL\n  Machine: EM_X86_64\nSections:\n" +
                                 c.sections + "Symbols:\n  - Name: s\n    Section: .text\n",
                             path))
        << c.what;
    xt::Messages m;
    File d(xt::open_object(path, "elf64-x86-64"));
    if (c.message) {
      EXPECT_FALSE(d) << c.what;
      EXPECT_TRUE(m.saw(c.message)) << c.what << ": " << m.text();
      continue;
    }
    ASSERT_TRUE(d) << c.what << ": " << m.text();
    elf_private_data *td = elf_private(d.d);
    for (asection *s = d.d->first_section; s; s = s->next) {
      elf_private_section_data *esd = elf_section_private(s);
      ASSERT_LT(esd->elf_index, td->section_header_count) << c.what << " " << s->name;
      EXPECT_EQ(td->section_headers[esd->elf_index], &esd->header) << c.what << " " << s->name;
    }
    asection *text = xol_get_section_by_name(d.d, ".text");
    ASSERT_NE(text, nullptr) << c.what;
    if (asection *lo = xol_get_section_by_name(d.d, ".lo"))
      EXPECT_EQ(elf_section_private(lo)->link_order_target, text) << c.what;
    // The part's header is the one the table holds for it now.
    const elf_host_shdr *part = elf_section_private(text)->rela.header;
    uint32_t relocation_headers = 0;
    for (uint32_t i = 1; i < td->section_header_count; i++)
      if (td->section_headers[i]->type == SHT_RELA) {
        relocation_headers++;
        EXPECT_EQ(part, td->section_headers[i]) << c.what;
      }
    if (part) {
      EXPECT_EQ(part->info, elf_section_private(text)->elf_index) << c.what;
      EXPECT_EQ(text->reloc_count, 1u) << c.what;
    }
    EXPECT_EQ(relocation_headers, part ? 1u : 0u) << c.what;
  }
}

// Groups whose headers share a name string (as assemblers write them) and
// one of a name of its own, all ahead of their members as one compiler
// puts them: each is found by its name, the two of one name in file
// order, each member in its own group.
TEST(ElfSectionRecords, GroupsFoundByTheirNames) {
  auto group = [](const char *name, const char *sig, const char *member) {
    return std::string("  - Name: '") + name +
           "'\n    Type: SHT_GROUP\n    Link: .symtab\n    Info: " + sig +
           "\n    Members:\n      - SectionOrType: GRP_COMDAT\n      - SectionOrType: " + member +
           "\n";
  };
  auto member = [](const char *name) {
    return std::string("  - Name: ") + name +
           "\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_EXECINSTR, SHF_GROUP ]\n"
           "    Content: \"c3\"\n";
  };
  xt::TempDir dir;
  std::string path = dir.file("names.o");
  // ".group (1)" is yaml2obj's spelling of a second ".group".
  ASSERT_TRUE(xt::yaml2obj(
      "--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ELFDATA2LSB\n"
      "  Type: ET_REL\n  Machine: EM_X86_64\nSections:\n" +
          group(".group", "a", ".text.a") + group(".group.b", "b", ".text.b") +
          group(".group (1)", "c", ".text.c") + member(".text.a") + member(".text.b") +
          member(".text.c") +
          "Symbols:\n  - Name: a\n    Section: .text.a\n    Binding: STB_GLOBAL\n"
          "  - Name: b\n    Section: .text.b\n    Binding: STB_GLOBAL\n"
          "  - Name: c\n    Section: .text.c\n    Binding: STB_GLOBAL\n",
      path));
  File d(xt::open_object(path));
  ASSERT_TRUE(d);
  elf_private_data *td = elf_private(d.d);
  asection *first = xol_get_section_by_name(d.d, ".group");
  ASSERT_NE(first, nullptr);
  asection *second = xol_get_next_section_by_name(nullptr, first);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(xol_get_next_section_by_name(nullptr, second), nullptr);
  uint32_t i1 = elf_section_private(first)->elf_index, i2 = elf_section_private(second)->elf_index;
  EXPECT_LT(i1, i2);
  EXPECT_EQ(td->section_headers[i1]->name, td->section_headers[i2]->name);
  asection *b = xol_get_section_by_name(d.d, ".group.b");
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->name, ".group.b");
  const struct {
    const char *member, *sig;
    asection *group;
  } members[] = {{".text.a", "a", first}, {".text.b", "b", b}, {".text.c", "c", second}};
  for (const auto &m : members) {
    asection *s = xol_get_section_by_name(d.d, m.member);
    ASSERT_NE(s, nullptr) << m.member;
    EXPECT_STREQ(xol_elf_group_name(d.d, s), m.sig) << m.member;
    EXPECT_EQ(elf_section_private(s)->group_section, m.group) << m.member;
  }
}

}  // namespace
