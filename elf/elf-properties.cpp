// Program property notes (".note.gnu.property"): the per-descriptor list
// sorted by type, the parser of NT_GNU_PROPERTY_TYPE_0 descriptors, the
// merge of two properties, and the writer used by links and class copies.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/cursor.h"
#include "elf/elf-internal.h"

namespace {

// Keeps a list of program properties per ELF object, sorted by type with one node for a type, and
// converts it from and to note bytes. Parsing fills the list through _xol_elf_get_property. At
// link time the setup function picks one input as holder, merges the other inputs into its list,
// applies the requested stack size and the backend's fixup, and stores the new note in that
// input's section. Class conversion writes the list again with the output's alignment. The size
// function and the writer must count the same entries at the same widths, since one sizes the
// buffer the other fills.
constexpr unsigned GNU_PROPERTY_STACK_SIZE = 1;
constexpr unsigned GNU_PROPERTY_NO_COPY_ON_PROTECTED = 2;
constexpr unsigned GNU_PROPERTY_LOPROC = 0xc0000000u;
constexpr unsigned GNU_PROPERTY_LOUSER = 0xe0000000u;

inline unsigned word_align(const xol *d) {
  return elf_backend(d)->class_size_info->arch_bits == 64 ? 8 : 4;
}

// Works only when a is a power of two, since the mask clears the low bits: round_up(5, 4) is 8 &
// ~3, which gives 8.
inline uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

}  // namespace

extern "C" {

// Finds the node for a type or inserts a new one, so callers get a pointer into the list and may
// write to it directly. An existing node's data size can grow but not shrink. Running out of
// memory ends the process, which is why callers don't test for null.
program_property *_xol_elf_get_property(xol *d, unsigned int type, unsigned int datasz) {
  if (!xol_is_elf(d) || !elf_private(d))
    XOL_FAIL();
  // Holding the address of the link rather than the node lets an insert at the head work like any
  // other. With types 1 and 0xc0000002 in the list, a request for 2 stops at the second node and
  // is linked in between them.
  program_property_node **link = &elf_private(d)->property_list;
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
  // PK_UNKNOWN marks a node that has no value yet; link setup relies on it to tell a fresh stack
  // size entry from a parsed one.
  node->property.kind = PK_UNKNOWN;
  node->next = *link;
  *link = node;
  return &node->property;
}

bool _xol_elf_parse_gnu_properties(xol *d, elf_host_note *note) {
  const elf_backend_table *be = elf_backend(d);
  unsigned align = word_align(d);
  uint64_t size = note->descsz;
  elf_private_data *td = elf_private(d);
  auto bad_size = [&] {
    _xol_error_handler(_("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) size: %#lx"), d,
                       static_cast<long>(note->type), static_cast<unsigned long>(size));
    return false;
  };
  if (size < 8 || size % align != 0)
    return bad_size();

  xol_internal::ByteCursor cur(note->descdata, size, d->target->header_order == XOL_ENDIAN_BIG);
  while (!cur.at_end()) {
    // The descriptor size is a multiple of the alignment, yet with 4-byte alignment a partial
    // header can remain: 12 bytes holding one record without data leave 4.
    if (cur.remaining() < 8)
      return bad_size();
    unsigned pr_type = cur.u32();
    unsigned pr_datasz = cur.u32();
    // This must come before the data is used, because the backend hook and the reads below rely on
    // pr_datasz bytes being present. Clearing the list also drops the properties parsed earlier,
    // so link setup does not take this input for one with properties.
    if (pr_datasz > cur.remaining()) {
      _xol_error_handler(
          _("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) type (0x%x) datasz: 0x%x"), d,
          static_cast<long>(note->type), pr_type, pr_datasz);
      td->property_list = nullptr;
      return false;
    }
    const unsigned char *pr_data = cur.here();
    bool unsupported = false;
    if (pr_type >= GNU_PROPERTY_LOPROC) {
      if (be->machine_code == EM_NONE) {
        // The generic targets leave processor properties alone.
      } else if (pr_type < GNU_PROPERTY_LOUSER && be->parse_gnu_properties) {
        program_property_kind kind = be->parse_gnu_properties(d, pr_type, pr_data, pr_datasz);
        if (kind == PK_CORRUPT) {
          td->property_list = nullptr;
          return false;
        }
        unsupported = kind == PK_IGNORED;
      } else {
        unsupported = true;
      }
    } else if (pr_type == GNU_PROPERTY_STACK_SIZE) {
      // The stack size is one machine word, 8 bytes for a 64-bit object and 4 otherwise, and the
      // read below picks its width from align. If the type occurs twice, the later value replaces
      // the earlier one in the same node.
      if (pr_datasz != align) {
        _xol_error_handler(_("warning: %pB: corrupt stack size: 0x%x"), d, pr_datasz);
        td->property_list = nullptr;
        return false;
      }
      program_property *p = _xol_elf_get_property(d, pr_type, pr_datasz);
      p->value =
          align == 8 ? d->target->header_read_u64(pr_data) : d->target->header_read_u32(pr_data);
      p->kind = PK_NUMBER;
    } else if (pr_type == GNU_PROPERTY_NO_COPY_ON_PROTECTED) {
      if (pr_datasz != 0) {
        _xol_error_handler(_("warning: %pB: corrupt no copy on protected size: 0x%x"), d,
                           pr_datasz);
        td->property_list = nullptr;
        return false;
      }
      // The property has no data, so its presence is the whole message. PK_NUMBER marks it as
      // known, and the flag on the object is what link setup looks at in the end.
      _xol_elf_get_property(d, pr_type, 0)->kind = PK_NUMBER;
      td->has_no_copy_on_protected = 1;
    } else {
      unsupported = true;
    }
    if (unsupported)
      _xol_error_handler(_("warning: %pB: unsupported GNU_PROPERTY_TYPE (%ld) type: 0x%x"), d,
                         static_cast<long>(note->type), pr_type);
    // Skip the data and its padding; a short final pad is a bad size.
    uint64_t step = round_up(pr_datasz, align);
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
  const elf_backend_table *be = elf_backend(first);
  // At least one of a and b must be non-null, and when both are given they must have the same
  // type.
  unsigned type = a ? a->type : b->type;
  if (type >= GNU_PROPERTY_LOPROC && type < GNU_PROPERTY_LOUSER && be->merge_gnu_properties)
    return be->merge_gnu_properties(info, first, other, a, b);
  switch (type) {
    case GNU_PROPERTY_STACK_SIZE:
      // The larger stack wins: 0x1000 merged with 0x2000 sets A to 0x2000 and returns true, while
      // the reverse returns false. If only B has the property, true tells the caller to add it.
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
  // The 16 bytes are three 4-byte header words and the name GNU with its terminator. With
  // alignment 8, a stack size adds 8 + 8 for a total of 32; with alignment 4 it adds 8 + 4 for 28.
  xol_size_type size = 16;
  for (; list; list = list->next) {
    const program_property &p = list->property;
    if (p.kind == PK_REMOVE)
      continue;
    // The stack size follows the alignment asked for, not the parsed width, so a note can change
    // between 32-bit and 64-bit form.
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
    unsigned pr_datasz = p.type == GNU_PROPERTY_STACK_SIZE ? align : p.data_size;
    t->header_write_u32(p.type, buf + at);
    t->header_write_u32(pr_datasz, buf + at + 4);
    at += 8;
    // Only numbers have data the writer knows how to store; another kind is accepted just when its
    // data size is zero.
    if (p.kind != PK_NUMBER && pr_datasz != 0)
      XOL_FAIL();
    switch (pr_datasz) {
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
    // Padding is stepped over without being written, so BUF must arrive zeroed. Both callers see
    // to that.
    at = round_up(at + pr_datasz, align);
  }
}

unsigned int _xol_elf_convert_gnu_property_size(xol *in, xol *out) {
  return static_cast<unsigned int>(
      elf_property_note_size(elf_private(in)->property_list, word_align(out)));
}

void _xol_elf_convert_gnu_properties(xol *in, asection *isec, xol *out, unsigned char **ptr,
                                     xol_size_type *ptr_size) {
  unsigned align = word_align(out);
  asection *osec = isec->out_section;
  xol_size_type size = elf_property_note_size(elf_private(in)->property_list, align);
  // An output section that is already laid out fixes the note's size and takes the alignment as a
  // power of two, 3 for 8 bytes and 2 for 4.
  if (osec) {
    osec->align_power = align == 8 ? 3 : 2;
    size = osec->size;
  }
  unsigned char *contents = *ptr;
  // The buffer is replaced only when the input section's size is too small for the new note. The
  // old bytes can go because the note is rebuilt from the parsed list. If allocation fails, the
  // caller is left with a null pointer and size 0, as there is no return value.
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
  elf_write_property_note(in, contents, elf_private(in)->property_list, size, align);
  *ptr_size = size;
}

}  // extern "C"

/* ------------------------------------------------------------------ */
/* Link setup: all inputs' properties merged into the first suitable   */
/* input's note.                                                       */

namespace {

// Hands the node over detached, with next cleared. merge_list uses this to take matched entries
// out of B's list, so what remains afterwards exists only in B.
program_property_node *unlink_type(program_property_node **list, unsigned type) {
  for (program_property_node **p = list; *p; p = &(*p)->next)
    if ((*p)->property.type == type) {
      program_property_node *node = *p;
      *p = node->next;
      node->next = nullptr;
      return node;
    }
  return nullptr;
}

program_property *find_type(program_property_node *list, unsigned type) {
  for (; list; list = list->next)
    if (list->property.type == type)
      return &list->property;
  return nullptr;
}

void discard_note(xol *d) {
  asection *s = xol_get_section_by_name(d, ".note.gnu.property");
  if (s)
    s->out_section = xol_abs_section_ptr;
}

// Merges the list LIST of B into F's list.
void merge_list(xol_link_context *info, xol *f, xol *b, program_property_node **list) {
  auto report = info->callback_table ? info->callback_table->map_message : nullptr;
  elf_private_data *ft = elf_private(f);
  // The loop has no step of its own: when an entry is unlinked, pp already refers to the one after
  // it, and advancing would skip that entry.
  for (program_property_node **pp = &ft->property_list; *pp;) {
    program_property *p = &(*pp)->property;
    if (p->kind == PK_REMOVE) {
      pp = &(*pp)->next;
      continue;
    }
    // Kind and value are saved first because the merge may overwrite both, and the messages below
    // need the old ones.
    bool number = p->kind == PK_NUMBER;
    uint64_t before = p->value;
    program_property_node *qn = unlink_type(list, p->type);
    program_property *q = qn ? &qn->property : nullptr;
    // The return value is not needed here, as the outcome is read from p itself. q is null when B
    // lacks the property, which lets a backend rule drop it.
    elf_merge_gnu_properties(info, f, b, p, q);
    if (p->kind == PK_REMOVE) {
      if (info->map_file_active && report) {
        if (number) {
          if (q)
            report(_("Removed property %W to merge %pB (0x%v) and %pB (0x%v)\n"),
                   (xol_vma)p->type, f, (xol_vma)before, b, (xol_vma)q->value);
          else
            report(_("Removed property %W to merge %pB (0x%v) and %pB (not found)\n"),
                   (xol_vma)p->type, f, (xol_vma)before, b);
        } else if (q) {
          report(_("Removed property %W to merge %pB and %pB\n"), (xol_vma)p->type, f, b);
        } else {
          report(_("Removed property %W to merge %pB and %pB (not found)\n"), (xol_vma)p->type,
                 f, b);
        }
      }
      *pp = (*pp)->next;
      continue;
    }
    if (number && report) {
      if (q) {
        // Silent only if both inputs agreed. Merging 0x2000 with 0x1000 leaves F's value as it was
        // but is still reported, because B's differs.
        if (p->value != before || p->value != q->value)
          report(_("Updated property %W (0x%v) to merge %pB (0x%v) and %pB (0x%v)\n"),
                 (xol_vma)p->type, (xol_vma)p->value, f, (xol_vma)before, b,
                 (xol_vma)q->value);
      } else if (p->value != before) {
        report(_("Updated property %W (%v) to merge %pB (0x%v) and %pB (not found)\n"),
               (xol_vma)p->type, (xol_vma)p->value, f, (xol_vma)before, b);
      }
    }
    pp = &(*pp)->next;
  }

  // Second pass, over the entries found only in B. The merge is asked with a null A, and true
  // means F takes the property over.
  for (program_property_node *r = *list; r; r = r->next) {
    program_property *rp = &r->property;
    if (elf_merge_gnu_properties(info, f, b, nullptr, rp)) {
      if (rp->type == GNU_PROPERTY_NO_COPY_ON_PROTECTED)
        ft->has_no_copy_on_protected = 1;
      if (find_type(ft->property_list, rp->type))
        XOL_FAIL();
      // The lookup creates the node at its sorted place; the assignment then copies only the
      // property, so the node's link into F's list stays intact.
      program_property *np = _xol_elf_get_property(f, rp->type, rp->data_size);
      *np = *rp;
    } else {
      program_property *have = find_type(ft->property_list, rp->type);
      if (have) {
        if (have->kind != PK_REMOVE)
          XOL_FAIL();
      } else if (report) {
        if (rp->kind == PK_NUMBER)
          report(_("Removed property %W to merge %pB (not found) and %pB (0x%v)\n"),
                 (xol_vma)rp->type, f, b, (xol_vma)rp->value);
        else
          report(_("Removed property %W to merge %pB and %pB\n"), (xol_vma)rp->type, f, b);
      }
    }
  }
}

}  // namespace

extern "C" {

// Returns the input that now holds the merged note, or null if there is nothing to emit or the new
// contents cannot be allocated.
xol *_xol_elf_link_setup_gnu_properties(xol_link_context *info) {
  xol *out = info->output_file;
  const elf_backend_table *obe = elf_backend(out);
  unsigned align = word_align(out);
  auto report = info->callback_table ? info->callback_table->map_message : nullptr;

  // 1. The first suitable input with properties holds the merged note.
  xol *first = nullptr;
  bool any = false;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!xol_is_elf(in) || !elf_private(in) || (in->file_flags & XF_DYNAMIC) ||
        !elf_private(in)->property_list)
      continue;
    // Set before the machine and class are compared, so that inputs with unsuitable notes still
    // reach the loop below and have those notes discarded.
    any = true;
    const elf_backend_table *ibe = elf_backend(in);
    if (ibe->machine_code == obe->machine_code &&
        ibe->class_size_info->class_byte == obe->class_size_info->class_byte &&
        xol_get_section_by_name(in, ".note.gnu.property")) {
      first = in;
      break;
    }
  }
  if (!any)
    return nullptr;

  // 2, 3.
  if (report) {
    report("\n");
    report(_("Merging program properties\n"));
    report("\n");
  }
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (in == first || (in->file_flags & (XF_DYNAMIC | XF_PLUGIN | XF_LINKER_CREATED)))
      continue;
    // An input without properties, or for another machine, is merged as an empty list rather than
    // skipped, so that the backend can react to a property missing there.
    program_property_node *none = nullptr;
    program_property_node **list = &none;
    bool had = false;
    if (xol_is_elf(in) && elf_private(in) && elf_private(in)->property_list) {
      had = true;
      if (elf_backend(in)->machine_code == obe->machine_code)
        list = &elf_private(in)->property_list;
    }
    if (first)
      merge_list(info, first, in, list);
    if (had)
      discard_note(in);
  }

  // 4, 5.
  if (!first)
    return nullptr;
  elf_private_data *ft = elf_private(first);
  // The requested stack size is a lower bound: a request of 0x100000 raises a merged 0x80000 but
  // leaves 0x200000 alone. It also creates the entry if no input had one.
  if (info->stack_size > 0) {
    program_property *p = _xol_elf_get_property(first, GNU_PROPERTY_STACK_SIZE, align);
    if (p->kind == PK_UNKNOWN) {
      p->value = static_cast<uint64_t>(info->stack_size);
      p->kind = PK_NUMBER;
    } else if (p->value < static_cast<uint64_t>(info->stack_size)) {
      p->value = static_cast<uint64_t>(info->stack_size);
    }
  } else if (!ft->property_list) {
    discard_note(first);
    return nullptr;
  }

  // 6.
  if (obe->link_fixup_gnu_properties)
    obe->link_fixup_gnu_properties(info, &ft->property_list);
  // Tested again because the fixup gets the address of the list head and may have emptied the
  // list. The size is computed only after this, from the final entries.
  if (!ft->property_list) {
    discard_note(first);
    return nullptr;
  }

  // 7.
  asection *sec = xol_get_section_by_name(first, ".note.gnu.property");
  xol_size_type size = elf_property_note_size(ft->property_list, align);
  auto *contents = static_cast<unsigned char *>(xol_zalloc(first, size));
  if (!contents)
    return nullptr;
  elf_write_property_note(first, contents, ft->property_list, size, align);
  // The section exists, since the holder was chosen only if it had one. Size, contents and the ELF
  // header's contents pointer change together so they all describe the new note; its buffer was
  // allocated on the holder.
  sec->size = size;
  sec->contents = contents;
  sec->flags |= SF_IN_MEMORY;
  if (elf_private_section_data *esd = elf_section_private(sec))
    esd->header.contents = contents;
  if (ft->has_no_copy_on_protected)
    info->protected_data_mode = 0;
  return first;
}

}  // extern "C"
