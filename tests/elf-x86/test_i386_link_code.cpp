// The instruction rewrites of the i386 link: GOT32X loads into direct
// references, the TLS sequences into the initial- and local-exec models,
// and their bounds when the relocation sits at the end of its section.
#include <gtest/gtest.h>

#include <vector>

#include "elf-x86/elf32-i386-link.h"

namespace {

using namespace i386_code;
using bytes = std::vector<uint8_t>;

// Only `pic` has to be given; the defaults describe a local, non-absolute symbol that is not the
// TLS resolver, with no nop after the call. The flags are positional, so `facts(true, true, false,
// false, true)` means PIC, local and nop after.
got32x_facts facts(bool pic, bool local = true, bool absolute = false, bool tls = false,
                   bool nop_after = false) {
  got32x_facts f;
  f.pic = pic;
  f.local_ref = local;
  f.absolute = absolute;
  f.tls_get_addr = tls;
  f.call_nop_after = nop_after;
  return f;
}

// Each row is a complete small section, so the size handed to the rewrite is the section end. The
// cut rows are one byte short of the four-byte field and must come back unchanged.
TEST(I386LinkCode, Got32xRewrites) {
  struct got_case {
    const char *title;
    bytes code;
    uint64_t off;
    got32x_facts f;
    bool branch, load;
    // When a load turns immediate, the register moves from the reg field of the ModRM byte to its
    // rm field: 0x8b holds reg 1 (%ecx), which gives 0xc0 | 1 = 0xc1. Branch rows hold fc ff ff
    // ff, which is -4, because a rel32 displacement counts from the end of its own four-byte
    // field.
    bytes want;
    // 0 stands for "not rewritten"; any other value is the relocation type that now applies to the
    // field.
    unsigned type;
    // The field moves when the new opcode is one byte long. With the nop after, e8 sits at byte 0,
    // the displacement starts at 1 instead of 2, and the spare byte 5 takes the padding. The TLS
    // resolver row keeps the prefix in front, and so offset 2, even though the nop flag is set.
    uint64_t new_off;
  } cases[] = {
      {"mov in PIC becomes lea", {0x8b, 0x83, 0, 0, 0, 0}, 2, facts(true), false, true,
       {0x8d, 0x83, 0, 0, 0, 0}, R_GOTOFF, 2},
      {"mov in an executable becomes mov $imm", {0x8b, 0x8b, 0, 0, 0, 0}, 2, facts(false), false,
       true, {0xc7, 0xc1, 0, 0, 0, 0}, R_32, 2},
      {"baseless mov becomes mov $imm", {0x8b, 0x05, 0, 0, 0, 0}, 2, facts(false), false, true,
       {0xc7, 0xc0, 0, 0, 0, 0}, R_32, 2},
      {"add in an executable becomes add $imm", {0x03, 0x8b, 0, 0, 0, 0}, 2, facts(false), false,
       true, {0x81, 0xc1, 0, 0, 0, 0}, R_32, 2},
      {"test becomes test $imm", {0x85, 0x93, 0, 0, 0, 0}, 2, facts(false), false, true,
       {0xf7, 0xc2, 0, 0, 0, 0}, R_32, 2},
      {"add in PIC is left alone", {0x03, 0x8b, 0, 0, 0, 0}, 2, facts(true), false, true,
       {0x03, 0x8b, 0, 0, 0, 0}, 0, 2},
      {"call becomes addr32 call", {0xff, 0x93, 0, 0, 0, 0}, 2, facts(true), true, false,
       {0x67, 0xe8, 0xfc, 0xff, 0xff, 0xff}, R_PC32, 2},
      {"call with the nop after", {0xff, 0x93, 0, 0, 0, 0}, 2, facts(true, true, false, false, true),
       true, false, {0xe8, 0xfc, 0xff, 0xff, 0xff, 0x67}, R_PC32, 1},
      {"call of the TLS resolver", {0xff, 0x93, 0, 0, 0, 0}, 2,
       facts(true, true, false, true, true), true, false, {0x67, 0xe8, 0xfc, 0xff, 0xff, 0xff},
       R_PC32, 2},
      {"jmp becomes jmp rel32; nop", {0xff, 0xa3, 0, 0, 0, 0}, 2, facts(true), true, false,
       {0xe9, 0xfc, 0xff, 0xff, 0xff, 0x90}, R_PC32, 1},
      {"a non-zero addend is left alone", {0x8b, 0x83, 4, 0, 0, 0}, 2, facts(true), false, true,
       {0x8b, 0x83, 4, 0, 0, 0}, 0, 2},
      {"offset 1 is left alone", {0x83, 0, 0, 0, 0}, 1, facts(true), false, true,
       {0x83, 0, 0, 0, 0}, 0, 1},
      {"a field cut by the section end is left alone", {0x8b, 0x83, 0, 0, 0}, 2, facts(true),
       false, true, {0x8b, 0x83, 0, 0, 0}, 0, 2},
      {"a call cut by the section end is left alone", {0xff, 0x93, 0, 0, 0}, 2, facts(true), true,
       false, {0xff, 0x93, 0, 0, 0}, 0, 2},
  };
  for (const got_case &c : cases) {
    SCOPED_TRACE(c.title);
    // The rewrite works in place, so it gets a copy and the table row stays intact.
    bytes b = c.code;
    uint64_t off = c.off;
    unsigned t = relax_got32x(b.data(), b.size(), &off, c.f, c.branch, c.load, false);
    // For the rows left alone, `want` equals `code`, so this also catches a rewrite that changes
    // bytes and then returns 0.
    EXPECT_EQ(b, c.want);
    EXPECT_EQ(t, c.type);
    EXPECT_EQ(off, c.new_off);
  }
}

// General and local dynamic sequences: which ones pass, and the rewrites.
TEST(I386LinkCode, DynamicModelSequences) {
  struct seq_case {
    const char *title;
    unsigned type;
    bytes code;
    // Offset of the lea displacement, not of the instruction: 3 after the SIB form (8d 04 1d), 2
    // after the plain form (8d 83).
    uint64_t off;
    bool ok;
    // The call form found after the lea. An indirect call has to use the same base register as the
    // lea: 0x83 and 0x93 both have rm 3 (%ebx), while 0x91 has rm 1 (%ecx) and is refused.
    tls_call call;
  } cases[] = {
      {"GD with SIB and call", R_TLS_GD,
       {0x8d, 0x04, 0x1d, 0, 0, 0, 0, 0xe8, 0, 0, 0, 0}, 3, true, tls_call::direct},
      {"GD plain lea, call and nop", R_TLS_GD,
       {0x8d, 0x83, 0, 0, 0, 0, 0xe8, 0, 0, 0, 0, 0x90}, 2, true, tls_call::direct},
      {"GD plain lea and call without the nop", R_TLS_GD,
       {0x8d, 0x83, 0, 0, 0, 0, 0xe8, 0, 0, 0, 0, 0x00}, 2, false, tls_call::none},
      {"GD indirect call through the base register", R_TLS_GD,
       {0x8d, 0x83, 0, 0, 0, 0, 0xff, 0x93, 0, 0, 0, 0}, 2, true, tls_call::indirect},
      {"GD indirect call through another register", R_TLS_GD,
       {0x8d, 0x83, 0, 0, 0, 0, 0xff, 0x91, 0, 0, 0, 0}, 2, false, tls_call::none},
      {"GD addr32 call", R_TLS_GD,
       {0x8d, 0x86, 0, 0, 0, 0, 0x67, 0xe8, 0, 0, 0, 0}, 2, true, tls_call::addr32},
      {"GD indirect call cut by the section end", R_TLS_GD,
       {0x8d, 0x83, 0, 0, 0, 0, 0xff, 0x93, 0, 0, 0}, 2, false, tls_call::none},
      {"LDM and call", R_TLS_LDM, {0x8d, 0x83, 0, 0, 0, 0, 0xe8, 0, 0, 0, 0}, 2, true,
       tls_call::direct},
      {"LDM indirect", R_TLS_LDM, {0x8d, 0x83, 0, 0, 0, 0, 0xff, 0x93, 0, 0, 0, 0}, 2, true,
       tls_call::indirect},
      {"LDM indirect call cut by the section end", R_TLS_LDM,
       {0x8d, 0x83, 0, 0, 0, 0, 0xff, 0x93, 0, 0, 0}, 2, false, tls_call::none},
      {"LDM addr32 call cut by the section end", R_TLS_LDM,
       {0x8d, 0x83, 0, 0, 0, 0, 0x67, 0xe8, 0, 0, 0}, 2, false, tls_call::none},
      {"LDM with %eax as base", R_TLS_LDM, {0x8d, 0x80, 0, 0, 0, 0, 0xe8, 0, 0, 0, 0}, 2, false,
       tls_call::none},
  };
  for (const seq_case &c : cases) {
    SCOPED_TRACE(c.title);
    tls_call call;
    EXPECT_EQ(tls_sequence_ok(c.type, c.code.data(), c.code.size(), c.off, &call), c.ok);
    // `call` starts out unset and is compared for refused rows too, so `tls_sequence_ok` has to
    // store `none` when it returns false.
    EXPECT_EQ(call, c.call);
  }
  // To local exec: SIB form one byte earlier than the plain form.
  bytes sib = {0x8d, 0x04, 0x1d, 0, 0, 0, 0, 0xe8, 0, 0, 0, 0};
  ASSERT_TRUE(gd_to_le(sib.data(), sib.size(), 3, 0x10));
  // Twelve bytes are replaced: six for movl %gs:0,%eax and six for subl $0x10,%eax.
  EXPECT_EQ(sib, (bytes{0x65, 0xa1, 0, 0, 0, 0, 0x81, 0xe8, 0x10, 0, 0, 0}));
  bytes plain = {0x8d, 0x83, 0, 0, 0, 0, 0xe8, 0, 0, 0, 0, 0x90};
  ASSERT_TRUE(gd_to_le(plain.data(), plain.size(), 2, 0x10));
  // The plain lea and call take 6 + 5 = 11 bytes, so the rewrite needs the trailing nop as its
  // twelfth.
  EXPECT_EQ(plain, (bytes{0x65, 0xa1, 0, 0, 0, 0, 0x81, 0xe8, 0x10, 0, 0, 0}));
  // To initial exec: subl x@gottpoff(%reg), or addl for the negative slot.
  bytes ie = {0x8d, 0x04, 0x1d, 0, 0, 0, 0, 0xe8, 0, 0, 0, 0};
  ASSERT_TRUE(gd_to_ie(ie.data(), ie.size(), 3, false, 0x20));
  // The base register comes out of the SIB byte: 0x1d has index 3 (%ebx), which becomes rm 3 in
  // the new ModRM byte 0x83.
  EXPECT_EQ(ie, (bytes{0x65, 0xa1, 0, 0, 0, 0, 0x2b, 0x83, 0x20, 0, 0, 0}));
  bytes iep = {0x8d, 0x83, 0, 0, 0, 0, 0xe8, 0, 0, 0, 0, 0x90};
  ASSERT_TRUE(gd_to_ie(iep.data(), iep.size(), 2, true, 0x20));
  // The flag changes only the opcode, 2b to 03. Here the base register comes straight from the
  // ModRM byte of the lea.
  EXPECT_EQ(iep, (bytes{0x65, 0xa1, 0, 0, 0, 0, 0x03, 0x83, 0x20, 0, 0, 0}));
  // LDM: 11 bytes after a direct call, 12 after an indirect or addr32 one.
  bytes ld = {0x8d, 0x83, 0, 0, 0, 0, 0xe8, 0, 0, 0, 0, 0xcc};
  ASSERT_TRUE(ldm_to_le(ld.data(), ld.size(), 2));
  // The 0xcc is a guard that must survive, as it belongs to the next instruction. The filler after
  // the six-byte movl is a one-byte nop and a four-byte lea that leaves %esi unchanged: 6 + 1 + 4
  // = 11.
  EXPECT_EQ(ld, (bytes{0x65, 0xa1, 0, 0, 0, 0, 0x90, 0x8d, 0x74, 0x26, 0, 0xcc}));
  bytes ldi = {0x8d, 0x83, 0, 0, 0, 0, 0xff, 0x93, 0, 0, 0, 0};
  ASSERT_TRUE(ldm_to_le(ldi.data(), ldi.size(), 2));
  // The longer call leaves six bytes to fill, which a single lea of %esi onto itself does.
  EXPECT_EQ(ldi, (bytes{0x65, 0xa1, 0, 0, 0, 0, 0x8d, 0xb6, 0, 0, 0, 0}));
}

// Every rewrite refuses a sequence whose last byte would fall past the
// section end, and leaves the bytes as they were.
TEST(I386LinkCode, RewritesAtTheSectionEnd) {
  struct end_case {
    const char *title;
    bytes code;     // one byte short of what the rewrite writes
    uint64_t off;
    // The rewrites take different extra arguments. Lambdas without captures fix those and convert
    // to this one pointer type of code, size and offset.
    bool (*rewrite)(uint8_t *, uint64_t, uint64_t);
  } cases[] = {
      {"GD plain to local exec", {0x8d, 0x83, 0, 0, 0, 0, 0xff, 0x93, 0, 0, 0}, 2,
       [](uint8_t *c, uint64_t s, uint64_t o) { return gd_to_le(c, s, o, 1); }},
      {"GD SIB to local exec", {0x8d, 0x04, 0x1d, 0, 0, 0, 0, 0xe8, 0, 0, 0}, 3,
       [](uint8_t *c, uint64_t s, uint64_t o) { return gd_to_le(c, s, o, 1); }},
      {"GD to initial exec", {0x8d, 0x83, 0, 0, 0, 0, 0xff, 0x93, 0, 0, 0}, 2,
       [](uint8_t *c, uint64_t s, uint64_t o) { return gd_to_ie(c, s, o, false, 1); }},
      {"LDM indirect", {0x8d, 0x83, 0, 0, 0, 0, 0xff, 0x93, 0, 0, 0}, 2,
       [](uint8_t *c, uint64_t s, uint64_t o) { return ldm_to_le(c, s, o); }},
      {"LDM addr32", {0x8d, 0x83, 0, 0, 0, 0, 0x67, 0xe8, 0, 0, 0}, 2,
       [](uint8_t *c, uint64_t s, uint64_t o) { return ldm_to_le(c, s, o); }},
      {"LDM direct", {0x8d, 0x83, 0, 0, 0, 0, 0xe8, 0, 0, 0}, 2,
       [](uint8_t *c, uint64_t s, uint64_t o) { return ldm_to_le(c, s, o); }},
      {"descriptor lea", {0x8d, 0x83, 0, 0, 0}, 2,
       [](uint8_t *c, uint64_t s, uint64_t o) { return desc_to_le(c, s, o, 1); }},
      {"descriptor lea to mov", {0x8d, 0x83, 0, 0, 0}, 2,
       [](uint8_t *c, uint64_t s, uint64_t o) { return desc_to_ie(c, s, o, 1); }},
      {"descriptor call", {0xff}, 0,
       [](uint8_t *c, uint64_t s, uint64_t o) { return desc_call_to_nop(c, s, o, true); }},
      {"IE movl to %eax", {0xa1, 0, 0, 0}, 1,
       [](uint8_t *c, uint64_t s, uint64_t o) { return ie_to_le(c, s, o, 1); }},
      {"GOTIE subl", {0x2b, 0x83, 0, 0, 0}, 2,
       [](uint8_t *c, uint64_t s, uint64_t o) { return gotie_to_le(c, s, o, 1); }},
  };
  for (const end_case &c : cases) {
    SCOPED_TRACE(c.title);
    bytes b = c.code;
    EXPECT_FALSE(c.rewrite(b.data(), b.size(), c.off));
    // A refusal must come before the first write; a half-rewritten sequence would show up here.
    EXPECT_EQ(b, c.code);
    // With the missing byte the rewrite goes through.
    bytes whole = c.code;
    // The extra byte shows that length alone caused the refusal. For LDM direct it makes 11 bytes,
    // for the others that replace a lea and call it makes 12.
    whole.push_back(0);
    EXPECT_TRUE(c.rewrite(whole.data(), whole.size(), c.off));
  }
  // An offset past the end is refused before any byte is read.
  bytes small = {0x8d, 0x83};
  tls_call call;
  for (unsigned t : {R_TLS_GD, R_TLS_LDM, R_TLS_IE, R_TLS_GOTIE, R_TLS_IE_32, R_TLS_GOTDESC,
                     R_TLS_DESC_CALL})
    EXPECT_FALSE(tls_sequence_ok(t, small.data(), small.size(), 0x7fffffff, &call)) << t;
  uint64_t off = 0x7fffffff;
  EXPECT_EQ(relax_got32x(small.data(), small.size(), &off, facts(false), true, true, false), 0u);
}

// The initial-exec forms the local-exec rewrite knows.
TEST(I386LinkCode, InitialExecToLocalExec) {
  bytes a = {0xa1, 0, 0, 0, 0};
  ASSERT_TRUE(ie_to_le(a.data(), a.size(), 1, 0xfffffff0));
  // The a1 form has no ModRM byte, so its field starts at 1 and the result is the five-byte movl
  // $imm,%eax. The value 0xfffffff0 is -16, stored low byte first.
  EXPECT_EQ(a, (bytes{0xb8, 0xf0, 0xff, 0xff, 0xff}));
  bytes add = {0x03, 0x0d, 0, 0, 0, 0};
  ASSERT_TRUE(ie_to_le(add.data(), add.size(), 2, 0xfffffff0));
  // ModRM 0x0d is reg 1 with a bare disp32; the register ends up in rm, giving 0xc1 for addl
  // $imm,%ecx.
  EXPECT_EQ(add, (bytes{0x81, 0xc1, 0xf0, 0xff, 0xff, 0xff}));
  bytes sub = {0x2b, 0x8b, 0, 0, 0, 0};
  ASSERT_TRUE(gotie_to_le(sub.data(), sub.size(), 2, 0x10));
  // The subtraction is kept, so the operand is the positive 0x10. ModRM 0xe9 is the /5 form of 81
  // (0xe8) with register 1, %ecx.
  EXPECT_EQ(sub, (bytes{0x81, 0xe9, 0x10, 0, 0, 0}));
  // 0x33 is xorl. The ModRM byte is the same as in `sub`, so the opcode alone makes both the
  // rewrite and the sequence check refuse it.
  bytes other = {0x33, 0x8b, 0, 0, 0, 0};
  EXPECT_FALSE(gotie_to_le(other.data(), other.size(), 2, 0x10));
  tls_call call;
  EXPECT_FALSE(tls_sequence_ok(R_TLS_GOTIE, other.data(), other.size(), 2, &call));
  bytes desc = {0x8d, 0x83, 0, 0, 0, 0, 0xff, 0x10};
  EXPECT_TRUE(tls_sequence_ok(R_TLS_GOTDESC, desc.data(), desc.size(), 2, &call));
  // This relocation marks the call instruction itself, ff 10 at byte 6, and not a displacement
  // inside it. Both checks run before the rewrites because they look for the original bytes.
  EXPECT_TRUE(tls_sequence_ok(R_TLS_DESC_CALL, desc.data(), desc.size(), 6, &call));
  ASSERT_TRUE(desc_to_le(desc.data(), desc.size(), 2, 0xfffffff0));
  ASSERT_TRUE(desc_call_to_nop(desc.data(), desc.size(), 6, true));
  // ModRM 0x05 drops the base register, so the lea loads the constant -16 into %eax. The two-byte
  // call becomes f7 d8, negl %eax, which turns it into 16 without changing the length.
  EXPECT_EQ(desc, (bytes{0x8d, 0x05, 0xf0, 0xff, 0xff, 0xff, 0xf7, 0xd8}));
}

}  // namespace
