// Stand-in target vectors for the ELF and hex back ends.  Each is a weak
// definition: the back end's own (strong) vector replaces it at link time.
// Until then every operation slot holds the stub operations, so a
// descriptor of one of these targets fails cleanly instead of crashing.
#include "libxol.h"

using xol_internal::stub_target;

namespace {

// elf_stub passes this pair of masks to every ELF stub, so a change here reaches all of them at
// once.
constexpr uint32_t kElfFileFlags = 0xec1ffu;
constexpr uint32_t kElfSectionFlags = 0x3c1a13fu;
// Shared by the verilog, srec, symbolsrec and tekhex stubs. The binary and ihex stubs pass masks
// of their own.
constexpr uint32_t kHexFileFlags = 0x1bfu;
constexpr uint32_t kHexSectionFlags = 0x177u;

// Builds one ELF descriptor at compile time. The same byte order fills both order arguments of
// stub_target, and the twin is set afterwards because stub_target is not given it. Without a twin
// argument the pointer stays null.
constexpr xol_target elf_stub(const char *name, int order, char leading, uint8_t rank,
                              const xol_target *twin = nullptr) {
  xol_target t = stub_target(name, xol_target_elf_flavour, order, order, kElfFileFlags,
                             kElfSectionFlags, leading, '/', 15, rank);
  t.opposite_endian_twin = twin;
  return t;
}

constexpr int LE = XOL_ENDIAN_LITTLE;
constexpr int BE = XOL_ENDIAN_BIG;
constexpr int UNK = XOL_ENDIAN_UNKNOWN;

}  // namespace

// The weak attribute lets a strong definition of the same symbol take over without a duplicate
// definition error, and C linkage keeps the symbol name plain so the two match. constinit makes
// the build fail if a vector would need code at startup, so the vectors can be used from other
// static initialisers.
#define XOL_STUB_VECTOR(vec) extern "C" XOL_API __attribute__((weak)) constinit const xol_target vec

/* x86-64 family.  */
XOL_STUB_VECTOR(x86_64_elf64_vec) = elf_stub("elf64-x86-64", LE, 0, 1);
// In the two processor families the FreeBSD and CloudABI variants pass rank 0 and the others rank
// 1; the generic ELF vectors pass 2.
XOL_STUB_VECTOR(x86_64_elf64_fbsd_vec) = elf_stub("elf64-x86-64-freebsd", LE, 0, 0);
XOL_STUB_VECTOR(x86_64_elf64_sol2_vec) = elf_stub("elf64-x86-64-sol2", LE, 0, 1);
XOL_STUB_VECTOR(x86_64_elf64_cloudabi_vec) = elf_stub("elf64-x86-64-cloudabi", LE, 0, 0);
XOL_STUB_VECTOR(x86_64_elf32_vec) = elf_stub("elf32-x86-64", LE, 0, 1);
XOL_STUB_VECTOR(l1om_elf64_vec) = elf_stub("elf64-l1om", LE, 0, 1);
XOL_STUB_VECTOR(l1om_elf64_fbsd_vec) = elf_stub("elf64-l1om-freebsd", LE, 0, 0);
XOL_STUB_VECTOR(k1om_elf64_vec) = elf_stub("elf64-k1om", LE, 0, 1);
XOL_STUB_VECTOR(k1om_elf64_fbsd_vec) = elf_stub("elf64-k1om-freebsd", LE, 0, 0);

/* i386 family.  */
XOL_STUB_VECTOR(i386_elf32_vec) = elf_stub("elf32-i386", LE, 0, 1);
XOL_STUB_VECTOR(i386_elf32_fbsd_vec) = elf_stub("elf32-i386-freebsd", LE, 0, 0);
XOL_STUB_VECTOR(i386_elf32_sol2_vec) = elf_stub("elf32-i386-sol2", LE, 0, 1);
XOL_STUB_VECTOR(i386_elf32_vxworks_vec) = elf_stub("elf32-i386-vxworks", LE, 0, 1);
XOL_STUB_VECTOR(iamcu_elf32_vec) = elf_stub("elf32-iamcu", LE, 0, 1);

/* Generic ELF.  */
XOL_STUB_VECTOR(elf64_le_vec) = elf_stub("elf64-little", LE, 0, 2, &elf64_be_vec);
// Each generic pair points at each other, so both links have to change together if a vector is
// renamed or removed. Taking an address needs only a declaration, which is why the little-endian
// vector can name this one before it is defined.
XOL_STUB_VECTOR(elf64_be_vec) = elf_stub("elf64-big", BE, 0, 2, &elf64_le_vec);
XOL_STUB_VECTOR(elf32_le_vec) = elf_stub("elf32-little", LE, 0, 2, &elf32_be_vec);
XOL_STUB_VECTOR(elf32_be_vec) = elf_stub("elf32-big", BE, 0, 2, &elf32_le_vec);

/* Raw binary, Verilog, Intel Hex, S-records and Tektronix hex.  */
XOL_STUB_VECTOR(binary_vec) = stub_target("binary", xol_target_unknown_flavour, UNK, UNK,
                                          XF_EXECUTABLE, 0x17bu, 0, ' ', 16, 255);
// These formats pass unknown for both byte orders, unlike the ELF stubs, and have no twin.
XOL_STUB_VECTOR(verilog_vec) = stub_target("verilog", xol_target_verilog_flavour, UNK, UNK,
                                           kHexFileFlags, kHexSectionFlags, 0, ' ', 16, 0);
// Passes no file flags and a narrower section mask, whose bits are all in kHexSectionFlags too.
XOL_STUB_VECTOR(ihex_vec) = stub_target("ihex", xol_target_ihex_flavour, UNK, UNK, 0, 0x103u, 0,
                                        ' ', 16, 0);
XOL_STUB_VECTOR(srec_vec) = stub_target("srec", xol_target_srec_flavour, UNK, UNK, kHexFileFlags,
                                        kHexSectionFlags, 0, ' ', 16, 0);
// Differs from the srec stub only in its name. The flavour is the same, so code that has to tell
// the two apart must compare the name or the vector's address.
XOL_STUB_VECTOR(symbolsrec_vec) = stub_target("symbolsrec", xol_target_srec_flavour, UNK, UNK,
                                              kHexFileFlags, kHexSectionFlags, 0, ' ', 16, 0);
XOL_STUB_VECTOR(tekhex_vec) = stub_target("tekhex", xol_target_tekhex_flavour, UNK, UNK,
                                          kHexFileFlags, kHexSectionFlags, 0, ' ', 16, 0);
