// Format recognition with stand-in target vectors whose recognisers the
// test controls: ranks, the default-target preference, partial archive
// matches, ambiguity, the re-run of a winner and the cleanup protocol.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/libxol.h"

namespace {

// Drives xol_check_format, xol_check_format_matches and xol_set_format against six stub targets
// whose answers the tests script. A test fills g_beh and the ranks, runs a check on a small
// scratch file, and test_recognise then acts out the scripted result while logging calls,
// successes and cleanups in the g_ arrays. Those logs let expect_won and expect_restored prove
// that one winner's state survives, or that nothing does. The fixture swaps the library's global
// target list and default target for its own and puts them back in TearDown, so tests must not
// overlap. The last tests cover starting a format on an output descriptor and the format names.
enum Outcome {
  FAIL,          // no match
  FULL,          // match (an archive with a symbol map)
  NO_MAP,        // archive without a symbol map: partial
  WRONG_MEMBER,  // archive whose first member is foreign: partial by error code
  FULL_SILENT,   // archive with map, leaves the error code untouched
};

constexpr int kVecs = 6;

// Script for one vector. The default value refuses the file, so a test sets only the vectors it
// wants to match. Call numbers start at 1, which makes a fail_on_call of 0 mean no forced failure.
struct Behaviour {
  Outcome outcome = FAIL;
  int fail_on_call = 0;      // fail (memory exhausted) on this call number
  bool break_seeks = false;  // on success, make the descriptor's seeks fail
};

/* A copy of the descriptor's stream operations whose seek can be made to
   fail.  */
xol_iovec g_ops;
const xol_iovec *g_real_ops;
bool g_seek_fails;
// Stands in for the seek operation only; while g_seek_fails is false it passes the call on, so
// g_real_ops must be set before this is installed.
int failing_seek(xol *d, xol_file_ptr offset, int whence) {
  if (g_seek_fails) {
    errno = EIO;
    return -1;
  }
  return g_real_ops->seek(d, offset, whence);
}

xol_target g_vecs[kVecs];
// Needs a slot for the closing null: the usual six vectors take seven of the nine, and a list may
// hold at most eight entries.
const xol_target *g_list[kVecs + 3];
Behaviour g_beh[kVecs];
int g_calls[kVecs];
int g_cleanups[kVecs];
// Counted apart from g_calls because a refused try returns no cleanup routine; cleanups have to
// balance against successes, not calls.
int g_successes[kVecs];
std::vector<int> g_order;  // vectors tried, in order

// Compares addresses, so a target outside g_vecs, such as plugin_vec, gives -1.
int index_of(const xol_target *t) {
  for (int i = 0; i < kVecs; i++)
    if (t == &g_vecs[i])
      return i;
  return -1;
}

struct TryData {
  int idx;
};

// Takes the index from the data and not from d->target, so the count goes to the vector whose try
// made the data, whichever target the descriptor has by then. A second cleanup of the same try
// would find null and fail the assertion.
void test_cleanup(xol *d) {
  auto *td = static_cast<TryData *>(d->backend_data);
  ASSERT_NE(td, nullptr);
  g_cleanups[td->idx]++;
  free(td);
  d->backend_data = nullptr;
}

// Recogniser shared by all stub vectors, for objects and archives alike; the descriptor's current
// target tells which script to follow. A null return is a refusal with the error code set, and a
// cleanup routine is a match. The expectations at the top check that the previous try was fully
// rolled back before this one began.
xol_cleanup_routine test_recognise(xol *d) {
  int i = index_of(d->target);
  EXPECT_GE(i, 0);
  if (i < 0)
    return nullptr;
  g_calls[i]++;
  g_order.push_back(i);
  /* Every try starts from a clean descriptor.  */
  EXPECT_EQ(d->backend_data, nullptr);
  EXPECT_EQ(d->section_count, 0u);
  EXPECT_EQ(d->first_section, nullptr);
  EXPECT_EQ(d->arch, &xol_default_arch_struct);
  // Only flags within XF_FLAGS_SAVED may be carried into a try; XF_HAS_SYMBOLS set by an earlier
  // success would show up here if it were not undone.
  EXPECT_EQ(d->file_flags & ~XF_FLAGS_SAVED, 0u);

  const Behaviour &b = g_beh[i];
  // The counter was raised just above, so a value of 2 lets the first try succeed and fails the
  // re-run. Returning before g_successes is raised keeps the cleanup balance right.
  if (b.fail_on_call == g_calls[i]) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  if (b.outcome == FAIL) {
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  g_successes[i]++;
  /* Change what a real recogniser changes.  */
  EXPECT_NE(xol_zalloc(d, 64), nullptr);
  // Static storage, one row per vector, keeps the name valid after this function returns, whether
  // or not the section holds its own copy.
  static char names[kVecs][8];
  snprintf(names[i], sizeof names[i], "sec%d", i);
  asection *s = xol_make_section(d, names[i]);
  EXPECT_NE(s, nullptr);
  d->arch = &xol_i386_arch;
  d->file_flags |= XF_HAS_SYMBOLS;
  // Allocated with malloc, outside the descriptor's own memory, so it is released by test_cleanup
  // for a dropped match or by TearDown for the winner.
  auto *td = static_cast<TryData *>(malloc(sizeof(TryData)));
  td->idx = i;
  d->backend_data = td;
  d->has_symbol_map = b.outcome != NO_MAP;
  // The position is moved off zero first, while seeking still works; the other way round this seek
  // would itself fail.
  if (b.break_seeks) {
    EXPECT_EQ(xol_seek(d, 3, SEEK_SET), 0);
    g_seek_fails = true;
  }
  // Still a match: the code is set but the cleanup routine is returned. For the other successful
  // outcomes no code is set here, so whatever an earlier try left would remain unless the caller
  // clears it.
  if (b.outcome == WRONG_MEMBER)
    xol_set_error(xol_error_wrong_object_format);
  return test_cleanup;
}

class Recognition : public ::testing::Test {
 protected:
  // Resets every script and counter, since the globals outlive a single test, then installs the
  // stub list before opening the file. The saved pointers are taken before the overwrite so that
  // TearDown can restore them.
  void SetUp() override {
    for (int i = 0; i < kVecs; i++) {
      static char names[kVecs][16];
      snprintf(names[i], sizeof names[i], "stand-in-%d", i);
      g_vecs[i] = xol_internal::stub_target(names[i], xol_target_elf_flavour, XOL_ENDIAN_LITTLE,
                                            XOL_ENDIAN_LITTLE, 0, 0, 0, '/', 15, 1);
      g_vecs[i].recognise_object = test_recognise;
      g_vecs[i].recognise_archive = test_recognise;
      g_beh[i] = Behaviour{};
      g_calls[i] = 0;
      g_cleanups[i] = 0;
      g_successes[i] = 0;
    }
    g_order.clear();
    set_list({0, 1, 2, 3, 4, 5});
    saved_default_ = xol_default_target;
    saved_list_ = _xol_recognition_targets;
    _xol_recognition_targets = g_list;
    xol_default_target = &g_vecs[0];

    path_ = dir_.file("input");
    // The content is irrelevant because the stub recognisers never read it; the length only has to
    // cover the seek to offset 3.
    xt::write_file(path_, std::string(64, 'x'));
    d_ = xol_openr(path_.c_str(), nullptr);
    ASSERT_NE(d_, nullptr);
    ASSERT_TRUE(d_->target_from_default);
    // Fixes the starting target, which expect_restored later compares against. The descriptor
    // still counts as defaulted, so the whole list is open to the check unless a test clears
    // target_from_default.
    d_->target = &g_vecs[0];
  }

  void TearDown() override {
    if (d_ != nullptr) {
      // After a successful check the winner's cleanup has not run, so its data is still allocated
      // and is freed here. The pointer is cleared before closing so that xol_close does not meet
      // data of the test's own making.
      if (d_->backend_data != nullptr && d_->format != xol_unknown)
        free(d_->backend_data);
      d_->backend_data = nullptr;
      xol_close(d_);
    }
    _xol_recognition_targets = saved_list_;
    xol_default_target = saved_default_;
  }

  // Builds the null-terminated list in the given order; a negative index puts plugin_vec in that
  // place. For example {0, -1, 1} gives vector 0, the plugin, vector 1.
  void set_list(std::initializer_list<int> idx) {
    int n = 0;
    for (int i : idx)
      g_list[n++] = i >= 0 ? &g_vecs[i] : &plugin_vec;
    g_list[n] = nullptr;
  }

  void set_rank(int i, uint8_t rank) { g_vecs[i].match_rank = rank; }

  /* The winner's state is in place and every other success was cleaned up
     exactly once.  */
  void expect_won(int w) {
    EXPECT_EQ(d_->target, &g_vecs[w]);
    ASSERT_NE(d_->backend_data, nullptr);
    EXPECT_EQ(static_cast<TryData *>(d_->backend_data)->idx, w);
    ASSERT_EQ(d_->section_count, 1u);
    EXPECT_STREQ(d_->first_section->name, ("sec" + std::to_string(w)).c_str());
    // Tests set base_id_offset_ to the next section id before the check minus 16, so the sum is
    // that earlier id. With a next id of 20 the offset is 4 and the winner's section must have id
    // 20, which holds only if the ids used by other tries were given back.
    EXPECT_EQ(d_->first_section->id, 16u + base_id_offset_);
    EXPECT_EQ(xol_get_section_by_name(d_, d_->first_section->name), d_->first_section);
    EXPECT_EQ(d_->arch, &xol_i386_arch);
    for (int i = 0; i < kVecs; i++) {
      // The winner's last success is still live and so has no cleanup yet. A winner that was
      // recognised twice has two successes and one cleanup.
      int expected = i == w ? g_successes[i] - 1 : g_successes[i];
      EXPECT_EQ(g_cleanups[i], expected) << "vector " << i;
    }
  }

  /* The descriptor is as it was before the check.  */
  void expect_restored(unsigned int id_before) {
    EXPECT_EQ(d_->format, (unsigned)xol_unknown);
    EXPECT_EQ(d_->target, &g_vecs[0]);
    EXPECT_EQ(d_->backend_data, nullptr);
    EXPECT_EQ(d_->section_count, 0u);
    EXPECT_EQ(d_->first_section, nullptr);
    EXPECT_EQ(xol_get_section_by_name(d_, "sec1"), nullptr);
    EXPECT_EQ(xol_next_section_id, id_before);
    EXPECT_EQ(d_->arch, &xol_default_arch_struct);
    for (int i = 0; i < kVecs; i++)
      EXPECT_EQ(g_cleanups[i], g_successes[i]) << "vector " << i;
  }

  xt::TempDir dir_;
  std::string path_;
  xol *d_ = nullptr;
  unsigned int base_id_offset_ = 0;
  const xol_target *saved_default_ = nullptr;
  const xol_target *const *saved_list_ = nullptr;
};

// Vector 1 would match as well, but a full match by the default target ends the search, so it is
// never called.
TEST_F(Recognition, DefaultTargetWinsAtOnce) {
  unsigned id = xol_next_section_id;
  g_beh[0].outcome = FULL;
  g_beh[1].outcome = FULL;
  ASSERT_TRUE(xol_check_format(d_, xol_object));
  EXPECT_EQ(g_order, std::vector<int>{0});
  EXPECT_EQ(d_->format, (unsigned)xol_object);
  base_id_offset_ = id - 16;
  expect_won(0);
}

// The default is third in line after the starting vector here. Vector 1's match is dropped when
// vector 3 is reached, and vector 4 is not tried although it would match.
TEST_F(Recognition, DefaultTargetWinsAfterEarlierMatch) {
  xol_default_target = &g_vecs[3];
  g_beh[1].outcome = FULL;
  g_beh[3].outcome = FULL;
  g_beh[4].outcome = FULL;
  base_id_offset_ = xol_next_section_id - 16;
  ASSERT_TRUE(xol_check_format(d_, xol_object));
  EXPECT_EQ(g_order, (std::vector<int>{0, 1, 2, 3}));
  expect_won(3);
}

// Clearing target_from_default makes vector 2 count as chosen by the caller; its match settles the
// check without asking the default, which would also accept.
TEST_F(Recognition, NamedTargetDecidesAlone) {
  d_->target_from_default = 0;
  d_->target = &g_vecs[2];
  g_beh[2].outcome = FULL;
  g_beh[0].outcome = FULL;
  base_id_offset_ = xol_next_section_id - 16;
  ASSERT_TRUE(xol_check_format(d_, xol_object));
  EXPECT_EQ(g_order, std::vector<int>{2});
  expect_won(2);
}

// The named vector goes first and is then left out of the walk through the list, hence 2 before 0
// and no second 2. The default, vector 5, refuses, so the single match of vector 4 wins.
TEST_F(Recognition, FailedNamedTargetIsNotTriedTwice) {
  d_->target_from_default = 0;
  d_->target = &g_vecs[2];
  xol_default_target = &g_vecs[5];
  g_beh[4].outcome = FULL;
  base_id_offset_ = xol_next_section_id - 16;
  ASSERT_TRUE(xol_check_format(d_, xol_object));
  EXPECT_EQ(g_order, (std::vector<int>{2, 0, 1, 3, 4, 5}));
  expect_won(4);
}

// One row of the ranking table. Element 0 of ranks and outcomes belongs to vector 1, since vector
// 0 always refuses. The reruns field holds the winner's total number of calls: 1 when its first
// state was kept, 2 when it had to be recognised again. It is not looked at for ambiguous rows.
struct RankCase {
  const char *what;
  std::vector<uint8_t> ranks;     // per vector 1..5
  std::vector<Outcome> outcomes;  // per vector 1..5
  bool want_list;
  int winner;                      // -1: ambiguous
  std::vector<const char *> names; // the ambiguous list
  int reruns;                      // recogniser calls of the winner
};

class RankTable : public Recognition, public ::testing::WithParamInterface<RankCase> {};

TEST_P(RankTable, Decides) {
  const RankCase &c = GetParam();
  xol_default_target = &g_vecs[0];  // fails: vector 0 stays FAIL
  for (size_t i = 0; i < c.ranks.size(); i++) {
    set_rank((int)i + 1, c.ranks[i]);
    g_beh[i + 1].outcome = c.outcomes[i];
  }
  unsigned id_before = xol_next_section_id;
  base_id_offset_ = id_before - 16;
  // A non-null start value, so that finding null after a win shows the callee really stored it.
  char **list = (char **)0x1;
  bool ok = xol_check_format_matches(d_, xol_object, c.want_list ? &list : nullptr);
  if (c.winner >= 0) {
    ASSERT_TRUE(ok) << c.what;
    if (c.want_list)
      EXPECT_EQ(list, nullptr);
    expect_won(c.winner);
    EXPECT_EQ(g_calls[c.winner], c.reruns) << c.what;
  } else {
    ASSERT_FALSE(ok) << c.what;
    EXPECT_EQ(xol_get_error(), xol_error_file_ambiguously_recognized);
    expect_restored(id_before);
    if (c.want_list) {
      ASSERT_NE(list, nullptr);
      std::vector<std::string> got;
      for (char **p = list; *p != nullptr; p++)
        got.emplace_back(*p);
      std::vector<std::string> want(c.names.begin(), c.names.end());
      EXPECT_EQ(got, want);
      // One free releases the result; the names were copied into strings beforehand and are not
      // freed one by one.
      free(list);
    }
  }
}

// A lower rank is better: with ranks 2 and 1, vector 2 wins. The last two rows differ only in the
// list argument. Ranks 1, 0, 0 give vector 2 when a list is asked for and ambiguity when it is
// not, while two matches that are both rank 0 stay ambiguous either way.
INSTANTIATE_TEST_SUITE_P(
    Ranks, RankTable,
    ::testing::Values(
        RankCase{"single full match of rank 255", {1, 1, 255, 1, 1},
                 {FAIL, FAIL, FULL, FAIL, FAIL}, false, 3, {}, 1},
        RankCase{"best rank wins", {1, 0, 1, 1, 1}, {FULL, FULL, FAIL, FAIL, FAIL}, false, 2, {}, 2},
        RankCase{"rank 1 after rank 2 is recognised again", {2, 1, 1, 1, 1},
                 {FULL, FULL, FAIL, FAIL, FAIL}, false, 2, {}, 2},
        RankCase{"a last match that was not kept is cleaned up", {1, 1, 1, 1, 0},
                 {FULL, FAIL, FAIL, FAIL, FULL}, false, 5, {}, 2},
        RankCase{"kept first match wins without re-run", {0, 1, 1, 1, 1},
                 {FULL, FULL, FAIL, FAIL, FAIL}, false, 1, {}, 1},
        RankCase{"two rank-0 matches are ambiguous", {0, 1, 0, 1, 1},
                 {FULL, FAIL, FULL, FAIL, FAIL}, false, -1, {}, 0},
        RankCase{"ambiguous list in list order", {0, 1, 0, 1, 1}, {FULL, FAIL, FULL, FAIL, FAIL},
                 true, -1, {"stand-in-1", "stand-in-3"}, 0},
        RankCase{"with the list, the first best-ranked of mixed ranks wins", {1, 0, 0, 1, 1},
                 {FULL, FULL, FULL, FAIL, FAIL}, true, 2, {}, 2},
        RankCase{"without the list, mixed ranks are ambiguous", {1, 0, 0, 1, 1},
                 {FULL, FULL, FULL, FAIL, FAIL}, false, -1, {}, 0}));

// Vector 0 is both the starting target and a list entry, yet it is called once. The second check
// works only because the failed one put the format back to unknown.
TEST_F(Recognition, NothingMatches) {
  unsigned id_before = xol_next_section_id;
  ASSERT_FALSE(xol_check_format(d_, xol_object));
  EXPECT_EQ(xol_get_error(), xol_error_file_not_recognized);
  EXPECT_EQ(g_order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  expect_restored(id_before);
  /* The descriptor can be recognised again afterwards.  */
  g_beh[2].outcome = FULL;
  base_id_offset_ = xol_next_section_id - 16;
  ASSERT_TRUE(xol_check_format(d_, xol_object));
  expect_won(2);
}

// Two partial matches would be ambiguous between other vectors, but here one of them belongs to
// the default target, and that decides.
TEST_F(Recognition, ArchivePartialMatches) {
  /* Without a map: the default target's partial match wins.  */
  g_beh[0].outcome = NO_MAP;
  g_beh[2].outcome = NO_MAP;
  base_id_offset_ = xol_next_section_id - 16;
  ASSERT_TRUE(xol_check_format(d_, xol_archive));
  expect_won(0);
}

TEST_F(Recognition, SinglePartialMatchWins) {
  g_beh[3].outcome = WRONG_MEMBER;
  base_id_offset_ = xol_next_section_id - 16;
  ASSERT_TRUE(xol_check_format(d_, xol_archive));
  expect_won(3);
}

// Neither vector is the default, and the two are partial for different reasons: one lacks a symbol
// map, the other set the error code. They count alike, so no winner is found.
TEST_F(Recognition, PartialMatchesAreAmbiguousWithoutList) {
  g_beh[2].outcome = NO_MAP;
  g_beh[4].outcome = WRONG_MEMBER;
  unsigned id_before = xol_next_section_id;
  char **list = nullptr;
  ASSERT_FALSE(xol_check_format_matches(d_, xol_archive, nullptr));
  EXPECT_EQ(xol_get_error(), xol_error_file_ambiguously_recognized);
  expect_restored(id_before);
  (void)list;
}

// The same scripts as in the ambiguous case; merely passing a list pointer makes the earlier
// entry, vector 2, win, and no list is returned.
TEST_F(Recognition, PartialMatchesWithListTakeTheFirst) {
  g_beh[2].outcome = NO_MAP;
  g_beh[4].outcome = WRONG_MEMBER;
  char **list = nullptr;
  base_id_offset_ = xol_next_section_id - 16;
  ASSERT_TRUE(xol_check_format_matches(d_, xol_archive, &list));
  EXPECT_EQ(list, nullptr);
  expect_won(2);
}

// The partial match comes first in the list, so this also checks that it is dropped and cleaned up
// once the full match turns up.
TEST_F(Recognition, FullArchiveMatchBeatsPartialOne) {
  g_beh[1].outcome = WRONG_MEMBER;
  g_beh[3].outcome = FULL;
  base_id_offset_ = xol_next_section_id - 16;
  ASSERT_TRUE(xol_check_format(d_, xol_archive));
  expect_won(3);
}

TEST_F(Recognition, StaleErrorCodeDoesNotMakeAPartialMatch) {
  /* An archive of objects of vector 1's kind opened with the default
     target: the default's recogniser reports a foreign first member, the
     matching one succeeds without touching the error code.  */
  g_beh[0].outcome = WRONG_MEMBER;
  // If the code left by vector 0 were taken for vector 1's, both matches would look partial and
  // the default's would win.
  g_beh[1].outcome = FULL_SILENT;
  base_id_offset_ = xol_next_section_id - 16;
  ASSERT_TRUE(xol_check_format(d_, xol_archive));
  expect_won(1);
  EXPECT_EQ(g_calls[1], 2);  // re-run: the kept state was the default's
}

// Vector 2 has the better rank but vector 1 matched first, so vector 2 is called again and that
// call runs out of memory. The check must report this error, not fall back to vector 1, and leave
// one cleanup for each of the two successes.
TEST_F(Recognition, FailedRerunFailsTheCheck) {
  set_rank(1, 2);
  set_rank(2, 1);
  xol_default_target = &g_vecs[5];
  g_beh[1].outcome = FULL;
  g_beh[2].outcome = FULL;
  g_beh[2].fail_on_call = 2;
  unsigned id_before = xol_next_section_id;
  ASSERT_FALSE(xol_check_format(d_, xol_object));
  EXPECT_EQ(xol_get_error(), xol_error_no_memory);
  EXPECT_EQ(g_calls[2], 2);
  EXPECT_EQ(g_cleanups[1], 1);
  EXPECT_EQ(g_cleanups[2], 1);
  expect_restored(id_before);
}

// Seeking breaks as soon as vector 2 has matched, so the check has to give up with two successful
// tries behind it. The order ending at 2 shows that no further vector was tried, and both cleanups
// must have run exactly once.
TEST_F(Recognition, SeekFailureRunsEachCleanupOnce) {
  g_real_ops = d_->stream_ops;
  // Copied before the replacement is installed, so that all operations except seek stay the real
  // ones.
  g_ops = *d_->stream_ops;
  g_ops.seek = failing_seek;
  d_->stream_ops = &g_ops;
  g_seek_fails = false;
  g_beh[1].outcome = FULL;
  g_beh[2].outcome = FULL;
  g_beh[2].break_seeks = true;
  unsigned id_before = xol_next_section_id;
  EXPECT_FALSE(xol_check_format(d_, xol_object));
  EXPECT_EQ(g_order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(g_cleanups[1], 1);
  EXPECT_EQ(g_cleanups[2], 1);
  // Working operations are put back before TearDown closes the descriptor.
  g_seek_fails = false;
  d_->stream_ops = g_real_ops;
  expect_restored(id_before);
}

// Counts the plugin target's tries through a link editor's recogniser,
// which refuses every file.
int g_plugin_tries;
xol_cleanup_routine counting_plugin_recogniser(xol *) {
  g_plugin_tries++;
  return nullptr;
}

// Vector 0 refuses, so no full match exists when the walk reaches the plugin entry and its
// recogniser is asked once. It refuses too, and vector 1 wins.
TEST_F(Recognition, PluginOnlyWithoutFullMatch) {
  set_list({0, -1, 1});
  g_beh[1].outcome = FULL;
  g_plugin_tries = 0;
  register_ld_plugin_object_p(counting_plugin_recogniser);
  base_id_offset_ = xol_next_section_id - 16;
  ASSERT_TRUE(xol_check_format(d_, xol_object));
  // The registration takes no descriptor and so is not tied to this one; it is undone as soon as
  // the check is over.
  register_ld_plugin_object_p(nullptr);
  EXPECT_EQ(g_plugin_tries, 1);  // tried: nothing matched before it
  expect_won(1);
}

// Vector 1 has matched in full before the plugin entry comes up, so the plugin is passed over. The
// walk still goes on to vector 2, whose rank 0 beats rank 1.
TEST_F(Recognition, PluginSkippedAfterFullMatch) {
  set_list({0, 1, -1, 2});
  set_rank(1, 1);
  set_rank(2, 0);
  g_beh[1].outcome = FULL;
  g_beh[2].outcome = FULL;
  g_plugin_tries = 0;
  register_ld_plugin_object_p(counting_plugin_recogniser);
  base_id_offset_ = xol_next_section_id - 16;
  ASSERT_TRUE(xol_check_format(d_, xol_object));
  register_ld_plugin_object_p(nullptr);
  EXPECT_EQ(g_plugin_tries, 0);
  expect_won(2);
}

// Unlike other named targets that refuse a file, this one does not hand over to the list: vector 1
// would accept but is never called, and the named target stays set.
TEST_F(Recognition, NamedBinaryTargetRefusesArchives) {
  d_->target_from_default = 0;
  d_->target = &binary_vec;
  g_beh[1].outcome = FULL;
  ASSERT_FALSE(xol_check_format(d_, xol_archive));
  EXPECT_EQ(xol_get_error(), xol_error_file_not_recognized);
  EXPECT_TRUE(g_order.empty());
  EXPECT_EQ(d_->target, &binary_vec);
  d_->target = &g_vecs[0];
}

// Once the format is known the answer comes from comparing it with the one asked for. The log is
// cleared in between because the first check has already recorded vector 0.
TEST_F(Recognition, KnownFormatIsNotRecognisedAgain) {
  g_beh[0].outcome = FULL;
  ASSERT_TRUE(xol_check_format(d_, xol_object));
  g_order.clear();
  EXPECT_TRUE(xol_check_format(d_, xol_object));
  EXPECT_FALSE(xol_check_format(d_, xol_archive));
  EXPECT_TRUE(g_order.empty());
}

// Both misuses, a format number out of range and a descriptor that is not open for reading, are
// refused before a recogniser runs. The direction is put back so that the descriptor is closed as
// the input it is.
TEST_F(Recognition, BadState) {
  EXPECT_FALSE(xol_check_format(d_, (xol_format)4));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  d_->direction = xol_write_direction;
  EXPECT_FALSE(xol_check_format(d_, xol_object));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  d_->direction = xol_read_direction;
  EXPECT_TRUE(g_order.empty());
}

TEST(SetFormat, StartsTheFormatOnce) {
  // Static because the lambda that counts becomes a plain function pointer and cannot capture a
  // local; set to zero separately so a repeated run starts afresh.
  static int starts;
  starts = 0;
  static xol_target vec = [] {
    xol_target t = xol_internal::stub_target("starter", xol_target_elf_flavour, XOL_ENDIAN_LITTLE,
                                             XOL_ENDIAN_LITTLE, 0, 0, 0, '/', 15, 1);
    t.start_object = [](xol *) {
      starts++;
      return true;
    };
    t.start_archive = [](xol *) {
      xol_set_error(xol_error_no_memory);
      return false;
    };
    // Lets the descriptor, which has an object format by then, be closed successfully at the end.
    t.write_object = _xol_bool_xol_true;
    return t;
  }();
  xt::TempDir dir;
  xol *w = xol_openw(dir.file("out").c_str(), nullptr);
  ASSERT_NE(w, nullptr);
  w->target = &vec;
  // The archive start routine fails, and the format must fall back to unknown, or the object
  // format could not be set next. Asking for the same format again succeeds without a second
  // start, and a different one is refused, so the count stays at 1.
  EXPECT_FALSE(xol_set_format(w, xol_archive));
  EXPECT_EQ(w->format, (unsigned)xol_unknown);
  EXPECT_TRUE(xol_set_format(w, xol_object));
  EXPECT_TRUE(xol_set_format(w, xol_object));
  EXPECT_FALSE(xol_set_format(w, xol_archive));
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(xol_close(w));

  xt::write_file(dir.file("in"), "data");
  xol *r = xol_openr(dir.file("in").c_str(), nullptr);
  ASSERT_NE(r, nullptr);
  // A descriptor opened for reading gets its format from recognition, so setting one is refused.
  EXPECT_FALSE(xol_set_format(r, xol_object));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  xol_close(r);
}

TEST(FormatString, Names) {
  EXPECT_STREQ(xol_format_string(xol_unknown), "unknown");
  EXPECT_STREQ(xol_format_string(xol_object), "object");
  EXPECT_STREQ(xol_format_string(xol_archive), "archive");
  EXPECT_STREQ(xol_format_string(xol_core), "core");
  // A value outside the enumeration gives a fixed string, not a null pointer.
  EXPECT_STREQ(xol_format_string((xol_format)7), "invalid");
}

}  // namespace
