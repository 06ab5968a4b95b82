// The Tektronix extended hex target.
#include "hex/hex-internal.h"

#include <cstdio>
#include <cstring>

using namespace xol_hex;

namespace {

// Reads and writes extended Tek hex through a sparse in-memory image. Recognition parses the
// records in one pass, putting data bytes into chunks keyed by address and creating sections and
// symbols; reading a section later just copies from the chunks at its vma. On output, section
// contents go into the same chunk store, and the writer then emits the marked data blocks, the
// section ranges, the symbols and a fixed end record. All of this hangs on the tekhex_private_data
// made by tekhex_mkobject, which must exist before any chunk is looked up.
constexpr uint64_t kChunkSize = 0x2000;
// Works as a mask only while kChunkSize is a power of two: 0x12345 splits into base 0x12000 and
// index 0x345.
constexpr uint64_t kChunkMask = kChunkSize - 1;
// Data bytes per output record, and the grain of the present flags. It must divide kChunkSize,
// which here gives 256 blocks to a chunk.
constexpr unsigned kBlockSize = 32;

struct tekhex_chunk {
  unsigned char data[kChunkSize];
  // One flag per block, set once a nonzero byte has been stored there. The writer skips blocks
  // without it.
  bool present[kChunkSize / kBlockSize];
  // Address of data[0], always a multiple of kChunkSize.
  xol_vma base;
  tekhex_chunk *next;
};

struct tekhex_symbol {
  // Embedded, not pointed to, so the table from tekhex_canonicalize_symtab points straight into
  // these list nodes.
  asymbol symbol;
  tekhex_symbol *prev;
};

struct tekhex_private_data {
  tekhex_symbol *symbols;  // newest first
  tekhex_chunk *chunks;    // newest first
  tekhex_chunk *last;      // the chunk found last, to skip the walk
};

tekhex_private_data *tdata(xol *d) { return static_cast<tekhex_private_data *>(d->backend_data); }

// Fills the character values of the checksum; every other character is 0.
constexpr void tekhex_init(unsigned char (&v)[256]) {
  for (int c = 0; c < 256; c++)
    v[c] = 0;
  for (int c = '0'; c <= '9'; c++)
    v[c] = static_cast<unsigned char>(c - '0');
  for (int c = 'A'; c <= 'Z'; c++)
    v[c] = static_cast<unsigned char>(c - 'A' + 10);
  // These four take 36 to 39, between 'Z' at 35 and 'a' at 40.
  v[static_cast<unsigned char>('$')] = 36;
  v[static_cast<unsigned char>('%')] = 37;
  v[static_cast<unsigned char>('.')] = 38;
  v[static_cast<unsigned char>('_')] = 39;
  for (int c = 'a'; c <= 'z'; c++)
    v[c] = static_cast<unsigned char>(c - 'a' + 40);
}

// The table is filled once, when the library is built.
struct CharValues {
  unsigned char v[256] = {};
  constexpr CharValues() { tekhex_init(v); }
};
constexpr CharValues kSum;

// A length digit: '0' stands for 16.
unsigned length_digit(char c) {
  unsigned n = hex_digit_value(c);
  // A field of length zero is not expressible, which leaves '0' free to mean the one length a
  // single hex digit cannot hold.
  return n == 0 ? 16 : n;
}

// Reads a length digit and then that many hex digits, so "41000" gives 0x1000. On failure neither
// *srcp nor *value is changed.
bool getvalue(const char **srcp, xol_vma *value, const char *end) {
  const char *src = *srcp;
  if (src >= end || !is_hex_digit(*src))
    return false;
  unsigned len = length_digit(*src++);
  xol_vma v = 0;
  for (unsigned i = 0; i < len; i++) {
    if (src >= end || !is_hex_digit(*src))
      return false;
    v = (v << 4) | hex_digit_value(*src++);
  }
  *srcp = src;
  *value = v;
  return true;
}

// Reads a length digit and then that many characters, so "5.text" gives .text. DST needs 17 bytes,
// 16 for the longest name and one for the null. If the input ends early it returns false, but the
// shortened name has been stored and *srcp moved.
bool getsym(char *dst, const char **srcp, unsigned *lenp, const char *end) {
  const char *src = *srcp;
  if (src >= end || !is_hex_digit(*src))
    return false;
  unsigned len = length_digit(*src++);
  unsigned i;
  for (i = 0; i < len && src < end && *src; i++)
    dst[i] = *src++;
  dst[i] = 0;
  *srcp = src;
  *lenp = i;
  return i == len;
}

// Finds the chunk that covers ADDRESS. Without CREATE a null result means that nothing is stored
// there; with CREATE it means that memory ran out.
tekhex_chunk *find_chunk(xol *d, xol_vma address, bool create) {
  tekhex_private_data *t = tdata(d);
  xol_vma base = address & ~kChunkMask;
  if (t->last && t->last->base == base)
    return t->last;
  tekhex_chunk *c = t->chunks;
  while (c && c->base != base)
    c = c->next;
  if (!c && create) {
    // Must be zeroed memory: bytes that are never stored have to read as zero, and no block may
    // start out as present.
    c = static_cast<tekhex_chunk *>(xol_zalloc(d, sizeof(tekhex_chunk)));
    if (!c)
      return nullptr;
    c->base = base;
    c->next = t->chunks;
    t->chunks = c;
  }
  if (c)
    t->last = c;
  return c;
}

bool insert_byte(xol *d, unsigned value, xol_vma address) {
  // Zeros are not stored, since an address without a chunk reads back as zero anyway. Long runs of
  // zeros therefore cost no memory.
  if (value == 0)
    return true;
  tekhex_chunk *c = find_chunk(d, address, true);
  if (!c)
    return false;
  c->data[address & kChunkMask] = static_cast<unsigned char>(value);
  c->present[(address & kChunkMask) / kBlockSize] = true;
  return true;
}

char *copy_name(xol *d, const char *name, unsigned len) {
  char *n = static_cast<char *>(xol_alloc(d, len + 1));
  if (n) {
    memcpy(n, name, len);
    n[len] = 0;
  }
  return n;
}

// Handles one record's payload, adding to the descriptor's chunks, sections and symbols. It may
// return false without setting an error; pass_over then supplies one.
bool first_phase(xol *d, char type, const char *src, const char *end) {
  switch (type) {
    case '6': {
      xol_vma addr;
      if (!getvalue(&src, &addr, end))
        return false;
      // Takes two characters per byte and stops at a null or at a single character left over.
      while (src < end && *src && src + 1 < end && src[1]) {
        if (!insert_byte(d, hex_byte(src) & 0xff, addr))
          return false;
        src += 2;
        addr++;
      }
      return true;
    }
    case '3': {
      // Holds the longest name getsym can return, 16 characters and a null. It is reused for
      // symbol names below, which is why the section name is copied first.
      char sym[17];
      unsigned len;
      if (!getsym(sym, &src, &len, end))
        return false;
      asection *section = xol_get_section_by_name(d, sym);
      if (!section) {
        char *n = copy_name(d, sym, len);
        if (!n)
          return false;
        // A file's section is always the descriptor's own, even when it
        // carries the name of a standard section.
        section = xol_make_section_anyway_with_flags(d, n, 0);
        if (!section)
          return false;
      }
      asection *alt_section = nullptr;
      // One record may hold several items after the section name, each beginning with its own type
      // character.
      while (src < end && *src) {
        char item = *src++;
        if (item == '1') {
          xol_vma start, stop;
          if (!getvalue(&src, &start, end) || !getvalue(&src, &stop, end))
            return false;
          // Stop is the address just past the section, so 0x1000 and 0x1200 give size 0x200. A
          // stop below start gives an empty section instead of a wrapped size.
          xol_size_type size = stop < start ? 0 : stop - start;
          if (size >= 0x80000000ull) {
            xol_set_error(xol_error_bad_value);
            return false;
          }
          section->vma = section->lma = start;
          section->size = size;
          // Replaces the flags, including any SF_CODE or SF_DATA set by earlier symbols, so the
          // range should come before the section's symbols.
          section->flags = SF_HAS_CONTENTS | SF_LOAD | SF_ALLOC;
          continue;
        }
        if (item != '0' && item != '2' && item != '3' && item != '4' && item != '6' &&
            item != '7' && item != '8')
          return false;
        auto *ts = static_cast<tekhex_symbol *>(xol_zalloc(d, sizeof(tekhex_symbol)));
        if (!ts)
          return false;
        ts->symbol.owner = d;
        ts->prev = tdata(d)->symbols;
        tdata(d)->symbols = ts;
        d->symbol_count++;
        d->file_flags |= XF_HAS_SYMBOLS;
        if (!getsym(sym, &src, &len, end))
          return false;
        ts->symbol.name = copy_name(d, sym, len);
        if (!ts->symbol.name)
          return false;
        ts->symbol.section = section;
        // Item types up to '4' are global. '6', '7' and '8' are the local forms of '2', '3' and
        // '4'.
        ts->symbol.flags = item <= '4' ? SYF_GLOBAL : SYF_LOCAL;
        uint32_t want = 0;
        if (item == '2' || item == '6') {
          ts->symbol.section = xol_abs_section_ptr;
        } else if (item == '3' || item == '7') {
          // The first code or data symbol settles what the section holds. If a section already
          // marked as data gets a code symbol, the symbol moves to a second section of the same
          // name, and the same applies the other way round.
          if (section->flags & SF_DATA)
            want = SF_CODE;
          else
            section->flags |= SF_CODE;
        } else if (item == '4' || item == '8') {
          if (section->flags & SF_CODE)
            want = SF_DATA;
          else
            section->flags |= SF_DATA;
        }
        if (want) {
          if (!alt_section) {
            // A second section made by an earlier record is found here by name, so it is reused
            // and not created again.
            alt_section = xol_get_next_section_by_name(d, section);
            if (!alt_section) {
              alt_section = xol_make_section_anyway_with_flags(
                  d, section->name, (section->flags & ~(SF_CODE | SF_DATA)) | want);
              if (!alt_section)
                return false;
              // Same place as the section it stands in for, so that symbol
              // values keep their addresses.
              alt_section->vma = alt_section->lma = section->vma;
            }
          }
          ts->symbol.section = alt_section;
        }
        xol_vma value;
        if (!getvalue(&src, &value, end))
          return false;
        // The file holds absolute addresses while a symbol's value is relative to its section:
        // address 0x1010 in a section at 0x1000 is stored as 0x10. Absolute symbols keep the
        // address.
        ts->symbol.value = ts->symbol.section == xol_abs_section_ptr ? value
                                                                     : value - section->vma;
      }
      return true;
    }
    default:
      return true;
  }
}

// Parses every record from the start of the file. Text between records is skipped, since the
// search is only for the next '%'.
bool pass_over(xol *d) {
  if (xol_seek(d, 0, SEEK_SET) != 0)
    return false;
  char payload[256];
  while (true) {
    char c;
    do {
      // Running out of input while looking for a record is the normal end.
      if (xol_bread(&c, 1, d) != 1)
        return true;
    } while (c != '%');
    // Two length digits, the type and two checksum characters.
    char hdr[5];
    if (xol_bread(hdr, 5, d) != 5)
      return false;
    // A '%' without a hex length ends the parse, and what was read so far stands.
    if (!is_hex_digit(hdr[0]) || !is_hex_digit(hdr[1]))
      return true;
    unsigned len = hex_byte(hdr);
    // The length counts the five header characters but not the '%', so anything below 5 would make
    // the subtraction wrap. The upper limit leaves room for the null added to the payload.
    if (len < 5 || len - 5 >= 255) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    unsigned n = len - 5;
    if (xol_bread(payload, n, d) != static_cast<int64_t>(n))
      return false;
    payload[n] = 0;
    if (!first_phase(d, hdr[2], payload, payload + n)) {
      // Keeps an error that first_phase has already set. This relies on tekhex_object_p clearing
      // the error before the pass.
      if (xol_get_error() == xol_error_no_error)
        xol_set_error(xol_error_bad_value);
      return false;
    }
  }
}

bool tekhex_mkobject(xol *d) {
  auto *t = static_cast<tekhex_private_data *>(xol_zalloc(d, sizeof(tekhex_private_data)));
  if (!t)
    return false;
  d->backend_data = t;
  return true;
}

xol_cleanup_routine tekhex_object_p(xol *d) {
  if (xol_seek(d, 0, SEEK_SET) != 0)
    return nullptr;
  char b[4];
  if (xol_bread(b, 4, d) != 4)
    return nullptr;
  if (b[0] != '%' || !is_hex_digit(b[1]) || !is_hex_digit(b[2]) || !is_hex_digit(b[3]))
    return nullptr;
  // Put back if parsing fails, so that the descriptor does not keep half-read tekhex data.
  void *old = d->backend_data;
  if (!tekhex_mkobject(d))
    return nullptr;
  xol_set_error(xol_error_no_error);
  if (!pass_over(d)) {
    d->backend_data = old;
    return nullptr;
  }
  return _xol_void_xol;
}

// Moves bytes between LOCATION and the chunk store, from OFFSET of the
// section on.
void move_section_contents(xol *d, asection *sec, void *location, xol_file_ptr offset,
                           xol_size_type count, bool get) {
  unsigned char *loc = static_cast<unsigned char *>(location);
  tekhex_chunk *chunk = nullptr;
  // Cannot equal a real base, whose low 13 bits are zero, so the first byte always causes a
  // lookup.
  xol_vma prev_base = ~xol_vma(0);
  for (xol_size_type i = 0; i < count; i++) {
    xol_vma addr = sec->vma + static_cast<xol_vma>(offset) + i;
    xol_vma base = addr & ~kChunkMask;
    if (base != prev_base) {
      // A zero byte needs no chunk of its own.
      chunk = find_chunk(d, addr, !get && loc[i] != 0);
      // Remembered only when a chunk was found. After a miss each byte looks again, so a later
      // nonzero byte can still create the chunk.
      prev_base = chunk ? base : ~xol_vma(0);
    }
    unsigned idx = static_cast<unsigned>(addr & kChunkMask);
    if (get) {
      // Addresses that no chunk covers read as zero, the counterpart of not storing zeros.
      loc[i] = chunk ? chunk->data[idx] : 0;
    } else if (loc[i] != 0) {
      if (!chunk) {
        chunk = find_chunk(d, addr, true);
        if (!chunk)
          return;
        prev_base = base;
      }
      chunk->data[idx] = loc[i];
      chunk->present[idx / kBlockSize] = true;
    } else if (chunk) {
      // Writing a zero over an earlier byte clears it.
      chunk->data[idx] = 0;
    }
  }
}

bool tekhex_get_section_contents(xol *d, asection *sec, void *buf, xol_file_ptr offset,
                                 xol_size_type count) {
  // A section that is neither allocated nor loaded has no addresses in the image, so there is
  // nothing to copy.
  if (!(sec->flags & (SF_ALLOC | SF_LOAD)))
    return false;
  move_section_contents(d, sec, buf, offset, count, true);
  return true;
}

bool tekhex_set_section_contents(xol *d, asection *sec, const void *data, xol_file_ptr offset,
                                 xol_size_type count) {
  if (!(sec->flags & (SF_ALLOC | SF_LOAD)))
    return false;
  // Casting away const is sound because with get false the function only reads from location.
  move_section_contents(d, sec, const_cast<void *>(data), offset, count, false);
  return true;
}

long tekhex_get_symtab_upper_bound(xol *d) {
  // Size in bytes, with one more slot for the closing null.
  return static_cast<long>((d->symbol_count + 1) * sizeof(asymbol *));
}

long tekhex_canonicalize_symtab(xol *d, asymbol **table) {
  unsigned n = d->symbol_count;
  tekhex_symbol *p = tdata(d) ? tdata(d)->symbols : nullptr;
  // The list is newest first; the table is in file order.
  unsigned i = n;
  for (; p && i > 0; p = p->prev)
    table[--i] = &p->symbol;
  table[n] = nullptr;
  return n;
}

// Makes a symbol for the caller to fill in. It is not linked into the descriptor's list, so it
// does not show up in tekhex_canonicalize_symtab.
asymbol *tekhex_make_empty_symbol(xol *d) {
  auto *ts = static_cast<tekhex_symbol *>(xol_zalloc(d, sizeof(tekhex_symbol)));
  if (!ts)
    return nullptr;
  ts->symbol.owner = d;
  return &ts->symbol;
}

void tekhex_print_symbol(xol *d, void *stream, asymbol *sym, xol_print_symbol_type how) {
  FILE *f = static_cast<FILE *>(stream);
  if (how == xol_print_symbol_name) {
    fprintf(f, "%s", sym->name);
  } else if (how == xol_print_symbol_all) {
    xol_print_symbol_vandf(d, stream, sym);
    fprintf(f, " %-5s %s", sym->section ? sym->section->name : "", sym->name);
  }
}

// Output helpers.
void writevalue(char **dst, xol_vma value) {
  uint32_t v = static_cast<uint32_t>(value);
  int len = 8;
  while (len > 1 && ((v >> ((len - 1) * 4)) & 0xf) == 0)
    len--;
  char *p = *dst;
  *p++ = hex_upper(static_cast<unsigned>(len));
  for (int i = len - 1; i >= 0; i--)
    *p++ = hex_upper(v >> (i * 4));
  *dst = p;
}

// Writes the form getsym reads: ".text" becomes "5.text". Names of 16 characters or more get the
// length digit '0' and are cut to 16, and an empty or null name is written as "1$". No null is
// added.
void writesym(char **dst, const char *sym) {
  char *p = *dst;
  size_t len = sym ? strlen(sym) : 0;
  if (len >= 16) {
    *p++ = '0';
    len = 16;
  } else if (len == 0) {
    *p++ = '1';
    sym = "$";
    len = 1;
  } else {
    *p++ = hex_upper(static_cast<unsigned>(len));
  }
  memcpy(p, sym, len);
  *dst = p + len;
}

bool out(xol *d, char type, const char *start, const char *end) {
  // The length covers the payload and five header characters and has only two hex digits, so the
  // payload must stay within 250. The longest one built here is a data record, with at most 9
  // characters of address and 64 of data.
  unsigned len = static_cast<unsigned>(end - start) + 5;
  char front[6];
  front[0] = '%';
  front[1] = hex_upper(len >> 4);
  front[2] = hex_upper(len);
  front[3] = type;
  // The checksum adds the character values of the length, the type and the payload, but not of the
  // '%' or of the checksum itself. For "%0781010" that is 0 + 7 + 8 + 1 + 0 = 16, written as 10.
  unsigned sum = kSum.v[static_cast<unsigned char>(front[1])] +
                 kSum.v[static_cast<unsigned char>(front[2])] +
                 kSum.v[static_cast<unsigned char>(type)];
  for (const char *s = start; s < end; s++)
    sum += kSum.v[static_cast<unsigned char>(*s)];
  front[4] = hex_upper((sum >> 4) & 0xf);
  front[5] = hex_upper(sum);
  return write_all(d, front, 6) && write_all(d, start, static_cast<uint64_t>(end - start)) &&
         write_all(d, "\n", 1);
}

// The symbol type character for a class letter, 0 for a symbol that is
// skipped, or -1 for one that cannot be written.
int symbol_type_char(asymbol *sym) {
  int c = xol_decode_symclass(sym);
  switch (c) {
    case '?': return 0;
    // Common and undefined symbols have no address to write.
    case 'C': case 'U': return -1;
    case 'A': return '2';
    case 'a': return '6';
    case 'B': case 'D': case 'O': return '4';
    case 'b': case 'd': case 'o': return '8';
    case 'T': return '3';
    case 't': return '7';
    default: break;
  }
  // Other classes (read-only data, weak, indirect, ...): by where the
  // symbol lives and whether it is local.
  asection *sec = sym->section;
  if (!sec || xol_is_und_section(sec) || xol_is_com_section(sec))
    return -1;
  bool local = (sym->flags & SYF_LOCAL) != 0;
  if (xol_is_abs_section(sec))
    return local ? '6' : '2';
  // Without a code flag the symbol counts as data, which covers read-only sections as well.
  if (sec->flags & SF_CODE)
    return local ? '7' : '3';
  return local ? '8' : '4';
}

bool tekhex_write_object_contents(xol *d) {
  char buffer[512];
  tekhex_private_data *t = tdata(d);
  // Data comes out newest chunk first, not by address. That is harmless to a reader, because every
  // record carries its own address.
  for (tekhex_chunk *c = t ? t->chunks : nullptr; c; c = c->next) {
    for (unsigned b = 0; b < kChunkSize / kBlockSize; b++) {
      if (!c->present[b])
        continue;
      char *dst = buffer;
      writevalue(&dst, c->base + b * kBlockSize);
      // A present block is written whole, 32 bytes, with zeros wherever nothing was stored.
      for (unsigned i = 0; i < kBlockSize; i++) {
        unsigned v = c->data[b * kBlockSize + i];
        *dst++ = hex_upper(v >> 4);
        *dst++ = hex_upper(v);
      }
      if (!out(d, '6', buffer, dst))
        return false;
    }
  }
  // Ranges must precede symbols: first_phase resets a section's flags at its range and subtracts
  // its vma from each symbol that follows.
  for (asection *s = d->first_section; s; s = s->next) {
    char *dst = buffer;
    writesym(&dst, s->name);
    *dst++ = '1';
    writevalue(&dst, s->vma);
    writevalue(&dst, s->vma + s->size);
    if (!out(d, '3', buffer, dst))
      return false;
  }
  for (unsigned i = 0; i < d->symbol_count && d->output_symbols; i++) {
    asymbol *sym = d->output_symbols[i];
    if (!sym)
      continue;
    int type = symbol_type_char(sym);
    if (type == 0)
      continue;
    if (type < 0) {
      // One symbol that cannot be expressed fails the whole write, although the data and section
      // records are already out.
      xol_set_error(xol_error_wrong_format);
      return false;
    }
    char *dst = buffer;
    writesym(&dst, sym->section ? sym->section->name : "");
    *dst++ = static_cast<char>(type);
    writesym(&dst, sym->name);
    // Adds back the vma that first_phase subtracts, so that the file holds an absolute address.
    writevalue(&dst, sym->value + (sym->section ? sym->section->vma : 0));
    if (!out(d, '3', buffer, dst))
      return false;
  }
  // An end record with a fixed payload, complete with its length and checksum, so it does not go
  // through out.
  return write_all(d, "%0781010\n", 9);
}

void tekhex_get_symbol_info(xol *, asymbol *sym, xol_symbol_summary *info) {
  xol_symbol_info(sym, info);
}

int tekhex_sizeof_headers(xol *, xol_link_context *) { return 0; }

bool tekhex_set_arch_mach(xol *d, int arch, unsigned long mach) {
  // The default setter runs first, so whatever it does for an unknown architecture still happens;
  // only its refusal is overridden.
  return xol_default_set_arch_mach(d, arch, mach) || arch == xol_arch_unknown;
}

}  // namespace

// The lambda runs at compile time, as constinit demands, so the target is usable before any other
// initialisation. Entries not assigned here keep what stub_target and use_generic_link_ops put
// there.
extern "C" XOL_API constinit const xol_target tekhex_vec = [] {
  xol_target t = xol_internal::stub_target("tekhex", xol_target_tekhex_flavour,
                                           XOL_ENDIAN_UNKNOWN, XOL_ENDIAN_UNKNOWN, 0x1bfu, 0x177u,
                                           0, ' ', 16, 0);
  t.recognise_object = tekhex_object_p;
  t.start_object = tekhex_mkobject;
  // An archive can be started and written, but no member header (so only
  // an empty one).
  t.start_archive = _xol_generic_mkarchive;
  t.write_archive = _xol_write_archive_contents;
  t.write_object = tekhex_write_object_contents;
  t.read_section_contents = tekhex_get_section_contents;
  t.write_section_contents = tekhex_set_section_contents;
  t.symtab_size = tekhex_get_symtab_upper_bound;
  t.read_symtab = tekhex_canonicalize_symtab;
  t.new_symbol = tekhex_make_empty_symbol;
  t.print_one_symbol = tekhex_print_symbol;
  t.symbol_summary = tekhex_get_symbol_info;
  t.set_machine = tekhex_set_arch_mach;
  t.header_size = tekhex_sizeof_headers;
  xol_internal::use_generic_link_ops(t);
  return t;
}();
