/* libxol: the COFF and PE records and entry points that callers reach
   (included by xol.h).  */
#ifndef XOL_COFF_H
#define XOL_COFF_H

#include <stdbool.h>
#include <stdint.h>

#include "xol-api.h"

XOL_BEGIN_DECLS

/* One symbol record in host order.  The name is inline (first word not
   zero), a string-table offset (first word 0), or, once the table is read,
   a pointer to the name (first word 0 or the symbol's own record).  */
typedef struct internal_syment {
  union {
    char inline_name[8];
    uint64_t words[2];
  } name;
  uint64_t value;
  int32_t section_number;
  uint16_t flags;
  uint16_t type;
  uint8_t storage_class;
  uint8_t aux_count;
} internal_syment;

/* One aux record in host order; the view follows the owning symbol's
   storage class and type.  */
typedef union internal_aux_entry {
  struct {
    uint64_t tag_index;
    union {
      struct {
        uint16_t line;
        uint16_t size;
      } line_size;
      int64_t total_size;
    } misc;
    union {
      struct {
        int64_t line_pointer;
        uint64_t end_index;
      } function;
      uint16_t dimensions[4];
    } detail;
    uint16_t tv_index;
  } symbol;
  struct {
    /* Inline name bytes (first word not zero), else words[1] is a
       string-table offset.  A name spread over several aux records is
       carried whole in LONG_NAME.  */
    union {
      char name[20];
      uint64_t words[2];
    } text;
    const char *long_name;
    uint32_t long_name_length;
  } file;
  struct {
    uint64_t length;
    uint16_t reloc_count;
    uint16_t line_count;
    uint64_t checksum;
    uint16_t associated;
    uint8_t selection;
  } section;
} internal_aux_entry;

/* The symbol record of SYM (a COFF symbol of D).  A pointer-valued value
   is reported as its byte distance from the start of D's symbol table.  */
XOL_API bool xol_coff_get_syment(xol *d, asymbol *sym, internal_syment *out);
/* Aux record N of SYM; table references become entry indexes.  */
XOL_API bool xol_coff_get_auxent(xol *d, asymbol *sym, int n, internal_aux_entry *out);
XOL_API bool xol_coff_set_symbol_class(xol *d, asymbol *sym, unsigned int storage_class);
/* The COMDAT symbol name of SEC, or null.  */
XOL_API const char *xol_coff_group_name(xol *d, const asection *sec);
/* Section garbage collection of a COFF link: sections that nothing kept
   refers to get SF_EXCLUDE, and the symbols defined in them become hidden
   undefined ones.  */
XOL_API bool xol_coff_gc_sections(xol *out, xol_link_context *info);

/* One PE debug-directory entry in host order.  */
typedef struct pe_debug_directory_entry {
  uint64_t characteristics;
  uint64_t time_date_stamp;
  uint16_t major_version;
  uint16_t minor_version;
  uint64_t type;
  uint64_t size_of_data;
  uint64_t address_of_raw_data;
  uint64_t pointer_to_raw_data;
} pe_debug_directory_entry;

/* A CodeView record: the GUID is held in big-endian order.  */
typedef struct codeview_record {
  uint32_t cv_signature;
  unsigned char guid[16];
  uint32_t guid_length;
  uint32_t age;
} codeview_record;

#define CVINFO_PDB70_SIGNATURE 0x53445352u /* "RSDS" */
#define CVINFO_PDB20_SIGNATURE 0x3031424eu /* "NB10" */

XOL_API void _xol_pei_swap_debugdir_in(xol *d, const void *raw, pe_debug_directory_entry *out);
XOL_API void _xol_pex64i_swap_debugdir_in(xol *d, const void *raw,
                                          pe_debug_directory_entry *out);
XOL_API unsigned int _xol_pei_swap_debugdir_out(xol *d, const pe_debug_directory_entry *in,
                                                void *raw);
XOL_API unsigned int _xol_pex64i_swap_debugdir_out(xol *d, const pe_debug_directory_entry *in,
                                                   void *raw);
XOL_API codeview_record *_xol_pei_slurp_codeview_record(xol *d, xol_file_ptr where,
                                                        unsigned long length,
                                                        codeview_record *out);
XOL_API codeview_record *_xol_pex64i_slurp_codeview_record(xol *d, xol_file_ptr where,
                                                           unsigned long length,
                                                           codeview_record *out);
XOL_API unsigned int _xol_pei_write_codeview_record(xol *d, xol_file_ptr where,
                                                    const codeview_record *rec);
XOL_API unsigned int _xol_pex64i_write_codeview_record(xol *d, xol_file_ptr where,
                                                       const codeview_record *rec);

/* Record swapping of the PE32 (_xol_pei_) and PE32+ (_xol_pex64i_) builds. */
XOL_API void _xol_pei_swap_sym_in(xol *d, const void *raw, void *out);
XOL_API void _xol_pex64i_swap_sym_in(xol *d, const void *raw, void *out);
XOL_API unsigned int _xol_pei_swap_sym_out(xol *d, void *in, void *raw);
XOL_API unsigned int _xol_pex64i_swap_sym_out(xol *d, void *in, void *raw);
XOL_API void _xol_pei_swap_aux_in(xol *d, const void *raw, int type, int storage_class,
                                  int index, int count, void *out);
XOL_API void _xol_pex64i_swap_aux_in(xol *d, const void *raw, int type, int storage_class,
                                     int index, int count, void *out);
XOL_API unsigned int _xol_pei_swap_aux_out(xol *d, void *in, int type, int storage_class,
                                           int index, int count, void *raw);
XOL_API unsigned int _xol_pex64i_swap_aux_out(xol *d, void *in, int type, int storage_class,
                                              int index, int count, void *raw);
XOL_API void _xol_pei_swap_lineno_in(xol *d, const void *raw, void *out);
XOL_API void _xol_pex64i_swap_lineno_in(xol *d, const void *raw, void *out);
XOL_API unsigned int _xol_pei_swap_lineno_out(xol *d, void *in, void *raw);
XOL_API unsigned int _xol_pex64i_swap_lineno_out(xol *d, void *in, void *raw);
XOL_API void _xol_pei_swap_aouthdr_in(xol *d, const void *raw, void *out);
XOL_API void _xol_pex64i_swap_aouthdr_in(xol *d, const void *raw, void *out);

/* The PE private-data printer of the PE32 (_xol_pe_) and PE32+
   (_xol_pex64_) builds: headers, data directory, imports, exports,
   function table, base relocations, debug directory and resources, written
   to STREAM (a FILE *).  Always true.  */
XOL_API bool _xol_pe_print_private_xol_data_common(xol *d, void *stream);
XOL_API bool _xol_pex64_print_private_xol_data_common(xol *d, void *stream);
/* The function table in the compressed 8-byte row format.  */
XOL_API bool _xol_pe_print_ce_compressed_pdata(xol *d, void *stream);
XOL_API bool _xol_pex64_print_ce_compressed_pdata(xol *d, void *stream);
/* Header writers of the two widths.  The optional-header writer fills the
   sizes and data directories from the descriptor's sections; the image
   file-header writer fills a 152-byte buffer (MS-DOS header and stub, PE
   signature, COFF header) and returns 20; the section-header writer
   returns 40, or 0 when the line count overflowed.  */
XOL_API unsigned int _xol_pei_swap_aouthdr_out(xol *d, void *in, void *raw);
XOL_API unsigned int _xol_pex64i_swap_aouthdr_out(xol *d, void *in, void *raw);
XOL_API unsigned int _xol_pei_only_swap_filehdr_out(xol *d, void *in, void *raw);
XOL_API unsigned int _xol_pex64i_only_swap_filehdr_out(xol *d, void *in, void *raw);
XOL_API unsigned int _xol_pei_swap_scnhdr_out(xol *d, void *in, void *raw);
XOL_API unsigned int _xol_pex64i_swap_scnhdr_out(xol *d, void *in, void *raw);

/* Carries the PE state of IN (all but the optional header, which the
   copier copies itself) to OUT, and rewrites the file offsets of OUT's
   debug directory.  */
XOL_API bool _xol_pe_xol_copy_private_xol_data_common(xol *in, xol *out);
XOL_API bool _xol_pex64_xol_copy_private_xol_data_common(xol *in, xol *out);

XOL_END_DECLS

#endif /* XOL_COFF_H */
