// Relocation kinds and the generic relocation engine: field access by size
// code, overflow checks and the three ways of applying a relocation.
#include <bit>
#include <cstring>

#include "libxol.h"

namespace {

// A mask of N low one-bits; 0 for N = 0.
constexpr uint64_t ones(unsigned int n) { return n == 0 ? 0 : ~(uint64_t)0 >> (64 - n); }

bool data_big_endian(const xol *d) {
  return d && d->target && d->target->data_order == XOL_ENDIAN_BIG;
}

[[gnu::always_inline]] inline uint64_t read_field(const xol_reloc_howto *howto, const xol *d, const unsigned char *p) {
  switch (howto->size_code) {
    case 0:
      return p[0];
    case 1:
      return d->target->read_u16(p);
    case 2:
      return d->target->read_u32(p);
    case 3:
      return 0;
    case 4:
      return d->target->read_u64(p);
    case 5:
      return data_big_endian(d) ? xol_getb24(p) : xol_getl24(p);
    default:
      XOL_FAIL();
  }
}

[[gnu::always_inline]] inline void write_field(const xol_reloc_howto *howto, const xol *d, unsigned char *p, uint64_t x) {
  switch (howto->size_code) {
    case 0:
      p[0] = (unsigned char)x;
      return;
    case 1:
      d->target->write_u16(x, p);
      return;
    case 2:
      d->target->write_u32(x, p);
      return;
    case 3:
      return;
    case 4:
      d->target->write_u64(x, p);
      return;
    case 5:
      if (data_big_endian(d))
        xol_putb24(x, p);
      else
        xol_putl24(x, p);
      return;
    default:
      XOL_FAIL();
  }
}

// Adds VALUE into the field at P through the kind's masks.
[[gnu::always_inline]] inline void apply_value(const xol_reloc_howto *howto, const xol *d, unsigned char *p, uint64_t value) {
  if (howto->size_code == 3)
    return;
  uint64_t x = read_field(howto, d, p);
  if (howto->negate)
    value = -value;
  x = (x & ~howto->dest_mask) | (((x & howto->source_mask) + value) & howto->dest_mask);
  write_field(howto, d, p, x);
}

// What xol_check_overflow answers, for the relocation routines here.
inline xol_reloc_status check_overflow(xol_overflow_policy policy, unsigned int bit_size,
                                      unsigned int right_shift, unsigned int address_bits,
                                      xol_vma value) {
  if (policy == OVF_NONE)
    return RS_OK;
  if ((unsigned)policy > OVF_UNSIGNED || bit_size > 64 || right_shift > 63 || address_bits > 64)
    XOL_FAIL();
  uint64_t field = ones(bit_size);
  uint64_t sign = ~field;
  uint64_t addr = ones(address_bits) | (field << right_shift);
  uint64_t a = (value & addr) >> right_shift;
  switch (policy) {
    case OVF_UNSIGNED:
      return (a & sign) != 0 ? RS_OVERFLOW : RS_OK;
    case OVF_SIGNED:
      sign = ~(field >> 1);
      [[fallthrough]];
    case OVF_BITFIELD: {
      uint64_t s = a & sign;
      if (s != 0 && s != ((addr >> right_shift) & sign))
        return RS_OVERFLOW;
      return RS_OK;
    }
    default:
      XOL_FAIL();
  }
}

// Adds VALUE into the field at LOCATION as _xol_relocate_contents does,
// with the overflow check of the kind.
[[gnu::noinline]] xol_reloc_status relocate_any_field(const xol_reloc_howto *howto,
                                                     const xol *input, xol_vma value,
                                                     unsigned char *location) {
  if (howto->size_code == 3)
    return RS_OK;
  uint64_t r = value;
  if (howto->negate)
    r = -r;
  uint64_t x = read_field(howto, input, location);
  bool overflow = false;

  if (howto->overflow_policy != OVF_NONE) {
    uint64_t field = ones(howto->bit_size);
    uint64_t sign = ~field;
    uint64_t addr =
        ones(static_cast<unsigned>(input->arch->bits_per_address)) | (field << howto->right_shift);
    uint64_t a = (r & addr) >> howto->right_shift;
    uint64_t b = (x & howto->source_mask & addr) >> howto->bit_position;
    addr >>= howto->right_shift;
    switch (howto->overflow_policy) {
      case OVF_SIGNED:
        sign = ~(field >> 1);
        [[fallthrough]];
      case OVF_BITFIELD: {
        uint64_t s = a & sign;
        if (s != 0 && s != (addr & sign))
          overflow = true;
        uint64_t m = ((~howto->source_mask >> 1) & howto->source_mask) >> howto->bit_position;
        b = (b ^ m) - m;
        uint64_t sum = a + b;
        if (((~(a ^ b)) & (a ^ sum)) & sign & addr)
          overflow = true;
        break;
      }
      case OVF_UNSIGNED: {
        uint64_t sum = (a + b) & addr;
        if ((a | b | sum) & sign)
          overflow = true;
        break;
      }
      default:
        XOL_FAIL();
    }
  }

  x = (x & ~howto->dest_mask) |
      (((x & howto->source_mask) + ((r >> howto->right_shift) << howto->bit_position)) &
       howto->dest_mask);
  write_field(howto, input, location, x);
  return overflow ? RS_OVERFLOW : RS_OK;
}

// A little-endian word of BITS bits read and written in place.
template <unsigned Bits> inline uint64_t load_word(const unsigned char *p) {
  if constexpr (Bits == 64) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big)
      v = __builtin_bswap64(v);
    return v;
  } else {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big)
      v = __builtin_bswap32(v);
    return v;
  }
}
template <unsigned Bits> inline void store_word(unsigned char *p, uint64_t x) {
  if constexpr (Bits == 64) {
    if constexpr (std::endian::native == std::endian::big)
      x = __builtin_bswap64(x);
    std::memcpy(p, &x, 8);
  } else {
    uint32_t v = static_cast<uint32_t>(x);
    if constexpr (std::endian::native == std::endian::big)
      v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
  }
}

// relocate_any_field for a whole little-endian word of BITS bits that the
// value is added to as it stands (no shift, no negation, every bit of the
// word in both masks): the same sums with the masks known.  ADDR is the
// address mask, ones(address bits) | ones(BITS).
template <unsigned Bits>
[[gnu::always_inline]] inline xol_reloc_status relocate_word_in(unsigned policy, uint64_t addr,
                                                               uint64_t r,
                                                               unsigned char *location) {
  constexpr uint64_t field = ones(Bits);
  uint64_t x = load_word<Bits>(location);
  bool overflow = false;
  if (policy != OVF_NONE) {
    uint64_t sign = ~field;
    const uint64_t a = r & addr;
    uint64_t b = x & addr;
    if (policy == OVF_UNSIGNED) {
      uint64_t sum = (a + b) & addr;
      overflow = ((a | b | sum) & sign) != 0;
    } else {
      if (policy == OVF_SIGNED)
        sign = ~(field >> 1);
      uint64_t s = a & sign;
      if (s != 0 && s != (addr & sign))
        overflow = true;
      // A field holding zero (every RELA field) adds nothing to check.
      if (b != 0) {
        constexpr uint64_t m = (~field >> 1) & field;
        b = (b ^ m) - m;
        uint64_t sum = a + b;
        if (((~(a ^ b)) & (a ^ sum)) & sign & addr)
          overflow = true;
      }
    }
  }
  store_word<Bits>(location, (x + r) & field);
  return overflow ? RS_OVERFLOW : RS_OK;
}

// The usual 64-bit address space gets its mask as a constant.
template <unsigned Bits>
[[gnu::always_inline]] inline xol_reloc_status relocate_word(unsigned policy, unsigned address_bits,
                                                            uint64_t r, unsigned char *location) {
  if (address_bits == 64)
    return relocate_word_in<Bits>(policy, ~uint64_t{0}, r, location);
  return relocate_word_in<Bits>(policy, ones(address_bits) | ones(Bits), r, location);
}

// Whether the kind adds its value to a whole word of BITS bits as it
// stands: no shift, no negation, every bit of the word in both masks.
template <unsigned Bits> inline bool whole_word(const xol_reloc_howto *howto) {
  return howto->right_shift == 0 && howto->bit_position == 0 && !howto->negate &&
         howto->source_mask == howto->dest_mask && howto->size_code == (Bits == 32 ? 2 : 4) &&
         howto->bit_size == Bits && howto->dest_mask == ones(Bits);
}

// Whether INPUT's target reads and writes the words of BITS bits with the
// plain little-endian accessors.
template <unsigned Bits> inline bool little_words(const xol *input) {
  const xol_target *t = input->target;
  if constexpr (Bits == 32)
    return t->read_u32 == xol_getl32 && t->write_u32 == xol_putl32;
  else
    return t->read_u64 == xol_getl64 && t->write_u64 == xol_putl64;
}

// relocate_any_field, with the whole little-endian words done here; LITTLE
// tells whether the words of INPUT are those (null: ask its target) and
// ADDRESS_BITS are its address bits.
[[gnu::always_inline]] inline xol_reloc_status relocate_field(const xol_reloc_howto *howto,
                                                             const xol *input, const bool *little,
                                                             unsigned address_bits, xol_vma value,
                                                             unsigned char *location) {
  if (whole_word<32>(howto) && (little ? *little : little_words<32>(input)))
    return relocate_word<32>(howto->overflow_policy, address_bits, value, location);
  if (whole_word<64>(howto) && (little ? *little : little_words<64>(input)))
    return relocate_word<64>(howto->overflow_policy, address_bits, value, location);
  return relocate_any_field(howto, input, value, location);
}
inline xol_reloc_status relocate_field(const xol_reloc_howto *howto, const xol *input,
                                       xol_vma value, unsigned char *location) {
  return relocate_field(howto, input, nullptr,
                        static_cast<unsigned>(input->arch->bits_per_address), value, location);
}

// The facts of the input section whose relocation walk is under way on
// this thread (_xol_final_link_relocate_begin), for the final relocate
// routine: SEC is null outside a walk, and for a section of more than one
// octet a byte or whose words are not the plain little-endian ones.
struct walk_facts {
  const asection *sec = nullptr;
  const xol *input = nullptr;
  xol_size_type limit = 0;   // the end of the offsets a field may take
  xol_vma out_base = 0;      // the section's output address
  unsigned address_bits = 0;
};
__attribute__((tls_model("initial-exec"))) thread_local walk_facts current_walk;

// The symbol a relocation refers to; a missing slot reads as the absolute
// section's symbol.
asymbol *reloc_symbol(const xol_reloc_entry *reloc) {
  if (reloc->symbol_slot && *reloc->symbol_slot)
    return *reloc->symbol_slot;
  return xol_abs_section_ptr->symbol;
}

asection *symbol_section(const asymbol *sym) {
  return sym && sym->section ? sym->section : xol_abs_section_ptr;
}

bool section_is_common(const asection *sec) {
  return xol_is_com_section(sec) || (sec->flags & SF_IS_COMMON) != 0;
}

xol_vma output_vma(const asection *sec) {
  return sec->out_section ? sec->out_section->vma : 0;
}

// The COFF rule for in-place addends of relocatable output.
bool coff_moves_addend(const xol *d) {
  return d->target->file_flavour == xol_target_coff_flavour &&
         std::strcmp(d->target->target_name, "coff-Intel-little") != 0 &&
         std::strcmp(d->target->target_name, "coff-Intel-big") != 0;
}

}  // namespace

extern "C" {

// The constructor kind for 32-bit addresses.
static const xol_reloc_howto vrt32_howto = {
    0, 2, 32, 0, 0, OVF_NONE, 0, 0, 0, 1, 0xffffffffu, 0xffffffffu, nullptr, "VRT32"};

const xol_reloc_howto _xol_reloc_howto_unused = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, nullptr, "unused"};

const char *xol_get_reloc_code_name(xol_reloc_code code) {
  if (code < 0 || code > XOL_RELOC_UNUSED)
    return nullptr;
  return xol_reloc_code_names[code];
}

unsigned int xol_get_reloc_size(const xol_reloc_howto *howto) {
  switch (howto->size_code) {
    case 0:
      return 1;
    case 1:
      return 2;
    case 2:
      return 4;
    case 3:
      return 0;
    case 4:
      return 8;
    case 5:
      return 3;
    default:
      XOL_FAIL();
  }
}

xol_reloc_status xol_check_overflow(xol_overflow_policy policy, unsigned int bit_size,
                                    unsigned int right_shift, unsigned int address_bits,
                                    xol_vma value) {
  return check_overflow(policy, bit_size, right_shift, address_bits, value);
}

// The end of the offsets a field of section SECTION of D may take.
static xol_size_type offset_limit(const xol *d, const asection *section) {
  if (d->direction == xol_write_direction)
    return section->size;
  return section->raw_size != 0 ? section->raw_size : section->size;
}

// Whether a field of HOWTO at OCTET lies below LIMIT.
static bool field_below(const xol_reloc_howto *howto, xol_size_type limit, xol_size_type octet) {
  xol_size_type field = xol_get_reloc_size(howto);
  return octet <= limit && field <= limit - octet;
}

bool xol_reloc_offset_in_range(const xol_reloc_howto *howto, xol *d, asection *section,
                               xol_size_type octet) {
  return field_below(howto, offset_limit(d, section), octet);
}

xol_reloc_status xol_perform_relocation(xol *d, xol_reloc_entry *reloc, void *data,
                                        asection *input_section, xol *output,
                                        char **error_message) {
  asymbol *sym = reloc_symbol(reloc);
  asection *target = symbol_section(sym);
  xol_reloc_status status = RS_OK;
  if (xol_is_und_section(target) && !(sym && (sym->flags & SYF_WEAK)) && output == nullptr)
    status = RS_UNDEFINED;

  const xol_reloc_howto *howto = reloc->howto;
  if (howto == nullptr) {
    if (output && xol_is_abs_section(target)) {
      reloc->address += input_section->out_offset;
      return RS_OK;
    }
    return RS_UNDEFINED;
  }

  if (howto->special_routine) {
    xol_reloc_status r =
        howto->special_routine(d, reloc, sym, data, input_section, output, error_message);
    if (r != RS_CONTINUE)
      return r;
  }

  target = symbol_section(sym);
  if (output && xol_is_abs_section(target)) {
    reloc->address += input_section->out_offset;
    return RS_OK;
  }

  unsigned int opb = xol_octets_per_byte(d, input_section);
  xol_size_type octets = reloc->address * opb;
  if (!xol_reloc_offset_in_range(howto, d, input_section, octets))
    return RS_OUT_OF_RANGE;

  xol_vma value = section_is_common(target) ? 0 : sym->value;
  xol_vma base = target->out_offset;
  if (!((output && !howto->addend_in_contents) || target->out_section == nullptr))
    base += target->out_section->vma;
  if (d->target->file_flavour == xol_target_elf_flavour && (target->flags & SF_ELF_OCTETS))
    base *= opb;
  value += base + reloc->addend;

  if (howto->pc_relative) {
    value -= output_vma(input_section) + input_section->out_offset;
    if (howto->pcrel_subtracts_offset)
      value -= reloc->address;
  }

  if (output) {
    reloc->address += input_section->out_offset;
    if (!howto->addend_in_contents) {
      reloc->addend = value;
      return status;
    }
    if (coff_moves_addend(d)) {
      value -= reloc->addend;
      reloc->addend = 0;
    } else {
      reloc->addend = value;
    }
  }

  if (howto->overflow_policy != OVF_NONE && status == RS_OK)
    status = check_overflow((xol_overflow_policy)howto->overflow_policy, howto->bit_size,
                            howto->right_shift, static_cast<unsigned>(d->arch->bits_per_address),
                            value);

  apply_value(howto, d, (unsigned char *)data + octets,
              (value >> howto->right_shift) << howto->bit_position);
  return status;
}

xol_reloc_status xol_install_relocation(xol *d, xol_reloc_entry *reloc, void *data_start,
                                        xol_vma data_start_offset, asection *input_section,
                                        char **error_message) {
  asymbol *sym = reloc_symbol(reloc);
  const xol_reloc_howto *howto = reloc->howto;
  xol_reloc_status status = RS_OK;

  if (howto && howto->special_routine) {
    // The routine sees the buffer as if it held the section from offset 0.
    void *base_ptr = (void *)((uintptr_t)data_start - (uintptr_t)data_start_offset);
    xol_reloc_status r =
        howto->special_routine(d, reloc, sym, base_ptr, input_section, d, error_message);
    if (r != RS_CONTINUE)
      return r;
  }

  asection *target = symbol_section(sym);
  if (xol_is_abs_section(target)) {
    reloc->address += input_section->out_offset;
    return RS_OK;
  }
  if (howto == nullptr)
    return RS_UNDEFINED;

  unsigned int opb = xol_octets_per_byte(d, input_section);
  xol_size_type octets = reloc->address * opb;
  if (!xol_reloc_offset_in_range(howto, d, input_section, octets))
    return RS_OUT_OF_RANGE;

  xol_vma value = section_is_common(target) ? 0 : sym->value;
  xol_vma base = target->out_offset;
  if (howto->addend_in_contents && target->out_section)
    base += target->out_section->vma;
  if (d->target->file_flavour == xol_target_elf_flavour && (target->flags & SF_ELF_OCTETS))
    base *= opb;
  value += base + reloc->addend;

  if (howto->pc_relative) {
    value -= output_vma(input_section) + input_section->out_offset;
    if (howto->pcrel_subtracts_offset && howto->addend_in_contents)
      value -= reloc->address;
  }

  reloc->address += input_section->out_offset;
  if (!howto->addend_in_contents) {
    reloc->addend = value;
    return RS_OK;
  }
  if (coff_moves_addend(d)) {
    value -= reloc->addend;
    if (std::strcmp(d->target->target_name, "coff-z8k") != 0)
      reloc->addend = 0;
  } else {
    reloc->addend = value;
  }

  if (howto->overflow_policy != OVF_NONE)
    status = check_overflow((xol_overflow_policy)howto->overflow_policy, howto->bit_size,
                            howto->right_shift, static_cast<unsigned>(d->arch->bits_per_address),
                            value);

  apply_value(howto, d, (unsigned char *)data_start + (octets - data_start_offset),
              (value >> howto->right_shift) << howto->bit_position);
  return status;
}

// Called once a relocation by every back end's loop: a whole-program
// build copies it into those loops (the exported copy stays for callers
// outside the library).
[[gnu::always_inline]] xol_reloc_status _xol_final_link_relocate(
    const xol_reloc_howto *howto, xol *input, asection *input_section, unsigned char *contents,
    xol_vma address, xol_vma value, xol_vma addend) {
  // The value first: fewer values stay live across the range check.
  xol_vma relocation = value + addend;
  // In a walk, the section's facts as the walk began.
  const walk_facts &w = current_walk;
  if (w.sec == input_section && w.input == input) [[likely]] {
    if (howto->pc_relative) {
      relocation -= w.out_base;
      if (howto->pcrel_subtracts_offset)
        relocation -= address;
    }
    if (!field_below(howto, w.limit, address))
      return RS_OUT_OF_RANGE;
    static constexpr bool little = true;
    return relocate_field(howto, input, &little, w.address_bits, relocation, contents + address);
  }
  if (howto->pc_relative) {
    relocation -= output_vma(input_section) + input_section->out_offset;
    if (howto->pcrel_subtracts_offset)
      relocation -= address;
  }
  xol_size_type octets = address * xol_octets_per_byte(input, input_section);
  if (!xol_reloc_offset_in_range(howto, input, input_section, octets))
    return RS_OUT_OF_RANGE;
  return relocate_field(howto, input, relocation, contents + octets);
}

void _xol_final_link_relocate_begin(const xol *input, const asection *sec) {
  walk_facts w;
  if (xol_octets_per_byte(input, sec) == 1 && little_words<32>(input) &&
      little_words<64>(input)) {
    w.sec = sec;
    w.input = input;
    w.limit = offset_limit(input, sec);
    w.out_base = output_vma(sec) + sec->out_offset;
    w.address_bits = static_cast<unsigned>(input->arch->bits_per_address);
  }
  current_walk = w;
}

void _xol_final_link_relocate_end(void) { current_walk = walk_facts{}; }

xol_reloc_status _xol_relocate_contents(const xol_reloc_howto *howto, xol *input,
                                        xol_vma value, unsigned char *location) {
  return relocate_field(howto, input, value, location);
}

xol_reloc_status _xol_clear_contents(const xol_reloc_howto *howto, xol *input,
                                     asection *input_section, unsigned char *buf,
                                     xol_size_type octet) {
  if (!xol_reloc_offset_in_range(howto, input, input_section, octet))
    return RS_OUT_OF_RANGE;
  if (howto->size_code == 3)
    return RS_OK;
  unsigned char *p = buf + octet;
  uint64_t x = read_field(howto, input, p) & ~howto->dest_mask;
  // Most cleared fields lie outside debug sections: two bytes settle it.
  const char *name = input_section->name;
  if (name && name[0] == '.' && name[1] == 'd' && std::strcmp(name, ".debug_ranges") == 0)
    x |= howto->dest_mask & 1;
  write_field(howto, input, p, x);
  return RS_OK;
}

const xol_reloc_howto *xol_reloc_type_lookup(xol *d, xol_reloc_code code) {
  if (!d || !d->target || !d->target->howto_by_code)
    return nullptr;
  return d->target->howto_by_code(d, code);
}

const xol_reloc_howto *xol_reloc_name_lookup(xol *d, const char *name) {
  if (!d || !d->target || !d->target->howto_by_name)
    return nullptr;
  return d->target->howto_by_name(d, name);
}

const xol_reloc_howto *xol_default_reloc_type_lookup(xol *d, xol_reloc_code code) {
  if (code == XOL_RELOC_CTOR && xol_arch_bits_per_address(d) == 32)
    return &vrt32_howto;
  return nullptr;
}

void _xol_generic_set_reloc(xol *d, asection *section, xol_reloc_entry **relocs,
                            unsigned int count) {
  section->out_relocs = relocs;
  section->reloc_count = count;
}

bool _xol_unrecognized_reloc(xol *d, asection *section, unsigned int type) {
  _xol_error_handler(_("%pB: unrecognized relocation type %#x in section `%pA'"), d, type,
                     section);
  _xol_error_handler(_("is this version of the linker - %s - out of date ?"),
                     _xol_version_string);
  xol_set_error(xol_error_bad_value);
  return false;
}

}  // extern "C"
