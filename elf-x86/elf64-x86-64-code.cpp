// Code-sequence tests and rewrites of the x86-64 link (TLS models and GOT
// loads).  Each rewrite first checks that its template fits the section.
#include "elf-x86/elf64-x86-64-code.h"

#include <cstring>

namespace x86_64_code {
namespace {


// Recognises and overwrites x86-64 instruction bytes around a relocation field at offset o.
// tls_sequence_ok has to accept a TLS sequence before a rewrite is applied, because the rewrites
// check room but look at few or none of the opcodes. A rewrite keeps the total length of the
// sequence, padding with prefixes or NOPs, so no other code moves. One that returns false has
// written nothing. Values are stored through put32, which keeps the low 32 bits, least significant
// byte first, with no range check.
void put32(uint8_t *p, int64_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

// Fills C[START .. START+N) from TEMPL when the span lies in the section.
template <unsigned N>
bool place(uint8_t *c, uint64_t size, uint64_t o, unsigned back, const uint8_t (&templ)[N]) {
  // The order matters: o - back would wrap if o were smaller than back. With size 20, o 8 and back
  // 4, the span starts at 4 and a 16-byte template just fits.
  if (o < back || o - back > size || N > size - (o - back))
    return false;
  memcpy(c + o - back, templ, N);
  return true;
}

// lea disp32(%rip), %rdi; its displacement is the relocated field, so these bytes sit at o - 3.
const uint8_t lea_rdi[3] = {0x48, 0x8d, 0x3d};

// The large-model call sequence: movabs $__tls_get_addr@pltoff, %rax;
// add %rbx or %r15, %rax; call *%rax.
bool large_call_form(const uint8_t *c, uint64_t size, uint64_t o) {
  // The 15 bytes of the call follow the 4-byte field, hence 19. The movabs immediate, q[2] to
  // q[9], is not compared because it holds a value of its own.
  if (o < 3 || o + 19 > size || memcmp(c + o - 3, lea_rdi, 3) != 0)
    return false;
  const uint8_t *q = c + o + 4;
  if (q[0] != 0x48 || q[1] != 0xb8 || q[11] != 0x01 || q[13] != 0xff || q[14] != 0xd0)
    return false;
  return (q[10] == 0x48 && q[12] == 0xd8) || (q[10] == 0x4c && q[12] == 0xf8);
}

}  // namespace

bool tls_sequence_ok(unsigned r_type, const uint8_t *c, uint64_t size, uint64_t o, bool elf64,
                     tls_call_shape *shape) {
  tls_call_shape local;
  if (!shape)
    shape = &local;
  *shape = tls_call_shape{};
  // Masking drops kConvertedMark, so a type already marked by GOT-load relaxation is tested like
  // the plain one.
  switch (r_type & 0x7f) {
    case R_GOTTPOFF:
      if (o >= 3 && o + 4 <= size) {
        if (elf64 && (c[o - 3] & 0xfb) != 0x48)
          return false;
      } else if (elf64 || o < 2 || o + 3 > size) {
        return false;
      }
      // Accepts mov (0x8b) or add (0x03). The mask 0xc7 ignores the register bits and demands a
      // %rip-relative operand: ModRM 0x3d and 0x05 both pass.
      return (c[o - 2] == 0x8b || c[o - 2] == 0x03) && (c[o - 1] & 0xc7) == 0x05;
    case R_GOTPC32_TLSDESC:
      if (o < 3 || o + 4 > size)
        return false;
      // Clearing bit 2 lets REX 0x48 and 0x4c through, so %r8 to %r15 are accepted too. x32 also
      // allows 0x40 and 0x44, the same pair without the 64-bit width.
      if ((c[o - 3] & 0xfb) != 0x48 && !(!elf64 && (c[o - 3] & 0xfb) == 0x40))
        return false;
      return c[o - 2] == 0x8d && (c[o - 1] & 0xc7) == 0x05;
    case R_TLSDESC_CALL: {
      if (o > size || size - o < 2)
        return false;
      uint64_t p = o;
      if (!elf64 && c[p] == 0x67) {
        if (size - o < 3)
          return false;
        p++;
      }
      return c[p] == 0xff && c[p + 1] == 0x10;
    }
    case R_TLSGD: {
      // Four bytes of field plus the eight of a padded call; large_call_form makes its own, longer
      // test.
      if (o > size || size - o < 12)
        return false;
      static const uint8_t forms[3][4] = {
          {0x66, 0x48, 0xff, 0x15}, {0x66, 0x48, 0x67, 0xe8}, {0x66, 0x66, 0x48, 0xe8}};
      static const uint8_t lead64[4] = {0x66, 0x48, 0x8d, 0x3d};
      const uint8_t *q = c + o + 4;
      for (unsigned i = 0; i < 3; i++)
        if (memcmp(q, forms[i], 4) == 0) {
          bool lead = elf64 ? (o >= 4 && memcmp(c + o - 4, lead64, 4) == 0)
                            : (o >= 3 && memcmp(c + o - 3, lea_rdi, 3) == 0);
          if (!lead)
            return false;
          shape->indirect = i == 0;
          return true;
        }
      if (elf64 && large_call_form(c, size, o)) {
        shape->large = true;
        return true;
      }
      return false;
    }
    case R_TLSLD: {
      if (o < 3 || o > size || size - o < 9 || memcmp(c + o - 3, lea_rdi, 3) != 0)
        return false;
      const uint8_t *q = c + o + 4;
      if (q[0] == 0xe8)
        return true;
      if (q[0] == 0xff && q[1] == 0x15) {
        shape->indirect = true;
        return true;
      }
      if (q[0] == 0x67 && q[1] == 0xe8)
        return true;
      if (elf64 && large_call_form(c, size, o)) {
        shape->large = true;
        return true;
      }
      return false;
    }
    default:
      return true;
  }
}

bool tls_gd_to_ie(uint8_t *c, uint64_t size, uint64_t o, bool elf64_out, int64_t got_disp) {
  // Byte o + 5 is the movabs opcode in the large form, while in the other accepted forms it is a
  // prefix byte. The large sequence is 22 bytes long, so its template ends in a 6-byte NOP.
  if (elf64_out && o + 5 < size && c[o + 5] == 0xb8) {
    static const uint8_t t[22] = {0x64, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0, 0x48, 0x03,
                                  0x05, 0,    0,    0,    0,    0x66, 0x0f, 0x1f, 0x44, 0, 0};
    if (!place(c, size, o, 3, t))
      return false;
    // got_disp is measured from o, but the processor adds the displacement to the end of the
    // instruction, here o + 13. The shorter templates end at o + 12: a got_disp of 0x100 is stored
    // there as 0xf4.
    put32(c + o + 9, got_disp - 13);
    return true;
  }
  if (elf64_out) {
    static const uint8_t t[16] = {0x64, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0,
                                  0,    0x48, 0x03, 0x05, 0,    0, 0, 0};
    if (!place(c, size, o, 4, t))
      return false;
  } else {
    static const uint8_t t[15] = {0x64, 0x8b, 0x04, 0x25, 0, 0, 0, 0,
                                  0x48, 0x03, 0x05, 0,    0, 0, 0};
    if (!place(c, size, o, 3, t))
      return false;
  }
  put32(c + o + 8, got_disp - 12);
  return true;
}

bool tls_desc_to_ie(uint8_t *c, uint64_t size, uint64_t o, int64_t got_disp) {
  if (o < 2 || o > size || size - o < 4)
    return false;
  // Turning lea into mov loads the slot's contents instead of its address; REX and ModRM stay
  // valid as they are.
  c[o - 2] = 0x8b;
  put32(c + o, got_disp - 4);
  return true;
}

bool tls_desc_call_to_nop(uint8_t *c, uint64_t size, uint64_t o) {
  if (o > size || size - o < 2)
    return false;
  if (c[o] == 0x67) {
    if (size - o < 3)
      return false;
    c[o] = 0x0f;
    c[o + 1] = 0x1f;
    c[o + 2] = 0x00;
    return true;
  }
  c[o] = 0x66;
  c[o + 1] = 0x90;
  return true;
}

bool tls_gd_to_le(uint8_t *c, uint64_t size, uint64_t o, bool elf64_out, int64_t tpoff) {
  if (elf64_out && o + 5 < size && c[o + 5] == 0xb8) {
    static const uint8_t t[22] = {0x64, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0, 0x48, 0x8d,
                                  0x80, 0,    0,    0,    0,    0x66, 0x0f, 0x1f, 0x44, 0, 0};
    if (!place(c, size, o, 3, t))
      return false;
    // Stored without a bias, because the lea adds it to %rax and not to %rip.
    put32(c + o + 9, tpoff);
    return true;
  }
  if (elf64_out) {
    static const uint8_t t[16] = {0x64, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0,
                                  0,    0x48, 0x8d, 0x80, 0,    0, 0, 0};
    if (!place(c, size, o, 4, t))
      return false;
  } else {
    static const uint8_t t[15] = {0x64, 0x8b, 0x04, 0x25, 0, 0, 0, 0,
                                  0x48, 0x8d, 0x80, 0,    0, 0, 0};
    if (!place(c, size, o, 3, t))
      return false;
  }
  put32(c + o + 8, tpoff);
  return true;
}

bool tls_desc_to_le(uint8_t *c, uint64_t size, uint64_t o, int64_t tpoff) {
  if (o < 3 || o > size || size - o < 4)
    return false;
  uint8_t rex = c[o - 3];
  // The register moves from the ModRM reg field to r/m, so its high bit must move from REX.R to
  // REX.B: 0x4c becomes 0x49. Otherwise the mov would write %rax to %rdi in place of %r8 to %r15.
  c[o - 3] = static_cast<uint8_t>((rex & 0x48) | ((rex & 0x04) ? 0x01 : 0));
  c[o - 1] = static_cast<uint8_t>(0xc0 | ((c[o - 1] >> 3) & 7));
  c[o - 2] = 0xc7;
  put32(c + o, tpoff);
  return true;
}

bool tls_ie_to_le(uint8_t *c, uint64_t size, uint64_t o, bool elf64_out, int64_t tpoff) {
  if (o < 2 || o > size || size - o < 4)
    return false;
  bool has_rex = o >= 3;
  if (!has_rex && elf64_out)
    return false;
  uint8_t op = c[o - 2];
  unsigned reg = (c[o - 1] >> 3) & 7;
  uint8_t rex = has_rex ? c[o - 3] : 0;
  auto fix_rex = [&](uint8_t from64, uint8_t to64, uint8_t from32, uint8_t to32) {
    if (!has_rex)
      return;
    if (rex == from64)
      c[o - 3] = to64;
    else if (!elf64_out && rex == from32)
      c[o - 3] = to32;
  };
  if (op == 0x8b) {
    fix_rex(0x4c, 0x49, 0x44, 0x41);
    c[o - 2] = 0xc7;
    c[o - 1] = static_cast<uint8_t>(0xc0 | reg);
  } else if (reg == 4) {
    fix_rex(0x4c, 0x49, 0x44, 0x41);
    c[o - 2] = 0x81;
    c[o - 1] = static_cast<uint8_t>(0xc0 | reg);
  } else {
    // The register is both base and destination of the lea, so REX.R stays and REX.B joins it:
    // 0x4c becomes 0x4d. Register 3 gives ModRM 0x80 | 0x18 | 3 = 0x9b.
    fix_rex(0x4c, 0x4d, 0x44, 0x45);
    c[o - 2] = 0x8d;
    c[o - 1] = static_cast<uint8_t>(0x80 | reg << 3 | reg);
  }
  put32(c + o, tpoff);
  return true;
}

bool tls_ld_to_le(uint8_t *c, uint64_t size, uint64_t o, bool elf64_out) {
  if (elf64_out) {
    if (o + 5 >= size)
      return false;
    if (c[o + 5] == 0xb8) {
      static const uint8_t t[22] = {0x66, 0x66, 0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84,
                                    0,    0,    0,    0,    0,    0x64, 0x48, 0x8b,
                                    0x04, 0x25, 0,    0,    0,    0};
      return place(c, size, o, 3, t);
    }
    // The indirect and the 0x67-prefixed calls are 6 bytes long, one more than a plain call, so
    // they need 13 bytes instead of 12.
    if (c[o + 4] == 0xff || c[o + 4] == 0x67) {
      static const uint8_t t[13] = {0x66, 0x66, 0x66, 0x66, 0x64, 0x48, 0x8b,
                                    0x04, 0x25, 0,    0,    0,    0};
      return place(c, size, o, 3, t);
    }
    static const uint8_t t[12] = {0x66, 0x66, 0x66, 0x64, 0x48, 0x8b,
                                  0x04, 0x25, 0,    0,    0,    0};
    return place(c, size, o, 3, t);
  }
  if (o + 4 >= size)
    return false;
  if (c[o + 4] == 0xff || c[o + 4] == 0x67) {
    static const uint8_t t[13] = {0x66, 0x0f, 0x1f, 0x40, 0x00, 0x64, 0x8b,
                                  0x04, 0x25, 0,    0,    0,    0};
    return place(c, size, o, 3, t);
  }
  static const uint8_t t[12] = {0x0f, 0x1f, 0x40, 0x00, 0x64, 0x8b,
                                0x04, 0x25, 0,    0,    0,    0};
  return place(c, size, o, 3, t);
}

got_load_result convert_got_load(uint8_t *c, uint64_t size, uint64_t o, int64_t addend,
                                 const got_load_facts &f) {
  // Until a rewrite succeeds, new_type stays 0 and the bytes stay untouched, so each early return
  // of r means the load was left alone.
  got_load_result r;
  r.offset = o;
  r.addend = addend;
  unsigned need = f.r_type == R_REX_GOTPCRELX ? 3 : 2;
  if (o < need || o > size || size - o < 4 || addend != -4)
    return r;
  bool xform = f.r_type == R_GOTPCRELX || f.r_type == R_REX_GOTPCRELX;
  uint8_t op = c[o - 2];
  uint8_t modrm = c[o - 1];
  if (op != 0x8b && !xform)
    return r;

  auto move_field_down = [&]() {
    // A direct call or jmp has a one-byte opcode where the indirect one has two. The field slides
    // down a byte, freeing c[o + 3] for padding, and the caller must go on with r.offset.
    memmove(c + o - 1, c + o, 4);
    r.offset = o - 1;
  };
  if (op == 0xff) {
    if (modrm == 0x25) {
      move_field_down();
      c[o - 2] = 0xe9;
      c[o + 3] = 0x90;
    } else if (f.tls_get_addr) {
      // The prefix is fixed at 0x67 here, whatever call_nop holds, because tls_sequence_ok and
      // tls_ld_to_le recognise a converted call by it.
      c[o - 2] = 0x67;
      c[o - 1] = 0xe8;
    } else if (f.call_nop_after) {
      move_field_down();
      c[o - 2] = 0xe8;
      c[o + 3] = f.call_nop;
    } else {
      c[o - 2] = f.call_nop;
      c[o - 1] = 0xe8;
    }
    r.new_type = R_PC32;
    return r;
  }

  unsigned reg = (modrm >> 3) & 7;
  bool has_rex = f.r_type == R_REX_GOTPCRELX;
  uint8_t rex = has_rex ? c[o - 3] : 0;
  auto fits = [&](bool sign) {
    if (f.check_value == 0)
      return true;
    // The signed test relies on wraparound: 0xffffffff80000000 plus 0x80000000 is 0 and passes,
    // while 0x80000000 gives 0x100000000 and fails.
    return sign ? f.check_value + 0x80000000ull <= 0xffffffffull
                : f.check_value <= 0xffffffffull;
  };
  auto move_rex_r = [&](uint8_t v) -> uint8_t {
    uint8_t out = static_cast<uint8_t>(v & ~0x04);
    if (v & 0x04)
      out |= 0x01;
    return out;
  };

  uint8_t new_op;
  if (op == 0x8b) {
    if (!((f.absolute_local) || !f.to_pc32)) {
      c[o - 2] = 0x8d;
      r.new_type = R_PC32;
      return r;
    }
    new_op = 0xc7;
    unsigned type;
    uint8_t new_rex = rex;
    if (has_rex && (rex & 0x08)) {
      if (f.elf64_out) {
        if (!fits(true))
          return r;
        // With REX.W the 32-bit immediate is sign-extended, hence R_32S. The x32 branch drops
        // REX.W instead, so the value is zero-extended and R_32 fits.
        type = R_32S;
        new_rex = move_rex_r(rex);
      } else {
        if (!fits(false))
          return r;
        type = R_32;
        new_rex = move_rex_r(static_cast<uint8_t>(rex & ~0x08));
      }
    } else {
      if (!fits(false))
        return r;
      type = R_32;
      if (has_rex)
        new_rex = move_rex_r(rex);
    }
    c[o - 1] = static_cast<uint8_t>(0xc0 | reg);
    if (has_rex)
      c[o - 3] = new_rex;
    c[o - 2] = new_op;
    r.new_type = type;
    // The -4 made up for %rip pointing past the field; an immediate is absolute and needs no such
    // correction.
    r.addend = 0;
    return r;
  }

  // ALU and test instructions of the X forms.
  if (f.to_pc32)
    return r;
  bool wide = has_rex && (rex & 0x08);
  if (!fits(wide))
    return r;
  if (op == 0x85) {
    new_op = 0xf7;
    c[o - 1] = static_cast<uint8_t>(0xc0 | reg);
  } else {
    new_op = 0x81;
    // Bits 3 to 5 of the opcode name the operation and become the ModRM extension of 0x81: cmp,
    // 0x3b, gives 0x38, which is /7.
    c[o - 1] = static_cast<uint8_t>(0xc0 | (op & 0x3c) | reg);
  }
  if (has_rex)
    c[o - 3] = move_rex_r(rex);
  c[o - 2] = new_op;
  r.new_type = wide ? R_32S : R_32;
  r.addend = 0;
  return r;
}

}  // namespace x86_64_code
