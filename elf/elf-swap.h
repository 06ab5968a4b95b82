// ELF record swapping for both classes: the class traits (widths and
// layouts), field access in the header byte order, and the routines that
// turn each record from file bytes to host form and back.
#pragma once

#include <cstring>

#include "core/cursor.h"
#include "elf/elf-internal.h"

namespace xol_elf {

template <unsigned Bits>
struct ElfClass;

template <>
struct ElfClass<64> {
  static constexpr unsigned addr = 8;  // width of addresses, offsets, sizes
  static constexpr unsigned ehdr = 64, shdr = 64, phdr = 56, sym = 24, rel = 16, rela = 24,
                            dyn = 16;
  static constexpr uint8_t class_byte = ELFCLASS64;
};
template <>
struct ElfClass<32> {
  static constexpr unsigned addr = 4;
  static constexpr unsigned ehdr = 52, shdr = 40, phdr = 32, sym = 16, rel = 8, rela = 12,
                            dyn = 8;
  static constexpr uint8_t class_byte = ELFCLASS32;
};

// Header byte-order field access.  A field in the host's own order is
// loaded in place instead of through the target's reader.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define XOL_HOST_READ(bits) xol_getl##bits
#else
#define XOL_HOST_READ(bits) xol_getb##bits
#endif
template <typename T, typename R>
inline T host_field(R reader, R host_reader, const void *p) {
  if (reader != host_reader)
    return static_cast<T>(reader(p));
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t get16(const xol *d, const void *p) {
  return host_field<uint16_t>(d->target->header_read_u16, XOL_HOST_READ(16), p);
}
inline uint64_t get32(const xol *d, const void *p) {
  return host_field<uint32_t>(d->target->header_read_u32, XOL_HOST_READ(32), p);
}
inline uint64_t get64(const xol *d, const void *p) {
  return host_field<uint64_t>(d->target->header_read_u64, XOL_HOST_READ(64), p);
}
inline int64_t get_signed64(const xol *d, const void *p) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return host_field<int64_t>(d->target->header_read_s64, xol_getl_signed_64, p);
#else
  return host_field<int64_t>(d->target->header_read_s64, xol_getb_signed_64, p);
#endif
}
// Whether D's headers are in the host's byte order (every field loads in
// place).
inline bool headers_in_host_order(const xol *d) {
  const xol_target *t = d->target;
  return t->header_read_u16 == XOL_HOST_READ(16) && t->header_read_u32 == XOL_HOST_READ(32) &&
         t->header_read_u64 == XOL_HOST_READ(64);
}
#undef XOL_HOST_READ
inline void put16(const xol *d, uint64_t v, void *p) { d->target->header_write_u16(v, p); }
inline void put32(const xol *d, uint64_t v, void *p) { d->target->header_write_u32(v, p); }
inline void put64(const xol *d, uint64_t v, void *p) { d->target->header_write_u64(v, p); }

inline bool sign_extend_vma(const xol *d) {
  const elf_backend_table *be = get_elf_backend_data(d);
  return be && elf_backend_flag(be, EBF_SIGN_EXTEND_VMA);
}

template <unsigned Bits>
struct Swap {
  using C = ElfClass<Bits>;
  static const unsigned char *b(const void *p) { return static_cast<const unsigned char *>(p); }
  static unsigned char *b(void *p) { return static_cast<unsigned char *>(p); }

  // An address-class field: a word of the class.
  static uint64_t word(const xol *d, const void *p) {
    return Bits == 64 ? get64(d, p) : get32(d, p);
  }
  static uint64_t vma(const xol *d, const void *p) {
    if (Bits == 32 && sign_extend_vma(d))
      return static_cast<uint64_t>(d->target->header_read_s32(p));
    if (Bits == 64 && sign_extend_vma(d))
      return static_cast<uint64_t>(d->target->header_read_s64(p));
    return word(d, p);
  }
  static void put_word(const xol *d, uint64_t v, void *p) {
    if (Bits == 64)
      put64(d, v, p);
    else
      put32(d, v, p);
  }

  static void elf_swap_ehdr_in(xol *d, const void *src, elf_host_ehdr *dst) {
    const unsigned char *s = b(src);
    memcpy(dst->ident, s, EI_NIDENT);
    dst->type = static_cast<uint16_t>(get16(d, s + 16));
    dst->machine = static_cast<uint16_t>(get16(d, s + 18));
    dst->version = get32(d, s + 20);
    if (Bits == 64) {
      dst->entry = vma(d, s + 24);
      dst->phoff = get64(d, s + 32);
      dst->shoff = get64(d, s + 40);
      dst->flags = get32(d, s + 48);
      s += 52;
    } else {
      dst->entry = vma(d, s + 24);
      dst->phoff = get32(d, s + 28);
      dst->shoff = get32(d, s + 32);
      dst->flags = get32(d, s + 36);
      s += 40;
    }
    dst->ehsize = static_cast<uint32_t>(get16(d, s + 0));
    dst->phentsize = static_cast<uint32_t>(get16(d, s + 2));
    dst->phnum = static_cast<uint32_t>(get16(d, s + 4));
    dst->shentsize = static_cast<uint32_t>(get16(d, s + 6));
    dst->shnum = static_cast<uint32_t>(get16(d, s + 8));
    dst->shstrndx = static_cast<uint32_t>(get16(d, s + 10));
  }

  static void elf_swap_ehdr_out(xol *d, const elf_host_ehdr *src, void *dstp) {
    unsigned char *o = b(dstp);
    memcpy(o, src->ident, EI_NIDENT);
    put16(d, src->type, o + 16);
    put16(d, src->machine, o + 18);
    put32(d, src->version, o + 20);
    if (Bits == 64) {
      put64(d, src->entry, o + 24);
      put64(d, src->phoff, o + 32);
      put64(d, src->shoff, o + 40);
      put32(d, src->flags, o + 48);
      o += 52;
    } else {
      put32(d, src->entry, o + 24);
      put32(d, src->phoff, o + 28);
      put32(d, src->shoff, o + 32);
      put32(d, src->flags, o + 36);
      o += 40;
    }
    put16(d, src->ehsize, o + 0);
    put16(d, src->phentsize, o + 2);
    put16(d, src->phnum > 0xffff ? 0xffff : src->phnum, o + 4);
    put16(d, src->shentsize, o + 6);
    put16(d, src->shnum >= SHN_LORESERVE ? 0 : src->shnum, o + 8);
    put16(d, src->shstrndx >= SHN_LORESERVE ? SHN_XINDEX : src->shstrndx, o + 10);
  }

  static void elf_swap_shdr_in(xol *d, const void *src, elf_host_shdr *dst) {
    elf_swap_shdr_in(d, src, dst, xol_get_file_size(d));
  }
  // FILESIZE: the file's size, for the size warning (0: unknown).
  static void elf_swap_shdr_in(xol *d, const void *src, elf_host_shdr *dst,
                               xol_size_type filesize) {
    const unsigned char *s = b(src);
    constexpr unsigned w = C::addr;
    dst->name = static_cast<uint32_t>(get32(d, s + 0));
    dst->type = static_cast<uint32_t>(get32(d, s + 4));
    dst->flags = word(d, s + 8);
    dst->addr = vma(d, s + 8 + w);
    dst->offset = word(d, s + 8 + 2 * w);
    dst->size = word(d, s + 8 + 3 * w);
    dst->link = static_cast<uint32_t>(get32(d, s + 8 + 4 * w));
    dst->info = static_cast<uint32_t>(get32(d, s + 12 + 4 * w));
    dst->addralign = word(d, s + 16 + 4 * w);
    dst->entsize = word(d, s + 16 + 5 * w);
    dst->section = nullptr;
    dst->contents = nullptr;
    if (dst->type != SHT_NOBITS) {
      if (filesize != 0 && dst->size > filesize)
        _xol_error_handler(_("warning: %pB has a corrupt section with a size (%lx) larger "
                             "than the file size"),
                           d, static_cast<unsigned long>(dst->size));
    }
  }

  // shdr_in for headers in the host's byte order whose addresses are not
  // sign-extended (see headers_in_host_order and sign_extend_vma): each
  // field is loaded in place.
  static void shdr_in_host(xol *d, const void *src, elf_host_shdr *dst, xol_size_type filesize) {
    const unsigned char *s = b(src);
    constexpr unsigned w = C::addr;
    auto word_at = [&](unsigned off) {
      if constexpr (Bits == 64) {
        uint64_t v;
        memcpy(&v, s + off, 8);
        return v;
      } else {
        uint32_t v;
        memcpy(&v, s + off, 4);
        return static_cast<uint64_t>(v);
      }
    };
    auto u32_at = [&](unsigned off) {
      uint32_t v;
      memcpy(&v, s + off, 4);
      return v;
    };
    dst->name = u32_at(0);
    dst->type = u32_at(4);
    dst->flags = word_at(8);
    dst->addr = word_at(8 + w);
    dst->offset = word_at(8 + 2 * w);
    dst->size = word_at(8 + 3 * w);
    dst->link = u32_at(8 + 4 * w);
    dst->info = u32_at(12 + 4 * w);
    dst->addralign = word_at(16 + 4 * w);
    dst->entsize = word_at(16 + 5 * w);
    dst->section = nullptr;
    dst->contents = nullptr;
    if (dst->type != SHT_NOBITS && filesize != 0 && dst->size > filesize)
      _xol_error_handler(_("warning: %pB has a corrupt section with a size (%lx) larger "
                           "than the file size"),
                         d, static_cast<unsigned long>(dst->size));
  }

  static void elf_swap_shdr_out(xol *d, const elf_host_shdr *src, void *dstp) {
    unsigned char *o = b(dstp);
    constexpr unsigned w = C::addr;
    put32(d, src->name, o + 0);
    put32(d, src->type, o + 4);
    put_word(d, src->flags, o + 8);
    put_word(d, src->addr, o + 8 + w);
    put_word(d, src->offset, o + 8 + 2 * w);
    put_word(d, src->size, o + 8 + 3 * w);
    put32(d, src->link, o + 8 + 4 * w);
    put32(d, src->info, o + 12 + 4 * w);
    put_word(d, src->addralign, o + 16 + 4 * w);
    put_word(d, src->entsize, o + 16 + 5 * w);
  }

  static void phdr_in(xol *d, const void *src, elf_host_phdr *dst) {
    const unsigned char *s = b(src);
    dst->type = get32(d, s);
    if (Bits == 64) {
      dst->flags = get32(d, s + 4);
      dst->offset = get64(d, s + 8);
      dst->vaddr = vma(d, s + 16);
      dst->paddr = vma(d, s + 24);
      dst->filesz = get64(d, s + 32);
      dst->memsz = get64(d, s + 40);
      dst->align = get64(d, s + 48);
    } else {
      dst->offset = get32(d, s + 4);
      dst->vaddr = vma(d, s + 8);
      dst->paddr = vma(d, s + 12);
      dst->filesz = get32(d, s + 16);
      dst->memsz = get32(d, s + 20);
      dst->flags = get32(d, s + 24);
      dst->align = get32(d, s + 28);
    }
  }

  static void phdr_out(xol *d, const elf_host_phdr *src, void *dstp) {
    unsigned char *o = b(dstp);
    const elf_backend_table *be = get_elf_backend_data(d);
    uint64_t paddr = be && elf_backend_flag(be, EBF_ZERO_P_PADDR) ? 0 : src->paddr;
    put32(d, src->type, o);
    if (Bits == 64) {
      put32(d, src->flags, o + 4);
      put64(d, src->offset, o + 8);
      put64(d, src->vaddr, o + 16);
      put64(d, paddr, o + 24);
      put64(d, src->filesz, o + 32);
      put64(d, src->memsz, o + 40);
      put64(d, src->align, o + 48);
    } else {
      put32(d, src->offset, o + 4);
      put32(d, src->vaddr, o + 8);
      put32(d, paddr, o + 12);
      put32(d, src->filesz, o + 16);
      put32(d, src->memsz, o + 20);
      put32(d, src->flags, o + 24);
      put32(d, src->align, o + 28);
    }
  }

  static bool sym_in(xol *d, const void *src, const void *shndx, elf_host_sym *dst) {
    const unsigned char *s = b(src);
    unsigned raw;
    if (Bits == 64) {
      dst->name = static_cast<uint32_t>(get32(d, s));
      dst->info = s[4];
      dst->other = s[5];
      raw = static_cast<unsigned>(get16(d, s + 6));
      dst->value = vma(d, s + 8);
      dst->size = get64(d, s + 16);
    } else {
      dst->name = static_cast<uint32_t>(get32(d, s));
      dst->value = vma(d, s + 4);
      dst->size = get32(d, s + 8);
      dst->info = s[12];
      dst->other = s[13];
      raw = static_cast<unsigned>(get16(d, s + 14));
    }
    dst->target_internal = 0;
    if (raw == SHN_XINDEX) {
      if (!shndx)
        return false;
      dst->shndx = static_cast<uint32_t>(get32(d, shndx));
    } else if (raw >= SHN_LORESERVE) {
      dst->shndx = SHN_HOST(raw);
    } else {
      dst->shndx = raw;
    }
    return true;
  }

  static void sym_out(xol *d, const elf_host_sym *src, void *dstp, void *shndx) {
    unsigned char *o = b(dstp);
    uint32_t idx = src->shndx;
    uint32_t file16;
    if (idx >= SHN_LORESERVE && idx <= SHN_HOST_BAD) {
      if (!shndx)
        XOL_FAIL();
      put32(d, idx, shndx);
      file16 = SHN_XINDEX;
    } else {
      if (shndx)
        put32(d, 0, shndx);
      file16 = idx & 0xffff;
    }
    if (Bits == 64) {
      put32(d, src->name, o);
      o[4] = src->info;
      o[5] = src->other;
      put16(d, file16, o + 6);
      put64(d, src->value, o + 8);
      put64(d, src->size, o + 16);
    } else {
      put32(d, src->name, o);
      put32(d, src->value, o + 4);
      put32(d, src->size, o + 8);
      o[12] = src->info;
      o[13] = src->other;
      put16(d, file16, o + 14);
    }
  }

  static void rel_in(xol *d, const unsigned char *s, elf_host_rela *dst) {
    dst->offset = word(d, s);
    dst->info = word(d, s + C::addr);
    dst->addend = 0;
  }
  static void rel_out(xol *d, const elf_host_rela *src, unsigned char *o) {
    put_word(d, src->offset, o);
    put_word(d, src->info, o + C::addr);
  }
  static void rela_in(xol *d, const unsigned char *s, elf_host_rela *dst) {
    dst->offset = word(d, s);
    dst->info = word(d, s + C::addr);
    dst->addend = Bits == 64 ? get_signed64(d, s + 16)
                             : d->target->header_read_s32(s + 8);
  }
  static void rela_out(xol *d, const elf_host_rela *src, unsigned char *o) {
    put_word(d, src->offset, o);
    put_word(d, src->info, o + C::addr);
    put_word(d, static_cast<uint64_t>(src->addend), o + 2 * C::addr);
  }
  static void dyn_in(xol *d, const void *src, elf_host_dyn *dst) {
    dst->tag = word(d, src);
    dst->value = word(d, b(src) + C::addr);
  }
  static void dyn_out(xol *d, const elf_host_dyn *src, void *dstp) {
    put_word(d, src->tag, dstp);
    put_word(d, src->value, b(dstp) + C::addr);
  }
};

}  // namespace xol_elf
