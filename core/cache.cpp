// The open-file cache.  Files opened by name are kept in a ring ordered by
// use; when more than the limit would be open, the least recently used file
// that may be closed is closed (its position saved) and reopened on its
// next access.
//
// The ring runs through lru_older/lru_newer; `cache_head` is the most
// recently used file and its lru_newer the least recently used one.  A
// descriptor is in the ring exactly while its stream is open.
//
// Files opened by name for reading only are read at the descriptor's own
// position, their seeks and tells being bookkeeping: from a mapping of the
// whole file, made on the first read, or, for a file that cannot be mapped
// and for bytes past the size it had when mapped, with pread through a
// small library-wide cache of file blocks, so that reads that hop between
// a few places of a file (a symbol and its extended index, a group and its
// signature) keep the blocks of each place.
//
// Regular files opened for writing in place (not appending) keep their
// position in the descriptor as well, and their writes are gathered in a
// window of memory: see "Gathered output" below.
#include "libxol.h"

#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

static xol *cache_head;
static unsigned int open_files;
static unsigned int max_open_files;
static uintptr_t page_mask;

/* ------------------------------------------------------------------ */
/* Blocks of files read by position.                                   */

constexpr uint64_t kBlockSize = 65536;
constexpr unsigned kBlocks = 16;

struct file_block {
  xol *owner;          // null: free
  uint64_t start;      // file offset, a multiple of kBlockSize
  uint64_t length;     // bytes read; less than kBlockSize at the end of the file
  uint64_t last_use;
  unsigned char *data;
};

static file_block blocks[kBlocks];
static uint64_t block_clock;

// Whether D is read by position: opened by name, for reading only.
static bool reads_by_position(const xol *d) {
  return d->cache_may_close && !(d->direction & xol_write_direction);
}

/* Files read by position are held whole from their first read, when they
   can be: a small file is read into memory with one read, a larger one is
   mapped.  Reads inside what is held are copies from it, so that each page
   of an input comes from the system once however often the linker's
   passes come back to it.  What is held belongs to the descriptor, not to
   its stream: it outlives a stream closed to make room, so that reads of
   what is held open no file, and goes when the descriptor is closed.  The
   held files are found by descriptor address, in a table of linear
   probing.  */
constexpr uint64_t kWholeReadLimit = 65536;

struct file_map {
  const xol *owner;  // null: a free slot
  uint32_t id;       // the owner's id, against a reused descriptor address
  bool mapped;       // base is a mapping, else a heap copy
  const unsigned char *base;  // null: holding was tried and failed
  uint64_t size;
};

static file_map *maps;
static size_t nmaps;  // slots, a power of two (or 0)
static size_t nheld;  // slots in use

/* The link's passes walk their inputs one after another, each coming back
   to an input only in its next pass.  The pages of the mapped files used
   last stay in the process; an older file's pages are given back to the
   system (they are clean copies of the file: a later read takes them from
   its cache again), so that the inputs' pages do not all count at once.
   An archive keeps its pages: its map and its members' headers are read
   again and again while members are looked for.  */
constexpr size_t kResidentFiles = 4;
struct resident_file {
  const unsigned char *base;
  uint64_t size;
};
static resident_file resident[kResidentFiles];

// Mapped file M of D is in use: first among the resident, the oldest
// leaving.
[[gnu::noinline]] static void make_resident(const file_map *m) {
  size_t i = 1;
  while (i < kResidentFiles && resident[i].base != m->base)
    i++;
  if (i == kResidentFiles) {
    i--;
    if (resident[i].base)
      madvise(const_cast<unsigned char *>(resident[i].base), static_cast<size_t>(resident[i].size),
              MADV_DONTNEED);
  }
  for (; i > 0; i--)
    resident[i] = resident[i - 1];
  resident[0] = resident_file{m->base, m->size};
}

static inline void keep_resident(const file_map *m, const xol *d) {
  if (m->mapped && resident[0].base != m->base && d->format != xol_archive) [[unlikely]]
    make_resident(m);
}

static void release_map(file_map &m) {
  if (m.base && m.mapped) {
    // Whatever is mapped here later is not this file's to give back.
    for (size_t i = 0; i < kResidentFiles; i++)
      if (resident[i].base == m.base) {
        for (size_t j = i; j + 1 < kResidentFiles; j++)
          resident[j] = resident[j + 1];
        resident[kResidentFiles - 1] = resident_file{};
        break;
      }
    munmap(const_cast<unsigned char *>(m.base), static_cast<size_t>(m.size));
  } else if (m.base) {
    free(const_cast<unsigned char *>(m.base));
  }
  m = file_map{};
}

static size_t map_home(const xol *d) {
  uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(d)) * 0x9e3779b97f4a7c15ull;
  return static_cast<size_t>(h >> 32) & (nmaps - 1);
}

/* The descriptor whose held bytes were asked for last: the final link
   reads one input's sections and relocations one after another.  Slots
   move when one is added or removed, which forgets it.  */
struct held_memo {
  const xol *d;  // null: none
  uint32_t id;
  xol *outer;  // D or the archive holding it
  uint64_t origin;
  const file_map *m;
  const unsigned char *base;  // D's first byte in what is held
  uint64_t limit;             // the bytes of D held from there
};
static held_memo last_held;

// The slot of what D holds, or null.
static file_map *held_slot(const xol *d) {
  if (nheld == 0)
    return nullptr;
  for (size_t i = map_home(d);; i = (i + 1) & (nmaps - 1)) {
    if (maps[i].owner == d)
      return &maps[i];
    if (!maps[i].owner)
      return nullptr;
  }
}

// Empties slot M, moving later entries of its run back over it.
static void remove_slot(file_map *m) {
  last_held = held_memo{};
  release_map(*m);
  size_t mask = nmaps - 1;
  size_t hole = static_cast<size_t>(m - maps);
  for (size_t j = (hole + 1) & mask; maps[j].owner; j = (j + 1) & mask) {
    size_t home = map_home(maps[j].owner);
    // An entry stays where its home lies cyclically in (hole, j].
    bool stays = hole < j ? hole < home && home <= j : hole < home || home <= j;
    if (stays)
      continue;
    maps[hole] = maps[j];
    maps[j] = file_map{};
    hole = j;
  }
  nheld--;
}

// Lets go of what D holds.
static void drop_map(const xol *d) {
  if (file_map *m = held_slot(d))
    remove_slot(m);
}

// A new slot for D; null without memory.
static file_map *add_slot(const xol *d) {
  last_held = held_memo{};
  if ((nheld + 1) * 2 > nmaps) {
    size_t n = nmaps ? nmaps * 2 : 64;
    auto *grown = static_cast<file_map *>(calloc(n, sizeof *maps));
    if (!grown)
      return nullptr;
    file_map *old = maps;
    size_t nold = nmaps;
    maps = grown;
    nmaps = n;
    for (size_t k = 0; k < nold; k++) {
      if (!old[k].owner)
        continue;
      size_t i = map_home(old[k].owner);
      while (maps[i].owner)
        i = (i + 1) & (n - 1);
      maps[i] = old[k];
    }
    free(old);
  }
  size_t i = map_home(d);
  while (maps[i].owner)
    i = (i + 1) & (nmaps - 1);
  nheld++;
  maps[i].owner = d;
  return &maps[i];
}

static int64_t read_at(int fd, void *buf, uint64_t count, uint64_t off);

// What D holds of its file, or null when nothing is (yet).
static const file_map *held_of(const xol *d) {
  file_map *m = held_slot(d);
  return m && m->id == d->id && m->base ? m : nullptr;
}

// The whole of D's file, open as FD, held on first use; null when it
// cannot be held (it is then read through the blocks).
static const file_map *map_of(xol *d, int fd) {
  if (fd < 0)
    return nullptr;
  file_map *slot = held_slot(d);
  if (slot && slot->id == d->id)
    return slot->base ? slot : nullptr;
  // A descriptor at the address of one that went without closing left its
  // file here.
  if (slot)
    remove_slot(slot);
  slot = add_slot(d);
  if (!slot)
    return nullptr;
  slot->id = d->id;
  file_map &m = *slot;
  // The size the descriptor reports: one status query serves both.
  uint64_t size = xol_get_size(d);
  if (size == 0)
    return nullptr;
  if (size <= kWholeReadLimit) {
    auto *copy = static_cast<unsigned char *>(malloc(static_cast<size_t>(size)));
    if (!copy)
      return nullptr;
    int64_t n = read_at(fd, copy, size, 0);
    if (n <= 0) {
      free(copy);
      return nullptr;
    }
    m.base = copy;
    m.size = static_cast<uint64_t>(n);
    return &m;
  }
  void *base = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (base == MAP_FAILED)
    return nullptr;
  m.base = static_cast<const unsigned char *>(base);
  m.mapped = true;
  m.size = size;
  return &m;
}

static void drop_blocks(const xol *d) {
  for (file_block &b : blocks)
    if (b.owner == d)
      b.owner = nullptr;
}

// pread of COUNT bytes at OFF, retried when interrupted; the bytes read, or
// -1 with the system call error recorded.
static int64_t read_at(int fd, void *buf, uint64_t count, uint64_t off) {
  uint64_t total = 0;
  while (total < count) {
    ssize_t n = pread(fd, static_cast<char *>(buf) + total, static_cast<size_t>(count - total),
                      static_cast<off_t>(off + total));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      xol_set_error(xol_error_system_call);
      return -1;
    }
    if (n == 0)
      break;
    total += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(total);
}

// The block of D's file that holds offset OFF, read when not cached; null
// on a read error.
static file_block *block_at(xol *d, int fd, uint64_t off) {
  uint64_t start = off - off % kBlockSize;
  file_block *victim = &blocks[0];
  for (file_block &b : blocks) {
    if (b.owner == d && b.start == start) {
      b.last_use = ++block_clock;
      return &b;
    }
    if (!b.owner || (victim->owner && b.last_use < victim->last_use))
      victim = &b;
  }
  if (!victim->data) {
    victim->data = static_cast<unsigned char *>(malloc(kBlockSize));
    if (!victim->data) {
      xol_set_error(xol_error_no_memory);
      return nullptr;
    }
  }
  victim->owner = nullptr;
  int64_t n = read_at(fd, victim->data, kBlockSize, start);
  if (n < 0)
    return nullptr;
  victim->owner = d;
  victim->start = start;
  victim->length = static_cast<uint64_t>(n);
  victim->last_use = ++block_clock;
  return victim;
}

// A read of a whole table (kMappedReadLimit bytes or more) goes by pread:
// the system copies it from its cache without mapping its pages into the
// process, and the caller keeps its own copy anyway.
constexpr uint64_t kMappedReadLimit = 262144;

// Reads COUNT bytes at D's position: small pieces through the blocks,
// large ones straight into BUF.
static int64_t read_by_position(xol *d, int fd, void *buf, int64_t count) {
  constexpr uint64_t kPiece = 8388608;
  char *p = static_cast<char *>(buf);
  uint64_t want = static_cast<uint64_t>(count), total = 0;
  if (const file_map *m = want < kMappedReadLimit ? map_of(d, fd) : nullptr) {
    // What lies past the mapped size (a file that grew) is read below.
    if (d->position < m->size) {
      keep_resident(m, d);
      uint64_t n = m->size - d->position;
      total = n < want ? n : want;
      memcpy(p, m->base + d->position, static_cast<size_t>(total));
    }
  }
  while (total < want) {
    uint64_t off = d->position + total;
    uint64_t left = want - total;
    uint64_t got;
    if (left >= kBlockSize) {
      uint64_t piece = left < kPiece ? left : kPiece;
      int64_t n = read_at(fd, p + total, piece, off);
      if (n < 0)
        return static_cast<int64_t>(total);
      got = static_cast<uint64_t>(n);
    } else {
      file_block *b = block_at(d, fd, off);
      if (!b)
        return static_cast<int64_t>(total);
      uint64_t in = off - b->start;
      got = b->length > in ? b->length - in : 0;
      if (got > left)
        got = left;
      memcpy(p + total, b->data + in, static_cast<size_t>(got));
    }
    total += got;
    if (got == 0) {
      xol_set_error(xol_error_file_truncated);
      break;
    }
  }
  return static_cast<int64_t>(total);
}

/* ------------------------------------------------------------------ */
/* Gathered output.                                                    */

/* A writing descriptor that writes through windows keeps its position
   itself: its seeks are bookkeeping.  Its writes land in windows of
   memory, each covering up to kWindowSize bytes of the file from the write
   that opened it, and reach the stream as one write when the window is
   needed for another place, and before the file is read, flushed,
   measured, mapped, sought from its end or closed.  A file takes up to
   kWindowsPerFile windows, so that writes that take turns between a few
   places of a file (the output sections of a link) each keep theirs; the
   windows of a file never cover the same bytes.  The bytes of a window
   between two writes are the file's own: where the file may hold data
   (the ranges it had when opened and those written to it since) they are
   read into the window once, at the first gap, and elsewhere they are
   zero; a stream opened for writing only cannot read them, so there such
   a gap moves the window.  A few files at a time write through windows; a
   file opened while all are taken writes straight to its stream.  A file
   takes its part when its stream is opened and gives it back, written
   out, when the stream is closed; a stream the library opened has no
   buffer then.  */

constexpr uint64_t kWindowSize = 262144;
// A window's buffer runs this many bytes past what the window may cover,
// so that fill_window clears a short gap with one store of fixed size.
constexpr uint64_t kShortGap = 16;
constexpr unsigned kFiles = 4;
constexpr unsigned kWindowsPerFile = 8;
constexpr unsigned kWindows = kFiles * kWindowsPerFile;
constexpr unsigned kExtents = 64;

struct output_file {
  const xol *owner;  // null: free
  uint32_t id;       // the owner's id, against a reused descriptor address
  bool can_fill;     // the stream reads back the bytes between writes
  bool all_held;     // written through a mapping as well: any byte may hold data
  unsigned nextents;
  unsigned nwindows;
  uint64_t changes;  // counts the changes of what may hold data
  // Sorted, apart: the ranges [from, to) of the file that may hold data.
  uint64_t from[kExtents], to[kExtents];
};

struct output_window {
  output_file *file;  // null: free
  uint64_t start;     // file offset of data[0]
  uint64_t cap;       // bytes it may cover; no other window of the file covers them
  uint64_t known;     // data[0, known) holds what the file is to hold there
  uint64_t dirty;     // data[0, dirty) is still to be written; 0: empty
  uint64_t last_use;
  // The file's changes + 1 when nothing past data[known] that the window
  // may cover held data (known only grows); 0: not looked at.
  uint64_t clear_mark;
  unsigned char *data;
};

static output_file files[kFiles];
static output_window windows[kWindows];
static uint64_t window_clock;

static output_file *file_of(const xol *d) {
  for (output_file &o : files)
    if (o.owner == d && o.id == d->id)
      return &o;
  return nullptr;
}

// Records that [A, B) of O's file may hold data.  Ranges a few bytes
// apart (the padding between pieces) count as one, and when there are too
// many the two closest become one: what is recorded may only grow.
static void add_extent(output_file *o, uint64_t a, uint64_t b) {
  constexpr uint64_t kSlack = 4096;
  if (a >= b || o->all_held)
    return;
  o->changes++;
  unsigned i = 0;
  while (i < o->nextents && o->to[i] + kSlack < a)
    i++;
  unsigned j = i;
  while (j < o->nextents && o->from[j] <= b + kSlack) {
    a = o->from[j] < a ? o->from[j] : a;
    b = o->to[j] > b ? o->to[j] : b;
    j++;
  }
  if (i == j && o->nextents == kExtents) {
    unsigned k = 0;
    for (unsigned m = 1; m + 1 < o->nextents; m++)
      if (o->from[m + 1] - o->to[m] < o->from[k + 1] - o->to[k])
        k = m;
    o->to[k] = o->to[k + 1];
    memmove(&o->from[k + 1], &o->from[k + 2], (o->nextents - k - 2) * sizeof o->from[0]);
    memmove(&o->to[k + 1], &o->to[k + 2], (o->nextents - k - 2) * sizeof o->to[0]);
    o->nextents--;
    add_extent(o, a, b);
    return;
  }
  // Ranges i..j-1 become [a, b).
  unsigned after = o->nextents - j;
  memmove(&o->from[i + 1], &o->from[j], after * sizeof o->from[0]);
  memmove(&o->to[i + 1], &o->to[j], after * sizeof o->to[0]);
  o->from[i] = a;
  o->to[i] = b;
  o->nextents = i + 1 + after;
}

// Whether any byte of [A, B) of O's file may hold data.
static bool may_hold_data(const output_file *o, uint64_t a, uint64_t b) {
  if (o->all_held)
    return true;
  for (unsigned i = 0; i < o->nextents && o->from[i] < b; i++)
    if (o->to[i] > a)
      return true;
  return false;
}

// Whether W is known, from its last look, to cover nothing past what it
// knows that may hold data.
static inline bool tail_known_clear(const output_window *w) {
  return w->clear_mark == w->file->changes + 1;
}

// Whether no byte that W may cover past what it knows may hold data.
static bool tail_clear(output_window *w) {
  const output_file *o = w->file;
  if (tail_known_clear(w))
    return true;
  if (may_hold_data(o, w->start + w->known, w->start + w->cap))
    return false;
  w->clear_mark = o->changes + 1;
  return true;
}

// Lets D write through windows when it writes the regular file of its new
// stream F in place and a part is free.
static void take_window(xol *d, FILE *f) {
  if (!(d->direction & xol_write_direction))
    return;
  output_file *o = nullptr;
  for (output_file &s : files)
    if (!s.owner) {
      o = &s;
      break;
    }
  if (!o)
    return;
  int fd = fileno(f);
  int flags = fcntl(fd, F_GETFL);
  struct stat st;
  if (flags < 0 || (flags & O_APPEND) || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return;
  // The windows gather the writes: a stream of the library's own needs no
  // buffer of its own (which would read a block at every seek).
  if (d->cache_may_close)
    setvbuf(f, nullptr, _IONBF, 0);
  o->owner = d;
  o->id = d->id;
  o->can_fill = (flags & O_ACCMODE) == O_RDWR;
  o->all_held = false;
  o->nextents = 0;
  o->nwindows = 0;
  add_extent(o, 0, static_cast<uint64_t>(st.st_size));
}

// Writes what W holds to its file's stream F; W is empty afterwards,
// also when the write fails (false, the error recorded).
static bool flush_window(output_window *w, FILE *f) {
  uint64_t n = w->dirty;
  w->known = w->dirty = 0;
  if (n == 0)
    return true;
  add_extent(w->file, w->start, w->start + n);
  if (fseeko64(f, static_cast<xol_file_ptr>(w->start), SEEK_SET) != 0 ||
      fwrite(w->data, 1, static_cast<size_t>(n), f) != n) {
    xol_set_error(xol_error_system_call);
    return false;
  }
  return true;
}

// Writes out every window of O.
static bool flush_windows(output_file *o, FILE *f) {
  bool ok = true;
  for (output_window &w : windows)
    if (w.file == o)
      ok &= flush_window(&w, f);
  return ok;
}

// Writes out and frees D's windows, if it has any.
static bool release_window(xol *d, FILE *f) {
  output_file *o = file_of(d);
  if (!o)
    return true;
  bool ok = flush_windows(o, f);
  for (output_window &w : windows)
    if (w.file == o) {
      free(w.data);
      w = output_window{};
    }
  *o = output_file{};
  return ok;
}

// Makes data[known, upto) of W hold what the file holds there: zero where
// the file holds nothing; else the file's bytes up to the end of what W
// may cover, read once (past the end of the file they are zero).
[[gnu::noinline]] static bool read_into_window(output_window *w, FILE *f);
static inline bool fill_window(output_window *w, FILE *f, uint64_t upto) {
  if (tail_clear(w)) {
    // A short gap (the padding between pieces) is cleared kShortGap bytes
    // at once: the bytes past UPTO lie past what W knows, which no write
    // out reaches and a fill replaces.
    if (upto - w->known <= kShortGap)
      memset(w->data + w->known, 0, kShortGap);
    else
      memset(w->data + w->known, 0, static_cast<size_t>(upto - w->known));
    w->known = upto;
    return true;
  }
  return read_into_window(w, f);
}

// fill_window where the file may hold data past what W knows: the rest of
// what W may cover is read.
static bool read_into_window(output_window *w, FILE *f) {
  uint64_t from = w->known;
  uint64_t want = w->cap - from;
  if (fseeko64(f, static_cast<xol_file_ptr>(w->start + from), SEEK_SET) != 0) {
    xol_set_error(xol_error_system_call);
    return false;
  }
  size_t got = fread(w->data + from, 1, static_cast<size_t>(want), f);
  if (got < want) {
    if (ferror(f)) {
      xol_set_error(xol_error_system_call);
      return false;
    }
    clearerr(f);
    memset(w->data + from + got, 0, static_cast<size_t>(want - got));
  }
  w->known = w->cap;
  return true;
}

// fwrite of COUNT bytes where F stands: -1 when a short write leaves the
// stream's error indicator set, else the bytes written.
static int64_t stream_write(FILE *f, const void *buf, int64_t count) {
  size_t n = fwrite(buf, 1, static_cast<size_t>(count), f);
  if (n < static_cast<size_t>(count) && ferror(f)) {
    xol_set_error(xol_error_system_call);
    return -1;
  }
  return static_cast<int64_t>(n);
}

// Whether the N bytes at POS lie in what W, holding bytes, may cover.
static inline bool window_covers(const output_window *w, uint64_t pos, uint64_t n) {
  if (!w->dirty || pos < w->start)
    return false;
  uint64_t at = pos - w->start;
  return at <= w->cap && n <= w->cap - at;
}

// Whether a write of N bytes at POS goes into W as it stands.
static bool window_takes(output_window *w, uint64_t pos, uint64_t n) {
  return window_covers(w, pos, n) &&
         (pos - w->start <= w->known || w->file->can_fill || tail_clear(w));
}

// The window a write at POS that no window takes opens: an empty one of
// O, a free one while O has fewer than its share, else O's least recently
// used one, written out; null when there is none.
static output_window *window_for(output_file *o, FILE *f, bool *ok) {
  output_window *empty = nullptr, *free_slot = nullptr, *oldest = nullptr;
  for (output_window &w : windows) {
    if (w.file == o) {
      if (!w.dirty && !empty)
        empty = &w;
      if (!oldest || w.last_use < oldest->last_use)
        oldest = &w;
    } else if (!w.file && !free_slot) {
      free_slot = &w;
    }
  }
  if (empty)
    return empty;
  if (free_slot && o->nwindows < kWindowsPerFile) {
    free_slot->file = o;
    o->nwindows++;
    return free_slot;
  }
  if (oldest)
    *ok = flush_window(oldest, f);
  return oldest;
}

// The window written last: writes mostly follow one another.
static output_window *last_window;

// Writes N bytes at POS into W, which takes them; false when the bytes
// before them could not be read.
[[gnu::always_inline]] static inline bool window_put(output_window *w, FILE *f, uint64_t pos,
                                                     const void *buf, uint64_t n) {
  w->last_use = ++window_clock;
  last_window = w;
  uint64_t at = pos - w->start;
  if (at > w->known && !fill_window(w, f, at)) [[unlikely]]
    return false;
  memcpy(w->data + at, buf, static_cast<size_t>(n));
  if (at + n > w->known)
    w->known = at + n;
  if (at + n > w->dirty)
    w->dirty = at + n;
  return true;
}

// window_write where the window written last does not take the bytes
// without a look at what the file holds.
[[gnu::noinline]] static int64_t window_write_elsewhere(xol *d, output_file *o, FILE *f,
                                                        const void *buf, int64_t count) {
  uint64_t n = static_cast<uint64_t>(count), pos = d->position;
  output_window *w = nullptr;
  for (output_window &s : windows)
    if (s.file == o && window_takes(&s, pos, n)) {
      w = &s;
      break;
    }
  if (!w) {
    // A window that covers any of the bytes written goes first.
    for (output_window &s : windows)
      if (s.file == o && s.dirty && s.start < pos + n && pos < s.start + s.cap &&
          !flush_window(&s, f))
        return -1;
    bool ok = true;
    if (n < kWindowSize)
      w = window_for(o, f, &ok);
    if (!ok)
      return -1;
    if (w && !w->data)
      w->data = static_cast<unsigned char *>(malloc(kWindowSize + kShortGap));
    if (!w || !w->data) {
      if (fseeko64(f, static_cast<xol_file_ptr>(pos), SEEK_SET) != 0) {
        xol_set_error(xol_error_system_call);
        return -1;
      }
      int64_t written = stream_write(f, buf, count);
      if (written > 0)
        add_extent(o, pos, pos + static_cast<uint64_t>(written));
      return written;
    }
    // It covers the bytes up to the next window of the file.
    w->start = pos;
    w->cap = kWindowSize;
    for (output_window &s : windows)
      if (&s != w && s.file == o && s.dirty && s.start >= pos && s.start - pos < w->cap)
        w->cap = s.start - pos;
    w->clear_mark = 0;
  }
  return window_put(w, f, pos, buf, n) ? count : -1;
}

// Writes COUNT bytes at D's position through the windows of its file O.
// Writes mostly go into the window written last, after the bytes it holds
// or past a gap known to hold nothing.
[[gnu::always_inline]] static inline int64_t window_write(xol *d, output_file *o, FILE *f,
                                                          const void *buf, int64_t count) {
  uint64_t n = static_cast<uint64_t>(count), pos = d->position;
  if (n == 0)
    return 0;
  output_window *w = last_window;
  if (w && w->file == o && window_covers(w, pos, n) &&
      (pos - w->start <= w->known || tail_known_clear(w))) [[likely]]
    return window_put(w, f, pos, buf, n) ? count : -1;
  return window_write_elsewhere(d, o, f, buf, count);
}

// Writes out D's windows before its stream F is used directly; with
// SYNC, down to the file (for a status or a mapping of it).
static bool settle_window(xol *d, FILE *f, bool sync) {
  output_file *o = file_of(d);
  if (!o)
    return true;
  if (!flush_windows(o, f))
    return false;
  if (sync && fflush(f) != 0) {
    xol_set_error(xol_error_system_call);
    return false;
  }
  return true;
}

FILE *_xol_real_fopen(const char *path, const char *mode) {
  // Opened close-on-exec by the C library ('e'), so that the flag is there
  // from the start; only a mode too long to extend has it set afterwards.
  char m[16];
  size_t n = strlen(mode);
  if (n + 2 <= sizeof m) {
    memcpy(m, mode, n);
    m[n] = 'e';
    m[n + 1] = 0;
    return fopen64(path, m);
  }
  FILE *f = fopen64(path, mode);
  if (f) {
    int fd = fileno(f);
    int flags = fcntl(fd, F_GETFD, 0);
    if (flags >= 0 && !(flags & FD_CLOEXEC))
      fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return f;
}

xol_file_ptr _xol_real_ftell(FILE *stream) { return ftello64(stream); }

int _xol_real_fseek(FILE *stream, xol_file_ptr offset, int whence) {
  return fseeko64(stream, offset, whence);
}

unsigned int _xol_cache_max_open(void) {
  if (max_open_files == 0) {
    uint64_t limit = 0;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      limit = rl.rlim_cur / 8;
    } else {
      long n = sysconf(_SC_OPEN_MAX);
      limit = n > 0 ? static_cast<uint64_t>(n) / 8 : 0;
    }
    if (limit < 10)
      limit = 10;
    if (limit > 0x7fffffff)
      limit = 0x7fffffff;
    max_open_files = static_cast<unsigned int>(limit);
  }
  return max_open_files;
}

unsigned int _xol_cache_open_count(void) { return open_files; }

void _xol_cache_reset_limit(void) { max_open_files = 0; }

static void ring_insert(xol *d) {
  if (!cache_head) {
    d->lru_newer = d->lru_older = d;
  } else {
    d->lru_older = cache_head;
    d->lru_newer = cache_head->lru_newer;
    cache_head->lru_newer->lru_older = d;
    cache_head->lru_newer = d;
  }
  cache_head = d;
}

static void ring_remove(xol *d) {
  d->lru_older->lru_newer = d->lru_newer;
  d->lru_newer->lru_older = d->lru_older;
  if (cache_head == d)
    cache_head = d->lru_older != d ? d->lru_older : nullptr;
  d->lru_newer = d->lru_older = nullptr;
}

// Closes D's stream and takes it out of the ring (also when writing out
// its window or fclose fails).  What D holds of its file stays.
static bool close_cached(xol *d) {
  FILE *f = static_cast<FILE *>(d->stream);
  drop_blocks(d);
  bool ok = release_window(d, f);
  if (fclose(f) != 0) {
    xol_set_error(xol_error_system_call);
    ok = false;
  }
  ring_remove(d);
  d->stream = nullptr;
  open_files--;
  return ok;
}

// Makes room by closing the least recently used file that may be closed.
// With none, the cache goes over its limit.
static bool close_one(void) {
  if (!cache_head)
    return true;
  xol *victim = nullptr;
  for (xol *p = cache_head->lru_newer;; p = p->lru_newer) {
    if (p->cache_may_close) {
      victim = p;
      break;
    }
    if (p == cache_head)
      break;
  }
  if (!victim)
    return true;
  // A file read by position or writing through a window keeps its position
  // in the descriptor already.
  xol_file_ptr pos = reads_by_position(victim) || file_of(victim)
                         ? -1
                         : ftello64(static_cast<FILE *>(victim->stream));
  if (pos >= 0)
    victim->position = static_cast<uint64_t>(pos);
  return close_cached(victim);
}

bool xol_cache_init(xol *d) {
  if (!d->stream) {
    // The ring holds open files only.
    xol_assert("cache", __LINE__);
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (open_files >= _xol_cache_max_open() && !close_one())
    return false;
  d->stream_ops = &_xol_cached_file_iovec;
  ring_insert(d);
  open_files++;
  take_window(d, static_cast<FILE *>(d->stream));
  return true;
}

// What a descriptor holds stays until the descriptor closes (cached_close):
// its readers may keep pointers into it.
bool xol_cache_close(xol *d) {
  if (!d || d->stream_ops != &_xol_cached_file_iovec)
    return true;
  return d->stream ? close_cached(d) : true;
}

bool xol_cache_close_all(void) {
  bool ok = true;
  while (cache_head)
    ok &= close_cached(cache_head);
  return ok;
}

FILE *xol_open_file(xol *d) {
  d->cache_may_close = 1;
  if (open_files >= _xol_cache_max_open() && !close_one())
    return nullptr;
  FILE *f;
  if (!(d->direction & xol_write_direction)) {
    f = _xol_real_fopen(d->file_name, "r");
  } else if (d->opened_before) {
    // Reopening an output file: never truncate what was written.  When the
    // file cannot be opened for update any more, the open fails.
    f = _xol_real_fopen(d->file_name, "r+");
  } else {
    struct stat st;
    if (stat(d->file_name, &st) == 0 && st.st_size != 0)
      unlink_if_ordinary(d->file_name);
    f = _xol_real_fopen(d->file_name, "w+");
    if (f)
      d->opened_before = 1;
  }
  d->stream = f;
  if (!f) {
    xol_set_error(xol_error_system_call);
    return nullptr;
  }
  if (!xol_cache_init(d)) {
    fclose(f);
    d->stream = nullptr;
    return nullptr;
  }
  return f;
}

FILE *_xol_cache_lookup(xol *d, int flags) {
  if ((d->file_flags & XF_IN_MEMORY) || (d->container && !d->container->thin_archive))
    _xol_abort("cache", __LINE__, "xol_cache_lookup_worker");
  if (d->stream) {
    if (d != cache_head) {
      ring_remove(d);
      ring_insert(d);
    }
    return static_cast<FILE *>(d->stream);
  }
  if (flags & LOOKUP_NO_OPEN)
    return nullptr;
  FILE *f = xol_open_file(d);
  if (f) {
    if (flags & LOOKUP_NO_SEEK)
      return f;
    if (fseeko64(f, static_cast<xol_file_ptr>(d->position), SEEK_SET) == 0 ||
        (flags & LOOKUP_IGNORE_SEEK_ERROR))
      return f;
    xol_set_error(xol_error_system_call);
  }
  _xol_error_handler(_("reopening %pB: %s\n"), d, xol_errmsg(xol_get_error()));
  return nullptr;
}

static inline FILE *stream_of(xol *d, int flags) {
  return d == cache_head ? static_cast<FILE *>(d->stream) : _xol_cache_lookup(d, flags);
}

/* ------------------------------------------------------------------ */
/* The stream operations of cached files.                              */

static int64_t cached_read(xol *d, void *buf, int64_t count) {
  if (reads_by_position(d)) {
    // What is held is read without reopening a stream closed to make
    // room; an open one counts as used.
    const file_map *m = held_of(d);
    if (m && count >= 0 && static_cast<uint64_t>(count) < kMappedReadLimit &&
        d->position <= m->size && static_cast<uint64_t>(count) <= m->size - d->position) {
      if (d->stream && d != cache_head) {
        ring_remove(d);
        ring_insert(d);
      }
      keep_resident(m, d);
      memcpy(buf, m->base + d->position, static_cast<size_t>(count));
      return count;
    }
    FILE *f = stream_of(d, LOOKUP_NO_SEEK);
    return f ? read_by_position(d, fileno(f), buf, count) : -1;
  }
  FILE *f = stream_of(d, 0);
  if (!f)
    return -1;
  if (file_of(d) && (!settle_window(d, f, false) ||
                       fseeko64(f, static_cast<xol_file_ptr>(d->position), SEEK_SET) != 0)) {
    xol_set_error(xol_error_system_call);
    return -1;
  }
  constexpr int64_t kPiece = 8388608;
  int64_t total = 0;
  char *p = static_cast<char *>(buf);
  while (total < count) {
    size_t want = static_cast<size_t>(count - total < kPiece ? count - total : kPiece);
    size_t got = fread(p + total, 1, want, f);
    total += static_cast<int64_t>(got);
    if (got < want) {
      xol_set_error(ferror(f) ? xol_error_system_call : xol_error_file_truncated);
      break;
    }
  }
  return total;
}

static int64_t cached_write(xol *d, const void *buf, int64_t count) {
  FILE *f = stream_of(d, 0);
  if (!f)
    return 0;
  if (output_file *o = file_of(d))
    return window_write(d, o, f, buf, count);
  return stream_write(f, buf, count);
}

static xol_file_ptr cached_tell(xol *d) {
  if (reads_by_position(d) || file_of(d))
    return static_cast<xol_file_ptr>(d->position);
  FILE *f = stream_of(d, LOOKUP_NO_OPEN);
  if (!f)
    return static_cast<xol_file_ptr>(d->position);
  return ftello64(f);
}

static int cached_seek(xol *d, xol_file_ptr offset, int whence) {
  FILE *f = nullptr;
  if (!reads_by_position(d)) {
    f = stream_of(d, whence == SEEK_CUR ? 0 : LOOKUP_NO_SEEK);
    if (!f)
      return -1;
    if (!file_of(d))
      return fseeko64(f, offset, whence);
  }
  // The position is the descriptor's; xol_seek stores it.  From the end,
  // it is set here, for xol_seek to read back through tell.
  xol_file_ptr base = 0;
  if (whence == SEEK_CUR) {
    base = static_cast<xol_file_ptr>(d->position);
  } else if (whence == SEEK_END) {
    if (!f)
      f = stream_of(d, LOOKUP_NO_SEEK);
    struct stat st;
    if (!f || !settle_window(d, f, true) || fstat(fileno(f), &st) != 0)
      return -1;
    base = st.st_size;
  }
  xol_file_ptr pos;
  if (__builtin_add_overflow(base, offset, &pos) || pos < 0) {
    errno = EINVAL;
    return -1;
  }
  if (whence == SEEK_END)
    d->position = static_cast<uint64_t>(pos);
  return 0;
}

static int cached_close(xol *d) {
  if (d && d->stream_ops == &_xol_cached_file_iovec)
    drop_map(d);
  return xol_cache_close(d) ? 0 : -1;
}

static int cached_flush(xol *d) {
  FILE *f = stream_of(d, LOOKUP_NO_OPEN);
  if (!f)
    return 0;
  if (!settle_window(d, f, false))
    return -1;
  int r = fflush(f);
  if (r != 0)
    xol_set_error(xol_error_system_call);
  return r;
}

static int cached_stat(xol *d, struct stat *sb) {
  FILE *f = stream_of(d, LOOKUP_IGNORE_SEEK_ERROR);
  if (!f || !settle_window(d, f, true))
    return -1;
  int r = fstat(fileno(f), sb);
  if (r < 0)
    xol_set_error(xol_error_system_call);
  return r;
}

static void *cached_map(xol *d, void *addr, xol_size_type len, int prot, int flags,
                        xol_file_ptr offset, void **map_addr, xol_size_type *map_len) {
  if (d->file_flags & XF_IN_MEMORY)
    _xol_abort("cache", __LINE__, "cache_bmmap");
  FILE *f = stream_of(d, LOOKUP_IGNORE_SEEK_ERROR);
  if (!f || !settle_window(d, f, true))
    return MAP_FAILED;
  // What is written through a writable mapping is not seen here.
  if (output_file *o = (prot & PROT_WRITE) ? file_of(d) : nullptr)
    o->all_held = true, o->changes++;
  if (page_mask == 0)
    page_mask = static_cast<uintptr_t>(getpagesize()) - 1;
  if (offset < 0) {
    errno = EINVAL;
    xol_set_error(xol_error_system_call);
    return MAP_FAILED;
  }
  uint64_t off = static_cast<uint64_t>(offset);
  uint64_t pg_offset = off & ~static_cast<uint64_t>(page_mask);
  uint64_t pg_len = (len + (off - pg_offset) + page_mask) & ~static_cast<uint64_t>(page_mask);
  void *base = mmap(addr, static_cast<size_t>(pg_len), prot, flags, fileno(f),
                    static_cast<off_t>(pg_offset));
  if (base == MAP_FAILED) {
    xol_set_error(xol_error_system_call);
    return MAP_FAILED;
  }
  *map_addr = base;
  *map_len = pg_len;
  return static_cast<char *>(base) + (off & page_mask);
}

// An open stream read again counts as used.
[[gnu::noinline]] static void move_to_head(xol *o) {
  ring_remove(o);
  ring_insert(o);
}

// The memo of what D holds of its file (D's outermost descriptor, D's
// place in that one's file, the bytes from there), made now; null when
// nothing is held.
[[gnu::noinline]] static const held_memo *find_held(xol *d) {
  uint64_t origin;
  xol *o = _xol_outermost(d, &origin);
  if (o->stream_ops != &_xol_cached_file_iovec || !reads_by_position(o))
    return nullptr;
  const file_map *m = held_of(o);
  if (!m || origin > m->size)
    return nullptr;
  // What lies past the held bytes or past the member is not D's to read
  // here.
  uint64_t limit = m->size - origin;
  if (d->member_info && d->member_info->parsed_size < limit)
    limit = d->member_info->parsed_size;
  last_held = held_memo{d, d->id, o, origin, m, m->base + origin, limit};
  return &last_held;
}

static inline const held_memo *held_whole(xol *d) {
  if (d == last_held.d && d->id == last_held.id) [[likely]]
    return &last_held;
  return find_held(d);
}

// The SIZE bytes at OFFSET of D where they are held, else null; on a
// return, *OUTER is D's outermost descriptor and *ORIGIN its place there.
[[gnu::always_inline]] static inline const unsigned char *held_bytes(xol *d, uint64_t offset,
                                                                    uint64_t size, xol **outer,
                                                                    uint64_t *origin) {
  const held_memo *h = held_whole(d);
  if (!h || offset > h->limit || size > h->limit - offset)
    return nullptr;
  xol *o = h->outer;
  *outer = o;
  *origin = h->origin;
  if (o->stream && o != cache_head) [[unlikely]]
    move_to_head(o);
  keep_resident(h->m, o);
  return h->base + offset;
}

const unsigned char *_xol_held_in_place(xol *d, uint64_t offset, uint64_t size) {
  xol *o;
  uint64_t origin;
  return held_bytes(d, offset, size, &o, &origin);
}

// Inlined where it is called: the relocation reads ask for a view once a
// section.
[[gnu::always_inline]] const unsigned char *_xol_held_view(xol *d, uint64_t offset,
                                                           uint64_t size) {
  // A whole table is read by pread, as in cached_read.
  if (size >= kMappedReadLimit)
    return nullptr;
  xol *o;
  uint64_t origin;
  return held_bytes(d, offset, size, &o, &origin);
}

void _xol_held_give_back(xol *d, const unsigned char *bytes, uint64_t size) {
  const file_map *m = held_of(_xol_outermost(d, nullptr));
  if (!m || !m->mapped || bytes < m->base || size > m->size ||
      static_cast<uint64_t>(bytes - m->base) > m->size - size)
    return;
  _xol_give_back_pages(bytes, static_cast<size_t>(size));
}

// Inlined where it is called: a section's contents are read through it.
[[gnu::always_inline]] bool _xol_read_held(xol *d, uint64_t offset, void *buf, uint64_t size) {
  if (size >= kMappedReadLimit)
    return false;
  xol *o;
  uint64_t origin;
  const unsigned char *held = held_bytes(d, offset, size, &o, &origin);
  if (!held)
    return false;
  memcpy(buf, held, static_cast<size_t>(size));
  o->position = origin + offset + size;
  return true;
}

// Inlined where it is called: a section's contents are written through it.
[[gnu::always_inline]] int64_t _xol_window_write_at(xol *d, uint64_t offset, const void *buf,
                                                    int64_t count) {
  if (d->stream_ops != &_xol_cached_file_iovec)
    return -2;
  output_file *o = file_of(d);
  if (!o)
    return -2;
  // A file with windows has its stream open, in the ring.
  if (d != cache_head)
    move_to_head(d);
  FILE *f = static_cast<FILE *>(d->stream);
  d->position = offset;
  int64_t n = window_write(d, o, f, buf, count);
  if (n > 0)
    d->position += static_cast<uint64_t>(n);
  return n;
}

const xol_iovec _xol_cached_file_iovec = {
    cached_read,  cached_write, cached_tell,  cached_seek,
    cached_close, cached_flush, cached_stat,  cached_map,
};

}  // extern "C"
