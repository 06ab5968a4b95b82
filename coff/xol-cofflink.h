/* The entry points of the PE linker that a link editor calls besides the
   target vector's link slots: the image settings of the optional header,
   given before the final link.  Compiles as C11 and C++.  */
#ifndef XOL_COFFLINK_H
#define XOL_COFFLINK_H

#include "xol.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Settings of a PE image that only the link editor knows.  */
typedef struct xol_pe_link_settings {
  uint64_t image_base;
  uint32_t section_alignment;
  uint32_t file_alignment;
  uint16_t subsystem;
  uint16_t dll_characteristics;
  uint16_t major_os_version, minor_os_version;
  uint16_t major_subsystem_version, minor_subsystem_version;
  uint64_t stack_reserve, stack_commit;
  uint64_t heap_reserve, heap_commit;
  int is_dll;
} xol_pe_link_settings;

/* Stores SETTINGS in OUT, a PE image opened for writing; false (with
   "invalid operation") for any other descriptor.  */
XOL_API bool xol_pe_set_link_settings(xol *out, const xol_pe_link_settings *settings);

#ifdef __cplusplus
}
#endif

#endif /* XOL_COFFLINK_H */
