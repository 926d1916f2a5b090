#include "lib/ctime/di_ops.h"

#include <cstring>

#include "lib/err/raw_assert.h"

int zub_memeq(const void *a, const void *b, size_t sz)
{
  const uint8_t *ba = static_cast<const uint8_t *>(a);
  const uint8_t *bb = static_cast<const uint8_t *>(b);
  uint32_t any_diff = 0;
  for (size_t i = 0; i < sz; ++i)
    any_diff |= uint32_t(ba[i] ^ bb[i]);
  // any_diff is 0..255: subtracting one borrows into bit 8 exactly when it is 0.
  return int(((any_diff - 1) >> 8) & 1);
}

int zub_memcmp(const void *a, const void *b, size_t len)
{
  const uint8_t *ba = static_cast<const uint8_t *>(a);
  const uint8_t *bb = static_cast<const uint8_t *>(b);
  int result = 0;
  // Walking backwards, each differing byte replaces the result; equal bytes
  // keep it, so the lowest differing index wins.
  for (size_t i = len; i-- > 0;) {
    const int d = int(ba[i]) - int(bb[i]);
    // ((x ^ y) - 1) >> 8 is all ones when x == y (0 - 1 = -1), else 0.
    const int keep = (int(ba[i] ^ bb[i]) - 1) >> 8;
    result = (result & keep) + d;
  }
  return result;
}

int safe_mem_is_zero(const void *mem, size_t sz)
{
  const uint8_t *p = static_cast<const uint8_t *>(mem);
  uint32_t total = 0;
  for (size_t i = 0; i < sz; ++i)
    total |= p[i];
  return int(((total - 1) >> 8) & 1);
}

void dimap_add_entry(di_digest256_map_t **map, const uint8_t key[32], void *val)
{
  zub_raw_require(val);
  void *old_val = dimap_search(*map, key, nullptr);
  zub_raw_require(! old_val);
  di_digest256_map_t *e = zub_new_zero<di_digest256_map_t>();
  memcpy(e->key, key, 32);
  e->val = val;
  e->next = *map;
  *map = e;
}

void *dimap_search(const di_digest256_map_t *map, const uint8_t key[32], void *dflt)
{
  uintptr_t result = reinterpret_cast<uintptr_t>(dflt);
  for (const di_digest256_map_t *e = map; e; e = e->next) {
    uint32_t diff = 0;
    for (int i = 0; i < 32; ++i)
      diff |= uint32_t(e->key[i] ^ key[i]);
    // All ones when the keys are equal, all zeros otherwise.
    const uintptr_t mask = uintptr_t(0) - uintptr_t(((diff - 1) >> 8) & 1);
    result = (result & ~mask) | (reinterpret_cast<uintptr_t>(e->val) & mask);
  }
  return reinterpret_cast<void *>(result);
}

void dimap_free_(di_digest256_map_t *map, dimap_free_fn free_fn)
{
  while (map) {
    di_digest256_map_t *next = map->next;
    if (free_fn)
      free_fn(map->val);
    zub_free_(map);
    map = next;
  }
}

int select_array_member_cumulative_timei(const uint64_t *entries, int n_entries, uint64_t total,
                                         uint64_t rand_val)
{
  int i_chosen = -1, n_chosen = 0;
  uint64_t total_so_far = 0;
  for (int i = 0; i < n_entries; ++i) {
    total_so_far += entries[i];
    // Branch-free: once an index is chosen, rand_val becomes too large for
    // any later entry to qualify.
    const uint64_t hit = uint64_t(rand_val < total_so_far);
    const uint64_t mask = uint64_t(0) - hit;
    i_chosen = int((uint64_t(unsigned(i)) & mask) | (uint64_t(unsigned(i_chosen)) & ~mask));
    n_chosen += int(hit);
    rand_val = (uint64_t(INT64_MAX) & mask) | (rand_val & ~mask);
  }
  zub_raw_require(total_so_far == total);
  zub_raw_require(n_chosen == 1);
  zub_raw_require(i_chosen >= 0);
  zub_raw_require(i_chosen < n_entries);
  return i_chosen;
}
