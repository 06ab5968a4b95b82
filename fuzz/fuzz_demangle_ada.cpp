// libFuzzer target: the Ada demangler (never null, output within 2n + 16).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "xol-demangle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string s(reinterpret_cast<const char *>(data), size);
  char *r = ada_demangle(s.c_str(), 0);
  if (r == nullptr || strlen(r) > 2 * strlen(s.c_str()) + 16) abort();
  free(r);
  return 0;
}
