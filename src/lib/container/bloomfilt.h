#pragma once
// A fixed-size Bloom filter: "possibly present" or "certainly absent" for
// arbitrary items, through a caller-chosen keyed hash. Each item sets four
// bits taken from two hash calls under two independent SipHash keys. There
// are no false negatives; the false-positive rate is not tracked. The filter
// neither grows nor forgets.

#include <cstdint>

#include "ext/csiphash/siphash.h"
#include "lib/container/bitarray.h"

// The caller's keyed hash of one item.
typedef uint64_t (*bloomfilt_hash_fn)(const struct sipkey *key, const void *item);

// Bytes of the random key given to bloomfilt_new: two SipHash keys.
#define BLOOMFILT_KEY_LEN (2 * sizeof(struct sipkey))

struct bloomfilt_t {
  struct sipkey key[2];
  bloomfilt_hash_fn hashfn;
  uint32_t mask;  // number of bits - 1; the number of bits is a power of two
  bitarray_t *ba;
};

// A new empty filter with 16 to 32 bits per expected element. max_elements
// must lie in 0 .. 2^26-1 (0 sizes as 1). The caller owns the filter.
[[nodiscard]] bloomfilt_t *bloomfilt_new(int max_elements, bloomfilt_hash_fn hashfn,
                                         const uint8_t random_key[BLOOMFILT_KEY_LEN]);
void bloomfilt_add(bloomfilt_t *set, const void *item);
// 1 when all four of the item's bits are set, else 0.
int bloomfilt_probably_contains(const bloomfilt_t *set, const void *item);
// Accepts null.
void bloomfilt_free_(bloomfilt_t *set);
#define bloomfilt_free(set) FREE_AND_NULL(bloomfilt_free_, (set))
