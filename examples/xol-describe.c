/* Describes object files through libxol's public interface: format and
   target, sections, symbols, dynamic symbols and relocations.  The members
   of an archive are described one by one, each under its name.

   usage: xol-describe [options] FILE...   (the options are the rows of
   option_rows below; xol-describe --help lists them).  Options and files
   come in any order; "--" ends the options.  Without options -h and -S
   are shown.  */
#include "xol.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Opens the files named on the command line and prints the parts of them that were asked for. main
   turns the options into one mask of the bits below, and describe_file tells archives from single
   files, which go to describe_object directly. An archive is walked member by member, each one
   described and closed before the walk moves on. Symbol tables go through read_symbols, which
   keeps those of one file at a time in a shared cache; describe_object empties it before its file
   is closed. Text goes to a fully buffered stdout and messages to stderr. */
enum {
  SHOW_HEADER = 1 << 0,
  SHOW_SECTIONS = 1 << 1,
  SHOW_SYMBOLS = 1 << 2,
  SHOW_DYNSYMS = 1 << 3,
  SHOW_RELOCS = 1 << 4,
  SHOW_DYNRELOCS = 1 << 5,
  SHOW_COUNTS = 1 << 6,
  SHOW_SUMMARY = 1 << 7,
  SHOW_SYNTHETIC = 1 << 8,
  SHOW_ARMAP = 1 << 9,
  SHOW_MEMBERS = 1 << 10,
  SHOW_PRIVATE = 1 << 11
};

/* What the command line asked for. A show of 0 means that no option chose a part, which main
   replaces by -h and -S. */
struct options {
  unsigned show;
  /* Handed to xol_openr as it stands; null unless --target= was given. */
  const char *target;
  int many_files;
};

static const char prog[] = "xol-describe";

/* Prints the library's current error beside WHAT, so call it before another library call can
   change that error. */
static void report(const char *file, const char *what) {
  fprintf(stderr, "%s: %s: %s: %s\n", prog, file, what, xol_errmsg(xol_get_error()));
}

/* D's name in messages: "ARCHIVE(MEMBER)" for a member.  */
static const char *display_name(const xol *d) {
  /* One buffer serves every call, so a member's name lasts only until the next call for a member.
     Names too long for it are cut at 1023 characters. */
  static char buf[1024];
  if (!d->container)
    return d->file_name;
  snprintf(buf, sizeof buf, "%s(%s)", d->container->file_name, d->file_name);
  return buf;
}

/* A symbol's address: canonical values are relative to their section.  */
static xol_vma symbol_address(const asymbol *sym) {
  /* With value 0x10 in a section at 0x401000 this gives 0x401010; a symbol without a section keeps
     its bare value. */
  return sym->value + (sym->section ? sym->section->vma : 0);
}

/* The symbol table of one kind, read through the target's operations; null
   with *COUNT 0 when the file has none.  The caller frees the array.  */
static asymbol **load_symbols(xol *d, int dynamic, long *count) {
  const xol_target *t = d->target;
  *count = 0;
  long (*size_op)(xol *) = dynamic ? t->dynsym_size : t->symtab_size;
  long (*read_op)(xol *, asymbol **) = dynamic ? t->read_dynsyms : t->read_symtab;
  /* A target may leave these operations out; that counts as having no symbols, not as an error. */
  if (!size_op || !read_op)
    return NULL;
  long bytes = size_op(d);
  /* Zero and a negative size end the same way, so callers see an empty table and no message for
     either. */
  if (bytes <= 0)
    return NULL;
  /* The size operation answers in bytes for the whole pointer array, so it is not multiplied by
     the element size. */
  asymbol **syms = (asymbol **)malloc((size_t)bytes);
  if (!syms)
    return NULL;
  long n = read_op(d, syms);
  if (n < 0) {
    free(syms);
    return NULL;
  }
  *count = n;
  return syms;
}

/* The symbol tables of the file being described, read once: relocations
   are read once too and keep pointing into the arrays of that read.  */
static struct {
  /* The file the arrays belong to, compared by address only. */
  xol *owner;
  asymbol **syms[2];
  long count[2];
  /* Kept apart from syms because a null array is also a valid result: a file without symbols is
     then asked only once. */
  int loaded[2];
} tables;

/* DYNAMIC is used as an index and must be 0 or 1. The cache keeps the array, so callers must not
   free it. */
static asymbol **read_symbols(xol *d, int dynamic, long *count) {
  if (tables.owner != d) {
    tables.owner = d;
    tables.loaded[0] = tables.loaded[1] = 0;
  }
  if (!tables.loaded[dynamic]) {
    tables.syms[dynamic] = load_symbols(d, dynamic, &tables.count[dynamic]);
    tables.loaded[dynamic] = 1;
  }
  *count = tables.count[dynamic];
  return tables.syms[dynamic];
}

/* Must run before the described file is closed. A later xol could be allocated at the same
   address, and the owner test in read_symbols would then take the old arrays for its own. */
static void forget_symbols(void) {
  for (int i = 0; i < 2; i++) {
    if (tables.loaded[i])
      free(tables.syms[i]);
    tables.syms[i] = NULL;
    tables.loaded[i] = 0;
  }
  tables.owner = NULL;
}

static void show_header(xol *d) {
  printf("file format %s\n", d->target->target_name);
  printf("format: %s\n", xol_format_string((xol_format)d->format));
  printf("architecture: %s\n", xol_printable_name(d));
  printf("flags: 0x%08" PRIx32 "\n", d->file_flags);
  printf("start address: 0x%016" PRIx64 "\n", (uint64_t)d->start_address);
}

/* Writes the names of the set bits in table order, joined by ", ". For ALLOC and CODE, used goes
   from 0 to 5 and then to 11, giving "ALLOC, CODE". */
static void section_flag_text(uint32_t f, char *buf, size_t len) {
  static const struct {
    uint32_t bit;
    const char *name;
  } names[] = {{SF_ALLOC, "ALLOC"},       {SF_LOAD, "LOAD"},        {SF_RELOC, "RELOC"},
               {SF_READONLY, "READONLY"}, {SF_CODE, "CODE"},        {SF_DATA, "DATA"},
               {SF_HAS_CONTENTS, "CONTENTS"}, {SF_THREAD_LOCAL, "THREAD_LOCAL"},
               {SF_DEBUGGING, "DEBUGGING"}, {SF_EXCLUDE, "EXCLUDE"}, {SF_LINK_ONCE, "LINK_ONCE"},
               {SF_MERGE, "MERGE"},       {SF_STRINGS, "STRINGS"},  {SF_GROUP, "GROUP"}};
  size_t used = 0;
  buf[0] = '\0';
  for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
    if (!(f & names[i].bit))
      continue;
    int n = snprintf(buf + used, len - used, "%s%s", used ? ", " : "", names[i].name);
    /* snprintf returns the length it wanted to write, so a value that reaches the space left means
       the text was cut. Stopping here keeps used inside the buffer. */
    if (n < 0 || (size_t)n >= len - used)
      break;
    used += (size_t)n;
  }
}

static void show_sections(xol *d) {
  printf("Sections:\n");
  printf("Idx Name                 Size             Address          Flags\n");
  for (asection *s = d->first_section; s; s = s->next) {
    /* Ample room: all fourteen names with their separators take 118 characters. */
    char flags[256];
    section_flag_text(s->flags, flags, sizeof flags);
    printf("%3u %-20s %016" PRIx64 " %016" PRIx64 " %s\n", s->index, s->name,
           (uint64_t)s->size, (uint64_t)s->vma, flags);
  }
}

static void print_symbol(xol *d, asymbol *sym, int dynamic) {
  int c = xol_decode_symclass(sym);
  const char *version = NULL;
  /* Starts false because only a target with symbol_version_text can set it. */
  bool hidden = false;
  if (dynamic && d->target->symbol_version_text)
    version = d->target->symbol_version_text(d, sym, false, &hidden);
  /* "@@" marks a definition of the default version; a hidden version and
     every reference take one '@'.  */
  if (version && *version)
    printf("%016" PRIx64 " %c %s%s%s\n", (uint64_t)symbol_address(sym), c, sym->name,
           hidden || xol_is_undefined_symclass(c) ? "@" : "@@", version);
  else
    printf("%016" PRIx64 " %c %s\n", (uint64_t)symbol_address(sym), c, sym->name);
}

static void show_symbols(xol *d, int dynamic) {
  long count;
  asymbol **syms = read_symbols(d, dynamic, &count);
  printf("%s:\n", dynamic ? "Dynamic symbols" : "Symbols");
  for (long i = 0; i < count; i++)
    print_symbol(d, syms[i], dynamic);
}

static void show_synthetic(xol *d) {
  long nsyms, ndyn;
  asymbol **syms = read_symbols(d, 0, &nsyms);
  asymbol **dyn = read_symbols(d, 1, &ndyn);
  asymbol *synth = NULL;
  /* The target builds its symbols from both tables and stores one array of whole symbols in synth,
     unlike the pointer arrays of read_symbols. Zero or a negative count prints just the heading. */
  long n = d->target->synthetic_symbols
               ? d->target->synthetic_symbols(d, nsyms, syms, ndyn, dyn, &synth)
               : 0;
  printf("Synthetic symbols:\n");
  for (long i = 0; i < n; i++)
    print_symbol(d, &synth[i], 0);
  /* One free releases the whole array; synth is still null if the target made nothing. */
  free(synth);
}

static void print_reloc(const xol_reloc_entry *r) {
  /* Printed when a relocation has no slot, an empty slot or a symbol without a name. */
  const char *sym = "*ABS*";
  if (r->symbol_slot && *r->symbol_slot && (*r->symbol_slot)->name)
    sym = (*r->symbol_slot)->name;
  /* "%+" prints the sign of the addend even when it is positive, so it separates symbol and
     number: "foo+8", "foo-4", "foo+0". */
  printf("%016" PRIx64 " %-24s %s%+" PRId64 "\n", (uint64_t)r->address,
         r->howto && r->howto->name ? r->howto->name : "(unknown)", sym, (int64_t)r->addend);
}

static void show_relocs(xol *d) {
  const xol_target *t = d->target;
  long count;
  /* Fetched once before the loop, since the relocations of every section refer to this same array. */
  asymbol **syms = read_symbols(d, 0, &count);
  for (asection *s = d->first_section; s; s = s->next) {
    if (!t->reloc_array_size || !t->read_relocs || !(s->flags & SF_RELOC) || !s->reloc_count)
      continue;
    long bytes = t->reloc_array_size(d, s);
    if (bytes <= 0)
      continue;
    xol_reloc_entry **rels = (xol_reloc_entry **)malloc((size_t)bytes);
    if (!rels)
      break;
    long n = t->read_relocs(d, s, rels, syms);
    /* A section that cannot be read is reported and the loop goes on to the next one. */
    if (n < 0) {
      report(display_name(d), s->name);
    } else {
      printf("Relocations of %s:\n", s->name);
      for (long i = 0; i < n; i++)
        print_reloc(rels[i]);
    }
    /* Frees the array of pointers only, not the entries it points to. */
    free(rels);
  }
}

/* The dynamic relocations; returns their number, -1 on failure.  */
static long read_dynrelocs(xol *d, int print) {
  const xol_target *t = d->target;
  if (!t->dynreloc_size || !t->read_dynrelocs)
    return 0;
  long count;
  asymbol **syms = read_symbols(d, 1, &count);
  long bytes = t->dynreloc_size(d);
  long n = 0;
  if (bytes > 0) {
    xol_reloc_entry **rels = (xol_reloc_entry **)malloc((size_t)bytes);
    /* A failed allocation counts as a failed read and gives -1; free below accepts the null. */
    n = rels ? t->read_dynrelocs(d, rels, syms) : -1;
    if (print && n > 0) {
      printf("Dynamic relocations:\n");
      for (long i = 0; i < n; i++)
        print_reloc(rels[i]);
    }
    free(rels);
  }
  return n;
}

static void show_counts(xol *d) {
  long nsyms, ndyn;
  read_symbols(d, 0, &nsyms);
  read_symbols(d, 1, &ndyn);
  /* The last number is read without printing the entries, and shows as -1 if that read fails. */
  printf("sections %u\nsymbols %ld\ndynsyms %ld\ndynrelocs %ld\n", d->section_count, nsyms,
         ndyn, read_dynrelocs(d, 0));
}

static void show_summary(xol *d) {
  for (asection *s = d->first_section; s; s = s->next)
    printf("S %s %" PRIx64 " %" PRIx64 "\n", s->name, (uint64_t)s->size, (uint64_t)s->vma);
  /* Pass 0 writes the ordinary symbols as Y lines and pass 1 the dynamic ones as D lines, both
     numbered from 1. */
  for (int dynamic = 0; dynamic <= 1; dynamic++) {
    long count;
    asymbol **syms = read_symbols(d, dynamic, &count);
    for (long i = 0; i < count; i++)
      printf("%c %ld %" PRIx64 "\n", dynamic ? 'D' : 'Y', i + 1,
             (uint64_t)symbol_address(syms[i]));
  }
  printf("R %ld\n", read_dynrelocs(d, 0));
}

/* One object, executable, shared object or core file.  */
static void describe_object(xol *d, const struct options *o) {
  /* Parts come out in this fixed order, whatever the order of the options. */
  if (o->show & SHOW_HEADER)
    show_header(d);
  if (o->show & SHOW_SECTIONS)
    show_sections(d);
  if (o->show & SHOW_SYMBOLS)
    show_symbols(d, 0);
  if (o->show & SHOW_DYNSYMS)
    show_symbols(d, 1);
  if (o->show & SHOW_SYNTHETIC)
    show_synthetic(d);
  if (o->show & SHOW_RELOCS)
    show_relocs(d);
  if (o->show & SHOW_DYNRELOCS)
    read_dynrelocs(d, 1);
  if (o->show & SHOW_COUNTS)
    show_counts(d);
  if (o->show & SHOW_SUMMARY)
    show_summary(d);
  if (o->show & SHOW_PRIVATE) {
    /* Sends out the text buffered so far, so that it comes before a message on stderr if the dump
       fails. */
    fflush(stdout);
    if (!d->target->print_file_private(d, stdout))
      fprintf(stderr, "%s: %s: %s\n", prog, display_name(d), xol_errmsg(xol_get_error()));
  }
  forget_symbols();
}

/* An archive's symbol map, one "SYMBOL in MEMBER" line per entry under
   "Archive map" (as llvm-nm --print-armap prints it).  */
static void show_archive_map(xol *d) {
  if (d->has_symbol_map) {
    printf("Archive map\n");
    armap_entry *e;
    xol *m = NULL;
    xol_file_ptr at = -1;
    /* XOL_NO_MORE_SYMBOLS is both the value that starts the walk and the one that ends it. */
    for (int64_t i = xol_get_next_mapent(d, XOL_NO_MORE_SYMBOLS, &e); i != XOL_NO_MORE_SYMBOLS;
         i = xol_get_next_mapent(d, i, &e)) {
      /* Neighbouring entries of one member share its open handle: offsets 100, 100, 500 open two
         members, not three. If a member could not be opened, m is null and the next entry tries
         again. */
      if (!m || e->file_offset != at) {
        if (m)
          xol_close(m);
        m = d->target->member_at_index(d, i);
        at = e->file_offset;
      }
      printf("%s in %s\n", e->name, m ? m->file_name : "?");
    }
    if (m)
      xol_close(m);
    printf("\n");
  }
}

/* An archive's members in order under "Members" (as llvm-ar t lists them).
   Each member is closed once listed, so that a large archive is listed in
   little memory.  */
static void show_archive_members(xol *d) {
  printf("Members\n");
  xol *m = xol_openr_next_archived_file(d, NULL);
  while (m) {
    printf("%s\n", m->file_name);
    /* The next member is found from the current one, so M has to stay open until this call
       returns. */
    xol *next = xol_openr_next_archived_file(d, m);
    xol_close(m);
    m = next;
  }
  /* The walk returns null both at the end and on failure; only the error code tells them apart. */
  if (xol_get_error() != xol_error_no_more_archived_files)
    report(d->file_name, "members");
}

/* An archive: its map and its list of members, then what the options ask
   of an object for each member in turn, under "ARCHIVE(MEMBER):" (as
   llvm-nm and llvm-readelf describe archives).  */
static int describe_archive(xol *d, const struct options *o) {
  if (o->show & SHOW_HEADER)
    printf("file format %s (archive)\n", d->target->target_name);
  if (o->show & SHOW_ARMAP)
    show_archive_map(d);
  if (o->show & (SHOW_ARMAP | SHOW_MEMBERS))
    show_archive_members(d);
  /* Members get a copy without the two archive parts. If nothing else was asked for, the members
     are not walked a second time. */
  struct options each = *o;
  each.show &= ~(unsigned)(SHOW_ARMAP | SHOW_MEMBERS);
  if (!each.show)
    return 0;
  int status = 0;
  xol *m = xol_openr_next_archived_file(d, NULL);
  while (m) {
    printf("\n%s(%s):\n", d->file_name, m->file_name);
    if (xol_check_format(m, xol_object)) {
      describe_object(m, &each);
    } else {
      /* A member that is not an object makes the result 1, but the members after it are still
         described. */
      report(display_name(m), "not recognized");
      status = 1;
    }
    xol *next = xol_openr_next_archived_file(d, m);
    xol_close(m);
    m = next;
  }
  if (xol_get_error() != xol_error_no_more_archived_files) {
    report(d->file_name, "members");
    status = 1;
  }
  return status;
}

static int describe_file(const char *name, const struct options *o) {
  xol *d = xol_openr(name, o->target);
  if (!d) {
    report(name, "cannot open");
    return 1;
  }
  int status = 0;
  if (o->many_files)
    printf("\n%s:\n", name);
  /* The archive test comes first; object and core are tried only when it fails. */
  if (xol_check_format(d, xol_archive)) {
    status = describe_archive(d, o);
  } else if (xol_check_format(d, xol_object) || xol_check_format(d, xol_core)) {
    describe_object(d, o);
  } else {
    report(name, "not recognized");
    status = 1;
  }
  xol_close(d);
  return status;
}

/* The options: each sets the parts it shows.  */
static const struct option_row {
  /* Rows whose show is 0 are there for the help text alone; main handles those options itself. */
  const char *name;
  unsigned show;
  const char *help;
} option_rows[] = {
    {"-h", SHOW_HEADER, "file header: format, target, architecture, flags"},
    {"-S", SHOW_SECTIONS, "sections: index, name, size, address, flags"},
    {"-s", SHOW_SYMBOLS, "symbols"},
    {"--dyn-syms", SHOW_DYNSYMS, "dynamic symbols"},
    {"--synthetic", SHOW_SYNTHETIC, "synthetic symbols (\"name@plt\" for PLT entries)"},
    {"-r", SHOW_RELOCS, "relocations of every section"},
    {"-R", SHOW_DYNRELOCS, "dynamic relocations"},
    {"-p", SHOW_PRIVATE, "the format's private headers (the target's own dump)"},
    {"-a",
     SHOW_HEADER | SHOW_SECTIONS | SHOW_SYMBOLS | SHOW_DYNSYMS | SHOW_SYNTHETIC | SHOW_RELOCS |
         SHOW_DYNRELOCS | SHOW_MEMBERS,
     "all of the above; for an archive, its list of members too"},
    {"--counts", SHOW_COUNTS,
     "the numbers of sections, symbols, dynamic symbols and dynamic relocations"},
    {"--summary", SHOW_SUMMARY,
     "one line per section (\"S name size address\"), symbol (\"Y index value\"),\n"
     "                  dynamic symbol (\"D index value\") and the dynamic relocation\n"
     "                  count (\"R count\"), values as addresses"},
    {"--armap", SHOW_ARMAP,
     "an archive's symbol map (\"SYMBOL in MEMBER\") and its members, as\n"
     "                  llvm-nm --print-armap and llvm-ar t list them"},
    {"--target=NAME", 0, "open the files as target NAME"},
    {"--help", 0, "print this text"},
};
#define NOPTION_ROWS (sizeof option_rows / sizeof *option_rows)

static void usage(FILE *f) {
  fprintf(f, "usage: %s [options] FILE...\n\nOptions, in any order with the files:\n", prog);
  /* Indent and name take 2 + 15 + 1 = 18 columns, which is how far later lines of a long help text
     are indented. */
  for (size_t i = 0; i < NOPTION_ROWS; i++)
    fprintf(f, "  %-15s %s\n", option_rows[i].name, option_rows[i].help);
  fputs("\nWithout options -h and -S are shown.  The members of an archive are\n"
        "described one by one, each under ARCHIVE(MEMBER).\n",
        f);
}

/* Returns 0 when every file was described, 1 when one failed and 2 for a wrong command line. */
int main(int argc, char **argv) {
  struct options o = {0, NULL, 0};
  /* argc slots are enough, since argv[0] is never stored. */
  const char **files = (const char **)malloc(sizeof *files * (size_t)(argc > 1 ? argc : 1));
  int nfiles = 0, options_done = 0;
  if (!files)
    return 1;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    /* A lone "-" and an empty argument count as file names. */
    if (options_done || a[0] != '-' || a[1] == '\0') {
      files[nfiles++] = a;
      continue;
    }
    if (strcmp(a, "--") == 0) {
      options_done = 1;
      continue;
    }
    if (strcmp(a, "--help") == 0) {
      usage(stdout);
      free(files);
      return 0;
    }
    if (strncmp(a, "--target=", 9) == 0) {
      o.target = a + 9;
      continue;
    }
    size_t k = 0;
    /* Skips the rows with show 0, so "--target" without "=" is refused as unknown. */
    while (k < NOPTION_ROWS && (!option_rows[k].show || strcmp(a, option_rows[k].name) != 0))
      k++;
    if (k == NOPTION_ROWS) {
      fprintf(stderr, "%s: unknown option %s (%s --help lists the options)\n", prog, a, prog);
      free(files);
      return 2;
    }
    /* Options add up: -h and -s give 1 | 4 = 5. */
    o.show |= option_rows[k].show;
  }
  if (nfiles == 0) {
    usage(stderr);
    free(files);
    return 2;
  }
  if (o.show == 0)
    o.show = SHOW_HEADER | SHOW_SECTIONS;
  o.many_files = nfiles > 1;

  /* Static because stdout still uses the buffer when it is flushed at exit, after main has
     returned. setvbuf has to come before the first output to the stream. */
  static char outbuf[1 << 16];
  setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
  xol_init();
  xol_set_error_program_name(prog);
  int status = 0;
  for (int i = 0; i < nfiles; i++)
    status |= describe_file(files[i], &o);
  free(files);
  return status;
}
