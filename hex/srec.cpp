// Motorola S-record targets: srec_vec, and symbolsrec_vec for files that
// begin with a "$$" symbol block.
#include "hex/hex-internal.h"

#include <cstdlib>

#include <cstdio>
#include <cstring>

using namespace xol_hex;

// Reads and writes S-record text, with or without a leading symbol block. Recognition scans the
// file once, verifies the checksums of data and end records, and turns runs of adjoining data
// records into sections that remember the file position of their first record; srec_read_section
// decodes the bytes later, when contents are asked for. On output, srec_set_section_contents
// stores blocks and widens the record type where addresses need it, and the records are produced
// when the object is written. Symbols, blocks and record type share the descriptor's
// srec_private_data, so srec_mkobject must run before either path.
extern "C" XOL_API uint32_t _xol_srec_len = 16;
// Nonzero makes srec_set_section_contents pick type 3, with four address bytes, however low the
// addresses are.
extern "C" XOL_API int32_t _xol_srec_forceS3 = 0;

namespace {

struct srec_symbol_record {
  srec_symbol_record *next;
  const char *name;
  xol_vma value;
};

struct srec_private_data {
  hex_block_list blocks;
  // Data record type for output, 1 to 3. It starts at 1 and storing contents never lowers it, so
  // one address width serves all data records of the file.
  int type;
  srec_symbol_record *symbols;
  // Last entry of the list, so that new_symbol can append without a walk and the list stays in
  // file order.
  srec_symbol_record *symtail;
  // Array built by the first srec_canonicalize_symtab call that finds symbols, then kept so that
  // later calls hand out the same pointers.
  asymbol *csymbols;
};

srec_private_data *srec_data(xol *d) { return static_cast<srec_private_data *>(d->backend_data); }

bool read_char(xol *d, char *c) { return xol_bread(c, 1, d) == 1; }
// A short read counts as failure, so callers never look at a partly filled buffer.
bool read_chars(xol *d, char *buf, uint64_t n) {
  return xol_bread(buf, n, d) == static_cast<int64_t>(n);
}

// Address bytes of a record type; 0 for types without an address field.
unsigned address_bytes(char type) {
  switch (type) {
    case '0': case '1': case '5': case '9': return 2;
    case '2': case '8': return 3;
    case '3': case '7': return 4;
    default: return 0;
  }
}

// The smallest count a record of TYPE may carry.  Types that are not digits
// are ignored records and take the smallest count of all.
unsigned minimum_count(char type) {
  unsigned a = address_bytes(type);
  // The extra one is the checksum byte: S1 needs 2 + 1 = 3 and S3 needs 4 + 1 = 5. srec_scan tests
  // this before it computes count - abytes - 1, which is unsigned and would otherwise wrap.
  return a ? a + 1 : 3;
}

// C is the offending character, or EOF when input ran out. At EOF no message is printed, and
// ERROR_RECORDED keeps an error that is already set from being replaced by truncation.
void srec_bad_byte(xol *d, unsigned line, int c, bool error_recorded) {
  if (c == EOF) {
    if (!error_recorded)
      xol_set_error(xol_error_file_truncated);
    return;
  }
  char text[8];
  describe_char(c, text);
  _xol_error_handler(_("%pB:%d: unexpected character `%s' in S-record file"), d, line, text);
  xol_set_error(xol_error_bad_value);
}

bool srec_mkobject(xol *d) {
  auto *p = static_cast<srec_private_data *>(xol_zalloc(d, sizeof(srec_private_data)));
  if (!p)
    return false;
  // Starts with the narrowest record, S1; srec_set_section_contents raises it when an address does
  // not fit in 16 bits.
  p->type = 1;
  d->backend_data = p;
  return true;
}

// Appends a symbol to the descriptor's list. NAME need not end in a null and is copied, since
// scan_symbol_line frees its buffer right after the call.
bool new_symbol(xol *d, const char *name, size_t len, xol_vma value) {
  auto *rec = static_cast<srec_symbol_record *>(xol_alloc(d, sizeof(srec_symbol_record)));
  char *copy = static_cast<char *>(xol_alloc(d, len + 1));
  if (!rec || !copy)
    return false;
  memcpy(copy, name, len);
  copy[len] = 0;
  rec->next = nullptr;
  rec->name = copy;
  rec->value = value;
  srec_private_data *p = srec_data(d);
  if (p->symtail)
    p->symtail->next = rec;
  else
    p->symbols = rec;
  p->symtail = rec;
  // Kept in step with the list, because srec_canonicalize_symtab sizes its array from this count
  // and not from the list.
  d->symbol_count++;
  return true;
}

// Reads the pairs of a symbol line whose first space was just read.
bool scan_symbol_line(xol *d, unsigned *line) {
  // The caller has already consumed the first space, so the loop starts as if it had just read it.
  // From here on, c holds the one character that has been read but not yet handled.
  char c = ' ';
  while (true) {
    // Blanks before a name.
    while (c == ' ' || c == '\t') {
      if (!read_char(d, &c)) {
        srec_bad_byte(d, *line, EOF, false);
        return false;
      }
    }
    if (c == '\n') {
      ++*line;
      return true;
    }
    // The line is not counted here: the LF after the CR goes back to srec_scan, which counts it.
    // Counting in both places would put later messages one line off.
    if (c == '\r')
      return true;
    // The name, up to white space.
    size_t cap = 10, len = 0;
    char *name = static_cast<char *>(xol_malloc(cap));
    if (!name)
      return false;
    while (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      // Doubles before the buffer is full, so the first growth comes at nine characters, from 10
      // to 20. The name is not terminated here; its length goes to new_symbol.
      if (len + 1 >= cap) {
        char *bigger = static_cast<char *>(xol_realloc(name, cap * 2));
        if (!bigger) {
          free(name);
          return false;
        }
        name = bigger;
        cap *= 2;
      }
      name[len++] = c;
      if (!read_char(d, &c)) {
        free(name);
        srec_bad_byte(d, *line, EOF, false);
        return false;
      }
    }
    // Blanks, an optional '$' and the value.
    while (c == ' ' || c == '\t') {
      if (!read_char(d, &c)) {
        free(name);
        srec_bad_byte(d, *line, EOF, false);
        return false;
      }
    }
    // The '$' before the value may be left out: "foo $1F" and "foo 1F" both give foo the value
    // 0x1F.
    if (c == '$' && !read_char(d, &c)) {
      free(name);
      srec_bad_byte(d, *line, EOF, false);
      return false;
    }
    xol_vma value = 0;
    // Each digit shifts the value by four bits, so "1F" goes 1, then 0x1F. With no digit at all
    // the value stays 0.
    while (is_hex_digit(c)) {
      value = (value << 4) | hex_digit_value(c);
      if (!read_char(d, &c)) {
        free(name);
        srec_bad_byte(d, *line, EOF, false);
        return false;
      }
    }
    bool ok = new_symbol(d, name, len, value);
    free(name);
    if (!ok)
      return false;
    // A blank after the value means another pair may follow, so "  a $10 b $20" defines two
    // symbols. The top of the loop skips the blanks and also accepts a line that ends in them.
    if (c == ' ' || c == '\t')
      continue;
    if (c == '\n') {
      ++*line;
      return true;
    }
    if (c == '\r')
      return true;
    srec_bad_byte(d, *line, c, false);
    return false;
  }
}

// Walks the whole file, building sections and symbols. Succeeds at an S7, S8 or S9 record or at a
// plain end of file; every other way out leaves ok false.
bool srec_scan(xol *d) {
  if (xol_seek(d, 0, SEEK_SET) != 0)
    return false;
  unsigned line = 1;
  // The section that the next data record may extend, or null when that record has to open a new
  // one.
  asection *sec = nullptr;
  char *buf = nullptr;
  uint64_t bufsize = 0;
  bool ok = false;
  while (true) {
    char c;
    // Cleared before every read so that the test after a failure sees only this read's error:
    // truncation between records is the normal end of the file, anything else is a real read
    // error.
    xol_set_error(xol_error_no_error);
    if (!read_char(d, &c)) {
      ok = xol_get_error() == xol_error_file_truncated;
      break;
    }
    // Any character other than a record start or a line end breaks the run, even if the next
    // address would adjoin. srec_read_section stops at the same characters, so the two must change
    // together.
    if (c != 'S' && c != '\r' && c != '\n')
      sec = nullptr;
    if (c == '\n') {
      line++;
      continue;
    }
    if (c == '\r')
      continue;
    // Lines that start with '$', such as the "$$" lines around a symbol block, are skipped to
    // their LF. A file that ends inside one is rejected.
    if (c == '$') {
      do {
        if (!read_char(d, &c))
          goto out;
      } while (c != '\n');
      line++;
      continue;
    }
    if (c == ' ') {
      if (!scan_symbol_line(d, &line))
        goto out;
      continue;
    }
    if (c != 'S')
      continue;
    {
      // Position of the 'S' itself, which has just been read. srec_read_section seeks here and
      // expects to meet the 'S' again.
      xol_file_ptr pos = xol_tell(d) - 1;
      char hdr[3];
      if (!read_chars(d, hdr, 3))
        goto out;
      // Starts at 1 because hdr[0] is the record type, which may be any character; only the two
      // count characters must be hex.
      for (int i = 1; i < 3; i++)
        if (!is_hex_digit(hdr[i])) {
          srec_bad_byte(d, line, hdr[i], false);
          goto out;
        }
      char type = hdr[0];
      unsigned count = hex_byte(hdr + 1);
      if (count < minimum_count(type)) {
        _xol_error_handler(_("%pB:%d: byte count %d too small"), d, line, count);
        xol_set_error(xol_error_bad_value);
        goto out;
      }
      // Count covers address, data and checksum, each byte being two characters. The largest
      // count, 255, needs 510.
      uint64_t chars = count * 2u;
      if (chars > bufsize) {
        free(buf);
        buf = static_cast<char *>(xol_malloc(chars));
        bufsize = buf ? chars : 0;
        if (!buf)
          goto out;
      }
      if (!read_chars(d, buf, chars))
        goto out;
      switch (type) {
        case '0':
        case '5':
          // Header and count records end the current section, so a data record after one opens a
          // new section even at an adjoining address.
          sec = nullptr;
          break;
        case '1':
        case '2':
        case '3':
        case '7':
        case '8':
        case '9': {
          unsigned abytes = address_bytes(type);
          // The checksum is the complement of the low byte of count + address + data. For
          // S10500000102F7 the sum is 5 + 0 + 0 + 1 + 2 = 8, and ~8 & 0xff is F7.
          unsigned sum = count;
          xol_vma addr = 0;
          for (unsigned i = 0; i < abytes; i++) {
            unsigned v = hex_byte(buf + 2 * i);
            sum += v;
            addr = (addr << 8) | v;
          }
          // End records carry the start address. Scanning stops here, so whatever follows in the
          // file is not looked at.
          if (type >= '7') {
            unsigned found = hex_byte(buf + 2 * abytes);
            if (((~sum) & 0xff) != found) {
              _xol_error_handler(_("%pB:%d: bad checksum in S-record file"), d, line);
              xol_set_error(xol_error_bad_value);
              goto out;
            }
            d->start_address = addr;
            ok = true;
            goto out;
          }
          unsigned bytes = count - abytes - 1;
          for (unsigned i = 0; i < bytes; i++)
            sum += hex_byte(buf + 2 * (abytes + i));
          if (((~sum) & 0xff) != hex_byte(buf + 2 * (count - 1))) {
            _xol_error_handler(_("%pB:%d: bad checksum in S-record file"), d, line);
            xol_set_error(xol_error_bad_value);
            goto out;
          }
          // A record that begins exactly where the section ends extends it. With vma 0x100 and
          // size 0x10, address 0x110 joins; 0x120 or 0x108 opens a new section.
          if (sec && sec->vma + sec->size == addr) {
            sec->size += bytes;
          } else {
            char secbuf[32];
            // Numbered from the section count, so the first section is .sec1. The name is then
            // copied to descriptor memory, since secbuf lives only in this block.
            snprintf(secbuf, sizeof secbuf, ".sec%u", d->section_count + 1);
            char *name = static_cast<char *>(xol_alloc(d, strlen(secbuf) + 1));
            if (!name)
              goto out;
            strcpy(name, secbuf);
            sec = xol_make_section_with_flags(d, name, SF_HAS_CONTENTS | SF_LOAD | SF_ALLOC);
            if (!sec)
              goto out;
            sec->vma = sec->lma = addr;
            sec->size = bytes;
            // Only the first record's position is kept; the later ones are found by reading on
            // from there.
            sec->contents_pos = pos;
          }
          break;
        }
        default:
          // S4, S6 and records of unknown type are ignored; the current
          // section continues.
          break;
      }
    }
  }
out:
  free(buf);
  return ok;
}

xol_cleanup_routine srec_recognise(xol *d) {
  // Kept so that a failed attempt leaves the descriptor with the backend data it came with.
  void *old = d->backend_data;
  if (!srec_mkobject(d))
    return nullptr;
  if (!srec_scan(d)) {
    xol_release(d, d->backend_data);
    d->backend_data = old;
    return nullptr;
  }
  if (d->symbol_count > 0)
    d->file_flags |= XF_HAS_SYMBOLS;
  // Any non-null routine tells the caller that the format matched.
  return _xol_void_xol;
}

xol_cleanup_routine srec_object_p(xol *d) {
  if (xol_seek(d, 0, SEEK_SET) != 0)
    return nullptr;
  // 'S', the type and the two count digits are enough for a first test. srec_scan seeks back to
  // the start, so these characters are read again as part of the first record.
  char b[4];
  if (!read_chars(d, b, 4))
    return nullptr;
  if (b[0] != 'S' || !is_hex_digit(b[1]) || !is_hex_digit(b[2]) || !is_hex_digit(b[3])) {
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  return srec_recognise(d);
}

xol_cleanup_routine symbolsrec_object_p(xol *d) {
  if (xol_seek(d, 0, SEEK_SET) != 0)
    return nullptr;
  char b[2];
  if (!read_chars(d, b, 2))
    return nullptr;
  if (b[0] != '$' || b[1] != '$') {
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  return srec_recognise(d);
}

// Decodes a section's records into its cache.  It follows the scan's rules
// exactly: S4, S6 and unknown types continue the section, any other record
// or character that is not CR or LF ends it, and nothing is stored past the
// section's size.
bool srec_read_section(xol *d, asection *sec, unsigned char *contents) {
  if (xol_seek(d, sec->contents_pos, SEEK_SET) != 0)
    return false;
  // Bytes decoded so far, never more than sec->size. It also gives the address expected next,
  // sec->vma + got.
  uint64_t got = 0;
  char *buf = nullptr;
  uint64_t bufsize = 0;
  bool error = false;
  while (true) {
    char c;
    xol_set_error(xol_error_no_error);
    if (!read_char(d, &c)) {
      // Reaching the end of the file is not an error by itself; the size test after the loop
      // decides whether the section is complete.
      error = xol_get_error() != xol_error_file_truncated;
      break;
    }
    if (c == '\r' || c == '\n')
      continue;
    if (c != 'S')
      break;
    char hdr[3];
    if (!read_chars(d, hdr, 3)) {
      error = true;
      break;
    }
    if (!is_hex_digit(hdr[1]) || !is_hex_digit(hdr[2]))
      break;
    char type = hdr[0];
    unsigned count = hex_byte(hdr + 1);
    uint64_t chars = count * 2u;
    if (chars > bufsize) {
      free(buf);
      buf = static_cast<char *>(xol_malloc(chars));
      bufsize = buf ? chars : 0;
      if (!buf) {
        error = true;
        break;
      }
    }
    if (!read_chars(d, buf, chars)) {
      error = true;
      break;
    }
    // Must come after the record body has been read, so that the next read starts past the ignored
    // record.
    if (type == '4' || type == '6' || (type < '0' || type > '9'))
      continue;
    if (type != '1' && type != '2' && type != '3')
      break;
    unsigned abytes = address_bytes(type);
    if (count < abytes + 1)
      break;
    xol_vma addr = 0;
    for (unsigned i = 0; i < abytes; i++)
      addr = (addr << 8) | hex_byte(buf + 2 * i);
    // A record that does not adjoin belongs to another section, just as in srec_scan.
    if (addr != sec->vma + got)
      break;
    unsigned bytes = count - abytes - 1;
    // Written as a subtraction because got never exceeds the size, so it cannot wrap, whereas an
    // addition might.
    if (bytes > sec->size - got) {
      error = true;
      break;
    }
    for (unsigned i = 0; i < bytes; i++)
      contents[got++] = static_cast<unsigned char>(hex_byte(buf + 2 * (abytes + i)));
  }
  free(buf);
  // The scan set the size from these same records, so a shorter result means the contents could
  // not be decoded in full.
  if (!error && got != sec->size)
    error = true;
  // Several failures above set no error of their own; this gives the caller a reason while keeping
  // a read error that is already recorded.
  if (error && xol_get_error() == xol_error_no_error)
    xol_set_error(xol_error_bad_value);
  return !error;
}

bool srec_get_section_contents(xol *d, asection *sec, void *buffer, xol_file_ptr offset,
                               xol_size_type count) {
  if (count == 0)
    return true;
  uint64_t off = static_cast<uint64_t>(offset);
  // The first test catches a sum that wraps around, which would otherwise look small enough to
  // pass the second.
  if (off + count < off || off + count > sec->size) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  return read_through_cache(d, sec, buffer, off, count, srec_read_section);
}

bool srec_set_section_contents(xol *d, asection *sec, const void *data, xol_file_ptr offset,
                               xol_size_type count) {
  srec_private_data *p = srec_data(d);
  // Contents of a section that is not loadable are accepted and dropped, since only loadable data
  // goes into records.
  if (count == 0 || !loadable(sec))
    return true;
  unsigned opb = xol_octets_per_byte(d, sec);
  uint64_t off = static_cast<uint64_t>(offset);
  if (_xol_srec_forceS3) {
    p->type = 3;
  } else {
    // Address of the last unit written, which decides the width. With lma 0xfff0, 0x20 bytes and
    // one octet per address, top is 0x1000f, so S1 no longer suffices and S2 is chosen.
    xol_vma top = sec->lma + (off + count) / opb - 1;
    if (top <= 0xffff)
      ;
    else if (top <= 0xffffff && p->type <= 2)
      p->type = 2;
    else
      p->type = 3;
  }
  // Offsets count octets while record addresses count target units, hence the division.
  return store_block(d, &p->blocks, data, sec->lma + off / opb, count);
}

bool srec_write_record(xol *d, int type, xol_vma address, const unsigned char *first,
                       const unsigned char *last) {
  // Room for "S", type and count, then four address bytes, 255 data bytes and a checksum at two
  // characters each, then CR LF. There is no check below, so callers must keep the data within a
  // one-byte count.
  char buf[4 + 2 * (4 + 255 + 1) + 2];
  char *p = buf;
  *p++ = 'S';
  *p++ = static_cast<char>('0' + type);
  // The count is known only after address and data are in place, so its two characters are left
  // open and filled in afterwards.
  char *count_at = p;
  p += 2;
  unsigned sum = 0;
  auto put = [&](unsigned v) {
    v &= 0xff;
    *p++ = hex_upper(v >> 4);
    *p++ = hex_upper(v);
    sum += v;
  };
  switch (type) {
    case 3:
    case 7:
      // The wider types fall through, so type 3 or 7 writes four address bytes, 2 or 8 three, and
      // the others two, high byte first.
      put(static_cast<unsigned>(address >> 24));
      [[fallthrough]];
    case 2:
    case 8:
      put(static_cast<unsigned>(address >> 16));
      [[fallthrough]];
    default:
      put(static_cast<unsigned>(address >> 8));
      put(static_cast<unsigned>(address));
      break;
  }
  for (const unsigned char *q = first; q < last; q++)
    put(*q);
  // Bytes written after the count field, plus one for the checksum. An S1 record with two data
  // bytes has 8 characters there, so 8 / 2 + 1 = 5. The count is part of the checksum and is added
  // before the complement.
  unsigned bytes = static_cast<unsigned>((p - count_at - 2) / 2) + 1;
  sum += bytes;
  count_at[0] = hex_upper(bytes >> 4);
  count_at[1] = hex_upper(bytes);
  unsigned check = (~sum) & 0xff;
  *p++ = hex_upper(check >> 4);
  *p++ = hex_upper(check);
  *p++ = '\r';
  *p++ = '\n';
  return write_all(d, buf, static_cast<uint64_t>(p - buf));
}

// Writes the block that symbolsrec_object_p recognises by its first two characters. Local labels
// and debugging symbols are left out.
bool write_symbols(xol *d) {
  const char *fname = d->file_name ? d->file_name : "";
  if (!write_all(d, "$$ ", 3) || !write_all(d, fname, strlen(fname)) || !write_all(d, "\r\n", 2))
    return false;
  for (unsigned i = 0; i < d->symbol_count && d->output_symbols; i++) {
    asymbol *s = d->output_symbols[i];
    if (!s || xol_is_local_label(d, s) || (s->flags & SYF_DEBUGGING))
      continue;
    asection *sec = s->section;
    xol_vma value = s->value;
    if (sec) {
      // A symbol is written at its final load address: its value, plus its section's offset in the
      // output section, plus that section's lma. A section with no output section stands for
      // itself.
      asection *out = sec->out_section ? sec->out_section : sec;
      value += sec->out_offset + out->lma;
    }
    char num[24];
    snprintf(num, sizeof num, "%016llx", static_cast<unsigned long long>(value));
    const char *v = num;
    // Drops leading zeros but keeps the last digit, so 0x1000 becomes "1000" and zero becomes "0".
    while (v[0] == '0' && v[1] != 0)
      v++;
    // The leading blank matters: srec_scan hands a line to scan_symbol_line only when it meets a
    // space.
    if (!write_all(d, "  ", 2) || !write_all(d, s->name, strlen(s->name)) ||
        !write_all(d, " $", 2) || !write_all(d, v, strlen(v)) || !write_all(d, "\r\n", 2))
      return false;
  }
  return write_all(d, "$$ \r\n", 5);
}

bool internal_srec_write_object_contents(xol *d, bool symbols) {
  srec_private_data *p = srec_data(d);
  if (symbols && d->symbol_count > 0 && !write_symbols(d))
    return false;
  const char *fname = d->file_name ? d->file_name : "";
  size_t flen = strlen(fname);
  // The S0 header carries at most 40 characters of the file name.
  if (flen > 40)
    flen = 40;
  const auto *fbytes = reinterpret_cast<const unsigned char *>(fname);
  if (!srec_write_record(d, 0, 0, fbytes, fbytes + flen))
    return false;
  unsigned opb = xol_octets_per_byte(d, nullptr);
  for (hex_data_block *b = p->blocks.head; b; b = b->next) {
    // Keeps a record's count within one byte. An address takes type + 1 bytes and the checksum
    // one, so data may take 255 - (type + 2) = 253 - type, or 250 for S3. The global itself is
    // changed, so the limit also holds for later writes.
    if (_xol_srec_len == 0)
      _xol_srec_len = 1;
    else if (_xol_srec_len > static_cast<uint32_t>(253 - p->type))
      _xol_srec_len = static_cast<uint32_t>(253 - p->type);
    uint64_t done = 0;
    while (done < b->size) {
      uint64_t n = b->size - done;
      if (n > _xol_srec_len)
        n = _xol_srec_len;
      if (!srec_write_record(d, p->type, b->where + done / opb,
                             b->data + done, b->data + done + n))
        return false;
      done += n;
    }
  }
  // The end record matches the address width of the data: S1 pairs with S9, S2 with S8 and S3 with
  // S7.
  return srec_write_record(d, 10 - p->type, d->start_address, nullptr, nullptr);
}

bool srec_write_object_contents(xol *d) { return internal_srec_write_object_contents(d, false); }
bool symbolsrec_write_object_contents(xol *d) {
  return internal_srec_write_object_contents(d, true);
}

long srec_get_symtab_upper_bound(xol *d) {
  // A size in bytes; the extra slot is for the null that ends the table.
  return static_cast<long>((d->symbol_count + 1) * sizeof(asymbol *));
}

long srec_canonicalize_symtab(xol *d, asymbol **array) {
  srec_private_data *p = srec_data(d);
  unsigned n = d->symbol_count;
  if (!p->csymbols && n) {
    auto *syms = static_cast<asymbol *>(xol_zalloc(d, n * sizeof(asymbol)));
    if (!syms)
      return -1;
    unsigned i = 0;
    for (srec_symbol_record *r = p->symbols; r && i < n; r = r->next, i++) {
      syms[i].owner = d;
      syms[i].name = r->name;
      syms[i].value = r->value;
      syms[i].flags = SYF_GLOBAL;
      // The file gives plain addresses with no section, so the symbols are absolute.
      syms[i].section = xol_abs_section_ptr;
    }
    p->csymbols = syms;
  }
  // With no symbols csymbols may be null, but then this loop does not run and the table holds just
  // the final null.
  for (unsigned i = 0; i < n; i++)
    array[i] = &p->csymbols[i];
  array[n] = nullptr;
  return n;
}

void srec_print_symbol(xol *d, void *stream, asymbol *sym, xol_print_symbol_type how) {
  FILE *f = static_cast<FILE *>(stream);
  if (how == xol_print_symbol_name) {
    fprintf(f, "%s", sym->name);
    return;
  }
  xol_print_symbol_vandf(d, stream, sym);
  fprintf(f, " %-5s %s", sym->section ? sym->section->name : "", sym->name);
}

void srec_get_symbol_info(xol *, asymbol *sym, xol_symbol_summary *info) {
  xol_symbol_info(sym, info);
}

// The unknown architecture selects the default record and succeeds.
bool srec_set_arch_mach(xol *d, int arch, unsigned long mach) {
  if (arch == xol_arch_unknown) {
    d->arch = &xol_default_arch_struct;
    return true;
  }
  return xol_default_set_arch_mach(d, arch, mach);
}

int srec_sizeof_headers(xol *, xol_link_context *) { return 0; }

// Builds both targets, which differ in name, recogniser and writer. It is constexpr because the
// vectors below are constinit and must be complete before any code runs.
constexpr xol_target make_srec_vec(const char *name, bool symbols) {
  xol_target t = xol_internal::stub_target(name, xol_target_srec_flavour, XOL_ENDIAN_UNKNOWN,
                                           XOL_ENDIAN_UNKNOWN, 0x1bfu, 0x177u, 0, ' ', 16, 0);
  t.recognise_object = symbols ? symbolsrec_object_p : srec_object_p;
  t.write_object = symbols ? symbolsrec_write_object_contents : srec_write_object_contents;
  t.start_object = srec_mkobject;
  // An archive can be started and written, but no member header (so only
  // an empty one).
  t.start_archive = _xol_generic_mkarchive;
  t.write_archive = _xol_write_archive_contents;
  t.read_section_contents = srec_get_section_contents;
  t.write_section_contents = srec_set_section_contents;
  t.symtab_size = srec_get_symtab_upper_bound;
  t.read_symtab = srec_canonicalize_symtab;
  t.print_one_symbol = srec_print_symbol;
  t.symbol_summary = srec_get_symbol_info;
  t.set_machine = srec_set_arch_mach;
  t.header_size = srec_sizeof_headers;
  xol_internal::use_generic_link_ops(t);
  return t;
}

}  // namespace

extern "C" XOL_API constinit const xol_target srec_vec = make_srec_vec("srec", false);
extern "C" XOL_API constinit const xol_target symbolsrec_vec = make_srec_vec("symbolsrec", true);
