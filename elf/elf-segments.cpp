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

elf_output_data *out_data(xol *d) { return elf_tdata(d)->output_part; }

unsigned opb_of(xol *d) {
  unsigned o = xol_octets_per_byte(d, nullptr);
  return o ? o : 1;
}

elf_segment_record *new_segment(xol *d, unsigned int count) {
  size_t amt = sizeof(elf_segment_record) + (count ? count - 1 : 0) * sizeof(asection *);
  return static_cast<elf_segment_record *>(xol_zalloc(d, amt));
}

elf_segment_record *make_mapping(xol *d, asection **sections, unsigned from, unsigned to,
                                 bool phdr) {
  elf_segment_record *m = new_segment(d, to - from);
  if (!m)
    return nullptr;
  m->p_type = PT_LOAD;
  for (unsigned i = from; i < to; i++)
    m->sections[i - from] = sections[i];
  m->count = to - from;
  if (from == 0 && phdr) {
    m->includes_filehdr = 1;
    m->includes_phdrs = 1;
  }
  return m;
}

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

uint64_t segment_lma(const elf_segment_record *m, unsigned opb) {
  if (m->p_paddr_valid)
    return m->p_paddr;
  if (m->count)
    return (m->p_vaddr_offset + m->sections[0]->lma) * opb;
  return 0;
}

struct seg_pos {
  elf_segment_record *m;
  unsigned pos;
  unsigned opb;
};

bool seg_less(const seg_pos &a, const seg_pos &b) {
  const elf_segment_record *m1 = a.m, *m2 = b.m;
  if (m1->p_type != m2->p_type) {
    if (m1->p_type == PT_NULL)
      return false;
    if (m2->p_type == PT_NULL)
      return true;
    return m1->p_type < m2->p_type;
  }
  if (m1->includes_filehdr != m2->includes_filehdr)
    return m1->includes_filehdr > m2->includes_filehdr;
  if (m1->no_sort_lma != m2->no_sort_lma)
    return m1->no_sort_lma > m2->no_sort_lma;
  if (m1->p_type == PT_LOAD && !m1->no_sort_lma) {
    uint64_t l1 = segment_lma(m1, a.opb), l2 = segment_lma(m2, b.opb);
    if (l1 != l2)
      return l1 < l2;
  }
  return a.pos < b.pos;
}

bool is_nobits(const asection *s) {
  return elf_section_data(s)->header.type == SHT_NOBITS;
}

uint64_t max_u(uint64_t a, uint64_t b) { return a > b ? a : b; }

// Sorts the sections of one entry by address, keeping their order on ties.
void sort_entry_sections(elf_segment_record *m) {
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
  if (end < off || end > static_cast<uint64_t>(INT64_MAX)) {
    xol_set_error(xol_error_file_too_big);
    return false;
  }
  struct stat st;
  if (xol_flush(d) != 0 || xol_stat(d, &st) != 0)
    return false;
  uint64_t file_end = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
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

bool _xol_elf_section_in_segment(const elf_host_shdr *h, const elf_host_phdr *p,
                                 bool check_vma) {
  bool tls = (h->flags & SHF_TLS) != 0;
  bool nobits = h->type == SHT_NOBITS;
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
  if (!nobits && !(h->offset >= p->offset && h->offset - p->offset <= p->filesz &&
                   size <= p->filesz - (h->offset - p->offset)))
    return false;
  if (check_vma && (h->flags & SHF_ALLOC) &&
      !(h->addr >= p->vaddr && h->addr - p->vaddr <= p->memsz &&
        size <= p->memsz - (h->addr - p->vaddr)))
    return false;
  if ((p->type == PT_DYNAMIC || p->type == PT_NOTE) && p->memsz != 0 && h->size == 0) {
    if (!nobits && !(h->offset > p->offset && h->offset - p->offset < p->filesz))
      return false;
    if ((h->flags & SHF_ALLOC) && !(h->addr > p->vaddr && h->addr - p->vaddr < p->memsz))
      return false;
  }
  return true;
}

uint64_t _xol_elf_program_header_size(xol *d, xol_link_context *info) {
  const elf_backend_table *be = get_elf_backend_data(d);
  elf_output_data *o = out_data(d);
  uint64_t segs = 2;
  asection *s = xol_get_section_by_name(d, ".interp");
  if (s && (s->flags & SF_LOAD) && s->size != 0)
    segs += 2;
  if (xol_get_section_by_name(d, ".dynamic"))
    segs++;
  if (o && o->eh_frame_hdr_section)
    segs++;
  if (o && o->stack_flags)
    segs++;
  s = xol_get_section_by_name(d, ".note.gnu.property");
  if (s && s->size != 0)
    segs++;
  for (asection *sec = d->first_section; sec; sec = sec->next) {
    if ((sec->flags & SF_LOAD) && elf_section_data(sec)->header.type == SHT_NOTE) {
      unsigned align = sec->align_power;
      segs++;
      while (sec->next && (sec->next->flags & SF_LOAD) &&
             elf_section_data(sec->next)->header.type == SHT_NOTE &&
             sec->next->align_power == align)
        sec = sec->next;
    }
  }
  for (asection *sec = d->first_section; sec; sec = sec->next)
    if (sec->flags & SF_THREAD_LOCAL) {
      segs++;
      break;
    }
  if (be->additional_program_headers) {
    int a = be->additional_program_headers(d, info);
    if (a == -1)
      XOL_FAIL();
    segs += static_cast<uint64_t>(a);
  }
  return segs * elf_size_info(d)->phdr_size;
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

bool _xol_elf_map_sections_to_segments(xol *d, xol_link_context *info) {
  elf_output_data *o = out_data(d);
  const elf_backend_table *be = get_elf_backend_data(d);
  const elf_class_size_info *si = elf_size_info(d);
  bool built = false;
  if (o->segment_map == nullptr && d->section_count != 0) {
    built = true;
    unsigned opb = opb_of(d);
    unsigned count = 0;
    for (asection *s = d->first_section; s; s = s->next)
      if (s->flags & SF_ALLOC)
        count++;
    asection **sections = static_cast<asection **>(malloc((count ? count : 1) * sizeof(asection *)));
    if (!sections)
      return false;
    unsigned n = 0;
    xol_vma addr_mask = ~xol_vma(0);
    unsigned bits = elf_size_info(d)->arch_bits;
    if (bits < 64)
      addr_mask = (xol_vma(1) << bits) - 1;
    xol_vma wrap_to = 0;
    for (asection *s = d->first_section; s; s = s->next)
      if (s->flags & SF_ALLOC) {
        sections[n++] = s;
        xol_vma end = (s->lma + s->size / opb) & addr_mask;
        if (end < s->lma)
          wrap_to = end;
      }
    // Stable: the section's list position breaks ties.
    std::stable_sort(sections, sections + n, [](const asection *a, const asection *b) {
      const asection *pa = a, *pb = b;
      return elf_sort_sections(&pa, &pb) < 0;
    });

    uint64_t phsize = o->program_header_size;
    if (phsize == ~uint64_t(0))
      phsize = _xol_elf_program_header_size(d, info);
    uint64_t header_bytes = (phsize + si->ehdr_size) / opb;
    uint64_t maxpage = be->max_page_size ? be->max_page_size : 1;
    bool phdr_in_segment = n > 0 && (sections[0]->lma % maxpage) >= (header_bytes % maxpage);

    elf_segment_record *head = nullptr;
    elf_segment_record **pm = &head;
    asection *interp = xol_get_section_by_name(d, ".interp");
    if (interp && (interp->flags & SF_LOAD) && interp->size != 0) {
      elf_segment_record *m = new_segment(d, 0);
      if (!m) {
        free(sections);
        return false;
      }
      m->p_type = PT_PHDR;
      m->p_flags = PF_R;
      m->p_flags_valid = 1;
      m->includes_phdrs = 1;
      *pm = m;
      pm = &m->next;
      m = new_segment(d, 1);
      if (!m) {
        free(sections);
        return false;
      }
      m->p_type = PT_INTERP;
      m->count = 1;
      m->sections[0] = interp;
      *pm = m;
      pm = &m->next;
      phdr_in_segment = true;
    }
    asection *dynsec = xol_get_section_by_name(d, ".dynamic");
    if (dynsec && !(dynsec->flags & SF_LOAD))
      dynsec = nullptr;
    if (!(d->file_flags & XF_DEMAND_PAGED))
      phdr_in_segment = false;

    if (phdr_in_segment && n > 0) {
      xol_vma hdr_addr = (sections[0]->lma - header_bytes) & ~(maxpage - 1) & addr_mask;
      if (sections[0]->lma < hdr_addr || sections[0]->lma < header_bytes ||
          (wrap_to != 0 && hdr_addr < wrap_to))
        phdr_in_segment = false;
    }

    unsigned last_hdr = 0;
    xol_vma last_size = 0;
    bool writable = false, executable = false;
    unsigned seg_start = 0;
    for (unsigned i = 0; i < n; i++) {
      asection *hdr = sections[i];
      bool new_segment_p;
      if (i == 0) {
        seg_start = 0;
        writable = !(hdr->flags & SF_READONLY);
        executable = (hdr->flags & SF_CODE) != 0;
        last_hdr = 0;
        last_size = (hdr->flags & SF_LOAD) || !(hdr->flags & SF_THREAD_LOCAL) ? hdr->size / opb : 0;
        continue;
      }
      asection *prev = sections[last_hdr];
      xol_vma prev_end = prev->lma + last_size;
      if (hdr->lma - hdr->vma != prev->lma - prev->vma)
        new_segment_p = true;
      else if (hdr->lma < prev_end || prev_end < prev->lma)
        new_segment_p = true;
      else if ((d->file_flags & XF_DEMAND_PAGED) && last_size != 0 &&
               ((prev_end - 1) & ~(maxpage - 1)) == (hdr->lma & ~(maxpage - 1)))
        new_segment_p = false;
      else if ((d->file_flags & XF_DEMAND_PAGED) && last_size == 0 &&
               (prev->lma & ~(maxpage - 1)) == (hdr->lma & ~(maxpage - 1)))
        new_segment_p = false;
      else {
        xol_vma up = (prev_end + maxpage - 1) & ~(maxpage - 1);
        if (up < prev_end)
          up = ~xol_vma(0);
        if (up + maxpage > prev->lma && up + maxpage <= hdr->lma && up + maxpage > up)
          new_segment_p = true;
        else if (!(prev->flags & (SF_LOAD | SF_THREAD_LOCAL)) &&
                 (hdr->flags & (SF_LOAD | SF_THREAD_LOCAL)))
          new_segment_p = true;
        else if (!(d->file_flags & XF_DEMAND_PAGED))
          new_segment_p = false;
        else if (!writable && !(hdr->flags & SF_READONLY))
          new_segment_p = true;
        else
          new_segment_p = false;
      }
      if (!new_segment_p) {
        if (!(hdr->flags & SF_READONLY))
          writable = true;
        if (hdr->flags & SF_CODE)
          executable = true;
        last_hdr = i;
        last_size = (hdr->flags & SF_LOAD) || !(hdr->flags & SF_THREAD_LOCAL) ? hdr->size / opb : 0;
        continue;
      }
      elf_segment_record *m = make_mapping(d, sections, seg_start, i, phdr_in_segment);
      if (!m) {
        free(sections);
        return false;
      }
      *pm = m;
      pm = &m->next;
      seg_start = i;
      writable = !(hdr->flags & SF_READONLY);
      executable = (hdr->flags & SF_CODE) != 0;
      last_hdr = i;
      last_size = (hdr->flags & SF_LOAD) || !(hdr->flags & SF_THREAD_LOCAL) ? hdr->size / opb : 0;
      phdr_in_segment = false;
    }
    (void)executable;
    if (n > 0 && !(n - seg_start == 1 && (sections[seg_start]->flags & SF_THREAD_LOCAL) &&
                   !(sections[seg_start]->flags & SF_LOAD))) {
      elf_segment_record *m = make_mapping(d, sections, seg_start, n, phdr_in_segment);
      if (!m) {
        free(sections);
        return false;
      }
      *pm = m;
      pm = &m->next;
    }
    if (dynsec) {
      elf_segment_record *m = _xol_elf_make_dynamic_segment(d, dynsec);
      if (!m) {
        free(sections);
        return false;
      }
      *pm = m;
      pm = &m->next;
    }

    // Notes, and a look at thread-local sections.
    unsigned tls_count = 0;
    asection *first_tls = nullptr;
    for (asection *s = d->first_section; s; s = s->next) {
      if ((s->flags & SF_LOAD) && elf_section_data(s)->header.type == SHT_NOTE) {
        if (s->flags & SF_THREAD_LOCAL)
          xol_assert("elf", __LINE__);
        unsigned cnt = 1;
        unsigned align = s->align_power;
        asection *t = s;
        while (t->next && (t->next->flags & SF_LOAD) &&
               elf_section_data(t->next)->header.type == SHT_NOTE &&
               t->next->align_power == align) {
          xol_vma a = xol_vma(1) << align;
          xol_vma end = (t->lma + t->size + a - 1) & ~(a - 1);
          if (t->next->lma != end)
            break;
          t = t->next;
          cnt++;
        }
        elf_segment_record *m = new_segment(d, cnt);
        if (!m) {
          free(sections);
          return false;
        }
        m->p_type = PT_NOTE;
        m->count = cnt;
        asection *u = s;
        for (unsigned k = 0; k < cnt; k++, u = u->next)
          m->sections[k] = u;
        *pm = m;
        pm = &m->next;
        s = t;
        continue;
      }
      if (s->flags & SF_THREAD_LOCAL) {
        if (!first_tls)
          first_tls = s;
        tls_count++;
      }
    }
    if (tls_count) {
      elf_segment_record *m = new_segment(d, tls_count);
      if (!m) {
        free(sections);
        return false;
      }
      m->p_type = PT_TLS;
      m->p_flags = PF_R;
      m->p_flags_valid = 1;
      m->count = tls_count;
      asection *s = first_tls;
      for (unsigned k = 0; k < tls_count; k++) {
        if (!s || !(s->flags & SF_THREAD_LOCAL)) {
          _xol_error_handler(_("%pB: TLS sections are not adjacent:"), d);
          asection *t = first_tls;
          for (unsigned j = 0; t && j < tls_count;) {
            if (t->flags & SF_THREAD_LOCAL) {
              _xol_error_handler(_("\t    TLS: %pA"), t);
              j++;
            } else {
              _xol_error_handler(_("\tnon-TLS: %pA"), t);
            }
            t = t->next;
          }
          xol_set_error(xol_error_bad_value);
          free(sections);
          return false;
        }
        m->sections[k] = s;
        s = s->next;
      }
      *pm = m;
      pm = &m->next;
    }
    asection *prop = xol_get_section_by_name(d, ".note.gnu.property");
    if (prop && prop->size != 0) {
      elf_segment_record *m = new_segment(d, 1);
      if (!m) {
        free(sections);
        return false;
      }
      m->p_type = PT_GNU_PROPERTY;
      m->p_flags = PF_R;
      m->p_flags_valid = 1;
      m->count = 1;
      m->sections[0] = prop;
      *pm = m;
      pm = &m->next;
    }
    if (o->eh_frame_hdr_section) {
      asection *eh = o->eh_frame_hdr_section->out_section ? o->eh_frame_hdr_section->out_section
                                                          : o->eh_frame_hdr_section;
      if (eh->flags & SF_LOAD) {
        elf_segment_record *m = new_segment(d, 1);
        if (!m) {
          free(sections);
          return false;
        }
        m->p_type = PT_GNU_EH_FRAME;
        m->count = 1;
        m->sections[0] = eh;
        *pm = m;
        pm = &m->next;
      }
    }
    if (o->stack_flags) {
      elf_segment_record *m = new_segment(d, 0);
      if (!m) {
        free(sections);
        return false;
      }
      m->p_type = PT_GNU_STACK;
      m->p_flags = o->stack_flags;
      m->p_flags_valid = 1;
      if (be->stack_segment_align) {
        m->p_align = be->stack_segment_align;
        m->p_align_valid = 1;
      }
      *pm = m;
      pm = &m->next;
    }
    free(sections);
    o->segment_map = head;
  }

  // Drop excluded sections, and unallocated ones from loads.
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
    if (built && m->p_type == PT_LOAD && m->count == 0 && !m->includes_phdrs)
      *pm = m->next;
    else
      pm = &m->next;
  }
  if (be->segment_map_hook && !be->segment_map_hook(d, info))
    return false;
  unsigned count = 0;
  for (elf_segment_record *m = o->segment_map; m; m = m->next)
    count++;
  o->program_header_size = uint64_t(count) * si->phdr_size;
  return true;
}

bool _xol_elf_assign_file_positions_for_load_sections(xol *d, xol_link_context *info) {
  elf_private_data *td = elf_tdata(d);
  elf_output_data *o = out_data(d);
  const elf_backend_table *be = get_elf_backend_data(d);
  const elf_class_size_info *si = elf_size_info(d);
  unsigned opb = opb_of(d);
  elf_host_ehdr *eh = &td->file_header;

  unsigned alloc = 0;
  for (elf_segment_record *m = o->segment_map; m; m = m->next)
    m->idx = alloc++;
  if (alloc) {
    eh->phoff = si->ehdr_size;
    eh->phentsize = si->phdr_size;
  } else {
    eh->phoff = 0;
    eh->phentsize = 0;
  }
  eh->phnum = alloc;

  uint64_t actual;
  if (o->program_header_size == ~uint64_t(0)) {
    o->program_header_size = uint64_t(alloc) * si->phdr_size;
    actual = alloc;
  } else {
    actual = o->program_header_size / si->phdr_size;
    if (o->program_header_size % si->phdr_size != 0)
      xol_assert("elf", __LINE__);
    if (actual < alloc) {
      // The map grew after the headers were allotted: refuse rather than
      // write past the allotted array.
      _xol_error_handler(_("%pB: error: %u program headers needed, but only %u were allotted"),
                         d, alloc, static_cast<unsigned>(actual));
      xol_set_error(xol_error_bad_value);
      return false;
    }
  }
  if (alloc == 0) {
    o->next_file_position = si->ehdr_size;
    return true;
  }

  elf_host_phdr *phdrs = static_cast<elf_host_phdr *>(xol_zalloc(d, actual * sizeof(elf_host_phdr)));
  if (!phdrs)
    return false;
  td->program_headers = phdrs;

  bool core = d->format == xol_core;
  for (elf_segment_record *m = o->segment_map; m; m = m->next)
    if (m->count > 1 && !(m->p_type == PT_NOTE && core))
      sort_entry_sections(m);

  seg_pos *sorted = static_cast<seg_pos *>(malloc(alloc * sizeof(seg_pos)));
  if (!sorted)
    return false;
  {
    unsigned j = 0;
    for (elf_segment_record *m = o->segment_map; m; m = m->next, j++)
      sorted[j] = {m, j, opb};
    if (alloc > 1)
      std::stable_sort(sorted, sorted + alloc, seg_less);
  }

  uint64_t maxpagesize = 1;
  if (d->file_flags & XF_DEMAND_PAGED)
    maxpagesize = be->max_page_size ? be->max_page_size : 1;
  uint64_t off = si->ehdr_size;
  uint64_t phdr_bytes = actual * si->phdr_size;

  elf_segment_record *phdr_load_seg = nullptr;
  for (unsigned j = 0; j < alloc; j++) {
    elf_segment_record *m = sorted[j].m;
    if (m->p_type != PT_LOAD)
      break;
    if (m->includes_phdrs) {
      phdr_load_seg = m;
      break;
    }
  }
  if (!phdr_load_seg)
    off += phdr_bytes;

  bool failed = false;
  for (unsigned j = 0; j < alloc && !failed; j++) {
    elf_segment_record *m = sorted[j].m;
    elf_host_phdr *p = &phdrs[m->idx];
    uint64_t off_adjust = 0;

    p->type = m->p_type;
    p->flags = m->p_flags;
    if (m->count == 0)
      p->vaddr = m->p_vaddr_offset * opb;
    else
      p->vaddr = (m->p_vaddr_offset + m->sections[0]->vma) * opb;
    if (m->p_paddr_valid)
      p->paddr = m->p_paddr;
    else if (m->count == 0)
      p->paddr = 0;
    else
      p->paddr = (m->p_vaddr_offset + m->sections[0]->lma) * opb;

    if (p->type == PT_LOAD && (d->file_flags & XF_DEMAND_PAGED)) {
      if (m->p_align_valid)
        maxpagesize = m->p_align;
      p->align = maxpagesize;
    } else if (m->p_align_valid) {
      p->align = m->p_align;
    } else if (m->count == 0) {
      p->align = uint64_t(1) << si->file_align_log2;
    }

    if (m == phdr_load_seg) {
      if (!m->includes_filehdr)
        p->offset = off;
      off += phdr_bytes;
    }

    bool no_contents = false;
    if (p->type == PT_LOAD && m->count > 0) {
      uint64_t align;
      if (m->p_align_valid)
        align = p->align;
      else {
        unsigned power = 0;
        for (unsigned i = 0; i < m->count; i++)
          if (m->sections[i]->align_power > power)
            power = m->sections[i]->align_power;
        align = uint64_t(1) << power;
        if (align < maxpagesize)
          align = maxpagesize;
      }
      no_contents = true;
      for (unsigned i = 0; i < m->count; i++) {
        asection *s = m->sections[i];
        if (!(s->flags & (SF_LOAD | SF_HAS_CONTENTS)))
          elf_section_data(s)->header.type = SHT_NOBITS;
        if (!is_nobits(s))
          no_contents = false;
      }
      uint64_t mod = align * opb;
      if (mod == 0)
        mod = 1;
      uint64_t adjust = (p->vaddr - off) % mod;
      if (j > 0 && (d->file_flags & XF_DEMAND_PAGED) &&
          elf_backend_flag(be, EBF_AVOID_PAGE_SHARING) && (off & (maxpagesize - 1)) != 0 &&
          adjust != 0 && ((off + adjust) & ~(maxpagesize - 1)) == (off & ~(maxpagesize - 1)))
        adjust += maxpagesize;
      off += adjust;
      if (no_contents)
        off_adjust = adjust;
    }

    if (p->type == PT_DYNAMIC && m->count > 1 && strcmp(m->sections[0]->name, ".dynamic") != 0) {
      _xol_error_handler(_("%pB: The first section in the PT_DYNAMIC segment is not the .dynamic section"),
                         d);
      xol_set_error(xol_error_bad_value);
      failed = true;
      break;
    }
    if (p->type == PT_NOTE)
      for (unsigned i = 0; i < m->count; i++)
        elf_section_data(m->sections[i])->header.type = SHT_NOTE;

    if (m->includes_filehdr) {
      if (!m->p_flags_valid)
        p->flags |= PF_R;
      p->filesz = si->ehdr_size;
      p->memsz = si->ehdr_size;
      if (p->type == PT_LOAD) {
        if (m->count > 0) {
          if (p->vaddr < off || (!m->p_paddr_valid && p->paddr < off)) {
            _xol_error_handler(_("%pB: not enough room for program headers, try linking with -N"),
                               d);
            xol_set_error(xol_error_bad_value);
            failed = true;
            break;
          }
          p->vaddr -= off;
          if (!m->p_paddr_valid)
            p->paddr -= off;
        }
      } else if (sorted[0].m->includes_filehdr) {
        elf_host_phdr *first = &phdrs[sorted[0].m->idx];
        p->vaddr = first->vaddr;
        if (!m->p_paddr_valid)
          p->paddr = first->paddr;
      }
    }

    if (m->includes_phdrs) {
      if (!m->p_flags_valid)
        p->flags |= PF_R;
      p->filesz += phdr_bytes;
      p->memsz += phdr_bytes;
      if (!m->includes_filehdr) {
        if (p->type == PT_LOAD) {
          eh->phoff = p->offset;
          if (m->count > 0) {
            p->vaddr -= off - p->offset;
            if (!m->p_paddr_valid)
              p->paddr -= off - p->offset;
          }
        } else if (phdr_load_seg) {
          elf_host_phdr *ph = &phdrs[phdr_load_seg->idx];
          uint64_t fh = phdr_load_seg->includes_filehdr ? si->ehdr_size : 0;
          p->vaddr = ph->vaddr + fh;
          if (!m->p_paddr_valid)
            p->paddr = ph->paddr + fh;
          p->offset = ph->offset + fh;
        } else {
          p->offset = si->ehdr_size;
        }
      }
    }

    if (p->type == PT_LOAD || (p->type == PT_NOTE && core)) {
      if (!m->includes_filehdr && !m->includes_phdrs) {
        p->offset = off;
        if (no_contents) {
          uint64_t a = max_u(max_u(maxpagesize, p->align), 1);
          p->offset = off % a;
        }
      } else {
        uint64_t adjust = off - (p->offset + p->filesz);
        if (!no_contents)
          p->filesz += adjust;
        p->memsz += adjust;
      }
    }

    for (unsigned i = 0; i < m->count && !failed; i++) {
      asection *sec = m->sections[i];
      elf_host_shdr *h = &elf_section_data(sec)->header;
      uint64_t align = uint64_t(1) << sec->align_power;
      bool nobits = h->type == SHT_NOBITS;
      if ((p->type == PT_LOAD || p->type == PT_TLS) &&
          (!nobits || ((h->flags & SHF_ALLOC) && (!(h->flags & SHF_TLS) || p->type == PT_TLS)))) {
        uint64_t s_start = sec->lma * opb;
        uint64_t p_end = p->paddr + p->memsz;
        uint64_t adjust = s_start - p_end;
        if (adjust != 0 && (s_start < p_end || p_end < p->paddr)) {
          _xol_error_handler(_("%pB: section %pA lma %#lx adjusted to %#lx"), d, sec,
                             static_cast<unsigned long>(s_start), static_cast<unsigned long>(p_end));
          adjust = 0;
          sec->lma = p_end / opb;
        }
        p->memsz += adjust;
        if (p->type == PT_LOAD) {
          if (!nobits) {
            if (p->filesz + adjust < p->memsz) {
              // Bytes without file contents before this section become real zeros.
              if (!write_zeros(d, off, p->memsz - p->filesz)) {
                failed = true;
                break;
              }
              adjust = p->memsz - p->filesz;
            }
            off += adjust;
            p->filesz += adjust;
          } else if (i == 0) {
            off += adjust;
            off_adjust += adjust;
          }
        }
      }
      if (p->type == PT_NOTE && core) {
        if (i == 0) {
          sec->contents_pos = static_cast<xol_file_ptr>(off);
          h->offset = off;
          off += sec->size;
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
        h->offset = off;
        sec->contents_pos = static_cast<xol_file_ptr>(off);
        if (!nobits)
          off += h->size;
      } else if (nobits && (h->flags & SHF_TLS) && h->offset == 0) {
        uint64_t a = align ? align : 1;
        h->offset = off + (h->addr - off) % a;
      }
      if (!nobits) {
        p->filesz += h->size;
        if (h->flags & SHF_ALLOC)
          p->memsz += h->size;
      } else if (h->flags & SHF_ALLOC) {
        if (p->type == PT_TLS || !(h->flags & SHF_TLS))
          p->memsz += h->size;
      }
      if (align > p->align && !m->p_align_valid &&
          !(p->type == PT_LOAD && (d->file_flags & XF_DEMAND_PAGED)))
        p->align = align;
      if (!m->p_flags_valid) {
        p->flags |= PF_R;
        if (h->flags & SHF_EXECINSTR)
          p->flags |= PF_X;
        if (h->flags & SHF_WRITE)
          p->flags |= PF_W;
      }
    }
    if (failed)
      break;
    off -= off_adjust;

    if (p->type == PT_PHDR && !phdr_load_seg) {
      if (!be->non_load_phdr_ok || !be->non_load_phdr_ok(d, phdrs, alloc)) {
        _xol_error_handler(_("%pB: error: PHDR segment not covered by LOAD segment"), d);
        if (info == nullptr) {
          xol_set_error(xol_error_bad_value);
          failed = true;
          break;
        }
      }
    }

    if (p->type == PT_LOAD && !core) {
      bool check_vma = true;
      for (unsigned i = 1; i < m->count; i++)
        if (m->sections[i]->vma == m->sections[i - 1]->vma && m->sections[i]->size != 0 &&
            m->sections[i - 1]->size != 0)
          check_vma = false;
      for (unsigned i = 0; i < m->count; i++) {
        elf_host_shdr *h = &elf_section_data(m->sections[i])->header;
        if (h->type == SHT_NOBITS && (h->flags & SHF_TLS))
          continue;
        if (!_xol_elf_section_in_segment(h, p, check_vma)) {
          _xol_error_handler(_("%pB: section `%pA' can't be allocated in segment %d"), d,
                             m->sections[i], j);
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
    }
  }
  free(sorted);
  if (failed)
    return false;
  o->next_file_position = off;
  return true;
}

bool _xol_elf_assign_file_positions_for_non_load_sections(xol *d, xol_link_context *info) {
  elf_private_data *td = elf_tdata(d);
  elf_output_data *o = out_data(d);
  const elf_backend_table *be = get_elf_backend_data(d);
  unsigned opb = opb_of(d);
  uint64_t off = o->next_file_position;

  for (uint32_t i = 1; i < td->section_header_count; i++) {
    elf_host_shdr *h = td->section_headers[i];
    asection *sec = h->section;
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
      off += (h->addr - off) % align;
      off = static_cast<uint64_t>(
          _xol_elf_assign_file_position_for_section(h, static_cast<xol_file_ptr>(off), false));
    } else if (_xol_elf_is_deferred_header(d, h)) {
      h->offset = ELF_OFFSET_LATER;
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
      if (m->count > 0) {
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
          if (last->vma + lsize <= start)
            continue;
          elf_host_phdr *lp = &phdrs[lm->idx];
          for (unsigned i = 0; i < lm->count; i++) {
            asection *s = lm->sections[i];
            if (s->vma >= start && s->vma < end && s->size != 0) {
              p->vaddr = s->vma * opb;
              p->paddr = s->lma * opb;
              p->offset = static_cast<uint64_t>(s->contents_pos);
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
      for (unsigned i = m->count; i-- > 0;) {
        asection *s = m->sections[i];
        if (!is_nobits(s)) {
          p->filesz = static_cast<uint64_t>(s->contents_pos) - p->offset +
                      elf_section_data(s)->header.size;
          break;
        }
      }
    }
  }
  return true;
}

elf_host_phdr *_xol_elf_find_segment_containing_section(xol *d, asection *sec) {
  elf_private_data *td = elf_tdata(d);
  if (!td || !td->output_part || !td->program_headers)
    return nullptr;
  for (elf_segment_record *m = td->output_part->segment_map; m; m = m->next)
    for (unsigned i = m->count; i-- > 0;)
      if (m->sections[i] == sec)
        return &td->program_headers[m->idx];
  return nullptr;
}

long xol_get_elf_phdr_upper_bound(xol *d) {
  if (!xol_is_elf(d) || !elf_tdata(d)) {
    xol_set_error(xol_error_wrong_format);
    return -1;
  }
  return static_cast<long>(elf_tdata(d)->file_header.phnum) * 64;
}

int xol_get_elf_phdrs(xol *d, void *buf) {
  if (!xol_is_elf(d) || !elf_tdata(d)) {
    xol_set_error(xol_error_wrong_format);
    return -1;
  }
  elf_private_data *td = elf_tdata(d);
  uint32_t n = td->file_header.phnum;
  if (n && td->program_headers)
    memcpy(buf, td->program_headers, n * sizeof(elf_host_phdr));
  return static_cast<int>(n);
}

}  // extern "C"

/* ------------------------------------------------------------------ */
/* Sections made from the program headers of a file that is read.      */

extern "C" {

bool _xol_elf_make_section_from_phdr(xol *d, elf_host_phdr *p, int index, const char *stem) {
  if (p->filesz == 0 && p->memsz == 0)
    return true;
  unsigned opb = opb_of(d);
  bool split = p->filesz > 0 && p->memsz > p->filesz;
  auto make_name = [&](const char *suffix) -> char * {
    char buf[64];
    snprintf(buf, sizeof buf, "%s%d%s", stem, index, suffix);
    size_t len = strlen(buf) + 1;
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
    s->size = d->format == xol_core ? 0 : p->memsz - p->filesz;
    s->contents_pos = static_cast<xol_file_ptr>(p->offset + p->filesz);
    uint64_t align = p->align;
    if (s->vma != 0) {
      uint64_t low = s->vma & -s->vma;
      if (align == 0 || low < align)
        align = low;
    }
    s->align_power = xol_log2(align);
    if (p->type == PT_LOAD) {
      s->flags |= SF_ALLOC;
      if (p->flags & PF_X)
        s->flags |= SF_CODE;
    }
    if (!(p->flags & PF_W))
      s->flags |= SF_READONLY;
  }
  return true;
}

bool xol_section_from_phdr(xol *d, elf_host_phdr *p, int index) {
  const elf_backend_table *be = get_elf_backend_data(d);
  switch (p->type) {
    case PT_NULL: return _xol_elf_make_section_from_phdr(d, p, index, "null");
    case PT_LOAD: {
      if (!_xol_elf_make_section_from_phdr(d, p, index, "load"))
        return false;
      if (d->format == xol_core && d->build_id == nullptr && be->core_find_build_id)
        be->core_find_build_id(d, static_cast<xol_vma>(p->offset));
      return true;
    }
    case PT_DYNAMIC: return _xol_elf_make_section_from_phdr(d, p, index, "dynamic");
    case PT_INTERP: return _xol_elf_make_section_from_phdr(d, p, index, "interp");
    case PT_NOTE:
      if (!_xol_elf_make_section_from_phdr(d, p, index, "note"))
        return false;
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
