// The page pool under the arena: blocks of whole pages, kept and carved
// again when returned, shrunk in place, safe from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "xol-util.h"

namespace {

uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

TEST(PagePool, BlocksAreAlignedDisjointAndTakenAgainWhenReturned) {
  const size_t lengths[] = {1, 4064, 4080, 4081, 65536, 300 * 1024 + 7};
  std::vector<std::pair<unsigned char *, size_t>> blocks;
  for (size_t len : lengths) {
    auto *b = static_cast<unsigned char *>(_xol_pool_take(len));
    ASSERT_NE(b, nullptr) << len;
    EXPECT_EQ(addr(b) % 16, 0u) << len;
    EXPECT_TRUE(_xol_pool_holds(b)) << len;
    EXPECT_TRUE(_xol_pool_holds(b + len - 1)) << len;
    memset(b, 0xa5, len);
    blocks.push_back({b, len});
  }
  for (size_t i = 0; i < blocks.size(); i++)
    for (size_t j = 0; j < blocks.size(); j++)
      if (i != j)
        EXPECT_TRUE(addr(blocks[i].first) + blocks[i].second <= addr(blocks[j].first) ||
                    addr(blocks[j].first) + blocks[j].second <= addr(blocks[i].first))
            << i << " " << j;
  int on_heap = 0;
  EXPECT_FALSE(_xol_pool_holds(&on_heap));
  // A block returned is the next one of its length.
  unsigned char *chunk = blocks[1].first;
  _xol_pool_return(chunk);
  EXPECT_EQ(_xol_pool_take(4064), chunk);
  for (auto &b : blocks)
    _xol_pool_return(b.first);
}

TEST(PagePool, ShrinkingGivesTheTailPagesBack) {
  const size_t page = 4096;
  auto *b = static_cast<unsigned char *>(_xol_pool_take(40 * page));
  ASSERT_NE(b, nullptr);
  memset(b, 7, 40 * page);
  // The block is 41 pages with its 16-byte prefix; keeping 10 pages'
  // worth leaves 31 pages, which the next request of that size takes.
  _xol_pool_shrink(b, 10 * page - 16);
  for (size_t i = 0; i < 10 * page - 16; i++)
    ASSERT_EQ(b[i], 7) << i;
  auto *tail = static_cast<unsigned char *>(_xol_pool_take(31 * page - 16));
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(addr(tail), addr(b) + 10 * page);
  // Growing is no shrink: the block stays as it is.
  _xol_pool_shrink(b, 20 * page);
  _xol_pool_return(tail);
  _xol_pool_return(b);
}

TEST(PagePool, BlockLongerThanARegionAndLongBlocksGiveTheirPagesBack) {
  const size_t big = size_t{80} << 20;
  auto *b = static_cast<unsigned char *>(_xol_pool_take(big));
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(_xol_pool_holds(b + big - 1));
  b[0] = 1;
  b[big / 2] = 2;
  b[big - 1] = 3;
  _xol_pool_return(b);
  // Taken again, the whole huge pages inside read as zeros: they went
  // back to the system.
  auto *again = static_cast<unsigned char *>(_xol_pool_take(big));
  ASSERT_EQ(again, b);
  EXPECT_EQ(again[big / 2], 0);
  _xol_pool_return(again);
}

TEST(PagePool, ThreadsTakeAndReturnWithoutSharingABlock) {
  constexpr int kThreads = 8, kRounds = 400;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t, &failures] {
      std::vector<std::pair<unsigned char *, size_t>> held;
      uint32_t seed = 12345u + static_cast<uint32_t>(t);
      for (int r = 0; r < kRounds; r++) {
        seed = seed * 1103515245u + 12345u;
        size_t len = 1 + (seed >> 8) % (96 * 1024);
        auto *b = static_cast<unsigned char *>(_xol_pool_take(len));
        if (!b) {
          failures[t]++;
          continue;
        }
        memset(b, t + 1, len);
        held.push_back({b, len});
        if (held.size() > 8 || (seed & 1)) {
          auto [p, n] = held.front();
          held.erase(held.begin());
          for (size_t i = 0; i < n; i += 509)
            if (p[i] != t + 1)
              failures[t]++;
          _xol_pool_return(p);
        }
      }
      for (auto [p, n] : held) {
        for (size_t i = 0; i < n; i += 509)
          if (p[i] != t + 1)
            failures[t]++;
        _xol_pool_return(p);
      }
    });
  for (auto &th : threads)
    th.join();
  for (int t = 0; t < kThreads; t++)
    EXPECT_EQ(failures[t], 0) << t;
}

// A child forked while another thread takes and returns blocks can take
// blocks itself.
TEST(PagePool, AForkedChildCanTakeBlocks) {
  std::atomic<bool> stop{false};
  std::thread busy([&stop] {
    while (!stop.load()) {
      void *b = _xol_pool_take(8192);
      if (b)
        _xol_pool_return(b);
    }
  });
  int good = 0;
  for (int i = 0; i < 20; i++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(10);   // a child stuck on the pool's lock ends by the alarm
      void *b = _xol_pool_take(4064);
      _exit(b && _xol_pool_holds(b) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    good += WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  stop = true;
  busy.join();
  EXPECT_EQ(good, 20);
}

// The arena's chunks after the first, its runs and its large blocks come
// from the pool and go back to it when the arena is released.
TEST(PagePool, ArenaChunksRunsAndLargeBlocksLieInThePool) {
  objalloc *o = objalloc_create();
  ASSERT_NE(o, nullptr);
  EXPECT_FALSE(_xol_pool_holds(o->chunk_list));
  ASSERT_NE(objalloc_alloc(o, 4000), nullptr);
  ASSERT_NE(objalloc_alloc(o, 100), nullptr);   // a second small chunk
  void *second = o->chunk_list;
  EXPECT_TRUE(_xol_pool_holds(second));
  void *big = objalloc_alloc(o, 128 * 1024);
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(_xol_pool_holds(big));
  void *small_block = objalloc_alloc(o, 4000);   // dedicated, from the heap
  ASSERT_NE(small_block, nullptr);
  EXPECT_FALSE(_xol_pool_holds(small_block));
  ASSERT_EQ(_objalloc_reserve(o, 100 * 1024), 1);
  EXPECT_TRUE(_xol_pool_holds(o->chunk_list));
  objalloc_free(o);
  // The second chunk's page is free again.
  void *page = _xol_pool_take(4064);
  EXPECT_TRUE(_xol_pool_holds(page));
  _xol_pool_return(page);
}

}  // namespace
