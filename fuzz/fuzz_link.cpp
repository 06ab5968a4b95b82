// libFuzzer target: link one object held in memory into a raw binary
// output through the generic linker (symbols, commons, relocated contents,
// the final link), then read each section through the simple relocated
// reader, and merge its mergeable and stabs sections.
//
//   cmake -DXOL_FUZZ=ON -DXOL_SANITIZE=ON ...; ninja fuzz_link
//   ./fuzz/fuzz_link -max_total_time=300 corpus/
// Seeds: relocatable objects (clang -c), e.g. those of the ELF seeds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <utility>
#include <vector>

#include "core/xol.h"
#include "fuzz/link-callbacks.h"
#include "fuzz/memory-input.h"

namespace {

using xol_fuzz::Input;

// Runs one in-memory object through four passes over the same descriptor: relocated section reads,
// a link into a raw binary, section merging and stabs editing. A pass that fails just ends, and
// the next one still runs. The link pass stores placement in the input's own sections, so it has
// to clear that state before merging and stabs editing use them. The size limit here, 16 MiB,
// keeps sections with huge claimed sizes from being processed.
constexpr xol_size_type kMaxSize = 1u << 24;

void link_into_binary(xol *in) {
  xol *out = xol_openw("/dev/null", "binary");
  if (!out)
    return;
  if (!xol_set_format(out, xol_object)) {
    xol_close(out);
    return;
  }
  xol_link_context info{};
  info.callback_table = &xol_fuzz::quiet_callbacks;
  info.output_file = out;
  info.first_input = in;
  // The input list has one element, so its tail is that element's own link_next field, reset below
  // once the link is over.
  info.input_tail = reinterpret_cast<xol **>(&in->link_next);
  info.link_table = out->target->new_link_table(out);
  bool ok = info.link_table && _xol_generic_link_add_symbols(in, &info);

  // Commons in symbol order.
  for (uint32_t i = 0; ok && i < in->symbol_count; i++) {
    asymbol *s = in->output_symbols[i];
    if (!s || !s->section || !(s->section->flags & SF_IS_COMMON))
      continue;
    xol_link_entry *h = xol_link_hash_lookup(info.link_table, s->name, false, false, true);
    // The table entry decides, not the symbol: a name whose entry is no longer common is left as
    // it is.
    if (h && h->kind == link_hash_common)
      xol_generic_define_common_symbol(out, &info, h);
  }

  // Every allocated section in one output section, in order.
  asection *o = ok ? xol_make_section(out, ".all") : nullptr;
  xol_vma at = 0;
  uint32_t flags = SF_ALLOC | SF_LOAD;
  for (asection *s = in->first_section; o && s; s = s->next) {
    if (!(s->flags & SF_ALLOC) || s->size > kMaxSize || at > kMaxSize)
      continue;
    unsigned p = s->align_power > 12 ? 12 : s->align_power;
    // Rounds up to the section's alignment: with p = 2, offset 5 becomes (5 + 3) & ~3 = 8. The cap
    // of 12 limits alignment to 4096 bytes. As both size and offset are checked against kMaxSize
    // first, the total stays within 32 MiB.
    at = (at + (xol_vma(1) << p) - 1) & ~((xol_vma(1) << p) - 1);
    s->out_section = o;
    s->out_offset = at;
    // A section without contents still takes up address space in the layout but gets no copy
    // order.
    if (s->flags & SF_HAS_CONTENTS) {
      xol_link_order *lo = xol_new_link_order(out, o);
      if (!lo)
        break;
      lo->kind = link_order_section_copy;
      lo->offset = at;
      lo->size = s->size;
      lo->u.section = s;
      flags |= SF_HAS_CONTENTS;
    }
    at += s->size;
  }
  if (o) {
    xol_set_section_flags(o, flags);
    xol_set_section_size(o, at);
    out->target->link_final(out, &info);
  }
  // These pointers lead into the output descriptor, which is about to be closed, while the input
  // lives on for the later passes.
  for (asection *s = in->first_section; s; s = s->next) {
    s->out_section = nullptr;
    s->out_offset = 0;
  }
  in->link_next = nullptr;
  xol_close(out);
}

void read_relocated(xol *in) {
  for (asection *s = in->first_section; s; s = s->next) {
    if (s->size > kMaxSize || !(s->flags & SF_HAS_CONTENTS))
      continue;
    unsigned char *c = xol_simple_get_relocated_section_contents(in, s, nullptr, nullptr);
    free(c);
  }
}

void merge(xol *in) {
  merge_group *groups = nullptr;
  std::vector<std::pair<asection *, merge_section_info *>> registered;
  for (asection *s = in->first_section; s; s = s->next) {
    if (!(s->flags & SF_MERGE) || s->size > kMaxSize)
      continue;
    merge_section_info *info = nullptr;
    // Success alone is not enough: info can still be null, and the offset queries below need a
    // record.
    if (_xol_add_merge_section(in, &groups, s, &info) && info)
      registered.push_back({s, info});
  }
  if (groups && _xol_merge_sections(in, nullptr, groups, nullptr))
    for (auto &[s, info] : registered)
      for (xol_vma x = 0; x <= s->raw_size + 1 && x < 4096; x += 3) {
        // The lookup takes the section by address and may change it; a copy keeps the registered
        // entry intact.
        asection *t = s;
        _xol_merged_section_offset(in, &t, info, x);
      }
  _xol_merge_sections_free(groups);
}

void stabs(xol *in) {
  asection *stab = xol_get_section_by_name(in, ".stab");
  asection *str = xol_get_section_by_name(in, ".stabstr");
  if (!stab || !str || stab->size > kMaxSize)
    return;
  stab_link_state state{};
  stab_section_edits *edits = nullptr;
  if (_xol_link_section_stabs(in, &state, stab, str, &edits, nullptr) && edits) {
    // Marks entries 0, 3, 6 and so on (offsets 0, 36, 72) as discarded, so the offset queries meet
    // both kept and dropped 12-byte entries.
    _xol_discard_section_stabs(
        in, stab, edits, [](xol_vma off, void *) { return (off / 12) % 3 == 0; }, nullptr);
    for (xol_vma x = 0; x < stab->raw_size; x += 12)
      _xol_stab_section_offset(stab, edits, x);
  }
  _xol_write_stab_strings(in, &state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The fuzzer calls this function repeatedly in one process, so the static initialiser does the
  // library setup once.
  static bool init = [] {
    xol_init();
    xol_set_error_handler(xol_fuzz::quiet);
    xol_set_assert_handler([](const char *, const char *, const char *, int) {});
    return true;
  }();
  (void)init;
  Input in{data, size};
  xol *d = xol_fuzz::open_memory("input.o", nullptr, &in);
  if (!d)
    return 0;
  if (xol_check_format(d, xol_object)) {
    read_relocated(d);
    link_into_binary(d);
    merge(d);
    stabs(d);
  }
  xol_close(d);
  return 0;
}
