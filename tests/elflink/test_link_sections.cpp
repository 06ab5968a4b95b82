// The section side of an ELF link, on objects made by clang's assembler:
// duplicate COMDAT groups and link-once sections (the first copy stays,
// later ones point at it), a single-member group standing for a link-once
// section that defines the same symbols, kept copies of another size,
// the default treatment of relocations against discarded sections, the
// relocation test of the editing passes and INPUT_SECTION_FLAGS
// expressions.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "elflink/elf-link.h"

namespace {

std::vector<std::string> messages;

void record_einfo(const char *fmt, ...) { messages.push_back(fmt); }

// An in-process x86-64 link over objects assembled from text: each input
// is chained and its sections offered to the duplicate check in order.
struct section_link {
  xt::TempDir dir;
  xol *out = nullptr;
  xol_link_context info{};
  xol_linker_callbacks callbacks{};
  std::vector<xol *> inputs;
  bool ok = false;

  section_link() {
    messages.clear();
    callbacks.einfo = record_einfo;
    info.callback_table = &callbacks;
    info.input_tail = &info.first_input;
    out = xol_openw(dir.file("out").c_str(), "elf64-x86-64");
    ok = out && xol_set_format(out, xol_object);
    info.output_file = out;
    if (ok)
      info.link_table = out->target->new_link_table(out);
    ok = ok && info.link_table && xol_section_already_linked_table_init();
  }
  ~section_link() {
    xol_close(out);
    for (xol *d : inputs)
      xol_close(d);
    xol_section_already_linked_table_free();
  }
  // Assembles SOURCE and adds it; null on failure.  ORDER, when given,
  // reorders the sections offered to the duplicate check.
  xol *add(const std::string &name, const std::string &source,
           void (*order)(std::vector<asection *> &) = nullptr) {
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
    std::vector<asection *> secs;
    for (asection *s = d->first_section; s; s = s->next)
      secs.push_back(s);
    if (order)
      order(secs);
    for (asection *s : secs)
      out->target->handle_duplicate_section(d, s, &info);
    return d;
  }
};

bool discarded(const asection *s) { return s->out_section == xol_abs_section_ptr; }

// The group section of D whose first member is named MEMBER.
asection *group_of(xol *d, const char *member) {
  for (asection *s = d->first_section; s; s = s->next)
    if ((s->flags & SF_GROUP) && elf_section_private(s)->next_in_group &&
        strcmp(elf_section_private(s)->next_in_group->name, member) == 0)
      return s;
  return nullptr;
}

const char *const kGroupF = ".section .text.f,\"axG\",@progbits,f,comdat\n.globl f\nf: ret\n";

TEST(DuplicateSections, LaterGroupOfASignatureIsDiscarded) {
  section_link l;
  ASSERT_TRUE(l.ok);
  xol *a = l.add("a", kGroupF);
  xol *b = l.add("b", std::string(kGroupF) + "nop\n");
  ASSERT_TRUE(a && b);
  asection *ga = group_of(a, ".text.f"), *gb = group_of(b, ".text.f");
  ASSERT_TRUE(ga && gb);
  asection *ma = xol_get_section_by_name(a, ".text.f"), *mb = xol_get_section_by_name(b, ".text.f");
  EXPECT_FALSE(discarded(ga));
  EXPECT_FALSE(discarded(ma));
  EXPECT_TRUE(discarded(gb));
  EXPECT_TRUE(discarded(mb));
  EXPECT_EQ(mb->kept_copy, ga);
  // The kept group's member of the same symbols but another size is no
  // kept copy of the discarded one.
  EXPECT_EQ(_xol_elf_check_kept_section(mb, &l.info), nullptr);
  EXPECT_EQ(mb->kept_copy, nullptr);
}

TEST(DuplicateSections, KeptCopyIsTheMatchingMemberOfTheKeptGroup) {
  section_link l;
  ASSERT_TRUE(l.ok);
  xol *a = l.add("a", kGroupF);
  xol *b = l.add("b", kGroupF);
  ASSERT_TRUE(a && b);
  asection *mb = xol_get_section_by_name(b, ".text.f");
  ASSERT_TRUE(discarded(mb));
  EXPECT_EQ(_xol_elf_check_kept_section(mb, &l.info), xol_get_section_by_name(a, ".text.f"));
}

// The entry the symbols of D named NAME went to once D's symbols are added.
elf_link_entry *entry_of(xol *d, const char *name) {
  elf_private_data *td = elf_private(d);
  elf_host_shdr *h = &td->symbol_table_header;
  size_t count = h->entsize ? h->size / h->entsize : 0;
  for (size_t i = h->info; td->global_symbol_entries && i < count; i++) {
    elf_link_entry *e = td->global_symbol_entries[i - h->info];
    if (e && strcmp(e->root.root.key, name) == 0)
      return e;
  }
  return nullptr;
}

// The duplicate check has looked up the group signatures of an input when
// its symbols are added: the signature symbols meet the entries of their
// names all the same, whichever input defines or refers to them first.
TEST(DuplicateSections, SignatureSymbolsMeetTheEntriesOfTheirNames) {
  const std::string use_f = ".text\n.globl main\nmain: call f\nret\n";
  const std::string local_sig = ".section .text.g,\"axG\",@progbits,g,comdat\ng: ret\n";
  const std::string group_h = ".section .text.h,\"axG\",@progbits,h,comdat\n.weak h\nh: ret\n";
  struct {
    const char *title;
    std::vector<std::string> sources;
  } cases[] = {
      {"defined twice", {kGroupF, kGroupF}},
      {"referred to first", {use_f, kGroupF, kGroupF}},
      {"after a group of a local signature", {local_sig + kGroupF, use_f, local_sig + kGroupF}},
      {"among other groups", {group_h + kGroupF, use_f, kGroupF + group_h}},
  };
  for (const auto &c : cases) {
    section_link l;
    ASSERT_TRUE(l.ok);
    std::vector<xol *> ds;
    for (size_t i = 0; i < c.sources.size(); i++) {
      xol *d = l.add("in" + std::to_string(i), c.sources[i]);
      ASSERT_TRUE(d) << c.title;
      ASSERT_TRUE(xol_elf_link_add_symbols(d, &l.info)) << c.title;
      ds.push_back(d);
    }
    auto *f = reinterpret_cast<elf_link_entry *>(
        xol_link_hash_lookup(l.info.link_table, "f", false, false, false));
    ASSERT_TRUE(f) << c.title;
    EXPECT_EQ(f->root.kind, link_hash_defined) << c.title;
    for (xol *d : ds)
      if (elf_link_entry *e = entry_of(d, "f"))
        EXPECT_EQ(e, f) << c.title << " " << d->file_name;
  }
}

struct once_case {
  const char *title;
  const char *first, *second;
  bool first_is_group;   // which of the two is discarded, and what it keeps
  bool second_discarded;
};

const char *const kGroupK = ".section .text.k,\"axG\",@progbits,k,comdat\n.globl k\nk: ret\n";
const char *const kOnceK = ".section .gnu.linkonce.t.k,\"ax\",@progbits\n.globl k\nk: ret\n";
const char *const kOnceK2 =
    ".section .gnu.linkonce.t.k,\"ax\",@progbits\n.globl k, k2\nk: ret\nk2: ret\n";

class SingleMemberGroups : public ::testing::TestWithParam<once_case> {};

TEST_P(SingleMemberGroups, StandForLinkOnceSectionsOfTheSameSymbols) {
  const once_case &c = GetParam();
  section_link l;
  ASSERT_TRUE(l.ok);
  xol *a = l.add("a", c.first);
  xol *b = l.add("b", c.second);
  ASSERT_TRUE(a && b);
  asection *once = xol_get_section_by_name(c.first_is_group ? b : a, ".gnu.linkonce.t.k");
  asection *member = xol_get_section_by_name(c.first_is_group ? a : b, ".text.k");
  ASSERT_TRUE(once && member);
  if (!c.second_discarded) {
    EXPECT_FALSE(discarded(once));
    EXPECT_FALSE(discarded(member));
    return;
  }
  if (c.first_is_group) {
    EXPECT_TRUE(discarded(once));
    EXPECT_EQ(once->kept_copy, member);
    EXPECT_FALSE(discarded(member));
  } else {
    EXPECT_TRUE(discarded(member));
    EXPECT_TRUE(discarded(group_of(b, ".text.k")));
    EXPECT_EQ(member->kept_copy, once);
    EXPECT_FALSE(discarded(once));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Elf, SingleMemberGroups,
    ::testing::Values(once_case{"group_then_link_once", kGroupK, kOnceK, true, true},
                      once_case{"link_once_then_group", kOnceK, kGroupK, false, true},
                      once_case{"other_symbols_keep_both", kGroupK, kOnceK2, true, false}),
    [](const ::testing::TestParamInfo<once_case> &i) { return std::string(i.param.title); });

TEST(DuplicateSections, ReadOnlyLinkOnceGoesWithTheCodeOfItsKey) {
  const char *text = ".section .gnu.linkonce.t.x,\"ax\",@progbits\n.globl x\nx: ret\n";
  const char *data = ".section .gnu.linkonce.r.x,\"a\",@progbits\n.byte 1\n";
  {
    section_link l;
    ASSERT_TRUE(l.ok);
    ASSERT_TRUE(l.add("a", text));
    xol *b = l.add("b", data);
    ASSERT_TRUE(b);
    EXPECT_TRUE(discarded(xol_get_section_by_name(b, ".gnu.linkonce.r.x")));
  }
  {
    section_link l;
    ASSERT_TRUE(l.ok);
    xol *a = l.add("a", std::string(text) + data);
    ASSERT_TRUE(a);
    EXPECT_FALSE(discarded(xol_get_section_by_name(a, ".gnu.linkonce.r.x")));
  }
}

// Groups of many signatures, met in section order, in reverse and out of
// it: every later copy of a signature goes to the first one, whatever
// order an input's groups are offered in.
TEST(DuplicateSections, ManyGroupsOfAnInputInAnyOrder) {
  auto groups = [](int from, int to) {
    std::string text;
    for (int i = from; i < to; i++) {
      std::string n = "sig" + std::to_string(i);
      text += ".section .text." + n + ",\"axG\",@progbits," + n + ",comdat\n.globl " + n +
              "\n" + n + ": ret\n";
      if (i % 3 == 0)
        text += ".section .gnu.linkonce.t.once" + std::to_string(i) + ",\"ax\",@progbits\nret\n";
    }
    return text;
  };
  using order_fn = void (*)(std::vector<asection *> &);
  const struct {
    const char *title;
    order_fn order;
  } cases[] = {
      {"in order", nullptr},
      {"reversed", [](std::vector<asection *> &v) { std::reverse(v.begin(), v.end()); }},
      {"from the middle",
       [](std::vector<asection *> &v) { std::rotate(v.begin(), v.begin() + v.size() / 2, v.end()); }},
      {"every other first",
       [](std::vector<asection *> &v) {
         std::vector<asection *> split;
         for (size_t odd = 0; odd < 2; odd++)
           for (size_t i = odd; i < v.size(); i += 2)
             split.push_back(v[i]);
         v = split;
       }},
  };
  for (const auto &c : cases) {
    section_link l;
    ASSERT_TRUE(l.ok);
    xol *a = l.add("a", groups(0, 12));
    xol *b = l.add("b", groups(6, 20), c.order);
    xol *d = l.add("d", groups(0, 20), c.order);
    ASSERT_TRUE(a && b && d) << c.title;
    for (int i = 0; i < 20; i++) {
      std::string member = ".text.sig" + std::to_string(i);
      xol *owner = i < 12 ? a : b;
      asection *kept = group_of(owner, member.c_str());
      ASSERT_TRUE(kept) << c.title << " " << i;
      EXPECT_FALSE(discarded(kept)) << c.title << " " << i;
      for (xol *later : {b, d}) {
        if (later == owner || (later == b && i < 6))
          continue;
        asection *g = group_of(later, member.c_str());
        ASSERT_TRUE(g) << c.title << " " << i;
        EXPECT_TRUE(discarded(g)) << c.title << " " << i << " " << later->file_name;
        asection *m = xol_get_section_by_name(later, member.c_str());
        EXPECT_TRUE(discarded(m)) << c.title << " " << i;
        EXPECT_EQ(m->kept_copy, kept) << c.title << " " << i;
      }
    }
    EXPECT_TRUE(messages.empty()) << c.title;
  }
}

TEST(DiscardedSections, DefaultActions) {
  section_link l;
  ASSERT_TRUE(l.ok);
  xol *a = l.add("a", ".section .debug_info,\"\",@progbits\n.byte 0\n"
                      ".section .eh_frame,\"a\",@unwind\n.byte 0\n"
                      ".section .gcc_except_table,\"a\",@progbits\n.byte 0\n"
                      ".text\nret\n");
  ASSERT_TRUE(a);
  const struct {
    const char *name;
    unsigned action;
  } cases[] = {{".debug_info", 2}, {".eh_frame", 0}, {".gcc_except_table", 0}, {".text", 3}};
  const elf_backend_table *be = elf_backend(l.out);
  ASSERT_TRUE(be->action_discarded);
  for (const auto &c : cases) {
    asection *s = xol_get_section_by_name(a, c.name);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(be->action_discarded(s), c.action) << c.name;
  }
}

TEST(DiscardedSections, RelocationAgainstADeletedSymbol) {
  section_link l;
  ASSERT_TRUE(l.ok);
  ASSERT_TRUE(l.add("a", kGroupF));
  // B's own copy of the group is discarded; its .data refers to it through
  // the section, and to its kept .text through another local.
  xol *b = l.add("b", std::string(kGroupF) +
                          ".text\nkeep: ret\n"
                          ".data\n.quad .text.f\n.quad 0\n.quad keep\n");
  ASSERT_TRUE(b);
  asection *data = xol_get_section_by_name(b, ".data");
  ASSERT_TRUE(data && data->reloc_count == 2);
  reloc_cookie cookie;
  ASSERT_TRUE(init_reloc_cookie_for_section(&cookie, &l.info, data));
  EXPECT_TRUE(xol_elf_reloc_symbol_deleted_p(0, &cookie));
  EXPECT_FALSE(xol_elf_reloc_symbol_deleted_p(8, &cookie));
  EXPECT_FALSE(xol_elf_reloc_symbol_deleted_p(16, &cookie));
  EXPECT_FALSE(xol_elf_reloc_symbol_deleted_p(24, &cookie));
  fini_reloc_cookie(&cookie, b, data);
}

TEST(SectionFlagExpressions, RequiredAndForbiddenFlags) {
  section_link l;
  ASSERT_TRUE(l.ok);
  xol *a = l.add("a", ".text\nret\n.section .rodata,\"a\"\n.byte 1\n.data\n.byte 2\n");
  ASSERT_TRUE(a);
  xol_flag_word without_write{1, "SHF_WRITE", false, nullptr};
  xol_flag_word with_alloc{0, "SHF_ALLOC", false, &without_write};
  xol_flag_info expr{0, 0, &with_alloc, false};
  const struct {
    const char *name;
    bool matches;
  } cases[] = {{".text", true}, {".rodata", true}, {".data", false}};
  for (const auto &c : cases)
    EXPECT_EQ(l.out->target->match_section_flags(&l.info, &expr, xol_get_section_by_name(a, c.name)),
              c.matches)
        << c.name;
  EXPECT_TRUE(expr.initialized && with_alloc.valid && without_write.valid);
  EXPECT_EQ(expr.only_with_flags, 0x2u);
  EXPECT_EQ(expr.not_with_flags, 0x1u);

  xol_flag_word bogus{0, "SHF_BOGUS", false, nullptr};
  xol_flag_info bad{0, 0, &bogus, false};
  messages.clear();
  EXPECT_FALSE(xol_elf_lookup_section_flags(&l.info, &bad, xol_get_section_by_name(a, ".text")));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "unrecognized INPUT_SECTION_FLAG %s\n");
}

}  // namespace

namespace {

// Sets sh_size of section NAME of the ELF64 object BYTES.
bool set_section_size(std::vector<uint8_t> &b, const std::string &name, uint64_t size) {
  auto get = [&](uint64_t at, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++)
      v |= uint64_t(b.at(at + i)) << (8 * i);
    return v;
  };
  uint64_t shoff = get(0x28, 8), shnum = get(0x3c, 2), shstrndx = get(0x3e, 2);
  uint64_t names = get(shoff + 64 * shstrndx + 0x18, 8);
  for (uint64_t i = 0; i < shnum; i++) {
    uint64_t h = shoff + 64 * i;
    if (std::string(reinterpret_cast<const char *>(&b.at(names + get(h, 4)))) != name)
      continue;
    for (unsigned k = 0; k < 8; k++)
      b.at(h + 0x20 + k) = static_cast<uint8_t>(size >> (8 * k));
    return true;
  }
  return false;
}

struct oversized_case {
  const char *title;
  const char *options;   // of the link
  uint64_t size;         // given to .data
};

class OversizedSections : public ::testing::TestWithParam<oversized_case> {};

// A section that claims more bytes than its file holds makes no buffer of
// that size: the link fails with the message, without a crash.
TEST_P(OversizedSections, FailTheLinkWithoutABufferOfTheirSize) {
  const oversized_case &c = GetParam();
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile(".text\n.globl _start\n_start: ret\n.data\n.long 1\n", "s.s", "-c",
                          dir.file("s.o"), dir));
  std::vector<uint8_t> b = xt::read_bytes(dir.file("s.o"));
  ASSERT_TRUE(set_section_size(b, ".data", c.size));
  xt::write_bytes(dir.file("big.o"), b);
  xt::RunResult r = xt::run(xt::quote(xt::tool_path("xol-link")) + " " + c.options + " -o " +
                            xt::quote(dir.file("out")) + " " + xt::quote(dir.file("big.o")) +
                            " 2>&1");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("big.o(.data) section size"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("is larger than file size"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("terminate"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Elf, OversizedSections,
    ::testing::Values(oversized_case{"all_ones", "-static", ~uint64_t(0)},
                      oversized_case{"four_gigabytes", "-static", 0xffffffffull},
                      oversized_case{"generic_linker", "--oformat binary", 0x6ff17fd5c6f0fbf4ull}),
    [](const ::testing::TestParamInfo<oversized_case> &i) { return std::string(i.param.title); });

}  // namespace
