// Open-addressing hash table: sizing, growth, deleted slots, shrinking,
// emptying, allocators, misuse aborts and the hash functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <unordered_set>
#include <vector>

#include "xol-util.h"

namespace {

// Elements are small integers stored as pointers (never 0 or 1).
void *E(uintptr_t v) { return reinterpret_cast<void *>(v); }
// Inverse of E. The round trip lets tests compare elements as plain integers, and 0 and 1 stay out
// of use because those two values mark empty and deleted slots.
uintptr_t V(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// The low bits of the value are the hash, so a small value v is looked for first at slot v mod
// size. Tests that predict slot positions rely on this.
hashval_t identity_hash(const void *p) { return static_cast<hashval_t>(V(p)); }
// Gives every element the same hash, which forces collisions on purpose.
hashval_t constant_hash(const void *) { return 5; }
int eq_value(const void *a, const void *b) { return a == b; }

// Finding a slot for a new element already counts it as filled, so the caller must store into the
// slot straight away. A failed ASSERT here returns from this helper, not from the calling test.
void insert(htab_t t, void *e) {
  void **slot = htab_find_slot(t, e, HT_INSERT);
  ASSERT_NE(slot, nullptr);
  *slot = e;
}

// Expected sizes in ascending order, each a little below a power of two. The position matters as
// well as the value: it is compared with the table's prime_index, so 251 has to stay at index 5.
const size_t kPrimes[30] = {7,        13,        31,        61,        127,       251,
                            509,      1021,      2039,      4093,      8191,      16381,
                            32749,    65521,     131071,    262139,    524287,    1048573,
                            2097143,  4194301,   8388593,   16777213,  33554393,  67108859,
                            134217689, 268435399, 536870909, 1073741789, 2147483647,
                            4294967291u};

bool is_table_prime(size_t n) {
  return std::find(std::begin(kPrimes), std::end(kPrimes), n) != std::end(kPrimes);
}

// A slot allocator that only records the request, so that the largest
// tables can be sized without being allocated.
size_t g_recorded_count;
// These 64 bytes stand in for arrays of any requested length, so a table built on them must not
// have its slots read or written.
alignas(16) char g_dummy_slots[64];
void *record_slots(size_t count, size_t size) {
  g_recorded_count = count;
  EXPECT_EQ(size, sizeof(void *));
  return g_dummy_slots;
}
// The table has a single release routine for its record, which came from calloc, and its slots.
// The static array must be skipped, since passing it to free is undefined.
void free_record_only(void *p) {
  if (p != g_dummy_slots) free(p);
}

TEST(Htab, InitialSizePicksSmallestPrimeAtLeastSize) {
  // Rows sit on both sides of a boundary: 7 still fits in 7 slots, 8 moves on to 13, and 128 just
  // misses 127 and gets 251.
  struct Case {
    size_t request, slots;
  } cases[] = {
      {0, 7},          {1, 7},           {7, 7},           {8, 13},
      {12, 13},        {13, 13},         {14, 31},         {128, 251},
      {1024, 2039},    {131071, 131071}, {131072, 262139}, {4294967290u, 4294967291u},
      {4294967291u, 4294967291u},
  };
  for (const Case &c : cases) {
    // calloc provides the record and record_slots the slot array. With no destructor given,
    // deleting the table has no elements to hand out.
    htab_t t = htab_create_typed_alloc(c.request, identity_hash, eq_value, nullptr, calloc,
                                       record_slots, free_record_only);
    ASSERT_NE(t, nullptr) << c.request;
    EXPECT_EQ(htab_size(t), c.slots) << c.request;
    EXPECT_EQ(g_recorded_count, c.slots) << c.request;
    EXPECT_EQ(htab_elements(t), 0u);
    // The stored index must name the same row as the slot count, for example 5 for 251 slots.
    EXPECT_EQ(t->prime_index, std::find(std::begin(kPrimes), std::end(kPrimes), c.slots) -
                                  std::begin(kPrimes));
    htab_delete(t);
  }
}

TEST(Htab, SizeZeroTableIsUsable) {
  htab_t t = htab_create(0, identity_hash, eq_value, nullptr);
  EXPECT_EQ(htab_size(t), 7u);
  // Puts 38 values, 2 to 39, into a table that starts with 7 slots, so it has to grow on the way.
  for (uintptr_t v = 2; v < 40; v++) insert(t, E(v));
  EXPECT_EQ(htab_elements(t), 38u);
  for (uintptr_t v = 2; v < 40; v++) EXPECT_EQ(htab_find(t, E(v)), E(v));
  htab_empty(t);
  EXPECT_EQ(htab_elements(t), 0u);
  insert(t, E(9));
  EXPECT_EQ(htab_find(t, E(9)), E(9));
  htab_delete(t);

  htab_t t2 = htab_try_create(0, identity_hash, eq_value, nullptr);
  ASSERT_NE(t2, nullptr);
  EXPECT_EQ(htab_size(t2), 7u);
  htab_delete(t2);
}

// xcalloc ends the program when memory runs out, while calloc returns null. The stored routine
// therefore decides how later growth fails as well, not just creation.
TEST(Htab, CreateUsesTheCheckedAllocatorTryCreateThePlainOne) {
  htab_t t = htab_create(5, identity_hash, eq_value, nullptr);
  EXPECT_EQ(t->alloc_routine, &xcalloc);
  EXPECT_EQ(t->free_routine, &free);
  EXPECT_EQ(t->alloc_with_arg_routine, nullptr);
  htab_delete(t);
  t = htab_try_create(5, identity_hash, eq_value, nullptr);
  EXPECT_EQ(t->alloc_routine, &calloc);
  EXPECT_EQ(t->free_routine, &free);
  htab_delete(t);
}

// The request is one more than the last prime. Even the creating call that can report failure by
// returning null aborts here, with a message that names the requested size.
TEST(HtabDeathTest, SizeBeyondLargestPrimeAborts) {
  EXPECT_DEATH(htab_try_create(4294967292ull, identity_hash, eq_value, nullptr),
               "^Cannot find prime bigger than 4294967292\n");
}

// The load is checked before the new element is added. With 5 filled, 5 * 4 = 20 is below 7 * 3 =
// 21 and the table stays; with 6 filled, 24 reaches 21, so the seventh insert grows it first.
// Twice the 6 live elements is 12, which gives 13 slots.
TEST(Htab, GrowsAtThreeQuartersCountingTheSeventhInsert) {
  htab_t t = htab_create(1, identity_hash, eq_value, nullptr);
  for (uintptr_t v = 2; v < 8; v++) {
    insert(t, E(v));
    EXPECT_EQ(htab_size(t), 7u) << "after inserting " << v;
  }
  EXPECT_EQ(t->filled_count, 6u);
  insert(t, E(8));
  EXPECT_EQ(htab_size(t), 13u);
  EXPECT_EQ(htab_elements(t), 7u);
  for (uintptr_t v = 2; v <= 8; v++) EXPECT_EQ(htab_find(t, E(v)), E(v));
  // A lookup of an absent element never reserves a slot.
  EXPECT_EQ(htab_find_slot(t, E(100), HT_LOOKUP), nullptr);
  EXPECT_EQ(htab_elements(t), 7u);
  // An insert of a present element hands back its own slot.
  void **slot = htab_find_slot(t, E(5), HT_INSERT);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(*slot, E(5));
  EXPECT_EQ(htab_elements(t), 7u);
  htab_delete(t);
}

TEST(Htab, ManyRemovalsRebuildAtTheSameSize) {
  // Deleted markers count towards the load: churn without growth purges them.
  htab_t t = htab_create(100, identity_hash, eq_value, nullptr);
  ASSERT_EQ(htab_size(t), 127u);
  // From v = 42 on, each insert is paired with the removal of the value 40 below it, so at most 41
  // elements are live while removals keep adding markers. At a rebuild 40 are live: doubled, that
  // is 80, which still calls for 127 slots.
  for (uintptr_t v = 2; v < 2000; v++) {
    insert(t, E(v));
    if (v >= 42) htab_remove_elt(t, E(v - 40));
  }
  EXPECT_EQ(htab_elements(t), 40u);
  EXPECT_EQ(htab_size(t), 127u);
  // The filled count includes deleted markers. Without rebuilds, nearly 2000 inserts would have
  // pushed it past this limit long ago.
  EXPECT_LT(t->filled_count * 4, htab_size(t) * 3);
  for (uintptr_t v = 1960; v < 2000; v++) EXPECT_EQ(htab_find(t, E(v)), E(v));
  EXPECT_EQ(htab_find(t, E(1959)), nullptr);
  htab_delete(t);
}

TEST(Htab, DeletedSlotKeepsProbeChainAndIsReused) {
  // All elements share one probe sequence.
  htab_t t = htab_create(13, constant_hash, eq_value, nullptr);
  // The saved slot addresses stay valid because at most 6 of the 13 slots get filled, and 6 * 4 =
  // 24 is below 13 * 3 = 39, so no insert rebuilds the array.
  void **s[5];
  for (uintptr_t v = 10; v < 15; v++) {
    s[v - 10] = htab_find_slot(t, E(v), HT_INSERT);
    *s[v - 10] = E(v);
  }
  // Removal leaves a marker instead of an empty slot. An empty s[1] would end the search for 13
  // and 14 before it reached them.
  htab_remove_elt(t, E(11));
  htab_remove_elt(t, E(12));
  EXPECT_EQ(*s[1], SLOT_DELETED);
  EXPECT_EQ(*s[2], SLOT_DELETED);
  EXPECT_EQ(t->deleted_count, 2u);
  // Live elements are the filled slots less the markers: 5 - 2 = 3.
  EXPECT_EQ(htab_elements(t), 3u);
  // Elements past the deleted slots are still found, by find and find_slot.
  EXPECT_EQ(htab_find(t, E(14)), E(14));
  EXPECT_EQ(htab_find_slot(t, E(13), HT_LOOKUP), s[3]);
  EXPECT_EQ(htab_find(t, E(11)), nullptr);
  EXPECT_EQ(htab_find_slot(t, E(12), HT_LOOKUP), nullptr);
  // A present element is returned even with deleted slots before it.
  EXPECT_EQ(htab_find_slot(t, E(14), HT_INSERT), s[4]);
  // Handing back a present element must not use up a marker, or the count would drift from the
  // array.
  EXPECT_EQ(t->deleted_count, 2u);

  // An absent element takes the first deleted slot of its probe sequence.
  size_t filled = t->filled_count;
  // The search has to go on past the first marker until it meets an empty slot, because the
  // element could still be further along. Then it goes back to the marker it remembered.
  void **slot = htab_find_slot(t, E(20), HT_INSERT);
  EXPECT_EQ(slot, s[1]);
  // The marker is turned back into an empty slot before it is returned, so a caller can tell a new
  // slot from a present element by comparing with SLOT_EMPTY.
  EXPECT_EQ(*slot, SLOT_EMPTY);
  EXPECT_EQ(t->deleted_count, 1u);
  // The marker was already counted as filled, so reusing it lowers the deleted count and leaves
  // the filled count alone.
  EXPECT_EQ(t->filled_count, filled);
  *slot = E(20);
  EXPECT_EQ(htab_find(t, E(20)), E(20));
  EXPECT_EQ(htab_find(t, E(14)), E(14));
  // With no deleted slot left, an insert takes the first empty one.
  EXPECT_EQ(htab_find_slot(t, E(21), HT_INSERT), s[2]);
  *s[2] = E(21);
  void **fresh = htab_find_slot(t, E(22), HT_INSERT);
  EXPECT_EQ(*fresh, SLOT_EMPTY);
  EXPECT_EQ(t->filled_count, filled + 1);
  *fresh = E(22);

  // Removing an absent element changes nothing.
  htab_remove_elt(t, E(99));
  EXPECT_EQ(t->deleted_count, 0u);
  // The six are 10, 20, 21, 13, 14 and 22, in probe order.
  EXPECT_EQ(htab_elements(t), 6u);
  htab_delete(t);
}

TEST(Htab, ClearSlotMarksDeletedAndCallsDestructor) {
  // Static because a lambda without captures can't reach a local vector, and the table takes a
  // plain function pointer. Clearing it below keeps a repeated run of the test independent.
  static std::vector<uintptr_t> deleted;
  deleted.clear();
  htab_t t = htab_create(7, identity_hash, eq_value, [](void *e) { deleted.push_back(V(e)); });
  insert(t, E(20));
  insert(t, E(21));
  void **slot = htab_find_slot(t, E(20), HT_LOOKUP);
  ASSERT_NE(slot, nullptr);
  htab_clear_slot(t, slot);
  EXPECT_EQ(*slot, SLOT_DELETED);
  EXPECT_EQ(deleted, std::vector<uintptr_t>{20});
  EXPECT_EQ(htab_elements(t), 1u);
  // The hash passed in must equal what the table's own hash function gives for the element, or the
  // search starts in the wrong place.
  htab_remove_elt_with_hash(t, E(21), identity_hash(E(21)));
  EXPECT_EQ(deleted, (std::vector<uintptr_t>{20, 21}));
  htab_delete(t);
  EXPECT_EQ(deleted.size(), 2u);  // no second call for removed elements
}

// Each EXPECT_DEATH statement runs in a child process, so the parent's table is unchanged between
// checks. The empty pattern accepts any output.
TEST(HtabDeathTest, ClearSlotMisuseAborts) {
  htab_t t = htab_create(7, identity_hash, eq_value, nullptr);
  insert(t, E(30));
  void **slot = htab_find_slot(t, E(30), HT_LOOKUP);
  // Holds a value that is in the table, at an address that is not. The check has to go by the
  // slot's address, not its content.
  void *outside[1] = {E(30)};
  EXPECT_DEATH(htab_clear_slot(t, outside), "");
  EXPECT_DEATH(htab_clear_slot(t, t->slots + t->slot_count), "");
  EXPECT_DEATH(htab_clear_slot(t, t->slots - 1), "");
  // The loop ends because one insert leaves six of the seven slots empty.
  size_t empty = 0;
  while (t->slots[empty] != SLOT_EMPTY) empty++;
  EXPECT_DEATH(htab_clear_slot(t, t->slots + empty), "");
  // This clear runs in the parent for real, which sets up the double clear on the next line.
  htab_clear_slot(t, slot);
  EXPECT_DEATH(htab_clear_slot(t, slot), "");  // already deleted
  htab_delete(t);
}

struct Collected {
  std::vector<uintptr_t> seen;
  size_t stop_after = SIZE_MAX;
};

// Returning 0 ends the traversal. The element is recorded before the test, so stop_after = 2 gives
// 1 < 2, go on, then 2 < 2, stop, with two elements seen. A limit of 0 would still record one.
int collect(void **slot, void *info) {
  Collected *c = static_cast<Collected *>(info);
  c->seen.push_back(V(*slot));
  return c->seen.size() < c->stop_after;
}

TEST(Htab, TraverseShrinksSparseTablesOnly) {
  struct Case {
    size_t create, live, size_after;
  } cases[] = {
      {61, 7, 31},   // 7 * 8 < 61 and 61 > 32: row for 14
      {61, 8, 61},   // 64 is not < 61
      {31, 1, 31},   // 31 is not > 32
      {61, 0, 7},    // empty table: row for 0
      {509, 3, 7},   // row for 6
  };
  for (const Case &c : cases) {
    htab_t t = htab_create(c.create, identity_hash, eq_value, nullptr);
    for (uintptr_t v = 0; v < c.live; v++) insert(t, E(100 + v));
    Collected got;
    htab_traverse(t, collect, &got);
    EXPECT_EQ(htab_size(t), c.size_after) << c.create << "/" << c.live;
    // Slot order depends on the table size, which the traversal may just have changed, so the
    // values are compared sorted.
    std::sort(got.seen.begin(), got.seen.end());
    std::vector<uintptr_t> want;
    for (uintptr_t v = 0; v < c.live; v++) want.push_back(100 + v);
    EXPECT_EQ(got.seen, want);
    htab_delete(t);
  }
}

TEST(Htab, TraverseVisitsInSlotOrderAndStops) {
  htab_t t = htab_create(31, identity_hash, eq_value, nullptr);
  for (uintptr_t v : {40, 3, 17, 25, 12}) insert(t, E(v));
  htab_remove_elt(t, E(17));
  // With the identity hash and no collisions, slot order is value mod 31.
  Collected all;
  // The deleted slot that held 17 is skipped. 40 lands in slot 40 - 31 = 9, between 3 and 12.
  htab_traverse_noresize(t, collect, &all);
  EXPECT_EQ(all.seen, (std::vector<uintptr_t>{3, 40, 12, 25}));
  EXPECT_EQ(t->slots[9], E(40));

  Collected two;
  two.stop_after = 2;
  // The resizing variant keeps the order here, because a table of 31 slots is too small to be
  // shrunk.
  htab_traverse(t, collect, &two);
  EXPECT_EQ(two.seen, (std::vector<uintptr_t>{3, 40}));
  htab_delete(t);
}

TEST(Htab, DeleteAndEmptyCallDestructorLastSlotFirst) {
  static std::vector<uintptr_t> deleted;
  htab_del del = [](void *e) { deleted.push_back(V(e)); };
  htab_t t = htab_create(31, identity_hash, eq_value, del);
  for (uintptr_t v : {12, 5, 30, 2}) insert(t, E(v));
  // Discards whatever was recorded before, so the next check sees the calls made by htab_empty
  // alone.
  deleted.clear();
  htab_empty(t);
  // With 31 slots and the identity hash each value sits in the slot of its own number, so walking
  // from the last slot down gives descending values.
  EXPECT_EQ(deleted, (std::vector<uintptr_t>{30, 12, 5, 2}));
  EXPECT_EQ(htab_elements(t), 0u);
  EXPECT_EQ(t->filled_count, 0u);
  EXPECT_EQ(t->deleted_count, 0u);
  EXPECT_EQ(htab_size(t), 31u);
  for (size_t i = 0; i < htab_size(t); i++) EXPECT_EQ(t->slots[i], SLOT_EMPTY);

  for (uintptr_t v : {7, 20}) insert(t, E(v));
  deleted.clear();
  htab_delete(t);
  EXPECT_EQ(deleted, (std::vector<uintptr_t>{20, 7}));
}

// The two sizes are neighbours in the prime table: 131071 slots are cleared in place, while 262139
// slots are exchanged for a small array.
TEST(Htab, EmptyReplacesOnlyLargeArrays) {
  htab_t small = htab_create(131071, identity_hash, eq_value, nullptr);
  ASSERT_EQ(htab_size(small), 131071u);
  insert(small, E(1000));
  htab_empty(small);
  EXPECT_EQ(htab_size(small), 131071u);
  EXPECT_EQ(htab_find(small, E(1000)), nullptr);
  htab_delete(small);

  htab_t big = htab_create(131072, identity_hash, eq_value, nullptr);
  ASSERT_EQ(htab_size(big), 262139u);
  insert(big, E(1000));
  // Leaves a removed and a live element behind, so that both counters have something to reset.
  htab_remove_elt(big, E(1000));
  insert(big, E(1001));
  htab_empty(big);
  EXPECT_EQ(htab_size(big), 251u);
  // The index must change along with the array; row 5 is 251.
  EXPECT_EQ(big->prime_index, 5u);
  EXPECT_EQ(big->filled_count, 0u);
  EXPECT_EQ(big->deleted_count, 0u);
  insert(big, E(1002));
  EXPECT_EQ(htab_find(big, E(1002)), E(1002));
  htab_delete(big);
}

// Allocators that count what they hand out and can be told to fail.
struct Pool {
  int fail_after = -1;  // allocations left before failing; -1 = never
  // Blocks handed out and not yet released. An empty set at the end of a test means nothing
  // leaked.
  std::set<void *> live;
  int allocs = 0, frees = 0;
};
// Shared by tests because the plain routines take no argument to find a pool with. Each test that
// uses it must reset it first.
Pool g_plain;

// A positive fail_after counts down by one per allocation and then sticks at 0, where each request
// fails; -1 is left as it is. Failed requests are not counted in allocs.
void *pool_alloc(Pool &p, size_t n, size_t size) {
  if (p.fail_after == 0) return nullptr;
  if (p.fail_after > 0) p.fail_after--;
  void *b = calloc(n, size);
  p.live.insert(b);
  p.allocs++;
  return b;
}
void pool_free(Pool &p, void *b) {
  // erase returns 1 only for a block this pool handed out and still holds, so a second release or
  // a release through the other pool is reported.
  EXPECT_EQ(p.live.erase(b), 1u) << "released by the wrong allocator";
  p.frees++;
  free(b);
}
void *plain_alloc(size_t n, size_t size) { return pool_alloc(g_plain, n, size); }
void plain_free(void *b) { pool_free(g_plain, b); }
void *arg_alloc(void *arg, size_t n, size_t size) {
  return pool_alloc(*static_cast<Pool *>(arg), n, size);
}
void arg_free(void *arg, void *b) { pool_free(*static_cast<Pool *>(arg), b); }

TEST(Htab, CreationFailuresReleaseWhatWasAllocated) {
  g_plain = Pool{};
  // Even the record can't be allocated, so there is nothing to release.
  g_plain.fail_after = 0;
  EXPECT_EQ(htab_create_alloc(7, identity_hash, eq_value, nullptr, plain_alloc, plain_free),
            nullptr);
  g_plain.fail_after = 1;  // record yes, slots no
  EXPECT_EQ(htab_create_alloc(7, identity_hash, eq_value, nullptr, plain_alloc, plain_free),
            nullptr);
  // The one allocation is the record. It must be released when the slot array can't be had, which
  // the empty live set shows.
  EXPECT_EQ(g_plain.allocs, 1);
  EXPECT_TRUE(g_plain.live.empty());

  Pool pool;
  pool.fail_after = 1;
  EXPECT_EQ(htab_create_alloc_ex(7, identity_hash, eq_value, nullptr, &pool, arg_alloc,
                                 arg_free),
            nullptr);
  EXPECT_TRUE(pool.live.empty());
}

TEST(Htab, GrowthFailureLeavesTableUnchanged) {
  g_plain = Pool{};
  htab_t t = htab_create_alloc(7, identity_hash, eq_value, nullptr, plain_alloc, plain_free);
  ASSERT_NE(t, nullptr);
  // Six elements bring the table to its limit, so the next insert has to allocate.
  for (uintptr_t v = 2; v < 8; v++) insert(t, E(v));
  void **before = t->slots;
  g_plain.fail_after = 0;
  EXPECT_EQ(htab_find_slot(t, E(50), HT_INSERT), nullptr);
  EXPECT_EQ(t->slots, before);
  EXPECT_EQ(htab_size(t), 7u);
  EXPECT_EQ(htab_elements(t), 6u);
  // The new element must not be counted when growth fails, since no slot was reserved for it.
  EXPECT_EQ(t->filled_count, 6u);
  for (uintptr_t v = 2; v < 8; v++) EXPECT_EQ(htab_find(t, E(v)), E(v));
  // Lookups never grow, so they still work.
  EXPECT_NE(htab_find_slot(t, E(3), HT_LOOKUP), nullptr);
  g_plain.fail_after = -1;
  insert(t, E(50));
  EXPECT_EQ(htab_size(t), 13u);

  // htab_empty of a large table without memory for the small array keeps
  // the old one, cleared.
  htab_t big = htab_create_alloc(200000, identity_hash, eq_value, nullptr, plain_alloc,
                                 plain_free);
  insert(big, E(77));
  g_plain.fail_after = 0;
  // The smaller array can't be allocated, so the size stays 262139 while the contents are still
  // dropped.
  htab_empty(big);
  EXPECT_EQ(htab_size(big), 262139u);
  EXPECT_EQ(htab_find(big, E(77)), nullptr);
  EXPECT_EQ(htab_elements(big), 0u);
  g_plain.fail_after = -1;
  htab_delete(big);
  htab_delete(t);
  EXPECT_TRUE(g_plain.live.empty());
}

TEST(Htab, AllocatorWithArgumentOwnsRecordAndSlots) {
  Pool pool;
  htab_t t = htab_create_alloc_ex(7, identity_hash, eq_value, nullptr, &pool, arg_alloc,
                                  arg_free);
  ASSERT_NE(t, nullptr);
  // The plain routines are null when the with-argument pair is in use, which is how the two kinds
  // of table differ.
  EXPECT_EQ(t->alloc_routine, nullptr);
  EXPECT_EQ(t->free_routine, nullptr);
  EXPECT_EQ(t->alloc_argument, &pool);
  for (uintptr_t v = 2; v < 100; v++) insert(t, E(v));  // several expansions
  // The record and first array account for two allocations, so more than three means at least two
  // expansions.
  EXPECT_GT(pool.allocs, 3);
  htab_empty(t);
  htab_delete(t);
  EXPECT_TRUE(pool.live.empty());
  EXPECT_EQ(pool.allocs, pool.frees);
}

TEST(Htab, SetFunctionsExMovesAllocationAndReleaseToTheNewPair) {
  // A table made with plain routines and switched to with-argument routines
  // must release each new slot array through the with-argument pair that
  // allocated it.
  Pool pool;
  g_plain = Pool{};
  htab_t t = htab_create_alloc(7, identity_hash, eq_value, nullptr, plain_alloc, plain_free);
  insert(t, E(2));
  htab_set_functions_ex(t, identity_hash, eq_value, nullptr, &pool, arg_alloc, arg_free);
  // From now on everything, the record and the first array included, goes
  // back through the with-argument releaser.
  pool.live.insert(g_plain.live.begin(), g_plain.live.end());
  g_plain.live.clear();
  for (uintptr_t v = 3; v < 40; v++) insert(t, E(v));
  EXPECT_GT(pool.allocs, 0);
  for (uintptr_t v = 2; v < 40; v++) EXPECT_EQ(htab_find(t, E(v)), E(v));
  htab_delete(t);
  EXPECT_TRUE(pool.live.empty());
  // After the switch not even the old slot array may go back through the plain routine.
  EXPECT_EQ(g_plain.frees, 0);
}

TEST(Htab, RandomOperationsMatchAReferenceSet) {
  for (htab_hash hash : {identity_hash, constant_hash}) {
    // Fixed seeds make a failing sequence repeatable.
    std::mt19937 rng(hash == identity_hash ? 1 : 2);
    // With the constant hash a search walks the whole chain, so a small range keeps chains short.
    const unsigned range = hash == identity_hash ? 3000 : 120;
    htab_t t = htab_create(3, hash, eq_value, nullptr);
    std::unordered_set<uintptr_t> ref;
    for (int step = 0; step < 20000; step++) {
      // Starts at 2 to stay clear of the empty and deleted marker values.
      uintptr_t v = 2 + rng() % range;
      // Two of the five cases insert and two remove, one by value and one through a looked-up
      // slot, so the table keeps growing, collecting markers and reusing them.
      switch (rng() % 5) {
        case 0:
        case 1: {
          void **slot = htab_find_slot(t, E(v), HT_INSERT);
          ASSERT_NE(slot, nullptr);
          if (ref.count(v))
            ASSERT_EQ(*slot, E(v));
          else
            ASSERT_EQ(*slot, SLOT_EMPTY);
          *slot = E(v);
          ref.insert(v);
          break;
        }
        case 2:
          htab_remove_elt(t, E(v));
          ref.erase(v);
          break;
        case 3: {
          void **slot = htab_find_slot(t, E(v), HT_LOOKUP);
          ASSERT_EQ(slot != nullptr, ref.count(v) == 1);
          if (slot) {
            htab_clear_slot(t, slot);
            ref.erase(v);
          }
          break;
        }
        default:
          ASSERT_EQ(htab_find(t, E(v)), ref.count(v) ? E(v) : nullptr);
      }
      ASSERT_EQ(htab_elements(t), ref.size());
      ASSERT_TRUE(is_table_prime(htab_size(t)));
      // At least one slot must stay empty, because an empty slot is what ends the search for an
      // absent element.
      ASSERT_LT(t->filled_count, htab_size(t));
      // Runs five times, at steps 3999, 7999 and so on up to 19999.
      if (step % 4000 == 3999) {
        Collected all;
        htab_traverse(t, collect, &all);
        ASSERT_EQ(std::unordered_set<uintptr_t>(all.seen.begin(), all.seen.end()), ref);
        // The set comparison above hides duplicates; the size check catches an element visited
        // twice.
        ASSERT_EQ(all.seen.size(), ref.size());
        ASSERT_FALSE(htab_elements(t) * 8 < htab_size(t) && htab_size(t) > 32);
      }
    }
    EXPECT_GT(htab_collisions(t), 0.0);
    htab_delete(t);
  }
}

TEST(Htab, CollisionStatistics) {
  htab_t t = htab_create(7, constant_hash, eq_value, nullptr);
  // With no searches yet the ratio must come out as 0, not as a division by zero.
  EXPECT_EQ(htab_collisions(t), 0.0);
  insert(t, E(2));  // 1 search, 0 extra probes
  insert(t, E(3));  // 1 search, 1 extra probe
  EXPECT_EQ(t->search_count, 2u);
  EXPECT_EQ(t->collision_count, 1u);
  EXPECT_DOUBLE_EQ(htab_collisions(t), 0.5);
  htab_delete(t);
}

// The rows fit a running value r that becomes r * 67 + c - 113 for each byte c, modulo 2^32. For
// the last row: 255 - 113 = 142, then 142 * 67 + 128 - 113 = 9529 = 0x2539. Signed bytes would
// give another result.
TEST(HashFunctions, HashStringValues) {
  struct Case {
    const char *text;
    hashval_t hash;
  } cases[] = {
      {"", 0},
      {"a", 0xfffffff0u},  // 97 - 113
      {"abc", 0xfffee375u},
      {"hello world", 0x13db68d7u},
      {"\xff\x80", 0x00002539u},  // bytes are unsigned
  };
  for (const Case &c : cases) EXPECT_EQ(htab_hash_string(c.text), c.hash) << c.text;
}

TEST(HashFunctions, IterativeHashValues) {
  unsigned char buf[41];
  // The product wraps to a byte, so the bytes don't simply rise: i = 6 gives 233 and i = 7 gives
  // 270 - 256 = 14.
  for (unsigned i = 0; i < sizeof buf; i++) buf[i] = static_cast<unsigned char>(i * 37 + 11);
  struct Case {
    size_t length;
    hashval_t init, hash;
  } cases[] = {
      {0, 0x0u, 0xbd49d10du},  {0, 0x12345678u, 0x3df641a9u},  {1, 0x0u, 0x9e34cd8au},
      {1, 0x12345678u, 0xb47c0149u}, {3, 0x0u, 0x7a8343acu},  {3, 0x12345678u, 0x1d23fb10u},
      {4, 0x0u, 0xc5522bbdu},  {4, 0x12345678u, 0x244cc997u},  {5, 0x0u, 0x9b66b29fu},
      {5, 0x12345678u, 0xc5f41cdau}, {8, 0x0u, 0x371b6f81u},  {8, 0x12345678u, 0xe721b9e6u},
      {11, 0x0u, 0xf9df30c5u}, {11, 0x12345678u, 0xa482feb5u}, {12, 0x0u, 0x80c4706du},
      {12, 0x12345678u, 0x328b5512u}, {13, 0x0u, 0x7bad5cf2u}, {13, 0x12345678u, 0x42664314u},
      {23, 0x0u, 0xc9389c4cu}, {23, 0x12345678u, 0x1462be7bu}, {24, 0x0u, 0xed8d671bu},
      {24, 0x12345678u, 0xd4d8e65du}, {25, 0x0u, 0x4c0035f4u}, {25, 0x12345678u, 0x0d9645b9u},
      {40, 0x0u, 0xfc8cbb49u}, {40, 0x12345678u, 0xf415257du},
  };
  // Lengths fall just below, on and just above 12 and 24, and each is tried with two start values.
  // Length 0 still mixes the start value, so its hash differs from the input.
  for (const Case &c : cases) {
    EXPECT_EQ(iterative_hash(buf, c.length, c.init), c.hash) << c.length;
    // An unaligned copy hashes the same.
    std::vector<unsigned char> shifted(c.length + 1);
    // Starting one byte into the vector's storage puts the data at an odd address.
    std::copy(buf, buf + c.length, shifted.begin() + 1);
    EXPECT_EQ(iterative_hash(shifted.data() + 1, c.length, c.init), c.hash) << c.length;
  }
}

TEST(HashFunctions, PointerHashAndEquality) {
  struct Case {
    // The rows need 8-byte pointers; a narrower type would drop the upper half of 0x7fff12345678.
    uint64_t pointer;
    hashval_t hash;
  } cases[] = {
      {0x0ull, 0x07383ed5u},
      {0x1ull, 0xf20c6a94u},
      {0x1000ull, 0x3577b9c6u},
      {0x7fff12345678ull, 0xe09084c3u},
      {0xffffffffffffffffull, 0x067e92f9u},
  };
  for (const Case &c : cases)
    EXPECT_EQ(htab_hash_pointer(reinterpret_cast<const void *>(c.pointer)), c.hash);
  // Both objects hold 0, so the second check fails if contents are compared instead of addresses.
  int a = 0, b = 0;
  EXPECT_TRUE(htab_eq_pointer(&a, &a));
  EXPECT_FALSE(htab_eq_pointer(&a, &b));

  // Usable as the routines of a table of pointers.
  htab_t t = htab_create(7, htab_hash_pointer, htab_eq_pointer, nullptr);
  // The vector gets its full size before any address is taken; growing it later would leave the
  // table with dangling pointers.
  std::vector<int> objs(50);
  for (int &o : objs) insert(t, &o);
  for (int &o : objs) EXPECT_EQ(htab_find(t, &o), &o);
  EXPECT_EQ(htab_find_with_hash(t, &objs[3], htab_hash_pointer(&objs[3])), &objs[3]);
  htab_delete(t);
}

}  // namespace
