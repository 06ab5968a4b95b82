#include "libxol.h"

extern "C" {

unsigned long xol_calc_gnu_debuglink_crc32(unsigned long crc, const unsigned char *buf, xol_size_type len) {
  return 0;
}

char *xol_get_debug_link_info(xol *d, uint32_t *crc_out) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

char *xol_get_debug_link_info_1(xol *d, void *crc_out) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

char *xol_get_alt_debug_link_info(xol *d, xol_size_type *build_id_len, unsigned char **build_id_out) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

char *xol_follow_gnu_debuglink(xol *d, const char *dir) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

char *xol_follow_gnu_debugaltlink(xol *d, const char *dir) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

char *xol_follow_build_id_debuglink(xol *d, const char *dir) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

asection *xol_create_gnu_debuglink_section(xol *d, const char *filename) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

bool xol_fill_in_gnu_debuglink_section(xol *d, asection *sec, const char *filename) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}

const xol_build_id_record *_xol_get_build_id(xol *d) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

}
