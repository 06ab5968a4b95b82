/* Demangles symbol names, like the usual filter tools: every mangled word
   of each input line is replaced by its demangled form, everything else is
   copied unchanged.

   usage: xol-demangle [options] [NAME...]
     -p            do not show function parameter lists
     -t            also demangle bare type names (Itanium)
     -v            verbose: full standard-library names, Rust hashes
     -r            keep the usual input-size limit of the Itanium demangler
     -s STYLE      demangling style: auto (default), uvo-v3, java, zelk,
                   dlang, rust, none
   With NAME arguments each is demangled on its own line; without, standard
   input is filtered.  */
#include "xol.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

static int usage(void) {
  fprintf(stderr, "usage: xol-demangle [-p] [-t] [-v] [-r] [-s STYLE] [NAME...]\n");
  return 2;
}

int main(int argc, char **argv) {
  int i;
  for (i = 1; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
    const char *a = argv[i];
    if (strcmp(a, "--") == 0) {
      i++;
      break;
    } else if (strcmp(a, "-p") == 0) {
      options &= ~DEMANGLE_OPT_PARAMS;
    } else if (strcmp(a, "-t") == 0) {
      options |= DEMANGLE_OPT_TYPES;
    } else if (strcmp(a, "-v") == 0) {
      options |= DEMANGLE_OPT_VERBOSE;
    } else if (strcmp(a, "-r") == 0) {
      options &= ~DEMANGLE_OPT_NO_RECURSE_LIMIT;
    } else if (strcmp(a, "-s") == 0 && i + 1 < argc) {
      int style = cplus_demangle_name_to_style(argv[++i]);
      if (style == DEMANGLE_STYLE_UNKNOWN) {
        fprintf(stderr, "xol-demangle: unknown demangling style '%s'\n", argv[i]);
        return 2;
      }
      cplus_demangle_set_style(style);
    } else {
      return usage();
    }
  }

  static char outbuf[1 << 16];
  setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);

  if (i < argc) {
    for (; i < argc; i++) {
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
