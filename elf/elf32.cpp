// ELF32 class code.
#include "elf/elfcode.h"

XOL_ELF_DEFINE_CLASS(32)
