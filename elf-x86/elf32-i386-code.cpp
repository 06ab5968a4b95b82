// Instruction-level work of the i386 link: the tests of the code sequences
// around TLS relocations, their rewrites for the initial-exec and
// local-exec models, and the rewrite of GOT32X loads into direct
// references.  Every read and write is bounded by the section size.
#include <cstring>

#include "elf-x86/elf32-i386-link.h"

namespace i386_code {

namespace {

void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// [o - before, o + after) lies inside the section.
bool fits(uint64_t size, uint64_t o, uint64_t before, uint64_t after) {
  // Testing o <= size first keeps size - o from wrapping, and no sum is formed that could
  // overflow: size 10, o 8 and after 4 give 2 >= 4, so the range is refused.
  return o >= before && o <= size && size - o >= after;
}

// The call of the TLS resolver at Q (o + 4) after a lea whose base
// register is BASE; ROOM is the bytes left from Q to the section end.
tls_call call_at(const uint8_t *q, uint64_t room, unsigned base, bool need_nop) {
  if (room >= 6 && q[0] == 0x67 && q[1] == 0xe8)
    return tls_call::addr32;
  // The r/m bits must name the lea's own base register: with base 3 the second byte has to be
  // 0x93.
  if (room >= 6 && q[0] == 0xff && (q[1] & 0xf8) == 0x90 && (q[1] & 7) == base)
    return tls_call::indirect;
  if (room >= 5 && q[0] == 0xe8 && base == 3) {
    // A direct call takes 5 bytes while the general-dynamic rewrites overwrite 12 bytes from the
    // lea on, so that caller insists on a nop as the sixth; the local-dynamic rewrite has an
    // 11-byte form and does not.
    if (!need_nop)
      return tls_call::direct;
    if (room >= 6 && q[5] == 0x90)
      return tls_call::direct;
  }
  return tls_call::none;
}

}  // namespace

bool tls_sequence_ok(unsigned type, const uint8_t *c, uint64_t size, uint64_t o,
                     tls_call *call) {
  *call = tls_call::none;
  switch (type) {
    case R_TLS_GD: {
      // leal x@tlsgd(,%ebx,1), %eax; call ___tls_get_addr@PLT   (12 bytes), or
      // leal x@tlsgd(%reg), %eax followed by call;nop, addr32 call or
      // call *___tls_get_addr@GOT(%reg)                         (12 bytes).
      if (!fits(size, o, 2, 4))
        return false;
      const uint8_t *q = c + o + 4;
      uint64_t room = size - (o + 4);
      // A ModRM of 0x04 means a SIB byte follows, which puts the opcode at o - 3; 3 + 4 + 5 bytes
      // then make the 12 without a nop.
      if (c[o - 2] == 0x04) {
        if (o < 3 || c[o - 3] != 0x8d || c[o - 1] != 0x1d || room < 5 || q[0] != 0xe8)
          return false;
        *call = tls_call::direct;
        return true;
      }
      uint8_t m = c[o - 1];
      // The mask accepts a 32-bit displacement with %eax as destination. r/m 0 would make %eax the
      // base as well, and r/m 4 would mean a SIB byte.
      if (c[o - 2] != 0x8d || (m & 0xf8) != 0x80 || (m & 7) == 0 || (m & 7) == 4)
        return false;
      *call = call_at(q, room, m & 7, true);
      return *call != tls_call::none;
    }
    case R_TLS_LDM: {
      if (!fits(size, o, 2, 4))
        return false;
      uint8_t m = c[o - 1];
      if (c[o - 2] != 0x8d || (m & 0xf8) != 0x80 || (m & 7) == 0 || (m & 7) == 4)
        return false;
      *call = call_at(c + o + 4, size - (o + 4), m & 7, false);
      return *call != tls_call::none;
    }
    case R_TLS_IE:
      if (!fits(size, o, 1, 4))
        return false;
      // The short form has its opcode right before the field, so it needs one byte in front; the
      // other loads need two.
      if (c[o - 1] == 0xa1)
        return true;
      return o >= 2 && (c[o - 2] == 0x8b || c[o - 2] == 0x03) && (c[o - 1] & 0xc7) == 0x05;
    case R_TLS_GOTIE:
    case R_TLS_IE_32:
      return fits(size, o, 2, 4) && (c[o - 1] & 0xc0) == 0x80 && (c[o - 1] & 7) != 4 &&
             (c[o - 2] == 0x8b || c[o - 2] == 0x2b || c[o - 2] == 0x03);
    case R_TLS_GOTDESC:
      return fits(size, o, 2, 4) && c[o - 2] == 0x8d && (c[o - 1] & 0xc7) == 0x83;
    case R_TLS_DESC_CALL:
      return fits(size, o, 0, 2) && c[o] == 0xff && c[o + 1] == 0x10;
    default:
      return false;
  }
}

bool gd_to_le(uint8_t *c, uint64_t size, uint64_t o, uint32_t tp) {
  static const uint8_t seq[12] = {0x65, 0xa1, 0, 0, 0, 0, 0x81, 0xe8, 0, 0, 0, 0};
  if (!fits(size, o, 2, 4))
    return false;
  // The rewrite starts at the lea, not at the field, so TP goes to at + 8, which lies inside the
  // old call.
  uint64_t at = c[o - 2] == 0x04 ? o - 3 : o - 2;
  if (at + 12 > size || (c[o - 2] == 0x04 && o < 3))
    return false;
  memcpy(c + at, seq, 12);
  put32(c + at + 8, tp);
  return true;
}

bool gd_to_ie(uint8_t *c, uint64_t size, uint64_t o, bool pos, uint32_t slot) {
  static const uint8_t seq[12] = {0x65, 0xa1, 0, 0, 0, 0, 0x2b, 0x80, 0, 0, 0, 0};
  if (!fits(size, o, 2, 4))
    return false;
  bool sib = c[o - 2] == 0x04;
  uint64_t at = sib ? o - 3 : o - 2;
  if ((sib && o < 3) || at + 12 > size)
    return false;
  // The GOT base is the index register in the SIB form (0x1d >> 3 gives 3) and the r/m register
  // otherwise; the new ModRM reuses it, 0x80 | 3 = 0x83.
  unsigned reg = sib ? (c[o - 1] >> 3) & 7 : c[o - 1] & 7;
  memcpy(c + at, seq, 12);
  c[at + 7] = static_cast<uint8_t>(0x80 | reg);
  if (pos)
    c[at + 6] = 0x03;
  put32(c + at + 8, slot);
  return true;
}

bool ldm_to_le(uint8_t *c, uint64_t size, uint64_t o) {
  static const uint8_t long_seq[12] = {0x65, 0xa1, 0, 0, 0, 0, 0x8d, 0xb6, 0, 0, 0, 0};
  static const uint8_t short_seq[11] = {0x65, 0xa1, 0, 0, 0, 0, 0x90, 0x8d, 0x74, 0x26, 0};
  if (!fits(size, o, 2, 5))
    return false;
  // A first call byte of 0xff or 0x67 means a 6-byte call, so 2 + 4 + 6 = 12 bytes are replaced; a
  // plain call leaves 11.
  bool wide = c[o + 4] == 0xff || c[o + 4] == 0x67;
  uint64_t n = wide ? 12 : 11;
  if (o - 2 + n > size)
    return false;
  memcpy(c + o - 2, wide ? long_seq : short_seq, n);
  return true;
}

bool desc_to_le(uint8_t *c, uint64_t size, uint64_t o, uint32_t v) {
  if (!fits(size, o, 2, 4))
    return false;
  // The flip drops the base register and keeps the destination: 0x83 becomes 0x05 and 0x8b becomes
  // 0x0d. It relies on the ModRM that tls_sequence_ok accepts.
  c[o - 1] ^= 0x86;
  put32(c + o, v);
  return true;
}

bool desc_call_to_nop(uint8_t *c, uint64_t size, uint64_t o, bool neg) {
  if (!fits(size, o, 0, 2))
    return false;
  c[o] = neg ? 0xf7 : 0x66;
  c[o + 1] = neg ? 0xd8 : 0x90;
  return true;
}

bool desc_to_ie(uint8_t *c, uint64_t size, uint64_t o, uint32_t slot) {
  if (!fits(size, o, 2, 4))
    return false;
  c[o - 2] = 0x8b;
  put32(c + o, slot);
  return true;
}

bool ie_to_le(uint8_t *c, uint64_t size, uint64_t o, uint32_t v) {
  if (!fits(size, o, 1, 4))
    return false;
  if (c[o - 1] == 0xa1) {
    c[o - 1] = 0xb8;
  } else {
    if (o < 2)
      return false;
    // The destination moves from the reg bits to the r/m bits of a register operand: 0x8b 0x0d has
    // register 1 and becomes 0xc7 0xc1.
    unsigned reg = (c[o - 1] >> 3) & 7;
    if (c[o - 2] == 0x8b)
      c[o - 2] = 0xc7;
    else if (c[o - 2] == 0x03)
      c[o - 2] = 0x81;
    else
      return false;
    c[o - 1] = static_cast<uint8_t>(0xc0 | reg);
  }
  put32(c + o, v);
  return true;
}

bool gotie_to_le(uint8_t *c, uint64_t size, uint64_t o, uint32_t v) {
  if (!fits(size, o, 2, 4))
    return false;
  unsigned reg = (c[o - 1] >> 3) & 7;
  switch (c[o - 2]) {
    case 0x8b: c[o - 2] = 0xc7; c[o - 1] = static_cast<uint8_t>(0xc0 | reg); break;
    case 0x2b: c[o - 2] = 0x81; c[o - 1] = static_cast<uint8_t>(0xe8 | reg); break;
    case 0x03: c[o - 2] = 0x81; c[o - 1] = static_cast<uint8_t>(0xc0 | reg); break;
    default: return false;
  }
  put32(c + o, v);
  return true;
}

unsigned relax_got32x(uint8_t *c, uint64_t size, uint64_t *op, const got32x_facts &f,
                      bool branch_ok, bool load_ok, bool force_32) {
  uint64_t o = *op;
  if (!fits(size, o, 2, 4))
    return 0;
  // The field holds the addend. A non-zero one addresses something other than the start of the
  // symbol's slot, which no direct reference can replace.
  if (c[o] | c[o + 1] | c[o + 2] | c[o + 3])
    return 0;
  uint8_t modrm = c[o - 1];
  uint8_t opcode = c[o - 2];
  unsigned reg = (modrm >> 3) & 7;
  bool baseless = (modrm & 0xc7) == 0x05;
  bool to32 = !f.pic || baseless || force_32;
  if (opcode == 0xff) {
    if (!branch_ok)
      return 0;
    if (modrm == 0x15 || (modrm & 0xf8) == 0x90) {
      // call *x@GOT(%reg): a direct call with a one-byte prefix or suffix.
      if (f.tls_get_addr) {
        // This prefix yields the 0x67 0xe8 pair that call_at recognises, so a later TLS rewrite
        // still finds its resolver call.
        c[o - 2] = 0x67;
      } else if (f.call_nop_after) {
        c[o + 3] = f.call_nop;
        o -= 1;
      } else {
        c[o - 2] = f.call_nop;
      }
      c[o - 1] = 0xe8;
    } else {
      // jmp *x@GOT(%reg): jmp rel32; nop.
      c[o - 2] = 0xe9;
      c[o + 3] = 0x90;
      o -= 1;
    }
    // The stored addend is -4 because the processor counts from the end of the field: a field at
    // 0x100 with target 0x200 ends up as 0xfc, and 0x104 + 0xfc = 0x200.
    put32(c + o, 0xfffffffcu);
    *op = o;
    return R_PC32;
  }
  if (!load_ok)
    return 0;
  if (opcode == 0x8b) {
    if ((f.absolute && f.local_ref) || to32) {
      c[o - 1] = static_cast<uint8_t>(0xc0 | reg);
      c[o - 2] = 0xc7;
      return R_32;
    }
    // As a lea the instruction keeps its base register, so the address stays relative to the GOT
    // and needs no dynamic relocation.
    c[o - 2] = 0x8d;
    return R_GOTOFF;
  }
  if (!to32)
    return 0;
  if (opcode == 0x85) {
    c[o - 2] = 0xf7;
    c[o - 1] = static_cast<uint8_t>(0xc0 | reg);
  } else {
    c[o - 2] = 0x81;
    // The operation moves from the opcode to the ModRM: 0x3b & 0x3c is 0x38, so register 1 gives
    // 0xf9.
    c[o - 1] = static_cast<uint8_t>(0xc0 | (opcode & 0x3c) | reg);
  }
  return R_32;
}

}  // namespace i386_code
