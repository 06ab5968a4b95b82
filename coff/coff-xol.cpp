// Record routines every PE/COFF target shares: file headers (object, image
// and big-object forms), relocation records, the big-object symbol and aux
// records, and the small back-end hooks that do not depend on the processor.
#include <cstring>

#include "coff-internal.h"

namespace {

inline uint64_t g16(xol *d, const unsigned char *p) { return d->target->header_read_u16(p); }
inline uint64_t g32(xol *d, const unsigned char *p) { return d->target->header_read_u32(p); }
inline int64_t g32s(xol *d, const unsigned char *p) { return d->target->header_read_s32(p); }
inline void p16(xol *d, uint64_t v, unsigned char *p) { d->target->header_write_u16(v, p); }
inline void p32(xol *d, uint64_t v, unsigned char *p) { d->target->header_write_u32(v, p); }

const unsigned char bigobj_class_id[16] = {0xc7, 0xa1, 0xba, 0xd1, 0xee, 0xba, 0xa9, 0x4b,
                                           0xaf, 0x20, 0xfa, 0xf6, 0x6a, 0xa4, 0xdc, 0xb8};

void read_coff_filehdr(xol *d, const unsigned char *raw, coff_internal_filehdr *h) {
  h->machine = static_cast<uint16_t>(g16(d, raw));
  h->section_count = static_cast<uint32_t>(g16(d, raw + 2));
  h->time_stamp = static_cast<int64_t>(g32(d, raw + 4));
  h->symtab_pos = static_cast<int64_t>(g32(d, raw + 8));
  h->symbol_count = static_cast<int64_t>(g32(d, raw + 12));
  h->opthdr_size = static_cast<uint16_t>(g16(d, raw + 16));
  h->characteristics = static_cast<uint16_t>(g16(d, raw + 18));
  if (h->symbol_count != 0 && h->symtab_pos == 0) {
    h->symbol_count = 0;
    h->characteristics |= F_LSYMS;
  }
}

}  // namespace

const uint32_t pe_default_dos_stub[16] = {
    0x0eba1f0e, 0xcd09b400, 0x4c01b821, 0x685421cd, 0x70207369, 0x72676f72,
    0x63206d61, 0x6f6e6e61, 0x65622074, 0x6e757220, 0x206e6920, 0x20534f44,
    0x65646f6d, 0x0a0d0d2e, 0x00000024, 0x00000000};

void coff_swap_filehdr_in(xol *d, const void *raw, void *out) {
  read_coff_filehdr(d, static_cast<const unsigned char *>(raw),
                    static_cast<coff_internal_filehdr *>(out));
}

// Images: RAW holds the PE signature and the COFF header.
void coff_image_swap_filehdr_in(xol *d, const void *raw, void *out) {
  coff_internal_filehdr *h = static_cast<coff_internal_filehdr *>(out);
  const unsigned char *p = static_cast<const unsigned char *>(raw);
  h->nt_signature = static_cast<uint32_t>(g32(d, p));
  read_coff_filehdr(d, p + 4, h);
}

static unsigned int write_coff_filehdr(xol *d, void *in, void *rawp) {
  const coff_internal_filehdr *h = static_cast<const coff_internal_filehdr *>(in);
  unsigned char *raw = static_cast<unsigned char *>(rawp);
  p16(d, h->machine, raw);
  p16(d, h->section_count, raw + 2);
  p32(d, static_cast<uint64_t>(h->time_stamp), raw + 4);
  p32(d, static_cast<uint64_t>(h->symtab_pos), raw + 8);
  p32(d, static_cast<uint64_t>(h->symbol_count), raw + 12);
  p16(d, h->opthdr_size, raw + 16);
  p16(d, h->characteristics, raw + 18);
  return 20;
}

unsigned int _xol_pe_only_swap_filehdr_out(xol *d, void *in, void *raw) {
  return write_coff_filehdr(d, in, raw);
}
unsigned int _xol_pex64_only_swap_filehdr_out(xol *d, void *in, void *raw) {
  return write_coff_filehdr(d, in, raw);
}

void coff_bigobj_swap_filehdr_in(xol *d, const void *rawp, void *out) {
  const unsigned char *raw = static_cast<const unsigned char *>(rawp);
  coff_internal_filehdr *h = static_cast<coff_internal_filehdr *>(out);
  h->machine = static_cast<uint16_t>(g16(d, raw + 6));
  h->section_count = static_cast<uint32_t>(g32(d, raw + 44));
  h->time_stamp = static_cast<int64_t>(g32(d, raw + 8));
  h->symtab_pos = static_cast<int64_t>(g32(d, raw + 48));
  h->symbol_count = static_cast<int64_t>(g32(d, raw + 52));
  h->opthdr_size = 0;
  h->characteristics = 0;
  if (g16(d, raw) != 0 || g16(d, raw + 2) != 0xffff || g16(d, raw + 4) != 2 ||
      memcmp(raw + 12, bigobj_class_id, 16) != 0)
    h->opthdr_size = 0xffff;
}

unsigned int coff_bigobj_swap_filehdr_out(xol *d, void *in, void *rawp) {
  const coff_internal_filehdr *h = static_cast<const coff_internal_filehdr *>(in);
  unsigned char *raw = static_cast<unsigned char *>(rawp);
  memset(raw, 0, 56);
  p16(d, 0, raw);
  p16(d, 0xffff, raw + 2);
  p16(d, 2, raw + 4);
  memcpy(raw + 12, bigobj_class_id, 16);
  p16(d, h->machine, raw + 6);
  p32(d, h->section_count, raw + 44);
  p32(d, static_cast<uint64_t>(h->time_stamp), raw + 8);
  p32(d, static_cast<uint64_t>(h->symtab_pos), raw + 48);
  p32(d, static_cast<uint64_t>(h->symbol_count), raw + 52);
  return 56;
}

void coff_bigobj_swap_sym_in(xol *d, const void *rawp, void *out) {
  const unsigned char *raw = static_cast<const unsigned char *>(rawp);
  internal_syment *s = static_cast<internal_syment *>(out);
  memset(&s->name, 0, sizeof s->name);
  if (raw[0] != 0)
    memcpy(s->name.inline_name, raw, 8);
  else
    s->name.words[1] = g32(d, raw + 4);
  s->value = g32(d, raw + 8);
  s->section_number = static_cast<int32_t>(g32s(d, raw + 12));
  s->type = static_cast<uint16_t>(g16(d, raw + 16));
  s->storage_class = raw[18];
  s->aux_count = raw[19];
  s->flags = 0;
}

unsigned int coff_bigobj_swap_sym_out(xol *d, void *in, void *rawp) {
  const internal_syment *s = static_cast<const internal_syment *>(in);
  unsigned char *raw = static_cast<unsigned char *>(rawp);
  if (s->name.words[0] != 0) {
    memcpy(raw, s->name.inline_name, 8);
  } else {
    p32(d, 0, raw);
    p32(d, s->name.words[1], raw + 4);
  }
  p32(d, s->value, raw + 8);
  p32(d, static_cast<uint32_t>(s->section_number), raw + 12);
  p16(d, s->type, raw + 16);
  raw[18] = s->storage_class;
  raw[19] = s->aux_count;
  return 20;
}

void coff_bigobj_swap_aux_in(xol *d, const void *rawp, int type, int sclass, int index,
                             int count, void *out) {
  const unsigned char *raw = static_cast<const unsigned char *>(rawp);
  internal_aux_entry *a = static_cast<internal_aux_entry *>(out);
  memset(a, 0, sizeof *a);
  switch (sclass) {
    case C_FILE:
      // Longer names are taken from all the records by the table reader.
      memcpy(a->file.text.name, raw, 20);
      break;
    case C_STAT:
    case C_LEAFSTAT:
    case C_HIDDEN:
      if (type == 0) {
        a->section.length = g32(d, raw);
        a->section.reloc_count = static_cast<uint16_t>(g16(d, raw + 4));
        a->section.line_count = static_cast<uint16_t>(g16(d, raw + 6));
        a->section.checksum = g32(d, raw + 8);
        a->section.associated = static_cast<uint16_t>(g16(d, raw + 12));
        a->section.selection = raw[14];
      }
      break;
    default:
      a->symbol.tag_index = g32(d, raw);
      break;
  }
  (void)index;
  (void)count;
}

unsigned int coff_bigobj_swap_aux_out(xol *d, void *in, int type, int sclass, int, int,
                                      void *rawp) {
  const internal_aux_entry *a = static_cast<const internal_aux_entry *>(in);
  unsigned char *raw = static_cast<unsigned char *>(rawp);
  memset(raw, 0, 20);
  switch (sclass) {
    case C_FILE:
      memcpy(raw, a->file.text.name, 20);
      break;
    case C_STAT:
    case C_LEAFSTAT:
    case C_HIDDEN:
      if (type == 0) {
        p32(d, a->section.length, raw);
        p16(d, a->section.reloc_count, raw + 4);
        p16(d, a->section.line_count, raw + 6);
        p32(d, a->section.checksum, raw + 8);
        p16(d, a->section.associated, raw + 12);
        raw[14] = a->section.selection;
        break;
      }
      [[fallthrough]];
    default:
      p32(d, a->symbol.tag_index, raw);
      p32(d, 1, raw + 4);
      break;
  }
  return 20;
}

void coff_swap_reloc_in(xol *d, const void *rawp, void *out) {
  const unsigned char *raw = static_cast<const unsigned char *>(rawp);
  coff_internal_reloc *r = static_cast<coff_internal_reloc *>(out);
  r->address = g32(d, raw);
  r->symbol_index = g32s(d, raw + 4);
  r->type = static_cast<uint16_t>(g16(d, raw + 8));
}

unsigned int coff_swap_reloc_out(xol *d, void *in, void *rawp) {
  const coff_internal_reloc *r = static_cast<const coff_internal_reloc *>(in);
  unsigned char *raw = static_cast<unsigned char *>(rawp);
  p32(d, r->address, raw);
  p32(d, static_cast<uint64_t>(r->symbol_index), raw + 4);
  p16(d, r->type, raw + 8);
  return 10;
}

bool symname_in_debug_hook(xol *, internal_syment *) { return false; }

bool coff_print_aux(xol *, FILE *, coff_symtab_entry *, coff_symtab_entry *sym,
                    coff_symtab_entry *aux, unsigned int) {
  XOL_ASSERT(sym->is_symbol);
  XOL_ASSERT(!aux->is_symbol);
  return false;
}

bool coff_link_output_has_begun(xol *d) { return d->output_begun; }

// The 16-bit relaxation entries: no x86 COFF target relaxes, so reaching
// either is an internal fault.
int dummy_reloc16_estimate(void) { _xol_abort("coffcode", 5219, "dummy_reloc16_estimate"); }

void dummy_reloc16_extra_cases(void) {
  _xol_abort("coffcode", 5240, "dummy_reloc16_extra_cases");
}

bool xol_coff_set_long_section_names_allowed(xol *d, int enable) {
  *coff_backend(d)->long_section_names = static_cast<uint32_t>(enable);
  return true;
}

coff_symbol_kind coff_classify_symbol(xol *d, internal_syment *s) {
  switch (s->storage_class) {
    case C_EXT:
    case C_SYSTEM:
    case C_NT_WEAK:
    case C_WEAKEXT:
      if (s->section_number != 0)
        return COFF_KIND_GLOBAL;
      return s->value ? COFF_KIND_COMMON : COFF_KIND_UNDEFINED;
    case C_STAT:
      return COFF_KIND_LOCAL;
    case C_SECTION:
      s->value = 0;
      return s->section_number == 0 ? COFF_KIND_UNDEFINED : COFF_KIND_PE_SECTION;
    default:
      if (s->section_number == 0) {
        char buf[9];
        const char *name = _xol_coff_internal_syment_name(d, s, buf);
        _xol_error_handler(_("warning: %pB: local symbol `%s' has no section"), d,
                           name ? name : "");
      }
      return COFF_KIND_LOCAL;
  }
}
