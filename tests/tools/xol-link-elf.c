/* xol-link's ELF links: the settings of the link context, scripts among
   the inputs, version scripts, the placement of the sections of an
   executable, shared object or relocatable object, and the build id.  */
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "xol-link.h"

static version_node *version_script;  /* kept reachable until the end */
static version_node *dynamic_list_nodes;
static xol_dynamic_list dynamic_list;

/* ------------------------------------------------------------------ */
/* The link context.                                                   */

/* Undefined symbols as ld.lld has them: references from objects are
   errors in executables and allowed in shared objects (-z defs and
   --no-undefined report them); references from shared inputs only with
   --no-allow-shlib-undefined.  */
static void set_unresolved(xol_link_context *info) {
  int allow = xol_link_shared(info) || xol_link_relocatable(info);
  int objects = opts.unresolved_objects == REPORT_DEFAULT ? !allow
                                                          : opts.unresolved_objects == REPORT_DIAGNOSE;
  /* The libraries that shared inputs need are not loaded, so what they
     leave undefined is only checked on request.  */
  int shlibs = opts.unresolved_shlibs == REPORT_DIAGNOSE;
  info->unresolved_in_objects = objects ? 2 : 1;
  info->unresolved_in_shared_libs = shlibs ? 2 : 1;
  info->unresolved_as_warnings = opts.warn_unresolved ? 1 : 0;
}

static version_node *parse_version_script(const char *path, version_node **keep);

int elf_setup(xol_link_context *info, xol *out) {
  if (opts.compress_debug) {
    info->compress_debug_mode = 1;
    out->file_flags |= XF_COMPRESS_DEBUG | XF_COMPRESS_WITH_HEADER;
  }
  opts.x86.interp_named = opts.dynamic_linker != NULL;
  _xol_elf_linker_x86_set_options(info, &opts.x86);
  info->output_kind = opts.output_kind >= 0 ? (unsigned)opts.output_kind : XOL_OUTPUT_PDE;
  info->emit_sysv_hash = opts.hash_sysv;
  info->emit_gnu_hash_section = opts.hash_gnu;
  info->export_all_dynamic = opts.export_dynamic;
  info->bind_symbolic = opts.bsymbolic;
  info->want_relro = opts.z_relro;
  info->combine_dynamic_relocs = opts.z_combreloc;
  info->optimize_hash_size = opts.optimize >= 1;
  info->spare_dt_null_count = opts.z_combreloc ? 1 : 0;
  info->separate_code_pages = opts.z_separate_code;
  info->executable_stack = opts.z_execstack == 1;
  info->non_executable_stack = opts.z_execstack == 0;
  info->stack_size = opts.z_stack_size;
  info->runpath_tags = 1;
  info->eh_frame_hdr_kind = opts.eh_frame_hdr > 0 ? (unsigned)opts.eh_frame_hdr : 0;
  info->gc_sections = opts.gc_sections;
  info->keep_relocs = opts.emit_relocs ? 1 : 0;
  info->traditional_output = opts.traditional_format ? 1 : 0;
  info->relax_disable_level = opts.no_relax ? 2 : 0;
  info->strip_mode = opts.strip_all ? 3 : 0;
  /* Only relocatable output keeps the inputs' groups.  */
  info->flatten_groups = info->output_kind != XOL_OUTPUT_RELOCATABLE;
  info->report_removed_sections = opts.print_gc_sections;
  info->start_stop_st_other = 3; /* STV_PROTECTED, as ld.lld gives them */
  info->no_interpreter = opts.no_dynamic_linker;
  info->text_reloc_report = (unsigned)opts.z_text;
  info->protected_data_mode = opts.protected_data;
  info->undefined_weak_dynamic_mode = -1;
  info->init_function_name = "_init";
  info->fini_function_name = "_fini";
  set_unresolved(info);
  if (!xol_section_already_linked_table_init())
    return 0;
  if (opts.z_now) {
    info->dt_flags_value |= 0x8;       /* DF_BIND_NOW */
    info->dt_flags_1_value |= 0x1;     /* DF_1_NOW */
  }
  if (info->output_kind == XOL_OUTPUT_PIE)
    info->dt_flags_1_value |= 0x08000000; /* DF_1_PIE */
  if (opts.version_script) {
    info->version_script = parse_version_script(opts.version_script, &version_script);
    if (!info->version_script)
      return 0;
  }
  /* The dynamic list: one anonymous node of names and patterns.  */
  if (opts.dynamic_list) {
    version_node *v = parse_version_script(opts.dynamic_list, &dynamic_list_nodes);
    if (!v)
      return 0;
    dynamic_list.patterns = v->globals;
    dynamic_list.match = v->match;
    info->dynamic_symbol_list = &dynamic_list;
    info->dynamic_list_active = 1;
  }
  for (int i = 0; i < nlinputs; i++)
    if (linputs[i].d->format == xol_object && (linputs[i].d->file_flags & XF_DYNAMIC) &&
        linputs[i].as_needed)
      xol_elf_set_dyn_lib_class(linputs[i].d, 1);
  return 1;
}

/* ------------------------------------------------------------------ */
/* Scripts among the inputs (libc.so, libm.so, libgcc_s.so): GROUP ( ... ), */
/* INPUT ( ... ) and AS_NEEDED ( ... ) name the files that take the    */
/* script's place; the files of a GROUP are a group.  The other         */
/* commands are left alone.                                             */

static const char *const script_commands[] = {
    "GROUP", "INPUT", "AS_NEEDED", "OUTPUT_FORMAT", "OUTPUT_ARCH", "SEARCH_DIR", "ENTRY",
    "EXTERN", "TARGET", "STARTUP", NULL};

int is_script_text(const char *text) {
  char *p = (char *)text;
  char *t = script_token(&p);
  if (!t)
    return 1; /* an empty script names nothing */
  int known = 0;
  for (const char *const *c = script_commands; *c && !known; c++)
    known = !strcmp(t, *c);
  free(t);
  return known;
}

/* FILE of script PATH: absolute, beside the script or in a search
   directory.  */
static char *script_file(const link_options *o, const char *path, const char *file) {
  if (file[0] == '/')
    return access(file, R_OK) == 0 ? xstrdup(file) : NULL;
  const char *slash = strrchr(path, '/');
  size_t dir_len = slash ? (size_t)(slash - path) : 1;
  const char *dir = slash ? path : ".";
  for (int k = -1; k < o->nsearch; k++) {
    const char *d = k < 0 ? dir : o->search_dirs[k];
    size_t dl = k < 0 ? dir_len : strlen(d);
    size_t n = dl + strlen(file) + 2;
    char *full = xmalloc(n);
    snprintf(full, n, "%.*s/%s", (int)dl, d, file);
    if (access(full, R_OK) == 0)
      return full;
    free(full);
  }
  return NULL;
}

int expand_script(const link_options *o, const char *path, char *text, const link_input *at,
                  int depth) {
  char *p = text;
  int parens = 0, needed_paren = -1, list = 0, group = at->group, ok = 1;
  for (char *t; (t = script_token(&p)); free(t)) {
    if (parens == 0 && (!strcmp(t, "GROUP") || !strcmp(t, "INPUT"))) {
      list = 1;
      if (!strcmp(t, "GROUP") && !at->group)
        group = ++opts.ngroups;
    } else if (!strcmp(t, "AS_NEEDED")) {
      needed_paren = parens;
    } else if (!strcmp(t, "(")) {
      parens++;
    } else if (!strcmp(t, ")")) {
      parens--;
      if (parens == needed_paren)
        needed_paren = -1;
      if (parens <= 0) {
        parens = 0;
        list = 0;
        group = at->group;
      }
    } else if (list && parens > 0 && strcmp(t, ",") != 0) {
      char *file = !strncmp(t, "-l", 2) ? find_library(o, t + 2, 0, 0) : script_file(o, path, t);
      if (!file) {
        link_error("%s: cannot find %s", path, t);
        ok = 0;
        continue;
      }
      link_input a = *at;
      a.as_needed = at->as_needed || needed_paren >= 0;
      a.group = group;
      if (!open_input(o, keep_path(file), NULL, 1, &a, depth + 1))
        ok = 0;
    }
  }
  free(text);
  return ok;
}

/* ------------------------------------------------------------------ */
/* Version scripts.                                                    */

/* Version scripts: NODE { global: PATTERN; ... local: PATTERN; ... } DEPS;  */
static version_pattern *elf_match(version_pattern_set *set, version_pattern *prev,
                                  const char *name) {
  for (version_pattern *p = prev ? prev->next : set->list; p; p = p->next)
    if (p->exact_name ? !strcmp(p->text, name) : !fnmatch(p->text, name, 0))
      return p;
  return NULL;
}

/* The nodes of the script at PATH (kept reachable through *KEEP, failed
   or not), or null after a message.  */
static version_node *parse_version_script(const char *path, version_node **keep) {
  char *text = read_file_text(path);
  if (!text) {
    link_error("cannot read version script %s", path);
    return NULL;
  }
  version_node *head = NULL, **tail = &head;
  char *p = text;
  uint32_t number = 0;
  version_node *result = NULL;
  for (;;) {
    char *t = script_token(&p);
    if (!t)
      break;
    version_node *v = calloc(1, sizeof *v);
    v->match = elf_match;
    v->name_offset = ~0u;
    *tail = v;
    tail = &v->next;
    if (!strcmp(t, "{")) {
      free(t);
      v->name = "";
    } else {
      v->name = t;
      v->version_number = ++number;
      t = script_token(&p);
      int ok = t && !strcmp(t, "{");
      free(t);
      if (!ok) {
        link_error("%s: syntax error in version script", path);
        goto done;
      }
    }
    version_pattern **gt = &v->globals.list, **lt = &v->locals.list;
    int local = 0;
    for (;;) {
      t = script_token(&p);
      if (!t) {
        link_error("%s: unterminated version node", path);
        goto done;
      }
      if (!strcmp(t, "}")) {
        free(t);
        break;
      }
      if (!strcmp(t, ";")) {
        free(t);
        continue;
      }
      if (!strcmp(t, "global") || !strcmp(t, "local")) {
        char *colon = script_token(&p);
        int ok = colon && !strcmp(colon, ":");
        local = !strcmp(t, "local");
        free(colon);
        free(t);
        if (!ok) {
          link_error("%s: expected ':'", path);
          goto done;
        }
        continue;
      }
      if (!strcmp(t, "extern")) {
        free(t);
        link_error("%s: extern blocks are not supported", path);
        goto done;
      }
      version_pattern *pat = calloc(1, sizeof *pat);
      pat->text = t;
      pat->exact_name = strpbrk(t, "*?[") == NULL;
      if (local) {
        *lt = pat;
        lt = &pat->next;
      } else {
        *gt = pat;
        gt = &pat->next;
      }
    }
    /* Dependencies up to the ';'.  */
    while ((t = script_token(&p))) {
      int end = !strcmp(t, ";");
      free(t);
      if (end)
        break;
    }
  }
  result = head;
done:
  free(text);
  *keep = head;
  return result;
}

/* ------------------------------------------------------------------ */
/* Placement.                                                          */

/* The segments of an ELF executable or shared object, in address order:
   read-only data and code (one segment with the headers), then the
   writable segment starting on a new page.  Every output section is
   named by a rule; other allocated sections become orphans of their own
   name after the rules of the same kind.  */
enum elf_kind { EK_RODATA, EK_CODE, EK_RELRO, EK_DATA, EK_BSS };

typedef struct elf_rule {
  const char *output;
  const char *patterns[6];
  enum elf_kind kind;
} elf_rule;

static const elf_rule elf_rules[] = {
    {".interp", {".interp"}, EK_RODATA},
    {".note.gnu.property", {".note.gnu.property"}, EK_RODATA},
    {".note.gnu.build-id", {".note.gnu.build-id"}, EK_RODATA},
    {".note.ABI-tag", {".note.ABI-tag"}, EK_RODATA},
    {".note", {".note", ".note.*"}, EK_RODATA},
    {".dynsym", {".dynsym"}, EK_RODATA},
    {".gnu.version", {".gnu.version"}, EK_RODATA},
    {".gnu.version_d", {".gnu.version_d"}, EK_RODATA},
    {".gnu.version_r", {".gnu.version_r"}, EK_RODATA},
    {".gnu.hash", {".gnu.hash"}, EK_RODATA},
    {".hash", {".hash"}, EK_RODATA},
    {".dynstr", {".dynstr"}, EK_RODATA},
    {".rela.dyn", {".rela.dyn", ".rela.data.rel.ro", ".rela.got"}, EK_RODATA},
    {".rela.plt", {".rela.plt"}, EK_RODATA},
    {".rela.iplt", {".rela.iplt"}, EK_RODATA},
    {".rel.dyn", {".rel.dyn", ".rel.data.rel.ro", ".rel.got"}, EK_RODATA},
    {".rel.plt", {".rel.plt"}, EK_RODATA},
    {".rel.iplt", {".rel.iplt"}, EK_RODATA},
    {".rodata", {".rodata", ".rodata.*", ".gnu.linkonce.r.*"}, EK_RODATA},
    {".eh_frame_hdr", {".eh_frame_hdr", ".eh_frame_entry", ".eh_frame_entry.*"}, EK_RODATA},
    {".eh_frame", {".eh_frame"}, EK_RODATA},
    {".gcc_except_table", {".gcc_except_table", ".gcc_except_table.*"}, EK_RODATA},
    {".init", {".init"}, EK_CODE},
    {".plt", {".plt"}, EK_CODE},
    {".iplt", {".iplt"}, EK_CODE},
    {".text", {".text.unlikely", ".text.unlikely.*", ".text.hot", ".text", ".text.*"}, EK_CODE},
    {".fini", {".fini"}, EK_CODE},
    {".tdata", {".tdata", ".tdata.*", ".gnu.linkonce.td.*"}, EK_RELRO},
    {".tbss", {".tbss", ".tbss.*", ".gnu.linkonce.tb.*"}, EK_RELRO},
    {".preinit_array", {".preinit_array"}, EK_RELRO},
    {".init_array", {".init_array.*", ".init_array", ".ctors.*", ".ctors"}, EK_RELRO},
    {".fini_array", {".fini_array.*", ".fini_array", ".dtors.*", ".dtors"}, EK_RELRO},
    {".data.rel.ro", {".data.rel.ro.local*", ".data.rel.ro", ".data.rel.ro.*"}, EK_RELRO},
    {".dynamic", {".dynamic"}, EK_RELRO},
    {".got", {".got"}, EK_RELRO},
    {".got.plt", {".got.plt", ".igot.plt"}, EK_DATA},
    {".data", {".data", ".data.*", ".gnu.linkonce.d.*"}, EK_DATA},
    {".bss", {".dynbss", ".bss", ".bss.*", ".gnu.linkonce.b.*", "COMMON"}, EK_BSS},
    /* x86-64 large data, after the rest.  */
    {".lbss", {".dynlbss", ".lbss", ".lbss.*", "LARGE_COMMON"}, EK_BSS},
};
#define ELF_RULES (sizeof elf_rules / sizeof *elf_rules)

/* The patterns of the rules as (length, prefix) pairs, filled once: a
   pattern ending in '*' takes every name that starts with the rest.  */
static struct { unsigned char len, prefix; } elf_pattern_shape[ELF_RULES][6];

/* The patterns a name may match, by a key of its second and third bytes
   (the first is mostly the dot), in the order they are tried (exact
   patterns first, then prefixes; rules in order): a pattern whose fixed
   part is shorter than three bytes is on every list, the only ones a
   shorter name can match.  */
#define ELF_KEYS 61
typedef struct elf_pattern_ref {
  const char *pattern;
  unsigned char len, prefix;   /* its shape, as in elf_pattern_shape */
  unsigned char rule, k;
} elf_pattern_ref;
static elf_pattern_ref elf_patterns_of_key[ELF_KEYS][ELF_RULES * 6];
static unsigned char elf_key_patterns[ELF_KEYS];
/* For each key, whether a prefix pattern is on its list, and the length
   of its longest exact pattern: a longer name that no prefix pattern can
   take matches nothing there.  */
static unsigned char elf_key_prefixes[ELF_KEYS], elf_key_longest[ELF_KEYS];

static unsigned elf_name_key(const char *p) {
  return ((unsigned char)p[1] * 256u + (unsigned char)p[2]) % ELF_KEYS;
}

/* Sections of their own of the usual kinds: a name that starts with one
   of these stems, and after it a byte that starts no longer pattern of
   that stem, goes where the first prefix pattern that is a prefix of the
   stem takes it (no pattern of that name's length or longer names it
   exactly).  Found from the patterns; a stem that no prefix pattern takes
   is left to the general search.  */
#define ELF_STEM_LIST(X)                                                                   \
  X(".text.") X(".rodata.") X(".data.rel.ro.") X(".data.") X(".bss.") X(".tbss.") X(".tdata.") \
  X(".gcc_except_table.")
#define ELF_STEM_NAME(stem) stem,
static const char *const elf_stems[] = {ELF_STEM_LIST(ELF_STEM_NAME)};
#define ELF_STEMS (sizeof elf_stems / sizeof *elf_stems)
typedef struct elf_stem_shape {
  unsigned char len;
  signed char rule;   /* -1: none */
  unsigned char group;
  unsigned char longer[256];   /* bytes after the stem that start longer patterns */
} elf_stem_shape;
static elf_stem_shape elf_stem_shapes[ELF_STEMS];

static void elf_shape_stems(void) {
  for (size_t t = 0; t < ELF_STEMS; t++) {
    elf_stem_shape *st = &elf_stem_shapes[t];
    const char *stem = elf_stems[t];
    size_t m = strlen(stem);
    st->len = (unsigned char)m;
    st->rule = -1;
    st->longer[0] = 1;
    for (size_t r = 0; r < ELF_RULES; r++)
      for (int k = 0; k < 6 && elf_rules[r].patterns[k]; k++) {
        const char *p = elf_rules[r].patterns[k];
        size_t n = elf_pattern_shape[r][k].len;
        if (n > m && !memcmp(p, stem, m))
          st->longer[(unsigned char)p[m]] = 1;
      }
    for (size_t r = 0; r < ELF_RULES && st->rule < 0; r++)
      for (int k = 0; k < 6 && elf_rules[r].patterns[k]; k++) {
        size_t n = elf_pattern_shape[r][k].len;
        if (elf_pattern_shape[r][k].prefix && n <= m && !memcmp(elf_rules[r].patterns[k], stem, n)) {
          st->rule = (signed char)r;
          st->group = (unsigned char)k;
          break;
        }
      }
  }
}

/* Whether NAME, whose first two bytes are STEM's, goes on with the rest
   of the M bytes of STEM (inline with a literal stem, whose bytes are
   then constants; a shorter name differs at its end).  */
__attribute__((always_inline)) static inline int elf_goes_on_as(const char *name,
                                                                 const char *stem, size_t m) {
  for (size_t i = 2; i < m; i++)
    if (name[i] != stem[i])
      return 0;
  return 1;
}

/* The stem NAME starts with, when the stem alone gives its rule.  */
static const elf_stem_shape *elf_stem_of(const char *name) {
  size_t t = 0;
#define ELF_STEM_TRY(stem)                                                                   \
  if (name[1] == stem[1] && elf_goes_on_as(name, stem, sizeof stem - 1)) {                  \
    const elf_stem_shape *st = &elf_stem_shapes[t];                                          \
    if (st->rule >= 0 && !st->longer[(unsigned char)name[sizeof stem - 1]])                  \
      return st;                                                                             \
  }                                                                                          \
  t++;
  ELF_STEM_LIST(ELF_STEM_TRY)
#undef ELF_STEM_TRY
  return NULL;
}

/* Fills the tables of the patterns and the stems, once (apart from the
   lookups, whose path it would only lengthen).  */
__attribute__((noinline)) static void elf_shape_patterns(void) {
  for (size_t r = 0; r < ELF_RULES; r++)
    for (int k = 0; k < 6 && elf_rules[r].patterns[k]; k++) {
      size_t n = strlen(elf_rules[r].patterns[k]);
      int prefix = n && elf_rules[r].patterns[k][n - 1] == '*';
      elf_pattern_shape[r][k].len = (unsigned char)(n - (size_t)prefix);
      elf_pattern_shape[r][k].prefix = (unsigned char)prefix;
    }
  for (int prefix = 0; prefix < 2; prefix++)
    for (size_t r = 0; r < ELF_RULES; r++)
      for (int k = 0; k < 6 && elf_rules[r].patterns[k]; k++) {
        if (elf_pattern_shape[r][k].prefix != prefix)
          continue;
        int every = elf_pattern_shape[r][k].len < 3;
        unsigned key = every ? 0 : elf_name_key(elf_rules[r].patterns[k]);
        for (unsigned c = 0; c < ELF_KEYS; c++)
          if (every || c == key) {
            elf_pattern_ref ref = {elf_rules[r].patterns[k], elf_pattern_shape[r][k].len,
                                   elf_pattern_shape[r][k].prefix, (unsigned char)r,
                                   (unsigned char)k};
            elf_patterns_of_key[c][elf_key_patterns[c]++] = ref;
            if (ref.prefix)
              elf_key_prefixes[c] = 1;
            else if (ref.len > elf_key_longest[c])
              elf_key_longest[c] = ref.len;
          }
      }
  elf_shape_stems();
}

/* Whether the N bytes at A and B are the same, a word at a time: both
   hold at least N bytes.  */
static int elf_same_bytes(const char *a, const char *b, size_t n) {
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    uint64_t x, y;
    memcpy(&x, a, 8);
    memcpy(&y, b, 8);
    if (x != y)
      return 0;
  }
  if (n >= 4) {
    uint32_t x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    if (x != y)
      return 0;
    a += 4, b += 4, n -= 4;
  }
  for (; n; n--)
    if (*a++ != *b++)
      return 0;
  return 1;
}

/* The rule of the dynamic relocations (".rela.dyn" or ".rel.dyn").  */
static int elf_rule_named(const char *output) {
  for (size_t r = 0; r < ELF_RULES; r++)
    if (!strcmp(elf_rules[r].output, output))
      return (int)r;
  return -1;
}

/* The first rule whose patterns take a section named NAME, and in *GROUP
   the first of its patterns that does; -1 when none does.  A pattern that
   names it exactly takes it before any prefix pattern does.  */
static int elf_rule_by_patterns(const char *name, int *group);

__attribute__((always_inline)) static inline int elf_rule_of_name(const char *name, int *group) {
  if (!elf_pattern_shape[0][0].len)
    elf_shape_patterns();
  const elf_stem_shape *st = name[0] == '.' && name[1] ? elf_stem_of(name) : NULL;
  if (st) {
    *group = st->group;
    return st->rule;
  }
  return elf_rule_by_patterns(name, group);
}

/* elf_rule_of_name for a name no stem gives the rule of (apart, so that
   the stems' path stays short).  */
__attribute__((noinline)) static int elf_rule_by_patterns(const char *name, int *group) {
  /* No pattern is as long as this: a longer name's length does not
     matter.  */
  size_t len = strnlen(name, 32);
  unsigned key = len >= 3 ? elf_name_key(name) : 0;
  if (!elf_key_prefixes[key] && len > elf_key_longest[key])
    return -1;
  const elf_pattern_ref *refs = elf_patterns_of_key[key];
  for (unsigned i = 0; i < elf_key_patterns[key]; i++) {
    size_t n = refs[i].len;
    if ((refs[i].prefix ? len >= n : len == n) && elf_same_bytes(refs[i].pattern, name, n)) {
      *group = (int)refs[i].k;
      return (int)refs[i].rule;
    }
  }
  return -1;
}

/* A name of the dynamic relocations made for an input section (".rela"
   or ".rel" and its name), whose rule may go by the section's flags.  */
static int elf_rel_name(const char *name) {
  return name[0] == '.' && name[1] == 'r' && name[2] == 'e' && name[3] == 'l';
}

/* The rule and group of S (elf_rule_of_name); -1 for an orphan.  */
static int elf_rule_group_of(const asection *s, int *group) {
  const char *name = s->name;
  int r = elf_rule_of_name(name, group);
  if (r >= 0)
    return r;
  /* The dynamic relocations made for an input section (".rela" or ".rel"
     and its name) go with the others.  */
  if ((s->flags & (SF_LINKER_CREATED | SF_ALLOC)) == (SF_LINKER_CREATED | SF_ALLOC) &&
      elf_rel_name(name) && s->owner && s->owner->target) {
    static int rela_dyn = -2, rel_dyn = -2;
    if (rela_dyn == -2) {
      rela_dyn = elf_rule_named(".rela.dyn");
      rel_dyn = elf_rule_named(".rel.dyn");
    }
    /* The target's rule, asked again only of another target.  */
    static const xol_target *rule_target;
    static int target_rule;
    if (s->owner->target != rule_target) {
      rule_target = s->owner->target;
      target_rule = strstr(rule_target->target_name, "i386") ? rel_dyn : rela_dyn;
    }
    int r = target_rule;
    if (r >= 0) {
      *group = 0;
      return r;
    }
  }
  return -1;
}

/* A section's word of the walks: whether a collection keeps it by its
   name, whether the name is a C identifier (both from its chaining), and
   above them its rule word (0 until known).  */
#define ELF_KEY_KEPT 1u
#define ELF_KEY_C_NAME 2u
#define ELF_KEY_NAMED 4u   /* the two above are known */
#define ELF_KEY_RULE_SHIFT 3

/* The rule and group of a section as a word: rule + 2 above the group's
   three bits (never 0).  */
static uint32_t elf_rule_word(int rule, int group) {
  return ((uint32_t)(rule + 2) << 3) | (uint32_t)group;
}

/* elf_rule_group_of, matched once per section: the rule word is kept in
   the section's word of the walks (KEY), from its chaining
   (elf_section_key) or from the first mapping, where the second finds it.
   A name of the dynamic relocations, whose rule may go by the section's
   flags, keeps its first word in the section's user data too, for an
   array taken again.  */
static int elf_section_rule(asection *s, uint32_t *key, int *group) {
  uint32_t kept = (*key & ~SECTION_KEY_DROPPED) >> ELF_KEY_RULE_SHIFT;
  if (!kept) {
    const char *name = s->name;
    int by_flags = elf_rel_name(name);
    kept = by_flags ? (uint32_t)(uintptr_t)s->user_data : 0;
    if (!kept) {
      int g = 0, r = elf_rule_group_of(s, &g);
      kept = elf_rule_word(r, g);
      if (by_flags)
        s->user_data = (void *)(uintptr_t)kept;
    }
    *key |= kept << ELF_KEY_RULE_SHIFT;
  }
  *group = (int)(kept & 7);
  return (int)(kept >> 3) - 2;
}

static int elf_section_wanted(const asection *s);

static inline int elf_kept_section(const char *name);
static int c_identifier(const char *s);

/* A section's word as its input is opened or chained: what its name
   says, and its rule word when the link would place it now and its name
   alone gives the rule (elf_section_rule).  */
uint32_t elf_section_key(const asection *s) {
  const char *name = s->name;
  uint32_t key = ELF_KEY_NAMED;
  if (name[0] == '.')
    key |= elf_kept_section(name) ? ELF_KEY_KEPT : 0;
  else
    key |= c_identifier(name) ? ELF_KEY_C_NAME : 0;
  if (!elf_section_wanted(s))
    return key;
  int g = 0, r = elf_rule_of_name(name, &g);
  if (r < 0 && elf_rel_name(name))
    return key;
  return key | elf_rule_word(r, g) << ELF_KEY_RULE_SHIFT;
}

static enum elf_kind elf_kind_of(const asection *s) {
  if (s->flags & SF_THREAD_LOCAL)
    return EK_RELRO;
  if (s->flags & SF_CODE)
    return EK_CODE;
  if (s->flags & SF_READONLY)
    return EK_RODATA;
  if (!(s->flags & SF_HAS_CONTENTS))
    return EK_BSS;
  return EK_DATA;
}

/* A loaded section of an input that is not a shared library (whose
   sections are its own: the walks skip those inputs).  A section that has
   an output already, the absolute section of a discarded one among them,
   is not wanted again.  */
static int elf_section_wanted(const asection *s) {
  return (s->flags & SF_ALLOC) && !(s->flags & SF_EXCLUDE) && !s->out_section;
}

/* A C identifier: __start_NAME and __stop_NAME are defined for it.  */
static int c_identifier(const char *s) {
  if (!*s || (*s >= '0' && *s <= '9'))
    return 0;
  for (; *s; s++)
    if (!((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z') || (*s >= '0' && *s <= '9') ||
          *s == '_'))
      return 0;
  return 1;
}

/* __start_NAME and __stop_NAME of the input sections whose names are C
   identifiers, defined by the target in the first section of the name
   before any is collected; once the sections are placed they mark the
   start and the end of the output section.  */
typedef struct start_stop_symbol {
  xol_link_entry *h;
  asection *section;   /* the first input section of the name */
  int stop;
} start_stop_symbol;
static start_stop_symbol *start_stops;
static int nstart_stops, start_stops_defined;

/* The output sections in placement order.  */
typedef struct elf_out {
  const char *name;
  enum elf_kind kind;
  int rule;                 /* -1 orphan */
  asection *osec;
  asection *early;          /* the output of its name when the mapping began */
} elf_out;

static elf_out *elf_outs;
static int nelf_outs;

/* The flags of output EO from its input sections, gathered with
   add_section_flags as the walks over them pass: sections of the
   read-only segment stay read-only (.eh_frame of some inputs is writable);
   elsewhere writable beats read-only; code and data mix as code.  */
typedef struct output_flags {
  uint32_t flags;
  int any_writable;
} output_flags;

static void add_section_flags(output_flags *f, uint32_t flags) {
  f->flags |= flags & (SF_ALLOC | SF_LOAD | SF_READONLY | SF_CODE | SF_DATA | SF_HAS_CONTENTS |
                       SF_THREAD_LOCAL);
  if (!(flags & SF_READONLY))
    f->any_writable = 1;
}

static void add_output_flags(output_flags *f, const asection *s) {
  add_section_flags(f, s->flags);
}

static uint32_t output_flags_of(const elf_out *eo, const output_flags *f) {
  uint32_t flags = f->flags;
  if (eo->kind == EK_RODATA || eo->kind == EK_CODE)
    flags |= SF_READONLY;
  else if (f->any_writable)
    flags &= ~SF_READONLY;
  if (flags & SF_HAS_CONTENTS)
    flags |= SF_LOAD;
  return flags;
}

/* What the walk of a mapping found for one rule or orphan name (the
   rules first, then the orphan names in the order their first sections
   come): its sections in each pattern group, and their flags.  */
typedef struct elf_tally {
  uint32_t count[6];
  output_flags flags;
} elf_tally;

/* A wanted input section as the walk over the inputs found it: its
   tally's number times 6 plus its pattern group.  */
typedef struct elf_wanted {
  asection *s;
  uint32_t code;
} elf_wanted;

/* The walk of a mapping: the wanted sections in input order, the tallies,
   and the output of each orphan name.  */
typedef struct elf_mapping {
  elf_wanted *wanted;
  size_t nwanted;
  elf_tally *tally;
  int ntally;
  int *orphan_out;
} elf_mapping;

static void elf_mapping_free(elf_mapping *m) {
  free(m->wanted);
  free(m->tally);
  free(m->orphan_out);
}

static void elf_unloaded_candidate(asection *s);
static void elf_unloaded_reset(void);

/* The walk of a mapping over the inputs' sections: what it found so far
   (the orphan names, the tallies, the wanted sections) and what it goes
   by.  */
typedef struct elf_walk {
  xol *out;
  asection *rule_osec[ELF_RULES];   /* the output of each rule's name in OUT already */
  name_index seen;                  /* the orphan names */
  elf_out *orphans;
  int norphans, orphans_cap;
  elf_mapping *m;
  int tally_cap;
  elf_wanted *w;
  int nw, wcap;
  asection *os;   /* elf_walk_rule's output */
} elf_walk;

/* The tally and pattern group of a wanted section S whose word (*KEY)
   holds no rule yet or names an orphan, as the number of its tally times
   6 plus its group, and in WK->os the output of its name in OUT already
   (apart from the walk's fast path).  */
__attribute__((noinline, cold)) static size_t elf_walk_rule(elf_walk *wk, asection *s,
                                                            uint32_t *key) {
  int g = 0, r = elf_section_rule(s, key, &g);
  if (r >= 0) {
    wk->os = wk->rule_osec[r];
    return (size_t)r * 6 + (size_t)g;
  }
  int n = name_index_add(&wk->seen, s->name, wk->norphans);
  if (n == wk->norphans) {
    elf_out o = {s->name, elf_kind_of(s), -1, NULL, xol_get_section_by_name(wk->out, s->name)};
    ARRAY_PUSH(wk->orphans, wk->norphans, wk->orphans_cap, o);
    const elf_tally no_sections = {{0}, {0, 0}};
    ARRAY_PUSH(wk->m->tally, wk->m->ntally, wk->tally_cap, no_sections);
  }
  wk->os = wk->orphans[n].early;
  return (ELF_RULES + (size_t)n) * 6 + (size_t)g;
}

__attribute__((noinline, cold)) static void elf_walk_grow(elf_walk *wk) {
  wk->w = array_room(wk->w, wk->nw, &wk->wcap, sizeof *wk->w);
}

/* The walk over one input's sections SECS, with their words KEYS: each
   wanted section is matched (its rule word kept in its word), counted in
   its tally and listed; a section whose output is in OUT already gets it
   while its record is at hand.  AGAIN as for elf_collect_outputs (a
   constant in each of the two walks).  */
__attribute__((always_inline)) static inline void elf_walk_sections(elf_walk *wk,
                                                                     asection *const *secs,
                                                                     uint32_t *keys, size_t n,
                                                                     const int again) {
  const xol *out = wk->out;
  elf_tally *tally = wk->m->tally;
  elf_wanted *w = wk->w + wk->nw, *wend = wk->w + wk->wcap;
  size_t ahead = n > 32 ? n - 32 : 0;
  for (size_t i = 0; i < n; i++) {
    if (i < ahead && !(keys[i + 32] & SECTION_KEY_DROPPED)) {
      __builtin_prefetch(&secs[i + 32]->flags);
      __builtin_prefetch(&secs[i + 32]->out_section);
    }
    uint32_t key = keys[i];
    /* Dropped at chaining: never placed, never a candidate.  */
    if (key & SECTION_KEY_DROPPED)
      continue;
    asection *s = secs[i];
    /* Only the mappings give a section an output of OUT (the link drops
       sections to the absolute section).  */
    asection *os = s->out_section;
    if (again && os && !xol_is_abs_section(os) && os->owner == out)
      s->out_section = NULL;
    if (__builtin_expect(!elf_section_wanted(s), 0)) {
      if (again)
        elf_unloaded_candidate(s);
      continue;
    }
    uint32_t flags = s->flags;
    uint32_t word = key >> ELF_KEY_RULE_SHIFT;
    size_t id, g;
    if (__builtin_expect(word >> 3 >= 2, 1)) {
      /* A rule's section, as elf_section_rule gives it.  */
      id = (size_t)(word >> 3) - 2;
      g = word & 7;
      os = wk->rule_osec[id];
    } else {
      wk->nw = (int)(w - wk->w);
      size_t code = elf_walk_rule(wk, s, &keys[i]);
      id = code / 6;
      g = code % 6;
      os = wk->os;
      tally = wk->m->tally;
    }
    if (os)
      s->out_section = os;
    elf_tally *t = &tally[id];
    t->count[g]++;
    add_section_flags(&t->flags, flags);
    if (__builtin_expect(w == wend, 0)) {
      wk->nw = (int)(w - wk->w);
      elf_walk_grow(wk);
      w = wk->w + wk->nw;
      wend = wk->w + wk->wcap;
    }
    w->s = s;
    w->code = (uint32_t)(id * 6 + g);
    w++;
  }
  wk->nw = (int)(w - wk->w);
}

__attribute__((noinline)) static void elf_walk_first(elf_walk *wk, asection *const *secs,
                                                     uint32_t *keys, size_t n) {
  elf_walk_sections(wk, secs, keys, n, 0);
}

__attribute__((noinline)) static void elf_walk_again(elf_walk *wk, asection *const *secs,
                                                     uint32_t *keys, size_t n) {
  elf_walk_sections(wk, secs, keys, n, 1);
}

/* The wanted sections of every input in input order, each matched once
   and counted in its tally, and the outputs: the rules in order, each
   orphan name (in the order its first section comes) after the last rule
   of its kind.  ORPHAN_OUT[n] becomes the output of the n-th orphan name.
   A section whose output is in OUT already gets it in this walk, while
   its record is at hand.  AGAIN (a second mapping): a section the first
   one placed is placed anew, and the same walk gathers the sections that
   are not loaded, for map_unloaded_sections.  */
static int elf_collect_outputs(xol *out, xol_link_context *info, elf_mapping *m, int again) {
  int outs_cap = 0;
  memset(m, 0, sizeof *m);
  elf_walk wk;
  memset(&wk, 0, sizeof wk);
  wk.out = out;
  wk.m = m;
  if (!name_index_init(&wk.seen, 64)) {
    name_index_free(&wk.seen);
    return 0;
  }
  if (again)
    elf_unloaded_reset();
  const elf_tally no_sections = {{0}, {0, 0}};
  for (size_t r = 0; r < ELF_RULES; r++) {
    wk.rule_osec[r] = xol_get_section_by_name(out, elf_rules[r].output);
    ARRAY_PUSH(m->tally, m->ntally, wk.tally_cap, no_sections);
  }
  /* Room for every section at once (growing would copy the records), a
     few more for the lists that grew since they were taken.  */
  size_t total = input_sections_room() + 64;
  if (total <= INT_MAX) {
    wk.w = xmalloc(total * sizeof *wk.w);
    wk.wcap = (int)total;
  }
  int cursor = 0;
  for (xol *in = info->first_input; in; in = in->link_next) {
    size_t n = 0;
    uint32_t *keys = NULL;
    const xol *next = in->link_next;
    if (next) {
      __builtin_prefetch(&next->file_flags);
      __builtin_prefetch(&next->link_next);
    }
    asection *const *secs =
        (in->file_flags & XF_DYNAMIC) ? NULL : input_sections_keyed(&cursor, in, &n, &keys);
    if (n && again)
      elf_walk_again(&wk, secs, keys, n);
    else if (n)
      elf_walk_first(&wk, secs, keys, n);
  }
  elf_out *orphans = wk.orphans;
  int norphans = wk.norphans;
  int *oout = xmalloc((size_t)(norphans ? norphans : 1) * sizeof *oout);
  for (size_t r = 0; r <= ELF_RULES; r++) {
    if (r < ELF_RULES) {
      elf_out o = {elf_rules[r].output, elf_rules[r].kind, (int)r, NULL, wk.rule_osec[r]};
      ARRAY_PUSH(elf_outs, nelf_outs, outs_cap, o);
    }
    enum elf_kind k = r < ELF_RULES ? elf_rules[r].kind : EK_BSS;
    int last_of_kind = r + 1 >= ELF_RULES || elf_rules[r + 1].kind != k;
    if (r == ELF_RULES || !last_of_kind)
      continue;
    for (int i = 0; i < norphans; i++)
      if (orphans[i].kind == k || (k == EK_BSS && orphans[i].kind == EK_BSS)) {
        oout[i] = nelf_outs;
        ARRAY_PUSH(elf_outs, nelf_outs, outs_cap, orphans[i]);
      }
  }
  free(orphans);
  name_index_free(&wk.seen);
  m->wanted = wk.w;
  m->nwanted = (size_t)wk.nw;
  m->orphan_out = oout;
  return 1;
}

/* Script symbols of every ELF link.  */
static const char *const elf_script_symbols[] = {
    "__ehdr_start", "__executable_start", "etext", "_etext", "__etext", "edata", "_edata",
    "__bss_start", "end", "_end", "__init_array_start", "__init_array_end",
    "__fini_array_start", "__fini_array_end", "__preinit_array_start",
    "__preinit_array_end", "__rela_iplt_start", "__rela_iplt_end", "__rel_iplt_start",
    "__rel_iplt_end", "_TLS_MODULE_BASE_", NULL};

/* A PROVIDE of the script: recorded, and defined at once with a value that
   placement later gives (as the script's assignments are evaluated before
   the dynamic sections are sized).  */
static int elf_provide(xol *out, xol_link_context *info, const char *name, int hidden) {
  return xol_elf_record_link_assignment(out, info, name, true, hidden) &&
         xol_elf_set_script_symbol(info, name, NULL, 0);
}

static int elf_define_script_symbols(xol *out, xol_link_context *info) {
  for (const char *const *n = elf_script_symbols; *n; n++) {
    int hidden = !strcmp(*n, "__ehdr_start") || !strncmp(*n, "__rela_iplt", 11) ||
                 !strncmp(*n, "__rel_iplt", 10) ||
                 !strcmp(*n, "_TLS_MODULE_BASE_") || !strncmp(*n, "__init_array", 12) ||
                 !strncmp(*n, "__fini_array", 12) || !strncmp(*n, "__preinit_array", 15);
    if (!elf_provide(out, info, *n, hidden))
      return 0;
  }
  return 1;
}

static asection *elf_out_named(const char *name) {
  for (int i = 0; i < nelf_outs; i++)
    if (elf_outs[i].osec && !strcmp(elf_outs[i].name, name))
      return elf_outs[i].osec;
  return NULL;
}

/* The RELRO part of the writable segment: the sections the loader makes
   read-only once it has relocated them.  */
typedef struct elf_relro {
  xol_vma start, end;   /* start == end: none */
  xol_vma filled;       /* the end of its sections */
  asection *last;       /* its last section */
} elf_relro;

static int elf_in_relro(const elf_out *eo) {
  /* Bound at start-up, the PLT's GOT is relocated before the loader
     protects the part.  */
  return eo->kind == EK_RELRO || (opts.z_now && !strcmp(eo->name, ".got.plt"));
}

/* Gives the output sections their addresses from START on.  The writable
   segment starts on a new page, at the offset into it that the file
   position has (at the page itself with separate code pages).  With
   RELRO_PAGE the RELRO part ends on a page of that size in memory: what
   follows it moves to the next page, at the same offset into it.  */
static void elf_assign_addresses(xol_vma start, const xol_vma *text_address, xol_vma relro_page,
                                 elf_relro *r) {
  const xol_vma page = 0x1000;
  xol_vma address = start;
  enum elf_kind prev = EK_RODATA;
  xol_vma tbss_resume = 0;
  int in_tbss = 0, in_relro = 0, relro_seen = 0;
  r->start = r->end = r->filled = 0;
  r->last = NULL;
  for (int o = 0; o < nelf_outs; o++) {
    elf_out *eo = &elf_outs[o];
    asection *os = eo->osec;
    if (!os)
      continue;
    int writable = eo->kind == EK_RELRO || eo->kind == EK_DATA || eo->kind == EK_BSS;
    if (writable && !(prev == EK_RELRO || prev == EK_DATA || prev == EK_BSS)) {
      if (opts.z_separate_code)
        address = align_up(address, 12);
      else
        address = align_up(address, 12) + (address & (page - 1));
    }
    if (in_tbss && !(os->flags & SF_THREAD_LOCAL)) {
      address = tbss_resume;
      in_tbss = 0;
    }
    if (in_relro && !elf_in_relro(eo)) {
      in_relro = 0;
      /* A part of .tbss alone takes no memory: nothing to protect.  */
      if (relro_page && r->end > r->start) {
        r->end = (r->end + relro_page - 1) & ~(relro_page - 1);
        if (address < r->end)
          address = r->end + (address & (relro_page - 1));
      }
    }
    /* Code takes whole pages of its own with separate code pages.  */
    if (opts.z_separate_code && eo->kind == EK_CODE && prev != EK_CODE)
      address = align_up(address, 12);
    /* -Ttext: code starts where it says.  */
    if (text_address && eo->kind == EK_CODE && prev != EK_CODE) {
      address = *text_address;
      text_address = NULL;
    }
    address = align_up(address, os->align_power);
    os->vma = os->lma = address;
    int tbss = (os->flags & SF_THREAD_LOCAL) && !(os->flags & SF_HAS_CONTENTS);
    if (tbss) {
      /* .tbss takes no room in the image.  */
      if (!in_tbss)
        tbss_resume = address;
      in_tbss = 1;
    }
    address += os->size;
    if (writable && elf_in_relro(eo) && (!relro_seen || in_relro)) {
      if (!in_relro)
        r->start = r->end = os->vma;
      in_relro = relro_seen = 1;
      xol_vma end = tbss ? os->vma : os->vma + os->size;
      if (end > r->end) {
        r->end = r->filled = end;
        r->last = os;
      }
    }
    prev = eo->kind;
  }
  if (in_relro && relro_page && r->end > r->start)
    r->end = (r->end + relro_page - 1) & ~(relro_page - 1);
}

/* The RELRO part's load ends where the part does: an empty section fills
   its last page, after its last section in the output's list.  */
static int elf_relro_padding(xol *out, const elf_relro *r) {
  asection *pad = xol_make_section_anyway_with_flags(out, ".bss.relro_padding", SF_ALLOC);
  if (!pad)
    return 0;
  pad->vma = pad->lma = r->filled;
  pad->align_power = 0;
  xol_set_section_size(pad, r->end - r->filled);
  if (r->last && r->last->next != pad) {
    /* Unlink it from the end of the list...  */
    pad->prev->next = NULL;
    out->last_section = pad->prev;
    /* ...and link it in after the part's last section.  */
    pad->prev = r->last;
    pad->next = r->last->next;
    if (r->last->next)
      r->last->next->prev = pad;
    else
      out->last_section = pad;
    r->last->next = pad;
  }
  return 1;
}

/* The input sections of each output in placement order, from the mapping
   to the link orders: those of output o end at elf_bucket_end[o * 6 + 5];
   elf_placed_seq[i] is the place of elf_placed[i] among the mapped
   sections in input order.  */
static asection **elf_placed;
static uint32_t *elf_placed_seq;
static size_t *elf_bucket_end;
static size_t elf_nplaced;
/* A mapping was made (the next is the second).  */
static int elf_mapped;

/* A placed section as its link order copies it.  */
typedef struct placed_piece {
  xol_vma offset;     /* its offset in its output */
  uint32_t seq;       /* its place among the inputs' sections */
  asection *sec;
  asection *out_section;   /* the section's, read with the offset */
  xol_size_type size;
} placed_piece;

/* The pieces the placement gave, output by output in placement order
   (those of output o end at elf_piece_end[o]), when nothing moves them
   before the link orders are made: these need no second look at the
   records then.  */
static placed_piece *elf_pieces;
static size_t *elf_piece_end;

/* The fields of a placed section that placing it reads and writes.  */
static inline void prefetch_placed(const asection *s) {
  __builtin_prefetch(&s->flags, 1);
  __builtin_prefetch(&s->size, 1);
  __builtin_prefetch(&s->align_power, 1);
}

static void elf_placed_free(void) {
  free(elf_placed);
  free(elf_placed_seq);
  free(elf_bucket_end);
  free(elf_pieces);
  free(elf_piece_end);
  elf_placed = NULL;
  elf_placed_seq = NULL;
  elf_bucket_end = NULL;
  elf_pieces = NULL;
  elf_piece_end = NULL;
  elf_nplaced = 0;
  elf_mapped = 0;
}

/* The output sections the mappings made.  */
static asection **elf_made;
static int nelf_made, elf_made_cap;

/* After a second mapping: the output's section list follows elf_outs, with
   any section the mappings did not make after them; an output made by the
   first mapping that kept no input (its sections were dropped by the
   sizing) leaves the list.  */
static void order_outputs(xol *out) {
  size_t n = 0, k = 0;
  for (asection *s = out->first_section; s; s = s->next)
    n++;
  asection **order = malloc((n ? n : 1) * sizeof *order);
  if (!order)
    return;
  for (int o = 0; o < nelf_outs; o++)
    if (elf_outs[o].osec && elf_outs[o].osec->owner == out)
      order[k++] = elf_outs[o].osec;
  for (asection *s = out->first_section; s; s = s->next) {
    int listed = 0, made = 0;
    for (int o = 0; o < nelf_outs && !listed; o++)
      listed = elf_outs[o].osec == s;
    for (int i = 0; i < nelf_made && !made; i++)
      made = elf_made[i] == s;
    if (!listed && !made)
      order[k++] = s;
    else if (!listed)
      out->section_count--;
  }
  for (size_t i = 0; i < k; i++) {
    order[i]->prev = i ? order[i - 1] : NULL;
    order[i]->next = i + 1 < k ? order[i + 1] : NULL;
    order[i]->index = (unsigned)i;
  }
  out->first_section = k ? order[0] : NULL;
  out->last_section = k ? order[k - 1] : NULL;
  free(order);
}

/* Gives every wanted input section its output section, with the output's
   flags: before the dynamic sections are sized (which asks which sections
   are read-only), and again once they are made, before the dynamic symbols
   are numbered (which asks where each definition goes).  */
static int map_elf_sections(xol *out, xol_link_context *info) {
  /* The first mapping only gives the sections their outputs; the second
     keeps the lists of placement.  */
  int again = elf_mapped;
  if (again) {
    /* Again from the inputs, into the outputs made the first time; what
       the sizing dropped (mapped to the absolute section) stays dropped.  */
    free(elf_outs);
    elf_outs = NULL;
    nelf_outs = 0;
  }
  elf_mapping m;
  if (!elf_collect_outputs(out, info, &m, again)) {
    elf_mapping_free(&m);
    return 0;
  }
  /* Each wanted section goes to one output and one pattern group of it:
     bucket them by (output, group) in input order, the order of
     placement.  AT[code] is where the next section of its tally and group
     goes, TALLY_OF[o] the tally of output o.  */
  size_t nbuckets = (size_t)nelf_outs * 6 + 1;
  size_t *start = malloc(nbuckets * sizeof *start);
  size_t *at = malloc(((size_t)m.ntally * 6 + 1) * sizeof *at);
  int *tally_of = malloc(((size_t)nelf_outs + 1) * sizeof *tally_of);
  size_t nplaced = again ? m.nwanted : 0;
  asection **placed = malloc((nplaced ? nplaced : 1) * sizeof *placed);
  uint32_t *seq = nplaced <= UINT32_MAX ? malloc((nplaced ? nplaced : 1) * sizeof *seq) : NULL;
  int ok = start && at && tally_of && placed && seq;
  if (ok) {
    for (int o = 0; o < nelf_outs; o++)
      if (elf_outs[o].rule >= 0)
        tally_of[o] = elf_outs[o].rule;
    for (int id = (int)ELF_RULES; id < m.ntally; id++)
      tally_of[m.orphan_out[id - (int)ELF_RULES]] = id;
    size_t sum = 0;
    for (int o = 0; o < nelf_outs; o++) {
      const elf_tally *t = &m.tally[tally_of[o]];
      for (int g = 0; g < 6; g++) {
        at[(size_t)tally_of[o] * 6 + (size_t)g] = sum;
        sum += t->count[g];
      }
    }
    for (size_t i = 0; i < nplaced; i++) {
      size_t to = at[m.wanted[i].code]++;
      placed[to] = m.wanted[i].s;
      seq[to] = (uint32_t)i;
    }
    /* START[b] is the end of bucket b (its start in the first mapping,
       which lists nothing).  */
    for (int o = 0; o < nelf_outs; o++)
      for (int g = 0; g < 6; g++)
        start[(size_t)o * 6 + (size_t)g] = at[(size_t)tally_of[o] * 6 + (size_t)g];
    start[nbuckets - 1] = sum;
  }
  size_t next = 0;
  for (int o = 0; o < nelf_outs && ok; o++) {
    elf_out *eo = &elf_outs[o];
    const elf_tally *t = &m.tally[tally_of[o]];
    size_t end = start[(size_t)o * 6 + 5];
    int any = 0;
    for (int g = 0; g < 6; g++)
      any |= t->count[g] != 0;
    if (any && !eo->osec)
      eo->osec = xol_get_section_by_name(out, eo->name);
    if (any && !eo->osec) {
      eo->osec = xol_make_section_anyway_with_flags(out, eo->name, 0);
      if (!eo->osec) {
        ok = 0;
        break;
      }
      ARRAY_PUSH(elf_made, nelf_made, elf_made_cap, eo->osec);
    }
    /* The walk gave the sections of an output that was there already
       their output (the first mapping gives the others theirs below).  */
    if (!again || (eo->osec && eo->osec == eo->early))
      next = end;
    for (; next < end; next++) {
      if (next + 16 < nplaced)
        __builtin_prefetch(&placed[next + 16]->out_section, 1);
      placed[next]->out_section = eo->osec;
    }
    if (eo->osec)
      xol_set_section_flags(eo->osec, output_flags_of(eo, &t->flags));
  }
  if (ok && !again) {
    /* The sections of the outputs made now, in input order.  AT becomes
       the output of each tally and group, where the walk gave none.  */
    asection **osec_of = (asection **)at;
    memset(osec_of, 0, (size_t)m.ntally * 6 * sizeof *osec_of);
    for (int o = 0; o < nelf_outs; o++)
      if (elf_outs[o].osec != elf_outs[o].early)
        for (int g = 0; g < 6; g++)
          osec_of[(size_t)tally_of[o] * 6 + (size_t)g] = elf_outs[o].osec;
    const elf_wanted *w = m.wanted;
    for (size_t i = 0; i < m.nwanted; i++) {
      if (i + 16 < m.nwanted)
        __builtin_prefetch(&w[i + 16].s->out_section, 1);
      asection *os = osec_of[w[i].code];
      if (os)
        w[i].s->out_section = os;
    }
  }
  free(at);
  free(tally_of);
  elf_mapping_free(&m);
  if (!ok) {
    free(start);
    free(placed);
    free(seq);
    return 0;
  }
  elf_placed_free();
  elf_mapped = 1;
  elf_placed = placed;
  elf_placed_seq = seq;
  elf_bucket_end = start;
  elf_nplaced = nplaced;
  if (again)
    order_outputs(out);
  return 1;
}

/* Places the mapped sections in their outputs, with the sizes they have
   now, and gives the outputs their addresses.  */
static int elf_compact_eh_frame_hdr(xol *out, xol_link_context *info);

/* What placing an output's sections gives the output.  */
typedef struct elf_output_layout {
  xol_vma size;
  unsigned align;
  output_flags flags;
} elf_output_layout;

/* Places the mapped sections NEXT to END (of elf_placed) one after the
   other in OSEC, and with PIECES lists each one copied, returning how
   many it listed.  */
__attribute__((noinline)) static size_t place_output_sections(asection *osec, size_t next,
                                                              size_t end, placed_piece *pieces,
                                                              elf_output_layout *l) {
  asection *const *placed = elf_placed;
  const uint32_t *seq = elf_placed_seq;
  size_t ahead = elf_nplaced > 16 ? elf_nplaced - 16 : 0;
  xol_vma offset = 0;
  unsigned align = 0;
  output_flags f = {0, 0};
  size_t npieces = 0;
  for (; next < end; next++) {
    asection *s = placed[next];
    if (next < ahead)
      prefetch_placed(placed[next + 16]);
    s->out_section = osec;
    add_output_flags(&f, s);
    /* A merged section all of whose pieces went to earlier ones.  */
    if (s->flags & SF_EXCLUDE) {
      s->out_offset = 0;
      continue;
    }
    unsigned power = s->align_power;
    xol_vma at = align_up(offset, power);
    xol_size_type size = s->size;
    s->out_offset = at;
    offset = at + size;
    if (power > align)
      align = power;
    if (pieces) {
      placed_piece p = {at, seq[next], s, osec, size};
      pieces[npieces++] = p;
    }
  }
  l->size = offset;
  l->align = align;
  l->flags = f;
  return npieces;
}

static int place_elf_sections(xol *out, xol_link_context *info, xol_vma base,
                              const xol_vma *text_address) {
  const xol_vma page = 0x1000;
  size_t next = 0;
  /* The compact .eh_frame_hdr's discard step moves pieces after this.  */
  free(elf_pieces);
  free(elf_piece_end);
  elf_pieces = NULL;
  elf_piece_end = NULL;
  if (info->eh_frame_hdr_kind != 2 && elf_nplaced) {
    elf_pieces = malloc(elf_nplaced * sizeof *elf_pieces);
    elf_piece_end = malloc((size_t)nelf_outs * sizeof *elf_piece_end);
    if (!elf_pieces || !elf_piece_end) {
      free(elf_pieces);
      free(elf_piece_end);
      elf_pieces = NULL;
      elf_piece_end = NULL;
    }
  }
  size_t npieces = 0;
  for (int o = 0; o < nelf_outs; o++) {
    elf_out *eo = &elf_outs[o];
    size_t end = elf_bucket_end[(size_t)o * 6 + 5];
    elf_output_layout l = {0, 0, {0, 0}};
    if (next < end) {
      placed_piece *pieces = elf_pieces && eo->osec->owner == out ? elf_pieces + npieces : NULL;
      npieces += place_output_sections(eo->osec, next, end, pieces, &l);
      next = end;
    }
    if (elf_piece_end)
      elf_piece_end[o] = npieces;
    if (!eo->osec)
      continue;
    xol_set_section_flags(eo->osec, output_flags_of(eo, &l.flags));
    eo->osec->align_power = l.align;
    xol_set_section_size(eo->osec, l.size);
  }
  if (opts.z_execstack == 0)
    info->non_executable_stack = 1;
  xol_vma start_at = base + (xol_vma)out->target->header_size(out, info);
  /* Room for the loads the library does not allot headers for: the RELRO
     part ends a load of its own; separate code pages take one for the
     headers and one for the data after the code.  */
  int extra_loads = (opts.z_relro ? 1 : 0) + (opts.z_separate_code ? 2 : 0);
  start_at += (xol_vma)extra_loads * (xol_get_arch_size(out) == 64 ? 56 : 32);
  elf_relro r;
  xol_vma relro_page = 0;
  if (opts.z_relro && !xol_link_relocatable(info)) {
    relro_page = xol_emul_get_commonpagesize(out->target->target_name, true);
    if (relro_page == 0)
      relro_page = page;
  }
  elf_assign_addresses(start_at, text_address, relro_page, &r);
  if (info->eh_frame_hdr_kind == 2) {
    int grew = elf_compact_eh_frame_hdr(out, info);
    if (grew < 0)
      return 0;
    if (grew)
      elf_assign_addresses(start_at, text_address, relro_page, &r);
  }
  if (r.end > r.start && relro_page) {
    info->relro_range_start = r.start;
    info->relro_range_end = r.end;
    if (r.end > r.filled && !elf_relro_padding(out, &r))
      return 0;
  }
  return 1;
}

/* The discard step of a link with the compact .eh_frame_hdr, once the code
   has its addresses: the entries are ordered and may gain terminators, so
   the output .eh_frame_hdr is laid out again.  1 when it grew, 0 when not,
   -1 on failure.  */
static int elf_compact_part_after(const asection *a, const asection *b) {
  int ha = !strcmp(a->name, ".eh_frame_hdr"), hb = !strcmp(b->name, ".eh_frame_hdr");
  return ha != hb ? hb : a->out_offset > b->out_offset;
}

static int elf_compact_eh_frame_hdr(xol *out, xol_link_context *info) {
  if (xol_elf_discard_info(out, info) < 0)
    return -1;
  asection *os = elf_out_named(".eh_frame_hdr");
  if (!os)
    return 0;
  size_t n = 0;
  for (xol *in = info->first_input; in; in = in->link_next)
    for (asection *s = in->first_section; s; s = s->next)
      n += s->out_section == os;
  asection **parts = malloc((n ? n : 1) * sizeof *parts);
  if (!parts)
    return -1;
  n = 0;
  for (xol *in = info->first_input; in; in = in->link_next)
    for (asection *s = in->first_section; s; s = s->next)
      if (s->out_section == os)
        parts[n++] = s;
  /* The header first, the rest in the order they were placed in.  */
  for (size_t i = 1; i < n; i++)
    for (size_t j = i; j > 0 && elf_compact_part_after(parts[j - 1], parts[j]); j--) {
      asection *t = parts[j];
      parts[j] = parts[j - 1];
      parts[j - 1] = t;
    }
  xol_vma offset = 0;
  for (size_t i = 0; i < n; i++) {
    offset = align_up(offset, parts[i]->align_power);
    parts[i]->out_offset = offset;
    offset += parts[i]->size;
  }
  free(parts);
  if (offset == os->size)
    return 0;
  xol_set_section_size(os, offset);
  return 1;
}

/* Values of the script symbols once the sections are placed.  */
static void elf_set_script_symbols(xol *out, xol_link_context *info, xol_vma base) {
  asection *first_rw = NULL, *last_code = NULL, *last_data = NULL, *bss = NULL, *last = NULL;
  for (int o = 0; o < nelf_outs; o++) {
    asection *os = elf_outs[o].osec;
    if (!os)
      continue;
    last = os;
    if (elf_outs[o].kind == EK_CODE)
      last_code = os;
    if (elf_outs[o].kind >= EK_RELRO && !first_rw)
      first_rw = os;
    if ((os->flags & SF_HAS_CONTENTS) && elf_outs[o].kind >= EK_RELRO)
      last_data = os;
    if (!strcmp(elf_outs[o].name, ".bss"))
      bss = os;
  }
  xol_vma etext = last_code ? last_code->vma + last_code->size : base;
  xol_vma edata = last_data ? last_data->vma + last_data->size : etext;
  xol_vma end = last ? last->vma + last->size : edata;
  if (bss && bss->vma + bss->size > end)
    end = bss->vma + bss->size;
  xol_elf_set_script_symbol(info, "__ehdr_start", NULL, base);
  xol_elf_set_script_symbol(info, "__executable_start", NULL, base);
  xol_elf_set_script_symbol(info, "etext", NULL, etext);
  xol_elf_set_script_symbol(info, "_etext", NULL, etext);
  xol_elf_set_script_symbol(info, "__etext", NULL, etext);
  xol_elf_set_script_symbol(info, "edata", NULL, edata);
  xol_elf_set_script_symbol(info, "_edata", NULL, edata);
  xol_elf_set_script_symbol(info, "__bss_start", NULL, bss ? bss->vma : edata);
  xol_elf_set_script_symbol(info, "end", NULL, end);
  xol_elf_set_script_symbol(info, "_end", NULL, end);
  static const char *const arrays[][3] = {
      {".init_array", "__init_array_start", "__init_array_end"},
      {".fini_array", "__fini_array_start", "__fini_array_end"},
      {".preinit_array", "__preinit_array_start", "__preinit_array_end"},
      {".rela.iplt", "__rela_iplt_start", "__rela_iplt_end"},
      {".rel.iplt", "__rel_iplt_start", "__rel_iplt_end"}};
  for (int i = 0; i < 5; i++) {
    asection *s = elf_out_named(arrays[i][0]);
    xol_vma at = first_rw ? first_rw->vma : edata;
    xol_elf_set_script_symbol(info, arrays[i][1], s, 0);
    xol_elf_set_script_symbol(info, arrays[i][2], s, s ? s->size : 0);
    if (!s) {
      xol_elf_set_script_symbol(info, arrays[i][1], NULL, at);
      xol_elf_set_script_symbol(info, arrays[i][2], NULL, at);
    }
  }
  asection *tls = elf_out_named(".tdata");
  if (!tls)
    tls = elf_out_named(".tbss");
  xol_elf_set_script_symbol(info, "_TLS_MODULE_BASE_", tls, 0);
  /* The start and the end of their output section.  */
  for (int i = 0; i < nstart_stops; i++) {
    xol_link_entry *h = start_stops[i].h;
    asection *in = start_stops[i].section, *os = elf_out_named(in->name);
    if (!os || in->out_section != os || h->u.def.section != in ||
        (h->kind != link_hash_defined && h->kind != link_hash_weak_defined))
      continue;
    h->u.def.section = os;
    h->u.def.value = start_stops[i].stop ? os->size : 0;
  }
  (void)out;
}

/* Whether NAME is PREFIX, or with OR_MORE PREFIX, a dot and more.  */
static int elf_name_is(const char *name, const char *prefix, int or_more) {
  size_t i = 0;
  for (; prefix[i]; i++)
    if (name[i] != prefix[i])
      return 0;
  return name[i] == 0 || (or_more && name[i] == '.');
}

/* Sections kept whatever references them: the start-up and
   constructor tables and the unwinding tables.  */
/* (Inline: chaining asks it of every section.)  */
__attribute__((always_inline)) static inline int elf_kept_section(const char *name) {
  /* Each kept name starts with '.' and a letter that picks its prefix:
     the name is the prefix or the prefix, a dot and more.  */
  if (name[0] != '.')
    return 0;
  switch (name[1]) {
    case 'i': return elf_name_is(name, ".init", 0) || elf_name_is(name, ".init_array", 1);
    case 'f': return elf_name_is(name, ".fini", 0) || elf_name_is(name, ".fini_array", 1);
    case 'p': return elf_name_is(name, ".preinit_array", 1);
    case 'c': return elf_name_is(name, ".ctors", 1);
    case 'd': return elf_name_is(name, ".dtors", 1);
    case 'j': return elf_name_is(name, ".jcr", 1);
    case 'e': return elf_name_is(name, ".eh_frame", 1);
    default: return 0;
  }
}

/* The start and stop symbols, once and not in a relocatable link; with
   MARK_KEPT the same walk over the names marks the kept sections of a
   collection (a kept name starts with '.', so it is no C identifier).  */
static int elf_define_start_stop(xol *out, xol_link_context *info, int mark_kept) {
  int define = !start_stops_defined++ && !xol_link_relocatable(info);
  if (!define && !mark_kept)
    return 1;
  name_index seen;
  if (!name_index_init(&seen, 16))
    return 0;
  int nnames = 0, ok = 1, cursor = 0;
  for (xol *in = info->first_input; in && ok; in = in->link_next) {
    size_t n;
    uint32_t *keys;
    asection *const *secs = input_sections_keyed(&cursor, in, &n, &keys);
    for (size_t i = 0; ok; i++) {
      /* Most sections were looked at when their inputs were chained.  */
      while (i < n && (keys[i] & (ELF_KEY_NAMED | ELF_KEY_KEPT | ELF_KEY_C_NAME)) == ELF_KEY_NAMED)
        i++;
      if (i == n)
        break;
      uint32_t key = keys[i];
      asection *s = secs[i];
      const char *name = s->name;
      if (!(key & ELF_KEY_NAMED))
        key |= name[0] == '.' ? (elf_kept_section(name) ? ELF_KEY_KEPT : 0)
                              : (c_identifier(name) ? ELF_KEY_C_NAME : 0);
      if (key & ELF_KEY_KEPT) {
        if (mark_kept)
          s->flags |= SF_KEEP;
        continue;
      }
      if (!define || (in->file_flags & XF_DYNAMIC) || !(key & ELF_KEY_C_NAME) ||
          !elf_section_wanted(s) ||
          name_index_add(&seen, s->name, nnames) != nnames)
        continue;
      nnames++;
      for (int stop = 0; stop < 2 && ok; stop++) {
        char buf[512];
        snprintf(buf, sizeof buf, stop ? "__stop_%s" : "__start_%s", s->name);
        xol_link_entry *h = out->target->make_start_stop(info, buf, s);
        if (!h)
          continue;
        start_stop_symbol *grown =
            realloc(start_stops, (size_t)(nstart_stops + 1) * sizeof *start_stops);
        if (!grown) {
          ok = 0;
          break;
        }
        start_stops = grown;
        start_stops[nstart_stops].h = h;
        start_stops[nstart_stops].section = s;
        start_stops[nstart_stops++].stop = stop;
      }
    }
  }
  name_index_free(&seen);
  return ok;
}

/* The steps before the collection: the start and stop symbols, and the
   compact unwinding tables' entries attached to their code; with
   MARK_KEPT the kept sections of the collection too.  */
static int elf_before_collection(xol *out, xol_link_context *info, int mark_kept) {
  static int done;
  if (done++)
    return !mark_kept || elf_define_start_stop(out, info, 1);
  if (!elf_define_start_stop(out, info, mark_kept))
    return 0;
  return info->eh_frame_hdr_kind != 2 || xol_elf_parse_eh_frame_entries(out, info);
}

/* The target's setup of the link: the x86 one merges the program
   properties and makes the GOT and PLT sections; the others merge the
   properties.  */
void elf_setup_gnu_properties(xol *out, xol_link_context *info) {
  const char *name = out->target->target_name;
  if (strstr(name, "i386") || strstr(name, "iamcu"))
    elf_i386_link_setup_gnu_properties(info);
  else if (strstr(name, "x86-64") || strstr(name, "l1om") || strstr(name, "k1om"))
    elf_x86_64_link_setup_gnu_properties(info);
  else
    _xol_elf_link_setup_gnu_properties(info);
}

/* The scan of each input's relocations, once the collection has dropped
   the unused sections, the script's and the start and stop symbols are
   defined (the scan relaxes the references to them) and the .eh_frame
   editing has chosen the fields it writes itself.  */
static int elf_check_relocs(xol_link_context *info) {
  for (xol *in = info->first_input; in; in = in->link_next)
    if (!xol_link_check_relocs(in, info))
      return 0;
  return 1;
}

static xol_gc_root *gc_roots;

/* --gc-sections: the roots are the entry, the -u names and the kept
   sections; the target drops what they do not reach.  */
int elf_collect_garbage(xol *out, xol_link_context *info, const char *entry) {
  int n = 0;
  gc_roots = calloc((size_t)opts.nundefined + 1, sizeof *gc_roots);
  if (!gc_roots)
    return 0;
  if (entry)
    gc_roots[n++].name = entry;
  for (int i = 0; i < opts.nundefined; i++)
    gc_roots[n++].name = opts.undefined[i];
  for (int i = 0; i + 1 < n; i++)
    gc_roots[i].next = &gc_roots[i + 1];
  info->gc_root_symbols = n ? &gc_roots[0] : NULL;
  if (!elf_before_collection(out, info, 1) || !out->target->collect_garbage(out, info))
    return 0;
  /* What the collection removed goes to no output section, as a discarded
     copy does.  */
  int cursor = 0;
  for (xol *in = info->first_input; in; in = in->link_next) {
    size_t n = 0;
    asection *const *secs =
        (in->file_flags & XF_DYNAMIC) ? NULL : input_sections(&cursor, in, &n);
    for (size_t i = 0; i < n; i++)
      if ((secs[i]->flags & SF_EXCLUDE) && !secs[i]->out_section)
        secs[i]->out_section = xol_abs_section_ptr;
  }
  return 1;
}

/* The build-id note: made zero-filled (but for its header) on the first
   object, filled once the output file is written.  */
static asection *build_id_section;

static int make_build_id_note(xol_link_context *info) {
  xol *owner = NULL;
  for (xol *in = info->first_input; in && !owner; in = in->link_next)
    if (in->format == xol_object && !(in->file_flags & XF_DYNAMIC))
      owner = in;
  if (!owner)
    return 0;
  asection *s = xol_make_section_anyway_with_flags(
      owner, ".note.gnu.build-id",
      SF_ALLOC | SF_LOAD | SF_READONLY | SF_DATA | SF_HAS_CONTENTS | SF_IN_MEMORY);
  if (!s)
    return 0;
  size_t size = 16 + ((opts.build_id_size + 3) & ~(size_t)3);
  unsigned char *c = xol_zalloc(owner, size);
  if (!c)
    return 0;
  int big = owner->target->header_order == XOL_ENDIAN_BIG;
  uint32_t words[3] = {4, (uint32_t)opts.build_id_size, 3};
  for (int w = 0; w < 3; w++)
    for (int k = 0; k < 4; k++)
      c[w * 4 + k] = (unsigned char)(words[w] >> (big ? 24 - 8 * k : 8 * k));
  memcpy(c + 12, "GNU", 4);
  s->contents = c;
  s->size = size;
  s->align_power = 2;
  build_id_section = s;
  return 1;
}

static uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

/* One round of each of the four kinds; W is the 16-word window.  */
#define SHA1_W(i) \
  (w[(i) & 15] = rotl32(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
#define SHA1_STEP(f, k, wi)                              \
  do {                                                   \
    uint32_t t = rotl32(a, 5) + (f) + e + (k) + (wi);    \
    e = d, d = c, c = rotl32(b, 30), b = a, a = t;       \
  } while (0)

static void sha1_blocks_plain(uint32_t h[5], const unsigned char *p, size_t nblocks) {
  for (; nblocks; nblocks--, p += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++)
      w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 |
             (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    int i = 0;
    for (; i < 16; i++)
      SHA1_STEP((b & c) | (~b & d), 0x5a827999, w[i]);
    for (; i < 20; i++)
      SHA1_STEP((b & c) | (~b & d), 0x5a827999, SHA1_W(i));
    for (; i < 40; i++)
      SHA1_STEP(b ^ c ^ d, 0x6ed9eba1, SHA1_W(i));
    for (; i < 60; i++)
      SHA1_STEP((b & c) | (b & d) | (c & d), 0x8f1bbcdc, SHA1_W(i));
    for (; i < 80; i++)
      SHA1_STEP(b ^ c ^ d, 0xca62c1d6, SHA1_W(i));
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
}

#undef SHA1_W
#undef SHA1_STEP

#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
#include <cpuid.h>
#include <immintrin.h>
#define SHA1_HAVE_NI 1

/* The blocks through the processor's SHA instructions: each group of four
   rounds takes four message words, the next words come from the four
   before them.  */
__attribute__((target("sha,sse4.1"))) static void sha1_blocks_ni(uint32_t h[5],
                                                                   const unsigned char *p,
                                                                   size_t nblocks) {
  const __m128i swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)h), 0x1b);
  __m128i e0 = _mm_set_epi32((int)h[4], 0, 0, 0);
  for (; nblocks; nblocks--, p += 64) {
    const __m128i abcd_in = abcd, e_in = e0;
    __m128i m[4], e, prev;
    for (int k = 0; k < 4; k++)
      m[k] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 16 * k)), swap);
#define SHA1_NEXT_W(i) \
  (m[(i) & 3] = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(m[(i) & 3], m[((i) + 1) & 3]), \
                                                 m[((i) + 2) & 3]),                                 \
                                   m[((i) + 3) & 3]))
#define SHA1_GROUP(i, f, wi)                  \
  do {                                        \
    e = _mm_sha1nexte_epu32(prev, (wi));      \
    prev = abcd;                              \
    abcd = _mm_sha1rnds4_epu32(abcd, e, (f)); \
  } while (0)
    e = _mm_add_epi32(e0, m[0]);
    prev = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
    SHA1_GROUP(1, 0, m[1]);
    SHA1_GROUP(2, 0, m[2]);
    SHA1_GROUP(3, 0, m[3]);
    SHA1_GROUP(4, 0, SHA1_NEXT_W(4));
    SHA1_GROUP(5, 1, SHA1_NEXT_W(5));
    SHA1_GROUP(6, 1, SHA1_NEXT_W(6));
    SHA1_GROUP(7, 1, SHA1_NEXT_W(7));
    SHA1_GROUP(8, 1, SHA1_NEXT_W(8));
    SHA1_GROUP(9, 1, SHA1_NEXT_W(9));
    SHA1_GROUP(10, 2, SHA1_NEXT_W(10));
    SHA1_GROUP(11, 2, SHA1_NEXT_W(11));
    SHA1_GROUP(12, 2, SHA1_NEXT_W(12));
    SHA1_GROUP(13, 2, SHA1_NEXT_W(13));
    SHA1_GROUP(14, 2, SHA1_NEXT_W(14));
    SHA1_GROUP(15, 3, SHA1_NEXT_W(15));
    SHA1_GROUP(16, 3, SHA1_NEXT_W(16));
    SHA1_GROUP(17, 3, SHA1_NEXT_W(17));
    SHA1_GROUP(18, 3, SHA1_NEXT_W(18));
    SHA1_GROUP(19, 3, SHA1_NEXT_W(19));
#undef SHA1_NEXT_W
#undef SHA1_GROUP
    e0 = _mm_sha1nexte_epu32(prev, e_in);
    abcd = _mm_add_epi32(abcd, abcd_in);
  }
  _mm_storeu_si128((__m128i *)h, _mm_shuffle_epi32(abcd, 0x1b));
  h[4] = (uint32_t)_mm_extract_epi32(e0, 3);
}
#endif

/* NBLOCKS 64-byte blocks into H, through the SHA instructions where the
   processor has them; XOL_LINK_PLAIN_SHA1 in the environment keeps to the
   plain code, so that tests can compare the two.  */
static void sha1_blocks(uint32_t h[5], const unsigned char *p, size_t nblocks) {
#ifdef SHA1_HAVE_NI
  static int have_ni = -1;
  if (have_ni < 0) {
    unsigned a, b, c, d;
    /* SSE4.1 (leaf 1, ecx bit 19) and SHA (leaf 7, ebx bit 29).  */
    have_ni = __get_cpuid(1, &a, &b, &c, &d) && (c >> 19 & 1) &&
              __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b >> 29 & 1);
  }
  if (have_ni && !getenv("XOL_LINK_PLAIN_SHA1")) {
    sha1_blocks_ni(h, p, nblocks);
    return;
  }
#endif
  sha1_blocks_plain(h, p, nblocks);
}

/* The last REST (< 64) bytes of a message of N bytes, padded, into H;
   the digest into OUT.  */
static void sha1_finish(uint32_t h[5], const unsigned char *p, size_t rest, uint64_t n,
                        unsigned char out[20]) {
  unsigned char tail[128] = {0};
  memcpy(tail, p, rest);
  tail[rest] = 0x80;
  size_t len = rest + 9 <= 64 ? 64 : 128;
  uint64_t bits = (uint64_t)n * 8;
  for (int k = 0; k < 8; k++)
    tail[len - 1 - (size_t)k] = (unsigned char)(bits >> (8 * k));
  sha1_blocks(h, tail, len / 64);
  for (int k = 0; k < 20; k++)
    out[k] = (unsigned char)(h[k / 4] >> (24 - 8 * (k % 4)));
}

static uint64_t load64le(const unsigned char *p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

static uint64_t rotl64(uint64_t v, int r) { return v << r | v >> (64 - r); }

/* The 64-bit hash of --build-id=fast, over 64-byte stripes of eight
   little-endian words.  Lane K adds the product of the low and high
   halves of word K xored with its key, and word K ^ 1 as it is; the keys
   move on with every stripe, so that stripes that trade places change the
   sum.  The lanes are mixed with the tail and the length at the end.
   Several gigabytes a second; not meant to resist a chosen collision.  */
static const uint64_t fast_m1 = 0x9e3779b185ebca87ull, fast_m2 = 0xc2b2ae3d27d4eb4full;

typedef struct fast_hash_state {
  uint64_t lane[8];
  uint64_t stripes; /* stripes taken so far */
} fast_hash_state;

static uint64_t fast_key(int k, uint64_t stripe) {
  return (fast_m1 ^ fast_m2 * (uint64_t)(k + 1)) + stripe * fast_m1;
}

static void fast_hash_init(fast_hash_state *st) {
  for (int k = 0; k < 8; k++)
    st->lane[k] = fast_m2 * (uint64_t)(2 * k + 1);
  st->stripes = 0;
}

static void fast_hash_stripes_plain(fast_hash_state *st, const unsigned char *p,
                                    size_t nstripes) {
  for (size_t i = 0; i < nstripes; i++, p += 64) {
    uint64_t w[8];
    for (int k = 0; k < 8; k++)
      w[k] = load64le(p + 8 * k);
    for (int k = 0; k < 8; k++) {
      uint64_t x = w[k] ^ fast_key(k, st->stripes + i);
      st->lane[k] += (x & 0xffffffffu) * (x >> 32) + w[k ^ 1];
    }
  }
  st->stripes += nstripes;
}

#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__)) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define FAST_HASH_HAVE_AVX2 1
/* The same, four lanes to a register, two stripes a turn.  The words
   added as they are go to sums of their own, swapped into place at the
   end (the sums wrap as the lanes do).  */
__attribute__((target("avx2"))) static void fast_hash_stripes_avx2(fast_hash_state *st,
                                                                   const unsigned char *p,
                                                                   size_t nstripes) {
  __m256i lo = _mm256_loadu_si256((const __m256i *)st->lane);
  __m256i hi = _mm256_loadu_si256((const __m256i *)(st->lane + 4));
  __m256i klo = _mm256_set_epi64x((long long)fast_key(3, st->stripes), (long long)fast_key(2, st->stripes),
                                  (long long)fast_key(1, st->stripes), (long long)fast_key(0, st->stripes));
  __m256i khi = _mm256_set_epi64x((long long)fast_key(7, st->stripes), (long long)fast_key(6, st->stripes),
                                  (long long)fast_key(5, st->stripes), (long long)fast_key(4, st->stripes));
  const __m256i step = _mm256_set1_epi64x((long long)fast_m1);
  const __m256i step2 = _mm256_add_epi64(step, step);
  __m256i klo1 = _mm256_add_epi64(klo, step), khi1 = _mm256_add_epi64(khi, step);
  __m256i wsum_lo = _mm256_setzero_si256(), wsum_hi = _mm256_setzero_si256();
  for (const unsigned char *pairs_end = p + (nstripes & ~(size_t)1) * 64; p != pairs_end;
       p += 128) {
    __m256i wlo = _mm256_loadu_si256((const __m256i *)p);
    __m256i whi = _mm256_loadu_si256((const __m256i *)(p + 32));
    __m256i wlo1 = _mm256_loadu_si256((const __m256i *)(p + 64));
    __m256i whi1 = _mm256_loadu_si256((const __m256i *)(p + 96));
    __m256i xlo = _mm256_xor_si256(wlo, klo), xhi = _mm256_xor_si256(whi, khi);
    __m256i xlo1 = _mm256_xor_si256(wlo1, klo1), xhi1 = _mm256_xor_si256(whi1, khi1);
    lo = _mm256_add_epi64(lo, _mm256_mul_epu32(xlo, _mm256_srli_epi64(xlo, 32)));
    hi = _mm256_add_epi64(hi, _mm256_mul_epu32(xhi, _mm256_srli_epi64(xhi, 32)));
    lo = _mm256_add_epi64(lo, _mm256_mul_epu32(xlo1, _mm256_srli_epi64(xlo1, 32)));
    hi = _mm256_add_epi64(hi, _mm256_mul_epu32(xhi1, _mm256_srli_epi64(xhi1, 32)));
    wsum_lo = _mm256_add_epi64(wsum_lo, _mm256_add_epi64(wlo, wlo1));
    wsum_hi = _mm256_add_epi64(wsum_hi, _mm256_add_epi64(whi, whi1));
    klo = _mm256_add_epi64(klo, step2);
    khi = _mm256_add_epi64(khi, step2);
    klo1 = _mm256_add_epi64(klo1, step2);
    khi1 = _mm256_add_epi64(khi1, step2);
  }
  if (nstripes & 1) {
    __m256i wlo = _mm256_loadu_si256((const __m256i *)p);
    __m256i whi = _mm256_loadu_si256((const __m256i *)(p + 32));
    __m256i xlo = _mm256_xor_si256(wlo, klo), xhi = _mm256_xor_si256(whi, khi);
    lo = _mm256_add_epi64(lo, _mm256_mul_epu32(xlo, _mm256_srli_epi64(xlo, 32)));
    hi = _mm256_add_epi64(hi, _mm256_mul_epu32(xhi, _mm256_srli_epi64(xhi, 32)));
    wsum_lo = _mm256_add_epi64(wsum_lo, wlo);
    wsum_hi = _mm256_add_epi64(wsum_hi, whi);
  }
  /* Lane K takes word K ^ 1: the two words of each half trade places.  */
  lo = _mm256_add_epi64(lo, _mm256_shuffle_epi32(wsum_lo, 0x4e));
  hi = _mm256_add_epi64(hi, _mm256_shuffle_epi32(wsum_hi, 0x4e));
  _mm256_storeu_si256((__m256i *)st->lane, lo);
  _mm256_storeu_si256((__m256i *)(st->lane + 4), hi);
  st->stripes += nstripes;
}

static int have_avx2(void) {
  unsigned a, b, c, d;
  /* AVX2 (leaf 7, ebx bit 5), with the system saving the wide registers
     (leaf 1, ecx bit 27; XCR0 bits 1 and 2).  */
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c >> 27 & 1) ||
      !__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b >> 5 & 1))
    return 0;
  unsigned xlo, xhi;
  __asm__("xgetbv" : "=a"(xlo), "=d"(xhi) : "c"(0));
  return (xlo & 6) == 6;
}
#endif

/* NSTRIPES 64-byte stripes into ST, four lanes at once where the
   processor can; XOL_LINK_PLAIN_HASH in the environment keeps to the
   plain code, so that tests can compare the two.  */
static void fast_hash_stripes(fast_hash_state *st, const unsigned char *p, size_t nstripes) {
#ifdef FAST_HASH_HAVE_AVX2
  static int wide = -1;
  if (wide < 0)
    wide = have_avx2() && !getenv("XOL_LINK_PLAIN_HASH");
  if (wide) {
    fast_hash_stripes_avx2(st, p, nstripes);
    return;
  }
#endif
  fast_hash_stripes_plain(st, p, nstripes);
}

static uint64_t fast_mix(uint64_t v) { return rotl64(v * fast_m2, 31) * fast_m1; }

/* The lanes folded with the last REST (< 64) bytes of a message of N.  */
static uint64_t fast_hash_finish(const fast_hash_state *st, const unsigned char *p, size_t rest,
                                 uint64_t n) {
  const uint64_t m1 = fast_m1, m2 = fast_m2;
  uint64_t h = n * m1 ^ m2;
  for (int k = 0; k < 8; k++)
    h = rotl64(h ^ fast_mix(st->lane[k]), 27) * m1 + m2;
  size_t i = 0;
  for (; i + 8 <= rest; i += 8)
    h = rotl64(h ^ fast_mix(load64le(p + i)), 27) * m1 + m2;
  for (; i < rest; i++)
    h = rotl64(h ^ p[i] * m1, 11) * m2;
  h ^= h >> 33;
  h *= m2;
  h ^= h >> 29;
  h *= m1;
  return h ^ (h >> 32);
}

/* Hashes the SIZE bytes of FD into ID (SHA1 when SHA1, else the fast
   hash's 8 bytes) a window at a time: mapping the whole output would add
   its pages to the link's peak.  The window stays in the core's own
   cache between the copy and the hash: with the file's pages the copy
   passes through, a window of a quarter of that cache or more is pushed
   out of it before the hash reads it back (at 256 KiB the reads of a
   100 MB output took four times as long as at 64 KiB).  */
static int hash_output(int fd, uint64_t size, int sha1, unsigned char id[20]) {
  enum { WINDOW = 1 << 16 };
  unsigned char *buf = malloc(WINDOW);
  if (!buf)
    return 0;
  uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  fast_hash_state fast;
  fast_hash_init(&fast);
  int ok = 1;
  for (uint64_t done = 0; ok && done < size;) {
    size_t want = size - done < WINDOW ? (size_t)(size - done) : WINDOW;
    size_t got = 0;
    while (got < want) {
      ssize_t r = pread(fd, buf + got, want - got, (off_t)(done + got));
      if (r <= 0)
        break;
      got += (size_t)r;
    }
    ok = got == want;
    int last = done + want == size;
    /* Every window but the last is whole stripes and blocks.  */
    size_t whole = last ? want & ~(size_t)63 : want;
    if (ok && sha1)
      sha1_blocks(h, buf, whole / 64);
    else if (ok)
      fast_hash_stripes(&fast, buf, whole / 64);
    if (ok && last && sha1) {
      sha1_finish(h, buf + whole, want - whole, size, id);
    } else if (ok && last) {
      uint64_t v = fast_hash_finish(&fast, buf + whole, want - whole, size);
      for (int k = 0; k < 8; k++)
        id[k] = (unsigned char)(v >> (8 * k));
    }
    done += want;
  }
  free(buf);
  return ok;
}

/* Fills the id of the written file at OFFSET: a hash of the file as
   written (id bytes zero), random bytes, or the given bytes.  */
int fill_build_id(const char *path, long offset) {
  int fd = open(path, O_RDWR);
  if (fd < 0)
    return 0;
  unsigned char id[64];
  int ok = 1;
  if (opts.build_id == 1 || opts.build_id == 4) {
    struct stat st;
    ok = fstat(fd, &st) == 0 && st.st_size > 0;
    ok = ok && hash_output(fd, (uint64_t)st.st_size, opts.build_id == 1, id);
  } else if (opts.build_id == 2) {
    FILE *r = fopen("/dev/urandom", "rb");
    ok = r && fread(id, 1, 16, r) == 16;
    if (r)
      fclose(r);
    id[6] = (unsigned char)((id[6] & 0x0f) | 0x40);
    id[8] = (unsigned char)((id[8] & 0x3f) | 0x80);
  } else {
    memcpy(id, opts.build_id_bytes, opts.build_id_size);
  }
  ok = ok && pwrite(fd, id, opts.build_id_size, (off_t)offset + 16) == (ssize_t)opts.build_id_size;
  return close(fd) == 0 && ok;
}

/* Relocatable output keeps each input section's name.  Sections of one
   name share an output section, except the sections of a group (the group
   section and its members), each of which is an output section of its
   own, so that the output keeps the group.  Sections that are not
   allocated (debugging information, .comment, notes) are kept as well.
   Every output section is at address 0.  */
static int relocatable_section_wanted(const asection *s) {
  return !(s->flags & (SF_EXCLUDE | SF_LINKER_CREATED)) && !s->out_section;
}

/* The sections placed in a relocatable output, in input order.  */
static asection **relocatable_placed;
static int nrelocatable_placed, relocatable_placed_cap;

static int place_relocatable_sections(xol *out, xol_link_context *info) {
  size_t count = 0;
  for (xol *in = info->first_input; in; in = in->link_next)
    for (asection *s = in->first_section; s; s = s->next)
      count++;
  name_index by_name;
  asection **outs = malloc((count ? count : 1) * sizeof *outs);
  int ok = name_index_init(&by_name, count) && outs;
  int nouts = 0;
  for (xol *in = info->first_input; in && ok; in = in->link_next)
    for (asection *s = (in->file_flags & XF_DYNAMIC) ? NULL : in->first_section; s && ok;
         s = s->next) {
      if (!relocatable_section_wanted(s))
        continue;
      int grouped = in->target->group_member_test && in->target->group_member_test(in, s);
      asection *os = NULL;
      if (!grouped) {
        int i = name_index_find(&by_name, s->name);
        if (i >= 0)
          os = outs[i];
      }
      if (!os) {
        /* It takes the ELF fields of its first input (type, group, link
           order), which it matches in its flags while they are taken,
           also when the input's contents were made in memory (a merged
           property note).  */
        uint32_t kept = SF_ALLOC | SF_LOAD | SF_READONLY | SF_CODE | SF_DATA | SF_HAS_CONTENTS |
                        SF_THREAD_LOCAL | SF_DEBUGGING | SF_MERGE | SF_STRINGS | SF_GROUP |
                        SF_LINK_ONCE | SF_RELOC;
        os = xol_make_section_anyway_with_flags(out, s->name, s->flags & (kept | SF_IN_MEMORY));
        if (!os || !out->target->init_section_private(in, s, out, os, info) ||
            !xol_set_section_flags(os, s->flags & kept)) {
          ok = 0;
          break;
        }
        os->entity_size = s->entity_size;
        os->align_power = 0;
        os->vma = os->lma = 0;
        if (!grouped)
          name_index_add(&by_name, s->name, nouts);
        outs[nouts++] = os;
      }
      xol_vma at = align_up(os->size, s->align_power);
      s->out_section = os;
      s->out_offset = at;
      ARRAY_PUSH(relocatable_placed, nrelocatable_placed, relocatable_placed_cap, s);
      if (s->align_power > os->align_power)
        os->align_power = s->align_power;
      /* Writable beats read-only; contents beat none.  */
      uint32_t f = os->flags | (s->flags & (SF_ALLOC | SF_LOAD | SF_CODE | SF_DATA |
                                            SF_HAS_CONTENTS | SF_THREAD_LOCAL));
      if (!(s->flags & SF_READONLY))
        f &= ~SF_READONLY;
      /* Code reaches merged data of its own input through section symbols
         and PC-relative addends that can point outside the section, which
         a later link could not map to a piece: allocated sections are
         plain data here.  */
      if (!(s->flags & SF_MERGE) || s->entity_size != os->entity_size || (s->flags & SF_ALLOC))
        f &= ~(SF_MERGE | SF_STRINGS);
      xol_set_section_flags(os, f);
      xol_set_section_size(os, at + s->size);
    }
  name_index_free(&by_name);
  free(outs);
  return ok;
}

/* Sections of the inputs that are not loaded (debugging information,
   .comment, notes) follow the loaded ones at address 0, those of one name
   sharing an output section in input order.  Stack notes only mark the
   inputs; excluded, discarded and collected sections are not copied.  */
static int unloaded_section_wanted(const asection *s) {
  if ((s->flags & (SF_ALLOC | SF_EXCLUDE | SF_LINKER_CREATED | SF_GROUP)) ||
      !(s->flags & SF_HAS_CONTENTS) || s->out_section)
    return 0;
  return strcmp(s->name, ".note.GNU-stack") != 0 && strcmp(s->name, ".note.GNU-split-stack") != 0;
}

/* The sections that are not loaded, in input order, each with the output
   of its name: mapped before the mergeable sections are merged, placed
   after, with the sizes the merging left.  */
static asection **unloaded_in;
static size_t nunloaded_in;

/* Sections the link made that are not loaded (VxWorks' unloaded PLT
   relocations) follow the loaded ones, each in an output of its own.  */
static int linker_unloaded_section(const asection *s) {
  return (s->flags & SF_LINKER_CREATED) && !(s->flags & (SF_ALLOC | SF_EXCLUDE)) &&
         (s->flags & SF_HAS_CONTENTS) && s->size != 0 && !s->out_section;
}

/* Both kinds in input order, gathered by the walk of the second mapping
   (a section not loaded has no output before map_unloaded_sections) and
   kept for the link orders.  */
static asection **unloaded_made;
static int nunloaded_made, unloaded_made_cap, unloaded_in_cap;

static void elf_unloaded_reset(void) {
  free(unloaded_made);
  free(unloaded_in);
  unloaded_made = unloaded_in = NULL;
  nunloaded_made = unloaded_made_cap = unloaded_in_cap = 0;
  nunloaded_in = 0;
}

__attribute__((noinline)) static void elf_unloaded_candidate(asection *s) {
  if (linker_unloaded_section(s)) {
    ARRAY_PUSH(unloaded_made, nunloaded_made, unloaded_made_cap, s);
  } else if (unloaded_section_wanted(s)) {
    int n = (int)nunloaded_in;
    ARRAY_PUSH(unloaded_in, n, unloaded_in_cap, s);
    nunloaded_in = (size_t)n;
  }
}

/* Maps both kinds, the link's own first.  */
static int map_unloaded_sections(xol *out) {
  name_index by_name;
  asection **outs = NULL, **made = unloaded_made;
  int nouts = 0, outs_cap = 0, nmade = nunloaded_made;
  for (int i = 0; i < nmade; i++) {
    asection *s = made[i];
    asection *os = xol_make_section_anyway_with_flags(out, s->name,
                                                      s->flags & (SF_READONLY | SF_HAS_CONTENTS));
    if (!os || !xol_set_section_size(os, s->size)) {
      elf_unloaded_reset();
      return 0;
    }
    os->align_power = s->align_power;
    s->out_section = os;
    s->out_offset = 0;
  }
  int ok = name_index_init(&by_name, 16);
  for (size_t k = 0; k < nunloaded_in && ok; k++) {
    asection *s = unloaded_in[k];
    int i = name_index_find(&by_name, s->name);
    asection *os = i >= 0 ? outs[i] : NULL;
    if (!os) {
      os = xol_make_section_anyway_with_flags(
          out, s->name,
          s->flags & (SF_READONLY | SF_HAS_CONTENTS | SF_DEBUGGING | SF_MERGE | SF_STRINGS));
      if (!os) {
        ok = 0;
        break;
      }
      os->entity_size = s->entity_size;
      os->align_power = 0;
      os->vma = os->lma = 0;
      name_index_add(&by_name, s->name, nouts);
      ARRAY_PUSH(outs, nouts, outs_cap, os);
    }
    s->out_section = os;
    s->out_offset = 0;
  }
  name_index_free(&by_name);
  free(outs);
  return ok;
}

static int place_unloaded_sections(void) {
  int ok = 1;
  for (size_t i = 0; i < nunloaded_in && ok; i++) {
    asection *s = unloaded_in[i], *os = s->out_section;
    /* A merged section all of whose pieces went to earlier ones.  */
    if (s->flags & SF_EXCLUDE)
      continue;
    xol_vma at = align_up(os->size, s->align_power);
    s->out_offset = at;
    if (s->align_power > os->align_power)
      os->align_power = s->align_power;
    /* Strings stay mergeable while every piece is.  */
    if (!(s->flags & SF_MERGE) || s->entity_size != os->entity_size)
      xol_set_section_flags(os, os->flags & ~(SF_MERGE | SF_STRINGS));
    ok = xol_set_section_size(os, at + s->size);
  }
  return ok;
}

/* The link orders of an ELF output: each output section copies its input
   sections in the order of their places in it, sections of one place in
   input order.  They come from the lists of the placement: a list in input
   order places each output's sections in that order already; the sections
   of one output in placement order are sorted where they are not (an
   empty section ahead of an earlier input's at its place, the parts of a
   laid-out-again .eh_frame_hdr).  */
static int placed_piece_after(const placed_piece *a, const placed_piece *b) {
  return a->offset != b->offset ? a->offset > b->offset : a->seq > b->seq;
}

static int compare_placed_pieces(const void *x, const void *y) {
  const placed_piece *a = x, *b = y;
  return placed_piece_after(a, b) ? 1 : placed_piece_after(b, a) ? -1 : 0;
}

/* Sorts the N pieces of LIST (placed_piece_after).  The placement
   gives an output's pieces in the order of their offsets, where only the
   pieces of one offset (empty sections and the piece after them) may be
   out of input order: those runs alone are sorted then.  */
static void sort_placed_pieces(placed_piece *list, size_t n) {
  size_t i = 1;
  while (i < n && !placed_piece_after(&list[i - 1], &list[i]))
    i++;
  if (i >= n)
    return;
  for (; i < n; i++)
    if (list[i].offset < list[i - 1].offset) {
      qsort(list, n, sizeof *list, compare_placed_pieces);
      return;
    }
  for (size_t b = 0; b < n;) {
    size_t e = b + 1;
    while (e < n && list[e].offset == list[b].offset)
      e++;
    if (e - b > 16) {
      qsort(list + b, e - b, sizeof *list, compare_placed_pieces);
    } else {
      for (size_t k = b + 1; k < e; k++) {
        placed_piece p = list[k];
        size_t j = k;
        for (; j > b && list[j - 1].seq > p.seq; j--)
          list[j] = list[j - 1];
        list[j] = p;
      }
    }
    b = e;
  }
}

static int copied_into(const xol *out, const asection *s) {
  return s->out_section && s->out_section->owner == out && !(s->flags & SF_EXCLUDE);
}

static int add_copy_order_of(xol *out, const placed_piece *p) {
  xol_link_order *lo = xol_new_link_order(out, p->out_section);
  if (!lo)
    return 0;
  lo->kind = link_order_section_copy;
  lo->offset = p->offset;
  lo->size = p->size;
  lo->u.section = p->sec;
  return 1;
}

static int add_copy_order(xol *out, asection *s) {
  placed_piece p = {s->out_offset, 0, s, s->out_section, s->size};
  return add_copy_order_of(out, &p);
}

static int add_copy_orders_in_input_order(xol *out, asection **list, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (copied_into(out, list[i]) && !add_copy_order(out, list[i]))
      return 0;
  return 1;
}

static int make_elf_link_orders(xol *out) {
  int ok = 1;
  placed_piece *pieces = NULL;
  size_t cap = 0, next = 0;
  size_t next_piece = 0;
  for (int o = 0; o < nelf_outs && ok && elf_placed; o++) {
    size_t end = elf_bucket_end[(size_t)o * 6 + 5], n = 0;
    placed_piece *list;
    /* The placement's pieces stand unless the output was dropped since
       (empty dynamic sections are).  */
    asection *os = elf_outs[o].osec;
    if (elf_pieces && !(os && (os->flags & SF_EXCLUDE))) {
      list = elf_pieces + next_piece;
      n = elf_piece_end[o] - next_piece;
      next = end;
    } else {
      if (end - next > cap) {
        cap = end - next;
        free(pieces);
        pieces = malloc(cap * sizeof *pieces);
        if (!pieces) {
          ok = 0;
          break;
        }
      }
      for (; next < end; next++) {
        asection *s = elf_placed[next];
        if (next + 16 < elf_nplaced)
          prefetch_placed(elf_placed[next + 16]);
        if (!copied_into(out, s))
          continue;
        placed_piece p = {s->out_offset, elf_placed_seq[next], s, s->out_section, s->size};
        pieces[n++] = p;
      }
      list = pieces;
    }
    if (elf_piece_end)
      next_piece = elf_piece_end[o];
    sort_placed_pieces(list, n);
    for (size_t i = 0; i < n && ok; i++)
      ok = add_copy_order_of(out, &list[i]);
  }
  free(pieces);
  ok = ok && add_copy_orders_in_input_order(out, unloaded_made, (size_t)nunloaded_made) &&
       add_copy_orders_in_input_order(out, unloaded_in, nunloaded_in) &&
       add_copy_orders_in_input_order(out, relocatable_placed, (size_t)nrelocatable_placed);
  elf_placed_free();
  elf_unloaded_reset();
  free(relocatable_placed);
  relocatable_placed = NULL;
  nrelocatable_placed = relocatable_placed_cap = 0;
  return ok;
}

static int elf_place(xol *out, xol_link_context *info, xol_vma *base_out,
                     const xol_vma *text_address);

int elf_prepare(xol *out, xol_link_context *info, xol_vma *base_out,
                const xol_vma *text_address) {
  int ok = elf_place(out, info, base_out, text_address) && make_elf_link_orders(out);
  release_input_sections();
  return ok;
}

static int elf_place(xol *out, xol_link_context *info, xol_vma *base_out,
                     const xol_vma *text_address) {
  if (xol_link_relocatable(info)) {
    /* Relocatable output: no linker-made sections or symbols, and every
       output section at address 0.  */
    *base_out = 0;
    return elf_check_relocs(info) && _xol_elf_size_group_sections(info) &&
           place_relocatable_sections(out, info);
  }
  if (!elf_before_collection(out, info, 0) || !elf_define_script_symbols(out, info))
    return 0;
  /* The compact unwinding tables are ordered by the addresses of their
     code: their discard step waits for the placement.  */
  if (info->eh_frame_hdr_kind != 2 && xol_elf_discard_info(out, info) < 0)
    return 0;
  if (!elf_check_relocs(info))
    return 0;
  asection *interp = NULL;
  if (!xol_elf_stack_segment_size(out, info, "__stacksize", 0) || !map_elf_sections(out, info))
    return 0;
  _xol_elf_tls_setup(out, info);
  if (!xol_elf_size_dynamic_sections(out, opts.soname, opts.rpath, NULL, NULL, NULL, NULL,
                                     info, &interp))
    return 0;
  if (interp) {
    const char *name = opts.dynamic_linker ? opts.dynamic_linker
                       : !strcmp(out->target->target_name, "elf32-i386")
                           ? "/lib/ld-linux.so.2"
                           : "/lib64/ld-linux-x86-64.so.2";
    interp->size = strlen(name) + 1;
    interp->contents = (unsigned char *)name;
  }
  if (opts.build_id && !make_build_id_note(info))
    return 0;
  if (!map_elf_sections(out, info))
    return 0;
  /* No walk over the inputs' sections follows: their runs go, before the
     merging and the placement ask for memory of their own.  */
  release_input_sections();
  if (!xol_elf_size_dynsym_hash_dynstr(out, info))
    return 0;
  /* Every section knows its output now: equal constants and strings of
     the outputs' mergeable sections are kept once.  */
  if (!map_unloaded_sections(out) ||
      (!opts.traditional_format && !out->target->merge_mergeable(out, info)))
    return 0;
  xol_vma base = xol_link_pic(info) ? 0 : 0x400000;
  *base_out = base;
  if (!place_elf_sections(out, info, base, text_address) ||
      !_xol_elf_strip_zero_sized_dynamic_sections(info) || !place_unloaded_sections())
    return 0;
  elf_set_script_symbols(out, info, base);
  return 1;
}

/* ------------------------------------------------------------------ */

long elf_build_id_offset(void) {
  if (build_id_section && build_id_section->out_section)
    return (long)(build_id_section->out_section->contents_pos +
                  (xol_file_ptr)build_id_section->out_offset);
  return -1;
}

/* The libraries that the DT_NEEDED search loaded.  */
static xol **needed_loaded;
static int nneeded_loaded, needed_loaded_cap;

/* Whether a shared input of the link, or a library loaded for one, is the
   library NAME (by its DT_NEEDED name, or by its file's name).  */
static int library_given(const char *name) {
  for (int i = 0; i < nlinputs + nneeded_loaded; i++) {
    xol *d = i < nlinputs ? linputs[i].d : needed_loaded[i - nlinputs];
    if (d->format != xol_object || !(d->file_flags & XF_DYNAMIC))
      continue;
    const char *dt = xol_elf_get_dt_soname(d);
    const char *base = strrchr(d->file_name, '/');
    base = base ? base + 1 : d->file_name;
    if ((dt && !strcmp(dt, name)) || !strcmp(base, name) || !strcmp(d->file_name, name))
      return 1;
  }
  return 0;
}

/* The file of needed library NAME: NAME itself when it has a '/', else
   in the -L directories, the run paths of the library that needs it, and
   that library's own directory.  */
static char *find_needed(const char *name, xol *by, needed_list *runpaths) {
  if (strchr(name, '/'))
    return access(name, R_OK) == 0 ? xstrdup(name) : NULL;
  char path[4096];
  for (int i = 0; i < opts.nsearch; i++) {
    snprintf(path, sizeof path, "%s/%s", opts.search_dirs[i], name);
    if (access(path, R_OK) == 0)
      return xstrdup(path);
  }
  for (needed_list *r = runpaths; r; r = r->next) {
    if (r->by != by || !r->name)
      continue;
    const char *p = r->name;
    while (*p) {
      size_t n = strcspn(p, ":");
      snprintf(path, sizeof path, "%.*s/%s", (int)n, p, name);
      if (n && access(path, R_OK) == 0)
        return xstrdup(path);
      p += n;
      if (*p == ':')
        p++;
    }
  }
  const char *slash = strrchr(by->file_name, '/');
  if (slash) {
    snprintf(path, sizeof path, "%.*s/%s", (int)(slash - by->file_name), by->file_name, name);
    if (access(path, R_OK) == 0)
      return xstrdup(path);
  }
  return NULL;
}

int elf_load_needed(xol *out, xol_link_context *info, int (*add)(xol *d, xol_link_context *info)) {
  if (!opts.dt_needed_search || info->link_table->table_type != XOL_ELF_LINK_TABLE ||
      xol_link_relocatable(info))
    return 1;
  /* A library loaded for another's DT_NEEDED entry; without
     --copy-dt-needed-entries a regular reference to it is an error.  */
  unsigned lib_class = opts.dt_needed_search == 1 ? 2 : 2 | 8;
  int again = 1;
  while (again) {
    again = 0;
    for (needed_list *n = xol_elf_get_needed_list(out, info); n; n = n->next) {
      if (!n->name || library_given(n->name))
        continue;
      char *path = find_needed(n->name, n->by, xol_elf_get_runpath_list(out, info));
      if (!path)
        continue;
      xol *d = xol_openr(path, NULL);
      if (!d || !xol_check_format(d, xol_object) || !(d->file_flags & XF_DYNAMIC)) {
        if (d)
          xol_close(d);
        free(path);
        continue;
      }
      keep_path(path);
      ARRAY_PUSH(needed_loaded, nneeded_loaded, needed_loaded_cap, d);
      xol_elf_set_dyn_lib_class(d, lib_class);
      if (!add(d, info)) {
        link_error("%s: %s", d->file_name, xol_errmsg(xol_get_error()));
        return 0;
      }
      /* Its own DT_NEEDED entries joined the list.  */
      again = 1;
      break;
    }
  }
  return 1;
}

void elf_free(void) {
  for (int i = 0; i < nneeded_loaded; i++)
    xol_close(needed_loaded[i]);
  free(needed_loaded);
  needed_loaded = NULL;
  nneeded_loaded = 0;
  elf_unloaded_reset();
  elf_placed_free();
  free(relocatable_placed);
  free(elf_outs);
  free(elf_made);
  free(gc_roots);
  free(start_stops);
  xol_section_already_linked_table_free();
}
