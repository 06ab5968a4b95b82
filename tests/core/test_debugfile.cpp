// Separate debug files: debug links made by llvm-objcopy, build ids made by
// ld.lld, the search of the debug directories, and the debug-link section
// the library makes for output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/libxol.h"

namespace {

// Bitwise CRC-32 (reflected 0xEDB88320), independent of the library's.
uint32_t reference_crc(const std::string &data) {
  // The register starts as all ones and is inverted at the end, so empty input gives ~0xffffffff,
  // which is 0.
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    // One round per bit, lowest first. The term 0u - (crc & 1) is all ones when the low bit is set
    // and 0 otherwise, so it applies the polynomial without a branch.
    for (int k = 0; k < 8; k++)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

TEST(DebugLinkCrc, MatchesTheStandardCrc32) {
  const std::string inputs[] = {"", "123456789", "a", std::string(10000, 'z') + "tail"};
  for (const std::string &in : inputs) {
    auto *p = reinterpret_cast<const unsigned char *>(in.data());
    EXPECT_EQ(xol_calc_gnu_debuglink_crc32(0, p, in.size()), reference_crc(in));
    // Continuing over two pieces gives the same value.
    size_t half = in.size() / 2;
    // The first argument is the finished CRC of the data before this piece, 0 for none. For the
    // empty and the one-byte input half is 0, so a zero-length piece is covered as well.
    unsigned long c = xol_calc_gnu_debuglink_crc32(0, p, half);
    EXPECT_EQ(xol_calc_gnu_debuglink_crc32(c, p + half, in.size() - half), reference_crc(in));
  }
  // This is the published check value of CRC-32. It ties the result to a constant, so a mistake
  // shared by the library and reference_crc would still show.
  EXPECT_EQ(xol_calc_gnu_debuglink_crc32(0, reinterpret_cast<const unsigned char *>("123456789"), 9),
            0xCBF43926u);
}

// Fails the test instead of hanging when a call blocks.
struct Watchdog {
  // Arms a process-wide alarm for the life of the object. If it fires, the process ends with
  // status 3, which takes the remaining tests in that process with it.
  explicit Watchdog(unsigned seconds) {
    signal(SIGALRM, [](int) {
      static const char msg[] = "watchdog: the call blocked\n";
      // A signal handler may use just async-signal-safe calls, hence write and _exit and no stdio
      // or exit. The length leaves out the closing NUL.
      ssize_t ignored = write(2, msg, sizeof msg - 1);
      (void)ignored;
      _exit(3);
    });
    alarm(seconds);
  }
  // Cancels the pending alarm, so a test that finished in time cannot be killed later. The SIGALRM
  // handler itself stays installed.
  ~Watchdog() { alarm(0); }
};

// Gives every test its own temporary directory. Shell commands run inside it through sh() and use
// bare names, while library calls get full names from path().
class DebugFile : public ::testing::Test {
 protected:
  xt::TempDir dir;
  std::string path(const std::string &n) const { return dir.file(n); }
  std::string sh(const std::string &cmd) const {
    return "cd " + xt::quote(dir.path()) + " && " + cmd;
  }
  // A small linked program with the given build-id style.
  void link_program(const std::string &out, const std::string &build_id = "none") {
    // ASSERT macros need a function that returns void, and a failure here leaves just this helper;
    // the calling test runs on with the failure recorded.
    ASSERT_TRUE(xt::compile("int main(void) { return 0; }\n", out + ".c", "-c", path(out + ".o"),
                            dir));
    ASSERT_EQ(xt::run(sh("clang -fuse-ld=lld -Wl,--build-id=" + build_id + " -o " + out + " " +
                         out + ".o"))
                  .status,
              0);
  }
  // Returns null both when the file cannot be opened and when it is not an object; in the second
  // case the descriptor is closed here. A non-null result is the caller's to close.
  xol *open_object(const std::string &file) {
    xol *d = xol_openr(file.c_str(), nullptr);
    if (d && !xol_check_format(d, xol_object)) {
      xol_close(d);
      return nullptr;
    }
    return d;
  }
};

TEST_F(DebugFile, FollowsDebugLinkWithCrc) {
  link_program("prog");
  // Plain text will do as the debug file, because this kind of link is matched by the CRC of the
  // file's bytes and not by its format.
  xt::write_file(path("prog.dbg"), "the separate debug information");
  ASSERT_EQ(xt::run(sh("llvm-objcopy --add-gnu-debuglink=prog.dbg prog")).status, 0);
  xol *d = open_object(path("prog"));
  ASSERT_NE(d, nullptr);
  uint32_t crc = 0;
  char *name = xol_get_debug_link_info(d, &crc);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "prog.dbg");
  EXPECT_EQ(crc, reference_crc(xt::read_file(path("prog.dbg"))));
  // The name is a heap copy that the caller frees, as are the paths returned by the follow
  // functions below.
  free(name);

  // Next to the program, then in .debug/ beside it.
  char *found = xol_follow_gnu_debuglink(d, "/nonexistent");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), path("prog.dbg"));
  free(found);
  // Moving the file removes the candidate next to the program, so the same descriptor must now
  // find the one in .debug/. The global directory given does not exist and cannot supply a match.
  ASSERT_EQ(xt::run(sh("mkdir .debug && mv prog.dbg .debug/")).status, 0);
  found = xol_follow_gnu_debuglink(d, "/nonexistent");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), path(".debug/prog.dbg"));
  free(found);
  // A changed copy has another CRC.
  xt::write_file(path(".debug/prog.dbg"), "the separate debug informatioN");
  // The changed file has the same name and length and differs in one letter, so nothing but the
  // CRC can reject it.
  EXPECT_EQ(xol_follow_gnu_debuglink(d, "/nonexistent"), nullptr);
  xol_close(d);
}

TEST_F(DebugFile, CandidatesThatAreNotRegularFilesAreNotRead) {
  link_program("prog");
  xt::write_file(path("x.debug"), "placeholder");
  // llvm-objcopy reads the debug file to work out its CRC, so the file must exist at that point.
  // It is removed afterwards to free the name for the special files below.
  ASSERT_EQ(xt::run(sh("llvm-objcopy --add-gnu-debuglink=x.debug prog && rm x.debug")).status, 0);
  xol *d = open_object(path("prog"));
  ASSERT_NE(d, nullptr);
  // Started before the first risky call and cancelled when the test scope ends, so 20 seconds
  // cover both the FIFO and the device.
  Watchdog guard(20);
  // A FIFO would block an ordinary open; a device would never end.
  ASSERT_EQ(mkfifo(path("x.debug").c_str(), 0600), 0);
  EXPECT_EQ(xol_follow_gnu_debuglink(d, nullptr), nullptr);
  EXPECT_EQ(xol_follow_gnu_debugaltlink(d, nullptr), nullptr);
  ASSERT_EQ(unlink(path("x.debug").c_str()), 0);
  // The link points to a device that supplies zero bytes forever, so computing a CRC over it would
  // not finish. The candidate's type has to be judged after following the link.
  ASSERT_EQ(symlink("/dev/zero", path("x.debug").c_str()), 0);
  EXPECT_EQ(xol_follow_gnu_debuglink(d, nullptr), nullptr);
  xol_close(d);
}

TEST_F(DebugFile, AlternateLink) {
  link_program("prog");
  // Name, NUL, build id.
  std::string alt_abs = path("shared/alt.debug");
  // A relative name is looked up beside the program, an absolute one is used as it stands; both
  // forms go through the same steps.
  for (const std::string &name : {std::string("alt.debug"), alt_abs}) {
    SCOPED_TRACE(name);
    // The explicit length 4 is needed because the literal starts with a NUL, at which a plain C
    // string conversion would stop and lose the id.
    std::string content = name + std::string("\0\x12\x34\x56", 4);
    xt::write_file(path("alt.sec"), content);
    // Each round starts from a fresh copy of prog, so p2 has one such section and not the one from
    // the round before.
    ASSERT_EQ(xt::run(sh("cp prog p2 && llvm-objcopy --add-section .gnu_debugaltlink=alt.sec p2"))
                  .status,
              0);
    xol *d = open_object(path("p2"));
    ASSERT_NE(d, nullptr);
    xol_size_type len = 0;
    unsigned char *id = nullptr;
    char *got = xol_get_alt_debug_link_info(d, &len, &id);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), name);
    // Four bytes follow the name, and the first is its terminator, so the id is 3 bytes long. The
    // id is binary and is compared by length, not as a string.
    ASSERT_EQ(len, 3u);
    EXPECT_EQ(memcmp(id, "\x12\x34\x56", 3), 0);
    free(got);
    // The name and the id are separate heap blocks, both owned by the caller.
    free(id);
    EXPECT_EQ(xol_follow_gnu_debugaltlink(d, nullptr), nullptr);  // not there yet
    std::string where = name[0] == '/' ? name : path(name);
    ASSERT_EQ(xt::run("mkdir -p " + xt::quote(path("shared"))).status, 0);
    xt::write_file(where, "alt");
    char *found = xol_follow_gnu_debugaltlink(d, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found), where);
    free(found);
    unlink(where.c_str());
    xol_close(d);
  }
}

// The id bytes llvm-readelf -n shows for FILE.
std::string readelf_build_id(const std::string &file) {
  // Takes the rest of the line after the label, whose 10 characters include the trailing space.
  // The result is empty when the file has no build id.
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -n " + xt::quote(file)).out)) {
    size_t at = line.find("Build ID: ");
    if (at != std::string::npos)
      return line.substr(at + 10);
  }
  return "";
}

std::string hex(const xol_build_id_record *id) {
  std::string out;
  // Room for two hex digits and the NUL that snprintf adds.
  char b[3];
  for (xol_size_type i = 0; i < id->size; i++) {
    snprintf(b, sizeof b, "%02x", id->data[i]);
    out += b;
  }
  return out;
}

TEST_F(DebugFile, BuildIdUnderTheGlobalDirectory) {
  // The styles give ids of different lengths: 20 bytes for sha1, 16 for md5 and 8 for the literal
  // value. This keeps the path building from relying on one fixed size.
  for (const char *style : {"sha1", "md5", "0x0102030405060708"}) {
    SCOPED_TRACE(style);
    link_program("prog", style);
    xol *d = open_object(path("prog"));
    ASSERT_NE(d, nullptr);
    // The record is not freed here, unlike the id from the alternate link.
    const xol_build_id_record *id = get_build_id(d);
    ASSERT_NE(id, nullptr) << xol_errmsg(xol_get_error());
    std::string want = readelf_build_id(path("prog"));
    EXPECT_EQ(hex(id), want);
    // The debug file: an object with the same id, under .build-id/xx/.
    std::string sub = "g/.build-id/" + want.substr(0, 2);
    std::string file = sub + "/" + want.substr(2) + ".debug";
    // Clearing g removes the debug file of the previous style before the new one is put in place.
    ASSERT_EQ(xt::run(sh("rm -rf g && mkdir -p " + sub + " && cp prog " + file)).status, 0);
    char *found = xol_follow_build_id_debuglink(d, path("g").c_str());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found), path(file));
    free(found);
    // An object with another id is no match.
    ASSERT_TRUE(xt::compile("int other(void) { return 1; } int main(void) { return other(); }\n",
                            "o.c", "-fuse-ld=lld -Wl,--build-id=sha1", path(file), dir));
    // The file still has the expected name, so a null result shows that the id inside the
    // candidate is compared as well.
    EXPECT_EQ(xol_follow_build_id_debuglink(d, path("g").c_str()), nullptr);
    xol_close(d);
  }
  // No build id.
  link_program("plain", "none");
  xol *d = open_object(path("plain"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(get_build_id(d), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_no_debug_section);
  xol_close(d);
}

TEST_F(DebugFile, DescriptorWithoutFileNameFindsNothing) {
  link_program("prog", "sha1");
  xt::write_file(path("x.debug"), "x");
  ASSERT_EQ(xt::run(sh("llvm-objcopy --add-gnu-debuglink=x.debug prog")).status, 0);
  xol *d = open_object(path("prog"));
  ASSERT_NE(d, nullptr);
  // The original pointer is kept so that it can be put back before the close. All three searches
  // need the file name and must report invalid operation without it, even though the link and the
  // build id are present.
  const char *name = d->file_name;
  d->file_name = nullptr;
  EXPECT_EQ(xol_follow_gnu_debuglink(d, nullptr), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_EQ(xol_follow_gnu_debugaltlink(d, nullptr), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_EQ(xol_follow_build_id_debuglink(d, nullptr), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  d->file_name = name;
  xol_close(d);
}

// Malformed link sections, given as section contents.
TEST_F(DebugFile, LinkSectionsAreReadWithinTheirSize) {
  link_program("prog");
  struct Case {
    const char *what;
    std::string contents;
    const char *name;  // null: refused
  };
  // The layout is a name, its NUL, padding up to a multiple of 4, then a 4-byte CRC. "abc" and its
  // NUL fill 4 bytes, so 8 is enough. "abcd" needs 5, padded to 8, so its CRC would end at 12 in
  // an 11-byte section. The third case has no NUL at all, and the last lacks one CRC byte.
  // Explicit lengths keep the embedded NULs.
  const Case cases[] = {
      {"shortest", std::string("abc\0\x01\x02\x03\x04", 8), "abc"},
      {"crc beyond the end", std::string("abcd\0\0\0\0\x01\x02\x03", 11), nullptr},
      {"name to the end", std::string("abcdefgh\x01\x02\x03\x04", 12), nullptr},
      {"too short", std::string("ab\0\0\x01\x02\x03", 7), nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    xt::write_file(path("link.sec"), c.contents);
    ASSERT_EQ(
        xt::run(sh("cp prog p2 && llvm-objcopy --add-section .gnu_debuglink=link.sec p2")).status,
        0);
    xol *d = open_object(path("p2"));
    ASSERT_NE(d, nullptr);
    uint32_t crc = 0;
    char *name = xol_get_debug_link_info(d, &crc);
    if (c.name) {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, c.name);
      // The stored bytes 01 02 03 04 are read in little-endian order.
      EXPECT_EQ(crc, 0x04030201u);
    } else {
      EXPECT_EQ(name, nullptr);
    }
    free(name);
    xol_close(d);
  }
}

// An output target that keeps what is written to a section.
std::string g_written;

// Replaces what was kept before, so g_written holds the last write alone. A write at an offset
// other than 0 is reported as failed, so the section has to arrive in one piece from its start.
bool capture_contents(xol *, asection *, const void *data, xol_file_ptr offset,
                      xol_size_type count) {
  g_written.assign(static_cast<const char *>(data), count);
  return offset == 0;
}

// Starts from the library's stub target and replaces two hooks: one so that sections can be
// created, the other to catch their contents in memory.
const xol_target capture_vec = [] {
  xol_target t = xol_internal::stub_target("test-capture", xol_target_unknown_flavour,
                                           XOL_ENDIAN_LITTLE, XOL_ENDIAN_LITTLE, 0xfffff, ~0u, 0,
                                           '/', 15, 1);
  t.section_created = _xol_generic_new_section_hook;
  t.write_section_contents = capture_contents;
  return t;
}();

TEST_F(DebugFile, CreatesAndFillsTheDebugLinkSection) {
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  xt::write_file(path("dir/prog.debug"), "debug info of prog");
  xt::write_file(path("dir/a-much-longer-name.debug"), "other");
  xol *d = xol_openw(path("out").c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  // Target and format are set by hand, so section creation runs against capture_vec and no real
  // output format takes part.
  d->target = &capture_vec;
  d->format = xol_object;

  EXPECT_EQ(xol_create_gnu_debuglink_section(d, nullptr), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  asection *sec = xol_create_gnu_debuglink_section(d, path("dir/prog.debug").c_str());
  ASSERT_NE(sec, nullptr);
  EXPECT_STREQ(sec->name, ".gnu_debuglink");
  EXPECT_EQ(sec->size, 16u);  // 10 name bytes, NUL, one pad byte, CRC
  // The power 2 means alignment to 4 bytes, which suits the CRC at offset 12.
  EXPECT_EQ(sec->align_power, 2u);
  EXPECT_EQ(sec->flags & (SF_HAS_CONTENTS | SF_READONLY | SF_DEBUGGING),
            SF_HAS_CONTENTS | SF_READONLY | SF_DEBUGGING);
  // The descriptor already has a debug-link section, and a second one is refused.
  EXPECT_EQ(xol_create_gnu_debuglink_section(d, path("dir/prog.debug").c_str()), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);

  // A longer name than the section was made for is refused.
  EXPECT_FALSE(xol_fill_in_gnu_debuglink_section(d, sec, path("dir/a-much-longer-name.debug").c_str()));
  // The longer name has 24 characters: with its NUL 25, padded 28, and with the CRC 32 bytes,
  // against the 16 reserved.
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  EXPECT_FALSE(xol_fill_in_gnu_debuglink_section(d, sec, path("dir/missing.debug").c_str()));
  EXPECT_EQ(xol_get_error(), xol_error_system_call);
  EXPECT_FALSE(xol_fill_in_gnu_debuglink_section(d, nullptr, "x"));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);

  ASSERT_TRUE(xol_fill_in_gnu_debuglink_section(d, sec, path("dir/prog.debug").c_str()));
  ASSERT_EQ(g_written.size(), 16u);
  EXPECT_EQ(g_written.substr(0, 12), std::string("prog.debug\0\0", 12));
  // The CRC takes the last 4 of the 16 bytes and covers the contents of the debug file, not its
  // name.
  EXPECT_EQ(xol_getl32(g_written.data() + 12), reference_crc("debug info of prog"));
  d->direction = xol_read_direction;  // nothing to write out
  d->format = xol_unknown;
  xol_close(d);
}

}  // namespace
