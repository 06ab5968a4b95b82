// Sections and symbols: creation, names, the standard sections, lookup,
// contents with their bounds, class letters, the flag printer and
// minisymbols.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/libxol.h"

namespace {

int g_hook_failures;  // the section hook fails this many more times

// Runs for each section created on a g_vec descriptor. While g_hook_failures is positive it uses
// up one count and fails as if out of memory, then hands over to the generic hook, so a count of 1
// fails one creation and lets the retry through.
bool flaky_hook(xol *d, asection *sec) {
  if (g_hook_failures > 0) {
    g_hook_failures--;
    xol_set_error(xol_error_no_memory);
    return false;
  }
  return _xol_generic_new_section_hook(d, sec);
}

// Handed out by test_read_symtab; the minisymbol test fills these before it reads the table.
asymbol *g_syms[3];
// Size in bytes: three symbol pointers plus the null terminator, matching the four slots
// test_read_symtab writes.
long test_symtab_size(xol *) { return 4 * sizeof(asymbol *); }
// The caller's array must hold four pointers. The returned count leaves out the terminator.
long test_read_symtab(xol *, asymbol **array) {
  for (int i = 0; i < 3; i++)
    array[i] = g_syms[i];
  array[3] = nullptr;
  return 3;
}

const xol_target g_vec = [] {
  xol_target t = xol_internal::stub_target("generic-test", xol_target_unknown_flavour,
                                           XOL_ENDIAN_LITTLE, XOL_ENDIAN_LITTLE, 0xff, 0xffffffff,
                                           0, '/', 15, 1);
  xol_internal::use_generic_section_ops(t);
  // Assigned after the generic section operations, so the failing hook is the one that stays in
  // effect.
  t.section_created = flaky_hook;
  t.start_object = _xol_bool_xol_true;
  t.write_object = _xol_bool_xol_true;
  t.local_label_name_test = xol_generic_is_local_label_name;
  t.symtab_size = test_symtab_size;
  t.read_symtab = test_read_symtab;
  return t;
}();

// Gives each test its own output descriptor on a temporary file, with g_vec put in place before
// the format is set. Since dir_ is a member, it is destroyed only after TearDown has closed the
// descriptor.
class Sections : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is a global, so a test that stopped early could otherwise leave failures pending
    // for the next one.
    g_hook_failures = 0;
    out_ = dir_.file("out");
    d_ = xol_openw(out_.c_str(), nullptr);
    ASSERT_NE(d_, nullptr);
    d_->target = &g_vec;
    ASSERT_TRUE(xol_set_format(d_, xol_object));
  }
  void TearDown() override {
    // A test that closes the descriptor itself has to set d_ to null, or it would be closed a
    // second time here.
    if (d_)
      xol_close(d_);
  }
  xt::TempDir dir_;
  std::string out_;
  xol *d_ = nullptr;
};

TEST_F(Sections, CreationIndexesAndIds) {
  // Ids come from one counter for the whole process while indexes restart for each descriptor, so
  // ids are checked relative to the value read here and indexes against fixed numbers.
  unsigned id = xol_next_section_id;
  asection *text = xol_make_section_with_flags(d_, ".text", SF_CODE);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->index, 0u);
  EXPECT_EQ(text->id, id);
  EXPECT_EQ(text->owner, d_);
  EXPECT_EQ(text->flags, SF_CODE);
  ASSERT_NE(text->symbol, nullptr);
  EXPECT_EQ(text->symbol_slot, &text->symbol);
  EXPECT_EQ(text->symbol->section, text);
  EXPECT_EQ(text->symbol->flags, SYF_SECTION_SYM);
  EXPECT_STREQ(text->symbol->name, ".text");
  EXPECT_EQ(text->symbol->owner, d_);

  asection *data = xol_make_section(d_, ".data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->index, 1u);
  EXPECT_EQ(data->id, id + 1);
  EXPECT_EQ(xol_next_section_id, id + 2);
  EXPECT_EQ(d_->section_count, 2u);
  EXPECT_EQ(d_->first_section, text);
  EXPECT_EQ(d_->last_section, data);
  EXPECT_EQ(text->next, data);
  EXPECT_EQ(data->prev, text);

  /* Existing and standard names give null without a new error code.  */
  xol_set_error(xol_error_no_error);
  EXPECT_EQ(xol_make_section(d_, ".text"), nullptr);
  EXPECT_EQ(xol_make_section(d_, "*ABS*"), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_no_error);
  EXPECT_EQ(d_->section_count, 2u);
  // The old-way call differs from xol_make_section on a name in use: it returns the existing
  // section rather than null, and adds nothing.
  EXPECT_EQ(xol_make_section_old_way(d_, ".text"), text);
  EXPECT_EQ(d_->section_count, 2u);
}

// Three sections share one name. Plain lookup has to return the first made, while the linker
// lookup passes over a and b because only c carries SF_LINKER_CREATED.
TEST_F(Sections, DuplicatesChainFromTheOldest) {
  asection *a = xol_make_section(d_, ".text");
  asection *b = xol_make_section_anyway(d_, ".text");
  asection *c = xol_make_section_anyway_with_flags(d_, ".text", SF_LINKER_CREATED);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a, b);
  EXPECT_EQ(d_->section_count, 3u);
  EXPECT_EQ(xol_get_section_by_name(d_, ".text"), a);
  std::vector<asection *> chain;
  // A null descriptor keeps the walk among the sections of one descriptor. The length and the
  // first entry are checked, but not the order of b and c within the chain.
  for (asection *s = a; s != nullptr; s = xol_get_next_section_by_name(nullptr, s))
    chain.push_back(s);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], a);
  EXPECT_EQ(xol_get_linker_section(d_, ".text"), c);
  // The predicate compares addresses with b, passed as the user argument, so it reaches a
  // duplicate that lookup by name alone would not return.
  EXPECT_EQ(xol_get_section_by_name_if(
                d_, ".text", [](xol *, asection *s, void *arg) { return s == arg; }, b),
            b);
  EXPECT_EQ(xol_get_section_by_name(d_, ".nothing"), nullptr);

  /* The list order is creation order.  */
  EXPECT_EQ(d_->first_section, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->next, c);
  int n = 0;
  xol_map_over_sections(d_, [](xol *, asection *, void *arg) { ++*static_cast<int *>(arg); }, &n);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(xol_sections_find_if(
                d_, [](xol *, asection *s, void *) { return (s->flags & SF_LINKER_CREATED) != 0; },
                nullptr),
            c);
}

TEST_F(Sections, NextByNameAcrossInputs) {
  xt::TempDir dir;
  xol *in2 = xol_openw(dir.file("in2").c_str(), nullptr);
  ASSERT_NE(in2, nullptr);
  in2->target = &g_vec;
  asection *a = xol_make_section(d_, ".x");
  asection *b = xol_make_section(in2, ".x");
  // Joins the two descriptors as linker inputs: when d_ has no further ".x", the search moves on
  // to in2 and finds b.
  d_->link_next = in2;
  EXPECT_EQ(xol_get_next_section_by_name(d_, a), b);
  EXPECT_EQ(xol_get_next_section_by_name(in2, b), nullptr);

  /* A link output's link_next is its link hash table: never walked as a
     descriptor.  */
  int fake_table = 0;
  // The pointer leads to a plain int, so following it as a descriptor would read unrelated memory.
  // The linker_output flag is what tells the walk to stop.
  d_->link_next = &fake_table;
  d_->linker_output = 1;
  EXPECT_EQ(xol_get_next_section_by_name(d_, a), nullptr);
  d_->linker_output = 0;
  d_->link_next = in2;
  // Now the link output is met along the chain instead of at its start. in2 still owns a section
  // named ".x", so null shows that it is not searched at all.
  in2->linker_output = 1;
  in2->link_next = &fake_table;
  EXPECT_EQ(xol_get_next_section_by_name(d_, a), nullptr);
  // Both links are cleared before the close: fake_table is a local, and d_ lives on until TearDown
  // and must not point at a closed descriptor.
  in2->linker_output = 0;
  in2->link_next = nullptr;
  d_->link_next = nullptr;
  xol_close(in2);
}

// The four standard sections take ids 0 to 3, belong to no descriptor and are their own output
// section. Every descriptor shares them, so asking for one by name must not change it.
TEST_F(Sections, StandardSectionsStayLibraryWide) {
  for (int i = 0; i < 4; i++) {
    asection *std = &_xol_std_section[i];
    EXPECT_EQ(std->id, (unsigned)i);
    EXPECT_EQ(std->out_section, std);
    EXPECT_EQ(std->owner, nullptr);
    EXPECT_TRUE(std->gc_keep);
    EXPECT_EQ(std->symbol_slot, &std->symbol);
    EXPECT_STREQ(std->symbol->name, std->name);
    EXPECT_EQ(std->symbol->section, std);
    EXPECT_EQ(std->symbol->flags, SYF_SECTION_SYM);
  }
  EXPECT_STREQ(_xol_std_section[0].name, "*COM*");
  EXPECT_EQ(_xol_std_section[0].flags, SF_IS_COMMON);
  EXPECT_STREQ(_xol_std_section[3].name, "*IND*");

  // Saved so that the requests below can be shown to leave the shared section's symbol and backend
  // data alone, and to add nothing to the section list of d_.
  asymbol *before = xol_und_section_ptr->symbol;
  void *backend = xol_und_section_ptr->backend_data;
  EXPECT_EQ(xol_make_section_old_way(d_, "*UND*"), xol_und_section_ptr);
  EXPECT_EQ(xol_make_section_old_way(d_, "*COM*"), xol_com_section_ptr);
  EXPECT_EQ(d_->section_count, 0u);
  EXPECT_EQ(d_->first_section, nullptr);
  EXPECT_EQ(xol_und_section_ptr->symbol, before);
  EXPECT_EQ(xol_und_section_ptr->symbol->owner, nullptr);
  EXPECT_EQ(xol_und_section_ptr->backend_data, backend);
  EXPECT_EQ(xol_und_section_ptr->owner, nullptr);
}

// A failing hook must undo the whole creation: the count, the id counter and the name lookup all
// have to look as if the call was never made. A leftover name entry would make the old-way retry
// return an unfinished section.
TEST_F(Sections, FailedHookLeavesNoHalfMadeSection) {
  unsigned id = xol_next_section_id;
  g_hook_failures = 1;
  EXPECT_EQ(xol_make_section_old_way(d_, ".data"), nullptr);
  EXPECT_EQ(d_->section_count, 0u);
  EXPECT_EQ(xol_next_section_id, id);
  EXPECT_EQ(xol_get_section_by_name(d_, ".data"), nullptr);
  /* The next try makes a whole section.  */
  asection *s = xol_make_section_old_way(d_, ".data");
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s->symbol, nullptr);
  EXPECT_EQ(d_->first_section, s);
  EXPECT_EQ(d_->section_count, 1u);
  EXPECT_EQ(xol_get_section_by_name(d_, ".data"), s);

  // The same holds for a duplicate name: after the failure, the walk from s must find no second
  // ".data".
  g_hook_failures = 1;
  EXPECT_EQ(xol_make_section_anyway(d_, ".data"), nullptr);
  EXPECT_EQ(xol_get_next_section_by_name(nullptr, s), nullptr);
  // One failure is pending, so the first ".bss" attempt uses it up and the second succeeds, giving
  // two sections in total with ".data".
  g_hook_failures = 1;
  EXPECT_EQ(xol_make_section_with_flags(d_, ".bss", 0), nullptr);
  EXPECT_EQ(xol_get_section_by_name(d_, ".bss"), nullptr);
  EXPECT_NE(xol_make_section_with_flags(d_, ".bss", 0), nullptr);
  EXPECT_EQ(d_->section_count, 2u);
}

TEST_F(Sections, UniqueNamesAndRename) {
  int count = 7;
  // The count is both input and output: it gives the first suffix to try and comes back one past
  // the suffix used, here 7 and then 8. The caller frees the returned name.
  char *n = xol_get_unique_section_name(d_, ".text", &count);
  EXPECT_STREQ(n, ".text.7");
  EXPECT_EQ(count, 8);
  free(n);
  ASSERT_NE(xol_make_section(d_, ".text.7"), nullptr);
  // With ".text.7" now taken, the search starting at 7 moves on to 8 and leaves 9 in the count.
  count = 7;
  n = xol_get_unique_section_name(d_, ".text", &count);
  EXPECT_STREQ(n, ".text.8");
  EXPECT_EQ(count, 9);
  free(n);
  // Without a counter, numbering starts at 1.
  n = xol_get_unique_section_name(d_, ".data", nullptr);
  EXPECT_STREQ(n, ".data.1");
  free(n);
  count = 999999;
  n = xol_get_unique_section_name(d_, ".t", &count);
  EXPECT_STREQ(n, ".t.999999");
  free(n);
  // A negative count ends the process with status 1, so the call is made in a child process by the
  // death test.
  count = -5;
  EXPECT_EXIT(xol_get_unique_section_name(d_, ".t", &count), ::testing::ExitedWithCode(1),
              "internal error");

  asection *s = xol_get_section_by_name(d_, ".text.7");
  // Renaming has to move the name table entry as well as change the name field, or lookup would
  // still find the section under its old name.
  xol_rename_section(s, ".renamed");
  EXPECT_EQ(xol_get_section_by_name(d_, ".renamed"), s);
  EXPECT_EQ(xol_get_section_by_name(d_, ".text.7"), nullptr);
  EXPECT_STREQ(s->name, ".renamed");
}

TEST_F(Sections, WritingContents) {
  asection *s = xol_make_section_with_flags(d_, ".data", SF_HAS_CONTENTS | SF_DATA);
  asection *bss = xol_make_section_with_flags(d_, ".bss", SF_ALLOC);
  ASSERT_TRUE(s && bss);
  ASSERT_TRUE(xol_set_section_size(s, 16));
  ASSERT_TRUE(xol_set_section_size(bss, 16));
  // Section offset 0 lands at file offset 4, so the 16 bytes take up file offsets 4 to 19.
  s->contents_pos = 4;
  unsigned char data[16];
  for (int i = 0; i < 16; i++)
    data[i] = (unsigned char)(0xa0 + i);

  struct Case {
    xol_file_ptr offset;
    xol_size_type count;
    bool ok;
  };
  // Bounds are checked without trusting offset + count, which can wrap: 8 + (UINT64_MAX - 7) is 0
  // in 64 bits and would seem to fit in 16. An empty write is accepted at the very end, offset 16,
  // but not beyond it at 17.
  const Case cases[] = {
      {8, 16, false}, {17, 0, false}, {0, 17, false}, {-1, 1, false},
      {INT64_MAX, UINT64_MAX - 2, false}, {8, UINT64_MAX - 7, false}, {16, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(xol_set_section_contents(d_, s, data, c.offset, c.count), c.ok);
    if (!c.ok)
      EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  }
  // The range fits the 16-byte section, so the refusal comes from the missing SF_HAS_CONTENTS and
  // carries its own error code.
  EXPECT_FALSE(xol_set_section_contents(d_, bss, data, 0, 4));
  EXPECT_EQ(xol_get_error(), xol_error_no_contents);

  // Cleared first because the accepted empty write in the table may already have set it; the check
  // below then belongs to this write alone.
  d_->output_begun = 0;
  ASSERT_TRUE(xol_set_section_contents(d_, s, data, 0, 16));
  EXPECT_TRUE(d_->output_begun);
  // Once output has begun the layout is frozen: resizing and all three ways of creating a section
  // are refused.
  EXPECT_FALSE(xol_set_section_size(s, 32));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_EQ(xol_make_section(d_, ".late"), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_EQ(xol_make_section_anyway(d_, ".late"), nullptr);
  EXPECT_EQ(xol_make_section_old_way(d_, ".late"), nullptr);

  /* Contents kept in memory follow the write.  */
  unsigned char mem[16] = {};
  s->contents = mem;
  // Source bytes 2 to 5 go to section offset 2, so mem[2] to mem[5] become 0xa2 to 0xa5 and mem[6]
  // stays 0.
  ASSERT_TRUE(xol_set_section_contents(d_, s, data + 2, 2, 4));
  EXPECT_EQ(mem[2], 0xa2);
  EXPECT_EQ(mem[5], 0xa5);
  EXPECT_EQ(mem[6], 0);
  // Source and destination are the same memory here. The bytes equal those already written, so the
  // file check below still sees the full 0xa0 to 0xaf run.
  ASSERT_TRUE(xol_set_section_contents(d_, s, mem + 2, 2, 4));  // already in place
  // mem is a local array, so the section lets go of it before the descriptor is closed.
  s->contents = nullptr;

  // Closed here rather than in TearDown so that the finished file can be read back; the null d_
  // keeps TearDown from closing it again.
  ASSERT_TRUE(xol_close(d_));
  d_ = nullptr;
  std::vector<uint8_t> bytes = xt::read_bytes(out_);
  ASSERT_GE(bytes.size(), 20u);
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(bytes[4 + i], 0xa0 + i) << i;

  /* A read-only descriptor refuses writes.  */
  xol *r = xol_openr(out_.c_str(), nullptr);
  ASSERT_NE(r, nullptr);
  r->target = &g_vec;
  asection *rs = xol_make_section_with_flags(r, ".data", SF_HAS_CONTENTS);
  rs->size = 16;
  // The section has contents and the single byte is in range, which leaves the read-only
  // descriptor as the reason for the refusal.
  EXPECT_FALSE(xol_set_section_contents(r, rs, data, 0, 1));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  xol_close(r);
}

TEST(SectionContents, Reading) {
  xt::TempDir dir;
  std::string path = dir.file("in");
  std::string text = "0123456789abcdefghijklmnop";
  xt::write_file(path, text);
  xol *r = xol_openr(path.c_str(), nullptr);
  ASSERT_NE(r, nullptr);
  r->target = &g_vec;
  g_hook_failures = 0;
  asection *s = xol_make_section_with_flags(r, ".data", SF_HAS_CONTENTS);
  ASSERT_NE(s, nullptr);
  // Eight bytes from file offset 10 make the section's contents "abcdefgh"; reading 6 from offset
  // 2 therefore gives "cdefgh".
  s->size = 8;
  s->contents_pos = 10;

  char buf[32];
  memset(buf, 'z', sizeof buf);
  ASSERT_TRUE(xol_get_section_contents(r, s, buf, 2, 6));
  EXPECT_EQ(std::string(buf, 6), "cdefgh");
  EXPECT_TRUE(xol_get_section_contents(r, s, buf, 8, 0));
  // 4 + 5 is 9, one past the size of 8, whereas the empty read at offset 8 above is allowed.
  EXPECT_FALSE(xol_get_section_contents(r, s, buf, 4, 5));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  EXPECT_FALSE(xol_get_section_contents(r, s, buf, INT64_MAX, UINT64_MAX));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  /* The generic reader checks its own bounds.  */
  EXPECT_FALSE(_xol_generic_get_section_contents(r, s, buf, 7, 2));
  // The generic reader reports its own failure as an invalid operation, while the front end
  // reports a bad value for the same kind of mistake.
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_FALSE(_xol_generic_get_section_contents(r, s, buf, 1, UINT64_MAX));
  /* The stored size limits an input section, not the current one.  */
  s->raw_size = 4;
  // Five bytes would fit the size of 8 but not the raw size of 4. Setting raw_size back to 0 makes
  // size the limit again.
  EXPECT_FALSE(xol_get_section_contents(r, s, buf, 0, 5));
  ASSERT_TRUE(xol_get_section_contents(r, s, buf, 0, 4));
  EXPECT_EQ(std::string(buf, 4), "abcd");
  s->raw_size = 0;
  /* A section running past the end of the file gives a short read.  */
  s->size = 100;
  // The enlarged size lets the range through, but the read starts at file offset 20 of a 26-byte
  // file, so only 6 of the 20 bytes exist.
  EXPECT_FALSE(xol_get_section_contents(r, s, buf, 10, 20));
  s->size = 8;

  s->compress_state = 1;
  // The handler is silenced around the refused read of a section with a compress state, and put
  // back right after because it is not tied to this descriptor.
  xol_error_handler_type old = xol_set_error_handler([](const char *, va_list) {});
  EXPECT_FALSE(xol_get_section_contents(r, s, buf, 0, 1));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  xol_set_error_handler(old);
  s->compress_state = 0;

  /* Constructors and sections without contents read as zeros.  */
  s->flags = SF_CONSTRUCTOR | SF_HAS_CONTENTS;
  memset(buf, 'z', sizeof buf);
  // Offset 100 lies far beyond the size of 8 and still succeeds, so a constructor section is
  // zero-filled before any bounds check. The 'z' in the fourth byte shows that only the 3 bytes
  // asked for were written.
  ASSERT_TRUE(xol_get_section_contents(r, s, buf, 100, 3));
  EXPECT_EQ(std::string(buf, 4), std::string("\0\0\0z", 4));
  s->flags = SF_ALLOC;
  memset(buf, 'z', sizeof buf);
  ASSERT_TRUE(xol_get_section_contents(r, s, buf, 0, 8));
  EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));
  // Unlike a constructor section, one without contents still has its bounds checked: 9 bytes
  // exceed the size of 8.
  EXPECT_FALSE(xol_get_section_contents(r, s, buf, 0, 9));

  /* In-memory contents.  */
  unsigned char mem[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  s->flags = SF_HAS_CONTENTS | SF_IN_MEMORY;
  s->contents = mem;
  ASSERT_TRUE(xol_get_section_contents(r, s, buf, 6, 2));
  EXPECT_EQ(buf[0], 7);
  s->contents = nullptr;
  // With SF_IN_MEMORY set but no buffer, the read fails and also drops the flag, so the section no
  // longer claims to be in memory.
  EXPECT_FALSE(xol_get_section_contents(r, s, buf, 0, 1));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_EQ(s->flags & SF_IN_MEMORY, 0u);

  /* A section of a descriptor that is only read cannot be resized.  */
  r->output_begun = 1;
  EXPECT_FALSE(xol_set_section_size(s, 2));
  // Value-initialised, so its owner is null; resizing has to refuse a section that belongs to no
  // descriptor.
  asection orphan{};
  EXPECT_FALSE(xol_set_section_size(&orphan, 2));
  xol_close(r);
}

TEST(SectionIds, FirstSectionOfTheProcessIs16) {
  // Earlier tests in the same process advance the id counter, so the first run only starts a fresh
  // copy of this program, limited to this test. The environment variable sends that copy on to the
  // real checks below.
  if (getenv("XOL_FRESH_PROCESS") == nullptr) {
    // The path names this process by number because /proc/self would refer to whichever process
    // resolves it, not to the test program.
    xt::RunResult rr = xt::run(
        "XOL_FRESH_PROCESS=1 /proc/" + std::to_string(getpid()) +
        "/exe --gtest_filter=SectionIds.FirstSectionOfTheProcessIs16 2>&1");
    EXPECT_EQ(rr.status, 0) << rr.out;
    // A filter that matches nothing can also exit with status 0, so the output must show that one
    // test really passed.
    EXPECT_NE(rr.out.find("[  PASSED  ] 1 test"), std::string::npos) << rr.out;
    return;
  }
  EXPECT_EQ(xol_next_section_id, 16u);
  xt::TempDir dir;
  xol *d = xol_openw(dir.file("o").c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  d->target = &g_vec;
  asection *s = xol_make_section(d, ".text");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->id, 16u);
  EXPECT_EQ(s->index, 0u);
  xol_close_all_done(d);
}

/* ------------------------------------------------------------------ */
/* Symbols.                                                            */

struct ClassCase {
  const char *what;
  const char *section;  // "*UND*" etc. for the standard ones, else a new section
  // Applied only to sections the test creates; the standard ones keep their own flags.
  uint32_t sec_flags;
  uint32_t sym_flags;
  char want;
};

// Joins the fixture with the table, so every row runs on a new descriptor and section names can
// repeat between rows.
class SymClass : public Sections, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(SymClass, Letter) {
  const ClassCase &c = GetParam();
  asection *sec = nullptr;
  if (c.section != nullptr) {
    sec = xol_make_section_old_way(d_, c.section);
    ASSERT_NE(sec, nullptr);
    // Standard sections are shared and have no owner, so this check keeps the test from
    // overwriting their flags for the rest of the process.
    if (sec->owner == d_)
      sec->flags = c.sec_flags;
  }
  asymbol *sym = d_->target->new_symbol(d_);
  ASSERT_NE(sym, nullptr);
  EXPECT_EQ(sym->owner, d_);
  sym->name = "s";
  sym->section = sec;
  sym->flags = c.sym_flags;
  sym->value = 0x10;
  EXPECT_EQ(xol_decode_symclass(sym), c.want) << c.what;
  xol_symbol_summary info{};
  xol_symbol_info(sym, &info);
  EXPECT_EQ(info.type, c.want);
  EXPECT_STREQ(info.name, "s");
  // The symbol holds 0x10 in every row, but the summary must give 0 for the undefined classes,
  // such as 'U', 'w' and 'v'.
  EXPECT_EQ(info.value, xol_is_undefined_symclass(c.want) ? 0u : 0x10u) << c.what;
}

// Several rows pin down which rule wins. SYF_WEAK gives 'w' in "*UND*" but 'W' in ".text";
// ".idata$5" and ".idata5" are matched by name, while ".idatax" falls back to its SF_DATA flag and
// gives 'D'. Letters taken from section flags are upper case for global symbols and lower case for
// local ones, but 'N' for debugging stays upper case even when local.
INSTANTIATE_TEST_SUITE_P(
    Classes, SymClass,
    ::testing::Values(
        ClassCase{"common", "*COM*", 0, SYF_GLOBAL, 'C'},
        ClassCase{"other common", "LARGE_COMMON", SF_IS_COMMON, SYF_GLOBAL, 'c'},
        ClassCase{"undefined", "*UND*", 0, 0, 'U'},
        ClassCase{"weak undefined", "*UND*", 0, SYF_WEAK, 'w'},
        ClassCase{"weak undefined object", "*UND*", 0, SYF_WEAK | SYF_OBJECT, 'v'},
        ClassCase{"indirect", "*IND*", 0, SYF_GLOBAL, 'I'},
        ClassCase{"ifunc", ".text", SF_CODE, SYF_GLOBAL | SYF_INDIRECT_FUNCTION, 'i'},
        ClassCase{"weak function", ".text", SF_CODE, SYF_WEAK | SYF_FUNCTION, 'W'},
        ClassCase{"weak object", ".data", SF_DATA, SYF_WEAK | SYF_OBJECT, 'V'},
        ClassCase{"unique", ".data", SF_DATA, SYF_UNIQUE, 'u'},
        ClassCase{"neither local nor global", ".data", SF_DATA, 0, '?'},
        ClassCase{"absolute local", "*ABS*", 0, SYF_LOCAL, 'a'},
        ClassCase{"absolute global", "*ABS*", 0, SYF_GLOBAL, 'A'},
        ClassCase{"no section", nullptr, 0, SYF_LOCAL, '?'},
        ClassCase{".idata$5", ".idata$5", SF_DATA, SYF_GLOBAL, 'I'},
        ClassCase{".idata5", ".idata5", SF_DATA, SYF_GLOBAL, 'I'},
        ClassCase{".idatax", ".idatax", SF_DATA, SYF_GLOBAL, 'D'},
        ClassCase{".edata", ".edata", SF_DATA, SYF_LOCAL, 'e'},
        ClassCase{".pdata.x", ".pdata.x", SF_DATA, SYF_LOCAL, 'p'},
        ClassCase{".drectve", ".drectve", 0, SYF_LOCAL, 'i'},
        ClassCase{"text", ".text", SF_CODE | SF_HAS_CONTENTS, SYF_GLOBAL, 'T'},
        ClassCase{"rodata", ".rodata", SF_DATA | SF_READONLY, SYF_LOCAL, 'r'},
        ClassCase{"small data", ".sdata", SF_DATA | SF_SMALL_DATA, SYF_GLOBAL, 'G'},
        ClassCase{"data", ".data", SF_DATA, SYF_LOCAL, 'd'},
        ClassCase{"debug", ".debug_info", SF_HAS_CONTENTS | SF_DEBUGGING, SYF_LOCAL, 'N'},
        ClassCase{"readonly other", ".note", SF_HAS_CONTENTS | SF_READONLY, SYF_LOCAL, 'n'},
        ClassCase{"other contents", ".comment", SF_HAS_CONTENTS, SYF_LOCAL, '?'},
        ClassCase{"small bss", ".sbss", SF_SMALL_DATA, SYF_GLOBAL, 'S'},
        ClassCase{"bss", ".bss", SF_ALLOC, SYF_LOCAL, 'b'}));

std::string vandf(xol *d, asymbol *sym) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  xol_print_symbol_vandf(d, f, sym);
  // The stream must be closed before buf and len are read, since they are only brought up to date
  // by a flush or close. The buffer is then the caller's to free.
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST_F(Sections, PrintValueAndFlags) {
  asection *text = xol_make_section_with_flags(d_, ".text", SF_CODE);
  // The printed value is the section address plus the symbol value: 0x1000 + 0x234 gives 0x1234.
  text->vma = 0x1000;
  asymbol *sym = _xol_generic_make_empty_symbol(d_);
  sym->name = "f";
  sym->section = text;
  sym->value = 0x234;
  sym->flags = SYF_GLOBAL | SYF_FUNCTION;
  /* The default architecture has 32-bit addresses.  */
  EXPECT_EQ(vandf(d_, sym), "00001234 g     F");
  // Only the architecture changes, and the same value widens from 8 to 16 hex digits.
  xol_default_set_arch_mach(d_, 8, 8);
  EXPECT_EQ(vandf(d_, sym), "0000000000001234 g     F");

  // The flags fill seven fixed columns: scope, weak, constructor, warning, indirect, debugging or
  // dynamic, and kind. Flags that share a column replace one another, as with '!' for a symbol
  // that is both local and global.
  struct Case {
    uint32_t flags;
    const char *cols;
  };
  const Case cases[] = {
      {SYF_LOCAL | SYF_GLOBAL, "!      "}, {SYF_LOCAL, "l      "},
      {SYF_UNIQUE | SYF_OBJECT, "u     O"}, {SYF_WEAK, " w     "},
      {SYF_CONSTRUCTOR | SYF_WARNING, "  CW   "}, {SYF_INDIRECT, "    I  "},
      {SYF_INDIRECT_FUNCTION | SYF_DYNAMIC, "    iD "}, {SYF_DEBUGGING | SYF_FILE, "     df"},
      {0, "       "},
  };
  // Without a section there is no address to add, so the bare value 5 is printed.
  sym->section = nullptr;
  sym->value = 5;
  for (const Case &c : cases) {
    sym->flags = c.flags;
    EXPECT_EQ(vandf(d_, sym), std::string("0000000000000005 ") + c.cols) << c.flags;
  }
}

TEST_F(Sections, LocalLabelsSymtabAndMinisymbols) {
  asymbol *sym = _xol_generic_make_empty_symbol(d_);
  sym->name = ".L12";
  EXPECT_TRUE(xol_is_local_label(d_, sym));
  // The name is still ".L12", so the flags alone decide: global symbols and section symbols are
  // never local labels. Below, a null name has to be answered with false too.
  sym->flags = SYF_GLOBAL;
  EXPECT_FALSE(xol_is_local_label(d_, sym));
  sym->flags = SYF_SECTION_SYM;
  EXPECT_FALSE(xol_is_local_label(d_, sym));
  sym->flags = 0;
  sym->name = "main";
  EXPECT_FALSE(xol_is_local_label(d_, sym));
  sym->name = nullptr;
  EXPECT_FALSE(xol_is_local_label(d_, sym));

  asymbol *arr[1] = {sym};
  EXPECT_TRUE(xol_set_symtab(d_, arr, 1));
  // The descriptor keeps the caller's array itself, not a copy of it.
  EXPECT_EQ(d_->output_symbols, arr);
  EXPECT_EQ(d_->symbol_count, 1u);

  for (int i = 0; i < 3; i++)
    g_syms[i] = _xol_generic_make_empty_symbol(d_);
  void *mini = nullptr;
  unsigned int size = 0;
  // Each minisymbol here is simply a symbol pointer, which is why the reported entry size is that
  // of a pointer. The caller frees the array.
  ASSERT_EQ(_xol_generic_read_minisymbols(d_, false, &mini, &size), 3);
  EXPECT_EQ(size, sizeof(asymbol *));
  asymbol **m = static_cast<asymbol **>(mini);
  EXPECT_EQ(m[1], g_syms[1]);
  // Takes the address of an entry, not the symbol pointer stored in it, and gives back the symbol
  // that entry stands for.
  EXPECT_EQ(_xol_generic_minisymbol_to_symbol(d_, false, &m[2], nullptr), g_syms[2]);
  free(mini);
  /* The dynamic table of this target fails: "no symbols".  */
  EXPECT_EQ(_xol_generic_read_minisymbols(d_, true, &mini, &size), -1);
  EXPECT_EQ(xol_get_error(), xol_error_no_symbols);
}

TEST(Symtab, OnlyForObjectsBeingWritten) {
  xt::TempDir dir;
  xt::write_file(dir.file("f"), "x");
  xol *r = xol_openr(dir.file("f").c_str(), nullptr);
  ASSERT_NE(r, nullptr);
  // Set by hand so that the format is right and only the read direction can cause the refusal. The
  // second half turns this round, with a writable descriptor that has no format yet.
  r->format = xol_object;
  EXPECT_FALSE(xol_set_symtab(r, nullptr, 0));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  r->format = xol_unknown;
  xol_close(r);
  xol *w = xol_openw(dir.file("w").c_str(), nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(xol_set_symtab(w, nullptr, 0));  // format still unknown
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  xol_close_all_done(w);
}

}  // namespace
