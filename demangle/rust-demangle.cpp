// Legacy Rust symbol demangler: "_ZN" identifiers ending in a 17-character
// hash "h<16 hex digits>", then "E", with "$...$" escapes and dots.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cp-demangle-internal.h"

using namespace xol_dm;

namespace {

// Cursor over the symbol between "_ZN" and the final 'E'. Once errored is set, print_str sends
// nothing more to the sink.
struct rust_state {
  const char *sym;
  size_t sym_len;
  size_t next;
  int errored;
  int verbose;
  demangle_sink sink;
  void *opaque;
};

struct rust_ident {
  const char *ascii;
  size_t ascii_len;
};

void print_str(rust_state *rdm, const char *data, size_t len) {
  if (!rdm->errored && len > 0) rdm->sink(data, len, rdm->opaque);
}

// Gives 0 at sym_len, so shortening sym_len is enough to hide the tail of the symbol from the
// parser.
int peek(const rust_state *rdm) { return rdm->next < rdm->sym_len ? rdm->sym[rdm->next] : 0; }

int next(rust_state *rdm) {
  int c = peek(rdm);
  if (!c)
    rdm->errored = 1;
  else
    rdm->next++;
  return c;
}

// Reads a decimal length and that many characters. The result points into the symbol and is not
// NUL-terminated; on error it is empty and errored is set.
rust_ident parse_ident(rust_state *rdm) {
  rust_ident ident = {NULL, 0};
  int c = next(rdm);
  if (!is_digit(c)) {
    rdm->errored = 1;
    return ident;
  }
  size_t len = size_t(c - '0');
  // A leading zero stands alone as length 0, so "03foo" gives an empty identifier, which the first
  // pass rejects.
  if (c != '0') {
    while (is_digit(peek(rdm))) {
      size_t d = size_t(next(rdm) - '0');
      // A length that does not fit is an error, not a wrapped value.
      if (len > (SIZE_MAX - d) / 10) {
        rdm->errored = 1;
        return ident;
      }
      len = len * 10 + d;
    }
  }
  size_t start = rdm->next;
  // next never passes sym_len, so the subtraction cannot wrap, whereas start + len could.
  if (len > rdm->sym_len - start) {
    rdm->errored = 1;
    return ident;
  }
  rdm->next = start + len;
  ident.ascii = rdm->sym + start;
  ident.ascii_len = len;
  return ident;
}

int decode_lower_hex_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return 10 + (c - 'a');
  return -1;
}

// Decodes one escape at the start of E and returns its character, or 0 if there is none. *out_len
// is set only on success and counts both '$' signs: 4 for "$LT$", 5 for "$u20$".
char decode_legacy_escape(const char *e, size_t len, size_t *out_len) {
  char c = 0;
  size_t escape_len = 0;
  if (len < 3 || e[0] != '$') return 0;
  e++;
  len--;
  if (e[0] == 'C') {
    escape_len = 1;
    c = ',';
  } else if (len > 2) {
    escape_len = 2;
    if (e[0] == 'S' && e[1] == 'P')
      c = '@';
    else if (e[0] == 'B' && e[1] == 'P')
      c = '*';
    else if (e[0] == 'R' && e[1] == 'F')
      c = '&';
    else if (e[0] == 'L' && e[1] == 'T')
      c = '<';
    else if (e[0] == 'G' && e[1] == 'T')
      c = '>';
    else if (e[0] == 'L' && e[1] == 'P')
      c = '(';
    else if (e[0] == 'R' && e[1] == 'P')
      c = ')';
    else if (e[0] == 'u' && len > 3) {
      escape_len = 3;
      int hi = decode_lower_hex_nibble(e[1]);
      if (hi < 0) return 0;
      int lo = decode_lower_hex_nibble(e[2]);
      if (lo < 0) return 0;
      // Keeps the value within ASCII, so it fits one char; control characters are refused just
      // below.
      if (hi > 7) return 0;
      c = char((hi << 4) | lo);
      if (c < 0x20) return 0;
    }
  }
  // Also requires the closing '$', and checks the length before reading it.
  if (!c || len <= escape_len || e[escape_len] != '$') return 0;
  *out_len = 2 + escape_len;
  return c;
}

// Prints an identifier with its escapes undone: "_$LT$T$u20$as$u20$a..B$GT$" becomes "<T as
// a::B>".
void print_ident(rust_state *rdm, rust_ident ident) {
  if (rdm->errored) return;
  // The underscore only keeps the identifier from starting with '$', so it is not part of the
  // name.
  if (ident.ascii_len >= 2 && ident.ascii[0] == '_' && ident.ascii[1] == '$') {
    ident.ascii++;
    ident.ascii_len--;
  }
  while (ident.ascii_len > 0) {
    if (ident.ascii[0] == '$') {
      size_t len = 0;
      char unescaped = decode_legacy_escape(ident.ascii, ident.ascii_len, &len);
      if (unescaped) {
        print_str(rdm, &unescaped, 1);
      } else {
        // An unknown escape makes the rest doubtful, so it is printed unchanged.
        print_str(rdm, ident.ascii, ident.ascii_len);
        return;
      }
      ident.ascii += len;
      ident.ascii_len -= len;
    } else if (ident.ascii[0] == '.') {
      if (ident.ascii_len >= 2 && ident.ascii[1] == '.') {
        print_str(rdm, "::", 2);
        ident.ascii += 2;
        ident.ascii_len -= 2;
      } else {
        print_str(rdm, "-", 1);
        ident.ascii += 1;
        ident.ascii_len -= 1;
      }
    } else {
      size_t len;
      for (len = 0; len < ident.ascii_len; len++)
        if (ident.ascii[len] == '$' || ident.ascii[len] == '.') break;
      print_str(rdm, ident.ascii, len);
      ident.ascii += len;
      ident.ascii_len -= len;
    }
  }
}

struct str_buf {
  char *ptr;
  size_t len;
  size_t cap;
  int errored;
};

void str_buf_reserve(str_buf *buf, size_t extra) {
  if (buf->errored) return;
  size_t available = buf->cap - buf->len;
  if (extra <= available) return;
  // The sum can wrap around, which shows as a value below the old capacity.
  size_t min_new_cap = buf->cap + (extra - available);
  if (min_new_cap < buf->cap) {
    buf->errored = 1;
    return;
  }
  size_t new_cap = buf->cap;
  // Doubling needs a nonzero start. With cap 4, len 3 and 6 more wanted, the minimum is 9 and
  // doubling goes 4, 8, 16.
  if (new_cap == 0) new_cap = 4;
  while (new_cap < min_new_cap) {
    if (new_cap > SIZE_MAX / 2) {
      new_cap = min_new_cap;
      break;
    }
    new_cap *= 2;
  }
  char *new_ptr = (char *)realloc(buf->ptr, new_cap);
  if (new_ptr == NULL) {
    // realloc leaves the old block alone on failure, so it is freed here and the buffer is reset
    // to empty.
    free(buf->ptr);
    buf->ptr = NULL;
    buf->len = 0;
    buf->cap = 0;
    buf->errored = 1;
  } else {
    buf->ptr = new_ptr;
    buf->cap = new_cap;
  }
}

void str_buf_demangle_callback(const char *data, size_t len, void *opaque) {
  str_buf *buf = (str_buf *)opaque;
  str_buf_reserve(buf, len);
  if (buf->errored) return;
  memcpy(buf->ptr + buf->len, data, len);
  buf->len += len;
}

}  // namespace

// Returns 1 on success and 0 otherwise. The sink receives the text in pieces without a NUL, and
// gets nothing until the whole symbol has been checked.
extern "C" XOL_API int rust_demangle_callback(const char *mangled, int options,
                                              demangle_sink sink, void *opaque) {
  if (mangled == NULL || sink == NULL) return 0;
  if (strncmp(mangled, "_ZN", 3) != 0) return 0;
  rust_state rdm;
  rdm.sym = mangled + 3;
  rdm.sym_len = 0;
  rdm.next = 0;
  rdm.errored = 0;
  rdm.verbose = (options & DEMANGLE_OPT_VERBOSE) != 0;
  rdm.sink = sink;
  rdm.opaque = opaque;

  for (const char *p = rdm.sym; *p; p++) {
    rdm.sym_len++;
    char c = *p;
    if (c == '_' || c == '.' || c == '$' || c == ':' || is_alpha(c) || is_digit(c)) continue;
    return 0;
  }
  if (rdm.sym_len == 0 || rdm.sym[rdm.sym_len - 1] != 'E') return 0;
  rdm.sym_len--;
  // "17h" and 16 hex digits make 19 characters; requiring more than 19 leaves room for a name
  // before the hash.
  if (!(rdm.sym_len > 19 && memcmp(&rdm.sym[rdm.sym_len - 19], "17h", 3) == 0)) return 0;

  // First pass: every identifier well formed, and the last one a real hash.
  rust_ident ident;
  do {
    ident = parse_ident(&rdm);
    if (rdm.errored || ident.ascii_len == 0) return 0;
  } while (rdm.next < rdm.sym_len);
  if (ident.ascii_len != 17 || ident.ascii[0] != 'h') return 0;
  unsigned seen = 0;
  for (size_t i = 1; i < 17; i++) {
    int nibble = decode_lower_hex_nibble(ident.ascii[i]);
    if (nibble < 0) return 0;
    // Sets one bit per digit value, so seen records which of the 16 occur.
    seen |= 1u << nibble;
  }
  // C++ symbols share the "_ZN" prefix, so the hash must also look random: "h0000000000000001" has
  // 2 distinct digits and is refused.
  if (__builtin_popcount(seen) < 5) return 0;

  rdm.next = 0;
  // The first pass proved that the last 19 characters are one whole identifier, so the cut falls
  // between identifiers. "_ZN3foo3bar17h0123456789abcdefE" prints "foo::bar", and verbose mode
  // adds "::h0123456789abcdef".
  if (!rdm.verbose && rdm.sym_len > 19) rdm.sym_len -= 19;
  bool first = true;
  do {
    if (!first) print_str(&rdm, "::", 2);
    first = false;
    print_ident(&rdm, parse_ident(&rdm));
  } while (!rdm.errored && rdm.next < rdm.sym_len);
  return !rdm.errored;
}

// Collects the pieces in a growing buffer and returns a heap string that the caller has to free,
// or NULL.
extern "C" XOL_API char *rust_demangle(const char *mangled, int options) {
  str_buf out = {NULL, 0, 0, 0};
  if (!rust_demangle_callback(mangled, options, str_buf_demangle_callback, &out)) {
    free(out.ptr);
    return NULL;
  }
  str_buf_reserve(&out, 1);
  // Catches a failure of this last step and any earlier one in the sink, which has no way to
  // report it to the demangler.
  if (out.errored) return NULL;
  out.ptr[out.len] = '\0';
  return out.ptr;
}
