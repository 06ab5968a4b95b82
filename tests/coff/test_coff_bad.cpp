// Damaged and hostile PE/COFF files: fields of real objects and images
// changed one at a time, and every truncation of a real file.  Each gives
// the library's error or a reading without the damaged part, never a crash
// or a read out of bounds (the tests run under the sanitizers).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "coff/coff_fixtures.h"

using namespace coff_test;

namespace {

uint32_t get32(const std::vector<uint8_t> &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t get16(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++)
    b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Where the records of an object are.
struct Layout {
  uint32_t nsec, symptr, nsyms, strtab;
  size_t section(unsigned i) const { return 20 + 40 * i; }
  size_t symbol(unsigned i) const { return symptr + 18 * i; }
};
Layout layout(const std::vector<uint8_t> &b) {
  Layout l;
  l.nsec = get16(b, 2);
  l.symptr = get32(b, 8);
  l.nsyms = get32(b, 12);
  l.strtab = l.symptr + 18 * l.nsyms;
  return l;
}

asection *coff_section_by_number(xol *d, unsigned number) {
  for (asection *s = d->first_section; s; s = s->next)
    if (s->format_index == static_cast<int>(number))
      return s;
  return nullptr;
}

// Everything a caller reads of a file, with the results checked only for
// sanity: the point is that nothing crashes or reads out of bounds.
void read_everything(xol *d) {
  long size = d->target->symtab_size(d);
  std::vector<asymbol *> syms;
  if (size > 0) {
    syms.resize(static_cast<size_t>(size) / sizeof(asymbol *) + 1);
    long n = d->target->read_symtab(d, syms.data());
    if (n < 0)
      syms.clear();
    else
      syms.resize(static_cast<size_t>(n) + 1);
  }
  for (asection *s = d->first_section; s; s = s->next) {
    long rsize = xol_get_reloc_upper_bound(d, s);
    if (rsize > 0 && rsize < (1L << 24)) {
      std::vector<xol_reloc_entry *> rel(static_cast<size_t>(rsize) / sizeof(void *) + 1);
      xol_canonicalize_reloc(d, s, rel.data(), syms.empty() ? nullptr : syms.data());
    }
    if (s->size && s->size < (1u << 24)) {
      unsigned char *buf = nullptr;
      xol_malloc_and_get_section(d, s, &buf);
      free(buf);
    }
    const char *file, *fn;
    unsigned int line, disc;
    d->target->nearest_line(d, syms.empty() ? nullptr : syms.data(), s, 0, &file, &fn, &line,
                            &disc);
  }
  for (size_t i = 0; i + 1 < syms.size(); i++) {
    internal_syment se;
    if (xol_coff_get_syment(d, syms[i], &se))
      for (int a = 0; a < se.aux_count; a++) {
        internal_aux_entry aux;
        xol_coff_get_auxent(d, syms[i], a, &aux);
      }
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    d->target->print_one_symbol(d, f, syms[i], xol_print_symbol_all);
    fclose(f);
    free(buf);
  }
}

struct Result {
  bool recognised = false;
  xol_error_code error = xol_error_no_error;
  std::string target;
};

// Opens BYTES as a file (with TARGET when given) and reads it all.
// With DIRECT, TARGET's recogniser alone decides (the core would try the
// other targets after it).
Result open_bytes(const xt::TempDir &dir, const std::vector<uint8_t> &bytes,
                  const char *target = nullptr,
                  const std::function<void(xol *)> &check = nullptr, bool direct = false) {
  std::string file = dir.file("damaged");
  xt::write_bytes(file, bytes);
  Result r;
  xol_error_handler_type old = xol_set_error_handler([](const char *, va_list) {});
  xol *d = xol_openr(file.c_str(), target);
  if (d) {
    xol_set_error(xol_error_no_error);
    if (direct) {
      r.recognised = d->target->recognise_object(d) != nullptr;
      if (r.recognised)
        d->format = xol_object;
    } else {
      r.recognised = xol_check_format(d, xol_object);
    }
    r.error = xol_get_error();
    if (r.recognised) {
      r.target = d->target->target_name;
      read_everything(d);
      if (check)
        check(d);
    }
    xol_close(d);
  }
  xol_set_error_handler(old);
  return r;
}

TEST(CoffDamaged, EveryTruncationOfAnObjectAndAnImage) {
  ASSERT_TRUE(made());
  xt::TempDir dir;
  // A small object with symbols, long names, relocations and a COMDAT.
  xt::write_file(dir.file("t.cpp"),
                 "template <class T> T twice(T t) { return t + t; }\n"
                 "extern int other;\nstatic int local_counter;\n"
                 "int a_long_function_name(int x) { return twice(x) + other + local_counter++; }\n");
  ASSERT_EQ(xt::run("clang++ -c -O1 -ffunction-sections --target=x86_64-w64-mingw32 " +
                    xt::quote(dir.file("t.cpp")) + " -o " + xt::quote(dir.file("t.o")))
                .status,
            0);
  struct Case {
    std::string file;
    size_t step;
  } cases[] = {{dir.file("t.o"), 1}, {path("f-i686.dll"), 5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> whole = xt::read_bytes(c.file);
    ASSERT_GT(whole.size(), 500u);
    ASSERT_TRUE(open_bytes(dir, whole).recognised);
    for (size_t n = 0; n < whole.size(); n += c.step) {
      std::vector<uint8_t> part(whole.begin(), whole.begin() + n);
      Result r = open_bytes(dir, part);
      if (n < 20)
        EXPECT_FALSE(r.recognised) << n;
    }
  }
}

// One damaged field of a real object each.
TEST(CoffDamaged, HostileObjectFields) {
  ASSERT_TRUE(made());
  xt::TempDir dir;
  const std::vector<uint8_t> obj = xt::read_bytes(path("mingw64.o"));
  const Layout l = layout(obj);
  ASSERT_GT(l.nsyms, 10u);
  // The section whose relocations the cases damage, and the last symbol.
  unsigned rsec = 0;
  while (rsec < l.nsec && get16(obj, l.section(rsec) + 32) == 0)
    rsec++;
  ASSERT_LT(rsec, l.nsec);
  unsigned last = 0;
  for (unsigned i = 0; i < l.nsyms; i += 1 + obj[l.symbol(i) + 17])
    last = i;

  // Recognition reads the string table for long section names, so some
  // damage is found there ("either": recognition may fail or not, with the
  // error named when it fails).
  enum Outcome { no, yes, either };
  struct Case {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> damage;
    Outcome recognised;
    std::function<void(xol *)> check;
    xol_error_code error = xol_error_no_error;
  };
  auto symbols_fail = [](xol *d) { EXPECT_LT(d->target->symtab_size(d), 0); };
  const Case cases[] = {
      {"section table past the end", [&](auto &b) { put16(b, 2, 0xffff); }, no, nullptr},
      {"optional header larger than the target's", [&](auto &b) { put16(b, 16, 241); }, no,
       nullptr},
      {"symbol table past the end",
       [&](auto &b) { put32(b, 8, static_cast<uint32_t>(b.size()) + 100); }, either, symbols_fail},
      {"symbol count past the end", [&](auto &b) { put32(b, 12, 0x7fffffff); }, either,
       symbols_fail, xol_error_file_truncated},
      {"symbol count that is negative as a 32-bit number",
       [&](auto &b) { put32(b, 12, 0x80000001u); }, either, symbols_fail},
      {"string table size 0", [&](auto &b) { put32(b, l.strtab, 0); }, either, symbols_fail,
       xol_error_bad_value},
      {"string table size 3", [&](auto &b) { put32(b, l.strtab, 3); }, either, symbols_fail,
       xol_error_bad_value},
      {"string table size past the end", [&](auto &b) { put32(b, l.strtab, 0xfffffff0u); },
       either, symbols_fail, xol_error_bad_value},
      {"aux count of the last symbol past the table",
       [&](auto &b) { b[l.symbol(last) + 17] = 200; }, yes, symbols_fail},
      {"name offset past the string table",
       [&](auto &b) {
         for (unsigned i = 0; i < l.nsyms; i += 1 + b[l.symbol(i) + 17])
           if (get32(b, l.symbol(i)) == 0) {
             put32(b, l.symbol(i) + 4, 0xfffffff0u);
             break;
           }
       },
       yes,
       [](xol *d) {
         std::vector<asymbol *> syms(static_cast<size_t>(d->target->symtab_size(d)) / sizeof(void *));
         long n = d->target->read_symtab(d, syms.data());
         ASSERT_GT(n, 0);
         int corrupt = 0;
         for (long i = 0; i < n; i++)
           corrupt += std::strcmp(syms[i]->name, "<corrupt>") == 0;
         EXPECT_EQ(corrupt, 1);
       }},
      {"relocation count past the end",
       [&](auto &b) { put16(b, l.section(rsec) + 32, 0xfffe); }, yes,
       [&](xol *d) {
         asection *s = coff_section_by_number(d, rsec + 1);
         std::vector<xol_reloc_entry *> rel(0x10000);
         EXPECT_EQ(xol_canonicalize_reloc(d, s, rel.data(), nullptr), -1);
       }},
      {"relocation type above 20",
       [&](auto &b) { put16(b, get32(b, l.section(rsec) + 24) + 8, 21); }, yes,
       [&](xol *d) {
         asection *s = coff_section_by_number(d, rsec + 1);
         std::vector<xol_reloc_entry *> rel(s->reloc_count + 1);
         EXPECT_EQ(xol_canonicalize_reloc(d, s, rel.data(), nullptr), -1);
         EXPECT_EQ(xol_get_error(), xol_error_bad_value);
       }},
      {"relocation symbol index past the table",
       [&](auto &b) { put32(b, get32(b, l.section(rsec) + 24) + 4, 0x7ffffff0); }, yes,
       [&](xol *d) {
         std::vector<asymbol *> syms(static_cast<size_t>(d->target->symtab_size(d)) / sizeof(void *));
         ASSERT_GT(d->target->read_symtab(d, syms.data()), 0);
         asection *s = coff_section_by_number(d, rsec + 1);
         std::vector<xol_reloc_entry *> rel(s->reloc_count + 1);
         ASSERT_EQ(xol_canonicalize_reloc(d, s, rel.data(), syms.data()), s->reloc_count);
         EXPECT_EQ(*rel[0]->symbol_slot, xol_abs_section_ptr->symbol);
       }},
      {"long section name offset past the string table",
       [&](auto &b) { std::memcpy(&b[l.section(0)], "/9999999", 8); }, no, nullptr},
      {"line numbers past the end",
       [&](auto &b) {
         put16(b, l.section(rsec) + 34, 0xffff);
         put32(b, l.section(rsec) + 28, static_cast<uint32_t>(b.size()) - 4);
       },
       yes, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = obj;
    c.damage(b);
    Result r = open_bytes(dir, b, "pe-x86-64", c.check, true);
    if (c.recognised != either)
      EXPECT_EQ(r.recognised, c.recognised == yes);
    if (!r.recognised && c.error != xol_error_no_error)
      EXPECT_EQ(r.error, c.error);
  }
}

// A section whose relocation count overflowed keeps the count in its first
// record; a first record of address 0 would count -1 relocations.
TEST(CoffDamaged, RelocationCountOverflowMarkWithZeroCount) {
  ASSERT_TRUE(made());
  xt::TempDir dir;
  std::vector<uint8_t> b = xt::read_bytes(path("mingw64.o"));
  const Layout l = layout(b);
  unsigned rsec = 0;
  while (rsec < l.nsec && get16(b, l.section(rsec) + 32) == 0)
    rsec++;
  ASSERT_LT(rsec, l.nsec);
  put32(b, l.section(rsec) + 36, get32(b, l.section(rsec) + 36) | 0x01000000u);
  put32(b, get32(b, l.section(rsec) + 24), 0);
  Result r = open_bytes(dir, b, "pe-x86-64", [&](xol *d) {
    asection *s = coff_section_by_number(d, rsec + 1);
    EXPECT_EQ(s->reloc_count, 0u);
    xol_reloc_entry *rel[1];
    EXPECT_EQ(xol_canonicalize_reloc(d, s, rel, nullptr), 0);
  });
  EXPECT_TRUE(r.recognised);
  // The normal case: the first record counts itself.
  b = xt::read_bytes(path("mingw64.o"));
  uint16_t count = get16(b, l.section(rsec) + 32);
  put32(b, l.section(rsec) + 36, get32(b, l.section(rsec) + 36) | 0x01000000u);
  put32(b, get32(b, l.section(rsec) + 24), count);
  r = open_bytes(dir, b, "pe-x86-64", [&](xol *d) {
    asection *s = coff_section_by_number(d, rsec + 1);
    EXPECT_EQ(s->reloc_count, count - 1u);
  });
  EXPECT_TRUE(r.recognised);
  // A count past the end of the file: the upper bound is refused, so a
  // caller makes no array of 16 GiB for it.
  put32(b, get32(b, l.section(rsec) + 24), 0x7ffffff0u);
  r = open_bytes(dir, b, "pe-x86-64", [&](xol *d) {
    asection *s = coff_section_by_number(d, rsec + 1);
    EXPECT_EQ(xol_get_reloc_upper_bound(d, s), -1);
    EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
  });
  EXPECT_TRUE(r.recognised);
}

// One damaged field of a real image each.
TEST(CoffDamaged, HostileImageFields) {
  ASSERT_TRUE(made());
  xt::TempDir dir;
  const std::vector<uint8_t> img = xt::read_bytes(path("f-x86_64.exe"));
  const uint32_t pe = get32(img, 60);
  const size_t opt = pe + 24;
  const size_t dirs = opt + 112;
  auto no_build_id = [](xol *d) { EXPECT_EQ(d->build_id, nullptr); };
  struct Case {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> damage;
    bool recognised;
    std::function<void(xol *)> check;
  } cases[] = {
      {"PE header offset past the end", [&](auto &b) { put32(b, 60, 0xfffffff0u); }, false,
       nullptr},
      {"no PE signature", [&](auto &b) { b[pe] = 'X'; }, false, nullptr},
      {"no MS-DOS signature", [&](auto &b) { b[0] = 'X'; }, false, nullptr},
      {"section table past the end", [&](auto &b) { put16(b, pe + 6, 0xffff); }, false, nullptr},
      {"17 data directories", [&](auto &b) { put32(b, opt + 108, 17); }, true,
       [](xol *d) { EXPECT_EQ(d->build_id, nullptr); }},
      {"debug directory outside the image", [&](auto &b) { put32(b, dirs + 6 * 8, 0x7ffff000); },
       true, no_build_id},
      {"debug directory larger than its section",
       [&](auto &b) { put32(b, dirs + 6 * 8 + 4, 0x7ffff000); }, true, no_build_id},
      {"CodeView record past the end of the file",
       [&](auto &b) {
         // The debug directory entry's file offset.
         uint32_t rva = get32(b, dirs + 6 * 8);
         for (unsigned i = 0; i < get16(b, pe + 6); i++) {
           size_t sh = opt + get16(b, pe + 20) + 40 * i;
           uint32_t va = get32(b, sh + 12), raw = get32(b, sh + 20);
           if (rva >= va && rva < va + get32(b, sh + 16))
             put32(b, raw + (rva - va) + 24, 0xfffffff0u);
         }
       },
       true, no_build_id},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = img;
    c.damage(b);
    Result r = open_bytes(dir, b, "pei-x86-64", c.check);
    EXPECT_EQ(r.recognised, c.recognised);
  }
}

long peak_rss_kib() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(CoffDamaged, ImageLineCountPastTheEndMakesNoRecords) {
  // An image's line count takes 32 bits (the relocation count is its high
  // half): 16M lines, within the section's claimed sizes but past the end of
  // the file, are refused before a record is made for them.
  ASSERT_TRUE(made());
  xt::TempDir dir;
  std::vector<uint8_t> b = xt::read_bytes(path("f-x86_64.exe"));
  const uint32_t pe = get32(b, 60);
  // The linker writes no symbols, only the string table of the long
  // section names: one symbol is put in before it, so that reading the
  // symbols reads the line numbers.
  const uint32_t symptr = get32(b, pe + 12);
  ASSERT_TRUE(symptr > 0 && symptr < b.size() && get32(b, pe + 16) == 0);
  put32(b, pe + 16, 1);
  const uint8_t sym[18] = {'s', 't', 'a', 'r', 't', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0};
  b.insert(b.begin() + symptr, sym, sym + sizeof sym);
  const size_t sh = pe + 24 + get16(b, pe + 20);
  put32(b, sh + 8, 0x01000000);   // VirtualSize
  put32(b, sh + 16, 0x01000000);  // SizeOfRawData
  put32(b, sh + 28, 0x200);       // PointerToLinenumbers
  put16(b, sh + 32, 0x0100);      // NumberOfRelocations: the count's high half
  put16(b, sh + 34, 0);
  std::string file = dir.file("lines.exe");
  xt::write_bytes(file, b);
  xol_error_handler_type old = xol_set_error_handler([](const char *, va_list) {});
  long before = peak_rss_kib();
  xol *d = xol_openr(file.c_str(), "pei-x86-64");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(xol_check_format(d, xol_object));
  EXPECT_LT(d->target->symtab_size(d), 0);
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
  xol_close(d);
  xol_set_error_handler(old);
}

TEST(CoffDamaged, DebugSectionStoringNothingIsNotRead) {
  // A DWARF section whose header claims 128 MiB but stores nothing is
  // refused by the line lookup, which makes no buffer of zeros for it.
  ASSERT_TRUE(made());
  xt::TempDir dir;
  std::vector<uint8_t> b = xt::read_bytes(path("mingw64.o"));
  const Layout l = layout(b);
  size_t h = 0;
  for (unsigned i = 0; i < l.nsec && !h; i++) {
    const char *name = reinterpret_cast<const char *>(&b[l.section(i)]);
    std::string n(name, strnlen(name, 8));
    if (n[0] == '/')
      n = reinterpret_cast<const char *>(&b[l.strtab + std::stoul(n.substr(1))]);
    if (n == ".debug_str")
      h = l.section(i);
  }
  ASSERT_NE(h, 0u);
  put32(b, h + 16, 0x08000000);  // SizeOfRawData
  put32(b, h + 20, 0);           // PointerToRawData: nothing stored
  long before = peak_rss_kib();
  Result r = open_bytes(dir, b, "pe-x86-64");
  EXPECT_TRUE(r.recognised);
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
}

// Short import members with damaged headers.
TEST(CoffDamaged, HostileImportMembers) {
  xt::TempDir dir;
  auto member = [](uint16_t machine, uint32_t size, uint16_t types, const std::string &strings,
                   uint16_t ordinal = 1) {
    std::vector<uint8_t> b(20, 0);
    put16(b, 2, 0xffff);
    put16(b, 6, machine);
    put32(b, 12, size);
    put16(b, 16, ordinal);
    put16(b, 18, types);
    b.insert(b.end(), strings.begin(), strings.end());
    return b;
  };
  const std::string good("fn\0lib.dll\0", 11);
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    bool recognised;
    xol_error_code error;
  } cases[] = {
      {"a good code import", member(0x8664, 11, 1 << 2, good), true, xol_error_no_error},
      {"another known machine", member(0x014c, 11, 1 << 2, good), false,
       xol_error_wrong_format},
      {"an unknown machine", member(0xaa64, 11, 1 << 2, good), false,
       xol_error_malformed_archive},
      {"strings size 0", member(0x8664, 0, 1 << 2, good), false, xol_error_malformed_archive},
      {"strings past the end", member(0x8664, 4000, 1 << 2, good), false,
       xol_error_file_truncated},
      {"names without their NUL", member(0x8664, 10, 1 << 2, good.substr(0, 10)), false,
       xol_error_malformed_archive},
      {"no DLL name", member(0x8664, 3, 1 << 2, std::string("fn\0", 3)), false,
       xol_error_malformed_archive},
      {"ordinal import of ordinal 0", member(0x8664, 11, 0, good, 0), false, xol_error_no_error},
      {"ordinal import", member(0x8664, 11, 0, good, 7), true, xol_error_no_error},
      {"data import by undecorated name", member(0x8664, 11, 1 | 3 << 2, good), true,
       xol_error_no_error},
  };
  xol_error_handler_type old = xol_set_error_handler([](const char *, va_list) {});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = dir.file("member");
    xt::write_bytes(file, c.bytes);
    xol *d = xol_openr(file.c_str(), "pei-x86-64");
    ASSERT_NE(d, nullptr);
    // The image recogniser itself, without the core trying other targets.
    xol_set_error(xol_error_no_error);
    xol_cleanup_routine r = d->target->recognise_object(d);
    EXPECT_EQ(r != nullptr, c.recognised);
    if (r) {
      d->format = xol_object;
      read_everything(d);
    } else if (c.error != xol_error_no_error) {
      EXPECT_EQ(xol_get_error(), c.error);
    }
    xol_close(d);
  }
  xol_set_error_handler(old);
}

// A file name longer than one aux record is read whole from all of them.
TEST(CoffFaults, FileNameOverSeveralAuxRecords) {
  ASSERT_TRUE(made());
  Opened o(path("lf.o"));
  ASSERT_NE(o.d, nullptr);
  ASSERT_TRUE(o.read_symbols());
  ASSERT_FALSE(o.syms.empty());
  int files = 0;
  for (asymbol *sym : o.syms) {
    internal_syment se;
    ASSERT_TRUE(xol_coff_get_syment(o.d, sym, &se));
    if (se.storage_class != 103)
      continue;
    files++;
    EXPECT_GT(se.aux_count, 1);
    EXPECT_STREQ(sym->name, "a_really_long_directory_name_for_testing/file_records/source.c");
  }
  EXPECT_EQ(files, 1);
}

// The file of an address is the .file symbol that the section's symbols
// follow, also when an earlier .file has no symbols of that section.
TEST(CoffFaults, FileSymbolWithoutSymbolsDoesNotEndTheSearch) {
  xt::TempDir dir;
  xt::write_file(dir.file("two.yaml"), R"(--- !COFF
header:
  Machine:         IMAGE_FILE_MACHINE_AMD64
  Characteristics: [  ]
sections:
  - Name:            .text
    Characteristics: [ IMAGE_SCN_CNT_CODE, IMAGE_SCN_MEM_EXECUTE, IMAGE_SCN_MEM_READ ]
    Alignment:       4
    SectionData:     90C390C3
  - Name:            .data
    Characteristics: [ IMAGE_SCN_CNT_INITIALIZED_DATA, IMAGE_SCN_MEM_READ, IMAGE_SCN_MEM_WRITE ]
    Alignment:       4
    SectionData:     '01000000'
symbols:
  - Name:            .file
    Value:           0
    SectionNumber:   -2
    SimpleType:      IMAGE_SYM_TYPE_NULL
    ComplexType:     IMAGE_SYM_DTYPE_NULL
    StorageClass:    IMAGE_SYM_CLASS_FILE
    File:            first.c
  - Name:            d
    Value:           0
    SectionNumber:   2
    SimpleType:      IMAGE_SYM_TYPE_NULL
    ComplexType:     IMAGE_SYM_DTYPE_NULL
    StorageClass:    IMAGE_SYM_CLASS_EXTERNAL
  - Name:            .file
    Value:           0
    SectionNumber:   -2
    SimpleType:      IMAGE_SYM_TYPE_NULL
    ComplexType:     IMAGE_SYM_DTYPE_NULL
    StorageClass:    IMAGE_SYM_CLASS_FILE
    File:            second.c
  - Name:            f
    Value:           2
    SectionNumber:   1
    SimpleType:      IMAGE_SYM_TYPE_NULL
    ComplexType:     IMAGE_SYM_DTYPE_NULL
    StorageClass:    IMAGE_SYM_CLASS_EXTERNAL
)");
  ASSERT_EQ(xt::run("yaml2obj " + xt::quote(dir.file("two.yaml")) + " -o " +
                    xt::quote(dir.file("two.o")))
                .status,
            0);
  Opened o(dir.file("two.o"));
  ASSERT_NE(o.d, nullptr);
  ASSERT_TRUE(o.read_symbols());
  asection *text = xol_get_section_by_name(o.d, ".text");
  ASSERT_NE(text, nullptr);
  const char *file = nullptr, *fn = nullptr;
  unsigned int line = 0, disc = 0;
  ASSERT_TRUE(o.d->target->nearest_line(o.d, o.syms.data(), text, 3, &file, &fn, &line, &disc));
  ASSERT_NE(file, nullptr);
  EXPECT_STREQ(file, "second.c");
}

}  // namespace

namespace {

std::vector<std::string> said_about_sections;

// Keeps a message without the file that leads it ("%pB").
void keep_section_message(const char *fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  const char *rest = strchr(buf, 'B');
  said_about_sections.push_back(rest ? rest + 1 : buf);
}

// Section flags the reader does not take are reported one by one in the
// order of their bits, and the object is not taken.
TEST(CoffFaults, UnsupportedSectionFlagsReportedInBitOrder) {
  xt::TempDir dir;
  xt::write_file(dir.file("odd.yaml"), R"(--- !COFF
header:
  Machine:         IMAGE_FILE_MACHINE_AMD64
  Characteristics: [  ]
sections:
  - Name:            .odd
    Characteristics: [ IMAGE_SCN_CNT_CODE, IMAGE_SCN_MEM_EXECUTE, IMAGE_SCN_MEM_READ ]
    Alignment:       4
    SectionData:     90C3
symbols:
)");
  ASSERT_EQ(xt::run("yaml2obj " + xt::quote(dir.file("odd.yaml")) + " -o " +
                    xt::quote(dir.file("odd.o")))
                .status,
            0);
  std::vector<uint8_t> bytes = xt::read_bytes(dir.file("odd.o"));
  ASSERT_GT(bytes.size(), 20u + 40u);
  // The first section header's characteristics: code, readable, plus
  // DSECT, COPY, LNK_OTHER, OVER, NOT_CACHED and NOT_PAGED.
  const uint32_t c = 0x60000020u | 0x1 | 0x10 | 0x100 | 0x400 | 0x04000000u | 0x08000000u;
  for (int i = 0; i < 4; i++)
    bytes[20 + 36 + i] = static_cast<uint8_t>(c >> (8 * i));
  std::string file = dir.file("flags.o");
  xt::write_bytes(file, bytes);
  said_about_sections.clear();
  xol_error_handler_type old = xol_set_error_handler(keep_section_message);
  xol *d = xol_openr(file.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(xol_check_format(d, xol_object));
  xol_set_error_handler(old);
  const std::vector<std::string> want = {
      " (.odd): section flag STYP_DSECT (0x1) ignored",
      " (.odd): section flag STYP_COPY (0x10) ignored",
      " (.odd): section flag IMAGE_SCN_LNK_OTHER (0x100) ignored",
      " (.odd): section flag STYP_OVER (0x400) ignored",
      " (.odd): section flag IMAGE_SCN_MEM_NOT_CACHED (0x4000000) ignored",
      ": warning: ignoring section flag IMAGE_SCN_MEM_NOT_PAGED in section .odd",
  };
  EXPECT_EQ(said_about_sections, want);
  xol_close(d);
}

}  // namespace
