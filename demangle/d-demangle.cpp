// D demangler: "_D" qualified name and type, with back references, template
// instances, value literals and the special compiler-generated names.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "cp-demangle-internal.h"

using namespace xol_dm;

namespace {

// Growable output text (not NUL-terminated until the end).  A failed
// allocation marks the string and every later operation does nothing.
struct dstring {
  // b is the start of the heap block, p one past the last character and e the end of the capacity,
  // so b <= p <= e; all three stay null until the first append.
  char *b = nullptr;
  char *p = nullptr;
  char *e = nullptr;
  bool failed = false;

  // The string owns its block, so pass it by pointer or reference; a plain copy would lead to the
  // same block being freed twice.
  ~dstring() { free(b); }
  size_t length() const { return size_t(p - b); }

  void append(const char *s);
  void append(const dstring &o);
  // Can only shorten: a larger n is ignored. Callers save length() before a trial parse and come
  // back to it here.
  void setlength(size_t n) {
    if (n <= length()) p = b + n;
  }
};

// Makes room for N more characters: 32 or N at first, then (N + length) x 2.
bool string_need(dstring *s, size_t n) {
  // The failed flag sticks, so parsers can append without testing each call and look at the flag
  // once at the end.
  if (s->failed) return false;
  if (s->b == nullptr) {
    size_t cap = n < 32 ? 32 : n;
    s->b = (char *)malloc(cap);
    if (!s->b) {
      s->failed = true;
      return false;
    }
    s->p = s->b;
    s->e = s->b + cap;
  } else if (size_t(s->e - s->p) < n) {
    size_t len = s->length();
    // With 30 characters in a 32-byte block and 10 more wanted, only 2 are free, so the new
    // capacity is (10 + 30) * 2 = 80.
    size_t cap = (n + len) * 2;
    char *nb = (char *)realloc(s->b, cap);
    if (!nb) {
      // After a failed realloc the old block is still valid and still held in b, so the destructor
      // releases it.
      s->failed = true;
      return false;
    }
    s->b = nb;
    // The block may have moved, so p and e are rebuilt from the saved length and not from the old
    // pointers.
    s->p = s->b + len;
    s->e = s->b + cap;
  }
  return true;
}

void string_appendn(dstring *s, const char *text, size_t n) {
  // The zero-length test comes first so that an empty source, whose b may be null, never reaches
  // memcpy.
  if (n == 0 || !string_need(s, n)) return;
  memcpy(s->p, text, n);
  s->p += n;
}

// Puts TEXT before what the string holds.
void string_prepend(dstring *s, const char *text) {
  size_t n = strlen(text);
  if (n == 0 || !string_need(s, n)) return;
  // The old text shifts right by n, and since source and destination overlap this has to be
  // memmove.
  memmove(s->b + n, s->b, s->length());
  memcpy(s->b, text, n);
  s->p += n;
}

void dstring::append(const char *s) { string_appendn(this, s, strlen(s)); }
// Copies the text but not the failed flag of the other string, so a caller that needs to know the
// piece is complete must test that flag itself.
void dstring::append(const dstring &o) { string_appendn(this, o.b, o.length()); }

// State shared by the whole recursive descent. Parse functions take a position in the symbol and
// return the position after what they consumed, or NULL on failure; most accept NULL as input, so
// calls can be chained and tested late.
struct dinfo {
  const char *s;        // start of the symbol
  const char *end;      // its terminating NUL
  size_t last_backref;  // position of the type back reference being followed
  // Current nesting of guarded calls; it goes down again when they return, unlike work, which only
  // grows.
  int depth;
  size_t work;
  size_t work_limit;
};

// Caps the nesting of guarded parsers, so a long run of prefixes such as "PPPP..." ends in failure
// and not in an exhausted stack.
constexpr int kMaxDepth = 1024;

// Bounds nesting and total effort of one demangling.
struct dguard {
  dinfo *info;
  bool ok;
  explicit dguard(dinfo *i) : info(i) {
    // The depth test comes first, so a call refused for depth adds nothing to work. Back
    // references can make a short symbol expand many times over, which depth alone would not
    // bound; work does.
    ok = ++info->depth <= kMaxDepth && ++info->work <= info->work_limit;
  }
  // Runs for refused guards too, which matches the constructor: it raises depth before it decides.
  ~dguard() { --info->depth; }
};

inline bool is_xdigit(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters between m and the terminating NUL. m must not lie past end, or the unsigned result
// would be huge.
inline size_t left(const dinfo *info, const char *m) { return size_t(info->end - m); }

const char *dlang_type(dstring *decl, const char *mangled, dinfo *info);
const char *dlang_value(dstring *decl, const char *mangled, const char *name, char type,
                        dinfo *info);
const char *dlang_parse_qualified(dstring *decl, const char *mangled, dinfo *info,
                                  bool suffix_modifiers);
const char *dlang_parse_mangle(dstring *decl, const char *mangled, dinfo *info);
const char *dlang_function_type(dstring *decl, const char *mangled, dinfo *info);

// Reads a decimal count or length. On failure it returns NULL and leaves *ret unset, so the result
// has to be tested before the value is used.
const char *dlang_number(const char *mangled, long long *ret) {
  if (mangled == NULL || !is_digit(*mangled)) return NULL;
  long long val = 0;
  while (is_digit(*mangled)) {
    int digit = *mangled - '0';
    // Tests before multiplying, so val * 10 + digit cannot exceed LLONG_MAX.
    if (val > (LLONG_MAX - digit) / 10) return NULL;
    val = val * 10 + digit;
    mangled++;
  }
  // A number here has to be followed by what it counts or describes, so one that ends the symbol
  // is refused.
  if (*mangled == '\0') return NULL;
  *ret = val;
  return mangled;
}

// Decodes a base 26 number in which upper case letters are the leading digits and one lower case
// letter is the last. "b" gives 1, "Ba" gives 1 * 26 + 0 = 26, and "BAc" gives 26 * 26 + 2 = 678.
const char *dlang_decode_backref(const char *mangled, long long *ret) {
  if (mangled == NULL || !is_alpha(*mangled)) return NULL;
  long long val = 0;
  while (is_alpha(*mangled)) {
    // Uses 25, the largest digit, so the test holds for whichever letter follows.
    if (val > (LLONG_MAX - 25) / 26) return NULL;
    val *= 26;
    if (is_lower(*mangled)) {
      val += *mangled - 'a';
      *ret = val;
      return mangled + 1;
    }
    val += *mangled - 'A';
    mangled++;
  }
  // The letters ran out without a lower case one to close the number.
  return NULL;
}

// MANGLED is at 'Q'; *RET receives the position it refers to.
const char *dlang_backref(const char *mangled, const char **ret, dinfo *info) {
  if (mangled == NULL || *mangled != 'Q') return NULL;
  const char *qpos = mangled;
  long long refpos;
  mangled = dlang_decode_backref(mangled + 1, &refpos);
  if (mangled == NULL) return NULL;
  // The distance counts back from the 'Q' itself. Zero would point at the 'Q' again, and anything
  // above qpos - info->s would land before the symbol.
  if (refpos <= 0 || refpos > qpos - info->s) return NULL;
  *ret = qpos - refpos;
  return mangled;
}

bool dlang_call_convention_p(const char *m) {
  switch (*m) {
    case 'F': case 'U': case 'V': case 'W': case 'R': case 'Y':
      return true;
    default:
      return false;
  }
}

// Tells whether a symbol name starts here, without consuming it. dlang_parse_qualified uses this
// to decide if another name part follows.
bool dlang_symbol_name_p(const char *mangled, dinfo *info) {
  if (is_digit(*mangled)) return true;
  if (mangled[0] == '_' && mangled[1] == '_' && (mangled[2] == 'T' || mangled[2] == 'U'))
    return true;
  if (*mangled != 'Q') return false;
  const char *qref = mangled;
  long long ret;
  mangled = dlang_decode_backref(mangled + 1, &ret);
  if (mangled == NULL || ret <= 0 || ret > qref - info->s) return false;
  // 'Q' introduces both type and name references. A name reference leads to an identifier, which
  // begins with its length, so a digit at the target tells the two apart.
  return is_digit(qref[-ret]);
}

// Prints one identifier of len characters, which the caller has checked to lie inside the symbol.
// Special names are matched one character past len to see the 'Z' that follows them; that 'Z' is
// left for dlang_parse_mangle to consume.
const char *dlang_lname(dstring *decl, const char *mangled, long long len) {
  switch (len) {
    case 6:
      if (strncmp(mangled, "__ctor", 6) == 0) {
        decl->append("this");
        return mangled + len;
      }
      if (strncmp(mangled, "__dtor", 6) == 0) {
        decl->append("~this");
        return mangled + len;
      }
      if (strncmp(mangled, "__initZ", 7) == 0) {
        string_prepend(decl, "initializer for ");
        // The qualified name already ends in the "." meant for this part, and the special name is
        // not printed, so the dot goes. "_D1a1B6__initZ" has "a.B." here and becomes "initializer
        // for a.B".
        decl->setlength(decl->length() - 1);
        return mangled + len;
      }
      if (strncmp(mangled, "__vtblZ", 7) == 0) {
        string_prepend(decl, "vtable for ");
        decl->setlength(decl->length() - 1);
        return mangled + len;
      }
      break;
    case 7:
      if (strncmp(mangled, "__ClassZ", 8) == 0) {
        string_prepend(decl, "ClassInfo for ");
        decl->setlength(decl->length() - 1);
        return mangled + len;
      }
      break;
    case 10:
      // strncmp stops at the terminator, so a short name is never overread.
      if (strncmp(mangled, "__postblitMFZ", 13) == 0) {
        decl->append("this(this)");
        // Skips "MFZ" as well, since "this(this)" already shows the parameter list; the return
        // type is what remains.
        return mangled + len + 3;
      }
      break;
    case 11:
      if (strncmp(mangled, "__InterfaceZ", 12) == 0) {
        string_prepend(decl, "Interface for ");
        decl->setlength(decl->length() - 1);
        return mangled + len;
      }
      break;
    case 12:
      if (strncmp(mangled, "__ModuleInfoZ", 13) == 0) {
        string_prepend(decl, "ModuleInfo for ");
        decl->setlength(decl->length() - 1);
        return mangled + len;
      }
      break;
    default:
      break;
  }
  string_appendn(decl, mangled, size_t(len));
  return mangled + len;
}

// Prints the identifier found at the target but returns the position after the reference, so
// parsing carries on where the 'Q' stood.
const char *dlang_symbol_backref(dstring *decl, const char *mangled, dinfo *info) {
  const char *backref;
  mangled = dlang_backref(mangled, &backref, info);
  if (mangled == NULL) return NULL;
  long long len;
  backref = dlang_number(backref, &len);
  if (backref == NULL || len <= 0) return NULL;
  // The referenced identifier must lie within the symbol.
  if (size_t(len) > left(info, backref)) return NULL;
  if (dlang_lname(decl, backref, len) == NULL) return NULL;
  return mangled;
}

// Expands an earlier type in place. is_function is set for delegates, where the target is a bare
// function type and dlang_type would add the word "function".
const char *dlang_type_backref(dstring *decl, const char *mangled, dinfo *info,
                               bool is_function) {
  size_t pos = size_t(mangled - info->s);
  // A reference met while another is being followed must lie before it, so positions strictly fall
  // and the recursion ends. In "_D1aAQb" the 'Q' at 5 leads to the 'A' at 4, which runs into the
  // same 'Q' again; 5 >= 5 stops it.
  if (pos >= info->last_backref) return NULL;
  size_t save = info->last_backref;
  info->last_backref = pos;
  const char *backref;
  mangled = dlang_backref(mangled, &backref, info);
  if (mangled != NULL) {
    if (is_function)
      backref = dlang_function_type(decl, backref, info);
    else
      backref = dlang_type(decl, backref, info);
  }
  // Restored on failure as well, because a caller may go back and try another reading of the same
  // text.
  info->last_backref = save;
  if (mangled == NULL || backref == NULL) return NULL;
  return mangled;
}

const char *dlang_call_convention(dstring *decl, const char *mangled) {
  if (mangled == NULL) return NULL;
  switch (*mangled) {
    // 'F' is D's own linkage, which is the default and prints nothing.
    case 'F': break;
    case 'U': decl->append("extern(C) "); break;
    case 'W': decl->append("extern(Windows) "); break;
    case 'V': decl->append("extern(Pascal) "); break;
    case 'R': decl->append("extern(C++) "); break;
    case 'Y': decl->append("extern(Objective-C) "); break;
    default: return NULL;
  }
  return mangled + 1;
}

// Reads the modifiers of a delegate or of a member function's 'this'. Each text starts with a
// space because it is printed after the thing it modifies.
const char *dlang_type_modifiers(dstring *decl, const char *mangled) {
  while (mangled != NULL) {
    switch (*mangled) {
      case 'x':
        decl->append(" const");
        // const and immutable end the run, while shared and inout let more follow: "Ox" gives "
        // shared const".
        return mangled + 1;
      case 'y':
        decl->append(" immutable");
        return mangled + 1;
      case 'O':
        decl->append(" shared");
        mangled++;
        continue;
      case 'N':
        if (mangled[1] != 'g') return NULL;
        decl->append(" inout");
        mangled += 2;
        continue;
      default:
        return mangled;
    }
  }
  return NULL;
}

// Reads attributes as two-character codes. Each text ends in a space, so they join up and whatever
// comes after needs no separator.
const char *dlang_attributes(dstring *decl, const char *mangled) {
  while (mangled != NULL && *mangled == 'N') {
    const char *text;
    switch (mangled[1]) {
      case 'a': text = "pure "; break;
      case 'b': text = "nothrow "; break;
      case 'c': text = "ref "; break;
      case 'd': text = "@property "; break;
      case 'e': text = "@trusted "; break;
      case 'f': text = "@safe "; break;
      // 'N' also opens inout and vector types and "return" parameters. The position stays on the
      // 'N' so that dlang_function_args can read it.
      case 'g': case 'h': case 'k':
        return mangled;  // these begin a parameter
      case 'i': text = "@nogc "; break;
      case 'j': text = "return "; break;
      case 'l': text = "scope "; break;
      case 'm': text = "@live "; break;
      default: return NULL;
    }
    decl->append(text);
    mangled += 2;
  }
  return mangled;
}

// Prints parameters up to the terminator, without the parentheses. If the symbol ends first, the
// position of the NUL is returned and the caller's next step has to reject it, as dlang_type does.
const char *dlang_function_args(dstring *decl, const char *mangled, dinfo *info) {
  size_t n = 0;
  while (mangled != NULL && *mangled != '\0') {
    switch (*mangled) {
      // This variadic form belongs to the last parameter, so no comma is printed: "AiX" gives
      // "int[]...". The 'Y' form below stands apart: "iY" gives "int, ...".
      case 'X':
        decl->append("...");
        return mangled + 1;
      case 'Y':
        if (n != 0) decl->append(", ");
        decl->append("...");
        return mangled + 1;
      case 'Z':
        return mangled + 1;
      default:
        break;
    }
    if (n++) decl->append(", ");
    // The storage classes have a fixed order: 'M', then "Nk", then at most one of 'J', 'K' and
    // 'L'. Only after them does the type begin.
    if (*mangled == 'M') {
      mangled++;
      decl->append("scope ");
    }
    if (mangled[0] == 'N' && mangled[1] == 'k') {
      mangled += 2;
      decl->append("return ");
    }
    switch (*mangled) {
      case 'J': mangled++; decl->append("out "); break;
      case 'K': mangled++; decl->append("ref "); break;
      case 'L': mangled++; decl->append("lazy "); break;
      default: break;
    }
    mangled = dlang_type(decl, mangled, info);
  }
  return mangled;
}

// Parses convention, attributes and parameters, and stops in front of the return type. Each output
// may be NULL, in which case its text goes to a scratch string and is dropped; this is how a
// qualified name shows only its parameters.
const char *dlang_function_type_noreturn(dstring *args, dstring *call, dstring *attr,
                                         const char *mangled, dinfo *info) {
  dstring dump;
  if (!call) call = &dump;
  if (!attr) attr = &dump;
  mangled = dlang_call_convention(call, mangled);
  mangled = dlang_attributes(attr, mangled);
  if (args) args->append("(");
  mangled = dlang_function_args(args ? args : &dump, mangled, info);
  if (args) args->append(")");
  return mangled;
}

// The return type is mangled last but printed first, so the pieces are collected apart. "FNaNbiZv"
// gives "void", "(int)", " " and "pure nothrow ", to which the caller adds "function" or
// "delegate".
const char *dlang_function_type(dstring *decl, const char *mangled, dinfo *info) {
  if (mangled == NULL || *mangled == '\0') return NULL;
  dstring attr, args, type;
  mangled = dlang_function_type_noreturn(&args, decl, &attr, mangled, info);
  mangled = dlang_type(&type, mangled, info);
  decl->append(type);
  decl->append(args);
  decl->append(" ");
  decl->append(attr);
  return mangled;
}

// Prints the type at MANGLED, which must not be null; dlang_type is the entry that checks this and
// applies the limits. Wrapping cases may append their closing text after a failed inner call,
// which does no harm because the NULL is still returned.
const char *dlang_type_1(dstring *decl, const char *mangled, dinfo *info) {
  switch (*mangled) {
    case 'O':
      decl->append("shared(");
      mangled = dlang_type(decl, mangled + 1, info);
      decl->append(")");
      return mangled;
    case 'x':
      decl->append("const(");
      mangled = dlang_type(decl, mangled + 1, info);
      decl->append(")");
      return mangled;
    case 'y':
      decl->append("immutable(");
      mangled = dlang_type(decl, mangled + 1, info);
      decl->append(")");
      return mangled;
    case 'N':
      if (mangled[1] == 'g') {
        decl->append("inout(");
        mangled = dlang_type(decl, mangled + 2, info);
        decl->append(")");
        return mangled;
      }
      if (mangled[1] == 'h') {
        decl->append("__vector(");
        mangled = dlang_type(decl, mangled + 2, info);
        decl->append(")");
        return mangled;
      }
      return NULL;
    case 'A':
      mangled = dlang_type(decl, mangled + 1, info);
      decl->append("[]");
      return mangled;
    case 'G': {
      mangled++;
      // The length is only copied, never computed with, so it can have any number of digits: "G3i"
      // gives "int[3]".
      const char *numptr = mangled;
      size_t num = 0;
      while (is_digit(*mangled)) {
        num++;
        mangled++;
      }
      mangled = dlang_type(decl, mangled, info);
      decl->append("[");
      string_appendn(decl, numptr, num);
      decl->append("]");
      return mangled;
    }
    case 'H': {
      // The key is mangled before the value but printed after it, so it waits in its own string:
      // "HAyai" gives "int[immutable(char)[]]".
      dstring key;
      mangled = dlang_type(&key, mangled + 1, info);
      mangled = dlang_type(decl, mangled, info);
      decl->append("[");
      decl->append(key);
      decl->append("]");
      if (key.failed) return NULL;
      return mangled;
    }
    case 'P':
      mangled++;
      // A pointer to a function prints as "function" with no star, so it joins the function cases
      // below: "PFZv" gives "void() function".
      if (!dlang_call_convention_p(mangled)) {
        mangled = dlang_type(decl, mangled, info);
        decl->append("*");
        return mangled;
      }
      [[fallthrough]];
    case 'F': case 'U': case 'W': case 'V': case 'R': case 'Y':
      mangled = dlang_function_type(decl, mangled, info);
      decl->append("function");
      return mangled;
    case 'C': case 'S': case 'E': case 'T': case 'I':
      // Named types print as their qualified name alone; the letter that tells the kinds apart
      // leaves no trace in the output.
      return dlang_parse_qualified(decl, mangled + 1, info, false);
    case 'D': {
      // Modifiers come before the function type but are printed after "delegate": "DxFZv" gives
      // "void() delegate const".
      dstring mods;
      mangled = dlang_type_modifiers(&mods, mangled + 1);
      if (mangled == NULL) return NULL;
      if (*mangled == 'Q')
        mangled = dlang_type_backref(decl, mangled, info, true);
      else
        mangled = dlang_function_type(decl, mangled, info);
      decl->append("delegate");
      decl->append(mods);
      if (mods.failed) return NULL;
      return mangled;
    }
    case 'B': {
      long long elements;
      mangled = dlang_number(mangled + 1, &elements);
      if (mangled == NULL) return NULL;
      decl->append("Tuple!(");
      // Stops at the first failure, so a huge count cannot keep the loop running after the text
      // has run out. "B2ik" gives "Tuple!(int, uint)".
      while (elements-- > 0 && mangled != NULL) {
        mangled = dlang_type(decl, mangled, info);
        if (elements > 0) decl->append(", ");
      }
      decl->append(")");
      return mangled;
    }
    case 'Q':
      return dlang_type_backref(decl, mangled, info, false);
    case 'z':
      if (mangled[1] == 'i') {
        decl->append("cent");
        return mangled + 2;
      }
      if (mangled[1] == 'k') {
        decl->append("ucent");
        return mangled + 2;
      }
      return NULL;
    default:
      break;
  }
  // Indexed by letter minus 'a'. The empty slots are x, y and z, which the switch has already
  // dealt with.
  static const char *const basic[26] = {
      "char",  "bool",    "creal",  "double", "real",    "float",  "byte",   "ubyte",  "int",
      "ireal", "uint",    "long",   "ulong",  "none",    "ifloat", "idouble", "cfloat",
      "cdouble", "short", "ushort", "wchar",  "void",    "dchar",  NULL,     NULL,     NULL,
  };
  // is_lower has to be tested first, since it keeps the index within 0 to 25.
  if (is_lower(*mangled) && basic[*mangled - 'a']) {
    decl->append(basic[*mangled - 'a']);
    return mangled + 1;
  }
  return NULL;
}

// Guarded entry for types. It accepts NULL and the end of the symbol and fails on both, so callers
// can pass on an unchecked result.
const char *dlang_type(dstring *decl, const char *mangled, dinfo *info) {
  if (mangled == NULL || *mangled == '\0') return NULL;
  dguard g(info);
  if (!g.ok) return NULL;
  return dlang_type_1(decl, mangled, info);
}

const char *dlang_hexdigit(const char *mangled, char *ret) {
  // The second character is read only if the first is a hex digit, so a pair cut short by the NUL
  // is not read past.
  if (!is_xdigit(mangled[0]) || !is_xdigit(mangled[1])) return NULL;
  // Setting bit 0x20 folds 'A'-'F' onto 'a'-'f', so both cases give 10 to 15.
  auto val = [](char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; };
  *ret = char((val(mangled[0]) << 4) | val(mangled[1]));
  return mangled + 2;
}

// The type letter selects the form: character types are quoted, 'b' becomes true or false, and the
// rest are digits with D's suffix. A type of '\0', as used for nested elements, gives bare digits.
const char *dlang_parse_integer(dstring *decl, const char *mangled, char type) {
  if (type == 'a' || type == 'u' || type == 'w') {
    long long val;
    mangled = dlang_number(mangled, &val);
    if (mangled == NULL) return NULL;
    decl->append("'");
    if (type == 'a' && val >= 0x20 && val < 0x7f) {
      char c = char(val);
      string_appendn(decl, &c, 1);
    } else {
      char value[24];
      // Filled from the right, as digits come out lowest first. A long long has at most 16 hex
      // digits, so 24 bytes suffice.
      int pos = sizeof(value);
      int width = type == 'a' ? 2 : type == 'u' ? 4 : 8;
      decl->append(type == 'a' ? "\\x" : type == 'u' ? "\\u" : "\\U");
      while (val > 0) {
        int digit = int(val % 16);
        value[--pos] = char(digit < 10 ? '0' + digit : 'a' + digit - 10);
        val /= 16;
        width--;
      }
      for (; width > 0; width--) value[--pos] = '0';
      string_appendn(decl, value + pos, sizeof(value) - size_t(pos));
    }
    decl->append("'");
    return mangled;
  }
  if (type == 'b') {
    long long val;
    mangled = dlang_number(mangled, &val);
    if (mangled == NULL) return NULL;
    decl->append(val ? "true" : "false");
    return mangled;
  }
  // Digits are copied as text, so values beyond long long still print.
  const char *numptr = mangled;
  size_t num = 0;
  if (!is_digit(*mangled)) return NULL;
  while (is_digit(*mangled)) {
    num++;
    mangled++;
  }
  string_appendn(decl, numptr, num);
  switch (type) {
    case 'h': case 't': case 'k': decl->append("u"); break;
    case 'l': decl->append("L"); break;
    case 'm': decl->append("uL"); break;
    default: break;
  }
  return mangled;
}

// Prints a floating value in hex form, putting the point after the first mantissa digit: "C8PN3"
// gives "0xC.8p-3". The exponent digits are decimal and copied as they are.
const char *dlang_parse_real(dstring *decl, const char *mangled) {
  if (mangled == NULL) return NULL;
  if (strncmp(mangled, "NAN", 3) == 0) {
    decl->append("NaN");
    return mangled + 3;
  }
  if (strncmp(mangled, "INF", 3) == 0) {
    decl->append("Inf");
    return mangled + 3;
  }
  // Has to come before the test for a lone 'N', which would take the first letter as a minus sign
  // and then fail on "INF".
  if (strncmp(mangled, "NINF", 4) == 0) {
    decl->append("-Inf");
    return mangled + 4;
  }
  if (*mangled == 'N') {
    decl->append("-");
    mangled++;
  }
  if (!is_xdigit(*mangled)) return NULL;
  decl->append("0x");
  string_appendn(decl, mangled, 1);
  decl->append(".");
  mangled++;
  while (is_xdigit(*mangled)) {
    string_appendn(decl, mangled, 1);
    mangled++;
  }
  if (*mangled != 'P') return NULL;
  decl->append("p");
  mangled++;
  if (*mangled == 'N') {
    decl->append("-");
    mangled++;
  }
  while (is_digit(*mangled)) {
    string_appendn(decl, mangled, 1);
    mangled++;
  }
  return mangled;
}

// The count is in bytes, each written as two hex digits: "5_68656c6c6f" gives "hello" in quotes.
// Kinds 'w' and 'd' are added after the closing quote as D's literal suffix.
const char *dlang_parse_string(dstring *decl, const char *mangled, char kind) {
  long long len;
  mangled = dlang_number(mangled, &len);
  if (mangled == NULL || *mangled != '_') return NULL;
  mangled++;
  decl->append("\"");
  while (len-- > 0) {
    char val;
    const char *endptr = dlang_hexdigit(mangled, &val);
    // Also ends the loop when the count promises more bytes than the symbol holds.
    if (endptr == NULL) return NULL;
    switch (val) {
      case ' ': decl->append(" "); break;
      case '\t': decl->append("\\t"); break;
      case '\n': decl->append("\\n"); break;
      case '\r': decl->append("\\r"); break;
      case '\f': decl->append("\\f"); break;
      case '\v': decl->append("\\v"); break;
      default:
        if (val > 0x20 && val < 0x7f) {
          string_appendn(decl, &val, 1);
        } else {
          decl->append("\\x");
          // Bytes that cannot be printed reuse their two digits from the symbol, in the case they
          // were written.
          string_appendn(decl, mangled, 2);
        }
        break;
    }
    mangled = endptr;
  }
  decl->append("\"");
  if (kind != 'a') string_appendn(decl, &kind, 1);
  return mangled;
}

const char *dlang_parse_arrayliteral(dstring *decl, const char *mangled, dinfo *info,
                                     bool assoc) {
  long long elements;
  mangled = dlang_number(mangled, &elements);
  if (mangled == NULL) return NULL;
  decl->append("[");
  while (elements-- > 0) {
    // Elements carry no type of their own, so they are read with type '\0' and print without
    // suffixes: "2i1i2" gives "[1, 2]". The 'i' keeps neighbouring numbers from running together.
    mangled = dlang_value(decl, mangled, NULL, '\0', info);
    if (mangled == NULL) return NULL;
    if (assoc) {
      decl->append(":");
      mangled = dlang_value(decl, mangled, NULL, '\0', info);
      if (mangled == NULL) return NULL;
    }
    if (elements > 0) decl->append(", ");
  }
  decl->append("]");
  return mangled;
}

const char *dlang_parse_structlit(dstring *decl, const char *mangled, const char *name,
                                  dinfo *info) {
  long long args;
  mangled = dlang_number(mangled, &args);
  if (mangled == NULL) return NULL;
  // The name is the text of the type when the literal is a template argument. Nested literals get
  // NULL and show only their parentheses.
  if (name != NULL) decl->append(name);
  decl->append("(");
  while (args-- > 0) {
    mangled = dlang_value(decl, mangled, NULL, '\0', info);
    if (mangled == NULL) return NULL;
    if (args > 0) decl->append(", ");
  }
  decl->append(")");
  return mangled;
}

// Picks the parser by the first character, while TYPE settles what the encoding leaves open: how
// an integer looks, and whether an 'A' list holds single elements or, for 'H', key and value
// pairs.
const char *dlang_value(dstring *decl, const char *mangled, const char *name, char type,
                        dinfo *info) {
  if (mangled == NULL || *mangled == '\0') return NULL;
  dguard g(info);
  if (!g.ok) return NULL;
  switch (*mangled) {
    case 'n':
      decl->append("null");
      return mangled + 1;
    case 'N':
      decl->append("-");
      return dlang_parse_integer(decl, mangled + 1, type);
    case 'i':
      mangled++;
      [[fallthrough]];
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return dlang_parse_integer(decl, mangled, type);
    case 'e':
      return dlang_parse_real(decl, mangled + 1);
    case 'c':
      mangled = dlang_parse_real(decl, mangled + 1);
      decl->append("+");
      // A second 'c' separates the real part from the imaginary one. The "+" is appended before
      // this test, but on failure the text is given up by the caller anyway.
      if (mangled == NULL || *mangled != 'c') return NULL;
      mangled = dlang_parse_real(decl, mangled + 1);
      decl->append("i");
      return mangled;
    case 'a': case 'w': case 'd':
      return dlang_parse_string(decl, mangled + 1, *mangled);
    case 'A':
      return dlang_parse_arrayliteral(decl, mangled + 1, info, type == 'H');
    case 'S':
      return dlang_parse_structlit(decl, mangled + 1, name, info);
    default:
      return NULL;
  }
}

const char *dlang_parse_template(dstring *decl, const char *mangled, dinfo *info, long long len);

// Handles the forms a name part can take: a back reference, a template instance with or without a
// length in front, or a plain identifier with its length.
const char *dlang_identifier(dstring *decl, const char *mangled, dinfo *info) {
  if (mangled == NULL || *mangled == '\0') return NULL;
  dguard g(info);
  if (!g.ok) return NULL;
  if (*mangled == 'Q') return dlang_symbol_backref(decl, mangled, info);
  if (mangled[0] == '_' && mangled[1] == '_' && (mangled[2] == 'T' || mangled[2] == 'U'))
    return dlang_parse_template(decl, mangled, info, -1);
  long long len;
  const char *endptr = dlang_number(mangled, &len);
  if (endptr == NULL || len == 0) return NULL;
  // Checked before the name is looked at, so the reads below and in dlang_lname stay within the
  // symbol.
  if (size_t(len) > left(info, endptr)) return NULL;
  mangled = endptr;
  // An instance with a length passes it on, so that dlang_parse_template can verify it; -1 above
  // says there is none to verify.
  if (len >= 5 && mangled[0] == '_' && mangled[1] == '_' && (mangled[2] == 'T' || mangled[2] == 'U'))
    return dlang_parse_template(decl, mangled, info, len);
  return dlang_lname(decl, mangled, len);
}

const char *dlang_template_symbol_param(dstring *decl, const char *mangled, dinfo *info) {
  if (strncmp(mangled, "_D", 2) == 0 && dlang_symbol_name_p(mangled + 2, info))
    return dlang_parse_mangle(decl, mangled, info);
  if (*mangled == 'Q') return dlang_parse_qualified(decl, mangled, info, false);
  long long len;
  const char *start = mangled;
  const char *endptr = dlang_number(mangled, &len);
  if (endptr == NULL || len == 0) return NULL;
  // The symbol's length and its first identifier's length may run together:
  // try each split, from all digits as the length to none.
  long long psize = len;
  size_t saved = decl->length();
  bool last = false;
  for (const char *pend = endptr;; pend--) {
    // With no digit left for the length, the whole text is read as a name, and there is no length
    // to compare the result with.
    if (psize == 0 || pend == start) {
      pend = start;
      last = true;
    }
    const char *m = pend;
    if (dlang_symbol_name_p(m, info))
      m = dlang_parse_qualified(decl, m, info, false);
    else if (strncmp(m, "_D", 2) == 0 && dlang_symbol_name_p(m + 2, info))
      m = dlang_parse_mangle(decl, m, info);
    else
      m = NULL;
    if (m != NULL && (last || m - pend == psize)) return m;
    decl->setlength(saved);
    // Each failed split adds to work, so nested symbols that retry at every level are cut off
    // here.
    if (last || info->work > info->work_limit) return NULL;
    psize /= 10;
  }
}

const char *dlang_template_args(dstring *decl, const char *mangled, dinfo *info) {
  size_t n = 0;
  while (mangled != NULL && *mangled != '\0') {
    if (*mangled == 'Z') return mangled + 1;
    if (n++) decl->append(", ");
    if (*mangled == 'H') mangled++;
    switch (*mangled) {
      case 'S':
        mangled = dlang_template_symbol_param(decl, mangled + 1, info);
        break;
      case 'T':
        mangled = dlang_type(decl, mangled + 1, info);
        break;
      case 'V': {
        mangled++;
        char type = *mangled;
        if (type == 'Q') {
          const char *backref;
          // The value's form depends on the type letter, so for a referenced type the letter is
          // fetched from the target. The reference itself is still parsed below to get the name.
          if (dlang_backref(mangled, &backref, info) == NULL) return NULL;
          type = *backref;
        }
        dstring name;
        mangled = dlang_type(&name, mangled, info);
        // Appends the literal's NUL, because dlang_value takes the name as a C string.
        string_appendn(&name, "", 1);
        if (name.failed) return NULL;
        mangled = dlang_value(decl, mangled, name.b, type, info);
        break;
      }
      case 'X': {
        long long len;
        mangled = dlang_number(mangled + 1, &len);
        // The text is copied as it stands, so its length must first be checked against what is
        // left.
        if (mangled == NULL || size_t(len) > left(info, mangled)) return NULL;
        string_appendn(decl, mangled, size_t(len));
        mangled += len;
        break;
      }
      default:
        return NULL;
    }
  }
  return mangled;
}

// Prints an instance as name!(args). len is the length given in front of "__T" or "__U", or -1 if
// there was none.
const char *dlang_parse_template(dstring *decl, const char *mangled, dinfo *info, long long len) {
  const char *start = mangled;
  if (!(mangled[0] == '_' && mangled[1] == '_' && (mangled[2] == 'T' || mangled[2] == 'U')))
    return NULL;
  mangled += 3;
  if (!dlang_symbol_name_p(mangled, info) || *mangled == '0') return NULL;
  mangled = dlang_identifier(decl, mangled, info);
  dstring args;
  mangled = dlang_template_args(&args, mangled, info);
  decl->append("!(");
  decl->append(args);
  decl->append(")");
  if (args.failed) return NULL;
  // With a given length, the instance must end exactly there, which exposes a misread argument
  // list.
  if (len >= 0 && mangled != NULL && mangled - start != len) return NULL;
  return mangled;
}

// Prints name parts joined by dots, with the parameters of functions among them:
// "1a3fooFZ3barMFZv" gives "a.foo().bar()" and stops at 'v'. MANGLED must not be null.
// suffix_modifiers decides whether the modifiers of 'this' follow the parameters.
const char *dlang_parse_qualified(dstring *decl, const char *mangled, dinfo *info,
                                  bool suffix_modifiers) {
  dguard g(info);
  if (!g.ok) return NULL;
  size_t n = 0;
  do {
    // A zero length marks a part without a name. It is skipped before n is counted, so it adds no
    // stray dot.
    if (*mangled == '0') {
      do {
        mangled++;
      } while (*mangled == '0');
      continue;
    }
    if (n++) decl->append(".");
    mangled = dlang_identifier(decl, mangled, info);
    // Parameters of an enclosing function, possibly after 'M' and the
    // modifiers of its 'this'; anything else belongs to the caller.
    if (mangled != NULL && (*mangled == 'M' || dlang_call_convention_p(mangled))) {
      const char *start = mangled;
      size_t saved = decl->length();
      dstring mods;
      if (*mangled == 'M') {
        mangled = dlang_type_modifiers(&mods, mangled + 1);
        decl->setlength(saved);
      }
      mangled = dlang_function_type_noreturn(decl, NULL, NULL, mangled, info);
      if (suffix_modifiers) decl->append(mods);
      // A function's parameters are followed by at least a return type. If nothing follows, the
      // text is cut back and the caller gets the position where this attempt began.
      if (mangled == NULL || *mangled == '\0') {
        mangled = start;
        decl->setlength(saved);
      }
    }
  } while (mangled != NULL && dlang_symbol_name_p(mangled, info));
  return mangled;
}

const char *dlang_parse_mangle(dstring *decl, const char *mangled, dinfo *info) {
  // Skips the "_D", which callers have already matched.
  mangled = dlang_parse_qualified(decl, mangled + 2, info, true);
  if (mangled != NULL) {
    if (*mangled == 'Z') {
      mangled++;
    } else {
      // The type is parsed to find where the symbol ends but is not shown, so it goes to a string
      // that is dropped.
      dstring type;
      mangled = dlang_type(&type, mangled, info);
    }
  }
  return mangled;
}

}  // namespace

// Returns a heap string the caller has to free, or NULL if the symbol is not a complete,
// well-formed D name.
extern "C" XOL_API char *dlang_demangle(const char *mangled, int options) {
  if (mangled == NULL || *mangled == '\0' || strncmp(mangled, "_D", 2) != 0) return NULL;
  if (strcmp(mangled, "_Dmain") == 0) return dup_string("D main");
  size_t len = strlen(mangled);
  dinfo info;
  info.s = mangled;
  info.end = mangled + len;
  // Starts at the end of the symbol, so the first type back reference is accepted wherever it
  // stands.
  info.last_backref = len;
  info.depth = 0;
  info.work = 0;
  // A fixed allowance plus a share per character: a symbol of 100 characters may use 65536 + 6400
  // = 71936 guarded calls.
  info.work_limit = (size_t(1) << 16) + 64 * len;
  dstring decl;
  const char *end = dlang_parse_mangle(&decl, mangled, &info);
  // Text left after the type means the symbol was misread, so a partial result is refused.
  if (end == NULL || *end != '\0' || decl.length() == 0 || decl.failed) return NULL;
  string_appendn(&decl, "", 1);
  if (decl.failed) return NULL;
  char *ret = decl.b;
  // Ownership passes to the caller; without this the destructor would free the returned string.
  decl.b = nullptr;
  return ret;
}
