// Program property notes: parsing assembler-made ".note.gnu.property"
// sections (against llvm-readelf -n), the link-time merge of several
// inputs, and the re-encoding for the other ELF class.
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testutil.h"
#include "common/xol_util.h"
#include "elf/elf-internal.h"

namespace {

// An object whose ".note.gnu.property" holds one note with PROPS (assembly
// lines of the descriptor) and DESCSZ; for 64-bit targets the note is
// 8-aligned.
std::string property_object(const xt::TempDir &dir, const std::string &name,
                            const std::string &triple, const std::string &descsz,
                            const std::string &props) {
  // The ELF class follows from the triple's prefix, and a triple with neither prefix is laid out
  // as 32-bit. .p2align takes a power of two, so 3 aligns the note to 8 bytes and 2 to 4.
  bool is64 = triple.find("x86_64") == 0 || triple.find("aarch64") == 0;
  // The note header is name size 4, DESCSZ, type 5 and the four bytes "GNU\0", 16 bytes in all.
  // DESCSZ is copied as given and never checked against PROPS, so a case can state a size that is
  // wrong for its class.
  std::string src = std::string(".section .note.gnu.property,\"a\",@note\n") + ".p2align " +
                    (is64 ? "3" : "2") + "\n.long 4\n.long " + descsz +
                    "\n.long 5\n.asciz \"GNU\"\n" + props + "\n.text\n.globl f\nf:\n.byte 0\n";
  std::string out = dir.file(name + ".o");
  // An assembler failure yields an empty path.
  if (!xt::compile(src, name + ".s", "-c --target=" + triple, out, dir))
    return "";
  return out;
}

// Both prefixes stop right after "0x", so the value's hex digits must be appended. With type and
// size the 64-bit property takes 4 + 4 + 8 = 16 bytes and the 32-bit one 12, which are the DESCSZ
// values used with them.
const char kStack64[] = ".long 1\n.long 8\n.quad 0x";
const char kStack32[] = ".long 1\n.long 4\n.long 0x";

std::string stack64(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return kStack64 + std::string(buf);
}

// Copies the properties in list order, so tests can check positions as well as values.
std::vector<program_property> props_of(xol *d) {
  std::vector<program_property> out;
  for (program_property_node *n = elf_private(d)->property_list; n; n = n->next)
    out.push_back(n->property);
  return out;
}

std::string readelf_stack_size(const std::string &path) {
  xt::RunResult r = xt::run("llvm-readelf -n " + xt::quote(path));
  size_t p = r.out.find("stack size: ");
  if (p == std::string::npos)
    return "";
  // 12 is the length of "stack size: ", so what remains is the rest of that line, such as
  // "0x12345".
  return r.out.substr(p + 12, r.out.find('\n', p) - p - 12);
}

// One assembled note with what reading it must leave behind: warning text, property list and
// no-copy flag. The flag is separate from the list because a corrupt note can empty the list and
// still leave the flag set.
struct ParseCase {
  const char *label;
  const char *triple;
  const char *descsz;
  std::string props;
  const char *message;  // expected in the warnings, or null for none
  std::vector<std::pair<uint32_t, uint64_t>> list;  // (type, value) left on the list
  bool no_copy = false;
};

// DESCSZ counts padding: in ELF64 each property's data is filled up to 8 bytes. The 24-byte case
// is 8 for an empty type 2 plus 8 + 4 + 4 for a 4-byte type 1; the 32-byte cases are two
// properties of 16.
const ParseCase kParseCases[] = {
    {"ELF64 stack size", "x86_64-linux-gnu", "16", stack64(0x12345), nullptr, {{1, 0x12345}}},
    {"ELF32 stack size in 12 bytes", "i386-linux-gnu", "12", kStack32 + std::string("4000"),
     nullptr, {{1, 0x4000}}},
    {"ELF64 note of 12 bytes", "x86_64-linux-gnu", "12", kStack32 + std::string("4000"),
     "corrupt GNU_PROPERTY_TYPE (5) size: 0xc", {}},
    // The no-copy property read first goes with the list (its flag stays).
    {"4-byte stack size in ELF64 empties the list", "x86_64-linux-gnu", "24",
     ".long 2\n.long 0\n.long 1\n.long 4\n.long 7\n.long 0\n", "corrupt stack size: 0x4",
     {}, true},
    {"data size past the note", "x86_64-linux-gnu", "16", ".long 1\n.long 0x20\n.quad 0",
     "corrupt GNU_PROPERTY_TYPE (5) type (0x1) datasz: 0x20", {}},
    {"no copy on protected", "x86_64-linux-gnu", "8", ".long 2\n.long 0", nullptr, {{2, 0}},
     true},
    {"corrupt no-copy size", "x86_64-linux-gnu", "16", ".long 2\n.long 8\n.quad 0",
     "corrupt no copy on protected size: 0x8", {}},
    {"unknown generic type is skipped", "x86_64-linux-gnu", "32",
     ".long 0x10\n.long 8\n.quad 0\n" + stack64(0x100),
     "unsupported GNU_PROPERTY_TYPE (5) type: 0x10", {{1, 0x100}}},
    {"user range type is unsupported", "x86_64-linux-gnu", "16", ".long 0xe0000001\n.long 8\n.quad 0",
     "unsupported GNU_PROPERTY_TYPE (5) type: 0xe0000001", {}},
    {"a generic target skips processor types silently", "aarch64-linux-gnu", "32",
     ".long 0xc0000000\n.long 4\n.long 3\n.long 0\n" + stack64(0x200), nullptr, {{1, 0x200}}},
};

class PropertyParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(PropertyParse, ListAndWarnings) {
  const ParseCase &c = GetParam();
  xt::TempDir dir;
  std::string obj = property_object(dir, "p", c.triple, c.descsz, c.props);
  ASSERT_FALSE(obj.empty()) << "clang could not assemble the note";
  // The message collector must exist before the file is opened, because the notes are parsed
  // during the open and the warnings are raised there.
  xt::Messages messages;
  xt::File f(obj);
  ASSERT_TRUE(f) << xol_errmsg(f.error());
  std::string text = messages.text();
  if (c.message)
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  else
    EXPECT_EQ(text.find("GNU_PROPERTY"), std::string::npos) << text;
  std::vector<program_property> got = props_of(f.get());
  // The sizes must match before the loop, which indexes both lists with the same counter.
  ASSERT_EQ(got.size(), c.list.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].type, c.list[i].first);
    EXPECT_EQ(got[i].value, c.list[i].second);
    EXPECT_EQ(got[i].kind, PK_NUMBER);
  }
  EXPECT_EQ(bool(elf_private(f.get())->has_no_copy_on_protected), c.no_copy);
  // The tool agrees on a stack size the library kept.
  for (auto [type, value] : c.list)
    if (type == 1) {
      char want[32];
      // The tool's value is compared as text, so the expected number is formatted the same way, in
      // lower-case hex with a 0x prefix.
      snprintf(want, sizeof want, "0x%llx", static_cast<unsigned long long>(value));
      EXPECT_EQ(readelf_stack_size(obj), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PropertyParse, ::testing::ValuesIn(kParseCases),
                         [](const auto &info) {
                           // Test names may hold only letters, digits and underscores, so "ELF64
                           // stack size" becomes "ELF64_stack_size". Labels must still differ
                           // after this replacement, since names within a suite have to be unique.
                           std::string n;
                           for (const char *p = info.param.label; *p; p++)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

/* ------------------------------------------------------------------ */
/* Link-time merge.                                                    */

std::vector<std::string> *g_map_lines;

// The link editor's map printer: %W and %v take a vma, %pB a descriptor.
void record_map(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line;
  // Each conversion handled here takes exactly one argument from AP, except %%, which takes none.
  // A new conversion in the map messages needs its own branch, or the arguments after it are read
  // out of step.
  for (const char *p = fmt; *p; p++) {
    if (*p != '%') {
      line += *p;
      continue;
    }
    p++;
    char buf[64];
    if (*p == 'W' || *p == 'v') {
      // Bare hex digits are produced, so 0x2000 becomes "2000" and any "0x" in a recorded line
      // comes from the format string.
      snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(va_arg(ap, xol_vma)));
      line += buf;
    } else if (*p == 'p' && p[1] == 'B') {
      p++;
      xol *d = va_arg(ap, xol *);
      // Only the base name is kept, because the temporary directory differs from run to run:
      // "/tmp/x/a.o" gives "a.o". A missing name, or one without a slash, gives "?".
      const char *name = d && d->file_name ? strrchr(d->file_name, '/') : nullptr;
      line += name ? name + 1 : "?";
    } else if (*p == '%') {
      line += '%';
    }
  }
  va_end(ap);
  if (g_map_lines)
    g_map_lines->push_back(line);
}

// The state of one link: an output, a chain of inputs and the map lines recorded so far. The
// recorder reaches the lines through a global pointer, so only one Link may be alive at a time.
// The directory is declared first and so is removed last, after the destructor has closed the
// files in it.
struct Link {
  xt::TempDir dir;
  std::vector<std::unique_ptr<xt::File>> inputs;
  xol *out = nullptr;
  xol_linker_callbacks callbacks{};
  xol_link_context info{};
  std::vector<std::string> lines;

  explicit Link(const char *target) {
    out = xol_openw(dir.file("out").c_str(), target);
    xol_set_format(out, xol_object);
    callbacks.map_message = record_map;
    info.callback_table = &callbacks;
    info.output_file = out;
    // Starts at 1 so that a test can see the merge turn it to 0.
    info.protected_data_mode = 1;
    g_map_lines = &lines;
  }
  ~Link() {
    // Detached first, so that a map message during teardown cannot write to lines that are about
    // to go away.
    g_map_lines = nullptr;
    inputs.clear();
    if (out)
      xol_close(out);
  }
  // Opens PATH and appends it to the chain the merge walks. Adding a, b and c sets first_input to
  // a, a's link_next to b and b's to c. A file that fails to open gives null and must end the
  // test, as the next add would go through it.
  xol *add(const std::string &path) {
    inputs.push_back(std::make_unique<xt::File>(path));
    xol *d = inputs.back()->get();
    if (!d)
      return nullptr;
    if (inputs.size() == 1)
      info.first_input = d;
    else
      inputs[inputs.size() - 2]->get()->link_next = d;
    return d;
  }
  bool saw(const std::string &part) const {
    for (const std::string &l : lines)
      if (l.find(part) != std::string::npos)
        return true;
    return false;
  }
};

// Copies the section's in-memory contents, which is where the merged note is found before anything
// is written out. The section must exist.
std::vector<uint8_t> note_bytes(xol *d) {
  asection *s = xol_get_section_by_name(d, ".note.gnu.property");
  return std::vector<uint8_t>(s->contents, s->contents + s->size);
}

TEST(PropertyMerge, LargerStackSizeWinsAndTheLinkStackSizeRaisesIt) {
  // With 0 the larger input value, 0x2000, stands; with 0x3000 the link's own stack size exceeds
  // both inputs and replaces it.
  for (int64_t link_stack : {0, 0x3000}) {
    SCOPED_TRACE(link_stack);
    Link link("elf64-x86-64");
    link.info.map_file_active = 1;
    link.info.stack_size = link_stack;
    std::string a = property_object(link.dir, "a", "x86_64-linux-gnu", "16", stack64(0x1000));
    std::string b = property_object(link.dir, "b", "x86_64-linux-gnu", "16", stack64(0x2000));
    // 0x9000 is larger than every other value here, so it would show up in the result if this
    // input were merged.
    std::string c = property_object(link.dir, "c", "aarch64-linux-gnu", "16", stack64(0x9000));
    xol *fa = link.add(a), *fb = link.add(b), *fc = link.add(c);
    ASSERT_TRUE(fa && fb && fc);
    // The merged note ends up in the first input, which is the one returned.
    EXPECT_EQ(_xol_elf_link_setup_gnu_properties(&link.info), fa);
    EXPECT_TRUE(link.saw("Merging program properties"));
    EXPECT_TRUE(link.saw("Updated property 1 (0x2000) to merge a.o (0x1000) and b.o (0x2000)"));
    // The other machine's input takes no part, but loses its note.
    EXPECT_EQ(xol_get_section_by_name(fc, ".note.gnu.property")->out_section,
              xol_abs_section_ptr);
    EXPECT_EQ(xol_get_section_by_name(fb, ".note.gnu.property")->out_section,
              xol_abs_section_ptr);
    uint64_t want = link_stack ? 0x3000 : 0x2000;
    std::vector<uint8_t> note = note_bytes(fa);
    ASSERT_EQ(note.size(), 32u);  // 16 header bytes, 8 of type and size, 8 of value
    std::vector<uint8_t> expect = {4, 0, 0, 0, 16, 0, 0, 0, 5, 0, 0, 0, 'G', 'N', 'U', 0,
                                   1, 0, 0, 0, 8, 0, 0, 0};
    // The value is stored low byte first: 0x2000 becomes 00 20 followed by six zero bytes.
    for (int i = 0; i < 8; i++)
      expect.push_back(static_cast<uint8_t>(want >> (8 * i)));
    EXPECT_EQ(note, expect);
  }
}

TEST(PropertyMerge, NoCopyOnProtectedIsCarriedOver) {
  Link link("elf64-x86-64");
  std::string a = property_object(link.dir, "a", "x86_64-linux-gnu", "16", stack64(0x1000));
  std::string b = property_object(link.dir, "b", "x86_64-linux-gnu", "8", ".long 2\n.long 0");
  xol *fa = link.add(a);
  ASSERT_TRUE(fa && link.add(b));
  EXPECT_EQ(_xol_elf_link_setup_gnu_properties(&link.info), fa);
  std::vector<program_property> got = props_of(fa);
  // The first input had only the stack size, so the second entry must have come from the other
  // file. Type 1 stays ahead of type 2.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, 1u);
  EXPECT_EQ(got[1].type, 2u);
  EXPECT_TRUE(elf_private(fa)->has_no_copy_on_protected);
  EXPECT_EQ(link.info.protected_data_mode, 0);
  // Header, then 8 + 8 for the stack size, then 8 for the no-copy property, which has a type and
  // size but no data.
  EXPECT_EQ(note_bytes(fa).size(), 16u + 16 + 8);
}

TEST(PropertyMerge, InputsWithoutPropertiesGiveNoNote) {
  Link link("elf64-x86-64");
  xt::TempDir dir;
  std::string plain = dir.file("plain.o");
  ASSERT_TRUE(xt::compile("int f(void) { return 1; }", "plain.c", "-c", plain, dir));
  ASSERT_TRUE(link.add(plain));
  EXPECT_EQ(_xol_elf_link_setup_gnu_properties(&link.info), nullptr);
  EXPECT_TRUE(link.lines.empty());
}

/* ------------------------------------------------------------------ */
/* Re-encoding for the other class.                                    */

TEST(PropertyConvert, StackSizeNoteForEachClassWithZeroPadding) {
  xt::TempDir dir;
  std::string a = property_object(dir, "a", "x86_64-linux-gnu", "16", stack64(0x1234));
  xt::File in(a);
  ASSERT_TRUE(in);
  // A processor property of 4 bytes leaves 4 padding bytes in ELF64.
  program_property *p = _xol_elf_get_property(in.get(), 0xc0000002, 4);
  // The assembled note has no such property, so kind and value are filled in here. It appears in
  // the results below only because the conversion encodes the property list rather than the input
  // section's bytes.
  p->kind = PK_NUMBER;
  p->value = 3;

  // After the 16-byte header, ELF32 needs 8 + 4 for each property. ELF64 needs 8 + 8 for the stack
  // size and 8 + 4 + 4 padding for the processor property.
  struct Case {
    const char *target;
    unsigned size;
  } cases[] = {{"elf32-i386", 16 + 12 + 12}, {"elf64-x86-64", 16 + 16 + 16}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    xol *out = xol_openw(dir.file(std::string("out-") + c.target).c_str(), c.target);
    ASSERT_TRUE(out && xol_set_format(out, xol_object));
    EXPECT_EQ(_xol_elf_convert_gnu_property_size(in.get(), out), c.size);
    asection *isec = xol_get_section_by_name(in.get(), ".note.gnu.property");
    asection *osec = xol_make_section(out, ".note.gnu.property");
    ASSERT_TRUE(isec && osec);
    osec->size = c.size;
    isec->out_section = osec;
    // The caller's buffer, as large as the input section (made larger than
    // the note so that it is reused), full of stale bytes.
    xol_size_type saved = isec->size;
    isec->size = 64;
    // Allocated with malloc because the conversion gets the buffer's address and may hand back
    // another one; whichever comes back is released with free.
    unsigned char *buf = static_cast<unsigned char *>(malloc(64));
    memset(buf, 0xaa, 64);
    xol_size_type got = 0;
    _xol_elf_convert_gnu_properties(in.get(), isec, out, &buf, &got);
    // Put back before the checks, so the next pass starts from the real section size.
    isec->size = saved;
    ASSERT_EQ(got, c.size);
    ASSERT_NE(buf, nullptr);
    std::vector<uint8_t> note(buf, buf + got);
    free(buf);
    bool is64 = c.size == 48;
    // The descriptor size is the total less the header, 24 or 32. The stack size's own data size
    // is 4 or 8, followed by the low four bytes of 0x1234.
    std::vector<uint8_t> expect = {4, 0, 0, 0, uint8_t(c.size - 16), 0, 0, 0, 5, 0, 0, 0,
                                   'G', 'N', 'U', 0, 1, 0, 0, 0, uint8_t(is64 ? 8 : 4), 0, 0, 0,
                                   0x34, 0x12, 0, 0};
    // The upper half of the 8-byte stack size.
    if (is64)
      expect.insert(expect.end(), 4, 0);
    // Type 0xc0000002 low byte first, data size 4 and value 3. The data size stays 4 in both
    // classes, as padding is not counted in it.
    for (uint8_t b : {0x02, 0x00, 0x00, 0xc0, 4, 0, 0, 0, 3, 0, 0, 0})
      expect.push_back(b);
    if (is64)
      expect.insert(expect.end(), 4, 0);  // padding: zeros, not the stale bytes
    EXPECT_EQ(note, expect);
    EXPECT_EQ(osec->align_power, is64 ? 3u : 2u);
    // The input outlives this pass, so it must let go of the output section before that section's
    // file is closed.
    isec->out_section = nullptr;
    xol_close(out);
  }
}

}  // namespace

namespace {

// A copy to the other class through the core's conversion calls, written
// out and read by llvm-readelf.
TEST(PropertyConvert, CopyToTheOtherClassAsLlvmReadelfReadsIt) {
  // The sizes are those of the result: 16 + 8 + 4 = 28 when narrowing to ELF32 and 16 + 8 + 8 = 32
  // when widening to ELF64.
  struct Case {
    const char *triple, *descsz, *props, *out_target;
    xol_size_type size;
  } cases[] = {
      {"x86_64-linux-gnu", "16", ".long 1\n.long 8\n.quad 0x1234", "elf32-i386", 28},
      {"i386-linux-gnu", "12", ".long 1\n.long 4\n.long 0x1234", "elf64-x86-64", 32},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.out_target);
    xt::TempDir dir;
    std::string obj = property_object(dir, "in", c.triple, c.descsz, c.props);
    ASSERT_FALSE(obj.empty());
    xt::File in(obj);
    ASSERT_TRUE(in);
    asection *isec = xol_get_section_by_name(in.get(), ".note.gnu.property");
    ASSERT_NE(isec, nullptr);
    std::string path = dir.file("out.o");
    xol *out = xol_openw(path.c_str(), c.out_target);
    ASSERT_TRUE(out && xol_set_format(out, xol_object));
    xol_default_set_arch_mach(out, static_cast<int>(elf_backend(out)->target_arch), 0);
    asection *osec = xol_make_section_with_flags(out, ".note.gnu.property",
                                                 SF_HAS_CONTENTS | SF_ALLOC | SF_LOAD |
                                                     SF_READONLY | SF_DATA);
    ASSERT_NE(osec, nullptr);
    // llvm-readelf -n finds notes in an object file by section type, so the type is set explicitly
    // on the new section.
    elf_section_private(osec)->header.type = SHT_NOTE;
    isec->out_section = osec;
    // The order matters: the converted size is fixed on the output section first, then the input
    // is read and converted, and the resulting bytes are written into a section of exactly that
    // size.
    xol_size_type size = xol_convert_section_size(in.get(), isec, out, isec->size);
    EXPECT_EQ(size, c.size);
    ASSERT_TRUE(xol_set_section_size(osec, size));
    unsigned char *buf = nullptr;
    ASSERT_TRUE(xol_malloc_and_get_section(in.get(), isec, &buf));
    xol_size_type got = 0;
    // The buffer and its length may both change here, so the write below uses GOT and not the
    // input's size.
    ASSERT_TRUE(xol_convert_section_contents(in.get(), isec, out, &buf, &got));
    EXPECT_EQ(got, c.size);
    ASSERT_TRUE(xol_set_section_contents(out, osec, buf, 0, got));
    free(buf);
    isec->out_section = nullptr;
    // The output has to be closed before the tool reads it, since closing completes the file.
    ASSERT_TRUE(xol_close(out));
    // The same value must come back whether it was narrowed to 4 bytes or widened to 8.
    EXPECT_EQ(readelf_stack_size(path), "0x1234");
    xt::RunResult r = xt::run("llvm-readelf -S " + xt::quote(path));
    EXPECT_NE(r.out.find(".note.gnu.property"), std::string::npos);
  }
}

}  // namespace
