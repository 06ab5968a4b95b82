// .eh_frame editing: each input .eh_frame is parsed into CIE and FDE
// records, the FDEs of dropped code are removed with the CIEs nobody uses
// any more, the kept entries close up, and the writer moves them, rewrites
// their lengths, CIE pointers and PC-relative fields and collects the
// start addresses for the .eh_frame_hdr table.  A section that does not
// parse is left as it is.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/cursor.h"
#include "elflink/elf-eh-frame.h"
#include "elflink/elf-link-private.h"

using namespace elflink;

namespace {

constexpr unsigned DW_EH_PE_omit = 0xff;
constexpr unsigned DW_EH_PE_pcrel = 0x10;
constexpr unsigned DW_EH_PE_aligned = 0x50;

bool section_gone(const asection *s) {
  return !s || (s->flags & SF_EXCLUDE) || discarded_section(s);
}

// Skips one call-frame instruction; set_loc operands are recorded.
bool skip_cfa_op(xol_internal::ByteCursor &c, unsigned width, std::vector<uint32_t> *set_loc,
                 uint64_t loc_base) {
  uint8_t op = c.u8();
  if (!c.ok())
    return false;
  if (op & 0xc0)
    op &= 0xc0;
  switch (op) {
    case 0x00: case 0x0a: case 0x0b: case 0x2d: case 0x40: case 0xc0:
      return true;
    case 0x06: case 0x07: case 0x08: case 0x0d: case 0x0e: case 0x13: case 0x2e: case 0x80:
      c.uleb128();
      return c.ok();
    case 0x05: case 0x09: case 0x0c: case 0x11: case 0x12: case 0x14: case 0x15: case 0x2f:
      c.uleb128();
      c.uleb128();
      return c.ok();
    case 0x02: return c.skip(1);
    case 0x03: return c.skip(2);
    case 0x04: return c.skip(4);
    case 0x1d: return c.skip(8);
    case 0x01:
      if (!set_loc || width == 0)
        return false;
      set_loc->push_back(static_cast<uint32_t>(c.pos() - loc_base));
      return c.skip(width);
    case 0x0f: {
      uint64_t n = c.uleb128();
      return c.ok() && c.skip(n);
    }
    case 0x10: case 0x16: {
      c.uleb128();
      uint64_t n = c.uleb128();
      return c.ok() && c.skip(n);
    }
    default:
      return false;
  }
}

uint64_t read_field(const unsigned char *p, unsigned width, bool big, bool is_signed) {
  uint64_t v = big ? xol_internal::load_be(p, width) : xol_internal::load_le(p, width);
  if (is_signed && width < 8 && (v >> (width * 8 - 1)) & 1)
    v |= ~uint64_t(0) << (width * 8);
  return v;
}

void write_field(unsigned char *p, unsigned width, bool big, uint64_t v) {
  for (unsigned i = 0; i < width; i++) {
    unsigned shift = big ? (width - 1 - i) * 8 : i * 8;
    p[i] = static_cast<unsigned char>(v >> shift);
  }
}

// The relocation at OFFSET in [lo, hi) of sorted relocations, or -1.
long reloc_at(const elf_host_rela *rels, uint32_t lo, uint32_t hi, uint64_t offset) {
  for (uint32_t i = lo; i < hi; i++) {
    if (rels[i].offset == offset)
      return i;
    if (rels[i].offset > offset)
      break;
  }
  return -1;
}

// The section a relocation's symbol is defined in, or null.
asection *reloc_target(reloc_cookie *cookie, const elf_host_rela &r) {
  uint64_t idx = r.info >> cookie->r_sym_shift;
  if (idx == 0)
    return nullptr;
  if (idx < cookie->locsymcount) {
    const elf_host_sym &s = cookie->locsyms[idx];
    if (s.shndx == SHN_UNDEF || s.shndx >= SHN_HOST_LORESERVE)
      return nullptr;
    return xol_section_from_elf_index(cookie->owner, s.shndx);
  }
  const elf_class_size_info *si = elf_size_info(cookie->owner);
  uint64_t nsyms = si->sym_entry_size
                       ? elf_tdata(cookie->owner)->symbol_table_header.size / si->sym_entry_size
                       : 0;
  if (!cookie->sym_hashes || idx >= nsyms)
    return nullptr;
  elf_link_entry *h = elf_follow_link(cookie->sym_hashes[idx - cookie->extsymoff]);
  if (h && elf_entry_is_defined(h))
    return h->root.u.def.section;
  return nullptr;
}

// Records what makes CIE E the same as another one: its bytes and the
// symbol its personality relocation names.  A CIE with other relocations,
// or a PC-relative personality without one, stays unmerged.  False only
// when memory runs out.
bool cie_identity(xol *d, xol_link_context *info, reloc_cookie *cookie,
                  const unsigned char *contents, uint64_t pos, eh_frame_entry_record &e,
                  const elf_host_rela *rels, bool relative_ok) {
  e.cie_bytes = nullptr;
  // An absolute personality pointer of a routine this output defines
  // becomes PC-relative in position-independent output.
  if (relative_ok && e.personality_offset && (e.per_encoding & 0x70) == 0) {
    long r = reloc_at(rels, e.reloc_index, e.reloc_end, pos + e.personality_offset);
    uint64_t idx = r >= 0 ? rels[r].info >> cookie->r_sym_shift : 0;
    const elf_class_size_info *si = elf_size_info(cookie->owner);
    uint64_t nsyms = si->sym_entry_size
                         ? elf_tdata(cookie->owner)->symbol_table_header.size / si->sym_entry_size
                         : 0;
    if (idx && idx < cookie->locsymcount) {
      const elf_host_sym &sym = cookie->locsyms[idx];
      e.make_per_encoding_relative = sym.shndx != SHN_UNDEF && sym.shndx < SHN_HOST_LORESERVE;
    } else if (idx && cookie->sym_hashes && idx < nsyms) {
      elf_link_entry *h = elf_follow_link(cookie->sym_hashes[idx - cookie->extsymoff]);
      e.make_per_encoding_relative =
          h && elf_entry_is_defined(h) && _xol_elf_symbol_refs_local_p(h, info, false);
    }
  }
  bool have_per = false;
  for (uint32_t i = e.reloc_index; i < e.reloc_end; i++) {
    const elf_host_rela &r = rels[i];
    if (!e.personality_offset || r.offset != pos + e.personality_offset || have_per)
      return true;
    uint64_t idx = r.info >> cookie->r_sym_shift;
    if (idx == 0)
      return true;
    if (idx < cookie->locsymcount) {
      const elf_host_sym &sym = cookie->locsyms[idx];
      if (sym.shndx == SHN_UNDEF || sym.shndx >= SHN_HOST_LORESERVE)
        return true;
      e.per_target = xol_section_from_elf_index(cookie->owner, sym.shndx);
      e.per_addend = sym.value + r.addend;
    } else {
      if (!cookie->sym_hashes)
        return true;
      const elf_class_size_info *si = elf_size_info(cookie->owner);
      uint64_t nsyms = si->sym_entry_size
                           ? elf_tdata(cookie->owner)->symbol_table_header.size / si->sym_entry_size
                           : 0;
      if (idx >= nsyms)
        return true;
      e.per_target = elf_follow_link(cookie->sym_hashes[idx - cookie->extsymoff]);
      e.per_addend = r.addend;
    }
    if (!e.per_target)
      return true;
    have_per = true;
  }
  if (e.personality_offset && !have_per && (e.per_encoding & 0x70) == DW_EH_PE_pcrel)
    return true;
  auto *bytes = static_cast<unsigned char *>(xol_alloc(d, e.size));
  if (!bytes)
    return false;
  memcpy(bytes, contents + pos, e.size);
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](uint64_t v) { h = (h ^ v) * 0x100000001b3ull; };
  for (uint32_t i = 0; i < e.size; i++)
    mix(bytes[i]);
  mix(reinterpret_cast<uintptr_t>(e.per_target));
  mix(e.per_addend);
  e.cie_bytes = bytes;
  e.cie_hash = h;
  return true;
}

// The CIE an FDE of REC is written with: its own, or the one it was
// merged into.
const eh_frame_entry_record &kept_cie(const eh_frame_section_record *rec,
                                      const eh_frame_entry_record &fde) {
  const eh_frame_entry_record &cie = rec->entry[fde.cie_index];
  if (cie.merged_sec) {
    const eh_frame_section_record *k = eh_frame_record(cie.merged_sec);
    if (k && cie.merged_index < k->count)
      return k->entry[cie.merged_index];
  }
  return cie;
}

// ENC made PC-relative: an absolute pointer becomes a signed one of the
// pointer size.
uint8_t pcrel_encoding(unsigned enc, unsigned ptr_size) {
  if ((enc & 0x7f) == 0)
    enc |= ptr_size == 8 ? 0x0c : ptr_size == 4 ? 0x0b : 0x0a;
  return static_cast<uint8_t>(enc | DW_EH_PE_pcrel);
}

// Warnings about FDE encodings that keep .eh_frame_hdr from its table,
// shared by all links.
int encoding_warnings = 0;

}  // namespace

unsigned eh_pointer_width(unsigned encoding, unsigned ptr_size) {
  if ((encoding & 0x60) == 0x60)
    return 0;
  switch (encoding & 7) {
    case 0: return ptr_size;
    case 2: return 2;
    case 3: return 4;
    case 4: return 8;
    default: return 0;
  }
}

namespace elflink {

// Gives the kept entries of an edited section their output offsets, each
// aligned for its pointers, and the section its new size; true when the
// layout differs from the input's.
bool layout_eh_frame(asection *sec) {
  eh_frame_section_record *rec = eh_frame_record(sec);
  if (!rec)
    return false;
  uint64_t off = 0;
  for (uint32_t i = 0; i < rec->count; i++) {
    eh_frame_entry_record &e = rec->entry[i];
    if (e.removed)
      continue;
    unsigned align = 4;
    if (!e.is_cie && !e.is_terminator)
      align = std::max(4u, std::min(8u, eh_pointer_width(e.fde_encoding, rec->ptr_size)));
    off = align_up(off, align);
    e.new_offset = static_cast<uint32_t>(off);
    off += eh_entry_out_size(e);
  }
  off = align_up(off, 4);
  // Padding between input sections would read as a terminator: the
  // section asks for no more alignment than its entries need.
  unsigned need = 2;
  for (uint32_t i = 0; i < rec->count; i++)
    if (!rec->entry[i].removed && !rec->entry[i].is_cie && !rec->entry[i].is_terminator &&
        eh_pointer_width(rec->entry[i].fde_encoding, rec->ptr_size) >= 8)
      need = 3;
  if (sec->align_power > need)
    sec->align_power = need;
  bool changed = off != sec->size;
  for (uint32_t i = 0; i < rec->count && !changed; i++)
    changed = !rec->entry[i].removed && rec->entry[i].new_offset != rec->entry[i].offset;
  if (sec->raw_size == 0)
    sec->raw_size = sec->size;
  sec->size = off;
  return changed;
}

}  // namespace elflink

extern "C" {

void _xol_elf_parse_eh_frame(xol *d, xol_link_context *info, asection *sec,
                             reloc_cookie *cookie) {
  if (sec->size == 0 || sec->info_kind != SEC_INFO_NONE ||
      (sec->out_section && xol_is_abs_section(sec->out_section)))
    return;
  elf_link_hash_table *t = elf_hash_table(info);
  const elf_backend_table *be = get_elf_backend_data(d);
  unsigned ptr_size = be->eh_frame_address_size ? be->eh_frame_address_size(d, sec)
                                                : elf_size_info(d)->arch_bits / 8;
  unsigned char *contents = nullptr;
  std::vector<eh_frame_entry_record> entries;
  std::vector<uint32_t> cie_indices;   // the CIEs among the entries
  auto fail = [&]() {
    _xol_error_handler(_("error in %pB(%pA); no .eh_frame_hdr table will be created"), d, sec);
    t->eh_frame_hdr.table = false;
    free(contents);
  };
  if (sec->size > UINT32_MAX || ptr_size == 0 || !xol_malloc_and_get_section(d, sec, &contents))
    return fail();
  const elf_host_rela *rels = cookie->rels;
  uint32_t nrels = cookie->rels ? static_cast<uint32_t>(cookie->relend - cookie->rels) : 0;
  for (uint32_t i = 1; i < nrels; i++)
    if (rels[i].offset < rels[i - 1].offset)
      return fail();
  bool big = d->target->data_order == XOL_ENDIAN_BIG;
  uint64_t size = sec->size;
  xol_internal::ByteCursor all(contents, size, big);
  bool relative_ok = xol_link_pic(info) && !xol_link_relocatable(info) &&
                     (!be->eh_frame_relative_ok || be->eh_frame_relative_ok(d, info, sec));
  entries.reserve(size / 24 + 1);
  uint32_t ri = 0;
  auto relocs_from = [&](uint64_t off) {
    while (ri < nrels && rels[ri].offset < off)
      ri++;
    return ri;
  };

  uint64_t pos = 0;
  bool ended = false;
  while (pos < size && !ended) {
    eh_frame_entry_record e{};
    xol_internal::ByteCursor c = all;
    if (!c.seek(pos) || !c.has(4))
      return fail();
    uint64_t len = c.u32();
    e.offset = static_cast<uint32_t>(pos);
    e.reloc_index = relocs_from(pos);
    if (len == 0) {
      // A terminator: only zeros may follow it.
      for (uint64_t p = pos + 4; p + 4 <= size; p += 4)
        if (xol_internal::load_le(contents + p, 4) != 0)
          return fail();
      e.is_terminator = true;
      e.size = 4;
      e.reloc_end = nrels;
      e.removed = true;
      entries.push_back(e);
      ended = true;
      break;
    }
    if (len == 0xffffffffu || len < 4 || len > size - pos - 4)
      return fail();
    e.size = static_cast<uint32_t>(len + 4);
    uint64_t end = pos + 4 + len;
    e.reloc_end = relocs_from(end);
    ri = e.reloc_index;
    xol_internal::ByteCursor ec = all.sub(0, end);
    ec.seek(pos + 4);
    uint32_t id = ec.u32();
    if (id == 0) {
      e.is_cie = true;
      uint8_t version = ec.u8();
      if (!ec.ok() || (version != 1 && version != 3 && version != 4))
        return fail();
      const char *aug = ec.cstr();
      if (!aug || strlen(aug) >= 20)
        return fail();
      bool old_style = aug[0] == 'e' && aug[1] == 'h';
      if (old_style && !ec.skip(ptr_size))
        return fail();
      if (version == 4) {
        uint8_t asz = ec.u8();
        uint8_t ssz = ec.u8();
        if (!ec.ok() || asz != ptr_size || ssz != 0)
          return fail();
      }
      ec.uleb128();
      ec.sleb128();
      if (version == 1)
        ec.u8();
      else
        ec.uleb128();
      if (!ec.ok())
        return fail();
      e.fde_encoding = e.lsda_encoding = e.per_encoding = DW_EH_PE_omit;
      e.aug_str_len = static_cast<uint8_t>(strlen(aug) + 1);
      uint64_t aug_size = 0;
      bool short_size = false;   // the size is one byte, which may grow in place
      if (!old_style && aug[0] == 'z') {
        e.has_z = 1;
        uint64_t size_at = ec.pos();
        aug_size = ec.uleb128();
        uint64_t data_start = ec.pos();
        short_size = data_start == size_at + 1;
        if (!ec.ok() || aug_size > ec.remaining())
          return fail();
        for (const char *a = aug + 1; *a; a++) {
          switch (*a) {
            case 'L':
              e.lsda_encoding = ec.u8();
              if (!ec.ok() || !eh_pointer_width(e.lsda_encoding, ptr_size))
                return fail();
              break;
            case 'R':
              e.fde_encoding = ec.u8();
              if (!ec.ok() || !eh_pointer_width(e.fde_encoding, ptr_size))
                return fail();
              break;
            case 'P': {
              e.per_encoding = ec.u8();
              unsigned w = eh_pointer_width(e.per_encoding, ptr_size);
              if (!ec.ok() || !w)
                return fail();
              if ((e.per_encoding & 0x70) == DW_EH_PE_aligned &&
                  !ec.skip(-ec.pos() & (w - 1)))
                return fail();
              if (ec.pos() - pos > UINT16_MAX || !ec.has(w))
                return fail();
              e.personality_offset = static_cast<uint16_t>(ec.pos() - pos);
              ec.skip(w);
              break;
            }
            case 'S':
            case 'B':
              break;
            default:
              return fail();
          }
        }
        if (ec.pos() > data_start + aug_size)
          return fail();
        ec.seek(data_start + aug_size);
      } else if (!old_style && aug[0] != 0) {
        return fail();
      }
      uint64_t data_len = ec.pos() - (pos + 9 + e.aug_str_len);
      if (data_len > UINT8_MAX)
        return fail();
      e.aug_data_len = static_cast<uint8_t>(data_len);
      // Position-independent output: absolute addresses in .eh_frame would
      // each need a dynamic relocation; the writer makes them PC-relative.
      if (relative_ok && !old_style) {
        if (e.fde_encoding != DW_EH_PE_omit) {
          e.make_relative = (e.fde_encoding & 0x70) == 0;
        } else if ((e.per_encoding == DW_EH_PE_omit ||
                    (e.per_encoding & 0x70) != DW_EH_PE_aligned) &&
                   (aug[0] == 0 || (short_size && aug_size + 1 < 0x80))) {
          // One more letter and byte; the augmentation size stays one byte.
          e.add_fde_encoding = e.make_relative = true;
          e.add_augmentation_size = aug[0] == 0;
        }
        e.can_make_lsda_relative =
            e.lsda_encoding != DW_EH_PE_omit && (e.lsda_encoding & 0x70) == 0;
      }
      if (e.fde_encoding == DW_EH_PE_omit)
        e.fde_encoding = 0;
      while (ec.ok() && ec.pos() < end)
        if (!skip_cfa_op(ec, 0, nullptr, 0))
          return fail();
      if (!ec.ok())
        return fail();
      if (!cie_identity(d, info, cookie, contents, pos, e, rels, relative_ok))
        return fail();
      cie_indices.push_back(static_cast<uint32_t>(entries.size()));
      e.removed = true;
    } else {
      // An FDE: its CIE is an earlier entry of this section.
      if (id > pos + 4)
        return fail();
      uint64_t cie_off = pos + 4 - id;
      long ci = -1;
      for (size_t i = cie_indices.size(); i-- > 0;)
        if (entries[cie_indices[i]].offset == cie_off) {
          ci = static_cast<long>(cie_indices[i]);
          break;
        }
      if (ci < 0)
        return fail();
      eh_frame_entry_record &cie = entries[ci];
      e.cie_index = static_cast<uint32_t>(ci);
      e.fde_encoding = cie.fde_encoding;
      e.lsda_encoding = cie.lsda_encoding;
      e.make_relative = cie.make_relative;
      e.add_augmentation_size = cie.add_augmentation_size;
      unsigned w = eh_pointer_width(e.fde_encoding, ptr_size);
      if (!w || !ec.has(2 * uint64_t(w)))
        return fail();
      long r = reloc_at(rels, e.reloc_index, e.reloc_end, pos + 8);
      if (r < 0 && !(nrels == 0 && (sec->flags & SF_LINKER_CREATED)))
        return fail();
      if (r >= 0)
        e.target = reloc_target(cookie, rels[r]);
      ec.skip(w);
      uint64_t range = read_field(contents + ec.pos(), w, big, false);
      if (range == 0 && reloc_at(rels, e.reloc_index, e.reloc_end, ec.pos()) < 0)
        e.cie_index = UINT32_MAX;   // a zero-length FDE describes nothing
      ec.skip(w);
      uint64_t aug_len = 0;
      if (cie.has_z) {
        aug_len = ec.uleb128();
        if (!ec.ok())
          return fail();
      }
      if (e.lsda_encoding != DW_EH_PE_omit) {
        uint64_t lo = ec.pos() - (pos + 8);
        if (lo > 255 || !ec.has(eh_pointer_width(e.lsda_encoding, ptr_size)))
          return fail();
        e.lsda_offset = static_cast<uint8_t>(lo);
        if (cie.can_make_lsda_relative && reloc_at(rels, e.reloc_index, e.reloc_end, ec.pos()) >= 0)
          cie.make_lsda_relative = true;
        if (!cie.has_z)
          aug_len = ec.remaining();
      }
      if (!ec.skip(aug_len))
        return fail();
      std::vector<uint32_t> set_loc;
      while (ec.ok() && ec.pos() < end)
        if (!skip_cfa_op(ec, w, &set_loc, pos + 8))
          return fail();
      if (!ec.ok())
        return fail();
      if (!set_loc.empty() && ((e.fde_encoding & 0x70) == DW_EH_PE_pcrel || e.make_relative)) {
        e.set_loc = static_cast<uint32_t *>(xol_alloc(d, (set_loc.size() + 1) * 4));
        if (!e.set_loc)
          return fail();
        e.set_loc[0] = static_cast<uint32_t>(set_loc.size());
        std::copy(set_loc.begin(), set_loc.end(), e.set_loc + 1);
      }
      e.removed = true;
    }
    entries.push_back(e);
    pos = end;
  }
  if (entries.empty())
    return fail();
  size_t bytes = sizeof(eh_frame_section_record) + entries.size() * sizeof(eh_frame_entry_record);
  auto *rec = static_cast<eh_frame_section_record *>(xol_zalloc(d, bytes));
  if (!rec)
    return fail();
  rec->count = static_cast<uint32_t>(entries.size());
  rec->ptr_size = ptr_size;
  std::copy(entries.begin(), entries.end(), rec->entry);
  // Chain the FDEs to the code they describe, for the garbage collector.
  for (uint32_t i = 0; i < rec->count; i++) {
    eh_frame_entry_record &e = rec->entry[i];
    if (e.is_cie || e.is_terminator || !e.target || e.target->owner != d ||
        !elf_section_data(e.target))
      continue;
    elf_section_link_data *lp = _xol_elf_section_link_part(e.target);
    auto *l = lp ? static_cast<eh_frame_fde_link *>(xol_alloc(d, sizeof(eh_frame_fde_link)))
                 : nullptr;
    if (!l)
      break;
    l->eh_frame = sec;
    l->index = i;
    l->next = static_cast<eh_frame_fde_link *>(lp->eh_frame_chain);
    lp->eh_frame_chain = l;
  }
  free(contents);
  elf_section_data(sec)->section_info = rec;
  sec->info_kind = SEC_INFO_EH_FRAME;
}

bool _xol_elf_discard_section_eh_frame(xol *d, xol_link_context *info, asection *sec,
                                       bool last_of_output) {
  eh_frame_section_record *rec = eh_frame_record(sec);
  if (!rec)
    return false;
  elf_link_hash_table *t = elf_hash_table(info);
  for (uint32_t i = 0; i < rec->count; i++) {
    eh_frame_entry_record &e = rec->entry[i];
    if (e.is_terminator) {
      e.removed = !last_of_output;
      continue;
    }
    if (e.is_cie || e.cie_index == UINT32_MAX)
      continue;
    if (e.target && section_gone(e.target))
      continue;
    // An address the unwinder would find only after relocation at run
    // time cannot go into the sorted table.
    unsigned app = e.fde_encoding & 0x70;
    if (xol_link_pic(info) && (app == DW_EH_PE_aligned || (app == 0 && !e.make_relative))) {
      t->eh_frame_hdr.table = false;
      if (info->eh_frame_hdr_kind) {
        if (encoding_warnings < 10)
          _xol_error_handler(_("FDE encoding in %pB(%pA) prevents .eh_frame_hdr table being created"),
                             d, sec);
        else if (encoding_warnings == 10)
          _xol_error_handler(_("further warnings about FDE encoding preventing .eh_frame_hdr generation dropped"));
        if (encoding_warnings <= 10)
          encoding_warnings++;
      }
    }
    e.removed = false;
    rec->entry[e.cie_index].removed = false;
    t->eh_frame_hdr.fde_count++;
  }
  // A used CIE equal to one kept earlier in the same output goes; its
  // FDEs point at the kept one.
  auto *cies = static_cast<eh_cie_map *>(t->eh_frame_hdr.cie_map);
  for (uint32_t i = 0; i < rec->count; i++) {
    eh_frame_entry_record &e = rec->entry[i];
    if (!e.is_cie)
      continue;
    e.merged_sec = nullptr;
    if (e.removed || !e.cie_bytes || !cies)
      continue;
    bool merged = false;
    auto range = cies->equal_range(e.cie_hash);
    for (auto it = range.first; it != range.second && !merged; ++it) {
      asection *ks = it->second.first;
      eh_frame_entry_record &k = eh_frame_record(ks)->entry[it->second.second];
      if (ks->out_section == sec->out_section && k.size == e.size &&
          k.per_target == e.per_target && k.per_addend == e.per_addend &&
          memcmp(k.cie_bytes, e.cie_bytes, e.size) == 0) {
        k.make_lsda_relative |= e.make_lsda_relative;
        e.removed = true;
        e.merged_sec = ks;
        e.merged_index = it->second.second;
        merged = true;
      }
    }
    if (!merged)
      cies->emplace(e.cie_hash, std::make_pair(sec, i));
  }
  return elflink::layout_eh_frame(sec);
}

xol_vma _xol_elf_eh_frame_section_offset(xol *, xol_link_context *, asection *sec,
                                         xol_vma offset) {
  eh_frame_section_record *rec = eh_frame_record(sec);
  if (!rec)
    return offset;
  if (sec->raw_size && offset >= sec->raw_size)
    return offset - sec->raw_size + sec->size;
  uint32_t lo = 0, hi = rec->count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (rec->entry[mid].offset + uint64_t(rec->entry[mid].size) <= offset)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == rec->count || rec->entry[lo].offset > offset || rec->entry[lo].removed)
    return ~xol_vma(0);
  const eh_frame_entry_record &e = rec->entry[lo];
  const xol_vma written = ~xol_vma(0) - 1;   // the writer computes the field
  uint64_t x = offset - e.offset, extra = 0;
  if (e.is_cie) {
    if (e.make_per_encoding_relative && x == e.personality_offset)
      return written;
    // Bytes are added after the augmentation string and after the data.
    uint64_t k = uint64_t(e.add_augmentation_size) + e.add_fde_encoding;
    if (x >= 9u + e.aug_str_len)
      extra += k;
    if (x >= 9u + e.aug_str_len + e.aug_data_len)
      extra += k;
  } else if (!e.is_terminator && e.cie_index < rec->count) {
    if (e.make_relative && x == 8)
      return written;
    if (e.lsda_offset && x == 8u + e.lsda_offset && kept_cie(rec, e).make_lsda_relative)
      return written;
    if (e.make_relative && e.set_loc)
      for (uint32_t i = 1; i <= e.set_loc[0]; i++)
        if (x == 8u + e.set_loc[i])
          return written;
    if (e.add_augmentation_size && x >= 8 + 2 * uint64_t(eh_pointer_width(e.fde_encoding, rec->ptr_size)))
      extra = 1;
  }
  return x + e.new_offset + extra;
}

bool _xol_elf_write_section_eh_frame(xol *out, xol_link_context *info, asection *sec,
                                     unsigned char *contents) {
  eh_frame_section_record *rec = eh_frame_record(sec);
  if (!rec)
    return true;
  elf_link_hash_table *t = elf_hash_table(info);
  eh_frame_hdr_state &hs = t->eh_frame_hdr;
  auto *table = static_cast<std::vector<eh_frame_hdr_entry> *>(hs.array);
  if (hs.table && hs.hdr_section && !table) {
    table = new std::vector<eh_frame_hdr_entry>();
    table->reserve(hs.fde_count);
    hs.array = table;
  }
  bool big = out->target->data_order == XOL_ENDIAN_BIG;
  uint64_t raw = sec->raw_size ? sec->raw_size : sec->size;
  std::vector<unsigned char> nb(sec->size, 0);
  uint64_t base = (sec->out_section ? sec->out_section->vma : 0) + sec->out_offset;
  // The kept entries in order, each ending where the next begins.
  std::vector<uint32_t> kept;
  for (uint32_t i = 0; i < rec->count; i++)
    if (!rec->entry[i].removed)
      kept.push_back(i);
  for (size_t k = 0; k < kept.size(); k++) {
    const eh_frame_entry_record &e = rec->entry[kept[k]];
    uint64_t next = k + 1 < kept.size() ? rec->entry[kept[k + 1]].new_offset : sec->size;
    uint32_t out_size = eh_entry_out_size(e);
    if (e.offset + uint64_t(e.size) > raw || next < e.new_offset + uint64_t(out_size) ||
        next > nb.size())
      return false;
    unsigned char *p = nb.data() + e.new_offset;
    const unsigned char *in = contents + e.offset;
    uint64_t at = base + e.new_offset;   // the entry's output address
    if (e.is_terminator) {
      memcpy(p, in, e.size);
      continue;
    }
    int64_t delta = int64_t(e.offset) - int64_t(e.new_offset);
    // A PC-relative field that moved with its entry (by SHIFT more than
    // the entry itself) keeps pointing at the same place.
    auto adjust_pcrel = [&](unsigned char *f, unsigned enc, int64_t shift) {
      unsigned w = eh_pointer_width(enc, rec->ptr_size);
      if ((enc & 0x70) != DW_EH_PE_pcrel || !w)
        return;
      uint64_t v = read_field(f, w, big, true);
      if (v != 0)
        write_field(f, w, big, v + delta - shift);
    };
    // An absolute field at output address FIELD made PC-relative.
    auto make_pcrel = [&](unsigned char *f, unsigned w, bool is_signed, uint64_t field) {
      uint64_t v = read_field(f, w, big, is_signed);
      if (v != 0)
        write_field(f, w, big, v - field);
    };
    if (e.is_cie) {
      unsigned add = unsigned(e.add_augmentation_size) + e.add_fde_encoding;
      uint32_t str_end = 9u + e.aug_str_len, data_end = str_end + e.aug_data_len;
      if (data_end > e.size || e.aug_str_len == 0)
        return false;
      unsigned char *q = p;
      if (add) {
        // The new string: 'z' first, the letters, 'R' last; the size byte
        // grows by the bytes added, or is added; 'R's byte ends the data.
        memcpy(q, in, 9);
        q += 9;
        if (e.add_augmentation_size)
          *q++ = 'z';
        memcpy(q, in + 9, e.aug_str_len - 1u);
        q += e.aug_str_len - 1u;
        if (e.add_fde_encoding)
          *q++ = 'R';
        *q++ = 0;
        xol_internal::ByteCursor c(in, data_end, big);
        c.seek(str_end);
        c.uleb128();
        c.sleb128();
        if (in[8] == 1)
          c.u8();
        else
          c.uleb128();
        if (!c.ok())
          return false;
        uint64_t fields = c.pos() - str_end;
        if (fields + e.has_z > e.aug_data_len)
          return false;
        memcpy(q, in + str_end, fields);
        q += fields;
        if (e.add_augmentation_size) {
          *q++ = static_cast<unsigned char>(add - 1);
        } else if (e.has_z) {
          if (in[c.pos()] >= 0x7f)
            return false;
          *q++ = static_cast<unsigned char>(in[c.pos()] + add);
          fields++;
        }
        memcpy(q, in + str_end + fields, e.aug_data_len - fields);
        q += e.aug_data_len - fields;
        if (e.add_fde_encoding)
          *q++ = pcrel_encoding(0, rec->ptr_size);
        memcpy(q, in + data_end, e.size - data_end);
      } else {
        memcpy(p, in, e.size);
      }
      write_field(p, 4, big, next - e.new_offset - 4);
      // The letters' encodings, and the personality pointer.
      const char *aug = reinterpret_cast<const char *>(p + 9);
      if (aug[0] != 'z')
        continue;
      xol_internal::ByteCursor c(p, out_size, big);
      c.seek(9 + strlen(aug) + 1);
      c.uleb128();
      c.sleb128();
      if (p[8] == 1)
        c.u8();
      else
        c.uleb128();
      c.uleb128();
      for (const char *a = aug + 1; *a && c.ok(); a++) {
        uint64_t pos = c.pos();
        if (*a == 'R' || *a == 'L') {
          if ((*a == 'R' && e.make_relative && !(e.add_fde_encoding && a[1] == 0)) ||
              (*a == 'L' && e.make_lsda_relative))
            p[pos] = pcrel_encoding(p[pos], rec->ptr_size);
          c.skip(1);
        } else if (*a == 'P') {
          unsigned enc = c.u8();
          unsigned w = eh_pointer_width(enc, rec->ptr_size);
          if (!c.ok() || !w)
            return false;
          if ((enc & 0x70) == DW_EH_PE_aligned)
            c.skip(-(e.new_offset + c.pos()) & (w - 1));
          uint64_t ptr = c.pos();
          if (!c.has(w))
            return false;
          if (e.make_per_encoding_relative) {
            p[pos] = pcrel_encoding(enc, rec->ptr_size);
            make_pcrel(p + ptr, w, (enc & 0x08) != 0, at + ptr);
          } else {
            adjust_pcrel(p + ptr, enc, add);
          }
          c.skip(w);
        }
      }
      continue;
    }
    const eh_frame_entry_record &cie = rec->entry[e.cie_index];
    uint64_t cie_at = base + cie.new_offset;
    if (cie.merged_sec) {
      asection *ks = cie.merged_sec;
      eh_frame_section_record *krec = eh_frame_record(ks);
      if (!krec || !ks->out_section)
        return false;
      cie_at = ks->out_section->vma + ks->out_offset + krec->entry[cie.merged_index].new_offset;
    }
    unsigned w = eh_pointer_width(e.fde_encoding, rec->ptr_size);
    uint32_t head = 8 + 2 * w;
    if (head > e.size)
      return false;
    memcpy(p, in, head);
    if (e.add_augmentation_size)
      p[head] = 0;
    memcpy(p + head + e.add_augmentation_size, in + head, e.size - head);
    write_field(p, 4, big, next - e.new_offset - 4);
    if (cie_at > at + 4 || at + 4 - cie_at > UINT32_MAX)
      return false;
    write_field(p + 4, 4, big, at + 4 - cie_at);
    uint64_t loc = read_field(p + 8, w, big, (e.fde_encoding & 0x08) != 0);
    uint64_t start = loc;
    if ((e.fde_encoding & 0x70) == DW_EH_PE_pcrel)
      start = base + e.offset + 8 + loc;
    else if ((e.fde_encoding & 0x70) != 0 && table) {
      // Addresses relative to something the table cannot express.
      hs.table = false;
    }
    if (loc == 0)
      start = 0;
    if (e.make_relative)
      make_pcrel(p + 8, w, (e.fde_encoding & 0x08) != 0, at + 8);
    else
      adjust_pcrel(p + 8, e.fde_encoding, 0);
    if (e.lsda_offset) {
      unsigned lw = eh_pointer_width(e.lsda_encoding, rec->ptr_size);
      if (kept_cie(rec, e).make_lsda_relative && (e.lsda_encoding & 0x70) == 0)
        make_pcrel(p + 8 + e.lsda_offset, lw, (e.lsda_encoding & 0x08) != 0,
                   at + 8 + e.lsda_offset);
      else
        adjust_pcrel(p + 8 + e.lsda_offset, e.lsda_encoding, 0);
    }
    if (e.set_loc)
      for (uint32_t s = 1; s <= e.set_loc[0]; s++) {
        uint64_t op = 8u + e.add_augmentation_size + e.set_loc[s];
        if (op + w > out_size)
          return false;
        if (e.make_relative)
          make_pcrel(p + op, w, (e.fde_encoding & 0x08) != 0, at + op);
        else
          adjust_pcrel(p + op, e.fde_encoding, e.add_augmentation_size);
      }
    if (table && table->size() < hs.fde_count) {
      uint64_t range = read_field(p + 8 + w, w, big, false);
      if (rec->ptr_size == 4)
        start &= 0xffffffffu;
      table->push_back({start, range, at});
    }
  }
  memcpy(contents, nb.data(), nb.size());
  return true;
}

}  // extern "C"
