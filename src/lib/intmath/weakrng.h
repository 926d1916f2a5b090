#pragma once
// A fast linear congruential generator for choices where predictability does
// not matter (queue choice, sampling). Never for anything secret. A generator
// must not be shared between threads without a lock.

#include <cstdint>

struct zub_weak_rng_t {
  uint32_t state;  // always below 2^31
};

// Seeds with `seed`, top bit cleared.
void zub_init_weak_random(zub_weak_rng_t *rng, unsigned seed);
// Advances and returns the next 31-bit value.
int32_t zub_weak_random(zub_weak_rng_t *rng);
// An evenly distributed value in 0 .. top-1; top <= 0 is a raw assertion.
int32_t zub_weak_random_range(zub_weak_rng_t *rng, int32_t top);
