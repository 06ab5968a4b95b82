// .eh_frame editing: each input .eh_frame is parsed into CIE and FDE
// records; the FDEs of dropped code are removed, equal CIEs of the link are
// merged, absolute pointers become PC-relative in position-independent
// output, every kept entry gets its output offset, and symbols and
// relocations are told where their input offsets went.  The writer moves
// the entries, rewrites lengths and CIE pointers, inserts the augmentation
// letters and bytes the conversions need and collects the start addresses
// for the .eh_frame_hdr table.  A section that does not parse is reported
// once and left as it is.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "elflink/elf-eh-frame.h"
#include "elflink/elf-link-private.h"

using namespace elflink;

namespace {

/* ------------------------------------------------------------------ */
/* Reading entries.  The readers are inlined: the parser's position then
   stays in a register.                                                 */

[[gnu::always_inline]] inline bool read_byte(const unsigned char **iter, const unsigned char *end, unsigned char *result) {
  if (*iter >= end)
    return false;
  *result = *(*iter)++;
  return true;
}

[[gnu::always_inline]] inline bool skip_bytes(const unsigned char **iter, const unsigned char *end, uint64_t length) {
  if (static_cast<uint64_t>(end - *iter) < length) {
    *iter = end;
    return false;
  }
  *iter += length;
  return true;
}

[[gnu::always_inline]] inline bool skip_leb128(const unsigned char **iter, const unsigned char *end) {
  unsigned char byte;
  do
    if (!read_byte(iter, end, &byte))
      return false;
  while (byte & 0x80);
  return true;
}

// Seven bits a byte, the low group first; bits past the 64th are dropped.
// A signed number takes the sign of its last group's top bit.
[[gnu::always_inline]] inline bool read_leb128(const unsigned char **iter,
                                             const unsigned char *end, bool is_signed,
                                             uint64_t *value) {
  uint64_t v = 0;
  unsigned shift = 0;
  unsigned char byte;
  do {
    if (!read_byte(iter, end, &byte))
      return false;
    if (shift < 64)
      v |= static_cast<uint64_t>(byte & 0x7f) << shift;
    shift += 7;
  } while (byte & 0x80);
  if (is_signed && shift < 64 && (byte & 0x40))
    v |= ~uint64_t(0) << shift;
  *value = v;
  return true;
}

[[gnu::always_inline]] inline bool read_uleb128(const unsigned char **iter, const unsigned char *end, uint64_t *value) {
  return read_leb128(iter, end, false, value);
}

[[gnu::always_inline]] inline bool read_sleb128(const unsigned char **iter, const unsigned char *end, int64_t *value) {
  uint64_t v;
  if (!read_leb128(iter, end, true, &v))
    return false;
  *value = static_cast<int64_t>(v);
  return true;
}

// Skips one call-frame instruction; DW_CFA_set_loc takes an address of
// ENCODED_PTR_WIDTH bytes.
bool skip_cfa_op(const unsigned char **iter, const unsigned char *end,
                 unsigned encoded_ptr_width) {
  unsigned char op;
  if (!read_byte(iter, end, &op))
    return false;
  switch (op & 0xc0 ? op & 0xc0 : op) {
    case 0x00: case 0x0a: case 0x0b: case 0x2d: case 0x40: case 0xc0:
      return true;
    case 0x06: case 0x07: case 0x08: case 0x0d: case 0x0e: case 0x13: case 0x2e: case 0x80:
      return skip_leb128(iter, end);
    case 0x05: case 0x09: case 0x0c: case 0x11: case 0x12: case 0x14: case 0x15: case 0x2f:
      return skip_leb128(iter, end) && skip_leb128(iter, end);
    case 0x02:
      return skip_bytes(iter, end, 1);
    case 0x03:
      return skip_bytes(iter, end, 2);
    case 0x04:
      return skip_bytes(iter, end, 4);
    case 0x1d:
      return skip_bytes(iter, end, 8);
    case 0x01:
      return encoded_ptr_width && skip_bytes(iter, end, encoded_ptr_width);
    case 0x0f: {
      uint64_t length;
      return read_uleb128(iter, end, &length) && skip_bytes(iter, end, length);
    }
    case 0x10: case 0x16: {
      uint64_t length;
      return skip_leb128(iter, end) && read_uleb128(iter, end, &length) &&
             skip_bytes(iter, end, length);
    }
    default:
      return false;
  }
}

// How skip_non_nops steps over each instruction byte: a nop; the
// instruction with no operand or with one or two ULEB128s; advance_loc1, 2
// and 4 with their bytes; or through skip_cfa_op (set_loc, the
// expressions and the invalid bytes).
enum : uint8_t { kCfaNone, kCfaOneUleb, kCfaTwoUlebs, kCfaBytes1, kCfaBytes2, kCfaBytes4,
                 kCfaNop, kCfaOther };
constexpr uint8_t cfa_step(unsigned op) {
  if (op == 0)
    return kCfaNop;
  if (op >= 0x40)
    return (op & 0xc0) == 0x80 ? kCfaOneUleb : kCfaNone;  // offset; advance_loc, restore
  switch (op) {
    case 0x0a: case 0x0b: case 0x2d:
      return kCfaNone;
    case 0x06: case 0x07: case 0x08: case 0x0d: case 0x0e: case 0x13: case 0x2e:
      return kCfaOneUleb;
    case 0x05: case 0x09: case 0x0c: case 0x11: case 0x12: case 0x14: case 0x15: case 0x2f:
      return kCfaTwoUlebs;
    case 0x02:
      return kCfaBytes1;
    case 0x03:
      return kCfaBytes2;
    case 0x04:
      return kCfaBytes4;
    default:
      return kCfaOther;
  }
}
// A table of STEP's answer for each op byte, made at compile time.
template <typename T, T (*STEP)(unsigned)>
struct cfa_op_table {
  T step[256];
  constexpr cfa_op_table() : step() {
    for (unsigned op = 0; op < 256; op++)
      step[op] = STEP(op);
  }
};
constexpr cfa_op_table<uint8_t, cfa_step> kCfaSteps;

// Whether the WIDTH bytes at P are all zero (a zero value in either order).
[[gnu::always_inline]] inline bool zero_field(const unsigned char *p, unsigned width) {
  if (width == 4) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v == 0;
  }
  if (width == 8) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v == 0;
  }
  for (unsigned i = 0; i < width; i++)
    if (p[i])
      return false;
  return true;
}

// The position after the ULEB128 at P, or null when it runs past END.
inline const unsigned char *after_uleb128(const unsigned char *p, const unsigned char *end) {
  while (p < end)
    if (!(*p++ & 0x80))
      return p;
  return nullptr;
}

// Whether the first N (1 to 8) of the eight bytes at P are zero.
inline bool zero_prefix(const unsigned char *p, size_t n) {
  uint64_t v;
  memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big)
    return (v >> (64 - 8 * n)) == 0;
  return (v << (64 - 8 * n)) == 0;
}

// The short step over an instruction whose operands are one-byte
// ULEB128s or fixed bytes that fit in three bytes after it.  The mask
// covers the instruction's first four bytes, the op byte flipped: any bit
// it keeps sends the instruction the long way (a nop, an op taken by
// skip_cfa_op or a ULEB128 that goes on).  The length is the
// instruction's.  Two tables: the loop tests the mask before it loads the
// length, and keeps no copy of either.
constexpr uint32_t cfa_short_mask(unsigned op) {
  switch (kCfaSteps.step[op]) {
    case kCfaNone:
    case kCfaBytes1:
    case kCfaBytes2:
      return 0;
    case kCfaOneUleb:
      return 0x8000;
    case kCfaTwoUlebs:
      return 0x808000;
    default:
      return 0xff;
  }
}
constexpr uint8_t cfa_short_length(unsigned op) {
  switch (kCfaSteps.step[op]) {
    case kCfaNone:
      return 1;
    case kCfaOneUleb:
    case kCfaBytes1:
      return 2;
    case kCfaTwoUlebs:
    case kCfaBytes2:
      return 3;
    default:
      return 0;
  }
}
constexpr cfa_op_table<uint32_t, cfa_short_mask> kCfaShortMasks;
constexpr cfa_op_table<uint8_t, cfa_short_length> kCfaShortLengths;

// Walks the instructions in [buf, end); the position after the last one
// that is not a nop, or null when an instruction does not parse.  Runs of
// common instructions take the short step while four bytes can be read
// below LIMIT (the end of the buffer END lies in); an instruction it
// carries past END is one that runs past the end.  The others are
// stepped over one at a time, the position kept in a register; the rare
// ones go through skip_cfa_op.  Inlined into the parse, which keeps the
// count in a register.
[[gnu::always_inline]] inline const unsigned char *skip_non_nops(
    const unsigned char *buf, const unsigned char *end, const unsigned char *limit,
    unsigned encoded_ptr_width, unsigned *set_loc_count) {
  const unsigned char *last = buf;
  const unsigned char *const short_end =
      limit - end >= 3 ? end : limit - buf >= 3 ? limit - 3 : buf;
  while (buf < end) {
    const unsigned char *run = buf;
    while (buf < short_end) {
      uint32_t w;
      memcpy(&w, buf, 4);
      if constexpr (std::endian::native == std::endian::big)
        w = __builtin_bswap32(w);
      const unsigned op = w & 0xff;
      if ((w ^ 0xff) & kCfaShortMasks.step[op])
        break;
      buf += kCfaShortLengths.step[op];
    }
    if (buf != run) {
      if (buf > end)
        return nullptr;
      last = buf;
      if (buf == end)
        break;
    }
    switch (kCfaSteps.step[*buf]) {
      case kCfaNone:
        last = ++buf;
        continue;
      case kCfaOneUleb:
        if (end - buf > 1 && !(buf[1] & 0x80)) {
          last = buf += 2;
          continue;
        }
        buf = after_uleb128(buf + 1, end);
        if (!buf)
          return nullptr;
        last = buf;
        continue;
      case kCfaTwoUlebs:
        buf = after_uleb128(buf + 1, end);
        if (buf)
          buf = after_uleb128(buf, end);
        if (!buf)
          return nullptr;
        last = buf;
        continue;
      case kCfaNop:
        // Mostly the padding to the end: nops all, read as one word.
        if (end - buf <= 8 && limit - buf >= 8 && zero_prefix(buf, end - buf))
          return last;
        buf++;
        continue;
      case kCfaBytes1:
        if (end - buf <= 1)
          return nullptr;
        last = buf += 2;
        continue;
      case kCfaBytes2:
        if (end - buf <= 2)
          return nullptr;
        last = buf += 3;
        continue;
      case kCfaBytes4:
        if (end - buf <= 4)
          return nullptr;
        last = buf += 5;
        continue;
      default: {
        if (*buf == 0x01)
          ++*set_loc_count;
        const unsigned char *p = buf;
        if (!skip_cfa_op(&p, end, encoded_ptr_width))
          return nullptr;
        last = buf = p;
        continue;
      }
    }
  }
  return last;
}

uint8_t make_pc_relative(uint8_t encoding, unsigned ptr_size) {
  if ((encoding & 0x7f) == DW_EH_PE_absptr)
    encoding |= ptr_size == 2 ? DW_EH_PE_sdata2 : ptr_size == 4 ? DW_EH_PE_sdata4
                                                                : DW_EH_PE_sdata8;
  return encoding | DW_EH_PE_pcrel;
}

unsigned address_size(xol *d, asection *sec) {
  const elf_backend_table *be = elf_backend(d);
  return be->eh_frame_address_size ? be->eh_frame_address_size(d, sec)
                                   : _xol_elf_eh_frame_address_size(d, sec);
}

bool relative_ok(xol *d, xol_link_context *info, asection *sec) {
  const elf_backend_table *be = elf_backend(d);
  return be->eh_frame_relative_ok ? be->eh_frame_relative_ok(d, info, sec)
                                  : _xol_elf_can_make_relative(d, info, sec);
}

bool pic_output(const xol_link_context *info) {
  return info->output_kind == XOL_OUTPUT_PIE || info->output_kind == XOL_OUTPUT_SHARED;
}

/* ------------------------------------------------------------------ */
/* Merging CIEs.                                                        */

hashval_t cie_hash(const void *e) { return static_cast<const cie_record *>(e)->hash; }

hashval_t cie_compute_hash(cie_record *c) {
  hashval_t h = 0;
  h = iterative_hash(&c->length, sizeof c->length, h);
  h = iterative_hash(&c->version, sizeof c->version, h);
  h = iterative_hash(c->augmentation, strlen(c->augmentation) + 1, h);
  h = iterative_hash(&c->code_align, sizeof c->code_align, h);
  h = iterative_hash(&c->data_align, sizeof c->data_align, h);
  h = iterative_hash(&c->ra_column, sizeof c->ra_column, h);
  h = iterative_hash(&c->augmentation_size, sizeof c->augmentation_size, h);
  h = iterative_hash(&c->personality, sizeof c->personality, h);
  h = iterative_hash(&c->output_sec, sizeof c->output_sec, h);
  h = iterative_hash(&c->per_encoding, sizeof c->per_encoding, h);
  h = iterative_hash(&c->lsda_encoding, sizeof c->lsda_encoding, h);
  h = iterative_hash(&c->fde_encoding, sizeof c->fde_encoding, h);
  h = iterative_hash(&c->initial_insn_length, sizeof c->initial_insn_length, h);
  size_t len = std::min<size_t>(c->initial_insn_length, sizeof c->initial_instructions);
  h = iterative_hash(c->initial_instructions, len, h);
  c->hash = h;
  return h;
}

int cie_eq(const void *e1, const void *e2) {
  auto *c1 = static_cast<const cie_record *>(e1);
  auto *c2 = static_cast<const cie_record *>(e2);
  return c1->hash == c2->hash && c1->length == c2->length && c1->version == c2->version &&
         strcmp(c1->augmentation, c2->augmentation) == 0 &&
         strcmp(c1->augmentation, "eh") != 0 && c1->code_align == c2->code_align &&
         c1->data_align == c2->data_align && c1->ra_column == c2->ra_column &&
         c1->augmentation_size == c2->augmentation_size &&
         memcmp(&c1->personality, &c2->personality, sizeof c1->personality) == 0 &&
         c1->output_sec == c2->output_sec && c1->per_encoding == c2->per_encoding &&
         c1->lsda_encoding == c2->lsda_encoding && c1->fde_encoding == c2->fde_encoding &&
         c1->initial_insn_length == c2->initial_insn_length &&
         c1->initial_insn_length <= sizeof c1->initial_instructions &&
         memcmp(c1->initial_instructions, c2->initial_instructions,
                c1->initial_insn_length) == 0;
}

// The CIE an FDE kept in SEC is written with: its own, kept now, or an
// equal one kept earlier in the link.
eh_frame_entry_record *find_merged_cie(xol *d, xol_link_context *info, asection *sec,
                                       eh_frame_hdr_state *hdr_info, reloc_cookie *cookie,
                                       eh_frame_entry_record *cie_inf) {
  if (!cie_inf->removed)
    return cie_inf;
  if (cie_inf->u.cie.merged)
    return cie_inf->u.cie.cie_link.merged_with;
  cie_record *cie = cie_inf->u.cie.cie_link.record;
  cie_inf->u.cie.cie_link.sec = sec;
  cie_inf->removed = 0;
  if (!cie)
    return cie_inf;
  bool refs_local = true;
  if (cie->per_encoding != DW_EH_PE_omit) {
    if (!cookie->rels || cie->personality.reloc_index >= uint64_t(cookie->relend - cookie->rels))
      return cie_inf;
    elf_host_rela *rel = cookie->rels + cie->personality.reloc_index;
    memset(&cie->personality, 0, sizeof cie->personality);
    uint64_t r_symndx = rel->info >> cookie->r_sym_shift;
    if (r_symndx < cookie->locsymcount &&
        (r_symndx < cookie->extsymoff ||
         ELF_ST_BIND(cookie->locsyms[r_symndx].info) == STB_LOCAL)) {
      asection *sym_sec = xol_section_from_elf_index(d, cookie->locsyms[r_symndx].shndx);
      if (!sym_sec)
        return cie_inf;
      if (sym_sec->kept_copy)
        sym_sec = sym_sec->kept_copy;
      if (!sym_sec->out_section)
        return cie_inf;
      cie->local_personality = 1;
      cie->personality.sym.owner_id = d->id;
      cie->personality.sym.index = static_cast<uint32_t>(r_symndx);
    } else {
      uint64_t nsyms =
          elf_class_sizes(d)->sym_entry_size
              ? elf_private(d)->symbol_table_header.size / elf_class_sizes(d)->sym_entry_size
              : 0;
      if (!cookie->sym_hashes || r_symndx < cookie->extsymoff || r_symndx >= nsyms)
        return cie_inf;
      elf_link_entry *h = elf_follow_link(cookie->sym_hashes[r_symndx - cookie->extsymoff]);
      if (!h)
        return cie_inf;
      cie->personality.h = h;
      refs_local = _xol_elf_symbol_refs_local_p(h, info, false);
    }
  }
  if (refs_local && pic_output(info) && (cie->per_encoding & 0x70) == DW_EH_PE_absptr &&
      relative_ok(d, info, sec)) {
    cie_inf->u.cie.make_per_encoding_relative = 1;
    cie_inf->u.cie.per_encoding_relative = 1;
  }
  cie->output_sec = sec->out_section;
  cie->cie_inf = cie_inf;
  cie_compute_hash(cie);
  if (!hdr_info->dwarf.cies) {
    hdr_info->dwarf.cies = htab_try_create(1, cie_hash, cie_eq, free);
    if (!hdr_info->dwarf.cies)
      return cie_inf;
  }
  void **slot = htab_find_slot_with_hash(hdr_info->dwarf.cies, cie, cie->hash, HT_INSERT);
  if (!slot)
    return cie_inf;
  auto *found = static_cast<cie_record *>(*slot);
  if (!found) {
    auto *copy = static_cast<cie_record *>(malloc(sizeof(cie_record)));
    if (!copy) {
      htab_clear_slot(hdr_info->dwarf.cies, slot);
      return cie_inf;
    }
    *copy = *cie;
    *slot = copy;
    return cie_inf;
  }
  eh_frame_entry_record *kept = found->cie_inf;
  cie_inf->removed = 1;
  cie_inf->u.cie.merged = 1;
  cie_inf->u.cie.cie_link.merged_with = kept;
  if (cie_inf->u.cie.make_lsda_relative)
    kept->u.cie.make_lsda_relative = 1;
  return kept;
}

// The entry of SEC_INFO whose input bytes (with its trailing nops)
// contain OFFSET, or null.  Look-ups mostly come in offset order (the
// relocations of the section): the entry found last and the one after it
// are tried before the search.
eh_frame_entry_record *entry_at(eh_frame_section_record *sec_info, xol_vma offset) {
  const uint32_t n = sec_info->count;
  for (uint32_t i = sec_info->last_found; i < n && i <= sec_info->last_found + 1; i++)
    if (sec_info->entry[i].offset <= offset &&
        (i + 1 == n || sec_info->entry[i + 1].offset > offset)) {
      sec_info->last_found = i;
      return &sec_info->entry[i];
    }
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (sec_info->entry[mid].offset <= offset)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (!lo)
    return nullptr;
  sec_info->last_found = lo - 1;
  return &sec_info->entry[lo - 1];
}

uint32_t extra_bytes(const eh_frame_entry_record &e) {
  if (e.is_cie)
    return 2 * (uint32_t(e.add_augmentation_size) + e.u.cie.add_fde_encoding);
  return e.add_augmentation_size;
}

// The bytes the writer inserts into kept entry E before its byte X: a
// CIE's added letters go behind its augmentation string and their data
// behind its augmentation data; an FDE's added augmentation size behind its
// address range.
uint32_t inserted_before(const eh_frame_entry_record &e, xol_vma x, unsigned ptr_size) {
  if (e.is_cie) {
    unsigned k = e.add_augmentation_size + e.u.cie.add_fde_encoding;
    uint32_t n = 0;
    if (k && x >= 9u + e.u.cie.aug_str_len)
      n += k;
    if (k && x >= 9u + e.u.cie.aug_str_len + e.u.cie.aug_data_len)
      n += k;
    return n;
  }
  if (eh_entry_is_terminator(e) || !e.add_augmentation_size)
    return 0;
  return x >= 8 + 2 * uint64_t(get_DW_EH_PE_width(e.fde_encoding, ptr_size)) ? 1 : 0;
}

// How far a symbol at input offset OFFSET of SEC moves.
xol_vma offset_adjust(xol_vma offset, asection *sec) {
  eh_frame_section_record *sec_info = eh_frame_record(sec);
  eh_frame_entry_record *e = sec_info ? entry_at(sec_info, offset) : nullptr;
  if (!e)
    return 0;
  if (e->removed) {
    if (e->is_cie && e->u.cie.merged) {
      eh_frame_entry_record *m = e->u.cie.cie_link.merged_with;
      asection *msec = m->u.cie.cie_link.sec;
      return (msec->out_offset + m->new_offset) - (sec->out_offset + e->offset);
    }
    for (eh_frame_entry_record *n = e + 1; n < sec_info->entry + sec_info->count; n++)
      if (!n->removed)
        return n->new_offset - offset;
    return sec->size - offset;
  }
  // The entry may move back: the difference is taken in the address's width.
  return xol_vma(e->new_offset) - e->offset +
         inserted_before(*e, offset - e->offset, address_size(sec->owner, sec));
}

// Warnings about FDE encodings that keep .eh_frame_hdr from its table,
// counted across every link of the process.
int num_warnings = 0;

}  // namespace

namespace elflink {

uint64_t read_value_by_target(xol *d, const unsigned char *buf, unsigned width, bool is_signed) {
  const xol_target *t = d->target;
  switch (width) {
    case 2: return is_signed ? uint64_t(t->read_s16(buf)) : t->read_u16(buf);
    case 4: return is_signed ? uint64_t(t->read_s32(buf)) : t->read_u32(buf);
    case 8: return is_signed ? uint64_t(t->read_s64(buf)) : t->read_u64(buf);
    default:
      xol_assert("elf-eh-frame", __LINE__);
      return 0;
  }
}

void write_value_by_target(xol *d, unsigned char *buf, uint64_t value, unsigned width) {
  const xol_target *t = d->target;
  switch (width) {
    case 2: t->write_u16(value, buf); break;
    case 4: t->write_u32(value, buf); break;
    case 8: t->write_u64(value, buf); break;
    default: xol_assert("elf-eh-frame", __LINE__); break;
  }
}

}  // namespace elflink

namespace {

// Marks what the relocations of entry ENT keep.
bool mark_entry(xol_link_context *info, asection *sec, eh_frame_entry_record *ent,
                elf_gc_mark_hook_fn hook, reloc_cookie *cookie) {
  if (!cookie->rels)
    return true;
  cookie->rel = cookie->rels + ent->reloc_index;
  for (; cookie->rel < cookie->relend && cookie->rel->offset < ent->offset + uint64_t(ent->size);
       cookie->rel++)
    if (!_xol_elf_gc_mark_reloc(info, sec, hook, cookie))
      return false;
  return true;
}

// The parse's relocation cursor over the section at EHBUF.  "No
// relocations up to P" means every one before P is a null relocation;
// skipping just moves past them.
struct reloc_cursor {
  elf_host_rela *&rel;
  elf_host_rela *const relend;
  const unsigned char *const ehbuf;
  [[gnu::always_inline]] bool none_up_to(const unsigned char *p) const {
    xol_vma off = p - ehbuf;
    for (; rel < relend && rel->offset < off; rel++)
      if (rel->info != 0)
        return false;
    return true;
  }
  [[gnu::always_inline]] void skip_up_to(const unsigned char *p) const {
    xol_vma off = p - ehbuf;
    while (rel < relend && rel->offset < off)
      rel++;
  }
  [[gnu::always_inline]] bool at(const unsigned char *p) const {
    return rel < relend && rel->offset == xol_vma(p - ehbuf);
  }
};

// Reads the CIE at START, whose version byte BUF points at, into CIE and
// THIS_INF; REL is the first relocation at or after BUF.  The position
// after its augmentation data and the relocation cursor, or a null
// position when it does not parse.  Apart from the parse, whose FDE path
// it would crowd.
struct cie_walk {
  const unsigned char *ehbuf;
  elf_host_rela *rels, *relend;
  unsigned ptr_size;
  bool pic_relative;
};
struct cie_walked {
  const unsigned char *buf;
  elf_host_rela *rel;
};
[[gnu::noinline]] cie_walked parse_cie(const cie_walk &w, const unsigned char *start,
                                       const unsigned char *buf,
                                       const unsigned char *entry_end, elf_host_rela *rel,
                                       eh_frame_entry_record *this_inf, cie_record *cie) {
  const unsigned char *const ehbuf = w.ehbuf;
  elf_host_rela *const rels = w.rels, *const relend = w.relend;
  const unsigned ptr_size = w.ptr_size;
  const bool pic_relative = w.pic_relative;
  const reloc_cursor relocs{rel, relend, ehbuf};
  cie->cie_inf = this_inf;
  cie->length = static_cast<uint32_t>(entry_end - (start + 4));
  this_inf->is_cie = 1;
  if (!read_byte(&buf, entry_end, &cie->version) ||
      (cie->version != 1 && cie->version != 3 && cie->version != 4))
    return {};
  auto *nul = static_cast<const unsigned char *>(memchr(buf, 0, entry_end - buf));
  if (!nul || size_t(nul - buf) >= sizeof cie->augmentation)
    return {};
  memcpy(cie->augmentation, buf, nul - buf + 1);
  this_inf->u.cie.aug_str_len = static_cast<uint8_t>(nul - buf + 1);
  buf = nul + 1;
  const unsigned char *aug_string_end = buf;
  if (!relocs.none_up_to(buf))
    return {};
  const bool old_style = cie->augmentation[0] == 'e' && cie->augmentation[1] == 'h';
  if (old_style) {
    if (!skip_bytes(&buf, entry_end, ptr_size))
      return {};
    relocs.skip_up_to(buf);
  }
  if (cie->version >= 4) {
    unsigned char address_bytes, segment_bytes;
    if (!read_byte(&buf, entry_end, &address_bytes) || address_bytes != ptr_size ||
        !read_byte(&buf, entry_end, &segment_bytes) || segment_bytes != 0)
      return {};
  }
  if (!read_uleb128(&buf, entry_end, &cie->code_align) ||
      !read_sleb128(&buf, entry_end, &cie->data_align))
    return {};
  if (cie->version == 1) {
    unsigned char column;
    if (!read_byte(&buf, entry_end, &column))
      return {};
    cie->ra_column = column;
  } else if (!read_uleb128(&buf, entry_end, &cie->ra_column)) {
    return {};
  }
  if (!relocs.none_up_to(buf))
    return {};
  cie->lsda_encoding = cie->per_encoding = cie->fde_encoding = DW_EH_PE_omit;
  bool size_is_one_byte = false;
  if (!old_style) {
    const char *aug = cie->augmentation;
    if (*aug == 'z') {
      aug++;
      const unsigned char *size_at = buf;
      if (!read_uleb128(&buf, entry_end, &cie->augmentation_size) || !relocs.none_up_to(buf))
        return {};
      size_is_one_byte = buf == size_at + 1;
    }
    for (; *aug; aug++) {
      switch (*aug) {
        case 'L':
          if (!read_byte(&buf, entry_end, &cie->lsda_encoding) || !relocs.none_up_to(buf) ||
              !get_DW_EH_PE_width(cie->lsda_encoding, ptr_size))
            return {};
          break;
        case 'R':
          if (!read_byte(&buf, entry_end, &cie->fde_encoding) || !relocs.none_up_to(buf) ||
              !get_DW_EH_PE_width(cie->fde_encoding, ptr_size))
            return {};
          break;
        case 'S':
        case 'B':
          break;
        case 'P': {
          if (!read_byte(&buf, entry_end, &cie->per_encoding))
            return {};
          unsigned per_width = get_DW_EH_PE_width(cie->per_encoding, ptr_size);
          if (!per_width)
            return {};
          if ((cie->per_encoding & 0x70) == DW_EH_PE_aligned) {
            uint64_t pad = (0 - uint64_t(buf - ehbuf)) & (per_width - 1);
            if (!skip_bytes(&buf, entry_end, pad))
              return {};
            if (per_width == 8)
              this_inf->u.cie.per_encoding_aligned8 = 1;
          }
          // The pointer's offset from the version byte must fit its byte.
          if (buf - (start + 8) > 0xff || uint64_t(entry_end - buf) < per_width)
            return {};
          this_inf->u.cie.personality_offset = static_cast<uint8_t>(buf - (start + 8));
          if (!relocs.none_up_to(buf) || !relocs.at(buf))
            return {};
          cie->personality.reloc_index = rel - rels;
          while (relocs.at(buf))
            rel++;
          buf += per_width;
          break;
        }
        default:
          return {};
      }
    }
  }
  // The editor inserts bytes behind the string and behind the data:
  // both lengths must fit their byte.
  if (buf - aug_string_end > 0xff)
    return {};
  this_inf->u.cie.aug_data_len = static_cast<uint8_t>(buf - aug_string_end);
  if (pic_relative && !old_style) {
    if (cie->fde_encoding != DW_EH_PE_omit) {
      if ((cie->fde_encoding & 0x70) == DW_EH_PE_absptr)
        this_inf->make_relative = 1;
    } else if ((cie->per_encoding & 0x70) != DW_EH_PE_aligned &&
               (cie->augmentation[0] == 0 ||
                (cie->augmentation[0] == 'z' && size_is_one_byte &&
                 cie->augmentation_size + 1 < 0x80))) {
      // The 'R' letter and its byte are added: to an empty string with
      // a 'z' and a size byte of its own, else by growing a size byte
      // that stays one byte.
      this_inf->u.cie.add_fde_encoding = 1;
      this_inf->make_relative = 1;
      if (cie->augmentation[0] == 0)
        this_inf->add_augmentation_size = 1;
    }
    if (cie->lsda_encoding != DW_EH_PE_omit &&
        (cie->lsda_encoding & 0x70) == DW_EH_PE_absptr)
      cie->can_make_lsda_relative = 1;
  }
  if (cie->fde_encoding == DW_EH_PE_omit)
    cie->fde_encoding = DW_EH_PE_absptr;
  return {buf, rel};
}
}  // namespace

extern "C" {

/* ------------------------------------------------------------------ */
/* Parsing.                                                             */

void _xol_elf_parse_eh_frame(xol *d, xol_link_context *info, asection *sec,
                             reloc_cookie *cookie) {
  if (sec->size == 0 || sec->info_kind != SEC_INFO_NONE || !is_elf_link_table(info->link_table))
    return;
  if (sec->out_section && xol_is_abs_section(sec->out_section))
    return;
  const unsigned ptr_size = address_size(d, sec);
  const bool relocatable = xol_link_relocatable(info);
  // The contents are only read: where the cache holds the input's bytes
  // they are used where they lie, else read into a buffer of our own.
  const unsigned char *ehbuf = nullptr;
  unsigned char *own_buf = nullptr;
  eh_frame_section_record *sec_info = nullptr;
  cie_record *cies = nullptr;
  // The relocation cursor stays here, given back to the cookie for the
  // calls that read it and when the walk ends.
  elf_host_rela *const rels = cookie->rels, *const relend = cookie->relend;
  elf_host_rela *rel = rels;
  auto fail = [&]() {
    cookie->rel = rel;
    _xol_error_handler(_("error in %pB(%pA); no .eh_frame_hdr table will be created"), d, sec);
    refuse_eh_frame_hdr_table(info);
    free(own_buf);
  };
  if (sec->size > UINT32_MAX || ptr_size == 0)
    return fail();
  ehbuf = _xol_section_bytes_held(d, sec);
  if (!ehbuf) {
    if (!xol_malloc_and_get_section(d, sec, &own_buf))
      return fail();
    ehbuf = own_buf;
  }
  const unsigned char *const end = ehbuf + sec->size;
  // The walk below moves through the relocations in offset order.
  for (elf_host_rela *r = rels; r && r + 1 < relend; r++)
    if (r[1].offset < r[0].offset)
      return fail();
  // Lengths and ids: loaded directly in the host's order.
  const bool host_order = host_order_data(d);
  auto word_at = [&](const unsigned char *p) __attribute__((always_inline)) {
    if (host_order) {
      uint32_t v;
      memcpy(&v, p, 4);
      return uint64_t(v);
    }
    return read_value_by_target(d, p, 4, false);
  };

  // Counting pass.
  uint32_t num_entries = 0, num_cies = 0;
  for (const unsigned char *buf = ehbuf; buf < end;) {
    if (end - buf < 4)
      return fail();
    uint64_t length = word_at(buf);
    if (length == 0xffffffffu)
      return fail();
    buf += 4;
    num_entries++;
    if (length == 0)
      break;
    if (end - buf < 4 || length > uint64_t(end - buf))
      return fail();
    if (word_at(buf) == 0)
      num_cies++;
    buf += length;
  }
  // Each entry is cleared where the walk below fills it, in one pass over
  // the records.
  sec_info = static_cast<eh_frame_section_record *>(
      xol_alloc(d, sizeof(eh_frame_section_record) +
                       (num_entries - 1) * sizeof(eh_frame_entry_record)));
  if (num_cies)
    cies = static_cast<cie_record *>(xol_zalloc(d, num_cies * sizeof(cie_record)));
  if (!sec_info || (num_cies && !cies))
    return fail();
  sec_info->count = 0;
  sec_info->last_found = 0;
  sec_info->cies = nullptr;

  const reloc_cursor relocs{rel, relend, ehbuf};
  const elf_gc_mark_hook_fn hook =
      elf_backend(d)->gc_mark_hook ? elf_backend(d)->gc_mark_hook : _xol_elf_gc_mark_hook;
  const bool pic_relative = pic_output(info) && relative_ok(d, info, sec);
  const cie_walk cie_in{ehbuf, rels, relend, ptr_size, pic_relative};
  // A linker-made section without relocations has no relocation at its
  // FDEs' initial locations.
  const bool fdes_name_code = !((sec->flags & SF_LINKER_CREATED) && !rels);
  uint32_t cie_count = 0, count = 0;
  cie_record *last_cie = nullptr;
  // The width of the initial location and range under WIDTH_CIE.
  const cie_record *width_cie = nullptr;
  unsigned cie_fde_width = 0;

  for (const unsigned char *buf = ehbuf; buf < end;) {
    if (count >= num_entries || end - buf < 4)
      return fail();
    eh_frame_entry_record *this_inf = &sec_info->entry[count];
    *this_inf = eh_frame_entry_record{};
    const unsigned char *start = buf;
    uint64_t hdr_length = word_at(buf);
    buf += 4;
    this_inf->offset = static_cast<uint32_t>(start - ehbuf);
    this_inf->size = static_cast<uint32_t>(4 + hdr_length);
    this_inf->reloc_index = rels ? static_cast<uint32_t>(rel - rels) : 0;
    if (hdr_length == 0) {
      // A terminator: only zero words may follow it.
      for (; end - buf >= 4; buf += 4)
        if (word_at(buf) != 0)
          return fail();
      if (!relocs.none_up_to(end))
        return fail();
      this_inf->removed = 1;
      count++;
      break;
    }
    if (hdr_length < 4 || hdr_length > uint64_t(end - buf))
      return fail();
    const unsigned char *const entry_end = buf + hdr_length;
    const unsigned char *insns = nullptr;
    cie_record *cie = nullptr;
    unsigned insn_width = 0;
    uint64_t cie_id = word_at(buf);
    buf += 4;
    if (cie_id == 0) {
      if (cie_count >= num_cies) {
        xol_assert("elf-eh-frame", __LINE__);
        return fail();
      }
      cie = &cies[cie_count++];
      const cie_walked walked =
          parse_cie(cie_in, start, buf, entry_end, rel, this_inf, cie);
      if (!walked.buf)
        return fail();
      buf = walked.buf;
      rel = walked.rel;
      insns = buf;
      insn_width = get_DW_EH_PE_width(cie->fde_encoding, ptr_size);
      if (!relocatable) {
        this_inf->u.cie.cie_link.record = cie;
        if ((cie->per_encoding & 0x70) == DW_EH_PE_pcrel)
          this_inf->u.cie.per_encoding_relative = 1;
      }
      this_inf->fde_encoding = cie->fde_encoding;
      this_inf->lsda_encoding = cie->lsda_encoding;
    } else {
      // An FDE: its CIE is an earlier entry of this section.
      // Mostly the CIE of the FDE before.
      uint64_t cie_offset = this_inf->offset + 4 - cie_id;
      cie_record *fde_cie = nullptr;
      if (last_cie && last_cie->cie_inf->offset == cie_offset) {
        fde_cie = last_cie;
      } else {
        uint32_t lo = 0, hi = cie_count;
        while (lo < hi) {
          uint32_t mid = lo + (hi - lo) / 2;
          uint64_t o = cies[mid].cie_inf->offset;
          if (o == cie_offset) {
            fde_cie = &cies[mid];
            break;
          }
          if (o < cie_offset)
            lo = mid + 1;
          else
            hi = mid;
        }
        last_cie = fde_cie;
      }
      if (!fde_cie || cie_id > uint64_t(this_inf->offset) + 4)
        return fail();
      eh_frame_entry_record *cie_inf = fde_cie->cie_inf;
      this_inf->u.fde.cie_entry = cie_inf;
      // The record is clear: only set bits are copied.
      if (cie_inf->make_relative)
        this_inf->make_relative = 1;
      if (cie_inf->add_augmentation_size)
        this_inf->add_augmentation_size = 1;
      if (!relocs.none_up_to(buf))
        return fail();
      if (fdes_name_code) {
        if (!relocs.at(buf))
          return fail();
        cookie->rel = rel;
        asection *rsec = _xol_elf_gc_mark_rsec(info, sec, hook, cookie, nullptr);
        if (rsec) {
          if (rsec->owner != d)
            return fail();
          elf_private_section_data *resd = elf_section_private(rsec);
          if (!resd)
            return fail();
          this_inf->u.fde.next_fde = static_cast<eh_frame_entry_record *>(resd->eh_frame_chain);
          resd->eh_frame_chain = this_inf;
        }
      }
      if (fde_cie != width_cie) {
        width_cie = fde_cie;
        cie_fde_width = get_DW_EH_PE_width(fde_cie->fde_encoding, ptr_size);
      }
      const unsigned width = cie_fde_width;
      if (!width || uint64_t(entry_end - buf) < 2 * uint64_t(width))
        return fail();
      buf += width;
      relocs.skip_up_to(buf);
      if (!relocs.at(buf) && zero_field(buf, width)) {
        if (info->callback_table && info->callback_table->map_message)
          info->callback_table->map_message(_("discarding zero address range FDE in %pB(%pA).\n"),
                                            d, sec);
        this_inf->u.fde.cie_entry = nullptr;
      }
      buf += width;
      uint64_t aug_length = 0;
      if (fde_cie->augmentation[0] == 'z') {
        // Mostly a size of one byte.
        if (buf < entry_end && *buf < 0x80)
          aug_length = *buf++;
        else if (!read_uleb128(&buf, entry_end, &aug_length))
          return fail();
      }
      if (fde_cie->lsda_encoding != DW_EH_PE_omit) {
        relocs.skip_up_to(buf);
        if (fde_cie->can_make_lsda_relative && relocs.at(buf))
          cie_inf->u.cie.make_lsda_relative = 1;
        // The LSDA pointer's offset from the initial location must fit its
        // byte.
        if (buf - (start + 8) > 0xff)
          return fail();
        this_inf->lsda_offset = static_cast<uint8_t>(buf - (start + 8));
        if (fde_cie->augmentation[0] != 'z')
          aug_length = entry_end - buf;
      }
      if (!skip_bytes(&buf, entry_end, aug_length))
        return fail();
      relocs.skip_up_to(entry_end);
      insns = buf;
      insn_width = width;
      this_inf->fde_encoding = fde_cie->fde_encoding;
      this_inf->lsda_encoding = fde_cie->lsda_encoding;
    }
    // The instructions, without the trailing run of nops.
    unsigned set_loc_count = 0;
    const unsigned char *last = skip_non_nops(insns, entry_end, end, insn_width, &set_loc_count);
    if (!last || (cie && set_loc_count))
      return fail();
    uint32_t trimmed = static_cast<uint32_t>(entry_end - last);
    this_inf->size -= trimmed;
    if (cie) {
      cie->length -= trimmed;
      uint64_t insn_length = last - insns;
      cie->initial_insn_length = static_cast<uint8_t>(std::min<uint64_t>(insn_length, 255));
      memcpy(cie->initial_instructions, insns,
             std::min<uint64_t>(insn_length, sizeof cie->initial_instructions));
    }
    if (set_loc_count &&
        ((this_inf->fde_encoding & 0x70) == DW_EH_PE_pcrel || this_inf->make_relative)) {
      auto *set_loc =
          static_cast<uint32_t *>(xol_alloc(d, (set_loc_count + 1) * sizeof(uint32_t)));
      if (!set_loc)
        return fail();
      set_loc[0] = set_loc_count;
      unsigned n = 0;
      for (const unsigned char *p = insns; p < last && n < set_loc_count;) {
        if (*p == 0x01)
          set_loc[++n] = static_cast<uint32_t>(p + 1 - (start + 8));
        if (!skip_cfa_op(&p, last, insn_width))
          return fail();
      }
      this_inf->set_loc = set_loc;
    }
    this_inf->removed = 1;
    count++;
    buf = entry_end;
  }
  sec_info->count = count;
  if (count != num_entries || cie_count != num_cies)
    xol_assert("elf-eh-frame", __LINE__);
  cookie->rel = rel;
  sec_info->cies = relocatable ? nullptr : cies;
  elf_section_private(sec)->section_info = sec_info;
  sec->info_kind = SEC_INFO_EH_FRAME;
  free(own_buf);
}

bool _xol_elf_gc_mark_fdes(xol_link_context *info, asection *sec, asection *eh_frame,
                           elf_gc_mark_hook_fn hook, reloc_cookie *cookie) {
  elf_private_section_data *esd = elf_section_private(sec);
  eh_frame_section_record *sec_info = eh_frame_record(eh_frame);
  if (!esd || !sec_info)
    return true;
  const eh_frame_entry_record *first = sec_info->entry, *last = first + sec_info->count;
  for (auto *fde = static_cast<eh_frame_entry_record *>(esd->eh_frame_chain); fde;
       fde = fde->u.fde.next_fde) {
    // The chain may hold FDEs of another .eh_frame of the input.
    if (fde < first || fde >= last)
      continue;
    if (!mark_entry(info, eh_frame, fde, hook, cookie))
      return false;
    eh_frame_entry_record *cie = fde->u.fde.cie_entry;
    if (cie && !cie->u.cie.gc_marked) {
      cie->u.cie.gc_marked = 1;
      if (!mark_entry(info, eh_frame, cie, hook, cookie))
        return false;
    }
  }
  return true;
}

/* ------------------------------------------------------------------ */
/* Discarding and merging.                                              */

bool _xol_elf_discard_section_eh_frame(xol *d, xol_link_context *info, asection *sec,
                                       bool (*reloc_symbol_deleted_p)(xol_vma, void *),
                                       reloc_cookie *cookie) {
  eh_frame_section_record *sec_info = eh_frame_record(sec);
  if (!sec_info || !is_elf_link_table(info->link_table))
    return false;
  eh_frame_hdr_state *hdr_info = &elf_link_table(info)->eh_frame_hdr;
  const unsigned ptr_size = address_size(d, sec);
  const bool linker_made_without_relocs = (sec->flags & SF_LINKER_CREATED) && !cookie->rels;
  const bool follows = eh_frame_input_follows(info, sec);
  for (uint32_t i = 0; i < sec_info->count; i++) {
    eh_frame_entry_record *ent = &sec_info->entry[i];
    if (eh_entry_is_terminator(*ent)) {
      ent->removed = follows;
      continue;
    }
    if (ent->is_cie || !ent->u.fde.cie_entry || !ent->removed)
      continue;
    bool keep;
    if (linker_made_without_relocs) {
      const unsigned width = get_DW_EH_PE_width(ent->fde_encoding, ptr_size);
      if (ent->offset + 8u + 2 * width > sec_info->entry[i].offset + uint64_t(ent->size)) {
        keep = false;
      } else {
        unsigned char range[8];
        keep = width && xol_get_section_contents(d, sec, range, ent->offset + 8 + width, width) &&
               read_value(d, range, width, (ent->fde_encoding & DW_EH_PE_signed) != 0) != 0;
      }
    } else {
      cookie->rel = cookie->rels + ent->reloc_index;
      if (cookie->rel >= cookie->relend || cookie->rel->offset != ent->offset + 8u) {
        xol_assert("elf-eh-frame", __LINE__);
        continue;
      }
      keep = !reloc_symbol_deleted_p(ent->offset + 8, cookie);
    }
    if (!keep)
      continue;
    unsigned app = ent->fde_encoding & 0x70;
    if (pic_output(info) && (app == DW_EH_PE_aligned ||
                             (app == DW_EH_PE_absptr && !ent->make_relative))) {
      // An address the dynamic linker would relocate cannot go into the
      // sorted table.
      refuse_eh_frame_hdr_table(info);
      if (info->eh_frame_hdr_kind) {
        if (num_warnings < 10)
          _xol_error_handler(
              _("FDE encoding in %pB(%pA) prevents .eh_frame_hdr table being created"), d, sec);
        else if (num_warnings == 10)
          _xol_error_handler(_("further warnings about FDE encoding preventing .eh_frame_hdr "
                               "generation dropped"));
        if (num_warnings <= 10)
          num_warnings++;
      }
    }
    ent->removed = 0;
    hdr_info->dwarf.fde_count++;
    ent->u.fde.cie_entry = find_merged_cie(d, info, sec, hdr_info, cookie, ent->u.fde.cie_entry);
  }
  // The parsed CIEs have done their work; a CIE still removed forgets its.
  // New offsets, in the same pass; an FDE's alignment is its encoding's
  // width, asked again only when the encoding changes.
  sec_info->cies = nullptr;
  uint64_t offset = 0;
  unsigned last_encoding = 0x100, last_align = 4;
  for (uint32_t i = 0; i < sec_info->count; i++) {
    eh_frame_entry_record *ent = &sec_info->entry[i];
    if (ent->removed) {
      if (ent->is_cie && !ent->u.cie.merged)
        ent->u.cie.cie_link.record = nullptr;
      continue;
    }
    unsigned align = 4;
    if (ent->is_cie) {
      align = ent->u.cie.per_encoding_aligned8 ? 8 : 4;
    } else if (!eh_entry_is_terminator(*ent)) {
      if (ent->fde_encoding != last_encoding) {
        last_encoding = ent->fde_encoding;
        unsigned width = get_DW_EH_PE_width(last_encoding, ptr_size);
        last_align = width > 4 ? width : 4;
      }
      align = last_align;
    }
    offset = (offset + align - 1) & ~uint64_t(align - 1);
    ent->new_offset = static_cast<uint32_t>(offset);
    offset += ent->size + extra_bytes(*ent);
  }
  offset = (offset + 3) & ~uint64_t(3);
  if (sec->raw_size == 0)
    sec->raw_size = sec->size;
  bool changed = offset != sec->size;
  sec->size = offset;
  for (uint32_t i = 0; i < sec_info->count && !changed; i++)
    changed = sec_info->entry[i].removed || sec_info->entry[i].new_offset != sec_info->entry[i].offset;
  if (!changed)
    return false;

  // Local symbols inside the section follow their entries.
  if (cookie->locsyms && cookie->locsymcount > 1) {
    elf_private_section_data *esd = elf_section_private(sec);
    bool moved = false;
    for (size_t i = 1; i < cookie->locsymcount; i++) {
      elf_host_sym &sym = cookie->locsyms[i];
      if (sym.info > 1 || sym.shndx != esd->elf_index)
        continue;
      xol_vma delta = offset_adjust(sym.value, sec);
      if (delta) {
        sym.value += delta;
        moved = true;
      }
    }
    if (moved) {
      // The symbol table is written from the edited copy.
      size_t bytes = cookie->locsymcount * sizeof(elf_host_sym);
      auto *copy = static_cast<elf_host_sym *>(xol_alloc(d, bytes));
      if (copy) {
        memcpy(copy, cookie->locsyms, bytes);
        elf_private(d)->symbol_table_header.contents = reinterpret_cast<unsigned char *>(copy);
      }
    }
  }
  return true;
}

bool _xol_elf_adjust_eh_frame_global_symbol(elf_link_entry *h, void *) {
  if (!elf_entry_is_defined(h))
    return true;
  asection *sec = h->root.u.def.section;
  if (sec && eh_frame_record(sec))
    h->root.u.def.value += offset_adjust(h->root.u.def.value, sec);
  return true;
}

xol_vma _xol_elf_eh_frame_section_offset(xol *, xol_link_context *, asection *sec,
                                         xol_vma offset) {
  eh_frame_section_record *sec_info = eh_frame_record(sec);
  if (!sec_info)
    return offset;
  if (sec->raw_size && offset >= sec->raw_size)
    return offset - sec->raw_size + sec->size;
  eh_frame_entry_record *e = entry_at(sec_info, offset);
  if (!e) {
    xol_assert("elf-eh-frame", __LINE__);
    return offset;
  }
  if (e->removed)
    return ~xol_vma(0);
  const xol_vma written = ~xol_vma(0) - 1;   // the writer computes this field
  xol_vma x = offset - e->offset;
  if (e->is_cie) {
    if (e->u.cie.make_per_encoding_relative && x == 8u + e->u.cie.personality_offset)
      return written;
  } else if (!eh_entry_is_terminator(*e)) {
    if (e->make_relative && x == 8)
      return written;
    eh_frame_entry_record *cie = e->u.fde.cie_entry;
    if (cie && cie->u.cie.make_lsda_relative && e->lsda_offset && x == 8u + e->lsda_offset)
      return written;
    if (e->make_relative && e->set_loc)
      for (uint32_t i = 1; i <= e->set_loc[0]; i++)
        if (x == 8u + e->set_loc[i])
          return written;
  }
  return x + e->new_offset + inserted_before(*e, x, address_size(sec->owner, sec));
}

/* ------------------------------------------------------------------ */
/* Writing.                                                             */

namespace {

// Writes kept CIE ENT at BUF of CONTENTS (its length field written): the
// letters and data the editor added, and encodings made PC-relative.
// Apart from the FDEs' loop, which it would crowd.
[[gnu::noinline]] bool write_cie(xol *d, const eh_frame_entry_record *ent, unsigned char *buf,
                                 unsigned char *contents, xol_vma sec_addr, unsigned ptr_size) {
  const bool pending_relative = ent->make_relative && !ent->u.cie.add_fde_encoding;
  if (!(ent->make_relative || ent->u.cie.make_lsda_relative ||
        ent->u.cie.per_encoding_relative))
    return true;
  unsigned char *end = buf + ent->size;
  const unsigned extra_string = ent->add_augmentation_size + ent->u.cie.add_fde_encoding;
  unsigned char *aug = buf + 9;
  // Past the string: version 4's address and segment sizes, the code
  // and data alignments and the return-address column.
  const unsigned char *q = aug + ent->u.cie.aug_str_len;
  if ((buf[8] == 4 && !skip_bytes(&q, end, 2)) || !skip_leb128(&q, end) ||
      !skip_leb128(&q, end) || (buf[8] == 1 ? !skip_bytes(&q, end, 1) : !skip_leb128(&q, end)))
    return false;
  unsigned char *p = buf + (q - buf);
  if (*aug == 'z' && p >= end)
    return false;
  if (*aug == 'z' && extra_string) {
    // A single-byte size that stays single: the parser saw to it.
    if (*p + extra_string >= 0x80)
      return false;
    *p += static_cast<unsigned char>(extra_string);
  }
  unsigned char *data = p + (*aug == 'z' ? 1 : 0);
  if (extra_string) {
    unsigned char *string_end = aug + ent->u.cie.aug_str_len;
    unsigned char *data_end = string_end + ent->u.cie.aug_data_len;
    // Open the room behind the data, then behind the string.
    memmove(data_end + 2 * extra_string, data_end, end - data_end);
    memmove(string_end + extra_string, string_end, data_end - string_end);
    unsigned char *letter = string_end - 1;   // where the NUL was
    unsigned char *added = data_end + extra_string;
    if (ent->add_augmentation_size) {
      *letter++ = 'z';
      *added++ = static_cast<unsigned char>(extra_string - 1);
    }
    if (ent->u.cie.add_fde_encoding) {
      if (!ent->make_relative)
        xol_assert("elf-eh-frame", __LINE__);
      *letter++ = 'R';
      *added++ = make_pc_relative(DW_EH_PE_absptr, ptr_size);
    }
    *letter = 0;
    data += extra_string;
    end += 2 * extra_string;
  }
  // The letters of the input string, over the data as it now lies.
  bool fde_pending = pending_relative, lsda_pending = ent->u.cie.make_lsda_relative,
       per_pending = ent->u.cie.per_encoding_relative;
  const char *letters = reinterpret_cast<const char *>(aug) + (*aug == 'z' ? 1 : 0);
  size_t nletters = ent->u.cie.aug_str_len - 1 - (*aug == 'z' ? 1 : 0);
  p = data;
  // An encoding byte, made PC-relative when still pending.
  auto encoding_letter = [&](bool &pending, uint8_t encoding) {
    if (pending) {
      if (*p != encoding)
        xol_assert("elf-eh-frame", __LINE__);
      *p = make_pc_relative(*p, ptr_size);
      pending = false;
    }
    p++;
  };
  for (size_t k = 0; k < nletters && (fde_pending || lsda_pending || per_pending); k++) {
    switch (letters[k]) {
      case 'L':
        encoding_letter(lsda_pending, ent->lsda_encoding);
        break;
      case 'R':
        encoding_letter(fde_pending, ent->fde_encoding);
        break;
      case 'P': {
        if (ent->u.cie.make_per_encoding_relative)
          *p = make_pc_relative(*p, ptr_size);
        uint8_t per_encoding = *p++;
        unsigned per_width = get_DW_EH_PE_width(per_encoding, ptr_size);
        if (!per_width)
          xol_assert("elf-eh-frame", __LINE__);
        if (((per_encoding & 0x70) == DW_EH_PE_pcrel) != bool(ent->u.cie.per_encoding_relative))
          xol_assert("elf-eh-frame", __LINE__);
        if ((per_encoding & 0x70) == DW_EH_PE_aligned && per_width)
          p = contents + ((p - contents + per_width - 1) & ~uint64_t(per_width - 1));
        if (!per_width || p + per_width > end)
          return false;
        if (per_pending) {
          uint64_t value =
              read_value(d, p, per_width, (per_encoding & DW_EH_PE_signed) != 0);
          if (ent->u.cie.make_per_encoding_relative)
            value -= sec_addr + (p - contents);
          else
            value += uint64_t(ent->offset) - ent->new_offset - extra_string;
          write_value(d, p, value, per_width);
          per_pending = false;
        }
        p += per_width;
        break;
      }
      case 'S':
      case 'B':
        break;
      default:
        xol_assert("elf-eh-frame", __LINE__);
        break;
    }
  }
  return true;
}

}  // namespace

bool _xol_elf_write_section_eh_frame(xol *out, xol_link_context *info, asection *sec,
                                     unsigned char *contents) {
  eh_frame_section_record *sec_info = eh_frame_record(sec);
  if (!sec_info || !is_elf_link_table(info->link_table))
    return true;
  xol *d = sec->owner;
  const unsigned ptr_size = address_size(d, sec);
  if (ptr_size == 0)
    xol_assert("elf-eh-frame", __LINE__);
  elf_link_hash_table *htab = elf_link_table(info);
  eh_frame_hdr_state *hdr_info = &htab->eh_frame_hdr;
  if (hdr_info->dwarf.table && !hdr_info->dwarf.array && hdr_info->dwarf.fde_count) {
    hdr_info->dwarf.array = static_cast<eh_frame_array_ent *>(
        malloc(hdr_info->dwarf.fde_count * sizeof(eh_frame_array_ent)));
    hdr_info->array_count = 0;
  }
  if (hdr_info->dwarf.array)
    hdr_info->compact = false;
  const xol_vma sec_addr = _xol_elf_output_address(sec);
  const uint64_t raw = sec->raw_size ? sec->raw_size : sec->size;
  // Values of 4 and 8 bytes in the host's order are loaded and stored
  // directly: the loop is made for each order, which is looked at once.
  auto write_all = [&](auto host_tag) -> bool {
    constexpr bool host_order = decltype(host_tag)::value;
    auto get = [&](const unsigned char *p, unsigned width, bool is_signed)
                   __attribute__((always_inline)) {
      if (host_order && width == 4) {
        uint32_t v;
        memcpy(&v, p, 4);
        return is_signed ? uint64_t(int64_t(int32_t(v))) : uint64_t(v);
      }
      if (host_order && width == 8) {
        uint64_t v;
        memcpy(&v, p, 8);
        return v;
      }
      return read_value_by_target(d, p, width, is_signed);
    };
    auto put = [&](unsigned char *p, uint64_t value, unsigned width)
                   __attribute__((always_inline)) {
      if (host_order && width == 4) {
        uint32_t v = static_cast<uint32_t>(value);
        memcpy(p, &v, 4);
      } else if (host_order && width == 8) {
        memcpy(p, &value, 8);
      } else {
        write_value_by_target(d, p, value, width);
      }
    };

    // Asked once for the section, not at each FDE.
    const bool relocatable = xol_link_relocatable(info);
    eh_frame_array_ent *const array = hdr_info->dwarf.array;
    const auto array_size = hdr_info->dwarf.fde_count;
    // An FDE's encoding is mostly the one before's: its width is asked
    // again only when it changes.
    unsigned last_encoding = 0x100, last_width = 0;

    // Entries move to their new offsets, a run at a time: kept entries one
    // after another that move by the same distance go in one move, with the
    // bytes between them (cleared below).  Runs moving down go from the
    // first one forwards, runs moving up from the last one backwards; an
    // entry moving one way never meets one moving the other, so the pass
    // down also finds whether a pass up is needed.
    eh_frame_entry_record *const entries = sec_info->entry;
    const uint32_t count = sec_info->count;
    auto shift = [](const eh_frame_entry_record &e) {
      return int64_t(e.new_offset) - int64_t(e.offset);
    };
    bool moves_up = false;
    for (uint32_t i = 0; i < count; i++) {
      const eh_frame_entry_record *first = &entries[i];
      if (first->removed || first->new_offset >= first->offset) {
        moves_up |= !first->removed && first->new_offset != first->offset;
        continue;
      }
      const int64_t delta = shift(*first);
      while (i + 1 < count && !entries[i + 1].removed && shift(entries[i + 1]) == delta)
        i++;
      const uint64_t end = entries[i].offset + uint64_t(entries[i].size);
      if (end > raw)
        return false;
      memmove(contents + first->new_offset, contents + first->offset, end - first->offset);
    }
    for (uint32_t i = count; moves_up && i-- > 0;) {
      const eh_frame_entry_record *last = &entries[i];
      if (last->removed || last->new_offset <= last->offset)
        continue;
      const int64_t delta = shift(*last);
      while (i > 0 && !entries[i - 1].removed && shift(entries[i - 1]) == delta)
        i--;
      const uint64_t end = last->offset + uint64_t(last->size);
      if (end > raw || last->new_offset + uint64_t(last->size) > sec->size)
        return false;
      memmove(contents + entries[i].new_offset, contents + entries[i].offset,
              end - entries[i].offset);
    }

    for (uint32_t i = 0; i < sec_info->count; i++) {
      eh_frame_entry_record *ent = &sec_info->entry[i];
      if (ent->removed)
        continue;
      if (eh_entry_is_terminator(*ent)) {
        for (uint32_t j = i + 1; j < sec_info->count; j++)
          if (!sec_info->entry[j].removed)
            xol_assert("elf-eh-frame", __LINE__);
        continue;
      }
      uint64_t next = sec->size;
      for (uint32_t j = i + 1; j < sec_info->count; j++)
        if (!sec_info->entry[j].removed) {
          next = sec_info->entry[j].new_offset;
          break;
        }
      unsigned char *buf = contents + ent->new_offset;
      uint64_t new_size = next - ent->new_offset;
      if (next > sec->size || new_size < ent->size + uint64_t(extra_bytes(*ent)))
        return false;
      put(buf, new_size - 4, 4);
      if (new_size != ent->size) {
        // Mostly the few bytes of trimmed nops and alignment.
        unsigned char *gap = buf + ent->size;
        const uint64_t gap_size = new_size - ent->size;
        if (gap_size < 8) {
          const uint32_t zero = 0;
          if (gap_size & 4)
            memcpy(gap, &zero, 4), gap += 4;
          if (gap_size & 2)
            memcpy(gap, &zero, 2), gap += 2;
          if (gap_size & 1)
            *gap = 0;
        } else {
          memset(gap, 0, gap_size);
        }
      }
      const xol_vma ent_addr = sec_addr + ent->new_offset;

      if (ent->is_cie) {
        if (!write_cie(d, ent, buf, contents, sec_addr, ptr_size))
          return false;
        continue;
      }

      // An FDE.
      eh_frame_entry_record *cie = ent->u.fde.cie_entry;
      asection *cie_sec = cie ? cie->u.cie.cie_link.sec : nullptr;
      if (!cie || !cie_sec)
        return false;
      put(buf + 4, (sec->out_offset + ent->new_offset + 4) - (cie_sec->out_offset + cie->new_offset),
          4);
      if (relocatable)
        continue;
      if (ent->fde_encoding != last_encoding) {
        last_encoding = ent->fde_encoding;
        last_width = get_DW_EH_PE_width(last_encoding, ptr_size);
      }
      const unsigned fde_width = last_width;
      if (!fde_width || 8 + 2 * fde_width > ent->size)
        return false;
      // The rest, made once more for fields of 4 bytes (most FDEs') with
      // that width a constant.
      auto write_fde = [&](auto width_of) __attribute__((always_inline)) -> bool {
        const unsigned width = width_of;
        unsigned char *loc = buf + 8;
        uint64_t value = get(loc, width, (ent->fde_encoding & DW_EH_PE_signed) != 0);
        uint64_t address = value;
        if (value) {
          switch (ent->fde_encoding & 0x70) {
            case DW_EH_PE_textrel:
              if (array)
                xol_assert("elf-eh-frame", __LINE__);
              break;
            case DW_EH_PE_datarel: {
              unsigned arch = out->arch ? unsigned(out->arch->arch) : 0;
              if (arch == 53) {
                xol_vma gp = elf_private(out)->gp_value;
                if (!gp)
                  xol_assert("elf-eh-frame", __LINE__);
                address += gp;
                break;
              }
              if (arch != 8 && arch != 47 && arch != 82)
                _xol_error_handler(_("DW_EH_PE_datarel unspecified for this architecture"));
              elf_link_entry *got = htab->got_symbol;
              if (!got || !elf_entry_is_defined(got))
                xol_assert("elf-eh-frame", __LINE__);
              else
                address += elf_entry_address(got);
              break;
            }
            case DW_EH_PE_pcrel:
              address += sec_addr + ent->offset + 8;
              value += uint64_t(ent->offset) - ent->new_offset;
              break;
            default:
              break;
          }
          if (ent->make_relative)
            value -= sec_addr + ent->new_offset + 8;
          put(loc, value, width);
        }
        if (array && hdr_info->array_count < array_size) {
          eh_frame_array_ent &row = array[hdr_info->array_count++];
          row.initial_loc = value ? (ptr_size == 4 ? address & 0xffffffffu : address) : 0;
          row.range = get(loc + width, width, false);
          row.fde = ent_addr;
        }
        if ((ent->lsda_encoding & 0x70) == DW_EH_PE_pcrel || cie->u.cie.make_lsda_relative) {
          unsigned lsda_width = get_DW_EH_PE_width(ent->lsda_encoding, ptr_size);
          unsigned char *lsda = loc + ent->lsda_offset;
          if (lsda_width && ent->lsda_offset && lsda + lsda_width <= buf + ent->size) {
            uint64_t v = get(lsda, lsda_width, (ent->lsda_encoding & DW_EH_PE_signed) != 0);
            if (v) {
              if ((ent->lsda_encoding & 0x70) == DW_EH_PE_pcrel)
                v += uint64_t(ent->offset) - ent->new_offset;
              else if (cie->u.cie.make_lsda_relative)
                v -= sec_addr + ent->new_offset + 8 + ent->lsda_offset;
              put(lsda, v, lsda_width);
            }
          }
        } else if (ent->add_augmentation_size) {
          // The augmentation size of the CIE's added 'z': none.
          unsigned char *after = loc + 2 * width;
          memmove(after + 1, after, ent->size - (after - buf));
          *after = 0;
        }
        if (ent->set_loc)
          for (uint32_t k = 1; k <= ent->set_loc[0]; k++) {
            unsigned char *op = loc + ent->add_augmentation_size + ent->set_loc[k];
            if (op + width > buf + new_size)
              return false;
            uint64_t v = get(op, width, (ent->fde_encoding & DW_EH_PE_signed) != 0);
            if (!v)
              continue;
            if ((ent->fde_encoding & 0x70) == DW_EH_PE_pcrel)
              v += uint64_t(ent->offset) + 8 - (ent->new_offset + 8 + ent->add_augmentation_size);
            if (ent->make_relative)
              v -= sec_addr + ent->new_offset + 8 + ent->add_augmentation_size + ent->set_loc[k];
            put(op, v, width);
          }
        return true;
      };
      if (!(fde_width == 4 ? write_fde(std::integral_constant<unsigned, 4>{}) : write_fde(fde_width)))
        return false;
    }
    return true;
  };
  // The final link places the buffer in the output section.
  return host_order_data(d) ? write_all(std::true_type{}) : write_all(std::false_type{});
}

/* ------------------------------------------------------------------ */
/* Back-end defaults.                                                   */

unsigned int _xol_elf_eh_frame_address_size(xol *d, const asection *) {
  return elf_class_sizes(d)->arch_bits == 64 ? 8 : 4;
}

bool _xol_elf_can_make_relative(xol *, xol_link_context *, asection *) { return true; }

uint8_t _xol_elf_encode_eh_address(xol *, xol_link_context *, asection *osec, xol_vma offset,
                                   asection *loc_sec, xol_vma loc_offset, xol_vma *encoded) {
  *encoded = osec->vma + offset -
             (loc_sec->out_section->vma + loc_sec->out_offset + loc_offset);
  return DW_EH_PE_pcrel | DW_EH_PE_sdata4;
}

}  // extern "C"
