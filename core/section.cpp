// Sections: the standard sections, creation and naming in a descriptor's
// section table, lookup, listing and contents.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "libxol.h"

namespace {

asymbol std_symbols[4] = {
    {nullptr, "*COM*", 0, SYF_SECTION_SYM, &_xol_std_section[0], nullptr},
    {nullptr, "*UND*", 0, SYF_SECTION_SYM, &_xol_std_section[1], nullptr},
    {nullptr, "*ABS*", 0, SYF_SECTION_SYM, &_xol_std_section[2], nullptr},
    {nullptr, "*IND*", 0, SYF_SECTION_SYM, &_xol_std_section[3], nullptr},
};

constexpr asection std_section(unsigned int idx, const char *name, uint32_t flags) {
  asection s{};
  s.name = name;
  s.id = idx;
  s.flags = flags;
  s.gc_keep = 1;
  s.out_section = &_xol_std_section[idx];
  s.symbol = &std_symbols[idx];
  s.symbol_slot = &_xol_std_section[idx].symbol;
  return s;
}

constexpr const char *kStdNames[4] = {"*COM*", "*UND*", "*ABS*", "*IND*"};

int std_section_index(const char *name) {
  for (int i = 0; i < 4; i++)
    if (strcmp(name, kStdNames[i]) == 0)
      return i;
  return -1;
}

inline xol_section_hash_entry *entry_of(asection *sec) {
  return (xol_section_hash_entry *)((char *)sec - offsetof(xol_section_hash_entry, section));
}

/* The next entry after E in its bucket chain with the same name.  */
xol_section_hash_entry *next_same_name(xol_section_hash_entry *e) {
  for (xol_hash_node *n = e->root.next; n != nullptr; n = n->next)
    if (n->hash == e->root.hash && strcmp(n->key, e->root.key) == 0)
      return (xol_section_hash_entry *)n;
  return nullptr;
}

/* The first named (linked-in) section of NAME in D's table.  */
xol_section_hash_entry *first_named(xol *d, const char *name) {
  auto *e = (xol_section_hash_entry *)xol_hash_lookup(&d->section_table, name, false, false);
  while (e != nullptr && e->section.name == nullptr)
    e = next_same_name(e);
  return e;
}

/* NAME's entry in D's section table, made when absent; the table's
   lookup, without hashing a name whose hash was given ahead (see
   _xol_section_name_hash_hint).  */
xol_section_hash_entry *entry_for_name(xol *d, const char *name) {
  xol_hash_table *table = &d->section_table;
  xol_section_name_hint &told = _xol_section_name_hint_told;
  if (name == nullptr || name != told.name)
    return (xol_section_hash_entry *)xol_hash_lookup(table, name, true, false);
  told.name = nullptr;
  return (xol_section_hash_entry *)_xol_hash_lookup_hashed(table, name, told.hash, 0, true,
                                                           false);
}

/* Zeroes a section record with inline stores: in two parts, each short
   enough for the compiler to store itself, which it would otherwise merge
   into one call of the library's memset for every section made.  */
inline void clear_section_record(asection *sec) {
  constexpr size_t first = sizeof(asection) < 256 ? sizeof(asection) : 256;
  char *b = (char *)sec;
  memset(b, 0, first);
  __asm__("" : : "r"(b) : "memory");
  memset(b + first, 0, sizeof(asection) - first);
}

inline bool range_fits(xol_file_ptr offset, xol_size_type count, xol_size_type limit) {
  uint64_t off = (uint64_t)offset;
  return offset >= 0 && off <= limit && count <= limit - off;
}

// Compressed contents are not read as stored by the generic reader.
bool refuse_compressed(xol *d, asection *sec) {
  _xol_error_handler(_("%pB: unable to get decompressed section %pA"), d, sec);
  xol_set_error(xol_error_invalid_operation);
  return false;
}

// The generic reader's work for a span known to lie within SEC, which is
// not compressed: COUNT (non-zero) stored bytes at OFFSET, from what the
// cache holds or through the stream.
[[gnu::noinline]] bool read_stored_span(xol *d, asection *sec, void *buffer,
                                       xol_file_ptr offset, xol_size_type count) {
  // What the cache holds of D ends at D's own end (an archive member's
  // too): a span it gives lies in the file and in D.
  if (sec->contents_pos >= 0 &&
      _xol_read_held(d, (uint64_t)sec->contents_pos + (uint64_t)offset, buffer, count))
    return true;
  uint64_t end = (uint64_t)offset + count;
  if (sec->contents_pos < 0 || end > UINT64_MAX - (uint64_t)sec->contents_pos) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (d->member_info != nullptr && d->container != nullptr && !d->container->thin_archive &&
      end + (uint64_t)sec->contents_pos > xol_arelt_size(d)) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (xol_seek(d, sec->contents_pos + offset, SEEK_SET) != 0)
    return false;
  return xol_bread(buffer, count, d) == (int64_t)count;
}

}  // namespace

extern "C" {

XOL_API asection _xol_std_section[4] = {
    std_section(0, "*COM*", SF_IS_COMMON),
    std_section(1, "*UND*", 0),
    std_section(2, "*ABS*", 0),
    std_section(3, "*IND*", 0),
};

XOL_API unsigned int xol_next_section_id = 16;

xol_section_name_hint _xol_section_name_hint_told;

XOL_API xol_hash_node *xol_section_hash_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                                const char *key) {
  if (entry == nullptr) {
    entry = (xol_hash_node *)xol_hash_allocate(table, sizeof(xol_section_hash_entry));
    if (entry == nullptr)
      return nullptr;
  }
  entry = xol_hash_newfunc(entry, table, key);
  if (entry != nullptr)
    clear_section_record(&((xol_section_hash_entry *)entry)->section);
  return entry;
}

XOL_API bool _xol_generic_new_section_hook(xol *d, asection *sec) {
  asymbol *sym = d->target->new_symbol(d);
  if (sym == nullptr)
    return false;
  sym->name = sec->name;
  sym->value = 0;
  sym->flags = SYF_SECTION_SYM;
  sym->section = sec;
  sec->symbol = sym;
  sec->symbol_slot = &sec->symbol;
  return true;
}

XOL_API asection *xol_section_init(xol *d, asection *sec) {
  sec->id = xol_next_section_id;
  sec->index = d->section_count;
  sec->owner = d;
  if (!d->target->section_created(d, sec)) {
    /* Leave no half-made section behind: an unnamed entry is invisible to
       lookups and is reused by the next creation of the name.  */
    sec->name = nullptr;
    return nullptr;
  }
  d->section_count++;
  xol_next_section_id++;
  sec->next = nullptr;
  sec->prev = d->last_section;
  if (d->last_section != nullptr)
    d->last_section->next = sec;
  else
    d->first_section = sec;
  d->last_section = sec;
  return sec;
}

XOL_API void xol_section_list_clear(xol *d) {
  d->first_section = nullptr;
  d->last_section = nullptr;
  d->section_count = 0;
  /* Every entry is counted, so an empty table needs no clearing.  */
  if (d->section_table.buckets != nullptr && d->section_table.entry_count != 0)
    memset(d->section_table.buckets, 0,
           sizeof(xol_hash_node *) * (size_t)d->section_table.bucket_count);
  d->section_table.entry_count = 0;
  d->section_table.changes++;
}

XOL_API asection *xol_get_section_by_name(xol *d, const char *name) {
  xol_section_hash_entry *e = first_named(d, name);
  return e != nullptr ? &e->section : nullptr;
}

XOL_API asection *xol_get_next_section_by_name(xol *d, asection *sec) {
  for (xol_section_hash_entry *e = next_same_name(entry_of(sec)); e != nullptr;
       e = next_same_name(e))
    if (e->section.name != nullptr)
      return &e->section;

  if (d == nullptr)
    return nullptr;
  /* For a link output link_next holds the link hash table, not a
     descriptor: the chain of inputs only continues from inputs.  */
  if (d->linker_output)
    return nullptr;
  for (xol *in = (xol *)d->link_next; in != nullptr; in = (xol *)in->link_next) {
    if (in->linker_output)
      break;
    asection *s = xol_get_section_by_name(in, sec->name);
    if (s != nullptr)
      return s;
  }
  return nullptr;
}

XOL_API asection *xol_get_linker_section(xol *d, const char *name) {
  for (xol_section_hash_entry *e = first_named(d, name); e != nullptr; e = next_same_name(e))
    if (e->section.name != nullptr && (e->section.flags & SF_LINKER_CREATED) != 0)
      return &e->section;
  return nullptr;
}

XOL_API asection *xol_get_section_by_name_if(xol *d, const char *name,
                                             xol_section_predicate pred, void *arg) {
  for (xol_section_hash_entry *e = first_named(d, name); e != nullptr; e = next_same_name(e))
    if (e->section.name != nullptr && pred(d, &e->section, arg))
      return &e->section;
  return nullptr;
}

XOL_API char *xol_get_unique_section_name(xol *d, const char *templat, int *count) {
  size_t len = strlen(templat);
  size_t cap = len + 8;
  char *sname = (char *)xol_malloc(cap);
  if (sname == nullptr)
    return nullptr;
  memcpy(sname, templat, len);
  int num = count != nullptr ? *count : 1;
  do {
    /* The buffer holds up to six digits after the '.'.  */
    if (num < 0 || num > 999999)
      _xol_abort("section", __LINE__, __func__);
    snprintf(sname + len, cap - len, ".%d", num);
    num++;
  } while (xol_get_section_by_name(d, sname) != nullptr);
  if (count != nullptr)
    *count = num;
  return sname;
}

XOL_API asection *xol_make_section_old_way(xol *d, const char *name) {
  if (d->output_begun) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  /* The standard sections are library-wide and shared by every
     descriptor: no per-descriptor data is attached to them.  */
  int std = std_section_index(name);
  if (std >= 0)
    return &_xol_std_section[std];

  auto *e = (xol_section_hash_entry *)xol_hash_lookup(&d->section_table, name, true, false);
  if (e == nullptr)
    return nullptr;
  /* An unnamed entry left by a failed creation (or an older duplicate)
     may sit before the named one.  */
  for (xol_section_hash_entry *n = e; n != nullptr; n = next_same_name(n))
    if (n->section.name != nullptr)
      return &n->section;
  e->section.name = name;
  return xol_section_init(d, &e->section);
}

XOL_API asection *xol_make_section_anyway_with_flags(xol *d, const char *name, uint32_t flags) {
  if (d->output_begun) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  xol_section_hash_entry *e = entry_for_name(d, name);
  if (e == nullptr)
    return nullptr;

  xol_section_hash_entry *named = e;
  while (named != nullptr && named->section.name == nullptr)
    named = next_same_name(named);
  asection *newsect = &e->section;
  if (named != nullptr) {
    /* A new entry right after the oldest section of the name: a lookup
       still finds the oldest, and the chain walks on to the newer ones.  */
    xol_hash_table *table = &d->section_table;
    auto *ne = (xol_section_hash_entry *)table->entry_constructor(nullptr, table, name);
    if (ne == nullptr)
      return nullptr;
    ne->root.key = named->root.key;
    ne->root.hash = named->root.hash;
    ne->root.next = named->root.next;
    named->root.next = &ne->root;
    table->entry_count++;
    table->changes++;
    newsect = &ne->section;  // cleared by the constructor
  }
  newsect->flags = flags;
  newsect->name = name;
  return xol_section_init(d, newsect);
}


XOL_API asection *xol_make_section_anyway(xol *d, const char *name) {
  return xol_make_section_anyway_with_flags(d, name, 0);
}

XOL_API asection *xol_make_section_with_flags(xol *d, const char *name, uint32_t flags) {
  if (d == nullptr || name == nullptr || d->output_begun) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  if (std_section_index(name) >= 0)
    return nullptr;
  auto *e = (xol_section_hash_entry *)xol_hash_lookup(&d->section_table, name, true, false);
  if (e == nullptr)
    return nullptr;
  for (xol_section_hash_entry *n = e; n != nullptr; n = next_same_name(n))
    if (n->section.name != nullptr)
      return nullptr;
  e->section.name = name;
  e->section.flags = flags;
  return xol_section_init(d, &e->section);
}

XOL_API asection *xol_make_section(xol *d, const char *name) {
  return xol_make_section_with_flags(d, name, 0);
}

XOL_API bool xol_set_section_flags(asection *sec, uint32_t flags) {
  sec->flags = flags;
  return true;
}

XOL_API void xol_rename_section(asection *sec, const char *newname) {
  xol_section_hash_entry *e = entry_of(sec);
  sec->name = newname;
  xol_hash_rename(&sec->owner->section_table, newname, &e->root);
}

XOL_API void xol_map_over_sections(xol *d, void (*operation)(xol *, asection *, void *),
                                   void *arg) {
  unsigned int i = 0;
  for (asection *sec = d->first_section; sec != nullptr; sec = sec->next, i++)
    operation(d, sec, arg);
  if (i != d->section_count)
    _xol_abort("section", __LINE__, __func__);
}

XOL_API asection *xol_sections_find_if(xol *d, xol_section_predicate pred, void *arg) {
  for (asection *sec = d->first_section; sec != nullptr; sec = sec->next)
    if (pred(d, sec, arg))
      return sec;
  return nullptr;
}

XOL_API bool xol_set_section_size(asection *sec, xol_size_type size) {
  if (sec->owner == nullptr || sec->owner->output_begun) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  sec->size = size;
  return true;
}

XOL_API bool xol_set_section_contents(xol *d, asection *sec, const void *data,
                                      xol_file_ptr offset, xol_size_type count) {
  if ((sec->flags & SF_HAS_CONTENTS) == 0) {
    xol_set_error(xol_error_no_contents);
    return false;
  }
  if (!range_fits(offset, count, sec->size)) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (d->direction != xol_write_direction && d->direction != xol_both_direction) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (sec->contents != nullptr && count != 0 && (const unsigned char *)data != sec->contents + offset)
    memmove(sec->contents + offset, data, count);
  if (!d->target->write_section_contents(d, sec, data, offset, count))
    return false;
  d->output_begun = 1;
  return true;
}

XOL_API bool xol_get_section_contents(xol *d, asection *sec, void *buffer,
                                      xol_file_ptr offset, xol_size_type count) {
  if ((sec->flags & SF_CONSTRUCTOR) != 0) {
    memset(buffer, 0, count);
    return true;
  }
  if (!range_fits(offset, count, _xol_section_contents_limit(d, sec))) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (count == 0)
    return true;
  return _xol_read_section_span(d, sec, buffer, offset, count);
}

const unsigned char *_xol_section_bytes_held(xol *d, const asection *sec) {
  if ((sec->flags & (SF_CONSTRUCTOR | SF_HAS_CONTENTS | SF_IN_MEMORY)) != SF_HAS_CONTENTS ||
      sec->compress_state != CSTAT_NONE || (sec->raw_size != 0 && sec->raw_size != sec->size) ||
      sec->contents_pos < 0 || d->target->read_section_contents != _xol_generic_get_section_contents)
    return nullptr;
  return _xol_held_in_place(d, static_cast<uint64_t>(sec->contents_pos), sec->size);
}

bool _xol_read_section_span(xol *d, asection *sec, void *buffer, xol_file_ptr offset,
                            xol_size_type count) {
  if ((sec->flags & (SF_CONSTRUCTOR | SF_HAS_CONTENTS)) != SF_HAS_CONTENTS) {
    memset(buffer, 0, count);
    return true;
  }
  if ((sec->flags & SF_IN_MEMORY) != 0) {
    if (sec->contents == nullptr) {
      sec->flags &= ~SF_IN_MEMORY;
      xol_set_error(xol_error_invalid_operation);
      return false;
    }
    memcpy(buffer, sec->contents + offset, count);
    return true;
  }
  // The generic reader is entered past the range check just made.
  if (d->target->read_section_contents == _xol_generic_get_section_contents) {
    if (sec->compress_state != 0) [[unlikely]]
      return refuse_compressed(d, sec);
    return read_stored_span(d, sec, buffer, offset, count);
  }
  return d->target->read_section_contents(d, sec, buffer, offset, count);
}

XOL_API bool xol_malloc_and_get_section(xol *d, asection *sec, unsigned char **buf) {
  *buf = nullptr;
  return xol_get_full_section_contents(d, sec, buf);
}

XOL_API bool _xol_generic_get_section_contents(xol *d, asection *sec, void *buffer,
                                               xol_file_ptr offset, xol_size_type count) {
  if (count == 0)
    return true;
  if (sec->compress_state != 0)
    return refuse_compressed(d, sec);
  if (!range_fits(offset, count, _xol_section_contents_limit(d, sec))) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  return read_stored_span(d, sec, buffer, offset, count);
}

XOL_API bool _xol_generic_set_section_contents(xol *d, asection *sec, const void *data,
                                               xol_file_ptr offset, xol_size_type count) {
  if (count == 0)
    return true;
  return _xol_write_at(d, sec->contents_pos + offset, data, count);
}

}  // extern "C"
