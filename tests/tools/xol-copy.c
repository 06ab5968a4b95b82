/* xol-copy: copies an object file, executable or shared library through the
   library's public interface, the way an object-copying tool does: open
   and recognise the input, create the output with the same target, copy
   the private data, sections, symbols, relocations and contents, close.

   The copy is written under a temporary name beside OUTPUT and takes its
   name when it is complete: a failed copy leaves no file and keeps what
   was there.

   usage: xol-copy [-R section]... INPUT OUTPUT  */
#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "xol.h"

static const char *prog = "xol-copy";

/* PE files: the optional header and time stamp (xol-copy-pe.cpp).  */
int xol_copy_pe_headers(xol *in, xol *out);

static void report(const char *what, const char *name) {
  fprintf(stderr, "%s: %s: %s: %s\n", prog, name, what, xol_errmsg(xol_get_error()));
}

#define MAX_REMOVE 16
static const char *removed[MAX_REMOVE];
static int nremoved;

static int is_removed(const char *name) {
  for (int i = 0; i < nremoved; i++)
    if (strcmp(removed[i], name) == 0)
      return 1;
  return 0;
}

/* The walks over sections, symbols and relocations fetch the records
   this many steps ahead, and the records those point to as far again
   ahead: a step takes too little time for a shorter distance to bring a
   record in.  */
#define FETCH_AHEAD 16

/* The walks over the input's sections fetch the record of the section
   after next, whose pointer came in the step before, and the output
   section of the next one.  Records made one after another mostly lie
   one after another, so the records further on are guessed at the spacing
   of these two and fetched too (only fetched: a wrong guess costs a fetch
   of no use).  */
static void prefetch_after_next(const asection *s) {
  const asection *n = s->next;
  if (!n)
    return;
  uintptr_t guess = (uintptr_t)n + ((uintptr_t)n - (uintptr_t)s) * FETCH_AHEAD;
  for (size_t k = 0; k < sizeof *n; k += 64)
    __builtin_prefetch((const char *)guess + k);
  if (n->next)
    for (size_t k = 0; k < sizeof *n; k += 64)
      __builtin_prefetch((const char *)n->next + k);
  if (n->out_section)
    __builtin_prefetch(&n->out_section->flags, 1);
}

/* The symbol of relocation I of N, for the check of its section: the
   symbol some steps ahead, then its section.  */
static void prefetch_reloc_symbol(xol_reloc_entry **rels, long i, long n) {
  if (i + 2 * FETCH_AHEAD < n && rels[i + 2 * FETCH_AHEAD]->symbol_slot)
    __builtin_prefetch(*rels[i + 2 * FETCH_AHEAD]->symbol_slot);
  if (i + FETCH_AHEAD < n && rels[i + FETCH_AHEAD]->symbol_slot) {
    const asymbol *s = *rels[i + FETCH_AHEAD]->symbol_slot;
    if (s && s->section)
      __builtin_prefetch(&s->section->owner);
  }
}

/* Everything a copy holds, released on every path.  */
typedef struct copy_state {
  xol *in, *out;
  asymbol **syms, **kept_syms;
  xol_reloc_entry ***relarrays;
  unsigned nrelarrays, relarrays_cap;
  /* One block for the relocation arrays of all sections, sized ahead.  */
  unsigned char *relblock;
  size_t relblock_size, relblock_used;
  unsigned char *buf;
  xol_size_type buf_size; /* bytes BUF holds, when it is kept */
} copy_state;

/* Contents are read and written through a buffer of this many bytes at
   most, a piece at a time: a copy holds no whole section.  */
#define CONTENTS_PIECE ((xol_size_type)256 << 10)

/* The first COUNT bytes of ISEC's stored contents into OSEC, a piece at a
   time through C's buffer; false after the message.  */
static int copy_in_pieces(copy_state *c, asection *isec, asection *osec, xol_size_type count) {
  if (c->buf_size < CONTENTS_PIECE) {
    free(c->buf);
    c->buf_size = 0;
    c->buf = malloc(CONTENTS_PIECE);
    if (!c->buf) {
      report("out of memory", isec->name);
      return 0;
    }
    c->buf_size = CONTENTS_PIECE;
  }
  for (xol_size_type at = 0; at < count; at += CONTENTS_PIECE) {
    xol_size_type n = count - at < CONTENTS_PIECE ? count - at : CONTENTS_PIECE;
    if (!xol_get_section_contents(c->in, isec, c->buf, (xol_file_ptr)at, n)) {
      report("cannot read contents", isec->name);
      return 0;
    }
    if (!xol_set_section_contents(c->out, osec, c->buf, (xol_file_ptr)at, n)) {
      report("cannot write contents", isec->name);
      return 0;
    }
  }
  return 1;
}

/* Copies IN_NAME to TEMP; false after the message.  */
static int copy_file(copy_state *c, const char *in_name, const char *out_name, const char *temp) {
#define FAIL(what, name)   \
  do {                     \
    report(what, name);    \
    return 0;              \
  } while (0)
  xol *in = c->in = xol_openr(in_name, NULL);
  if (!in)
    FAIL("cannot open", in_name);
  if (!xol_check_format(in, xol_object))
    FAIL("not an object file", in_name);

  xol *out = c->out = xol_openw(temp, in->target->target_name);
  if (!out)
    FAIL("cannot create", out_name);
  if (!xol_set_format(out, xol_object))
    FAIL("cannot set format", out_name);
  uint32_t flags = in->file_flags & out->target->allowed_file_flags;
  if (!xol_set_file_flags(out, flags))
    FAIL("cannot set file flags", out_name);
  if (!xol_set_start_address(out, in->start_address))
    FAIL("cannot set start address", out_name);
  if (!out->target->set_machine(out, xol_get_arch(in), xol_get_mach(in)))
    FAIL("cannot set architecture", out_name);
  if (!xol_copy_pe_headers(in, out))
    FAIL("cannot copy headers", in_name);

  /* Sections.  */
  size_t relblock_bytes = 0;
  for (asection *isec = in->first_section; isec; isec = isec->next) {
    prefetch_after_next(isec);
    isec->out_section = NULL;
    if (is_removed(isec->name))
      continue;
    asection *osec = xol_make_section_anyway_with_flags(out, isec->name, isec->flags);
    if (!osec)
      FAIL("cannot make section", isec->name);
    if (!xol_set_section_size(osec, isec->size))
      FAIL("cannot set size", isec->name);
    osec->vma = isec->vma;
    osec->lma = isec->lma;
    osec->vma_set_by_user = isec->vma_set_by_user;
    osec->align_power = isec->align_power;
    osec->entity_size = isec->entity_size;
    osec->raw_size = isec->raw_size;
    isec->out_section = osec;
    isec->out_offset = 0;
    if (!in->target->copy_section_private(in, isec, out, osec))
      FAIL("cannot copy section data", isec->name);
    /* The block for the relocation arrays (below) grows by this one's.  */
    if (isec->flags & SF_RELOC) {
      long relsize = xol_get_reloc_upper_bound(in, isec);
      if (relsize > 0)
        relblock_bytes += ((size_t)relsize + 7) & ~(size_t)7;
    }
  }
  if (!in->target->copy_header_private(in, out))
    FAIL("cannot copy program headers", in_name);

  /* Symbols: the input's own records carry into the output.  */
  long symsize = in->target->symtab_size(in);
  long symcount = 0;
  if (symsize > 0) {
    c->syms = malloc((size_t)symsize);
    if (!c->syms)
      FAIL("out of memory", in_name);
    symcount = in->target->read_symtab(in, c->syms);
    if (symcount < 0)
      FAIL("cannot read symbols", in_name);
  }
  /* The symbols of removed sections stay out of the output's table, which
     is then an array of its own: relocations are read against the whole
     table, by index.  */
  asymbol **syms = c->syms, **out_syms = syms;
  long kept = 0;
  for (long i = 0; i < symcount; i++) {
    /* The symbols ahead, and then their sections, come in meanwhile.  */
    if (i + 2 * FETCH_AHEAD < symcount)
      __builtin_prefetch(syms[i + 2 * FETCH_AHEAD]);
    if (i + FETCH_AHEAD < symcount && syms[i + FETCH_AHEAD]->section) {
      __builtin_prefetch(&syms[i + FETCH_AHEAD]->section->out_section);
      __builtin_prefetch(&syms[i + FETCH_AHEAD]->section->owner);
    }
    asymbol *s = syms[i];
    if (s->section && s->section->owner == in && !s->section->out_section) {
      /* in a removed section */
      if (out_syms == syms) {
        c->kept_syms = malloc((size_t)symsize);
        if (!c->kept_syms)
          FAIL("out of memory", in_name);
        memcpy(c->kept_syms, syms, (size_t)kept * sizeof *syms);
        out_syms = c->kept_syms;
      }
      continue;
    }
    out_syms[kept++] = s;
    if (!in->target->copy_symbol_private(in, s, out, s))
      FAIL("cannot copy symbol data", s->name);
  }
  if (out_syms != syms)
    out_syms[kept] = NULL;
  if (!xol_set_symtab(out, out_syms, (unsigned)kept))
    FAIL("cannot set symbols", out_name);

  /* Relocations; the output keeps each array until it is written.  The
     arrays are cut from one block sized as the sections were made, so
     that a copy of many sections does not ask for memory once each.  */
  if (relblock_bytes) {
    c->relblock = malloc(relblock_bytes);
    c->relblock_size = c->relblock ? relblock_bytes : 0;
  }
  for (asection *isec = in->first_section; isec; isec = isec->next) {
    prefetch_after_next(isec);
    asection *osec = isec->out_section;
    if (!osec)
      continue;
    long relsize = xol_get_reloc_upper_bound(in, isec);
    if (relsize < 0)
      FAIL("cannot size relocations", isec->name);
    if (relsize == 0 || !(isec->flags & SF_RELOC)) {
      out->target->store_relocs(out, osec, NULL, 0);
      osec->flags &= ~SF_RELOC;
      continue;
    }
    xol_reloc_entry **rels;
    size_t rounded = ((size_t)relsize + 7) & ~(size_t)7;
    if (rounded <= c->relblock_size - c->relblock_used) {
      rels = (xol_reloc_entry **)(c->relblock + c->relblock_used);
      c->relblock_used += rounded;
    } else {
      if (c->nrelarrays == c->relarrays_cap) {
        unsigned cap = c->relarrays_cap ? 2 * c->relarrays_cap : 16;
        xol_reloc_entry ***grown = realloc(c->relarrays, cap * sizeof *grown);
        if (!grown)
          FAIL("out of memory", isec->name);
        c->relarrays = grown;
        c->relarrays_cap = cap;
      }
      rels = malloc((size_t)relsize);
      if (!rels)
        FAIL("out of memory", isec->name);
      c->relarrays[c->nrelarrays++] = rels;
    }
    long n = xol_canonicalize_reloc(in, isec, rels, syms);
    if (n < 0)
      FAIL("cannot read relocations", isec->name);
    long m = 0;
    for (long i = 0; i < n; i++) {
      prefetch_reloc_symbol(rels, i, n);
      asymbol *s = rels[i]->symbol_slot ? *rels[i]->symbol_slot : NULL;
      if (s && s->section && s->section->owner == in && !s->section->out_section)
        continue;
      rels[m++] = rels[i];
    }
    out->target->store_relocs(out, osec, m ? rels : NULL, (unsigned)m);
    if (m == 0)
      osec->flags &= ~SF_RELOC;
  }

  /* Contents.  Group sections are rebuilt by the writer.  */
  for (asection *isec = in->first_section; isec; isec = isec->next) {
    prefetch_after_next(isec);
    asection *osec = isec->out_section;
    if (!osec || !(isec->flags & SF_HAS_CONTENTS) || (isec->flags & SF_GROUP) || isec->size == 0)
      continue;
    /* Contents read as they are stored go through one buffer, kept for
       the sections after; larger ones pass through it a piece at a time.
       For contents to decompress, or larger than the file (which is an
       error), the library makes the buffer, after checking their size
       against the file.  */
    xol_size_type need = isec->raw_size > isec->size ? isec->raw_size : isec->size;
    xol_size_type count = osec->size < isec->size ? osec->size : isec->size;
    if (isec->compress_state == CSTAT_NONE && need > CONTENTS_PIECE && need == isec->size &&
        need <= xol_get_file_size(in)) {
      if (!copy_in_pieces(c, isec, osec, count))
        return 0;
      continue;
    }
    if (isec->compress_state != CSTAT_NONE || need > c->buf_size) {
      free(c->buf);
      c->buf = NULL;
      c->buf_size = 0;
    }
    if (!xol_get_full_section_contents(in, isec, &c->buf))
      FAIL("cannot read contents", isec->name);
    if (!c->buf_size && isec->compress_state == CSTAT_NONE)
      c->buf_size = need;
    if (!xol_set_section_contents(out, osec, c->buf, 0, count))
      FAIL("cannot write contents", isec->name);
  }
  if (!in->target->copy_file_private(in, out))
    FAIL("cannot copy private data", in_name);
  /* The contents buffer is not needed for writing the file.  */
  free(c->buf);
  c->buf = NULL;
  c->buf_size = 0;

  c->out = NULL;
  if (!xol_close(out))
    FAIL("cannot write", out_name);
  return 1;
#undef FAIL
}

int main(int argc, char **argv) {
  int argi = 1;
  while (argi + 1 < argc && strcmp(argv[argi], "-R") == 0 && nremoved < MAX_REMOVE) {
    removed[nremoved++] = argv[argi + 1];
    argi += 2;
  }
  if (argc - argi != 2) {
    fprintf(stderr, "usage: %s [-R section]... INPUT OUTPUT\n", prog);
    return 2;
  }
  const char *in_name = argv[argi], *out_name = argv[argi + 1];
  xol_set_error_program_name(prog);
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  /* Blocks of up to 16 MiB come from the heap: the pages of one freed
     (the section headers or symbols as read) serve the records made after
     it, where a mapping of its own would be given back and the next block
     touched afresh, page by page.  The heap is not trimmed for less than
     64 MiB free at its top, so that the records released block by block at
     the close do not give the heap back a piece at a time.  */
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif

  size_t n = strlen(out_name) + 16;
  char *temp = malloc(n);
  if (!temp)
    return 1;
  snprintf(temp, n, "%s.tmpXXXXXX", out_name);
  int fd = mkstemp(temp);
  if (fd < 0) {
    fprintf(stderr, "%s: %s: cannot create: %s\n", prog, out_name, strerror(errno));
    free(temp);
    return 1;
  }
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);

  copy_state c;
  memset(&c, 0, sizeof c);
  int ok = copy_file(&c, in_name, out_name, temp);
  /* A copy that failed is closed without writing.  */
  if (c.out)
    xol_close_all_done(c.out);
  for (unsigned i = 0; i < c.nrelarrays; i++)
    free(c.relarrays[i]);
  free(c.relarrays);
  free(c.relblock);
  free(c.syms);
  free(c.kept_syms);
  free(c.buf);
  if (c.in)
    xol_close(c.in);
  /* Renaming over an existing file makes the file system write the new
     one out first; removing the old one takes a fraction of that.  */
  struct stat st;
  if (ok && lstat(out_name, &st) == 0 && S_ISREG(st.st_mode))
    unlink(out_name);
  if (ok && rename(temp, out_name) != 0) {
    fprintf(stderr, "%s: %s: cannot write: %s\n", prog, out_name, strerror(errno));
    ok = 0;
  }
  if (!ok)
    unlink(temp);
  free(temp);
  return ok ? 0 : 1;
}
