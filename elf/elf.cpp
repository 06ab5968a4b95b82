// Reading ELF files: per-descriptor data, string tables, section headers to
// sections and tables, the final checks of links and groups, hashes and the
// class-independent version-record swaps.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/cursor.h"
#include "elf/elf-internal.h"
#include "elf/elf-write.h"

namespace {

using xol_internal::range_ok;

elf_host_shdr *header_at(elf_private_data *td, unsigned int index) {
  if (!td || !td->section_headers || index >= td->section_header_count)
    return nullptr;
  return td->section_headers[index];
}

// The recursion guard of xol_section_from_shdr: depth, and from depth 4 on
// one mark per section header of the descriptor being read.
struct SectionNesting {
  unsigned int depth = 0;
  uint32_t *marks = nullptr;
  const xol *owner = nullptr;
};
SectionNesting nesting;

bool is_reloc_type(uint32_t type) { return type == SHT_REL || type == SHT_RELA; }

bool section_from_shdr_body(xol *d, unsigned int shindex);

// The string at STRINDEX of table SHINDEX when its contents are not cached
// yet, or the offset is out of range: loads the table, reports what is
// wrong.
[[gnu::noinline, gnu::cold]] char *string_from_table_slow(xol *d, unsigned int shindex,
                                                          unsigned int strindex) {
  elf_private_data *td = elf_private(d);
  elf_host_shdr *h = header_at(td, shindex);
  if (!h)
    return nullptr;
  if (!h->contents) {
    if (h->type != SHT_STRTAB && h->type < SHT_LOOS) {
      _xol_error_handler(_("%pB: attempt to load strings from a non-string section "
                           "(number %d)"),
                         d, static_cast<int>(shindex));
      return nullptr;
    }
    if (!xol_elf_get_str_section(d, shindex))
      return nullptr;
  }
  // A table whose last byte is not NUL gives no strings, whether or not its
  // contents were cached before.
  if (h->size == 0 || h->contents[h->size - 1] != 0) {
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  if (strindex < h->size)
    return reinterpret_cast<char *>(h->contents) + strindex;

  const char *secname;
  if (shindex == td->file_header.shstrndx && strindex == h->name)
    secname = ".shstrtab";
  else {
    // Guard against asking the same broken table for its own name.
    secname = nullptr;
    elf_host_shdr *names = header_at(td, td->file_header.shstrndx);
    if (names && names != h)
      secname = xol_elf_string_from_elf_section(d, td->file_header.shstrndx, h->name);
    if (!secname)
      secname = "";
  }
  _xol_error_handler(_("%pB: invalid string offset %u >= %lu for section `%s'"), d, strindex,
                     static_cast<unsigned long>(h->size), secname);
  return nullptr;
}

// xol_elf_string_from_elf_section, of D's data TD.
[[gnu::always_inline]] inline char *string_from_table(xol *d, elf_private_data *td,
                                                      unsigned int shindex,
                                                      unsigned int strindex) {
  if (strindex == 0)
    return const_cast<char *>("");
  // A cached table that ends in NUL and holds the offset: the string.
  if (elf_host_shdr *h = header_at(td, shindex)) {
    const unsigned char *c = h->contents;
    if (c && strindex < h->size && c[h->size - 1] == 0)
      return const_cast<char *>(reinterpret_cast<const char *>(c) + strindex);
  }
  return string_from_table_slow(d, shindex, strindex);
}

// Leaves one level of the recursion guard; the marks go with the last.
[[gnu::always_inline]] inline void leave_nesting() {
  if (--nesting.depth == 0 && nesting.marks) {
    free(nesting.marks);
    nesting.marks = nullptr;
    nesting.owner = nullptr;
  }
}

}  // namespace

extern "C" {

/* ------------------------------------------------------------------ */
/* Per-descriptor data.                                                */

// The DT_NEEDED name a link gave a shared input (the symbol reader names
// its base version after it).
const char *xol_elf_get_dt_soname(xol *d) {
  return xol_is_elf(d) && d->format == xol_object && elf_private(d) ? elf_private(d)->needed_name
                                                                    : nullptr;
}

XOL_API bool xol_elf_allocate_object(xol *d, size_t size, uint32_t kind) {
  if (size < sizeof(elf_private_data)) {
    xol_assert("elf", 239);
    // Never hand the generic code a record smaller than it writes to.
    size = sizeof(elf_private_data);
  }
  elf_private_data *td = static_cast<elf_private_data *>(xol_zalloc(d, size));
  if (!td)
    return false;
  d->backend_data = td;
  td->kind = kind & 0x3f;
  if (d->direction != xol_read_direction) {
    elf_output_data *o = static_cast<elf_output_data *>(xol_zalloc(d, sizeof *o));
    if (!o)
      return false;
    o->program_header_size = ~uint64_t(0);
    td->output_part = o;
  }
  return true;
}

XOL_API bool xol_elf_make_object(xol *d) {
  const elf_backend_table *be = elf_backend(d);
  return xol_elf_allocate_object(d, sizeof(elf_private_data),
                                 be ? be->target_kind : GENERIC_ELF_DATA);
}

/* ------------------------------------------------------------------ */
/* String tables.                                                      */

XOL_API char *xol_elf_get_str_section(xol *d, unsigned int shindex) {
  elf_host_shdr *h = header_at(elf_private(d), shindex);
  if (!h)
    return nullptr;
  if (h->contents)
    return reinterpret_cast<char *>(h->contents);
  uint64_t n = h->size;
  // A table the cache holds, ending in NUL, is used where it lies: every
  // string in it ends inside it, and the held bytes last as long as D.
  if (n != 0 && d->direction == xol_read_direction && h->offset <= static_cast<uint64_t>(INT64_MAX)) {
    const unsigned char *held = _xol_held_in_place(d, h->offset, n);
    if (held && held[n - 1] == 0) {
      h->contents = const_cast<unsigned char *>(held);
      return reinterpret_cast<char *>(h->contents);
    }
  }
  unsigned char *buf = nullptr;
  bool ok = false;
  if (n != 0 && n != ~uint64_t(0) && h->offset <= static_cast<uint64_t>(INT64_MAX) &&
      xol_seek(d, static_cast<xol_file_ptr>(h->offset), SEEK_SET) == 0) {
    xol_size_type filesize = xol_get_file_size(d);
    if (filesize != 0 && filesize < n) {
      xol_set_error(xol_error_file_truncated);
    } else if ((buf = static_cast<unsigned char *>(xol_alloc(d, n + 1))) != nullptr) {
      int64_t got = xol_bread(buf, n, d);
      if (got == static_cast<int64_t>(n)) {
        ok = true;
      } else {
        if (got >= 0)
          xol_set_error(xol_error_file_truncated);
        xol_release(d, buf);
      }
    }
  }
  if (!ok) {
    h->size = 0;
    h->contents = nullptr;
    return nullptr;
  }
  buf[n] = 0;
  h->contents = buf;
  return reinterpret_cast<char *>(buf);
}

XOL_API char *xol_elf_string_from_elf_section(xol *d, unsigned int shindex,
                                              unsigned int strindex) {
  return string_from_table(d, elf_private(d), shindex, strindex);
}

XOL_API asection *xol_section_from_elf_index(xol *d, unsigned int index) {
  elf_host_shdr *h = header_at(elf_private(d), index);
  return h ? h->section : nullptr;
}

/* ------------------------------------------------------------------ */
/* Section headers to sections.                                        */

XOL_API bool xol_section_from_shdr(xol *d, unsigned int shindex) {
  elf_private_data *td = elf_private(d);
  if (!td || shindex >= td->section_header_count)
    return false;
  bool result = false;
  bool marked = false;
  nesting.depth++;
  if (nesting.depth >= 4) {
    if (nesting.owner != d || !nesting.marks) {
      free(nesting.marks);
      nesting.marks = static_cast<uint32_t *>(
          calloc(td->section_header_count, sizeof(uint32_t)));
      nesting.owner = nesting.marks ? d : nullptr;
    }
    if (!nesting.marks) {
      xol_set_error(xol_error_no_memory);
      goto out;
    }
    if (nesting.marks[shindex]) {
      _xol_error_handler(_("%pB: warning: loop in section dependencies detected"), d);
      goto out;
    }
    nesting.marks[shindex] = 1;
    marked = true;
  }
  result = section_from_shdr_body(d, shindex);
out:
  if (marked && nesting.owner == d && nesting.marks)
    nesting.marks[shindex] = 0;
  leave_nesting();
  return result;
}

namespace {

// The header block kept from one large file to the next.  A small block
// goes back to the heap, whose next requests reuse its pages; a large one
// would go back to the system and come again as new pages; a very large
// one is not worth keeping.  A small file's block gives the kept one back
// for the heap to reuse.
struct KeptHeaderBlock {
  static constexpr uint64_t kMinEntries = (64u << 10) / sizeof(elf_host_shdr);
  static constexpr uint64_t kMaxEntries = (2u << 20) / sizeof(elf_host_shdr);
  elf_host_shdr *at = nullptr;
  uint64_t room = 0;
  bool taken = false;
  ~KeptHeaderBlock() { free(at); }
} kept_header_block;

}  // namespace

elf_host_shdr *_xol_elf_take_header_block(uint64_t count) {
  KeptHeaderBlock &k = kept_header_block;
  if (k.taken || count < KeptHeaderBlock::kMinEntries || count > KeptHeaderBlock::kMaxEntries) {
    if (!k.taken && k.at) {
      free(k.at);
      k.at = nullptr;
      k.room = 0;
    }
    return static_cast<elf_host_shdr *>(malloc(count * sizeof(elf_host_shdr)));
  }
  if (count > k.room) {
    free(k.at);
    k.room = 0;
    k.at = static_cast<elf_host_shdr *>(malloc(count * sizeof(elf_host_shdr)));
    if (!k.at)
      return nullptr;
    k.room = count;
  }
  k.taken = true;
  return k.at;
}

void _xol_elf_give_header_block(elf_host_shdr *block) {
  KeptHeaderBlock &k = kept_header_block;
  if (block && block == k.at)
    k.taken = false;
  else
    free(block);
}

bool _xol_elf_setup_sections(xol *d) {
  return _xol_elf_setup_and_settle(d, nullptr, 0, nullptr, 0, true) > 0;
}

int _xol_elf_setup_and_settle(xol *d, elf_host_shdr *block, uint32_t count, elf_host_shdr *run,
                              uint32_t run_count, bool check) {
  elf_private_data *td = elf_private(d);
  const elf_backend_table *be = elf_backend(d);
  elf_host_shdr **ptrs = td->section_headers;
  // One unsigned comparison: a null block holds nothing.
  const uintptr_t block_at = reinterpret_cast<uintptr_t>(block);
  const uintptr_t block_bytes = block ? static_cast<uintptr_t>(count) * sizeof(elf_host_shdr) : 0;
  auto in_block = [&](const elf_host_shdr *h) {
    return reinterpret_cast<uintptr_t>(h) - block_at < block_bytes;
  };
  const uintptr_t run_at = reinterpret_cast<uintptr_t>(run);
  const uintptr_t run_bytes = run ? static_cast<uintptr_t>(run_count) * sizeof(elf_host_shdr) : 0;
  auto in_run = [&](const elf_host_shdr *h) {
    return reinterpret_cast<uintptr_t>(h) - run_at < run_bytes;
  };
  // A run entry stays where it is, unless a section was made from it: then
  // it may have moved to the section's own copy.
  auto moved = [&](elf_host_shdr *h) {
    if (in_block(h))
      return ptrs[h - block];
    if (in_run(h) && h->section) [[unlikely]] {
      uint32_t i = elf_section_private(h->section)->elf_index;
      if (i < count && ptrs[i] == &elf_section_private(h->section)->header)
        return ptrs[i];
    }
    return h;
  };
  // The header of a section made from block entry I moves to the
  // section's own copy when the two agree.
  uint32_t owned = 0;
  auto settle_own = [&](uint32_t i, elf_host_shdr *h, elf_private_section_data *esd) {
    elf_host_shdr &own = esd->header;
    // The two agree in every field before the cached contents, and in
    // those when the section's copy has any: word by word, without a call.
    static_assert(offsetof(elf_host_shdr, contents) % 8 == 0);
    uint64_t differ = own.contents && own.contents != h->contents;
    for (size_t k = 0; k < offsetof(elf_host_shdr, contents); k += 8) {
      uint64_t a, b;
      memcpy(&a, reinterpret_cast<const char *>(&own) + k, 8);
      memcpy(&b, reinterpret_cast<const char *>(h) + k, 8);
      differ |= a ^ b;
    }
    if (differ)
      return false;
    own.contents = h->contents;
    ptrs[i] = &own;
    owned++;
    return true;
  };
  // Block entry I to an arena copy, from one run made for all the copies
  // at the first; a relocation part that refers to it follows.
  elf_host_shdr *copies = nullptr, *copies_end = nullptr;
  auto settle_copy = [&](uint32_t i, elf_host_shdr *h) {
    if (copies == copies_end) {
      // The block's entries not settled by then are all that can be left
      // (a run entry settled as well makes this one short: then another
      // run is made).
      uint32_t entries = count - run_count;
      uint32_t left = entries > owned ? entries - owned : 1;
      copies = static_cast<elf_host_shdr *>(xol_alloc(d, left * sizeof(elf_host_shdr)));
      if (!copies)
        return false;
      copies_end = copies + left;
    }
    elf_host_shdr *copy = copies++;
    *copy = *h;
    ptrs[i] = copy;
    if (is_reloc_type(h->type) && h->info < count && ptrs[h->info] && ptrs[h->info]->section) {
      if (elf_private_section_data *t = elf_section_private(ptrs[h->info]->section)) {
        if (t->rel.header == h)
          t->rel.header = copy;
        if (t->rela.header == h)
          t->rela.header = copy;
      }
    }
    return true;
  };

  bool result = true;
  bool parts_left = false;
  uint32_t secondary = 0;
  auto visit = [&](asection *s) __attribute__((always_inline)) {
    elf_private_section_data *esd = elf_section_private(s);
    if (!esd)
      return;
    elf_host_shdr *h = &esd->header;
    secondary += h->type == SHT_SECONDARY_RELOC;
    if (check && (h->flags & SHF_LINK_ORDER)) {
      if (h->link == 0) {
        if (be && be->link_order_error_reporter)
          be->link_order_error_reporter(_("%pB: warning: sh_link not set for section `%pA'"),
                                        d, s);
      } else {
        asection *link = xol_section_from_elf_index(d, h->link);
        if (!link) {
          _xol_error_handler(_("%pB: sh_link [%d] in section `%pA' is incorrect"), s->owner,
                             static_cast<int>(h->link), s);
          result = false;
        } else {
          esd->link_order_target = link;
        }
      }
    } else if (check && h->type == SHT_GROUP && esd->next_in_group == nullptr) {
      _xol_error_handler(_("%pB: SHT_GROUP section [index %d] has no SHF_GROUP sections"), d,
                         static_cast<int>(esd->elf_index));
      result = false;
    }
    // Relocation sections of debugging sections are debugging sections.
    if (is_reloc_type(h->type) && h->info != 0) {
      asection *target = xol_section_from_elf_index(d, h->info);
      if (target && (target->flags & SF_DEBUGGING))
        s->flags |= SF_DEBUGGING;
    }
    if (!block)
      return;
    // The section's own header moves to its copy while the section is at
    // hand; the headers left are copied below.
    uint32_t i = esd->elf_index;
    if (i < count && (in_block(ptrs[i]) || in_run(ptrs[i])) && ptrs[i]->section == s)
      settle_own(i, ptrs[i], esd);
    // A relocation header read into a part is copied with them, the part
    // following the copy, when it is no section's own and refers to this
    // section; other parts follow their headers at the end.
    for (elf_reloc_data *part : {&esd->rel, &esd->rela}) {
      elf_host_shdr *r = part->header;
      if (in_block(r) && (ptrs[r - block] != r || r->section || r->info != i))
        parts_left = true;
    }
  };
  // The sections listed as they were made, when all were made while
  // listing; else every section.
  const elf_made_sections &m = _xol_elf_made_sections;
  if (m.owner == d && m.made == d->section_count) {
    for (uint32_t k = 0; k < m.used; k++)
      visit(m.at[k]);
  } else {
    for (asection *s = d->first_section; s; s = s->next)
      visit(s);
  }
  // The headers left: those without a section, or not reached above.
  if (block) {
    for (uint32_t i = 0; i < count; i++) {
      elf_host_shdr *h = ptrs[i];
      if (!in_block(h))
        continue;
      elf_private_section_data *esd = h->section ? elf_section_private(h->section) : nullptr;
      if (esd && esd->elf_index == i && settle_own(i, h, esd))
        continue;
      if (!settle_copy(i, h))
        return -1;
    }
    // Relocation parts whose header moved elsewhere follow it.
    if (parts_left) {
      for (asection *s = d->first_section; s; s = s->next)
        if (elf_private_section_data *esd = elf_section_private(s))
          for (elf_reloc_data *part : {&esd->rel, &esd->rela})
            part->header = moved(part->header);
    }
  }

  // Without secondary relocation sections, the list the relocation reader
  // gathers of them is known now.
  if (check && secondary == 0) {
    td->typed_sections = nullptr;
    td->typed_sections_count = 0;
    td->typed_sections_type = SHT_SECONDARY_RELOC;
    td->typed_sections_of = d->section_count;
  }

  // The groups: their members' group_section, and the lists follow the
  // headers out of the block.
  for (int32_t i = 0; i < td->group_count; i++) {
    elf_host_shdr *g = td->group_headers[i] = moved(td->group_headers[i]);
    bool corrupt = !g || !g->section || !g->contents;
    if (check && corrupt) {
      _xol_error_handler(_("%pB: section group entry number %u is corrupt"), d,
                         static_cast<unsigned>(i));
      result = false;
    }
    if (!g || !g->contents)
      continue;
    // Entry 0 holds the group's flag word, the others member headers.
    elf_host_shdr **members = reinterpret_cast<elf_host_shdr **>(g->contents);
    uint64_t n = g->size / 4;
    for (uint64_t k = 1; k < n; k++) {
      elf_host_shdr *m = members[k] = moved(members[k]);
      if (!m || !check || corrupt)
        continue;
      if (m->section) {
        elf_section_private(m->section)->group_section = g->section;
      } else if (!is_reloc_type(m->type) && m->type < SHT_LOOS) {
        const char *name =
            xol_elf_string_from_elf_section(d, td->file_header.shstrndx, m->name);
        _xol_error_handler(_("%pB: unknown type [%#x] section `%s' in group [%pA]"), d,
                           m->type, name ? name : "", g->section);
        result = false;
      }
    }
  }
  return result ? 1 : 0;
}

XOL_API bool is_debuginfo_file(xol *d) {
  if (!d || !xol_is_elf(d) || !elf_private(d))
    return false;
  elf_private_data *td = elf_private(d);
  for (uint32_t i = 0; i < td->section_header_count; i++) {
    elf_host_shdr *h = td->section_headers[i];
    if (h && (h->flags & SHF_ALLOC) && h->type != SHT_NOTE && h->type != SHT_NOBITS)
      return false;
  }
  return true;
}

/* ------------------------------------------------------------------ */
/* Hashes.                                                             */

XOL_API uint32_t xol_elf_hash(const char *name) {
  uint64_t h = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
    h = (h << 4) + *p;
    uint64_t g = h & 0xf0000000u;
    if (g)
      h = (h & ~uint64_t(0xf0000000u)) ^ (g >> 24);
  }
  return static_cast<uint32_t>(h);
}

XOL_API uint32_t xol_elf_gnu_hash(const char *name) {
  uint32_t h = 5381;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
    h = h * 33 + *p;
  return h;
}

/* ------------------------------------------------------------------ */
/* Version records (the same in both classes).                         */

void _xol_elf_swap_verdef_in(xol *d, const void *src, elf_host_verdef *dst) {
  const unsigned char *s = static_cast<const unsigned char *>(src);
  const xol_target *t = d->target;
  dst->version = static_cast<uint16_t>(t->header_read_u16(s));
  dst->flags = static_cast<uint16_t>(t->header_read_u16(s + 2));
  dst->index = static_cast<uint16_t>(t->header_read_u16(s + 4));
  dst->aux_count = static_cast<uint16_t>(t->header_read_u16(s + 6));
  dst->hash = t->header_read_u32(s + 8);
  dst->aux_offset = t->header_read_u32(s + 12);
  dst->next_offset = t->header_read_u32(s + 16);
}
void _xol_elf_swap_verdef_out(xol *d, const elf_host_verdef *src, void *dst) {
  unsigned char *o = static_cast<unsigned char *>(dst);
  const xol_target *t = d->target;
  t->header_write_u16(src->version, o);
  t->header_write_u16(src->flags, o + 2);
  t->header_write_u16(src->index, o + 4);
  t->header_write_u16(src->aux_count, o + 6);
  t->header_write_u32(src->hash, o + 8);
  t->header_write_u32(src->aux_offset, o + 12);
  t->header_write_u32(src->next_offset, o + 16);
}
void _xol_elf_swap_verdaux_in(xol *d, const void *src, elf_host_verdaux *dst) {
  const unsigned char *s = static_cast<const unsigned char *>(src);
  dst->name_offset = d->target->header_read_u32(s);
  dst->next_offset = d->target->header_read_u32(s + 4);
}
void _xol_elf_swap_verdaux_out(xol *d, const elf_host_verdaux *src, void *dst) {
  unsigned char *o = static_cast<unsigned char *>(dst);
  d->target->header_write_u32(src->name_offset, o);
  d->target->header_write_u32(src->next_offset, o + 4);
}
void _xol_elf_swap_verneed_in(xol *d, const void *src, elf_host_verneed *dst) {
  const unsigned char *s = static_cast<const unsigned char *>(src);
  const xol_target *t = d->target;
  dst->version = static_cast<uint16_t>(t->header_read_u16(s));
  dst->aux_count = static_cast<uint16_t>(t->header_read_u16(s + 2));
  dst->file_offset = t->header_read_u32(s + 4);
  dst->aux_offset = t->header_read_u32(s + 8);
  dst->next_offset = t->header_read_u32(s + 12);
}
void _xol_elf_swap_verneed_out(xol *d, const elf_host_verneed *src, void *dst) {
  unsigned char *o = static_cast<unsigned char *>(dst);
  const xol_target *t = d->target;
  t->header_write_u16(src->version, o);
  t->header_write_u16(src->aux_count, o + 2);
  t->header_write_u32(src->file_offset, o + 4);
  t->header_write_u32(src->aux_offset, o + 8);
  t->header_write_u32(src->next_offset, o + 12);
}
void _xol_elf_swap_vernaux_in(xol *d, const void *src, elf_host_vernaux *dst) {
  const unsigned char *s = static_cast<const unsigned char *>(src);
  const xol_target *t = d->target;
  dst->hash = t->header_read_u32(s);
  dst->flags = static_cast<uint16_t>(t->header_read_u16(s + 4));
  dst->other = static_cast<uint16_t>(t->header_read_u16(s + 6));
  dst->name_offset = t->header_read_u32(s + 8);
  dst->next_offset = t->header_read_u32(s + 12);
}
void _xol_elf_swap_vernaux_out(xol *d, const elf_host_vernaux *src, void *dst) {
  unsigned char *o = static_cast<unsigned char *>(dst);
  const xol_target *t = d->target;
  t->header_write_u32(src->hash, o);
  t->header_write_u16(src->flags, o + 4);
  t->header_write_u16(src->other, o + 6);
  t->header_write_u32(src->name_offset, o + 8);
  t->header_write_u32(src->next_offset, o + 12);
}
void _xol_elf_swap_versym_in(xol *d, const void *src, uint16_t *dst) {
  *dst = static_cast<uint16_t>(d->target->header_read_u16(src));
}
void _xol_elf_swap_versym_out(xol *d, const uint16_t *src, void *dst) {
  d->target->header_write_u16(*src, dst);
}

XOL_API const char *const xol_elf_section_type_names[] = {
    "SHT_NULL",     "SHT_PROGBITS",   "SHT_SYMTAB",        "SHT_STRTAB",
    "SHT_RELA",     "SHT_HASH",       "SHT_DYNAMIC",       "SHT_NOTE",
    "SHT_NOBITS",   "SHT_REL",        "SHT_SHLIB",         "SHT_DYNSYM",
    nullptr,        nullptr,          "SHT_INIT_ARRAY",    "SHT_FINI_ARRAY",
    "SHT_PREINIT_ARRAY", "SHT_GROUP", "SHT_SYMTAB_SHNDX",  "SHT_RELR",
    nullptr};

}  // extern "C"

/* ------------------------------------------------------------------ */
/* One section header.                                                 */

namespace {

const elf_class_size_info *size_info(xol *d) { return elf_class_sizes(d); }

bool make_section(xol *d, elf_host_shdr *h, const char *name, unsigned int index) {
  return _xol_elf_make_section_from_shdr(d, h, name, static_cast<int>(index));
}

// The symbol tables: entry size and sh_info checks shared by SYMTAB and
// DYNSYM.  Returns 1 to go on, 0 for false, 2 for true.
int check_symtab_header(xol *d, elf_host_shdr *h) {
  if (h->entsize != size_info(d)->sym_entry_size)
    return 0;
  uint64_t need;
  if (xol_internal::mul_overflows(h->info, h->entsize, &need) || need > h->size) {
    if (h->size != 0)
      return 0;
    h->info = 0;
    return 2;
  }
  return 1;
}

// See _xol_elf_without_extended_index.
const xol *without_extended_index;

bool load_extended_index_for(xol *d, unsigned int symtab_index) {
  elf_private_data *td = elf_private(d);
  for (elf_extended_index_node *n = td->extended_index_tables; n; n = n->next)
    if (n->header.link == symtab_index)
      return true;
  if (without_extended_index == d)
    return true;
  uint32_t count = td->section_header_count;
  for (uint32_t pass = 0; pass < 2; pass++) {
    uint32_t from = pass == 0 ? symtab_index + 1 : 1;
    uint32_t to = pass == 0 ? count : symtab_index;
    for (uint32_t i = from; i < to; i++) {
      elf_host_shdr *x = td->section_headers[i];
      if (x && x->type == SHT_SYMTAB_SHNDX && x->link == symtab_index)
        return xol_section_from_shdr(d, i);
    }
  }
  return true;
}

// Header types that only make a section of their own.
[[gnu::always_inline]] inline bool makes_plain_section(uint32_t type) {
  switch (type) {
    case SHT_PROGBITS:
    case SHT_HASH:
    case SHT_NOTE:
    case SHT_NOBITS:
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
    case SHT_GNU_HASH:
    case SHT_GNU_LIBLIST:
      return true;
    default:
      return false;
  }
}

// Headers are handled again when others depend on them (a relocation
// section's symbol table and target, a group's symbol table).  A table
// already recorded, or a section already made from a header that only
// makes one, was named then and is not handled anew.
[[gnu::always_inline]] inline bool handled_already(const elf_private_data *td,
                                                   const elf_host_shdr *h, unsigned int shindex) {
  switch (h->type) {
    case SHT_SYMTAB:
      return td->symtab_index == shindex;
    case SHT_DYNSYM:
      return td->dynsym_index == shindex;
    default:
      return makes_plain_section(h->type) && h->section;
  }
}

// xol_section_from_shdr for header SHINDEX met from another's handling.
// Below the depth from which loops are watched, a header handled already
// is passed over without the call (the usual case: a relocation section's
// symbol table and target, made before it).
[[gnu::always_inline]] inline bool section_from_shdr_again(xol *d, elf_private_data *td,
                                                           unsigned int shindex) {
  if (nesting.depth < 3 && shindex < td->section_header_count) {
    const elf_host_shdr *h = td->section_headers[shindex];
    if (h && handled_already(td, h, shindex)) [[likely]]
      return true;
  }
  return xol_section_from_shdr(d, shindex);
}

// Whether group header H holds whole 4-byte entries, the flag word at
// least.
[[gnu::always_inline]] inline bool group_header_fits(const elf_host_shdr *h) {
  return h->size >= 4 && h->size % 4 == 0 && h->entsize == 4;
}

// SIZE / ENTSIZE for a relocation section, whose entry size is one of the
// class's: a division by a constant for those.
[[gnu::always_inline]] inline uint64_t reloc_entries(uint64_t size, uint64_t entsize) {
  switch (entsize) {
    case 24:
      return size / 24;
    case 16:
      return size / 16;
    case 12:
      return size / 12;
    case 8:
      return size / 8;
    default:
      return entsize ? size / entsize : 0;
  }
}

// The target header of relocation header H of an object when neither its
// symbol table, the one recorded, nor its target, a section made already,
// needs handling first (below the depth from which loops are watched);
// null otherwise.
[[gnu::always_inline]] inline elf_host_shdr *ready_reloc_target(const xol *d,
                                                                const elf_private_data *td,
                                                                const elf_host_shdr *h,
                                                                uint32_t count) {
  if (!(d->file_flags & (XF_EXECUTABLE | XF_DYNAMIC)) && nesting.depth < 3 && h->link != 0 &&
      h->link == td->symtab_index && h->info != 0 && h->info < count) {
    elf_host_shdr *t = td->section_headers[h->info];
    if (t && makes_plain_section(t->type) && t->section) [[likely]]
      return t;
  }
  return nullptr;
}

// Relocation header H becomes PART, the free relocation part of its type
// of TARGET: the header read from the table serves as the part's own copy
// (nothing else refers to it).
[[gnu::always_inline]] inline bool join_reloc_part(xol *d, elf_host_shdr *h, asection *target,
                                                   elf_reloc_data *part,
                                                   const elf_class_size_info *si) {
  part->header = h;
  // The settling walk then has the part to follow out of the block.
  elf_made_sections &made = _xol_elf_made_sections;
  if (reinterpret_cast<uintptr_t>(h) - made.block_at < made.block_bytes) [[unlikely]]
    made.give_up();
  uint64_t n = reloc_entries(h->size, h->entsize);
  n *= si->relocs_per_external;
  uint64_t total = static_cast<uint64_t>(target->reloc_count) + n;
  if (total > 0xffffffffu) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  target->reloc_count = static_cast<uint32_t>(total);
  part->count = static_cast<uint32_t>(n);
  target->relocs = nullptr;
  target->flags |= SF_RELOC;
  target->relocs_pos = static_cast<xol_file_ptr>(h->offset);
  if (h->size != 0 && h->type == SHT_RELA)
    target->uses_rela = 1;
  d->file_flags |= XF_HAS_RELOCS;
  return true;
}

bool section_from_shdr_body(xol *d, unsigned int shindex) {
  elf_private_data *td = elf_private(d);
  elf_host_ehdr *eh = &td->file_header;
  const elf_backend_table *be = elf_backend(d);
  const elf_class_size_info *si = size_info(d);
  uint32_t count = td->section_header_count;
  elf_host_shdr *h = td->section_headers[shindex];
  if (!h)
    return false;
  if (handled_already(td, h, shindex))
    return true;
  const char *name = string_from_table(d, td, eh->shstrndx, h->name);
  if (!name)
    return false;
  if (makes_plain_section(h->type))
    return make_section(d, h, name, shindex);

  switch (h->type) {
    case SHT_NULL:
    case SHT_SHLIB:
      return true;


    case SHT_SYMTAB: {
      if (td->symtab_index == shindex)
        return true;
      int c = check_symtab_header(d, h);
      if (c != 1)
        return c == 2;
      if (td->symtab_index != 0) {
        _xol_error_handler(_("%pB: warning: multiple symbol tables detected - ignoring the "
                             "table in section %u"),
                           d, shindex);
        return true;
      }
      td->symtab_index = shindex;
      td->symbol_table_header = *h;
      td->section_headers[shindex] = &td->symbol_table_header;
      d->file_flags |= XF_HAS_SYMBOLS;
      if ((td->symbol_table_header.flags & SHF_ALLOC) && (d->file_flags & XF_DYNAMIC) &&
          !make_section(d, &td->symbol_table_header, name, shindex))
        return false;
      return load_extended_index_for(d, shindex);
    }

    case SHT_DYNSYM: {
      if (td->dynsym_index == shindex)
        return true;
      int c = check_symtab_header(d, h);
      if (c != 1)
        return c == 2;
      if (td->dynsym_index != 0) {
        _xol_error_handler(_("%pB: warning: multiple dynamic symbol tables detected - "
                             "ignoring the table in section %u"),
                           d, shindex);
        return true;
      }
      td->dynsym_index = shindex;
      td->dynamic_symbols_header = *h;
      td->section_headers[shindex] = &td->dynamic_symbols_header;
      d->file_flags |= XF_HAS_SYMBOLS;
      return make_section(d, &td->dynamic_symbols_header, name, shindex);
    }

    case SHT_SYMTAB_SHNDX: {
      for (elf_extended_index_node *n = td->extended_index_tables; n; n = n->next)
        if (n->index == shindex)
          return true;
      elf_extended_index_node *n =
          static_cast<elf_extended_index_node *>(xol_alloc(d, sizeof *n));
      if (!n)
        return false;
      n->header = *h;
      n->index = shindex;
      n->next = td->extended_index_tables;
      td->extended_index_tables = n;
      td->section_headers[shindex] = &n->header;
      return true;
    }

    case SHT_STRTAB: {
      if (h->section)
        return true;
      if (eh->shstrndx == shindex) {
        td->section_names_header = *h;
        td->section_headers[shindex] = &td->section_names_header;
        return true;
      }
      if (td->symtab_index != 0 && td->symbol_table_header.link == shindex) {
        td->symbol_names_header = *h;
        td->section_headers[shindex] = &td->symbol_names_header;
        return true;
      }
      if (td->dynsym_index != 0 && td->dynamic_symbols_header.link == shindex) {
        td->dynamic_names_header = *h;
        td->section_headers[shindex] = &td->dynamic_names_header;
        return make_section(d, &td->dynamic_names_header, name, shindex);
      }
      if (td->symtab_index != 0 && td->dynsym_index != 0)
        return make_section(d, h, name, shindex);
      for (uint32_t i = 1; i < count; i++) {
        elf_host_shdr *o = td->section_headers[i];
        if (!o || o->link != shindex)
          continue;
        if (i == shindex)
          return false;
        if (!xol_section_from_shdr(d, i))
          return false;
        if (td->symtab_index == i) {
          td->symbol_names_header = *h;
          td->section_headers[shindex] = &td->symbol_names_header;
          return true;
        }
        if (td->dynsym_index == i) {
          td->dynamic_names_header = *h;
          td->section_headers[shindex] = &td->dynamic_names_header;
          return make_section(d, &td->dynamic_names_header, name, shindex);
        }
      }
      return make_section(d, h, name, shindex);
    }

    case SHT_REL:
    case SHT_RELA: {
      // The entry size must be the one of the section's own type.
      uint64_t want = h->type == SHT_REL ? si->rel_entry_size : si->rela_entry_size;
      if (h->entsize != want)
        return false;
      if (h->link >= count) {
        _xol_error_handler(_("%pB: invalid link %u for reloc section %s (index %u)"), d,
                           h->link, name, shindex);
        return make_section(d, h, name, shindex);
      }
      elf_host_shdr *target_header = ready_reloc_target(d, td, h, count);
      if (!target_header) {
        elf_host_shdr *linked = td->section_headers[h->link];
        bool links_symtab = linked && (linked->type == SHT_SYMTAB || linked->type == SHT_DYNSYM);
        if (d->file_flags & (XF_EXECUTABLE | XF_DYNAMIC)) {
          if (links_symtab && !section_from_shdr_again(d, td, h->link))
            return false;
          if (h->flags & SHF_ALLOC)
            return make_section(d, h, name, shindex);
        } else {
          if (links_symtab) {
            if (!section_from_shdr_again(d, td, h->link))
              return false;
          } else {
            uint32_t found = 0, nfound = 0;
            for (uint32_t i = 1; i < count; i++) {
              elf_host_shdr *o = td->section_headers[i];
              if (o && (o->type == SHT_SYMTAB || o->type == SHT_DYNSYM)) {
                found = i;
                nfound++;
              }
            }
            if (nfound == 1) {
              h->link = found;
              if (!section_from_shdr_again(d, td, found))
                return false;
            }
          }
        }
        if (h->link == 0 || h->link != td->symtab_index || h->info == 0 || h->info >= count ||
            !td->section_headers[h->info] || is_reloc_type(td->section_headers[h->info]->type))
          return make_section(d, h, name, shindex);

        if (!section_from_shdr_again(d, td, h->info))
          return false;
        // The target's header, checked above, may have moved meanwhile.
        target_header = td->section_headers[h->info];
      }
      asection *target = target_header ? target_header->section : nullptr;
      if (!target)
        return false;
      elf_private_section_data *esd = elf_section_private(target);
      elf_reloc_data *part = h->type == SHT_REL ? &esd->rel : &esd->rela;
      if (part->header) {
        if (!be->init_secondary_reloc_section ||
            !be->init_secondary_reloc_section(d, h, name, shindex))
          _xol_error_handler(_("%pB: warning: secondary relocation section '%s' for section "
                               "%pA found - ignoring"),
                             d, name, target);
        return true;
      }
      return join_reloc_part(d, h, target, part, si);
    }

    case SHT_DYNAMIC: {
      if (!make_section(d, h, name, shindex))
        return false;
      if (h->link >= count) {
        int arch = xol_get_arch(d);
        return (arch == 5 || arch == 8) && (h->link == 0xff00 || h->link == 0xff01);
      }
      elf_host_shdr *l = td->section_headers[h->link];
      if (!l)
        return false;
      if (l->type == SHT_STRTAB)
        return true;
      if (td->dynsym_index != 0) {
        h->link = td->dynamic_symbols_header.link;
      } else {
        for (uint32_t i = 1; i < count; i++) {
          elf_host_shdr *o = td->section_headers[i];
          if (o && o->type == SHT_DYNSYM) {
            h->link = o->link;
            break;
          }
        }
      }
      if (h->section)
        elf_section_private(h->section)->header.link = h->link;
      return true;
    }

    case SHT_GROUP:
      if (!group_header_fits(h))
        return false;
      return make_section(d, h, name, shindex);

    case SHT_GNU_verdef:
      td->versions_defined_header = *h;
      td->verdef_index = shindex;
      return make_section(d, h, name, shindex);

    case SHT_GNU_verneed:
      td->versions_needed_header = *h;
      td->verneed_index = shindex;
      return make_section(d, h, name, shindex);

    case SHT_GNU_versym:
      if (h->entsize != 2)
        return false;
      td->version_index_header = *h;
      td->versym_index = shindex;
      return make_section(d, h, name, shindex);

    default:
      break;
  }

  if (h->type == SHT_GNU_ATTRIBUTES || (be->attr_section_type && h->type == be->attr_section_type)) {
    if (!make_section(d, h, name, shindex))
      return false;
    _xol_elf_parse_attributes(d, h);
    return true;
  }
  if (be->section_from_shdr && be->section_from_shdr(d, h, name, static_cast<int>(shindex)))
    return true;
  if (h->type >= SHT_LOUSER) {
    if (!(h->flags & SHF_ALLOC))
      return make_section(d, h, name, shindex);
  } else if (h->type >= SHT_LOOS && h->type <= SHT_HIOS) {
    if (!(h->flags & SHF_OS_NONCONFORMING))
      return make_section(d, h, name, shindex);
  }
  _xol_error_handler(_("%pB: unknown type [%#x] section `%s'"), d, h->type, name);
  return false;
}

// make_section from the walk over the headers, within one level of the
// recursion guard as from xol_section_from_shdr.
[[gnu::always_inline]] inline bool make_section_in_walk(xol *d, elf_host_shdr *h, const char *name,
                                                     unsigned int shindex) {
  nesting.depth++;
  bool made = make_section(d, h, name, shindex);
  leave_nesting();
  return made;
}

}  // namespace

void _xol_elf_without_extended_index(const xol *d) { without_extended_index = d; }

elf_made_sections _xol_elf_made_sections;

elf_made_sections::~elf_made_sections() { free(at); }

bool elf_made_sections::grow() {
  uint64_t r = room ? 2 * static_cast<uint64_t>(room) : 64;
  auto *p =
      r <= UINT32_MAX ? static_cast<asection **>(realloc(at, r * sizeof(asection *))) : nullptr;
  if (!p) {
    give_up();
    return false;
  }
  at = p;
  room = static_cast<uint32_t>(r);
  return true;
}

void _xol_elf_list_made_sections(const xol *d, const elf_host_shdr *block, uint32_t count) {
  elf_made_sections &m = _xol_elf_made_sections;
  m.used = 0;
  m.made = 0;
  m.plain = UINT32_MAX;
  m.owner = d && d->section_count == 0 ? d : nullptr;
  m.block_at = reinterpret_cast<uintptr_t>(block);
  m.block_bytes = m.owner && block ? static_cast<uintptr_t>(count) * sizeof(elf_host_shdr) : 0;
}

// See elf-internal.h.
bool _xol_elf_section_from_shdr_in_walk(xol *d, unsigned int shindex) {
  elf_private_data *td = elf_private(d);
  if (nesting.depth != 0 || !td || shindex >= td->section_header_count)
    return xol_section_from_shdr(d, shindex);
  elf_host_shdr *h = td->section_headers[shindex];
  if (!h)
    return false;
  const unsigned int names = td->file_header.shstrndx;
  // A header that only makes a section: made here unless made already.
  if (makes_plain_section(h->type)) {
    if (h->section)
      return true;
    const char *name = string_from_table(d, td, names, h->name);
    if (!name)
      return false;
    _xol_elf_made_sections.plain = shindex;
    if (!make_section_in_walk(d, h, name, shindex))
      return false;
    // The entry moves to the section's copy at once, which agrees with the
    // header (but for a debugging section's, which the compression setup
    // may change: settled with the others).  An earlier pointer to the
    // header settles by its index.
    if (!(h->section->flags & SF_DEBUGGING)) [[likely]]
      td->section_headers[shindex] = &elf_section_private(h->section)->header;
    else if (h->flags & SHF_ALLOC)
      _xol_elf_made_sections.give_up();
    return true;
  }
  // A relocation header that joins its target's part at once.  Headers
  // that fail a check, need another handled first, or whose part is taken
  // already (a secondary relocation section) take the full way, whose
  // results and messages this one matches.
  const uint32_t count = td->section_header_count;
  const elf_class_size_info *si = size_info(d);
  if (is_reloc_type(h->type) &&
      h->entsize == (h->type == SHT_REL ? si->rel_entry_size : si->rela_entry_size) &&
      h->link < count) {
    if (elf_host_shdr *target_header = ready_reloc_target(d, td, h, count)) {
      asection *target = target_header->section;
      elf_private_section_data *esd = elf_section_private(target);
      elf_reloc_data *part = h->type == SHT_REL ? &esd->rel : &esd->rela;
      if (!part->header) {
        // The name is not used, but one out of the table fails the header.
        if (!string_from_table(d, td, names, h->name))
          return false;
        return join_reloc_part(d, h, target, part, si);
      }
    }
  }
  // A group's header, whose section may be made already (with the first
  // member of a group).
  if (h->type == SHT_GROUP) {
    const char *name = string_from_table(d, td, names, h->name);
    if (!name || !group_header_fits(h))
      return false;
    return h->section || make_section_in_walk(d, h, name, shindex);
  }
  return xol_section_from_shdr(d, shindex);
}
