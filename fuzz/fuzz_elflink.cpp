// libFuzzer target: link a mutated x86-64 object held in memory against a
// fixed object (made once through the library's writer) into a shared
// object: adding symbols, sizing the dynamic sections, a simple placement
// (one output section per input section name), the final link and the
// write.  Every failure must be an orderly one.
//
//   ninja fuzz_elflink
//   ./fuzz/fuzz_elflink -max_total_time=300 corpus/
// Seeds: x86-64 objects from tests/fixtures/elf/make-fuzz-seeds.sh.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "elf-x86/xol-elf-x86.h"
#include "elflink/elf-link.h"
#include "fuzz/memory-input.h"

namespace {

using xol_fuzz::Input;

void no_warning(xol_link_context *, const char *, const char *, xol *, asection *, xol_vma) {}
void no_undefined(xol_link_context *, const char *, xol *, asection *, xol_vma, bool) {}
void no_overflow(xol_link_context *, xol_link_entry *, const char *, const char *, xol_vma, xol *,
                 asection *, xol_vma) {}
void no_multiple(xol_link_context *, xol_link_entry *, xol *, asection *, xol_vma) {}
void no_common(xol_link_context *, xol_link_entry *, xol *, int, xol_vma) {}
bool include_member(xol_link_context *, xol *, const char *, xol **r) {
  *r = nullptr;
  return false;
}
void no_print(const char *, ...) {}

std::string fixed_path, out_path;

// A fixed object: `fixed_fn' in .text and `fixed_data' in .data.
bool make_fixed() {
  char dir[] = "/tmp/xol-fuzz-elflink-XXXXXX";
  if (!mkdtemp(dir))
    return false;
  fixed_path = std::string(dir) + "/fixed.o";
  out_path = std::string(dir) + "/out.so";
  xol *d = xol_openw(fixed_path.c_str(), "elf64-x86-64");
  if (!d || !xol_set_format(d, xol_object))
    return false;
  asection *text = xol_make_section_with_flags(
      d, ".text", SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_CODE | SF_READONLY);
  asection *data = xol_make_section_with_flags(d, ".data",
                                               SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_DATA);
  if (!text || !data)
    return false;
  static const unsigned char ret[16] = {0xb8, 1, 0, 0, 0, 0xc3};
  static const unsigned char zeros[16] = {};
  xol_set_section_size(text, sizeof ret);
  xol_set_section_size(data, sizeof zeros);
  asymbol *f = d->target->new_symbol(d);
  asymbol *v = d->target->new_symbol(d);
  f->name = "fixed_fn";
  f->section = text;
  f->flags = SYF_GLOBAL | SYF_FUNCTION;
  v->name = "fixed_data";
  v->section = data;
  v->flags = SYF_GLOBAL | SYF_OBJECT;
  static asymbol *syms[3];
  syms[0] = f;
  syms[1] = v;
  syms[2] = nullptr;
  if (!xol_set_symtab(d, syms, 2) || !xol_set_section_contents(d, text, ret, 0, sizeof ret) ||
      !xol_set_section_contents(d, data, zeros, 0, sizeof zeros))
    return false;
  return xol_close(d);
}

void place(xol *out, xol_link_context *info) {
  xol_vma address = 0x1000;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next))
    for (asection *s = in->first_section; s; s = s->next) {
      if (!(s->flags & SF_ALLOC) || (s->flags & SF_EXCLUDE) || s->out_section)
        continue;
      asection *o = xol_get_section_by_name(out, s->name);
      if (!o) {
        o = xol_make_section_with_flags(out, s->name, s->flags & ~SF_LINKER_CREATED);
        if (!o)
          return;
      }
      xol_vma a = xol_vma(1) << (s->align_power < 16 ? s->align_power : 16);
      xol_vma at = (o->size + a - 1) & ~(a - 1);
      s->out_section = o;
      s->out_offset = at;
      o->size = at + s->size;
    }
  for (asection *o = out->first_section; o; o = o->next) {
    o->vma = o->lma = address;
    address += (o->size + 0xfff) & ~xol_vma(0xfff);
  }
}

// Closes D; a descriptor whose write fails is dropped unwritten.
void drop(xol *d) {
  if (d && !xol_close(d))
    xol_close_all_done(d);
}

void link_once(const Input &mutated) {
  Input in = mutated;
  xol *m = xol_fuzz::open_memory("mutated.o", "elf64-x86-64", &in);
  xol *fixed = xol_openr(fixed_path.c_str(), "elf64-x86-64");
  xol *out = xol_openw(out_path.c_str(), "elf64-x86-64");
  if (!m || !fixed || !out || !xol_check_format(m, xol_object) ||
      !xol_check_format(fixed, xol_object) || !xol_set_format(out, xol_object)) {
    drop(m);
    drop(fixed);
    drop(out);
    return;
  }
  xol_linker_callbacks cb{};
  cb.include_archive_member = include_member;
  cb.multiple_definition = no_multiple;
  cb.common_symbol_merge = no_common;
  cb.warning = no_warning;
  cb.undefined_symbol = no_undefined;
  cb.reloc_overflow = no_overflow;
  cb.einfo = no_print;
  cb.info_message = no_print;
  cb.map_message = no_print;
  xol_link_context info{};
  info.output_kind = XOL_OUTPUT_SHARED;
  info.callback_table = &cb;
  info.output_file = out;
  info.emit_sysv_hash = 1;
  info.emit_gnu_hash_section = 1;
  info.input_tail = &info.first_input;
  info.eh_frame_hdr_kind = 1;
  m->link_next = fixed;
  fixed->link_next = nullptr;
  info.first_input = m;
  info.link_table = out->target->new_link_table(out);
  bool ok = info.link_table && m->target->add_link_symbols(m, &info) &&
            fixed->target->add_link_symbols(fixed, &info);
  // The target's setup, then the relocation scan of both inputs.
  if (ok)
    elf_x86_64_link_setup_gnu_properties(&info);
  ok = ok && xol_link_check_relocs(m, &info) && xol_link_check_relocs(fixed, &info);
  // Garbage collection and .eh_frame editing read the mutated .eh_frame.
  static const char *root = "fixed_fn";
  xol_gc_root gc_root{nullptr, root};
  info.gc_root_symbols = &gc_root;
  ok = ok && out->target->collect_garbage(out, &info) && xol_elf_discard_info(out, &info) >= 0;
  asection *interp = nullptr;
  ok = ok && xol_elf_size_dynamic_sections(out, "out.so", nullptr, nullptr, nullptr, nullptr,
                                            nullptr, &info, &interp) &&
       xol_elf_size_dynsym_hash_dynstr(out, &info);
  if (ok) {
    place(out, &info);
    ok = out->target->link_final(out, &info);
  }
  // A failed link (or write) leaves the output open; drop it unwritten.
  if (!ok || !xol_close(out))
    xol_close_all_done(out);
  xol_close(fixed);
  xol_close(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    xol_init();
    xol_set_error_handler(xol_fuzz::quiet);
    return make_fixed();
  }();
  if (!ready)
    return 0;
  Input in{data, size};
  link_once(in);
  return 0;
}
