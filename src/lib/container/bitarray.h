#pragma once
// A plain fixed-size bit set. Bit i lives in word i >> 5 at bit position
// i & 31, least significant first. The array carries no length: its user
// remembers how many bits it asked for.

#include <cstdint>

#include "lib/malloc/malloc.h"

typedef uint32_t bitarray_t;

// A new zero-filled array of at least n_bits bits; the caller owns it.
[[nodiscard]] bitarray_t *bitarray_init_zero(unsigned int n_bits);

inline void bitarray_set(bitarray_t *b, int bit)
{
  b[bit >> 5] |= (1u << (bit & 31));
}

// Non-zero when the bit is set.
inline unsigned int bitarray_is_set(const bitarray_t *b, int bit)
{
  return b[bit >> 5] & (1u << (bit & 31));
}

// Accepts null.
void bitarray_free_(bitarray_t *ba);
#define bitarray_free(ba) FREE_AND_NULL(bitarray_free_, (ba))
