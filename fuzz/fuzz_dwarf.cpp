// libFuzzer target over the debugging sections of a file: the input holds
// .debug_info, .debug_abbrev, .debug_line, .debug_str, .debug_line_str,
// .debug_ranges and .debug_rnglists, then the DWARF 1 .debug and .line,
// each as a 4-byte little-endian length and its bytes.  Every unit is read,
// decoded and asked for lines and inlined callers, by address and by name;
// the DWARF 1 sections are walked by the DWARF 1 lookup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "debug/dwarf1.h"
#include "debug/dwarf2-internal.h"

using namespace xol_dwarf;

namespace {

xol *owner() {
  static xol *d = [] {
    xol_init();
    xol_set_error_handler([](const char *, va_list) {});
    xol *f = xol_openr("/proc/self/exe", nullptr);
    if (f && !xol_check_format(f, xol_object)) {
      xol_close(f);
      f = nullptr;
    }
    return f;
  }();
  return d;
}

bool take(const uint8_t *&data, size_t &size, uint8_t **buf, uint64_t *len) {
  if (size < 4)
    return false;
  uint32_t n = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
  data += 4;
  size -= 4;
  if (n > size)
    n = static_cast<uint32_t>(size);
  *buf = static_cast<uint8_t *>(malloc(n + 1));
  memcpy(*buf, data, n);
  (*buf)[n] = 0;
  *len = n;
  data += n;
  size -= n;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xol *d = owner();
  if (!d)
    return 0;
  void *mark = xol_alloc(d, 1);
  dwarf2_stash st{};
  void *pinfo = &st;
  st.owner = d;
  st.section_names = debug_section_name_table;
  st.main.owner = d;
  create_abbrev_cache(&st.main);
  create_abbrev_cache(&st.alt);
  dwarf2_file_record &f = st.main;
  if (take(data, size, &f.info_buffer, &f.info_size)) {
    f.info_pos = f.info_buffer;
    take(data, size, &f.abbrev_buffer, &f.abbrev_size);
    take(data, size, &f.line_buffer, &f.line_size);
    take(data, size, &f.string_buffer, &f.string_size);
    take(data, size, &f.line_str_buffer, &f.line_str_size);
    take(data, size, &f.ranges_buffer, &f.ranges_size);
    take(data, size, &f.rnglists_buffer, &f.rnglists_size);
    // Sections the input did not give are empty rather than read from the
    // owner.
    for (auto p : {&f.abbrev_buffer, &f.line_buffer, &f.string_buffer, &f.line_str_buffer,
                   &f.ranges_buffer, &f.rnglists_buffer})
      if (!*p)
        *p = static_cast<uint8_t *>(calloc(1, 1));
    int units = 0;
    while (comp_unit *u = stash_comp_unit(&st, &st.main)) {
      if (++units > 64)
        break;
      if (!comp_unit_maybe_decode_line_info(u))
        continue;
      // A few ranges per unit: each lookup is linear in the unit's size.
      int ranges = 0;
      for (const arange *r = &u->ranges; r && ranges < 8; r = r->next, ranges++) {
        for (uint64_t a : {r->low, r->low + (r->high - r->low) / 2, r->high - 1}) {
          const char *file = nullptr;
          funcinfo *fn = nullptr;
          uint32_t line = 0, disc = 0;
          comp_unit_find_nearest_line(u, a, &file, &fn, &line, &disc);
          const char *cf, *cn;
          unsigned int cl;
          for (int depth = 0; depth < 64 && _xol_dwarf2_find_inliner_info(d, &cf, &cn, &cl, &pinfo);
               depth++) {
          }
        }
      }
      for (funcinfo *fn = u->functions; fn; fn = fn->prev_func) {
        if (!fn->name)
          continue;
        asymbol sym{};
        sym.name = fn->name;
        sym.flags = SYF_FUNCTION;
        const char *file = nullptr;
        uint32_t line = 0;
        comp_unit_find_line(u, &sym, fn->ranges.low, &file, &line);
        break;
      }
    }
  }
  _xol_dwarf2_cleanup_debug_info(d, &pinfo);

  // DWARF 1: the state is made by hand over the two sections.
  uint8_t *debug1 = nullptr, *line1 = nullptr;
  uint64_t debug1_size = 0, line1_size = 0;
  if (take(data, size, &debug1, &debug1_size)) {
    if (!take(data, size, &line1, &line1_size))
      line1 = static_cast<uint8_t *>(calloc(1, 1));
    auto *state =
        static_cast<xol_dwarf1::dwarf1_state *>(xol_zalloc(d, sizeof(xol_dwarf1::dwarf1_state)));
    if (state) {
      state->owner = d;
      state->debug_buffer = debug1;
      state->debug_end = debug1 + debug1_size;
      state->line_buffer = line1;
      state->line_end = line1 + line1_size;
      state->next_die = debug1;
      asection sec{};
      sec.name = ".text";
      for (uint64_t a : {0ull, 0x10ull, 0x1000ull, 0x7fffffffull}) {
        const char *file, *func;
        unsigned int line;
        xol_dwarf1::find_nearest_line(&state, d, nullptr, &sec, a, &file, &func, &line);
      }
      for (xol_dwarf1::dwarf1_unit *u = state->units; u; u = u->prev) {
        const char *file, *func;
        unsigned int line;
        xol_dwarf1::find_nearest_line(&state, d, nullptr, &sec, u->low_pc, &file, &func, &line);
      }
    }
  }
  free(debug1);
  free(line1);
  xol_release(d, mark);
  return 0;
}
