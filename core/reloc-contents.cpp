// Section contents with their relocations applied: the generic operation a
// link runs for each copied input section, and the simple reader that wraps
// one relocatable object in a throw-away link for the debugging readers.
#include <cstdlib>
#include <cstring>

#include <vector>

#include "libxol.h"

namespace {

bool discarded(const asection *s) {
  return s && !xol_is_abs_section(s) && s->out_section && xol_is_abs_section(s->out_section) &&
         s->info_kind != SEC_INFO_MERGE && s->info_kind != SEC_INFO_JUST_SYMS;
}

// The throw-away link's callbacks: every slot is filled, so nothing the
// adder or the relocator calls can be a null pointer.
bool quiet_include(xol_link_context *, xol *, const char *, xol **) { return false; }
void simple_dummy_multiple_definition(xol_link_context *, xol_link_entry *, xol *, asection *,
                                      xol_vma) {}
void quiet_common(xol_link_context *, xol_link_entry *, xol *, int, xol_vma) {}
void quiet_set(xol_link_context *, xol_link_entry *, xol_reloc_code, xol *, asection *,
               xol_vma) {}
void quiet_constructor(xol_link_context *, bool, const char *, xol *, asection *, xol_vma) {}
void simple_dummy_warning(xol_link_context *, const char *, const char *, xol *, asection *,
                          xol_vma) {}
void simple_dummy_undefined_symbol(xol_link_context *, const char *, xol *, asection *, xol_vma,
                                   bool) {}
void simple_dummy_reloc_overflow(xol_link_context *, xol_link_entry *, const char *, const char *,
                                 xol_vma, xol *, asection *, xol_vma) {}
void simple_dummy_reloc_dangerous(xol_link_context *, const char *, xol *, asection *, xol_vma) {}
void simple_dummy_unattached_reloc(xol_link_context *, const char *, xol *, asection *, xol_vma) {}
bool quiet_notice(xol_link_context *, xol_link_entry *, xol_link_entry *, xol *, asection *,
                  xol_vma, uint32_t) {
  return true;
}
void simple_dummy_einfo(const char *, ...) {}
void quiet_print(const char *, ...) {}

const xol_linker_callbacks quiet_callbacks = {
    quiet_include,
    simple_dummy_multiple_definition,
    quiet_common,
    quiet_set,
    quiet_constructor,
    simple_dummy_warning,
    simple_dummy_undefined_symbol,
    simple_dummy_reloc_overflow,
    simple_dummy_reloc_dangerous,
    simple_dummy_unattached_reloc,
    quiet_notice,
    simple_dummy_einfo,
    quiet_print,
    quiet_print,
    nullptr,
    nullptr,
    nullptr,
};

struct SavedOutput {
  asection *section;
  xol_vma offset;
};

// Records every section's output section and offset by section index, then
// points debugging sections and sections without an output at themselves.
void simple_save_output_info(xol *d, std::vector<SavedOutput> &saved) {
  saved.assign(d->section_count + 1, SavedOutput{});
  for (asection *s = d->first_section; s; s = s->next) {
    if (s->index < saved.size())
      saved[s->index] = {s->out_section, s->out_offset};
    if ((s->flags & SF_DEBUGGING) || !s->out_section) {
      s->out_section = s;
      s->out_offset = 0;
    }
  }
}

// Puts back what simple_save_output_info recorded; sections whose index is
// past the saved count are left alone.
void simple_restore_output_info(xol *d, const std::vector<SavedOutput> &saved) {
  for (asection *s = d->first_section; s; s = s->next)
    if (s->index < saved.size()) {
      s->out_section = saved[s->index].section;
      s->out_offset = saved[s->index].offset;
    }
}

}  // namespace

extern "C" {

unsigned char *xol_get_relocated_section_contents(xol *out, xol_link_context *info,
                                                  xol_link_order *order, unsigned char *data,
                                                  bool relocatable, asymbol **symbols) {
  const xol_target *t = out->target;
  if (order->kind == link_order_section_copy && order->u.section && order->u.section->owner)
    t = order->u.section->owner->target;
  return t->relocated_contents(out, info, order, data, relocatable, symbols);
}

unsigned char *xol_generic_get_relocated_section_contents(xol *out, xol_link_context *info,
                                                          xol_link_order *order,
                                                          unsigned char *data,
                                                          bool relocatable,
                                                          asymbol **symbols) {
  asection *input = order->u.section;
  xol *in = input->owner;
  long relsize = xol_get_reloc_upper_bound(in, input);
  if (relsize < 0)
    return nullptr;
  unsigned char *orig = data;
  if (!xol_get_full_section_contents(in, input, &data) || !data)
    return nullptr;
  if (relsize == 0)
    return data;

  auto fail = [&](xol_reloc_entry **relocs) -> unsigned char * {
    free(relocs);
    if (!orig)
      free(data);
    return nullptr;
  };
  auto *relocs = static_cast<xol_reloc_entry **>(xol_malloc(relsize));
  if (!relocs)
    return fail(nullptr);
  long count = xol_canonicalize_reloc(in, input, relocs, symbols);
  if (count < 0)
    return fail(relocs);

  const xol_linker_callbacks *cb = info->callback_table;
  unsigned int opb = xol_octets_per_byte(in, input);
  for (long i = 0; i < count; i++) {
    xol_reloc_entry *r = relocs[i];
    asymbol *sym = r->symbol_slot ? *r->symbol_slot : nullptr;
    if (!sym) {
      cb->einfo(_("%X%P: %pB(%pA): error: relocation for offset %V has no value\n"), in, input,
                r->address);
      return fail(relocs);
    }
    char *message = nullptr;
    xol_reloc_status status;
    if (discarded(sym->section) ||
        (xol_is_und_section(sym->section) && (input->flags & SF_DEBUGGING) &&
         info->output_file == info->first_input)) {
      const xol_reloc_howto *howto = r->howto ? r->howto : &_xol_reloc_howto_unused;
      _xol_clear_contents(howto, in, input, data, r->address * opb);
      // Only a relocatable link keeps the relocation, now against nothing.
      // Otherwise the entry stays as read: the target may cache it, and a
      // later read of the section must clear the field again.
      if (relocatable) {
        r->symbol_slot = &xol_abs_section_ptr->symbol;
        r->addend = 0;
        r->howto = &_xol_reloc_howto_unused;
      }
      status = RS_OK;
    } else {
      status = xol_perform_relocation(in, r, data, input, relocatable ? out : nullptr, &message);
    }

    if (relocatable) {
      asection *os = input->out_section;
      if (os && os->out_relocs)
        os->out_relocs[os->reloc_count++] = r;
    }

    switch (status) {
      case RS_OK:
        break;
      case RS_UNDEFINED:
        cb->undefined_symbol(info, sym->name, in, input, r->address, true);
        break;
      case RS_DANGEROUS:
        if (!message) {
          xol_assert("reloc", __LINE__);
          message = const_cast<char *>(_("dangerous relocation"));
        }
        cb->reloc_dangerous(info, message, in, input, r->address);
        break;
      case RS_OVERFLOW:
        cb->reloc_overflow(info, nullptr, sym->name, r->howto ? r->howto->name : "", r->addend,
                           in, input, r->address);
        break;
      case RS_OUT_OF_RANGE:
        cb->einfo(_("%X%P: %pB(%pA): relocation \"%pR\" goes out of range\n"), in, input, r);
        return fail(relocs);
      case RS_NOT_SUPPORTED:
        cb->einfo(_("%X%P: %pB(%pA): relocation \"%pR\" is not supported\n"), in, input, r);
        return fail(relocs);
      default:
        cb->einfo(_("%X%P: %pB(%pA): relocation \"%pR\" returns an unrecognized value %x\n"),
                  in, input, r, static_cast<unsigned>(status));
        break;
    }
  }
  free(relocs);
  return data;
}

unsigned char *xol_simple_get_relocated_section_contents(xol *d, asection *sec,
                                                         unsigned char *buffer,
                                                         asymbol **symbols) {
  if ((d->file_flags & (XF_HAS_RELOCS | XF_EXECUTABLE | XF_DYNAMIC)) != XF_HAS_RELOCS ||
      !(sec->flags & SF_RELOC)) {
    unsigned char *data = buffer;
    return xol_get_full_section_contents(d, sec, &data) ? data : nullptr;
  }

  // A throw-away link with D as its output and only input.
  void *saved_link_next = d->link_next;
  bool saved_linker_output = d->linker_output;
  d->link_next = nullptr;
  d->linker_output = 0;
  auto restore_descriptor = [&] {
    d->link_next = saved_link_next;
    d->linker_output = saved_linker_output;
  };

  xol_link_context info{};
  info.output_file = d;
  info.first_input = d;
  info.callback_table = &quiet_callbacks;
  info.link_table = _xol_generic_link_hash_table_create(d);
  if (!info.link_table) {
    restore_descriptor();
    return nullptr;
  }
  // The input chain ends at D: its link-next field now holds the table,
  // which the walk over the inputs must not take for a descriptor.
  info.input_tail = nullptr;
  auto free_table = [&] {
    _xol_generic_link_hash_table_free(d);
    restore_descriptor();
  };

  xol_link_order order{};
  order.kind = link_order_section_copy;
  order.offset = 0;
  order.size = sec->size;
  order.u.section = sec;

  unsigned char *data = buffer;
  if (!data) {
    xol_size_type want = sec->raw_size > sec->size ? sec->raw_size : sec->size;
    data = static_cast<unsigned char *>(xol_malloc(want ? want : 1));
    if (!data) {
      free_table();
      return nullptr;
    }
  }

  std::vector<SavedOutput> saved;
  simple_save_output_info(d, saved);

  // What adding symbols changes on D's symbols, put back afterwards: their
  // back-end data would point into the freed table.
  struct SavedSymbol {
    asymbol *sym;
    void *backend_data;
    uint32_t flags;
  };
  std::vector<SavedSymbol> saved_syms;
  bool ok = true;
  if (!symbols) {
    if (!xol_generic_link_read_symbols(d))
      ok = false;
    if (ok)
      for (uint32_t i = 0; i < d->symbol_count; i++)
        if (asymbol *s = d->output_symbols[i])
          saved_syms.push_back({s, s->backend_data, s->flags});
    if (ok && !_xol_generic_link_add_symbols(d, &info))
      ok = false;
    // The descriptor's own symbol array, which lives as long as it does:
    // the relocations the target caches keep pointing into the array they
    // were read with, so a temporary copy would leave them dangling.
    symbols = d->output_symbols;
  }

  unsigned char *result = nullptr;
  if (ok)
    result = xol_get_relocated_section_contents(d, &info, &order, data, false, symbols);
  if (!result && !buffer)
    free(data);

  simple_restore_output_info(d, saved);
  for (const SavedSymbol &s : saved_syms) {
    s.sym->backend_data = s.backend_data;
    s.sym->flags = s.flags;
  }
  free_table();
  return result;
}

}  // extern "C"
