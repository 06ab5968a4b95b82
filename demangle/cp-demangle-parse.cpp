// Itanium C++ ABI demangler: the recursive-descent parser that builds a tree
// of demangle_node records from a mangled name.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cp-demangle-internal.h"

using namespace xol_dm;

namespace {

// The output-size estimate saturates instead of overflowing on very long
// names (the size limit can be lifted).
inline void add_expansion(di_t *di, long long n) {
  // Both operands are widened first, so the sum itself cannot overflow before it is clamped to the
  // int range.
  long long v = (long long)di->expansion + n;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  di->expansion = int(v);
}

// Counts one nesting level for the lifetime of the scope. The destructor lowers the count on every
// return path, also when ok is false, so a caller just tests ok and returns.
struct depth_guard {
  di_t *di;
  bool ok;
  explicit depth_guard(di_t *d) : di(d) { ok = ++di->parse_depth <= kMaxParseDepth; }
  ~depth_guard() { --di->parse_depth; }
};

}  // namespace

namespace xol_dm {

// These nodes wrap a function name through their left child, so callers peel them off by following
// it.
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

}  // namespace xol_dm

namespace {

// Takes the next node of the fixed array; null means it is full. Nodes are not cleared apart from
// the two guards, so the caller must set the kind and its fields. Parsers that back up lower
// nodes_used to give nodes back.
node *make_empty(di_t *di) {
  if (di->nodes_used >= di->nodes_capacity) return NULL;
  node *p = &di->nodes[di->nodes_used++];
  p->print_guard = 0;
  p->count_guard = 0;
  return p;
}

}  // namespace

namespace xol_dm {

// Builds a two-child node after checking that the children its kind requires are present. Callers
// rely on this: they pass the result of a parse step straight in, and a failed step turns into a
// null node here without a test of their own.
node *d_make_comp(di_t *di, int kind, node *left, node *right) {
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
    // The left child, an array bound or a braced list's type, may be absent.
    case DNODE_ARRAY_TYPE: case DNODE_BRACED_INIT:
      if (right == NULL) return NULL;
      break;
    // Both children may be missing: qualifiers are created first and receive their operand later,
    // and the list kinds stand for an empty list when both are null.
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

}  // namespace xol_dm

namespace xol_dm {

// The text is not copied, so S must outlive the tree; it is either a literal or a piece of the
// mangled name. An empty name fails, because the fill function rejects a length of zero.
node *make_name(di_t *di, const char *s, int len) {
  node *p = make_empty(di);
  if (!p || !cplus_demangle_fill_name(p, s, len)) return NULL;
  return p;
}

}  // namespace xol_dm

namespace {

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

// Like a name node, but of its own kind: d_type_1 uses the kind to tell a bare abbreviation, which
// is no substitution candidate, from other names.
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

// Appends a candidate for later back references. The position is the meaning: "S_" is entry 0 and
// "S0_" entry 1, so one addition too many or too few, or in another order, shifts the later
// references. A null DC fails here, which spares callers a check.
bool add_sub(di_t *di, node *dc) {
  if (dc == NULL || di->subs_used >= di->subs_capacity) return false;
  di->subs[di->subs_used++] = dc;
  return true;
}

// ---------------------------------------------------------------------------
// Numbers, names, substitutions

int d_number(di_t *di) {
  // Reads an optional 'n' sign and decimal digits. Without digits the result is 0, so a caller
  // that needs a number has to check for that; a value too large for int gives -1, the same as
  // "n1".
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
    // Tests before multiplying: with a next digit of 8, a value above (INT_MAX - 8) / 10 would
    // overflow.
    if (ret > (INT_MAX - d) / 10) return -1;
    ret = ret * 10 + d;
    advance(di, 1);
    c = peek(di);
  }
  return negative ? -ret : ret;
}

node *d_number_component(di_t *di) { return make_number_node(di, DNODE_NUMBER, d_number(di)); }

// Reads a number closed by '_' and shifted by one: "_" is 0, "0_" is 1 and "5_" is 6. Negative or
// malformed input gives -1, so valid results start at 0.
int d_compact_number(di_t *di) {
  int num;
  char c = peek(di);
  if (c == '_')
    num = 0;
  else if (c == 'n')
    return -1;
  else {
    int n = d_number(di);
    // INT_MAX is refused because one is added next.
    if (n < 0 || n == INT_MAX) return -1;
    num = n + 1;
  }
  if (!check_char(di, '_')) return -1;
  return num;
}

// Skips the number that tells apart equal names within one function; the value is not kept. No
// underscore at all counts as success.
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
  // The two-underscore form needs a closing underscore once the number has two digits: "_5" and
  // "__5" are complete, "__12" must continue as "__12_".
  if (underscores > 1 && num >= 10) {
    if (peek(di) == '_')
      advance(di, 1);
    else
      return false;
  }
  return true;
}

// Takes LEN characters as a name. The length comes from the input, so it is checked against what
// is left before the cursor moves or the text is compared.
node *d_identifier(di_t *di, int len) {
  const char *name = di->cursor;
  if (left_chars(di) < size_t(len)) return NULL;
  advance(di, len);
  if ((di->options & DEMANGLE_OPT_JAVA) && peek(di) == '$') advance(di, 1);
  // An anonymous namespace is encoded as "_GLOBAL_", one separator and 'N', ten characters in
  // total, which is why shorter names are not compared.
  if (len >= 10 && memcmp(name, "_GLOBAL_", 8) == 0 &&
      (name[8] == '.' || name[8] == '_' || name[8] == '$') && name[9] == 'N') {
    add_expansion(di, 22 - len);
    return make_name(di, "(anonymous namespace)", 21);
  }
  return make_name(di, name, len);
}

// Reads a length and that many characters, "3foo" giving foo. The result is also remembered in
// last_name, from which a constructor or destructor that follows takes its name; a failed read
// clears it.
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
  // A tag is read by d_source_name, which overwrites last_name. Restoring it keeps a following
  // constructor named after the class and not after the tag.
  node *hold = di->last_name;
  while (dc && peek(di) == 'B') {
    advance(di, 1);
    node *tag = d_source_name(di);
    dc = d_make_comp(di, DNODE_ABI_TAG, dc, tag);
  }
  di->last_name = hold;
  return dc;
}

// Resolves "S" followed by a base-36 id and '_' to an earlier candidate, or by a lowercase letter
// to a standard abbreviation. PREFIX is nonzero inside a nested name, where a constructor or
// destructor may come next.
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
        // Keeps id * 36 + digit within INT_MAX.
        if (id > (unsigned(INT_MAX) - digit) / 36) return NULL;
        id = id * 36 + digit;
        c = next_char(di);
      } while (c != '_');
      if (id >= unsigned(INT_MAX)) return NULL;
      // The bare "S_" took entry 0, so written ids move up by one: "S0_" is 1, "SA_" is 11 and
      // "S10_" is 37.
      ++id;
    }
    if (id >= unsigned(di->subs_used)) return NULL;
    return di->subs[id];
  }
  bool verbose = (di->options & DEMANGLE_OPT_VERBOSE) != 0;
  // Before a constructor or destructor the full text is used even in simple mode, since the
  // constructor's name comes from the full class name.
  if (!verbose && prefix) {
    char p = peek(di);
    if (p == 'C' || p == 'D') verbose = true;
  }
  for (const standard_substitution &row : standard_subs) {
    if (row.code != c) continue;
    // Lets a constructor right after the abbreviation find the class name, as if that name had
    // been spelled out.
    if (row.last_name) di->last_name = make_sub(di, row.last_name, row.last_name_len);
    const char *s = verbose ? row.full : row.simple;
    int len = verbose ? row.full_len : row.simple_len;
    add_expansion(di, len);
    node *dc = make_sub(di, s, len);
    if (dc && peek(di) == 'B') {
      // An abbreviation is no candidate by itself, but once tagged it is a new entity and has to
      // be numbered.
      dc = d_abi_tags(di, dc);
      if (!add_sub(di, dc)) return NULL;
    }
    return dc;
  }
  return NULL;
}

// ---------------------------------------------------------------------------
// Forward declarations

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
  // Follows the right child of qualified and local names, since the innermost name decides: for
  // A::B::B() the last component is inspected, not A.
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

// Tells whether the encoding holds a return type ahead of the parameters. Template functions have
// one, except constructors, destructors and conversions; ordinary functions do not. A wrong answer
// would make the parser take the first parameter for the return type.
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
  // A leading 'J' says explicitly that a return type follows, whatever the caller worked out from
  // the name.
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
  return d_make_comp(di, DNODE_FUNCTION_TYPE, ret_type, tl);
}

}  // namespace

namespace xol_dm {

// Parses a special name, a plain name, or a name with its function type. TOP_LEVEL is nonzero for
// the outermost symbol; there, without the parameter option, the parameters are left unread and
// the bare name is returned.
node *d_encoding(di_t *di, int top_level) {
  depth_guard g(di);
  if (!g.ok) return NULL;
  char c = peek(di);
  if (c == 'G' || c == 'T') return d_special_name(di);
  node *dc = d_name(di);
  if (!dc) return NULL;
  if (top_level && !(di->options & DEMANGLE_OPT_PARAMS)) {
    while (dc && is_fnqual(dc->kind)) dc = L(dc);
    // For a name local to a function the qualifiers sit on the right child, so they are peeled off
    // there as well.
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
  // The name decides whether a return type is read. In "1fIiEvT_" the name is the template f<int>,
  // so 'v' is its return type and "T_" its parameter; in "1fi" the 'i' is already the parameter.
  node *ftype = d_bare_function_type(di, has_return_type(dc));
  if (!ftype) return NULL;
  // A return type inside an enclosing name would print as if it belonged to the outer entity, so
  // it is dropped.
  if (!top_level && dc->kind == DNODE_LOCAL && ftype->kind == DNODE_FUNCTION_TYPE) L(ftype) = NULL;
  return d_make_comp(di, DNODE_TYPED_NAME, dc, ftype);
}

}  // namespace xol_dm

namespace {

// 'D' opens many types, so the second character has to be checked before the pair is taken for a
// qualifier.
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
  // Remembers where this run starts, so that its nodes can be visited again once it is known what
  // they qualify.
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
          // Some qualifiers carry an operand, an expression here or a type list below. It goes
          // into the right child and is closed by its own 'E'.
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
    *pret = d_make_comp(di, t, NULL, right);
    if (!*pret) return false;
    // The next qualifier goes into the left child of this one. "VK" gives volatile over const, and
    // the caller fills the slot that is still empty.
    pret = &L(*pret);
  }
  // Qualifiers ahead of a function type belong to its implicit object, not to a value, so the run
  // is converted to the forms printed after the parameter list.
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

// Wraps SUB when '&' or '&&' is encoded next and otherwise returns it unchanged. With a null SUB
// the caller receives a node whose left child it must fill, or null when there is no qualifier.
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
    return d_make_comp(di, t, sub, NULL);
  }
  return sub;
}

// Reads the components of a nested name from left to right, folding them into one growing tree:
// "1A1B1C" becomes (A::B)::C. It stops in front of the closing 'E', which the caller consumes.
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
      // Template arguments need something to apply to.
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
    ret = ret ? d_make_comp(di, comb, ret, dc) : dc;
    if (!ret) return NULL;
    // Each longer prefix becomes a candidate, except one ending in a substitution, which is
    // already known, and the complete name, which d_type_1 adds when it is used as a type.
    // "N1A1B1CE" therefore adds A and A::B here.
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
  // The reference qualifier stands in front of the name it applies to, so it is read now with an
  // empty operand and filled in below.
  node *rqual = d_ref_qualifier(di, NULL);
  *pret = d_prefix(di);
  if (!*pret) return NULL;
  // Puts the reference qualifier outside the const and volatile nodes, so that it is printed after
  // them.
  if (rqual) {
    L(rqual) = ret;
    ret = rqual;
  }
  if (!check_char(di, 'E')) return NULL;
  return ret;
}

// The encoding gives just the kind; the printed name is that of last_name. When there is none, the
// fill functions reject the null name and the parse fails.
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
    // An inheriting constructor names the base class it comes from. The type is parsed to move
    // past it and to number its candidates, but it is not kept in the tree.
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

// Called with the cursor on "Ul"; reads the parameter types up to 'E' and then the number. "UlvE_"
// is number 0 and "UlvE0_" number 1.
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

// Reads one component without its scope or template arguments, choosing by the first character.
// ABI tags after the name are attached here for all forms.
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
      // A literal operator is followed by its suffix as a source name. The two are joined in a
      // unary node, which fails when the suffix is missing.
      if (strcmp(op->code, "li") == 0) ret = d_make_comp(di, DNODE_UNARY_EXPR, ret, d_source_name(di));
    }
  } else if (c == 'C' || c == 'D') {
    ret = d_ctor_dtor_name(di);
  } else if (c == 'L') {
    // 'L' marks a name with internal linkage; it does not show in the result.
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

// Parses "Z" function "E" entity, the name of something declared inside a function. The entity may
// be a string literal, which is encoded as 's' and has no name of its own.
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
      // A 'd' scope means the entity sits in a default argument. The number says which parameter,
      // and -1 stands for no such scope.
      num = d_compact_number(di);
      if (num < 0) return NULL;
    }
    name = d_name(di);
    // Lambdas and unnamed types carry their own number, so an underscore after them is not a
    // discriminator.
    if (name && name->kind != DNODE_LAMBDA && name->kind != DNODE_UNNAMED_TYPE) {
      if (!d_discriminator(di)) return NULL;
    }
    if (num >= 0 && name) name = make_indexed(di, DNODE_DEFAULT_ARG_SCOPE, name, num);
  }
  // The enclosing function is printed as a scope, where a return type would be misleading.
  if (function->kind == DNODE_TYPED_NAME && R(function) && R(function)->kind == DNODE_FUNCTION_TYPE)
    L(R(function)) = NULL;
  return d_make_comp(di, DNODE_LOCAL, function, name);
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
      // "St" is a prefix that needs a name after it; the other 'S' forms are complete by
      // themselves and may directly take template arguments.
      if (peek_at(di, 1) != 't') {
        dc = d_substitution(di, 0);
        if (dc && peek(di) == 'I') dc = d_make_comp(di, DNODE_TEMPLATE, dc, d_template_args(di));
        return dc;
      }
      advance(di, 2);
      dc = d_make_comp(di, DNODE_QUALIFIED, make_name(di, "std", 3), d_unqualified_name(di));
      add_expansion(di, 3);
      if (dc && peek(di) == 'I') {
        // The template's name is a candidate in its own right and must be numbered before its
        // arguments add theirs. In the substitution branch above this is not needed, as that name
        // is already known.
        if (!add_sub(di, dc)) return NULL;
        dc = d_make_comp(di, DNODE_TEMPLATE, dc, d_template_args(di));
      }
      return dc;
    default:
      dc = d_unqualified_name(di);
      if (dc && peek(di) == 'I') {
        if (!add_sub(di, dc)) return NULL;
        dc = d_make_comp(di, DNODE_TEMPLATE, dc, d_template_args(di));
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

// Builds a chain of list nodes linked through the right child. It stops before 'E', '.' or the end
// without consuming it. An empty list is an error, because a function without parameters is
// encoded as 'v'.
node *d_parmlist(di_t *di) {
  node *tl = NULL;
  node **ptl = &tl;
  for (;;) {
    char c = peek(di);
    if (c == 0 || c == 'E' || c == '.') break;
    // 'R' or 'O' normally starts a reference type, but right before 'E' it is the reference
    // qualifier of the enclosing function type.
    if ((c == 'R' || c == 'O') && peek_at(di, 1) == 'E') break;
    node *type = cplus_demangle_type(di);
    if (!type) return NULL;
    *ptl = d_make_comp(di, DNODE_ARG_LIST, type, NULL);
    if (!*ptl) return NULL;
    ptl = &R(*ptl);
  }
  if (!tl) return NULL;
  // A single void means no parameters. The node stays with an empty left child, so the result is
  // still non-null and callers can tell it from a failure.
  if (R(tl) == NULL && L(tl)->kind == DNODE_BUILTIN &&
      L(tl)->u.s_builtin.type->print == BPRINT_VOID) {
    add_expansion(di, -(L(tl)->u.s_builtin.type->len));
    L(tl) = NULL;
  }
  return tl;
}

// Parses "F" ... "E". A function type always encodes its return type, hence the constant argument
// below. This counter is an extra limit that an option can lift; depth_guard stays in force either
// way.
node *d_function_type(di_t *di) {
  bool limited = !(di->options & DEMANGLE_OPT_NO_RECURSE_LIMIT);
  if (limited) {
    if (di->function_depth > 2048) return NULL;
    di->function_depth++;
  }
  node *ret = NULL;
  if (check_char(di, 'F')) {
    // 'Y' marks C linkage, which is read over and not represented.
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
    // A constant bound is kept as text from the input, so its size does not matter; "A10_i" keeps
    // the name "10". The "A_" form leaves the bound null.
    dim = make_name(di, s, int(di->cursor - s));
    if (!dim) return NULL;
  } else {
    dim = d_expression(di);
    if (!dim) return NULL;
  }
  if (!check_char(di, '_')) return NULL;
  return d_make_comp(di, DNODE_ARRAY_TYPE, dim, cplus_demangle_type(di));
}

// Called after "Dv". A plain number is the element count, while a leading '_' announces an
// expression instead; both are followed by '_' and the element type.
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
  return d_make_comp(di, DNODE_VECTOR_TYPE, dim, cplus_demangle_type(di));
}

// Called after "DF". Digits ahead of the length type mark an accumulating type; the bit counts
// themselves are read and dropped, and a final 's' marks saturation.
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

// Parses one type and registers it as a candidate after its parts, so "PKc" numbers const char
// first and the pointer second. Builtin types and plain back references add nothing.
node *d_type_1(di_t *di) {
  if (next_is_type_qual(di)) {
    node *ret = NULL;
    node **pret;
    if (!d_cv_qualifiers(di, &ret, 0, &pret)) return NULL;
    // A qualified function type goes around cplus_demangle_type, which would also number the
    // unqualified function as a candidate.
    if (peek(di) == 'F')
      *pret = d_function_type(di);
    else
      *pret = cplus_demangle_type(di);
    if (!*pret) return NULL;
    // Moves the reference qualifier from below the const and volatile nodes to the top, giving the
    // same shape as d_nested_name does. The innermost slot then holds the function itself.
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
      // The builtin table is indexed by the type letter, so its first 26 rows have to stay in
      // alphabetical order; letters that are no type do not reach this line.
      const builtin_type_info *t = &cplus_demangle_builtin_types[c - 'a'];
      ret = make_builtin(di, t);
      add_expansion(di, t->len);
      can_subst = false;
      advance(di, 1);
      break;
    }
    case 'u':
      advance(di, 1);
      ret = d_make_comp(di, DNODE_VENDOR_TYPE, d_source_name(di), NULL);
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
      ret = d_make_comp(di, DNODE_MEMBER_POINTER, cl, mem);
      break;
    }
    case 'T':
      ret = d_template_param(di);
      if (ret && peek(di) == 'I') {
        // Outside a conversion operator, arguments after a template parameter belong to it, and
        // the parameter alone is numbered first as a template.
        if (!di->in_conversion) {
          if (!add_sub(di, ret)) return NULL;
          ret = d_make_comp(di, DNODE_TEMPLATE, ret, d_template_args(di));
        } else {
          // In a conversion operator the arguments may belong to the operator instead. They are
          // parsed on trial: a second list after them shows that the first was the parameter's.
          // Otherwise the cursor and the counters go back and the enclosing name reads them again.
          const char *cur = di->cursor;
          int nodes = di->nodes_used, subs = di->subs_used, exp = di->expansion;
          node *args = d_template_args(di);
          if (peek(di) == 'I') {
            if (!add_sub(di, ret)) return NULL;
            ret = d_make_comp(di, DNODE_TEMPLATE, ret, args);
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
      // A back reference is already numbered, so it is added again just when template arguments
      // turn it into a new type.
      if (is_digit(n) || n == '_' || is_upper(n)) {
        ret = d_substitution(di, 0);
        if (ret && peek(di) == 'I')
          ret = d_make_comp(di, DNODE_TEMPLATE, ret, d_template_args(di));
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
      ret = d_make_comp(di, DNODE_RVALUE_REFERENCE, cplus_demangle_type(di), NULL);
      break;
    case 'P':
      advance(di, 1);
      ret = d_make_comp(di, DNODE_POINTER, cplus_demangle_type(di), NULL);
      break;
    case 'R':
      advance(di, 1);
      ret = d_make_comp(di, DNODE_REFERENCE, cplus_demangle_type(di), NULL);
      break;
    case 'C':
      advance(di, 1);
      ret = d_make_comp(di, DNODE_COMPLEX, cplus_demangle_type(di), NULL);
      break;
    case 'G':
      advance(di, 1);
      ret = d_make_comp(di, DNODE_IMAGINARY, cplus_demangle_type(di), NULL);
      break;
    case 'U': {
      advance(di, 1);
      ret = d_source_name(di);
      if (ret && peek(di) == 'I') ret = d_make_comp(di, DNODE_TEMPLATE, ret, d_template_args(di));
      if (!ret) return NULL;
      // The qualifier comes first in the input, but the qualified type is the left child and the
      // qualifier the right one.
      ret = d_make_comp(di, DNODE_VENDOR_QUALIFIER, cplus_demangle_type(di), ret);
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
          ret = d_make_comp(di, DNODE_DECLTYPE, d_expression(di), NULL);
          if (ret && next_char(di) != 'E') ret = NULL;
          can_subst = true;
          break;
        case 'p':
          ret = d_make_comp(di, DNODE_PACK_EXPANSION, cplus_demangle_type(di), NULL);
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
      // Codes that choose a table row share the node creation here; like the one-letter builtin
      // types they are no candidates.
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
  // Skips the adjustment of a thunk, whose numbers do not appear in the output. C is the kind
  // letter if the caller has consumed it, or 0 to read it here.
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
  // The stored length includes the underscore just consumed.
  int len = num - 1;
  node *list = NULL;
  while (len > 0) {
    char c = peek(di);
    if (c == 0) return NULL;
    node *piece;
    if (c == '$') {
      // '$' escapes characters that cannot appear in a symbol: "$S" is '/', "$_" is '.' and "$$"
      // is '$'. Both characters count against the length.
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
      // A plain run ends at the next escape, at the stated length or at the end of input. It holds
      // at least one character, as the first was tested above, so the loop moves on.
      int i = 0;
      while (i < len && peek_at(di, i) != 0 && peek_at(di, i) != '$') ++i;
      piece = make_name(di, di->cursor, i);
      advance(di, i);
      len -= i;
    }
    if (!piece) return NULL;
    list = list ? d_make_comp(di, DNODE_NAME_PAIR, list, piece) : piece;
    if (!list) return NULL;
  }
  return d_make_comp(di, DNODE_JAVA_RESOURCE, list, NULL);
}

// Parses the names of generated objects: vtables, type information and thunks after 'T', guards,
// temporaries and clones after 'G'. The estimate starts with a typical phrase length and is
// corrected for the shorter and longer ones.
node *d_special_name(di_t *di) {
  add_expansion(di, 20);
  if (check_char(di, 'T')) {
    switch (next_char(di)) {
      case 'V':
        add_expansion(di, -(5));
        return d_make_comp(di, DNODE_VTABLE, cplus_demangle_type(di), NULL);
      case 'T':
        add_expansion(di, -(10));
        return d_make_comp(di, DNODE_VTT, cplus_demangle_type(di), NULL);
      case 'I':
        return d_make_comp(di, DNODE_TYPEINFO, cplus_demangle_type(di), NULL);
      case 'S':
        return d_make_comp(di, DNODE_TYPEINFO_NAME, cplus_demangle_type(di), NULL);
      case 'F':
        return d_make_comp(di, DNODE_TYPEINFO_FN, cplus_demangle_type(di), NULL);
      case 'J':
        return d_make_comp(di, DNODE_JAVA_CLASS, cplus_demangle_type(di), NULL);
      case 'H':
        return d_make_comp(di, DNODE_TLS_INIT, d_name(di), NULL);
      case 'W':
        return d_make_comp(di, DNODE_TLS_WRAPPER, d_name(di), NULL);
      case 'A':
        return d_make_comp(di, DNODE_TEMPLATE_PARAM_OBJECT, d_template_arg(di), NULL);
      case 'h':
        if (!d_call_offset(di, 'h')) return NULL;
        return d_make_comp(di, DNODE_NONVIRTUAL_THUNK, d_encoding(di, 0), NULL);
      case 'v':
        if (!d_call_offset(di, 'v')) return NULL;
        return d_make_comp(di, DNODE_VIRTUAL_THUNK, d_encoding(di, 0), NULL);
      case 'c':
        // A covariant thunk adjusts both the object pointer and the result, so there are two
        // offsets, each bringing its own kind letter.
        if (!d_call_offset(di, 0)) return NULL;
        if (!d_call_offset(di, 0)) return NULL;
        return d_make_comp(di, DNODE_COVARIANT_THUNK, d_encoding(di, 0), NULL);
      case 'C': {
        // The derived class comes first in the input, but the base becomes the left child.
        node *derived = cplus_demangle_type(di);
        int offset = d_number(di);
        if (offset < 0) return NULL;
        if (!check_char(di, '_')) return NULL;
        node *base = cplus_demangle_type(di);
        add_expansion(di, 5);
        return d_make_comp(di, DNODE_CONSTRUCTION_VTABLE, base, derived);
      }
      default:
        return NULL;
    }
  }
  if (check_char(di, 'G')) {
    switch (next_char(di)) {
      case 'V':
        return d_make_comp(di, DNODE_GUARD_VARIABLE, d_name(di), NULL);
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
            // Leaves room for the one added below, so the number stays within int.
            if (id > (unsigned(INT_MAX) - 1 - digit) / 36) return NULL;
            id = id * 36 + digit;
          }
          number = int(id) + 1;
        }
        if (peek(di) == '_') advance(di, 1);
        return d_make_comp(di, DNODE_REFERENCE_TEMPORARY, name,
                         make_number_node(di, DNODE_NUMBER, number));
      }
      case 'A':
        return d_make_comp(di, DNODE_HIDDEN_ALIAS, d_encoding(di, 0), NULL);
      case 'T':
        // 'n' selects the non-transactional clone; another character here counts as the
        // transactional one.
        if (next_char(di) == 'n')
          return d_make_comp(di, DNODE_NONTRANSACTION_CLONE, d_encoding(di, 0), NULL);
        return d_make_comp(di, DNODE_TRANSACTION_CLONE, d_encoding(di, 0), NULL);
      case 'r':
        return d_java_resource(di);
      default:
        return NULL;
    }
  }
  return NULL;
}

// Reads a two-character operator code. A vendor operator has its operand count as the second
// character, so "v23foo" is foo with two operands.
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
    // "cv" is a cast inside an expression and a conversion operator in a name. The flag has to be
    // set before the type is parsed, because d_type_1 reads template arguments differently for a
    // conversion, and is restored afterwards.
    di->in_conversion = !di->in_expression;
    node *type = cplus_demangle_type(di);
    node *res = d_make_comp(di, di->in_conversion ? DNODE_CONVERSION : DNODE_CAST, type, NULL);
    di->in_conversion = was;
    return res;
  }
  // Binary search by both code characters; the operator table must stay sorted by them and match
  // kOperatorCount.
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
  // Arguments contain names of their own, which would replace last_name. It is put back at the
  // end, so that the constructor in A<B>::A() is named A and not B.
  node *hold = di->last_name;
  if (peek(di) == 'E') {
    advance(di, 1);
    // An empty list is a node without children, which keeps it apart from a failed parse.
    return d_make_comp(di, DNODE_TEMPLATE_ARG_LIST, NULL, NULL);
  }
  node *al = NULL;
  node **pal = &al;
  for (;;) {
    node *a = d_template_arg(di);
    if (!a) return NULL;
    *pal = d_make_comp(di, DNODE_TEMPLATE_ARG_LIST, a, NULL);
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

// An argument is an expression between 'X' and 'E', a literal, a nested list for a pack, or a
// type.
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

// Reads expressions up to TERMINATOR and consumes it. The terminator is a parameter because the
// placement arguments of new end with '_' and other lists with 'E'.
node *d_exprlist(di_t *di, char terminator) {
  if (peek(di) == terminator) {
    advance(di, 1);
    return d_make_comp(di, DNODE_ARG_LIST, NULL, NULL);
  }
  node *list = NULL;
  node **p = &list;
  for (;;) {
    node *arg = d_expression_1(di);
    if (!arg) return NULL;
    *p = d_make_comp(di, DNODE_ARG_LIST, arg, NULL);
    if (!*p) return NULL;
    p = &R(*p);
    if (peek(di) == terminator) {
      advance(di, 1);
      break;
    }
  }
  return list;
}

}  // namespace

namespace xol_dm {

// The codes "sc", "dc", "cc" and "rc". Their first operand is a type, which d_expression_1 must
// know before it parses.
bool op_is_new_cast(const node *op) {
  if (op->kind != DNODE_OPERATOR) return false;
  const char *code = op->u.s_operator.op->code;
  return code[1] == 'c' && (code[0] == 's' || code[0] == 'd' || code[0] == 'c' || code[0] == 'r');
}

}  // namespace xol_dm

namespace {

// Entry to expressions from types and template arguments. The flag makes "cv" a cast, and the old
// value is restored because expressions and types nest in each other.
node *d_expression(di_t *di) {
  int was = di->in_expression;
  di->in_expression = 1;
  node *ret = d_expression_1(di);
  di->in_expression = was;
  return ret;
}

node *d_name_with_args(di_t *di) {
  node *name = d_unqualified_name(di);
  if (name && peek(di) == 'I') name = d_make_comp(di, DNODE_TEMPLATE, name, d_template_args(di));
  return name;
}

// Parses one expression in prefix form: the operator comes first and its operand count says how
// many operands follow. Operands call this function directly, as in_expression is already set.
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
      while (scope && peek(di) != 'E') scope = d_make_comp(di, DNODE_QUALIFIED, scope, d_name_with_args(di));
      if (!check_char(di, 'E')) return NULL;
    } else if (is_digit(peek(di))) {
      // Levels ended by 'E'; failing that, the older "sr" name name form.
      const char *cur = di->cursor;
      int nodes = di->nodes_used, subs = di->subs_used, exp = di->expansion;
      scope = d_name_with_args(di);
      while (scope && peek(di) != 'E' && peek(di) != 0)
        scope = d_make_comp(di, DNODE_QUALIFIED, scope, d_name_with_args(di));
      if (scope && check_char(di, 'E')) {
        node *name = d_name_with_args(di);
        if (name) return d_make_comp(di, DNODE_QUALIFIED, scope, name);
      }
      // The first reading failed, so the cursor, nodes and candidates are taken back before the
      // input is read the other way. Candidates left over would shift later back references.
      di->cursor = cur;
      di->nodes_used = nodes;
      di->subs_used = subs;
      di->expansion = exp;
      scope = cplus_demangle_type(di);
    } else {
      scope = cplus_demangle_type(di);
    }
    node *name = d_name_with_args(di);
    return d_make_comp(di, DNODE_QUALIFIED, scope, name);
  }
  if (c == 's' && n == 'p') {
    advance(di, 2);
    return d_make_comp(di, DNODE_PACK_EXPANSION, d_expression_1(di), NULL);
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
      // Index 0 stands for "this"; numbered parameters start at 1, so "fp_" is 1 and "fp0_" is 2.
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
    if (peek(di) == 'I') return d_make_comp(di, DNODE_TEMPLATE, name, d_template_args(di));
    return name;
  }
  if ((c == 'i' || c == 't') && n == 'l') {
    node *type = NULL;
    advance(di, 2);
    if (c == 't') type = cplus_demangle_type(di);
    if (!peek(di) || !peek_at(di, 1)) return NULL;
    // "il" has no type and leaves the left child null; "tl" is a list with its type in front.
    return d_make_comp(di, DNODE_BRACED_INIT, type, d_exprlist(di, 'E'));
  }

  node *op = d_operator_name(di);
  if (!op) return NULL;
  const char *code = NULL;
  if (op->kind == DNODE_OPERATOR) {
    code = op->u.s_operator.op->code;
    // The estimate counted nothing for the code itself, so the operator adds its printed length
    // less the two encoded characters.
    add_expansion(di, op->u.s_operator.op->len - 2);
    // sizeof and alignof of a type: the operand is a type (and a candidate
    // for substitution when types are), not an expression.
    if (strcmp(code, "st") == 0 || strcmp(code, "at") == 0)
      return d_make_comp(di, DNODE_UNARY_EXPR, op, cplus_demangle_type(di));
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
      return d_make_comp(di, DNODE_NULLARY_EXPR, op, NULL);
    case 1: {
      bool suffix = false;
      // Increment and decrement share one code for both positions: "pp_" is the prefix form and
      // "pp" without the underscore the suffix form.
      if (code && (strcmp(code, "pp") == 0 || strcmp(code, "mm") == 0)) {
        if (peek(di) == '_')
          advance(di, 1);
        else
          suffix = true;
      }
      node *operand;
      // A cast with several operands encloses them in '_' and 'E'; one operand follows directly.
      if (op->kind == DNODE_CAST && check_char(di, '_'))
        operand = d_exprlist(di, 'E');
      else if (code && strcmp(code, "sP") == 0)
        operand = d_template_args_1(di);
      else
        operand = d_expression_1(di);
      // The suffix form is marked by an operand pair holding the same node twice, so the tree
      // shares that node here.
      if (suffix) operand = d_make_comp(di, DNODE_BINARY_OPERANDS, operand, operand);
      return d_make_comp(di, DNODE_UNARY_EXPR, op, operand);
    }
    case 2: {
      // Vendor operators have no code and are not accepted with two or three operands.
      if (!code) return NULL;
      node *left;
      if (op_is_new_cast(op))
        left = cplus_demangle_type(di);
      else if (code[0] == 'f')
        left = d_operator_name(di);
      else
        left = d_expression_1(di);
      node *right;
      // The right operand depends on the operator: a call takes an argument list, member access
      // takes a name, and the rest take an expression.
      if (strcmp(code, "cl") == 0)
        right = d_exprlist(di, 'E');
      else if (strcmp(code, "dt") == 0 || strcmp(code, "pt") == 0)
        right = d_name_with_args(di);
      else
        right = d_expression_1(di);
      return d_make_comp(di, DNODE_BINARY_EXPR, op,
                       d_make_comp(di, DNODE_BINARY_OPERANDS, left, right));
    }
    case 3: {
      if (!code) return NULL;
      node *first, *second, *third;
      if (strcmp(code, "qu") == 0) {
        first = d_expression_1(di);
        second = d_expression_1(di);
        third = d_expression_1(di);
        // The third child may be null in the node for the sake of new, so a missing operand has to
        // be caught here.
        if (!third) return NULL;
      } else if (code[0] == 'f') {
        first = d_operator_name(di);
        second = d_expression_1(di);
        third = d_expression_1(di);
        if (!third) return NULL;
      } else if (code[0] == 'n') {
        if (code[1] != 'w' && code[1] != 'a') return NULL;
        // new holds the placement arguments up to '_', the type, and then either 'E' for no
        // initializer, "pi" with a parenthesized list or "il" with a braced one.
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
      return d_make_comp(di, DNODE_TERNARY_EXPR, op,
                       d_make_comp(di, DNODE_TERNARY_FIRST, first,
                                 d_make_comp(di, DNODE_TERNARY_REST, second, third)));
    }
    default:
      return NULL;
  }
}

// Parses "L" ... "E": the name of an entity, or a type followed by the text of its value.
node *d_expr_primary(di_t *di) {
  if (!check_char(di, 'L')) return NULL;
  node *ret;
  char c = peek(di);
  if (c == '_' || c == 'Z') {
    // Refers to a function or object by its own mangled name; the parse goes on with the same
    // state, so candidates are shared with the surrounding name.
    ret = cplus_demangle_mangled_name(di, 0);
  } else {
    node *type = cplus_demangle_type(di);
    if (!type) return NULL;
    if (type->kind == DNODE_BUILTIN) {
      const builtin_type_info *t = type->u.s_builtin.type;
      if (t->print != BPRINT_DEFAULT) add_expansion(di, -(t->len));
      // Row 33 is the type "Dn" selects, the null pointer type. It has a single value, so it may
      // come without one, and the type itself is the result.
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
    // The value is kept as text up to 'E' and not converted, so "Lin5E" is a negative literal of
    // type int with the text "5". An empty value fails in make_name.
    const char *s = di->cursor;
    while (peek(di) != 'E') {
      if (peek(di) == 0) return NULL;
      advance(di, 1);
    }
    ret = d_make_comp(di, kind, type, make_name(di, s, int(di->cursor - s)));
  }
  if (!check_char(di, 'E')) return NULL;
  return ret;
}

// Wraps ENCODING with one suffix and leaves further ones to the caller's loop: ".isra.0.cold"
// gives ".isra.0" first and ".cold" next. The caller checks the first two characters, which
// guarantees progress.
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
  return d_make_comp(di, DNODE_CLONE_SUFFIX, encoding, make_name(di, suffix, int(k)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Exported parse steps and node filling

extern "C" {

// Makes P a name node. Returns 1 on success and 0, leaving P untouched, for a null argument or a
// length that is not positive. The text is referenced, not copied. Both guards are cleared, since
// P need not come from make_empty.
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

// A constructor needs a class name, so a null NAME is refused; d_ctor_dtor_name relies on this
// when no name came before. The kind is checked because it may have been cast from an input digit.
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

// Prepares a parse of LEN characters but allocates nothing: the caller must point nodes and subs
// at arrays of the capacities computed here before parsing. Text and cursor refer to MANGLED,
// which must outlive the tree.
XOL_API void cplus_demangle_init_info(const char *mangled, int options, size_t len,
                                      d_parse_state *di) {
  di->text = mangled;
  di->text_end = mangled + len;
  di->options = options;
  di->cursor = mangled;
  di->nodes = NULL;
  di->nodes_used = 0;
  // The cap keeps twice the length within int. Running out of either array makes the parse fail.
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

// Parses "_Z" and an encoding. The underscore is required at top level and optional inside a
// literal. Unread input is not an error here, so a caller that wants the whole name matched has to
// compare the cursor with the end.
XOL_API demangle_node *cplus_demangle_mangled_name(d_parse_state *di, int top_level) {
  if (peek(di) == '_')
    advance(di, 1);
  else if (top_level)
    return NULL;
  if (!check_char(di, 'Z')) return NULL;
  node *p = d_encoding(di, top_level);
  // Clone suffixes are read just when parameters are wanted; without that option the parse stops
  // after the name.
  if (top_level && (di->options & DEMANGLE_OPT_PARAMS)) {
    while (p && peek(di) == '.' &&
           (is_lower(peek_at(di, 1)) || peek_at(di, 1) == '_' || is_digit(peek_at(di, 1))))
      p = d_clone_suffix(di, p);
  }
  return p;
}

// The nesting check sits here because types recurse through this function.
XOL_API demangle_node *cplus_demangle_type(d_parse_state *di) {
  depth_guard g(di);
  if (!g.ok) return NULL;
  return d_type_1(di);
}

}  // extern "C"
