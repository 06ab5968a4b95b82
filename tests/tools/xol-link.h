/* xol-link: what the files of the link editor share.

   xol-link-options.c  the option table and the command-line parser
   xol-link.c          messages, callbacks, inputs, the output file, the
                       generic link and main()
   xol-link-elf.c      ELF links: libraries, scripts, version scripts,
                       placement of the sections, the build id
   xol-link-pe.c       PE links: images, DLLs and import libraries  */
#ifndef XOL_LINK_H
#define XOL_LINK_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "xol.h"
#include "elf-x86/xol-elf-x86.h"
#include "elflink/xol-elflink.h"

extern const char *prog;

/* ------------------------------------------------------------------ */
/* Options.                                                            */

enum input_kind { INPUT_FILE, INPUT_LIBRARY };

/* An input of the command line with the positional options in force
   where it stands.  */
typedef struct input_arg {
  enum input_kind kind;
  const char *name;
  unsigned as_needed : 1;      /* --as-needed */
  unsigned whole_archive : 1;  /* --whole-archive */
  unsigned static_search : 1;  /* -Bstatic: -l finds archives only */
  int group;                   /* --start-group number, 0 outside groups */
} input_arg;

/* The positional state the parser carries from one input to the next.  */
typedef struct input_state {
  unsigned as_needed : 1, whole_archive : 1, static_search : 1;
} input_state;

/* Undefined symbols: -1 as ld.lld has them for the output kind.  */
enum { REPORT_DEFAULT = -1, REPORT_IGNORE = 0, REPORT_DIAGNOSE = 1 };

typedef struct link_options {
  /* Every link.  */
  const char *output;
  const char *entry;
  const char *oformat;
  const char *emulation;
  xol_vma text_address;
  int text_address_set;
  const char **search_dirs;
  int nsearch, search_cap;
  const char **undefined; /* -u: names to start as undefined */
  int nundefined, undefined_cap;
  const char **wrapped;   /* --wrap */
  int nwrapped, wrapped_cap;
  input_arg *inputs;
  int ninputs, inputs_cap;
  int strip_all;          /* -s */
  int warn_unresolved;    /* --warn-unresolved-symbols */
  int unresolved_objects; /* REPORT_*: references from objects */
  int unresolved_shlibs;  /* REPORT_*: references from shared objects */

  /* ELF links.  */
  int output_kind;        /* XOL_OUTPUT_*, -1 not given: an executable */
  int export_dynamic;
  int bsymbolic;
  int z_now, z_relro, z_separate_code, z_combreloc;
  int z_execstack;        /* 1 executable, 0 not, -1 as the inputs' notes say */
  int64_t z_stack_size;   /* -z stack-size */
  int protected_data;     /* protected_data_mode: -1 by target, 0 copies warned */
  int z_text;             /* text_reloc_report: 0 silent, 1 warn, 2 error */
  int hash_sysv, hash_gnu;
  int build_id;           /* 0 none, 1 sha1, 2 uuid, 3 the given bytes, 4 fast */
  unsigned char build_id_bytes[64];
  size_t build_id_size;
  int eh_frame_hdr;
  int gc_sections;
  int print_gc_sections;
  int print_map;
  int dt_needed_search;   /* 0 none; 1 copy-dt-needed-entries; 2 no-copy-dt-needed-entries */
  int optimize;           /* -O<n> */
  int no_dynamic_linker;
  const char *soname;
  char *rpath;            /* the -rpath values joined by ':' */
  const char *dynamic_linker;
  const char *version_script;
  const char *dynamic_list;   /* --dynamic-list FILE */
  int emit_relocs;        /* --emit-relocs: the inputs' relocations kept */
  int traditional_format; /* no merging of mergeable sections */
  int no_relax;           /* relax_disable_level 2 */
  int compress_debug;     /* --compress-debug-sections=zlib */
  x86_link_options x86;

  /* PE links.  */
  int export_all;
  const char *implib;     /* --out-implib (an ELF import library too) */
  const char *subsystem;
  xol_vma image_base;
  int image_base_set;
  uint64_t stack_reserve, heap_reserve;
  int task_link;          /* --task-link: defined globals written as static symbols */

  /* The parser's state.  */
  input_state now, saved;
  int in_group, ngroups;
} link_options;

extern link_options opts;

/* Fills OPTS from the command line; prints the usage and exits for
   --help, unknown options and bad values.  */
void parse_args(link_options *o, int argc, char **argv);
/* Whether -m names a PE emulation.  */
int pe_emulation(const link_options *o);

/* ------------------------------------------------------------------ */
/* Shared helpers (xol-link.c).                                        */

/* Room for one more element in *ARRAY of COUNT elements of SIZE bytes
   and capacity *CAP, doubling the capacity when it is full.  */
void *array_room(void *array, int count, int *cap, size_t size);
/* Grows ARRAY (of COUNT, room for CAP) only when it is full.  */
#define ARRAY_PUSH(array, count, cap, value)                                          \
  ((count) < (cap) ? (void)0                                                          \
                   : (void)((array) = array_room((array), (count), &(cap), sizeof *(array))), \
   (array)[(count)++] = (value))

void *xmalloc(size_t size);
char *xstrdup(const char *s);
/* A file the link keeps until the end (library paths, script inputs).  */
const char *keep_path(char *path);

extern int link_errors;
/* "PROG: error: ..." and "PROG: warning: ..." with a newline; errors
   count toward link_errors.  */
void link_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void link_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The library's last error after "PROG: error: WHAT: ".  */
int fail(const char *what);
/* The output descriptor: messages show it by the output's name, not by
   the temporary name it is written under.  */
extern xol *output_descriptor;
/* The end of a failed final link: "final link failed" with the library's
   last error, unless an error of the callbacks gave the reason.  Returns
   1.  */
int final_link_failed(void);
/* The directive printer of the callbacks (%P %F %X %E %V %pA %pB ...).  */
void einfo(const char *fmt, ...);
void library_message(const char *fmt, va_list ap);

extern const xol_linker_callbacks callbacks;
/* Members pulled from archives, counted so that groups know when to
   stop rescanning.  */
extern int members_included;
/* Counts MEMBER as joined from its archive (the callbacks' own include
   does).  */
void note_member(xol *member);
void chain_input(xol_link_context *info, xol *d);
/* The sections of input D in list order, *N of them, for a walk over the
   inputs in link order whose place is *CURSOR (0 at the start): from the
   run taken when D was opened or chained while D's list is as it was.
   The run holds until release_input_sections.  */
asection *const *input_sections(int *cursor, const xol *d, size_t *n);
/* The same, and in *KEYS a word for each of them that the walks keep
   what they found in (0 when the array is taken), while the array
   holds.  */
asection *const *input_sections_keyed(int *cursor, const xol *d, size_t *n,
                                      uint32_t **keys);
void release_input_sections(void);
/* The first word of each section of an input as the input is chained,
   while its records are at hand (after the link has chosen which copies
   of the sections it keeps).  */
typedef uint32_t (*section_key_fn)(const asection *s);
void set_section_key(section_key_fn key);
/* The bit of a section's word that chaining sets when it dropped the
   section (a later copy of a group or link-once section): its output is
   the absolute section for good, so that walks looking for sections to
   place pass it by without reading its record.  The key function never
   sets it.  */
#define SECTION_KEY_DROPPED (1u << 31)
/* As many sections as the inputs' walks may give at most before any input
   list grows: room for them.  */
size_t input_sections_room(void);

/* V rounded up to 2**POWER; alignments past the address width leave
   only 0 aligned.  (Inline: placement asks once per section.)  */
static inline xol_vma align_up(xol_vma v, unsigned power) {
  if (power >= 64)
    return 0;
  xol_vma a = (xol_vma)1 << power;
  return (v + a - 1) & ~(a - 1);
}
xol_vma place_in_output(asection *s, asection *osec, xol_vma *offset, unsigned *out_align,
                        uint32_t *flags);
/* The link orders that copy input section S to AT in OSEC, after a fill
   of trap instructions from *GAP_FROM when S is code; *GAP_FROM moves to
   its end.  */
int copy_section(xol *out, asection *osec, asection *s, xol_vma at, xol_vma *gap_from);
char *read_file_text(const char *path);

/* One input of the link after -l and scripts are resolved.  */
typedef struct link_input {
  xol *d;
  const char *path;
  unsigned as_needed : 1, whole_archive : 1;
  int group;
} link_input;

extern link_input *linputs;
extern int nlinputs;

/* Finds the file of -lNAME: for ELF links libNAME.so then libNAME.a in
   each directory (archives only with STATIC), for PE links
   libNAME.dll.a, libNAME.a and NAME.lib; -l:FILE finds FILE.  NULL when
   none is there.  */
char *find_library(const link_options *o, const char *name, int is_static, int pe);
/* Opens every input as TARGET (NULL: any), replacing -l by the file it
   names and, with SCRIPTS, scripts by the files they name; every input
   that is neither is an error naming it.  */
int open_inputs(const link_options *o, const char *target, int scripts);
/* The target an input that TARGET does not take as an object is tried as
   an archive with (NULL: TARGET itself).  */
extern const char *archive_target;
/* Opens the one input PATH with the attributes of ATTRS (DEPTH: how many
   scripts named it).  */
int open_input(const link_options *o, const char *path, const char *target, int scripts,
               const link_input *attrs, int depth);
/* Adds the symbols of every input in order, rescanning the archives of
   each group until no member joins.  */
int add_inputs(xol_link_context *info, int (*add)(xol *d, xol_link_context *info));

/* The output is written under a temporary name beside it and takes its
   name when the link succeeds; a failed link leaves the previous file.
   Returns the name to write, or NULL after the error.  */
const char *begin_output(const char *path);
/* Renames every begun output to its name.  */
int commit_outputs(void);

/* A table from names to indices that grows as names come.  */
typedef struct name_index {
  const char **names;
  int *index;
  size_t mask, count;
} name_index;
int name_index_init(name_index *t, size_t count);
void name_index_free(name_index *t);
int name_index_add(name_index *t, const char *name, int i);
int name_index_find(const name_index *t, const char *name);

int define_commons(xol *out, xol_link_context *info);
int in_group(const char *const *group, const char *name);

/* The next token of a script: a name or one of { } ; : ( ) ,  */
char *script_token(char **p);

/* ------------------------------------------------------------------ */
/* ELF links (xol-link-elf.c).                                         */

/* Replaces a script among the inputs by what it names (GROUP, INPUT,
   AS_NEEDED); false when TEXT is not a script.  */
int is_script_text(const char *text);
int expand_script(const link_options *o, const char *path, char *text, const link_input *at,
                  int depth);
/* Sets up the ELF side of the link context from the options.  */
int elf_setup(xol_link_context *info, xol *out);
/* The ELF link's section key (set_section_key).  */
uint32_t elf_section_key(const asection *s);
/* The ELF steps between adding the symbols and the final link.  */
int elf_prepare(xol *out, xol_link_context *info, xol_vma *base_out,
                const xol_vma *text_address);
int elf_collect_garbage(xol *out, xol_link_context *info, const char *entry);
/* Once every input is added: the target's setup of the link (program
   properties; the x86 GOT and PLT sections).  */
void elf_setup_gnu_properties(xol *out, xol_link_context *info);
/* With --copy-dt-needed-entries or --no-copy-dt-needed-entries: loads the
   libraries the shared inputs name in DT_NEEDED and no input gives, and
   adds their symbols with ADD.  */
int elf_load_needed(xol *out, xol_link_context *info, int (*add)(xol *d, xol_link_context *info));
/* The build id of the written file, once it is closed; -1 when none.  */
long elf_build_id_offset(void);
int fill_build_id(const char *path, long offset);
void elf_free(void);

/* ------------------------------------------------------------------ */
/* PE links (xol-link-pe.c).                                           */

int pe_main(void);

#endif
