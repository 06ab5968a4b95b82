// Relocations in an ELF link: reading an input section's relocations, the
// relocation cookie, the output relocation sections of a link that keeps
// relocations (sizing, appending, renumbering and sorting by offset), the
// sort of the dynamic relocations and appending to linker-made relocation
// sections.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <type_traits>
#include <vector>

#include "elf/elf-swap.h"
#include "elflink/elf-link.h"
#include "util/radix-sort.h"

namespace {

// The number of symbols of INPUT's symbol table.
uint64_t symbol_count(xol *input) {
  const elf_class_size_info *si = elf_class_sizes(input);
  const elf_host_shdr &h = elf_private(input)->symbol_table_header;
  return h.entsize ? h.size / h.entsize : (si->sym_entry_size ? h.size / si->sym_entry_size : 0);
}

// The size of the file of INPUT.  An input only read keeps its size, which
// is remembered for the input last asked about: the sections of one input
// come one after another.
struct file_size_memo {
  const xol *input;
  uint32_t id;
  xol_size_type size;
};
file_size_memo last_file_size;

xol_size_type input_file_size(xol *input) {
  file_size_memo &m = last_file_size;
  if (input == m.input && input->id == m.id)
    return m.size;
  xol_size_type size = xol_get_file_size(input);
  if (input->direction == xol_read_direction)
    m = {input, input->id, size};
  return size;
}

// Whether INPUT's RELA entries are the internal ones: ELF64, one internal
// relocation an entry, read by the class's own routine with every field
// in the host's byte order.  Remembered for the input asked about last.
struct rela_layout_memo {
  const xol *input;
  uint32_t id;
  const xol_target *target;
  bool in_place;
};
rela_layout_memo last_rela_layout;

bool relas_in_place(xol *input) {
  rela_layout_memo &m = last_rela_layout;
  if (input == m.input && input->id == m.id && input->target == m.target)
    return m.in_place;
  const elf_class_size_info *si = elf_class_sizes(input);
  bool in_place = si->relocs_per_external == 1 && si->rela_entry_size == sizeof(elf_host_rela) &&
                  si->swap_reloca_in == xol_elf64_swap_reloca_in &&
                  xol_elf::reads_in_host_order(input, xol_elf::HF_U64 | xol_elf::HF_S64);
  m = {input, input->id, input->target, in_place};
  return in_place;
}

// Whether relocation section H lies within the file of INPUT.
bool stored_in_file(xol *input, const elf_host_shdr *h) {
  xol_size_type fsize = input_file_size(input);
  return fsize == 0 || (h->offset <= fsize && h->size <= fsize - h->offset);
}

// What a read also finds of the relocations it gives (asked through
// _xol_elf_link_read_relocs_survey for the next read).
struct reloc_survey {
  const uint8_t *marks = nullptr;
  uint64_t count = 0;
  uint64_t *top = nullptr;
  uint8_t *hit = nullptr;
};
reloc_survey next_survey;

// The buffer for the external relocations of one section when they are
// not held in memory: the caller's, or one made here on first need.
struct external_buffer {
  unsigned char *given;
  uint64_t size;
  unsigned char *made = nullptr;
  unsigned char *at(uint64_t skip) {
    if (given)
      return given + skip;
    if (!made)
      made = static_cast<unsigned char *>(xol_malloc(size ? size : 1));
    return made ? made + skip : nullptr;
  }
};

// One relocation in the class's own layout, stored in the host's byte order.
template <unsigned Bits, bool Rela>
struct host_codec {
  using S = xol_elf::Swap<Bits>;
  static constexpr unsigned w = Bits / 8;
  static constexpr unsigned entsize = Rela ? 3 * w : 2 * w;
  static constexpr unsigned shift = Bits == 64 ? 32 : 8;
  void in(const unsigned char *s, elf_host_rela *r) const {
    if (Rela)
      S::template rela_in<xol_elf::HostOrder>(nullptr, s, r);
    else
      S::template rel_in<xol_elf::HostOrder>(nullptr, s, r);
  }
  void out(const elf_host_rela *r, unsigned char *o) const {
    if (Rela)
      S::template rela_out<xol_elf::HostOrder>(nullptr, r, o);
    else
      S::template rel_out<xol_elf::HostOrder>(nullptr, r, o);
  }
};

// The same through the class's swap routines.
struct call_codec {
  xol *d;
  void (*swap_in)(xol *, const unsigned char *, elf_host_rela *);
  void (*swap_out)(xol *, const elf_host_rela *, unsigned char *);
  void in(const unsigned char *s, elf_host_rela *r) const { swap_in(d, s, r); }
  void out(const elf_host_rela *r, unsigned char *o) const { swap_out(d, r, o); }
};

// Calls FN with the codec of D's relocations that SWAP_IN and SWAP_OUT
// read and write (SWAP_OUT may be null when only reading): in place when
// they are the class's own routines, one entry a relocation, and the
// fields they use are in the host's byte order; else through the routines.
template <typename F>
void with_codec(xol *d, void (*swap_in)(xol *, const unsigned char *, elf_host_rela *),
                void (*swap_out)(xol *, const elf_host_rela *, unsigned char *), F fn) {
  using xol_elf::HF_S32, xol_elf::HF_S64, xol_elf::HF_U32, xol_elf::HF_U64;
  auto host = [&](unsigned word, unsigned addend, bool rela) {
    return xol_elf::reads_in_host_order(d, word | (rela ? addend : 0)) &&
           (!swap_out || xol_elf::writes_in_host_order(d, word));
  };
  auto host64 = [&](bool rela) { return host(HF_U64, HF_S64, rela); };
  auto host32 = [&](bool rela) { return host(HF_U32, HF_S32, rela); };
  auto is = [&](auto in, auto out) { return swap_in == in && (!swap_out || swap_out == out); };
  if (elf_class_sizes(d)->relocs_per_external == 1) {
    if (is(xol_elf64_swap_reloca_in, xol_elf64_swap_reloca_out) && host64(true))
      return fn(host_codec<64, true>{});
    if (is(xol_elf64_swap_reloc_in, xol_elf64_swap_reloc_out) && host64(false))
      return fn(host_codec<64, false>{});
    if (is(xol_elf32_swap_reloca_in, xol_elf32_swap_reloca_out) && host32(true))
      return fn(host_codec<32, true>{});
    if (is(xol_elf32_swap_reloc_in, xol_elf32_swap_reloc_out) && host32(false))
      return fn(host_codec<32, false>{});
  }
  fn(call_codec{d, swap_in, swap_out});
}

// The survey of N internal relocations R, whose symbol index lies SHIFT
// bits up.
template <bool Marked, unsigned Shift>
void survey_loop(const reloc_survey &sv, const elf_host_rela *r, uint64_t n) {
  constexpr uint64_t kMask = Shift == 8 ? 0xffffff : ~uint64_t(0);
  const uint8_t *marks = sv.marks;
  const uint64_t count = sv.count;
  uint64_t t0 = *sv.top, t1 = 0;
  uint8_t hit = *sv.hit;
  uint64_t i = 0;
  for (; i + 2 <= n; i += 2) {
    uint64_t x = (r[i].info >> Shift) & kMask, y = (r[i + 1].info >> Shift) & kMask;
    t0 = std::max(t0, x);
    t1 = std::max(t1, y);
    if constexpr (Marked)
      hit |= marks[std::min(x, count)] | marks[std::min(y, count)];
  }
  if (i < n) {
    uint64_t x = (r[i].info >> Shift) & kMask;
    t0 = std::max(t0, x);
    if constexpr (Marked)
      hit |= marks[std::min(x, count)];
  }
  *sv.top = std::max(t0, t1);
  *sv.hit = hit;
}

void survey_relocs(const reloc_survey &sv, const elf_host_rela *r, uint64_t n, unsigned shift) {
  if (shift == 8)
    sv.marks ? survey_loop<true, 8>(sv, r, n) : survey_loop<false, 8>(sv, r, n);
  else
    sv.marks ? survey_loop<true, 32>(sv, r, n) : survey_loop<false, 32>(sv, r, n);
}

// The symbol index of the stored ELF64 RELA entry at E, in the host's
// byte order: the high word of its info.
inline uint32_t host_rela_index(const unsigned char *e) {
  constexpr unsigned kIndex = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 12 : 8;
  uint32_t v;
  memcpy(&v, e + kIndex, sizeof v);
  return v;
}

// Moves N stored ELF64 RELA entries at S, which are the internal ones, to
// DST: two at a time in three 16-byte blocks, four round the loop at once.
// *TOP gets the largest symbol index and, when MARKED, *HIT the marks of
// MARKS (COUNT + 1 of them) the indices name, an index past COUNT taking
// the last.
template <bool Marked>
[[gnu::always_inline]] inline void move_host_relas(const unsigned char *bytes, elf_host_rela *dst,
                                                   uint64_t n, const uint8_t *marks,
                                                   uint64_t count, uint32_t *top, uint8_t *hit_out) {
  static_assert(sizeof(elf_host_rela) == 24 && offsetof(elf_host_rela, info) == 8 &&
                offsetof(elf_host_rela, addend) == 16);
  using block = long long __attribute__((vector_size(16)));
  auto *to = reinterpret_cast<unsigned char *>(dst);
  uint32_t t0 = 0, t1 = 0;
  uint8_t hit = 0;
  uint64_t i = 0;
  auto move_pair = [&](const unsigned char *s, unsigned char *o) {
    block a, b, c;
    memcpy(&a, s, 16);
    memcpy(&b, s + 16, 16);
    memcpy(&c, s + 32, 16);
    memcpy(o, &a, 16);
    memcpy(o + 16, &b, 16);
    memcpy(o + 32, &c, 16);
    uint32_t x = host_rela_index(s), y = host_rela_index(s + sizeof(elf_host_rela));
    t0 = std::max(t0, x);
    t1 = std::max(t1, y);
    if constexpr (Marked)
      hit |= marks[std::min<uint64_t>(x, count)] | marks[std::min<uint64_t>(y, count)];
  };
  for (; i + 4 <= n; i += 4) {
    const unsigned char *s = bytes + i * sizeof(elf_host_rela);
    unsigned char *o = to + i * sizeof(elf_host_rela);
    move_pair(s, o);
    move_pair(s + 2 * sizeof(elf_host_rela), o + 2 * sizeof(elf_host_rela));
  }
  if (i + 2 <= n) {
    move_pair(bytes + i * sizeof(elf_host_rela), to + i * sizeof(elf_host_rela));
    i += 2;
  }
  if (i < n) {
    const unsigned char *s = bytes + i * sizeof(elf_host_rela);
    memcpy(to + i * sizeof(elf_host_rela), s, sizeof(elf_host_rela));
    uint32_t x = host_rela_index(s);
    t0 = std::max(t0, x);
    if constexpr (Marked)
      hit |= marks[std::min<uint64_t>(x, count)];
  }
  *top = std::max(t0, t1);
  *hit_out = hit;
}

// move_host_relas, taking the marks of SV when it has them.
[[gnu::always_inline]] inline void move_surveyed_relas(const unsigned char *bytes,
                                                       elf_host_rela *dst, uint64_t n,
                                                       const reloc_survey *sv, uint32_t *top,
                                                       uint8_t *hit) {
  if (sv && sv->marks)
    move_host_relas<true>(bytes, dst, n, sv->marks, sv->count, top, hit);
  else
    move_host_relas<false>(bytes, dst, n, nullptr, 0, top, hit);
}

}  // namespace

extern "C" void _xol_elf_survey_relocs(const uint8_t *marks, uint64_t count, uint64_t *top,
                                       uint8_t *hit, const elf_host_rela *rels, uint64_t n,
                                       unsigned shift) {
  survey_relocs(reloc_survey{marks, count, top, hit}, rels, n, shift);
}

namespace {

// Reads relocation section H of SEC into DST (room for MAX internal
// relocations): from what the cache holds of the file, else into BUF at
// SKIP bytes.  *FILLED gets the number of internal relocations written;
// SV, when not null, gets what they hold.
template <bool Surveyed>
[[gnu::always_inline]] inline bool read_relocation_section(xol *input, asection *sec, const elf_host_shdr *h,
                             external_buffer &buf, uint64_t skip, elf_host_rela *dst,
                             uint64_t max, uint64_t *filled, const reloc_survey *sv) {
  if constexpr (!Surveyed)
    sv = nullptr;
  const elf_class_size_info *si = elf_class_sizes(input);
  *filled = 0;
  const unsigned char *bytes = _xol_held_view(input, h->offset, h->size);
  if (!bytes) {
    unsigned char *ext = buf.at(skip);
    if (!ext || xol_seek(input, static_cast<xol_file_ptr>(h->offset), SEEK_SET) != 0 ||
        xol_bread(ext, h->size, input) != static_cast<int64_t>(h->size))
      return false;
    bytes = ext;
  }
  uint64_t nsyms = symbol_count(input);
  bool rela = h->entsize == si->rela_entry_size;
  if (!rela && h->entsize != si->rel_entry_size) {
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  void (*swap_in)(xol *, const unsigned char *, elf_host_rela *) =
      rela ? si->swap_reloca_in : si->swap_reloc_in;
  const unsigned shift = si->arch_bits == 32 ? 8 : 32;
  const uint64_t per = si->relocs_per_external, entsize = h->entsize;
  // Whole entries only, as many as DST has room for.
  uint64_t entries = h->size / entsize;
  if (per == 1 ? entries > max : per == 0 || entries > max / per)
    entries = per ? max / per : 0;
  // A symbol index past the table, or any but 0 without one, is refused.
  const uint64_t limit = nsyms ? nsyms : 1;
  uint64_t good = 0;
  bool surveyed = false;
  with_codec(input, swap_in, nullptr, [&](auto codec) {
    if constexpr (std::is_same_v<decltype(codec), host_codec<64, true>>) {
      // The stored entries are the internal ones: the largest index and
      // the survey's marks are taken as they move, the index checked once.
      static_assert(sizeof(elf_host_rela) == codec.entsize);
      uint32_t top = 0;
      uint8_t hit = 0;
      move_surveyed_relas(bytes, dst, entries, sv, &top, &hit);
      good = entries;
      if (top >= limit) {
        for (good = 0; host_rela_index(bytes + good * sizeof(elf_host_rela)) < limit; good++) {
        }
      } else if (sv) {
        *sv->top = std::max<uint64_t>(*sv->top, top);
        *sv->hit |= hit;
      }
      surveyed = true;
    } else if constexpr (!std::is_same_v<decltype(codec), call_codec>) {
      // Checked as read; the first refused entry is reported below.
      uint64_t i = 0;
      for (const unsigned char *p = bytes; i < entries; i++, p += codec.entsize) {
        elf_host_rela r;
        codec.in(p, &r);
        dst[i] = r;
        if (__builtin_expect((r.info >> codec.shift) >= limit, 0))
          break;
      }
      good = i;
    }
  });
  for (uint64_t i = good; i < entries; i++) {
    elf_host_rela *r = dst + i * per;
    swap_in(input, bytes + i * entsize, r);
    uint64_t index = r->info >> shift;
    if (shift == 8)
      index &= 0xffffff;
    if (index >= nsyms && nsyms != 0) {
      _xol_error_handler(_("%pB: bad reloc symbol index (%#lx >= %#lx) for offset %#lx in "
                           "section `%pA'"),
                         input, static_cast<unsigned long>(index),
                         static_cast<unsigned long>(nsyms), static_cast<unsigned long>(r->offset),
                         sec);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    if (index >= nsyms && index != 0) {
      _xol_error_handler(_("%pB: non-zero symbol index (%#lx) for offset %#lx in section `%pA' "
                           "when the object file has no symbol table"),
                         input, static_cast<unsigned long>(index),
                         static_cast<unsigned long>(r->offset), sec);
      xol_set_error(xol_error_bad_value);
      return false;
    }
  }
  *filled = entries * per;
  if (sv && !surveyed)
    survey_relocs(*sv, dst, entries * per, shift);
  return true;
}

// The message of an append to a dynamic relocation section that is missing
// or full; false.
[[gnu::noinline]] bool dynamic_reloc_section_full(xol *out, const asection *sec) {
  xol_assert("elflink", __LINE__);
  _xol_error_handler(_("%pB: dynamic relocation section `%s' is too small: sizing and "
                       "relocation disagree"),
                     out, sec ? sec->name : "(none)");
  xol_set_error(xol_error_bad_value);
  return false;
}
// Callers read an input's relocations walking its section list: the next
// section's record and ELF data are fetched for its turn, the data on the
// guess that it follows ESD's, as an input's records do (a wrong guess
// costs one useless fetch, never a read).
void prefetch_next_section(const asection *sec, const elf_private_section_data *esd) {
  const asection *n = sec->next;
  if (!n)
    return;
  __builtin_prefetch(&n->backend_data);
  constexpr size_t kStride = (sizeof *esd + OBJALLOC_ALIGN - 1) & ~size_t(OBJALLOC_ALIGN - 1);
  uintptr_t e = reinterpret_cast<uintptr_t>(esd) + kStride;
  __builtin_prefetch(reinterpret_cast<const void *>(e + offsetof(elf_private_section_data, rel)));
  __builtin_prefetch(
      reinterpret_cast<const void *>(e + offsetof(elf_private_section_data, link_part)));
}

// The read of the usual section into the caller's buffer INTERNAL: one
// RELA part, whole, of entries that are the internal ones, held in memory.
// Null when SEC is not such a section or names a symbol past the table:
// the full read then reads it, or reports it.
[[gnu::always_inline]] inline elf_host_rela *read_held_relas(xol *input, asection *sec,
                                                             const elf_private_section_data *esd,
                                                             elf_host_rela *internal,
                                                             const reloc_survey *sv) {
  const elf_host_shdr *rela = esd->rela.header;
  const uint64_t count = sec->reloc_count;
  if (esd->rel.header || !rela || rela->entsize != sizeof(elf_host_rela) ||
      rela->size != count * sizeof(elf_host_rela) || !relas_in_place(input) ||
      !stored_in_file(input, rela))
    return nullptr;
  const unsigned char *bytes = _xol_held_view(input, rela->offset, rela->size);
  if (!bytes)
    return nullptr;
  uint32_t top = 0;
  uint8_t hit = 0;
  move_surveyed_relas(bytes, internal, count, sv, &top, &hit);
  uint64_t nsyms = symbol_count(input);
  if (top >= (nsyms ? nsyms : 1))
    return nullptr;
  if (sv) {
    *sv->top = top;
    *sv->hit = hit;
  }
  return internal;
}

// read_relocs past the usual section.
template <bool Surveyed>
[[gnu::noinline]] elf_host_rela *read_any_relocs(xol *input, asection *sec,
                                                 elf_private_section_data *esd, void *external,
                                                 elf_host_rela *internal, bool keep,
                                                 const reloc_survey *sv) {
  if (sv) {
    *sv->top = 0;
    *sv->hit = 0;
  }
  const elf_host_shdr *rel = esd->rel.header;
  const elf_host_shdr *rela = esd->rela.header;
  const elf_class_size_info *si = elf_class_sizes(input);
  // Nothing is sized from a header the file cannot hold.
  if ((rel && !stored_in_file(input, rel)) || (rela && !stored_in_file(input, rela))) {
    _xol_error_handler(_("%pB: relocations of section `%pA' lie outside the file"), input, sec);
    xol_set_error(xol_error_file_truncated);
    return nullptr;
  }
  uint64_t count = uint64_t(sec->reloc_count) * si->relocs_per_external;
  // The count comes from the headers; it cannot need more bytes than they hold.
  uint64_t stored = (rel ? rel->size : 0) + (rela ? rela->size : 0);
  uint64_t least = std::min<uint64_t>(si->rel_entry_size, si->rela_entry_size);
  if (least == 0 || uint64_t(sec->reloc_count) * least > stored) {
    _xol_error_handler(_("%pB: section `%pA' has more relocations than its relocation sections "
                         "hold"),
                       input, sec);
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  elf_host_rela *out = internal;
  bool made = false;
  if (!out) {
    size_t bytes = count * sizeof(elf_host_rela);
    out = static_cast<elf_host_rela *>(keep ? xol_alloc(input, bytes) : xol_malloc(bytes));
    if (!out)
      return nullptr;
    made = true;
  }
  {
    // The external bytes of both parts share one buffer, REL part first.
    external_buffer ext{static_cast<unsigned char *>(external), stored};
    uint64_t first = 0, filled = 0;
    bool ok = true;
    if (rel) {
      ok = read_relocation_section<Surveyed>(input, sec, rel, ext, 0, out, count, &filled, sv);
      first = rel->entsize ? rel->size / rel->entsize * si->relocs_per_external : 0;
    }
    // What no entry filled reads as zero.
    uint64_t end_rel = std::min(first, count);
    bool zeroed = filled < end_rel;
    if (filled < end_rel)
      memset(out + filled, 0, (end_rel - filled) * sizeof(elf_host_rela));
    filled = 0;
    if (ok && rela && first <= count)
      ok = read_relocation_section<Surveyed>(input, sec, rela, ext, rel ? rel->size : 0, out + first,
                                   count - first, &filled, sv);
    if (end_rel + filled < count) {
      zeroed = true;
      memset(out + end_rel + filled, 0, (count - end_rel - filled) * sizeof(elf_host_rela));
    }
    // An entry no header filled names symbol 0.
    if (sv && zeroed && sv->marks)
      *sv->hit |= sv->marks[0];
    if (ext.made)
      free(ext.made);
    if (!ok)
      goto fail;
  }
  if (keep) {
    elf_section_link_data *lp = _xol_elf_section_link_part(sec);
    if (!lp)
      goto fail;
    lp->kept_relocs = out;
  }
  return out;
fail:
  if (made) {
    if (keep)
      xol_release(input, out);
    else
      free(out);
  }
  return nullptr;
}

// The relocations of SEC (with ELF data ESD and relocations to read), as
// _xol_elf_link_read_relocs gives them; SV gets their survey when SURVEYED.
template <bool Surveyed>
[[gnu::noinline]] elf_host_rela *read_relocs(xol *input, asection *sec,
                                             elf_private_section_data *esd, void *external,
                                             elf_host_rela *internal, bool keep,
                                             const reloc_survey *sv) {
  if constexpr (!Surveyed)
    sv = nullptr;
  if (internal && !keep)
    if (elf_host_rela *r = read_held_relas(input, sec, esd, internal, sv))
      return r;
  return read_any_relocs<Surveyed>(input, sec, esd, external, internal, keep, sv);
}

}  // namespace

extern "C" {

void _xol_elf_link_read_relocs_survey(const uint8_t *marks, uint64_t count, uint64_t *top,
                                      uint8_t *hit) {
  next_survey = top && hit ? reloc_survey{marks, count, top, hit} : reloc_survey{};
}

elf_host_rela *_xol_elf_link_read_relocs(xol *input, asection *sec, void *external,
                                         elf_host_rela *internal, bool keep) {
  // The survey asked for this read, if any; the next read asks anew.
  const reloc_survey survey = next_survey;
  next_survey.top = nullptr;
  elf_private_section_data *esd = elf_section_private(sec);
  if (!esd)
    return nullptr;
  prefetch_next_section(sec, esd);
  // Relocations kept from an earlier read, the usual case of a link that
  // keeps what it reads, are given back at once.
  if (esd->link_part && esd->link_part->kept_relocs)
    return esd->link_part->kept_relocs;
  if (sec->reloc_count == 0)
    return nullptr;
  if (!survey.top)
    return read_relocs<false>(input, sec, esd, external, internal, keep, nullptr);
  return read_relocs<true>(input, sec, esd, external, internal, keep, &survey);
}

bool elf_append_rela(xol *out, asection *sec, const elf_host_rela *rel) {
  const elf_class_size_info *si = elf_class_sizes(out);
  uint64_t ent = si->rela_entry_size;
  if (!sec || !sec->contents || (uint64_t(sec->reloc_count) + 1) * ent > sec->size) [[unlikely]]
    return dynamic_reloc_section_full(out, sec);
  unsigned char *dst = sec->contents + sec->reloc_count * ent;
  sec->reloc_count++;
  si->swap_reloca_out(out, rel, dst);
  return true;
}

bool elf_append_rel(xol *out, asection *sec, const elf_host_rela *rel) {
  const elf_class_size_info *si = elf_class_sizes(out);
  uint64_t ent = si->rel_entry_size;
  if (!sec || !sec->contents || (uint64_t(sec->reloc_count) + 1) * ent > sec->size) [[unlikely]]
    return dynamic_reloc_section_full(out, sec);
  unsigned char *dst = sec->contents + sec->reloc_count * ent;
  sec->reloc_count++;
  si->swap_reloc_out(out, rel, dst);
  return true;
}

}  // extern "C"

bool init_reloc_cookie(reloc_cookie *cookie, xol_link_context *info, xol *input) {
  memset(cookie, 0, sizeof *cookie);
  elf_private_data *td = elf_private(input);
  const elf_class_size_info *si = elf_class_sizes(input);
  elf_host_shdr *h = &td->symbol_table_header;
  cookie->owner = input;
  cookie->sym_hashes = td->global_symbol_entries;
  cookie->bad_symtab = td->unordered_symbols;
  uint64_t count = si->sym_entry_size ? h->size / si->sym_entry_size : 0;
  if (cookie->bad_symtab) {
    cookie->locsymcount = count;
    cookie->extsymoff = 0;
  } else {
    cookie->extsymoff = h->info <= count ? h->info : count;
    cookie->locsymcount = cookie->extsymoff;
  }
  cookie->r_sym_shift = si->arch_bits == 32 ? 8 : 32;
  cookie->locsyms = reinterpret_cast<elf_host_sym *>(h->contents);
  if (!cookie->locsyms && cookie->locsymcount) {
    cookie->locsyms =
        xol_elf_get_elf_syms(input, h, cookie->locsymcount, 0, nullptr, nullptr, nullptr);
    if (!cookie->locsyms) {
      if (info && info->callback_table && info->callback_table->einfo)
        info->callback_table->einfo(_("%P%X: can not read symbols: %E\n"));
      return false;
    }
    if (info && info->keep_read_data)
      h->contents = reinterpret_cast<unsigned char *>(cookie->locsyms);
  }
  return true;
}

namespace {

// Frees the cookie's local symbols unless they are the cached table.
void release_cookie_symbols(reloc_cookie *cookie) {
  elf_host_shdr &h = elf_private(cookie->owner)->symbol_table_header;
  if (cookie->locsyms && reinterpret_cast<unsigned char *>(cookie->locsyms) != h.contents)
    free(cookie->locsyms);
  cookie->locsyms = nullptr;
}

}  // namespace

bool init_reloc_cookie_for_section(reloc_cookie *cookie, xol_link_context *info,
                                   asection *sec) {
  if (!init_reloc_cookie(cookie, info, sec->owner))
    return false;
  if (sec->reloc_count == 0) {
    cookie->rels = cookie->rel = cookie->relend = nullptr;
    return true;
  }
  cookie->rels =
      _xol_elf_link_read_relocs(sec->owner, sec, nullptr, nullptr, info && info->keep_read_data);
  if (!cookie->rels) {
    release_cookie_symbols(cookie);
    return false;
  }
  cookie->rel = cookie->rels;
  cookie->relend =
      cookie->rels + uint64_t(sec->reloc_count) * elf_class_sizes(sec->owner)->relocs_per_external;
  return true;
}

void fini_reloc_cookie(reloc_cookie *cookie, xol *, asection *sec) {
  elf_section_link_data *lp = sec ? elf_section_link_part(sec) : nullptr;
  if (cookie->rels && (!sec || !lp || cookie->rels != lp->kept_relocs))
    free(cookie->rels);
  cookie->rels = nullptr;
  if (cookie->owner)
    release_cookie_symbols(cookie);
}

extern "C" bool discarded_section(const asection *sec) {
  return sec && !xol_is_abs_section(sec) && sec->out_section &&
         xol_is_abs_section(sec->out_section) && sec->info_kind != SEC_INFO_MERGE &&
         sec->info_kind != SEC_INFO_JUST_SYMS;
}

// The global entry of symbol R_SYMNDX of the cookie's input, or null when
// the index names no global.
elf_link_entry *elflink::cookie_global(const reloc_cookie *cookie, uint64_t r_symndx) {
  if (!cookie->sym_hashes || r_symndx < cookie->extsymoff)
    return nullptr;
  if (r_symndx - cookie->extsymoff >= symbol_count(cookie->owner) - cookie->extsymoff)
    return nullptr;
  return elf_follow_link(cookie->sym_hashes[r_symndx - cookie->extsymoff]);
}

extern "C" asection *_xol_elf_section_for_symbol(reloc_cookie *cookie, unsigned long r_symndx,
                                                 bool discard) {
  if (r_symndx < cookie->locsymcount && cookie->locsyms &&
      ELF_ST_BIND(cookie->locsyms[r_symndx].info) == STB_LOCAL) {
    asection *s = xol_section_from_elf_index(cookie->owner, cookie->locsyms[r_symndx].shndx);
    if (!s)
      return nullptr;
    return !discard || discarded_section(s) ? s : nullptr;
  }
  elf_link_entry *h = elflink::cookie_global(cookie, r_symndx);
  if (h && elf_entry_is_defined(h) && discarded_section(h->root.u.def.section))
    return h->root.u.def.section;
  return nullptr;
}

/* ------------------------------------------------------------------ */
/* Output relocation sections of a link that keeps relocations.        */

extern "C" bool _xol_elf_link_size_reloc_section(xol *out, elf_reloc_data *reldata) {
  elf_host_shdr *h = reldata->header;
  if (!h)
    return true;
  h->size = h->entsize * reldata->count;
  h->contents = static_cast<unsigned char *>(xol_zalloc(out, h->size));
  if (!h->contents && h->size != 0)
    return false;
  if (!reldata->symbol_entries && reldata->count != 0) {
    reldata->symbol_entries =
        static_cast<elf_link_entry **>(xol_zmalloc(reldata->count * sizeof(elf_link_entry *)));
    if (!reldata->symbol_entries)
      return false;
  }
  return true;
}

extern "C" bool _xol_elf_link_output_relocs(xol *out, asection *input_sec,
                                            elf_host_shdr *input_rel_hdr,
                                            elf_host_rela *relocs, elf_link_entry **) {
  const elf_class_size_info *si = elf_class_sizes(out);
  asection *osec = input_sec->out_section;
  elf_private_section_data *osd = elf_section_private(osec);
  elf_reloc_data *part;
  void (*swap_out)(xol *, const elf_host_rela *, unsigned char *);
  if (osd->rel.header && osd->rel.header->entsize == input_rel_hdr->entsize) {
    part = &osd->rel;
    swap_out = si->swap_reloc_out;
  } else if (osd->rela.header && osd->rela.header->entsize == input_rel_hdr->entsize) {
    part = &osd->rela;
    swap_out = si->swap_reloca_out;
  } else {
    _xol_error_handler(_("%pB: relocation size mismatch in %pB section %pA"), out,
                       input_sec->owner, input_sec);
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  uint64_t ent = part->header->entsize;
  uint64_t n = ent ? input_rel_hdr->size / ent : 0;
  if ((uint64_t(part->count) + n) * ent > part->header->size || !part->header->contents) {
    xol_assert("elflink", __LINE__);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  unsigned char *at = part->header->contents + uint64_t(part->count) * ent;
  for (uint64_t i = 0; i < n; i++, at += ent, relocs += si->relocs_per_external)
    swap_out(out, relocs, at);
  part->count += static_cast<uint32_t>(n);
  return true;
}


/* ------------------------------------------------------------------ */
/* Renumbering and sorting output relocations.                          */

extern "C" {

uint64_t ext32l_r_offset(const void *p) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  return uint64_t(b[0]) | uint64_t(b[1]) << 8 | uint64_t(b[2]) << 16 | uint64_t(b[3]) << 24;
}

uint64_t ext32b_r_offset(const void *p) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  return uint64_t(b[3]) | uint64_t(b[2]) << 8 | uint64_t(b[1]) << 16 | uint64_t(b[0]) << 24;
}

uint64_t ext64l_r_offset(const void *p) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  return ext32l_r_offset(b) | ext32l_r_offset(b + 4) << 32;
}

uint64_t ext64b_r_offset(const void *p) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  return ext32b_r_offset(b) << 32 | ext32b_r_offset(b + 4);
}

}  // extern "C"

namespace {

constexpr uint64_t kSortBufferBytes = 0x18000;

// Sorts COUNT external relocations of ELT bytes at BASE by offset, keeping
// the order of equal offsets.  Relocations arrive mostly in order, so runs
// of misplaced entries move at once through one fixed buffer, made only
// when something moves.
bool sort_relocations_by_offset(unsigned char *base, uint64_t count, uint64_t elt,
                                uint64_t (*offset_of)(const void *)) {
  if (count < 2)
    return true;
  unsigned char *end = base + count * elt;
  // Sentinel: the first of the smallest offsets goes to the front.
  unsigned char *loc = base;
  uint64_t lowest = offset_of(base);
  for (unsigned char *p = base + elt; p < end; p += elt)
    if (offset_of(p) < lowest) {
      lowest = offset_of(p);
      loc = p;
    }
  if (loc != base) {
    unsigned char save[24];
    memcpy(save, loc, elt);
    memmove(base + elt, base, static_cast<size_t>(loc - base));
    memcpy(base, save, elt);
  }
  unsigned char *buf = nullptr;
  for (unsigned char *p = base + elt; (p += elt) < end;) {
    uint64_t r_off = offset_of(p);
    loc = p - elt;
    while (r_off < offset_of(loc))
      loc -= elt;
    loc += elt;
    if (loc == p)
      continue;
    uint64_t sortlen = static_cast<uint64_t>(p - loc);
    uint64_t runlen = elt;
    uint64_t loc_off = offset_of(loc);
    // A run holds entries in order that all belong before LOC.
    while (p + runlen < end) {
      uint64_t next = offset_of(p + runlen);
      if (next >= loc_off || next < offset_of(p + runlen - elt))
        break;
      if (sortlen > kSortBufferBytes && runlen + elt > kSortBufferBytes)
        break;
      runlen += elt;
    }
    if (!buf) {
      buf = static_cast<unsigned char *>(xol_malloc(kSortBufferBytes));
      if (!buf)
        return false;
    }
    if (runlen < sortlen) {
      memcpy(buf, p, runlen);
      memmove(loc + runlen, loc, sortlen);
      memcpy(loc, buf, runlen);
    } else {
      memcpy(buf, loc, sortlen);
      memmove(loc, p, runlen);
      memcpy(loc + runlen, buf, sortlen);
    }
    p += runlen - elt;
  }
  free(buf);
  return true;
}

}  // namespace

bool elf_link_adjust_relocs(xol *out, asection *osec, elf_reloc_data *reldata, bool sort,
                            xol_link_context *info) {
  const elf_class_size_info *si = elf_class_sizes(out);
  elf_host_shdr *h = reldata->header;
  void (*swap_in)(xol *, const unsigned char *, elf_host_rela *);
  void (*swap_out)(xol *, const elf_host_rela *, unsigned char *);
  if (h->entsize == si->rel_entry_size) {
    swap_in = si->swap_reloc_in;
    swap_out = si->swap_reloc_out;
  } else if (h->entsize == si->rela_entry_size) {
    swap_in = si->swap_reloca_in;
    swap_out = si->swap_reloca_out;
  } else {
    xol_assert("elflink", __LINE__);
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  unsigned shift = si->arch_bits == 32 ? 8 : 32;
  uint64_t mask = si->arch_bits == 32 ? 0xff : 0xffffffff;
  unsigned per = si->relocs_per_external;
  elf_link_entry **entries = reldata->symbol_entries;
  for (uint64_t i = 0; entries && i < reldata->count; i++) {
    elf_link_entry *e = entries[i];
    if (!e)
      continue;
    if (e->output_symbol_index == -2 && info->gc_sections && !info->gc_keep_exported) {
      _xol_error_handler(_("%pB:%pA: error: relocation references symbol %s which was removed "
                           "by garbage collection"),
                         out, osec, elf_entry_name(e));
      _xol_error_handler(_("%pB:%pA: error: try relinking with --gc-keep-exported enabled"), out,
                         osec);
      xol_set_error(xol_error_invalid_operation);
      return false;
    }
    if (e->output_symbol_index < 0) {
      // A relocation naming a symbol that was never written would name a
      // symbol index that does not exist.
      xol_assert("elflink", __LINE__);
      _xol_error_handler(_("%pB:%pA: error: relocation references symbol %s which is not in "
                           "the output"),
                         out, osec, elf_entry_name(e));
      xol_set_error(xol_error_bad_value);
      return false;
    }
    elf_host_rela rels[4];
    unsigned char *at = h->contents + i * h->entsize;
    swap_in(out, at, rels);
    for (unsigned k = 0; k < per && k < 4; k++)
      rels[k].info = uint64_t(e->output_symbol_index) << shift | (rels[k].info & mask);
    swap_out(out, rels, at);
  }
  const elf_backend_table *be = elf_backend(out);
  if (be->relocs_adjusted_hook)
    be->relocs_adjusted_hook(osec, reldata);
  if (sort && reldata->count != 0) {
    uint64_t (*offset_of)(const void *);
    int order = out->target->header_order;
    if (order != XOL_ENDIAN_LITTLE && order != XOL_ENDIAN_BIG) {
      xol_assert("elflink", __LINE__);
      xol_set_error(xol_error_invalid_operation);
      return false;
    }
    bool little = order == XOL_ENDIAN_LITTLE;
    if (si->arch_bits == 32)
      offset_of = little ? ext32l_r_offset : ext32b_r_offset;
    else
      offset_of = little ? ext64l_r_offset : ext64b_r_offset;
    if (h->entsize > 24) {
      xol_assert("elflink", __LINE__);
      xol_set_error(xol_error_invalid_operation);
      return false;
    }
    if (!sort_relocations_by_offset(h->contents, reldata->count, h->entsize, offset_of))
      return false;
    free(reldata->symbol_entries);
    reldata->symbol_entries = nullptr;
  }
  return true;
}

/* ------------------------------------------------------------------ */
/* Sorting the dynamic relocations.                                    */

namespace {

struct sort_element {
  uint64_t key;
  uint32_t cls;
  elf_host_rela rel;
};

// Sorts the N elements at EL stably by W key words, WORD(element, i) giving
// word i (0 the most significant), as a comparison of those words in turn
// would.  False, with the elements unmoved, when it cannot get its buffer.
template <unsigned W, typename T, typename Word>
bool radix_sort_elements(T *el, uint64_t n, Word word) {
  if (n < 2)
    return true;
  if (n >= UINT32_MAX)
    return false;
  auto *tmp = static_cast<T *>(malloc(n * sizeof(T)));
  if (!tmp)
    return false;
  xol_radix_sort<W>(el, n, tmp, word);
  free(tmp);
  return true;
}

struct element_run {
  uint64_t at, end;
};

// A relative relocation whose info all the relative ones share.
struct bare_relative {
  uint64_t offset;
  int64_t addend;
};

const elf_host_rela &rel_of(const sort_element &e) { return e.rel; }
const elf_host_rela &rel_of(const elf_host_rela &r) { return r; }

// The ascending runs of the N elements at EL by LESS, into RUNS.  False
// when they are too many for merging them to pay.
template <typename T, typename Less>
bool find_runs(const T *el, uint64_t n, Less less, std::vector<element_run> &runs) {
  runs.clear();
  if (n == 0 || n >= UINT32_MAX)
    return false;
  uint64_t limit = n / 32 + 1;
  for (uint64_t i = 1, start = 0; i <= n; i++)
    if (i == n || less(el[i], el[i - 1])) {
      if (runs.size() == limit)
        return false;
      runs.push_back({start, i});
      start = i;
    }
  return true;
}

// Hands the elements at EL, in the ascending RUNS found there, to PUT
// (first element, count) in the stable order of LESS: the runs are merged
// in one pass from a heap of their heads, the least run handing over at
// once its whole stretch that comes before the next head.
template <typename T, typename Less, typename Put>
void merge_found_runs(const T *el, std::vector<element_run> &runs, Less less, Put put) {
  if (runs.size() == 1) {
    put(el + runs[0].at, runs[0].end - runs[0].at);
    return;
  }
  // Heap of run numbers by their heads; equal heads go by the earlier run.
  std::vector<uint32_t> heap(runs.size());
  for (uint32_t i = 0; i < heap.size(); i++)
    heap[i] = i;
  auto before = [&](uint32_t r, uint32_t s) {
    const T &a = el[runs[r].at], &b = el[runs[s].at];
    return less(a, b) || (r < s && !less(b, a));
  };
  size_t size = heap.size();
  auto sift_down = [&](size_t i) {
    uint32_t r = heap[i];
    for (;;) {
      size_t c = 2 * i + 1;
      if (c >= size)
        break;
      if (c + 1 < size && before(heap[c + 1], heap[c]))
        c++;
      if (!before(heap[c], r))
        break;
      heap[i] = heap[c];
      i = c;
    }
    heap[i] = r;
  };
  for (size_t i = size / 2; i-- > 0;)
    sift_down(i);
  while (size > 1) {
    uint32_t r = heap[0];
    uint32_t s = size > 2 && before(heap[2], heap[1]) ? heap[2] : heap[1];
    const T &bound = el[runs[s].at];
    bool earlier = r < s;
    auto precedes = [&](const T &e) {
      return less(e, bound) || (earlier && !less(bound, e));
    };
    // The head of R precedes BOUND; the stretch that does is found by
    // doubling steps, then halving.
    element_run &R = runs[r];
    uint64_t lo = R.at, step = 1;
    while (lo + step < R.end && precedes(el[lo + step])) {
      lo += step;
      step *= 2;
    }
    uint64_t hi = std::min(lo + step, R.end);
    while (hi - lo > 1) {
      uint64_t mid = lo + (hi - lo) / 2;
      if (precedes(el[mid]))
        lo = mid;
      else
        hi = mid;
    }
    put(el + R.at, hi - R.at);
    R.at = hi;
    if (R.at == R.end)
      heap[0] = heap[--size];
    sift_down(0);
  }
  const element_run &last = runs[heap[0]];
  put(el + last.at, last.end - last.at);
}

// Sorts the N elements at EL stably by LESS when they lie in few ascending
// runs, as the relocations that each input section gave do.  False, with
// the elements unmoved, when the runs are too many for that to pay or the
// buffer cannot be had.
template <typename Less> bool merge_runs(sort_element *el, uint64_t n, Less less) {
  if (n < 2)
    return true;
  std::vector<element_run> runs;
  if (!find_runs(el, n, less, runs))
    return false;
  if (runs.size() == 1)
    return true;
  auto *out = static_cast<sort_element *>(malloc(n * sizeof(sort_element)));
  if (!out)
    return false;
  uint64_t pos = 0;
  merge_found_runs(el, runs, less, [&](const sort_element *from, uint64_t k) {
    memcpy(static_cast<void *>(out + pos), from, k * sizeof(sort_element));
    pos += k;
  });
  memcpy(static_cast<void *>(el), out, n * sizeof(sort_element));
  free(out);
  return true;
}

// The section-copy link orders of output section O.
template <typename F> void for_each_copy(asection *o, F fn) {
  for (xol_link_order *p = o->order_head; p; p = p->next)
    if (p->kind == link_order_section_copy)
      fn(p->u.section);
}

}  // namespace

uint64_t elf_link_sort_relocs(xol *out, xol_link_context *info, asection **psec) {
  const elf_backend_table *be = elf_backend(out);
  const elf_class_size_info *si = elf_class_sizes(out);
  asection *rela_dyn = xol_get_section_by_name(out, ".rela.dyn");
  asection *rel_dyn = xol_get_section_by_name(out, ".rel.dyn");
  asection *dynamic_relocs;
  bool rela;
  if (rela_dyn && rela_dyn->size && rel_dyn && rel_dyn->size) {
    int vote = 0;   // 1 RELA, 2 REL
    bool failed = false;
    auto weigh = [&](asection *in) {
      if (failed)
        return;
      bool by_rela = in->size % si->rela_entry_size == 0;
      bool by_rel = in->size % si->rel_entry_size == 0;
      int v = by_rela && by_rel ? 0 : by_rela ? 1 : by_rel ? 2 : -1;
      if (v < 0) {
        _xol_error_handler(_("%pB: unable to sort relocs - they are of an unknown size"), out);
        failed = true;
      } else if (v && vote && v != vote) {
        _xol_error_handler(_("%pB: unable to sort relocs - they are in more than one size"),
                           out);
        failed = true;
      } else if (v) {
        vote = v;
      }
    };
    for_each_copy(rela_dyn, weigh);
    for_each_copy(rel_dyn, weigh);
    if (failed) {
      xol_set_error(xol_error_invalid_operation);
      return 0;
    }
    rela = vote != 2;
    dynamic_relocs = rela ? rela_dyn : rel_dyn;
  } else if (rela_dyn && rela_dyn->size) {
    rela = true;
    dynamic_relocs = rela_dyn;
  } else if (rel_dyn && rel_dyn->size) {
    rela = false;
    dynamic_relocs = rel_dyn;
  } else {
    return 0;
  }
  uint64_t ext_size = rela ? si->rela_entry_size : si->rel_entry_size;
  uint64_t total = 0;
  for_each_copy(dynamic_relocs, [&](asection *in) { total += in->size; });
  if (total != dynamic_relocs->size || total < ext_size || !be->reloc_type_class)
    return 0;
  uint64_t count = total / ext_size;
  void (*swap_in)(xol *, const unsigned char *, elf_host_rela *) =
      rela ? si->swap_reloca_in : si->swap_reloc_in;
  void (*swap_out)(xol *, const elf_host_rela *, unsigned char *) =
      rela ? si->swap_reloca_out : si->swap_reloc_out;
  uint64_t symbol_mask = si->arch_bits == 32 ? ~uint64_t(0xff) : ~uint64_t(0xffffffff);
  unsigned opb = xol_octets_per_byte(out, dynamic_relocs);
  // The checked allocators end the process when memory runs out; this sort
  // only asks, and leaves the relocations as they are without it.
  auto no_memory = [&] {
    if (info->callback_table && info->callback_table->warning)
      info->callback_table->warning(info, _("not enough memory to sort relocations"), nullptr,
                                    out, nullptr, 0);
    return uint64_t(0);
  };
  auto relative = [](const sort_element &e) { return e.cls == reloc_class_relative; };
  auto by_symbol = [](const sort_element &e, unsigned i) -> uint64_t {
    return i == 0 ? e.rel.info & e.key : e.rel.offset;
  };
  // Each part mostly comes in ascending runs, one from each input section.
  auto by_symbol_less = [](const sort_element &a, const sort_element &b) {
    uint64_t x = a.rel.info & a.key, y = b.rel.info & b.key;
    return x != y ? x < y : a.rel.offset < b.rel.offset;
  };
  auto sort_part = [&](sort_element *part, uint64_t n) {
    return merge_runs(part, n, by_symbol_less) || radix_sort_elements<2>(part, n, by_symbol);
  };
  // The others, sorted by symbol: by class, then by the first offset of
  // their symbol, then by offset.
  auto order_others = [&](sort_element *o, uint64_t n) {
    for (uint64_t i = 0, first = 0; i < n; i++) {
      if ((o[i].rel.info & symbol_mask) != (o[first].rel.info & symbol_mask))
        first = i;
      o[i].key = o[first].rel.offset;
    }
    if (!radix_sort_elements<3>(o, n, [](const sort_element &e, unsigned i) -> uint64_t {
          return i == 0 ? e.cls : i == 1 ? e.key : e.rel.offset;
        }))
      std::stable_sort(o, o + n, [](const sort_element &a, const sort_element &b) {
        if (a.cls != b.cls)
          return a.cls < b.cls;
        if (a.key != b.key)
          return a.key < b.key;
        return a.rel.offset < b.rel.offset;
      });
  };
  // Puts the RELATIVE relocations (merged from their RUNS when MERGE, else
  // in their order), then the NOTHERS sorted others at OTH, into the
  // inputs' entries.
  uint64_t shared_info = 0;   // of the relative ones kept bare
  auto write_out = [&](const auto *relative_part, uint64_t nrelative, bool merge,
                       std::vector<element_run> &runs, const sort_element *oth,
                       uint64_t nothers, auto less) {
    // The PLT relocations end the section when they are the trailing ones,
    // so that DT_JMPREL can point at them.
    elf_link_hash_table *t = elf_link_table(info);
    asection *relplt = t->relplt_section;
    if (relplt && relplt->out_section == dynamic_relocs) {
      uint64_t plt = 0;
      while (plt < nothers && oth[nothers - 1 - plt].cls == reloc_class_plt)
        plt++;
      if (plt && plt == relplt->size / ext_size) {
        xol_link_order **pp = &dynamic_relocs->order_head, *found = nullptr, *prev = nullptr;
        for (xol_link_order *p = *pp; p; prev = p, p = p->next)
          if (p->kind == link_order_section_copy && p->u.section == relplt) {
            found = p;
            break;
          }
        if (found && found->next) {
          if (prev)
            prev->next = found->next;
          else
            dynamic_relocs->order_head = found->next;
          found->next = nullptr;
          dynamic_relocs->order_tail->next = found;
          dynamic_relocs->order_tail = found;
        }
      }
    }
    // The relocations go out in order over the inputs' entries, each input
    // getting the output offset of its first.
    uint64_t at = 0;
    with_codec(out, swap_in, swap_out, [&](auto codec) {
      xol_link_order *p = dynamic_relocs->order_head;
      asection *in = nullptr;
      uint64_t off = 0;
      auto enter_next = [&] {
        for (; p; p = p->next)
          if (p->kind == link_order_section_copy) {
            in = p->u.section;
            p = p->next;
            in->out_offset = at * ext_size / opb;
            off = 0;
            return true;
          }
        in = nullptr;
        return false;
      };
      enter_next();
      auto put = [&](const auto *from, uint64_t k) {
        while (k) {
          while (in && off + ext_size > in->size)
            enter_next();
          if (!in || at == count)
            return;
          // As many as the input still has room for, in one go.
          uint64_t m = std::min({k, (in->size - off) / ext_size, count - at});
          unsigned char *to = in->contents + off;
          for (uint64_t j = 0; j < m; j++, to += ext_size)
            if constexpr (std::is_same_v<std::decay_t<decltype(*from)>, bare_relative>) {
              elf_host_rela r = {from[j].offset, shared_info, from[j].addend};
              codec.out(&r, to);
            } else {
              codec.out(&rel_of(from[j]), to);
            }
          from += m;
          k -= m;
          off += m * ext_size;
          at += m;
        }
      };
      if (merge)
        merge_found_runs(relative_part, runs, less, put);
      else
        put(relative_part, nrelative);
      put(oth, nothers);
      while (enter_next()) {
      }
    });
    *psec = dynamic_relocs;
    return nrelative;
  };
  // Relative first, then by symbol, then by offset.  The relative ones,
  // when they lie in few runs, are merged straight into the output.
  std::vector<element_run> runs;
  bool in_order = true;
  uint64_t expected = 0;
  for_each_copy(dynamic_relocs, [&](asection *in) {
    if (in->size % ext_size || in->out_offset * opb != expected * ext_size)
      in_order = false;
    expected += in->size / ext_size;
  });
  bool usable = true;
  if (in_order) {
    // The entries lie end to end in link order: they are read in one pass
    // into the relative ones and the others.  The relative ones keep only
    // offset and addend while they share one info, else they are kept whole.
    auto *bare = static_cast<bare_relative *>(malloc(count * sizeof(bare_relative)));
    if (!bare)
      return no_memory();
    elf_host_rela *rels = nullptr;
    std::vector<sort_element> others;
    uint64_t nrelative = 0;
    auto less = [symbol_mask](const elf_host_rela &a, const elf_host_rela &b) {
      uint64_t x = a.info & symbol_mask, y = b.info & symbol_mask;
      return x != y ? x < y : a.offset < b.offset;
    };
    // The ascending runs of the relative ones are found as they are read,
    // up to as many as merging them could take.
    uint64_t run_limit = count / 32 + 1, nruns = 0;
    bool whole_failed = false;
    with_codec(out, swap_in, swap_out, [&](auto codec) {
      for_each_copy(dynamic_relocs, [&](asection *in) {
        if (!usable || whole_failed || in->size == 0)
          return;
        if (!in->contents) {
          usable = false;
          return;
        }
        for (uint64_t off = 0; off < in->size; off += ext_size) {
          elf_host_rela r;
          codec.in(in->contents + off, &r);
          auto cls = static_cast<uint32_t>(be->reloc_type_class(info, in, &r));
          if (cls != reloc_class_relative) {
            others.push_back({symbol_mask, cls, r});
            continue;
          }
          if (nrelative == 0) {
            shared_info = r.info;
          } else if (!rels && r.info != shared_info) {
            rels = static_cast<elf_host_rela *>(malloc(count * sizeof(elf_host_rela)));
            if (!rels) {
              whole_failed = true;
              return;
            }
            for (uint64_t i = 0; i < nrelative; i++)
              rels[i] = {bare[i].offset, shared_info, bare[i].addend};
          }
          // While the info is shared, the offsets alone order them.
          if (nrelative == 0 ||
              (rels ? less(r, rels[nrelative - 1]) : r.offset < bare[nrelative - 1].offset)) {
            if (nruns < run_limit)
              runs.push_back({nrelative, nrelative});
            nruns++;
          }
          if (rels)
            rels[nrelative++] = r;
          else
            bare[nrelative++] = {r.offset, r.addend};
        }
      });
    });
    if (rels || whole_failed || !usable)
      free(bare);
    if (whole_failed)
      return no_memory();
    if (!usable) {
      free(rels);
      return 0;
    }
    for (size_t i = 0; i < runs.size(); i++)
      runs[i].end = i + 1 < runs.size() ? runs[i + 1].at : nrelative;
    bool merge = nrelative > 1 && nruns <= nrelative / 32 + 1;
    if (!sort_part(others.data(), others.size()))
      std::stable_sort(others.begin(), others.end(), by_symbol_less);
    order_others(others.data(), others.size());
    uint64_t n;
    if (rels) {
      if (nrelative > 1 && !merge &&
          !radix_sort_elements<2>(rels, nrelative,
                                  [symbol_mask](const elf_host_rela &r, unsigned i) -> uint64_t {
                                    return i == 0 ? r.info & symbol_mask : r.offset;
                                  }))
        std::stable_sort(rels, rels + nrelative, less);
      n = write_out(rels, nrelative, merge, runs, others.data(), others.size(), less);
      free(rels);
    } else {
      auto by_offset = [](const bare_relative &a, const bare_relative &b) {
        return a.offset < b.offset;
      };
      if (nrelative > 1 && !merge &&
          !radix_sort_elements<1>(bare, nrelative,
                                  [](const bare_relative &r, unsigned) { return r.offset; }))
        std::stable_sort(bare, bare + nrelative, by_offset);
      n = write_out(bare, nrelative, merge, runs, others.data(), others.size(), by_offset);
      free(bare);
    }
    return n;
  }
  sort_element *el = static_cast<sort_element *>(calloc(count, sizeof(sort_element)));
  if (!el)
    return no_memory();
  with_codec(out, swap_in, swap_out, [&](auto codec) {
    for_each_copy(dynamic_relocs, [&](asection *in) {
      if (!usable || in->size == 0)
        return;
      if (!in->contents) {
        usable = false;
        return;
      }
      uint64_t first = in->out_offset * opb / ext_size;
      for (uint64_t off = 0; off + ext_size <= in->size && first < count;
           off += ext_size, first++) {
        sort_element &e = el[first];
        codec.in(in->contents + off, &e.rel);
        e.cls = static_cast<uint32_t>(be->reloc_type_class(info, in, &e.rel));
        e.key = symbol_mask;
      }
    });
  });
  if (!usable) {
    free(el);
    return 0;
  }
  // The relative ones are moved to the front in their order, then each
  // part is sorted.
  uint64_t nrelative = 0;
  for (uint64_t i = 0; i < count; i++)
    nrelative += relative(el[i]);
  bool parted = nrelative == 0 || nrelative == count;
  if (!parted) {
    // The relative ones close up in place; the others wait aside.
    uint64_t others = count - nrelative;
    if (auto *aside = static_cast<sort_element *>(malloc(others * sizeof(sort_element)))) {
      uint64_t r = 0, o = 0;
      for (uint64_t i = 0; i < count; i++) {
        if (!relative(el[i]))
          aside[o++] = el[i];
        else if (r++ != i)
          el[r - 1] = el[i];
      }
      memcpy(static_cast<void *>(el + nrelative), aside, others * sizeof(sort_element));
      free(aside);
      parted = true;
    }
  }
  bool merge = false, sorted = parted;
  if (sorted && nrelative > 1) {
    merge = find_runs(el, nrelative, by_symbol_less, runs);
    sorted = merge || radix_sort_elements<2>(el, nrelative, by_symbol);
  }
  if (!sorted || !sort_part(el + nrelative, count - nrelative)) {
    std::stable_sort(el, el + count, [&](const sort_element &a, const sort_element &b) {
      if (relative(a) != relative(b))
        return relative(a);
      if ((a.rel.info & a.key) != (b.rel.info & b.key))
        return (a.rel.info & a.key) < (b.rel.info & b.key);
      return a.rel.offset < b.rel.offset;
    });
    merge = false;
  }
  order_others(el + nrelative, count - nrelative);
  uint64_t n =
      write_out(el, nrelative, merge, runs, el + nrelative, count - nrelative, by_symbol_less);
  free(el);
  return n;
}
