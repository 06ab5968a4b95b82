// Record swapping, hashes, r_info, the special-section tables, the
// back-end flag word and other small services of the ELF reader.
#include <cstring>

#include "elf/elf-swap.h"
#include "tests/elf/readobj_util.h"

using xt::File;
using xt::open_object;

namespace {

// A descriptor good enough for the swap routines, which only look at the
// target vector and its back-end table.
struct FakeDesc {
  xol d{};
  explicit FakeDesc(const xol_target *t) { d.target = t; }
};

// Section indices are 16 bits wide in the file and 32 bits in memory. The test covers the three
// cases this creates: reserved values, indices too large for the field, and ordinary ones.
TEST(ElfSwap, SymbolSectionIndices) {
  FakeDesc f(&elf64_le_vec);
  unsigned char ext[24] = {};
  unsigned char shndx[4];
  elf_host_sym s{};

  // SHN_ABS is held as 0xfffffff1 and written back as 0xfff1.
  xol_putl16(SHN_ABS, ext + 6);
  ASSERT_TRUE(xol_elf64_swap_symbol_in(&f.d, ext, nullptr, &s));
  EXPECT_EQ(s.shndx, SHN_HOST_ABS);
  unsigned char out[24] = {};
  xol_elf64_swap_symbol_out(&f.d, &s, out, nullptr);
  EXPECT_EQ(xol_getl16(out + 6), SHN_ABS);

  // SHN_XINDEX takes the extended entry; without one the read fails.
  xol_putl16(SHN_XINDEX, ext + 6);
  // 70000 does not fit in 16 bits. The real index travels in the separate 4-byte entry, and the
  // symbol itself carries only the marker SHN_XINDEX.
  xol_putl32(70000, shndx);
  ASSERT_TRUE(xol_elf64_swap_symbol_in(&f.d, ext, shndx, &s));
  EXPECT_EQ(s.shndx, 70000u);
  unsigned char xs[4] = {};
  // Going out, one index is split over two places, the marker in the record and the number in xs.
  // A caller may pass null for the entry when the index fits, as the SHN_ABS case above does.
  xol_elf64_swap_symbol_out(&f.d, &s, out, xs);
  EXPECT_EQ(xol_getl16(out + 6), SHN_XINDEX);
  EXPECT_EQ(xol_getl32(xs), 70000u);
  EXPECT_FALSE(xol_elf64_swap_symbol_in(&f.d, ext, nullptr, &s));

  // Ordinary indices pass unchanged; ELF32 has its own layout.
  FakeDesc b(&elf32_be_vec);
  unsigned char e32[16] = {};
  xol_putb32(7, e32);            // name
  xol_putb32(0x1234, e32 + 4);   // value
  xol_putb32(16, e32 + 8);       // size
  e32[12] = ELF_ST_INFO(STB_GLOBAL, STT_FUNC);
  e32[13] = STV_HIDDEN;
  // In ELF32 the index is the last field, at offset 14, after value and size. In ELF64 info, other
  // and index come before those two. The record is built by hand in big-endian order, so this also
  // covers the other byte order.
  xol_putb16(5, e32 + 14);
  ASSERT_TRUE(xol_elf32_swap_symbol_in(&b.d, e32, nullptr, &s));
  EXPECT_EQ(s.name, 7u);
  EXPECT_EQ(s.value, 0x1234u);
  EXPECT_EQ(s.size, 16u);
  EXPECT_EQ(s.info, ELF_ST_INFO(STB_GLOBAL, STT_FUNC));
  EXPECT_EQ(s.other, STV_HIDDEN);
  EXPECT_EQ(s.shndx, 5u);
  EXPECT_EQ(s.target_internal, 0);
  unsigned char o32[16] = {};
  xol_elf32_swap_symbol_out(&b.d, &s, o32, nullptr);
  // Compares all 16 bytes, so a field written to the wrong place fails here even if reading it
  // back would hide the mistake.
  EXPECT_EQ(memcmp(o32, e32, 16), 0);
}

// Reads the same bytes through two targets that differ in one back-end flag, so a difference in
// the result can come only from that flag.
TEST(ElfSwap, SignExtendedAddresses) {
  // A table like the generic ELF32 one, with sign_extend_vma set.
  static elf_backend_table be = [] {
    elf_backend_table t = xol_elf_default_backend_table<32>();
    t.backend_flag_bits |= EBF_SIGN_EXTEND_VMA;
    return t;
  }();
  static xol_target vec = [] {
    xol_target t = elf32_le_vec;
    t.backend_table = &be;
    return t;
  }();
  unsigned char e32[16] = {};
  // Offset 4 is the symbol's value. With the top bit set, the plain target widens it with zeros to
  // 0x80000000, while the flagged one copies the sign upwards and gives 0xffffffff80000000.
  xol_putl32(0x80000000u, e32 + 4);
  elf_host_sym s{};
  FakeDesc plain(&elf32_le_vec), sext(&vec);
  ASSERT_TRUE(xol_elf32_swap_symbol_in(&plain.d, e32, nullptr, &s));
  EXPECT_EQ(s.value, 0x80000000u);
  ASSERT_TRUE(xol_elf32_swap_symbol_in(&sext.d, e32, nullptr, &s));
  EXPECT_EQ(s.value, 0xffffffff80000000u);

  // RELA addends are always signed.
  unsigned char r[12] = {};
  // The addend is the third 4-byte field of an ELF32 RELA record. 0xfffffffc becomes -4 even for
  // the target without the sign-extension flag.
  xol_putl32(0xfffffffc, r + 8);
  elf_host_rela rela{};
  xol_elf32_swap_reloca_in(&plain.d, r, &rela);
  EXPECT_EQ(rela.addend, -4);
  // A REL record has no addend field. Reusing rela, which still holds -4, shows that the REL
  // reader clears the addend instead of leaving the old one.
  xol_elf32_swap_reloc_in(&plain.d, r, &rela);
  EXPECT_EQ(rela.addend, 0);
}

// Counts that do not fit the 16-bit header fields are replaced by escape values. The first half
// uses values that need the escape, the second values that are stored as they are.
TEST(ElfSwap, FileHeaderCountsOut) {
  FakeDesc f(&elf64_le_vec);
  elf_host_ehdr h{};
  // The string is in two pieces because a hex escape takes in every hex digit that follows it, and
  // the E of ELF is one.
  memcpy(h.ident, "\x7f" "ELF\x02\x01\x01", 7);
  h.phnum = 70000;
  h.shnum = 0xff00;
  h.shstrndx = 0xff05;
  unsigned char out[64];
  xol_elf::Swap<64>::elf_swap_ehdr_out(&f.d, &h, out);
  // 70000 program headers become 0xffff, 0xff00 sections become 0, and the string table index
  // 0xff05 becomes SHN_XINDEX. Section indices from 0xff00 upwards are reserved in ELF, so 0xfeff
  // and 0xfefe in the second half are still written directly.
  EXPECT_EQ(xol_getl16(out + 56), 0xffffu);
  EXPECT_EQ(xol_getl16(out + 60), 0u);
  EXPECT_EQ(xol_getl16(out + 62), SHN_XINDEX);
  h.phnum = 3;
  h.shnum = 0xfeff;
  h.shstrndx = 0xfefe;
  xol_elf::Swap<64>::elf_swap_ehdr_out(&f.d, &h, out);
  EXPECT_EQ(xol_getl16(out + 56), 3u);
  EXPECT_EQ(xol_getl16(out + 60), 0xfeffu);
  EXPECT_EQ(xol_getl16(out + 62), 0xfefeu);
}

// Reading the file, section and program headers of real files of both
// classes and byte orders and writing them back gives the file's bytes.
TEST(ElfSwap, HeadersRoundTripOnRealFiles) {
  xt::TempDir dir;
  struct Input {
    const char *flags;
    const xol_target *vec;
    // Whether to link the object into a shared library. Only the linked inputs have program
    // headers, so they are the ones that exercise the last loop.
    bool link;
  };
  const Input inputs[] = {
      {"--target=x86_64-linux-gnu -fPIC", &elf64_le_vec, true},
      {"--target=i386-linux-gnu -fPIC", &elf32_le_vec, true},
      {"--target=powerpc64-linux-gnu", &elf64_be_vec, false},
      {"--target=powerpc-linux-gnu", &elf32_be_vec, false},
      {"--target=aarch64-linux-gnu -fPIC", &elf64_le_vec, true},
  };
  for (const Input &in : inputs) {
    SCOPED_TRACE(in.flags);
    std::string obj = dir.file("o.o"), file = obj;
    ASSERT_TRUE(xt::compile("int v = 3; int f(int x) { return x * v; }\n", "f.c",
                            std::string("-c ") + in.flags, obj, dir));
    if (in.link) {
      file = dir.file("o.so");
      // The i386 and AArch64 links name their emulation explicitly. The x86-64 input goes without
      // the option.
      std::string t = strstr(in.flags, "i386") ? " -m elf_i386" : "";
      if (strstr(in.flags, "aarch64"))
        t = " -m aarch64linux";
      ASSERT_EQ(xt::run("ld.lld" + t + " -shared " + xt::quote(obj) + " -o " + xt::quote(file))
                    .status,
                0);
    }
    std::vector<uint8_t> b = xt::read_bytes(file);
    FakeDesc f(in.vec);
    // The class comes from the file itself and selects the 64-bit or 32-bit routines. The byte
    // order comes from the target vector in the table, which has to match the compiler's --target
    // option.
    bool is64 = b[EI_CLASS] == ELFCLASS64;
    elf_host_ehdr eh;
    // Big enough for the largest record written into it: 64 bytes for an ELF64 file or section
    // header, 56 for a program header. Each comparison looks only at the size of the record just
    // written.
    unsigned char out[64];
    if (is64) {
      xol_elf::Swap<64>::elf_swap_ehdr_in(&f.d, b.data(), &eh);
      xol_elf::Swap<64>::elf_swap_ehdr_out(&f.d, &eh, out);
    } else {
      xol_elf::Swap<32>::elf_swap_ehdr_in(&f.d, b.data(), &eh);
      xol_elf::Swap<32>::elf_swap_ehdr_out(&f.d, &eh, out);
    }
    unsigned esz = is64 ? 64 : 52, ssz = is64 ? 64 : 40, psz = is64 ? 56 : 32;
    EXPECT_EQ(memcmp(out, b.data(), esz), 0);
    // Checks that the section header table lies within the file before the loop forms pointers
    // into it.
    ASSERT_LE(eh.shoff + eh.shnum * ssz, b.size());
    for (unsigned i = 0; i < eh.shnum; i++) {
      elf_host_shdr sh;
      const unsigned char *p = b.data() + eh.shoff + i * ssz;
      if (is64) {
        xol_elf::Swap<64>::elf_swap_shdr_in(&f.d, p, &sh);
        xol_elf::Swap<64>::elf_swap_shdr_out(&f.d, &sh, out);
      } else {
        xol_elf::Swap<32>::elf_swap_shdr_in(&f.d, p, &sh);
        xol_elf::Swap<32>::elf_swap_shdr_out(&f.d, &sh, out);
      }
      EXPECT_EQ(memcmp(out, p, ssz), 0) << "section header " << i;
    }
    // A relocatable object has no program headers and a shared library does. This also makes sure
    // that the loop below runs for the linked inputs.
    EXPECT_EQ(eh.phnum != 0, in.link);
    for (unsigned i = 0; i < eh.phnum; i++) {
      elf_host_phdr ph;
      const unsigned char *p = b.data() + eh.phoff + i * psz;
      if (is64) {
        xol_elf64_swap_phdr_in(&f.d, p, &ph);
        xol_elf64_swap_phdr_out(&f.d, &ph, out);
      } else {
        xol_elf32_swap_phdr_in(&f.d, p, &ph);
        xol_elf32_swap_phdr_out(&f.d, &ph, out);
      }
      EXPECT_EQ(memcmp(out, p, psz), 0) << "program header " << i;
    }
  }
}

// Writes each record in big-endian form and reads it back. The raw checks on the bytes catch a
// writer and a reader that agree with each other but use the wrong layout.
TEST(ElfSwap, DynamicAndVersionRecords) {
  FakeDesc f(&elf64_be_vec);
  unsigned char d64[16];
  elf_host_dyn dyn{DT_SONAME, 0x1234};
  xol_elf64_swap_dyn_out(&f.d, &dyn, d64);
  EXPECT_EQ(xol_getb64(d64), DT_SONAME);
  elf_host_dyn back{};
  xol_elf64_swap_dyn_in(&f.d, d64, &back);
  EXPECT_EQ(back.tag, DT_SONAME);
  EXPECT_EQ(back.value, 0x1234u);

  unsigned char vd[20];
  // A version definition is 20 bytes, so an aux offset of 20 places the auxiliary entry right
  // behind it. That entry takes 8 bytes, which gives 28 as the distance to the next definition.
  elf_host_verdef v{};
  v.version = 1;
  v.flags = VER_FLG_BASE;
  v.index = 2;
  v.aux_count = 1;
  v.hash = 0xabcdef;
  v.aux_offset = 20;
  v.next_offset = 28;
  _xol_elf_swap_verdef_out(&f.d, &v, vd);
  elf_host_verdef w{};
  _xol_elf_swap_verdef_in(&f.d, vd, &w);
  EXPECT_EQ(w.index, 2);
  EXPECT_EQ(w.hash, 0xabcdefu);
  EXPECT_EQ(w.next_offset, 28u);
  EXPECT_EQ(xol_getb16(vd + 4), 2u);
  unsigned char vn[16];
  elf_host_vernaux a{};
  a.hash = 7;
  a.flags = 2;
  a.other = 3;
  a.name_offset = 9;
  // The auxiliary record of a version reference is 16 bytes, so this value describes a next record
  // that follows directly.
  a.next_offset = 16;
  _xol_elf_swap_vernaux_out(&f.d, &a, vn);
  elf_host_vernaux c{};
  _xol_elf_swap_vernaux_in(&f.d, vn, &c);
  EXPECT_EQ(c.other, 3);
  EXPECT_EQ(c.name_offset, 9u);
}

// The empty string gives each hash its start value. For "a" the GNU hash is 5381 * 33 + 97 =
// 177670, and the System V hash is just the character, 0x61.
TEST(ElfHashes, KnownValues) {
  EXPECT_EQ(xol_elf_gnu_hash(""), 5381u);
  EXPECT_EQ(xol_elf_gnu_hash("a"), 177670u);
  EXPECT_EQ(xol_elf_hash(""), 0u);
  EXPECT_EQ(xol_elf_hash("a"), 0x61u);
  // Values from the System V and GNU hash definitions.
  EXPECT_EQ(xol_elf_hash("printf"), 0x077905a6u);
  EXPECT_EQ(xol_elf_gnu_hash("printf"), 0x156b2bb8u);
  // The System V hash folds its top four bits back and clears them at each step. A string this
  // long would show bits left behind there.
  EXPECT_EQ(xol_elf_hash("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx") & 0xf0000000u, 0u);
}

// Every dynamic symbol of a library linked with both hash styles is found
// by walking .hash and .gnu.hash with the computed hashes.
TEST(ElfHashes, FindSymbolsThroughHashSections) {
  xt::TempDir dir;
  std::string obj = dir.file("l.o"), so = dir.file("l.so");
  std::string src;
  // Forty short functions put many names into the tables, so that the walks have to cope with more
  // than a trivial chain.
  for (int i = 0; i < 40; i++)
    src += "int fn" + std::to_string(i) + "(void) { return " + std::to_string(i) + "; }\n";
  ASSERT_TRUE(xt::compile(src, "l.c", "-c -fPIC", obj, dir));
  ASSERT_EQ(xt::run("ld.lld --hash-style=both -shared " + xt::quote(obj) + " -o " + xt::quote(so))
                .status,
            0);
  File d(open_object(so));
  ASSERT_TRUE(d);
  // Returns a copy of the named section, or an empty vector if it is missing or cannot be read.
  // buf starts as null, so the free is valid on each of these paths.
  auto contents = [&](const char *name) {
    asection *s = xol_get_section_by_name(d.d, name);
    std::vector<uint8_t> v;
    unsigned char *buf = nullptr;
    if (s && xol_malloc_and_get_section(d.d, s, &buf))
      v.assign(buf, buf + s->size);
    free(buf);
    return v;
  };
  std::vector<uint8_t> hash = contents(".hash"), gnu = contents(".gnu.hash"),
                       dynsym = contents(".dynsym"), dynstr = contents(".dynstr");
  ASSERT_FALSE(hash.empty());
  ASSERT_FALSE(gnu.empty());
  // An ELF64 symbol is 24 bytes. Its first 4 bytes are the name's offset in .dynstr, which is what
  // name_of relies on.
  uint32_t nsyms = static_cast<uint32_t>(dynsym.size() / 24);
  auto name_of = [&](uint32_t i) {
    return std::string(reinterpret_cast<const char *>(dynstr.data()) +
                       xol_getl32(dynsym.data() + 24 * i));
  };
  // The .hash section is a row of 4-byte words: the bucket count, the chain count, the buckets,
  // then one chain word per symbol. This is why the walk below adds 8 for the two counts and 4 *
  // nbucket to reach the chains.
  uint32_t nbucket = xol_getl32(hash.data());
  uint32_t gn = xol_getl32(gnu.data()), symoffset = xol_getl32(gnu.data() + 4),
           bloom = xol_getl32(gnu.data() + 8);
  // The .gnu.hash header is 16 bytes. It is followed by the Bloom filter, whose words are 8 bytes
  // each in a 64-bit file, then the buckets, then the chains. The filter is skipped here and not
  // tested.
  const uint8_t *gbuckets = gnu.data() + 16 + bloom * 8;
  const uint8_t *chains = gbuckets + gn * 4;
  int found = 0;
  // Starts at 1 because symbol 0 is the reserved null entry, which no hash chain leads to.
  for (uint32_t i = 1; i < nsyms; i++) {
    std::string n = name_of(i);
    // .hash
    uint32_t h = xol_elf_hash(n.c_str());
    bool in_hash = false;
    // The bucket gives the first symbol index, and each chain word gives the next one until 0 ends
    // the list. The symbol must turn up on the chain that its own hash selects.
    for (uint32_t k = xol_getl32(hash.data() + 8 + 4 * (h % nbucket)); k != 0;
         k = xol_getl32(hash.data() + 8 + 4 * nbucket + 4 * k))
      if (k == i)
        in_hash = true;
    EXPECT_TRUE(in_hash) << n;
    // The GNU table covers only symbols from symoffset onwards. Those before it are left out by
    // design and are not counted in found.
    if (i < symoffset)
      continue;
    // .gnu.hash
    uint32_t g = xol_elf_gnu_hash(n.c_str());
    uint32_t k = xol_getl32(gbuckets + 4 * (g % gn));
    bool in_gnu = false;
    // A GNU chain is a run of consecutive symbols that starts at the bucket's index, and an index
    // of 0 marks an empty bucket. Chain words are numbered from symoffset, hence the subtraction.
    for (; k != 0 && k < nsyms; k++) {
      uint32_t c = xol_getl32(chains + 4 * (k - symoffset));
      // The low bit of a chain word marks the end of the chain and is not part of the hash.
      // Setting it on both sides compares the other 31 bits.
      if ((c | 1) == (g | 1) && k == i)
        in_gnu = true;
      if (c & 1)
        break;
    }
    EXPECT_TRUE(in_gnu) << n;
    found++;
  }
  // At least the forty functions must have been looked up in the GNU table, so a loop that skipped
  // them could not pass.
  EXPECT_GE(found, 40);
}

TEST(ElfRelocInfo, ComposeAndSplit) {
  // ELF32 keeps 24 bits for the symbol and 8 for the type, so 0x1ff is cut to 0xff and the result
  // is 5 * 256 + 0xff = 0x5ff. ELF64 gives each part 32 bits.
  EXPECT_EQ(elf32_r_info(5, 0x1ff), 0x5ffu);
  EXPECT_EQ(elf64_r_info(5, 7), 0x500000007u);
  EXPECT_EQ(elf64_r_sym(0x500000007u), 5u);
  EXPECT_EQ(elf64_r_type(0x500000007u), 7u);
  EXPECT_EQ(elf32_r_sym(0x5ff), 5u);
  EXPECT_EQ(elf32_r_type(0x5ff), 0xffu);
}

// Checks the name-matching rules on a small table first, then the real tables through the sections
// that use them.
TEST(ElfSpecialSections, TableRules) {
  struct Case {
    const char *name;
    // Non-zero if the section is to use RELA relocations. It affects only how the .rel row
    // matches.
    unsigned rela;
    const char *expect_prefix;  // row matched, or null
  };
  // Run the rules against a table of our own, and the generic lookup.
  static const elf_special_section rows[] = {
      {".rel", 4, -1, SHT_REL, 0},
      {".stabstr", 5, 3, SHT_STRTAB, 0},
      {".data", 5, -2, SHT_PROGBITS, SHF_WRITE | SHF_ALLOC},
      {".comment", 8, 0, SHT_PROGBITS, 0},
      {nullptr, 0, 0, 0, 0},
  };
  const Case cases[] = {
      {".relx", 1, nullptr},   {".relx", 0, ".rel"},     {".rel.x", 1, ".rel"},
      {".rel.x", 0, ".rel"},   {".stabstr", 0, ".stabstr"}, {".stab", 0, nullptr},
      {".data.rel", 0, ".data"}, {".database", 0, nullptr}, {".data", 0, ".data"},
      {".comment", 0, ".comment"}, {".comment.x", 0, nullptr},
  };
  for (const Case &c : cases) {
    const elf_special_section *r = _xol_elf_get_special_section(c.name, rows, c.rela);
    if (!c.expect_prefix) {
      EXPECT_EQ(r, nullptr) << c.name << " rela " << c.rela;
    } else {
      ASSERT_NE(r, nullptr) << c.name << " rela " << c.rela;
      // Compares only prefix_length characters, since the .stabstr row counts just .stab as its
      // prefix.
      EXPECT_EQ(strncmp(r->prefix, c.expect_prefix, r->prefix_length), 0) << c.name;
    }
  }

  // The generic tables through new sections of an ELF descriptor.
  xt::TempDir dir;
  std::string obj = dir.file("a.o");
  ASSERT_TRUE(xt::compile("int x;", "a.c", "-c", obj, dir));
  File d(open_object(obj));
  ASSERT_TRUE(d);
  struct Want {
    const char *name;
    uint32_t type;
    uint64_t flags;
  };
  // Each section is created by name alone, so the type and flags must come from the tables. A
  // dotted ending inherits from its prefix, as .init_array.5 does, and .mine matches nothing and
  // keeps zeros. The .lbss entry relies on the x86-64 back end.
  const Want wants[] = {
      {".bss.mine", SHT_NOBITS, SHF_WRITE | SHF_ALLOC},
      {".text.hot", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR},
      {".tbss", SHT_NOBITS, SHF_WRITE | SHF_ALLOC | SHF_TLS},
      {".note.foo", SHT_NOTE, 0},
      {".stabstr", SHT_STRTAB, 0},
      {".init_array.5", SHT_INIT_ARRAY, SHF_WRITE | SHF_ALLOC},
      {".gnu.version_r", SHT_GNU_verneed, 0},
      {".zdebug_info", SHT_PROGBITS, 0},
      {".rela.text", SHT_RELA, 0},
      {".lbss", SHT_NOBITS, SHF_WRITE | SHF_ALLOC | SHF_X86_64_LARGE},
      {".mine", 0, 0},
  };
  for (const Want &w : wants) {
    asection *s = xol_make_section_anyway(d.d, w.name);
    ASSERT_NE(s, nullptr) << w.name;
    EXPECT_EQ(elf_section_private(s)->header.type, w.type) << w.name;
    EXPECT_EQ(elf_section_private(s)->header.flags, w.flags) << w.name;
    EXPECT_EQ(s->uses_rela, 1u) << w.name;
  }
}

// Pins the constants in the generic back-end tables, the class records and the four target
// vectors. A change to one of these values has to be made here too.
TEST(ElfBackend, GenericTablesAndFlagWord) {
  const elf_backend_table *g64 = static_cast<const elf_backend_table *>(elf64_le_vec.backend_table);
  const elf_backend_table *g32 = static_cast<const elf_backend_table *>(elf32_be_vec.backend_table);
  ASSERT_NE(g64, nullptr);
  ASSERT_NE(g32, nullptr);
  // The back-end table depends on the class and not on the byte order, so the little-endian and
  // big-endian vectors share one.
  EXPECT_EQ(elf64_be_vec.backend_table, g64);
  EXPECT_EQ(elf32_le_vec.backend_table, g32);
  EXPECT_EQ(g64->backend_flag_bits, 0x1184038u);
  uint32_t w = g64->backend_flag_bits;
  // Repeats the check bit by bit, so that a failure names the flag that is wrong. The alignment is
  // a 4-bit number, and 2 shifted left by 13 is 0x4000, which is why bit 14 is set among the
  // flags.
  for (unsigned bit = 0; bit < 32; bit++) {
    bool set = w & (1u << bit);
    bool want = bit == 3 || bit == 4 || bit == 5 || bit == 19 || bit == 20 || bit == 24 ||
                bit == 14;  // plt_align_log2 = 2 in bits 13-16
    EXPECT_EQ(set, want) << bit;
  }
  EXPECT_EQ(elf_backend_plt_align_log2(g64), 2u);
  EXPECT_TRUE(elf_backend_flag(g64, EBF_RELA_DEFAULT));
  EXPECT_FALSE(elf_backend_flag(g64, EBF_SIGN_EXTEND_VMA));
  EXPECT_EQ(g64->target_kind, GENERIC_ELF_DATA);
  EXPECT_EQ(g64->machine_code, 0u);
  EXPECT_EQ(g64->max_page_size, 1u);
  EXPECT_EQ(g64->stack_segment_align, 16u);
  EXPECT_EQ(g64->attr_section_type, SHT_GNU_ATTRIBUTES);
  EXPECT_EQ(g64->class_size_info, &_xol_elf64_size_info);
  EXPECT_EQ(g32->class_size_info, &_xol_elf32_size_info);
  // Rebuilding an image from memory depends on the class's record layouts, so the two tables must
  // hold different functions.
  EXPECT_NE(g64->from_remote_memory, g32->from_remote_memory);

  // The class records.
  const elf_class_size_info &a = _xol_elf64_size_info, &b = _xol_elf32_size_info;
  EXPECT_EQ(a.ehdr_size, 64);
  EXPECT_EQ(a.phdr_size, 56);
  EXPECT_EQ(a.shdr_size, 64);
  EXPECT_EQ(a.sym_entry_size, 24);
  EXPECT_EQ(a.rela_entry_size, 24);
  EXPECT_EQ(a.arch_bits, 64);
  EXPECT_EQ(a.file_align_log2, 3);
  EXPECT_EQ(a.class_byte, ELFCLASS64);
  EXPECT_EQ(b.ehdr_size, 52);
  EXPECT_EQ(b.phdr_size, 32);
  EXPECT_EQ(b.shdr_size, 40);
  EXPECT_EQ(b.sym_entry_size, 16);
  EXPECT_EQ(b.rel_entry_size, 8);
  EXPECT_EQ(b.dyn_entry_size, 8);
  EXPECT_EQ(b.note_header_size, 13);
  EXPECT_EQ(b.arch_bits, 32);

  // The four vectors.
  struct V {
    const xol_target *t;
    const char *name;
    int order;
    // The vector of the same class with the opposite byte order. The four rows check the link in
    // both directions.
    const xol_target *twin;
  };
  const V vs[] = {{&elf64_le_vec, "elf64-little", XOL_ENDIAN_LITTLE, &elf64_be_vec},
                  {&elf64_be_vec, "elf64-big", XOL_ENDIAN_BIG, &elf64_le_vec},
                  {&elf32_le_vec, "elf32-little", XOL_ENDIAN_LITTLE, &elf32_be_vec},
                  {&elf32_be_vec, "elf32-big", XOL_ENDIAN_BIG, &elf32_le_vec}};
  for (const V &v : vs) {
    EXPECT_STREQ(v.t->target_name, v.name);
    EXPECT_EQ(v.t->file_flavour, xol_target_elf_flavour);
    EXPECT_EQ(v.t->data_order, v.order);
    EXPECT_EQ(v.t->header_order, v.order);
    EXPECT_EQ(v.t->opposite_endian_twin, v.twin);
    EXPECT_EQ(v.t->match_rank, 2);
    EXPECT_EQ(v.t->allowed_file_flags, 0xec1ffu);
    EXPECT_EQ(v.t->allowed_section_flags, 0x3c1a13fu);
    EXPECT_EQ(v.t->member_name_pad, '/');
    EXPECT_EQ(v.t->member_name_max, 15);
    EXPECT_EQ(v.t->leading_char, 0);
    EXPECT_EQ(v.t->start_object, xol_elf_make_object);
  }
  EXPECT_EQ(elf64_le_vec.recognise_object, xol_elf64_object_p);
  EXPECT_EQ(elf32_be_vec.recognise_object, xol_elf32_object_p);
}

// Relocations of generic targets all get the "UNKNOWN" kind; linking a
// generic input with relocations is refused once per relocation section.
TEST(ElfBackend, GenericRelocationsAndLinkInput) {
  xt::TempDir dir;
  std::string obj = dir.file("a.o");
  // With -ffunction-sections, f and g land in sections of their own. Each refers to the external
  // e, which gives the two relocated sections that the count below asks for.
  ASSERT_TRUE(xt::compile("extern int e; int f(void) { return e; }\n"
                          "int g(void) { return e + 1; }\n",
                          "a.c", "-c -O1 -ffunction-sections --target=aarch64-linux-gnu", obj, dir));
  File d(open_object(obj));
  ASSERT_TRUE(d);
  ASSERT_STREQ(d->target->target_name, "elf64-little");
  xol_reloc_entry r{};
  elf_host_rela rela{};
  // An all-zero record is enough, because the generic target assigns the same kind without regard
  // to the relocation's contents.
  EXPECT_TRUE(elf_generic_info_to_howto(d.d, &r, &rela));
  ASSERT_NE(r.howto, nullptr);
  EXPECT_STREQ(r.howto->name, "UNKNOWN");
  EXPECT_EQ(r.howto->type, 0u);
  EXPECT_EQ(r.howto->bit_size, 0u);

  int with_relocs = 0;
  for (asection *s = d->first_section; s; s = s->next)
    if (s->flags & SF_RELOC)
      with_relocs++;
  ASSERT_GE(with_relocs, 2);
  {
    xt::Messages m;
    // The file is refused because of its relocations, so the call gets by without any link
    // information. One message per relocated section shows that the check goes on after the first
    // one. 183 is the ELF machine number of AArch64.
    EXPECT_FALSE(elf64_generic_link_add_symbols(d.d, nullptr));
    EXPECT_EQ(xol_get_error(), xol_error_wrong_format);
    ASSERT_EQ(m.lines().size(), static_cast<size_t>(with_relocs));
    EXPECT_NE(m.lines()[0].find("Relocations in generic ELF (EM: 183)"), std::string::npos);
  }
}

TEST(ElfServices, AllocateObjectAndNames) {
  xt::TempDir dir;
  std::string obj = dir.file("a.o");
  ASSERT_TRUE(xt::compile("int x;", "a.c", "-c", obj, dir));
  File d(open_object(obj));
  ASSERT_TRUE(d);
  // A read-only descriptor gets no output data; a too small size still
  // gives a full record.
  EXPECT_EQ(elf_private(d.d)->output_part, nullptr);
  // Allocating replaces the descriptor's private data. The original pointer is kept and put back
  // below, so that closing the file finds the data it was opened with.
  void *old = d->backend_data;
  xol_assert_handler_type h = xol_set_assert_handler(
      [](const char *, const char *, const char *, int) {});
  // 8 bytes is less than the full private record, so the assertion handler is silenced during the
  // call. The kind passed in, 0x47, comes back as 0x07 because the field does not keep bit 0x40.
  EXPECT_TRUE(xol_elf_allocate_object(d.d, 8, 0x47));
  xol_set_assert_handler(h);
  EXPECT_EQ(elf_private(d.d)->kind, 0x07u);
  elf_private(d.d)->output_part = nullptr;
  // Writes over the whole structure to show that the allocation has its full size and not the 8
  // bytes asked for.
  memset(elf_private(d.d), 0, sizeof(elf_private_data));  // writable in full
  d->backend_data = old;

  // The two helpers are inverses: one drops the z after the dot, the other inserts it.
  EXPECT_STREQ(convert_zdebug_to_debug(d.d, ".zdebug_info"), ".debug_info");
  EXPECT_STREQ(convert_debug_to_zdebug(d.d, ".debug_line"), ".zdebug_line");
}

// The contents checksum feeds the headers with their file positions zeroed
// and every section's bytes.
TEST(ElfServices, ChecksumContents) {
  xt::TempDir dir;
  std::string obj = dir.file("a.o");
  ASSERT_TRUE(xt::compile("int v = 7; int f(void) { return v; }\n", "a.c", "-c", obj, dir));
  File d(open_object(obj));
  ASSERT_TRUE(d);
  std::string fed;
  // Called through the class record, in its 64-bit form, so the offsets below are those of ELF64.
  // The callback cannot capture and gets the string through its last argument, adding the pieces
  // in the order they arrive.
  ASSERT_TRUE(_xol_elf64_size_info.checksum_contents(
      d.d,
      [](const void *p, size_t n, void *arg) {
        static_cast<std::string *>(arg)->append(static_cast<const char *>(p), n);
      },
      &fed));
  std::vector<uint8_t> file = xt::read_bytes(obj);
  std::vector<uint8_t> eh(file.begin(), file.begin() + 64);
  // e_phoff and e_shoff are adjacent 8-byte fields at offsets 32 and 40, so one 16-byte fill
  // clears both, as the checksum code does.
  memset(eh.data() + 32, 0, 16);  // e_phoff, e_shoff
  ASSERT_GE(fed.size(), 64u);
  EXPECT_EQ(memcmp(fed.data(), eh.data(), 64), 0);
  // Section header 1 follows, with sh_offset 0, then the section's bytes.
  uint64_t shoff = xol_getl64(file.data() + 40);
  // Section header 0 is the reserved null entry, so the first real one starts 64 bytes into the
  // table. Its offset is saved before sh_offset, at byte 24, is cleared, because the contents
  // still have to be found in the file.
  std::vector<uint8_t> sh1(file.begin() + shoff + 64, file.begin() + shoff + 128);
  uint64_t off1 = xol_getl64(sh1.data() + 24), size1 = xol_getl64(sh1.data() + 32);
  uint32_t type1 = static_cast<uint32_t>(xol_getl32(sh1.data() + 4));
  memset(sh1.data() + 24, 0, 8);
  // The file header and section headers 0 and 1 take 64 bytes each. Header 1 therefore starts at
  // 128 in the fed data, and its section's contents at 192.
  ASSERT_GE(fed.size(), 64u + 64 + 64);
  EXPECT_EQ(memcmp(fed.data() + 128, sh1.data(), 64), 0);
  // A SHT_NOBITS section has no bytes in the file to compare.
  if (type1 != SHT_NOBITS && size1 <= 256)
    EXPECT_EQ(memcmp(fed.data() + 192, file.data() + off1, size1), 0);
}

// Compares a normal executable with the debug-only file split from it. --only-keep-debug leaves
// the section headers in place but drops the contents of the loaded sections, so the header list
// alone does not tell the two apart.
TEST(ElfServices, DebugInfoFiles) {
  xt::TempDir dir;
  std::string obj = dir.file("a.o"), exe = dir.file("a.out"), dbg = dir.file("a.debug");
  ASSERT_TRUE(xt::compile("int v = 2; int main(void) { return v; }\n", "a.c", "-c -g", obj, dir));
  ASSERT_EQ(xt::run("clang -fuse-ld=lld " + xt::quote(obj) + " -o " + xt::quote(exe)).status, 0);
  ASSERT_EQ(xt::run("llvm-objcopy --only-keep-debug " + xt::quote(exe) + " " + xt::quote(dbg))
                .status,
            0);
  File e(open_object(exe)), g(open_object(dbg));
  ASSERT_TRUE(e);
  ASSERT_TRUE(g);
  EXPECT_FALSE(is_debuginfo_file(e.d));
  EXPECT_TRUE(is_debuginfo_file(g.d));
  // A null descriptor is a valid argument and simply gives false.
  EXPECT_FALSE(is_debuginfo_file(nullptr));
}

}  // namespace
