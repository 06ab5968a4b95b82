// libFuzzer target: the D demangler.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "xol-demangle.h"

// Demangles each input of up to 8192 bytes twice, as it is and behind "_D", freeing both results.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 8192) return 0;
  std::string s(reinterpret_cast<const char *>(data), size);
  std::string d = "_D" + s;
  free(dlang_demangle(s.c_str(), 0));
  free(dlang_demangle(d.c_str(), 0));
  return 0;
}
