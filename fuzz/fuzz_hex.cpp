// Fuzzes the Intel Hex, S-record and Tektronix hex readers: the first byte
// picks the target, the rest is the file.
#include "xol.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Input {
  const uint8_t *data;
  size_t size;
};

void *open_input(xol *, void *arg) { return arg; }
int64_t read_input(xol *, void *stream, void *buf, int64_t count, int64_t offset) {
  auto *in = static_cast<Input *>(stream);
  if (offset < 0 || static_cast<size_t>(offset) >= in->size)
    return 0;
  size_t n = in->size - static_cast<size_t>(offset);
  if (static_cast<size_t>(count) < n)
    n = static_cast<size_t>(count);
  memcpy(buf, in->data + offset, n);
  return static_cast<int64_t>(n);
}
int stat_input(xol *, void *stream, struct stat *sb) {
  memset(sb, 0, sizeof *sb);
  sb->st_size = static_cast<off_t>(static_cast<Input *>(stream)->size);
  return 0;
}
void quiet(const char *, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const char *targets[] = {"ihex", "srec", "symbolsrec", "tekhex", nullptr};
  if (size < 1)
    return 0;
  xol_set_error_handler(quiet);
  Input in{data + 1, size - 1};
  xol *d = xol_openr_iovec("fuzz", targets[data[0] % 5], open_input, &in, read_input, nullptr,
                           stat_input);
  if (!d)
    return 0;
  if (xol_check_format(d, xol_object)) {
    for (asection *s = d->first_section; s; s = s->next) {
      if (s->size > (1u << 20))
        continue;
      std::vector<uint8_t> buf(s->size);
      xol_get_section_contents(d, s, buf.data(), 0, s->size);
    }
    long n = d->target->symtab_size(d);
    if (n > 0 && n < (1 << 24)) {
      std::vector<asymbol *> syms(static_cast<size_t>(n) / sizeof(asymbol *) + 1);
      d->target->read_symtab(d, syms.data());
    }
  }
  xol_close(d);
  return 0;
}
