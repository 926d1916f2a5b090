#include "lib/math/laplace.h"

#include <cmath>

#include "lib/log/util_bug.h"
#include "lib/math/fp.h"

int64_t sample_laplace_distribution(double mu, double b, double p)
{
  zub_require(p >= 0.0 && p < 1.0);
  // p = 0 is the bottom of the distribution. Left to the formula it makes the
  // logarithm -inf, and a zero or negative scale turns that into 0 or the
  // largest value instead.
  if (p == 0.0)
    return INT64_MIN;
  const double s = p > 0.5 ? 1.0 : -1.0;
  const double result = mu - s * b * zub_mathlog(1.0 - 2.0 * std::fabs(p - 0.5));
  return clamp_double_to_int64(result);
}

int64_t add_laplace_noise(int64_t signal, double random, double delta_f, double epsilon)
{
  zub_require(epsilon > 0.0 && epsilon <= 1.0);
  zub_require(delta_f > 0.0);
  const int64_t noise = sample_laplace_distribution(0.0, delta_f / epsilon, random);
  if (noise > 0 && INT64_MAX - noise < signal)
    return INT64_MAX;
  if (noise < 0 && INT64_MIN - noise > signal)
    return INT64_MIN;
  return signal + noise;
}
