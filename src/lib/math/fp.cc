#include "lib/math/fp.h"

#include <cmath>

double zub_mathlog(double d)
{
  return std::log(d);
}

long zub_lround(double d)
{
  return static_cast<long>(zub_llround(d));
}

int64_t zub_llround(double d)
{
  // std::round rounds halves away from zero exactly; floor(d + 0.5) does not,
  // because the addition itself rounds (0.49999999999999994 and 2^52 + 1 came
  // out one too large). Through the clamp, so out-of-range values saturate
  // instead of being undefined conversions.
  return clamp_double_to_int64(std::round(d));
}

int64_t clamp_double_to_int64(double number)
{
  if (std::isnan(number))
    return 0;
  // 2^63 is exact as a double; every double below it in magnitude converts.
  constexpr double two63 = 9223372036854775808.0;
  if (number >= two63)
    return INT64_MAX;
  if (number <= -two63)
    return INT64_MIN;
  return static_cast<int64_t>(number);
}
