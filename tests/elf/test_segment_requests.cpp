// What a link asks of the segment map: a PT_GNU_RELRO for its RELRO range
// (only when it asks for one and a load starts in the range) and code in
// loads of its own with separate code pages; the layout places the RELRO
// header over the range with or without the link context.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testutil.h"
#include "elf/elf-write.h"

namespace {

constexpr uint32_t kText = SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_CODE | SF_READONLY;
constexpr uint32_t kRo = SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_READONLY;
constexpr uint32_t kData = SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS;

struct Output {
  xt::TempDir dir;
  xol *d = nullptr;
  Output() {
    d = xol_openw(dir.file("out").c_str(), "elf64-x86-64");
    EXPECT_NE(d, nullptr);
    EXPECT_TRUE(xol_set_format(d, xol_object));
    EXPECT_TRUE(xol_set_file_flags(d, XF_EXECUTABLE | XF_DEMAND_PAGED));
    xol_set_arch_info(d, xol_scan_arch("i386:x86-64"));
  }
  ~Output() { xol_close_all_done(d); }
  void section(const char *name, uint32_t flags, xol_vma vma, xol_size_type size) {
    asection *s = xol_make_section_with_flags(d, name, flags);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(xol_set_section_size(s, size));
    s->vma = s->lma = vma;
    s->align_power = 3;
  }
  elf_segment_record *map() { return elf_private(d)->output_part->segment_map; }
};

struct RequestCase {
  const char *what;
  bool code_first;                 // no read-only data before .text
  xol_vma text_at;
  bool want_relro;
  xol_vma relro_start, relro_end;
  bool separate_code;
  std::vector<std::string> loads;  // sections of each PT_LOAD in map order ("-": none)
  bool relro;                      // a PT_GNU_RELRO entry is made
};

class SegmentRequests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(SegmentRequests, MapAndLayout) {
  const RequestCase &c = GetParam();
  Output w;
  if (!c.code_first)
    w.section(".rodata", kRo, 0x400200, 0x40);
  w.section(".text", kText, c.text_at, 0x100);
  w.section(".got", kData, 0x402f00, 0x100);
  w.section(".data", kData, 0x403000, 0x20);
  xol_link_context info;
  memset(&info, 0, sizeof info);
  info.want_relro = c.want_relro;
  info.relro_range_start = c.relro_start;
  info.relro_range_end = c.relro_end;
  info.separate_code_pages = c.separate_code;
  info.user_segment_map = 1;
  ASSERT_TRUE(_xol_elf_map_sections_to_segments(w.d, &info)) << c.what;
  EXPECT_EQ(info.user_segment_map, 0u) << "the map was built here";

  std::vector<std::string> loads;
  bool relro = false;
  for (elf_segment_record *m = w.map(); m; m = m->next) {
    if (m->p_type == PT_GNU_RELRO)
      relro = true;
    if (m->p_type != PT_LOAD)
      continue;
    std::string names;
    for (unsigned i = 0; i < m->count; i++)
      names += std::string(i ? " " : "") + m->sections[i]->name;
    loads.push_back(names.empty() ? "-" : names);
  }
  EXPECT_EQ(loads, c.loads) << c.what;
  EXPECT_EQ(relro, c.relro) << c.what;

  // The final link lays the file out without its context: the map keeps
  // what the layout needs.
  ASSERT_TRUE(_xol_elf_compute_section_file_positions(w.d, nullptr)) << c.what;
  const elf_private_data *td = elf_private(w.d);
  xol_vma last_load_end = 0;
  for (unsigned i = 0; i < td->file_header.phnum; i++) {
    const elf_host_phdr &p = td->program_headers[i];
    if (p.type == PT_LOAD) {
      // Each load starts on a page of its own in memory.
      if (last_load_end)
        EXPECT_GT(p.vaddr / 0x1000, (last_load_end - 1) / 0x1000) << c.what << ": loads share a page";
      EXPECT_EQ(p.vaddr % 0x1000, p.offset % 0x1000) << c.what;
      last_load_end = p.vaddr + p.memsz;
    }
    if (p.type == PT_GNU_RELRO) {
      EXPECT_EQ(p.vaddr, c.relro_start) << c.what;
      EXPECT_EQ(p.vaddr + p.memsz, c.relro_end) << c.what;
      EXPECT_EQ(p.offset,
                static_cast<uint64_t>(xol_get_section_by_name(w.d, ".got")->contents_pos))
          << c.what;
      EXPECT_EQ(p.flags, PF_R);
    }
  }
}

const RequestCase kRequestCases[] = {
    {"nothing asked", false, 0x401000, false, 0, 0, false,
     {".rodata .text", ".got .data"}, false},
    {"RELRO asked without a range", false, 0x401000, true, 0, 0, false,
     {".rodata .text", ".got .data"}, false},
    {"a range without RELRO asked", false, 0x401000, false, 0x402f00, 0x403000, false,
     {".rodata .text", ".got .data"}, false},
    {"RELRO over .got", false, 0x401000, true, 0x402f00, 0x403000, false,
     {".rodata .text", ".got .data"}, true},
    {"RELRO range no load starts in", false, 0x401000, true, 0x500000, 0x501000, false,
     {".rodata .text", ".got .data"}, false},
    {"separate code pages", false, 0x401000, false, 0, 0, true,
     {".rodata", ".text", ".got .data"}, false},
    {"separate code pages, code first on a page start: no room for the headers", true,
     0x401000, false, 0, 0, true, {".text", ".got .data"}, false},
    {"separate code pages, code on the headers' page: they load a page lower", true, 0x400800,
     false, 0, 0, true,
     {"-", ".text", ".got .data"}, false},
    {"separate code pages and RELRO", false, 0x401000, true, 0x402f00, 0x403000, true,
     {".rodata", ".text", ".got .data"}, true},
};

INSTANTIATE_TEST_SUITE_P(Link, SegmentRequests, ::testing::ValuesIn(kRequestCases),
                         [](const ::testing::TestParamInfo<RequestCase> &i) {
                           return "case" + std::to_string(i.index);
                         });

// The headers of a link that asks for RELRO are allotted one more entry.
TEST(SegmentRequests, RelroIsAllottedAHeader) {
  Output w;
  w.section(".text", kText, 0x401000, 0x10);
  xol_link_context info;
  memset(&info, 0, sizeof info);
  uint64_t plain = get_program_header_size(w.d, &info);
  info.want_relro = 1;
  EXPECT_EQ(get_program_header_size(w.d, &info), plain + 56);
  EXPECT_EQ(get_program_header_size(w.d, nullptr), plain);
}

}  // namespace

namespace {

std::vector<std::string> reported;
void record(const char *fmt, va_list) { reported.push_back(fmt); }

// Sections bound to a memory policy (SHF_GNU_MBIND, the policy in sh_info)
// get a PT_GNU_MBIND each and start a page; a policy past 4096 is refused.
TEST(SegmentRequests, MemoryPolicySections) {
  Output w;
  w.section(".text", kText, 0x401000, 0x10);
  w.section(".mbind.a", kData, 0x403000, 0x10);
  w.section(".mbind.b", kData, 0x404000, 0x10);
  elf_private(w.d)->has_mbind_sections = 1;
  elf_host_shdr &a = elf_section_private(xol_get_section_by_name(w.d, ".mbind.a"))->header;
  elf_host_shdr &b = elf_section_private(xol_get_section_by_name(w.d, ".mbind.b"))->header;
  a.flags = b.flags = SHF_GNU_MBIND;
  a.info = 3;
  b.info = 5000;
  Output plain;
  plain.section(".text", kText, 0x401000, 0x10);
  reported.clear();
  xol_error_handler_type old = xol_set_error_handler(record);
  uint64_t with = get_program_header_size(w.d, nullptr);
  xol_set_error_handler(old);
  EXPECT_EQ(with, get_program_header_size(plain.d, nullptr) + 56);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], "%pB: GNU_MBIND section `%pA' has invalid sh_info field: %d");
  EXPECT_EQ(xol_get_section_by_name(w.d, ".mbind.a")->align_power, 12u);

  xol_set_error_handler(record);
  ASSERT_TRUE(_xol_elf_map_sections_to_segments(w.d, nullptr));
  xol_set_error_handler(old);
  std::vector<std::string> mbind;
  for (elf_segment_record *m = w.map(); m; m = m->next)
    if (m->p_type >= PT_GNU_MBIND_LO && m->p_type < PT_GNU_MBIND_LO + PT_GNU_MBIND_NUM) {
      ASSERT_EQ(m->count, 1u);
      mbind.push_back(std::to_string(m->p_type - PT_GNU_MBIND_LO) + " " + m->sections[0]->name +
                      " " + std::to_string(m->p_flags));
    }
  EXPECT_EQ(mbind, std::vector<std::string>{"3 .mbind.a 6"});
}

}  // namespace
