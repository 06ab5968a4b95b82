// Archive writing: member headers from the file system or from archive
// members, member names and the long-name table (also for thin archives),
// the System V, 64-bit and BSD symbol maps, deterministic output and the
// copying of member data.
#include "libxol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Member data is copied in pieces of this size through one stack buffer, so memory use does not
// grow with the size of a member.
constexpr size_t kCopyChunk = 8192;

// Header field offsets and widths.
constexpr int kNameLen = 16;
// Each field starts where the one before it ends: 16 + 12 = 28, 28 + 6 = 34, 34 + 6 = 40, 40 + 8 =
// 48 and 48 + 10 = 58, where the two closing bytes go. The fields are space-padded text without a
// terminating NUL, so a value wider than its field would run into the next one.
constexpr int kDateOff = 16, kDateLen = 12;
constexpr int kUidOff = 28, kUidLen = 6;
constexpr int kGidOff = 34, kGidLen = 6;
constexpr int kModeOff = 40, kModeLen = 8;
constexpr int kSizeOff = 48, kSizeLen = 10;
constexpr int kFmagOff = 58;

unsigned member_name_max(const xol *d) { return d->target->member_name_max; }
char member_name_pad(const xol *d) { return d->target->member_name_pad; }

// Copies TEXT left-justified into [DEST, DEST + WIDTH), padded with spaces;
// false when it does not fit.
bool put_field(char *dest, size_t width, const char *text) {
  // The length is checked before anything is copied, so DEST is unchanged on failure. No NUL is
  // written, because the byte after the field belongs to its neighbour.
  size_t len = strlen(text);
  if (len > width)
    return false;
  memcpy(dest, text, len);
  memset(dest + len, ' ', width - len);
  return true;
}

// Formats one numeric header field; "bad value" when it does not fit.
bool put_number(char *dest, size_t width, const char *fmt, long value) {
  // The buffer is wider than any header field, so put_field sees the whole text and can refuse it:
  // a six-column field takes 999999 but not 1000000.
  char buf[32];
  snprintf(buf, sizeof buf, fmt, value);
  if (!put_field(dest, width, buf)) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  return true;
}

// The member name that goes into the archive: the last component, or the
// whole name with XF_ARCHIVE_FULL_PATH.
const char *normalize(xol *archive, const char *file) {
  // Null passes through, and the callers that build name tables turn it into an "invalid
  // operation" error.
  if (!file)
    return nullptr;
  return (archive->file_flags & XF_ARCHIVE_FULL_PATH) ? file : lbasename(file);
}

bool is_deterministic(const xol *archive) { return archive->file_flags & XF_DETERMINISTIC; }

long now() { return static_cast<long>(time(nullptr)); }

// The path of PATH relative to the directory of the archive REF_PATH, in a
// buffer kept between calls; null when it cannot be allocated.
const char *adjust_relative_path(const char *path, const char *ref_path) {
  // The result lives in this buffer, so a caller must copy or measure it before the next call. The
  // buffer grows when a longer result needs it and is never given back.
  static char *pathbuf;
  static size_t pathbuf_len;
  char *rpath = lrealpath(path);
  char *rref = lrealpath(ref_path);
  const char *pathp = rpath ? rpath : path;
  const char *refp = rref ? rref : ref_path;
  char *abs_path = nullptr, *abs_ref = nullptr;
  // Relative results (a name that does not resolve) are taken from the
  // working directory, so that both sides are comparable.
  const char *pwd = getpwd();
  if (pwd && pathp[0] != '/') {
    abs_path = concat(pwd, "/", pathp, nullptr);
    pathp = abs_path;
  }
  if (pwd && refp[0] != '/') {
    abs_ref = concat(pwd, "/", refp, nullptr);
    refp = abs_ref;
  }
  // Skip the leading directories both share.
  while (true) {
    // Compares one component of each path per round and steps past it when equal. For /a/b/x.o
    // against /a/c/lib.a the empty component before the first slash and then "a" are skipped,
    // leaving "b/x.o" and "c/lib.a". The last component of either path ends in NUL, not '/', and
    // stops the loop, so file names are never consumed.
    const char *e1 = pathp, *e2 = refp;
    while (*e1 && *e1 != '/')
      e1++;
    while (*e2 && *e2 != '/')
      e2++;
    if (*e1 == '\0' || *e2 == '\0' || e1 - pathp != e2 - refp ||
        filename_ncmp(pathp, refp, static_cast<size_t>(e1 - pathp)) != 0)
      break;
    pathp = e1 + 1;
    refp = e2 + 1;
  }
  // Room for the rest of the path and its NUL, plus three characters of "../" for each directory
  // left on the archive's side. In the example above "c/lib.a" has one slash, so the result is
  // "../b/x.o" and len is 5 + 1 + 3 = 9.
  size_t len = strlen(pathp) + 1;
  for (const char *e = refp; *e; e++)
    if (*e == '/')
      len += 3;
  const char *result = nullptr;
  if (len > pathbuf_len) {
    // The old buffer is freed after the new one exists. When allocation fails, pathbuf and its
    // length still agree and the function returns null.
    char *grown = static_cast<char *>(xol_malloc(len));
    if (grown) {
      free(pathbuf);
      pathbuf = grown;
      pathbuf_len = len;
    }
  }
  if (len <= pathbuf_len) {
    char *out = pathbuf;
    for (const char *e = refp; *e; e++)
      if (*e == '/') {
        memcpy(out, "../", 3);
        out += 3;
      }
    strcpy(out, pathp);
    result = pathbuf;
  }
  free(abs_path);
  free(abs_ref);
  free(rpath);
  free(rref);
  return result;
}

// A member header made from the file system (or the memory buffer of an
// in-memory member).
member_data *header_from_file(xol *archive, xol *member) {
  struct stat st;
  memset(&st, 0, sizeof st);
  // An in-memory member has no file to stat, so the current time, the user and group of this
  // process and mode 0644 stand in. A missing buffer counts as size 0.
  if (member->file_flags & XF_IN_MEMORY) {
    auto *mb = static_cast<xol_memory_buffer *>(member->stream);
    st.st_mtime = now();
    st.st_uid = getuid();
    st.st_gid = getgid();
    st.st_mode = 0644;
    st.st_size = mb ? static_cast<off_t>(mb->size) : 0;
  } else if (!member->file_name || stat(member->file_name, &st) != 0) {
    xol_set_error(xol_error_system_call);
    return nullptr;
  }
  // Replaces what differs between machines and runs. The size is kept, since it must match the
  // data copied later.
  if (is_deterministic(archive)) {
    st.st_mtime = 0;
    st.st_uid = 0;
    st.st_gid = 0;
    st.st_mode = 0644;
  }
  // The structure and its header text share one allocation, with the header right behind the
  // structure, so freeing md frees both.
  auto *md = static_cast<member_data *>(xol_zmalloc(sizeof(member_data) + XOL_AR_HDR_SIZE));
  if (!md)
    return nullptr;
  char *h = reinterpret_cast<char *>(md + 1);
  md->arch_header = h;
  memset(h, ' ', XOL_AR_HDR_SIZE);
  // A value too wide for its field fails the whole header instead of being cut. The mode is
  // written in octal with the file type bits stat gave, so a regular file with permissions 0644
  // reads "100644", while the deterministic or in-memory value reads "644".
  if (!put_number(h + kDateOff, kDateLen, "%-12ld", static_cast<long>(st.st_mtime)) ||
      !put_number(h + kUidOff, kUidLen, "%ld", static_cast<long>(st.st_uid)) ||
      !put_number(h + kGidOff, kGidLen, "%ld", static_cast<long>(st.st_gid)) ||
      !put_number(h + kModeOff, kModeLen, "%-8lo", static_cast<long>(st.st_mode)) ||
      !_xol_ar_sizepad(h + kSizeOff, kSizeLen, static_cast<xol_size_type>(st.st_size))) {
    free(md);
    return nullptr;
  }
  memcpy(h + kFmagOff, XOL_ARFMAG, 2);
  md->parsed_size = static_cast<xol_size_type>(st.st_size);
  // The name goes in last, over a field already filled with spaces. A target hook such as
  // xol_dont_truncate_arname may leave the field blank for a long name, which the long-name table
  // step then fills in.
  archive->target->shorten_member_name(archive, member->file_name, h);
  return md;
}

// A zero length succeeds without calling xol_bwrite; a short write counts as failure.
bool write_all(const void *buf, xol_size_type n, xol *d) {
  return n == 0 || xol_bwrite(buf, n, d) == static_cast<int64_t>(n);
}

// The header of a copied member as written: size from the parsed size, and
// in deterministic mode no date and no owner.
bool refresh_header(xol *archive, xol *member, char *out, xol_size_type size) {
  // Works on a copy in OUT, so the member's own header keeps its date and owner. The mode is
  // carried over unchanged, also in deterministic mode.
  memcpy(out, member->member_info->arch_header, XOL_AR_HDR_SIZE);
  if (!_xol_ar_sizepad(out + kSizeOff, kSizeLen, size))
    return false;
  if (is_deterministic(archive)) {
    // The results are ignored because a single digit fits every field.
    put_field(out + kDateOff, kDateLen, "0");
    put_field(out + kUidOff, kUidLen, "0");
    put_field(out + kGidOff, kGidLen, "0");
  }
  memcpy(out + kFmagOff, XOL_ARFMAG, 2);
  return true;
}

// True for a name field holding an inline-name reference "#1/<digit>".
bool is_inline_name_field(const char *h) {
  return memcmp(h, "#1/", 3) == 0 && h[3] >= '0' && h[3] <= '9';
}

// Running header positions of the members, as a map writer sees them.
struct PositionWalk {
  xol *current;
  uint64_t pos;
  bool thin;
  bool with_extra;
  // Moves past the current member exactly as the archive will be laid out: header, inline name if
  // counted, data unless thin, then up to an even position. From 100, a member of 5 bytes gives
  // 100 + 60 + 5 = 165, rounded to 166. Needs a non-null current whose member_info is filled in.
  void advance() {
    member_data *md = current->member_info;
    pos += XOL_AR_HDR_SIZE;
    if (with_extra)
      pos += md->extra_size;
    if (!thin)
      pos += md->parsed_size;
    pos += pos & 1;
    current = current->next_member;
  }
};

// True when some entry's member starts at a position beyond 32 bits.
bool needs_64_bit_map(xol *archive, uint64_t first_pos, struct orl *map, unsigned int count,
                      bool with_extra) {
  // The map must list its entries grouped by member and in member order, as
  // _xol_compute_and_write_armap builds it. One pass over both lists is then enough. A member
  // beyond 32 bits that has no entry does not force the wide map.
  PositionWalk w{archive->first_member, first_pos, static_cast<bool>(archive->thin_archive),
                 with_extra};
  unsigned int i = 0;
  while (w.current && i < count) {
    while (i < count && map[i].member == w.current) {
      if (w.pos > UINT32_MAX)
        return true;
      i++;
    }
    w.advance();
  }
  return false;
}

// Kept for the whole process, so the message appears once however many members or archives trigger
// it.
bool warned_slim_lto;

void report_slim_lto(xol *member) {
  if (warned_slim_lto)
    return;
  warned_slim_lto = true;
  _xol_error_handler(_("%pB: plugin needed to handle lto object"), member);
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Field writers.

void _xol_ar_spacepad(char *dest, size_t width, const char *fmt, long value) {
  // Unlike put_number, this cuts text that is too long and reports nothing, so it suits values
  // known to fit.
  char buf[20];
  snprintf(buf, sizeof buf, fmt, value);
  size_t len = strlen(buf);
  if (len > width)
    len = width;
  memcpy(dest, buf, len);
  memset(dest + len, ' ', width - len);
}

// Formats a size left-justified in WIDTH columns, or fails with "file too big" and leaves DEST
// alone. The ten-column size field therefore holds at most 9999999999.
bool _xol_ar_sizepad(char *dest, size_t width, xol_size_type size) {
  // Twenty digits of the largest 64-bit value plus the NUL.
  char buf[21];
  snprintf(buf, sizeof buf, "%-10llu", static_cast<unsigned long long>(size));
  size_t len = strlen(buf);
  // "%-10llu" pads to 10; trailing blanks are padding, not digits.
  while (len > 0 && buf[len - 1] == ' ')
    len--;
  if (len > width) {
    xol_set_error(xol_error_file_too_big);
    return false;
  }
  memcpy(dest, buf, len);
  memset(dest + len, ' ', width - len);
  return true;
}

// ---------------------------------------------------------------------------
// Starting an archive.

bool _xol_generic_mkarchive(xol *archive) {
  // The zeroed archive_data later holds the time stamp and date position of the BSD symbol map, so
  // it must be in place before such a map is written.
  auto *ad = static_cast<archive_data *>(xol_zalloc(archive, sizeof(archive_data)));
  if (!ad)
    return false;
  archive->backend_data = ad;
  return true;
}

// Stores the head of a list the caller has already linked through next_member. Nothing is checked
// here; _xol_write_archive_contents examines the members later.
bool xol_set_archive_head(xol *archive, xol *first) {
  archive->first_member = first;
  return true;
}

// ---------------------------------------------------------------------------
// Member names.

void xol_bsd_truncate_arname(xol *archive, const char *path, char *header) {
  // Cuts the name to the target's limit and adds the pad character if there is room. The rest of
  // the field is not touched, so the caller must have filled it with spaces.
  const char *name = lbasename(path);
  size_t maxlen = member_name_max(archive);
  size_t length = strlen(name);
  if (length > maxlen)
    length = maxlen;
  memcpy(header, name, length);
  if (length < maxlen)
    header[length] = member_name_pad(archive);
}

void xol_dont_truncate_arname(xol *archive, const char *path, char *header) {
  if (archive->file_flags & XF_TRADITIONAL_FORMAT) {
    xol_bsd_truncate_arname(archive, path, header);
    return;
  }
  const char *name = normalize(archive, path);
  if (!name)
    return;
  size_t maxlen = member_name_max(archive);
  size_t length = strlen(name);
  if (length > maxlen)
    return;  // left to the long-name table
  memcpy(header, name, length);
  // With a limit of 15, a 15-character name still gets its pad character in the last column, index
  // 15. With a limit of 16 a full-length name gets none, since index 16 is already the date field.
  if (length < maxlen || (length == maxlen && length < 16))
    header[length] = member_name_pad(archive);
}

void xol_uvo_truncate_arname(xol *archive, const char *path, char *header) {
  const char *name = lbasename(path);
  size_t maxlen = member_name_max(archive);
  size_t length = strlen(name);
  if (length <= maxlen) {
    memcpy(header, name, length);
  } else {
    memcpy(header, name, maxlen);
    // A shortened object name keeps its ".o" ending by giving up two more characters. With a limit
    // of 15, "averyverylongname.o" becomes "averyverylong.o".
    if (length >= 2 && maxlen >= 2 && name[length - 2] == '.' && name[length - 1] == 'o') {
      header[maxlen - 2] = '.';
      header[maxlen - 1] = 'o';
    }
    length = maxlen;
  }
  if (length < 16)
    header[length] = member_name_pad(archive);
}

// ---------------------------------------------------------------------------
// The long-name table.

bool _xol_construct_extended_name_table(xol *archive, bool trailing_slash, char **table,
                                        xol_size_type *size) {
  // Two passes over the members: the first adds up the table size and writes short names straight
  // into the headers, the second fills the table and points the headers at it. Both must pick the
  // same members and the same stored text, or the size would not match. The headers must exist
  // before this runs.
  const size_t maxname = member_name_max(archive);
  const bool thin = archive->thin_archive;
  xol_size_type total = 0;
  const char *last_path = nullptr;
  *table = nullptr;
  *size = 0;

  for (xol *m = archive->first_member; m; m = m->next_member) {
    if (thin) {
      // In a thin archive every member goes through the table, however short its name. A member
      // taken from inside an ordinary archive is recorded under that archive's path, since that is
      // the file a reader has to open.
      const char *path = m->file_name;
      if (m->container && !m->container->thin_archive)
        path = m->container->file_name;
      if (!path) {
        xol_set_error(xol_error_invalid_operation);
        return false;
      }
      // Neighbouring members with the same path share one entry. Just the previous path is
      // remembered, so the same path met again later gets a second entry.
      if (last_path && filename_cmp(last_path, path) == 0)
        continue;
      last_path = path;
      const char *stored = path;
      // A relative path is rewritten relative to the archive's directory. It is stored as given
      // when the path itself or the archive's name is absolute.
      if (path[0] != '/' && !(archive->file_name && archive->file_name[0] == '/')) {
        stored = adjust_relative_path(path, archive->file_name);
        if (!stored)
          return false;
      }
      // Each entry is the text, an optional '/' and a newline.
      total += strlen(stored) + 1 + (trailing_slash ? 1 : 0);
      continue;
    }
    const char *name = normalize(archive, m->file_name);
    if (!name) {
      xol_set_error(xol_error_invalid_operation);
      return false;
    }
    size_t len = strlen(name);
    // The traditional format cuts long names to fit, so it adds nothing to the table of an
    // ordinary archive.
    if ((archive->file_flags & XF_TRADITIONAL_FORMAT) && len > maxname)
      len = maxname;
    if (len > maxname) {
      total += len + 1 + (trailing_slash ? 1 : 0);
      continue;
    }
    // A name that fits goes into the name field itself.
    char *h = m->member_info->arch_header;
    char pad = member_name_pad(m);
    // The field is rewritten only if it differs, as it may for a member copied from another
    // archive or renamed. Blanking the rest removes what an older, longer name left there.
    if (filename_ncmp(name, h, len) != 0 || (len < 16 && h[len] != pad)) {
      memcpy(h, name, len);
      size_t used = len;
      if (len < maxname || (len == maxname && len < 16))
        h[used++] = pad;
      memset(h + used, ' ', kNameLen - used);
    }
  }

  // No name needs the table; *table stays null and *size 0, and the caller then writes no table
  // member.
  if (total == 0)
    return true;

  char *text = static_cast<char *>(xol_alloc(archive, total + 1));
  if (!text)
    return false;
  xol_size_type off = 0;
  xol_size_type last_off = 0;
  last_path = nullptr;
  for (xol *m = archive->first_member; m; m = m->next_member) {
    const char *stored;
    xol_size_type entry;
    if (thin) {
      const char *path = m->file_name;
      if (m->container && !m->container->thin_archive)
        path = m->container->file_name;
      if (last_path && filename_cmp(last_path, path) == 0) {
        // Points at the entry written for the previous member and adds no text.
        entry = last_off;
      } else {
        last_path = path;
        stored = path;
        if (path[0] != '/' && !(archive->file_name && archive->file_name[0] == '/')) {
          stored = adjust_relative_path(path, archive->file_name);
          if (!stored)
            return false;
        }
        size_t len = strlen(stored);
        if (off + len + 2 + 1 > total + 1) {
          xol_set_error(xol_error_bad_value);
          return false;
        }
        memcpy(text + off, stored, len);
        entry = off;
        off += len;
        if (trailing_slash)
          text[off++] = '/';
        text[off++] = '\n';
        last_off = entry;
      }
    } else {
      stored = normalize(archive, m->file_name);
      size_t len = strlen(stored);
      if ((archive->file_flags & XF_TRADITIONAL_FORMAT) || len <= maxname)
        continue;
      memcpy(text + off, stored, len);
      entry = off;
      off += len;
      if (trailing_slash)
        text[off++] = '/';
      text[off++] = '\n';
    }
    // The name field: the pad character and the table offset, and for a
    // member of a nested archive ':' and its header position there.
    char *h = m->member_info->arch_header;
    char field[64];
    int n;
    // For a member at data position 68 of its nested archive, the header is at 68 - 60 = 8. With
    // '/' as the pad character and table offset 0, the field reads "/0:8".
    if (thin && m->origin > 0)
      n = snprintf(field, sizeof field, "%c%llu:%llu", member_name_pad(m),
                   static_cast<unsigned long long>(entry),
                   static_cast<unsigned long long>(m->origin - XOL_AR_HDR_SIZE));
    else
      n = snprintf(field, sizeof field, "%c%llu", member_name_pad(m),
                   static_cast<unsigned long long>(entry));
    // The reference has to fit the name field as well; large offsets can exceed it, and a cut
    // number would point elsewhere.
    if (n < 0 || static_cast<size_t>(n) > maxname) {
      xol_set_error(xol_error_file_too_big);
      return false;
    }
    memcpy(h, field, static_cast<size_t>(n));
    memset(h + n, ' ', kNameLen - static_cast<size_t>(n));
  }
  text[off] = '\0';
  *table = text;
  *size = off;
  return true;
}

bool _xol_archive_coff_construct_extended_name_table(xol *archive, char **table,
                                                     xol_size_type *size, const char **name) {
  *name = "//";
  return _xol_construct_extended_name_table(archive, true, table, size);
}

bool _xol_archive_bsd_construct_extended_name_table(xol *archive, char **table,
                                                    xol_size_type *size, const char **name) {
  *name = "ARFILENAMES/";
  return _xol_construct_extended_name_table(archive, false, table, size);
}

bool _xol_archive_bsd44_construct_extended_name_table(xol *archive, char **table,
                                                      xol_size_type *size, const char **name) {
  *table = nullptr;
  *size = 0;
  *name = nullptr;
  // This format has no table. A name that is too long, or that holds a space, is marked
  // "#1/<length>" and later written in front of the member's data by the header writer.
  const size_t maxname = member_name_max(archive);
  for (xol *m = archive->first_member; m; m = m->next_member) {
    const char *nm = normalize(archive, m->file_name);
    if (!nm) {
      xol_set_error(xol_error_invalid_operation);
      return false;
    }
    size_t len = strlen(nm);
    if (len > maxname || strchr(nm, ' ')) {
      // Rounded up to a multiple of four: a 17-character name takes 20 bytes and is marked
      // "#1/20". An even count also leaves the padding of odd-sized data unaffected.
      size_t rounded = (len + 3) & ~size_t(3);
      char field[32];
      int n = snprintf(field, sizeof field, "#1/%zu", rounded);
      if (n < 0 || static_cast<size_t>(n) > kNameLen) {
        xol_set_error(xol_error_file_too_big);
        return false;
      }
      char *h = m->member_info->arch_header;
      memcpy(h, field, static_cast<size_t>(n));
      memset(h + n, ' ', maxname > static_cast<size_t>(n) ? maxname - n : 0);
      // The BSD map writer adds this to member positions, so it must be set before the map is
      // written.
      m->member_info->extra_size = rounded;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Member headers.

bool _xol_generic_write_ar_hdr(xol *archive, xol *member) {
  char h[XOL_AR_HDR_SIZE];
  member_data *md = member->member_info;
  xol_size_type size = md->parsed_size;
  if (is_inline_name_field(md->arch_header) && md->extra_size > 0) {
    // An inline name left in place: the name is written with the data, as
    // the reader expects, and counted in the size.
    const char *nm = member->file_name ? normalize(archive, member->file_name) : "";
    size_t len = strlen(nm);
    // Takes the larger of the reserved space and the name itself, so the name is never cut. For an
    // 18-character name with 20 bytes reserved and 100 bytes of data, the size field says 120, and
    // the name is followed by two zero bytes.
    xol_size_type extra = md->extra_size < len ? len : md->extra_size;
    char field[32];
    snprintf(field, sizeof field, "#1/%llu", static_cast<unsigned long long>(extra));
    if (!refresh_header(archive, member, h, size + extra) || !put_field(h, kNameLen, field))
      return false;
    if (!write_all(h, XOL_AR_HDR_SIZE, archive) || !write_all(nm, len, archive))
      return false;
    static const char zeros[16] = {};
    for (xol_size_type k = len; k < extra;) {
      xol_size_type n = extra - k < sizeof zeros ? extra - k : sizeof zeros;
      if (!write_all(zeros, n, archive))
        return false;
      k += n;
    }
    md->extra_size = extra;
    return true;
  }
  if (!refresh_header(archive, member, h, size))
    return false;
  // This header carries no inline name, so no extra bytes precede the data.
  md->extra_size = 0;
  return write_all(h, XOL_AR_HDR_SIZE, archive);
}

bool _xol_bsd44_write_ar_hdr(xol *archive, xol *member) {
  member_data *md = member->member_info;
  // The inline-name case is shared with the generic writer; other members get a plain header.
  if (is_inline_name_field(md->arch_header))
    return _xol_generic_write_ar_hdr(archive, member);
  char h[XOL_AR_HDR_SIZE];
  if (!refresh_header(archive, member, h, md->parsed_size))
    return false;
  md->extra_size = 0;
  return write_all(h, XOL_AR_HDR_SIZE, archive);
}

// ---------------------------------------------------------------------------
// Symbol maps.

// The header of a System V symbol map (NAME is "/" or "/SYM64/"): no
// owner, mode 0, and the date only outside deterministic mode.
static bool write_system_v_map_header(xol *archive, const char *name, uint64_t size) {
  // NAME is copied without a length check, so it must fit the 16-column name field, as both map
  // names do.
  char h[XOL_AR_HDR_SIZE];
  memset(h, ' ', sizeof h);
  memcpy(h, name, strlen(name));
  if (!_xol_ar_sizepad(h + kSizeOff, kSizeLen, size) ||
      !put_number(h + kDateOff, kDateLen, "%ld", is_deterministic(archive) ? 0 : now()) ||
      !put_number(h + kUidOff, kUidLen, "%ld", 0) || !put_number(h + kGidOff, kGidLen, "%ld", 0) ||
      !put_number(h + kModeOff, kModeLen, "%-7lo", 0))
    return false;
  memcpy(h + kFmagOff, XOL_ARFMAG, 2);
  return write_all(h, sizeof h, archive);
}

bool _xol_archive_64_bit_write_armap(xol *archive, unsigned int long_names_size,
                                     struct orl *map, unsigned int map_count,
                                     int string_size) {
  // The map holds an 8-byte count, 8 bytes per symbol and the names, padded to a multiple of 8.
  // Three symbols with 20 bytes of names need 8 + 24 + 20 = 52 bytes, padded to 56.
  // LONG_NAMES_SIZE already includes the table's own header and padding.
  uint64_t mapsize = 8 + 8 * static_cast<uint64_t>(map_count) + static_cast<uint64_t>(string_size);
  uint64_t padded = (mapsize + 7) & ~uint64_t(7);
  uint64_t padding = padded - mapsize;

  if (!write_system_v_map_header(archive, "/SYM64/", padded))
    return false;

  unsigned char buf[8];
  xol_putb64(map_count, buf);
  if (!write_all(buf, 8, archive))
    return false;
  // Positions follow from this map's own size.
  PositionWalk w{archive->first_member, XOL_SARMAG + XOL_AR_HDR_SIZE + padded + long_names_size,
                 static_cast<bool>(archive->thin_archive), false};
  unsigned int i = 0;
  while (w.current && i < map_count) {
    while (i < map_count && map[i].member == w.current) {
      xol_putb64(w.pos, buf);
      if (!write_all(buf, 8, archive))
        return false;
      i++;
    }
    w.advance();
  }
  // The names follow in the same order as the positions; that order is all that ties a name to its
  // member.
  for (i = 0; i < map_count; i++)
    if (!write_all(map[i].name, strlen(map[i].name) + 1, archive))
      return false;
  static const char zeros[8] = {};
  return write_all(zeros, padding, archive);
}

bool _xol_coff_write_armap(xol *archive, unsigned int long_names_size, struct orl *map,
                           unsigned int map_count, int string_size) {
  // A 4-byte count, 4 bytes per symbol and the names, made even: three symbols with 15 bytes of
  // names give 4 + 12 + 15 = 31, padded to 32.
  uint64_t mapsize = 4 + 4 * static_cast<uint64_t>(map_count) + static_cast<uint64_t>(string_size);
  bool pad = mapsize & 1;
  if (pad)
    mapsize++;
  uint64_t first = XOL_SARMAG + XOL_AR_HDR_SIZE + mapsize + long_names_size;
  // Decided before any output, because the wide map has another size and header and moves all the
  // members behind it.
  if (needs_64_bit_map(archive, first, map, map_count, false))
    return _xol_archive_64_bit_write_armap(archive, long_names_size, map, map_count,
                                           string_size);

  if (!write_system_v_map_header(archive, "/", mapsize))
    return false;
  unsigned char buf[4];
  xol_putb32(map_count, buf);
  if (!write_all(buf, 4, archive))
    return false;
  PositionWalk w{archive->first_member, first, static_cast<bool>(archive->thin_archive), false};
  unsigned int i = 0;
  while (w.current && i < map_count) {
    while (i < map_count && map[i].member == w.current) {
      if (w.pos > UINT32_MAX) {
        xol_set_error(xol_error_file_truncated);
        return false;
      }
      xol_putb32(w.pos, buf);
      if (!write_all(buf, 4, archive))
        return false;
      i++;
    }
    w.advance();
  }
  for (i = 0; i < map_count; i++)
    if (!write_all(map[i].name, strlen(map[i].name) + 1, archive))
      return false;
  if (pad && !write_all("", 1, archive))
    return false;
  return true;
}

bool _xol_bsd_write_armap(xol *archive, unsigned int long_names_size, struct orl *map,
                          unsigned int map_count, int string_size) {
  // The map is a length word, 8 bytes per symbol, a second length word and the names, rounded to
  // even. Two symbols with 11 bytes of names give 16 + 12 + 8 = 36.
  uint64_t strsize = (static_cast<uint64_t>(string_size) + 1) & ~uint64_t(1);
  uint64_t mapsize = 8 * static_cast<uint64_t>(map_count) + strsize + 8;
  uint64_t first = XOL_SARMAG + XOL_AR_HDR_SIZE + mapsize + long_names_size;
  if (needs_64_bit_map(archive, first, map, map_count, true))
    return _xol_archive_64_bit_write_armap(archive, long_names_size, map, map_count,
                                           string_size);
  archive_data *ad = xol_ardata(archive);
  long uid = 0, gid = 0;
  if (is_deterministic(archive)) {
    ad->armap_timestamp = 0;
  } else {
    struct stat st;
    // Dated a minute ahead of the archive file, because the rest of the archive is still to be
    // written and the map must not look older than the file.
    // _xol_archive_bsd_update_armap_timestamp checks this at the end.
    ad->armap_timestamp = xol_stat(archive, &st) == 0 ? st.st_mtime + 60 : 0;
    uid = static_cast<long>(getuid());
    gid = static_cast<long>(getgid());
  }
  // Correct because the map is the first member, right after the archive magic; the later time
  // stamp update seeks here.
  ad->armap_datepos = XOL_SARMAG + kDateOff;

  char h[XOL_AR_HDR_SIZE];
  memset(h, ' ', sizeof h);
  memcpy(h, "__.SYMDEF", 9);
  if (!put_number(h + kDateOff, kDateLen, "%ld", static_cast<long>(ad->armap_timestamp)) ||
      !put_number(h + kUidOff, kUidLen, "%ld", uid) || !put_number(h + kGidOff, kGidLen, "%ld", gid) ||
      !_xol_ar_sizepad(h + kSizeOff, kSizeLen, mapsize))
    return false;
  memcpy(h + kFmagOff, XOL_ARFMAG, 2);
  if (!write_all(h, sizeof h, archive))
    return false;

  const xol_target *t = archive->target;
  unsigned char buf[8];
  t->header_write_u32(8 * static_cast<uint64_t>(map_count), buf);
  if (!write_all(buf, 4, archive))
    return false;
  // Inline names are counted here, unlike in the System V maps, since this format's members may
  // carry them.
  PositionWalk w{archive->first_member, first, static_cast<bool>(archive->thin_archive), true};
  unsigned int i = 0;
  while (w.current && i < map_count) {
    while (i < map_count && map[i].member == w.current) {
      if (w.pos > UINT32_MAX) {
        xol_set_error(xol_error_file_truncated);
        return false;
      }
      // Each record pairs the offset of the name in the string area with the position of the
      // member's header. Both go through the target's header byte order.
      t->header_write_u32(static_cast<uint64_t>(map[i].name_offset), buf);
      t->header_write_u32(w.pos, buf + 4);
      if (!write_all(buf, 8, archive))
        return false;
      i++;
    }
    w.advance();
  }
  t->header_write_u32(strsize, buf);
  if (!write_all(buf, 4, archive))
    return false;
  for (i = 0; i < map_count; i++)
    if (!write_all(map[i].name, strlen(map[i].name) + 1, archive))
      return false;
  if ((string_size & 1) && !write_all("", 1, archive))
    return false;
  return true;
}

bool _xol_archive_bsd_update_armap_timestamp(xol *archive) {
  // True means there is nothing more to do, false that the date was rewritten and needs another
  // look, since that write itself changes the file's time. Failures are reported but also return
  // true, which ends the caller's retries without failing the archive.
  if (is_deterministic(archive))
    return true;
  archive_data *ad = xol_ardata(archive);
  struct stat st;
  // Pending output has to reach the file first, or the time read below would miss it.
  xol_flush(archive);
  if (xol_stat(archive, &st) != 0) {
    xol_perror(_("Reading archive file mod timestamp"));
    return true;
  }
  // With a file time of 1000 the map was dated 1060. If writing ended at 1050 it still holds; if
  // it ended at 1075, the date becomes 1135.
  if (static_cast<int64_t>(st.st_mtime) <= ad->armap_timestamp)
    return true;
  ad->armap_timestamp = static_cast<int64_t>(st.st_mtime) + 60;
  char field[kDateLen];
  _xol_ar_spacepad(field, kDateLen, "%ld", static_cast<long>(ad->armap_timestamp));
  if (xol_seek(archive, ad->armap_datepos, SEEK_SET) != 0 || !write_all(field, kDateLen, archive)) {
    xol_perror(_("Writing updated armap timestamp"));
    return true;
  }
  return false;
}

bool _xol_compute_and_write_armap(xol *archive, unsigned int long_names_size) {
  unsigned int elength = 0;
  if (long_names_size != 0) {
    // The map writers need the whole space the table takes in the archive: 41 bytes of names
    // become 41 + 60 = 101, rounded to 102. Zero stays zero, because no table is then written.
    uint64_t e = static_cast<uint64_t>(long_names_size) + XOL_AR_HDR_SIZE;
    e += e & 1;
    if (e > UINT_MAX) {
      xol_set_error(xol_error_file_too_big);
      return false;
    }
    elength = static_cast<unsigned int>(e);
  }
  // Members named "__.SYMDEF" at the front are old maps: dropped.
  while (archive->first_member && archive->first_member->file_name &&
         strcmp(archive->first_member->file_name, "__.SYMDEF") == 0)
    archive->first_member = archive->first_member->next_member;

  // Serves as the handle for xol_release at the end, once the name copies allocated after it have
  // been used by emit_armap.
  void *scratch = xol_alloc(archive, 1);
  if (!scratch)
    return false;
  size_t cap = 1024;
  auto *map = static_cast<struct orl *>(xol_malloc(cap * sizeof(struct orl)));
  if (!map) {
    xol_release(archive, scratch);
    return false;
  }
  unsigned int count = 0;
  int64_t stridx = 0;
  asymbol **syms = nullptr;
  long syms_cap = 0;
  bool ok = true;

  for (xol *m = archive->first_member; m && ok; m = m->next_member) {
    if (!xol_check_format(m, xol_object) || !(m->file_flags & XF_HAS_SYMBOLS))
      continue;
    if (m->slim_lto_object)
      report_slim_lto(m);
    long storage = m->target->symtab_size(m);
    if (storage < 0) {
      ok = false;
      break;
    }
    if (storage > 0) {
      // One symbol buffer serves all members and is replaced when a member needs more bytes than
      // it has.
      if (storage > syms_cap) {
        free(syms);
        syms = static_cast<asymbol **>(xol_malloc(static_cast<xol_size_type>(storage)));
        syms_cap = syms ? storage : 0;
        if (!syms) {
          ok = false;
          break;
        }
      }
      long n = m->target->read_symtab(m, syms);
      if (n < 0) {
        ok = false;
        break;
      }
      for (long k = 0; k < n; k++) {
        asymbol *s = syms[k];
        uint32_t fl = s->flags;
        asection *sec = s->section;
        // Keeps symbols other objects can link to: global, weak, indirect, unique or common.
        // Undefined ones are skipped, since this member does not supply them.
        bool wanted = (fl & (SYF_GLOBAL | SYF_WEAK | SYF_INDIRECT | SYF_UNIQUE)) ||
                      (sec && (sec->flags & SF_IS_COMMON));
        if (!wanted || !sec || xol_is_und_section(sec))
          continue;
        const char *name = s->name ? s->name : "";
        const char *probe = name;
        // Drops one underscore of three, so the marker is also found where the target puts an
        // extra underscore before symbol names.
        if (probe[0] == '_' && probe[1] == '_' && probe[2] == '_')
          probe++;
        if (strcmp(probe, "__gnu_lto_slim") == 0)
          report_slim_lto(m);
        if (count == cap) {
          auto *grown = static_cast<struct orl *>(xol_realloc(map, 2 * cap * sizeof(struct orl)));
          if (!grown) {
            ok = false;
            break;
          }
          map = grown;
          cap *= 2;
        }
        size_t len = strlen(name);
        // Offsets are stored as int32_t and the total is passed as int, so the names together must
        // stay within INT32_MAX.
        if (stridx + static_cast<int64_t>(len) + 1 > INT32_MAX) {
          xol_set_error(xol_error_file_too_big);
          ok = false;
          break;
        }
        auto *copy = static_cast<char *>(xol_alloc(archive, len + 1));
        if (!copy) {
          ok = false;
          break;
        }
        // The name is copied because the member's cached data is released below, before the map is
        // written.
        memcpy(copy, name, len + 1);
        map[count].name = copy;
        map[count].member = m;
        map[count].name_offset = static_cast<int32_t>(stridx);
        count++;
        // Counts the NUL as well: "foo" and "main" get offsets 0 and 4, and the total is 9.
        stridx += static_cast<int64_t>(len) + 1;
      }
    }
    // Done member by member, so that the symbols of a large archive are not all held at once.
    if (ok && !m->target->release_cached_info(m))
      ok = false;
  }
  free(syms);
  if (ok)
    ok = archive->target->emit_armap(archive, elength, map, count, static_cast<int>(stridx));
  free(map);
  xol_release(archive, scratch);
  return ok;
}

// ---------------------------------------------------------------------------
// Writing the archive.

bool _xol_write_archive_contents(xol *archive) {
  bool makemap = archive->has_symbol_map;
  bool hasobjects = false;

  for (xol *m = archive->first_member; m; m = m->next_member) {
    // Members are read back to copy their data, so one opened for writing is refused before any
    // output.
    if (m->direction & xol_write_direction) {
      xol_set_error(xol_error_invalid_operation);
      xol_set_input_error(m, xol_get_error());
      return false;
    }
    // Members that bring a header from another archive keep it; the others get one from the file
    // system.
    if (!m->member_info) {
      member_data *md = header_from_file(archive, m);
      if (!md) {
        xol_set_input_error(m, xol_get_error());
        return false;
      }
      m->member_info = md;
    }
    // One object is enough to call for a map, so checking stops at the first.
    if (makemap && !hasobjects && xol_check_format(m, xol_object))
      hasobjects = true;
  }

  char *etable = nullptr;
  xol_size_type elength = 0;
  const char *ename = nullptr;
  // Comes before the map although it is written after it: it fills in the name fields and
  // inline-name sizes, and the map's positions depend on its length.
  if (!archive->target->build_long_names(archive, &etable, &elength, &ename))
    return false;
  // Leaves room for the table's header and a padding byte, so the sum still fits the unsigned int
  // the map writers take.
  if (elength > UINT_MAX - XOL_AR_HDR_SIZE - 1) {
    xol_set_error(xol_error_file_too_big);
    return false;
  }

  if (xol_seek(archive, 0, SEEK_SET) != 0)
    return false;
  if (!write_all(archive->thin_archive ? XOL_ARMAGT : XOL_ARMAG, XOL_SARMAG, archive))
    return false;

  if (makemap && hasobjects &&
      !_xol_compute_and_write_armap(archive, static_cast<unsigned int>(elength)))
    return false;

  if (elength != 0) {
    char h[XOL_AR_HDR_SIZE];
    memset(h, ' ', sizeof h);
    if (!ename || !put_field(h, kNameLen, ename)) {
      xol_set_error(xol_error_invalid_operation);
      return false;
    }
    // The size includes the padding newline written below, so a table of 41 bytes is recorded as
    // 42.
    if (!_xol_ar_sizepad(h + kSizeOff, kSizeLen, elength + (elength & 1)))
      return false;
    memcpy(h + kFmagOff, XOL_ARFMAG, 2);
    if (!write_all(h, sizeof h, archive) || !write_all(etable, elength, archive))
      return false;
    if ((elength & 1) && !write_all("\n", 1, archive))
      return false;
  }

  char buffer[kCopyChunk];
  for (xol *m = archive->first_member; m; m = m->next_member) {
    if (!archive->target->write_member_header(archive, m))
      return false;
    // A thin archive holds just the headers; the data stays in the files its name table refers to.
    if (archive->thin_archive)
      continue;
    if (xol_seek(m, 0, SEEK_SET) != 0)
      return false;
    xol_size_type remaining = m->member_info->parsed_size;
    while (remaining > 0) {
      xol_size_type n = remaining < kCopyChunk ? remaining : kCopyChunk;
      errno = 0;
      // A short read is an error, because the header already written promises parsed_size bytes.
      if (xol_bread(buffer, n, m) != static_cast<int64_t>(n)) {
        xol_set_input_error(m, xol_get_error());
        return false;
      }
      if (!write_all(buffer, n, archive))
        return false;
      remaining -= n;
    }
    // Keeps the next header at an even position, as PositionWalk assumed for the map. The newline
    // is not part of the recorded size.
    if ((m->member_info->parsed_size & 1) && !write_all("\n", 1, archive))
      return false;
  }

  if (makemap && hasobjects) {
    // At most five attempts. If the date still lags after that, the archive is accepted as it is.
    for (int tries = 1; tries < 6; tries++) {
      if (archive->target->refresh_armap_time(archive))
        break;
      _xol_error_handler(_("warning: writing archive was slow: rewriting timestamp"));
    }
  }
  return true;
}

}  // extern "C"
