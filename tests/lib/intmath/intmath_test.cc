/*
 * Checks integer helpers and a small random generator, mostly through tables that pair an input
 * with its expected result. The tables lean on the edges: zero, ties, exact multiples and values
 * next to the top of the type, where results stop at the maximum instead of wrapping. Zero
 * divisors and empty ranges are expected to end the process.
 */
#include "lib/intmath/intmath.h"
#include "lib/intmath/weakrng.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Intmath, BitsAndPowers)
{
  // The true sum 4294967300 does not fit 32 bits, so the result stays at the maximum; adding 5
  // reaches that maximum exactly.
  EXPECT_EQ(zub_add_u32_nowrap(4294967290u, 10), 4294967295u);
  EXPECT_EQ(zub_add_u32_nowrap(4294967290u, 5), 4294967295u);
  EXPECT_EQ(zub_add_u32_nowrap(1, 2), 3u);

  // log2 rounds down while pow2 goes to the nearest power: 7 is 3 away from 4 but 1 from 8, so it
  // gives 2 and 8. 12 is a tie and goes down to 8. At the top the answer stays 2^63, since 2^64
  // does not fit.
  struct {
    uint64_t in;
    int log2;
    uint64_t pow2;
  } const cases[] = {
      {0, 0, 1},
      {1, 0, 1},
      {2, 1, 2},
      {3, 1, 2},  // tie between 2 and 4 goes down
      {5, 2, 4},
      {6, 2, 4},
      {7, 2, 8},
      {12, 3, 8},
      {13, 3, 16},
      {uint64_t(1) << 40, 40, uint64_t(1) << 40},
      {(uint64_t(1) << 62) + (uint64_t(1) << 61) + 1, 62, uint64_t(1) << 63},
      {uint64_t(1) << 63, 63, uint64_t(1) << 63},
      {UINT64_MAX, 63, uint64_t(1) << 63},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(zub_log2(c.in), c.log2) << c.in;
    EXPECT_EQ(round_to_power_of_2(c.in), c.pow2) << c.in;
  }
  for (int v = 0; v < 256; ++v)
    EXPECT_EQ(n_bits_set_u8(uint8_t(v)), __builtin_popcount(v)) << v;
}

TEST(Intmath, RoundingToMultiples)
{
  struct {
    uint64_t n, d, want32, want64;
  } const cases[] = {
      {10, 5, 10, 10},
      {11, 5, 15, 15},
      {0, 7, 0, 0},
      {1, 1, 1, 1},
      {4294967294u, 5, 4294967295u, 4294967295u},
      {4294967291u, 5, 4294967295u, 4294967295u},  // 4294967295 is a multiple
      {4294967290u, 5, 4294967290u, 4294967290u},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(round_uint32_to_next_multiple_of(uint32_t(c.n), uint32_t(c.d)), c.want32);
    EXPECT_EQ(round_to_next_multiple_of(unsigned(c.n), unsigned(c.d)), c.want32);
    EXPECT_EQ(round_uint64_to_next_multiple_of(c.n, c.d), c.want64);
  }
  // The next multiple of 10 would be 18446744073709551620, which is past the maximum, so the
  // result is the maximum although it is no multiple.
  EXPECT_EQ(round_uint64_to_next_multiple_of(UINT64_MAX - 1, 10), UINT64_MAX);
  EXPECT_DEATH(round_uint32_to_next_multiple_of(3, 0), "divisor > 0");
}

TEST(Intmath, SimplifyFraction)
{
  // 12/18 is divided by 6. A zero on one side turns the other into 1, and 0/0 stays as it is.
  struct {
    uint64_t n, d, rn, rd;
  } const cases[] = {
      {12, 18, 2, 3}, {7, 13, 7, 13}, {0, 5, 0, 1}, {5, 0, 1, 0}, {0, 0, 0, 0},
      {uint64_t(1) << 63, uint64_t(1) << 62, 2, 1},
  };
  for (const auto &c : cases) {
    uint64_t n = c.n, d = c.d;
    simplify_fraction64(&n, &d);
    EXPECT_EQ(n, c.rn) << c.n << "/" << c.d;
    EXPECT_EQ(d, c.rd) << c.n << "/" << c.d;
  }
}

TEST(WeakRng, KnownValuesAndRange)
{
  zub_weak_rng_t rng;
  zub_init_weak_random(&rng, 1);
  EXPECT_EQ(zub_weak_random(&rng), 1103527590);
  zub_init_weak_random(&rng, 0x80000001u);  // top bit dropped
  EXPECT_EQ(rng.state, 1u);

  zub_init_weak_random(&rng, 99);
  const uint32_t before = rng.state;
  // A range of one can only give 0, yet the state must still move on.
  EXPECT_EQ(zub_weak_random_range(&rng, 1), 0);
  EXPECT_NE(rng.state, before);

  std::vector<int> counts(10);
  for (int i = 0; i < 100000; ++i) {
    int32_t v = zub_weak_random_range(&rng, 10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    ++counts[v];
  }
  // 100000 draws over ten values average 10000 each; the seed is fixed.
  for (int c : counts)
    EXPECT_GT(c, 9000);  // far from a fair share would mean a broken range
  EXPECT_DEATH(zub_weak_random_range(&rng, 0), "top > 0");
}

}  // namespace
