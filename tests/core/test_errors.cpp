// Error codes and messages, the default message printer, assertion and
// internal-error reports, allocation helpers, log2, the local-label test,
// deprecation warnings and the LEB128 reader.
#include <errno.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/core_util.h"

namespace {

using cbt::capture_stderr;
using cbt::run_in_child;

// Formats through the default printer and returns what reached standard error, including the
// program prefix and the newline that the printer adds. The printer uses up the list it is given,
// so it works on a copy, and both lists need their own va_end.
std::string print(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  std::string out = capture_stderr([&] { error_handler_internal(fmt, copy); });
  va_end(copy);
  va_end(ap);
  return out;
}

// The default printer, writing straight to standard error.
void print_direct(const char *fmt, ...) {
  // Nothing is captured here: the calls are meant to end the process, and the child runner
  // collects the text.
  va_list ap;
  va_start(ap, fmt);
  error_handler_internal(fmt, ap);
  va_end(ap);
}

TEST(CoreErrors, MessagesOfEveryCode) {
  struct Case {
    int code;
    const char *message;
  } cases[] = {
      {0, "no error"},
      {2, "invalid xol target"},
      {5, "invalid operation"},
      {8, "archive has no index; run ranlib to add one"},
      {12, "file format not recognized"},
      {13, "file format is ambiguous"},
      {18, "file truncated"},
      {20, "sorry, cannot handle this file"},
      {22, "#<invalid error code>"},
      {23, "#<invalid error code>"},
      {200, "#<invalid error code>"},
  };
  // Codes past the end of the table, such as 23 and 200, share the message of entry 22.
  for (const Case &c : cases)
    EXPECT_STREQ(xol_errmsg(c.code), c.message) << c.code;
  // Entry 21 is a template with two string slots, for the input's name and the nested message, so
  // it is read from the table and not asked for through xol_errmsg.
  EXPECT_STREQ(xol_errmsgs[21], "error reading %s: %s");
  EXPECT_STREQ(xol_errmsgs[22], "#<invalid error code>");
}

TEST(CoreErrors, SystemCallErrorGivesTheErrnoText) {
  xt::TempDir dir;
  xol *d = xol_openr(dir.file("missing.o").c_str(), nullptr);
  ASSERT_EQ(d, nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_system_call);
  // The text for a system call error comes from errno, so errno must still hold the value of the
  // failed open when the message is requested.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_STREQ(xol_errmsg(xol_error_system_call), strerror(ENOENT));
}

TEST(CoreErrors, InputErrorNamesTheMemberAndOutlivesIt) {
  xol *member = xol_create("m.o", nullptr);
  ASSERT_NE(member, nullptr);
  // Records two things at once: the general code becomes "on input", and the given code supplies
  // the second half of the message, after the member's name.
  xol_set_input_error(member, xol_error_wrong_format);
  EXPECT_EQ(xol_get_error(), xol_error_on_input);
  EXPECT_STREQ(xol_errmsg(xol_error_on_input), "error reading m.o: file in wrong format");
  // The message must not read the descriptor once it is closed.
  ASSERT_TRUE(xol_close(member));
  EXPECT_STREQ(xol_errmsg(xol_error_on_input), "error reading m.o: file in wrong format");
  // Clears the error left by this test, so that later tests in the process do not start with it.
  xol_set_error(xol_error_no_error);
}

TEST(CoreErrors, PerrorBypassesTheHandler) {
  xol_set_error(xol_error_bad_value);
  // The output lacks the "XOL: " prefix that the default handler would put in front. An empty or
  // null context drops the colon as well.
  EXPECT_EQ(capture_stderr([] { xol_perror("ctx"); }), "ctx: bad value\n");
  EXPECT_EQ(capture_stderr([] { xol_perror(""); }), "bad value\n");
  EXPECT_EQ(capture_stderr([] { xol_perror(nullptr); }), "bad value\n");
}

TEST(CoreErrors, PrinterDirectives) {
  EXPECT_EQ(print("%2$s %1$s", "one", "two"), "XOL: two one\n");
  // The field is 5 wide with the digit on the right: a negative width argument counts by its size
  // here, whereas printf would take the minus sign as left alignment.
  EXPECT_EQ(print("%*d", -5, 3), "XOL:     3\n");
  EXPECT_EQ(print("%-*d|", 4, 7), "XOL: 7   |\n");
  EXPECT_EQ(print("100%%"), "XOL: 100%\n");
  EXPECT_EQ(print("%ld %lld %hd %u %x %c", -5L, 1LL << 40, 3, 7u, 255, 'q'),
            "XOL: -5 1099511627776 3 7 ff q\n");
  EXPECT_EQ(print("%.2f %Lg %e", 3.14159, 2.5L, 1.0), "XOL: 3.14 2.5 1.000000e+00\n");
  EXPECT_EQ(print("%.*s|%5s", 2, "abcdef", "ab"), "XOL: ab|   ab\n");
  // Width and value are both picked by position: argument 1 gives the width 4 and argument 2 the
  // value 9, so three spaces come before the digit.
  EXPECT_EQ(print("%2$*1$d", 4, 9), "XOL:    9\n");
  EXPECT_EQ(print("no directives"), "XOL: no directives\n");
}

TEST(CoreErrors, PrinterSectionsAndDescriptors) {
  // Zeroed descriptors with a few fields set are enough here, and since they were not opened
  // through the library they are not closed either.
  xol archive{}, thin{}, member{}, plain{};
  archive.file_name = "lib.a";
  thin.file_name = "thin.a";
  thin.thin_archive = 1;
  member.file_name = "a.o";
  member.container = &archive;
  plain.file_name = "plain.o";
  EXPECT_EQ(print("%pB: %s", &member, "x"), "XOL: lib.a(a.o): x\n");
  // A member of a thin archive is a file of its own, so its name is printed alone, without the
  // archive's name around it.
  member.container = &thin;
  EXPECT_EQ(print("%pB: %s", &member, "x"), "XOL: a.o: x\n");
  // The width 10 has no effect on a descriptor: the 7-character name gets no padding.
  EXPECT_EQ(print("%10pB|", &plain), "XOL: plain.o|\n");

  asection sec{};
  sec.name = ".text";
  sec.owner = &plain;
  EXPECT_EQ(print("in %pA of %pB", &sec, &plain), "XOL: in .text of plain.o\n");

  xol_set_error_program_name("prog");
  EXPECT_EQ(print("%pB", &plain), "prog: plain.o\n");
  // Null brings back the default "XOL" prefix, which the exact comparisons in other tests depend
  // on.
  xol_set_error_program_name(nullptr);
}

// A section of a COMDAT group in an object clang++ made prints with its
// group's name; the group section itself prints alone.
TEST(CoreErrors, PrinterShowsElfGroupNames) {
  xt::TempDir dir;
  // The inline function goes into a COMDAT group, and the call from bar makes the compiler emit
  // it; -O0 keeps that call from being inlined away.
  ASSERT_TRUE(xt::compile("inline int foo() { return 1; }\nint bar() { return foo(); }\n",
                          "g.cpp", "-c -O0", dir.file("g.o"), dir));
  xol *d = xol_openr(dir.file("g.o").c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(xol_check_format(d, xol_object)) << xol_errmsg(xol_get_error());
  // This is the mangled name of foo(). The group has the same signature name, which explains the
  // repeated text in brackets in the expected output.
  asection *text = xol_get_section_by_name(d, ".text._Z3foov");
  asection *group = xol_get_section_by_name(d, ".group");
  asection *plain = xol_get_section_by_name(d, ".text");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(group, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(print("%pA", text), "XOL: .text._Z3foov[_Z3foov]\n");
  EXPECT_EQ(print("%pA", group), "XOL: .group\n");
  EXPECT_EQ(print("%pA", plain), "XOL: .text\n");
  EXPECT_TRUE(xol_close(d));
}

TEST(CoreErrors, HandlerCanBeReplaced) {
  // The handler must be a plain function pointer, so the lambda cannot capture anything and passes
  // its result through a static.
  static std::string seen;
  auto mine = [](const char *fmt, va_list ap) {
    char buf[256];
    vsnprintf(buf, sizeof buf, fmt, ap);
    seen = buf;
  };
  xol_error_handler_type old = xol_set_error_handler(mine);
  _xol_error_handler("%s-%d", "x", 4);
  EXPECT_EQ(seen, "x-4");
  // Setting a handler returns the previous one. The comparison therefore proves that mine was
  // installed, and the same call restores the old handler.
  EXPECT_EQ(xol_set_error_handler(old), static_cast<xol_error_handler_type>(mine));
}

TEST(CoreErrors, AssertionsReportAndReturn) {
  // Control comes back after the report; unlike the internal errors below, a failed assertion does
  // not end the process.
  std::string out = capture_stderr([] { xol_assert("file.c", 12); });
  EXPECT_EQ(out, std::string("XOL: XOL ") + _xol_version_string + " assertion fail file.c:12\n");

  static int calls;
  static std::string where;
  auto mine = [](const char *, const char *, const char *file, int line) {
    calls++;
    where = std::string(file) + ":" + std::to_string(line);
  };
  xol_assert_handler_type old = xol_set_assert_handler(mine);
  xol_assert("x.c", 3);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(where, "x.c:3");
  // Handlers are process-wide, so the old one has to return before another test triggers an
  // assertion.
  xol_set_assert_handler(old);
}

// Defects in a caller's code end the process at once with status 1,
// without running exit handlers.
TEST(CoreErrors, InternalErrorsEndTheProcess) {
  static asection *null_section = nullptr;
  static xol *null_xol = nullptr;
  // The field where is text that the report must contain, in most cases the name of the reporting
  // function. For the abort without a function it is "f.c:9\n": the newline right after the line
  // number shows that no function name follows.
  struct Case {
    const char *what;
    std::function<void()> fn;
    const char *where;
  } cases[] = {
      {"ten directives", [] { print_direct("%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10); },
       "_xol_doprnt_scan"},
      {"gap in positions", [] { print_direct("%3$s", "a", "b", "c"); }, "_xol_doprnt_scan"},
      {"unknown conversion", [] { print_direct("%zu", static_cast<size_t>(1)); }, "_xol_doprnt_scan"},
      {"null section", [] { print_direct("%pA", null_section); }, "_xol_doprnt"},
      {"null descriptor", [] { print_direct("%pB", null_xol); }, "_xol_doprnt"},
      {"code 21 directly", [] { xol_set_error(xol_error_on_input); }, "xol_set_error"},
      {"nested code 21", [] { xol_set_input_error(nullptr, xol_error_on_input); },
       "xol_set_input_error"},
      {"put_bits 12", [] { unsigned char b[8]; xol_put_bits(1, b, 12, true); }, "xol_put_bits"},
      {"abort without function", [] { _xol_abort("f.c", 9, nullptr); }, "f.c:9\n"},
      {"in-memory descriptor at the file cache",
       [] {
         // Zeroed and flagged as living in memory, this descriptor has no file behind it, so a
         // file cache lookup on it counts as an internal error.
         static xol in_memory{};
         in_memory.file_flags = XF_IN_MEMORY;
         _xol_cache_lookup(&in_memory, 0);
       },
       "xol_cache_lookup_worker"},
  };
  for (const Case &c : cases) {
    // Every case runs in a child process, since the call under test does not return and would take
    // the test program with it.
    cbt::ChildResult r = run_in_child(c.fn);
    EXPECT_TRUE(r.exited) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find("internal error, aborting at "), std::string::npos) << c.what << r.err;
    EXPECT_NE(r.err.find(c.where), std::string::npos) << c.what << r.err;
    EXPECT_NE(r.err.find("Please report this bug."), std::string::npos) << c.what;
    // This marker would be in the output if the exit handlers had run.
    EXPECT_EQ(r.err.find("[exit handlers ran]"), std::string::npos) << c.what;
  }
}

TEST(CoreErrors, HeapAllocation) {
  xol_set_error(xol_error_no_error);
  // A request of 2^63 bytes is more than a signed 64-bit size can express, and it must fail with
  // an error code, not be cut down to something smaller. The error is cleared before each try, so
  // the code seen comes from that call.
  EXPECT_EQ(xol_malloc(uint64_t(1) << 63), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_no_memory);
  xol_set_error(xol_error_no_error);
  EXPECT_EQ(xol_zmalloc(~uint64_t(0)), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_no_memory);

  char *p = static_cast<char *>(xol_zmalloc(64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; i++)
    ASSERT_EQ(p[i], 0);
  // A failed resize keeps the old block...
  EXPECT_EQ(xol_realloc(p, uint64_t(1) << 63), nullptr);
  // Writing to the last byte and finding it again after the next resize shows that the failed call
  // left the block alive with its contents.
  p[63] = 1;
  p = static_cast<char *>(xol_realloc(p, 128));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[63], 1);
  // ...unless it is the freeing variant (the leak checker sees it otherwise).
  EXPECT_EQ(xol_realloc_or_free(p, uint64_t(1) << 63), nullptr);
  // With a null block, xol_realloc acts as a plain allocation.
  void *fresh = xol_realloc(nullptr, 16);
  EXPECT_NE(fresh, nullptr);
  free(fresh);
}

TEST(CoreErrors, ArenaAllocation) {
  xol *d = xol_create("arena", nullptr);
  ASSERT_NE(d, nullptr);
  char *a = static_cast<char *>(xol_alloc(d, 0));
  char *b = static_cast<char *>(xol_alloc(d, 0));
  char *c = static_cast<char *>(xol_alloc(d, 3));
  ASSERT_NE(a, nullptr);
  // A request for 0 bytes still takes 8, so a and b have different addresses and b can be released
  // on its own.
  EXPECT_EQ(b - a, 8);
  EXPECT_EQ(c - b, 8);
  // The spacing between blocks does not prove alignment, so the address itself is checked.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 8, 0u);
  unsigned char *z = static_cast<unsigned char *>(xol_zalloc(d, 100));
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(z[i], 0);
  // Releasing a block frees it and everything after it.
  xol_release(d, b);
  // The space is handed out again from b onward, so c and z are no longer valid after the release
  // and must not be used.
  EXPECT_EQ(xol_alloc(d, 8), b);
  xol_set_error(xol_error_no_error);
  EXPECT_EQ(xol_alloc(d, uint64_t(1) << 63), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_no_memory);
  EXPECT_TRUE(xol_close(d));
}

TEST(CoreErrors, Log2) {
  // The result is rounded up to the next power of two: 4 gives 2, 5 gives 3 and 9 gives 4. Both 0
  // and 1 give 0, and values above 2^63 give 64, which is too large for a shift count on 64 bits.
  struct Case {
    uint64_t x;
    unsigned want;
  } cases[] = {{0, 0},  {1, 0},  {2, 1},  {3, 2},  {4, 2},
               {5, 3},  {8, 3},  {9, 4},  {uint64_t(1) << 63, 63},
               {(uint64_t(1) << 63) + 1, 64}, {~uint64_t(0), 64}};
  for (const Case &c : cases)
    EXPECT_EQ(xol_log2(c.x), c.want) << c.x;
}

TEST(CoreErrors, LocalLabelNames) {
  // The local prefix depends on the target's leading symbol character: "L" for the target with an
  // underscore, ".L" for the other. Each name is tried on both targets, so a check that accepts
  // either prefix would fail.
  xol plain{}, underscored{};
  plain.target = cbt::FakeTarget::get();
  underscored.target = cbt::FakeTarget::get('_');
  EXPECT_TRUE(xol_generic_is_local_label_name(&plain, ".L1"));
  EXPECT_FALSE(xol_generic_is_local_label_name(&plain, "L1"));
  EXPECT_TRUE(xol_generic_is_local_label_name(&underscored, "L1"));
  EXPECT_FALSE(xol_generic_is_local_label_name(&underscored, ".L1"));
}

TEST(CoreErrors, DeprecationWarnsOncePerFunction) {
  // The static array is visible to the lambdas without a capture and gives both calls the same
  // name at the same address.
  static const char f1[] = "f1";
  std::string first = capture_stderr([] { _xol_warn_deprecated("old_call", "a.c", 5, f1); });
  EXPECT_EQ(first, "Deprecated old_call called at a.c line 5 in f1\n");
  // The line number differs but the function is the same, so nothing is printed.
  EXPECT_EQ(capture_stderr([] { _xol_warn_deprecated("old_call", "a.c", 6, f1); }), "");
  // A null function name warns once and silences every later warning.
  EXPECT_EQ(capture_stderr([] { _xol_warn_deprecated("other", "b.c", 1, nullptr); }),
            "Deprecated other called\n");
  static const char f2[] = "f2";
  // f2 has not warned before, yet it stays silent because of the null name above. Nothing here
  // undoes that, so a later test in the same process could not expect a warning.
  EXPECT_EQ(capture_stderr([] { _xol_warn_deprecated("x", "c.c", 1, f2); }), "");
}

TEST(CoreErrors, Leb128) {
  // Signed results are stored as unsigned 64-bit patterns. For 80 7f the payload is 0x7f << 7, or
  // 16256; bit 13 is the sign, so 16384 is subtracted and -128 remains.
  struct Case {
    std::vector<unsigned char> bytes;
    size_t end;  // bytes available to the reader
    bool is_signed;
    uint64_t value;
    unsigned count;
  } cases[] = {
      {{0x7f}, 1, true, ~uint64_t(0), 1},
      {{0x7f}, 1, false, 0x7f, 1},
      {{0x80, 0x01}, 2, false, 128, 2},
      {{0x80, 0x7f}, 2, true, static_cast<uint64_t>(-128), 2},
      {{0x3f}, 1, true, 63, 1},
      {{0x05}, 0, false, 0, 0},
      // Unterminated: the number ends at the end of the buffer.
      {{0x80, 0x80, 0x01}, 2, false, 0, 2},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 10, false, ~uint64_t(0), 10},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}, 10, true,
       uint64_t(1) << 63, 10},
  };
  for (const Case &c : cases) {
    // The start value 99 matches no expected count, so a reader that fails to store one is
    // noticed, even in the empty case, where 0 is expected.
    unsigned count = 99;
    uint64_t v = _xol_safe_read_leb128(nullptr, c.bytes.data(), &count, c.is_signed,
                                       c.bytes.data() + c.end);
    EXPECT_EQ(v, c.value) << "case with " << c.bytes.size() << " bytes";
    EXPECT_EQ(count, c.count);
    // A number ending in its own last byte reads the same without the bound.
    if (c.end == c.bytes.size() && !(c.bytes.back() & 0x80)) {
      // The unbounded readers stop at a byte without the continuation bit, so they are run just on
      // cases whose last byte is such a byte.
      unsigned plain = 99;
      uint64_t w = c.is_signed ? _xol_read_signed_leb128(nullptr, c.bytes.data(), &plain)
                               : _xol_read_unsigned_leb128(nullptr, c.bytes.data(), &plain);
      EXPECT_EQ(w, c.value) << "unbounded, case with " << c.bytes.size() << " bytes";
      EXPECT_EQ(plain, c.count);
    }
  }
  // Twenty continuation bytes: no shift by 64 or more (UBSan checks it).
  std::vector<unsigned char> run(20, 0x80);
  run.push_back(0x01);
  for (bool is_signed : {false, true}) {
    unsigned count = 0;
    _xol_safe_read_leb128(nullptr, run.data(), &count, is_signed, run.data() + run.size());
    // All 21 bytes are consumed, although the later ones lie beyond the 64 bits of the result;
    // stopping early would leave the caller in the middle of the number.
    EXPECT_EQ(count, 21u);
  }
  // With the end equal to the start no byte is read and the value is 0. The count pointer may be
  // null.
  EXPECT_EQ(_xol_safe_read_leb128(nullptr, run.data(), nullptr, false, run.data()), 0u);
  // Without an end, the reader stops at the tenth byte of such a run.
  for (bool is_signed : {false, true}) {
    unsigned count = 0;
    uint64_t v = is_signed ? _xol_read_signed_leb128(nullptr, run.data(), &count)
                           : _xol_read_unsigned_leb128(nullptr, run.data(), &count);
    // Ten bytes carry 70 bits, enough for a 64-bit value, so the reader gives up there. The
    // payload bits read are all zero and no sign bit is set, which makes the value 0 in both
    // modes.
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(v, 0u);
  }
}

}  // namespace
