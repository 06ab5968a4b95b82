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

// Sorts the N records at A stably by their key of W words, KEY(record, i)
// giving word i (0 the most significant), as comparing the words in turn
// would: least significant byte first, a byte that all records share
// costing no pass.  TMP has room for N records; N is below 2^32.
template <unsigned W, typename T, typename Key>
void xol_radix_sort(T *a, size_t n, T *tmp, Key key) {
  static_assert(std::is_trivially_copyable<T>::value, "records move as bytes");
  if (n < 2)
    return;
  std::vector<uint32_t> counts(size_t(W) * 8 * 256);
  for (size_t i = 0; i < n; i++)
    for (unsigned w = 0; w < W; w++) {
      uint64_t k = key(a[i], w);
      uint32_t *c = &counts[size_t(w) * 8 * 256];
      for (unsigned b = 0; b < 8; b++)
        c[b * 256 + ((k >> (8 * b)) & 0xff)]++;
    }
  T *from = a, *to = tmp;
  for (unsigned w = W; w-- > 0;)
    for (unsigned b = 0; b < 8; b++) {
      uint32_t *c = &counts[(size_t(w) * 8 + b) * 256];
      if (c[(key(from[0], w) >> (8 * b)) & 0xff] == n)
        continue;
      uint32_t at = 0;
      for (unsigned v = 0; v < 256; v++) {
        uint32_t m = c[v];
        c[v] = at;
        at += m;
      }
      for (size_t i = 0; i < n; i++)
        to[c[(key(from[i], w) >> (8 * b)) & 0xff]++] = from[i];
      std::swap(from, to);
    }
  if (from != a)
    memcpy(static_cast<void *>(a), from, n * sizeof(T));
}

#endif
