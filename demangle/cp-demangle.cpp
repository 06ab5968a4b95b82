// Itanium C++ ABI demangler: a recursive-descent parser that builds a tree of
// demangle_node records, and a printer that writes the tree as C++ text in
// chunks to a sink.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cp-demangle-internal.h"

using namespace xol_dm;

namespace {

// ---------------------------------------------------------------------------
// Tables

}  // namespace

extern "C" {

XOL_API const operator_info cplus_demangle_operators[] = {
    {"aN", "&=", 2, 2},        {"aS", "=", 1, 2},
    {"aa", "&&", 2, 2},        {"ad", "&", 1, 1},
    {"an", "&", 1, 2},         {"at", "alignof ", 8, 1},
    {"aw", "co_await ", 9, 1}, {"az", "alignof ", 8, 1},
    {"cc", "const_cast", 10, 2}, {"cl", "()", 2, 2},
    {"cm", ",", 1, 2},         {"co", "~", 1, 1},
    {"dV", "/=", 2, 2},        {"da", "delete[] ", 9, 1},
    {"dc", "dynamic_cast", 12, 2}, {"de", "*", 1, 1},
    {"dl", "delete ", 7, 1},   {"ds", ".*", 2, 2},
    {"dt", ".", 1, 2},         {"dv", "/", 1, 2},
    {"eO", "^=", 2, 2},        {"eo", "^", 1, 2},
    {"eq", "==", 2, 2},        {"fL", "...", 3, 3},
    {"fR", "...", 3, 3},       {"fl", "...", 3, 2},
    {"fr", "...", 3, 2},       {"ge", ">=", 2, 2},
    {"gs", "::", 2, 1},        {"gt", ">", 1, 2},
    {"ix", "[]", 2, 2},        {"lS", "<<=", 3, 2},
    {"le", "<=", 2, 2},        {"li", "operator\"\" ", 11, 1},
    {"ls", "<<", 2, 2},        {"lt", "<", 1, 2},
    {"mI", "-=", 2, 2},        {"mL", "*=", 2, 2},
    {"mi", "-", 1, 2},         {"ml", "*", 1, 2},
    {"mm", "--", 2, 1},        {"na", "new[]", 5, 3},
    {"ne", "!=", 2, 2},        {"ng", "-", 1, 1},
    {"nt", "!", 1, 1},         {"nw", "new", 3, 3},
    {"oR", "|=", 2, 2},        {"oo", "||", 2, 2},
    {"or", "|", 1, 2},         {"pL", "+=", 2, 2},
    {"pl", "+", 1, 2},         {"pm", "->*", 3, 2},
    {"pp", "++", 2, 1},        {"ps", "+", 1, 1},
    {"pt", "->", 2, 2},        {"qu", "?", 1, 3},
    {"rM", "%=", 2, 2},        {"rS", ">>=", 3, 2},
    {"rc", "reinterpret_cast", 16, 2}, {"rm", "%", 1, 2},
    {"rs", ">>", 2, 2},        {"sP", "sizeof...", 9, 1},
    {"sZ", "sizeof...", 9, 1}, {"sc", "static_cast", 11, 2},
    {"ss", "<=>", 3, 2},       {"st", "sizeof ", 7, 1},
    {"sz", "sizeof ", 7, 1},   {"tr", "throw", 5, 0},
    {"tw", "throw ", 6, 1},    {NULL, NULL, 0, 0},
};

#define NL(s) s, (sizeof(s) - 1)
XOL_API const builtin_type_info cplus_demangle_builtin_types[DEMANGLE_BUILTIN_TYPE_COUNT] = {
    {NL("signed char"), NL("signed char"), BPRINT_DEFAULT},
    {NL("bool"), NL("boolean"), BPRINT_BOOL},
    {NL("char"), NL("byte"), BPRINT_DEFAULT},
    {NL("double"), NL("double"), BPRINT_FLOAT},
    {NL("long double"), NL("long double"), BPRINT_FLOAT},
    {NL("float"), NL("float"), BPRINT_FLOAT},
    {NL("__float128"), NL("__float128"), BPRINT_FLOAT},
    {NL("unsigned char"), NL("unsigned char"), BPRINT_DEFAULT},
    {NL("int"), NL("int"), BPRINT_INT},
    {NL("unsigned int"), NL("unsigned"), BPRINT_UNSIGNED},
    {NULL, 0, NULL, 0, BPRINT_DEFAULT},
    {NL("long"), NL("long"), BPRINT_LONG},
    {NL("unsigned long"), NL("unsigned long"), BPRINT_UNSIGNED_LONG},
    {NL("__int128"), NL("__int128"), BPRINT_DEFAULT},
    {NL("unsigned __int128"), NL("unsigned __int128"), BPRINT_DEFAULT},
    {NULL, 0, NULL, 0, BPRINT_DEFAULT},
    {NULL, 0, NULL, 0, BPRINT_DEFAULT},
    {NULL, 0, NULL, 0, BPRINT_DEFAULT},
    {NL("short"), NL("short"), BPRINT_DEFAULT},
    {NL("unsigned short"), NL("unsigned short"), BPRINT_DEFAULT},
    {NULL, 0, NULL, 0, BPRINT_DEFAULT},
    {NL("void"), NL("void"), BPRINT_VOID},
    {NL("wchar_t"), NL("char"), BPRINT_DEFAULT},
    {NL("long long"), NL("long"), BPRINT_LONG_LONG},
    {NL("unsigned long long"), NL("unsigned long long"), BPRINT_UNSIGNED_LONG_LONG},
    {NL("..."), NL("..."), BPRINT_DEFAULT},
    {NL("decimal32"), NL("decimal32"), BPRINT_DEFAULT},
    {NL("decimal64"), NL("decimal64"), BPRINT_DEFAULT},
    {NL("decimal128"), NL("decimal128"), BPRINT_DEFAULT},
    {NL("half"), NL("half"), BPRINT_FLOAT},
    {NL("char8_t"), NL("char8_t"), BPRINT_DEFAULT},
    {NL("char16_t"), NL("char16_t"), BPRINT_DEFAULT},
    {NL("char32_t"), NL("char32_t"), BPRINT_DEFAULT},
    {NL("decltype(nullptr)"), NL("decltype(nullptr)"), BPRINT_DEFAULT},
};

}  // extern "C"

namespace {

constexpr int kOperatorCount = 69;

struct standard_sub_info {
  char code;
  const char *simple;
  int simple_len;
  const char *full;
  int full_len;
  const char *last_name;
  int last_name_len;
};

const standard_sub_info standard_subs[] = {
    {'t', NL("std"), NL("std"), NULL, 0},
    {'a', NL("std::allocator"), NL("std::allocator"), NL("allocator")},
    {'b', NL("std::basic_string"), NL("std::basic_string"), NL("basic_string")},
    {'s', NL("std::string"),
     NL("std::basic_string<char, std::char_traits<char>, std::allocator<char> >"),
     NL("basic_string")},
    {'i', NL("std::istream"), NL("std::basic_istream<char, std::char_traits<char> >"),
     NL("basic_istream")},
    {'o', NL("std::ostream"), NL("std::basic_ostream<char, std::char_traits<char> >"),
     NL("basic_ostream")},
    {'d', NL("std::iostream"), NL("std::basic_iostream<char, std::char_traits<char> >"),
     NL("basic_iostream")},
};
#undef NL

typedef d_parse_state di_t;
typedef demangle_node node;

// ---------------------------------------------------------------------------
// Parse-state helpers.  Reads stop at text_end as at a NUL.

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

// The output-size estimate saturates instead of overflowing on very long
// names (the size limit can be lifted).
inline void add_expansion(di_t *di, long long n) {
  long long v = (long long)di->expansion + n;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  di->expansion = int(v);
}

struct depth_guard {
  di_t *di;
  bool ok;
  explicit depth_guard(di_t *d) : di(d) { ok = ++di->parse_depth <= kMaxParseDepth; }
  ~depth_guard() { --di->parse_depth; }
};

bool is_fnqual(int k) {
  switch (k) {
    case DNODE_RESTRICT_THIS:
    case DNODE_VOLATILE_THIS:
    case DNODE_CONST_THIS:
    case DNODE_REF_THIS:
    case DNODE_RVALUE_REF_THIS:
    case DNODE_TRANSACTION_SAFE:
    case DNODE_NOEXCEPT:
    case DNODE_THROW_SPEC:
      return true;
    default:
      return false;
  }
}

node *make_empty(di_t *di) {
  if (di->nodes_used >= di->nodes_capacity) return NULL;
  node *p = &di->nodes[di->nodes_used++];
  p->print_guard = 0;
  p->count_guard = 0;
  return p;
}

node *make_comp(di_t *di, int kind, node *left, node *right) {
  switch (kind) {
    case DNODE_QUALIFIED: case DNODE_LOCAL: case DNODE_TYPED_NAME: case DNODE_TEMPLATE:
    case DNODE_CONSTRUCTION_VTABLE: case DNODE_VENDOR_QUALIFIER: case DNODE_MEMBER_POINTER:
    case DNODE_VECTOR_TYPE: case DNODE_UNARY_EXPR: case DNODE_BINARY_EXPR:
    case DNODE_BINARY_OPERANDS: case DNODE_TERNARY_EXPR: case DNODE_TERNARY_FIRST:
    case DNODE_LITERAL: case DNODE_NEGATIVE_LITERAL: case DNODE_NAME_PAIR: case DNODE_ABI_TAG:
    case DNODE_CLONE_SUFFIX:
      if (left == NULL || right == NULL) return NULL;
      break;
    case DNODE_VTABLE: case DNODE_VTT: case DNODE_TYPEINFO: case DNODE_TYPEINFO_NAME:
    case DNODE_TYPEINFO_FN: case DNODE_NONVIRTUAL_THUNK: case DNODE_VIRTUAL_THUNK:
    case DNODE_COVARIANT_THUNK: case DNODE_JAVA_CLASS: case DNODE_GUARD_VARIABLE:
    case DNODE_TLS_INIT: case DNODE_TLS_WRAPPER: case DNODE_REFERENCE_TEMPORARY:
    case DNODE_HIDDEN_ALIAS: case DNODE_POINTER: case DNODE_REFERENCE:
    case DNODE_RVALUE_REFERENCE: case DNODE_COMPLEX: case DNODE_IMAGINARY:
    case DNODE_VENDOR_TYPE: case DNODE_CAST: case DNODE_CONVERSION: case DNODE_NULLARY_EXPR:
    case DNODE_JAVA_RESOURCE: case DNODE_DECLTYPE: case DNODE_GLOBAL_CTORS:
    case DNODE_GLOBAL_DTORS: case DNODE_PACK_EXPANSION: case DNODE_TRANSACTION_CLONE:
    case DNODE_NONTRANSACTION_CLONE: case DNODE_TEMPLATE_PARAM_OBJECT: case DNODE_TERNARY_REST:
      if (left == NULL) return NULL;
      break;
    case DNODE_ARRAY_TYPE: case DNODE_BRACED_INIT:
      if (right == NULL) return NULL;
      break;
    case DNODE_RESTRICT: case DNODE_VOLATILE: case DNODE_CONST: case DNODE_RESTRICT_THIS:
    case DNODE_VOLATILE_THIS: case DNODE_CONST_THIS: case DNODE_REF_THIS:
    case DNODE_RVALUE_REF_THIS: case DNODE_FUNCTION_TYPE: case DNODE_ARG_LIST:
    case DNODE_TEMPLATE_ARG_LIST: case DNODE_TRANSACTION_SAFE: case DNODE_NOEXCEPT:
    case DNODE_THROW_SPEC:
      break;
    default:
      return NULL;
  }
  node *p = make_empty(di);
  if (p) {
    p->kind = (demangle_node_kind)kind;
    p->u.s_binary.left = left;
    p->u.s_binary.right = right;
  }
  return p;
}

node *make_name(di_t *di, const char *s, int len) {
  node *p = make_empty(di);
  if (!p || !cplus_demangle_fill_name(p, s, len)) return NULL;
  return p;
}

node *make_number_node(di_t *di, int kind, long long n) {
  node *p = make_empty(di);
  if (p) {
    p->kind = (demangle_node_kind)kind;
    p->u.s_number.number = n;
  }
  return p;
}

node *make_builtin(di_t *di, const builtin_type_info *t) {
  node *p = make_empty(di);
  if (p) {
    p->kind = DNODE_BUILTIN;
    p->u.s_builtin.type = t;
  }
  return p;
}

node *make_sub(di_t *di, const char *s, int len) {
  node *p = make_empty(di);
  if (p) {
    p->kind = DNODE_STD_SUBSTITUTION;
    p->u.s_name.s = s;
    p->u.s_name.len = len;
  }
  return p;
}

node *make_character(di_t *di, int c) {
  node *p = make_empty(di);
  if (p) {
    p->kind = DNODE_CHARACTER;
    p->u.s_character.character = c;
  }
  return p;
}

node *make_indexed(di_t *di, int kind, node *sub, int num) {
  node *p = make_empty(di);
  if (p) {
    p->kind = (demangle_node_kind)kind;
    p->u.s_unary_num.sub = sub;
    p->u.s_unary_num.num = num;
  }
  return p;
}

bool add_sub(di_t *di, node *dc) {
  if (dc == NULL || di->subs_used >= di->subs_capacity) return false;
  di->subs[di->subs_used++] = dc;
  return true;
}

// ---------------------------------------------------------------------------
// Numbers, names, substitutions

int d_number(di_t *di) {
  bool negative = false;
  char c = peek(di);
  if (c == 'n') {
    negative = true;
    advance(di, 1);
    c = peek(di);
  }
  int ret = 0;
  while (is_digit(c)) {
    int d = c - '0';
    if (ret > (INT_MAX - d) / 10) return -1;
    ret = ret * 10 + d;
    advance(di, 1);
    c = peek(di);
  }
  return negative ? -ret : ret;
}

node *d_number_component(di_t *di) { return make_number_node(di, DNODE_NUMBER, d_number(di)); }

int d_compact_number(di_t *di) {
  int num;
  char c = peek(di);
  if (c == '_')
    num = 0;
  else if (c == 'n')
    return -1;
  else {
    int n = d_number(di);
    if (n < 0 || n == INT_MAX) return -1;
    num = n + 1;
  }
  if (!check_char(di, '_')) return -1;
  return num;
}

bool d_discriminator(di_t *di) {
  if (peek(di) != '_') return true;
  advance(di, 1);
  int underscores = 1;
  if (peek(di) == '_') {
    ++underscores;
    advance(di, 1);
  }
  int num = d_number(di);
  if (num < 0) return false;
  if (underscores > 1 && num >= 10) {
    if (peek(di) == '_')
      advance(di, 1);
    else
      return false;
  }
  return true;
}

node *d_identifier(di_t *di, int len) {
  const char *name = di->cursor;
  if (left_chars(di) < size_t(len)) return NULL;
  advance(di, len);
  if ((di->options & DEMANGLE_OPT_JAVA) && peek(di) == '$') advance(di, 1);
  if (len >= 10 && memcmp(name, "_GLOBAL_", 8) == 0 &&
      (name[8] == '.' || name[8] == '_' || name[8] == '$') && name[9] == 'N') {
    add_expansion(di, 22 - len);
    return make_name(di, "(anonymous namespace)", 21);
  }
  return make_name(di, name, len);
}

node *d_source_name(di_t *di) {
  int len = d_number(di);
  if (len <= 0) {
    di->last_name = NULL;
    return NULL;
  }
  node *ret = d_identifier(di, len);
  di->last_name = ret;
  return ret;
}

node *d_abi_tags(di_t *di, node *dc) {
  node *hold = di->last_name;
  while (dc && peek(di) == 'B') {
    advance(di, 1);
    node *tag = d_source_name(di);
    dc = make_comp(di, DNODE_ABI_TAG, dc, tag);
  }
  di->last_name = hold;
  return dc;
}

node *d_substitution(di_t *di, int prefix) {
  if (!check_char(di, 'S')) return NULL;
  char c = next_char(di);
  if (c == '_' || is_digit(c) || is_upper(c)) {
    unsigned int id = 0;
    if (c != '_') {
      do {
        unsigned int digit;
        if (is_digit(c))
          digit = unsigned(c - '0');
        else if (is_upper(c))
          digit = unsigned(c - 'A') + 10;
        else
          return NULL;
        if (id > (unsigned(INT_MAX) - digit) / 36) return NULL;
        id = id * 36 + digit;
        c = next_char(di);
      } while (c != '_');
      if (id >= unsigned(INT_MAX)) return NULL;
      ++id;
    }
    if (id >= unsigned(di->subs_used)) return NULL;
    return di->subs[id];
  }
  bool verbose = (di->options & DEMANGLE_OPT_VERBOSE) != 0;
  if (!verbose && prefix) {
    char p = peek(di);
    if (p == 'C' || p == 'D') verbose = true;
  }
  for (const standard_sub_info &row : standard_subs) {
    if (row.code != c) continue;
    if (row.last_name) di->last_name = make_sub(di, row.last_name, row.last_name_len);
    const char *s = verbose ? row.full : row.simple;
    int len = verbose ? row.full_len : row.simple_len;
    add_expansion(di, len);
    node *dc = make_sub(di, s, len);
    if (dc && peek(di) == 'B') {
      dc = d_abi_tags(di, dc);
      if (!add_sub(di, dc)) return NULL;
    }
    return dc;
  }
  return NULL;
}

// ---------------------------------------------------------------------------
// Forward declarations

node *d_encoding(di_t *di, int top_level);
node *d_name(di_t *di);
node *d_unqualified_name(di_t *di);
node *d_expression(di_t *di);
node *d_expression_1(di_t *di);
node *d_expr_primary(di_t *di);
node *d_template_args(di_t *di);
node *d_template_args_1(di_t *di);
node *d_template_arg(di_t *di);
node *d_operator_name(di_t *di);
node *d_special_name(di_t *di);
node *d_function_type(di_t *di);
node *d_parmlist(di_t *di);
node *d_template_param(di_t *di);

// ---------------------------------------------------------------------------
// Names and encodings

bool is_ctor_dtor_or_conversion(const node *dc) {
  while (dc) {
    switch (dc->kind) {
      case DNODE_QUALIFIED:
      case DNODE_LOCAL:
        dc = cR(dc);
        continue;
      case DNODE_CTOR:
      case DNODE_DTOR:
      case DNODE_CONVERSION:
        return true;
      default:
        return false;
    }
  }
  return false;
}

bool has_return_type(const node *dc) {
  while (dc) {
    if (dc->kind == DNODE_LOCAL) {
      dc = cR(dc);
      continue;
    }
    if (dc->kind == DNODE_TEMPLATE) return !is_ctor_dtor_or_conversion(cL(dc));
    if (is_fnqual(dc->kind)) {
      dc = cL(dc);
      continue;
    }
    return false;
  }
  return false;
}

node *d_bare_function_type(di_t *di, int has_ret) {
  if (peek(di) == 'J') {
    advance(di, 1);
    has_ret = 1;
  }
  node *ret_type = NULL;
  if (has_ret) {
    ret_type = cplus_demangle_type(di);
    if (!ret_type) return NULL;
  }
  node *tl = d_parmlist(di);
  if (!tl) return NULL;
  return make_comp(di, DNODE_FUNCTION_TYPE, ret_type, tl);
}

node *d_encoding(di_t *di, int top_level) {
  depth_guard g(di);
  if (!g.ok) return NULL;
  char c = peek(di);
  if (c == 'G' || c == 'T') return d_special_name(di);
  node *dc = d_name(di);
  if (!dc) return NULL;
  if (top_level && !(di->options & DEMANGLE_OPT_PARAMS)) {
    while (dc && is_fnqual(dc->kind)) dc = L(dc);
    if (dc && dc->kind == DNODE_LOCAL) {
      node *dcr = R(dc);
      while (dcr && is_fnqual(dcr->kind)) dcr = L(dcr);
      if (!dcr) return NULL;
      R(dc) = dcr;
    }
    return dc;
  }
  // A clone suffix right after the name belongs to a variable, not to a
  // parameter list.
  c = peek(di);
  if (c == 0 || c == 'E' || c == '.') return dc;
  node *ftype = d_bare_function_type(di, has_return_type(dc));
  if (!ftype) return NULL;
  if (!top_level && dc->kind == DNODE_LOCAL && ftype->kind == DNODE_FUNCTION_TYPE) L(ftype) = NULL;
  return make_comp(di, DNODE_TYPED_NAME, dc, ftype);
}

bool next_is_type_qual(const di_t *di) {
  char c = peek(di);
  if (c == 'r' || c == 'V' || c == 'K') return true;
  if (c == 'D') {
    char n = peek_at(di, 1);
    if (n == 'x' || n == 'o' || n == 'O' || n == 'w') return true;
  }
  return false;
}

// Reads a run of qualifiers; *out receives the hole for the qualified thing.
bool d_cv_qualifiers(di_t *di, node **pret, int member_fn, node ***out) {
  node **pstart = pret;
  while (next_is_type_qual(di)) {
    node *right = NULL;
    int t;
    char c = next_char(di);
    if (c == 'r') {
      t = member_fn ? DNODE_RESTRICT_THIS : DNODE_RESTRICT;
      add_expansion(di, 9);
    } else if (c == 'V') {
      t = member_fn ? DNODE_VOLATILE_THIS : DNODE_VOLATILE;
      add_expansion(di, 9);
    } else if (c == 'K') {
      t = member_fn ? DNODE_CONST_THIS : DNODE_CONST;
      add_expansion(di, 6);
    } else {
      c = next_char(di);
      if (c == 'x') {
        t = DNODE_TRANSACTION_SAFE;
        add_expansion(di, 17);
      } else if (c == 'o' || c == 'O') {
        t = DNODE_NOEXCEPT;
        add_expansion(di, 9);
        if (c == 'O') {
          right = d_expression(di);
          if (!right || !check_char(di, 'E')) return false;
        }
      } else {
        t = DNODE_THROW_SPEC;
        add_expansion(di, 6);
        right = d_parmlist(di);
        if (!right || !check_char(di, 'E')) return false;
      }
    }
    *pret = make_comp(di, t, NULL, right);
    if (!*pret) return false;
    pret = &L(*pret);
  }
  if (!member_fn && peek(di) == 'F') {
    while (pstart != pret) {
      switch ((*pstart)->kind) {
        case DNODE_RESTRICT: (*pstart)->kind = DNODE_RESTRICT_THIS; break;
        case DNODE_VOLATILE: (*pstart)->kind = DNODE_VOLATILE_THIS; break;
        case DNODE_CONST: (*pstart)->kind = DNODE_CONST_THIS; break;
        default: break;
      }
      pstart = &L(*pstart);
    }
  }
  *out = pret;
  return true;
}

node *d_ref_qualifier(di_t *di, node *sub) {
  char c = peek(di);
  if (c == 'R' || c == 'O') {
    int t;
    if (c == 'R') {
      t = DNODE_REF_THIS;
      add_expansion(di, 2);
    } else {
      t = DNODE_RVALUE_REF_THIS;
      add_expansion(di, 3);
    }
    advance(di, 1);
    return make_comp(di, t, sub, NULL);
  }
  return sub;
}

node *d_prefix(di_t *di) {
  node *ret = NULL;
  for (;;) {
    char c = peek(di);
    if (c == 0) return NULL;
    int comb = DNODE_QUALIFIED;
    node *dc;
    if (c == 'D') {
      char n = peek_at(di, 1);
      if (n == 'T' || n == 't')
        dc = cplus_demangle_type(di);
      else
        dc = d_unqualified_name(di);
    } else if (is_digit(c) || is_lower(c) || c == 'C' || c == 'U' || c == 'L') {
      dc = d_unqualified_name(di);
    } else if (c == 'S') {
      dc = d_substitution(di, 1);
    } else if (c == 'I') {
      if (!ret) return NULL;
      comb = DNODE_TEMPLATE;
      dc = d_template_args(di);
    } else if (c == 'T') {
      dc = d_template_param(di);
    } else if (c == 'E') {
      return ret;
    } else if (c == 'M') {
      // An initializer scope: not represented and never a candidate.
      if (!ret) return NULL;
      advance(di, 1);
      continue;
    } else {
      return NULL;
    }
    if (!dc) return NULL;
    ret = ret ? make_comp(di, comb, ret, dc) : dc;
    if (!ret) return NULL;
    if (c != 'S' && peek(di) != 'E') {
      if (!add_sub(di, ret)) return NULL;
    }
  }
}

node *d_nested_name(di_t *di) {
  if (!check_char(di, 'N')) return NULL;
  node *ret = NULL;
  node **pret;
  if (!d_cv_qualifiers(di, &ret, 1, &pret)) return NULL;
  node *rqual = d_ref_qualifier(di, NULL);
  *pret = d_prefix(di);
  if (!*pret) return NULL;
  if (rqual) {
    L(rqual) = ret;
    ret = rqual;
  }
  if (!check_char(di, 'E')) return NULL;
  return ret;
}

node *d_ctor_dtor_name(di_t *di) {
  if (di->last_name) {
    if (di->last_name->kind == DNODE_NAME || di->last_name->kind == DNODE_STD_SUBSTITUTION)
      add_expansion(di, di->last_name->u.s_name.len);
  }
  char c = peek(di);
  if (c == 'C') {
    bool inheriting = false;
    if (peek_at(di, 1) == 'I') {
      inheriting = true;
      advance(di, 1);
    }
    char k = peek_at(di, 1);
    if (k < '1' || k > '5') return NULL;
    advance(di, 2);
    if (inheriting && !cplus_demangle_type(di)) return NULL;
    node *p = make_empty(di);
    if (!p || !cplus_demangle_fill_ctor(p, (ctor_kind)(k - '0'), di->last_name)) return NULL;
    return p;
  }
  if (c == 'D') {
    dtor_kind kind;
    switch (peek_at(di, 1)) {
      case '0': kind = DTOR_DELETING; break;
      case '1': kind = DTOR_COMPLETE; break;
      case '2': kind = DTOR_BASE; break;
      case '4': kind = DTOR_UNIFIED; break;
      case '5': kind = DTOR_GROUP; break;
      default: return NULL;
    }
    advance(di, 2);
    node *p = make_empty(di);
    if (!p || !cplus_demangle_fill_dtor(p, kind, di->last_name)) return NULL;
    return p;
  }
  return NULL;
}

node *d_lambda(di_t *di) {
  advance(di, 2);
  node *tl = d_parmlist(di);
  if (!tl) return NULL;
  if (!check_char(di, 'E')) return NULL;
  int num = d_compact_number(di);
  if (num < 0) return NULL;
  // The closure type is not a candidate of its own: the enclosing prefix or
  // type is, as compilers number them.  It names its own constructors.
  node *closure = make_indexed(di, DNODE_LAMBDA, tl, num);
  di->last_name = closure;
  return closure;
}

node *d_unnamed_type(di_t *di) {
  advance(di, 2);
  int num = d_compact_number(di);
  if (num < 0) return NULL;
  // The type names its own constructors and destructor.
  node *type = make_number_node(di, DNODE_UNNAMED_TYPE, num);
  di->last_name = type;
  return type;
}

node *d_unqualified_name(di_t *di) {
  depth_guard g(di);
  if (!g.ok) return NULL;
  node *ret;
  char c = peek(di);
  if (is_digit(c)) {
    ret = d_source_name(di);
  } else if (is_lower(c)) {
    if (c == 'o' && peek_at(di, 1) == 'n') advance(di, 2);
    ret = d_operator_name(di);
    if (ret && ret->kind == DNODE_OPERATOR) {
      const operator_info *op = ret->u.s_operator.op;
      add_expansion(di, op->len + 7);
      if (strcmp(op->code, "li") == 0) ret = make_comp(di, DNODE_UNARY_EXPR, ret, d_source_name(di));
    }
  } else if (c == 'C' || c == 'D') {
    ret = d_ctor_dtor_name(di);
  } else if (c == 'L') {
    advance(di, 1);
    ret = d_source_name(di);
    if (!ret) return NULL;
    if (!d_discriminator(di)) return NULL;
  } else if (c == 'U') {
    char n = peek_at(di, 1);
    if (n == 'l')
      ret = d_lambda(di);
    else if (n == 't')
      ret = d_unnamed_type(di);
    else
      return NULL;
  } else {
    return NULL;
  }
  if (ret && peek(di) == 'B') ret = d_abi_tags(di, ret);
  return ret;
}

node *d_local_name(di_t *di) {
  if (!check_char(di, 'Z')) return NULL;
  node *function = d_encoding(di, 0);
  if (!function) return NULL;
  if (!check_char(di, 'E')) return NULL;
  node *name;
  if (peek(di) == 's') {
    advance(di, 1);
    if (!d_discriminator(di)) return NULL;
    name = make_name(di, "string literal", 14);
  } else {
    int num = -1;
    if (peek(di) == 'd') {
      advance(di, 1);
      num = d_compact_number(di);
      if (num < 0) return NULL;
    }
    name = d_name(di);
    if (name && name->kind != DNODE_LAMBDA && name->kind != DNODE_UNNAMED_TYPE) {
      if (!d_discriminator(di)) return NULL;
    }
    if (num >= 0 && name) name = make_indexed(di, DNODE_DEFAULT_ARG_SCOPE, name, num);
  }
  if (function->kind == DNODE_TYPED_NAME && R(function) && R(function)->kind == DNODE_FUNCTION_TYPE)
    L(R(function)) = NULL;
  return make_comp(di, DNODE_LOCAL, function, name);
}

node *d_name(di_t *di) {
  depth_guard g(di);
  if (!g.ok) return NULL;
  char c = peek(di);
  node *dc;
  switch (c) {
    case 'N':
      return d_nested_name(di);
    case 'Z':
      return d_local_name(di);
    case 'U':
      return d_unqualified_name(di);
    case 'S':
      if (peek_at(di, 1) != 't') {
        dc = d_substitution(di, 0);
        if (dc && peek(di) == 'I') dc = make_comp(di, DNODE_TEMPLATE, dc, d_template_args(di));
        return dc;
      }
      advance(di, 2);
      dc = make_comp(di, DNODE_QUALIFIED, make_name(di, "std", 3), d_unqualified_name(di));
      add_expansion(di, 3);
      if (dc && peek(di) == 'I') {
        if (!add_sub(di, dc)) return NULL;
        dc = make_comp(di, DNODE_TEMPLATE, dc, d_template_args(di));
      }
      return dc;
    default:
      dc = d_unqualified_name(di);
      if (dc && peek(di) == 'I') {
        if (!add_sub(di, dc)) return NULL;
        dc = make_comp(di, DNODE_TEMPLATE, dc, d_template_args(di));
      }
      return dc;
  }
}

// ---------------------------------------------------------------------------
// Types

node *d_template_param(di_t *di) {
  if (!check_char(di, 'T')) return NULL;
  int param = d_compact_number(di);
  if (param < 0) return NULL;
  return make_number_node(di, DNODE_TEMPLATE_PARAM, param);
}

node *d_parmlist(di_t *di) {
  node *tl = NULL;
  node **ptl = &tl;
  for (;;) {
    char c = peek(di);
    if (c == 0 || c == 'E' || c == '.') break;
    if ((c == 'R' || c == 'O') && peek_at(di, 1) == 'E') break;
    node *type = cplus_demangle_type(di);
    if (!type) return NULL;
    *ptl = make_comp(di, DNODE_ARG_LIST, type, NULL);
    if (!*ptl) return NULL;
    ptl = &R(*ptl);
  }
  if (!tl) return NULL;
  if (R(tl) == NULL && L(tl)->kind == DNODE_BUILTIN &&
      L(tl)->u.s_builtin.type->print == BPRINT_VOID) {
    add_expansion(di, -(L(tl)->u.s_builtin.type->len));
    L(tl) = NULL;
  }
  return tl;
}

node *d_function_type(di_t *di) {
  bool limited = !(di->options & DEMANGLE_OPT_NO_RECURSE_LIMIT);
  if (limited) {
    if (di->function_depth > 2048) return NULL;
    di->function_depth++;
  }
  node *ret = NULL;
  if (check_char(di, 'F')) {
    if (peek(di) == 'Y') advance(di, 1);
    ret = d_bare_function_type(di, 1);
    if (ret) ret = d_ref_qualifier(di, ret);
    if (!check_char(di, 'E')) ret = NULL;
  }
  if (limited) di->function_depth--;
  return ret;
}

node *d_array_type(di_t *di) {
  if (!check_char(di, 'A')) return NULL;
  node *dim;
  char c = peek(di);
  if (c == '_') {
    dim = NULL;
  } else if (is_digit(c)) {
    const char *s = di->cursor;
    do {
      advance(di, 1);
    } while (is_digit(peek(di)));
    dim = make_name(di, s, int(di->cursor - s));
    if (!dim) return NULL;
  } else {
    dim = d_expression(di);
    if (!dim) return NULL;
  }
  if (!check_char(di, '_')) return NULL;
  return make_comp(di, DNODE_ARRAY_TYPE, dim, cplus_demangle_type(di));
}

node *d_vector_type(di_t *di) {
  node *dim;
  if (peek(di) == '_') {
    advance(di, 1);
    dim = d_expression(di);
  } else {
    dim = d_number_component(di);
  }
  if (!dim) return NULL;
  if (!check_char(di, '_')) return NULL;
  return make_comp(di, DNODE_VECTOR_TYPE, dim, cplus_demangle_type(di));
}

node *d_fixed_point(di_t *di) {
  node *ret = make_empty(di);
  if (!ret) return NULL;
  ret->kind = DNODE_FIXED_POINT;
  ret->u.s_fixed.accum = is_digit(peek(di));
  d_number(di);
  ret->u.s_fixed.length = cplus_demangle_type(di);
  if (!ret->u.s_fixed.length) return NULL;
  d_number(di);
  ret->u.s_fixed.sat = next_char(di) == 's';
  return ret;
}

node *d_type_1(di_t *di) {
  if (next_is_type_qual(di)) {
    node *ret = NULL;
    node **pret;
    if (!d_cv_qualifiers(di, &ret, 0, &pret)) return NULL;
    if (peek(di) == 'F')
      *pret = d_function_type(di);
    else
      *pret = cplus_demangle_type(di);
    if (!*pret) return NULL;
    if ((*pret)->kind == DNODE_REF_THIS || (*pret)->kind == DNODE_RVALUE_REF_THIS) {
      node *fn = L(*pret);
      L(*pret) = ret;
      ret = *pret;
      *pret = fn;
    }
    if (!add_sub(di, ret)) return NULL;
    return ret;
  }

  bool can_subst = true;
  node *ret = NULL;
  char c = peek(di);
  switch (c) {
    case 'a': case 'b': case 'c': case 'd': case 'e': case 'f': case 'g': case 'h':
    case 'i': case 'j': case 'l': case 'm': case 'n': case 'o': case 's': case 't':
    case 'v': case 'w': case 'x': case 'y': case 'z': {
      const builtin_type_info *t = &cplus_demangle_builtin_types[c - 'a'];
      ret = make_builtin(di, t);
      add_expansion(di, t->len);
      can_subst = false;
      advance(di, 1);
      break;
    }
    case 'u':
      advance(di, 1);
      ret = make_comp(di, DNODE_VENDOR_TYPE, d_source_name(di), NULL);
      break;
    case 'F':
      ret = d_function_type(di);
      break;
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
    case '8': case '9': case 'N': case 'Z':
      ret = d_name(di);
      break;
    case 'A':
      ret = d_array_type(di);
      break;
    case 'M': {
      advance(di, 1);
      node *cl = cplus_demangle_type(di);
      if (!cl) return NULL;
      node *mem = cplus_demangle_type(di);
      if (!mem) return NULL;
      ret = make_comp(di, DNODE_MEMBER_POINTER, cl, mem);
      break;
    }
    case 'T':
      ret = d_template_param(di);
      if (ret && peek(di) == 'I') {
        if (!di->in_conversion) {
          if (!add_sub(di, ret)) return NULL;
          ret = make_comp(di, DNODE_TEMPLATE, ret, d_template_args(di));
        } else {
          const char *cur = di->cursor;
          int nodes = di->nodes_used, subs = di->subs_used, exp = di->expansion;
          node *args = d_template_args(di);
          if (peek(di) == 'I') {
            if (!add_sub(di, ret)) return NULL;
            ret = make_comp(di, DNODE_TEMPLATE, ret, args);
          } else {
            di->cursor = cur;
            di->nodes_used = nodes;
            di->subs_used = subs;
            di->expansion = exp;
          }
        }
      }
      break;
    case 'S': {
      char n = peek_at(di, 1);
      if (is_digit(n) || n == '_' || is_upper(n)) {
        ret = d_substitution(di, 0);
        if (ret && peek(di) == 'I')
          ret = make_comp(di, DNODE_TEMPLATE, ret, d_template_args(di));
        else
          can_subst = false;
      } else {
        ret = d_name(di);
        if (ret && ret->kind == DNODE_STD_SUBSTITUTION) can_subst = false;
      }
      break;
    }
    case 'O':
      advance(di, 1);
      ret = make_comp(di, DNODE_RVALUE_REFERENCE, cplus_demangle_type(di), NULL);
      break;
    case 'P':
      advance(di, 1);
      ret = make_comp(di, DNODE_POINTER, cplus_demangle_type(di), NULL);
      break;
    case 'R':
      advance(di, 1);
      ret = make_comp(di, DNODE_REFERENCE, cplus_demangle_type(di), NULL);
      break;
    case 'C':
      advance(di, 1);
      ret = make_comp(di, DNODE_COMPLEX, cplus_demangle_type(di), NULL);
      break;
    case 'G':
      advance(di, 1);
      ret = make_comp(di, DNODE_IMAGINARY, cplus_demangle_type(di), NULL);
      break;
    case 'U': {
      advance(di, 1);
      ret = d_source_name(di);
      if (ret && peek(di) == 'I') ret = make_comp(di, DNODE_TEMPLATE, ret, d_template_args(di));
      if (!ret) return NULL;
      ret = make_comp(di, DNODE_VENDOR_QUALIFIER, cplus_demangle_type(di), ret);
      break;
    }
    case 'D': {
      can_subst = false;
      advance(di, 1);
      c = next_char(di);
      int row = -1;
      switch (c) {
        case 'T':
        case 't':
          ret = make_comp(di, DNODE_DECLTYPE, d_expression(di), NULL);
          if (ret && next_char(di) != 'E') ret = NULL;
          can_subst = true;
          break;
        case 'p':
          ret = make_comp(di, DNODE_PACK_EXPANSION, cplus_demangle_type(di), NULL);
          can_subst = true;
          break;
        case 'a':
          ret = make_name(di, "auto", 4);
          break;
        case 'c':
          ret = make_name(di, "decltype(auto)", 14);
          break;
        case 'f': row = 26; break;
        case 'd': row = 27; break;
        case 'e': row = 28; break;
        case 'h': row = 29; break;
        case 'u': row = 30; break;
        case 's': row = 31; break;
        case 'i': row = 32; break;
        case 'n': row = 33; break;
        case 'F':
          ret = d_fixed_point(di);
          break;
        case 'v':
          ret = d_vector_type(di);
          can_subst = true;
          break;
        default:
          return NULL;
      }
      if (row >= 0) {
        ret = make_builtin(di, &cplus_demangle_builtin_types[row]);
        add_expansion(di, cplus_demangle_builtin_types[row].len);
      }
      break;
    }
    default:
      return NULL;
  }
  if (can_subst && ret) {
    if (!add_sub(di, ret)) return NULL;
  }
  return ret;
}

// ---------------------------------------------------------------------------
// Special names, operators, template arguments, expressions

bool d_call_offset(di_t *di, int c) {
  if (c == 0) c = next_char(di);
  if (c == 'h') {
    d_number(di);
  } else if (c == 'v') {
    d_number(di);
    if (!check_char(di, '_')) return false;
    d_number(di);
  } else {
    return false;
  }
  return check_char(di, '_');
}

node *d_java_resource(di_t *di) {
  int num = d_number(di);
  if (num <= 1) return NULL;
  if (!check_char(di, '_')) return NULL;
  int len = num - 1;
  node *list = NULL;
  while (len > 0) {
    char c = peek(di);
    if (c == 0) return NULL;
    node *piece;
    if (c == '$') {
      char c2 = peek_at(di, 1);
      int ch;
      if (c2 == 'S')
        ch = '/';
      else if (c2 == '_')
        ch = '.';
      else if (c2 == '$')
        ch = '$';
      else
        return NULL;
      advance(di, 2);
      len -= 2;
      piece = make_character(di, ch);
    } else {
      int i = 0;
      while (i < len && peek_at(di, i) != 0 && peek_at(di, i) != '$') ++i;
      piece = make_name(di, di->cursor, i);
      advance(di, i);
      len -= i;
    }
    if (!piece) return NULL;
    list = list ? make_comp(di, DNODE_NAME_PAIR, list, piece) : piece;
    if (!list) return NULL;
  }
  return make_comp(di, DNODE_JAVA_RESOURCE, list, NULL);
}

node *d_special_name(di_t *di) {
  add_expansion(di, 20);
  if (check_char(di, 'T')) {
    switch (next_char(di)) {
      case 'V':
        add_expansion(di, -(5));
        return make_comp(di, DNODE_VTABLE, cplus_demangle_type(di), NULL);
      case 'T':
        add_expansion(di, -(10));
        return make_comp(di, DNODE_VTT, cplus_demangle_type(di), NULL);
      case 'I':
        return make_comp(di, DNODE_TYPEINFO, cplus_demangle_type(di), NULL);
      case 'S':
        return make_comp(di, DNODE_TYPEINFO_NAME, cplus_demangle_type(di), NULL);
      case 'F':
        return make_comp(di, DNODE_TYPEINFO_FN, cplus_demangle_type(di), NULL);
      case 'J':
        return make_comp(di, DNODE_JAVA_CLASS, cplus_demangle_type(di), NULL);
      case 'H':
        return make_comp(di, DNODE_TLS_INIT, d_name(di), NULL);
      case 'W':
        return make_comp(di, DNODE_TLS_WRAPPER, d_name(di), NULL);
      case 'A':
        return make_comp(di, DNODE_TEMPLATE_PARAM_OBJECT, d_template_arg(di), NULL);
      case 'h':
        if (!d_call_offset(di, 'h')) return NULL;
        return make_comp(di, DNODE_NONVIRTUAL_THUNK, d_encoding(di, 0), NULL);
      case 'v':
        if (!d_call_offset(di, 'v')) return NULL;
        return make_comp(di, DNODE_VIRTUAL_THUNK, d_encoding(di, 0), NULL);
      case 'c':
        if (!d_call_offset(di, 0)) return NULL;
        if (!d_call_offset(di, 0)) return NULL;
        return make_comp(di, DNODE_COVARIANT_THUNK, d_encoding(di, 0), NULL);
      case 'C': {
        node *derived = cplus_demangle_type(di);
        int offset = d_number(di);
        if (offset < 0) return NULL;
        if (!check_char(di, '_')) return NULL;
        node *base = cplus_demangle_type(di);
        add_expansion(di, 5);
        return make_comp(di, DNODE_CONSTRUCTION_VTABLE, base, derived);
      }
      default:
        return NULL;
    }
  }
  if (check_char(di, 'G')) {
    switch (next_char(di)) {
      case 'V':
        return make_comp(di, DNODE_GUARD_VARIABLE, d_name(di), NULL);
      case 'R': {
        node *name = d_name(di);
        if (!name) return NULL;
        // The temporaries of one object are numbered by an optional base-36
        // sequence id: none for the first (#0), "0" for the second (#1),
        // and so on; current compilers close the id with '_'.
        int number = 0;
        if (is_digit(peek(di)) || is_upper(peek(di))) {
          unsigned int id = 0;
          while (is_digit(peek(di)) || is_upper(peek(di))) {
            char c = next_char(di);
            unsigned int digit = is_digit(c) ? unsigned(c - '0') : unsigned(c - 'A') + 10;
            if (id > (unsigned(INT_MAX) - 1 - digit) / 36) return NULL;
            id = id * 36 + digit;
          }
          number = int(id) + 1;
        }
        if (peek(di) == '_') advance(di, 1);
        return make_comp(di, DNODE_REFERENCE_TEMPORARY, name,
                         make_number_node(di, DNODE_NUMBER, number));
      }
      case 'A':
        return make_comp(di, DNODE_HIDDEN_ALIAS, d_encoding(di, 0), NULL);
      case 'T':
        if (next_char(di) == 'n')
          return make_comp(di, DNODE_NONTRANSACTION_CLONE, d_encoding(di, 0), NULL);
        return make_comp(di, DNODE_TRANSACTION_CLONE, d_encoding(di, 0), NULL);
      case 'r':
        return d_java_resource(di);
      default:
        return NULL;
    }
  }
  return NULL;
}

node *d_operator_name(di_t *di) {
  char c1 = next_char(di);
  char c2 = next_char(di);
  if (c1 == 'v' && is_digit(c2)) {
    node *name = d_source_name(di);
    node *p = make_empty(di);
    if (!p || !cplus_demangle_fill_extended_operator(p, c2 - '0', name)) return NULL;
    return p;
  }
  if (c1 == 'c' && c2 == 'v') {
    int was = di->in_conversion;
    di->in_conversion = !di->in_expression;
    node *type = cplus_demangle_type(di);
    node *res = make_comp(di, di->in_conversion ? DNODE_CONVERSION : DNODE_CAST, type, NULL);
    di->in_conversion = was;
    return res;
  }
  int low = 0, high = kOperatorCount;
  while (low < high) {
    int mid = low + (high - low) / 2;
    const operator_info *p = &cplus_demangle_operators[mid];
    if (c1 == p->code[0] && c2 == p->code[1]) {
      node *n = make_empty(di);
      if (n) {
        n->kind = DNODE_OPERATOR;
        n->u.s_operator.op = p;
      }
      return n;
    }
    if (c1 < p->code[0] || (c1 == p->code[0] && c2 < p->code[1]))
      high = mid;
    else
      low = mid + 1;
  }
  return NULL;
}

node *d_template_args(di_t *di) {
  char c = peek(di);
  if (c != 'I' && c != 'J') return NULL;
  advance(di, 1);
  return d_template_args_1(di);
}

node *d_template_args_1(di_t *di) {
  node *hold = di->last_name;
  if (peek(di) == 'E') {
    advance(di, 1);
    return make_comp(di, DNODE_TEMPLATE_ARG_LIST, NULL, NULL);
  }
  node *al = NULL;
  node **pal = &al;
  for (;;) {
    node *a = d_template_arg(di);
    if (!a) return NULL;
    *pal = make_comp(di, DNODE_TEMPLATE_ARG_LIST, a, NULL);
    if (!*pal) return NULL;
    pal = &R(*pal);
    if (peek(di) == 'E') {
      advance(di, 1);
      break;
    }
  }
  di->last_name = hold;
  return al;
}

node *d_template_arg(di_t *di) {
  depth_guard g(di);
  if (!g.ok) return NULL;
  node *ret;
  switch (peek(di)) {
    case 'X':
      advance(di, 1);
      ret = d_expression(di);
      if (!check_char(di, 'E')) return NULL;
      return ret;
    case 'L':
      return d_expr_primary(di);
    case 'I':
    case 'J':
      return d_template_args(di);
    default:
      return cplus_demangle_type(di);
  }
}

node *d_exprlist(di_t *di, char terminator) {
  if (peek(di) == terminator) {
    advance(di, 1);
    return make_comp(di, DNODE_ARG_LIST, NULL, NULL);
  }
  node *list = NULL;
  node **p = &list;
  for (;;) {
    node *arg = d_expression_1(di);
    if (!arg) return NULL;
    *p = make_comp(di, DNODE_ARG_LIST, arg, NULL);
    if (!*p) return NULL;
    p = &R(*p);
    if (peek(di) == terminator) {
      advance(di, 1);
      break;
    }
  }
  return list;
}

bool op_is_new_cast(const node *op) {
  if (op->kind != DNODE_OPERATOR) return false;
  const char *code = op->u.s_operator.op->code;
  return code[1] == 'c' && (code[0] == 's' || code[0] == 'd' || code[0] == 'c' || code[0] == 'r');
}

node *d_expression(di_t *di) {
  int was = di->in_expression;
  di->in_expression = 1;
  node *ret = d_expression_1(di);
  di->in_expression = was;
  return ret;
}

node *d_name_with_args(di_t *di) {
  node *name = d_unqualified_name(di);
  if (name && peek(di) == 'I') name = make_comp(di, DNODE_TEMPLATE, name, d_template_args(di));
  return name;
}

node *d_expression_1(di_t *di) {
  depth_guard g(di);
  if (!g.ok) return NULL;
  char c = peek(di);
  char n = peek_at(di, 1);
  if (c == 'L') return d_expr_primary(di);
  if (c == 'T') return d_template_param(di);
  if (c == 's' && n == 'r') {
    // Unresolved names: "sr" type name, "srN" type levels... "E" name, and
    // "sr" levels... "E" name, where each level is a simple id.
    advance(di, 2);
    node *scope;
    if (peek(di) == 'N') {
      advance(di, 1);
      scope = cplus_demangle_type(di);
      while (scope && peek(di) != 'E') scope = make_comp(di, DNODE_QUALIFIED, scope, d_name_with_args(di));
      if (!check_char(di, 'E')) return NULL;
    } else if (is_digit(peek(di))) {
      // Levels ended by 'E'; failing that, the older "sr" name name form.
      const char *cur = di->cursor;
      int nodes = di->nodes_used, subs = di->subs_used, exp = di->expansion;
      scope = d_name_with_args(di);
      while (scope && peek(di) != 'E' && peek(di) != 0)
        scope = make_comp(di, DNODE_QUALIFIED, scope, d_name_with_args(di));
      if (scope && check_char(di, 'E')) {
        node *name = d_name_with_args(di);
        if (name) return make_comp(di, DNODE_QUALIFIED, scope, name);
      }
      di->cursor = cur;
      di->nodes_used = nodes;
      di->subs_used = subs;
      di->expansion = exp;
      scope = cplus_demangle_type(di);
    } else {
      scope = cplus_demangle_type(di);
    }
    node *name = d_name_with_args(di);
    return make_comp(di, DNODE_QUALIFIED, scope, name);
  }
  if (c == 's' && n == 'p') {
    advance(di, 2);
    return make_comp(di, DNODE_PACK_EXPANSION, d_expression_1(di), NULL);
  }
  if (c == 'f' && (n == 'p' || (n == 'L' && is_digit(peek_at(di, 2))))) {
    // Function parameters: "fp" [cv] number, or "fL" level "p" [cv] number
    // for an enclosing function's parameters (printed alike).
    advance(di, 2);
    if (n == 'L') {
      if (d_number(di) < 0 || !check_char(di, 'p')) return NULL;
    }
    while (peek(di) == 'r' || peek(di) == 'V' || peek(di) == 'K') advance(di, 1);
    long long index;
    if (peek(di) == 'T') {
      index = 0;
      advance(di, 1);
    } else {
      int num = d_compact_number(di);
      if (num < 0 || num == INT_MAX) return NULL;
      index = num + 1;
    }
    return make_number_node(di, DNODE_FUNCTION_PARAM, index);
  }
  if (is_digit(c) || (c == 'o' && n == 'n')) {
    if (c == 'o') advance(di, 2);
    node *name = d_unqualified_name(di);
    if (!name) return NULL;
    if (peek(di) == 'I') return make_comp(di, DNODE_TEMPLATE, name, d_template_args(di));
    return name;
  }
  if ((c == 'i' || c == 't') && n == 'l') {
    node *type = NULL;
    advance(di, 2);
    if (c == 't') type = cplus_demangle_type(di);
    if (!peek(di) || !peek_at(di, 1)) return NULL;
    return make_comp(di, DNODE_BRACED_INIT, type, d_exprlist(di, 'E'));
  }

  node *op = d_operator_name(di);
  if (!op) return NULL;
  const char *code = NULL;
  if (op->kind == DNODE_OPERATOR) {
    code = op->u.s_operator.op->code;
    add_expansion(di, op->u.s_operator.op->len - 2);
    if (strcmp(code, "st") == 0) return make_comp(di, DNODE_UNARY_EXPR, op, cplus_demangle_type(di));
  }
  int args;
  switch (op->kind) {
    case DNODE_OPERATOR: args = op->u.s_operator.op->args; break;
    case DNODE_VENDOR_OPERATOR: args = op->u.s_extended_operator.args; break;
    case DNODE_CAST: args = 1; break;
    default: return NULL;
  }
  switch (args) {
    case 0:
      return make_comp(di, DNODE_NULLARY_EXPR, op, NULL);
    case 1: {
      bool suffix = false;
      if (code && (strcmp(code, "pp") == 0 || strcmp(code, "mm") == 0)) {
        if (peek(di) == '_')
          advance(di, 1);
        else
          suffix = true;
      }
      node *operand;
      if (op->kind == DNODE_CAST && check_char(di, '_'))
        operand = d_exprlist(di, 'E');
      else if (code && strcmp(code, "sP") == 0)
        operand = d_template_args_1(di);
      else
        operand = d_expression_1(di);
      if (suffix) operand = make_comp(di, DNODE_BINARY_OPERANDS, operand, operand);
      return make_comp(di, DNODE_UNARY_EXPR, op, operand);
    }
    case 2: {
      if (!code) return NULL;
      node *left;
      if (op_is_new_cast(op))
        left = cplus_demangle_type(di);
      else if (code[0] == 'f')
        left = d_operator_name(di);
      else
        left = d_expression_1(di);
      node *right;
      if (strcmp(code, "cl") == 0)
        right = d_exprlist(di, 'E');
      else if (strcmp(code, "dt") == 0 || strcmp(code, "pt") == 0)
        right = d_name_with_args(di);
      else
        right = d_expression_1(di);
      return make_comp(di, DNODE_BINARY_EXPR, op,
                       make_comp(di, DNODE_BINARY_OPERANDS, left, right));
    }
    case 3: {
      if (!code) return NULL;
      node *first, *second, *third;
      if (strcmp(code, "qu") == 0) {
        first = d_expression_1(di);
        second = d_expression_1(di);
        third = d_expression_1(di);
        if (!third) return NULL;
      } else if (code[0] == 'f') {
        first = d_operator_name(di);
        second = d_expression_1(di);
        third = d_expression_1(di);
        if (!third) return NULL;
      } else if (code[0] == 'n') {
        if (code[1] != 'w' && code[1] != 'a') return NULL;
        first = d_exprlist(di, '_');
        second = cplus_demangle_type(di);
        if (peek(di) == 'E') {
          advance(di, 1);
          third = NULL;
        } else if (peek(di) == 'p' && peek_at(di, 1) == 'i') {
          advance(di, 2);
          third = d_exprlist(di, 'E');
        } else if (peek(di) == 'i' && peek_at(di, 1) == 'l') {
          third = d_expression_1(di);
        } else {
          return NULL;
        }
      } else {
        return NULL;
      }
      return make_comp(di, DNODE_TERNARY_EXPR, op,
                       make_comp(di, DNODE_TERNARY_FIRST, first,
                                 make_comp(di, DNODE_TERNARY_REST, second, third)));
    }
    default:
      return NULL;
  }
}

node *d_expr_primary(di_t *di) {
  if (!check_char(di, 'L')) return NULL;
  node *ret;
  char c = peek(di);
  if (c == '_' || c == 'Z') {
    ret = cplus_demangle_mangled_name(di, 0);
  } else {
    node *type = cplus_demangle_type(di);
    if (!type) return NULL;
    if (type->kind == DNODE_BUILTIN) {
      const builtin_type_info *t = type->u.s_builtin.type;
      if (t->print != BPRINT_DEFAULT) add_expansion(di, -(t->len));
      if (t == &cplus_demangle_builtin_types[33] && peek(di) == 'E') {
        advance(di, 1);
        return type;
      }
    }
    int kind = DNODE_LITERAL;
    if (peek(di) == 'n') {
      kind = DNODE_NEGATIVE_LITERAL;
      advance(di, 1);
    }
    const char *s = di->cursor;
    while (peek(di) != 'E') {
      if (peek(di) == 0) return NULL;
      advance(di, 1);
    }
    ret = make_comp(di, kind, type, make_name(di, s, int(di->cursor - s)));
  }
  if (!check_char(di, 'E')) return NULL;
  return ret;
}

node *d_clone_suffix(di_t *di, node *encoding) {
  const char *suffix = di->cursor;
  ptrdiff_t k = 0;
  // ".name" then any ".digits"; the name may hold digits after its first
  // character, as in the ".avx2" of function multiversioning.
  if (peek_at(di, 0) == '.' && (is_lower(peek_at(di, 1)) || peek_at(di, 1) == '_')) {
    k = 2;
    while (is_lower(peek_at(di, k)) || peek_at(di, k) == '_' || is_digit(peek_at(di, k))) ++k;
  }
  while (peek_at(di, k) == '.' && is_digit(peek_at(di, k + 1))) {
    k += 2;
    while (is_digit(peek_at(di, k))) ++k;
  }
  advance(di, k);
  return make_comp(di, DNODE_CLONE_SUFFIX, encoding, make_name(di, suffix, int(k)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Exported parse steps and node filling

extern "C" {

XOL_API int cplus_demangle_fill_name(demangle_node *p, const char *s, int len) {
  if (p == NULL || s == NULL || len <= 0) return 0;
  p->print_guard = 0;
  p->count_guard = 0;
  p->kind = DNODE_NAME;
  p->u.s_name.s = s;
  p->u.s_name.len = len;
  return 1;
}

XOL_API int cplus_demangle_fill_extended_operator(demangle_node *p, int args,
                                                  demangle_node *name) {
  if (p == NULL || args < 0 || name == NULL) return 0;
  p->print_guard = 0;
  p->count_guard = 0;
  p->kind = DNODE_VENDOR_OPERATOR;
  p->u.s_extended_operator.args = args;
  p->u.s_extended_operator.name = name;
  return 1;
}

XOL_API int cplus_demangle_fill_ctor(demangle_node *p, ctor_kind kind, demangle_node *name) {
  if (p == NULL || name == NULL || int(kind) < CTOR_COMPLETE || int(kind) > CTOR_GROUP) return 0;
  p->print_guard = 0;
  p->count_guard = 0;
  p->kind = DNODE_CTOR;
  p->u.s_ctor.kind = kind;
  p->u.s_ctor.name = name;
  return 1;
}

XOL_API int cplus_demangle_fill_dtor(demangle_node *p, dtor_kind kind, demangle_node *name) {
  if (p == NULL || name == NULL || int(kind) < DTOR_DELETING || int(kind) > DTOR_GROUP) return 0;
  p->print_guard = 0;
  p->count_guard = 0;
  p->kind = DNODE_DTOR;
  p->u.s_dtor.kind = kind;
  p->u.s_dtor.name = name;
  return 1;
}

XOL_API void cplus_demangle_init_info(const char *mangled, int options, size_t len,
                                      d_parse_state *di) {
  di->text = mangled;
  di->text_end = mangled + len;
  di->options = options;
  di->cursor = mangled;
  di->nodes = NULL;
  di->nodes_used = 0;
  size_t cap = len > size_t(INT_MAX / 2) ? size_t(INT_MAX / 2) : len;
  di->nodes_capacity = int(cap * 2);
  di->subs = NULL;
  di->subs_used = 0;
  di->subs_capacity = int(cap);
  di->last_name = NULL;
  di->expansion = 0;
  di->in_expression = 0;
  di->in_conversion = 0;
  di->function_depth = 0;
  di->parse_depth = 0;
}

XOL_API demangle_node *cplus_demangle_mangled_name(d_parse_state *di, int top_level) {
  if (peek(di) == '_')
    advance(di, 1);
  else if (top_level)
    return NULL;
  if (!check_char(di, 'Z')) return NULL;
  node *p = d_encoding(di, top_level);
  if (top_level && (di->options & DEMANGLE_OPT_PARAMS)) {
    while (p && peek(di) == '.' &&
           (is_lower(peek_at(di, 1)) || peek_at(di, 1) == '_' || is_digit(peek_at(di, 1))))
      p = d_clone_suffix(di, p);
  }
  return p;
}

XOL_API demangle_node *cplus_demangle_type(d_parse_state *di) {
  depth_guard g(di);
  if (!g.ok) return NULL;
  return d_type_1(di);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Printer

namespace {

struct print_template {
  print_template *next;
  const node *template_decl;
};

struct print_modifier {
  print_modifier *next;
  node *mod;
  int printed;
  print_template *templates;
};

struct component_stack_entry {
  const node *dc;
  component_stack_entry *parent;
};

struct saved_scope {
  const node *container;
  print_template *templates;
};

struct print_state {
  char buf[256];
  size_t len;
  char last_char;
  demangle_sink sink;
  void *opaque;
  print_template *templates;
  print_modifier *modifiers;
  int failed;
  int recursion;
  int in_lambda_args;
  int pack_index;
  unsigned long flush_count;
  component_stack_entry *component_stack;
  saved_scope *saved_scopes;
  int next_saved_scope;
  int num_saved_scopes;
  print_template *copy_templates;
  int next_copy_template;
  int num_copy_templates;
  const node *current_template;
  size_t total_out;
  size_t work;
};

typedef print_state ps_t;

void p_flush(ps_t *dpi) {
  dpi->buf[dpi->len] = '\0';
  dpi->sink(dpi->buf, dpi->len, dpi->opaque);
  dpi->len = 0;
  dpi->flush_count++;
}

inline void p_char(ps_t *dpi, char c) {
  if (dpi->failed) return;
  if (dpi->len == sizeof(dpi->buf) - 1) p_flush(dpi);
  dpi->buf[dpi->len++] = c;
  dpi->last_char = c;
  if (++dpi->total_out > kMaxPrintOutput) dpi->failed = 1;
}

void p_buf(ps_t *dpi, const char *s, size_t l) {
  for (size_t i = 0; i < l; i++) p_char(dpi, s[i]);
}

void p_str(ps_t *dpi, const char *s) { p_buf(dpi, s, strlen(s)); }

void p_num(ps_t *dpi, long long n) {
  char tmp[32];
  int i = 0;
  unsigned long long u = n < 0 ? 0ull - (unsigned long long)n : (unsigned long long)n;
  do {
    tmp[i++] = char('0' + u % 10);
    u /= 10;
  } while (u);
  if (n < 0) p_char(dpi, '-');
  while (i > 0) p_char(dpi, tmp[--i]);
}

inline void p_error(ps_t *dpi) { dpi->failed = 1; }

void d_print_comp(ps_t *dpi, int options, node *dc);
void d_print_mod(ps_t *dpi, int options, node *mod);
void d_print_mod_list(ps_t *dpi, int options, print_modifier *mods, int suffix);
void d_print_function_type(ps_t *dpi, int options, node *dc, print_modifier *mods);
void d_print_array_type(ps_t *dpi, int options, node *dc, print_modifier *mods);

node *d_index_template_argument(node *args, long long i) {
  if (i < 0) return args;
  node *a;
  for (a = args; a != NULL; a = R(a)) {
    if (a->kind != DNODE_TEMPLATE_ARG_LIST) return NULL;
    if (i <= 0) break;
    --i;
  }
  if (i != 0 || a == NULL) return NULL;
  return L(a);
}

node *d_lookup_template_argument(ps_t *dpi, const node *dc) {
  if (dpi->templates == NULL) {
    p_error(dpi);
    return NULL;
  }
  const node *t = dpi->templates->template_decl;
  return d_index_template_argument(t->u.s_binary.right, dc->u.s_number.number);
}

node *d_find_pack_1(ps_t *dpi, const node *dc, int depth) {
  if (dc == NULL || dpi->failed) return NULL;
  if (depth > 1024 || ++dpi->work > kMaxPrintWork) {
    p_error(dpi);
    return NULL;
  }
  switch (dc->kind) {
    case DNODE_TEMPLATE_PARAM: {
      node *a = d_lookup_template_argument(dpi, dc);
      if (a && a->kind == DNODE_TEMPLATE_ARG_LIST) return a;
      return NULL;
    }
    case DNODE_PACK_EXPANSION: case DNODE_NAME: case DNODE_FUNCTION_PARAM:
    case DNODE_STD_SUBSTITUTION: case DNODE_BUILTIN: case DNODE_FIXED_POINT:
    case DNODE_OPERATOR: case DNODE_CHARACTER: case DNODE_NUMBER: case DNODE_LAMBDA:
    case DNODE_DEFAULT_ARG_SCOPE: case DNODE_UNNAMED_TYPE: case DNODE_ABI_TAG:
      return NULL;
    case DNODE_CTOR:
      return d_find_pack_1(dpi, dc->u.s_ctor.name, depth + 1);
    case DNODE_DTOR:
      return d_find_pack_1(dpi, dc->u.s_dtor.name, depth + 1);
    case DNODE_VENDOR_OPERATOR:
      return d_find_pack_1(dpi, dc->u.s_extended_operator.name, depth + 1);
    default: {
      if (int(dc->kind) > DNODE_THROW_SPEC) return NULL;
      node *a = d_find_pack_1(dpi, cL(dc), depth + 1);
      if (a) return a;
      return d_find_pack_1(dpi, cR(dc), depth + 1);
    }
  }
}

node *d_find_pack(ps_t *dpi, const node *dc) { return d_find_pack_1(dpi, dc, 0); }

int d_pack_length(const node *dc) {
  int count = 0;
  while (dc && dc->kind == DNODE_TEMPLATE_ARG_LIST && cL(dc) != NULL) {
    ++count;
    dc = cR(dc);
  }
  return count;
}

int d_args_length(ps_t *dpi, const node *dc) {
  int count = 0;
  for (; dc && dc->kind == DNODE_TEMPLATE_ARG_LIST; dc = cR(dc)) {
    const node *elt = cL(dc);
    if (elt == NULL) break;
    if (elt->kind == DNODE_PACK_EXPANSION) {
      node *a = d_find_pack(dpi, cL(elt));
      count += d_pack_length(a);
    } else {
      ++count;
    }
  }
  return count;
}

void d_print_subexpr(ps_t *dpi, int options, node *dc) {
  bool simple = dc && (dc->kind == DNODE_NAME || dc->kind == DNODE_QUALIFIED ||
                       dc->kind == DNODE_BRACED_INIT || dc->kind == DNODE_FUNCTION_PARAM);
  if (!simple) p_char(dpi, '(');
  d_print_comp(dpi, options, dc);
  if (!simple) p_char(dpi, ')');
}

void d_print_expr_op(ps_t *dpi, int options, node *dc) {
  if (dc && dc->kind == DNODE_OPERATOR)
    p_buf(dpi, dc->u.s_operator.op->name, size_t(dc->u.s_operator.op->len));
  else
    d_print_comp(dpi, options, dc);
}

void d_print_java_identifier(ps_t *dpi, const char *name, int len) {
  const char *end = name + len;
  for (const char *p = name; p < end; ++p) {
    if (end - p > 3 && p[0] == '_' && p[1] == '_' && p[2] == 'U') {
      unsigned long c = 0;
      const char *q = p + 3;
      int digits = 0;
      for (; q < end; ++q) {
        int d;
        if (*q >= '0' && *q <= '9')
          d = *q - '0';
        else if (*q >= 'A' && *q <= 'F')
          d = *q - 'A' + 10;
        else if (*q >= 'a' && *q <= 'f')
          d = *q - 'a' + 10;
        else
          break;
        ++digits;
        if (c < 256) c = c * 16 + unsigned(d);
      }
      // A NUL would cut the caller's string short: "__U0_" stays as text.
      if (digits > 0 && q < end && *q == '_' && c > 0 && c < 256) {
        p_char(dpi, char(c));
        p = q;
        continue;
      }
    }
    p_char(dpi, *p);
  }
}

bool d_maybe_print_fold_expression(ps_t *dpi, int options, node *dc) {
  node *op = L(dc);
  if (!op || op->kind != DNODE_OPERATOR) return false;
  const char *fold_code = op->u.s_operator.op->code;
  if (fold_code[0] != 'f') return false;
  node *ops = R(dc);
  node *operator_ = L(ops);
  node *op1 = R(ops);
  node *op2 = NULL;
  if (op1 && op1->kind == DNODE_TERNARY_REST) {
    op2 = R(op1);
    op1 = L(op1);
  }
  int save_idx = dpi->pack_index;
  dpi->pack_index = -1;
  switch (fold_code[1]) {
    case 'l':
      p_str(dpi, "(...");
      d_print_expr_op(dpi, options, operator_);
      d_print_subexpr(dpi, options, op1);
      p_char(dpi, ')');
      break;
    case 'r':
      p_char(dpi, '(');
      d_print_subexpr(dpi, options, op1);
      d_print_expr_op(dpi, options, operator_);
      p_str(dpi, "...)");
      break;
    case 'L':
    case 'R':
      p_char(dpi, '(');
      d_print_subexpr(dpi, options, op1);
      d_print_expr_op(dpi, options, operator_);
      p_str(dpi, "...");
      d_print_expr_op(dpi, options, operator_);
      d_print_subexpr(dpi, options, op2);
      p_char(dpi, ')');
      break;
    default:
      break;
  }
  dpi->pack_index = save_idx;
  return true;
}

void d_print_conversion(ps_t *dpi, int options, node *dc) {
  if (L(dc) == NULL) {
    p_error(dpi);
    return;
  }
  print_template dpt;
  if (dpi->current_template != NULL) {
    dpt.next = dpi->templates;
    dpi->templates = &dpt;
    dpt.template_decl = dpi->current_template;
  }
  node *type = L(dc);
  if (type->kind != DNODE_TEMPLATE) {
    d_print_comp(dpi, options, type);
    if (dpi->current_template != NULL) dpi->templates = dpt.next;
  } else {
    d_print_comp(dpi, options, L(type));
    if (dpi->current_template != NULL) dpi->templates = dpt.next;
    if (dpi->last_char == '<') p_char(dpi, ' ');
    p_char(dpi, '<');
    d_print_comp(dpi, options, R(type));
    if (dpi->last_char == '>') p_char(dpi, ' ');
    p_char(dpi, '>');
  }
}

bool is_type_qual(int k) { return k == DNODE_RESTRICT || k == DNODE_VOLATILE || k == DNODE_CONST; }

// A pending-modifier step: push MOD, print INNER, then MOD if still pending.
void print_modifier_step(ps_t *dpi, int options, node *mod, node *inner) {
  print_modifier dpm;
  dpm.next = dpi->modifiers;
  dpi->modifiers = &dpm;
  dpm.mod = mod;
  dpm.printed = 0;
  dpm.templates = dpi->templates;
  d_print_comp(dpi, options, inner);
  if (!dpm.printed) d_print_mod(dpi, options, mod);
  dpi->modifiers = dpm.next;
}

saved_scope *d_get_saved_scope(ps_t *dpi, const node *container) {
  for (int i = 0; i < dpi->next_saved_scope; i++)
    if (dpi->saved_scopes[i].container == container) return &dpi->saved_scopes[i];
  return NULL;
}

void d_save_scope(ps_t *dpi, const node *container) {
  if (dpi->next_saved_scope >= dpi->num_saved_scopes) {
    p_error(dpi);
    return;
  }
  saved_scope *scope = &dpi->saved_scopes[dpi->next_saved_scope++];
  scope->container = container;
  print_template **link = &scope->templates;
  for (print_template *src = dpi->templates; src != NULL; src = src->next) {
    if (dpi->next_copy_template >= dpi->num_copy_templates) {
      p_error(dpi);
      *link = NULL;
      return;
    }
    print_template *dst = &dpi->copy_templates[dpi->next_copy_template++];
    dst->template_decl = src->template_decl;
    *link = dst;
    link = &dst->next;
  }
  *link = NULL;
}

__attribute__((noinline)) void print_reference(ps_t *dpi, int options, node *dc) {
  node *sub = L(dc);
  node *inner = NULL;
  bool restore = false;
  print_template *saved_templates = NULL;
  if (!sub) {
    p_error(dpi);
    return;
  }
  if (!dpi->in_lambda_args && sub->kind == DNODE_TEMPLATE_PARAM) {
    saved_scope *scope = d_get_saved_scope(dpi, sub);
    if (scope == NULL) {
      d_save_scope(dpi, sub);
      if (dpi->failed) return;
    } else {
      bool found = false;
      for (component_stack_entry *e = dpi->component_stack; e != NULL; e = e->parent) {
        if (e->dc == sub || (e->dc == dc && e != dpi->component_stack)) {
          found = true;
          break;
        }
      }
      if (!found) {
        saved_templates = dpi->templates;
        dpi->templates = scope->templates;
        restore = true;
      }
    }
    node *a = d_lookup_template_argument(dpi, sub);
    if (a && a->kind == DNODE_TEMPLATE_ARG_LIST) a = d_index_template_argument(a, dpi->pack_index);
    if (a == NULL) {
      if (restore) dpi->templates = saved_templates;
      p_error(dpi);
      return;
    }
    sub = a;
  }
  if (sub->kind == DNODE_REFERENCE || sub->kind == dc->kind)
    dc = sub;
  else if (sub->kind == DNODE_RVALUE_REFERENCE)
    inner = L(sub);
  if (!inner) inner = L(dc);
  print_modifier_step(dpi, options, dc, inner);
  if (restore) dpi->templates = saved_templates;
}

// A typed name holds its bare name and at most four function qualifiers.
constexpr unsigned kTypedNameEntries = 5;

__attribute__((noinline)) void print_typed_name(ps_t *dpi, int options, node *dc) {
  print_modifier *hold_modifiers = dpi->modifiers;
  print_modifier adpm[kTypedNameEntries];
  unsigned i = 0;
  dpi->modifiers = NULL;
  node *typed_name = L(dc);
  while (typed_name != NULL) {
    if (i >= kTypedNameEntries) {
      p_error(dpi);
      dpi->modifiers = hold_modifiers;
      return;
    }
    adpm[i].next = dpi->modifiers;
    dpi->modifiers = &adpm[i];
    adpm[i].mod = typed_name;
    adpm[i].printed = 0;
    adpm[i].templates = dpi->templates;
    ++i;
    if (!is_fnqual(typed_name->kind)) break;
    typed_name = L(typed_name);
  }
  if (typed_name == NULL) {
    p_error(dpi);
    dpi->modifiers = hold_modifiers;
    return;
  }
  if (typed_name->kind == DNODE_LOCAL) {
    node *local_name = R(typed_name);
    if (local_name && local_name->kind == DNODE_DEFAULT_ARG_SCOPE)
      local_name = local_name->u.s_unary_num.sub;
    while (local_name && is_fnqual(local_name->kind)) {
      if (i >= kTypedNameEntries) {
        p_error(dpi);
        dpi->modifiers = hold_modifiers;
        return;
      }
      adpm[i] = adpm[i - 1];
      adpm[i].next = &adpm[i - 1];
      dpi->modifiers = &adpm[i];
      adpm[i - 1].mod = local_name;
      adpm[i - 1].printed = 0;
      adpm[i - 1].templates = dpi->templates;
      ++i;
      local_name = L(local_name);
    }
    if (local_name == NULL) {
      p_error(dpi);
      dpi->modifiers = hold_modifiers;
      return;
    }
    typed_name = local_name;
  }
  print_template dpt;
  if (typed_name->kind == DNODE_TEMPLATE) {
    dpt.next = dpi->templates;
    dpi->templates = &dpt;
    dpt.template_decl = typed_name;
  }
  d_print_comp(dpi, options, R(dc));
  if (typed_name->kind == DNODE_TEMPLATE) dpi->templates = dpt.next;
  while (i > 0) {
    --i;
    if (!adpm[i].printed) {
      p_char(dpi, ' ');
      d_print_mod(dpi, options, adpm[i].mod);
    }
  }
  dpi->modifiers = hold_modifiers;
}

__attribute__((noinline)) void print_array(ps_t *dpi, int options, node *dc) {
  print_modifier *hold_modifiers = dpi->modifiers;
  print_modifier adpm[4];
  adpm[0].mod = dc;
  adpm[0].printed = 0;
  adpm[0].next = hold_modifiers;
  adpm[0].templates = dpi->templates;
  dpi->modifiers = &adpm[0];
  unsigned i = 1;
  print_modifier *pdpm = hold_modifiers;
  while (pdpm != NULL && is_type_qual(pdpm->mod->kind)) {
    if (!pdpm->printed) {
      if (i >= 4) {
        p_error(dpi);
        dpi->modifiers = hold_modifiers;
        return;
      }
      adpm[i] = *pdpm;
      adpm[i].next = dpi->modifiers;
      dpi->modifiers = &adpm[i];
      pdpm->printed = 1;
      ++i;
    }
    pdpm = pdpm->next;
  }
  d_print_comp(dpi, options, R(dc));
  dpi->modifiers = hold_modifiers;
  if (adpm[0].printed) return;
  while (i > 1) {
    --i;
    d_print_mod(dpi, options, adpm[i].mod);
  }
  d_print_array_type(dpi, options, dc, dpi->modifiers);
}

__attribute__((noinline)) void print_function_type_node(ps_t *dpi, int options, node *dc) {
  int sub_options = options & ~(DEMANGLE_OPT_RET_POSTFIX | DEMANGLE_OPT_RET_DROP);
  if (options & DEMANGLE_OPT_RET_POSTFIX) {
    d_print_function_type(dpi, sub_options, dc, dpi->modifiers);
    if (L(dc) != NULL) d_print_comp(dpi, sub_options, L(dc));
    return;
  }
  if (L(dc) != NULL && !(options & DEMANGLE_OPT_RET_DROP)) {
    print_modifier dpm;
    dpm.next = dpi->modifiers;
    dpi->modifiers = &dpm;
    dpm.mod = dc;
    dpm.printed = 0;
    dpm.templates = dpi->templates;
    d_print_comp(dpi, sub_options, L(dc));
    dpi->modifiers = dpm.next;
    if (dpm.printed) return;
    p_char(dpi, ' ');
  }
  d_print_function_type(dpi, sub_options, dc, dpi->modifiers);
}

__attribute__((noinline)) void print_template_node(ps_t *dpi, int options, node *dc) {
  print_modifier *hold_dpm = dpi->modifiers;
  const node *hold_current = dpi->current_template;
  dpi->modifiers = NULL;
  dpi->current_template = dc;
  node *dcl = L(dc);
  if ((options & DEMANGLE_OPT_JAVA) && dcl && dcl->kind == DNODE_NAME && dcl->u.s_name.len == 6 &&
      memcmp(dcl->u.s_name.s, "JArray", 6) == 0) {
    d_print_comp(dpi, options, R(dc));
    p_str(dpi, "[]");
  } else {
    d_print_comp(dpi, options, dcl);
    if (dpi->last_char == '<') p_char(dpi, ' ');
    p_char(dpi, '<');
    d_print_comp(dpi, options, R(dc));
    if (dpi->last_char == '>') p_char(dpi, ' ');
    p_char(dpi, '>');
  }
  dpi->modifiers = hold_dpm;
  dpi->current_template = hold_current;
}

__attribute__((noinline)) void print_unary(ps_t *dpi, int options, node *dc) {
  if (L(dc) == NULL || R(dc) == NULL) {
    p_error(dpi);
    return;
  }
  node *op = L(dc);
  node *operand = R(dc);
  const char *code = NULL;
  if (op->kind == DNODE_OPERATOR) {
    code = op->u.s_operator.op->code;
    if (strcmp(code, "ad") == 0 && operand->kind == DNODE_TYPED_NAME && L(operand) &&
        L(operand)->kind == DNODE_QUALIFIED && R(operand) &&
        R(operand)->kind == DNODE_FUNCTION_TYPE)
      operand = L(operand);
    if (operand->kind == DNODE_BINARY_OPERANDS) {
      d_print_subexpr(dpi, options, L(operand));
      d_print_expr_op(dpi, options, op);
      return;
    }
    if (strcmp(code, "sZ") == 0) {
      node *a = d_find_pack(dpi, operand);
      p_num(dpi, d_pack_length(a));
      return;
    }
    if (strcmp(code, "sP") == 0) {
      p_num(dpi, d_args_length(dpi, operand));
      return;
    }
  }
  if (op->kind == DNODE_CAST) {
    p_char(dpi, '(');
    d_print_comp(dpi, options, L(op));
    p_char(dpi, ')');
  } else {
    d_print_expr_op(dpi, options, op);
  }
  if (code && strcmp(code, "gs") == 0) {
    d_print_comp(dpi, options, operand);
  } else if (code && strcmp(code, "st") == 0) {
    p_char(dpi, '(');
    d_print_comp(dpi, options, operand);
    p_char(dpi, ')');
  } else {
    d_print_subexpr(dpi, options, operand);
  }
}

__attribute__((noinline)) void print_binary(ps_t *dpi, int options, node *dc) {
  if (L(dc) == NULL || R(dc) == NULL) {
    p_error(dpi);
    return;
  }
  node *ops = R(dc);
  node *op = L(dc);
  if (!ops || ops->kind != DNODE_BINARY_OPERANDS) {
    p_error(dpi);
    return;
  }
  if (op_is_new_cast(op)) {
    d_print_expr_op(dpi, options, op);
    p_char(dpi, '<');
    d_print_comp(dpi, options, L(ops));
    p_str(dpi, ">(");
    d_print_comp(dpi, options, R(ops));
    p_char(dpi, ')');
    return;
  }
  if (d_maybe_print_fold_expression(dpi, options, dc)) return;
  const char *code = op->kind == DNODE_OPERATOR ? op->u.s_operator.op->code : "";
  bool paren = op->kind == DNODE_OPERATOR && op->u.s_operator.op->len == 1 &&
               op->u.s_operator.op->name[0] == '>';
  if (paren) p_char(dpi, '(');
  node *first = L(ops);
  if (strcmp(code, "cl") == 0 && first && first->kind == DNODE_TYPED_NAME) {
    if (!R(first) || R(first)->kind != DNODE_FUNCTION_TYPE) p_error(dpi);
    d_print_subexpr(dpi, options, L(first));
  } else {
    d_print_subexpr(dpi, options, first);
  }
  if (strcmp(code, "ix") == 0) {
    p_char(dpi, '[');
    d_print_comp(dpi, options, R(ops));
    p_char(dpi, ']');
  } else {
    if (strcmp(code, "cl") != 0) d_print_expr_op(dpi, options, op);
    d_print_subexpr(dpi, options, R(ops));
  }
  if (paren) p_char(dpi, ')');
}

__attribute__((noinline)) void print_ternary(ps_t *dpi, int options, node *dc) {
  if (L(dc) == NULL || R(dc) == NULL) {
    p_error(dpi);
    return;
  }
  node *first_node = R(dc);
  if (!first_node || first_node->kind != DNODE_TERNARY_FIRST || !R(first_node) ||
      R(first_node)->kind != DNODE_TERNARY_REST) {
    p_error(dpi);
    return;
  }
  if (d_maybe_print_fold_expression(dpi, options, dc)) return;
  node *op = L(dc);
  node *first = L(first_node);
  node *second = L(R(first_node));
  node *third = R(R(first_node));
  if (op->kind == DNODE_OPERATOR && strcmp(op->u.s_operator.op->code, "qu") == 0) {
    d_print_subexpr(dpi, options, first);
    d_print_expr_op(dpi, options, op);
    d_print_subexpr(dpi, options, second);
    p_str(dpi, " : ");
    d_print_subexpr(dpi, options, third);
  } else {
    p_str(dpi, "new ");
    if (first && L(first) != NULL) {
      d_print_subexpr(dpi, options, first);
      p_char(dpi, ' ');
    }
    d_print_comp(dpi, options, second);
    if (third) d_print_subexpr(dpi, options, third);
  }
}

__attribute__((noinline)) void print_literal(ps_t *dpi, int options, node *dc) {
  if (L(dc) == NULL || R(dc) == NULL) {
    p_error(dpi);
    return;
  }
  int tp = BPRINT_DEFAULT;
  node *type = L(dc);
  node *value = R(dc);
  bool neg = dc->kind == DNODE_NEGATIVE_LITERAL;
  if (type->kind == DNODE_BUILTIN) {
    tp = type->u.s_builtin.type->print;
    switch (tp) {
      case BPRINT_INT: case BPRINT_UNSIGNED: case BPRINT_LONG: case BPRINT_UNSIGNED_LONG:
      case BPRINT_LONG_LONG: case BPRINT_UNSIGNED_LONG_LONG:
        if (value->kind == DNODE_NAME) {
          if (neg) p_char(dpi, '-');
          d_print_comp(dpi, options, value);
          switch (tp) {
            case BPRINT_UNSIGNED: p_char(dpi, 'u'); break;
            case BPRINT_LONG: p_char(dpi, 'l'); break;
            case BPRINT_UNSIGNED_LONG: p_str(dpi, "ul"); break;
            case BPRINT_LONG_LONG: p_str(dpi, "ll"); break;
            case BPRINT_UNSIGNED_LONG_LONG: p_str(dpi, "ull"); break;
            default: break;
          }
          return;
        }
        break;
      case BPRINT_BOOL:
        if (value->kind == DNODE_NAME && value->u.s_name.len == 1 && !neg) {
          if (value->u.s_name.s[0] == '0') {
            p_str(dpi, "false");
            return;
          }
          if (value->u.s_name.s[0] == '1') {
            p_str(dpi, "true");
            return;
          }
        }
        break;
      default:
        break;
    }
  }
  p_char(dpi, '(');
  d_print_comp(dpi, options, type);
  p_char(dpi, ')');
  if (neg) p_char(dpi, '-');
  if (tp == BPRINT_FLOAT) p_char(dpi, '[');
  d_print_comp(dpi, options, value);
  if (tp == BPRINT_FLOAT) p_char(dpi, ']');
}

__attribute__((noinline)) void print_template_param(ps_t *dpi, int options, node *dc) {
  if (dpi->in_lambda_args > 0) {
    p_str(dpi, "auto:");
    p_num(dpi, dc->u.s_number.number + 1);
    return;
  }
  node *a = d_lookup_template_argument(dpi, dc);
  if (a && a->kind == DNODE_TEMPLATE_ARG_LIST) a = d_index_template_argument(a, dpi->pack_index);
  if (a == NULL) {
    p_error(dpi);
    return;
  }
  print_template *hold = dpi->templates;
  dpi->templates = hold->next;
  d_print_comp(dpi, options, a);
  dpi->templates = hold;
}

__attribute__((noinline)) void print_pack_expansion(ps_t *dpi, int options, node *dc) {
  node *a = d_find_pack(dpi, L(dc));
  if (a == NULL) {
    d_print_subexpr(dpi, options, L(dc));
    p_str(dpi, "...");
    return;
  }
  int len = d_pack_length(a);
  node *pattern = L(dc);
  for (int i = 0; i < len && !dpi->failed; ++i) {
    dpi->pack_index = i;
    d_print_comp(dpi, options, pattern);
    if (i < len - 1) p_str(dpi, ", ");
  }
}

void print_scope_member(ps_t *dpi, int options, node *name) {
  if (name && name->kind == DNODE_DEFAULT_ARG_SCOPE) {
    p_str(dpi, "{default arg#");
    p_num(dpi, (long long)name->u.s_unary_num.num + 1);
    p_str(dpi, "}::");
    name = name->u.s_unary_num.sub;
  }
  d_print_comp(dpi, options, name);
}

// The nodes printed as a fixed text before their operand: the special
// names and the like.  Null for every other kind.
const char *text_before_operand(int kind) {
  switch (kind) {
    case DNODE_VTABLE:
      return "vtable for ";
    case DNODE_VTT:
      return "VTT for ";
    case DNODE_TYPEINFO:
      return "typeinfo for ";
    case DNODE_TYPEINFO_NAME:
      return "typeinfo name for ";
    case DNODE_TYPEINFO_FN:
      return "typeinfo fn for ";
    case DNODE_NONVIRTUAL_THUNK:
      return "non-virtual thunk to ";
    case DNODE_VIRTUAL_THUNK:
      return "virtual thunk to ";
    case DNODE_COVARIANT_THUNK:
      return "covariant return thunk to ";
    case DNODE_JAVA_CLASS:
      return "java Class for ";
    case DNODE_GUARD_VARIABLE:
      return "guard variable for ";
    case DNODE_TLS_INIT:
      return "TLS init function for ";
    case DNODE_TLS_WRAPPER:
      return "TLS wrapper function for ";
    case DNODE_HIDDEN_ALIAS:
      return "hidden alias for ";
    case DNODE_TRANSACTION_CLONE:
      return "transaction clone for ";
    case DNODE_NONTRANSACTION_CLONE:
      return "non-transaction clone for ";
    case DNODE_TEMPLATE_PARAM_OBJECT:
      return "template parameter object for ";
    case DNODE_JAVA_RESOURCE:
      return "java resource ";
    case DNODE_GLOBAL_CTORS:
      return "global constructors keyed to ";
    case DNODE_GLOBAL_DTORS:
      return "global destructors keyed to ";
    default:
      return NULL;
  }
}

// A function parameter in an expression: "this" or "{parm#N}".
void print_function_param(ps_t *dpi, int options, node *dc) {
  if (dc->u.s_number.number == 0) {
    p_str(dpi, "this");
  } else {
    p_str(dpi, "{parm#");
    p_num(dpi, dc->u.s_number.number);
    p_char(dpi, '}');
  }
}

// A cv-qualifier or restrict of a type; one already pending on the
// modifier stack for the same kind prints only the type.
void print_type_qualifier(ps_t *dpi, int options, node *dc) {
  for (print_modifier *p = dpi->modifiers; p != NULL; p = p->next) {
    if (!p->printed) {
      if (!is_type_qual(p->mod->kind)) break;
      if (p->mod->kind == dc->kind) {
        d_print_comp(dpi, options, L(dc));
        return;
      }
    }
  }
  print_modifier_step(dpi, options, dc, L(dc));
}

// A builtin type, by its Java name in Java output.
void print_builtin(ps_t *dpi, int options, node *dc) {
  if (options & DEMANGLE_OPT_JAVA)
    p_buf(dpi, dc->u.s_builtin.type->java_name, size_t(dc->u.s_builtin.type->java_len));
  else
    p_buf(dpi, dc->u.s_builtin.type->name, size_t(dc->u.s_builtin.type->len));
}

// A fixed-point type: "_Sat", the length type unless int, "_Accum" or "_Fract".
void print_fixed_point(ps_t *dpi, int options, node *dc) {
  if (dc->u.s_fixed.sat) p_str(dpi, "_Sat ");
  node *len = dc->u.s_fixed.length;
  if (!(len && len->kind == DNODE_BUILTIN &&
        len->u.s_builtin.type == &cplus_demangle_builtin_types['i' - 'a'])) {
    d_print_comp(dpi, options, len);
    p_char(dpi, ' ');
  }
  p_str(dpi, dc->u.s_fixed.accum ? "_Accum" : "_Fract");
}

// One cell of an argument list and the cells after it, ", " between
// elements; an element that prints nothing (an empty pack) takes no separator.
void print_arg_list(ps_t *dpi, int options, node *dc) {
  size_t start_len = dpi->len;
  unsigned long start_flushes = dpi->flush_count;
  if (L(dc) != NULL) d_print_comp(dpi, options, L(dc));
  if (R(dc) != NULL && dpi->len == start_len && dpi->flush_count == start_flushes) {
    d_print_comp(dpi, options, R(dc));
  } else if (R(dc) != NULL) {
    if (dpi->len >= sizeof(dpi->buf) - 2) p_flush(dpi);
    char prev_last = dpi->last_char;
    p_str(dpi, ", ");
    size_t len = dpi->len;
    unsigned long flush_count = dpi->flush_count;
    d_print_comp(dpi, options, R(dc));
    if (dpi->flush_count == flush_count && dpi->len == len && len >= 2) {
      dpi->len -= 2;
      dpi->total_out -= 2;
      dpi->last_char = prev_last;
    }
  }
}

// An operator name: "operator" and its text, a space before word operators.
void print_operator_name(ps_t *dpi, int options, node *dc) {
  const operator_info *op = dc->u.s_operator.op;
  int len = op->len;
  p_str(dpi, "operator");
  if (is_lower(op->name[0])) p_char(dpi, ' ');
  if (len > 0 && op->name[len - 1] == ' ') --len;
  p_buf(dpi, op->name, size_t(len));
}

// A closure type: "{lambda(PARAMETERS)#N}".
void print_closure(ps_t *dpi, int options, node *dc) {
  p_str(dpi, "{lambda(");
  dpi->in_lambda_args++;
  d_print_comp(dpi, options, dc->u.s_unary_num.sub);
  dpi->in_lambda_args--;
  p_str(dpi, ")#");
  p_num(dpi, (long long)dc->u.s_unary_num.num + 1);
  p_char(dpi, '}');
}

void d_print_comp_inner(ps_t *dpi, int options, node *dc) {
  if (dpi->failed) return;
  if (dc == NULL) {
    p_error(dpi);
    return;
  }
  if (const char *text = text_before_operand(dc->kind)) {
    p_str(dpi, text);
    d_print_comp(dpi, options, L(dc));
    return;
  }
  switch (dc->kind) {
    case DNODE_NAME:
      if (options & DEMANGLE_OPT_JAVA)
        d_print_java_identifier(dpi, dc->u.s_name.s, dc->u.s_name.len);
      else
        p_buf(dpi, dc->u.s_name.s, size_t(dc->u.s_name.len));
      return;
    case DNODE_QUALIFIED:
    case DNODE_LOCAL:
      d_print_comp(dpi, options, L(dc));
      if (options & DEMANGLE_OPT_JAVA)
        p_char(dpi, '.');
      else
        p_str(dpi, "::");
      print_scope_member(dpi, options, R(dc));
      return;
    case DNODE_TYPED_NAME:
      print_typed_name(dpi, options, dc);
      return;
    case DNODE_TEMPLATE:
      print_template_node(dpi, options, dc);
      return;
    case DNODE_TEMPLATE_PARAM:
      print_template_param(dpi, options, dc);
      return;
    case DNODE_FUNCTION_PARAM:
      print_function_param(dpi, options, dc);
      return;
    case DNODE_CTOR:
      d_print_comp(dpi, options, dc->u.s_ctor.name);
      return;
    case DNODE_DTOR:
      p_char(dpi, '~');
      d_print_comp(dpi, options, dc->u.s_dtor.name);
      return;
    case DNODE_CONSTRUCTION_VTABLE:
      p_str(dpi, "construction vtable for ");
      d_print_comp(dpi, options, L(dc));
      p_str(dpi, "-in-");
      d_print_comp(dpi, options, R(dc));
      return;
    case DNODE_REFERENCE_TEMPORARY:
      p_str(dpi, "reference temporary #");
      d_print_comp(dpi, options, R(dc));
      p_str(dpi, " for ");
      d_print_comp(dpi, options, L(dc));
      return;
    case DNODE_STD_SUBSTITUTION:
      p_buf(dpi, dc->u.s_name.s, size_t(dc->u.s_name.len));
      return;
    case DNODE_RESTRICT:
    case DNODE_VOLATILE:
    case DNODE_CONST:
      print_type_qualifier(dpi, options, dc);
      return;
    case DNODE_RESTRICT_THIS: case DNODE_VOLATILE_THIS: case DNODE_CONST_THIS:
    case DNODE_REF_THIS: case DNODE_RVALUE_REF_THIS: case DNODE_TRANSACTION_SAFE:
    case DNODE_NOEXCEPT: case DNODE_THROW_SPEC: case DNODE_VENDOR_QUALIFIER:
    case DNODE_POINTER: case DNODE_COMPLEX: case DNODE_IMAGINARY:
      print_modifier_step(dpi, options, dc, L(dc));
      return;
    case DNODE_REFERENCE:
    case DNODE_RVALUE_REFERENCE:
      print_reference(dpi, options, dc);
      return;
    case DNODE_BUILTIN:
      print_builtin(dpi, options, dc);
      return;
    case DNODE_VENDOR_TYPE:
      d_print_comp(dpi, options, L(dc));
      return;
    case DNODE_FUNCTION_TYPE:
      print_function_type_node(dpi, options, dc);
      return;
    case DNODE_ARRAY_TYPE:
      print_array(dpi, options, dc);
      return;
    case DNODE_MEMBER_POINTER:
    case DNODE_VECTOR_TYPE:
      print_modifier_step(dpi, options, dc, R(dc));
      return;
    case DNODE_FIXED_POINT:
      print_fixed_point(dpi, options, dc);
      return;
    case DNODE_ARG_LIST:
    case DNODE_TEMPLATE_ARG_LIST:
      print_arg_list(dpi, options, dc);
      return;
    case DNODE_BRACED_INIT:
      if (L(dc) != NULL) d_print_comp(dpi, options, L(dc));
      p_char(dpi, '{');
      d_print_comp(dpi, options, R(dc));
      p_char(dpi, '}');
      return;
    case DNODE_OPERATOR:
      print_operator_name(dpi, options, dc);
      return;
    case DNODE_VENDOR_OPERATOR:
      p_str(dpi, "operator ");
      d_print_comp(dpi, options, dc->u.s_extended_operator.name);
      return;
    case DNODE_CONVERSION:
      p_str(dpi, "operator ");
      d_print_conversion(dpi, options, dc);
      return;
    case DNODE_NULLARY_EXPR:
      d_print_expr_op(dpi, options, L(dc));
      return;
    case DNODE_UNARY_EXPR:
      print_unary(dpi, options, dc);
      return;
    case DNODE_BINARY_EXPR:
      print_binary(dpi, options, dc);
      return;
    case DNODE_TERNARY_EXPR:
      print_ternary(dpi, options, dc);
      return;
    case DNODE_LITERAL:
    case DNODE_NEGATIVE_LITERAL:
      print_literal(dpi, options, dc);
      return;
    case DNODE_NAME_PAIR:
      d_print_comp(dpi, options, L(dc));
      d_print_comp(dpi, options, R(dc));
      return;
    case DNODE_CHARACTER:
      p_char(dpi, char(dc->u.s_character.character));
      return;
    case DNODE_NUMBER:
      p_num(dpi, dc->u.s_number.number);
      return;
    case DNODE_DECLTYPE:
      p_str(dpi, "decltype (");
      d_print_comp(dpi, options, L(dc));
      p_char(dpi, ')');
      return;
    case DNODE_LAMBDA:
      print_closure(dpi, options, dc);
      return;
    case DNODE_UNNAMED_TYPE:
      p_str(dpi, "{unnamed type#");
      p_num(dpi, dc->u.s_number.number + 1);
      p_char(dpi, '}');
      return;
    case DNODE_PACK_EXPANSION:
      print_pack_expansion(dpi, options, dc);
      return;
    case DNODE_ABI_TAG:
      d_print_comp(dpi, options, L(dc));
      p_str(dpi, "[abi:");
      d_print_comp(dpi, options, R(dc));
      p_char(dpi, ']');
      return;
    case DNODE_CLONE_SUFFIX:
      d_print_comp(dpi, options, L(dc));
      p_str(dpi, " [clone ");
      d_print_comp(dpi, options, R(dc));
      p_char(dpi, ']');
      return;
    default:
      p_error(dpi);
      return;
  }
}

void d_print_comp(ps_t *dpi, int options, node *dc) {
  if (dc == NULL || dc->print_guard > 1 || dpi->recursion > 1024 ||
      ++dpi->work > kMaxPrintWork) {
    p_error(dpi);
    return;
  }
  if (dpi->failed) return;
  component_stack_entry self;
  self.dc = dc;
  self.parent = dpi->component_stack;
  dpi->component_stack = &self;
  dc->print_guard++;
  dpi->recursion++;
  d_print_comp_inner(dpi, options, dc);
  dc->print_guard--;
  dpi->recursion--;
  dpi->component_stack = self.parent;
}

void d_print_mod(ps_t *dpi, int options, node *mod) {
  switch (mod->kind) {
    case DNODE_RESTRICT:
    case DNODE_RESTRICT_THIS:
      p_str(dpi, " restrict");
      return;
    case DNODE_VOLATILE:
    case DNODE_VOLATILE_THIS:
      p_str(dpi, " volatile");
      return;
    case DNODE_CONST:
    case DNODE_CONST_THIS:
      p_str(dpi, " const");
      return;
    case DNODE_TRANSACTION_SAFE:
      p_str(dpi, " transaction_safe");
      return;
    case DNODE_NOEXCEPT:
      p_str(dpi, " noexcept");
      if (R(mod)) {
        p_char(dpi, '(');
        d_print_comp(dpi, options, R(mod));
        p_char(dpi, ')');
      }
      return;
    case DNODE_THROW_SPEC:
      p_str(dpi, " throw");
      if (R(mod)) {
        p_char(dpi, '(');
        d_print_comp(dpi, options, R(mod));
        p_char(dpi, ')');
      }
      return;
    case DNODE_VENDOR_QUALIFIER:
      p_char(dpi, ' ');
      d_print_comp(dpi, options, R(mod));
      return;
    case DNODE_POINTER:
      if (!(options & DEMANGLE_OPT_JAVA)) p_char(dpi, '*');
      return;
    case DNODE_REF_THIS:
      p_str(dpi, " &");
      return;
    case DNODE_REFERENCE:
      p_char(dpi, '&');
      return;
    case DNODE_RVALUE_REF_THIS:
      p_str(dpi, " &&");
      return;
    case DNODE_RVALUE_REFERENCE:
      p_str(dpi, "&&");
      return;
    case DNODE_COMPLEX:
      p_str(dpi, " _Complex");
      return;
    case DNODE_IMAGINARY:
      p_str(dpi, " _Imaginary");
      return;
    case DNODE_MEMBER_POINTER:
      if (dpi->last_char != '(') p_char(dpi, ' ');
      d_print_comp(dpi, options, L(mod));
      p_str(dpi, "::*");
      return;
    case DNODE_TYPED_NAME:
      d_print_comp(dpi, options, L(mod));
      return;
    case DNODE_VECTOR_TYPE:
      p_str(dpi, " __vector(");
      d_print_comp(dpi, options, L(mod));
      p_char(dpi, ')');
      return;
    default:
      d_print_comp(dpi, options, mod);
      return;
  }
}

void d_print_mod_list(ps_t *dpi, int options, print_modifier *mods, int suffix) {
  for (;;) {
    if (mods == NULL || dpi->failed) return;
    if (mods->printed || (!suffix && is_fnqual(mods->mod->kind))) {
      mods = mods->next;
      continue;
    }
    mods->printed = 1;
    print_template *hold_dpt = dpi->templates;
    dpi->templates = mods->templates;
    node *mod = mods->mod;
    if (mod->kind == DNODE_FUNCTION_TYPE) {
      d_print_function_type(dpi, options, mod, mods->next);
      dpi->templates = hold_dpt;
      return;
    }
    if (mod->kind == DNODE_ARRAY_TYPE) {
      d_print_array_type(dpi, options, mod, mods->next);
      dpi->templates = hold_dpt;
      return;
    }
    if (mod->kind == DNODE_LOCAL) {
      print_modifier *hold_modifiers = dpi->modifiers;
      dpi->modifiers = NULL;
      d_print_comp(dpi, options, L(mod));
      dpi->modifiers = hold_modifiers;
      if (options & DEMANGLE_OPT_JAVA)
        p_char(dpi, '.');
      else
        p_str(dpi, "::");
      node *dc = R(mod);
      if (dc && dc->kind == DNODE_DEFAULT_ARG_SCOPE) {
        p_str(dpi, "{default arg#");
        p_num(dpi, (long long)dc->u.s_unary_num.num + 1);
        p_str(dpi, "}::");
        dc = dc->u.s_unary_num.sub;
      }
      while (dc && is_fnqual(dc->kind)) dc = L(dc);
      d_print_comp(dpi, options, dc);
      dpi->templates = hold_dpt;
      return;
    }
    d_print_mod(dpi, options, mod);
    dpi->templates = hold_dpt;
    mods = mods->next;
  }
}

void d_print_function_type(ps_t *dpi, int options, node *dc, print_modifier *mods) {
  bool need_paren = false, need_space = false;
  for (print_modifier *p = mods; p != NULL; p = p->next) {
    if (p->printed) break;
    switch (p->mod->kind) {
      case DNODE_POINTER: case DNODE_REFERENCE: case DNODE_RVALUE_REFERENCE:
        need_paren = true;
        break;
      case DNODE_RESTRICT: case DNODE_VOLATILE: case DNODE_CONST: case DNODE_VENDOR_QUALIFIER:
      case DNODE_COMPLEX: case DNODE_IMAGINARY: case DNODE_MEMBER_POINTER:
        need_space = true;
        need_paren = true;
        break;
      default:
        break;
    }
    if (need_paren) break;
  }
  if (need_paren) {
    if (!need_space && dpi->last_char != '(' && dpi->last_char != '*') need_space = true;
    if (need_space && dpi->last_char != ' ') p_char(dpi, ' ');
    p_char(dpi, '(');
  }
  print_modifier *hold = dpi->modifiers;
  dpi->modifiers = NULL;
  d_print_mod_list(dpi, options, mods, 0);
  if (need_paren) p_char(dpi, ')');
  p_char(dpi, '(');
  if (R(dc) != NULL) d_print_comp(dpi, options, R(dc));
  p_char(dpi, ')');
  d_print_mod_list(dpi, options, mods, 1);
  dpi->modifiers = hold;
}

void d_print_array_type(ps_t *dpi, int options, node *dc, print_modifier *mods) {
  bool need_space = true;
  if (mods != NULL) {
    bool need_paren = false;
    for (print_modifier *p = mods; p != NULL; p = p->next) {
      if (!p->printed) {
        if (p->mod->kind == DNODE_ARRAY_TYPE) {
          need_space = false;
        } else {
          need_paren = true;
          need_space = true;
        }
        break;
      }
    }
    if (need_paren) p_str(dpi, " (");
    d_print_mod_list(dpi, options, mods, 0);
    if (need_paren) p_char(dpi, ')');
  }
  if (need_space) p_char(dpi, ' ');
  p_char(dpi, '[');
  if (L(dc) != NULL) d_print_comp(dpi, options, L(dc));
  p_char(dpi, ']');
}

void d_count_templates_scopes(ps_t *dpi, node *dc) {
  if (dc == NULL || dc->count_guard > 1 || dpi->recursion > 1024) return;
  ++dc->count_guard;
  if (int(dc->kind) > DNODE_THROW_SPEC) return;
  switch (dc->kind) {
    case DNODE_NAME: case DNODE_TEMPLATE_PARAM: case DNODE_FUNCTION_PARAM:
    case DNODE_STD_SUBSTITUTION: case DNODE_BUILTIN: case DNODE_OPERATOR:
    case DNODE_CHARACTER: case DNODE_NUMBER: case DNODE_UNNAMED_TYPE:
      return;
    case DNODE_FIXED_POINT:
      d_count_templates_scopes(dpi, dc->u.s_fixed.length);
      return;
    case DNODE_LAMBDA:
    case DNODE_DEFAULT_ARG_SCOPE:
      d_count_templates_scopes(dpi, dc->u.s_unary_num.sub);
      return;
    case DNODE_CTOR:
      d_count_templates_scopes(dpi, dc->u.s_ctor.name);
      return;
    case DNODE_DTOR:
      d_count_templates_scopes(dpi, dc->u.s_dtor.name);
      return;
    case DNODE_VENDOR_OPERATOR:
      d_count_templates_scopes(dpi, dc->u.s_extended_operator.name);
      return;
    case DNODE_GLOBAL_CTORS:
    case DNODE_GLOBAL_DTORS:
      d_count_templates_scopes(dpi, L(dc));
      return;
    case DNODE_TEMPLATE:
      dpi->num_copy_templates++;
      break;
    case DNODE_REFERENCE:
    case DNODE_RVALUE_REFERENCE:
      if (L(dc) && L(dc)->kind == DNODE_TEMPLATE_PARAM) dpi->num_saved_scopes++;
      break;
    default:
      break;
  }
  dpi->recursion++;
  d_count_templates_scopes(dpi, L(dc));
  d_count_templates_scopes(dpi, R(dc));
  dpi->recursion--;
}

}  // namespace

extern "C" XOL_API int cplus_demangle_print_callback(int options, demangle_node *dc,
                                                     demangle_sink sink, void *opaque) {
  ps_t dpi;
  dpi.len = 0;
  dpi.last_char = '\0';
  dpi.sink = sink;
  dpi.opaque = opaque;
  dpi.templates = NULL;
  dpi.modifiers = NULL;
  dpi.failed = 0;
  dpi.recursion = 0;
  dpi.in_lambda_args = 0;
  dpi.pack_index = 0;
  dpi.flush_count = 0;
  dpi.component_stack = NULL;
  dpi.saved_scopes = NULL;
  dpi.next_saved_scope = 0;
  dpi.num_saved_scopes = 0;
  dpi.copy_templates = NULL;
  dpi.next_copy_template = 0;
  dpi.num_copy_templates = 0;
  dpi.current_template = NULL;
  dpi.total_out = 0;
  dpi.work = 0;

  d_count_templates_scopes(&dpi, dc);
  dpi.recursion = 0;

  // Small scratch arrays live on the stack; larger ones on the heap, with a
  // failed print (not an abort) when they cannot be had.
  saved_scope local_scopes[16];
  print_template local_templates[256];
  size_t nscopes = size_t(dpi.num_saved_scopes);
  size_t ntemplates = size_t(dpi.num_copy_templates) * nscopes;
  void *heap_scopes = NULL, *heap_templates = NULL;
  if (nscopes <= 16) {
    dpi.saved_scopes = local_scopes;
  } else {
    heap_scopes = malloc(nscopes * sizeof(saved_scope));
    dpi.saved_scopes = (saved_scope *)heap_scopes;
    if (!heap_scopes) dpi.failed = 1;
  }
  if (ntemplates <= 256) {
    dpi.copy_templates = local_templates;
  } else if (ntemplates > (size_t(1) << 24)) {
    dpi.failed = 1;
    dpi.num_copy_templates = 0;
  } else {
    heap_templates = malloc(ntemplates * sizeof(print_template));
    dpi.copy_templates = (print_template *)heap_templates;
    if (!heap_templates) dpi.failed = 1;
  }
  dpi.num_copy_templates = int(ntemplates > size_t(INT_MAX) ? 0 : ntemplates);

  if (!dpi.failed) d_print_comp(&dpi, options, dc);
  p_flush(&dpi);
  free(heap_scopes);
  free(heap_templates);
  return !dpi.failed;
}

// ---------------------------------------------------------------------------
// Entry points

namespace {

struct growable_string {
  char *text;
  size_t length;
  size_t allocated;
  int allocation_failed;
};

void gs_resize(growable_string *dgs, size_t newsize) {
  if (dgs->allocation_failed) return;
  char *newbuf = (char *)realloc(dgs->text, newsize);
  if (newbuf == NULL) {
    free(dgs->text);
    dgs->text = NULL;
    dgs->length = 0;
    dgs->allocated = 0;
    dgs->allocation_failed = 1;
    return;
  }
  dgs->text = newbuf;
  dgs->allocated = newsize;
}

void gs_append(const char *s, size_t l, void *opaque) {
  growable_string *dgs = (growable_string *)opaque;
  size_t need = dgs->length + l + 1;
  if (need > dgs->allocated) {
    if (dgs->allocation_failed) return;
    size_t newalc = dgs->allocated ? dgs->allocated : 2;
    while (newalc < need) newalc <<= 1;
    gs_resize(dgs, newalc);
    if (dgs->allocation_failed) return;
  }
  memcpy(dgs->text + dgs->length, s, l);
  dgs->text[dgs->length + l] = '\0';
  dgs->length += l;
}

enum input_kind { IN_MANGLED, IN_CTORS, IN_DTORS, IN_TYPE };

int d_demangle_callback(const char *mangled, int options, demangle_sink sink, void *opaque) {
  if (mangled == NULL) return 0;
  input_kind type;
  if (mangled[0] == '_' && mangled[1] == 'Z') {
    type = IN_MANGLED;
  } else if (strncmp(mangled, "_GLOBAL_", 8) == 0 &&
             (mangled[8] == '.' || mangled[8] == '_' || mangled[8] == '$') &&
             (mangled[9] == 'D' || mangled[9] == 'I') && mangled[10] == '_') {
    type = mangled[9] == 'I' ? IN_CTORS : IN_DTORS;
  } else {
    if (!(options & DEMANGLE_OPT_TYPES)) return 0;
    type = IN_TYPE;
  }
  size_t len = strlen(mangled);
  if (!(options & DEMANGLE_OPT_NO_RECURSE_LIMIT) && len > 1024) return 0;
  if (len > size_t(INT_MAX / 2)) return 0;

  d_parse_state di;
  cplus_demangle_init_info(mangled, options, len, &di);
  // Names up to the usual limit parse into stack arrays; longer ones allowed
  // by the option word go to the heap.
  demangle_node local_nodes[2 * 1024];
  demangle_node *local_subs[1024];
  void *heap = NULL;
  if (len <= 1024) {
    di.nodes = local_nodes;
    di.subs = local_subs;
  } else {
    size_t nodes_bytes = size_t(di.nodes_capacity) * sizeof(demangle_node);
    heap = malloc(nodes_bytes + size_t(di.subs_capacity) * sizeof(demangle_node *) + 1);
    if (!heap) return 0;
    di.nodes = (demangle_node *)heap;
    di.subs = (demangle_node **)((char *)heap + nodes_bytes);
  }

  node *dc;
  switch (type) {
    case IN_TYPE:
      dc = cplus_demangle_type(&di);
      break;
    case IN_MANGLED:
      dc = cplus_demangle_mangled_name(&di, 1);
      break;
    default: {
      advance(&di, 11);
      node *inner;
      if (peek(&di) == '_' && peek_at(&di, 1) == 'Z') {
        advance(&di, 2);
        inner = d_encoding(&di, 0);
      } else {
        inner = make_name(&di, di.cursor, int(strlen(di.cursor)));
      }
      dc = make_comp(&di, type == IN_CTORS ? DNODE_GLOBAL_CTORS : DNODE_GLOBAL_DTORS, inner, NULL);
      di.cursor = di.text_end;
      break;
    }
  }
  if ((options & DEMANGLE_OPT_PARAMS) && peek(&di) != '\0') dc = NULL;
  int status = dc ? cplus_demangle_print_callback(options, dc, sink, opaque) : 0;
  free(heap);
  return status;
}

char *d_demangle_string(const char *mangled, int options) {
  growable_string dgs = {NULL, 0, 0, 0};
  if (!d_demangle_callback(mangled, options, gs_append, &dgs)) {
    free(dgs.text);
    return NULL;
  }
  if (dgs.text == NULL && !dgs.allocation_failed) return NULL;
  return dgs.text;
}

// Parses MANGLED for the constructor/destructor queries; returns both kinds.
void is_ctor_or_dtor(const char *mangled, int *ctor, int *dtor) {
  *ctor = 0;
  *dtor = 0;
  if (mangled == NULL) return;
  size_t len = strlen(mangled);
  if (len > size_t(INT_MAX / 2)) return;
  d_parse_state di;
  cplus_demangle_init_info(mangled, DEMANGLE_OPT_UVO_V3, len, &di);
  size_t nodes_bytes = size_t(di.nodes_capacity) * sizeof(demangle_node);
  void *heap = malloc(nodes_bytes + size_t(di.subs_capacity) * sizeof(demangle_node *) + 1);
  if (!heap) return;
  di.nodes = (demangle_node *)heap;
  di.subs = (demangle_node **)((char *)heap + nodes_bytes);
  node *dc = cplus_demangle_mangled_name(&di, 1);
  while (dc != NULL) {
    switch (dc->kind) {
      case DNODE_TYPED_NAME:
      case DNODE_TEMPLATE:
        dc = L(dc);
        continue;
      case DNODE_QUALIFIED:
      case DNODE_LOCAL:
        dc = R(dc);
        continue;
      case DNODE_CTOR:
        *ctor = dc->u.s_ctor.kind;
        break;
      case DNODE_DTOR:
        *dtor = dc->u.s_dtor.kind;
        break;
      default:
        break;
    }
    break;
  }
  free(heap);
}

}  // namespace

extern "C" {

XOL_API char *cplus_demangle_v3(const char *mangled, int options) {
  return d_demangle_string(mangled, options);
}

XOL_API int cplus_demangle_v3_callback(const char *mangled, int options, demangle_sink sink,
                                       void *opaque) {
  return d_demangle_callback(mangled, options, sink, opaque);
}

XOL_API char *java_demangle_v3(const char *mangled) {
  return d_demangle_string(mangled,
                           DEMANGLE_OPT_JAVA | DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_RET_POSTFIX);
}

XOL_API int java_demangle_v3_callback(const char *mangled, demangle_sink sink, void *opaque) {
  return d_demangle_callback(mangled,
                             DEMANGLE_OPT_JAVA | DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_RET_POSTFIX,
                             sink, opaque);
}

XOL_API int is_uvo_v3_mangled_ctor(const char *name) {
  int c, d;
  is_ctor_or_dtor(name, &c, &d);
  return c;
}

XOL_API int is_uvo_v3_mangled_dtor(const char *name) {
  int c, d;
  is_ctor_or_dtor(name, &c, &d);
  return d;
}

XOL_API char *cplus_demangle_print(int options, demangle_node *dc, int estimate,
                                   size_t *allocated) {
  growable_string dgs = {NULL, 0, 0, 0};
  if (estimate > 0) {
    size_t want = 2;
    while (want < size_t(estimate)) want <<= 1;
    gs_resize(&dgs, want);
  }
  if (!cplus_demangle_print_callback(options, dc, gs_append, &dgs)) {
    free(dgs.text);
    if (allocated) *allocated = 0;
    return NULL;
  }
  if (allocated) *allocated = dgs.allocation_failed ? 1 : dgs.allocated;
  return dgs.text;
}

XOL_API demangle_node *cplus_demangle_v3_components(const char *mangled, int options,
                                                    void **mem) {
  if (mem) *mem = NULL;
  if (mangled == NULL || mem == NULL) return NULL;
  int type;
  if (mangled[0] == '_' && mangled[1] == 'Z')
    type = 0;
  else if (options & DEMANGLE_OPT_TYPES)
    type = 1;
  else
    return NULL;
  size_t len = strlen(mangled);
  if (!(options & DEMANGLE_OPT_NO_RECURSE_LIMIT) && len > 1024) return NULL;
  if (len > size_t(INT_MAX / 2)) return NULL;
  d_parse_state di;
  cplus_demangle_init_info(mangled, options, len, &di);
  di.nodes = (demangle_node *)malloc(size_t(di.nodes_capacity) * sizeof(demangle_node) + 1);
  di.subs = (demangle_node **)malloc(size_t(di.subs_capacity) * sizeof(demangle_node *) + 1);
  if (!di.nodes || !di.subs) {
    free(di.nodes);
    free(di.subs);
    return NULL;
  }
  node *dc = type == 0 ? cplus_demangle_mangled_name(&di, 1) : cplus_demangle_type(&di);
  if ((options & DEMANGLE_OPT_PARAMS) && peek(&di) != '\0') dc = NULL;
  free(di.subs);
  if (dc == NULL) {
    free(di.nodes);
    return NULL;
  }
  *mem = di.nodes;
  return dc;
}

}  // extern "C"
