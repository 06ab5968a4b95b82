// libFuzzer target: link one PE/COFF object held in memory into an x86-64
// or i386 PE image through the COFF linker: COMDAT decisions, symbols,
// section garbage collection (on every other input), placement of every
// kept section, the final link with its postscript (import directory, TLS,
// .pdata, resources) and the image writer.
//
//   cmake -DXOL_FUZZ=ON -DXOL_SANITIZE=ON ...; ninja fuzz_pe_link
//   ./fuzz/fuzz_pe_link -max_total_time=300 corpus/
// Seeds: tests/coff/make-fuzz-seeds.sh writes a small corpus (the objects).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "coff/xol-cofflink.h"
#include "core/xol.h"
#include "fuzz/link-callbacks.h"
#include "fuzz/memory-input.h"

namespace {

using xol_fuzz::Input;

constexpr xol_size_type kMaxSize = 1u << 24;

// The output section for input section S: code, writable data, read-only
// data, or resources.
const char *output_name(const asection *s) {
  if (!strncmp(s->name, ".rsrc", 5))
    return ".rsrc";
  if (!strncmp(s->name, ".pdata", 6))
    return ".pdata";
  if (s->flags & SF_CODE)
    return ".text";
  return (s->flags & SF_READONLY) ? ".rdata" : ".data";
}

void link_into_image(xol *in, bool gc) {
  const bool x64 = strstr(in->target->target_name, "x86-64") != nullptr;
  xol *out = xol_openw("/dev/null", x64 ? "pei-x86-64" : "pei-i386");
  if (!out)
    return;
  if (!xol_set_format(out, xol_object)) {
    xol_close(out);
    return;
  }
  xol_set_file_flags(out, XF_EXECUTABLE | XF_DEMAND_PAGED);
  xol_pe_link_settings ps{};
  ps.image_base = x64 ? 0x140000000ull : 0x400000u;
  ps.section_alignment = 0x1000;
  ps.file_alignment = 0x200;
  ps.subsystem = 3;
  ps.dll_characteristics = 0x140;
  xol_pe_set_link_settings(out, &ps);
  xol_link_context info{};
  info.callback_table = &xol_fuzz::quiet_callbacks;
  info.output_file = out;
  info.first_input = in;
  info.input_tail = reinterpret_cast<xol **>(&in->link_next);
  info.discard_mode = 1;
  info.link_table = out->target->new_link_table(out);
  xol_gc_root root{nullptr, x64 ? "start" : "_start"};
  bool ok = info.link_table != nullptr;
  if (ok) {
    for (asection *s = in->first_section; s; s = s->next)
      out->target->handle_duplicate_section(in, s, &info);
    ok = in->target->add_link_symbols(in, &info);
  }
  if (ok && gc) {
    info.gc_root_symbols = &root;
    ok = out->target->collect_garbage(out, &info);
    info.gc_root_symbols = nullptr;
  }

  // Each kept section in the output section of its kind, one after
  // another from a page above the image base.
  static const char *const names[] = {".text", ".rdata", ".data", ".pdata", ".rsrc"};
  xol_vma address = ps.image_base + 0x1000;
  for (const char *name : names) {
    if (!ok)
      break;
    asection *o = nullptr;
    xol_vma at = 0;
    uint32_t flags = SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_DATA;
    for (asection *s = in->first_section; s; s = s->next) {
      if (s->out_section || !(s->flags & SF_ALLOC) || (s->flags & SF_EXCLUDE) ||
          !(s->flags & SF_HAS_CONTENTS) || s->size > kMaxSize || at > kMaxSize ||
          strcmp(output_name(s), name) != 0)
        continue;
      if (!o && !(o = xol_make_section(out, name)))
        break;
      unsigned p = s->align_power > 12 ? 12 : s->align_power;
      at = (at + (xol_vma(1) << p) - 1) & ~((xol_vma(1) << p) - 1);
      s->out_section = o;
      s->out_offset = at;
      xol_link_order *lo = xol_new_link_order(out, o);
      if (!lo)
        break;
      lo->kind = link_order_section_copy;
      lo->offset = at;
      lo->size = s->size;
      lo->u.section = s;
      if (s->flags & SF_CODE)
        flags |= SF_CODE;
      at += s->size;
    }
    if (!o)
      continue;
    o->vma = o->lma = address;
    xol_set_section_flags(o, flags);
    xol_set_section_size(o, at);
    address += (at + 0xfff) & ~xol_vma(0xfff);
    address += 0x1000;
  }
  for (asection *s = in->first_section; s; s = s->next)
    if (!s->out_section)
      s->out_section = xol_abs_section_ptr;
  if (ok)
    out->target->link_final(out, &info);
  for (asection *s = in->first_section; s; s = s->next) {
    s->out_section = nullptr;
    s->out_offset = 0;
  }
  in->link_next = nullptr;
  // A write that fails leaves the descriptor open.
  if (!xol_close(out))
    xol_close_all_done(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool init = [] {
    xol_init();
    xol_set_error_handler(xol_fuzz::quiet);
    xol_set_assert_handler([](const char *, const char *, const char *, int) {});
    return true;
  }();
  (void)init;
  if (!xol_section_already_linked_table_init())
    return 0;
  Input in{data, size};
  xol *d = xol_fuzz::open_memory("input.o", "pe-x86-64", &in);
  if (d && xol_check_format(d, xol_object) && d->target->file_flavour == xol_target_coff_flavour)
    link_into_image(d, size & 1);
  if (d)
    xol_close(d);
  xol_section_already_linked_table_free();
  return 0;
}
