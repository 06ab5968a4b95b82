// Object allocator: chunk layout, dedicated blocks for large objects,
// alignment, wrap-around, and release back to an object.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "xol-util.h"

namespace {

using chunk = arena_chunk_header;

chunk *head(objalloc *o) { return static_cast<chunk *>(o->chunk_list); }

size_t chunk_count(objalloc *o) {
  size_t n = 0;
  for (chunk *c = head(o); c; c = c->next_chunk) n++;
  return n;
}

char *start_of(chunk *c) { return reinterpret_cast<char *>(c); }

TEST(Objalloc, CreateGivesOneEmptySmallChunk) {
  objalloc *o = objalloc_create();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(chunk_count(o), 1u);
  EXPECT_EQ(head(o)->saved_next_free, nullptr);
  EXPECT_EQ(o->space_left, 4048u);
  EXPECT_EQ(o->next_free, start_of(head(o)) + 16);
  objalloc_free(o);
}

// Where an allocation went.
enum Where { SAME_CHUNK, NEW_CHUNK, DEDICATED };

TEST(Objalloc, LayoutOfSmallLargeAndOverflowingRequests) {
  struct Step {
    size_t length;
    Where where;
    unsigned space_left_after;
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
  } cases[] = {
      {"zero takes eight", {{0, SAME_CHUNK, 4040}, {1, SAME_CHUNK, 4032}, {9, SAME_CHUNK, 4016}}},
      {"fits whatever its size", {{2000, SAME_CHUNK, 2048}, {2048, SAME_CHUNK, 0}}},
      {"exact fit then a new chunk", {{4048, SAME_CHUNK, 0}, {8, NEW_CHUNK, 4040}}},
      {"505 rounds to 512: dedicated",
       {{4000, SAME_CHUNK, 48}, {505, DEDICATED, 48}, {48, SAME_CHUNK, 0}}},
      {"504: new chunk", {{4000, SAME_CHUNK, 48}, {504, NEW_CHUNK, 3544}}},
      {"large request too big for any chunk",
       {{100000, DEDICATED, 4048}, {8, SAME_CHUNK, 4040}}},
  };
  for (const Case &c : cases) {
    objalloc *o = objalloc_create();
    for (const Step &s : c.steps) {
      chunk *before = head(o);
      char *expect_at = o->next_free;
      void *p = _objalloc_alloc(o, s.length);
      ASSERT_NE(p, nullptr) << c.name;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << c.name;
      switch (s.where) {
        case SAME_CHUNK:
          EXPECT_EQ(head(o), before) << c.name;
          EXPECT_EQ(p, expect_at) << c.name;
          break;
        case NEW_CHUNK:
          EXPECT_NE(head(o), before) << c.name;
          EXPECT_EQ(head(o)->next_chunk, before) << c.name;
          EXPECT_EQ(head(o)->saved_next_free, nullptr) << c.name;
          EXPECT_EQ(p, start_of(head(o)) + 16) << c.name;
          break;
        case DEDICATED:
          EXPECT_EQ(head(o)->next_chunk, before) << c.name;
          EXPECT_EQ(head(o)->saved_next_free, expect_at) << c.name;
          EXPECT_EQ(p, start_of(head(o)) + 16) << c.name;
          EXPECT_EQ(o->next_free, expect_at) << c.name;  // small chunk stays current
          break;
      }
      EXPECT_EQ(o->space_left, s.space_left_after) << c.name << " after " << s.length;
      memset(p, 0xa5, s.length);  // the object really is that big (ASan)
    }
    objalloc_free(o);
  }
}

TEST(Objalloc, InlineFastPathGivesTheSameLayout) {
  objalloc *a = objalloc_create();
  objalloc *b = objalloc_create();
  const size_t lengths[] = {0, 1, 7, 8, 13, 600, 300, 4000, 3, 512, 100, 9000, 24, 3000, 600};
  for (size_t len : lengths) {
    char *na = a->next_free, *nb = b->next_free;
    char *pa = static_cast<char *>(objalloc_alloc(a, len));
    char *pb = static_cast<char *>(_objalloc_alloc(b, len));
    ASSERT_NE(pa, nullptr);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(pa == na, pb == nb) << len;
    EXPECT_EQ(pa == start_of(head(a)) + 16, pb == start_of(head(b)) + 16) << len;
    EXPECT_EQ(a->space_left, b->space_left) << len;
    EXPECT_EQ(chunk_count(a), chunk_count(b)) << len;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pa) % 8, 0u);
  }
  objalloc_free(a);
  objalloc_free(b);
}

TEST(Objalloc, WrappingLengthsFail) {
  objalloc *o = objalloc_create();
  for (size_t len : {SIZE_MAX, SIZE_MAX - 3, SIZE_MAX - 10, SIZE_MAX - 15}) {
    EXPECT_EQ(_objalloc_alloc(o, len), nullptr) << len;
    EXPECT_EQ(objalloc_alloc(o, len), nullptr) << len;
  }
  EXPECT_EQ(o->space_left, 4048u);
  EXPECT_EQ(chunk_count(o), 1u);
  objalloc_free(o);
}

TEST(Objalloc, FreeBlockOfFirstObjectReturnsToOneChunk) {
  objalloc *o = objalloc_create();
  chunk *first = head(o);
  void *b = objalloc_alloc(o, 24);
  for (int i = 0; i < 50; i++) {
    ASSERT_NE(objalloc_alloc(o, 100 + i * 37), nullptr);
    if (i % 7 == 0) ASSERT_NE(objalloc_alloc(o, 5000), nullptr);
  }
  ASSERT_GT(chunk_count(o), 2u);
  objalloc_free_block(o, b);
  EXPECT_EQ(chunk_count(o), 1u);
  EXPECT_EQ(head(o), first);
  EXPECT_EQ(o->space_left, 4048u);
  EXPECT_EQ(o->next_free, b);
  EXPECT_EQ(objalloc_alloc(o, 8), b);  // the space is reused
  objalloc_free(o);
}

TEST(Objalloc, FreeBlockInAnOlderChunkReleasesNewerChunks) {
  objalloc *o = objalloc_create();
  chunk *first = head(o);
  ASSERT_NE(objalloc_alloc(o, 1000), nullptr);
  char *b = static_cast<char *>(objalloc_alloc(o, 40));
  ASSERT_NE(objalloc_alloc(o, 3000), nullptr);  // 8 bytes left
  ASSERT_NE(objalloc_alloc(o, 400), nullptr);   // second chunk
  ASSERT_NE(objalloc_alloc(o, 3600), nullptr);  // 48 bytes left
  ASSERT_NE(objalloc_alloc(o, 504), nullptr);   // third chunk
  ASSERT_NE(objalloc_alloc(o, 4000), nullptr);  // dedicated
  ASSERT_EQ(chunk_count(o), 4u);
  objalloc_free_block(o, b);
  EXPECT_EQ(chunk_count(o), 1u);
  EXPECT_EQ(head(o), first);
  EXPECT_EQ(o->next_free, b);
  EXPECT_EQ(o->space_left, static_cast<unsigned>(start_of(first) + 4064 - b));
  EXPECT_EQ(o->space_left, 4048u - 1000u);
  objalloc_free(o);
}

TEST(Objalloc, FreeBlockKeepsDedicatedBlocksMadeBeforeTheObject) {
  objalloc *o = objalloc_create();
  chunk *first = head(o);
  void *big_before = objalloc_alloc(o, 4096);  // dedicated, before B
  chunk *kept = head(o);
  char *b = static_cast<char *>(objalloc_alloc(o, 16));
  void *big_after = objalloc_alloc(o, 6000);  // dedicated, after B
  ASSERT_NE(big_after, nullptr);
  ASSERT_NE(objalloc_alloc(o, 16), nullptr);
  ASSERT_EQ(chunk_count(o), 3u);
  objalloc_free_block(o, b);
  EXPECT_EQ(chunk_count(o), 2u);
  EXPECT_EQ(head(o), kept);
  EXPECT_EQ(kept->next_chunk, first);
  EXPECT_EQ(o->next_free, b);
  EXPECT_EQ(o->space_left, 4048u);
  memset(big_before, 0, 4096);  // still owned
  objalloc_free(o);
}

TEST(Objalloc, FreeBlockOfADedicatedBlockRestoresItsSavedPosition) {
  objalloc *o = objalloc_create();
  ASSERT_NE(objalloc_alloc(o, 3600), nullptr);  // first chunk, 448 left
  ASSERT_NE(objalloc_alloc(o, 500), nullptr);   // second chunk
  chunk *second = head(o);
  ASSERT_NE(objalloc_alloc(o, 3000), nullptr);  // 548 left
  char *saved = o->next_free;
  void *big = objalloc_alloc(o, 700);           // dedicated
  ASSERT_NE(objalloc_alloc(o, 16), nullptr);
  ASSERT_NE(objalloc_alloc(o, 900), nullptr);   // another dedicated block
  ASSERT_NE(objalloc_alloc(o, 520), nullptr);   // 12 left
  ASSERT_NE(objalloc_alloc(o, 100), nullptr);   // third small chunk
  ASSERT_EQ(chunk_count(o), 5u);
  objalloc_free_block(o, big);
  EXPECT_EQ(chunk_count(o), 2u);
  EXPECT_EQ(head(o), second);
  EXPECT_EQ(head(o)->next_chunk->next_chunk, nullptr);
  EXPECT_EQ(o->next_free, saved);
  EXPECT_EQ(o->space_left, 4048u - 504u - 3000u);  // 500 rounds to 504
  EXPECT_EQ(objalloc_alloc(o, 8), saved);
  objalloc_free(o);
}

TEST(ObjallocDeathTest, FreeBlockOfAForeignObjectAborts) {
  objalloc *o = objalloc_create();
  char *big = static_cast<char *>(objalloc_alloc(o, 5000));
  char *small = static_cast<char *>(objalloc_alloc(o, 8));
  int local = 0;
  EXPECT_DEATH(objalloc_free_block(o, &local), "");
  EXPECT_DEATH(objalloc_free_block(o, big + 8), "");  // inside, not the start
  EXPECT_DEATH(objalloc_free_block(o, start_of(head(o)->next_chunk)), "");  // the header
  objalloc_free_block(o, small);
  objalloc_free(o);
}

}  // namespace

namespace {

// A reserved run: objects fill it end to end, then carving goes on in a
// new chunk; release back to objects before, inside and after the run
// leaves the arena as it was at that object.
TEST(Objalloc, ReservedRunTakesObjectsEndToEnd) {
  objalloc *o = objalloc_create();
  char *before = static_cast<char *>(objalloc_alloc(o, 40));
  ASSERT_TRUE(_objalloc_reserve(o, 100 * 320));
  EXPECT_EQ(chunk_count(o), 2u);
  EXPECT_EQ(o->space_left, 100u * 320u);
  std::vector<char *> in_run;
  for (int i = 0; i < 100; i++) in_run.push_back(static_cast<char *>(objalloc_alloc(o, 320)));
  for (int i = 1; i < 100; i++) EXPECT_EQ(in_run[i], in_run[i - 1] + 320);
  EXPECT_EQ(o->space_left, 0u);
  EXPECT_EQ(chunk_count(o), 2u);
  char *after = static_cast<char *>(objalloc_alloc(o, 320));  // a new small chunk
  EXPECT_EQ(chunk_count(o), 3u);
  EXPECT_EQ(o->space_left, 4048u - 320u);
  void *big = objalloc_alloc(o, 5000);
  ASSERT_NE(big, nullptr);

  objalloc_free_block(o, after);  // the new chunk stays, emptied
  EXPECT_EQ(chunk_count(o), 3u);
  EXPECT_EQ(o->next_free, after);
  EXPECT_EQ(o->space_left, 4048u);
  objalloc_free_block(o, in_run[60]);  // inside the run
  EXPECT_EQ(o->next_free, in_run[60]);
  EXPECT_EQ(o->space_left, 40u * 320u);
  EXPECT_EQ(objalloc_alloc(o, 320), in_run[60]);
  void *big2 = objalloc_alloc(o, 20000);  // dedicated while the run is current
  char *next = static_cast<char *>(objalloc_alloc(o, 8));
  EXPECT_EQ(next, in_run[61]);
  objalloc_free_block(o, big2);
  EXPECT_EQ(o->next_free, in_run[61]);
  EXPECT_EQ(o->space_left, 39u * 320u);
  objalloc_free_block(o, before);  // before the run: the run goes
  EXPECT_EQ(chunk_count(o), 1u);
  EXPECT_EQ(o->next_free, before);
  EXPECT_EQ(o->space_left, 4048u);
  objalloc_free(o);
}

TEST(Objalloc, ReserveWithinAChunkChangesNothing) {
  objalloc *o = objalloc_create();
  ASSERT_TRUE(_objalloc_reserve(o, 4000));  // the current chunk holds it
  ASSERT_NE(objalloc_alloc(o, 3000), nullptr);
  ASSERT_TRUE(_objalloc_reserve(o, 2000));  // one chunk's space would hold it
  EXPECT_EQ(chunk_count(o), 1u);
  EXPECT_EQ(o->space_left, 4048u - 3000u);
  objalloc_free(o);
}

}  // namespace

namespace {

// Pages wholly inside a given-back object read as zeros; the bytes that
// share a page with its neighbours, and small objects, keep their values.
// The object allocated last gives back its tail: carved from a chunk, the
// space is carved again; with a block of its own, the block keeps the
// object's first bytes (it may move) and stays the newest chunk.  An
// older object keeps its length.
TEST(Objalloc, ShrinkingTheLastObject) {
  objalloc *o = objalloc_create();
  ASSERT_NE(o, nullptr);
  char *a = static_cast<char *>(objalloc_alloc(o, 100));
  char *b = static_cast<char *>(objalloc_alloc(o, 200));
  EXPECT_EQ(_objalloc_shrink(o, b, 200, 17), b);
  EXPECT_EQ(o->next_free, b + 24);
  EXPECT_EQ(o->space_left, 4048u - 104 - 24);
  // Not the last one: nothing changes.
  EXPECT_EQ(_objalloc_shrink(o, a, 100, 8), a);
  EXPECT_EQ(o->next_free, b + 24);
  // Growing is not shrinking.
  EXPECT_EQ(_objalloc_shrink(o, b, 17, 300), b);
  EXPECT_EQ(o->next_free, b + 24);

  char *big = static_cast<char *>(objalloc_alloc(o, 100000));
  for (int i = 0; i < 1000; i++)
    big[i] = static_cast<char>(i);
  char *kept = static_cast<char *>(_objalloc_shrink(o, big, 100000, 1000));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(head(o)->saved_next_free, b + 24);
  EXPECT_EQ(start_of(head(o)) + 16, kept);
  for (int i = 0; i < 1000; i++)
    ASSERT_EQ(kept[i], static_cast<char>(i)) << i;
  // The carved space goes on where it was; releasing back to the shrunk
  // object frees its block.
  EXPECT_EQ(objalloc_alloc(o, 8), b + 24);
  objalloc_free_block(o, kept);
  EXPECT_EQ(chunk_count(o), 1u);
  EXPECT_EQ(o->next_free, b + 24);
  objalloc_free(o);
}

TEST(Objalloc, GivingBackPagesKeepsTheEdgesAndSmallObjects) {
  objalloc *o = objalloc_create();
  const size_t page = static_cast<size_t>(getpagesize());
  const size_t big_len = 300 * 1024 + 123, small_len = 32 * 1024;
  auto *big = static_cast<unsigned char *>(objalloc_alloc(o, big_len));
  auto *small = static_cast<unsigned char *>(objalloc_alloc(o, small_len));
  ASSERT_TRUE(big && small);
  memset(big, 0x5a, big_len);
  memset(small, 0x5a, small_len);
  _objalloc_give_back(big, big_len);
  _objalloc_give_back(small, small_len);
  uintptr_t lo = (reinterpret_cast<uintptr_t>(big) + page - 1) & ~(page - 1);
  uintptr_t hi = (reinterpret_cast<uintptr_t>(big) + big_len) & ~(page - 1);
  size_t zeros = 0;
  for (size_t i = 0; i < big_len; i++) {
    uintptr_t at = reinterpret_cast<uintptr_t>(big + i);
    bool inside = at >= lo && at < hi;
    ASSERT_EQ(big[i], inside ? 0 : 0x5a) << i;
    zeros += inside;
  }
  EXPECT_GE(zeros, big_len - 2 * page);
  for (size_t i = 0; i < small_len; i++) ASSERT_EQ(small[i], 0x5a) << i;
  objalloc_free(o);
}

}  // namespace
