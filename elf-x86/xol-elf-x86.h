/* The x86 link options a link editor hands to the x86 back ends before
   it adds any input.  Compiles as C11 and C++.  */
#ifndef XOL_ELF_X86_H
#define XOL_ELF_X86_H

#include "xol.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of cet_report_mode: how missing IBT/SHSTK marks are reported.  */
enum {
  CET_REPORT_WARNING = 1,
  CET_REPORT_ERROR = 2,
  CET_REPORT_IBT = 4,
  CET_REPORT_SHSTK = 8
};

typedef struct x86_link_options {
  unsigned int bnd_plt : 1;              /* BND-prefixed PLT entries (x86-64) */
  unsigned int ibt_plt : 1;              /* IBT-enabled PLT entries */
  unsigned int ibt_note : 1;             /* mark the output with IBT */
  unsigned int shstk_note : 1;           /* mark the output with SHSTK */
  unsigned int no_overflow_check : 1;
  unsigned int call_nop_after : 1;
  unsigned int static_before_inputs : 1;
  unsigned int interp_named : 1;
  uint32_t cet_report_mode;              /* CET_REPORT_* bits, 0 none */
  uint8_t call_nop;
} x86_link_options;

/* Keeps OPTIONS (owned by the caller) for the link when its table is an
   x86 table; does nothing otherwise.  */
XOL_API void _xol_elf_linker_x86_set_options(xol_link_context *info,
                                             x86_link_options *options);
/* The x86 setup of a link once every input is added and before the
   relocation scan: merges the inputs' program properties, chooses the PLT
   layout and makes the GOT and PLT sections; the input that holds the
   merged note, or null.  One for the x86-64 and x32 targets, one for the
   i386 and IAMCU targets.  */
XOL_API xol *elf_x86_64_link_setup_gnu_properties(xol_link_context *info);
XOL_API xol *elf_i386_link_setup_gnu_properties(xol_link_context *info);

#ifdef __cplusplus
}
#endif

#endif
