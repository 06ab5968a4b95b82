// The x86 target vectors and their back-end tables, and the section types
// the x86-64 recogniser accepts beyond the generic ones.
#include <gtest/gtest.h>

#include <string>

#include "common/elf_util.h"
#include "elflink/elf-link.h"

namespace {

// Exercises the x86 target vectors first as static tables, then through the hooks those tables
// hold, and last through whole files that are read, linked or written. Hook tests reach a vector's
// elf_backend_table either straight from the vector or with elf_backend on an opened file, and
// then call its function pointers on hand-built symbols and sections. File tests build their input
// from YAML, from a compiled line of C or through the library's own writer. The tables are shared
// by the whole process, so a test that alters one has to put it back.
struct VecCase {
  const xol_target *vec;
  const char *name;
  uint8_t rank;
  uint32_t machine, arch, kind, os_abi, os_flavour;
  uint8_t elf_class;
  uint32_t flags;
};

TEST(X86Vectors, ConstantsOfEveryVector) {
  const uint32_t x64 = 0x73e86f8u, i386 = 0x173e8684u;
  // Rows are positional and follow the field order of VecCase, so a field added there must be
  // added at the same place in each row. The FreeBSD rows differ from their base row only in
  // vector, name, rank 0 against 1, and os_abi 9 against 0; the Solaris and VxWorks rows differ
  // through os_flavour instead.
  const VecCase cases[] = {
      {&x86_64_elf64_vec, "elf64-x86-64", 1, 62, 8, 33, 0, 0, 2, x64},
      {&x86_64_elf64_fbsd_vec, "elf64-x86-64-freebsd", 0, 62, 8, 33, 9, 0, 2, x64},
      {&x86_64_elf64_sol2_vec, "elf64-x86-64-sol2", 1, 62, 8, 33, 0, 2, 2, x64},
      {&x86_64_elf64_cloudabi_vec, "elf64-x86-64-cloudabi", 0, 62, 8, 33, 17, 0, 2, x64},
      {&x86_64_elf32_vec, "elf32-x86-64", 1, 62, 8, 33, 0, 0, 1, x64},
      {&l1om_elf64_vec, "elf64-l1om", 1, 180, 9, 33, 0, 0, 2, x64},
      {&l1om_elf64_fbsd_vec, "elf64-l1om-freebsd", 0, 180, 9, 33, 9, 0, 2, x64},
      {&k1om_elf64_vec, "elf64-k1om", 1, 181, 10, 33, 0, 0, 2, x64},
      {&k1om_elf64_fbsd_vec, "elf64-k1om-freebsd", 0, 181, 10, 33, 9, 0, 2, x64},
      {&i386_elf32_vec, "elf32-i386", 1, 3, 8, 12, 0, 0, 1, i386},
      {&i386_elf32_fbsd_vec, "elf32-i386-freebsd", 0, 3, 8, 12, 9, 0, 1, i386},
      {&i386_elf32_sol2_vec, "elf32-i386-sol2", 1, 3, 8, 12, 0, 2, 1, i386},
      {&i386_elf32_vxworks_vec, "elf32-i386-vxworks", 1, 3, 8, 12, 0, 3, 1, i386},
      {&iamcu_elf32_vec, "elf32-iamcu", 1, 6, 11, 12, 0, 0, 1, i386},
  };
  for (const VecCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.vec->target_name, c.name);
    EXPECT_EQ(c.vec->file_flavour, xol_target_elf_flavour);
    EXPECT_EQ(c.vec->data_order, XOL_ENDIAN_LITTLE);
    EXPECT_EQ(c.vec->match_rank, c.rank);
    EXPECT_EQ(c.vec->opposite_endian_twin, nullptr);
    const elf_backend_table *be = static_cast<const elf_backend_table *>(c.vec->backend_table);
    // A failed ASSERT leaves the whole test, so the rows after a null table go unchecked; the
    // alternative would be to dereference null just below.
    ASSERT_NE(be, nullptr);
    EXPECT_EQ(be->machine_code, c.machine);
    EXPECT_EQ(be->target_arch, c.arch);
    EXPECT_EQ(be->target_kind, c.kind);
    EXPECT_EQ(be->os_abi, c.os_abi);
    EXPECT_EQ(be->os_flavour, c.os_flavour);
    EXPECT_EQ(be->class_size_info->class_byte, c.elf_class);
    EXPECT_EQ(be->backend_flag_bits, c.flags);
    EXPECT_EQ(be->max_page_size, 0x1000u);
    EXPECT_EQ(be->common_page_size, 0x1000u);
    EXPECT_NE(be->info_to_howto, nullptr);
    EXPECT_NE(c.vec->howto_by_code, nullptr);
    EXPECT_NE(c.vec->synthetic_symbols, nullptr);
  }
  // The x86-64 family reads RELA only; i386 reads both kinds through one hook.
  EXPECT_EQ(static_cast<const elf_backend_table *>(x86_64_elf64_vec.backend_table)
                ->info_to_howto_rel,
            nullptr);
  const elf_backend_table *b32 =
      static_cast<const elf_backend_table *>(i386_elf32_vec.backend_table);
  EXPECT_EQ(b32->info_to_howto, b32->info_to_howto_rel);
}

// Both vectors carry machine 62 and arch 8 in the table above, so neither value can tell them
// apart; only the class differs. The same hook is asked in both orders, because a mixed pair must
// be refused whichever side is the input.
TEST(X86Vectors, X32AndX86_64RelocationsDoNotMix) {
  auto compatible = static_cast<const elf_backend_table *>(x86_64_elf64_vec.backend_table)
                        ->relocs_compatible;
  ASSERT_NE(compatible, nullptr);
  EXPECT_FALSE(compatible(&x86_64_elf32_vec, &x86_64_elf64_vec));
  EXPECT_FALSE(compatible(&x86_64_elf64_vec, &x86_64_elf32_vec));
  EXPECT_TRUE(compatible(&x86_64_elf64_vec, &x86_64_elf64_vec));
  EXPECT_TRUE(compatible(&x86_64_elf32_vec, &x86_64_elf32_vec));
}

TEST(X86Vectors, LargeCommonHooks) {
  const elf_backend_table *be =
      static_cast<const elf_backend_table *>(x86_64_elf64_vec.backend_table);
  // All four hooks are called below without further checks, so a missing one has to stop the test
  // here.
  ASSERT_TRUE(be->common_definition && be->common_section_index && be->common_section &&
              be->section_from_xol_section);
  elf_host_sym sym{};
  // Both common indices count as a common definition; an ordinary section index such as 1 does
  // not.
  sym.shndx = SHN_HOST_X86_64_LCOMMON;
  EXPECT_TRUE(be->common_definition(&sym));
  sym.shndx = SHN_HOST_COMMON;
  EXPECT_TRUE(be->common_definition(&sym));
  sym.shndx = 1;
  EXPECT_FALSE(be->common_definition(&sym));

  // The two section records differ only in SHF_X86_64_LARGE. That header flag, reached through
  // backend_data, is what makes the hooks pick the large common index and section for a and the
  // ordinary ones for b.
  elf_private_section_data large{}, small{};
  large.header.flags = SHF_X86_64_LARGE;
  asection a{}, b{};
  a.backend_data = &large;
  b.backend_data = &small;
  EXPECT_EQ(be->common_section_index(&a), SHN_HOST_X86_64_LCOMMON);
  EXPECT_EQ(be->common_section_index(&b), SHN_HOST_COMMON);
  EXPECT_EQ(be->common_section(&a), &_xol_elf_large_com_section);
  EXPECT_EQ(be->common_section(&b), xol_com_section_ptr);

  // 7 is a marker: a hook that accepts the section must overwrite it, and one that refuses must
  // leave it as it was.
  int index = 7;
  EXPECT_TRUE(be->section_from_xol_section(nullptr, &_xol_elf_large_com_section, &index));
  // The index is a signed int, so this value is held as -254; the cast compares the bit pattern
  // and avoids a signed against unsigned comparison.
  EXPECT_EQ((uint32_t)index, 0xffffff02u);
  index = 7;
  // Section a has the large flag but is not the large common section itself, so it gets no special
  // index.
  EXPECT_FALSE(be->section_from_xol_section(nullptr, &a, &index));
  EXPECT_EQ(index, 7);
  // The section itself: common, its own output section and section symbol.
  EXPECT_TRUE(_xol_elf_large_com_section.flags & SF_IS_COMMON);
  EXPECT_EQ(_xol_elf_large_com_section.out_section, &_xol_elf_large_com_section);
  ASSERT_NE(_xol_elf_large_com_section.symbol, nullptr);
  EXPECT_EQ(_xol_elf_large_com_section.symbol->section, &_xol_elf_large_com_section);
}

// An object with the large sections and a symbol of the large common
// index.
const char *const kLargeYaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data: ELFDATA2LSB
  Type: ET_REL
  Machine: EM_X86_64
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "b83c0000004831ff0f05"
  - Name: .ldata
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE, SHF_X86_64_LARGE ]
    AddressAlign: 8
    Content: "0100000000000000"
  - Name: .lrodata
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_X86_64_LARGE ]
    AddressAlign: 8
    Content: "0200000000000000"
Symbols:
  - Name: _start
    Type: STT_FUNC
    Section: .text
    Binding: STB_GLOBAL
  - Name: lcom
    Type: STT_OBJECT
    Index: 0xff02
    Binding: STB_GLOBAL
    Value: 16
    Size: 4096
)";

// Adding a symbol of the large common index gives it its input's
// LARGE_COMMON section, made large on first need, and its size as value;
// a link's entry for it is then a common of that section.
TEST(X86Vectors, LargeCommonAddSymbolHook) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::yaml2obj(kLargeYaml, dir.file("a.o")));
  xt::File in(dir.file("a.o"));
  ASSERT_TRUE(in);
  const elf_backend_table *be = elf_backend(in.get());
  ASSERT_NE(be->add_symbol_hook, nullptr);
  // The same values as lcom in the YAML: size 4096 and value 16. For a common symbol ELF keeps the
  // alignment in the value, which is why the hook has to replace 16 by the size.
  elf_host_sym sym{};
  sym.shndx = SHN_HOST_X86_64_LCOMMON;
  sym.size = 4096;
  const char *name = "lcom";
  uint32_t flags = 0;
  // Starting from the ordinary common section makes the hook's change of section visible.
  asection *sec = xol_com_section_ptr;
  xol_vma value = 16;
  ASSERT_TRUE(be->add_symbol_hook(in.get(), nullptr, &sym, &name, &flags, &sec, &value));
  ASSERT_NE(sec, nullptr);
  EXPECT_STREQ(sec->name, "LARGE_COMMON");
  EXPECT_EQ(sec->owner, in.get());
  EXPECT_EQ(sec->flags & (SF_ALLOC | SF_IS_COMMON | SF_LINKER_CREATED),
            SF_ALLOC | SF_IS_COMMON | SF_LINKER_CREATED);
  EXPECT_TRUE(elf_section_private(sec)->header.flags & SHF_X86_64_LARGE);
  EXPECT_EQ(value, 4096u);
  // A second large common of the same input must reuse the section made by the first call, so the
  // pointers are compared and not just the names.
  asection *again = xol_com_section_ptr;
  ASSERT_TRUE(be->add_symbol_hook(in.get(), nullptr, &sym, &name, &flags, &again, &value));
  EXPECT_EQ(again, sec);
  // Other symbols pass unchanged.
  sym.shndx = SHN_HOST_COMMON;
  asection *plain = xol_com_section_ptr;
  // sym.size is still 4096 here, so a value that stays 8 proves that the hook did not copy the
  // size for an ordinary common.
  value = 8;
  ASSERT_TRUE(be->add_symbol_hook(in.get(), nullptr, &sym, &name, &flags, &plain, &value));
  EXPECT_EQ(plain, xol_com_section_ptr);
  EXPECT_EQ(value, 8u);

  // Through a link: the entry is a common of the input's LARGE_COMMON.
  xt::File other(dir.file("a.o"));
  ASSERT_TRUE(other);
  xol *out = xol_openw(dir.file("out").c_str(), "elf64-x86-64");
  ASSERT_TRUE(out && xol_set_format(out, xol_object));
  xol_link_context info{};
  info.output_file = out;
  info.first_input = other.get();
  // The output's target makes the table, and it must be in place before add_link_symbols enters
  // the input's symbols into it.
  info.link_table = out->target->new_link_table(out);
  ASSERT_NE(info.link_table, nullptr);
  ASSERT_TRUE(other->target->add_link_symbols(other.get(), &info));
  xol_link_entry *h = xol_link_hash_lookup(info.link_table, "lcom", false, false, false);
  ASSERT_NE(h, nullptr);
  // The kind is asserted before u.c is read, since that union member is meaningful only for a
  // common entry.
  ASSERT_EQ(h->kind, link_hash_common);
  EXPECT_EQ(h->u.c.size, 4096u);
  ASSERT_NE(h->u.c.p->section, nullptr);
  EXPECT_STREQ(h->u.c.p->section->name, "LARGE_COMMON");
  EXPECT_EQ(h->u.c.p->section->owner, other.get());
  xol_close_all_done(out);
}

// A common met again in the other model: an ordinary common after a large
// one moves to the old input's COMMON; a large one after an ordinary one
// stays ordinary; definitions are left alone.
TEST(X86Vectors, LargeCommonMergeSymbolHook) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::yaml2obj(kLargeYaml, dir.file("a.o")));
  xt::File in(dir.file("a.o"));
  ASSERT_TRUE(in);
  const elf_backend_table *be = elf_backend(in.get());
  ASSERT_TRUE(be->merge_symbol && be->add_symbol_hook);
  elf_host_sym lsym{};
  lsym.shndx = SHN_HOST_X86_64_LCOMMON;
  const char *name = "c";
  uint32_t flags = 0;
  asection *large = xol_com_section_ptr;
  xol_vma value = 0;
  // Used here only to obtain the input's LARGE_COMMON section; the merge calls below need a real
  // one to move symbols out of.
  ASSERT_TRUE(be->add_symbol_hook(in.get(), nullptr, &lsym, &name, &flags, &large, &value));

  // The entry points at this local record, so whatever the hook does to the old symbol's section
  // shows up in rec.section.
  link_common_record rec{3, large};
  elf_link_entry h{};
  h.root.kind = link_hash_common;
  h.root.u.c.p = &rec;
  elf_host_sym sym{};
  sym.shndx = SHN_HOST_COMMON;
  asection *newsec = xol_com_section_ptr;
  // Old large, new ordinary: the record moves to a COMMON section owned by the old input, while
  // the new symbol's section stays as passed.
  ASSERT_TRUE(be->merge_symbol(&h, &sym, &newsec, false, false, in.get(), large));
  ASSERT_NE(rec.section, large);
  EXPECT_STREQ(rec.section->name, "COMMON");
  EXPECT_EQ(rec.section->owner, in.get());
  // Exact equality: unlike LARGE_COMMON, this section carries neither SF_IS_COMMON nor
  // SF_LINKER_CREATED.
  EXPECT_EQ(rec.section->flags, SF_ALLOC);
  EXPECT_EQ(newsec, xol_com_section_ptr);

  // The previous call moved the record, so both sides are set again for the reverse case: old
  // ordinary, new large. This time newsec is the one that changes, and the old entry keeps its
  // section.
  rec.section = xol_com_section_ptr;
  newsec = large;
  ASSERT_TRUE(be->merge_symbol(&h, &lsym, &newsec, false, false, in.get(), xol_com_section_ptr));
  EXPECT_EQ(newsec, xol_com_section_ptr);
  EXPECT_EQ(rec.section, xol_com_section_ptr);

  // A definition on either side: nothing moves.
  newsec = large;
  // Same arguments as the call before except for the first flag, now true; newsec staying large
  // shows that this flag alone switches the move off.
  ASSERT_TRUE(be->merge_symbol(&h, &lsym, &newsec, true, false, in.get(), xol_com_section_ptr));
  EXPECT_EQ(newsec, large);
}

// Each loaded .lrodata and .ldata of an output asks for one program header
// more.
TEST(X86Vectors, LargeSectionsReserveProgramHeaders) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::yaml2obj(kLargeYaml, dir.file("a.o")));
  // The drop text is matched as a prefix. "  - Name: .l" hits both .ldata and .lrodata but not the
  // symbol lcom, which has no dot. The symbol therefore stays in all three objects, and the last
  // case also shows that a large common alone asks for no header.
  struct {
    const char *name;
    const char *drop;  // the sections taken out of the object
    int headers;
  } cases[] = {{"both", nullptr, 2},
               {"no .lrodata", "  - Name: .lrodata\n", 1},
               {"neither", "  - Name: .l", 0}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The object without the dropped sections (each is five lines long).
    std::string yaml = kLargeYaml;
    if (c.drop)
      for (size_t at; (at = yaml.find(c.drop)) != std::string::npos;) {
        // The match begins at the start of a line, so stepping over five newlines ends just after
        // the section's Content line. The search then starts again from the top: for "neither" the
        // first pass removes .ldata, the second .lrodata, and the third finds nothing.
        size_t end = at;
        for (int i = 0; i < 5; i++)
          end = yaml.find('\n', end) + 1;
        yaml.erase(at, end - at);
      }
    std::string obj = dir.file("b.o"), exe = dir.file("b");
    ASSERT_TRUE(xt::yaml2obj(yaml, obj));
    ASSERT_EQ(xt::run(xt::quote(xt::tool_path("xol-link")) + " -o " + xt::quote(exe) + " " +
                      xt::quote(obj))
                  .status,
              0);
    // The hook is asked about the linked output, not the object, because it counts the sections of
    // the file that is to get the headers.
    xt::File f(exe);
    ASSERT_TRUE(f);
    const elf_backend_table *be = elf_backend(f.get());
    ASSERT_NE(be->additional_program_headers, nullptr);
    EXPECT_EQ(be->additional_program_headers(f.get(), nullptr), c.headers);
  }
}

// The i386 writer gives a section named .reloc the type of plain data (the
// generic writer would take the name for a relocation section).
TEST(X86Vectors, I386RelocSectionIsPlainData) {
  xt::TempDir dir;
  for (const xol_target *vec : {&i386_elf32_vec, &i386_elf32_fbsd_vec, &iamcu_elf32_vec}) {
    SCOPED_TRACE(vec->target_name);
    std::string path = dir.file("o.o");
    xol *d = xol_openw(path.c_str(), "elf32-i386");
    ASSERT_NE(d, nullptr);
    // The file is opened under one fixed name and the vector swapped in before the format is set,
    // so the object is set up and written by the vector under test.
    d->target = vec;
    ASSERT_TRUE(xol_set_format(d, xol_object));
    asection *s = xol_make_section_with_flags(d, ".reloc", SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS |
                                                               SF_READONLY | SF_DATA);
    ASSERT_NE(s, nullptr);
    static const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The size comes before the contents, which must fit inside it.
    ASSERT_TRUE(xol_set_section_size(s, sizeof bytes));
    ASSERT_TRUE(xol_set_section_contents(d, s, bytes, 0, sizeof bytes));
    // Closing finishes the file, so it has to happen before llvm-readelf runs. Each round reuses
    // the same path.
    ASSERT_TRUE(xol_close(d));
    xt::RunResult r = xt::run("llvm-readelf -S " + xt::quote(path));
    ASSERT_EQ(r.status, 0);
    bool seen = false;
    // The blanks around the name keep longer names from matching, and seen keeps the test from
    // passing when the section is not listed at all.
    for (const std::string &line : xt::split_lines(r.out))
      if (line.find(" .reloc ") != std::string::npos) {
        seen = true;
        EXPECT_NE(line.find("PROGBITS"), std::string::npos) << line;
      }
    EXPECT_TRUE(seen) << r.out;
  }
}

// The type is pasted in as text, so a symbolic name and a bare number such as 0x70000005 both
// work. The raw string stops right after "Type: "; the rest is appended with the indentation that
// the YAML needs.
std::string one_section_yaml(const char *type, const char *flags = "[ ]") {
  return std::string(R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_X86_64
Sections:
  - Name: .special
    Type: )") + type + "\n    Flags: " + flags + "\n    Size: 8\n";
}

TEST(X86Vectors, ProcessorSectionTypes) {
  xt::TempDir dir;
  // The unwind-table type and packed relative relocations are sections.
  for (const char *type : {"SHT_X86_64_UNWIND", "SHT_RELR"}) {
    ASSERT_TRUE(xt::yaml2obj(one_section_yaml(type), dir.file("a.o")));
    xt::File f(dir.file("a.o"), "elf64-x86-64");
    ASSERT_TRUE(f) << type;
    EXPECT_NE(xol_get_section_by_name(f.get(), ".special"), nullptr) << type;
  }
  // Another processor type is refused by the x86-64 target; the file is
  // then left to the generic ELF targets.
  ASSERT_TRUE(xt::yaml2obj(one_section_yaml("0x70000005"), dir.file("b.o")));
  // Set up before the file is opened, since the message it must catch is issued during
  // recognition.
  xt::Messages err;
  xt::File f(dir.file("b.o"), "elf64-x86-64");
  ASSERT_TRUE(f);
  EXPECT_STRNE(f->target->target_name, "elf64-x86-64");
  EXPECT_NE(err.text().find("unknown type [0x70000005] section `.special'"), std::string::npos)
      << err.text();
}

TEST(X86Vectors, RecognitionSetsTheMachine) {
  struct {
    const char *flags, *target, *printable;
  } cases[] = {{"--target=x86_64-linux-gnu", "elf64-x86-64", "i386:x86-64"},
               {"--target=x86_64-linux-gnux32", "elf32-x86-64", "i386:x64-32"},
               {"--target=i386-linux-gnu", "elf32-i386", "i386"}};
  for (auto &c : cases) {
    xt::TempDir dir;
    ASSERT_TRUE(xt::compile("int x = 1;\n", "a.c", std::string("-c ") + c.flags,
                            dir.file("a.o"), dir));
    // No target is named, so the vector and the machine both come from recognition. The first two
    // cases are the same processor and differ in ELF class, which must lead to different vectors
    // and printable names.
    xt::File f(dir.file("a.o"));
    ASSERT_TRUE(f) << c.flags;
    EXPECT_STREQ(f->target->target_name, c.target);
    EXPECT_STREQ(xol_printable_name(f.get()), c.printable);
  }
}

TEST(X86Vectors, PageSizeSettersChangeTheTargetsTables) {
  struct {
    const char *target;
  } cases[] = {{"elf64-x86-64"}, {"elf32-i386"}, {"elf32-x86-64"}, {"elf32-iamcu"}};
  for (auto &c : cases) {
    // The old sizes are saved first because the setters change tables that other tests read:
    // ConstantsOfEveryVector expects 0x1000 for both.
    xol_vma max = xol_emul_get_maxpagesize(c.target);
    xol_vma common = xol_emul_get_commonpagesize(c.target, false);
    ASSERT_NE(max, 0u) << c.target;
    // The two new sizes differ, so a setter that wrote the other's field would be noticed. Only
    // EXPECT is used until the old values are back, so a failed check cannot skip the restore.
    xol_emul_set_maxpagesize(c.target, 0x200000);
    xol_emul_set_commonpagesize(c.target, 0x2000);
    EXPECT_EQ(xol_emul_get_maxpagesize(c.target), 0x200000u) << c.target;
    EXPECT_EQ(xol_emul_get_commonpagesize(c.target, false), 0x2000u) << c.target;
    xol_emul_set_maxpagesize(c.target, max);
    xol_emul_set_commonpagesize(c.target, common);
    EXPECT_EQ(xol_emul_get_maxpagesize(c.target), max);
  }
}

}  // namespace
