// Compressed sections: the ELF compression header and the "ZLIB" prefix,
// transparent inflation of compressed input sections, compression of
// output sections, and the whole-section reader.
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "libxol.h"

namespace {

// A size claimed by a header is held against the payload length times this before a buffer of that
// size is allocated, so a short section cannot ask for a huge block.
constexpr uint64_t kZlibMaxRatio = 1032;  // deflate cannot do better than this

// The ELF questions of D's target, or null for other formats.
const xol_elf_hooks *elf_hooks(const xol *d) {
  return d != nullptr ? xol_elf_hooks_of(d->target) : nullptr;
}

bool is_elf(const xol *d) { return elf_hooks(d) != nullptr; }

// A hook answer of 0 and a non-ELF descriptor both count as 64, so the 12-byte header layout is
// chosen only on an explicit 32.
unsigned elf_class_bits(const xol *d) {
  const xol_elf_hooks *h = elf_hooks(d);
  int bits = h != nullptr ? h->class_bits(d->target) : 0;
  return bits != 0 ? static_cast<unsigned>(bits) : 64;
}

// Whether SEC of D carries the ELF compression header.
bool has_elf_header(const xol *d, const asection *sec) {
  const xol_elf_hooks *h = elf_hooks(d);
  return h != nullptr && sec != nullptr && h->section_compressed(sec);
}

// Inflates the COUNT bytes at IN (one or more concatenated zlib streams)
// into exactly OUT_SIZE bytes at OUT.  Sizes are 64-bit; zlib is fed in
// chunks that fit its 32-bit counters.
bool decompress_contents(const unsigned char *in, uint64_t count, unsigned char *out,
                         uint64_t out_size) {
  z_stream strm;
  // Zeroed allocator fields make zlib use its own default allocator; inflateInit reads them, so
  // this must come first.
  memset(&strm, 0, sizeof strm);
  if (inflateInit(&strm) != Z_OK)
    return false;
  uint64_t in_left = count, out_left = out_size;
  const unsigned char *ip = in;
  unsigned char *op = out;
  int rc = Z_OK;
  bool ended = false;
  // With COUNT or OUT_SIZE zero the loop never runs, ended stays false and the call reports
  // failure.
  while (in_left > 0 && out_left > 0) {
    // For 5 GiB of input the first call is offered 4294967295 bytes; whatever zlib leaves unread
    // is offered again on the next turn, since only the used part is subtracted.
    uInt ain = in_left > UINT32_MAX ? UINT32_MAX : static_cast<uInt>(in_left);
    uInt aout = out_left > UINT32_MAX ? UINT32_MAX : static_cast<uInt>(out_left);
    strm.next_in = const_cast<Bytef *>(ip);
    strm.avail_in = ain;
    strm.next_out = op;
    strm.avail_out = aout;
    rc = inflate(&strm, Z_NO_FLUSH);
    uInt used_in = ain - strm.avail_in, used_out = aout - strm.avail_out;
    ip += used_in;
    in_left -= used_in;
    op += used_out;
    out_left -= used_out;
    // A stream that ends with input and output both left over is followed by another one. For
    // OUT_SIZE 100 and streams of 60 and 40 bytes, the first end leaves out_left at 40, the state
    // is reset and the second stream fills the rest. Clearing ended makes a cut-off second stream
    // count as a failure.
    if (rc == Z_STREAM_END) {
      ended = true;
      if (in_left == 0 || out_left == 0)
        break;
      if (inflateReset(&strm) != Z_OK) {
        rc = Z_DATA_ERROR;
        break;
      }
      ended = false;
      rc = Z_OK;
      continue;
    }
    ended = false;
    if (rc != Z_OK)
      break;
    // Without this test, a call that neither reads nor writes a byte would repeat forever.
    if (used_in == 0 && used_out == 0) {
      rc = Z_BUF_ERROR;
      break;
    }
  }
  inflateEnd(&strm);
  // Both conditions matter: a full buffer without a stream end, or a stream end with room left,
  // means the claimed size was wrong. Input left after the buffer is full and the stream has ended
  // is ignored.
  return ended && out_left == 0;
}

// Reads N bytes at OFFSET of SEC as stored, whatever its status: the
// compressed bytes of a section marked for inflation come from the file,
// held contents from memory, anything else through the section reader.
bool read_stored(xol *d, asection *sec, unsigned char *buf, uint64_t offset, uint64_t n) {
  switch (sec->compress_state) {
    case CSTAT_SIZED:
      // In this state size already holds the uncompressed size, so the stored bytes are bounded by
      // packed_size. Comparing N with the difference avoids the wrap-around that offset + n could
      // have.
      if (sec->contents_pos < 0 || offset > sec->packed_size || n > sec->packed_size - offset) {
        xol_set_error(xol_error_invalid_operation);
        return false;
      }
      return _xol_read_at(d, static_cast<uint64_t>(sec->contents_pos) + offset, buf, n);
    case CSTAT_HELD:
      // Here size counts the bytes at contents, compressed or not, so it is the right bound.
      if (sec->contents == nullptr || offset > sec->size || n > sec->size - offset) {
        xol_set_error(xol_error_invalid_operation);
        return false;
      }
      memcpy(buf, sec->contents + offset, n);
      return true;
    default:
      return xol_get_section_contents(d, sec, buf, static_cast<xol_file_ptr>(offset), n);
  }
}

bool zlib_prefix(const unsigned char *h) { return memcmp(h, "ZLIB", 4) == 0; }

// Writes the header at the start of BUF and sets the section's alignment to suit it. The layout is
// chosen by the same tests as xol_get_compression_header_size with a null section, which callers
// use to reserve 12 or 24 bytes; change both together or the header will overrun or leave a gap.
// Callers must save the old alignment first, because align_power is overwritten.
void write_header(xol *d, asection *sec, unsigned char *buf, xol_size_type usize,
                  unsigned int old_align_power) {
  if (is_elf(d) && (d->file_flags & XF_COMPRESS_WITH_HEADER)) {
    elf_hooks(d)->mark_section_compressed(sec, true);
    const xol_target *t = d->target;
    if (elf_class_bits(d) == 32) {
      t->write_u32(XOL_ELF_COMPRESS_ZLIB, buf);
      t->write_u32(usize, buf + 4);
      // The header stores the alignment in bytes, not as a power: power 4 is written as 16, and
      // xol_check_compression_header turns it back into 4.
      t->write_u32(uint64_t(1) << old_align_power, buf + 8);
      // The section now begins with a header of 4-byte words, so it needs 4-byte alignment itself;
      // the 64-bit header has 8-byte fields and gets power 3.
      sec->align_power = 2;
    } else {
      t->write_u32(XOL_ELF_COMPRESS_ZLIB, buf);
      // The reserved word, which puts the 8-byte size at offset 8.
      t->write_u32(0, buf + 4);
      t->write_u64(usize, buf + 8);
      t->write_u64(uint64_t(1) << old_align_power, buf + 16);
      sec->align_power = 3;
    }
  } else {
    if (is_elf(d))
      elf_hooks(d)->mark_section_compressed(sec, false);
    memcpy(buf, "ZLIB", 4);
    // This form stores the size big-endian whatever the target's byte order. It has no field for
    // the alignment, so the old power is dropped and readers of this form report 0.
    xol_putb64(usize, buf + 4);
    sec->align_power = 0;
  }
}

// Keeps the N bytes of heap buffer B, uncompressed, as SEC's contents; they
// move to the descriptor's arena so that they are released with it.
xol_size_type keep_uncompressed(xol *d, asection *sec, unsigned char *b, xol_size_type n) {
  // Frees B on both paths. SEC's size is left alone, so N must already equal it; a return of 0
  // means the allocation failed.
  unsigned char *copy = static_cast<unsigned char *>(xol_alloc(d, n));
  if (!copy) {
    free(b);
    return 0;
  }
  memcpy(copy, b, n);
  free(b);
  sec->contents = copy;
  sec->compress_state = CSTAT_NONE;
  return n;
}

// Compresses the N bytes of heap buffer B (owned from here on) into SEC.
// Returns the uncompressed size, or 0 on failure.
xol_size_type compress_section_contents(xol *d, asection *sec, unsigned char *b,
                                        xol_size_type n) {
  // A null section asks for the header that D would write, not the one SEC has now. 0 stands for
  // the "ZLIB" form, whose prefix and size take 4 + 8 = 12 bytes.
  int out_h = xol_get_compression_header_size(d, nullptr);
  if (out_h == 0)
    out_h = 12;
  int stored_h = 0;
  xol_size_type stored_usize = 0;
  unsigned int stored_apow = 0;
  bool compressed =
      xol_is_section_compressed_with_header(d, sec, &stored_h, &stored_usize, &stored_apow);
  if (compressed && stored_h < 0)
    XOL_FAIL();
  unsigned int old_apow = sec->align_power;

  // Data that is already compressed keeps its zlib payload and only changes header. Going from the
  // 12-byte to the 24-byte form with n = 112 gives z = 100 and new_size = 124.
  if (compressed) {
    uint64_t o = stored_h == 0 ? 12 : static_cast<uint64_t>(stored_h);
    if (n < o) {
      free(b);
      xol_set_error(xol_error_bad_value);
      return 0;
    }
    uint64_t z = n - o;
    uint64_t new_size = z + out_h;
    // When the new header would make the section larger than its plain data, it is inflated
    // instead: 124 bytes against a stored_usize of 120 takes this branch.
    if (new_size > stored_usize) {
      // For z = 100 the largest accepted claim is 100 * 1032 + 1032 = 104232 bytes.
      if (stored_usize > z * kZlibMaxRatio + kZlibMaxRatio) {
        free(b);
        xol_set_error(xol_error_bad_value);
        return 0;
      }
      unsigned char *u = static_cast<unsigned char *>(xol_alloc(d, stored_usize));
      if (!u) {
        free(b);
        return 0;
      }
      if (!decompress_contents(b + o, z, u, stored_usize)) {
        xol_release(d, u);
        free(b);
        xol_set_error(xol_error_bad_value);
        return 0;
      }
      free(b);
      sec->size = stored_usize;
      sec->contents = u;
      sec->align_power = stored_apow;
      // CSTAT_HELD says only that the SIZE bytes at contents are the ones to use; here they are
      // plain data, in the branches below compressed data.
      sec->compress_state = CSTAT_HELD;
      return stored_usize;
    }
    unsigned char *buf = static_cast<unsigned char *>(xol_alloc(d, new_size));
    if (!buf) {
      free(b);
      return 0;
    }
    sec->size = stored_usize;
    // The alignment passed on is the one from the old header, since SEC's own align_power
    // describes the compressed form.
    write_header(d, sec, buf, stored_usize, stored_apow);
    memmove(buf + out_h, b + o, z);
    free(b);
    sec->contents = buf;
    sec->size = new_size;
    sec->compress_state = CSTAT_HELD;
    return stored_usize;
  }

  uLong bound = compressBound(static_cast<uLong>(n));
  if (n > static_cast<xol_size_type>(UINT32_MAX))
    return keep_uncompressed(d, sec, b, n);  // beyond one-shot compress's counts
  // Leaves room for the header in front, so the payload is compressed straight into its final
  // place.
  unsigned char *buf = static_cast<unsigned char *>(xol_alloc(d, out_h + bound));
  if (!buf) {
    free(b);
    return 0;
  }
  // Goes in as the space behind the header and comes back as the compressed length.
  uLongf clen = bound;
  if (compress(buf + out_h, &clen, b, static_cast<uLong>(n)) != Z_OK) {
    xol_release(d, buf);
    free(b);
    xol_set_error(xol_error_bad_value);
    return 0;
  }
  // The header counts towards the result. With n = 100 and a 24-byte header, a payload of 76 gives
  // 100 and the plain bytes are kept, while 75 gives 99 and is used.
  if (out_h + clen >= n) {
    xol_release(d, buf);
    return keep_uncompressed(d, sec, b, n);
  }
  // Written only once the result is accepted, because write_header also changes SEC's alignment
  // and compression mark, which must stay as they are when the plain bytes are kept.
  write_header(d, sec, buf, n, old_apow);
  free(b);
  sec->contents = buf;
  sec->size = out_h + clen;
  sec->compress_state = CSTAT_HELD;
  return n;
}

}  // namespace

extern "C" {

// Answers two questions: with SEC null, the size of the header D would write; otherwise the size
// of the one SEC carries. 0 also covers the "ZLIB" form, for which callers put in 12 themselves.
XOL_API int xol_get_compression_header_size(xol *d, asection *sec) {
  if (!is_elf(d))
    return 0;
  if (sec == nullptr) {
    if (!(d->file_flags & XF_COMPRESS_WITH_HEADER))
      return 0;
  } else if (!has_elf_header(d, sec)) {
    return 0;
  }
  return elf_class_bits(d) == 32 ? 12 : 24;
}

// CONTENTS must hold the full header, 12 or 24 bytes by class. The two results are set only when
// true is returned.
XOL_API bool xol_check_compression_header(xol *d, const unsigned char *contents,
                                          asection *sec, xol_size_type *uncompressed_size,
                                          unsigned int *uncompressed_align_power) {
  if (!has_elf_header(d, sec))
    return false;
  const xol_target *t = d->target;
  uint64_t type, size, align;
  if (elf_class_bits(d) == 32) {
    type = t->read_u32(contents);
    size = t->read_u32(contents + 4);
    align = t->read_u32(contents + 8);
  } else {
    type = t->read_u32(contents);
    size = t->read_u64(contents + 8);
    align = t->read_u64(contents + 16);
  }
  // A power of two shares no bit with itself minus one: 16 passes and gives power 4, 24 & 23 is 16
  // and is refused. Zero passes too and is reported as power 0.
  if (type != XOL_ELF_COMPRESS_ZLIB || (align & (align - 1)) != 0)
    return false;
  *uncompressed_size = size;
  *uncompressed_align_power = align ? static_cast<unsigned>(__builtin_ctzll(align)) : 0;
  return true;
}

// SEC must still have its uncompressed size and original alignment, as both go into the header.
// The call replaces align_power, so running it twice would record the wrong alignment.
XOL_API void xol_update_compression_header(xol *d, unsigned char *contents, asection *sec) {
  if (!(d->file_flags & XF_COMPRESS_DEBUG))
    XOL_FAIL();
  write_header(d, sec, contents, sec->size, sec->align_power);
}

// Probes SEC without changing it. True with a header size of 0 means the "ZLIB" form, and true
// with -1 means SEC is marked as compressed but its header is not valid, so callers must test the
// size as well as the result. False also covers a failed read.
XOL_API bool xol_is_section_compressed_with_header(xol *d, asection *sec,
                                                   int *compression_header_size,
                                                   xol_size_type *uncompressed_size,
                                                   unsigned int *uncompressed_align_power) {
  int h = xol_get_compression_header_size(d, sec);
  if (h > 24)
    XOL_FAIL();
  unsigned char header[24];
  *uncompressed_align_power = 0;
  *uncompressed_size = sec->size;
  *compression_header_size = h;
  if (!read_stored(d, sec, header, 0, h ? static_cast<unsigned>(h) : 12))
    return false;
  if (h > 0) {
    if (!xol_check_compression_header(d, header, sec, uncompressed_size,
                                      uncompressed_align_power))
      *compression_header_size = -1;
    return true;
  }
  if (!zlib_prefix(header))
    return false;
  // Byte 4 is the top byte of the big-endian size, which is 0 for sizes below 2^56. A printable
  // character there means a string table whose first string merely begins with "ZLIB".
  if (sec->name && strcmp(sec->name, ".debug_str") == 0 &&
      (_sch_istable[header[4]] & CCLASS_PRINT))
    return false;
  *uncompressed_size = xol_getb64(header + 4);
  return true;
}

XOL_API bool xol_is_section_compressed(xol *d, asection *sec) {
  int h;
  xol_size_type usize;
  unsigned int apow;
  return xol_is_section_compressed_with_header(d, sec, &h, &usize, &apow) && h >= 0 &&
         usize > 0;
}

// Makes SEC present its uncompressed size while the bytes stay in the file; the inflation happens
// later, in full_contents_made. It works only on a section with no contents loaded and no status
// set, so a second call fails.
XOL_API bool xol_init_section_decompress_status(xol *d, asection *sec) {
  int h = xol_get_compression_header_size(d, sec);
  if (h > 24)
    XOL_FAIL();
  unsigned char header[24];
  if (sec->raw_size != 0 || sec->contents || sec->compress_state != CSTAT_NONE ||
      !xol_get_section_contents(d, sec, header, 0, h ? static_cast<unsigned>(h) : 12)) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  xol_size_type usize;
  unsigned int apow = 0;
  if (h == 0) {
    if (!zlib_prefix(header)) {
      xol_set_error(xol_error_wrong_format);
      return false;
    }
    usize = xol_getb64(header + 4);
  } else if (!xol_check_compression_header(d, header, sec, &usize, &apow)) {
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  // No zlib stream inflates beyond this; a larger claim is a damaged header.
  uint64_t payload = sec->size - (h ? h : 12);
  // With a payload of 100, a claim of 105263 passes (quotient 101) and 105264 is refused (quotient
  // 102).
  if (usize / kZlibMaxRatio > payload + 1) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  // The stored size has to be saved before size is overwritten; read_stored and full_contents_made
  // depend on it.
  sec->packed_size = sec->size;
  sec->size = usize;
  sec->align_power = apow;
  sec->compress_state = CSTAT_SIZED;
  return true;
}

XOL_API bool xol_init_section_compress_status(xol *d, asection *sec) {
  if (d->direction != xol_read_direction || sec->size == 0 || sec->raw_size != 0 ||
      sec->contents || sec->compress_state != CSTAT_NONE) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  // The null pointer makes the reader allocate a heap buffer, which compress_section_contents then
  // takes over and frees.
  unsigned char *buf = nullptr;
  if (!xol_get_full_section_contents(d, sec, &buf))
    return false;
  return compress_section_contents(d, sec, buf, sec->size) != 0;
}

// Takes ownership of BUFFER, which must come from the heap and hold SEC's size in bytes; it is
// freed on the refusal path too, so the caller must not touch it afterwards.
XOL_API bool xol_compress_section(xol *d, asection *sec, unsigned char *buffer) {
  if (d->direction != xol_write_direction || sec->size == 0 || sec->contents ||
      sec->packed_size != 0 || sec->compress_state != CSTAT_NONE) {
    free(buffer);
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  return compress_section_contents(d, sec, buffer, sec->size) != 0;
}

namespace {

// The cases of xol_get_full_section_contents other than stored bytes read
// into the caller's buffer: SZ (non-zero) bytes into *PTR or a new buffer.
[[gnu::noinline]] bool full_contents_made(xol *d, asection *sec, unsigned char **ptr,
                                          xol_size_type sz) {
  unsigned char *p = *ptr;
  switch (sec->compress_state) {
    // The caller has already dealt with a supplied buffer in this state, so *PTR is null here and
    // a new one is made.
    case CSTAT_NONE: {
      xol_size_type filesize = xol_get_file_size(d);
      // Catches a damaged size before allocating for it. A file size of 0 skips the test, as do
      // sections made by the linker or without contents.
      if (filesize != 0 && sz > filesize && !(sec->flags & SF_LINKER_CREATED) &&
          (sec->flags & SF_HAS_CONTENTS) && d->target->file_flavour != xol_target_mmo_flavour) {
        _xol_error_handler(_("error: %pB(%pA) section size (%#lx bytes) is larger than "
                             "file size (%#lx bytes)"),
                           d, sec, static_cast<unsigned long>(sz),
                           static_cast<unsigned long>(filesize));
        xol_set_error(xol_error_no_memory);
        return false;
      }
      p = static_cast<unsigned char *>(xol_malloc(sz));
      if (!p) {
        _xol_error_handler(_("error: %pB(%pA) is too large (%#lx bytes)"), d, sec,
                           static_cast<unsigned long>(sz));
        xol_set_error(xol_error_no_memory);
        return false;
      }
      if (!xol_get_section_contents(d, sec, p, 0, sz)) {
        free(p);
        return false;
      }
      *ptr = p;
      return true;
    }

    case CSTAT_SIZED: {
      xol_size_type packed = sec->packed_size;
      int h = xol_get_compression_header_size(d, sec);
      uint64_t off = h ? static_cast<uint64_t>(h) : 12;
      // Keeps packed - off from wrapping below.
      if (packed < off) {
        xol_set_error(xol_error_bad_value);
        return false;
      }
      // The claimed size must be one the compressed bytes can inflate to.
      if (sz / kZlibMaxRatio > packed - off + 1) {
        xol_set_error(xol_error_bad_value);
        return false;
      }
      xol_size_type filesize = xol_get_file_size(d);
      // The stored size is compared with the file, not SZ, which may rightly be larger than the
      // file once inflated.
      if (filesize != 0 && packed > filesize) {
        xol_set_error(xol_error_file_truncated);
        return false;
      }
      unsigned char *raw = static_cast<unsigned char *>(xol_malloc(packed));
      if (!raw)
        return false;
      if (!read_stored(d, sec, raw, 0, packed)) {
        free(raw);
        return false;
      }
      // Remembers who owns the output, so that a failure frees a buffer made here but never the
      // caller's.
      bool allocated = false;
      if (!p) {
        p = static_cast<unsigned char *>(xol_malloc(sz));
        if (!p) {
          free(raw);
          return false;
        }
        allocated = true;
      }
      if (!decompress_contents(raw + off, packed - off, p, sz)) {
        xol_set_error(xol_error_bad_value);
        if (allocated)
          free(p);
        free(raw);
        return false;
      }
      free(raw);
      *ptr = p;
      return true;
    }

    case CSTAT_HELD:
      if (!sec->contents)
        return false;
      if (!p) {
        p = static_cast<unsigned char *>(xol_malloc(sz));
        if (!p)
          return false;
      }
      // The caller may pass the section's own contents as the buffer, and memcpy must not be given
      // overlapping ranges.
      if (p != sec->contents)
        memcpy(p, sec->contents, sz);
      *ptr = p;
      return true;

    default:
      XOL_FAIL();
  }
}

}  // namespace

XOL_API bool xol_get_full_section_contents(xol *d, asection *sec, unsigned char **ptr) {
  xol_size_type sz = _xol_section_contents_limit(d, sec);
  // Nothing to read: a caller's buffer stays the caller's (and stays
  // where it is), none is made.
  if (sz == 0)
    return true;
  // Stored bytes into the caller's buffer, the common case: the span is
  // the whole of the contents, so it needs no range check.
  if (*ptr && sec->compress_state == CSTAT_NONE)
    return _xol_read_section_span(d, sec, *ptr, 0, sz);
  return full_contents_made(d, sec, ptr, sz);
}

// Leaving CSTAT_SIZED in place would make later reads go back to the file and inflate again
// instead of using CONTENTS. The pointer is kept, not copied, so it must outlive its use by the
// section.
XOL_API void xol_cache_section_contents(asection *sec, void *contents) {
  if (sec->compress_state == CSTAT_SIZED)
    sec->compress_state = CSTAT_HELD;
  sec->contents = static_cast<unsigned char *>(contents);
  sec->flags |= SF_IN_MEMORY;
}

// Predicts the size that xol_convert_section_contents produces. Both make the same tests in the
// same order and must be changed together.
XOL_API xol_size_type xol_convert_section_size(xol *ixol, asection *isec, xol *oxol,
                                               xol_size_type size) {
  if (!is_elf(ixol) || !is_elf(oxol) || elf_class_bits(ixol) == elf_class_bits(oxol))
    return size;
  if (isec->name && strncmp(isec->name, ".note.gnu.property", 18) == 0)
    return elf_hooks(ixol)->property_note_size(ixol, oxol);
  if ((ixol->file_flags & XF_DECOMPRESS_DEBUG) || !has_elf_header(ixol, isec))
    return size;
  // Only the header changes size, 12 bytes for 32-bit and 24 for 64-bit: a 112-byte section
  // becomes 124 bytes, and the reverse.
  return elf_class_bits(ixol) == 32 ? size + 12 : size - 12;
}

// May replace *PTR, which must therefore be a heap buffer; after success the caller has to use the
// new pointer and size. True with nothing changed means no conversion was needed.
XOL_API bool xol_convert_section_contents(xol *ixol, asection *isec, xol *oxol,
                                          unsigned char **ptr, xol_size_type *ptr_size) {
  if (!is_elf(ixol) || !is_elf(oxol) || elf_class_bits(ixol) == elf_class_bits(oxol))
    return true;
  if (isec->name && strncmp(isec->name, ".note.gnu.property", 18) == 0) {
    elf_hooks(ixol)->convert_property_note(ixol, isec, oxol, ptr, ptr_size);
    return *ptr != nullptr;
  }
  if ((ixol->file_flags & XF_DECOMPRESS_DEBUG) || !has_elf_header(ixol, isec))
    return true;
  int ih = xol_get_compression_header_size(ixol, isec);
  xol_size_type size = _xol_section_contents_limit(ixol, isec);
  unsigned opb = xol_octets_per_byte(ixol, isec);
  if (opb)
    size /= opb;
  if (size < static_cast<xol_size_type>(ih) || (ih != 12 && ih != 24))
    return false;
  unsigned char *contents = *ptr;
  xol_size_type usize;
  unsigned int apow;
  if (!xol_check_compression_header(ixol, contents, isec, &usize, &apow))
    return false;
  const xol_target *t = oxol->target;
  if (ih == 12) {
    // The header grows by 12 bytes, so the data moves to a new buffer, and the old one is freed
    // only after the copy.
    unsigned char *n = static_cast<unsigned char *>(xol_malloc(size + 12));
    if (!n)
      return false;
    t->write_u32(XOL_ELF_COMPRESS_ZLIB, n);
    t->write_u32(0, n + 4);
    t->write_u64(usize, n + 8);
    t->write_u64(uint64_t(1) << apow, n + 16);
    memcpy(n + 24, contents + 12, size - 12);
    free(contents);
    *ptr = n;
    *ptr_size = size + 12;
  } else {
    // The shorter header fits in place. Its fields were read into usize and apow above, so
    // overwriting them loses nothing.
    t->write_u32(XOL_ELF_COMPRESS_ZLIB, contents);
    t->write_u32(usize, contents + 4);
    t->write_u32(uint64_t(1) << apow, contents + 8);
    // Source and destination overlap when the payload is over 12 bytes, hence memmove.
    memmove(contents + 12, contents + 24, size - 24);
    *ptr_size = size - 12;
  }
  return true;
}

}  // extern "C"
