// libFuzzer target: recognise a PE/COFF object, big object, image or short
// import member held in memory (with each PE target named in turn, and
// unnamed) and read all of it: section contents, symbols with their records
// and aux entries, relocations, line lookup and the symbol printer.
//
//   cmake -DXOL_FUZZ=ON -DXOL_SANITIZE=ON -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link ...
//   ninja fuzz_coff
//   ./fuzz/fuzz_coff -max_total_time=300 corpus/
// Seeds: tests/coff/make-fuzz-seeds.sh writes a small corpus.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/xol.h"
#include "fuzz/memory-input.h"

namespace {

using xol_fuzz::Input;
using xol_fuzz::quiet;

FILE *sink() {
  static FILE *f = fopen("/dev/null", "w");
  return f;
}

void read_everything(xol *d) {
  const xol_target *t = d->target;
  for (asection *s = d->first_section; s; s = s->next) {
    if (s->size > (1u << 24))
      continue;
    unsigned char *buf = nullptr;
    if (xol_malloc_and_get_section(d, s, &buf))
      free(buf);
  }
  asymbol **syms = nullptr;
  long count = -1;
  long n = t->symtab_size(d);
  if (n > 0 && n < (1L << 28)) {
    syms = static_cast<asymbol **>(malloc(static_cast<size_t>(n)));
    count = syms ? t->read_symtab(d, syms) : -1;
    for (long i = 0; i < count; i++) {
      t->print_one_symbol(d, sink(), syms[i], xol_print_symbol_all);
      internal_syment se;
      if (xol_coff_get_syment(d, syms[i], &se))
        for (int a = 0; a < se.aux_count; a++) {
          internal_aux_entry aux;
          xol_coff_get_auxent(d, syms[i], a, &aux);
        }
    }
    if (count < 0) {
      free(syms);
      syms = nullptr;
    }
  }
  t->print_file_private(d, sink());
  for (asection *s = d->first_section; s; s = s->next) {
    long r = t->reloc_array_size(d, s);
    if (r > 0 && r < (1L << 28)) {
      xol_reloc_entry **rel = static_cast<xol_reloc_entry **>(malloc(static_cast<size_t>(r)));
      if (rel)
        t->read_relocs(d, s, rel, syms);
      free(rel);
    }
    const char *file, *fn;
    unsigned int line, disc;
    t->nearest_line(d, syms, s, 0, &file, &fn, &line, &disc);
    t->nearest_line(d, syms, s, 16, &file, &fn, &line, &disc);
  }
  free(syms);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool init = [] {
    xol_init();
    xol_set_error_handler(quiet);
    return true;
  }();
  (void)init;
  static const char *const kTargets[] = {nullptr,   "pe-x86-64", "pe-bigobj-x86-64",
                                         "pe-i386", "pei-i386",  "pei-x86-64"};
  for (const char *target : kTargets) {
    Input in{data, size};
    xol *d = xol_fuzz::open_memory("fuzz.obj", target, &in);
    if (!d)
      continue;
    if (xol_check_format(d, xol_object))
      read_everything(d);
    xol_close(d);
  }
  return 0;
}
