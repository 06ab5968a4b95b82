// The chained hash table and the string tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_util.h"

namespace {

struct Table {
  xol_hash_table t{};
  explicit Table(unsigned buckets) {
    ok = xol_hash_table_init_n(&t, xol_hash_newfunc, sizeof(xol_hash_node), buckets);
  }
  ~Table() {
    if (ok)
      xol_hash_table_free(&t);
  }
  bool ok;
};

TEST(CoreHash, HashOfKeys) {
  // Values computed independently from the definition of the hash.
  struct Case {
    std::string key;
    uint64_t hash;
  } cases[] = {
      {"", 0},
      {"a", 0xc9a064},
      {"abc", 0x28cb346},
      {".text", 0x47fcbff},
      // The length term is formed in 32 bits.
      {std::string(70000, 'x'), 0xe0e61c9f53},
  };
  for (const Case &c : cases) {
    size_t len = 0;
    EXPECT_EQ(xol_hash_hash(c.key.c_str(), &len), c.hash) << c.key.size();
    EXPECT_EQ(len, c.key.size());
  }
}

TEST(CoreHash, HashFollowsItsDefinitionOnEveryByteAndLength) {
  // Bytes of every value, lengths around the steps of eight, four, two and one.
  auto by_definition = [](const unsigned char *p, size_t n) {
    uint64_t h = 0;
    for (size_t i = 0; i < n; i++) {
      h += p[i] + (uint64_t(p[i]) << 17);
      h ^= h >> 2;
    }
    uint32_t t = uint32_t(n) + (uint32_t(n) << 17);
    h += t;
    return h ^ (h >> 2);
  };
  uint32_t seed = 12345;
  for (size_t n = 0; n < 300; n++) {
    std::vector<unsigned char> bytes(n + 1, 0);
    for (size_t i = 0; i < n; i++) {
      seed = seed * 1103515245 + 12345;
      bytes[i] = static_cast<unsigned char>(1 + (seed >> 16) % 255);
    }
    size_t len = 0;
    EXPECT_EQ(xol_hash_hash(reinterpret_cast<const char *>(bytes.data()), &len),
              by_definition(bytes.data(), n))
        << n;
    EXPECT_EQ(len, n);
    // The byte step alone also takes NUL bytes (merged entities hold them).
    if (n > 2)
      bytes[n / 2] = 0;
    EXPECT_EQ(_xol_hash_mix_length(_xol_hash_mix_bytes(0, bytes.data(), n), n),
              by_definition(bytes.data(), n))
        << n;
  }
}

TEST(CoreHash, ZeroBucketsAreRefused) {
  xol_hash_table t{};
  EXPECT_FALSE(xol_hash_table_init_n(&t, xol_hash_newfunc, sizeof(xol_hash_node), 0));
  EXPECT_EQ(t.arena, nullptr);
}

TEST(CoreHash, LookupCreateAndCopy) {
  Table tab(31);
  ASSERT_TRUE(tab.ok);
  EXPECT_EQ(xol_hash_lookup(&tab.t, "sym", false, false), nullptr);
  char key[] = "sym";
  xol_hash_node *e = xol_hash_lookup(&tab.t, key, true, true);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->key, key);  // copied
  key[0] = 'S';
  EXPECT_EQ(xol_hash_lookup(&tab.t, "sym", false, false), e);
  EXPECT_EQ(xol_hash_lookup(&tab.t, "sym", true, false), e);
  EXPECT_EQ(e->hash, xol_hash_hash("sym", nullptr));
  EXPECT_EQ(tab.t.entry_count, 1u);

  // A null key is a caller error: reported, and the lookup fails.
  static int asserts;
  xol_assert_handler_type old =
      xol_set_assert_handler([](const char *, const char *, const char *, int) { asserts++; });
  EXPECT_EQ(xol_hash_lookup(&tab.t, nullptr, true, true), nullptr);
  EXPECT_EQ(asserts, 1);
  xol_set_assert_handler(old);
}

TEST(CoreHash, GrowsPastThreeQuartersFull) {
  Table tab(31);
  ASSERT_TRUE(tab.ok);
  std::vector<std::string> keys;
  for (int i = 0; i < 200; i++)
    keys.push_back("key" + std::to_string(i));
  for (int i = 0; i < 23; i++)
    ASSERT_NE(xol_hash_lookup(&tab.t, keys[i].c_str(), true, false), nullptr);
  EXPECT_EQ(tab.t.bucket_count, 31u);  // 23 > 23 is false
  ASSERT_NE(xol_hash_lookup(&tab.t, keys[23].c_str(), true, false), nullptr);
  EXPECT_EQ(tab.t.bucket_count, 61u);
  for (int i = 24; i < 200; i++)
    ASSERT_NE(xol_hash_lookup(&tab.t, keys[i].c_str(), true, false), nullptr);
  EXPECT_EQ(tab.t.bucket_count, 509u);
  for (const std::string &k : keys) {
    xol_hash_node *e = xol_hash_lookup(&tab.t, k.c_str(), false, false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->key), k);
  }
}

// Every entry lies in the bucket of its hash's remainder by the count the
// table has at that moment, through growth and reservation.
TEST(CoreHash, EntriesLieInTheRemainderBucketThroughGrowth) {
  Table tab(31);
  ASSERT_TRUE(tab.ok);
  auto check = [&] {
    for (uint32_t i = 0; i < tab.t.bucket_count; i++)
      for (xol_hash_node *e = tab.t.buckets[i]; e; e = e->next)
        if (e->hash % tab.t.bucket_count != i)
          return false;
    return true;
  };
  std::vector<std::string> keys;
  for (int i = 0; i < 30000; i++)
    keys.push_back("sym" + std::to_string(i));
  uint32_t seen = tab.t.bucket_count;
  int grown = 0;
  for (int i = 0; i < 20000; i++) {
    ASSERT_NE(xol_hash_lookup(&tab.t, keys[i].c_str(), true, false), nullptr);
    if (tab.t.bucket_count != seen) {
      seen = tab.t.bucket_count;
      grown++;
      ASSERT_TRUE(check()) << seen;
    }
  }
  EXPECT_EQ(grown, 10);  // 31 ... 32749
  _xol_hash_table_reserve(&tab.t, 100000);
  EXPECT_EQ(tab.t.bucket_count, 262139u);
  ASSERT_TRUE(check());
  for (int i = 20000; i < 30000; i++)
    ASSERT_NE(xol_hash_lookup(&tab.t, keys[i].c_str(), true, false), nullptr);
  for (const std::string &k : keys)
    ASSERT_NE(xol_hash_lookup(&tab.t, k.c_str(), false, false), nullptr) << k;
  ASSERT_TRUE(check());
}

TEST(CoreHash, ToldHashServesOnlyTheToldAddress) {
  // A hash told for one address is what a lookup of that address uses
  // (a false one sends it to another chain), a copy of the key at another
  // address is hashed, and once forgotten the address is hashed again.
  Table tab(31);
  ASSERT_TRUE(tab.ok);
  char key[] = "told_name";
  std::string copy = key;
  xol_hash_node *e = xol_hash_lookup(&tab.t, copy.c_str(), true, true);
  ASSERT_NE(e, nullptr);
  size_t len;
  uint64_t right = xol_hash_hash(key, &len);
  _xol_hash_know(&tab.t, key, right + 1, len);
  EXPECT_EQ(xol_hash_lookup(&tab.t, key, false, false), nullptr);
  EXPECT_EQ(xol_hash_lookup(&tab.t, copy.c_str(), false, false), e);
  _xol_hash_know(&tab.t, key, right, len);
  EXPECT_EQ(xol_hash_lookup(&tab.t, key, false, false), e);
  // A new entry made through a told hash is found by a hashed lookup.
  char other[] = "other_name";
  uint64_t h = xol_hash_hash(other, &len);
  _xol_hash_know(&tab.t, other, h, len);
  xol_hash_node *made = xol_hash_lookup(&tab.t, other, true, true);
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(made->key, "other_name");
  // A told hash without its length: the copy of a new key is still whole.
  char third[] = "third_name";
  _xol_hash_know(&tab.t, third, xol_hash_hash(third, &len), SIZE_MAX);
  xol_hash_node *copied = xol_hash_lookup(&tab.t, third, true, true);
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied->key, third);
  EXPECT_STREQ(copied->key, "third_name");
  _xol_hash_know(&tab.t, nullptr, 0, 0);
  _xol_hash_know(&tab.t, key, right + 1, len);
  _xol_hash_know(&tab.t, nullptr, 0, 0);
  EXPECT_EQ(xol_hash_lookup(&tab.t, key, false, false), e);
  EXPECT_EQ(xol_hash_lookup(&tab.t, std::string(other).c_str(), false, false), made);
}

TEST(CoreHash, ReserveGivesTheSizeGrowthReaches) {
  // For each entry count: a reserved table has at once the bucket count
  // that a table filled one entry at a time ends with, and keeps it while
  // it is filled; a table already holding that many entries is left alone.
  for (unsigned n : {1u, 9u, 10u, 23u, 24u, 200u, 98303u, 98304u}) {
    Table grown(13), reserved(13);
    ASSERT_TRUE(grown.ok && reserved.ok);
    _xol_hash_table_reserve(&reserved.t, n);
    unsigned at_once = reserved.t.bucket_count;
    std::vector<std::string> keys;
    for (unsigned i = 0; i < n; i++)
      keys.push_back("k" + std::to_string(i));
    for (const std::string &k : keys) {
      ASSERT_NE(xol_hash_lookup(&grown.t, k.c_str(), true, false), nullptr);
      ASSERT_NE(xol_hash_lookup(&reserved.t, k.c_str(), true, false), nullptr);
    }
    EXPECT_EQ(at_once, grown.t.bucket_count) << n;
    EXPECT_EQ(reserved.t.bucket_count, at_once) << n;
    for (const std::string &k : keys)
      ASSERT_NE(xol_hash_lookup(&reserved.t, k.c_str(), false, false), nullptr) << k;
    _xol_hash_table_reserve(&reserved.t, n);
    EXPECT_EQ(reserved.t.bucket_count, at_once) << n;
  }
}

TEST(CoreHash, ReserveMovesTheEntriesAsGrowthDoes) {
  // A table holding entries, duplicates among them, reserved for many
  // more: the bucket count is the one growth reaches, every key is still
  // found, and the duplicates stay adjacent, newest first.
  Table grown(31), reserved(31);
  ASSERT_TRUE(grown.ok && reserved.ok);
  uint64_t h = xol_hash_hash("dup", nullptr);
  xol_hash_node *d1 = xol_hash_insert(&reserved.t, "dup", h);
  xol_hash_node *d2 = xol_hash_insert(&reserved.t, "dup", h);
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; i++)
    keys.push_back("key" + std::to_string(i));
  for (int i = 0; i < 20; i++)
    ASSERT_NE(xol_hash_lookup(&reserved.t, keys[i].c_str(), true, false), nullptr);
  _xol_hash_table_reserve(&reserved.t, keys.size() + 2);
  for (const std::string &k : keys)
    ASSERT_NE(xol_hash_lookup(&grown.t, k.c_str(), true, false), nullptr);
  xol_hash_insert(&grown.t, "dup", h);
  xol_hash_insert(&grown.t, "dup", h);
  EXPECT_EQ(reserved.t.bucket_count, grown.t.bucket_count);
  for (int i = 0; i < 20; i++)
    EXPECT_NE(xol_hash_lookup(&reserved.t, keys[i].c_str(), false, false), nullptr) << keys[i];
  unsigned before = reserved.t.bucket_count;
  for (size_t i = 20; i < keys.size(); i++)
    ASSERT_NE(xol_hash_lookup(&reserved.t, keys[i].c_str(), true, false), nullptr);
  EXPECT_EQ(reserved.t.bucket_count, before);
  EXPECT_EQ(xol_hash_lookup(&reserved.t, "dup", false, false), d2);
  EXPECT_EQ(d2->next, d1);
}

TEST(CoreHash, GrowthMovesRunsInTheOrderOfItsRule) {
  // After every growth each chain holds what moving the old buckets in
  // index order gives, a run of entries of one hash at a time put at the
  // head of its new bucket: with chains of one and of many entries, runs
  // of a key inserted again at once or later on, in the first buckets and
  // in the last ones.
  Table tab(31);
  ASSERT_TRUE(tab.ok);
  std::vector<std::string> keys;
  keys.reserve(4000);
  for (int i = 0; i < 3000; i++) {
    keys.push_back("g" + std::to_string(i));
    if (i % 7 == 0)
      keys.push_back(keys.back());  // at once
    if (i % 11 == 5)
      keys.push_back("g" + std::to_string(i / 2));  // later on
  }
  std::vector<std::vector<xol_hash_node *>> model(tab.t.bucket_count);
  int growths = 0;
  for (const std::string &k : keys) {
    const uint64_t h = xol_hash_hash(k.c_str(), nullptr);
    const uint32_t before = tab.t.bucket_count;
    xol_hash_node *e = xol_hash_insert(&tab.t, k.c_str(), h);
    ASSERT_NE(e, nullptr);
    auto &chain = model[h % before];
    chain.insert(chain.begin(), e);
    if (tab.t.bucket_count == before)
      continue;
    growths++;
    std::vector<std::vector<xol_hash_node *>> moved(tab.t.bucket_count);
    for (const auto &old : model)
      for (size_t i = 0, j; i < old.size(); i = j) {
        for (j = i + 1; j < old.size() && old[j]->hash == old[i]->hash; j++) {
        }
        auto &to = moved[old[i]->hash % tab.t.bucket_count];
        to.insert(to.begin(), old.begin() + i, old.begin() + j);
      }
    model.swap(moved);
    for (uint32_t b = 0; b < tab.t.bucket_count; b++) {
      std::vector<xol_hash_node *> real;
      for (xol_hash_node *p = tab.t.buckets[b]; p; p = p->next)
        real.push_back(p);
      ASSERT_EQ(real, model[b]) << "bucket " << b << " of " << tab.t.bucket_count;
    }
  }
  EXPECT_EQ(growths, 8);  // 31 ... 8191
}

TEST(CoreHash, DuplicatesStayTogetherAndInOrder) {
  Table tab(31);
  ASSERT_TRUE(tab.ok);
  uint64_t h = xol_hash_hash("dup", nullptr);
  xol_hash_node *d1 = xol_hash_insert(&tab.t, "dup", h);
  xol_hash_node *d2 = xol_hash_insert(&tab.t, "dup", h);
  EXPECT_EQ(tab.t.entry_count, 2u);
  EXPECT_EQ(xol_hash_lookup(&tab.t, "dup", false, false), d2);
  std::vector<std::string> keys;
  for (int i = 0; i < 60; i++)
    keys.push_back("k" + std::to_string(i));
  for (const std::string &k : keys)
    xol_hash_lookup(&tab.t, k.c_str(), true, false);
  ASSERT_GT(tab.t.bucket_count, 31u);
  // Walk the bucket: the two entries are adjacent, newest first.
  xol_hash_node *p = tab.t.buckets[h % tab.t.bucket_count];
  while (p && p != d2)
    p = p->next;
  ASSERT_EQ(p, d2);
  EXPECT_EQ(d2->next, d1);
  EXPECT_EQ(xol_hash_lookup(&tab.t, "dup", false, false), d2);
}

TEST(CoreHash, RenameAndReplace) {
  Table tab(13);
  ASSERT_TRUE(tab.ok);
  xol_hash_node *e = xol_hash_lookup(&tab.t, "old", true, false);
  xol_hash_rename(&tab.t, "new", e);
  EXPECT_EQ(xol_hash_lookup(&tab.t, "old", false, false), nullptr);
  EXPECT_EQ(xol_hash_lookup(&tab.t, "new", false, false), e);
  EXPECT_EQ(tab.t.entry_count, 1u);

  xol_hash_node *copy = static_cast<xol_hash_node *>(xol_hash_allocate(&tab.t, sizeof *copy));
  *copy = *e;
  xol_hash_replace(&tab.t, e, copy);
  EXPECT_EQ(xol_hash_lookup(&tab.t, "new", false, false), copy);

  // An entry that is not in the table is a defect of the caller.
  cbt::ChildResult r = cbt::run_in_child([&] {
    xol_hash_node stray{};
    stray.key = "stray";
    stray.hash = xol_hash_hash("stray", nullptr);
    xol_hash_rename(&tab.t, "x", &stray);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("internal error"), std::string::npos);
}

struct Walk {
  int visited = 0;
  int stop_after = 1 << 30;
  xol_hash_table *insert_into = nullptr;
  std::vector<std::string> *keys = nullptr;
};

TEST(CoreHash, TraversalFreezesAndAlwaysUnfreezes) {
  Table tab(31);
  ASSERT_TRUE(tab.ok);
  std::vector<std::string> keys;
  for (int i = 0; i < 100; i++)
    keys.push_back("t" + std::to_string(i));
  for (int i = 0; i < 20; i++)
    xol_hash_lookup(&tab.t, keys[i].c_str(), true, false);

  auto routine = [](xol_hash_node *, void *info) {
    Walk *w = static_cast<Walk *>(info);
    w->visited++;
    if (w->insert_into) {
      // Inserting during the walk never grows the table.
      EXPECT_TRUE(w->insert_into->frozen);
      int n = 20 + w->visited;
      if (n < 100)
        xol_hash_lookup(w->insert_into, (*w->keys)[n].c_str(), true, false);
    }
    return w->visited < w->stop_after;
  };

  Walk stop;
  stop.stop_after = 1;
  xol_hash_traverse(&tab.t, routine, &stop);
  EXPECT_EQ(stop.visited, 1);
  EXPECT_FALSE(tab.t.frozen);

  Walk grow;
  grow.insert_into = &tab.t;
  grow.keys = &keys;
  grow.stop_after = 30;
  xol_hash_traverse(&tab.t, routine, &grow);
  EXPECT_EQ(tab.t.bucket_count, 31u);
  EXPECT_FALSE(tab.t.frozen);
  EXPECT_GT(tab.t.entry_count, 23u);
  // The next insertion outside a walk grows it.
  xol_hash_lookup(&tab.t, "after", true, false);
  EXPECT_EQ(tab.t.bucket_count, 61u);
}

// The walk order by the chains, read straight from the buckets, with the
// same insertion as the routine below makes at the AT-th entry.
struct OrderWalk {
  std::vector<std::string> seen;
  size_t insert_at = ~size_t(0);
  std::vector<std::string> *extra = nullptr;
  xol_hash_table *table = nullptr;
  bool nested = false;
  size_t stop_at = ~size_t(0);  // the routine ends the walk at this entry
};

bool note_key(xol_hash_node *n, void *info) {
  auto *w = static_cast<OrderWalk *>(info);
  w->seen.push_back(n->key);
  if (w->seen.size() == w->insert_at)
    for (const std::string &k : *w->extra)
      xol_hash_lookup(w->table, k.c_str(), true, false);
  if (w->nested && w->seen.size() == 3) {
    OrderWalk inner;
    xol_hash_traverse(w->table, note_key, &inner);
    EXPECT_EQ(inner.seen.size(), w->table->entry_count);
  }
  return w->seen.size() != w->stop_at;
}

std::vector<std::string> chain_order(xol_hash_table *t, OrderWalk &w) {
  for (uint32_t i = 0; i < t->bucket_count; i++)
    for (xol_hash_node *p = t->buckets[i]; p; p = p->next)
      note_key(p, &w);
  return w.seen;
}

TEST(CoreHash, RepeatedWalksKeepTheChainOrder) {
  std::vector<std::string> keys, extra;
  for (int i = 0; i < 300; i++)
    keys.push_back("k" + std::to_string(i * 7));
  keys.push_back("k0");  // a duplicate, reached after the first
  for (int i = 0; i < 40; i++)
    extra.push_back("x" + std::to_string(i));
  auto fill = [&](Table &tab) {
    for (const std::string &k : keys)
      xol_hash_insert(&tab.t, k.c_str(), xol_hash_hash(k.c_str(), nullptr));
  };
  // A change between walks, or an insertion in the middle of a walk (early,
  // late, at the last entry) that replays or records, gives the order a
  // walk by the chains gives.
  struct Case {
    const char *change;
    size_t insert_at;
  } cases[] = {{"none", 0},    {"insert", 0},    {"rename", 0},  {"replace", 0},   {"none", 1},
               {"none", 150},  {"none", 301},    {"nested", 0},  {"insert", 1},    {"insert", 150},
               {"rename", 64}, {"replace", 301}, {"inserts", 0}, {"inserts", 200}, {"many", 0}};
  std::vector<std::string> same_bucket;  // keys of one bucket once the keys are in
  for (const Case &c : cases) {
    Table a(61), b(61);
    ASSERT_TRUE(a.ok && b.ok);
    fill(a);
    fill(b);
    for (int i = 0; same_bucket.size() < 4; i++) {
      std::string k = "y" + std::to_string(i);
      uint64_t h = xol_hash_hash(k.c_str(), nullptr) % a.t.bucket_count;
      if (same_bucket.empty() ||
          h == xol_hash_hash(same_bucket[0].c_str(), nullptr) % a.t.bucket_count)
        same_bucket.push_back(k);
    }
    for (int pass = 0; pass < 2; pass++) {  // the first records, the next replays
      OrderWalk w;
      xol_hash_traverse(&a.t, note_key, &w);
      OrderWalk ref;
      EXPECT_EQ(w.seen, chain_order(&b.t, ref)) << c.change;
    }
    std::string change = c.change;
    for (Table *t : {&a, &b}) {
      if (change == "insert")
        xol_hash_lookup(&t->t, "late", true, false);
      // Several, some into one bucket, or more than the walks keep track of.
      if (change == "inserts" || change == "many")
        for (int i = 0; i < (change == "many" ? 17 : 16); i++) {
          const char *k = i % 5 ? extra[i].c_str() : same_bucket[i / 5].c_str();
          xol_hash_insert(&t->t, k, xol_hash_hash(k, nullptr));
        }
      if (change == "rename")
        xol_hash_rename(&t->t, "renamed", xol_hash_lookup(&t->t, "k70", false, false));
      if (change == "replace") {
        xol_hash_node *e = xol_hash_lookup(&t->t, "k140", false, false);
        auto *copy = static_cast<xol_hash_node *>(xol_hash_allocate(&t->t, sizeof *e));
        *copy = *e;
        copy->key = "k140 (copy)";  // tells the walks which one they met
        xol_hash_replace(&t->t, e, copy);
      }
    }
    OrderWalk w, ref;
    w.insert_at = ref.insert_at = c.insert_at;
    w.extra = ref.extra = &extra;
    w.table = &a.t;
    ref.table = &b.t;
    w.nested = ref.nested = change == "nested";
    xol_hash_traverse(&a.t, note_key, &w);
    b.t.frozen = 1;  // as a traversal leaves it while it walks
    chain_order(&b.t, ref);
    b.t.frozen = 0;
    EXPECT_EQ(w.seen, ref.seen) << c.change << " " << c.insert_at;
    EXPECT_EQ(a.t.entry_count, b.t.entry_count);
    OrderWalk after, after_ref;
    xol_hash_traverse(&a.t, note_key, &after);
    EXPECT_EQ(after.seen, chain_order(&b.t, after_ref)) << c.change;
  }
}

TEST(CoreHash, AReplayStopsWhereTheRoutineStopsIt) {
  // A replayed walk that the routine stops, early, in the middle, among
  // the last entries or at the last one, and whether or not it inserted
  // there, visits the entries of the chains up to that one only; the next
  // walk gives the chains' order with what was inserted.
  std::vector<std::string> keys, extra;
  for (int i = 0; i < 300; i++)
    keys.push_back("s" + std::to_string(i * 11));
  for (int i = 0; i < 20; i++)
    extra.push_back("e" + std::to_string(i));
  for (size_t stop : {size_t{1}, size_t{13}, size_t{150}, size_t{289}, size_t{295}, size_t{300}})
    for (bool insert : {false, true}) {
      Table a(61), b(61);
      ASSERT_TRUE(a.ok && b.ok);
      for (Table *t : {&a, &b})
        for (const std::string &k : keys)
          xol_hash_insert(&t->t, k.c_str(), xol_hash_hash(k.c_str(), nullptr));
      OrderWalk recorded, ref;
      xol_hash_traverse(&a.t, note_key, &recorded);
      ASSERT_EQ(recorded.seen, chain_order(&b.t, ref));
      OrderWalk w;
      w.stop_at = stop;
      w.table = &a.t;
      w.extra = &extra;
      if (insert)
        w.insert_at = stop;
      xol_hash_traverse(&a.t, note_key, &w);
      EXPECT_EQ(w.seen, std::vector<std::string>(ref.seen.begin(), ref.seen.begin() + stop))
          << stop << (insert ? " inserting" : "");
      if (insert)
        for (const std::string &k : extra)
          xol_hash_lookup(&b.t, k.c_str(), true, false);
      OrderWalk after, after_ref;
      xol_hash_traverse(&a.t, note_key, &after);
      EXPECT_EQ(after.seen, chain_order(&b.t, after_ref)) << stop << (insert ? " inserting" : "");
    }
}

TEST(CoreHash, DefaultSize) {
  struct Case {
    unsigned ask, get;
  } cases[] = {{0, 31},      {31, 31},       {32, 61},       {4051, 4091},
               {4092, 8191}, {32749, 32749}, {32750, 65537}, {1000000, 65537}};
  for (const Case &c : cases)
    EXPECT_EQ(xol_hash_set_default_size(c.ask), c.get) << c.ask;
  xol_hash_set_default_size(4051);
  xol_hash_table t{};
  ASSERT_TRUE(xol_hash_table_init(&t, xol_hash_newfunc, sizeof(xol_hash_node)));
  EXPECT_EQ(t.bucket_count, 4091u);
  xol_hash_table_free(&t);
}

// A writable in-memory descriptor with a little-endian fake target.
xol *memory_output() {
  xol *d = xol_create("strtab.out", nullptr);
  d->target = cbt::FakeTarget::get();
  EXPECT_TRUE(xol_make_writable(d));
  return d;
}

std::vector<unsigned char> contents(xol *d) {
  const xol_memory_buffer *b = static_cast<const xol_memory_buffer *>(d->stream);
  return std::vector<unsigned char>(b->buffer, b->buffer + b->size);
}

TEST(CoreHash, StringTables) {
  struct Case {
    bool prefixed;
    std::vector<std::pair<const char *, bool>> adds;  // text, hash it
    std::vector<uint64_t> offsets;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {true, {{"ab", true}, {"c", true}}, {2, 7}, {3, 0, 'a', 'b', 0, 2, 0, 'c', 0}},
      {false, {{"ab", true}, {"c", true}}, {0, 3}, {'a', 'b', 0, 'c', 0}},
      {false, {{"ab", true}, {"ab", true}}, {0, 0}, {'a', 'b', 0}},
      {false, {{"ab", false}, {"ab", false}}, {0, 3}, {'a', 'b', 0, 'a', 'b', 0}},
      {false, {{"", true}, {"x", false}}, {0, 1}, {0, 'x', 0}},
  };
  for (const Case &c : cases) {
    xol_stringtab *tab = c.prefixed ? _xol_xcoff_stringtab_init() : _xol_stringtab_init();
    ASSERT_NE(tab, nullptr);
    for (size_t i = 0; i < c.adds.size(); i++)
      EXPECT_EQ(_xol_stringtab_add(tab, c.adds[i].first, c.adds[i].second, true), c.offsets[i]);
    EXPECT_EQ(_xol_stringtab_size(tab), c.bytes.size());
    xol *d = memory_output();
    EXPECT_TRUE(_xol_stringtab_emit(d, tab));
    EXPECT_EQ(contents(d), c.bytes);
    EXPECT_TRUE(xol_close(d));
    _xol_stringtab_free(tab);
  }
}

// Tables larger than one write's worth: many short names around long ones,
// so that names land on both sides of every gathered block's end.
TEST(CoreHash, LargeStringTablesKeepTheirBytes) {
  for (bool prefixed : {false, true}) {
    xol_stringtab *tab = prefixed ? _xol_xcoff_stringtab_init() : _xol_stringtab_init();
    ASSERT_NE(tab, nullptr);
    std::vector<unsigned char> want;
    std::vector<std::string> names;
    for (int i = 0; i < 30000; i++) {
      if (i % 9000 == 4500)
        names.push_back(std::string(prefixed ? 65000 : 200000, static_cast<char>('a' + i % 26)));
      names.push_back("name_" + std::to_string(i));
    }
    for (const std::string &n : names) {
      EXPECT_EQ(_xol_stringtab_add(tab, n.c_str(), false, true), want.size() + (prefixed ? 2 : 0));
      if (prefixed) {
        want.push_back(static_cast<unsigned char>((n.size() + 1) & 0xff));
        want.push_back(static_cast<unsigned char>((n.size() + 1) >> 8));
      }
      want.insert(want.end(), n.begin(), n.end());
      want.push_back(0);
    }
    ASSERT_EQ(_xol_stringtab_size(tab), want.size());
    xol *d = memory_output();
    EXPECT_TRUE(_xol_stringtab_emit(d, tab));
    EXPECT_EQ(contents(d) == want, true) << prefixed;
    EXPECT_TRUE(xol_close(d));
    _xol_stringtab_free(tab);
  }
}

TEST(CoreHash, StringTableWriteFailureIsReported) {
  xol_stringtab *tab = _xol_stringtab_init();
  ASSERT_NE(_xol_stringtab_add(tab, "one", true, true), ~uint64_t(0));
  xol *d = xol_create("strtab.out", nullptr);
  xol_set_error(xol_error_no_error);
  EXPECT_FALSE(_xol_stringtab_emit(d, tab));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_TRUE(xol_close_all_done(d));
  _xol_stringtab_free(tab);
}

TEST(CoreHash, StringTableLengthPrefixMustFit) {
  xol_stringtab *tab = _xol_xcoff_stringtab_init();
  std::string huge(70000, 'y');
  EXPECT_EQ(_xol_stringtab_add(tab, huge.c_str(), true, false), ~uint64_t(0));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  EXPECT_EQ(_xol_stringtab_size(tab), 0u);
  _xol_stringtab_free(tab);
}

}  // namespace
