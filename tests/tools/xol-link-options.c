/* xol-link's command line, spelled as ld.lld spells it.

   Every option is a row of option_table: its name without dashes, whether
   it takes a value, what it does and a line of help.  An option of more
   than one letter takes one dash or two ("-shared", "--shared"), except
   those that start with 'o', which take two ("-oFILE" is "-o FILE"); its
   value follows as "=VALUE" or as the next argument.  A one-letter option
   takes its value joined ("-Ldir") or as the next argument.  The longest
   name that fits wins, so "-export-dynamic" is not "-e xport-dynamic".
   The keywords of -z are the rows of z_table.

   Adding an option: a field in link_options (xol-link.h) and a row here,
   with set_int or set_text when the option only stores its value.  */
#include <stddef.h>

#include "xol-link.h"

/* Tells match_option whether text may follow the name and parse_args whether to fetch one. A
   handler of an ARG_NONE row is called with a NULL value; a handler of an ARG_VALUE row gets a
   string, possibly empty, because parse_args takes the next argument or exits. */
typedef enum { ARG_NONE, ARG_VALUE } arg_kind;

/* The typedef comes first because the handler's own signature takes a pointer to its row. That is
   how one handler can serve several rows and tell them apart by field or value. */
typedef struct option_row option_row;
struct option_row {
  const char *name;  /* without the dashes */
  arg_kind arg;
  /* Stores the option; false for a bad value.  */
  int (*handle)(link_options *o, const char *value, const option_row *row);
  /* A byte offset from offsetof. Nothing checks the type behind it: set_int writes an int there
     and set_text a const char pointer, so the field must have exactly that type. */
  size_t field;      /* the link_options field of set_int and set_text */
  /* Handlers for on/off pairs read this too: 1 for --start-group, 0 for --end-group. */
  int value;         /* what set_int stores */
  const char *meta;  /* the value's name in the usage */
  const char *help;
};

/* Adds the row's offset to the start of the struct and writes through an int pointer. Rows that
   share a field overwrite each other, so the last one on the command line wins: "-shared -pie"
   leaves XOL_OUTPUT_PIE. */
static int set_int(link_options *o, const char *v, const option_row *row) {
  (void)v;
  *(int *)((char *)o + row->field) = row->value;
  return 1;
}

/* Stores the pointer, not a copy, so the field points into the argv string and must not be freed.
   An empty value is accepted here. */
static int set_text(link_options *o, const char *v, const option_row *row) {
  *(const char **)((char *)o + row->field) = v;
  return 1;
}

#define FLAG(name, field, v, help) {name, ARG_NONE, set_int, offsetof(link_options, field), v, NULL, help}
#define TEXT(name, field, meta, help) \
  {name, ARG_VALUE, set_text, offsetof(link_options, field), 0, meta, help}
/* Field and value are both 0 here, so a handler that reads row->value cannot use this macro for
   its "on" row; that is why the group, static and push-state rows are written out in full. */
#define CALL(name, arg, fn, meta, help) {name, arg, fn, 0, 0, meta, help}

/* ------------------------------------------------------------------ */
/* Handlers.                                                           */

static int parse_number(const char *text, int base, uint64_t *out) {
  /* The whole text must be a number in the given base. With trailing characters the result is 0
     although *out was written ("12x" in base 10 leaves 12); with empty text *out is left
     untouched. Callers must therefore test the result before using *out. */
  char *end;
  if (!*text)
    return 0;
  *out = strtoull(text, &end, base);
  return *end == '\0';
}

/* Records one input together with a snapshot of the positional state. Later options change o->now
   but not entries already pushed, so in "a.so --as-needed b.so" only b.so gets as_needed. */
static void push_input(link_options *o, enum input_kind kind, const char *name) {
  input_arg a;
  /* Fields not assigned below start as zero. */
  memset(&a, 0, sizeof a);
  a.kind = kind;
  a.name = name;
  a.as_needed = o->now.as_needed;
  a.whole_archive = o->now.whole_archive;
  a.static_search = o->now.static_search;
  /* The number of the open group, or 0 outside one. Inputs between the same --start-group and
     --end-group carry the same number. */
  a.group = o->in_group;
  ARRAY_PUSH(o->inputs, o->ninputs, o->inputs_cap, a);
}

/* The name is kept as written, including the ':' of "-l:FILE". An empty name is pushed first and
   refused afterwards, which does no harm because parse_args exits on a false result. */
static int opt_library(link_options *o, const char *v, const option_row *row) {
  (void)row;
  push_input(o, INPUT_LIBRARY, v);
  return *v != '\0';
}
/* Directories are collected in command-line order. They are not tied to a position among the
   inputs, unlike the state in o->now. */
static int opt_search(link_options *o, const char *v, const option_row *row) {
  (void)row;
  ARRAY_PUSH(o->search_dirs, o->nsearch, o->search_cap, v);
  return 1;
}
static int opt_undefined(link_options *o, const char *v, const option_row *row) {
  (void)row;
  ARRAY_PUSH(o->undefined, o->nundefined, o->undefined_cap, v);
  return 1;
}
static int opt_wrap(link_options *o, const char *v, const option_row *row) {
  (void)row;
  ARRAY_PUSH(o->wrapped, o->nwrapped, o->wrapped_cap, v);
  return 1;
}
/* -Ttext: hexadecimal, with or without 0x, as ld.lld reads it.  */
static int opt_text(link_options *o, const char *v, const option_row *row) {
  (void)row;
  /* The digits are always read as base 16, so "-Ttext 1000" means 0x1000, which is 4096. Skipping
     the prefix turns a bare "0x" into an empty string, which parse_number refuses. */
  const char *p = v[0] == '0' && (v[1] == 'x' || v[1] == 'X') ? v + 2 : v;
  o->text_address_set = 1;
  return parse_number(p, 16, &o->text_address);
}
/* -rpath: the values joined by ':', in order.  */
static int opt_rpath(link_options *o, const char *v, const option_row *row) {
  (void)row;
  /* Old length plus one for the ':' that will replace the terminator. With "/a" stored and "/b"
     added, old is 3, the block is 3 + 2 + 1 = 6 bytes, the ':' goes to index 2 and "/b" is copied
     to index 3, giving "/a:/b". */
  size_t old = o->rpath ? strlen(o->rpath) + 1 : 0;
  char *p = xmalloc(old + strlen(v) + 1);
  if (o->rpath) {
    memcpy(p, o->rpath, old - 1);
    p[old - 1] = ':';
  }
  strcpy(p + old, v);
  /* The field must own heap memory for this free to work, so -rpath cannot be a TEXT row, which
     would store a pointer into argv. The old string is freed only after it has been copied. */
  free(o->rpath);
  o->rpath = p;
  return 1;
}

/* Positional options: in force for the inputs that follow.  */
static int opt_as_needed(link_options *o, const char *v, const option_row *row) {
  (void)v;
  /* Changes only the current state; push_input copies it into each input that follows. */
  o->now.as_needed = (unsigned)row->value;
  return 1;
}
static int opt_whole_archive(link_options *o, const char *v, const option_row *row) {
  (void)v;
  o->now.whole_archive = (unsigned)row->value;
  return 1;
}
static int opt_static(link_options *o, const char *v, const option_row *row) {
  (void)v;
  o->now.static_search = (unsigned)row->value;
  /* x86: a static link asked for before any input refuses shared ones.  */
  if (row->value && o->ninputs == 0)
    o->x86.static_before_inputs = 1;
  return 1;
}
/* Saves or restores the whole of o->now in one assignment, so a positional flag added to that
   struct is covered without a change here. An open group is not part of it. */
static int opt_push_state(link_options *o, const char *v, const option_row *row) {
  (void)v;
  if (row->value)
    o->saved = o->now;
  else
    o->now = o->saved;
  return 1;
}
/* Groups do not nest. Misuse exits here with its own message, since returning false would make
   parse_args report a bad value for an option that takes none. */
static int opt_group(link_options *o, const char *v, const option_row *row) {
  (void)v;
  if (row->value) {
    if (o->in_group) {
      fprintf(stderr, "%s: error: nested --start-group\n", prog);
      exit(1);
    }
    /* Each group gets a new number, so two separate groups stay distinct even when no input stands
       between them. */
    o->in_group = ++o->ngroups;
  } else {
    if (!o->in_group) {
      fprintf(stderr, "%s: error: stray --end-group\n", prog);
      exit(1);
    }
    o->in_group = 0;
  }
  return 1;
}

static int opt_hash_style(link_options *o, const char *v, const option_row *row) {
  (void)row;
  /* Both fields are written each time, so the style replaces the earlier one instead of adding to
     it: "sysv" also turns off the hash_gnu that parse_args sets by default. Any other word clears
     both, which makes the result false. */
  o->hash_sysv = !strcmp(v, "sysv") || !strcmp(v, "both");
  o->hash_gnu = !strcmp(v, "gnu") || !strcmp(v, "both");
  return o->hash_sysv || o->hash_gnu;
}

/* --compress-debug-sections=zlib (or zlib-gabi) compresses the .debug_
   sections with the ELF compression header; none leaves them.  */
static int opt_compress_debug(link_options *o, const char *v, const option_row *row) {
  (void)row;
  /* A false flag has two causes, "none" and an unknown word; the return line tells them apart. */
  o->compress_debug = !strcmp(v, "zlib") || !strcmp(v, "zlib-gabi");
  return o->compress_debug || !strcmp(v, "none");
}

/* --build-id[=STYLE]: fast (the default, an 8-byte hash of the written
   file, the size ld.lld gives), sha1 or tree (its SHA-1), uuid (16 random
   bytes) or 0xHEX (the given bytes); none drops the note.  */
static int opt_build_id(link_options *o, const char *v, const option_row *row) {
  (void)row;
  /* The value is NULL for a plain --build-id, which matches the ARG_NONE row, so this test has to
     come before any strcmp. build_id holds the kind: 0 none, 1 SHA-1, 2 random, 3 given bytes, 4
     fast. */
  if (!v || !strcmp(v, "fast")) {
    o->build_id = 4;
    o->build_id_size = 8;
    return 1;
  }
  if (!strcmp(v, "sha1") || !strcmp(v, "tree")) {
    o->build_id = 1;
    o->build_id_size = 20;
    return 1;
  }
  if (!strcmp(v, "none")) {
    o->build_id = 0;
    return 1;
  }
  if (!strcmp(v, "uuid")) {
    o->build_id = 2;
    o->build_id_size = 16;
    return 1;
  }
  /* For an empty value the first comparison already decides, so v[1] is not read past the
     terminator. */
  if (v[0] != '0' || (v[1] != 'x' && v[1] != 'X'))
    return 0;
  size_t n = strlen(v + 2);
  /* Two digits make a byte, so the count must be even and not zero, and half of it must fit
     build_id_bytes. This check keeps the loop below inside the array. */
  if (n == 0 || n % 2 || n / 2 > sizeof o->build_id_bytes)
    return 0;
  for (size_t i = 0; i < n / 2; i++) {
    unsigned b = 0;
    for (int k = 0; k < 2; k++) {
      char c = v[2 + 2 * i + (size_t)k];
      /* Gives the digit's value, or -1 for a character that is not hexadecimal. For "0xab12" the
         first pair gives 10, then 10 * 16 + 11 = 171 (0xab), and the size ends up as 2. */
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0)
        return 0;
      b = b * 16 + (unsigned)d;
    }
    o->build_id_bytes[i] = (unsigned char)b;
  }
  /* Kind and size are set only after every digit has been accepted. */
  o->build_id = 3;
  o->build_id_size = n / 2;
  return 1;
}

static int opt_optimize(link_options *o, const char *v, const option_row *row) {
  (void)row;
  uint64_t n;
  /* Levels 0 to 3, in decimal. parse_number runs first, so n is not read when it was never set,
     and the upper limit makes the cast to int exact. */
  if (!parse_number(v, 10, &n) || n > 3)
    return 0;
  o->optimize = (int)n;
  return 1;
}

/* --unresolved-symbols=: which references to undefined symbols are
   diagnosed, as ld.lld spells it.  */
static int opt_unresolved(link_options *o, const char *v, const option_row *row) {
  (void)row;
  /* The four keywords cover each combination of the two settings. Both are written, so this
     overrides an earlier --no-undefined or --allow-shlib-undefined, and a later one of those
     changes only its own half. */
  static const struct { const char *name; int objects, shlibs; } kinds[] = {
      {"ignore-all", REPORT_IGNORE, REPORT_IGNORE},
      {"ignore-in-object-files", REPORT_IGNORE, REPORT_DIAGNOSE},
      {"ignore-in-shared-libs", REPORT_DIAGNOSE, REPORT_IGNORE},
      {"report-all", REPORT_DIAGNOSE, REPORT_DIAGNOSE},
  };
  for (size_t i = 0; i < sizeof kinds / sizeof *kinds; i++)
    if (!strcmp(v, kinds[i].name)) {
      o->unresolved_objects = kinds[i].objects;
      o->unresolved_shlibs = kinds[i].shlibs;
      return 1;
    }
  return 0;
}

static int opt_image_base(link_options *o, const char *v, const option_row *row) {
  (void)row;
  o->image_base_set = 1;
  /* Base 0 lets the prefix choose: 0x400000 and 4194304 are the same address, and a leading 0
     means octal. This differs from -Ttext, where the digits are hexadecimal without a prefix. */
  return parse_number(v, 0, &o->image_base);
}
static int opt_stack(link_options *o, const char *v, const option_row *row) {
  (void)row;
  char *end;
  o->stack_reserve = strtoull(v, &end, 0);
  /* Only a value that does not begin with a number is refused. Text after the number is accepted
     and ignored, so "0x100000,0x1000" stores 0x100000. */
  return end != v;
}
static int opt_heap(link_options *o, const char *v, const option_row *row) {
  (void)row;
  char *end;
  o->heap_reserve = strtoull(v, &end, 0);
  return end != v;
}

/* For options that must be accepted but change nothing. Without a row they would end the link as
   unknown options. */
static int opt_ignored(link_options *o, const char *v, const option_row *row) {
  (void)o, (void)v, (void)row;
  return 1;
}

/* Declared ahead because option_table names these two handlers, while their bodies need the
   tables: opt_z walks z_table, and opt_help prints both. */
static int opt_z(link_options *o, const char *v, const option_row *row);
static int opt_help(link_options *o, const char *v, const option_row *row);

/* ------------------------------------------------------------------ */
/* The options.                                                        */

static const option_row option_table[] = {
    /* Every link.  */
    TEXT("o", output, "FILE", "output file"),
    TEXT("output", output, "FILE", "output file"),
    TEXT("e", entry, "SYMBOL", "entry symbol (or address)"),
    TEXT("entry", entry, "SYMBOL", "entry symbol (or address)"),
    CALL("L", ARG_VALUE, opt_search, "DIR", "library search directory"),
    CALL("library-path", ARG_VALUE, opt_search, "DIR", "library search directory"),
    CALL("l", ARG_VALUE, opt_library, "NAME", "libNAME.so or libNAME.a from the search "
                                              "directories (-l:FILE: FILE)"),
    CALL("library", ARG_VALUE, opt_library, "NAME", "same as -l"),
    CALL("Ttext", ARG_VALUE, opt_text, "ADDRESS", "address of .text (hexadecimal)"),
    TEXT("m", emulation, "EMULATION",
         "emulation (elf_x86_64, elf_i386, elf32_x86_64, i386pep, i386pe)"),
    TEXT("oformat", oformat, "TARGET", "output target (binary, ihex, srec, elf64-little, ...)"),
    CALL("u", ARG_VALUE, opt_undefined, "SYMBOL", "start with SYMBOL undefined"),
    CALL("undefined", ARG_VALUE, opt_undefined, "SYMBOL", "start with SYMBOL undefined"),
    CALL("wrap", ARG_VALUE, opt_wrap, "SYMBOL", "wrap references to SYMBOL"),
    {"start-group", ARG_NONE, opt_group, 0, 1, NULL, "rescan the archives up to --end-group"},
    {"(", ARG_NONE, opt_group, 0, 1, NULL, "same as --start-group"},
    {"end-group", ARG_NONE, opt_group, 0, 0, NULL, "end a group of archives"},
    {")", ARG_NONE, opt_group, 0, 0, NULL, "same as --end-group"},
    {"whole-archive", ARG_NONE, opt_whole_archive, 0, 1, NULL,
     "every member of the archives that follow"},
    {"no-whole-archive", ARG_NONE, opt_whole_archive, 0, 0, NULL, "end --whole-archive"},
    {"Bstatic", ARG_NONE, opt_static, 0, 1, NULL, "-l finds archives only from here"},
    {"static", ARG_NONE, opt_static, 0, 1, NULL, "same as -Bstatic"},
    {"dn", ARG_NONE, opt_static, 0, 1, NULL, "same as -Bstatic"},
    {"non_shared", ARG_NONE, opt_static, 0, 1, NULL, "same as -Bstatic"},
    {"Bdynamic", ARG_NONE, opt_static, 0, 0, NULL, "-l finds shared objects too from here"},
    {"dy", ARG_NONE, opt_static, 0, 0, NULL, "same as -Bdynamic"},
    {"call_shared", ARG_NONE, opt_static, 0, 0, NULL, "same as -Bdynamic"},
    {"push-state", ARG_NONE, opt_push_state, 0, 1, NULL,
     "save --as-needed, --whole-archive and -Bstatic"},
    {"pop-state", ARG_NONE, opt_push_state, 0, 0, NULL, "restore what --push-state saved"},
    FLAG("s", strip_all, 1, "no symbol table in the output"),
    FLAG("strip-all", strip_all, 1, "no symbol table in the output"),
    CALL("unresolved-symbols", ARG_VALUE, opt_unresolved, "HOW",
         "ignore-all, ignore-in-object-files, ignore-in-shared-libs or report-all"),
    FLAG("warn-unresolved-symbols", warn_unresolved, 1, "undefined symbols are warnings"),
    FLAG("error-unresolved-symbols", warn_unresolved, 0, "undefined symbols are errors"),
    FLAG("no-undefined", unresolved_objects, REPORT_DIAGNOSE,
         "undefined symbols of a shared object are reported"),
    FLAG("allow-shlib-undefined", unresolved_shlibs, REPORT_IGNORE,
         "undefined symbols of shared inputs are allowed"),
    FLAG("no-allow-shlib-undefined", unresolved_shlibs, REPORT_DIAGNOSE,
         "undefined symbols of shared inputs are reported"),
    CALL("help", ARG_NONE, opt_help, NULL, "print this text"),

    /* ELF links.  */
    FLAG("shared", output_kind, XOL_OUTPUT_SHARED, "a shared object"),
    FLAG("Bshareable", output_kind, XOL_OUTPUT_SHARED, "same as -shared"),
    FLAG("pie", output_kind, XOL_OUTPUT_PIE, "a position-independent executable"),
    FLAG("pic-executable", output_kind, XOL_OUTPUT_PIE, "same as -pie"),
    FLAG("no-pie", output_kind, XOL_OUTPUT_PDE, "a position-dependent executable"),
    FLAG("r", output_kind, XOL_OUTPUT_RELOCATABLE, "a relocatable object"),
    FLAG("relocatable", output_kind, XOL_OUTPUT_RELOCATABLE, "a relocatable object"),
    {"as-needed", ARG_NONE, opt_as_needed, 0, 1, NULL,
     "the shared objects that follow are needed only when used"},
    {"no-as-needed", ARG_NONE, opt_as_needed, 0, 0, NULL, "end --as-needed"},
    FLAG("copy-dt-needed-entries", dt_needed_search, 1,
         "load the libraries the shared inputs need, and use their definitions"),
    FLAG("no-copy-dt-needed-entries", dt_needed_search, 2,
         "load the libraries the shared inputs need; a reference to one is an error"),
    FLAG("export-dynamic", export_dynamic, 1, "every global symbol in the dynamic table"),
    FLAG("E", export_dynamic, 1, "same as --export-dynamic"),
    FLAG("no-export-dynamic", export_dynamic, 0, "end --export-dynamic"),
    FLAG("Bsymbolic", bsymbolic, 1, "a shared object's globals bind to its own definitions"),
    FLAG("eh-frame-hdr", eh_frame_hdr, 1, "the .eh_frame_hdr table"),
    FLAG("no-eh-frame-hdr", eh_frame_hdr, 0, "no .eh_frame_hdr table"),
    FLAG("compact-eh-frame-hdr", eh_frame_hdr, 2,
         "the compact .eh_frame_hdr, of the inputs' .eh_frame_entry tables"),
    FLAG("warn-textrel", z_text, 1, "warn of dynamic relocations in read-only sections"),
    FLAG("emit-relocs", emit_relocs, 1, "keep the inputs' relocations in the output"),
    FLAG("q", emit_relocs, 1, "same as --emit-relocs"),
    FLAG("traditional-format", traditional_format, 1, "no merging of mergeable sections"),
    FLAG("no-relax", no_relax, 1, "no rewriting of loads through the GOT that may overflow"),
    FLAG("relax", no_relax, 0, "end --no-relax"),
    CALL("compress-debug-sections", ARG_VALUE, opt_compress_debug, "KIND",
         "zlib: compressed .debug_ sections; none"),
    FLAG("gc-sections", gc_sections, 1, "drop the sections nothing uses"),
    FLAG("no-gc-sections", gc_sections, 0, "keep every section"),
    FLAG("print-gc-sections", print_gc_sections, 1, "name the sections --gc-sections drops"),
    FLAG("no-print-gc-sections", print_gc_sections, 0, "end --print-gc-sections"),
    FLAG("print-map", print_map, 1, "the link's map messages on standard output"),
    FLAG("M", print_map, 1, "same as --print-map"),
    CALL("O", ARG_VALUE, opt_optimize, "LEVEL", "from 1 on, hash bucket counts chosen by cost"),
    CALL("z", ARG_VALUE, opt_z, "KEYWORD", "see the -z keywords below"),
    TEXT("soname", soname, "NAME", "DT_SONAME of a shared object"),
    TEXT("h", soname, "NAME", "same as -soname"),
    CALL("rpath", ARG_VALUE, opt_rpath, "DIR", "a directory of DT_RUNPATH"),
    TEXT("dynamic-linker", dynamic_linker, "FILE", "the program interpreter"),
    FLAG("no-dynamic-linker", no_dynamic_linker, 1, "no program interpreter"),
    TEXT("version-script", version_script, "FILE", "version script"),
    TEXT("dynamic-list", dynamic_list, "FILE",
         "the symbols that stay preemptible (shared) or are exported (executable)"),
    CALL("hash-style", ARG_VALUE, opt_hash_style, "STYLE", "sysv, gnu or both"),
    CALL("build-id", ARG_NONE, opt_build_id, NULL, "a build id note (a hash of the file)"),
    CALL("build-id", ARG_VALUE, opt_build_id, "STYLE", "fast, sha1, uuid, 0xHEX or none"),

    /* PE links (-m i386pep, -m i386pe).  */
    FLAG("dll", output_kind, XOL_OUTPUT_SHARED, "a DLL"),
    FLAG("export-all-symbols", export_all, 1, "a DLL exports every global"),
    TEXT("subsystem", subsystem, "NAME[:MAJOR.MINOR]", "console or windows"),
    CALL("image-base", ARG_VALUE, opt_image_base, "ADDRESS", "the image's preferred address"),
    CALL("stack", ARG_VALUE, opt_stack, "SIZE", "stack reserve"),
    CALL("heap", ARG_VALUE, opt_heap, "SIZE", "heap reserve"),
    TEXT("out-implib", implib, "FILE",
         "write the import library of a DLL or of an ELF shared object"),
    FLAG("task-link", task_link, 1, "defined globals are also written as static symbols"),
    CALL("nostdlib", ARG_NONE, opt_ignored, NULL, "accepted; no library is implied"),
    CALL("no-insert-timestamp", ARG_NONE, opt_ignored, NULL, "accepted; there is no time stamp"),
    CALL("dynamicbase", ARG_NONE, opt_ignored, NULL, "accepted; images are relocatable"),
    CALL("nxcompat", ARG_NONE, opt_ignored, NULL, "accepted; images are NX compatible"),
    CALL("high-entropy-va", ARG_NONE, opt_ignored, NULL, "accepted; PE32+ images have it"),
};
#define NOPTIONS (sizeof option_table / sizeof *option_table)

/* ------------------------------------------------------------------ */
/* -z keywords.                                                        */

typedef struct z_row z_row;
/* The counterpart of option_row for -z. It needs no arg_kind, because a trailing '=' in the
   keyword already says that a value follows. */
struct z_row {
  const char *keyword;  /* ending in '=': takes the rest as its value */
  int (*handle)(link_options *o, const char *value, const z_row *row);
  size_t field;
  int value;
  const char *help;
};

/* Does what set_int does, for the other row type. The field must be an int, and the last keyword
   wins: "-z now -z lazy" leaves z_now at 0. */
static int z_set(link_options *o, const char *v, const z_row *row) {
  (void)v;
  *(int *)((char *)o + row->field) = row->value;
  return 1;
}

static int z_stack_size(link_options *o, const char *v, const z_row *row) {
  (void)row;
  char *end;
  unsigned long long n = strtoull(v, &end, 0);
  /* Refuses an empty value, trailing characters and anything a signed 64-bit field cannot hold.
     strtoull returns its maximum when the number overflows, so the range test catches that case
     too. */
  if (!*v || *end || n > INT64_MAX)
    return 0;
  o->z_stack_size = (int64_t)n;
  return 1;
}

/* x86 CET marks.  */
static int z_ibt(link_options *o, const char *v, const z_row *row) {
  (void)v, (void)row;
  /* Nothing in z_table clears this again, so its position among the options does not matter. */
  o->x86.ibt_note = 1;
  return 1;
}
static int z_shstk(link_options *o, const char *v, const z_row *row) {
  (void)v, (void)row;
  o->x86.shstk_note = 1;
  return 1;
}
static int z_ibt_plt(link_options *o, const char *v, const z_row *row) {
  (void)v, (void)row;
  /* Selects the PLT form only; the IBT mark on the output is requested separately with "-z ibt". */
  o->x86.ibt_plt = 1;
  return 1;
}
static int z_bnd_plt(link_options *o, const char *v, const z_row *row) {
  (void)v, (void)row;
  o->x86.bnd_plt = 1;
  return 1;
}
static int z_cet_report(link_options *o, const char *v, const z_row *row) {
  (void)row;
  /* The mode is a set of bits: one for the severity plus both features to check. Each valid word
     replaces the whole mode, so a later "none" switches off an earlier "error". */
  if (!strcmp(v, "none"))
    o->x86.cet_report_mode = 0;
  else if (!strcmp(v, "warning"))
    o->x86.cet_report_mode = CET_REPORT_WARNING | CET_REPORT_IBT | CET_REPORT_SHSTK;
  else if (!strcmp(v, "error"))
    o->x86.cet_report_mode = CET_REPORT_ERROR | CET_REPORT_IBT | CET_REPORT_SHSTK;
  else
    return 0;
  return 1;
}

/* The field may be shared with rows of option_table: "-z text", "-z notext" and --warn-textrel
   store 2, 0 and 1 in z_text, and the last one given holds. */
#define Z_FLAG(kw, field, v, help) {kw, z_set, offsetof(link_options, field), v, help}

static const z_row z_table[] = {
    Z_FLAG("now", z_now, 1, "bind every symbol at start-up"),
    Z_FLAG("lazy", z_now, 0, "bind functions on first call"),
    Z_FLAG("relro", z_relro, 1, "make the relocated data read-only after start-up"),
    Z_FLAG("norelro", z_relro, 0, "no read-only part of the data"),
    Z_FLAG("execstack", z_execstack, 1, "an executable stack"),
    Z_FLAG("noexecstack", z_execstack, 0, "a stack that is not executable"),
    Z_FLAG("nognustack", z_execstack, -1, "the stack segment the inputs' notes ask for"),
    {"stack-size=", z_stack_size, 0, 0, "the size of the stack segment"},
    Z_FLAG("noextern-protected-data", protected_data, 0,
           "warn of copies of protected data"),
    Z_FLAG("separate-code", z_separate_code, 1, "code on pages of its own"),
    Z_FLAG("noseparate-code", z_separate_code, 0, "code shares pages with data"),
    Z_FLAG("combreloc", z_combreloc, 1, "relative dynamic relocations first, counted"),
    Z_FLAG("nocombreloc", z_combreloc, 0, "dynamic relocations in input order"),
    Z_FLAG("text", z_text, 2, "dynamic relocations in read-only sections are errors"),
    Z_FLAG("notext", z_text, 0, "dynamic relocations in read-only sections are allowed"),
    Z_FLAG("defs", unresolved_objects, REPORT_DIAGNOSE, "same as --no-undefined"),
    Z_FLAG("undefs", unresolved_objects, REPORT_IGNORE,
           "undefined symbols of a shared object are allowed"),
    {"ibt", z_ibt, 0, 0, "mark the output as IBT compatible"},
    {"force-ibt", z_ibt, 0, 0, "same as -z ibt"},
    {"shstk", z_shstk, 0, 0, "mark the output as shadow-stack compatible"},
    {"ibtplt", z_ibt_plt, 0, 0, "PLT entries that start with endbr"},
    {"bndplt", z_bnd_plt, 0, 0, "BND-prefixed PLT entries (x86-64)"},
    {"cet-report=", z_cet_report, 0, 0, "none, warning or error for inputs without the marks"},
};
#define NZ (sizeof z_table / sizeof *z_table)

static int opt_z(link_options *o, const char *v, const option_row *row) {
  (void)row;
  for (size_t i = 0; i < NZ; i++) {
    const char *kw = z_table[i].keyword;
    size_t n = strlen(kw);
    /* A keyword ending in '=' matches as a prefix, and its handler gets the rest:
       "stack-size=0x100000" matches 11 characters and passes on "0x100000". Other keywords must
       match in full, so "now" does not accept "nowhere" and the row order does not matter. */
    if (n && kw[n - 1] == '=' ? !strncmp(v, kw, n) : !strcmp(v, kw))
      return z_table[i].handle(o, kw[n - 1] == '=' ? v + n : v, &z_table[i]);
  }
  /* An unknown keyword is reported by parse_args as a bad value for -z, with exit status 2. */
  return 0;
}

/* ------------------------------------------------------------------ */
/* The parser.                                                         */

static void print_usage(FILE *f) {
  fprintf(f, "usage: %s [options] FILE...\n\nOptions:\n", prog);
  for (size_t i = 0; i < NOPTIONS; i++) {
    const option_row *r = &option_table[i];
    char left[64];
    int one = r->name[1] == '\0';
    /* An ARG_VALUE row needs a meta string, since it is printed here; an ARG_NONE row may leave it
       NULL. */
    if (r->arg == ARG_NONE)
      snprintf(left, sizeof left, "%s%s", one ? "-" : "--", r->name);
    else
      snprintf(left, sizeof left, one ? "-%s %s" : "--%s=%s", r->name, r->meta);
    fprintf(f, "  %-28s %s\n", left, r->help);
  }
  fputs("\n-z keywords:\n", f);
  for (size_t i = 0; i < NZ; i++) {
    char left[64];
    size_t n = strlen(z_table[i].keyword);
    snprintf(left, sizeof left, "%s%s", z_table[i].keyword,
             z_table[i].keyword[n - 1] == '=' ? "VALUE" : "");
    /* The fixed "-z " plus 25 columns is as wide as the 28 columns used above, so the help texts
       of both lists line up. */
    fprintf(f, "  -z %-25s %s\n", left, z_table[i].help);
  }
}

/* Runs as soon as the option is reached, before the checks that end parse_args, so --help works
   without -o or any input. An error in an earlier argument is still reported first. */
static int opt_help(link_options *o, const char *v, const option_row *row) {
  (void)o, (void)v, (void)row;
  print_usage(stdout);
  exit(0);
}

/* Does not return, and callers rely on that: parse_args uses the row straight after its test. The
   format must contain exactly one %s, for arg. */
static void usage_error(const char *fmt, const char *arg) {
  fprintf(stderr, "%s: error: ", prog);
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\n(%s --help lists the options)\n", prog);
  exit(2);
}

/* The row that takes ARG, the longest name first; *VALUE is the value
   when it is in ARG itself, NULL when it is the next argument.  */
static const option_row *match_option(const char *arg, const char **value) {
  /* The caller passes only arguments that start with '-' and have at least one more character, so
     arg[1] is never the terminator. */
  int dashes = arg[1] == '-' ? 2 : 1;
  const char *body = arg + dashes;
  const option_row *best = NULL;
  size_t best_len = 0;
  for (size_t i = 0; i < NOPTIONS; i++) {
    const option_row *r = &option_table[i];
    size_t n = strlen(r->name);
    /* The brackets are one character long but are not treated as letters, so "--(" is accepted as
       well as "-(". */
    int one_letter = n == 1 && r->name[0] != '(' && r->name[0] != ')';
    /* Equal lengths are skipped too, so of two rows with the same name the first match is kept.
       The table therefore needs no ordering by length. */
    if (n <= best_len && best)
      continue;
    /* One-letter names take a single dash only. With a single dash, longer names in 'o' are passed
       over, so "-oformat" means output file "format" and only "--oformat" chooses the target. */
    if (one_letter ? dashes != 1 : (dashes == 1 && r->name[0] == 'o'))
      continue;
    if (strncmp(body, r->name, n) != 0)
      continue;
    const char *rest = body + n;
    if (*rest == '\0') {
      /* Of two rows of one name ("--build-id", "--build-id=STYLE") the
         first is the one without a value.  */
      best = r;
      best_len = n;
      *value = NULL;
    } else if (r->arg == ARG_VALUE && (*rest == '=' || one_letter)) {
      /* A longer name loses the '=', a one-letter option keeps it: "-soname=x" gives "x", but
         "-L=dir" gives "=dir". "--soname=" gives an empty string, not NULL, so the next argument
         is not consumed. "--build-id=sha1" gets here only through its ARG_VALUE row. */
      best = r;
      best_len = n;
      *value = *rest == '=' && !one_letter ? rest + 1 : rest;
    }
  }
  return best;
}

/* Fills o from left to right and exits on any error, so a return means the command line was
   accepted. Only defaults other than zero are set here; o must arrive initialised, because
   in_group, output, ninputs and the arrays are read as they stand. */
void parse_args(link_options *o, int argc, char **argv) {
  /* No row stores -1 in this field, so it still shows after parsing that no option chose the
     output kind. */
  o->output_kind = -1;
  o->z_relro = 1;
  o->protected_data = -1;
  o->z_combreloc = 1;
  o->hash_gnu = 1;
  o->unresolved_objects = REPORT_DEFAULT;
  o->unresolved_shlibs = REPORT_DEFAULT;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    /* A lone "-" counts as an input file, not as an option. */
    if (arg[0] != '-' || arg[1] == '\0') {
      push_input(o, INPUT_FILE, arg);
      continue;
    }
    const char *value = NULL;
    const option_row *row = match_option(arg, &value);
    if (!row)
      usage_error("unknown option %s", arg);
    /* NULL means that no value was joined to the option. The next argument is then taken whatever
       it looks like, even if it starts with '-', and the extra ++i keeps it from being parsed
       again. */
    if (row->arg == ARG_VALUE && !value) {
      if (i + 1 >= argc)
        usage_error("%s: missing argument", arg);
      value = argv[++i];
    }
    /* Handlers run at once, in argument order, which the positional options depend on. */
    if (!row->handle(o, value, row)) {
      fprintf(stderr, "%s: error: bad value for %s: %s\n", prog, arg, value ? value : "");
      exit(2);
    }
  }
  /* Checked only after the last argument, since --end-group may come anywhere after the start. */
  if (o->in_group) {
    fprintf(stderr, "%s: error: --start-group without --end-group\n", prog);
    exit(1);
  }
  if (!o->output) {
    fprintf(stderr, "%s: error: no output file (-o FILE)\n(%s --help lists the options)\n",
            prog, prog);
    exit(2);
  }
  /* Libraries given with -l count as inputs, so a command line with only "-lfoo" passes. */
  if (o->ninputs == 0) {
    fprintf(stderr, "%s: error: no input files\n", prog);
    exit(1);
  }
}

/* False when no -m was given. The names must match exactly, and the answer is final only after
   parse_args, as a later -m replaces an earlier one. */
int pe_emulation(const link_options *o) {
  return o->emulation && (!strcmp(o->emulation, "i386pep") || !strcmp(o->emulation, "i386pe"));
}
