// A stable radix sort over keys of whole 64-bit words, for the library's
// C++ code.
#ifndef XOL_UTIL_RADIX_SORT_H
#define XOL_UTIL_RADIX_SORT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace xol_radix {

// The sort by digits of BITS bits: least significant digit first, a digit
// that all records share costing no pass.
template <unsigned W, unsigned BITS, typename T, typename Key>
void sort_by_digits(T *a, size_t n, T *tmp, Key key) {
  constexpr unsigned kDigits = (64 + BITS - 1) / BITS;
  constexpr size_t kBuckets = size_t(1) << BITS;
  constexpr uint64_t kMask = kBuckets - 1;
  std::vector<uint32_t> counts(size_t(W) * kDigits * kBuckets);
  for (size_t i = 0; i < n; i++)
    for (unsigned w = 0; w < W; w++) {
      uint64_t k = key(a[i], w);
      uint32_t *c = &counts[size_t(w) * kDigits * kBuckets];
      for (unsigned d = 0; d < kDigits; d++)
        c[d * kBuckets + ((k >> (BITS * d)) & kMask)]++;
    }
  T *from = a, *to = tmp;
  for (unsigned w = W; w-- > 0;)
    for (unsigned d = 0; d < kDigits; d++) {
      uint32_t *c = &counts[(size_t(w) * kDigits + d) * kBuckets];
      if (c[(key(from[0], w) >> (BITS * d)) & kMask] == n)
        continue;
      uint32_t at = 0;
      for (size_t v = 0; v < kBuckets; v++) {
        uint32_t m = c[v];
        c[v] = at;
        at += m;
      }
      for (size_t i = 0; i < n; i++)
        to[c[(key(from[i], w) >> (BITS * d)) & kMask]++] = from[i];
      std::swap(from, to);
    }
  if (from != a)
    memcpy(static_cast<void *>(a), from, n * sizeof(T));
}

// From this many records on, digits of eleven bits: six passes a word
// instead of eight, for counts that no longer fit the smallest cache.
constexpr size_t kWideDigitsFrom = 4096;

}  // namespace xol_radix

// Sorts the N records at A stably by their key of W words, KEY(record, i)
// giving word i (0 the most significant), as comparing the words in turn
// would.  TMP has room for N records; N is below 2^32.
template <unsigned W, typename T, typename Key>
void xol_radix_sort(T *a, size_t n, T *tmp, Key key) {
  static_assert(std::is_trivially_copyable<T>::value, "records move as bytes");
  if (n < 2)
    return;
  if (n >= xol_radix::kWideDigitsFrom)
    xol_radix::sort_by_digits<W, 11>(a, n, tmp, key);
  else
    xol_radix::sort_by_digits<W, 8>(a, n, tmp, key);
}

#endif
