// Itanium C++ ABI demangler: the entry points, which parse a mangled name
// and print the tree, and the constructor and destructor queries.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cp-demangle-internal.h"

using namespace xol_dm;

namespace {

// Turns a mangled name into text in three steps: classify the input by its prefix, parse it into a
// tree of nodes, and print the tree in pieces to a sink. Entry points that return a string use a
// growable_string as the sink's target, while the callback ones pass the pieces to the caller's
// sink. The node and substitution arrays must be attached after cplus_demangle_init_info has set
// their capacities and before parsing starts. The tree lives in the node array, so that memory has
// to outlast printing and walking. The constructor queries inspect the tree and print nothing.
struct growable_string {
  char *text;
  // Characters stored, without the terminator.
  size_t length;
  // Bytes owned at text, including room for the terminator.
  size_t allocated;
  // Once set it stays set, so a string that lost a piece is never continued.
  int allocation_failed;
};

void gs_resize(growable_string *dgs, size_t newsize) {
  if (dgs->allocation_failed) return;
  char *newbuf = (char *)realloc(dgs->text, newsize);
  if (newbuf == NULL) {
    // A failed realloc leaves the old block allocated, so it has to be released here.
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

void d_growable_string_callback_adapter(const char *s, size_t l, void *opaque) {
  growable_string *dgs = (growable_string *)opaque;
  // The extra byte is for the terminator, which is rewritten after each append.
  size_t need = dgs->length + l + 1;
  if (need > dgs->allocated) {
    // After a failure allocated is 0 and need is at least 1, so control always gets here and never
    // reaches the memcpy with a NULL buffer.
    if (dgs->allocation_failed) return;
    // Doubling keeps the number of reallocations low: an empty buffer that needs 6 bytes goes 2,
    // 4, 8.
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
  // The prefix decides the parser. "_Z" starts an ordinary mangled name, and "_GLOBAL__I_" or
  // "_GLOBAL__D_" (the ninth character may also be '.' or '$') marks a file's global constructors
  // or destructors.
  if (mangled[0] == '_' && mangled[1] == 'Z') {
    type = IN_MANGLED;
  } else if (strncmp(mangled, "_GLOBAL_", 8) == 0 &&
             (mangled[8] == '.' || mangled[8] == '_' || mangled[8] == '$') &&
             (mangled[9] == 'D' || mangled[9] == 'I') && mangled[10] == '_') {
    type = mangled[9] == 'I' ? IN_CTORS : IN_DTORS;
  } else {
    // A bare type such as "i" looks like any ordinary word, so it is accepted only when the caller
    // asks for types.
    if (!(options & DEMANGLE_OPT_TYPES)) return 0;
    type = IN_TYPE;
  }
  size_t len = strlen(mangled);
  // The parser is recursive, so long input is refused unless the caller lifts the limit.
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
    // One block holds the nodes followed by the substitution pointers, so a single free releases
    // both. The added byte keeps the request above zero.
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
      // Skips the 11 characters of the "_GLOBAL__I_" style prefix. What follows is either a
      // mangled name of its own, parsed from after its "_Z", or plain text used whole as a name.
      advance(&di, 11);
      node *inner;
      if (peek(&di) == '_' && peek_at(&di, 1) == 'Z') {
        advance(&di, 2);
        inner = d_encoding(&di, 0);
      } else {
        inner = make_name(&di, di.cursor, int(strlen(di.cursor)));
      }
      dc = d_make_comp(&di, type == IN_CTORS ? DNODE_GLOBAL_CTORS : DNODE_GLOBAL_DTORS, inner, NULL);
      // Marks the input as consumed, so the trailing-text check below does not reject this form.
      di.cursor = di.text_end;
      break;
    }
  }
  // With DEMANGLE_OPT_PARAMS the whole input must have been parsed; without it, leftover text is
  // ignored.
  if ((options & DEMANGLE_OPT_PARAMS) && peek(&di) != '\0') dc = NULL;
  int status = dc ? cplus_demangle_print_callback(options, dc, sink, opaque) : 0;
  // Must follow the printing, since the tree may lie in this block. For short names heap is NULL
  // and free does nothing.
  free(heap);
  return status;
}

char *d_demangle_string(const char *mangled, int options) {
  growable_string dgs = {NULL, 0, 0, 0};
  if (!d_demangle_callback(mangled, options, d_growable_string_callback_adapter, &dgs)) {
    // The sink may already have received some text before printing failed, and that part is
    // dropped.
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
  // Both results are already 0, so every early return reports neither kind.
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
  // Walks down to the innermost name: left through typed names and templates, right through
  // qualified and local names, where the last component sits. For "_ZN3FooC1Ev" the path is typed
  // name, qualified name, constructor.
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
    // A break inside the switch ends only the switch, so this one ends the walk; the descending
    // cases skip it with continue.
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

// The options are fixed, and they include DEMANGLE_OPT_PARAMS, so trailing text makes the call
// fail. The caller frees the result.
XOL_API char *java_demangle_v3(const char *mangled) {
  return d_demangle_string(mangled,
                           DEMANGLE_OPT_JAVA | DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_RET_POSTFIX);
}

XOL_API int java_demangle_v3_callback(const char *mangled, demangle_sink sink, void *opaque) {
  return d_demangle_callback(mangled,
                             DEMANGLE_OPT_JAVA | DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_RET_POSTFIX,
                             sink, opaque);
}

// Returns the constructor kind rather than a plain flag, with 0 for anything else, including NULL
// and names that do not parse.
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
  // Sizes the buffer in advance to a power of two, so an estimate of 100 allocates 128. A failure
  // here is recorded in dgs and shows up in the result below.
  if (estimate > 0) {
    size_t want = 2;
    while (want < size_t(estimate)) want <<= 1;
    gs_resize(&dgs, want);
  }
  if (!cplus_demangle_print_callback(options, dc, d_growable_string_callback_adapter, &dgs)) {
    free(dgs.text);
    if (allocated) *allocated = 0;
    return NULL;
  }
  // A NULL result with 1 here means memory ran out, whereas 0 with NULL comes from a failed print.
  if (allocated) *allocated = dgs.allocation_failed ? 1 : dgs.allocated;
  return dgs.text;
}

// Returns the tree itself for the caller to inspect. The nodes lie in the block stored in *mem,
// which the caller frees once it has finished with the tree; on failure *mem stays NULL. The
// "_GLOBAL_" forms get no special handling here.
demangle_node *cplus_demangle_v3_components(const char *mangled, int options, void **mem) {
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
  // Two separate blocks, unlike the other entry points, because the nodes outlive this call and
  // the substitution table does not.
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
