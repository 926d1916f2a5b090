#pragma once
// Released heap blocks of one size that a thread keeps for its next
// allocation of that size, the most recently released (likely still in the
// processor cache) first. The blocks' addresses sit in an array in the
// thread's own record, so taking one reads nothing of the block itself. A
// kept block belongs to nobody, so no memory count includes it. Builds that
// hand every block back (zub_reuse_released_blocks false) keep none.

#include <cstdint>

#include "lib/malloc/malloc.h"

template <unsigned N>
struct kept_blocks_t {
  unsigned count;
  void *block[N];
};

// A thread's keeping state, one per module; zero until its first release.
enum : uint8_t { KEPT_UNSET = 0, KEPT_ON = 1, KEPT_OFF = 2 };

// Called once per thread and module at the first release: arranges for
// `release_all` (which frees the module's kept blocks) to run when the
// thread ends, after which `*state` is KEPT_OFF and releases go to the
// allocator; then sets `*state` to KEPT_ON.
void kept_blocks_own(void (*release_all)(), uint8_t *state);

// A kept block, or null. The next one is asked for toward the cache, for the
// run of new blocks a large write takes.
template <unsigned N>
inline void *kept_blocks_take(kept_blocks_t<N> &k)
{
  if (!k.count)
    return nullptr;
  void *b = k.block[--k.count];
  if (k.count)
    __builtin_prefetch(k.block[k.count - 1], 1, 3);
  return b;
}

// Keeps `block` when the thread keeps blocks and `k` holds fewer than
// `limit` (at most N); false when the caller must free it.
template <unsigned N>
inline bool kept_blocks_put(kept_blocks_t<N> &k, void *block, unsigned limit, uint8_t &state,
                            void (*release_all)())
{
  if (__builtin_expect(state != KEPT_ON, 0)) {
    if (!zub_reuse_released_blocks || state == KEPT_OFF)
      return false;
    kept_blocks_own(release_all, &state);
  }
  if (k.count >= limit)
    return false;
  k.block[k.count++] = block;
  return true;
}

// Frees every kept block of `k`.
template <unsigned N>
inline void kept_blocks_release(kept_blocks_t<N> &k)
{
  while (void *b = kept_blocks_take(k))
    zub_free_(b);
}
