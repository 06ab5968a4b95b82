// The PE final-link postscript: the data-directory entries only the link
// knows (imports, import address table, TLS), the sorted x86-64 exception
// table and the merged resources.
#include <cstdlib>
#include <cstring>

#include "coff-link.h"

namespace {

// A defined link symbol in a placed section, or null.
xol_link_entry *usable(xol_link_context *info, const char *name) {
  xol_link_entry *h = xol_link_hash_lookup(info->link_table, name, false, false, true);
  if (!h || (h->kind != link_hash_defined && h->kind != link_hash_weak_defined) ||
      !h->u.def.section || !h->u.def.section->out_section)
    return nullptr;
  return h;
}

xol_vma address_of(const xol_link_entry *h) {
  return h->u.def.value + h->u.def.section->out_offset + h->u.def.section->out_section->vma;
}

int sort_x64_pdata(const void *a, const void *b) {
  uint32_t x = static_cast<uint32_t>(xol_getl32(a));
  uint32_t y = static_cast<uint32_t>(xol_getl32(b));
  return x < y ? -1 : x > y ? 1 : 0;
}

// The TLS directory that the program brings names no alignment of its
// data: it gets that of the output's ".tls" section, as the loader
// allocates each thread's copy by it.
bool set_tls_alignment(xol *out, const xol_link_entry *h, bool plus) {
  asection *tls = xol_get_section_by_name(out, ".tls");
  asection *osec = h->u.def.section->out_section;
  if (!tls || xol_is_const_section(osec) || !(osec->flags & SF_HAS_CONTENTS))
    return true;
  const xol_vma at = h->u.def.value + h->u.def.section->out_offset + (plus ? 36 : 20);
  unsigned char field[4];
  if (at + 4 > osec->size || !xol_get_section_contents(out, osec, field, at, 4))
    return true;
  uint32_t characteristics = static_cast<uint32_t>(xol_getl32(field));
  if (characteristics & 0x00f00000u)
    return true;
  uint32_t power = tls->align_power > 13 ? 13 : tls->align_power;
  xol_putl32(characteristics | ((power + 1) << 20), field);
  return xol_set_section_contents(out, osec, field, at, 4);
}

bool postscript(xol *out, coff_final_link_state *state, bool plus) {
  xol_link_context *info = state->link_context;
  pe_optional_header &oh = pe_data(out)->optional_header;
  pe_data_directory *dir = oh.data_directory;
  const xol_vma ib = oh.ImageBase;
  bool result = true;

  // Directory addresses are relative to the image base.
  if (xol_link_hash_lookup(info->link_table, ".idata$2", false, false, true)) {
    xol_link_entry *h2 = usable(info, ".idata$2");
    if (h2) {
      dir[1].address = address_of(h2) - ib;
    } else {
      _xol_error_handler(_("%pB: unable to fill in DataDictionary[1] because .idata$2 is missing"),
                         out);
      result = false;
    }
    xol_link_entry *h4 = usable(info, ".idata$4");
    if (h4) {
      dir[1].size = address_of(h4) - ib - dir[1].address;
    } else {
      _xol_error_handler(_("%pB: unable to fill in DataDictionary[1] because .idata$4 is missing"),
                         out);
      result = false;
    }
    xol_link_entry *h5 = usable(info, ".idata$5");
    if (h5) {
      dir[12].address = address_of(h5) - ib;
    } else {
      _xol_error_handler(
          _("%pB: unable to fill in DataDictionary[12] because .idata$5 is missing"), out);
      result = false;
    }
    xol_link_entry *h6 = usable(info, ".idata$6");
    if (h6) {
      dir[12].size = address_of(h6) - ib - dir[12].address;
    } else {
      _xol_error_handler(_("%pB: unable to fill in DataDictionary[PE_IMPORT_ADDRESS_TABLE (12)] "
                           "because .idata$6 is missing"),
                         out);
      result = false;
    }
  } else if (xol_link_entry *start = usable(info, "__IAT_start__")) {
    xol_link_entry *end = usable(info, "__IAT_end__");
    if (end) {
      dir[12].size = address_of(end) - address_of(start);
      if (dir[12].size)
        dir[12].address = address_of(start) - ib;
    } else {
      _xol_error_handler(_("%pB: unable to fill in DataDictionary[PE_IMPORT_ADDRESS_TABLE(12)] "
                           "because .idata$6 is missing"),
                         out);
      result = false;
    }
  }

  const char *tls = out->target->leading_char ? "__tls_used" : "_tls_used";
  if (xol_link_hash_lookup(info->link_table, tls, false, false, true)) {
    xol_link_entry *h = usable(info, tls);
    if (h) {
      dir[9].address = address_of(h) - ib;
      if (!set_tls_alignment(out, h, plus))
        result = false;
    } else {
      _xol_error_handler(_("%pB: unable to fill in DataDictionary[9] because __tls_used is missing"),
                         out);
      result = false;
    }
    dir[9].size = plus ? 40 : 24;
  }

  // The exception table is sorted by function address; an empty table
  // needs no sorting.
  asection *pdata = plus ? xol_get_section_by_name(out, ".pdata") : nullptr;
  if (pdata && pdata->raw_size) {
    xol_size_type size = pdata->raw_size;
    unsigned char *buf = static_cast<unsigned char *>(xol_malloc(size));
    if (!buf) {
      result = false;
    } else {
      if (xol_get_section_contents(out, pdata, buf, 0, size)) {
        // The inputs' tables mostly come in address order: a table already
        // sorted is left as it is.
        bool sorted = true;
        for (xol_size_type at = 12; sorted && at + 12 <= size; at += 12)
          sorted = sort_x64_pdata(buf + at - 12, buf + at) <= 0;
        if (!sorted) {
          qsort(buf, size / 12, 12, sort_x64_pdata);
          if (!xol_set_section_contents(out, pdata, buf, 0, size))
            result = false;
        }
      }
      free(buf);
    }
  }

  // A failed merge leaves resources that no loader can use: the link fails.
  if (!_xol_pe_rsrc_process(out, info))
    result = false;
  return result;
}

}  // namespace

bool _xol_pei_final_link_postscript(xol *out, coff_final_link_state *state) {
  return postscript(out, state, false);
}

bool _xol_pex64i_final_link_postscript(xol *out, coff_final_link_state *state) {
  return postscript(out, state, true);
}
