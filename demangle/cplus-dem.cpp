// Demangler front: the style table, the current style, the dispatcher that
// picks a demangler from the option word, and the Ada demangler.
#include <stdlib.h>
#include <string.h>

#include "cp-demangle-internal.h"

using namespace xol_dm;

// Chooses a demangler from the style bits in the option word, falling back on the process-wide
// current style, and implements the Ada decoder itself. cplus_demangle tries the candidates in a
// fixed order and moves on when an automatic attempt returns NULL. The Ada path scans the name
// once from left to right, writing into a buffer sized beforehand, and wraps a name it cannot read
// in angle brackets instead of returning NULL. Strings made by dup_string and the Ada code come
// from malloc and belong to the caller.
char *xol_dm::dup_string(const char *s) {
  size_t n = strlen(s) + 1;
  char *p = (char *)malloc(n);
  if (p) memcpy(p, s, n);
  return p;
}

extern "C" {

// The row with a NULL name ends the table, and both lookups below stop on it.
XOL_API const demangler_style_entry libsundry_demanglers[] = {
    {"none", DEMANGLE_STYLE_NONE, "Demangling disabled"},
    {"auto", DEMANGLE_STYLE_AUTO, "Automatic selection based on executable"},
    {"uvo-v3", DEMANGLE_STYLE_UVO_V3, "UVO (y++) V3 (Itanium C++ ABI) style demangling"},
    {"java", DEMANGLE_STYLE_JAVA, "Java style demangling"},
    {"zelk", DEMANGLE_STYLE_ZELK, "ZELK style demangling"},
    {"dlang", DEMANGLE_STYLE_DLANG, "DLANG style demangling"},
    {"rust", DEMANGLE_STYLE_RUST, "Rust style demangling"},
    {NULL, DEMANGLE_STYLE_UNKNOWN, NULL},
};

// Shared by all callers and changed without locking. It supplies the style when the options name
// none, but DEMANGLE_STYLE_NONE takes effect whatever the options say.
XOL_API int current_demangling_style = DEMANGLE_STYLE_AUTO;

// Accepts only styles listed in the table; any other value leaves the current style as it was and
// returns DEMANGLE_STYLE_UNKNOWN.
XOL_API int cplus_demangle_set_style(int style) {
  for (const demangler_style_entry *e = libsundry_demanglers; e->name != NULL; e++) {
    if (e->style == style) {
      current_demangling_style = style;
      return style;
    }
  }
  return DEMANGLE_STYLE_UNKNOWN;
}

XOL_API int cplus_demangle_name_to_style(const char *name) {
  if (name == NULL) return DEMANGLE_STYLE_UNKNOWN;
  for (const demangler_style_entry *e = libsundry_demanglers; e->name != NULL; e++)
    if (strcmp(name, e->name) == 0) return e->style;
  return DEMANGLE_STYLE_UNKNOWN;
}

XOL_API char *cplus_demangle(const char *mangled, int options) {
  if (mangled == NULL) return NULL;
  if (current_demangling_style == DEMANGLE_STYLE_NONE) return dup_string(mangled);
  // Style values double as option bits, so the current style can be merged straight in. A style
  // given by the caller takes precedence.
  if ((options & DEMANGLE_STYLE_MASK) == 0) options |= current_demangling_style & DEMANGLE_STYLE_MASK;

  // Rust goes first because its older symbols also have the form of "_ZN" names, which the next
  // demangler would accept and print with the hash left in. An explicit Rust request ends here
  // even on NULL, while automatic mode goes on.
  if (options & (DEMANGLE_OPT_RUST | DEMANGLE_OPT_AUTO)) {
    char *ret = rust_demangle(mangled, options);
    if (ret || (options & DEMANGLE_OPT_RUST)) return ret;
  }
  if (options & (DEMANGLE_OPT_UVO_V3 | DEMANGLE_OPT_AUTO)) {
    char *ret = cplus_demangle_v3(mangled, options);
    if (ret || (options & DEMANGLE_OPT_UVO_V3)) return ret;
  }
  if (options & DEMANGLE_OPT_JAVA) {
    char *ret = java_demangle_v3(mangled);
    if (ret) return ret;
  }
  // Apart from running out of memory this always yields text, so nothing after it is tried.
  if (options & DEMANGLE_OPT_ZELK) return ada_demangle(mangled, options);
  if (options & DEMANGLE_OPT_DLANG) return dlang_demangle(mangled, options);
  return NULL;
}

}  // extern "C"

namespace {

struct ada_op {
  const char *encoded;
  const char *text;
};

// Matched by prefix, first hit wins. No code here is a prefix of another, so the order does not
// matter; a new entry has to keep that true or stand before the shorter one.
const ada_op ada_operators[] = {
    {"Oabs", "abs"},   {"Oand", "and"},    {"Omod", "mod"},      {"Onot", "not"},
    {"Oor", "or"},     {"Orem", "rem"},    {"Oxor", "xor"},      {"Oeq", "="},
    {"One", "/="},     {"Olt", "<"},       {"Ole", "<="},        {"Ogt", ">"},
    {"Oge", ">="},     {"Oadd", "+"},      {"Osubtract", "-"},   {"Oconcat", "&"},
    {"Omultiply", "*"}, {"Odivide", "/"},  {"Oexpon", "**"},     {NULL, NULL},
};

// Endings that follow a double underscore and begin with one of their own: "pkg___elabb" becomes
// pkg'Elab_Body.
const ada_op ada_special[] = {
    {"_elabb", "'Elab_Body"}, {"_elabs", "'Elab_Spec"}, {"_size", "'Size"},
    {"_alignment", "'Alignment"}, {"_assign", ".\":=\""}, {NULL, NULL},
};

// Output with a fixed capacity that any accepted name fits (at most 2n + 16
// characters); an append past it marks the name as not understood.
struct ada_out {
  char *buf;
  size_t len;
  size_t cap;
  bool overflow;
  void put(char c) {
    // Holds back one byte for the terminator that ada_demangle writes after the scan.
    if (len + 1 >= cap) {
      overflow = true;
      return;
    }
    buf[len++] = c;
  }
  void put(const char *s) {
    while (*s) put(*s++);
  }
};

// Capitals are left out because they mark suffixes and operators in the encoding.
inline bool ada_alnum(char c) { return is_lower(c) || is_digit(c); }

char *ada_failure(const char *name) {
  // A name already in brackets is copied unchanged, so it does not gain a second pair.
  if (name[0] == '<') return dup_string(name);
  size_t n = strlen(name);
  char *r = (char *)malloc(n + 3);
  if (!r) return NULL;
  r[0] = '<';
  memcpy(r + 1, name, n);
  r[n + 1] = '>';
  r[n + 2] = '\0';
  return r;
}

// Returns true when the name was understood; the text is in OUT.
bool ada_scan(const char *p, ada_out *out) {
  if (!is_lower(p[0])) return false;
  // Each pass reads one entity and its suffixes. Only a separator that prints a '.' starts another
  // pass; the other paths return.
  for (;;) {
    // Entity: an identifier or a quoted operator.
    if (is_lower(*p)) {
      do {
        // A single underscore stays in the identifier when a letter or digit follows, so a double
        // one ends it: "my_pkg__run" reads "my_pkg" first and comes out as my_pkg.run.
        out->put(*p++);
      } while (ada_alnum(*p) || (p[0] == '_' && ada_alnum(p[1])));
    } else if (p[0] == 'O') {
      const ada_op *op;
      for (op = ada_operators; op->encoded; op++) {
        size_t n = strlen(op->encoded);
        if (strncmp(p, op->encoded, n) == 0) break;
      }
      if (!op->encoded) return false;
      // Operators are printed in quotes, so "pkg__Oadd" becomes pkg."+".
      out->put('"');
      out->put(op->text);
      out->put('"');
      p += strlen(op->encoded);
    } else {
      return false;
    }

    // Task suffixes.
    if (p[0] == 'T') {
      if (p[1] == 'K') {
        // "TKB" at the end adds no text, and "TK__" acts as a separator: "workTK__run" becomes
        // work.run.
        if (p[2] == 'B' && p[3] == '\0') return true;
        if (p[2] == '_' && p[3] == '_') {
          out->put('.');
          p += 4;
          continue;
        }
      }
      return false;
    }
    if (p[0] == 'E') return false;
    // Accepted only as the last character, and dropped from the output.
    if (p[0] == 'N' || p[0] == 'P') return p[1] == '\0';
    if (p[0] == 'S' && p[1] == '\0') return false;
    if (p[0] == 'X') {
      // Skips the X and the run of n and b after it without printing them: "fooXnb" gives foo.
      do {
        p++;
      } while (p[0] == 'n' || p[0] == 'b');
    }
    if (p[0] == 'S') {
      // Still needed after the earlier test for a final S, because an X run may have been skipped
      // since then, as in "fooXS".
      if (p[1] == '\0') return false;
      // The two-character attribute must end the name or be followed by an underscore: "fooSR"
      // gives foo'Read, while "fooSRx" is refused.
      if (p[2] != '_' && p[2] != '\0') return false;
      switch (p[1]) {
        case 'R': out->put("'Read"); break;
        case 'W': out->put("'Write"); break;
        case 'I': out->put("'Input"); break;
        case 'O': out->put("'Output"); break;
        default: return false;
      }
      p += 2;
    } else if (p[0] == 'D') {
      if (p[1] == 'A')
        out->put(".Adjust");
      else if (p[1] == 'F')
        out->put(".Finalize");
      else
        return false;
      return true;
    }

    // Separators.
    if (p[0] == '_') {
      if (p[1] == '_') {
        if (is_digit(p[2])) {
          // A number after the double underscore is dropped together with further groups joined by
          // single underscores, so "foo__2" and "foo__1_2" both give foo.
          p += 2;
          while (is_digit(p[0]) || (p[0] == '_' && is_digit(p[1]))) p++;
          if (p[0] == '_') return false;
          if (p[0] == 'X') {
            do {
              p++;
            } while (p[0] == 'n' || p[0] == 'b');
          }
        } else if (p[2] == '_' && p[3] != '_') {
          for (const ada_op *s = ada_special; s->encoded; s++) {
            size_t n = strlen(s->encoded);
            if (strncmp(p + 2, s->encoded, n) == 0) {
              out->put(s->text);
              return true;
            }
          }
          return false;
        } else {
          // A plain double underscore separates a scope from its member, and the next pass must
          // find an entity there.
          out->put('.');
          p += 2;
          continue;
        }
      } else if (p[1] == 'B' || p[1] == 'E') {
        // Digits may follow, but the name has to end in a lone 's': "foo_B12s" gives foo.
        p += 2;
        while (is_digit(p[0])) p++;
        return p[0] == 's' && p[1] == '\0';
      } else {
        return false;
      }
    }

    // Nested-subprogram number.
    if (p[0] == '.') {
      if (!is_digit(p[1])) return false;
      // Drops a numeric suffix such as the ".12" in "foo.12".
      p++;
      while (is_digit(p[0])) p++;
    }
    // Anything left over means the name was not understood.
    return p[0] == '\0';
  }
}

}  // namespace

extern "C" XOL_API char *ada_demangle(const char *mangled, int options) {
  // NULL is handled as an empty name, which the scan rejects, so the result is "<>".
  if (mangled == NULL) mangled = "";
  // The prefix is removed for good, so a failure also shows the name without it.
  if (strncmp(mangled, "_ada_", 5) == 0) mangled += 5;
  size_t n = strlen(mangled);
  ada_out out;
  out.cap = 2 * n + 32;
  out.len = 0;
  out.overflow = false;
  out.buf = (char *)malloc(out.cap);
  if (!out.buf) return NULL;
  // The scan may have written text before giving up; that buffer is discarded and the bracketed
  // name is built anew.
  if (ada_scan(mangled, &out) && !out.overflow) {
    out.buf[out.len] = '\0';
    return out.buf;
  }
  free(out.buf);
  return ada_failure(mangled);
}
