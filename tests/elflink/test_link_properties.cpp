// Program property notes in final links: the inputs' .note.gnu.property
// notes become one merged note (and PT_GNU_PROPERTY) that agrees with
// ld.lld's on the same inputs; -z ibt / -z shstk force the CET marks and
// -z cet-report reports inputs without them.  Also the x86 merge rules on
// their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "elf-x86/elfxx-x86.h"
#include "link_test_util.h"

namespace {

// f() is C code built with -fcf-protection=full (IBT|SHSTK marked); the
// assembly start code calls it and exits with its result, 3.
const char *const kCode = "int g(int x);\nint f(int x) { return g(x) + 1; }\n";

const char *const kStart64 = R"(
.globl _start, g
.text
g: lea 1(%rdi), %eax
 ret
_start:
 mov $1, %edi
 call f
 mov %eax, %edi
 mov $60, %eax
 syscall
)";
const char *const kNote64 = R"(
.section .note.gnu.property, "a", @note
.p2align 3
.long 4, 16, 5
.asciz "GNU"
.long 0xc0000002, 4, 3, 0
)";
const char *const kStart32 = R"(
.globl _start, g
.text
g: mov 4(%esp), %eax
 inc %eax
 ret
_start:
 push $1
 call f
 mov %eax, %ebx
 mov $1, %eax
 int $0x80
)";
const char *const kNote32 = R"(
.section .note.gnu.property, "a", @note
.p2align 2
.long 4, 12, 5
.asciz "GNU"
.long 0xc0000002, 4, 3
)";

struct arch {
  const char *name;
  const char *cflags;   // clang target flags
  const char *lld_emul;
  const char *start;
  const char *note;
};
const arch kArches[] = {
    {"x86-64", "", "elf_x86_64", kStart64, kNote64},
    {"i386", "-m32", "elf_i386", kStart32, kNote32},
};

struct fixtures {
  std::string code, code_plain, start_plain, start_cet;  // code_plain: no note
};

fixtures make_fixtures(const xt::TempDir &dir, const arch &a) {
  fixtures f;
  f.code = dir.file("code.o");
  f.code_plain = dir.file("code-plain.o");
  f.start_plain = dir.file("start.o");
  f.start_cet = dir.file("start-cet.o");
  std::string flags = std::string(a.cflags) + " -c -O1 -fcf-protection=full";
  EXPECT_TRUE(xt::compile(kCode, "code.c", flags, f.code, dir));
  EXPECT_TRUE(xt::compile(kCode, "code-plain.c",
                          std::string(a.cflags) + " -c -O1 -fcf-protection=none", f.code_plain,
                          dir));
  EXPECT_TRUE(xt::compile(a.start, "start.s", std::string(a.cflags) + " -c", f.start_plain, dir));
  EXPECT_TRUE(xt::compile(std::string(a.start) + a.note, "start-cet.s",
                          std::string(a.cflags) + " -c", f.start_cet, dir));
  return f;
}

// The property lines of llvm-readelf -n, and the PT_GNU_PROPERTY and
// PT_NOTE lines of -l with the addresses dropped (the layouts differ).
struct note_view {
  std::vector<std::string> properties;
  std::vector<std::string> segments;  // "TYPE filesz align"
};

note_view view(const std::string &file) {
  note_view v;
  for (const std::string &l : xt::split_lines(xt::run("llvm-readelf -n " + xt::quote(file)).out))
    if (l.find("Properties:") != std::string::npos || l.find("NT_GNU_PROPERTY") != std::string::npos)
      v.properties.push_back(l);
  for (const std::string &l : xt::split_lines(xt::run("llvm-readelf -lW " + xt::quote(file)).out)) {
    std::istringstream in(l);
    std::string type, off, va, pa, filesz, memsz, flags, align;
    in >> type >> off >> va >> pa >> filesz >> memsz >> flags >> align;
    if (type == "GNU_PROPERTY" || (type == "NOTE" && filesz != "0x000000"))
      v.segments.push_back(type + " " + filesz + " " + flags + " " + align);
  }
  std::sort(v.segments.begin(), v.segments.end());  // the header order is the layout's
  return v;
}

TEST(LinkProperties, MergedNoteAndSegmentMatchLldAndProgramsRun) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(xt::tool_present("llvm-readelf"));
  struct option_case {
    const char *xol;  // the link editor's options
    const char *lld;  // ld.lld's spelling
    bool cet_start;   // the start code carries IBT|SHSTK too
    bool marked;      // the output is marked
    bool plain_code = false;  // no input has a note: the forced marks make one
  };
  const option_case cases[] = {
      {"", "", true, true},                                       // all marked: kept
      {"", "", false, false},                                     // one unmarked: dropped
      {"-z ibt -z shstk", "-z force-ibt -z shstk", false, true},  // forced
      {"-z shstk", "-z shstk", false, true},                      // SHSTK only
      {"-z ibt", "-z force-ibt", true, true},
      {"-z ibt", "-z force-ibt", false, true, true},
      {"-z shstk", "-z shstk", false, true, true},
      {"", "", false, false, true},
  };
  for (const arch &a : kArches) {
    xt::TempDir dir;
    fixtures f = make_fixtures(dir, a);
    for (const option_case &c : cases) {
      SCOPED_TRACE(std::string(a.name) + " [" + c.xol + "] cet_start=" +
                   std::to_string(c.cet_start) + " plain_code=" + std::to_string(c.plain_code));
      std::string inputs =
          xt::quote(c.plain_code ? f.code_plain : f.code) + " " + xt::quote(c.cet_start ? f.start_cet : f.start_plain);
      std::string xo = dir.file("xol.out"), lo = dir.file("lld.out");
      std::string emul = std::string("-m ") + a.lld_emul + " ";
      ASSERT_EQ(lt::link_with(true, emul + c.xol + " " + inputs, xo), 0);
      ASSERT_EQ(lt::link_with(false, emul + c.lld + " " + inputs + " 2>/dev/null", lo), 0);
      note_view x = view(xo), l = view(lo);
      EXPECT_EQ(x.properties, l.properties);
      EXPECT_EQ(x.segments, l.segments);
      EXPECT_EQ(!x.properties.empty(), c.marked);
      lt::outcome r = lt::run_program(xo);
      EXPECT_NE(r.output.find("exit=3"), std::string::npos) << r.output;
    }
  }
}

TEST(LinkProperties, CetReportNamesInputsWithoutTheMarks) {
  struct report_case {
    const char *options;
    bool fails;
    const char *text;  // expected in the messages, null: none
  };
  const report_case cases[] = {
      {"-z cet-report=warning", false, ": warning: missing IBT and SHSTK properties"},
      {"-z cet-report=error", true, ": error: missing IBT and SHSTK properties"},
      {"-z cet-report=warning -z ibt", false, ": warning: missing SHSTK property"},
      {"-z cet-report=error -z shstk", true, ": error: missing IBT property"},
      {"-z cet-report=warning -z ibt -z shstk", false, nullptr},
      {"-z cet-report=none", false, nullptr},
  };
  xt::TempDir dir;
  fixtures f = make_fixtures(dir, kArches[0]);
  for (const report_case &c : cases) {
    SCOPED_TRACE(c.options);
    std::string out = dir.file("out");
    xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " " + c.options + " -o " +
                              xt::quote(out) + " " + xt::quote(f.code) + " " +
                              xt::quote(f.start_plain) + " 2>&1; echo \"status=$?\"");
    EXPECT_EQ(r.out.find("status=0") == std::string::npos, c.fails) << r.out;
    if (c.text) {
      EXPECT_NE(r.out.find("start.o" + std::string(c.text)), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out.find("missing"), std::string::npos) << r.out;
    }
    // The marked input is never named.
    EXPECT_EQ(r.out.find("code.o"), std::string::npos) << r.out;
  }
}

/* ------------------------------------------------------------------ */
/* The x86 merge rules, on property records.                           */

struct x86_link {
  xt::TempDir dir;
  xol *out = nullptr;
  xol_link_context info{};
  x86_link_options options{};
  explicit x86_link(bool with_table) {
    out = xol_openw(dir.file("out").c_str(), "elf64-x86-64");
    xol_set_format(out, xol_object);
    info.output_file = out;
    if (with_table) {
      info.link_table = out->target->new_link_table(out);
      _xol_elf_linker_x86_set_options(&info, &options);
    }
  }
  ~x86_link() { xol_close(out); }  // closing the output frees its link table
};

program_property number(unsigned type, uint64_t value) {
  program_property p{};
  p.type = type;
  p.data_size = 4;
  p.value = value;
  p.kind = PK_NUMBER;
  return p;
}

TEST(X86PropertyMerge, RulesByTypeRange) {
  constexpr unsigned kAnd = 0xc0000002, kUsed = 0xc0010002, kNeeded = 0xc0008002;
  constexpr int kAbsent = -1;
  struct merge_case {
    unsigned type;
    int64_t a, b;  // kAbsent: no property
    bool ibt, shstk;
    bool changed;
    int64_t value;  // a's value after the merge (b's when a is absent)
    bool removed;
  };
  const merge_case cases[] = {
      {kAnd, 3, 1, false, false, true, 1, false},
      {kAnd, 3, 1, false, true, false, 3, false},   // SHSTK forced back
      {kAnd, 2, 1, false, false, true, 0, true},
      {kAnd, 3, kAbsent, false, false, true, 3, true},
      {kAnd, 3, kAbsent, true, false, true, 1, false},   // forced value replaces
      {kAnd, kAbsent, 3, false, true, true, 2, false},   // b is added with it
      {kAnd, kAbsent, 3, false, false, false, 3, false},
      {kUsed, 1, 2, false, false, true, 3, false},
      {kUsed, 1, kAbsent, false, false, true, 1, true},  // not in every input
      {kUsed, kAbsent, 1, false, false, false, 1, false},
      {kNeeded, 1, 4, false, false, true, 5, false},
      {kNeeded, 1, kAbsent, false, false, false, 1, false},
      {kNeeded, 0, kAbsent, false, false, true, 0, true},
      {kNeeded, kAbsent, 4, false, false, true, 4, false},
      {kNeeded, kAbsent, 0, false, false, false, 0, false},
  };
  for (const merge_case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.type << " " << c.a << " " << c.b
                                    << " ibt=" << c.ibt << " shstk=" << c.shstk);
    x86_link link(true);
    ASSERT_TRUE(link.info.link_table);
    link.options.ibt_note = c.ibt;
    link.options.shstk_note = c.shstk;
    program_property a = number(c.type, c.a), b = number(c.type, c.b);
    program_property *pa = c.a == kAbsent ? nullptr : &a, *pb = c.b == kAbsent ? nullptr : &b;
    EXPECT_EQ(_xol_x86_elf_merge_gnu_properties(&link.info, link.out, link.out, pa, pb),
              c.changed);
    program_property &result = pa ? a : b;
    EXPECT_EQ(result.value, static_cast<uint64_t>(c.value));
    EXPECT_EQ(result.kind == PK_REMOVE, c.removed);
  }
}

TEST(X86PropertyMerge, FixupDropsOnlyEmptyOrAndAndProperties) {
  x86_link link(false);
  program_property_node n[5] = {};
  const unsigned types[5] = {1, 0xc0000000, 0xc0000002, 0xc0008002, 0xe0000001};
  const uint64_t values[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < 5; i++) {
    n[i].property = number(types[i], values[i]);
    n[i].next = i < 4 ? &n[i + 1] : nullptr;
  }
  program_property_node *head = &n[0];
  _xol_x86_elf_link_fixup_gnu_properties(&link.info, &head);
  std::vector<unsigned> kept;
  for (program_property_node *p = head; p; p = p->next)
    kept.push_back(p->property.type);
  // The stack size, COMPAT_ISA_1_USED (OR-AND) and the user type stay.
  EXPECT_EQ(kept, (std::vector<unsigned>{1, 0xc0000000, 0xe0000001}));
}

}  // namespace

// An output whose inputs all carry IBT, or that -z ibt asks to, keeps the
// mark with PLT entries too: they are the IBT ones, with endbr64 where calls
// and the GOT send control.
TEST(LinkProperties, IbtMarkIsKeptByTheIbtPlt) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(xt::tool_present("llvm-readelf"));
  const char *start = R"(
.globl _start
.text
_start:
 mov $1, %edi
 call f
 mov %eax, %edi
 mov $60, %eax
 syscall
)";
  xt::TempDir dir;
  fixtures f = make_fixtures(dir, kArches[0]);
  std::string start_o = dir.file("start-dyn.o"), lib_o = dir.file("g.o"), lib = dir.file("libg.so");
  ASSERT_TRUE(xt::compile(std::string(start) + kNote64, "start-dyn.s", "-c", start_o, dir));
  ASSERT_TRUE(xt::compile("int g(int x) { return x + 1; }\n", "g.c",
                          "-c -O1 -fPIC -fcf-protection=full", lib_o, dir));
  ASSERT_EQ(xt::run("ld.lld -shared -o " + xt::quote(lib) + " " + xt::quote(lib_o)).status, 0);
  struct option_case {
    const char *options;
  } cases[] = {{""}, {"-z ibt"}};
  for (const option_case &c : cases) {
    SCOPED_TRACE(c.options);
    std::string out = dir.file("dyn.out");
    xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " " + c.options +
                              " --dynamic-linker /lib64/ld-linux-x86-64.so.2 -rpath " +
                              xt::quote(dir.path()) + " -o " + xt::quote(out) + " " +
                              xt::quote(f.code) + " " + xt::quote(start_o) + " " + xt::quote(lib) +
                              " 2>&1; echo \"status=$?\"");
    ASSERT_NE(r.out.find("status=0"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
    note_view v = view(out);
    ASSERT_FALSE(v.properties.empty());
    std::string props;
    for (const std::string &l : v.properties)
      props += l + "\n";
    EXPECT_NE(props.find("IBT"), std::string::npos) << props;
    EXPECT_NE(props.find("SHSTK"), std::string::npos) << props;
    // The entries the calls reach through .plt.sec start with endbr64, as
    // do the lazy entries of .plt the GOT first sends them to.
    xt::RunResult d =
        xt::run("llvm-objdump -d -j .plt -j .plt.sec --no-show-raw-insn " + xt::quote(out));
    ASSERT_NE(d.out.find("Disassembly of section .plt.sec"), std::string::npos) << d.out;
    size_t sec = d.out.find("Disassembly of section .plt.sec");
    EXPECT_NE(d.out.find("endbr64", sec), std::string::npos) << d.out;
    EXPECT_NE(d.out.substr(0, sec).find("endbr64"), std::string::npos) << d.out;
    lt::outcome run = lt::run_program(out);
    EXPECT_NE(run.output.find("exit=3"), std::string::npos) << run.output;
  }
}
