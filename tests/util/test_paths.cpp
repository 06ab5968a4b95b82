// File-name comparison and hashing, base names, canonical paths, getpwd,
// unlink_if_ordinary, the relative-prefix helpers and the character tables.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/testutil.h"
#include "xol-util.h"

namespace {

// Runs CHECK in a child process (getpwd caches for the whole process; the
// child may change directory and environment freely).  The child prints
// what went wrong on stderr and the parent reports it.
void in_child(const std::function<std::string()> &check) {
  // CHECK returns its complaint as a string, and this pipe carries it to the parent: the child
  // writes to fds[1], the parent reads fds[0] to end of file and adds the text to its failure
  // message. An empty string means success. An ASSERT that fails here leaves only in_child; the
  // calling test goes on.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Output still buffered at the fork would be copied into the child and could come out twice, so
  // it is written out first.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string err = check();
    // Exit status 0 means no complaint, 1 a complaint sent, 2 a complaint that could not be sent.
    // _exit runs no destructors or atexit handlers, so the child does not tear down its copies of
    // the test's objects, such as the temporary directory the parent still uses.
    if (write(fds[1], err.data(), err.size()) < 0) _exit(2);
    _exit(err.empty() ? 0 : 1);
  }
  // The parent has to drop its own write end, or read would never see end of file and the loop
  // below would hang.
  close(fds[1]);
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the reading: a child with more text than the pipe holds blocks in write
  // until somebody reads, and would never exit. A child killed by a signal fails the WIFEXITED
  // test below, so a crash inside CHECK counts as a failure too.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << msg;
}

std::string real(const std::string &p) {
  // With a null buffer realpath allocates the result, which is freed here. A path that cannot be
  // resolved gives an empty string. Expected values go through this function because the temporary
  // directory may itself be reached through a symbolic link.
  char *r = realpath(p.c_str(), nullptr);
  std::string s = r ? r : "";
  free(r);
  return s;
}

void make_executable(const std::string &path, mode_t mode = 0755) {
  xt::write_file(path, "#!/bin/sh\n");
  // The mode is set by chmod, which the umask does not reduce, so the file ends up with exactly
  // the bits asked for. Passing 0644 makes a file of the right name that cannot be run.
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Sets an environment variable for the scope of one test.
class ScopedEnv {
 public:
  // A null VALUE unsets the variable for the scope. The old value is copied into a string because
  // the pointer from getenv need not survive the setenv below. Only the pointer to the name is
  // kept, so the name must outlive the object; the callers pass literals.
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char *name_;
  // Tells a variable that was unset from one that was set to an empty string; old_ is empty in
  // both cases, but the destructor has to unset the first and set the second.
  bool had_;
  std::string old_;
};

TEST(Filenames, CompareAndHash) {
  EXPECT_EQ(filename_cmp("a/b.c", "a/b.c"), 0);
  EXPECT_LT(filename_cmp("a/b.c", "a/c.c"), 0);
  EXPECT_GT(filename_cmp("b", "a"), 0);
  EXPECT_NE(filename_cmp("A/B.C", "a/b.c"), 0);  // case matters on this host
  EXPECT_NE(filename_cmp("a\\b", "a/b"), 0);
  // The first seven characters, "libxol.", are the same; the eighth is 'a' against 's', so a limit
  // of 8 finds the difference. A limit of 0 compares nothing and gives equality.
  EXPECT_EQ(filename_ncmp("libxol.a", "libxol.so", 7), 0);
  EXPECT_NE(filename_ncmp("libxol.a", "libxol.so", 8), 0);
  EXPECT_EQ(filename_ncmp("x", "y", 0), 0);
  EXPECT_TRUE(filename_eq("dir/f", "dir/f"));
  EXPECT_FALSE(filename_eq("dir/f", "dir/F"));

  // Case and separator style do not change the hash.
  EXPECT_EQ(filename_hash("Dir\\Sub\\File.C"), filename_hash("dir/sub/file.c"));
  // Names that compare different may share a hash; a table only needs equal names to have equal
  // hashes.
  EXPECT_NE(filename_cmp("Dir\\Sub\\File.C", "dir/sub/file.c"), 0);
  EXPECT_EQ(filename_hash(""), 0u);
  // 'A' is folded to 'a', which is 97, and 97 - 113 = -16 wraps to 0xfffffff0 in 32 bits.
  EXPECT_EQ(filename_hash("A"), 0xfffffff0u);  // 'a' - 113
  EXPECT_EQ(filename_hash("dir/sub/file.c"), htab_hash_string("dir/sub/file.c"));
  EXPECT_NE(filename_hash("a/b"), filename_hash("a/c"));

  // Usable as a hash table of names.
  htab_t t = htab_create(7, filename_hash, filename_eq, nullptr);
  const char *names[] = {"x.o", "y.o", "sub/x.o"};
  // htab_find_slot gives the address of the entry, and the caller stores the name there. The table
  // holds bare pointers and has no delete function, so string literals can be entries.
  for (const char *n : names) *htab_find_slot(t, n, HT_INSERT) = const_cast<char *>(n);
  std::string probe = "sub/x.o";
  // The probe is a separate buffer with the same text, and the comparison is of pointers: the
  // lookup must return the stored entry, not the key it was given.
  EXPECT_EQ(htab_find(t, probe.c_str()), names[2]);
  // This key has the same hash as the stored "sub/x.o", so it is filename_eq that must turn it
  // down.
  EXPECT_EQ(htab_find(t, "SUB/X.O"), nullptr);
  htab_delete(t);
}

TEST(Filenames, BaseNames) {
  // The Unix rule cuts after the last '/'. The DOS rule also cuts after a backslash and after a
  // drive letter with its colon: "a\\b/c\\d" gives "c\\d" under the first and "d" under the
  // second. On this host lbasename must follow the Unix rule.
  struct Case {
    const char *path;
    const char *unix_base, *dos_base;
  } cases[] = {
      {"/usr/lib/libc.a", "libc.a", "libc.a"},
      {"libc.a", "libc.a", "libc.a"},
      {"/usr/lib/", "", ""},
      {"/", "", ""},
      {"", "", ""},
      {"c:prog.exe", "c:prog.exe", "prog.exe"},
      {"C:\\tools\\bin\\prog.exe", "C:\\tools\\bin\\prog.exe", "prog.exe"},
      {"c:/x/y", "y", "y"},
      {"a\\b/c\\d", "c\\d", "d"},
      {"1:x", "1:x", "1:x"},  // only a letter names a drive
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(lbasename(c.path), c.unix_base) << c.path;
    EXPECT_STREQ(unix_lbasename(c.path), c.unix_base) << c.path;
    EXPECT_STREQ(dos_lbasename(c.path), c.dos_base) << c.path;
    // The result points into the argument.
    const char *b = lbasename(c.path);
    // The upper bound is included because a path ending in a separator, such as "/usr/lib/", gives
    // a pointer to its terminating null.
    EXPECT_TRUE(b >= c.path && b <= c.path + strlen(c.path));
  }
}

TEST(Filenames, RealPathAndCanonicalEquality) {
  xt::TempDir dir;
  std::string file = dir.file("f.o");
  xt::write_file(file, "x");
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../f.o", dir.file("sub/link.o").c_str()), 0);

  // The path mixes a ".." step with a link whose target "../f.o" is taken relative to sub, so both
  // must be resolved to arrive at f.o.
  char *r = lrealpath((dir.path() + "/sub/../sub/link.o").c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r), real(file));
  free(r);

  // Unresolvable paths come back as copies.
  const char *missing = "/no/such/dir/xol-missing.o";
  r = lrealpath(missing);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, missing);
  // The result must be a fresh block even when nothing was resolved, since the caller frees it in
  // either case.
  EXPECT_NE(r, missing);
  free(r);

  EXPECT_TRUE(canonical_filename_eq(file.c_str(), dir.file("sub/link.o").c_str()));
  EXPECT_TRUE(canonical_filename_eq(file.c_str(), (dir.path() + "/./sub/../f.o").c_str()));
  EXPECT_FALSE(canonical_filename_eq(file.c_str(), dir.file("sub").c_str()));
  // A name that cannot be resolved is still equal to itself, because its unchanged copy is what
  // gets compared.
  EXPECT_TRUE(canonical_filename_eq(missing, missing));
  EXPECT_FALSE(canonical_filename_eq(missing, file.c_str()));
}

TEST(Getpwd, UsesPwdOnlyWhenItNamesTheCurrentDirectory) {
  xt::TempDir dir;
  std::string here = dir.file("here"), other = dir.file("other"), link = dir.file("link");
  ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(symlink(here.c_str(), link.c_str()), 0);
  const std::string real_here = real(here);

  // When PWD is accepted its spelling is kept, so the symlink case expects the link's name and not
  // the directory behind it. In the other cases the answer is the resolved path of the current
  // directory.
  struct Case {
    const char *what;
    const char *pwd;  // null: unset
    std::string expect;
    bool env_string;  // the result is PWD's own string
  } cases[] = {
      {"symlink to the cwd", link.c_str(), link, true},
      {"the cwd itself", here.c_str(), here, true},
      {"relative", "here", real_here, false},
      {"another directory", other.c_str(), real_here, false},
      {"missing directory", "/no/such/xol-dir", real_here, false},
      {"unset", nullptr, real_here, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    in_child([&]() -> std::string {
      if (chdir(here.c_str()) != 0) return "chdir failed";
      if (c.pwd)
        setenv("PWD", c.pwd, 1);
      else
        unsetenv("PWD");
      char *p = getpwd();
      if (!p) return std::string("null: ") + strerror(errno);
      if (p != c.expect) return "got " + std::string(p) + ", want " + c.expect;
      // Compares pointers, not text: an accepted PWD is returned as the environment's own string,
      // and a computed path must be a different string.
      if (c.env_string != (p == getenv("PWD"))) return "wrong string ownership";
      // Cached: a later call gives the same string even after moving.
      if (chdir("/") != 0) return "chdir / failed";
      // Again a pointer comparison. The process now stands in "/", so a fresh lookup could not
      // give the earlier answer.
      if (getpwd() != p) return "not cached";
      return "";
    });
  }
}

TEST(Getpwd, LongDirectoriesAndRememberedFailure) {
  xt::TempDir dir;
  const std::string component(200, 'd');
  in_child([&]() -> std::string {
    // A directory deeper than the first getcwd buffer of 4097 bytes.
    if (chdir(dir.path().c_str()) != 0) return "chdir failed";
    // Only the short starting path is resolved; the rest of the expected name is put together by
    // hand as the tree grows.
    std::string want = real(dir.path());
    for (int i = 0; i < 25; i++) {
      // Each level is made and entered by its short relative name, since the full path becomes
      // longer than system calls accept. 25 levels of 201 bytes, the slash included, add 5025
      // bytes, which is past the 4097-byte buffer.
      if (mkdir(component.c_str(), 0755) != 0 || chdir(component.c_str()) != 0)
        return "cannot build the deep tree";
      want += "/" + component;
    }
    unsetenv("PWD");
    char *p = getpwd();
    if (!p) return std::string("null: ") + strerror(errno);
    // Guards the test itself: a shorter path would fit the first buffer and the case of a larger
    // one would go untested.
    if (strlen(p) <= 4097) return "tree not deep enough";
    if (p != want) return "wrong long directory";
    return "";
  });
  in_child([&]() -> std::string {
    // The current directory removed: getcwd fails, and the failure stays.
    std::string gone = dir.file("gone");
    if (mkdir(gone.c_str(), 0755) != 0 || chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0)
      return "setup failed";
    unsetenv("PWD");
    errno = 0;
    if (getpwd() != nullptr) return "expected failure";
    if (errno != ENOENT) return std::string("errno ") + strerror(errno);
    if (chdir("/") != 0) return "chdir / failed";
    // The directory is valid again and errno is cleared, so a second null with ENOENT can only
    // come from the remembered failure.
    errno = 0;
    if (getpwd() != nullptr) return "failure not remembered";
    if (errno != ENOENT) return "errno not restored";
    return "";
  });
}

TEST(UnlinkIfOrdinary, RemovesOnlyFilesAndLinks) {
  xt::TempDir dir;
  std::string file = dir.file("file"), subdir = dir.file("subdir"), dirlink = dir.file("dirlink"),
              dangling = dir.file("dangling"), fifo = dir.file("fifo"),
              missing = dir.file("missing");
  xt::write_file(file, "data");
  ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0);
  ASSERT_EQ(symlink(subdir.c_str(), dirlink.c_str()), 0);
  ASSERT_EQ(symlink(missing.c_str(), dangling.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

  // A result of 0 means the name was removed and 1 that it was left alone, which includes a name
  // that does not exist. The rows run in order: dirlink goes before subdir is tried, and subdir
  // must survive both.
  struct Case {
    const std::string &path;
    int result;
    bool exists_after;
  } cases[] = {
      {file, 0, false},   {dirlink, 0, false}, {dangling, 0, false},
      {subdir, 1, true},  {fifo, 1, true},     {missing, 1, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(unlink_if_ordinary(c.path.c_str()), c.result) << c.path;
    struct stat st;
    // lstat looks at the name itself. With stat, the dangling link would seem absent even if it
    // had not been removed.
    EXPECT_EQ(lstat(c.path.c_str(), &st) == 0, c.exists_after) << c.path;
  }
  struct stat st;
  EXPECT_EQ(stat(subdir.c_str(), &st), 0);  // the link's target stays
}

TEST(RelativePrefix, FixedPaths) {
  // The expected path is the program's directory, one ".." for each component of bin beyond those
  // it shares with prefix, then the rest of prefix. For /a/b/c, /usr/local/bin and /usr/lib/xol
  // the shared part is "/usr/", two components of bin remain, and the result is
  // /a/b/c/../../lib/xol. There is no result when the program already sits in bin, when nothing is
  // shared, or when an argument is empty or null. A component counts with its trailing separator,
  // so "/usr/bin" and "/usr/bin/" give different answers.
  struct Case {
    const char *program, *bin, *prefix;
    const char *expect;  // null: no result
  } cases[] = {
      {"/opt/tc/bin/xol-prog", "/usr/bin", "/usr/lib64/xol-plugins",
       "/opt/tc/bin/../lib64/xol-plugins"},
      {"/usr/bin/xol-prog", "/usr/bin/", "/usr/lib64/xol-plugins", nullptr},
      {"/usr/bin/xol-prog", "/usr/bin", "/usr/lib64/xol-plugins",
       "/usr/bin/../lib64/xol-plugins"},
      {"/usr/bin/xol-prog", "/usr/bin", "lib", nullptr},  // nothing shared
      {"/opt/bin/xol-prog", "/usr/bin", "/usr/bin/../lib", "/opt/bin/../bin/../lib"},
      {"/a/b/c/xol-prog", "/usr/local/bin", "/usr/lib/xol", "/a/b/c/../../lib/xol"},
      {"/opt/x/xol-prog", "/usr/bin/", "/usr/bin/plug", "/opt/x/plug"},
      {"/opt/x/xol-prog", "/usr/bin", "/usr/bin/plug", "/opt/x/../bin/plug"},
      // Separator runs stay with their component.
      {"/usr//bin/xol-prog", "/usr//bin/", "/usr/lib", nullptr},
      {"/usr//bin/xol-prog", "/usr/bin/", "/usr/lib", "/usr//bin/../lib"},
      {"/usr/bin/xol-prog", "", "/usr/lib", nullptr},
      {"/usr/bin/xol-prog", "/usr/bin", "", nullptr},
      {"", "/usr/bin", "/usr/lib", nullptr},
      {nullptr, "/usr/bin", "/usr/lib", nullptr},
      {"/usr/bin/xol-prog", nullptr, "/usr/lib", nullptr},
      {"/usr/bin/xol-prog", "/usr/bin", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    // Both variants must give the same answer for these rows; the tests after this one use real
    // files to tell them apart.
    for (auto fn : {make_relative_prefix, make_relative_prefix_ignore_links}) {
      char *r = fn(c.program, c.bin, c.prefix);
      if (c.expect) {
        EXPECT_NE(r, nullptr) << (c.program ? c.program : "(null)") << " " << c.bin;
        // EXPECT_NE does not stop the test, so a null result must be kept away from the string
        // comparison.
        if (r) EXPECT_STREQ(r, c.expect);
      } else {
        // The streamed operands are evaluated only when the expectation fails, and then r is not
        // null.
        EXPECT_EQ(r, nullptr) << (c.program ? c.program : "(null)") << " -> " << r;
      }
      free(r);
    }
  }
}

TEST(RelativePrefix, SymlinkedProgram) {
  xt::TempDir dir;
  ASSERT_EQ(system(("mkdir -p " + xt::quote(dir.file("real/bin")) + " " +
                    xt::quote(dir.file("link/bin")))
                       .c_str()),
            0);
  make_executable(dir.file("real/bin/prog"));
  // The target is relative to link/bin, where the link lies: two levels up, then down into
  // real/bin.
  ASSERT_EQ(symlink("../../real/bin/prog", dir.file("link/bin/prog").c_str()), 0);
  std::string prog = dir.file("link/bin/prog");

  char *r = make_relative_prefix(prog.c_str(), "/usr/bin", "/usr/lib/xol");
  ASSERT_NE(r, nullptr);
  // The link is followed first, so the result starts from the directory of the real program. The
  // variant below stays in link/bin as it was spelled.
  EXPECT_EQ(std::string(r), real(dir.file("real/bin")) + "/../lib/xol");
  free(r);
  r = make_relative_prefix_ignore_links(prog.c_str(), "/usr/bin", "/usr/lib/xol");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r), dir.file("link/bin") + "/../lib/xol");
  free(r);
}

TEST(RelativePrefix, BareNameSearchesPath) {
  xt::TempDir dir;
  for (const char *d : {"a", "b", "c", "empty"}) ASSERT_EQ(mkdir(dir.file(d).c_str(), 0755), 0);
  make_executable(dir.file("a/xol-prog"), 0644);  // not executable
  ASSERT_EQ(mkdir(dir.file("b/xol-prog").c_str(), 0755), 0);  // a directory
  make_executable(dir.file("c/xol-prog"));
  const std::string c_real = real(dir.file("c"));

  {
    // Elements may or may not end in '/'.
    std::string path = "/no/such/dir:" + dir.file("a") + ":" + dir.file("b") + "/:" +
                       dir.file("c") + "/";
    // The search must pass over a directory that does not exist, a file without execute permission
    // and a directory named xol-prog before it reaches the program in c.
    ScopedEnv env("PATH", path.c_str());
    char *r = make_relative_prefix("xol-prog", "/usr/bin", "/usr/lib/xol");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), c_real + "/../lib/xol");
    free(r);
    r = make_relative_prefix_ignore_links("xol-prog", "/usr/bin", "/usr/lib/xol");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), dir.file("c") + "/../lib/xol");
    free(r);
  }
  {
    // Not found: the bare name stays, at directory depth 0.
    ScopedEnv env("PATH", dir.file("empty").c_str());
    char *r = make_relative_prefix_ignore_links("xol-prog", "/usr/bin", "/usr/lib");
    ASSERT_NE(r, nullptr);
    // "/usr/bin" and "/usr/lib" share "/usr/", which leaves one ".." for bin and then "lib"; the
    // bare name adds no directory in front.
    EXPECT_STREQ(r, "../lib");
    free(r);
  }
  {
    // No PATH at all: the same.
    ScopedEnv env("PATH", nullptr);
    char *r = make_relative_prefix_ignore_links("xol-prog", "/usr/bin", "/usr/lib");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "../lib");
    free(r);
  }
  // An empty element is the current directory, searched as "./".
  in_child([&]() -> std::string {
    // The empty element depends on the current directory, so the case runs in a child and neither
    // chdir nor the new PATH reaches the other tests.
    if (chdir(dir.file("c").c_str()) != 0) return "chdir failed";
    setenv("PATH", (dir.file("empty") + "::/no/such").c_str(), 1);
    char *r = make_relative_prefix_ignore_links("xol-prog", "/usr/bin", "/usr/lib");
    std::string got = r ? r : "(null)";
    free(r);
    if (got != "./../lib") return "ignore links: got " + got;
    r = make_relative_prefix("xol-prog", "/usr/bin", "/usr/lib");
    got = r ? r : "(null)";
    free(r);
    if (got != c_real + "/../lib") return "resolved: got " + got;
    return "";
  });
}

TEST(CharTables, MatchTheCLocale) {
  // The library's classification functions depend on the locale, while the tables under test are
  // constant.
  setlocale(LC_CTYPE, "C");
  for (int c = 0; c < 256; c++) {
    unsigned short bits = _sch_istable[c];
    SCOPED_TRACE(c);
    if (c >= 128) {
      EXPECT_EQ(bits, 0);
      EXPECT_EQ(_sch_toupper[c], c);
      EXPECT_EQ(_sch_tolower[c], c);
      EXPECT_EQ(_hex_value[c], HEX_NOT_DIGIT);
      continue;
    }
    // The functions in <cctype> may return any nonzero value for true, and the table gives a bit
    // mask, so both sides are reduced to 0 or 1 before they are compared.
    EXPECT_EQ(!!(bits & CCLASS_BLANK), !!isblank(c));
    EXPECT_EQ(!!(bits & CCLASS_CNTRL), !!iscntrl(c));
    EXPECT_EQ(!!(bits & CCLASS_DIGIT), !!isdigit(c));
    EXPECT_EQ(!!(bits & CCLASS_LOWER), !!islower(c));
    EXPECT_EQ(!!(bits & CCLASS_PRINT), !!isprint(c));
    EXPECT_EQ(!!(bits & CCLASS_PUNCT), !!ispunct(c));
    EXPECT_EQ(!!(bits & CCLASS_SPACE), !!isspace(c));
    EXPECT_EQ(!!(bits & CCLASS_UPPER), !!isupper(c));
    EXPECT_EQ(!!(bits & CCLASS_XDIGIT), !!isxdigit(c));
    EXPECT_EQ(!!(bits & CCLASS_ALPHA), !!isalpha(c));
    EXPECT_EQ(!!(bits & CCLASS_IDSTART), isalpha(c) || c == '_');
    EXPECT_EQ(!!(bits & CCLASS_VSPACE), c == '\n' || c == '\r');
    // The null character counts as non-vertical space here, although isspace rejects it.
    EXPECT_EQ(!!(bits & CCLASS_NVSPACE),
              c == 0 || c == '\t' || c == '\v' || c == '\f' || c == ' ');
    EXPECT_EQ(_sch_toupper[c], toupper(c));
    EXPECT_EQ(_sch_tolower[c], tolower(c));
    char digit[2] = {static_cast<char>(c), 0};
    char *end = nullptr;
    long v = c ? strtol(digit, &end, 16) : 0;
    // The character is a hex digit if strtol consumed all of the one-character string. For 'f'
    // that gives 15. A lone sign or space consumes nothing, and 0, which would make an empty
    // string, is ruled out first.
    bool is_hex = c && end == digit + 1 && isxdigit(c);
    EXPECT_EQ(_hex_value[c], is_hex ? v : HEX_NOT_DIGIT);
  }
  hex_init();  // nothing to do; the table is constant
  EXPECT_EQ(_hex_value[0x66], 15);  // 'f'
}

}  // namespace
