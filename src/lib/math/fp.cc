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
  // Through the clamp, so out-of-range values saturate instead of being
  // undefined conversions.
  return clamp_double_to_int64(d > 0 ? std::floor(d + 0.5) : std::ceil(d - 0.5));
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
