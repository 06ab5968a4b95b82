// The discard step for .eh_frame (parse what garbage collection has not,
// drop the FDEs of dropped code, close the gaps) and .eh_frame_hdr: its
// sizing, which gives the output a PT_GNU_EH_FRAME, and its writing, with
// the search table sorted by start address.
#include <algorithm>
#include <cstring>
#include <vector>

#include "elflink/elf-eh-frame.h"
#include "elflink/elf-link-private.h"

using namespace elflink;

namespace {

constexpr uint32_t kHdrFlags = SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_READONLY | SF_DATA;

bool is_eh_frame(const asection *s) { return strcmp(s->name, ".eh_frame") == 0; }

bool linked_object(xol *in) {
  return xol_is_elf(in) && in->format == xol_object && !elf_is_dynamic_input(in);
}

void put32(unsigned char *p, bool big, uint64_t v) {
  for (unsigned i = 0; i < 4; i++)
    p[i] = static_cast<unsigned char>(v >> (big ? (3 - i) * 8 : i * 8));
}

}  // namespace

namespace elflink {

// Makes the .eh_frame_hdr section once, when the link wants one; the table
// is wanted until some .eh_frame fails to parse.
void begin_eh_frame_editing(xol_link_context *info) {
  eh_frame_hdr_state &hs = elf_hash_table(info)->eh_frame_hdr;
  if (hs.hdr_section || info->eh_frame_hdr_kind != 1 || xol_link_relocatable(info))
    return;
  hs.hdr_section = make_linker_section(info, ".eh_frame_hdr", kHdrFlags, 2);
  hs.table = hs.hdr_section != nullptr;
}

// Parses one input's .eh_frame sections that are not parsed yet.
void parse_eh_frames(xol_link_context *info, xol *in, const reloc_cookie *symbols) {
  for (asection *s = in->first_section; s; s = s->next) {
    if (!is_eh_frame(s) || s->info_kind != SEC_INFO_NONE || (s->flags & SF_EXCLUDE) ||
        discarded_section(s))
      continue;
    if (symbols) {
      // The input's symbols are read already: only the relocations.
      reloc_cookie cookie = *symbols;
      cookie.rels = s->reloc_count
                        ? _xol_elf_link_read_relocs(in, s, nullptr, nullptr, true)
                        : nullptr;
      if (s->reloc_count && !cookie.rels)
        break;
      cookie.rel = cookie.rels;
      cookie.relend = cookie.rels ? cookie.rels + s->reloc_count : nullptr;
      _xol_elf_parse_eh_frame(in, info, s, &cookie);
      continue;
    }
    reloc_cookie cookie;
    if (!init_reloc_cookie_for_section(&cookie, info, s))
      break;
    _xol_elf_parse_eh_frame(in, info, s, &cookie);
    fini_reloc_cookie(&cookie, in, s);
  }
}

// The input .eh_frame section whose kept terminator ends the output, or
// null; *after_owner tells whether .eh_frame data of a later input than
// OWNER is placed after OWNER's sections.
asection *terminator_holder(xol_link_context *info, xol *owner, bool *after_owner) {
  asection *holder = nullptr;
  bool past = false;
  *after_owner = false;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!linked_object(in))
      continue;
    for (asection *s = in->first_section; s; s = s->next) {
      if (!is_eh_frame(s) || (s->flags & SF_EXCLUDE) || discarded_section(s) || s->size == 0)
        continue;
      if (past)
        *after_owner = true;
      eh_frame_section_record *rec = eh_frame_record(s);
      if (!rec)
        continue;
      const eh_frame_entry_record &last = rec->entry[rec->count - 1];
      if (last.is_terminator && !last.removed)
        holder = s;
    }
    if (in == owner)
      past = true;
  }
  return holder;
}

bool add_linker_eh_frame(xol *out, xol_link_context *info, asection *sec) {
  if (sec->info_kind != SEC_INFO_NONE || xol_link_relocatable(info))
    return true;
  reloc_cookie cookie;
  if (!init_reloc_cookie_for_section(&cookie, info, sec))
    return false;
  _xol_elf_parse_eh_frame(sec->owner, info, sec, &cookie);
  fini_reloc_cookie(&cookie, sec->owner, sec);
  if (!eh_frame_record(sec))
    return true;   // reported; the section goes out as it is
  // Sections are placed in input order: a section made in the first input
  // after the inputs' editing follows every other .eh_frame of that input.
  bool after = false;
  asection *holder = terminator_holder(info, sec->owner, &after);
  bool last = !after;
  if (last && holder && holder != sec) {
    eh_frame_section_record *hr = eh_frame_record(holder);
    hr->entry[hr->count - 1].removed = true;
    layout_eh_frame(holder);
  }
  elf_link_hash_table *t = elf_hash_table(info);
  void *cies = t->eh_frame_hdr.cie_map;
  t->eh_frame_hdr.cie_map = nullptr;
  _xol_elf_discard_section_eh_frame(sec->owner, info, sec, last);
  t->eh_frame_hdr.cie_map = cies;
  if (t->eh_frame_hdr.hdr_section)
    _xol_elf_discard_section_eh_frame_hdr(out, info);
  return true;
}

}  // namespace elflink

extern "C" {

bool _xol_elf_eh_frame_present(xol_link_context *info) {
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!linked_object(in))
      continue;
    for (asection *s = in->first_section; s; s = s->next)
      if (is_eh_frame(s) && !(s->flags & (SF_EXCLUDE | SF_LINKER_CREATED)) &&
          !discarded_section(s) && (s->raw_size ? s->raw_size : s->size) > 8)
        return true;
  }
  return false;
}

bool xol_elf_discard_info(xol *out, xol_link_context *info) {
  if (!is_elf_hash_table(info->link_table) || xol_link_relocatable(info))
    return true;
  elf_link_hash_table *t = elf_hash_table(info);
  begin_eh_frame_editing(info);
  std::vector<asection *> frames;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!linked_object(in))
      continue;
    parse_eh_frames(info, in);
    for (asection *s = in->first_section; s; s = s->next) {
      if (!is_eh_frame(s) || (s->flags & SF_EXCLUDE) || discarded_section(s))
        continue;
      if (s->size)
        frames.push_back(s);
      else if (s->align_power > 2)
        s->align_power = 2;   // an empty marker section must not leave a gap
    }
  }
  // Whether there is unwinding information is judged on the inputs as
  // they came (more than a terminator), before the FDEs of dropped code go.
  bool present = false;
  eh_cie_map cies;
  t->eh_frame_hdr.cie_map = &cies;
  for (size_t i = 0; i < frames.size(); i++) {
    if (frames[i]->size > 8)
      present = true;
    _xol_elf_discard_section_eh_frame(frames[i]->owner, info, frames[i], i + 1 == frames.size());
  }
  t->eh_frame_hdr.cie_map = nullptr;
  asection *hdr = t->eh_frame_hdr.hdr_section;
  if (hdr && !present) {
    hdr->flags |= SF_EXCLUDE;
    t->eh_frame_hdr.hdr_section = nullptr;
    t->eh_frame_hdr.table = false;
    return true;
  }
  if (hdr)
    _xol_elf_discard_section_eh_frame_hdr(out, info);
  return true;
}

bool _xol_elf_discard_section_eh_frame_hdr(xol *out, xol_link_context *info) {
  eh_frame_hdr_state &hs = elf_hash_table(info)->eh_frame_hdr;
  asection *hdr = hs.hdr_section;
  if (!hdr)
    return false;
  // No FDE kept: the header alone, without an empty table.
  hdr->size = hs.table && hs.fde_count ? 12 + 8 * uint64_t(hs.fde_count) : 8;
  if (elf_tdata(out) && elf_tdata(out)->output_part)
    elf_tdata(out)->output_part->eh_frame_hdr_section = hdr;
  return true;
}

bool _xol_elf_write_section_eh_frame_hdr(xol *out, xol_link_context *info) {
  eh_frame_hdr_state &hs = elf_hash_table(info)->eh_frame_hdr;
  auto *table = static_cast<std::vector<eh_frame_hdr_entry> *>(hs.array);
  hs.array = nullptr;
  asection *hdr = hs.hdr_section;
  if (!hdr || !hdr->contents || hdr->size < 8 || !hdr->out_section) {
    delete table;
    return true;
  }
  bool big = out->target->data_order == XOL_ENDIAN_BIG;
  unsigned char *p = hdr->contents;
  memset(p, 0, hdr->size);
  uint64_t at = hdr->out_section->vma + hdr->out_offset;
  asection *eh = xol_get_section_by_name(out, ".eh_frame");
  if (!eh) {
    delete table;
    return false;
  }
  p[0] = 1;
  p[1] = 0x1b;
  put32(p + 4, big, eh->vma - (at + 4));
  bool with_table = hs.table && hs.fde_count && table && table->size() == hs.fde_count &&
                    hdr->size == 12 + 8 * uint64_t(hs.fde_count);
  bool ok = true;
  if (with_table) {
    std::sort(table->begin(), table->end(),
              [](const eh_frame_hdr_entry &a, const eh_frame_hdr_entry &b) {
                return a.start != b.start ? a.start < b.start : a.range < b.range;
              });
    p[2] = 0x03;
    p[3] = 0x3b;
    put32(p + 8, big, hs.fde_count);
    bool overflow = false, overlap = false;
    for (size_t i = 0; i < table->size(); i++) {
      const eh_frame_hdr_entry &e = (*table)[i];
      int64_t a = int64_t(e.start - at), f = int64_t(e.fde - at);
      if (output_is_64(out) && (a != int32_t(a) || f != int32_t(f)))
        overflow = true;
      if (i && e.start < (*table)[i - 1].start + (*table)[i - 1].range)
        overlap = true;
      put32(p + 12 + 8 * i, big, uint64_t(a));
      put32(p + 16 + 8 * i, big, uint64_t(f));
    }
    if (overflow)
      _xol_error_handler(_(".eh_frame_hdr entry overflow"));
    if (overlap)
      _xol_error_handler(_(".eh_frame_hdr refers to overlapping FDEs"));
    if (overflow || overlap) {
      xol_set_error(xol_error_bad_value);
      ok = false;
    }
  } else {
    p[2] = 0xff;
    p[3] = 0xff;
  }
  delete table;
  return ok;
}

}  // extern "C"
