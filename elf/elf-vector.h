// The ELF target-vector builder: included from elf-internal.h.
//
//   extern "C" const xol_target my_vec =
//       xol_make_elf_target<64>("elf64-mine", XOL_ENDIAN_LITTLE, 1, &my_backend,
//                               nullptr, my_overrides);
//
#pragma once

// The writing and copying operations that the vectors hold.
XOL_BEGIN_DECLS
bool _xol_elf_write_object_contents(xol *d);
// Runs the object writer unchanged. A core differs in its layout: the format alone sends
// compute_positions through the segment map, and the file type becomes ET_CORE when neither
// XF_EXECUTABLE nor XF_DYNAMIC is set.
bool _xol_elf_write_corefile_contents(xol *d);
// The first call fixes the layout of the whole output, even with a count of 0, so section sizes
// and flags must be final by then. Bytes of a placed section go straight to the file; those of a
// section compressed at close are gathered in memory, and a write past the header's size fails.
bool _xol_elf_set_section_contents(xol *d, asection *sec, const void *data,
                                   xol_file_ptr offset, xol_size_type count);
// The size of the program headers is worked out once, while the stored value is still all ones,
// and then kept, so segments mapped later are not counted. Three mapped segments in a 64-bit file
// give 64 + 3 * 56 = 232.
int _xol_elf_sizeof_headers(xol *d, xol_link_context *info);
bool _xol_elf_copy_private_xol_data(xol *in, xol *out);
bool _xol_elf_init_private_section_data(xol *in, asection *isec, xol *out, asection *osec,
                                        xol_link_context *info);
bool _xol_elf_copy_private_section_data(xol *in, asection *isec, xol *out, asection *osec);
bool _xol_elf_copy_private_header_data(xol *in, xol *out);
bool _xol_elf_copy_private_symbol_data(xol *in, asymbol *isym, xol *out, asymbol *osym);
bool _xol_elf_copy_special_section_fields(const xol *in, xol *out, const elf_host_shdr *ihdr,
                                          elf_host_shdr *ohdr);
bool _xol_elf_make_section_from_phdr(xol *d, elf_host_phdr *phdr, int index, const char *stem);
// Creates the section-name string table if there is none yet. This has to come before the pass
// that builds the section headers, because that pass adds each name to the table.
bool _xol_elf_init_file_header(xol *d, xol_link_context *info);
// Runs after the file positions are assigned, since it reads the program headers. It acts only on
// a position-independent executable being linked: a lowest PT_LOAD address of 0x400000 makes the
// type ET_EXEC, while 0 leaves it alone.
bool _xol_elf_modify_headers(xol *d, xol_link_context *info);
// Fills in the OS ABI byte and refuses GNU-only symbols or sections under an ABI that lacks them.
// It may change only the file header: by the time the object writer calls it, the section headers
// may already be in the file.
bool _xol_elf_final_write_processing(xol *d);
bool _xol_elf_merge_object_attributes(xol *in, xol_link_context *info);
XOL_END_DECLS

template <unsigned Bits>
constexpr xol_target xol_make_elf_target(const char *name, xol_endian order, uint8_t rank,
                                         const elf_backend_table *backend,
                                         const xol_target *twin,
                                         const elf_vector_overrides &ov) {
  // The choices below only ask whether Bits is 64, so without this check any other value would
  // quietly get the 32-bit operations.
  static_assert(Bits == 32 || Bits == 64, "ELF class is 32 or 64");
  // Slots that get no assignment below keep what this call puts there. That includes the overrides
  // under a plain if without an else, when the back end leaves them null.
  xol_target t = xol_internal::stub_target(name, xol_target_elf_flavour, order, order,
                                           ov.allowed_file_flags, ov.allowed_section_flags,
                                           ov.leading_char, '/', 15, rank);

  t.recognise_object = Bits == 64 ? xol_elf64_object_p : xol_elf32_object_p;
  t.recognise_archive = xol_generic_archive_p;
  // A null member of the overrides means that the back end has no operation of its own, and the
  // ELF default is used.
  t.start_object = ov.start_object ? ov.start_object : xol_elf_make_object;
  t.recognise_core = Bits == 64 ? xol_elf64_core_file_p : xol_elf32_core_file_p;
  t.start_core = xol_elf_mkcorefile;
  t.core_command =
      Bits == 64 ? xol_elf64_core_file_failing_command : xol_elf32_core_file_failing_command;
  t.core_signal =
      Bits == 64 ? xol_elf64_core_file_failing_signal : xol_elf32_core_file_failing_signal;
  t.core_matches_program = Bits == 64 ? xol_elf64_core_file_matches_executable_p
                                      : xol_elf32_core_file_matches_executable_p;
  t.core_pid = Bits == 64 ? xol_elf64_core_file_pid : xol_elf32_core_file_pid;
  t.start_archive = _xol_generic_mkarchive;
  t.write_archive = _xol_write_archive_contents;

  t.close_cleanup = _xol_elf_close_and_cleanup;
  t.release_cached_info = _xol_free_cached_info;
  t.section_created = _xol_elf_new_section_hook;

  t.merge_file_private =
      ov.merge_file_private ? ov.merge_file_private : _xol_elf_merge_object_attributes;
  // There is no ELF default here, so a null override leaves the slot as stub_target set it.
  if (ov.set_file_private_flags)
    t.set_file_private_flags = ov.set_file_private_flags;
  t.print_file_private =
      ov.print_file_private ? ov.print_file_private : _xol_elf_print_private_xol_data;

  // Archives of ELF objects.
  t.read_armap = xol_slurp_armap;
  t.read_long_names = _xol_slurp_extended_name_table;
  t.build_long_names = _xol_archive_coff_construct_extended_name_table;
  t.shorten_member_name = xol_dont_truncate_arname;
  t.emit_armap = _xol_coff_write_armap;
  t.read_member_header = _xol_generic_read_ar_hdr;
  t.write_member_header = _xol_generic_write_ar_hdr;
  t.next_member = xol_generic_openr_next_archived_file;
  t.member_at_index = _xol_generic_get_elt_at_index;
  t.stat_member = xol_generic_stat_arch_elt;
  t.refresh_armap_time = _xol_bool_xol_true;

  // Symbols.
  t.symtab_size = _xol_elf_get_symtab_upper_bound;
  t.read_symtab = _xol_elf_canonicalize_symtab;
  t.new_symbol = _xol_elf_make_empty_symbol;
  t.print_one_symbol = xol_elf_print_symbol;
  t.symbol_summary = _xol_elf_get_symbol_info;
  t.symbol_version_text = _xol_elf_get_symbol_version_string;
  t.local_label_name_test =
      ov.local_label_name_test ? ov.local_label_name_test : _xol_elf_is_local_label_name;
  t.line_numbers = _xol_elf_get_lineno;
  t.nearest_line = _xol_elf_find_nearest_line;
  t.symbol_line = _xol_elf_find_line;
  t.inliner_info = _xol_elf_find_inliner_info;
  t.read_minisyms = _xol_generic_read_minisymbols;
  t.minisym_to_symbol = _xol_generic_minisymbol_to_symbol;

  // Relocations.
  t.reloc_array_size = _xol_elf_get_reloc_upper_bound;
  t.read_relocs = _xol_elf_canonicalize_reloc;
  t.store_relocs = _xol_generic_set_reloc;
  t.howto_by_code = ov.howto_by_code ? ov.howto_by_code : xol_default_reloc_type_lookup;
  t.howto_by_name = ov.howto_by_name ? ov.howto_by_name : _xol_norelocs_xol_reloc_name_lookup;

  t.set_machine = _xol_elf_set_arch_mach;

  // Writing and copying.
  t.write_object = _xol_elf_write_object_contents;
  t.write_core = _xol_elf_write_corefile_contents;
  t.write_section_contents = _xol_elf_set_section_contents;
  t.header_size = _xol_elf_sizeof_headers;
  t.copy_file_private = _xol_elf_copy_private_xol_data;
  t.init_section_private = _xol_elf_init_private_section_data;
  t.copy_section_private = _xol_elf_copy_private_section_data;
  t.copy_symbol_private = _xol_elf_copy_private_symbol_data;
  t.copy_header_private = _xol_elf_copy_private_header_data;

  // Linking (a back end may give its own operation for some).
  t.relocated_contents = xol_generic_get_relocated_section_contents;
  t.relax = ov.relax ? ov.relax : xol_generic_relax_section;
  t.link_symbols_only = _xol_generic_link_just_syms;
  t.split_for_link = _xol_generic_link_split_section;
  t.match_section_flags = xol_elf_lookup_section_flags;
  t.merge_mergeable = _xol_elf_merge_sections;
  t.drop_group = xol_generic_discard_group;
  t.handle_duplicate_section = _xol_elf_section_already_linked;
  t.hide_link_symbol = _xol_elf_link_hide_symbol;
  // This default and the two after it are replaced further down when the back end gives its own,
  // so those tests must stay below these assignments.
  t.collect_garbage = xol_elf_gc_sections;
  t.check_link_relocs = _xol_elf_link_check_relocs;
  t.allocate_common = xol_generic_define_common_symbol;
  if (ov.new_link_table)
    t.new_link_table = ov.new_link_table;
  if (ov.add_link_symbols)
    t.add_link_symbols = ov.add_link_symbols;
  else
    t.add_link_symbols =
        Bits == 64 ? elf64_generic_link_add_symbols : elf32_generic_link_add_symbols;
  if (ov.copy_symbol_type)
    t.copy_symbol_type = ov.copy_symbol_type;
  if (ov.link_final)
    t.link_final = ov.link_final;
  if (ov.collect_garbage)
    t.collect_garbage = ov.collect_garbage;
  if (ov.check_link_relocs)
    t.check_link_relocs = ov.check_link_relocs;
  if (ov.allocate_common)
    t.allocate_common = ov.allocate_common;
  if (ov.make_start_stop)
    t.make_start_stop = ov.make_start_stop;
  t.group_member_test = xol_elf_is_group_section;
  t.group_label = xol_elf_group_name;

  // Dynamic symbols and relocations.
  t.dynsym_size = _xol_elf_get_dynamic_symtab_upper_bound;
  t.read_dynsyms = _xol_elf_canonicalize_dynamic_symtab;
  t.synthetic_symbols =
      ov.synthetic_symbols ? ov.synthetic_symbols : _xol_elf_get_synthetic_symtab;
  t.dynreloc_size = _xol_elf_get_dynamic_reloc_upper_bound;
  t.read_dynrelocs = _xol_elf_canonicalize_dynamic_reloc;

  t.opposite_endian_twin = twin;
  // Only the pointer is kept, so the table must live as long as the vector. Nothing ties its class
  // to Bits: a table built for the other class compiles just as well, so both templates need the
  // same argument.
  t.backend_table = backend;
  return t;
}

// The ELF defaults of every back-end table slot; a back end copies it and
// changes what differs (see elf-generic.cpp).
template <unsigned Bits>
constexpr elf_backend_table xol_elf_default_backend_table() {
  // The braces zero every slot, so hooks not set below are null. The ELF writer tests optional
  // ones such as fake_sections and section_write_hook before calling them; a new optional hook
  // needs the same test.
  elf_backend_table b{};
  b.core_hooks = &_xol_elf_core_hooks;
  b.target_arch = xol_arch_unknown;
  b.target_kind = GENERIC_ELF_DATA;
  b.os_flavour = 0;
  // Reaches the file header only when the descriptor has a known architecture; otherwise EM_NONE
  // is written whatever stands here.
  b.machine_code = EM_NONE;
  // Copied into the file header only if the byte there is still ELFOSABI_NONE. Left at none, it
  // becomes ELFOSABI_GNU when the output has indirect-function or unique symbols; with an ABI
  // other than GNU or FreeBSD such symbols make the write fail.
  b.os_abi = ELFOSABI_NONE;
  // Rounding to a multiple of 1 changes no address, so these sizes ask for no page alignment. A
  // target with real pages has to set its own.
  b.max_page_size = 1;
  b.min_page_size = 1;
  b.common_page_size = 1;
  b.relro_page_size = 1;
  b.dynamic_section_flags = 0x104103u;
  b.info_to_howto = elf_generic_info_to_howto;
  b.info_to_howto_rel = elf_generic_info_to_howto_rel;
  b.section_from_shdr = _xol_elf_make_section_from_shdr;
  b.get_sec_type_attr = _xol_elf_get_sec_type_attr;
  b.reloc_type_class = _xol_elf_reloc_type_class;
  b.relocs_compatible = _xol_elf_default_relocs_compatible;
  // The object writer compares this slot with the default. While it is the default or null, and
  // there is no section_write_hook, section headers can be written in the same loop as the
  // contents; any other function makes them wait until it has run, so that it may still change
  // them.
  b.final_write_processing = _xol_elf_final_write_processing;
  b.modify_headers = _xol_elf_modify_headers;
  // A replacement must also leave a section-name table behind, as the header pass uses it straight
  // away; calling the default does that.
  b.init_file_header = _xol_elf_init_file_header;
  b.copy_indirect_symbol = _xol_elf_link_hash_copy_indirect;
  b.hide_symbol = _xol_elf_link_hash_hide_symbol;
  b.emit_relocs = _xol_elf_link_output_relocs;
  b.action_discarded = _xol_elf_default_action_discarded;
  b.common_definition = _xol_elf_common_definition;
  b.common_section_index = _xol_elf_common_section_index;
  b.common_section = _xol_elf_common_section;
  b.hash_symbol = _xol_elf_hash_symbol;
  b.archive_symbol_lookup = _xol_elf_archive_symbol_lookup;
  b.notice_as_needed = _xol_elf_notice_as_needed;
  b.got_elt_size = _xol_elf_default_got_elt_size;
  b.from_remote_memory =
      Bits == 64 ? _xol_elf64_xol_from_remote_memory : _xol_elf32_xol_from_remote_memory;
  b.omit_section_dynsym = _xol_elf_omit_section_dynsym_default;
  b.is_function_type = _xol_elf_is_function_type;
  b.maybe_function_sym = _xol_elf_maybe_function_sym;
  // The link rules pass the name of a relocation section without its prefix, so .rela.plt asks for
  // .plt. The index of the section returned becomes sh_info, provided that it belongs to the
  // output.
  b.plt_get_reloc_section = _xol_elf_plt_get_reloc_section;
  b.special_section_fields_hook = _xol_elf_copy_special_section_fields;
  b.section_from_phdr = _xol_elf_make_section_from_phdr;
  b.core_find_build_id =
      Bits == 64 ? _xol_elf64_core_find_build_id : _xol_elf32_core_find_build_id;
  // Called when a section with SHF_LINK_ORDER has no target. That is only a warning and numbering
  // goes on; a null slot drops the message.
  b.link_order_error_reporter = _xol_error_handler;
  b.link_setup_gnu_properties = _xol_elf_link_setup_gnu_properties;
  b.gc_keep = _xol_elf_gc_keep;
  b.gc_mark_dynamic_ref_symbol = xol_elf_gc_mark_dynamic_ref_symbol;
  b.gc_mark_hook = _xol_elf_gc_mark_hook;
  b.gc_mark_extra_sections = _xol_elf_gc_mark_extra_sections;
  b.eh_frame_address_size = _xol_elf_eh_frame_address_size;
  b.eh_frame_relative_ok = _xol_elf_can_make_relative;
  b.eh_frame_lsda_relative_ok = _xol_elf_can_make_relative;
  b.encode_eh_address = _xol_elf_encode_eh_address;
  b.eh_frame_compact_encoding = _xol_elf_eh_frame_compact_encoding;
  b.no_unwind_opcode = _xol_elf_no_unwind_opcode;
  b.class_size_info = Bits == 64 ? &_xol_elf64_size_info : &_xol_elf32_size_info;
  b.attr_section_type = SHT_GNU_ATTRIBUTES;
  b.init_secondary_reloc_section = _xol_elf_init_secondary_reloc_section;
  b.slurp_secondary_reloc_section = _xol_elf_slurp_secondary_reloc_section;
  b.write_secondary_reloc_section = _xol_elf_write_secondary_reloc_section;
  b.tls_segment_align = 1;
  b.stack_segment_align = 16;
  // Becomes the sh_flags of both the symbol and the section name string tables.
  b.strtab_section_flags = 0;
  b.backend_flag_bits = ELF_GENERIC_BACKEND_FLAGS;
  return b;
}
