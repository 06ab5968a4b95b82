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

static int opt_z(link_options *o, const char *v);
static int opt_soname(link_options *o, const char *v);
static int opt_rpath(link_options *o, const char *v);
static int opt_interp(link_options *o, const char *v);
static int opt_vscript(link_options *o, const char *v);
static int opt_hash_style(link_options *o, const char *v);
static int opt_build_id(link_options *o, const char *v);
static int elf_parse_flag(link_options *o, const char *arg);
static char *find_library(const link_options *o, const char *name);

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
    /* ELF links.  */
    {"-z", opt_z, "now, lazy, relro, norelro, noexecstack, execstack, separate-code, ibt, shstk, cet-report=..."},
    {"-soname", opt_soname, "DT_SONAME of a shared object"},
    {"--soname", opt_soname, "DT_SONAME of a shared object"},
    {"-rpath", opt_rpath, "DT_RUNPATH"},
    {"--rpath", opt_rpath, "DT_RUNPATH"},
    {"--dynamic-linker", opt_interp, "the program interpreter"},
    {"-dynamic-linker", opt_interp, "the program interpreter"},
    {"--version-script", opt_vscript, "version script"},
    {"--hash-style", opt_hash_style, "sysv, gnu or both"},
    {"--build-id", opt_build_id, "build id note (none to drop it)"},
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
    if (elf_parse_flag(o, arg))
      continue;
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
    /* A printf conversion: copy it and print one argument.  */
    char conv[32] = "%";
    size_t n = 1;
    int longs = 0;
    while (*p && strchr("#0- +.0123456789lhz", *p) && n < sizeof conv - 2) {
      if (*p == 'l' || *p == 'z')
        longs++;
      conv[n++] = *p++;
    }
    if (!*p)
      break;
    conv[n++] = *p;
    conv[n] = '\0';
    switch (*p) {
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c':
        if (longs >= 2)
          fprintf(f, conv, va_arg(ap, long long));
        else if (longs == 1)
          fprintf(f, conv, va_arg(ap, long));
        else
          fprintf(f, conv, va_arg(ap, int));
        break;
      case 's': fprintf(f, conv, va_arg(ap, const char *)); break;
      default: fputs(conv, f); break;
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

/* The RELRO part ends its load: what follows it starts a load of its
   own on the next page.  */
static bool cb_segment(xol_link_context *info, xol *out, asection *sec, asection *prev,
                       bool new_segment) {
  (void)out;
  if (info->relro_range_end > info->relro_range_start && prev->vma >= info->relro_range_start &&
      prev->vma < info->relro_range_end && sec->vma >= info->relro_range_end)
    return true;
  return new_segment;
}

/* Text for a link map; this link editor writes none.  */
static void map_message(const char *fmt, ...) { (void)fmt; }

static const xol_linker_callbacks callbacks = {
    cb_include,  cb_multiple,  cb_common,    cb_set,        cb_constructor, cb_warning,
    cb_undefined, cb_overflow, cb_dangerous, cb_unattached, cb_notice,      einfo,
    info_message, map_message,  cb_segment,  NULL,          NULL,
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
/* ELF links: output kinds, shared libraries, version scripts, and the  */
/* placement of the sections of an executable or shared object.        */

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "elflink/xol-elflink.h"
#include "elf-x86/xol-elf-x86.h"

typedef struct elf_options {
  int output_kind;            /* -1 not given: executable */
  int is_static;
  int as_needed;
  int export_dynamic;
  int bsymbolic;
  int z_now, z_relro, z_execstack, z_separate_code;
  int hash_sysv, hash_gnu;
  int build_id;
  int eh_frame_hdr;
  int gc_sections;
  const char *soname;
  const char *rpath;
  const char *dynamic_linker;
  const char *version_script;
  unsigned char *as_needed_inputs;  /* per input before nmarked: --as-needed was on */
  int nmarked;
  int prev_as_needed;
  unsigned char *whole;   /* per input before nwhole: --whole-archive was on */
  int nwhole;
  int whole_on;
  int saved_whole, saved_static, saved_as_needed;
} elf_options;

static version_node *version_script;  /* kept reachable until the end */
static unsigned char build_id_bytes[64];  /* --build-id=0x...: the given id */
static size_t build_id_size;
static char **library_paths;
static int nlibrary_paths;

static elf_options eopts = {-1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                            NULL, NULL, NULL, NULL, NULL, 0, 0, NULL, 0, 0, 0, 0, 0};

static unsigned char *expanded_as_needed;  /* per input after script expansion */

static int elf_input_as_needed(int i) {
  if (expanded_as_needed)
    return expanded_as_needed[i];
  return i < eopts.nmarked ? eopts.as_needed_inputs[i] : eopts.as_needed;
}

static void elf_flag(link_options *o, const char *flag) {
  if (!strcmp(flag, "-shared")) eopts.output_kind = XOL_OUTPUT_SHARED;
  else if (!strcmp(flag, "-pie") || !strcmp(flag, "--pie")) eopts.output_kind = XOL_OUTPUT_PIE;
  else if (!strcmp(flag, "-no-pie") || !strcmp(flag, "--no-pie")) eopts.output_kind = XOL_OUTPUT_PDE;
  else if (!strcmp(flag, "-r") || !strcmp(flag, "--relocatable")) eopts.output_kind = XOL_OUTPUT_RELOCATABLE;
  else if (!strcmp(flag, "-static") || !strcmp(flag, "-Bstatic") || !strcmp(flag, "--static")) eopts.is_static = 1;
  else if (!strcmp(flag, "-Bdynamic") || !strcmp(flag, "-dy")) eopts.is_static = 0;
  else if (!strcmp(flag, "--as-needed") || !strcmp(flag, "--no-as-needed")) {
    eopts.as_needed = !strcmp(flag, "--as-needed");
    eopts.as_needed_inputs = grow(eopts.as_needed_inputs, o->ninputs, 1);
    for (int i = eopts.nmarked; i <= o->ninputs; i++)
      eopts.as_needed_inputs[i] = (unsigned char)eopts.prev_as_needed;
    eopts.nmarked = o->ninputs;
    eopts.prev_as_needed = eopts.as_needed;
  }
  else if (!strcmp(flag, "--export-dynamic") || !strcmp(flag, "-E")) eopts.export_dynamic = 1;
  else if (!strcmp(flag, "-Bsymbolic")) eopts.bsymbolic = 1;
  else if (!strcmp(flag, "--eh-frame-hdr")) eopts.eh_frame_hdr = 1;
  else if (!strcmp(flag, "--no-eh-frame-hdr")) eopts.eh_frame_hdr = 0;
  else if (!strcmp(flag, "--gc-sections")) eopts.gc_sections = 1;
  else if (!strcmp(flag, "--no-gc-sections")) eopts.gc_sections = 0;
  else if (!strcmp(flag, "--whole-archive") || !strcmp(flag, "--no-whole-archive")) {
    eopts.whole = grow(eopts.whole, o->ninputs, 1);
    for (int i = eopts.nwhole; i <= o->ninputs; i++)
      eopts.whole[i] = (unsigned char)eopts.whole_on;
    eopts.nwhole = o->ninputs;
    eopts.whole_on = !strcmp(flag, "--whole-archive");
  } else if (!strcmp(flag, "--push-state")) {
    eopts.saved_whole = eopts.whole_on;
    eopts.saved_static = eopts.is_static;
    eopts.saved_as_needed = eopts.as_needed;
  } else if (!strcmp(flag, "--pop-state")) {
    if (eopts.whole_on != eopts.saved_whole)
      elf_flag(o, eopts.saved_whole ? "--whole-archive" : "--no-whole-archive");
    if (eopts.as_needed != eopts.saved_as_needed)
      elf_flag(o, eopts.saved_as_needed ? "--as-needed" : "--no-as-needed");
    eopts.is_static = eopts.saved_static;
  }
  else if (!strcmp(flag, "--build-id")) {
    eopts.build_id = 1;
    build_id_size = 20;
  }
}

static const char *const elf_flags[] = {
    "-shared", "-pie", "--pie", "-no-pie", "--no-pie", "-r", "--relocatable", "-static",
    "--static", "-Bstatic", "-Bdynamic", "-dy", "--as-needed", "--no-as-needed",
    "--export-dynamic", "-E", "-Bsymbolic", "--eh-frame-hdr", "--build-id", "--whole-archive",
    "--no-whole-archive", "--push-state", "--pop-state", "--no-eh-frame-hdr", "--gc-sections",
    "--no-gc-sections", NULL};

/* -O<n>: from 1 on, hash-section bucket counts chosen by cost.  */
static int optimize_level;

/* An ELF option without a value: handled and consumed.  */
static int elf_parse_flag(link_options *o, const char *arg) {
  if (arg[0] == '-' && arg[1] == 'O' && arg[2] >= '0' && arg[2] <= '9' && !arg[3]) {
    optimize_level = arg[2] - '0';
    return 1;
  }
  for (const char *const *f = elf_flags; *f; f++)
    if (!strcmp(arg, *f)) {
      elf_flag(o, arg);
      return 1;
    }
  return 0;
}

/* -z combreloc (the default): relative dynamic relocations first, counted
   by DT_RELACOUNT in a spare DT_NULL entry.  */
static int z_combreloc = 1;

/* x86 CET marks: -z ibt (also force-ibt), -z shstk, -z cet-report=none|warning|error. */
static x86_link_options x86_opts;

static int x86_z_option(const char *v) {
  if (!strcmp(v, "ibt") || !strcmp(v, "force-ibt")) x86_opts.ibt_note = 1;
  else if (!strcmp(v, "shstk")) x86_opts.shstk_note = 1;
  else if (!strcmp(v, "cet-report=none")) x86_opts.cet_report_mode = 0;
  else if (!strcmp(v, "cet-report=warning"))
    x86_opts.cet_report_mode = CET_REPORT_WARNING | CET_REPORT_IBT | CET_REPORT_SHSTK;
  else if (!strcmp(v, "cet-report=error"))
    x86_opts.cet_report_mode = CET_REPORT_ERROR | CET_REPORT_IBT | CET_REPORT_SHSTK;
  else return 0;
  return 1;
}

static int opt_z(link_options *o, const char *v) {
  (void)o;
  if (!strcmp(v, "combreloc")) z_combreloc = 1;
  else if (!strcmp(v, "nocombreloc")) z_combreloc = 0;
  else if (!strcmp(v, "now")) eopts.z_now = 1;
  else if (!strcmp(v, "lazy")) eopts.z_now = 0;
  else if (!strcmp(v, "relro")) eopts.z_relro = 1;
  else if (!strcmp(v, "norelro")) eopts.z_relro = 0;
  else if (!strcmp(v, "noexecstack")) eopts.z_execstack = 0;
  else if (!strcmp(v, "execstack")) eopts.z_execstack = 1;
  else if (!strcmp(v, "separate-code")) eopts.z_separate_code = 1;
  else if (!strcmp(v, "noseparate-code")) eopts.z_separate_code = 0;
  else if (x86_z_option(v)) return 1;
  else return 0;
  return 1;
}
static int opt_soname(link_options *o, const char *v) { (void)o; eopts.soname = v; return 1; }
static int opt_rpath(link_options *o, const char *v) { (void)o; eopts.rpath = v; return 1; }
static int opt_interp(link_options *o, const char *v) { (void)o; eopts.dynamic_linker = v; return 1; }
static int opt_vscript(link_options *o, const char *v) { (void)o; eopts.version_script = v; return 1; }
static int opt_hash_style(link_options *o, const char *v) {
  (void)o;
  eopts.hash_sysv = !strcmp(v, "sysv") || !strcmp(v, "both");
  eopts.hash_gnu = !strcmp(v, "gnu") || !strcmp(v, "both");
  return eopts.hash_sysv || eopts.hash_gnu;
}
/* --build-id[=STYLE]: sha1 (the default, a hash of the written file), uuid
   (16 random bytes) or 0xHEX (the given bytes); none drops the note.  */
static int opt_build_id(link_options *o, const char *v) {
  (void)o;
  if (!strcmp(v, "none")) {
    eopts.build_id = 0;
    return 1;
  }
  if (!strcmp(v, "sha1") || !strcmp(v, "tree")) {
    eopts.build_id = 1;
    build_id_size = 20;
    return 1;
  }
  if (!strcmp(v, "uuid")) {
    eopts.build_id = 2;
    build_id_size = 16;
    return 1;
  }
  if ((v[0] == '0' && (v[1] == 'x' || v[1] == 'X'))) {
    size_t n = strlen(v + 2);
    if (n == 0 || n % 2 || n / 2 > sizeof build_id_bytes)
      return 0;
    for (size_t i = 0; i < n / 2; i++) {
      unsigned b = 0;
      for (int k = 0; k < 2; k++) {
        char c = v[2 + 2 * i + (size_t)k];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
          return 0;
        b = b * 16 + (unsigned)d;
      }
      build_id_bytes[i] = (unsigned char)b;
    }
    eopts.build_id = 3;
    build_id_size = n / 2;
    return 1;
  }
  return 0;
}

/* Version scripts: NODE { global: PATTERN; ... local: PATTERN; ... } DEPS;  */
static version_pattern *elf_match(version_pattern_set *set, version_pattern *prev,
                                  const char *name) {
  for (version_pattern *p = prev ? prev->next : set->list; p; p = p->next)
    if (p->exact_name ? !strcmp(p->text, name) : !fnmatch(p->text, name, 0))
      return p;
  return NULL;
}

static char *read_file_text(const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f)
    return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  char *buf = malloc((size_t)n + 1);
  if (!buf || fread(buf, 1, (size_t)n, f) != (size_t)n) {
    fclose(f);
    free(buf);
    return NULL;
  }
  buf[n] = 0;
  fclose(f);
  return buf;
}

/* The next token: an identifier or pattern, or one of { } ; : */
static char *vs_token(char **p) {
  char *s = *p;
  for (;;) {
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r')
      s++;
    if (s[0] == '#') {
      while (*s && *s != '\n')
        s++;
      continue;
    }
    if (s[0] == '/' && s[1] == '*') {
      char *e = strstr(s + 2, "*/");
      s = e ? e + 2 : s + strlen(s);
      continue;
    }
    break;
  }
  if (!*s) {
    *p = s;
    return NULL;
  }
  if (strchr("{};:", *s)) {
    char *one = malloc(2);
    one[0] = *s;
    one[1] = 0;
    *p = s + 1;
    return one;
  }
  char *start = s;
  if (*s == '"') {
    start = ++s;
    while (*s && *s != '"')
      s++;
  } else {
    while (*s && !strchr(" \t\r\n{};:", *s))
      s++;
  }
  size_t n = (size_t)(s - start);
  char *tok = malloc(n + 1);
  memcpy(tok, start, n);
  tok[n] = 0;
  if (*s == '"')
    s++;
  *p = s;
  return tok;
}

static version_node *parse_version_script(const char *path) {
  char *text = read_file_text(path);
  if (!text) {
    fprintf(stderr, "%s: cannot read version script %s\n", prog, path);
    return NULL;
  }
  version_node *head = NULL, **tail = &head;
  char *p = text;
  uint32_t number = 1;
  version_node *result = NULL;
  for (;;) {
    char *t = vs_token(&p);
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
      t = vs_token(&p);
      int ok = t && !strcmp(t, "{");
      free(t);
      if (!ok) {
        fprintf(stderr, "%s: %s: syntax error in version script\n", prog, path);
        goto done;
      }
    }
    version_pattern **gt = &v->globals.list, **lt = &v->locals.list;
    int local = 0;
    for (;;) {
      t = vs_token(&p);
      if (!t) {
        fprintf(stderr, "%s: %s: unterminated version node\n", prog, path);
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
        char *colon = vs_token(&p);
        int ok = colon && !strcmp(colon, ":");
        local = !strcmp(t, "local");
        free(colon);
        free(t);
        if (!ok) {
          fprintf(stderr, "%s: %s: expected ':'\n", prog, path);
          goto done;
        }
        continue;
      }
      if (!strcmp(t, "extern")) {
        free(t);
        fprintf(stderr, "%s: %s: extern blocks are not supported\n", prog, path);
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
    while ((t = vs_token(&p))) {
      int end = !strcmp(t, ";");
      free(t);
      if (end)
        break;
    }
  }
  result = head;
done:
  free(text);
  /* Nodes stay reachable through the caller's global, failed or not.  */
  version_script = head;
  return result;
}

/* Shared libraries are searched first unless the link is static.  */
static char *elf_find_library(const link_options *o, const char *name) {
  if (eopts.is_static)
    return NULL;
  for (int i = 0; i < o->nsearch; i++) {
    size_t n = strlen(o->search_dirs[i]) + strlen(name) + 9;
    char *path = malloc(n);
    if (!path)
      return NULL;
    snprintf(path, n, "%s/lib%s.so", o->search_dirs[i], name);
    FILE *f = fopen(path, "rb");
    if (f) {
      fclose(f);
      return path;   /* a shared object or a script naming one */
    }
    free(path);
  }
  return NULL;
}

/* Inputs that are link-editor scripts (libc.so, libm.so, libgcc_s.so):
   GROUP ( ... ), INPUT ( ... ) and AS_NEEDED ( ... ) name the files that
   take the script's place.  Everything else in a script is left alone.  */
static int is_link_script(const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f)
    return 0;
  unsigned char head[8] = {0};
  size_t n = fread(head, 1, sizeof head, f);
  fclose(f);
  if (n >= 4 && !memcmp(head, "\177ELF", 4))
    return 0;
  if (n >= 7 && !memcmp(head, "!<arch>", 7))
    return 0;
  return 1;
}

static char *elf_resolve_library(const link_options *o, const char *name) {
  char *found = elf_find_library(o, name);
  return found ? found : find_library(o, name);
}

typedef struct expanded_inputs {
  input_arg *list;
  unsigned char *as_needed;
  unsigned char *whole;
  int count;
  int whole_now;
} expanded_inputs;

static unsigned char *expanded_whole;  /* per input after script expansion */

static int elf_input_whole(int i) {
  return i < eopts.nwhole ? eopts.whole[i] : eopts.whole_on;
}

static void push_expanded(expanded_inputs *e, const char *path, int as_needed) {
  e->list = grow(e->list, e->count, sizeof *e->list);
  e->as_needed = grow(e->as_needed, e->count, 1);
  e->whole = grow(e->whole, e->count, 1);
  e->whole[e->count] = (unsigned char)e->whole_now;
  e->list[e->count].kind = INPUT_FILE;
  e->list[e->count].name = path;
  e->as_needed[e->count++] = (unsigned char)as_needed;
}

static int expand_input(const link_options *o, expanded_inputs *e, const char *path,
                        int as_needed, int depth) {
  if (depth > 8 || !is_link_script(path)) {
    push_expanded(e, path, as_needed);
    return 1;
  }
  char *text = read_file_text(path);
  if (!text)
    return 0;
  char dir[4096];
  snprintf(dir, sizeof dir, "%s", path);
  char *slash = strrchr(dir, '/');
  if (slash)
    *slash = 0;
  else
    strcpy(dir, ".");
  char *p = text;
  int depth_paren = 0, in_list = 0, needed_paren = -1;
  int ok = 1;
  for (char *t; ok && (t = vs_token(&p));) {
    if (!strcmp(t, "GROUP") || !strcmp(t, "INPUT")) {
      in_list = 1;
    } else if (!strcmp(t, "AS_NEEDED")) {
      needed_paren = depth_paren;
    } else if (!strcmp(t, "(")) {
      depth_paren++;
    } else if (!strcmp(t, ")")) {
      depth_paren--;
      if (depth_paren == needed_paren)
        needed_paren = -1;
      if (depth_paren == 0)
        in_list = 0;
    } else if (in_list && depth_paren > 0) {
      int need = as_needed || needed_paren >= 0;
      char *file = NULL;
      if (!strncmp(t, "-l", 2)) {
        file = elf_resolve_library(o, t + 2);
      } else if (t[0] == '/') {
        file = strdup(t);
      } else {
        size_t n = strlen(dir) + strlen(t) + 2;
        file = malloc(n);
        snprintf(file, n, "%s/%s", dir, t);
        FILE *f = fopen(file, "rb");
        /* A plain name: the script's directory, then the search path.  */
        for (int k = 0; !f && k < o->nsearch; k++) {
          free(file);
          size_t m = strlen(o->search_dirs[k]) + strlen(t) + 2;
          file = malloc(m);
          snprintf(file, m, "%s/%s", o->search_dirs[k], t);
          f = fopen(file, "rb");
        }
        if (f)
          fclose(f);
        else {
          free(file);
          file = NULL;
        }
      }
      if (!file) {
        fprintf(stderr, "%s: %s: cannot find %s\n", prog, path, t);
        ok = 0;
      } else {
        push_string((const char ***)&library_paths, &nlibrary_paths, file);
        ok = expand_input(o, e, file, need, depth + 1);
      }
    }
    free(t);
  }
  free(text);
  return ok;
}

/* Resolves -l and replaces scripts by the files they name.  */
static int expand_inputs(link_options *o) {
  expanded_inputs e = {NULL, NULL, NULL, 0, 0};
  for (int i = 0; i < o->ninputs; i++) {
    e.whole_now = elf_input_whole(i);
    const char *path = o->inputs[i].name;
    if (o->inputs[i].kind == INPUT_LIBRARY) {
      char *found = elf_resolve_library(o, path);
      if (!found) {
        fprintf(stderr, "%s: unable to find library -l%s\n", prog, path);
        return 0;
      }
      push_string((const char ***)&library_paths, &nlibrary_paths, found);
      path = found;
    }
    if (!expand_input(o, &e, path, elf_input_as_needed(i), 0))
      return 0;
  }
  free(o->inputs);
  o->inputs = e.list;
  o->ninputs = e.count;
  expanded_as_needed = e.as_needed;
  expanded_whole = e.whole;
  return 1;
}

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
    {".note", {".note.*"}, EK_RODATA},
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
    {".eh_frame_hdr", {".eh_frame_hdr"}, EK_RODATA},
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
};
#define ELF_RULES (sizeof elf_rules / sizeof *elf_rules)

/* The patterns of the rules as (length, prefix) pairs, filled once: a
   pattern ending in '*' takes every name that starts with the rest.  */
static struct { unsigned char len, prefix; } elf_pattern_shape[ELF_RULES][6];

static void elf_shape_patterns(void) {
  if (elf_pattern_shape[0][0].len)
    return;
  for (size_t r = 0; r < ELF_RULES; r++)
    for (int k = 0; k < 6 && elf_rules[r].patterns[k]; k++) {
      size_t n = strlen(elf_rules[r].patterns[k]);
      int prefix = n && elf_rules[r].patterns[k][n - 1] == '*';
      elf_pattern_shape[r][k].len = (unsigned char)(n - (size_t)prefix);
      elf_pattern_shape[r][k].prefix = (unsigned char)prefix;
    }
}

/* The first rule whose patterns take S, and in *GROUP the first of its
   patterns that does; -1 for an orphan.  */
static int elf_rule_group_of(const asection *s, int *group) {
  elf_shape_patterns();
  const char *name = s->name;
  size_t len = strlen(name);
  for (size_t r = 0; r < ELF_RULES; r++)
    for (int k = 0; k < 6 && elf_rules[r].patterns[k]; k++) {
      size_t n = elf_pattern_shape[r][k].len;
      if ((elf_pattern_shape[r][k].prefix ? len >= n : len == n) &&
          memcmp(elf_rules[r].patterns[k], name, n) == 0) {
        *group = k;
        return (int)r;
      }
    }
  return -1;
}

static int elf_rule_of(const asection *s) {
  int group;
  return elf_rule_group_of(s, &group);
}

/* A table from section names to output indices; the first one entered
   under a name wins.  */
typedef struct name_index {
  const char **names;
  int *index;
  size_t mask;
} name_index;

static size_t name_hash(const char *s) {
  size_t h = 2166136261u;
  for (; *s; s++)
    h = (h ^ (unsigned char)*s) * 16777619u;
  return h;
}

static int name_index_init(name_index *t, size_t count) {
  size_t size = 16;
  while (size < 2 * count + 1)
    size *= 2;
  t->names = calloc(size, sizeof *t->names);
  t->index = calloc(size, sizeof *t->index);
  t->mask = size - 1;
  return t->names && t->index;
}

static void name_index_free(name_index *t) {
  free(t->names);
  free(t->index);
}

/* Enters NAME with I unless it is there; returns the index it has.  */
static int name_index_add(name_index *t, const char *name, int i) {
  size_t h = name_hash(name) & t->mask;
  for (; t->names[h]; h = (h + 1) & t->mask)
    if (!strcmp(t->names[h], name))
      return t->index[h];
  t->names[h] = name;
  t->index[h] = i;
  return i;
}

static int name_index_find(const name_index *t, const char *name) {
  for (size_t h = name_hash(name) & t->mask; t->names[h]; h = (h + 1) & t->mask)
    if (!strcmp(t->names[h], name))
      return t->index[h];
  return -1;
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

static int elf_section_wanted(const asection *s) {
  /* A shared library's sections are its own.  */
  if (s->owner && (s->owner->file_flags & XF_DYNAMIC))
    return 0;
  return (s->flags & SF_ALLOC) && !(s->flags & SF_EXCLUDE) && !discarded_section(s) &&
         !s->out_section;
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

/* The output sections in placement order.  */
typedef struct elf_out {
  const char *name;
  enum elf_kind kind;
  int rule;                 /* -1 orphan */
  asection *osec;
} elf_out;

static elf_out *elf_outs;
static int nelf_outs;

static int elf_collect_outputs(xol_link_context *info) {
  /* Rules in order, with each orphan after the last rule of its kind.  */
  elf_out *orphans = NULL;
  int norphans = 0;
  size_t count = 0;
  for (xol *in = info->first_input; in; in = in->link_next)
    for (asection *s = in->first_section; s; s = s->next)
      count++;
  name_index seen;
  if (!name_index_init(&seen, count)) {
    name_index_free(&seen);
    return 0;
  }
  for (xol *in = info->first_input; in; in = in->link_next)
    for (asection *s = in->first_section; s; s = s->next) {
      if (!elf_section_wanted(s) || elf_rule_of(s) >= 0)
        continue;
      if (name_index_add(&seen, s->name, norphans) != norphans)
        continue;
      orphans = grow(orphans, norphans, sizeof *orphans);
      orphans[norphans].name = s->name;
      orphans[norphans].kind = elf_kind_of(s);
      orphans[norphans].rule = -1;
      orphans[norphans++].osec = NULL;
    }
  for (size_t r = 0; r <= ELF_RULES; r++) {
    if (r < ELF_RULES) {
      elf_outs = grow(elf_outs, nelf_outs, sizeof *elf_outs);
      elf_outs[nelf_outs].name = elf_rules[r].output;
      elf_outs[nelf_outs].kind = elf_rules[r].kind;
      elf_outs[nelf_outs].rule = (int)r;
      elf_outs[nelf_outs++].osec = NULL;
    }
    enum elf_kind k = r < ELF_RULES ? elf_rules[r].kind : EK_BSS;
    int last_of_kind = r + 1 >= ELF_RULES || elf_rules[r + 1].kind != k;
    if (r == ELF_RULES || !last_of_kind)
      continue;
    for (int i = 0; i < norphans; i++)
      if (orphans[i].kind == k || (k == EK_BSS && orphans[i].kind == EK_BSS)) {
        elf_outs = grow(elf_outs, nelf_outs, sizeof *elf_outs);
        elf_outs[nelf_outs++] = orphans[i];
      }
  }
  free(orphans);
  name_index_free(&seen);
  return 1;
}

/* Script symbols of every ELF link.  */
static const char *const elf_script_symbols[] = {
    "__ehdr_start", "__executable_start", "etext", "_etext", "__etext", "edata", "_edata",
    "__bss_start", "end", "_end", "__init_array_start", "__init_array_end",
    "__fini_array_start", "__fini_array_end", "__preinit_array_start",
    "__preinit_array_end", "__rela_iplt_start", "__rela_iplt_end", "__rel_iplt_start",
    "__rel_iplt_end", "_TLS_MODULE_BASE_", NULL};

static int elf_define_script_symbols(xol *out, xol_link_context *info) {
  for (const char *const *n = elf_script_symbols; *n; n++) {
    int hidden = !strcmp(*n, "__ehdr_start") || !strncmp(*n, "__rela_iplt", 11) ||
                 !strncmp(*n, "__rel_iplt", 10) ||
                 !strcmp(*n, "_TLS_MODULE_BASE_") || !strncmp(*n, "__init_array", 12) ||
                 !strncmp(*n, "__fini_array", 12) || !strncmp(*n, "__preinit_array", 15);
    if (!xol_elf_record_link_assignment(out, info, *n, true, hidden))
      return 0;
  }
  for (xol *in = info->first_input; in; in = in->link_next)
    for (asection *s = in->first_section; s; s = s->next)
      if (elf_section_wanted(s) && c_identifier(s->name)) {
        char buf[512];
        snprintf(buf, sizeof buf, "__start_%s", s->name);
        if (!xol_elf_record_link_assignment(out, info, buf, true, true))
          return 0;
        snprintf(buf, sizeof buf, "__stop_%s", s->name);
        if (!xol_elf_record_link_assignment(out, info, buf, true, true))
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
  return eo->kind == EK_RELRO || (eopts.z_now && !strcmp(eo->name, ".got.plt"));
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
      if (eopts.z_separate_code)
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
    if (eopts.z_separate_code && eo->kind == EK_CODE && prev != EK_CODE)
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

static int place_elf_sections(xol *out, xol_link_context *info, xol_vma base,
                              const xol_vma *text_address) {
  const xol_vma page = 0x1000;
  if (!elf_collect_outputs(info))
    return 0;
  /* Each wanted section goes to one output and one pattern group of it:
     bucket them by (output, group) in input order, the order of
     placement.  */
  int *rule_out = calloc(ELF_RULES, sizeof *rule_out);
  name_index orphan_out;
  if (!rule_out || !name_index_init(&orphan_out, (size_t)nelf_outs)) {
    free(rule_out);
    return 0;
  }
  for (int o = 0; o < nelf_outs; o++)
    if (elf_outs[o].rule >= 0)
      rule_out[elf_outs[o].rule] = o;
    else
      name_index_add(&orphan_out, elf_outs[o].name, o);
  size_t nbuckets = (size_t)nelf_outs * 6 + 1;
  size_t *start = calloc(nbuckets, sizeof *start);
  size_t nsections = 0;
  for (xol *in = info->first_input; in; in = in->link_next)
    for (asection *s = in->first_section; s; s = s->next)
      nsections++;
  /* The bucket of each input section in list order (-1: not placed), found
     in the counting pass and used again in the filling one.  */
  long *bucket_of = malloc((nsections ? nsections : 1) * sizeof *bucket_of);
  size_t nplaced = 0, at = 0;
  asection **placed = NULL;
  for (xol *in = info->first_input; in && start && bucket_of; in = in->link_next)
    for (asection *s = in->first_section; s; s = s->next) {
      long b = -1;
      if (elf_section_wanted(s)) {
        int g = 0, r = elf_rule_group_of(s, &g);
        int o = r >= 0 ? rule_out[r] : name_index_find(&orphan_out, s->name);
        if (o >= 0)
          b = (long)o * 6 + g;
      }
      bucket_of[at++] = b;
      if (b >= 0)
        start[b + 1]++;
    }
  if (start && bucket_of) {
    for (size_t b = 1; b < nbuckets; b++)
      start[b] += start[b - 1];
    nplaced = start[nbuckets - 1];
    placed = malloc((nplaced ? nplaced : 1) * sizeof *placed);
  }
  if (placed) {
    at = 0;
    for (xol *in = info->first_input; in; in = in->link_next)
      for (asection *s = in->first_section; s; s = s->next) {
        long b = bucket_of[at++];
        if (b >= 0)
          placed[start[b]++] = s;
      }
  }
  free(bucket_of);
  free(rule_out);
  name_index_free(&orphan_out);
  if (!start || !placed) {
    free(start);
    free(placed);
    return 0;
  }
  /* After the second pass start[b] is the end of bucket b.  */
  size_t next = 0;
  for (int o = 0; o < nelf_outs; o++) {
    elf_out *eo = &elf_outs[o];
    xol_vma offset = 0;
    unsigned align = 0;
    uint32_t flags = 0;
    /* Writable beats read-only; code and data mix as code.  */
    int any_writable = 0;
    size_t end = start[(size_t)o * 6 + 5];
    for (; next < end; next++) {
      asection *s = placed[next];
      if (!eo->osec) {
        eo->osec = xol_make_section_anyway_with_flags(out, eo->name, 0);
        if (!eo->osec) {
          free(start);
          free(placed);
          return 0;
        }
      }
      xol_vma at = align_up(offset, s->align_power);
      s->out_section = eo->osec;
      s->out_offset = at;
      offset = at + s->size;
      if (s->align_power > align)
        align = s->align_power;
      flags |= s->flags & (SF_ALLOC | SF_LOAD | SF_READONLY | SF_CODE | SF_DATA |
                           SF_HAS_CONTENTS | SF_THREAD_LOCAL);
      if (!(s->flags & SF_READONLY))
        any_writable = 1;
    }
    if (!eo->osec)
      continue;
    /* Sections of the read-only segment stay read-only (.eh_frame of
       some inputs is writable); elsewhere writable beats read-only.  */
    if (eo->kind == EK_RODATA || eo->kind == EK_CODE)
      flags |= SF_READONLY;
    else if (any_writable)
      flags &= ~SF_READONLY;
    if (flags & SF_HAS_CONTENTS)
      flags |= SF_LOAD;
    xol_set_section_flags(eo->osec, flags);
    eo->osec->align_power = align;
    xol_set_section_size(eo->osec, offset);
  }
  free(start);
  free(placed);
  if (!eopts.z_execstack)
    info->non_executable_stack = 1;
  xol_vma start_at = base + (xol_vma)out->target->header_size(out, info);
  /* Room for the loads the library does not allot headers for: the RELRO
     part ends a load of its own; separate code pages take one for the
     headers and one for the data after the code.  */
  int extra_loads = (eopts.z_relro ? 1 : 0) + (eopts.z_separate_code ? 2 : 0);
  start_at += (xol_vma)extra_loads * (xol_get_arch_size(out) == 64 ? 56 : 32);
  elf_relro r;
  xol_vma relro_page = 0;
  if (eopts.z_relro && !xol_link_relocatable(info)) {
    relro_page = xol_emul_get_commonpagesize(out->target->target_name, true);
    if (relro_page == 0)
      relro_page = page;
  }
  elf_assign_addresses(start_at, text_address, relro_page, &r);
  if (r.end > r.start && relro_page) {
    info->relro_range_start = r.start;
    info->relro_range_end = r.end;
    if (r.end > r.filled && !elf_relro_padding(out, &r))
      return 0;
  }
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
  for (int o = 0; o < nelf_outs; o++) {
    asection *os = elf_outs[o].osec;
    if (!os || !c_identifier(elf_outs[o].name))
      continue;
    char buf[512];
    snprintf(buf, sizeof buf, "__start_%s", elf_outs[o].name);
    xol_elf_set_script_symbol(info, buf, os, 0);
    snprintf(buf, sizeof buf, "__stop_%s", elf_outs[o].name);
    xol_elf_set_script_symbol(info, buf, os, os->size);
  }
  (void)out;
}

/* Sections kept whatever references them: the start-up and
   constructor tables and the unwinding tables.  */
static int elf_kept_section(const char *name) {
  static const char *const prefixes[] = {".init_array", ".fini_array", ".preinit_array",
                                         ".ctors", ".dtors", ".jcr", ".eh_frame", NULL};
  if (!strcmp(name, ".init") || !strcmp(name, ".fini"))
    return 1;
  for (const char *const *p = prefixes; *p; p++) {
    size_t n = strlen(*p);
    if (!strncmp(name, *p, n) && (name[n] == 0 || name[n] == '.'))
      return strcmp(name, ".eh_frame_hdr") != 0;
  }
  return 0;
}

/* --gc-sections: the roots are the entry, the -u names and the kept
   sections; the target drops what they do not reach.  */
static int elf_collect_garbage(xol *out, xol_link_context *info, const link_options *o) {
  static xol_gc_root roots[64];
  int n = 0;
  if (o->entry)
    roots[n++].name = o->entry;
  for (int i = 0; i < o->nundefined && n < 64; i++)
    roots[n++].name = o->undefined[i];
  for (int i = 0; i + 1 < n; i++)
    roots[i].next = &roots[i + 1];
  info->gc_root_symbols = n ? &roots[0] : NULL;
  for (xol *in = info->first_input; in; in = in->link_next)
    for (asection *s = in->first_section; s; s = s->next)
      if (elf_kept_section(s->name))
        s->flags |= SF_KEEP;
  return out->target->collect_garbage(out, info);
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
  size_t size = 16 + ((build_id_size + 3) & ~(size_t)3);
  unsigned char *c = xol_zalloc(owner, size);
  if (!c)
    return 0;
  int big = owner->target->header_order == XOL_ENDIAN_BIG;
  uint32_t words[3] = {4, (uint32_t)build_id_size, 3};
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

static void sha1(const unsigned char *p, size_t n, unsigned char out[20]) {
  uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  size_t i = n & ~(size_t)63;
  sha1_blocks(h, p, n / 64);
  unsigned char tail[128] = {0};
  size_t rest = n - i;
  memcpy(tail, p + i, rest);
  tail[rest] = 0x80;
  size_t len = rest + 9 <= 64 ? 64 : 128;
  uint64_t bits = (uint64_t)n * 8;
  for (int k = 0; k < 8; k++)
    tail[len - 1 - (size_t)k] = (unsigned char)(bits >> (8 * k));
  sha1_blocks(h, tail, len / 64);
  for (int k = 0; k < 20; k++)
    out[k] = (unsigned char)(h[k / 4] >> (24 - 8 * (k % 4)));
}

/* Fills the id of the written file at OFFSET: a hash of the file as
   written (id bytes zero), random bytes, or the given bytes.  */
static int fill_build_id(const char *path, long offset) {
  int fd = open(path, O_RDWR);
  if (fd < 0)
    return 0;
  unsigned char id[64];
  int ok = 1;
  if (eopts.build_id == 1) {
    struct stat st;
    ok = fstat(fd, &st) == 0 && st.st_size > 0;
    void *all = ok ? mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    ok = all != MAP_FAILED;
    if (ok) {
      sha1(all, (size_t)st.st_size, id);
      munmap(all, (size_t)st.st_size);
    }
  } else if (eopts.build_id == 2) {
    FILE *r = fopen("/dev/urandom", "rb");
    ok = r && fread(id, 1, 16, r) == 16;
    if (r)
      fclose(r);
    id[6] = (unsigned char)((id[6] & 0x0f) | 0x40);
    id[8] = (unsigned char)((id[8] & 0x3f) | 0x80);
  } else {
    memcpy(id, build_id_bytes, build_id_size);
  }
  ok = ok && pwrite(fd, id, build_id_size, (off_t)offset + 16) == (ssize_t)build_id_size;
  return close(fd) == 0 && ok;
}

/* Relocatable output keeps each input section's name.  Sections of one
   name share an output section, except the sections of a group (the group
   section and its members), each of which is an output section of its
   own, so that the output keeps the group.  Sections that are not
   allocated (debugging information, .comment, notes) are kept as well.
   Every output section is at address 0.  */
static int relocatable_section_wanted(const asection *s) {
  if (s->owner && (s->owner->file_flags & XF_DYNAMIC))
    return 0;
  return !(s->flags & (SF_EXCLUDE | SF_LINKER_CREATED)) && !discarded_section(s) &&
         !s->out_section;
}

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
    for (asection *s = in->first_section; s && ok; s = s->next) {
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
        os = xol_make_section_anyway_with_flags(
            out, s->name,
            s->flags & (SF_ALLOC | SF_LOAD | SF_READONLY | SF_CODE | SF_DATA | SF_HAS_CONTENTS |
                        SF_THREAD_LOCAL | SF_DEBUGGING | SF_MERGE | SF_STRINGS));
        if (!os) {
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
  if (s->owner && (s->owner->file_flags & XF_DYNAMIC))
    return 0;
  if ((s->flags & (SF_ALLOC | SF_EXCLUDE | SF_LINKER_CREATED | SF_GROUP)) ||
      !(s->flags & SF_HAS_CONTENTS) || discarded_section(s) || s->out_section)
    return 0;
  return strcmp(s->name, ".note.GNU-stack") != 0 && strcmp(s->name, ".note.GNU-split-stack") != 0;
}

static int place_unloaded_sections(xol *out, xol_link_context *info) {
  size_t count = 0;
  for (xol *in = info->first_input; in; in = in->link_next)
    for (asection *s = in->first_section; s; s = s->next)
      count += unloaded_section_wanted(s);
  if (count == 0)
    return 1;
  name_index by_name;
  asection **outs = malloc(count * sizeof *outs);
  int ok = name_index_init(&by_name, count) && outs;
  int nouts = 0;
  for (xol *in = info->first_input; in && ok; in = in->link_next)
    for (asection *s = in->first_section; s && ok; s = s->next) {
      if (!unloaded_section_wanted(s))
        continue;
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
        outs[nouts++] = os;
      }
      xol_vma at = align_up(os->size, s->align_power);
      s->out_section = os;
      s->out_offset = at;
      if (s->align_power > os->align_power)
        os->align_power = s->align_power;
      /* Strings stay mergeable while every piece is.  */
      if (!(s->flags & SF_MERGE) || s->entity_size != os->entity_size)
        xol_set_section_flags(os, os->flags & ~(SF_MERGE | SF_STRINGS));
      ok = xol_set_section_size(os, at + s->size);
    }
  name_index_free(&by_name);
  free(outs);
  return ok;
}

/* The ELF steps between adding the symbols and the final link.  */
static int elf_prepare(xol *out, xol_link_context *info, xol_vma *base_out,
                       const xol_vma *text_address) {
  if (xol_link_relocatable(info)) {
    /* Relocatable output: no linker-made sections or symbols, and every
       output section at address 0.  */
    *base_out = 0;
    return place_relocatable_sections(out, info);
  }
  if (!elf_define_script_symbols(out, info))
    return 0;
  if (!xol_elf_discard_info(out, info))
    return 0;
  asection *interp = NULL;
  if (!xol_elf_size_dynamic_sections(out, eopts.soname, eopts.rpath, NULL, NULL, NULL, NULL,
                                     info, &interp))
    return 0;
  if (interp) {
    const char *name = eopts.dynamic_linker ? eopts.dynamic_linker
                       : !strcmp(out->target->target_name, "elf32-i386")
                           ? "/lib/ld-linux.so.2"
                           : "/lib64/ld-linux-x86-64.so.2";
    interp->size = strlen(name) + 1;
    interp->contents = (unsigned char *)name;
  }
  if (!xol_elf_size_dynsym_hash_dynstr(out, info))
    return 0;
  if (eopts.build_id && !make_build_id_note(info))
    return 0;
  xol_vma base = xol_link_pic(info) ? 0 : 0x400000;
  *base_out = base;
  if (!place_elf_sections(out, info, base, text_address))
    return 0;
  /* Sections the link made that are not loaded (VxWorks' unloaded PLT
     relocations) follow the loaded ones, each in an output of its own.  */
  for (xol *in = info->first_input; in; in = in->link_next)
    for (asection *s = in->first_section; s; s = s->next) {
      if (!(s->flags & SF_LINKER_CREATED) || (s->flags & (SF_ALLOC | SF_EXCLUDE)) ||
          !(s->flags & SF_HAS_CONTENTS) || s->size == 0 || s->out_section)
        continue;
      asection *os = xol_make_section_anyway_with_flags(out, s->name,
                                                        s->flags & (SF_READONLY | SF_HAS_CONTENTS));
      if (!os || !xol_set_section_size(os, s->size))
        return 0;
      os->align_power = s->align_power;
      s->out_section = os;
      s->out_offset = 0;
    }
  if (!place_unloaded_sections(out, info))
    return 0;
  elf_set_script_symbols(out, info, base);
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
  /* Each object first passes its target's check against the output (byte
     order, flags).  */
  if (d->format == xol_object && !d->target->merge_file_private(d, info))
    return 0;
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

/* ------------------------------------------------------------------ */
/* PE links (-m i386pep, -m i386pe): images and DLLs.  The sections of   */
/* the inputs are grouped by the name before '$' and ordered by what     */
/* follows it; the link editor makes the export table (.edata) of a DLL  */
/* and the base relocations (.reloc) from the library's base file.       */

#include "coff/xol-cofflink.h"

typedef struct pe_options {
  int x64;
  int shared;
  int relocatable;
  int strip_all;
  int export_all;
  const char *entry;
  const char *implib;
  const char *subsystem;
  xol_vma image_base;
  int image_base_set;
  uint64_t stack_reserve, heap_reserve;
  const char **search;
  int nsearch;
  const char **inputs;
  int ninputs;
} pe_options;

static pe_options popts;

/* "-m i386pep" or "-m i386pe" anywhere on the command line.  */
static int pe_emulation(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    const char *m = NULL;
    if (!strcmp(argv[i], "-m") && i + 1 < argc)
      m = argv[i + 1];
    else if (!strncmp(argv[i], "-m", 2) && argv[i][2])
      m = argv[i] + 2;
    if (m && (!strcmp(m, "i386pep") || !strcmp(m, "i386pe")))
      return 1;
  }
  return 0;
}

/* The value of option NAME at argv[*i] ("NAME V", "NAME=V", or joined for
   one-letter options), or NULL when argv[*i] is another option.  */
static const char *pe_value(int argc, char **argv, int *i, const char *name) {
  const char *a = argv[*i];
  size_t n = strlen(name);
  if (strncmp(a, name, n) != 0)
    return NULL;
  if (a[n] == '\0') {
    if (*i + 1 >= argc) {
      fprintf(stderr, "%s: %s needs a value\n", prog, a);
      exit(2);
    }
    return argv[++*i];
  }
  if (a[n] == '=')
    return a + n + 1;
  if (n == 2)
    return a + n;
  return NULL;
}

static void pe_parse_args(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i], *v;
    if (a[0] != '-' || a[1] == '\0') {
      push_string(&popts.inputs, &popts.ninputs, a);
      continue;
    }
    if (!strcmp(a, "--shared") || !strcmp(a, "-shared") || !strcmp(a, "--dll"))
      popts.shared = 1;
    else if (!strcmp(a, "-r") || !strcmp(a, "--relocatable"))
      popts.relocatable = 1;
    else if (!strcmp(a, "-s") || !strcmp(a, "--strip-all"))
      popts.strip_all = 1;
    else if (!strcmp(a, "--export-all-symbols"))
      popts.export_all = 1;
    else if (!strcmp(a, "-nostdlib") || !strcmp(a, "--no-insert-timestamp") ||
             !strcmp(a, "--dynamicbase") || !strcmp(a, "--nxcompat") ||
             !strcmp(a, "--high-entropy-va"))
      ; /* what this link editor does anyway */
    else if ((v = pe_value(argc, argv, &i, "-m")))
      popts.x64 = !strcmp(v, "i386pep");
    else if ((v = pe_value(argc, argv, &i, "-o")))
      opts.output = v;
    else if ((v = pe_value(argc, argv, &i, "--entry")) || (v = pe_value(argc, argv, &i, "-e")))
      popts.entry = v;
    else if ((v = pe_value(argc, argv, &i, "--subsystem")))
      popts.subsystem = v;
    else if ((v = pe_value(argc, argv, &i, "--image-base"))) {
      char *end;
      popts.image_base = strtoull(v, &end, 0);
      popts.image_base_set = 1;
      if (*end) {
        fprintf(stderr, "%s: bad value for --image-base: %s\n", prog, v);
        exit(2);
      }
    } else if ((v = pe_value(argc, argv, &i, "--stack")))
      popts.stack_reserve = strtoull(v, NULL, 0);
    else if ((v = pe_value(argc, argv, &i, "--heap")))
      popts.heap_reserve = strtoull(v, NULL, 0);
    else if ((v = pe_value(argc, argv, &i, "--out-implib")))
      popts.implib = v;
    else if ((v = pe_value(argc, argv, &i, "-L")))
      push_string(&popts.search, &popts.nsearch, v);
    else if ((v = pe_value(argc, argv, &i, "-l"))) {
      /* libNAME.dll.a, libNAME.a, NAME.lib in each search directory.  */
      static const char *const forms[] = {"%s/lib%s.dll.a", "%s/lib%s.a", "%s/%s.lib"};
      char *found = NULL;
      for (int d = 0; d < popts.nsearch && !found; d++)
        for (int f = 0; f < 3 && !found; f++) {
          size_t n = strlen(popts.search[d]) + strlen(v) + 16;
          char *path = malloc(n);
          snprintf(path, n, forms[f], popts.search[d], v);
          FILE *probe = fopen(path, "rb");
          if (probe) {
            fclose(probe);
            found = path;
          } else {
            free(path);
          }
        }
      if (!found) {
        fprintf(stderr, "%s: unable to find library -l%s\n", prog, v);
        exit(1);
      }
      push_string((const char ***)&library_paths, &nlibrary_paths, found);
      push_string(&popts.inputs, &popts.ninputs, found);
    } else {
      fprintf(stderr, "%s: unknown option %s\n", prog, a);
      exit(2);
    }
  }
  if (!opts.output || popts.ninputs == 0) {
    fprintf(stderr, "usage: %s -m i386pep|i386pe [--shared] [--entry SYM] [--subsystem S] "
                    "[--image-base A] [--out-implib F] -o OUT FILE...\n", prog);
    exit(2);
  }
}

/* Output sections of an image in address order, by input name before '$'
   (a trailing '*' matches a prefix).  */
typedef struct pe_rule {
  const char *output;
  const char *const *inputs;
} pe_rule;

static const char *const pe_text_in[] = {".text", ".text.*", NULL};
static const char *const pe_rdata_in[] = {".rdata", ".rodata", ".rodata.*", NULL};
static const char *const pe_data_in[] = {".data", ".data.*", NULL};
static const char *const pe_pdata_in[] = {".pdata", NULL};
static const char *const pe_xdata_in[] = {".xdata", NULL};
static const char *const pe_crt_in[] = {".CRT", NULL};
static const char *const pe_tls_in[] = {".tls", NULL};
static const char *const pe_idata_in[] = {".idata", NULL};
static const char *const pe_rsrc_in[] = {".rsrc", NULL};
static const char *const pe_bss_in[] = {".bss", ".bss.*", "COMMON", NULL};

static const pe_rule pe_rules[] = {
    {".text", pe_text_in},   {".rdata", pe_rdata_in}, {".data", pe_data_in},
    {".pdata", pe_pdata_in}, {".xdata", pe_xdata_in}, {".CRT", pe_crt_in},
    {".tls", pe_tls_in},     {".idata", pe_idata_in}, {".edata", NULL},
    {".rsrc", pe_rsrc_in},   {".bss", pe_bss_in},     {".reloc", NULL},
};
enum { PE_NRULES = sizeof pe_rules / sizeof *pe_rules, PE_EDATA = 8, PE_RELOC = 11 };

typedef struct pe_piece {
  asection *sec;
  const char *suffix; /* from the '$' on, "" without one */
  int order;          /* input order */
  const void *group;  /* import data: the library the input came from */
  int role;           /* import data: 0 descriptor, 1 import, 2 list end */
} pe_piece;

static int pe_piece_cmp(const void *a, const void *b) {
  const pe_piece *x = a, *y = b;
  int c = strcmp(x->suffix, y->suffix);
  if (c)
    return c;
  if (x->group != y->group)
    return (uintptr_t)x->group < (uintptr_t)y->group ? -1 : 1;
  if (x->role != y->role)
    return x->role - y->role;
  return x->order - y->order;
}

/* Where an input's import data go among those of its library: the
   descriptor's empty lookup and address tables mark their start, the
   imports follow, the null thunk ends them.  */
static int pe_import_role(xol *in) {
  int role = 1;
  if (!xol_generic_link_read_symbols(in))
    return role;
  asymbol **syms = in->output_symbols;
  long n = (long)in->symbol_count;
  for (long i = 0; i < n; i++) {
    const asymbol *s = syms[i];
    if (!s->name || !s->section || xol_is_und_section(s->section))
      continue;
    size_t len = strlen(s->name);
    if (!strncmp(s->name, "__IMPORT_DESCRIPTOR_", 20))
      role = 0;
    else if (s->name[0] == 0x7f && len > 16 && !strcmp(s->name + len - 16, "_NULL_THUNK_DATA"))
      role = 2;
  }
  return role;
}

/* The rule of input section S, or -1.  */
static int pe_rule_of(const asection *s) {
  size_t n = strcspn(s->name, "$");
  char base[256];
  if (n >= sizeof base)
    return -1;
  memcpy(base, s->name, n);
  base[n] = 0;
  for (int r = 0; r < PE_NRULES; r++)
    if (pe_rules[r].inputs && in_group(pe_rules[r].inputs, base))
      return r;
  return -1;
}

typedef struct pe_export {
  const char *name;
  xol_link_entry *h;
} pe_export;

static char **pe_names;
static int npe_names;
static pe_export *pe_exports;
static int npe_exports;
static asection *pe_osecs[PE_NRULES];
static const xol_vma pe_page = 0x1000, pe_file_align = 0x200;

static int pe_export_cmp(const void *a, const void *b) {
  return strcmp(((const pe_export *)a)->name, ((const pe_export *)b)->name);
}

static int pe_is_defined(const xol_link_entry *h) {
  return h && (h->kind == link_hash_defined || h->kind == link_hash_weak_defined) &&
         h->u.def.section;
}

static xol_vma pe_symbol_address(const xol_link_entry *h) {
  asection *s = h->u.def.section;
  if (!s->out_section)
    return h->u.def.value;
  return h->u.def.value + s->out_offset + s->out_section->vma;
}

static void pe_add_export(xol_link_context *info, const char *name) {
  for (int i = 0; i < npe_exports; i++)
    if (!strcmp(pe_exports[i].name, name))
      return;
  xol_link_entry *h = xol_link_hash_lookup(info->link_table, name, false, false, true);
  if (!pe_is_defined(h)) {
    fprintf(stderr, "%s: exported symbol %s is not defined\n", prog, name);
    link_errors++;
    return;
  }
  pe_exports = grow(pe_exports, npe_exports, sizeof *pe_exports);
  pe_exports[npe_exports].name = h->root.key;
  pe_exports[npe_exports++].h = h;
}

/* Exports named by the inputs' directives ("-export:NAME[,data]").  */
static void pe_collect_exports(xol_link_context *info) {
  for (xol *in = info->first_input; in; in = in->link_next) {
    asection *s = xol_get_section_by_name(in, ".drectve");
    unsigned char *text = NULL;
    if (!s || !xol_malloc_and_get_section(in, s, &text) || !text)
      continue;
    size_t n = s->size;
    for (size_t i = 0; i < n;) {
      const char *key = "-export:";
      size_t k = strlen(key);
      if (i + k <= n && (text[i] == '-' || text[i] == '/') &&
          !memcmp(text + i + 1, key + 1, k - 1)) {
        size_t j = i + k, start;
        char name[512];
        size_t len = 0;
        int quoted = j < n && text[j] == '"';
        if (quoted)
          j++;
        start = j;
        while (j < n && text[j] && text[j] != ',' && (quoted ? text[j] != '"' : text[j] != ' ') &&
               len + 1 < sizeof name)
          name[len++] = (char)text[j++];
        name[len] = 0;
        (void)start;
        if (len) {
          /* i386 names carry the leading underscore in the table.  */
          char mangled[520];
          snprintf(mangled, sizeof mangled, "%s%s", popts.x64 ? "" : "_", name);
          pe_add_export(info, mangled);
        }
        i = j;
      } else {
        i++;
      }
    }
    free(text);
  }
  if (npe_exports == 0 || popts.export_all) {
    /* Every defined global of the objects.  */
    for (xol *in = info->first_input; in; in = in->link_next) {
      if (!xol_generic_link_read_symbols(in))
        continue;
      for (uint32_t i = 0; i < in->symbol_count; i++) {
        asymbol *sym = in->output_symbols[i];
        if (!sym || !(sym->flags & SYF_GLOBAL) || (sym->flags & SYF_SECTION_SYM) ||
            !sym->section || xol_is_und_section(sym->section) ||
            xol_is_com_section(sym->section) || !strncmp(sym->name, "__imp_", 6) ||
            !strncmp(sym->name, ".", 1))
          continue;
        if (!strcmp(sym->section->name, ".text") || !strncmp(sym->section->name, ".text$", 6) ||
            !strcmp(sym->section->name, ".data") || !strcmp(sym->section->name, ".rdata") ||
            !strcmp(sym->section->name, ".bss"))
          pe_add_export(info, sym->name);
      }
    }
  }
  qsort(pe_exports, (size_t)npe_exports, sizeof *pe_exports, pe_export_cmp);
}

static const char *pe_base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

/* Bytes of the export table: directory, address, name and ordinal
   tables, the DLL name and the names.  */
static xol_size_type pe_edata_size(void) {
  xol_size_type size = 40 + (xol_size_type)npe_exports * 10 + strlen(pe_base_name(opts.output)) + 1;
  for (int i = 0; i < npe_exports; i++)
    size += strlen(pe_exports[i].name) + 1 - (popts.x64 ? 0 : 1);
  return size;
}

static unsigned char *pe_edata_contents(xol_vma edata_rva, xol_vma base) {
  xol_size_type size = pe_edata_size();
  unsigned char *b = calloc(1, size);
  uint32_t n = (uint32_t)npe_exports;
  uint32_t eat = 40, names = eat + 4 * n, ords = names + 4 * n, str = ords + 2 * n;
  const char *dll = pe_base_name(opts.output);
  xol_putl32(edata_rva + str, b + 12);
  xol_putl32(1, b + 16);
  xol_putl32(n, b + 20);
  xol_putl32(n, b + 24);
  xol_putl32(edata_rva + eat, b + 28);
  xol_putl32(edata_rva + names, b + 32);
  xol_putl32(edata_rva + ords, b + 36);
  memcpy(b + str, dll, strlen(dll) + 1);
  str += (uint32_t)strlen(dll) + 1;
  for (uint32_t i = 0; i < n; i++) {
    xol_putl32(pe_symbol_address(pe_exports[i].h) - base, b + eat + 4 * i);
    xol_putl32(edata_rva + str, b + names + 4 * i);
    xol_putl16(i, b + ords + 2 * i);
    const char *name = pe_exports[i].name + (popts.x64 ? 0 : 1);
    memcpy(b + str, name, strlen(name) + 1);
    str += (uint32_t)strlen(name) + 1;
  }
  return b;
}

/* The page-relative addresses of every absolute 32- or 64-bit field, from
   the inputs' relocations: sizes the base relocations before the link.  */
typedef struct pe_rva_list {
  uint32_t *rvas;
  size_t count, capacity;
} pe_rva_list;

static void pe_rva_push(pe_rva_list *l, uint32_t rva) {
  if (l->count == l->capacity) {
    l->capacity = l->capacity ? l->capacity * 2 : 256;
    l->rvas = realloc(l->rvas, l->capacity * sizeof *l->rvas);
    if (!l->rvas) {
      fprintf(stderr, "%s: out of memory\n", prog);
      exit(1);
    }
  }
  l->rvas[l->count++] = rva;
}

static int pe_u32_cmp(const void *a, const void *b) {
  uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
  return x < y ? -1 : x > y;
}

/* Bytes of the blocks for the sorted RVAS; with OUT, writes them.  */
static xol_size_type pe_reloc_blocks(const uint32_t *rvas, size_t n, unsigned char *out) {
  xol_size_type size = 0;
  unsigned type = popts.x64 ? 10 : 3;
  for (size_t i = 0; i < n;) {
    uint32_t page = rvas[i] & ~0xfffu;
    size_t j = i;
    while (j < n && (rvas[j] & ~0xfffu) == page)
      j++;
    xol_size_type entries = j - i, block = 8 + 2 * entries;
    if (block % 4)
      block += 2;
    if (out) {
      unsigned char *p = out + size;
      xol_putl32(page, p);
      xol_putl32(block, p + 4);
      for (size_t k = i; k < j; k++)
        xol_putl16((type << 12) | (rvas[k] & 0xfff), p + 8 + 2 * (k - i));
      if (block != 8 + 2 * entries)
        xol_putl16(0, p + 8 + 2 * entries);
    }
    size += block;
    i = j;
  }
  return size;
}

static int pe_needs_base_reloc(const xol_reloc_howto *k) {
  unsigned rva = popts.x64 ? 3 : 7;
  return k && k->dest_mask && !k->pc_relative && (k->size_code == 2 || k->size_code == 4) &&
         k->type != rva && k->type != 11;
}

static xol_size_type pe_prescan_relocs(xol_link_context *info, xol_vma base) {
  pe_rva_list l = {NULL, 0, 0};
  for (xol *in = info->first_input; in; in = in->link_next) {
    if (!xol_generic_link_read_symbols(in))
      continue;
    asymbol **syms = in->output_symbols;
    for (asection *s = in->first_section; s; s = s->next) {
      if (!s->out_section || xol_is_abs_section(s->out_section) || !s->reloc_count)
        continue;
      long n = xol_get_reloc_upper_bound(in, s);
      if (n <= 0)
        continue;
      xol_reloc_entry **r = malloc((size_t)n);
      long count = xol_canonicalize_reloc(in, s, r, syms);
      for (long k = 0; k < count; k++)
        if (pe_needs_base_reloc(r[k]->howto))
          pe_rva_push(&l, (uint32_t)(s->out_section->vma + s->out_offset + r[k]->address - base));
      free(r);
    }
  }
  if (l.count)
    qsort(l.rvas, l.count, sizeof *l.rvas, pe_u32_cmp);
  xol_size_type size = pe_reloc_blocks(l.rvas, l.count, NULL);
  free(l.rvas);
  return size;
}

/* The base relocations from the base file, padded to RESERVED bytes.  */
static unsigned char *pe_reloc_contents(FILE *base_file, xol_size_type reserved) {
  pe_rva_list l = {NULL, 0, 0};
  uint64_t rec;
  rewind(base_file);
  while (fread(&rec, 1, 8, base_file) == 8)
    pe_rva_push(&l, (uint32_t)rec);
  if (l.count)
    qsort(l.rvas, l.count, sizeof *l.rvas, pe_u32_cmp);
  xol_size_type size = pe_reloc_blocks(l.rvas, l.count, NULL);
  unsigned char *b = calloc(1, reserved ? reserved : 1);
  if (size > reserved) {
    fprintf(stderr, "%s: base relocations exceed their section (%lu > %lu)\n", prog,
            (unsigned long)size, (unsigned long)reserved);
    exit(1);
  }
  pe_reloc_blocks(l.rvas, l.count, b);
  /* Fields the link left alone take no fix-up: the rest is padding
     entries of the last block.  */
  if (size < reserved) {
    if (size == 0) {
      xol_putl32(0, b);
      xol_putl32(reserved, b + 4);
    } else {
      unsigned char *last = b;
      for (xol_size_type at = 0; at < size; at += xol_getl32(b + at + 4))
        last = b + at;
      xol_putl32(xol_getl32(last + 4) + (reserved - size), last + 4);
    }
  }
  free(l.rvas);
  return b;
}

/* The rank of IN's library (its archive, or IN itself) in input order.  */
static int pe_library_rank(xol_link_context *info, const xol *in) {
  const xol *lib = in->container ? in->container : in;
  int rank = 0;
  for (const xol *d = info->first_input; d; d = d->link_next, rank++)
    if ((d->container ? d->container : d) == lib)
      return rank;
  return rank;
}

/* Defines NAME at the start of the first input section placed under that
   name: the import directory and address table run between ".idata$2",
   ".idata$4", ".idata$5" and ".idata$6".  */
static int pe_define_group_start(xol_link_context *info, const char *name) {
  asection *first = NULL;
  for (xol *in = info->first_input; in; in = in->link_next)
    for (asection *s = in->first_section; s; s = s->next)
      if (!strcmp(s->name, name) && s->out_section && !xol_is_abs_section(s->out_section) &&
          (!first || s->out_section->vma + s->out_offset <
                         first->out_section->vma + first->out_offset))
        first = s;
  if (!first)
    return 1;
  xol_link_entry *h = xol_link_hash_lookup(info->link_table, name, false, false, true);
  if (h && h->kind != link_hash_undefined && h->kind != link_hash_weak_undefined &&
      h->kind != link_hash_new)
    return 1;
  xol_link_entry *made = NULL;
  return _xol_generic_link_add_one_symbol(info, first->owner, name, SYF_GLOBAL, first, 0, NULL,
                                          true, false, &made);
}

/* Makes output section NAME from PIECES (sorted here), or of MADE bytes
   of the link editor's own; places it at *ADDRESS, which moves past it.  */
static asection *pe_place_group(xol *out, const char *name, pe_piece *pieces, int npieces,
                                xol_size_type made, xol_vma *address) {
  qsort(pieces, (size_t)npieces, sizeof *pieces, pe_piece_cmp);
  asection *osec = xol_make_section(out, name);
  if (!osec)
    return NULL;
  xol_vma offset = 0, gap_from = 0;
  uint32_t flags = 0;
  unsigned out_align = 2;
  for (int i = 0; i < npieces; i++) {
    asection *s = pieces[i].sec;
    xol_vma at = align_up(offset, s->align_power);
    s->out_section = osec;
    s->out_offset = at;
    offset = at + s->size;
    if (s->align_power > out_align)
      out_align = s->align_power;
    flags |= s->flags & (SF_ALLOC | SF_LOAD | SF_READONLY | SF_CODE | SF_DATA | SF_HAS_CONTENTS);
    if (!(s->flags & SF_HAS_CONTENTS))
      continue;
    if (at > gap_from && (s->flags & SF_CODE)) {
      xol_link_order *fill = xol_new_link_order(out, osec);
      if (!fill)
        return NULL;
      fill->kind = link_order_fill;
      fill->offset = gap_from;
      fill->size = at - gap_from;
      fill->u.fill.size = 1;
      fill->u.fill.data = code_fill;
    }
    xol_link_order *lo = xol_new_link_order(out, osec);
    if (!lo)
      return NULL;
    lo->kind = link_order_section_copy;
    lo->offset = at;
    lo->size = s->size;
    lo->u.section = s;
    gap_from = offset;
  }
  if (made) {
    offset = made;
    flags = SF_ALLOC | SF_LOAD | SF_READONLY | SF_DATA | SF_HAS_CONTENTS;
  }
  /* A section read-only in one input and writable in another is
     writable.  */
  for (int i = 0; i < npieces; i++)
    if (!(pieces[i].sec->flags & SF_READONLY))
      flags &= ~SF_READONLY;
  osec->vma = osec->lma = *address;
  osec->align_power = out_align;
  xol_set_section_flags(osec, flags);
  xol_set_section_size(osec, offset);
  *address = align_up(*address + (offset ? offset : 1), 12);
  return osec;
}

/* Places the input sections and the linker-made ones; assigns addresses
   from BASE + one page.  Sections of other names go after the resources,
   one output section for each name before '$'.  */
static int pe_place(xol *out, xol_link_context *info, xol_vma base, xol_size_type edata_size) {
  pe_piece *pieces = NULL;
  int npieces = 0;
  xol_vma address = base + pe_page;
  for (int r = 0; r < PE_NRULES; r++) {
    if (r == PE_RELOC)
      continue; /* sized once everything else has its address */
    if (!strcmp(pe_rules[r].output, ".bss")) {
      /* The other names, in the order they are first met.  */
      for (;;) {
        char name[256] = "";
        npieces = 0;
        int order = 0;
        for (xol *in = info->first_input; in; in = in->link_next)
          for (asection *s = in->first_section; s; s = s->next) {
            order++;
            if (s->out_section || !(s->flags & SF_ALLOC) || pe_rule_of(s) >= 0)
              continue;
            size_t n = strcspn(s->name, "$");
            if (!name[0]) {
              if (n >= sizeof name)
                continue;
              memcpy(name, s->name, n);
              name[n] = 0;
            } else if (strncmp(s->name, name, n) != 0 || name[n] != 0) {
              continue;
            }
            pieces = grow(pieces, npieces, sizeof *pieces);
            pieces[npieces].sec = s;
            pieces[npieces].suffix = s->name + n;
            pieces[npieces].order = order;
            pieces[npieces].group = NULL;
            pieces[npieces++].role = 1;
          }
        if (!npieces)
          break;
        /* Output sections keep their names until the output is closed.  */
        char *kept = strdup(name);
        push_string((const char ***)&pe_names, &npe_names, kept);
        if (!pe_place_group(out, kept, pieces, npieces, 0, &address))
          return 0;
      }
    }
    npieces = 0;
    int order = 0;
    for (xol *in = info->first_input; in; in = in->link_next)
      for (asection *s = in->first_section; s; s = s->next) {
        order++;
        if (s->out_section || !(s->flags & SF_ALLOC) || pe_rule_of(s) != r)
          continue;
        pieces = grow(pieces, npieces, sizeof *pieces);
        const char *dollar = strchr(s->name, '$');
        pieces[npieces].sec = s;
        pieces[npieces].suffix = dollar ? dollar : "";
        pieces[npieces].order = order;
        pieces[npieces].group = NULL;
        pieces[npieces].role = 1;
        if (!strcmp(pe_rules[r].output, ".idata")) {
          pieces[npieces].group = (const void *)(uintptr_t)pe_library_rank(info, in);
          pieces[npieces].role = pe_import_role(in);
        }
        npieces++;
      }
    xol_size_type made = r == PE_EDATA ? edata_size : 0;
    if (npieces == 0 && made == 0)
      continue;
    pe_osecs[r] = pe_place_group(out, pe_rules[r].output, pieces, npieces, made, &address);
    if (!pe_osecs[r])
      return 0;
  }
  free(pieces);
  /* Everything else stays out of the image.  */
  for (xol *in = info->first_input; in; in = in->link_next)
    for (asection *s = in->first_section; s; s = s->next)
      if (!s->out_section)
        s->out_section = xol_abs_section_ptr;
  return 1;
}

static xol_linker_callbacks pe_callbacks;

/* A member joins the link: its link-once sections are checked against
   those already linked before its symbols are added.  */
static bool pe_cb_include(xol_link_context *info, xol *member, const char *name, xol **repl) {
  (void)name;
  *repl = member;
  chain_input(info, member);
  for (asection *s = member->first_section; s; s = s->next)
    info->output_file->target->handle_duplicate_section(member, s, info);
  return true;
}

static int pe_write_implib(const char *path);

static int pe_main(int argc, char **argv) {
  pe_parse_args(argc, argv);
  xol_init();
  xol_set_error_program_name(prog);
  xol_set_error_handler(library_message);
  const char *target = popts.x64 ? "pei-x86-64" : "pei-i386";
  const char *u = popts.x64 ? "" : "_";
  /* -r: an object of the inputs' sections, at address 0.  */
  const char *out_target = popts.relocatable ? (popts.x64 ? "pe-x86-64" : "pe-i386") : target;

  xol_link_context info;
  memset(&info, 0, sizeof info);
  info.output_kind = popts.relocatable ? XOL_OUTPUT_RELOCATABLE
                    : popts.shared     ? XOL_OUTPUT_SHARED
                                       : XOL_OUTPUT_PDE;
  pe_callbacks = callbacks;
  pe_callbacks.include_archive_member = pe_cb_include;
  info.callback_table = &pe_callbacks;
  info.input_tail = &info.first_input;
  info.strip_mode = popts.strip_all ? 3 : 0;
  info.discard_mode = 1;
  if (!xol_section_already_linked_table_init())
    return fail("cannot make the table of linked sections");

  /* Inputs are tried as the output's target first: the members of import
     libraries are read as short import members of that machine.  */
  inputs = calloc((size_t)popts.ninputs + 1, sizeof *inputs);
  for (int i = 0; i < popts.ninputs; i++) {
    xol *d = xol_openr(popts.inputs[i], target);
    if (!d) {
      fprintf(stderr, "%s: cannot open %s: %s\n", prog, popts.inputs[i],
              xol_errmsg(xol_get_error()));
      return 1;
    }
    if (!xol_check_format(d, xol_object) && !xol_check_format(d, xol_archive)) {
      fprintf(stderr, "%s: %s: %s\n", prog, popts.inputs[i], xol_errmsg(xol_get_error()));
      return 1;
    }
    inputs[i] = d;
  }
  xol *out = xol_openw(opts.output, out_target);
  if (!out || !xol_set_format(out, xol_object)) {
    fprintf(stderr, "%s: cannot create %s: %s\n", prog, opts.output, xol_errmsg(xol_get_error()));
    return 1;
  }
  info.output_file = out;
  /* Code pages are not writable.  */
  if (!popts.relocatable)
    xol_set_file_flags(out, (XF_EXECUTABLE | XF_DEMAND_PAGED | XF_WRITE_PROTECTED_TEXT) &
                                out->target->allowed_file_flags);
  xol_set_arch_info(out, xol_get_arch_info(inputs[0]));

  xol_vma base = popts.image_base_set ? popts.image_base
                 : popts.x64 ? (popts.shared ? 0x180000000ull : 0x140000000ull)
                             : (popts.shared ? 0x10000000ull : 0x400000ull);
  xol_pe_link_settings ps;
  memset(&ps, 0, sizeof ps);
  ps.image_base = base;
  ps.section_alignment = (uint32_t)pe_page;
  ps.file_alignment = (uint32_t)pe_file_align;
  ps.subsystem = 3;
  ps.major_subsystem_version = 6;
  ps.major_os_version = 6;
  if (popts.subsystem) {
    if (!strncmp(popts.subsystem, "windows", 7))
      ps.subsystem = 2;
    else if (strncmp(popts.subsystem, "console", 7) != 0) {
      fprintf(stderr, "%s: unknown subsystem %s\n", prog, popts.subsystem);
      return 2;
    }
    const char *colon = strchr(popts.subsystem, ':');
    if (colon) {
      ps.major_subsystem_version = (uint16_t)strtoul(colon + 1, NULL, 10);
      const char *dot = strchr(colon, '.');
      ps.minor_subsystem_version = dot ? (uint16_t)strtoul(dot + 1, NULL, 10) : 0;
    }
  }
  /* Dynamic base and NX; high-entropy addresses for PE32+.  */
  ps.dll_characteristics = (uint16_t)(0x40 | 0x100 | (popts.x64 ? 0x20 : 0));
  ps.stack_reserve = popts.stack_reserve ? popts.stack_reserve : 0x200000;
  ps.stack_commit = 0x1000;
  ps.heap_reserve = popts.heap_reserve ? popts.heap_reserve : 0x100000;
  ps.heap_commit = 0x1000;
  ps.is_dll = popts.shared;
  if (!popts.relocatable && !xol_pe_set_link_settings(out, &ps))
    return fail("cannot set the image settings");

  info.link_table = out->target->new_link_table(out);
  if (!info.link_table)
    return fail("cannot make the link table");

  /* The entry and the image base symbol.  */
  char entry[512];
  snprintf(entry, sizeof entry, "%s%s", u,
           popts.entry ? popts.entry : popts.shared ? "DllMainCRTStartup" : "mainCRTStartup");
  xol_link_entry *eh = xol_link_hash_lookup(info.link_table, entry, !popts.relocatable, true,
                                            false);
  if (!eh && !popts.relocatable)
    return 1;
  if (eh && eh->kind == link_hash_new) {
    eh->kind = link_hash_undefined;
    xol_link_add_undef(info.link_table, eh);
  }

  for (int i = 0; i < popts.ninputs; i++) {
    xol *d = inputs[i];
    if (d->format == xol_object) {
      chain_input(&info, d);
      for (asection *s = d->first_section; s; s = s->next)
        out->target->handle_duplicate_section(d, s, &info);
    }
    if (!d->target->add_link_symbols(d, &info)) {
      fprintf(stderr, "%s: %s: %s\n", prog, d->file_name, xol_errmsg(xol_get_error()));
      return 1;
    }
  }
  /* Symbols the link editor defines.  */
  char image_base_name[32];
  snprintf(image_base_name, sizeof image_base_name, "%s__ImageBase", u);
  xol_link_entry *ib = xol_link_hash_lookup(info.link_table, image_base_name, false, false, true);
  if (ib && !popts.relocatable &&
      (ib->kind == link_hash_undefined || ib->kind == link_hash_weak_undefined)) {
    xol_link_entry *made = NULL;
    if (!_xol_generic_link_add_one_symbol(&info, out, image_base_name, SYF_GLOBAL,
                                          xol_abs_section_ptr, base, NULL, false, false, &made))
      return fail("cannot define __ImageBase");
  }
  if (!define_commons(out, &info))
    return fail("cannot define the common symbols");
  if (popts.shared && !popts.relocatable)
    pe_collect_exports(&info);
  if (link_errors)
    return 1;
  if (!pe_place(out, &info, base, npe_exports ? pe_edata_size() : 0))
    return fail("cannot place the sections");
  if (popts.relocatable)
    for (asection *o = out->first_section; o; o = o->next)
      o->vma = o->lma = 0;

  static const char *const idata_marks[] = {".idata$2", ".idata$4", ".idata$5", ".idata$6"};
  for (int i = 0; i < 4 && !popts.relocatable; i++)
    if (!pe_define_group_start(&info, idata_marks[i]))
      return fail("cannot define the import table bounds");

  /* Base relocations: one page-sized block per page of fields.  */
  FILE *base_file = tmpfile();
  if (!base_file)
    return fail("cannot make the base relocation file");
  info.base_reloc_file = popts.relocatable ? NULL : base_file;
  xol_size_type reloc_size = popts.relocatable ? 0 : pe_prescan_relocs(&info, base);
  asection *reloc = NULL;
  if (reloc_size) {
    xol_vma address = base + pe_page;
    for (asection *o = out->first_section; o; o = o->next)
      if (o->vma + o->size > address)
        address = align_up(o->vma + (o->size ? o->size : 1), 12);
    reloc = xol_make_section(out, ".reloc");
    if (!reloc)
      return fail("cannot make .reloc");
    reloc->vma = reloc->lma = address;
    reloc->align_power = 2;
    xol_set_section_flags(reloc, SF_ALLOC | SF_LOAD | SF_READONLY | SF_DATA | SF_HAS_CONTENTS);
    xol_set_section_size(reloc, reloc_size);
  }

  xol_link_entry *start = xol_link_hash_lookup(info.link_table, entry, false, false, true);
  if (!pe_is_defined(start) && !popts.shared && !popts.relocatable) {
    fprintf(stderr, "%s: entry symbol %s is not defined\n", prog, entry);
    return 1;
  }
  if (pe_is_defined(start) && !popts.relocatable)
    xol_set_start_address(out, pe_symbol_address(start));

  if (!out->target->link_final(out, &info)) {
    fprintf(stderr, "%s: final link failed: %s\n", prog, xol_errmsg(xol_get_error()));
    return 1;
  }
  if (link_errors)
    return 1;
  if (reloc) {
    unsigned char *b = pe_reloc_contents(base_file, reloc_size);
    if (!xol_set_section_contents(out, reloc, b, 0, reloc_size))
      return fail("cannot write .reloc");
    free(b);
  }
  if (pe_osecs[PE_EDATA]) {
    unsigned char *b = pe_edata_contents(pe_osecs[PE_EDATA]->vma - base, base);
    if (!xol_set_section_contents(out, pe_osecs[PE_EDATA], b, 0, pe_edata_size()))
      return fail("cannot write .edata");
    free(b);
  }
  fclose(base_file);
  /* The import library names the exports' link entries: before the link
     table goes with the output.  */
  if (popts.implib && !pe_write_implib(popts.implib))
    return 1;
  if (!xol_close(out)) {
    fprintf(stderr, "%s: cannot write %s: %s\n", prog, opts.output, xol_errmsg(xol_get_error()));
    return 1;
  }
  for (int i = 0; i < popts.ninputs; i++)
    xol_close(inputs[i]);
  xol_section_already_linked_table_free();
  free(inputs);
  free(pe_exports);
  for (int i = 0; i < npe_names; i++)
    free(pe_names[i]);
  free(pe_names);
  for (int i = 0; i < nlibrary_paths; i++)
    free(library_paths[i]);
  free(library_paths);
  free(popts.inputs);
  free(popts.search);
  return 0;
}

/* The import library of a DLL (--out-implib): an archive of one short
   import member per export and the three objects that make the import
   directory entry of the DLL (its descriptor, the directory's terminator
   and the end of its lookup and address tables).  */
typedef struct pe_bytes {
  unsigned char *p;
  size_t n, cap;
} pe_bytes;

static void pe_put(pe_bytes *b, const void *data, size_t n) {
  if (b->n + n > b->cap) {
    b->cap = (b->n + n) * 2 + 64;
    b->p = realloc(b->p, b->cap);
    if (!b->p) {
      fprintf(stderr, "%s: out of memory\n", prog);
      exit(1);
    }
  }
  if (data)
    memcpy(b->p + b->n, data, n);
  else
    memset(b->p + b->n, 0, n);
  b->n += n;
}
static void pe_put16(pe_bytes *b, unsigned v) {
  unsigned char x[2];
  xol_putl16(v, x);
  pe_put(b, x, 2);
}
static void pe_put32(pe_bytes *b, uint32_t v) {
  unsigned char x[4];
  xol_putl32(v, x);
  pe_put(b, x, 4);
}

typedef struct pe_obj_symbol {
  const char *name;
  int section;      /* 0 undefined */
  unsigned sclass;
} pe_obj_symbol;

typedef struct pe_obj_reloc {
  uint32_t address;
  uint32_t symbol;
} pe_obj_reloc;

typedef struct pe_obj_section {
  const char *name;
  const unsigned char *data;
  uint32_t size;
  uint32_t characteristics;
  const pe_obj_reloc *relocs;
  unsigned nrelocs;
} pe_obj_section;

/* A COFF object of SECTIONS and SYMBOLS.  */
static pe_bytes pe_object(const pe_obj_section *secs, unsigned nsecs, const pe_obj_symbol *syms,
                          unsigned nsyms) {
  pe_bytes o = {NULL, 0, 0};
  uint32_t pos = 20 + 40 * nsecs;
  uint32_t data_pos[8], reloc_pos[8];
  for (unsigned i = 0; i < nsecs; i++) {
    data_pos[i] = pos;
    pos += secs[i].size;
    reloc_pos[i] = pos;
    pos += 10 * secs[i].nrelocs;
  }
  uint32_t symtab = pos;
  pe_put16(&o, popts.x64 ? 0x8664 : 0x14c);
  pe_put16(&o, nsecs);
  pe_put32(&o, 0);
  pe_put32(&o, symtab);
  pe_put32(&o, nsyms);
  pe_put16(&o, 0);
  pe_put16(&o, popts.x64 ? 0 : 0x100);
  for (unsigned i = 0; i < nsecs; i++) {
    char name[8] = {0};
    memcpy(name, secs[i].name, strlen(secs[i].name) < 8 ? strlen(secs[i].name) : 8);
    pe_put(&o, name, 8);
    pe_put32(&o, 0);
    pe_put32(&o, 0);
    pe_put32(&o, secs[i].size);
    pe_put32(&o, secs[i].size ? data_pos[i] : 0);
    pe_put32(&o, secs[i].nrelocs ? reloc_pos[i] : 0);
    pe_put32(&o, 0);
    pe_put16(&o, secs[i].nrelocs);
    pe_put16(&o, 0);
    pe_put32(&o, secs[i].characteristics);
  }
  for (unsigned i = 0; i < nsecs; i++) {
    pe_put(&o, secs[i].data, secs[i].size);
    for (unsigned r = 0; r < secs[i].nrelocs; r++) {
      pe_put32(&o, secs[i].relocs[r].address);
      pe_put32(&o, secs[i].relocs[r].symbol);
      pe_put16(&o, popts.x64 ? 3 : 7); /* the image-relative address */
    }
  }
  pe_bytes strings = {NULL, 0, 0};
  pe_put32(&strings, 0);
  for (unsigned i = 0; i < nsyms; i++) {
    size_t len = strlen(syms[i].name);
    if (len <= 8) {
      char name[8] = {0};
      memcpy(name, syms[i].name, len);
      pe_put(&o, name, 8);
    } else {
      pe_put32(&o, 0);
      pe_put32(&o, (uint32_t)strings.n);
      pe_put(&strings, syms[i].name, len + 1);
    }
    pe_put32(&o, 0);
    pe_put16(&o, (unsigned)syms[i].section);
    pe_put16(&o, 0);
    unsigned char tail[2] = {(unsigned char)syms[i].sclass, 0};
    pe_put(&o, tail, 2);
  }
  xol_putl32((uint32_t)strings.n, strings.p);
  pe_put(&o, strings.p, strings.n);
  free(strings.p);
  return o;
}

typedef struct pe_member {
  pe_bytes bytes;
  const char *symbols[2];
  int nsymbols;
} pe_member;

static int pe_write_implib(const char *path) {
  const char *dll = pe_base_name(opts.output);
  size_t stem = strcspn(dll, ".");
  char lib[256], descriptor[300], thunk[300];
  snprintf(lib, sizeof lib, "%.*s", (int)stem, dll);
  snprintf(descriptor, sizeof descriptor, "__IMPORT_DESCRIPTOR_%s", lib);
  snprintf(thunk, sizeof thunk, "\x7f%s_NULL_THUNK_DATA", lib);
  const uint32_t data_rw = 0xC0000040u;
  int nmembers = 3 + npe_exports;
  pe_member *m = calloc((size_t)nmembers, sizeof *m);
  char **imp_names = calloc((size_t)npe_exports + 1, sizeof *imp_names);

  /* The descriptor: lookup table, name and address table of the DLL.  */
  unsigned char zeros[20] = {0};
  size_t dll_len = strlen(dll) + 1;
  unsigned char *name = calloc(1, dll_len + 1);
  memcpy(name, dll, dll_len);
  static const pe_obj_reloc desc_relocs[] = {{0, 3}, {12, 2}, {16, 4}};
  pe_obj_section desc_secs[] = {
      {".idata$2", zeros, 20, data_rw | 0x00300000u, desc_relocs, 3},
      {".idata$6", name, (uint32_t)((dll_len + 1) & ~(size_t)1), data_rw | 0x00200000u, NULL, 0}};
  pe_obj_symbol desc_syms[] = {{descriptor, 1, 2},     {".idata$2", 1, 0x68},
                               {".idata$6", 2, 3},     {".idata$4", 0, 0x68},
                               {".idata$5", 0, 0x68},  {"__NULL_IMPORT_DESCRIPTOR", 0, 2},
                               {thunk, 0, 2}};
  m[0].bytes = pe_object(desc_secs, 2, desc_syms, 7);
  m[0].symbols[0] = descriptor;
  m[0].nsymbols = 1;
  pe_obj_section null_secs[] = {{".idata$3", zeros, 20, data_rw | 0x00300000u, NULL, 0}};
  pe_obj_symbol null_syms[] = {{"__NULL_IMPORT_DESCRIPTOR", 1, 2}};
  m[1].bytes = pe_object(null_secs, 1, null_syms, 1);
  m[1].symbols[0] = "__NULL_IMPORT_DESCRIPTOR";
  m[1].nsymbols = 1;
  uint32_t width = popts.x64 ? 8 : 4, align = popts.x64 ? 0x00400000u : 0x00300000u;
  pe_obj_section thunk_secs[] = {{".idata$5", zeros, width, data_rw | align, NULL, 0},
                                 {".idata$4", zeros, width, data_rw | align, NULL, 0}};
  pe_obj_symbol thunk_syms[] = {{thunk, 1, 2}};
  m[2].bytes = pe_object(thunk_secs, 2, thunk_syms, 1);
  m[2].symbols[0] = thunk;
  m[2].nsymbols = 1;

  /* One short import member per export: code or data, imported by name
     (without the i386 leading underscore).  */
  for (int i = 0; i < npe_exports; i++) {
    pe_member *e = &m[3 + i];
    const char *sym = pe_exports[i].name;
    int code = (pe_exports[i].h->u.def.section->flags & SF_CODE) != 0;
    size_t size = strlen(sym) + 1 + dll_len;
    pe_put16(&e->bytes, 0);
    pe_put16(&e->bytes, 0xffff);
    pe_put16(&e->bytes, 0);
    pe_put16(&e->bytes, popts.x64 ? 0x8664 : 0x14c);
    pe_put32(&e->bytes, 0);
    pe_put32(&e->bytes, (uint32_t)size);
    pe_put16(&e->bytes, (unsigned)i);
    pe_put16(&e->bytes, (code ? 0u : 1u) | ((popts.x64 ? 1u : 2u) << 2));
    pe_put(&e->bytes, sym, strlen(sym) + 1);
    pe_put(&e->bytes, dll, dll_len);
    size_t n = strlen(sym) + 7;
    imp_names[i] = malloc(n);
    snprintf(imp_names[i], n, "__imp_%s", sym);
    e->symbols[0] = imp_names[i];
    e->nsymbols = 1;
    if (code)
      e->symbols[e->nsymbols++] = sym;
  }

  /* The archive: the symbol map, then the members.  */
  char member_name[17];
  snprintf(member_name, sizeof member_name, "%.15s/", strlen(dll) <= 15 ? dll : "import.o");
  size_t nsyms = 0, names = 0;
  for (int i = 0; i < nmembers; i++)
    for (int k = 0; k < m[i].nsymbols; k++) {
      nsyms++;
      names += strlen(m[i].symbols[k]) + 1;
    }
  size_t map_size = 4 + 4 * nsyms + names;
  size_t at = 8 + 60 + map_size + (map_size & 1);
  pe_bytes a = {NULL, 0, 0};
  pe_put(&a, "!<arch>\n", 8);
  char hdr[61];
  snprintf(hdr, sizeof hdr, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", "/", "0", "0", "0", "0", map_size);
  pe_put(&a, hdr, 60);
  unsigned char be[4];
  be[0] = (unsigned char)(nsyms >> 24), be[1] = (unsigned char)(nsyms >> 16);
  be[2] = (unsigned char)(nsyms >> 8), be[3] = (unsigned char)nsyms;
  pe_put(&a, be, 4);
  for (int i = 0; i < nmembers; i++) {
    for (int k = 0; k < m[i].nsymbols; k++) {
      be[0] = (unsigned char)(at >> 24), be[1] = (unsigned char)(at >> 16);
      be[2] = (unsigned char)(at >> 8), be[3] = (unsigned char)at;
      pe_put(&a, be, 4);
    }
    at += 60 + m[i].bytes.n + (m[i].bytes.n & 1);
  }
  for (int i = 0; i < nmembers; i++)
    for (int k = 0; k < m[i].nsymbols; k++)
      pe_put(&a, m[i].symbols[k], strlen(m[i].symbols[k]) + 1);
  if (map_size & 1)
    pe_put(&a, "\n", 1);
  for (int i = 0; i < nmembers; i++) {
    snprintf(hdr, sizeof hdr, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", member_name, "0", "0", "0",
             "644", m[i].bytes.n);
    pe_put(&a, hdr, 60);
    pe_put(&a, m[i].bytes.p, m[i].bytes.n);
    if (m[i].bytes.n & 1)
      pe_put(&a, "\n", 1);
    free(m[i].bytes.p);
  }
  FILE *f = fopen(path, "wb");
  int ok = f && fwrite(a.p, 1, a.n, f) == a.n;
  if (f && fclose(f) != 0)
    ok = 0;
  if (!ok)
    fprintf(stderr, "%s: cannot write %s\n", prog, path);
  free(a.p);
  free(m);
  free(name);
  for (int i = 0; i < npe_exports; i++)
    free(imp_names[i]);
  free(imp_names);
  return ok;
}

int main(int argc, char **argv) {
  if (pe_emulation(argc, argv))
    return pe_main(argc, argv);
  parse_args(&opts, argc, argv);
  if (!expand_inputs(&opts))
    return 1;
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
      found = elf_find_library(&opts, path);
      if (!found)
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
  /* The OS flavours of i386 are not in the target table: the output is
     made as elf32-i386 and given the flavour's vector.  */
  static const struct { const char *name; const xol_target *vec; } flavours[] = {
      {"elf32-i386-freebsd", &i386_elf32_fbsd_vec},
      {"elf32-i386-sol2", &i386_elf32_sol2_vec},
      {"elf32-i386-vxworks", &i386_elf32_vxworks_vec}};
  const xol_target *flavour = NULL;
  for (size_t i = 0; i < sizeof flavours / sizeof *flavours; i++)
    if (!strcmp(target, flavours[i].name))
      flavour = flavours[i].vec;
  xol *out = xol_openw(opts.output, flavour ? "elf32-i386" : target);
  if (out && flavour)
    out->target = flavour;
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

  int elf_link = info.link_table->table_type == XOL_ELF_LINK_TABLE;
  if (elf_link) {
    _xol_elf_linker_x86_set_options(&info, &x86_opts);
    info.output_kind = eopts.output_kind >= 0 ? (unsigned)eopts.output_kind : XOL_OUTPUT_PDE;
    info.emit_sysv_hash = eopts.hash_sysv;
    info.emit_gnu_hash_section = eopts.hash_gnu;
    info.export_all_dynamic = eopts.export_dynamic;
    info.bind_symbolic = eopts.bsymbolic;
    info.want_relro = eopts.z_relro;
    info.combine_dynamic_relocs = z_combreloc;
    info.optimize_hash_size = optimize_level >= 1;
    info.spare_dt_null_count = z_combreloc ? 1 : 0;
    info.separate_code_pages = eopts.z_separate_code;
    info.executable_stack = eopts.z_execstack;
    info.non_executable_stack = !eopts.z_execstack;
    info.runpath_tags = 1;
    info.eh_frame_hdr_kind = eopts.eh_frame_hdr ? 1 : 0;
    info.gc_sections = eopts.gc_sections;
    info.protected_data_mode = -1;
    info.undefined_weak_dynamic_mode = -1;
    if (eopts.z_now) {
      info.dt_flags_value |= 0x8;       /* DF_BIND_NOW */
      info.dt_flags_1_value |= 0x1;     /* DF_1_NOW */
    }
    if (info.output_kind == XOL_OUTPUT_PIE)
      info.dt_flags_1_value |= 0x08000000; /* DF_1_PIE */
    if (eopts.version_script) {
      info.version_script = version_script = parse_version_script(eopts.version_script);
      if (!info.version_script)
        return 1;
    }
    if (!opts.entry && xol_link_executable(&info))
      opts.entry = "_start";
    for (int i = 0; i < opts.ninputs; i++)
      if (inputs[i]->format == xol_object && (inputs[i]->file_flags & XF_DYNAMIC) &&
          elf_input_as_needed(i))
        xol_elf_set_dyn_lib_class(inputs[i], 1);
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
    if (d->format == xol_archive && expanded_whole && expanded_whole[i]) {
      /* --whole-archive: every member, as if named on the command line.  */
      for (xol *m = xol_openr_next_archived_file(d, NULL); m;
           m = xol_openr_next_archived_file(d, m)) {
        if (!xol_check_format(m, xol_object))
          continue;
        chain_input(&info, m);
        if (!add_symbols(m, &info)) {
          fprintf(stderr, "%s: %s: %s\n", prog, m->file_name, xol_errmsg(xol_get_error()));
          return 1;
        }
      }
      continue;
    }
    if (d->format == xol_object)
      chain_input(&info, d);
    if (!add_symbols(d, &info)) {
      fprintf(stderr, "%s: %s: %s\n", prog, d->file_name, xol_errmsg(xol_get_error()));
      return 1;
    }
  }

  if (elf_link && eopts.gc_sections && !elf_collect_garbage(out, &info, &opts))
    return fail("cannot collect unused sections");
  if (elf_link) {
    xol_vma base = 0;
    if (!elf_prepare(out, &info, &base, opts.text_address_set ? &opts.text_address : NULL))
      return fail("cannot size and place the ELF sections");
  } else {
    if (!define_commons(out, &info))
      return fail("cannot define the common symbols");
    if (!place_sections(out, &info, opts.text_address_set ? opts.text_address : 0))
      return fail("cannot place the sections");
  }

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
  long build_id_offset = -1;
  if (build_id_section && build_id_section->out_section)
    build_id_offset = (long)(build_id_section->out_section->contents_pos +
                             (xol_file_ptr)build_id_section->out_offset);
  if (!xol_close(out)) {
    fprintf(stderr, "%s: cannot write %s: %s\n", prog, opts.output,
            xol_errmsg(xol_get_error()));
    return 1;
  }
  if (build_id_offset >= 0 && !fill_build_id(opts.output, build_id_offset)) {
    fprintf(stderr, "%s: cannot write the build id of %s\n", prog, opts.output);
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
  free(expanded_as_needed);
  free(expanded_whole);
  free(eopts.whole);
  free(eopts.as_needed_inputs);
  free(opts.search_dirs);
  free(opts.undefined);
  free(opts.wrapped);
  return 0;
}
