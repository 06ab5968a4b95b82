// Program property notes (".note.gnu.property"): the per-descriptor list
// sorted by type, the parser of NT_GNU_PROPERTY_TYPE_0 descriptors, the
// merge of two properties, and the writer used by links and class copies.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/cursor.h"
#include "elf/elf-internal.h"

namespace {

constexpr unsigned GNU_PROPERTY_STACK_SIZE = 1;
constexpr unsigned GNU_PROPERTY_NO_COPY_ON_PROTECTED = 2;
constexpr unsigned GNU_PROPERTY_LOPROC = 0xc0000000u;
constexpr unsigned GNU_PROPERTY_LOUSER = 0xe0000000u;

inline unsigned word_align(const xol *d) {
  return get_elf_backend_data(d)->class_size_info->arch_bits == 64 ? 8 : 4;
}

inline uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

}  // namespace

extern "C" {

program_property *_xol_elf_get_property(xol *d, unsigned int type, unsigned int datasz) {
  if (!xol_is_elf(d) || !elf_tdata(d))
    XOL_FAIL();
  program_property_node **link = &elf_tdata(d)->property_list;
  for (; *link; link = &(*link)->next) {
    program_property *p = &(*link)->property;
    if (p->type == type) {
      if (datasz > p->data_size)
        p->data_size = datasz;
      return p;
    }
    if (p->type > type)
      break;
  }
  auto *node = static_cast<program_property_node *>(xol_zalloc(d, sizeof(program_property_node)));
  if (!node) {
    _xol_error_handler(_("%pB: out of memory in _xol_elf_get_property"), d);
    _exit(1);
  }
  node->property.type = type;
  node->property.data_size = datasz;
  node->property.kind = PK_UNKNOWN;
  node->next = *link;
  *link = node;
  return &node->property;
}

bool _xol_elf_parse_gnu_properties(xol *d, elf_host_note *note) {
  const elf_backend_table *be = get_elf_backend_data(d);
  unsigned align = word_align(d);
  uint64_t size = note->descsz;
  elf_private_data *td = elf_tdata(d);
  auto bad_size = [&] {
    _xol_error_handler(_("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) size: %#lx"), d,
                       static_cast<long>(note->type), static_cast<unsigned long>(size));
    return false;
  };
  if (size < 8 || size % align != 0)
    return bad_size();

  xol_internal::ByteCursor cur(note->descdata, size, d->target->header_order == XOL_ENDIAN_BIG);
  while (!cur.at_end()) {
    if (cur.remaining() < 8)
      return bad_size();
    unsigned type = cur.u32();
    unsigned datasz = cur.u32();
    if (datasz > cur.remaining()) {
      _xol_error_handler(_("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) type (0x%x) datasz: 0x%x"),
                         d, static_cast<long>(note->type), type, datasz);
      td->property_list = nullptr;
      return false;
    }
    const unsigned char *data = cur.here();
    bool unsupported = false;
    if (type >= GNU_PROPERTY_LOPROC) {
      if (be->machine_code == EM_NONE) {
        // The generic targets leave processor properties alone.
      } else if (type < GNU_PROPERTY_LOUSER && be->parse_gnu_properties) {
        program_property_kind kind = be->parse_gnu_properties(d, type, data, datasz);
        if (kind == PK_CORRUPT) {
          td->property_list = nullptr;
          return false;
        }
        unsupported = kind == PK_IGNORED;
      } else {
        unsupported = true;
      }
    } else if (type == GNU_PROPERTY_STACK_SIZE) {
      if (datasz != align) {
        _xol_error_handler(_("warning: %pB: corrupt stack size: 0x%x"), d, datasz);
        td->property_list = nullptr;
        return false;
      }
      program_property *p = _xol_elf_get_property(d, type, datasz);
      p->value = align == 8 ? d->target->header_read_u64(data) : d->target->header_read_u32(data);
      p->kind = PK_NUMBER;
    } else if (type == GNU_PROPERTY_NO_COPY_ON_PROTECTED) {
      if (datasz != 0) {
        _xol_error_handler(_("warning: %pB: corrupt no copy on protected size: 0x%x"), d,
                           datasz);
        td->property_list = nullptr;
        return false;
      }
      _xol_elf_get_property(d, type, 0)->kind = PK_NUMBER;
      td->has_no_copy_on_protected = 1;
    } else {
      unsupported = true;
    }
    if (unsupported)
      _xol_error_handler(_("warning: %pB: unsupported GNU_PROPERTY_TYPE (%ld) type: 0x%x"), d,
                         static_cast<long>(note->type), type);
    // Skip the data and its padding; a short final pad is a bad size.
    uint64_t step = round_up(datasz, align);
    if (step > cur.remaining())
      return bad_size();
    cur.skip(step);
  }
  return true;
}

/* ------------------------------------------------------------------ */
/* Merging and writing.                                                */

// Merges property B of OTHER into A of FIRST (either may be null); true
// when A changed, or when B is to be added to FIRST's list.
bool elf_merge_gnu_properties(xol_link_context *info, xol *first, xol *other,
                              program_property *a, program_property *b) {
  const elf_backend_table *be = get_elf_backend_data(first);
  unsigned type = a ? a->type : b->type;
  if (type >= GNU_PROPERTY_LOPROC && type < GNU_PROPERTY_LOUSER && be->merge_gnu_properties)
    return be->merge_gnu_properties(info, first, other, a, b);
  switch (type) {
    case GNU_PROPERTY_STACK_SIZE:
      if (a && b) {
        if (b->value > a->value) {
          a->value = b->value;
          return true;
        }
        return false;
      }
      return a == nullptr;
    case GNU_PROPERTY_NO_COPY_ON_PROTECTED:
      return a == nullptr;
    default:
      XOL_FAIL();
  }
}

// The size of the note that holds LIST for alignment ALIGN.
xol_size_type elf_property_note_size(const program_property_node *list, unsigned align) {
  xol_size_type size = 16;
  for (; list; list = list->next) {
    const program_property &p = list->property;
    if (p.kind == PK_REMOVE)
      continue;
    unsigned datasz = p.type == GNU_PROPERTY_STACK_SIZE ? align : p.data_size;
    size += round_up(8 + static_cast<uint64_t>(datasz), align);
  }
  return size;
}

// Writes the note of LIST, SIZE bytes, into BUF in D's header byte order.
void elf_write_property_note(xol *d, unsigned char *buf, const program_property_node *list,
                             xol_size_type size, unsigned align) {
  const xol_target *t = d->target;
  t->header_write_u32(4, buf);
  t->header_write_u32(size - 16, buf + 4);
  t->header_write_u32(NT_GNU_PROPERTY_TYPE_0, buf + 8);
  std::memcpy(buf + 12, "GNU", 4);
  xol_size_type at = 16;
  for (; list; list = list->next) {
    const program_property &p = list->property;
    if (p.kind == PK_REMOVE)
      continue;
    unsigned datasz = p.type == GNU_PROPERTY_STACK_SIZE ? align : p.data_size;
    t->header_write_u32(p.type, buf + at);
    t->header_write_u32(datasz, buf + at + 4);
    at += 8;
    if (p.kind != PK_NUMBER && datasz != 0)
      XOL_FAIL();
    switch (datasz) {
      case 0:
        break;
      case 4:
        t->header_write_u32(p.value, buf + at);
        break;
      case 8:
        t->header_write_u64(p.value, buf + at);
        break;
      default:
        XOL_FAIL();
    }
    at = round_up(at + datasz, align);
  }
}

unsigned int _xol_elf_convert_gnu_property_size(xol *in, xol *out) {
  return static_cast<unsigned int>(
      elf_property_note_size(elf_tdata(in)->property_list, word_align(out)));
}

void _xol_elf_convert_gnu_properties(xol *in, asection *isec, xol *out, unsigned char **ptr,
                                     xol_size_type *ptr_size) {
  unsigned align = word_align(out);
  asection *osec = isec->out_section;
  osec->align_power = align == 8 ? 3 : 2;
  xol_size_type size = osec->size;
  unsigned char *contents = *ptr;
  if (isec->size < size) {
    free(contents);
    contents = static_cast<unsigned char *>(xol_malloc(size));
    if (!contents) {
      *ptr = nullptr;
      *ptr_size = 0;
      return;
    }
    *ptr = contents;
  }
  // The padding is written as zeros, never left as the buffer had it.
  std::memset(contents, 0, size);
  elf_write_property_note(in, contents, elf_tdata(in)->property_list, size, align);
  *ptr_size = size;
}

}  // extern "C"
