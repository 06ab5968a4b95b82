/* xol-addr2line: print the function, source file and line of addresses in
   an object file.

   usage: xol-addr2line [-a] [-f] [-i] [-C] [-s] [-e FILE] [ADDRESS...]

   Addresses are hexadecimal (with or without 0x); without any on the
   command line they are read from standard input, one per line.  */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "xol.h"

static int show_functions, show_inlines, demangle, show_addresses, base_names;
static xol *file;
static asymbol **symbols;

static void usage(void) {
  fprintf(stderr, "usage: xol-addr2line [-a] [-f] [-i] [-C] [-s] [-e FILE] [ADDRESS...]\n");
  exit(2);
}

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
    if (!(s->flags & SF_ALLOC))
      continue;
    if (vma >= s->vma && vma - s->vma < s->size)
      return s;
  }
  return NULL;
}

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
  xol_vma vma = (xol_vma)strtoull(text, &end, 16);
  if (show_addresses)
    printf("0x%llx\n", (unsigned long long)vma);
  asection *sec = section_of(vma);
  const char *filename = NULL, *function = NULL;
  unsigned int line = 0, discriminator = 0;
  if (!sec || !file->target->nearest_line(file, symbols, sec, vma - sec->vma, &filename, &function,
                                          &line, &discriminator)) {
    print_function(NULL);
    puts("??:0");
    fflush(stdout);
    return;
  }
  print_function(function);
  print_location(filename, line, discriminator);
  if (show_inlines) {
    while (file->target->inliner_info(file, &filename, &function, &line)) {
      print_function(function);
      print_location(filename, line, 0);
    }
  }
  fflush(stdout);
}

int main(int argc, char **argv) {
  const char *name = "a.out";
  int first = argc;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (a[0] != '-' || !a[1]) {
      first = i;
      break;
    }
    if (strcmp(a, "--") == 0) {
      first = i + 1;
      break;
    }
    if (strcmp(a, "-e") == 0) {
      if (++i >= argc)
        usage();
      name = argv[i];
      continue;
    }
    if (strncmp(a, "-e", 2) == 0) {
      name = a + 2;
      continue;
    }
    for (const char *c = a + 1; *c; c++) {
      switch (*c) {
        case 'a': show_addresses = 1; break;
        case 'f': show_functions = 1; break;
        case 'i': show_inlines = 1; break;
        case 'C': demangle = 1; break;
        case 's': base_names = 1; break;
        default: usage();
      }
    }
  }

  xol_init();
  file = xol_openr(name, NULL);
  if (!file) {
    fprintf(stderr, "xol-addr2line: %s: %s\n", name, xol_errmsg(xol_get_error()));
    return 1;
  }
  /* Compressed debugging sections are read decompressed.  */
  file->file_flags |= XF_DECOMPRESS_DEBUG;
  if (!xol_check_format(file, xol_object)) {
    fprintf(stderr, "xol-addr2line: %s: %s\n", name, xol_errmsg(xol_get_error()));
    xol_close(file);
    return 1;
  }
  read_symbols();

  if (first < argc) {
    for (int i = first; i < argc; i++)
      translate(argv[i]);
  } else {
    char buf[512];
    while (fgets(buf, sizeof buf, stdin)) {
      char *p = buf;
      while (*p == ' ' || *p == '\t')
        p++;
      if (*p == '\n' || !*p)
        continue;
      translate(p);
    }
  }
  xol_close(file);
  free(symbols);
  return 0;
}
