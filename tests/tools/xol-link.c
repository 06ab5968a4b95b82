/* xol-link: a small link editor over the library's public interface, the
   test harness of the linkers.  It takes ld.lld's spelling for each option
   it has, so that one argument list drives both linkers.

   It fills the link context and the callbacks, creates the link table
   through the output's target, adds the inputs' symbols (pulling archive
   members), places input sections into output sections by the built-in
   rules of place_sections(), assigns addresses, builds the link orders and
   runs the final link.

   usage: xol-link [options] FILE...  (see the option table below)  */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "xol.h"

static const char *prog = "xol-link";

/* ------------------------------------------------------------------ */
/* Options.                                                            */

enum input_kind { INPUT_FILE, INPUT_LIBRARY };

typedef struct input_arg {
  enum input_kind kind;
  const char *name;
} input_arg;

typedef struct link_options {
  const char *output;
  const char *entry;
  const char *oformat;
  const char *emulation;
  xol_vma text_address;
  int text_address_set;
  const char **search_dirs;
  int nsearch;
  const char **undefined;  /* -u: names to start as undefined */
  int nundefined;
  const char **wrapped;    /* --wrap */
  int nwrapped;
  input_arg *inputs;
  int ninputs;
} link_options;

static void *grow(void *array, int count, size_t size) {
  void *p = realloc(array, (size_t)(count + 1) * size);
  if (!p) {
    fprintf(stderr, "%s: out of memory\n", prog);
    exit(1);
  }
  return p;
}

static void push_string(const char ***list, int *count, const char *value) {
  *list = grow(*list, *count, sizeof **list);
  (*list)[(*count)++] = value;
}

static int parse_address(const char *text, xol_vma *out) {
  char *end;
  const char *p = text;
  int base = 16;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
    p += 2;
  if (!*p)
    return 0;
  *out = strtoull(p, &end, base);
  return *end == '\0';
}

static int opt_output(link_options *o, const char *v) { o->output = v; return 1; }
static int opt_entry(link_options *o, const char *v) { o->entry = v; return 1; }
static int opt_oformat(link_options *o, const char *v) { o->oformat = v; return 1; }
static int opt_emulation(link_options *o, const char *v) { o->emulation = v; return 1; }
static int opt_search(link_options *o, const char *v) {
  push_string(&o->search_dirs, &o->nsearch, v);
  return 1;
}
static int opt_library(link_options *o, const char *v) {
  o->inputs = grow(o->inputs, o->ninputs, sizeof *o->inputs);
  o->inputs[o->ninputs].kind = INPUT_LIBRARY;
  o->inputs[o->ninputs++].name = v;
  return 1;
}
static int opt_text(link_options *o, const char *v) {
  o->text_address_set = 1;
  return parse_address(v, &o->text_address);
}
static int opt_undefined(link_options *o, const char *v) {
  push_string(&o->undefined, &o->nundefined, v);
  return 1;
}
static int opt_wrap(link_options *o, const char *v) {
  push_string(&o->wrapped, &o->nwrapped, v);
  return 1;
}

typedef struct option_spec {
  const char *spelling;  /* a value follows as "=V", as the next argument,
                            or, for one-letter options, joined ("-LV") */
  int (*handle)(link_options *o, const char *value);
  const char *help;
} option_spec;

/* Every option the harness has; add rows here.  */
static const option_spec option_table[] = {
    {"-o", opt_output, "output file"},
    {"-e", opt_entry, "entry symbol"},
    {"--entry", opt_entry, "entry symbol"},
    {"-L", opt_search, "library search directory"},
    {"-l", opt_library, "library libNAME.a from the search directories"},
    {"-Ttext", opt_text, "address of .text (hexadecimal)"},
    {"-m", opt_emulation, "emulation (elf_x86_64, elf_i386, elf32_x86_64)"},
    {"--oformat", opt_oformat, "output target (binary, ihex, srec, elf64-little, ...)"},
    {"-u", opt_undefined, "start with NAME undefined"},
    {"--undefined", opt_undefined, "start with NAME undefined"},
    {"--wrap", opt_wrap, "wrap references to NAME"},
};

static void usage(void) {
  fprintf(stderr, "usage: %s [options] FILE...\n", prog);
  for (size_t i = 0; i < sizeof option_table / sizeof *option_table; i++)
    fprintf(stderr, "  %-12s %s\n", option_table[i].spelling, option_table[i].help);
  exit(2);
}

static void parse_args(link_options *o, int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (arg[0] != '-' || arg[1] == '\0') {
      o->inputs = grow(o->inputs, o->ninputs, sizeof *o->inputs);
      o->inputs[o->ninputs].kind = INPUT_FILE;
      o->inputs[o->ninputs++].name = arg;
      continue;
    }
    const option_spec *match = NULL;
    const char *value = NULL;
    for (size_t k = 0; k < sizeof option_table / sizeof *option_table && !match; k++) {
      const option_spec *s = &option_table[k];
      size_t n = strlen(s->spelling);
      if (strncmp(arg, s->spelling, n) != 0)
        continue;
      if (arg[n] == '\0') {
        if (i + 1 >= argc) {
          fprintf(stderr, "%s: %s needs a value\n", prog, arg);
          exit(2);
        }
        match = s;
        value = argv[++i];
      } else if (arg[n] == '=') {
        match = s;
        value = arg + n + 1;
      } else if (n == 2) {
        match = s;
        value = arg + n;
      }
    }
    if (!match) {
      fprintf(stderr, "%s: unknown option %s\n", prog, arg);
      usage();
    }
    if (!match->handle(o, value)) {
      fprintf(stderr, "%s: bad value for %s: %s\n", prog, match->spelling, value);
      exit(2);
    }
  }
  if (!o->output || o->ninputs == 0)
    usage();
}

/* ------------------------------------------------------------------ */
/* Messages and callbacks.                                             */

static int link_errors;

/* Prints FMT with the link editor's directives: %P program, %F fatal,
   %X error, %E the library's last error, %V/%W/%v an address, %pA a
   section, %pB a descriptor, %pR a relocation, %pT a symbol name; the
   rest as printf.  Returns whether "%F" was seen.  */
static int vprint_message(FILE *f, const char *fmt, va_list ap) {
  int fatal = 0;
  for (const char *p = fmt; *p; p++) {
    if (*p != '%') {
      fputc(*p, f);
      continue;
    }
    p++;
    switch (*p) {
      case '%': fputc('%', f); continue;
      case 'P': fputs(prog, f); continue;
      case 'F': fatal = 1; link_errors++; continue;
      case 'X': link_errors++; continue;
      case 'E': fputs(xol_errmsg(xol_get_error()), f); continue;
      case 'V': case 'W': case 'v':
        fprintf(f, "0x%llx", (unsigned long long)va_arg(ap, xol_vma));
        continue;
      case 'p': {
        p++;
        void *ptr = va_arg(ap, void *);
        if (*p == 'A') {
          asection *s = ptr;
          fputs(s && s->name ? s->name : "(null)", f);
        } else if (*p == 'B') {
          xol *d = ptr;
          if (!d)
            fputs("(null)", f);
          else if (d->container)
            fprintf(f, "%s(%s)", d->container->file_name, d->file_name);
          else
            fputs(d->file_name, f);
        } else if (*p == 'R') {
          xol_reloc_entry *r = ptr;
          fputs(r && r->howto && r->howto->name ? r->howto->name : "?", f);
        } else if (*p == 'T') {
          fputs(ptr ? (const char *)ptr : "(null)", f);
        } else {
          fprintf(f, "%p", ptr);
          if (*p == '\0')
            return fatal;
        }
        continue;
      }
      default:
        break;
    }
    /* A printf conversion: copy its spec and print one argument.  */
    char spec[32] = "%";
    size_t n = 1;
    int longs = 0;
    while (*p && strchr("#0- +.0123456789lhz", *p) && n < sizeof spec - 2) {
      if (*p == 'l' || *p == 'z')
        longs++;
      spec[n++] = *p++;
    }
    if (!*p)
      break;
    spec[n++] = *p;
    spec[n] = '\0';
    switch (*p) {
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c':
        if (longs >= 2)
          fprintf(f, spec, va_arg(ap, long long));
        else if (longs == 1)
          fprintf(f, spec, va_arg(ap, long));
        else
          fprintf(f, spec, va_arg(ap, int));
        break;
      case 's': fprintf(f, spec, va_arg(ap, const char *)); break;
      default: fputs(spec, f); break;
    }
  }
  return fatal;
}

static void einfo(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int fatal = vprint_message(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
  if (fatal)
    exit(1);
}

static void info_message(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprint_message(stdout, fmt, ap);
  va_end(ap);
}

/* The output's error handler: the library's own messages.  */
static void library_message(const char *fmt, va_list ap) {
  fprintf(stderr, "%s: ", prog);
  vprint_message(stderr, fmt, ap);
  fputc('\n', stderr);
}

static void chain_input(xol_link_context *info, xol *d) {
  d->link_next = NULL;
  *info->input_tail = d;
  info->input_tail = (xol **)&d->link_next;
}

static bool cb_include(xol_link_context *info, xol *member, const char *name, xol **repl) {
  *repl = member;
  chain_input(info, member);
  return true;
}

static const char *entry_name(xol_link_entry *h) { return h ? h->root.key : "?"; }

static void cb_multiple(xol_link_context *info, xol_link_entry *h, xol *d, asection *sec,
                        xol_vma value) {
  einfo("%X%P: duplicate symbol: %s in %pB\n", entry_name(h), d);
}
static void cb_common(xol_link_context *info, xol_link_entry *h, xol *d, int kind,
                      xol_vma size) {}
static void cb_set(xol_link_context *info, xol_link_entry *h, xol_reloc_code code, xol *d,
                   asection *sec, xol_vma value) {}
static void cb_constructor(xol_link_context *info, bool ctor, const char *name, xol *d,
                           asection *sec, xol_vma value) {}
static void cb_warning(xol_link_context *info, const char *text, const char *name, xol *d,
                       asection *sec, xol_vma addr) {
  einfo("%P: warning: %pB: %s\n", d, text);
}
static void cb_undefined(xol_link_context *info, const char *name, xol *d, asection *sec,
                         xol_vma addr, bool is_error) {
  einfo(is_error ? "%X%P: undefined symbol: %s\n>>> referenced by %pB:(%pA+%V)\n"
                 : "%P: warning: undefined symbol: %s\n>>> referenced by %pB:(%pA+%V)\n",
        name, d, sec, addr);
}
static void cb_overflow(xol_link_context *info, xol_link_entry *h, const char *name,
                        const char *kind, xol_vma addend, xol *d, asection *sec,
                        xol_vma addr) {
  einfo("%X%P: %pB:(%pA+%V): relocation %s out of range: references %s\n", d, sec, addr, kind,
        name ? name : "?");
}
static void cb_dangerous(xol_link_context *info, const char *msg, xol *d, asection *sec,
                         xol_vma addr) {
  einfo("%X%P: %pB:(%pA+%V): dangerous relocation: %s\n", d, sec, addr, msg);
}
static void cb_unattached(xol_link_context *info, const char *name, xol *d, asection *sec,
                          xol_vma addr) {
  einfo("%X%P: reloc refers to symbol `%s' which is not being output\n", name);
}
static bool cb_notice(xol_link_context *info, xol_link_entry *h, xol_link_entry *inh, xol *d,
                      asection *sec, xol_vma value, uint32_t flags) {
  return true;
}

static const xol_linker_callbacks callbacks = {
    cb_include,  cb_multiple,  cb_common,    cb_set,        cb_constructor, cb_warning,
    cb_undefined, cb_overflow, cb_dangerous, cb_unattached, cb_notice,      einfo,
    info_message, info_message, NULL,        NULL,          NULL,
};

/* ------------------------------------------------------------------ */
/* Placement: every rule of which input sections go where.             */

typedef struct placement_rule {
  const char *output;
  const char *const *patterns[2];  /* groups, each placed in input order */
} placement_rule;

static const char *const text_in[] = {".text", ".text.*", NULL};
static const char *const rodata_in[] = {".rodata", ".rodata.*", NULL};
static const char *const data_in[] = {".data", ".data.*", NULL};
static const char *const bss_in[] = {".bss", ".bss.*", NULL};
static const char *const common_in[] = {"COMMON", NULL};

/* What a default link script does for outputs without segments: .text,
   .rodata, .data and .bss in this order from the -Ttext address.  */
static const placement_rule rules[] = {
    {".text", {text_in, NULL}},
    {".rodata", {rodata_in, NULL}},
    {".data", {data_in, NULL}},
    {".bss", {bss_in, common_in}},
};

static int name_matches(const char *pattern, const char *name) {
  size_t n = strlen(pattern);
  if (n && pattern[n - 1] == '*')
    return strncmp(pattern, name, n - 1) == 0;
  return strcmp(pattern, name) == 0;
}

static int in_group(const char *const *group, const char *name) {
  for (; group && *group; group++)
    if (name_matches(*group, name))
      return 1;
  return 0;
}

static xol_vma align_up(xol_vma v, unsigned power) {
  xol_vma a = (xol_vma)1 << power;
  return (v + a - 1) & ~(a - 1);
}

/* Gaps in code are filled with the trap instruction, as ld.lld does.  */
static unsigned char code_fill[1] = {0xcc};

static int place_sections(xol *out, xol_link_context *info, xol_vma start) {
  xol_vma address = start;
  for (size_t r = 0; r < sizeof rules / sizeof *rules; r++) {
    const placement_rule *rule = &rules[r];
    asection *osec = NULL;
    xol_vma offset = 0, gap_from = 0;
    unsigned out_align = 0;
    uint32_t flags = 0;
    for (int g = 0; g < 2 && rule->patterns[g]; g++)
      for (xol *in = info->first_input; in; in = in->link_next)
        for (asection *s = in->first_section; s; s = s->next) {
          if (s->out_section || !(s->flags & SF_ALLOC) || !in_group(rule->patterns[g], s->name))
            continue;
          if (!osec) {
            osec = xol_make_section(out, rule->output);
            if (!osec) {
              fprintf(stderr, "%s: cannot make %s: %s\n", prog, rule->output,
                      xol_errmsg(xol_get_error()));
              return 0;
            }
          }
          xol_vma at = align_up(offset, s->align_power);
          s->out_section = osec;
          s->out_offset = at;
          offset = at + s->size;
          if (s->align_power > out_align)
            out_align = s->align_power;
          flags |= s->flags & (SF_ALLOC | SF_LOAD | SF_READONLY | SF_CODE | SF_DATA |
                               SF_HAS_CONTENTS);
          /* Only sections with contents are copied.  */
          if (!(s->flags & SF_HAS_CONTENTS))
            continue;
          if (at > gap_from && (s->flags & SF_CODE)) {
            xol_link_order *fill = xol_new_link_order(out, osec);
            if (!fill)
              return 0;
            fill->kind = link_order_fill;
            fill->offset = gap_from;
            fill->size = at - gap_from;
            fill->u.fill.size = 1;
            fill->u.fill.data = code_fill;
          }
          xol_link_order *lo = xol_new_link_order(out, osec);
          if (!lo)
            return 0;
          lo->kind = link_order_section_copy;
          lo->offset = at;
          lo->size = s->size;
          lo->u.section = s;
          gap_from = offset;
        }
    if (!osec)
      continue;
    address = align_up(address, out_align);
    osec->vma = osec->lma = address;
    osec->align_power = out_align;
    xol_set_section_flags(osec, flags);
    xol_set_section_size(osec, offset);
    address += offset;
  }
  return 1;
}

/* ------------------------------------------------------------------ */
/* The link.                                                           */

static const char *target_of_emulation(const char *m) {
  static const struct { const char *emulation, *target; } table[] = {
      {"elf_x86_64", "elf64-x86-64"},
      {"elf32_x86_64", "elf32-x86-64"},
      {"elf_i386", "elf32-i386"},
  };
  for (size_t i = 0; i < sizeof table / sizeof *table; i++)
    if (strcmp(table[i].emulation, m) == 0)
      return table[i].target;
  return NULL;
}

static xol *open_input(const char *path) {
  xol *d = xol_openr(path, NULL);
  if (!d) {
    fprintf(stderr, "%s: cannot open %s: %s\n", prog, path, xol_errmsg(xol_get_error()));
    return NULL;
  }
  if (!xol_check_format(d, xol_object) && !xol_check_format(d, xol_archive)) {
    fprintf(stderr, "%s: %s: %s\n", prog, path, xol_errmsg(xol_get_error()));
    xol_close(d);
    return NULL;
  }
  return d;
}

static char *find_library(const link_options *o, const char *name) {
  for (int i = 0; i < o->nsearch; i++) {
    size_t n = strlen(o->search_dirs[i]) + strlen(name) + 8;
    char *path = malloc(n);
    if (!path)
      return NULL;
    snprintf(path, n, "%s/lib%s.a", o->search_dirs[i], name);
    FILE *f = fopen(path, "rb");
    if (f) {
      fclose(f);
      return path;
    }
    free(path);
  }
  return NULL;
}

static int add_symbols(xol *d, xol_link_context *info) {
  /* A generic table takes the generic adder; a linker's own table the
     input's adder.  */
  if (info->link_table->table_type == XOL_GENERIC_LINK_TABLE)
    return _xol_generic_link_add_symbols(d, info);
  return d->target->add_link_symbols(d, info);
}

/* Defines the commons in input order, as the inputs gave them.  */
static int define_commons(xol *out, xol_link_context *info) {
  for (xol *in = info->first_input; in; in = in->link_next) {
    if (!xol_generic_link_read_symbols(in))
      return 0;
    for (uint32_t i = 0; i < in->symbol_count; i++) {
      asymbol *s = in->output_symbols[i];
      if (!s || !s->section || !(s->section->flags & SF_IS_COMMON))
        continue;
      xol_link_entry *h = xol_link_hash_lookup(info->link_table, s->name, false, false, true);
      if (!h || h->kind != link_hash_common || h->u.c.p->section->owner != in)
        continue;
      /* As with adding: a generic table takes the generic service.  */
      bool ok = info->link_table->table_type == XOL_GENERIC_LINK_TABLE
                    ? xol_generic_define_common_symbol(out, info, h)
                    : out->target->allocate_common(out, info, h);
      if (!ok)
        return 0;
    }
  }
  return 1;
}

static int fail(const char *what) {
  fprintf(stderr, "%s: %s: %s\n", prog, what, xol_errmsg(xol_get_error()));
  return 1;
}

/* Kept in globals: everything stays reachable until the process ends.  */
static link_options opts;
static xol **inputs;
static char **library_paths;
static int nlibrary_paths;

int main(int argc, char **argv) {
  parse_args(&opts, argc, argv);
  xol_init();
  xol_set_error_program_name(prog);
  xol_set_error_handler(library_message);

  const char *target = opts.oformat;
  if (!target && opts.emulation) {
    target = target_of_emulation(opts.emulation);
    if (!target) {
      fprintf(stderr, "%s: unknown emulation %s\n", prog, opts.emulation);
      return 2;
    }
  }

  xol_link_context info;
  memset(&info, 0, sizeof info);
  info.output_kind = XOL_OUTPUT_PDE;
  info.callback_table = &callbacks;
  info.input_tail = &info.first_input;

  /* Inputs, in command-line order.  */
  inputs = calloc((size_t)opts.ninputs + 1, sizeof *inputs);
  for (int i = 0; i < opts.ninputs; i++) {
    const char *path = opts.inputs[i].name;
    char *found = NULL;
    if (opts.inputs[i].kind == INPUT_LIBRARY) {
      found = find_library(&opts, path);
      if (!found) {
        fprintf(stderr, "%s: unable to find library -l%s\n", prog, path);
        return 1;
      }
      push_string((const char ***)&library_paths, &nlibrary_paths, found);
      path = found;
    }
    inputs[i] = open_input(path);
    if (!inputs[i])
      return 1;
  }

  if (!target)
    target = inputs[0]->target->target_name;
  xol *out = xol_openw(opts.output, target);
  if (!out || !xol_set_format(out, xol_object)) {
    fprintf(stderr, "%s: cannot create %s: %s\n", prog, opts.output, xol_errmsg(xol_get_error()));
    return 1;
  }
  info.output_file = out;
  /* An executable, paged when the format has pages.  */
  xol_set_file_flags(out, (XF_EXECUTABLE | XF_DEMAND_PAGED) & out->target->allowed_file_flags);
  xol_set_arch_info(out, xol_get_arch_info(inputs[0]));
  info.big_endian_output = out->target->data_order == XOL_ENDIAN_BIG;

  info.link_table = out->target->new_link_table(out);
  if (!info.link_table) {
    fprintf(stderr, "%s: %s: cannot link to this target: %s\n", prog, target,
            xol_errmsg(xol_get_error()));
    return 1;
  }

  xol_hash_table wrap_names;
  if (opts.nwrapped) {
    if (!xol_hash_table_init(&wrap_names, xol_hash_newfunc, sizeof(xol_hash_node)))
      return 1;
    for (int i = 0; i < opts.nwrapped; i++)
      xol_hash_lookup(&wrap_names, opts.wrapped[i], true, true);
    info.wrap_names = &wrap_names;
  }

  for (int i = 0; i < opts.nundefined; i++) {
    xol_link_entry *h =
        xol_link_hash_lookup(info.link_table, opts.undefined[i], true, true, false);
    if (!h)
      return 1;
    if (h->kind == link_hash_new) {
      h->kind = link_hash_undefined;
      h->u.undef.owner = NULL;
      xol_link_add_undef(info.link_table, h);
    }
  }
  if (opts.entry) {
    xol_link_entry *h = xol_link_hash_lookup(info.link_table, opts.entry, true, true, false);
    if (h && h->kind == link_hash_new) {
      h->kind = link_hash_undefined;
      xol_link_add_undef(info.link_table, h);
    }
  }

  for (int i = 0; i < opts.ninputs; i++) {
    xol *d = inputs[i];
    if (d->format == xol_object)
      chain_input(&info, d);
    if (!add_symbols(d, &info)) {
      fprintf(stderr, "%s: %s: %s\n", prog, d->file_name, xol_errmsg(xol_get_error()));
      return 1;
    }
  }

  if (!define_commons(out, &info))
    return fail("cannot define the common symbols");
  if (!place_sections(out, &info, opts.text_address_set ? opts.text_address : 0))
    return fail("cannot place the sections");

  if (opts.entry) {
    xol_link_entry *h = xol_link_hash_lookup(info.link_table, opts.entry, false, false, true);
    if (h && (h->kind == link_hash_defined || h->kind == link_hash_weak_defined) &&
        h->u.def.section->out_section)
      xol_set_start_address(out, h->u.def.value + h->u.def.section->out_offset +
                                     h->u.def.section->out_section->vma);
  }

  if (!out->target->link_final(out, &info)) {
    fprintf(stderr, "%s: final link failed: %s\n", prog, xol_errmsg(xol_get_error()));
    return 1;
  }
  if (link_errors)
    return 1;
  if (!xol_close(out)) {
    fprintf(stderr, "%s: cannot write %s: %s\n", prog, opts.output,
            xol_errmsg(xol_get_error()));
    return 1;
  }
  for (int i = 0; i < opts.ninputs; i++)
    xol_close(inputs[i]);
  if (opts.nwrapped)
    xol_hash_table_free(&wrap_names);
  free(inputs);
  for (int i = 0; i < nlibrary_paths; i++)
    free(library_paths[i]);
  free(library_paths);
  free(opts.inputs);
  free(opts.search_dirs);
  free(opts.undefined);
  free(opts.wrapped);
  return 0;
}
