/*
 * Pins down numeric helpers at their edges: selection of the nth smallest element, conversion of
 * doubles to integers, and Laplace sampling with saturating addition. Table rows print their
 * inputs on failure, and broken preconditions are checked through the assertion text they die
 * with.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/math/fp.h"
#include "lib/math/laplace.h"
#include "lib/math/order.h"

namespace {

TEST(Math, FindNth)
{
  int a[] = {5, 1, 4};
  // The index counts from zero and the caller's array is reordered: {5, 1, 4} ends as {1, 4, 5}.
  EXPECT_EQ(find_nth_int(a, 3, 1), 4);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a[1], 4);
  EXPECT_EQ(a[2], 5);
  EXPECT_DEATH(find_nth_int(a, 3, 3), "nth < n_elements");
  EXPECT_DEATH(find_nth_int(a, 3, -1), "nth >= 0");

  // Compared as signed, 4294967295 would be -1 and sort first instead of last.
  uint32_t u[] = {4294967295u, 1, 7};
  EXPECT_EQ(find_nth_uint32(u, 3, 2), 4294967295u);
  int32_t s[] = {3, -2, 1, -7};
  EXPECT_EQ(find_nth_int32(s, 4, (4 - 1) / 2), -2);  // lower median
  long l[] = {9, -9, 0};
  EXPECT_EQ(find_nth_long(l, 3, 1), 0);
  time_t t[] = {1000, -5, 30, 20};
  EXPECT_EQ(find_nth_time(t, 4, 3), 1000);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double d[] = {2.5, nan, -1.0, 0.5, nan, 3.0};
  // NaNs must go after all numbers, giving -1, 0.5, 2.5, 3, NaN, NaN; hence index 3 is 3.0 and
  // index 5 is NaN.
  EXPECT_EQ(find_nth_double(d, 6, 0), -1.0);
  EXPECT_EQ(d[3], 3.0);
  EXPECT_TRUE(std::isnan(d[5]));
}

TEST(Math, Rounding)
{
  // Halves round away from zero, and values beyond the range saturate.
  struct {
    double in;
    long out;
  } const cases[] = {
      {2.5, 3},
      {-2.5, -3},
      {2.4999, 2},
      {-0.4, 0},
      {0.0, 0},
      {1e20, INT64_MAX},
      // Adding 0.5 in floating point rounds these up before the floor.
      {0.49999999999999994, 0},
      {-0.49999999999999994, 0},
      {4503599627370497.0, 4503599627370497},  // 2^52 + 1: already whole
      {-4503599627370497.0, -4503599627370497},
      {9007199254740991.0, 9007199254740991},  // 2^53 - 1
  };
  for (const auto &c : cases) {
    EXPECT_EQ(zub_lround(c.in), c.out) << c.in;
    EXPECT_EQ(zub_llround(c.in), c.out) << c.in;
  }
  struct {
    double in;
    // Clamping drops the fraction instead of rounding, and NaN becomes 0. -2^63 is itself
    // representable, while 2^63 is one past the maximum.
    int64_t out;
  } const clamps[] = {
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {-3.9, -3},
      {3.9, 3},
      {INFINITY, INT64_MAX},
      {-INFINITY, INT64_MIN},
      {9223372036854775808.0, INT64_MAX},
      {-9223372036854775808.0, INT64_MIN},
      {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
  };
  for (const auto &c : clamps)
    EXPECT_EQ(clamp_double_to_int64(c.in), c.out) << c.in;
  EXPECT_DOUBLE_EQ(zub_mathlog(std::exp(2.0)), 2.0);
}

TEST(Math, Laplace)
{
  // The result is the quantile at p without its fraction: for mu 10 and b 2, p = 0.75 gives 10 + 2
  // ln 2 ~ 11.39, so 11, and p = 0.25 gives 8.61, so 8.
  struct {
    double mu, b, p;
    int64_t out;
  } const cases[] = {
      {0, 1, 0.5, 0}, {0, 1, 0.75, 0}, {10, 2, 0.75, 11}, {10, 2, 0.25, 8}, {0, 1, 0, INT64_MIN},
      // p = 0 is the smallest value whatever the scale and location.
      {0, 0, 0, INT64_MIN}, {0, -1, 0, INT64_MIN}, {INFINITY, 1, 0, INT64_MIN},
  };
  for (const auto &c : cases)
    EXPECT_EQ(sample_laplace_distribution(c.mu, c.b, c.p), c.out) << c.mu << " " << c.b << " " << c.p;
  EXPECT_DEATH(sample_laplace_distribution(0, 1, 1.0), "p >= 0.0 && p < 1.0");

  // With delta_f 1 and epsilon 1, p = 0.999 gives noise ln(500) ~ 6.2.
  EXPECT_EQ(add_laplace_noise(INT64_MAX - 5, 0.999, 1, 1), INT64_MAX);
  // Here the noise is ln(0.002) ~ -6.2, which would pass the minimum by about one, so the sum
  // saturates.
  EXPECT_EQ(add_laplace_noise(INT64_MIN + 5, 0.001, 1, 1), INT64_MIN);
  EXPECT_EQ(add_laplace_noise(100, 0.999, 1, 1), 106);
  EXPECT_EQ(add_laplace_noise(100, 0.5, 1, 1), 100);
  EXPECT_DEATH(add_laplace_noise(0, 0.5, 1, 0), "epsilon > 0.0 && epsilon <= 1.0");
  EXPECT_DEATH(add_laplace_noise(0, 0.5, 0, 1), "delta_f > 0.0");
}

}  // namespace
