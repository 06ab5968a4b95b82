// Merging the resource trees of a PE link.  The inputs' ".rsrc" sections
// arrive concatenated in the output's ".rsrc"; each tree is checked and
// parsed, the trees are merged into one (sorted entries, merged directories,
// default manifests dropped, string tables combined) and the merged tree is
// written back over the same bytes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "coff-link.h"
#include "cursor.h"

namespace {

using xol_internal::range_ok;

// Type, name and language: a resource tree has three levels of tables.
constexpr unsigned kMaxDepth = 3;

struct rsrc_entry;
struct rsrc_directory;

// Singly linked list in output order. Both pointers are null when it is empty, and count must
// match the links because the writer stores it in the table header.
struct rsrc_entry_chain {
  uint32_t count = 0;
  rsrc_entry *first = nullptr;
  rsrc_entry *last = nullptr;
};

// The payload of one language entry. The bytes are a copy owned by the pool, so a string-table
// merge can replace bytes and size without touching the section buffer.
struct rsrc_data_leaf {
  uint32_t size = 0;
  uint32_t codepage = 0;
  unsigned char *bytes = nullptr;
};

// One table of the tree. Named and numbered entries stay in separate chains because the format
// stores them as two runs, names first. parent_entry is the entry that leads here and is null for
// a root.
struct rsrc_directory {
  uint32_t characteristics = 0, time = 0, major = 0, minor = 0;
  rsrc_entry_chain names, ids;
  rsrc_entry *parent_entry = nullptr;
};

// One row of a table. Exactly one of dir and leaf is set once parsing succeeds, as is_directory
// tells. name_chars points into the section buffer, two bytes per unit and with no terminator, so
// that buffer must outlive the entry. parent is the table that holds the row, and it must be
// updated whenever the row moves to another table.
struct rsrc_entry {
  bool is_name = false;
  uint32_t id = 0;
  uint32_t name_length = 0;
  const unsigned char *name_chars = nullptr;
  bool is_directory = false;
  rsrc_directory *dir = nullptr;
  rsrc_data_leaf *leaf = nullptr;
  rsrc_entry *next = nullptr;
  rsrc_directory *parent = nullptr;
};

// Everything the merge allocates, freed at its end.
struct merge_pool {
  // Every block handed out is recorded here; failed stays set after the first allocation failure,
  // so a caller can test it once after a run of allocations.
  void **blocks = nullptr;
  size_t count = 0, capacity = 0;
  bool failed = false;

  // Returns zeroed memory that lives until the pool is destroyed. The list of blocks is grown
  // before the block itself is allocated, so a block that was obtained can always be recorded. A
  // size of 0 still allocates one byte, which leaves null to mean failure alone.
  void *take(size_t size) {
    if (count == capacity) {
      size_t n = capacity ? capacity * 2 : 64;
      void **grown = static_cast<void **>(realloc(blocks, n * sizeof(void *)));
      if (!grown) {
        failed = true;
        return nullptr;
      }
      blocks = grown;
      capacity = n;
    }
    void *p = calloc(1, size ? size : 1);
    if (!p) {
      failed = true;
      return nullptr;
    }
    blocks[count++] = p;
    return p;
  }
  // Constructs T in pool memory. The pool frees the memory without running destructors, so T must
  // not own anything itself.
  template <class T>
  T *make() {
    void *p = take(sizeof(T));
    return p ? new (p) T() : nullptr;
  }
  ~merge_pool() {
    for (size_t i = 0; i < count; i++)
      free(blocks[i]);
    free(blocks);
  }
};

uint32_t get32(const unsigned char *p) { return static_cast<uint32_t>(xol_getl32(p)); }
uint16_t get16(const unsigned char *p) { return static_cast<uint16_t>(xol_getl16(p)); }

/* ---------------------------------------------------------------- */
/* The check pass.                                                  */

// Where one input's resource bytes lie in the output section: the tree
// first, and the data that an input of several pieces (".rsrc$01" for the
// tree, ".rsrc$02" for the data) keeps apart from it.
struct rsrc_piece {
  uint64_t offset, size;
};

// State shared by the whole recursion over one input's tree. Positions are offsets into the
// section buffer; tree and rva_bias describe the same byte, once as a buffer offset and once as an
// image-relative address, and this pair is what converts between the two.
struct count_state {
  uint64_t size;        // bytes of the whole buffer
  uint64_t tree;        // offset of the tree's first byte
  uint64_t rva_bias;    // image-relative address of that byte
  uint64_t budget;      // entries that may still be visited
  const rsrc_piece *pieces;  // the input's bytes
  size_t npieces;
  bool stray_data;      // a leaf's data lie outside the input's bytes
};

// The range must fit within a single piece; one that starts in one piece and runs into the next is
// refused, even when the two touch.
bool inside_pieces(const count_state *cs, uint64_t at, uint64_t len) {
  for (size_t i = 0; i < cs->npieces; i++)
    if (at >= cs->pieces[i].offset && range_ok(at - cs->pieces[i].offset, len, cs->pieces[i].size))
      return true;
  return false;
}

// The highest offset (from the buffer's start) that the table at POS and
// everything below it use, or size + 1 when the tree is corrupt.
uint64_t rsrc_count_directory(const unsigned char *buf, count_state *cs, uint64_t pos,
                              unsigned depth) {
  // One past the largest legal offset, so callers detect corruption at any level with a single
  // comparison against size.
  const uint64_t bad = cs->size + 1;
  // The root is depth 0 and the language tables are depth 2, so a table at depth 3 is refused.
  // This also ends the recursion when tables refer to each other in a circle.
  if (depth >= kMaxDepth || !range_ok(pos, 16, cs->size))
    return bad;
  uint64_t n = static_cast<uint64_t>(get16(buf + pos + 12)) + get16(buf + pos + 14);
  // The budget is shared by the whole tree. The caller sets it to size / 8, because an entry takes
  // 8 bytes and a tree without overlaps cannot hold more. Without it, tables that many entries
  // point to could be walked again and again.
  if (n > cs->budget)
    return bad;
  cs->budget -= n;
  uint64_t highest = pos + 16 + n * 8;
  if (highest > cs->size)
    return bad;
  const uint64_t names = get16(buf + pos + 12);
  for (uint64_t i = 0; i < n; i++) {
    const unsigned char *e = buf + pos + 16 + i * 8;
    uint32_t w0 = get32(e), w1 = get32(e + 4);
    if (i < names) {
      // A name is found in one of two ways: with the high bit set, the low 31 bits are an offset
      // from the tree; otherwise the word is an image-relative address. With tree 0x200 and
      // rva_bias 0x5200, the words 0x80000040 and 0x5240 both give buffer offset 0x240.
      uint64_t at;
      if (w0 & 0x80000000u)
        at = cs->tree + (w0 & 0x7fffffffu);
      else if (w0 >= cs->rva_bias)
        at = cs->tree + (w0 - cs->rva_bias);
      else
        return bad;
      if (!range_ok(at, 2, cs->size))
        return bad;
      // The length counts 16-bit units, not bytes. Empty names and names above 256 units count as
      // corruption.
      uint32_t len = get16(buf + at);
      if (len == 0 || len > 256 || !range_ok(at + 2, 2u * len, cs->size))
        return bad;
      highest = std::max<uint64_t>(highest, at + 2 + 2u * len);
    }
    if (w1 & 0x80000000u) {
      // Offset 0 would be the root table itself, so a subtable must lie strictly beyond the tree's
      // first byte.
      uint64_t sub = cs->tree + (w1 & 0x7fffffffu);
      if (sub <= cs->tree || sub >= cs->size)
        return bad;
      uint64_t r = rsrc_count_directory(buf, cs, sub, depth + 1);
      if (r > cs->size)
        return bad;
      highest = std::max(highest, r);
    } else {
      uint64_t leaf = cs->tree + w1;
      if (!range_ok(leaf, 16, cs->size))
        return bad;
      uint32_t addr = get32(buf + leaf), size = get32(buf + leaf + 4);
      if (addr < cs->rva_bias)
        return bad;
      // Leaves hold an image-relative address, unlike the tree-relative offsets used for tables.
      // Addresses below rva_bias were turned away just above, so the subtraction cannot wrap.
      uint64_t data = cs->tree + (addr - cs->rva_bias);
      if (!range_ok(data, size, cs->size))
        return bad;
      // Data outside the input's own pieces do not make the tree corrupt; they are only flagged,
      // and the caller reports them under a different message.
      if (!inside_pieces(cs, data, size))
        cs->stray_data = true;
      // Only the 16-byte leaf record counts towards the extent. The data may sit in another piece
      // far from the tree, so they are judged by inside_pieces instead.
      highest = std::max<uint64_t>(highest, leaf + 16);
    }
  }
  return highest;
}

/* ---------------------------------------------------------------- */
/* The parse pass.                                                  */

struct parse_state {
  // Uses the same coordinates as count_state. Nodes come from pool, and names keep pointing into
  // buf.
  const unsigned char *buf;
  uint64_t size, tree, rva_bias;
  merge_pool *pool;
};

rsrc_directory *rsrc_parse_directory(parse_state *ps, uint64_t pos, rsrc_entry *parent,
                                     unsigned depth);

// Reads one run of entries, named or numbered, and appends each to the chain in file order,
// recursing through rsrc_parse_directory for subtables. It returns false at the first bad range or
// failed allocation; the partial tree is then left for the pool to free.
bool rsrc_parse_entries(parse_state *ps, rsrc_entry_chain *chain, bool is_name, uint64_t at,
                        uint32_t count, rsrc_directory *owner, unsigned depth) {
  for (uint32_t i = 0; i < count; i++) {
    uint64_t e = at + static_cast<uint64_t>(i) * 8;
    if (!range_ok(e, 8, ps->size))
      return false;
    uint32_t w0 = get32(ps->buf + e), w1 = get32(ps->buf + e + 4);
    rsrc_entry *entry = ps->pool->make<rsrc_entry>();
    if (!entry)
      return false;
    entry->is_name = is_name;
    entry->parent = owner;
    if (is_name) {
      // For an address below rva_bias the difference wraps, but name_at is not used until the next
      // test has refused that case.
      uint64_t name_at = (w0 & 0x80000000u) ? ps->tree + (w0 & 0x7fffffffu)
                                            : ps->tree + (w0 - ps->rva_bias);
      if (!(w0 & 0x80000000u) && w0 < ps->rva_bias)
        return false;
      if (!range_ok(name_at, 2, ps->size))
        return false;
      entry->name_length = get16(ps->buf + name_at);
      if (!range_ok(name_at + 2, 2u * entry->name_length, ps->size))
        return false;
      entry->name_chars = ps->buf + name_at + 2;
    } else {
      entry->id = w0;
    }
    if (w1 & 0x80000000u) {
      entry->is_directory = true;
      entry->dir = rsrc_parse_directory(ps, ps->tree + (w1 & 0x7fffffffu), entry, depth + 1);
      if (!entry->dir)
        return false;
    } else {
      uint64_t leaf = ps->tree + w1;
      if (!range_ok(leaf, 16, ps->size))
        return false;
      rsrc_data_leaf *l = ps->pool->make<rsrc_data_leaf>();
      if (!l)
        return false;
      uint32_t addr = get32(ps->buf + leaf);
      l->size = get32(ps->buf + leaf + 4);
      l->codepage = get32(ps->buf + leaf + 8);
      uint64_t data = ps->tree + (addr - ps->rva_bias);
      if (addr < ps->rva_bias || !range_ok(data, l->size, ps->size))
        return false;
      // The data are copied, while names are only referenced. An empty leaf still gets a non-null
      // pointer from the pool, so null here means out of memory.
      l->bytes = static_cast<unsigned char *>(ps->pool->take(l->size));
      if (!l->bytes)
        return false;
      memcpy(l->bytes, ps->buf + data, l->size);
      entry->leaf = l;
    }
    if (chain->last)
      chain->last->next = entry;
    else
      chain->first = entry;
    chain->last = entry;
    chain->count++;
  }
  return true;
}

// Builds the table at POS with its subtree, or returns null. The numbered entries start right
// after the named ones: with 3 names they begin at pos + 16 + 24, that is pos + 40.
rsrc_directory *rsrc_parse_directory(parse_state *ps, uint64_t pos, rsrc_entry *parent,
                                     unsigned depth) {
  if (depth >= kMaxDepth || !range_ok(pos, 16, ps->size))
    return nullptr;
  rsrc_directory *dir = ps->pool->make<rsrc_directory>();
  if (!dir)
    return nullptr;
  const unsigned char *p = ps->buf + pos;
  dir->characteristics = get32(p);
  dir->time = get32(p + 4);
  dir->major = get16(p + 8);
  dir->minor = get16(p + 10);
  dir->parent_entry = parent;
  uint32_t names = get16(p + 12), ids = get16(p + 14);
  if (!rsrc_parse_entries(ps, &dir->names, true, pos + 16, names, dir, depth) ||
      !rsrc_parse_entries(ps, &dir->ids, false, pos + 16 + names * 8ull, ids, dir, depth))
    return nullptr;
  return dir;
}

/* ---------------------------------------------------------------- */
/* Sorting and merging.                                             */

struct merge_state {
  // The merge does not stop at every failure, so failed is sticky and is tested once after
  // sorting. name is the buffer that resource_name fills, and its 256 bytes match the limit
  // written into append_text.
  xol *out;
  merge_pool *pool;
  bool failed;
  char name[256];
};

// One code point of the UTF-16 text at P (N units left), and its length.
uint32_t decode(const unsigned char *p, uint32_t n, uint32_t *len) {
  // A high surrogate followed by a low one forms a single code point: 0xd83d 0xde00 gives 0x10000
  // + (0x3d << 10) + 0x200 = 0x1f600 with length 2. A surrogate without its partner becomes 0xfffd
  // with length 1.
  uint32_t u = get16(p);
  *len = 1;
  if (u < 0xd800 || u > 0xdfff)
    return u;
  if (u <= 0xdbff && n >= 2) {
    uint32_t v = get16(p + 2);
    if (v >= 0xdc00 && v <= 0xdfff) {
      *len = 2;
      return 0x10000 + ((u - 0xd800) << 10) + (v - 0xdc00);
    }
  }
  return 0xfffd;
}

// Gives the order of entries within a chain, and a result of 0 also defines what counts as a
// duplicate. When one name is a prefix of the other, the shorter comes first.
int compare_entries(const rsrc_entry *a, const rsrc_entry *b, bool names) {
  if (!names)
    return static_cast<int32_t>(a->id - b->id) < 0 ? -1 : a->id == b->id ? 0 : 1;
  uint32_t n = std::min(a->name_length, b->name_length);
  // The index moves by one unit even after a pair. The second half is then decoded alone and gives
  // 0xfffd in both names, so it cannot make them differ.
  for (uint32_t i = 0; i < n; i++) {
    uint32_t la, lb;
    uint32_t ca = decode(a->name_chars + 2 * i, a->name_length - i, &la);
    uint32_t cb = decode(b->name_chars + 2 * i, b->name_length - i, &lb);
    if (la != lb)
      return la < lb ? -1 : 1;
    // Names compare without case, as the C library folds it.
    ca = static_cast<uint32_t>(towlower(static_cast<wint_t>(ca)));
    cb = static_cast<uint32_t>(towlower(static_cast<wint_t>(cb)));
    if (ca != cb)
      return ca < cb ? -1 : 1;
  }
  return a->name_length < b->name_length ? -1 : a->name_length == b->name_length ? 0 : 1;
}

// Accepts null, so callers can pass a parent entry that does not exist near the root.
bool is_id(const rsrc_entry *e, uint32_t id) { return e && !e->is_name && e->id == id; }

// Appends within a 256-byte buffer and cuts off what does not fit; BUF must be terminated already.
void append_text(char *buf, const char *text) {
  size_t have = strlen(buf);
  snprintf(buf + have, 256 - have, "%s", text);
}

// Names are reduced to the low byte of each unit and zero bytes are skipped, which is enough for a
// message. Stopping at 255 leaves room for the terminator. Numbers are printed in hexadecimal.
void append_entry_name(char *buf, const rsrc_entry *e, bool string_type) {
  char tmp[64];
  if (e->is_name) {
    size_t have = strlen(buf);
    for (uint32_t i = 0; i < e->name_length && have < 255; i++) {
      char c = static_cast<char>(e->name_chars[2 * i]);
      if (c)
        buf[have++] = c;
    }
    buf[have] = 0;
    return;
  }
  snprintf(tmp, sizeof tmp, "%x", e->id);
  append_text(buf, tmp);
  // A string table's id names a block of 16 strings, so the message also gives the string ids it
  // covers: block 7 holds (7 - 1) * 16 = 96 to 7 * 16 - 1 = 111.
  if (string_type) {
    snprintf(tmp, sizeof tmp, " (resource id range: %d - %d)", (static_cast<int>(e->id) - 1) * 16,
             static_cast<int>(e->id) * 16 - 1);
    append_text(buf, tmp);
  }
}

// "type: ... name: ... lang: ..." for the language entry LANG.
const char *resource_name(merge_state *ms, const rsrc_entry *lang) {
  static const struct {
    uint32_t id;
    const char *name;
  } types[] = {{1, " (CURSOR)"},        {2, " (BITMAP)"},      {3, " (ICON)"},
               {4, " (MENU)"},          {5, " (DIALOG)"},      {6, " (STRING)"},
               {7, " (FONTDIR)"},       {8, " (FONT)"},        {9, " (ACCELERATOR)"},
               {10, " (RCDATA)"},       {11, " (MESSAGETABLE)"}, {12, " (GROUP_CURSOR)"},
               {14, " (GROUP_ICON)"},   {16, " (VERSION)"},    {17, " (DLGINCLUDE)"},
               {19, " (PLUGPLAY)"},     {20, " (VXD)"},        {21, " (ANICURSOR)"},
               {22, " (ANIICON)"},      {23, " (HTML)"},       {24, " (MANIFEST)"},
               {240, " (DLGINIT)"},     {241, " (TOOLBAR)"}};
  char *buf = ms->name;
  buf[0] = 0;
  const rsrc_entry *name = lang->parent ? lang->parent->parent_entry : nullptr;
  const rsrc_entry *type = name && name->parent ? name->parent->parent_entry : nullptr;
  if (type) {
    append_text(buf, "type: ");
    append_entry_name(buf, type, false);
    if (!type->is_name)
      for (const auto &t : types)
        if (t.id == type->id)
          append_text(buf, t.name);
  }
  if (name) {
    append_text(buf, " name: ");
    append_entry_name(buf, name, is_id(type, 6));
  }
  append_text(buf, " lang: ");
  append_entry_name(buf, lang, false);
  return buf;
}

// Reports the message, sets the library error and marks the merge as failed. Control returns to
// the caller, which decides whether to go on looking for more conflicts.
void merge_failure(merge_state *ms, const char *fmt, const char *arg = nullptr) {
  if (arg)
    _xol_error_handler(fmt, arg);
  else
    _xol_error_handler(fmt);
  xol_set_error(xol_error_file_truncated);
  ms->failed = true;
}

// Reads the 16 strings of a string-table leaf; false when they overrun it.
bool split_strings(const rsrc_data_leaf *l, uint32_t offsets[16], uint32_t lengths[16]) {
  uint64_t pos = 0;
  for (int i = 0; i < 16; i++) {
    if (!range_ok(pos, 2, l->size))
      return false;
    uint32_t n = get16(l->bytes + pos);
    if (!range_ok(pos + 2, 2ull * n, l->size))
      return false;
    offsets[i] = static_cast<uint32_t>(pos + 2);
    lengths[i] = n;
    pos += 2 + 2ull * n;
  }
  return true;
}

// Combines the string table of leaf B into leaf A (entries A and B).
bool combine_string_tables(merge_state *ms, rsrc_entry *a, rsrc_entry *b) {
  uint32_t oa[16], la[16], ob[16], lb[16];
  rsrc_data_leaf *A = a->leaf, *B = b->leaf;
  if (!split_strings(A, oa, la) || !split_strings(B, ob, lb)) {
    merge_failure(ms, _(".rsrc merge failure: corrupt string table"));
    return false;
  }
  // Counts the bytes that only B can supply. If it stays 0, A already holds everything and keeps
  // its bytes as they are.
  uint64_t extra = 0;
  for (int i = 0; i < 16; i++) {
    if (la[i] == 0) {
      extra += 2ull * lb[i];
    } else if (lb[i] != 0 &&
               (la[i] != lb[i] || memcmp(A->bytes + oa[i], B->bytes + ob[i], 2ull * la[i]) != 0)) {
      const rsrc_entry *block = a->parent ? a->parent->parent_entry : nullptr;
      if (block && !block->is_name) {
        char num[32];
        // The string's own id is rebuilt from the block id and the slot: slot 3 of block 7 is 6 *
        // 16 + 3 = 99.
        snprintf(num, sizeof num, "%d", (static_cast<int>(block->id) - 1) * 16 + i);
        merge_failure(ms, _(".rsrc merge failure: duplicate string resource: %s"), num);
      } else {
        xol_set_error(xol_error_file_truncated);
        ms->failed = true;
      }
      return false;
    }
  }
  if (extra == 0)
    return true;
  // The new table is sized from its strings.
  uint64_t size = 0;
  // Each slot costs two bytes for its count even when it is empty on both sides, because the
  // position in the table is what identifies a string.
  for (int i = 0; i < 16; i++)
    size += 2 + 2ull * (la[i] ? la[i] : lb[i]);
  if (size > UINT32_MAX) {
    merge_failure(ms, _(".rsrc merge failure: corrupt string table"));
    return false;
  }
  unsigned char *bytes = static_cast<unsigned char *>(ms->pool->take(size));
  if (!bytes)
    return false;
  unsigned char *p = bytes;
  for (int i = 0; i < 16; i++) {
    const unsigned char *src = la[i] ? A->bytes + oa[i] : B->bytes + ob[i];
    uint32_t n = la[i] ? la[i] : lb[i];
    xol_putl16(n, p);
    memcpy(p + 2, src, 2ull * n);
    p += 2 + 2ull * n;
  }
  // The offsets in oa refer to the old bytes, so the pointer is swapped only after the copying.
  // The old block stays in the pool until the end.
  A->bytes = bytes;
  A->size = static_cast<uint32_t>(size);
  return true;
}

void rsrc_sort_entries(merge_state *ms, rsrc_entry_chain *chain, bool names,
                       rsrc_directory *owner);

// Removes E from the chain, with PREV as the entry before it or null when E is first. E's own next
// link stays as it was.
void unlink_after(rsrc_entry_chain *chain, rsrc_entry *prev, rsrc_entry *e) {
  if (prev)
    prev->next = e->next;
  else
    chain->first = e->next;
  if (chain->last == e)
    chain->last = prev;
  chain->count--;
}

// Sorts one chain and then folds equal neighbours together: manifests are filtered, directories
// are merged and sorted in turn, and string tables are combined. Any other pair of equal leaves is
// an error. Subtables are visited only when two directories merge, so one without a counterpart
// keeps its input order. Failures are reported through ms->failed.
void rsrc_sort_entries(merge_state *ms, rsrc_entry_chain *chain, bool names,
                       rsrc_directory *owner) {
  if (chain->count < 2)
    return;
  // A stable sort of the chain, then a walk over neighbours that compare
  // equal.
  rsrc_entry **v = static_cast<rsrc_entry **>(malloc(chain->count * sizeof(rsrc_entry *)));
  if (!v) {
    ms->failed = true;
    return;
  }
  uint32_t n = 0;
  for (rsrc_entry *e = chain->first; e && n < chain->count; e = e->next)
    v[n++] = e;
  // Stability matters: among equal entries the one from the earlier input stays first, and it is
  // the one that survives below.
  std::stable_sort(v, v + n, [names](const rsrc_entry *a, const rsrc_entry *b) {
    return compare_entries(a, b, names) < 0;
  });
  for (uint32_t i = 0; i < n; i++)
    v[i]->next = i + 1 < n ? v[i + 1] : nullptr;
  chain->first = n ? v[0] : nullptr;
  chain->last = n ? v[n - 1] : nullptr;
  chain->count = n;
  free(v);

  // prev trails a so that a itself can be unlinked. After a fold a does not advance, so a third
  // equal entry is compared with the same survivor.
  rsrc_entry *prev = nullptr;
  for (rsrc_entry *a = chain->first; a && a->next;) {
    rsrc_entry *b = a->next;
    if (compare_entries(a, b, names) != 0) {
      prev = a;
      a = b;
      continue;
    }
    if (a->is_directory && b->is_directory) {
      // This is name 1 under type 24, the manifest. Such directories are never merged; one of them
      // has to give way.
      if (is_id(a, 1) && owner && is_id(owner->parent_entry, 24)) {
        // A manifest counts as the default when its only language entry has the number 0.
        auto default_manifest = [](const rsrc_directory *d) {
          return d->names.count == 0 && d->ids.count == 1 && is_id(d->ids.first, 0);
        };
        // b is tested first, so when both are defaults the earlier one is kept. With a default a
        // and another b, a is dropped and b becomes the survivor.
        if (default_manifest(b->dir)) {
          unlink_after(chain, a, b);
          continue;
        }
        if (default_manifest(a->dir)) {
          unlink_after(chain, prev, a);
          a = b;
          continue;
        }
        merge_failure(ms, _(".rsrc merge failure: multiple non-default manifests"));
        return;
      }
      if (a->dir->characteristics != b->dir->characteristics) {
        merge_failure(ms, _(".rsrc merge failure: dirs with differing characteristics"));
      } else if (a->dir->major != b->dir->major || a->dir->minor != b->dir->minor) {
        merge_failure(ms, _(".rsrc merge failure: differing directory versions"));
      } else {
        // Moves b's two chains onto the ends of a's. Each moved entry gets a->dir as its parent,
        // since later messages and the type checks climb those links. Clearing the source chain
        // keeps the entries from being reachable through both tables.
        for (rsrc_entry_chain *from : {&b->dir->names, &b->dir->ids}) {
          rsrc_entry_chain *to = from == &b->dir->names ? &a->dir->names : &a->dir->ids;
          for (rsrc_entry *e = from->first; e; e = e->next)
            e->parent = a->dir;
          if (from->first) {
            if (to->last)
              to->last->next = from->first;
            else
              to->first = from->first;
            to->last = from->last;
            to->count += from->count;
          }
          *from = rsrc_entry_chain();
        }
        // Joining may have brought equal entries together one level down, so both chains are
        // sorted and folded again with a->dir as the owner.
        rsrc_sort_entries(ms, &a->dir->names, true, a->dir);
        rsrc_sort_entries(ms, &a->dir->ids, false, a->dir);
      }
      // b is also dropped after a mismatch, which lets the walk continue and report further
      // conflicts; the failed flag still stops the link later.
      unlink_after(chain, a, b);
      continue;
    }
    if (a->is_directory != b->is_directory) {
      merge_failure(ms, _(".rsrc merge failure: a directory matches a leaf"));
      return;
    }
    // Two leaves.
    const rsrc_entry *name_entry = owner ? owner->parent_entry : nullptr;
    // For a language table, owner's parent entry is the name and the entry above that is the type.
    // It is null when the leaves sit nearer the root, and the message then leaves out the
    // resource's name.
    const rsrc_entry *type_entry =
        name_entry && name_entry->parent ? name_entry->parent->parent_entry : nullptr;
    if (is_id(a, 0) && is_id(name_entry, 1) && is_id(type_entry, 24)) {
      unlink_after(chain, a, b);
      continue;
    }
    if (is_id(type_entry, 6)) {
      if (!combine_string_tables(ms, a, b)) {
        xol_set_error(xol_error_file_truncated);
        ms->failed = true;
        return;
      }
      unlink_after(chain, a, b);
      continue;
    }
    if (type_entry)
      merge_failure(ms, _(".rsrc merge failure: duplicate leaf: %s"), resource_name(ms, a));
    else
      merge_failure(ms, _(".rsrc merge failure: duplicate leaf"));
    return;
  }
}

/* ---------------------------------------------------------------- */
/* Writing.                                                         */

struct region_sizes {
  // The four regions in the order they are laid out: tables, leaf records, names, data.
  uint64_t table_bytes = 0, leaf_bytes = 0, string_bytes = 0, data_bytes = 0;
};

// Must count exactly what rsrc_write_entry and rsrc_write_directory emit, since the totals become
// the starting offsets of the regions. Data are rounded up to 8 bytes: a leaf of 13 takes (13 + 7)
// & ~7 = 16.
void rsrc_compute_region_sizes(const rsrc_directory *dir, region_sizes *r) {
  r->table_bytes += 16;
  for (const rsrc_entry_chain *c : {&dir->names, &dir->ids})
    for (const rsrc_entry *e = c->first; e; e = e->next) {
      r->table_bytes += 8;
      if (e->is_name)
        r->string_bytes += 2 + 2ull * e->name_length;
      if (e->is_directory)
        rsrc_compute_region_sizes(e->dir, r);
      else
        r->data_bytes += (static_cast<uint64_t>(e->leaf->size) + 7) & ~7ull;
      if (!e->is_directory)
        r->leaf_bytes += 16;
    }
}

// One cursor for each region, as an offset from section_start. Every write advances its cursor, so
// the regions fill side by side during a single walk of the tree.
struct rsrc_write_state {
  unsigned char *section_start;
  uint64_t next_table, next_leaf, next_string, next_data;
  uint64_t rva_bias;
};

void rsrc_write_directory(rsrc_write_state *ws, const rsrc_directory *dir);

// Fills one 8-byte slot and whatever it points to. Names and subtables are stored as section
// offsets with the high bit set, and a leaf record as a plain offset with that bit clear.
void rsrc_write_entry(rsrc_write_state *ws, unsigned char *slot, const rsrc_entry *e) {
  if (e->is_name) {
    xol_putl32(ws->next_string | 0x80000000u, slot);
    unsigned char *p = ws->section_start + ws->next_string;
    xol_putl16(e->name_length, p);
    memcpy(p + 2, e->name_chars, 2ull * e->name_length);
    ws->next_string += 2 + 2ull * e->name_length;
  } else {
    xol_putl32(e->id, slot);
  }
  if (e->is_directory) {
    // The slot must take next_table before the recursive call, because the call moves that cursor
    // past the new table.
    xol_putl32(ws->next_table | 0x80000000u, slot + 4);
    rsrc_write_directory(ws, e->dir);
  } else {
    xol_putl32(ws->next_leaf, slot + 4);
    unsigned char *leaf = ws->section_start + ws->next_leaf;
    // Unlike the other references, the data address is image-relative, hence the added bias. With
    // rva_bias 0x5000, data at section offset 0x240 are recorded as 0x5240.
    xol_putl32(ws->next_data + ws->rva_bias, leaf);
    xol_putl32(e->leaf->size, leaf + 4);
    xol_putl32(e->leaf->codepage, leaf + 8);
    xol_putl32(0, leaf + 12);
    ws->next_leaf += 16;
    memcpy(ws->section_start + ws->next_data, e->leaf->bytes, e->leaf->size);
    ws->next_data += (static_cast<uint64_t>(e->leaf->size) + 7) & ~7ull;
  }
}

// Writes a table's header and then its entries. The time stamp is always written as 0.
void rsrc_write_directory(rsrc_write_state *ws, const rsrc_directory *dir) {
  unsigned char *t = ws->section_start + ws->next_table;
  xol_putl32(dir->characteristics, t);
  xol_putl32(0, t + 4);
  xol_putl16(dir->major, t + 8);
  xol_putl16(dir->minor, t + 10);
  xol_putl16(dir->names.count, t + 12);
  xol_putl16(dir->ids.count, t + 14);
  uint64_t entries = ws->next_table + 16;
  // Room for all the slots is reserved before any entry is written. Otherwise a child table would
  // be placed on top of its parent's remaining slots.
  ws->next_table = entries + 8ull * (dir->names.count + dir->ids.count);
  unsigned char *slot = ws->section_start + entries;
  for (const rsrc_entry_chain *c : {&dir->names, &dir->ids})
    for (const rsrc_entry *e = c->first; e; e = e->next) {
      rsrc_write_entry(ws, slot, e);
      slot += 8;
    }
}

}  // namespace

// Collects the pieces each input contributed, checks every tree before parsing any, joins the
// roots under one top table, and writes the result back at the same size. A section fed by fewer
// than two inputs is left untouched. False means that the merge or the final write failed, and the
// old contents are replaced only in that last step.
bool _xol_pe_rsrc_process(xol *out, xol_link_context *info) {
  asection *rsrc = xol_get_section_by_name(out, ".rsrc");
  if (!rsrc || rsrc->raw_size == 0 || !out->backend_data)
    return true;
  const uint64_t size = rsrc->raw_size;
  // The tree stores addresses relative to the image base, so the base is taken off the section's
  // address here.
  const uint64_t section_rva = rsrc->vma - pe_data(out)->optional_header.ImageBase;

  // The inputs' trees, at their places in the output section; an input's
  // first piece (by name: ".rsrc", then ".rsrc$01") holds its tree.
  struct tree_place {
    uint64_t offset, size;
    xol *owner;
    // An index rather than a pointer, because all_pieces may move when it grows.
    size_t first_piece, npieces;
  };
  tree_place *places = nullptr;
  size_t ninputs = 0, capacity = 0;
  rsrc_piece *all_pieces = nullptr;
  size_t npieces = 0, pieces_capacity = 0;
  auto release = [&]() {
    free(places);
    free(all_pieces);
  };
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    asection *tree = nullptr;
    size_t first_piece = npieces;
    for (asection *s = in->first_section; s; s = s->next) {
      // Accepts ".rsrc" itself and names that continue with '$', but not a longer name such as
      // ".rsrcx". Only pieces that really went into this output section count.
      if (strncmp(s->name, ".rsrc", 5) != 0 || (s->name[5] != 0 && s->name[5] != '$') ||
          coff_section_discarded(s) || s->out_section != rsrc)
        continue;
      if (npieces == pieces_capacity) {
        pieces_capacity = pieces_capacity ? pieces_capacity * 2 : 8;
        rsrc_piece *grown = static_cast<rsrc_piece *>(
            realloc(all_pieces, pieces_capacity * sizeof *all_pieces));
        if (!grown) {
          release();
          return true;
        }
        all_pieces = grown;
      }
      all_pieces[npieces++] = {s->out_offset, s->size};
      // The smallest name holds the tree: ".rsrc" sorts before ".rsrc$01", and that before
      // ".rsrc$02". With equal names the first one found stays.
      if (!tree || strcmp(s->name, tree->name) < 0)
        tree = s;
    }
    if (!tree)
      continue;
    if (ninputs == capacity) {
      capacity = capacity ? capacity + 10 : 4;
      tree_place *grown = static_cast<tree_place *>(realloc(places, capacity * sizeof *places));
      if (!grown) {
        release();
        return true;
      }
      places = grown;
    }
    if (tree->size == 0)
      xol_assert("peXXigen", 4293);
    places[ninputs++] = {tree->out_offset, tree->size, in, first_piece, npieces - first_piece};
  }
  if (ninputs < 2) {
    release();
    return true;
  }
  unsigned char *buf = static_cast<unsigned char *>(xol_malloc(size));
  if (!buf || !xol_get_section_contents(out, rsrc, buf, 0, size)) {
    free(buf);
    release();
    return true;
  }
  bool ok = true;
  for (size_t i = 0; i < ninputs && ok; i++) {
    // The bias is the address of this input's first tree byte, since each tree's offsets start
    // from its own root. A section at 0x5000 with a tree at offset 0x200 gives 0x5200.
    count_state cs{size,     places[i].offset, section_rva + places[i].offset,
                   size / 8, all_pieces + places[i].first_piece, places[i].npieces,
                   false};
    uint64_t highest = rsrc_count_directory(buf, &cs, places[i].offset, 0);
    // Two separate tests: a result beyond the section means a corrupt tree, while a sound tree
    // that reaches past its own piece, or has data outside the input's pieces, has an unexpected
    // size. In the second test highest is at least 16 past the offset, so the subtraction cannot
    // wrap.
    if (highest > size) {
      _xol_error_handler(_("%pB: .rsrc merge failure: corrupt .rsrc section"), places[i].owner);
      ok = false;
    } else if (highest - places[i].offset > places[i].size || cs.stray_data) {
      _xol_error_handler(_("%pB: .rsrc merge failure: unexpected .rsrc size"), places[i].owner);
      ok = false;
    }
  }
  if (!ok) {
    xol_set_error(xol_error_file_truncated);
    free(buf);
    release();
    return false;
  }

  // Must outlive every use of the trees, including the final write; its destructor frees them on
  // each return below.
  merge_pool pool;
  merge_state ms{out, &pool, false, {0}};
  rsrc_directory **trees =
      static_cast<rsrc_directory **>(pool.take(ninputs * sizeof(rsrc_directory *)));
  for (size_t i = 0; trees && i < ninputs; i++) {
    parse_state ps{buf, size, places[i].offset, section_rva + places[i].offset, &pool};
    trees[i] = rsrc_parse_directory(&ps, places[i].offset, nullptr, 0);
    if (!trees[i]) {
      _xol_error_handler(_("%pB: .rsrc merge failure: corrupt .rsrc section"), places[i].owner);
      xol_set_error(xol_error_file_truncated);
      ms.failed = true;
      break;
    }
  }
  release();
  if (!trees || ms.failed || pool.failed) {
    free(buf);
    return !trees || pool.failed ? true : false;
  }

  // The joined root takes its header from the first input. Differing root headers are not
  // compared, unlike those of the directories merged below it.
  rsrc_directory top;
  top.characteristics = trees[0]->characteristics;
  top.time = trees[0]->time;
  top.major = trees[0]->major;
  top.minor = trees[0]->minor;
  // Names and numbers are joined separately, in input order, so the stable sort favours the
  // earlier input. The parent links must point to top before sorting, because the sort tells types
  // apart by climbing them.
  for (int kind = 0; kind < 2; kind++) {
    rsrc_entry_chain *into = kind == 0 ? &top.names : &top.ids;
    for (size_t i = 0; i < ninputs; i++) {
      rsrc_entry_chain *from = kind == 0 ? &trees[i]->names : &trees[i]->ids;
      for (rsrc_entry *e = from->first; e; e = e->next)
        e->parent = &top;
      if (!from->first)
        continue;
      if (into->last)
        into->last->next = from->first;
      else
        into->first = from->first;
      into->last = from->last;
      into->count += from->count;
      *from = rsrc_entry_chain();
    }
    rsrc_sort_entries(&ms, into, kind == 0, &top);
  }
  if (ms.failed) {
    free(buf);
    return false;
  }

  region_sizes r;
  rsrc_compute_region_sizes(&top, &r);
  // Table and leaf sizes are already multiples of 8, so rounding the names is enough to start the
  // data region, and with it each leaf's data, on an 8-byte offset from the section start.
  r.string_bytes = (r.string_bytes + 7) & ~7ull;
  const uint64_t total = r.table_bytes + r.leaf_bytes + r.string_bytes + r.data_bytes;
  // Merging usually shrinks the tree, but it can also grow: a 1-byte leaf now takes 8 bytes, and a
  // name shared by several entries is written once for each. The section's place is already fixed,
  // so the result has to fit.
  if (total > size) {
    _xol_error_handler(_("%pB: .rsrc merge failure: merged resources do not fit the .rsrc section"),
                       out);
    xol_set_error(xol_error_file_truncated);
    free(buf);
    return false;
  }
  // Zero-filled and as large as the whole section, so the padding and the unused tail are written
  // as zeros and nothing of the old trees remains there.
  unsigned char *merged = static_cast<unsigned char *>(xol_zalloc(out, size));
  if (!merged) {
    free(buf);
    return true;
  }
  // Each region starts where the one before it ends, with the tables at offset 0. The bias is now
  // that of the section itself, as the merged tree begins at its first byte.
  rsrc_write_state ws{merged, 0, r.table_bytes, r.table_bytes + r.leaf_bytes, r.table_bytes + r.leaf_bytes + r.string_bytes,
                      section_rva};
  rsrc_write_directory(&ws, &top);
  // Sizing and writing walk the same tree, so the table cursor must end exactly where the leaf
  // records begin.
  if (ws.next_table != r.table_bytes)
    xol_assert("peXXigen", 3653);
  bool written = xol_set_section_contents(out, rsrc, merged, 0, size);
  // Entry names pointed into this buffer, so it can be freed only after the tree has been written.
  free(buf);
  rsrc->size = size;
  rsrc->raw_size = size;
  return written;
}
