// The link symbol table: creation and freeing, lookup with links followed,
// symbol wrapping, traversal, the undefined list and version lookup.
#include <gtest/gtest.h>

#include <fnmatch.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/libxol.h"

namespace {

// The link hash table is exercised on a throwaway output object, and version lookup on hand-built
// pattern lists. A table test creates an Output, attaches a generic table to it, inserts entries
// through make and then sets their kinds and links directly, so states can be tested without
// linking real input. The destructor frees the table while linker_output is set and then closes
// the object, which lets a test free the table early. Version lookup needs no table: Script builds
// the node list, and match_fn is the callback the library uses to search it.
struct Output {
  xol *d;
  explicit Output(const char *target = "binary") { d = xol_create("out", nullptr); d->target = xol_find_target(target, nullptr); }
  ~Output() {
    if (d->linker_output)
      _xol_generic_link_hash_table_free(d);
    xol_close(d);
  }
};

// Creates the entry, or finds an existing one and overwrites its kind. Links are not followed, so
// an indirect or warning entry is returned itself. The name is copied because some callers pass a
// temporary string. Filling in the u fields that suit the kind is left to the caller.
xol_link_entry *make(xol_link_hash_table *t, const char *name, int kind) {
  xol_link_entry *h = xol_link_hash_lookup(t, name, true, true, false);
  h->kind = kind;
  return h;
}

TEST(LinkTable, CreateLookupFollowAndFree) {
  Output out;
  xol_link_hash_table *t = _xol_generic_link_hash_table_create(out.d);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(out.d->link_next, t);
  EXPECT_TRUE(out.d->linker_output);
  EXPECT_EQ(t->table_type, (uint32_t)XOL_GENERIC_LINK_TABLE);

  EXPECT_EQ(xol_link_hash_lookup(t, "absent", false, false, false), nullptr);
  // A null table or null name gives null even when creation is requested.
  EXPECT_EQ(xol_link_hash_lookup(nullptr, "x", true, true, false), nullptr);
  EXPECT_EQ(xol_link_hash_lookup(t, nullptr, true, true, false), nullptr);

  xol_link_entry *real = make(t, "real", link_hash_defined);
  // The cast is valid because this table was made by the generic create function, whose entries
  // carry these extra fields.
  auto *g = reinterpret_cast<generic_link_entry *>(real);
  EXPECT_EQ(g->written, 0u);
  EXPECT_EQ(g->sym, nullptr);
  // A warning entry linking to an indirect one: follow reaches the real entry.
  xol_link_entry *ind = make(t, "ind", link_hash_indirect);
  ind->u.i.link = real;
  xol_link_entry *warn = make(t, "warn", link_hash_warning);
  warn->u.i.link = ind;
  // Following takes two steps, from warn to ind and from ind to real.
  EXPECT_EQ(xol_link_hash_lookup(t, "warn", false, false, true), real);
  EXPECT_EQ(xol_link_hash_lookup(t, "warn", false, false, false), warn);

  // Many entries make the table grow; every one is still found.
  for (int i = 0; i < 5000; i++)
    make(t, ("s" + std::to_string(i)).c_str(), link_hash_undefined);
  // Looks up eleven names, 0, 499 and so on up to 4990, spread over the whole insertion order.
  for (int i = 0; i < 5000; i += 499)
    EXPECT_NE(xol_link_hash_lookup(t, ("s" + std::to_string(i)).c_str(), false, false, false),
              nullptr);

  // Freeing clears linker_output, so the Output destructor does not free the table a second time.
  _xol_generic_link_hash_table_free(out.d);
  EXPECT_EQ(out.d->link_next, nullptr);
  EXPECT_FALSE(out.d->linker_output);
}

TEST(LinkTable, FollowStopsOnACycle) {
  // Corrupt state (two indirect entries pointing at each other) must not
  // hang a lookup.
  xol_set_assert_handler([](const char *, const char *, const char *, int) {});
  Output out;
  xol_link_hash_table *t = _xol_generic_link_hash_table_create(out.d);
  xol_link_entry *a = make(t, "a", link_hash_indirect);
  xol_link_entry *b = make(t, "b", link_hash_indirect);
  a->u.i.link = b;
  b->u.i.link = a;
  // The chain a, b, a never reaches a real entry, so the result is null rather than either of the
  // two.
  EXPECT_EQ(xol_link_hash_lookup(t, "a", false, false, true), nullptr);
  // The silent handler would otherwise swallow assertion reports from tests that run later in the
  // same process.
  xol_set_assert_handler(_xol_default_assert_handler);
}

struct WrapCase {
  const char *target;
  // Zero means the context has no extra prefix character.
  char prefix_char;
  const char *ref;
  const char *expect;
  const char *unwrapped;  // what the entry maps back to, or null: itself
};

TEST(LinkTable, WrappedLookup) {
  // The wrap set holds just "foo", so the bar rows stay unchanged. For "_foo" on pe-i386, the
  // underscore is set aside, "foo" becomes "__wrap_foo", and the underscore goes back in front,
  // giving three. On the binary target the underscore is part of the name, so nothing matches.
  const WrapCase cases[] = {
      {"binary", 0, "foo", "__wrap_foo", "foo"},
      {"binary", 0, "__real_foo", "foo", nullptr},
      {"binary", 0, "bar", "bar", nullptr},
      {"binary", 0, "__real_bar", "__real_bar", nullptr},
      {"binary", 0, "_foo", "_foo", nullptr},
      // The target's leading character stays in front.
      {"pe-i386", 0, "_foo", "___wrap_foo", "_foo"},
      {"pe-i386", 0, "___real_foo", "_foo", nullptr},
      {"pe-i386", 0, "foo", "__wrap_foo", "foo"},
      // So does the context's extra prefix character.
      {"binary", '.', ".foo", ".__wrap_foo", ".foo"},
      {"binary", '.', ".__real_foo", ".foo", nullptr},
  };
  for (const WrapCase &c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.ref);
    // A new table for each row keeps entries created by one case from being found in the next.
    Output out(c.target);
    xol_link_context info{};
    info.link_table = _xol_generic_link_hash_table_create(out.d);
    xol_hash_table wrap;
    ASSERT_TRUE(xol_hash_table_init(&wrap, xol_hash_newfunc, sizeof(xol_hash_node)));
    // Being present in this table is what marks a name as wrapped; no other data is stored with
    // it.
    xol_hash_lookup(&wrap, "foo", true, true);
    info.wrap_names = &wrap;
    info.wrap_prefix_char = c.prefix_char;
    xol_link_entry *h = xol_wrapped_link_hash_lookup(out.d, &info, c.ref, true, false, false);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->root.key, c.expect);
    xol_link_entry *back = h;
    // The wrapped lookup made "__wrap_foo" but not "foo", so the plain entry is created here,
    // before unwrap_hash_lookup has to find it. With a null expectation, the entry must come back
    // unchanged.
    if (c.unwrapped)
      back = xol_link_hash_lookup(info.link_table, c.unwrapped, true, true, false);
    EXPECT_EQ(unwrap_hash_lookup(&info, out.d, h), back);
    // Without wrapping, the name is looked up as it is.
    info.wrap_names = nullptr;
    EXPECT_STREQ(xol_wrapped_link_hash_lookup(out.d, &info, c.ref, true, true, false)->root.key,
                 c.ref);
    xol_hash_table_free(&wrap);
  }
}

// Returns false on the hundredth entry, after recording it, so a stopped traversal leaves exactly
// 100 names.
bool count_visit(xol_link_entry *h, void *data) {
  auto *seen = static_cast<std::vector<std::string> *>(data);
  seen->push_back(h->root.key);
  return seen->size() < 100;
}

// Inserts into the table that is being walked. The key must be copied because n is destroyed on
// return.
bool grow_during_visit(xol_link_entry *h, void *data) {
  auto *t = static_cast<xol_link_hash_table *>(data);
  std::string n = std::string("new.") + h->root.key;
  xol_link_hash_lookup(t, n.c_str(), true, true, false);
  return true;
}

TEST(LinkTable, TraversalPassesRealEntriesAndStops) {
  Output out;
  xol_link_hash_table *t = _xol_generic_link_hash_table_create(out.d);
  xol_link_entry *real = make(t, "real", link_hash_defined);
  make(t, "warn", link_hash_warning)->u.i.link = real;
  std::vector<std::string> seen;
  xol_link_hash_traverse(t, count_visit, &seen);
  // The callback is given the target of a warning entry, so "real" arrives once for itself and
  // once for "warn".
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "real");
  EXPECT_EQ(seen[1], "real");

  // With the two entries above, the table holds 302, well past the limit of 100 in count_visit.
  for (int i = 0; i < 300; i++)
    make(t, ("x" + std::to_string(i)).c_str(), link_hash_defined);
  seen.clear();
  xol_link_hash_traverse(t, count_visit, &seen);
  EXPECT_EQ(seen.size(), 100u);  // stopped at the first false

  // Entries made during a traversal do not resize the table under it.
  uint32_t buckets = t->table.bucket_count;
  xol_link_hash_traverse(t, grow_during_visit, t);
  EXPECT_EQ(t->table.bucket_count, buckets);
  // The freeze has to end with the traversal, or later inserts could no longer grow the table.
  EXPECT_FALSE(t->table.frozen);
}

TEST(LinkTable, UndefinedListRepair) {
  Output out;
  xol_link_hash_table *t = _xol_generic_link_hash_table_create(out.d);
  xol_link_entry *a = make(t, "a", link_hash_undefined);
  xol_link_entry *b = make(t, "b", link_hash_undefined);
  xol_link_entry *c = make(t, "c", link_hash_undefined);
  // Entries are appended at the tail, so the list runs a, b, c.
  xol_link_add_undef(t, a);
  xol_link_add_undef(t, b);
  xol_link_add_undef(t, c);
  EXPECT_EQ(t->undefs, a);
  EXPECT_EQ(t->undefs_tail, c);
  // The kinds change while the entries are still linked, which leaves the list out of date.
  // Removing the head and the tail in one repair checks both ends.
  c->kind = link_hash_weak_undefined;
  a->kind = link_hash_new;
  xol_link_repair_undef_list(t);
  EXPECT_EQ(t->undefs, b);
  EXPECT_EQ(t->undefs_tail, b);
  // b used to point at c, so its link has to be cleared when it becomes the tail.
  EXPECT_EQ(b->u.undef.next, nullptr);
  EXPECT_EQ(c->u.undef.next, nullptr);
  // Emptying the list must reset the tail as well, since a later append would otherwise attach to
  // a removed entry.
  b->kind = link_hash_weak_undefined;
  xol_link_repair_undef_list(t);
  EXPECT_EQ(t->undefs, nullptr);
  EXPECT_EQ(t->undefs_tail, nullptr);
}

// Version scripts: fnmatch patterns, as a link editor would match them.
version_pattern *match_fn(version_pattern_set *set, version_pattern *prev, const char *name) {
  // A null prev starts at the head; otherwise the search resumes after prev, so a caller can step
  // through the matches by passing back the last result. Exact patterns use strcmp and the others
  // fnmatch.
  for (version_pattern *p = prev ? prev->next : set->list; p; p = p->next)
    if (p->exact_name ? strcmp(p->text, name) == 0 : fnmatch(p->text, name, 0) == 0)
      return p;
  return nullptr;
}

// Nodes and patterns are linked by raw pointers while the vectors own them. Separate heap
// allocations keep those pointers valid when the vectors grow, and the Script must outlive the
// lookups.
struct Script {
  std::vector<std::unique_ptr<version_node>> nodes;
  std::vector<std::unique_ptr<version_pattern>> pats;
  version_pattern *pattern(const char *text, bool versioned = false) {
    auto p = std::make_unique<version_pattern>();
    p->text = text;
    // Text without wildcard characters counts as exact, so "exact" does and "foo*" does not.
    p->exact_name = !strpbrk(text, "*?[");
    p->versioned_name = versioned;
    pats.push_back(std::move(p));
    return pats.back().get();
  }
  // GLOBALS and LOCALS: space-free comma lists; "=" marks a versioned name.
  version_node *node(const char *name, std::vector<const char *> g, std::vector<const char *> l) {
    auto n = std::make_unique<version_node>();
    n->name = name;
    n->match = match_fn;
    // tail is the address of the link to fill next, so patterns keep their order and the first
    // needs no special case.
    version_pattern **tail = &n->globals.list;
    for (const char *s : g) {
      // "=verdef" is stored as "verdef" with versioned_name set.
      bool v = s[0] == '=';
      *tail = pattern(v ? s + 1 : s, v);
      tail = &(*tail)->next;
    }
    tail = &n->locals.list;
    for (const char *s : l) {
      *tail = pattern(s);
      tail = &(*tail)->next;
    }
    // Nodes are chained in the order of the calls, and moving the unique_ptr afterwards does not
    // change the node's address.
    if (!nodes.empty())
      nodes.back()->next = n.get();
    nodes.push_back(std::move(n));
    return nodes.back().get();
  }
  version_node *first() { return nodes.empty() ? nullptr : nodes[0].get(); }
};

TEST(LinkTable, VersionLookup) {
  Script s;
  // V1 comes first and its "*" matches any name, yet among the rows below it wins only for
  // "other". How specific a match is counts before list order.
  s.node("V1", {"*"}, {});
  s.node("V2", {"foo*", "exact"}, {"hidden", "lo*"});
  s.node("V3", {"=verdef"}, {"*"});
  struct Row {
    const char *name;
    const char *node;
    bool hide;
  } rows[] = {
      {"hidden", "V2", true},   // exact local wins over the global "*"
      {"exact", "V2", false},   // exact global
      {"foobar", "V2", false},  // global wildcard beats "*"
      {"lower", "V2", true},    // local wildcard beats global "*"
      {"other", "V1", false},   // only the global "*" (and the local "*")
      {"verdef", "V3", true},   // versioned name: global candidate that is also existing
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    bool hide = false;
    version_node *n = xol_find_version_for_sym(s.first(), r.name, &hide);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->name, r.node);
    EXPECT_EQ(hide, r.hide);
    // The second entry point reports just the hide flag and must agree with the full lookup.
    EXPECT_EQ(xol_hide_sym_by_version(s.first(), r.name), r.hide);
  }
  // Matches are marked.
  EXPECT_TRUE(s.nodes[1]->globals.list->next->matched);

  Script only_local;
  only_local.node("L", {}, {"*"});
  bool hide = false;
  // With no global candidate, a local "*" still selects its node, and the symbol is hidden.
  EXPECT_STREQ(xol_find_version_for_sym(only_local.first(), "x", &hide)->name, "L");
  EXPECT_TRUE(hide);
  Script none;
  none.node("N", {"a"}, {});
  hide = false;
  EXPECT_EQ(xol_find_version_for_sym(none.first(), "b", &hide), nullptr);
  // A name that matches no pattern has no version node and is not hidden.
  EXPECT_FALSE(xol_hide_sym_by_version(none.first(), "b"));
}

}  // namespace
