// Sizing and the shared finishing of the x86 links: the marks made before
// the relocation scan, _TLS_MODULE_BASE_, the turning of the scan's GOT,
// PLT and dynamic-relocation counts into offsets and section sizes, and
// the GOT header, .dynamic values and PLT unwind data both instruction sets
// write.  Every slot and record counted here is one the relocation and
// finishing steps write: the two must agree exactly.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "elf-x86/elfxx-x86.h"
#include "elflink/elf-eh-frame.h"
#include "elflink/elf-link-private.h"

using x86_link::put;

namespace {

constexpr uint64_t kDfTextrel = 0x4, kDfBindNow = 0x8;
constexpr uint64_t kDtTlsdescPlt = 0x6ffffef6, kDtTlsdescGot = 0x6ffffef7;
constexpr uint64_t kNone = ~uint64_t(0);
constexpr uint32_t kUnwindTerminator = 4;

elf_link_entry *lookup(xol_link_context *info, const char *name) {
  return elf_follow_link(reinterpret_cast<elf_link_entry *>(
      xol_link_hash_lookup(info->link_table, name, false, false, false)));
}

// A symbol the link editor will define: it resolves locally.
void elf_x86_linker_defined(xol_link_context *info, const char *name) {
  elf_link_entry *h = lookup(info, name);
  if (!h)
    return;
  unsigned k = h->root.kind;
  if (k == link_hash_new || k == link_hash_undefined || k == link_hash_weak_undefined ||
      k == link_hash_common || (h->defined_dynamic && !h->defined_regular)) {
    elf_x86_entry(h)->refs_local_cache = 2;
    elf_x86_entry(h)->linker_defined = 1;
  }
}

// In a shared object the link editor's hidden symbols stay local.
void elf_x86_hide_linker_defined(xol_link_context *info, const char *name) {
  elf_link_entry *h = lookup(info, name);
  if (h && (elf_entry_visibility(h) == STV_INTERNAL || elf_entry_visibility(h) == STV_HIDDEN))
    _xol_elf_link_hash_hide_symbol(info, h, true);
}

// A section that is read-only in the output (or, before it is placed,
// by its own flags).
bool read_only(const asection *s) {
  const asection *o = s->out_section ? s->out_section : s;
  return (o->flags & SF_READONLY) != 0;
}

bool tls_vars_section(const elf_link_hash_table *e, const asection *s) {
  return e->os_flavour == I386_OS_VXWORKS && s->out_section &&
         strcmp(s->out_section->name, ".tls_vars") == 0;
}

asection *dynamic_reloc_section_of(asection *sec) {
  elf_section_link_data *lp = elf_section_link_part(sec);
  return lp ? lp->dynamic_reloc_section : nullptr;
}

void clear_plt(elf_link_entry *h) {
  elf_x86_entry(h)->plt_got_ref = -1;
  h->plt_slot = -1;
  h->needs_plt_entry = 0;
}

bool record_dynamic(xol_link_context *info, elf_link_entry *h, bool rz) {
  if (h->dynamic_symbol_index == -1 && !h->made_local && !rz)
    return xol_elf_link_record_dynamic_symbol(info, h);
  return true;
}

// Drops the nodes for which KEEP is false.
template <typename F> void filter(dyn_relocs **head, F keep) {
  for (dyn_relocs **pp = head; *pp;) {
    if (keep(*pp))
      pp = &(*pp)->next;
    else
      *pp = (*pp)->next;
  }
}

struct local_state {
  xol_link_context *info;
  bool ok;
};

int allocate_local(void **slot, void *data) {
  local_state *st = static_cast<local_state *>(data);
  if (!elf_x86_allocate_local_dynreloc(slot, st->info)) {
    st->ok = false;
    return 0;
  }
  return 1;
}

// The sizing of every entry, in the walk's order.  Each entry is sized a
// few entries after the walk hands it over, so that its dynamic relocations
// (nodes scattered over the scan's memory, and the sections they name) are
// fetched meanwhile: the node first, then its section's record, then that
// record's link data.
struct entry_sizing {
  static constexpr size_t kDepth = 16;
  xol_link_context *info;
  bool ok = true;
  // The first entry left with a dynamic relocation in a read-only section.
  elf_link_entry *textrel = nullptr;
  size_t count = 0;
  elf_link_entry *held[kDepth];

  explicit entry_sizing(xol_link_context *i) : info(i) {}

  static dyn_relocs *first_node(const elf_link_entry *h) { return h->dyn_reloc_list; }

  bool size(elf_link_entry *h) {
    if (!elf_x86_allocate_dynrelocs(h, info)) {
      ok = false;
      return false;
    }
    if (!textrel && h->root.kind != link_hash_indirect && _xol_elf_readonly_dynrelocs(h))
      textrel = h;
    return true;
  }

  bool take(elf_link_entry *h) {
    // The x86 fields end the entry, on a line the walk may not have fetched.
    __builtin_prefetch(&elf_x86_entry(h)->tlsdesc_got_offset);
    if (dyn_relocs *p = first_node(h))
      __builtin_prefetch(p);
    if (count >= kDepth / 4)
      if (dyn_relocs *p = first_node(held[(count - kDepth / 4) % kDepth])) {
        const char *sec = reinterpret_cast<const char *>(p->sec);
        __builtin_prefetch(sec + offsetof(asection, out_section));
        __builtin_prefetch(sec + offsetof(asection, backend_data));
      }
    if (count >= kDepth / 2)
      if (dyn_relocs *p = first_node(held[(count - kDepth / 2) % kDepth]))
        if (elf_private_section_data *esd = elf_section_private(p->sec))
          __builtin_prefetch(&esd->link_part);
    if (count >= 3 * kDepth / 4)
      if (dyn_relocs *p = first_node(held[(count - 3 * kDepth / 4) % kDepth]))
        if (elf_section_link_data *lp = elf_section_link_part(p->sec))
          __builtin_prefetch(&lp->dynamic_reloc_section);
    elf_link_entry *&slot = held[count % kDepth];
    if (count >= kDepth && !size(slot))
      return false;
    slot = h;
    count++;
    return true;
  }

  // Sizes the entries still held once the walk is over.
  bool finish() {
    for (size_t k = count > kDepth ? count - kDepth : 0; k < count; k++)
      if (!size(held[k % kDepth]))
        return false;
    return true;
  }
};

// Sizes the GOT slots of the local symbols of IN.
void size_local_got(elf_x86_link_hash_table *t, xol_link_context *info, xol *in) {
  elf_link_hash_table *e = &t->elf;
  uint64_t *local_got = elf_private(in)->local_symbol_data;
  if (!local_got)
    return;
  x86_link::input_symbols is = x86_link::symbols_of(in);
  uint8_t *kinds = elf_x86_tdata(in)->local_got_kinds;
  uint64_t *desc = elf_x86_tdata(in)->local_tlsdesc_got;
  asection *got = e->got_section, *gotplt = e->gotplt_section;
  asection *relgot = e->relgot_section, *relplt = e->relplt_section;
  const bool pic = xol_link_pic(info);
  const uint32_t slot = t->got_slot_size, rsize = t->reloc_size;
  for (uint64_t i = 0; i < is.nlocal; i++) {
    desc[i] = kNone;
    if (static_cast<int64_t>(local_got[i]) <= 0) {
      local_got[i] = kNone;
      continue;
    }
    uint8_t k = kinds[i];
    if (gotk_is_gdesc(k) && gotplt) {
      desc[i] = gotplt->size - uint64_t(slot) * (relplt ? relplt->reloc_count : 0);
      gotplt->size += 2 * slot;
      local_got[i] = uint64_t(-2);
    }
    if (k != GOTK_TLS_GDESC && got) {
      local_got[i] = got->size;
      got->size += slot;
      if (gotk_is_gd(k) || k == GOTK_TLS_IE_BOTH)
        got->size += slot;
    }
    if ((pic && k != GOTK_ABS) || gotk_is_gd(k) || gotk_is_gdesc(k) || gotk_is_ie(k)) {
      if (k == GOTK_TLS_IE_BOTH)
        relgot->size += 2 * rsize;
      else if (gotk_is_gd(k) || !gotk_is_gdesc(k))
        relgot->size += rsize;
      if (gotk_is_gdesc(k)) {
        relplt->size += rsize;
        if (x86_is_x86_64_kind(t))
          e->tlsdesc_plt_offset = kNone;
      }
    }
  }
}

// Grows the dynamic relocation sections by the local dynamic relocations
// listed with S.
void size_section_dynrelocs(elf_x86_link_hash_table *t, xol_link_context *info, asection *s) {
  elf_link_hash_table *e = &t->elf;
  elf_section_link_data *lp = elf_section_link_part(s);
  for (dyn_relocs *p = lp ? static_cast<dyn_relocs *>(lp->backend_dynamic_relocs) : nullptr; p;
       p = p->next) {
    if (x86_discarded(p->sec) || tls_vars_section(e, p->sec) || p->count == 0)
      continue;
    asection *srel = dynamic_reloc_section_of(p->sec);
    if (!srel) {
      xol_assert(__FILE__, __LINE__);
      continue;
    }
    srel->size += p->count * t->reloc_size;
    if (read_only(p->sec) && !(info->dt_flags_value & kDfTextrel)) {
      info->dt_flags_value |= kDfTextrel;
      if (info->text_reloc_report != 0 && info->callback_table &&
          info->callback_table->einfo)
        info->callback_table->einfo(
            _("%P: %pB: warning: relocation in read-only section `%pA'\n"), p->sec->owner,
            p->sec);
    }
  }
}

// The same for every section of IN.
void size_local_dynrelocs(elf_x86_link_hash_table *t, xol_link_context *info, xol *in) {
  if (!elf_x86_tdata(in)->local_dynrelocs)
    return;
  for (asection *s = in->first_section; s; s = s->next)
    size_section_dynrelocs(t, info, s);
}

// The same for the sections whose lists the scan started, when no warning
// names the first read-only section in the inputs' order: the sizes and
// the flag do not depend on the order.  False when the scan lost count.
bool size_listed_dynrelocs(elf_x86_link_hash_table *t, xol_link_context *info) {
  if (t->local_dynreloc_owners_lost || info->text_reloc_report != 0)
    return false;
  const uint64_t n = t->local_dynreloc_owner_count;
  asection *const *owners = t->local_dynreloc_owners;
  constexpr uint64_t ahead = 8;
  for (uint64_t i = 0; i < n; i++) {
    if (i + ahead < n)
      __builtin_prefetch(
          reinterpret_cast<const char *>(owners[i + ahead]) + offsetof(asection, backend_data));
    if (i + ahead / 2 < n)
      if (elf_private_section_data *esd = elf_section_private(owners[i + ahead / 2]))
        __builtin_prefetch(&esd->link_part);
    asection *s = owners[i];
    xol *in = s->owner;
    if (!in || !x86_input_of_kind(in, t->elf.target_kind_id) || elf_is_dynamic_input(in) ||
        !elf_x86_tdata(in)->local_dynrelocs)
      continue;
    size_section_dynrelocs(t, info, s);
  }
  return true;
}

// Writes the unwind data of PLT into its unwind section U from TEMPLATE,
// with the placed addresses, through the .eh_frame editor when it edits U.
bool write_plt_unwind(xol *out, xol_link_context *info, asection *plt, asection *u,
                      const uint8_t *templ, uint32_t size) {
  if (!u || !u->contents || u->size == 0 || !templ || size < 40)
    return true;
  // The editor reads the entries at their input offsets and writes them
  // closed up: it gets the section as it came.
  uint8_t buf[64 + kUnwindTerminator] = {};
  uint64_t raw = u->raw_size ? u->raw_size : u->size;
  if (size + kUnwindTerminator > sizeof buf || raw != size + kUnwindTerminator || u->size > raw)
    return true;
  memcpy(buf, templ, size);
  put(buf + 36, 4, plt ? plt->size : 0);
  if (plt && plt->size && !(plt->flags & SF_EXCLUDE) && plt->out_section && u->out_section)
    put(buf + 32, 4, x86_out_addr(plt) - (x86_out_addr(u) + 32));
  if (u->info_kind == SEC_INFO_EH_FRAME && !_xol_elf_write_section_eh_frame(out, info, u, buf))
    return false;
  memcpy(u->contents, buf, u->size);
  return true;
}

}  // namespace

extern "C" {

/* ------------------------------------------------------------------ */
/* Before the scan.                                                     */

bool _xol_x86_elf_link_check_relocs(xol *input, xol_link_context *info) {
  elf_x86_link_hash_table *t = x86_link_table(info);
  if (!xol_link_relocatable(info) && t) {
    // The TLS resolver, also through its versioned forms.
    xol_link_entry *h =
        xol_link_hash_lookup(info->link_table, t->tls_get_addr_name, false, false, false);
    for (; h; h = (h->kind == link_hash_indirect || h->kind == link_hash_warning) ? h->u.i.link
                                                                                  : nullptr)
      elf_x86_entry(reinterpret_cast<elf_link_entry *>(h))->is_tls_get_addr = 1;
    elf_x86_linker_defined(info, "__ehdr_start");
    for (const char *name : {"__bss_start", "_end", "_edata"}) {
      if (xol_link_executable(info))
        elf_x86_linker_defined(info, name);
      else
        elf_x86_hide_linker_defined(info, name);
    }
  }
  // The local symbols of INPUT are read once for all its sections.
  if (t)
    t->scan_input = input;
  bool ok = _xol_elf_link_check_relocs(input, info);
  if (t)
    t->scan_input = t->scan_locals_of = nullptr;
  return ok;
}

bool _xol_x86_elf_always_size_sections(xol *out, xol_link_context *info) {
  asection *tls = elf_link_table(info)->tls_section;
  if (!tls)
    return true;
  elf_link_entry *h = reinterpret_cast<elf_link_entry *>(
      xol_link_hash_lookup(info->link_table, "_TLS_MODULE_BASE_", false, false, false));
  if (!h || h->elf_type != STT_TLS)
    return true;
  elf_x86_link_hash_table *t = x86_link_table(info);
  if (!t)
    return false;
  const elf_backend_table *be = elf_backend(out);
  xol_link_entry *bh = &h->root;
  if (!_xol_generic_link_add_one_symbol(info, out, "_TLS_MODULE_BASE_", SYF_LOCAL, tls, 0,
                                        nullptr, false, elf_backend_flag(be, EBF_GATHER_CTORS),
                                        &bh))
    return false;
  h = reinterpret_cast<elf_link_entry *>(bh);
  t->tls_module_base_entry = h;
  h->root.linker_defined = 1;
  h->defined_regular = 1;
  h->elf_other = static_cast<uint8_t>((h->elf_other & ~3u) | STV_HIDDEN);
  if (be->hide_symbol)
    be->hide_symbol(info, h, true);
  else
    _xol_elf_link_hash_hide_symbol(info, h, true);
  return true;
}

/* ------------------------------------------------------------------ */
/* Sizing.                                                              */

bool elf_x86_allocate_dynrelocs(elf_link_entry *h, xol_link_context *info) {
  if (h->root.kind == link_hash_indirect || h->root.kind == link_hash_warning)
    return true;
  elf_x86_link_hash_table *t = x86_link_table(info);
  if (!t)
    return false;
  elf_link_hash_table *e = &t->elf;
  elf_x86_link_entry *eh = elf_x86_entry(h);
  const x86_active_plt_layout &layout = t->plt_layout;
  const uint32_t slot = t->got_slot_size, rsize = t->reloc_size;
  const bool pic = xol_link_pic(info);
  const bool weak_undef = h->root.kind == link_hash_weak_undefined;
  const bool rz = weak_undef && x86_link::resolves_to_zero(info, h);
  asection *plt = e->plt_section, *gotplt = e->gotplt_section, *relplt = e->relplt_section;
  asection *got = e->got_section, *relgot = e->relgot_section;
  asection *second = t->second_plt_sec;
  uint32_t non_lazy_size = t->non_lazy_layout ? t->non_lazy_layout->entry_size : 0;

  // Indirect functions defined here.
  if (h->elf_type == STT_GNU_IFUNC && h->defined_regular) {
    const int64_t got_refs = h->got_slot;
    if (!_xol_elf_allocate_ifunc_dyn_relocs(info, h, &h->dyn_reloc_list, layout.entry_size,
                                            layout.plt0_present * layout.entry_size, slot, true))
      return false;
    // A position-independent executable's own function called through
    // the PLT: its GOT slot holds the PLT entry that code takes as the
    // function's address, so that all its references agree.
    if (pic && xol_link_executable(info) && got_refs > 0 && h->got_slot == -1 &&
        h->plt_slot != -1 && (h->dynamic_symbol_index == -1 || h->made_local) &&
        e->got_section && e->relgot_section) {
      h->got_slot = static_cast<int64_t>(e->got_section->size);
      e->got_section->size += slot;
      e->relgot_section->size += t->reloc_size;
    }
    if (h->plt_slot != -1 && second) {
      eh->second_plt_ref = second->size;
      second->size += non_lazy_size;
    }
    return true;
  }

  // PLT entries.
  if (e->dynamic_sections_made && (h->plt_slot > 0 || eh->plt_got_ref > 0)) {
    if (weak_undef && !record_dynamic(info, h, rz))
      return false;
    if (pic || (!h->made_local && h->dynamic_symbol_index != -1)) {
      if (plt->size == 0)
        plt->size = uint64_t(layout.plt0_present) * layout.entry_size;
      bool use_plt_got = eh->plt_got_ref > 0;
      if (use_plt_got) {
        eh->plt_got_ref = static_cast<int64_t>(t->plt_got_sec->size);
      } else {
        h->plt_slot = static_cast<int64_t>(plt->size);
        if (second)
          eh->second_plt_ref = second->size;
      }
      // The PLT entry stands for the function where code takes its
      // address PC-relatively and no regular object defines it.
      bool canonical = t->plt_pc_relative ? !xol_link_shared(info)
                                          : xol_link_executable(info) && !pic;
      if (!h->defined_regular && canonical && elf_entry_is_defined(h)) {
        if (use_plt_got) {
          h->root.u.def.section = t->plt_got_sec;
          h->root.u.def.value = static_cast<uint64_t>(eh->plt_got_ref);
        } else if (second) {
          h->root.u.def.section = second;
          h->root.u.def.value = eh->second_plt_ref;
        } else {
          h->root.u.def.section = plt;
          h->root.u.def.value = static_cast<uint64_t>(h->plt_slot);
        }
      }
      if (use_plt_got) {
        t->plt_got_sec->size += non_lazy_size;
      } else {
        plt->size += layout.entry_size;
        if (second)
          second->size += non_lazy_size;
        gotplt->size += slot;
        if (!rz) {
          relplt->size += rsize;
          relplt->reloc_count++;
        }
      }
      if (e->os_flavour == I386_OS_VXWORKS && !pic && t->vxworks_plt_relocs_sec) {
        t->vxworks_plt_relocs_sec->size += 2 * rsize;
        if (h->plt_slot == static_cast<int64_t>(layout.entry_size))
          t->vxworks_plt_relocs_sec->size += 2 * rsize;
      }
    } else {
      clear_plt(h);
    }
  } else {
    clear_plt(h);
  }

  // GOT slots.
  eh->tlsdesc_got_offset = kNone;
  if (h->got_slot <= 0) {
    h->got_slot = -1;
  } else if (xol_link_executable(info) && h->dynamic_symbol_index == -1 &&
             gotk_is_ie(eh->got_kind)) {
    h->got_slot = -1;   // the initial-exec access becomes local exec
  } else {
    if (weak_undef && !record_dynamic(info, h, rz))
      return false;
    uint8_t k = eh->got_kind;
    if (gotk_is_gdesc(k)) {
      eh->tlsdesc_got_offset = gotplt->size - uint64_t(slot) * relplt->reloc_count;
      gotplt->size += 2 * slot;
      h->got_slot = -2;
    }
    if (k != GOTK_TLS_GDESC) {
      h->got_slot = static_cast<int64_t>(got->size);
      got->size += slot;
      if (gotk_is_gd(k) || k == GOTK_TLS_IE_BOTH)
        got->size += slot;
    }
    bool dyn = h->dynamic_symbol_index != -1;
    if (k == GOTK_TLS_IE_BOTH)
      relgot->size += 2 * rsize;
    else if ((gotk_is_gd(k) && !dyn) || gotk_is_ie(k))
      relgot->size += rsize;
    else if (gotk_is_gd(k))
      relgot->size += 2 * rsize;
    else if (k != GOTK_TLS_GDESC &&
             ((elf_entry_visibility(h) == STV_DEFAULT && !rz) || !weak_undef) &&
             ((pic && !(!dyn && x86_absolute_definition(h))) ||
              (e->dynamic_sections_made && !h->made_local && dyn)))
      relgot->size += rsize;
    if (gotk_is_gdesc(k)) {
      relplt->size += rsize;
      if (x86_is_x86_64_kind(t))
        e->tlsdesc_plt_offset = kNone;
    }
  }

  // Dynamic relocations of direct references.
  if (!h->dyn_reloc_list)
    return true;
  if (pic) {
    if (_xol_elf_symbol_refs_local_p(h, info, true))
      filter(&h->dyn_reloc_list, [](dyn_relocs *p) {
        p->count -= p->pc_count;
        p->pc_count = 0;
        return p->count != 0;
      });
    if (e->os_flavour == I386_OS_VXWORKS)
      filter(&h->dyn_reloc_list, [e](dyn_relocs *p) { return !tls_vars_section(e, p->sec); });
    if (weak_undef) {
      if (elf_entry_visibility(h) != STV_DEFAULT || rz) {
        if (!x86_is_x86_64_kind(t) && h->non_got_reference) {
          filter(&h->dyn_reloc_list, [](dyn_relocs *p) {
            p->count = p->pc_count;
            return p->pc_count != 0;
          });
          if (h->dyn_reloc_list && h->dynamic_symbol_index == -1 && !h->made_local &&
              !xol_elf_link_record_dynamic_symbol(info, h))
            return false;
        } else {
          h->dyn_reloc_list = nullptr;
        }
      } else if (!record_dynamic(info, h, false)) {
        return false;
      }
    } else if (xol_link_executable(info) && (h->needs_copy_reloc || eh->wants_copy) &&
               h->defined_dynamic && !h->defined_regular) {
      filter(&h->dyn_reloc_list, [](dyn_relocs *p) { return p->pc_count == 0; });
    }
  } else {
    bool keep = (!h->non_got_reference || (weak_undef && !rz)) &&
                ((h->defined_dynamic && !h->defined_regular) ||
                 (e->dynamic_sections_made &&
                  (h->root.kind == link_hash_undefined || weak_undef)));
    if (keep && weak_undef && !record_dynamic(info, h, rz))
      return false;
    if (!keep || h->dynamic_symbol_index == -1)
      h->dyn_reloc_list = nullptr;
  }
  for (dyn_relocs *p = h->dyn_reloc_list; p; p = p->next) {
    asection *srel = dynamic_reloc_section_of(p->sec);
    if (!srel) {
      xol_assert(__FILE__, __LINE__);
      continue;
    }
    srel->size += p->count * rsize;
  }
  return true;
}

bool elf_x86_allocate_local_dynreloc(void **slot, xol_link_context *info) {
  elf_link_entry *h = static_cast<elf_link_entry *>(*slot);
  if (h->elf_type != STT_GNU_IFUNC || !elf_entry_is_defined(h) || !h->defined_regular ||
      !h->referenced_regular || !h->made_local)
    XOL_FAIL();
  return elf_x86_allocate_dynrelocs(h, info);
}

bool _xol_x86_elf_size_dynamic_sections(xol *out, xol_link_context *info) {
  elf_x86_link_hash_table *t = x86_link_table(info);
  if (!t)
    return false;
  // The scan is over.
  free(t->scan_contents);
  t->scan_contents = nullptr;
  t->scan_contents_room = 0;
  elf_link_hash_table *e = &t->elf;
  xol *dynobj = e->dynamic_owner;
  if (!dynobj)
    XOL_FAIL();
  const uint32_t slot = t->got_slot_size, rsize = t->reloc_size;
  const elf_backend_table *be = elf_backend(out);

  // Local symbols: their dynamic relocations and GOT slots.
  const bool listed = size_listed_dynrelocs(t, info);
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!x86_input_of_kind(in, e->target_kind_id) || elf_is_dynamic_input(in))
      continue;
    if (!listed)
      size_local_dynrelocs(t, info, in);
    size_local_got(t, info, in);
  }

  // The pair of the local-dynamic TLS model.
  if (t->tls_ld_got > 0 && e->got_section) {
    t->tls_ld_got = static_cast<int64_t>(e->got_section->size);
    e->got_section->size += 2 * slot;
    e->relgot_section->size += rsize;
  } else {
    t->tls_ld_got = -1;
  }

  // The symbols, then the local indirect functions.
  entry_sizing es{info};
  xol_link_hash_traverse(
      &e->root,
      [](xol_link_entry *entry, void *data) {
        return static_cast<entry_sizing *>(data)->take(reinterpret_cast<elf_link_entry *>(entry));
      },
      &es);
  if (!es.ok || !es.finish())
    return false;
  local_state ls{info, true};
  htab_traverse(t->local_ifuncs, allocate_local, &ls);
  if (!ls.ok)
    return false;

  asection *relplt = e->relplt_section;
  if (relplt) {
    t->next_tlsdesc_slot = relplt->reloc_count;
    t->jump_table_size = uint64_t(relplt->reloc_count) * slot;
    t->next_irelative = static_cast<uint32_t>(relplt->reloc_count - 1);
  } else if (e->reliplt_section) {
    t->next_irelative = static_cast<uint32_t>(e->reliplt_section->reloc_count - 1);
  }

  // The TLS-descriptor PLT entry and its GOT slot (x86-64).
  if (e->tlsdesc_plt_offset != 0) {
    if (info->dt_flags_value & kDfBindNow) {
      e->tlsdesc_plt_offset = 0;
    } else {
      e->tlsdesc_got_offset = e->got_section->size;
      e->got_section->size += slot;
      if (e->plt_section->size == 0)
        e->plt_section->size += t->plt_layout.entry_size;
      e->tlsdesc_plt_offset = e->plt_section->size;
      e->plt_section->size += t->plt_layout.entry_size;
    }
  }

  // A .got.plt that nothing uses goes, and _GLOBAL_OFFSET_TABLE_ with it.
  auto empty = [](const asection *s) { return !s || s->size == 0; };
  asection *gotplt = e->gotplt_section;
  if ((!e->got_symbol || !t->got_base_referenced) && gotplt &&
      gotplt->size == be->got_reserved_bytes && empty(e->plt_section) &&
      empty(e->got_section) && empty(e->iplt_section) && empty(e->igotplt_section)) {
    gotplt->size = 0;
    if (e->os_flavour != X86_OS_SOLARIS && e->got_symbol) {
      elf_link_entry *g = e->got_symbol;
      xol *owner = g->root.u.def.section ? g->root.u.def.section->owner : nullptr;
      g->root.kind = link_hash_undefined;
      g->root.u.undef.owner = owner;
      g->root.linker_defined = 0;
      g->referenced_regular = 0;
      g->defined_regular = 0;
    }
  }

  // The PLT unwind sections.
  auto live = [](const asection *s) {
    return s && s->size != 0 && !(s->out_section && xol_is_abs_section(s->out_section));
  };
  // Each also has room for the terminator of the output's .eh_frame, which
  // the .eh_frame editor moves to the last of the sections.
  if (_xol_elf_eh_frame_present(info)) {
    if (t->plt_unwind_sec && live(e->plt_section))
      t->plt_unwind_sec->size = t->plt_layout.unwind_size + kUnwindTerminator;
    if (t->non_lazy_layout) {
      if (t->plt_got_unwind_sec && live(t->plt_got_sec))
        t->plt_got_unwind_sec->size = t->non_lazy_layout->unwind_size + kUnwindTerminator;
      if (t->second_plt_unwind_sec && live(t->second_plt_sec))
        t->second_plt_unwind_sec->size = t->non_lazy_layout->unwind_size + kUnwindTerminator;
    }
  }

  // Empty linker sections are left out; kept ones get zeroed contents,
  // so that an unused relocation slot reads as a none relocation.
  bool relocs = false;
  for (asection *s = dynobj->first_section; s; s = s->next) {
    if (!(s->flags & SF_LINKER_CREATED))
      continue;
    bool strip = s->size == 0;
    if (s == e->plt_section || s == e->got_section) {
      if (e->plt_symbol)
        strip = false;
    } else if (s == e->gotplt_section || s == e->iplt_section || s == e->igotplt_section ||
               s == t->second_plt_sec || s == t->plt_got_sec || s == t->plt_unwind_sec ||
               s == t->plt_got_unwind_sec || s == t->second_plt_unwind_sec ||
               s == e->dynbss_section || s == e->dynrelro_section) {
    } else if (t->reloc_section_test(s->name)) {
      if (s->size != 0 && s != relplt && s != t->vxworks_plt_relocs_sec)
        relocs = true;
      if (s != relplt)
        s->reloc_count = 0;
    } else {
      continue;
    }
    if (strip) {
      s->flags |= SF_EXCLUDE;
      continue;
    }
    s->flags &= ~SF_EXCLUDE;
    if (!(s->flags & SF_HAS_CONTENTS) || s->size == 0)
      continue;
    if (s == e->iplt_section)
      s->align_power = t->plt_layout.iplt_align_log2;
    s->contents = static_cast<unsigned char *>(xol_zalloc(dynobj, s->size));
    if (!s->contents)
      return false;
    s->flags |= SF_IN_MEMORY;
  }

  // The unwind data, with the size of the section it covers.
  struct unwind {
    asection *u, *plt;
    const uint8_t *templ;
  } unwinds[] = {
      {t->plt_unwind_sec, e->plt_section, t->plt_layout.unwind_template},
      {t->plt_got_unwind_sec, t->plt_got_sec,
       t->non_lazy_layout ? t->non_lazy_layout->unwind_template : nullptr},
      {t->second_plt_unwind_sec, t->second_plt_sec,
       t->non_lazy_layout ? t->non_lazy_layout->unwind_template : nullptr}};
  for (const unwind &w : unwinds) {
    if (!w.u || !w.u->contents || !w.templ || !w.plt)
      continue;
    memcpy(w.u->contents, w.templ, w.u->size - kUnwindTerminator);
    put(w.u->contents + 36, 4, w.plt->size);
    // The .eh_frame editor takes the linker's unwind data as an input's.
    if (!elflink::add_linker_eh_frame(out, info, w.u))
      return false;
  }

  // The tags the loader reads for the PLT even when .plt is empty.
  e->pltgot_tag_required = gotplt && gotplt->size != 0;
  e->jmprel_tags_required = relplt && relplt->size != 0;
  if (!e->dynamic_sections_made)
    return true;
  // The DT_TEXTREL step asks which entry comes first with a dynamic
  // relocation in a read-only section: the walk above has seen them all.
  elf_link_private *pv = elflink::private_of(e);
  pv->textrel_entry_known = true;
  pv->textrel_entry = es.textrel;
  return _xol_elf_maybe_vxworks_add_dynamic_tags(out, info, relocs);
}

/* ------------------------------------------------------------------ */
/* Finishing.                                                           */

elf_x86_link_hash_table *_xol_x86_elf_finish_dynamic_sections(xol *out,
                                                              xol_link_context *info) {
  elf_x86_link_hash_table *t = x86_link_table(info);
  if (!t)
    return nullptr;
  elf_link_hash_table *e = &t->elf;
  const uint32_t slot = t->got_slot_size;
  xol *dynobj = e->dynamic_owner;
  asection *sdyn = dynobj ? xol_get_linker_section(dynobj, ".dynamic") : nullptr;
  asection *gotplt = e->gotplt_section;
  if (gotplt && gotplt->size) {
    if (x86_discarded(gotplt)) {
      _xol_error_handler(_("discarded output section: `%pA'"), gotplt);
      xol_set_error(xol_error_bad_value);
      return nullptr;
    }
    if (gotplt->out_section && elf_section_private(gotplt->out_section))
      elf_section_private(gotplt->out_section)->header.entsize = slot;
    // GOT[0] is the address of .dynamic; GOT[1] and GOT[2] the loader's.
    if (gotplt->contents && gotplt->size >= 3 * slot) {
      put(gotplt->contents, slot, sdyn ? x86_out_addr(sdyn) : 0);
      memset(gotplt->contents + slot, 0, 2 * slot);
    }
  }
  if (!e->dynamic_sections_made)
    return t;
  if (!sdyn || !e->got_section)
    XOL_FAIL();

  const elf_class_size_info *si = elf_class_sizes(out);
  asection *relplt = e->relplt_section;
  for (uint64_t at = 0; sdyn->contents && at + si->dyn_entry_size <= sdyn->size;
       at += si->dyn_entry_size) {
    elf_host_dyn dyn;
    si->swap_dyn_in(out, sdyn->contents + at, &dyn);
    switch (dyn.tag) {
      case DT_PLTGOT:
        dyn.value = x86_out_addr(gotplt);
        break;
      case DT_JMPREL:
        dyn.value = relplt && relplt->out_section ? relplt->out_section->vma : 0;
        break;
      case DT_PLTRELSZ:
        dyn.value = relplt && relplt->out_section ? relplt->out_section->size : 0;
        break;
      case kDtTlsdescPlt:
        dyn.value = x86_out_addr(e->plt_section) + e->tlsdesc_plt_offset;
        break;
      case kDtTlsdescGot:
        dyn.value = x86_out_addr(e->got_section) + e->tlsdesc_got_offset;
        break;
      default:
        if (e->os_flavour == I386_OS_VXWORKS && elf_vxworks_finish_dynamic_entry(out, &dyn))
          break;
        continue;
    }
    si->swap_dyn_out(out, &dyn, sdyn->contents + at);
  }

  uint32_t non_lazy_size = t->non_lazy_layout ? t->non_lazy_layout->entry_size : 0;
  for (asection *s : {t->plt_got_sec, t->second_plt_sec})
    if (s && s->size && s->out_section && elf_section_private(s->out_section))
      elf_section_private(s->out_section)->header.entsize = non_lazy_size;

  const uint8_t *non_lazy_unwind =
      t->non_lazy_layout ? t->non_lazy_layout->unwind_template : nullptr;
  uint32_t non_lazy_unwind_size = t->non_lazy_layout ? t->non_lazy_layout->unwind_size : 0;
  if (!write_plt_unwind(out, info, e->plt_section, t->plt_unwind_sec,
                        t->plt_layout.unwind_template, t->plt_layout.unwind_size) ||
      !write_plt_unwind(out, info, t->plt_got_sec, t->plt_got_unwind_sec, non_lazy_unwind,
                        non_lazy_unwind_size) ||
      !write_plt_unwind(out, info, t->second_plt_sec, t->second_plt_unwind_sec,
                        non_lazy_unwind, non_lazy_unwind_size))
    return nullptr;

  if (e->got_section->size && e->got_section->out_section &&
      elf_section_private(e->got_section->out_section))
    elf_section_private(e->got_section->out_section)->header.entsize = slot;
  return t;
}

}  // extern "C"

