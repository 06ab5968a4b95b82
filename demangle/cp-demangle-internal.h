// Internal helpers shared by the demangler sources.
#pragma once

#include <stddef.h>

#include "xol-demangle.h"

// The component tree of MANGLED; *MEM receives the block to free with it.
// Used by the library's own printers and tests, not exported.
extern "C" demangle_node *cplus_demangle_v3_components(const char *mangled, int options,
                                                       void **mem);

namespace xol_dm {

// Hard bound on parse nesting that holds even when the option word lifts the
// input-size limit: deeper names fail instead of exhausting the stack.
constexpr int kMaxParseDepth = 2048;

// Printer limits: total characters written and total nodes visited for one
// print.  Shared substitutions can make a short name print exponentially.
constexpr size_t kMaxPrintOutput = size_t(64) << 10;
constexpr size_t kMaxPrintWork = size_t(64) << 10;

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_lower(int c) { return c >= 'a' && c <= 'z'; }
inline bool is_upper(int c) { return c >= 'A' && c <= 'Z'; }
inline bool is_alpha(int c) { return is_lower(c) || is_upper(c); }

char *dup_string(const char *s);

typedef d_parse_state di_t;
typedef demangle_node node;

// The operator table's length (cplus_demangle_operators).
constexpr int kOperatorCount = 69;

// The standard abbreviations "St", "Sa", "Sb", "Ss", "Si", "So", "Sd": the
// simple and the full texts, and the class name a constructor takes.
struct standard_substitution {
  char code;
  const char *simple;
  int simple_len;
  const char *full;
  int full_len;
  const char *last_name;
  int last_name_len;
};
constexpr int kStandardSubCount = 7;
extern const standard_substitution standard_subs[kStandardSubCount];

// Parser steps and node makers the printer and the entry points share.
bool is_fnqual(int kind);             // a function qualifier (const this, noexcept, ...)
bool op_is_new_cast(const node *op);  // static_cast, dynamic_cast, const_cast, reinterpret_cast
node *d_make_comp(di_t *di, int kind, node *left, node *right);
node *make_name(di_t *di, const char *s, int len);
node *d_encoding(di_t *di, int top_level);

// Reads of the parse state stop at text_end as at a NUL.
inline char peek(const di_t *di) { return di->cursor < di->text_end ? *di->cursor : 0; }
inline char peek_at(const di_t *di, ptrdiff_t k) {
  return (di->text_end - di->cursor) > k ? di->cursor[k] : 0;
}
inline void advance(di_t *di, ptrdiff_t n) {
  if (di->text_end - di->cursor < n)
    di->cursor = di->text_end;
  else
    di->cursor += n;
}
inline char next_char(di_t *di) {
  char c = peek(di);
  if (c != 0) ++di->cursor;
  return c;
}
inline bool check_char(di_t *di, char c) {
  if (peek(di) == c && c != 0) {
    ++di->cursor;
    return true;
  }
  return false;
}
inline size_t left_chars(const di_t *di) { return size_t(di->text_end - di->cursor); }

inline node *&L(node *n) { return n->u.s_binary.left; }
inline node *&R(node *n) { return n->u.s_binary.right; }
inline const node *cL(const node *n) { return n->u.s_binary.left; }
inline const node *cR(const node *n) { return n->u.s_binary.right; }

}  // namespace xol_dm
