// Copying ELF private data from an input to an output descriptor: file
// header fields and attributes, section types, flags, links and groups,
// symbol table marks, and the segment map of executables and shared objects.
#include <cstdlib>
#include <cstring>

#include "elf/elf-write.h"

namespace {

// Carries over what a copy must keep of an ELF file beyond its section contents: header fields,
// section links and types, group membership, special symbol indexes and the segment map. Section
// numbers may differ between input and output, so links are translated by matching headers or by
// following a section to its output section. For the segment map, the input's program headers are
// taken as they are if the sections are unchanged; otherwise they are first edited in place, so
// the input descriptor is altered too. Group sections are shrunk last, when it is known which
// members reach the output.
bool both_elf(const xol *a, const xol *b) {
  return xol_is_elf(a) && xol_is_elf(b) && elf_private(a) && elf_private(b);
}

// Compares shape, not names. Symbol and string tables may differ in size, since a copy that drops
// symbols makes them smaller; for other types the size must match. SHF_INFO_LINK is ignored
// because it may not be set on the output yet.
bool header_matches(const elf_host_shdr *o, const elf_host_shdr *i) {
  if (o->type != i->type || (o->flags & ~SHF_INFO_LINK) != (i->flags & ~SHF_INFO_LINK) ||
      o->addralign != i->addralign || o->entsize != i->entsize)
    return false;
  return o->type == SHT_SYMTAB || o->type == SHT_STRTAB || o->size == i->size;
}

// The output section number of the input header IH; HINT is tried first.
// Every number tried is checked against the output's header count.
unsigned int find_link(const xol *out, const elf_host_shdr *ih, unsigned int hint) {
  if (!ih) {
    xol_assert("elf", __LINE__);
    return 0;
  }
  elf_private_data *ot = elf_private(out);
  unsigned int count = ot->section_header_count;
  elf_host_shdr **oh = ot->section_headers;
  if (!oh)
    return 0;
  // The hint is the section's number in the input, which is still right when no section before it
  // was added or removed.
  if (hint > 0 && hint < count && oh[hint] && header_matches(oh[hint], ih))
    return hint;
  // Starts at 1 because header 0 is the reserved null entry, which lets 0 mean that nothing was
  // found. The first match wins.
  for (unsigned int i = 1; i < count; i++)
    if (oh[i] && header_matches(oh[i], ih))
      return i;
  return 0;
}

// True means that the output header is settled, and the caller then stops trying other input
// headers for it.
bool copy_special_section_fields(const xol *in, xol *out, const elf_host_shdr *ih,
                                 elf_host_shdr *oh, unsigned int secnum) {
  // A section without file contents takes the input's numbers untranslated, and only into fields
  // that are still 0.
  if (oh->type == SHT_NOBITS) {
    if (oh->link == 0)
      oh->link = ih->link;
    if (oh->info == 0)
      oh->info = ih->info;
    return true;
  }
  const elf_backend_table *be = elf_backend(out);
  // The back end goes first; if it returns true, the general translation below is skipped.
  if (be->special_section_fields_hook && be->special_section_fields_hook(in, out, ih, oh))
    return true;
  elf_private_data *it = elf_private(in);
  bool changed = false;
  if (ih->link != 0) {
    // The number comes from the input file and must be checked before it indexes the header table.
    if (ih->link >= it->section_header_count) {
      _xol_error_handler(_("%pB: invalid sh_link field (%d) in section number %d"), in, ih->link,
                         secnum);
      return false;
    }
    unsigned int link = find_link(out, it->section_headers[ih->link], ih->link);
    if (link) {
      oh->link = link;
      changed = true;
    } else {
      _xol_error_handler(_("%pB: failed to find link section for section %d"), in, secnum);
    }
  }
  if (ih->info != 0) {
    unsigned int info = ih->info;
    // With SHF_INFO_LINK the info field is a section number and has to be translated; without it
    // the field is plain data and is copied unchanged.
    if (ih->flags & SHF_INFO_LINK) {
      info = ih->info < it->section_header_count
                 ? find_link(out, it->section_headers[ih->info], ih->info)
                 : 0;
      if (info == 0) {
        _xol_error_handler(_("%pB: failed to find info section for section %d"), in, secnum);
        // A link translated above still counts as success, even though the info field could not be
        // set.
        return changed;
      }
      oh->flags |= SHF_INFO_LINK;
    }
    oh->info = info;
    return true;
  }
  return changed;
}

/* ------------------------------------------------------------------ */
/* Segment maps of copies.                                              */

bool any_paddr(const elf_private_data *it) {
  // When every physical address is 0 the field is taken as unused, and the copy doesn't treat
  // those zeros as real addresses.
  for (uint32_t i = 0; i < it->file_header.phnum; i++)
    if (it->program_headers[i].paddr != 0)
      return true;
  return false;
}

// Collects the output sections of the input sections in SEG, in input order.
unsigned collect_sections(xol *in, const elf_host_phdr *seg, asection **buf, bool check_vma) {
  // Called twice for each segment: with a null BUF to count, then with an array of that size to
  // fill. Both calls need the same CHECK_VMA, or the count and the entries would disagree.
  // Sections that don't reach the output are left out.
  unsigned n = 0;
  for (asection *s = in->first_section; s; s = s->next) {
    elf_private_section_data *esd = elf_section_private(s);
    if (!esd || !s->out_section)
      continue;
    if (_xol_elf_section_in_segment(&esd->header, seg, check_vma)) {
      if (buf)
        buf[n] = s->out_section;
      n++;
    }
  }
  return n;
}

// True when the sections of the input's segments reach the output unchanged,
// so that its program headers can be copied as they are.
bool segments_unchanged(xol *in, xol *out) {
  const elf_backend_table *be = elf_backend(out);
  if (in->target != out->target)
    return false;
  if (elf_backend_flag(be, EBF_ZERO_P_PADDR))
    return false;
  elf_private_data *it = elf_private(in);
  // segment_seen is scratch space on the output sections. It is cleared here, set while the input
  // is walked, and cleared again at the end on success and failure alike.
  for (asection *s = out->first_section; s; s = s->next)
    s->segment_seen = 0;
  bool ok = true;
  for (uint32_t i = 0; i < it->file_header.phnum && ok; i++) {
    const elf_host_phdr *p = &it->program_headers[i];
    // A PT_INTERP or PT_DYNAMIC header with neither physical address nor memory size is not copied
    // as it stands; it sends the copy through the rewrite.
    if ((p->type == PT_INTERP || p->type == PT_DYNAMIC) && p->paddr == 0 && p->memsz == 0)
      ok = false;
    for (asection *s = in->first_section; s && ok; s = s->next) {
      elf_private_section_data *esd = elf_section_private(s);
      if (!esd)
        continue;
      asection *o = s->out_section;
      // Marks each output section that has an input section behind it. One still unmarked at the
      // end was added by the copy, and no input segment describes it.
      if (o)
        o->segment_seen = 1;
      if (_xol_elf_section_in_segment(&esd->header, p, true)) {
        // A section that was dropped, or whose flags, addresses, sizes or alignment changed, rules
        // out using the old headers as they are.
        if (!o || o->flags != s->flags || o->lma != s->lma || o->vma != s->vma ||
            o->size != s->size || o->raw_size != s->raw_size || o->align_power != s->align_power)
          ok = false;
      }
    }
  }
  for (asection *s = out->first_section; s; s = s->next) {
    if (ok && !s->segment_seen)
      ok = false;
    s->segment_seen = 0;
  }
  return ok;
}

// The record already has room for one section pointer, so three sections add two more. The test
// for 0 keeps count - 1 from wrapping.
elf_segment_record *new_segment(xol *d, unsigned count) {
  size_t amt = sizeof(elf_segment_record) + (count ? count - 1 : 0) * sizeof(asection *);
  return static_cast<elf_segment_record *>(xol_zalloc(d, amt));
}

// A program header's extent in memory and in the file, whichever is larger.
uint64_t segment_extent(const elf_host_phdr *p) {
  return p->filesz > p->memsz ? p->filesz : p->memsz;
}

// Ranges are half open, so neighbours don't overlap: 0x1000 with length 0x200 ends just where
// 0x1200 begins.
bool ranges_overlap(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen) {
  return a < b + blen && b < a + alen;
}

// The first pass of a rewritten map: the output adopts the largest load
// alignment of an input of its own target as its page size, and the
// input's own headers are edited: a PT_INTERP without an address takes the
// one of its contents, RELRO headers go (the layout makes them again) and
// of two PT_LOADs that overlap in memory and in the load image, the lower
// grows over the other, which goes.
void prepare_rewrite(xol *in, xol *out) {
  elf_private_data *it = elf_private(in);
  elf_host_phdr *ph = it->program_headers;
  uint32_t n = it->file_header.phnum;
  unsigned opb = xol_octets_per_byte(in, nullptr);
  // Address units are scaled by this factor here and divided by it when the map is built, so 0 is
  // taken as 1.
  if (opb == 0)
    opb = 1;
  if (in->target == out->target) {
    uint64_t page = 0;
    for (uint32_t i = 0; i < n; i++) {
      if (ph[i].type != PT_LOAD)
        continue;
      // An alignment above 2^62 is reported and ignored, so it can't become the page size of the
      // output.
      if (ph[i].align > (uint64_t(1) << 62)) {
        _xol_error_handler(_("%pB: warning: segment alignment of %#lx is too large"), in,
                           static_cast<unsigned long>(ph[i].align));
        continue;
      }
      if (ph[i].align > page)
        page = ph[i].align;
    }
    if (page && page != elf_backend(out)->max_page_size)
      xol_emul_set_maxpagesize(out->target->target_name, page);
  }
  for (uint32_t i = 0; i < n; i++) {
    elf_host_phdr *seg = &ph[i];
    if (seg->type == PT_INTERP && seg->vaddr == 0 && seg->paddr == 0 && seg->memsz == 0 &&
        seg->filesz != 0) {
      // The first section whose contents lie wholly inside the segment's file range supplies the
      // address. A negative file position is ruled out before the cast, which would turn it into a
      // huge number.
      for (asection *s = in->first_section; s; s = s->next)
        if ((s->flags & SF_HAS_CONTENTS) && s->size != 0 && s->contents_pos >= 0 &&
            uint64_t(s->contents_pos) >= seg->offset &&
            uint64_t(s->contents_pos) + s->size <= seg->offset + seg->filesz) {
          seg->vaddr = s->vma * opb;
          break;
        }
    }
    // PT_NULL marks a header as gone; copy_program_headers skips such entries when it rewrites.
    if (seg->type == PT_GNU_RELRO)
      seg->type = PT_NULL;
    if (seg->type != PT_LOAD)
      continue;
    for (uint32_t j = 0; j < i; j++) {
      elf_host_phdr *other = &ph[j];
      if (other->type != PT_LOAD ||
          !ranges_overlap(seg->vaddr, segment_extent(seg), other->vaddr, segment_extent(other)) ||
          !ranges_overlap(seg->paddr, segment_extent(seg), other->paddr, segment_extent(other)))
        continue;
      // The lower segment grows, so its start address stays valid for both. At equal addresses the
      // later header is the one that grows.
      elf_host_phdr *grows = other->vaddr < seg->vaddr ? other : seg;
      elf_host_phdr *goes = grows == seg ? other : seg;
      // Take 0x1000 with file and memory size 0x800, and 0x1400 with file size 0x600 and memory
      // size 0xa00. The ends of the second are 0x1a00 and 0x1e00, so the first grows to a file
      // size of 0xa00 and a memory size of 0xe00.
      uint64_t file_end = goes->vaddr + goes->filesz, mem_end = goes->vaddr + goes->memsz;
      if (file_end > grows->vaddr + grows->filesz)
        grows->filesz = file_end - grows->vaddr;
      if (mem_end > grows->vaddr + grows->memsz)
        grows->memsz = mem_end - grows->vaddr;
      goes->type = PT_NULL;
      if (goes == seg) {
        // The later one went: look at every pair again.
        i = 0;
        break;
      }
    }
  }
}

// Builds the output map from the input's program headers, one entry each.
// REWRITE marks a copy whose sections changed: physical addresses are then
// trusted only where the first section kept its place.
bool copy_program_headers(xol *in, xol *out, bool rewrite) {
  elf_private_data *it = elf_private(in);
  elf_private_data *ot = elf_private(out);
  unsigned opb = xol_octets_per_byte(in, nullptr);
  if (opb == 0)
    opb = 1;
  const elf_host_ehdr *ieh = &it->file_header;
  // Gives each segment's starting value for p_paddr_valid; the checks below can only withdraw it.
  bool paddr_valid = any_paddr(it);
  bool phdr_included = false;
  elf_segment_record *head = nullptr;
  elf_segment_record **pm = &head;
  uint64_t phdr_end = ieh->phoff + uint64_t(ieh->phnum) * ieh->phentsize;

  for (uint32_t i = 0; i < ieh->phnum; i++) {
    const elf_host_phdr *seg = &it->program_headers[i];
    if (rewrite && seg->type == PT_NULL)
      continue;
    // A stack header describes no contents, so it never collects sections, even if some would fall
    // in its range.
    unsigned count = seg->type == PT_GNU_STACK ? 0 : collect_sections(in, seg, nullptr, true);
    elf_segment_record *m = new_segment(out, count);
    if (!m)
      return false;
    m->p_type = seg->type;
    m->p_flags = seg->flags;
    m->p_flags_valid = 1;
    m->p_paddr = seg->paddr;
    m->p_paddr_valid = paddr_valid;
    m->p_align = seg->align;
    m->p_align_valid = 1;
    // These two carry their size over from the header's memory size instead of leaving it to be
    // worked out from sections.
    if (seg->type == PT_GNU_RELRO || seg->type == PT_GNU_STACK) {
      m->p_size = seg->memsz;
      m->p_size_valid = 1;
    }
    // The segment must start at file offset 0 and hold the whole ELF header, not just its first
    // bytes.
    m->includes_filehdr = seg->offset == 0 && seg->filesz >= ieh->ehsize;
    // Only the first PT_LOAD that covers the program headers claims them; other kinds of segment,
    // such as PT_PHDR, may still include them as well. With phoff 64 and nine entries of 56 bytes,
    // the segment has to reach file offset 568.
    if (!phdr_included || seg->type != PT_LOAD) {
      m->includes_phdrs = ieh->phnum != 0 && seg->offset <= ieh->phoff &&
                          seg->offset + seg->filesz >= phdr_end;
      if (seg->type == PT_LOAD && m->includes_phdrs)
        phdr_included = true;
    }
    if (count)
      collect_sections(in, seg, m->sections, true);
    m->count = count;

    // All ones means that no allocated section has been found, and the address offset below tests
    // for it.
    xol_vma lowest = ~xol_vma(0);
    if (count) {
      unsigned k = 0;
      for (asection *s = in->first_section; s; s = s->next) {
        elf_private_section_data *esd = elf_section_private(s);
        if (!esd || !s->out_section || !_xol_elf_section_in_segment(&esd->header, seg, true))
          continue;
        k++;
        if (!(s->flags & SF_ALLOC))
          continue;
        if (s->lma < lowest)
          lowest = s->lma;
        // A loaded section is placed by its file offset in the segment. One without file contents
        // has no meaningful offset, so its distance from the segment's virtual address is used.
        uint64_t place = (s->flags & SF_LOAD) ? esd->header.offset - seg->offset
                                              : esd->header.addr - seg->vaddr;
        // The physical address holds only if every allocated section sits at it plus its place.
        // With paddr 0x8000 and segment offset 0x1000, a section at file offset 0x1200 must load
        // at 0x8200 when units are octets; one mismatch drops the address.
        if (s->lma * opb - seg->paddr != place)
          m->p_paddr_valid = 0;
      }
      (void)k;
    }
    if (rewrite && count) {
      // Sections of a changed copy take their place from their addresses;
      // other segments keep their physical address only while their first
      // section is still there.
      bool first_kept = true;
      // Looks at the first input section in the segment, including one that was removed;
      // collect_sections can't answer this because it skips removed ones.
      for (asection *s = in->first_section; s; s = s->next) {
        elf_private_section_data *esd = elf_section_private(s);
        if (esd && _xol_elf_section_in_segment(&esd->header, seg, true)) {
          first_kept = s->out_section != nullptr;
          break;
        }
      }
      if (seg->type == PT_LOAD || !first_kept)
        m->p_paddr_valid = 0;
    }
    // Headers that the segment includes take space before its first section and must be counted
    // when its start is compared with the lowest section.
    uint64_t header_bytes = (m->includes_filehdr ? ieh->ehsize : 0) +
                            (m->includes_phdrs ? uint64_t(ieh->phnum) * ieh->phentsize : 0);
    // An empty segment has no section to be placed by and keeps its own address. With a trusted
    // physical address the offset is what separates the end of the headers from the lowest
    // section: paddr 0x400000 with 0x238 header bytes and a section at 0x400238 gives 0.
    if (count == 0)
      m->p_vaddr_offset = seg->vaddr / opb;
    else if (m->p_paddr_valid && lowest != ~xol_vma(0))
      m->p_vaddr_offset = (m->p_paddr + header_bytes) / opb - lowest;
    else if (rewrite && lowest != ~xol_vma(0) && !m->includes_filehdr && !m->includes_phdrs)
      m->p_vaddr_offset = 0;
    else
      m->p_vaddr_offset = 0;
    // A segment with memory but no file bytes may well have no sections and is not reported; file
    // bytes without a section, or no memory at all, give the warning.
    if (rewrite && seg->type == PT_LOAD && count == 0 && (seg->filesz != 0 || seg->memsz == 0))
      _xol_error_handler(
          _("%pB: warning: empty loadable segment detected at vaddr=%#lx, is this intentional?"),
          in, static_cast<unsigned long>(seg->vaddr));
    *pm = m;
    pm = &m->next;
  }
  // The map is attached only once it is complete, so running out of memory halfway leaves the
  // output's map as it was.
  ot->output_part->segment_map = head;
  return true;
}

// Walks over the input's headers fetch the records this many headers
// ahead.
constexpr uint32_t kFetchAhead = 64;

}  // namespace

extern "C" {

// Usable before and after section headers exist: without them only file header fields, the gp
// value and attributes are copied, and the links are left for a later call.
bool _xol_elf_copy_private_xol_data(xol *in, xol *out) {
  if (!both_elf(in, out))
    return true;
  elf_private_data *it = elf_private(in);
  elf_private_data *ot = elf_private(out);
  elf_output_data *o = ot->output_part;
  // Flags already chosen for the output win over the input's.
  if (o && !o->flags_set) {
    ot->file_header.flags = it->file_header.flags;
    o->flags_set = 1;
  }
  ot->gp_value = it->gp_value;
  ot->file_header.ident[EI_OSABI] = it->file_header.ident[EI_OSABI];
  // A zero ABI version in the input doesn't erase one the output already has.
  if (it->file_header.ident[EI_ABIVERSION])
    ot->file_header.ident[EI_ABIVERSION] = it->file_header.ident[EI_ABIVERSION];
  _xol_elf_copy_obj_attributes(in, out);

  if (!it->section_headers || !ot->section_headers)
    return true;
  const elf_backend_table *be = elf_backend(out);
  for (uint32_t i = 1; i < ot->section_header_count; i++) {
    if (i + kFetchAhead < ot->section_header_count)
      __builtin_prefetch(ot->section_headers[i + kFetchAhead]);
    elf_host_shdr *oh = ot->section_headers[i];
    // Only nonempty sections without file contents or of types from SHT_LOOS up are handled here,
    // and only while their link or info is still 0.
    if (!oh || (oh->type != SHT_NOBITS && oh->type < SHT_LOOS) || oh->size == 0 ||
        (oh->link != 0 && oh->info != 0))
      continue;
    bool done = false;
    // First look for the input section that was copied into this one. The first such header
    // decides: if its fields can't be carried over, the search by shape below takes its turn.
    const uint32_t n = it->section_header_count;
    for (uint32_t j = 1; j < n && !done; j++) {
      // The headers ahead, then their sections, come in meanwhile.
      if (j + 2 * kFetchAhead < n)
        if (const elf_host_shdr *far = it->section_headers[j + 2 * kFetchAhead])
          __builtin_prefetch(&far->section);
      if (j + kFetchAhead < n)
        if (const elf_host_shdr *next = it->section_headers[j + kFetchAhead]; next && next->section)
          __builtin_prefetch(&next->section->out_section);
      elf_host_shdr *ih = it->section_headers[j];
      if (ih && ih->section && oh->section && ih->section->out_section == oh->section) {
        if (copy_special_section_fields(in, out, ih, oh, i))
          done = true;
        break;
      }
    }
    for (uint32_t j = 1; j < it->section_header_count && !done; j++) {
      elf_host_shdr *ih = it->section_headers[j];
      if (!ih)
        continue;
      // Without a direct partner, a header of the same flags, alignment, entry size, size and
      // address stands in. An output section without contents may match any type. The link or info
      // must differ, or there would be nothing to copy.
      if ((oh->type == SHT_NOBITS || ih->type == oh->type) &&
          (ih->flags & ~SHF_INFO_LINK) == (oh->flags & ~SHF_INFO_LINK) &&
          ih->addralign == oh->addralign && ih->entsize == oh->entsize &&
          ih->size == oh->size && ih->addr == oh->addr &&
          (ih->link != oh->link || ih->info != oh->info)) {
        if (copy_special_section_fields(in, out, ih, oh, i))
          done = true;
      }
    }
    // As a last resort the back end sees the output header alone, with a null input header, so its
    // hook has to accept null.
    if (!done && oh->type >= SHT_LOOS && be->special_section_fields_hook)
      be->special_section_fields_hook(in, out, nullptr, oh);
  }
  return true;
}

bool _xol_elf_init_private_section_data(xol *in, asection *isec, xol *out, asection *osec,
                                        xol_link_context *info) {
  if (!both_elf(in, out))
    return true;
  elf_private_section_data *oesd = elf_section_private(osec);
  elf_private_section_data *iesd = elf_section_private(isec);
  if (!oesd || !iesd) {
    xol_assert("elf", __LINE__);
    return true;
  }
  elf_host_shdr *oh = &oesd->header;
  const elf_host_shdr *ih = &iesd->header;
  // These general types are dropped so that the input's more exact type can replace them. It does
  // so only if the section flags are unchanged; otherwise SHT_NULL stays and the type is still
  // open.
  if (oh->type == SHT_PROGBITS || oh->type == SHT_NOTE || oh->type == SHT_NOBITS)
    oh->type = SHT_NULL;
  if (oh->type == SHT_NULL && osec->flags == isec->flags)
    oh->type = ih->type;
  // This assignment replaces the old flags and keeps only bits specific to the system or
  // processor. The later steps add single bits to it, so they have to come after.
  oh->flags = ih->flags & (SHF_MASKOS | SHF_MASKPROC);
  if (elf_private(in)->has_mbind_sections && (ih->flags & SHF_GNU_MBIND))
    oh->info = ih->info;
  // Membership in a group that the linker made itself is not passed on. The copied next_in_group
  // still points at an input section, so the output's group list leads back into the input.
  if (!(iesd->group_section && (iesd->group_section->flags & SF_LINKER_CREATED))) {
    if (ih->flags & SHF_GROUP)
      oh->flags |= SHF_GROUP;
    oesd->next_in_group = iesd->next_in_group;
    oesd->group_name = iesd->group_name;
  }
  // If the input's debug sections are being decompressed, the compressed mark would no longer
  // describe the data.
  if (!(in->file_flags & XF_DECOMPRESS_DEBUG))
    oh->flags |= ih->flags & SHF_COMPRESSED;
  if (ih->flags & SHF_LINK_ORDER) {
    oh->flags |= SHF_LINK_ORDER;
    oesd->link_order_target = iesd->link_order_target;
  }
  osec->uses_rela = isec->uses_rela;
  (void)info;
  return true;
}

bool _xol_elf_copy_private_section_data(xol *in, asection *isec, xol *out, asection *osec) {
  if (!both_elf(in, out))
    return true;
  elf_private_section_data *oesd = elf_section_private(osec);
  elf_private_section_data *iesd = elf_section_private(isec);
  if (!oesd || !iesd)
    return true;
  // A copy usually takes most sections of its input: size the output's
  // section table for them with the first one.
  if (out->section_count == 1) {
    _xol_hash_table_reserve(&out->section_table, in->section_count);
    // Their entries in one run, without slack at arena chunk ends; so are
    // the ELF data and section symbol each one gets on the output's arena.
    uint64_t more = in->section_count > 1 ? in->section_count - 1 : 0;
    // The first output section already exists, so an input with 30 sections reserves room for 29
    // more. Failure here is reported as lack of memory and ends the copy.
    if (more != 0 &&
        (!_objalloc_reserve(out->section_table.arena, more * sizeof(xol_section_hash_entry)) ||
         !_objalloc_reserve(out->arena, more * (sizeof(elf_private_section_data) +
                                                sizeof(elf_symbol_record))))) {
      xol_set_error(xol_error_no_memory);
      return false;
    }
  }
  oesd->header.entsize = iesd->header.entsize;
  uint32_t t = iesd->header.type;
  // In these tables the info field is a count or symbol index belonging to the contents, not a
  // section number, so it is copied untranslated.
  if (t == SHT_SYMTAB || t == SHT_DYNSYM || t == SHT_GNU_verdef || t == SHT_GNU_verneed)
    oesd->header.info = iesd->header.info;
  return _xol_elf_init_private_section_data(in, isec, out, osec, nullptr);
}

// Handles absolute symbols whose section index names a table such as the symbol or string table.
// That number is only right in the input, so a mark for the kind of table is stored in its place.
bool _xol_elf_copy_private_symbol_data(xol *in, asymbol *isym, xol *out, asymbol *osym) {
  if (!both_elf(in, out) || isym->owner != in || osym->owner == nullptr ||
      !xol_is_elf(osym->owner) || !elf_private(osym->owner))
    return true;
  // The record may be viewed as an ELF symbol only because the tests above tied both symbols to
  // ELF owners.
  elf_symbol_record *ie = reinterpret_cast<elf_symbol_record *>(isym);
  elf_symbol_record *oe = reinterpret_cast<elf_symbol_record *>(osym);
  uint32_t shndx = ie->internal_elf_sym.shndx;
  if (!xol_is_abs_section(isym->section) || shndx == 0)
    return true;
  elf_private_data *it = elf_private(in);
  // An index that matches none of the known tables keeps its input value.
  uint32_t mark = shndx;
  uint32_t strtab_index = it->symbol_table_header.link;
  uint32_t shstrtab_index = it->file_header.shstrndx;
  if (it->symtab_index && shndx == it->symtab_index)
    mark = SHN_HOST_SYMTAB_MARK;
  else if (it->dynsym_index && shndx == it->dynsym_index)
    mark = SHN_HOST_DYNSYM_MARK;
  else if (strtab_index && shndx == strtab_index)
    mark = SHN_HOST_STRTAB_MARK;
  else if (shstrtab_index && shndx == shstrtab_index)
    mark = SHN_HOST_SHSTRTAB_MARK;
  else
    for (elf_extended_index_node *n = it->extended_index_tables; n; n = n->next)
      if (n->index == shndx) {
        mark = SHN_HOST_SYMTAB_SHNDX_MARK;
        break;
      }
  oe->internal_elf_sym.shndx = mark;
  return true;
}

// Adjusts groups when some of their sections don't reach the output. With DISCARDED given,
// sections sent there count as dropped and the input group section shrinks; with null, the output
// group section does.
bool _xol_elf_fixup_group_sections(xol *in, asection *discarded) {
  // A file read without valid groups has no group lists (only the group
  // loader links them): the walk below would find nothing to change.
  if (in->direction == xol_read_direction && xol_is_elf(in) && elf_private(in) &&
      elf_private(in)->group_count <= 0)
    return true;
  xol_elf_section_lookahead ahead(in->first_section);
  for (asection *isec = in->first_section; isec; isec = isec->next) {
    ahead.step();
    elf_private_section_data *gsd = elf_section_private(isec);
    if (!gsd || gsd->header.type != SHT_GROUP)
      continue;
    asection *first = gsd->next_in_group;
    bool group_out = isec->out_section != nullptr && isec->out_section != discarded;
    // Counted in bytes: a group holds one 4-byte flag word and then 4 bytes for each member.
    uint64_t removed = 0;
    // Limits the walk to one step more than there are sections, so a damaged list that never comes
    // back to its first member still ends.
    uint64_t guard = uint64_t(in->section_count) + 1;   // the list is circular
    for (asection *s = first; s && guard-- > 0;) {
      elf_private_section_data *esd = elf_section_private(s);
      if (!esd)
        break;
      bool member_out = s->out_section != nullptr && s->out_section != discarded;
      if (member_out && !group_out) {
        elf_private_section_data *osd = elf_section_private(s->out_section);
        if (osd) {
          // The member outlives its group, so its output section must stop claiming to belong to
          // one.
          osd->header.flags &= ~SHF_GROUP;
          osd->group_name = nullptr;
        }
      } else if (!member_out && group_out) {
        // The dropped member's relocation sections have words of their own if they are in the
        // group. A group of 16 bytes that loses one member and its relocations shrinks to 8.
        removed += 4;
        if (esd->rel.header && (esd->rel.header->flags & SHF_GROUP))
          removed += 4;
        if (esd->rela.header && (esd->rela.header->flags & SHF_GROUP))
          removed += 4;
      } else {
        // Member and group share the same fate here, but a relocation section that has become
        // empty still gives up its word.
        if (esd->rel.header && esd->rel.header->size == 0)
          removed += 4;
        if (esd->rela.header && esd->rela.header->size == 0)
          removed += 4;
      }
      s = esd->next_in_group;
      if (s == first)
        break;
    }
    if (removed == 0)
      continue;
    if (discarded) {
      // The original size is kept once in raw_size and the new size is always computed from it, so
      // a repeated call doesn't shrink the group twice.
      if (isec->raw_size == 0)
        isec->raw_size = isec->size;
      // Saturate: a damaged group may claim more words than it holds.
      isec->size = isec->raw_size > removed ? isec->raw_size - removed : 0;
      // Four bytes or fewer leave at most the flag word, so a group without members is excluded.
      if (isec->size <= 4) {
        isec->size = 0;
        isec->flags |= SF_EXCLUDE;
      }
    } else if (isec->out_section) {
      asection *o = isec->out_section;
      // Unlike the branch above, this subtracts from the current size, so it must run only once
      // for each copy.
      o->size = o->size > removed ? o->size - removed : 0;
      if (o->size <= 4) {
        o->size = 0;
        o->flags |= SF_EXCLUDE;
      }
    }
  }
  return true;
}

bool _xol_elf_copy_private_header_data(xol *in, xol *out) {
  if (!both_elf(in, out))
    return true;
  elf_private_data *it = elf_private(in);
  elf_private_data *ot = elf_private(out);
  // An object file, or an output without sections (an import library made
  // from a link's output), has no program headers to take.
  bool loadable = ((out->file_flags & (XF_EXECUTABLE | XF_DYNAMIC)) && out->section_count != 0) ||
                  out->format == xol_core;
  if (loadable && ot->output_part && ot->output_part->segment_map == nullptr &&
      it->file_header.phnum != 0 && it->program_headers) {
    // The comparison must come before prepare_rewrite, which edits the input headers it reads. A
    // segment map already set on the output is left alone by the test above.
    bool unchanged = segments_unchanged(in, out);
    if (!unchanged)
      prepare_rewrite(in, out);
    if (!copy_program_headers(in, out, !unchanged))
      return false;
  }
  return _xol_elf_fixup_group_sections(in, nullptr);
}

// Rebuilds link and info for secondary relocation sections; for other types it returns true
// without touching the header. The output's symbol table index and section numbers must be
// assigned by then, as both are read here.
bool _xol_elf_copy_special_section_fields(const xol *in, xol *out, const elf_host_shdr *ih,
                                          elf_host_shdr *oh) {
  if (!ih)
    return false;
  if (ih->type != SHT_SECONDARY_RELOC)
    return true;
  asection *isec = ih->section;
  asection *osec = oh->section;
  if (!isec || !osec)
    return false;
  elf_private_section_data *iesd = elf_section_private(isec);
  elf_private_section_data *oesd = elf_section_private(osec);
  if (oesd->section_info)
    xol_assert("elf", __LINE__);
  // Both sections now share the same section_info pointer; nothing is duplicated.
  oesd->section_info = iesd->section_info;
  // The output section is written as an ordinary SHT_RELA, not with the input's secondary type.
  oh->type = SHT_RELA;
  elf_private_data *ot = elf_private(out);
  if (!ot->symtab_index) {
    _xol_error_handler(_("%pB(%pA): link section cannot be set because the output file does "
                         "not have a symbol table"),
                       in, osec);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  oh->link = ot->symtab_index;
  elf_private_data *it = elf_private(in);
  // Info names the section that the relocations apply to, so 0 is as invalid here as a number past
  // the table.
  if (ih->info == 0 || ih->info >= it->section_header_count) {
    _xol_error_handler(_("%pB(%pA): info section index is invalid"), in, osec);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  elf_host_shdr *target = it->section_headers[ih->info];
  if (!target || !target->section || !target->section->out_section ||
      !elf_section_private(target->section->out_section)) {
    _xol_error_handler(_("%pB(%pA): info section index cannot be set because the section is "
                         "not in the output"),
                       in, osec);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  // The number is translated through the sections: info 5 leads to input header 5, then to its
  // output section, and if that has index 3 the output's info becomes 3.
  oh->info = elf_section_private(target->section->out_section)->elf_index;
  return true;
}

}  // extern "C"
