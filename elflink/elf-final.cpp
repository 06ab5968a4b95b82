// The ELF final link: counts the relocations every output section carries,
// lays the file out, starts the output symbol table, orders the sections
// that follow their linked-to sections, runs every input through the
// per-input step, writes the global symbols in two passes with their
// .dynsym entries, writes .strtab, an import library, the output
// relocations sorted, the values of .dynamic, the linker-made sections,
// the groups, the stabs strings, .eh_frame_hdr and the attribute section.
// Relocatable output, executables and shared objects take the same steps.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

#include "elflink/elf-eh-frame.h"
#include "elflink/elf-link-private.h"

using namespace elflink;

namespace {

bool section_listed(xol *out, const asection *o) {
  return o->prev ? o->prev->next == o : out->first_section == o;
}

// Takes output section O out of the output.
void remove_output_section(xol *out, asection *o) {
  o->flags |= SF_EXCLUDE;
  if (!section_listed(out, o))
    return;
  if (o->prev)
    o->prev->next = o->next;
  else
    out->first_section = o->next;
  if (o->next)
    o->next->prev = o->prev;
  else
    out->last_section = o->prev;
  o->prev = o->next = nullptr;
  out->section_count--;
}

const char *class_name(unsigned cls) {
  return cls == ELFCLASS32 ? "ELFCLASS32" : cls == ELFCLASS64 ? "ELFCLASS64" : "ELFCLASSNONE";
}

bool emits_relocs(const xol_link_context *info) {
  return xol_link_relocatable(info) || info->keep_relocs;
}

// The largest input of each kind, for the buffers of the per-input step.
struct input_maxima {
  uint64_t contents = 0;
  uint64_t ext_relocs = 0;
  uint64_t int_relocs = 0;
  uint64_t locals = 0;
  uint64_t shndx = 0;
};

// The walks over an output section's link orders fetch the input section
// of an order some steps ahead, and, on the way, its ELF data: in a link
// of many sections each walk would otherwise wait for every record.
class order_fetcher {
 public:
  explicit order_fetcher(xol_link_order *head) : far_(head), near_(head) {
    for (unsigned k = 0; k < 2 * kAhead && far_; k++, far_ = far_->next)
      fetch_section(far_);
    for (unsigned k = 0; k < kAhead && near_; k++)
      near_ = near_->next;
  }
  // Called once a step, before the order of the step is handled.
  void step() {
    if (far_) {
      fetch_section(far_);
      far_ = far_->next;
    }
    if (near_) {
      fetch_data(near_);
      near_ = near_->next;
    }
  }

 private:
  static constexpr unsigned kAhead = 8;
  static void fetch_section(const xol_link_order *p) {
    if (p->kind != link_order_section_copy)
      return;
    const asection *s = p->u.section;
    __builtin_prefetch(&s->flags);
    __builtin_prefetch(&s->raw_size);
    __builtin_prefetch(&s->owner);
  }
  static void fetch_data(const xol_link_order *p) {
    if (p->kind != link_order_section_copy)
      return;
    if (const void *d = p->u.section->backend_data) {
      const elf_private_section_data *esd = static_cast<const elf_private_section_data *>(d);
      __builtin_prefetch(&esd->rel);
      __builtin_prefetch(&esd->link_order_target);
    }
  }
  xol_link_order *far_, *near_;
};

// The link orders the per-input step visits, by output section: all but
// those whose input, an ELF file of the output's class, is that of the
// order before, which began that input.
struct order_plan {
  struct span {
    const asection *o;
    size_t begin, end;
  };
  std::vector<xol_link_order *> orders;
  std::vector<span> spans;
};

// Step 2: attribute sections take the merged attributes, and empty ones
// and empty groups leave the output.
void size_attribute_and_group_sections(xol *out, xol_link_context *info, asection **attr) {
  const elf_backend_table *be = elf_backend(out);
  bool removed = false;
  for (asection *o = out->first_section, *next; o; o = next) {
    next = o->next;
    bool attributes = strcmp(o->name, ".gnu.attributes") == 0 ||
                      (be->attr_section_name && strcmp(o->name, be->attr_section_name) == 0);
    if (attributes) {
      for (xol_link_order *p = o->order_head; p; p = p->next)
        if (p->kind == link_order_section_copy)
          p->u.section->flags &= ~SF_HAS_CONTENTS;
      xol_set_section_size(o, xol_elf_obj_attr_size(out));
      o->order_head = o->order_tail = nullptr;
      if (o->size == 0) {
        remove_output_section(out, o);
        removed = true;
      } else {
        *attr = o;
      }
    } else if ((o->flags & SF_GROUP) && o->size == 0) {
      remove_output_section(out, o);
      removed = true;
    }
  }
  if (removed)
    _xol_fix_excluded_sec_syms(out, info);
}

asection *linked_to(const asection *s) {
  const elf_private_section_data *esd = elf_section_private(s);
  return esd ? esd->link_order_target : nullptr;
}

// Step 3: the relocations each output section will carry.  The output
// sections that may hold sections ordered by their linked-to sections (an
// ELF input section with one) go to *LINKED, in their order, and the link
// orders the per-input step visits to *PLAN.
bool count_relocations(xol *out, xol_link_context *info, input_maxima *m, bool *any_merged,
                       std::vector<asection *> *linked, order_plan *plan) {
  const elf_backend_table *obe = elf_backend(out);
  unsigned out_class = elf_class_sizes(out)->class_byte;
  bool emit = emits_relocs(info);
  for (asection *o = out->first_section; o; o = o->next) {
    elf_private_section_data *osd = elf_section_private(o);
    if (!osd) {
      linked->push_back(o);
      continue;
    }
    o->reloc_count = 0;
    osd->rel.count = osd->rela.count = 0;
    uint32_t otype = osd->header.type;
    // What is known of the input of the last section seen, whose sections
    // mostly follow one another: its size, whether it is an ELF file of the
    // output's class, and whether it is also not a shared object.
    xol *last_in = nullptr;
    xol_size_type last_size = 0;
    bool last_class = false, last_elf = false;
    bool any_linked = false;
    size_t plan_begin = plan->orders.size();
    // The input of the order before when it is an ELF file of the
    // output's class.
    xol *begun = nullptr;
    order_fetcher ahead(o->order_head);
    for (xol_link_order *p = o->order_head; p; p = p->next) {
      ahead.step();
      xol *owner = p->kind == link_order_section_copy ? p->u.section->owner : nullptr;
      if (!owner || owner != begun)
        plan->orders.push_back(p);
      bool first_of_input = owner && owner != last_in;
      if (first_of_input) {
        last_in = owner;
        last_size = xol_get_file_size(owner);
        last_class = xol_is_elf(owner) && elf_private(owner) &&
                     elf_class_sizes(owner)->class_byte == out_class;
        last_elf = last_class && !(owner->file_flags & XF_DYNAMIC);
      }
      begun = owner && last_class ? owner : nullptr;
      uint64_t count = 0;
      asection *sec = nullptr;
      if (p->kind == link_order_section_reloc || p->kind == link_order_symbol_reloc) {
        count = 1;
      } else if (p->kind == link_order_section_copy) {
        sec = p->u.section;
        sec->link_mark = 1;
        if (sec->flags & SF_MERGE)
          *any_merged = true;
        uint64_t want = std::max<uint64_t>(sec->raw_size, sec->size);
        xol *in = owner;
        // Nothing is sized from a section its file cannot hold (what fits
        // the file's size needs no asking).
        if (in && last_size && want > last_size && !_xol_section_size_fits_file(in, sec, want))
          return false;
        if (first_of_input && last_elf) {
          // The input's own checks and maxima, once for a run of its sections.
          elf_private_data *td = elf_private(in);
          const elf_class_size_info *isi = elf_class_sizes(in);
          const elf_host_shdr &symtab = td->symbol_table_header;
          if (last_size && symtab.size > last_size) {
            _xol_error_handler(_("%pB: the symbol table is larger than the file"), in);
            xol_set_error(xol_error_file_truncated);
            return false;
          }
          uint64_t nsyms = isi->sym_entry_size ? symtab.size / isi->sym_entry_size : 0;
          uint64_t locals = td->unordered_symbols ? nsyms : std::min<uint64_t>(symtab.info, nsyms);
          m->locals = std::max(m->locals, locals);
          if (td->extended_index_tables)
            m->shndx = std::max(m->shndx, locals);
        }
        if (!any_linked && xol_is_elf(in) && linked_to(sec))
          any_linked = true;
        m->contents = std::max(m->contents, want);
        if (in && last_elf) {
          const elf_class_size_info *isi = elf_class_sizes(in);
          if (otype != SHT_REL && otype != SHT_RELA) {
            if (emit)
              count = sec->reloc_count +
                      (obe->extra_reloc_count ? obe->extra_reloc_count(sec) : 0);
            else if (obe->output_reloc_count)
              count = obe->output_reloc_count(info, sec);
          }
          if (sec->flags & SF_RELOC) {
            const elf_private_section_data *esd = elf_section_private(sec);
            uint64_t ext = (esd->rel.header ? esd->rel.header->size : 0) +
                           (esd->rela.header ? esd->rela.header->size : 0);
            m->ext_relocs = std::max(m->ext_relocs, ext);
            m->int_relocs =
                std::max<uint64_t>(m->int_relocs, uint64_t(sec->reloc_count) *
                                                      isi->relocs_per_external);
          }
        }
      }
      if (count == 0)
        continue;
      o->reloc_count += static_cast<uint32_t>(count);
      if (sec && emit) {
        const elf_private_section_data *esd = elf_section_private(sec);
        unsigned extra = obe->extra_reloc_count ? obe->extra_reloc_count(sec) : 0;
        if (esd->rel.header && esd->rel.header->entsize)
          osd->rel.count +=
              static_cast<uint32_t>(esd->rel.header->size / esd->rel.header->entsize) + extra;
        if (esd->rela.header && esd->rela.header->entsize)
          osd->rela.count +=
              static_cast<uint32_t>(esd->rela.header->size / esd->rela.header->entsize) +
              (esd->rel.header ? 0 : extra);
      } else if (o->uses_rela) {
        osd->rela.count += static_cast<uint32_t>(count);
      } else {
        osd->rel.count += static_cast<uint32_t>(count);
      }
    }
    if (any_linked)
      linked->push_back(o);
    plan->spans.push_back({o, plan_begin, plan->orders.size()});
    if (o->reloc_count)
      o->flags |= SF_RELOC;
    else
      o->flags &= ~SF_RELOC;
    if (!(o->flags & SF_ALLOC) && !o->vma_set_by_user)
      o->vma = o->lma = 0;
  }
  return true;
}

// Step 7: the start of .symtab: the null symbol and one section symbol for
// every output section, whose target index becomes that symbol's index.
bool start_symbol_table(elf_final_link_state *fl, const input_maxima &m, bool write_symbols) {
  xol *out = fl->output;
  elf_private_data *td = elf_private(out);
  elf_link_hash_table *t = elf_link_table(fl->info);
  const elf_class_size_info *si = elf_class_sizes(out);
  out->symbol_count = 0;
  elf_host_shdr &symtab = td->symbol_table_header;
  symtab.type = SHT_SYMTAB;
  symtab.entsize = si->sym_entry_size;
  symtab.addralign = uint64_t(1) << si->file_align_log2;
  // Room for the section symbols, the largest input's locals and the link
  // table's entries at once, so that the buffer seldom grows.
  uint64_t capacity = std::max<uint64_t>(m.locals, 20);
  if (write_symbols)
    capacity += td->section_header_count + fl->info->link_table->table.entry_count;
  free(t->symbuf);
  t->symbuf = xol_malloc(capacity * sizeof(symstrtab_entry));
  if (!t->symbuf)
    return false;
  t->symbuf_capacity = capacity;
  t->symbuf_count = 0;
  if (td->section_header_count > 0xff00)
    fl->out_shndx = elf_shndx_wanted_mark();
  if (!write_symbols)
    return true;
  elf_output_data *o = td->output_part;
  symtab.size = 0;
  _xol_elf_assign_file_position_for_section(
      &symtab, static_cast<xol_file_ptr>(o->next_file_position), true);
  elf_host_sym sym{};
  if (!elf_link_output_symstrtab(fl, nullptr, &sym, xol_und_section_ptr, nullptr))
    return false;
  for (uint32_t i = 1; i < td->section_header_count; i++) {
    asection *s = td->section_headers[i]->section;
    if (!s || s->owner != out)
      continue;
    sym = {};
    sym.info = ELF_ST_INFO(STB_LOCAL, STT_SECTION);
    sym.shndx = i;
    sym.value = xol_link_relocatable(fl->info) ? 0 : s->vma;
    int32_t index = static_cast<int32_t>(out->symbol_count);
    if (!elf_link_output_symstrtab(fl, nullptr, &sym, s, nullptr))
      return false;
    s->format_index = index;
  }
  return true;
}

// Step 8: the buffers of the per-input step.
bool allocate_input_buffers(elf_final_link_state *fl, const input_maxima &m) {
  const elf_class_size_info *si = elf_class_sizes(fl->output);
  uint64_t capacity = std::max<uint64_t>(m.locals, 20);
  auto get = [](uint64_t bytes, void **p) {
    if (bytes == 0)
      return true;
    *p = xol_malloc(bytes);
    return *p != nullptr;
  };
  return get(m.contents, reinterpret_cast<void **>(&fl->contents)) &&
         get(m.ext_relocs, reinterpret_cast<void **>(&fl->ext_relocs)) &&
         get(m.int_relocs * sizeof(elf_host_rela), reinterpret_cast<void **>(&fl->int_relocs)) &&
         get(capacity * si->sym_entry_size, reinterpret_cast<void **>(&fl->ext_syms)) &&
         get(m.shndx * 4, reinterpret_cast<void **>(&fl->ext_shndx)) &&
         get(capacity * sizeof(elf_host_sym), reinterpret_cast<void **>(&fl->int_syms)) &&
         get(capacity * sizeof(int64_t), reinterpret_cast<void **>(&fl->out_indices)) &&
         get(capacity * sizeof(asection *), reinterpret_cast<void **>(&fl->local_sections));
}

// Step 9: the size of the TLS segment.
void size_tls_segment(xol *out, xol_link_context *info) {
  elf_link_hash_table *t = elf_link_table(info);
  asection *first = t->tls_section;
  if (!first)
    return;
  const elf_backend_table *be = elf_backend(out);
  uint64_t end = first->vma;
  for (asection *s = first; s && (s->flags & SF_THREAD_LOCAL); s = s->next) {
    unsigned opb = xol_octets_per_byte(out, s);
    uint64_t size = s->size;
    if (size == 0 && !(s->flags & SF_HAS_CONTENTS) && s->order_tail)
      size = s->order_tail->offset * opb + s->order_tail->size;
    end = s->vma + size / (opb ? opb : 1);
  }
  if (be->tls_segment_align == 1) {
    uint64_t a = uint64_t(1) << first->align_power;
    end = (end + a - 1) & ~(a - 1);
  }
  t->tls_segment_size = end - first->vma;
}

}  // namespace

int compare_link_order(const void *a, const void *b) {
  const asection *sa = (*static_cast<xol_link_order *const *>(a))->u.section;
  const asection *sb = (*static_cast<xol_link_order *const *>(b))->u.section;
  const asection *la = linked_to(sa), *lb = linked_to(sb);
  auto place = [](const asection *s, bool load) {
    const asection *o = s->out_section ? s->out_section : s;
    return (load ? o->lma : o->vma) + s->out_offset;
  };
  uint64_t x = place(la, true), y = place(lb, true);
  if (x != y)
    return x < y ? -1 : 1;
  if (la->size != lb->size)
    return la->size < lb->size ? -1 : 1;
  x = place(la, false);
  y = place(lb, false);
  if (x != y)
    return x < y ? -1 : 1;
  return sa->id < sb->id ? -1 : sa->id > sb->id;
}

namespace {

// Step 10: sections with SHF_LINK_ORDER follow the order of their linked-to
// sections.  Only the output sections of LINKED can hold such sections.
bool order_link_order_sections(xol *out, const std::vector<asection *> &linked) {
  for (asection *o = out->first_section; o; o = o->next) {
    if (std::find(linked.begin(), linked.end(), o) == linked.end())
      continue;
    unsigned ordered = 0, unordered = 0;
    asection *last_ordered = nullptr, *last_unordered = nullptr;
    order_fetcher ahead(o->order_head);
    for (xol_link_order *p = o->order_head; p; p = p->next) {
      ahead.step();
      asection *s = p->kind == link_order_section_copy ? p->u.section : nullptr;
      if (s && xol_is_elf(s->owner) && !(s->flags & SF_LINKER_CREATED) && linked_to(s)) {
        ordered++;
        last_ordered = s;
      } else {
        unordered++;
        if (s)
          last_unordered = s;
      }
      if (ordered && unordered) {
        if (last_unordered)
          _xol_error_handler(_("%pA has both ordered [`%pA' in %pB] and unordered [`%pA' in "
                               "%pB] sections"),
                             o, last_ordered, last_ordered->owner, last_unordered,
                             last_unordered->owner);
        else
          _xol_error_handler(_("%pA has both ordered and unordered sections"), o);
        xol_set_error(xol_error_bad_value);
        return false;
      }
    }
    if (ordered < 2 || unordered)
      continue;
    std::vector<xol_link_order *> orders;
    for (xol_link_order *p = o->order_head; p; p = p->next)
      orders.push_back(p);
    qsort(orders.data(), orders.size(), sizeof orders[0], compare_link_order);
    unsigned opb = xol_octets_per_byte(out, o);
    uint64_t at = 0;
    for (xol_link_order *p : orders) {
      asection *s = p->u.section;
      uint64_t a = uint64_t(opb) << s->align_power;
      at = a ? (at + a - 1) / a * a : at;
      s->out_offset = p->offset = at / (opb ? opb : 1);
      at += p->size;
    }
    // The list follows the new order.
    o->order_head = orders.front();
    for (size_t i = 0; i + 1 < orders.size(); i++)
      orders[i]->next = orders[i + 1];
    orders.back()->next = nullptr;
    o->order_tail = orders.back();
  }
  return true;
}

// Step 12: every input through the per-input step, and the other link
// orders: those of PLAN, or all of an output section that PLAN does not
// cover or whose orders were sorted (of LINKED).
bool write_link_orders(elf_final_link_state *fl, const order_plan &plan,
                       const std::vector<asection *> &linked) {
  xol *out = fl->output;
  xol_link_context *info = fl->info;
  unsigned out_class = elf_class_sizes(out)->class_byte;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next))
    in->output_begun = 0;
  // The output sections come in the plan's order.
  size_t next_span = 0;
  for (asection *o = out->first_section; o; o = o->next) {
    const order_plan::span *span = nullptr;
    for (size_t k = next_span; k < plan.spans.size(); k++)
      if (plan.spans[k].o == o) {
        span = &plan.spans[k];
        next_span = k + 1;
        break;
      }
    if (span && std::find(linked.begin(), linked.end(), o) != linked.end())
      span = nullptr;
    constexpr size_t kAhead = 8;
    size_t at = span ? span->begin : 0;
    order_fetcher ahead(span ? nullptr : o->order_head);
    for (xol_link_order *p = span ? (at < span->end ? plan.orders[at] : nullptr) : o->order_head;
         p; p = span ? (++at < span->end ? plan.orders[at] : nullptr) : p->next) {
      if (!span)
        ahead.step();
      else if (at + kAhead < span->end && plan.orders[at + kAhead]->kind == link_order_section_copy)
        __builtin_prefetch(&plan.orders[at + kAhead]->u.section->owner);
      if (p->kind == link_order_section_copy) {
        xol *in = p->u.section->owner;
        if (in && xol_is_elf(in) && elf_private(in) &&
            elf_class_sizes(in)->class_byte == out_class) {
          if (!in->output_begun) {
            if (!elf_link_input_xol(fl, in))
              return false;
            in->output_begun = 1;
            _xol_elf_give_back_written(in);
          }
          continue;
        }
      }
      if (p->kind == link_order_section_reloc || p->kind == link_order_symbol_reloc) {
        if (!elf_reloc_link_order(out, info, o, p))
          return false;
        continue;
      }
      if (!_xol_default_link_order(out, info, o, p)) {
        xol *in = p->kind == link_order_section_copy ? p->u.section->owner : nullptr;
        if (in && xol_is_elf(in) && elf_private(in)) {
          xol_set_error(xol_error_wrong_format);
          _xol_error_handler(_("%pB: file class %s incompatible with %s"), in,
                             class_name(elf_class_sizes(in)->class_byte), class_name(out_class));
        }
        return false;
      }
    }
  }
  return true;
}

// Step 17: the local dynamic symbols: output sections and the recorded
// locals of the inputs.
bool output_local_dynamic_symbols(elf_final_link_state *fl) {
  xol *out = fl->output;
  xol_link_context *info = fl->info;
  elf_link_hash_table *t = elf_link_table(info);
  asection *dynsym = t->dynsym_section;
  if (!t->dynamic_sections_made || !dynsym || !dynsym->out_section ||
      xol_is_abs_section(dynsym->out_section))
    return true;
  const elf_class_size_info *si = elf_class_sizes(out);
  if (elf_section_private(dynsym->out_section))
    elf_section_private(dynsym->out_section)->header.info =
        static_cast<uint32_t>(t->local_dynsym_count + 1);
  auto slot = [&](int64_t index) -> unsigned char * {
    if (!dynsym->contents || index <= 0 ||
        (uint64_t(index) + 1) * si->sym_entry_size > dynsym->size) {
      xol_set_error(xol_error_bad_value);
      return nullptr;
    }
    return dynsym->contents + uint64_t(index) * si->sym_entry_size;
  };
  if (xol_link_pic(info) || t->keep_hidden_dynamic) {
    for (asection *o = out->first_section; o; o = o->next) {
      elf_section_link_data *lp = elf_section_link_part(o);
      if (!lp || lp->dynamic_symbol_index <= 0)
        continue;
      elf_host_sym sym{};
      sym.info = ELF_ST_INFO(STB_LOCAL, STT_SECTION);
      sym.value = o->vma;
      int shndx = elf_section_private(o) ? static_cast<int>(elf_section_private(o)->elf_index) : 0;
      if (shndx <= 0)
        xol_assert("elflink", __LINE__);
      sym.shndx = static_cast<uint32_t>(shndx);
      if (!check_dynsym(out, &sym))
        return false;
      unsigned char *at = slot(lp->dynamic_symbol_index);
      if (!at)
        return false;
      si->swap_symbol_out(out, &sym, at, nullptr);
    }
  }
  for (local_dynsym_record *r = t->local_dynsyms; r; r = r->next) {
    elf_host_sym sym = r->isym;
    sym.other &= ~3u;
    if (sym.shndx != SHN_UNDEF && sym.shndx < SHN_HOST_LORESERVE) {
      asection *sec = xol_section_from_elf_index(r->input, sym.shndx);
      if (sec && sec->out_section && elf_section_private(sec->out_section)) {
        sym.shndx = elf_section_private(sec->out_section)->elf_index;
        if (!check_dynsym(out, &sym))
          return false;
        sym.value += sec->out_section->vma + sec->out_offset;
      }
    }
    unsigned char *at = slot(r->dynindx);
    if (!at)
      return false;
    si->swap_symbol_out(out, &sym, at, nullptr);
  }
  return true;
}

// Steps 19 and 20: .symtab out, then .symtab_shndx and .strtab.
bool write_symbol_tables(elf_final_link_state *fl) {
  xol *out = fl->output;
  elf_private_data *td = elf_private(out);
  elf_output_data *o = td->output_part;
  const elf_backend_table *be = elf_backend(out);
  if (!elf_link_name_queued_symbols(fl))
    return false;
  _xol_elf_strtab_finalize(fl->strtab);
  if (!elf_link_swap_symbols_out(fl))
    return false;
  if (out->symbol_count == 0)
    return true;
  uint64_t off = td->symbol_table_header.offset + td->symbol_table_header.size;
  elf_extended_index_node *x = td->extended_index_tables;
  if (x && x->header.name != 0) {
    elf_host_shdr &h = x->header;
    h.type = SHT_SYMTAB_SHNDX;
    h.entsize = 4;
    h.addralign = 4;
    h.size = 4 * out->symbol_count;
    off = static_cast<uint64_t>(
        _xol_elf_assign_file_position_for_section(&h, static_cast<xol_file_ptr>(off), true));
    if (fl->out_shndx && fl->out_shndx != elf_shndx_wanted_mark() &&
        (xol_seek(out, static_cast<xol_file_ptr>(h.offset), SEEK_SET) != 0 ||
         xol_bwrite(fl->out_shndx, h.size, out) != static_cast<int64_t>(h.size)))
      return false;
  }
  elf_host_shdr &strtab = td->symbol_names_header;
  strtab.type = SHT_STRTAB;
  strtab.flags = be->strtab_section_flags;
  strtab.addr = 0;
  strtab.size = _xol_elf_strtab_size(fl->strtab);
  strtab.link = strtab.info = 0;
  strtab.entsize = 0;
  strtab.addralign = 1;
  off = static_cast<uint64_t>(
      _xol_elf_assign_file_position_for_section(&strtab, static_cast<xol_file_ptr>(off), true));
  o->next_file_position = off;
  return xol_seek(out, static_cast<xol_file_ptr>(strtab.offset), SEEK_SET) == 0 &&
         _xol_elf_strtab_emit(out, fl->strtab);
}

// Step 22: the output relocations renumbered and sorted; the writer does
// not write them again.
bool adjust_output_relocations(xol *out, xol_link_context *info) {
  const elf_backend_table *be = elf_backend(out);
  for (asection *o = out->first_section; o; o = o->next) {
    if (!(o->flags & SF_RELOC) || !elf_section_private(o))
      continue;
    elf_private_section_data *osd = elf_section_private(o);
    bool sort = be->relocs_sortable ? be->relocs_sortable(o) : true;
    if (osd->rel.header && !elf_link_adjust_relocs(out, o, &osd->rel, sort, info))
      return false;
    if (osd->rela.header && !elf_link_adjust_relocs(out, o, &osd->rela, sort, info))
      return false;
    o->reloc_count = 0;
  }
  return true;
}

// The output address of the dynamic owner's section NAME, or of the output
// section NAME; false after the message when there is none.
bool section_address(xol *out, xol_link_context *info, const char *name, bool output,
                     uint64_t *value) {
  asection *s = output ? xol_get_section_by_name(out, name)
                       : dynamic_owner_section(info, name);
  if (s && !output) {
    asection *o = s->out_section;
    if (!o || xol_is_abs_section(o))
      s = nullptr;
  }
  if (!s) {
    _xol_error_handler(_("could not find section %s"), name);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  asection *o = output ? s : s->out_section;
  if (elf_section_private(o) && elf_section_private(o)->header.type == SHT_NOTE) {
    _xol_error_handler(_("warning: section '%s' is being made into a note"), name);
    xol_set_error(xol_error_nonrepresentable_section);
    return false;
  }
  *value = output ? s->vma : s->out_offset + o->vma;
  return true;
}

// Step 24: the values of .dynamic that the link knows at the end.
bool fill_dynamic_values(xol *out, xol_link_context *info, uint64_t relative_count,
                         asection *sorted) {
  elf_link_hash_table *t = elf_link_table(info);
  asection *dyn = dynamic_owner_section(info, ".dynamic");
  if (!dyn) {
    xol_assert("elflink", __LINE__);
    return false;
  }
  if (!dyn->contents)
    return true;
  const elf_backend_table *be = elf_backend(out);
  const elf_class_size_info *si = elf_class_sizes(t->dynamic_owner);
  elf_private_data *td = elf_private(out);
  unsigned opb = xol_octets_per_byte(out, nullptr);
  for (uint64_t at = 0; at + si->dyn_entry_size <= dyn->size; at += si->dyn_entry_size) {
    elf_host_dyn d;
    si->swap_dyn_in(t->dynamic_owner, dyn->contents + at, &d);
    bool set = true;
    const char *name = nullptr;
    bool output = false;
    switch (d.tag) {
      case DT_NULL:
        set = false;
        if (relative_count && at + 2 * si->dyn_entry_size <= dyn->size && sorted) {
          uint32_t type =
              elf_section_private(sorted) ? elf_section_private(sorted)->header.type : 0;
          if (type == SHT_RELA || type == SHT_REL) {
            d.tag = type == SHT_RELA ? DT_RELACOUNT : DT_RELCOUNT;
            d.value = relative_count;
            relative_count = 0;
            set = true;
          }
        }
        break;
      case DT_INIT:
      case DT_FINI: {
        const char *fn = d.tag == DT_INIT ? info->init_function_name : info->fini_function_name;
        elf_link_entry *h =
            fn ? reinterpret_cast<elf_link_entry *>(
                     xol_link_hash_lookup(info->link_table, fn, false, false, true))
               : nullptr;
        if (h && elf_entry_is_defined(h)) {
          asection *s = h->root.u.def.section;
          d.value = s->out_section ? h->root.u.def.value + s->out_offset + s->out_section->vma
                                   : 0;
        } else {
          set = false;
        }
        break;
      }
      case DT_PREINIT_ARRAYSZ:
      case DT_INIT_ARRAYSZ:
      case DT_FINI_ARRAYSZ: {
        const char *n = d.tag == DT_PREINIT_ARRAYSZ ? ".preinit_array"
                        : d.tag == DT_INIT_ARRAYSZ  ? ".init_array"
                                                    : ".fini_array";
        asection *o = xol_get_section_by_name(out, n);
        if (!o) {
          _xol_error_handler(_("could not find section %s"), n);
          xol_set_error(xol_error_bad_value);
          return false;
        }
        if (o->size == 0)
          _xol_error_handler(_("warning: %s section has zero size"), n);
        d.value = o->size;
        break;
      }
      case DT_PREINIT_ARRAY: name = ".preinit_array"; output = true; break;
      case DT_INIT_ARRAY: name = ".init_array"; output = true; break;
      case DT_FINI_ARRAY: name = ".fini_array"; output = true; break;
      case DT_HASH: name = ".hash"; break;
      case DT_GNU_HASH: name = ".gnu.hash"; break;
      case DT_STRTAB: name = ".dynstr"; break;
      case DT_SYMTAB: name = ".dynsym"; break;
      case DT_VERDEF: name = ".gnu.version_d"; break;
      case DT_VERNEED: name = ".gnu.version_r"; break;
      case DT_VERSYM: name = ".gnu.version"; break;
      case DT_REL:
      case DT_RELSZ:
      case DT_RELA:
      case DT_RELASZ: {
        uint32_t type = d.tag == DT_REL || d.tag == DT_RELSZ ? SHT_REL : SHT_RELA;
        uint64_t size = 0, addr = 0;
        for (uint32_t i = 1; i < td->section_header_count; i++) {
          elf_host_shdr *h = td->section_headers[i];
          if (h->type != type || !(h->flags & SHF_ALLOC))
            continue;
          size += h->size;
          if (addr == 0 || h->addr < addr)
            addr = h->addr;
        }
        asection *relplt = t->relplt_section;
        if (elf_backend_flag(be, EBF_DYNREL_EXCLUDES_PLT) && relplt && relplt->out_section) {
          if (size == relplt->size)
            addr = 0;
          else if (addr == opb * (relplt->out_offset + relplt->out_section->vma))
            addr += relplt->size;
          size -= relplt->size;
        }
        d.value = d.tag == DT_RELSZ || d.tag == DT_RELASZ ? size : addr;
        break;
      }
      default:
        set = false;
        break;
    }
    if (name && !section_address(out, info, name, output, &d.value))
      return false;
    if (set)
      si->swap_dyn_out(t->dynamic_owner, &d, dyn->contents + at);
  }
  return true;
}

// The DT_TEXTREL report of step 25.
void report_text_relocations(xol_link_context *info) {
  asection *dyn = dynamic_owner_section(info, ".dynamic");
  if (!info->text_reloc_report || !dyn || !dyn->contents)
    return;
  elf_link_hash_table *t = elf_link_table(info);
  const elf_class_size_info *si = elf_class_sizes(t->dynamic_owner);
  for (uint64_t at = 0; at + si->dyn_entry_size <= dyn->size; at += si->dyn_entry_size) {
    elf_host_dyn d;
    si->swap_dyn_in(t->dynamic_owner, dyn->contents + at, &d);
    if (d.tag != DT_TEXTREL)
      continue;
    if (info->text_reloc_report == 2)
      info->callback_table->einfo(_("%P%X: read-only segment has dynamic relocations\n"));
    else if (xol_link_shared(info))
      info->callback_table->einfo(_("%P: warning: creating DT_TEXTREL in a shared object\n"));
    else
      info->callback_table->einfo(_("%P: warning: creating DT_TEXTREL in a PIE\n"));
    return;
  }
}

// Step 25: the linker-made sections of the dynamic owner.
bool write_linker_sections(xol *out, xol_link_context *info) {
  elf_link_hash_table *t = elf_link_table(info);
  xol *owner = t->dynamic_owner;
  if (!owner)
    return true;
  stab_link_state *stabs = static_cast<stab_link_state *>(t->stabs_state);
  for (asection *s = owner->first_section; s; s = s->next) {
    if (!(s->flags & SF_LINKER_CREATED) || s->size == 0 || !s->out_section ||
        xol_is_abs_section(s->out_section))
      continue;
    if ((stabs && s == stabs->stabstr) || s == t->eh_frame_hdr.hdr_sec)
      continue;
    if (strcmp(s->name, ".dynstr") == 0 && t->dynstr_builder) {
      if (xol_seek(out, s->out_section->contents_pos, SEEK_SET) != 0 ||
          !_xol_elf_strtab_emit(out, t->dynstr_builder))
        return false;
      continue;
    }
    if (!s->contents)
      continue;
    unsigned opb = xol_octets_per_byte(out, s->out_section);
    if (!xol_set_section_contents(out, s->out_section, s->contents,
                                  static_cast<xol_file_ptr>(s->out_offset * opb), s->size))
      return false;
  }
  return true;
}

}  // namespace

namespace {

// A walk over the link table that hands each entry to VISIT some steps
// behind the walk, in the walk's order, after FETCH (if any) asked for the
// records VISIT will read: in a link of many sections VISIT would
// otherwise wait for them one entry at a time.  An entry's own lines are
// asked for as the walk reaches it, and FETCH, which reads the entry to
// find the records it points to, runs FETCH_LAG steps later: by default
// half way, when those lines have come in; a VISIT that does little wants
// its records asked for at once.  As with a plain walk, VISIT's false
// stops it.
class lagging_walk {
 public:
  using visit_fn = bool (*)(elf_link_entry *, void *);
  using fetch_fn = void (*)(const elf_link_entry *, void *);
  static constexpr unsigned kDepth = 16;
  lagging_walk(visit_fn visit, fetch_fn fetch, void *data, unsigned fetch_lag = kDepth / 2)
      : visit_(visit), fetch_(fetch), data_(data), fetch_lag_(fetch_lag < kDepth ? fetch_lag : 0) {}
  void run(xol_link_context *info) {
    xol_link_hash_traverse(info->link_table, step, this);
    uint64_t from = seen_ > kDepth ? seen_ - kDepth : 0;
    for (uint64_t n = from; !stopped_ && n < seen_; n++)
      stopped_ = !visit_(ring_[n % kDepth], data_);
  }

  static void fetch_lines(const elf_link_entry *h) {
    const char *p = reinterpret_cast<const char *>(h);
    __builtin_prefetch(p + offsetof(elf_link_entry, root.u));
    __builtin_prefetch(p + offsetof(elf_link_entry, elf_type));
    __builtin_prefetch(p + sizeof(elf_link_entry) - 1);
  }

 private:
  static bool step(xol_link_entry *e, void *self) {
    lagging_walk *w = static_cast<lagging_walk *>(self);
    elf_link_entry *h = reinterpret_cast<elf_link_entry *>(e);
    fetch_lines(h);
    uint64_t n = w->seen_++;
    unsigned slot = static_cast<unsigned>(n % kDepth);
    elf_link_entry *due = n >= kDepth ? w->ring_[slot] : nullptr;
    w->ring_[slot] = h;
    if (w->fetch_ && n >= w->fetch_lag_)
      w->fetch_(w->ring_[(n - w->fetch_lag_) % kDepth], w->data_);
    if (!due)
      return true;
    w->stopped_ = !w->visit_(due, w->data_);
    return !w->stopped_;
  }
  visit_fn visit_;
  fetch_fn fetch_;
  void *data_;
  unsigned fetch_lag_;
  bool stopped_ = false;
  elf_link_entry *ring_[kDepth] = {};
  uint64_t seen_ = 0;
};

// Names of up to this many bytes with their NUL are short.
constexpr unsigned kShortName = 24;

// Whether the symbol writer going over ENTRIES asks for the second line
// of every name.  It does, but for a list so long that what it reads comes
// from memory rather than the caches whose first names are mostly short
// (three in four or more): there a line fetched for nothing holds up the
// others (1M entries: 10% of the pass).
bool names_are_long(const std::vector<elf_link_entry *> &entries) {
  constexpr size_t kSample = 64, kManyEntries = size_t(1) << 19;
  if (entries.size() < kManyEntries)
    return true;
  size_t n = std::min(entries.size(), kSample), long_ones = 0;
  for (size_t i = 0; i < n; i++)
    if (const char *key = entries[i]->root.root.key)
      long_ones += strnlen(key, kShortName) == kShortName;
  return 4 * long_ones >= n;
}

// What the symbol writer reads of entry H: the section of its definition,
// that section's link to its output section and its input, its name and
// the name's .strtab bucket.
void fetch_for_extsym(const elf_link_entry *h, void *data) {
  const extsym_pass *pass = static_cast<const extsym_pass *>(data);
  if (h->root.kind == link_hash_defined || h->root.kind == link_hash_weak_defined) {
    const asection *s = h->root.u.def.section;
    __builtin_prefetch(&s->flags);
    __builtin_prefetch(&s->out_section);
    if (pass->state->plugin_inputs)
      __builtin_prefetch(&s->owner);
  }
  // Long names take the line after the first too, short ones only when
  // they start near the end of theirs.
  const char *key = h->root.root.key;
  __builtin_prefetch(key);
  if (pass->long_names || (reinterpret_cast<uintptr_t>(key) & 63) >= 64 - kShortName)
    __builtin_prefetch(key + 64);
  _xol_elf_strtab_prefetch(pass->state->strtab, h->root.root.hash, 0);
}

// The same for the pass of the globals made local, which writes only those.
void fetch_for_local_extsym(const elf_link_entry *h, void *data) {
  if (h->made_local)
    fetch_for_extsym(h, data);
}

// The entries the two passes of the symbol writer visit, in the walk's
// order: those of the globals made local, and the others (warnings that
// stand for nothing are left out).  They are listed by the first walk
// over the table in the final link and serve while the table's chains are
// as they were then.
struct listed_globals {
  bool listed = false;
  uint64_t changes = 0;
  std::vector<elf_link_entry *> made_local, others;
  // The walk that lists the entries starts: the table as it is now is
  // the one the lists will stand for.
  void start(xol_link_context *info) {
    listed = false;
    changes = info->link_table->table.changes;
    made_local.clear();
    others.clear();
    others.reserve(info->link_table->table.entry_count);
  }
  // Which pass visits E: 1 that of the globals made local, 2 the other,
  // 0 neither.
  static int pass_of(const elf_link_entry *e) {
    const elf_link_entry *h = e;
    if (h->root.kind == link_hash_warning) {
      h = reinterpret_cast<const elf_link_entry *>(h->root.u.i.link);
      if (!h || h->root.kind == link_hash_new)
        return 0;
    }
    return h->made_local ? 1 : 2;
  }
  void add(elf_link_entry *e) {
    if (int p = pass_of(e))
      (p == 1 ? made_local : others).push_back(e);
  }
  // The walk is over: the lists serve only if it changed no chain.
  void finish(xol_link_context *info) { listed = info->link_table->table.changes == changes; }
  bool serves(xol_link_context *info) const {
    return listed && info->link_table->table.changes == changes;
  }
};

// The merged-section step's walk, which also lists the globals.
struct merge_syms_walk {
  xol *out;
  listed_globals *globals;
  static bool visit(elf_link_entry *e, void *data) {
    merge_syms_walk *w = static_cast<merge_syms_walk *>(data);
    w->globals->add(e);
    return _xol_elf_link_sec_merge_syms(e, w->out);
  }
};

// The pass of the globals made local over the link table, which lists
// the other globals on the way.
struct local_pass_walk {
  extsym_pass *pass;
  listed_globals *globals;
  static bool visit(elf_link_entry *e, void *data) {
    local_pass_walk *w = static_cast<local_pass_walk *>(data);
    switch (listed_globals::pass_of(e)) {
      case 1: return elf_link_output_extsym(e, w->pass);
      case 2: w->globals->others.push_back(e); break;
    }
    return true;
  }
  static void fetch(const elf_link_entry *h, void *data) {
    fetch_for_local_extsym(h, static_cast<local_pass_walk *>(data)->pass);
  }
};

// One pass of the symbol writer over the listed ENTRIES: each entry's
// lines are asked for some entries ahead, what it points to half as far.
void output_listed(extsym_pass *pass, const std::vector<elf_link_entry *> &entries) {
  constexpr size_t kAhead = lagging_walk::kDepth, kFetch = kAhead / 2;
  size_t n = entries.size();
  pass->long_names = names_are_long(entries);
  for (size_t i = 0; i < n && i < kAhead; i++)
    lagging_walk::fetch_lines(entries[i]);
  for (size_t i = 0; i < n && i < kFetch; i++)
    fetch_for_extsym(entries[i], pass);
  for (size_t i = 0; i < n; i++) {
    if (i + kAhead < n)
      lagging_walk::fetch_lines(entries[i + kAhead]);
    if (i + kFetch < n)
      fetch_for_extsym(entries[i + kFetch], pass);
    if (!elf_link_output_extsym(entries[i], pass))
      return;
  }
}

// The pass of the globals made local: over the listed ones while the list
// serves, else over the table, listing the globals.
void output_local_globals(xol_link_context *info, extsym_pass *pass, listed_globals *globals) {
  if (globals->serves(info)) {
    output_listed(pass, globals->made_local);
    return;
  }
  globals->start(info);
  local_pass_walk w{pass, globals};
  lagging_walk(local_pass_walk::visit, local_pass_walk::fetch, &w).run(info);
  globals->finish(info);
}

// The pass of the other globals: over the listed ones while the list
// serves, else over the table.
void output_other_globals(xol_link_context *info, extsym_pass *pass,
                          const listed_globals &globals) {
  if (globals.serves(info))
    output_listed(pass, globals.others);
  else
    lagging_walk(elf_link_output_extsym, fetch_for_extsym, pass).run(info);
}

// The section of a defined entry, which the merged-section step reads.
void fetch_definition(const elf_link_entry *h, void *) {
  if (h->root.kind == link_hash_defined || h->root.kind == link_hash_weak_defined)
    __builtin_prefetch(&h->root.u.def.section->flags);
}

// The .symtab index of the global signature of output group O, which the
// per-input step marked (0xfffffffe) for the symbol writer: the link entry
// of its first member's input group's signature.
void resolve_group_signature(asection *o) {
  elf_private_section_data *osd = elf_section_private(o);
  if (!osd || osd->header.info != 0xfffffffeu || !osd->next_in_group)
    return;
  asection *member = osd->next_in_group;
  elf_private_section_data *msd = elf_section_private(member);
  asection *group = msd ? msd->group_section : nullptr;
  xol *in = member->owner;
  if (!group || !in || !xol_is_elf(in) || !elf_private(in))
    return;
  elf_private_data *td = elf_private(in);
  uint64_t index = elf_section_private(group)->header.info;
  uint64_t first = td->unordered_symbols ? 0 : td->symbol_table_header.info;
  const elf_class_size_info *si = elf_class_sizes(in);
  uint64_t count = si->sym_entry_size ? td->symbol_table_header.size / si->sym_entry_size : 0;
  if (!td->global_symbol_entries || index < first || index >= count)
    return;
  elf_link_entry *h = elf_follow_link(td->global_symbol_entries[index - first]);
  if (h && h->output_symbol_index > 0)
    osd->header.info = static_cast<uint32_t>(h->output_symbol_index);
}

}  // namespace

bool _xol_elf_link_sec_merge_syms(elf_link_entry *h, void *arg) {
  xol *out = static_cast<xol *>(arg);
  if (!elf_entry_is_defined(h))
    return true;
  asection *sec = h->root.u.def.section;
  if (sec->info_kind == SEC_INFO_MERGE && (sec->flags & SF_MERGE)) {
    elf_private_section_data *esd = elf_section_private(sec);
    if (esd && esd->section_info)
      h->root.u.def.value = _xol_merged_section_offset(
          out, &h->root.u.def.section, static_cast<merge_section_info *>(esd->section_info),
          h->root.u.def.value);
  }
  return true;
}

void elf_final_link_free(xol *out, elf_final_link_state *fl) {
  _xol_elf_strtab_free(fl->strtab);
  fl->strtab = nullptr;
  free(fl->contents);
  free(fl->ext_relocs);
  free(fl->int_relocs);
  free(fl->ext_syms);
  free(fl->ext_shndx);
  free(fl->int_syms);
  free(fl->out_indices);
  free(fl->local_sections);
  if (fl->out_shndx != elf_shndx_wanted_mark())
    free(fl->out_shndx);
  fl->contents = fl->ext_relocs = fl->ext_syms = fl->ext_shndx = fl->out_shndx = nullptr;
  fl->int_relocs = nullptr;
  fl->int_syms = nullptr;
  fl->out_indices = nullptr;
  fl->local_sections = nullptr;
  for (asection *o = out->first_section; o; o = o->next) {
    elf_private_section_data *osd = elf_section_private(o);
    if (!osd)
      continue;
    free(osd->rel.symbol_entries);
    free(osd->rela.symbol_entries);
    osd->rel.symbol_entries = osd->rela.symbol_entries = nullptr;
  }
  if (fl->info && is_elf_link_table(fl->info->link_table)) {
    elf_link_hash_table *t = elf_link_table(fl->info);
    free(t->symbuf);
    t->symbuf = nullptr;
    t->symbuf_count = t->symbuf_capacity = 0;
  }
}

bool elf_output_implib(xol *out, xol_link_context *info) {
  xol *implib = info->import_library_output;
  const elf_backend_table *be = elf_backend(out);
  if (!xol_set_format(implib, xol_object))
    return false;
  xol_set_start_address(implib, 0);
  if (!xol_set_file_flags(implib, out->file_flags & ~(XF_HAS_RELOCS | XF_EXECUTABLE)))
    return false;
  if (!implib->target->set_machine(implib, xol_get_arch(out), xol_get_mach(out)) &&
      (out->target_from_default || xol_get_arch(out) != xol_get_arch(implib)))
    return false;
  long size = out->target->symtab_size(out);
  if (size < 0)
    return false;
  asymbol **syms = static_cast<asymbol **>(xol_malloc(static_cast<size_t>(size)));
  if (!syms)
    return false;
  bool ok = false;
  long count = out->target->read_symtab(out, syms);
  asymbol **kept = nullptr;
  if (count >= 0 && implib->target->copy_header_private(out, implib)) {
    long n = 0;
    if (be->implib_symbol_filter)
      n = be->implib_symbol_filter(out, info, syms, count);
    else
      n = _xol_elf_filter_global_symbols(out, info, syms, count);
    if (n == 0) {
      xol_set_error(xol_error_no_symbols);
      _xol_error_handler(_("%pB: no symbol found for import library"), implib);
    } else if (n > 0) {
      kept = static_cast<asymbol **>(xol_alloc(implib, (n + 1) * sizeof(asymbol *)));
      ok = kept != nullptr;
      for (long i = 0; ok && i < n; i++) {
        asymbol *s = syms[i];
        elf_symbol_record *ns =
            reinterpret_cast<elf_symbol_record *>(implib->target->new_symbol(implib));
        if (!ns) {
          ok = false;
          break;
        }
        ns->symbol.name = s->name;
        ns->symbol.flags = s->flags;
        ns->symbol.section = xol_abs_section_ptr;
        ns->symbol.value = s->value + (s->section ? s->section->vma : 0);
        if (xol_is_elf(s->owner))
          ns->internal_elf_sym = reinterpret_cast<elf_symbol_record *>(s)->internal_elf_sym;
        ns->internal_elf_sym.shndx = SHN_HOST_ABS;
        ns->internal_elf_sym.value = ns->symbol.value;
        kept[i] = &ns->symbol;
      }
      if (ok) {
        kept[n] = nullptr;
        ok = xol_set_symtab(implib, kept, static_cast<unsigned>(n)) &&
             implib->target->copy_file_private(out, implib) && xol_close(implib);
        if (ok)
          info->import_library_output = nullptr;
      }
    }
  }
  free(syms);
  return ok;
}

extern "C" bool xol_elf_final_link(xol *out, xol_link_context *info) {
  if (!is_elf_link_table(info->link_table)) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  elf_link_hash_table *t = elf_link_table(info);
  const elf_backend_table *be = elf_backend(out);
  bool emit = emits_relocs(info);

  // Step 1.
  if (xol_link_relocatable(info))
    out->file_flags = (out->file_flags & ~(XF_EXECUTABLE | XF_DYNAMIC | XF_DEMAND_PAGED)) |
                      XF_HAS_RELOCS;
  else if (xol_link_pic(info))
    out->file_flags |= XF_DYNAMIC;
  elf_final_link_state fl{};
  fl.info = info;
  fl.output = out;
  fl.strtab = _xol_elf_strtab_init();
  if (!fl.strtab)
    return false;
  elf_link_note_plugin_inputs(&fl);
  // Most names of .strtab are those of the link table's entries.
  if (info->strip_mode != 3 || emit)
    _xol_elf_strtab_reserve(fl.strtab, info->link_table->table.entry_count);
  if (t->dynamic_sections_made) {
    fl.hash_section = dynamic_owner_section(info, ".hash");
    fl.versym_section = dynamic_owner_section(info, ".gnu.version");
  }
  if (!xol_link_relocatable(info))
    _xol_elf_tls_setup(out, info);
  // The linker-made sections that sizing left without contents get zeroed
  // ones of their size.
  if (xol *owner = t->dynamic_owner)
    for (asection *s = owner->first_section; s; s = s->next) {
      // .eh_frame_hdr is written by its own writer.
      if (!(s->flags & SF_LINKER_CREATED) || !(s->flags & SF_HAS_CONTENTS) || s->size == 0 ||
          s->contents || s == t->eh_frame_hdr.hdr_sec)
        continue;
      s->contents = static_cast<unsigned char *>(xol_zalloc(owner, s->size));
      if (!s->contents) {
        elf_final_link_free(out, &fl);
        return false;
      }
      s->reloc_count = 0;
      s->flags |= SF_IN_MEMORY;
    }

  asection *attr_section = nullptr;
  input_maxima m;
  bool any_merged = false;
  std::vector<asection *> linked;
  order_plan plan;
  bool write_symbols = info->strip_mode != 3 || emit;
  bool ok = true;
  size_attribute_and_group_sections(out, info, &attr_section);
  ok = count_relocations(out, info, &m, &any_merged, &linked, &plan);
  listed_globals globals;
  if (ok && !xol_link_relocatable(info) && any_merged) {
    globals.start(info);
    merge_syms_walk w{out, &globals};
    lagging_walk(merge_syms_walk::visit, fetch_definition, &w, 0).run(info);
    globals.finish(info);
  }
  if (ok) {
    out->symbol_count = write_symbols ? 1 : 0;
    if (out->output_begun)
      xol_assert("elflink", __LINE__);
    ok = _xol_elf_compute_section_file_positions(out, info);
  }
  if (ok) {
    for (asection *o = out->first_section; ok && o; o = o->next) {
      elf_private_section_data *osd = elf_section_private(o);
      if (!osd)
        continue;
      if (o->flags & SF_RELOC)
        ok = _xol_elf_link_size_reloc_section(out, &osd->rel) &&
             _xol_elf_link_size_reloc_section(out, &osd->rela);
      o->format_index = 0;
      osd->rel.count = osd->rela.count = 0;
      // A section compressed on output gathers its bytes in memory; the
      // writer's buffer of its header serves.
      elf_host_shdr *h = &osd->header;
      if (ok && h->offset == ELF_OFFSET_LATER && !is_ctf_name(o->name)) {
        if (!(o->flags & SF_ELF_COMPRESS) || o->contents) {
          _xol_error_handler(_("%pB: internal error: %s"), out, "xol_elf_final_link");
          xol_set_error(xol_error_invalid_operation);
          ok = false;
          break;
        }
        if (!h->contents)
          h->contents = static_cast<unsigned char *>(xol_zmalloc(h->size ? h->size : 1));
        o->contents = h->contents;
        ok = o->contents != nullptr;
      }
    }
  }
  ok = ok && start_symbol_table(&fl, m, write_symbols) && allocate_input_buffers(&fl, m);
  if (ok) {
    size_tls_segment(out, info);
    ok = order_link_order_sections(out, linked) && _xol_elf_fixup_eh_frame_hdr(info) &&
         write_link_orders(&fl, plan, linked);
  }
  // Step 13.
  for (xol *in = info->first_input; ok && !info->reduce_memory && in;
       in = static_cast<xol *>(in->link_next))
    if (xol_is_elf(in) && elf_private(in)) {
      free(elf_private(in)->match_symbol_cache);
      elf_private(in)->match_symbol_cache = nullptr;
    }
  extsym_pass pass{false, true, false, &fl};
  if (ok) {
    output_local_globals(info, &pass, &globals);
    ok = !pass.failed;
  }
  if (ok && write_symbols && be->output_arch_local_syms)
    ok = be->output_arch_local_syms(out, info, &fl, elf_link_output_symstrtab);
  if (ok) {
    elf_private(out)->symbol_table_header.info = static_cast<uint32_t>(out->symbol_count);
    ok = output_local_dynamic_symbols(&fl);
  }
  if (ok) {
    pass = {false, false, pass.file_symbol_written, &fl};
    output_other_globals(info, &pass, globals);
    ok = !pass.failed;
  }
  if (ok && write_symbols && be->output_extra_syms)
    ok = be->output_extra_syms(out, info, &fl, elf_link_output_symstrtab);
  ok = ok && write_symbol_tables(&fl);
  if (ok && info->import_library_output && !elf_output_implib(out, info)) {
    _xol_error_handler(_("%pB: failed to generate import library"), info->import_library_output);
    ok = false;
  }
  ok = ok && adjust_output_relocations(out, info);
  if (ok && t->dynamic_sections_made) {
    uint64_t relative = 0;
    asection *sorted = nullptr;
    if (info->combine_dynamic_relocs && t->dynamic_owner)
      relative = elf_link_sort_relocs(out, info, &sorted);
    ok = fill_dynamic_values(out, info, relative, sorted);
  }
  if (ok && t->dynamic_owner && be->finish_dynamic_sections &&
      !be->finish_dynamic_sections(out, info))
    ok = false;
  if (ok && t->dynamic_owner) {
    report_text_relocations(info);
    ok = write_linker_sections(out, info);
  }
  if (ok && !info->flatten_groups) {
    if (!xol_link_relocatable(info))
      xol_assert("elflink", __LINE__);
    int failed = 0;
    for (asection *o = out->first_section; o; o = o->next) {
      resolve_group_signature(o);
      xol_elf_set_group_contents(out, o, &failed);
    }
    ok = !failed;
  }
  if (ok && t->stabs_state && static_cast<stab_link_state *>(t->stabs_state)->stabstr)
    ok = _xol_write_stab_strings(out, static_cast<stab_link_state *>(t->stabs_state));
  ok = ok && _xol_elf_write_section_eh_frame_hdr(out, info);
  if (ok && info->callback_table && info->callback_table->late_output_hook)
    info->callback_table->late_output_hook();
  elf_final_link_free(out, &fl);
  if (ok && attr_section) {
    unsigned char *contents = static_cast<unsigned char *>(xol_malloc(attr_section->size));
    if (!contents)
      return false;
    xol_elf_set_obj_attr_contents(out, contents, attr_section->size);
    ok = xol_set_section_contents(out, attr_section, contents, 0, attr_section->size);
    free(contents);
  }
  return ok;
}
