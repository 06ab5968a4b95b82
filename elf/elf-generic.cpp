// The four generic ELF targets, which take an ELF file of any machine that
// no specific target claims, their back-end tables and relocation kind.
#include "elf/elf-internal.h"

namespace {

// Defines four ELF vectors, one per class and byte order, on two back-end tables, so that both
// byte orders of a class share one. Relocations read through these tables get a placeholder howto
// that checks no overflow, whatever their type. The link entry points refuse an input that has
// relocations and hand other inputs to the ELF linker's symbol reader.
constexpr xol_reloc_howto unknown_howto() {
  xol_reloc_howto h{};
  h.type = 0;
  h.overflow_policy = OVF_NONE;
  h.name = "UNKNOWN";
  return h;
}
const xol_reloc_howto elf64_unknown_howto = unknown_howto();
const xol_reloc_howto elf32_unknown_howto = unknown_howto();

// Goes through all sections before failing, so the message appears once for each section with
// relocations, and no symbol is added from such a file.
bool generic_link_add_symbols(xol *d, xol_link_context *info, const char *message) {
  bool failed = false;
  for (asection *s = d->first_section; s; s = s->next) {
    if (s->flags & SF_RELOC) {
      // The machine comes from the file's own header, as the generic table holds only EM_NONE.
      _xol_error_handler(message, d, static_cast<int>(elf_file_header(d)->machine));
      xol_set_error(xol_error_wrong_format);
      failed = true;
    }
  }
  if (failed)
    return false;
  return xol_elf_link_add_symbols(d, info);
}

}  // namespace

extern "C" {

bool elf_generic_info_to_howto(xol *d, xol_reloc_entry *reloc, elf_host_rela *rela) {
  // Only the class picks the howto and rela is not read, so a relocation of type 5 still gets
  // howto type 0.
  reloc->howto = elf_class_sizes(d)->arch_bits == 64 ? &elf64_unknown_howto : &elf32_unknown_howto;
  return true;
}

bool elf_generic_info_to_howto_rel(xol *d, xol_reloc_entry *reloc, elf_host_rela *rela) {
  return elf_generic_info_to_howto(d, reloc, rela);
}

bool elf64_generic_link_add_symbols(xol *d, xol_link_context *info) {
  return generic_link_add_symbols(d, info, _("%pB: Relocations in generic ELF (EM: %d)"));
}

bool elf32_generic_link_add_symbols(xol *d, xol_link_context *info) {
  return generic_link_add_symbols(d, info, _("%pB: relocations in generic ELF (EM: %d)"));
}

}  // extern "C"

namespace {

constexpr elf_backend_table generic_table(unsigned bits) {
  elf_backend_table b =
      bits == 64 ? xol_elf_default_backend_table<64>() : xol_elf_default_backend_table<32>();
  b.target_arch = xol_arch_unknown;
  b.target_kind = GENERIC_ELF_DATA;
  // EM_NONE is 0, which set_machine_code in elf-hooks.cpp takes as no code, so asking for
  // alternative 0 fails and leaves the file header alone.
  b.machine_code = EM_NONE;
  b.os_abi = 0;
  // Any address is a multiple of 1, so these sizes impose no page alignment.
  b.max_page_size = b.min_page_size = b.common_page_size = b.relro_page_size = 1;
  b.info_to_howto = elf_generic_info_to_howto;
  b.info_to_howto_rel = elf_generic_info_to_howto_rel;
  b.backend_flag_bits = ELF_GENERIC_BACKEND_FLAGS;
  return b;
}

constexpr elf_vector_overrides generic_overrides() {
  elf_vector_overrides o{};
  o.start_object = xol_elf_make_object;
  o.synthetic_symbols = _xol_elf_get_synthetic_symtab;
  // The generic targets link through the generic linker.
  o.new_link_table = _xol_generic_link_hash_table_create;
  o.link_final = _xol_generic_final_link;
  o.copy_symbol_type = _xol_generic_copy_link_hash_symbol_type;
  o.make_start_stop = xol_generic_define_start_stop;
  return o;
}

}  // namespace

extern "C" {

// Not const: the page-size setters of the core may change a table.
constinit elf_backend_table xol_elf64_generic_backend = generic_table(64);
constinit elf_backend_table xol_elf32_generic_backend = generic_table(32);

// The twins can name each other in constant initialisation because only addresses are taken. A
// page size set through elf64-little also holds for elf64-big, as they share the table.
XOL_API constinit const xol_target elf64_le_vec = xol_make_elf_target<64>(
    "elf64-little", XOL_ENDIAN_LITTLE, 2, &xol_elf64_generic_backend, &elf64_be_vec,
    generic_overrides());
XOL_API constinit const xol_target elf64_be_vec = xol_make_elf_target<64>(
    "elf64-big", XOL_ENDIAN_BIG, 2, &xol_elf64_generic_backend, &elf64_le_vec,
    generic_overrides());
XOL_API constinit const xol_target elf32_le_vec = xol_make_elf_target<32>(
    "elf32-little", XOL_ENDIAN_LITTLE, 2, &xol_elf32_generic_backend, &elf32_be_vec,
    generic_overrides());
XOL_API constinit const xol_target elf32_be_vec = xol_make_elf_target<32>(
    "elf32-big", XOL_ENDIAN_BIG, 2, &xol_elf32_generic_backend, &elf32_le_vec,
    generic_overrides());

}  // extern "C"
