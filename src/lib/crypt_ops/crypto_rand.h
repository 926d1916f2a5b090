#pragma once
// Random numbers: the library generator for everyday use, the strongest
// generator (library output mixed with fresh OS entropy) for long-term
// secrets, and unbiased ranges, choices and shuffles on top of the former.

#include <cstddef>
#include <cstdint>
#include <ctime>

struct smartlist_t;
struct zub_weak_rng_t;

// Fills `to` with n bytes from the library generator. A generator failure
// stops the process.
void crypto_rand(char *to, size_t n);
void crypto_rand_unmocked(char *to, size_t n);
// Fills `out` for long-term secrets; stops the process when OS entropy cannot
// be had.
void crypto_strongest_rand(uint8_t *out, size_t out_len);
// Seeds the library generator from the OS; 0 when it reports itself seeded.
[[nodiscard]] int crypto_seed_rng(void);
// 1 when a replaced library generator was reset to the default, else 0.
int crypto_force_rand_ssleay(void);

// Uniform in [0, max), max from 1 to 2^31.
int crypto_rand_int(unsigned int max);
// Uniform in [min, max); max at most INT_MAX.
int crypto_rand_int_range(unsigned int min, unsigned int max);
// Uniform in [0, max), max from 1 to 2^64 - 2.
uint64_t crypto_rand_uint64(uint64_t max);
uint64_t crypto_rand_uint64_range(uint64_t min, uint64_t max);
time_t crypto_rand_time_range(time_t min, time_t max);
// Uniform over the 2^32 multiples of 2^-32 in [0, 1).
double crypto_rand_double(void);

// prefix, then min_rand_len to max_rand_len (capped at 63) random base-32
// characters, then suffix. The caller owns the result (free with zub_free).
[[nodiscard]] char *crypto_random_hostname(int min_rand_len, int max_rand_len, const char *prefix,
                                           const char *suffix);
// Seeds a weak generator with 32 bits from crypto_rand.
void crypto_seed_weak_rng(zub_weak_rng_t *rng);

// A uniformly chosen element, or null for an empty list.
void *smartlist_choose(const smartlist_t *sl);
// Permutes the list in place, every order equally likely.
void smartlist_shuffle(smartlist_t *sl);
