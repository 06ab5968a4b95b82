// Where a configured directory lies relative to the running program.
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "xol-util.h"

namespace {

// A path cut into components; each component keeps its run of trailing
// separators ("/usr//bin/x" -> "/", "usr//", "bin/", "x").
struct components {
  char **items = nullptr;
  int count = 0;
  // COUNT rises only after a copy succeeds, so a split that fails halfway frees just what it made,
  // and the early returns below need no cleanup of their own.
  ~components() {
    for (int i = 0; i < count; i++) free(items[i]);
    free(items);
  }
};

inline bool is_sep(char c) { return c == '/'; }

// Two passes with the same scan: the first counts the components to size the array, the second
// copies them. False for a null or empty path or when memory runs out; OUT then still owns the
// copies made so far.
bool split_path(const char *path, components &out) {
  if (!path || !*path) return false;
  int n = 0;
  for (const char *p = path; *p;) {
    const char *q = p;
    while (*q && !is_sep(*q)) q++;
    while (*q && is_sep(*q)) q++;
    n++;
    p = q;
  }
  out.items = (char **)calloc((size_t)n, sizeof(char *));
  if (!out.items) return false;
  for (const char *p = path; *p;) {
    const char *q = p;
    while (*q && !is_sep(*q)) q++;
    while (*q && is_sep(*q)) q++;
    char *c = strndup(p, (size_t)(q - p));
    if (!c) return false;
    out.items[out.count++] = c;
    p = q;
  }
  return true;
}

// The first executable regular file named PROGRAM along PATH, or null.
char *search_path(const char *program) {
  const char *path = getenv("PATH");
  if (!path) return nullptr;
  size_t plen = strlen(program);
  for (const char *p = path;;) {
    const char *end = strchr(p, ':');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    // The three spare bytes cover the longest addition: "./" and the terminator for an empty
    // entry.
    char *cand = (char *)malloc(len + plen + 3);
    if (!cand) return nullptr;
    // An empty PATH entry means the current directory; taking it here also keeps p[len - 1] below
    // from reading before the entry.
    if (len == 0) {
      strcpy(cand, "./");
    } else {
      memcpy(cand, p, len);
      cand[len] = '\0';
      if (!is_sep(p[len - 1])) strcat(cand, "/");
    }
    strcat(cand, program);
    struct stat st;
    // Directories can pass the X_OK test too, hence the check for a regular file.
    if (access(cand, X_OK) == 0 && stat(cand, &st) == 0 && S_ISREG(st.st_mode)) return cand;
    free(cand);
    if (!end) return nullptr;
    p = end + 1;
  }
}

// The result is the program's directory, one "../" for each BIN_PREFIX component past the part
// shared with PREFIX, then the rest of PREFIX. Program "/opt/xol/bin/tool" with "/usr/bin/" and
// "/usr/lib" shares "/" and "usr/", giving "/opt/xol/bin/../lib". The caller frees it; null means
// no relative path was made.
char *relative_prefix(const char *program, const char *bin_prefix, const char *prefix,
                      bool resolve_links) {
  if (!program || !bin_prefix || !prefix) return nullptr;

  char *found = nullptr;
  if (lbasename(program) == program) found = search_path(program);
  const char *prog = found ? found : program;
  char *full = resolve_links ? lrealpath(prog) : strdup(prog);
  // PROG may point into FOUND, so this waits until FULL has its own copy.
  free(found);
  if (!full) return nullptr;

  components progc, binc, prefc;
  bool ok = split_path(full, progc);
  free(full);
  if (!ok) return nullptr;
  int d = progc.count - 1;  // without the program's own name
  if (!split_path(bin_prefix, binc)) return nullptr;
  int b = binc.count;

  // A program still in BIN_PREFIX has not been moved, so there is nothing to relocate. Components
  // compare with their separators: "bin" and "bin/" differ.
  if (d == b) {
    bool same = true;
    for (int i = 0; i < b && same; i++) same = strcmp(progc.items[i], binc.items[i]) == 0;
    if (d <= 0 || same) return nullptr;
  }

  if (!split_path(prefix, prefc)) return nullptr;
  int x = prefc.count;
  int limit = b < x ? b : x;
  int common = 0;
  while (common < limit && strcmp(binc.items[common], prefc.items[common]) == 0) common++;
  if (common == 0) return nullptr;

  // Starts at one for the terminator; the sums below mirror the three copying loops and must
  // change with them.
  size_t len = 1;
  for (int i = 0; i < d; i++) len += strlen(progc.items[i]);
  len += 3 * (size_t)(b - common);
  for (int i = common; i < x; i++) len += strlen(prefc.items[i]);

  char *out = (char *)malloc(len);
  if (!out) return nullptr;
  char *w = out;
  for (int i = 0; i < d; i++) w = stpcpy(w, progc.items[i]);
  for (int i = common; i < b; i++) w = stpcpy(w, "../");
  for (int i = common; i < x; i++) w = stpcpy(w, prefc.items[i]);
  *w = '\0';
  return out;
}

}  // namespace

extern "C" {

char *make_relative_prefix(const char *program, const char *bin_prefix, const char *prefix) {
  return relative_prefix(program, bin_prefix, prefix, true);
}

char *make_relative_prefix_ignore_links(const char *program, const char *bin_prefix,
                                        const char *prefix) {
  return relative_prefix(program, bin_prefix, prefix, false);
}

}  // extern "C"
