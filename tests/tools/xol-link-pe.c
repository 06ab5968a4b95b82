/* xol-link's PE links (-m i386pep, -m i386pe): images and DLLs.  The
   sections of the inputs are grouped by the name before '$' and ordered by
   what follows it; the link editor makes the export table (.edata) of a
   DLL, the base relocations (.reloc) from the library's base file and, with
   --out-implib, the import library.  */
#include <malloc.h>

#include "xol-link.h"
#include "coff/xol-cofflink.h"

static int pe_x64;
#define pe_shared (opts.output_kind == XOL_OUTPUT_SHARED)
#define pe_relocatable (opts.output_kind == XOL_OUTPUT_RELOCATABLE)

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
enum {
  PE_NRULES = sizeof pe_rules / sizeof *pe_rules,
  PE_IDATA = 7,
  PE_EDATA = 8,
  PE_RELOC = 11
};

typedef struct pe_piece {
  asection *sec;
  const char *suffix; /* from the '$' on, "" without one */
  int order;          /* input order */
  const void *group;  /* import data: the library the input came from */
  int role;           /* import data: 0 descriptor, 1 import, 2 list end */
} pe_piece;

static int pe_piece_cmp(const void *a, const void *b) {
  const pe_piece *x = a, *y = b;
  /* Most suffixes are empty, or differ in their first byte.  */
  int c = (unsigned char)x->suffix[0] - (unsigned char)y->suffix[0];
  if (!c && x->suffix[0])
    c = strcmp(x->suffix + 1, y->suffix + 1);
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
/* Starts loading what a walk over the sections reads of the sections
   after S: the record after the next (the next one's was started a step
   before), the next one's name and back-end data.  */
static void pe_prefetch_next(const asection *s) {
  const asection *n = s->next;
  if (!n)
    return;
  __builtin_prefetch(n->next);
  __builtin_prefetch(n->name);
  __builtin_prefetch(n->backend_data);
  __builtin_prefetch(&n->out_section);
}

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

/* The rule of input section S, or -1; *DOLLAR is where its name's '$' is,
   or -1.  */
static int pe_rule_of_name(const asection *s, int *dollar);
static int pe_rule_of(const asection *s, int *dollar) {
  /* Inputs repeat a few short names: the rules of the last eight met,
     each name zero-padded to two words.  */
  enum { PE_MEMO = 8 };
  static struct {
    uint64_t key[2];
    int rule, dollar;
  } memo[PE_MEMO];
  static int memo_used, memo_next;
  /* The key is built a byte at a time: the names are short, and calls to
     measure, clear and copy cost more than the bytes.  */
  uint64_t key[2] = {0, 0};
  unsigned char *kb = (unsigned char *)key;
  size_t len = 0;
  while (len < 16 && s->name[len]) {
    kb[len] = (unsigned char)s->name[len];
    len++;
  }
  if (len >= 16)
    return pe_rule_of_name(s, dollar);
  for (int i = 0; i < memo_used; i++)
    if (memo[i].key[0] == key[0] && memo[i].key[1] == key[1]) {
      *dollar = memo[i].dollar;
      return memo[i].rule;
    }
  int rule = pe_rule_of_name(s, dollar);
  memo[memo_next].key[0] = key[0];
  memo[memo_next].key[1] = key[1];
  memo[memo_next].rule = rule;
  memo[memo_next].dollar = *dollar;
  memo_next = (memo_next + 1) % PE_MEMO;
  if (memo_used < PE_MEMO)
    memo_used++;
  return rule;
}

static int pe_rule_of_name(const asection *s, int *dollar) {
  size_t n = strcspn(s->name, "$");
  *dollar = s->name[n] && n < 0x7fffffff ? (int)n : -1;
  char base[256];
  if (n >= sizeof base)
    return -1;
  memcpy(base, s->name, n);
  base[n] = 0;
  for (int r = 0; r < PE_NRULES; r++) {
    /* Every pattern has two bytes before any '*': those of the name pick
       the few rules worth a full comparison.  */
    const char *const *p = pe_rules[r].inputs;
    while (p && *p && ((*p)[0] != base[0] || (base[0] && (*p)[1] != base[1])))
      p++;
    if (p && *p && in_group(pe_rules[r].inputs, base))
      return r;
  }
  return -1;
}

typedef struct pe_export {
  const char *name;
  xol_link_entry *h;
} pe_export;

static char **pe_names;
static int npe_names, pe_names_cap;
static pe_export *pe_exports;
static int npe_exports, pe_exports_cap;
static asection *pe_osecs[PE_NRULES];
/* Every input section in input order, listed as the sections are placed:
   the walks after placing go through this array, where the loads of many
   sections overlap, instead of the sections' lists.  */
static asection **pe_in_secs;
static int npe_in_secs, pe_in_secs_cap;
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

/* Names given twice are dropped once the table is sorted.  */
static void pe_add_export(xol_link_context *info, const char *name) {
  xol_link_entry *h = xol_link_hash_lookup(info->link_table, name, false, false, true);
  if (!pe_is_defined(h)) {
    link_error("exported symbol %s is not defined", name);
    return;
  }
  pe_export e = {h->root.key, h};
  ARRAY_PUSH(pe_exports, npe_exports, pe_exports_cap, e);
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
          snprintf(mangled, sizeof mangled, "%s%s", pe_x64 ? "" : "_", name);
          pe_add_export(info, mangled);
        }
        i = j;
      } else {
        i++;
      }
    }
    free(text);
  }
  if (npe_exports == 0 || opts.export_all) {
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
  int kept = 0;
  for (int i = 0; i < npe_exports; i++)
    if (kept == 0 || pe_exports[kept - 1].h != pe_exports[i].h)
      pe_exports[kept++] = pe_exports[i];
  npe_exports = kept;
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
    size += strlen(pe_exports[i].name) + 1 - (pe_x64 ? 0 : 1);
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
    const char *name = pe_exports[i].name + (pe_x64 ? 0 : 1);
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
      fprintf(stderr, "%s: error: out of memory\n", prog);
      exit(1);
    }
  }
  l->rvas[l->count++] = rva;
}

static int pe_u32_cmp(const void *a, const void *b) {
  uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
  return x < y ? -1 : x > y;
}

/* Sorts the list; the fields mostly come in address order already.  */
static void pe_rva_sort(pe_rva_list *l) {
  for (size_t i = 1; i < l->count; i++)
    if (l->rvas[i] < l->rvas[i - 1]) {
      qsort(l->rvas, l->count, sizeof *l->rvas, pe_u32_cmp);
      return;
    }
}

/* Bytes of the blocks for the sorted RVAS; with OUT, writes them.  */
static xol_size_type pe_reloc_blocks(const uint32_t *rvas, size_t n, unsigned char *out) {
  xol_size_type size = 0;
  unsigned type = pe_x64 ? 10 : 3;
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
  unsigned rva = pe_x64 ? 3 : 7;
  return k && k->dest_mask && !k->pc_relative && (k->size_code == 2 || k->size_code == 4) &&
         k->type != rva && k->type != 11;
}

static xol_size_type pe_prescan_relocs(xol_link_context *info, xol_vma base) {
  pe_rva_list l = {NULL, 0, 0};
  /* Only the relocations' kinds are needed: no symbol tables.  One array
     of entries, grown to the largest section, serves every section.  */
  xol_reloc_entry **r = NULL;
  size_t room = 0;
  const xol_reloc_howto *last = NULL;
  int last_needs = 0;
  (void)info;
  for (int i = 0; i < npe_in_secs; i++) {
    asection *s = pe_in_secs[i];
    if (i + 8 < npe_in_secs)
      __builtin_prefetch(pe_in_secs[i + 8]);
    if (!s->out_section || xol_is_abs_section(s->out_section) || !s->reloc_count)
      continue;
    /* Room for the section's entries and the null after them; a table
       the file cannot hold fails to read below.  */
    size_t n = ((size_t)s->reloc_count + 1) * sizeof *r;
    if (n > room) {
      free(r);
      room = n * 2;
      r = xmalloc(room);
    }
    long count = xol_canonicalize_reloc(s->owner, s, r, NULL);
    const xol_vma at = s->out_section->vma + s->out_offset - base;
    for (long k = 0; k < count; k++) {
      /* Runs of relocations share a kind: its answer is kept.  */
      if (r[k]->howto != last) {
        last = r[k]->howto;
        last_needs = pe_needs_base_reloc(last);
      }
      if (last_needs)
        pe_rva_push(&l, (uint32_t)(at + r[k]->address));
    }
  }
  free(r);
  if (l.count)
    pe_rva_sort(&l);
  xol_size_type size = pe_reloc_blocks(l.rvas, l.count, NULL);
  free(l.rvas);
  return size;
}

/* The base relocations from the base file, padded to RESERVED bytes.  */
static unsigned char *pe_reloc_contents(FILE *base_file, xol_size_type reserved) {
  pe_rva_list l = {NULL, 0, 0};
  uint64_t recs[1024];
  size_t got;
  rewind(base_file);
  /* Records a batch at a time; a partial record at the end is left out.  */
  while ((got = fread(recs, 8, sizeof recs / sizeof *recs, base_file)) > 0)
    for (size_t k = 0; k < got; k++)
      pe_rva_push(&l, (uint32_t)recs[k]);
  if (l.count)
    pe_rva_sort(&l);
  xol_size_type size = pe_reloc_blocks(l.rvas, l.count, NULL);
  unsigned char *b = calloc(1, reserved ? reserved : 1);
  if (size > reserved) {
    fprintf(stderr, "%s: error: base relocations exceed their section (%lu > %lu)\n", prog,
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

/* The ranks of the libraries of the inputs (an input's archive, or the
   input itself) in input order: the place of the first input of each.  */
typedef struct pe_library_ranks {
  const xol **libs; /* the archives met, with */
  int *ranks;       /* the place of their first member */
  int n, cap, rcap;
} pe_library_ranks;

/* The rank of the library of IN, the input at place AT, every earlier
   input having been asked about already.  */
static int pe_library_rank(pe_library_ranks *r, const xol *in, int at) {
  const xol *lib = in->container ? in->container : in;
  for (int i = 0; i < r->n; i++)
    if (r->libs[i] == lib)
      return r->ranks[i];
  /* An object is its own library, whose first input it is; an archive is
     first met with its first member, or as an input itself.  */
  if (lib != in || in->format == xol_archive) {
    ARRAY_PUSH(r->libs, r->n, r->cap, lib);
    r->n--;
    ARRAY_PUSH(r->ranks, r->n, r->rcap, at);
  }
  return at;
}

/* Defines each of the N NAMES at the start of the first input section
   of that name placed in output section OSEC, in one walk over the input
   sections: the import directory and address table run between
   ".idata$2", ".idata$4", ".idata$5" and ".idata$6".  */
static int pe_define_group_starts(xol_link_context *info, asection *osec,
                                  const char *const *names, int n) {
  asection *first[8] = {NULL};
  if (n > 8)
    return 0;
  if (!osec)
    return 1;
  for (int i = 0; i < npe_in_secs; i++) {
    asection *s = pe_in_secs[i];
    if (i + 8 < npe_in_secs)
      __builtin_prefetch(pe_in_secs[i + 8]);
    if (s->out_section != osec)
      continue;
    for (int k = 0; k < n; k++)
      if (s->name[0] == names[k][0] && s->name[0] && s->name[1] == names[k][1] &&
          !strcmp(s->name, names[k]) &&
          (!first[k] || s->out_offset < first[k]->out_offset))
        first[k] = s;
  }
  for (int k = 0; k < n; k++) {
    if (!first[k])
      continue;
    xol_link_entry *h = xol_link_hash_lookup(info->link_table, names[k], false, false, true);
    if (h && h->kind != link_hash_undefined && h->kind != link_hash_weak_undefined &&
        h->kind != link_hash_new)
      continue;
    xol_link_entry *made = NULL;
    if (!_xol_generic_link_add_one_symbol(info, first[k]->owner, names[k], SYF_GLOBAL, first[k],
                                          0, NULL, true, false, &made))
      return 0;
  }
  return 1;
}

/* Makes output section NAME from PIECES (sorted here), or of MADE bytes
   of the link editor's own; places it at *ADDRESS, which moves past it.  */
static asection *pe_place_group(xol *out, const char *name, pe_piece *pieces, int npieces,
                                xol_size_type made, xol_vma *address) {
  /* Pieces mostly come in order already (one suffix, input order).  */
  int sorted = 1;
  for (int i = 1; i < npieces && sorted; i++)
    sorted = pe_piece_cmp(&pieces[i - 1], &pieces[i]) <= 0;
  if (!sorted)
    qsort(pieces, (size_t)npieces, sizeof *pieces, pe_piece_cmp);
  asection *osec = xol_make_section(out, name);
  if (!osec)
    return NULL;
  xol_vma offset = 0, gap_from = 0;
  uint32_t flags = 0;
  unsigned out_align = 2;
  for (int i = 0; i < npieces; i++) {
    asection *s = pieces[i].sec;
    xol_vma at = place_in_output(s, osec, &offset, &out_align, &flags);
    if (!(s->flags & SF_HAS_CONTENTS))
      continue;
    if (!copy_section(out, osec, s, at, &gap_from))
      return NULL;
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
/* An input section that may be placed: its rule, found once.  */
typedef struct pe_candidate {
  asection *sec;
  xol *in;
  int order; /* place among all input sections */
  int rule;  /* -1: another name */
  int rank;  /* of its library */
  int dollar; /* where the name's '$' is, or -1 */
} pe_candidate;

/* ARRAY with room for NEED elements of SIZE bytes; *CAP is its capacity,
   doubled as often as that takes, in one reallocation.  */
static void *pe_reserve(void *array, int need, int *cap, size_t size) {
  if (*cap >= need)
    return array;
  int half = *cap ? *cap : 8;
  while (half < need - half)
    half *= 2;
  *cap = half;
  return array_room(array, half, cap, size);
}

static int pe_place(xol *out, xol_link_context *info, xol_vma base, xol_size_type edata_size) {
  pe_piece *pieces = NULL;
  int npieces = 0, pieces_cap = 0;
  pe_candidate *cands = NULL;
  int ncands = 0, cands_cap = 0;
  xol_vma address = base + pe_page;
  int order = 0, at = 0;
  pe_library_ranks ranks = {NULL, NULL, 0, 0, 0};
  for (xol *in = info->first_input; in; in = in->link_next, at++) {
    int rank = pe_library_rank(&ranks, in, at);
    /* Room for the input's sections at once, in both arrays.  */
    pe_in_secs = pe_reserve(pe_in_secs, npe_in_secs + (int)in->section_count, &pe_in_secs_cap,
                            sizeof *pe_in_secs);
    cands = pe_reserve(cands, ncands + (int)in->section_count, &cands_cap, sizeof *cands);
    for (asection *s = in->first_section; s; s = s->next) {
      pe_prefetch_next(s);
      order++;
      if (npe_in_secs < pe_in_secs_cap)
        pe_in_secs[npe_in_secs++] = s;
      else
        ARRAY_PUSH(pe_in_secs, npe_in_secs, pe_in_secs_cap, s);
      if (s->out_section || !(s->flags & SF_ALLOC) || (s->flags & SF_EXCLUDE)) {
        /* It stays out of the image.  */
        if (!s->out_section)
          s->out_section = xol_abs_section_ptr;
        continue;
      }
      pe_candidate c = {s, in, order, -1, rank, -1};
      c.rule = pe_rule_of(s, &c.dollar);
      if (ncands < cands_cap)
        cands[ncands++] = c;
      else
        ARRAY_PUSH(cands, ncands, cands_cap, c);
    }
  }
  free(ranks.libs);
  free(ranks.ranks);
  /* The candidates of each rule in input order (the other names first):
     a counting sort by rule.  */
  int first[PE_NRULES + 2] = {0};
  int *by_rule = xmalloc((size_t)ncands * sizeof *by_rule);
  for (int i = 0; i < ncands; i++)
    first[cands[i].rule + 2]++;
  for (int k = 1; k < PE_NRULES + 2; k++)
    first[k] += first[k - 1];
  for (int i = 0; i < ncands; i++)
    by_rule[first[cands[i].rule + 1]++] = i;
  /* first[k] is now where the candidates of key k end: move it back to
     where they start.  */
  for (int k = PE_NRULES + 1; k > 0; k--)
    first[k] = first[k - 1];
  first[0] = 0;
  /* Room for the largest group at once: no group has more pieces than
     there are candidates.  */
  pieces = pe_reserve(pieces, ncands, &pieces_cap, sizeof *pieces);
  for (int r = 0; r < PE_NRULES; r++) {
    if (r == PE_RELOC)
      continue; /* sized once everything else has its address */
    if (!strcmp(pe_rules[r].output, ".bss")) {
      /* The other names, in the order they are first met.  */
      for (;;) {
        char name[256] = "";
        npieces = 0;
        for (int k = first[0]; k < first[1]; k++) {
          int i = by_rule[k];
          asection *s = cands[i].sec;
          if (s->out_section)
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
          pe_piece piece = {s, s->name + n, cands[i].order, NULL, 1};
          ARRAY_PUSH(pieces, npieces, pieces_cap, piece);
        }
        if (!npieces)
          break;
        /* Output sections keep their names until the output is closed.  */
        char *kept = xstrdup(name);
        ARRAY_PUSH(pe_names, npe_names, pe_names_cap, kept);
        if (!pe_place_group(out, kept, pieces, npieces, 0, &address))
          return 0;
      }
    }
    npieces = 0;
    int imports = !strcmp(pe_rules[r].output, ".idata");
    for (int k = first[r + 1]; k < first[r + 2]; k++) {
      int i = by_rule[k];
      asection *s = cands[i].sec;
      if (s->out_section)
        continue;
      const int dollar = cands[i].dollar;
      pe_piece piece = {s, dollar >= 0 ? s->name + dollar : "", cands[i].order, NULL, 1};
      if (imports) {
        piece.group = (const void *)(uintptr_t)cands[i].rank;
        piece.role = pe_import_role(cands[i].in);
      }
      if (npieces < pieces_cap)
        pieces[npieces++] = piece;
      else
        ARRAY_PUSH(pieces, npieces, pieces_cap, piece);
    }
    xol_size_type made = r == PE_EDATA ? edata_size : 0;
    if (npieces == 0 && made == 0)
      continue;
    pe_osecs[r] = pe_place_group(out, pe_rules[r].output, pieces, npieces, made, &address);
    if (!pe_osecs[r])
      return 0;
  }
  free(by_rule);
  free(pieces);
  /* Everything else stays out of the image.  */
  for (int i = 0; i < ncands; i++)
    if (!cands[i].sec->out_section)
      cands[i].sec->out_section = xol_abs_section_ptr;
  free(cands);
  return 1;
}

/* Space for the common symbols, found in the link table: the inputs'
   symbol tables are not needed for them.  */
typedef struct pe_commons {
  xol *out;
  xol_link_context *info;
  int ok;
} pe_commons;

static bool pe_define_common(xol_link_entry *h, void *data) {
  pe_commons *c = data;
  if (h->kind == link_hash_common && !c->out->target->allocate_common(c->out, c->info, h))
    c->ok = 0;
  return c->ok;
}

static int pe_define_commons(xol *out, xol_link_context *info) {
  pe_commons c = {out, info, 1};
  xol_link_hash_traverse(info->link_table, pe_define_common, &c);
  return c.ok;
}

static xol_linker_callbacks pe_callbacks;

/* A member joins the link: its link-once sections are checked against
   those already linked before its symbols are added.  */
static bool pe_cb_include(xol_link_context *info, xol *member, const char *name, xol **repl) {
  (void)name;
  *repl = member;
  chain_input(info, member);
  note_member(member);
  for (asection *s = member->first_section; s; s = s->next)
    info->output_file->target->handle_duplicate_section(member, s, info);
  return true;
}

static int pe_write_implib(const char *path);

/* The inputs' symbols: an object's link-once sections are checked
   against those already linked first.  */
static int pe_add(xol *d, xol_link_context *info) {
  /* While one section is checked, the record of the one after the next
     and the next one's back-end data are fetched.  */
  if (d->format == xol_object)
    for (asection *s = d->first_section; s; s = s->next) {
      pe_prefetch_next(s);
      info->output_file->target->handle_duplicate_section(d, s, info);
    }
  return d->target->add_link_symbols(d, info);
}

static xol_link_context pe_info;

int pe_main(void) {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  /* Blocks of up to 16 MiB come from the heap: the pages of one freed
     (section headers and symbols as read, the placement's arrays, a hash
     table's old buckets) serve the blocks asked for after it, where a
     mapping of its own would be given back and the next block touched
     afresh, page by page.  */
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
#ifdef M_TOP_PAD
  /* The heap grows 8 MiB at a time, not 128 KiB: a link of many sections
     makes hundreds of growth calls otherwise (pages untouched take no
     memory).  */
  mallopt(M_TOP_PAD, 8 << 20);
#endif
  pe_x64 = !strcmp(opts.emulation, "i386pep");
  const char *target = pe_x64 ? "pei-x86-64" : "pei-i386";
  const char *u = pe_x64 ? "" : "_";
  /* -r: an object of the inputs' sections, at address 0.  */
  const char *out_target = pe_relocatable ? (pe_x64 ? "pe-x86-64" : "pe-i386") : target;

  xol_link_context info = pe_info;
  info.output_kind = pe_relocatable ? XOL_OUTPUT_RELOCATABLE
                    : pe_shared     ? XOL_OUTPUT_SHARED
                                       : XOL_OUTPUT_PDE;
  pe_callbacks = callbacks;
  pe_callbacks.include_archive_member = pe_cb_include;
  info.callback_table = &pe_callbacks;
  info.input_tail = &info.first_input;
  info.strip_mode = opts.strip_all ? 3 : 0;
  info.discard_mode = 1;
  info.task_link_pass = opts.task_link;
  /* The inputs' symbols and names stay read for the whole link: they are
     read once and their names are not copied into the tables.  */
  info.keep_read_data = 1;
  if (!xol_section_already_linked_table_init())
    return fail("cannot make the table of linked sections");

  /* Objects are tried as objects of the machine first, archives as the
     output's target: the members of import libraries are read as short
     import members of that machine.  */
  archive_target = target;
  if (!open_inputs(&opts, pe_x64 ? "pe-x86-64" : "pe-i386", 0))
    return 1;
  if (nlinputs == 0) {
    link_error("no input files");
    return 1;
  }
  const char *temp = begin_output(opts.output);
  if (!temp)
    return 1;
  xol *out = output_descriptor = xol_openw(temp, out_target);
  if (!out || !xol_set_format(out, xol_object)) {
    link_error("cannot create %s: %s", opts.output, xol_errmsg(xol_get_error()));
    return 1;
  }
  info.output_file = out;
  /* Code pages are not writable.  */
  if (!pe_relocatable)
    xol_set_file_flags(out, (XF_EXECUTABLE | XF_DEMAND_PAGED | XF_WRITE_PROTECTED_TEXT) &
                                out->target->allowed_file_flags);
  xol_set_arch_info(out, xol_get_arch_info(linputs[0].d));

  xol_vma base = opts.image_base_set ? opts.image_base
                 : pe_x64 ? (pe_shared ? 0x180000000ull : 0x140000000ull)
                             : (pe_shared ? 0x10000000ull : 0x400000ull);
  xol_pe_link_settings ps;
  memset(&ps, 0, sizeof ps);
  ps.image_base = base;
  ps.section_alignment = (uint32_t)pe_page;
  ps.file_alignment = (uint32_t)pe_file_align;
  ps.subsystem = 3;
  ps.major_subsystem_version = 6;
  ps.major_os_version = 6;
  if (opts.subsystem) {
    if (!strncmp(opts.subsystem, "windows", 7))
      ps.subsystem = 2;
    else if (strncmp(opts.subsystem, "console", 7) != 0) {
      link_error("unknown subsystem %s", opts.subsystem);
      return 1;
    }
    const char *colon = strchr(opts.subsystem, ':');
    if (colon) {
      ps.major_subsystem_version = (uint16_t)strtoul(colon + 1, NULL, 10);
      const char *dot = strchr(colon, '.');
      ps.minor_subsystem_version = dot ? (uint16_t)strtoul(dot + 1, NULL, 10) : 0;
    }
  }
  /* Dynamic base and NX; high-entropy addresses for PE32+.  */
  ps.dll_characteristics = (uint16_t)(0x40 | 0x100 | (pe_x64 ? 0x20 : 0));
  ps.stack_reserve = opts.stack_reserve ? opts.stack_reserve : 0x200000;
  ps.stack_commit = 0x1000;
  ps.heap_reserve = opts.heap_reserve ? opts.heap_reserve : 0x100000;
  ps.heap_commit = 0x1000;
  ps.is_dll = pe_shared;
  if (!pe_relocatable && !xol_pe_set_link_settings(out, &ps))
    return fail("cannot set the image settings");

  info.link_table = out->target->new_link_table(out);
  if (!info.link_table)
    return fail("cannot make the link table");

  /* The entry and the image base symbol.  */
  char entry[512];
  snprintf(entry, sizeof entry, "%s%s", u,
           opts.entry ? opts.entry : pe_shared ? "DllMainCRTStartup" : "mainCRTStartup");
  xol_link_entry *eh = xol_link_hash_lookup(info.link_table, entry, !pe_relocatable, true,
                                            false);
  if (!eh && !pe_relocatable)
    return 1;
  if (eh && eh->kind == link_hash_new) {
    eh->kind = link_hash_undefined;
    xol_link_add_undef(info.link_table, eh);
  }

  if (!add_inputs(&info, pe_add))
    return 1;
  /* Symbols the link editor defines.  */
  char image_base_name[32];
  snprintf(image_base_name, sizeof image_base_name, "%s__ImageBase", u);
  xol_link_entry *ib = xol_link_hash_lookup(info.link_table, image_base_name, false, false, true);
  if (ib && !pe_relocatable &&
      (ib->kind == link_hash_undefined || ib->kind == link_hash_weak_undefined)) {
    xol_link_entry *made = NULL;
    if (!_xol_generic_link_add_one_symbol(&info, out, image_base_name, SYF_GLOBAL,
                                          xol_abs_section_ptr, base, NULL, false, false, &made))
      return fail("cannot define __ImageBase");
  }
  if (!pe_define_commons(out, &info))
    return fail("cannot define the common symbols");
  if (pe_shared && !pe_relocatable)
    pe_collect_exports(&info);
  if (link_errors)
    return 1;
  /* --gc-sections: the entry and the exports are the roots.  */
  if (opts.gc_sections && !pe_relocatable) {
    xol_gc_root *roots = calloc((size_t)npe_exports + 1, sizeof *roots);
    roots[0].name = entry;
    for (int i = 0; i < npe_exports; i++) {
      roots[i + 1].name = pe_exports[i].name;
      roots[i].next = &roots[i + 1];
    }
    info.gc_root_symbols = roots;
    info.report_removed_sections = opts.print_gc_sections;
    bool ok = out->target->collect_garbage(out, &info);
    info.gc_root_symbols = NULL;
    free(roots);
    if (!ok)
      return fail("section garbage collection failed");
  }
  if (!pe_place(out, &info, base, npe_exports ? pe_edata_size() : 0))
    return fail("cannot place the sections");
  if (pe_relocatable)
    for (asection *o = out->first_section; o; o = o->next)
      o->vma = o->lma = 0;

  static const char *const idata_marks[] = {".idata$2", ".idata$4", ".idata$5", ".idata$6"};
  if (!pe_relocatable && !pe_define_group_starts(&info, pe_osecs[PE_IDATA], idata_marks, 4))
    return fail("cannot define the import table bounds");

  /* Base relocations: one page-sized block per page of fields.  */
  FILE *base_file = tmpfile();
  if (!base_file)
    return fail("cannot make the base relocation file");
  /* Its records (8 bytes a field) reach the file in large pieces.  */
  setvbuf(base_file, NULL, _IOFBF, 1 << 20);
  info.base_reloc_file = pe_relocatable ? NULL : base_file;
  xol_size_type reloc_size = pe_relocatable ? 0 : pe_prescan_relocs(&info, base);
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
  if (!pe_is_defined(start) && !pe_shared && !pe_relocatable) {
    link_error("entry symbol %s is not defined", entry);
    return 1;
  }
  if (pe_is_defined(start) && !pe_relocatable)
    xol_set_start_address(out, pe_symbol_address(start));

  if (!out->target->link_final(out, &info))
    return final_link_failed();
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
  if (opts.implib) {
    const char *implib = begin_output(opts.implib);
    if (!implib || !pe_write_implib(implib))
      return 1;
  }
  if (!xol_close(out)) {
    link_error("cannot write %s: %s", opts.output, xol_errmsg(xol_get_error()));
    return 1;
  }
  if (!commit_outputs())
    return 1;
  xol_section_already_linked_table_free();
  free(pe_in_secs);
  free(pe_exports);
  for (int i = 0; i < npe_names; i++)
    free(pe_names[i]);
  free(pe_names);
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
      fprintf(stderr, "%s: error: out of memory\n", prog);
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
  pe_put16(&o, pe_x64 ? 0x8664 : 0x14c);
  pe_put16(&o, nsecs);
  pe_put32(&o, 0);
  pe_put32(&o, symtab);
  pe_put32(&o, nsyms);
  pe_put16(&o, 0);
  pe_put16(&o, pe_x64 ? 0 : 0x100);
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
      pe_put16(&o, pe_x64 ? 3 : 7); /* the image-relative address */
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
  uint32_t width = pe_x64 ? 8 : 4, align = pe_x64 ? 0x00400000u : 0x00300000u;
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
    pe_put16(&e->bytes, pe_x64 ? 0x8664 : 0x14c);
    pe_put32(&e->bytes, 0);
    pe_put32(&e->bytes, (uint32_t)size);
    pe_put16(&e->bytes, (unsigned)i);
    pe_put16(&e->bytes, (code ? 0u : 1u) | ((pe_x64 ? 1u : 2u) << 2));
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
    link_error("cannot write %s", path);
  free(a.p);
  free(m);
  free(name);
  for (int i = 0; i < npe_exports; i++)
    free(imp_names[i]);
  free(imp_names);
  return ok;
}
