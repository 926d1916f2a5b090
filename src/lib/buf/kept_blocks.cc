#include "lib/buf/kept_blocks.h"

#include "lib/log/util_bug.h"

namespace {

// The groups a thread keeps blocks in; a few modules each own one.
constexpr unsigned MAX_GROUPS = 4;

struct kept_owner_t {
  struct {
    kept_blocks_t *stacks;
    unsigned n;
    uint8_t *state;
  } groups[MAX_GROUPS];
  unsigned n_groups = 0;

  ~kept_owner_t()
  {
    for (unsigned g = 0; g < n_groups; ++g) {
      for (unsigned i = 0; i < groups[g].n; ++i) {
        kept_blocks_t &k = groups[g].stacks[i];
        while (void *b = kept_blocks_take(k))
          zub_free_(b);
      }
      *groups[g].state = KEPT_OFF;
    }
  }
};

} // namespace

void kept_blocks_own(kept_blocks_t *stacks, unsigned n, uint8_t *state)
{
  thread_local kept_owner_t owner;
  zub_require(owner.n_groups < MAX_GROUPS);
  owner.groups[owner.n_groups++] = {stacks, n, state};
  *state = KEPT_ON;
}
