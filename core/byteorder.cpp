// Byte-order helpers: loads and stores of 16, 24, 32 and 64 bits in either
// byte order, and of any whole-byte width up to 64 bits.
#include <bit>
#include <cstring>

#include "libxol.h"

namespace {

// Whole loads and stores of the usual widths, swapped when the byte order
// is not the host's.
template <typename T>
inline T swap_unless_host(T v, bool big) {
  // Equal flags mean the requested order is already the host's, whether both are big or both
  // little, so the value passes through unchanged.
  if (big == (std::endian::native == std::endian::big))
    return v;
  // The last branch takes every size other than 2 and 4, so T has to be a 16, 32 or 64-bit
  // unsigned type.
  if constexpr (sizeof(T) == 2)
    return __builtin_bswap16(v);
  else if constexpr (sizeof(T) == 4)
    return __builtin_bswap32(v);
  else
    return __builtin_bswap64(v);
}

template <typename T>
inline uint64_t load_whole(const void *p, bool big) {
  T v;
  // Copying instead of dereferencing a cast pointer lets p have any alignment.
  std::memcpy(&v, p, sizeof v);
  return swap_unless_host(v, big);
}

template <typename T>
inline void store_whole(uint64_t v, void *p, bool big) {
  // The narrowing comes before the swap: swapping all 64 bits first would leave the wanted low
  // bytes at the top, where the cast drops them.
  T x = swap_unless_host(static_cast<T>(v), big);
  std::memcpy(p, &x, sizeof x);
}

inline uint64_t load(const void *p, unsigned n, bool big) {
  switch (n) {
    case 2:
      return load_whole<uint16_t>(p, big);
    case 4:
      return load_whole<uint32_t>(p, big);
    case 8:
      return load_whole<uint64_t>(p, big);
    default:
      break;
  }
  // Other widths, such as 3, are built from the most significant byte down, touching exactly n
  // bytes. Bytes 12 34 56 (hex) give 0x123456 when big and 0x563412 when little; n of 0 gives 0.
  const unsigned char *b = static_cast<const unsigned char *>(p);
  uint64_t v = 0;
  if (big)
    for (unsigned i = 0; i < n; i++)
      v = (v << 8) | b[i];
  else
    for (unsigned i = n; i-- > 0;)
      v = (v << 8) | b[i];
  return v;
}

inline void store(uint64_t v, void *p, unsigned n, bool big) {
  switch (n) {
    case 2:
      return store_whole<uint16_t>(v, p, big);
    case 4:
      return store_whole<uint32_t>(v, p, big);
    case 8:
      return store_whole<uint64_t>(v, p, big);
    default:
      break;
  }
  unsigned char *b = static_cast<unsigned char *>(p);
  for (unsigned i = 0; i < n; i++) {
    // The low byte of v goes out first, so big-endian order fills from the end: with n = 3 the
    // indexes run 2, 1, 0.
    unsigned idx = big ? n - 1 - i : i;
    b[idx] = static_cast<unsigned char>(v);
    v >>= 8;
  }
}

// Needs bits of at least 1 and v clear above them. For 16 bits, 0xfffe ^ 0x8000 is 0x7ffe, and
// subtracting 0x8000 leaves -2.
inline int64_t sign_extend(uint64_t v, unsigned bits) {
  if (bits >= 64)
    return static_cast<int64_t>(v);
  uint64_t m = uint64_t(1) << (bits - 1);
  return static_cast<int64_t>((v ^ m) - m);
}

}  // namespace

extern "C" {

uint64_t xol_getb64(const void *p) { return load(p, 8, true); }
uint64_t xol_getl64(const void *p) { return load(p, 8, false); }
int64_t xol_getb_signed_64(const void *p) { return static_cast<int64_t>(load(p, 8, true)); }
int64_t xol_getl_signed_64(const void *p) { return static_cast<int64_t>(load(p, 8, false)); }
uint64_t xol_getb32(const void *p) { return load(p, 4, true); }
uint64_t xol_getl32(const void *p) { return load(p, 4, false); }
// The load zero-extends, so the sign has to be spread from bit 31 separately.
int64_t xol_getb_signed_32(const void *p) { return sign_extend(load(p, 4, true), 32); }
int64_t xol_getl_signed_32(const void *p) { return sign_extend(load(p, 4, false), 32); }
uint64_t xol_getb24(const void *p) { return load(p, 3, true); }
uint64_t xol_getl24(const void *p) { return load(p, 3, false); }
uint64_t xol_getb16(const void *p) { return load(p, 2, true); }
uint64_t xol_getl16(const void *p) { return load(p, 2, false); }
int64_t xol_getb_signed_16(const void *p) { return sign_extend(load(p, 2, true), 16); }
int64_t xol_getl_signed_16(const void *p) { return sign_extend(load(p, 2, false), 16); }

void xol_putb64(uint64_t v, void *p) { store(v, p, 8, true); }
void xol_putl64(uint64_t v, void *p) { store(v, p, 8, false); }
void xol_putb32(uint64_t v, void *p) { store(v, p, 4, true); }
void xol_putl32(uint64_t v, void *p) { store(v, p, 4, false); }
// Bits of v above the stored width are dropped silently.
void xol_putb24(uint64_t v, void *p) { store(v, p, 3, true); }
void xol_putl24(uint64_t v, void *p) { store(v, p, 3, false); }
void xol_putb16(uint64_t v, void *p) { store(v, p, 2, true); }
void xol_putl16(uint64_t v, void *p) { store(v, p, 2, false); }

void xol_put_bits(uint64_t value, void *p, int bits, bool big_endian) {
  // A width of 0 passes and writes nothing. Negative widths must stop here, before the cast to
  // unsigned.
  if (bits < 0 || bits > 64 || bits % 8 != 0)
    _xol_abort("libxol", __LINE__, "xol_put_bits");
  store(value, p, static_cast<unsigned>(bits / 8), big_endian);
}

// The result is zero-extended whatever the width; a width of 0 reads nothing and returns 0.
uint64_t xol_get_bits(const void *p, int bits, bool big_endian) {
  if (bits < 0 || bits > 64 || bits % 8 != 0)
    _xol_abort("libxol", __LINE__, "xol_get_bits");
  return load(p, static_cast<unsigned>(bits / 8), big_endian);
}

}  // extern "C"
