// libFuzzer target: recognise an ELF file (or ELF core) held in memory and
// read all of it: sections (also decompressed), symbols, dynamic symbols, relocations,
// dynamic relocations, versions and the private-data dump.
//
//   cmake -DXOL_FUZZ=ON -DXOL_SANITIZE=ON -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link ...
//   ninja fuzz_elf
//   ./fuzz/fuzz_elf -max_total_time=300 corpus/
// Seeds: tests/fixtures/elf/make-fuzz-seeds.sh writes a small corpus.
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
  for (asection *s = d->first_section; s; s = s->next) {
    // A section without contents reads as zeros of its full size, which
    // may be any size the header claims; skip the big ones.
    if (!(s->flags & SF_HAS_CONTENTS) && s->size > (1u << 24))
      continue;
    unsigned char *buf = nullptr;
    if (xol_malloc_and_get_section(d, s, &buf))
      free(buf);
  }
  const xol_target *t = d->target;
  asymbol **syms = nullptr;
  long n = t->symtab_size(d);
  if (n > 0 && n < (1L << 28)) {
    syms = static_cast<asymbol **>(malloc(static_cast<size_t>(n)));
    long count = syms ? t->read_symtab(d, syms) : -1;
    for (long i = 0; i < count; i++) {
      t->print_one_symbol(d, sink(), syms[i], xol_print_symbol_all);
      bool hidden;
      t->symbol_version_text(d, syms[i], false, &hidden);
    }
    if (count < 0) {
      free(syms);
      syms = nullptr;
    }
  }
  for (asection *s = d->first_section; s; s = s->next) {
    long r = t->reloc_array_size(d, s);
    if (r <= 0 || r > (1L << 28))
      continue;
    xol_reloc_entry **rel = static_cast<xol_reloc_entry **>(malloc(static_cast<size_t>(r)));
    if (rel)
      t->read_relocs(d, s, rel, syms);
    free(rel);
  }
  asymbol **dsyms = nullptr;
  long dn = t->dynsym_size(d);
  long dcount = -1;
  if (dn > 0 && dn < (1L << 28)) {
    dsyms = static_cast<asymbol **>(malloc(static_cast<size_t>(dn)));
    dcount = dsyms ? t->read_dynsyms(d, dsyms) : -1;
  }
  if (dcount >= 0) {
    long rn = t->dynreloc_size(d);
    if (rn > 0 && rn < (1L << 28)) {
      xol_reloc_entry **rel = static_cast<xol_reloc_entry **>(malloc(static_cast<size_t>(rn)));
      if (rel)
        t->read_dynrelocs(d, rel, dsyms);
      free(rel);
    }
    asymbol *synth = nullptr;
    if (t->synthetic_symbols(d, 0, nullptr, dcount, dsyms, &synth) >= 0)
      free(synth);
  }
  t->print_file_private(d, sink());
  free(dsyms);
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
  static const uint32_t kFlags[] = {0u, XF_DECOMPRESS_DEBUG};
  for (uint32_t flags : kFlags) {
    Input in{data, size};
    xol *d = xol_fuzz::open_memory("fuzz.o", nullptr, &in);
    if (!d)
      return 0;
    d->file_flags |= flags;
    if (xol_check_format(d, xol_object)) {
      read_everything(d);
    } else if (xol_check_format(d, xol_core)) {
      read_everything(d);
      xol_core_file_failing_command(d);
      xol_core_file_failing_signal(d);
      xol_core_file_pid(d);
    }
    xol_close(d);
  }
  return 0;
}
