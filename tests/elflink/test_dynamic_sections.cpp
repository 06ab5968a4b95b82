// The dynamic side of an ELF link in process, on x86-64 links over objects
// assembled from text: the linker's sections in the dynamic owner, .dynamic
// grown entry by entry and its standard tags, the empty sections taken out
// again, the sizing of an indirect function, the dynamic relocation
// section of an input section, copy slots, local dynamic symbols and the
// hooks that choose section symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "common/xol_util.h"
#include "elflink/elf-link-private.h"

namespace {

std::vector<std::string> messages;

void record_einfo(const char *fmt, ...) {
  // The directives the link editor expands are kept as they are; the
  // names and descriptors are put in.
  std::string f = fmt, text;
  va_list ap;
  va_start(ap, fmt);
  for (size_t i = 0; i < f.size(); i++) {
    if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == 's') {
      text += va_arg(ap, const char *);
      i++;
    } else if (f[i] == '%' && i + 2 < f.size() && f[i + 1] == 'p' && f[i + 2] == 'T') {
      text += va_arg(ap, const char *);
      i += 2;
    } else if (f[i] == '%' && i + 2 < f.size() && f[i + 1] == 'p' && f[i + 2] == 'B') {
      xol *d = va_arg(ap, xol *);
      text += d ? d->file_name : "(null)";
      i += 2;
    } else {
      text += f[i];
    }
  }
  va_end(ap);
  messages.push_back(text);
}

bool saw(const std::string &part) {
  for (const std::string &m : messages)
    if (m.find(part) != std::string::npos)
      return true;
  return false;
}

const char *const kObject =
    ".text\n.globl f\nf: ret\n.data\n.globl v\nv: .quad 1\nlocal_v: .quad 2\n"
    ".section .tdata,\"awT\",@progbits\nt: .quad 3\n";

// An in-process x86-64 link over objects assembled from text.
struct dyn_link {
  xt::TempDir dir;
  xol *out = nullptr;
  xol_link_context info{};
  xol_linker_callbacks callbacks{};
  std::vector<xol *> inputs;
  bool ok = false;

  explicit dyn_link(unsigned output_kind) {
    messages.clear();
    callbacks.einfo = record_einfo;
    info.callback_table = &callbacks;
    info.input_tail = &info.first_input;
    info.output_kind = output_kind;
    info.emit_sysv_hash = 1;
    info.emit_gnu_hash_section = 1;
    info.protected_data_mode = -1;
    info.undefined_weak_dynamic_mode = -1;
    out = xol_openw(dir.file("out").c_str(), "elf64-x86-64");
    ok = out && xol_set_format(out, xol_object);
    info.output_file = out;
    if (ok)
      info.link_table = out->target->new_link_table(out);
    ok = ok && info.link_table;
  }
  ~dyn_link() {
    xol_close(out);
    for (xol *d : inputs)
      xol_close(d);
  }
  xol *add(const std::string &name, const std::string &source) {
    std::string obj = dir.file(name + ".o");
    if (!xt::compile(source, name + ".s", "-c", obj, dir))
      return nullptr;
    xol *d = xol_openr(obj.c_str(), nullptr);
    if (!d || !xol_check_format(d, xol_object))
      return nullptr;
    inputs.push_back(d);
    d->link_next = nullptr;
    *info.input_tail = d;
    info.input_tail = reinterpret_cast<xol **>(&d->link_next);
    if (!out->target->add_link_symbols(d, &info))
      return nullptr;
    return d;
  }
  elf_link_hash_table *table() { return elf_link_table(&info); }
  asection *own(const char *name) { return elflink::dynamic_owner_section(&info, name); }
  elf_link_entry *entry(const char *name, bool create = false) {
    return reinterpret_cast<elf_link_entry *>(
        xol_link_hash_lookup(info.link_table, name, create, false, false));
  }
  // The entries of .dynamic in order.
  std::vector<elf_host_dyn> dynamic() {
    std::vector<elf_host_dyn> v;
    asection *s = own(".dynamic");
    const elf_class_size_info *si = elf_class_sizes(out);
    for (uint64_t at = 0; s && s->contents && at + si->dyn_entry_size <= s->size;
         at += si->dyn_entry_size) {
      elf_host_dyn d;
      si->swap_dyn_in(out, s->contents + at, &d);
      v.push_back(d);
    }
    return v;
  }
  std::vector<uint64_t> tags() {
    std::vector<uint64_t> v;
    for (const elf_host_dyn &d : dynamic())
      v.push_back(d.tag);
    return v;
  }
};

std::vector<std::string> section_names(xol *d) {
  std::vector<std::string> v;
  for (asection *s = d->first_section; s; s = s->next)
    if (s->flags & SF_LINKER_CREATED)
      v.push_back(s->name);
  return v;
}

struct create_case {
  const char *name;
  unsigned kind;
  bool interp;
};

class CreateDynamicSections : public ::testing::TestWithParam<create_case> {};

// The sections of the dynamic owner in order; .interp for an executable,
// position-independent or not, none for a shared object; a second call
// makes nothing.
TEST_P(CreateDynamicSections, MakesTheOwnersSectionsOnce) {
  const create_case &c = GetParam();
  dyn_link l(c.kind);
  ASSERT_TRUE(l.ok);
  xol *in = l.add("a", kObject);
  ASSERT_TRUE(in);
  ASSERT_TRUE(_xol_elf_link_create_dynamic_sections(in, &l.info));
  std::vector<std::string> want = {".gnu.version_d", ".gnu.version", ".gnu.version_r",
                                   ".dynsym", ".dynstr", ".dynamic", ".hash", ".gnu.hash",
                                   ".plt", ".rela.plt", ".rela.got", ".got", ".got.plt",
                                   ".dynbss", ".data.rel.ro"};
  if (c.interp)
    want.insert(want.begin(), ".interp");
  if (c.kind != XOL_OUTPUT_SHARED) {
    want.push_back(".rela.bss");
    want.push_back(".rela.data.rel.ro");
  }
  EXPECT_EQ(section_names(in), want);
  EXPECT_EQ(elf_section_private(l.own(".hash"))->header.entsize, 4u);
  EXPECT_EQ(elf_section_private(l.own(".gnu.hash"))->header.entsize, 0u);
  EXPECT_EQ(l.own(".gnu.version")->align_power, 1u);
  elf_link_entry *dyn = l.entry("_DYNAMIC");
  ASSERT_TRUE(dyn);
  EXPECT_EQ(dyn->root.u.def.section, l.own(".dynamic"));
  EXPECT_EQ(l.table()->dynamic_symbol, dyn);
  ASSERT_TRUE(l.table()->got_symbol);
  EXPECT_EQ(l.table()->got_symbol->root.u.def.section, l.own(".got.plt"));

  size_t before = in->section_count;
  ASSERT_TRUE(_xol_elf_link_create_dynamic_sections(in, &l.info));
  EXPECT_EQ(in->section_count, before);
}

INSTANTIATE_TEST_SUITE_P(Elf, CreateDynamicSections,
                         ::testing::Values(create_case{"executable", XOL_OUTPUT_PDE, true},
                                           create_case{"pie", XOL_OUTPUT_PIE, true},
                                           create_case{"shared", XOL_OUTPUT_SHARED, false}),
                         [](const auto &i) { return std::string(i.param.name); });

// Entries go to the end of .dynamic in the order of the calls; without
// .dynamic an entry is refused, not written.
TEST(DynamicEntries, AppendInOrderAndNeedTheSection) {
  // A position-dependent program of objects alone has no dynamic sections
  // until they are asked for.
  dyn_link l(XOL_OUTPUT_PDE);
  ASSERT_TRUE(l.ok);
  xol *in = l.add("a", kObject);
  ASSERT_TRUE(in);
  {
    xt::Messages m;
    l.table()->dynamic_owner = in;
    EXPECT_FALSE(_xol_elf_add_dynamic_entry(&l.info, DT_NEEDED, 1));
    EXPECT_TRUE(m.saw("elflink:3495"));
  }
  ASSERT_TRUE(_xol_elf_link_create_dynamic_sections(in, &l.info));
  ASSERT_TRUE(_xol_elf_add_dynamic_entry(&l.info, DT_NEEDED, 7));
  EXPECT_FALSE(l.table()->has_dynamic_relocs);
  ASSERT_TRUE(_xol_elf_add_dynamic_entry(&l.info, DT_RELA, 0));
  EXPECT_TRUE(l.table()->has_dynamic_relocs);
  ASSERT_TRUE(_xol_elf_add_dynamic_entry(&l.info, DT_NULL, 0));
  std::vector<elf_host_dyn> d = l.dynamic();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].tag, DT_NEEDED);
  EXPECT_EQ(d[0].value, 7u);
  EXPECT_EQ(d[1].tag, DT_RELA);
  EXPECT_EQ(l.own(".dynamic")->size, 3u * 16);
}

struct tags_case {
  const char *name;
  unsigned kind;
  uint64_t plt_size, relplt_size, tlsdesc;
  bool need_relocs, textrel, ifunc;
  std::vector<uint64_t> tags;
  const char *message;
};

class StandardTags : public ::testing::TestWithParam<tags_case> {};

// The entries of the PLT, the TLS descriptors and the dynamic relocations,
// in their order, and the warning about indirect functions in text that is
// relocated at run time.
TEST_P(StandardTags, FollowThePltAndTheRelocations) {
  const tags_case &c = GetParam();
  dyn_link l(c.kind);
  ASSERT_TRUE(l.ok);
  xol *in = l.add("a", kObject);
  ASSERT_TRUE(in && _xol_elf_link_create_dynamic_sections(in, &l.info));
  elf_link_hash_table *t = l.table();
  t->plt_section->size = c.plt_size;
  t->relplt_section->size = c.relplt_size;
  t->tlsdesc_plt_offset = c.tlsdesc;
  t->has_ifunc_resolvers = c.ifunc;
  if (c.textrel)
    l.info.dt_flags_value |= 0x4;
  ASSERT_TRUE(_xol_elf_add_dynamic_tags(l.out, &l.info, c.need_relocs));
  EXPECT_EQ(l.tags(), c.tags);
  for (const elf_host_dyn &d : l.dynamic()) {
    if (d.tag == DT_PLTREL)
      EXPECT_EQ(d.value, DT_RELA);
    if (d.tag == DT_RELAENT)
      EXPECT_EQ(d.value, 24u);
  }
  if (c.message)
    EXPECT_TRUE(saw(c.message)) << (messages.empty() ? "" : messages[0]);
  else
    EXPECT_TRUE(messages.empty());
}

const uint64_t kTlsdescPlt = 0x6ffffef6, kTlsdescGot = 0x6ffffef7;
const char *const kIfuncTextrel =
    "%P: warning: GNU indirect functions with DT_TEXTREL may result in a segfault at runtime; "
    "recompile with ";

INSTANTIATE_TEST_SUITE_P(
    Elf, StandardTags,
    ::testing::Values(
        tags_case{"empty_executable", XOL_OUTPUT_PDE, 0, 0, 0, false, false, false, {DT_DEBUG},
                  nullptr},
        tags_case{"plt", XOL_OUTPUT_SHARED, 32, 24, 0, false, false, false,
                  {DT_PLTGOT, DT_PLTRELSZ, DT_PLTREL, DT_JMPREL}, nullptr},
        tags_case{"tls_descriptors", XOL_OUTPUT_SHARED, 0, 0, 16, false, false, false,
                  {kTlsdescPlt, kTlsdescGot}, nullptr},
        tags_case{"relocations", XOL_OUTPUT_PIE, 0, 0, 0, true, false, false,
                  {DT_DEBUG, DT_RELA, DT_RELASZ, DT_RELAENT}, nullptr},
        tags_case{"text_relocations", XOL_OUTPUT_SHARED, 0, 0, 0, true, true, false,
                  {DT_RELA, DT_RELASZ, DT_RELAENT, DT_TEXTREL}, nullptr},
        tags_case{"ifunc_text_relocations_shared", XOL_OUTPUT_SHARED, 0, 0, 0, true, true, true,
                  {DT_RELA, DT_RELASZ, DT_RELAENT, DT_TEXTREL},
                  "recompile with -fPIC"},
        tags_case{"ifunc_text_relocations_pie", XOL_OUTPUT_PIE, 0, 0, 0, true, true, true,
                  {DT_DEBUG, DT_RELA, DT_RELASZ, DT_RELAENT, DT_TEXTREL},
                  "recompile with -fPIE"}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(StandardTags, IfuncWarningNamesTheCompilerOption) {
  dyn_link l(XOL_OUTPUT_SHARED);
  ASSERT_TRUE(l.ok);
  xol *in = l.add("a", kObject);
  ASSERT_TRUE(in && _xol_elf_link_create_dynamic_sections(in, &l.info));
  l.table()->has_ifunc_resolvers = 1;
  l.info.dt_flags_value |= 0x4;
  ASSERT_TRUE(_xol_elf_add_dynamic_tags(l.out, &l.info, true));
  EXPECT_TRUE(saw(std::string(kIfuncTextrel) + "-fPIC\n"));
}

// Empty .rela.dyn and PLT output sections leave the output, and with the
// PLT its three tags leave .dynamic: later entries move up and the last one
// repeats.
TEST(StripEmptyDynamicSections, RemovesSectionsAndPltTags) {
  dyn_link l(XOL_OUTPUT_SHARED);
  ASSERT_TRUE(l.ok);
  xol *in = l.add("a", kObject);
  ASSERT_TRUE(in && _xol_elf_link_create_dynamic_sections(in, &l.info));
  elf_link_hash_table *t = l.table();
  asection *text = xol_make_section_with_flags(l.out, ".text", SF_ALLOC | SF_LOAD | SF_CODE |
                                                                   SF_HAS_CONTENTS);
  asection *reladyn = xol_make_section_with_flags(l.out, ".rela.dyn", SF_ALLOC | SF_LOAD);
  asection *plt = xol_make_section_with_flags(l.out, ".plt", SF_ALLOC | SF_LOAD | SF_CODE);
  asection *relplt = xol_make_section_with_flags(l.out, ".rela.plt", SF_ALLOC | SF_LOAD);
  ASSERT_TRUE(text && reladyn && plt && relplt);
  text->size = 16;
  relplt->size = 24;
  t->plt_section->out_section = plt;
  t->relplt_section->out_section = relplt;
  for (uint64_t tag : {DT_NEEDED, DT_PLTRELSZ, DT_PLTREL, DT_JMPREL, DT_SYMTAB, DT_NULL})
    ASSERT_TRUE(_xol_elf_add_dynamic_entry(&l.info, tag, 0));
  uint32_t count = l.out->section_count;
  ASSERT_TRUE(_xol_elf_strip_zero_sized_dynamic_sections(&l.info));
  std::vector<std::string> names;
  for (asection *s = l.out->first_section; s; s = s->next)
    names.push_back(s->name);
  EXPECT_EQ(names, (std::vector<std::string>{".text", ".rela.plt"}));
  EXPECT_EQ(l.out->section_count, count - 2);
  EXPECT_TRUE(reladyn->flags & SF_EXCLUDE);
  EXPECT_EQ(t->plt_section->out_section, xol_abs_section_ptr);
  EXPECT_EQ(l.tags(), (std::vector<uint64_t>{DT_NEEDED, DT_SYMTAB, DT_NULL, DT_NULL, DT_NULL,
                                             DT_NULL}));
}

// A non-empty PLT keeps its tags.
TEST(StripEmptyDynamicSections, KeepsTheTagsOfAPltThatStays) {
  dyn_link l(XOL_OUTPUT_SHARED);
  ASSERT_TRUE(l.ok);
  xol *in = l.add("a", kObject);
  ASSERT_TRUE(in && _xol_elf_link_create_dynamic_sections(in, &l.info));
  asection *plt = xol_make_section_with_flags(l.out, ".plt", SF_ALLOC | SF_LOAD | SF_CODE);
  ASSERT_TRUE(plt);
  plt->size = 32;
  l.table()->plt_section->out_section = plt;
  for (uint64_t tag : {DT_PLTRELSZ, DT_PLTREL, DT_JMPREL, DT_NULL})
    ASSERT_TRUE(_xol_elf_add_dynamic_entry(&l.info, tag, 0));
  ASSERT_TRUE(_xol_elf_strip_zero_sized_dynamic_sections(&l.info));
  EXPECT_EQ(l.tags(), (std::vector<uint64_t>{DT_PLTRELSZ, DT_PLTREL, DT_JMPREL, DT_NULL}));
  EXPECT_EQ(l.out->first_section, plt);
}

struct ifunc_case {
  const char *name;
  unsigned kind;
  bool defined_regular, equality, avoid_plt;
  int64_t plt_refs, got_refs;
  uint64_t dyn_count, dyn_pc_count;
  // Results: the slots, and the sizes of the PLT, its GOT, its relocations,
  // .got and the relocations of .got / the IRELATIVE ones.
  int64_t plt_slot, got_slot;
  uint64_t plt, gotplt, relplt, got, relgot;
};

class IfuncSizing : public ::testing::TestWithParam<ifunc_case> {};

TEST_P(IfuncSizing, ReservesWhatTheSymbolNeeds) {
  const ifunc_case &c = GetParam();
  dyn_link l(c.kind);
  ASSERT_TRUE(l.ok);
  xol *in = l.add("a", ".text\n.globl fi\n.type fi,@gnu_indirect_function\nfi: ret\n");
  ASSERT_TRUE(in && _xol_elf_create_got_section(in, &l.info) &&
              _xol_elf_create_ifunc_sections(in, &l.info));
  elf_link_hash_table *t = l.table();
  elf_link_entry *h = l.entry("fi");
  ASSERT_TRUE(h);
  h->defined_regular = c.defined_regular;
  h->referenced_regular = 1;
  h->address_equality_needed = c.equality;
  h->plt_slot = c.plt_refs;
  h->got_slot = c.got_refs;
  dyn_relocs node{nullptr, xol_get_section_by_name(in, ".text"), c.dyn_count, c.dyn_pc_count};
  dyn_relocs *head = c.dyn_count ? &node : nullptr;
  t->got_section->size = 0;
  ASSERT_TRUE(_xol_elf_allocate_ifunc_dyn_relocs(&l.info, h, &head, 16, 16, 8, c.avoid_plt));
  EXPECT_EQ(h->plt_slot, c.plt_slot);
  EXPECT_EQ(h->got_slot, c.got_slot);
  bool pic = c.kind != XOL_OUTPUT_PDE;
  asection *plt = pic ? nullptr : t->iplt_section;
  if (plt) {
    EXPECT_EQ(plt->size, c.plt);
    EXPECT_EQ(t->igotplt_section->size, c.gotplt);
    EXPECT_EQ(t->reliplt_section->size, c.relplt);
  } else {
    EXPECT_EQ(t->relifunc_section->size, c.relgot);
  }
  EXPECT_EQ(t->got_section->size, c.got);
}

INSTANTIATE_TEST_SUITE_P(
    Elf, IfuncSizing,
    ::testing::Values(
        // A call through the PLT: an .iplt entry after the header, its slot
        // in .igot.plt and an IRELATIVE relocation.
        ifunc_case{"called", XOL_OUTPUT_PDE, true, false, true, 1, 0, 0, 0, 16, -1, 32, 8, 24,
                   0, 0},
        // Its address compared in position-dependent output: a .got slot of
        // its own besides the PLT entry.
        ifunc_case{"address_compared", XOL_OUTPUT_PDE, true, true, true, 1, 1, 0, 0, 16, 0, 32, 8,
                   24, 8, 0},
        // Only through the GOT: a PLT entry whose .igot.plt slot serves, no
        // .got entry.
        ifunc_case{"got_only", XOL_OUTPUT_PDE, true, false, false, 0, 1, 0, 0, 16, -1, 32, 8, 24,
                   0, 0},
        // The same without a PLT: a .got slot with its IRELATIVE relocation.
        ifunc_case{"got_only_without_plt", XOL_OUTPUT_PDE, true, false, true, 0, 1, 0, 0, -1, 0,
                   0, 0, 24, 8, 0},
        // No use at all: nothing.
        ifunc_case{"unused", XOL_OUTPUT_PDE, true, false, true, 0, 0, 0, 0, -1, -1, 0, 0, 0, 0,
                   0},
        // Position-independent data referring to it: IRELATIVE relocations
        // in .rela.ifunc, one for each reference.
        ifunc_case{"pie_data", XOL_OUTPUT_PIE, true, false, true, 0, 0, 2, 0, -1, -1, 0, 0, 0, 0,
                   48}),
    [](const auto &i) { return std::string(i.param.name); });

// The address of an indirect function that the loader binds elsewhere can
// not be its PLT entry in a position-dependent executable.
TEST(IfuncSizing, PointerEqualityOfADynamicSymbolFails) {
  dyn_link l(XOL_OUTPUT_PDE);
  ASSERT_TRUE(l.ok);
  xol *in = l.add("a", ".text\n.globl fi\n.type fi,@gnu_indirect_function\nfi: ret\n");
  ASSERT_TRUE(in && _xol_elf_create_got_section(in, &l.info) &&
              _xol_elf_create_ifunc_sections(in, &l.info));
  elf_link_entry *h = l.entry("fi");
  ASSERT_TRUE(h);
  h->defined_regular = 0;
  h->referenced_regular = 1;
  h->address_equality_needed = 1;
  h->dynamic_symbol_index = 3;
  h->plt_slot = 1;
  dyn_relocs *head = nullptr;
  xol_set_error(xol_error_no_error);
  EXPECT_FALSE(_xol_elf_allocate_ifunc_dyn_relocs(&l.info, h, &head, 16, 16, 8, false));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], std::string("%F%P: dynamic STT_GNU_IFUNC symbol `fi' with pointer "
                                     "equality in `") +
                             in->file_name +
                             "' can not be used when making an executable; recompile with "
                             "-fPIE and relink with -pie\n");
}

// The sections of indirect functions: .rela.ifunc in position-independent
// output, .iplt, .rela.iplt and .igot.plt otherwise; once.
TEST(IfuncSections, ByOutputKind) {
  for (unsigned kind : {XOL_OUTPUT_PDE, XOL_OUTPUT_PIE}) {
    dyn_link l(kind);
    ASSERT_TRUE(l.ok);
    xol *in = l.add("a", kObject);
    ASSERT_TRUE(in && _xol_elf_create_ifunc_sections(in, &l.info));
    ASSERT_TRUE(_xol_elf_create_ifunc_sections(in, &l.info));
    std::vector<std::string> want = kind == XOL_OUTPUT_PDE
                                        ? std::vector<std::string>{".iplt", ".rela.iplt", ".igot.plt"}
                                        : std::vector<std::string>{".rela.ifunc"};
    std::vector<std::string> made;
    for (const std::string &n : section_names(in))
      if (n.find("ifunc") != std::string::npos || n.find("iplt") != std::string::npos ||
          n.find("igot") != std::string::npos)
        made.push_back(n);
    EXPECT_EQ(made, want);
  }
}

// The dynamic relocation section of an input section is made once in the
// dynamic owner and cached; the lookup finds the same one.
TEST(DynamicRelocSection, MadeOnceAndCached) {
  dyn_link l(XOL_OUTPUT_SHARED);
  ASSERT_TRUE(l.ok);
  xol *in = l.add("a", kObject);
  ASSERT_TRUE(in);
  asection *text = xol_get_section_by_name(in, ".text");
  ASSERT_TRUE(text);
  EXPECT_EQ(_xol_elf_get_dynamic_reloc_section(in, text, true), nullptr);
  asection *r = _xol_elf_make_dynamic_reloc_section(text, in, 3, in, true);
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->name, ".rela.text");
  EXPECT_EQ(elf_section_private(r)->header.type, SHT_RELA);
  EXPECT_EQ(r->align_power, 3u);
  EXPECT_EQ(r->flags, SF_HAS_CONTENTS | SF_IN_MEMORY | SF_LINKER_CREATED | SF_READONLY |
                          SF_ALLOC | SF_LOAD);
  size_t count = in->section_count;
  EXPECT_EQ(_xol_elf_make_dynamic_reloc_section(text, in, 3, in, true), r);
  EXPECT_EQ(in->section_count, count);
  EXPECT_EQ(_xol_elf_get_dynamic_reloc_section(in, text, true), r);
  EXPECT_STREQ(get_dynamic_reloc_section_name(in, ".data", false), ".rel.data");
  EXPECT_EQ(get_dynamic_reloc_section_name(in, nullptr, true), nullptr);
}

struct copy_case {
  const char *name;
  unsigned section_power;
  uint64_t value, size, dynbss_before;
  unsigned power;
  uint64_t at;
};

class CopySlot : public ::testing::TestWithParam<copy_case> {};

// A copy takes the alignment its place in the library allows, up to its
// section's.
TEST_P(CopySlot, KeepsTheSymbolsAlignment) {
  const copy_case &c = GetParam();
  dyn_link l(XOL_OUTPUT_PDE);
  ASSERT_TRUE(l.ok);
  xol *in = l.add("a", kObject);
  ASSERT_TRUE(in && _xol_elf_link_create_dynamic_sections(in, &l.info));
  asection *lib_sec = xol_get_section_by_name(in, ".data");
  lib_sec->align_power = c.section_power;
  elf_link_entry *h = l.entry("copied", true);
  ASSERT_TRUE(h);
  h->root.kind = link_hash_defined;
  h->root.u.def.section = lib_sec;
  h->root.u.def.value = c.value;
  h->symbol_size = c.size;
  asection *dynbss = l.table()->dynbss_section;
  dynbss->size = c.dynbss_before;
  ASSERT_TRUE(_xol_elf_adjust_dynamic_copy(&l.info, h, dynbss));
  EXPECT_EQ(dynbss->align_power, c.power);
  EXPECT_EQ(h->root.u.def.section, dynbss);
  EXPECT_EQ(h->root.u.def.value, c.at);
  EXPECT_EQ(dynbss->size, c.at + c.size);
  EXPECT_TRUE(messages.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Elf, CopySlot,
    ::testing::Values(copy_case{"value_4_of_16", 4, 4, 8, 0, 2, 0},
                      copy_case{"aligned_64", 6, 128, 64, 12, 6, 64},
                      copy_case{"unaligned", 3, 3, 1, 5, 0, 5},
                      copy_case{"section_beyond_64_bits", 200, 0, 4, 1, 63,
                                uint64_t(1) << 63}),
    [](const auto &i) { return std::string(i.param.name); });

// A copy of protected data is warned of unless the target or the context
// says protected data may be copied.
TEST(CopySlot, ProtectedDataWarning) {
  for (int mode : {-1, 0, 1}) {
    dyn_link l(XOL_OUTPUT_PDE);
    ASSERT_TRUE(l.ok);
    l.info.protected_data_mode = mode;
    xol *in = l.add("a", kObject);
    ASSERT_TRUE(in && _xol_elf_link_create_dynamic_sections(in, &l.info));
    elf_link_entry *h = l.entry("prot", true);
    h->root.kind = link_hash_defined;
    h->root.u.def.section = xol_get_section_by_name(in, ".data");
    h->symbol_size = 4;
    h->protected_regular_def = 1;
    ASSERT_TRUE(_xol_elf_adjust_dynamic_copy(&l.info, h, l.table()->dynbss_section));
    // x86-64 keeps protected data external: only mode 0 warns.
    if (mode == 0) {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0], "%P: copy reloc against protected `prot' is dangerous\n");
    } else {
      EXPECT_TRUE(messages.empty()) << mode;
    }
  }
}

// Local symbols recorded for .dynsym: once per symbol, not from a discarded
// section, numbered after the forced-local globals and before the globals.
TEST(LocalDynamicSymbols, RecordedAndNumbered) {
  dyn_link l(XOL_OUTPUT_SHARED);
  ASSERT_TRUE(l.ok);
  xol *in = l.add("a", ".text\n.globl f\nf: ret\nlocal_a: ret\nlocal_b: nop\n"
                       ".section .gone,\"ax\"\nlocal_c: ret\n");
  ASSERT_TRUE(in && _xol_elf_link_create_dynamic_sections(in, &l.info));
  // The locals: index 0 is null, then section symbols and the named ones.
  long a = -1, b = -1, c = -1;
  elf_private_data *td = elf_private(in);
  size_t nlocal = td->symbol_table_header.info;
  for (size_t i = 1; i < nlocal; i++) {
    elf_host_sym sym;
    ASSERT_TRUE(xol_elf_get_elf_syms(in, &td->symbol_table_header, 1, i, &sym, nullptr,
                                     nullptr));
    std::string name = xol_elf_string_from_elf_section(in, td->symbol_table_header.link,
                                                       sym.name);
    if (name == "local_a")
      a = static_cast<long>(i);
    else if (name == "local_b")
      b = static_cast<long>(i);
    else if (name == "local_c")
      c = static_cast<long>(i);
  }
  ASSERT_TRUE(a > 0 && b > 0 && c > 0);
  xol_get_section_by_name(in, ".gone")->out_section = xol_abs_section_ptr;
  uint64_t count = l.table()->dynsym_count;
  EXPECT_EQ(xol_elf_link_record_local_dynamic_symbol(&l.info, in, a), 1);
  EXPECT_EQ(xol_elf_link_record_local_dynamic_symbol(&l.info, in, a), 1);
  EXPECT_EQ(xol_elf_link_record_local_dynamic_symbol(&l.info, in, b), 1);
  EXPECT_EQ(xol_elf_link_record_local_dynamic_symbol(&l.info, in, c), 2);
  EXPECT_EQ(l.table()->dynsym_count, count + 2);
  local_dynsym_record *r = l.table()->local_dynsyms;
  ASSERT_TRUE(r && r->next && !r->next->next);
  EXPECT_EQ(ELF_ST_BIND(r->isym.info), STB_LOCAL);

  elf_link_entry *f = l.entry("f");
  ASSERT_TRUE(f && xol_elf_link_record_dynamic_symbol(&l.info, f));
  // A hidden symbol that keeps its .dynsym entry is numbered as a local.
  elf_link_entry *hidden = l.entry("forced_local", true);
  hidden->elf_other = STV_HIDDEN;
  l.table()->keep_hidden_dynamic = 1;
  ASSERT_TRUE(xol_elf_link_record_dynamic_symbol(&l.info, hidden));
  l.table()->keep_hidden_dynamic = 0;
  ASSERT_TRUE(hidden->made_local);
  unsigned long sections = 99;
  EXPECT_EQ(_xol_elf_link_renumber_dynsyms(l.out, &l.info, &sections), 5u);
  EXPECT_EQ(sections, 0u);  // x86-64 omits every section symbol
  EXPECT_EQ(hidden->dynamic_symbol_index, 1);
  // Records in list order: the last recorded first.
  EXPECT_EQ(_xol_elf_link_lookup_local_dynindx(&l.info, in, b), 2);
  EXPECT_EQ(_xol_elf_link_lookup_local_dynindx(&l.info, in, a), 3);
  EXPECT_EQ(_xol_elf_link_lookup_local_dynindx(&l.info, in, c), -1);
  EXPECT_EQ(l.table()->local_dynsym_count, 3u);
  EXPECT_EQ(f->dynamic_symbol_index, 4);
}

// The default hook gives section symbols to the chosen index sections
// only; without them, to every section but the linker's own; other section
// types never get one.
TEST(SectionSymbols, DefaultHookAndIndexSections) {
  dyn_link l(XOL_OUTPUT_SHARED);
  ASSERT_TRUE(l.ok);
  xol *in = l.add("a", kObject);
  ASSERT_TRUE(in && _xol_elf_link_create_dynamic_sections(in, &l.info));
  auto make = [&](const char *name, uint32_t flags, uint32_t type) {
    asection *s = xol_make_section_with_flags(l.out, name, flags);
    elf_section_private(s)->header.type = type;
    return s;
  };
  asection *tbss = make(".tbss", SF_ALLOC | SF_THREAD_LOCAL, SHT_NOBITS);
  asection *text = make(".text", SF_ALLOC | SF_READONLY | SF_CODE, SHT_PROGBITS);
  asection *note = make(".note", SF_ALLOC | SF_READONLY, SHT_NOTE);
  asection *dynamic = make(".dynamic", SF_ALLOC, SHT_DYNAMIC);
  asection *data = make(".data", SF_ALLOC, SHT_PROGBITS);
  asection *got = make(".got", SF_ALLOC, SHT_PROGBITS);
  l.table()->got_section->out_section = got;
  (void)dynamic;
  EXPECT_TRUE(_xol_elf_omit_section_dynsym_default(l.out, &l.info, note));
  EXPECT_TRUE(_xol_elf_omit_section_dynsym_default(l.out, &l.info, got));
  EXPECT_FALSE(_xol_elf_omit_section_dynsym_default(l.out, &l.info, data));
  EXPECT_TRUE(_xol_elf_omit_section_dynsym_all(l.out, &l.info, data));

  _xol_elf_init_1_index_section(l.out, &l.info);
  EXPECT_EQ(l.table()->index_section_ro, text);
  EXPECT_TRUE(_xol_elf_omit_section_dynsym_default(l.out, &l.info, data));
  EXPECT_FALSE(_xol_elf_omit_section_dynsym_default(l.out, &l.info, text));

  l.table()->index_section_ro = nullptr;
  _xol_elf_init_2_index_sections(l.out, &l.info);
  EXPECT_EQ(l.table()->index_section_rw, tbss);
  EXPECT_EQ(l.table()->index_section_ro, text);
}

// Only a thread-local section qualifying gives the last of them.
TEST(SectionSymbols, OnlyThreadLocalSections) {
  dyn_link l(XOL_OUTPUT_SHARED);
  ASSERT_TRUE(l.ok);
  xol *in = l.add("a", kObject);
  ASSERT_TRUE(in && _xol_elf_link_create_dynamic_sections(in, &l.info));
  asection *a = xol_make_section_with_flags(l.out, ".tdata", SF_ALLOC | SF_THREAD_LOCAL);
  asection *b = xol_make_section_with_flags(l.out, ".tbss", SF_ALLOC | SF_THREAD_LOCAL);
  elf_section_private(a)->header.type = SHT_PROGBITS;
  elf_section_private(b)->header.type = SHT_NOBITS;
  _xol_elf_init_1_index_section(l.out, &l.info);
  EXPECT_EQ(l.table()->index_section_ro, b);
}

// The dynamic entries told apart without a walk are the ones a walk of
// every entry hands its routine while they hold a dynamic index, in the
// walk's order: entries given an index and hidden again, given one twice,
// an index moved from an indirect entry to its target, and entries in
// the place of a warning entry (handed out there, and once more in their
// own place when still in the chains).
TEST(DynamicOrder, MatchesAWalkOfEveryEntry) {
  dyn_link l(XOL_OUTPUT_SHARED);
  ASSERT_TRUE(l.ok);
  xol *in = l.add("a", ".text\n.globl f\nf: ret\n");
  ASSERT_TRUE(in && _xol_elf_link_create_dynamic_sections(in, &l.info));
  std::vector<std::string> names(3000);
  std::vector<elf_link_entry *> all;
  for (int i = 0; i < 3000; i++) {
    names[i] = "sym" + std::to_string(i);
    elf_link_entry *h = l.entry(names[i].c_str(), true);
    ASSERT_NE(h, nullptr);
    h->root.kind = link_hash_undefined;
    all.push_back(h);
  }
  for (int i = 0; i < 3000; i += 7)
    ASSERT_TRUE(xol_elf_link_record_dynamic_symbol(&l.info, all[i]));
  for (int i = 0; i < 3000; i += 21)
    _xol_elf_link_hash_hide_symbol(&l.info, all[i], true);
  ASSERT_TRUE(xol_elf_link_record_dynamic_symbol(&l.info, all[7]));
  ASSERT_TRUE(xol_elf_link_record_dynamic_symbol(&l.info, all[7]));
  // An indirect entry hands its index to its target.
  all[14]->root.kind = link_hash_indirect;
  all[14]->root.u.i.link = &all[15]->root;
  _xol_elf_link_hash_copy_indirect(&l.info, all[15], all[14]);
  ASSERT_EQ(all[14]->dynamic_symbol_index, -1);
  ASSERT_NE(all[15]->dynamic_symbol_index, -1);
  // Warning entries in the place of a dynamic entry, of one leading to an
  // entry still in the chains, and of one leading nowhere dynamic.
  xol_hash_table *tab = &l.table()->root.table;
  auto warn = [&](elf_link_entry *h, elf_link_entry *to) {
    auto *w = reinterpret_cast<elf_link_entry *>(tab->entry_constructor(nullptr, tab, h->root.root.key));
    ASSERT_NE(w, nullptr);
    w->root = h->root;
    xol_hash_replace(tab, &h->root.root, &w->root.root);
    w->root.kind = link_hash_warning;
    w->root.u.i.link = &to->root;
  };
  warn(all[28], all[28]);
  warn(all[29], all[35]);
  warn(all[30], all[31]);

  // Collects the entries handed out that hold a dynamic index.
  auto collect = [](xol_link_entry *e, void *data) {
    auto *h = reinterpret_cast<elf_link_entry *>(e);
    if (h->dynamic_symbol_index != -1)
      static_cast<std::vector<elf_link_entry *> *>(data)->push_back(h);
    return true;
  };
  std::vector<elf_link_entry *> walked;
  xol_link_hash_traverse(&l.table()->root, collect, &walked);
  std::vector<elf_link_entry *> told;
  ASSERT_TRUE(elflink::dynamic_entries_in_walk_order(l.table(), told));
  EXPECT_EQ(told, walked);
  EXPECT_EQ(std::count(told.begin(), told.end(), all[35]), 2);
  EXPECT_EQ(std::count(told.begin(), told.end(), all[28]), 1);
  EXPECT_EQ(std::count(told.begin(), told.end(), all[7]), 1);
  EXPECT_EQ(std::count(told.begin(), told.end(), all[21]), 0);

  // The traversal built on it hands out the same entries.
  std::vector<elf_link_entry *> visited;
  elflink::traverse_dynamic_entries(l.table(), collect, &visited);
  EXPECT_EQ(visited, walked);

  // An entry given an index that the table does not hold cannot be placed.
  elf_link_entry stray{};
  stray.root.root.key = "stray";
  stray.root.root.hash = all[1]->root.root.hash;
  stray.dynamic_symbol_index = -1;
  ASSERT_TRUE(xol_elf_link_record_dynamic_symbol(&l.info, &stray));
  EXPECT_FALSE(elflink::dynamic_entries_in_walk_order(l.table(), told));
  stray.dynamic_symbol_index = -1;
}

}  // namespace
