// Archives of real objects: the machine's static libraries against llvm-ar
// and llvm-nm, archives of clang objects written by the library and linked
// by ld.lld, and the first-member check of a defaulted target.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/libxol.h"

namespace {

// "SYMBOL in MEMBER" lines of llvm-nm --print-armap (stopped after the map).
std::vector<std::string> llvm_map(const std::string &path) {
  // The awk filter starts printing after the "Archive map" heading and exits at the first blank
  // line, so the per-member symbol lists that follow never get in. An archive without a map gives
  // an empty list.
  return xt::split_lines(
      xt::run("llvm-nm --print-armap " + xt::quote(path) +
              " 2>/dev/null | awk '/^Archive map$/ { m = 1; next } m && /^$/ { exit } m'")
          .out);
}

// Formats each entry exactly as llvm_map does, so the two vectors can be compared directly, order
// included.
std::vector<std::string> our_map(xol *ar) {
  std::vector<std::string> out;
  armap_entry *e;
  // XOL_NO_MORE_SYMBOLS is both the start value and the end marker; in between, each returned
  // index is passed back to get the next entry.
  for (int64_t i = xol_get_next_mapent(ar, XOL_NO_MORE_SYMBOLS, &e); i != XOL_NO_MORE_SYMBOLS;
       i = xol_get_next_mapent(ar, i, &e)) {
    xol *m = xol_get_elt_at_index(ar, i);
    // A map entry whose member cannot be opened becomes "?", which shows up as a mismatch in the
    // comparison instead of a null dereference.
    out.push_back(std::string(e->name) + " in " + (m ? m->file_name : "?"));
  }
  return out;
}

std::vector<std::string> our_members(xol *ar) {
  std::vector<std::string> out;
  for (xol *m = xol_openr_next_archived_file(ar, nullptr); m;
       m = xol_openr_next_archived_file(ar, m))
    out.push_back(m->file_name);
  // A null member ends the loop on failure as well as at the end of the archive; the error code
  // tells the two apart.
  EXPECT_EQ(xol_get_error(), xol_error_no_more_archived_files);
  return out;
}

// A fixed sample of the machine's static archives (scripts/sample-files.sh):
// every 12th by name, of at most 16 MiB, that llvm-ar reads.
std::vector<std::string> sample_archives() {
  std::vector<std::string> all = xt::sample_files("archive");
  std::vector<std::string> out;
  // Takes indexes 0, 12, 24 and so on. A skipped file is not replaced by its neighbour, so the
  // result can be shorter than a twelfth of the list.
  for (size_t i = 0; i < all.size(); i += 12) {
    struct stat st;
    // The stat result is tested first because st is not filled in on failure. A file of exactly
    // 16777216 bytes is still accepted.
    if (stat(all[i].c_str(), &st) != 0 || st.st_size > (16 << 20))
      continue;
    if (xt::run("llvm-ar t " + xt::quote(all[i]) + " >/dev/null 2>&1").status != 0)
      continue;
    out.push_back(all[i]);
  }
  return out;
}

TEST(ArchiveSystem, MachineArchivesListAsLlvmToolsDo) {
  std::vector<std::string> sample = sample_archives();
  // Keeps the test from passing on an empty sample. Five archives need at least 49 files in the
  // list, indexes 0 to 48, even if none is skipped.
  ASSERT_GE(sample.size(), 5u);
  for (const std::string &a : sample) {
    SCOPED_TRACE(a);
    xol *d = xol_openr(a.c_str(), nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(xol_check_format(d, xol_archive)) << xol_errmsg(xol_get_error());
    EXPECT_EQ(our_members(d), xt::split_lines(xt::run("llvm-ar t " + xt::quote(a)).out));
    EXPECT_EQ(our_map(d), llvm_map(a));
    EXPECT_TRUE(xol_close(d));
  }
}

// Each test gets a new fixture and so its own directory. Library calls take full names from
// path(), while sh() changes into the directory first, so its commands can use bare names.
class ArchiveWrite : public ::testing::Test {
 protected:
  xt::TempDir dir;
  std::string path(const std::string &n) const { return dir.file(n); }
  std::string sh(const std::string &cmd) const {
    return "cd " + xt::quote(dir.path()) + " && " + cmd;
  }
};

// Together the sources give a weak definition, a static function that must stay out of the map, a
// common symbol, a reference from one member to another, and a 32-character object name, too long
// for the 16-byte name field of an ar header.
const char *const kLibSources[][2] = {
    {"add.c", "int add(int a, int b) { return a + b; }\n"
              "__attribute__((weak)) int weak_default(void) { return 40; }\n"},
    {"a_member_with_a_long_file_name.c",
     "int counter = 2; static int hidden(void) { return 0; }\n"
     "int twice(int x) { return 2 * x + hidden(); }\n"},
    {"common.c", "int shared_common;\nextern int add(int, int);\n"
                 "int uses_add(void) { return add(shared_common, 1); }\n"},
};

TEST_F(ArchiveWrite, LibraryArchivesLinkWithLld) {
  std::vector<std::string> objs;
  for (const auto &src : kLibSources) {
    // Swaps the last character only: "add.c" has size 5, so position 4 changes and gives "add.o".
    std::string o = std::string(src[0]).replace(std::string(src[0]).size() - 1, 1, "o");
    // -fcommon keeps shared_common a common symbol; with -fno-common, the default of newer clang,
    // it would be an ordinary definition in .bss.
    ASSERT_TRUE(xt::compile(src[1], src[0], "-c -O1 -fcommon", path(o), dir));
    objs.push_back(o);
  }
  for (bool thin : {false, true}) {
    SCOPED_TRACE(thin ? "thin" : "ordinary");
    std::string lib = thin ? "libthin.a" : "libt.a";
    xol *ar = xol_openw(path(lib).c_str(), nullptr);
    ASSERT_NE(ar, nullptr);
    ASSERT_TRUE(xol_set_format(ar, xol_archive)) << xol_errmsg(xol_get_error());
    ar->has_symbol_map = 1;
    ar->thin_archive = thin;
    ar->file_flags |= XF_DETERMINISTIC;
    std::vector<xol *> members;
    for (const std::string &o : objs) {
      xol *m = xol_openr(path(o).c_str(), nullptr);
      ASSERT_NE(m, nullptr);
      if (members.empty())
        xol_set_archive_head(ar, m);
      else
        members.back()->next_member = m;
      members.push_back(m);
    }
    // The archive refers to the members through the head and next_member pointers, so they stay
    // open until it has been closed.
    ASSERT_TRUE(xol_close(ar)) << xol_errmsg(xol_get_error());
    for (xol *m : members)
      xol_close(m);

    // The map holds exactly the defined global symbols of each member.
    std::vector<std::string> want;
    // The expected map comes from the objects themselves. The static hidden and the undefined add
    // in common.o drop out, which leaves six names. A thin archive names its members by the path
    // they were opened with.
    for (const std::string &o : objs)
      for (const std::string &line : xt::split_lines(
               xt::run(sh("llvm-nm --defined-only --extern-only --format=just-symbols " + o)).out))
        want.push_back(line + " in " + (thin ? path(o) : o));
    std::vector<std::string> got = llvm_map(path(lib));
    // Both sides are sorted because llvm-nm lists by name, while the map need not. Duplicates
    // still count, and member order is checked separately below.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(xt::run(sh("llvm-ar t " + lib)).out,
              thin ? path(objs[0]) + "\n" + path(objs[1]) + "\n" + path(objs[2]) + "\n"
                   : objs[0] + "\n" + objs[1] + "\n" + objs[2] + "\n");

    // A program linked against the archive runs.
    ASSERT_TRUE(xt::compile("extern int uses_add(void), twice(int), weak_default(void);\n"
                            "extern int shared_common;\n"
                            "int main(void) { shared_common = 1;\n"
                            "  return uses_add() + twice(3) + weak_default() - 48; }\n",
                            "main.c", "-c", path("main.o"), dir));
    ASSERT_EQ(xt::run(sh("clang -fuse-ld=lld -o prog main.o " + lib)).status, 0);
    // add(1, 1) is 2, twice(3) is 6 and weak_default() is 40, so main returns 48 - 48 = 0. The
    // three calls need code from all three members.
    EXPECT_EQ(xt::run(sh("./prog")).status, 0);
  }
}

TEST_F(ArchiveWrite, CopiedArchiveIsIdenticalInDeterministicMode) {
  for (const auto &src : kLibSources) {
    std::string o = std::string(src[0]).replace(std::string(src[0]).size() - 1, 1, "o");
    ASSERT_TRUE(xt::compile(src[1], src[0], "-c", path(o), dir));
  }
  ASSERT_EQ(xt::run(sh("llvm-ar rcD in.a add.o a_member_with_a_long_file_name.o common.o")).status,
            0);
  xol *in = xol_openr(path("in.a").c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(in, xol_archive));
  xol *out = xol_openw(path("out.a").c_str(), nullptr);
  ASSERT_TRUE(xol_set_format(out, xol_archive));
  out->has_symbol_map = 1;
  out->file_flags |= XF_DETERMINISTIC;
  xol *prev = nullptr;
  for (xol *m = xol_openr_next_archived_file(in, nullptr); m;
       m = xol_openr_next_archived_file(in, m)) {
    // A member is linked to its successor only after the walk has moved past it, so setting
    // next_member cannot disturb the step that found m.
    if (prev)
      prev->next_member = m;
    else
      xol_set_archive_head(out, m);
    prev = m;
  }
  ASSERT_TRUE(xol_close(out)) << xol_errmsg(xol_get_error());
  // The members of out were opened through in, so in has to outlive the closing of out.
  xol_close(in);
  EXPECT_EQ(xt::run(sh("llvm-ar t out.a")).out, xt::run(sh("llvm-ar t in.a")).out);
  EXPECT_EQ(llvm_map(path("out.a")), llvm_map(path("in.a")));
  for (const char *m : {"add.o", "a_member_with_a_long_file_name.o", "common.o"})
    EXPECT_EQ(xt::run(sh(std::string("llvm-ar p out.a ") + m)).out, xt::read_file(path(m))) << m;
}

TEST_F(ArchiveWrite, DefaultedTargetChecksTheFirstMember) {
  // An archive of i386 objects opened with the default (x86-64) target: the
  // x86-64 recogniser flags the first member, the i386 one matches fully.
  ASSERT_TRUE(xt::compile("int f32(void) { return 32; }\n", "f.c", "-m32 -c", path("f.o"), dir));
  ASSERT_EQ(xt::run(sh("llvm-ar rc lib32.a f.o")).status, 0);
  xol *d = xol_openr(path("lib32.a").c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(xol_check_format(d, xol_archive)) << xol_errmsg(xol_get_error());
  EXPECT_STREQ(d->target->target_name, "elf32-i386");
  xol_close(d);

  // The x86-64 recogniser alone accepts it, and says why it is a weak match.
  d = xol_openr(path("lib32.a").c_str(), nullptr);
  d->format = xol_archive;
  // Clears any earlier error, so the code checked below must come from the recogniser call itself.
  xol_set_error(xol_error_no_error);
  EXPECT_NE(xol_generic_archive_p(d), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_wrong_object_format);
  EXPECT_NE(d->backend_data, nullptr);
  d->format = xol_unknown;
  xol_close(d);
}

}  // namespace
