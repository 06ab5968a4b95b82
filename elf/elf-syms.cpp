// ELF symbols in: the symbol and dynamic symbol tables as canonical
// symbols, host symbols for the linker and back ends, symbol names, the
// relocation-scan symbol cache, the version tables and version texts,
// synthetic "@plt" symbols and the small symbol tests.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "elf/elf-internal.h"
#include "elf/elf-write.h"

namespace {

inline elf_symbol_record *elf_symbol_of(asymbol *sym) {
  return reinterpret_cast<elf_symbol_record *>(sym);
}

// A whole section's bytes in a new heap buffer, or null; "file truncated"
// when the file is known to be shorter than the section.
unsigned char *read_section_whole(xol *d, const elf_host_shdr *h) {
  return _xol_read_at_alloc(d, h->offset, h->size);
}

uint32_t binding_flags(uint8_t bind, uint32_t shndx) {
  switch (bind) {
    case STB_LOCAL:
      return SYF_LOCAL;
    case STB_GLOBAL:
      return (shndx == SHN_UNDEF || shndx == SHN_HOST_COMMON) ? 0 : SYF_GLOBAL;
    case STB_WEAK:
      return SYF_WEAK;
    case STB_GNU_UNIQUE:
      return SYF_UNIQUE;
    default:
      return 0;
  }
}

uint32_t type_flags(uint8_t type) {
  switch (type) {
    case STT_OBJECT:
      return SYF_OBJECT;
    case STT_FUNC:
      return SYF_FUNCTION;
    case STT_SECTION:
      return SYF_SECTION_SYM | SYF_DEBUGGING;
    case STT_FILE:
      return SYF_FILE | SYF_DEBUGGING;
    case STT_COMMON:
      return SYF_ELF_COMMON | SYF_OBJECT;
    case STT_TLS:
      return SYF_THREAD_LOCAL;
    case STT_RELC:
      return SYF_RELC;
    case STT_SRELC:
      return SYF_SRELC;
    case STT_GNU_IFUNC:
      return SYF_INDIRECT_FUNCTION;
    default:
      return 0;
  }
}

// The section of a common symbol: the standard one, or for plugin
// descriptors their own "COMMON" section.
asection *common_section_for(xol *d) {
  if (!(d->file_flags & XF_PLUGIN))
    return xol_com_section_ptr;
  asection *sec = xol_get_section_by_name(d, "COMMON");
  if (!sec)
    sec = xol_make_section_with_flags(d, "COMMON",
                                      SF_ALLOC | SF_IS_COMMON | SF_KEEP | SF_EXCLUDE);
  return sec;
}

// Whether a symbol is one of the local symbols the final link copies (not
// a section or file symbol).
bool copied_local(const elf_host_sym *isym) {
  unsigned type = ELF_ST_TYPE(isym->info);
  return ELF_ST_BIND(isym->info) == STB_LOCAL && type != STT_SECTION && type != STT_FILE;
}

// The canonical symbols of D (the dynamic ones with DYNAMIC); with
// LOCALS_ONLY just those copied_local takes, in file order.
long slurp_symbol_table(xol *d, asymbol **symptrs, bool dynamic, bool locals_only = false) {
  elf_private_data *t = elf_private(d);
  const elf_backend_table *be = elf_backend(d);
  const elf_class_size_info *info = be->class_size_info;
  elf_host_shdr *hdr;
  elf_host_shdr *verhdr = nullptr;

  if (dynamic) {
    hdr = &t->dynamic_symbols_header;
    if (t->versym_index != 0)
      verhdr = &t->version_index_header;
    if ((t->verdef_index != 0 && t->version_definitions == nullptr) ||
        (t->verneed_index != 0 && t->version_references == nullptr)) {
      if (!_xol_elf_slurp_version_tables(d, false))
        return -1;
    }
  } else {
    hdr = &t->symbol_table_header;
  }

  const unsigned entsize = info->sym_entry_size;
  uint64_t count = hdr->size < entsize ? 0 : hdr->size / entsize;
  elf_symbol_record *records = nullptr;
  elf_host_sym *isyms = nullptr;
  unsigned char *versyms = nullptr;
  uint64_t made = 0;

  if (count > 0) {
    isyms = xol_elf_get_elf_syms(d, hdr, count, 0, nullptr, nullptr, nullptr);
    if (!isyms)
      return -1;
    uint64_t n = count - 1;
    if (locals_only) {
      n = 0;
      for (uint64_t i = 1; i < count; i++)
        n += copied_local(&isyms[i]);
    }
    if (n > UINT64_MAX / sizeof(elf_symbol_record)) {
      xol_set_error(xol_error_file_too_big);
      free(isyms);
      return -1;
    }
    if (n) {
      records = static_cast<elf_symbol_record *>(xol_zalloc(d, n * sizeof(elf_symbol_record)));
      if (!records) {
        free(isyms);
        return -1;
      }
    }

    if (verhdr) {
      if (verhdr->size / 2 != count) {
        _xol_error_handler(_("%pB: version count (%ld) does not match symbol count (%ld)"), d,
                           (long)(verhdr->size / 2), (long)count);
      } else {
        versyms = read_section_whole(d, verhdr);
        if (!versyms) {
          free(isyms);
          return -1;
        }
      }
    }

    const bool relative = (d->file_flags & (XF_EXECUTABLE | XF_DYNAMIC)) != 0;
    for (uint64_t i = 1; i < count; i++) {
      if (locals_only && !copied_local(&isyms[i]))
        continue;
      elf_symbol_record *rec = &records[made];
      elf_host_sym *isym = &isyms[i];
      rec->internal_elf_sym = *isym;
      asymbol *sym = &rec->symbol;
      sym->owner = d;
      sym->name = xol_elf_sym_name(d, hdr, isym, nullptr);
      sym->value = isym->value;

      asection *sec;
      if (isym->shndx == SHN_UNDEF) {
        sec = xol_und_section_ptr;
      } else if (isym->shndx == SHN_HOST_ABS) {
        sec = xol_abs_section_ptr;
      } else if (isym->shndx == SHN_HOST_COMMON) {
        sym->value = isym->size;
        sec = common_section_for(d);
        if (!sec) {
          free(versyms);
          free(isyms);
          return -1;
        }
      } else {
        sec = xol_section_from_elf_index(d, isym->shndx);
        if (!sec)
          sec = xol_abs_section_ptr;
      }
      sym->section = sec;
      if (relative)
        sym->value -= sec->vma;

      uint32_t flags = binding_flags(ELF_ST_BIND(isym->info), isym->shndx) |
                       type_flags(ELF_ST_TYPE(isym->info));
      if (dynamic)
        flags |= SYF_DYNAMIC;
      sym->flags = flags;

      if (versyms) {
        uint16_t v;
        _xol_elf_swap_versym_in(d, versyms + 2 * i, &v);
        rec->version = v;
      }
      if (be->symbol_processing)
        be->symbol_processing(d, rec);
      made++;
    }
  }

  if (be->symtab_read_hook)
    be->symtab_read_hook(d, made ? records : nullptr, (unsigned int)made);

  if (symptrs) {
    for (uint64_t i = 0; i < made; i++)
      symptrs[i] = &records[i].symbol;
    symptrs[made] = nullptr;
  }
  free(versyms);
  free(isyms);
  return (long)made;
}

long upper_bound_for(xol *d, const elf_host_shdr *hdr, unsigned entsize) {
  // A table read from a file lies inside it: a size past the file's end is
  // a damaged header, not a request for that much memory.
  if (d->direction != xol_write_direction && hdr->type != SHT_NOBITS) {
    xol_size_type file_size = xol_get_file_size(d);
    if (file_size != 0 && (hdr->offset > file_size || hdr->size > file_size - hdr->offset)) {
      xol_set_error(xol_error_file_truncated);
      return -1;
    }
  }
  uint64_t n = hdr->size / entsize;
  if (n >= (uint64_t)INT64_MAX / sizeof(asymbol *)) {
    xol_set_error(xol_error_file_too_big);
    return -1;
  }
  return (long)((n ? n : 1) * sizeof(asymbol *));
}

// Strings of a version table; null (after the string reader's message) when
// the offset cannot be resolved.
const char *version_string(xol *d, const elf_host_shdr *h, uint64_t offset) {
  if (offset > UINT32_MAX)
    return nullptr;
  return xol_elf_string_from_elf_section(d, h->link, (unsigned int)offset);
}

bool fail_version_table(xol *d, const char *message, unsigned char *buf, bool verneed) {
  if (message) {
    _xol_error_handler(message, d);
    xol_set_error(xol_error_bad_value);
  }
  elf_private_data *t = elf_private(d);
  if (verneed) {
    t->version_references = nullptr;
    t->version_reference_count = 0;
  } else {
    t->version_definitions = nullptr;
    t->version_definition_count = 0;
  }
  free(buf);
  return false;
}

bool slurp_verneed(xol *d, unsigned *max_other) {
  elf_private_data *t = elf_private(d);
  elf_host_shdr *h = &t->versions_needed_header;
  const char *msg = _("%pB: .gnu.version_r invalid entry");
  const uint64_t kRec = 16;
  if (h->info < 1 || h->info > h->size / kRec)
    return fail_version_table(d, msg, nullptr, true);
  unsigned char *buf = read_section_whole(d, h);
  if (!buf)
    return fail_version_table(d, nullptr, nullptr, true);
  elf_host_verneed *recs = static_cast<elf_host_verneed *>(
      xol_zalloc(d, (xol_size_type)h->info * sizeof(elf_host_verneed)));
  if (!recs)
    return fail_version_table(d, nullptr, buf, true);
  // Every record and auxiliary entry is 16 bytes; the last place one can start.
  const uint64_t last = h->size - kRec;
  // Records and auxiliary entries do not overlap in a real table: more of
  // them than 16-byte places in the section means a corrupt one, which
  // would otherwise cost unbounded time and memory.
  uint64_t budget = h->size / kRec;
  uint64_t p = 0;
  unsigned read = 0;
  for (unsigned i = 0;; i++) {
    elf_host_verneed *vn = &recs[i];
    _xol_elf_swap_verneed_in(d, buf + p, vn);
    read = i + 1;
    vn->owner = d;
    vn->file_name = version_string(d, h, vn->file_offset);
    if (!vn->file_name)
      return fail_version_table(d, msg, buf, true);
    if (vn->aux_offset > last - p)
      return fail_version_table(d, msg, buf, true);
    if (budget == 0 || vn->aux_count > budget - 1)
      return fail_version_table(d, msg, buf, true);
    budget -= 1 + vn->aux_count;
    if (vn->aux_count == 0) {
      vn->aux = nullptr;
    } else {
      elf_host_vernaux *aux = static_cast<elf_host_vernaux *>(
          xol_zalloc(d, (xol_size_type)vn->aux_count * sizeof(elf_host_vernaux)));
      if (!aux)
        return fail_version_table(d, nullptr, buf, true);
      vn->aux = aux;
      uint64_t q = p + vn->aux_offset;
      for (unsigned j = 0; j < vn->aux_count; j++) {
        // A record position is at most LAST, so a 16-byte entry fits.
        if (q > last)
          return fail_version_table(d, msg, buf, true);
        elf_host_vernaux *a = &aux[j];
        _xol_elf_swap_vernaux_in(d, buf + q, a);
        a->name = version_string(d, h, a->name_offset);
        if (!a->name)
          return fail_version_table(d, msg, buf, true);
        a->next = nullptr;
        if (a->other > *max_other)
          *max_other = a->other;
        if (a->next_offset == 0) {
          vn->aux_count = (uint16_t)(j + 1);
          break;
        }
        if (j + 1 < vn->aux_count)
          a->next = &aux[j + 1];
        if (a->next_offset > last - q)
          return fail_version_table(d, msg, buf, true);
        if (j + 1 == vn->aux_count)
          break;
        q += a->next_offset;
      }
    }
    vn->next = nullptr;
    if (vn->next_offset == 0)
      break;
    if (i + 1 < h->info)
      vn->next = &recs[i + 1];
    if (vn->next_offset > last - p)
      return fail_version_table(d, msg, buf, true);
    if (i + 1 == h->info)
      break;
    p += vn->next_offset;
  }
  t->version_references = recs;
  t->version_reference_count = read;
  free(buf);
  return true;
}

bool slurp_verdef(xol *d, unsigned max_other, bool default_version) {
  elf_private_data *t = elf_private(d);
  elf_host_shdr *h = &t->versions_defined_header;
  const char *msg = _("%pB: .gnu.version_d invalid entry");
  const uint64_t kDef = 20, kAux = 8;
  if (h->info < 1 || h->size < kDef)
    return fail_version_table(d, msg, nullptr, false);
  unsigned char *buf = read_section_whole(d, h);
  if (!buf)
    return fail_version_table(d, nullptr, nullptr, false);

  const uint64_t last_def = h->size - kDef;
  // As for .gnu.version_r: records (20 bytes) and auxiliary entries (8
  // bytes) of a real table do not overlap.
  const uint64_t max_records = h->size / kDef;
  uint64_t aux_budget = h->size / kAux;
  unsigned max_idx = 0;
  uint64_t p = 0;
  for (unsigned i = 0; i < h->info; i++) {
    if (i >= max_records)
      return fail_version_table(d, msg, buf, false);
    elf_host_verdef vd;
    _xol_elf_swap_verdef_in(d, buf + p, &vd);
    if ((vd.index & VERSYM_VERSION) == 0)
      return fail_version_table(d, msg, buf, false);
    if ((vd.index & VERSYM_VERSION) > max_idx)
      max_idx = vd.index & VERSYM_VERSION;
    if (vd.next_offset == 0)
      break;
    if (vd.next_offset > last_def - p)
      return fail_version_table(d, msg, buf, false);
    p += vd.next_offset;
  }

  unsigned n = max_idx;
  if (default_version)
    n = (max_idx > max_other ? max_idx : max_other) + 1;
  elf_host_verdef *defs =
      static_cast<elf_host_verdef *>(xol_zalloc(d, (xol_size_type)n * sizeof(elf_host_verdef)));
  if (!defs)
    return fail_version_table(d, nullptr, buf, false);
  t->version_definitions = defs;
  t->version_definition_count = n;

  const uint64_t last_aux = h->size - kAux;
  p = 0;
  for (unsigned i = 0; i < h->info; i++) {
    elf_host_verdef vd;
    _xol_elf_swap_verdef_in(d, buf + p, &vd);
    unsigned idx = vd.index & VERSYM_VERSION;
    if (idx == 0)
      return fail_version_table(d, msg, buf, false);
    elf_host_verdef *slot = &defs[idx - 1];
    *slot = vd;
    slot->owner = d;
    if (vd.aux_offset > last_aux - p)
      return fail_version_table(d, msg, buf, false);
    if (vd.aux_count > aux_budget)
      return fail_version_table(d, msg, buf, false);
    aux_budget -= vd.aux_count;
    if (vd.aux_count == 0) {
      slot->aux = nullptr;
      slot->node_name = nullptr;
    } else {
      elf_host_verdaux *aux = static_cast<elf_host_verdaux *>(
          xol_zalloc(d, (xol_size_type)vd.aux_count * sizeof(elf_host_verdaux)));
      if (!aux)
        return fail_version_table(d, nullptr, buf, false);
      slot->aux = aux;
      uint64_t q = p + vd.aux_offset;
      for (unsigned j = 0; j < slot->aux_count; j++) {
        if (q > last_aux)
          return fail_version_table(d, msg, buf, false);
        elf_host_verdaux *a = &aux[j];
        _xol_elf_swap_verdaux_in(d, buf + q, a);
        a->name = version_string(d, h, a->name_offset);
        if (!a->name)
          return fail_version_table(d, msg, buf, false);
        a->next = nullptr;
        if (a->next_offset == 0) {
          slot->aux_count = (uint16_t)(j + 1);
          break;
        }
        if (j + 1 < slot->aux_count)
          a->next = &aux[j + 1];
        if (a->next_offset > last_aux - q)
          return fail_version_table(d, msg, buf, false);
        if (j + 1 == slot->aux_count)
          break;
        q += a->next_offset;
      }
      slot->node_name = aux[0].name;
    }
    slot->next = nullptr;
    if (vd.next_offset == 0)
      break;
    if (idx < n)
      slot->next = &defs[idx];
    // Checked in the first pass.
    p += vd.next_offset;
  }
  free(buf);
  return true;
}

}  // namespace

extern "C" {

long xol_elf64_slurp_symbol_table(xol *d, asymbol **symptrs, bool dynamic) {
  return slurp_symbol_table(d, symptrs, dynamic);
}

long xol_elf32_slurp_symbol_table(xol *d, asymbol **symptrs, bool dynamic) {
  return slurp_symbol_table(d, symptrs, dynamic);
}

long _xol_elf_get_symtab_upper_bound(xol *d) {
  return upper_bound_for(d, &elf_private(d)->symbol_table_header,
                         elf_class_sizes(d)->sym_entry_size);
}

long _xol_elf_get_dynamic_symtab_upper_bound(xol *d) {
  elf_private_data *t = elf_private(d);
  if (t->dynsym_index == 0) {
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  return upper_bound_for(d, &t->dynamic_symbols_header, elf_class_sizes(d)->sym_entry_size);
}

long _xol_elf_canonicalize_symtab(xol *d, asymbol **array) {
  long n = elf_class_sizes(d)->slurp_symbol_table(d, array, false);
  if (n >= 0)
    d->symbol_count = (uint32_t)n;
  return n;
}

long _xol_elf_read_copied_locals(xol *d, asymbol **array) {
  // A read hook sees the whole table.
  if (elf_backend(d)->symtab_read_hook)
    return -2;
  return slurp_symbol_table(d, array, false, true);
}

long _xol_elf_canonicalize_dynamic_symtab(xol *d, asymbol **array) {
  long n = elf_class_sizes(d)->slurp_symbol_table(d, array, true);
  if (n >= 0)
    d->dynamic_symbol_count = (uint32_t)n;
  return n;
}

asymbol *_xol_elf_make_empty_symbol(xol *d) {
  elf_symbol_record *rec = static_cast<elf_symbol_record *>(xol_alloc(d, sizeof *rec));
  if (!rec)
    return nullptr;
  // Cleared by the record's own stores, not a call per symbol.
  memset(rec, 0, sizeof *rec);
  rec->symbol.owner = d;
  return &rec->symbol;
}

void _xol_elf_get_symbol_info(xol *d, asymbol *sym, xol_symbol_summary *info) {
  xol_symbol_info(sym, info);
}

}  // extern "C"

namespace {

// Whether D's symbols are read by the standard routine of their class
// from a table in the host's byte order, so that every field loads in
// place.
bool symbols_load_in_place(const xol *d, const elf_class_size_info *info) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const xol_target *t = d->target;
  if (t->header_read_u16 != xol_getl16 || t->header_read_u32 != xol_getl32 ||
      t->header_read_u64 != xol_getl64)
    return false;
  const elf_backend_table *be = elf_backend(d);
  if (be && elf_backend_flag(be, EBF_SIGN_EXTEND_VMA))
    return false;
  return (info->swap_symbol_in == xol_elf64_swap_symbol_in && info->sym_entry_size == 24) ||
         (info->swap_symbol_in == xol_elf32_swap_symbol_in && info->sym_entry_size == 16);
#else
  (void)d;
  (void)info;
  return false;
#endif
}

// The symbol of class size ENTSIZE at EXT, of the 64-bit class's first
// eight bytes HEAD (its name, info, other and index), into DST, as the
// standard routine reads one whose section index is not a reserved one.
template <unsigned Entsize>
[[gnu::always_inline]] inline void decode_one(const unsigned char *ext, uint64_t head,
                                              elf_host_sym *dst) {
  if constexpr (Entsize == 24) {
    // The first eight bytes hold the name, info, other and the index in
    // the order of the record's name, info, other and target_internal;
    // value and size follow in the record's order.
    static_assert(offsetof(elf_host_sym, info) == offsetof(elf_host_sym, name) + 4 &&
                      offsetof(elf_host_sym, other) == offsetof(elf_host_sym, name) + 5 &&
                      offsetof(elf_host_sym, target_internal) ==
                          offsetof(elf_host_sym, name) + 6 &&
                      offsetof(elf_host_sym, shndx) >= offsetof(elf_host_sym, name) + 8 &&
                      offsetof(elf_host_sym, size) == offsetof(elf_host_sym, value) + 8,
                  "the host symbol's fields in the file's order");
    uint64_t named = head & 0xffffffffffffu;
    memcpy(reinterpret_cast<unsigned char *>(dst) + offsetof(elf_host_sym, name), &named, 8);
    memcpy(reinterpret_cast<unsigned char *>(dst) + offsetof(elf_host_sym, value), ext + 8, 16);
    dst->shndx = static_cast<uint16_t>(head >> 48);
  } else {
    (void)head;
    uint16_t raw;
    uint32_t name;
    memcpy(&raw, ext + 14, 2);
    memcpy(&name, ext, 4);
    uint32_t value, size;
    memcpy(&value, ext + 4, 4);
    memcpy(&size, ext + 8, 4);
    dst->value = value;
    dst->size = size;
    dst->info = ext[12];
    dst->other = ext[13];
    dst->name = name;
    dst->target_internal = 0;
    dst->shndx = raw;
  }
}

// The symbols of class size ENTSIZE from EXT on, as the standard routine
// reads them, up to COUNT or the first whose section index is a reserved
// one (left to the routine); how many were read.
template <unsigned Entsize>
size_t decode_in_place(const unsigned char *ext, size_t count, elf_host_sym *dst) {
  static_assert(Entsize == 24 || Entsize == 16, "an ELF symbol size");
  // The section index, and whether it is a reserved one: of the 64-bit
  // class in the top bytes of the first eight.
  auto head_of = [](const unsigned char *e) {
    uint64_t h = 0;
    if constexpr (Entsize == 24)
      memcpy(&h, e, 8);
    else
      memcpy(&h, e + 14, 2);
    return h;
  };
  constexpr uint64_t reserved_from =
      Entsize == 24 ? uint64_t(SHN_LORESERVE) << 48 : uint64_t(SHN_LORESERVE);
  size_t n = 0;
  // Four at a time while none of the four has a reserved index.
  for (; count - n >= 4; n += 4, ext += 4 * Entsize, dst += 4) {
    const uint64_t h0 = head_of(ext), h1 = head_of(ext + Entsize),
                   h2 = head_of(ext + 2 * Entsize), h3 = head_of(ext + 3 * Entsize);
    if ((h0 >= reserved_from) | (h1 >= reserved_from) | (h2 >= reserved_from) |
        (h3 >= reserved_from))
      break;
    decode_one<Entsize>(ext, h0, dst);
    decode_one<Entsize>(ext + Entsize, h1, dst + 1);
    decode_one<Entsize>(ext + 2 * Entsize, h2, dst + 2);
    decode_one<Entsize>(ext + 3 * Entsize, h3, dst + 3);
  }
  for (; n < count; n++, ext += Entsize, dst++) {
    const uint64_t h = head_of(ext);
    if (h >= reserved_from)
      break;
    decode_one<Entsize>(ext, h, dst);
  }
  return n;
}

// xol_elf_get_elf_syms; QUIET leaves out the message for a symbol whose
// extended index is missing (for callers that then read one by one).
elf_host_sym *get_elf_syms(xol *d, elf_host_shdr *h, size_t count, size_t first,
                           elf_host_sym *host_buf, void *ext_buf, unsigned char *shndx_buf,
                           bool quiet) {
  if (!xol_is_elf(d)) {
    xol_assert(__FILE__, __LINE__);
    return nullptr;
  }
  if (count == 0)
    return host_buf;
  elf_private_data *t = elf_private(d);
  const elf_class_size_info *info = elf_class_sizes(d);
  const unsigned entsize = info->sym_entry_size;

  // The extended-index companion of the table.
  const elf_host_shdr *shndx_hdr = nullptr;
  for (elf_extended_index_node *n = t->extended_index_tables; n; n = n->next) {
    if (n->header.link < t->section_header_count && t->section_headers &&
        t->section_headers[n->header.link] == h) {
      shndx_hdr = &n->header;
      break;
    }
  }
  if (!shndx_hdr && h == &t->symbol_table_header && t->extended_index_tables)
    shndx_hdr = &t->extended_index_tables->header;
  if (shndx_hdr && shndx_hdr->size == 0)
    shndx_hdr = nullptr;

  if (count > SIZE_MAX / entsize || first > SIZE_MAX / entsize ||
      count > SIZE_MAX / sizeof(elf_host_sym)) {
    xol_set_error(xol_error_file_too_big);
    return nullptr;
  }
  const uint64_t ext_size = (uint64_t)count * entsize;
  const uint64_t ext_pos = h->offset + (uint64_t)first * entsize;
  if (ext_pos < h->offset || !_xol_within_file(d, ext_pos, ext_size)) {
    xol_set_error(xol_error_file_truncated);
    return nullptr;
  }

  // The table's bytes: the caller's buffer, else where the cache holds
  // the file, else a copy of them.
  const unsigned char *ext = static_cast<const unsigned char *>(ext_buf);
  unsigned char *ext_alloc = nullptr;
  unsigned char *shndx = shndx_buf;
  unsigned char *shndx_alloc = nullptr;
  elf_host_sym *out = host_buf;
  elf_host_sym *out_alloc = nullptr;
  uint64_t shndx_count = 0;
  bool in_place = false;

  if (ext_buf) {
    if (!_xol_read_at(d, ext_pos, ext_buf, ext_size))
      goto fail;
  } else if (!(ext = _xol_held_view(d, ext_pos, ext_size))) {
    ext = ext_alloc = static_cast<unsigned char *>(xol_malloc(ext_size));
    if (!ext)
      return nullptr;
    if (!_xol_read_at(d, ext_pos, ext_alloc, ext_size))
      goto fail;
  }

  if (shndx_hdr) {
    // Only the entries the companion really holds are used; a symbol past
    // them that needs one fails below.
    uint64_t avail = shndx_hdr->size / 4;
    if (first < avail)
      shndx_count = avail - first < count ? avail - first : count;
    if (shndx_count) {
      const uint64_t pos = shndx_hdr->offset + (uint64_t)first * 4;
      if (pos < shndx_hdr->offset ||
          !_xol_within_file(d, pos, shndx_count * 4)) {
        xol_set_error(xol_error_file_truncated);
        goto fail;
      }
      if (!shndx) {
        shndx = shndx_alloc = static_cast<unsigned char *>(xol_malloc(shndx_count * 4));
        if (!shndx)
          goto fail;
      }
      if (!_xol_read_at(d, pos, shndx, shndx_count * 4))
        goto fail;
    }
  }

  if (!out) {
    out = out_alloc = static_cast<elf_host_sym *>(xol_malloc(count * sizeof(elf_host_sym)));
    if (!out)
      goto fail;
  }
  in_place = symbols_load_in_place(d, info);

  for (size_t i = 0; i < count; i++) {
    // Runs of symbols in ordinary sections are read here, the others by
    // the class's routine.
    if (in_place) {
      i += entsize == 24 ? decode_in_place<24>(ext + i * 24, count - i, &out[i])
                         : decode_in_place<16>(ext + i * 16, count - i, &out[i]);
      if (i == count)
        break;
    }
    const void *xs = i < shndx_count ? shndx + 4 * i : nullptr;
    if (!info->swap_symbol_in(d, ext + (size_t)i * entsize, xs, &out[i])) {
      if (!quiet)
        _xol_error_handler(_("%pB symbol number %lu references nonexistent SHT_SYMTAB_SHNDX "
                             "section"),
                           d, (unsigned long)(first + i));
      xol_set_error(xol_error_bad_value);
      goto fail;
    }
  }
  free(ext_alloc);
  free(shndx_alloc);
  return out;

fail:
  free(out_alloc);
  free(ext_alloc);
  free(shndx_alloc);
  return nullptr;
}

// A window of the symbol table that group signatures are read from while
// a reader makes sections (members of one group after another name
// neighbouring symbols), so that each is not a read of its own.  It holds
// the table's bytes; only the symbols asked for are converted.
constexpr size_t kSignatureWindow = 512;
struct SignatureWindow {
  const xol *owner = nullptr;  // the descriptor being read, or null
  const elf_host_shdr *table = nullptr;
  uint64_t first = 0, count = 0;  // the symbols held
  const unsigned char *bytes = nullptr;  // their bytes: EXT, or where the cache holds the table
  unsigned char ext[kSignatureWindow * 24];
};
SignatureWindow signature_window;

}  // namespace

extern "C" {

elf_host_sym *xol_elf_get_elf_syms(xol *d, elf_host_shdr *h, size_t count, size_t first,
                                   elf_host_sym *host_buf, void *ext_buf,
                                   unsigned char *shndx_buf) {
  return get_elf_syms(d, h, count, first, host_buf, ext_buf, shndx_buf, false);
}

void _xol_elf_read_signatures_for(xol *d) {
  signature_window.owner = d;
  signature_window.table = nullptr;
  signature_window.count = 0;
}

elf_host_sym *_xol_elf_get_signature_sym(xol *d, elf_host_shdr *h, size_t index,
                                         elf_host_sym *dst) {
  SignatureWindow &w = signature_window;
  const elf_class_size_info *info = elf_class_sizes(d);
  const unsigned entsize = info->sym_entry_size;
  // Symbols that may take their section index from an extended-index
  // table are read one by one, with it.
  if (w.owner == d && d && entsize <= 24 && h->entsize == entsize &&
      !elf_private(d)->extended_index_tables) {
    if (w.table != h || index < w.first || index - w.first >= w.count) {
      w.table = nullptr;
      w.count = 0;
      uint64_t nsyms = h->size / entsize;
      // A table the cache holds is the window, all of it.
      const unsigned char *held =
          index < nsyms ? _xol_held_in_place(d, h->offset, nsyms * entsize) : nullptr;
      if (held) {
        w.table = h;
        w.first = 0;
        w.count = nsyms;
        w.bytes = held;
      } else {
        uint64_t n = index < nsyms ? nsyms - index : 0;
        if (n > kSignatureWindow)
          n = kSignatureWindow;
        uint64_t pos = h->offset + static_cast<uint64_t>(index) * entsize;
        // A window that cannot be read leaves the single read below to give
        // the error.
        xol_error_code saved = xol_get_error();
        if (n && pos >= h->offset && _xol_read_at(d, pos, w.ext, n * entsize)) {
          w.table = h;
          w.first = index;
          w.count = n;
          w.bytes = w.ext;
        }
        xol_set_error(saved);
      }
    }
    if (w.table == h && index >= w.first && index - w.first < w.count &&
        info->swap_symbol_in(d, w.bytes + (index - w.first) * entsize, nullptr, dst))
      return dst;
  }
  unsigned char ext[64];
  unsigned char shndx[4];
  if (entsize > sizeof ext)
    return nullptr;
  return get_elf_syms(d, h, 1, index, dst, ext, shndx, false);
}

const char *xol_elf_sym_name(xol *d, elf_host_shdr *h, elf_host_sym *sym, asection *sec) {
  elf_private_data *t = elf_private(d);
  unsigned int shindex = h->link;
  unsigned int offset = sym->name;
  if (sym->name == 0 && ELF_ST_TYPE(sym->info) == STT_SECTION &&
      sym->shndx < t->section_header_count && t->section_headers &&
      t->section_headers[sym->shndx]) {
    shindex = t->file_header.shstrndx;
    offset = t->section_headers[sym->shndx]->name;
  }
  const char *name = xol_elf_string_from_elf_section(d, shindex, offset);
  if (!name)
    return "(null)";
  if (name[0] == '\0' && sec)
    return sec->name;
  return name;
}

elf_host_sym *xol_sym_from_r_symndx(elf_reloc_sym_cache *cache, xol *d, unsigned long index) {
  unsigned slot = index % ELF_RELOC_SYM_CACHE_SIZE;
  if (cache->owner == d && cache->indices[slot] == index)
    return &cache->symbols[slot];
  elf_private_data *t = elf_private(d);
  // An index past the symbol table names no symbol.
  const unsigned entsize = elf_class_sizes(d)->sym_entry_size;
  if (index >= t->symbol_table_header.size / entsize) {
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  // Read into a temporary so that a failure leaves the slot as it was.
  elf_host_sym tmp;
  unsigned char ext[64];
  unsigned char shndx[4];
  if (entsize > sizeof ext)
    return nullptr;
  if (!xol_elf_get_elf_syms(d, &t->symbol_table_header, 1, index, &tmp, ext, shndx))
    return nullptr;
  if (cache->owner != d) {
    cache->owner = d;
    for (auto &i : cache->indices)
      i = ~(uint64_t)0;
  }
  cache->indices[slot] = index;
  cache->symbols[slot] = tmp;
  return &cache->symbols[slot];
}

bool _xol_elf_slurp_version_tables(xol *d, bool default_version) {
  elf_private_data *t = elf_private(d);
  unsigned max_other = 0;
  if (t->verneed_index != 0 && !slurp_verneed(d, &max_other))
    return false;
  if (t->verdef_index != 0) {
    if (!slurp_verdef(d, max_other, default_version))
      return false;
  } else if (default_version) {
    unsigned n = max_other <= 2 ? 3 : max_other + 1;
    elf_host_verdef *defs = static_cast<elf_host_verdef *>(
        xol_zalloc(d, (xol_size_type)n * sizeof(elf_host_verdef)));
    if (!defs)
      return false;
    t->version_definitions = defs;
    t->version_definition_count = n;
  }
  if (default_version) {
    unsigned n = t->version_definition_count;
    elf_host_verdef *def = &t->version_definitions[n - 1];
    def->version = 1;
    def->flags = 0;
    def->index = (uint16_t)n;
    def->aux_count = 1;
    def->owner = d;
    def->node_name = xol_elf_get_dt_soname(d);
    def->next = nullptr;
    elf_host_verdaux *aux = nullptr;
    if (def->node_name)
      aux = static_cast<elf_host_verdaux *>(xol_zalloc(d, sizeof *aux));
    if (!aux) {
      t->version_definitions = nullptr;
      t->version_definition_count = 0;
      return false;
    }
    aux->name = def->node_name;
    def->aux = aux;
  }
  return true;
}

const char *_xol_elf_get_symbol_version_string(xol *d, asymbol *sym, bool base_version,
                                               bool *hidden) {
  elf_private_data *t = elf_private(d);
  if (t->versym_index == 0 || (t->verdef_index == 0 && t->verneed_index == 0))
    return nullptr;
  uint16_t ver = elf_symbol_of(sym)->version;
  if (hidden)
    *hidden = (ver & VERSYM_HIDDEN) != 0;
  unsigned v = ver & VERSYM_VERSION;
  if (v == 0)
    return "";
  if (v == 1 &&
      (t->version_definition_count == 0 || (t->version_definitions &&
                                            t->version_definitions[0].flags == VER_FLG_BASE)))
    return base_version ? "Base" : "";
  if (v <= t->version_definition_count && t->version_definitions) {
    const char *text = t->version_definitions[v - 1].node_name;
    if (!base_version && text && sym->name && std::strcmp(text, sym->name) == 0)
      return "";
    return text;
  }
  const char *result = _("<corrupt>");
  for (elf_host_verneed *vn = t->version_references; vn; vn = vn->next)
    for (elf_host_vernaux *a = vn->aux; a; a = a->next)
      if (a->other == v) {
        result = a->name;
        break;
      }
  return result;
}

bool _xol_elf_is_local_label_name(xol *d, const char *name) {
  if (name[0] == '.' && (name[1] == 'L' || name[1] == '.'))
    return true;
  if (name[0] == '_' && name[1] == '.' && name[2] == 'L' && name[3] == '_')
    return true;
  if (name[0] == 'L' && name[1] >= '0' && name[1] <= '9' && name[2] == '\x01')
    return true;
  return false;
}

long _xol_elf_get_synthetic_symtab(xol *d, long symcount, asymbol **syms, long dynsymcount,
                                   asymbol **dynsyms, asymbol **ret) {
  *ret = nullptr;
  const elf_backend_table *be = elf_backend(d);
  if (!(d->file_flags & (XF_EXECUTABLE | XF_DYNAMIC)) || dynsymcount <= 0 ||
      !be->plt_entry_address)
    return 0;
  const char *relname = be->plt_reloc_section_name;
  if (!relname)
    relname = elf_backend_flag(be, EBF_RELA_PLT_AND_COPIES) ? ".rela.plt" : ".rel.plt";
  asection *relplt = xol_get_section_by_name(d, relname);
  if (!relplt || !relplt->backend_data)
    return 0;
  elf_host_shdr *hdr = &elf_section_private(relplt)->header;
  elf_private_data *t = elf_private(d);
  if (hdr->link != t->dynsym_index || (hdr->type != SHT_REL && hdr->type != SHT_RELA))
    return 0;
  asection *plt = xol_get_section_by_name(d, ".plt");
  if (!plt)
    return 0;
  const elf_class_size_info *info = elf_class_sizes(d);
  if (!info->slurp_reloc_table(d, relplt, dynsyms, true))
    return -1;

  uint64_t count = hdr->entsize ? relplt->size / hdr->entsize : 0;
  xol_reloc_entry *relocs = relplt->relocs;
  if (!relocs)
    count = 0;
  // Room for the records and every name with "@plt", a NUL and an addend.
  uint64_t size = count * sizeof(asymbol);
  const unsigned step = info->relocs_per_external ? info->relocs_per_external : 1;
  for (uint64_t i = 0; i < count; i += step) {
    const xol_reloc_entry *r = &relocs[i];
    size += std::strlen((*r->symbol_slot)->name) + sizeof "@plt";
    if (r->addend != 0)
      size += sizeof "+0x" - 1 + 8 + (info->class_byte == ELFCLASS64 ? 8 : 0);
  }
  asymbol *out = static_cast<asymbol *>(xol_malloc(size ? size : 1));
  if (!out)
    return -1;
  *ret = out;
  char *names = reinterpret_cast<char *>(out + count);
  long made = 0;
  asymbol *s = out;
  for (uint64_t i = 0; i < count; i++) {
    const xol_reloc_entry *r = &relocs[i];
    xol_vma addr = be->plt_entry_address(i, plt, r);
    if (addr == (xol_vma)-1)
      continue;
    const asymbol *src = *r->symbol_slot;
    s->owner = src->owner;
    s->name = src->name;
    s->value = src->value;
    s->flags = src->flags;
    if (!(s->flags & SYF_LOCAL))
      s->flags |= SYF_GLOBAL;
    s->flags |= SYF_SYNTHETIC;
    s->section = plt;
    s->value = addr - plt->vma;
    s->backend_data = nullptr;
    s->name = names;
    size_t len = std::strlen(src->name);
    std::memcpy(names, src->name, len);
    names += len;
    if (r->addend != 0) {
      std::memcpy(names, "+0x", 3);
      names += 3;
      char buf[32];
      xol_sprintf_vma(d, buf, r->addend);
      const char *p = buf;
      while (*p == '0')
        p++;
      len = std::strlen(p);
      std::memcpy(names, p, len);
      names += len;
    }
    std::memcpy(names, "@plt", sizeof "@plt");
    names += sizeof "@plt";
    s++;
    made++;
  }
  return made;
}

bool _xol_elf_is_function_type(unsigned int type) {
  return type == STT_FUNC || type == STT_GNU_IFUNC;
}

xol_size_type _xol_elf_maybe_function_sym(const asymbol *sym, asection *sec,
                                          xol_vma *code_off) {
  if ((sym->flags & (SYF_SECTION_SYM | SYF_FILE | SYF_OBJECT | SYF_THREAD_LOCAL | SYF_RELC |
                     SYF_SRELC)) != 0 ||
      sym->section != sec)
    return 0;
  *code_off = sym->value;
  if (sym->flags & SYF_SYNTHETIC)
    return 1;
  xol_size_type size =
      reinterpret_cast<const elf_symbol_record *>(sym)->internal_elf_sym.size;
  return size ? size : 1;
}

long _xol_elf_filter_global_symbols(xol *d, xol_link_context *info, asymbol **syms,
                                    long count) {
  if (count <= 0) {
    if (syms)
      syms[0] = nullptr;
    return 0;
  }
  long kept = 0;
  for (long i = 0; i < count; i++) {
    asymbol *sym = syms[i];
    if (!sym || !sym->name || !sym_is_global(d, sym))
      continue;
    xol_link_entry *h = xol_link_hash_lookup(info->link_table, sym->name, false, false, false);
    if (h && (h->kind == link_hash_defined || h->kind == link_hash_weak_defined) &&
        !h->linker_defined && !h->script_defined)
      syms[kept++] = sym;
  }
  syms[kept] = nullptr;
  return kept;
}

}  // extern "C"
