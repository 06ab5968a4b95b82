// libFuzzer target: the legacy Rust demangler.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "xol-demangle.h"

// Demangles each input raw, behind "_ZN", and also closed by a 17-character hash part and "E",
// each with and without the verbose option.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string s(reinterpret_cast<const char *>(data), size);
  std::string z = "_ZN" + s;
  std::string h = "_ZN" + s + "17h0123456789abcdefE";
  for (const std::string *m : {&s, &z, &h}) {
    free(rust_demangle(m->c_str(), 0));
    free(rust_demangle(m->c_str(), DEMANGLE_OPT_VERBOSE));
  }
  return 0;
}
