/* xol-copy: copies an object file, executable or shared library through the
   library's public interface, the way an object-copying tool does: open
   and recognise the input, create the output with the same target, copy
   the private data, sections, symbols, relocations and contents, close.

   usage: xol-copy [-R section]... INPUT OUTPUT  */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "xol.h"

static const char *prog = "xol-copy";

/* PE files: the optional header and time stamp (xol-copy-pe.cpp).  */
int xol_copy_pe_headers(xol *in, xol *out);

static int fail(const char *what, const char *name) {
  fprintf(stderr, "%s: %s: %s: %s\n", prog, name, what, xol_errmsg(xol_get_error()));
  return 1;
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

  xol *in = xol_openr(in_name, NULL);
  if (!in)
    return fail("cannot open", in_name);
  if (!xol_check_format(in, xol_object))
    return fail("not an object file", in_name);

  xol *out = xol_openw(out_name, in->target->target_name);
  if (!out)
    return fail("cannot create", out_name);
  if (!xol_set_format(out, xol_object))
    return fail("cannot set format", out_name);
  uint32_t flags = in->file_flags & out->target->allowed_file_flags;
  if (!xol_set_file_flags(out, flags))
    return fail("cannot set file flags", out_name);
  if (!xol_set_start_address(out, in->start_address))
    return fail("cannot set start address", out_name);
  if (!out->target->set_machine(out, xol_get_arch(in), xol_get_mach(in)))
    return fail("cannot set architecture", out_name);
  if (!xol_copy_pe_headers(in, out))
    return fail("cannot copy headers", in_name);

  /* Sections.  */
  for (asection *isec = in->first_section; isec; isec = isec->next) {
    isec->out_section = NULL;
    if (is_removed(isec->name))
      continue;
    asection *osec = xol_make_section_anyway_with_flags(out, isec->name, isec->flags);
    if (!osec)
      return fail("cannot make section", isec->name);
    if (!xol_set_section_size(osec, isec->size))
      return fail("cannot set size", isec->name);
    osec->vma = isec->vma;
    osec->lma = isec->lma;
    osec->vma_set_by_user = isec->vma_set_by_user;
    osec->align_power = isec->align_power;
    osec->entity_size = isec->entity_size;
    osec->raw_size = isec->raw_size;
    isec->out_section = osec;
    isec->out_offset = 0;
    if (!in->target->copy_section_private(in, isec, out, osec))
      return fail("cannot copy section data", isec->name);
  }
  if (!in->target->copy_header_private(in, out))
    return fail("cannot copy program headers", in_name);

  /* Symbols: the input's own records carry into the output.  */
  long symsize = in->target->symtab_size(in);
  asymbol **syms = NULL;
  long symcount = 0;
  if (symsize > 0) {
    syms = malloc((size_t)symsize);
    if (!syms)
      return fail("out of memory", in_name);
    symcount = in->target->read_symtab(in, syms);
    if (symcount < 0)
      return fail("cannot read symbols", in_name);
  }
  long kept = 0;
  for (long i = 0; i < symcount; i++) {
    asymbol *s = syms[i];
    if (s->section && s->section->owner == in && !s->section->out_section)
      continue;   /* in a removed section */
    syms[kept++] = s;
    if (!in->target->copy_symbol_private(in, s, out, s))
      return fail("cannot copy symbol data", s->name);
  }
  if (!xol_set_symtab(out, syms, (unsigned)kept))
    return fail("cannot set symbols", out_name);

  /* Relocations; the output keeps each array until it is written.  */
  xol_reloc_entry ***relarrays = calloc(in->section_count + 1, sizeof *relarrays);
  unsigned nrelarrays = 0;
  if (!relarrays)
    return fail("out of memory", in_name);
  for (asection *isec = in->first_section; isec; isec = isec->next) {
    asection *osec = isec->out_section;
    if (!osec)
      continue;
    long relsize = xol_get_reloc_upper_bound(in, isec);
    if (relsize < 0)
      return fail("cannot size relocations", isec->name);
    if (relsize == 0 || !(isec->flags & SF_RELOC)) {
      out->target->store_relocs(out, osec, NULL, 0);
      osec->flags &= ~SF_RELOC;
      continue;
    }
    xol_reloc_entry **rels = malloc((size_t)relsize);
    if (!rels)
      return fail("out of memory", isec->name);
    long n = xol_canonicalize_reloc(in, isec, rels, syms);
    if (n < 0)
      return fail("cannot read relocations", isec->name);
    long m = 0;
    for (long i = 0; i < n; i++) {
      asymbol *s = rels[i]->symbol_slot ? *rels[i]->symbol_slot : NULL;
      if (s && s->section && s->section->owner == in && !s->section->out_section)
        continue;
      rels[m++] = rels[i];
    }
    out->target->store_relocs(out, osec, m ? rels : NULL, (unsigned)m);
    relarrays[nrelarrays++] = rels;
    if (m == 0)
      osec->flags &= ~SF_RELOC;
  }

  /* Contents.  Group sections are rebuilt by the writer.  */
  for (asection *isec = in->first_section; isec; isec = isec->next) {
    asection *osec = isec->out_section;
    if (!osec || !(isec->flags & SF_HAS_CONTENTS) || (isec->flags & SF_GROUP) || isec->size == 0)
      continue;
    /* The library checks the size against the file before it allocates.  */
    unsigned char *buf = NULL;
    if (!xol_malloc_and_get_section(in, isec, &buf))
      return fail("cannot read contents", isec->name);
    if (!xol_set_section_contents(out, osec, buf, 0, osec->size < isec->size ? osec->size : isec->size))
      return fail("cannot write contents", isec->name);
    free(buf);
  }
  if (!in->target->copy_file_private(in, out))
    return fail("cannot copy private data", in_name);

  if (!xol_close(out))
    return fail("cannot write", out_name);
  for (unsigned i = 0; i < nrelarrays; i++)
    free(relarrays[i]);
  free(relarrays);
  free(syms);
  xol_close(in);
  return 0;
}
