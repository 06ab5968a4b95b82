// libFuzzer target: recognise a BPF object held in memory and run the BPF
// relocation step over every section with REL records, in a final and in a
// relocatable link, each section placed at its own address (or discarded).  The records
// are the file's own, so offsets, types and symbol indexes are whatever the
// input says; the input's symbols are first added to a link table, so that
// records naming global symbols reach their link entries.
//
//   ninja fuzz_bpf_relocate
//   ./fuzz/fuzz_bpf_relocate -max_total_time=300 corpus/
// Seeds: BPF objects from tests/fixtures/elf/make-fuzz-seeds.sh.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "elflink/elf-link.h"
#include "fuzz/memory-input.h"

namespace {

using xol_fuzz::Input;

void ignore_warning(xol_link_context *, const char *, const char *, xol *, asection *, xol_vma) {}
void ignore_undefined(xol_link_context *, const char *, xol *, asection *, xol_vma, bool) {}
void ignore_overflow(xol_link_context *, xol_link_entry *, const char *, const char *, xol_vma,
                     xol *, asection *, xol_vma) {}
void ignore_multiple(xol_link_context *, xol_link_entry *, xol *, asection *, xol_vma) {}
void ignore_common(xol_link_context *, xol_link_entry *, xol *, int, xol_vma) {}
void ignore_print(const char *, ...) {}

// Where the link table's output would be written; it never is.
std::string output_path() {
  static std::string path = [] {
    char dir[] = "/tmp/xol-fuzz-bpf-XXXXXX";
    return mkdtemp(dir) ? std::string(dir) + "/out" : std::string();
  }();
  return path;
}

// Adds D's symbols to a new link table of an output of D's target, so that
// D's global symbols have link entries; the output (null when none could
// be made) owns the table.
xol *add_symbols(xol *d, const xol_linker_callbacks *cb) {
  std::string path = output_path();
  if (path.empty())
    return nullptr;
  xol *out = xol_openw(path.c_str(), d->target->target_name);
  if (!out || !xol_set_format(out, xol_object)) {
    if (out)
      xol_close_all_done(out);
    return nullptr;
  }
  xol_link_context info{};
  info.output_kind = XOL_OUTPUT_PDE;
  info.callback_table = cb;
  info.output_file = out;
  info.first_input = d;
  d->link_next = nullptr;
  info.link_table = out->target->new_link_table(out);
  if (info.link_table)
    d->target->add_link_symbols(d, &info);
  return out;
}

void relocate_all(xol *d, const Input &in) {
  elf_private_data *t = elf_private(d);
  elf_host_shdr *symhdr = &t->symbol_table_header;
  const uint64_t entsize = elf_class_sizes(d)->rel_entry_size;
  if (symhdr->entsize == 0 || symhdr->info > symhdr->size / symhdr->entsize ||
      symhdr->info > 4096)
    return;
  std::vector<elf_host_sym> locals(symhdr->info + 1);
  if (symhdr->info &&
      !xol_elf_get_elf_syms(d, symhdr, symhdr->info, 0, locals.data(), nullptr, nullptr))
    return;
  std::vector<asection *> local_secs(symhdr->info + 1, nullptr);
  for (uint64_t i = 0; i < symhdr->info; i++) {
    uint32_t shndx = locals[i].shndx;
    local_secs[i] = shndx == SHN_HOST_ABS ? xol_abs_section_ptr
                                          : xol_section_from_elf_index(d, shndx);
  }
  // Every third section is discarded, so that symbols in it take that path.
  xol_vma place = 0x1000;
  unsigned n = 0;
  for (asection *s = d->first_section; s; s = s->next, n++) {
    s->out_section = n % 3 == 2 ? xol_abs_section_ptr : s;
    s->out_offset = 0;
    s->vma = place;
    place += (s->size + 0xfff) & ~uint64_t(0xfff);
  }

  xol_linker_callbacks cb{};
  cb.warning = ignore_warning;
  cb.undefined_symbol = ignore_undefined;
  cb.reloc_overflow = ignore_overflow;
  cb.multiple_definition = ignore_multiple;
  cb.common_symbol_merge = ignore_common;
  cb.einfo = ignore_print;
  cb.info_message = ignore_print;
  cb.map_message = ignore_print;
  xol *out = add_symbols(d, &cb);
  auto *be = static_cast<const elf_backend_table *>(d->target->backend_table);
  for (asection *s = d->first_section; s; s = s->next) {
    if (xol_is_abs_section(s->out_section))
      continue;
    elf_private_section_data *esd = elf_section_private(s);
    elf_host_shdr *rh = esd ? esd->rel.header : nullptr;
    if (!rh || rh->entsize != entsize || rh->offset > in.size || rh->size > in.size - rh->offset ||
        s->size > (1u << 20))
      continue;
    uint64_t count = rh->size / entsize;
    unsigned char *contents = nullptr;
    if (!xol_malloc_and_get_section(d, s, &contents))
      continue;
    for (unsigned kind : {XOL_OUTPUT_PDE, XOL_OUTPUT_RELOCATABLE}) {
      std::vector<elf_host_rela> rels(count + 1);
      for (uint64_t i = 0; i < count; i++)
        elf_class_sizes(d)->swap_reloc_in(d, in.data + rh->offset + i * entsize, &rels[i]);
      xol_link_context info{};
      info.callback_table = &cb;
      info.output_kind = kind;
      info.unresolved_in_objects = 2;
      uint32_t saved = s->reloc_count;
      s->reloc_count = static_cast<uint32_t>(count);
      be->relocate_section(d, &info, d, s, contents, rels.data(), locals.data(),
                           local_secs.data());
      s->reloc_count = saved;
    }
    free(contents);
  }
  elf_private(d)->global_symbol_entries = nullptr;
  if (out)
    xol_close_all_done(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool init = [] {
    xol_init();
    xol_set_error_handler(xol_fuzz::quiet);
    return true;
  }();
  (void)init;
  Input in{data, size};
  xol *d = xol_fuzz::open_memory("fuzz.o", nullptr, &in);
  if (!d)
    return 0;
  if (xol_check_format(d, xol_object) &&
      (d->target == &bpf_elf64_le_vec || d->target == &bpf_elf64_be_vec))
    relocate_all(d, in);
  xol_close(d);
  return 0;
}
