/* xol-link: a small link editor over the library's public interface, the
   test harness of the linkers.  It takes ld.lld's spelling for each option
   it has (xol-link-options.c), so that one argument list drives both
   linkers, clang's own among them.

   It fills the link context and the callbacks, creates the link table
   through the output's target, adds the inputs' symbols (pulling archive
   members, rescanning groups), places input sections into output
   sections (by the rules of place_sections() here, of xol-link-elf.c for
   ELF and of xol-link-pe.c for PE), assigns addresses, builds the link
   orders and runs the final link.  The output is written under a
   temporary name and renamed when the link succeeds.

   usage: xol-link [options] FILE...  (xol-link --help lists them)  */
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include "xol-link.h"

const char *prog = "xol-link";
link_options opts;

/* ------------------------------------------------------------------ */
/* Memory.                                                             */

static void out_of_memory(void) {
  fprintf(stderr, "%s: error: out of memory\n", prog);
  exit(1);
}

void *xmalloc(size_t size) {
  void *p = malloc(size ? size : 1);
  if (!p)
    out_of_memory();
  return p;
}

char *xstrdup(const char *s) {
  size_t n = strlen(s) + 1;
  return memcpy(xmalloc(n), s, n);
}

void *array_room(void *array, int count, int *cap, size_t size) {
  if (count < *cap)
    return array;
  int want = *cap ? *cap * 2 : 16;
  void *p = realloc(array, (size_t)want * size);
  if (!p)
    out_of_memory();
  *cap = want;
  return p;
}

static char **kept_paths;
static int nkept_paths, kept_paths_cap;

const char *keep_path(char *path) {
  ARRAY_PUSH(kept_paths, nkept_paths, kept_paths_cap, path);
  return path;
}

/* ------------------------------------------------------------------ */
/* Messages and callbacks.                                             */

int link_errors;

static void vreport(const char *kind, const char *fmt, va_list ap) {
  fprintf(stderr, "%s: %s: ", prog, kind);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  fflush(stderr);
}

void link_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreport("error", fmt, ap);
  va_end(ap);
  link_errors++;
}

void link_warning(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreport("warning", fmt, ap);
  va_end(ap);
}

int fail(const char *what) {
  link_error("%s: %s", what, xol_errmsg(xol_get_error()));
  return 1;
}

/* The output under its temporary name, shown by its own name.  */
xol *output_descriptor;

int final_link_failed(void) {
  /* An error the callbacks reported is the reason; the library's last
     error would only mislead.  */
  if (!link_errors)
    fail("final link failed");
  return 1;
}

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
          else if (d == output_descriptor)
            fputs(opts.output, f);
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

void einfo(const char *fmt, ...) {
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
void library_message(const char *fmt, va_list ap) {
  fprintf(stderr, "%s: ", prog);
  vprint_message(stderr, fmt, ap);
  fputc('\n', stderr);
}

int members_included;
/* The member whose symbols are being added: a failure of the archive's
   adder after it joined is the member's.  */
static xol *last_member;

void note_member(xol *member) {
  members_included++;
  last_member = member;
}

/* The sections of an alignment past 2**32, in link order, noted as their
   inputs join the link (while their sections are at hand) and reported by
   check_alignments.  */
typedef struct misaligned_section {
  xol *in;
  asection *s;
} misaligned_section;
static misaligned_section *misaligned;
static int nmisaligned, misaligned_cap;

static void note_alignment(xol *d, asection *s) {
  if (s->align_power > 32) {
    misaligned_section m = {d, s};
    ARRAY_PUSH(misaligned, nmisaligned, misaligned_cap, m);
  }
}

/* The sections of the inputs in runs, each input's taken in list order
   when it is opened or chained (its records are at hand then): the walks
   over every input section go through them, whose loads, unlike a
   list's, do not wait on one another.  An input whose list changed since
   is taken again from its list.  */
typedef struct section_span {
  const xol *in;
  asection *first, *last;   /* the list when it was taken */
  uint32_t section_count;
  int count;
  asection **secs;          /* its run */
  uint32_t *keys;
} section_span;

/* The runs are laid out one after the other in blocks, which never move
   (a run is never copied to make room for more), beside each section its
   word of the walks.  */
typedef struct span_block {
  struct span_block *older;
  size_t used, cap;
  uint32_t *keys;
  asection *secs[];
} span_block;
#define SPAN_BLOCK_SECTIONS ((size_t)1 << 16)
static span_block *span_pool;   /* the newest block */
static size_t run_begin;        /* the open run, at the end of the newest block */
static size_t nspan_sections;   /* the sections of every run, for the walks' room */
static section_span *spans;
static int nspans, spans_cap;
static section_key_fn section_key;

void set_section_key(section_key_fn key) { section_key = key; }

/* A run opens at the end of the newest block.  */
static void run_open(void) { run_begin = span_pool ? span_pool->used : 0; }

/* Room for N more sections in the open run: a new block takes the run
   when the newest has no room for it.  */
__attribute__((noinline)) static void run_grow(size_t n) {
  size_t len = span_pool ? span_pool->used - run_begin : 0;
  size_t cap = SPAN_BLOCK_SECTIONS;
  while (cap < len + n)
    cap *= 2;
  span_block *b = malloc(sizeof *b + cap * (sizeof *b->secs + sizeof *b->keys));
  if (!b)
    out_of_memory();
  b->keys = (uint32_t *)(b->secs + cap);
  if (len) {
    memcpy(b->secs, span_pool->secs + run_begin, len * sizeof *b->secs);
    memcpy(b->keys, span_pool->keys + run_begin, len * sizeof *b->keys);
    span_pool->used = run_begin;
  }
  b->used = len;
  b->cap = cap;
  b->older = span_pool;
  span_pool = b;
  run_begin = 0;
}

__attribute__((always_inline)) static inline void run_room(size_t n) {
  if (!span_pool || span_pool->cap - span_pool->used < n)
    run_grow(n);
}

/* Adds S and its word KEY to the open run, for which there is room.  */
__attribute__((always_inline)) static inline void run_add(asection *s, uint32_t key) {
  span_pool->keys[span_pool->used] = key;
  span_pool->secs[span_pool->used++] = s;
}

/* Closes the open run into SP's place.  */
static void run_close(section_span *sp) {
  size_t len = span_pool ? span_pool->used - run_begin : 0;
  sp->count = (int)len;
  sp->secs = len ? span_pool->secs + run_begin : NULL;
  sp->keys = len ? span_pool->keys + run_begin : NULL;
  nspan_sections += len;
}

/* Whether chaining has more to do for S than its word: S is link-once
   (the ELF link keeps the first copy), misaligned, or dropped already.  */
static inline int chaining_looks_at(const asection *s) {
  return (s->flags & SF_LINK_ONCE) || s->align_power > 32 || xol_is_abs_section(s->out_section);
}

/* The step that keeps the first copy of each group and link-once section
   of an ELF link (NULL in other links).  */
typedef bool (*keep_first_fn)(xol *, asection *, xol_link_context *);

/* What chaining D asks of its section S beyond its place: its alignment
   noted; with KEEP_FIRST the first copy kept, and a section dropped
   marked so in its word; with KEY its word from KEY (after the step, which
   may drop it), else WORD.  Gives the word.  */
__attribute__((always_inline)) static inline uint32_t chain_section(xol_link_context *info,
                                                                    xol *d, asection *s,
                                                                    uint32_t word,
                                                                    section_key_fn key,
                                                                    keep_first_fn keep_first) {
  note_alignment(d, s);
  /* The ELF step keeps every section that is not link-once.  */
  if (keep_first && (s->flags & SF_LINK_ONCE))
    keep_first(d, s, info);
  if (key)
    word = key(s);
  if (keep_first && xol_is_abs_section(s->out_section))
    word |= SECTION_KEY_DROPPED;
  return word;
}

/* Adds D's sections in list order to the open run, with their words
   from KEY (0 without).  With LOOKS, *LOOKS says whether chaining has
   more to do for any of them (chaining_looks_at).  With CHAINED (D, as it
   is chained), each section gets chaining's step on the way
   (chain_section, with KEEP_FIRST and INFO).  */
__attribute__((always_inline)) static inline void run_add_sections(
    const xol *d, section_key_fn key, int *looks, xol *chained, keep_first_fn keep_first,
    xol_link_context *info) {
  /* Room for as many as the list counts at once (a list longer than its
     count asks for more as it goes).  */
  run_room(d->section_count < (1u << 24) ? d->section_count : (1u << 24));
  span_block *b = span_pool;
  size_t at = b->used, cap = b->cap;
  int any = 0;
  for (asection *s = d->first_section; s; s = s->next) {
    if (at == cap) {
      b->used = at;
      run_grow(1);
      b = span_pool;
      at = b->used;
      cap = b->cap;
    }
    if (chained) {
      if (s->next)
        __builtin_prefetch(&s->next->align_power);
      b->keys[at] = chain_section(info, chained, s, 0, key, keep_first);
    } else {
      b->keys[at] = key ? key(s) : 0;
    }
    /* One such section is enough: the records need not be read for it
       after that.  */
    if (looks && !any)
      any = chaining_looks_at(s);
    b->secs[at++] = s;
  }
  b->used = at;
  if (looks)
    *looks = any;
}

static void run_add_list(const xol *d, section_key_fn key, int *looks) {
  run_add_sections(d, key, looks, NULL, NULL, NULL);
}

/* Drops the open run.  */
static void run_drop(void) {
  if (span_pool)
    span_pool->used = run_begin;
}

/* An input's section list as it was when the input was opened, while its
   records were at hand: a file named on the command line is chained only
   once every input is open, when walking its list would wait on each
   record in turn.  The input's user data holds it until then, its run
   the sections and their words.  */
typedef struct section_capture {
  asection *first, *last;
  uint32_t section_count;
  int looks;   /* chaining has more to do for some section (chaining_looks_at) */
  section_span run;
} section_capture;

static void capture_sections(xol *d) {
  section_capture *c = malloc(sizeof *c);
  if (!c)
    return;
  c->first = d->first_section;
  c->last = d->last_section;
  c->section_count = d->section_count;
  run_open();
  run_add_list(d, section_key, &c->looks);
  run_close(&c->run);
  d->user_data = c;
}

/* D's span in SP from C (and its words) when D's list is as C found it:
   1 then, else 0.  */
static int take_captured_span(section_span *sp, const xol *d, const section_capture *c) {
  if (!c || !c->run.count || c->first != d->first_section || c->last != d->last_section ||
      c->section_count != d->section_count)
    return 0;
  sp->in = d;
  sp->first = d->first_section;
  sp->last = d->last_section;
  sp->section_count = d->section_count;
  sp->count = c->run.count;
  sp->secs = c->run.secs;
  sp->keys = c->run.keys;
  return 1;
}

/* D's span from its list.  AGAIN: SP holds the span taken before, whose
   sections and words come first when the list only grew at its end
   since.  */
static void take_span(section_span *sp, const xol *d, int again) {
  section_span old = *sp;
  sp->in = d;
  sp->first = d->first_section;
  sp->last = d->last_section;
  sp->section_count = d->section_count;
  run_open();
  if (again && old.count && old.first == d->first_section) {
    /* The old span, then what follows its last section, as long as the
       list ends at D's last section with as many sections as that.  */
    run_room((size_t)old.count);
    memcpy(span_pool->secs + span_pool->used, old.secs, (size_t)old.count * sizeof *old.secs);
    memcpy(span_pool->keys + span_pool->used, old.keys, (size_t)old.count * sizeof *old.keys);
    span_pool->used += (size_t)old.count;
    const asection *s = old.last;
    uint64_t added = 0;
    for (; s->next; s = s->next, added++) {
      run_room(1);
      run_add(s->next, 0);
    }
    if (s == d->last_section && (uint64_t)old.section_count + added == d->section_count) {
      run_close(sp);
      return;
    }
    run_drop();
  }
  run_add_list(d, NULL, NULL);
  run_close(sp);
}

asection *const *input_sections(int *cursor, const xol *d, size_t *n) {
  uint32_t *keys;
  return input_sections_keyed(cursor, d, n, &keys);
}

asection *const *input_sections_keyed(int *cursor, const xol *d, size_t *n,
                                      uint32_t **keys) {
  int i = *cursor;
  while (i < nspans && spans[i].in != d)
    i++;
  if (i == nspans) {
    /* Chained some other way: its span goes at the end.  */
    ARRAY_PUSH(spans, nspans, spans_cap, (section_span){0});
    take_span(&spans[i], d, 0);
  } else if (spans[i].first != d->first_section || spans[i].last != d->last_section ||
             spans[i].section_count != d->section_count) {
    take_span(&spans[i], d, 1);
  }
  *cursor = i + 1;
  *n = (size_t)spans[i].count;
  *keys = spans[i].keys;
  return spans[i].secs;
}

size_t input_sections_room(void) { return nspan_sections; }

void release_input_sections(void) {
  while (span_pool) {
    span_block *b = span_pool;
    span_pool = b->older;
    free(b);
  }
  free(spans);
  spans = NULL;
  run_begin = nspan_sections = 0;
  nspans = spans_cap = 0;
}

/* Chaining's step (chain_section) for the N sections SECS of a run
   taken when D was opened, with their words KEYS.  */
__attribute__((noinline)) static void chain_run(xol_link_context *info, xol *d,
                                                asection *const *secs, uint32_t *keys, int n,
                                                keep_first_fn keep_first) {
  for (int i = 0; i < n; i++) {
    if (i + 8 < n)
      __builtin_prefetch(&secs[i + 8]->align_power);
    keys[i] = chain_section(info, d, secs[i], keys[i], NULL, keep_first);
  }
}

/* D's span, the I-th, from its list, with chaining's step for each
   section in the same walk, while its record is at hand.  */
__attribute__((noinline)) static void chain_list(xol_link_context *info, xol *d, int i,
                                                 keep_first_fn keep_first) {
  run_open();
  run_add_sections(d, section_key, NULL, d, keep_first, info);
  section_span *sp = &spans[i];
  sp->in = d;
  sp->first = d->first_section;
  sp->last = d->last_section;
  sp->section_count = d->section_count;
  run_close(sp);
}

void chain_input(xol_link_context *info, xol *d) {
  d->link_next = NULL;
  *info->input_tail = d;
  info->input_tail = (xol **)&d->link_next;
  ARRAY_PUSH(spans, nspans, spans_cap, (section_span){0});
  section_capture *c = d->user_data;
  d->user_data = NULL;
  section_span *sp = &spans[nspans - 1];
  /* An ELF link keeps the first copy of each group and link-once section. */
  int duplicates = info->link_table && info->link_table->table_type == XOL_ELF_LINK_TABLE &&
                   d->format == xol_object && !(d->file_flags & XF_DYNAMIC);
  keep_first_fn keep_first =
      duplicates ? info->output_file->target->handle_duplicate_section : NULL;
  /* Words taken when the input was opened need no second look, nor the
     sections at all when none was link-once, misaligned or dropped then:
     nothing since has made them so (only chaining an input drops its
     sections).  */
  if (take_captured_span(sp, d, c)) {
    if (c->looks)
      chain_run(info, d, sp->secs, sp->keys, sp->count, keep_first);
  } else {
    chain_list(info, d, nspans - 1, keep_first);
  }
  free(c);
}

static bool cb_include(xol_link_context *info, xol *member, const char *name, xol **repl) {
  (void)name;
  *repl = member;
  chain_input(info, member);
  note_member(member);
  return true;
}

static int is_defined(const xol_link_entry *h) {
  return h && (h->kind == link_hash_defined || h->kind == link_hash_weak_defined);
}

/* Where a definition is, as ld.lld shows it: FILE:(SECTION+0xOFFSET).  */
static void print_place(xol *d, asection *sec, xol_vma value) {
  einfo(">>> defined at %pB:(%pA+%V)\n", d, sec, value);
}

/* H still holds the first definition; D, SEC and VALUE are the second.  */
static void cb_multiple(xol_link_context *info, xol_link_entry *h, xol *d, asection *sec,
                        xol_vma value) {
  (void)info;
  einfo("%X%P: error: duplicate symbol: %s\n", h ? h->root.key : "?");
  if (is_defined(h) && h->u.def.section)
    print_place(h->u.def.section->owner, h->u.def.section, h->u.def.value);
  print_place(d, sec, value);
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

/* Names already reported undefined: each is reported once, at its first
   reference.  */
static name_index undefined_seen;

static void cb_undefined(xol_link_context *info, const char *name, xol *d, asection *sec,
                         xol_vma addr, bool is_error) {
  (void)info;
  if (!name)
    name = "?";
  if (!undefined_seen.names && !name_index_init(&undefined_seen, 64))
    out_of_memory();
  if (name_index_find(&undefined_seen, name) >= 0)
    return;
  /* The table keeps the pointer: the name lives with the link table, a
     copy with the driver.  */
  name_index_add(&undefined_seen, keep_path(xstrdup(name)), 1);
  einfo(is_error ? "%X%P: error: undefined symbol: %s\n" : "%P: warning: undefined symbol: %s\n",
        name);
  if (sec)
    einfo(">>> referenced by %pB:(%pA+%V)\n", d, sec, addr);
  else if (d)
    einfo(">>> referenced by %pB\n", d);
}
static void cb_overflow(xol_link_context *info, xol_link_entry *h, const char *name,
                        const char *kind, xol_vma addend, xol *d, asection *sec,
                        xol_vma addr) {
  (void)info, (void)addend;
  /* A field against an undefined symbol overflows because the symbol is
     0: the undefined symbol is the fault, and it has its message.  */
  if (h && !is_defined(h) && h->kind != link_hash_common)
    return;
  einfo("%X%P: error: %pB:(%pA+%V): relocation %s out of range: references %s\n", d, sec, addr,
        kind ? kind : "?", name ? name : h ? h->root.key : "?");
}
static void cb_dangerous(xol_link_context *info, const char *msg, xol *d, asection *sec,
                         xol_vma addr) {
  einfo("%X%P: error: %pB:(%pA+%V): dangerous relocation: %s\n", d, sec, addr, msg);
}
static void cb_unattached(xol_link_context *info, const char *name, xol *d, asection *sec,
                          xol_vma addr) {
  einfo("%X%P: error: %pB: reloc refers to symbol `%s' which is not being output\n", d, name);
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

/* Text for a link map: on standard output with --print-map.  */
static void map_message(const char *fmt, ...) {
  if (!opts.print_map)
    return;
  va_list ap;
  va_start(ap, fmt);
  vprint_message(stdout, fmt, ap);
  va_end(ap);
}

const xol_linker_callbacks callbacks = {
    cb_include,  cb_multiple,  cb_common,    cb_set,        cb_constructor, cb_warning,
    cb_undefined, cb_overflow, cb_dangerous, cb_unattached, cb_notice,      einfo,
    info_message, map_message,  cb_segment,  NULL,          NULL,
};

/* ------------------------------------------------------------------ */
/* Small tools.                                                        */

int in_group(const char *const *group, const char *name) {
  for (; group && *group; group++) {
    size_t n = strlen(*group);
    if (n && (*group)[n - 1] == '*' ? strncmp(*group, name, n - 1) == 0 : strcmp(*group, name) == 0)
      return 1;
  }
  return 0;
}

/* Puts input section S at the next offset of its alignment in OSEC:
   *OFFSET moves past it, *OUT_ALIGN and *FLAGS take in its alignment and
   flags.  Returns the offset S got.  */
xol_vma place_in_output(asection *s, asection *osec, xol_vma *offset, unsigned *out_align,
                        uint32_t *flags) {
  xol_vma at = align_up(*offset, s->align_power);
  s->out_section = osec;
  s->out_offset = at;
  *offset = at + s->size;
  if (s->align_power > *out_align)
    *out_align = s->align_power;
  *flags |= s->flags & (SF_ALLOC | SF_LOAD | SF_READONLY | SF_CODE | SF_DATA | SF_HAS_CONTENTS);
  return at;
}

/* Gaps in code are filled with the trap instruction, as ld.lld does.  */
static unsigned char code_fill[1] = {0xcc};

int copy_section(xol *out, asection *osec, asection *s, xol_vma at, xol_vma *gap_from) {
  if (at > *gap_from && (s->flags & SF_CODE)) {
    xol_link_order *fill = xol_new_link_order(out, osec);
    if (!fill)
      return 0;
    fill->kind = link_order_fill;
    fill->offset = *gap_from;
    fill->size = at - *gap_from;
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
  *gap_from = at + s->size;
  return 1;
}

char *read_file_text(const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f)
    return NULL;
  char *buf = NULL;
  size_t n = 0, cap = 0;
  for (;;) {
    if (n + 4096 + 1 > cap) {
      cap = cap ? cap * 2 : 8192;
      char *p = realloc(buf, cap);
      if (!p) {
        free(buf);
        fclose(f);
        return NULL;
      }
      buf = p;
    }
    size_t got = fread(buf + n, 1, 4096, f);
    n += got;
    if (got < 4096)
      break;
  }
  int bad = ferror(f);
  fclose(f);
  if (bad || memchr(buf, '\0', n)) {
    /* Not text: no script holds a NUL.  */
    free(buf);
    return NULL;
  }
  buf[n] = 0;
  return buf;
}

/* The next token: a name or pattern, or one of { } ; : ( ) ,  */
char *script_token(char **p) {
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
  static const char punct[] = "{};:(),";
  if (strchr(punct, *s)) {
    char *one = xmalloc(2);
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
    while (*s && !strchr(" \t\r\n{};:(),", *s))
      s++;
  }
  size_t n = (size_t)(s - start);
  char *tok = xmalloc(n + 1);
  memcpy(tok, start, n);
  tok[n] = 0;
  if (*s == '"')
    s++;
  *p = s;
  return tok;
}

/* A table from section names to output indices; the first one entered
   under a name wins.  */
static size_t name_hash(const char *s) {
  size_t h = 2166136261u;
  for (; *s; s++)
    h = (h ^ (unsigned char)*s) * 16777619u;
  return h;
}

int name_index_init(name_index *t, size_t count) {
  size_t size = 16;
  while (size < 2 * count + 1)
    size *= 2;
  t->names = calloc(size, sizeof *t->names);
  t->index = calloc(size, sizeof *t->index);
  t->mask = size - 1;
  t->count = 0;
  return t->names && t->index;
}

void name_index_free(name_index *t) {
  free(t->names);
  free(t->index);
  t->names = NULL;
  t->index = NULL;
}

static void name_index_grow(name_index *t) {
  name_index bigger;
  if (!name_index_init(&bigger, t->mask + 1))
    out_of_memory();
  for (size_t h = 0; h <= t->mask; h++)
    if (t->names[h])
      name_index_add(&bigger, t->names[h], t->index[h]);
  name_index_free(t);
  *t = bigger;
}

/* Enters NAME with I unless it is there; returns the index it has.  */
int name_index_add(name_index *t, const char *name, int i) {
  if (2 * (t->count + 1) > t->mask + 1)
    name_index_grow(t);
  size_t h = name_hash(name) & t->mask;
  for (; t->names[h]; h = (h + 1) & t->mask)
    if (!strcmp(t->names[h], name))
      return t->index[h];
  t->names[h] = name;
  t->index[h] = i;
  t->count++;
  return i;
}

int name_index_find(const name_index *t, const char *name) {
  for (size_t h = name_hash(name) & t->mask; t->names[h]; h = (h + 1) & t->mask)
    if (!strcmp(t->names[h], name))
      return t->index[h];
  return -1;
}

/* ------------------------------------------------------------------ */
/* The output file.                                                    */

/* An output is written under its own file name in a directory of its own
   beside it (the name a shared object's base version takes), and moved to
   its place once the link succeeds.  */
typedef struct pending_output {
  char *temp;
  char *dir;
  const char *path;
} pending_output;

static pending_output pending[4];
static int npending;

static void drop_pending(pending_output *o, int unlink_file) {
  if (unlink_file)
    unlink(o->temp);
  rmdir(o->dir);
  free(o->temp);
  free(o->dir);
  o->temp = o->dir = NULL;
}

static void remove_pending_outputs(void) {
  for (int i = 0; i < npending; i++)
    if (pending[i].temp)
      drop_pending(&pending[i], 1);
  npending = 0;
}

const char *begin_output(const char *path) {
  if (npending == (int)(sizeof pending / sizeof *pending)) {
    link_error("too many output files");
    return NULL;
  }
  size_t n = strlen(path) + 16;
  char *dir = xmalloc(n);
  snprintf(dir, n, "%s.tmpXXXXXX", path);
  if (!mkdtemp(dir)) {
    link_error("cannot open output file %s: %s", path, strerror(errno));
    free(dir);
    return NULL;
  }
  const char *base = strrchr(path, '/');
  base = base ? base + 1 : path;
  size_t m = strlen(dir) + strlen(base) + 2;
  char *temp = xmalloc(m);
  snprintf(temp, m, "%s/%s", dir, base);
  /* The mode a new file gets; executables get their x bits when the
     library closes them.  */
  mode_t mask = umask(0);
  umask(mask);
  int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL, 0666 & ~mask);
  if (fd < 0) {
    link_error("cannot open output file %s: %s", path, strerror(errno));
    rmdir(dir);
    free(dir);
    free(temp);
    return NULL;
  }
  close(fd);
  if (npending == 0)
    atexit(remove_pending_outputs);
  pending[npending].temp = temp;
  pending[npending].dir = dir;
  pending[npending++].path = path;
  return temp;
}

int commit_outputs(void) {
  int ok = 1;
  for (int i = 0; i < npending; i++) {
    if (!pending[i].temp)
      continue;
    /* Renaming over an existing file makes the file system write the new
       one out first; removing the old one takes a fraction of that.  */
    struct stat st;
    if (lstat(pending[i].path, &st) == 0 && S_ISREG(st.st_mode))
      unlink(pending[i].path);
    if (rename(pending[i].temp, pending[i].path) != 0) {
      link_error("cannot write %s: %s", pending[i].path, strerror(errno));
      ok = 0;
      continue;
    }
    drop_pending(&pending[i], 0);
  }
  if (!ok)
    remove_pending_outputs();
  npending = 0;
  return ok;
}

/* ------------------------------------------------------------------ */
/* Inputs.                                                             */

link_input *linputs;
int nlinputs;
static int linputs_cap;

static int file_exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

char *find_library(const link_options *o, const char *name, int is_static, int pe) {
  static const char *const elf_forms[] = {"%s/lib%s.so", "%s/lib%s.a"};
  static const char *const pe_forms[] = {"%s/lib%s.dll.a", "%s/lib%s.a", "%s/%s.lib"};
  const char *const *forms = pe ? pe_forms : elf_forms;
  int nforms = pe ? 3 : 2;
  int exact = name[0] == ':';
  for (int i = 0; i < o->nsearch; i++) {
    size_t n = strlen(o->search_dirs[i]) + strlen(name) + 16;
    char *path = xmalloc(n);
    if (exact) {
      snprintf(path, n, "%s/%s", o->search_dirs[i], name + 1);
      if (file_exists(path))
        return path;
    } else {
      for (int f = !pe && is_static ? 1 : 0; f < nforms; f++) {
        snprintf(path, n, forms[f], o->search_dirs[i], name);
        if (file_exists(path))
          return path;
      }
    }
    free(path);
  }
  return NULL;
}

const char *archive_target;

/* Opens PATH with the attributes of ATTRS and adds it to the inputs;
   a script is replaced by what it names.  */
int open_input(const link_options *o, const char *path, const char *target, int scripts,
               const link_input *attrs, int depth) {
  if (!file_exists(path)) {
    struct stat st;
    link_error("cannot open %s: %s", path,
               stat(path, &st) == 0 ? "not a regular file" : strerror(errno));
    return 0;
  }
  xol *d = xol_openr(path, target);
  if (!d) {
    link_error("cannot open %s: %s", path, xol_errmsg(xol_get_error()));
    return 0;
  }
  int ok = xol_check_format(d, xol_object);
  if (!ok && archive_target && !xol_find_target(archive_target, d)) {
    link_error("cannot open %s: %s", path, xol_errmsg(xol_get_error()));
    xol_close(d);
    return 0;
  }
  if (ok)
    capture_sections(d);
  if (ok || xol_check_format(d, xol_archive)) {
    link_input li = *attrs;
    li.d = d;
    li.path = path;
    ARRAY_PUSH(linputs, nlinputs, linputs_cap, li);
    return 1;
  }
  xol_error_code err = xol_get_error();
  xol_close(d);
  if (scripts && depth < 8) {
    char *text = read_file_text(path);
    if (text && is_script_text(text))
      return expand_script(o, path, text, attrs, depth);
    free(text);
  }
  link_error("%s: %s", path,
             err == xol_error_wrong_format || err == xol_error_no_error
                 ? xol_errmsg(xol_error_wrong_format)
                 : xol_errmsg(err));
  return 0;
}

int open_inputs(const link_options *o, const char *target, int scripts) {
  int ok = 1;
  for (int i = 0; i < o->ninputs; i++) {
    const input_arg *a = &o->inputs[i];
    const char *path = a->name;
    if (a->kind == INPUT_LIBRARY) {
      char *found = find_library(o, a->name, a->static_search, pe_emulation(o));
      if (!found) {
        link_error("unable to find library -l%s", a->name);
        ok = 0;
        continue;
      }
      path = keep_path(found);
    }
    link_input attrs;
    memset(&attrs, 0, sizeof attrs);
    attrs.as_needed = a->as_needed;
    attrs.whole_archive = a->whole_archive;
    attrs.group = a->group;
    int before = nlinputs;
    if (!open_input(o, path, target, scripts, &attrs, 0))
      ok = 0;
    /* A PE link reads its inputs where the cache holds them: their streams
       close at once, so the cache never evicts one (each eviction walks
       the C library's list of open streams).  */
    if (pe_emulation(o))
      for (int j = before; j < nlinputs; j++)
        xol_cache_close(linputs[j].d);
    /* A shared library found for -lNAME is needed by its file name, as
       -l names it, unless it has a DT_SONAME.  */
    if (a->kind == INPUT_LIBRARY && nlinputs == before + 1 &&
        linputs[before].d->format == xol_object && (linputs[before].d->file_flags & XF_DYNAMIC)) {
      const char *base = strrchr(path, '/');
      xol_elf_set_dt_needed_name(linputs[before].d, base ? base + 1 : path);
    }
  }
  return ok;
}

/* The error of a failed adder: a damaged archive member is named with
   its archive and member.  */
static void report_add_failure(xol *d) {
  xol_error_code err = xol_get_error();
  if (d->format == xol_archive && last_member && last_member->container == d) {
    link_error("%s(%s): %s", d->file_name, last_member->file_name, xol_errmsg(err));
    return;
  }
  if (d->format == xol_archive && err != xol_error_no_armap) {
    for (xol *m = xol_openr_next_archived_file(d, NULL); m;
         m = xol_openr_next_archived_file(d, m))
      if (!xol_check_format(m, xol_object)) {
        link_error("%s(%s): %s", d->file_name, m->file_name, xol_errmsg(xol_get_error()));
        return;
      }
  }
  if (err != xol_error_no_armap)
    link_error("%s: %s", d->file_name, xol_errmsg(err));
  else
    link_errors++;
}

/* Alignments past 2**32 (as ld.lld refuses them) would place what follows
   beyond any address space.  */
static int check_alignments(void) {
  for (int i = 0; i < nmisaligned; i++)
    einfo("%X%P: error: %pB: section %s: alignment 2**%u is too large\n", misaligned[i].in,
          misaligned[i].s->name, misaligned[i].s->align_power);
  return nmisaligned == 0;
}

int add_inputs(xol_link_context *info, int (*add)(xol *d, xol_link_context *info)) {
  int group_start = 0;
  /* The sections the link makes go to the first regular object: when a
     shared library comes before it, that object joins the link first.  */
  xol *first_object = NULL;
  for (int i = 0; i < nlinputs && !first_object; i++) {
    xol *d = linputs[i].d;
    if (d->format != xol_object)
      continue;
    if (!(d->file_flags & XF_DYNAMIC))
      break;
    for (int j = i + 1; j < nlinputs && !first_object; j++)
      if (linputs[j].d->format == xol_object && !(linputs[j].d->file_flags & XF_DYNAMIC))
        first_object = linputs[j].d;
  }
  if (first_object)
    chain_input(info, first_object);
  for (int i = 0; i < nlinputs; i++) {
    link_input *li = &linputs[i];
    xol *d = li->d;
    if (i == 0 || li->group != linputs[i - 1].group)
      group_start = i;
    if (d->format == xol_archive && li->whole_archive) {
      /* --whole-archive: every member, as if named on the command line.  */
      for (xol *m = xol_openr_next_archived_file(d, NULL); m;
           m = xol_openr_next_archived_file(d, m)) {
        if (!xol_check_format(m, xol_object)) {
          link_error("%s(%s): %s", d->file_name, m->file_name, xol_errmsg(xol_get_error()));
          return 0;
        }
        chain_input(info, m);
        if (!add(m, info)) {
          link_error("%s(%s): %s", d->file_name, m->file_name, xol_errmsg(xol_get_error()));
          return 0;
        }
      }
    } else {
      if (d->format == xol_object && d != first_object)
        chain_input(info, d);
      last_member = NULL;
      if (!add(d, info)) {
        report_add_failure(d);
        return 0;
      }
    }
    /* The end of a group: its archives again until no member joins.  */
    if (li->group && (i + 1 == nlinputs || linputs[i + 1].group != li->group)) {
      int before;
      do {
        before = members_included;
        for (int j = group_start; j <= i; j++) {
          if (linputs[j].d->format != xol_archive || linputs[j].whole_archive)
            continue;
          last_member = NULL;
          if (!add(linputs[j].d, info)) {
            report_add_failure(linputs[j].d);
            return 0;
          }
        }
      } while (members_included != before);
    }
  }
  return check_alignments();
}

/* Defines the commons in input order, as the inputs gave them.  */
int define_commons(xol *out, xol_link_context *info) {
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

/* ------------------------------------------------------------------ */
/* Placement of a generic link: every rule of which input sections go  */
/* where.                                                              */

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

#define NRULES (sizeof rules / sizeof *rules)

/* The bucket of input section S: 2 * rule + group of the first rule and
   group that take it, -1 when none does.  */
static int placement_bucket(const asection *s) {
  if (s->out_section || !(s->flags & SF_ALLOC))
    return -1;
  for (size_t r = 0; r < NRULES; r++)
    for (int g = 0; g < 2 && rules[r].patterns[g]; g++)
      if (in_group(rules[r].patterns[g], s->name))
        return (int)(2 * r + (size_t)g);
  return -1;
}

/* Each rule's sections, group by group in input order: one walk over the
   inputs sorts the sections into the rules' buckets.  */
static int place_sections(xol *out, xol_link_context *info, xol_vma start) {
  size_t n = 0;
  int cursor = 0;
  for (xol *in = info->first_input; in; in = in->link_next) {
    size_t k;
    input_sections(&cursor, in, &k);
    n += k;
  }
  asection **taken = malloc((n ? n : 1) * sizeof *taken);
  unsigned char *bucket = malloc(n ? n : 1);
  asection **placed = malloc((n ? n : 1) * sizeof *placed);
  if (!taken || !bucket || !placed) {
    free(taken);
    free(bucket);
    free(placed);
    xol_set_error(xol_error_no_memory);
    return 0;
  }
  size_t ntaken = 0, first[2 * NRULES + 1] = {0};
  cursor = 0;
  for (xol *in = info->first_input; in; in = in->link_next) {
    size_t k;
    asection *const *secs = input_sections(&cursor, in, &k);
    for (size_t i = 0; i < k; i++) {
      asection *s = secs[i];
      int b = placement_bucket(s);
      if (b < 0)
        continue;
      taken[ntaken] = s;
      bucket[ntaken++] = (unsigned char)b;
      first[b + 1]++;
    }
  }
  release_input_sections();
  for (size_t b = 1; b <= 2 * NRULES; b++)
    first[b] += first[b - 1];
  size_t fill[2 * NRULES];
  memcpy(fill, first, sizeof fill);
  for (size_t i = 0; i < ntaken; i++)
    placed[fill[bucket[i]]++] = taken[i];
  free(taken);
  free(bucket);

  xol_vma address = start;
  int ok = 1;
  for (size_t r = 0; r < NRULES && ok; r++) {
    const placement_rule *rule = &rules[r];
    asection *osec = NULL;
    xol_vma offset = 0, gap_from = 0;
    unsigned out_align = 0;
    uint32_t flags = 0;
    for (size_t i = first[2 * r]; i < first[2 * r + 2]; i++) {
      asection *s = placed[i];
      if (!osec) {
        osec = xol_make_section(out, rule->output);
        if (!osec) {
          link_error("cannot make %s: %s", rule->output, xol_errmsg(xol_get_error()));
          ok = 0;
          break;
        }
      }
      xol_vma at = place_in_output(s, osec, &offset, &out_align, &flags);
      /* Only sections with contents are copied.  */
      if ((s->flags & SF_HAS_CONTENTS) && !copy_section(out, osec, s, at, &gap_from)) {
        ok = 0;
        break;
      }
    }
    if (!osec || !ok)
      continue;
    address = align_up(address, out_align);
    osec->vma = osec->lma = address;
    osec->align_power = out_align;
    xol_set_section_flags(osec, flags);
    xol_set_section_size(osec, offset);
    address += offset;
  }
  free(placed);
  return ok;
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

static int add_symbols(xol *d, xol_link_context *info) {
  /* Each object first passes its target's check against the output (byte
     order, flags).  */
  if (d->format == xol_object && !d->target->merge_file_private(d, info))
    return 0;
  /* A generic table takes the generic adder; a linker's own table the
     input's adder.  */
  if (info->link_table->table_type == XOL_GENERIC_LINK_TABLE)
    return _xol_generic_link_add_symbols(d, info);
  if (!d->target->add_link_symbols(d, info))
    return 0;
  /* A shared library the link wants (not as-needed, or needed after all)
     gets its DT_NEEDED entry; a second library of the same name none.  */
  if (info->link_table->table_type == XOL_ELF_LINK_TABLE && d->format == xol_object &&
      (d->file_flags & XF_DYNAMIC) && !(xol_elf_get_dyn_lib_class(d) & (1 | 8)) &&
      xol_elf_add_dt_needed_tag(d, info) < 0)
    return 0;
  return 1;
}

/* Whether TEXT is a number (an entry given as an address).  */
static int entry_address(const char *text, xol_vma *out) {
  char *end;
  if (!*text || (*text < '0' || *text > '9'))
    return 0;
  *out = strtoull(text, &end, 0);
  return *end == '\0';
}

/* The start address: the entry symbol's address, an address given for
   it, or, as ld.lld does, a warning and none.  */
static void set_entry(xol *out, xol_link_context *info, const char *entry, int warn) {
  xol_link_entry *h = xol_link_hash_lookup(info->link_table, entry, false, false, true);
  xol_vma address;
  if (is_defined(h) && h->u.def.section && h->u.def.section->out_section)
    xol_set_start_address(out, h->u.def.value + h->u.def.section->out_offset +
                                   h->u.def.section->out_section->vma);
  else if (entry_address(entry, &address))
    xol_set_start_address(out, address);
  else if (warn && !link_errors)
    link_warning("cannot find entry symbol %s; not setting start address", entry);
}

/* Starts NAME as an undefined symbol of the link.  */
static int start_undefined(xol_link_context *info, const char *name) {
  xol_link_entry *h = xol_link_hash_lookup(info->link_table, name, true, true, false);
  if (!h)
    return 0;
  if (h->kind == link_hash_new) {
    h->kind = link_hash_undefined;
    h->u.undef.owner = NULL;
    xol_link_add_undef(info->link_table, h);
  }
  return 1;
}

static int checks_leaks(void) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  return 1;
#endif
#endif
  return 0;
}

static void free_all(void) {
  /* The newest first: the C library finds a stream it closes by walking
     its open streams from the newest.  */
  for (int i = nlinputs - 1; i >= 0; i--) {
    if (linputs[i].d->format == xol_object)
      free(linputs[i].d->user_data);   /* a capture of an input never chained */
    xol_close(linputs[i].d);
  }
  free(linputs);
  for (int i = 0; i < nkept_paths; i++)
    free(kept_paths[i]);
  free(kept_paths);
  free(misaligned);
  name_index_free(&undefined_seen);
  elf_free();
  free(opts.inputs);
  free(opts.search_dirs);
  free(opts.undefined);
  free(opts.wrapped);
  free(opts.rpath);
}

/* ELF and generic links.  */
static int link_main(void) {
  const char *target = opts.oformat;
  if (!target && opts.emulation) {
    target = target_of_emulation(opts.emulation);
    if (!target) {
      link_error("unknown emulation %s", opts.emulation);
      return 1;
    }
  }
  /* An ELF link notes what it asks of each section as the input is
     opened.  */
  if (!opts.oformat || !strncmp(opts.oformat, "elf", 3))
    set_section_key(elf_section_key);
  /* Inputs are read as the emulation's target first, so that a file of
     that target is recognised by one reader rather than tried by all.  */
  if (!open_inputs(&opts, opts.emulation ? target_of_emulation(opts.emulation) : NULL, 1))
    return 1;
  if (nlinputs == 0) {
    link_error("no input files");
    return 1;
  }
  if (!target)
    target = linputs[0].d->target->target_name;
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
  const char *temp = begin_output(opts.output);
  if (!temp)
    return 1;
  xol *out = output_descriptor = xol_openw(temp, flavour ? "elf32-i386" : target);
  if (out && flavour) {
    out->target = flavour;
    /* Shared libraries are read as the flavour too, as the link takes only
       libraries of the output's own target.  */
    for (int i = 0; i < nlinputs; i++)
      if (linputs[i].d->format == xol_object && (linputs[i].d->file_flags & XF_DYNAMIC) &&
          !strcmp(linputs[i].d->target->target_name, "elf32-i386"))
        linputs[i].d->target = flavour;
  }
  if (!out || !xol_set_format(out, xol_object)) {
    link_error("cannot create %s: %s", opts.output, xol_errmsg(xol_get_error()));
    return 1;
  }
  /* --out-implib: the final link writes the import library.  */
  xol *implib = NULL;
  if (opts.implib) {
    const char *implib_temp = begin_output(opts.implib);
    implib = implib_temp ? xol_openw(implib_temp, out->target->target_name) : NULL;
    if (!implib) {
      link_error("cannot create %s: %s", opts.implib, xol_errmsg(xol_get_error()));
      return 1;
    }
  }

  xol_link_context info;
  memset(&info, 0, sizeof info);
  info.output_kind = XOL_OUTPUT_PDE;
  info.callback_table = &callbacks;
  info.input_tail = &info.first_input;
  info.output_file = out;
  info.import_library_output = implib;
  /* An executable, paged when the format has pages.  */
  xol_set_file_flags(out, (XF_EXECUTABLE | XF_DEMAND_PAGED) & out->target->allowed_file_flags);
  xol_set_arch_info(out, xol_get_arch_info(linputs[0].d));
  info.big_endian_output = out->target->data_order == XOL_ENDIAN_BIG;

  info.link_table = out->target->new_link_table(out);
  if (!info.link_table) {
    link_error("%s: cannot link to this target: %s", target, xol_errmsg(xol_get_error()));
    return 1;
  }

  int elf_link = info.link_table->table_type == XOL_ELF_LINK_TABLE;
  if (elf_link) {
    if (!elf_setup(&info, out))
      return 1;
  } else {
    info.unresolved_in_objects = 2;
    info.unresolved_as_warnings = (unsigned)opts.warn_unresolved;
  }
  /* The entry: given, or _start for an ELF executable; a missing entry is
     warned about when it was given or the output is an executable.  */
  const char *entry = opts.entry;
  int warn_entry = entry != NULL;
  if (!entry && elf_link && xol_link_executable(&info)) {
    entry = "_start";
    warn_entry = 1;
  }
  if (xol_link_relocatable(&info))
    entry = NULL;

  xol_hash_table wrap_names;
  if (opts.nwrapped) {
    if (!xol_hash_table_init(&wrap_names, xol_hash_newfunc, sizeof(xol_hash_node)))
      return fail("cannot make the table of wrapped names");
    for (int i = 0; i < opts.nwrapped; i++)
      xol_hash_lookup(&wrap_names, opts.wrapped[i], true, true);
    info.wrap_names = &wrap_names;
  }

  for (int i = 0; i < opts.nundefined; i++)
    if (!start_undefined(&info, opts.undefined[i]))
      return fail("cannot enter an undefined symbol");
  if (entry && !start_undefined(&info, entry))
    return fail("cannot enter the entry symbol");

  if (!add_inputs(&info, add_symbols) || !elf_load_needed(out, &info, add_symbols))
    return 1;
  if (elf_link)
    elf_setup_gnu_properties(out, &info);

  if (elf_link && opts.gc_sections && !elf_collect_garbage(out, &info, entry))
    return fail("cannot collect unused sections");
  if (elf_link) {
    xol_vma base = 0;
    if (!elf_prepare(out, &info, &base, opts.text_address_set ? &opts.text_address : NULL)) {
      if (!link_errors)
        fail("cannot size and place the ELF sections");
      return 1;
    }
  } else {
    if (!define_commons(out, &info))
      return fail("cannot define the common symbols");
    if (!place_sections(out, &info, opts.text_address_set ? opts.text_address : 0))
      return fail("cannot place the sections");
  }

  if (entry)
    set_entry(out, &info, entry, warn_entry);

  if (!out->target->link_final(out, &info))
    return final_link_failed();
  if (link_errors)
    return 1;
  long build_id_offset = elf_link ? elf_build_id_offset() : -1;
  if (!xol_close(out)) {
    link_error("cannot write %s: %s", opts.output, xol_errmsg(xol_get_error()));
    return 1;
  }
  if (build_id_offset >= 0 && !fill_build_id(temp, build_id_offset)) {
    link_error("cannot write the build id of %s", opts.output);
    return 1;
  }
  if (!commit_outputs())
    return 1;
  if (opts.nwrapped)
    xol_hash_table_free(&wrap_names);
  return 0;
}

int main(int argc, char **argv) {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD) && defined(M_TOP_PAD)
  /* Memory once touched serves again: blocks of up to 32 MiB come from the
     heap, so that the pages of one freed (headers as read, the placement's
     arrays, sort buffers) take the blocks asked for after it, where a
     mapping of its own would be given back and the next block touched
     afresh, page by page; the heap's top is kept, not trimmed, for the same
     reason; and the heap grows 8 MiB at a time, not by as little as each
     request needs (pages not touched take no memory).  */
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  mallopt(M_TOP_PAD, 8 << 20);
#endif
  parse_args(&opts, argc, argv);
  xol_init();
  xol_set_error_program_name(prog);
  xol_set_error_handler(library_message);
  int status = pe_emulation(&opts) ? pe_main() : link_main();
  /* The end of the process frees a finished link's records at once; a
     sanitized build still takes them apart, so that leak checks see what
     closing the inputs would leave behind.  */
  if (status == 0 && checks_leaks())
    free_all();
  return status;
}
