/*
 * Steps a 31-bit state held by the caller and returns either the whole state or its bucket in an
 * equal division of the range.
 */
#include "lib/intmath/weakrng.h"

#include "lib/err/raw_assert.h"

namespace {

inline uint32_t weak_rng_step(uint32_t state)
{
  return (state * 1103515245u + 12345u) & 0x7fffffffu;
}

}  // namespace

void zub_init_weak_random(zub_weak_rng_t *rng, unsigned seed)
{
  rng->state = seed & 0x7fffffffu;
}

int32_t zub_weak_random(zub_weak_rng_t *rng)
{
  rng->state = weak_rng_step(rng->state);
  return static_cast<int32_t>(rng->state);
}

int32_t zub_weak_random_range(zub_weak_rng_t *rng, int32_t top)
{
  zub_raw_require(top > 0);
  // Rejecting the incomplete last bucket keeps every result equally likely.
  const uint32_t divisor = 2147483647u / static_cast<uint32_t>(top);
  uint32_t state = rng->state;
  uint32_t result;
  do {
    state = weak_rng_step(state);
    // With top 10 a bucket is 214748364 wide, so states from 2147483640 up give 10 and are drawn
    // again.
    result = state / divisor;
  } while (result >= static_cast<uint32_t>(top));
  rng->state = state;
  return static_cast<int32_t>(result);
}
