// The plugin target.  No plugin loader is built yet: its recogniser marks
// the descriptor "not claimed" and fails, and the other slots hold the
// stub operations.
#include "libxol.h"

namespace {

xol_cleanup_routine plugin_object_p(xol *d) {
  d->plugin_state = 2;
  xol_set_error(xol_error_wrong_format);
  return nullptr;
}

}  // namespace

extern "C" XOL_API constinit const xol_target plugin_vec = [] {
  xol_target t = xol_internal::stub_target("plugin", xol_target_unknown_flavour,
                                           XOL_ENDIAN_LITTLE, XOL_ENDIAN_LITTLE, 0x1ffu, 0x177u,
                                           0, '/', 15, 255);
  t.recognise_object = plugin_object_p;
  t.core_matches_program = generic_core_file_matches_executable_p;
  return t;
}();
