// Checked allocation with its out-of-memory report, xstrerror, and
// concatenation.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "xol-util.h"

// Let impossible requests fail with null under the address sanitizer, as
// they do with the C library's allocator, so the report itself is tested.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// 2^62 bytes is more than any allocation can get, yet it fits size_t and divides evenly by 16,
// which the xcalloc case needs.
const size_t kHuge = static_cast<size_t>(1) << 62;

TEST(Xmalloc, ZeroSizesGiveUsableBlocks) {
  char *p = static_cast<char *>(xmalloc(0));
  ASSERT_NE(p, nullptr);
  p[0] = 'x';  // one byte is usable
  free(p);

  unsigned char *z = static_cast<unsigned char *>(xcalloc(0, 16));
  ASSERT_NE(z, nullptr);
  // Even with a count of 0 there is one byte to read, and it is cleared like the rest of an
  // xcalloc block.
  EXPECT_EQ(z[0], 0);
  free(z);
  z = static_cast<unsigned char *>(xcalloc(16, 0));
  ASSERT_NE(z, nullptr);
  free(z);

  unsigned char *c = static_cast<unsigned char *>(xcalloc(10, 30));
  for (int i = 0; i < 300; i++) ASSERT_EQ(c[i], 0);
  free(c);

  char *r = static_cast<char *>(xrealloc(nullptr, 0));
  ASSERT_NE(r, nullptr);
  r[0] = 'a';
  r = static_cast<char *>(xrealloc(r, 100));
  EXPECT_EQ(r[0], 'a');
  r[99] = 'b';
  // A new size of 0 must not act as a free: the result is still a block that can be written and
  // has to be freed.
  r = static_cast<char *>(xrealloc(r, 0));
  ASSERT_NE(r, nullptr);
  r[0] = 'c';
  free(r);

  char *s = xstrdup("text");
  EXPECT_STREQ(s, "text");
  free(s);
  s = xstrdup("");
  EXPECT_STREQ(s, "");
  free(s);
}

void *g_block;  // still reachable when the process ends

// The two markers on stderr let the patterns below check which handlers ran and in what order.
void cleanup_hook() { fputs("[cleanup]", stderr); }
void exit_handler() { fputs("[atexit]", stderr); }

// Runs in the death-test child: ends the process through the report.
void exhaust(int which, const char *name) {
  // Without a call here the report has no program prefix; an empty name, as in case 4, gives none
  // either.
  if (name) xmalloc_set_program_name(name);
  _xexit_cleanup = cleanup_hook;
  atexit(exit_handler);
  switch (which) {
    case 0: (void)xmalloc(kHuge); break;
    // The product is exactly kHuge, without overflow, so the report must show the total and not
    // the count.
    case 1: (void)xcalloc(kHuge / 16, 16); break;
    case 2:
      g_block = xmalloc(8);
      (void)xrealloc(g_block, kHuge);
      break;
    case 3: (void)xrealloc(nullptr, kHuge); break;
    // Calls the report directly with a small number. No allocation fails first, so its pattern has
    // no sanitizer line.
    case 4: xmalloc_failed(12345); break;
  }
  // Reached only if the report returned; the text and status 7 then both miss what the test
  // expects.
  fputs("[returned]", stderr);
  _exit(7);
}

TEST(XmallocDeathTest, OutOfMemoryReportAndExitStatus) {
  // This style runs the test program anew for the child, so the name and hooks set in one case do
  // not carry over to the next.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string huge = std::to_string(kHuge);
  // The address sanitizer notes the failed request before the report.
  const std::string asan = "^(==[0-9]+==WARNING: AddressSanitizer failed to allocate [^\n]*\n)?";
  // The total allocated so far varies, so the patterns accept any number there. Where the markers
  // are matched, the cleanup hook must come before the atexit handler, and nothing may follow.
  struct Case {
    int which;
    const char *name;
    std::string expect;
  } cases[] = {
      {0, nullptr, asan + "\nout of memory allocating " + huge +
                       " bytes after a total of [0-9]+ bytes\n\\[cleanup\\]\\[atexit\\]$"},
      {0, "objtool", asan + "\nobjtool: out of memory allocating " + huge +
                         " bytes after a total of [0-9]+ bytes\n\\[cleanup\\]\\[atexit\\]$"},
      {1, "t", asan + "\nt: out of memory allocating " + huge + " bytes after a total of [0-9]+ bytes\n"},
      {2, "t", asan + "\nt: out of memory allocating " + huge + " bytes after a total of [0-9]+ bytes\n"},
      {3, nullptr, asan + "\nout of memory allocating " + huge + " bytes after a total of [0-9]+ bytes\n"},
      {4, "", "^\nout of memory allocating 12345 bytes after a total of [0-9]+ bytes\n"
              "\\[cleanup\\]\\[atexit\\]$"},
  };
  for (const Case &c : cases)
    EXPECT_EXIT(exhaust(c.which, c.name), testing::ExitedWithCode(1), c.expect) << c.which;
}

TEST(XmallocDeathTest, XexitRunsCleanupThenExits) {
  EXPECT_EXIT(
      {
        _xexit_cleanup = cleanup_hook;
        xexit(3);
      },
      testing::ExitedWithCode(3), "^\\[cleanup\\]$");
  // With a null hook xexit must simply exit, printing nothing.
  EXPECT_EXIT(
      {
        _xexit_cleanup = nullptr;
        xexit(0);
      },
      testing::ExitedWithCode(0), "^$");
}

TEST(Xstrerror, KnownAndUndocumentedErrors) {
  EXPECT_STREQ(xstrerror(ENOENT), strerror(ENOENT));
  EXPECT_STREQ(xstrerror(EACCES), strerror(EACCES));
  EXPECT_STREQ(xstrerror(99999), "undocumented error #99999");
  // INT_MIN is written as a subtraction because 2147483648 does not fit an int. It gives the
  // longest message: 20 characters of text and 11 for the number, 31 in all.
  EXPECT_STREQ(xstrerror(-2147483647 - 1), "undocumented error #-2147483648");
  EXPECT_LT(strlen(xstrerror(-2147483647 - 1)), 43u);
  // The buffer is shared: a second unknown error overwrites the first.
  const char *a = xstrerror(123456);
  const char *b = xstrerror(654321);
  EXPECT_EQ(a, b);
  EXPECT_STREQ(b, "undocumented error #654321");
}

TEST(Concat, ConcatenatesNullTerminatedLists) {
  // The first null ends the list, so a row may use fewer than three strings, while an empty string
  // in the middle does not end it.
  struct Case {
    const char *a, *b, *c;
    const char *expect;
  } cases[] = {
      {nullptr, nullptr, nullptr, ""},
      {"", nullptr, nullptr, ""},
      {"abc", nullptr, nullptr, "abc"},
      {"dir", "/", "file.o", "dir/file.o"},
      {"", "x", "", "x"},
  };
  for (const Case &c : cases) {
    char *s = concat(c.a, c.b, c.c, nullptr);
    EXPECT_STREQ(s, c.expect);
    // The length leaves out the terminating null: "dir", "/" and "file.o" give 3 + 1 + 6 = 10.
    EXPECT_EQ(concat_length(c.a, c.b, c.c, nullptr), strlen(c.expect));
    free(s);

    char buf[64];
    // Filling the buffer with 'z' makes a missing terminator show up as extra characters.
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(concat_copy(buf, c.a, c.b, c.c, nullptr), buf);
    EXPECT_STREQ(buf, c.expect);

    memset(buf, 'z', sizeof buf);
    // concat_copy2 takes its destination from this global, which must be set before the call.
    libsundry_concat_ptr = buf;
    EXPECT_EQ(concat_copy2(c.a, c.b, c.c, nullptr), buf);
    EXPECT_STREQ(buf, c.expect);
  }
  // buf is gone once the loop ends, so the global must not go on pointing at it.
  libsundry_concat_ptr = nullptr;
}

TEST(Concat, ReconcatMayReuseTheOldString) {
  char *old = xstrdup("lib");
  char *s = reconcat(old, old, "xol", ".so", nullptr);  // frees old after copying
  EXPECT_STREQ(s, "libxol.so");
  // The old string is also the second piece here, so it must be copied before it is freed. The
  // caller keeps only the returned pointer.
  s = reconcat(s, "/usr/lib/", s, nullptr);
  EXPECT_STREQ(s, "/usr/lib/libxol.so");
  free(s);

  // With a null old string there is nothing to free, and the call works like concat.
  char *fresh = reconcat(nullptr, "a", "b", nullptr);
  EXPECT_STREQ(fresh, "ab");
  free(fresh);
}

}  // namespace
