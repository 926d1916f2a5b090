/*
 * Holds byte comparison and zero tests against memcmp, first by table and then by flipping every
 * bit of a 40-byte buffer. Further tests fill a map from 32-byte keys to pointers and pick array
 * members by running weight totals. Broken preconditions must abort; gtest runs those calls in a
 * child process, so the map in the parent stays as it was.
 */
#include "lib/ctime/di_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

int sign(int v)
{
  return (v > 0) - (v < 0);
}

} // namespace

TEST(DiOps, AgreeWithMemcmp)
{
  struct Case {
    std::string a, b;
    // The difference of the first unequal bytes, taken as unsigned: 0xFF against 0x00 gives 255,
    // and 00 FF against 01 00 gives -1, as later bytes do not count.
    int want_cmp; // exact result of zub_memcmp
  };
  const Case cases[] = {
      {"", "", 0},
      {"abc", "abd", -1},
      {"b", "a", 1},
      {std::string("\x00\xFF", 2), std::string("\x01\x00", 2), -1},
      {std::string("\xFF", 1), std::string("\x00", 1), 255},
      {std::string("\x00", 1), std::string("\xFF", 1), -255},
      {"same bytes", "same bytes", 0},
      {"xbcdefgh", "abcdefgh", 'x' - 'a'},
      {"abcdefgX", "abcdefgh", 'X' - 'h'},
      {std::string(64, '\0'), std::string(64, '\0'), 0},
      {std::string(63, 'q') + "\x80", std::string(63, 'q') + "\x7F", 1},
      {"\x80zzzz", "\x7F\xFF\xFF\xFF\xFF", 1},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(c.a.size(), c.b.size());
    const size_t n = c.a.size();
    SCOPED_TRACE(testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b));
    EXPECT_EQ(zub_memcmp(c.a.data(), c.b.data(), n), c.want_cmp);
    // memcmp promises no more than a sign, so exact values are held against the table alone.
    EXPECT_EQ(sign(zub_memcmp(c.a.data(), c.b.data(), n)), sign(memcmp(c.a.data(), c.b.data(), n)));
    EXPECT_EQ(zub_memeq(c.a.data(), c.b.data(), n), memcmp(c.a.data(), c.b.data(), n) == 0);
    const bool zero = std::string(n, '\0') == c.a;
    EXPECT_EQ(safe_mem_is_zero(c.a.data(), n), zero);
  }
}

TEST(DiOps, EverySingleByteDifferenceIsSeen)
{
  // Equality must not be fooled by any bit in any position.
  uint8_t a[40] = {0}, b[40] = {0};
  EXPECT_EQ(zub_memeq(a, b, 0), 1);
  EXPECT_EQ(safe_mem_is_zero(a, 0), 1);
  for (size_t pos = 0; pos < sizeof(a); ++pos) {
    for (int bit = 0; bit < 8; ++bit) {
      b[pos] = uint8_t(1u << bit);
      EXPECT_EQ(zub_memeq(a, b, sizeof(a)), 0) << pos << ":" << bit;
      EXPECT_EQ(zub_memeq(a, b, pos), 1) << pos;
      EXPECT_EQ(safe_mem_is_zero(b, sizeof(b)), 0) << pos << ":" << bit;
      EXPECT_LT(zub_memcmp(a, b, sizeof(a)), 0);
      b[pos] = 0;
    }
  }
  EXPECT_EQ(safe_mem_is_zero(b, sizeof(b)), 1);
}

TEST(DiOps, DigestMap)
{
  di_digest256_map_t *map = nullptr;
  uint8_t k1[32], k2[32], k3[32];
  memset(k1, 1, 32);
  memset(k2, 2, 32);
  memcpy(k3, k2, 32);
  k3[31] = 3; // differs from k2 only in its last byte
  int v1 = 1, v2 = 2, dflt = 0;
  // A null map counts as empty, and a miss hands back the default pointer itself.
  EXPECT_EQ(dimap_search(map, k1, &dflt), &dflt);
  dimap_add_entry(&map, k1, &v1);
  dimap_add_entry(&map, k2, &v2);
  EXPECT_EQ(dimap_search(map, k1, &dflt), &v1);
  EXPECT_EQ(dimap_search(map, k2, &dflt), &v2);
  EXPECT_EQ(dimap_search(map, k3, &dflt), &dflt);
  EXPECT_EQ(dimap_search(map, k3, nullptr), nullptr);
  EXPECT_DEATH(dimap_add_entry(&map, k1, &v2), "Raw assertion failed at .*: ! old_val");
  EXPECT_DEATH(dimap_add_entry(&map, k3, nullptr), "Raw assertion failed at .*: val");

  // A lambda without captures can reach only static data, hence the static counter. It adds up the
  // stored values, 1 + 2 = 3.
  static int freed;
  freed = 0;
  dimap_free(map, [](void *v) { freed += *static_cast<int *>(v); });
  EXPECT_EQ(map, nullptr);
  EXPECT_EQ(freed, 3);
  dimap_free(map, nullptr);
}

TEST(DiOps, WeightedChoiceWalksTheWholeArray)
{
  // Choices 0 to 2 fall to the first weight and 3 to 7 to the last; the zero weight between them
  // is never picked.
  const uint64_t w[] = {3, 0, 5};
  for (uint64_t r = 0; r < 8; ++r)
    EXPECT_EQ(select_array_member_cumulative_timei(w, 3, 8, r), r < 3 ? 0 : 2) << r;
  const uint64_t one[] = {7};
  EXPECT_EQ(select_array_member_cumulative_timei(one, 1, 7, 6), 0);
  // A choice must be below the total, so 8 selects no member. The stated total must equal the sum
  // of the weights, 8 and not 9, and an empty array offers nothing to choose.
  EXPECT_DEATH(select_array_member_cumulative_timei(w, 3, 8, 8), "n_chosen == 1");
  EXPECT_DEATH(select_array_member_cumulative_timei(w, 3, 9, 1), "total_so_far == total");
  EXPECT_DEATH(select_array_member_cumulative_timei(w, 0, 0, 0), "n_chosen == 1");
}
