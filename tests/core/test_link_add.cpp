// Adding symbols to a generic link: every cell of the action table, commons,
// constructor names, warnings, indirection loops, and the archive pass on
// llvm-ar archives.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/libxol.h"

namespace {

// The callbacks append here in the order they are made. Link and ArchiveLink empty it when they
// are built, so two of them alive at once share one record.
std::vector<std::string> g_calls;

// Passes the member itself back as the descriptor to take symbols from, and accepts it, so the
// archive pass goes on to add that member's symbols.
bool rec_include(xol_link_context *, xol *m, const char *name, xol **r) {
  g_calls.push_back(std::string("include ") + name);
  *r = m;
  return true;
}
void rec_multiple(xol_link_context *, xol_link_entry *, xol *, asection *, xol_vma) {
  g_calls.push_back("multiple");
}
// Records the kind and size of the newcomer, not of the entry already there.
void rec_common(xol_link_context *, xol_link_entry *, xol *, int kind, xol_vma size) {
  g_calls.push_back("common " + std::to_string(kind) + " " + std::to_string(size));
}
void rec_set(xol_link_context *, xol_link_entry *, xol_reloc_code code, xol *, asection *,
             xol_vma) {
  g_calls.push_back("set " + std::to_string(code));
}
void rec_ctor(xol_link_context *, bool ctor, const char *name, xol *, asection *, xol_vma) {
  g_calls.push_back(std::string(ctor ? "ctor " : "dtor ") + name);
}
void rec_warning(xol_link_context *, const char *text, const char *, xol *, asection *,
                 xol_vma) {
  g_calls.push_back(std::string("warning ") + text);
}
void rec_undefined(xol_link_context *, const char *name, xol *, asection *, xol_vma, bool) {
  g_calls.push_back(std::string("undefined ") + name);
}
void rec_overflow(xol_link_context *, xol_link_entry *, const char *name, const char *,
                  xol_vma, xol *, asection *, xol_vma) {
  // A null name is replaced because appending a null pointer to a std::string is undefined.
  g_calls.push_back(std::string("overflow ") + (name ? name : ""));
}
void rec_dangerous(xol_link_context *, const char *, xol *, asection *, xol_vma) {
  g_calls.push_back("dangerous");
}
void rec_unattached(xol_link_context *, const char *name, xol *, asection *, xol_vma) {
  g_calls.push_back(std::string("unattached ") + name);
}
bool rec_notice(xol_link_context *, xol_link_entry *, xol_link_entry *, xol *, asection *,
                xol_vma, uint32_t) {
  g_calls.push_back("notice");
  return true;
}
// Keeps the format string only and leaves its arguments unread. It fills three slots of the
// callback table.
void rec_einfo(const char *fmt, ...) { g_calls.push_back(std::string("einfo ") + fmt); }

// The initialisers go by position, so they must follow the field order of xol_linker_callbacks.
const xol_linker_callbacks kRecording = {
    rec_include, rec_multiple, rec_common,   rec_set,        rec_ctor,   rec_warning,
    rec_undefined, rec_overflow, rec_dangerous, rec_unattached, rec_notice, rec_einfo,
    rec_einfo,   rec_einfo,    nullptr,      nullptr,        nullptr,
};

// Joins the record with "; " and gives an empty string when no callback was made, which is how the
// tests state that nothing was reported.
std::string calls() {
  std::string s;
  for (const std::string &c : g_calls)
    s += (s.empty() ? "" : "; ") + c;
  return s;
}

// One output and two inputs, each input with a .text section, so that a test can choose which file
// a symbol comes from. The link hash table is created and freed through the output.
struct Link {
  xol *out, *a, *b;
  asection *sa, *sb;
  xol_link_context info{};
  Link() {
    out = xol_create("out", nullptr);
    out->target = &binary_vec;
    a = xol_create("a.o", out);
    b = xol_create("b.o", out);
    sa = xol_make_section(a, ".text");
    sb = xol_make_section(b, ".text");
    info.callback_table = &kRecording;
    info.output_file = out;
    info.link_table = _xol_generic_link_hash_table_create(out);
    g_calls.clear();
  }
  // The table goes first: its entries point to sections of a and b, and it is freed through out,
  // which therefore has to be closed last.
  ~Link() {
    _xol_generic_link_hash_table_free(out);
    xol_close(a);
    xol_close(b);
    xol_close(out);
  }
  // With GIVEN the adder is given the name's entry, looked up first, as
  // the ELF adder gives it.
  bool given = false;
  bool add(xol *d, const char *name, uint32_t flags, asection *sec, xol_vma value,
           const char *string = nullptr, bool collect = false) {
    // The lookup does not follow links, so the adder may be handed an indirect or warning entry
    // itself. Without given, it gets a null pointer and has to find the entry by name.
    xol_link_entry *h =
        given ? xol_link_hash_lookup(info.link_table, name, true, true, false) : nullptr;
    return _xol_generic_link_add_one_symbol(&info, d, name, flags, sec, value, string, true,
                                            collect, given ? &h : nullptr);
  }
  // The walk stops at undefs_tail as well as on null, so it does not depend on what the last
  // entry's next field holds.
  bool on_undefined_list(const xol_link_entry *h) const {
    for (xol_link_entry *u = info.link_table->undefs; u; u = u->u.undef.next) {
      if (u == h)
        return true;
      if (u == info.link_table->undefs_tail)
        break;
    }
    return false;
  }
  // Never creates an entry, so an unknown name gives null. With follow off, the result is the
  // indirect or warning entry itself and not the one it leads to.
  xol_link_entry *get(const char *name, bool follow = true) {
    return xol_link_hash_lookup(info.link_table, name, false, false, follow);
  }
};

// The order is that of the rows in kTable, since the test casts its row counter to this type.
enum Row { R_UND, R_WEAKUND, R_DEF, R_WEAKDEF, R_COM, R_IND, R_WARN, R_SET };

// The string matters only to R_IND, as the name pointed to, and to R_WARN, as the text. For R_COM
// the value 4 is the size of the common, which is the 4 in "common 5 4".
void add_row(Link &l, xol *d, asection *sec, Row row, const char *name, const char *string) {
  switch (row) {
    case R_UND: l.add(d, name, 0, xol_und_section_ptr, 0); break;
    case R_WEAKUND: l.add(d, name, SYF_WEAK, xol_und_section_ptr, 0); break;
    case R_DEF: l.add(d, name, SYF_GLOBAL, sec, 8); break;
    case R_WEAKDEF: l.add(d, name, SYF_WEAK, sec, 8); break;
    case R_COM: l.add(d, name, SYF_GLOBAL, xol_com_section_ptr, 4); break;
    case R_IND: l.add(d, name, SYF_INDIRECT, xol_ind_section_ptr, 0, string); break;
    case R_WARN: l.add(d, name, SYF_WARNING, sec, 0, string); break;
    case R_SET: l.add(d, name, SYF_CONSTRUCTOR, sec, 0); break;
  }
}

// Brings "sym" to entry kind COL (of the table's column order).
void prepare(Link &l, int col) {
  switch (col) {
    // Only creates the entry and adds no symbol, so its kind stays new.
    case link_hash_new: xol_link_hash_lookup(l.info.link_table, "sym", true, true, false); break;
    case link_hash_undefined: add_row(l, l.a, l.sa, R_UND, "sym", nullptr); break;
    case link_hash_weak_undefined: add_row(l, l.a, l.sa, R_WEAKUND, "sym", nullptr); break;
    case link_hash_defined: add_row(l, l.a, l.sa, R_DEF, "sym", nullptr); break;
    case link_hash_weak_defined: add_row(l, l.a, l.sa, R_WEAKDEF, "sym", nullptr); break;
    case link_hash_common: add_row(l, l.a, l.sa, R_COM, "sym", nullptr); break;
    case link_hash_indirect:
      add_row(l, l.a, l.sa, R_IND, "sym", "tgt");
      // Defining "tgt" makes a lookup that follows the indirection end at a defined entry, which
      // is why column 6 of the table mostly shows D.
      add_row(l, l.a, l.sa, R_DEF, "tgt", nullptr);
      break;
    case link_hash_warning: add_row(l, l.a, l.sa, R_WARN, "sym", "text"); break;
  }
  // Checked without following, or the indirect and warning columns would show the kind of the
  // entry behind them.
  ASSERT_EQ(l.get("sym", false)->kind, (unsigned)col);
  // Drops what the setup itself reported, so that only the add under test is compared.
  g_calls.clear();
}

// In the calls, "common 3 0" is a definition meeting a common, "common 5 4" a common of 4 bytes
// meeting a definition or another common, and "common 6 0" an indirection meeting a common.
struct Cell {
  int kind;          // kind of the real entry afterwards
  const char *calls; // callbacks made by the add
};

constexpr int N = link_hash_new, U = link_hash_undefined, W = link_hash_weak_undefined,
              D = link_hash_defined, DW = link_hash_weak_defined, C = link_hash_common;

// Rows by the class of the new symbol; columns new, undefined, weak
// undefined, defined, weak defined, common, indirect (to a defined "tgt"),
// warning (on a new entry).
const Cell kTable[8][8] = {
    {{U, ""}, {U, ""}, {U, ""}, {D, ""}, {DW, ""}, {C, ""}, {D, ""}, {U, "warning text"}},
    {{W, ""}, {U, ""}, {W, ""}, {D, ""}, {DW, ""}, {C, ""}, {D, ""}, {W, "warning text"}},
    {{D, ""}, {D, ""}, {D, ""}, {D, "multiple"}, {D, ""}, {D, "common 3 0"}, {D, "multiple"},
     {D, ""}},
    {{DW, ""}, {DW, ""}, {DW, ""}, {D, ""}, {DW, ""}, {C, ""}, {D, ""}, {DW, ""}},
    {{C, ""}, {C, ""}, {C, ""}, {D, "common 5 4"}, {C, ""}, {C, "common 5 4"},
     {D, "common 5 4"}, {C, "warning text"}},
    {{U, ""}, {U, ""}, {U, ""}, {D, "multiple"}, {U, ""}, {U, "common 6 0"}, {D, "multiple"},
     {U, ""}},
    {{N, ""}, {U, "warning text2"}, {W, ""}, {D, ""}, {DW, ""}, {C, "warning text2"}, {D, ""},
     {N, ""}},
    {{N, "set 586"}, {U, "set 586"}, {W, "set 586"}, {D, "set 586"}, {DW, "set 586"},
     {C, "set 586"}, {D, "set 586"}, {N, "set 586"}},
};

TEST(LinkAdd, EveryCellOfTheActionTable) {
  // Each cell by a lookup of the name and with the name's entry given:
  // the same entry, callbacks and place on the undefined list.
  for (int row = 0; row < 8; row++)
    for (int col = 0; col < 8; col++) {
      // Whether the entry is on the undefined list is not in the table. It is only compared
      // between the two ways of adding.
      bool listed[2];
      for (bool given : {false, true}) {
        SCOPED_TRACE("row " + std::to_string(row) + " kind " + std::to_string(col) +
                     (given ? " entry given" : ""));
        Link l;
        prepare(l, col);
        l.given = given;
        // "other" differs from "tgt", so an indirection added over the indirect column is a
        // conflict and reports "multiple". "text2" differs from "text", so the record shows which
        // warning was given: the stored one when a reference arrives later, the new one when the
        // name was already referenced.
        const char *string = row == R_IND ? "other" : row == R_WARN ? "text2" : nullptr;
        add_row(l, l.b, l.sb, static_cast<Row>(row), "sym", string);
        xol_link_entry *h = l.get("sym");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->kind, (unsigned)kTable[row][col].kind);
        EXPECT_EQ(calls(), kTable[row][col].calls);
        listed[given] = l.on_undefined_list(h);
      }
      EXPECT_EQ(listed[0], listed[1]) << "row " << row << " kind " << col;
    }
}

TEST(LinkAdd, DefinitionsAndCommons) {
  Link l;
  // A definition over a common reports kind defined and size 0 first.
  l.add(l.a, "x", SYF_GLOBAL, xol_com_section_ptr, 4);
  l.add(l.b, "x", SYF_GLOBAL, l.sb, 16);
  EXPECT_EQ(calls(), "common 3 0");
  xol_link_entry *x = l.get("x");
  EXPECT_EQ(x->kind, (unsigned)link_hash_defined);
  EXPECT_EQ(x->u.def.section, l.sb);
  EXPECT_EQ(x->u.def.value, 16u);

  // The larger size wins whichever comes first, and the alignment follows from it: 3 rounds up to
  // 4, power 2, and 16 gives power 4. Size 64 would give 6 but stays at 4, the limit in this link.
  struct {
    xol_vma first, second, size;
    unsigned power;
  } commons[] = {{4, 16, 16, 4}, {3, 2, 3, 2}, {64, 8, 64, 4}, {0, 1, 1, 0}};
  for (auto &c : commons) {
    Link m;
    m.add(m.a, "c", SYF_GLOBAL, xol_com_section_ptr, c.first);
    m.add(m.b, "c", SYF_GLOBAL, xol_com_section_ptr, c.second);
    xol_link_entry *h = m.get("c");
    ASSERT_EQ(h->kind, (unsigned)link_hash_common);
    EXPECT_EQ(h->u.c.size, c.size);
    EXPECT_EQ(h->u.c.p->alignment_power, c.power);
    // The common lives in a "COMMON" section of the input that set its size.
    EXPECT_STREQ(h->u.c.p->section->name, "COMMON");
    // No case has equal sizes, so the owner is simply the input with the larger one.
    EXPECT_EQ(h->u.c.p->section->owner, c.second > c.first ? m.b : m.a);
    EXPECT_TRUE(h->u.c.p->section->flags & SF_ALLOC);
  }
}

TEST(LinkAdd, ConstructorNames) {
  struct {
    const char *name;
    const char *expect;
  } cases[] = {
      {"_GLOBAL_$I$foo", "ctor _GLOBAL_$I$foo"},
      {"___GLOBAL_.D.bar", "dtor ___GLOBAL_.D.bar"},
      {"_GLOBAL_$I.foo", ""},
      {"_GLOBAL_$X$foo", ""},
      {"GLOBAL_$I$foo", ""},
      {"_GLOBAL_", ""},   // nothing after the prefix: must not read past the name
      {"_GLOBAL_$", ""},
  };
  for (auto &c : cases)
    for (bool given : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (given ? " entry given" : ""));
      Link l;
      l.given = given;
      // An exactly sized heap copy, so that reading past the name is caught.
      size_t n = strlen(c.name) + 1;
      char *name = static_cast<char *>(malloc(n));
      memcpy(name, c.name, n);
      l.add(l.a, name, SYF_GLOBAL, l.sa, 0, nullptr, true);
      EXPECT_EQ(calls(), c.expect);
      free(name);
    }
}

TEST(LinkAdd, WarningBeforeAReferenceWarnsOnce) {
  Link l;
  l.add(l.a, "w", SYF_WARNING, l.sa, 0, "do not use w");
  EXPECT_EQ(l.get("w", false)->kind, (unsigned)link_hash_warning);
  l.add(l.b, "w", 0, xol_und_section_ptr, 0);
  // The first reference used up the warning, so this one must add nothing to the record.
  l.add(l.b, "w", 0, xol_und_section_ptr, 0);
  EXPECT_EQ(calls(), "warning do not use w");
  // The lookup goes through the warning entry to the real symbol, which the references made
  // undefined.
  EXPECT_EQ(l.get("w")->kind, (unsigned)link_hash_undefined);
}

TEST(LinkAdd, IndirectionLoopsAreRefused) {
  std::vector<std::string> msgs;
  // The handler cannot capture msgs, so it reaches the list through this static pointer, set anew
  // on each run.
  static std::vector<std::string> *sink;
  sink = &msgs;
  xol_error_handler_type old = xol_set_error_handler([](const char *fmt, va_list) {
    sink->push_back(fmt);
  });
  struct {
    std::vector<std::pair<const char *, const char *>> links;
  } cases[] = {
      {{{"a", "a"}}},                            // to itself
      {{{"a", "b"}, {"b", "a"}}},                // two entries
      {{{"a", "b"}, {"b", "c"}, {"c", "a"}}},    // three entries
  };
  for (auto &c : cases) {
    Link l;
    msgs.clear();
    for (size_t i = 0; i < c.links.size(); i++) {
      bool ok = l.add(l.a, c.links[i].first, SYF_INDIRECT, xol_ind_section_ptr, 0,
                      c.links[i].second);
      // Only the link that closes the loop is refused. For "a" to itself that is already the first
      // one, as 0 + 1 is not below 1.
      EXPECT_EQ(ok, i + 1 < c.links.size()) << i;
    }
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_NE(msgs[0].find("is a loop"), std::string::npos);
    EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
    // Lookups still end.
    l.get("a");
  }
  xol_set_error_handler(old);
}

TEST(LinkAdd, NoticeNamesAndMissingSection) {
  for (bool given : {false, true}) {
    SCOPED_TRACE(given ? "entry given" : "looked up");
    Link l;
    l.given = given;
    xol_hash_table notice;
    ASSERT_TRUE(xol_hash_table_init(&notice, xol_hash_newfunc, sizeof(xol_hash_node)));
    // Being in the table is enough for a notice; nothing is stored with the name.
    xol_hash_lookup(&notice, "seen", true, true);
    l.info.notice_names = &notice;
    l.add(l.a, "seen", SYF_GLOBAL, l.sa, 0);
    l.add(l.a, "quiet", SYF_GLOBAL, l.sa, 0);
    EXPECT_EQ(calls(), "notice");
    xol_hash_table_free(&notice);
    // The table was just freed, so the pointer is cleared before the next add could look into it.
    l.info.notice_names = nullptr;
    l.info.report_all_symbols = 1;
    l.add(l.a, "quiet2", SYF_GLOBAL, l.sa, 0);
    l.add(l.a, "quiet3", 0, xol_und_section_ptr, 0);
    // With report_all_symbols both the definition and the plain reference are noticed, which adds
    // two to the one from "seen".
    EXPECT_EQ(calls(), "notice; notice; notice");
  }
  Link l;

  xol_set_assert_handler([](const char *, const char *, const char *, int) {});
  // A pointer that must not be followed: the call has to reject the null section before it touches
  // the entry, and then set h to null.
  xol_link_entry *h = reinterpret_cast<xol_link_entry *>(1);
  EXPECT_FALSE(_xol_generic_link_add_one_symbol(&l.info, l.a, "s", 0, nullptr, 0, nullptr, false,
                                                false, &h));
  EXPECT_EQ(h, nullptr);
  xol_set_assert_handler(_xol_default_assert_handler);
}

// The archive pass on real archives.
struct Archive {
  // Objects and archives are built in this directory, so an Archive must outlive the links that
  // read from it.
  xt::TempDir dir;
  std::string path(const char *n) { return dir.file(n); }
  void object(const char *name, const char *src) {
    // Without -fcommon, many compilers turn "int shared_common;" into an ordinary definition, and
    // the tests on commons would have nothing to work on.
    ASSERT_TRUE(xt::compile(src, std::string(name) + ".c", "-c -O1 -fcommon", path(name), dir));
  }
  // The default flags write a symbol index, which the archive pass needs. Members are stored in
  // the order given.
  void archive(const char *name, std::vector<const char *> members, const char *flags = "rcs") {
    std::string cmd = std::string("llvm-ar ") + flags + " " + xt::quote(path(name));
    for (const char *m : members)
      cmd += " " + xt::quote(path(m));
    ASSERT_EQ(xt::run(cmd).status, 0);
  }
};

struct ArchiveLink {
  xol *out, *ar = nullptr;
  xol_link_context info{};
  explicit ArchiveLink(const std::string &path) {
    out = xol_create("out", nullptr);
    out->target = &binary_vec;
    info.callback_table = &kRecording;
    info.output_file = out;
    info.link_table = _xol_generic_link_hash_table_create(out);
    ar = xol_openr(path.c_str(), nullptr);
    // The archive must be recognised before its symbols can be added. EXPECT is used because
    // ASSERT returns from the function, which a constructor does not allow; the destructor
    // therefore allows for a null ar.
    EXPECT_TRUE(ar && xol_check_format(ar, xol_archive));
    g_calls.clear();
  }
  ~ArchiveLink() {
    _xol_generic_link_hash_table_free(out);
    if (ar)
      xol_close(ar);
    xol_close(out);
  }
  // Makes the entry by hand instead of adding a symbol. A strong reference goes on the undefined
  // list, a weak one does not. The owner may be null, and this decides how a common in a member is
  // treated.
  void undefined(const char *name, xol *owner, bool weak = false) {
    xol_link_entry *h = xol_link_hash_lookup(info.link_table, name, true, true, false);
    h->kind = weak ? link_hash_weak_undefined : link_hash_undefined;
    h->u.undef.owner = owner;
    if (!weak)
      xol_link_add_undef(info.link_table, h);
  }
};

TEST(LinkAdd, ArchivePassPullsWhatIsNeeded) {
  Archive a;
  a.object("one.o", "extern int two(void);\nint one(void) { return two(); }\n");
  a.object("two.o", "int two(void) { return 2; }\n");
  a.object("weak.o", "int weakly(void) { return 3; }\n");
  a.object("com.o", "int shared_common;\nint com_fn(void) { return 1; }\n");
  a.archive("lib.a", {"weak.o", "one.o", "two.o", "com.o"});
  {
    // one needs two; a weak reference pulls nothing.
    ArchiveLink l(a.path("lib.a"));
    xol *ref = xol_create("ref.o", l.out);
    l.undefined("one", ref);
    l.undefined("weakly", ref, true);
    // A single call must bring in both: adding the symbols of one.o creates the reference to
    // "two", which the same pass then meets.
    ASSERT_TRUE(_xol_generic_link_add_symbols(l.ar, &l.info));
    EXPECT_EQ(calls(), "include one; include two");
    // Shows that the symbols of the included member were really added and not just reported.
    EXPECT_EQ(xol_link_hash_lookup(l.info.link_table, "two", false, false, true)->kind,
              (unsigned)link_hash_defined);
    EXPECT_EQ(xol_link_hash_lookup(l.info.link_table, "weakly", false, false, true)->kind,
              (unsigned)link_hash_weak_undefined);
    xol_close(ref);
  }
  {
    // A common in a member meets an input's reference: the reference
    // becomes common without the member; a name the link editor asked for
    // (no descriptor) pulls the member in.
    ArchiveLink l(a.path("lib.a"));
    xol *ref = xol_create("ref.o", l.out);
    l.undefined("shared_common", ref);
    ASSERT_TRUE(_xol_generic_link_add_symbols(l.ar, &l.info));
    EXPECT_EQ(calls(), "");
    xol_link_entry *h = xol_link_hash_lookup(l.info.link_table, "shared_common", false, false, true);
    ASSERT_EQ(h->kind, (unsigned)link_hash_common);
    EXPECT_EQ(h->u.c.size, 4u);
    // An int of 4 bytes gives power 2. The section belongs to ref, as no member was taken in.
    EXPECT_EQ(h->u.c.p->alignment_power, 2u);
    EXPECT_EQ(h->u.c.p->section->owner, ref);
    xol_close(ref);
  }
  {
    ArchiveLink l(a.path("lib.a"));
    l.undefined("shared_common", nullptr);
    ASSERT_TRUE(_xol_generic_link_add_symbols(l.ar, &l.info));
    EXPECT_EQ(calls(), "include shared_common");
  }
}

TEST(LinkAdd, ArchivesWithoutAMap) {
  Archive a;
  a.object("one.o", "int one(void) { return 1; }\n");
  // Capital S leaves the index out, although the archive does have a member.
  a.archive("nomap.a", {"one.o"}, "rcS");
  xt::write_file(a.path("empty.a"), "!<arch>\n");
  {
    ArchiveLink l(a.path("nomap.a"));
    std::vector<std::string> msgs;
    static std::vector<std::string> *sink;
    sink = &msgs;
    xol_error_handler_type old = xol_set_error_handler([](const char *fmt, va_list) {
      sink->push_back(fmt);
    });
    // A member without an index is an error, while the archive below, with the magic and no
    // members, has nothing to look up and succeeds.
    EXPECT_FALSE(_xol_generic_link_add_symbols(l.ar, &l.info));
    xol_set_error_handler(old);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_NE(msgs[0].find("archive has no index; run ranlib to add one"), std::string::npos);
    EXPECT_EQ(xol_get_error(), xol_error_no_armap);
  }
  {
    ArchiveLink l(a.path("empty.a"));
    EXPECT_TRUE(_xol_generic_link_add_symbols(l.ar, &l.info));
  }
}

}  // namespace
