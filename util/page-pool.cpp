// The page pool behind the arena's chunks and large blocks.  Blocks are
// whole pages carved in address order from large regions.  Past the first
// region the system may back them with huge pages, so a large link's
// records cost one page fault and one page allocation per huge page
// instead of per page, while a small user never pays for a huge page it
// fills only in part.  Freed blocks are kept by length and carved again;
// huge pages wholly inside a long freed block go back to the system.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>

#include "xol-util.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XOL_POOL_POISON 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define XOL_POOL_POISON 1
#endif
#ifdef XOL_POOL_POISON
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
// Heap blocks the arena links from pool chunks stay reachable for the
// leak check.
#define POOL_SCANNED(p, n) __lsan_register_root_region(p, n)
#else
#define POOL_SCANNED(p, n) ((void)(p), (void)(n))
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kHuge = size_t{2} << 20;
constexpr size_t kRegion = size_t{64} << 20;
// Each block starts with its length in bytes, whole pages with the prefix.
constexpr size_t kPrefix = 16;
constexpr size_t kMaxRegions = 4096;
// Long free blocks tried for a fit before a new region is made.
constexpr int kFitTries = 32;

struct region {
  char *base;
  size_t size;
};

// Regions are only added; their count is published after the entry.
region regions[kMaxRegions];
std::atomic<size_t> region_count{0};

std::mutex pool_lock;
// A fork while another thread holds the lock leaves the child a pool it
// can use: the lock is taken across the fork.
[[maybe_unused]] const int fork_guard = pthread_atfork([] { pool_lock.lock(); }, [] { pool_lock.unlock(); },
                                      [] { pool_lock.unlock(); });
char *front = nullptr;
char *front_end = nullptr;

// Free blocks, each heading a list by its length: a list for every length
// up to kClasses pages, and one for longer blocks.  A free block holds
// its length (the prefix) and the next free block of its list.
constexpr size_t kClasses = 256;
struct free_block {
  size_t length;
  free_block *next;
};
free_block *by_pages[kClasses + 1];

inline size_t pages_for(size_t length) { return (length + kPrefix + kPage - 1) & ~(kPage - 1); }
inline size_t class_of(size_t len) {
  size_t pages = len / kPage;
  return pages < kClasses ? pages : kClasses;
}

bool in_regions(const void *p) {
  size_t n = region_count.load(std::memory_order_acquire);
  for (size_t i = n; i-- > 0;) {
    const char *b = regions[i].base;
    if ((const char *)p >= b && (const char *)p < b + regions[i].size) return true;
  }
  return false;
}

// Adds [P, P + LEN) to the free blocks; a block that ends at the carving
// front moves the front back instead.  Whole huge pages inside a long
// block go back to the system.  Called locked.
void add_free(char *p, size_t len) {
  if (len >= 2 * kHuge) {
    uintptr_t a = ((uintptr_t)p + sizeof(free_block) + kHuge - 1) & ~(uintptr_t)(kHuge - 1);
    uintptr_t b = ((uintptr_t)p + len) & ~(uintptr_t)(kHuge - 1);
    if (a < b) madvise((void *)a, b - a, MADV_DONTNEED);
  }
  if (p + len == front) {
    front = p;
    POOL_POISON(p, len);
    return;
  }
  POOL_UNPOISON(p, sizeof(free_block));
  POOL_POISON(p + sizeof(free_block), len - sizeof(free_block));
  free_block *f = (free_block *)p;
  size_t k = class_of(len);
  f->length = len;
  f->next = by_pages[k];
  by_pages[k] = f;
}

// A new region to carve from; the rest of the old one is a free block.
bool new_region(size_t len) {
  size_t n = region_count.load(std::memory_order_relaxed);
  if (n == kMaxRegions) return false;
  size_t size = len > kRegion ? (len + kHuge - 1) & ~(kHuge - 1) : kRegion;
  void *m = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return false;
  char *base = (char *)(((uintptr_t)m + kHuge - 1) & ~(uintptr_t)(kHuge - 1));
  if (base != (char *)m) munmap(m, (size_t)(base - (char *)m));
  char *end = (char *)m + size + kHuge;
  if (end != base + size) munmap(base + size, (size_t)(end - (base + size)));
  // Huge pages where the system gives them, once the pool is large.
  if (n > 0) madvise(base, size, MADV_HUGEPAGE);
  POOL_POISON(base, size);
  POOL_SCANNED(base, size);
  regions[n] = region{base, size};
  region_count.store(n + 1, std::memory_order_release);
  char *old = front;
  size_t rest = (size_t)(front_end - front);
  front = base;
  front_end = base + size;
  if (old && rest) add_free(old, rest);
  return true;
}

// LEN bytes, whole pages: a free block of that length, else the front
// of the newest region, else a longer free block cut down.
char *carve(size_t len) {
  size_t k = class_of(len);
  if (k < kClasses && by_pages[k]) {
    free_block *f = by_pages[k];
    POOL_UNPOISON(f, sizeof(free_block));
    by_pages[k] = f->next;
    return (char *)f;
  }
  if ((size_t)(front_end - front) >= len) {
    char *p = front;
    front += len;
    return p;
  }
  free_block **link = &by_pages[kClasses];
  for (int tries = 0; *link && tries < kFitTries; tries++) {
    free_block *f = *link;
    POOL_UNPOISON(f, sizeof(free_block));
    if (f->length >= len) {
      *link = f->next;
      if (f->length > len) add_free((char *)f + len, f->length - len);
      return (char *)f;
    }
    link = &f->next;
  }
  if (!new_region(len)) return nullptr;
  char *p = front;
  front += len;
  return p;
}

}  // namespace

extern "C" {

void *_xol_pool_take(size_t length) {
  if (length > (size_t{1} << 46)) return nullptr;
  size_t len = pages_for(length);
  char *p;
  {
    std::lock_guard<std::mutex> g(pool_lock);
    p = carve(len);
  }
  if (!p) return nullptr;
  POOL_UNPOISON(p, len);
  *(size_t *)p = len;
  return p + kPrefix;
}

void _xol_pool_return(void *block) {
  char *p = (char *)block - kPrefix;
  size_t len = *(size_t *)p;
  std::lock_guard<std::mutex> g(pool_lock);
  add_free(p, len);
}

void _xol_pool_shrink(void *block, size_t new_length) {
  char *p = (char *)block - kPrefix;
  size_t len = *(size_t *)p;
  size_t keep = pages_for(new_length);
  if (keep >= len) return;
  *(size_t *)p = keep;
  std::lock_guard<std::mutex> g(pool_lock);
  add_free(p + keep, len - keep);
}

bool _xol_pool_holds(const void *block) { return in_regions(block); }

}  // extern "C"
