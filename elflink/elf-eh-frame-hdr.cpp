// .eh_frame_hdr: its sizing, stripping and writing, with the binary-search
// table of FDE start addresses, and the compact form, whose inputs bring
// ready-made .eh_frame_entry tables that are ordered, checked, closed with
// terminators and placed behind an 8-byte header.  Also the discard step,
// which edits every input .eh_frame for the kept code.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "elflink/elf-eh-frame.h"
#include "elflink/elf-link-private.h"

using namespace elflink;

namespace {

constexpr uint32_t kHdrFlags = SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_READONLY | SF_DATA;

bool object_input(const xol *in) {
  return xol_is_elf(in) && in->format == xol_object && elf_private(in) &&
         !(in->file_flags & XF_DYNAMIC);
}

// An input section that goes into the output .eh_frame; AS_THEY_CAME
// also takes one the editing emptied.
bool eh_frame_input(const asection *s, bool as_they_came = false) {
  return strcmp(s->name, ".eh_frame") == 0 &&
         (!(s->flags & SF_EXCLUDE) || (as_they_came && s->info_kind == SEC_INFO_EH_FRAME)) &&
         !discarded_section(s) && (s->raw_size ? s->raw_size : s->size) != 0;
}

// The input sections of the output .eh_frame in placement order: the
// section-copy link orders of the output section once the link editor has
// made them, until then the inputs' .eh_frame sections in link order.
template <typename F>
void for_each_eh_frame_input(xol_link_context *info, F fn, bool as_they_came = false) {
  asection *osec = info->output_file ? xol_get_section_by_name(info->output_file, ".eh_frame")
                                     : nullptr;
  if (osec && osec->order_head) {
    for (xol_link_order *p = osec->order_head; p; p = p->next)
      if (p->kind == link_order_section_copy && p->u.section &&
          eh_frame_input(p->u.section, as_they_came))
        if (!fn(p->u.section))
          return;
    return;
  }
  // An input's .eh_frame is found by name; only an input with more than
  // one is walked, for the order of its sections.
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!object_input(in))
      continue;
    asection *named = xol_get_section_by_name(in, ".eh_frame");
    if (!named)
      continue;
    if (!xol_get_next_section_by_name(nullptr, named)) {
      if (eh_frame_input(named, as_they_came) && !fn(named))
        return;
      continue;
    }
    for (asection *s = in->first_section; s; s = s->next)
      if (eh_frame_input(s, as_they_came) && !fn(s))
        return;
  }
}

// The table's order (true when P goes before Q): by start address, then by
// length; entries equal in both keep the order of the output .eh_frame.
bool vma_compare(const eh_frame_array_ent &p, const eh_frame_array_ent &q) {
  if (p.initial_loc != q.initial_loc)
    return p.initial_loc < q.initial_loc;
  return p.range < q.range;
}

// The first of A[FROM, TO) that is not below V, searched from FROM in
// steps that double: cheap where it is near.
size_t gallop_forward(const eh_frame_array_ent *a, size_t from, size_t to,
                      const eh_frame_array_ent &v) {
  if (from >= to || !vma_compare(a[from], v))
    return from;
  size_t off = 1;
  while (off < to - from && vma_compare(a[from + off], v))
    off *= 2;
  return std::lower_bound(a + from + off / 2 + 1, a + std::min(to, from + off), v, vma_compare) -
         a;
}

// The first of A[FROM, TO) above V (TO when none is), searched back from
// TO in steps that double.
size_t gallop_back(const eh_frame_array_ent *a, size_t from, size_t to,
                   const eh_frame_array_ent &v) {
  if (from >= to || !vma_compare(v, a[to - 1]))
    return to;
  size_t off = 1;
  while (off < to - from && vma_compare(v, a[to - 1 - off]))
    off *= 2;
  const size_t lower = off < to - from ? to - 1 - off : from;
  return std::upper_bound(a + lower, a + (to - 1 - off / 2), v, vma_compare) - a;
}

// Merges the adjacent sorted runs [LO, MID) and [MID, HI) of A stably,
// through BUF (room for the shorter of the two).  The entries at either end
// that are already where they belong stay; the shorter run goes aside, and
// the stretches of the longer one between its entries move as blocks.
void merge_runs(eh_frame_array_ent *a, size_t lo, size_t mid, size_t hi,
                eh_frame_array_ent *buf) {
  lo = std::upper_bound(a + lo, a + mid, a[mid], vma_compare) - a;
  hi = std::lower_bound(a + mid, a + hi, a[mid - 1], vma_compare) - a;
  if (lo == mid || mid == hi)
    return;
  if (mid - lo <= hi - mid) {
    // From the front: each entry of the left run goes behind the right
    // entries below it.
    const size_t left = mid - lo;
    memcpy(buf, a + lo, left * sizeof *a);
    size_t j = mid, out = lo;
    for (size_t i = 0; i < left; i++) {
      const size_t k = gallop_forward(a, j, hi, buf[i]);
      if (k - j > 4) {
        memmove(a + out, a + j, (k - j) * sizeof *a);
        out += k - j;
        j = k;
      }
      while (j < k)
        a[out++] = a[j++];
      a[out++] = buf[i];
    }
  } else {
    // From the back: each entry of the right run goes before the left
    // entries above it.
    const size_t right = hi - mid;
    memcpy(buf, a + mid, right * sizeof *a);
    size_t i = mid, out = hi;
    for (size_t j = right; j-- > 0;) {
      const size_t p = gallop_back(a, lo, i, buf[j]);
      if (i - p > 4) {
        out -= i - p;
        memmove(a + out, a + p, (i - p) * sizeof *a);
        i = p;
      }
      while (i > p)
        a[--out] = a[--i];
      a[--out] = buf[j];
    }
  }
}

}  // namespace

namespace elflink {

// The FDEs come in the order of the output .eh_frame, which mostly follows
// the code: the runs already in order are found in one pass and merged as
// they come, each with a neighbour of about its size (a stack of runs
// whose lengths shrink at least as fast as a Fibonacci sequence read
// downwards), so that a long run among short ones moves about once.
bool sort_eh_frame_table(eh_frame_array_ent *array, size_t n) {
  size_t first_fall = 1;
  while (first_fall < n && !vma_compare(array[first_fall], array[first_fall - 1]))
    first_fall++;
  if (first_fall >= n)
    return true;
  auto *buf = static_cast<eh_frame_array_ent *>(malloc((n / 2 + 1) * sizeof *array));
  if (!buf)
    return false;
  struct run {
    size_t start, len;
  };
  std::vector<run> stack;
  auto merge_at = [&](size_t k) {
    run &x = stack[k], &y = stack[k + 1];
    merge_runs(array, x.start, y.start, y.start + y.len, buf);
    x.len += y.len;
    stack.erase(stack.begin() + k + 1);
  };
  for (size_t start = 0, end = first_fall; start < n;) {
    stack.push_back({start, end - start});
    while (stack.size() > 1) {
      size_t k = stack.size() - 2;
      if ((k >= 1 && stack[k - 1].len <= stack[k].len + stack[k + 1].len) ||
          (k >= 2 && stack[k - 2].len <= stack[k - 1].len + stack[k].len)) {
        if (stack[k - 1].len < stack[k + 1].len)
          k--;
      } else if (stack[k].len > stack[k + 1].len) {
        break;
      }
      merge_at(k);
    }
    start = end;
    for (end = start + 1; end < n && !vma_compare(array[end], array[end - 1]);)
      end++;
  }
  while (stack.size() > 1)
    merge_at(stack.size() - 2);
  free(buf);
  return true;
}

}  // namespace elflink

namespace {


// Compact entries in the order of the code they describe.
int cmp_eh_frame_hdr(const void *a, const void *b) {
  auto *sa = *static_cast<asection *const *>(a);
  auto *sb = *static_cast<asection *const *>(b);
  auto *ta = static_cast<asection *>(elf_section_private(sa)->section_info);
  auto *tb = static_cast<asection *>(elf_section_private(sb)->section_info);
  xol_vma va = _xol_elf_output_address(ta), vb = _xol_elf_output_address(tb);
  return va < vb ? -1 : va > vb ? 1 : 0;
}

// The CIE table serves one editing pass; without an .eh_frame_hdr to size
// nothing else releases it.
void release_cie_table(eh_frame_hdr_state *hdr_info) {
  if (hdr_info->dwarf.cies) {
    htab_delete(hdr_info->dwarf.cies);
    hdr_info->dwarf.cies = nullptr;
  }
}

void forget_hdr(xol_link_context *info, eh_frame_hdr_state *hdr_info) {
  asection *sec = hdr_info->hdr_sec;
  xol *out = info->output_file;
  if (out && xol_is_elf(out) && elf_private(out) && elf_private(out)->output_part &&
      elf_private(out)->output_part->eh_frame_hdr_section == sec)
    elf_private(out)->output_part->eh_frame_hdr_section = nullptr;
  hdr_info->hdr_sec = nullptr;
}

// Every edited .eh_frame input followed by another non-empty one is padded
// to the output section's alignment, so that the placement leaves no gap
// that would read as a terminator; an empty one is left out.
void pad_eh_frame_inputs(xol_link_context *info) {
  std::vector<asection *> chain;
  unsigned align = 0;
  for_each_eh_frame_input(info, [&](asection *s) {
    chain.push_back(s);
    align = std::max(align, s->align_power);
    return true;
  });
  bool later = false;
  for (size_t i = chain.size(); i-- > 0;) {
    asection *s = chain[i];
    if (s->size == 0) {
      s->flags |= SF_EXCLUDE;
      continue;
    }
    if (later && s->info_kind == SEC_INFO_EH_FRAME) {
      uint64_t a = uint64_t(1) << align;
      s->size = (s->size + a - 1) & ~(a - 1);
    }
    later = true;
  }
  elf_link_table(info)->eh_frame_hdr.last_eh_frame_input = nullptr;
}

}  // namespace

namespace elflink {

void begin_eh_frame_editing(xol_link_context *info) {
  eh_frame_hdr_state &hs = elf_link_table(info)->eh_frame_hdr;
  if (hs.hdr_sec || info->eh_frame_hdr_kind == 0 || xol_link_relocatable(info))
    return;
  hs.hdr_sec = make_linker_section(info, ".eh_frame_hdr", kHdrFlags, 2);
  hs.dwarf.table = hs.hdr_sec && !hs.table_refused;
}

void refuse_eh_frame_hdr_table(xol_link_context *info) {
  eh_frame_hdr_state &hs = elf_link_table(info)->eh_frame_hdr;
  hs.dwarf.table = false;
  hs.table_refused = true;
}

bool eh_frame_input_follows(xol_link_context *info, const asection *sec) {
  eh_frame_hdr_state &hs = elf_link_table(info)->eh_frame_hdr;
  if (!hs.last_eh_frame_input)
    for_each_eh_frame_input(info, [&](asection *s) {
      hs.last_eh_frame_input = s;
      return true;
    });
  return hs.last_eh_frame_input && hs.last_eh_frame_input != sec;
}

bool add_linker_eh_frame(xol *out, xol_link_context *info, asection *sec) {
  if (sec->info_kind != SEC_INFO_NONE || xol_link_relocatable(info) ||
      !is_elf_link_table(info->link_table))
    return true;
  eh_frame_hdr_state &hs = elf_link_table(info)->eh_frame_hdr;
  asection *previous_last = nullptr;
  for_each_eh_frame_input(info, [&](asection *s) {
    if (s != sec)
      previous_last = s;
    return true;
  });
  hs.last_eh_frame_input = nullptr;   // the chain has grown
  reloc_cookie cookie;
  if (!init_reloc_cookie_for_section(&cookie, info, sec))
    return false;
  _xol_elf_parse_eh_frame(sec->owner, info, sec, &cookie);
  bool ok = true;
  if (eh_frame_record(sec)) {
    _xol_elf_discard_section_eh_frame(sec->owner, info, sec, xol_elf_reloc_symbol_deleted_p,
                                      &cookie);
    // Placed last, it takes the terminator over from the section that
    // held it.
    if (!eh_frame_input_follows(info, sec) && previous_last && eh_frame_record(previous_last)) {
      reloc_cookie pc;
      if (init_reloc_cookie_for_section(&pc, info, previous_last)) {
        _xol_elf_discard_section_eh_frame(previous_last->owner, info, previous_last,
                                          xol_elf_reloc_symbol_deleted_p, &pc);
        fini_reloc_cookie(&pc, previous_last->owner, previous_last);
      }
    }
    pad_eh_frame_inputs(info);
    if (hs.hdr_sec)
      _xol_elf_discard_section_eh_frame_hdr(out, info);
    release_cie_table(&hs);
  }
  fini_reloc_cookie(&cookie, sec->owner, sec);
  return ok;
}

}  // namespace elflink

extern "C" {

/* ------------------------------------------------------------------ */
/* The discard step.                                                    */

int xol_elf_discard_info(xol *out, xol_link_context *info) {
  if (!is_elf_link_table(info->link_table) || info->traditional_output)
    return 0;
  elf_link_hash_table *t = elf_link_table(info);
  int result = 0;
  // Stabs entries that describe discarded code.
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!object_input(in))
      continue;
    for (asection *s = xol_get_section_by_name(in, ".stab"); s;
         s = xol_get_next_section_by_name(nullptr, s)) {
      elf_private_section_data *esd = elf_section_private(s);
      if (s->info_kind != SEC_INFO_STABS || s->size == 0 || !(s->flags & SF_HAS_CONTENTS) ||
          s->reloc_count == 0 || !esd || !esd->section_info)
        continue;
      reloc_cookie cookie;
      if (!init_reloc_cookie_for_section(&cookie, info, s))
        return -1;
      if (_xol_discard_section_stabs(in, s, static_cast<stab_section_edits *>(esd->section_info),
                                     xol_elf_reloc_symbol_deleted_p, &cookie))
        result = 1;
      fini_reloc_cookie(&cookie, in, s);
    }
  }
  begin_eh_frame_editing(info);
  if (info->eh_frame_hdr_kind != 2) {
    bool changed = false;
    for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
      if (!object_input(in))
        continue;
      for (asection *s = xol_get_section_by_name(in, ".eh_frame"); s;
           s = xol_get_next_section_by_name(nullptr, s)) {
        if (!eh_frame_input(s))
          continue;
        reloc_cookie cookie;
        if (!init_reloc_cookie_for_section(&cookie, info, s))
          return -1;
        _xol_elf_parse_eh_frame(in, info, s, &cookie);
        if (_xol_elf_discard_section_eh_frame(in, info, s, xol_elf_reloc_symbol_deleted_p,
                                              &cookie))
          changed = true;
        fini_reloc_cookie(&cookie, in, s);
      }
    }
    pad_eh_frame_inputs(info);
    if (changed) {
      result = 1;
      // Only a symbol defined in an edited .eh_frame moves: the sections
      // are known by address (in an open-addressed set of at least twice
      // their count), so the walk looks into no other section.
      std::vector<const asection *> edited;
      for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next))
        for (asection *s = xol_get_section_by_name(in, ".eh_frame"); s;
             s = xol_get_next_section_by_name(nullptr, s))
          if (eh_frame_record(s))
            edited.push_back(s);
      unsigned bits = 4;
      while ((size_t(1) << bits) < 2 * edited.size())
        bits++;
      struct walk {
        xol_link_context *info;
        std::vector<const asection *> slots;
        unsigned shift;
        size_t slot_of(const asection *s) const {
          return size_t((uint64_t(uintptr_t(s)) * 0x9e3779b97f4a7c15ull) >> shift);
        }
        bool edited(const asection *s) const {
          const size_t mask = slots.size() - 1;
          for (size_t i = slot_of(s);; i = (i + 1) & mask) {
            if (slots[i] == s)
              return true;
            if (!slots[i])
              return false;
          }
        }
      } w{info, std::vector<const asection *>(size_t(1) << bits), 64 - bits};
      for (const asection *s : edited) {
        size_t i = w.slot_of(s);
        while (w.slots[i])
          i = (i + 1) & (w.slots.size() - 1);
        w.slots[i] = s;
      }
      auto step = [](xol_link_entry *h, void *p) {
        auto *w = static_cast<walk *>(p);
        if ((h->kind == link_hash_defined || h->kind == link_hash_weak_defined) &&
            !(h->u.def.section && w->edited(h->u.def.section)))
          return true;
        return _xol_elf_adjust_eh_frame_global_symbol(reinterpret_cast<elf_link_entry *>(h),
                                                      w->info);
      };
      // Only an entry an object defined in its .eh_frame can be defined in
      // one: the listed ones are visited, in the walk's order, when they
      // can be told apart without it (the step does nothing to the others).
      std::vector<elf_link_entry *> listed;
      const elf_link_private *p = private_of(t);
      if (!p->eh_frame_definitions_unsure &&
          listed_entries_in_walk_order(t, p->eh_frame_definitions, elf_entry_is_defined,
                                       listed)) {
        for (elf_link_entry *h : listed)
          if (!step(&h->root, &w))
            break;
      } else {
        xol_link_hash_traverse(info->link_table, step, &w);
      }
    }
  }
  // What a back end edits of its own.
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!object_input(in) ||
        (in->first_section && in->first_section->info_kind == SEC_INFO_JUST_SYMS))
      continue;
    const elf_backend_table *be = elf_backend(in);
    if (!be->discard_info)
      continue;
    reloc_cookie cookie;
    if (!init_reloc_cookie(&cookie, info, in))
      return -1;
    if (be->discard_info(in, &cookie, info))
      result = 1;
    fini_reloc_cookie(&cookie, in, nullptr);
  }
  if (info->eh_frame_hdr_kind == 2)
    _xol_elf_end_eh_frame_parsing(info);
  if (info->eh_frame_hdr_kind && !xol_link_relocatable(info) &&
      _xol_elf_discard_section_eh_frame_hdr(out, info))
    result = 1;
  release_cie_table(&t->eh_frame_hdr);
  return result;
}

/* ------------------------------------------------------------------ */
/* .eh_frame_hdr.                                                       */

bool _xol_elf_discard_section_eh_frame_hdr(xol *out, xol_link_context *info) {
  if (!is_elf_link_table(info->link_table))
    return false;
  eh_frame_hdr_state *hdr_info = &elf_link_table(info)->eh_frame_hdr;
  if (!hdr_info->compact)
    release_cie_table(hdr_info);
  asection *sec = hdr_info->hdr_sec;
  if (!sec)
    return false;
  // Without a kept FDE the header stands alone, without an empty table.
  sec->size = 8;
  if (!hdr_info->compact && info->eh_frame_hdr_kind != 2 && hdr_info->dwarf.table &&
      hdr_info->dwarf.fde_count)
    sec->size += 4 + uint64_t(hdr_info->dwarf.fde_count) * 8;
  if (elf_private(out) && elf_private(out)->output_part)
    elf_private(out)->output_part->eh_frame_hdr_section = sec;
  return true;
}

bool _xol_elf_eh_frame_present(xol_link_context *info) {
  // Judged on the inputs as they came: this link editor may have edited
  // them already.
  bool present = false;
  for_each_eh_frame_input(
      info,
      [&](asection *s) {
        present = (s->raw_size ? s->raw_size : s->size) > 8;
        return !present;
      },
      true);
  return present;
}

bool _xol_elf_eh_frame_entry_present(xol_link_context *info) {
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!xol_is_elf(in) || in->format != xol_object)
      continue;
    for (asection *s = xol_get_section_by_name(in, ".eh_frame_entry"); s;
         s = xol_get_next_section_by_name(nullptr, s))
      if (!s->out_section || !xol_is_abs_section(s->out_section))
        return true;
  }
  return false;
}

bool _xol_elf_maybe_strip_eh_frame_hdr(xol_link_context *info) {
  if (!is_elf_link_table(info->link_table))
    return true;
  elf_link_hash_table *htab = elf_link_table(info);
  eh_frame_hdr_state *hdr_info = &htab->eh_frame_hdr;
  asection *sec = hdr_info->hdr_sec;
  if (!sec)
    return true;
  if ((sec->out_section && xol_is_abs_section(sec->out_section)) ||
      info->eh_frame_hdr_kind == 0 ||
      (info->eh_frame_hdr_kind == 1 && !_xol_elf_eh_frame_present(info)) ||
      (info->eh_frame_hdr_kind == 2 && !_xol_elf_eh_frame_entry_present(info))) {
    sec->flags |= SF_EXCLUDE;
    forget_hdr(info, hdr_info);
    return true;
  }
  // A hidden symbol lets programs without access to the program headers
  // find the table.
  xol_link_entry *bh = nullptr;
  if (!_xol_generic_link_add_one_symbol(info, sec->owner, "__GNU_EH_FRAME_HDR", SYF_LOCAL, sec,
                                        0, nullptr, false, false, &bh))
    return false;
  auto *h = reinterpret_cast<elf_link_entry *>(bh);
  h->elf_other = static_cast<uint8_t>((h->elf_other & ~3u) | STV_HIDDEN);
  h->defined_regular = 1;
  const elf_backend_table *be = elf_backend(info->output_file);
  if (be->hide_symbol)
    be->hide_symbol(info, h, true);
  else
    _xol_elf_link_hash_hide_symbol(info, h, true);
  // The table is wanted, unless an input has refused it already (this
  // link editor edits .eh_frame before it sizes the dynamic sections).
  if (!hdr_info->compact)
    hdr_info->dwarf.table = !hdr_info->table_refused;
  return true;
}

bool _xol_elf_write_section_eh_frame_hdr(xol *out, xol_link_context *info) {
  if (!is_elf_link_table(info->link_table))
    return true;
  elf_link_hash_table *htab = elf_link_table(info);
  eh_frame_hdr_state *hdr_info = &htab->eh_frame_hdr;
  eh_frame_array_ent *array = hdr_info->dwarf.array;
  hdr_info->dwarf.array = nullptr;
  struct release {
    eh_frame_hdr_state *h;
    eh_frame_array_ent *a;
    ~release() {
      free(a);
      free(h->compact_form.entries);
      h->compact_form.entries = nullptr;
      h->compact_form.allocated_entries = 0;
    }
  } release_on_return{hdr_info, array};
  asection *sec = hdr_info->hdr_sec;
  if (!sec || info->eh_frame_hdr_kind == 0 || (sec->flags & SF_EXCLUDE) || !sec->out_section)
    return true;
  const elf_backend_table *be = elf_backend(out);
  // The header goes where the final link copies linker-made sections from,
  // or straight into the output.
  unsigned char local[8];
  unsigned char *contents = sec->contents;
  bool own = false;
  if (!contents) {
    contents = sec->size <= sizeof local ? local : static_cast<unsigned char *>(malloc(sec->size));
    own = contents != local;
    if (!contents)
      return false;
  }
  auto finish = [&](bool ok) {
    if (!sec->contents)
      ok = xol_set_section_contents(out, sec->out_section, contents, sec->out_offset,
                                    sec->size) &&
           ok;
    if (own)
      free(contents);
    return ok;
  };
  if (info->eh_frame_hdr_kind == 2) {
    if (sec->size != 8)
      _xol_abort(__FILE__, __LINE__, "write_compact_eh_frame_hdr");
    if (!be->eh_frame_compact_encoding)
      xol_assert("elf-eh-frame", __LINE__);
    contents[0] = 2;
    contents[1] = be->eh_frame_compact_encoding ? be->eh_frame_compact_encoding(out)
                                                : _xol_elf_eh_frame_compact_encoding(out);
    contents[2] = contents[3] = 0;
    write_value(out, contents + 4, (sec->out_section->size - 8) / 8, 4);
    return finish(true);
  }
  memset(contents, 0, sec->size);
  // Without an output .eh_frame (every entry went) the pointer is 0: it
  // points at itself, where a zero word reads as the terminator.
  asection *eh = xol_get_section_by_name(out, ".eh_frame");
  xol_vma encoded = 0;
  contents[0] = 1;
  contents[1] = DW_EH_PE_pcrel | DW_EH_PE_sdata4;
  if (eh)
    contents[1] = be->encode_eh_address
                      ? be->encode_eh_address(out, info, eh, 0, sec, 4, &encoded)
                      : _xol_elf_encode_eh_address(out, info, eh, 0, sec, 4, &encoded);
  write_value(out, contents + 4, encoded, 4);
  const uint32_t n = hdr_info->dwarf.fde_count;
  bool ok = true;
  if (array && n && hdr_info->array_count == n && sec->size == 12 + 8 * uint64_t(n)) {
    contents[2] = 0x03;   // DW_EH_PE_udata4
    contents[3] = 0x3b;   // DW_EH_PE_datarel | DW_EH_PE_sdata4
    write_value(out, contents + 8, n, 4);
    if (!sort_eh_frame_table(array, n)) {
      xol_set_error(xol_error_no_memory);
      return finish(false);
    }
    const xol_vma base = sec->out_section->vma;
    const bool is64 = output_is_64(out);
    bool overflow = false, overlap = false;
    for (uint32_t i = 0; i < n; i++) {
      xol_vma val = array[i].initial_loc - base;
      xol_vma fde = array[i].fde - base;
      if (is64 && (int64_t(val) != int32_t(val) || int64_t(fde) != int32_t(fde)))
        overflow = true;
      if (i && array[i].initial_loc < array[i - 1].initial_loc + array[i - 1].range)
        overlap = true;
      write_value(out, contents + 12 + 8 * uint64_t(i), val, 4);
      write_value(out, contents + 16 + 8 * uint64_t(i), fde, 4);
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
    // No table: what the section was sized for beyond the header stays 0.
    contents[2] = contents[3] = DW_EH_PE_omit;
  }
  return finish(ok);
}

/* ------------------------------------------------------------------ */
/* The compact form.                                                    */

bool _xol_elf_parse_eh_frame_entry(xol_link_context *info, asection *sec, reloc_cookie *cookie) {
  if (sec->size == 0 || sec->info_kind != SEC_INFO_NONE ||
      (sec->out_section && xol_is_abs_section(sec->out_section)))
    return true;
  // The first relocation names the code the table describes.
  uint64_t r_symndx = cookie->rels && cookie->rels != cookie->relend
                          ? cookie->rels->info >> cookie->r_sym_shift
                          : 0;
  asection *text_sec = r_symndx && is_elf_link_table(info->link_table)
                           ? _xol_elf_section_for_symbol(cookie, r_symndx, false)
                           : nullptr;
  if (!text_sec || !elf_section_private(text_sec)) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  elf_section_link_data *lp = _xol_elf_section_link_part(text_sec);
  if (!lp)
    return false;
  lp->eh_frame_entry = sec;
  if (discarded_section(text_sec))
    sec->flags |= SF_EXCLUDE;
  sec->info_kind = SEC_INFO_EH_FRAME_ENTRY;
  elf_section_private(sec)->section_info = text_sec;
  eh_frame_hdr_state *hdr_info = &elf_link_table(info)->eh_frame_hdr;
  if (hdr_info->array_count == hdr_info->compact_form.allocated_entries) {
    uint32_t room = hdr_info->compact_form.allocated_entries
                        ? 2 * hdr_info->compact_form.allocated_entries
                        : 2;
    auto *grown = static_cast<asection **>(
        realloc(hdr_info->compact_form.entries, room * sizeof(asection *)));
    if (!grown) {
      xol_set_error(xol_error_no_memory);
      return false;
    }
    hdr_info->compact = true;
    hdr_info->compact_form.entries = grown;
    hdr_info->compact_form.allocated_entries = room;
  }
  hdr_info->compact_form.entries[hdr_info->array_count++] = sec;
  return true;
}

bool _xol_elf_end_eh_frame_parsing(xol_link_context *info) {
  if (info->eh_frame_hdr_kind != 2 || !is_elf_link_table(info->link_table))
    return false;
  eh_frame_hdr_state *hdr_info = &elf_link_table(info)->eh_frame_hdr;
  if (!hdr_info->compact || hdr_info->array_count == 0)
    return false;
  asection **entries = hdr_info->compact_form.entries;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < hdr_info->array_count; i++)
    if (!(entries[i]->flags & SF_EXCLUDE))
      entries[kept++] = entries[i];
  hdr_info->array_count = kept;
  qsort(entries, kept, sizeof *entries, cmp_eh_frame_hdr);
  for (uint32_t i = 0; i < kept; i++) {
    asection *sec = entries[i];
    bool terminate = i + 1 == kept;
    if (!terminate) {
      auto *text = static_cast<asection *>(elf_section_private(sec)->section_info);
      auto *next = static_cast<asection *>(elf_section_private(entries[i + 1])->section_info);
      terminate = _xol_elf_output_address(text) + text->size != _xol_elf_output_address(next);
    }
    if (terminate && sec->size == (sec->raw_size ? sec->raw_size : sec->size)) {
      if (sec->raw_size == 0)
        sec->raw_size = sec->size;
      sec->size += 8;
    }
  }
  return true;
}

bool _xol_elf_fixup_eh_frame_hdr(xol_link_context *info) {
  if (info->eh_frame_hdr_kind != 2 || !is_elf_link_table(info->link_table))
    return true;
  eh_frame_hdr_state *hdr_info = &elf_link_table(info)->eh_frame_hdr;
  asection *hdr = hdr_info->hdr_sec;
  if (!hdr || !hdr_info->array_count)
    return true;
  asection **entries = hdr_info->compact_form.entries;
  asection *osec = entries[0]->out_section;
  xol_vma offset = 8;
  for (uint32_t i = 0; i < hdr_info->array_count; i++) {
    asection *sec = entries[i];
    if (sec->out_section != osec) {
      _xol_error_handler(_("invalid output section for .eh_frame_entry: %pA"), sec->out_section);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    sec->out_offset = offset;
    offset += sec->size;
  }
  // The output section holds the header and the entries, nothing else: a
  // link order that copies no input section is refused too.
  uint32_t count = 0;
  bool ok = osec && osec->order_head;
  for (xol_link_order *p = osec ? osec->order_head : nullptr; p && ok; p = p->next) {
    if (p->kind != link_order_section_copy || !p->u.section) {
      ok = false;
      break;
    }
    p->offset = p->u.section->out_offset;
    count++;
  }
  if (!ok || count != hdr_info->array_count + 1) {
    _xol_error_handler(_("invalid contents in %pA section"), osec);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  return true;
}

bool _xol_elf_write_section_eh_frame_entry(xol *out, xol_link_context *info, asection *sec,
                                           unsigned char *contents) {
  if (sec->raw_size == 0)
    sec->raw_size = sec->size;
  if (sec->info_kind != SEC_INFO_EH_FRAME_ENTRY) {
    xol_assert("elf-eh-frame", __LINE__);
    return false;
  }
  auto *text = static_cast<asection *>(elf_section_private(sec)->section_info);
  if ((sec->flags & SF_EXCLUDE) || !text || (text->flags & SF_EXCLUDE))
    return true;
  xol *d = sec->owner;
  // The first word of each entry is an offset from the entry to its code:
  // the addresses must increase strictly.
  xol_vma last_addr = 0;
  for (xol_vma off = 0; off + 8 <= sec->raw_size; off += 8) {
    xol_vma addr = uint64_t(int64_t(int32_t(read_value(d, contents + off, 4, false)))) + off;
    if (off && addr <= last_addr) {
      _xol_error_handler(_("%pB: %pA not in order"), d, sec);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    last_addr = addr;
  }
  xol_vma end = (_xol_elf_output_address(text) + text->size) & ~xol_vma(1);
  end -= _xol_elf_output_address(sec);
  if ((end - sec->raw_size) & 1) {
    _xol_error_handler(_("%pB: %pA invalid input section size"), d, sec);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (end <= last_addr) {
    _xol_error_handler(_("%pB: %pA points past end of text section"), d, sec);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (sec->size == sec->raw_size)
    return true;
  const elf_backend_table *be = elf_backend(out);
  if (sec->size != sec->raw_size + 8 || !be->no_unwind_opcode)
    xol_assert("elf-eh-frame", __LINE__);
  if (sec->size < sec->raw_size + 8)
    return false;
  // The terminator: the end of the code, and no unwind information.
  write_value(d, contents + sec->raw_size, end - sec->raw_size, 4);
  write_value(d, contents + sec->raw_size + 4,
              be->no_unwind_opcode ? be->no_unwind_opcode(out) : _xol_elf_no_unwind_opcode(out),
              4);
  (void)info;
  return true;
}

uint8_t _xol_elf_eh_frame_compact_encoding(xol *) {
  // Each entry's first word is a signed 4-byte offset from itself.
  return DW_EH_PE_pcrel | DW_EH_PE_sdata4;
}

unsigned int _xol_elf_no_unwind_opcode(xol *) {
  // The second word of a terminator: code without unwind information.
  return 1;
}

}  // extern "C"
