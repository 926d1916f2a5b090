/*
 * Allocates bit sets as whole zeroed words and frees them.
 */
#include "lib/container/bitarray.h"

bitarray_t *bitarray_init_zero(unsigned int n_bits)
{
  // Widened before adding, so it cannot wrap; 33 bits take 2 words.
  const size_t n_words = (size_t(n_bits) + 31) >> 5;
  return static_cast<bitarray_t *>(zub_calloc_(n_words, sizeof(bitarray_t)));
}

void bitarray_free_(bitarray_t *ba)
{
  zub_free_(ba);
}
