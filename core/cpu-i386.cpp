// The x86 and BPF architecture records, the i386-family compatibility
// test and the x86 no-op fills.
#include <string.h>

#include "libxol.h"

namespace {

// A bit mask tested against mach: 16 and 17 have it, while 2, 4, 5, 8 and 9 do not.
constexpr unsigned long kMachX64_32 = 16;


}  // namespace

extern "C" {

// Records of the i386 family share xol_i386_compatible; the ones built by the next macro use the
// default test and one name for both name fields.
#define XOL_I386_REC(word, mach, arch_name, printable, def, fill, next)                  \
  {word, word, 8, xol_arch_i386, mach, arch_name, printable, 3, def, xol_i386_compatible, \
   xol_default_scan, fill, next, 0}
#define XOL_OTHER_REC(word, arch, mach, name, def, fill, next, maxoff)                     \
  {word, word, 8, arch, mach, name, name, 3, def, xol_default_compatible, xol_default_scan, \
   fill, next, maxoff}

// The chain is defined from its tail, because each record takes the address of the next. From
// xol_i386_arch it runs through mach 4, 8, 16, 2, 5, 9 and 17, each Intel-syntax number being its
// plain partner plus one.
static const xol_arch_info i386_x64_32_intel =
    XOL_I386_REC(64, 17, "i386:intel", "i386:x64-32:intel", 0, xol_arch_i386_long_nop_fill,
                 nullptr);
static const xol_arch_info i386_x86_64_intel =
    XOL_I386_REC(64, 9, "i386:intel", "i386:x86-64:intel", 0, xol_arch_i386_long_nop_fill,
                 &i386_x64_32_intel);
static const xol_arch_info i386_intel =
    XOL_I386_REC(32, 5, "i386:intel", "i386:intel", 1, xol_arch_i386_short_nop_fill,
                 &i386_x86_64_intel);
static const xol_arch_info i8086 =
    XOL_I386_REC(32, 2, "i8086", "i8086", 0, xol_arch_i386_short_nop_fill, &i386_intel);
static const xol_arch_info i386_x64_32 =
    XOL_I386_REC(64, 16, "i386", "i386:x64-32", 0, xol_arch_i386_long_nop_fill, &i8086);
static const xol_arch_info i386_x86_64 =
    XOL_I386_REC(64, 8, "i386", "i386:x86-64", 0, xol_arch_i386_long_nop_fill, &i386_x64_32);
XOL_API const xol_arch_info xol_i386_arch =
    XOL_I386_REC(32, 4, "i386", "i386", 1, xol_arch_i386_short_nop_fill, &i386_x86_64);

static const xol_arch_info iamcu_intel =
    XOL_OTHER_REC(32, xol_arch_iamcu, 0x105, "iamcu:intel", 1, xol_arch_i386_short_nop_fill,
                  nullptr, 0);
XOL_API const xol_arch_info xol_iamcu_arch =
    XOL_OTHER_REC(32, xol_arch_iamcu, 0x104, "iamcu", 1, xol_arch_i386_short_nop_fill,
                  &iamcu_intel, 0);

static const xol_arch_info l1om_intel =
    XOL_OTHER_REC(64, xol_arch_l1om, 0x21, "l1om:intel", 1, xol_arch_i386_short_nop_fill,
                  nullptr, 0);
XOL_API const xol_arch_info xol_l1om_arch =
    XOL_OTHER_REC(64, xol_arch_l1om, 0x20, "l1om", 1, xol_arch_i386_short_nop_fill, &l1om_intel,
                  0);

static const xol_arch_info k1om_intel =
    XOL_OTHER_REC(64, xol_arch_k1om, 0x41, "k1om:intel", 1, xol_arch_i386_short_nop_fill,
                  nullptr, 9);
XOL_API const xol_arch_info xol_k1om_arch =
    XOL_OTHER_REC(64, xol_arch_k1om, 0x40, "k1om", 1, xol_arch_i386_short_nop_fill, &k1om_intel,
                  9);

XOL_API const xol_arch_info xol_bpf_arch =
    XOL_OTHER_REC(64, xol_arch_bpf, 1, "bpf", 1, xol_arch_default_fill, nullptr, 0);

// Narrows the default answer: x86-64 and x64-32 both have 64-bit words but must not be mixed. Mach
// 8 against 16 differs in the mask bit and gives null; 16 against 17 agrees and keeps the default
// result.
XOL_API const xol_arch_info *xol_i386_compatible(const xol_arch_info *a, const xol_arch_info *b) {
  const xol_arch_info *compat = xol_default_compatible(a, b);
  if (compat != nullptr && ((a->mach & kMachX64_32) != 0) != ((b->mach & kMachX64_32) != 0))
    return nullptr;
  return compat;
}

XOL_API void *xol_arch_i386_short_nop_fill(xol_size_type count, bool, bool code) {
  // Asks for at least one byte, so a null result means failure even for a count of 0.
  unsigned char *fill = (unsigned char *)xol_malloc(count != 0 ? count : 1);
  if (fill == nullptr)
    return nullptr;
  if (!code) {
    memset(fill, 0, count);
    return fill;
  }
  xol_size_type i = 0;
  // Two-byte no-ops with a single 0x90 for an odd end: a count of 5 gives 66 90 66 90 90.
  for (; i + 2 <= count; i += 2) {
    fill[i] = 0x66;
    fill[i + 1] = 0x90;
  }
  if (i < count)
    fill[i] = 0x90;
  return fill;
}

XOL_API void *xol_arch_i386_long_nop_fill(xol_size_type count, bool, bool code) {
  // Row k - 1 holds one no-op instruction of k bytes; the rest of a shorter row is zero and must
  // not be copied. The 0f 1f forms do not exist on early 32-bit processors, so the 32-bit records
  // use the short fill.
  static const unsigned char nops[10][10] = {
      {0x90},
      {0x66, 0x90},
      {0x0f, 0x1f, 0x00},
      {0x0f, 0x1f, 0x40, 0x00},
      {0x0f, 0x1f, 0x44, 0x00, 0x00},
      {0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00},
      {0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00},
      {0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x66, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
  };
  unsigned char *fill = (unsigned char *)xol_malloc(count != 0 ? count : 1);
  if (fill == nullptr)
    return nullptr;
  if (!code) {
    memset(fill, 0, count);
    return fill;
  }
  xol_size_type i = 0;
  // Since i never passes count, the unsigned difference cannot wrap. A count of 23 takes two
  // 10-byte no-ops and then row 2 for the last 3 bytes.
  for (; count - i >= 10; i += 10)
    memcpy(fill + i, nops[9], 10);
  // With nothing left, the row index count - i - 1 would wrap, so this test is needed.
  if (i < count)
    memcpy(fill + i, nops[count - i - 1], count - i);
  return fill;
}

}  // extern "C"
