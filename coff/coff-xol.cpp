// Record routines every PE/COFF target shares: file headers (object, image
// and big-object forms), relocation records, the big-object symbol and aux
// records, and the small back-end hooks that do not depend on the processor.
#include <cstring>

#include "coff-internal.h"

namespace {

// The descriptor argument is ignored; these helpers give the record routines below one call shape
// and widen what they read to 64 bits.
inline uint64_t g16(xol *, const unsigned char *p) { return coff_get16(p); }
inline uint64_t g32(xol *, const unsigned char *p) { return coff_get32(p); }
// Section numbers and symbol indexes go through this signed read, so a stored 0xffffffff arrives
// as -1 and not as 4294967295.
inline int64_t g32s(xol *, const unsigned char *p) { return coff_get32s(p); }
inline void p16(xol *, uint64_t v, unsigned char *p) { coff_put16(v, p); }
inline void p32(xol *, uint64_t v, unsigned char *p) { coff_put32(v, p); }

// Compared and copied as 16 raw bytes by the big-object header routines, so byte order plays no
// part.
const unsigned char bigobj_class_id[16] = {0xc7, 0xa1, 0xba, 0xd1, 0xee, 0xba, 0xa9, 0x4b,
                                           0xaf, 0x20, 0xfa, 0xf6, 0x6a, 0xa4, 0xdc, 0xb8};

// Decodes the 20-byte header common to objects and images. nt_signature is left alone here; the
// image entry point sets it before calling.
void read_coff_filehdr(xol *d, const unsigned char *raw, coff_internal_filehdr *h) {
  h->machine = static_cast<uint16_t>(g16(d, raw));
  h->section_count = static_cast<uint32_t>(g16(d, raw + 2));
  h->time_stamp = static_cast<int64_t>(g32(d, raw + 4));
  h->symtab_pos = static_cast<int64_t>(g32(d, raw + 8));
  h->symbol_count = static_cast<int64_t>(g32(d, raw + 12));
  h->opthdr_size = static_cast<uint16_t>(g16(d, raw + 16));
  h->characteristics = static_cast<uint16_t>(g16(d, raw + 18));
  // A count without a table position cannot be followed: a count of 12 at position 0 would make
  // readers take the file's own header for symbols. The count is dropped and F_LSYMS is set in the
  // in-memory flags.
  if (h->symbol_count != 0 && h->symtab_pos == 0) {
    h->symbol_count = 0;
    h->characteristics |= F_LSYMS;
  }
}

}  // namespace

// pe_mkobject copies sizeof pd->dos_stub bytes from here, so this array and that field must keep
// matching sizes.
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
  // The signature takes the first four bytes, hence the COFF header is decoded from p + 4.
  coff_internal_filehdr *h = static_cast<coff_internal_filehdr *>(out);
  const unsigned char *p = static_cast<const unsigned char *>(raw);
  h->nt_signature = static_cast<uint32_t>(g32(d, p));
  read_coff_filehdr(d, p + 4, h);
}

// Exact inverse of read_coff_filehdr's field layout. This form has 16 bits for the section count,
// where the big-object header has 32. The return value is the number of bytes written.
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

// Two entry points share one body because the COFF file header has the same layout for 32-bit and
// 64-bit images; the difference lies in the optional header.
unsigned int _xol_pe_only_swap_filehdr_out(xol *d, void *in, void *raw) {
  return write_coff_filehdr(d, in, raw);
}
unsigned int _xol_pex64_only_swap_filehdr_out(xol *d, void *in, void *raw) {
  return write_coff_filehdr(d, in, raw);
}

namespace {

// The big-object records as they lie in the file.
struct bigobj_file_header {
  // Byte arrays have no alignment needs, so the compiler adds no padding and the struct can be
  // laid over a raw buffer at any address. The assertion below pins the total at 56 bytes.
  unsigned char signature1[2], signature2[2], version[2], machine[2], time_stamp[4],
      class_id[16], data_size[4], flags[4], metadata_size[4], metadata_pos[4],
      section_count[4], symtab_pos[4], symbol_count[4];
};
static_assert(sizeof(bigobj_file_header) == 56);

// The section number is four bytes wide here, which makes the record 20 bytes instead of 18.
// each_section_and_aux in coffcode.h reads offsets 12, 18 and 19 of this layout directly, so a
// change here must be matched there.
struct bigobj_symbol_entry {
  unsigned char name[8], value[4], section_number[4], type[2], storage_class, aux_count;
};
static_assert(sizeof(bigobj_symbol_entry) == 20);

// Three views of the same 20 bytes. Nothing in the record says which applies: the storage class
// and type of the symbol before it decide.
union bigobj_aux_entry {
  struct {
    unsigned char name[20];
  } file;
  struct {
    unsigned char length[4], reloc_count[2], line_count[2], checksum[4], associated[2],
        selection, reserved, associated_high[2], padding[2];
  } section;
  struct {
    unsigned char tag_index[4], search_type[4], unused[12];
  } symbol;
};
static_assert(sizeof(bigobj_aux_entry) == 20);

}  // namespace

void coff_bigobj_swap_filehdr_in(xol *d, const void *rawp, void *out) {
  const bigobj_file_header *raw = static_cast<const bigobj_file_header *>(rawp);
  coff_internal_filehdr *h = static_cast<coff_internal_filehdr *>(out);
  h->machine = static_cast<uint16_t>(g16(d, raw->machine));
  h->section_count = static_cast<uint32_t>(g32(d, raw->section_count));
  h->time_stamp = static_cast<int64_t>(g32(d, raw->time_stamp));
  h->symtab_pos = static_cast<int64_t>(g32(d, raw->symtab_pos));
  h->symbol_count = static_cast<int64_t>(g32(d, raw->symbol_count));
  // A big-object header has neither field, and zero tells later steps that no optional header
  // follows.
  h->opthdr_size = 0;
  h->characteristics = 0;
  // The routine returns nothing, so a wrong signature, version or class id is signalled through
  // opthdr_size: 0xffff marks a mismatch, 0 a genuine big object.
  if (g16(d, raw->signature1) != 0 || g16(d, raw->signature2) != 0xffff ||
      g16(d, raw->version) != 2 || memcmp(raw->class_id, bigobj_class_id, 16) != 0)
    h->opthdr_size = 0xffff;
}

unsigned int coff_bigobj_swap_filehdr_out(xol *d, void *in, void *rawp) {
  const coff_internal_filehdr *h = static_cast<const coff_internal_filehdr *>(in);
  bigobj_file_header *raw = static_cast<bigobj_file_header *>(rawp);
  // Clearing first gives the data size, flags and metadata fields, which are not assigned below, a
  // defined value of zero.
  memset(raw, 0, sizeof *raw);
  p16(d, 0, raw->signature1);
  p16(d, 0xffff, raw->signature2);
  p16(d, 2, raw->version);
  memcpy(raw->class_id, bigobj_class_id, 16);
  p16(d, h->machine, raw->machine);
  p32(d, h->section_count, raw->section_count);
  p32(d, static_cast<uint64_t>(h->time_stamp), raw->time_stamp);
  p32(d, static_cast<uint64_t>(h->symtab_pos), raw->symtab_pos);
  p32(d, static_cast<uint64_t>(h->symbol_count), raw->symbol_count);
  return sizeof *raw;
}

void coff_bigobj_swap_sym_in(xol *d, const void *rawp, void *out) {
  const bigobj_symbol_entry *raw = static_cast<const bigobj_symbol_entry *>(rawp);
  internal_syment *s = static_cast<internal_syment *>(out);
  // The whole name is cleared so that words[0] stays 0 for a long name; the writer relies on that
  // to tell the two forms apart.
  memset(&s->name, 0, sizeof s->name);
  // A nonzero first byte means up to eight characters held in the record. Otherwise bytes 4 to 7
  // are a string-table offset: 00 00 00 00 10 00 00 00 gives words[1] = 16.
  if (raw->name[0] != 0)
    memcpy(s->name.inline_name, raw->name, 8);
  else
    s->name.words[1] = g32(d, raw->name + 4);
  s->value = g32(d, raw->value);
  // Signed, because negative section numbers are special markers, such as -2 for debugging
  // symbols.
  s->section_number = static_cast<int32_t>(g32s(d, raw->section_number));
  s->type = static_cast<uint16_t>(g16(d, raw->type));
  s->storage_class = raw->storage_class;
  s->aux_count = raw->aux_count;
  s->flags = 0;
}

unsigned int coff_bigobj_swap_sym_out(xol *d, void *in, void *rawp) {
  const internal_syment *s = static_cast<const internal_syment *>(in);
  bigobj_symbol_entry *raw = static_cast<bigobj_symbol_entry *>(rawp);
  // Tests the whole first word, matching how the reader leaves it at zero for names kept in the
  // string table.
  if (s->name.words[0] != 0) {
    memcpy(raw->name, s->name.inline_name, 8);
  } else {
    p32(d, 0, raw->name);
    p32(d, s->name.words[1], raw->name + 4);
  }
  p32(d, s->value, raw->value);
  p32(d, static_cast<uint32_t>(s->section_number), raw->section_number);
  p16(d, s->type, raw->type);
  raw->storage_class = s->storage_class;
  raw->aux_count = s->aux_count;
  return sizeof *raw;
}

void coff_bigobj_swap_aux_in(xol *d, const void *rawp, int type, int sclass, int index,
                             int count, void *out) {
  const bigobj_aux_entry *raw = static_cast<const bigobj_aux_entry *>(rawp);
  internal_aux_entry *a = static_cast<internal_aux_entry *>(out);
  // Whatever the chosen view does not fill reads as zero, so callers can look at a field without
  // checking which case ran.
  memset(a, 0, sizeof *a);
  switch (sclass) {
    case C_FILE:
      // Longer names are taken from all the records by the table reader.
      memcpy(a->file.text.name, raw->file.name, 20);
      break;
    case C_STAT:
    case C_LEAFSTAT:
    case C_HIDDEN:
      // Just an untyped static symbol is followed by a section record; its length, counts,
      // checksum and COMDAT selection are decoded here.
      if (type == 0) {
        a->section.length = g32(d, raw->section.length);
        a->section.reloc_count = static_cast<uint16_t>(g16(d, raw->section.reloc_count));
        a->section.line_count = static_cast<uint16_t>(g16(d, raw->section.line_count));
        a->section.checksum = g32(d, raw->section.checksum);
        a->section.associated = static_cast<uint16_t>(g16(d, raw->section.associated));
        a->section.selection = raw->section.selection;
      }
      break;
    default:
      a->symbol.tag_index = g32(d, raw->symbol.tag_index);
      break;
  }
  (void)index;
  (void)count;
}

unsigned int coff_bigobj_swap_aux_out(xol *d, void *in, int type, int sclass, int, int,
                                      void *rawp) {
  const internal_aux_entry *a = static_cast<const internal_aux_entry *>(in);
  bigobj_aux_entry *raw = static_cast<bigobj_aux_entry *>(rawp);
  // Reserved, padding and unused bytes go out as zero instead of whatever the buffer held.
  memset(raw, 0, sizeof *raw);
  switch (sclass) {
    case C_FILE:
      memcpy(raw->file.name, a->file.text.name, 20);
      break;
    case C_STAT:
    case C_LEAFSTAT:
    case C_HIDDEN:
      if (type == 0) {
        p32(d, a->section.length, raw->section.length);
        p16(d, a->section.reloc_count, raw->section.reloc_count);
        p16(d, a->section.line_count, raw->section.line_count);
        p32(d, a->section.checksum, raw->section.checksum);
        p16(d, a->section.associated, raw->section.associated);
        raw->section.selection = a->section.selection;
        break;
      }
      // A static symbol that has a type carries no section data, so its record is written in the
      // symbol form below.
      [[fallthrough]];
    default:
      p32(d, a->symbol.tag_index, raw->symbol.tag_index);
      // The reader does not keep the search type, so there is nothing to write back and the
      // constant 1 is supplied.
      p32(d, 1, raw->symbol.search_type);
      break;
  }
  return sizeof *raw;
}

// Used for section relocations and also for the leading count record that coff_set_alignment_hook
// reads. The index is read signed so that -1, which stands for no symbol, survives;
// coff_canonicalize_reloc tests for it.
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
  // Ten bytes are written: four of address, four of index and two of type, with no padding between
  // records.
  return 10;
}

bool symname_in_debug_hook(xol *, internal_syment *) { return false; }

// Checks that SYM and AUX are what they claim to be, prints nothing itself and returns false.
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

// Writes through the pointer in the back-end table, so the setting belongs to the target and not
// to D alone: other open files with the same back end see it too.
bool xol_coff_set_long_section_names_allowed(xol *d, int enable) {
  *coff_backend(d)->long_section_names = static_cast<uint32_t>(enable);
  return true;
}

void coff_warn_sectionless_local(xol *d, internal_syment *s) {
  // Room for an eight-character inline name, which has no terminator in the record, plus the final
  // zero.
  char buf[9];
  const char *name = _xol_coff_internal_syment_name(d, s, buf);
  // A name that cannot be found comes back null, and an empty string takes its place because the
  // message formats it with %s.
  _xol_error_handler(_("warning: %pB: local symbol `%s' has no section"), d, name ? name : "");
}
