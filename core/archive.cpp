#include "libxol.h"

extern "C" {

void *_xol_generic_read_ar_hdr(xol *archive) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

void *_xol_generic_read_ar_hdr_mag(xol *archive, const char *mag) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

bool _xol_slurp_extended_name_table(xol *archive) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}

bool _xol_archive_64_bit_slurp_armap(xol *archive) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}

xol *_xol_generic_get_elt_at_index(xol *archive, int64_t index) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

xol *_xol_get_elt_at_filepos(xol *archive, xol_file_ptr filepos) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

xol *_xol_look_for_xol_in_cache(xol *archive, xol_file_ptr filepos) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

bool _xol_add_xol_to_archive_cache(xol *archive, xol_file_ptr filepos, xol *member) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}

const char *_xol_append_relative_path(xol *archive, const char *name) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

void _xol_unlink_from_archive_parent(xol *member) {
}

xol *_xol_create_empty_archive_element_shell(xol *archive) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

bool _xol_archive_close_and_cleanup(xol *d) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}



bool _xol_generic_mkarchive(xol *archive) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}

bool _xol_write_archive_contents(xol *archive) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}

bool _xol_compute_and_write_armap(xol *archive, unsigned int long_names_size) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}

bool _xol_construct_extended_name_table(xol *archive, bool trailing_slash, char **table, xol_size_type *size) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}

bool _xol_archive_coff_construct_extended_name_table(xol *archive, char **table, xol_size_type *size, const char **name) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}

bool _xol_archive_bsd_construct_extended_name_table(xol *archive, char **table, xol_size_type *size, const char **name) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}

bool _xol_archive_bsd44_construct_extended_name_table(xol *archive, char **table, xol_size_type *size, const char **name) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}



bool _xol_generic_write_ar_hdr(xol *archive, xol *member) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}

bool _xol_bsd44_write_ar_hdr(xol *archive, xol *member) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}


bool _xol_coff_write_armap(xol *archive, unsigned int long_names_size, struct orl *map, unsigned int map_count, int string_size) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}

bool _xol_bsd_write_armap(xol *archive, unsigned int long_names_size, struct orl *map, unsigned int map_count, int string_size) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}

bool _xol_archive_64_bit_write_armap(xol *archive, unsigned int long_names_size, struct orl *map, unsigned int map_count, int string_size) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}


bool _xol_archive_bsd_update_armap_timestamp(xol *archive) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}

void _xol_ar_spacepad(char *dest, size_t width, const char *fmt, long value) {
}

bool _xol_ar_sizepad(char *dest, size_t width, xol_size_type size) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}

xol_cleanup_routine xol_generic_archive_p(xol *archive) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

bool xol_slurp_armap(xol *archive) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}

xol *xol_generic_openr_next_archived_file(xol *archive, xol *previous) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

int xol_generic_stat_arch_elt(xol *member, struct stat *sb) {
  xol_set_error(xol_error_invalid_operation);
  return -1;
}

xol *xol_openr_next_archived_file(xol *archive, xol *previous) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

xol *xol_get_elt_at_index(xol *archive, int64_t index) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

int64_t xol_get_next_mapent(xol *archive, int64_t previous, armap_entry **entry) {
  xol_set_error(xol_error_invalid_operation);
  return -1;
}

bool xol_set_archive_head(xol *archive, xol *first) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}

void xol_dont_truncate_arname(xol *archive, const char *path, char *header) {
}

void xol_bsd_truncate_arname(xol *archive, const char *path, char *header) {
}

void xol_uvo_truncate_arname(xol *archive, const char *path, char *header) {
}

}
