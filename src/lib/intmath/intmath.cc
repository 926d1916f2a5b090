/*
 * Integer helpers that clamp instead of wrapping when a result would not fit, and that round and
 * count bits without floating point.
 */
#include "lib/intmath/intmath.h"

#include <limits>

#include "lib/err/raw_assert.h"

uint32_t zub_add_u32_nowrap(uint32_t a, uint32_t b)
{
  uint32_t sum;
  if (__builtin_add_overflow(a, b, &sum))
    return UINT32_MAX;
  return sum;
}

int zub_log2(uint64_t u64)
{
  if (u64 <= 1)
    return 0;
  // The builtin is undefined for 0, which has returned above. 8 has 60 leading zeros and gives 3.
  return 63 - __builtin_clzll(u64);
}

uint64_t round_to_power_of_2(uint64_t u64)
{
  if (u64 == 0)
    return 1;
  if (u64 >= (uint64_t(1) << 63))
    return uint64_t(1) << 63;
  const int lg2 = zub_log2(u64);
  const uint64_t low = uint64_t(1) << lg2;
  const uint64_t high = low << 1;
  // 6 lies 2 away from both 4 and 8, and the strict comparison picks 4; 7 gives 8.
  return (high - u64 < u64 - low) ? high : low;
}

int n_bits_set_u8(uint8_t v)
{
  static constexpr int nibble_bits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
  return nibble_bits[v & 0x0f] + nibble_bits[v >> 4];
}

namespace {

template <class U>
U round_up_to_multiple(U number, U divisor)
{
  zub_raw_require(divisor > 0);
  if (std::numeric_limits<U>::max() - divisor + 1 < number)
    return std::numeric_limits<U>::max();
  // Adding divisor - 1 and dropping the remainder: 13 with divisor 5 becomes 17, then 15.
  number += divisor - 1;
  number -= number % divisor;
  return number;
}

}  // namespace

unsigned round_to_next_multiple_of(unsigned number, unsigned divisor)
{
  return round_up_to_multiple(number, divisor);
}

uint32_t round_uint32_to_next_multiple_of(uint32_t number, uint32_t divisor)
{
  return round_up_to_multiple(number, divisor);
}

uint64_t round_uint64_to_next_multiple_of(uint64_t number, uint64_t divisor)
{
  return round_up_to_multiple(number, divisor);
}

void simplify_fraction64(uint64_t *numer, uint64_t *denom)
{
  zub_raw_require(denom);
  uint64_t a = *numer, b = *denom;
  // Euclid's algorithm: 12 and 18 step through (18, 12), (12, 6) and (6, 0), leaving 6 in a.
  while (b) {
    uint64_t t = a % b;
    a = b;
    b = t;
  }
  // Both zero: there is no common divisor to take out.
  if (a == 0)
    return;
  *numer /= a;
  *denom /= a;
}
