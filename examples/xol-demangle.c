/* Demangles symbol names, like the usual filter tools: every mangled word
   of each input line is replaced by its demangled form, everything else is
   copied unchanged.

   usage: xol-demangle [options] [NAME...]   (xol-demangle --help lists
   the options; they come in any order with the names)

   With NAME arguments each is demangled on its own line; without, standard
   input is filtered.  */
#include "xol.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char prog[] = "xol-demangle";
static int options = DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_NO_RECURSE_LIMIT;

/* Characters that may appear in a mangled name. */
static int symbol_char(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '$' || c == '.';
}

/* Writes WORD (LEN characters, NUL at WORD[LEN] temporarily) demangled. */
static void put_word(char *word, size_t len, FILE *out) {
  /* A leading run of '.' or '$' (as in "._Z1fv") is kept as it stands. */
  size_t lead = 0;
  while (lead < len && (word[lead] == '.' || word[lead] == '$')) lead++;
  fwrite(word, 1, lead, out);
  word += lead;
  len -= lead;
  if (len == 0) return;
  char saved = word[len];
  char *dem = NULL;
  word[len] = '\0';
  if (word[0] == '_' || options & DEMANGLE_OPT_TYPES) dem = cplus_demangle(word, options);
  word[len] = saved;
  if (dem != NULL) {
    fputs(dem, out);
    free(dem);
  } else {
    fwrite(word, 1, len, out);
  }
}

static void filter_line(char *line, size_t len, FILE *out) {
  size_t i = 0;
  while (i < len) {
    if (!symbol_char((unsigned char)line[i])) {
      size_t j = i;
      while (j < len && !symbol_char((unsigned char)line[j])) j++;
      fwrite(line + i, 1, j - i, out);
      i = j;
      continue;
    }
    size_t j = i;
    while (j < len && symbol_char((unsigned char)line[j])) j++;
    put_word(line + i, j - i, out);
    i = j;
  }
}

/* The options: what each does to the demangler's options.  */
enum { SET_BITS, CLEAR_BITS, STYLE, HELP };
static const struct option_row {
  char letter;
  const char *name;
  int action;
  int bits;
  const char *help;
} option_rows[] = {
    {'p', "no-params", CLEAR_BITS, DEMANGLE_OPT_PARAMS, "do not show function parameter lists"},
    {'t', "types", SET_BITS, DEMANGLE_OPT_TYPES, "also demangle bare type names (Itanium)"},
    {'v', "verbose", SET_BITS, DEMANGLE_OPT_VERBOSE,
     "full standard-library names, Rust hashes"},
    {'r', "recurse-limit", CLEAR_BITS, DEMANGLE_OPT_NO_RECURSE_LIMIT,
     "keep the usual input-size limit of the Itanium demangler"},
    {'s', "format", STYLE, 0,
     "demangling style: auto (the default), uvo-v3, java, zelk, dlang, rust, none"},
    {'h', "help", HELP, 0, "print this text"},
};
#define NOPTION_ROWS (sizeof option_rows / sizeof *option_rows)

static void usage(FILE *f) {
  fprintf(f, "usage: %s [options] [NAME...]\n\n"
             "Each NAME is demangled on a line of its own; without names, standard input is\n"
             "filtered.  Options, in any order with the names:\n",
          prog);
  for (size_t i = 0; i < NOPTION_ROWS; i++) {
    char left[40];
    int style = option_rows[i].action == STYLE;
    snprintf(left, sizeof left, "-%c%s, --%s%s", option_rows[i].letter, style ? " STYLE" : "",
             option_rows[i].name, style ? "=STYLE" : "");
    fprintf(f, "  %-28s %s\n", left, option_rows[i].help);
  }
}

static void bad_usage(const char *fmt, const char *arg) {
  fprintf(stderr, "%s: ", prog);
  fprintf(stderr, fmt, arg);
  fprintf(stderr, " (%s --help lists the options)\n", prog);
  exit(2);
}

static void set_style(const char *name) {
  int style = cplus_demangle_name_to_style(name);
  if (style == DEMANGLE_STYLE_UNKNOWN)
    bad_usage("unknown demangling style '%s'", name);
  cplus_demangle_set_style(style);
}

/* Reads the options wherever they are; the names are moved to the front
   of ARGV.  Returns their number.  */
static int parse_args(int argc, char **argv) {
  int nnames = 0, options_done = 0;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (options_done || a[0] != '-' || a[1] == '\0') {
      argv[nnames++] = argv[i];
      continue;
    }
    if (strcmp(a, "--") == 0) {
      options_done = 1;
      continue;
    }
    size_t k = 0;
    const char *value = NULL;
    if (a[1] == '-') {
      for (; k < NOPTION_ROWS; k++) {
        size_t n = strlen(option_rows[k].name);
        if (strncmp(a + 2, option_rows[k].name, n) != 0)
          continue;
        if (a[2 + n] == '\0')
          break;
        if (a[2 + n] == '=' && option_rows[k].action == STYLE) {
          value = a + 3 + n;
          break;
        }
      }
    } else if (a[2] == '\0' || a[1] == 's') {
      while (k < NOPTION_ROWS && option_rows[k].letter != a[1])
        k++;
      if (k < NOPTION_ROWS && a[2])
        value = a + 2; /* -sSTYLE */
    } else {
      k = NOPTION_ROWS;
    }
    if (k == NOPTION_ROWS)
      bad_usage("unknown option %s", a);
    switch (option_rows[k].action) {
      case SET_BITS: options |= option_rows[k].bits; break;
      case CLEAR_BITS: options &= ~option_rows[k].bits; break;
      case HELP: usage(stdout); exit(0);
      case STYLE:
        if (!value) {
          if (++i >= argc)
            bad_usage("%s needs a style", a);
          value = argv[i];
        }
        set_style(value);
        break;
    }
  }
  return nnames;
}

int main(int argc, char **argv) {
  xol_set_error_program_name(prog);
  int nnames = parse_args(argc, argv);

  static char outbuf[1 << 16];
  setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);

  if (nnames > 0) {
    for (int i = 0; i < nnames; i++) {
      size_t len = strlen(argv[i]);
      filter_line(argv[i], len, stdout);
      putchar('\n');
    }
    return fflush(stdout) == 0 ? 0 : 1;
  }
  size_t cap = 4096, len = 0;
  char *line = malloc(cap);
  if (line == NULL) return 1;
  for (;;) {
    /* Read one line by blocks; the line buffer grows as needed. */
    if (fgets(line + len, (int)(cap - len), stdin) == NULL) {
      if (len > 0) filter_line(line, len, stdout);
      break;
    }
    len += strlen(line + len);
    if (len > 0 && line[len - 1] == '\n') {
      filter_line(line, len - 1, stdout);
      putchar('\n');
      len = 0;
      continue;
    }
    if (len + 1 >= cap) {
      char *n = realloc(line, cap * 2);
      if (n == NULL) break;
      line = n;
      cap *= 2;
    }
  }
  free(line);
  return fflush(stdout) == 0 ? 0 : 1;
}
