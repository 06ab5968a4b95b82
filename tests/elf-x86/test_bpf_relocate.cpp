// The BPF relocation step, called through the back-end table as the ELF
// linker calls it: a yaml2obj input whose sections are placed by hand, the
// relocation records built here, and a link context whose callbacks record
// what they are told.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/elf_util.h"
#include "elflink/elf-link.h"

namespace {

// One callback call: which one, and the symbol or message it was given.
struct Event {
  std::string kind, text;
  xol_vma address = 0;
  bool is_error = false;
  bool operator==(const Event &o) const {
    return kind == o.kind && text == o.text && address == o.address && is_error == o.is_error;
  }
};
std::ostream &operator<<(std::ostream &os, const Event &e) {
  return os << e.kind << "(" << e.text << " @" << e.address << (e.is_error ? " error" : "") << ")";
}

std::vector<Event> g_events;

void on_warning(xol_link_context *, const char *text, const char *, xol *, asection *,
                xol_vma address) {
  g_events.push_back({"warning", text, address, false});
}
void on_undefined(xol_link_context *, const char *name, xol *, asection *, xol_vma address,
                  bool is_error) {
  g_events.push_back({"undefined", name, address, is_error});
}
void on_overflow(xol_link_context *, xol_link_entry *, const char *name, const char *kind,
                 xol_vma, xol *, asection *, xol_vma address) {
  g_events.push_back({"overflow", std::string(name) + " " + kind, address, false});
}

// The input: .text with 8-byte slots, a .data section that a test may
// discard, and symbols of every kind the step meets.
const char *const kYaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data: %DATA%
  Type: ET_REL
  Machine: EM_BPF
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 8
    Content: "a0a1a2a3a4a5a6a7a8a9ffffffffffffb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9ffffffffffffd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Content: "0102030405060708"
  - Name: .debug_info
    Type: SHT_PROGBITS
    Content: "aabbccddeeff00112233445566778899"
  - Name: .rel.debug_info
    Type: SHT_REL
    Info: .debug_info
    Relocations:
      - Offset: 0
        Symbol: in_data
        Type: 11
      - Offset: 8
        Symbol: in_data
        Type: 11
Symbols:
  - Name: big
    Index: SHN_ABS
    Value: 0x1122334455667788
  - Name: wide16
    Index: SHN_ABS
    Value: 0x12345
  - Name: far
    Index: SHN_ABS
    Value: 0x100000
  - Name: target
    Section: .text
    Value: 0x18
  - Name: in_data
    Section: .data
    Value: 4
  - Name: gdef
    Section: .text
    Binding: STB_GLOBAL
    Value: 0x20
  - Name: gund
    Binding: STB_GLOBAL
)";

// Symbol indexes in the file (0 is the null symbol).
enum : uint64_t { BIG = 1, WIDE16, FAR, TARGET, IN_DATA, GDEF, GUND };

enum : uint64_t {
  NONE = 0, INSN_64 = 1, INSN_32 = 2, DISP16 = 4, DATA_16 = 9, DISP32 = 10, DATA_32 = 11,
  DATA_64 = 12
};

elf_host_rela rel(uint64_t offset, uint64_t sym, uint64_t type) {
  return {offset, (sym << 32) | type, 0};
}

// One input, its .text read into a buffer of exactly its size, and the
// records a call needs.
class BpfRelocate : public ::testing::Test {
 protected:
  void open(const char *data) {
    close();
    std::string y = kYaml;
    y.replace(y.find("%DATA%"), 6, data);
    ASSERT_TRUE(xt::yaml2obj(y, dir_.file("in.o")));
    ASSERT_TRUE(xt::yaml2obj(y, dir_.file("other.o")));
    file_ = std::make_unique<xt::File>(dir_.file("in.o"));
    other_ = std::make_unique<xt::File>(dir_.file("other.o"));
    ASSERT_TRUE(*file_);
    ASSERT_TRUE(*other_);
    in_ = file_->get();
    text_ = xol_get_section_by_name(in_, ".text");
    data_ = xol_get_section_by_name(in_, ".data");
    debug_ = xol_get_section_by_name(in_, ".debug_info");
    ASSERT_TRUE(text_ && data_ && debug_);
    for (asection *s : {text_, data_, debug_}) {
      s->out_section = s;
      s->out_offset = 0;
    }
    contents_.resize(text_->size);
    ASSERT_TRUE(xol_get_section_contents(in_, text_, contents_.data(), 0, contents_.size()));
    original_ = contents_;

    elf_host_shdr *symhdr = &elf_private(in_)->symbol_table_header;
    ASSERT_EQ(symhdr->info, GDEF);
    syms_ = xol_elf_get_elf_syms(in_, symhdr, symhdr->info, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(syms_, nullptr);
    for (uint64_t i = 0; i < symhdr->info; i++) {
      uint32_t shndx = syms_[i].shndx;
      sections_.push_back(shndx == 0                ? nullptr
                          : shndx == SHN_HOST_ABS ? xol_abs_section_ptr
                                                  : xol_section_from_elf_index(in_, shndx));
    }

    // Global entries: gdef defined in .text, gund undefined.
    gdef_ = elf_link_entry{};
    gdef_.root.root.key = "gdef";
    gdef_.root.kind = link_hash_defined;
    gdef_.root.u.def.section = text_;
    gdef_.root.u.def.value = 0x20;
    gund_ = elf_link_entry{};
    gund_.root.root.key = "gund";
    gund_.root.kind = link_hash_undefined;
    entries_ = {&gdef_, &gund_};
    elf_private(in_)->global_symbol_entries = entries_.data();

    callbacks_.warning = on_warning;
    callbacks_.undefined_symbol = on_undefined;
    callbacks_.reloc_overflow = on_overflow;
    info_.callback_table = &callbacks_;
    info_.output_kind = XOL_OUTPUT_PDE;
    info_.unresolved_in_objects = 2;
    g_events.clear();
  }
  void TearDown() override { close(); }
  void close() {
    if (in_)
      elf_private(in_)->global_symbol_entries = nullptr;
    in_ = nullptr;
    free(syms_);
    syms_ = nullptr;
    sections_.clear();
    file_.reset();
    other_.reset();
  }

  // Runs the step over RELS on SEC (its contents: .text's buffer, or BUF).
  int relocate(std::vector<elf_host_rela> &rels, asection *sec = nullptr,
               unsigned char *buf = nullptr) {
    sec = sec ? sec : text_;
    buf = buf ? buf : contents_.data();
    sec->reloc_count = static_cast<uint32_t>(rels.size());
    auto *be = static_cast<const elf_backend_table *>(in_->target->backend_table);
    return be->relocate_section(nullptr, &info_, in_, sec, buf, rels.data(), syms_,
                                sections_.data());
  }

  std::string bytes(size_t at, size_t n) const {
    static const char *hex = "0123456789abcdef";
    std::string s;
    for (size_t i = at; i < at + n; i++) {
      s += hex[contents_[i] >> 4];
      s += hex[contents_[i] & 15];
    }
    return s;
  }
  // Bytes that no case should touch stay as they were.
  void expect_untouched_except(size_t at, size_t n) const {
    for (size_t i = 0; i < contents_.size(); i++)
      if (i < at || i >= at + n)
        EXPECT_EQ(contents_[i], original_[i]) << "byte " << i;
  }

  xt::TempDir dir_;
  std::unique_ptr<xt::File> file_, other_;
  xol *in_ = nullptr;
  asection *text_ = nullptr, *data_ = nullptr, *debug_ = nullptr;
  std::vector<unsigned char> contents_, original_;
  elf_host_sym *syms_ = nullptr;
  std::vector<asection *> sections_;
  std::vector<elf_link_entry *> entries_;
  elf_link_entry gdef_{}, gund_{};
  xol_linker_callbacks callbacks_{};
  xol_link_context info_{};
};

struct FieldCase {
  const char *name;
  const char *data;      // byte order of the input
  elf_host_rela rel;
  size_t at, n;          // the bytes that change
  const char *expect;    // their new value
};

// The special field writes and the generic path, in both byte orders.
TEST_F(BpfRelocate, FieldWrites) {
  const FieldCase cases[] = {
      // The 64-bit value in the immediates of two slots; bytes 8..11 stay.
      {"insn64 le", "ELFDATA2LSB", rel(0, BIG, INSN_64), 4, 12, "88776655a8a9ffff44332211"},
      {"insn64 be", "ELFDATA2MSB", rel(0, BIG, INSN_64), 4, 12, "55667788a8a9ffff11223344"},
      {"insn32 le", "ELFDATA2LSB", rel(0x30, WIDE16, INSN_32), 0x34, 4, "45230100"},
      // 16 bytes ahead, old field -1: 2 slots - 1.
      {"disp16 forward le", "ELFDATA2LSB", rel(0x8, TARGET, DISP16), 0xa, 2, "0100"},
      {"disp16 forward be", "ELFDATA2MSB", rel(0x8, TARGET, DISP16), 0xa, 2, "0001"},
      // 16 bytes back: -2 slots - 1.
      {"disp16 backward le", "ELFDATA2LSB", rel(0x28, TARGET, DISP16), 0x2a, 2, "fdff"},
      {"disp32 backward le", "ELFDATA2LSB", rel(0x28, TARGET, DISP32), 0x2c, 4, "fdffffff"},
      {"disp32 backward be", "ELFDATA2MSB", rel(0x28, TARGET, DISP32), 0x2c, 4, "fffffffd"},
      // The field's old contents are not an addend (REL records, source mask 0).
      {"data64 le", "ELFDATA2LSB", rel(0x30, GDEF, DATA_64), 0x30, 8, "2000000000000000"},
      {"data32 be", "ELFDATA2MSB", rel(0x38, TARGET, DATA_32), 0x38, 4, "00000018"},
      {"none", "ELFDATA2LSB", rel(0x10, BIG, NONE), 0, 0, ""},
  };
  for (const FieldCase &c : cases) {
    SCOPED_TRACE(c.name);
    open(c.data);
    std::vector<elf_host_rela> rels = {c.rel};
    EXPECT_EQ(relocate(rels), 1);
    EXPECT_EQ(bytes(c.at, c.n), c.expect);
    expect_untouched_except(c.at, c.n);
    EXPECT_TRUE(g_events.empty());
  }
}

// Values that do not fit are reported through reloc_overflow and the step
// goes on: the generic path, and the jump distances.
TEST_F(BpfRelocate, OverflowIsReportedAndTheStepGoesOn) {
  open("ELFDATA2LSB");
  std::vector<elf_host_rela> rels = {rel(0x30, WIDE16, DATA_16), rel(0x8, FAR, DISP16),
                                     rel(0x28, FAR, DISP32)};
  EXPECT_EQ(relocate(rels), 1);
  EXPECT_EQ(g_events, (std::vector<Event>{{"overflow", "wide16 R_BPF_DATA_16", 0x30},
                                          {"overflow", "far R_BPF_INSN_DISP16", 0x8}}));
  // The 32-bit distance fits.
  EXPECT_EQ(bytes(0x2c, 4), "faff0100");
}

// Records the step cannot apply fail it, after the report: a type past the
// table, fields that reach past the section, an out-of-range generic field.
TEST_F(BpfRelocate, UnappliableRecordsFailTheStep) {
  struct Case {
    const char *name;
    elf_host_rela rel;
    const char *warning;  // null: the error handler reports
  };
  const Case cases[] = {
      {"type 14", rel(0, BIG, 14), nullptr},
      {"type past 32 bits", {0, (BIG << 32) | 0xffffffffu, 0}, nullptr},
      {"insn64 second slot past the end", rel(0x38, BIG, INSN_64),
       "internal error: out of range error"},
      {"insn32 immediate past the end", rel(0x3c, BIG, INSN_32),
       "internal error: out of range error"},
      {"disp16 offset past the end", rel(0x3f, TARGET, DISP16),
       "internal error: out of range error"},
      {"disp32 immediate past the end", rel(0x3a, TARGET, DISP32),
       "internal error: out of range error"},
      {"offset far past the end", rel(~uint64_t(0) - 2, TARGET, INSN_64),
       "internal error: out of range error"},
      {"data64 past the end", rel(0x3c, GDEF, DATA_64), "internal error: out of range error"},
  };
  open("ELFDATA2LSB");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_events.clear();
    std::vector<elf_host_rela> rels = {c.rel};
    xt::Messages err;
    xol_set_error(xol_error_no_error);
    EXPECT_EQ(relocate(rels), 0);
    EXPECT_EQ(xol_get_error(), xol_error_bad_value);
    if (c.warning) {
      EXPECT_EQ(g_events, (std::vector<Event>{{"warning", c.warning, c.rel.offset}}));
    } else {
      EXPECT_TRUE(g_events.empty());
      EXPECT_NE(err.text().find("unsupported relocation type"), std::string::npos);
    }
    EXPECT_EQ(contents_, original_);
  }
}

// Global symbols: a definition's value, an undefined symbol reported as the
// link context asks (and applied as 0), nothing reported in a relocatable
// link, and no symbol entries at all.
TEST_F(BpfRelocate, GlobalSymbols) {
  open("ELFDATA2LSB");
  std::vector<elf_host_rela> rels = {rel(0x30, GDEF, DATA_32), rel(0x38, GUND, DATA_32)};
  EXPECT_EQ(relocate(rels), 1);
  EXPECT_EQ(bytes(0x30, 4), "20000000");
  EXPECT_EQ(bytes(0x38, 4), "00000000");
  EXPECT_EQ(g_events, (std::vector<Event>{{"undefined", "gund", 0x38, true}}));

  struct Mode {
    unsigned unresolved;
    bool as_warnings;
    uint8_t other;
    std::vector<Event> want;
  };
  const Mode modes[] = {
      {0, false, 0, {{"undefined", "gund", 0x38, false}}},
      {1, false, 0, {}},
      {2, true, 0, {{"undefined", "gund", 0x38, false}}},
      // Not default visibility: always reported, as an error.
      {1, false, 2, {{"undefined", "gund", 0x38, true}}},
      {2, true, 3, {{"undefined", "gund", 0x38, true}}},
  };
  for (const Mode &m : modes) {
    g_events.clear();
    info_.unresolved_in_objects = m.unresolved;
    info_.unresolved_as_warnings = m.as_warnings;
    gund_.elf_other = m.other;
    rels = {rel(0x38, GUND, DATA_32)};
    EXPECT_EQ(relocate(rels), 1);
    EXPECT_EQ(g_events, m.want) << m.unresolved << " " << int(m.other);
  }
  gund_.elf_other = 0;

  // Relocatable: no field changes, no report.
  contents_ = original_;
  g_events.clear();
  info_.output_kind = XOL_OUTPUT_RELOCATABLE;
  info_.unresolved_in_objects = 2;
  rels = {rel(0, BIG, INSN_64), rel(0x30, GDEF, DATA_32), rel(0x38, GUND, DATA_32)};
  EXPECT_EQ(relocate(rels), 1);
  EXPECT_EQ(contents_, original_);
  EXPECT_TRUE(g_events.empty());

  // A record naming a symbol past the table, or a global without an entry,
  // is refused before anything is read for it.
  for (uint64_t sym : {GUND + 1, uint64_t(0xffffffff)}) {
    xt::Messages err;
    xol_set_error(xol_error_no_error);
    rels = {rel(0x30, sym, DATA_32)};
    EXPECT_EQ(relocate(rels), 0) << sym;
    EXPECT_EQ(xol_get_error(), xol_error_bad_value);
    EXPECT_TRUE(err.saw("bad symbol index")) << err.text();
  }
  entries_[1] = nullptr;
  rels = {rel(0x38, GUND, DATA_32)};
  EXPECT_EQ(relocate(rels), 0);
  entries_[1] = &gund_;

  // An input whose globals have no entries cannot be relocated.
  info_.output_kind = XOL_OUTPUT_PDE;
  elf_private(in_)->global_symbol_entries = nullptr;
  rels = {rel(0x30, GDEF, DATA_32)};
  EXPECT_EQ(relocate(rels), 0);
}

// A symbol whose section was discarded: the field is cleared and the record
// neutralised; in a relocatable link a debugging section's record is removed
// while its output section keeps others.
TEST_F(BpfRelocate, DiscardedSections) {
  open("ELFDATA2LSB");
  data_->out_section = xol_abs_section_ptr;
  std::vector<elf_host_rela> rels = {rel(0x30, IN_DATA, DATA_32), rel(0x38, TARGET, DATA_32)};
  EXPECT_EQ(relocate(rels), 1);
  EXPECT_EQ(bytes(0x30, 4), "00000000");
  EXPECT_EQ(bytes(0x38, 4), "18000000");
  EXPECT_EQ(rels[0].info, 0u);
  EXPECT_EQ(rels[1].info, (TARGET << 32) | DATA_32);

  // Relocatable, .debug_info placed in another input's .debug_info, whose
  // relocation header holds two records: the first goes, then the second
  // stays as a null record once the header holds one.
  info_.output_kind = XOL_OUTPUT_RELOCATABLE;
  debug_->flags |= SF_DEBUGGING;
  asection *out = xol_get_section_by_name(other_->get(), ".debug_info");
  ASSERT_NE(out, nullptr);
  debug_->out_section = out;
  elf_host_shdr *out_hdr = _xol_elf_single_rel_hdr(out);
  elf_host_shdr *in_hdr = _xol_elf_single_rel_hdr(debug_);
  ASSERT_TRUE(out_hdr && in_hdr);
  ASSERT_EQ(out_hdr->size, 2 * out_hdr->entsize);
  std::vector<unsigned char> dbg(debug_->size);
  ASSERT_TRUE(xol_get_section_contents(in_, debug_, dbg.data(), 0, dbg.size()));
  rels = {rel(0, IN_DATA, DATA_32), rel(8, IN_DATA, DATA_32), rel(12, TARGET, DATA_32)};
  EXPECT_EQ(relocate(rels, debug_, dbg.data()), 1);
  EXPECT_EQ(debug_->reloc_count, 2u);
  EXPECT_EQ(out_hdr->size, out_hdr->entsize);
  EXPECT_EQ(in_hdr->size, in_hdr->entsize);
  EXPECT_EQ(rels[0].info, 0u);
  EXPECT_EQ(rels[0].offset, 8u);
  EXPECT_EQ(rels[1].offset, 12u);
  EXPECT_EQ(rels[1].info, (TARGET << 32) | DATA_32);
  // Both discarded fields are cleared; the other stays (relocatable).
  EXPECT_EQ(dbg[0] | dbg[1] | dbg[2] | dbg[3], 0);
  EXPECT_EQ(dbg[8] | dbg[9] | dbg[10] | dbg[11], 0);
  EXPECT_EQ(dbg[12], 0x66);
}

}  // namespace
