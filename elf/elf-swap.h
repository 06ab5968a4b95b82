// ELF record swapping for both classes: the class traits (widths and
// layouts), field access in the header byte order, and the routines that
// turn each record from file bytes to host form and back.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "core/cursor.h"
#include "elf/elf-internal.h"

namespace xol_elf {

// Declared without a body, so only the two specializations have members: using a width or size of
// Swap<Bits> for any Bits other than 32 or 64 fails to compile.
template <unsigned Bits>
struct ElfClass;

template <>
struct ElfClass<64> {
  static constexpr unsigned addr = 8;  // width of addresses, offsets, sizes
  // Record sizes in bytes. They have to agree with the offsets written out in Swap: a section
  // header is 16 + 5 * addr plus a last word, so 16 + 40 + 8 = 64 here and 16 + 20 + 4 = 40 in the
  // 32-bit class. shdr_in_host and shdr_out copy exactly C::shdr bytes.
  static constexpr unsigned ehdr = 64, shdr = 64, phdr = 56, sym = 24, rel = 16, rela = 24,
                            dyn = 16;
  static constexpr uint8_t class_byte = ELFCLASS64;
};
template <>
struct ElfClass<32> {
  static constexpr unsigned addr = 4;
  static constexpr unsigned ehdr = 52, shdr = 40, phdr = 32, sym = 16, rel = 8, rela = 12, dyn = 8;
  static constexpr uint8_t class_byte = ELFCLASS32;
};

// Header byte-order field access.  A field in the host's own order is
// loaded in place instead of through the target's reader.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define XOL_HOST_READ(bits) xol_getl##bits
// The width is pasted onto the name, so on a little-endian host XOL_HOST_READ_SIGNED(64) is
// xol_getl_signed_64. These names serve as function addresses to compare with the target's.
#define XOL_HOST_READ_SIGNED(bits) xol_getl_signed_##bits
#define XOL_HOST_WRITE(bits) xol_putl##bits
#else
#define XOL_HOST_READ(bits) xol_getb##bits
#define XOL_HOST_READ_SIGNED(bits) xol_getb_signed_##bits
#define XOL_HOST_WRITE(bits) xol_putb##bits
#endif
// HOST_READER is only compared with READER, never called: equal pointers mean the bytes are
// already in host order. T sets the width of the load and whether the wrapper's 64-bit result is
// zero- or sign-extended.
template <typename T, typename R>
inline T host_field(R reader, R host_reader, const void *p) {
  if (reader != host_reader)
    return static_cast<T>(reader(p));
  T v;
  // memcpy rather than a cast pointer, since a field inside a file buffer need not be aligned for
  // T.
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
  return host_field<int64_t>(d->target->header_read_s64, XOL_HOST_READ_SIGNED(64), p);
}
// The kinds of header field a record routine reaches.
enum : unsigned {
  // One bit per kind, so that a set is an OR: HF_U32 | HF_S32 is 2 + 8 = 10, and HF_ALL is 1 + 2 +
  // 4 + 8 + 16 = 31.
  HF_U16 = 1,
  HF_U32 = 2,
  HF_U64 = 4,
  HF_S32 = 8,
  HF_S64 = 16,
  HF_ALL = 31,
};
// Whether D's header fields of KINDS load in place.
inline bool reads_in_host_order(const xol *d, unsigned kinds) {
  const xol_target *t = d->target;
  // A kind missing from KINDS passes its clause untested. For 10 (HF_U32 | HF_S32) only the two
  // 32-bit readers are compared, and an empty set yields true.
  return (!(kinds & HF_U16) || t->header_read_u16 == XOL_HOST_READ(16)) &&
         (!(kinds & HF_U32) || t->header_read_u32 == XOL_HOST_READ(32)) &&
         (!(kinds & HF_U64) || t->header_read_u64 == XOL_HOST_READ(64)) &&
         (!(kinds & HF_S32) || t->header_read_s32 == XOL_HOST_READ_SIGNED(32)) &&
         (!(kinds & HF_S64) || t->header_read_s64 == XOL_HOST_READ_SIGNED(64));
}
// Whether D's header fields of KINDS (unsigned ones) store in place.
inline bool writes_in_host_order(const xol *d, unsigned kinds) {
  const xol_target *t = d->target;
  // Signed kinds are not looked at here, since signed values are stored through the unsigned
  // writers. Callers therefore pass kWord, not kVma, when asking about stores.
  return (!(kinds & HF_U16) || t->header_write_u16 == XOL_HOST_WRITE(16)) &&
         (!(kinds & HF_U32) || t->header_write_u32 == XOL_HOST_WRITE(32)) &&
         (!(kinds & HF_U64) || t->header_write_u64 == XOL_HOST_WRITE(64));
}
// Whether D's headers are in the host's byte order: every field, signed
// or not, loads in place.
inline bool headers_in_host_order(const xol *d) { return reads_in_host_order(d, HF_ALL); }
#undef XOL_HOST_READ
#undef XOL_HOST_READ_SIGNED
#undef XOL_HOST_WRITE
// Unlike the get functions, the put functions take no shortcut and go through the target's writer
// even when it is the host's own.
inline void put16(const xol *d, uint64_t v, void *p) { d->target->header_write_u16(v, p); }
inline void put32(const xol *d, uint64_t v, void *p) { d->target->header_write_u32(v, p); }
inline void put64(const xol *d, uint64_t v, void *p) { d->target->header_write_u64(v, p); }

inline bool sign_extend_vma(const xol *d) {
  const elf_backend_table *be = elf_backend(d);
  // A descriptor without a back-end table counts as not sign-extending.
  return be && elf_backend_flag(be, EBF_SIGN_EXTEND_VMA);
}

// The two ways of reaching a record's fields.  Each record routine is
// written once over an order O, and run in the host order (fields loaded
// and stored in place) when the file's headers are in it, through the
// target's routines otherwise.
struct HostOrder {
  // Reads sizeof(T) bytes from any alignment. The callers' return types then widen the value by
  // T's signedness: the 32-bit pattern 0xfffffffc becomes 4294967292 through u32 and -4 through
  // s32.
  template <typename T>
  static T load(const void *p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
  }
  // Keeps only the low bits that fit T, without complaint: storing 0x12345 as uint16_t writes
  // 0x2345. Fields that need an escape value instead have to be adjusted before the call, as
  // ehdr_out does.
  template <typename T>
  static void store(uint64_t v, void *p) {
    T x = static_cast<T>(v);
    memcpy(p, &x, sizeof x);
  }
  // The descriptor is ignored, but stays in the signature so that a record routine can make the
  // same call on either order.
  static uint64_t u16(const xol *, const void *p) { return load<uint16_t>(p); }
  static uint64_t u32(const xol *, const void *p) { return load<uint32_t>(p); }
  static uint64_t u64(const xol *, const void *p) { return load<uint64_t>(p); }
  static int64_t s32(const xol *, const void *p) { return load<int32_t>(p); }
  static int64_t s64(const xol *, const void *p) { return load<int64_t>(p); }
  static void put16(const xol *, uint64_t v, void *p) { store<uint16_t>(v, p); }
  static void put32(const xol *, uint64_t v, void *p) { store<uint32_t>(v, p); }
  static void put64(const xol *, uint64_t v, void *p) { store<uint64_t>(v, p); }
};
// The counterpart of HostOrder with the same set of names: a function added to one is needed in
// the other, because each record routine is instantiated over both.
struct TargetOrder {
  static uint64_t u16(const xol *d, const void *p) { return d->target->header_read_u16(p); }
  static uint64_t u32(const xol *d, const void *p) { return d->target->header_read_u32(p); }
  static uint64_t u64(const xol *d, const void *p) { return d->target->header_read_u64(p); }
  static int64_t s32(const xol *d, const void *p) { return d->target->header_read_s32(p); }
  static int64_t s64(const xol *d, const void *p) { return d->target->header_read_s64(p); }
  static void put16(const xol *d, uint64_t v, void *p) { d->target->header_write_u16(v, p); }
  static void put32(const xol *d, uint64_t v, void *p) { d->target->header_write_u32(v, p); }
  static void put64(const xol *d, uint64_t v, void *p) { d->target->header_write_u64(v, p); }
};

// Stateless. Each record has a routine templated on the order O and an entry point that picks O
// through in_order. The set of kinds given to that test must cover every O:: access the routine
// makes: with a kind left out, a target whose reader for it differs from the host's would have
// those fields loaded in the wrong order. A set that is too wide only costs speed, as the target's
// own routines still serve.
template <unsigned Bits>
struct Swap {
  using C = ElfClass<Bits>;
  static const unsigned char *b(const void *p) { return static_cast<const unsigned char *>(p); }
  static unsigned char *b(void *p) { return static_cast<unsigned char *>(p); }
  // The field kinds of a word of the class, and of an address (read
  // signed where the back end sign-extends addresses).
  static constexpr unsigned kWord = Bits == 64 ? HF_U64 : HF_U32;
  // The | binds tighter than ?:, so the 32-bit value is HF_U32 | HF_S32. Both are needed because
  // vma chooses between the two readers at run time, by the back end's flag.
  static constexpr unsigned kVma = Bits == 64 ? HF_U64 : HF_U32 | HF_S32;
  // F(A...) kept out of line: the routines in the target's order, which
  // the host-order ones are not made to save registers for.
  template <auto F, typename... A>
  [[gnu::noinline, gnu::cold]] static auto in_target_order(A... a) {
    return F(a...);
  }
  // HOST(A...) when the fields load or store in place (IN_PLACE),
  // TARGET(A...) out of line otherwise.
  template <auto Host, auto Target, typename... A>
  [[gnu::always_inline]] static auto in_order(bool in_place, A... a) {
    // Host and Target are template arguments, not run-time pointers, so the host-order routine can
    // be inlined into its caller.
    if (in_place)
      return Host(a...);
    return in_target_order<Target>(a...);
  }

  // An address-class field: a word of the class.
  template <typename O>
  static uint64_t word(const xol *d, const void *p) {
    return Bits == 64 ? O::u64(d, p) : O::u32(d, p);
  }
  // An address, sign-extended where the back end asks (a 64-bit one has
  // no bits to extend into).
  template <typename O>
  static uint64_t vma(const xol *d, const void *p) {
    // With the flag set, the 32-bit address 0x80001000 becomes 0xffffffff80001000 in host form;
    // without it, it stays 0x80001000.
    if (Bits == 32 && sign_extend_vma(d))
      return static_cast<uint64_t>(O::s32(d, p));
    return word<O>(d, p);
  }
  template <typename O>
  static void put_word(const xol *d, uint64_t v, void *p) {
    // For the 32-bit class in host order the upper half is dropped, so an address that vma
    // sign-extended returns to its file bytes: 0xffffffff80001000 is stored as 0x80001000.
    if (Bits == 64)
      O::put64(d, v, p);
    else
      O::put32(d, v, p);
  }

  // Only the entry point goes through vma. The two table positions are file offsets and are never
  // sign-extended.
  template <typename O>
  static void ehdr_in(xol *d, const void *src, elf_host_ehdr *dst) {
    const unsigned char *s = b(src);
    memcpy(dst->ident, s, EI_NIDENT);
    dst->type = static_cast<uint16_t>(O::u16(d, s + 16));
    dst->machine = static_cast<uint16_t>(O::u16(d, s + 18));
    dst->version = O::u32(d, s + 20);
    if (Bits == 64) {
      dst->entry = vma<O>(d, s + 24);
      dst->phoff = O::u64(d, s + 32);
      dst->shoff = O::u64(d, s + 40);
      dst->flags = O::u32(d, s + 48);
      // The last six fields are 16 bits wide in both classes, so moving the base lets one block of
      // code read them. They end at 52 + 12 = 64 here and at 40 + 12 = 52 in the 32-bit class,
      // which are the two C::ehdr sizes.
      s += 52;
    } else {
      dst->entry = vma<O>(d, s + 24);
      dst->phoff = O::u32(d, s + 28);
      dst->shoff = O::u32(d, s + 32);
      dst->flags = O::u32(d, s + 36);
      s += 40;
    }
    // The counts are taken as the file has them. An escape value, such as a phnum of 0xffff or an
    // shnum of 0, is not resolved here.
    dst->ehsize = static_cast<uint32_t>(O::u16(d, s + 0));
    dst->phentsize = static_cast<uint32_t>(O::u16(d, s + 2));
    dst->phnum = static_cast<uint32_t>(O::u16(d, s + 4));
    dst->shentsize = static_cast<uint32_t>(O::u16(d, s + 6));
    dst->shnum = static_cast<uint32_t>(O::u16(d, s + 8));
    dst->shstrndx = static_cast<uint32_t>(O::u16(d, s + 10));
  }
  static void elf_swap_ehdr_in(xol *d, const void *src, elf_host_ehdr *dst) {
    in_order<ehdr_in<HostOrder>, ehdr_in<TargetOrder>>(reads_in_host_order(d, HF_ALL), d, src, dst);
  }

  template <typename O>
  static void ehdr_out(xol *d, const elf_host_ehdr *src, void *dstp) {
    unsigned char *o = b(dstp);
    memcpy(o, src->ident, EI_NIDENT);
    O::put16(d, src->type, o + 16);
    O::put16(d, src->machine, o + 18);
    O::put32(d, src->version, o + 20);
    if (Bits == 64) {
      O::put64(d, src->entry, o + 24);
      O::put64(d, src->phoff, o + 32);
      O::put64(d, src->shoff, o + 40);
      O::put32(d, src->flags, o + 48);
      o += 52;
    } else {
      O::put32(d, src->entry, o + 24);
      O::put32(d, src->phoff, o + 28);
      O::put32(d, src->shoff, o + 32);
      O::put32(d, src->flags, o + 36);
      o += 40;
    }
    O::put16(d, src->ehsize, o + 0);
    O::put16(d, src->phentsize, o + 2);
    // Counts too large for 16 bits are replaced by ELF's escape values: a phnum of 0x12345 is
    // written as 0xffff, an shnum of 0xff00 or more as 0, and such a shstrndx as SHN_XINDEX. By
    // the ELF convention the real numbers belong in section header 0 (info, size and link), which
    // this routine does not write.
    O::put16(d, src->phnum > 0xffff ? 0xffff : src->phnum, o + 4);
    O::put16(d, src->shentsize, o + 6);
    O::put16(d, src->shnum >= SHN_LORESERVE ? 0 : src->shnum, o + 8);
    O::put16(d, src->shstrndx >= SHN_LORESERVE ? SHN_XINDEX : src->shstrndx, o + 10);
  }
  static void elf_swap_ehdr_out(xol *d, const elf_host_ehdr *src, void *dstp) {
    in_order<ehdr_out<HostOrder>, ehdr_out<TargetOrder>>(
        writes_in_host_order(d, HF_U16 | HF_U32 | kWord), d, src, dstp);
  }

  template <typename O>
  static void shdr_in(xol *d, const void *src, elf_host_shdr *dst, xol_size_type filesize) {
    const unsigned char *s = b(src);
    // One set of formulas gives both layouts. From addr to entsize the offsets are 16, 24, 32, 40,
    // 44, 48, 56 when w is 8, and 12, 16, 20, 24, 28, 32, 36 when w is 4.
    constexpr unsigned w = C::addr;
    dst->name = static_cast<uint32_t>(O::u32(d, s + 0));
    dst->type = static_cast<uint32_t>(O::u32(d, s + 4));
    dst->flags = word<O>(d, s + 8);
    dst->addr = vma<O>(d, s + 8 + w);
    dst->offset = word<O>(d, s + 8 + 2 * w);
    dst->size = word<O>(d, s + 8 + 3 * w);
    dst->link = static_cast<uint32_t>(O::u32(d, s + 8 + 4 * w));
    dst->info = static_cast<uint32_t>(O::u32(d, s + 12 + 4 * w));
    dst->addralign = word<O>(d, s + 16 + 4 * w);
    dst->entsize = word<O>(d, s + 16 + 5 * w);
    // These two have no counterpart in the file record, so they are cleared rather than left with
    // whatever DST held.
    dst->section = nullptr;
    dst->contents = nullptr;
    warn_of_shdr_size(d, dst, filesize);
  }
  static void warn_of_shdr_size(xol *d, const elf_host_shdr *h, xol_size_type filesize) {
    // A SHT_NOBITS section takes no room in the file, so its size may exceed the file's. Otherwise
    // the result is a warning only: the header keeps the size as read, and callers get no failure
    // to act on.
    if (h->size > filesize && filesize != 0 && h->type != SHT_NOBITS) [[unlikely]]
      _xol_error_handler(_("warning: %pB has a corrupt section with a size (%lx) larger "
                           "than the file size"),
                         d, static_cast<unsigned long>(h->size));
  }
  static void elf_swap_shdr_in(xol *d, const void *src, elf_host_shdr *dst) {
    // Asks for the file size on each call. A loop over a table can fetch it once and use the
    // overload below.
    elf_swap_shdr_in(d, src, dst, xol_get_file_size(d));
  }
  // FILESIZE: the file's size, for the size warning (0: unknown).
  static void elf_swap_shdr_in(xol *d, const void *src, elf_host_shdr *dst,
                               xol_size_type filesize) {
    in_order<shdr_in<HostOrder>, shdr_in<TargetOrder>>(reads_in_host_order(d, HF_U32 | kVma), d,
                                                       src, dst, filesize);
  }
  // shdr_in for headers in the host's byte order (see headers_in_host_order).
  // With kShdrInPlace, DST may overlap SRC where it begins at or before
  // it.
  [[gnu::always_inline]] static void shdr_in_host(xol *d, const void *src, elf_host_shdr *dst,
                                                  xol_size_type filesize) {
    // A plain copy is enough because a 64-bit address is never sign-extended, so no field needs
    // more than its bytes in host order. The caller must already know that the headers are in that
    // order; nothing here tests it.
    if constexpr (kShdrInPlace) {
      // The file's header is the host form's first part, as it stands.
      memmove(dst, src, C::shdr);
      // These stores must follow the move. Both fields lie past the first 64 bytes of DST, so with
      // overlapping buffers they can land on bytes of SRC. When DST equals SRC they fall beyond
      // the record just read, where a table's next file record would be, so a caller converting a
      // table in place has to leave room for the larger host form.
      dst->section = nullptr;
      dst->contents = nullptr;
      warn_of_shdr_size(d, dst, filesize);
    } else {
      shdr_in<HostOrder>(d, src, dst, filesize);
    }
  }

  // Whether the host form of a section header begins with the 64-bit
  // file layout, field for field.
  static constexpr bool kShdrAsFile =
      offsetof(elf_host_shdr, name) == 0 && offsetof(elf_host_shdr, type) == 4 &&
      offsetof(elf_host_shdr, flags) == 8 && offsetof(elf_host_shdr, addr) == 16 &&
      offsetof(elf_host_shdr, offset) == 24 && offsetof(elf_host_shdr, size) == 32 &&
      offsetof(elf_host_shdr, link) == 40 && offsetof(elf_host_shdr, info) == 44 &&
      offsetof(elf_host_shdr, addralign) == 48 && offsetof(elf_host_shdr, entsize) == 56;
  // The 32-bit class is excluded whatever the host layout, since its four-byte words have to be
  // widened.
  static constexpr bool kShdrInPlace = Bits == 64 && kShdrAsFile;

  template <typename O>
  static void shdr_out(xol *d, const elf_host_shdr *src, void *dstp) {
    unsigned char *o = b(dstp);
    constexpr unsigned w = C::addr;
    // Copies the ten file fields and stops at 64 bytes, so the host-only pointers never reach the
    // file. The order is part of the condition because a raw copy is right only where no byte swap
    // is needed; TargetOrder goes on to the field-by-field stores.
    if constexpr (Bits == 64 && kShdrAsFile && std::is_same_v<O, HostOrder>) {
      memcpy(o, src, C::shdr);
      return;
    }
    O::put32(d, src->name, o + 0);
    O::put32(d, src->type, o + 4);
    put_word<O>(d, src->flags, o + 8);
    put_word<O>(d, src->addr, o + 8 + w);
    put_word<O>(d, src->offset, o + 8 + 2 * w);
    put_word<O>(d, src->size, o + 8 + 3 * w);
    O::put32(d, src->link, o + 8 + 4 * w);
    O::put32(d, src->info, o + 12 + 4 * w);
    put_word<O>(d, src->addralign, o + 16 + 4 * w);
    put_word<O>(d, src->entsize, o + 16 + 5 * w);
  }
  static void elf_swap_shdr_out(xol *d, const elf_host_shdr *src, void *dstp) {
    in_order<shdr_out<HostOrder>, shdr_out<TargetOrder>>(writes_in_host_order(d, HF_U32 | kWord), d,
                                                         src, dstp);
  }

  template <typename O>
  static void phdr_in(xol *d, const void *src, elf_host_phdr *dst) {
    const unsigned char *s = b(src);
    dst->type = O::u32(d, s);
    // Each class has its own branch because the field order differs, not just the widths: flags
    // sits at offset 4 in the 64-bit record, ahead of offset, and at 24 in the 32-bit one.
    if (Bits == 64) {
      dst->flags = O::u32(d, s + 4);
      dst->offset = O::u64(d, s + 8);
      dst->vaddr = vma<O>(d, s + 16);
      dst->paddr = vma<O>(d, s + 24);
      dst->filesz = O::u64(d, s + 32);
      dst->memsz = O::u64(d, s + 40);
      dst->align = O::u64(d, s + 48);
    } else {
      dst->offset = O::u32(d, s + 4);
      dst->vaddr = vma<O>(d, s + 8);
      dst->paddr = vma<O>(d, s + 12);
      dst->filesz = O::u32(d, s + 16);
      dst->memsz = O::u32(d, s + 20);
      dst->flags = O::u32(d, s + 24);
      dst->align = O::u32(d, s + 28);
    }
  }
  static void phdr_in(xol *d, const void *src, elf_host_phdr *dst) {
    // The explicit template argument selects the templated overload above, so this entry point
    // does not call itself. The other record types that share one name rely on the same thing.
    in_order<phdr_in<HostOrder>, phdr_in<TargetOrder>>(reads_in_host_order(d, HF_U32 | kVma), d,
                                                       src, dst);
  }

  template <typename O>
  static void phdr_out(xol *d, const elf_host_phdr *src, void *dstp) {
    unsigned char *o = b(dstp);
    const elf_backend_table *be = elf_backend(d);
    // Some back ends want the physical address written as zero. Only the file record is affected:
    // SRC keeps its paddr, and without a back-end table the value is written as it is.
    uint64_t paddr = be && elf_backend_flag(be, EBF_ZERO_P_PADDR) ? 0 : src->paddr;
    O::put32(d, src->type, o);
    if (Bits == 64) {
      O::put32(d, src->flags, o + 4);
      O::put64(d, src->offset, o + 8);
      O::put64(d, src->vaddr, o + 16);
      O::put64(d, paddr, o + 24);
      O::put64(d, src->filesz, o + 32);
      O::put64(d, src->memsz, o + 40);
      O::put64(d, src->align, o + 48);
    } else {
      O::put32(d, src->offset, o + 4);
      O::put32(d, src->vaddr, o + 8);
      O::put32(d, paddr, o + 12);
      O::put32(d, src->filesz, o + 16);
      O::put32(d, src->memsz, o + 20);
      O::put32(d, src->flags, o + 24);
      O::put32(d, src->align, o + 28);
    }
  }
  static void phdr_out(xol *d, const elf_host_phdr *src, void *dstp) {
    in_order<phdr_out<HostOrder>, phdr_out<TargetOrder>>(writes_in_host_order(d, HF_U32 | kWord), d,
                                                         src, dstp);
  }

  // SHNDX points at this symbol's 32-bit entry in the extended index table, or is null when there
  // is none. The result is false only when the record needs that entry and SHNDX is null; by then
  // every field but dst->shndx has been set, so the caller must not use the section index.
  template <typename O>
  static bool sym_in(xol *d, const void *src, const void *shndx, elf_host_sym *dst) {
    const unsigned char *s = b(src);
    unsigned raw;
    if (Bits == 64) {
      dst->name = static_cast<uint32_t>(O::u32(d, s));
      dst->info = s[4];
      dst->other = s[5];
      raw = static_cast<unsigned>(O::u16(d, s + 6));
      dst->value = vma<O>(d, s + 8);
      dst->size = O::u64(d, s + 16);
    } else {
      dst->name = static_cast<uint32_t>(O::u32(d, s));
      dst->value = vma<O>(d, s + 4);
      dst->size = O::u32(d, s + 8);
      dst->info = s[12];
      dst->other = s[13];
      raw = static_cast<unsigned>(O::u16(d, s + 14));
    }
    dst->target_internal = 0;
    // Has to be tested before the range check below: SHN_XINDEX is 0xffff, itself within the
    // reserved range, and would otherwise be taken for an ordinary reserved index.
    if (raw == SHN_XINDEX) {
      if (!shndx)
        return false;
      dst->shndx = static_cast<uint32_t>(O::u32(d, shndx));
    } else if (raw >= SHN_LORESERVE) {
      // Reserved numbers get a host form of their own because an extended entry can hold the same
      // number for a real section. A raw 0xfff1 is mapped here, while an extended entry of 0xfff1
      // is stored unchanged above; sym_out relies on the difference.
      dst->shndx = SHN_HOST(raw);
    } else {
      dst->shndx = raw;
    }
    return true;
  }
  static bool sym_in(xol *d, const void *src, const void *shndx, elf_host_sym *dst) {
    return in_order<sym_in<HostOrder>, sym_in<TargetOrder>>(
        reads_in_host_order(d, HF_U16 | HF_U32 | kVma), d, src, shndx, dst);
  }

  template <typename O>
  static void sym_out(xol *d, const elf_host_sym *src, void *dstp, void *shndx) {
    unsigned char *o = b(dstp);
    uint32_t idx = src->shndx;
    uint32_t file16;
    // Indexes in this range are real sections whose number does not fit beside the reserved ones.
    // Section 0xff05 puts 0xff05 in the extended entry and SHN_XINDEX in the record, so a caller
    // with that many sections must supply SHNDX.
    if (idx >= SHN_LORESERVE && idx <= SHN_HOST_BAD) {
      if (!shndx)
        XOL_FAIL();
      O::put32(d, idx, shndx);
      file16 = SHN_XINDEX;
    } else {
      // When there is an extended table, a symbol that does not need its entry still gets a zero
      // there, so the slot never keeps old bytes.
      if (shndx)
        O::put32(d, 0, shndx);
      // An ordinary index below SHN_LORESERVE passes unchanged, while a reserved one in host form,
      // above SHN_HOST_BAD, is cut back to its 16-bit file number.
      file16 = idx & 0xffff;
    }
    if (Bits == 64) {
      O::put32(d, src->name, o);
      o[4] = src->info;
      o[5] = src->other;
      O::put16(d, file16, o + 6);
      O::put64(d, src->value, o + 8);
      O::put64(d, src->size, o + 16);
    } else {
      O::put32(d, src->name, o);
      O::put32(d, src->value, o + 4);
      O::put32(d, src->size, o + 8);
      o[12] = src->info;
      o[13] = src->other;
      O::put16(d, file16, o + 14);
    }
  }
  static void sym_out(xol *d, const elf_host_sym *src, void *dstp, void *shndx) {
    in_order<sym_out<HostOrder>, sym_out<TargetOrder>>(
        writes_in_host_order(d, HF_U16 | HF_U32 | kWord), d, src, dstp, shndx);
  }

  template <typename O>
  static void rel_in(xol *d, const unsigned char *s, elf_host_rela *dst) {
    dst->offset = word<O>(d, s);
    dst->info = word<O>(d, s + C::addr);
    // This record carries no addend. Zeroing the field lets both relocation kinds share
    // elf_host_rela without a stale value.
    dst->addend = 0;
  }
  static void rel_in(xol *d, const unsigned char *s, elf_host_rela *dst) {
    in_order<rel_in<HostOrder>, rel_in<TargetOrder>>(reads_in_host_order(d, kWord), d, s, dst);
  }
  // src->addend is not written, so a caller with a nonzero addend has to keep it somewhere other
  // than this record.
  template <typename O>
  static void rel_out(xol *d, const elf_host_rela *src, unsigned char *o) {
    put_word<O>(d, src->offset, o);
    put_word<O>(d, src->info, o + C::addr);
  }
  static void rel_out(xol *d, const elf_host_rela *src, unsigned char *o) {
    in_order<rel_out<HostOrder>, rel_out<TargetOrder>>(writes_in_host_order(d, kWord), d, src, o);
  }
  template <typename O>
  static void rela_in(xol *d, const unsigned char *s, elf_host_rela *dst) {
    dst->offset = word<O>(d, s);
    dst->info = word<O>(d, s + C::addr);
    // The addend is read signed in both classes, so a 32-bit 0xfffffffc arrives as -4. The offsets
    // 16 and 8 are 2 * C::addr, the place rela_out writes to.
    dst->addend = Bits == 64 ? O::s64(d, s + 16) : O::s32(d, s + 8);
  }
  static void rela_in(xol *d, const unsigned char *s, elf_host_rela *dst) {
    // The signed kind is added because the addend has a reader of its own, which kWord does not
    // cover.
    in_order<rela_in<HostOrder>, rela_in<TargetOrder>>(
        reads_in_host_order(d, kWord | (Bits == 64 ? HF_S64 : HF_S32)), d, s, dst);
  }
  template <typename O>
  static void rela_out(xol *d, const elf_host_rela *src, unsigned char *o) {
    put_word<O>(d, src->offset, o);
    put_word<O>(d, src->info, o + C::addr);
    // The unsigned conversion keeps the two's complement bits: -4 becomes 0xfffffffffffffffc,
    // whose low half, 0xfffffffc, is what the 32-bit record needs.
    put_word<O>(d, static_cast<uint64_t>(src->addend), o + 2 * C::addr);
  }
  static void rela_out(xol *d, const elf_host_rela *src, unsigned char *o) {
    in_order<rela_out<HostOrder>, rela_out<TargetOrder>>(writes_in_host_order(d, kWord), d, src, o);
  }
  template <typename O>
  static void dyn_in(xol *d, const void *src, elf_host_dyn *dst) {
    // The tag is read as an unsigned word, so a 32-bit tag with its top bit set is zero-extended
    // in host form; code comparing it with a negative constant would not match.
    dst->tag = word<O>(d, src);
    dst->value = word<O>(d, b(src) + C::addr);
  }
  static void dyn_in(xol *d, const void *src, elf_host_dyn *dst) {
    in_order<dyn_in<HostOrder>, dyn_in<TargetOrder>>(reads_in_host_order(d, kWord), d, src, dst);
  }
  template <typename O>
  static void dyn_out(xol *d, const elf_host_dyn *src, void *dstp) {
    put_word<O>(d, src->tag, dstp);
    put_word<O>(d, src->value, b(dstp) + C::addr);
  }
  static void dyn_out(xol *d, const elf_host_dyn *src, void *dstp) {
    in_order<dyn_out<HostOrder>, dyn_out<TargetOrder>>(writes_in_host_order(d, kWord), d, src,
                                                       dstp);
  }
};

// A writer of D's symbol records that stores them in place when SI's
// writer is the class's own and D's headers are in the host's order, and
// calls SI's writer otherwise: the test is made once for a table.
struct symbol_writer {
  // Both pointers are borrowed and must outlive the writer. The choice in bits is fixed at
  // construction and is not revisited if the descriptor's target or the table's writer changes
  // later.
  xol *d;
  const elf_class_size_info *si;
  unsigned bits;  // 32 or 64 when stored in place, 0 through SI
  symbol_writer(xol *desc, const elf_class_size_info *info) : d(desc), si(info), bits(0) {
    // All three widths are required even for the 32-bit class, which stores no 64-bit field. A
    // target that fails the test just leaves bits at 0 and is served through SI.
    if (writes_in_host_order(desc, HF_U16 | HF_U32 | HF_U64)) {
      // A table with a symbol writer of its own matches neither pointer, so that writer is still
      // called for every record.
      if (info->swap_symbol_out == xol_elf64_swap_symbol_out)
        bits = 64;
      else if (info->swap_symbol_out == xol_elf32_swap_symbol_out)
        bits = 32;
    }
  }
  [[gnu::always_inline]] void put(const elf_host_sym *src, void *dst, void *shndx) const {
    // Naming HostOrder directly skips the order test that the plain sym_out would repeat per
    // symbol. The rule for SHNDX in sym_out holds on these two paths.
    if (bits == 64)
      Swap<64>::sym_out<HostOrder>(d, src, dst, shndx);
    else if (bits == 32)
      Swap<32>::sym_out<HostOrder>(d, src, dst, shndx);
    else
      si->swap_symbol_out(d, src, dst, shndx);
  }
};

}  // namespace xol_elf
