// PE/COFF objects, big objects, images, DLLs, import libraries and resource
// objects read through the public interface, compared with llvm-readobj,
// llvm-nm and llvm-addr2line on the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "coff/coff_fixtures.h"

using namespace coff_test;

namespace {

// Opens each fixture and compares the target the library chose with the one the fixture table
// expects, then checks format, architecture and machine. Each file gets its own trace, so a
// failure names the fixture it came from.
TEST(CoffRecognition, EveryFixtureGetsItsTarget) {
  ASSERT_TRUE(made());
  for (const Fixture &f : fixtures()) {
    SCOPED_TRACE(f.name);
    // A null name leaves the choice of target to automatic recognition, which is what is under
    // test. The i386 big object has to be named, because the library refuses it otherwise, as the
    // next test shows.
    const char *named = f.target == "pe-bigobj-i386" ? "pe-bigobj-i386" : nullptr;
    Opened o(path(f.name), named);
    ASSERT_NE(o.d, nullptr) << xol_errmsg(xol_get_error());
    EXPECT_STREQ(o.d->target->target_name, f.target.c_str());
    EXPECT_EQ(o.d->format, xol_object);
    EXPECT_EQ(xol_get_arch(o.d), xol_arch_i386);
    // Both sides are booleans, so this works in both directions: x86-64 targets must report
    // machine 8 and the i386 ones must report something else.
    EXPECT_EQ(xol_get_mach(o.d) == 8, f.target.find("x86-64") != std::string::npos);
  }
}

// The big-object i386 target is exported but left out of automatic
// recognition: unnamed, its files are not recognised.
TEST(CoffRecognition, BigObjectI386OnlyWhenNamed) {
  ASSERT_TRUE(made());
  xol *d = xol_openr(path("big32.o").c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(xol_check_format(d, xol_object));
  xol_close(d);
}

// An object of more sections than the normal header can count.
TEST(CoffRecognition, ManySectionsInABigObject) {
  ASSERT_TRUE(made());
  Opened o(path("many64.o"));
  ASSERT_NE(o.d, nullptr);
  EXPECT_STREQ(o.d->target->target_name, "pe-bigobj-x86-64");
  auto hdr = readobj_blocks("--file-headers", path("many64.o"), "ImageFileHeader");
  ASSERT_EQ(hdr.size(), 1u);
  EXPECT_EQ(o.d->section_count, number(hdr[0]["SectionCount"]));
  // 65279 is 0xfeff, the highest section number that the normal format can give to a real section.
  // A smaller count here would mean that the fixture no longer needs the big-object format.
  EXPECT_GT(o.d->section_count, 65279u);
  ASSERT_TRUE(o.read_symbols());
  asection *last = o.d->last_section;
  EXPECT_STREQ(last->name, ".d$65299");
  // Section numbers in the file start at 1, so the last section's index equals the count. A
  // mismatch would show a section lost or a number cut to 16 bits.
  EXPECT_EQ(last->format_index, static_cast<int>(o.d->section_count));
}

// An object of many sections, most sharing their name with others: each
// name finds all its sections, in the order an object of few gives them.
TEST(CoffRead, SectionsOfOneNameInAnObjectOfMany) {
  xt::TempDir dir;
  std::string text;
  // Makes 600 COMDAT sections that all have the name .text and differ by their symbols f0 to f599.
  // Every third round adds a data section with a name of its own, 200 in all, so names with one
  // section and a name with hundreds are looked up in the same object.
  for (int i = 0; i < 600; i++) {
    const std::string f = "f" + std::to_string(i);
    text += ".section .text,\"xr\",discard," + f + "\n.globl " + f + "\n" + f + ":\nret\n";
    if (i % 3 == 0)
      text += ".section .data$" + std::to_string(i) + ",\"dw\"\n.byte 1\n";
  }
  xt::write_file(dir.file("many.s"), text);
  const std::string obj = dir.file("many.o");
  xt::RunResult r = xt::run("clang -c --target=x86_64-pc-windows-msvc " +
                            xt::quote(dir.file("many.s")) + " -o " + xt::quote(obj) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  // Maps each name to its section numbers in file order. The name is cut at its first space, which
  // drops the byte dump llvm-readobj prints after it.
  std::map<std::string, std::vector<int>> expected;
  for (const Block &b : readobj_blocks("--sections", obj, "Section"))
    expected[b.at("Name").substr(0, b.at("Name").find(' '))].push_back(number(b.at("Number")));
  ASSERT_EQ(expected[".text"].size(), 601u);  // and the default one
  Opened o(obj);
  ASSERT_NE(o.d, nullptr) << xol_errmsg(xol_get_error());
  // 600 text sections and 200 data sections are the least there can be; the assembler's default
  // sections come on top.
  ASSERT_GE(o.d->section_count, 800u);
  for (const auto &[name, numbers] : expected) {
    std::vector<int> found;
    for (asection *s = xol_get_section_by_name(o.d, name.c_str()); s;
         s = xol_get_next_section_by_name(o.d, s))
      found.push_back(s->format_index);
    // The first made comes first; each later one goes in right after it.
    std::vector<int> want(numbers.begin(), numbers.begin() + 1);
    // Appends the remaining numbers backwards, stopping before the first. Numbers 1, 4, 5 give 1,
    // then 5, 4, because inserting right after the first section pushes earlier insertions back.
    // With a single number the reversed range is empty and nothing is added.
    want.insert(want.end(), numbers.rbegin(), numbers.rend() - 1);
    EXPECT_EQ(found, want) << name;
  }
}

// Fewer sections than a big object needs, but more than 32767: section
// numbers up to 0xfeff are sections, not negative special numbers.  The
// last section is a COMDAT whose symbol comes long after its section's own.
TEST(CoffRead, SectionNumbersPast32767) {
  xt::TempDir dir;
  std::string text;
  // Makes 39,999 data sections: past the signed 16-bit limit of 32767 but below 0xfeff, so the
  // normal format still holds them. The symbol mid sits in .data$33000; a number such as 33000
  // read as signed 16-bit would come out as -32536.
  for (int i = 1; i < 40000; i++) {
    text += ".section .data$" + std::to_string(i) + ",\"dw\"\n";
    if (i == 33000)
      text += ".globl mid\nmid:\n";
    text += ".byte 1\n";
  }
  text += ".section .text$deep,\"xr\",discard,deep\n.globl deep\ndeep:\nret\n";
  xt::write_file(dir.file("deep.s"), text);
  const std::string obj = dir.file("deep.o");
  xt::RunResult r = xt::run("clang -c --target=x86_64-pc-windows-msvc " +
                            xt::quote(dir.file("deep.s")) + " -o " + xt::quote(obj) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  Opened o(obj);
  ASSERT_NE(o.d, nullptr) << xol_errmsg(xol_get_error());
  // The point of the test is lost if the file is a big object, whose section numbers are wider, so
  // the normal target is required.
  EXPECT_STREQ(o.d->target->target_name, "pe-x86-64");
  ASSERT_TRUE(o.read_symbols());
  std::map<std::string, long long> want;
  for (Block &b : readobj_blocks("--symbols", obj, "Symbol"))
    if (b["Name"] == "mid" || b["Name"] == "deep")
      want[b["Name"]] = paren_number(b["Section"]);
  ASSERT_EQ(want.size(), 2u);
  // Guards the test itself: if the assembler numbered mid's section at or below 32767, a signed
  // read would pass unnoticed.
  EXPECT_GT(want["mid"], 32767);
  int found = 0;
  for (asymbol *sym : o.syms) {
    std::string name = sym->name;
    if (name != "mid" && name != "deep")
      continue;
    found++;
    // A section number mistaken for a special one could leave the symbol undefined, so this is
    // ruled out before the section's index and name are compared.
    ASSERT_FALSE(xol_is_und_section(sym->section)) << name;
    EXPECT_EQ(sym->section->format_index, want[name]) << name;
    EXPECT_STREQ(sym->section->name, name == "mid" ? ".data$33000" : ".text$deep");
  }
  // Each name must turn up exactly once; otherwise the loop could pass without having compared
  // anything.
  EXPECT_EQ(found, 2);
  asection *deep = o.d->last_section;
  ASSERT_STREQ(deep->name, ".text$deep");
  EXPECT_STREQ(xol_coff_group_name(o.d, deep), "deep");
}

// Returns the preferred load address from the optional header, or 0 when llvm-readobj reports no
// such header.
uint64_t image_base(const std::string &file) {
  auto hdr = readobj_blocks("--file-headers", file, "ImageOptionalHeader");
  return hdr.empty() ? 0 : number(hdr[0]["ImageBase"]);
}

// Walks the library's section list alongside llvm-readobj's blocks, which are in the same order,
// and derives the expected address, size and flags from the raw header fields.
TEST(CoffRead, SectionsMatchReadobj) {
  ASSERT_TRUE(made());
  for (const Fixture &f : fixtures()) {
    SCOPED_TRACE(f.name);
    Opened o(path(f.name), f.target.c_str());
    ASSERT_NE(o.d, nullptr);
    auto want = readobj_blocks("--sections", path(f.name), "Section");
    // The walk below indexes want without a bounds check of its own, so the counts have to agree
    // first.
    ASSERT_EQ(o.d->section_count, want.size());
    uint64_t base = f.image ? image_base(path(f.name)) : 0;
    size_t i = 0;
    for (asection *s = o.d->first_section; s; s = s->next, i++) {
      Block &w = want[i];
      // Cuts at the last " (", where the byte dump of the name starts, so a space or parenthesis
      // inside the name itself does no harm.
      std::string name = w["Name"].substr(0, w["Name"].rfind(" ("));
      EXPECT_EQ(s->name, name);
      EXPECT_EQ(s->format_index, number(w["Number"]));
      uint64_t va = number(w["VirtualAddress"]);
      // Headers hold addresses relative to the image base while the library gives absolute ones.
      // With base 0x140000000, 0x1000 becomes 0x140001000. A header address of 0 stays 0 and does
      // not become the base; for objects the base is 0 anyway.
      EXPECT_EQ(s->vma, va ? va + base : 0) << name;
      uint64_t raw = number(w["RawDataSize"]), virt = number(w["VirtualSize"]);
      uint64_t chars = paren_number(w["Characteristics"]);
      // The raw size is the rule and a nonzero virtual size replaces it in three cases: an object
      // section with bit 0x80, an image section with that bit and no raw data, and an image
      // section whose raw data is longer than its virtual size. In an image, raw 0x200 with
      // virtual 0x1c gives 0x1c, while raw 0x200 with virtual 0x1234 stays 0x200.
      uint64_t size = raw;
      if (virt && ((!f.image && (chars & 0x80)) || (f.image && (chars & 0x80) && raw == 0) ||
                   (f.image && raw > virt)))
        size = virt;
      EXPECT_EQ(s->size, size) << name;
      EXPECT_EQ(s->reloc_count, number(w["RelocationCount"])) << name;
      EXPECT_EQ((s->flags & SF_CODE) != 0, (chars & 0x20) != 0) << name;
      EXPECT_EQ((s->flags & SF_READONLY) == 0, (chars & 0x80000000u) != 0) << name;
      // COMDAT sections of selection 1 and 5 are not link-once.
      if (s->flags & SF_LINK_ONCE)
        EXPECT_TRUE(chars & 0x1000) << name;
      // The four bits from bit 20 hold the alignment's power of two plus one, so 5 means
      // align_power 4, or 16 bytes. Zero states no alignment, and then the library's value is not
      // checked.
      unsigned align = (chars >> 20) & 0xf;
      if (align)
        EXPECT_EQ(s->align_power, align - 1) << name;
      // Reads the contents where the section has any. The library allocates the buffer and the
      // caller frees it; starting from null keeps the free harmless if a failed call leaves the
      // pointer alone.
      if (s->size && (s->flags & SF_HAS_CONTENTS)) {
        unsigned char *buf = nullptr;
        EXPECT_TRUE(xol_malloc_and_get_section(o.d, s, &buf)) << name;
        free(buf);
      }
    }
  }
}

// Compares the symbols twice over: the raw record fetched back through the symbol, field by field,
// and the section the library assigned from that record. Auxiliary records are reached by index
// through their symbol and are not entries of the symbol list.
TEST(CoffRead, SymbolsMatchReadobj) {
  ASSERT_TRUE(made());
  for (const Fixture &f : fixtures()) {
    SCOPED_TRACE(f.name);
    Opened o(path(f.name), f.target.c_str());
    ASSERT_NE(o.d, nullptr);
    ASSERT_TRUE(o.read_symbols());
    auto want = readobj_blocks("--symbols", path(f.name), "Symbol");
    // llvm-readobj prints one block per symbol with its auxiliary records nested inside, so the
    // sizes agree only if the library leaves auxiliary records out of its list too.
    ASSERT_EQ(o.syms.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      Block &w = want[i];
      asymbol *sym = o.syms[i];
      internal_syment se;
      ASSERT_TRUE(xol_coff_get_syment(o.d, sym, &se));
      std::string name = w["Name"];
      // For a source-file symbol the library gives the file name held in the auxiliary records as
      // the symbol's name, so that is what must be compared.
      if (w.count("FileName"))
        name = w["FileName"];
      EXPECT_EQ(sym->name, name);
      EXPECT_EQ(se.value, static_cast<uint64_t>(number(w["Value"]))) << name;
      EXPECT_EQ(se.section_number, paren_number(w["Section"])) << name;
      EXPECT_EQ(se.storage_class, paren_number(w["StorageClass"])) << name;
      EXPECT_EQ(se.aux_count, number(w["AuxSymbolCount"])) << name;
      int sec = se.section_number;
      // An external symbol (class 2) with section number 0 has two meanings: a nonzero value makes
      // it common, the value being its size, and zero makes it undefined. Positive numbers must
      // lead to the section with that index; the negative special numbers are not checked here.
      if (se.storage_class == 2 && sec == 0)
        EXPECT_TRUE(se.value ? xol_is_com_section(sym->section)
                             : xol_is_und_section(sym->section))
            << name;
      else if (sec > 0)
        EXPECT_EQ(sym->section->format_index, sec) << name;
      if (w.count("AuxSectionDef")) {
        internal_aux_entry aux;
        ASSERT_TRUE(xol_coff_get_auxent(o.d, sym, 0, &aux));
        EXPECT_EQ(aux.section.length, static_cast<uint64_t>(number(w["Length"]))) << name;
        EXPECT_EQ(aux.section.selection, number(w["Selection"])) << name;
      }
      // A weak external's auxiliary record points to its fallback symbol by table index. It is
      // compared with the index llvm-readobj prints beside the linked symbol's name.
      if (w.count("AuxWeakExternal")) {
        internal_aux_entry aux;
        ASSERT_TRUE(xol_coff_get_auxent(o.d, sym, 0, &aux));
        EXPECT_EQ(aux.symbol.tag_index, static_cast<uint64_t>(paren_number(w["Linked"])));
      }
      // Valid indexes run from 0 to aux_count - 1. The first index past the end and -1 must both
      // be refused; for a symbol without auxiliary records, index 0 is already past the end.
      internal_aux_entry aux;
      EXPECT_FALSE(xol_coff_get_auxent(o.d, sym, se.aux_count, &aux));
      EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
      EXPECT_FALSE(xol_coff_get_auxent(o.d, sym, -1, &aux));
    }
  }
}

// Relocations match llvm-readobj's offsets, kinds and symbols. Without a
// symbol table they are decoded for the call only, from sections of few
// records (a buffer on the stack) and of many (.debug_info of the C++
// objects): offsets and kinds are still llvm-readobj's.
TEST(CoffRead, RelocationsMatchReadobj) {
  ASSERT_TRUE(made());
  // Runs the whole comparison twice, since passing a null symbol table takes a different route
  // through the library.
  for (bool with_symbols : {true, false}) {
    SCOPED_TRACE(with_symbols ? "with symbols" : "without symbols");
    bool many = false;
    for (const Fixture &f : fixtures()) {
      if (f.image)
        continue;
      SCOPED_TRACE(f.name);
      Opened o(path(f.name), f.target.c_str());
      ASSERT_NE(o.d, nullptr);
      if (with_symbols)
        ASSERT_TRUE(o.read_symbols());
      auto want = readobj_blocks("--relocations --expand-relocs", path(f.name), "Relocation");
      // Counts relocations across all sections of the file, because llvm-readobj's blocks come as
      // one flat list. It is therefore not reset for each section.
      size_t i = 0;
      for (asection *s = o.d->first_section; s; s = s->next) {
        long size = xol_get_reloc_upper_bound(o.d, s);
        ASSERT_GE(size, 0);
        // The upper bound is in bytes, so it is divided by the pointer size to get the number of
        // slots.
        std::vector<xol_reloc_entry *> rel(static_cast<size_t>(size) / sizeof(void *));
        long n = xol_canonicalize_reloc(o.d, s, rel.data(), with_symbols ? o.syms.data() : nullptr);
        ASSERT_EQ(n, s->reloc_count);
        // Records that some section had more than 64 relocations. Without one, the run would
        // exercise short sections alone, and the check after the loop would fail.
        many = many || n > 64;
        for (long k = 0; k < n; k++, i++) {
          ASSERT_LT(i, want.size());
          Block &w = want[i];
          EXPECT_EQ(rel[k]->address, static_cast<uint64_t>(number(w["Offset"]))) << s->name;
          EXPECT_EQ(rel[k]->howto->type, paren_number(w["Type"])) << s->name;
          if (with_symbols)
            EXPECT_STREQ((*rel[k]->symbol_slot)->name, w["Symbol"].c_str()) << s->name;
        }
      }
      // Blocks left over would be relocations that llvm-readobj sees and the library missed.
      EXPECT_EQ(i, want.size());
    }
    EXPECT_TRUE(many);
  }
}

// Relocations asked for without a symbol table, of files open together,
// one section of each file in turn: each call's entries are right, also
// after a larger section of another file and after the file that made the
// last ones has closed.
TEST(CoffRead, RelocationsWithoutSymbolsOfFilesOpenTogether) {
  ASSERT_TRUE(made());
  struct Input {
    // Held by pointer so that moving an Input into the vector leaves the open file, and the
    // section pointers taken from it, where they are.
    std::unique_ptr<Opened> o;
    std::vector<Block> want;
    std::vector<asection *> secs;  // those with relocations
    std::vector<size_t> first;     // where each one's blocks start in want
  };
  std::vector<Input> ins;
  for (const Fixture &f : fixtures()) {
    if (f.image)
      continue;
    Input in;
    in.o = std::make_unique<Opened>(path(f.name), f.target.c_str());
    ASSERT_NE(in.o->d, nullptr) << f.name;
    in.want = readobj_blocks("--relocations --expand-relocs", path(f.name), "Relocation");
    // Running offset into want. Sections with 3, 0 and 2 relocations give first = 0, 3; the empty
    // one is skipped and takes no blocks.
    size_t at = 0;
    for (asection *s = in.o->d->first_section; s; s = s->next)
      if (s->reloc_count) {
        in.secs.push_back(s);
        in.first.push_back(at);
        at += s->reloc_count;
      }
    ASSERT_EQ(at, in.want.size()) << f.name;
    if (!in.secs.empty())
      ins.push_back(std::move(in));
  }
  ASSERT_GE(ins.size(), 2u);
  // Asks for one section's relocations with no symbol table and compares them at once, before
  // another call can replace them. A fatal assertion in here ends this call alone, not the test.
  auto check = [](Input &in, size_t k) {
    asection *s = in.secs[k];
    // One slot more than there are relocations, for the null pointer that ends the list and is
    // checked last.
    std::vector<xol_reloc_entry *> rel(s->reloc_count + 1);
    ASSERT_EQ(xol_canonicalize_reloc(in.o->d, s, rel.data(), nullptr), s->reloc_count);
    for (uint32_t j = 0; j < s->reloc_count; j++) {
      Block &w = in.want[in.first[k] + j];
      EXPECT_EQ(rel[j]->address, static_cast<uint64_t>(number(w["Offset"]))) << s->name;
      EXPECT_EQ(rel[j]->howto->type, paren_number(w["Type"])) << s->name;
    }
    EXPECT_EQ(rel[s->reloc_count], nullptr);
  };
  // The files have different numbers of sections, so the rounds follow the largest. Two files with
  // 2 and 3 sections are asked in the order A0, B0, A1, B1, B2.
  size_t rounds = 0;
  for (const Input &in : ins)
    rounds = std::max(rounds, in.secs.size());
  for (size_t k = 0; k < rounds; k++)
    for (Input &in : ins)
      if (k < in.secs.size())
        check(in, k);
  // The file asked last closes; the others' sections are read again.
  check(ins.back(), 0);
  // The entry stays in the vector with its file gone, which is why the loop after it stops one
  // short of the end. Having at least two inputs guarantees that some file is still open to be
  // read.
  ins.back().o.reset();
  for (size_t i = 0; i + 1 < ins.size(); i++)
    for (size_t k = 0; k < ins[i].secs.size(); k++)
      check(ins[i], k);
}

// llvm-nm's undefined and common symbols are the library's.
TEST(CoffRead, UndefinedAndCommonSymbolsMatchNm) {
  ASSERT_TRUE(made());
  for (const Fixture &f : fixtures()) {
    if (f.image)
      continue;
    SCOPED_TRACE(f.name);
    Opened o(path(f.name), f.target.c_str());
    ASSERT_NE(o.d, nullptr);
    ASSERT_TRUE(o.read_symbols());
    // Sets are compared because the two listings need not share an order, and a name that occurs
    // twice counts once.
    std::set<std::string> und, com, want_und, want_com;
    for (asymbol *s : o.syms) {
      if (xol_is_und_section(s->section))
        und.insert(s->name);
      if (xol_is_com_section(s->section))
        com.insert(s->name);
    }
    // Takes the name after the last space and the type letter just before that space. In
    // "0000000000000010 T main" the last space is at 18, so the letter is at 17. Lines too short
    // to hold a letter are passed over.
    for (const std::string &line : xt::split_lines(xt::run("llvm-nm " + xt::quote(path(f.name))).out)) {
      size_t name_at = line.rfind(' ');
      if (name_at == std::string::npos || name_at < 2)
        continue;
      char type = line[name_at - 1];
      std::string name = line.substr(name_at + 1);
      // Weak symbols without a definition, shown as w, are in the undefined section for the
      // library, so they belong with U.
      if (type == 'U' || type == 'w')
        want_und.insert(name);
      if (type == 'C')
        want_com.insert(name);
    }
    EXPECT_EQ(und, want_und);
    EXPECT_EQ(com, want_com);
  }
}

// Canonical values relative to their section, kinds by code and name.
TEST(CoffRead, RelocationKindLookups) {
  ASSERT_TRUE(made());
  Opened x64(path("mingw64.o")), x86(path("mingw32.o"));
  ASSERT_NE(x64.d, nullptr);
  ASSERT_NE(x86.d, nullptr);
  // The same generic code maps to different numbers on the two machines: XOL_RELOC_RVA is type 3
  // on x86-64 and 7 on i386, and XOL_RELOC_32_PCREL is 4 and 20. A table mixed up between targets
  // would show here.
  struct Case {
    xol *d;
    xol_reloc_code code;
    unsigned type;
  } cases[] = {{x64.d, XOL_RELOC_RVA, 3},       {x64.d, XOL_RELOC_32_PCREL, 4},
               {x64.d, XOL_RELOC_64, 1},        {x64.d, XOL_RELOC_X86_64_32S, 17},
               {x86.d, XOL_RELOC_RVA, 7},       {x86.d, XOL_RELOC_32, 6},
               {x86.d, XOL_RELOC_32_PCREL, 20}, {x86.d, XOL_RELOC_32_SECREL, 11}};
  for (const Case &c : cases) {
    const xol_reloc_howto *h = xol_reloc_type_lookup(c.d, c.code);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type, c.type);
  }
  EXPECT_EQ(xol_reloc_name_lookup(x86.d, "DIR32")->type, 6u);
  EXPECT_EQ(xol_reloc_name_lookup(x64.d, "R_X86_64_PC32")->type, 4u);
  // An unknown name must give null and not some default kind.
  EXPECT_EQ(xol_reloc_name_lookup(x64.d, "no such kind"), nullptr);
}

// The COMDAT records of a big object are those of the same object in the
// normal format: names, selections and associations.
TEST(CoffRead, BigObjectComdatsLikeTheObject) {
  xt::TempDir dir;
  xt::write_file(dir.file("c.s"),
                 ".section .text$f,\"xr\",discard,f\n.globl f\nf:\nret\n"
                 ".section .xdata$f,\"dr\",associative,f\n.long 1\n"
                 ".section .text$g,\"xr\",one_only,g\n.globl g\ng:\nret\n"
                 ".section .text$h,\"xr\",same_size,h\n.globl h\nh:\nret\n"
                 ".section .pdata$h,\"dr\",associative,h\n.long 2\n");
  const std::string obj = dir.file("c.o"), big = dir.file("cbig.o");
  xt::RunResult r = xt::run("clang -c --target=x86_64-pc-windows-msvc " +
                            xt::quote(dir.file("c.s")) + " -o " + xt::quote(obj) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(write_big_object(obj, big));
  Opened small(obj), large(big);
  ASSERT_NE(small.d, nullptr);
  ASSERT_NE(large.d, nullptr);
  EXPECT_STREQ(large.d->target->target_name, "pe-bigobj-x86-64");
  int comdats = 0;
  asection *a = small.d->first_section, *b = large.d->first_section;
  // Steps through both files together, since the big object is written from the small one and must
  // keep its section order. After the loop both pointers must be null, which shows that neither
  // file has extra sections.
  for (; a && b; a = a->next, b = b->next) {
    ASSERT_STREQ(a->name, b->name);
    const char *ga = xol_coff_group_name(small.d, a), *gb = xol_coff_group_name(large.d, b);
    // Either both sections have a group name or neither does; after this, testing one pointer is
    // enough before comparing the strings.
    ASSERT_EQ(ga == nullptr, gb == nullptr) << a->name;
    if (ga) {
      EXPECT_STREQ(ga, gb) << a->name;
      comdats++;
    }
    EXPECT_EQ(a->flags, b->flags) << a->name;
  }
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  // The sections of f, g and h have group names. The two associative sections follow another
  // section and have none, so they do not count.
  EXPECT_EQ(comdats, 3);
}

// COMDAT sections of the C++ program name their COMDAT symbols, which the
// message printer shows with "%pA".
TEST(CoffRead, ComdatNames) {
  ASSERT_TRUE(made());
  Opened o(path("cxx64.o"));
  ASSERT_NE(o.d, nullptr);
  int comdats = 0;
  for (asection *s = o.d->first_section; s; s = s->next) {
    const char *g = xol_coff_group_name(o.d, s);
    // The compiler names these sections .text$ followed by the symbol, so the text after the
    // six-character prefix is the expected group name. Sections without a dollar sign must have no
    // group; others with one are left unchecked.
    if (std::strncmp(s->name, ".text$", 6) == 0) {
      ASSERT_NE(g, nullptr) << s->name;
      EXPECT_STREQ(g, s->name + 6);
      comdats++;
    } else if (!std::strchr(s->name, '$')) {
      EXPECT_EQ(g, nullptr) << s->name;
    }
  }
  EXPECT_GT(comdats, 300);
  asection *t = xol_get_section_by_name(o.d, ".text$_Z17function_number_0i");
  ASSERT_NE(t, nullptr);
  // The group name is added in brackets when the section has one; .data below prints without any.
  EXPECT_EQ(message_text("%pA", t), "XOL: .text$_Z17function_number_0i[_Z17function_number_0i]\n");
  asection *data = xol_get_section_by_name(o.d, ".data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(message_text("%pA", data), "XOL: .data\n");
}

// Takes function ranges and names from the debug information, asks both address tools about sample
// addresses inside them, and compares the answers pairwise.
TEST(CoffLines, MingwObjectAndImageAnswerAsLlvmAddr2line) {
  ASSERT_TRUE(made());
  std::string tool = std::string(XOL_BINARY_DIR) + "/examples/xol-addr2line";
  struct Case {
    const char *file;
    bool compare_file;
  } cases[] = {{"lines64.o", true},
               {"lines32.o", true},
               {"f-x86_64.exe", false},
               {"f-i686.exe", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    Opened o(path(c.file));
    ASSERT_NE(o.d, nullptr);
    // Addresses inside the functions that the DWARF information describes
    // (llvm-dwarfdump's reading).
    std::vector<std::pair<uint64_t, std::string>> addrs;
    bool in_subprogram = false;
    uint64_t low = 0, high = 0;
    std::string fname;
    // Ends the current entry: for a named function, adds an address every 5 bytes from low up to
    // but not including high, so 0x10 to 0x1c gives 0x10, 0x15 and 0x1a. A function without a
    // range has low and high both 0 and adds nothing.
    auto flush = [&] {
      if (in_subprogram && !fname.empty())
        for (uint64_t a = low; a < high; a += 5)
          addrs.push_back({a, fname});
      low = high = 0;
      fname.clear();
    };
    for (const std::string &line :
         xt::split_lines(xt::run("llvm-dwarfdump --debug-info " + xt::quote(path(c.file))).out)) {
      if (line.find("DW_TAG_") != std::string::npos || line.find(" NULL") != std::string::npos) {
        // The flush must come before in_subprogram changes, because the flag still describes the
        // entry being closed. Resetting at any new tag keeps the name of a parameter or variable
        // from replacing that of the function.
        flush();
        in_subprogram = line.find("DW_TAG_subprogram") != std::string::npos;
      }
      // The offsets 13, 14 and 15 used here and below are the lengths of the three search strings,
      // so parsing starts right after the opening quote or parenthesis.
      size_t at = line.find("DW_AT_name\t(\"");
      if (at != std::string::npos)
        fname = line.substr(at + 13, line.rfind('"') - at - 13);
      at = line.find("DW_AT_low_pc\t(");
      if (at != std::string::npos)
        low = std::strtoull(line.c_str() + at + 14, nullptr, 16);
      at = line.find("DW_AT_high_pc\t(");
      if (at != std::string::npos)
        high = std::strtoull(line.c_str() + at + 15, nullptr, 16);
    }
    // Closes an entry that was still open when the output ended.
    flush();
    std::string list;
    for (const auto &p : addrs) {
      char addr[32];
      snprintf(addr, sizeof addr, " 0x%llx", static_cast<unsigned long long>(p.first));
      list += addr;
    }
    auto ours = xt::split_lines(xt::run(tool + " -f -e " + xt::quote(path(c.file)) + list).out);
    auto theirs =
        xt::split_lines(xt::run("llvm-addr2line -f -e " + xt::quote(path(c.file)) + list).out);
    // With -f each address gives two lines, function then file and line, so answer i is at 2 * i
    // and 2 * i + 1. The size checks keep those indexes in range.
    ASSERT_EQ(ours.size(), 2 * addrs.size());
    ASSERT_EQ(theirs.size(), 2 * addrs.size());
    int compared = 0;
    for (size_t i = 0; i < addrs.size(); i++) {
      // llvm-addr2line names functions from the symbol table (with the
      // i386 leading character, and a common symbol's size taken for an
      // address in objects); the DWARF names are the oracle.
      EXPECT_EQ(ours[2 * i], addrs[i].second) << addrs[i].first;
      // On images llvm-addr2line looks for a program database, not DWARF.
      if (c.compare_file)
        EXPECT_EQ(ours[2 * i + 1], theirs[2 * i + 1]) << addrs[i].first;
      else
        EXPECT_NE(ours[2 * i + 1].find("f.c:"), std::string::npos) << addrs[i].first;
      compared++;
    }
    EXPECT_GT(compared, 4);
  }
}

// The CodeView record of the debug directory gives the build id and reads
// as llvm-readobj reads it.
TEST(CoffImage, DebugDirectoryAndCodeView) {
  ASSERT_TRUE(made());
  for (const char *file : {"f-x86_64.exe", "f-i686.dll", "cxx64.dll"}) {
    SCOPED_TRACE(file);
    Opened o(path(file));
    ASSERT_NE(o.d, nullptr);
    auto entries = readobj_blocks("--coff-debug-directory", path(file), "DebugEntry");
    ASSERT_FALSE(entries.empty());
    Block &w = entries[0];
    ASSERT_EQ(paren_number(w["Type"]), 2);
    std::string guid = w["PDBGUID"];
    unsigned char file_bytes[16];
    // The printed GUID is one opening character and then two hex digits and a separator per byte,
    // so byte i starts at 1 + 3 * i; byte 2 is at 7.
    for (int i = 0; i < 16; i++)
      file_bytes[i] = static_cast<unsigned char>(std::strtoul(guid.c_str() + 1 + 3 * i, nullptr, 16));
    // The file stores the first three GUID fields little-endian, while the library holds them in
    // big-endian order. File bytes 01 02 03 04 05 06 07 08 become 04 03 02 01 06 05 08 07; the
    // last eight bytes are copied unchanged.
    unsigned char held[16] = {file_bytes[3], file_bytes[2], file_bytes[1], file_bytes[0],
                              file_bytes[5], file_bytes[4], file_bytes[7], file_bytes[6]};
    std::memcpy(held + 8, file_bytes + 8, 8);
    ASSERT_NE(o.d->build_id, nullptr);
    ASSERT_EQ(o.d->build_id->size, 16u);
    EXPECT_EQ(std::memcmp(o.d->build_id->data, held, 16), 0);

    codeview_record cv;
    bool plus = std::strcmp(o.d->target->target_name, "pei-x86-64") == 0;
    // PE32+ and PE32 images have separate readers with the same signature, chosen by the target
    // that was recognised.
    auto slurp = plus ? _xol_pex64i_slurp_codeview_record : _xol_pei_slurp_codeview_record;
    uint64_t where = number(w["PointerToRawData"]), size = number(w["SizeOfData"]);
    ASSERT_NE(slurp(o.d, where, size, &cv), nullptr);
    EXPECT_EQ(cv.cv_signature, CVINFO_PDB70_SIGNATURE);
    EXPECT_EQ(cv.age, number(w["PDBAge"]));
    EXPECT_EQ(std::memcmp(cv.guid, held, 16), 0);
    // Lengths up to 24 bytes cannot hold an RSDS record.
    EXPECT_EQ(slurp(o.d, where, 24, &cv), nullptr);
    // Signature, GUID and age take 4 + 16 + 4 = 24 bytes, and the file name after them needs at
    // least one more, so 25 is the shortest length accepted.
    EXPECT_NE(slurp(o.d, where, 25, &cv), nullptr);
    EXPECT_EQ(slurp(o.d, where, 16, &cv), nullptr);
  }
}

// Fills the record with bytes that all differ, running from 1 to 190 without wrapping, so a field
// read from the wrong offset or in the wrong byte order shows. Swapping in and out again must give
// back all 28 bytes.
TEST(CoffImage, DebugDirectoryEntriesSwap) {
  unsigned char raw[28];
  for (int i = 0; i < 28; i++)
    raw[i] = static_cast<unsigned char>(i * 7 + 1);
  ASSERT_TRUE(made());
  Opened o(path("f-x86_64.exe"));
  ASSERT_NE(o.d, nullptr);
  pe_debug_directory_entry e;
  _xol_pex64i_swap_debugdir_in(o.d, raw, &e);
  EXPECT_EQ(e.type, xol_getl32(raw + 12));
  EXPECT_EQ(e.minor_version, xol_getl16(raw + 10));
  unsigned char back[28];
  EXPECT_EQ(_xol_pex64i_swap_debugdir_out(o.d, &e, back), 28u);
  EXPECT_EQ(std::memcmp(raw, back, 28), 0);
}

// A PE32+ absolute symbol above 4 GiB is written relative to the first
// section within 4 GiB below it; one that no section reaches is truncated.
TEST(CoffImage, HighAbsoluteSymbolsWrittenAgainstASection) {
  ASSERT_TRUE(made());
  Opened o(path("f-x86_64.exe"));
  ASSERT_NE(o.d, nullptr);
  asection *first = o.d->first_section;
  ASSERT_NE(first, nullptr);
  // The cases below need a first section above 4 GiB; otherwise the address just before it would
  // fit in 32 bits and nothing would be truncated.
  ASSERT_GT(first->vma, 0xffffffffu);
  struct Case {
    uint64_t value;
    uint32_t written;
    int section;
  } cases[] = {
      {first->vma + 0x10, 0x10, first->format_index},
      {first->vma + 0xfffffff0u, 0xfffffff0u, first->format_index},
      {0x1000, 0x1000, -1},
      {first->vma - 1, static_cast<uint32_t>(first->vma - 1), -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    // Cleared first, so that the name bytes after "abs" and the fields not set below are zero.
    internal_syment sym{};
    std::memcpy(sym.name.inline_name, "abs", 3);
    sym.value = c.value;
    sym.section_number = -1;
    sym.storage_class = 2;
    unsigned char raw[18];
    ASSERT_EQ(_xol_pex64i_swap_sym_out(o.d, &sym, raw), 18u);
    EXPECT_EQ(xol_getl32(raw + 8), c.written);
    // The section number is a 16-bit field; the signed cast turns the stored 0xffff back into -1
    // for absolute symbols.
    EXPECT_EQ(static_cast<int16_t>(xol_getl16(raw + 12)), c.section);
  }
}

// Short import members of llvm-dlltool's import libraries become objects
// with the sections and symbols of an import, as llvm-nm lists them.
TEST(CoffImport, ShortImportMembers) {
  ASSERT_TRUE(made());
  for (const char *lib : {"imp-x86_64.lib", "imp-i686.lib"}) {
    SCOPED_TRACE(lib);
    bool x64 = std::strstr(lib, "x86_64") != nullptr;
    xol *ar = xol_openr(path(lib).c_str(), nullptr);
    ASSERT_NE(ar, nullptr);
    ASSERT_TRUE(xol_check_format(ar, xol_archive));
    std::set<std::string> ours;
    int imports = 0, named = 0;
    // Each call takes the previous member to find the next, starting from null, and returns null
    // at the end.
    for (xol *m = xol_openr_next_archived_file(ar, nullptr); m;
         m = xol_openr_next_archived_file(ar, m)) {
      if (!xol_check_format(m, xol_object))
        continue;
      std::vector<asymbol *> syms(static_cast<size_t>(m->target->symtab_size(m)) / sizeof(void *));
      long n = m->target->read_symtab(m, syms.data());
      ASSERT_GE(n, 0);
      // Tells short import members from the library's other members: they read as an image target,
      // have an import address table section and hold at most 8 symbols. The defined symbols of
      // the other members are still collected for the comparison with llvm-nm.
      bool is_import = xol_get_section_by_name(m, ".idata$5") && n <= 8 &&
                       std::strncmp(m->target->target_name, "pei-", 4) == 0;
      for (long i = 0; i < n; i++)
        if (!xol_is_und_section(syms[i]->section))
          ours.insert(syms[i]->name);
      if (!is_import)
        continue;
      imports++;
      EXPECT_STREQ(m->target->target_name, x64 ? "pei-x86-64" : "pei-i386");
      asection *i5 = xol_get_section_by_name(m, ".idata$5");
      // An address table entry is as wide as a pointer of the machine.
      EXPECT_EQ(i5->size, x64 ? 8u : 4u);
      // Imports by name: each address-table entry is an RVA of the hint
      // and name in .idata$6, through its section symbol.
      if (xol_get_section_by_name(m, ".idata$6")) {
        named++;
        for (const char *name : {".idata$4", ".idata$5"}) {
          SCOPED_TRACE(name);
          asection *s = xol_get_section_by_name(m, name);
          ASSERT_NE(s, nullptr);
          // Room for the single relocation expected and the null pointer after it.
          std::vector<xol_reloc_entry *> rel(2);
          ASSERT_EQ(xol_canonicalize_reloc(m, s, rel.data(), syms.data()), 1);
          EXPECT_EQ(rel[0]->address, 0u);
          EXPECT_EQ(rel[0]->howto->type, x64 ? 3u : 7u);
          EXPECT_STREQ((*rel[0]->symbol_slot)->name, ".idata$6");
        }
      }
      if (asection *text = xol_get_section_by_name(m, ".text")) {
        // A function import carries a jump stub. The bytes ff 25 are an indirect jump through
        // memory with the operand behind them, hence the relocation at offset 2 against the __imp_
        // symbol.
        unsigned char code[8];
        ASSERT_TRUE(xol_get_section_contents(m, text, code, 0, 8));
        EXPECT_EQ(code[0], 0xff);
        EXPECT_EQ(code[1], 0x25);
        std::vector<xol_reloc_entry *> rel(2);
        ASSERT_EQ(xol_canonicalize_reloc(m, text, rel.data(), syms.data()), 1);
        EXPECT_EQ(rel[0]->address, 2u);
        EXPECT_EQ(std::strncmp((*rel[0]->symbol_slot)->name, "__imp_", 6), 0);
      }
    }
    xol_close(ar);
    EXPECT_EQ(imports, 3);
    EXPECT_GE(named, 1);
    std::set<std::string> want;
    // Lines with a colon are member headings, not symbols, and are dropped.
    for (const std::string &line : xt::split_lines(xt::run("llvm-nm --defined-only " + xt::quote(path(lib))).out)) {
      size_t at = line.rfind(' ');
      if (at != std::string::npos && line.find(':') == std::string::npos)
        want.insert(line.substr(at + 1));
    }
    // Checked one way: whatever llvm-nm lists must be found, while the library may define further
    // symbols such as section symbols.
    for (const std::string &w : want)
      EXPECT_TRUE(ours.count(w)) << w;
  }
}

// Members of an archive of objects read as the objects themselves.
TEST(CoffImport, ObjectArchiveMembers) {
  ASSERT_TRUE(made());
  xol *ar = xol_openr(path("objs.lib").c_str(), nullptr);
  ASSERT_NE(ar, nullptr);
  ASSERT_TRUE(xol_check_format(ar, xol_archive));
  int n = 0;
  for (xol *m = xol_openr_next_archived_file(ar, nullptr); m;
       m = xol_openr_next_archived_file(ar, m)) {
    ASSERT_TRUE(xol_check_format(m, xol_object));
    EXPECT_STREQ(m->target->target_name, "pe-x86-64");
    n++;
  }
  EXPECT_EQ(n, 2);
  xol_close(ar);
}

// The example program describes PE files as it describes ELF files.
TEST(CoffDescribe, ExampleProgramListsTargetSectionsSymbolsRelocations) {
  ASSERT_TRUE(made());
  std::string tool = std::string(XOL_BINARY_DIR) + "/examples/xol-describe";
  // Looks for one piece of text from each part of the listing: the target, a section name too long
  // for the 8-byte header field, a relocation kind and an undefined symbol.
  xt::RunResult r = xt::run(tool + " -a " + xt::quote(path("mingw64.o")));
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("file format pe-x86-64"), std::string::npos);
  EXPECT_NE(r.out.find(".text$a_function_with_a_very_long_name_indeed"), std::string::npos);
  EXPECT_NE(r.out.find("R_X86_64_PC32"), std::string::npos);
  EXPECT_NE(r.out.find("undefined_thing"), std::string::npos);
  r = xt::run(tool + " -h " + xt::quote(path("f-i686.dll")));
  EXPECT_NE(r.out.find("file format pei-i386"), std::string::npos);
}

// The printer's "all" form carries the record fields and aux entries.
TEST(CoffPrint, SymbolRecordsAndAuxEntries) {
  ASSERT_TRUE(made());
  Opened o(path("mingw64.o"));
  ASSERT_NE(o.d, nullptr);
  ASSERT_TRUE(o.read_symbols());
  char *buf = nullptr;
  size_t len = 0;
  FILE *f;
  std::string text;
  for (asymbol *s : o.syms)
    if (std::strcmp(s->name, "a.c") == 0) {
      // The memory stream sets buf and len for good when it is closed, so the text is copied after
      // fclose and the buffer then freed by the caller.
      f = open_memstream(&buf, &len);
      o.d->target->print_one_symbol(o.d, f, s, xol_print_symbol_all);
      fclose(f);
      text.assign(buf, len);
      free(buf);
    }
  // The source-file symbol prints special section number -2, storage class 103 and one auxiliary
  // entry, and that entry follows on a line of its own beginning with File.
  EXPECT_NE(text.find("](sec -2)(fl 0x00)(ty   0)(scl 103) (nx 1) 0x0000000000000000 a.c\nFile "),
            std::string::npos)
      << text;
  // A section symbol prints its section aux record.
  for (asymbol *s : o.syms)
    if (std::strcmp(s->name, ".data") == 0) {
      f = open_memstream(&buf, &len);
      o.d->target->print_one_symbol(o.d, f, s, xol_print_symbol_all);
      fclose(f);
      text.assign(buf, len);
      free(buf);
      EXPECT_NE(text.find("AUX scnlen 0x4 nreloc 0 nlnno 0"), std::string::npos) << text;
    }
}

}  // namespace
