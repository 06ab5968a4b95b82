// Errors and their messages, the default message printer, assertion and
// internal-error reports, and the small allocation and arithmetic helpers.
#include "libxol.h"

#include <errno.h>
#include <libintl.h>
#include <locale.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef XOL_VERSION_STRING
// Fallback for builds that do not define the version themselves. The string ends up in the
// assertion and internal-error messages below.
#define XOL_VERSION_STRING "1.0.0"
#endif

namespace {

// One LEB128 number; MORE tells whether a byte may be taken at a position.
template <typename More>
uint64_t read_leb128(const unsigned char *data, unsigned int *length, bool is_signed, More more) {
  uint64_t result = 0;
  unsigned int count = 0;
  unsigned int shift = 0;
  unsigned char byte = 0;
  // A null DATA or a position refused by MORE ends the loop, so truncated input yields the bits
  // gathered so far. For example, 0x80 0x01 gives 0 from the first byte and 1 << 7 from the
  // second, so the result is 128.
  while (data && more(data)) {
    byte = *data++;
    count++;
    // Groups past the 64th bit are dropped rather than shifted.
    if (shift < 64)
      result |= static_cast<uint64_t>(byte & 0x7f) << shift;
    // The shift stops growing at 70, the first multiple of 7 past 63, so a long run of
    // continuation bytes cannot wrap it back into range.
    if (shift < 64)
      shift += 7;
    if (!(byte & 0x80))
      break;
  }
  // The count covers every byte consumed, including those whose bits were dropped, so the caller
  // can step over the whole number. It is 0 when nothing could be read.
  if (length)
    *length = count;
  // Bit 0x40 of the last byte is the sign, and it is copied into all higher bits. The single byte
  // 0x7f leaves shift at 7 and becomes all ones, which is -1 once cast to a signed type. At a
  // shift of 64 or more there are no higher bits left, and shifting by that much would be
  // undefined.
  if (is_signed && count && shift < 64 && (byte & 0x40))
    result |= ~uint64_t(0) << shift;
  return result;
}

}  // namespace

extern "C" {

const char _xol_version_string[] = XOL_VERSION_STRING;

// Names the "xol" domain explicitly, so lookups do not depend on the text domain the calling
// program has selected. MSGID itself comes back when there is no translation.
const char *_xol_gettext(const char *msgid) { return dcgettext("xol", msgid, LC_MESSAGES); }

/* ------------------------------------------------------------------ */
/* Error codes.                                                        */

XOL_API const char *const xol_errmsgs[23] = {
    "no error",
    "system call error",
    "invalid xol target",
    "file in wrong format",
    "archive object file in wrong format",
    "invalid operation",
    "memory exhausted",
    "no symbols",
    "archive has no index; run ranlib to add one",
    "no more archived files",
    "malformed archive",
    "DSO missing from command line",
    "file format not recognized",
    "file format is ambiguous",
    "section has no contents",
    "nonrepresentable section on output",
    "symbol needs debug section which does not exist",
    "bad value",
    "file truncated",
    "file too big",
    "sorry, cannot handle this file",
    "error reading %s: %s",
    "#<invalid error code>",
};

static xol_error_code last_error = xol_error_no_error;

// State of code 21.  The input's name is copied when the error is set, so
// the message stays right after that descriptor is closed.
static char *input_error_name;
// Kept as a code rather than as text, so the nested message is looked up and translated only when
// xol_errmsg is asked for it.
static xol_error_code input_error_nested = xol_error_no_error;
// Owns the last text built by xol_errmsg for an input error, and is replaced when the next one is
// built.
static char *input_error_text;

xol_error_code xol_get_error(void) { return last_error; }

// Accepts plain codes only. The input-error code lies above xol_error_sorry and is refused here,
// because it also needs a name and a nested code, which xol_set_input_error records.
void xol_set_error(xol_error_code code) {
  if (static_cast<unsigned>(code) > xol_error_sorry)
    _xol_abort("xol", __LINE__, "xol_set_error");
  last_error = code;
}

void xol_set_input_error(xol *input, xol_error_code nested) {
  // Refusing an input error as the nested code keeps the recursion in xol_errmsg to a single
  // level.
  if (static_cast<unsigned>(nested) > xol_error_sorry)
    _xol_abort("xol", __LINE__, "xol_set_input_error");
  free(input_error_name);
  input_error_name = nullptr;
  // With no input, no file name or a failed strdup, the stored name stays null and xol_errmsg
  // returns the nested message alone.
  if (input && input->file_name)
    input_error_name = strdup(input->file_name);
  input_error_nested = nested;
  last_error = xol_error_on_input;
}

// The text for an input error belongs to the library and stays valid only until the next such
// message is built, so callers must neither free it nor keep it.
const char *xol_errmsg(int code) {
  unsigned c = static_cast<unsigned>(code);
  if (c == xol_error_on_input) {
    const char *nested = xol_errmsg(input_error_nested);
    if (!input_error_name)
      return nested;
    const char *fmt = _(xol_errmsgs[xol_error_on_input]);
    // The first snprintf only measures the text, and the buffer then gets one byte more for the
    // terminator. If measuring or allocating fails, the caller still gets the nested message.
    int n = snprintf(nullptr, 0, fmt, input_error_name, nested);
    if (n < 0)
      return nested;
    char *buf = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (!buf)
      return nested;
    snprintf(buf, static_cast<size_t>(n) + 1, fmt, input_error_name, nested);
    // The old text is released only after the new one is complete, so a failure above leaves the
    // earlier pointer valid.
    free(input_error_text);
    input_error_text = buf;
    return buf;
  }
  // errno is read now, not when the error was set, so the message must be requested before another
  // call changes errno.
  if (c == xol_error_system_call)
    return xstrerror(errno);
  // The unsigned conversion turns negative codes into huge values, so this one test catches both
  // ends: -1 becomes 4294967295 and is clamped to the last table entry.
  if (c > xol_error_invalid_error_code)
    c = xol_error_invalid_error_code;
  return _(xol_errmsgs[c]);
}

void xol_perror(const char *text) {
  // Flushing stdout first keeps ordinary output ahead of the error text when both streams go to
  // the same place.
  fflush(stdout);
  const char *msg = xol_errmsg(last_error);
  if (text && *text)
    fprintf(stderr, "%s: %s\n", text, msg);
  else
    fprintf(stderr, "%s\n", msg);
  fflush(stderr);
}

/* ------------------------------------------------------------------ */
/* Handlers.                                                           */

static xol_error_handler_type error_handler = error_handler_internal;
static xol_assert_handler_type assert_handler = _xol_default_assert_handler;
static const char *error_program_name;

void _xol_error_handler(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The handler gets a live va_list and may walk it once; va_end stays with this function.
  error_handler(fmt, ap);
  va_end(ap);
}

// Returns the previous handler so that a caller can put it back later. The new one is called
// without a null test, so it must be a real function.
xol_error_handler_type xol_set_error_handler(xol_error_handler_type handler) {
  xol_error_handler_type old = error_handler;
  error_handler = handler;
  return old;
}

// Only the pointer is stored, so the string must outlive every later message. Null brings back the
// "XOL: " prefix.
void xol_set_error_program_name(const char *name) { error_program_name = name; }

xol_assert_handler_type xol_set_assert_handler(xol_assert_handler_type handler) {
  xol_assert_handler_type old = assert_handler;
  assert_handler = handler;
  return old;
}

// The argument order must match the format passed by xol_assert: version, file, then line. Going
// through _xol_error_handler means a replaced error handler sees assertion failures too.
void _xol_default_assert_handler(const char *fmt, const char *version, const char *file,
                                 int line) {
  _xol_error_handler(fmt, version, file, line);
}

void xol_assert(const char *file, int line) {
  assert_handler(_("XOL %s assertion fail %s:%d"), _xol_version_string, file, line);
}

// Does not return. The report goes through the installed error handler first, then _exit ends the
// process without running atexit handlers or flushing stdio buffers.
void _xol_abort(const char *file, int line, const char *function) {
  if (function)
    _xol_error_handler(_("XOL %s internal error, aborting at %s:%d in %s\n"),
                       _xol_version_string, file, line, function);
  else
    _xol_error_handler(_("XOL %s internal error, aborting at %s:%d\n"), _xol_version_string,
                       file, line);
  _xol_error_handler(_("Please report this bug.\n"));
  _exit(1);
}

/* ------------------------------------------------------------------ */
/* The default printer.                                                */

namespace {

// Positions are written with a single digit, 1 to 9, which gives indexes 0 to 8. The literal 8 in
// the checks of parse_directive depends on this value.
constexpr int kMaxArgs = 9;

// These are the types an argument has after the default promotions, which is what va_arg needs;
// char and short therefore count as K_INT.
enum ArgKind { K_NONE, K_INT, K_LONG, K_LLONG, K_DOUBLE, K_LDOUBLE, K_PTR };

struct PrintArg {
  // Selects the union member in use. It is set by the scan, before the value itself is fetched.
  ArgKind kind;
  union {
    int i;
    long l;
    long long ll;
    double d;
    long double ld;
    void *p;
  } v;
};

// One directive of the format, as parsed by both passes.
struct Directive {
  // The flags, width and prec pointers refer into the format string and are not terminated, so
  // each is meaningful only with its length.
  const char *flags;
  size_t flags_len;
  int width_arg;  // argument of a '*' width, or -1
  const char *width;
  size_t width_len;
  bool has_precision;
  int prec_arg;  // argument of a '*' precision, or -1
  const char *prec;
  size_t prec_len;
  int shorts;
  int longs;
  char conv;
  char p_kind;  // 'A' or 'B' after 'p', else 0
  int arg;      // argument index
};

// The test for zero is needed because strchr also finds the terminating NUL, which would let the
// flag loop run past the end of the format.
bool is_flag(char c) { return c && strchr("-+ #0'I", c) != nullptr; }

// A positional reference "N$" (N from 1 to 9) at P: its index, or -1.
int position_at(const char *p) {
  // The second character is read only when the first is a digit, so the test cannot run past the
  // terminator. "3$" gives index 2.
  if (p[0] >= '1' && p[0] <= '9' && p[1] == '$')
    return p[0] - '1';
  return -1;
}

// Parses one directive after its '%' (not "%%"); advances *P past it and
// updates the running counter.  Format errors are fatal.
Directive parse_directive(const char **pp, int *counter, const char *caller) {
  const char *p = *pp;
  Directive d{};
  d.width_arg = d.prec_arg = -1;
  int explicit_arg = position_at(p);
  if (explicit_arg >= 0)
    p += 2;
  d.flags = p;
  while (is_flag(*p))
    p++;
  d.flags_len = static_cast<size_t>(p - d.flags);
  // Takes the argument for a '*', either from an explicit position or from the running counter.
  // With the counter at 0, "%*d" takes its width from argument 0 and its value from argument 1,
  // the order in which a caller passes them.
  auto star = [&](int *arg) {
    p++;
    int pos = position_at(p);
    if (pos >= 0)
      p += 2;
    else
      pos = *counter;
    (*counter)++;
    if (pos > 8)
      _xol_abort("xol", __LINE__, caller);
    *arg = pos;
  };
  if (*p == '*') {
    star(&d.width_arg);
  } else {
    d.width = p;
    while (*p >= '0' && *p <= '9')
      p++;
    d.width_len = static_cast<size_t>(p - d.width);
  }
  if (*p == '.') {
    d.has_precision = true;
    p++;
    if (*p == '*') {
      star(&d.prec_arg);
    } else {
      d.prec = p;
      while (*p >= '0' && *p <= '9')
        p++;
      d.prec_len = static_cast<size_t>(p - d.prec);
    }
  }
  // Collects length letters in any mix. An 'L' counts as two 'l's, so "%Ld" is read as a long
  // long.
  while (*p == 'h' || *p == 'l' || *p == 'L') {
    if (*p == 'h')
      d.shorts++;
    else if (*p == 'l')
      d.longs++;
    else
      d.longs = 2;
    p++;
  }
  d.conv = *p;
  // The explicit NUL test is needed because strchr would accept the terminator as a match; a
  // format ending inside a directive aborts here instead of being read past its end.
  if (!d.conv || !strchr("diouxXceEfgGsp", d.conv))
    _xol_abort("xol", __LINE__, caller);
  p++;
  // A letter A or B directly after "%p" is always taken as part of the directive, never as literal
  // text.
  if (d.conv == 'p' && (*p == 'A' || *p == 'B'))
    d.p_kind = *p++;
  d.arg = explicit_arg >= 0 ? explicit_arg : *counter;
  (*counter)++;
  if (d.arg > 8)
    _xol_abort("xol", __LINE__, caller);
  *pp = p;
  return d;
}

// Both the scan and the printing pass call this, so the type fetched with va_arg and the union
// member printed agree. Any 'h' wins over 'l', since such values arrive as int.
ArgKind kind_of(const Directive &d) {
  switch (d.conv) {
    case 'e': case 'f': case 'g': case 'E': case 'G':
      return d.longs == 0 ? K_DOUBLE : K_LDOUBLE;
    case 's': case 'p':
      return K_PTR;
    default:
      if (d.shorts || d.longs == 0)
        return K_INT;
      return d.longs == 1 ? K_LONG : K_LLONG;
  }
}

void set_kind(PrintArg *args, int index, ArgKind kind, const char *caller) {
  if (index < 0 || index >= kMaxArgs)
    _xol_abort("xol", __LINE__, caller);
  // A later directive for the same argument overwrites the kind, so all uses of one position in a
  // format must agree on the type.
  args[index].kind = kind;
}

// Pass 1: the kind of every argument.  Returns the number of arguments.
int doprnt_scan(const char *fmt, PrintArg *args) {
  static const char caller[] = "_xol_doprnt_scan";
  // An argument no directive uses stays K_NONE. "%2$d" alone leaves argument 0 unknown, and
  // error_handler_internal then aborts, because va_arg cannot step over a value of unknown type.
  for (int i = 0; i < kMaxArgs; i++)
    args[i].kind = K_NONE;
  int counter = 0;
  int highest = -1;
  const char *p = fmt;
  while (*p) {
    if (*p != '%') {
      p++;
      continue;
    }
    p++;
    if (*p == '%') {
      p++;
      continue;
    }
    Directive d = parse_directive(&p, &counter, caller);
    if (d.width_arg >= 0) {
      set_kind(args, d.width_arg, K_INT, caller);
      highest = d.width_arg > highest ? d.width_arg : highest;
    }
    if (d.prec_arg >= 0) {
      set_kind(args, d.prec_arg, K_INT, caller);
      highest = d.prec_arg > highest ? d.prec_arg : highest;
    }
    set_kind(args, d.arg, kind_of(d), caller);
    highest = d.arg > highest ? d.arg : highest;
  }
  // An explicit position beyond the running counter still needs fetching.
  return highest + 1 > counter ? highest + 1 : counter;
}

const char *group_name_of(const asection *sec) {
  const xol *owner = sec->owner;
  if (!owner || !owner->target)
    return nullptr;
  // A group section itself is printed without a group.
  if (owner->target->file_flavour == xol_target_elf_flavour)
    return (sec->flags & SF_GROUP) ? nullptr : _xol_elf_message_group_name(sec);
  if (owner->target->file_flavour == xol_target_coff_flavour)
    return _xol_coff_message_comdat_name(sec);
  return nullptr;
}

// Passing null to a "%s" conversion is undefined, so names go through here before printing.
const char *name_or_null(const char *s) { return s ? s : "(null)"; }

// Pass 3: prints FMT with the collected arguments.  Returns false when a
// write failed.
bool doprnt(FILE *out, const char *fmt, const PrintArg *args) {
  static const char caller[] = "_xol_doprnt";
  // Starts at 0 and advances through the same parser as the scan, so directives without a position
  // resolve to the same indexes in both passes.
  int counter = 0;
  const char *p = fmt;
  while (*p) {
    // Literal text up to the next '%' is written as one block; without a '%', the rest of the
    // format is the block.
    const char *pct = strchr(p, '%');
    size_t run = pct ? static_cast<size_t>(pct - p) : strlen(p);
    if (run && fwrite(p, 1, run, out) != run)
      return false;
    p += run;
    if (!*p)
      break;
    p++;  // the '%'
    if (*p == '%') {
      if (fputc('%', out) == EOF)
        return false;
      p++;
      continue;
    }
    Directive d = parse_directive(&p, &counter, caller);
    const PrintArg &a = args[d.arg];
    if (d.p_kind == 'A') {
      const asection *sec = static_cast<const asection *>(a.v.p);
      if (!sec)
        _xol_abort("xol", __LINE__, caller);
      const char *group = group_name_of(sec);
      int n = group ? fprintf(out, "%s[%s]", name_or_null(sec->name), group)
                    : fprintf(out, "%s", name_or_null(sec->name));
      if (n < 0)
        return false;
      continue;
    }
    if (d.p_kind == 'B') {
      const xol *x = static_cast<const xol *>(a.v.p);
      if (!x)
        _xol_abort("xol", __LINE__, caller);
      int n;
      // A member of an ordinary archive prints as archive(member), such as libfoo.a(bar.o). A
      // member of a thin archive prints under its own file name only.
      if (x->container && !x->container->thin_archive)
        n = fprintf(out, "%s(%s)", name_or_null(x->container->file_name),
                    name_or_null(x->file_name));
      else
        n = fprintf(out, "%s", name_or_null(x->file_name));
      if (n < 0)
        return false;
      continue;
    }
    // Rebuild the directive as plain printf format.  The length letters are
    // normalised to what the fetched kind needs.
    char piece[96];
    size_t k = 0;
    // Clips each part to the room left and holds back one byte, so k never exceeds 95 and the
    // terminator written at piece[k] fits.
    auto put = [&](const char *s, size_t n) {
      if (n > sizeof piece - 1 - k)
        n = sizeof piece - 1 - k;
      memcpy(piece + k, s, n);
      k += n;
    };
    auto put_abs = [&](int v) {
      char num[16];
      // Widening before the negation keeps INT_MIN from overflowing; its ten digits fit easily in
      // num.
      long long m = v < 0 ? -static_cast<long long>(v) : v;
      int n = snprintf(num, sizeof num, "%lld", m);
      put(num, static_cast<size_t>(n));
    };
    put("%", 1);
    put(d.flags, d.flags_len);
    // A '*' is replaced by digits, so the final fprintf takes the value as its only argument. Any
    // "N$" prefix has been left out as well: "%2$-5ld" is rebuilt as "%-5ld".
    if (d.width_arg >= 0)
      put_abs(args[d.width_arg].v.i);
    else
      put(d.width, d.width_len);
    if (d.has_precision) {
      put(".", 1);
      if (d.prec_arg >= 0)
        put_abs(args[d.prec_arg].v.i);
      else
        put(d.prec, d.prec_len);
    }
    ArgKind kind = kind_of(d);
    // The length comes from the kind, not from the original letters, so "%08Lx" becomes "%08llx"
    // and matches the long long passed to fprintf.
    switch (kind) {
      case K_INT:
        if (d.shorts)
          put("hh", d.shorts >= 2 ? 2 : 1);
        break;
      case K_LONG: put("l", 1); break;
      case K_LLONG: put("ll", 2); break;
      case K_LDOUBLE: put("L", 1); break;
      default: break;
    }
    put(&d.conv, 1);
    piece[k] = 0;
    int n = -1;
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
    switch (kind) {
      case K_INT: n = fprintf(out, piece, a.v.i); break;
      case K_LONG: n = fprintf(out, piece, a.v.l); break;
      case K_LLONG: n = fprintf(out, piece, a.v.ll); break;
      case K_DOUBLE: n = fprintf(out, piece, a.v.d); break;
      case K_LDOUBLE: n = fprintf(out, piece, a.v.ld); break;
      case K_PTR:
        if (d.conv == 's')
          n = fprintf(out, piece, a.v.p ? static_cast<const char *>(a.v.p) : "(null)");
        else
          n = fprintf(out, piece, a.v.p);
        break;
      case K_NONE: break;
    }
#pragma clang diagnostic pop
    if (n < 0)
      return false;
  }
  return true;
}

}  // namespace

void error_handler_internal(const char *fmt, va_list ap) {
  PrintArg args[kMaxArgs];
  // The scan must finish before any fetch, since a format may name its arguments out of order. For
  // "%2$s %1$d" it finds int for argument 0 and pointer for argument 1, and the loop then fetches
  // them in the order they were passed.
  int count = doprnt_scan(fmt, args);
  for (int i = 0; i < count; i++) {
    switch (args[i].kind) {
      case K_INT: args[i].v.i = va_arg(ap, int); break;
      case K_LONG: args[i].v.l = va_arg(ap, long); break;
      case K_LLONG: args[i].v.ll = va_arg(ap, long long); break;
      case K_DOUBLE: args[i].v.d = va_arg(ap, double); break;
      case K_LDOUBLE: args[i].v.ld = va_arg(ap, long double); break;
      case K_PTR: args[i].v.p = va_arg(ap, void *); break;
      case K_NONE: _xol_abort("xol", __LINE__, "_xol_doprnt_scan");
    }
  }
  fflush(stdout);
  if (error_program_name)
    fprintf(stderr, "%s: ", error_program_name);
  else
    fputs("XOL: ", stderr);
  doprnt(stderr, fmt, args);
  fputc('\n', stderr);
  fflush(stderr);
}

// Group names for "%pA": the ELF back end replaces this one.
__attribute__((weak)) const char *_xol_elf_message_group_name(const asection *) {
  return nullptr;
}

/* ------------------------------------------------------------------ */
/* Allocation.                                                         */

static bool size_too_large(xol_size_type size) { return (size >> 63) != 0; }

void *xol_malloc(xol_size_type size) {
  if (size_too_large(size)) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  // A zero size is raised to one byte, so a null result means failure and nothing else.
  void *p = malloc(size ? static_cast<size_t>(size) : 1);
  if (!p)
    xol_set_error(xol_error_no_memory);
  return p;
}

// On failure the old block is untouched and still belongs to the caller. The size is never passed
// on as 0, for which realloc may free the block.
void *xol_realloc(void *block, xol_size_type size) {
  if (!block)
    return xol_malloc(size);
  if (size_too_large(size)) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  void *p = realloc(block, size ? static_cast<size_t>(size) : 1);
  if (!p)
    xol_set_error(xol_error_no_memory);
  return p;
}

// Suits callers that overwrite their only pointer with the result: on failure, including a size
// that is too large, the old block has been freed and must not be used again.
void *xol_realloc_or_free(void *block, xol_size_type size) {
  void *p = xol_realloc(block, size);
  if (!p)
    free(block);
  return p;
}

void *xol_zmalloc(xol_size_type size) {
  if (size_too_large(size)) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  void *p = calloc(1, size ? static_cast<size_t>(size) : 1);
  if (!p)
    xol_set_error(xol_error_no_memory);
  return p;
}

// xol_alloc past its common case: a new chunk, a block of its own or a
// failure.
[[gnu::noinline]] static void *alloc_in_new_chunk(xol *d, xol_size_type size) {
  // A missing arena is reported as memory exhaustion, so callers have one kind of failure to
  // handle.
  if (size_too_large(size) || !d->arena) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  void *p = objalloc_alloc(d->arena, static_cast<size_t>(size));
  if (!p)
    xol_set_error(xol_error_no_memory);
  return p;
}

void *xol_alloc(xol *d, xol_size_type size) {
  // The common request is a pointer bump in the current chunk, taken
  // here without a frame.
  objalloc *arena = d->arena;
  // Zero sizes, requests larger than the remaining space and a null result from the bump all go on
  // to alloc_in_new_chunk. The size check is needed only there, because a size accepted here
  // already fits the chunk.
  if (arena && size && size <= arena->space_left)
    if (void *p = objalloc_bump(arena, static_cast<size_t>(size)))
      return p;
  return alloc_in_new_chunk(d, size);
}

void *xol_zalloc(xol *d, xol_size_type size) {
  void *p = xol_alloc(d, size);
  if (p && size)
    memset(p, 0, static_cast<size_t>(size));
  return p;
}

// BLOCK must come from the arena of this same D.
void xol_release(xol *d, void *block) { objalloc_free_block(d->arena, block); }

/* ------------------------------------------------------------------ */
/* Helpers.                                                            */

unsigned int xol_log2(xol_vma x) {
  // Rounds up to the next power of two: 8 gives 3 and 9 gives 4, because the leading zeros are
  // counted in x - 1. The values 0 and 1 return early, as __builtin_clzll(0) is undefined.
  if (x <= 1)
    return 0;
  return 64 - static_cast<unsigned>(__builtin_clzll(x - 1));
}

bool xol_generic_is_local_label_name(xol *d, const char *name) {
  // Targets that prefix symbols with an underscore mark local labels with 'L', the others with
  // '.'. A null descriptor or target falls back to '.'.
  char local = (d && d->target && d->target->leading_char == '_') ? 'L' : '.';
  return name && name[0] == local;
}

static uintptr_t deprecation_mask;

void _xol_warn_deprecated(const char *what, const char *file, int line, const char *function) {
  uintptr_t f = reinterpret_cast<uintptr_t>(function);
  // The mask gathers the zero bits of each function-name address already reported. A repeated
  // address ORs to all ones and stays silent; so does a new address whose zero bits are all in the
  // mask. In four bits, reporting 1010 sets the mask to 0101, and 1010 | 0101 is 1111.
  if ((f | deprecation_mask) == ~uintptr_t(0))
    return;
  fflush(stdout);
  if (function)
    fprintf(stderr, _("Deprecated %s called at %s line %d in %s\n"), what, file, line, function);
  else
    fprintf(stderr, _("Deprecated %s called\n"), what);
  fflush(stderr);
  deprecation_mask |= ~f;
}

// END is exclusive. A number cut off by it still returns the bits read, with LENGTH giving the
// bytes actually consumed.
uint64_t _xol_safe_read_leb128(xol *, const unsigned char *data, unsigned int *length,
                               bool is_signed, const unsigned char *end) {
  return read_leb128(data, length, is_signed, [&](const unsigned char *p) { return p < end; });
}

/* Without an end, a number is read to its last byte or to the tenth, the
   most a 64-bit value takes, so that a run of continuation bytes cannot
   carry the reader past the number's own bytes.  */
constexpr unsigned leb128_max_bytes = 10;

uint64_t _xol_read_unsigned_leb128(xol *, const unsigned char *data, unsigned int *length) {
  return read_leb128(data, length, false,
                     [data](const unsigned char *p) { return p < data + leb128_max_bytes; });
}

uint64_t _xol_read_signed_leb128(xol *, const unsigned char *data, unsigned int *length) {
  return read_leb128(data, length, true,
                     [data](const unsigned char *p) { return p < data + leb128_max_bytes; });
}

}  // extern "C"
