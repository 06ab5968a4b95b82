// libFuzzer target: the Itanium demangler with several option words, the
// constructor/destructor queries and the dispatcher.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "xol-demangle.h"

// Runs each input twice, as it is and behind "_Z", so that input without the prefix also gets past
// a check for it. Each form goes through every option word and the other entry points, and
// returned strings are freed. This callback drops its text.
static void sink(const char *, size_t, void *) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Bounds the time one input can take.
  if (size > 4096) return 0;
  std::string s(reinterpret_cast<const char *>(data), size);
  std::string z = "_Z" + s;
  // As C strings, both forms end at the input's first zero byte.
  const char *in[] = {s.c_str(), z.c_str()};
  static const int opts[] = {
      0,
      DEMANGLE_OPT_PARAMS,
      DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_NO_RECURSE_LIMIT | DEMANGLE_OPT_VERBOSE,
      DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_TYPES | DEMANGLE_OPT_RET_POSTFIX,
      DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_JAVA | DEMANGLE_OPT_RET_DROP,
  };
  for (const char *m : in) {
    for (int o : opts) {
      char *r = cplus_demangle_v3(m, o);
      if (r && memchr(r, 0, strlen(r) + 1) != r + strlen(r)) abort();
      free(r);
    }
    cplus_demangle_v3_callback(m, DEMANGLE_OPT_PARAMS, sink, nullptr);
    free(java_demangle_v3(m));
    is_uvo_v3_mangled_ctor(m);
    is_uvo_v3_mangled_dtor(m);
    free(cplus_demangle(m, DEMANGLE_OPT_PARAMS));
  }
  return 0;
}
