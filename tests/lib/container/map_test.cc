/*
 * Tests the string and digest maps that are built on the hash table, from set, get and remove to
 * iteration, growth and freeing. The maps hash under a process-wide SipHash key, which a global
 * test environment installs before the first test runs. Values are opaque pointers into a static
 * array, so results are compared by address and nothing needs freeing. A random run against
 * std::map and a set of death tests complete the picture.
 */
#include "lib/container/map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>

#include "lib/ctime/siphash_global.h"

namespace {

// Maps hash under the process-wide key; set it once for this binary.
class SipKeyEnvironment : public testing::Environment {
 public:
  void SetUp() override
  {
    const sipkey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    siphash_set_global_key(&key);
  }
};
// This runs during static initialization, before the tests start, and GoogleTest takes ownership
// of the environment. The variable exists to force the call.
[[maybe_unused]] testing::Environment *const sip_env =
    testing::AddGlobalTestEnvironment(new SipKeyEnvironment);

int tag[100];
// Gives distinct, non-null addresses. Non-null matters because the maps reject a null value and
// use null to mean "no entry".
void *V(int i)
{
  return &tag[i];
}

TEST(Strmap, SetGetRemove)
{
  strmap_t *m = strmap_new();
  EXPECT_EQ(m->head.hth_table, nullptr);  // no bucket array until needed
  EXPECT_TRUE(strmap_isempty(m));
  EXPECT_EQ(strmap_set(m, "alpha", V(1)), nullptr);
  EXPECT_EQ(strmap_set(m, "alpha", V(2)), V(1));  // second set returns the first value
  EXPECT_EQ(strmap_size(m), 1);
  EXPECT_EQ(strmap_get(m, "alpha"), V(2));
  EXPECT_EQ(strmap_get(m, "Alpha"), nullptr);  // case-sensitive
  EXPECT_EQ(strmap_get(m, "alph"), nullptr);
  EXPECT_EQ(strmap_set(m, "", V(3)), nullptr);  // the empty key is a key
  EXPECT_EQ(strmap_get(m, ""), V(3));
  EXPECT_EQ(strmap_remove(m, "beta"), nullptr);
  EXPECT_EQ(strmap_size(m), 2);
  EXPECT_EQ(strmap_remove(m, "alpha"), V(2));
  EXPECT_EQ(strmap_get(m, "alpha"), nullptr);
  EXPECT_EQ(strmap_size(m), 1);
  strmap_assert_ok(m);
  strmap_free(m, nullptr);
  // Freeing also sets the caller's pointer to null, and the second call shows that freeing a null
  // map does nothing.
  EXPECT_EQ(m, nullptr);
  strmap_free(m, nullptr);
}

TEST(Strmap, KeysAreCopied)
{
  strmap_t *m = strmap_new();
  char key[] = "mutable";
  strmap_set(m, key, V(1));
  // Changing the caller's buffer must not disturb the stored key, so the old spelling is still
  // found and the new one is not.
  key[0] = 'M';
  EXPECT_EQ(strmap_get(m, "mutable"), V(1));
  EXPECT_EQ(strmap_get(m, key), nullptr);
  strmap_free(m, nullptr);
}

TEST(Strmap, LowerCaseForms)
{
  strmap_t *m = strmap_new();
  EXPECT_EQ(strmap_set_lc(m, "MiXeD", V(1)), nullptr);
  // The key is stored in lower case, so a plain lookup finds it only under that spelling.
  EXPECT_EQ(strmap_get(m, "mixed"), V(1));
  for (const char *probe : {"mixed", "MIXED", "mIxEd"})
    EXPECT_EQ(strmap_get_lc(m, probe), V(1)) << probe;
  EXPECT_EQ(strmap_get(m, "MiXeD"), nullptr);
  EXPECT_EQ(strmap_set_lc(m, "MIXED", V(2)), V(1));
  EXPECT_EQ(strmap_remove_lc(m, "Mixed"), V(2));
  EXPECT_TRUE(strmap_isempty(m));
  strmap_free(m, nullptr);
}

TEST(Digestmap, FixedLengthKeys)
{
  digestmap_t *m = digestmap_new();
  char a[20] = {0}, b[20] = {0};
  // A comparison that stopped at the first zero byte would take both keys for the empty string;
  // the full 20 bytes must count.
  b[19] = 1;  // differs only in the last byte; both mostly zero bytes
  EXPECT_EQ(digestmap_set(m, a, V(1)), nullptr);
  EXPECT_EQ(digestmap_set(m, b, V(2)), nullptr);
  EXPECT_EQ(digestmap_get(m, a), V(1));
  EXPECT_EQ(digestmap_get(m, b), V(2));
  EXPECT_EQ(digestmap_set(m, a, V(3)), V(1));
  EXPECT_EQ(digestmap_size(m), 2);
  EXPECT_EQ(digestmap_remove(m, b), V(2));
  EXPECT_EQ(digestmap_remove(m, b), nullptr);
  digestmap_assert_ok(m);
  digestmap_free(m, nullptr);

  digest256map_t *m2 = digest256map_new();
  uint8_t k[32] = {0};
  EXPECT_EQ(digest256map_set(m2, k, V(4)), nullptr);
  k[31] = 0x80;
  EXPECT_EQ(digest256map_get(m2, k), nullptr);
  EXPECT_EQ(digest256map_set(m2, k, V(5)), nullptr);
  k[31] = 0;
  EXPECT_EQ(digest256map_get(m2, k), V(4));
  EXPECT_EQ(digest256map_size(m2), 2);
  digest256map_assert_ok(m2);
  digest256map_free(m2, nullptr);
}

TEST(Strmap, ReplacingSetStillGrowsAFullTable)
{
  strmap_t *m = strmap_new();
  // 31 entries is exactly the load limit of a 53-bucket table, so nothing has grown past the first
  // size yet.
  for (int i = 0; i < 31; ++i)
    strmap_set(m, std::to_string(i).c_str(), V(0));
  EXPECT_EQ(m->head.hth_table_length, 53u);
  EXPECT_EQ(strmap_set(m, "0", V(1)), V(0));  // adds nothing, but the table was full
  // The load check comes before the search for an existing key. With 31 entries at a limit of 31
  // the table moves to 97 buckets even though the size stays at 31.
  EXPECT_EQ(m->head.hth_table_length, 97u);
  EXPECT_EQ(strmap_size(m), 31);
  strmap_assert_ok(m);
  strmap_free(m, nullptr);
}

TEST(Strmap, Iteration)
{
  strmap_t *m = strmap_new();
  EXPECT_EQ(strmap_iter_init(m), nullptr);
  EXPECT_TRUE(strmap_iter_done(strmap_iter_init(m)));

  std::map<std::string, void *> want;
  for (int i = 0; i < 100; ++i) {
    std::string k = "key" + std::to_string(i);
    strmap_set(m, k.c_str(), V(i));
    want[k] = V(i);
  }
  std::map<std::string, void *> got;
  for (strmap_iter_t it = strmap_iter_init(m); !strmap_iter_done(it); it = strmap_iter_next(m, it)) {
    const char *k;
    void *v;
    strmap_iter_get(it, &k, &v);
    // emplace fails on a key already present, so this also catches an entry visited twice.
    EXPECT_TRUE(got.emplace(k, v).second);
  }
  EXPECT_EQ(got, want);

  // Drop the even values with the loop form, then everything by hand.
  int visited = 0;
  STRMAP_FOREACH(m, key, int *, val) {
    ++visited;
    // Subtracting the array base recovers the index given to V, so entries 0, 2, 4 and so on are
    // dropped.
    if ((val - tag) % 2 == 0) {
      // The key is used before the deletion is requested, because it belongs to the entry that is
      // going away.
      EXPECT_EQ(want.erase(key), 1u);
      MAP_DEL_CURRENT(key);
      // Leaving the body early must still delete the entry and advance; the 100 visits and the
      // remaining 50 entries below depend on it.
      continue;
    }
  } MAP_FOREACH_END;
  EXPECT_EQ(visited, 100);
  EXPECT_EQ(strmap_size(m), 50);
  strmap_assert_ok(m);

  std::set<std::string> seen;
  for (strmap_iter_t it = strmap_iter_init(m); !strmap_iter_done(it);) {
    const char *k;
    void *v;
    strmap_iter_get(it, &k, &v);
    EXPECT_TRUE(seen.insert(k).second);
    // The lookup comes before the removal, since k points at the key of the current entry.
    EXPECT_EQ(want.at(k), v);
    // Removes the entry and returns the iterator for the next one, which is why the for header has
    // no step.
    it = strmap_iter_next_rmv(m, it);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(strmap_size(m), 0);
  strmap_assert_ok(m);
  strmap_free(m, nullptr);
}

// A multiset keeps repeats, so a value released twice would show a count of 2 rather than vanish.
std::multiset<void *> freed;
void note_free(void *v)
{
  freed.insert(v);
}

TEST(Digest256map, FreeCallsReleaseOncePerValue)
{
  digest256map_t *m = digest256map_new();
  uint8_t k[32] = {0};
  for (int i = 0; i < 40; ++i) {
    k[0] = static_cast<uint8_t>(i);
    digest256map_set(m, k, V(i));
  }
  freed.clear();
  digest256map_free(m, note_free);
  ASSERT_EQ(freed.size(), 40u);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(freed.count(V(i)), 1u);

  digestmap_t *dm = digestmap_new();
  // The literal has exactly 20 characters; its terminating NUL is not part of the key.
  digestmap_set(dm, "01234567890123456789", V(1));
  freed.clear();
  // With no release function the map frees its own storage and leaves the values alone.
  digestmap_free(dm, nullptr);
  EXPECT_TRUE(freed.empty());
}

// Random sets, removes and lookups against std::map.
TEST(Digestmap, ModelAgainstStdMap)
{
  std::mt19937 rng(99);
  digestmap_t *m = digestmap_new();
  std::map<std::string, void *> model;
  for (int op = 0; op < 20000; ++op) {
    std::string key(20, '\0');
    // Both writes may hit the same position or write zero, so a key has at most two nonzero bytes
    // and many embedded zeros.
    key[rng() % 20] = static_cast<char>(rng() % 64);
    key[rng() % 20] = static_cast<char>(rng() % 64);
    void *v = V(rng() % 100);
    auto it = model.find(key);
    // Set and remove both return the value held before the call, so one expectation serves both
    // branches.
    void *old = it == model.end() ? nullptr : it->second;
    // Two out of three operations are sets, so the map tends to grow.
    if (rng() % 3) {
      ASSERT_EQ(digestmap_set(m, key.data(), v), old);
      model[key] = v;
    } else {
      ASSERT_EQ(digestmap_remove(m, key.data()), old);
      model.erase(key);
    }
    ASSERT_EQ(digestmap_size(m), int(model.size()));
  }
  digestmap_assert_ok(m);
  for (const auto &[k, v] : model)
    ASSERT_EQ(digestmap_get(m, k.data()), v);
  digestmap_free(m, nullptr);
}

// Each death statement runs in a child process. Its effects, such as unsetting the global key, do
// not reach the parent, so the later calls here still work.
TEST(MapDeathTest, Misuse)
{
  strmap_t *m = strmap_new();
  EXPECT_DEATH(strmap_set(m, "k", nullptr), "Assertion val failed");
  EXPECT_DEATH(strmap_get(m, nullptr), "Assertion key failed");
  EXPECT_DEATH(strmap_get(nullptr, "k"), "Assertion map failed");
  EXPECT_DEATH(strmap_iter_get(nullptr, nullptr, nullptr), "Assertion iter failed");
  strmap_set(m, "k", V(1));
  strmap_iter_t it = strmap_iter_init(m);
  EXPECT_DEATH(strmap_iter_get(it, nullptr, nullptr), "Assertion keyp failed");
  // The count is altered in the parent, where it persists, so it is put back before the map is
  // used again.
  m->head.hth_n_entries = 2;
  EXPECT_DEATH(strmap_assert_ok(m), "Assertion !strmap_impl_HT_REP_IS_BAD_\\(&map->head\\) failed");
  m->head.hth_n_entries = 1;
  EXPECT_DEATH(
      {
        siphash_unset_global_key();
        strmap_get(m, "k");
      },
      "the_siphash_key_is_set");
  strmap_free(m, nullptr);
}

}  // namespace
