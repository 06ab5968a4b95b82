// The instruction rewrites of the x86-64 link: GOT loads into direct
// references, TLS sequences into the initial- and local-exec models, and
// their bounds on damaged offsets; and the appender of dynamic relocations,
// which refuses to write past the section that sizing made.
#include <gtest/gtest.h>

#include <vector>

#include "elf-x86/elf64-x86-64-code.h"
#include "elflink/elf-link.h"

namespace {

using namespace x86_64_code;
using bytes = std::vector<uint8_t>;

struct got_case {
  const char *title;
  bytes code;          // instruction; the relocated field starts at OFF
  uint64_t off;
  got_load_facts facts;
  bytes want;          // bytes after the rewrite (equal to CODE when left alone)
  unsigned type;       // new type, 0 when left alone
  uint64_t new_off;
};

got_load_facts facts(unsigned type, bool to_pc32, bool nop_after = false, bool tls = false) {
  got_load_facts f;
  f.r_type = type;
  f.to_pc32 = to_pc32;
  f.call_nop_after = nop_after;
  f.tls_get_addr = tls;
  return f;
}

TEST(X86_64LinkCode, GotLoadRewrites) {
  const got_case cases[] = {
      {"mov in PIC becomes lea", {0x48, 0x8b, 0x05, 1, 2, 3, 4}, 3,
       facts(R_REX_GOTPCRELX, true), {0x48, 0x8d, 0x05, 1, 2, 3, 4}, R_PC32, 3},
      {"mov in an executable becomes mov $imm", {0x48, 0x8b, 0x05, 1, 2, 3, 4}, 3,
       facts(R_REX_GOTPCRELX, false), {0x48, 0xc7, 0xc0, 1, 2, 3, 4}, R_32S, 3},
      {"mov to %r8 moves REX.R to REX.B", {0x4c, 0x8b, 0x05, 1, 2, 3, 4}, 3,
       facts(R_REX_GOTPCRELX, false), {0x49, 0xc7, 0xc0, 1, 2, 3, 4}, R_32S, 3},
      {"indirect call becomes a prefixed call", {0xff, 0x15, 1, 2, 3, 4}, 2,
       facts(R_GOTPCRELX, true), {0x67, 0xe8, 1, 2, 3, 4}, R_PC32, 2},
      {"indirect call with the nop after", {0xff, 0x15, 1, 2, 3, 4, 0}, 2,
       facts(R_GOTPCRELX, true, true), {0xe8, 1, 2, 3, 4, 0x67, 0}, R_PC32, 1},
      {"call of the TLS resolver", {0xff, 0x15, 1, 2, 3, 4}, 2,
       facts(R_GOTPCRELX, true, true, true), {0x67, 0xe8, 1, 2, 3, 4}, R_PC32, 2},
      {"indirect jump becomes jmp rel32; nop", {0xff, 0x25, 1, 2, 3, 4, 0}, 2,
       facts(R_GOTPCRELX, true), {0xe9, 1, 2, 3, 4, 0x90, 0}, R_PC32, 1},
      {"field too close to the end is left alone", {0x48, 0x8b, 0x05, 1, 2, 3}, 3,
       facts(R_REX_GOTPCRELX, true), {0x48, 0x8b, 0x05, 1, 2, 3}, 0, 3},
      {"offset 1 is left alone", {0x8b, 1, 2, 3, 4}, 1, facts(R_GOTPCRELX, true),
       {0x8b, 1, 2, 3, 4}, 0, 1},
  };
  for (const got_case &c : cases) {
    SCOPED_TRACE(c.title);
    bytes b = c.code;
    got_load_result r = convert_got_load(b.data(), b.size(), c.off, -4, c.facts);
    EXPECT_EQ(b, c.want);
    EXPECT_EQ(r.new_type, c.type);
    EXPECT_EQ(r.offset, c.new_off);
  }
  // Another addend than -4 is never rewritten.
  bytes b = {0x48, 0x8b, 0x05, 1, 2, 3, 4};
  EXPECT_EQ(convert_got_load(b.data(), b.size(), 3, 0, facts(R_REX_GOTPCRELX, true)).new_type, 0u);
}

TEST(X86_64LinkCode, InitialExecToLocalExec) {
  struct ie_case {
    const char *title;
    bytes code;
    bytes want;
  } cases[] = {
      {"mov", {0x48, 0x8b, 0x05, 0, 0, 0, 0}, {0x48, 0xc7, 0xc0, 0x10, 0, 0, 0}},
      {"add to %rsp", {0x48, 0x03, 0x25, 0, 0, 0, 0}, {0x48, 0x81, 0xc4, 0x10, 0, 0, 0}},
      {"add to %r8 becomes lea", {0x4c, 0x03, 0x05, 0, 0, 0, 0}, {0x4d, 0x8d, 0x80, 0x10, 0, 0, 0}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_TRUE(tls_sequence_ok(R_GOTTPOFF, c.code.data(), c.code.size(), 3, true, nullptr));
    bytes b = c.code;
    ASSERT_TRUE(tls_ie_to_le(b.data(), b.size(), 3, true, 0x10));
    EXPECT_EQ(b, c.want);
  }
  // The x32 form without REX passes the sequence test with three bytes
  // left, but the four-byte field does not fit: refused, nothing written.
  bytes x32 = {0x8b, 0x05, 0, 0, 0};
  EXPECT_TRUE(tls_sequence_ok(R_GOTTPOFF, x32.data(), x32.size(), 2, false, nullptr));
  bytes before = x32;
  EXPECT_FALSE(tls_ie_to_le(x32.data(), x32.size(), 2, false, 0x10));
  EXPECT_EQ(x32, before);
}

TEST(X86_64LinkCode, GeneralDynamicSequences) {
  // leaq x@tlsgd(%rip), %rdi; call __tls_get_addr@PLT, with its prefixes.
  bytes gd = {0x66, 0x48, 0x8d, 0x3d, 0, 0, 0, 0, 0x66, 0x66, 0x48, 0xe8, 0, 0, 0, 0};
  tls_call_shape shape;
  EXPECT_TRUE(tls_sequence_ok(R_TLSGD, gd.data(), gd.size(), 4, true, &shape));
  EXPECT_FALSE(shape.indirect);
  EXPECT_TRUE(tls_call_reloc_ok(shape, R_PLT32));
  EXPECT_FALSE(tls_call_reloc_ok(shape, R_GOTPCRELX));
  bytes le = gd;
  ASSERT_TRUE(tls_gd_to_le(le.data(), le.size(), 4, true, -8));
  const bytes want = {0x64, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0, 0x48, 0x8d, 0x80, 0xf8, 0xff, 0xff, 0xff};
  EXPECT_EQ(le, want);
  // A sequence the rewrite does not know, and one cut short.
  bytes bad = gd;
  bad[9] = 0x90;
  EXPECT_FALSE(tls_sequence_ok(R_TLSGD, bad.data(), bad.size(), 4, true, nullptr));
  EXPECT_FALSE(tls_sequence_ok(R_TLSGD, gd.data(), 15, 4, true, nullptr));
  EXPECT_FALSE(tls_gd_to_le(gd.data(), gd.size(), 3, true, 0));
  // The descriptor call becomes a two-byte nop; with the x32 prefix three.
  bytes call = {0xff, 0x10};
  ASSERT_TRUE(tls_desc_call_to_nop(call.data(), call.size(), 0));
  EXPECT_EQ(call, (bytes{0x66, 0x90}));
  bytes call32 = {0x67, 0xff, 0x10};
  EXPECT_TRUE(tls_sequence_ok(R_TLSDESC_CALL, call32.data(), call32.size(), 0, false, nullptr));
  ASSERT_TRUE(tls_desc_call_to_nop(call32.data(), call32.size(), 0));
  EXPECT_EQ(call32, (bytes{0x0f, 0x1f, 0x00}));
}

// The appender refuses the record that sizing did not count.
TEST(X86_64LinkCode, AppendingPastTheSizedSectionFails) {
  xol *out = xol_openw("/dev/null", "elf64-x86-64");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(xol_set_format(out, xol_object));
  asection *s = xol_make_section_with_flags(out, ".rela.dyn", SF_ALLOC | SF_HAS_CONTENTS);
  ASSERT_NE(s, nullptr);
  unsigned char buf[48] = {};
  s->size = 24;
  s->contents = buf;
  elf_host_rela r{0x1000, elf64_r_info(0, R_RELATIVE), 0x2000};
  EXPECT_TRUE(elf_append_rela(out, s, &r));
  EXPECT_FALSE(elf_append_rela(out, s, &r));
  EXPECT_EQ(s->reloc_count, 1u);
  EXPECT_EQ(buf[24], 0);   // nothing written past the size
  s->contents = nullptr;
  xol_close(out);
}

}  // namespace
