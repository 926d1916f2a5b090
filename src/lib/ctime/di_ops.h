#pragma once
// Data-independent operations: their running time depends only on the
// lengths involved, never on the bytes, so secrets can be compared safely.

#include <cstddef>
#include <cstdint>

#include "lib/malloc/malloc.h"

// 1 when the sz bytes at a and b are equal, else 0; sz 0 gives 1.
int zub_memeq(const void *a, const void *b, size_t sz);
// memcmp()-like: 0 when equal, else a[i] - b[i] (as unsigned bytes) at the
// first index i where they differ. Reads every byte.
int zub_memcmp(const void *a, const void *b, size_t len);
// 1 when all sz bytes are zero (or sz is 0), else 0.
int safe_mem_is_zero(const void *mem, size_t sz);

// A small map from 32-byte keys to non-null values whose lookup visits every
// entry. The map is a pointer to its first entry; null is the empty map.
struct di_digest256_map_t {
  di_digest256_map_t *next;
  uint8_t key[32];
  void *val;
};

typedef void (*dimap_free_fn)(void *);

// Adds key -> val as the new first entry; the key is copied. A key already
// present or a null val is a programming error.
void dimap_add_entry(di_digest256_map_t **map, const uint8_t key[32], void *val);
// The value stored under key, or dflt.
void *dimap_search(const di_digest256_map_t *map, const uint8_t key[32], void *dflt);
// Frees every entry, first passing its value to free_fn when one is given.
void dimap_free_(di_digest256_map_t *map, dimap_free_fn free_fn);
#define dimap_free(map, free_fn) \
  do {                           \
    dimap_free_((map), (free_fn)); \
    (map) = nullptr;             \
  } while (0)

// Weighted choice that walks all n entries: returns the first index whose
// running sum exceeds rand_val. Requires total == sum of entries and
// rand_val < total; anything else is a programming error.
int select_array_member_cumulative_timei(const uint64_t *entries, int n_entries, uint64_t total,
                                         uint64_t rand_val);
