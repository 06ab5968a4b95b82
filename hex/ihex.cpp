// The Intel Hex target.
#include "hex/hex-internal.h"

#include <cstdlib>

#include <cstdio>
#include <cstring>

using namespace xol_hex;

namespace {

using ihex_private_data = hex_block_list;

// The cast holds only once ihex_mkobject or ihex_object_p has hung a zeroed list on the
// descriptor; the zeroed list is an empty one.
ihex_private_data *ihex_data(xol *d) { return static_cast<ihex_private_data *>(d->backend_data); }

// Reads one byte; false at end of file or on error (the error code tells).
bool read_char(xol *d, char *c) { return xol_bread(c, 1, d) == 1; }

// Reads N bytes; false on a short read.
bool read_chars(xol *d, char *buf, uint64_t n) {
  // The count is compared as signed, so a negative error return fails just as a short one does.
  return xol_bread(buf, n, d) == static_cast<int64_t>(n);
}

void ihex_bad_byte(xol *d, unsigned line, int c) {
  char text[8];
  describe_char(c, text);
  _xol_error_handler(_("%pB:%d: unexpected character `%s' in Intel Hex file"), d, line, text);
  xol_set_error(xol_error_bad_value);
}

// hex_byte takes a non-digit as 99 without complaint, so the scan runs each piece of a record
// through here before decoding it. The first bad character is reported and ends the check.
bool check_hex(xol *d, unsigned line, const char *buf, uint64_t n) {
  for (uint64_t i = 0; i < n; i++)
    if (!is_hex_digit(buf[i])) {
      ihex_bad_byte(d, line, buf[i]);
      return false;
    }
  return true;
}

// The result is false every time, so callers can report and set their failure flag in one
// expression, as ihex_scan does with its negation.
bool report_bad_value(const char *msg, xol *d, unsigned line) {
  _xol_error_handler(msg, d, line);
  xol_set_error(xol_error_bad_value);
  return false;
}

// Walks the file once, checking each record and turning runs of adjoining data records into
// sections. No data bytes are kept: a section remembers only its address, size and the file
// position of its first record, from which ihex_read_section decodes later. Reaching the end of
// the file without an end record also counts as success.
bool ihex_scan(xol *d) {
  if (xol_seek(d, 0, SEEK_SET) != 0)
    return false;
  xol_vma start = 0, segbase = 0, extbase = 0;
  asection *sec = nullptr;
  unsigned line = 1;
  char *buf = nullptr;
  uint64_t bufsize = 0;
  bool ok = false;
  while (true) {
    char c;
    // The error code is cleared first because a failed read is judged by it below: a truncation
    // error means a normal end of file, and a stale code would mislead that test.
    xol_set_error(xol_error_no_error);
    if (!read_char(d, &c)) {
      ok = xol_get_error() == xol_error_file_truncated;
      break;
    }
    if (c == '\r')
      continue;
    if (c == '\n') {
      line++;
      continue;
    }
    if (c != ':') {
      ihex_bad_byte(d, line, c);
      break;
    }
    // One character, the colon, has been read already, so stepping back one gives the start of the
    // record. ihex_read_section expects to find the colon there.
    xol_file_ptr pos = xol_tell(d) - 1;
    char hdr[8];
    if (!read_chars(d, hdr, 8) || !check_hex(d, line, hdr, 8))
      break;
    unsigned len = hex_byte(hdr);
    unsigned addr = (hex_byte(hdr + 2) << 8) | hex_byte(hdr + 4);
    unsigned type = hex_byte(hdr + 6);
    // Two digits for each data byte plus two for the checksum, so even an empty record needs room
    // for 2 characters.
    uint64_t chars = len * 2u + 2;
    if (chars > bufsize) {
      free(buf);
      buf = static_cast<char *>(xol_malloc(chars));
      if (!buf) {
        bufsize = 0;
        break;
      }
      bufsize = chars;
    }
    if (!read_chars(d, buf, chars) || !check_hex(d, line, buf, chars))
      break;
    unsigned sum = len + (addr >> 8) + (addr & 0xff) + type;
    for (unsigned i = 0; i < len; i++)
      sum += hex_byte(buf + 2 * i);
    unsigned found = hex_byte(buf + 2 * len);
    // The checksum is the two's complement of the low byte of the sum. For :0300300002337A1E the
    // bytes add up to 0xE2, and 0x100 - 0xE2 is 0x1E. The outer mask turns 0x100 into 0 when the
    // low byte of the sum is already 0.
    unsigned expected = (0x100 - (sum & 0xff)) & 0xff;
    if (found != expected) {
      _xol_error_handler(_("%pB:%u: bad checksum in Intel Hex file (expected %u, found %u)"), d,
                         line, expected, found);
      xol_set_error(xol_error_bad_value);
      break;
    }
    // Gives the I-th big-endian 16-bit word of the data, each word taking four digits. The length
    // checks in the cases below must come before its use, since they ensure that the digits belong
    // to the data.
    auto value16 = [&](unsigned i) { return (hex_byte(buf + 4 * i) << 8) | hex_byte(buf + 4 * i + 2); };
    bool failed = false;
    switch (type) {
      case 0: {
        // Both bases count, whichever record set them last: a type 4 value of 0x0800 and an
        // address of 0x0100 give 0x08000100.
        xol_vma where = extbase + segbase + addr;
        // A record that starts just where the current section ends extends it. Otherwise a
        // non-empty record opens a new section, and an empty one changes nothing.
        if (sec && sec->vma + sec->size == where) {
          sec->size += len;
        } else if (len != 0) {
          char secbuf[32];
          snprintf(secbuf, sizeof secbuf, ".sec%u", d->section_count + 1);
          char *name = static_cast<char *>(xol_alloc(d, strlen(secbuf) + 1));
          if (!name) {
            failed = true;
            break;
          }
          strcpy(name, secbuf);
          sec = xol_make_section_with_flags(d, name, SF_HAS_CONTENTS | SF_LOAD | SF_ALLOC);
          if (!sec) {
            failed = true;
            break;
          }
          sec->vma = sec->lma = where;
          sec->size = len;
          sec->contents_pos = pos;
        }
        break;
      }
      // The end record stops the scan at once, and whatever follows it is not read. Its address
      // field serves as the start address only if no earlier record gave a nonzero one.
      case 1:
        free(buf);
        if (start == 0)
          start = addr;
        d->start_address = start;
        return true;
      case 2:
        if (len != 2) {
          failed = !report_bad_value(_("%pB:%u: bad extended address record length in Intel Hex file"), d, line);
          break;
        }
        segbase = static_cast<xol_vma>(value16(0)) << 4;
        // Any record other than data ends the current section, even if the next data would adjoin
        // it. ihex_read_section depends on this, as it rejects other record types inside a
        // section.
        sec = nullptr;
        break;
      case 3:
        if (len != 4) {
          failed = !report_bad_value(_("%pB:%u: bad extended start address length in Intel Hex file"), d, line);
          break;
        }
        // Segment and offset combine as on the 8086: 1234:5678 gives 0x12340 + 0x5678 = 0x179B8.
        start += (static_cast<xol_vma>(value16(0)) << 4) + value16(1);
        sec = nullptr;
        break;
      case 4:
        if (len != 2) {
          failed = !report_bad_value(_("%pB:%u: bad extended linear address record length in Intel Hex file"), d, line);
          break;
        }
        extbase = static_cast<xol_vma>(value16(0)) << 16;
        sec = nullptr;
        break;
      case 5:
        if (len != 2 && len != 4) {
          failed = !report_bad_value(_("%pB:%u: bad extended linear start address length in Intel Hex file"), d, line);
          break;
        }
        // The two-byte form carries only the upper half and is added to the value so far; the
        // four-byte form is a whole address and replaces it.
        if (len == 2)
          start += static_cast<xol_vma>(value16(0)) << 16;
        else
          start = (static_cast<xol_vma>(value16(0)) << 16) + value16(1);
        sec = nullptr;
        break;
      default:
        _xol_error_handler(_("%pB:%u: unrecognized ihex type %u in Intel Hex file"), d, line, type);
        xol_set_error(xol_error_bad_value);
        failed = true;
        break;
    }
    // The breaks inside the switch leave only the switch, so this flag carries the failure out to
    // the loop.
    if (failed)
      break;
  }
  free(buf);
  if (ok)
    d->start_address = start;
  return ok;
}

// Judges the file by its first nine characters: a colon, eight hex digits and a record type of at
// most 5. Failing that, the error is wrong format, so the file is merely not of this kind. Once
// they pass, ihex_scan reads the whole file and malformed records are reported as bad values.
xol_cleanup_routine ihex_object_p(xol *d) {
  if (xol_seek(d, 0, SEEK_SET) != 0)
    return nullptr;
  char b[9];
  xol_set_error(xol_error_no_error);
  if (!read_chars(d, b, 9)) {
    // A file shorter than nine characters is of another format; other read errors keep their own
    // code.
    if (xol_get_error() == xol_error_file_truncated)
      xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  bool good = b[0] == ':';
  for (int i = 1; good && i < 9; i++)
    good = is_hex_digit(b[i]);
  if (!good || hex_byte(b + 7) > 5) {
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  void *old = d->backend_data;
  auto *p = static_cast<ihex_private_data *>(xol_zalloc(d, sizeof(ihex_private_data)));
  if (!p)
    return nullptr;
  d->backend_data = p;
  if (!ihex_scan(d)) {
    xol_release(d, p);
    // The descriptor gets back the data it had before this attempt.
    d->backend_data = old;
    return nullptr;
  }
  return _xol_void_xol;
}

// Decodes the section's records into its cache.  The decoder never stores
// past the section's size, even if the file changed since it was scanned.
bool ihex_read_section(xol *d, asection *sec, unsigned char *contents) {
  if (xol_seek(d, sec->contents_pos, SEEK_SET) != 0)
    return false;
  uint64_t got = 0;
  char *buf = nullptr;
  uint64_t bufsize = 0;
  bool ok = false;
  while (got < sec->size) {
    char c;
    xol_set_error(xol_error_no_error);
    if (!read_char(d, &c)) {
      if (xol_get_error() == xol_error_file_truncated) {
        _xol_error_handler(_("%pB: bad section length in ihex_read_section"), d);
        xol_set_error(xol_error_bad_value);
      }
      goto done;
    }
    if (c == '\r' || c == '\n')
      continue;
    XOL_ASSERT(c == ':');
    char hdr[8];
    if (!read_chars(d, hdr, 8))
      goto done;
    unsigned len = hex_byte(hdr);
    unsigned type = hex_byte(hdr + 6);
    // The scan closes a section at each non-data record, so another type here means that the file
    // no longer matches what was scanned.
    if (type != 0) {
      _xol_error_handler(_("%pB: internal error in ihex_read_section"), d);
      xol_set_error(xol_error_bad_value);
      goto done;
    }
    if (len * 2u + 2 > bufsize) {
      free(buf);
      bufsize = len * 2u + 2;
      buf = static_cast<char *>(xol_malloc(bufsize));
      if (!buf)
        goto done;
    }
    if (!read_chars(d, buf, len * 2u))
      goto done;
    // The loop condition keeps GOT below the size, so the subtraction cannot wrap.
    if (len > sec->size - got) {
      _xol_error_handler(_("%pB: bad section length in ihex_read_section"), d);
      xol_set_error(xol_error_bad_value);
      goto done;
    }
    for (unsigned i = 0; i < len; i++)
      contents[got++] = static_cast<unsigned char>(hex_byte(buf + 2 * i));
    // The last record's checksum is left unread, since nothing after the section's data is needed.
    if (got >= sec->size)
      break;
    // Steps over the checksum, which the scan has already verified. The buffer has room for at
    // least these two characters, whatever the record length.
    if (!read_chars(d, buf, 2))
      goto done;
  }
  ok = true;
done:
  free(buf);
  return ok;
}

bool ihex_get_section_contents(xol *d, asection *sec, void *buffer, xol_file_ptr offset,
                               xol_size_type count) {
  return read_through_cache(d, sec, buffer, static_cast<uint64_t>(offset), count,
                            ihex_read_section);
}

bool ihex_mkobject(xol *d) {
  auto *p = static_cast<ihex_private_data *>(xol_zalloc(d, sizeof(ihex_private_data)));
  if (!p)
    return false;
  d->backend_data = p;
  return true;
}

bool ihex_set_section_contents(xol *d, asection *sec, const void *data, xol_file_ptr offset,
                               xol_size_type count) {
  // Sections that are not loaded have no place in the output, so writing them succeeds and stores
  // nothing.
  if (count == 0 || !loadable(sec))
    return true;
  // Blocks are placed by load address, not by the address the section runs at.
  return store_block(d, ihex_data(d), data, sec->lma + static_cast<uint64_t>(offset), count);
}

// COUNT must be at most 255 and ADDR must fit 16 bits, as the record's fields are that wide. DATA
// may be null when COUNT is 0.
bool ihex_write_record(xol *d, unsigned count, unsigned addr, unsigned type,
                       const unsigned char *data) {
  // Colon and eight header digits, two digits for each of up to 255 bytes, then two checksum
  // digits, CR and LF.
  char buf[9 + 255 * 2 + 4];
  char *p = buf;
  *p++ = ':';
  unsigned sum = count + (addr >> 8) + (addr & 0xff) + type;
  auto put = [&](unsigned v) {
    *p++ = hex_upper(v >> 4);
    *p++ = hex_upper(v);
  };
  put(count);
  put((addr >> 8) & 0xff);
  put(addr & 0xff);
  put(type);
  for (unsigned i = 0; i < count; i++) {
    put(data[i]);
    sum += data[i];
  }
  put((0x100 - (sum & 0xff)) & 0xff);
  *p++ = '\r';
  *p++ = '\n';
  return write_all(d, buf, static_cast<uint64_t>(p - buf));
}

// Walks the sorted blocks and cuts them into data records of at most 16 bytes. SEGBASE and EXTBASE
// mirror the bases a reader would hold at that point, so a base record is written only when the
// next address falls outside their 64K window.
bool ihex_write_object_contents(xol *d) {
  uint64_t segbase = 0, extbase = 0;
  for (hex_data_block *b = ihex_data(d)->head; b; b = b->next) {
    // Sign-extended 32-bit addresses are accepted as well: 0xffffffff80000000 is written as
    // 0x80000000.
    if (b->where >= 0x100000000ull && b->where < 0xffffffff80000000ull) {
      _xol_error_handler(_("%pB 64-bit address %#lx out of range for Intel Hex file"), d,
                         static_cast<unsigned long>(b->where));
      xol_set_error(xol_error_bad_value);
      return false;
    }
    uint64_t where = b->where & 0xffffffffu;
    const unsigned char *p = b->data;
    uint64_t count = b->size;
    while (count > 0) {
      unsigned now = count > 16 ? 16 : static_cast<unsigned>(count);
      // The comparisons run in this order so that the unsigned subtractions cannot wrap.
      if (where < extbase || where - extbase < segbase || where - extbase - segbase > 0xffff) {
        unsigned char addr[2];
        // Below 1 MB, and while no linear base is in force, a segment record does. For 0x12345
        // SEGBASE becomes 0x10000, the record holds the bytes 10 00, and the data record's address
        // is 0x2345.
        if (extbase == 0 && where <= 0xfffff) {
          segbase = where & 0xf0000;
          addr[0] = static_cast<unsigned char>(segbase >> 12);
          addr[1] = 0;
          if (!ihex_write_record(d, 2, 0, 2, addr))
            return false;
        } else {
          // Readers such as ihex_scan add both bases, so an old segment base must be set to zero
          // before a linear one takes over.
          if (segbase != 0) {
            addr[0] = addr[1] = 0;
            if (!ihex_write_record(d, 2, 0, 2, addr))
              return false;
            segbase = 0;
          }
          extbase = where & 0xffff0000u;
          if (where > extbase + 0xffff) {
            // Cannot happen: the window always covers WHERE.
            xol_set_error(xol_error_bad_value);
            return false;
          }
          addr[0] = static_cast<unsigned char>(extbase >> 24);
          addr[1] = static_cast<unsigned char>(extbase >> 16);
          if (!ihex_write_record(d, 2, 0, 4, addr))
            return false;
        }
      }
      uint64_t rec_addr = where - (extbase + segbase);
      // A record may not run past its 64K window. At 0xFFF8 with 16 bytes to go only 8 are
      // written, and the next pass opens a new window for the rest.
      if (rec_addr + now > 0x10000)
        now = static_cast<unsigned>(0x10000 - rec_addr);
      if (!ihex_write_record(d, now, static_cast<unsigned>(rec_addr), 0, p))
        return false;
      // Addresses wrap at 32 bits, as the format's address space does.
      where = (where + now) & 0xffffffffu;
      p += now;
      count -= now;
    }
  }
  // Zero stands for no start address, as it does in ihex_scan, so no record is written for it.
  if (d->start_address != 0) {
    xol_vma start = d->start_address;
    unsigned char s[4];
    // An address below 1 MB goes out as segment and offset: 0x179B8 becomes 1000:79B8, which
    // ihex_scan adds up to the same value.
    if (start <= 0xfffff) {
      unsigned cs = static_cast<unsigned>((start & 0xf0000) >> 4);
      unsigned ip = static_cast<unsigned>(start & 0xffff);
      s[0] = static_cast<unsigned char>(cs >> 8);
      s[1] = static_cast<unsigned char>(cs);
      s[2] = static_cast<unsigned char>(ip >> 8);
      s[3] = static_cast<unsigned char>(ip);
      if (!ihex_write_record(d, 4, 0, 3, s))
        return false;
    } else {
      uint32_t v = static_cast<uint32_t>(start);
      s[0] = static_cast<unsigned char>(v >> 24);
      s[1] = static_cast<unsigned char>(v >> 16);
      s[2] = static_cast<unsigned char>(v >> 8);
      s[3] = static_cast<unsigned char>(v);
      if (!ihex_write_record(d, 4, 0, 5, s))
        return false;
    }
  }
  // The end record comes out as :00000001FF.
  return ihex_write_record(d, 0, 0, 1, nullptr);
}

// A failure with the unknown architecture still succeeds (the default
// record is in place).
bool ihex_set_arch_mach(xol *d, int arch, unsigned long mach) {
  return xol_default_set_arch_mach(d, arch, mach) || arch == xol_arch_unknown;
}

int ihex_sizeof_headers(xol *, xol_link_context *) { return 0; }

}  // namespace

// constinit requires the table to be built at compile time, so it is ready before any start-up
// code runs. Operations not set here keep what the stub or the generic link set gives them.
extern "C" XOL_API constinit const xol_target ihex_vec = [] {
  xol_target t = xol_internal::stub_target("ihex", xol_target_ihex_flavour, XOL_ENDIAN_UNKNOWN,
                                           XOL_ENDIAN_UNKNOWN, 0, 0x103u, 0, ' ', 16, 0);
  t.recognise_object = ihex_object_p;
  t.start_object = ihex_mkobject;
  // An archive can be started and written, but no member header (so only
  // an empty one).
  t.start_archive = _xol_generic_mkarchive;
  t.write_archive = _xol_write_archive_contents;
  t.write_object = ihex_write_object_contents;
  t.read_section_contents = ihex_get_section_contents;
  t.write_section_contents = ihex_set_section_contents;
  t.set_machine = ihex_set_arch_mach;
  t.header_size = ihex_sizeof_headers;
  xol_internal::use_generic_link_ops(t);
  return t;
}();
