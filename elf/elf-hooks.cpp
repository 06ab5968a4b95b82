// The answers the core asks of ELF descriptors and targets: class size,
// address sign extension, small-data settings, machine codes, page sizes,
// extra segments, the compression mark of a section and the function
// symbol of line lookup.  Every ELF back-end table points here.
#include <cstring>

#include "elf/elf-internal.h"
#include "elf/elf-write.h"

namespace {

// Answers the core's questions about ELF through one table of function pointers. Questions about a
// target read its back-end table, while those about a descriptor or section read the ELF data
// attached to it. The setters write to the same places, and new segments join the segment map of
// the output.
const elf_backend_table *backend_of(const xol_target *t) {
  return static_cast<const elf_backend_table *>(t->backend_table);
}

int class_bits(const xol_target *t) {
  const elf_backend_table *be = backend_of(t);
  return be->class_size_info != nullptr ? be->class_size_info->arch_bits : 0;
}

bool sign_extends_vma(const xol_target *t) {
  return elf_backend_flag(backend_of(t), EBF_SIGN_EXTEND_VMA);
}

// The ELF data of an object descriptor, or null.
elf_private_data *object_data(xol *d) {
  // elf_private casts backend_data without a check, so the format and the pointer are tested
  // first.
  if (d->format != xol_object || d->backend_data == nullptr)
    return nullptr;
  return elf_private(d);
}

// Returns the address of the field itself, so the caller can both read and set it; null means
// there is no ELF object data.
uint32_t *gp_size_field(xol *d) {
  elf_private_data *td = object_data(d);
  return td != nullptr ? &td->gp_area_size : nullptr;
}

uint64_t *gp_value_field(xol *d) {
  elf_private_data *td = object_data(d);
  return td != nullptr ? &td->gp_value : nullptr;
}

bool set_machine_code(xol *d, int alternative) {
  if (d->backend_data == nullptr)
    return false;
  const elf_backend_table *be = elf_backend(d);
  uint32_t code;
  switch (alternative) {
    case 0:
      code = be->machine_code;
      break;
    case 1:
      code = be->alt_machine_code_1;
      break;
    case 2:
      code = be->alt_machine_code_2;
      break;
    default:
      return false;
  }
  // A zero code means the table has no such alternative. The header is written only after this
  // test, so a refused request changes nothing.
  if (code == 0)
    return false;
  elf_file_header(d)->machine = static_cast<uint16_t>(code);
  return true;
}

xol_vma page_size(const xol_target *t, xol_page_size_kind kind) {
  const elf_backend_table *be = backend_of(t);
  switch (kind) {
    case XOL_MAX_PAGE_SIZE:
      return be->max_page_size;
    case XOL_COMMON_PAGE_SIZE:
      return be->common_page_size;
    case XOL_RELRO_PAGE_SIZE:
      return be->relro_page_size;
  }
  return 0;
}

// The back-end tables are writable data shared by every descriptor of
// their targets.
void set_page_size(const xol_target *t, xol_page_size_kind kind, xol_vma size) {
  // The cast is valid only while the tables are defined non-const; writing to a const one would be
  // undefined. Any kind but common and maximum sets the relro size.
  elf_backend_table *be = const_cast<elf_backend_table *>(backend_of(t));
  if (kind == XOL_COMMON_PAGE_SIZE)
    be->common_page_size = size;
  else if (kind == XOL_MAX_PAGE_SIZE)
    be->max_page_size = size;
  else
    be->relro_page_size = size;
}

// The segment map belongs to the ELF output data of a descriptor being
// written.
bool record_phdr(xol *d, unsigned long type, bool flags_valid, uint32_t flags, bool at_valid,
                 xol_vma at, bool includes_filehdr, bool includes_phdrs, unsigned int count,
                 asection **secs) {
  elf_private_data *td = elf_private(d);
  if (td == nullptr || td->output_part == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  // The record's size already covers one section pointer, so 3 sections add room for 2 more. The
  // test keeps a count of 0 from wrapping around in the unsigned subtraction.
  size_t amt = sizeof(elf_segment_record) + (count > 0 ? count - 1 : 0) * sizeof(asection *);
  // Zeroed memory leaves the next link null, which the walk below relies on to find the end.
  auto *m = static_cast<elf_segment_record *>(xol_zalloc(d, amt));
  if (m == nullptr)
    return false;
  m->p_type = type;
  m->p_flags = flags;
  // Scales the address to octets: 0x100 becomes 0x200 where a byte has two octets.
  m->p_paddr = at * xol_octets_per_byte(d, nullptr);
  m->p_flags_valid = flags_valid;
  m->p_paddr_valid = at_valid;
  m->includes_filehdr = includes_filehdr;
  m->includes_phdrs = includes_phdrs;
  m->count = count;
  if (count > 0)
    memcpy(m->sections, secs, count * sizeof(asection *));

  // Walking the links rather than the records lets an empty map need no special case, and keeps
  // segments in the order they were recorded.
  elf_segment_record **pm = &td->output_part->segment_map;
  while (*pm != nullptr)
    pm = &(*pm)->next;
  *pm = m;
  return true;
}

bool section_compressed(const asection *sec) {
  const elf_private_section_data *esd = elf_section_private(sec);
  return esd != nullptr && (esd->header.flags & SHF_COMPRESSED) != 0;
}

// Touches only the one flag: clearing it turns 0x802 into 0x2. A section without ELF data is
// silently left alone.
void mark_section_compressed(asection *sec, bool compressed) {
  elf_private_section_data *esd = elf_section_private(sec);
  if (esd == nullptr)
    return;
  if (compressed)
    esd->header.flags |= SHF_COMPRESSED;
  else
    esd->header.flags &= ~static_cast<uint64_t>(SHF_COMPRESSED);
}

}  // namespace

// The entries are positional, so their order must match the members of xol_elf_hooks.
extern "C" const xol_elf_hooks _xol_elf_core_hooks = {
    class_bits,      sign_extends_vma, gp_size_field,      gp_value_field,
    set_machine_code, page_size,       set_page_size,      record_phdr,
    section_compressed, mark_section_compressed, _xol_elf_find_function,
    _xol_elf_convert_gnu_property_size, _xol_elf_convert_gnu_properties,
};
