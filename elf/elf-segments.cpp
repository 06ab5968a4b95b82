// Segment maps and program headers: the default map of an executable,
// shared object or core file, the program-header allotment, the file
// positions of segments and of the sections outside them, and the program
// headers of a file that is read.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "elf/elf-write.h"

namespace {

elf_output_data *out_data(xol *d) { return elf_private(d)->output_part; }

// A zero from the library is read as one, because the result serves as a divisor when sizes in
// bytes become address units and as a multiplier the other way; zero would trap in the first case
// and wipe out addresses in the second.
unsigned opb_of(xol *d) {
  unsigned o = xol_octets_per_byte(d, nullptr);
  return o ? o : 1;
}

// COUNT just sizes the trailing section array; the caller still has to set the entry's own count.
// The record already holds room for one section, so three sections need two extra pointers, and
// the test for zero keeps count - 1 from wrapping to a huge size.
elf_segment_record *new_segment(xol *d, unsigned int count) {
  size_t amt = sizeof(elf_segment_record) + (count ? count - 1 : 0) * sizeof(asection *);
  return static_cast<elf_segment_record *>(xol_zalloc(d, amt));
}

// Makes a PT_LOAD from the half-open range [FROM, TO) of the sorted array, so the next range can
// start at TO. The section pointers are copied, which lets the array be freed once the map is
// built.
elf_segment_record *make_mapping(xol *d, asection **sections, unsigned from, unsigned to,
                                 bool phdr) {
  elf_segment_record *m = new_segment(d, to - from);
  if (!m)
    return nullptr;
  m->p_type = PT_LOAD;
  for (unsigned i = from; i < to; i++)
    m->sections[i - from] = sections[i];
  m->count = to - from;
  // The headers lie in front of the lowest section, so just the mapping that starts at index 0 can
  // take them in.
  if (from == 0 && phdr) {
    m->includes_filehdr = 1;
    m->includes_phdrs = 1;
  }
  return m;
}

// Orders by load address first, then by virtual address, then sections that load or are
// thread-local ahead of the others, then by loaded size, and last by index. The index makes the
// result definite when everything before it is equal.
int elf_sort_sections(const void *a, const void *b) {
  const asection *s1 = *static_cast<asection *const *>(a);
  const asection *s2 = *static_cast<asection *const *>(b);
  if (s1->lma != s2->lma)
    return s1->lma < s2->lma ? -1 : 1;
  if (s1->vma != s2->vma)
    return s1->vma < s2->vma ? -1 : 1;
  bool l1 = (s1->flags & (SF_LOAD | SF_THREAD_LOCAL)) != 0;
  bool l2 = (s2->flags & (SF_LOAD | SF_THREAD_LOCAL)) != 0;
  if (l1 != l2)
    return l1 ? -1 : 1;
  // A section that does not load counts as size 0, so it and empty sections come before a sized
  // one at the same address. For example, at 0x3000 a thread-local section of 0x20 bytes that does
  // not load sorts before a loaded one of 0x100 bytes. Otherwise its address would lie below the
  // end of its predecessor, which starts_new_load takes as an overlap.
  xol_size_type z1 = (s1->flags & SF_LOAD) ? s1->size : 0;
  xol_size_type z2 = (s2->flags & SF_LOAD) ? s2->size : 0;
  if (z1 != z2)
    return z1 < z2 ? -1 : 1;
  return s1->index < s2->index ? -1 : (s1->index > s2->index ? 1 : 0);
}

// The target index of the sort: the section's earlier position.  The
// generic index field serves, saved and restored around the sort.
struct sort_ctx {
  unsigned opb;
};

// Gives the load address in bytes so that entries can be compared. An explicit p_paddr is in bytes
// already, while section addresses are in address units and are scaled: with two octets per unit,
// an lma of 0x100 gives 0x200. An entry with neither sorts as address 0.
uint64_t segment_lma(const elf_segment_record *m, unsigned opb) {
  if (m->p_paddr_valid)
    return m->p_paddr;
  if (m->count)
    return (m->p_vaddr_offset + m->sections[0]->lma) * opb;
  return 0;
}

// What the qsort comparison needs for one entry. The comparison gets no context argument and qsort
// is not stable, so each record carries the octet factor and its position in the map.
struct seg_pos {
  elf_segment_record *m;
  unsigned pos;
  unsigned opb;
};

}  // namespace

// The order in which entries get their file positions (the program
// headers stay in map order); over seg_pos records.
int elf_sort_segments(const void *pa, const void *pb) {
  const seg_pos &a = *static_cast<const seg_pos *>(pa), &b = *static_cast<const seg_pos *>(pb);
  const elf_segment_record *m1 = a.m, *m2 = b.m;
  if (m1->p_type != m2->p_type) {
    // PT_NULL has the lowest type number but is sent to the end, so unused entries come after
    // everything that takes space.
    if (m1->p_type == PT_NULL)
      return 1;
    if (m2->p_type == PT_NULL)
      return -1;
    // With PT_NULL out of the way PT_LOAD has the lowest number, so the loads are laid out before
    // the other types. The search for the header segment in prepare_entries stops at the first
    // entry that is no load, and PT_PHDR copies its place from a load that must be complete by
    // then.
    return m1->p_type < m2->p_type ? -1 : 1;
  }
  // Among entries of one type the one with the file header goes first, since that header sits at
  // file offset 0 and whatever is laid out before it would take that place.
  if (m1->includes_filehdr != m2->includes_filehdr)
    return m1->includes_filehdr ? -1 : 1;
  // Entries that opt out of sorting by address precede the others of their type and, among
  // themselves, fall through to their map position.
  if (m1->no_sort_lma != m2->no_sort_lma)
    return m1->no_sort_lma ? -1 : 1;
  if (m1->p_type == PT_LOAD && !m1->no_sort_lma) {
    uint64_t l1 = segment_lma(m1, a.opb), l2 = segment_lma(m2, b.opb);
    if (l1 != l2)
      return l1 < l2 ? -1 : 1;
  }
  return a.pos < b.pos ? -1 : a.pos > b.pos;
}

namespace {

bool is_nobits(const asection *s) { return elf_section_private(s)->header.type == SHT_NOBITS; }

uint64_t max_u(uint64_t a, uint64_t b) { return a > b ? a : b; }

// Sorts the sections of one entry by address, keeping their order on ties.
void sort_entry_sections(elf_segment_record *m) {
  // A stable sort, because the comparison has no index to fall back on; equal sections stay in the
  // order the map gave them.
  std::stable_sort(m->sections, m->sections + m->count, [](const asection *a, const asection *b) {
    if (a->lma != b->lma)
      return a->lma < b->lma;
    if (a->vma != b->vma)
      return a->vma < b->vma;
    bool l1 = (a->flags & (SF_LOAD | SF_THREAD_LOCAL)) != 0;
    bool l2 = (b->flags & (SF_LOAD | SF_THREAD_LOCAL)) != 0;
    if (l1 != l2)
      return l1;
    xol_size_type z1 = (a->flags & SF_LOAD) ? a->size : 0;
    xol_size_type z2 = (b->flags & SF_LOAD) ? b->size : 0;
    return z1 < z2;
  });
}

// Makes the file bytes [OFF, OFF + LEN) zeros, for memory of a segment that
// gets file contents after it.  LEN comes from section sizes and addresses,
// so nothing is allocated by it: bytes below the current end of the file
// are overwritten from a static block of zeros, and past the end the file
// is only made long enough, since bytes a file grows over read as zeros.
bool write_zeros(xol *d, uint64_t off, uint64_t len) {
  static const unsigned char zeros[4096] = {};
  if (len == 0)
    return true;
  uint64_t end = off + len;
  // The first test catches a sum that wrapped, the second an end that a signed file position
  // cannot hold. Both are made before anything is written.
  if (end < off || end > static_cast<uint64_t>(INT64_MAX)) {
    xol_set_error(xol_error_file_too_big);
    return false;
  }
  // Buffered output has to reach the file first, or the size reported here would be too small and
  // older bytes could survive inside the range.
  struct stat st;
  if (xol_flush(d) != 0 || xol_stat(d, &st) != 0)
    return false;
  uint64_t file_end = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // The part of the range that already exists in the file. With a file of 0x1800 bytes, OFF 0x1000
  // and LEN 0x2000, the end is 0x3000 and 0x800 bytes are overwritten; the single byte written at
  // 0x2fff then extends the file over the rest. When the file ends at or before OFF this is 0.
  uint64_t below = file_end > off ? (file_end < end ? file_end : end) - off : 0;
  if (xol_seek(d, static_cast<xol_file_ptr>(off), SEEK_SET) != 0)
    return false;
  for (uint64_t done = 0; done < below;) {
    uint64_t n = below - done < sizeof zeros ? below - done : sizeof zeros;
    if (xol_bwrite(zeros, n, d) != static_cast<int64_t>(n))
      return false;
    done += n;
  }
  if (off + below < end &&
      (xol_seek(d, static_cast<xol_file_ptr>(end - 1), SEEK_SET) != 0 ||
       xol_bwrite(zeros, 1, d) != 1))
    return false;
  return true;
}

// Returns null for a type without a name here, which check_load_sections takes as the cue to print
// the number instead.
const char *segment_type_name(uint64_t type) {
  switch (type) {
    case PT_NULL: return "NULL";
    case PT_LOAD: return "LOAD";
    case PT_DYNAMIC: return "DYNAMIC";
    case PT_INTERP: return "INTERP";
    case PT_NOTE: return "NOTE";
    case PT_SHLIB: return "SHLIB";
    case PT_PHDR: return "PHDR";
    case PT_TLS: return "TLS";
    case PT_GNU_EH_FRAME: return "EH_FRAME";
    case PT_GNU_STACK: return "STACK";
    case PT_GNU_RELRO: return "RELRO";
    default: return nullptr;
  }
}

}  // namespace

extern "C" {

// Decides from the headers alone whether a section belongs to a segment: by kind first, then by
// file range, then by address range. CHECK_VMA turns off the address test for callers whose
// sections share addresses.
bool _xol_elf_section_in_segment(const elf_host_shdr *h, const elf_host_phdr *p,
                                 bool check_vma) {
  bool tls = (h->flags & SHF_TLS) != 0;
  bool nobits = h->type == SHT_NOBITS;
  // Thread-local data without file contents takes memory just in PT_TLS; in a PT_LOAD or
  // PT_GNU_RELRO it counts as empty, so its nominal size cannot push it past the segment's end.
  uint64_t size = (tls && nobits && p->type != PT_TLS) ? 0 : h->size;
  if (tls && !(p->type == PT_TLS || p->type == PT_GNU_RELRO || p->type == PT_LOAD))
    return false;
  if (!tls && (p->type == PT_TLS || p->type == PT_PHDR))
    return false;
  if (!(h->flags & SHF_ALLOC) &&
      (p->type == PT_LOAD || p->type == PT_DYNAMIC || p->type == PT_GNU_EH_FRAME ||
       p->type == PT_GNU_STACK || p->type == PT_GNU_RELRO ||
       (p->type >= PT_GNU_MBIND_LO && p->type < PT_GNU_MBIND_LO + PT_GNU_MBIND_NUM)))
    return false;
  // The bounds are tested by subtraction, so large offsets cannot overflow a sum. For a segment at
  // 0x1000 with 0x200 file bytes, a section at 0x1180 leaves 0x80 bytes: a size of 0x80 fits and
  // 0x81 does not.
  if (!nobits && !(h->offset >= p->offset && h->offset - p->offset <= p->filesz &&
                   size <= p->filesz - (h->offset - p->offset)))
    return false;
  if (check_vma && (h->flags & SHF_ALLOC) &&
      !(h->addr >= p->vaddr && h->addr - p->vaddr <= p->memsz &&
        size <= p->memsz - (h->addr - p->vaddr)))
    return false;
  // An empty section on the very start or end of a PT_DYNAMIC or PT_NOTE would pass the range
  // tests above, although it may belong to a neighbour. Here it has to lie strictly inside.
  if ((p->type == PT_DYNAMIC || p->type == PT_NOTE) && p->memsz != 0 && h->size == 0) {
    if (!nobits && !(h->offset > p->offset && h->offset - p->offset < p->filesz))
      return false;
    if ((h->flags & SHF_ALLOC) && !(h->addr > p->vaddr && h->addr - p->vaddr < p->memsz))
      return false;
  }
  return true;
}

// Estimates the size of the program headers from the sections, for use before a segment map
// exists; place_headers calls it while no size is recorded, and _xol_elf_map_sections_to_segments
// later records the real count. With .interp, .dynamic, RELRO and stack flags it gives 2 + 2 + 1 +
// 1 + 1 = 7 headers, 392 bytes at 56 bytes each. It is no pure query: it can raise the alignment
// of memory-binding sections.
uint64_t get_program_header_size(xol *d, xol_link_context *info) {
  const elf_backend_table *be = elf_backend(d);
  elf_output_data *o = out_data(d);
  uint64_t segs = 2;
  asection *s = xol_get_section_by_name(d, ".interp");
  // A loaded .interp brings two headers, the PT_PHDR and the PT_INTERP that place_headers puts at
  // the head of the map.
  if (s && (s->flags & SF_LOAD) && s->size != 0)
    segs += 2;
  if (xol_get_section_by_name(d, ".dynamic"))
    segs++;
  if (info && info->want_relro)
    segs++;
  if (o && o->eh_frame_hdr_section)
    segs++;
  if (o && o->stack_flags)
    segs++;
  s = xol_get_section_by_name(d, ".note.gnu.property");
  if (s && s->size != 0)
    segs++;
  for (asection *sec = d->first_section; sec; sec = sec->next) {
    if ((sec->flags & SF_LOAD) && elf_section_private(sec)->header.type == SHT_NOTE) {
      unsigned align = sec->align_power;
      segs++;
      // Moves SEC itself to the last note of the run, so the outer loop goes on behind it and the
      // run counts once.
      while (sec->next && (sec->next->flags & SF_LOAD) &&
             elf_section_private(sec->next)->header.type == SHT_NOTE &&
             sec->next->align_power == align)
        sec = sec->next;
    }
  }
  for (asection *sec = d->first_section; sec; sec = sec->next)
    if (sec->flags & SF_THREAD_LOCAL) {
      segs++;
      break;
    }
  if ((d->file_flags & XF_DEMAND_PAGED) && elf_private(d)->has_mbind_sections)
    for (asection *sec = d->first_section; sec; sec = sec->next) {
      elf_host_shdr &h = elf_section_private(sec)->header;
      if (!(h.flags & SHF_GNU_MBIND))
        continue;
      if (h.info > PT_GNU_MBIND_NUM) {
        _xol_error_handler(_("%pB: GNU_MBIND section `%pA' has invalid sh_info field: %d"), d,
                           sec, static_cast<int>(h.info));
        continue;
      }
      // Each such section starts a page of its own.
      unsigned page = xol_log2(be->common_page_size);
      if (sec->align_power < page)
        sec->align_power = page;
      segs++;
    }
  if (be->additional_program_headers) {
    int a = be->additional_program_headers(d, info);
    // The hook reports failure as -1, which must be caught before the cast below turns it into an
    // enormous count.
    if (a == -1)
      XOL_FAIL();
    segs += static_cast<uint64_t>(a);
  }
  return segs * elf_class_sizes(d)->phdr_size;
}

elf_segment_record *_xol_elf_make_dynamic_segment(xol *d, asection *dynsec) {
  elf_segment_record *m = new_segment(d, 1);
  if (!m)
    return nullptr;
  m->p_type = PT_DYNAMIC;
  m->count = 1;
  m->sections[0] = dynsec;
  return m;
}

}  // extern "C"

/* ------------------------------------------------------------------ */
/* The default segment map, step by step.                              */

namespace {

// What building the default map works with.
struct map_state {
  xol *d;
  xol_link_context *info;
  elf_output_data *o;
  const elf_backend_table *be;
  unsigned opb;
  asection **sections = nullptr;   // the allocated sections, sorted
  unsigned n = 0;
  // Stays all ones for 64-bit targets; gather_sections narrows it for smaller ones, so address
  // arithmetic done in 64 bits wraps where the target's does.
  xol_vma addr_mask = ~xol_vma(0);
  xol_vma wrap_to = 0;             // end of a section that wraps around, or 0
  uint64_t header_bytes = 0;       // file and program headers, in bytes of the target
  uint64_t maxpage = 1;
  bool phdr_in_segment = false;    // the headers go into the first PT_LOAD
  asection *dynsec = nullptr;      // .dynamic, when it loads
  elf_segment_record *head = nullptr;
  // Points at the link that the next entry goes into, which is head itself while the map is empty.
  // Since it points into this very object, a copied state would append to the original's list; the
  // steps pass the state by reference.
  elf_segment_record **tail = &head;

  // Appends M to the map; false (for a failed allocation) when M is null.
  bool append(elf_segment_record *m) {
    if (!m)
      return false;
    *tail = m;
    tail = &m->next;
    return true;
  }
};

// The allocated sections in list order, sorted by address; notes the end
// of a section that wraps around the address space.
bool gather_sections(map_state &st) {
  unsigned count = 0;
  for (asection *s = st.d->first_section; s; s = s->next)
    if (s->flags & SF_ALLOC)
      count++;
  // Asks for at least one slot, because malloc(0) may return null and would then look like a
  // failed allocation. The array belongs to the state and is freed by
  // _xol_elf_map_sections_to_segments on success and failure alike.
  st.sections = static_cast<asection **>(malloc((count ? count : 1) * sizeof(asection *)));
  if (!st.sections)
    return false;
  unsigned bits = elf_class_sizes(st.d)->arch_bits;
  // The mask is computed just for widths below 64, as shifting a 64-bit value by 64 is undefined.
  // For 32 bits it becomes 0xffffffff.
  if (bits < 64)
    st.addr_mask = (xol_vma(1) << bits) - 1;
  for (asection *s = st.d->first_section; s; s = s->next)
    if (s->flags & SF_ALLOC) {
      st.sections[st.n++] = s;
      // An end below the start means that the section runs over the top of the address space. On a
      // 32-bit target, 0x2000 bytes at 0xfffff000 end at 0x1000, so the lowest 0x1000 addresses
      // are occupied and place_headers must keep the headers out of them.
      xol_vma end = (s->lma + s->size / st.opb) & st.addr_mask;
      if (end < s->lma)
        st.wrap_to = end;
    }
  // Stable: the section's list position breaks ties.
  std::stable_sort(st.sections, st.sections + st.n, [](const asection *a, const asection *b) {
    const asection *pa = a, *pb = b;
    return elf_sort_sections(&pa, &pb) < 0;
  });
  return true;
}

// Whether the headers go into the first PT_LOAD; starts the map with
// PT_PHDR and PT_INTERP when there is an .interp.
bool place_headers(map_state &st) {
  const elf_class_size_info *si = elf_class_sizes(st.d);
  uint64_t phsize = st.o->program_header_size;
  // All ones marks a size that nobody has fixed yet; the estimate takes its place, since the real
  // number of entries depends on the decisions made below.
  if (phsize == ~uint64_t(0))
    phsize = get_program_header_size(st.d, st.info);
  st.header_bytes = (phsize + si->ehdr_size) / st.opb;
  st.maxpage = st.be->max_page_size ? st.be->max_page_size : 1;
  // The headers fit when the first section leaves enough room below it within its page. With pages
  // of 0x1000 and headers of 0x238 bytes, a first section at 0x400238 passes, while one at
  // 0x400100 fails.
  st.phdr_in_segment =
      st.n > 0 && (st.sections[0]->lma % st.maxpage) >= (st.header_bytes % st.maxpage);

  asection *interp = xol_get_section_by_name(st.d, ".interp");
  if (interp && (interp->flags & SF_LOAD) && interp->size != 0) {
    elf_segment_record *m = new_segment(st.d, 0);
    if (!st.append(m))
      return false;
    m->p_type = PT_PHDR;
    m->p_flags = PF_R;
    m->p_flags_valid = 1;
    m->includes_phdrs = 1;
    m = new_segment(st.d, 1);
    if (!st.append(m))
      return false;
    m->p_type = PT_INTERP;
    m->count = 1;
    m->sections[0] = interp;
    // PT_PHDR describes the headers in memory, so with an .interp they are wanted in a segment
    // even when the page test above failed. The paging and address tests below can still withdraw
    // this.
    st.phdr_in_segment = true;
  }
  st.dynsec = xol_get_section_by_name(st.d, ".dynamic");
  if (st.dynsec && !(st.dynsec->flags & SF_LOAD))
    st.dynsec = nullptr;
  if (!(st.d->file_flags & XF_DEMAND_PAGED))
    st.phdr_in_segment = false;

  if (st.phdr_in_segment && st.n > 0) {
    asection *first = st.sections[0];
    xol_vma lma = first->lma;
    // The start of the page on which the headers would begin if they ended right at the first
    // section. With the section at 0x401000 and 0x200 bytes of headers, 0x400e00 rounds down to
    // 0x400000.
    xol_vma hdr_addr = (lma - st.header_bytes) & ~(st.maxpage - 1) & st.addr_mask;
    // Separate code pages: the headers are not mapped executable, so they
    // take a load of their own below the code, a page lower when they
    // would share its first page.
    bool own_load = st.info && st.info->separate_code_pages && (first->flags & SF_CODE);
    // True when the headers would land on the first section's own page, as for a section at
    // 0x400238 with 0x238 bytes of headers. The load then moves down to 0x3ff000. Without a page
    // below, the separate load is given up and the headers share the first segment.
    if (own_load && hdr_addr == (lma & ~(st.maxpage - 1) & st.addr_mask)) {
      if (hdr_addr < st.maxpage)
        own_load = false;
      else
        hdr_addr -= st.maxpage;
    }
    // Gives up when the address wrapped below zero, when there is less room under the first
    // section than the headers need, or when a section that wraps around already covers that low
    // memory.
    if (lma < hdr_addr || lma < st.header_bytes || (st.wrap_to != 0 && hdr_addr < st.wrap_to)) {
      st.phdr_in_segment = false;
    } else if (own_load) {
      elf_segment_record *m = new_segment(st.d, 0);
      if (!st.append(m))
        return false;
      m->p_type = PT_LOAD;
      m->includes_filehdr = 1;
      m->includes_phdrs = 1;
      m->p_paddr = hdr_addr * st.opb;
      m->p_paddr_valid = 1;
      // In memory the headers move down with their load address: left on
      // the first section's page they would overlap its segment.
      m->p_vaddr_offset = (hdr_addr + (first->vma - first->lma)) & st.addr_mask;
      // The headers now have their entry. Clearing this keeps make_mapping from including them
      // again in the first PT_LOAD with sections.
      st.phdr_in_segment = false;
    }
  }
  return true;
}

// Whether HDR starts a new PT_LOAD after PREV, whose size in the segment is
// LAST_SIZE, in a segment that is WRITABLE so far.
bool starts_new_load(const map_state &st, const asection *prev, xol_vma last_size,
                     const asection *hdr, bool writable, bool executable) {
  const bool paged = (st.d->file_flags & XF_DEMAND_PAGED) != 0;
  const xol_vma page_mask = ~(st.maxpage - 1);
  xol_vma prev_end = prev->lma + last_size;
  // A program header has one virtual and one physical address, so the sections of a segment must
  // share one difference between the two.
  if (hdr->lma - hdr->vma != prev->lma - prev->vma)
    return true;
  // The section overlaps the one before it, or the previous end wrapped; a single run of ascending
  // addresses cannot express either.
  if (hdr->lma < prev_end || prev_end < prev->lma)
    return true;
  // Sections on one page stay in one segment, because a cut here would make two segments claim the
  // same page. This comes before the tests for code and write permission, so a writable section
  // that shares a page with read-only ones joins them.
  if (paged && last_size != 0 && ((prev_end - 1) & page_mask) == (hdr->lma & page_mask))
    return false;
  // An empty predecessor has no last byte, and prev_end - 1 could fall on the page before it, so
  // its own address is compared.
  if (paged && last_size == 0 && (prev->lma & page_mask) == (hdr->lma & page_mask))
    return false;
  // Rounds the previous end up to a page to find gaps of at least one whole page. An end of 0x1234
  // rounds to 0x2000, so with pages of 0x1000 a section at 0x3000 or above starts a new segment. A
  // rounding that wraps is held at the maximum, and the comparison up + maxpage > up then fails.
  xol_vma up = (prev_end + st.maxpage - 1) & page_mask;
  if (up < prev_end)
    up = ~xol_vma(0);
  if (up + st.maxpage > prev->lma && up + st.maxpage <= hdr->lma && up + st.maxpage > up)
    return true;
  // Loaded data after memory without contents gets a segment of its own; in the same one, that
  // memory would have to be written to the file as zeros.
  if (!(prev->flags & (SF_LOAD | SF_THREAD_LOCAL)) && (hdr->flags & (SF_LOAD | SF_THREAD_LOCAL)))
    return true;
  if (!paged)
    return false;
  if (st.info && st.info->separate_code_pages && ((hdr->flags & SF_CODE) != 0) != executable)
    return true;
  // The first writable section after read-only ones starts a segment, so the read-only part is not
  // mapped writable. The reverse makes no cut: a read-only section that follows writable ones
  // stays with them.
  return !writable && !(hdr->flags & SF_READONLY);
}

// The size a section takes in its segment: none for a thread-local section
// that does not load.
xol_vma size_in_segment(const map_state &st, const asection *s) {
  return (s->flags & SF_LOAD) || !(s->flags & SF_THREAD_LOCAL) ? s->size / st.opb : 0;
}

// The PT_LOADs: the sorted sections cut where a new segment starts; a last
// segment of one thread-local section that does not load is left out.
bool add_load_segments(map_state &st) {
  unsigned last_hdr = 0, seg_start = 0;
  xol_vma last_size = 0;
  bool writable = false, executable = false;
  for (unsigned i = 0; i < st.n; i++) {
    asection *hdr = st.sections[i];
    bool fresh = i == 0;
    if (i > 0) {
      asection *prev = st.sections[last_hdr];
      fresh = starts_new_load(st, prev, last_size, hdr, writable, executable);
      // The link's callback has the last word: it gets the decision made above and its answer
      // replaces it. It is not asked about the first section, which has no predecessor.
      if (st.info && st.info->callback_table &&
          st.info->callback_table->segment_assignment_hook)
        fresh = st.info->callback_table->segment_assignment_hook(st.info, st.d, hdr, prev, fresh);
    }
    if (!fresh) {
      if (!(hdr->flags & SF_READONLY))
        writable = true;
      if (hdr->flags & SF_CODE)
        executable = true;
      last_hdr = i;
      last_size = size_in_segment(st, hdr);
      continue;
    }
    if (i > 0) {
      // Closes the segment that ended before this section. The header flag is passed to the first
      // mapping and cleared right after.
      if (!st.append(make_mapping(st.d, st.sections, seg_start, i, st.phdr_in_segment)))
        return false;
      st.phdr_in_segment = false;
    }
    seg_start = i;
    writable = !(hdr->flags & SF_READONLY);
    executable = (hdr->flags & SF_CODE) != 0;
    last_hdr = i;
    last_size = size_in_segment(st, hdr);
  }
  // The loop closes a segment when the next one begins, so the last is still open here. One made
  // up of nothing but a thread-local section that does not load takes no memory in a PT_LOAD;
  // PT_TLS describes it.
  if (st.n > 0 && !(st.n - seg_start == 1 && (st.sections[seg_start]->flags & SF_THREAD_LOCAL) &&
                    !(st.sections[seg_start]->flags & SF_LOAD)))
    return st.append(make_mapping(st.d, st.sections, seg_start, st.n, st.phdr_in_segment));
  return true;
}

// A PT_NOTE for each run of loaded notes of one alignment that follow each
// other in memory; counts the thread-local sections on the way.
bool add_note_segments(map_state &st, asection **first_tls, unsigned *tls_count,
                       asection **first_mbind) {
  for (asection *s = st.d->first_section; s; s = s->next) {
    if (!*first_mbind && (elf_section_private(s)->header.flags & SHF_GNU_MBIND))
      *first_mbind = s;
    if ((s->flags & SF_LOAD) && elf_section_private(s)->header.type == SHT_NOTE) {
      if (s->flags & SF_THREAD_LOCAL)
        xol_assert("elf", __LINE__);
      unsigned cnt = 1;
      unsigned align = s->align_power;
      asection *t = s;
      while (t->next && (t->next->flags & SF_LOAD) &&
             elf_section_private(t->next)->header.type == SHT_NOTE &&
             t->next->align_power == align) {
        // Where the next note has to start to continue the run: the end of this one rounded up to
        // the shared alignment. With alignment 4, 0x1e bytes at 0x200 end at 0x21e, so a note at
        // 0x220 joins and one at 0x224 begins another PT_NOTE.
        xol_vma a = xol_vma(1) << align;
        xol_vma end = (t->lma + t->size + a - 1) & ~(a - 1);
        if (t->next->lma != end)
          break;
        t = t->next;
        cnt++;
      }
      elf_segment_record *m = new_segment(st.d, cnt);
      if (!st.append(m))
        return false;
      m->p_type = PT_NOTE;
      m->count = cnt;
      asection *u = s;
      for (unsigned k = 0; k < cnt; k++, u = u->next)
        m->sections[k] = u;
      // Skips the notes already taken; the loop's own step then moves on to the section behind the
      // run.
      s = t;
      continue;
    }
    if (s->flags & SF_THREAD_LOCAL) {
      if (!*first_tls)
        *first_tls = s;
      (*tls_count)++;
    }
  }
  return true;
}

// One PT_TLS for the COUNT thread-local sections from FIRST on, which must
// follow each other.
bool add_tls_segment(map_state &st, asection *first, unsigned count) {
  elf_segment_record *m = new_segment(st.d, count);
  if (!m)
    return false;
  m->p_type = PT_TLS;
  m->p_flags = PF_R;
  m->p_flags_valid = 1;
  m->count = count;
  asection *s = first;
  for (unsigned k = 0; k < count; k++) {
    // COUNT covers the thread-local sections of the whole file, so meeting another section, or the
    // end of the list, before COUNT are collected means that something lies between them. A PT_TLS
    // is a single range and cannot leave a section out, so both kinds are listed and the build
    // fails.
    if (!s || !(s->flags & SF_THREAD_LOCAL)) {
      _xol_error_handler(_("%pB: TLS sections are not adjacent:"), st.d);
      asection *t = first;
      for (unsigned j = 0; t && j < count;) {
        if (t->flags & SF_THREAD_LOCAL) {
          _xol_error_handler(_("\t    TLS: %pA"), t);
          j++;
        } else {
          _xol_error_handler(_("\tnon-TLS: %pA"), t);
        }
        t = t->next;
      }
      xol_set_error(xol_error_bad_value);
      return false;
    }
    m->sections[k] = s;
    s = s->next;
  }
  return st.append(m);
}

// A PT_GNU_MBIND for each section from FIRST on that binds memory to a
// policy (its sh_info).
bool add_mbind_segments(map_state &st, asection *first) {
  for (asection *s = first; s; s = s->next) {
    const elf_host_shdr &h = elf_section_private(s)->header;
    // Passes over the same sections that get_program_header_size refuses to count; the message
    // about a bad sh_info comes from there.
    if (!(h.flags & SHF_GNU_MBIND) || h.info > PT_GNU_MBIND_NUM)
      continue;
    elf_segment_record *m = new_segment(st.d, 1);
    if (!st.append(m))
      return false;
    // The policy number is carried in the segment type itself, as an offset from the first type of
    // the range.
    m->p_type = PT_GNU_MBIND_LO + h.info;
    m->p_flags = PF_R | ((s->flags & SF_READONLY) ? 0 : PF_W) | ((s->flags & SF_CODE) ? PF_X : 0);
    m->p_flags_valid = 1;
    m->count = 1;
    m->sections[0] = s;
  }
  return true;
}

// PT_GNU_PROPERTY, PT_GNU_EH_FRAME and PT_GNU_STACK, in that order.
bool add_gnu_segments(map_state &st) {
  asection *prop = xol_get_section_by_name(st.d, ".note.gnu.property");
  if (prop && prop->size != 0) {
    elf_segment_record *m = new_segment(st.d, 1);
    if (!st.append(m))
      return false;
    m->p_type = PT_GNU_PROPERTY;
    m->p_flags = PF_R;
    m->p_flags_valid = 1;
    m->count = 1;
    m->sections[0] = prop;
  }
  if (asection *eh = st.o->eh_frame_hdr_section) {
    // The recorded section may be an input of the link; the map needs the output section that it
    // was placed in.
    if (eh->out_section)
      eh = eh->out_section;
    if (eh->flags & SF_LOAD) {
      elf_segment_record *m = new_segment(st.d, 1);
      if (!st.append(m))
        return false;
      m->p_type = PT_GNU_EH_FRAME;
      m->count = 1;
      m->sections[0] = eh;
    }
  }
  if (st.o->stack_flags) {
    elf_segment_record *m = new_segment(st.d, 0);
    if (!st.append(m))
      return false;
    m->p_type = PT_GNU_STACK;
    m->p_flags = st.o->stack_flags;
    m->p_flags_valid = 1;
    // Without a positive stack size the entry carries flags alone, and its memory size is left at
    // what the layout gives it.
    if (st.info && st.info->stack_size > 0) {
      m->p_size = static_cast<uint64_t>(st.info->stack_size);
      m->p_size_valid = 1;
    }
    if (st.be->stack_segment_align) {
      m->p_align = st.be->stack_segment_align;
      m->p_align_valid = 1;
    }
  }
  return true;
}

// Whether a PT_LOAD of the map starts inside the link's RELRO range and
// holds something loaded there.
bool relro_load_exists(const map_state &st) {
  const xol_vma start = st.info->relro_range_start, end = st.info->relro_range_end;
  for (const elf_segment_record *m = st.head; m; m = m->next) {
    if (m->p_type != PT_LOAD || m->count == 0)
      continue;
    xol_vma first = m->sections[0]->vma;
    if (first < start || first >= end)
      continue;
    // An entry for a range without loaded contents would find nothing to cover when file positions
    // are assigned, so at least one sized section with contents is required.
    for (unsigned i = 0; i < m->count; i++) {
      const asection *s = m->sections[i];
      if ((s->flags & SF_LOAD) && (s->flags & SF_HAS_CONTENTS) && s->size != 0)
        return true;
    }
  }
  return false;
}

// A PT_GNU_RELRO without sections for the link's RELRO range.  The range
// is kept in the entry too, so that a layout without the link context
// places it alike.
bool add_relro_segment(map_state &st) {
  if (!st.info || !st.info->want_relro || !relro_load_exists(st))
    return true;
  elf_segment_record *m = new_segment(st.d, 0);
  if (!st.append(m))
    return false;
  m->p_type = PT_GNU_RELRO;
  // The entry has no sections, so this field holds the whole start address, in address units,
  // while p_size is in bytes. With two octets per unit, a range from 0x100 to 0x180 is stored as
  // start 0x100 and size 0x100; dividing the size by two gives back the end 0x180.
  m->p_vaddr_offset = st.info->relro_range_start;
  m->p_size = (st.info->relro_range_end - st.info->relro_range_start) * st.opb;
  m->p_size_valid = 1;
  return true;
}

// Builds the default map of D into ST.
bool build_default_map(map_state &st) {
  // The order matters: the headers are placed by the lowest sorted section, and the loads are then
  // cut with the outcome of that decision.
  if (!gather_sections(st) || !place_headers(st) || !add_load_segments(st))
    return false;
  if (st.dynsec && !st.append(_xol_elf_make_dynamic_segment(st.d, st.dynsec)))
    return false;
  asection *first_tls = nullptr, *first_mbind = nullptr;
  unsigned tls_count = 0;
  if (!add_note_segments(st, &first_tls, &tls_count, &first_mbind))
    return false;
  if (tls_count && !add_tls_segment(st, first_tls, tls_count))
    return false;
  if (first_mbind && (st.d->file_flags & XF_DEMAND_PAGED) &&
      elf_private(st.d)->has_mbind_sections && !add_mbind_segments(st, first_mbind))
    return false;
  return add_gnu_segments(st) && add_relro_segment(st);
}

// Drops excluded sections from every entry, and unallocated ones from
// loads; in a map built here, a PT_LOAD left empty without the program
// headers goes.
void prune_segment_map(elf_output_data *o, bool built) {
  // PM points at the link that leads to the current entry, so an entry is dropped by overwriting
  // that link, the head of the map included. After a drop PM stays put, because the link already
  // leads to the next entry.
  for (elf_segment_record **pm = &o->segment_map; *pm;) {
    elf_segment_record *m = *pm;
    unsigned j = 0;
    for (unsigned i = 0; i < m->count; i++) {
      asection *s = m->sections[i];
      if ((s->flags & SF_EXCLUDE) || (m->p_type == PT_LOAD && !(s->flags & SF_ALLOC)))
        continue;
      m->sections[j++] = s;
    }
    m->count = j;
    // A load that holds just the headers has no sections either and must survive, hence the test
    // for program headers. Entries of a map that came from elsewhere are kept even when empty.
    if (built && m->p_type == PT_LOAD && m->count == 0 && !m->includes_phdrs)
      *pm = m->next;
    else
      pm = &m->next;
  }
}

}  // namespace

extern "C" {

bool _xol_elf_map_sections_to_segments(xol *d, xol_link_context *info) {
  elf_output_data *o = out_data(d);
  const elf_backend_table *be = elf_backend(d);
  bool built = false;
  // Recorded before the default map is built, because afterwards a supplied map and a built one
  // look the same.
  if (info)
    info->user_segment_map = o->segment_map != nullptr;
  if (o->segment_map == nullptr && d->section_count != 0) {
    built = true;
    map_state st{d, info, o, be, opb_of(d)};
    bool ok = build_default_map(st);
    free(st.sections);
    if (!ok)
      return false;
    o->segment_map = st.head;
  }
  prune_segment_map(o, built);
  // Runs after the pruning and before the count, so entries that the hook adds or removes are
  // reflected in the size of the program headers.
  if (be->segment_map_hook && !be->segment_map_hook(d, info))
    return false;
  unsigned count = 0;
  for (elf_segment_record *m = o->segment_map; m; m = m->next)
    count++;
  // Replaces any earlier estimate with the exact size; count_program_headers later measures the
  // map against it.
  o->program_header_size = uint64_t(count) * elf_class_sizes(d)->phdr_size;
  return true;
}

}  // extern "C"

/* ------------------------------------------------------------------ */
/* File positions of the segments, step by step.                        */

namespace {

// What laying out the segments works with.
struct load_layout {
  xol *d;
  xol_link_context *info;
  elf_output_data *o;
  const elf_backend_table *be;
  const elf_class_size_info *si;
  elf_host_ehdr *eh;
  unsigned opb;
  bool core;
  unsigned alloc = 0;              // entries of the map
  uint64_t allotted = 0;           // program headers allotted
  uint64_t phdr_bytes = 0;         // their size
  elf_host_phdr *phdrs = nullptr;
  seg_pos *sorted = nullptr;       // the entries in layout order
  elf_segment_record *header_segment = nullptr;   // the PT_LOAD with the program headers
  uint64_t maxpagesize = 1;
  uint64_t off = 0;                // the next file position
};

// Numbers the entries and fills the file header's program-header fields;
// checks the allotment.  False on failure; *DONE when there is no entry.
bool count_program_headers(load_layout &L, bool *done) {
  for (elf_segment_record *m = L.o->segment_map; m; m = m->next)
    m->idx = L.alloc++;
  L.eh->phoff = L.alloc ? L.si->ehdr_size : 0;
  L.eh->phentsize = L.alloc ? L.si->phdr_size : 0;
  L.eh->phnum = L.alloc;

  // Nobody has fixed a size, so the current map decides. Otherwise the allotment stands: section
  // positions may already depend on it, and the map may use fewer headers but not more.
  if (L.o->program_header_size == ~uint64_t(0)) {
    L.o->program_header_size = uint64_t(L.alloc) * L.si->phdr_size;
    L.allotted = L.alloc;
  } else {
    L.allotted = L.o->program_header_size / L.si->phdr_size;
    if (L.o->program_header_size % L.si->phdr_size != 0)
      xol_assert("elf", __LINE__);
    if (L.allotted < L.alloc) {
      // The map grew after the headers were allotted: refuse rather than
      // write past the allotted array.
      _xol_error_handler(_("%pB: error: %u program headers needed, but only %u were allotted"),
                         L.d, L.alloc, static_cast<unsigned>(L.allotted));
      xol_set_error(xol_error_bad_value);
      return false;
    }
  }
  *done = L.alloc == 0;
  if (*done)
    L.o->next_file_position = L.si->ehdr_size;
  return true;
}

// The host program headers, the sections of each entry in address order,
// the entries in layout order, and the segment that holds the program
// headers.
bool prepare_entries(load_layout &L) {
  // Sized by the allotment, not by the entries. Unused headers still take up file space through
  // phdr_bytes, though phnum counts the entries of the map alone.
  L.phdrs = static_cast<elf_host_phdr *>(xol_zalloc(L.d, L.allotted * sizeof(elf_host_phdr)));
  if (!L.phdrs)
    return false;
  elf_private(L.d)->program_headers = L.phdrs;
  // The notes of a core file keep their map order, since place_segment_sections gives the file
  // space to the first of them and empties the rest.
  for (elf_segment_record *m = L.o->segment_map; m; m = m->next)
    if (m->count > 1 && !(m->p_type == PT_NOTE && L.core))
      sort_entry_sections(m);

  L.sorted = static_cast<seg_pos *>(malloc(L.alloc * sizeof(seg_pos)));
  if (!L.sorted)
    return false;
  unsigned j = 0;
  for (elf_segment_record *m = L.o->segment_map; m; m = m->next, j++)
    L.sorted[j] = {m, j, L.opb};
  if (L.alloc > 1)
    qsort(L.sorted, L.alloc, sizeof *L.sorted, elf_sort_segments);

  if (L.d->file_flags & XF_DEMAND_PAGED)
    L.maxpagesize = L.be->max_page_size ? L.be->max_page_size : 1;
  L.off = L.si->ehdr_size;
  L.phdr_bytes = L.allotted * L.si->phdr_size;
  // Looks through the loads, which sort to the front, for the one that holds the program headers;
  // layout_segment then makes room for them inside it. If there is none, they follow the file
  // header directly: with 64 + 7 * 56 bytes, the first segment can start at 456.
  for (unsigned k = 0; k < L.alloc; k++) {
    elf_segment_record *m = L.sorted[k].m;
    if (m->p_type != PT_LOAD)
      break;
    if (m->includes_phdrs) {
      L.header_segment = m;
      break;
    }
  }
  if (!L.header_segment)
    L.off += L.phdr_bytes;
  return true;
}

// Type, flags, addresses and alignment of P from its entry M.
void start_segment(load_layout &L, const elf_segment_record *m, elf_host_phdr *p) {
  p->type = m->p_type;
  p->flags = m->p_flags;
  // Without sections the offset field is the whole address; with sections it is a displacement
  // from the first one.
  if (m->count == 0)
    p->vaddr = m->p_vaddr_offset * L.opb;
  else
    p->vaddr = (m->p_vaddr_offset + m->sections[0]->vma) * L.opb;
  if (m->p_paddr_valid)
    p->paddr = m->p_paddr;
  else if (m->count == 0)
    p->paddr = 0;
  else
    p->paddr = (m->p_vaddr_offset + m->sections[0]->lma) * L.opb;

  if (p->type == PT_LOAD && (L.d->file_flags & XF_DEMAND_PAGED)) {
    // An explicit alignment is stored in the shared layout, so it stays in force for the loads
    // laid out after this one until another entry sets its own.
    if (m->p_align_valid)
      L.maxpagesize = m->p_align;
    p->align = L.maxpagesize;
  } else if (m->p_align_valid) {
    p->align = m->p_align;
  } else if (m->count == 0) {
    p->align = uint64_t(1) << L.si->file_align_log2;
  }
}

// Moves the file position of a PT_LOAD with sections to where its address
// falls in the page; sections that neither load nor have contents become
// SHT_NOBITS.  Sets *NO_CONTENTS for a segment of SHT_NOBITS sections only,
// whose move *OFF_ADJUST remembers (it is taken back after the segment).
void align_load_segment(load_layout &L, unsigned j, const elf_segment_record *m,
                        const elf_host_phdr *p, bool *no_contents, uint64_t *off_adjust) {
  uint64_t align;
  if (m->p_align_valid) {
    align = p->align;
  } else {
    unsigned power = 0;
    for (unsigned i = 0; i < m->count; i++)
      if (m->sections[i]->align_power > power)
        power = m->sections[i]->align_power;
    align = uint64_t(1) << power;
    if (align < L.maxpagesize)
      align = L.maxpagesize;
  }
  *no_contents = true;
  // This runs before the sections are placed, because their type decides whether they take file
  // space there.
  for (unsigned i = 0; i < m->count; i++) {
    asection *s = m->sections[i];
    if (!(s->flags & (SF_LOAD | SF_HAS_CONTENTS)))
      elf_section_private(s)->header.type = SHT_NOBITS;
    if (!is_nobits(s))
      *no_contents = false;
  }
  uint64_t mod = align * L.opb;
  if (mod == 0)
    mod = 1;
  // The distance to the next file position that agrees with the address modulo the page, as
  // mapping the file by pages requires. With address 0x401230, position 0x1100 and pages of
  // 0x1000, the distance is 0x130 and the segment starts at 0x1230.
  uint64_t adjust = (p->vaddr - L.off) % mod;
  const uint64_t page = L.maxpagesize;
  // For targets that ask for it, a segment must not begin on a file page that the previous one
  // partly fills. A whole extra page leaves the agreement with the address intact.
  if (j > 0 && (L.d->file_flags & XF_DEMAND_PAGED) &&
      elf_backend_flag(L.be, EBF_AVOID_PAGE_SHARING) && (L.off & (page - 1)) != 0 &&
      adjust != 0 && ((L.off + adjust) & ~(page - 1)) == (L.off & ~(page - 1)))
    adjust += page;
  L.off += adjust;
  if (*no_contents)
    *off_adjust = adjust;
}

// An entry that includes the file header: P covers it, a PT_LOAD moving
// down in memory to do so.
bool cover_file_header(load_layout &L, const elf_segment_record *m, elf_host_phdr *p) {
  if (!m->p_flags_valid)
    p->flags |= PF_R;
  p->filesz = L.si->ehdr_size;
  p->memsz = L.si->ehdr_size;
  if (p->type == PT_LOAD) {
    if (m->count > 0) {
      // The segment has to move down by the current file position so that offset 0 maps to its
      // start, and an address smaller than that would wrap below zero.
      if (p->vaddr < L.off || (!m->p_paddr_valid && p->paddr < L.off)) {
        _xol_error_handler(_("%pB: not enough room for program headers, try linking with -N"),
                           L.d);
        xol_set_error(xol_error_bad_value);
        return false;
      }
      // For a first section at 0x4000e8 with 64 + 3 * 56 = 0xe8 bytes of headers, the segment
      // moves down to 0x400000 and the section keeps its address.
      p->vaddr -= L.off;
      if (!m->p_paddr_valid)
        p->paddr -= L.off;
    }
  } else if (L.sorted[0].m->includes_filehdr) {
    // The first entry in layout order has its header filled in by now, so its addresses can be
    // copied.
    const elf_host_phdr *first = &L.phdrs[L.sorted[0].m->idx];
    p->vaddr = first->vaddr;
    if (!m->p_paddr_valid)
      p->paddr = first->paddr;
  }
  return true;
}

// An entry that includes the program headers: P covers them; without the
// file header a PT_LOAD places them, another entry takes their place from
// the segment that holds them.
void cover_program_headers(load_layout &L, const elf_segment_record *m, elf_host_phdr *p) {
  if (!m->p_flags_valid)
    p->flags |= PF_R;
  // Added to the sizes rather than assigned, because cover_file_header may have counted the file
  // header already.
  p->filesz += L.phdr_bytes;
  p->memsz += L.phdr_bytes;
  if (m->includes_filehdr)
    return;
  if (p->type == PT_LOAD) {
    L.eh->phoff = p->offset;
    if (m->count > 0) {
      // The current position lies behind the headers and any alignment gap, so the address moves
      // down by exactly the bytes between the start of the segment and its first section.
      p->vaddr -= L.off - p->offset;
      if (!m->p_paddr_valid)
        p->paddr -= L.off - p->offset;
    }
  } else if (L.header_segment) {
    const elf_host_phdr *ph = &L.phdrs[L.header_segment->idx];
    // The program headers come right after the file header when their segment includes both, so
    // its size is skipped in address and offset alike.
    uint64_t fh = L.header_segment->includes_filehdr ? L.si->ehdr_size : 0;
    p->vaddr = ph->vaddr + fh;
    if (!m->p_paddr_valid)
      p->paddr = ph->paddr + fh;
    p->offset = ph->offset + fh;
  } else {
    p->offset = L.si->ehdr_size;
  }
}

// The file bytes between the end of P's contents and the section S, which
// has contents, at the file position: zeros, and P's file size grows over
// them.  ADJUST is the gap in memory before S.
bool fill_before_contents(load_layout &L, elf_host_phdr *p, uint64_t *adjust) {
  // Memory of earlier sections without contents is still missing from the file. With 0x100 file
  // bytes, 0x40 bytes of such memory and a gap of 0x10, the memory size is 0x150 and all 0x50
  // bytes are written. With no such memory the sum equals the memory size, and just the gap is
  // skipped.
  if (p->filesz + *adjust < p->memsz) {
    // Bytes without file contents before this section become real zeros.
    if (!write_zeros(L.d, L.off, p->memsz - p->filesz))
      return false;
    *adjust = p->memsz - p->filesz;
  }
  L.off += *adjust;
  p->filesz += *adjust;
  return true;
}

// Places the sections of M in P: their file positions, P's sizes, its
// alignment and flags.  *OFF_ADJUST collects what is taken back after the
// segment.
bool place_segment_sections(load_layout &L, elf_segment_record *m, elf_host_phdr *p,
                            uint64_t *off_adjust) {
  for (unsigned i = 0; i < m->count; i++) {
    asection *sec = m->sections[i];
    elf_host_shdr *h = &elf_section_private(sec)->header;
    uint64_t align = uint64_t(1) << sec->align_power;
    bool nobits = h->type == SHT_NOBITS;
    // Thread-local memory without contents is passed over in a PT_LOAD, since it takes no room
    // there, but it is placed like the others in PT_TLS.
    if ((p->type == PT_LOAD || p->type == PT_TLS) &&
        (!nobits || ((h->flags & SHF_ALLOC) && (!(h->flags & SHF_TLS) || p->type == PT_TLS)))) {
      uint64_t s_start = sec->lma * L.opb;
      uint64_t p_end = p->paddr + p->memsz;
      uint64_t adjust = s_start - p_end;
      // The section would start inside what the segment already covers, or the segment's end
      // wrapped. Its load address is moved to that end and the layout goes on with a message; the
      // unsigned gap would be enormous otherwise.
      if (adjust != 0 && (s_start < p_end || p_end < p->paddr)) {
        _xol_error_handler(_("%pB: section %pA lma %#lx adjusted to %#lx"), L.d, sec,
                           static_cast<unsigned long>(s_start), static_cast<unsigned long>(p_end));
        adjust = 0;
        sec->lma = p_end / L.opb;
      }
      p->memsz += adjust;
      if (p->type == PT_LOAD) {
        if (!nobits) {
          if (!fill_before_contents(L, p, &adjust))
            return false;
        } else if (i == 0) {
          // The first section has no contents, so the gap before it needs no file bytes. The
          // position moves on while the segment is laid out, and the same amount is noted so that
          // layout_segment can take it back.
          L.off += adjust;
          *off_adjust += adjust;
        }
      }
    }
    if (p->type == PT_NOTE && L.core) {
      // In a core file the notes form one blob: the first section carries all the file bytes, and
      // the others are emptied so that nothing is written for them.
      if (i == 0) {
        sec->contents_pos = static_cast<xol_file_ptr>(L.off);
        h->offset = L.off;
        L.off += sec->size;
        p->filesz = sec->size;
        p->memsz = 0;
        p->align = 1;
      } else {
        sec->contents_pos = 0;
        h->offset = 0;
        h->size = 0;
        h->flags = 0;
        sec->size = 0;
        sec->flags = 0;
      }
      continue;
    }
    if (p->type == PT_LOAD) {
      // A section without contents gets the current position too but does not advance it, so the
      // next section shares that offset.
      h->offset = L.off;
      sec->contents_pos = static_cast<xol_file_ptr>(L.off);
      if (!nobits)
        L.off += h->size;
    } else if (nobits && (h->flags & SHF_TLS) && h->offset == 0) {
      uint64_t a = align ? align : 1;
      // Gives the section an offset that matches its address modulo the alignment, without
      // reserving any file space.
      h->offset = L.off + (h->addr - L.off) % a;
    }
    if (!nobits) {
      p->filesz += h->size;
      if (h->flags & SHF_ALLOC)
        p->memsz += h->size;
    } else if (h->flags & SHF_ALLOC) {
      if (p->type == PT_TLS || !(h->flags & SHF_TLS))
        p->memsz += h->size;
    }
    // For a demand-paged PT_LOAD the alignment was fixed in start_segment, and an explicit one is
    // binding; other segments grow to the strictest of their sections.
    if (align > p->align && !m->p_align_valid &&
        !(p->type == PT_LOAD && (L.d->file_flags & XF_DEMAND_PAGED)))
      p->align = align;
    if (!m->p_flags_valid) {
      p->flags |= PF_R;
      if (h->flags & SHF_EXECINSTR)
        p->flags |= PF_X;
      if (h->flags & SHF_WRITE)
        p->flags |= PF_W;
    }
  }
  return true;
}

// Reports each section of the PT_LOAD P (entry M, J-th in layout order)
// that does not lie in it, and the segment after it on standard error.
void check_load_sections(load_layout &L, unsigned j, const elf_segment_record *m,
                         const elf_host_phdr *p) {
  bool check_vma = true;
  // Neighbours of nonzero size at one virtual address are overlaid on purpose, and their addresses
  // cannot all follow from a single range, so just the file range is tested for such a segment.
  for (unsigned i = 1; i < m->count; i++)
    if (m->sections[i]->vma == m->sections[i - 1]->vma && m->sections[i]->size != 0 &&
        m->sections[i - 1]->size != 0)
      check_vma = false;
  for (unsigned i = 0; i < m->count; i++) {
    elf_host_shdr *h = &elf_section_private(m->sections[i])->header;
    if (h->type == SHT_NOBITS && (h->flags & SHF_TLS))
      continue;
    if (_xol_elf_section_in_segment(h, p, check_vma))
      continue;
    _xol_error_handler(_("%pB: section `%pA' can't be allocated in segment %d"), L.d,
                       m->sections[i], j);
    // Keeps earlier standard output ahead of the lines that go to standard error.
    fflush(stdout);
    const char *tn = segment_type_name(p->type);
    if (tn)
      fprintf(stderr, "%s:", tn);
    else if (p->type >= 0x70000000 && p->type <= 0x7fffffff)
      fprintf(stderr, "LOPROC+%7.7x:", static_cast<unsigned>(p->type - 0x70000000));
    else if (p->type >= 0x60000000 && p->type <= 0x6fffffff)
      fprintf(stderr, "LOOS+%7.7x:", static_cast<unsigned>(p->type - 0x60000000));
    else
      fprintf(stderr, "%8.8x:", static_cast<unsigned>(p->type));
    for (unsigned k = 0; k < m->count; k++)
      fprintf(stderr, " %s", m->sections[k]->name);
    fputc('\n', stderr);
  }
}

// Lays out the J-th entry in layout order.
bool layout_segment(load_layout &L, unsigned j) {
  elf_segment_record *m = L.sorted[j].m;
  elf_host_phdr *p = &L.phdrs[m->idx];
  uint64_t off_adjust = 0;
  start_segment(L, m, p);
  if (m == L.header_segment) {
    if (!m->includes_filehdr)
      p->offset = L.off;
    // From here on the position lies behind the program headers, so the alignment that follows and
    // the moves down in memory account for them.
    L.off += L.phdr_bytes;
  }
  bool no_contents = false;
  if (p->type == PT_LOAD && m->count > 0)
    align_load_segment(L, j, m, p, &no_contents, &off_adjust);

  if (p->type == PT_DYNAMIC && m->count > 1 && strcmp(m->sections[0]->name, ".dynamic") != 0) {
    _xol_error_handler(_("%pB: The first section in the PT_DYNAMIC segment is not the .dynamic section"),
                       L.d);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (p->type == PT_NOTE)
    for (unsigned i = 0; i < m->count; i++)
      elf_section_private(m->sections[i])->header.type = SHT_NOTE;

  if (m->includes_filehdr && !cover_file_header(L, m, p))
    return false;
  if (m->includes_phdrs)
    cover_program_headers(L, m, p);

  if (p->type == PT_LOAD || (p->type == PT_NOTE && L.core)) {
    if (!m->includes_filehdr && !m->includes_phdrs) {
      p->offset = L.off;
      // A segment without file bytes needs no real place in the file. Its offset keeps just the
      // position within a page: 0x5230 becomes 0x230 with pages of 0x1000.
      if (no_contents)
        p->offset = L.off % max_u(max_u(L.maxpagesize, p->align), 1);
    } else {
      // The gap between the end of the headers and the aligned first section belongs to the
      // segment. It counts as file bytes too, unless no contents follow.
      uint64_t adjust = L.off - (p->offset + p->filesz);
      if (!no_contents)
        p->filesz += adjust;
      p->memsz += adjust;
    }
  }

  if (!place_segment_sections(L, m, p, &off_adjust))
    return false;
  // Takes back the moves made for sections without contents, so that the next segment can reuse
  // those file bytes.
  L.off -= off_adjust;

  // A PT_PHDR needs a load that maps the program headers, unless the target allows otherwise.
  // Within a link this is just reported and the layout goes on; without a link context it fails.
  if (p->type == PT_PHDR && !L.header_segment &&
      (!L.be->non_load_phdr_ok || !L.be->non_load_phdr_ok(L.d, L.phdrs, L.alloc))) {
    _xol_error_handler(_("%pB: error: PHDR segment not covered by LOAD segment"), L.d);
    if (L.info == nullptr) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
  }
  if (p->type == PT_LOAD && !L.core)
    check_load_sections(L, j, m, p);
  return true;
}

}  // namespace

extern "C" {

bool _xol_elf_assign_file_positions_for_load_sections(xol *d, xol_link_context *info) {
  elf_private_data *td = elf_private(d);
  load_layout L{d,
                info,
                out_data(d),
                elf_backend(d),
                elf_class_sizes(d),
                &td->file_header,
                opb_of(d),
                d->format == xol_core};
  bool done = false;
  if (!count_program_headers(L, &done))
    return false;
  if (done)
    return true;
  bool ok = prepare_entries(L);
  for (unsigned j = 0; ok && j < L.alloc; j++)
    ok = layout_segment(L, j);
  free(L.sorted);
  if (!ok)
    return false;
  L.o->next_file_position = L.off;
  return true;
}

// Finishes what the load pass began, and must run after it: it starts from the file position left
// there and reads the contents positions set there. It first places the remaining sections, then
// fills in the program headers that depend on those positions.
bool _xol_elf_assign_file_positions_for_non_load_sections(xol *d, xol_link_context *info) {
  elf_private_data *td = elf_private(d);
  elf_output_data *o = out_data(d);
  const elf_backend_table *be = elf_backend(d);
  unsigned opb = opb_of(d);
  uint64_t off = o->next_file_position;

  for (uint32_t i = 1; i < td->section_header_count; i++) {
    elf_host_shdr *h = td->section_headers[i];
    asection *sec = h->section;
    // These sections got their place with a segment, or take no file space at all; moving them
    // would break the layout.
    if (sec && (sec->contents_pos != 0 || (h->type == SHT_NOBITS && h->contents == nullptr))) {
      if (h->offset != static_cast<uint64_t>(sec->contents_pos))
        xol_assert("elf", __LINE__);
      continue;
    }
    if (h->flags & SHF_ALLOC) {
      if (h->size != 0 && !is_debuginfo_file(d))
        _xol_error_handler(_("%pB: warning: allocated section `%s' not in segment"), d,
                           sec ? sec->name : "*unknown*");
      uint64_t align;
      if ((d->file_flags & XF_DEMAND_PAGED) && h->size != 0)
        align = be->max_page_size;
      else
        align = h->addralign;
      if (align == 0)
        align = 1;
      // Allocated sections outside the segments still get an offset that agrees with their address
      // modulo the alignment, which is why the helper is told not to align again.
      off += (h->addr - off) % align;
      off = static_cast<uint64_t>(
          _xol_elf_assign_file_position_for_section(h, static_cast<xol_file_ptr>(off), false));
    } else if (_xol_elf_is_deferred_header(d, h)) {
      // The final size of such a section is not known yet, so both records are marked as unplaced
      // and the file position stays where it is.
      h->offset = ELF_OFFSET_LATER;
      if (h->section)
        h->section->contents_pos = static_cast<xol_file_ptr>(-1);
    } else {
      off = static_cast<uint64_t>(
          _xol_elf_assign_file_position_for_section(h, static_cast<xol_file_ptr>(off), true));
    }
  }
  o->next_file_position = off;

  elf_host_phdr *phdrs = td->program_headers;
  unsigned pos = 0;
  for (elf_segment_record *m = o->segment_map; m; m = m->next, pos++) {
    elf_host_phdr *p = &phdrs[m->idx];
    if (p->type == PT_GNU_RELRO) {
      uint64_t start = 0, end = 0;
      // The link context has the range directly. Without it, the range is rebuilt from the entry:
      // from its first section and size, or from the fields that add_relro_segment left there.
      if (info) {
        start = info->relro_range_start;
        end = info->relro_range_end;
      } else if (m->count > 0) {
        if (!m->p_size_valid) {
          xol_set_error(xol_error_bad_value);
          return false;
        }
        start = m->sections[0]->vma + m->p_vaddr_offset / opb;
        end = start + m->p_size / opb;
      } else if (m->p_size_valid) {
        start = m->p_vaddr_offset;
        end = start + m->p_size / opb;
      }
      bool done = false;
      if (start < end) {
        for (elf_segment_record *lm = o->segment_map; lm && !done; lm = lm->next) {
          if (lm->p_type != PT_LOAD || lm->count == 0)
            continue;
          asection *last = lm->sections[lm->count - 1];
          xol_size_type lsize =
              ((last->flags & SF_THREAD_LOCAL) && !(last->flags & SF_LOAD)) ? 0 : last->size;
          // The load ends before the range begins, so the next one is tried. The first load that
          // reaches past the start settles the search, whether or not a section in it matches.
          if (last->vma + lsize <= start)
            continue;
          elf_host_phdr *lp = &phdrs[lm->idx];
          for (unsigned i = 0; i < lm->count; i++) {
            asection *s = lm->sections[i];
            if (s->vma >= start && s->vma < end && s->size != 0) {
              p->vaddr = s->vma * opb;
              p->paddr = s->lma * opb;
              p->offset = static_cast<uint64_t>(s->contents_pos);
              // The segment runs from the first section found to the end of the range, and its
              // file part stops where the load's does. For a section at 0x3de0 and an end of
              // 0x4000 the memory size is 0x220; if the load has 0x200 file bytes from 0x3de0, the
              // file size is 0x200.
              p->memsz = end * opb - p->vaddr;
              uint64_t limit = lp->vaddr + lp->filesz;
              p->filesz = limit > p->vaddr ? std::min(p->memsz, limit - p->vaddr) : 0;
              if (!m->p_align_valid)
                p->align = 1;
              if (!m->p_flags_valid)
                p->flags = PF_R;
              done = true;
              break;
            }
          }
          break;
        }
      }
      if (!done) {
        // Nothing lies in the range, so the header is cleared, which turns its type into PT_NULL
        // and makes readers ignore it. The slot stays, because the number of headers is fixed by
        // now.
        memset(p, 0, sizeof *p);
        if (info)
          xol_assert("elf", __LINE__);
      }
    } else if (p->type == PT_GNU_STACK) {
      if (m->p_size_valid)
        p->memsz = m->p_size;
    } else if (m->count != 0 && p->type != PT_LOAD &&
               !(p->type == PT_NOTE && d->format == xol_core)) {
      if (p->type == PT_PHDR) {
        // The place of a PT_PHDR comes from the headers it covers, not from sections, so any
        // listed in the entry are dropped.
        m->count = 0;
        continue;
      }
      if (m->includes_filehdr || m->includes_phdrs) {
        _xol_error_handler(_("%pB: error: non-load segment %d includes file header and/or program header"),
                           d, pos);
        xol_set_error(xol_error_bad_value);
        return false;
      }
      p->offset = static_cast<uint64_t>(m->sections[0]->contents_pos);
      p->filesz = 0;
      // Walks back to the last section with contents, since trailing ones without contents add no
      // file bytes. The size spans from the first section to the end of that one, gaps included;
      // with no contents at all it stays 0.
      for (unsigned i = m->count; i-- > 0;) {
        asection *s = m->sections[i];
        if (!is_nobits(s)) {
          p->filesz = static_cast<uint64_t>(s->contents_pos) - p->offset +
                      elf_section_private(s)->header.size;
          break;
        }
      }
    }
  }
  return true;
}

// Returns the header of the first entry, in map order, that lists the section. A section can be in
// several: in the default map .interp yields its PT_INTERP, which stands ahead of the loads. Null
// means that it is in no entry or that there are no headers yet.
elf_host_phdr *_xol_elf_find_segment_containing_section(xol *d, asection *sec) {
  elf_private_data *td = elf_private(d);
  if (!td || !td->output_part || !td->program_headers)
    return nullptr;
  for (elf_segment_record *m = td->output_part->segment_map; m; m = m->next)
    for (unsigned i = m->count; i-- > 0;)
      if (m->sections[i] == sec)
        return &td->program_headers[m->idx];
  return nullptr;
}

long xol_get_elf_phdr_upper_bound(xol *d) {
  if (!xol_is_elf(d) || !elf_private(d)) {
    xol_set_error(xol_error_wrong_format);
    return -1;
  }
  return static_cast<long>(elf_private(d)->file_header.phnum) * 64;
}

// BUF must have room for phnum host headers, as no size is passed in. The return value is their
// number, and -1 means that the file is no ELF file.
int xol_get_elf_phdrs(xol *d, void *buf) {
  if (!xol_is_elf(d) || !elf_private(d)) {
    xol_set_error(xol_error_wrong_format);
    return -1;
  }
  elf_private_data *td = elf_private(d);
  uint32_t n = td->file_header.phnum;
  if (n && td->program_headers)
    memcpy(buf, td->program_headers, n * sizeof(elf_host_phdr));
  return static_cast<int>(n);
}

}  // extern "C"

/* ------------------------------------------------------------------ */
/* Sections made from the program headers of a file that is read.      */

extern "C" {

// Describes a segment by up to two sections: one for its file bytes and one for memory beyond
// them. When both exist the names end in a and b, so the third header with the stem load gives
// load3a and load3b if INDEX is 3. A segment that is empty in file and memory makes no section and
// still succeeds.
bool _xol_elf_make_section_from_phdr(xol *d, elf_host_phdr *p, int index, const char *stem) {
  if (p->filesz == 0 && p->memsz == 0)
    return true;
  unsigned opb = opb_of(d);
  bool split = p->filesz > 0 && p->memsz > p->filesz;
  auto make_name = [&](const char *suffix) -> char * {
    char buf[64];
    snprintf(buf, sizeof buf, "%s%d%s", stem, index, suffix);
    size_t len = strlen(buf) + 1;
    // The name is built in a local buffer and copied to memory obtained through D, since the
    // section must not refer to a buffer that is gone after the call.
    char *name = static_cast<char *>(xol_alloc(d, len));
    if (name)
      memcpy(name, buf, len);
    return name;
  };
  if (p->filesz > 0) {
    char *name = make_name(split ? "a" : "");
    if (!name)
      return false;
    asection *s = xol_make_section(d, name);
    if (!s)
      return false;
    s->vma = p->vaddr / opb;
    s->lma = p->paddr / opb;
    s->size = p->filesz;
    s->contents_pos = static_cast<xol_file_ptr>(p->offset);
    s->align_power = xol_log2(p->align);
    s->flags |= SF_HAS_CONTENTS;
    if (p->type == PT_LOAD) {
      s->flags |= SF_ALLOC | SF_LOAD;
      if (p->flags & PF_X)
        s->flags |= SF_CODE;
    }
    if (!(p->flags & PF_W))
      s->flags |= SF_READONLY;
  }
  if (p->memsz > p->filesz) {
    char *name = make_name(p->filesz > 0 ? "b" : "");
    if (!name)
      return false;
    asection *s = xol_make_section(d, name);
    if (!s)
      return false;
    s->vma = (p->vaddr + p->filesz) / opb;
    s->lma = (p->paddr + p->filesz) / opb;
    // In a core file, memory beyond the file bytes was not dumped, so the section marks the
    // address but claims no size.
    s->size = d->format == xol_core ? 0 : p->memsz - p->filesz;
    s->contents_pos = static_cast<xol_file_ptr>(p->offset + p->filesz);
    uint64_t align = p->align;
    if (s->vma != 0) {
      // The lowest set bit of the address is the largest power of two that divides it. The tail
      // starts wherever the file bytes end, so the segment's alignment may be too strict: at
      // 0x403240 the bit is 0x40, which replaces 0x1000.
      uint64_t low = s->vma & -s->vma;
      if (align == 0 || low < align)
        align = low;
    }
    s->align_power = xol_log2(align);
    if (p->type == PT_LOAD) {
      // No load or contents flag here, unlike the file part, because there are no bytes to read
      // for this memory.
      s->flags |= SF_ALLOC;
      if (p->flags & PF_X)
        s->flags |= SF_CODE;
    }
    if (!(p->flags & PF_W))
      s->flags |= SF_READONLY;
  }
  return true;
}

// Picks the name stem by segment type and lets the shared helper make the sections. Types not
// listed, PT_TLS among them, go to the target's hook if it has one and otherwise become sections
// with the stem proc.
bool xol_section_from_phdr(xol *d, elf_host_phdr *p, int index) {
  const elf_backend_table *be = elf_backend(d);
  switch (p->type) {
    case PT_NULL: return _xol_elf_make_section_from_phdr(d, p, index, "null");
    case PT_LOAD: {
      if (!_xol_elf_make_section_from_phdr(d, p, index, "load"))
        return false;
      // Asked for core files while no build ID is known, so the first load that yields one ends
      // the search.
      if (d->format == xol_core && d->build_id == nullptr && be->core_find_build_id)
        be->core_find_build_id(d, static_cast<xol_vma>(p->offset));
      return true;
    }
    case PT_DYNAMIC: return _xol_elf_make_section_from_phdr(d, p, index, "dynamic");
    case PT_INTERP: return _xol_elf_make_section_from_phdr(d, p, index, "interp");
    case PT_NOTE:
      if (!_xol_elf_make_section_from_phdr(d, p, index, "note"))
        return false;
      // Besides getting a section, the notes are parsed here from the file range of the segment,
      // and a failure to read them fails the whole call.
      if (!elf_read_notes(d, static_cast<xol_file_ptr>(p->offset), p->filesz, p->align))
        return false;
      return true;
    case PT_SHLIB: return _xol_elf_make_section_from_phdr(d, p, index, "shlib");
    case PT_PHDR: return _xol_elf_make_section_from_phdr(d, p, index, "phdr");
    case PT_GNU_EH_FRAME: return _xol_elf_make_section_from_phdr(d, p, index, "eh_frame_hdr");
    case PT_GNU_STACK: return _xol_elf_make_section_from_phdr(d, p, index, "stack");
    case PT_GNU_RELRO: return _xol_elf_make_section_from_phdr(d, p, index, "relro");
    default:
      if (be->section_from_phdr)
        return be->section_from_phdr(d, p, index, "proc");
      return _xol_elf_make_section_from_phdr(d, p, index, "proc");
  }
}

const char *get_segment_type(unsigned int type) { return segment_type_name(type); }

}  // extern "C"
