// Descriptor creation and numbering, the openers, closing with the output
// permissions, and the in-memory conversions.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/core_util.h"

namespace {

using cbt::FakeTarget;

// The mask 07777 keeps the permission, set-id and sticky bits and drops the file type, so a result
// compares directly with an octal literal such as 0755.
mode_t mode_of(const std::string &path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Reads at the descriptor's current position. A failed read gives an empty string and a short read
// a shorter one, so a test can ask for more than there is, say 100 bytes, to see where the data
// ends.
std::string read_all(xol *d, size_t n) {
  std::string s(n, '\0');
  int64_t got = xol_bread(s.data(), n, d);
  s.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return s;
}

TEST(CoreOpen, InitReportsTheSectionRecordSize) {
  // The first check follows the structure as compiled here and the second pins the number. A field
  // added to asection would pass the first and fail the second.
  EXPECT_EQ(xol_init(), sizeof(asection));
  EXPECT_EQ(xol_init(), 296u);  // what callers built against this interface expect
}

TEST(CoreOpen, IdsCountUpAndReservedIdsCountDown) {
  std::vector<xol *> ds;
  // Each descriptor stays open in ds until the end, so the ids compared belong to descriptors that
  // exist at the same time.
  auto make = [&] {
    ds.push_back(xol_create("id", nullptr));
    return ds.back()->id;
  };
  // Other tests in the same process may have created descriptors already, so the first id is taken
  // as it comes and the later ones are checked relative to it.
  uint32_t first = make();
  EXPECT_EQ(make(), first + 1);
  // The next two descriptors take ids from the top of the 32-bit range, and each one uses up a
  // unit of this counter until it is back at 0. The ordinary sequence does not move meanwhile: the
  // fifth descriptor gets first + 2, not first + 4.
  xol_use_reserved_id = 2;
  EXPECT_EQ(make(), 0xffffffffu);
  EXPECT_EQ(make(), 0xfffffffeu);
  EXPECT_EQ(xol_use_reserved_id, 0);
  EXPECT_EQ(make(), first + 2);
  for (xol *d : ds)
    EXPECT_TRUE(xol_close(d));
}

TEST(CoreOpen, ModeGivesDirection) {
  xt::TempDir dir;
  std::string path = dir.file("f");
  // A plus sign gives both directions wherever it stands after the first letter. Without one, r
  // reads while w and a write, and b changes nothing.
  struct Case {
    const char *mode;
    unsigned direction;
  } cases[] = {
      {"r", xol_read_direction},   {"rb", xol_read_direction},  {"r+", xol_both_direction},
      {"rb+", xol_both_direction}, {"r+b", xol_both_direction}, {"w", xol_write_direction},
      {"w+", xol_both_direction},  {"wb+", xol_both_direction}, {"a", xol_write_direction},
      {"a+", xol_both_direction},  {"ab+", xol_both_direction},
  };
  for (const Case &c : cases) {
    // The r modes need an existing file and the w modes empty it, so the file is written afresh
    // for each mode.
    xt::write_file(path, "data");
    // With -1 in place of a descriptor number the file is opened by its name.
    xol *d = xol_fopen(path.c_str(), nullptr, c.mode, -1);
    ASSERT_NE(d, nullptr) << c.mode;
    EXPECT_EQ(d->direction, c.direction) << c.mode;
    EXPECT_TRUE(d->opened_before);
    // This flag is set for a file opened by name; FdAccessModes expects it clear for a descriptor
    // number handed to xol_fdopenr.
    EXPECT_TRUE(d->cache_may_close);
    // Closing can call the target's write and cleanup steps, which FakeTarget counts and can make
    // fail. It is installed before the close because this file's four bytes of text have no real
    // object behind them.
    d->target = FakeTarget::get();
    EXPECT_TRUE(xol_close(d));
  }
}

TEST(CoreOpen, OpenByNameIsCloseOnExecAndDefaultsTheTarget) {
  xt::TempDir dir;
  std::string path = dir.file("in.o");
  xt::write_file(path, "0123456789");
  xol *d = xol_openr(path.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->file_name, path.c_str());
  // Equal text at a different address: the descriptor holds its own copy of the name, so the
  // caller's string need not outlive it.
  EXPECT_NE(d->file_name, path.c_str());
  // A null target name selects the default target and records that the choice was a default, which
  // is the same target that a lookup with a null name returns.
  EXPECT_TRUE(d->target_from_default);
  EXPECT_EQ(d->target, xol_find_target(nullptr, nullptr));
  EXPECT_EQ(d->arch, &xol_default_arch_struct);
  EXPECT_EQ(d->format, xol_unknown);
  // For a file opened by name the stream is a stdio FILE, so its descriptor number can be taken
  // from it. The close-on-exec flag keeps programs started by this process from inheriting it.
  int fd = fileno(static_cast<FILE *>(d->stream));
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(read_all(d, 4), "0123");
  // Counting the descriptors open under the temporary directory finds leaks: one while the file is
  // open, none once it is closed.
  EXPECT_EQ(cbt::fds_below(dir.path()), 1);
  EXPECT_TRUE(xol_close(d));
  EXPECT_EQ(cbt::fds_below(dir.path()), 0);
}

TEST(CoreOpen, FailedOpensCloseTheGivenDescriptor) {
  xt::TempDir dir;
  std::string path = dir.file("f");
  xt::write_file(path, "x");

  // Ownership of the number passes with the call and not with its success. After a failure the
  // caller must not close it again, because the number could by then belong to another file.
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(xol_fdopenr(path.c_str(), "no-such-target", fd), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_target);
  EXPECT_FALSE(cbt::fd_is_open(fd));

  fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(xol_fopen(path.c_str(), "no-such-target", "r", fd), nullptr);
  EXPECT_FALSE(cbt::fd_is_open(fd));
  EXPECT_EQ(xol_openr(path.c_str(), "no-such-target"), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_target);
  // Here the target is acceptable and the file is missing, so the error is the system call's and
  // not the one for an invalid target.
  EXPECT_EQ(xol_openr(dir.file("missing").c_str(), nullptr), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_system_call);
  // This number is not an open descriptor. The caller must still find EBADF in errno afterwards,
  // so nothing on the failure path may overwrite it.
  EXPECT_EQ(xol_fdopenr(path.c_str(), nullptr, 12345), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_system_call);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(cbt::fds_below(dir.path()), 0);
}

// The direction comes from the access mode the descriptor was opened with, since xol_fdopenr is
// given no mode string.
TEST(CoreOpen, FdAccessModes) {
  xt::TempDir dir;
  std::string path = dir.file("f");
  struct Case {
    int flags;
    bool opens;
    unsigned direction;
  } cases[] = {
      {O_RDONLY, true, xol_read_direction},
      {O_WRONLY, true, xol_write_direction},
      {O_RDWR, true, xol_both_direction},
      // Linux accepts access mode 3 (ioctl only); it must not end the process.
      {O_ACCMODE, false, 0},
  };
  for (const Case &c : cases) {
    xt::write_file(path, "fd data");
    int fd = open(path.c_str(), c.flags);
    ASSERT_GE(fd, 0) << c.flags;
    // The name serves as a label only: no file called "named" is created here, yet the open
    // succeeds and the name is kept.
    xol *d = xol_fdopenr("named", nullptr, fd);
    if (!c.opens) {
      EXPECT_EQ(d, nullptr);
      EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
      // Refusing the access mode counts as a failed open, so the given descriptor is closed here
      // as well.
      EXPECT_FALSE(cbt::fd_is_open(fd));
      continue;
    }
    ASSERT_NE(d, nullptr) << c.flags;
    EXPECT_EQ(d->direction, c.direction);
    EXPECT_FALSE(d->cache_may_close);
    EXPECT_TRUE(d->opened_before);
    EXPECT_STREQ(d->file_name, "named");
    // A write-only descriptor cannot be read back, so the contents are compared only where the
    // direction includes reading.
    if (c.direction & xol_read_direction)
      EXPECT_EQ(read_all(d, 7), "fd data");
    d->target = FakeTarget::get();
    EXPECT_TRUE(xol_close(d));
    EXPECT_FALSE(cbt::fd_is_open(fd));
  }
}

TEST(CoreOpen, OpenStream) {
  xt::TempDir dir;
  std::string path = dir.file("s");
  xt::write_file(path, "stream!");
  FILE *f = fopen(path.c_str(), "r");
  xol *d = xol_openstreamr("s", nullptr, f);
  ASSERT_NE(d, nullptr);
  // The caller's stream is used itself and not wrapped or duplicated, so from here on the
  // descriptor owns it.
  EXPECT_EQ(d->stream, f);
  EXPECT_EQ(d->direction, xol_read_direction);
  EXPECT_FALSE(d->cache_may_close);
  EXPECT_FALSE(d->opened_before);
  EXPECT_EQ(read_all(d, 7), "stream!");
  EXPECT_TRUE(xol_close(d));  // closes the stream
  // A failed open leaves the caller's stream alone.
  FILE *g = fopen(path.c_str(), "r");
  // This is the opposite of the descriptor-number openers, which close what they were given on
  // failure. Reading 's' from g shows that it is still open and still at its first byte.
  EXPECT_EQ(xol_openstreamr("s", "no-such-target", g), nullptr);
  EXPECT_EQ(fgetc(g), 's');
  fclose(g);
}

// Caller callbacks over a byte string.
struct Source {
  std::string bytes;
  // Counts of the library's calls, by which the tests check that a stream is opened once and
  // closed once, and not closed along with a member.
  int opens = 0, closes = 0, stats = 0;
  int64_t fail_with = 0;  // a read result to return instead of data
};

// Returns the Source itself as the stream, so the read, close and stat callbacks below get the
// same object back as their stream argument.
void *src_open(xol *, void *arg) {
  static_cast<Source *>(arg)->opens++;
  return arg;
}
// A positioned read: the offset comes with each call and no position is kept here. At or past the
// end it returns 0, otherwise what is left, up to n. For the 14 bytes of "callback bytes", a
// request for 8 at offset 9 gives 5.
int64_t src_read(xol *, void *stream, void *buf, int64_t n, int64_t off) {
  Source *s = static_cast<Source *>(stream);
  if (s->fail_with)
    return s->fail_with;
  if (off >= static_cast<int64_t>(s->bytes.size()))
    return 0;
  int64_t k = std::min<int64_t>(n, static_cast<int64_t>(s->bytes.size()) - off);
  memcpy(buf, s->bytes.data() + off, static_cast<size_t>(k));
  return k;
}
int src_close(xol *, void *stream) {
  static_cast<Source *>(stream)->closes++;
  return 0;
}
// Only the size is filled in, which is what xol_get_size reports for a callback stream.
int src_stat(xol *, void *stream, struct stat *sb) {
  Source *s = static_cast<Source *>(stream);
  s->stats++;
  sb->st_size = static_cast<off_t>(s->bytes.size());
  return 0;
}

// The descriptor keeps a pointer to s, so s must outlive it; its close callback runs when the
// descriptor is closed.
xol *open_source(Source *s) {
  return xol_openr_iovec("cb", nullptr, src_open, s, src_read, src_close, src_stat);
}

TEST(CoreOpen, CallbackStreams) {
  Source s;
  s.bytes = "callback bytes";
  xol *d = open_source(&s);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(s.opens, 1);
  EXPECT_EQ(d->direction, xol_read_direction);
  EXPECT_EQ(read_all(d, 8), "callback");
  EXPECT_EQ(xol_tell(d), 8);
  // Offset 9 skips the space after "callback", so the next five bytes are "bytes" and the position
  // becomes 14, the value checked again after the refused seek.
  EXPECT_EQ(xol_seek(d, 9, SEEK_SET), 0);
  EXPECT_EQ(read_all(d, 5), "bytes");
  EXPECT_EQ(xol_get_size(d), s.bytes.size());
  EXPECT_EQ(s.stats, 1);
  // No end to seek from.
  EXPECT_NE(xol_seek(d, -2, SEEK_END), 0);
  EXPECT_EQ(xol_get_error(), xol_error_system_call);
  EXPECT_EQ(xol_tell(d), 14);
  // Writing through callbacks fails as a short write.
  EXPECT_EQ(xol_bwrite("x", 1, d), -1);
  EXPECT_EQ(xol_get_error(), xol_error_system_call);
  EXPECT_EQ(errno, ENOSPC);
  // Any negative read result is a failure and moves nothing.
  xol_seek(d, 0, SEEK_SET);
  // The -5 from the callback reaches the caller as -1, and the position stays at 0, so the same
  // read could be tried again.
  s.fail_with = -5;
  char buf[4];
  EXPECT_EQ(xol_bread(buf, 4, d), -1);
  EXPECT_EQ(xol_tell(d), 0);
  s.fail_with = 0;

  d->target = FakeTarget::get();
  EXPECT_TRUE(xol_close(d));
  EXPECT_EQ(s.closes, 1);

  Source refuse;
  // A null from the open callback means that it refused, and the opener then returns null itself.
  EXPECT_EQ(xol_openr_iovec("cb", nullptr, [](xol *, void *) -> void * { return nullptr; },
                            &refuse, src_read, src_close, src_stat),
            nullptr);
}

// Zeroed heap memory with only the size set. The tests hand it to a member descriptor and do not
// free it themselves, so it must not be a local or static object.
member_data *new_member_data(uint64_t size) {
  member_data *m = static_cast<member_data *>(calloc(1, sizeof(member_data)));
  m->parsed_size = size;
  return m;
}

// Closing a member never closes or frees the stream its container reads.
TEST(CoreOpen, ClosingAMemberLeavesTheContainerStream) {
  Source s;
  // The member lies between filler and a trailer: bytes 68 to 78 are its 11 bytes. A wrong origin
  // would return some 'h' characters, and a wrong size would run into "trailer".
  s.bytes = std::string(68, 'h') + "member data" + "trailer";
  xol *ar = open_source(&s);
  ASSERT_NE(ar, nullptr);
  ar->target = FakeTarget::get();
  // The second round works only if closing the first member left the shared stream open.
  for (int round = 0; round < 2; round++) {
    xol *m = _xol_new_xol_contained_in(ar);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->stream, ar->stream);
    EXPECT_EQ(m->stream_ops, ar->stream_ops);
    EXPECT_EQ(m->container, ar);
    EXPECT_EQ(m->direction, xol_read_direction);
    // With this origin, offset 0 of the member is byte 68 of the container.
    m->origin = 68;
    m->member_info = new_member_data(11);
    ASSERT_EQ(xol_seek(m, 0, SEEK_SET), 0);
    // 100 bytes are asked for and 11 come back: parsed_size ends the read, not the end of the
    // container's stream.
    EXPECT_EQ(read_all(m, 100), "member data");
    EXPECT_TRUE(xol_close(m));
    EXPECT_EQ(s.closes, 0);
  }
  ASSERT_EQ(xol_seek(ar, 0, SEEK_SET), 0);
  EXPECT_EQ(read_all(ar, 4), "hhhh");
  EXPECT_TRUE(xol_close(ar));
  EXPECT_EQ(s.closes, 1);

  // An in-memory archive: the member has no stream of its own.
  xol *mem = xol_create("mem.a", nullptr);
  mem->target = FakeTarget::get();
  ASSERT_TRUE(xol_make_writable(mem));
  ASSERT_EQ(xol_bwrite("0123456789", 10, mem), 10);
  xol *m = _xol_new_xol_contained_in(mem);
  EXPECT_EQ(m->stream, nullptr);
  // Origin 4 and size 3 select bytes 4 to 6 of the digits, which are "456".
  m->origin = 4;
  m->member_info = new_member_data(3);
  ASSERT_EQ(xol_seek(m, 0, SEEK_SET), 0);
  EXPECT_EQ(read_all(m, 10), "456");
  EXPECT_TRUE(xol_close(m));
  ASSERT_EQ(xol_seek(mem, 0, SEEK_SET), 0);
  // The whole buffer must still be there after the member is closed, as it belongs to the
  // container.
  EXPECT_EQ(read_all(mem, 10), "0123456789");
  EXPECT_TRUE(xol_close(mem));
}

TEST(CoreOpen, MembersInheritFromTheContainer) {
  xol *ar = xol_create("lib.a", nullptr);
  ar->target = FakeTarget::get();
  // These are set before the member is created, because the member takes its values from the
  // container at that moment. The first three carry over; linker_input does not.
  ar->target_from_default = 1;
  ar->symbols_not_exported = 1;
  ar->lto_output_file = 1;
  ar->linker_input = 1;
  xol *m = _xol_new_xol_contained_in(ar);
  EXPECT_EQ(m->target, ar->target);
  EXPECT_TRUE(m->target_from_default);
  EXPECT_TRUE(m->symbols_not_exported);
  EXPECT_TRUE(m->lto_output_file);
  EXPECT_FALSE(m->linker_input);
  EXPECT_NE(m->id, ar->id);
  // The member goes first, while the container it refers to still exists.
  EXPECT_TRUE(xol_close(m));
  EXPECT_TRUE(xol_close(ar));
}

TEST(CoreOpen, OpenForWritingReplacesTheOldFile) {
  xt::TempDir dir;
  std::string out = dir.file("out"), link = dir.file("hardlink"), victim = dir.file("victim");
  xt::write_file(out, "old contents");
  // A second name for the same file makes the difference visible. Truncating the old file would
  // empty it under both names, while removing one name leaves the old bytes readable through the
  // other.
  ASSERT_EQ(::link(out.c_str(), link.c_str()), 0);
  xol *d = xol_openw(out.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->direction, xol_write_direction);
  EXPECT_TRUE(d->opened_before);
  EXPECT_TRUE(d->cache_may_close);
  EXPECT_TRUE(fcntl(fileno(static_cast<FILE *>(d->stream)), F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(xol_bwrite("new", 3, d), 3);
  d->target = FakeTarget::get();
  EXPECT_TRUE(xol_close(d));
  EXPECT_EQ(xt::read_file(out), "new");
  EXPECT_EQ(xt::read_file(link), "old contents");  // removed, not truncated

  // A symbolic link is removed, not followed.
  xt::write_file(victim, "keep me");
  // symlink fails if the name exists, so the output of the first half has to go first.
  unlink(out.c_str());
  ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);
  d = xol_openw(out.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  d->target = FakeTarget::get();
  EXPECT_TRUE(xol_close(d));
  EXPECT_EQ(xt::read_file(victim), "keep me");

  // The parent directories do not exist, so the file cannot be created and the opener reports a
  // system call error.
  EXPECT_EQ(xol_openw(dir.file("no/such/dir").c_str(), nullptr), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_system_call);
}

TEST(CoreOpen, CreateTakesTheTemplateTarget) {
  xol *templ = xol_create("t", nullptr);
  templ->target = FakeTarget::get();
  xol *d = xol_create("new.o", templ);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->target, templ->target);
  // Creating a descriptor opens nothing: it has no direction and no stream operations until it is
  // made writable. Only the target comes from the template.
  EXPECT_EQ(d->direction, xol_no_direction);
  EXPECT_EQ(d->stream_ops, nullptr);
  xol *bare = xol_create("bare.o", nullptr);
  EXPECT_EQ(bare->target, nullptr);
  EXPECT_EQ(bare->format, xol_unknown);
  // Closing has to cope with a descriptor whose target is still null.
  EXPECT_TRUE(xol_close(bare));
  EXPECT_TRUE(xol_close(d));
  EXPECT_TRUE(xol_close(templ));
}

TEST(CoreOpen, FailedWriteOrCleanupLeavesTheDescriptorOpen) {
  // The switches and counters of FakeTarget are static and shared by all tests, so they are reset
  // before use and again at the end.
  FakeTarget::reset();
  xol *d = xol_create("w.o", nullptr);
  d->target = FakeTarget::get();
  ASSERT_TRUE(xol_make_writable(d));
  ASSERT_EQ(xol_bwrite("abc", 3, d), 3);

  // A failed write stops the close before the cleanup step, hence no cleanup is counted.
  FakeTarget::write_ok = false;
  EXPECT_FALSE(xol_close(d));
  EXPECT_EQ(FakeTarget::cleanups, 0);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  FakeTarget::write_ok = true;
  FakeTarget::cleanup_ok = false;
  EXPECT_FALSE(xol_close(d));
  // Attempts are counted, not successes: the failed write was the first and this close made the
  // second. Each further close writes again, so the last one brings the count to 3.
  EXPECT_EQ(FakeTarget::writes, 2);
  // Still usable.
  ASSERT_EQ(xol_seek(d, 0, SEEK_SET), 0);
  EXPECT_EQ(read_all(d, 3), "abc");
  FakeTarget::cleanup_ok = true;
  EXPECT_TRUE(xol_close(d));
  EXPECT_EQ(FakeTarget::writes, 3);
  FakeTarget::reset();
}

// Closing a written executable or shared object adds the execute
// permissions that the file-creation mask allows, on the file written.
TEST(CoreOpen, ExecutePermissionsAtClose) {
  xt::TempDir dir;
  // Three ways to open: a descriptor number if by_fd is set, otherwise by name with the given
  // stdio mode, or with xol_openw if the mode is null.
  struct Case {
    const char *what;
    mode_t umask_value;
    mode_t initial;      // mode of the file before it is written
    bool by_fd;          // opened on a descriptor (keeps the initial mode)
    const char *mode;    // stdio mode
    uint32_t flags;
    // The result is the permissions before closing, plus 0111 without the mask's bits. With mask
    // 077 on 0644, only 0100 is left to add, giving 0744. On 04644 with mask 022 the result is
    // 0755, without the set-user-id bit. Descriptors open for both directions keep their mode.
    mode_t want;
  } cases[] = {
      {"executable, mask 022", 022, 0, false, nullptr, XF_EXECUTABLE, 0755},
      {"shared object, mask 0", 0, 0, false, nullptr, XF_DYNAMIC, 0777},
      {"mask 077 on a 0644 file", 077, 0644, true, "w", XF_EXECUTABLE, 0744},
      {"set-user-id dropped", 022, 04644, true, "w", XF_EXECUTABLE, 0755},
      {"not executable", 022, 0, false, nullptr, 0, 0644},
      {"read and write", 022, 0644, true, "r+", XF_DYNAMIC, 0644},
      {"opened for update by name", 022, 0644, false, "w+", XF_EXECUTABLE, 0644},
  };
  // The creation mask belongs to the whole process, so the old value is kept here and put back at
  // the end for the other tests.
  mode_t saved = umask(022);
  for (const Case &c : cases) {
    std::string path = dir.file("exe");
    // The rows share one name; removing the file keeps the mode left by the previous row out of
    // this one.
    unlink(path.c_str());
    umask(c.umask_value);
    xol *d;
    if (c.by_fd || c.mode) {
      xt::write_file(path, "");
      // The creation mask would cut down the mode of a new file, so the exact starting mode, such
      // as 04644, is set with chmod afterwards.
      chmod(path.c_str(), c.initial);
    }
    if (c.by_fd) {
      int fd = open(path.c_str(), strcmp(c.mode, "w") == 0 ? O_WRONLY : O_RDWR);
      d = xol_fopen(path.c_str(), nullptr, c.mode, fd);
    } else if (c.mode) {
      d = xol_fopen(path.c_str(), nullptr, c.mode, -1);
    } else {
      d = xol_openw(path.c_str(), nullptr);
    }
    ASSERT_NE(d, nullptr) << c.what;
    d->target = FakeTarget::get();
    d->file_flags |= c.flags;
    // An octal escape takes at most three digits, so this is the byte 0x7f followed by E, L and F,
    // four bytes in all.
    ASSERT_EQ(xol_bwrite("\177ELF", 4, d), 4);
    EXPECT_TRUE(xol_close(d)) << c.what;
    EXPECT_EQ(mode_of(path), c.want) << c.what;
  }
  umask(022);

  // The file written gets the permission, not what the name points to now.
  std::string written = dir.file("written"), moved = dir.file("moved");
  xol *d = xol_openw(written.c_str(), nullptr);
  d->target = FakeTarget::get();
  d->file_flags |= XF_EXECUTABLE;
  ASSERT_EQ(xol_bwrite("x", 1, d), 1);
  // The open stream still refers to the renamed file, while the old name now gets a different one.
  // The change of mode therefore has to go to the open file: "moved" becomes 0755 and "written"
  // stays 0600.
  ASSERT_EQ(rename(written.c_str(), moved.c_str()), 0);
  xt::write_file(written, "someone else's file");
  chmod(written.c_str(), 0600);
  EXPECT_TRUE(xol_close(d));
  EXPECT_EQ(mode_of(moved), 0755u);
  EXPECT_EQ(mode_of(written), 0600u);

  // A descriptor number with another name: the name is not touched.
  std::string a = dir.file("a"), b = dir.file("b");
  xt::write_file(a, "");
  xt::write_file(b, "");
  chmod(a.c_str(), 0644);
  chmod(b.c_str(), 0644);
  // The number refers to a and the name says b, so the mode change must land on a.
  d = xol_fopen(b.c_str(), nullptr, "w", open(a.c_str(), O_WRONLY));
  d->target = FakeTarget::get();
  d->file_flags |= XF_EXECUTABLE;
  EXPECT_TRUE(xol_close(d));
  EXPECT_EQ(mode_of(a), 0755u);
  EXPECT_EQ(mode_of(b), 0644u);

  // An in-memory descriptor changes no file, whatever its name.
  d = xol_create(b.c_str(), nullptr);
  d->target = FakeTarget::get();
  ASSERT_TRUE(xol_make_writable(d));
  d->file_flags |= XF_EXECUTABLE;
  ASSERT_EQ(xol_bwrite("x", 1, d), 1);
  EXPECT_TRUE(xol_close(d));
  EXPECT_EQ(mode_of(b), 0644u);
  umask(saved);
}

TEST(CoreOpen, FreeCachedInfoKeepsTheDescriptorOpen) {
  xt::TempDir dir;
  std::string path = dir.file("in");
  xt::write_file(path, "0123456789");
  xol *d = xol_openr(path.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  // Any pointer that is not null would do here: the test only checks that the field is cleared.
  d->user_data = d;
  // This memory comes from the descriptor's arena. Once the arena is released the pointer would
  // dangle, so it has to be cleared together with it.
  d->backend_data = xol_alloc(d, 16);
  d->section_count = 3;
  EXPECT_TRUE(_xol_free_cached_info(d));
  EXPECT_EQ(d->arena, nullptr);
  EXPECT_EQ(d->backend_data, nullptr);
  EXPECT_EQ(d->user_data, nullptr);
  EXPECT_EQ(d->build_id, nullptr);
  EXPECT_EQ(d->section_count, 0u);
  EXPECT_STREQ(d->file_name, path.c_str());
  // The arena is already null now, so the second call checks that releasing twice is harmless.
  EXPECT_TRUE(_xol_free_cached_info(d));
  EXPECT_EQ(read_all(d, 3), "012");
  d->target = FakeTarget::get();
  EXPECT_TRUE(xol_close(d));

  // The callback stream survives the release of the arena.
  Source s;
  s.bytes = "abc";
  xol *cb = open_source(&s);
  EXPECT_TRUE(_xol_free_cached_info(cb));
  EXPECT_EQ(read_all(cb, 3), "abc");
  cb->target = FakeTarget::get();
  EXPECT_TRUE(xol_close(cb));
  EXPECT_EQ(s.closes, 1);
}

TEST(CoreOpen, InMemoryConversions) {
  xt::TempDir dir;
  std::string path = dir.file("r");
  xt::write_file(path, "r");
  xol *reader = xol_openr(path.c_str(), nullptr);
  EXPECT_FALSE(xol_make_writable(reader));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_FALSE(xol_make_readable(reader));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  reader->target = FakeTarget::get();
  EXPECT_TRUE(xol_close(reader));

  xol *d = xol_create("mem.o", nullptr);
  d->target = FakeTarget::get();
  // The order is fixed: create, make writable, write, make readable. A descriptor that was never
  // made writable has no buffer to read, so the conversion is refused.
  EXPECT_FALSE(xol_make_readable(d));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  ASSERT_TRUE(xol_make_writable(d));
  EXPECT_EQ(d->direction, xol_write_direction);
  EXPECT_TRUE(d->file_flags & XF_IN_MEMORY);
  EXPECT_EQ(d->stream_ops, &_xol_memory_iovec);
  EXPECT_FALSE(xol_make_writable(d));
  ASSERT_EQ(xol_bwrite("in-memory object", 16, d), 16);

  FakeTarget::reset();
  d->user_data = d;
  // The conversion finishes the output as a close would, with one write and one cleanup through
  // the target. It then clears the sections and user data and goes back to position 0, with the
  // written bytes kept as input.
  ASSERT_TRUE(xol_make_readable(d));
  EXPECT_EQ(FakeTarget::writes, 1);
  EXPECT_EQ(FakeTarget::cleanups, 1);
  EXPECT_EQ(d->direction, xol_read_direction);
  EXPECT_TRUE(d->target_from_default);
  EXPECT_EQ(d->user_data, nullptr);
  EXPECT_EQ(d->first_section, nullptr);
  EXPECT_EQ(xol_tell(d), 0);
  EXPECT_EQ(read_all(d, 100), "in-memory object");
  // Read-only now: the buffer does not grow.
  EXPECT_NE(xol_seek(d, 100, SEEK_SET), 0);
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
  // The conversion marked the target as a defaulted one, so the fake target is installed again for
  // the close.
  d->target = FakeTarget::get();
  EXPECT_TRUE(xol_close(d));
  FakeTarget::reset();
}

}  // namespace

namespace {

// An archive read through caller callbacks: recognising it with a defaulted
// target opens and closes its first member, and reading members must leave
// the caller's stream open until the archive itself is closed.
TEST(CoreOpen, CallbackArchiveSurvivesItsMembers) {
  ASSERT_TRUE(xt::tool_present("llvm-ar"));
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("int f(void) { return 1; }\n", "a.c", "-c", dir.file("a.o"), dir));
  ASSERT_TRUE(xt::compile("int g(void) { return 2; }\n", "b.c", "-c", dir.file("b.o"), dir));
  ASSERT_EQ(xt::run("cd " + xt::quote(dir.path()) + " && llvm-ar rc lib.a a.o b.o").status, 0);
  Source s;
  s.bytes = xt::read_file(dir.file("lib.a"));
  xol *ar = open_source(&s);
  ASSERT_NE(ar, nullptr);
  ASSERT_TRUE(xol_check_format(ar, xol_archive)) << xol_errmsg(xol_get_error());
  EXPECT_EQ(s.closes, 0);
  std::vector<std::string> names;
  // Null asks for the first member, and each member is then passed back to get the one after it.
  for (xol *m = xol_openr_next_archived_file(ar, nullptr); m;
       m = xol_openr_next_archived_file(ar, m)) {
    names.push_back(m->file_name);
    EXPECT_TRUE(xol_check_format(m, xol_object)) << m->file_name;
    char magic[4];
    // Offset 0 is the member's own start, so the bytes read are its ELF magic and not the start of
    // the archive.
    ASSERT_EQ(xol_seek(m, 0, SEEK_SET), 0);
    ASSERT_EQ(xol_bread(magic, 4, m), 4);
    EXPECT_EQ(std::string(magic, 4), "\177ELF");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.o", "b.o"}));
  EXPECT_EQ(s.closes, 0);
  EXPECT_TRUE(xol_close(ar));
  EXPECT_EQ(s.closes, 1);
}

}  // namespace
