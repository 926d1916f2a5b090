/*
 * Exercises the intrusive hash table through its macros and by reading its head fields directly.
 * Elements carry their own link and cached hash, and the tests own their storage, so the table
 * links and unlinks items but does not free them. The tests cover growth along the prime list,
 * chain order on insert and replace, iteration with removal, the codes of the self-check and the
 * fast modulo. A long random run then compares the table with a standard map.
 */
#include "lib/container/ht.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

namespace {

struct item {
  HT_ENTRY(item) node;
  uint32_t key;
  int value;
};

// A hash with deliberate collisions (keys 1000 apart share a hash), so chains
// of several elements occur at every table size.
uint32_t item_hash(const item *e)
{
  // The multiplier is odd, so multiplying modulo 2^32 maps distinct residues to distinct hashes.
  // Keys therefore collide fully only when they agree modulo 1000, as 5 and 1005 do.
  return (e->key % 1000) * 2654435761u;
}
bool item_eq(const item *a, const item *b)
{
  return a->key == b->key;
}
uint64_t item_hash64(const item *e)
{
  // The high half is a constant, so the test can tell whether the table keeps the low 32 bits,
  // which are the key itself.
  return (uint64_t(0xdeadbeef) << 32) | e->key;
}

struct item_map : ht_head<item, &item::node, item_hash, item_eq> {};
// The last argument is the load factor in percent; the other two maps use the default, which works
// out at 60.
struct item_map_half : ht_head<item, &item::node, item_hash, item_eq, 50> {};
struct item_map64 : ht_head<item, &item::node, item_hash64, item_eq> {};

item probe(uint32_t key)
{
  item p{};
  p.key = key;
  return p;
}

TEST(HashTable, FreshTableIsEmpty)
{
  item_map m;
  item k = probe(3);
  EXPECT_EQ(HT_FIND(&m, &k), nullptr);
  EXPECT_EQ(HT_REMOVE(&m, &k), nullptr);
  EXPECT_EQ(HT_START(&m), nullptr);
  EXPECT_EQ(HT_SIZE(&m), 0u);
  EXPECT_TRUE(HT_EMPTY(&m));
  EXPECT_EQ(HT_REP_IS_BAD_(&m), 0);
  int calls = 0;
  // Returning false from the callback keeps the element; returning true removes it.
  HT_FOREACH_FN(&m, [&](item *) { ++calls; return false; });
  EXPECT_EQ(calls, 0);
}

// Walks every prime up to 393241 buckets and checks that the table grows on
// exactly the insertion that finds it at its load limit.
TEST(HashTable, GrowthFollowsPrimeList)
{
  // Each limit is 60% of the bucket count, rounded down: 53 buckets give 31.8, so 31, and 97 give
  // 58.2, so 58.
  const uint32_t expected_limits[] = {31, 58, 115, 233, 461, 925, 1847, 3690, 7373, 14755,
                                      29494, 58990, 117967, 235944};
  item_map m;
  const uint32_t n = 235944;  // exactly fills 393241 buckets
  std::vector<item> items(n);
  int idx = -1;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t before = m.hth_table_length;
    // This has to be read before the insertion, because the table grows first and links the item
    // afterwards. With 53 buckets the 31st item still fits, and the 32nd finds 31 entries at a
    // limit of 31 and triggers the move to 97.
    const bool should_grow = m.hth_table == nullptr || m.hth_n_entries >= m.hth_load_limit;
    items[i].key = i;
    HT_INSERT(&m, &items[i]);
    if (should_grow) {
      ++idx;
      ASSERT_NE(before, m.hth_table_length) << "at insertion " << i;
      ASSERT_EQ(m.hth_table_length, ht_internal::ht_primes[idx]);
      ASSERT_EQ(m.hth_prime_idx, idx);
      ASSERT_EQ(m.hth_load_limit, expected_limits[idx]);
    } else {
      ASSERT_EQ(before, m.hth_table_length) << "at insertion " << i;
    }
  }
  EXPECT_EQ(idx, 13);
  EXPECT_EQ(m.hth_table_length, 393241u);
  EXPECT_EQ(HT_REP_IS_BAD_(&m), 0);
  // A stride of 997 samples items across the whole key range, to show that they survived the
  // rehashing at each growth.
  for (uint32_t i = 0; i < n; i += 997) {
    item k = probe(i);
    ASSERT_EQ(HT_FIND(&m, &k), &items[i]);
  }
  HT_CLEAR(&m);
}

TEST(HashTable, FirstGrowthAndLoadFactors)
{
  item a = probe(1);
  item_map m;
  HT_INSERT(&m, &a);
  EXPECT_EQ(m.hth_table_length, 53u);
  EXPECT_EQ(m.hth_load_limit, 31u);

  item b = probe(1);
  item_map_half h;
  HT_INSERT(&h, &b);
  EXPECT_EQ(h.hth_table_length, 53u);
  // Half of 53 is 26.5, rounded down to 26.
  EXPECT_EQ(h.hth_load_limit, 26u);
  EXPECT_EQ(HT_REP_IS_BAD_(&h), 0);

  // A direct request jumps to the first prime whose limit exceeds the size.
  HT_GROW(&m, 1000);
  // The limit of 925 is too small for 1000 entries and the next one, 1847, is enough, so the table
  // skips the sizes in between.
  EXPECT_EQ(m.hth_table_length, 3079u);
  EXPECT_EQ(m.hth_load_limit, 1847u);
  HT_GROW(&m, 10);  // never shrinks
  EXPECT_EQ(m.hth_table_length, 3079u);
  EXPECT_EQ(HT_FIND(&m, &a), &a);
  EXPECT_EQ(HT_REP_IS_BAD_(&m), 0);
  HT_CLEAR(&m);
  HT_CLEAR(&h);
}

TEST(HashTable, WideHashUsesLowBits)
{
  item_map64 m;
  item a = probe(77);
  HT_INSERT(&m, &a);
  EXPECT_EQ(a.node.hte_hash, 77u);
  // The bucket is the truncated hash modulo the table length, here 77 % 53 = 24.
  EXPECT_EQ(m.hth_table[77 % 53], &a);
  EXPECT_EQ(HT_REP_IS_BAD_(&m), 0);
  HT_CLEAR(&m);
}

TEST(HashTable, DuplicatesAndReplace)
{
  item_map m;
  // All four share one hash and so one chain, but c has a different key. This separates matching
  // by hash from matching by key.
  item a = probe(5), b = probe(5), c = probe(1005), d = probe(5);
  HT_INSERT(&m, &a);
  HT_INSERT(&m, &b);  // no duplicate check: both linked, newest first
  EXPECT_EQ(HT_SIZE(&m), 2u);
  item k = probe(5);
  EXPECT_EQ(HT_FIND(&m, &k), &b);

  // c collides with a and b; replace appends it at the chain's end.
  EXPECT_EQ(HT_REPLACE(&m, &c), nullptr);
  EXPECT_EQ(HT_SIZE(&m), 3u);
  // The chain is now b, a, c: insertion puts an item at the front, while a replace that finds no
  // equal key puts it at the back.
  EXPECT_EQ(a.node.hte_next, &c);
  // d takes b's place and inherits its successor.
  EXPECT_EQ(HT_REPLACE(&m, &d), &b);
  // The displaced element's link is reset, so b no longer points into the chain, which now reads
  // d, a, c.
  EXPECT_EQ(b.node.hte_next, nullptr);
  EXPECT_EQ(d.node.hte_next, &a);
  EXPECT_EQ(HT_SIZE(&m), 3u);
  EXPECT_EQ(HT_REP_IS_BAD_(&m), 0);

  // Each removal takes the first match in the chain, so d goes before a, and c stays because its
  // key differs.
  EXPECT_EQ(HT_REMOVE(&m, &k), &d);
  EXPECT_EQ(HT_REMOVE(&m, &k), &a);
  EXPECT_EQ(HT_REMOVE(&m, &k), nullptr);
  EXPECT_EQ(HT_SIZE(&m), 1u);
  EXPECT_EQ(HT_REP_IS_BAD_(&m), 0);

  // Clearing with an element still linked leaves only the empty state.
  HT_CLEAR(&m);
  EXPECT_EQ(m.hth_table, nullptr);
  EXPECT_EQ(m.hth_prime_idx, -1);
  EXPECT_EQ(HT_REP_IS_BAD_(&m), 0);
}

TEST(HashTable, IterateAndRemoveEverything)
{
  item_map m;
  std::vector<item> items(500);
  for (uint32_t i = 0; i < items.size(); ++i) {
    items[i].key = i * 7;
    HT_INSERT(&m, &items[i]);
  }
  std::set<uint32_t> seen;
  // A position is the address of the link that points to the element, not the element itself,
  // which is what lets a removal patch the chain without searching for the predecessor.
  for (item **pos = HT_START(&m); pos; pos = HT_NEXT(&m, pos))
    EXPECT_TRUE(seen.insert((*pos)->key).second);
  EXPECT_EQ(seen.size(), items.size());

  seen.clear();
  for (item **pos = HT_START(&m); pos;) {
    EXPECT_TRUE(seen.insert((*pos)->key).second);
    // This unlinks the current element and returns the position of the next, so the loop must not
    // advance again.
    pos = HT_NEXT_RMV(&m, pos);
  }
  EXPECT_EQ(seen.size(), items.size());
  EXPECT_EQ(HT_SIZE(&m), 0u);
  EXPECT_EQ(HT_START(&m), nullptr);
  HT_CLEAR(&m);
}

TEST(HashTable, ConsistencyCheckCodes)
{
  // Forty items pass the 31-entry limit of the first size, which gives 97 buckets with a limit of
  // 58. The altered values below are chosen against these numbers.
  std::vector<item> items(40);
  const item k3 = probe(3);
  // Item 3 must not live in bucket 0, or moving its bucket's first element there would not
  // misplace it.
  ASSERT_NE(item_hash(&k3) % 97, 0u);
  auto filled = [&](item_map &m) {
    HT_INIT(&m);
    for (uint32_t i = 0; i < items.size(); ++i) {
      // The vector is shared by the cases, so each item is rebuilt here; this undoes a key or link
      // changed by the previous case.
      items[i] = probe(i);
      HT_INSERT(&m, &items[i]);
    }
  };
  struct tamper_case {
    const char *what;
    void (*tamper)(item_map &, std::vector<item> &);
    int code;
  };
  const tamper_case cases[] = {
      {"count on an empty head", [](item_map &m, std::vector<item> &) {
         HT_CLEAR(&m);
         m.hth_n_entries = 1;
       }, 1},
      {"prime index on an empty head", [](item_map &m, std::vector<item> &) {
         HT_CLEAR(&m);
         m.hth_prime_idx = 0;
       }, 1},
      {"zero load limit", [](item_map &m, std::vector<item> &) { m.hth_load_limit = 0; }, 2},
      {"over the limit", [](item_map &m, std::vector<item> &) { m.hth_n_entries = 100; }, 3},
      {"length not a listed prime", [](item_map &m, std::vector<item> &) {
         // Forty entries are still under the unchanged limit of 58, so the earlier load checks
         // pass and the length itself is reported.
         m.hth_table_length = 99;
       }, 4},
      {"wrong limit", [](item_map &m, std::vector<item> &) { m.hth_load_limit = 57; }, 5},
      {"stale hash", [](item_map &, std::vector<item> &it) { it[3].key = 12345; },
       1000 + int(item_hash(&k3) % 97)},
      {"wrong bucket", [](item_map &m, std::vector<item> &it) {
         // Move the first element of item 3's bucket to the front of bucket 0.
         uint32_t b = it[3].node.hte_hash % m.hth_table_length;
         item *e = m.hth_table[b];
         // The element is unlinked before it is pushed, so the total count and the stored hash
         // stay right and its position is the one thing wrong.
         m.hth_table[b] = e->node.hte_next;
         e->node.hte_next = m.hth_table[0];
         m.hth_table[0] = e;
       }, 10000},
      {"count too low", [](item_map &m, std::vector<item> &) { m.hth_n_entries = 39; }, 6},
  };
  for (const auto &c : cases) {
    item_map m;
    filled(m);
    ASSERT_EQ(m.hth_table_length, 97u);
    ASSERT_EQ(HT_REP_IS_BAD_(&m), 0);
    c.tamper(m, items);
    EXPECT_EQ(HT_REP_IS_BAD_(&m), c.code) << c.what;
    HT_CLEAR(&m);
  }
}

TEST(HashTable, FastModuloMatchesDivision)
{
  std::mt19937 rng(12345);
  for (int i = 0; i < ht_internal::ht_n_primes; ++i) {
    const uint32_t p = ht_internal::ht_primes[i];
    const uint64_t r = ht_internal::ht_prime_recip[i];
    // The edges sit where a rounding error in the reciprocal would show: around p, and at the
    // largest 32-bit multiple of p and the value before it. For p = 53 these are 4294967254 and
    // 4294967253, with remainders 0 and 52.
    const uint32_t edges[] = {0, 1, p - 1, p, p + 1, 2 * p - 1, 0xffffffffu, 0xfffffffeu,
                              0x80000000u, 0x7fffffffu, (0xffffffffu / p) * p,
                              (0xffffffffu / p) * p - 1};
    for (uint32_t x : edges)
      ASSERT_EQ(ht_internal::ht_fastmod(x, r, p), x % p) << x << " mod " << p;
    for (int j = 0; j < 20000; ++j) {
      uint32_t x = rng();
      ASSERT_EQ(ht_internal::ht_fastmod(x, r, p), x % p) << x << " mod " << p;
    }
  }
}

// Random inserts, replaces, removes, lookups and removing sweeps against
// std::unordered_map; the table's own check must stay at 0 throughout.
TEST(HashTable, ModelAgainstUnorderedMap)
{
  std::mt19937 rng(20240601);
  item_map m;
  // The model owns the elements and the table just links them, so an element has to leave the
  // table before its model entry is erased or overwritten.
  std::unordered_map<uint32_t, std::unique_ptr<item>> model;
  size_t max_size = 0;
  auto check_all = [&] {
    ASSERT_EQ(HT_REP_IS_BAD_(&m), 0);
    ASSERT_EQ(HT_SIZE(&m), model.size());
    max_size = std::max(max_size, model.size());
  };
  const int n_ops = 100000;
  for (int op = 0; op < n_ops; ++op) {
    // The key space grows and shrinks so the table goes through several sizes.
    const uint32_t space = (op / 20000) % 2 ? 300 : 6000;
    const uint32_t key = rng() % space;
    item k = probe(key);
    auto it = model.find(key);
    switch (rng() % 8) {
      case 0:
      case 1:
        if (it == model.end()) {
          auto e = std::make_unique<item>(probe(key));
          e->value = op;
          // Moving the unique_ptr afterwards does not move the item, so the address linked here
          // stays valid.
          HT_INSERT(&m, e.get());
          model.emplace(key, std::move(e));
        }
        break;
      case 2:
      case 3: {
        auto e = std::make_unique<item>(probe(key));
        e->value = op;
        item *old = HT_REPLACE(&m, e.get());
        if (it == model.end()) {
          ASSERT_EQ(old, nullptr);
          model.emplace(key, std::move(e));
        } else {
          ASSERT_EQ(old, it->second.get());
          // The assignment frees the old element, which is fine at this point because the replace
          // has already unlinked it.
          it->second = std::move(e);
        }
        break;
      }
      case 4:
      case 5: {
        item *got = HT_REMOVE(&m, &k);
        if (it == model.end()) {
          ASSERT_EQ(got, nullptr);
        } else {
          ASSERT_EQ(got, it->second.get());
          model.erase(it);
        }
        break;
      }
      case 6:
        ASSERT_EQ(HT_FIND(&m, &k), it == model.end() ? nullptr : it->second.get());
        break;
      case 7:
        if (rng() % 64 == 0) {
          // A sweep that drops one residue class, by position or by callback.
          const uint32_t r = rng() % 5;
          const size_t size_before = model.size();
          size_t visited = 0;
          if (rng() % 2) {
            for (item **pos = HT_START(&m); pos;) {
              ++visited;
              // The key is copied because the element is gone by the time the model entry is
              // erased.
              const uint32_t key_here = (*pos)->key;
              if (key_here % 5 == r) {
                // The order matters: advancing reads the element's link, and the erase below frees
                // that memory.
                pos = HT_NEXT_RMV(&m, pos);
                ASSERT_EQ(model.erase(key_here), 1u);  // frees the element
              } else {
                pos = HT_NEXT(&m, pos);
              }
            }
          } else {
            HT_FOREACH_FN(&m, [&](item *e) {
              ++visited;
              const uint32_t key_here = e->key;
              // The erase frees the element inside the callback, so the walk must not read it
              // again after a true result. The residue test comes first, so elements that stay are
              // not erased from the model.
              return key_here % 5 == r && model.erase(key_here) == 1;
            });
          }
          // Removing during the walk must neither skip nor repeat an element, so the visits equal
          // the size at the start.
          ASSERT_EQ(visited, size_before);
        }
        break;
    }
    // The full check walks the table, so it runs on one operation in 16 to keep the test fast.
    if (op % 16 == 0)
      check_all();
  }
  check_all();
  EXPECT_GT(max_size, 1500u);  // the run went through several table sizes
  for (auto &[key, e] : model) {
    item k = probe(key);
    ASSERT_EQ(HT_FIND(&m, &k), e.get());
  }
  HT_CLEAR(&m);
}

}  // namespace
