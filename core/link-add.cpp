// Adding symbols to a generic link: the symbols of an object, and the
// archive pass that pulls in the members whose symbols are needed (one
// symbol goes through the action table of link-add.h).
#include <cstdlib>
#include <cstring>

#include "link-add.h"

using link_add::common_power;
using link_add::is_common_sec;

extern "C" {

bool xol_generic_link_read_symbols(xol *d) {
  if (d->output_symbols)
    return true;
  long size = d->target->symtab_size(d);
  if (size < 0)
    return false;
  size_t bytes = size > static_cast<long>(sizeof(asymbol *)) ? static_cast<size_t>(size)
                                                              : sizeof(asymbol *);
  auto *syms = static_cast<asymbol **>(xol_alloc(d, bytes));
  if (!syms)
    return false;
  syms[0] = nullptr;
  long count = d->target->read_symtab(d, syms);
  if (count < 0)
    return false;
  d->output_symbols = syms;
  d->symbol_count = static_cast<uint32_t>(count);
  return true;
}

bool generic_link_check_archive_element(xol *member, xol_link_context *info,
                                        xol_link_entry *h, const char *name, bool *needed) {
  *needed = false;
  if (!xol_generic_link_read_symbols(member))
    return false;
  xol_link_hash_table *table = info->link_table;
  asymbol **syms = member->output_symbols;
  for (uint32_t i = 0; i < member->symbol_count; i++) {
    asymbol *p = syms[i];
    bool common = is_common_sec(p->section);
    if (!(p->flags & (SYF_GLOBAL | SYF_INDIRECT | SYF_WEAK)) && !common)
      continue;
    xol_link_entry *hh = xol_link_hash_lookup(table, p->name, false, false, true);
    if (!hh || (hh->kind != link_hash_undefined && hh->kind != link_hash_common))
      continue;
    if (!common || (hh->kind == link_hash_undefined && hh->u.undef.owner == nullptr)) {
      *needed = true;
      xol *sub = member;
      if (!info->callback_table->include_archive_member(info, member, p->name, &sub))
        return false;
      if (!sub)
        sub = member;
      // The ELF adders take only ELF link tables: an ELF member of a
      // generic link is added as the link editor adds ELF inputs to it.
      if (info->link_table->table_type == XOL_GENERIC_LINK_TABLE &&
          sub->target->file_flavour == xol_target_elf_flavour)
        return _xol_generic_link_add_symbols(sub, info);
      return sub->target->add_link_symbols(sub, info);
    }
    xol_vma size = p->value + p->section->vma;
    if (hh->kind == link_hash_undefined) {
      // The reference's descriptor shares the union with the common record.
      xol *owner = hh->u.undef.owner;
      auto *rec = static_cast<link_common_record *>(
          xol_hash_allocate(&table->table, sizeof(link_common_record)));
      if (!rec)
        return false;
      asection *s = xol_make_section_old_way(
          owner, xol_is_com_section(p->section) ? "COMMON" : p->section->name);
      if (!s)
        return false;
      s->flags |= SF_ALLOC;
      hh->kind = link_hash_common;
      hh->u.c.p = rec;
      hh->u.c.size = size;
      rec->alignment_power = common_power(size);
      rec->section = s;
    } else if (size > hh->u.c.size) {
      hh->u.c.size = size;
    }
  }
  return true;
}

bool _xol_generic_link_add_archive_symbols(
    xol *a, xol_link_context *info,
    bool (*check)(xol *, xol_link_context *, xol_link_entry *, const char *, bool *)) {
  if (!a->has_symbol_map) {
    xol_set_error(xol_error_no_error);
    if (!xol_openr_next_archived_file(a, nullptr))
      return xol_get_error() == xol_error_no_more_archived_files ||
             xol_get_error() == xol_error_no_error;
    _xol_error_handler(_("%pB: archive has no index; run ranlib to add one"), a);
    xol_set_error(xol_error_no_armap);
    return false;
  }
  archive_data *ad = xol_ardata(a);
  if (!ad || ad->symdef_count == 0)
    return true;
  uint64_t count = ad->symdef_count;
  auto *included = static_cast<unsigned char *>(xol_zmalloc(count));
  if (!included)
    return false;
  xol_link_hash_table *table = info->link_table;
  bool ok = true, loop;
  do {
    loop = false;
    xol_file_ptr last = -1;
    bool needed = false;
    xol *element = nullptr;
    for (uint64_t i = 0; i < count && ok; i++) {
      if (included[i])
        continue;
      armap_entry *arsym = &ad->symdefs[i];
      if (needed && arsym->file_offset == last) {
        included[i] = 1;
        continue;
      }
      if (!arsym->name) {
        ok = false;
        break;
      }
      xol_link_entry *h = xol_link_hash_lookup(table, arsym->name, false, false, true);
      if (!h && info->auto_import_mode && strncmp(arsym->name, "__imp_", 6) == 0)
        h = xol_link_hash_lookup(table, arsym->name + 6, false, false, true);
      if (!h)
        continue;
      if (h->kind != link_hash_undefined && h->kind != link_hash_common) {
        if (h->kind != link_hash_weak_undefined)
          included[i] = 1;
        continue;
      }
      if (arsym->file_offset != last || !element) {
        element = _xol_get_elt_at_filepos(a, arsym->file_offset);
        if (!element || !xol_check_format(element, xol_object)) {
          ok = false;
          break;
        }
        last = arsym->file_offset;
      }
      xol_link_entry *undefs_tail = table->undefs_tail;
      if (!check(element, info, h, arsym->name, &needed)) {
        ok = false;
        break;
      }
      if (needed) {
        for (uint64_t j = i + 1; j-- > 0 && ad->symdefs[j].file_offset == last;)
          included[j] = 1;
        if (table->undefs_tail != undefs_tail)
          loop = true;
      }
    }
  } while (ok && loop);
  free(included);
  return ok;
}

bool _xol_generic_link_add_symbols(xol *d, xol_link_context *info) {
  switch (d->format) {
    case xol_object:
      break;
    case xol_archive:
      return _xol_generic_link_add_archive_symbols(d, info, generic_link_check_archive_element);
    default:
      xol_set_error(xol_error_wrong_format);
      return false;
  }
  if (!xol_generic_link_read_symbols(d))
    return false;
  bool same_target = info->output_file && d->target == info->output_file->target &&
                     info->link_table->table_type == XOL_GENERIC_LINK_TABLE;
  asymbol **syms = d->output_symbols;
  uint32_t count = d->symbol_count;
  for (uint32_t i = 0; i < count; i++) {
    asymbol *p = syms[i];
    asection *sec = p->section;
    if (!sec)
      continue;
    if (!(p->flags & (SYF_GLOBAL | SYF_WEAK | SYF_INDIRECT | SYF_WARNING | SYF_CONSTRUCTOR)) &&
        !xol_is_und_section(sec) && !is_common_sec(sec) && !xol_is_ind_section(sec))
      continue;
    const char *name = p->name;
    const char *string = nullptr;
    if ((p->flags & SYF_INDIRECT) || xol_is_ind_section(sec)) {
      if (i + 1 < count) {
        string = syms[i + 1]->name;
        i++;
      } else {
        string = name;
      }
    } else if (p->flags & SYF_WARNING) {
      string = name;
      if (i + 1 < count) {
        name = syms[i + 1]->name;
        i++;
      }
    }
    if (!name || ((p->flags & SYF_INDIRECT) && !string)) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    xol_link_entry *h = nullptr;
    if (!_xol_generic_link_add_one_symbol(info, d, name, p->flags, sec, p->value, string,
                                          false, false, &h))
      return false;
    if ((p->flags & SYF_CONSTRUCTOR) && (!h || h->kind == link_hash_new))
      continue;
    if (same_target && h) {
      auto *g = reinterpret_cast<generic_link_entry *>(h);
      if (!g->sym ||
          (!xol_is_und_section(sec) && (!is_common_sec(sec) || xol_is_und_section(g->sym->section)))) {
        g->sym = p;
        if (is_common_sec(sec))
          p->flags |= SYF_OLD_COMMON;
      }
    }
    p->backend_data = h;
  }
  return true;
}

void _xol_generic_link_just_syms(asection *sec, xol_link_context *info) {
  sec->info_kind = SEC_INFO_JUST_SYMS;
  sec->out_section = xol_abs_section_ptr;
  sec->out_offset = sec->vma;
}

void _xol_generic_copy_link_hash_symbol_type(xol *d, xol_link_entry *dst, xol_link_entry *src) {}

}  // extern "C"
