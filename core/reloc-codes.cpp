// The names of the generic relocation codes, indexed by code, made from
// xol-reloc-codes.def at compile time.  Codes the library's back ends map
// have their own names; the reserved ones are named by their number.
#include "xol.h"

namespace {

// One row of the list: a named code, or a run of reserved codes.
struct Row {
  const char *name;  // null for a run
  int first, last;
};

constexpr Row kRows[] = {
#define XOL_RELOC_FIRST(name) {#name, 0, 0},
#define XOL_RELOC_CODE(name) {#name, 0, 0},
#define XOL_RELOC_RESERVED(first, last) {nullptr, first, last},
#define XOL_RELOC_LAST(name) {"@@overflow: " #name "@@", 0, 0},
#include "xol-reloc-codes.def"
};

constexpr char kReservedPrefix[] = "XOL_RELOC_RESERVED_";
constexpr char kNoCode[] = "@@uninitialized@@";

constexpr int length(const char *s) {
  int n = 0;
  while (s[n])
    n++;
  return n;
}

constexpr int digits(int n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    d++;
  }
  return d;
}

// True when every run starts one past the code before it and the list ends
// at XOL_RELOC_UNUSED: the enumeration then numbers the codes as the table
// places them.
constexpr bool runs_are_in_place() {
  int code = 1;
  for (const Row &r : kRows) {
    if (r.name) {
      code++;
    } else {
      if (r.first != code || r.last < r.first)
        return false;
      code = r.last + 1;
    }
  }
  return code == XOL_RELOC_CODE_COUNT;
}
static_assert(runs_are_in_place(), "xol-reloc-codes.def: a run of reserved codes is misnumbered");

// Bytes of all names with their terminators.
constexpr int text_size() {
  int n = length(kNoCode) + 1;
  for (const Row &r : kRows) {
    if (r.name)
      n += length(r.name) + 1;
    else
      for (int c = r.first; c <= r.last; c++)
        n += length(kReservedPrefix) + digits(c) + 1;
  }
  return n;
}

// Every name, one after the other, and where each code's name starts.
struct Names {
  char text[text_size()] = {};
  int at[XOL_RELOC_CODE_COUNT] = {};
};

constexpr Names make_names() {
  Names n;
  int used = 0, code = 0;
  auto put = [&](const char *s) {
    for (int i = 0; s[i]; i++)
      n.text[used++] = s[i];
  };
  auto start = [&]() { n.at[code++] = used; };
  start();
  put(kNoCode);
  used++;
  for (const Row &r : kRows) {
    if (r.name) {
      start();
      put(r.name);
      used++;
      continue;
    }
    for (int c = r.first; c <= r.last; c++) {
      start();
      put(kReservedPrefix);
      for (int d = digits(c), v = c; d > 0; d--, v /= 10)
        n.text[used + d - 1] = char('0' + v % 10);
      used += digits(c) + 1;
    }
  }
  return n;
}

constexpr Names kNames = make_names();

}  // namespace

// The table is spelled out as one entry per code; __COUNTER__ numbers them.
constexpr int kFirstEntry = __COUNTER__ + 1;
#define XOL_NAME_1 kNames.text + kNames.at[__COUNTER__ - kFirstEntry],
#define XOL_NAME_10 XOL_NAME_1 XOL_NAME_1 XOL_NAME_1 XOL_NAME_1 XOL_NAME_1 \
    XOL_NAME_1 XOL_NAME_1 XOL_NAME_1 XOL_NAME_1 XOL_NAME_1
#define XOL_NAME_100 XOL_NAME_10 XOL_NAME_10 XOL_NAME_10 XOL_NAME_10 XOL_NAME_10 \
    XOL_NAME_10 XOL_NAME_10 XOL_NAME_10 XOL_NAME_10 XOL_NAME_10
#define XOL_NAME_1000 XOL_NAME_100 XOL_NAME_100 XOL_NAME_100 XOL_NAME_100 XOL_NAME_100 \
    XOL_NAME_100 XOL_NAME_100 XOL_NAME_100 XOL_NAME_100 XOL_NAME_100

const char *const xol_reloc_code_names[XOL_RELOC_CODE_COUNT] = {
    XOL_NAME_1000 XOL_NAME_1000                          // 2000
    XOL_NAME_100 XOL_NAME_100 XOL_NAME_100               // 2300
    XOL_NAME_10 XOL_NAME_10 XOL_NAME_10 XOL_NAME_10 XOL_NAME_10 XOL_NAME_10  // 2360
    XOL_NAME_1 XOL_NAME_1 XOL_NAME_1 XOL_NAME_1 XOL_NAME_1 XOL_NAME_1 XOL_NAME_1 XOL_NAME_1
};
static_assert(__COUNTER__ - kFirstEntry == XOL_RELOC_CODE_COUNT,
              "the name table has one entry per code");
