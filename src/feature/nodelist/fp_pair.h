#pragma once
// A map keyed by a pair of 20-byte digests (an authority identity and a
// signing key, say) to untyped, never-null values. Keys are copied into the
// map, hashed with SipHash-2-4 under the process-wide key and compared in
// constant time. The map never frees a value unless asked to by its free
// function.
//
// Iteration:
//   for (fp_pair_map_iter_t it = fp_pair_map_iter_init(m); !fp_pair_map_iter_done(it);) {
//     fp_pair_t k; void *v;
//     fp_pair_map_iter_get(it, &k, &v);
//     it = keep ? fp_pair_map_iter_next(m, it) : fp_pair_map_iter_next_rmv(m, it);
//   }
// Nothing else may change the map during an iteration.

#include <cstdint>

#include "lib/container/ht.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/malloc/malloc.h"

struct fp_pair_t {
  char first[DIGEST_LEN];
  char second[DIGEST_LEN];
};

struct fp_pair_map_entry_t;
uint32_t fp_pair_map_entry_hash(const fp_pair_map_entry_t *e);
bool fp_pair_map_entries_eq(const fp_pair_map_entry_t *a, const fp_pair_map_entry_t *b);

struct fp_pair_map_entry_t {
  HT_ENTRY(fp_pair_map_entry_t) node;
  void *val;
  fp_pair_t key;
};

struct fp_pair_map_impl : ht_head<fp_pair_map_entry_t, &fp_pair_map_entry_t::node,
                                  fp_pair_map_entry_hash, fp_pair_map_entries_eq> {};

struct fp_pair_map_t {
  fp_pair_map_impl head;
};

// The address of the slot holding the current entry; null at the end.
typedef fp_pair_map_entry_t **fp_pair_map_iter_t;

[[nodiscard]] fp_pair_map_t *fp_pair_map_new(void);
// Stores a non-null value; returns the previous one, or null for a new key.
void *fp_pair_map_set(fp_pair_map_t *map, const fp_pair_t *key, void *val);
void *fp_pair_map_set_by_digests(fp_pair_map_t *map, const char *first, const char *second,
                                 void *val);
// The value, or null when absent.
void *fp_pair_map_get(const fp_pair_map_t *map, const fp_pair_t *key);
void *fp_pair_map_get_by_digests(const fp_pair_map_t *map, const char *first,
                                 const char *second);
// Removes the entry and returns its value (not freed), or null when absent.
void *fp_pair_map_remove(fp_pair_map_t *map, const fp_pair_t *key);
int fp_pair_map_isempty(const fp_pair_map_t *map);
int fp_pair_map_size(const fp_pair_map_t *map);
// Fatal when the table's representation is inconsistent.
void fp_pair_map_assert_ok(const fp_pair_map_t *map);
// Releases the map and its entries, passing every value to free_val when
// given. Accepts null.
void fp_pair_map_free_(fp_pair_map_t *map, void (*free_val)(void *));
#define fp_pair_map_free(map, free_val)  \
  do {                                   \
    fp_pair_map_free_((map), (free_val)); \
    (map) = nullptr;                     \
  } while (0)

fp_pair_map_iter_t fp_pair_map_iter_init(fp_pair_map_t *map);
fp_pair_map_iter_t fp_pair_map_iter_next(fp_pair_map_t *map, fp_pair_map_iter_t iter);
// Removes and frees the current entry (not its value) and advances.
fp_pair_map_iter_t fp_pair_map_iter_next_rmv(fp_pair_map_t *map, fp_pair_map_iter_t iter);
// Either out pointer may be null.
void fp_pair_map_iter_get(fp_pair_map_iter_t iter, fp_pair_t *key_out, void **val_out);
int fp_pair_map_iter_done(fp_pair_map_iter_t iter);
