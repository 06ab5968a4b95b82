// Making sections from ELF section headers: flags, groups, load addresses,
// compression state; the special-section tables and the new-section hook.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/cursor.h"
#include "elf/elf-internal.h"
#include "elf/elf-swap.h"

namespace {

constexpr uint64_t W = SHF_WRITE, A = SHF_ALLOC, X = SHF_EXECINSTR;

#define ROW(prefix, rule, type, flags) {prefix, sizeof(prefix) - 1, rule, type, flags}
#define ROW_SUFFIX(prefix, suffix, type, flags) \
  {prefix suffix, sizeof(prefix) - 1, sizeof(suffix) - 1, type, flags}
#define END_ROW {nullptr, 0, 0, 0, 0}

const elf_special_section special_b[] = {ROW(".bss", -2, SHT_NOBITS, W + A), END_ROW};
const elf_special_section special_c[] = {ROW(".comment", 0, SHT_PROGBITS, 0),
                                         ROW(".ctf", 0, SHT_PROGBITS, 0), END_ROW};
const elf_special_section special_d[] = {
    ROW(".data", -2, SHT_PROGBITS, W + A),     ROW(".data1", 0, SHT_PROGBITS, W + A),
    ROW(".debug", 0, SHT_PROGBITS, 0),         ROW(".debug_line", 0, SHT_PROGBITS, 0),
    ROW(".debug_info", 0, SHT_PROGBITS, 0),    ROW(".debug_abbrev", 0, SHT_PROGBITS, 0),
    ROW(".debug_aranges", 0, SHT_PROGBITS, 0), ROW(".dynamic", 0, SHT_DYNAMIC, A),
    ROW(".dynstr", 0, SHT_STRTAB, A),          ROW(".dynsym", 0, SHT_DYNSYM, A),
    END_ROW};
const elf_special_section special_f[] = {ROW(".fini", 0, SHT_PROGBITS, A + X),
                                         ROW(".fini_array", -2, SHT_FINI_ARRAY, W + A),
                                         END_ROW};
const elf_special_section special_g[] = {
    ROW(".gnu.linkonce.b", -2, SHT_NOBITS, W + A),
    ROW(".gnu.lto_", -1, SHT_PROGBITS, SHF_EXCLUDE),
    ROW(".got", 0, SHT_PROGBITS, W + A),
    ROW(".gnu.version", 0, SHT_GNU_versym, 0),
    ROW(".gnu.version_d", 0, SHT_GNU_verdef, 0),
    ROW(".gnu.version_r", 0, SHT_GNU_verneed, 0),
    ROW(".gnu.liblist", 0, SHT_GNU_LIBLIST, A),
    ROW(".gnu.conflict", 0, SHT_RELA, A),
    ROW(".gnu.hash", 0, SHT_GNU_HASH, A),
    END_ROW};
const elf_special_section special_h[] = {ROW(".hash", 0, SHT_HASH, A), END_ROW};
const elf_special_section special_i[] = {ROW(".init", 0, SHT_PROGBITS, A + X),
                                         ROW(".init_array", -2, SHT_INIT_ARRAY, W + A),
                                         ROW(".interp", 0, SHT_PROGBITS, 0), END_ROW};
const elf_special_section special_l[] = {ROW(".line", 0, SHT_PROGBITS, 0), END_ROW};
const elf_special_section special_n[] = {ROW(".note.GNU-stack", 0, SHT_PROGBITS, 0),
                                         ROW(".note", -1, SHT_NOTE, 0), END_ROW};
const elf_special_section special_p[] = {ROW(".preinit_array", -2, SHT_PREINIT_ARRAY, W + A),
                                         ROW(".plt", 0, SHT_PROGBITS, A + X), END_ROW};
const elf_special_section special_r[] = {
    ROW(".rodata", -2, SHT_PROGBITS, A), ROW(".rodata1", 0, SHT_PROGBITS, A),
    ROW(".rela", -1, SHT_RELA, 0), ROW(".rel", -1, SHT_REL, 0), END_ROW};
const elf_special_section special_s[] = {
    ROW(".shstrtab", 0, SHT_STRTAB, 0), ROW(".strtab", 0, SHT_STRTAB, 0),
    ROW(".symtab", 0, SHT_SYMTAB, 0), ROW_SUFFIX(".stab", "str", SHT_STRTAB, 0), END_ROW};
const elf_special_section special_t[] = {
    ROW(".text", -2, SHT_PROGBITS, A + X), ROW(".tbss", -2, SHT_NOBITS, W + A + SHF_TLS),
    ROW(".tdata", -2, SHT_PROGBITS, W + A + SHF_TLS), END_ROW};
const elf_special_section special_z[] = {
    ROW(".zdebug_line", 0, SHT_PROGBITS, 0), ROW(".zdebug_info", 0, SHT_PROGBITS, 0),
    ROW(".zdebug_abbrev", 0, SHT_PROGBITS, 0), ROW(".zdebug_aranges", 0, SHT_PROGBITS, 0),
    END_ROW};

// Indexed by the second character of the name, 'b' to 'z'.
const elf_special_section *const special_by_letter[] = {
    special_b, special_c, special_d, nullptr,   special_f, special_g, special_h,
    special_i, nullptr,   nullptr,   special_l, nullptr,   special_n, nullptr,
    special_p, nullptr,   special_r, special_s, special_t, nullptr,   nullptr,
    nullptr,   nullptr,   nullptr,   special_z};

// Whether S starts with the literal PREFIX (of known length).
template <size_t N>
bool starts_with(const char *s, const char (&prefix)[N]) {
  return strncmp(s, prefix, N - 1) == 0;
}

// The section flags of a header by its kind (0 SHT_NOBITS, 1 another
// type, 2 SHT_GROUP) and its SHF_WRITE, SHF_ALLOC and SHF_EXECINSTR bits.
// Allocated sections without contents (SHT_NOBITS) are not data sections:
// their symbols are of the 'b' class.
constexpr uint32_t base_flags(unsigned kind, uint64_t wax) {
  uint32_t f = SF_NO_FLAGS;
  if (kind == 0) {
    if (wax & SHF_ALLOC)
      f |= SF_ALLOC;
  } else {
    f |= SF_HAS_CONTENTS;
    if (kind == 2)
      f |= SF_GROUP;
    if (wax & SHF_ALLOC)
      f |= SF_ALLOC | SF_LOAD;
  }
  if (!(wax & SHF_WRITE))
    f |= SF_READONLY;
  if (wax & SHF_EXECINSTR)
    f |= SF_CODE;
  else if (f & SF_LOAD)
    f |= SF_DATA;
  return f;
}
#define BASE_ROW(k) \
  {base_flags(k, 0), base_flags(k, 1), base_flags(k, 2), base_flags(k, 3), \
   base_flags(k, 4), base_flags(k, 5), base_flags(k, 6), base_flags(k, 7)}
constexpr uint32_t kBaseFlags[3][8] = {BASE_ROW(0), BASE_ROW(1), BASE_ROW(2)};
#undef BASE_ROW
static_assert((SHF_WRITE | SHF_ALLOC | SHF_EXECINSTR) == 7);

// Loads the usable SHT_GROUP headers on the first use (once a file: kept
// out of the section maker's own code).
[[gnu::noinline]] bool load_groups(xol *d) {
  elf_private_data *td = elf_private(d);
  uint32_t count = td->section_header_count;
  xol_size_type filesize = xol_get_file_size(d);
  auto readable = [&](const elf_host_shdr *h) {
    return static_cast<int64_t>(h->size) >= 0 && (filesize == 0 || h->size <= filesize) &&
           h->offset <= static_cast<uint64_t>(INT64_MAX);
  };
  // Group sections usually lie side by side: when their extent is not
  // much more than their bytes, it is read at once and the groups are
  // taken from it.  Otherwise, or when that read fails, each group is read
  // on its own below.
  auto usable = [](const elf_host_shdr *h) {
    return h && h->type == SHT_GROUP && h->size >= 8 && h->entsize == 4 && h->size % 4 == 0;
  };
  // The indices of the usable groups, gathered by the one walk over the
  // headers (when memory for them is at hand; otherwise the headers are
  // walked again below).
  std::unique_ptr<uint32_t, decltype(&free)> found(
      count > 1 ? static_cast<uint32_t *>(malloc((count - 1) * sizeof(uint32_t))) : nullptr,
      &free);
  uint32_t n = 0;
  uint64_t span_lo = UINT64_MAX, span_hi = 0, bytes = 0;
  for (uint32_t i = 1; i < count; i++) {
    elf_host_shdr *h = td->section_headers[i];
    if (!usable(h))
      continue;
    if (found)
      found.get()[n] = i;
    n++;
    if (!readable(h) || h->offset + h->size < h->offset)
      continue;
    span_lo = h->offset < span_lo ? h->offset : span_lo;
    span_hi = h->offset + h->size > span_hi ? h->offset + h->size : span_hi;
    bytes += h->size;
  }
  if (n == 0) {
    td->group_count = -1;
    return true;
  }
  td->group_headers = static_cast<elf_host_shdr **>(xol_zalloc(d, n * sizeof(elf_host_shdr *)));
  if (!td->group_headers)
    return false;
  uint32_t kept = 0;
  std::unique_ptr<unsigned char, decltype(&free)> span(nullptr, &free);
  if (n > 1 && span_lo < span_hi && span_hi - span_lo <= 4 * bytes + 65536 &&
      _xol_within_file(d, span_lo, span_hi - span_lo)) {
    xol_error_code saved = xol_get_error();
    span.reset(_xol_read_at_alloc(d, span_lo, span_hi - span_lo));
    xol_set_error(saved);
  }
  const uint32_t walked = found ? n : count - 1;
  for (uint32_t w = 0; w < walked; w++) {
    uint32_t i = found ? found.get()[w] : w + 1;
    elf_host_shdr *h = td->section_headers[i];
    if (!usable(h))
      continue;
    // A group made already (groups usually come first) is not handled anew.
    if (!h->section && !xol_section_from_shdr(d, i))
      return false;
    h = td->section_headers[i];
    uint64_t entries = h->size / 4;
    unsigned char *buf = nullptr;
    bool ok = false;
    if (span && readable(h) && h->offset >= span_lo && h->offset + h->size >= h->offset &&
        h->offset + h->size <= span_hi) {
      buf = static_cast<unsigned char *>(xol_alloc(d, entries * sizeof(elf_host_shdr *)));
      if (buf) {
        memcpy(buf, span.get() + (h->offset - span_lo), h->size);
        ok = true;
      }
    } else if (readable(h) && xol_seek(d, static_cast<xol_file_ptr>(h->offset), SEEK_SET) == 0) {
      buf = static_cast<unsigned char *>(xol_alloc(d, entries * sizeof(elf_host_shdr *)));
      if (buf) {
        int64_t got = xol_bread(buf, h->size, d);
        ok = got == static_cast<int64_t>(h->size);
      }
    } else if (filesize != 0 && h->size > filesize) {
      xol_set_error(xol_error_file_truncated);
    }
    if (!ok) {
      _xol_error_handler(_("%pB: invalid size field in group section header: %#lx"), d,
                         static_cast<unsigned long>(h->size));
      xol_set_error(xol_error_bad_value);
      h->contents = nullptr;
      continue;
    }
    // Widen the 4-byte entries into pointer slots, last to first, in place.
    // The byte order is asked once a group, not once an entry.
    elf_host_shdr **slots = reinterpret_cast<elf_host_shdr **>(buf);
    uint32_t flags_word = 0;
    const bool in_place = xol_elf::reads_in_host_order(d, xol_elf::HF_U32);
    for (uint64_t k = entries; k-- > 0;) {
      uint32_t v;
      if (in_place)
        memcpy(&v, buf + 4 * k, 4);
      else
        v = static_cast<uint32_t>(d->target->header_read_u32(buf + 4 * k));
      if (k == 0) {
        flags_word = v;
        slots[0] = reinterpret_cast<elf_host_shdr *>(static_cast<uintptr_t>(v));
        break;
      }
      elf_host_shdr *m = v < count ? td->section_headers[v] : nullptr;
      if (!m || m->type == SHT_GROUP) {
        _xol_error_handler(_("%pB: invalid entry in SHT_GROUP section [%u]"), d, i);
        slots[k] = nullptr;
        continue;
      }
      m->flags |= SHF_GROUP;
      if (m->section)
        elf_section_private(m->section)->header.flags |= SHF_GROUP;
      slots[k] = m;
    }
    h->contents = buf;
    if ((flags_word & GRP_COMDAT) && h->section)
      h->section->flags |= SF_LINK_ONCE;
    td->group_headers[kept++] = h;
  }
  if (kept == 0) {
    td->group_headers = nullptr;
    td->group_count = -1;
    _xol_error_handler(_("%pB: no valid group sections found"), d);
    xol_set_error(xol_error_bad_value);
    return true;
  }
  td->group_count = static_cast<int32_t>(kept);
  return true;
}

// Puts NEWSECT (made from header HDR) into its group.
bool setup_group(xol *d, elf_host_shdr *hdr, asection *newsect) {
  elf_private_data *td = elf_private(d);
  if (td->group_count == 0 && !load_groups(d))
    return false;
  if (td->group_count > 0) {
    uint32_t n = static_cast<uint32_t>(td->group_count);
    for (uint32_t step = 0; step < n; step++) {
      uint32_t gi = td->next_group_probe + step;
      if (gi >= n)
        gi -= n;
      elf_host_shdr *g = td->group_headers[gi];
      if (!g)
        continue;
      if (!g->contents || g->size < 4) {
        _xol_error_handler(_("%pB: group section '%pA' has no contents"), d, g->section);
        td->group_headers[gi] = nullptr;
        xol_set_error(xol_error_bad_value);
        return false;
      }
      elf_host_shdr **slots = reinterpret_cast<elf_host_shdr **>(g->contents);
      uint64_t entries = g->size / 4;
      bool listed = false;
      for (uint64_t k = 1; k < entries; k++)
        if (slots[k] == hdr) {
          listed = true;
          break;
        }
      if (!listed)
        continue;
      elf_private_section_data *esd = elf_section_private(newsect);
      asection *member_in_list = nullptr;
      for (uint64_t k = 1; k < entries; k++) {
        elf_host_shdr *m = slots[k];
        if (m && m->section && m->section != newsect &&
            elf_section_private(m->section)->next_in_group) {
          member_in_list = m->section;
          break;
        }
      }
      if (member_in_list) {
        elf_private_section_data *msd = elf_section_private(member_in_list);
        esd->next_in_group = msd->next_in_group;
        msd->next_in_group = newsect;
        esd->group_name = msd->group_name;
      } else {
        uint32_t count = td->section_header_count;
        if (g->link >= count || !td->section_headers[g->link] ||
            td->section_headers[g->link]->type != SHT_SYMTAB)
          return false;
        if (td->symtab_index != g->link && !xol_section_from_shdr(d, g->link))
          return false;
        elf_host_shdr *symhdr = &td->symbol_table_header;
        if (td->symtab_index != g->link)
          symhdr = td->section_headers[g->link];
        // The signature symbol must lie inside the symbol table: its entry
        // ends within the table's size (a product, not a division a group).
        uint64_t end;
        if (symhdr->entsize == 0 ||
            __builtin_mul_overflow(static_cast<uint64_t>(g->info) + 1, symhdr->entsize, &end) ||
            end > symhdr->size) {
          xol_set_error(xol_error_bad_value);
          return false;
        }
        elf_host_sym isym;
        if (!_xol_elf_get_signature_sym(d, symhdr, g->info, &isym))
          return false;
        const char *sig = xol_elf_sym_name(d, symhdr, &isym, nullptr);
        if (!sig)
          return false;
        esd->group_name = sig;
        esd->next_in_group = newsect;
      }
      if (g->section)
        elf_section_private(g->section)->next_in_group = newsect;
      td->next_group_probe = gi;
      return true;
    }
  }
  if (hdr->type < SHT_LOOS) {
    _xol_error_handler(_("%pB: no group info for section '%pA'"), d, newsect);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

const elf_special_section *_xol_elf_get_special_section(const char *name,
                                                        const elf_special_section *table,
                                                        unsigned int rela) {
  if (!name || !table)
    return nullptr;
  // The name's length is only needed for rows with a suffix.
  size_t len = SIZE_MAX;
  for (const elf_special_section *r = table; r->prefix; r++) {
    size_t plen = static_cast<size_t>(r->prefix_length);
    // The first three characters reject most rows at once (the rows of a
    // letter's table share the first two); a name that ends sooner differs
    // from the prefix there, before its end is passed.
    if (plen >= 3 && (name[0] != r->prefix[0] || name[1] != r->prefix[1] ||
                      name[2] != r->prefix[2]))
      continue;
    // A name shorter than the prefix differs from it at its NUL.
    if (strncmp(name, r->prefix, plen) != 0)
      continue;
    if (r->suffix_length > 0) {
      if (len == SIZE_MAX)
        len = strlen(name);
      size_t slen = static_cast<size_t>(r->suffix_length);
      if (len >= plen + slen && memcmp(name + len - slen, r->prefix + plen, slen) == 0)
        return r;
      continue;
    }
    if (name[plen] == 0)
      return r;
    if (r->suffix_length != 0 && name[plen] == '.')
      return r;
    if (r->suffix_length != 0 && r->suffix_length != -2 && !(rela && r->type == SHT_REL))
      return r;
  }
  return nullptr;
}

const elf_special_section *_xol_elf_get_sec_type_attr(xol *d, asection *sec) {
  if (!sec || !sec->name)
    return nullptr;
  const elf_backend_table *be = elf_backend(d);
  if (be && be->special_sections) {
    const elf_special_section *r =
        _xol_elf_get_special_section(sec->name, be->special_sections, sec->uses_rela);
    if (r)
      return r;
  }
  const char *n = sec->name;
  if (n[0] != '.' || n[1] < 'b' || n[1] > 'z')
    return nullptr;
  const elf_special_section *table = special_by_letter[n[1] - 'b'];
  return table ? _xol_elf_get_special_section(n, table, sec->uses_rela) : nullptr;
}

// The descriptor whose section is being made from a header: the header
// is copied over the new section's at once, so the hook does not look up
// the special-section row for it.
static const xol *made_from_header;

// The type and flags of SEC's special-section row, if any, for a section
// not made from a header (out of line: the hook stays small).
[[gnu::noinline]] static void take_special_section_row(xol *d, asection *sec,
                                                       const elf_backend_table *be) {
  const elf_special_section *r = be && be->get_sec_type_attr ? be->get_sec_type_attr(d, sec)
                                                             : _xol_elf_get_sec_type_attr(d, sec);
  if (r) {
    elf_private_section_data *esd = elf_section_private(sec);
    esd->header.type = r->type;
    esd->header.flags = r->section_flags;
  }
}

bool _xol_elf_new_section_hook(xol *d, asection *sec) {
  if (!sec->backend_data) {
    // Cleared by the record's own stores, not a call per section.
    auto *esd = static_cast<elf_private_section_data *>(xol_alloc(d, sizeof(elf_private_section_data)));
    if (!esd)
      return false;
    *esd = elf_private_section_data{};
    sec->backend_data = esd;
  }
  const elf_backend_table *be = elf_backend(d);
  sec->uses_rela = be && elf_backend_flag(be, EBF_RELA_DEFAULT) ? 1 : 0;
  if (made_from_header != d)
    take_special_section_row(d, sec, be);
  return _xol_generic_new_section_hook(d, sec);
}

elf_section_link_data *_xol_elf_section_link_part(asection *sec) {
  elf_private_section_data *esd = elf_section_private(sec);
  if (!esd || esd->link_part || !sec->owner)
    return esd ? esd->link_part : nullptr;
  auto *part =
      static_cast<elf_section_link_data *>(xol_alloc(sec->owner, sizeof(elf_section_link_data)));
  if (part)
    *part = elf_section_link_data{};
  esd->link_part = part;
  return part;
}

bool xol_elf_is_group_section(xol *d, const asection *sec) {
  elf_private_section_data *esd = elf_section_private(sec);
  return esd && esd->next_in_group != nullptr;
}

const char *xol_elf_group_name(xol *d, const asection *sec) {
  elf_private_section_data *esd = elf_section_private(sec);
  return esd && esd->group_section ? esd->group_name : nullptr;
}

const char *_xol_elf_message_group_name(const asection *sec) {
  if (!sec || !sec->owner || !xol_is_elf(sec->owner) || xol_is_const_section(sec))
    return nullptr;
  return xol_elf_group_name(sec->owner, sec);
}

char *convert_zdebug_to_debug(xol *d, const char *name) {
  size_t len = strlen(name);
  char *n = static_cast<char *>(xol_alloc(d, len));
  if (!n)
    return nullptr;
  n[0] = '.';
  memcpy(n + 1, name + 2, len - 1);
  return n;
}

char *convert_debug_to_zdebug(xol *d, const char *name) {
  size_t len = strlen(name);
  char *n = static_cast<char *>(xol_alloc(d, len + 2));
  if (!n)
    return nullptr;
  n[0] = '.';
  n[1] = 'z';
  memcpy(n + 2, name + 1, len);
  return n;
}

// Parses the notes of a SHT_NOTE section once it is made (their result
// is not kept).
[[gnu::noinline]] static bool parse_section_notes(xol *d, asection *sec,
                                                  const elf_host_shdr *hdr) {
  unsigned char *contents = nullptr;
  if (!xol_malloc_and_get_section(d, sec, &contents))
    return false;
  // The parser wants one byte more, a NUL.
  unsigned char *z = static_cast<unsigned char *>(xol_realloc(contents, sec->size + 1));
  if (z) {
    contents = z;
    contents[sec->size] = 0;
    elf_parse_notes(d, reinterpret_cast<char *>(contents), sec->size,
                    static_cast<xol_file_ptr>(hdr->offset), hdr->addralign);
  }
  free(contents);
  return true;
}

// The load address of an allocated section from the program headers.
[[gnu::noinline]] static void lma_from_segments(elf_private_data *td, asection *sec,
                                                const elf_host_shdr *hdr, uint32_t flags,
                                                unsigned opb) {
  elf_host_phdr *ph = td->program_headers;
  uint32_t phnum = td->file_header.phnum;
  bool any_paddr = false;
  unsigned loads = 0;
  for (uint32_t i = 0; i < phnum; i++) {
    if (ph[i].paddr != 0)
      any_paddr = true;
    if (ph[i].type == PT_LOAD && ph[i].memsz != 0)
      loads++;
  }
  if (!any_paddr && loads > 1)
    return;
  for (uint32_t i = 0; i < phnum; i++) {
    elf_host_phdr *p = &ph[i];
    bool tls = (hdr->flags & SHF_TLS) != 0;
    if (!((p->type == PT_LOAD && !tls) || (p->type == PT_TLS && tls)))
      continue;
    bool inside;
    if (hdr->type != SHT_NOBITS)
      inside = p->offset <= hdr->offset &&
               hdr->offset + hdr->size - p->offset <= p->filesz &&
               p->vaddr <= hdr->addr && hdr->addr - p->vaddr + hdr->size <= p->memsz;
    else
      inside = p->vaddr <= hdr->addr && hdr->addr - p->vaddr + hdr->size <= p->memsz;
    if (!inside)
      continue;
    if (flags & SF_LOAD)
      sec->lma = (p->paddr + hdr->offset - p->offset) / opb;
    else
      sec->lma = (p->paddr + hdr->addr - p->vaddr) / opb;
    if (p->vaddr <= hdr->addr && hdr->addr + hdr->size <= p->vaddr + p->memsz)
      break;
  }
}

// A link input's section named ".zdebug..." is called ".debug..." at once
// when RENAME_Z; another descriptor's section is renamed when written.
static bool rename_debug_section(xol *d, asection *sec, const char *name, bool rename_z) {
  if (!d->linker_input) {
    sec->flags |= SF_ELF_RENAME;
    return true;
  }
  if (rename_z && name[1] == 'z') {
    char *n = convert_zdebug_to_debug(d, name);
    if (!n)
      return false;
    xol_rename_section(sec, n);
  }
  return true;
}

// The compression state of a debugging section named ".debug_..." or
// ".zdebug_...".
[[gnu::noinline]] static bool set_up_compression(xol *d, asection *sec, const char *name) {
  int header_size = 0;
  xol_size_type usize = 0;
  unsigned int apow = 0;
  bool compressed = xol_is_section_compressed_with_header(d, sec, &header_size, &usize, &apow);
  if (compressed) {
    if (d->file_flags & XF_DECOMPRESS_DEBUG) {
      if (!xol_init_section_decompress_status(d, sec)) {
        _xol_error_handler(_("%pB: unable to initialize decompress status for section %s"), d,
                           name);
        return false;
      }
      if (!rename_debug_section(d, sec, name, true))
        return false;
    }
  }
  if (!(compressed && (d->file_flags & XF_DECOMPRESS_DEBUG)) && sec->size != 0 &&
      (d->file_flags & XF_COMPRESS_DEBUG) && header_size >= 0 && usize != 0) {
    bool want_header = (d->file_flags & XF_COMPRESS_WITH_HEADER) != 0;
    bool has_header = header_size > 0;
    if (!compressed || has_header != want_header) {
      if (!xol_init_section_compress_status(d, sec)) {
        _xol_error_handler(_("%pB: unable to initialize compress status for section %s"), d,
                           name);
        return false;
      }
      if (!rename_debug_section(d, sec, name, want_header))
        return false;
    }
  }
  return true;
}

bool _xol_elf_make_section_from_shdr(xol *d, elf_host_shdr *hdr, const char *name,
                                     int shindex) {
  if (hdr->section)
    return true;
  elf_private_data *td = elf_private(d);
  const elf_backend_table *be = elf_backend(d);
  made_from_header = d;
  asection *sec = xol_make_section_anyway(d, name);
  made_from_header = nullptr;
  if (!sec)
    return false;
  // Listed for the settling walk unless the walk's plain header, of an
  // allocated section (never a debugging one) not ordered by another.
  if (elf_made_sections &made = _xol_elf_made_sections; made.owner == d) {
    made.made++;
    if (made.plain != static_cast<uint32_t>(shindex) ||
        (hdr->flags & (SHF_ALLOC | SHF_LINK_ORDER)) != SHF_ALLOC) [[unlikely]]
      made.note(sec);
  }
  hdr->section = sec;
  elf_private_section_data *esd = elf_section_private(sec);
  esd->header = *hdr;
  esd->elf_index = static_cast<uint32_t>(shindex);
  sec->contents_pos = static_cast<xol_file_ptr>(hdr->offset);

  // The flags that follow from the header's type and its write, alloc and
  // exec bits, from one table; the others one test each.
  const uint64_t hf = hdr->flags;
  const unsigned kind = hdr->type == SHT_NOBITS ? 0 : hdr->type == SHT_GROUP ? 2 : 1;
  uint32_t flags = kBaseFlags[kind][hf & (SHF_WRITE | SHF_ALLOC | SHF_EXECINSTR)];
  if (hf & SHF_MERGE) {
    flags |= SF_MERGE;
    sec->entity_size = static_cast<uint32_t>(hdr->entsize);
  }
  if (hf & SHF_STRINGS)
    flags |= SF_STRINGS;
  if (hf & SHF_TLS)
    flags |= SF_THREAD_LOCAL;
  if (hf & SHF_EXCLUDE)
    flags |= SF_EXCLUDE;
  if (hf & SHF_GNU_MBIND) {
    uint8_t osabi = td->file_header.ident[EI_OSABI];
    if (osabi == ELFOSABI_NONE || osabi == ELFOSABI_GNU || osabi == ELFOSABI_FREEBSD)
      td->has_mbind_sections = 1;
  }
  if ((hdr->flags & SHF_GROUP) && !setup_group(d, hdr, sec))
    return false;

  bool octets = false;
  // The names below start ".d", ".g", ".l", ".n", ".s" or ".z"; each is
  // only compared with the names of its second character.
  const char second = name[0] == '.' ? name[1] : 0;
  if (!(flags & SF_ALLOC)) {
    uint32_t kind = 0;
    switch (second) {
      case 'd':
        kind = starts_with(name, ".debug") ? SF_DEBUGGING | SF_ELF_OCTETS : 0;
        break;
      case 'z':
        kind = starts_with(name, ".zdebug") ? SF_DEBUGGING | SF_ELF_OCTETS : 0;
        break;
      case 'g':
        if (name[2] == 'n') {
          if (starts_with(name, ".gnu.linkonce.wi."))
            kind = SF_DEBUGGING | SF_ELF_OCTETS;
          else if (starts_with(name, ".gnu.build.attributes"))
            kind = SF_ELF_OCTETS;
        } else if (name[2] == 'd' && strcmp(name, ".gdb_index") == 0) {
          kind = SF_DEBUGGING;
        }
        break;
      case 'n':
        kind = starts_with(name, ".note.gnu") ? SF_ELF_OCTETS : 0;
        break;
      case 'l':
        kind = starts_with(name, ".line") ? SF_DEBUGGING : 0;
        break;
      case 's':
        kind = starts_with(name, ".stab") ? SF_DEBUGGING : 0;
        break;
    }
    flags |= kind;
    octets = (kind & SF_ELF_OCTETS) != 0;
  }

  unsigned opb = octets ? 1 : xol_octets_per_byte(d, sec);
  if (opb == 0)
    opb = 1;
  sec->vma = sec->lma = opb == 1 ? hdr->addr : hdr->addr / opb;
  sec->vma_set_by_user = 1;
  if (!xol_set_section_size(sec, hdr->size))
    return false;
  sec->align_power = xol_log2(hdr->addralign);

  // Names starting ".gn" are the only ones the two tests below look at.
  const bool dot_g = second == 'g' && name[2] == 'n';
  if (dot_g && starts_with(name, ".gnu.linkonce") && esd->next_in_group == nullptr)
    flags |= SF_LINK_ONCE;
  // Keep a link-once mark a group load may have set already.
  flags |= sec->flags & SF_LINK_ONCE;
  if (!xol_set_section_flags(sec, flags))
    return false;

  if (be->section_flags_hook && !be->section_flags_hook(hdr))
    return false;

  if (hdr->type == SHT_NOTE && hdr->size != 0 && !parse_section_notes(d, sec, hdr))
    return false;
  if ((flags & SF_ALLOC) && td->program_headers)
    lma_from_segments(td, sec, hdr, flags, opb);
  if ((flags & SF_DEBUGGING) && (starts_with(name, ".debug_") || starts_with(name, ".zdebug_")) &&
      !set_up_compression(d, sec, name))
    return false;

  if (dot_g && starts_with(name, ".gnu.lto_.lto.")) {
    unsigned char lto[8];
    if (sec->size >= 8 && xol_get_section_contents(d, sec, lto, 0, 8))
      d->slim_lto_object = lto[4] & 1;
  }
  return true;
}

void _xol_elf_give_back_written(xol *in) {
  elf_private_data *td = elf_private(in);
  if (!td)
    return;
  // The ranges read again, in file order: the tables the descriptor
  // keeps copies of the headers of.  Mergeable sections' pieces are
  // copies of their own.
  struct range {
    uint64_t lo, hi;
  };
  range kept[8];
  unsigned n = 0;
  kept[n++] = {0, 64};
  auto keep = [&](const elf_host_shdr &h) {
    if (h.size != 0 && h.type != SHT_NOBITS && h.offset + h.size >= h.offset && n < 8)
      kept[n++] = {h.offset, h.offset + h.size};
  };
  keep(td->symbol_table_header);
  keep(td->symbol_names_header);
  keep(td->section_names_header);
  keep(td->dynamic_symbols_header);
  keep(td->dynamic_names_header);
  for (elf_extended_index_node *x = td->extended_index_tables; x; x = x->next) {
    if (n == 8)
      return;  // too many tables to keep: leave the file as it is
    keep(x->header);
  }
  std::sort(kept, kept + n, [](const range &a, const range &b) { return a.lo < b.lo; });
  const uint64_t end = xol_get_file_size(in);
  constexpr uint64_t kPage = 4096;
  auto give_back = [in](uint64_t lo, uint64_t hi) {
    if (hi - lo < kPage)
      return;
    if (const unsigned char *p = _xol_held_in_place(in, lo, hi - lo))
      _xol_held_give_back(in, p, hi - lo);
  };
  uint64_t at = 0;
  for (unsigned k = 0; k < n && kept[k].lo < end; k++) {
    if (kept[k].lo > at)
      give_back(at, kept[k].lo);
    if (kept[k].hi > at)
      at = kept[k].hi;
  }
  if (end > at)
    give_back(at, end);
}

}  // extern "C"
