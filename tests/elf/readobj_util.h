// Helpers of the ELF reader tests: the llvm-readobj view of a file's section
// headers, checked against the sections the library made.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testutil.h"
#include "common/xol_util.h"
#include "elf/elf-internal.h"

namespace elft {

// A section header as llvm-readobj shows it.
struct RSec {
  unsigned index = 0;
  std::string name;
  // Numeric fields start at 0, so one that the tool does not print reads as 0. The type is the
  // number the tool shows in parentheses, not its name.
  uint32_t type = 0;
  uint64_t flags = 0, addr = 0, offset = 0, size = 0, link = 0, info = 0, align = 0,
           entsize = 0;
};

// Base 0 takes 0x as hexadecimal and plain digits as decimal. Parsing stops at the first character
// that does not fit, so "0x6)" gives 6, and an empty string gives 0.
inline uint64_t parse_num(const std::string &s) { return std::strtoull(s.c_str(), nullptr, 0); }

// Takes the text after the first occurrence of the key, to the end of the line: "Type:
// SHT_PROGBITS (0x1)" with key "(" gives "0x1)". A missing key gives "", which parse_num turns
// into 0.
inline std::string field_after(const std::string &line, const std::string &key) {
  size_t p = line.find(key);
  if (p == std::string::npos)
    return "";
  return line.substr(p + key.size());
}

// Walks the output line by line, filling one record between "Section {" and its closing brace. The
// tool's status is not looked at and its error output is dropped, so a failed run shows up as an
// empty list that callers have to check.
inline std::vector<RSec> readobj_sections(const std::string &path) {
  std::vector<RSec> out;
  xt::RunResult r = xt::run("llvm-readobj -S " + xt::quote(path) + " 2>/dev/null");
  RSec cur;
  bool in = false;
  for (const std::string &raw : xt::split_lines(r.out)) {
    // The indentation is cut so that keys can be matched at the start of the line; a line without
    // any other character is kept whole.
    std::string line = raw.substr(raw.find_first_not_of(' ') == std::string::npos
                                      ? 0
                                      : raw.find_first_not_of(' '));
    if (line.rfind("Section {", 0) == 0) {
      cur = RSec();
      in = true;
    } else if (in && line == "}") {
      out.push_back(cur);
      in = false;
    } else if (in && line.rfind("Index: ", 0) == 0) {
      cur.index = static_cast<unsigned>(parse_num(field_after(line, "Index: ")));
    } else if (in && line.rfind("Name: ", 0) == 0) {
      std::string v = field_after(line, "Name: ");
      // The tool puts the name's string table offset after it, as in ".text (1)". Searching from
      // the end keeps a name that itself contains " (" intact.
      size_t paren = v.rfind(" (");
      cur.name = paren == std::string::npos ? v : v.substr(0, paren);
    } else if (in && line.rfind("Type: ", 0) == 0) {
      std::string v = field_after(line, "(");
      cur.type = static_cast<uint32_t>(parse_num(v));
    } else if (in && line.rfind("Flags [", 0) == 0) {
      cur.flags = parse_num(field_after(line, "("));
    } else if (in && line.rfind("Address: ", 0) == 0) {
      cur.addr = parse_num(field_after(line, "Address: "));
    } else if (in && line.rfind("Offset: ", 0) == 0) {
      cur.offset = parse_num(field_after(line, "Offset: "));
    } else if (in && line.rfind("Size: ", 0) == 0) {
      cur.size = parse_num(field_after(line, "Size: "));
    } else if (in && line.rfind("Link: ", 0) == 0) {
      cur.link = parse_num(field_after(line, "Link: "));
    } else if (in && line.rfind("Info: ", 0) == 0) {
      cur.info = parse_num(field_after(line, "Info: "));
    } else if (in && line.rfind("AddressAlignment: ", 0) == 0) {
      cur.align = parse_num(field_after(line, "AddressAlignment: "));
    } else if (in && line.rfind("EntrySize: ", 0) == 0) {
      cur.entsize = parse_num(field_after(line, "EntrySize: "));
    }
  }
  return out;
}

inline unsigned readobj_shstrndx(const std::string &path) {
  xt::RunResult r = xt::run("llvm-readobj -h " + xt::quote(path) + " 2>/dev/null");
  for (const std::string &line : xt::split_lines(r.out))
    if (line.find("StringTableSectionIndex:") != std::string::npos)
      return static_cast<unsigned>(parse_num(field_after(line, "StringTableSectionIndex: ")));
  // 0 means not found; as a header index it belongs to the null header, so it matches no string
  // table.
  return 0;
}

inline std::string readobj_file_type(const std::string &path) {
  xt::RunResult r = xt::run("llvm-readobj -h " + xt::quote(path) + " 2>/dev/null");
  // The two blanks in front ensure that the key stands alone as an indented field. The result
  // keeps the number behind the name, as in "Relocatable (0x1)".
  for (const std::string &line : xt::split_lines(r.out))
    if (line.find("  Type: ") != std::string::npos)
      return line.substr(line.find("Type: ") + 6);
  return "";
}

// Checks every section the library made against llvm-readobj's section
// headers: which headers become sections, and their names, sizes,
// addresses, alignments and flags.
inline void expect_sections_match(xol *d, const std::string &path) {
  std::vector<RSec> hs = readobj_sections(path);
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_FALSE(hs.empty()) << path;
  unsigned shstrndx = readobj_shstrndx(path);
  bool linked = (d->file_flags & (XF_EXECUTABLE | XF_DYNAMIC)) != 0;
  // Only the first table of each kind counts, and 0 stands for none. The indices are used directly
  // on hs below, which relies on the tool listing all headers in order from 0.
  unsigned symtab = 0, dynsym = 0;
  for (const RSec &h : hs) {
    if (h.type == SHT_SYMTAB && !symtab)
      symtab = h.index;
    if (h.type == SHT_DYNSYM && !dynsym)
      dynsym = h.index;
  }
  unsigned made = 0;
  for (const RSec &h : hs) {
    // Headers that only serve the symbol table or relocations become no section. If .symtab links
    // to string table 6, header 6 is skipped unless .dynsym links to it too. A relocation header
    // tied to .symtab with a target is skipped as well, but an allocated one in a linked file is
    // kept.
    bool expect_section = true;
    if (h.type == SHT_NULL || h.type == SHT_SYMTAB_SHNDX)
      expect_section = false;
    else if (h.type == SHT_SYMTAB)
      expect_section = linked && (h.flags & SHF_ALLOC);
    else if (h.type == SHT_STRTAB &&
             (h.index == shstrndx || (symtab && hs[symtab].link == h.index)) &&
             !(dynsym && hs[dynsym].link == h.index))
      expect_section = false;
    else if ((h.type == SHT_REL || h.type == SHT_RELA) && h.link == symtab && symtab != 0 &&
             h.info != 0 && !(linked && (h.flags & SHF_ALLOC)))
      expect_section = false;
    asection *s = xol_section_from_elf_index(d, h.index);
    if (!expect_section) {
      EXPECT_EQ(s, nullptr) << path << ": header " << h.index << " " << h.name;
      continue;
    }
    // Counted before the null check, so the total at the end is the number of sections expected,
    // and a surplus section in the library is noticed there.
    made++;
    if (!s) {
      ADD_FAILURE() << path << ": no section for header " << h.index << " " << h.name;
      continue;
    }
    SCOPED_TRACE(path + ": " + h.name);
    EXPECT_EQ(std::string(s->name), h.name);
    EXPECT_EQ(s->size, h.size);
    EXPECT_EQ(s->vma, h.addr);
    // The library holds the alignment as a power of two: 16 is stored as 4. ELF lets 0 mean no
    // constraint, the same as 1.
    EXPECT_EQ(uint64_t(1) << s->align_power, h.align ? h.align : 1);
    EXPECT_EQ(s->contents_pos, static_cast<xol_file_ptr>(h.offset));
    bool alloc = h.flags & SHF_ALLOC;
    EXPECT_EQ((s->flags & SF_ALLOC) != 0, alloc);
    // A NOBITS section such as .bss takes up memory but no file space, so it is allocated yet has
    // neither SF_LOAD nor SF_HAS_CONTENTS.
    EXPECT_EQ((s->flags & SF_LOAD) != 0, alloc && h.type != SHT_NOBITS);
    EXPECT_EQ((s->flags & SF_HAS_CONTENTS) != 0, h.type != SHT_NOBITS);
    EXPECT_EQ((s->flags & SF_READONLY) != 0, !(h.flags & SHF_WRITE));
    EXPECT_EQ((s->flags & SF_CODE) != 0, (h.flags & SHF_EXECINSTR) != 0);
    EXPECT_EQ((s->flags & SF_THREAD_LOCAL) != 0, (h.flags & SHF_TLS) != 0);
    EXPECT_EQ((s->flags & SF_MERGE) != 0, (h.flags & SHF_MERGE) != 0);
    EXPECT_EQ((s->flags & SF_STRINGS) != 0, (h.flags & SHF_STRINGS) != 0);
    EXPECT_EQ((s->flags & SF_EXCLUDE) != 0, (h.flags & SHF_EXCLUDE) != 0);
    EXPECT_EQ(elf_section_private(s)->elf_index, h.index);
  }
  EXPECT_EQ(d->section_count, made) << path;
}

// Relocation sections that were attached to their targets: target index ->
// number of entries.
inline void expect_relocs_attached(xol *d, const std::string &path) {
  std::vector<RSec> hs = readobj_sections(path);
  for (const RSec &h : hs) {
    if ((h.type != SHT_REL && h.type != SHT_RELA) || h.info == 0)
      continue;
    // A relocation header that became a section of its own was not attached to a target, so there
    // is nothing to compare.
    if (xol_section_from_elf_index(d, h.index))
      continue;
    asection *target = xol_section_from_elf_index(d, static_cast<unsigned>(h.info));
    ASSERT_NE(target, nullptr) << h.name;
    EXPECT_TRUE(target->flags & SF_RELOC) << h.name;
    EXPECT_TRUE(d->file_flags & XF_HAS_RELOCS);
    elf_private_section_data *esd = elf_section_private(target);
    // A target keeps REL and RELA relocations in separate parts, so the header's type picks the
    // one to check.
    const elf_reloc_data &part = h.type == SHT_REL ? esd->rel : esd->rela;
    ASSERT_NE(part.header, nullptr) << h.name;
    // For 64-bit RELA with entries of 24 bytes, a size of 72 must give a count of 3.
    EXPECT_EQ(part.count, h.size / h.entsize) << h.name;
    EXPECT_EQ(target->relocs_pos, static_cast<xol_file_ptr>(h.offset));
  }
}

}  // namespace elft
