/*
 * Exercises the map keyed by a pair of digests: insertion, replacement, lookup, removal, iteration
 * and release. Values are addresses of elements in a static array, so a returned pointer shows
 * which insertion it came from. The large test keeps a std::map beside the table and checks every
 * visited entry against it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "feature/nodelist/fp_pair.h"

namespace {

fp_pair_t pair(char a, char b)
{
  fp_pair_t p;
  memset(p.first, a, DIGEST_LEN);
  memset(p.second, b, DIGEST_LEN);
  return p;
}

// Only the addresses are used as values; the integers are never read.
int vals[256];

TEST(FpPairMap, SetReplaceGetRemove)
{
  fp_pair_map_t *m = fp_pair_map_new();
  EXPECT_TRUE(fp_pair_map_isempty(m));
  const fp_pair_t ab = pair('a', 'b'), ac = pair('a', 'c'), ba = pair('b', 'a');

  EXPECT_EQ(fp_pair_map_set(m, &ab, &vals[1]), nullptr);
  // Same first digest, different second: a distinct key; and order matters.
  EXPECT_EQ(fp_pair_map_set(m, &ac, &vals[2]), nullptr);
  EXPECT_EQ(fp_pair_map_get(m, &ba), nullptr);
  EXPECT_EQ(fp_pair_map_size(m), 2);

  // Setting an existing key hands back the value it replaces, and the size stays at 2.
  EXPECT_EQ(fp_pair_map_set(m, &ab, &vals[3]), &vals[1]);
  EXPECT_EQ(fp_pair_map_size(m), 2);
  EXPECT_EQ(fp_pair_map_get(m, &ab), &vals[3]);
  EXPECT_EQ(fp_pair_map_get_by_digests(m, ac.first, ac.second), &vals[2]);

  EXPECT_EQ(fp_pair_map_set_by_digests(m, ba.first, ba.second, &vals[4]), nullptr);
  EXPECT_EQ(fp_pair_map_get(m, &ba), &vals[4]);
  fp_pair_map_assert_ok(m);

  EXPECT_EQ(fp_pair_map_remove(m, &ab), &vals[3]);
  EXPECT_EQ(fp_pair_map_remove(m, &ab), nullptr);
  EXPECT_EQ(fp_pair_map_get(m, &ab), nullptr);
  EXPECT_EQ(fp_pair_map_size(m), 2);
  EXPECT_FALSE(fp_pair_map_isempty(m));
  fp_pair_map_assert_ok(m);
  fp_pair_map_free(m, nullptr);
  // Freeing also clears the caller's variable, so the second call below works on a null map and
  // must do nothing.
  EXPECT_EQ(m, nullptr);
  fp_pair_map_free(m, nullptr);
}

// The caller's key is copied: changing it afterwards does not move the entry.
TEST(FpPairMap, KeyIsCopied)
{
  fp_pair_map_t *m = fp_pair_map_new();
  fp_pair_t k = pair('x', 'y');
  fp_pair_map_set(m, &k, &vals[0]);
  // Byte 5 now differs from the stored key, so k must miss while a freshly built x, y pair still
  // hits.
  k.second[5] = 'z';
  const fp_pair_t orig = pair('x', 'y');
  EXPECT_EQ(fp_pair_map_get(m, &orig), &vals[0]);
  EXPECT_EQ(fp_pair_map_get(m, &k), nullptr);
  fp_pair_map_free(m, nullptr);
}

// Many keys (the table grows several times), then removal of every other
// entry while iterating: exactly the kept ones remain, each seen once.
TEST(FpPairMap, RemoveWhileIterating)
{
  fp_pair_map_t *m = fp_pair_map_new();
  std::map<std::string, int *> model;
  for (int i = 0; i < 2000; ++i) {
    // The two bytes of i already make the key unique: 300 is 0x012c, so first is filled with 0x2c
    // and second with 0x01.
    fp_pair_t k = pair(char(i & 0xff), char(i >> 8));
    memcpy(k.second + 4, &i, sizeof(i));
    fp_pair_map_set(m, &k, &vals[i % 256]);
    model[std::string(reinterpret_cast<const char *>(&k), sizeof(k))] = &vals[i % 256];
  }
  ASSERT_EQ(fp_pair_map_size(m), 2000);
  fp_pair_map_assert_ok(m);

  int seen = 0, removed = 0;
  for (fp_pair_map_iter_t it = fp_pair_map_iter_init(m); !fp_pair_map_iter_done(it);) {
    fp_pair_t k;
    void *v;
    fp_pair_map_iter_get(it, &k, &v);
    const std::string ks(reinterpret_cast<const char *>(&k), sizeof(k));
    auto found = model.find(ks);
    ASSERT_NE(found, model.end());
    EXPECT_EQ(found->second, v);
    // Visits 0, 2, 4 and so on are kept and the odd ones removed, 1000 of 2000. A removed entry
    // also leaves the model, so meeting it again would fail the lookup above.
    if (seen++ % 2) {
      model.erase(found);
      ++removed;
      // The removing step returns the iterator to go on with, which is why the loop header has no
      // increment.
      it = fp_pair_map_iter_next_rmv(m, it);
    } else {
      it = fp_pair_map_iter_next(m, it);
    }
  }
  EXPECT_EQ(seen, 2000);
  EXPECT_EQ(fp_pair_map_size(m), 2000 - removed);
  fp_pair_map_assert_ok(m);
  for (const auto &[ks, v] : model) {
    fp_pair_t k;
    memcpy(&k, ks.data(), sizeof(k));
    EXPECT_EQ(fp_pair_map_get(m, &k), v);
  }
  int left = 0;
  for (fp_pair_map_iter_t it = fp_pair_map_iter_init(m); !fp_pair_map_iter_done(it);
       it = fp_pair_map_iter_next(m, it))
    ++left;
  EXPECT_EQ(left, 2000 - removed);
  fp_pair_map_free(m, nullptr);
}

int n_freed;
void count_free(void *v)
{
  EXPECT_NE(v, nullptr);
  ++n_freed;
}

TEST(FpPairMap, FreeCallsValueFunction)
{
  fp_pair_map_t *m = fp_pair_map_new();
  for (int i = 0; i < 10; ++i) {
    const fp_pair_t k = pair(char(i), 'q');
    fp_pair_map_set(m, &k, &vals[i]);
  }
  // The counter is global, so it is reset just before the release being measured.
  n_freed = 0;
  fp_pair_map_free(m, count_free);
  EXPECT_EQ(n_freed, 10);
  fp_pair_map_t *empty = fp_pair_map_new();
  // An empty map is finished at once, and freeing it calls the value function for nothing: the
  // count stays at 10.
  EXPECT_TRUE(fp_pair_map_iter_done(fp_pair_map_iter_init(empty)));
  fp_pair_map_free(empty, count_free);
  EXPECT_EQ(n_freed, 10);
}

}  // namespace
