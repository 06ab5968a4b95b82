// Complex relocations: expression symbols (STT_RELC, STT_SRELC) evaluated
// by the final link at each place that names them, checked against the
// addresses llvm-readelf reports for the output; damaged expressions fail
// the link; and the self-describing bit-field writer on guarded buffers in
// both byte orders.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/xol_util.h"
#include "elflink/elf-link.h"
#include "link_test_util.h"

namespace {

constexpr unsigned kRelc = 8, kSrelc = 9;

// What the expected values are made of: addresses in the linked output.
struct layout {
  uint64_t text = 0, data = 0, data_size = 0, start = 0;
};

struct expression_case {
  const char *name;
  unsigned type;
  std::function<uint64_t(const layout &, uint64_t place)> expect;
};

uint64_t k(uint64_t v) { return v; }

const std::vector<expression_case> &expression_cases() {
  static const std::vector<expression_case> cases = {
      {"#10", kRelc, [](const layout &, uint64_t) { return k(16); }},
      {"+:#10:#20", kRelc, [](const layout &, uint64_t) { return k(0x30); }},
      {"-:#1:#2", kRelc, [](const layout &, uint64_t) { return ~k(0); }},
      {"0-:#10", kRelc, [](const layout &, uint64_t) { return k(0) - 16; }},
      // Signed evaluation changes shifts, comparisons and division.
      {">>:0-:#10:#2", kRelc, [](const layout &, uint64_t) { return k(0x3ffffffffffffffc); }},
      {">>:0-:#10:#2", kSrelc, [](const layout &, uint64_t) { return k(0) - 4; }},
      {"<:0-:#1:#1", kRelc, [](const layout &, uint64_t) { return k(0); }},
      {"<:0-:#1:#1", kSrelc, [](const layout &, uint64_t) { return k(1); }},
      {">=:0-:#1:#1", kSrelc, [](const layout &, uint64_t) { return k(0); }},
      {"/:0-:#10:#3", kRelc, [](const layout &, uint64_t) { return (k(0) - 16) / 3; }},
      {"/:0-:#10:#3", kSrelc, [](const layout &, uint64_t) { return k(0) - 5; }},
      {"%:0-:#7:#2", kSrelc, [](const layout &, uint64_t) { return k(0) - 1; }},
      {"%:0-:#7:#2", kRelc, [](const layout &, uint64_t) { return k(1); }},
      // Division never traps.
      {"/:#10:#0", kRelc, [](const layout &, uint64_t) { return k(0); }},
      {"%:#10:#0", kSrelc, [](const layout &, uint64_t) { return k(0); }},
      {"/:#8000000000000000:0-:#1", kSrelc,
       [](const layout &, uint64_t) { return k(0x8000000000000000); }},
      // Shift counts are taken modulo 64.
      {"<<:#1:#41", kRelc, [](const layout &, uint64_t) { return k(2); }},
      {"==:#5:#5", kRelc, [](const layout &, uint64_t) { return k(1); }},
      {"!=:#5:#5", kRelc, [](const layout &, uint64_t) { return k(0); }},
      {"&&:#0:#1", kRelc, [](const layout &, uint64_t) { return k(0); }},
      {"||:#0:#1", kRelc, [](const layout &, uint64_t) { return k(1); }},
      {"~:#0", kRelc, [](const layout &, uint64_t) { return ~k(0); }},
      {"!:#3", kRelc, [](const layout &, uint64_t) { return k(0); }},
      {"^:|:#c:#3:&:#6:#5", kRelc, [](const layout &, uint64_t) { return k(0xf ^ 4); }},
      {"*:#3:#5", kRelc, [](const layout &, uint64_t) { return k(15); }},
      // Hex digits end at the first other character.
      {"+:#1f:#1", kRelc, [](const layout &, uint64_t) { return k(0x20); }},
      // Sections first for "S", symbols first for "s"; a local symbol named
      // .text sits 4 bytes into .text.
      {"S5:.text", kRelc, [](const layout &l, uint64_t) { return l.text; }},
      {"s5:.text", kRelc, [](const layout &l, uint64_t) { return l.text + 4; }},
      {"S9:.data.end", kRelc, [](const layout &l, uint64_t) { return l.data + l.data_size; }},
      {"s6:_start", kRelc, [](const layout &l, uint64_t) { return l.start; }},
      {"s4:mark", kRelc, [](const layout &l, uint64_t) { return l.data + 8; }},
      {".", kRelc, [](const layout &, uint64_t place) { return place; }},
      {"-:.:S5:.data", kRelc, [](const layout &l, uint64_t place) { return place - l.data; }},
  };
  return cases;
}

std::string yaml_quote(const std::string &s) { return "\"" + s + "\""; }

// An object with one 8-byte slot in .data per case, each relocated by
// R_X86_64_64 against the case's expression symbol; the next REUSE slots
// name the symbol of the last case again, at their own places; the last
// slot names a global expression symbol, "*:#3:#5" (signed).
std::string expression_object(const std::vector<expression_case> &cases, size_t reuse) {
  std::ostringstream y;
  size_t slots = cases.size() + reuse + 1;
  y << "--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ELFDATA2LSB\n  Type: ET_REL\n"
       "  Machine: EM_X86_64\nSections:\n"
       "  - Name: .text\n    Type: SHT_PROGBITS\n    Flags: [SHF_ALLOC, SHF_EXECINSTR]\n"
       "    Content: \"9090c3c3c3c3c3c3\"\n"
       "  - Name: .data\n    Type: SHT_PROGBITS\n    Flags: [SHF_ALLOC, SHF_WRITE]\n"
       "    AddressAlign: 8\n    Size: "
    << 8 * slots << "\n  - Name: .rela.data\n    Type: SHT_RELA\n    Info: .data\n"
    << "    Relocations:\n";
  for (size_t i = 0; i < slots; i++)
    y << "      - Offset: " << 8 * i << "\n        Symbol: "
      << (i < cases.size() ? i + 1 : i + 1 < slots ? cases.size() : cases.size() + 4)
      << "\n        Type: R_X86_64_64\n";
  y << "Symbols:\n";
  // yaml2obj drops a " (n)" suffix: it tells equal names apart.
  for (size_t i = 0; i < cases.size(); i++)
    y << "  - Name: " << yaml_quote(std::string(cases[i].name) + " (" + std::to_string(i) + ")")
      << "\n    Type: " << cases[i].type << "\n";
  y << "  - Name: .text\n    Section: .text\n    Value: 4\n"
       "  - Name: mark\n    Section: .data\n    Value: 8\n"
       "  - Name: _start\n    Section: .text\n    Value: 2\n    Binding: STB_GLOBAL\n"
       "  - Name: \"*:#3:#5\"\n    Type: 9\n    Binding: STB_GLOBAL\n";
  return y.str();
}

// The address and size of the section NAME in llvm-readelf -S --wide output.
bool section_of(const std::string &readelf, const std::string &name, uint64_t *addr,
                uint64_t *size) {
  for (const std::string &line : xt::split_lines(readelf)) {
    size_t b = line.find(']');
    if (b == std::string::npos)
      continue;
    std::istringstream in(line.substr(b + 1));
    std::string n, type, a, off, sz;
    if (!(in >> n >> type >> a >> off >> sz) || n != name)
      continue;
    *addr = strtoull(a.c_str(), nullptr, 16);
    *size = strtoull(sz.c_str(), nullptr, 16);
    return true;
  }
  return false;
}

uint64_t read64le(const std::vector<uint8_t> &b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--)
    v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

class ComplexLink : public ::testing::TestWithParam<const char *> {};

// Each expression gives its value at its place, in position-dependent and
// position-independent output alike; a symbol named at several places is
// evaluated at each of them.
TEST_P(ComplexLink, ExpressionSymbolsGiveTheirValues) {
  ASSERT_TRUE(xt::tool_present("yaml2obj"));
  ASSERT_TRUE(xt::tool_present("llvm-readelf"));
  ASSERT_TRUE(xt::tool_present("llvm-objcopy"));
  xt::TempDir dir;
  const std::vector<expression_case> &cases = expression_cases();
  const size_t reuse = 2;
  ASSERT_TRUE(xt::yaml2obj(expression_object(cases, reuse), dir.file("e.o")));
  std::string out = dir.file("e.out");
  xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " " + GetParam() + " -o " +
                            xt::quote(out) + " " + xt::quote(dir.file("e.o")) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;

  xt::RunResult sh = xt::run("llvm-readelf -S --wide " + xt::quote(out));
  layout l;
  uint64_t text_size = 0;
  ASSERT_TRUE(section_of(sh.out, ".text", &l.text, &text_size)) << sh.out;
  ASSERT_TRUE(section_of(sh.out, ".data", &l.data, &l.data_size)) << sh.out;
  l.start = l.text + 2;
  ASSERT_EQ(l.data_size, 8 * (cases.size() + reuse + 1));
  ASSERT_EQ(xt::run("llvm-objcopy -O binary --only-section=.data " + xt::quote(out) + " " +
                    xt::quote(dir.file("data.bin")))
                .status,
            0);
  std::vector<uint8_t> data = xt::read_bytes(dir.file("data.bin"));
  ASSERT_EQ(data.size(), l.data_size);
  // The values are absolute: no dynamic relocation is made (or left empty)
  // for them in position-independent output.
  xt::RunResult rel = xt::run("llvm-readelf -r " + xt::quote(out));
  EXPECT_EQ(rel.out.find("R_X86_64"), std::string::npos) << rel.out;
  for (size_t i = 0; i < cases.size() + reuse; i++) {
    const expression_case &c = cases[i < cases.size() ? i : cases.size() - 1];
    SCOPED_TRACE(std::string(c.name) + (c.type == kSrelc ? " (signed)" : "") + " at slot " +
                 std::to_string(i));
    EXPECT_EQ(read64le(data, 8 * i), c.expect(l, l.data + 8 * i));
  }
  EXPECT_EQ(read64le(data, 8 * (cases.size() + reuse)), 15u) << "the global expression symbol";
}

INSTANTIATE_TEST_SUITE_P(Elf, ComplexLink, ::testing::Values("-e _start", "-pie -e _start"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                           return i.index == 0 ? std::string("Executable") : std::string("Pie");
                         });

// An object whose only expression symbol is a global one, between objects
// that name none: its places get the value, the others their addresses.
// An object that names the same global with no type gets the value too:
// the symbol's entry is what makes it an expression symbol.
TEST(ComplexLinkInputs, GlobalExpressionSymbolAmongPlainObjects) {
  ASSERT_TRUE(xt::tool_present("yaml2obj"));
  ASSERT_TRUE(xt::tool_present("llvm-readelf"));
  ASSERT_TRUE(xt::tool_present("llvm-objcopy"));
  xt::TempDir dir;
  auto object = [](size_t slots, const char *symbol, bool start, bool typed = true) {
    std::ostringstream y;
    y << "--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ELFDATA2LSB\n  Type: ET_REL\n"
         "  Machine: EM_X86_64\nSections:\n"
         "  - Name: .text\n    Type: SHT_PROGBITS\n    Flags: [SHF_ALLOC, SHF_EXECINSTR]\n"
         "    Content: \"c3\"\n"
         "  - Name: .data\n    Type: SHT_PROGBITS\n    Flags: [SHF_ALLOC, SHF_WRITE]\n"
         "    AddressAlign: 8\n    Size: "
      << 8 * slots << "\n  - Name: .rela.data\n    Type: SHT_RELA\n    Info: .data\n"
      << "    Relocations:\n";
    for (size_t i = 0; i < slots; i++)
      y << "      - Offset: " << 8 * i << "\n        Symbol: " << yaml_quote(symbol)
        << "\n        Type: R_X86_64_64\n";
    y << "Symbols:\n  - Name: " << yaml_quote(symbol) << "\n";
    if (start)
      y << "    Section: .text\n";
    else if (symbol[0] == '+' && typed)
      y << "    Type: 8\n";
    y << "    Binding: STB_GLOBAL\n";
    return y.str();
  };
  ASSERT_TRUE(xt::yaml2obj(object(1, "_start", true), dir.file("a.o")));
  ASSERT_TRUE(xt::yaml2obj(object(2, "+:#2:#3", false), dir.file("b.o")));
  ASSERT_TRUE(xt::yaml2obj(object(1, "_start", false), dir.file("c.o")));
  ASSERT_TRUE(xt::yaml2obj(object(1, "+:#2:#3", false, false), dir.file("d.o")));
  std::string out = dir.file("abc.out");
  xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " -e _start -o " + xt::quote(out) + " " +
                            xt::quote(dir.file("a.o")) + " " + xt::quote(dir.file("d.o")) + " " +
                            xt::quote(dir.file("b.o")) + " " + xt::quote(dir.file("c.o")) +
                            " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  uint64_t start = lt::symbol_values(out)["_start"];
  ASSERT_NE(start, 0u);
  ASSERT_EQ(xt::run("llvm-objcopy -O binary --only-section=.data " + xt::quote(out) + " " +
                    xt::quote(dir.file("data.bin")))
                .status,
            0);
  std::vector<uint8_t> data = xt::read_bytes(dir.file("data.bin"));
  ASSERT_EQ(data.size(), 40u);
  EXPECT_EQ(read64le(data, 0), start);
  EXPECT_EQ(read64le(data, 8), 5u) << "the object that names it with no type";
  EXPECT_EQ(read64le(data, 16), 5u);
  EXPECT_EQ(read64le(data, 24), 5u);
  EXPECT_EQ(read64le(data, 32), start);
}

// Damaged expressions fail the link with a message. Each object names one
// expression through its own string table, so that the name can end right
// before another string.
struct bad_expression {
  const char *title;
  std::string strtab;   // the bytes after the leading NUL; the symbol's name is at 1
  const char *message;
};

std::string hex(const std::string &bytes) {
  static const char *d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : bytes) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

std::string bad_object(const std::string &strtab, uint32_t name_offset,
                       bool nameless_local = false) {
  std::ostringstream y;
  y << "--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ELFDATA2LSB\n  Type: ET_REL\n"
       "  Machine: EM_X86_64\nSections:\n"
       "  - Name: .text\n    Type: SHT_PROGBITS\n    Flags: [SHF_ALLOC, SHF_EXECINSTR]\n"
       "    Content: \"c3\"\n"
       "  - Name: .data\n    Type: SHT_PROGBITS\n    Flags: [SHF_ALLOC, SHF_WRITE]\n"
       "    Size: 8\n"
       "  - Name: .rela.data\n    Type: SHT_RELA\n    Info: .data\n    Relocations:\n"
       "      - Offset: 0\n        Symbol: 1\n        Type: R_X86_64_64\n"
       "  - Name: .strtab\n    Type: SHT_STRTAB\n    Content: \""
    << hex(std::string(1, '\0') + strtab) << "\"\nSymbols:\n  - StName: " << name_offset
    << "\n    Type: 8\n";
  if (nameless_local)
    y << "  - StName: 0x1000\n    Section: .data\n";
  return y.str();
}

TEST(ComplexLinkErrors, DamagedExpressionsFailTheLink) {
  ASSERT_TRUE(xt::tool_present("yaml2obj"));
  const std::string nul(1, '\0');
  const std::vector<bad_expression> cases = {
      // A binary operator whose text ends after the first operand: the
      // separator would be the terminating NUL and the second operand the
      // next string ("#5").
      {"operand missing at the end", "+#1" + nul + "#5" + nul, nullptr},
      {"separator missing before the end", "+:#1:" + nul + "#5" + nul, nullptr},
      {"unknown operator", "@:#1:#2" + nul, "unknown operator '@' in complex symbol"},
      {"undefined symbol", "+:s3:foo:#1" + nul, "undefined symbol reference in complex symbol: foo"},
      {"undefined section", "S4:.bss" + nul, "undefined section reference in complex symbol: .bss"},
      {"reference past the end", "S9:.data" + nul + "XX" + nul, nullptr},
      {"reference length too big", "S4096:x" + nul, nullptr},
      {"empty operand", "+:" + nul, nullptr},
      {"expression too long", "+:#1:#" + std::string(4100, '0') + nul, nullptr},
  };
  for (const bad_expression &c : cases) {
    SCOPED_TRACE(c.title);
    xt::TempDir dir;
    ASSERT_TRUE(xt::yaml2obj(bad_object(c.strtab, 1), dir.file("b.o")));
    xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " -e 0 -o " +
                              xt::quote(dir.file("b.out")) + " " + xt::quote(dir.file("b.o")) +
                              " 2>&1");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("final link failed"), std::string::npos) << r.out;
    if (c.message)
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}

// Name offsets past the string table fail the link: the expression's own,
// and another local's once the local symbols are written.
TEST(ComplexLinkErrors, NamesOutsideTheStringTable) {
  ASSERT_TRUE(xt::tool_present("yaml2obj"));
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "the expression's name" : "another local's name");
    xt::TempDir dir;
    ASSERT_TRUE(xt::yaml2obj(own ? bad_object(std::string("#1") + '\0', 0x1000)
                                 : bad_object(std::string("s3:foo") + '\0', 1, true),
                             dir.file("b.o")));
    xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " -e 0 -o " +
                              xt::quote(dir.file("b.out")) + " " + xt::quote(dir.file("b.o")) +
                              " 2>&1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("final link failed"), std::string::npos) << r.out;
    if (!own)
      EXPECT_NE(r.out.find("invalid string offset 4096"), std::string::npos) << r.out;
  }
}

// --- The self-describing bit-field writer.

struct field {
  unsigned start, length, word, chunk;
  bool lsb0 = false, is_signed = false, truncate = false;
  int64_t addend() const {
    return static_cast<int64_t>(start | length << 6 | word << 18 | chunk << 22 |
                                static_cast<unsigned>(lsb0) << 27 |
                                static_cast<unsigned>(is_signed) << 28 |
                                static_cast<unsigned>(truncate) << 29);
  }
};

struct field_case {
  const char *title;
  field f;
  uint64_t value;
  std::vector<uint8_t> before;   // the word's bytes before
  std::vector<uint8_t> le, be;   // after, in each byte order
  xol_reloc_status status;
};

// A descriptor of each byte order whose .data section has 16 bytes.
std::string data_object(const char *data_order) {
  return std::string("--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ") + data_order +
         "\n  Type: ET_REL\n  Machine: EM_X86_64\nSections:\n  - Name: .data\n"
         "    Type: SHT_PROGBITS\n    Flags: [SHF_ALLOC, SHF_WRITE]\n    Size: 16\n";
}

class ComplexField : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xt::tool_present("yaml2obj"));
    ASSERT_TRUE(xt::yaml2obj(data_object("ELFDATA2LSB"), dir.file("le.o")));
    ASSERT_TRUE(xt::yaml2obj(data_object("ELFDATA2MSB"), dir.file("be.o")));
    le = xol_openr(dir.file("le.o").c_str(), nullptr);
    be = xol_openr(dir.file("be.o").c_str(), nullptr);
    ASSERT_TRUE(le && xol_check_format(le, xol_object));
    ASSERT_TRUE(be && xol_check_format(be, xol_object));
  }
  void TearDown() override {
    if (le)
      xol_close(le);
    if (be)
      xol_close(be);
  }
  // Applies F at OFFSET of a 16-byte section held between 8 guard bytes on
  // each side; returns the status and leaves the buffer in BUF.
  xol_reloc_status apply(xol *d, const field &f, uint64_t offset, uint64_t value,
                         const std::vector<uint8_t> &before, std::vector<uint8_t> *buf) {
    asection *sec = xol_get_section_by_name(d, ".data");
    EXPECT_TRUE(sec);
    if (!sec)
      return RS_OTHER;
    buf->assign(32, 0xee);
    for (size_t i = 0; i < before.size() && offset + i < 16; i++)
      (*buf)[8 + offset + i] = before[i];
    elf_host_rela rel{};
    rel.offset = offset;
    rel.addend = f.addend();
    return xol_elf_perform_complex_relocation(d, sec, buf->data() + 8, &rel, value);
  }
  xt::TempDir dir;
  xol *le = nullptr, *be = nullptr;
};

TEST_F(ComplexField, WritesOnlyTheFieldInEitherByteOrder) {
  using v = std::vector<uint8_t>;
  const field_case cases[] = {
      // Bits 8 to 15 of a 32-bit word, numbered from the low end.
      {"lsb0 start 15 length 8", {15, 8, 4, 4, true}, 0xab, {0x11, 0x22, 0x33, 0x44},
       {0x11, 0xab, 0x33, 0x44}, {0x11, 0x22, 0xab, 0x44}, RS_OK},
      // The top byte of the word, numbered from the high end.
      {"msb0 start 0 length 8", {0, 8, 4, 4}, 0x5a, {0, 0, 0, 0}, {0, 0, 0, 0x5a},
       {0x5a, 0, 0, 0}, RS_OK},
      // Chunks of one byte: the word is read most significant byte first,
      // whatever the byte order.
      {"byte chunks", {0, 8, 4, 1}, 0x5a, {0, 0, 0, 0}, {0x5a, 0, 0, 0}, {0x5a, 0, 0, 0}, RS_OK},
      // Two 16-bit chunks, the first one the high half.
      {"halfword chunks", {15, 16, 4, 2, true}, 0xbeef, {0x11, 0x22, 0x33, 0x44},
       {0x11, 0x22, 0xef, 0xbe}, {0x11, 0x22, 0xbe, 0xef}, RS_OK},
      {"doubleword", {63, 64, 8, 8, true}, 0x0102030405060708, v(8, 0xff),
       {8, 7, 6, 5, 4, 3, 2, 1}, {1, 2, 3, 4, 5, 6, 7, 8}, RS_OK},
      // A length of 0 is the whole 64 bits.
      {"length 0", {63, 0, 8, 8, true}, 0x0102030405060708, v(8, 0),
       {8, 7, 6, 5, 4, 3, 2, 1}, {1, 2, 3, 4, 5, 6, 7, 8}, RS_OK},
      {"clears the field", {15, 8, 4, 4, true}, 0, v(4, 0xff), {0xff, 0, 0xff, 0xff},
       {0xff, 0xff, 0, 0xff}, RS_OK},
      // Overflow: the value is still written, truncated to the field.
      {"unsigned overflow", {7, 8, 2, 2, true}, 0x1ff, {0, 0}, {0xff, 0}, {0, 0xff},
       RS_OVERFLOW},
      {"signed fits", {7, 8, 2, 2, true, true}, ~uint64_t(0), {0, 0}, {0xff, 0}, {0, 0xff},
       RS_OK},
      {"signed overflow", {7, 8, 2, 2, true, true}, 0x80, {0, 0}, {0x80, 0}, {0, 0x80},
       RS_OVERFLOW},
      {"truncate", {7, 8, 2, 2, true, false, true}, 0x1ff, {0, 0}, {0xff, 0}, {0, 0xff}, RS_OK},
      // Fields that do not fit their word: nothing is written.
      {"lsb0 field below bit 0", {3, 8, 4, 4, true}, 0xff, v(4, 0), v(4, 0), v(4, 0),
       RS_DANGEROUS},
      {"lsb0 start past the word", {40, 8, 4, 4, true}, 0xff, v(4, 0), v(4, 0), v(4, 0),
       RS_DANGEROUS},
      {"msb0 field past the word", {30, 8, 4, 4}, 0xff, v(4, 0), v(4, 0), v(4, 0), RS_DANGEROUS},
      {"word of 12 bytes", {0, 8, 12, 4}, 0xff, v(12, 0), v(12, 0), v(12, 0), RS_DANGEROUS},
      // Word size 0 touches nothing.
      {"word size 0", {0, 8, 0, 0}, 0x1ff, v(4, 0), v(4, 0), v(4, 0), RS_OK},
  };
  for (const field_case &c : cases) {
    SCOPED_TRACE(c.title);
    for (bool little : {true, false}) {
      SCOPED_TRACE(little ? "little-endian" : "big-endian");
      std::vector<uint8_t> buf;
      EXPECT_EQ(apply(little ? le : be, c.f, 4, c.value, c.before, &buf), c.status);
      const v &want = little ? c.le : c.be;
      EXPECT_EQ(v(buf.begin() + 12, buf.begin() + 12 + static_cast<long>(want.size())), want);
      // Everything outside the word is untouched.
      for (size_t i = 0; i < 32; i++)
        if (i < 12 || i >= 12 + want.size())
          EXPECT_EQ(buf[i], 0xee) << "byte " << i;
    }
  }
}

// A word that reaches past the section, or a chunk size that does not
// divide the word, is neither read nor written.
TEST_F(ComplexField, RefusesPlacesOutsideTheSectionAndBadChunks) {
  struct refused {
    const char *title;
    field f;
    uint64_t offset;
    xol_reloc_status status;
  };
  const refused cases[] = {
      {"word ends past the section", {7, 8, 4, 4, true}, 13, RS_OUT_OF_RANGE},
      {"offset past the section", {7, 8, 4, 4, true}, 1000, RS_OUT_OF_RANGE},
      {"offset wraps", {7, 8, 8, 8, true}, ~uint64_t(0) - 3, RS_OUT_OF_RANGE},
      {"chunk of 3 bytes", {7, 8, 6, 3, true}, 0, RS_OTHER},
      {"chunk larger than the word", {7, 8, 2, 4, true}, 0, RS_OTHER},
      {"chunk of 0", {7, 8, 4, 0, true}, 0, RS_OTHER},
  };
  for (const refused &c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<uint8_t> buf;
    EXPECT_EQ(apply(le, c.f, c.offset, 0xff, {}, &buf), c.status);
    EXPECT_EQ(buf, std::vector<uint8_t>(32, 0xee));
  }
  // The last word of the section is still reachable.
  std::vector<uint8_t> buf;
  EXPECT_EQ(apply(le, {7, 8, 4, 4, true}, 12, 0x42, {0, 0, 0, 0}, &buf), RS_OK);
  EXPECT_EQ(buf[20], 0x42);
  EXPECT_EQ(buf[24], 0xee);
}

}  // namespace
