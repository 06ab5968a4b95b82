// The PE/COFF target vectors.  No COFF back end is built yet, so every
// operation slot holds the stub operations; recognition never matches.
#include "libxol.h"

using xol_internal::stub_target;

namespace {

// Object and image vectors share these two masks, so a flag added here is offered by both kinds at
// once.
constexpr uint32_t kPeFileFlags = XF_HAS_RELOCS | XF_EXECUTABLE | XF_HAS_LINE_NUMBERS |
                                  XF_HAS_DEBUG | XF_HAS_SYMBOLS | XF_HAS_LOCALS |
                                  XF_WRITE_PROTECTED_TEXT | XF_DEMAND_PAGED |
                                  XF_COMPRESS_DEBUG | XF_DECOMPRESS_DEBUG;
constexpr uint32_t kPeSectionFlags = SF_ALLOC | SF_LOAD | SF_RELOC | SF_READONLY | SF_CODE |
                                     SF_DATA | SF_HAS_CONTENTS | SF_DEBUGGING | SF_EXCLUDE |
                                     SF_LINK_ONCE | SF_DUPLICATES;

// Being constexpr lets the constinit tables below be built at compile time, so they can be used
// before dynamic initialisers run. Both byte orders are little-endian.
constexpr xol_target pe_stub(const char *name, char leading) {
  return stub_target(name, xol_target_coff_flavour, XOL_ENDIAN_LITTLE, XOL_ENDIAN_LITTLE,
                     kPeFileFlags, kPeSectionFlags, leading, '/', 15, 0);
}

}  // namespace

extern "C" {
// The leading character depends on the machine: i386 symbols carry an underscore, so C main
// appears as _main. Names matter too: swap_scnhdr_out in coff/pe-write.cpp treats a target as an
// image when its name begins with "pei-".
XOL_API constinit const xol_target x86_64_pe_vec = pe_stub("pe-x86-64", 0);
XOL_API constinit const xol_target x86_64_pe_big_vec = pe_stub("pe-bigobj-x86-64", 0);
XOL_API constinit const xol_target i386_pe_vec = pe_stub("pe-i386", '_');
XOL_API constinit const xol_target i386_pe_big_vec = pe_stub("pe-bigobj-i386", '_');
XOL_API constinit const xol_target i386_pei_vec = pe_stub("pei-i386", '_');
XOL_API constinit const xol_target x86_64_pei_vec = pe_stub("pei-x86-64", 0);
}
