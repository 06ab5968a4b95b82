// The open-file cache: its limit, eviction of the least recently used file
// that may be closed, reopening at the saved position, and output files
// that must keep what was written.  Tests that need a low open-file limit
// run in a child process that sets RLIMIT_NOFILE.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/core_util.h"

namespace {

using cbt::FakeTarget;

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++)
    s[i] = static_cast<char>('a' + (i * 13 + seed * 7) % 26);
  return s;
}

// Runs FN in a child whose soft open-file limit is LIMIT; a failed
// expectation in the child shows as a non-zero status and its message.
void with_file_limit(rlim_t limit, const std::function<void()> &fn) {
  cbt::ChildResult r = cbt::run_in_child([&] {
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = limit;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
      _exit(3);
    _xol_cache_reset_limit();
    fn();
    if (::testing::Test::HasFailure())
      _exit(2);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
}

void close_quietly(xol *d) {
  d->target = FakeTarget::get();
  EXPECT_TRUE(xol_close(d));
}

TEST(CoreCache, LimitFollowsTheOpenFileLimit) {
  struct Case {
    rlim_t limit;
    unsigned want;
  } cases[] = {{40, 10}, {80, 10}, {100, 12}, {1024, 128}};
  for (const Case &c : cases)
    with_file_limit(c.limit, [&] { EXPECT_EQ(_xol_cache_max_open(), c.want) << c.limit; });
}

// With a limit of 10, the eleventh file closes the least recently used
// one, which reopens at its old position when read again.
TEST(CoreCache, EvictsTheLeastRecentlyUsedFile) {
  xt::TempDir dir;
  std::vector<std::string> paths, data;
  for (int i = 0; i < 11; i++) {
    paths.push_back(dir.file("in" + std::to_string(i)));
    data.push_back(pattern(64, static_cast<unsigned>(i)));
    xt::write_file(paths.back(), data.back());
  }
  with_file_limit(80, [&] {
    ASSERT_EQ(_xol_cache_max_open(), 10u);
    unsigned base = _xol_cache_open_count();
    std::vector<xol *> ds;
    for (int i = 0; i < 10; i++) {
      ds.push_back(xol_openr(paths[i].c_str(), nullptr));
      char buf[5];
      ASSERT_EQ(xol_bread(buf, 5, ds.back()), 5);
    }
    // Use file 0 again so that file 1 is the least recently used.
    char buf[5];
    ASSERT_EQ(xol_bread(buf, 5, ds[0]), 5);
    ds.push_back(xol_openr(paths[10].c_str(), nullptr));
    EXPECT_EQ(_xol_cache_open_count(), base + 10);
    EXPECT_EQ(ds[1]->stream, nullptr);
    EXPECT_NE(ds[0]->stream, nullptr);
    EXPECT_EQ(cbt::fds_below(dir.path()), 10);
    // Reading file 1 reads what it holds, where it was, without opening
    // it; a status query reopens it.
    EXPECT_EQ(xol_tell(ds[1]), 5);
    std::string rest(10, '\0');
    ASSERT_EQ(xol_bread(rest.data(), 10, ds[1]), 10);
    EXPECT_EQ(rest, data[1].substr(5, 10));
    EXPECT_EQ(ds[1]->stream, nullptr);
    EXPECT_EQ(cbt::fds_below(dir.path()), 10);
    struct stat st;
    ASSERT_EQ(xol_stat(ds[1], &st), 0);
    EXPECT_EQ(st.st_size, 64);
    EXPECT_NE(ds[1]->stream, nullptr);
    EXPECT_EQ(cbt::fds_below(dir.path()), 10);
    ASSERT_EQ(xol_bread(rest.data(), 10, ds[1]), 10);
    EXPECT_EQ(rest, data[1].substr(15, 10));
    for (xol *d : ds)
      close_quietly(d);
    EXPECT_EQ(cbt::fds_below(dir.path()), 0);
    EXPECT_EQ(_xol_cache_open_count(), base);
  });
}

// Files that came as a descriptor number or a stream are never closed by
// the cache; with only such files open, it goes over its limit.
TEST(CoreCache, CallerFilesAreNeverEvicted) {
  xt::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 14; i++) {
    paths.push_back(dir.file("c" + std::to_string(i)));
    xt::write_file(paths.back(), pattern(32, static_cast<unsigned>(i)));
  }
  with_file_limit(80, [&] {
    std::vector<xol *> ds;
    for (int i = 0; i < 12; i++) {
      if (i % 2)
        ds.push_back(xol_fdopenr(paths[i].c_str(), nullptr, open(paths[i].c_str(), O_RDONLY)));
      else
        ds.push_back(xol_openstreamr(paths[i].c_str(), nullptr, fopen(paths[i].c_str(), "r")));
      ASSERT_NE(ds.back(), nullptr);
    }
    EXPECT_EQ(cbt::fds_below(dir.path()), 12);
    for (xol *d : ds)
      EXPECT_NE(d->stream, nullptr);
    // A file opened by name is the one that goes.
    xol *named = xol_openr(paths[12].c_str(), nullptr);
    xol *named2 = xol_openr(paths[13].c_str(), nullptr);
    EXPECT_EQ(named->stream, nullptr);
    EXPECT_NE(named2->stream, nullptr);
    for (xol *d : ds)
      EXPECT_NE(d->stream, nullptr);
    std::string got(32, '\0');
    ASSERT_EQ(xol_bread(got.data(), 32, named), 32);
    EXPECT_EQ(got, pattern(32, 12));
    ds.push_back(named);
    ds.push_back(named2);
    for (xol *d : ds)
      close_quietly(d);
    EXPECT_EQ(cbt::fds_below(dir.path()), 0);
  });
}

// Many inputs read at random and outputs written in interleaved chunks,
// under a limit of 10 open files: never more than 10 of them open at once,
// and every byte where it belongs.
TEST(CoreCache, StressUnderALowFileLimit) {
  xt::TempDir dir;
  const int kInputs = 25, kOutputs = 12;
  std::vector<std::string> in_paths, in_data, out_paths, out_data(kOutputs);
  for (int i = 0; i < kInputs; i++) {
    in_paths.push_back(dir.file("in" + std::to_string(i)));
    in_data.push_back(pattern(3000 + 97 * static_cast<size_t>(i), static_cast<unsigned>(i)));
    xt::write_file(in_paths.back(), in_data.back());
  }
  for (int i = 0; i < kOutputs; i++) {
    out_paths.push_back(dir.file("out" + std::to_string(i)));
    xt::write_file(out_paths.back(), "stale contents to be replaced");
  }
  with_file_limit(80, [&] {
    std::mt19937 rng(12345);
    std::vector<xol *> ins, outs;
    int most_open = 0;
    auto check_open = [&] {
      int n = cbt::fds_below(dir.path());
      most_open = std::max(most_open, n);
      EXPECT_LE(n, 10);
    };
    for (int i = 0; i < kInputs; i++) {
      ins.push_back(xol_openr(in_paths[i].c_str(), nullptr));
      ASSERT_NE(ins.back(), nullptr);
      check_open();
    }
    for (int i = 0; i < kOutputs; i++) {
      outs.push_back(xol_openw(out_paths[i].c_str(), nullptr));
      ASSERT_NE(outs.back(), nullptr);
      check_open();
    }
    for (int step = 0; step < 600; step++) {
      if (step % 3 == 2) {
        int o = static_cast<int>(rng() % kOutputs);
        std::string chunk = pattern(1 + rng() % 200, static_cast<unsigned>(step));
        ASSERT_EQ(xol_bwrite(chunk.data(), chunk.size(), outs[o]),
                  static_cast<int64_t>(chunk.size()));
        out_data[o] += chunk;
      } else {
        int i = static_cast<int>(rng() % kInputs);
        size_t size = in_data[i].size();
        size_t at = rng() % size, n = 1 + rng() % 300;
        if (step % 2)
          ASSERT_EQ(xol_seek(ins[i], static_cast<xol_file_ptr>(at), SEEK_SET), 0);
        else
          at = static_cast<size_t>(xol_tell(ins[i]));
        std::string got(n, '\0');
        int64_t k = xol_bread(got.data(), n, ins[i]);
        size_t want = std::min(n, size - std::min(at, size));
        ASSERT_EQ(k, static_cast<int64_t>(want)) << "input " << i << " at " << at;
        got.resize(static_cast<size_t>(k));
        ASSERT_EQ(got, in_data[i].substr(at, want)) << "input " << i << " at " << at;
        if (at + n >= size)
          xol_seek(ins[i], 0, SEEK_SET);
      }
      check_open();
    }
    EXPECT_EQ(most_open, 10);
    for (xol *d : ins)
      close_quietly(d);
    for (xol *d : outs)
      close_quietly(d);
    EXPECT_EQ(cbt::fds_below(dir.path()), 0);
    for (int o = 0; o < kOutputs; o++)
      EXPECT_EQ(xt::read_file(out_paths[o]), out_data[o]) << "output " << o;
  });
}

// Files opened by name for reading are read at the descriptor's position
// through a few cached blocks of the file: reads that hop between more
// places than there are blocks, across block boundaries, larger than a
// block, from the end and past it, on two descriptors of one file and on
// other files at once, all give the file's bytes.
TEST(CoreCache, ReadsHoppingBetweenPlacesOfLargeFiles) {
  xt::TempDir dir;
  std::vector<std::string> paths, data;
  for (unsigned i = 0; i < 3; i++) {
    paths.push_back(dir.file("big" + std::to_string(i)));
    data.push_back(pattern(1500000 + 4099 * i, i + 1));
    xt::write_file(paths.back(), data.back());
  }
  std::vector<xol *> ds = {xol_openr(paths[0].c_str(), nullptr),
                           xol_openr(paths[0].c_str(), nullptr),
                           xol_openr(paths[1].c_str(), nullptr),
                           xol_openr(paths[2].c_str(), nullptr)};
  std::vector<const std::string *> of = {&data[0], &data[0], &data[1], &data[2]};
  for (xol *d : ds)
    ASSERT_NE(d, nullptr);
  std::mt19937 rng(777);
  for (int step = 0; step < 3000; step++) {
    size_t k = rng() % ds.size();
    const std::string &want = *of[k];
    // Mostly small reads at up to 40 places, now and then a large one.
    size_t at = (rng() % 40) * 37001 + rng() % 3 * 65535;
    size_t n = step % 50 == 0 ? 200000 + rng() % 100000 : 1 + rng() % 64;
    if (step % 7 == 0)
      at = static_cast<size_t>(xol_tell(ds[k]));
    else
      ASSERT_EQ(xol_seek(ds[k], static_cast<xol_file_ptr>(at), SEEK_SET), 0);
    std::string got(n, '\0');
    int64_t r = xol_bread(got.data(), n, ds[k]);
    size_t expect = at >= want.size() ? 0 : std::min(n, want.size() - at);
    ASSERT_EQ(r, static_cast<int64_t>(expect)) << "step " << step << " at " << at;
    got.resize(expect);
    ASSERT_EQ(got, want.substr(std::min(at, want.size()), expect)) << "step " << step;
    EXPECT_EQ(xol_tell(ds[k]), static_cast<xol_file_ptr>(at + expect));
  }
  // From the end and past it.
  xol *d = ds[2];
  ASSERT_EQ(xol_seek(d, -10, SEEK_END), 0);
  EXPECT_EQ(xol_tell(d), static_cast<xol_file_ptr>(data[1].size() - 10));
  std::string tail(20, '\0');
  xol_set_error(xol_error_no_error);
  EXPECT_EQ(xol_bread(tail.data(), 20, d), 10);
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
  EXPECT_EQ(tail.substr(0, 10), data[1].substr(data[1].size() - 10));
  EXPECT_EQ(xol_bread(tail.data(), 20, d), 0);
  EXPECT_NE(xol_seek(d, -1, SEEK_SET), 0);
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
  for (xol *x : ds)
    close_quietly(x);
}

// A file that grows after its first read: the bytes it had are read from
// where they were first seen, the ones added after come from the file, also
// in reads that cross the old end; past the new end a read is short.
TEST(CoreCache, ReadsPastTheSizeAFileHadWhenFirstRead) {
  xt::TempDir dir;
  std::string path = dir.file("grows");
  std::string data = pattern(100, 3);
  xt::write_file(path, data);
  xol *d = xol_openr(path.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  std::string got(10, '\0');
  ASSERT_EQ(xol_bread(got.data(), 10, d), 10);
  EXPECT_EQ(got, data.substr(0, 10));
  std::string more = pattern(70000, 4);
  {
    FILE *f = fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(more.data(), 1, more.size(), f), more.size());
    fclose(f);
  }
  data += more;
  struct read_case {
    size_t at, n;
  } cases[] = {{90, 200}, {100, 16}, {65530, 20}, {5, 90000}, {70090, 5}, {70095, 50}};
  for (const read_case &c : cases) {
    SCOPED_TRACE(c.at);
    ASSERT_EQ(xol_seek(d, static_cast<xol_file_ptr>(c.at), SEEK_SET), 0);
    size_t expect = std::min(c.n, data.size() - c.at);
    std::string buf(c.n, '\0');
    xol_set_error(xol_error_no_error);
    ASSERT_EQ(xol_bread(buf.data(), c.n, d), static_cast<int64_t>(expect));
    buf.resize(expect);
    EXPECT_EQ(buf, data.substr(c.at, expect));
    if (expect < c.n)
      EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
  }
  close_quietly(d);
}

// An output file that vanished while the cache had it closed is not
// recreated empty: the write fails and says why.
TEST(CoreCache, ReopeningAnOutputNeverTruncates) {
  xt::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 10; i++) {
    paths.push_back(dir.file("f" + std::to_string(i)));
    xt::write_file(paths.back(), "x");
  }
  std::string out = dir.file("out");
  with_file_limit(80, [&] {
    xol *w = xol_openw(out.c_str(), nullptr);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(xol_bwrite("first part|", 11, w), 11);
    std::vector<xol *> ds;
    for (const std::string &p : paths)
      ds.push_back(xol_openr(p.c_str(), nullptr));
    ASSERT_EQ(w->stream, nullptr);
    // Reopened for update at the saved position.
    ASSERT_EQ(xol_bwrite("second", 6, w), 6);
    EXPECT_NE(w->stream, nullptr);
    EXPECT_EQ(xol_tell(w), 17);
    ASSERT_TRUE(xol_cache_close(w));
    ASSERT_EQ(w->stream, nullptr);
    EXPECT_EQ(xt::read_file(out), "first part|second");

    ASSERT_EQ(unlink(out.c_str()), 0);
    std::string err = cbt::capture_stderr([&] {
      EXPECT_LT(xol_bwrite("third", 5, w), 5);
    });
    EXPECT_EQ(xol_get_error(), xol_error_system_call);
    EXPECT_NE(err.find("reopening " + out + ": "), std::string::npos) << err;
    EXPECT_NE(access(out.c_str(), F_OK), 0);
    for (xol *d : ds)
      close_quietly(d);
    close_quietly(w);
  });
}

// Output written at random places through every way of opening a file for
// writing, now and then read back, measured, mapped and sought from its
// end, with and without the cache closing the file between writes, and
// with the next pieces of several places taking turns (as the output
// sections of a link do): the file holds exactly what a plain buffer
// given the same writes holds.
TEST(CoreCache, OutputWrittenAnywhereEndsWhereItWasWritten) {
  struct Case {
    const char *mode;     // xol_fopen mode; null: xol_openw
    bool readable;        // the descriptor reads back
    size_t existing;      // bytes the file holds before
    bool evict;           // readers close the output between writes
    unsigned places = 1;  // places whose next pieces take turns
  } cases[] = {
      {nullptr, true, 0, false}, {nullptr, true, 5000, true}, {"r+", true, 300000, false},
      {"r+", true, 300000, true}, {"w", false, 1000, false},  {"w", false, 1000, true},
      {"w+", true, 0, true},     {nullptr, true, 0, false, 5}, {"w", false, 1000, false, 12},
      {"r+", true, 300000, true, 5}, {nullptr, true, 0, false, 120},
      {"w", false, 1000, false, 120},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.mode ? c.mode : "openw") + (c.evict ? " evicted" : "") + " " +
                 std::to_string(c.places) + " places");
    xt::TempDir dir;
    std::string out = dir.file("out");
    std::string model = pattern(c.existing, 5);
    xt::write_file(out, model);
    if (!c.mode || c.mode[0] == 'w')
      model.clear();
    std::vector<std::string> in_paths;
    for (int i = 0; i < 10; i++) {
      in_paths.push_back(dir.file("in" + std::to_string(i)));
      xt::write_file(in_paths.back(), pattern(100, static_cast<unsigned>(i)));
    }
    auto run = [&] {
      xol *w = c.mode ? xol_fopen(out.c_str(), nullptr, c.mode, -1) : xol_openw(out.c_str(), nullptr);
      ASSERT_NE(w, nullptr);
      std::vector<xol *> ins;
      for (const std::string &p : in_paths)
        ins.push_back(xol_openr(p.c_str(), nullptr));
      std::mt19937 rng(4242);
      size_t end = 0;  // where the last write ended
      // Where the pieces of each place go on: places far apart.
      std::vector<size_t> place_end;
      for (unsigned k = 0; k < c.places; k++)
        place_end.push_back(k * 150000);
      for (int step = 0; step < 500; step++) {
        unsigned pick = rng() % 100;
        size_t at, n = 1 + rng() % 40;
        unsigned place = c.places > 1 ? rng() % c.places : 0;
        if (pick < 60 && c.places > 1)
          at = place_end[place] + rng() % 24;
        else if (pick < 60)
          at = end + rng() % 24;  // the next piece, maybe after padding
        else if (pick < 75)
          at = rng() % (model.size() + 2000);
        else if (pick < 80)
          at = end > 5000 ? end - rng() % 5000 : 0;
        else if (pick < 83)
          at = rng() % 600000, n = 270000 + rng() % 20000;  // larger than any window
        else if (pick < 85)
          at = end + 200000 + rng() % 100000;
        else
          at = SIZE_MAX;
        if (at != SIZE_MAX) {
          std::string chunk = pattern(n, static_cast<unsigned>(step));
          // Every other write is a positioned one, which must leave what
          // a seek and a write leave.
          if (step % 2) {
            ASSERT_TRUE(_xol_write_at(w, static_cast<xol_file_ptr>(at), chunk.data(), n))
                << "step " << step;
          } else {
            ASSERT_EQ(xol_seek(w, static_cast<xol_file_ptr>(at), SEEK_SET), 0);
            ASSERT_EQ(xol_bwrite(chunk.data(), n, w), static_cast<int64_t>(n)) << "step " << step;
          }
          if (model.size() < at + n)
            model.resize(at + n, '\0');
          model.replace(at, n, chunk);
          end = at + n;
          if (pick < 60)
            place_end[place] = end;
          ASSERT_EQ(xol_tell(w), static_cast<xol_file_ptr>(end));
        } else if (pick < 88) {
          EXPECT_EQ(xol_get_size(w), model.size()) << "step " << step;
        } else if (pick < 90) {
          ASSERT_EQ(xol_seek(w, 0, SEEK_END), 0);
          EXPECT_EQ(xol_tell(w), static_cast<xol_file_ptr>(model.size())) << "step " << step;
          end = model.size();
        } else if (pick < 93 && c.readable && !model.empty()) {
          size_t from = rng() % model.size(), len = std::min<size_t>(1 + rng() % 3000, model.size() - from);
          std::string got(len, '\0');
          ASSERT_EQ(xol_seek(w, static_cast<xol_file_ptr>(from), SEEK_SET), 0);
          ASSERT_EQ(xol_bread(got.data(), len, w), static_cast<int64_t>(len)) << "step " << step;
          ASSERT_EQ(got, model.substr(from, len)) << "step " << step;
          end = from + len;
        } else if (pick < 95 && c.readable && !model.empty()) {
          void *base = nullptr;
          xol_size_type len = 0;
          void *p = xol_mmap(w, nullptr, model.size(), PROT_READ, MAP_SHARED, 0, &base, &len);
          ASSERT_NE(p, MAP_FAILED);
          EXPECT_EQ(std::string(static_cast<const char *>(p), model.size()), model) << "step " << step;
          munmap(base, static_cast<size_t>(len));
        } else if (pick < 97) {
          EXPECT_EQ(xol_flush(w), 0);
        } else {
          // Every reader once (a status query opens what a read of held
          // bytes does not): with 11 files under a limit of 10 the output goes.
          char b[4];
          for (xol *r : ins) {
            struct stat st;
            ASSERT_EQ(xol_stat(r, &st), 0);
            ASSERT_EQ(xol_seek(r, 0, SEEK_SET), 0);
            ASSERT_EQ(xol_bread(b, 4, r), 4);
          }
          if (c.evict)
            EXPECT_EQ(w->stream, nullptr);
        }
      }
      for (xol *r : ins)
        close_quietly(r);
      close_quietly(w);
      EXPECT_TRUE(xt::read_file(out) == model) << "the output differs";
    };
    if (c.evict)
      with_file_limit(80, run);
    else
      run();
  }
}

// A file opened for appending writes at its end whatever the position.
TEST(CoreCache, AppendedOutputGoesToTheEnd) {
  xt::TempDir dir;
  std::string path = dir.file("log");
  xt::write_file(path, "abc");
  xol *d = xol_fopen(path.c_str(), nullptr, "a+", -1);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(xol_seek(d, 0, SEEK_SET), 0);
  ASSERT_EQ(xol_bwrite("xyz", 3, d), 3);
  EXPECT_EQ(xol_tell(d), 6);
  ASSERT_EQ(xol_seek(d, 1, SEEK_SET), 0);
  ASSERT_EQ(xol_bwrite("!", 1, d), 1);
  close_quietly(d);
  EXPECT_EQ(xt::read_file(path), "abcxyz!");
}

// Writes that fail when they reach the file (past a file-size limit) are
// reported: by the write that does not fit in memory, by a write that
// moves on from failed ones, and by the close of the file.
TEST(CoreCache, FailedOutputIsReported) {
  xt::TempDir dir;
  std::string out = dir.file("out");
  cbt::ChildResult r = cbt::run_in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {65536, 65536};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
      _exit(3);
    std::string piece = pattern(1000, 1), big = pattern(300000, 2);
    struct Case {
      const char *what;
      int pieces;       // small writes from offset 0 that succeed at first
      bool big_write;   // then one write larger than memory holds
      bool move_on;     // then a write far away
      bool positioned = false;  // the large write as a positioned one
    } cases[] = {{"at close", 100, false, false},
                 {"large write", 10, true, false},
                 {"large positioned write", 10, true, false, true},
                 {"moving on", 100, false, true}};
    for (const Case &c : cases) {
      xol *w = xol_openw(out.c_str(), nullptr);
      if (!w)
        _exit(4);
      for (int i = 0; i < c.pieces; i++)
        if (xol_bwrite(piece.data(), piece.size(), w) != 1000)
          _exit(5);
      bool failed = false;
      if (c.big_write) {
        failed = c.positioned
                     ? !_xol_write_at(w, 10000, big.data(), big.size())
                     : xol_bwrite(big.data(), big.size(), w) != static_cast<int64_t>(big.size());
      } else if (c.move_on) {
        // Writes far apart, each opening a window, until the first window
        // has to make room.
        for (int k = 1; k <= 16 && !failed; k++) {
          if (k % 2) {
            failed = !_xol_write_at(w, 1000000 * k, "x", 1);
          } else {
            xol_seek(w, 1000000 * k, SEEK_SET);
            failed = xol_bwrite("x", 1, w) != 1;
          }
        }
      }
      if (c.big_write || c.move_on) {
        if (!failed || xol_get_error() != xol_error_system_call || errno != ENOSPC) {
          fprintf(stderr, "%s: the write succeeded\n", c.what);
          _exit(6);
        }
      }
      xol_set_error(xol_error_no_error);
      w->target = FakeTarget::get();
      bool closed = xol_close(w);
      if (!c.move_on && !c.big_write && (closed || xol_get_error() != xol_error_system_call)) {
        fprintf(stderr, "%s: the close succeeded\n", c.what);
        _exit(7);
      }
    }
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(CoreCache, CloseAllThenReadAgain) {
  xt::TempDir dir;
  std::string path = dir.file("f");
  std::string data = pattern(100, 9);
  xt::write_file(path, data);
  xol *d = xol_openr(path.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  char buf[10];
  ASSERT_EQ(xol_bread(buf, 10, d), 10);
  EXPECT_TRUE(xol_cache_close_all());
  EXPECT_EQ(d->stream, nullptr);
  EXPECT_EQ(cbt::fds_below(dir.path()), 0);
  EXPECT_EQ(xol_tell(d), 10);
  std::string rest(20, '\0');
  ASSERT_EQ(xol_bread(rest.data(), 20, d), 20);
  EXPECT_EQ(rest, data.substr(10, 20));
  EXPECT_TRUE(xol_cache_close(d));
  EXPECT_TRUE(xol_cache_close(d));
  struct stat st;
  ASSERT_EQ(xol_stat(d, &st), 0);  // reopens
  EXPECT_EQ(st.st_size, 100);
  close_quietly(d);
}

}  // namespace

// Giving back held bytes never loses them: a small file held as a copy,
// a range of part pages, and bytes the file does not hold keep what they
// had, and bytes given back read as the file's again.
TEST(CoreCache, HeldBytesGivenBackReadAsTheFile) {
  xt::TempDir dir;
  struct Case {
    size_t file_size;
    uint64_t at, size;
    bool outside;  // give back a buffer of the test's own, not the view
  } cases[] = {{4000, 0, 4000, false},       {60000, 100, 50000, false},
               {300000, 0, 300000, false},   {300000, 4097, 8190, false},
               {300000, 10, 100, false},     {300000, 0, 8192, true}};
  unsigned seed = 1;
  for (const Case &c : cases) {
    std::string path = dir.file("g" + std::to_string(seed));
    std::string data = pattern(c.file_size, seed++);
    xt::write_file(path, data);
    xol *d = xol_openr(path.c_str(), nullptr);
    ASSERT_NE(d, nullptr);
    std::string head(16, '\0');
    ASSERT_EQ(xol_bread(head.data(), 16, d), 16);
    const unsigned char *view = _xol_held_in_place(d, c.at, c.size);
    ASSERT_NE(view, nullptr) << c.file_size;
    std::string mine(c.size, 'q');
    if (c.outside)
      _xol_held_give_back(d, reinterpret_cast<const unsigned char *>(mine.data()), mine.size());
    else
      _xol_held_give_back(d, view, c.size);
    EXPECT_EQ(mine, std::string(c.size, 'q'));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(view), c.size), data.substr(c.at, c.size))
        << c.file_size << " " << c.at;
    std::string again(c.size, '\0');
    ASSERT_TRUE(_xol_read_at(d, c.at, again.data(), c.size));
    EXPECT_EQ(again, data.substr(c.at, c.size));
    close_quietly(d);
  }
}
namespace {

std::string read_n(xol *d, size_t n) {
  std::string s(n, '\0');
  int64_t got = xol_bread(s.data(), n, d);
  s.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return s;
}

// Resident bytes of the mapping of this process that holds ADDR, from
// /proc/self/smaps; -1 when no mapping holds it.
long resident_kb_at(const void *addr) {
  FILE *f = fopen("/proc/self/smaps", "r");
  if (!f)
    return -1;
  char line[512];
  bool inside = false;
  long kb = -1;
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  while (fgets(line, sizeof line, f)) {
    unsigned long lo, hi;
    if (sscanf(line, "%lx-%lx ", &lo, &hi) == 2 && strchr(line, '-') < strchr(line, ' ')) {
      inside = lo <= a && a < hi;
      continue;
    }
    if (inside && sscanf(line, "Rss: %ld kB", &kb) == 1)
      break;
  }
  fclose(f);
  return inside ? kb : -1;
}

}  // namespace

// The pages of a mapped input used long ago go back to the system; its
// bytes read again are the file's, and come back into the process.
TEST(CoreCache, PagesOfFilesUsedLongAgoAreGivenBack) {
  xt::TempDir dir;
  constexpr size_t kFiles = 6, kSize = 300000;
  std::vector<std::string> data;
  std::vector<xol *> ds;
  std::vector<const unsigned char *> views;
  for (unsigned i = 0; i < kFiles; i++) {
    data.push_back(pattern(kSize, i + 3));
    std::string path = dir.file("in" + std::to_string(i));
    xt::write_file(path, data.back());
    ds.push_back(xol_openr(path.c_str(), nullptr));
    ASSERT_NE(ds.back(), nullptr);
  }
  // An archive, read before them all, keeps its pages.
  std::string lib = pattern(kSize, 2);
  xt::write_file(dir.file("lib.a"), lib);
  xol *ar = xol_openr(dir.file("lib.a").c_str(), nullptr);
  ASSERT_NE(ar, nullptr);
  ar->format = xol_archive;
  ASSERT_EQ(read_n(ar, 8), lib.substr(0, 8));
  const unsigned char *lib_view = _xol_held_view(ar, 0, 200000);
  ASSERT_NE(lib_view, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(lib_view), 200000), lib.substr(0, 200000));
  // Each file read through in turn: the four used last keep their pages.
  for (size_t i = 0; i < kFiles; i++) {
    ASSERT_EQ(read_n(ds[i], 8), data[i].substr(0, 8));
    const unsigned char *v = _xol_held_view(ds[i], 0, 200000);
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(v), 200000), data[i].substr(0, 200000));
    views.push_back(v);
  }
  for (size_t i = 0; i < kFiles; i++) {
    long kb = resident_kb_at(views[i]);
    if (i < kFiles - 4)
      EXPECT_EQ(kb, 0) << i;
    else
      EXPECT_GE(kb, 196) << i;
  }
  EXPECT_GE(resident_kb_at(lib_view), 196);
  ar->format = xol_unknown;
  close_quietly(ar);
  // The view taken before still shows the file, through a read and in place.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(views[0]) + 123456, 100),
            data[0].substr(123456, 100));
  ASSERT_EQ(xol_seek(ds[0], 250000, SEEK_SET), 0);
  EXPECT_EQ(read_n(ds[0], 5000), data[0].substr(250000, 5000));
  EXPECT_GT(resident_kb_at(views[0]), 0);
  for (xol *d : ds)
    close_quietly(d);
}

// A closed file leaves the resident files: memory mapped later where its
// file was is never given back in its place.
TEST(CoreCache, AClosedFileLeavesNoPagesToGiveBack) {
  xt::TempDir dir;
  constexpr size_t kSize = 300000;
  std::string path = dir.file("gone");
  xt::write_file(path, pattern(kSize, 1));
  xol *gone = xol_openr(path.c_str(), nullptr);
  ASSERT_NE(gone, nullptr);
  ASSERT_EQ(read_n(gone, 4).size(), 4u);
  const unsigned char *was = _xol_held_view(gone, 0, 16);
  ASSERT_NE(was, nullptr);
  close_quietly(gone);
  // Anonymous memory where the mapping was, then five more files used.
  size_t len = (kSize + 4095) & ~size_t(4095);
  void *anon = mmap(const_cast<unsigned char *>(was), len, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(anon, static_cast<const void *>(was));
  memset(anon, 0x5a, len);
  std::vector<xol *> ds;
  for (unsigned i = 0; i < 5; i++) {
    std::string p = dir.file("next" + std::to_string(i));
    std::string d = pattern(kSize, i + 7);
    xt::write_file(p, d);
    ds.push_back(xol_openr(p.c_str(), nullptr));
    ASSERT_NE(ds.back(), nullptr);
    EXPECT_EQ(read_n(ds.back(), 16), d.substr(0, 16));
  }
  const unsigned char *bytes = static_cast<const unsigned char *>(anon);
  EXPECT_EQ(bytes[0], 0x5a);
  EXPECT_EQ(bytes[len - 1], 0x5a);
  munmap(anon, len);
  for (xol *d : ds)
    close_quietly(d);
}

// Views of one file asked for again and again stay that file's while
// other files come and go: the table of held files grows, its entries
// move when one leaves, and a closed descriptor's place is taken anew.
TEST(CoreCache, ViewsStayTheirFilesWhileOthersComeAndGo) {
  xt::TempDir dir;
  constexpr size_t kSize = 3000, kOthers = 400;
  auto open_read = [&](const std::string &name, unsigned seed) {
    xt::write_file(dir.file(name), pattern(kSize, seed));
    xol *d = xol_openr(dir.file(name).c_str(), nullptr);
    EXPECT_NE(d, nullptr);
    if (d)
      EXPECT_EQ(read_n(d, 4), pattern(kSize, seed).substr(0, 4));
    return d;
  };
  auto view_is = [](xol *d, unsigned seed, uint64_t at, uint64_t n) {
    const unsigned char *v = _xol_held_view(d, at, n);
    if (!v)
      return false;
    return std::string(reinterpret_cast<const char *>(v), n) == pattern(kSize, seed).substr(at, n);
  };
  xol *mine = open_read("mine", 1);
  ASSERT_NE(mine, nullptr);
  EXPECT_TRUE(view_is(mine, 1, 10, 100));
  std::vector<xol *> others;
  for (unsigned i = 0; i < kOthers; i++) {
    others.push_back(open_read("o" + std::to_string(i), 100 + i));
    ASSERT_NE(others.back(), nullptr);
    EXPECT_TRUE(view_is(mine, 1, i, 50)) << i;
    EXPECT_TRUE(view_is(others.back(), 100 + i, 7, 70)) << i;
    EXPECT_TRUE(view_is(mine, 1, i + 1, 50)) << i;
  }
  // Every other one leaves; the rest are still read as their own files.
  for (unsigned i = 0; i < kOthers; i += 2) {
    EXPECT_TRUE(view_is(mine, 1, 20, 200)) << i;
    close_quietly(others[i]);
    others[i] = nullptr;
    EXPECT_TRUE(view_is(mine, 1, 30, 300)) << i;
    EXPECT_TRUE(view_is(others[i + 1], 101 + i, 40, 400)) << i;
  }
  // A descriptor closed right after its view: the next one opened is
  // read as its own file, wherever it lies.
  for (unsigned i = 0; i < 8; i++) {
    xol *d = open_read("again" + std::to_string(i), 200 + i);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(view_is(d, 200 + i, 0, kSize)) << i;
    EXPECT_EQ(_xol_held_view(d, kSize - 10, 11), nullptr) << i;
    std::string head(16, '\0');
    EXPECT_TRUE(_xol_read_held(d, 5, head.data(), 16));
    EXPECT_EQ(head, pattern(kSize, 200 + i).substr(5, 16));
    EXPECT_EQ(xol_tell(d), 21) << i;
    close_quietly(d);
  }
  EXPECT_TRUE(view_is(mine, 1, 0, kSize));
  for (xol *d : others)
    if (d)
      close_quietly(d);
  close_quietly(mine);
}
