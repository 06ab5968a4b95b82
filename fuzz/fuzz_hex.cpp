// Fuzzes the Intel Hex, S-record and Tektronix hex readers: the first byte
// picks the target, the rest is the file.
#include "core/xol.h"
#include "fuzz/memory-input.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const char *targets[] = {"ihex", "srec", "symbolsrec", "tekhex", nullptr};
  if (size < 1)
    return 0;
  xol_set_error_handler(xol_fuzz::quiet);
  xol_fuzz::Input in{data + 1, size - 1};
  xol *d = xol_fuzz::open_memory("fuzz", targets[data[0] % 5], &in);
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
