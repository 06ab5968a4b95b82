// A checked cursor over untrusted bytes.  Every read checks the remaining
// length first; a read past the end returns 0 (or null) and clears ok(), so a
// reader can run a sequence of reads and test once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace xol_internal {

// True when [off, off + len) lies inside an object of SIZE bytes, without
// wrap-around.
constexpr bool range_ok(uint64_t off, uint64_t len, uint64_t size) {
  return off <= size && len <= size - off;
}

// Sum that reports wrap-around.
inline bool add_overflows(uint64_t a, uint64_t b, uint64_t *sum) {
  return __builtin_add_overflow(a, b, sum);
}
inline bool mul_overflows(uint64_t a, uint64_t b, uint64_t *product) {
  return __builtin_mul_overflow(a, b, product);
}

inline uint64_t load_le(const uint8_t *p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = n; i-- > 0;)
    v = (v << 8) | p[i];
  return v;
}
inline uint64_t load_be(const uint8_t *p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; i++)
    v = (v << 8) | p[i];
  return v;
}

class ByteCursor {
 public:
  ByteCursor() = default;
  ByteCursor(const void *data, uint64_t size, bool big_endian = false)
      : base_(static_cast<const uint8_t *>(data)), size_(data ? size : 0), big_(big_endian) {}

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  uint64_t pos() const { return pos_; }
  uint64_t size() const { return size_; }
  uint64_t remaining() const { return pos_ <= size_ ? size_ - pos_ : 0; }
  bool at_end() const { return pos_ >= size_; }
  bool big_endian() const { return big_; }
  void set_big_endian(bool b) { big_ = b; }
  const uint8_t *data() const { return base_; }
  // Pointer to the current byte; valid only while remaining() > 0.
  const uint8_t *here() const { return base_ + pos_; }

  bool has(uint64_t n) const { return ok_ && range_ok(pos_, n, size_); }

  // Moves to an absolute position; fails past the end (the end itself is fine).
  bool seek(uint64_t p) {
    if (p > size_) {
      ok_ = false;
      return false;
    }
    pos_ = p;
    return true;
  }
  bool skip(uint64_t n) {
    if (!has(n)) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }

  uint64_t uint(unsigned n) {
    if (!has(n)) {
      ok_ = false;
      return 0;
    }
    uint64_t v = big_ ? load_be(base_ + pos_, n) : load_le(base_ + pos_, n);
    pos_ += n;
    return v;
  }
  int64_t sint(unsigned n) {
    uint64_t v = uint(n);
    if (n < 8 && n > 0) {
      unsigned shift = 64 - 8 * n;
      return static_cast<int64_t>(v << shift) >> shift;
    }
    return static_cast<int64_t>(v);
  }
  uint8_t u8() { return static_cast<uint8_t>(uint(1)); }
  uint16_t u16() { return static_cast<uint16_t>(uint(2)); }
  uint32_t u32() { return static_cast<uint32_t>(uint(4)); }
  uint64_t u64() { return uint(8); }

  bool bytes(void *out, uint64_t n) {
    if (!has(n)) {
      ok_ = false;
      return false;
    }
    if (n)
      std::memcpy(out, base_ + pos_, n);
    pos_ += n;
    return true;
  }

  // Unsigned LEB128: stops at the end of the buffer; bits that would shift
  // out of 64 are dropped.  A number cut off by the end clears ok().
  uint64_t uleb128() {
    uint64_t result = 0;
    unsigned shift = 0;
    while (true) {
      if (!has(1)) {
        ok_ = false;
        return result;
      }
      uint8_t b = base_[pos_++];
      if (shift < 64)
        result |= static_cast<uint64_t>(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80))
        return result;
    }
  }
  int64_t sleb128() {
    uint64_t result = 0;
    unsigned shift = 0;
    uint8_t b = 0;
    while (true) {
      if (!has(1)) {
        ok_ = false;
        return static_cast<int64_t>(result);
      }
      b = base_[pos_++];
      if (shift < 64)
        result |= static_cast<uint64_t>(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80))
        break;
    }
    if (shift < 64 && (b & 0x40))
      result |= ~uint64_t(0) << shift;
    return static_cast<int64_t>(result);
  }

  // A NUL-terminated string inside the buffer, or null (and !ok()) when the
  // buffer ends before the NUL.
  const char *cstr() {
    if (!ok_ || pos_ >= size_) {
      ok_ = false;
      return nullptr;
    }
    const void *nul = std::memchr(base_ + pos_, 0, size_ - pos_);
    if (!nul) {
      ok_ = false;
      return nullptr;
    }
    const char *s = reinterpret_cast<const char *>(base_ + pos_);
    pos_ = static_cast<const uint8_t *>(nul) - base_ + 1;
    return s;
  }

  // A cursor over [off, off + len) of this buffer, or an empty failed one.
  ByteCursor sub(uint64_t off, uint64_t len) const {
    if (!range_ok(off, len, size_)) {
      ByteCursor c;
      c.ok_ = false;
      return c;
    }
    return ByteCursor(base_ + off, len, big_);
  }

 private:
  const uint8_t *base_ = nullptr;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
  bool big_ = false;
  bool ok_ = true;
};

// Readers for parsers that walk a buffer by pointer: P moves towards END
// and never past it.  A value that does not fit gives 0 (or null) and moves
// P to END, so a sequence of reads can be tested once at the end.
inline uint64_t bytes_left(const uint8_t *p, const uint8_t *end) {
  return p < end ? static_cast<uint64_t>(end - p) : 0;
}

// P moved by N, but never past END.
inline const uint8_t *advance(const uint8_t *p, uint64_t n, const uint8_t *end) {
  if (p >= end || n >= static_cast<uint64_t>(end - p))
    return end;
  return p + n;
}

// An unsigned number of N (at most 8) bytes in the given byte order.
inline uint64_t take_uint(const uint8_t *&p, unsigned n, const uint8_t *end, bool big) {
  if (bytes_left(p, end) < n) {
    p = end;
    return 0;
  }
  uint64_t v = big ? load_be(p, n) : load_le(p, n);
  p += n;
  return v;
}

inline uint8_t take_u8(const uint8_t *&p, const uint8_t *end) {
  return static_cast<uint8_t>(take_uint(p, 1, end, false));
}

inline uint64_t take_uleb128(const uint8_t *&p, const uint8_t *end) {
  ByteCursor c(p, bytes_left(p, end));
  uint64_t v = c.uleb128();
  p += c.pos();
  return v;
}

inline int64_t take_sleb128(const uint8_t *&p, const uint8_t *end) {
  ByteCursor c(p, bytes_left(p, end));
  int64_t v = c.sleb128();
  p += c.pos();
  return v;
}

// A NUL-terminated string at P before END, or null when there is no NUL.
inline const char *take_cstr(const uint8_t *&p, const uint8_t *end) {
  const void *nul = p < end ? std::memchr(p, 0, bytes_left(p, end)) : nullptr;
  if (!nul) {
    p = end;
    return nullptr;
  }
  const char *s = reinterpret_cast<const char *>(p);
  p = static_cast<const uint8_t *>(nul) + 1;
  return s;
}

// The string at OFFSET of a string table of SIZE bytes, or null when the
// offset is outside the table or the string runs off its end.
inline const char *string_at(const char *table, uint64_t size, uint64_t offset) {
  if (!table || offset >= size)
    return nullptr;
  if (!std::memchr(table + offset, 0, size - offset))
    return nullptr;
  return table + offset;
}

}  // namespace xol_internal
