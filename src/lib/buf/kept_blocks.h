#pragma once
// Released heap blocks of one size that a thread keeps for its next
// allocation of that size, the most recently released (likely still in the
// processor cache) first, linked through their first word. A kept block
// belongs to nobody, so no memory count includes it. Builds that hand every
// block back (zub_reuse_released_blocks false) keep none.

#include <cstdint>
#include <cstring>

#include "lib/malloc/malloc.h"

struct kept_blocks_t {
  void *top;
  unsigned count;
};

// A thread's keeping state, one per group of stacks; zero until its first
// release.
enum : uint8_t { KEPT_UNSET = 0, KEPT_ON = 1, KEPT_OFF = 2 };

// Called once per thread and group at the first release: arranges for the
// group's `n` stacks to be emptied when the thread ends (after which
// `*state` is KEPT_OFF and releases go to the allocator), then sets
// `*state`.
void kept_blocks_own(kept_blocks_t *stacks, unsigned n, uint8_t *state);

// A kept block, or null.
inline void *kept_blocks_take(kept_blocks_t &k)
{
  void *b = k.top;
  if (b) {
    memcpy(&k.top, b, sizeof(void *));
    --k.count;
  }
  return b;
}

// Keeps `block` on `k`, one of the group's stacks, when the thread keeps
// blocks and `k` holds fewer than `limit`; false when the caller must free it.
inline bool kept_blocks_put(kept_blocks_t &k, void *block, unsigned limit, uint8_t &state,
                            kept_blocks_t *group, unsigned n)
{
  if (__builtin_expect(state != KEPT_ON, 0)) {
    if (!zub_reuse_released_blocks || state == KEPT_OFF)
      return false;
    kept_blocks_own(group, n, &state);
  }
  if (k.count >= limit)
    return false;
  memcpy(block, &k.top, sizeof(void *));
  k.top = block;
  ++k.count;
  return true;
}
