// Helpers of the ELF tests: canonical symbol and relocation tables read
// through a target's operations, and llvm-readelf's view of the same files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "common/xol_util.h"
#include "elf/elf-internal.h"

namespace xt {

// A symbol table read through the target's operations; the array stays
// alive as long as the object.
struct Symbols {
  std::vector<asymbol *> array;
  long count = -1;
  xol_error_code error = xol_error_no_error;
  // The size call comes first because the array must be allocated before the read fills it. If the
  // size is negative, the array stays empty and count stays -1, so check count before indexing.
  Symbols(xol *d, bool dynamic) {
    long bytes = dynamic ? d->target->dynsym_size(d) : d->target->symtab_size(d);
    if (bytes < 0) {
      error = xol_get_error();
      return;
    }
    // The size is in bytes: 24 bytes with 8-byte pointers gives three slots, plus a spare null
    // one. The spare also gives the read a real buffer when the size is zero.
    array.assign((size_t)bytes / sizeof(asymbol *) + 1, nullptr);
    // Clears any earlier error, so that the code picked up after a failed read is not a stale one.
    xol_set_error(xol_error_no_error);
    count = dynamic ? d->target->read_dynsyms(d, array.data())
                    : d->target->read_symtab(d, array.data());
    if (count < 0)
      error = xol_get_error();
  }
  // There is no bounds check; the index must be at least 0 and below count.
  asymbol *operator[](long i) const { return array[(size_t)i]; }
  asymbol **data() { return array.data(); }
};

// The canonical relocations of one section; count -1 on failure.
struct Relocs {
  std::vector<xol_reloc_entry *> array;
  long count = -1;
  xol_error_code error = xol_error_no_error;
  Relocs(xol *d, asection *sec, asymbol **symbols) {
    long bytes = d->target->reloc_array_size(d, sec);
    if (bytes < 0) {
      error = xol_get_error();
      return;
    }
    array.assign((size_t)bytes / sizeof(xol_reloc_entry *) + 1, nullptr);
    xol_set_error(xol_error_no_error);
    count = d->target->read_relocs(d, sec, array.data(), symbols);
    // Taken even when the read succeeds, unlike in Symbols, so a test can also see an error set by
    // a read that still returned a count.
    error = xol_get_error();
  }
  xol_reloc_entry *operator[](long i) const { return array[(size_t)i]; }
};

// The dynamic relocations of a file.
struct DynRelocs {
  std::vector<xol_reloc_entry *> array;
  long count = -1;
  // No error code is kept here; a negative size just leaves count at -1 and the array empty.
  DynRelocs(xol *d, asymbol **dynsyms) {
    long bytes = d->target->dynreloc_size(d);
    if (bytes < 0)
      return;
    array.assign((size_t)bytes / sizeof(xol_reloc_entry *) + 1, nullptr);
    count = d->target->read_dynrelocs(d, array.data(), dynsyms);
  }
  xol_reloc_entry *operator[](long i) const { return array[(size_t)i]; }
};

// Either the slot or the symbol it points to may be null; both give an empty string, so the result
// can be compared without a null check.
inline const char *reloc_symbol_name(const xol_reloc_entry *r) {
  return r->symbol_slot && *r->symbol_slot ? (*r->symbol_slot)->name : "";
}

// One relocation as llvm-readelf -r shows it.
struct ReadelfReloc {
  std::string section;  // the relocation section
  uint64_t offset = 0, info = 0;
  std::string type, symbol;
  int64_t addend = 0;
};

// Parses the text line by line, remembering the latest section heading and attaching it to the
// rows that follow. When the tool prints nothing, the result is empty.
inline std::vector<ReadelfReloc> readelf_relocs(const std::string &path) {
  std::vector<ReadelfReloc> out;
  xt::RunResult r = xt::run("llvm-readelf -W -r " + xt::quote(path) + " 2>/dev/null");
  std::string section;
  for (const std::string &line : xt::split_lines(r.out)) {
    if (line.rfind("Relocation section '", 0) == 0) {
      // The name lies between the first two quotes: "Relocation section '.rela.text' at offset"
      // gives ".rela.text".
      size_t a = line.find('\'') + 1;
      section = line.substr(a, line.find('\'', a) - a);
      continue;
    }
    std::istringstream in(line);
    std::string off, info;
    // A row starts with two columns of at least eight characters, the first all lowercase hex.
    // This drops blank lines and the column titles, since "Offset" has only six letters.
    if (!(in >> off >> info) || off.size() < 8 || info.size() < 8 ||
        off.find_first_not_of("0123456789abcdef") != std::string::npos)
      continue;
    ReadelfReloc rr;
    rr.section = section;
    rr.offset = std::strtoull(off.c_str(), nullptr, 16);
    rr.info = std::strtoull(info.c_str(), nullptr, 16);
    in >> rr.type;
    std::string value, name, sign, addend;
    if (in >> value) {
      // A sign directly after the type means the row has no symbol columns, so the name stays
      // empty. Otherwise this word is the symbol's value, which is read only to reach the name and
      // sign after it.
      if (value == "+" || value == "-") {
        sign = value;
      } else {
        in >> name;
        rr.symbol = name;
        in >> sign;
      }
      if (in >> addend) {
        // The addend is printed as a hex magnitude after its sign, so "- 10" becomes -16.
        rr.addend = (int64_t)std::strtoull(addend.c_str(), nullptr, 16);
        if (sign == "-")
          rr.addend = -rr.addend;
      }
    }
    // Versioned names: the name without the version.
    size_t at = rr.symbol.find('@');
    if (at != std::string::npos)
      rr.symbol.resize(at);
    out.push_back(rr);
  }
  return out;
}

// One symbol as llvm-readelf -s shows it.
struct ReadelfSym {
  unsigned index = 0;
  uint64_t value = 0, size = 0;
  std::string type, bind, vis, ndx, name;
};

// The entries of symbol table TABLE (".symtab" or ".dynsym").
inline std::vector<ReadelfSym> readelf_syms(const std::string &path, const std::string &table) {
  std::vector<ReadelfSym> out;
  // Both tables are requested in one run, and the headings decide which rows are kept.
  xt::RunResult r = xt::run("llvm-readelf -W -s --dyn-syms " + xt::quote(path) + " 2>/dev/null");
  bool in_table = false;
  for (const std::string &line : xt::split_lines(r.out)) {
    if (line.rfind("Symbol table '", 0) == 0) {
      // The quotes are part of the match, so the whole table name must agree. Each heading sets
      // the flag again, which ends the previous table.
      in_table = line.find("'" + table + "'") != std::string::npos;
      continue;
    }
    if (!in_table)
      continue;
    std::istringstream in(line);
    std::string num;
    ReadelfSym s;
    std::string value, size;
    // Entries start with digits and a colon, such as "12:". The title "Num:" also ends in a colon
    // but is dropped for its letters.
    if (!(in >> num) || num.size() < 2 || num.back() != ':' ||
        num.find_first_not_of("0123456789:") != std::string::npos)
      continue;
    s.index = (unsigned)std::strtoul(num.c_str(), nullptr, 10);
    in >> value >> size >> s.type >> s.bind >> s.vis >> s.ndx;
    // Takes the rest of the line, so a name with spaces stays whole and a nameless symbol gets an
    // empty string. A version suffix is kept, unlike in readelf_relocs.
    std::getline(in, s.name);
    if (!s.name.empty() && s.name[0] == ' ')
      s.name.erase(0, 1);
    s.value = std::strtoull(value.c_str(), nullptr, 16);
    // Base 0 accepts both decimal and 0x-prefixed sizes, while the value above is hex without a
    // prefix.
    s.size = std::strtoull(size.c_str(), nullptr, 0);
    out.push_back(s);
  }
  return out;
}

// Symbol values are relative to their section: value 0x10 in a section at 0x1000 gives 0x1010.
// Without a section the value is returned as it is.
inline xol_vma symbol_address(const asymbol *sym) {
  return sym->value + (sym->section ? sym->section->vma : 0);
}

}  // namespace xt
