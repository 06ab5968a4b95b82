// Stabs sections in a link: every input's strings move to one shared,
// deduplicated ".stabstr"; a header file's entries seen again (a begin- to
// end-include block with the same text) become one exclude entry; entries
// of discarded functions and variables go; the kept entries are written
// with their new string offsets.
//
// An entry is 12 bytes: string index (u32), type, other, description (u16),
// value (u32).  Type 0 entries head a piece of the string table.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include <vector>

#include "libxol.h"

namespace {

// Size of one entry in bytes; positions, sizes and skip amounts below are multiples of it, and a
// section whose size is not a multiple is left unedited.
constexpr xol_size_type kEntry = 12;
constexpr unsigned kStrx = 0, kType = 4, kDesc = 6, kValue = 8;
constexpr unsigned N_FUN = 0x24, N_STSYM = 0x26, N_LCSYM = 0x28, N_BINCL = 0x82,
                   N_EINCL = 0xa2, N_EXCL = 0xc2;
// Marks an entry of new_index as removed. _xol_stringtab_add signals failure with the same
// all-ones value, so its result is tested before it is stored; a failure would otherwise read as a
// dropped entry.
constexpr xol_size_type kDropped = ~static_cast<xol_size_type>(0);

// One distinct body seen under a header name. The same name can expand differently from input to
// input, so the bodies form a list. The node is allocated from the includes table, while text is a
// separate malloc block of count bytes with no NUL.
struct stab_include_copy {
  stab_include_copy *next;
  uint64_t sum;
  uint64_t count;
  char *text;
};

// Table entry keyed by header name. root has to stay the first member, because the code casts
// between xol_hash_node pointers and pointers to this type.
struct stab_include_entry {
  xol_hash_node root;
  stab_include_copy *copies;
};

// A section with no output section yet does not count as discarded; only one mapped to the
// absolute section does.
bool discarded(const asection *s) {
  return s->out_section && xol_is_abs_section(s->out_section);
}

// A section's contents on the heap, followed by one NUL so that no string
// walk leaves the buffer.
unsigned char *read_with_nul(xol *d, asection *s, xol_size_type size) {
  auto *buf = static_cast<unsigned char *>(xol_malloc(size + 1));
  if (!buf)
    return nullptr;
  if (!xol_get_section_contents(d, s, buf, 0, size)) {
    free(buf);
    return nullptr;
  }
  buf[size] = 0;
  return buf;
}

// Frees the text blocks first, since they are reached through the table's own nodes, then the
// table. Clearing includes_ready makes a second call do nothing.
void free_includes(stab_link_state *state) {
  if (!state->includes_ready)
    return;
  xol_hash_table *t = &state->includes;
  for (uint32_t i = 0; i < t->bucket_count; i++)
    for (xol_hash_node *n = t->buckets[i]; n; n = n->next)
      for (stab_include_copy *c = reinterpret_cast<stab_include_entry *>(n)->copies; c;
           c = c->next)
        free(c->text);
  xol_hash_table_free(t);
  state->includes_ready = 0;
}

// Stores for each entry the number of bytes removed before it. With entries kept, dropped,
// dropped, kept the result is 0, 0, 12, 24. The sums start from zero on each call, so this can be
// rerun after more entries are dropped.
void compute_skips(stab_section_edits *e, uint64_t count) {
  xol_size_type skipped = 0;
  for (uint64_t i = 0; i < count; i++) {
    e->cumulative_skips[i] = skipped;
    if (e->new_index[i] == kDropped)
      skipped += kEntry;
  }
}

}  // namespace

extern "C" {

xol_hash_node *stab_link_includes_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                          const char *name) {
  // Storage is allocated only when the caller passes none, so a caller may supply a larger entry
  // of its own. Either way the list of copies starts out empty.
  if (!entry)
    entry = static_cast<xol_hash_node *>(xol_hash_allocate(table, sizeof(stab_include_entry)));
  if (entry)
    reinterpret_cast<stab_include_entry *>(entry)->copies = nullptr;
  return entry;
}

// Plans the edits for one input and changes no contents: new_index gets each kept entry's new
// string index or kDropped, and header_edits lists the begin entries to patch.
// _xol_write_section_stabs applies both later. A true result with *slot untouched means the
// section is to be copied as it stands; false means an error.
bool _xol_link_section_stabs(xol *d, stab_link_state *state, asection *stabsec,
                             asection *strsec, stab_section_edits **slot,
                             xol_size_type *string_offset) {
  if (stabsec->size == 0 || strsec->size == 0 || stabsec->size % kEntry != 0 ||
      (strsec->flags & SF_RELOC) || discarded(stabsec) || discarded(strsec))
    return true;
  // Sections the file cannot hold are not edited (nor read here).
  xol_size_type file_size = xol_get_file_size(d);
  // A file size of zero is taken as unknown, so the check is skipped then.
  if (file_size != 0 && (stabsec->size > file_size || strsec->size > file_size))
    return true;

  // True just for the input that creates the shared state. Its first type 0 entry is the one
  // header the link keeps.
  bool first = false;
  if (!state->strings) {
    first = true;
    state->strings = _xol_stringtab_init();
    if (!state->strings)
      return false;
    if (_xol_stringtab_add(state->strings, "", true, true) == kDropped)
      return false;
    if (!xol_hash_table_init(&state->includes, stab_link_includes_newfunc,
                             sizeof(stab_include_entry)))
      return false;
    // Set only once the table is initialised, so that free_includes never walks a table that was
    // not set up.
    state->includes_ready = 1;
    state->stabstr = xol_make_section_anyway_with_flags(
        d, ".stabstr", SF_HAS_CONTENTS | SF_READONLY | SF_DEBUGGING | SF_LINKER_CREATED);
    if (!state->stabstr)
      return false;
  }

  uint64_t count = stabsec->size / kEntry;
  auto *edits = static_cast<stab_section_edits *>(xol_zalloc(d, sizeof(stab_section_edits)));
  if (!edits)
    return false;
  edits->new_index =
      static_cast<xol_size_type *>(xol_zalloc(d, count * sizeof(xol_size_type)));
  if (!edits->new_index)
    return false;
  // Keeps the input size, because size shrinks below. The discard, write and offset functions
  // index new_index by input position and need the old extent.
  stabsec->raw_size = stabsec->size;

  xol_size_type strsize = strsec->size;
  unsigned char *stabs = read_with_nul(d, stabsec, stabsec->size);
  unsigned char *strs = stabs ? read_with_nul(d, strsec, strsize) : nullptr;
  char *text = nullptr;
  size_t text_cap = 0;
  bool ok = stabs && strs;
  const xol_target *t = d->target;
  uint64_t skipped = 0;
  // stroff is where the current piece of the string table starts and next_stroff where the next
  // one will. The caller's *string_offset carries the position from one call to the next; without
  // it, counting starts at 0.
  xol_size_type stroff = 0, next_stroff = string_offset ? *string_offset : 0;

  // The string of entry SYM in the current piece, or null (reported).
  auto string_of = [&](const unsigned char *sym) -> const char * {
    // Indexes are relative to the piece: with stroff 100 and an index of 5 the string is at byte
    // 105. The check covers only the start, as the NUL added by read_with_nul ends the last
    // string.
    xol_size_type at = stroff + t->read_u32(sym + kStrx);
    if (at >= strsize) {
      _xol_error_handler(_("%pB(%pA+%#lx): stabs entry has invalid string index"), d, stabsec,
                         static_cast<unsigned long>(sym - stabs));
      xol_set_error(xol_error_bad_value);
      return nullptr;
    }
    return reinterpret_cast<const char *>(strs) + at;
  };

  for (uint64_t i = 0; ok && i < count; i++) {
    // An earlier begin entry may already have dropped this one as part of a repeated block.
    if (edits->new_index[i] == kDropped)
      continue;
    unsigned char *sym = stabs + i * kEntry;
    unsigned type = sym[kType];
    if (type == 0) {
      // The offsets advance even when the header itself is dropped, since the entries after it
      // still count from the new piece. If the first header has value 100, strings after the
      // second header start at 100.
      stroff = next_stroff;
      next_stroff += t->read_u32(sym + kValue);
      if (string_offset)
        *string_offset = next_stroff;
      if (!first) {
        edits->new_index[i] = kDropped;
        skipped++;
        continue;
      }
      first = false;
    }
    const char *s = string_of(sym);
    if (!s) {
      ok = false;
      break;
    }
    xol_size_type idx = _xol_stringtab_add(state->strings, s, true, true);
    if (idx == kDropped) {
      ok = false;
      break;
    }
    edits->new_index[i] = idx;
    if (type != N_BINCL)
      continue;

    // The block's fingerprint: its own entries' strings, without the file
    // numbers after '('.
    uint64_t sum = 0, chars = 0;
    // Depth of blocks nested inside this one. Their strings stay out of the fingerprint, because
    // each nested begin entry gets its own turn in the outer loop. The scan stops at the end entry
    // met at depth 0, at a type 0 entry or at the end of the section.
    int nest = 0;
    for (uint64_t k = i + 1; k < count; k++) {
      const unsigned char *inc = stabs + k * kEntry;
      unsigned itype = inc[kType];
      if (itype == 0)
        break;
      // An exclude entry stands for a whole block and has no end entry, so it must not change the
      // depth.
      if (itype == N_EXCL)
        continue;
      if (itype == N_EINCL) {
        if (nest == 0)
          break;
        nest--;
        continue;
      }
      if (itype == N_BINCL) {
        nest++;
        continue;
      }
      if (nest != 0)
        continue;
      const char *p = string_of(inc);
      if (!p) {
        ok = false;
        break;
      }
      for (; *p; p++) {
        // The buffer grows in steps of 32768 bytes and is reused for later blocks, so text can
        // hold old bytes past chars.
        if (chars + 1 >= text_cap) {
          size_t cap = text_cap + 32768;
          char *grown = static_cast<char *>(xol_realloc(text, cap));
          if (!grown) {
            ok = false;
            break;
          }
          text = grown;
          text_cap = cap;
        }
        text[chars++] = *p;
        sum += static_cast<unsigned char>(*p);
        // The '(' is kept and the digits after it are passed over, as file numbers differ between
        // inputs. "a(12,3)" is recorded as "a(,3)", which adds 5 to chars and 273 to sum, so
        // "a(7,3)" matches it.
        if (*p == '(') {
          while (isdigit(static_cast<unsigned char>(p[1])))
            p++;
        }
      }
      if (!ok)
        break;
    }
    if (!ok)
      break;

    auto *entry = reinterpret_cast<stab_include_entry *>(
        xol_hash_lookup(&state->includes, s, true, true));
    auto *edit = static_cast<stab_header_edit *>(xol_zalloc(d, sizeof(stab_header_edit)));
    if (!entry || !edit) {
      ok = false;
      break;
    }
    // The offset is the position in the input section, so the write step has to apply these edits
    // before it moves entries.
    edit->offset = i * kEntry;
    // The kept begin entry and the exclude entries for later repeats carry the same sum in their
    // value field, which lets a reader pair an exclusion with the block it refers to.
    edit->value = sum;
    edit->type = N_BINCL;
    edit->next = edits->header_edits;
    edits->header_edits = edit;

    stab_include_copy *same = nullptr;
    // Sum and length are compared first as a cheap filter, but the bytes decide, since different
    // texts can share a sum. The chars == 0 test matters because text is still null if no block
    // has had any characters so far.
    for (stab_include_copy *c = entry->copies; c; c = c->next)
      if (c->sum == sum && c->count == chars && (chars == 0 || memcmp(c->text, text, chars) == 0)) {
        same = c;
        break;
      }
    if (!same) {
      auto *c = static_cast<stab_include_copy *>(
          xol_hash_allocate(&state->includes, sizeof(stab_include_copy)));
      if (!c) {
        ok = false;
        break;
      }
      c->sum = sum;
      c->count = chars;
      // At least one byte is requested, so that a null result can only mean failure and not an
      // empty block.
      c->text = static_cast<char *>(xol_malloc(chars ? chars : 1));
      if (!c->text) {
        ok = false;
        break;
      }
      if (chars)
        memcpy(c->text, text, chars);
      // Linked in only after text is set, so free_includes finds no half-built copy. The block
      // itself stays as it is, being the first with this body.
      c->next = entry->copies;
      entry->copies = c;
      continue;
    }

    // Seen before: one exclude entry stands for the block.
    edit->type = N_EXCL;
    nest = 0;
    // Drops the block's own entries and its closing end entry. Nested begin and end entries and
    // their contents are left for the outer loop, which reaches each nested begin entry later and
    // judges it separately.
    for (uint64_t k = i + 1; k < count; k++) {
      unsigned itype = stabs[k * kEntry + kType];
      if (itype == N_EINCL) {
        if (nest == 0) {
          edits->new_index[k] = kDropped;
          skipped++;
          break;
        }
        nest--;
      } else if (itype == N_BINCL) {
        nest++;
      } else if (itype == N_EXCL) {
        continue;
      } else if (nest == 0) {
        // The test keeps skipped exact: an entry counted twice would make the new section size too
        // small.
        if (edits->new_index[k] != kDropped) {
          edits->new_index[k] = kDropped;
          skipped++;
        }
      }
    }
  }
  free(text);
  free(stabs);
  free(strs);
  if (!ok)
    return false;

  stabsec->size = (count - skipped) * kEntry;
  if (stabsec->size == 0)
    stabsec->flags |= SF_EXCLUDE | SF_KEEP;
  // The strings needed from this section are now in the shared table, so the input string section
  // itself is left out of the output.
  strsec->flags |= SF_EXCLUDE | SF_KEEP;
  // Refreshed after each input, since the shared table keeps growing as strings are added.
  state->stabstr->size = _xol_stringtab_size(state->strings);
  stabsec->info_kind = SEC_INFO_STABS;
  if (skipped) {
    // Allocated only if something was dropped. While it is null, _xol_stab_section_offset returns
    // offsets inside the section unchanged.
    edits->cumulative_skips =
        static_cast<xol_size_type *>(xol_alloc(d, count * sizeof(xol_size_type)));
    if (!edits->cumulative_skips)
      return false;
    compute_skips(edits, count);
  }
  *slot = edits;
  return true;
}

// Runs after _xol_link_section_stabs and removes further entries, those of functions and variables
// the callback reports as deleted. It reads the input again at its original size, so string
// indexes and types are the unedited ones. Returns true only if this call dropped something; false
// covers both no change and failure.
bool _xol_discard_section_stabs(xol *d, asection *stabsec, stab_section_edits *edits,
                                bool (*deleted)(xol_vma offset, void *cookie), void *cookie) {
  xol_size_type size = stabsec->raw_size ? stabsec->raw_size : stabsec->size;
  if (size == 0 || size % kEntry != 0 || discarded(stabsec) || !edits)
    return false;
  unsigned char *stabs = read_with_nul(d, stabsec, size);
  if (!stabs)
    return false;
  uint64_t count = size / kEntry, skipped = 0;
  // -1 means outside any function, 0 inside a kept one and 1 inside a deleted one.
  int deleting = -1;
  const xol_target *t = d->target;
  for (uint64_t i = 0; i < count; i++) {
    if (edits->new_index[i] == kDropped)
      continue;
    const unsigned char *sym = stabs + i * kEntry;
    unsigned type = sym[kType];
    if (type == N_FUN) {
      // A function entry with string index 0 marks the end of a function. It is kept only after a
      // kept function; both 1 and -1 drop it, so an end with no start before it goes too.
      if (t->read_u32(sym + kStrx) == 0) {
        if (deleting) {
          edits->new_index[i] = kDropped;
          skipped++;
        }
        deleting = -1;
        continue;
      }
      // The callback gets the offset of the value field, not of the entry: for entry 3 that is 3 *
      // 12 + 8 = 44.
      deleting = deleted(i * kEntry + kValue, cookie) ? 1 : 0;
    }
    if (deleting == 1) {
      edits->new_index[i] = kDropped;
      // Static variables are tested one by one only outside functions; inside one they share the
      // fate of the function.
      skipped++;
    } else if (deleting == -1 && (type == N_STSYM || type == N_LCSYM) &&
               deleted(i * kEntry + kValue, cookie)) {
      edits->new_index[i] = kDropped;
      skipped++;
    }
  }
  free(stabs);
  if (!skipped)
    return false;
  // Entries dropped by earlier passes were passed over above, so only the newly dropped ones are
  // subtracted.
  stabsec->size -= skipped * kEntry;
  if (stabsec->size == 0)
    stabsec->flags |= SF_EXCLUDE | SF_KEEP;
  if (!edits->cumulative_skips) {
    edits->cumulative_skips =
        static_cast<xol_size_type *>(xol_alloc(d, count * sizeof(xol_size_type)));
    if (!edits->cumulative_skips)
      return false;
  }
  compute_skips(edits, count);
  return true;
}

// Edits contents in place and then writes the shortened result. The buffer has to hold the full
// input section, raw_size bytes, not just the reduced size. Call it before
// _xol_write_stab_strings, which frees the string table whose size is needed here.
bool _xol_write_section_stabs(xol *out, stab_link_state *state, asection *stabsec,
                              stab_section_edits **slot, unsigned char *contents) {
  stab_section_edits *edits = *slot;
  asection *o = stabsec->out_section;
  if (!edits)
    return xol_set_section_contents(out, o, contents, stabsec->out_offset, stabsec->size);
  const xol_target *t = out->target;
  xol_size_type raw = stabsec->raw_size;
  for (stab_header_edit *h = edits->header_edits; h; h = h->next) {
    if (h->offset > raw || raw - h->offset < kEntry) {
      xol_assert("stabs", __LINE__);
      continue;
    }
    t->write_u32(h->value, contents + h->offset + kValue);
    contents[h->offset + kType] = static_cast<unsigned char>(h->type);
  }
  uint64_t count = raw / kEntry;
  // Kept entries slide down over dropped ones. The write position never passes the read position,
  // so no entry is overwritten before it is read. If entry 1 is dropped, entry 2 moves from byte
  // 24 to byte 12.
  unsigned char *to = contents;
  for (uint64_t i = 0; i < count; i++) {
    if (edits->new_index[i] == kDropped)
      continue;
    unsigned char *sym = contents + i * kEntry;
    if (to != sym)
      memmove(to, sym, kEntry);
    t->write_u32(edits->new_index[i], to + kStrx);
    // The one header kept in the link describes the whole output.
    if (to[kType] == 0) {
      // The count leaves out the header itself: an output section of 120 bytes holds 10 entries,
      // so 9 is written.
      t->write_u16((o->size / kEntry) - 1, to + kDesc);
      t->write_u32(_xol_stringtab_size(state->strings), to + kValue);
    }
    to += kEntry;
  }
  XOL_ASSERT(static_cast<xol_size_type>(to - contents) == stabsec->size);
  return xol_set_section_contents(out, o, contents, stabsec->out_offset, stabsec->size);
}

// Writes the shared strings at their place in the output, then releases the table and the include
// records whether or not the write worked. It is the last step, and a second call finds nothing to
// write or free.
bool _xol_write_stab_strings(xol *out, stab_link_state *state) {
  bool ok = true;
  asection *s = state->stabstr;
  if (s && state->strings && s->out_section && !xol_is_abs_section(s->out_section)) {
    asection *o = s->out_section;
    XOL_ASSERT(s->out_offset + _xol_stringtab_size(state->strings) <= o->size);
    ok = xol_seek(out, o->contents_pos + static_cast<xol_file_ptr>(s->out_offset), SEEK_SET) ==
             0 &&
         _xol_stringtab_emit(out, state->strings);
  }
  if (state->strings)
    _xol_stringtab_free(state->strings);
  state->strings = nullptr;
  free_includes(state);
  return ok;
}

// Maps an input offset to its place in the edited section, or to all ones if its entry was
// dropped. With only entry 1 dropped, offset 32 lies in entry 2, whose skip is 12, and becomes 20.
xol_vma _xol_stab_section_offset(asection *stabsec, stab_section_edits *edits, xol_vma offset) {
  if (!edits)
    return offset;
  // Offsets at or past the old end keep their distance from the end: with raw_size 120 and size
  // 96, offset 124 becomes 100.
  if (offset >= stabsec->raw_size)
    return offset - stabsec->raw_size + stabsec->size;
  if (edits->cumulative_skips) {
    uint64_t i = offset / kEntry;
    if (edits->new_index[i] == kDropped)
      return ~static_cast<xol_vma>(0);
    return offset - edits->cumulative_skips[i];
  }
  return offset;
}

// Gives the name without the usual N_ prefix, or null for a code not in the list, so callers have
// to handle null.
const char *xol_get_stab_name(int code) {
  switch (code) {
#define STAB(c, n) \
  case c:          \
    return n;
    STAB(0x0a, "INDR") STAB(0x14, "SETA") STAB(0x16, "SETT") STAB(0x18, "SETD")
    STAB(0x1a, "SETB") STAB(0x1c, "SETV") STAB(0x1e, "WARNING") STAB(0x20, "GSYM")
    STAB(0x22, "FNAME") STAB(0x24, "FUN") STAB(0x26, "STSYM") STAB(0x28, "LCSYM")
    STAB(0x2a, "MAIN") STAB(0x2c, "ROSYM") STAB(0x2e, "BNSYM") STAB(0x30, "PC")
    STAB(0x32, "NSYMS") STAB(0x34, "NOMAP") STAB(0x38, "OBJ") STAB(0x3c, "OPT")
    STAB(0x40, "RSYM") STAB(0x42, "M2C") STAB(0x44, "SLINE") STAB(0x46, "DSLINE")
    STAB(0x48, "BSLINE") STAB(0x4a, "DEFD") STAB(0x4c, "FLINE") STAB(0x4e, "ENSYM")
    STAB(0x50, "EHDECL") STAB(0x54, "CATCH") STAB(0x60, "SSYM") STAB(0x62, "ENDM")
    STAB(0x64, "SO") STAB(0x66, "OSO") STAB(0x6c, "ALIAS") STAB(0x80, "LSYM")
    STAB(0x82, "BINCL") STAB(0x84, "SOL") STAB(0xa0, "PSYM") STAB(0xa2, "EINCL")
    STAB(0xa4, "ENTRY") STAB(0xc0, "LBRAC") STAB(0xc2, "EXCL") STAB(0xc4, "SCOPE")
    STAB(0xd0, "PATCH") STAB(0xe0, "RBRAC") STAB(0xe2, "BCOMM") STAB(0xe4, "ECOMM")
    STAB(0xe8, "ECOML") STAB(0xea, "WITH") STAB(0xf0, "NBTEXT") STAB(0xf2, "NBDATA")
    STAB(0xf4, "NBBSS") STAB(0xf6, "NBSTS") STAB(0xf8, "NBLCS") STAB(0xfe, "LENG")
#undef STAB
    default:
      return nullptr;
  }
}

}  // extern "C"
