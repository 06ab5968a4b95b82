// Separate debug files: ".gnu_debuglink" (name and CRC), ".gnu_debugaltlink"
// (name and build id) and build-id notes, the search of the debug
// directories, and creating and filling ".gnu_debuglink" for output.
#include "libxol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

namespace {

// Three public search calls share one routine, which is given a getter and a checker. The getter
// reads a section of the descriptor, returns a heap name and leaves the expected CRC or build id
// in a SearchData. The routine then builds candidate paths from that name, and the first one the
// checker accepts goes back to the caller, who frees it. For output the order is fixed: the
// section is created and sized from the file name first, and filled later from the same name once
// the debug file can be read for its CRC.
constexpr const char kDebugLink[] = ".gnu_debuglink";
constexpr const char kAltLink[] = ".gnu_debugaltlink";
constexpr const char kBuildIdNote[] = ".note.gnu.build-id";

// Opens PATH for reading when it is a regular file; -1 otherwise.  The open
// does not block, so a FIFO or a device named here is simply refused.
int open_regular(const char *path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct stat st;
  // The check is made on the open descriptor, not on the path, so the file tested is the one that
  // is read afterwards.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  // O_NONBLOCK matters only for the open; it is taken off so that the caller gets a descriptor
  // with ordinary blocking reads.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0)
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// CRC of everything readable from FD, in 8192-byte blocks.
bool crc_of_fd(int fd, unsigned long *crc_out) {
  // The CRC starts at 0 and is carried from block to block, so the block size does not affect the
  // result and an empty file gives 0. The output is written only on success; callers must test the
  // return value before they use it.
  static unsigned char buffer[8192];
  unsigned long crc = 0;
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0)
      return false;
    if (n == 0)
      break;
    crc = xol_calc_gnu_debuglink_crc32(crc, buffer, static_cast<xol_size_type>(n));
  }
  *crc_out = crc;
  return true;
}

// Reads the whole of SEC into a heap buffer, or null.
unsigned char *read_section(xol *d, asection *sec) {
  unsigned char *contents = nullptr;
  if (!xol_malloc_and_get_section(d, sec, &contents)) {
    free(contents);
    return nullptr;
  }
  return contents;
}

// Section SEC of D when it may hold a link: at least 8 bytes and smaller
// than the file.
bool link_section_size_ok(xol *d, asection *sec) {
  if (sec->size < 8)
    return false;
  // A file size of 0 counts as unknown and skips the upper bound. Otherwise a section claiming to
  // be as large as its file is refused before a buffer of that size is allocated.
  xol_size_type file_size = xol_get_file_size(d);
  return !(file_size != 0 && sec->size >= file_size);
}

// What the getters hand to the checkers.
struct SearchData {
  uint32_t crc;
  // Borrowed from the searched descriptor, where get_build_id allocates and caches it; it must not
  // be freed here.
  const xol_build_id_record *build_id;
};

typedef char *(*name_getter)(xol *d, SearchData *data);
typedef bool (*file_checker)(const char *name, SearchData *data);

// The getters: the base name to look for (heap), or null.
char *get_debug_link_name(xol *d, SearchData *data) {
  return xol_get_debug_link_info_1(d, &data->crc);
}

// The id is freed unused, because the matching checker accepts any regular file. It starts as null
// since the callee sets its outputs only on success, and free(null) does nothing.
char *get_alt_debug_link_info_shim(xol *d, SearchData *) {
  xol_size_type len;
  unsigned char *id = nullptr;
  char *name = xol_get_alt_debug_link_info(d, &len, &id);
  free(id);
  return name;
}

char *get_build_id_name(xol *d, SearchData *data) {
  if (!d->file_name) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  const xol_build_id_record *id = get_build_id(d);
  if (!id)
    return nullptr;
  data->build_id = id;
  static const char hex[] = "0123456789abcdef";
  // For a 20-byte id this is 10 + 3 + 40 + 7 = 60 bytes; the name with its terminator takes 58.
  size_t len = sizeof(".build-id/") - 1 + 3 + 2 * id->size + sizeof(".debug");
  auto *name = static_cast<char *>(xol_malloc(len));
  if (!name)
    return nullptr;
  char *p = name;
  memcpy(p, ".build-id/", 10);
  p += 10;
  *p++ = hex[id->data[0] >> 4];
  *p++ = hex[id->data[0] & 15];
  *p++ = '/';
  // Byte 0 has already become the directory, so the file name starts at byte 1: id ab cd ef gives
  // ".build-id/ab/cdef.debug". Reading data[0] needs a non-empty id, which get_build_id ensures.
  for (xol_size_type i = 1; i < id->size; i++) {
    *p++ = hex[id->data[i] >> 4];
    *p++ = hex[id->data[i] & 15];
  }
  strcpy(p, ".debug");
  return name;
}

// The checkers.
bool separate_debug_file_exists(const char *name, SearchData *data) {
  int fd = open_regular(name);
  if (fd < 0)
    return false;
  unsigned long crc;
  bool ok = crc_of_fd(fd, &crc);
  close(fd);
  // The order matters: crc is unset when reading failed.
  return ok && crc == data->crc;
}

bool separate_alt_debug_file_exists(const char *name, SearchData *) {
  int fd = open_regular(name);
  if (fd < 0)
    return false;
  close(fd);
  return true;
}

// The path only suggests a match, so the candidate is opened as an object and its own build id is
// compared.
bool check_build_id_file(const char *name, SearchData *data) {
  int fd = open_regular(name);
  if (fd < 0)
    return false;
  xol *file = xol_fdopenr(name, nullptr, fd);
  if (!file)
    return false;
  bool same = false;
  // Recognition must come first, as it creates the sections in which get_build_id looks for the
  // note.
  if (xol_check_format(file, xol_object)) {
    const xol_build_id_record *id = get_build_id(file);
    // Sizes are compared before bytes, so memcmp stays within both records. This has to happen
    // before the close, since id belongs to the candidate's descriptor.
    same = id && data->build_id && id->size == data->build_id->size &&
           memcmp(id->data, data->build_id->data, id->size) == 0;
  }
  xol_close(file);
  return same;
}

// Searches the standard places for the file the getter names and returns
// the first the checker accepts (heap), or null.
char *find_separate_debug_file(xol *d, const char *global_dir, bool include_dirs,
                               name_getter getter, file_checker checker) {
  if (!d->file_name) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  SearchData data = {0, nullptr};
  char *base = getter(d, &data);
  if (!base)
    return nullptr;
  if (base[0] == '\0') {
    free(base);
    xol_set_error(xol_error_no_debug_section);
    return nullptr;
  }
  if (!global_dir)
    global_dir = ".";

  const char *fname = d->file_name;
  // The length includes the trailing slash: "bin/app" gives 4, so dir becomes "bin/". It is 0 for
  // a bare file name and for build-id searches, which leaves dir empty.
  std::size_t dirlen = include_dirs ? static_cast<size_t>(lbasename(fname) - fname) : 0;
  char *dir = static_cast<char *>(xol_malloc(dirlen + 1));
  char *canon = lrealpath(fname);
  char *result = nullptr;
  if (dir && canon) {
    memcpy(dir, fname, dirlen);
    dir[dirlen] = '\0';
    // Cuts the resolved path after its last slash, so "/opt/bin/app" becomes "/opt/bin/".
    char *slash = strrchr(canon, '/');
    if (slash)
      slash[1] = '\0';
    else
      canon[0] = '\0';
    // A build-id name does not depend on where the file lies, so a plain "/" stands in for its
    // directory.
    const char *canon_part = include_dirs ? canon : "/";
    size_t glen = strlen(global_dir);
    bool gslash = glen > 0 && global_dir[glen - 1] != '/';
    // A separator is added only where the join lacks one. With directories included, canon
    // normally starts with a slash and supplies it.
    const char *gsep;
    if (include_dirs)
      gsep = gslash && glen > 1 && canon[0] != '/' ? "/" : "";
    else
      gsep = gslash ? "/" : "";

    // Six slots cover the largest case: the absolute name plus the five paths below. Another
    // candidate needs a larger array.
    char *cand[6] = {};
    int n = 0;
    // An absolute name (the usual form of an alternate link) as it stands.
    if (base[0] == '/')
      cand[n++] = concat(base, nullptr);
    cand[n++] = concat(dir, base, nullptr);
    cand[n++] = concat(dir, ".debug/", base, nullptr);
    cand[n++] = concat("/usr/lib/debug", canon_part, base, nullptr);
    cand[n++] = concat("/usr/lib/debug/usr", canon_part, base, nullptr);
    cand[n++] = concat(global_dir, gsep, include_dirs ? canon : "", base, nullptr);
    // The loop runs on after a match so that the remaining candidates are freed; only the accepted
    // string is kept for the caller.
    for (int i = 0; i < n; i++) {
      if (!result && checker(cand[i], &data)) {
        result = cand[i];
        continue;
      }
      free(cand[i]);
    }
  }
  free(base);
  free(dir);
  free(canon);
  return result;
}

}  // namespace

extern "C" {

unsigned long xol_calc_gnu_debuglink_crc32(unsigned long crc, const unsigned char *buf,
                                           xol_size_type len) {
  // zlib takes a 32-bit length, so longer buffers go in pieces of at most 1 GiB. Passing the
  // previous result as crc continues the same checksum.
  while (len > 0) {
    uInt n = len > 0x40000000u ? 0x40000000u : static_cast<uInt>(len);
    crc = crc32(crc, buf, n);
    buf += n;
    len -= n;
  }
  return crc & 0xffffffffu;
}

const xol_build_id_record *get_build_id(xol *d) {
  if (d->build_id && d->build_id->size)
    return d->build_id;
  asection *sec = xol_get_section_by_name(d, kBuildIdNote);
  if (!sec) {
    xol_set_error(xol_error_no_debug_section);
    return nullptr;
  }
  // The note header and its "GNU" name take 16 bytes; the id follows.
  if (sec->size < 16) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  unsigned char *contents = read_section(d, sec);
  if (!contents) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  const xol_target *t = d->target;
  uint64_t namesz = t->header_read_u32(contents);
  uint64_t descsz = t->header_read_u32(contents + 4);
  uint64_t type = t->header_read_u32(contents + 8);
  // The name size of 4 counts the terminator, which memcmp checks too. The sums are 64-bit and
  // cannot wrap; a 20-byte id needs a section of at least 36 bytes.
  if (descsz == 0 || descsz > 0x7ffffffe || type != 3 || namesz != 4 ||
      memcmp(contents + 12, "GNU", 4) != 0 || sec->size < 16 + descsz) {
    free(contents);
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  auto *rec = static_cast<xol_build_id_record *>(xol_alloc(d, sizeof(xol_build_id_record) + descsz));
  if (!rec) {
    free(contents);
    return nullptr;
  }
  rec->size = descsz;
  memcpy(rec->data, contents + 16, descsz);
  free(contents);
  // Cached on the descriptor, so later calls return the same record without reading the section
  // again.
  d->build_id = rec;
  return rec;
}

// The name returned is the section buffer itself, which the caller frees. crc_out must point to a
// uint32_t and is written only on success.
char *xol_get_debug_link_info_1(xol *d, void *crc_out) {
  asection *sec = xol_get_section_by_name(d, kDebugLink);
  if (!sec || !link_section_size_ok(d, sec))
    return nullptr;
  unsigned char *contents = read_section(d, sec);
  if (!contents)
    return nullptr;
  xol_size_type size = sec->size;
  xol_size_type len = strnlen(reinterpret_cast<char *>(contents), size);
  // The CRC follows the terminated name at the next multiple of 4: "app.debug" has 9 characters,
  // so the offset is 12. Without a terminator len equals size and the offset lands past the end,
  // so the test below refuses it.
  xol_size_type crc_offset = (len + 1 + 3) & ~xol_size_type(3);
  if (crc_offset > size || size - crc_offset < 4) {
    free(contents);
    return nullptr;
  }
  *static_cast<uint32_t *>(crc_out) = static_cast<uint32_t>(d->target->read_u32(contents + crc_offset));
  return reinterpret_cast<char *>(contents);
}

char *xol_get_debug_link_info(xol *d, uint32_t *crc_out) {
  return xol_get_debug_link_info_1(d, crc_out);
}

char *xol_get_alt_debug_link_info(xol *d, xol_size_type *build_id_len,
                                  unsigned char **build_id_out) {
  asection *sec = xol_get_section_by_name(d, kAltLink);
  if (!sec || !link_section_size_ok(d, sec))
    return nullptr;
  unsigned char *contents = read_section(d, sec);
  if (!contents)
    return nullptr;
  xol_size_type size = sec->size;
  xol_size_type len = strnlen(reinterpret_cast<char *>(contents), size);
  xol_size_type id_start = len + 1;
  // Refuses both a name without a terminator and a name with no id bytes after it.
  if (id_start >= size) {
    free(contents);
    return nullptr;
  }
  xol_size_type id_len = size - id_start;
  auto *id = static_cast<unsigned char *>(xol_malloc(id_len));
  if (!id) {
    free(contents);
    return nullptr;
  }
  memcpy(id, contents + id_start, id_len);
  *build_id_len = id_len;
  *build_id_out = id;
  return reinterpret_cast<char *>(contents);
}

char *xol_follow_gnu_debuglink(xol *d, const char *dir) {
  return find_separate_debug_file(d, dir, true, get_debug_link_name, separate_debug_file_exists);
}

char *xol_follow_gnu_debugaltlink(xol *d, const char *dir) {
  return find_separate_debug_file(d, dir, true, get_alt_debug_link_info_shim,
                                  separate_alt_debug_file_exists);
}

// Passes false because the name is already a path below a debug root, so the file's own directory
// plays no part.
char *xol_follow_build_id_debuglink(xol *d, const char *dir) {
  return find_separate_debug_file(d, dir, false, get_build_id_name, check_build_id_file);
}

asection *xol_create_gnu_debuglink_section(xol *d, const char *filename) {
  if (!d || !filename) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  if (xol_get_section_by_name(d, kDebugLink)) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  // Only the base name is stored; the search supplies the directories.
  const char *base = lbasename(filename);
  asection *sec =
      xol_make_section_with_flags(d, kDebugLink, SF_HAS_CONTENTS | SF_READONLY | SF_DEBUGGING);
  if (!sec)
    return nullptr;
  sec->align_power = 2;
  // Uses the same layout as the reader: "app.debug" takes 12 bytes with padding, plus 4 for the
  // CRC, 16 in all. The aligned section start keeps the CRC aligned too.
  xol_size_type size = ((strlen(base) + 1 + 3) & ~xol_size_type(3)) + 4;
  if (!xol_set_section_size(sec, size))
    return nullptr;
  return sec;
}

bool xol_fill_in_gnu_debuglink_section(xol *d, asection *sec, const char *filename) {
  if (!d || !sec || !filename) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  int fd = open(filename, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    xol_set_error(xol_error_system_call);
    return false;
  }
  unsigned long crc;
  bool ok = crc_of_fd(fd, &crc);
  close(fd);
  if (!ok) {
    xol_set_error(xol_error_system_call);
    return false;
  }
  const char *base = lbasename(filename);
  size_t len = strlen(base);
  xol_size_type crc_offset = (len + 1 + 3) & ~xol_size_type(3);
  // The name and the CRC must fit the section as it was sized.
  if (crc_offset + 4 > sec->size) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  // The zeroed buffer supplies the terminator and the padding, since only the characters of the
  // name are copied in.
  auto *contents = static_cast<unsigned char *>(xol_zmalloc(sec->size));
  if (!contents)
    return false;
  memcpy(contents, base, len);
  d->target->write_u32(crc, contents + crc_offset);
  if (!xol_set_section_contents(d, sec, contents, 0, sec->size)) {
    free(contents);
    return false;
  }
  free(contents);
  return true;
}

}  // extern "C"
