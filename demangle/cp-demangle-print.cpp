// Itanium C++ ABI demangler: the printer that writes a tree of demangle_node
// records as C++ text, in chunks, to a sink.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cp-demangle-internal.h"

using namespace xol_dm;

namespace {

// One link in the chain of template scopes, innermost first. Links for scopes being printed are
// locals of the printing functions, so they vanish when those return; d_save_scope copies a chain
// into the copy_templates pool when it has to outlive them.
struct print_template {
  print_template *next;
  const node *template_decl;
};

// A declarator part (pointer, qualifier, array, function or name) waiting until the type it wraps
// has been written. C++ puts such parts after or inside the inner type, so they are pushed on the
// way down, and whichever function writes one through d_print_mod_list sets printed so that the
// pusher does not write it again.
struct print_modifier {
  print_modifier *next;
  node *mod;
  int printed;
  // The scope chain in force when the modifier was pushed; d_print_mod_list switches back to it,
  // because the modifier may be written while a different template is innermost.
  print_template *templates;
};

// Link in the chain of nodes now being printed, from the current one up to the root. Links are
// locals of d_print_comp, and print_reference walks them to learn whether it is already inside a
// given node.
struct component_stack_entry {
  const node *dc;
  component_stack_entry *parent;
};

// The template scopes seen when a template parameter under a reference was first printed, keyed by
// the address of that parameter's node.
struct saved_scope {
  const node *container;
  print_template *templates;
};

// State shared by the printing functions for one call. The pointers templates, modifiers and
// component_stack head lists of stack-allocated links, so a function that pushes a link must pop
// it before it returns.
struct d_print_state {
  char buf[256];
  size_t len;
  // The last character appended, kept apart from buf because a flush empties the buffer. Spacing
  // decisions such as "> >" or "operator< <" depend on it.
  char last_char;
  demangle_sink sink;
  void *opaque;
  print_template *templates;
  print_modifier *modifiers;
  int failed;
  int recursion;
  // Depth of closure parameter lists being printed. Above zero, template parameters come out as
  // "auto:N" and are not looked up.
  int in_lambda_args;
  // Which element of an argument pack a template parameter stands for at the moment. A negative
  // value selects the whole pack, which fold expressions rely on.
  int pack_index;
  // Compared together with len to tell whether a call wrote something: len alone could return to
  // its old value after a flush.
  unsigned long flush_count;
  component_stack_entry *component_stack;
  saved_scope *saved_scopes;
  int next_saved_scope;
  int num_saved_scopes;
  // Pool for the links of saved scope chains, handed out in order through next_copy_template and
  // released as a whole at the end of the print.
  print_template *copy_templates;
  int next_copy_template;
  int num_copy_templates;
  const node *current_template;
  size_t total_out;
  // Steps taken by d_print_comp and d_find_pack_1 together. A small tree that shares nodes can
  // expand enormously, and neither the depth limit nor the output limit stops expansion that
  // writes little.
  size_t work;
};

typedef d_print_state ps_t;

// Hands the pending bytes to the sink and empties the buffer. The terminator goes at buf[len], so
// len must be at most 255 here; d_append_char keeps that byte free by flushing at 255. The buffer
// is reused straight afterwards, so the sink has to copy what it wants to keep.
void p_flush(ps_t *dpi) {
  dpi->buf[dpi->len] = '\0';
  dpi->sink(dpi->buf, dpi->len, dpi->opaque);
  dpi->len = 0;
  dpi->flush_count++;
}

inline void d_append_char(ps_t *dpi, char c) {
  // After a failure appends do nothing, which lets callers carry on to their normal exit and pop
  // their links without testing for an error after each piece of text.
  if (dpi->failed) return;
  if (dpi->len == sizeof(dpi->buf) - 1) p_flush(dpi);
  dpi->buf[dpi->len++] = c;
  dpi->last_char = c;
  if (++dpi->total_out > kMaxPrintOutput) dpi->failed = 1;
}

void d_append_buffer(ps_t *dpi, const char *s, size_t l) {
  for (size_t i = 0; i < l; i++) d_append_char(dpi, s[i]);
}

void d_append_string(ps_t *dpi, const char *s) { d_append_buffer(dpi, s, strlen(s)); }

// N in decimal.  Wider than int: a parsed number is at most INT_MAX, and
// discriminators and indexes print one more than they were mangled.
void d_append_num(ps_t *dpi, long long n) {
  char tmp[32];
  int i = 0;
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest long long,
  // whose positive counterpart does not fit the signed type.
  unsigned long long u = n < 0 ? 0ull - (unsigned long long)n : (unsigned long long)n;
  // The loop runs at least once so that 0 prints as "0". Digits come out lowest first and are then
  // appended backwards: 120 is stored as '0', '2', '1'.
  do {
    tmp[i++] = char('0' + u % 10);
    u /= 10;
  } while (u);
  if (n < 0) d_append_char(dpi, '-');
  while (i > 0) d_append_char(dpi, tmp[--i]);
}

// Marks the print as failed without unwinding. The flag is never cleared, and the callers' cleanup
// still runs.
inline void p_error(ps_t *dpi) { dpi->failed = 1; }

void d_print_comp(ps_t *dpi, int options, node *dc);
void d_print_mod(ps_t *dpi, int options, node *mod);
void d_print_mod_list(ps_t *dpi, int options, print_modifier *mods, int suffix);
void d_print_function_type(ps_t *dpi, int options, node *dc, print_modifier *mods);
void d_print_array_type(ps_t *dpi, int options, node *dc, print_modifier *mods);

// Walks the list to element i. For i = 1 in the list (int, char) the first cell lowers i to 0, the
// second stops the loop, and char is returned. A negative i returns the list itself, an index past
// the end returns null, and a cell of another kind in the way also gives null.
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

// Resolves a template parameter against the innermost scope only. Having no scope fails the print,
// while an index out of range merely returns null, so that d_find_pack can treat it as no pack and
// the printing callers can report the error themselves.
node *d_lookup_template_argument(ps_t *dpi, const node *dc) {
  if (dpi->templates == NULL) {
    p_error(dpi);
    return NULL;
  }
  const node *t = dpi->templates->template_decl;
  return d_index_template_argument(t->u.s_binary.right, dc->u.s_number.number);
}

// Depth-first search, left before right, for the first template parameter whose argument is itself
// a list, meaning a pack. Null means none was found or the print has failed, so a caller that
// needs to distinguish them must look at failed.
node *d_find_pack_1(ps_t *dpi, const node *dc, int depth) {
  if (dc == NULL || dpi->failed) return NULL;
  // The search has its own depth count because it does not pass through d_print_comp, but it draws
  // on the same work budget, as nested expansions can repeat it over the same subtree many times.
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
    // A nested pack expansion ends the search, since the pack inside it is consumed by that inner
    // expansion and must not set the length of the outer one. The remaining kinds here are not
    // searched any deeper.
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

// Counts elements up to the first cell without one. An empty pack is a list cell with a null left
// side and so has length 0, as does a null list.
int d_pack_length(const node *dc) {
  int count = 0;
  while (dc && dc->kind == DNODE_TEMPLATE_ARG_LIST && cL(dc) != NULL) {
    ++count;
    dc = cR(dc);
  }
  return count;
}

// Counts arguments after expansion: for a list holding int and an expansion of a three-element
// pack the result is 1 + 3 = 4. An expansion whose pack cannot be found adds 0.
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

// Parenthesizes an operand unless it is a name, qualified name, braced list or function parameter,
// so precedence never has to be worked out. A null operand fails the print inside d_print_comp.
void d_print_subexpr(ps_t *dpi, int options, node *dc) {
  bool simple = dc && (dc->kind == DNODE_NAME || dc->kind == DNODE_QUALIFIED ||
                       dc->kind == DNODE_BRACED_INIT || dc->kind == DNODE_FUNCTION_PARAM);
  if (!simple) d_append_char(dpi, '(');
  d_print_comp(dpi, options, dc);
  if (!simple) d_append_char(dpi, ')');
}

// In an expression an operator appears as its bare symbol. Sending it through d_print_comp would
// reach print_operator_name and write "operator+" where "+" is wanted.
void d_print_expr_op(ps_t *dpi, int options, node *dc) {
  if (dc && dc->kind == DNODE_OPERATOR)
    d_append_buffer(dpi, dc->u.s_operator.op->name, size_t(dc->u.s_operator.op->len));
  else
    d_print_comp(dpi, options, dc);
}

// Turns "__U", hex digits and "_" into a single character: "__U41_" gives 4 * 16 + 1 = 65, the
// letter A. A sequence that is incomplete or has a value of 256 or more is copied as it stands.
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
        // Accumulation stops once the value reaches 256, so a long run of digits cannot wrap round
        // to a small, acceptable value. "__U100_" goes 1, 16, 256 and is then rejected below.
        if (c < 256) c = c * 16 + unsigned(d);
      }
      // A NUL would cut the caller's string short: "__U0_" stays as text.
      if (digits > 0 && q < end && *q == '_' && c > 0 && c < 256) {
        d_append_char(dpi, char(c));
        // Leaves p on the closing underscore; the loop's own increment steps past it.
        p = q;
        continue;
      }
    }
    d_append_char(dpi, *p);
  }
}

// Handles operators whose code begins with 'f' and returns true once it has taken the node over,
// so print_binary and print_ternary try it before their own layouts. Code "fl" with + over the
// first function parameter gives "(...+{parm#1})". The forms with two operands keep them under a
// DNODE_TERNARY_REST node.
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
  // A fold names the pack as a whole, so no single element may be selected while its operands
  // print; d_index_template_argument returns the full list for -1. The old index comes back
  // afterwards because the fold may sit inside a pack expansion.
  dpi->pack_index = -1;
  switch (fold_code[1]) {
    case 'l':
      d_append_string(dpi, "(...");
      d_print_expr_op(dpi, options, operator_);
      d_print_subexpr(dpi, options, op1);
      d_append_char(dpi, ')');
      break;
    case 'r':
      d_append_char(dpi, '(');
      d_print_subexpr(dpi, options, op1);
      d_print_expr_op(dpi, options, operator_);
      d_append_string(dpi, "...)");
      break;
    case 'L':
    case 'R':
      d_append_char(dpi, '(');
      d_print_subexpr(dpi, options, op1);
      d_print_expr_op(dpi, options, operator_);
      d_append_string(dpi, "...");
      d_print_expr_op(dpi, options, operator_);
      d_print_subexpr(dpi, options, op2);
      d_append_char(dpi, ')');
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
  // The target type of a conversion operator is printed as part of the template's name, before the
  // function type brings the template's arguments into scope. Pushing current_template lets
  // parameters in that type resolve. The push and the pop test the same condition, and dpt.next is
  // set only when it holds.
  if (dpi->current_template != NULL) {
    dpt.next = dpi->templates;
    dpi->templates = &dpt;
    dpt.template_decl = dpi->current_template;
  }
  // The template parameters of the type, its template arguments included,
  // are those of the conversion operator template.
  node *type = L(dc);
  if (type->kind != DNODE_TEMPLATE) {
    d_print_comp(dpi, options, type);
  } else {
    d_print_comp(dpi, options, L(type));
    if (dpi->last_char == '<') d_append_char(dpi, ' ');
    d_append_char(dpi, '<');
    d_print_comp(dpi, options, R(type));
    if (dpi->last_char == '>') d_append_char(dpi, ' ');
    d_append_char(dpi, '>');
  }
  if (dpi->current_template != NULL) dpi->templates = dpt.next;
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

// Records the current scope chain for a node by copying each link into the pool, since the
// originals are locals of functions that will have returned by the time the copy is used. Running
// out of room in either array fails the print and leaves the partial chain terminated.
void d_save_scope(ps_t *dpi, const node *container) {
  if (dpi->next_saved_scope >= dpi->num_saved_scopes) {
    p_error(dpi);
    return;
  }
  saved_scope *scope = &dpi->saved_scopes[dpi->next_saved_scope++];
  scope->container = container;
  // Points at the field that should receive the next link, first the head and then the next of the
  // newest copy, so an empty chain needs no special case and ends up as null.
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

// Prints a reference, resolving a template parameter beneath it first so that nested references
// collapse. The same parameter node can be reached again, by way of a shared subtree, while other
// templates are in scope; the chain saved on the first visit is then put back so that it resolves
// as before.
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
        // If the parameter or this reference is already being printed further up, the current
        // scopes are the ones to use. The top entry is skipped when comparing with dc because it
        // is this very call.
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
  // Collapses references. With T = int&, both T& and T&& take over the argument's node and print
  // int&. With T = int&&, T&& prints int&&, while T& keeps its own node and uses the type beneath
  // the argument, giving int&.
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

// Prints a name together with its type. The name and its function qualifiers become pending
// modifiers and then the type is printed, which puts the name between return type and parameters
// and the qualifiers after them: "int A::f(char) const". The modifiers of the surroundings are set
// aside and must be restored on each exit.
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
    // Qualifiers wrap the name, so the walk continues through them and stops at the first other
    // node. That node is pushed last and is therefore the head of the list, to be printed first.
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
      // Qualifiers found inside a local name go beneath it in the list: the name's entry moves up
      // one slot and the qualifier takes the freed slot, so the name stays at the head.
      // d_print_mod_list skips the same qualifiers when it writes the local name, which keeps them
      // from appearing twice.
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
  // Parameters in the function's type refer to the arguments of the template being named, so that
  // template is the innermost scope while the type prints. The entries pushed above captured the
  // chain before this, so the name itself is still resolved in the outer scope.
  if (typed_name->kind == DNODE_TEMPLATE) {
    dpt.next = dpi->templates;
    dpi->templates = &dpt;
    dpt.template_decl = typed_name;
  }
  d_print_comp(dpi, options, R(dc));
  if (typed_name->kind == DNODE_TEMPLATE) dpi->templates = dpt.next;
  // Writes what the type did not use, from the head down, so the name comes before its qualifiers.
  // This happens when the type is not a function type and so has no place for a declarator.
  while (i > 0) {
    --i;
    if (!adpm[i].printed) {
      d_append_char(dpi, ' ');
      d_print_mod(dpi, options, adpm[i].mod);
    }
  }
  dpi->modifiers = hold_modifiers;
}

// Prints the element type with the array pending. Qualifiers on an array apply to its elements, so
// they are copied into the local list and marked as printed in the outer one: a const array of
// three int becomes "int const [3]" and the outer const is not written a second time.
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
  // Only the unbroken run of type qualifiers next to the array is moved. A pointer or other
  // modifier beyond them applies to the array as a whole and ends the run.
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
  // An inner type has already written this array as part of its own declarator, as happens with an
  // array of arrays, where the innermost one writes both bounds.
  if (adpm[0].printed) return;
  while (i > 1) {
    --i;
    d_print_mod(dpi, options, adpm[i].mod);
  }
  d_print_array_type(dpi, options, dc, dpi->modifiers);
}

__attribute__((noinline)) void print_function_type_node(ps_t *dpi, int options, node *dc) {
  // The two return type options apply to this function type only; they are removed before its
  // return type and parameters print, so function types nested within keep their ordinary form.
  int sub_options = options & ~(DEMANGLE_OPT_RET_POSTFIX | DEMANGLE_OPT_RET_DROP);
  if (options & DEMANGLE_OPT_RET_POSTFIX) {
    d_print_function_type(dpi, sub_options, dc, dpi->modifiers);
    if (L(dc) != NULL) d_print_comp(dpi, sub_options, L(dc));
    return;
  }
  // The function type is itself pending while its return type prints. If that type is a pointer to
  // a function, the whole declarator has to nest inside it, as in "void (*f(int))(char)". The
  // inner type then writes this function and marks it, and nothing more is left to do.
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
    d_append_char(dpi, ' ');
  }
  d_print_function_type(dpi, sub_options, dc, dpi->modifiers);
}

__attribute__((noinline)) void print_template_node(ps_t *dpi, int options, node *dc) {
  print_modifier *hold_dpm = dpi->modifiers;
  const node *hold_current = dpi->current_template;
  // Pending modifiers belong to the template type as a whole, so they are hidden while its
  // arguments print; otherwise the first argument able to use them would take them.
  dpi->modifiers = NULL;
  dpi->current_template = dc;
  node *dcl = L(dc);
  if ((options & DEMANGLE_OPT_JAVA) && dcl && dcl->kind == DNODE_NAME && dcl->u.s_name.len == 6 &&
      memcmp(dcl->u.s_name.s, "JArray", 6) == 0) {
    d_print_comp(dpi, options, R(dc));
    d_append_string(dpi, "[]");
  } else {
    d_print_comp(dpi, options, dcl);
    // The spaces here and before the closing bracket keep "operator<" from running into "<" and
    // nested lists from ending in ">>": the result reads "A<B<int> >".
    if (dpi->last_char == '<') d_append_char(dpi, ' ');
    d_append_char(dpi, '<');
    d_print_comp(dpi, options, R(dc));
    if (dpi->last_char == '>') d_append_char(dpi, ' ');
    d_append_char(dpi, '>');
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
    // The address of a qualified function is written as the name alone, "&A::f" with its
    // parentheses, without return type or parameters.
    if (strcmp(code, "ad") == 0 && operand->kind == DNODE_TYPED_NAME && L(operand) &&
        L(operand)->kind == DNODE_QUALIFIED && R(operand) &&
        R(operand)->kind == DNODE_FUNCTION_TYPE)
      operand = L(operand);
    // An operand wrapped in DNODE_BINARY_OPERANDS marks a postfix operator: the operand is written
    // first and the operator after it.
    if (operand->kind == DNODE_BINARY_OPERANDS) {
      d_print_subexpr(dpi, options, L(operand));
      d_print_expr_op(dpi, options, op);
      return;
    }
    // The size of a pack is known at this point, so the number itself is printed, for example 3
    // for a pack of three. The "sP" case below counts a list of captured arguments, in which
    // expansions may be mixed with single arguments.
    if (strcmp(code, "sZ") == 0) {
      node *a = d_find_pack(dpi, operand);
      d_append_num(dpi, d_pack_length(a));
      return;
    }
    if (strcmp(code, "sP") == 0) {
      d_append_num(dpi, d_args_length(dpi, operand));
      return;
    }
  }
  if (op->kind == DNODE_CAST) {
    d_append_char(dpi, '(');
    d_print_comp(dpi, options, L(op));
    d_append_char(dpi, ')');
  } else {
    d_print_expr_op(dpi, options, op);
  }
  if (code && strcmp(code, "gs") == 0) {
    d_print_comp(dpi, options, operand);
  } else if (code && (strcmp(code, "st") == 0 || strcmp(code, "at") == 0)) {
    d_append_char(dpi, '(');
    d_print_comp(dpi, options, operand);
    d_append_char(dpi, ')');
  } else {
    d_print_subexpr(dpi, options, operand);
  }
}

// Prints a two-operand expression. Named casts and folds have their own layouts and are dealt with
// first; subscripts and calls differ from the rest only in what surrounds the second operand.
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
    d_append_char(dpi, '<');
    d_print_comp(dpi, options, L(ops));
    d_append_string(dpi, ">(");
    d_print_comp(dpi, options, R(ops));
    d_append_char(dpi, ')');
    return;
  }
  if (d_maybe_print_fold_expression(dpi, options, dc)) return;
  const char *code = op->kind == DNODE_OPERATOR ? op->u.s_operator.op->code : "";
  // An expression using ">" gets outer parentheses, because within template arguments a bare ">"
  // would read as the end of the list.
  bool paren = op->kind == DNODE_OPERATOR && op->u.s_operator.op->len == 1 &&
               op->u.s_operator.op->name[0] == '>';
  if (paren) d_append_char(dpi, '(');
  node *first = L(ops);
  // For a call, only the callee's name is wanted, so its function type is checked and then
  // dropped. No operator is written either: the argument list is not one of the simple kinds, so
  // d_print_subexpr supplies the parentheses of the call.
  if (strcmp(code, "cl") == 0 && first && first->kind == DNODE_TYPED_NAME) {
    if (!R(first) || R(first)->kind != DNODE_FUNCTION_TYPE) p_error(dpi);
    d_print_subexpr(dpi, options, L(first));
  } else {
    d_print_subexpr(dpi, options, first);
  }
  if (strcmp(code, "ix") == 0) {
    d_append_char(dpi, '[');
    d_print_comp(dpi, options, R(ops));
    d_append_char(dpi, ']');
  } else {
    if (strcmp(code, "cl") != 0) d_print_expr_op(dpi, options, op);
    d_print_subexpr(dpi, options, R(ops));
  }
  if (paren) d_append_char(dpi, ')');
}

// Prints either the conditional expression, for code "qu", or a new expression. The operands hang
// off two nested nodes, whose kinds are checked before they are read.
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
    d_append_string(dpi, " : ");
    d_print_subexpr(dpi, options, third);
  } else {
    d_append_string(dpi, "new ");
    // Placement arguments are written only when their list has an element, and the initializer
    // only when present, so the shortest form is "new " and the type.
    if (first && L(first) != NULL) {
      d_print_subexpr(dpi, options, first);
      d_append_char(dpi, ' ');
    }
    d_print_comp(dpi, options, second);
    if (third) d_print_subexpr(dpi, options, third);
  }
}

// Integer literals with a plain value take the suffix of their type: 5 as long is "5l", as
// unsigned long long "5ull". Booleans 0 and 1 become false and true. Everything else falls through
// to the form "(type)value", for example "(bool)-1" for a negative boolean.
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
          if (neg) d_append_char(dpi, '-');
          d_print_comp(dpi, options, value);
          switch (tp) {
            case BPRINT_UNSIGNED: d_append_char(dpi, 'u'); break;
            case BPRINT_LONG: d_append_char(dpi, 'l'); break;
            case BPRINT_UNSIGNED_LONG: d_append_string(dpi, "ul"); break;
            case BPRINT_LONG_LONG: d_append_string(dpi, "ll"); break;
            case BPRINT_UNSIGNED_LONG_LONG: d_append_string(dpi, "ull"); break;
            default: break;
          }
          return;
        }
        break;
      case BPRINT_BOOL:
        if (value->kind == DNODE_NAME && value->u.s_name.len == 1 && !neg) {
          if (value->u.s_name.s[0] == '0') {
            d_append_string(dpi, "false");
            return;
          }
          if (value->u.s_name.s[0] == '1') {
            d_append_string(dpi, "true");
            return;
          }
        }
        break;
      default:
        break;
    }
  }
  d_append_char(dpi, '(');
  d_print_comp(dpi, options, type);
  d_append_char(dpi, ')');
  if (neg) d_append_char(dpi, '-');
  // The digits of a floating literal are printed just as the tree holds them, and the brackets
  // show that they are not an ordinary decimal value.
  if (tp == BPRINT_FLOAT) d_append_char(dpi, '[');
  d_print_comp(dpi, options, value);
  if (tp == BPRINT_FLOAT) d_append_char(dpi, ']');
}

__attribute__((noinline)) void print_template_param(ps_t *dpi, int options, node *dc) {
  if (dpi->in_lambda_args > 0) {
    d_append_string(dpi, "auto:");
    d_append_num(dpi, dc->u.s_number.number + 1);
    return;
  }
  node *a = d_lookup_template_argument(dpi, dc);
  if (a && a->kind == DNODE_TEMPLATE_ARG_LIST) a = d_index_template_argument(a, dpi->pack_index);
  if (a == NULL) {
    p_error(dpi);
    return;
  }
  print_template *hold = dpi->templates;
  // The argument was written outside the template it is passed to, so parameters inside it refer
  // to the next scope out. Without this step an argument mentioning the enclosing template's first
  // parameter could resolve to itself. The chain cannot be empty here, as the lookup above would
  // have returned null.
  dpi->templates = hold->next;
  d_print_comp(dpi, options, a);
  dpi->templates = hold;
}

// Prints the pattern once per pack element, with pack_index choosing the element that parameters
// resolve to. If no pack is found the pattern is written once, followed by "...". An empty pack
// writes nothing, which print_arg_list detects in order to leave out the comma.
__attribute__((noinline)) void print_pack_expansion(ps_t *dpi, int options, node *dc) {
  node *a = d_find_pack(dpi, L(dc));
  if (a == NULL) {
    d_print_subexpr(dpi, options, L(dc));
    d_append_string(dpi, "...");
    return;
  }
  int len = d_pack_length(a);
  node *pattern = L(dc);
  for (int i = 0; i < len && !dpi->failed; ++i) {
    dpi->pack_index = i;
    d_print_comp(dpi, options, pattern);
    if (i < len - 1) d_append_string(dpi, ", ");
  }
}

void print_scope_member(ps_t *dpi, int options, node *name) {
  if (name && name->kind == DNODE_DEFAULT_ARG_SCOPE) {
    d_append_string(dpi, "{default arg#");
    // Stored numbers start from 0 and printed ones from 1, so a stored 0 reads "{default
    // arg#1}::".
    d_append_num(dpi, (long long)name->u.s_unary_num.num + 1);
    d_append_string(dpi, "}::");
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
    d_append_string(dpi, "this");
  } else {
    d_append_string(dpi, "{parm#");
    d_append_num(dpi, dc->u.s_number.number);
    d_append_char(dpi, '}');
  }
}

// A cv-qualifier or restrict of a type; one already pending on the
// modifier stack for the same kind prints only the type.
void print_type_qualifier(ps_t *dpi, int options, node *dc) {
  // Looks through the adjacent pending qualifiers for one of the same kind. A const parameter
  // whose argument is itself const int then prints "int const" and not "int const const". The
  // first unprinted modifier of another kind ends the search, since a const beyond a pointer is a
  // different const.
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
    d_append_buffer(dpi, dc->u.s_builtin.type->java_name, size_t(dc->u.s_builtin.type->java_len));
  else
    d_append_buffer(dpi, dc->u.s_builtin.type->name, size_t(dc->u.s_builtin.type->len));
}

// A fixed-point type: "_Sat", the length type unless int, "_Accum" or "_Fract".
void print_fixed_point(ps_t *dpi, int options, node *dc) {
  if (dc->u.s_fixed.sat) d_append_string(dpi, "_Sat ");
  node *len = dc->u.s_fixed.length;
  // Built-in types are compared by their address in the table, where the entry for int is at index
  // 'i' - 'a' = 8. Int is the default length and is left out.
  if (!(len && len->kind == DNODE_BUILTIN &&
        len->u.s_builtin.type == &cplus_demangle_builtin_types['i' - 'a'])) {
    d_print_comp(dpi, options, len);
    d_append_char(dpi, ' ');
  }
  d_append_string(dpi, dc->u.s_fixed.accum ? "_Accum" : "_Fract");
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
    // The separator may have to be taken back, which works only while it is still in the buffer.
    // With 254 bytes pending its second character would trigger a flush, so the flush is made
    // beforehand; from 253 the two characters just fit.
    if (dpi->len >= sizeof(dpi->buf) - 2) p_flush(dpi);
    char prev_last = dpi->last_char;
    d_append_string(dpi, ", ");
    size_t len = dpi->len;
    unsigned long flush_count = dpi->flush_count;
    d_print_comp(dpi, options, R(dc));
    // Nothing followed the separator, so it is removed. The output total and last_char go back
    // with it, otherwise a later bracket would decide its spacing from a blank that no longer
    // exists.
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
  d_append_string(dpi, "operator");
  if (is_lower(op->name[0])) d_append_char(dpi, ' ');
  // Some operator texts carry a trailing blank for use in expressions, which is not wanted in the
  // operator's name.
  if (len > 0 && op->name[len - 1] == ' ') --len;
  d_append_buffer(dpi, op->name, size_t(len));
}

// A closure type: "{lambda(PARAMETERS)#N}".
void print_closure(ps_t *dpi, int options, node *dc) {
  d_append_string(dpi, "{lambda(");
  // A counter and not a flag, since a closure's parameter may itself contain a closure and leaving
  // the inner one must not end the outer one's mode.
  dpi->in_lambda_args++;
  d_print_comp(dpi, options, dc->u.s_unary_num.sub);
  dpi->in_lambda_args--;
  d_append_string(dpi, ")#");
  d_append_num(dpi, (long long)dc->u.s_unary_num.num + 1);
  d_append_char(dpi, '}');
}

// Chooses the layout for a node. It is called only through d_print_comp, which does the depth and
// cycle accounting, so recursion has to go back through d_print_comp as well. Kinds that cannot be
// printed alone, such as an operand list without its operator, reach the default and fail the
// print.
void d_print_comp_inner(ps_t *dpi, int options, node *dc) {
  if (dpi->failed) return;
  if (dc == NULL) {
    p_error(dpi);
    return;
  }
  if (const char *text = text_before_operand(dc->kind)) {
    d_append_string(dpi, text);
    d_print_comp(dpi, options, L(dc));
    return;
  }
  switch (dc->kind) {
    case DNODE_NAME:
      if (options & DEMANGLE_OPT_JAVA)
        d_print_java_identifier(dpi, dc->u.s_name.s, dc->u.s_name.len);
      else
        d_append_buffer(dpi, dc->u.s_name.s, size_t(dc->u.s_name.len));
      return;
    case DNODE_QUALIFIED:
    case DNODE_LOCAL:
      d_print_comp(dpi, options, L(dc));
      if (options & DEMANGLE_OPT_JAVA)
        d_append_char(dpi, '.');
      else
        d_append_string(dpi, "::");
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
      d_append_char(dpi, '~');
      d_print_comp(dpi, options, dc->u.s_dtor.name);
      return;
    case DNODE_CONSTRUCTION_VTABLE:
      d_append_string(dpi, "construction vtable for ");
      d_print_comp(dpi, options, L(dc));
      d_append_string(dpi, "-in-");
      d_print_comp(dpi, options, R(dc));
      return;
    case DNODE_REFERENCE_TEMPORARY:
      d_append_string(dpi, "reference temporary #");
      d_print_comp(dpi, options, R(dc));
      d_append_string(dpi, " for ");
      d_print_comp(dpi, options, L(dc));
      return;
    case DNODE_STD_SUBSTITUTION:
      d_append_buffer(dpi, dc->u.s_name.s, size_t(dc->u.s_name.len));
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
      d_append_char(dpi, '{');
      d_print_comp(dpi, options, R(dc));
      d_append_char(dpi, '}');
      return;
    case DNODE_OPERATOR:
      print_operator_name(dpi, options, dc);
      return;
    case DNODE_VENDOR_OPERATOR:
      d_append_string(dpi, "operator ");
      d_print_comp(dpi, options, dc->u.s_extended_operator.name);
      return;
    case DNODE_CONVERSION:
      d_append_string(dpi, "operator ");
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
      d_append_char(dpi, char(dc->u.s_character.character));
      return;
    case DNODE_NUMBER:
      d_append_num(dpi, dc->u.s_number.number);
      return;
    case DNODE_DECLTYPE:
      d_append_string(dpi, "decltype (");
      d_print_comp(dpi, options, L(dc));
      d_append_char(dpi, ')');
      return;
    case DNODE_LAMBDA:
      print_closure(dpi, options, dc);
      return;
    case DNODE_UNNAMED_TYPE:
      d_append_string(dpi, "{unnamed type#");
      d_append_num(dpi, dc->u.s_number.number + 1);
      d_append_char(dpi, '}');
      return;
    case DNODE_PACK_EXPANSION:
      print_pack_expansion(dpi, options, dc);
      return;
    case DNODE_ABI_TAG:
      d_print_comp(dpi, options, L(dc));
      d_append_string(dpi, "[abi:");
      d_print_comp(dpi, options, R(dc));
      d_append_char(dpi, ']');
      return;
    case DNODE_CLONE_SUFFIX:
      d_print_comp(dpi, options, L(dc));
      d_append_string(dpi, " [clone ");
      d_print_comp(dpi, options, R(dc));
      d_append_char(dpi, ']');
      return;
    default:
      p_error(dpi);
      return;
  }
}

void d_print_comp(ps_t *dpi, int options, node *dc) {
  // A node may be active at most twice on the current path; a third nested entry is treated as a
  // cycle and fails. The depth limit protects the call stack, and the work limit bounds the time
  // spent on shared subtrees that expand again and again.
  if (dc == NULL || dc->print_guard > 1 || dpi->recursion > 1024 ||
      ++dpi->work > kMaxPrintWork) {
    p_error(dpi);
    return;
  }
  if (dpi->failed) return;
  component_stack_entry self;
  self.dc = dc;
  self.parent = dpi->component_stack;
  // From here to the end of the function no path returns early, so the guard, the depth and the
  // stack link are undone even when printing the node fails.
  dpi->component_stack = &self;
  dc->print_guard++;
  dpi->recursion++;
  d_print_comp_inner(dpi, options, dc);
  dc->print_guard--;
  dpi->recursion--;
  dpi->component_stack = self.parent;
}

// Writes one modifier without touching its printed flag; that is left to the caller. Kinds not
// listed, such as a name pushed by print_typed_name, are printed as ordinary nodes.
void d_print_mod(ps_t *dpi, int options, node *mod) {
  switch (mod->kind) {
    case DNODE_RESTRICT:
    case DNODE_RESTRICT_THIS:
      d_append_string(dpi, " restrict");
      return;
    case DNODE_VOLATILE:
    case DNODE_VOLATILE_THIS:
      d_append_string(dpi, " volatile");
      return;
    case DNODE_CONST:
    case DNODE_CONST_THIS:
      d_append_string(dpi, " const");
      return;
    case DNODE_TRANSACTION_SAFE:
      d_append_string(dpi, " transaction_safe");
      return;
    case DNODE_NOEXCEPT:
      d_append_string(dpi, " noexcept");
      if (R(mod)) {
        d_append_char(dpi, '(');
        d_print_comp(dpi, options, R(mod));
        d_append_char(dpi, ')');
      }
      return;
    case DNODE_THROW_SPEC:
      d_append_string(dpi, " throw");
      if (R(mod)) {
        d_append_char(dpi, '(');
        d_print_comp(dpi, options, R(mod));
        d_append_char(dpi, ')');
      }
      return;
    case DNODE_VENDOR_QUALIFIER:
      d_append_char(dpi, ' ');
      d_print_comp(dpi, options, R(mod));
      return;
    case DNODE_POINTER:
      if (!(options & DEMANGLE_OPT_JAVA)) d_append_char(dpi, '*');
      return;
    case DNODE_REF_THIS:
      d_append_string(dpi, " &");
      return;
    case DNODE_REFERENCE:
      d_append_char(dpi, '&');
      return;
    case DNODE_RVALUE_REF_THIS:
      d_append_string(dpi, " &&");
      return;
    case DNODE_RVALUE_REFERENCE:
      d_append_string(dpi, "&&");
      return;
    case DNODE_COMPLEX:
      d_append_string(dpi, " _Complex");
      return;
    case DNODE_IMAGINARY:
      d_append_string(dpi, " _Imaginary");
      return;
    case DNODE_MEMBER_POINTER:
      // Separates the class name from the type before it, as in "int A::*", but not from an
      // opening parenthesis, as in "void (A::*)(int)".
      if (dpi->last_char != '(') d_append_char(dpi, ' ');
      d_print_comp(dpi, options, L(mod));
      d_append_string(dpi, "::*");
      return;
    case DNODE_TYPED_NAME:
      d_print_comp(dpi, options, L(mod));
      return;
    case DNODE_VECTOR_TYPE:
      d_append_string(dpi, " __vector(");
      d_print_comp(dpi, options, L(mod));
      d_append_char(dpi, ')');
      return;
    default:
      d_print_comp(dpi, options, mod);
      return;
  }
}

// Writes the pending modifiers from the head of the list. Function types call it twice: with
// suffix 0 before the parameters, where function qualifiers are skipped and stay pending, and with
// suffix 1 after them, where those qualifiers are written.
void d_print_mod_list(ps_t *dpi, int options, print_modifier *mods, int suffix) {
  for (;;) {
    if (mods == NULL || dpi->failed) return;
    if (mods->printed || (!suffix && is_fnqual(mods->mod->kind))) {
      mods = mods->next;
      continue;
    }
    // Set before the modifier prints, so a nested pass over the same list does not write it again.
    mods->printed = 1;
    print_template *hold_dpt = dpi->templates;
    dpi->templates = mods->templates;
    node *mod = mods->mod;
    // A function or array type places the modifiers that follow it inside its own declarator, so
    // it receives the rest of the list and this loop ends.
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
      // The enclosing function of a local name is a complete declaration of its own and must not
      // use up modifiers that belong to the local entity.
      print_modifier *hold_modifiers = dpi->modifiers;
      dpi->modifiers = NULL;
      d_print_comp(dpi, options, L(mod));
      dpi->modifiers = hold_modifiers;
      if (options & DEMANGLE_OPT_JAVA)
        d_append_char(dpi, '.');
      else
        d_append_string(dpi, "::");
      node *dc = R(mod);
      if (dc && dc->kind == DNODE_DEFAULT_ARG_SCOPE) {
        d_append_string(dpi, "{default arg#");
        d_append_num(dpi, (long long)dc->u.s_unary_num.num + 1);
        d_append_string(dpi, "}::");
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

// Writes the declarator, the parameters and the trailing qualifiers; the return type is the
// caller's business. The modifiers come as an argument because they may be the tail of a list
// another type is working through.
void d_print_function_type(ps_t *dpi, int options, node *dc, print_modifier *mods) {
  bool need_paren = false, need_space = false;
  // Parentheses are needed when a pointer, reference, qualifier or member pointer applies to the
  // function, as in "void (*)(int)". A plain name or a function qualifier does not call for them,
  // so the scan moves past those.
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
    if (need_space && dpi->last_char != ' ') d_append_char(dpi, ' ');
    d_append_char(dpi, '(');
  }
  print_modifier *hold = dpi->modifiers;
  // Parameters are independent types and must not see the modifiers pending around the function.
  // The list stays reachable through mods for the suffix pass.
  dpi->modifiers = NULL;
  d_print_mod_list(dpi, options, mods, 0);
  if (need_paren) d_append_char(dpi, ')');
  d_append_char(dpi, '(');
  if (R(dc) != NULL) d_print_comp(dpi, options, R(dc));
  d_append_char(dpi, ')');
  d_print_mod_list(dpi, options, mods, 1);
  dpi->modifiers = hold;
}

// Writes the modifiers and then the bound. A pointer to an array gives "int (*) [3]". When the
// first pending modifier is another array, no parentheses or space are added: that one writes its
// bound first and this one follows directly, giving "int [2][3]". An absent bound prints "[]".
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
    if (need_paren) d_append_string(dpi, " (");
    d_print_mod_list(dpi, options, mods, 0);
    if (need_paren) d_append_char(dpi, ')');
  }
  if (need_space) d_append_char(dpi, ' ');
  d_append_char(dpi, '[');
  if (L(dc) != NULL) d_print_comp(dpi, options, L(dc));
  d_append_char(dpi, ']');
}

// Counts, before printing, the template nodes and the references placed directly on a template
// parameter, to size the arrays that d_save_scope fills. The raised count_guard is not lowered
// afterwards, so with guards that start at zero a node is expanded at most twice, however often it
// is shared.
void d_count_templates_scopes(ps_t *dpi, node *dc) {
  if (dc == NULL || dc->count_guard > 1 || dpi->recursion > 1024) return;
  ++dc->count_guard;
  if (int(dc->kind) > DNODE_THROW_SPEC) return;
  switch (dc->kind) {
    case DNODE_NAME: case DNODE_TEMPLATE_PARAM: case DNODE_FUNCTION_PARAM:
    case DNODE_STD_SUBSTITUTION: case DNODE_BUILTIN: case DNODE_OPERATOR:
    case DNODE_CHARACTER: case DNODE_NUMBER: case DNODE_UNNAMED_TYPE:
      return;
    // Kinds that keep their operand in another member of the union are followed through that
    // member and return here, before the generic descent below reads a left and a right child.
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
  // Each saved scope may copy a whole chain, so the pool is sized as templates times scopes: 3
  // templates and 2 such references ask for 6 links. d_save_scope still checks the limit on each
  // copy.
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
  // From here on the field holds the capacity of the pool and no longer the number of template
  // nodes.
  dpi.num_copy_templates = int(ntemplates > size_t(INT_MAX) ? 0 : ntemplates);

  if (!dpi.failed) d_print_comp(&dpi, options, dc);
  // Delivers what is left in the buffer. It runs on failure too, so the sink is called at least
  // once, possibly with length 0.
  p_flush(&dpi);
  free(heap_scopes);
  free(heap_templates);
  // Returns 1 on success and 0 on failure. Chunks have been delivered along the way, so on 0 the
  // caller has to discard what its sink collected.
  return !dpi.failed;
}
