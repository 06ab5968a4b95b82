// Printing of ELF symbols and private data, the line-lookup glue, the
// architecture setter and the image rebuilt from another process's memory.
#include <cstring>
#include <algorithm>
#include <cerrno>

#include "debug/dwarf2.h"
#include "tests/elf/readobj_util.h"

using xt::File;
using xt::open_object;

// The C library's auxiliary-vector query (its header would bring in the
// system's ELF definitions, which ours replace).
extern "C" unsigned long getauxval(unsigned long type);
// The query type under which the kernel passes the address of the vDSO's ELF header. getauxval
// answers 0 when there is no such entry, and the vDSO test then skips itself.
constexpr unsigned long kAuxSysinfoEhdr = 33;

namespace {

using xt::Capture;

// A small executable kept as text so that tests can edit it before yaml2obj builds it. Its
// addresses depend on each other: .dynamic starts at 0x401008 and holds four 16-byte entries, 0x40
// bytes, so .dynstr follows at 0x401048. The tests find entries by searching for their exact text,
// so the indentation and the order of the tags matter to them as well.
const char kImage[] = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data: ELFDATA2LSB
  Type: ET_EXEC
  Machine: EM_X86_64
ProgramHeaders:
  - Type: PT_LOAD
    Flags: [ PF_R, PF_W, PF_X ]
    FirstSec: .text
    LastSec: .text
    VAddr: 0x400000
    Offset: 0
    Align: 0x1000
  - Type: PT_LOAD
    Flags: [ PF_R, PF_X ]
    FirstSec: .data
    LastSec: .dynstr
    VAddr: 0x401000
    Align: 0x1000
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x4000b0
    Content: "c3"
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Address: 0x401000
    AddressAlign: 0x1000
    Content: "01020304"
  - Name: .dynamic
    Type: SHT_DYNAMIC
    Flags: [ SHF_ALLOC ]
    Address: 0x401008
    AddressAlign: 8
    Link: .dynstr
    Entries:
      - Tag: DT_NEEDED
        Value: 1
      - Tag: 0x1f
        Value: 0x55
      - Tag: DT_FLAGS_1
        Value: 8
      - Tag: DT_NULL
        Value: 0
  - Name: .dynstr
    Type: SHT_STRTAB
    Flags: [ SHF_ALLOC ]
    Address: 0x401048
    Content: "006c6962782e736f00"
)";

// Builds kImage, patches one field of the built file and compares the printed private data with
// whole expected lines, column padding included. A second image then checks that a bad string
// offset makes the printer return false.
TEST(ElfPrint, ProgramHeadersAndDynamicSection) {
  xt::TempDir dir;
  std::string path = dir.file("img");
  ASSERT_TRUE(xt::yaml2obj(kImage, path));
  // Give the second segment flags outside PF_R/PF_W/PF_X.
  std::vector<uint8_t> b = xt::read_bytes(path);
  // e_phoff is the 8-byte field at offset 32 of an ELF64 header. Reading it from the file keeps
  // the patch independent of where yaml2obj puts the program headers.
  uint64_t phoff = xol_getl64(b.data() + 32);
  // An ELF64 program header is 56 bytes with p_flags at offset 4, so this reaches the flags of the
  // second entry. The value is PF_R (4) plus PF_X (1) plus the top bit, which has no letter. The
  // printer has to show r-x and then the remainder in hex, 80000000.
  xol_putl32(0x80000005u, b.data() + phoff + 56 + 4);
  xt::write_bytes(path, b);

  File d(open_object(path));
  ASSERT_TRUE(d);
  Capture c;
  ASSERT_TRUE(d->target->print_file_private(d.d, c.f));
  std::string out = c.text();
  EXPECT_NE(out.find("\nProgram Header:\n"), std::string::npos) << out;
  // The alignment is printed as a power of two, so 0x1000 becomes 2**12. The YAML gives no
  // physical address, and the expected paddr equals vaddr.
  EXPECT_NE(out.find("    LOAD off    0x0000000000000000 vaddr 0x0000000000400000 paddr "
                     "0x0000000000400000 align 2**12\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" flags rwx\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" flags r-x 80000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nDynamic Section:\n"), std::string::npos) << out;
  // DT_NEEDED holds an offset into .dynstr, the section named by Link. Offset 1 skips the leading
  // NUL byte, and the string found there is printed in place of the number.
  EXPECT_NE(out.find("  NEEDED               libx.so\n"), std::string::npos) << out;
  // A tag without a name prints as its own hex number in the name column, and its value as 16 hex
  // digits. FLAGS_1 shows the other form, a known name with a value that is not a string.
  EXPECT_NE(out.find("  0x1f                 0x0000000000000055\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  FLAGS_1              0x0000000000000008\n"), std::string::npos) << out;
  // The image has no version sections, so neither of the two version headings may appear.
  EXPECT_EQ(out.find("Version"), std::string::npos);

  // A string-valued tag whose offset the string table rejects fails.
  std::string bad = dir.file("bad");
  std::string t = kImage;
  t.replace(t.find("      - Tag: DT_NEEDED\n        Value: 1"), 38,
            "      - Tag: DT_NEEDED\n        Value: 99");
  ASSERT_TRUE(xt::yaml2obj(t, bad));
  File e(open_object(bad));
  ASSERT_TRUE(e);
  Capture c2;
  // Silences the message that the failing print may raise. The handler is not tied to a descriptor
  // and stays in force until it is replaced, so the previous one is put back right after the call.
  xol_error_handler_type old = xol_set_error_handler([](const char *, va_list) {});
  EXPECT_FALSE(e->target->print_file_private(e.d, c2.f));
  xol_set_error_handler(old);
}

// A dynamic section whose first entry is already DT_NULL still gets its heading, but no lines
// below it.
TEST(ElfPrint, DynamicSectionOfOneNullEntry) {
  xt::TempDir dir;
  std::string path = dir.file("img");
  std::string t = kImage;
  size_t a = t.find("      - Tag: DT_NEEDED");
  size_t z = t.find("      - Tag: DT_NULL");
  // Erases from the start of the DT_NEEDED entry up to, but not including, DT_NULL. That takes out
  // the three entries NEEDED, 0x1f and FLAGS_1 and leaves the terminator alone in the table.
  t.erase(a, z - a);
  ASSERT_TRUE(xt::yaml2obj(t, path));
  File d(open_object(path));
  ASSERT_TRUE(d);
  Capture c;
  ASSERT_TRUE(d->target->print_file_private(d.d, c.f));
  std::string out = c.text();
  size_t h = out.find("\nDynamic Section:\n");
  ASSERT_NE(h, std::string::npos);
  // Compares everything from the heading to the end of the output, so a printed line for DT_NULL,
  // or text after the section, would fail here.
  EXPECT_EQ(out.substr(h), "\nDynamic Section:\n");
}

// A versioned shared library: private data against llvm-readelf's view,
// and the version column of printed symbols.
TEST(ElfPrint, VersionsAndSymbols) {
  xt::TempDir dir;
  std::string src = dir.file("v.c"), map = dir.file("v.map"), so = dir.file("libv.so");
  // Two functions are exported under the single name api. The single @ makes V1 a non-default,
  // hidden version, and @@ makes V2 the default one. The call to puts gives the library a
  // versioned reference to libc, and prot supplies a symbol with protected visibility.
  xt::write_file(src,
                 "#include <stdio.h>\n"
                 "int old_api(void) { return 1; }\n"
                 "__asm__(\".symver old_api, api@V1\");\n"
                 "int new_api(void) { puts(\"x\"); return 2; }\n"
                 "__asm__(\".symver new_api, api@@V2\");\n"
                 "__attribute__((visibility(\"protected\"))) int prot = 5;\n");
  // V2 is declared after V1 and depends on it. Together with the base definition, which carries
  // the library's own name, this gives the indices 1, 2 and 3 that the checks below expect.
  xt::write_file(map, "V1 { global: prot; api; local: *; };\nV2 { } V1;\n");
  xt::RunResult r = xt::run("clang -shared -fPIC -fuse-ld=lld -Wl,--version-script=" +
                            xt::quote(map) + " -Wl,-soname,libv.so " + xt::quote(src) + " -o " +
                            xt::quote(so) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  File d(open_object(so));
  ASSERT_TRUE(d);
  Capture c;
  ASSERT_TRUE(d->target->print_file_private(d.d, c.f));
  std::string out = c.text();
  EXPECT_NE(out.find("  SONAME               libv.so\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  NEEDED               libc.so.6\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nVersion definitions:\n"), std::string::npos) << out;
  char line[128];
  // The line holds index, flags, hash and name. Flag 0x01 marks the base definition, named by the
  // soname. The hash is computed by xol_elf_hash rather than written out, so this checks the
  // printed record against the library's own hash function.
  snprintf(line, sizeof line, "1 0x01 0x%8.8x libv.so\n", xol_elf_hash("libv.so"));
  EXPECT_NE(out.find(line), std::string::npos) << out;
  snprintf(line, sizeof line, "2 0x00 0x%8.8x V1\n", xol_elf_hash("V1"));
  EXPECT_NE(out.find(line), std::string::npos) << out;
  snprintf(line, sizeof line, "3 0x00 0x%8.8x V2\n", xol_elf_hash("V2"));
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_NE(out.find("\nVersion References:\n  required from libc.so.6:\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find(" GLIBC_2."), std::string::npos) << out;

  // Dynamic symbols printed in full: version columns and visibility.
  long n = d->target->dynsym_size(d.d);
  ASSERT_GT(n, 0);
  std::vector<asymbol *> syms(static_cast<size_t>(n) / sizeof(asymbol *));
  // This result, unlike dynsym_size, is a number of symbols. The loop goes by it and not by the
  // size of the vector, which may have spare slots.
  long count = d->target->read_dynsyms(d.d, syms.data());
  ASSERT_GT(count, 0);
  int checked = 0;
  std::string all;
  for (long i = 0; i < count; i++) {
    asymbol *s = syms[static_cast<size_t>(i)];
    Capture p;
    xol_elf_print_symbol(d.d, p.f, s, xol_print_symbol_all);
    std::string text = p.text();
    all += text + "\n";
    // Both api symbols have the same name, so only the version lookup can tell them apart. It sets
    // hidden for api@V1 and leaves it false for api@@V2.
    bool hidden = false;
    const char *v = _xol_elf_get_symbol_version_string(d.d, s, true, &hidden);
    if (strcmp(s->name, "api") == 0 && v && hidden) {
      // A hidden version is printed in parentheses and a default one after two spaces. Both are
      // padded to the same width, so the symbol names line up.
      EXPECT_NE(text.find(" (V1)         api"), std::string::npos) << text;
      checked++;
    } else if (strcmp(s->name, "api") == 0 && v) {
      EXPECT_NE(text.find("  V2          api"), std::string::npos) << text;
      checked++;
    } else if (strcmp(s->name, "prot") == 0) {
      EXPECT_NE(text.find(" .protected prot"), std::string::npos) << text;
      // For a defined symbol the section name is followed by a tab and the size in 16 hex digits.
      // Here that is 4, the size of the int behind prot.
      EXPECT_NE(text.find(" .data\t0000000000000004"), std::string::npos) << text;
      checked++;
    }
    // The two shorter forms are checked for each symbol read, not just the three special ones. The
    // name form prints the bare name. The "more" form prints "elf", the value as 16 hex digits and
    // the generic flags in hex.
    Capture q;
    xol_elf_print_symbol(d.d, q.f, s, xol_print_symbol_name);
    EXPECT_EQ(q.text(), s->name);
    Capture m;
    xol_elf_print_symbol(d.d, m.f, s, xol_print_symbol_more);
    char want[64];
    snprintf(want, sizeof want, "elf %016llx %x", static_cast<unsigned long long>(s->value),
             s->flags);
    EXPECT_EQ(m.text(), want);
  }
  // The three are api@V1, api@@V2 and prot. Without this count the branches above could go unused
  // and the test would still pass. The collected text shows what was printed instead.
  EXPECT_EQ(checked, 3) << all;
}

// The other byte prints as a name or as hex; a symbol without a section
// shows "(*none*)".
TEST(ElfPrint, OtherByteAndMissingSection) {
  xt::TempDir dir;
  std::string obj = dir.file("a.o");
  ASSERT_TRUE(xt::compile("int x;", "a.c", "-c", obj, dir));
  File d(open_object(obj));
  ASSERT_TRUE(d);
  asymbol *s = d->target->new_symbol(d.d);
  ASSERT_NE(s, nullptr);
  s->name = "thing";
  s->section = xol_abs_section_ptr;
  // The ELF target's new_symbol returns the generic part of an elf_symbol_record. The cast reaches
  // the raw ELF fields behind it, where the other byte is kept.
  elf_symbol_record *es = reinterpret_cast<elf_symbol_record *>(s);
  struct Case {
    uint8_t other;
    const char *text;
  };
  // The text covers what stands just before the name. 0x10 matches no visibility name and prints
  // as hex, while a zero byte prints nothing, so there the name directly follows the 16-digit
  // size.
  const Case cases[] = {{0x10, " 0x10 thing"}, {STV_HIDDEN, " .hidden thing"},
                        {STV_INTERNAL, " .internal thing"}, {0, "0000000000000000 thing"}};
  for (const Case &c : cases) {
    es->internal_elf_sym.other = c.other;
    Capture p;
    xol_elf_print_symbol(d.d, p.f, s, xol_print_symbol_all);
    std::string t = p.text();
    EXPECT_NE(t.find(c.text), std::string::npos) << t;
    EXPECT_NE(t.find(" *ABS*\t"), std::string::npos) << t;
  }
  s->section = nullptr;
  Capture p;
  xol_elf_print_symbol(d.d, p.f, s, xol_print_symbol_all);
  EXPECT_NE(p.text().find(" (*none*)\t"), std::string::npos) << p.text();
}

// Covers three services that work on an open file: setting the architecture, the unsupported
// line-number query, and finding the source line for an address with DWARF, with symbols only, and
// with neither.
TEST(ElfServices, ArchitectureLineNumbersAndLines) {
  xt::TempDir dir;
  std::string obj = dir.file("a.o"), arm = dir.file("b.o");
  ASSERT_TRUE(xt::compile("int f(int x) {\n  return x + 1;\n}\n", "a.c", "-c -gdwarf-4 -O0", obj, dir));
  ASSERT_TRUE(xt::compile("int g;", "b.c", "-c --target=aarch64-linux-gnu", arm, dir));
  File d(open_object(obj)), g(open_object(arm));
  ASSERT_TRUE(d);
  ASSERT_TRUE(g);
  // Clears what earlier calls may have left, so the check after the refusal shows that the refusal
  // itself recorded no error.
  xol_set_error(xol_error_no_error);
  // A specific target refuses a foreign architecture without an error.
  EXPECT_FALSE(_xol_elf_set_arch_mach(d.d, xol_arch_bpf, 0));
  EXPECT_EQ(xol_get_error(), xol_error_no_error);
  EXPECT_TRUE(_xol_elf_set_arch_mach(d.d, xol_arch_i386, 0));
  // The AArch64 object was opened by a generic target, which takes an architecture that does not
  // match the file's machine. The x86-64 target above refused a foreign one.
  EXPECT_TRUE(_xol_elf_set_arch_mach(g.d, xol_arch_i386, 0));

  EXPECT_EQ(_xol_elf_get_lineno(d.d, nullptr), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);

  // With debugging information the DWARF reader answers.
  auto symbols_of = [](xol *x) {
    long n = x->target->symtab_size(x);
    std::vector<asymbol *> v(n > 0 ? static_cast<size_t>(n) / sizeof(asymbol *) : 1);
    if (n > 0)
      x->target->read_symtab(x, v.data());
    return v;
  };
  std::vector<asymbol *> syms = symbols_of(d.d);
  asection *text = xol_get_section_by_name(d.d, ".text");
  ASSERT_NE(text, nullptr);
  const char *file = nullptr, *func = nullptr;
  unsigned line = 0, disc = 0;
  // Offset 0 of .text is the start of f. The file name may come back with a directory, so the
  // check below searches for a.c instead of comparing the whole string.
  ASSERT_TRUE(_xol_elf_find_nearest_line(d.d, syms.data(), text, 0, &file, &func, &line, &disc));
  ASSERT_NE(file, nullptr);
  EXPECT_NE(std::string(file).find("a.c"), std::string::npos);
  EXPECT_NE(func, nullptr);

  // Without debugging information the function symbol answers, line 0, with
  // the file symbol's name; without symbols nothing does.
  std::string plain = dir.file("p.o");
  ASSERT_TRUE(xt::compile("static int k;\nint f(int x) {\n  return x + k;\n}\n", "p.c",
                          "-c -O0", plain, dir));
  File p(open_object(plain));
  ASSERT_TRUE(p);
  std::vector<asymbol *> ps = symbols_of(p.d);
  asection *ptext = xol_get_section_by_name(p.d, ".text");
  ASSERT_NE(ptext, nullptr);
  file = func = nullptr;
  // Starts from a value that cannot be mistaken for the answer, so the later check for 0 shows
  // that the call stored the line itself.
  line = 99;
  // Offset 4 lies inside f, not at its start, so the symbol has to be found by the range it covers
  // and not by an equal address.
  ASSERT_TRUE(_xol_elf_find_nearest_line(p.d, ps.data(), ptext, 4, &file, &func, &line, &disc));
  ASSERT_NE(func, nullptr);
  EXPECT_STREQ(func, "f");
  EXPECT_EQ(line, 0u);
  ASSERT_NE(file, nullptr);
  EXPECT_STREQ(file, "p.c");
  file = func = nullptr;
  EXPECT_FALSE(_xol_elf_find_nearest_line(p.d, nullptr, ptext, 4, &file, &func, &line, &disc));
  (void)g;
}

/* ------------------------------------------------------------------ */
/* Images from another process's memory.                               */

struct Memory {
  // The address at which bytes[0] appears. The byte for address vma is at index vma - base.
  xol_vma base;
  std::vector<uint8_t> bytes;
};
// The reader callback receives an address, a buffer and a size but no user pointer, so the fake
// memory reaches it through this global. It has to point at a live Memory before each call that
// uses read_fake.
Memory *g_memory;

// Returns 0 on success or an errno value, and copies nothing on failure. The order of the tests
// keeps the unsigned subtraction from wrapping, and comparing size with the bytes left avoids
// adding vma and size. With base 0x400000 and 0x3000 bytes, a read of 0x20 at 0x402ff0 has only
// 0x10 left and gives EIO.
int read_fake(xol_vma vma, unsigned char *buf, xol_size_type size) {
  Memory *m = g_memory;
  if (vma < m->base || vma - m->base > m->bytes.size() ||
      size > m->bytes.size() - (vma - m->base))
    return EIO;
  memcpy(buf, m->bytes.data() + (vma - m->base), size);
  return 0;
}

// Treats vma as an address in this very process. There is no range check, so the caller must ask
// only for mapped memory.
int read_self(xol_vma vma, unsigned char *buf, xol_size_type size) {
  memcpy(buf, reinterpret_cast<const void *>(vma), size);
  return 0;
}

TEST(ElfRemote, VdsoOfThisProcess) {
  unsigned long vdso = getauxval(kAuxSysinfoEhdr);
  if (!vdso)
    GTEST_SKIP() << "no vDSO";
  xt::TempDir dir;
  std::string obj = dir.file("t.o");
  ASSERT_TRUE(xt::compile("int x;", "t.c", "-c", obj, dir));
  File templ(open_object(obj));
  ASSERT_TRUE(templ);
  xol_vma base = 0;
  // The vDSO's own size is not known; its segments tell.
  File d(xol_elf_xol_from_remote_memory(templ.d, vdso, 0, &base, read_self));
  ASSERT_TRUE(d) << xol_errmsg(xol_get_error());
  // The reported base is the load address minus the address the image was linked for. The vDSO is
  // linked at 0, so the two values are equal.
  EXPECT_EQ(base, vdso);
  EXPECT_STREQ(d->file_name, "<in-memory>");
  EXPECT_TRUE(d->file_flags & XF_IN_MEMORY);
  // The descriptor has no sections until its format is recognised. Sections with names then show
  // that the section headers were part of the copied memory, not just the segments.
  ASSERT_TRUE(xol_check_format(d.d, xol_object)) << xol_errmsg(xol_get_error());
  EXPECT_NE(xol_get_section_by_name(d.d, ".dynsym"), nullptr);
  EXPECT_NE(xol_get_section_by_name(d.d, ".text"), nullptr);
}

// A process image: two PT_LOAD segments, the section headers after them.
std::vector<uint8_t> image_file(const xt::TempDir &dir) {
  std::string path = dir.file("img");
  // This function returns a value, and the fatal ASSERT forms work only in void functions. A
  // failure is therefore recorded here without stopping, and the callers check that the vector is
  // not empty.
  EXPECT_TRUE(xt::yaml2obj(kImage, path));
  return xt::read_bytes(path);
}

TEST(ElfRemote, SegmentsCopiedIntoTheImage) {
  xt::TempDir dir;
  std::vector<uint8_t> file = image_file(dir);
  ASSERT_FALSE(file.empty());
  // The file is laid out as the loader maps it: vaddr - offset is 0x400000
  // for both segments.
  Memory mem;
  mem.base = 0x400000;
  mem.bytes = file;
  // The zeros after the end of the file stand for the rest of the mapped pages. Reads that run
  // past the file's last byte then succeed instead of returning EIO.
  mem.bytes.resize(0x3000);
  g_memory = &mem;
  // The same file is opened twice, by the generic target and by the x86-64 one. The template
  // decides how the image is rebuilt, so the cases below can give different results for the same
  // memory.
  File generic(open_object(dir.file("img"), "elf64-little"));
  File x86(open_object(dir.file("img")));
  ASSERT_TRUE(generic);
  ASSERT_TRUE(x86);
  ASSERT_STREQ(x86->target->target_name, "elf64-x86-64");
  elf_private_data *td = elf_private(generic.d);
  ASSERT_EQ(td->file_header.phnum, 2u);
  // The end of the file-backed bytes over both segments. The second starts at offset 0x1000 and
  // runs from .data at 0x401000 to the end of the nine bytes at 0x401048, so it ends at 0x1051.
  // The section headers must lie beyond this point, or the first case below would have nothing to
  // drop.
  uint64_t seg_end = 0;
  for (unsigned i = 0; i < 2; i++)
    seg_end = std::max(seg_end, td->program_headers[i].offset + td->program_headers[i].filesz);
  ASSERT_LT(seg_end, td->file_header.shoff);

  struct Case {
    xol *templ;
    xol_size_type hint;
    bool headers_kept;
  };
  const Case cases[] = {
      {generic.d, 0, false},           // headers beyond the segments are dropped
      {generic.d, file.size(), true},  // unless the size hint covers them
      {x86.d, 0, true},                // or they lie in the last segment's page
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hint);
    // A non-zero start shows that the call writes the result. The image is linked for 0x400000 and
    // found there, so the difference is 0.
    xol_vma base = 1;
    File d(xol_elf_xol_from_remote_memory(c.templ, mem.base, c.hint, &base, read_fake));
    ASSERT_TRUE(d) << xol_errmsg(xol_get_error());
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(d->target, c.templ->target);
    xol_memory_buffer *mb = static_cast<xol_memory_buffer *>(d->stream);
    ASSERT_NE(mb, nullptr);
    EXPECT_GE(mb->size, seg_end);
    // The first 64 bytes are left out because the file header is changed when the section headers
    // are dropped. The next line compares exactly those bytes and expects them to be equal only in
    // the cases that keep the headers.
    EXPECT_EQ(memcmp(mb->buffer + 64, file.data() + 64, seg_end - 64), 0);
    EXPECT_EQ(memcmp(mb->buffer, file.data(), 64) == 0, c.headers_kept);
    ASSERT_TRUE(xol_check_format(d.d, xol_object)) << xol_errmsg(xol_get_error());
    if (c.headers_kept) {
      EXPECT_NE(xol_get_section_by_name(d.d, ".data"), nullptr);
      EXPECT_NE(xol_get_section_by_name(d.d, ".dynamic"), nullptr);
    } else {
      EXPECT_EQ(d->section_count, 0u);
      EXPECT_EQ(elf_private(d.d)->file_header.shoff, 0u);
    }
  }

  // A size hint that covers the section headers but not the segments (the
  // header table lies inside the first segment) never shrinks the image
  // below the segments.
  Memory m2 = mem;
  // Offset 40 is e_shoff. Only this field changes; no table is moved to 0x40. That is enough here,
  // since the rebuilt image is compared as bytes and not parsed again.
  xol_putl64(0x40, m2.bytes.data() + 40);
  g_memory = &m2;
  // The hint of 0x300 ends well before the second segment at 0x1000. The null argument shows that
  // a caller who does not want the base may leave it out.
  File d(xol_elf_xol_from_remote_memory(generic.d, mem.base, 0x300, nullptr, read_fake));
  ASSERT_TRUE(d);
  xol_memory_buffer *mb = static_cast<xol_memory_buffer *>(d->stream);
  EXPECT_GE(mb->size, seg_end);
  EXPECT_EQ(memcmp(mb->buffer + 0x1000, file.data() + 0x1000, seg_end - 0x1000), 0);
  g_memory = &mem;
}

// Each case damages a fresh copy of a good image in one respect and expects a null result with a
// particular error code.
TEST(ElfRemote, HostileProgramHeaders) {
  xt::TempDir dir;
  std::vector<uint8_t> file = image_file(dir);
  ASSERT_FALSE(file.empty());
  File templ(open_object(dir.file("img")));
  ASSERT_TRUE(templ);
  uint64_t phoff = xol_getl64(file.data() + 32);
  // Takes the bytes by value, so padding them leaves the caller's copy alone. The error is read
  // before xol_close, which could otherwise change it. g_memory is left pointing at a local that
  // ends with the call, so a later read has to set it again first.
  auto run_with = [&](std::vector<uint8_t> bytes) {
    Memory m;
    m.base = 0x400000;
    bytes.resize(0x3000);
    m.bytes = bytes;
    g_memory = &m;
    xol *d = xol_elf_xol_from_remote_memory(templ.d, m.base, 0, nullptr, read_fake);
    xol_error_code e = xol_get_error();
    if (d)
      xol_close(d);
    return std::make_pair(d != nullptr, e);
  };
  {
    // p_offset + p_filesz wraps around.
    std::vector<uint8_t> b = file;
    // These are p_offset, p_filesz and p_memsz of the second header. 0xfffffffffffff000 plus
    // 0x2000 wraps to 0x1000, which would look like a small, valid end. The memory size is raised
    // along with the file size so that the two still agree.
    xol_putl64(0xfffffffffffff000ull, b.data() + phoff + 56 + 8);
    xol_putl64(0x2000, b.data() + phoff + 56 + 32);
    xol_putl64(0x2000, b.data() + phoff + 56 + 40);
    auto r = run_with(b);
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second, xol_error_wrong_format);
  }
  {
    // No PT_LOAD starts at file offset 0.
    std::vector<uint8_t> b = file;
    // Offset and address move together, so their difference stays 0x400000. The alignment is set
    // to 1 because 0x80 rounded down to the old alignment of 0x1000 would be 0 again.
    xol_putl64(0x80, b.data() + phoff + 8);
    xol_putl64(0x400080, b.data() + phoff + 16);
    xol_putl64(1, b.data() + phoff + 48);
    auto r = run_with(b);
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second, xol_error_wrong_format);
  }
  {
    // No PT_LOAD at all.
    std::vector<uint8_t> b = file;
    // p_type is the first field of a program header, so the two writes retype both entries and
    // leave the rest of them intact.
    xol_putl32(PT_NOTE, b.data() + phoff);
    xol_putl32(PT_NOTE, b.data() + phoff + 56);
    auto r = run_with(b);
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second, xol_error_wrong_format);
  }
  {
    // Bad header bytes, and a reader that fails.
    std::vector<uint8_t> b = file;
    // The template is a 64-bit file, so a class byte that says 32-bit cannot match it.
    b[EI_CLASS] = ELFCLASS32;
    auto r = run_with(b);
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second, xol_error_wrong_format);
    // With no bytes at all, the first read of non-zero size fails in read_fake. That function
    // returns EIO without setting errno, so the errno check below shows that the library passes
    // the reader's result on.
    Memory empty;
    empty.base = 0x400000;
    g_memory = &empty;
    EXPECT_EQ(xol_elf_xol_from_remote_memory(templ.d, 0x400000, 0, nullptr, read_fake), nullptr);
    EXPECT_EQ(xol_get_error(), xol_error_system_call);
    EXPECT_EQ(errno, EIO);
  }
}

}  // namespace
