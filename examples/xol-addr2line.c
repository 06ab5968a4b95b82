/* xol-addr2line: print the function, source file and line of addresses in
   an object file.

   usage: xol-addr2line [options] [ADDRESS...]   (xol-addr2line --help
   lists the options; they come in any order with the addresses)

   Addresses are hexadecimal (with or without 0x); without any on the
   command line they are read from standard input, one per line.  */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "xol.h"

/* Turns addresses into function names and source positions by asking the library's target for the
   nearest line. Parsing the arguments fills the static flags and the file name, and the later
   functions read them, so it has to run first. Main then opens the file, checks its format and
   loads its symbols before it translates anything. An address goes to the section that holds it
   and from there, as an offset, to the line lookup; inlined callers are printed after the
   innermost position. */
static const char prog[] = "xol-addr2line";
static int show_functions, show_inlines, demangle, show_addresses, base_names, help;
static const char *name = "a.out";
static xol *file;
static asymbol **symbols;

/* The options: a letter, a long name, and the flag each sets (or, for -e,
   the file it names).  */
static const struct option_row {
  char letter;
  const char *name;
  /* Null marks the option that takes a file, and both the parser and the help text test for that. */
  int *flag;
  const char *help;
} option_rows[] = {
    {'a', "addresses", &show_addresses, "print each address before what is found for it"},
    {'f', "functions", &show_functions, "print the name of the function"},
    {'i', "inlines", &show_inlines, "print the callers an inlined function was inlined into"},
    {'C', "demangle", &demangle, "demangle the function names"},
    {'s', "basenames", &base_names, "print file names without their directories"},
    {'e', "exe", NULL, "the file to look in (default a.out)"},
    {'h', "help", &help, "print this text"},
};
#define NOPTION_ROWS (sizeof option_rows / sizeof *option_rows)

static void usage(FILE *f) {
  fprintf(f, "usage: %s [options] [ADDRESS...]\n\n"
             "Addresses are hexadecimal; without any they are read from standard input.\n"
             "Options, in any order with the addresses (letters may be grouped: -fiC):\n",
          prog);
  for (size_t i = 0; i < NOPTION_ROWS; i++) {
    char left[32];
    /* The longest text, "-e FILE, --exe=FILE", has 19 characters and so fits the column of 22. */
    snprintf(left, sizeof left, "-%c%s, --%s%s", option_rows[i].letter,
             option_rows[i].flag ? "" : " FILE", option_rows[i].name,
             option_rows[i].flag ? "" : "=FILE");
    fprintf(f, "  %-22s %s\n", left, option_rows[i].help);
  }
}

/* fmt must hold exactly one %s, for arg. Exit status 2 sets usage errors apart from the 1 that
   main returns when the file can't be used. */
static void bad_usage(const char *fmt, const char *arg) {
  fprintf(stderr, "%s: ", prog);
  fprintf(stderr, fmt, arg);
  fprintf(stderr, " (%s --help lists the options)\n", prog);
  exit(2);
}

/* Reads the options wherever they are; the rest are addresses, moved to
   the front of ARGV.  Returns their number.  */
static int parse_args(int argc, char **argv) {
  int naddr = 0, options_done = 0;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (options_done || a[0] != '-' || !a[1]) {
      /* naddr is always below i here, so the write never reaches an argument still to be read.
         Slot 0, the program name, may be overwritten because messages use prog. */
      argv[naddr++] = argv[i];
      continue;
    }
    if (strcmp(a, "--") == 0) {
      options_done = 1;
      continue;
    }
    if (a[1] == '-') {
      size_t k = 0, n = 0;
      for (; k < NOPTION_ROWS; k++) {
        n = strlen(option_rows[k].name);
        /* Long names must match in full. For "--exe=x" n is 3 and a[5] is '=', so the file name
           starts at a + 6; a flag followed by '=' is refused. */
        if (!strncmp(a + 2, option_rows[k].name, n) &&
            (a[2 + n] == '\0' || (a[2 + n] == '=' && !option_rows[k].flag)))
          break;
      }
      if (k == NOPTION_ROWS)
        bad_usage("unknown option %s", a);
      if (option_rows[k].flag) {
        *option_rows[k].flag = 1;
      } else if (a[2 + n] == '=') {
        name = a + 3 + n;
      } else {
        if (++i >= argc)
          bad_usage("%s needs a file", a);
        /* Keeps the pointer to the string, so it does not matter if an address is later moved into
           this slot of argv. */
        name = argv[i];
      }
      continue;
    }
    /* Letters may be grouped: -fe prog sets the function flag and then takes prog as the file. */
    for (const char *c = a + 1; *c; c++) {
      size_t k = 0;
      while (k < NOPTION_ROWS && option_rows[k].letter != *c)
        k++;
      if (k == NOPTION_ROWS)
        bad_usage("unknown option %s", a);
      if (option_rows[k].flag) {
        *option_rows[k].flag = 1;
        continue;
      }
      /* -e FILE or -eFILE.  */
      if (c[1]) {
        name = c + 1;
      } else {
        if (++i >= argc)
          bad_usage("%s needs a file", a);
        name = argv[i];
      }
      /* The file name has used up the rest of this argument, so it must not be scanned for more
         letters. */
      break;
    }
  }
  return naddr;
}

/* Symbols are optional: on any failure the pointer stays null and the lookups go on without them. */
static void read_symbols(void) {
  long size = file->target->symtab_size(file);
  if (size <= 0)
    return;
  symbols = (asymbol **)malloc((size_t)size);
  if (!symbols)
    return;
  if (file->target->read_symtab(file, symbols) < 0) {
    free(symbols);
    symbols = NULL;
  }
}

/* The allocated section holding VMA, or null.  */
static asection *section_of(xol_vma vma) {
  for (asection *s = file->first_section; s; s = s->next) {
    /* Sections that are not loaded, such as debugging ones, often have address 0 and would wrongly
       claim small addresses. */
    if (!(s->flags & SF_ALLOC))
      continue;
    /* Subtracting avoids the overflow that s->vma + s->size could have at the top of the address
       space. A section at 0x1000 of size 0x200 holds 0x11ff but not 0x1200, and an empty one holds
       nothing. */
    if (vma >= s->vma && vma - s->vma < s->size)
      return s;
  }
  return NULL;
}

/* The parameter hides the global name, which is the file. A name that can't be demangled is
   printed as it stands. */
static void print_function(const char *name) {
  if (!show_functions)
    return;
  if (!name || !*name) {
    puts("??");
    return;
  }
  if (demangle) {
    char *d = xol_demangle(file, name, 3);
    if (d) {
      puts(d);
      free(d);
      return;
    }
  }
  puts(name);
}

/* The line number is printed even when the file is unknown. A discriminator of 0 means there is
   none to show. */
static void print_location(const char *filename, unsigned int line, unsigned int discriminator) {
  if (!filename || !*filename) {
    printf("??:%u\n", line);
    return;
  }
  if (base_names) {
    const char *slash = strrchr(filename, '/');
    if (slash)
      filename = slash + 1;
  }
  if (discriminator)
    printf("%s:%u (discriminator %u)\n", filename, line, discriminator);
  else
    printf("%s:%u\n", filename, line);
}

static void translate(const char *text) {
  char *end;
  /* Base 16 accepts an optional 0x, and parsing stops at the newline that fgets leaves in the
     text. */
  xol_vma vma = (xol_vma)strtoull(text, &end, 16);
  if (show_addresses)
    printf("0x%llx\n", (unsigned long long)vma);
  asection *sec = section_of(vma);
  const char *filename = NULL, *function = NULL;
  unsigned int line = 0, discriminator = 0;
  if (!sec || !file->target->nearest_line(file, symbols, sec, vma - sec->vma, &filename, &function,
                                          &line, &discriminator)) {
    /* Prints the same lines as a successful lookup would, so output can still be matched to the
       addresses asked for. */
    print_function(NULL);
    puts("??:0");
    /* Flushing after each address lets a program that talks to this one through pipes read the
       answer before it sends the next address. */
    fflush(stdout);
    return;
  }
  print_function(function);
  print_location(filename, line, discriminator);
  if (show_inlines) {
    /* Each call steps one caller outwards from the position that nearest_line found, so it must
       follow that lookup with no other in between. */
    while (file->target->inliner_info(file, &filename, &function, &line)) {
      print_function(function);
      print_location(filename, line, 0);
    }
  }
  fflush(stdout);
}

int main(int argc, char **argv) {
  int naddr = parse_args(argc, argv);
  /* Help is answered before the file is opened, so it works without an a.out. */
  if (help) {
    usage(stdout);
    return 0;
  }

  xol_init();
  xol_set_error_program_name(prog);
  file = xol_openr(name, NULL);
  if (!file) {
    fprintf(stderr, "%s: %s: %s\n", prog, name, xol_errmsg(xol_get_error()));
    return 1;
  }
  /* Compressed debugging sections are read decompressed.  */
  file->file_flags |= XF_DECOMPRESS_DEBUG;
  if (!xol_check_format(file, xol_object)) {
    fprintf(stderr, "%s: %s: %s\n", prog, name, xol_errmsg(xol_get_error()));
    xol_close(file);
    return 1;
  }
  /* The symbols can be read only once the format check has recognised the file. */
  read_symbols();

  if (naddr > 0) {
    /* Starts at 0 because parse_args has moved the addresses to the front. */
    for (int i = 0; i < naddr; i++)
      translate(argv[i]);
  } else {
    char buf[512];
    while (fgets(buf, sizeof buf, stdin)) {
      char *p = buf;
      while (*p == ' ' || *p == '\t')
        p++;
      /* Blank lines are skipped and produce no output. */
      if (*p == '\n' || !*p)
        continue;
      translate(p);
    }
  }
  xol_close(file);
  free(symbols);
  return 0;
}
