// Object attributes: the tag/value pairs of .gnu.attributes (format 'A'),
// read into per-descriptor tables, set and queried by callers, copied
// between files, sized and written, and merged at link time.
#include <cstdlib>
#include <cstring>

#include "core/cursor.h"
#include "elf/elf-write.h"

using xol_internal::ByteCursor;

namespace {

// Keeps the object attributes of an ELF descriptor, reads and writes their section, and checks or
// merges them between files. Each of two vendors, 0 for the back end's own name and 1 for "gnu",
// has a fixed table for low tags and a list sorted by tag for the rest. The parser stores what it
// reads through the add functions, which take an attribute's kind from its tag. Sizing and writing
// walk the same table and lists and must agree byte for byte. The merge functions compare an
// input's entries with the output's and change only the output's.
obj_attribute *attr_table(xol *d, int vendor) { return elf_private(d)->attributes[vendor]; }

// A default attribute takes no bytes in the section. A zero integer or an empty string counts as
// default, unless ATTR_KIND_ALWAYS forces it out; ATTR_KIND_ERROR is tested first, so it
// suppresses the attribute whatever its value.
bool is_default_attr(const obj_attribute *a) {
  if (a->kind & ATTR_KIND_ERROR)
    return true;
  if ((a->kind & ATTR_KIND_INT) && a->int_value != 0)
    return false;
  if ((a->kind & ATTR_KIND_STRING) && a->string && *a->string)
    return false;
  if (a->kind & ATTR_KIND_ALWAYS)
    return false;
  return true;
}

// Counts one byte for each seven bits. The loop runs at least once, so 0 takes one byte; 127 takes
// one and 300 takes two.
unsigned uleb_size(uint64_t v) {
  unsigned n = 0;
  do {
    n++;
    v >>= 7;
  } while (v);
  return n;
}

// Writes the low seven bits first and sets the top bit on each byte but the last: 300 becomes 0xac
// 0x02. It must emit as many bytes as uleb_size counts, and returns the position after them.
unsigned char *put_uleb(unsigned char *p, uint64_t v) {
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    if (v)
      b |= 0x80;
    *p++ = b;
  } while (v);
  return p;
}

// Mirrors write_obj_attribute, so a change to one needs the same change in the other. Tag 32 with
// value 1 and "gnu" takes 1 + 1 + 4 = 6 bytes, the terminator included.
xol_size_type obj_attr_size(unsigned int tag, const obj_attribute *a) {
  if (is_default_attr(a))
    return 0;
  xol_size_type size = uleb_size(tag);
  if (a->kind & ATTR_KIND_INT)
    size += uleb_size(a->int_value);
  if (a->kind & ATTR_KIND_STRING)
    size += (a->string ? strlen(a->string) : 0) + 1;
  return size;
}

const char *vendor_name(xol *d, int vendor) {
  return vendor == 0 ? elf_backend(d)->attr_vendor_name : "gnu";
}

// Gives 0 when the vendor has no name or nothing but default attributes, and the writer then
// leaves the vendor out completely.
xol_size_type vendor_obj_attr_size(xol *d, int vendor) {
  const char *name = vendor_name(d, vendor);
  if (!name)
    return 0;
  obj_attribute *attr = attr_table(d, vendor);
  xol_size_type size = 0;
  // Slots 0 and 1 are not attributes: tag 1 is the marker that opens the whole-file subsection.
  for (unsigned i = 2; i < ELF_ATTR_TABLE_SIZE; i++)
    size += obj_attr_size(i, &attr[i]);
  for (obj_attribute_node *n = elf_private(d)->attribute_lists[vendor]; n; n = n->next)
    size += obj_attr_size(n->tag, &n->attr);
  if (size == 0)
    return 0;
  // The 10 covers the vendor length (4), the name's terminator (1), the subsection tag (1) and the
  // subsection length (4). With gnu tag 4 set to 1 the sum is 2 + 3 + 10 = 15.
  return size + strlen(name) + 10;
}

unsigned char *write_obj_attribute(unsigned char *p, unsigned int tag, const obj_attribute *a) {
  if (is_default_attr(a))
    return p;
  p = put_uleb(p, tag);
  if (a->kind & ATTR_KIND_INT)
    p = put_uleb(p, a->int_value);
  // A null string is written as a lone terminator, which is the one byte obj_attr_size counts for
  // it.
  if (a->kind & ATTR_KIND_STRING) {
    size_t len = a->string ? strlen(a->string) : 0;
    if (len)
      memcpy(p, a->string, len);
    p[len] = 0;
    p += len + 1;
  }
  return p;
}

// A new node for TAG, placed after every node of a smaller or equal tag.
obj_attribute *elf_new_obj_attr(xol *d, int vendor, unsigned int tag) {
  // A low tag has one fixed slot, so setting it again overwrites the old value. Higher tags get a
  // fresh node on each call, even when the tag is already in the list.
  if (tag < ELF_ATTR_TABLE_SIZE)
    return &attr_table(d, vendor)[tag];
  obj_attribute_node *n = static_cast<obj_attribute_node *>(xol_zalloc(d, sizeof *n));
  if (!n)
    return nullptr;
  n->tag = tag;
  obj_attribute_node **pp = &elf_private(d)->attribute_lists[vendor];
  // Passing equal tags as well puts a duplicate after the earlier node, so a lookup that stops at
  // the first match returns the oldest value.
  while (*pp && (*pp)->tag <= tag)
    pp = &(*pp)->next;
  n->next = *pp;
  *pp = n;
  return &n->attr;
}

bool has_value(const obj_attribute *a) { return a->int_value != 0 || a->string != nullptr; }

// A null string equals only another null string; null and "" count as different here, although
// both are written the same way.
bool same_value(const obj_attribute *a, const obj_attribute *b) {
  if (a->int_value != b->int_value)
    return false;
  if (!a->string || !b->string)
    return a->string == b->string;
  return strcmp(a->string, b->string) == 0;
}

const char *or_empty(const char *s) { return s ? s : ""; }

}  // namespace

extern "C" {

// Tells how a tag's value is encoded, which a reader must know even to step over it. For vendor 1,
// tag 32 carries an integer and then a string; otherwise odd tags carry strings and even tags
// integers, so 5 is a string and 4 an integer.
int _xol_elf_obj_attrs_arg_type(xol *d, int vendor, unsigned int tag) {
  switch (vendor) {
    case 0: {
      const elf_backend_table *be = elf_backend(d);
      return be->obj_attrs_arg_type ? be->obj_attrs_arg_type(vendor, tag) : 0;
    }
    case 1:
      if (tag == 32)
        return ATTR_KIND_INT | ATTR_KIND_STRING;
      return (tag & 1) ? ATTR_KIND_STRING : ATTR_KIND_INT;
    default:
      _xol_abort("elf-attrs", __LINE__, "_xol_elf_obj_attrs_arg_type");
  }
}

// The copy is allocated on D and S must not be null. The result is null when the allocation fails.
char *_xol_elf_attr_strdup(xol *d, const char *s) {
  size_t len = strlen(s) + 1;
  char *p = static_cast<char *>(xol_alloc(d, len));
  if (p)
    memcpy(p, s, len);
  return p;
}

void xol_elf_add_obj_attr_int(xol *d, int vendor, unsigned int tag, unsigned int value) {
  obj_attribute *a = elf_new_obj_attr(d, vendor, tag);
  if (!a)
    return;
  // The kind follows from the tag and D's back end, not from which add function was called.
  a->kind = static_cast<uint32_t>(_xol_elf_obj_attrs_arg_type(d, vendor, tag));
  a->int_value = value;
}

void xol_elf_add_obj_attr_string(xol *d, int vendor, unsigned int tag, const char *s) {
  obj_attribute *a = elf_new_obj_attr(d, vendor, tag);
  if (!a)
    return;
  a->kind = static_cast<uint32_t>(_xol_elf_obj_attrs_arg_type(d, vendor, tag));
  a->string = _xol_elf_attr_strdup(d, s);
}

void xol_elf_add_obj_attr_int_string(xol *d, int vendor, unsigned int tag, unsigned int value,
                                     const char *s) {
  obj_attribute *a = elf_new_obj_attr(d, vendor, tag);
  if (!a)
    return;
  a->kind = static_cast<uint32_t>(_xol_elf_obj_attrs_arg_type(d, vendor, tag));
  a->int_value = value;
  a->string = _xol_elf_attr_strdup(d, s);
}

unsigned int xol_elf_get_obj_attr_int(xol *d, int vendor, unsigned int tag) {
  if (tag < ELF_ATTR_TABLE_SIZE)
    return attr_table(d, vendor)[tag].int_value;
  for (obj_attribute_node *n = elf_private(d)->attribute_lists[vendor]; n; n = n->next) {
    if (n->tag == tag)
      return n->attr.int_value;
    // The list is sorted, so a larger tag means this one is absent. The result is then 0, which a
    // caller can't tell from a stored 0.
    if (n->tag > tag)
      break;
  }
  return 0;
}

// Damaged contents end the reading early but still give true, and attributes stored up to that
// point stay. The layout is 'A', then for each vendor a length, a name and tagged subsections. A
// little-endian gnu tag 4 of 1 is 'A', 0f 00 00 00, "gnu" and its terminator, 01, 07 00 00 00, 04
// 01.
bool _xol_elf_parse_attributes(xol *d, elf_host_shdr *hdr) {
  if (hdr->size == 0)
    return true;
  xol_size_type file_size = xol_get_file_size(d);
  if (file_size != 0 && hdr->size > file_size) {
    _xol_error_handler(_("%pB: error: attribute section '%pA' too big: %#llx"), d, hdr->section,
                       static_cast<unsigned long long>(hdr->size));
    xol_set_error(xol_error_invalid_operation);
    return true;
  }
  // With this size the hdr->size + 1 below would wrap to 0.
  if (hdr->size == ~uint64_t(0))
    return true;
  unsigned char *contents = static_cast<unsigned char *>(malloc(hdr->size + 1));
  if (!contents)
    return true;
  if (!hdr->section || !xol_get_section_contents(d, hdr->section, contents, 0, hdr->size)) {
    free(contents);
    return true;
  }
  contents[hdr->size] = 0;
  const bool big = d->target->data_order == XOL_ENDIAN_BIG;
  const elf_backend_table *be = elf_backend(d);
  uint64_t end = hdr->size;
  if (contents[0] != 'A' || end == 1) {
    free(contents);
    return true;
  }
  ByteCursor c(contents, end, big);
  c.seek(1);
  uint64_t len = end - 1;   // bytes not yet accounted to subsections
  while (c.remaining() >= 5 && len > 0) {
    uint64_t start = c.pos();
    uint64_t section_len = c.u32();
    if (section_len == 0)
      break;
    // A length that runs past the data is cut to what is left, which keeps sub_end and the name
    // search inside the buffer.
    if (section_len > len)
      section_len = len;
    // The length counts its own four bytes, so 4 or less leaves no room for a name.
    if (section_len <= 4) {
      _xol_error_handler(_("%pB: error: attribute section length too small: %ld"), d,
                         static_cast<long>(section_len));
      break;
    }
    len -= section_len;
    uint64_t sub_end = start + section_len;
    uint64_t name_room = section_len - 4;
    const unsigned char *name = c.here();
    // The terminator has to lie inside this vendor's part; only after that may strcmp run on the
    // name.
    const void *nul = memchr(name, 0, name_room);
    if (!nul)
      break;
    size_t namelen = static_cast<const unsigned char *>(nul) - name + 1;
    int vendor;
    if (be->attr_vendor_name && strcmp(reinterpret_cast<const char *>(name), be->attr_vendor_name) == 0)
      vendor = 0;
    else if (strcmp(reinterpret_cast<const char *>(name), "gnu") == 0)
      vendor = 1;
    else {
      // Another vendor's part is stepped over whole, since the encoding of its tags is unknown
      // here.
      c.seek(sub_end);
      continue;
    }
    c.seek(c.pos() + namelen);
    while (c.ok() && c.pos() < sub_end) {
      uint64_t sub_start = c.pos();
      ByteCursor tc(contents, end, big);
      tc.seek(c.pos());
      uint64_t tag = tc.uleb128();
      if (!tc.ok())
        break;
      c.seek(tc.pos());
      if (end - c.pos() < 4)
        break;
      uint64_t subsection_len = c.u32();
      if (subsection_len == 0)
        break;
      // This length is measured from the subsection's tag, so it covers the tag and the length
      // field too. In the example above, 7 is 1 + 4 + 2.
      if (subsection_len > sub_end - sub_start)
        subsection_len = sub_end - sub_start;
      uint64_t ss_end = sub_start + subsection_len;
      if (ss_end > end)
        ss_end = end;
      // Only tag 1, the attributes of the whole file, is read; subsections with other tags are
      // skipped by their length.
      if (tag != 1) {
        c.seek(ss_end);
        continue;
      }
      // This cursor ends at the subsection's end, so a damaged value can't draw bytes from the
      // next one.
      ByteCursor ac(contents, ss_end, big);
      ac.seek(c.pos());
      while (ac.ok() && !ac.at_end()) {
        unsigned int atag = static_cast<unsigned int>(ac.uleb128());
        if (!ac.ok())
          break;
        int type = _xol_elf_obj_attrs_arg_type(d, vendor, atag);
        switch (type & (ATTR_KIND_INT | ATTR_KIND_STRING)) {
          case ATTR_KIND_INT | ATTR_KIND_STRING: {
            unsigned int v = static_cast<unsigned int>(ac.uleb128());
            const char *s = reinterpret_cast<const char *>(ac.here());
            size_t sl = strnlen(s, ac.remaining());
            // Steps over the terminator only if there is one; a string cut off by the subsection's
            // end uses up just the bytes left.
            ac.skip(sl < ac.remaining() ? sl + 1 : sl);
            // The add function measures its argument with strlen, so the string is given a
            // terminator of its own first.
            char *copy = static_cast<char *>(xol_alloc(d, sl + 1));
            if (copy) {
              memcpy(copy, s, sl);
              copy[sl] = 0;
              xol_elf_add_obj_attr_int_string(d, vendor, atag, v, copy);
            }
            break;
          }
          case ATTR_KIND_STRING: {
            const char *s = reinterpret_cast<const char *>(ac.here());
            size_t sl = strnlen(s, ac.remaining());
            ac.skip(sl < ac.remaining() ? sl + 1 : sl);
            char *copy = static_cast<char *>(xol_alloc(d, sl + 1));
            if (copy) {
              memcpy(copy, s, sl);
              copy[sl] = 0;
              xol_elf_add_obj_attr_string(d, vendor, atag, copy);
            }
            break;
          }
          case ATTR_KIND_INT:
            xol_elf_add_obj_attr_int(d, vendor, atag, static_cast<unsigned int>(ac.uleb128()));
            break;
          default:
            _xol_abort("elf-attrs", __LINE__, "_xol_elf_parse_attributes");
        }
      }
      // Goes on from the recorded end, wherever the attribute loop stopped.
      c.seek(ss_end);
    }
    c.seek(sub_end);
  }
  free(contents);
  return true;
}

// Table slots are overwritten, while list nodes are added to whatever OUT already has, so a second
// call would leave duplicate nodes.
void _xol_elf_copy_obj_attributes(xol *in, xol *out) {
  if (!xol_is_elf(in) || !xol_is_elf(out) || !elf_private(in) || !elf_private(out))
    return;
  for (int vendor = 0; vendor < 2; vendor++) {
    obj_attribute *ia = attr_table(in, vendor);
    obj_attribute *oa = attr_table(out, vendor);
    for (unsigned i = 2; i < ELF_ATTR_TABLE_SIZE; i++) {
      oa[i].kind = ia[i].kind;
      oa[i].int_value = ia[i].int_value;
      // An empty or null input string leaves the output slot's string as it was.
      if (ia[i].string && *ia[i].string)
        oa[i].string = _xol_elf_attr_strdup(out, ia[i].string);
    }
    for (obj_attribute_node *n = elf_private(in)->attribute_lists[vendor]; n; n = n->next) {
      switch (n->attr.kind & (ATTR_KIND_INT | ATTR_KIND_STRING)) {
        case ATTR_KIND_INT:
          xol_elf_add_obj_attr_int(out, vendor, n->tag, n->attr.int_value);
          break;
        case ATTR_KIND_STRING:
          // The add function copies with strlen, so a null string is passed as "".
          xol_elf_add_obj_attr_string(out, vendor, n->tag, or_empty(n->attr.string));
          break;
        case ATTR_KIND_INT | ATTR_KIND_STRING:
          xol_elf_add_obj_attr_int_string(out, vendor, n->tag, n->attr.int_value,
                                          or_empty(n->attr.string));
          break;
        default:
          _xol_abort("elf-attrs", __LINE__, "_xol_elf_copy_obj_attributes");
      }
    }
  }
}

xol_size_type xol_elf_obj_attr_size(xol *d) {
  xol_size_type size = vendor_obj_attr_size(d, 0) + vendor_obj_attr_size(d, 1);
  // The extra byte is the leading 'A', written once for both vendors.
  return size ? size + 1 : 0;
}

// SIZE must be the current result of xol_elf_obj_attr_size. Attributes added or changed after the
// section was sized make the two differ, and the call aborts before it writes a byte.
void xol_elf_set_obj_attr_contents(xol *d, unsigned char *contents, xol_size_type size) {
  if (size != xol_elf_obj_attr_size(d))
    _xol_abort("elf-attrs", __LINE__, "xol_elf_set_obj_attr_contents");
  if (size == 0)
    return;
  unsigned char *p = contents;
  *p++ = 'A';
  const elf_backend_table *be = elf_backend(d);
  for (int vendor = 0; vendor < 2; vendor++) {
    xol_size_type vsize = vendor_obj_attr_size(d, vendor);
    if (vsize == 0)
      continue;
    const char *name = vendor_name(d, vendor);
    size_t namelen = strlen(name) + 1;
    d->target->write_u32(vsize, p);
    p += 4;
    memcpy(p, name, namelen);
    p += namelen;
    *p++ = 1;
    // The inner length leaves out the vendor length and the name: 15 - 4 - 4 = 7 for the gnu
    // example.
    d->target->write_u32(vsize - 4 - namelen, p);
    p += 4;
    obj_attribute *attr = attr_table(d, vendor);
    for (unsigned i = 2; i < ELF_ATTR_TABLE_SIZE; i++) {
      unsigned tag = i;
      // The hook maps a position to the tag to write there. It must yield each slot from 2 up
      // exactly once, as the size was summed over those same slots.
      if (be->attr_write_order)
        tag = static_cast<unsigned>(be->attr_write_order(static_cast<int>(i)));
      if (tag < ELF_ATTR_TABLE_SIZE)
        p = write_obj_attribute(p, tag, &attr[tag]);
    }
    for (obj_attribute_node *n = elf_private(d)->attribute_lists[vendor]; n; n = n->next)
      p = write_obj_attribute(p, n->tag, &n->attr);
  }
}

// Tag 32 says which toolchain an object needs; inputs and output must agree.
// The link context record is not defined yet; the check works on the output
// descriptor directly until it is.
bool _xol_elf_merge_object_attributes(xol *in, xol_link_context *info) {
  xol *out = info ? info->output_file : nullptr;
  if (!out || !xol_is_elf(out) || !xol_is_elf(in) || !elf_private(in) || !elf_private(out))
    return true;
  for (int vendor = 0; vendor < 2; vendor++) {
    obj_attribute *ia = &attr_table(in, vendor)[32];
    obj_attribute *oa = &attr_table(out, vendor)[32];
    // A nonzero value with a string other than "gnu" asks for a specific toolchain, so the link is
    // refused before any comparison with the output.
    if (ia->int_value != 0 && (!ia->string || strcmp(ia->string, "gnu") != 0)) {
      _xol_error_handler(
          _("error: %pB: object has vendor-specific contents that must be processed by the "
            "'%s' toolchain"),
          in, or_empty(ia->string));
      return false;
    }
    bool str_differs = (ia->string == nullptr) != (oa->string == nullptr) ||
                       (ia->string && oa->string && strcmp(ia->string, oa->string) != 0);
    // A nonzero input value must match the output in both number and string, and a zero one needs
    // a zero output. An input of 1, "gnu" is thus refused while the output still has 0; two zeros
    // agree whatever their strings.
    if ((ia->int_value != 0 && (ia->int_value != oa->int_value || str_differs)) ||
        (ia->int_value == 0 && oa->int_value != 0)) {
      _xol_error_handler(_("error: %pB: object tag '%d, %s' is incompatible with tag '%d, %s'"),
                         in, ia->int_value, or_empty(ia->string), oa->int_value,
                         or_empty(oa->string));
      return false;
    }
  }
  return true;
}

// Asks the back end about a tag it doesn't know, naming the output if that has a value and
// otherwise the input. TAG indexes the table directly, so it must be below ELF_ATTR_TABLE_SIZE.
bool _xol_elf_merge_unknown_attribute_low(xol *in, xol *out, int tag) {
  obj_attribute *ia = &attr_table(in, 0)[tag];
  obj_attribute *oa = &attr_table(out, 0)[tag];
  const elf_backend_table *be = elf_backend(out);
  bool result = true;
  if (has_value(oa))
    result = be->attr_unknown_tag ? be->attr_unknown_tag(out, tag) : true;
  else if (has_value(ia))
    result = be->attr_unknown_tag ? be->attr_unknown_tag(in, tag) : true;
  // A value survives only when both sides agree; otherwise the output's is cleared, even if the
  // hook accepted the tag.
  if (!same_value(ia, oa)) {
    oa->int_value = 0;
    oa->string = nullptr;
  }
  return result;
}

// Walks both lists in step, relying on their tag order. The output keeps just the nodes whose tag
// and value also occur in the input, and dropped nodes are only unlinked.
bool _xol_elf_merge_unknown_attribute_list(xol *in, xol *out) {
  obj_attribute_node *ip = elf_private(in)->attribute_lists[0];
  obj_attribute_node **opp = &elf_private(out)->attribute_lists[0];
  bool result = true;
  auto report = [&](xol *who, unsigned tag) {
    // The first refusal settles the result, so the hook is not asked again, but the walk goes on
    // and still prunes the list.
    if (!result)
      return;
    const elf_backend_table *be = elf_backend(who);
    if (be->attr_unknown_tag && !be->attr_unknown_tag(who, static_cast<int>(tag)))
      result = false;
  };
  while (ip || *opp) {
    obj_attribute_node *op = *opp;
    if (op && (!ip || op->tag < ip->tag)) {
      report(out, op->tag);
      *opp = op->next;
    } else if (ip && (!op || ip->tag < op->tag)) {
      report(in, ip->tag);
      ip = ip->next;
    } else if (same_value(&ip->attr, &op->attr)) {
      report(out, op->tag);
      ip = ip->next;
      opp = &op->next;
    } else {
      // The tags are equal but the values differ, so the output's node goes. The input's node
      // stays current and is compared with the next output node on the following turn.
      report(out, op->tag);
      *opp = op->next;
    }
  }
  return result;
}

}  // extern "C"
