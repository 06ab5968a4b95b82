// Code shared by the x86 ELF back ends.
#include "elfxx-x86.h"

extern "C" {

// Answers whether a descriptor is a 32-bit-class ELF file, and makes up "name@plt" symbols for PLT
// entries, which have no symbols of their own. The PLT reader copies a section's contents into a
// malloc'd buffer. The builder takes a table of such buffers, decodes the GOT slot each entry
// jumps through, and finds the dynamic relocation at that slot, whose symbol gives the name. It
// frees the buffers on success and on failure, so a table serves for one call.
bool _xol_x86_elf_is_elf32(const xol *d) {
  if (!xol_is_elf(d) || !d->target->backend_table)
    return false;
  const elf_class_size_info *info = elf_class_sizes(d);
  return info && info->class_byte == ELFCLASS32;
}


}  // extern "C"

/* ------------------------------------------------------------------ */
/* Synthetic "@plt" symbols.                                           */

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool reloc_less(const xol_reloc_entry *a, const xol_reloc_entry *b) {
  return a->address < b->address;
}

bool valid_plt_reloc(bool x86_64, unsigned type) {
  if (x86_64)
    return type == 6 || type == 7 || type == 37;
  return type == 6 || type == 7 || type == 42;
}

}  // namespace

extern "C" {

// Returns the number of symbols made, or -1 with *ret null when there are none or a step fails.
// The records and their names share one block, so a single free of *ret releases both.
long _xol_x86_elf_get_synthetic_symtab(xol *d, long count, long relsize, xol_vma got_addr,
                                       x86_plt_section_info *plts, asymbol **dynsyms,
                                       asymbol **ret) {
  *ret = nullptr;
  const bool x86_64 = elf_backend(d)->target_kind == X86_64_ELF_DATA;
  auto free_bytes = [plts]() {
    for (x86_plt_section_info *p = plts; p->section_name; p++) {
      free(p->bytes);
      p->bytes = nullptr;
    }
  };
  if (count <= 0 || relsize <= 0) {
    free_bytes();
    return -1;
  }
  xol_reloc_entry **relocs = static_cast<xol_reloc_entry **>(xol_malloc((xol_size_type)relsize));
  if (!relocs) {
    free_bytes();
    return -1;
  }
  long n = d->target->read_dynrelocs(d, relocs, dynsyms);
  if (n <= 0) {
    free(relocs);
    free_bytes();
    return -1;
  }
  // The binary search below needs address order. Only the pointer array is reordered, and
  // relocations at equal addresses keep the order they were read in.
  std::stable_sort(relocs, relocs + n, reloc_less);

  // For i386 a nonzero got_addr is replaced by the address of .got.plt, or else .got; without
  // either section the caller's value stands, and all ones means failure.
  if (!x86_64 && got_addr != 0) {
    asection *got = xol_get_section_by_name(d, ".got.plt");
    if (!got)
      got = xol_get_section_by_name(d, ".got");
    if (got)
      got_addr = got->vma;
    if (got_addr == (xol_vma)-1) {
      free(relocs);
      free_bytes();
      return -1;
    }
  }

  // Room for the records and for every relocation's name with "@plt", a
  // NUL and an addend of up to 16 digits.
  xol_size_type size = (xol_size_type)count * sizeof(asymbol);
  for (long i = 0; i < n; i++) {
    const asymbol *s = relocs[i]->symbol_slot ? *relocs[i]->symbol_slot : nullptr;
    // The sizeof counts the NUL: "puts" needs 4 + 5 = 9 bytes.
    size += std::strlen(s && s->name ? s->name : "") + sizeof "@plt";
    if (relocs[i]->addend != 0)
      size += sizeof "+0x" - 1 + 16;
  }
  asymbol *out = static_cast<asymbol *>(xol_zmalloc(size));
  if (!out) {
    free(relocs);
    free_bytes();
    return -1;
  }
  char *names = reinterpret_cast<char *>(out + count);
  char *names_end = reinterpret_cast<char *>(out) + size;
  // Relocations already used for a symbol; the cached relocations
  // themselves stay as they are.
  std::vector<bool> used((size_t)n, false);
  long made = 0;

  for (x86_plt_section_info *p = plts; p->section_name; p++) {
    // A null buffer is skipped before the section pointer is used, so that pointer may be null
    // here.
    if (!p->bytes)
      continue;
    const xol_size_type plt_size = p->section->size;
    // A lazy PLT starts with PLT0, which belongs to no symbol, so the walk begins one entry in.
    uint64_t offset = (p->kind & X86_PLT_LAZY) ? p->entry_size : 0;
    for (uint64_t k = 0; k < p->entries && made < count; k++, offset += p->entry_size) {
      if (offset + p->entry_size > plt_size || p->got_field + 4 > p->entry_size)
        break;
      int64_t operand = xol_getl_signed_32(p->bytes + offset + p->got_field);
      // The x86-64 operand counts from the end of the jump: section 0x1000, offset 0x10, operand
      // 0x2fe2 and size 6 give slot 0x3ff8. On i386 it counts from the GOT address.
      xol_vma slot = x86_64 ? p->section->vma + offset + (xol_vma)operand + p->got_insn_size
                            : got_addr + (xol_vma)operand;
      // The first relocation at the slot's address.
      long lo = 0, hi = n;
      while (lo < hi) {
        long mid = lo + (hi - lo) / 2;
        if (relocs[mid]->address < slot)
          lo = mid + 1;
        else
          hi = mid;
      }
      // A second PLT entry through the same slot gets no symbol.
      if (lo >= n || relocs[lo]->address != slot || used[(size_t)lo])
        continue;
      const xol_reloc_entry *r = relocs[lo];
      if (!r->howto || !valid_plt_reloc(x86_64, r->howto->type))
        continue;
      const asymbol *src = r->symbol_slot ? *r->symbol_slot : nullptr;
      if (!src)
        continue;
      used[(size_t)lo] = true;
      asymbol *s = &out[made];
      *s = *src;
      if (!(s->flags & SYF_LOCAL))
        s->flags |= SYF_GLOBAL;
      s->flags |= SYF_SYNTHETIC;
      s->flags &= ~SYF_SECTION_SYM;
      s->section = p->section;
      s->owner = p->section->owner;
      s->value = offset;
      s->backend_data = nullptr;
      s->name = names;
      char addend[32] = "";
      if (r->addend != 0) {
        xol_vma a = r->addend;
        // In 32-bit class files an addend of -8 prints as 0xfffffff8, without the sign-extended
        // upper half.
        if (!(elf_class_sizes(d)->class_byte == ELFCLASS64))
          a &= 0xffffffffu;
        std::snprintf(addend, sizeof addend, "+0x%llx", (unsigned long long)a);
      }
      int len = std::snprintf(names, (size_t)(names_end - names), "%s%s@plt",
                              src->name ? src->name : "", addend);
      // Leaving before made grows keeps the half-filled record out of the count.
      if (len < 0 || names + len + 1 > names_end)
        break;
      names += len + 1;
      made++;
    }
  }
  free(relocs);
  free_bytes();
  if (made == 0) {
    free(out);
    return -1;
  }
  *ret = out;
  return made;
}

// Copies a candidate PLT section's contents into a new buffer; null when it
// is missing, empty or cannot be read.
unsigned char *_xol_x86_read_plt(xol *d, asection *sec, bool *stop) {
  *stop = false;
  // Here stop stays false, which tells an absent section from a failed read.
  if (!sec || sec->size == 0 || !(sec->flags & SF_HAS_CONTENTS))
    return nullptr;
  unsigned char *buf = nullptr;
  if (!xol_malloc_and_get_section(d, sec, &buf)) {
    free(buf);
    *stop = true;
    return nullptr;
  }
  return buf;
}

}  // extern "C"
