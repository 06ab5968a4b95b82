// Archive reading and writing, checked against llvm-ar and llvm-nm.
//
// The archives here hold plain files and small "objects" of a stand-in
// target (text files that start with "OBJ" and list their symbols), so the
// archive code is tested on its own; archives of real objects are checked in
// test_archive_system.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/libxol.h"

namespace {

// ---------------------------------------------------------------------------
// The stand-in target: an object is "OBJ\n" followed by words; "name" is a
// global definition, "U:name" an undefined reference, "L:name" a local,
// "C:name" a common and "W:name" a weak definition.

std::string member_text(xol *d) {
  // Rewinds first, so the result does not depend on what was read before and a second call gives
  // the same text. If the seek fails, the result is empty.
  std::string out;
  if (xol_seek(d, 0, SEEK_SET) != 0)
    return out;
  char buf[4096];
  int64_t n;
  while ((n = xol_bread(buf, sizeof buf, d)) > 0)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

// Recognition reads the first four bytes and answers with a non-null cleanup routine on success.
// Otherwise it returns null with the wrong-format error, which also covers a member shorter than
// four bytes.
xol_cleanup_routine test_object_p(xol *d) {
  char magic[4];
  if (xol_bread(magic, 4, d) != 4 || memcmp(magic, "OBJ\n", 4) != 0) {
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  d->file_flags |= XF_HAS_SYMBOLS;
  return _xol_void_xol;
}

std::vector<std::string> words_of(xol *d) {
  // Skips the four bytes of "OBJ\n". The text must be at least that long, since substr throws
  // otherwise; recognition has already read those bytes for an object.
  std::istringstream in(member_text(d).substr(4));
  std::vector<std::string> words;
  std::string w;
  while (in >> w)
    words.push_back(w);
  return words;
}

// Returns bytes, not a count, with room for the null pointer that test_read_symtab stores last:
// two words need three pointers.
long test_symtab_size(xol *d) {
  return static_cast<long>((words_of(d).size() + 1) * sizeof(asymbol *));
}

// Makes one symbol a word, in file order, and returns their number without the closing null. Array
// must have the size that test_symtab_size reports. Symbols and names are allocated on the
// descriptor, so nothing is freed here.
long test_read_symtab(xol *d, asymbol **array) {
  std::vector<std::string> words = words_of(d);
  long n = 0;
  for (const std::string &w : words) {
    auto *s = static_cast<asymbol *>(xol_zalloc(d, sizeof(asymbol)));
    std::string name = w;
    s->flags = SYF_GLOBAL;
    s->section = xol_abs_section_ptr;
    // A prefix needs a letter, a colon and at least one more character, so "U:" by itself would be
    // a global of that name. "U:undef" becomes "undef" in the undefined section with no flags. A
    // letter not listed in the switch loses its prefix and stays a global definition.
    if (w.size() > 2 && w[1] == ':') {
      name = w.substr(2);
      switch (w[0]) {
        case 'U': s->flags = 0; s->section = xol_und_section_ptr; break;
        case 'L': s->flags = SYF_LOCAL; break;
        case 'C': s->flags = 0; s->section = xol_com_section_ptr; break;
        case 'W': s->flags = SYF_WEAK; break;
      }
    }
    // The name is copied because the local string ends with this pass of the loop, while the
    // symbol lives on.
    char *copy = static_cast<char *>(xol_alloc(d, name.size() + 1));
    memcpy(copy, name.c_str(), name.size() + 1);
    s->name = copy;
    s->owner = d;
    array[n++] = s;
  }
  array[n] = nullptr;
  return n;
}

const xol_target test_vec = [] {
  // Starts from a stub and replaces the slots the archive code goes through. The name limit of 15
  // leaves one of the header's 16 name columns for the '/' that ends a name.
  xol_target t = xol_internal::stub_target("test-ar", xol_target_unknown_flavour,
                                           XOL_ENDIAN_LITTLE, XOL_ENDIAN_LITTLE, 0xfffff, ~0u, 0,
                                           '/', 15, 1);
  t.recognise_object = test_object_p;
  t.recognise_archive = xol_generic_archive_p;
  t.start_archive = _xol_generic_mkarchive;
  t.write_archive = _xol_write_archive_contents;
  t.close_cleanup = _xol_archive_close_and_cleanup;
  t.release_cached_info = _xol_bool_xol_true;
  t.read_armap = xol_slurp_armap;
  t.read_long_names = _xol_slurp_extended_name_table;
  t.build_long_names = _xol_archive_coff_construct_extended_name_table;
  t.shorten_member_name = xol_dont_truncate_arname;
  t.emit_armap = _xol_coff_write_armap;
  t.read_member_header = _xol_generic_read_ar_hdr;
  t.write_member_header = _xol_generic_write_ar_hdr;
  t.next_member = xol_generic_openr_next_archived_file;
  t.member_at_index = _xol_generic_get_elt_at_index;
  t.stat_member = xol_generic_stat_arch_elt;
  t.refresh_armap_time = _xol_bool_xol_true;
  t.symtab_size = test_symtab_size;
  t.read_symtab = test_read_symtab;
  return t;
}();

// The same with BSD maps and inline names.
const xol_target test_bsd_vec = [] {
  // Copies test_vec, which must therefore be defined above it: initialisation within a file runs
  // from top to bottom.
  xol_target t = test_vec;
  t.target_name = "test-ar-bsd";
  // Names are padded with blanks here and need no closing '/', so they may fill the whole
  // 16-column field.
  t.member_name_pad = ' ';
  t.member_name_max = 16;
  t.build_long_names = _xol_archive_bsd44_construct_extended_name_table;
  t.write_member_header = _xol_bsd44_write_ar_hdr;
  t.emit_armap = _xol_bsd_write_armap;
  t.refresh_armap_time = _xol_archive_bsd_update_armap_timestamp;
  return t;
}();

// Opens PATH as an archive of the stand-in target; null when that fails
// (the error code tells why).
xol *open_archive(const std::string &path, const xol_target *t = &test_vec) {
  xol *d = xol_openr(path.c_str(), nullptr);
  if (!d)
    return nullptr;
  // The target is replaced before the format check so that recognition goes through T's routines,
  // and target_from_default is cleared because T was chosen explicitly. Tests of thin archives set
  // the flag again afterwards.
  d->target = t;
  d->target_from_default = 0;
  // On failure the descriptor is closed here, so the caller has nothing to release when it gets
  // null.
  if (!xol_check_format(d, xol_archive)) {
    xol_close(d);
    return nullptr;
  }
  return d;
}

// Holds copies of the name and the contents, so a list of these can still be used after the
// archive is closed.
struct Member {
  std::string name;
  std::string data;
};

// Every member in sequence; *END gets the error that ended the walk.
std::vector<Member> walk(xol *ar, xol_error_code *end = nullptr) {
  // Passing null asks for the first member and passing a member asks for the one after it. The
  // members are left open, as they belong to the archive. When the walk stops early, the result
  // holds the members before the failure.
  std::vector<Member> out;
  for (xol *m = xol_openr_next_archived_file(ar, nullptr); m;
       m = xol_openr_next_archived_file(ar, m))
    out.push_back({m->file_name ? m->file_name : "", member_text(m)});
  // Read right after the call that returned null. An ordinary end also sets an error,
  // xol_error_no_more_archived_files, so callers compare the code instead of expecting none.
  if (end)
    *end = xol_get_error();
  return out;
}

// "symbol in member" lines of the map, as llvm-nm --print-armap prints them.
std::vector<std::string> our_map(xol *ar) {
  std::vector<std::string> out;
  armap_entry *e;
  // XOL_NO_MORE_SYMBOLS serves both as the argument that starts the walk and as the result that
  // ends it. An archive without a map ends at once and gives an empty list.
  for (int64_t i = xol_get_next_mapent(ar, XOL_NO_MORE_SYMBOLS, &e); i != XOL_NO_MORE_SYMBOLS;
       i = xol_get_next_mapent(ar, i, &e)) {
    xol *m = xol_get_elt_at_index(ar, i);
    // An entry whose member cannot be opened keeps its line with "?" in place of the name, so the
    // mismatch shows up in the comparison and the count stays right.
    out.push_back(std::string(e->name) + " in " + (m ? m->file_name : "?"));
  }
  return out;
}

std::vector<std::string> llvm_map(const std::string &path) {
  std::vector<std::string> out;
  xt::RunResult r = xt::run("llvm-nm --print-armap " + xt::quote(path) + " 2>/dev/null");
  // Lines count only between the "Archive map" heading and the blank line after it; what follows
  // is the tool's listing of the members' symbols. Without the heading the result is empty.
  bool in_map = false;
  for (const std::string &line : xt::split_lines(r.out)) {
    if (line == "Archive map") {
      in_map = true;
      continue;
    }
    if (in_map && line.empty())
      break;
    if (in_map)
      out.push_back(line);
  }
  return out;
}

std::vector<std::string> llvm_list(const std::string &path) {
  return xt::split_lines(xt::run("llvm-ar t " + xt::quote(path)).out);
}

// "llvm-ar tv" lines: permissions, owner/group, size, date, name.
std::vector<std::string> llvm_tv(const std::string &path) {
  // The time zone is fixed so that a date of 0 prints as 1 January 1970, 00:00, on any machine.
  return xt::split_lines(xt::run("TZ=UTC llvm-ar tv " + xt::quote(path)).out);
}

std::vector<std::string> names(const std::vector<Member> &ms) {
  std::vector<std::string> out;
  for (const Member &m : ms)
    out.push_back(m.name);
  return out;
}


// A 60-byte member header.
std::string hdr(const std::string &name, const std::string &size, const std::string &fmag = "`\n") {
  // The widths 16, 12, 6, 6, 8 and 10 add up to 58, and FMAG supplies the last two of the 60
  // bytes. Name and size are cut to their columns. Size is taken as text so that a test can store
  // "-1" or nothing at all, and a different FMAG gives a damaged header.
  char h[61];
  snprintf(h, sizeof h, "%-16.16s%-12s%-6s%-6s%-8s%-10.10s", name.c_str(), "0", "0", "0", "644",
           size.c_str());
  return std::string(h, 58) + fmag;
}

// Big-endian words make up the "/" maps built by hand below; the "__.SYMDEF" maps use le32. The
// string is sized first because the bytes are stored straight into it.
std::string be32(uint32_t v) {
  std::string s(4, '\0');
  xol_putb32(v, s.data());
  return s;
}
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  xol_putl32(v, s.data());
  return s;
}

// gtest constructs a new fixture for each test, so every test works in a temporary directory of
// its own and can reuse names like "x.a". Commands made by sh run inside that directory, which
// lets them name files without a path.
class ArchiveTest : public ::testing::Test {
 protected:
  xt::TempDir dir;
  std::string path(const std::string &n) const { return dir.file(n); }
  void put(const std::string &n, const std::string &text) const { xt::write_file(path(n), text); }
  std::string sh(const std::string &cmd) const { return "cd " + xt::quote(dir.path()) + " && " + cmd; }
};

// ---------------------------------------------------------------------------
// Reading what llvm-ar writes.

// Two small relocatable objects made by clang, so that llvm-ar writes maps.
void make_objects(const xt::TempDir &dir) {
  // The map entries expected of these objects are foo, bar, g and w from the first and baz and qux
  // from the second, six in all. With -fno-common, bar is a real definition; the static s and the
  // undefined u stay out. The function returns void because the fatal assertions require it.
  ASSERT_TRUE(xt::compile("int foo(void) { return 1; } int bar; static int s;\n"
                          "extern int u; int g(void) { return u + s; }\n"
                          "__attribute__((weak)) int w(void) { return 2; }\n",
                          "obj1.c", "-c -fno-common", dir.file("obj1.o"), dir));
  ASSERT_TRUE(xt::compile("int baz = 3; int qux(void) { return baz; }\n", "obj2.c", "-c",
                          dir.file("obj2.o"), dir));
}

std::string base_of(const std::string &p) { return lbasename(p.c_str()); }

TEST_F(ArchiveTest, ReadsLlvmArchivesOfEveryFormat) {
  make_objects(dir);
  put("a.txt", "hello\n");
  put("averyveryverylongname_member.txt", "odd");
  put("name with space.txt", "x y");
  put("exactly15chars_", "fifteen");
  // The order is that of the command line and so of the members. The names cover a short one, one
  // beyond the header's field, one with blanks and one of exactly 15 characters; several contents
  // have odd length, so padding comes into play as well.
  const std::vector<std::string> files = {"a.txt", "obj1.o", "averyveryverylongname_member.txt",
                                          "name with space.txt", "exactly15chars_", "obj2.o"};
  std::string list;
  for (const std::string &f : files)
    list += " " + xt::quote(f);
  struct Case {
    const char *name;
    const char *make;  // the archiver and its options
    bool map;
  };
  // The last row uses -S, which leaves the map out, so its map flag is false and its list of
  // entries must be empty.
  std::vector<Case> cases = {{"gnu", "llvm-ar rc --format=gnu", true},
                             {"bsd", "llvm-ar rc --format=bsd", true},
                             {"darwin", "llvm-ar rc --format=darwin", true},
                             {"thin", "llvm-ar rc --thin", true},
                             {"nomap", "llvm-ar rc --format=gnu -S", false}};
  ASSERT_TRUE(xt::tool_present("eu-ar"));
  cases.push_back({"eu", "eu-ar rc", true});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const bool thin = strcmp(c.name, "thin") == 0;
    std::string ar = std::string(c.name) + ".a";
    ASSERT_EQ(xt::run(sh(std::string(c.make) + " " + ar + list)).status, 0);
    xol *d = open_archive(path(ar));
    ASSERT_NE(d, nullptr) << xol_errmsg(xol_get_error());
    // The members of a thin archive are separate files opened by path. The flag is set after
    // recognition, so it affects the members and not the archive itself.
    if (thin)
      d->target_from_default = 1;  // thin members open with the default target
    EXPECT_EQ(static_cast<bool>(d->has_symbol_map), c.map);
    xol_error_code end;
    std::vector<Member> ms = walk(d, &end);
    // Checked for all formats: a complete walk must end because the members ran out, not because
    // one of them was damaged.
    EXPECT_EQ(end, xol_error_no_more_archived_files);
    std::vector<std::string> expect = llvm_list(path(ar));
    std::vector<std::string> got = names(ms);
    // Our names are full paths here, so they are first checked against the expected paths. Then
    // both lists are cut to base names, which makes them comparable with what llvm-ar prints.
    if (thin) {
      // Members are opened by their path, relative to the archive.
      for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], path(files[i]));
      for (std::string &e : expect)
        e = base_of(e);
      for (std::string &g : got)
        g = base_of(g);
    }
    EXPECT_EQ(got, expect);
    // Both sizes bound the loop, so a list that came out short fails in the name comparison above
    // without an access past the end.
    for (size_t i = 0; i < ms.size() && i < files.size(); i++)
      EXPECT_EQ(ms[i].data, xt::run(sh("llvm-ar p " + ar + " " + xt::quote(files[i]))).out)
          << files[i];
    std::vector<std::string> ours = our_map(d);
    if (thin)
      for (std::string &e : ours) {
        // The text after " in " is the member: in "foo in /d/obj1.o" the separator is found at 3,
        // at becomes 7, and the line turns into "foo in obj1.o".
        size_t at = e.find(" in ") + 4;
        e = e.substr(0, at) + base_of(e.substr(at));
      }
    EXPECT_EQ(ours, llvm_map(path(ar)));
    EXPECT_EQ(ours.size(), c.map ? 6u : 0u);
    EXPECT_TRUE(xol_close(d));
  }
}

TEST_F(ArchiveTest, Reads64BitMap) {
  make_objects(dir);
  put("a.txt", "abc");
  // A threshold of 0 makes llvm-ar write the 64-bit map even for this small archive; otherwise
  // gigabytes of members would be needed.
  ASSERT_EQ(xt::run(sh("SYM64_THRESHOLD=0 llvm-ar rc s.a obj1.o a.txt obj2.o")).status, 0);
  // Makes sure the tool really wrote that kind of map. The first member's name starts at 8, just
  // after the archive's magic string.
  ASSERT_EQ(xt::read_file(path("s.a")).substr(8, 7), "/SYM64/");
  xol *d = open_archive(path("s.a"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(our_map(d), llvm_map(path("s.a")));
  EXPECT_EQ(our_map(d).size(), 6u);
  EXPECT_EQ(names(walk(d)), llvm_list(path("s.a")));
  xol_close(d);
}

TEST_F(ArchiveTest, MemberStatusMatchesHeader) {
  put("m.txt", "12345");
  // The U modifier stores the real time and owner, which llvm-ar otherwise replaces with fixed
  // values. Mode 640 is set so that a default of 644 could not pass by chance.
  ASSERT_EQ(xt::run(sh("chmod 640 m.txt && llvm-ar rcU x.a m.txt")).status, 0);
  struct stat src;
  ASSERT_EQ(stat(path("m.txt").c_str(), &src), 0);
  xol *d = open_archive(path("x.a"));
  ASSERT_NE(d, nullptr);
  xol *m = xol_openr_next_archived_file(d, nullptr);
  ASSERT_NE(m, nullptr);
  struct stat st;
  memset(&st, 0, sizeof st);
  ASSERT_EQ(xol_generic_stat_arch_elt(m, &st), 0);
  EXPECT_EQ(st.st_size, 5);
  // The mask drops the file type bits and leaves the permissions, the part that the test sets.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_uid, src.st_uid);
  EXPECT_EQ(st.st_gid, src.st_gid);
  EXPECT_EQ(st.st_mtime, src.st_mtime);
  // Not a member.
  EXPECT_EQ(xol_generic_stat_arch_elt(d, &st), -1);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  xol_close(d);
}

TEST_F(ArchiveTest, MembersAreCachedAndClosedWithTheArchive) {
  put("a.txt", "a");
  put("b.txt", "bb");
  ASSERT_EQ(xt::run(sh("llvm-ar rc x.a a.txt b.txt")).status, 0);
  xol *d = open_archive(path("x.a"));
  ASSERT_NE(d, nullptr);
  xol *a1 = xol_openr_next_archived_file(d, nullptr);
  xol *b1 = xol_openr_next_archived_file(d, a1);
  ASSERT_NE(a1, nullptr);
  ASSERT_NE(b1, nullptr);
  // Asking again returns the very same pointers, so the archive keeps its open members and does
  // not open them twice.
  EXPECT_EQ(xol_openr_next_archived_file(d, nullptr), a1);
  EXPECT_EQ(xol_openr_next_archived_file(d, a1), b1);
  // A member the caller closes leaves the cache; the next request opens a
  // fresh descriptor.
  EXPECT_TRUE(xol_close(a1));
  // From here on a1 must not be used, not even as the place to continue from, so the walk goes on
  // from a2. It still reaches the cached b1: closing one member does not disturb the others.
  xol *a2 = xol_openr_next_archived_file(d, nullptr);
  ASSERT_NE(a2, nullptr);
  EXPECT_EQ(member_text(a2), "a");
  EXPECT_EQ(xol_openr_next_archived_file(d, a2), b1);
  // b1 and a2 are closed with the archive (ASan reports leaks otherwise).
  EXPECT_TRUE(xol_close(d));
}

TEST_F(ArchiveTest, SequenceAndMapMisuse) {
  put("a.txt", "a");
  ASSERT_EQ(xt::run(sh("llvm-ar rc x.a a.txt")).status, 0);
  // A plain file is no archive.
  xol *f = xol_openr(path("a.txt").c_str(), nullptr);
  ASSERT_NE(f, nullptr);
  // The target is set but the format check is not run, so the descriptor was never recognised as
  // an archive and the request for a member is refused.
  f->target = &test_vec;
  EXPECT_EQ(xol_openr_next_archived_file(f, nullptr), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  xol_close(f);
  // An archive without a map.
  xol *d = open_archive(path("x.a"));
  ASSERT_NE(d, nullptr);
  armap_entry *e = nullptr;
  EXPECT_EQ(xol_get_next_mapent(d, XOL_NO_MORE_SYMBOLS, &e), XOL_NO_MORE_SYMBOLS);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_EQ(xol_get_elt_at_index(d, 0), nullptr);
  xol_close(d);
}

// ---------------------------------------------------------------------------
// Malformed and edge-case archives.

struct BadCase {
  // When recognised is false, the last two fields are not looked at, because there is no open
  // archive to walk.
  const char *name;
  std::string bytes;
  bool recognised;                 // recognition succeeds
  xol_error_code walk_error;       // error that ends the member walk
  std::vector<std::string> names;  // members listed before that
};

TEST_F(ArchiveTest, MalformedArchives) {
  const std::string magic = "!<arch>\n";
  // Maps and long-name tables are read during recognition, so damage there gives false in the
  // third field; damaged member headers show up in the walk. Index "/6" into a 6-byte table is
  // already outside it, while "/7" in "d\\one/\ntwo/\n" starts at "two", because the first entry
  // takes 7 bytes. In the last row the only name has offset 4 in a string area of length 0.
  const std::vector<BadCase> cases = {
      {"only magic", magic, true, xol_error_no_more_archived_files, {}},
      {"truncated header", magic + hdr("a.o/", "2").substr(0, 30), true,
       xol_error_no_more_archived_files, {}},
      {"bad terminator", magic + hdr("a.o/", "2", "XX") + "ab", true,
       xol_error_malformed_archive, {}},
      {"negative size", magic + hdr("a.o/", "-1") + "ab", true, xol_error_malformed_archive, {}},
      {"size with plus sign", magic + hdr("a.o/", "+2") + "ab", true,
       xol_error_malformed_archive, {}},
      {"no size", magic + hdr("a.o/", "") + "ab", true, xol_error_malformed_archive, {}},
      {"huge inline name", magic + hdr("#1/99999999999", "20") + std::string(20, 'x'), true,
       xol_error_malformed_archive, {}},
      {"inline name beyond size", magic + hdr("#1/9", "4") + "abcd", true,
       xol_error_malformed_archive, {}},
      {"inline name with sign", magic + hdr("#1/-5", "8") + "abcdefgh", true,
       xol_error_no_more_archived_files, {"#1"}},
      {"odd member and inline name", magic + hdr("#1/3", "5") + "xyzde\n" + hdr("b/", "1") + "b",
       true, xol_error_no_more_archived_files, {"xyz", "b"}},
      {"long-name index at table end",
       magic + hdr("//", "6") + "ab/\nc\n" + hdr("/6", "1") + "x\n", true,
       xol_error_malformed_archive, {}},
      {"long-name table starting with newline",
       magic + hdr("//", "6") + "\nabc/\n" + hdr("/1", "1") + "x\n" + hdr("/0", "1") + "y",
       true, xol_error_no_more_archived_files, {"abc", ""}},
      {"long names with backslash",
       magic + hdr("//", "12") + "d\\one/\ntwo/\n" + hdr("/0", "1") + "x\n" + hdr("/7", "1") +
           "y",
       true, xol_error_no_more_archived_files, {"d/one", "two"}},
      {"long name without table", magic + hdr("/12", "1") + "x", true,
       xol_error_no_more_archived_files, {""}},
      {"map size beyond file", magic + hdr("/", "9999") + be32(1), false, xol_error_no_error,
       {}},
      {"map count beyond size", magic + hdr("/", "8") + be32(5) + be32(0), false,
       xol_error_no_error, {}},
      {"long-name table beyond file", magic + hdr("//", "999") + "abc", false,
       xol_error_no_error, {}},
      {"bsd map with impossible count", magic + hdr("__.SYMDEF", "12") + le32(12) + le32(0) +
           le32(0), false, xol_error_no_error, {}},
      {"bsd map name offset outside", magic + hdr("__.SYMDEF", "16") + le32(8) + le32(4) +
           le32(68) + le32(0), false, xol_error_no_error, {}},
  };
  for (const BadCase &c : cases) {
    SCOPED_TRACE(c.name);
    put("bad.a", c.bytes);
    // Clears what the previous case left behind, so that a message printed for this one does not
    // show an older error.
    xol_set_error(xol_error_no_error);
    xol *d = open_archive(path("bad.a"));
    // Fatal on a mismatch in either direction: an archive that should have been refused ends the
    // test, just like one that should have opened.
    ASSERT_EQ(d != nullptr, c.recognised) << xol_errmsg(xol_get_error());
    if (!d)
      continue;
    xol_error_code end;
    std::vector<Member> ms = walk(d, &end);
    EXPECT_EQ(end, c.walk_error);
    EXPECT_EQ(names(ms), c.names);
    xol_close(d);
  }
}

// A member whose size field runs past the end of the archive is cut short:
// it is not opened as if whole, in any of the formats.
TEST_F(ArchiveTest, MemberCutShortByTheEndOfItsArchive) {
  put("first.txt", "the first member\n");
  put("last.txt", std::string(200, 'z'));
  ASSERT_TRUE(xt::tool_present("eu-ar"));
  for (const char *make : {"llvm-ar rc --format=gnu", "llvm-ar rc --format=bsd",
                           "llvm-ar rc --format=darwin", "llvm-ar rcS --format=gnu", "eu-ar rc"}) {
    SCOPED_TRACE(make);
    std::string ar = "cut.a";
    // The r operation updates an existing archive, and the one from the previous round has been
    // cut, so it has to go first.
    unlink(path(ar).c_str());
    ASSERT_EQ(xt::run(sh(std::string(make) + " " + ar + " first.txt last.txt")).status, 0);
    std::string bytes = xt::read_file(path(ar));
    // Guards the subtraction below, which would wrap for a shorter file.
    ASSERT_GT(bytes.size(), 100u);
    // The last member holds 200 bytes, so dropping 100 cuts into its data and leaves its header
    // whole. The size field then promises more than the file has.
    put(ar, bytes.substr(0, bytes.size() - 100));
    xol *d = open_archive(path(ar));
    ASSERT_NE(d, nullptr) << xol_errmsg(xol_get_error());
    xol_error_code end;
    std::vector<Member> ms = walk(d, &end);
    EXPECT_EQ(end, xol_error_file_truncated);
    // The member before the cut is still delivered; the error concerns the damaged one alone.
    EXPECT_EQ(names(ms), std::vector<std::string>{"first.txt"});
    EXPECT_TRUE(xol_close(d));
  }
}

TEST_F(ArchiveTest, MapEdgeCases) {
  const std::string magic = "!<arch>\n";
  // Two positions, one name: the second name reads as empty.
  std::string member = hdr("a/", "1") + "x";
  // Where the member's header starts: 8 for the magic, 60 for the map's header, 4 for the count, 8
  // for two positions and 4 for "foo" with its NUL, 84 in all. The last three make up the map's
  // size of 16. The string area is used up after the first name.
  uint32_t first = 8 + 60 + 4 + 8 + 4;
  std::string sysv = magic + hdr("/", "16") + be32(2) + be32(first) + be32(first) + std::string("foo\0", 4);
  put("short.a", sysv + member);
  xol *d = open_archive(path("short.a"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(our_map(d), (std::vector<std::string>{"foo in a", " in a"}));
  EXPECT_EQ(names(walk(d)), (std::vector<std::string>{"a"}));
  xol_close(d);

  // A second "/ " map after the first is skipped, each rounded to even.
  std::string second = hdr("/ ", "3") + "abc\n";
  // The first map has 12 bytes: count, one position and "f" filled up to 4. The second takes 64,
  // its 60-byte header plus 3 bytes rounded up to 4. So the member starts at 8 + 60 + 12 + 64 =
  // 144.
  first = 8 + 60 + 12 + 64;
  std::string two = magic + hdr("/", "12") + be32(1) + be32(first) + std::string("f\0\0\0", 4) +
                    second + member;
  put("two.a", two);
  d = open_archive(path("two.a"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(names(walk(d)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(our_map(d), (std::vector<std::string>{"f in a"}));
  xol_close(d);

  // A BSD map whose string area has no final NUL: names stay in the map.
  first = 8 + 60 + 20;
  // The 20 bytes are the length of the entry array (8), one entry of name offset 0 and member
  // position 88, the length of the strings (4) and "abcd". The name ends with the map itself, and
  // the header of the next member follows directly.
  std::string bsd =
      magic + hdr("__.SYMDEF", "20") + le32(8) + le32(0) + le32(first) + le32(4) + "abcd";
  put("bsd.a", bsd + member);
  d = open_archive(path("bsd.a"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(our_map(d), (std::vector<std::string>{"abcd in a"}));
  xol_close(d);

  // "#1/20" that does not name a map is an ordinary first member.
  std::string plain = magic + hdr("#1/20", "21") + std::string("not_a_map.txt\0\0\0\0\0\0\0", 20) +
                      "z\n";
  put("plain.a", plain);
  d = open_archive(path("plain.a"));
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->has_symbol_map);
  std::vector<Member> ms = walk(d);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].name, "not_a_map.txt");
  EXPECT_EQ(ms[0].data, "z");
  xol_close(d);
}

// ---------------------------------------------------------------------------
// Thin archives.

TEST_F(ArchiveTest, ThinArchiveMembersByRelativeAndAbsolutePath) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  put("sub/rel.txt", "relative");
  put("abs.txt", "absolute");
  // A thin archive in sub/ naming a relative member and an absolute one.
  std::string table = "rel.txt/\n" + path("abs.txt") + "/\n";
  // The first table entry, "rel.txt/\n", takes 9 bytes, so "/9" refers to the absolute path. An
  // odd table is padded to keep the headers on even positions. The two member headers follow each
  // other without data, because a thin archive stores none; size 8 is the length of each file.
  std::string bytes = "!<thin>\n" + hdr("//", std::to_string(table.size())) + table +
                      (table.size() % 2 ? "\n" : "") + hdr("/0", "8") +
                      hdr("/9", "8");
  put("sub/t.a", bytes);
  xol *d = open_archive(path("sub/t.a"));
  ASSERT_NE(d, nullptr);
  d->target_from_default = 1;  // members open with the default target
  std::vector<Member> ms = walk(d);
  ASSERT_EQ(ms.size(), 2u);
  // A relative name is resolved against the directory of the archive, not the current one, while
  // an absolute name is used as it is.
  EXPECT_EQ(ms[0].name, path("sub/rel.txt"));
  EXPECT_EQ(ms[0].data, "relative");
  EXPECT_EQ(ms[1].name, path("abs.txt"));
  EXPECT_EQ(ms[1].data, "absolute");
  xol_close(d);
}

TEST_F(ArchiveTest, ThinArchiveNestingItselfIsAnError) {
  // Refers to itself by another spelling, through a nested member.
  std::string self_table = "./self.a/\n";
  // In "/0:8" the number before the colon is an index into the name table and the one after it a
  // header position inside the archive named there.
  put("self.a", "!<thin>\n" + hdr("//", std::to_string(self_table.size())) + self_table +
                    hdr("/0:8", "1"));
  // Two thin archives that nest each other.
  std::string ta = "b.a/\n", tb = "a.a/\n";
  // The position 74 is 8 + 60 + 6, the first header after the name table. In the other archive
  // that is again a nested reference, so following it would lead back here without end. The
  // table's 5 bytes are padded to the 6 its header states.
  put("a.a", "!<thin>\n" + hdr("//", "6") + ta + "\n" + hdr("/0:74", "1"));
  put("b.a", "!<thin>\n" + hdr("//", "6") + tb + "\n" + hdr("/0:74", "1"));
  // A plain thin member that is the archive itself.
  std::string me = "me.a/\n";
  put("me.a", "!<thin>\n" + hdr("//", "6") + me + hdr("/0", "1"));
  for (const char *name : {"self.a", "a.a", "me.a"}) {
    SCOPED_TRACE(name);
    xol *d = open_archive(path(name));
    ASSERT_NE(d, nullptr);
    d->target = &test_vec;
    // The loop has to be noticed on the first request and reported as malformed; otherwise opening
    // would recurse until something runs out.
    EXPECT_EQ(xol_openr_next_archived_file(d, nullptr), nullptr);
    EXPECT_EQ(xol_get_error(), xol_error_malformed_archive);
    xol_close(d);
  }
}

TEST_F(ArchiveTest, ThinArchiveNestedMembers) {
  // An ordinary archive, and a thin archive taking two of its members.
  put("one.txt", "first");
  put("two.txt", "second");
  ASSERT_EQ(xt::run(sh("llvm-ar rcS inner.a one.txt two.txt")).status, 0);
  std::string inner = xt::read_file(path("inner.a"));
  // The second header is at 8 + 60 + 6 = 74. The next line checks this against the real bytes,
  // since the thin archive below is built on these positions.
  size_t one = 8, two = 8 + 60 + 6;  // "first" is odd: padded
  ASSERT_EQ(inner.substr(two, 8), "two.txt/");
  std::string table = "inner.a/\n";
  // The table is "inner.a/\n" with 9 bytes plus one of padding, hence the size 10. The sizes 5 and
  // 6 are those of the members, "first" and "second".
  std::string thin = "!<thin>\n" + hdr("//", "10") + table + "\n" +
                     hdr("/0:" + std::to_string(one), "5") +
                     hdr("/0:" + std::to_string(two), "6");
  put("outer.a", thin);
  // A nested path that is no archive, named twice: refused both times.
  put("plain.txt", "not an archive");
  std::string t2 = "plain.txt/\n";
  put("bad.a", "!<thin>\n" + hdr("//", "12") + t2 + "\n" + hdr("/0:8", "1") + hdr("/0:8", "1"));

  xol *d = open_archive(path("outer.a"));
  ASSERT_NE(d, nullptr);
  d->target = &test_vec;
  std::vector<Member> ms = walk(d);
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].name, "one.txt");
  EXPECT_EQ(ms[0].data, "first");
  EXPECT_EQ(ms[1].name, "two.txt");
  EXPECT_EQ(ms[1].data, "second");
  // Both came from one nested archive, opened once.
  ASSERT_NE(d->nested_archive_list, nullptr);
  // A list of one element shows that the second member reused the archive opened for the first.
  EXPECT_EQ(d->nested_archive_list->next_member, nullptr);
  xol_close(d);

  d = open_archive(path("bad.a"));
  ASSERT_NE(d, nullptr);
  xol *m = xol_openr_next_archived_file(d, nullptr);
  EXPECT_EQ(m, nullptr);
  // A nested file that turns out to be no archive is not kept in the list, so a later request
  // cannot find it there and take it for a valid one.
  EXPECT_EQ(d->nested_archive_list, nullptr);
  // The second proxy (at 8 + 60 + 12) tries again and fails the same way.
  EXPECT_EQ(_xol_get_elt_at_filepos(d, 8 + 60 + 12 + 60), nullptr);
  EXPECT_EQ(d->nested_archive_list, nullptr);
  xol_close(d);
}

// ---------------------------------------------------------------------------
// Writing.

// Opens an output archive of target T with the given members.
xol *new_output(const std::string &out, const std::vector<std::string> &files,
                std::vector<xol *> *members, const xol_target *t = &test_vec) {
  // Returns an archive open for writing with its members linked in the order of FILES. Nothing has
  // been written yet: the caller may still set flags such as has_symbol_map or thin_archive, and
  // xol_close then does the writing.
  xol *ar = xol_openw(out.c_str(), nullptr);
  if (!ar)
    return nullptr;
  ar->target = t;
  ar->target_from_default = 0;
  if (!xol_set_format(ar, xol_archive))
    return nullptr;
  xol *prev = nullptr;
  for (const std::string &f : files) {
    xol *m = xol_openr(f.c_str(), nullptr);
    // The members are opened without a format check, so objects are still to be recognised when
    // the archive is written. Giving them T makes the words in their text count as symbols.
    m->target = t;
    m->target_from_default = 0;
    // The archive refers to the first member alone; the others hang from one another through
    // next_member.
    if (prev)
      prev->next_member = m;
    else
      xol_set_archive_head(ar, m);
    prev = m;
    // The caller owns the members and has to close them itself, after the archive, because closing
    // the archive still reads them.
    members->push_back(m);
  }
  return ar;
}

void close_members(std::vector<xol *> &members) {
  // To be called once the archive has been closed or set to read. Clearing the vector leaves no
  // pointers to closed descriptors in it.
  for (xol *m : members)
    xol_close(m);
  members.clear();
}

TEST_F(ArchiveTest, WrittenArchivesReadBackWithLlvmAr) {
  put("short.o", "OBJ\nfoo W:weak L:local U:undef C:common\n");
  put("fifteen_chars.o", "OBJ\nbar\n");
  put("sixteen_chars_.o", "odd size");
  put("a_name_of_forty_characters_for_the_tab.o", "OBJ\nbaz qux\n");
  put("plain.txt", "no symbols here\n");
  const std::vector<std::string> files = {"short.o", "fifteen_chars.o", "sixteen_chars_.o",
                                          "a_name_of_forty_characters_for_the_tab.o",
                                          "plain.txt"};
  for (bool thin : {false, true}) {
    SCOPED_TRACE(thin ? "thin" : "ordinary");
    std::vector<xol *> members;
    std::vector<std::string> paths;
    for (const std::string &f : files)
      paths.push_back(path(f));
    std::string out = path(thin ? "thin.a" : "out.a");
    xol *ar = new_output(out, paths, &members);
    ASSERT_NE(ar, nullptr);
    // Both flags are read when the archive is written, so they must be set before xol_close.
    ar->has_symbol_map = 1;
    ar->thin_archive = thin;
    ASSERT_TRUE(xol_close(ar)) << xol_errmsg(xol_get_error());
    close_members(members);

    std::vector<std::string> listed = llvm_list(out);
    // llvm-ar lists the stored names: full paths for the thin archive, base names for the ordinary
    // one.
    EXPECT_EQ(listed, thin ? paths : files);
    if (!thin)
      EXPECT_EQ(xt::split_lines(xt::run("eu-ar t " + xt::quote(out)).out), files);
    std::vector<std::string> map = llvm_map(out);
    for (std::string &e : map)
      e = e.substr(0, e.find(" in ") + 4) + base_of(e.substr(e.find(" in ") + 4));
    // Local and undefined symbols get no entry, while weak and common ones do, so short.o
    // contributes three of its five words. The members without the "OBJ" start contribute none.
    EXPECT_EQ(map,
              (std::vector<std::string>{"foo in short.o", "weak in short.o", "common in short.o",
                                        "bar in fifteen_chars.o",
                                        "baz in a_name_of_forty_characters_for_the_tab.o",
                                        "qux in a_name_of_forty_characters_for_the_tab.o"}));
    std::string raw = xt::read_file(out);
    if (!thin) {
      // Names up to 15 characters stay in the header; "/" pads them.
      EXPECT_NE(raw.find("fifteen_chars.o/"), std::string::npos);
      // With 16 characters there is no column left for the closing '/', so this name goes to the
      // long-name table, where entries end in "/\n".
      EXPECT_NE(raw.find("sixteen_chars_.o/\n"), std::string::npos);
      // Extracting with llvm-ar compares whole contents, which would be shifted or cut if a size
      // or a padding byte were wrong.
      ASSERT_EQ(xt::run(sh("mkdir x && cd x && llvm-ar x ../out.a")).status, 0);
      for (const std::string &f : files)
        EXPECT_EQ(xt::read_file(path("x/" + f)), xt::read_file(path(f))) << f;
    } else {
      // Thin members are stored by path, absolute like the archive's.
      EXPECT_NE(raw.find("`\n" + path("short.o") + "/\n"), std::string::npos);
    }
    // And our own reader agrees.
    xol *d = open_archive(out);
    ASSERT_NE(d, nullptr);
    if (thin)
      d->target_from_default = 1;
    std::vector<Member> ms = walk(d);
    ASSERT_EQ(ms.size(), files.size());
    for (size_t i = 0; i < files.size(); i++)
      EXPECT_EQ(ms[i].data, xt::read_file(paths[i]));
    xol_close(d);
  }
}

TEST_F(ArchiveTest, DeterministicModeWritesNoTimeOrOwner) {
  put("m.o", "OBJ\nsym\n");
  put("n.txt", "n");
  std::vector<xol *> members;
  xol *ar = new_output(path("d.a"), {path("m.o"), path("n.txt")}, &members);
  ASSERT_NE(ar, nullptr);
  ar->has_symbol_map = 1;
  ar->file_flags |= XF_DETERMINISTIC;
  ASSERT_TRUE(xol_close(ar));
  close_members(members);
  std::string raw = xt::read_file(path("d.a"));
  // The map header: date 0, owner 0.
  EXPECT_EQ(raw.substr(8, 40), hdr("/", "").substr(0, 40));
  EXPECT_EQ(raw.substr(8 + 40, 8), "0       ");
  for (const std::string &line : llvm_tv(path("d.a"))) {
    // The 13 characters are nine of permissions, a blank and "0/0" for the owner. The permissions
    // show 644.
    EXPECT_EQ(line.substr(0, 13), "rw-r--r-- 0/0") << line;
    EXPECT_NE(line.find("Jan  1 00:00 1970"), std::string::npos) << line;
  }

  // Members copied from that archive keep no time either, and a copy of the
  // copy is byte for byte the same.
  xol *in = open_archive(path("d.a"));
  ASSERT_NE(in, nullptr);
  for (const char *name : {"d2.a", "d3.a"}) {
    xol *out = xol_openw(path(name).c_str(), nullptr);
    out->target = &test_vec;
    ASSERT_TRUE(xol_set_format(out, xol_archive));
    out->has_symbol_map = 1;
    out->file_flags |= XF_DETERMINISTIC;
    // The members belong to in and are cached there, so both rounds get the same two descriptors
    // and link them again. They are not closed here; in has to stay open until both outputs are
    // written.
    xol *m1 = xol_openr_next_archived_file(in, nullptr);
    xol *m2 = xol_openr_next_archived_file(in, m1);
    ASSERT_NE(m2, nullptr);
    xol_set_archive_head(out, m1);
    m1->next_member = m2;
    // Ends the list explicitly, since the writer follows next_member until it finds null.
    m2->next_member = nullptr;
    ASSERT_TRUE(xol_close(out)) << xol_errmsg(xol_get_error());
  }
  xol_close(in);
  EXPECT_EQ(xt::read_file(path("d2.a")), xt::read_file(path("d3.a")));
  // Comparing with the first archive also covers the map and its positions, not just the members.
  EXPECT_EQ(xt::read_file(path("d2.a")), raw);
}

TEST_F(ArchiveTest, InlineNamesAreRewrittenForTheLongNameTable) {
  // Members read from a BSD archive ("#1/" names) written into an ordinary
  // archive: names move to the header or the table, sizes count data only.
  put("a_long_member_name_in_bsd.o", "OBJ\nlongsym\n");
  put("sp ace.txt", "abc");
  ASSERT_EQ(xt::run(sh("llvm-ar rc --format=bsd in.a a_long_member_name_in_bsd.o 'sp ace.txt'"))
                .status,
            0);
  xol *in = open_archive(path("in.a"));
  ASSERT_NE(in, nullptr);
  xol *out = xol_openw(path("out.a").c_str(), nullptr);
  out->target = &test_vec;
  ASSERT_TRUE(xol_set_format(out, xol_archive));
  out->has_symbol_map = 1;
  xol *m1 = xol_openr_next_archived_file(in, nullptr);
  xol *m2 = xol_openr_next_archived_file(in, m1);
  ASSERT_NE(m2, nullptr);
  // Confirms that the member really came with an inline name. Those bytes are part of the size in
  // its old header and have to be left out of the new one.
  EXPECT_GT(m1->member_info->extra_size, 0u);
  xol_set_archive_head(out, m1);
  m1->next_member = m2;
  // The data is read from in while out is being closed, so in may be closed only afterwards.
  ASSERT_TRUE(xol_close(out)) << xol_errmsg(xol_get_error());
  xol_close(in);
  EXPECT_EQ(llvm_list(path("out.a")),
            (std::vector<std::string>{"a_long_member_name_in_bsd.o", "sp ace.txt"}));
  EXPECT_EQ(llvm_map(path("out.a")),
            (std::vector<std::string>{"longsym in a_long_member_name_in_bsd.o"}));
  ASSERT_EQ(xt::run(sh("mkdir x && cd x && llvm-ar x ../out.a")).status, 0);
  EXPECT_EQ(xt::read_file(path("x/sp ace.txt")), "abc");
  // Contents starting with "OBJ" show that the inline name was not copied along in front of the
  // data.
  EXPECT_EQ(xt::read_file(path("x/a_long_member_name_in_bsd.o")), "OBJ\nlongsym\n");
}

TEST_F(ArchiveTest, WritesBsdArchivesWithInlineNames) {
  put("a_long_member_name.o", "OBJ\nfoo\n");
  put("b.o", "OBJ\nbar\n");
  put("with space", "ws");
  std::vector<xol *> members;
  // The three names cover one too long for the field, one that fits, and a short one with a blank,
  // which could not be told from the padding if it stood in the header.
  xol *ar = new_output(path("b.a"), {path("a_long_member_name.o"), path("b.o"), path("with space")},
                       &members, &test_bsd_vec);
  ASSERT_NE(ar, nullptr);
  ar->has_symbol_map = 1;
  ASSERT_TRUE(xol_close(ar)) << xol_errmsg(xol_get_error());
  close_members(members);
  // llvm-ar reads "#1/" names; it takes a plain "__.SYMDEF" map for a member.
  EXPECT_EQ(llvm_list(path("b.a")),
            (std::vector<std::string>{"__.SYMDEF", "a_long_member_name.o", "b.o", "with space"}));
  xol *d = open_archive(path("b.a"), &test_bsd_vec);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(our_map(d), (std::vector<std::string>{"foo in a_long_member_name.o", "bar in b.o"}));
  std::vector<Member> ms = walk(d);
  // Our reader recognises the map, so it lists three members where llvm-ar shows four.
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].data, "OBJ\nfoo\n");
  EXPECT_EQ(ms[2].name, "with space");
  EXPECT_EQ(ms[2].data, "ws");
  xol_close(d);
}

TEST_F(ArchiveTest, MapSwitchesTo64BitWithItsOwnPositions) {
  // Members whose data would put the second one beyond 4 GiB: the map
  // writer alone is run, on member records that say so.
  put("a.o", "OBJ\nfoo\n");
  put("b.o", "OBJ\nbar\n");
  std::vector<xol *> members;
  xol *ar = new_output(path("big.a"), {path("a.o"), path("b.o")}, &members);
  ASSERT_NE(ar, nullptr);
  for (xol *m : members) {
    // The record is zeroed and gets nothing but a size below, which stands in for a real file of
    // that length.
    auto *md = static_cast<member_data *>(xol_zmalloc(sizeof(member_data)));
    m->member_info = md;
  }
  // An even number just above 4 GiB, so no padding byte enters the positions computed below.
  const uint64_t big = (uint64_t(1) << 32) + 10;
  members[0]->member_info->parsed_size = big;
  members[1]->member_info->parsed_size = 7;
  char n1[] = "foo", n2[] = "bar";
  // The last field of an entry is the offset of its name in the string area: "foo" and its NUL
  // take 4 bytes, so "bar" starts at 4.
  struct orl map[2] = {{n1, members[0], 0}, {n2, members[1], 4}};
  ASSERT_EQ(xol_seek(ar, 0, SEEK_SET), 0);
  // The 100 stands for the bytes between the map and the first member, where a long-name table
  // would be; 2 is the number of entries and 8 the length of their names. The ordinary map writer
  // is called, so it has to choose the 64-bit form itself.
  ASSERT_TRUE(_xol_coff_write_armap(ar, 100, map, 2, 8));
  ASSERT_EQ(xol_flush(ar), 0);
  std::string raw = xt::read_file(path("big.a"));
  ASSERT_GE(raw.size(), 60u + 8 + 16 + 8);
  EXPECT_EQ(raw.substr(0, 7), "/SYM64/");
  // 8 (count) + 16 (positions) + 8 (names) = 32, already a multiple of 8.
  EXPECT_EQ(raw.substr(48, 10), "32        ");
  // The positions include the 8-byte magic although this file has none: the map was written at 0,
  // so its header is at 0 in raw too. The first member comes out at 200.
  uint64_t first = 8 + 60 + 32 + 100;
  EXPECT_EQ(xol_getb64(raw.data() + 60), 2u);
  EXPECT_EQ(xol_getb64(raw.data() + 68), first);
  // The second member follows the first one's 60-byte header and data. That lies beyond 32 bits,
  // which is the reason for the wide map.
  EXPECT_EQ(xol_getb64(raw.data() + 76), first + 60 + big);
  EXPECT_EQ(raw.substr(84, 8), std::string("foo\0bar\0", 8));
  ar->direction = xol_read_direction;  // nothing more to write
  xol_close(ar);
  close_members(members);
}

TEST(ArchiveFields, SizeFieldRejectsWhatDoesNotFit) {
  struct Case {
    xol_size_type size;
    const char *field;
  };
  // The largest value has ten digits and fills the field completely. There is no room for a NUL,
  // so the field is compared by length and not as a C string.
  const Case cases[] = {{0, "0         "}, {1234, "1234      "}, {9999999999ull, "9999999999"}};
  for (const Case &c : cases) {
    char f[10];
    ASSERT_TRUE(_xol_ar_sizepad(f, 10, c.size));
    EXPECT_EQ(std::string(f, 10), c.field);
  }
  char f[10];
  xol_set_error(xol_error_no_error);
  // One more than that needs eleven digits. It must be refused, because a cut number would be a
  // valid but wrong size.
  EXPECT_FALSE(_xol_ar_sizepad(f, 10, 10000000000ull));
  EXPECT_EQ(xol_get_error(), xol_error_file_too_big);
}

TEST(ArchiveFields, NameShortening) {
  struct Case {
    const char *path;
    unsigned max;
    const char *dont, *bsd, *uvo;
  };
  // A name of 22 characters shows the three rules: the first routine leaves the field blank, the
  // second cuts to 15 characters, and the third keeps the ".o" behind the first 13. The pad
  // character is added when a column is left for it, except that the second routine adds none at
  // its limit of 15. With a limit of 16 there is no column to spare.
  const Case cases[] = {
      {"dir/a.o", 15, "a.o/            ", "a.o/            ", "a.o/            "},
      {"exactly15chars_", 15, "exactly15chars_/", "exactly15chars_ ", "exactly15chars_/"},
      {"longer_than_15_chars.o", 15, "                ", "longer_than_15_ ", "longer_than_1.o/"},
      {"sixteen_chars_ab", 16, "sixteen_chars_ab", "sixteen_chars_ab", "sixteen_chars_ab"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    xol_target t = test_vec;
    t.member_name_max = static_cast<uint8_t>(c.max);
    // A bare descriptor with nothing but its target is enough for these routines. It was not
    // opened, so it is not closed.
    xol d{};
    d.target = &t;
    char h[17];
    void (*fns[3])(xol *, const char *, char *) = {xol_dont_truncate_arname,
                                                   xol_bsd_truncate_arname,
                                                   xol_uvo_truncate_arname};
    const char *want[3] = {c.dont, c.bsd, c.uvo};
    for (int i = 0; i < 3; i++) {
      // The field is blanked before each call because the routines write just the name and its pad
      // character, and the expected strings include the blanks after them.
      memset(h, ' ', 16);
      fns[i](&d, c.path, h);
      EXPECT_EQ(std::string(h, 16), want[i]) << i;
    }
  }
}

TEST_F(ArchiveTest, ThinArchiveOfMembersOfAnOrdinaryArchive) {
  put("one.txt", "first");
  put("two.txt", "second!");
  ASSERT_EQ(xt::run(sh("llvm-ar rcS inner.a one.txt two.txt")).status, 0);
  xol *in = open_archive(path("inner.a"));
  ASSERT_NE(in, nullptr);
  xol *m1 = xol_openr_next_archived_file(in, nullptr);
  xol *m2 = xol_openr_next_archived_file(in, m1);
  ASSERT_NE(m2, nullptr);
  xol *out = xol_openw(path("thin.a").c_str(), nullptr);
  out->target = &test_vec;
  ASSERT_TRUE(xol_set_format(out, xol_archive));
  // The members lie inside another archive, so the thin one cannot simply name a file: it has to
  // store the path of inner.a and a position in it.
  out->thin_archive = 1;
  xol_set_archive_head(out, m1);
  m1->next_member = m2;
  ASSERT_TRUE(xol_close(out)) << xol_errmsg(xol_get_error());
  xol_close(in);

  // One table entry for the nested archive; each header names its member's
  // header position there.
  std::string raw = xt::read_file(path("thin.a"));
  std::string entry = path("inner.a") + "/\n";
  // The first and the last occurrence are the same, so the path is stored once although two
  // members refer to it.
  EXPECT_EQ(raw.find(entry), raw.rfind(entry));
  // The blank after the number belongs to the check: it ends the field, so a position such as 80
  // would not match.
  EXPECT_NE(raw.find("/0:8 "), std::string::npos);
  EXPECT_NE(raw.find("/0:74 "), std::string::npos);  // 8 + 60 + "first" padded to 6
  xol *d = open_archive(path("thin.a"));
  ASSERT_NE(d, nullptr);
  std::vector<Member> ms = walk(d);
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].name, "one.txt");
  EXPECT_EQ(ms[0].data, "first");
  EXPECT_EQ(ms[1].name, "two.txt");
  EXPECT_EQ(ms[1].data, "second!");
  xol_close(d);
}

TEST_F(ArchiveTest, OwnerIdsThatDoNotFitAreAnError) {
  if (getuid() != 0)
    GTEST_SKIP() << "needs to give a file away";
  put("m.txt", "m");
  // Seven digits, one more than the header's user field can hold.
  ASSERT_EQ(chown(path("m.txt").c_str(), 1234567, 0), 0);
  for (bool deterministic : {false, true}) {
    SCOPED_TRACE(deterministic);
    std::vector<xol *> members;
    xol *ar = new_output(path("o.a"), {path("m.txt")}, &members);
    ASSERT_NE(ar, nullptr);
    // In this mode the owner is written as 0, so the large number does not matter and the archive
    // can be written.
    if (deterministic)
      ar->file_flags |= XF_DETERMINISTIC;
    if (deterministic) {
      EXPECT_TRUE(xol_close(ar));
    } else {
      // Not cut to "123456": the write fails and the archive stays open.
      EXPECT_FALSE(xol_close(ar));
      EXPECT_EQ(xol_get_error(), xol_error_on_input);
      // Makes the second close a plain release: as a descriptor for reading, with no known format,
      // it has no archive left to write. Without this it would fail the same way again and leak.
      ar->direction = xol_read_direction;
      ar->format = xol_unknown;
      xol_close(ar);
    }
    close_members(members);
  }
}

TEST_F(ArchiveTest, DeterministicSixtyFourBitMapHasNoDate) {
  put("a.o", "OBJ\nfoo\n");
  std::vector<xol *> members;
  xol *ar = new_output(path("big.a"), {path("a.o")}, &members);
  ASSERT_NE(ar, nullptr);
  ar->file_flags |= XF_DETERMINISTIC;
  members[0]->member_info = static_cast<member_data *>(xol_zmalloc(sizeof(member_data)));
  char n1[] = "foo";
  struct orl map[1] = {{n1, members[0], 0}};
  // The 64-bit writer is called directly, with one entry and 4 bytes of names, because a small
  // archive would not lead to it.
  ASSERT_TRUE(_xol_archive_64_bit_write_armap(ar, 0, map, 1, 4));
  ASSERT_EQ(xol_flush(ar), 0);
  std::string raw = xt::read_file(path("big.a"));
  ASSERT_GE(raw.size(), 60u);
  // The map is the first thing in this file, with no magic before it, so the date field starts at
  // 16, right after the name, and has 12 columns.
  EXPECT_EQ(raw.substr(16, 12), "0           ");
  ar->direction = xol_read_direction;
  xol_close(ar);
  close_members(members);
}

TEST_F(ArchiveTest, ThinArchiveStoresPathsRelativeToItsDirectory) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  put("top.txt", "top");
  put("sub/inner.txt", "inner");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The paths passed below are relative to the current directory, so the test moves there for a
  // while. The old directory is saved because the setting belongs to the whole process and other
  // tests share it.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::vector<xol *> members;
  xol *ar = new_output("sub/t.a", {"top.txt", "sub/inner.txt"}, &members);
  // The result is kept and not asserted at once: a fatal assertion here would leave before the
  // members are closed and the old directory is restored. The comma sets the flag first and then
  // closes, which writes the archive.
  bool ok = ar && (ar->thin_archive = 1, xol_close(ar));
  close_members(members);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(ok) << xol_errmsg(xol_get_error());
  std::string raw = xt::read_file(path("sub/t.a"));
  // Seen from sub/, "top.txt" becomes "../top.txt" and "sub/inner.txt" becomes "inner.txt". Stored
  // unchanged, they would be looked up below sub/ and not found.
  EXPECT_NE(raw.find("../top.txt/\ninner.txt/\n"), std::string::npos);
  xol *d = open_archive(path("sub/t.a"));
  ASSERT_NE(d, nullptr);
  std::vector<Member> ms = walk(d);
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].data, "top");
  EXPECT_EQ(ms[1].data, "inner");
  xol_close(d);
}

// Reports success with no table, so the header writer finds no long-name entry to refer to.
bool no_long_names(xol *, char **table, xol_size_type *size, const char **name) {
  *table = nullptr;
  *size = 0;
  *name = nullptr;
  return true;
}

TEST_F(ArchiveTest, GenericHeaderWriterKeepsInlineNamesWhole) {
  // With no long-name rules at all, a member read with a "#1/" name keeps
  // that form; the header written counts the name and the data.
  xol_target keep = test_vec;
  // Only this slot differs from test_vec. The copy is local, so the archive using it has to be
  // closed before the test returns.
  keep.build_long_names = no_long_names;
  put("an_inline_named_member.txt", "12345");
  ASSERT_EQ(xt::run(sh("llvm-ar rc --format=bsd in.a an_inline_named_member.txt")).status, 0);
  xol *in = open_archive(path("in.a"));
  ASSERT_NE(in, nullptr);
  xol *m = xol_openr_next_archived_file(in, nullptr);
  ASSERT_NE(m, nullptr);
  xol *out = xol_openw(path("out.a").c_str(), nullptr);
  out->target = &keep;
  ASSERT_TRUE(xol_set_format(out, xol_archive));
  xol_set_archive_head(out, m);
  ASSERT_TRUE(xol_close(out)) << xol_errmsg(xol_get_error());
  xol_close(in);
  EXPECT_EQ(llvm_list(path("out.a")), (std::vector<std::string>{"an_inline_named_member.txt"}));
  // If the size in the new header left out the inline name, the tool would take the name's bytes
  // out of the data and print less than these five characters.
  EXPECT_EQ(xt::run(sh("llvm-ar p out.a an_inline_named_member.txt")).out, "12345");
}

TEST_F(ArchiveTest, LargeMapsGrowTheEntryArray) {
  std::string many = "OBJ\n", more = "OBJ\n";
  // The first member has 2500 symbols and the second 700, interleaved with as many undefined ones.
  // The undefined ones get no entry, so the total is 3200 and the second member's entries start at
  // 2500.
  for (int i = 0; i < 2500; i++)
    many += "sym_a_" + std::to_string(i) + " ";
  for (int i = 0; i < 700; i++)
    more += "sym_b_" + std::to_string(i) + " U:undef_" + std::to_string(i) + " ";
  put("many.o", many);
  put("more.o", more);
  std::vector<xol *> members;
  xol *ar = new_output(path("big.a"), {path("many.o"), path("more.o")}, &members);
  ASSERT_NE(ar, nullptr);
  ar->has_symbol_map = 1;
  ASSERT_TRUE(xol_close(ar)) << xol_errmsg(xol_get_error());
  close_members(members);
  std::vector<std::string> map = llvm_map(path("big.a"));
  ASSERT_EQ(map.size(), 3200u);
  EXPECT_EQ(map[0], "sym_a_0 in many.o");
  // Checks the last entry of the first member and then the last of the map, where entries lost or
  // repeated while the array grew would shift the numbering.
  EXPECT_EQ(map[2499], "sym_a_2499 in many.o");
  EXPECT_EQ(map[3199], "sym_b_699 in more.o");
  xol *d = open_archive(path("big.a"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(our_map(d), map);
  // The valid indexes are 0 to 3199, so this is the first one outside. A negative index is refused
  // as well.
  EXPECT_EQ(xol_get_elt_at_index(d, 3200), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_EQ(xol_get_elt_at_index(d, -2), nullptr);
  xol_close(d);
}

}  // namespace
