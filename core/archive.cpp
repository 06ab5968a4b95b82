// Archive reading: the recogniser, the symbol-map and long-name readers, the
// member-header parser, members by position, by map index and in sequence,
// the per-archive element cache, thin and nested archives, and clean-up.
#include "libxol.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cursor.h"

using xol_internal::add_overflows;
using xol_internal::mul_overflows;

namespace {

// Deepest chain of archives nested through thin archives that we follow.
constexpr int kMaxNesting = 16;

// Tells a failed system call from a short read. The callers in this document that test it keep the
// system-call error and set an archive error of their own for the rest.
bool last_error_is_syscall() { return xol_get_error() == xol_error_system_call; }

// Reads exactly COUNT bytes at the current position, through the library's
// positioned read; false on a short read.
bool read_exact(void *buf, xol_size_type count, xol *d) {
  // A count of zero succeeds without touching the file, and a position that cannot be told counts
  // as a failed read. Callers take xol_tell right after a read as the end of what was read.
  xol_file_ptr here = xol_tell(d);
  return count == 0 || (here >= 0 && _xol_read_at(d, static_cast<uint64_t>(here), buf, count));
}

// A decimal number inside [P, P + WIDTH): leading blanks, then digits only.
// False when there is no digit or the value overflows 64 bits.  *END gets the
// position after the digits.
bool parse_unsigned(const char *p, size_t width, uint64_t *value, size_t *end = nullptr) {
  // Scanning stops at the first character that is not a digit and leaves the rest unchecked, so
  // "120       " gives 120 with *END at 3. An all-blank field has no digit and fails.
  size_t i = 0;
  while (i < width && p[i] == ' ')
    i++;
  uint64_t v = 0;
  size_t first = i;
  for (; i < width && p[i] >= '0' && p[i] <= '9'; i++) {
    // Both steps are checked before a digit is accepted, so a value that does not fit is refused
    // instead of wrapping to a small, plausible size.
    if (mul_overflows(v, 10, &v) || add_overflows(v, static_cast<uint64_t>(p[i] - '0'), &v))
      return false;
  }
  if (i == first)
    return false;
  *value = v;
  if (end)
    *end = i;
  return true;
}

// strtol-like within [P, P + WIDTH): blanks, an optional sign, digits.  No
// digit gives 0.  False on overflow.
bool parse_signed(const char *p, size_t width, int64_t *value, size_t *end) {
  size_t i = 0;
  while (i < width && p[i] == ' ')
    i++;
  bool neg = false;
  if (i < width && (p[i] == '-' || p[i] == '+')) {
    neg = p[i] == '-';
    i++;
  }
  uint64_t v = 0;
  size_t first = i;
  for (; i < width && p[i] >= '0' && p[i] <= '9'; i++) {
    if (mul_overflows(v, 10, &v) || add_overflows(v, static_cast<uint64_t>(p[i] - '0'), &v))
      return false;
  }
  // A sign with no digit after it also ends here. *END of 0 is how a caller tells "no number" from
  // a written 0.
  if (i == first) {
    *value = 0;
    *end = 0;
    return true;
  }
  // A negative number may have a magnitude one larger than INT64_MAX. The negation below is done
  // on the unsigned value, so INT64_MIN is reached without signed overflow.
  if (v > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0))
    return false;
  *value = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  *end = i;
  return true;
}

// The element cache.
hashval_t hash_file_ptr(const void *p) {
  // Folds the upper half of the position into the lower, because hashval_t keeps 32 bits. Position
  // 0x100000008 hashes to 9 while position 8 hashes to 8, so members 4 GiB apart do not collide by
  // truncation.
  uint64_t k = static_cast<uint64_t>(static_cast<const element_cache_pair *>(p)->pos);
  return static_cast<hashval_t>(k ^ (k >> 32));
}

// Compares positions and ignores the member, which is why lookups can use a probe whose member is
// null.
int eq_file_ptr(const void *a, const void *b) {
  return static_cast<const element_cache_pair *>(a)->pos ==
         static_cast<const element_cache_pair *>(b)->pos;
}

// The hash table takes a zero slot as empty, so its allocator has to hand out zeroed memory.
void *_xol_calloc_wrapper(size_t count, size_t size) { return calloc(count, size); }

xol_cleanup_routine archive_cleanup() { return _xol_void_xol; }

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Element cache.

xol *_xol_look_for_xol_in_cache(xol *archive, xol_file_ptr filepos) {
  // A null result means "not cached" and sets no error. Archives whose cache has not been created
  // yet take the same way out.
  archive_data *ad = xol_ardata(archive);
  if (!ad || !ad->element_cache)
    return nullptr;
  element_cache_pair probe = {filepos, nullptr};
  auto *found = static_cast<element_cache_pair *>(htab_find(ad->element_cache, &probe));
  if (!found)
    return nullptr;
  // Copied again on each hit, so a member opened earlier follows a later change of the archive's
  // setting.
  found->member->symbols_not_exported = archive->symbols_not_exported;
  return found->member;
}

// Creates the table on first use, then files the member under the position of its header. On
// failure the member stays with the caller, who must close it.
bool _xol_add_xol_to_archive_cache(xol *archive, xol_file_ptr filepos, xol *member) {
  archive_data *ad = xol_ardata(archive);
  if (!ad->element_cache) {
    // No delete function is given: the pairs come from the archive's own memory, so deleting the
    // table must not free them.
    ad->element_cache = htab_create_alloc(16, hash_file_ptr, eq_file_ptr, nullptr,
                                          _xol_calloc_wrapper, free);
    if (!ad->element_cache) {
      xol_set_error(xol_error_no_memory);
      return false;
    }
  }
  element_cache_pair probe = {filepos, nullptr};
  void **slot = htab_find_slot(ad->element_cache, &probe, HT_INSERT);
  if (!slot) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  auto *pair = static_cast<element_cache_pair *>(xol_zalloc(archive, sizeof(element_cache_pair)));
  if (!pair)
    return false;
  pair->pos = filepos;
  pair->member = member;
  *slot = pair;
  // The back link lets a member that is closed before its archive find and clear its own slot.
  // Without it the cache would go on handing out a closed member.
  if (member->member_info) {
    member->member_info->parent_cache = ad->element_cache;
    member->member_info->key = filepos;
  }
  return true;
}

// Takes a member out of the cache that holds it. Members without a header record or opened
// uncached have no parent cache and are left alone.
void _xol_unlink_from_archive_parent(xol *member) {
  member_data *md = member->member_info;
  if (!md || !md->parent_cache)
    return;
  element_cache_pair probe = {md->key, nullptr};
  void **slot = htab_find_slot(md->parent_cache, &probe, HT_LOOKUP);
  if (slot) {
    XOL_ASSERT(static_cast<element_cache_pair *>(*slot)->member == member);
    htab_clear_slot(md->parent_cache, slot);
  }
  // Dropping the link makes a second call do nothing and keeps the member from reaching a table
  // that may be deleted later.
  md->parent_cache = nullptr;
}

// ---------------------------------------------------------------------------
// Member headers.

void *_xol_generic_read_ar_hdr(xol *archive) {
  // With no extra magic, the standard two-byte header ending is the one ending accepted.
  return _xol_generic_read_ar_hdr_mag(archive, nullptr);
}

// Reads one header at the current position and returns a single malloc block: the record, a copy
// of the raw header, then the name if it is not in the long-name table. One free releases it all.
// Afterwards the position is at the member's data, past any inline name.
void *_xol_generic_read_ar_hdr_mag(xol *archive, const char *mag) {
  char hdr[XOL_AR_HDR_SIZE];
  // A short read is reported as "no more archived files", which is how a walk over the members
  // learns that it has reached the end.
  if (!read_exact(hdr, XOL_AR_HDR_SIZE, archive)) {
    if (!last_error_is_syscall())
      xol_set_error(xol_error_no_more_archived_files);
    return nullptr;
  }
  if (memcmp(hdr + 58, XOL_ARFMAG, 2) != 0 && (!mag || memcmp(hdr + 58, mag, 2) != 0)) {
    xol_set_error(xol_error_malformed_archive);
    return nullptr;
  }
  uint64_t size;
  if (!parse_unsigned(hdr + 48, 10, &size)) {
    xol_set_error(xol_error_malformed_archive);
    return nullptr;
  }

  archive_data *ad = xol_ardata(archive);
  // A target may limit names to fewer characters than the 16-byte name field; name_max also keeps
  // the slash search below from leaving that field when the limit is larger.
  const unsigned max = archive->target ? archive->target->member_name_max : 16;
  const unsigned name_max = max < 16 ? max : 16;
  const char *long_name = nullptr;
  int64_t nested_origin = 0;
  uint64_t inline_len = 0;
  size_t short_len = 0;
  bool is_inline = false;

  // While the map and the long-name table themselves are read, long_names is still null. Their
  // names "/" and "//" then go to the short-name branch and come out empty, instead of being taken
  // as table offsets.
  if ((hdr[0] == '/' || (hdr[0] == ' ' && !memchr(hdr, '/', name_max))) && ad &&
      ad->long_names) {
    // Long name: "/offset", in a thin archive optionally "/offset:origin".
    int64_t index;
    size_t end;
    // The cast turns a negative index into a huge one, so one comparison refuses both "/-1" and an
    // offset past the table.
    if (!parse_signed(hdr + 1, 15, &index, &end) ||
        static_cast<uint64_t>(index) >= ad->long_names_size) {
      xol_set_error(xol_error_malformed_archive);
      return nullptr;
    }
    // For "/12:340" the index is 12 and end is 2, so hdr[3] is the colon. The origin is read from
    // hdr + 4 over the 12 bytes left in the name field and gives 340.
    if (archive->thin_archive && end > 0 && end < 15 && hdr[1 + end] == ':') {
      size_t end2;
      if (!parse_signed(hdr + 2 + end, 15 - end - 1, &nested_origin, &end2)) {
        xol_set_error(xol_error_malformed_archive);
        return nullptr;
      }
    }
    // Points into the table without copying, so the name lives as long as the archive's long-name
    // table and must not be freed with the record.
    long_name = ad->long_names + index;
  } else if (memcmp(hdr, "#1/", 3) == 0 && hdr[3] >= '0' && hdr[3] <= '9') {
    // Inline name: its length after "#1/", the name at the start of the data.
    xol_size_type file_size = xol_get_file_size(archive);
    uint64_t total;
    // The name is counted in the member's size, so it cannot be longer than that. The file-size
    // test stops a huge length before memory is requested; a file size of 0 skips that test.
    if (!parse_unsigned(hdr + 3, 13, &inline_len) || inline_len > size ||
        add_overflows(sizeof(member_data) + XOL_AR_HDR_SIZE + 1, inline_len, &total) ||
        (file_size != 0 && inline_len > file_size)) {
      xol_set_error(xol_error_malformed_archive);
      return nullptr;
    }
    is_inline = true;
  } else {
    // Short name.
    const char *e = static_cast<const char *>(memchr(hdr, '\0', max));
    // The end of the name is looked for as a NUL, then a slash, then a blank, then the limit.
    // Trying the slash before the blank keeps blanks inside names: "a b/" gives "a b".
    if (!e) {
      e = static_cast<const char *>(memchr(hdr, '/', max));
      if (!e)
        e = static_cast<const char *>(memchr(hdr, ' ', max));
      if (!e)
        e = hdr + max;
    }
    short_len = static_cast<size_t>(e - hdr);
  }

  size_t name_space = long_name ? 0 : (is_inline ? inline_len : short_len) + 1;
  auto *md = static_cast<member_data *>(
      xol_malloc(sizeof(member_data) + XOL_AR_HDR_SIZE + name_space));
  if (!md)
    return nullptr;
  memset(md, 0, sizeof(member_data));
  // The header copy starts right behind the record and the name right behind the header, matching
  // the sizes added up in the allocation.
  md->arch_header = reinterpret_cast<char *>(md + 1);
  memcpy(md->arch_header, hdr, XOL_AR_HDR_SIZE);
  md->parsed_size = size;
  md->origin = nested_origin;
  if (long_name) {
    md->filename = const_cast<char *>(long_name);
  } else {
    md->filename = md->arch_header + XOL_AR_HDR_SIZE;
    if (is_inline) {
      if (!read_exact(md->filename, inline_len, archive)) {
        if (!last_error_is_syscall())
          xol_set_error(xol_error_no_more_archived_files);
        free(md);
        return nullptr;
      }
      md->filename[inline_len] = '\0';
      // Takes the name out of the size, so parsed_size covers the contents alone: "#1/20" with a
      // size of 120 leaves 100, and extra_size keeps the 20.
      md->parsed_size = size - inline_len;
      md->extra_size = inline_len;
    } else {
      memcpy(md->filename, hdr, short_len);
      md->filename[short_len] = '\0';
    }
  }
  return md;
}

// ---------------------------------------------------------------------------
// Members by position.

const char *_xol_append_relative_path(xol *archive, const char *name) {
  // Names in a thin archive are relative to the archive's directory: "dir/lib.a" and "foo.o" give
  // "dir/foo.o". When the archive's path has no directory part, NAME itself is returned, so the
  // result must not be freed by the caller.
  const char *arch_name = archive->file_name ? archive->file_name : "";
  const char *base = lbasename(arch_name);
  size_t prefix = static_cast<size_t>(base - arch_name);
  if (prefix == 0)
    return name;
  size_t len = strlen(name);
  auto *out = static_cast<char *>(xol_alloc(archive, prefix + len + 1));
  if (!out)
    return nullptr;
  memcpy(out, arch_name, prefix);
  memcpy(out + prefix, name, len + 1);
  return out;
}

}  // extern "C"

namespace {

// True when the file at PATH is ARCHIVE itself or one of the archives that
// contain it.
bool refers_to_ancestor(xol *archive, const char *path, int *depth) {
  // Compares names first, then device and inode numbers, which also catches the same file reached
  // through a link or another spelling. If PATH cannot be examined, the names alone decide.
  struct stat st;
  bool have = stat(path, &st) == 0;
  int n = 0;
  for (xol *a = archive; a; a = a->container) {
    // A chain that is too deep is answered like a loop, so the recursion through nested archives
    // stays bounded even when no file repeats.
    if (++n > kMaxNesting) {
      *depth = n;
      return true;
    }
    if (a->file_name && filename_cmp(a->file_name, path) == 0)
      return true;
    struct stat ast;
    if (have && a->stream_ops && xol_stat(a, &ast) == 0 && ast.st_dev == st.st_dev &&
        ast.st_ino == st.st_ino)
      return true;
  }
  *depth = n;
  return false;
}

// Opens a file named by a thin archive with the archive's target (the
// default when that was defaulted).
xol *open_with_archive_target(const char *path, xol *archive) {
  xol *d = xol_openr(path, nullptr);
  // A target that was chosen explicitly for the archive is imposed on the file as well; a
  // defaulted one leaves the file open to its own recognition.
  if (d && !archive->target_from_default) {
    d->target = archive->target;
    d->target_from_default = 0;
  }
  return d;
}

}  // namespace

extern "C" {

// Central lookup: members by index and in sequence both end here. A cached member is returned as
// is, so asking twice for a position gives the same object. Otherwise the header is parsed and a
// member is built inside the archive's file, from a separate file, or from a nested archive.
xol *_xol_get_elt_at_filepos(xol *archive, xol_file_ptr filepos) {
  if (xol *cached = _xol_look_for_xol_in_cache(archive, filepos))
    return cached;

  if (xol_seek(archive, filepos, SEEK_SET) != 0)
    return nullptr;
  auto *md = static_cast<member_data *>(archive->target->read_member_header(archive));
  if (!md)
    return nullptr;
  // The header reader has already consumed an inline name, so this is where the contents begin.
  xol_file_ptr after_header = xol_tell(archive);

  // A member whose data run past the end of its archive is cut short.
  if (!archive->thin_archive && !(md->arch_header[58] == 'Z' && md->arch_header[59] == '\n')) {
    // The remaining space is found by subtraction after the start is known to lie within the file,
    // so a huge member size cannot wrap the test. A file size of 0 skips it.
    xol_size_type archive_size = xol_get_file_size(archive);
    if (archive_size != 0 && after_header >= 0 &&
        (static_cast<uint64_t>(after_header) > archive_size ||
         md->parsed_size > archive_size - static_cast<uint64_t>(after_header))) {
      free(md);
      xol_set_error(xol_error_file_truncated);
      return nullptr;
    }
  }

  xol *member;
  if (!archive->thin_archive) {
    member = _xol_new_xol_contained_in(archive);
    if (!member) {
      free(md);
      return nullptr;
    }
    // An ordinary member shares the archive's file, so the place of its data and its origin are
    // the same offset.
    member->member_data_pos = static_cast<uint64_t>(after_header);
    member->origin = static_cast<uint64_t>(after_header);
    if (!xol_set_filename(member, md->filename)) {
      free(md);
      xol_close(member);
      return nullptr;
    }
  } else {
    const char *path = md->filename;
    // Absolute paths are used as written; others are resolved against the archive's directory
    // before the loop check, which compares real paths.
    if (path[0] != '/') {
      path = _xol_append_relative_path(archive, path);
      if (!path) {
        free(md);
        return nullptr;
      }
    }
    int depth = 0;
    if (refers_to_ancestor(archive, path, &depth)) {
      // An archive that holds itself, directly or through another archive.
      free(md);
      xol_set_error(xol_error_malformed_archive);
      return nullptr;
    }
    if (md->origin > 0) {
      // A member of an archive nested in this thin archive.
      xol *nested = archive->nested_archive_list;
      for (; nested; nested = nested->next_member)
        if (filename_cmp(nested->file_name, path) == 0)
          break;
      if (!nested) {
        nested = open_with_archive_target(path, archive);
        if (!nested) {
          free(md);
          return nullptr;
        }
        nested->lto_output_file = archive->lto_output_file;
        nested->symbols_not_exported = archive->symbols_not_exported;
        nested->container = archive;
        if (!xol_check_format(nested, xol_archive)) {
          // Not kept: a later member naming the same path tries again.
          free(md);
          // Detached from the container before closing, as it never joined the archive's list.
          nested->container = nullptr;
          xol_close(nested);
          return nullptr;
        }
        nested->next_member = archive->nested_archive_list;
        archive->nested_archive_list = nested;
      }
      // The origin is the position of the member's header inside the nested archive. The member is
      // cached there with its own header record, so the record read from the outer archive is
      // freed below.
      member = _xol_get_elt_at_filepos(nested, md->origin);
      if (!member) {
        free(md);
        return nullptr;
      }
      // Replaces the offset in the nested archive with the one in the outer archive, because the
      // sequential walk continues from this value.
      member->member_data_pos = static_cast<uint64_t>(after_header);
      member->file_flags |= archive->file_flags & XF_FLAGS_FOR_MEMBERS;
      free(md);
      return member;
    }
    member = open_with_archive_target(path, archive);
    if (!member) {
      free(md);
      xol_set_error(xol_error_malformed_archive);
      return nullptr;
    }
    member->lto_output_file = archive->lto_output_file;
    member->symbols_not_exported = archive->symbols_not_exported;
    member->container = archive;
    // For a file of its own the two values differ: member_data_pos marks where the outer header
    // ended, for the walk, while the contents start at offset 0 of the file.
    member->member_data_pos = static_cast<uint64_t>(after_header);
    member->origin = 0;
  }

  member->member_info = md;
  member->file_flags |= archive->file_flags & XF_FLAGS_FOR_MEMBERS;
  member->linker_input = archive->linker_input;
  // With caching switched off the member is not recorded anywhere in the archive, so the caller
  // has to close it.
  if (!archive->no_member_cache && !_xol_add_xol_to_archive_cache(archive, filepos, member)) {
    // Cleared before the record is freed, so that closing the member does not reach freed memory.
    member->member_info = nullptr;
    free(md);
    xol_close(member);
    return nullptr;
  }
  return member;
}

// Does no range check of its own; xol_get_elt_at_index checks the index before dispatching through
// the target.
xol *_xol_generic_get_elt_at_index(xol *archive, int64_t index) {
  archive_data *ad = xol_ardata(archive);
  return _xol_get_elt_at_filepos(archive, ad->symdefs[index].file_offset);
}

xol *xol_get_elt_at_index(xol *archive, int64_t index) {
  // An object that is not a recognised archive has no map to index, so its private data is not
  // looked at.
  archive_data *ad = archive && archive->format == xol_archive ? xol_ardata(archive) : nullptr;
  if (!ad || index < 0 || static_cast<uint64_t>(index) >= ad->symdef_count) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  return archive->target->member_at_index(archive, index);
}

xol *xol_openr_next_archived_file(xol *archive, xol *previous) {
  if (archive->format != xol_archive || archive->direction == xol_write_direction) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  return archive->target->next_member(archive, previous);
}

// Finds the next header from the previous member alone, so PREVIOUS must still be open. With no
// previous member it starts behind the map and the long-name table.
xol *xol_generic_openr_next_archived_file(xol *archive, xol *previous) {
  xol_file_ptr filestart;
  if (!previous) {
    filestart = xol_ardata(archive)->first_member_pos;
  } else {
    uint64_t pos = previous->member_data_pos;
    // In an ordinary archive the contents follow the header and are padded to an even position:
    // data at 68 with 5 bytes end at 73, so the next header is at 74. A thin archive stores no
    // contents, and the next header follows directly.
    if (!archive->thin_archive) {
      uint64_t next;
      if (add_overflows(pos, xol_arelt_size(previous), &next) || add_overflows(next, next & 1, &next) ||
          next > static_cast<uint64_t>(INT64_MAX)) {
        xol_set_error(xol_error_malformed_archive);
        return nullptr;
      }
      pos = next;
    }
    filestart = static_cast<xol_file_ptr>(pos);
  }
  return _xol_get_elt_at_filepos(archive, filestart);
}

int64_t xol_get_next_mapent(xol *archive, int64_t previous, armap_entry **entry) {
  if (!archive->has_symbol_map || !xol_ardata(archive)) {
    xol_set_error(xol_error_invalid_operation);
    return XOL_NO_MORE_SYMBOLS;
  }
  archive_data *ad = xol_ardata(archive);
  // Passing XOL_NO_MORE_SYMBOLS starts at entry 0; passing the last returned index moves on by
  // one. At the end *ENTRY is left unchanged. The entry handed out belongs to the archive's map.
  uint64_t next = previous == XOL_NO_MORE_SYMBOLS ? 0 : static_cast<uint64_t>(previous) + 1;
  if (next >= ad->symdef_count)
    return XOL_NO_MORE_SYMBOLS;
  *entry = ad->symdefs + next;
  return static_cast<int64_t>(next);
}

xol *_xol_create_empty_archive_element_shell(xol *archive) {
  return _xol_new_xol_contained_in(archive);
}

// ---------------------------------------------------------------------------
// Symbol maps.

}  // extern "C"

namespace {

// A missing map is a valid state, so this reports success; first_member_pos stays where it was and
// the member found there is still read as a member.
bool no_map(xol *archive) {
  archive->has_symbol_map = 0;
  return true;
}

// Rounds a position up to even.
xol_file_ptr even(xol_file_ptr p) { return p + (p & 1); }

// Fills N map entries from their big-endian offsets of WIDTH bytes in RAW
// and the string area of STRSIZE bytes, closed by a NUL: its own last byte,
// or one at strings[strsize] that the caller wrote.  A name never starts
// past that NUL: missing names read as empty.
void fill_map_entries(armap_entry *entries, uint64_t n, const unsigned char *raw, unsigned width,
                      const char *strings, uint64_t strsize) {
  // Points at the closing NUL. For "a", NUL, "b", NUL the size is 4 and last is at offset 3; with
  // three entries the names are "a", "b" and, after the clamp from 4 to 3, an empty string.
  const char *last = strings + strsize;
  if (strsize != 0 && strings[strsize - 1] == '\0')
    last--;
  const char *cur = strings;
  for (uint64_t i = 0; i < n; i++) {
    entries[i].name = cur;
    entries[i].file_offset = static_cast<xol_file_ptr>(
        width == 8 ? xol_getb64(raw + 8 * i) : xol_getb32(raw + 4 * i));
    if (cur < last) {
      cur += strlen(cur) + 1;
      if (cur > last)
        cur = last;
    }
  }
}

// The System V map: count, positions, names (all big-endian).
bool slurp_coff_armap(xol *archive) {
  archive_data *ad = xol_ardata(archive);
  auto *md = static_cast<member_data *>(archive->target->read_member_header(archive));
  if (!md)
    return false;
  uint64_t s = md->parsed_size;
  free(md);
  unsigned char cbuf[4];
  if (!read_exact(cbuf, 4, archive))
    return false;
  uint64_t n = xol_getb32(cbuf);
  xol_size_type file_size = xol_get_file_size(archive);
  // Testing s < 4 first keeps s - 4 from wrapping, and n comes from 32 bits, so n * 4 cannot
  // overflow. A size of 30 with 3 symbols leaves 30 - 4 - 12 = 14 bytes of names.
  if ((file_size != 0 && s > file_size) || s < 4 || n * 4 > s - 4) {
    xol_set_error(xol_error_malformed_archive);
    return false;
  }
  uint64_t strsize = s - 4 - n * 4;
  uint64_t block;
  if (mul_overflows(n, sizeof(armap_entry), &block) || add_overflows(block, strsize + 1, &block)) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  // Asks for at least one byte, so a null result means failure even for an empty map.
  auto *raw = static_cast<unsigned char *>(xol_malloc(n * 4 ? n * 4 : 1));
  if (!raw)
    return false;
  if (!read_exact(raw, n * 4, archive)) {
    free(raw);
    return false;
  }
  // Names the cache holds, ending in NUL, are used where they lie.
  xol_file_ptr strings_at = xol_tell(archive);
  const unsigned char *held =
      strsize != 0 && strings_at >= 0
          ? _xol_held_in_place(archive, static_cast<uint64_t>(strings_at), strsize)
          : nullptr;
  // Bytes in the cache are not to be written to, so without a NUL of their own they are copied and
  // ended there.
  if (held && held[strsize - 1] != 0)
    held = nullptr;
  auto *entries = static_cast<armap_entry *>(xol_alloc(archive, held ? n * sizeof(armap_entry) : block));
  if (!entries) {
    free(raw);
    return false;
  }
  const char *strings = reinterpret_cast<const char *>(held);
  if (!held) {
    char *copy = reinterpret_cast<char *>(entries + n);
    if (!read_exact(copy, strsize, archive)) {
      free(raw);
      xol_release(archive, entries);
      return false;
    }
    copy[strsize] = '\0';
    strings = copy;
  }
  fill_map_entries(entries, n, raw, 4, strings, strsize);
  free(raw);
  ad->symdefs = entries;
  ad->symdef_count = n;
  // Names used in place were not read, so the position still stands at their start and their size
  // is added by hand. After a copy the position is already past them.
  ad->first_member_pos = even(held ? strings_at + static_cast<xol_file_ptr>(strsize) : xol_tell(archive));
  if (xol_seek(archive, ad->first_member_pos, SEEK_SET) != 0) {
    ad->symdefs = nullptr;
    ad->symdef_count = 0;
    xol_release(archive, entries);
    return false;
  }
  archive->has_symbol_map = 1;

  // A second map member (as PE archives carry) follows directly.
  auto *next = static_cast<member_data *>(archive->target->read_member_header(archive));
  // A null here is no failure: the archive may end after its map. The name must be a slash and a
  // blank, so the "//" table is not skipped. A size of 7 advances by 68: 60 of header, 7 of data,
  // 1 of padding.
  if (next) {
    if (next->arch_header[0] == '/' && next->arch_header[1] == ' ')
      ad->first_member_pos += static_cast<xol_file_ptr>((next->parsed_size + XOL_AR_HDR_SIZE + 1) & ~uint64_t(1));
    free(next);
  }
  return true;
}

// The BSD map: entry-area size, (name offset, position) pairs, string-area
// size, names; numbers in header byte order.
bool do_slurp_bsd_armap(xol *archive) {
  archive_data *ad = xol_ardata(archive);
  auto *md = static_cast<member_data *>(archive->target->read_member_header(archive));
  if (!md)
    return false;
  uint64_t s = md->parsed_size;
  free(md);
  if (s < 8) {
    xol_set_error(xol_error_malformed_archive);
    return false;
  }
  xol_size_type file_size = xol_get_file_size(archive);
  if (file_size != 0 && s > file_size) {
    xol_set_error(xol_error_file_truncated);
    return false;
  }
  // One byte more than the member: a NUL that ends the last name.
  auto *raw = static_cast<unsigned char *>(xol_alloc(archive, s + 1));
  if (!raw)
    return false;
  // The whole map is read into one block that stays allocated on success, because the entries'
  // names point into it.
  if (!read_exact(raw, s, archive)) {
    xol_release(archive, raw);
    return false;
  }
  raw[s] = 0;
  const xol_target *t = archive->target;
  uint64_t b = t->header_read_u32(raw);
  // A size read in the wrong byte order usually fails here: 8 becomes 0x08000000, more than a
  // small map holds. Both fixed words take 8 bytes, hence s - 8.
  if (b > s - 8 || b % 8 != 0) {
    xol_set_error(xol_error_wrong_format);
    xol_release(archive, raw);
    return false;
  }
  uint64_t n = b / 8;
  // Worked out from the member's size, not from the stored string size: s = 40 and b = 16 give 2
  // entries and 16 bytes of names.
  uint64_t strarea = s - 8 - b;
  auto *entries = static_cast<armap_entry *>(xol_alloc(archive, n ? n * sizeof(armap_entry) : 1));
  if (!entries) {
    xol_release(archive, raw);
    return false;
  }
  const unsigned char *strings = raw + 8 + b;
  for (uint64_t i = 0; i < n; i++) {
    uint64_t off = t->header_read_u32(raw + 4 + 8 * i);
    // An offset inside the area is enough, since the added NUL ends even a name that runs to its
    // last byte.
    if (off >= strarea) {
      xol_set_error(xol_error_malformed_archive);
      xol_release(archive, raw);
      return false;
    }
    entries[i].name = reinterpret_cast<const char *>(strings + off);
    entries[i].file_offset = static_cast<xol_file_ptr>(t->header_read_u32(raw + 8 + 8 * i));
  }
  // Published after the loop has accepted all entries, so a bad map leaves the archive without a
  // half-filled one.
  ad->symdefs = entries;
  ad->symdef_count = n;
  ad->first_member_pos = even(xol_tell(archive));
  archive->has_symbol_map = 1;
  return true;
}

}  // namespace

extern "C" {

bool _xol_archive_64_bit_slurp_armap(xol *archive) {
  archive_data *ad = xol_ardata(archive);
  ad->symdefs = nullptr;
  ad->symdef_count = 0;
  char name[16];
  int64_t got = xol_bread(name, 16, archive);
  // Nothing after the magic is an empty archive, which is valid and has no map; a partial name is
  // a failure.
  if (got == 0)
    return true;
  if (got != 16)
    return false;
  // The name was only peeked at. The header reader needs the position back at the start of the
  // header.
  if (xol_seek(archive, -16, SEEK_CUR) != 0)
    return false;
  // Hands the 32-bit map to xol_slurp_armap, which hands "/SYM64/" back here. Each handles the
  // name the other forwards, so the two cannot call each other endlessly.
  if (memcmp(name, "/               ", 16) == 0)
    return xol_slurp_armap(archive);
  if (memcmp(name, "/SYM64/         ", 16) != 0)
    return no_map(archive);

  auto *md = static_cast<member_data *>(archive->target->read_member_header(archive));
  if (!md)
    return false;
  uint64_t s = md->parsed_size;
  free(md);
  xol_size_type file_size = xol_get_file_size(archive);
  if (file_size != 0 && s > file_size) {
    xol_set_error(xol_error_malformed_archive);
    return false;
  }
  unsigned char cbuf[8];
  if (!read_exact(cbuf, 8, archive)) {
    if (!last_error_is_syscall())
      xol_set_error(xol_error_malformed_archive);
    return false;
  }
  uint64_t n = xol_getb64(cbuf);
  uint64_t block;
  // The cap on n keeps 8 * n within 64 bits, and s < 8 is tested before s - 8 is formed. The block
  // then holds the entries, the names and one NUL.
  if (n > (uint64_t(1) << 60) - 1 || s < 8 || 8 * n > s - 8 ||
      mul_overflows(n, sizeof(armap_entry), &block) ||
      add_overflows(block, s - 8 - 8 * n + 1, &block)) {
    xol_set_error(xol_error_malformed_archive);
    return false;
  }
  uint64_t strsize = s - 8 - 8 * n;
  auto *entries = static_cast<armap_entry *>(xol_alloc(archive, block));
  if (!entries)
    return false;
  char *strings = reinterpret_cast<char *>(entries + n);
  auto *raw = static_cast<unsigned char *>(xol_alloc(archive, n * 8 ? n * 8 : 1));
  if (!raw || (file_size != 0 && 8 * n > file_size) || !read_exact(raw, 8 * n, archive) ||
      !read_exact(strings, strsize, archive)) {
    if (raw && !last_error_is_syscall())
      xol_set_error(xol_error_malformed_archive);
    xol_release(archive, entries);
    return false;
  }
  strings[strsize] = '\0';
  fill_map_entries(entries, n, raw, 8, strings, strsize);
  xol_release(archive, raw);
  ad->symdefs = entries;
  ad->symdef_count = n;
  ad->first_member_pos = even(xol_tell(archive));
  archive->has_symbol_map = 1;
  return true;
}

bool xol_slurp_armap(xol *archive) {
  char name[16];
  int64_t got = xol_bread(name, 16, archive);
  if (got == 0)
    return true;
  if (got != 16)
    return false;
  if (xol_seek(archive, -16, SEEK_CUR) != 0)
    return false;
  if (memcmp(name, "__.SYMDEF       ", 16) == 0 || memcmp(name, "__.SYMDEF/      ", 16) == 0)
    return do_slurp_bsd_armap(archive);
  if (memcmp(name, "/               ", 16) == 0)
    return slurp_coff_armap(archive);
  if (memcmp(name, "/SYM64/         ", 16) == 0)
    return _xol_archive_64_bit_slurp_armap(archive);
  // A BSD map under an inline name: "#1/20" with "__.SYMDEF SORTED", or the
  // shorter "#1/12" with "__.SYMDEF" and NULs.  The 64-bit BSD layout
  // ("__.SYMDEF_64") is not this one.
  uint64_t len;
  size_t end;
  // The lower bound is the length of "__.SYMDEF" and the upper one the room in the buffer below,
  // so the comparisons stay within bytes that were read.
  if (memcmp(name, "#1/", 3) == 0 && parse_unsigned(name + 3, 13, &len, &end) && len >= 9 &&
      len <= 20) {
    char buf[XOL_AR_HDR_SIZE + 20];
    xol_size_type n = XOL_AR_HDR_SIZE + len;
    xol_file_ptr here = xol_tell(archive);
    bool whole = read_exact(buf, n, archive);
    // Goes back even when the read was short, because the BSD reader parses the header again and a
    // failed match must leave the position unchanged.
    if (xol_seek(archive, here, SEEK_SET) != 0)
      return false;
    const char *nm = buf + XOL_AR_HDR_SIZE;
    if (whole && memcmp(nm, "__.SYMDEF", 9) == 0 && !(len >= 12 && memcmp(nm + 9, "_64", 3) == 0))
      return do_slurp_bsd_armap(archive);
  }
  return no_map(archive);
}

// ---------------------------------------------------------------------------
// The long-name table.

bool _xol_slurp_extended_name_table(xol *archive) {
  archive_data *ad = xol_ardata(archive);
  // Starts from first_member_pos, which the map reader has moved past any map, so the map must be
  // read first.
  if (xol_seek(archive, ad->first_member_pos, SEEK_SET) != 0)
    return false;
  char name[16];
  if (xol_bread(name, 16, archive) != 16) {
    ad->long_names = nullptr;
    ad->long_names_size = 0;
    return true;
  }
  if (xol_seek(archive, -16, SEEK_CUR) != 0)
    return false;
  if (memcmp(name, "ARFILENAMES/    ", 16) != 0 && memcmp(name, "//              ", 16) != 0) {
    ad->long_names = nullptr;
    ad->long_names_size = 0;
    return true;
  }
  auto *md = static_cast<member_data *>(archive->target->read_member_header(archive));
  if (!md)
    return false;
  uint64_t s = md->parsed_size;
  free(md);
  xol_size_type file_size = xol_get_file_size(archive);
  // The largest size is refused because s + 1 would wrap to 0 in the allocation.
  if (s == UINT64_MAX || (file_size != 0 && s > file_size)) {
    xol_set_error(xol_error_malformed_archive);
    return false;
  }
  auto *table = static_cast<char *>(xol_alloc(archive, s + 1));
  if (!table)
    return false;
  if (!read_exact(table, s, archive)) {
    if (!last_error_is_syscall())
      xol_set_error(xol_error_malformed_archive);
    xol_release(archive, table);
    ad->long_names = nullptr;
    ad->long_names_size = 0;
    return false;
  }
  table[s] = '\0';
  // Each name ends with "\n" or "/\n"; the end becomes a NUL.
  for (uint64_t i = 0; i < s; i++) {
    // "foo.o/" and "bar.o/", each with a newline, take 7 bytes apiece, so "/0" and "/7" find them.
    // Replacing the slash by the NUL leaves the newline unused behind it and keeps the offsets
    // valid.
    if (table[i] == '\n') {
      if (i > 0 && table[i - 1] == '/')
        table[i - 1] = '\0';
      else
        table[i] = '\0';
    } else if (table[i] == '\\') {
      table[i] = '/';
    }
  }
  ad->long_names = table;
  ad->long_names_size = s;
  // Moves the start of the members past the table and its padding byte, so the sequential walk
  // does not return the table as a member.
  ad->first_member_pos = even(xol_tell(archive));
  return true;
}

// ---------------------------------------------------------------------------
// The recogniser.

xol_cleanup_routine xol_generic_archive_p(xol *archive) {
  char magic[XOL_SARMAG];
  if (!_xol_read_at(archive, 0, magic, XOL_SARMAG)) {
    if (!last_error_is_syscall())
      xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  archive->thin_archive = memcmp(magic, XOL_ARMAGT, XOL_SARMAG) == 0;
  if (!archive->thin_archive && memcmp(magic, XOL_ARMAG, XOL_SARMAG) != 0) {
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  // Kept so that a failed attempt puts the previous private data back and leaves the descriptor as
  // the next recogniser expects it.
  void *saved = archive->backend_data;
  auto *ad = static_cast<archive_data *>(xol_zalloc(archive, sizeof(archive_data)));
  if (!ad)
    return nullptr;
  ad->first_member_pos = XOL_SARMAG;
  archive->backend_data = ad;

  // The order matters: the map reader advances first_member_pos and the long-name reader seeks to
  // it. Failures other than a system call become wrong_format, meaning "not this target".
  if (!archive->target->read_armap(archive) || !archive->target->read_long_names(archive)) {
    if (!last_error_is_syscall())
      xol_set_error(xol_error_wrong_format);
    xol_release(archive, ad);
    archive->backend_data = saved;
    return nullptr;
  }

  // With a defaulted target, the map alone does not show that the target fits, so the first member
  // is tried. A mismatch sets an error, yet the archive is still accepted.
  if (archive->target_from_default && archive->has_symbol_map) {
    unsigned int save_nocache = archive->no_member_cache;
    // Caching is off during the trial so the first member is not kept in the archive's cache with
    // its altered target flag; the old setting is restored right after.
    archive->no_member_cache = 1;
    xol *first = xol_openr_next_archived_file(archive, nullptr);
    archive->no_member_cache = save_nocache;
    if (first) {
      first->target_from_default = 0;
      if (xol_check_format(first, xol_object) && first->target != archive->target)
        xol_set_error(xol_error_wrong_object_format);
      xol_close(first);
    }
  }
  return archive_cleanup();
}

// ---------------------------------------------------------------------------
// Member status.

int xol_generic_stat_arch_elt(xol *member, struct stat *sb) {
  member_data *md = member->member_info;
  if (!md) {
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  if (!md->arch_header)
    return -1;
  const char *h = md->arch_header;
  struct Field {
    int off, width, base;
  };
  // Offset, width and base of the time, user, group and mode fields. The mode is octal: "100644"
  // gives 33188.
  static const Field fields[4] = {{16, 12, 10}, {28, 6, 10}, {34, 6, 10}, {40, 8, 8}};
  long values[4];
  for (int i = 0; i < 4; i++) {
    // The fields lie side by side without terminators, so strtol on the header itself could run on
    // into the next field.
    char buf[16];
    memcpy(buf, h + fields[i].off, fields[i].width);
    buf[fields[i].width] = '\0';
    char *end;
    errno = 0;
    values[i] = strtol(buf, &end, fields[i].base);
    // A field without digits, such as a blank one, fails the whole call before anything is stored
    // in SB.
    if (end == buf)
      return -1;
  }
  sb->st_mtime = values[0];
  sb->st_uid = static_cast<uid_t>(values[1]);
  sb->st_gid = static_cast<gid_t>(values[2]);
  sb->st_mode = static_cast<mode_t>(values[3]);
  // Uses the parsed size, which leaves out an inline name, rather than the raw header field.
  sb->st_size = static_cast<off_t>(md->parsed_size);
  return 0;
}

// ---------------------------------------------------------------------------
// Clean-up.

}  // extern "C"

namespace {

// Closes one cached member; returning 1 tells the traversal to go on.
int archive_close_worker(void **slot, void *) {
  auto *pair = static_cast<element_cache_pair *>(*slot);
  xol_close_all_done(pair->member);
  return 1;
}

}  // namespace

extern "C" {

// Serves archives and members alike: an archive first closes what it opened, and a member then
// leaves the cache of the archive that holds it.
bool _xol_archive_close_and_cleanup(xol *d) {
  if (d->linker_output && d->link_next) {
    auto *table = static_cast<xol_link_hash_table *>(d->link_next);
    if (table->free_hook)
      table->free_hook(d);
  }
  if (d->format == xol_archive && (d->direction & xol_read_direction)) {
    for (xol *nested = d->nested_archive_list, *next; nested; nested = next) {
      // Fetched before closing, since the nested archive and its link are gone afterwards.
      next = nested->next_member;
      xol_close(nested);
    }
    d->nested_archive_list = nullptr;
    archive_data *ad = xol_ardata(d);
    if (ad && ad->element_cache) {
      htab_t cache = ad->element_cache;
      // The table must outlive this walk, because a member being closed may clear its own slot in
      // it. The no-resize form keeps the slots in place meanwhile.
      htab_traverse_noresize(cache, archive_close_worker, nullptr);
      htab_delete(cache);
      ad->element_cache = nullptr;
    }
  }
  _xol_unlink_from_archive_parent(d);
  return true;
}

}  // extern "C"
