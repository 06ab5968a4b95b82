// ELF class code: one body for ELF32 and ELF64, instantiated in elf32.cpp
// and elf64.cpp, over the record swapping of elf-swap.h.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "core/cursor.h"
#include "elf/elf-internal.h"
#include "elf/elf-swap.h"
#include "elf/elf-write.h"

namespace xol_elf {

inline xol_cleanup_routine wrong_format() {
  xol_set_error(xol_error_wrong_format);
  return nullptr;
}

// True when the machine code accepts section links 0xff00/0xff01 (the
// Solaris SHN_BEFORE / SHN_AFTER ordering marks).
inline bool machine_allows_ordering_links(uint32_t machine_code) {
  switch (machine_code) {
    case 2: case 3: case 6: case 11: case 18: case 43: case 62:
      return true;
    default:
      return false;
  }
}

// Whether the back end reads files of MACHINE: its own code or one of its
// alternatives.
inline bool backend_machine_p(const elf_backend_table *be, uint32_t machine) {
  return machine == be->machine_code ||
         (be->alt_machine_code_1 != 0 && machine == be->alt_machine_code_1) ||
         (be->alt_machine_code_2 != 0 && machine == be->alt_machine_code_2);
}

// Whether EBUF holds the identification of an ELF file of class BITS in
// byte order ORDER (and, with CHECK_VERSION, of the current version).
template <unsigned Bits>
bool ident_ok(const unsigned char *ebuf, int order, bool check_version) {
  if (ebuf[EI_MAG0] != ELFMAG0 || ebuf[EI_MAG1] != ELFMAG1 || ebuf[EI_MAG2] != ELFMAG2 ||
      ebuf[EI_MAG3] != ELFMAG3 || (check_version && ebuf[EI_VERSION] != EV_CURRENT) ||
      ebuf[EI_CLASS] != ElfClass<Bits>::class_byte)
    return false;
  if (ebuf[EI_DATA] == ELFDATA2LSB)
    return order == XOL_ENDIAN_LITTLE;
  if (ebuf[EI_DATA] == ELFDATA2MSB)
    return order == XOL_ENDIAN_BIG;
  return false;
}

template <unsigned Bits>
xol_cleanup_routine object_p(xol *d) {
  using C = ElfClass<Bits>;
  using S = Swap<Bits>;
  unsigned char ebuf[C::ehdr];

  // The file header; a file too short for it is not ELF.
  if (!_xol_read_at(d, 0, ebuf, C::ehdr)) {
    if (xol_get_error() != xol_error_system_call)
      xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  // Identification, class and byte order.
  if (!ident_ok<Bits>(ebuf, d->target->header_order, true))
    return wrong_format();

  const elf_backend_table *be = elf_backend(d);
  if (!be)
    return wrong_format();

  // The ELF data of the descriptor and the swapped-in header.
  if (!d->target->start_object(d))
    return nullptr;
  elf_private_data *td = elf_private(d);
  elf_host_ehdr *eh = &td->file_header;
  S::elf_swap_ehdr_in(d, ebuf, eh);

  // Types, header tables and machines this target does not read.
  if (eh->type == ET_CORE)
    return wrong_format();
  if (eh->shoff == 0 && eh->type == ET_REL)
    return wrong_format();
  if (eh->shnum != 0 && (eh->shoff == 0 || eh->shentsize != C::shdr))
    return wrong_format();
  if (!be->class_size_info || be->class_size_info->arch_bits != Bits)
    return wrong_format();
  if (be->machine_code != 0 && !backend_machine_p(be, eh->machine))
    return wrong_format();

  // File flags from the type and the program headers.
  if (eh->type == ET_EXEC)
    d->file_flags |= XF_EXECUTABLE;
  else if (eh->type == ET_DYN)
    d->file_flags |= XF_DYNAMIC;
  if (eh->phnum != 0)
    d->file_flags |= XF_DEMAND_PAGED;

  // The target's architecture; a specific target also wants its OS ABI.
  if (!xol_default_set_arch_mach(d, static_cast<int>(be->target_arch), 0)) {
    if (be->machine_code != 0)
      return nullptr;
  } else if (be->machine_code != 0 && be->os_abi != 0 && be->os_abi != ebuf[EI_OSABI]) {
    return wrong_format();
  }

  // Section header 0 and the extended counts.
  elf_host_shdr shdr0{};
  uint64_t count = eh->shnum;
  if (eh->shoff != 0) {
    unsigned char sbuf[C::shdr];
    if (!_xol_read_at(d, eh->shoff, sbuf, C::shdr))
      return nullptr;
    S::elf_swap_shdr_in(d, sbuf, &shdr0);
    if (eh->shnum == 0) {
      if (shdr0.size == 0 || shdr0.size > 0xfffffeffu)
        return wrong_format();
      count = shdr0.size;
      eh->shnum = static_cast<uint32_t>(count);
    }
    if (eh->shstrndx == SHN_XINDEX)
      eh->shstrndx = shdr0.link;
    if (eh->phnum == PN_XNUM && shdr0.info != 0)
      eh->phnum = shdr0.info;
    if (count > 1) {
      if (count > 0x3333333u)
        return wrong_format();
      uint64_t last = eh->shoff + (count - 1) * C::shdr;
      if (last <= eh->shoff)
        return wrong_format();
      // The last header must be in the file before anything is allocated
      // for all of them.
      if (!_xol_read_at(d, last, sbuf, C::shdr))
        return nullptr;
    }
  }

  // All section headers, in a heap block until the sections are made (the
  // one kept from file to file, see _xol_elf_take_header_block); and
  // how many of them may make sections (relocation headers that are not
  // loaded join their target's section, symbol and string tables are
  // mostly kept aside), for sizing the section table.
  uint64_t sections_ahead = 0;
  // How many extended index tables there are (almost never any).
  uint32_t extended_index_headers = 0;
  std::unique_ptr<elf_host_shdr, decltype(&_xol_elf_give_header_block)> block(
      nullptr, &_xol_elf_give_header_block);
  // Relocation headers that are not loaded join their target's section
  // and keep an arena copy of their own: read in the host's order, they
  // convert straight into one arena run, not into the block.
  elf_host_shdr *run = nullptr;
  uint32_t run_count = 0;
  if (count != 0) {
    // Every entry is written below before it is used.
    block.reset(_xol_elf_take_header_block(count));
    elf_host_shdr *shdrs = block.get();
    elf_host_shdr **ptrs =
        static_cast<elf_host_shdr **>(xol_alloc(d, count * sizeof(elf_host_shdr *)));
    if (!shdrs) {
      xol_set_error(xol_error_no_memory);
      return nullptr;
    }
    if (!ptrs)
      return nullptr;
    td->section_headers = ptrs;
    td->section_header_count = static_cast<uint32_t>(count);
    shdrs[0] = shdr0;
    ptrs[0] = &shdrs[0];
    if (count > 1) {
      // The headers are converted from the file's bytes where the cache
      // holds them in memory; otherwise they are read into the tail of the
      // block and converted in place from the front: header I's record
      // ends where the bytes of header I + 1 begin, or earlier.
      static_assert(sizeof(elf_host_shdr) >= C::shdr);
      xol_size_type bytes = (count - 1) * C::shdr;
      const unsigned char *raw = _xol_held_view(d, eh->shoff + C::shdr, bytes);
      // Held bytes lie outside the block: each header converts straight
      // into its entry.
      const bool apart = raw != nullptr;
      if (!raw) {
        unsigned char *tail = reinterpret_cast<unsigned char *>(shdrs + count) - bytes;
        if (!_xol_read_at(d, eh->shoff + C::shdr, tail, bytes))
          return nullptr;
        raw = tail;
      }
      const xol_size_type filesize = xol_get_file_size(d);
      const bool ordering_links = machine_allows_ordering_links(be->machine_code);
      const bool in_place = headers_in_host_order(d) && !sign_extend_vma(d);
      // Whether the file's header I (from 1) is such a relocation header;
      // its type and flags as they stand in the file.
      auto unloaded_reloc = [&](uint64_t i) __attribute__((always_inline)) {
        const unsigned char *p = raw + (i - 1) * C::shdr;
        uint32_t type;
        memcpy(&type, p + 4, 4);
        std::conditional_t<C::addr == 8, uint64_t, uint32_t> flags;
        memcpy(&flags, p + 8, sizeof flags);
        return (type == SHT_REL || type == SHT_RELA) && !(flags & SHF_ALLOC);
      };
      // The run has room for every header at first and keeps what it used.
      const size_t run_room = (count - 1) * sizeof(elf_host_shdr);
      if (in_place) {
        run = static_cast<elf_host_shdr *>(xol_alloc(d, run_room));
        if (!run)
          return nullptr;
      }
      // Page sizes are powers of two: a mask in place of a division.
      const uint64_t page = be->min_page_size;
      const uint64_t page_mask = page != 0 && (page & (page - 1)) == 0 ? page - 1 : 0;
      // Only a demand-paged file has the flag to lose (once).
      bool paged = (d->file_flags & XF_DEMAND_PAGED) && page != 0;
      // Whether H's sh_link names a header (or is an ordering mark).
      auto link_fits = [&](const elf_host_shdr *h) __attribute__((always_inline)) {
        return h->link < count || (ordering_links && (h->link == 0xff00 || h->link == 0xff01));
      };
      // Header I, converted into H, takes its entry; false: wrong format.
      // LOADED: H is known not to be a relocation header left unloaded.
      auto take = [&](uint64_t i, elf_host_shdr *h, bool loaded) __attribute__((always_inline)) {
        ptrs[i] = h;
        sections_ahead +=
            !((!loaded && (h->type == SHT_REL || h->type == SHT_RELA) && !(h->flags & SHF_ALLOC)) ||
              h->type == SHT_SYMTAB || h->type == SHT_STRTAB || h->type == SHT_NULL);
        extended_index_headers += h->type == SHT_SYMTAB_SHNDX;
        if (!link_fits(h))
          return false;
        if (h->info >= count &&
            ((h->flags & SHF_INFO_LINK) || h->type == SHT_REL || h->type == SHT_RELA))
          return false;
        if (paged && h->size != 0 && (h->flags & SHF_ALLOC) && h->type != SHT_NOBITS &&
            (page_mask ? (h->addr - h->offset) & page_mask : (h->addr - h->offset) % page) != 0) {
          d->file_flags &= ~XF_DEMAND_PAGED;
          paged = false;
        }
        return true;
      };
      if (in_place && (apart || S::kShdrInPlace)) {
        // Each header converts straight into its entry, or into the run.
        for (uint64_t i = 1; i < count; i++) {
          const unsigned char *from = raw + (i - 1) * C::shdr;
          if (unloaded_reloc(i)) {
            // A relocation header without SHF_ALLOC: only its links to
            // check, and no section of its own ahead.
            elf_host_shdr *h = &run[run_count++];
            S::shdr_in_host(d, from, h, filesize);
            ptrs[i] = h;
            if (!link_fits(h) || h->info >= count)
              return wrong_format();
          } else {
            elf_host_shdr *h = &shdrs[i];
            S::shdr_in_host(d, from, h, filesize);
            if (!take(i, h, true))
              return wrong_format();
          }
        }
      } else {
        for (uint64_t i = 1; i < count; i++) {
          elf_host_shdr *h = &shdrs[i];
          if (run && unloaded_reloc(i))
            h = &run[run_count++];
          // A header read into the block converts through a copy unless
          // it goes to the run.
          elf_host_shdr converted;
          const bool direct = apart || h != &shdrs[i];
          elf_host_shdr *to = direct ? h : &converted;
          if (in_place)
            S::shdr_in_host(d, raw + (i - 1) * C::shdr, to, filesize);
          else
            S::elf_swap_shdr_in(d, raw + (i - 1) * C::shdr, to, filesize);
          if (!direct)
            *h = converted;
          if (!take(i, h, false))
            return wrong_format();
        }
      }
      if (run) {
        void *kept = _objalloc_shrink(d->arena, run, run_room, run_count * sizeof(elf_host_shdr));
        const uintptr_t from = reinterpret_cast<uintptr_t>(run);
        if (kept != run)
          for (uint64_t i = 1; i < count; i++)
            if (reinterpret_cast<uintptr_t>(ptrs[i]) - from < run_room)
              ptrs[i] = static_cast<elf_host_shdr *>(kept) +
                        (reinterpret_cast<uintptr_t>(ptrs[i]) - from) / sizeof(elf_host_shdr);
        run = run_count ? static_cast<elf_host_shdr *>(kept) : nullptr;
      }
      // The converted headers are all that is used from here on.
      if (apart)
        _xol_held_give_back(d, raw, bytes);
    }
    if (eh->shstrndx >= count || ptrs[eh->shstrndx]->type != SHT_STRTAB) {
      _xol_error_handler(_("warning: %pB has a corrupt string table index - ignoring"), d);
      eh->shstrndx = 0;
    }
  } else if (eh->shstrndx != 0) {
    return wrong_format();
  }

  // Program headers.
  if (eh->phnum != 0) {
    xol_size_type filesize = xol_get_file_size(d);
    if (filesize != 0 && eh->phnum > filesize / C::phdr)
      return wrong_format();
    elf_host_phdr *ph =
        static_cast<elf_host_phdr *>(xol_alloc(d, eh->phnum * sizeof(elf_host_phdr)));
    if (!ph)
      return nullptr;
    td->program_headers = ph;
    xol_size_type bytes = static_cast<xol_size_type>(eh->phnum) * C::phdr;
    unsigned char *raw = _xol_read_at_alloc(d, eh->phoff, bytes);
    if (!raw)
      return nullptr;
    for (uint32_t i = 0; i < eh->phnum; i++)
      S::phdr_in(d, raw + static_cast<uint64_t>(i) * C::phdr, &ph[i]);
    free(raw);
  }

  // Sections; the section table is sized for them at once.  The checks
  // of links and groups, moving the headers out of the block and marking
  // the relocation sections of debugging sections as debugging sections
  // share one walk over the sections.
  if (eh->shstrndx != 0 && eh->shoff != 0) {
    _xol_hash_table_reserve(&d->section_table, sections_ahead);
    // The entries in one run: 320-byte entries would leave 208 bytes of
    // every arena chunk unused.
    // So are the records each section gets on the descriptor's arena:
    // its ELF data, its symbol, its link data, a relocation header copy.
    const uint64_t per_section = sizeof(elf_private_section_data) + sizeof(elf_symbol_record) +
                                 sizeof(elf_section_link_data) + (run ? 0 : sizeof(elf_host_shdr));
    if (!_objalloc_reserve(d->section_table.arena, sections_ahead * sizeof(xol_section_hash_entry)) ||
        !_objalloc_reserve(d->arena, sections_ahead * per_section)) {
      xol_set_error(xol_error_no_memory);
      return nullptr;
    }
    struct SignatureReading {
      explicit SignatureReading(xol *d) { _xol_elf_read_signatures_for(d); }
      ~SignatureReading() { _xol_elf_read_signatures_for(nullptr); }
    } signatures(d);
    struct MadeSectionsListed {
      MadeSectionsListed(xol *d, const elf_host_shdr *block, uint32_t count) {
        _xol_elf_list_made_sections(d, block, count);
      }
      ~MadeSectionsListed() { _xol_elf_list_made_sections(nullptr, nullptr, 0); }
    } made_listed(d, block.get(), td->section_header_count);
    // A symbol table met in the walk looks for its extended index table
    // only where the file has one.
    struct ExtendedIndexAbsent {
      explicit ExtendedIndexAbsent(const xol *d) { _xol_elf_without_extended_index(d); }
      ~ExtendedIndexAbsent() { _xol_elf_without_extended_index(nullptr); }
    };
    std::optional<ExtendedIndexAbsent> no_extended_index;
    if (extended_index_headers == 0)
      no_extended_index.emplace(d);
    // Making a section touches much other memory: the headers a few ahead
    // are fetched meanwhile.
    // So are the section table's bucket and chain for the names ahead,
    // once the names are in.  A name hashed for that is hashed once: the
    // section maker is given the hash.  Relocation headers that are not
    // loaded make no section of their own (they join their target's),
    // so their names are not hashed.
    constexpr uint32_t kAhead = 8, kRing = 32;
    static_assert(kRing > 2 * kAhead);
    struct hashed_name {
      uint32_t index;  // the header whose name this is, 0 for none
      const char *name;
      uint64_t hash;
    };
    hashed_name ahead[kRing] = {};
    const elf_host_shdr *names = eh->shstrndx < td->section_header_count
                                     ? td->section_headers[eh->shstrndx]
                                     : nullptr;
    const uint32_t n = td->section_header_count;
    bool names_in = false;  // the names are read, whole and ending in NUL
    // The symbol table of the groups, where the cache holds it: each
    // group's signature symbol is read with its first member, so it is
    // fetched when the group's name is hashed.
    const unsigned char *group_syms = nullptr;
    uint64_t group_sym_count = 0;
    uint32_t group_symtab = 0;  // its header index, 0 = not looked up
    // Group headers mostly share one name string: its offset and hash.
    uint32_t group_name_at = UINT32_MAX;
    uint64_t group_name_hash = 0;
    // Hashes the name of header J into the ring and fetches its bucket.
    auto hash_ahead = [&](uint32_t j) __attribute__((always_inline)) {
      const elf_host_shdr *hj = td->section_headers[j];
      uint32_t at = hj->name;
      bool reloc = hj->type == SHT_REL || hj->type == SHT_RELA;
      if (at >= names->size || (reloc && !(hj->flags & SHF_ALLOC)))
        return;
      if (hj->type == SHT_GROUP && hj->link < n) {
        if (hj->link != group_symtab) {
          group_symtab = hj->link;
          group_syms = nullptr;
          group_sym_count = 0;
          const elf_host_shdr *st = td->section_headers[hj->link];
          if (st->type == SHT_SYMTAB && st->entsize == C::sym && st->size >= C::sym &&
              (group_syms = _xol_held_in_place(d, st->offset, st->size)))
            group_sym_count = st->size / C::sym;
        }
        if (hj->info < group_sym_count)
          __builtin_prefetch(group_syms + static_cast<uint64_t>(hj->info) * C::sym);
      }
      hashed_name &slot = ahead[j % kRing];
      slot.index = j;
      slot.name = reinterpret_cast<const char *>(names->contents) + at;
      if (hj->type != SHT_GROUP) [[likely]] {
        slot.hash = xol_hash_hash(slot.name, nullptr);
      } else {
        if (at != group_name_at) {
          group_name_at = at;
          group_name_hash = xol_hash_hash(slot.name, nullptr);
        }
        slot.hash = group_name_hash;
      }
      _xol_hash_prefetch(&d->section_table, slot.hash, 0);
    };
    for (uint32_t i = 1; i < n; i++) {
      if (i + kAhead < n) {
        const char *next = reinterpret_cast<const char *>(td->section_headers[i + kAhead]);
        __builtin_prefetch(next);
        __builtin_prefetch(next + sizeof(elf_host_shdr) - 1);
      }
      // The names are read with the first header's; from then on, the
      // name 2 * kAhead headers ahead is hashed at each header.
      if (names_in) [[likely]] {
        if (i + 2 * kAhead < n)
          hash_ahead(i + 2 * kAhead);
      } else {
        names_in = names && names->contents && names->size &&
                   names->contents[names->size - 1] == 0;
        if (names_in)
          for (uint32_t j = i; j <= i + 2 * kAhead && j < n; j++)
            hash_ahead(j);
      }
      const hashed_name &mid = ahead[(i + kAhead) % kRing];
      if (mid.index == i + kAhead)
        _xol_hash_prefetch(&d->section_table, mid.hash, 1);
      const hashed_name &mine = ahead[i % kRing];
      const bool hinted = mine.index == i;
      if (hinted)
        _xol_section_name_hash_hint(mine.name, mine.hash);
      bool made = _xol_elf_section_from_shdr_in_walk(d, i);
      if (hinted)
        _xol_section_name_hash_hint(nullptr, 0);
      if (!made)
        return nullptr;
    }
    int settled = _xol_elf_setup_and_settle(d, block.get(), td->section_header_count, run, run_count, true);
    if (settled < 0)
      return nullptr;
    if (settled == 0)
      return wrong_format();
  } else if (block &&
             _xol_elf_setup_and_settle(d, block.get(), td->section_header_count, run, run_count,
                                       false) < 0) {
    return nullptr;
  }
  block.reset();

  // The back end's own check, and the entry point.
  if (be->object_p_hook && !be->object_p_hook(d))
    return wrong_format();
  d->start_address = eh->entry;
  return _xol_void_xol;
}

// Feeds the file's headers and contents to PROCESS (see the class record).
template <unsigned Bits>
bool checksum_contents(xol *d, elf_checksum_process process, void *arg) {
  using C = ElfClass<Bits>;
  using S = Swap<Bits>;
  elf_private_data *td = elf_private(d);
  if (!td)
    return true;
  unsigned char buf[C::ehdr > C::shdr ? C::ehdr : C::shdr];
  elf_host_ehdr eh = td->file_header;
  eh.phoff = 0;
  eh.shoff = 0;
  S::elf_swap_ehdr_out(d, &eh, buf);
  process(buf, C::ehdr, arg);
  if (td->program_headers)
    for (uint32_t i = 0; i < td->file_header.phnum; i++) {
      S::phdr_out(d, &td->program_headers[i], buf);
      process(buf, C::phdr, arg);
    }
  for (uint32_t i = 0; i < td->section_header_count; i++) {
    elf_host_shdr *h = td->section_headers[i];
    if (!h)
      continue;
    elf_host_shdr copy = *h;
    copy.offset = 0;
    S::elf_swap_shdr_out(d, &copy, buf);
    process(buf, C::shdr, arg);
    if (h->type == SHT_NOBITS)
      continue;
    if (h->contents) {
      process(h->contents, h->size, arg);
      continue;
    }
    asection *sec = xol_section_from_elf_index(d, i);
    if (!sec)
      continue;
    if (sec->contents) {
      process(sec->contents, h->size, arg);
      continue;
    }
    sec->flags &= ~SF_IN_MEMORY;
    unsigned char *contents = nullptr;
    if (xol_malloc_and_get_section(d, sec, &contents)) {
      process(contents, h->size < sec->size ? h->size : sec->size, arg);
      free(contents);
    }
  }
  return true;
}

// Rebuilds an ELF image from another process's memory.
template <unsigned Bits>
xol *from_remote_memory(xol *templ, xol_vma ehdr_vma, xol_size_type size_hint,
                        xol_vma *loadbasep,
                        int (*read_memory)(xol_vma, unsigned char *, xol_size_type)) {
  using C = ElfClass<Bits>;
  using S = Swap<Bits>;
  unsigned char ebuf[C::ehdr];
  int err = read_memory(ehdr_vma, ebuf, C::ehdr);
  if (err) {
    xol_set_error(xol_error_system_call);
    errno = err;
    return nullptr;
  }
  if (ebuf[EI_MAG0] != ELFMAG0 || ebuf[EI_MAG1] != ELFMAG1 || ebuf[EI_MAG2] != ELFMAG2 ||
      ebuf[EI_MAG3] != ELFMAG3 || ebuf[EI_VERSION] != EV_CURRENT ||
      ebuf[EI_CLASS] != C::class_byte) {
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  int order = templ->target->header_order;
  if (!((ebuf[EI_DATA] == ELFDATA2LSB && order == XOL_ENDIAN_LITTLE) ||
        (ebuf[EI_DATA] == ELFDATA2MSB && order == XOL_ENDIAN_BIG))) {
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  elf_host_ehdr eh;
  S::elf_swap_ehdr_in(templ, ebuf, &eh);
  if (eh.phentsize != C::phdr || eh.phnum == 0) {
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  xol_size_type phbytes = static_cast<xol_size_type>(eh.phnum) * C::phdr;
  unsigned char *xphdrs = static_cast<unsigned char *>(
      xol_malloc(phbytes + static_cast<xol_size_type>(eh.phnum) * sizeof(elf_host_phdr)));
  if (!xphdrs)
    return nullptr;
  elf_host_phdr *ph = reinterpret_cast<elf_host_phdr *>(xphdrs + phbytes);
  err = read_memory(ehdr_vma + eh.phoff, xphdrs, phbytes);
  if (err) {
    free(xphdrs);
    xol_set_error(xol_error_system_call);
    errno = err;
    return nullptr;
  }

  unsigned opb = xol_octets_per_byte(templ, nullptr);
  if (opb == 0)
    opb = 1;
  uint64_t contents_size = 0, loadbase = 0;
  bool have_base = false;
  elf_host_phdr *first = nullptr, *last = nullptr;
  uint64_t shdr_end = 0;
  for (uint32_t i = 0; i < eh.phnum; i++) {
    S::phdr_in(templ, xphdrs + static_cast<uint64_t>(i) * C::phdr, &ph[i]);
    elf_host_phdr *p = &ph[i];
    if (p->type != PT_LOAD)
      continue;
    // Every segment's file range must be representable.
    uint64_t seg_end;
    if (xol_internal::add_overflows(p->offset, p->filesz, &seg_end) ||
        p->filesz > p->memsz) {
      free(xphdrs);
      xol_set_error(xol_error_wrong_format);
      return nullptr;
    }
    if (seg_end > contents_size) {
      contents_size = seg_end;
      last = p;
    } else if (!last) {
      last = p;
    }
    if (!have_base) {
      uint64_t off = p->offset, va = p->vaddr;
      if (p->align > 1) {
        uint64_t mask = ~(p->align * opb - 1);
        off &= mask;
        va &= mask;
      }
      if (off == 0) {
        loadbase = ehdr_vma - va / opb;
        first = p;
        have_base = true;
      }
    }
  }
  if (contents_size == 0 || !first) {
    free(xphdrs);
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }

  if (eh.shoff != 0 && eh.shnum != 0 && eh.shentsize != 0)
    shdr_end = static_cast<uint32_t>(eh.shoff + eh.shnum * eh.shentsize);
  if (shdr_end != 0 && last->filesz == last->memsz) {
    if (size_hint >= shdr_end) {
      // Never below the end of the segments.
      if (size_hint > contents_size)
        contents_size = size_hint;
    } else {
      const elf_backend_table *be = elf_backend(templ);
      uint64_t page = be ? be->min_page_size : 1;
      uint64_t file_end = last->offset + last->filesz;
      if (page > 1 && shdr_end > file_end) {
        uint64_t rounded = (file_end + page - 1) & ~(page - 1);
        if (rounded >= shdr_end && shdr_end > contents_size)
          contents_size = shdr_end;
      }
    }
  }

  unsigned char *contents = static_cast<unsigned char *>(xol_zmalloc(contents_size));
  if (!contents) {
    free(xphdrs);
    return nullptr;
  }
  for (uint32_t i = 0; i < eh.phnum; i++) {
    elf_host_phdr *p = &ph[i];
    if (p->type != PT_LOAD)
      continue;
    uint64_t start = p->offset;
    uint64_t end = p->offset + p->filesz;
    xol_vma vaddr = p->vaddr;
    if (p == first) {
      vaddr -= start;
      start = 0;
    }
    if (p == last)
      end = contents_size;
    // Every segment lands inside the image.
    if (end > contents_size || start > end)
      continue;
    if (end == start)
      continue;
    err = read_memory(loadbase + vaddr / opb, contents + start,
                      end - start);
    if (err) {
      free(xphdrs);
      free(contents);
      xol_set_error(xol_error_system_call);
      errno = err;
      return nullptr;
    }
  }
  free(xphdrs);

  if (contents_size < shdr_end) {
    eh.shoff = 0;
    eh.shnum = 0;
    eh.shstrndx = 0;
    // Clear the fields in the header bytes as read.
    if (Bits == 64) {
      put64(templ, 0, ebuf + 40);
      put16(templ, 0, ebuf + 60);
      put16(templ, 0, ebuf + 62);
    } else {
      put32(templ, 0, ebuf + 32);
      put16(templ, 0, ebuf + 48);
      put16(templ, 0, ebuf + 50);
    }
  }
  memcpy(contents, ebuf, contents_size < C::ehdr ? contents_size : C::ehdr);

  xol_memory_buffer *mb = static_cast<xol_memory_buffer *>(xol_malloc(sizeof *mb));
  if (!mb) {
    free(contents);
    return nullptr;
  }
  mb->size = contents_size;
  mb->buffer = contents;
  xol *nd = _xol_new_xol();
  if (!nd) {
    free(mb);
    free(contents);
    return nullptr;
  }
  xol_set_filename(nd, "<in-memory>");
  nd->target = templ->target;
  nd->stream = mb;
  nd->stream_ops = &_xol_memory_iovec;
  nd->file_flags = XF_IN_MEMORY;
  nd->direction = xol_read_direction;
  nd->origin = 0;
  nd->mod_time = time(nullptr);
  nd->mod_time_known = 1;
  if (loadbasep)
    *loadbasep = loadbase;
  return nd;
}

}  // namespace xol_elf

// The exported class routines and the class size record of class N.
#define XOL_ELF_DEFINE_CLASS(N)                                                                    \
  extern "C" {                                                                                     \
  XOL_API bool xol_elf##N##_swap_symbol_in(xol *d, const void *ext, const void *ext_shndx,         \
                                           elf_host_sym *dst) {                                    \
    return xol_elf::Swap<N>::sym_in(d, ext, ext_shndx, dst);                                       \
  }                                                                                                \
  XOL_API void xol_elf##N##_swap_symbol_out(xol *d, const elf_host_sym *src, void *ext,            \
                                            void *ext_shndx) {                                     \
    xol_elf::Swap<N>::sym_out(d, src, ext, ext_shndx);                                             \
  }                                                                                                \
  XOL_API void xol_elf##N##_swap_phdr_in(xol *d, const void *src, elf_host_phdr *dst) {            \
    xol_elf::Swap<N>::phdr_in(d, src, dst);                                                        \
  }                                                                                                \
  XOL_API void xol_elf##N##_swap_phdr_out(xol *d, const elf_host_phdr *src, void *dst) {           \
    xol_elf::Swap<N>::phdr_out(d, src, dst);                                                       \
  }                                                                                                \
  XOL_API void xol_elf##N##_swap_reloc_in(xol *d, const unsigned char *src, elf_host_rela *dst) {  \
    xol_elf::Swap<N>::rel_in(d, src, dst);                                                         \
  }                                                                                                \
  XOL_API void xol_elf##N##_swap_reloc_out(xol *d, const elf_host_rela *src, unsigned char *dst) { \
    xol_elf::Swap<N>::rel_out(d, src, dst);                                                        \
  }                                                                                                \
  XOL_API void xol_elf##N##_swap_reloca_in(xol *d, const unsigned char *src, elf_host_rela *dst) { \
    xol_elf::Swap<N>::rela_in(d, src, dst);                                                        \
  }                                                                                                \
  XOL_API void xol_elf##N##_swap_reloca_out(xol *d, const elf_host_rela *src,                      \
                                            unsigned char *dst) {                                  \
    xol_elf::Swap<N>::rela_out(d, src, dst);                                                       \
  }                                                                                                \
  XOL_API void xol_elf##N##_swap_dyn_in(xol *d, const void *src, elf_host_dyn *dst) {              \
    xol_elf::Swap<N>::dyn_in(d, src, dst);                                                         \
  }                                                                                                \
  XOL_API void xol_elf##N##_swap_dyn_out(xol *d, const elf_host_dyn *src, void *dst) {             \
    xol_elf::Swap<N>::dyn_out(d, src, dst);                                                        \
  }                                                                                                \
  XOL_API xol_cleanup_routine xol_elf##N##_object_p(xol *d) { return xol_elf::object_p<N>(d); }    \
  XOL_API bool xol_elf##N##_checksum_contents(xol *d, elf_checksum_process process, void *arg) {   \
    return xol_elf::checksum_contents<N>(d, process, arg);                                         \
  }                                                                                                \
  xol *_xol_elf##N##_xol_from_remote_memory(xol *templ, xol_vma ehdr_vma, xol_size_type size,      \
                                            xol_vma *loadbase,                                     \
                                            int (*read_memory)(xol_vma, unsigned char *,           \
                                                               xol_size_type)) {                   \
    return xol_elf::from_remote_memory<N>(templ, ehdr_vma, size, loadbase, read_memory);           \
  }                                                                                                \
  XOL_API const elf_class_size_info _xol_elf##N##_size_info = {                                    \
      xol_elf::ElfClass<N>::ehdr,                                                                  \
      xol_elf::ElfClass<N>::phdr,                                                                  \
      xol_elf::ElfClass<N>::shdr,                                                                  \
      xol_elf::ElfClass<N>::rel,                                                                   \
      xol_elf::ElfClass<N>::rela,                                                                  \
      xol_elf::ElfClass<N>::sym,                                                                   \
      xol_elf::ElfClass<N>::dyn,                                                                   \
      13,                                                                                          \
      4,                                                                                           \
      1,                                                                                           \
      N,                                                                                           \
      N == 64 ? 3 : 2,                                                                             \
      xol_elf::ElfClass<N>::class_byte,                                                            \
      EV_CURRENT,                                                                                  \
      xol_elf##N##_write_out_phdrs,                                                                \
      xol_elf##N##_write_shdrs_and_ehdr,                                                           \
      xol_elf##N##_checksum_contents,                                                              \
      xol_elf##N##_write_relocs,                                                                   \
      xol_elf##N##_swap_symbol_in,                                                                 \
      xol_elf##N##_swap_symbol_out,                                                                \
      xol_elf##N##_slurp_reloc_table,                                                              \
      xol_elf##N##_slurp_symbol_table,                                                             \
      xol_elf##N##_swap_dyn_in,                                                                    \
      xol_elf##N##_swap_dyn_out,                                                                   \
      xol_elf##N##_swap_reloc_in,                                                                  \
      xol_elf##N##_swap_reloc_out,                                                                 \
      xol_elf##N##_swap_reloca_in,                                                                 \
      xol_elf##N##_swap_reloca_out,                                                                \
  };                                                                                               \
  }
