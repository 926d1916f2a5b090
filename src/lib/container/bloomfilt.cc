/*
 * Sizes a bit array to a power of two, then maps each item to four positions in it through two
 * keyed hashes. Adding and testing share one position function, so an added item always finds its
 * bits set. The hash function must give the same value for equal items throughout the filter's
 * life.
 */
#include "lib/container/bloomfilt.h"

#include <cstring>

#include "lib/intmath/intmath.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

bloomfilt_t *bloomfilt_new(int max_elements, bloomfilt_hash_fn hashfn,
                           const uint8_t random_key[BLOOMFILT_KEY_LEN])
{
  // Beyond 2^26 - 1 the bit count would not fit a signed 32-bit value.
  zub_require(max_elements >= 0 && max_elements < (1 << 26));
  auto *r = zub_new_zero<bloomfilt_t>();
  // For 1000 elements the logarithm is 9, giving 2^14 = 16384 bits, about 16 each.
  const int n_bits = 1 << (zub_log2(static_cast<uint64_t>(max_elements)) + 5);
  r->mask = static_cast<uint32_t>(n_bits - 1);
  r->ba = bitarray_init_zero(static_cast<unsigned>(n_bits));
  memcpy(&r->key[0], random_key, sizeof(r->key[0]));
  memcpy(&r->key[1], random_key + sizeof(r->key[0]), sizeof(r->key[1]));
  r->hashfn = hashfn;
  return r;
}

void bloomfilt_free_(bloomfilt_t *set)
{
  if (!set)
    return;
  bitarray_free(set->ba);
  zub_free_(set);
}

namespace {

// The four bit positions: high and low halves of the hash under key 0, then
// under key 1. Positions may coincide.
inline void bloomfilt_positions(const bloomfilt_t *set, const void *item, uint32_t out[4])
{
  const uint64_t h0 = set->hashfn(&set->key[0], item);
  const uint64_t h1 = set->hashfn(&set->key[1], item);
  // The mask keeps the low bits, which equals a remainder because the size is a power of two.
  out[0] = static_cast<uint32_t>(h0 >> 32) & set->mask;
  out[1] = static_cast<uint32_t>(h0) & set->mask;
  out[2] = static_cast<uint32_t>(h1 >> 32) & set->mask;
  out[3] = static_cast<uint32_t>(h1) & set->mask;
}

}  // namespace

void bloomfilt_add(bloomfilt_t *set, const void *item)
{
  uint32_t pos[4];
  bloomfilt_positions(set, item, pos);
  for (uint32_t p : pos)
    bitarray_set(set->ba, static_cast<int>(p));
}

int bloomfilt_probably_contains(const bloomfilt_t *set, const void *item)
{
  uint32_t pos[4];
  bloomfilt_positions(set, item, pos);
  int n_set = 0;
  // Counts positions, not distinct bits, so an item whose positions coincide can still reach 4.
  for (uint32_t p : pos)
    n_set += bitarray_is_set(set->ba, static_cast<int>(p)) != 0;
  return n_set == 4;
}
