// libFuzzer target: recognise an archive held in memory and read all of it:
// the symbol map and the members it names, every member in sequence with
// its status, and each member's recognition as an object.  Thin archives
// are skipped (their members are files named by the input).
//
//   cmake -DXOL_FUZZ=ON -DXOL_SANITIZE=ON ...; ninja fuzz_archive
//   ./fuzz/fuzz_archive -max_total_time=300 corpus/
// Seeds: any small archives, e.g. made with llvm-ar from a few objects.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/libxol.h"

namespace {

struct Input {
  const uint8_t *data;
  size_t size;
};

void *open_input(xol *, void *arg) { return arg; }

int64_t read_input(xol *, void *stream, void *buf, int64_t count, int64_t offset) {
  Input *in = static_cast<Input *>(stream);
  if (offset < 0 || static_cast<uint64_t>(offset) >= in->size)
    return 0;
  uint64_t n = in->size - static_cast<uint64_t>(offset);
  if (n > static_cast<uint64_t>(count))
    n = static_cast<uint64_t>(count);
  memcpy(buf, in->data + offset, n);
  return static_cast<int64_t>(n);
}

int close_input(xol *, void *) { return 0; }

int stat_input(xol *, void *stream, struct stat *sb) {
  memset(sb, 0, sizeof *sb);
  sb->st_size = static_cast<off_t>(static_cast<Input *>(stream)->size);
  sb->st_mode = S_IFREG | 0644;
  return 0;
}

void quiet(const char *, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size >= 8 && memcmp(data, "!<thin>\n", 8) == 0)
    return 0;
  static bool init = [] {
    xol_set_error_handler(quiet);
    return true;
  }();
  (void)init;
  Input in = {data, size};
  xol *d = xol_openr_iovec("fuzz.a", nullptr, open_input, &in, read_input, close_input,
                           stat_input);
  if (!d)
    return 0;
  if (xol_check_format(d, xol_archive)) {
    armap_entry *e;
    int steps = 0;
    for (int64_t i = xol_get_next_mapent(d, XOL_NO_MORE_SYMBOLS, &e);
         i != XOL_NO_MORE_SYMBOLS && steps < 4096; i = xol_get_next_mapent(d, i, &e), steps++) {
      if (e->name)
        (void)strlen(e->name);
      xol_get_elt_at_index(d, i);
    }
    steps = 0;
    for (xol *m = xol_openr_next_archived_file(d, nullptr); m && steps < 4096;
         m = xol_openr_next_archived_file(d, m), steps++) {
      struct stat st;
      xol_generic_stat_arch_elt(m, &st);
      if (m->file_name)
        (void)strlen(m->file_name);
      xol_check_format(m, xol_object);
    }
  }
  xol_close(d);
  return 0;
}
