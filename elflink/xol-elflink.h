/* The entry points of the ELF linker that a link editor calls besides the
   target vector's link slots, in the order of a link: mark shared-library
   inputs, define the script symbols, settle the stack size, size the
   dynamic sections, map the sections to their outputs, size
   .dynsym/.hash/.dynstr, place the sections, strip the empty dynamic
   sections, then run the final link.
   Compiles as C11 and C++.  */
#ifndef XOL_ELFLINK_H
#define XOL_ELFLINK_H

#include "xol.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A DT_NEEDED or run-path name and the descriptor whose .dynamic named
   it.  */
typedef struct needed_list {
  struct needed_list *next;
  xol *by;
  const char *name;
} needed_list;

/* Bits of a shared library's class: add DT_NEEDED only when needed (1),
   loaded for another library's DT_NEEDED (2), regular references are an
   error (8).  */
XOL_API void xol_elf_set_dyn_lib_class(xol *d, unsigned int lib_class);
XOL_API int xol_elf_get_dyn_lib_class(xol *d);
/* The name a shared library's DT_NEEDED entry gets (default: its
   DT_SONAME, else its file name).  */
XOL_API void xol_elf_set_dt_needed_name(xol *d, const char *name);
/* Adds a DT_NEEDED entry for the shared library D: 1 when an equal entry
   exists already, 0 when one was added, -1 on failure.  */
XOL_API int xol_elf_add_dt_needed_tag(xol *d, xol_link_context *info);
/* The DT_NEEDED names and the run paths of the link's shared libraries,
   in the order read.  */
XOL_API needed_list *xol_elf_get_needed_list(xol *out, xol_link_context *info);
XOL_API needed_list *xol_elf_get_runpath_list(xol *out, xol_link_context *info);
/* The DT_NEEDED names of one shared library, last first.  */
XOL_API bool xol_elf_get_xol_needed_list(xol *d, needed_list **list);
/* Defines NAME as a symbol of the link editor's script when it is
   referenced (PROVIDE) or always; HIDDEN gives it hidden visibility.  Its
   section and value are set later with xol_elf_set_script_symbol.  */
XOL_API bool xol_elf_record_link_assignment(xol *out, xol_link_context *info,
                                            const char *name, bool provide, bool hidden);
/* Defines a script symbol recorded by xol_elf_record_link_assignment (and
   not defined by an input) at VALUE bytes into SEC (an output section), or
   at the absolute VALUE when SEC is null; later calls move it.  */
XOL_API bool xol_elf_set_script_symbol(xol_link_context *info, const char *name,
                                       asection *sec, xol_vma value);
/* Once the sections are mapped to their outputs and before the dynamic
   sections are sized: the first output section of the TLS segment (null
   when there is none), which takes the segment's largest alignment.  */
XOL_API asection *_xol_elf_tls_setup(xol *out, xol_link_context *info);
XOL_API bool xol_elf_size_dynamic_sections(xol *out, const char *soname, const char *rpath,
                                           const char *filter_shlib, const char *audit,
                                           const char *depaudit,
                                           const char *const *auxiliary_filters,
                                           xol_link_context *info, asection **sinterp);
XOL_API bool xol_elf_size_dynsym_hash_dynstr(xol *out, xol_link_context *info);
/* Once the output sections are laid out: takes the empty .rela.dyn,
   .rel.dyn, PLT and PLT relocation sections out of the output and .dynamic,
   and makes the segments again.  */
XOL_API bool _xol_elf_strip_zero_sized_dynamic_sections(xol_link_context *info);
/* Settles the stack size of the context: LEGACY_SYMBOL (when not null), an
   absolute symbol of the inputs, gives it unless set already; 0 becomes
   DEFAULT_SIZE.  Run before xol_elf_size_dynamic_sections.  */
XOL_API bool xol_elf_stack_segment_size(xol *out, xol_link_context *info,
                                        const char *legacy_symbol, xol_vma default_size);
/* Edits the inputs' stabs, .eh_frame and back-end sections for the kept
   code and sizes .eh_frame_hdr; run after garbage collection, before
   placement.  1 when something changed, 0 when not, -1 on failure.  */
XOL_API int xol_elf_discard_info(xol *out, xol_link_context *info);
/* Attaches every input .eh_frame_entry section to the code it describes,
   for the compact .eh_frame_hdr; run before garbage collection.  */
XOL_API bool xol_elf_parse_eh_frame_entries(xol *out, xol_link_context *info);
/* For a relocatable link: shrinks the inputs' groups by their discarded
   members (a group left empty is excluded); run before placement.  */
XOL_API bool _xol_elf_size_group_sections(xol_link_context *info);
/* True when SEC was dropped (a duplicate group copy).  */
XOL_API bool discarded_section(const asection *sec);

#ifdef __cplusplus
}
#endif

#endif
