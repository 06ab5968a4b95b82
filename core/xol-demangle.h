/* Demanglers: the style table and dispatcher, the Itanium C++ ABI demangler
   with its component-tree interface, and the Ada, D and Rust demanglers.
   Every string result is a new heap string released with free(). */
#ifndef XOL_DEMANGLE_H
#define XOL_DEMANGLE_H

#include <stddef.h>

#include "xol-api.h"

XOL_BEGIN_DECLS

/* Option word bits. */
#define DEMANGLE_OPT_PARAMS 0x1           /* keep function parameter lists */
#define DEMANGLE_OPT_ANSI 0x2             /* ANSI qualifiers (passed on) */
#define DEMANGLE_OPT_JAVA 0x4             /* Java output; style bit of "java" */
#define DEMANGLE_OPT_VERBOSE 0x8          /* full standard names; Rust hash */
#define DEMANGLE_OPT_TYPES 0x10           /* accept a bare type */
#define DEMANGLE_OPT_RET_POSTFIX 0x20     /* return type after the function */
#define DEMANGLE_OPT_RET_DROP 0x40        /* omit function return types */
#define DEMANGLE_OPT_AUTO 0x100           /* style bit: automatic choice */
#define DEMANGLE_OPT_UVO_V3 0x4000        /* style bit: Itanium C++ ABI */
#define DEMANGLE_OPT_ZELK 0x8000          /* style bit: Ada */
#define DEMANGLE_OPT_DLANG 0x10000        /* style bit: D */
#define DEMANGLE_OPT_RUST 0x20000         /* style bit: Rust */
#define DEMANGLE_OPT_NO_RECURSE_LIMIT 0x40000 /* lift input-size and nesting limits */
#define DEMANGLE_STYLE_MASK 0x3c104

/* Short aliases used by many object-file tools. */
#define DMGL_NO_OPTS 0
#define DMGL_PARAMS DEMANGLE_OPT_PARAMS
#define DMGL_ANSI DEMANGLE_OPT_ANSI
#define DMGL_JAVA DEMANGLE_OPT_JAVA
#define DMGL_VERBOSE DEMANGLE_OPT_VERBOSE
#define DMGL_TYPES DEMANGLE_OPT_TYPES
#define DMGL_RET_POSTFIX DEMANGLE_OPT_RET_POSTFIX
#define DMGL_RET_DROP DEMANGLE_OPT_RET_DROP
#define DMGL_AUTO DEMANGLE_OPT_AUTO
#define DMGL_GNU_V3 DEMANGLE_OPT_UVO_V3
#define DMGL_GNAT DEMANGLE_OPT_ZELK
#define DMGL_DLANG DEMANGLE_OPT_DLANG
#define DMGL_RUST DEMANGLE_OPT_RUST
#define DMGL_NO_RECURSE_LIMIT DEMANGLE_OPT_NO_RECURSE_LIMIT
#define DMGL_STYLE_MASK DEMANGLE_STYLE_MASK

/* Style values: a named style's value is its style bit. */
#define DEMANGLE_STYLE_NONE (-1)
#define DEMANGLE_STYLE_UNKNOWN 0
#define DEMANGLE_STYLE_AUTO DEMANGLE_OPT_AUTO
#define DEMANGLE_STYLE_UVO_V3 DEMANGLE_OPT_UVO_V3
#define DEMANGLE_STYLE_JAVA DEMANGLE_OPT_JAVA
#define DEMANGLE_STYLE_ZELK DEMANGLE_OPT_ZELK
#define DEMANGLE_STYLE_DLANG DEMANGLE_OPT_DLANG
#define DEMANGLE_STYLE_RUST DEMANGLE_OPT_RUST

typedef struct demangler_style_entry {
  const char *name;
  int style;
  const char *description;
} demangler_style_entry;

/* Seven named styles and a terminator row of nulls. */
XOL_API extern const demangler_style_entry libsundry_demanglers[];
XOL_API extern int current_demangling_style;

XOL_API int cplus_demangle_set_style(int style);
XOL_API int cplus_demangle_name_to_style(const char *name);
XOL_API char *cplus_demangle(const char *mangled, int options);
XOL_API char *ada_demangle(const char *mangled, int options);
XOL_API char *dlang_demangle(const char *mangled, int options);

/* Receives output in pieces; TEXT is NUL-terminated at LEN for the Itanium
   printer (not for the Rust demangler). */
typedef void (*demangle_sink)(const char *text, size_t len, void *opaque);

XOL_API char *rust_demangle(const char *mangled, int options);
XOL_API int rust_demangle_callback(const char *mangled, int options, demangle_sink sink,
                                   void *opaque);

/* Itanium C++ ABI demangler. */
XOL_API char *cplus_demangle_v3(const char *mangled, int options);
XOL_API int cplus_demangle_v3_callback(const char *mangled, int options, demangle_sink sink,
                                       void *opaque);
XOL_API char *java_demangle_v3(const char *mangled);
XOL_API int java_demangle_v3_callback(const char *mangled, demangle_sink sink, void *opaque);

typedef enum ctor_kind {
  CTOR_NONE = 0,
  CTOR_COMPLETE = 1,
  CTOR_BASE = 2,
  CTOR_ALLOCATING = 3,
  CTOR_UNIFIED = 4,
  CTOR_GROUP = 5
} ctor_kind;

typedef enum dtor_kind {
  DTOR_NONE = 0,
  DTOR_DELETING = 1,
  DTOR_COMPLETE = 2,
  DTOR_BASE = 3,
  DTOR_UNIFIED = 4,
  DTOR_GROUP = 5
} dtor_kind;

XOL_API int is_uvo_v3_mangled_ctor(const char *name);
XOL_API int is_uvo_v3_mangled_dtor(const char *name);

/* Component tree. */
typedef enum demangle_node_kind {
  DNODE_NAME = 0,
  DNODE_QUALIFIED,
  DNODE_LOCAL,
  DNODE_TYPED_NAME,
  DNODE_TEMPLATE,
  DNODE_TEMPLATE_PARAM,
  DNODE_FUNCTION_PARAM,
  DNODE_CTOR,
  DNODE_DTOR,
  DNODE_VTABLE,
  DNODE_VTT,
  DNODE_CONSTRUCTION_VTABLE,
  DNODE_TYPEINFO,
  DNODE_TYPEINFO_NAME,
  DNODE_TYPEINFO_FN,
  DNODE_NONVIRTUAL_THUNK,
  DNODE_VIRTUAL_THUNK,
  DNODE_COVARIANT_THUNK,
  DNODE_JAVA_CLASS,
  DNODE_GUARD_VARIABLE,
  DNODE_TLS_INIT,
  DNODE_TLS_WRAPPER,
  DNODE_REFERENCE_TEMPORARY,
  DNODE_HIDDEN_ALIAS,
  DNODE_STD_SUBSTITUTION,
  DNODE_RESTRICT,
  DNODE_VOLATILE,
  DNODE_CONST,
  DNODE_RESTRICT_THIS,
  DNODE_VOLATILE_THIS,
  DNODE_CONST_THIS,
  DNODE_REF_THIS,
  DNODE_RVALUE_REF_THIS,
  DNODE_VENDOR_QUALIFIER,
  DNODE_POINTER,
  DNODE_REFERENCE,
  DNODE_RVALUE_REFERENCE,
  DNODE_COMPLEX,
  DNODE_IMAGINARY,
  DNODE_BUILTIN,
  DNODE_VENDOR_TYPE,
  DNODE_FUNCTION_TYPE,
  DNODE_ARRAY_TYPE,
  DNODE_MEMBER_POINTER,
  DNODE_FIXED_POINT,
  DNODE_VECTOR_TYPE,
  DNODE_ARG_LIST,
  DNODE_TEMPLATE_ARG_LIST,
  DNODE_TEMPLATE_PARAM_OBJECT,
  DNODE_BRACED_INIT,
  DNODE_OPERATOR,
  DNODE_VENDOR_OPERATOR,
  DNODE_CAST,
  DNODE_CONVERSION,
  DNODE_NULLARY_EXPR,
  DNODE_UNARY_EXPR,
  DNODE_BINARY_EXPR,
  DNODE_BINARY_OPERANDS,
  DNODE_TERNARY_EXPR,
  DNODE_TERNARY_FIRST,
  DNODE_TERNARY_REST,
  DNODE_LITERAL,
  DNODE_NEGATIVE_LITERAL,
  DNODE_JAVA_RESOURCE,
  DNODE_NAME_PAIR,
  DNODE_CHARACTER,
  DNODE_NUMBER,
  DNODE_DECLTYPE,
  DNODE_GLOBAL_CTORS,
  DNODE_GLOBAL_DTORS,
  DNODE_LAMBDA,
  DNODE_DEFAULT_ARG_SCOPE,
  DNODE_UNNAMED_TYPE,
  DNODE_TRANSACTION_CLONE,
  DNODE_NONTRANSACTION_CLONE,
  DNODE_PACK_EXPANSION,
  DNODE_ABI_TAG,
  DNODE_TRANSACTION_SAFE,
  DNODE_CLONE_SUFFIX,
  DNODE_NOEXCEPT,
  DNODE_THROW_SPEC /* 80 */
} demangle_node_kind;

typedef struct operator_info {
  const char *code; /* two letters */
  const char *name;
  int len;
  int args;
} operator_info;

typedef enum builtin_print {
  BPRINT_DEFAULT = 0,
  BPRINT_INT,
  BPRINT_UNSIGNED,
  BPRINT_LONG,
  BPRINT_UNSIGNED_LONG,
  BPRINT_LONG_LONG,
  BPRINT_UNSIGNED_LONG_LONG,
  BPRINT_BOOL,
  BPRINT_FLOAT,
  BPRINT_VOID
} builtin_print;

typedef struct builtin_type_info {
  const char *name;
  int len;
  const char *java_name;
  int java_len;
  builtin_print print;
} builtin_type_info;

typedef struct demangle_node demangle_node;

struct demangle_node {
  demangle_node_kind kind;
  int print_guard;
  int count_guard;
  union {
    struct { const char *s; int len; } s_name;
    struct { const operator_info *op; } s_operator;
    struct { int args; demangle_node *name; } s_extended_operator;
    struct { ctor_kind kind; demangle_node *name; } s_ctor;
    struct { dtor_kind kind; demangle_node *name; } s_dtor;
    struct { const builtin_type_info *type; } s_builtin;
    struct { long long number; } s_number;
    struct { int character; } s_character;
    struct { demangle_node *length; short accum; short sat; } s_fixed;
    struct { demangle_node *sub; int num; } s_unary_num;
    struct { demangle_node *left; demangle_node *right; } s_binary;
  } u;
};

/* Parse state of one demangling; the caller supplies the two arrays. */
typedef struct d_parse_state {
  const char *text;
  const char *text_end;
  int options;
  const char *cursor;
  demangle_node *nodes;
  int nodes_used;
  int nodes_capacity;
  demangle_node **subs;
  int subs_used;
  int subs_capacity;
  demangle_node *last_name;
  int expansion;
  int in_expression;
  int in_conversion;
  int function_depth;
  int parse_depth; /* nesting of the recursive parse steps */
} d_parse_state;

/* 69 rows sorted by code, then a terminator row. */
XOL_API extern const operator_info cplus_demangle_operators[];
#define DEMANGLE_BUILTIN_TYPE_COUNT 34
XOL_API extern const builtin_type_info cplus_demangle_builtin_types[DEMANGLE_BUILTIN_TYPE_COUNT];

XOL_API int cplus_demangle_fill_name(demangle_node *node, const char *s, int len);
XOL_API int cplus_demangle_fill_extended_operator(demangle_node *node, int args,
                                                  demangle_node *name);
XOL_API int cplus_demangle_fill_ctor(demangle_node *node, ctor_kind kind, demangle_node *name);
XOL_API int cplus_demangle_fill_dtor(demangle_node *node, dtor_kind kind, demangle_node *name);

/* LEN must not exceed the string length of MANGLED. */
XOL_API void cplus_demangle_init_info(const char *mangled, int options, size_t len,
                                      d_parse_state *di);
XOL_API demangle_node *cplus_demangle_mangled_name(d_parse_state *di, int top_level);
XOL_API demangle_node *cplus_demangle_type(d_parse_state *di);
XOL_API char *cplus_demangle_print(int options, demangle_node *tree, int estimate,
                                   size_t *allocated);
XOL_API int cplus_demangle_print_callback(int options, demangle_node *tree,
                                          demangle_sink sink, void *opaque);

XOL_END_DECLS

#endif
