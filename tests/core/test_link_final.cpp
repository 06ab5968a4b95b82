// Link services and the generic final link: fill link orders, link-once
// sections by policy, common definition, symbols of excluded sections, the
// byte-order check, output symbols by strip and discard mode, and section
// contents with relocations applied (in a link and by the simple reader).
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/libxol.h"

namespace {

// Drives the link library in-process, mostly on files and sections assembled by hand, and checks
// its results field by field. Reports from link callbacks and from the replaced error handler end
// up in one shared list of strings, which has to be cleared before the step whose messages are
// counted. Two fixtures prepare output files: one for a single section of raw bytes, the other for
// a whole link of a yaml2obj object, where symbols are added first, sections are placed next and
// the final link or a contents reader runs last.
std::vector<std::string> g_msgs;

// Serves as einfo, info_message and map_message alike. The list receives the format string with
// its arguments unexpanded, so an expected message must be a fragment of the format's fixed text.
void rec_einfo(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_msgs.push_back(fmt);
}
// name may be null, and appending a null pointer to a std::string is undefined, hence the empty
// string. The entry ends with the relocation type, as in "overflow fn R_X86_64_8".
void rec_overflow(xol_link_context *, xol_link_entry *, const char *name, const char *kind,
                  xol_vma, xol *, asection *, xol_vma) {
  g_msgs.push_back(std::string("overflow ") + (name ? name : "") + " " + kind);
}
void rec_undefined(xol_link_context *, const char *name, xol *, asection *, xol_vma, bool) {
  g_msgs.push_back(std::string("undefined ") + name);
}
void rec_dangerous(xol_link_context *, const char *m, xol *, asection *, xol_vma) {
  g_msgs.push_back("dangerous");
}
void rec_unattached(xol_link_context *, const char *name, xol *, asection *, xol_vma) {
  g_msgs.push_back(std::string("unattached ") + name);
}

// Value initialisation leaves whatever is not assigned below null, so a test that leads the link
// to a further callback has to provide it here first.
xol_linker_callbacks recording() {
  xol_linker_callbacks cb{};
  cb.einfo = rec_einfo;
  cb.info_message = rec_einfo;
  cb.map_message = rec_einfo;
  cb.reloc_overflow = rec_overflow;
  cb.undefined_symbol = rec_undefined;
  cb.reloc_dangerous = rec_dangerous;
  cb.unattached_reloc = rec_unattached;
  return cb;
}
const xol_linker_callbacks kRecording = recording();

// Has the signature of the library's error handler, which is separate from the link callbacks.
// Tests that install it put the old handler back, since it is set for the whole process and not
// for one link.
void quiet_handler(const char *fmt, va_list) { g_msgs.push_back(fmt); }

// A binary output file with one loaded section of SIZE bytes at 0.
struct BinaryOut {
  xt::TempDir dir;
  // Initialised from dir, so dir must stay declared above it.
  std::string path = dir.file("out.bin");
  xol *out;
  asection *sec;
  xol_link_context info{};
  // Clears the message list last, so messages from setting up the output do not count in the test
  // that follows.
  explicit BinaryOut(xol_size_type size) {
    out = xol_openw(path.c_str(), "binary");
    EXPECT_TRUE(xol_set_format(out, xol_object));
    sec = xol_make_section_with_flags(out, ".data", SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS);
    xol_set_section_size(sec, size);
    info.callback_table = &kRecording;
    info.output_file = out;
    g_msgs.clear();
  }
  // The file is read after xol_close so that the output is complete. Call it once: there is no
  // destructor that closes out, and out must not be used afterwards.
  std::vector<uint8_t> close() {
    EXPECT_TRUE(xol_close(out));
    return xt::read_bytes(path);
  }
};

// The section has 16 bytes. The fill order covers 2 to 11 and the tail covers 12 to 15, so a fill
// that ignores its offset or size shows up in one of the two comparisons.
TEST(LinkFinal, FillLinkOrders) {
  static unsigned char pattern[16] = {0x12, 0x34, 0x56, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  struct Case {
    // The pattern repeats from the start of the piece and is cut at its end. With size 3, ten
    // bytes take three whole repeats and one more byte, so the last is 0x12 again. Size 0 selects
    // the architecture's fill even though the data pointer is still set.
    uint32_t pattern_size;
    std::vector<uint8_t> expect;  // bytes 2..11
  } cases[] = {
      {1, std::vector<uint8_t>(10, 0x12)},
      {2, {0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34}},
      {3, {0x12, 0x34, 0x56, 0x12, 0x34, 0x56, 0x12, 0x34, 0x56, 0x12}},
      // A pattern longer than the piece: only the piece's ten bytes.
      {16, {0x12, 0x34, 0x56, 1, 2, 3, 4, 5, 6, 7}},
      {0, std::vector<uint8_t>(10, 0)},  // the architecture's fill (zeros by default)
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pattern_size);
    BinaryOut b(16);
    xol_link_order *p = xol_new_link_order(b.out, b.sec);
    ASSERT_NE(p, nullptr);
    // A new order is already linked into its section, so the fields below are filled in place and
    // nothing has to be attached afterwards.
    EXPECT_EQ(b.sec->order_head, p);
    p->kind = link_order_fill;
    p->offset = 2;
    p->size = 10;
    p->u.fill.size = c.pattern_size;
    p->u.fill.data = pattern;
    // Something after the piece that the fill must not overwrite.
    static const unsigned char tail[4] = {0xee, 0xee, 0xee, 0xee};
    // Written before the fill, so that an overrun would destroy these bytes instead of being
    // covered up by them.
    ASSERT_TRUE(xol_set_section_contents(b.out, b.sec, tail, 12, 4));
    ASSERT_TRUE(_xol_default_link_order(b.out, &b.info, b.sec, p));
    std::vector<uint8_t> bytes = b.close();
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 2, bytes.begin() + 12), c.expect);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 12, bytes.end()),
              std::vector<uint8_t>(4, 0xee));
  }
}

// Whatever the policy, the first section of a name is kept and the second dropped. The policy
// decides just whether the drop is reported, and for what reason.
TEST(LinkFinal, LinkOnceSectionsByPolicy) {
  struct Case {
    uint32_t policy;
    // The sizes choose how much of the contents counts. SAME_SIZE with 8 and 8 bytes stays silent
    // although the contents differ, while SAME_CONTENTS with 8 and 16 reports the size and not the
    // contents.
    xol_size_type size1, size2;
    const char *contents2;
    const char *message;  // or "" when silent
  } cases[] = {
      {SF_DUP_DISCARD, 8, 16, "AAAAAAAAAAAAAAAA", ""},
      {SF_DUP_ONE_ONLY, 8, 8, "AAAAAAAA", "ignoring duplicate section"},
      {SF_DUP_SAME_SIZE, 8, 16, "AAAAAAAAAAAAAAAA", "has different size"},
      {SF_DUP_SAME_SIZE, 8, 8, "BBBBBBBB", ""},
      {SF_DUP_SAME_CONTENTS, 8, 8, "AAAAAAAA", ""},
      {SF_DUP_SAME_CONTENTS, 8, 8, "AAAAAAAB", "has different contents"},
      {SF_DUP_SAME_CONTENTS, 8, 16, "AAAAAAAAAAAAAAAA", "has different size"},
  };
  // Sixteen bytes long, but size1 limits the first section to eight of them. Against these,
  // "AAAAAAAB" differs in the last byte compared.
  static char first_contents[] = "AAAAAAAAAAAAAAAA";
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.message) + " " + std::to_string(c.policy));
    // The table remembers sections by name across calls. A fresh one for each case, freed at the
    // end of the round, stops a section of an earlier, closed file from being found as the kept
    // copy.
    ASSERT_TRUE(xol_section_already_linked_table_init());
    xol *out = xol_create("out", nullptr);
    out->target = &binary_vec;
    xol *a = xol_create("a.o", out), *b = xol_create("b.o", out);
    // No file stands behind these sections. SF_IN_MEMORY says that their contents are at the
    // pointer assigned below, which the comparing policies need.
    uint32_t flags = SF_LINK_ONCE | SF_HAS_CONTENTS | SF_IN_MEMORY | c.policy;
    asection *s1 = xol_make_section_with_flags(a, ".gnu.linkonce.t.f", flags);
    asection *s2 = xol_make_section_with_flags(b, ".gnu.linkonce.t.f", flags);
    s1->size = c.size1;
    s1->contents = reinterpret_cast<unsigned char *>(first_contents);
    s2->size = c.size2;
    s2->contents = reinterpret_cast<unsigned char *>(const_cast<char *>(c.contents2));
    xol_link_context info{};
    info.callback_table = &kRecording;
    g_msgs.clear();
    // False means that the section stays in the link, true that it was dropped. The order of the
    // two calls decides which copy wins.
    EXPECT_FALSE(_xol_generic_section_already_linked(a, s1, &info));
    EXPECT_TRUE(_xol_generic_section_already_linked(b, s2, &info));
    // A dropped section is marked by the absolute section as its output, and kept_copy leads to
    // the section that replaces it.
    EXPECT_EQ(s2->out_section, xol_abs_section_ptr);
    EXPECT_EQ(s2->kept_copy, s1);
    if (*c.message) {
      ASSERT_EQ(g_msgs.size(), 1u);
      EXPECT_NE(g_msgs[0].find(c.message), std::string::npos) << g_msgs[0];
    } else {
      EXPECT_TRUE(g_msgs.empty());
    }
    // Sections that are not link-once, or are groups, are always kept.
    asection *plain = xol_make_section_with_flags(b, ".text", SF_HAS_CONTENTS);
    EXPECT_FALSE(_xol_generic_section_already_linked(b, plain, &info));
    xol_section_already_linked_table_free();
    xol_close(a);
    xol_close(b);
    xol_close(out);
  }
}

TEST(LinkFinal, CommonDefinitionAndStartStop) {
  xol *out = xol_create("out", nullptr);
  out->target = &binary_vec;
  xol *a = xol_create("a.o", out);
  xol_link_context info{};
  info.output_file = out;
  info.link_table = _xol_generic_link_hash_table_create(out);
  asection *bss = xol_make_section_with_flags(a, "COMMON", SF_ALLOC | SF_IS_COMMON);
  bss->size = 5;
  xol_link_entry *h = xol_link_hash_lookup(info.link_table, "c", true, true, false);
  // 3 is the alignment as a power of two, so the symbol needs an address divisible by 8.
  link_common_record rec{3, bss};
  h->kind = link_hash_common;
  h->u.c.p = &rec;
  h->u.c.size = 8;
  // The symbol is appended to the section: size 5 is rounded up to 8, which becomes the symbol's
  // value, and the symbol's own 8 bytes bring the size to 16. The section takes over the stricter
  // alignment and stops being a common section.
  ASSERT_TRUE(xol_generic_define_common_symbol(out, &info, h));
  EXPECT_EQ(h->kind, (unsigned)link_hash_defined);
  EXPECT_EQ(h->u.def.section, bss);
  EXPECT_EQ(h->u.def.value, 8u);
  EXPECT_EQ(bss->size, 16u);
  EXPECT_EQ(bss->align_power, 3u);
  EXPECT_FALSE(bss->flags & SF_IS_COMMON);

  // Start and stop symbols: only undefined references are defined.
  xol_link_entry *u = xol_link_hash_lookup(info.link_table, "__start_x", true, true, false);
  u->kind = link_hash_undefined;
  // The first call turns the undefined entry into a definition at offset 0. The repeated call
  // finds it defined and returns null, and so does a name that was never entered in the table.
  EXPECT_EQ(xol_generic_define_start_stop(&info, "__start_x", bss), u);
  EXPECT_EQ(u->kind, (unsigned)link_hash_defined);
  EXPECT_EQ(u->u.def.value, 0u);
  EXPECT_EQ(xol_generic_define_start_stop(&info, "__start_x", bss), nullptr);
  EXPECT_EQ(xol_generic_define_start_stop(&info, "__stop_none", bss), nullptr);
  // The table is freed through out, its owner, so this has to come before out is closed.
  _xol_generic_link_hash_table_free(out);
  xol_close(a);
  xol_close(out);
}

TEST(LinkFinal, SymbolsOfExcludedSectionsMoveToANeighbour) {
  xol *out = xol_create("out", nullptr);
  out->target = &binary_vec;
  xol *a = xol_create("a.o", out);
  xol_link_context info{};
  info.output_file = out;
  info.link_table = _xol_generic_link_hash_table_create(out);
  asection *text = xol_make_section_with_flags(out, ".text", SF_ALLOC | SF_LOAD | SF_CODE | SF_READONLY);
  asection *gone = xol_make_section_with_flags(out, ".gone", SF_ALLOC | SF_LOAD | SF_DATA | SF_EXCLUDE);
  asection *data = xol_make_section_with_flags(out, ".data", SF_ALLOC | SF_LOAD | SF_DATA);
  text->vma = 0x1000;
  gone->vma = 0x2000;
  data->vma = 0x3000;
  // .gone leaves the output's list.
  text->next = data;
  data->prev = text;
  asection *in = xol_make_section(a, ".gone");
  in->out_section = gone;
  in->out_offset = 0x10;
  xol_link_entry *h = xol_link_hash_lookup(info.link_table, "s", true, true, false);
  h->kind = link_hash_defined;
  h->u.def.section = in;
  h->u.def.value = 4;
  // The symbol's address must survive the move: 0x2000 for .gone, plus offset 0x10, plus value 4,
  // is 0x2014. Relative to .data at 0x3000 the new value is 0x2014 - 0x3000, which wraps below
  // zero, and adding the vma again gives 0x2014.
  _xol_fix_excluded_sec_syms(out, &info);
  EXPECT_EQ(h->u.def.section, data);
  EXPECT_EQ(h->u.def.value + data->vma, 0x2014u);
  // A code symbol's neighbour is the code section.
  gone->flags = SF_ALLOC | SF_LOAD | SF_CODE | SF_READONLY | SF_EXCLUDE;
  // The same gap and the same candidates as before; with code flags instead of data flags on the
  // removed section, the choice changes from .data to .text.
  EXPECT_EQ(_xol_nearby_section(out, gone, 0x2000), text);
  _xol_generic_link_hash_table_free(out);
  xol_close(a);
  xol_close(out);
}

TEST(LinkFinal, ByteOrderCheck) {
  xol *out = xol_create("out", nullptr);
  out->target = &elf64_be_vec;
  xol_link_context info{};
  info.output_file = out;
  // The raw binary target has no byte order of its own, so it is accepted for a big endian output
  // without a message.
  struct {
    const xol_target *in;
    bool ok;
    const char *message;
  } cases[] = {
      {&elf64_le_vec, false, "compiled for a little endian system and target is big endian"},
      {&elf64_be_vec, true, nullptr},
      {&binary_vec, true, nullptr},
  };
  // The mismatch is reported through the process-wide error handler, not through info, which has
  // no callback table here.
  xol_error_handler_type old = xol_set_error_handler(quiet_handler);
  for (auto &c : cases) {
    xol *in = xol_create("in.o", nullptr);
    in->target = c.in;
    g_msgs.clear();
    EXPECT_EQ(_xol_generic_verify_endian_match(in, &info), c.ok);
    if (c.message) {
      ASSERT_EQ(g_msgs.size(), 1u);
      EXPECT_NE(g_msgs[0].find(c.message), std::string::npos);
      EXPECT_EQ(xol_get_error(), xol_error_wrong_format);
    }
    xol_close(in);
  }
  // With the roles exchanged a different message is expected, so both directions need their own
  // check.
  out->target = &elf64_le_vec;
  xol *in = xol_create("in.o", nullptr);
  in->target = &elf64_be_vec;
  g_msgs.clear();
  EXPECT_FALSE(_xol_generic_verify_endian_match(in, &info));
  EXPECT_NE(g_msgs[0].find("compiled for a big endian system and target is little endian"),
            std::string::npos);
  xol_close(in);
  xol_set_error_handler(old);
  xol_close(out);
}

// An object made by yaml2obj, linked by a minimal link editor: one output
// section for each input section, at address 0.
struct YamlLink {
  xt::TempDir dir;
  xol *in = nullptr, *out = nullptr;
  // Value initialised, so strip and discard modes start at zero; a test that wants others sets
  // them before adding symbols.
  xol_link_context info{};
  bool ok = true;
  YamlLink(const std::string &yaml, int output_kind = XOL_OUTPUT_PDE) {
    xt::write_file(dir.file("in.yaml"), yaml);
    EXPECT_EQ(xt::run("yaml2obj " + xt::quote(dir.file("in.yaml")) + " -o " +
                      xt::quote(dir.file("in.o")))
                  .status,
              0);
    in = xol_openr(dir.file("in.o").c_str(), nullptr);
    EXPECT_TRUE(in && xol_check_format(in, xol_object));
    out = xol_openw(dir.file("out.bin").c_str(), "binary");
    EXPECT_TRUE(xol_set_format(out, xol_object));
    info.output_kind = output_kind;
    info.callback_table = &kRecording;
    info.output_file = out;
    // The input list consists of this one file, whose sections and symbols the final link will
    // walk.
    info.first_input = in;
    info.link_table = _xol_generic_link_hash_table_create(out);
    g_msgs.clear();
  }
  // The hash table goes first because it is freed through out.
  ~YamlLink() {
    _xol_generic_link_hash_table_free(out);
    xol_close(out);
    xol_close(in);
  }
  // Call it once, before the final link, which copies what the orders name. Contents readers need
  // it too, as they use out_section and out_offset to work out final addresses.
  void place() {
    for (asection *s = in->first_section; s; s = s->next) {
      // Debugging sections are placed although they take no memory. Others without SF_ALLOC, such
      // as symbol tables, get no output section.
      if (!(s->flags & SF_ALLOC) && !(s->flags & SF_DEBUGGING))
        continue;
      // SF_RELOC is removed because the output section starts without relocations of its own.
      asection *o = xol_make_section_with_flags(out, s->name, s->flags & ~SF_RELOC);
      xol_set_section_size(o, s->size);
      s->out_section = o;
      s->out_offset = 0;
      // A section without contents, such as .bss, keeps its size in the output but gets no copy
      // order, since there are no bytes to copy.
      if (s->flags & SF_HAS_CONTENTS) {
        xol_link_order *p = xol_new_link_order(out, o);
        p->kind = link_order_section_copy;
        p->size = s->size;
        p->u.section = s;
      }
    }
  }
  // Meaningful after the final link, which builds the output symbol array. Names come in array
  // order, so comparisons also check the order.
  std::vector<std::string> output_names() {
    std::vector<std::string> v;
    for (uint32_t i = 0; i < out->symbol_count; i++)
      v.push_back(out->output_symbols[i]->name);
    return v;
  }
};

// One symbol of each sort that the discard modes treat differently: a compiler label in ordinary
// code, one in a mergeable section, a plain local and a global.
const char kLabels[] = R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: EM_X86_64}
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [SHF_ALLOC, SHF_EXECINSTR]
    Content: "c3c3c3c3"
  - Name: .rodata.str1.1
    Type: SHT_PROGBITS
    Flags: [SHF_ALLOC, SHF_MERGE, SHF_STRINGS]
    EntSize: 1
    Content: "616200"
Symbols:
  - {Name: .Ltext, Section: .text, Value: 1}
  - {Name: .Lstr, Section: .rodata.str1.1, Value: 0}
  - {Name: local_fn, Section: .text, Value: 2}
  - {Name: global_fn, Section: .text, Value: 3, Binding: STB_GLOBAL}
)";

TEST(LinkFinal, OutputSymbolsByStripAndDiscardMode) {
  // Read the modes by their outcome: strip 3 leaves no symbols, discard 1 keeps everything, 2
  // drops the .L labels and 3 drops locals altogether.
  struct Case {
    int strip, discard, kind;
    std::vector<std::string> names;
  } cases[] = {
      {3, 1, XOL_OUTPUT_PDE, {}},
      {0, 1, XOL_OUTPUT_PDE, {".Ltext", ".Lstr", "local_fn", "global_fn"}},
      {0, 3, XOL_OUTPUT_PDE, {"global_fn"}},
      {0, 2, XOL_OUTPUT_PDE, {"local_fn", "global_fn"}},
      // Mode 0 drops compiler labels of mergeable sections in final links.
      {0, 0, XOL_OUTPUT_PDE, {".Ltext", "local_fn", "global_fn"}},
      {0, 0, XOL_OUTPUT_RELOCATABLE, {".Ltext", ".Lstr", "local_fn", "global_fn"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.strip) + " " + std::to_string(c.discard) + " " +
                 std::to_string(c.kind));
    YamlLink l(kLabels, c.kind);
    l.info.strip_mode = c.strip;
    l.info.discard_mode = c.discard;
    ASSERT_TRUE(_xol_generic_link_add_symbols(l.in, &l.info));
    l.place();
    ASSERT_TRUE(_xol_generic_final_link(l.out, &l.info));
    std::vector<std::string> names = l.output_names();
    EXPECT_EQ(names, c.names);
    // The array ends with a null pointer that symbol_count does not include. The check also covers
    // the stripped case, where the array must exist with a count of zero.
    EXPECT_EQ(l.out->output_symbols[l.out->symbol_count], nullptr);
  }
}

TEST(LinkFinal, SymbolOfUnknownBindingFailsTheLink) {
  YamlLink l(R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: EM_X86_64}
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [SHF_ALLOC, SHF_EXECINSTR]
    Content: "c3c3c3c3"
Symbols:
  - {Name: odd, Section: .text, Value: 1, Binding: 12}
)");
  xol_error_handler_type old = xol_set_error_handler(quiet_handler);
  // Binding 12 is neither local, global nor weak. Adding the symbols still succeeds; the link
  // fails later, when the symbol is due for output.
  ASSERT_TRUE(_xol_generic_link_add_symbols(l.in, &l.info));
  l.place();
  EXPECT_FALSE(_xol_generic_final_link(l.out, &l.info));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  ASSERT_FALSE(g_msgs.empty());
  EXPECT_NE(g_msgs.back().find("has no binding the linker knows"), std::string::npos);
  xol_set_error_handler(old);
}

TEST(LinkFinal, GroupSectionWithoutContentsFails) {
  YamlLink l(kLabels);
  ASSERT_TRUE(_xol_generic_link_add_symbols(l.in, &l.info));
  l.place();
  asection *text = xol_get_section_by_name(l.in, ".text");
  asection *o = text->out_section;
  o->flags |= SF_GROUP;
  // An empty handler swallows a library assertion raised on the way, so the false return can be
  // observed. The default handler is restored right after.
  xol_set_assert_handler([](const char *, const char *, const char *, int) {});
  EXPECT_FALSE(default_indirect_link_order(l.out, &l.info, o, o->order_head, true));
  xol_set_assert_handler(_xol_default_assert_handler);
}

// Relocations of x86-64 keep their addend in the record, and the field's
// content adds to it: fields start at zero, as compilers leave them.
std::string reloc_yaml(const std::string &section, const std::string &flags,
                       const std::string &relocs,
                       const std::string &contents = "00000000ffffffffffffffffffffffff") {
  // relocs is pasted in directly before "Symbols:", so every entry needs its six-space indent and
  // a final newline. By default the section has 16 bytes, four zeros for the field and twelve 0xff
  // that show any write outside it.
  return R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: EM_X86_64}
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [SHF_ALLOC, SHF_EXECINSTR]
    Content: "00000000000000000000000000000000"
  - Name: )" + section + R"(
    Type: SHT_PROGBITS
    Flags: [)" + flags + R"(]
    Content: ")" + contents + R"("
  - Name: .rela)" + section + R"(
    Type: SHT_RELA
    Link: .symtab
    Info: )" + section + R"(
    Relocations:
)" + relocs + R"(Symbols:
  - {Name: fn, Section: .text, Value: 0x10, Binding: STB_GLOBAL}
  - {Name: missing, Binding: STB_GLOBAL}
)";
}

TEST(RelocatedContents, SimpleReaderAppliesAndClears) {
  // A debugging section: S + A where the symbol is defined, the field
  // cleared where it is undefined; the other bytes stay.
  xt::TempDir dir;
  xt::write_file(dir.file("d.yaml"),
                 reloc_yaml(".debug_info", "",
                            "      - {Offset: 0, Symbol: fn, Type: R_X86_64_32, Addend: 4}\n"
                            "      - {Offset: 8, Symbol: missing, Type: R_X86_64_32, Addend: 0}\n"));
  ASSERT_EQ(xt::run("yaml2obj " + xt::quote(dir.file("d.yaml")) + " -o " + xt::quote(dir.file("d.o"))).status, 0);
  xol *d = xol_openr(dir.file("d.o").c_str(), nullptr);
  ASSERT_TRUE(d && xol_check_format(d, xol_object));
  asection *s = xol_get_section_by_name(d, ".debug_info");
  ASSERT_TRUE(s->flags & SF_RELOC);
  // fn is 0x10 and the addend 4, hence 0x14 at offset 0. The undefined symbol's field at offset 8
  // turns from 0xff bytes into zeros. The second round must give the same result, which it would
  // not if the first had left changed contents or link state behind.
  for (int round = 0; round < 2; round++) {
    // With a null buffer the library allocates the result, and the caller releases it with free.
    unsigned char *c = xol_simple_get_relocated_section_contents(d, s, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    const unsigned char want[16] = {0x14, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,
                                    0,    0, 0, 0, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(std::vector<uint8_t>(c, c + 16), std::vector<uint8_t>(want, want + 16));
    free(c);
    // Nothing of the throw-away link stays behind.
    EXPECT_EQ(d->link_next, nullptr);
    EXPECT_FALSE(d->linker_output);
    for (uint32_t i = 0; i < d->symbol_count; i++)
      EXPECT_EQ(d->output_symbols[i]->backend_data, nullptr);
    for (asection *t = d->first_section; t; t = t->next)
      EXPECT_EQ(t->out_section, nullptr) << t->name;
  }
  xol_close(d);
}

TEST(RelocatedContents, SimpleReaderCallsOnlyFilledCallbacks) {
  // Two commons of one name make the adder merge them, which calls the
  // link editor's common callback: the throw-away link has every callback.
  xt::TempDir dir;
  xt::write_file(dir.file("c.yaml"), R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: EM_X86_64}
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [SHF_ALLOC, SHF_EXECINSTR]
    Content: "c3000000"
  - Name: .debug_info
    Type: SHT_PROGBITS
    Content: "00000000"
  - Name: .rela.debug_info
    Type: SHT_RELA
    Link: .symtab
    Info: .debug_info
    Relocations:
      - {Offset: 0, Symbol: start, Type: R_X86_64_32, Addend: 2}
Symbols:
  - {Name: start, Section: .text, Value: 1, Binding: STB_GLOBAL}
  - {Name: c, Index: SHN_COMMON, Value: 4, Size: 4, Binding: STB_GLOBAL}
  - {Name: d, Index: SHN_COMMON, Value: 8, Size: 8, Binding: STB_GLOBAL}
  - {Name: _GLOBAL_$I$x, Section: .text, Binding: STB_GLOBAL}
)");
  // Renaming d to c after the object is built gives its symbol table two commons called c, of 4
  // and 8 bytes.
  ASSERT_EQ(xt::run("yaml2obj " + xt::quote(dir.file("c.yaml")) + " -o " + xt::quote(dir.file("c0.o")) +
                    " && llvm-objcopy --redefine-sym d=c " + xt::quote(dir.file("c0.o")) + " " +
                    xt::quote(dir.file("c.o")))
                .status,
            0);
  xol *d = xol_openr(dir.file("c.o").c_str(), nullptr);
  ASSERT_TRUE(d && xol_check_format(d, xol_object));
  asection *s = xol_get_section_by_name(d, ".debug_info");
  unsigned char *c = xol_simple_get_relocated_section_contents(d, s, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  // start has value 1 and the relocation adds 2.
  EXPECT_EQ(c[0], 3);
  free(c);
  xol_close(d);
}

TEST(RelocatedContents, SimpleReaderOnAnExecutableReadsPlainContents) {
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("int v; int *f(void) { return &v; }\n", "e.c", "-c -O1 -fno-pic",
                          dir.file("e.o"), dir));
  // --emit-relocs keeps the relocation records in an executable whose contents are already
  // relocated. Applying them again would add the addresses a second time, so the reader has to
  // return the bytes unchanged.
  ASSERT_EQ(xt::run("ld.lld --emit-relocs -e f -o " + xt::quote(dir.file("e")) + " " +
                    xt::quote(dir.file("e.o")))
                .status,
            0);
  xol *d = xol_openr(dir.file("e").c_str(), nullptr);
  ASSERT_TRUE(d && xol_check_format(d, xol_object));
  asection *s = xol_get_section_by_name(d, ".text");
  // Without relocations on .text the comparison below would prove nothing.
  ASSERT_TRUE(s->flags & SF_RELOC);
  unsigned char *plain = nullptr;
  ASSERT_TRUE(xol_malloc_and_get_section(d, s, &plain));
  unsigned char *c = xol_simple_get_relocated_section_contents(d, s, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(memcmp(c, plain, s->size), 0);
  free(c);
  free(plain);
  xol_close(d);
}

TEST(RelocatedContents, ProblemsGoToTheCallbacks) {
  // fn + 0x100 is 0x110, more than 0xff. Offset 14 plus four bytes reaches 18 in a 16-byte
  // section. For the offset 0xfffffffffffffffc, adding four wraps to 0, so a bounds check on the
  // plain sum would miss it. Overflow and undefined symbols still return contents; a field out of
  // range returns null.
  struct Case {
    std::string relocs;
    bool ok;
    const char *message;
  } cases[] = {
      // An 8-bit field cannot hold fn + 0x100: reported, contents returned.
      {"      - {Offset: 0, Symbol: fn, Type: R_X86_64_8, Addend: 0x100}\n", true,
       "overflow fn R_X86_64_8"},
      // A field past the section's end stops the operation.
      {"      - {Offset: 14, Symbol: fn, Type: R_X86_64_32, Addend: 0}\n", false,
       "goes out of range"},
      {"      - {Offset: 0xfffffffffffffffc, Symbol: fn, Type: R_X86_64_32, Addend: 0}\n", false,
       "goes out of range"},
      // An undefined symbol outside a debugging section is reported.
      {"      - {Offset: 0, Symbol: missing, Type: R_X86_64_32, Addend: 0}\n", true,
       "undefined missing"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.relocs);
    YamlLink l(reloc_yaml(".data", "SHF_ALLOC, SHF_WRITE", c.relocs));
    ASSERT_TRUE(_xol_generic_link_add_symbols(l.in, &l.info));
    l.place();
    asection *data = xol_get_section_by_name(l.in, ".data");
    // A separate order on the stack, so the reader is called directly without running the final
    // link.
    xol_link_order order{};
    order.kind = link_order_section_copy;
    order.size = data->size;
    order.u.section = data;
    // Must hold the whole section, which is 16 bytes with the default contents.
    unsigned char buf[16];
    unsigned char *r = xol_get_relocated_section_contents(l.out, &l.info, &order, buf, false,
                                                          l.in->output_symbols);
    EXPECT_EQ(r != nullptr, c.ok);
    ASSERT_EQ(g_msgs.size(), 1u);
    EXPECT_NE(g_msgs[0].find(c.message), std::string::npos) << g_msgs[0];
  }
}

TEST(RelocatedContents, RelocationsAgainstDiscardedSectionsAreCleared) {
  YamlLink l(reloc_yaml(".data", "SHF_ALLOC, SHF_WRITE",
                        "      - {Offset: 0, Symbol: fn, Type: R_X86_64_32, Addend: 0}\n",
                        "ffffffffffffffffffffffffffffffff"),
             XOL_OUTPUT_RELOCATABLE);
  ASSERT_TRUE(_xol_generic_link_add_symbols(l.in, &l.info));
  l.place();
  // The link editor discards .text.
  xol_get_section_by_name(l.in, ".text")->out_section = xol_abs_section_ptr;
  asection *data = xol_get_section_by_name(l.in, ".data");
  asection *odata = data->out_section;
  // A relocatable link passes relocations on to the output section. One input relocation needs one
  // slot, and reloc_count counts up from 0 as slots are filled.
  xol_reloc_entry *slots[1] = {};
  odata->out_relocs = slots;
  odata->reloc_count = 0;
  xol_link_order order{};
  order.kind = link_order_section_copy;
  order.size = data->size;
  order.u.section = data;
  unsigned char buf[16];
  unsigned char *r = xol_get_relocated_section_contents(l.out, &l.info, &order, buf, true,
                                                        l.in->output_symbols);
  ASSERT_NE(r, nullptr);
  // The field started as 0xff bytes, so the zeros come from clearing; the four bytes behind it
  // must be untouched.
  EXPECT_EQ(memcmp(r, "\0\0\0\0\xff\xff\xff\xff", 8), 0);
  ASSERT_EQ(odata->reloc_count, 1u);
  // The relocation is still emitted but made harmless: a howto that does nothing, no addend, and
  // the absolute symbol in place of the discarded one.
  EXPECT_EQ(slots[0]->howto, &_xol_reloc_howto_unused);
  EXPECT_EQ(slots[0]->addend, 0u);
  EXPECT_EQ(*slots[0]->symbol_slot, xol_abs_section_ptr->symbol);
  // slots lives on the stack and is gone before the fixture closes the output, so the section must
  // let go of it here.
  odata->out_relocs = nullptr;
  odata->reloc_count = 0;
}

}  // namespace
