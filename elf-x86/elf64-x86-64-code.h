// Instruction-level work of the x86-64 link: the tests of the code
// sequences around TLS relocations, their rewrites for the initial-exec and
// local-exec models, and the rewrite of GOT loads into direct references.
// Everything here reads and writes only the section bytes it is given and
// checks every offset against the section size.
#pragma once

#include <cstdint>

namespace x86_64_code {

// Relocation types these routines name.
enum : unsigned {
  R_NONE = 0, R_64 = 1, R_PC32 = 2, R_GOT32 = 3, R_PLT32 = 4, R_COPY = 5, R_GLOB_DAT = 6,
  R_JUMP_SLOT = 7, R_RELATIVE = 8, R_GOTPCREL = 9, R_32 = 10, R_32S = 11, R_16 = 12,
  R_PC16 = 13, R_8 = 14, R_PC8 = 15, R_DTPMOD64 = 16, R_DTPOFF64 = 17, R_TPOFF64 = 18,
  R_TLSGD = 19, R_TLSLD = 20, R_DTPOFF32 = 21, R_GOTTPOFF = 22, R_TPOFF32 = 23, R_PC64 = 24,
  R_GOTOFF64 = 25, R_GOTPC32 = 26, R_GOT64 = 27, R_GOTPCREL64 = 28, R_GOTPC64 = 29,
  R_GOTPLT64 = 30, R_PLTOFF64 = 31, R_SIZE32 = 32, R_SIZE64 = 33, R_GOTPC32_TLSDESC = 34,
  R_TLSDESC_CALL = 35, R_TLSDESC = 36, R_IRELATIVE = 37, R_RELATIVE64 = 38, R_PC32_BND = 39,
  R_PLT32_BND = 40, R_GOTPCRELX = 41, R_REX_GOTPCRELX = 42, R_GNU_VTINHERIT = 250,
  R_GNU_VTENTRY = 251
};

// Bit of the 8-bit type that marks a relocation rewritten by GOT-load
// relaxation.
inline constexpr unsigned kConvertedMark = 0x80;

// What the sequence test learned about a general- or local-dynamic call.
struct tls_call_shape {
  bool large = false;      // movabs/add/call *%rax form of the large model
  bool indirect = false;   // call *__tls_get_addr@GOTPCREL(%rip)
};

// Tests the bytes around a TLS relocation of type R_TYPE at offset O of a
// section of SIZE bytes (ELF64 input, or x32 when !ELF64).  For TLSGD and
// TLSLD it fills SHAPE; the caller checks the relocation of the call.
bool tls_sequence_ok(unsigned r_type, const uint8_t *c, uint64_t size, uint64_t o, bool elf64,
                     tls_call_shape *shape);

// The relocation type the call of a general- or local-dynamic sequence must
// have.
inline bool tls_call_reloc_ok(const tls_call_shape &s, unsigned call_type) {
  call_type &= 0x7f;
  if (s.large)
    return call_type == R_PLTOFF64;
  if (s.indirect)
    return call_type == R_GOTPCRELX;
  return call_type == R_PC32 || call_type == R_PLT32;
}

// Rewrites to initial exec.  GOT_DISP is the slot's address minus the
// address of the relocated field (section address + O).  False: the bytes
// leave no room for the template (corrupt input).
bool tls_gd_to_ie(uint8_t *c, uint64_t size, uint64_t o, bool elf64_out, int64_t got_disp);
bool tls_desc_to_ie(uint8_t *c, uint64_t size, uint64_t o, int64_t got_disp);
// The descriptor call becomes a NOP (two bytes, three for an x32 call with
// the 0x67 prefix).
bool tls_desc_call_to_nop(uint8_t *c, uint64_t size, uint64_t o);

// Rewrites to local exec; TPOFF is the offset from the thread pointer.
bool tls_gd_to_le(uint8_t *c, uint64_t size, uint64_t o, bool elf64_out, int64_t tpoff);
bool tls_desc_to_le(uint8_t *c, uint64_t size, uint64_t o, int64_t tpoff);
bool tls_ie_to_le(uint8_t *c, uint64_t size, uint64_t o, bool elf64_out, int64_t tpoff);
bool tls_ld_to_le(uint8_t *c, uint64_t size, uint64_t o, bool elf64_out);

// The decision inputs of a GOT-load rewrite, settled by the caller from the
// symbol it resolves to.
struct got_load_facts {
  unsigned r_type = 0;         // GOTPCREL, GOTPCRELX or REX_GOTPCRELX
  bool to_pc32 = false;        // only the pc-relative forms are allowed
  bool absolute_local = false; // an absolute symbol that resolves locally
  bool elf64_out = true;
  bool tls_get_addr = false;   // the call is to the TLS address resolver
  bool call_nop_after = false;
  uint8_t call_nop = 0x67;
  uint64_t check_value = 0;    // value of an absolute symbol (0 otherwise)
};

// The result of a GOT-load rewrite: the new type (0: left alone), the new
// relocation offset and addend.
struct got_load_result {
  unsigned new_type = 0;
  uint64_t offset = 0;
  int64_t addend = 0;
};

// Rewrites the GOT load at offset O (addend -4 already checked by the
// caller) into a direct reference.
got_load_result convert_got_load(uint8_t *c, uint64_t size, uint64_t o, int64_t addend,
                                 const got_load_facts &f);

}  // namespace x86_64_code
