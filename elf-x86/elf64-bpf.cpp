// The BPF ELF back end: the two byte orders of 64-bit BPF objects, their
// relocation kinds and lookups, and the relocation step of a link.
#include <strings.h>

#include <cstring>

#include "elflink/elf-link.h"

// Joins two static tables, a relocation step and a set of hooks into a pair of target vectors that
// differ in name and byte order. Lookups by type, code or name end at a row of bpf_howto_table.
// During a link, bpf_elf_relocate_section takes a record through a fixed path: find its row,
// resolve its symbol, deal with a discarded section, then patch the field. The wide, 32-bit and
// jump instruction fields are patched here, and other types go to the generic relocator. Both
// vectors share one back-end table, so the patches made here take their byte order from the input
// target's accessors.
#define M64 0xffffffffffffffffull
#define M32 0xffffffffull
#define GEN xol_elf_generic_reloc
// type, size code, bits, bit position, pc-relative, pc-relative offset,
// overflow, source mask, destination mask, name
#define HOWTO(t, size, bits, bitpos, pcrel, pcrel_off, ovf, src, dst, name) \
  {t, size, bits, 0, bitpos, ovf, 0, pcrel, 0, pcrel_off, src, dst, GEN, name}

namespace {

// Row i must describe type i, since bpf_rtype_to_howto uses the type as the index. The two DISP
// rows carry a source mask because the field's present contents take part in the result;
// apply_jump_distance finds the sign bit from that mask.
constexpr xol_reloc_howto bpf_howto_table[] = {
    HOWTO(0, 3, 0, 0, 0, 0, OVF_NONE, 0, 0, "R_BPF_NONE"),
    HOWTO(1, 4, 64, 0, 0, 1, OVF_SIGNED, 0, M64, "R_BPF_INSN_64"),
    HOWTO(2, 2, 32, 0, 0, 1, OVF_SIGNED, 0, M32, "R_BPF_INSN_32"),
    HOWTO(3, 1, 16, 0, 0, 1, OVF_SIGNED, 0, 0xffff, "R_BPF_INSN_16"),
    HOWTO(4, 1, 16, 32, 1, 1, OVF_SIGNED, 0xffff, 0xffff, "R_BPF_INSN_DISP16"),
    HOWTO(5, 0, 8, 0, 1, 1, OVF_SIGNED, 0, 0xff, "R_BPF_8_PCREL"),
    HOWTO(6, 1, 16, 0, 1, 1, OVF_SIGNED, 0, 0xffff, "R_BPF_16_PCREL"),
    HOWTO(7, 2, 32, 0, 1, 1, OVF_SIGNED, 0, M32, "R_BPF_32_PCREL"),
    HOWTO(8, 0, 8, 0, 0, 0, OVF_UNSIGNED, 0, 0xff, "R_BPF_DATA_8"),
    HOWTO(9, 1, 16, 0, 0, 0, OVF_UNSIGNED, 0, 0xffff, "R_BPF_DATA_16"),
    HOWTO(10, 2, 32, 0, 1, 1, OVF_SIGNED, M32, M32, "R_BPF_INSN_DISP32"),
    HOWTO(11, 2, 32, 0, 0, 1, OVF_BITFIELD, 0, M32, "R_BPF_DATA_32"),
    HOWTO(12, 4, 64, 0, 0, 1, OVF_BITFIELD, 0, M64, "R_BPF_DATA_64"),
    HOWTO(13, 4, 64, 0, 1, 1, OVF_SIGNED, 0, M64, "R_BPF_64_PCREL"),
};

constexpr unsigned kHowtoCount = sizeof(bpf_howto_table) / sizeof(bpf_howto_table[0]);
// This checks the count alone. Swapped rows would still compile and select the wrong field, so a
// new row, its type number and its kCodeMap entry must be kept in step.
static_assert(kHowtoCount == 14, "one row per relocation type");

enum : unsigned {
  R_BPF_NONE = 0,
  R_BPF_INSN_64 = 1,
  R_BPF_INSN_32 = 2,
  R_BPF_INSN_16 = 3,
  R_BPF_INSN_DISP16 = 4,
  R_BPF_INSN_DISP32 = 10,
};

struct code_row {
  xol_reloc_code code;
  unsigned row;
};

constexpr code_row kCodeMap[] = {
    {XOL_RELOC_NONE, 0},       {XOL_RELOC_BPF_64, 1},     {XOL_RELOC_BPF_32, 2},
    {XOL_RELOC_BPF_16, 3},     {XOL_RELOC_BPF_DISP16, 4}, {XOL_RELOC_8_PCREL, 5},
    {XOL_RELOC_16_PCREL, 6},   {XOL_RELOC_32_PCREL, 7},   {XOL_RELOC_8, 8},
    {XOL_RELOC_16, 9},         {XOL_RELOC_BPF_DISP32, 10}, {XOL_RELOC_32, 11},
    {XOL_RELOC_64, 12},        {XOL_RELOC_64_PCREL, 13},
};

// The row of relocation type R_TYPE, or null (with the message) when the
// table has none.
const xol_reloc_howto *bpf_rtype_to_howto(xol *d, uint64_t r_type) {
  // The type is read from the input file, so it is bounded before it becomes an index: 13 is the
  // last value accepted.
  if (r_type >= kHowtoCount) {
    _xol_error_handler(_("%pB: unsupported relocation type %#x"), d,
                       static_cast<unsigned>(r_type));
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  return &bpf_howto_table[r_type];
}

// A code without an entry gives null with no message and no error set, unlike the lookup by type.
const xol_reloc_howto *bpf_reloc_type_lookup(xol *, xol_reloc_code code) {
  for (const code_row &e : kCodeMap)
    if (e.code == code)
      return &bpf_howto_table[e.row];
  return nullptr;
}

// Case is ignored, so "r_bpf_insn_64" finds row 1.
const xol_reloc_howto *bpf_reloc_name_lookup(xol *, const char *name) {
  for (const xol_reloc_howto &h : bpf_howto_table)
    if (h.name && strcasecmp(h.name, name) == 0)
      return &h;
  return nullptr;
}

bool bpf_info_to_howto(xol *d, xol_reloc_entry *reloc, elf_host_rela *rela) {
  // The low 32 bits of info are the type and the high 32 the symbol index: 0x0000000300000001 is
  // type 1 against symbol 3. For an unknown type the record is left with a null howto.
  reloc->howto = bpf_rtype_to_howto(d, rela->info & 0xffffffffu);
  return reloc->howto != nullptr;
}

/* --- The relocation step --- */

xol_link_entry *link_root(elf_link_entry *h) { return &h->root; }

// The visibility of a global symbol (the low two bits of its other byte).
unsigned entry_visibility(const elf_link_entry *h) { return h->elf_other & 3u; }

xol_size_type contents_limit(const asection *sec) {
  return sec->raw_size != 0 ? sec->raw_size : sec->size;
}

// Whether NEED bytes from OFFSET lie inside SEC.
bool field_in_section(const asection *sec, uint64_t offset, uint64_t need) {
  xol_size_type limit = contents_limit(sec);
  // Subtracting from the limit, rather than adding to the offset, keeps a huge offset from
  // wrapping. With a limit of 24 and an offset of 16, a need of 8 passes and 16 fails.
  return offset <= limit && need <= limit - offset;
}

void report_warning(xol_link_context *info, const char *message, const char *name, xol *input,
                    asection *sec, xol_vma offset) {
  info->callback_table->warning(info, message, name, input, sec, offset);
}

// The 16- or 32-bit field of a jump at O: the slot distance D is added to
// the sign-extended field.  False when the sum does not fit the field.
bool apply_jump_distance(const xol_reloc_howto *howto, xol *input, unsigned char *field,
                         int64_t distance) {
  const xol_target *t = input->target;
  int64_t old;
  if (howto->bit_size == 16)
    old = static_cast<int64_t>(t->read_u16(field));
  else
    old = static_cast<int64_t>(t->read_u32(field));
  // Isolates the top bit of the mask, 0x8000 for 0xffff. A field of 0xfffe then becomes 65534 -
  // 65536 = -2, the sign extension that the unsigned read left out.
  const uint64_t sign = howto->source_mask & ~(howto->source_mask >> 1);
  if (static_cast<uint64_t>(old) & sign)
    old -= static_cast<int64_t>(sign) * 2;
  int64_t sum = old + distance;
  // The sum is stored before its range is tested, so after a false return the field already holds
  // the truncated value.
  if (howto->bit_size == 16)
    t->write_u16(static_cast<uint64_t>(sum), field);
  else
    t->write_u32(static_cast<uint64_t>(sum), field);
  // For a 16-bit field the range is -32768 to 32767; an old value of 32767 with a distance of 1
  // fails.
  int64_t lo = -static_cast<int64_t>(sign);
  int64_t hi = static_cast<int64_t>(sign) - 1;
  return sum >= lo && sum <= hi;
}

// Patches contents in place and may shorten relocs and reloc_count on the way. A false return
// stops at the first bad record and leaves earlier patches standing. Undefined symbols and
// overflows go to the callbacks and the loop carries on, so true does not mean that nothing was
// reported.
int bpf_elf_relocate_section(xol *output, xol_link_context *info, xol *input,
                             asection *input_sec, unsigned char *contents,
                             elf_host_rela *relocs, elf_host_sym *local_syms,
                             asection **local_sections) {
  (void)output;
  elf_private_data *tdata = elf_private(input);
  elf_host_shdr *symtab_hdr = &tdata->symbol_table_header;
  // Symbols below this index are local and use local_syms and local_sections; the others index
  // entries after subtracting it. With a value of 5, symbol 7 is entries[2].
  const uint64_t first_global = symtab_hdr->info;
  elf_link_entry **entries = tdata->global_symbol_entries;
  const bool relocatable = xol_link_relocatable(info);
  const bool debugging = (input_sec->flags & SF_DEBUGGING) != 0;
  const xol_linker_callbacks *cb = info->callback_table;

  // A record names a symbol of the input's table, or none at all.
  const uint64_t symbol_count =
      symtab_hdr->entsize ? symtab_hdr->size / symtab_hdr->entsize : 0;

  elf_host_rela *rel = relocs;
  elf_host_rela *end = relocs + input_sec->reloc_count;
  for (; rel < end; rel++) {
    const uint64_t r_type = rel->info & 0xffffffffu;
    const uint64_t r_sym = rel->info >> 32;
    const xol_reloc_howto *howto = bpf_rtype_to_howto(input, r_type);
    if (!howto)
      return false;
    // The index comes from the input file, so it is tested before it selects from any of the
    // symbol arrays.
    if (r_sym >= symbol_count) {
      _xol_error_handler(_("%pB: bad symbol index: %d"), input, static_cast<int>(r_sym));
      xol_set_error(xol_error_bad_value);
      return false;
    }

    elf_link_entry *h = nullptr;
    asection *sec = nullptr;
    xol_vma value = 0;
    const char *name;
    bool check_discarded = true;
    if (r_sym < first_global) {
      elf_host_sym *sym = &local_syms[r_sym];
      sec = local_sections[r_sym];
      if (sec) {
        // The address is the symbol's offset in its input section, plus that section's place in
        // the output section, plus the output section's own address.
        value = sym->value + sec->out_offset + (sec->out_section ? sec->out_section->vma : 0);
      } else {
        value = sym->value;
      }
      name = xol_elf_sym_name(input, symtab_hdr, sym, sec);
    } else {
      if (!entries)
        return false;
      h = entries[r_sym - first_global];
      if (!h) {
        _xol_error_handler(_("%pB: bad symbol index: %d"), input, static_cast<int>(r_sym));
        xol_set_error(xol_error_bad_value);
        return false;
      }
      xol_link_entry *e = link_root(h);
      // When names are wrapped, a reference from a debugging section is first mapped through
      // unwrap_hash_lookup, so it may resolve to another entry than the same reference from code.
      if (info->wrap_names && debugging)
        e = unwrap_hash_lookup(info, input, e);
      // Indirect and warning entries only point at another entry. If one reached the switch below,
      // its default case would treat it as undefined.
      while (e->kind == link_hash_indirect || e->kind == link_hash_warning)
        e = e->u.i.link;
      h = reinterpret_cast<elf_link_entry *>(e);  // every entry of an ELF link is one
      name = e->root.key;
      switch (e->kind) {
        case link_hash_defined:
        case link_hash_weak_defined:
          sec = e->u.def.section;
          if (!sec)
            check_discarded = false;
          else if (sec->out_section)
            value = e->u.def.value + sec->out_offset + sec->out_section->vma;
          break;
        case link_hash_weak_undefined:
          check_discarded = false;
          break;
        default: {
          check_discarded = false;
          unsigned vis = entry_visibility(h);
          // Mode 1 with default visibility accepts the symbol silently at value 0. Otherwise a
          // final link reports it, as an error for any other visibility or for mode 2 without the
          // warnings setting, and then still patches the field with value 0.
          if (info->unresolved_in_objects == 1 && vis == 0)
            break;
          if (relocatable)
            continue;
          bool is_error = (info->unresolved_in_objects == 2 && !info->unresolved_as_warnings) ||
                          vis != 0;
          cb->undefined_symbol(info, name, input, input_sec, rel->offset, is_error);
          break;
        }
      }
    }

    // A symbol in a discarded section: the field is cleared; in a
    // relocatable link a debugging section's relocation goes away when its
    // output section keeps others.
    if (check_discarded && sec && !xol_is_abs_section(sec) &&
        xol_is_abs_section(sec->out_section) && sec->info_kind != 2 && sec->info_kind != 4) {
      _xol_clear_contents(howto, input, input_sec, contents, rel->offset);
      elf_host_shdr *out_hdr =
          relocatable && debugging && input_sec->out_section
              ? _xol_elf_single_rel_hdr(input_sec->out_section)
              : nullptr;
      // The output header must count more than one entry, so that removing this one leaves it
      // non-empty.
      if (out_hdr && out_hdr->size > out_hdr->entsize) {
        elf_host_shdr *in_hdr = _xol_elf_single_rel_hdr(input_sec);
        out_hdr->size -= out_hdr->entsize;
        if (in_hdr)
          in_hdr->size -= in_hdr->entsize;
        // Closes the gap in the array: with records A, B, C and rel at B, C moves into B's place
        // and the count drops to 2.
        memmove(rel, rel + 1, static_cast<size_t>(end - rel - 1) * sizeof(*rel));
        input_sec->reloc_count--;
        end--;
        // The loop's increment would otherwise skip the record that has just moved into this slot.
        rel--;
        continue;
      }
      // The record stays in the array, but a zero info turns it into R_BPF_NONE against symbol 0.
      rel->info = 0;
      rel->addend = 0;
      continue;
    }

    // A relocatable link leaves the field and its record alone from here on. The test comes after
    // the discarded-section step because that step applies to both kinds of link.
    if (relocatable)
      continue;

    const uint64_t offset = rel->offset;
    const xol_target *t = input->target;
    switch (r_type) {
      case R_BPF_INSN_64:
        // The wide load takes two 8-byte slots, each with its immediate at byte 4. A value of
        // 0x1122334455667788 puts 0x55667788 at offset + 4 and 0x11223344 at offset + 12.
        if (!field_in_section(input_sec, offset, 16))
          goto out_of_range;
        t->write_u32(value & 0xffffffffu, contents + offset + 4);
        t->write_u32(value >> 32, contents + offset + 12);
        break;
      case R_BPF_INSN_32:
        if (!field_in_section(input_sec, offset, 8))
          goto out_of_range;
        t->write_u32(value, contents + offset + 4);
        break;
      case R_BPF_INSN_DISP16:
      case R_BPF_INSN_DISP32: {
        // The 16-bit jump offset sits at byte 2 of the instruction and the 32-bit one at byte 4,
        // so the bounds test asks for 4 or 8 bytes.
        uint64_t at = howto->bit_size == 16 ? 2 : 4;
        if (!field_in_section(input_sec, offset, at + howto->bit_size / 8))
          goto out_of_range;
        xol_vma place = (input_sec->out_section ? input_sec->out_section->vma : 0) +
                        input_sec->out_offset + offset;
        // Jumps count 8-byte slots, not bytes. A target at 0x120 and an instruction at 0x100 are
        // 32 bytes apart, which is 4 slots; a field already holding -1 ends up as 3, counted from
        // the following instruction.
        int64_t distance = static_cast<int64_t>(value - place) >> 3;
        if (!apply_jump_distance(howto, input, contents + offset + at, distance))
          cb->reloc_overflow(info, h ? link_root(h) : nullptr, name, howto->name, 0, input,
                             input_sec, offset);
        break;
      }
      default: {
        // Here the record's addend is used, unlike in the cases above. Overflow and undefined
        // results are reported and the loop goes on; the other failures end the step.
        xol_reloc_status r = _xol_final_link_relocate(howto, input, input_sec, contents, offset,
                                                      value, rel->addend);
        switch (r) {
          case RS_OK:
            break;
          case RS_OVERFLOW:
            cb->reloc_overflow(info, h ? link_root(h) : nullptr, name, howto->name, 0, input,
                               input_sec, offset);
            break;
          case RS_OUT_OF_RANGE:
            goto out_of_range;
          case RS_NOT_SUPPORTED:
            report_warning(info, _("internal error: relocation not supported"), name, input,
                           input_sec, offset);
            xol_set_error(xol_error_bad_value);
            return false;
          case RS_UNDEFINED:
            cb->undefined_symbol(info, name, input, input_sec, offset, true);
            break;
          case RS_DANGEROUS:
            report_warning(info, _("internal error: dangerous relocation"), name, input,
                           input_sec, offset);
            xol_set_error(xol_error_bad_value);
            return false;
          default:
            report_warning(info, _("internal error: unknown error"), name, input, input_sec,
                           offset);
            xol_set_error(xol_error_bad_value);
            return false;
        }
        break;
      }
    }
    continue;

  // Reached only by goto, which is why the continue stands in front of it.
  out_of_range:
    report_warning(info, _("internal error: out of range error"), name, input, input_sec,
                   rel->offset);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  return true;
}

// Inputs of the other byte order cannot be linked.
bool elf64_bpf_merge_private_xol_data(xol *in, xol_link_context *info) {
  return _xol_generic_verify_endian_match(in, info);
}

// The generic ELF64 flags with REL in place of RELA.
constexpr uint32_t kBpfBackendFlags =
    (ELF_GENERIC_BACKEND_FLAGS & ~(EBF_RELA_ALLOWED | EBF_RELA_DEFAULT | EBF_RELA_PLT_AND_COPIES)) |
    EBF_REL_ALLOWED;

// Starts from the generic 64-bit defaults and replaces what BPF needs. Both howto hooks get the
// same function, so REL and RELA records resolve alike. It must stay constexpr because bpf_be is
// initialised at compile time.
constexpr elf_backend_table bpf_backend() {
  elf_backend_table b = xol_elf_default_backend_table<64>();
  b.target_arch = xol_arch_bpf;
  b.target_kind = GENERIC_ELF_DATA;
  b.machine_code = EM_BPF;
  b.max_page_size = b.min_page_size = b.common_page_size = b.relro_page_size = 0x100000;
  b.info_to_howto = bpf_info_to_howto;
  b.info_to_howto_rel = bpf_info_to_howto;
  b.relocate_section = bpf_elf_relocate_section;
  b.backend_flag_bits = kBpfBackendFlags;
  return b;
}

constexpr elf_vector_overrides bpf_overrides() {
  elf_vector_overrides ov{};
  ov.howto_by_code = bpf_reloc_type_lookup;
  ov.howto_by_name = bpf_reloc_name_lookup;
  ov.leading_char = '_';
  ov.merge_file_private = elf64_bpf_merge_private_xol_data;
  ov.new_link_table = _xol_elf_link_hash_table_create;
  ov.add_link_symbols = xol_elf_link_add_symbols;
  ov.link_final = xol_elf_final_link;
  ov.make_start_stop = xol_elf_define_start_stop;
  ov.check_link_relocs = _xol_elf_link_check_relocs;
  return ov;
}

// Both vectors hold the address of this one table, so a change made to it at run time would show
// in both byte orders.
constinit elf_backend_table bpf_be = bpf_backend();
constexpr elf_vector_overrides bpf_ov = bpf_overrides();

}  // namespace

// Each vector points at the other as its opposite byte order. Only addresses are exchanged, so the
// cycle does not prevent compile-time initialisation.
extern "C" XOL_API constinit const xol_target bpf_elf64_le_vec = xol_make_elf_target<64>(
    "elf64-bpfle", XOL_ENDIAN_LITTLE, 1, &bpf_be, &bpf_elf64_be_vec, bpf_ov);
extern "C" XOL_API constinit const xol_target bpf_elf64_be_vec = xol_make_elf_target<64>(
    "elf64-bpfbe", XOL_ENDIAN_BIG, 1, &bpf_be, &bpf_elf64_le_vec, bpf_ov);
