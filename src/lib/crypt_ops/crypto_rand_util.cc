// What sits on top of the library generator: ranges, host names, choices,
// shuffles and the weak generator's seed.
#include <climits>
#include <cstring>

#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/encoding/binascii.h"
#include "lib/intmath/weakrng.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

template <class T>
T rand_value()
{
  T v;
  crypto_rand_unmocked(reinterpret_cast<char *>(&v), sizeof(v));
  return v;
}

} // namespace

// Rejection sampling: draws at or above the largest multiple of max are
// thrown away, so every residue is equally likely.
int crypto_rand_int(unsigned int max)
{
  zub_require(max > 0);
  zub_require(max <= ((unsigned int)INT_MAX)+1);
  const unsigned int cutoff = UINT_MAX - (UINT_MAX % max);
  for (;;) {
    unsigned int val = rand_value<unsigned int>();
    if (val < cutoff)
      return int(val % max);
  }
}

int crypto_rand_int_range(unsigned int min, unsigned int max)
{
  zub_require(min < max);
  zub_require(max <= INT_MAX);
  return int(min) + crypto_rand_int(max - min);
}

uint64_t crypto_rand_uint64(uint64_t max)
{
  zub_require(max > 0);
  zub_require(max < UINT64_MAX);
  const uint64_t cutoff = UINT64_MAX - (UINT64_MAX % max);
  for (;;) {
    uint64_t val = rand_value<uint64_t>();
    if (val < cutoff)
      return val % max;
  }
}

uint64_t crypto_rand_uint64_range(uint64_t min, uint64_t max)
{
  zub_require(min < max);
  return min + crypto_rand_uint64(max - min);
}

time_t crypto_rand_time_range(time_t min, time_t max)
{
  zub_require(min < max);
  // Unsigned arithmetic: the width of the range may exceed time_t's maximum.
  return time_t(uint64_t(min) + crypto_rand_uint64(uint64_t(max) - uint64_t(min)));
}

double crypto_rand_double(void)
{
  return rand_value<uint32_t>() * (1.0 / 4294967296.0);
}

char *crypto_random_hostname(int min_rand_len, int max_rand_len, const char *prefix,
                             const char *suffix)
{
  // The longest DNS label.
  if (max_rand_len > 63)
    max_rand_len = 63;
  if (min_rand_len > max_rand_len)
    min_rand_len = max_rand_len;
  const int randlen = crypto_rand_int_range(unsigned(min_rand_len), unsigned(max_rand_len) + 1);
  const size_t prefixlen = strlen(prefix), suffixlen = strlen(suffix);

  // Whole groups of 5 bytes, so the base-32 text has no partial group.
  size_t rand_bytes_len = (size_t(randlen) * 5 + 7) / 8;
  if (rand_bytes_len % 5)
    rand_bytes_len += 5 - rand_bytes_len % 5;
  auto *rand_bytes = static_cast<char *>(zub_malloc(rand_bytes_len));
  crypto_rand(rand_bytes, rand_bytes_len);

  const size_t resultlen = prefixlen + suffixlen + size_t(randlen) + 16;
  auto *result = static_cast<char *>(zub_malloc(resultlen));
  memcpy(result, prefix, prefixlen);
  base32_encode(result + prefixlen, resultlen - prefixlen, rand_bytes, rand_bytes_len);
  memcpy(result + prefixlen + randlen, suffix, suffixlen + 1);
  memwipe(rand_bytes, 0, rand_bytes_len);
  zub_free(rand_bytes);
  return result;
}

void crypto_seed_weak_rng(zub_weak_rng_t *rng)
{
  unsigned seed;
  crypto_rand(reinterpret_cast<char *>(&seed), sizeof(seed));
  zub_init_weak_random(rng, seed);
}

void *smartlist_choose(const smartlist_t *sl)
{
  int len = smartlist_len(sl);
  if (len)
    return smartlist_get(sl, crypto_rand_int(unsigned(len)));
  return nullptr;
}

void smartlist_shuffle(smartlist_t *sl)
{
  // Fisher-Yates from the end.
  for (int i = smartlist_len(sl) - 1; i > 0; --i) {
    int j = crypto_rand_int(unsigned(i) + 1);
    if (j != i) {
      void *tmp = smartlist_get(sl, i);
      smartlist_set(sl, i, smartlist_get(sl, j));
      smartlist_set(sl, j, tmp);
    }
  }
}
