// End-to-end links through the xol-link driver: clang objects, an llvm-ar
// archive, commons and -O2 strings, linked into raw binary, Intel Hex,
// S-records and a generic ELF target, against ld.lld with the equivalent
// link script (llvm-objcopy converts its output).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

// Builds small C sources into two objects and a three-member archive, runs the linker as a
// subprocess and inspects what it leaves behind. For the comparison, ld.lld links the same
// argument string, and both results are reduced to maps from address to byte, so that one loop can
// check formats with quite different layouts. A fixture holds the temporary directory and the
// shared arguments, and its constructor builds the inputs before a link can use them. The other
// tests read symbol tables to see which members were pulled in, and exit statuses and messages for
// faulty input.
std::string driver() { return xt::tool_path("xol-link"); }

// -fcommon makes total, big_common and buffer common symbols, which the linker itself has to
// allocate. -ffunction-sections gives every function its own .text.name section, so the link
// script must gather .text.* too. The unwind flags keep .eh_frame, for which the script has no
// rule, out of the objects.
const char kFlags[] =
    "-c -O2 -ffreestanding -fno-pic -fno-asynchronous-unwind-tables -fno-unwind-tables "
    "-fno-stack-protector -fcommon -ffunction-sections";

// The open references drive the link: greet.c satisfies counter and greet, the archive lib_value.
// values is not const, so helper must load from it through a relocated address although its
// argument is constant.
const char kMain[] = R"(
extern int counter;
extern const char *greet(int);
extern int lib_value(void);
int total;              /* commons */
long big_common;
int values[4] = {1, 2, 3, 4};
static int helper(int x) { return x * 3 + values[x & 3]; }
int start(void) {
  counter += helper(2);
  return greet(counter)[0] + total + lib_value() + (int)big_common;
}
)";

const char kGreet[] = R"(
int counter = 5;
static const char *names[] = {"hello", "world", "hello again"};
const char *greet(int i) { return names[i % 3]; }
char buffer[64];
const char *banner(void) { return "hello"; }
)";

// Member one is needed (lib_value), and it needs member two (lib_extra);
// member three is not needed.
const char kLibOne[] = "extern int lib_extra(void);\nint lib_value(void) { return 7 + lib_extra(); }\n";
const char kLibTwo[] = "int lib_extra(void) { return 35; }\n";
const char kLibThree[] = "int lib_unused(void) { return 1; }\nint lib_unused_data = 3;\n";

using ByteMap = std::map<uint64_t, uint8_t>;

ByteMap from_binary(const std::vector<uint8_t> &bytes, uint64_t base) {
  ByteMap m;
  for (size_t i = 0; i < bytes.size(); i++)
    m[base + i] = bytes[i];
  return m;
}

// at counts characters, not bytes. std::stoul throws when it finds no hex digit, so a record cut
// off before this pair ends the test with an exception.
unsigned hexbyte(const std::string &s, size_t at) {
  return static_cast<unsigned>(std::stoul(s.substr(at, 2), nullptr, 16));
}

// The upper address part carries over to later data records, so lines must be taken in file order.
// Checksums are not verified, and record types other than 0, 2 and 4 have no effect.
ByteMap from_ihex(const std::string &text) {
  ByteMap m;
  uint64_t upper = 0;
  for (const std::string &line : xt::split_lines(text)) {
    if (line.size() < 11 || line[0] != ':')
      continue;
    unsigned n = hexbyte(line, 1), addr = hexbyte(line, 3) << 8 | hexbyte(line, 5);
    unsigned type = hexbyte(line, 7);
    // Payload pairs start at column 9. A type 4 record with payload 0010 gives 0x0010 shifted by
    // 16, or 0x100000, so a data record at address 0x0020 then fills 0x100020 onwards. Type 2
    // shifts by 4, as a segment base.
    if (type == 0)
      for (unsigned i = 0; i < n; i++)
        m[upper + addr + i] = static_cast<uint8_t>(hexbyte(line, 9 + 2 * i));
    else if (type == 4)
      upper = static_cast<uint64_t>(hexbyte(line, 9) << 8 | hexbyte(line, 11)) << 16;
    else if (type == 2)
      upper = static_cast<uint64_t>(hexbyte(line, 9) << 8 | hexbyte(line, 11)) << 4;
  }
  return m;
}

ByteMap from_srec(const std::string &text) {
  ByteMap m;
  for (const std::string &line : xt::split_lines(text)) {
    if (line.size() < 4 || line[0] != 'S')
      continue;
    // The record type sets the address width: two bytes for S1, three for S2, four for S3. Other
    // types carry no image bytes and are skipped.
    int alen = line[1] == '1' ? 2 : line[1] == '2' ? 3 : line[1] == '3' ? 4 : 0;
    if (!alen)
      continue;
    unsigned count = hexbyte(line, 2);
    uint64_t addr = 0;
    for (int i = 0; i < alen; i++)
      addr = addr << 8 | hexbyte(line, 4 + 2 * i);
    // count covers address, data and checksum. With S3 and a count of 0x15, 21 - 4 - 1 leaves 16
    // data bytes. Adding to i instead of subtracting from count means that too small a count
    // yields no bytes rather than wrapping around.
    for (unsigned i = 0; i + alen + 1 < count; i++)
      m[addr + i] = static_cast<uint8_t>(hexbyte(line, 4 + 2 * alen + 2 * i));
  }
  return m;
}

// Binary output starts at the lowest loaded address, which both linkers
// put at the script's start.
constexpr uint64_t kStart = 0x100000;

struct Inputs {
  xt::TempDir dir;
  std::string objs;  // object and library arguments, shared by both linkers
  Inputs() {
    const std::pair<const char *, const char *> sources[] = {
        {"main.c", kMain}, {"greet.c", kGreet}, {"one.c", kLibOne},
        {"two.c", kLibTwo}, {"three.c", kLibThree}};
    for (auto &[name, text] : sources) {
      std::string o = dir.file(std::string(name) + ".o");
      EXPECT_TRUE(xt::compile(text, name, kFlags, o, dir)) << name;
    }
    // The member nobody needs comes first, so a linker that took members in order instead of by
    // symbol would fail the lib_unused check. The s in rcs writes the symbol index.
    EXPECT_EQ(xt::run("llvm-ar rcs " + xt::quote(dir.file("libparts.a")) + " " +
                      xt::quote(dir.file("three.c.o")) + " " + xt::quote(dir.file("one.c.o")) +
                      " " + xt::quote(dir.file("two.c.o")))
                  .status,
              0);
    // The library follows the objects so that a linker reading from left to right already knows
    // lib_value is wanted when it reaches -lparts.
    objs = xt::quote(dir.file("main.c.o")) + " " + xt::quote(dir.file("greet.c.o")) + " -L" +
           xt::quote(dir.path()) + " -lparts";
    xt::write_file(dir.file("link.ld"),
                   "SECTIONS { . = 0x100000; .text : { *(.text .text.*) } .rodata : { "
                   "*(.rodata .rodata.*) } .data : { *(.data .data.*) } .bss : { *(.bss "
                   ".bss.*) *(COMMON) } }\n");
  }
  // ld.lld's image of the link as raw bytes (-O0: it merges no strings, as
  // the generic linker does not).
  ByteMap reference() {
    std::string elf = dir.file("ref.elf"), bin = dir.file("ref.bin");
    EXPECT_EQ(xt::run("ld.lld -O0 -T " + xt::quote(dir.file("link.ld")) + " -e start -o " +
                      xt::quote(elf) + " " + objs)
                  .status,
              0);
    EXPECT_EQ(xt::run("llvm-objcopy -O binary " + xt::quote(elf) + " " + xt::quote(bin)).status,
              0);
    return from_binary(xt::read_bytes(bin), kStart);
  }
};

TEST(LinkDriver, SameBytesAsLldInEveryOutputFormat) {
  Inputs in;
  ByteMap want = in.reference();
  ASSERT_GT(want.size(), 100u);

  struct Case {
    const char *oformat;
    // Lambdas without captures convert to this plain function pointer. The fixture is a parameter
    // because the ELF decoder writes an intermediate file into its directory.
    ByteMap (*decode)(Inputs &, const std::string &);
  } cases[] = {
      {"binary",
       [](Inputs &, const std::string &f) { return from_binary(xt::read_bytes(f), kStart); }},
      {"ihex", [](Inputs &, const std::string &f) { return from_ihex(xt::read_file(f)); }},
      {"srec", [](Inputs &, const std::string &f) { return from_srec(xt::read_file(f)); }},
      {"elf64-little",
       [](Inputs &in, const std::string &f) {
         std::string bin = in.dir.file("elf.bin");
         EXPECT_EQ(xt::run("llvm-objcopy -O binary " + xt::quote(f) + " " + xt::quote(bin)).status,
                   0);
         return from_binary(xt::read_bytes(bin), kStart);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.oformat);
    std::string out = in.dir.file(std::string("out.") + c.oformat);
    xt::RunResult r = xt::run(driver() + " --oformat=" + c.oformat + " -Ttext=0x100000 -e start -o " +
                              xt::quote(out) + " " + in.objs + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    ByteMap got = c.decode(in, out);
    // Hex formats hold only the bytes of sections, binary images also the
    // gaps between them; every byte a hex file holds must agree.
    size_t compared = 0;
    for (auto &[addr, byte] : got) {
      auto it = want.find(addr);
      ASSERT_NE(it, want.end()) << std::hex << addr;
      ASSERT_EQ(byte, it->second) << std::hex << addr;
      compared++;
    }
    // The loop alone would accept an almost empty output. At most 64 bytes may be absent: against
    // a 300-byte reference, at least 236 must have been compared.
    EXPECT_GE(compared + 64, want.size());
  }

  // The generic ELF output is an executable whose entry is start.
  std::string elf = in.dir.file("out.elf64-little");
  xt::RunResult h = xt::run("llvm-readelf -h -s " + xt::quote(elf));
  EXPECT_NE(h.out.find("EXEC"), std::string::npos);
  xt::RunResult ref = xt::run("llvm-nm " + xt::quote(in.dir.file("ref.elf")) + " | grep ' start$'");
  xt::RunResult ours = xt::run("llvm-nm " + xt::quote(elf) + " | grep ' start$'");
  // An llvm-nm line holds address, type and name, so equal lines mean that both linkers put start
  // at the same address. The next check rules out two empty results that merely agree.
  EXPECT_EQ(ours.out, ref.out);
  EXPECT_FALSE(ours.out.empty());
}

TEST(LinkDriver, ArchiveMembersPulledAsNeeded) {
  Inputs in;
  in.reference();
  std::string out = in.dir.file("out.elf");
  ASSERT_EQ(xt::run(driver() + " --oformat=elf64-little -Ttext=0x100000 -e start -o " +
                    xt::quote(out) + " " + in.objs)
                .status,
            0);
  std::string nm = xt::run("llvm-nm " + xt::quote(out)).out;
  EXPECT_NE(nm.find(" lib_value"), std::string::npos);
  EXPECT_NE(nm.find(" lib_extra"), std::string::npos);
  // The search has no leading space and is a prefix, so it also catches lib_unused_data.
  EXPECT_EQ(nm.find("lib_unused"), std::string::npos);
  // -u asks for the third member too.
  ASSERT_EQ(xt::run(driver() + " --oformat=elf64-little -Ttext=0x100000 -e start -u lib_unused -o " +
                    xt::quote(out) + " " + in.objs)
                .status,
            0);
  nm = xt::run("llvm-nm " + xt::quote(out)).out;
  EXPECT_NE(nm.find(" lib_unused"), std::string::npos);
}

TEST(LinkDriver, ErrorsEndTheLink) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("extern int missing(void);\nint start(void) { return missing(); }\n",
                          "u.c", kFlags, dir.file("u.o"), dir));
  ASSERT_TRUE(xt::compile("int start(void) { return 1; }\n", "d.c", kFlags, dir.file("d.o"), dir));
  struct Case {
    std::string args;
    const char *message;
  } cases[] = {
      {xt::quote(dir.file("u.o")), "undefined symbol: missing"},
      {xt::quote(dir.file("d.o")) + " " + xt::quote(dir.file("d.o")), "duplicate symbol: start"},
      {"-lnothere", "unable to find library -lnothere"},
      {"--oformat=nosuch " + xt::quote(dir.file("d.o")), "cannot create"},
      {"--bogus " + xt::quote(dir.file("d.o")), "unknown option --bogus"},
  };
  // A relocation whose symbol index is out of range: reported by the reader
  // (the relocation then refers to the absolute symbol), never a crash.
  xt::write_file(dir.file("badsym.yaml"), R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: EM_X86_64}
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [SHF_ALLOC, SHF_EXECINSTR]
    Content: "c3000000000000000000"
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - {Offset: 1, Symbol: 99, Type: R_X86_64_32}
      - {Offset: 8, Symbol: start, Type: R_X86_64_32}
Symbols:
  - {Name: start, Section: .text, Binding: STB_GLOBAL}
)");
  ASSERT_EQ(xt::run("yaml2obj " + xt::quote(dir.file("badsym.yaml")) + " -o " +
                    xt::quote(dir.file("badsym.o")))
                .status,
            0);
  // The test looks for the report and leaves the exit status open. The second relocation covers
  // bytes 8 to 11 of a ten-byte section, so its field overruns the section as well.
  xt::RunResult bad = xt::run(driver() + " --oformat=binary -e start -o " +
                              xt::quote(dir.file("b.bin")) + " " + xt::quote(dir.file("badsym.o")) +
                              " 2>&1");
  EXPECT_NE(bad.out.find("invalid symbol index 99"), std::string::npos) << bad.out;
  // Truncated and corrupted copies of a real object: an error or a link,
  // never a crash (the sanitizers watch the driver too).
  std::vector<uint8_t> good = xt::read_bytes(dir.file("u.o"));
  // 16 bytes are just the ELF identification, 64 the complete ELF64 header with nothing behind it;
  // the other two cuts lose half the object and its last eight bytes.
  for (size_t cut : {size_t(16), size_t(64), good.size() / 2, good.size() - 8}) {
    std::vector<uint8_t> b(good.begin(), good.begin() + cut);
    xt::write_bytes(dir.file("cut.o"), b);
    xt::RunResult r = xt::run(driver() + " --oformat=binary -o " + xt::quote(dir.file("c.bin")) +
                              " " + xt::quote(dir.file("cut.o")) + " 2>&1");
    EXPECT_TRUE(r.status == 0 || r.status == 1) << cut << ": " << r.out;
  }
  // Starting at 64 leaves the ELF header intact, so the damage falls on what the header leads to.
  // 37 shares no factor with 8, so the flips wander through 8-byte fields: 64, 101, 138 and 175
  // have remainders 0, 5, 2 and 7. Every round damages one byte of a fresh copy.
  for (size_t at = 64; at < good.size(); at += 37) {
    std::vector<uint8_t> b = good;
    b[at] ^= 0xff;
    xt::write_bytes(dir.file("flip.o"), b);
    xt::RunResult r = xt::run(driver() + " --oformat=binary -o " + xt::quote(dir.file("f.bin")) +
                              " " + xt::quote(dir.file("flip.o")) + " 2>&1");
    EXPECT_TRUE(r.status == 0 || r.status == 1) << at << ": " << r.out;
  }

  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    // c.args comes after --oformat=binary, so the case with its own --oformat relies on the later
    // option taking effect.
    xt::RunResult r =
        xt::run(driver() + " --oformat=binary -o " + xt::quote(dir.file("x.bin")) + " " + c.args + " 2>&1");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}

}  // namespace
