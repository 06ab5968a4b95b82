// ELF symbols in: canonical symbols of objects and shared objects against
// llvm-readelf, flags by binding and type, reserved and extended section
// indices, version texts and malformed version tables, the relocation-scan
// symbol cache and the small symbol tests.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/elf_util.h"

namespace {

// A global symbol that is undefined or common is expected to carry no binding flag: GLOBAL with
// index UND gives 0, GLOBAL with a numbered section gives SYF_GLOBAL. The WEAK branch never looks
// at the index, so an undefined weak symbol must still show SYF_WEAK.
uint32_t expected_binding_flags(const std::string &bind, const std::string &ndx) {
  if (bind == "LOCAL")
    return SYF_LOCAL;
  if (bind == "GLOBAL")
    return (ndx == "UND" || ndx == "COM") ? 0 : SYF_GLOBAL;
  if (bind == "WEAK")
    return SYF_WEAK;
  if (bind == "UNIQUE")
    return SYF_UNIQUE;
  return 0;
}

// Types missing from the map, such as NOTYPE, give 0, so the caller then requires that none of the
// masked type flags is set. SECTION and FILE symbols also count as debugging symbols, and COMMON
// ones also as objects.
uint32_t expected_type_flags(const std::string &type) {
  static const std::map<std::string, uint32_t> m = {
      {"OBJECT", SYF_OBJECT},
      {"FUNC", SYF_FUNCTION},
      {"SECTION", SYF_SECTION_SYM | SYF_DEBUGGING},
      {"FILE", SYF_FILE | SYF_DEBUGGING},
      {"COMMON", SYF_ELF_COMMON | SYF_OBJECT},
      {"TLS", SYF_THREAD_LOCAL},
      {"IFUNC", SYF_INDIRECT_FUNCTION},
  };
  auto it = m.find(type);
  return it == m.end() ? 0 : it->second;
}

// Only these flags are compared; any other flag on a symbol is ignored. A flag added to either
// helper above must be added here too, or the expected value would hold a bit that the masked one
// can never have.
const uint32_t kBindTypeMask = SYF_LOCAL | SYF_GLOBAL | SYF_WEAK | SYF_UNIQUE | SYF_OBJECT |
                               SYF_FUNCTION | SYF_SECTION_SYM | SYF_DEBUGGING | SYF_FILE |
                               SYF_ELF_COMMON | SYF_THREAD_LOCAL | SYF_INDIRECT_FUNCTION |
                               SYF_DYNAMIC;

// Checks every canonical symbol of TABLE against llvm-readelf.
void expect_table_matches(const std::string &path, xol *d, bool dynamic) {
  xt::Symbols syms(d, dynamic);
  // This must come before the size comparison: a failed read gives -1, and (size_t)-1 + 1 wraps to
  // 0, which would match an empty list from llvm-readelf.
  ASSERT_GE(syms.count, 0);
  std::vector<xt::ReadelfSym> want = xt::readelf_syms(path, dynamic ? ".dynsym" : ".symtab");
  // llvm-readelf lists the null symbol at index 0 and the library leaves it out, so canonical
  // symbol i pairs with want[i + 1].
  ASSERT_EQ((size_t)syms.count + 1, want.size()) << path;
  // The canonical array ends with a null pointer just after the last symbol.
  EXPECT_EQ(syms[syms.count], nullptr);
  for (long i = 0; i < syms.count; i++) {
    const asymbol *s = syms[i];
    const xt::ReadelfSym &w = want[(size_t)i + 1];
    std::string name = w.name;
    // For the dynamic table llvm-readelf appends the version to the name, so "new_fn@@V2" is cut
    // to "new_fn" before the comparison. Names of the static table are compared whole.
    if (dynamic && name.find('@') != std::string::npos)
      name.resize(name.find('@'));
    if (w.type != "SECTION")
      EXPECT_EQ(s->name, name) << path << " #" << w.index;
    // In ELF the value of a common symbol is its alignment. The canonical value holds the size
    // instead, so it is checked against the size column and not the value column.
    if (w.ndx == "COM") {
      EXPECT_TRUE(xol_is_com_section(s->section)) << s->name;
      EXPECT_EQ(s->value, w.size) << s->name;
    } else {
      // A canonical value is relative to its section, while llvm-readelf prints the full value,
      // hence symbol_address and not s->value.
      EXPECT_EQ(xt::symbol_address(s), w.value) << s->name;
    }
    if (w.ndx == "UND")
      EXPECT_TRUE(xol_is_und_section(s->section)) << s->name;
    else if (w.ndx == "ABS")
      EXPECT_TRUE(xol_is_abs_section(s->section)) << s->name;
    // The masked flags must be equal, so an extra flag fails just as a missing one does.
    uint32_t flags = expected_binding_flags(w.bind, w.ndx) | expected_type_flags(w.type) |
                     (dynamic ? SYF_DYNAMIC : 0);
    EXPECT_EQ(s->flags & kBindTypeMask, flags) << path << " " << s->name;
    EXPECT_EQ(s->owner, d);
  }
}

// Gives the table a local, a common, an initialised, a thread-local, an undefined and a weak
// symbol. The common one depends on -fcommon in the compile command; without it the compiler may
// define common_var in an ordinary section.
const char *kObjectSource =
    "static int local_counter;\n"
    "int common_var;\n"
    "int data_var = 3;\n"
    "__thread int tls_var;\n"
    "extern int undefined_var;\n"
    "__attribute__((weak)) int weak_fn(void) { return 1; }\n"
    "static int helper(int x) { return x + local_counter; }\n"
    "int entry(int x) { return helper(x) + undefined_var + tls_var + weak_fn(); }\n";

TEST(ElfSymbols, ObjectsMatchLlvmReadelf) {
  // -m64 gives a 64-bit class file, while -m32 and -mx32 both give the 32-bit class, the last for
  // the x86-64 machine. Together they cover both symbol entry layouts.
  for (const char *flags : {"-m64", "-m32", "-mx32"}) {
    xt::TempDir dir;
    ASSERT_TRUE(xt::compile(kObjectSource, "a.c",
                            std::string("-c -O1 -fcommon --target=x86_64-linux-gnu ") + flags,
                            dir.file("a.o"), dir));
    xt::File f(dir.file("a.o"));
    ASSERT_TRUE(f) << flags;
    expect_table_matches(dir.file("a.o"), f.get(), false);
    // The descriptor's own count leaves out the null symbol as well.
    EXPECT_EQ(f->symbol_count, (uint32_t)xt::Symbols(f.get(), false).count);
  }
}

TEST(ElfSymbols, CommonSymbolsOfPluginDescriptorsLiveInCOMMON) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("int common_var;\n", "a.c", "-c -fcommon --target=x86_64-linux-gnu",
                          dir.file("a.o"), dir));
  xol *d = xol_openr(dir.file("a.o").c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  // The flag has to be set between the open and the format check, which is why the descriptor is
  // opened, checked and closed by hand here and not through xt::File.
  d->file_flags |= XF_PLUGIN;
  ASSERT_TRUE(xol_check_format(d, xol_object));
  xt::Symbols syms(d, false);
  bool found = false;
  for (long i = 0; i < syms.count; i++) {
    if (std::strcmp(syms[i]->name, "common_var") != 0)
      continue;
    found = true;
    // With the plugin flag a common symbol sits in a section named COMMON that is marked as
    // common. Its value is still the size, 4 for an int.
    EXPECT_STREQ(syms[i]->section->name, "COMMON");
    EXPECT_TRUE(syms[i]->section->flags & SF_IS_COMMON);
    EXPECT_EQ(syms[i]->value, 4u);
  }
  // Without this the test would pass on a table that lacks common_var, since the loop would simply
  // check nothing.
  EXPECT_TRUE(found);
  xol_close(d);
}

// A shared object with two symbol versions, linked by ld.lld.
class SharedObject : public ::testing::Test {
 protected:
  // Builds the libraries once for all tests of the fixture. A build failure is only recorded in
  // ok_, so each test asserts ok_ before it opens libv.so. Tests that need a damaged file patch a
  // copy of the bytes and write it to a folder of their own, so the shared file stays as built.
  static void SetUpTestSuite() {
    dir_ = new xt::TempDir;
    // old_fn belongs to V1, new_fn and data_obj to V2, which inherits from V1. The local wildcard
    // keeps call and use_dep out of the dynamic symbols.
    xt::write_file(dir_->file("v.map"), "V1 { global: old_fn; local: *; };\n"
                                        "V2 { global: new_fn; data_obj; } V1;\n");
    xt::write_file(dir_->file("dep.map"), "DEP1 { global: dep_fn; local: *; };\n");
    // libdep.so has to exist before libv.so is linked against it. Its DEP1 version is what makes
    // libv.so carry a version requirement table, which the verneed cases below patch.
    ok_ = xt::compile("int dep_fn(void) { return 2; }\n", "dep.c",
                      "-shared -fPIC -fuse-ld=lld -nostdlib -Wl,--version-script=" +
                          dir_->file("dep.map") + " --target=x86_64-linux-gnu",
                      dir_->file("libdep.so"), *dir_);
    // The second build is skipped when the first failed. The .symver line adds compat_fn@V1, a
    // definition with a single '@', and puts stays undefined because nothing linked in provides
    // it.
    ok_ = ok_ && xt::compile(
        "int data_obj = 5;\n"
        "int old_fn(void) { return 1; }\n"
        "int new_fn(void) { return data_obj; }\n"
        "__asm__(\".symver old_fn, compat_fn@V1\");\n"
        "int puts(const char *);\n"
        "int call(void) { return puts(\"x\"); }\n"
        "int dep_fn(void);\n"
        "int use_dep(void) { return dep_fn(); }\n",
        "lib.c",
        "-shared -fPIC -fuse-ld=lld -nostdlib -Wl,--version-script=" + dir_->file("v.map") +
            " -Wl,-soname,libv.so.1 --target=x86_64-linux-gnu -Wl,--emit-relocs " +
            dir_->file("libdep.so"),
        dir_->file("libv.so"), *dir_);
  }
  static void TearDownTestSuite() { delete dir_; }
  static xt::TempDir *dir_;
  static bool ok_;
};
xt::TempDir *SharedObject::dir_;
bool SharedObject::ok_;

TEST_F(SharedObject, SymbolsAndDynamicSymbolsMatchLlvmReadelf) {
  ASSERT_TRUE(ok_);
  xt::File f(dir_->file("libv.so"));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->file_flags & XF_DYNAMIC);
  // Both tables are read through one descriptor, so reading the static one must not disturb the
  // dynamic one.
  expect_table_matches(dir_->file("libv.so"), f.get(), false);
  expect_table_matches(dir_->file("libv.so"), f.get(), true);
  // Values are relative to their sections.
  xt::Symbols dyn(f.get(), true);
  for (long i = 0; i < dyn.count; i++)
    if (std::strcmp(dyn[i]->name, "new_fn") == 0) {
      EXPECT_STREQ(dyn[i]->section->name, ".text");
      EXPECT_LT(dyn[i]->value, dyn[i]->section->size);
    }
}

TEST_F(SharedObject, VersionTextsMatchLlvmReadelf) {
  ASSERT_TRUE(ok_);
  xt::File f(dir_->file("libv.so"));
  ASSERT_TRUE(f);
  xt::Symbols dyn(f.get(), true);
  std::vector<xt::ReadelfSym> want = xt::readelf_syms(dir_->file("libv.so"), ".dynsym");
  ASSERT_EQ((size_t)dyn.count + 1, want.size());
  int versioned = 0;
  for (long i = 0; i < dyn.count; i++) {
    bool hidden = false;
    // A symbol without a version gives an empty string and not null, so the pointer is checked
    // before any text is compared.
    const char *v = f->target->symbol_version_text(f.get(), dyn[i], false, &hidden);
    ASSERT_NE(v, nullptr);
    const std::string &name = want[(size_t)i + 1].name;
    size_t at = name.find('@');
    if (at == std::string::npos) {
      EXPECT_STREQ(v, "") << name;
      continue;
    }
    versioned++;
    // A single '@' marks a hidden definition; references always show one.
    bool want_hidden = name.compare(at, 2, "@@") != 0 && want[(size_t)i + 1].ndx != "UND";
    // Skips one or two '@': in "new_fn@@V2" the first is at 6 and the version starts at 8, giving
    // "V2". In "compat_fn@V1" the two characters at 9 are "@V", not "@@", so that definition is
    // expected to be hidden.
    std::string want_version = name.substr(name.find_first_not_of('@', at));
    EXPECT_EQ(v, want_version) << name;
    EXPECT_EQ(hidden, want_hidden) << name;
  }
  // Keeps the test from passing when every symbol took the unversioned branch above.
  EXPECT_GE(versioned, 3);
  elf_private_data *t = elf_private(f.get());
  // The definition with index n is in slot n - 1. Index 1 is the file's own entry, named after its
  // soname, so V1 has index 2 and slot 1, and V2 has index 3 and slot 2.
  ASSERT_GE(t->version_definition_count, 3u);
  EXPECT_STREQ(t->version_definitions[0].node_name, "libv.so.1");
  EXPECT_STREQ(t->version_definitions[1].node_name, "V1");
  EXPECT_STREQ(t->version_definitions[2].node_name, "V2");
  // The definitions are chained through next as well as laid out in index order, and the links
  // point into the same array.
  EXPECT_EQ(t->version_definitions[1].next, &t->version_definitions[2]);
  // The static symbol table carries no versions.
  xt::Symbols st(f.get(), false);
  ASSERT_GT(st.count, 0);
  EXPECT_EQ(reinterpret_cast<elf_symbol_record *>(st[0])->version, 0);
}

TEST_F(SharedObject, VersionTextCases) {
  ASSERT_TRUE(ok_);
  xt::File f(dir_->file("libv.so"));
  ASSERT_TRUE(f);
  xt::Symbols dyn(f.get(), true);
  ASSERT_GT(dyn.count, 0);
  // The cast works because the asymbol handed out is the leading part of the ELF record, so the
  // record's version can be changed through it.
  elf_symbol_record *rec = reinterpret_cast<elf_symbol_record *>(dyn[0]);
  // Sets the version index directly on one real symbol, so each case needs no file of its own. The
  // name lookup still uses the definitions read from libv.so.
  auto text = [&](uint16_t version, bool base, bool *hidden) {
    rec->version = version;
    return std::string(f->target->symbol_version_text(f.get(), dyn[0], base, hidden));
  };
  bool hidden = false;
  EXPECT_EQ(text(0, false, &hidden), "");
  // Index 1 is the base version. It is named only when the caller asks for it with the base
  // argument, otherwise the text is empty.
  EXPECT_EQ(text(1, true, &hidden), "Base");
  EXPECT_EQ(text(1, false, &hidden), "");
  // The top bit, 0x8000, marks a hidden version and the other 15 bits are the index: 0x8002 is
  // hidden with index 2, which is V1.
  EXPECT_EQ(text(0x8002, false, &hidden), "V1");
  EXPECT_TRUE(hidden);
  // No definition or requirement has index 0x7000, and the lookup reports that in the text instead
  // of returning null.
  EXPECT_EQ(text(0x7000, false, &hidden), "<corrupt>");
  // A definition named like the symbol gives "" without the base flag.
  const char *saved = rec->symbol.name;
  rec->symbol.name = "V2";
  EXPECT_EQ(text(3, false, &hidden), "");
  EXPECT_EQ(text(3, true, &hidden), "V2");
  // The record gets its own name back before the symbols and the file are released.
  rec->symbol.name = saved;
}

// Section header I of an ELF64 little-endian file image.
uint8_t *shdr64(std::vector<uint8_t> &img, unsigned i) {
  // Offset 0x28 of an ELF64 header holds the file offset of the section headers, each 64 bytes
  // long. With a table at 0x1000, header 3 is at 0x10c0. The returned pointer goes stale if the
  // vector is resized.
  uint64_t shoff = xol_getl64(&img[0x28]);
  return &img[shoff + 64 * i];
}

// Returns the index of the first section of the given type, or -1 if there is none. The header
// count is the 16-bit field at 0x3c, and a section's type is 4 bytes into its header.
int find_section64(std::vector<uint8_t> &img, uint32_t type) {
  unsigned n = (unsigned)xol_getl16(&img[0x3c]);
  for (unsigned i = 0; i < n; i++)
    if (xol_getl32(shdr64(img, i) + 4) == type)
      return (int)i;
  return -1;
}

TEST_F(SharedObject, MalformedVersionTablesAreBadValue) {
  ASSERT_TRUE(ok_);
  std::vector<uint8_t> orig = xt::read_bytes(dir_->file("libv.so"));
  // One case: the type of section to patch, the patch, and the message expected. In the patches, h
  // + 24 is the section's file offset and h + 44 its sh_info, which is the number of records for
  // these tables. The records are reached by adding a field offset to the section's file offset.
  struct Corruption {
    const char *what;
    uint32_t type;
    void (*apply)(std::vector<uint8_t> &img, uint8_t *shdr);
    const char *message;
  } cases[] = {
      {"verneed sh_info 0", SHT_GNU_verneed,
       [](std::vector<uint8_t> &, uint8_t *h) { xol_putl32(0, h + 44); },
       ".gnu.version_r invalid entry"},
      {"verneed sh_info above size/16", SHT_GNU_verneed,
       [](std::vector<uint8_t> &, uint8_t *h) { xol_putl32(1000, h + 44); },
       ".gnu.version_r invalid entry"},
      {"verneed aux past the data", SHT_GNU_verneed,
       [](std::vector<uint8_t> &img, uint8_t *h) {
         xol_putl32(0x7fffffff, &img[xol_getl64(h + 24) + 8]);
       },
       ".gnu.version_r invalid entry"},
      {"verneed file name past the strings", SHT_GNU_verneed,
       [](std::vector<uint8_t> &img, uint8_t *h) {
         xol_putl32(0x7fffffff, &img[xol_getl64(h + 24) + 4]);
       },
       ".gnu.version_r invalid entry"},
      {"verneed aux count beyond the table", SHT_GNU_verneed,
       [](std::vector<uint8_t> &img, uint8_t *h) {
         xol_putl16(0xffff, &img[xol_getl64(h + 24) + 2]);
       },
       ".gnu.version_r invalid entry"},
      {"verdef aux count beyond the table", SHT_GNU_verdef,
       [](std::vector<uint8_t> &img, uint8_t *h) {
         xol_putl16(0xffff, &img[xol_getl64(h + 24) + 6]);
       },
       ".gnu.version_d invalid entry"},
      {"verdef records overlapping", SHT_GNU_verdef,
       [](std::vector<uint8_t> &img, uint8_t *h) {
         // A step of 1 puts the second record inside the 20-byte first one, while the huge count
         // lets the walk go on. The reader has to refuse this and not step through the table byte
         // by byte.
         xol_putl32(0x7fffffff, h + 44);
         xol_putl32(1, &img[xol_getl64(h + 24) + 16]);
       },
       ".gnu.version_d invalid entry"},
      {"verdef sh_info 0", SHT_GNU_verdef,
       [](std::vector<uint8_t> &, uint8_t *h) { xol_putl32(0, h + 44); },
       ".gnu.version_d invalid entry"},
      {"verdef index 0", SHT_GNU_verdef,
       [](std::vector<uint8_t> &img, uint8_t *h) {
         xol_putl16(0, &img[xol_getl64(h + 24) + 4]);
       },
       ".gnu.version_d invalid entry"},
      {"verdef next past the data", SHT_GNU_verdef,
       [](std::vector<uint8_t> &img, uint8_t *h) {
         xol_putl32(0x7ffffff0, &img[xol_getl64(h + 24) + 16]);
       },
       ".gnu.version_d invalid entry"},
      {"verdef aux past the data", SHT_GNU_verdef,
       [](std::vector<uint8_t> &img, uint8_t *h) {
         xol_putl32(0x7ffffff0, &img[xol_getl64(h + 24) + 12]);
       },
       ".gnu.version_d invalid entry"},
  };
  for (const Corruption &c : cases) {
    // Each case patches a fresh copy, so damage does not add up from one case to the next.
    std::vector<uint8_t> img = orig;
    int idx = find_section64(img, c.type);
    ASSERT_GE(idx, 0) << c.what;
    c.apply(img, shdr64(img, (unsigned)idx));
    xt::TempDir dir;
    xt::write_bytes(dir.file("bad.so"), img);
    xt::File f(dir.file("bad.so"));
    // The file must still open: the version tables are read only with the dynamic symbols, and
    // that is where the failure shows.
    ASSERT_TRUE(f) << c.what;
    xt::Messages err;
    xt::Symbols dyn(f.get(), true);
    EXPECT_EQ(dyn.count, -1) << c.what;
    EXPECT_EQ(dyn.error, xol_error_bad_value) << c.what;
    EXPECT_NE(err.text().find(c.message), std::string::npos) << c.what << ": " << err.text();
    elf_private_data *t = elf_private(f.get());
    // A failed read must leave neither a pointer nor a count behind, so that later code cannot
    // walk a half-read table.
    if (c.type == SHT_GNU_verneed) {
      EXPECT_EQ(t->version_references, nullptr);
      EXPECT_EQ(t->version_reference_count, 0u);
    } else {
      EXPECT_EQ(t->version_definitions, nullptr);
      EXPECT_EQ(t->version_definition_count, 0u);
    }
  }
}

TEST_F(SharedObject, VersionCountMismatchReadsWithoutVersions) {
  ASSERT_TRUE(ok_);
  std::vector<uint8_t> img = xt::read_bytes(dir_->file("libv.so"));
  int idx = find_section64(img, SHT_GNU_versym);
  ASSERT_GE(idx, 0);
  uint8_t *h = shdr64(img, (unsigned)idx);
  // A version entry is two bytes, so taking 2 off sh_size leaves the table one entry short, for
  // example 11 versions for 12 symbols.
  xol_putl64(xol_getl64(h + 32) - 2, h + 32);
  xt::TempDir dir;
  xt::write_bytes(dir.file("bad.so"), img);
  xt::File f(dir.file("bad.so"));
  ASSERT_TRUE(f);
  xt::Messages err;
  xt::Symbols dyn(f.get(), true);
  // Unlike the damaged tables above, a wrong count only produces a message: the symbols are still
  // returned, each with version 0.
  ASSERT_GT(dyn.count, 0);
  EXPECT_NE(err.text().find("does not match symbol count"), std::string::npos) << err.text();
  for (long i = 0; i < dyn.count; i++)
    EXPECT_EQ(reinterpret_cast<elf_symbol_record *>(dyn[i])->version, 0);
}

TEST_F(SharedObject, RelocSymbolCache) {
  ASSERT_TRUE(ok_);
  xt::File f(dir_->file("libv.so"));
  ASSERT_TRUE(f);
  std::vector<xt::ReadelfSym> want = xt::readelf_syms(dir_->file("libv.so"), ".symtab");
  ASSERT_GT(want.size(), 4u);
  elf_reloc_sym_cache cache{};
  const unsigned n = (unsigned)want.size();
  // The cache takes ELF symbol indices, which count the null entry, so index 3 is want[3] without
  // the shift used for canonical symbols.
  elf_host_sym *s = xol_sym_from_r_symndx(&cache, f.get(), 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->value, want[3].value);
  EXPECT_EQ(cache.owner, f.get());
  EXPECT_EQ(cache.indices[3], 3u);
  // The cache began zeroed, so this value shows that the first lookup reset the slots. Zero could
  // not mark an empty slot, because 0 is a valid symbol index.
  EXPECT_EQ(cache.indices[4], ~(uint64_t)0);
  // Index 35 shares slot 3 when the table has it.
  if (n > 35) {
    // The slot is the index modulo 32, and 35 % 32 is 3, so this lookup replaces symbol 3. The
    // next one brings it back, which leaves slot 3 in the same state whether or not the table was
    // long enough for this branch.
    s = xol_sym_from_r_symndx(&cache, f.get(), 35);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(cache.indices[3], 35u);
    EXPECT_EQ(s->value, want[35].value);
    s = xol_sym_from_r_symndx(&cache, f.get(), 3);
    EXPECT_EQ(cache.indices[3], 3u);
  }
  // An index past the table fails and leaves the slot alone.
  xol_set_error(xol_error_no_error);
  EXPECT_EQ(xol_sym_from_r_symndx(&cache, f.get(), n + 32 * 4 + 3), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  EXPECT_EQ(cache.indices[3], 3u);
  EXPECT_EQ(cache.symbols[3].value, want[3].value);
}

TEST(ElfSymbols, ReservedAndExtendedSectionIndices) {
  xt::TempDir dir;
  // The extended index table has one entry per symbol, the null one included. "extended" is symbol
  // 2, so its entry is the 1 in third place, which names .text, the first section. The other
  // symbols carry their index themselves and have 0 there.
  const char *yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_X86_64
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Size: 0x10
  - Name: .symtab_shndx
    Type: SHT_SYMTAB_SHNDX
    Link: .symtab
    Entries: [ 0, 0, 1, 0, 0 ]
Symbols:
  - Name: reserved
    Index: 0xfff5
    Value: 7
  - Name: extended
    Index: SHN_XINDEX
    Binding: STB_GLOBAL
    Value: 4
  - Name: absolute
    Index: SHN_ABS
    Value: 0x1234
    Binding: STB_GLOBAL
  - Name: big
    Index: 0xff02
    Size: 24
    Binding: STB_GLOBAL
)";
  ASSERT_TRUE(xt::yaml2obj(yaml, dir.file("x.o")));
  xt::File f(dir.file("x.o"));
  ASSERT_TRUE(f);
  xt::Symbols syms(f.get(), false);
  ASSERT_EQ(syms.count, 4);
  // A reserved index with no meaning of its own to the reader falls back to the absolute section,
  // and the value is kept.
  EXPECT_TRUE(xol_is_abs_section(syms[0]->section));
  EXPECT_EQ(syms[0]->value, 7u);
  EXPECT_STREQ(syms[1]->section->name, ".text");
  EXPECT_EQ(syms[1]->value, 4u);
  EXPECT_TRUE(xol_is_abs_section(syms[2]->section));
  EXPECT_TRUE(syms[2]->flags & SYF_GLOBAL);
  // The x86-64 large common index.
  EXPECT_EQ(syms[3]->section, &_xol_elf_large_com_section);
  EXPECT_STREQ(syms[3]->section->name, "LARGE_COMMON");
  // As with ordinary commons, the value is the size and no binding flag is set, although the
  // symbol is global in the file.
  EXPECT_EQ(syms[3]->value, 24u);
  EXPECT_FALSE(syms[3]->flags & (SYF_GLOBAL | SYF_LOCAL));
  EXPECT_EQ(xol_decode_symclass(syms[3]), 'c');
}

// A table read at once gives every symbol as the class's routine reads it
// from the file's bytes: runs of symbols in sections, broken by undefined,
// absolute and common ones, from the first symbol and from the first global.
TEST(ElfSymbols, TableReadAtOnceMatchesTheClassRoutine) {
  const char *src =
      "int common_a, common_b;\n"
      "int data_var = 3;\n"
      "__attribute__((visibility(\"hidden\"))) int hidden_var = 4;\n"
      "extern int undefined_var;\n"
      "__attribute__((weak)) int weak_fn(void) { return 1; }\n"
      "asm(\".globl abs_sym\\n.set abs_sym, 0x1234\");\n"
      "static int helper(int x) { return x + data_var; }\n"
      "int f1(void) { return helper(undefined_var) + common_a + hidden_var; }\n"
      "int f2(void) { return common_b + weak_fn(); }\n";
  // The two classes differ in entry size, 24 bytes against 16, and in the order of the fields.
  for (const char *flags : {"-m64", "-m32"}) {
    SCOPED_TRACE(flags);
    xt::TempDir dir;
    ASSERT_TRUE(xt::compile(src, "a.c",
                            std::string("-c -O1 -fcommon -ffunction-sections "
                                        "--target=x86_64-linux-gnu ") +
                                flags,
                            dir.file("a.o"), dir));
    xt::File f(dir.file("a.o"));
    ASSERT_TRUE(f);
    elf_host_shdr *h = &elf_private(f.get())->symbol_table_header;
    const elf_class_size_info *si = elf_class_sizes(f.get());
    const size_t count = h->size / si->sym_entry_size;
    ASSERT_GT(count, 8u);
    std::string bytes = xt::read_file(dir.file("a.o"));
    ASSERT_GE(bytes.size(), h->offset + h->size);
    // sh_info of a symbol table is the index of its first global symbol, so the second pass starts
    // in the middle of the table, after the locals.
    for (size_t first : {size_t{0}, size_t{h->info}}) {
      SCOPED_TRACE("from " + std::to_string(first));
      // With null for all three buffers the result is newly allocated and the caller frees it. It
      // starts at the symbol asked for, so got[0] is symbol number first.
      elf_host_sym *got =
          xol_elf_get_elf_syms(f.get(), h, count - first, first, nullptr, nullptr, nullptr);
      ASSERT_NE(got, nullptr);
      size_t reserved = 0, in_sections = 0;
      for (size_t i = first; i < count; i++) {
        // The reference value is decoded from the raw file bytes, one entry at a time. The null
        // argument means there is no extended index table, which this small object does not need.
        elf_host_sym want{};
        ASSERT_TRUE(si->swap_symbol_in(
            f.get(), bytes.data() + h->offset + i * si->sym_entry_size, nullptr, &want));
        const elf_host_sym &g = got[i - first];
        EXPECT_EQ(g.name, want.name) << i;
        EXPECT_EQ(g.value, want.value) << i;
        EXPECT_EQ(g.size, want.size) << i;
        EXPECT_EQ(g.info, want.info) << i;
        EXPECT_EQ(g.other, want.other) << i;
        EXPECT_EQ(g.target_internal, 0u) << i;
        EXPECT_EQ(g.shndx, want.shndx) << i;
        // Counts both kinds so that the checks below can tell that the table really mixes reserved
        // indices with section ones. Undefined symbols, index 0, are in neither count.
        if (want.shndx >= SHN_HOST_LORESERVE)
          reserved++;
        else if (want.shndx != 0)
          in_sections++;
      }
      free(got);
      // The common and absolute symbols are globals, as are some in sections.
      EXPECT_GE(reserved, 3u);
      EXPECT_GE(in_sections, 3u);
    }
    // Every window of up to nine symbols: a reserved index at each place
    // of the runs the table is read by, and at the window's ends.
    for (size_t first = 0; first < count; first++)
      for (size_t n = 1; n <= 9 && first + n <= count; n++) {
        // The window shrinks near the end of the table: with 20 symbols, a start of 18 is tried
        // with lengths 1 and 2 only.
        elf_host_sym *got = xol_elf_get_elf_syms(f.get(), h, n, first, nullptr, nullptr, nullptr);
        ASSERT_NE(got, nullptr) << first << "+" << n;
        for (size_t i = 0; i < n; i++) {
          elf_host_sym want{};
          ASSERT_TRUE(si->swap_symbol_in(
              f.get(), bytes.data() + h->offset + (first + i) * si->sym_entry_size, nullptr,
              &want));
          const elf_host_sym &g = got[i];
          EXPECT_TRUE(g.name == want.name && g.value == want.value && g.size == want.size &&
                      g.info == want.info && g.other == want.other && g.target_internal == 0 &&
                      g.shndx == want.shndx)
              << "symbol " << first + i << " of the window " << first << "+" << n;
        }
        free(got);
      }
  }
}

TEST(ElfSymbols, ShortExtendedIndexTableIsAnError) {
  xt::TempDir dir;
  // Two entries cover the null symbol and a. Symbol b is number 2 and has no entry, so its section
  // cannot be found, and the whole read fails with -1 instead of returning a alone.
  const char *yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_X86_64
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Size: 0x10
  - Name: .symtab_shndx
    Type: SHT_SYMTAB_SHNDX
    Link: .symtab
    Entries: [ 0, 1 ]
Symbols:
  - Name: a
    Index: SHN_XINDEX
  - Name: b
    Index: SHN_XINDEX
)";
  ASSERT_TRUE(xt::yaml2obj(yaml, dir.file("x.o")));
  xt::File f(dir.file("x.o"));
  ASSERT_TRUE(f);
  xt::Messages err;
  xt::Symbols syms(f.get(), false);
  EXPECT_EQ(syms.count, -1);
  EXPECT_NE(err.text().find("symbol number 2 references nonexistent SHT_SYMTAB_SHNDX"),
            std::string::npos)
      << err.text();
}

// Makes a file with the given number of symbols besides the null one, which yaml2obj adds itself.
// A size override replaces only the size recorded in the section header. With no symbols the list
// must be written as [], since the key would otherwise have no value.
std::string symtab_yaml(const char *size_override, int symbols) {
  std::string y = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_X86_64
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Size: 0x10
  - Name: .symtab
    Type: SHT_SYMTAB
    Link: .strtab
)";
  if (size_override)
    y += std::string("    Info: 0\n    ShSize: ") + size_override + "\n";
  y += "Symbols:\n";
  for (int i = 0; i < symbols; i++)
    y += "  - Name: s" + std::to_string(i) + "\n    Section: .text\n";
  if (symbols == 0)
    y += "  []\n";
  return y;
}

TEST(ElfSymbols, EmptyTablesAndUpperBounds) {
  // The bound counts pointers and includes the closing null one. Ten entries are the null symbol
  // and nine others, so nine pointers and the terminator make 10. A size of 0x10 is less than one
  // 24-byte entry and counts as no symbols, yet room for the terminator is still needed.
  struct {
    const char *what;
    const char *size;
    int symbols;
    long bound_pointers, count;
  } cases[] = {
      {"smaller than one entry", "0x10", 0, 1, 0},
      {"only the null symbol", nullptr, 0, 1, 0},
      {"ten entries", nullptr, 9, 10, 9},
  };
  for (auto &c : cases) {
    xt::TempDir dir;
    ASSERT_TRUE(xt::yaml2obj(symtab_yaml(c.size, c.symbols), dir.file("x.o"))) << c.what;
    xt::File f(dir.file("x.o"));
    ASSERT_TRUE(f) << c.what;
    EXPECT_EQ(f->target->symtab_size(f.get()), c.bound_pointers * (long)sizeof(asymbol *))
        << c.what;
    xt::Symbols syms(f.get(), false);
    EXPECT_EQ(syms.count, c.count) << c.what;
    // Index 0 stands in when the count is -1, so that a failed read does not index before the
    // array.
    EXPECT_EQ(syms[syms.count < 0 ? 0 : syms.count], nullptr) << c.what;
  }
}

TEST(ElfSymbols, DynamicBoundWithoutDynamicTable) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::yaml2obj(symtab_yaml(nullptr, 1), dir.file("x.o")));
  xt::File f(dir.file("x.o"));
  ASSERT_TRUE(f);
  // The error is cleared first, so the code checked afterwards can only come from this call.
  xol_set_error(xol_error_no_error);
  EXPECT_EQ(f->target->dynsym_size(f.get()), -1);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
}

TEST(ElfSymbols, FunctionTests) {
  EXPECT_TRUE(_xol_elf_is_function_type(STT_FUNC));
  EXPECT_TRUE(_xol_elf_is_function_type(STT_GNU_IFUNC));
  EXPECT_FALSE(_xol_elf_is_function_type(STT_OBJECT));

  // Zeroed records built by hand are enough here, because the function looks only at the section,
  // flags, value and size.
  asection text{}, data{};
  elf_symbol_record fn{}, obj{};
  fn.symbol.section = &text;
  fn.symbol.flags = SYF_FUNCTION | SYF_GLOBAL;
  fn.symbol.value = 0x20;
  obj.symbol.section = &text;
  obj.symbol.flags = SYF_OBJECT;
  xol_vma addr = 0;
  // The result is the symbol's size, with 0 meaning that it is not a function in that section. A
  // function of unknown size therefore has to give 1.
  EXPECT_EQ(_xol_elf_maybe_function_sym(&fn.symbol, &text, &addr), 1u) << "size 0 gives 1";
  EXPECT_EQ(addr, 0x20u);
  fn.internal_elf_sym.size = 12;
  EXPECT_EQ(_xol_elf_maybe_function_sym(&fn.symbol, &text, &addr), 12u);
  fn.symbol.flags |= SYF_SYNTHETIC;
  // The recorded size of 12 is ignored for a synthetic symbol, and the answer falls back to 1.
  EXPECT_EQ(_xol_elf_maybe_function_sym(&fn.symbol, &text, &addr), 1u);
  EXPECT_EQ(_xol_elf_maybe_function_sym(&fn.symbol, &data, &addr), 0u) << "other section";
  EXPECT_EQ(_xol_elf_maybe_function_sym(&obj.symbol, &text, &addr), 0u);
}

}  // namespace
