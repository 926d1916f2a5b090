#include "lib/buf/kept_blocks.h"

#include "lib/log/util_bug.h"

namespace {

// The modules a thread keeps blocks for; a few each own one entry.
constexpr unsigned MAX_KEEPERS = 4;

struct kept_owner_t {
  struct {
    void (*release_all)();
    uint8_t *state;
  } keepers[MAX_KEEPERS];
  unsigned n = 0;

  ~kept_owner_t()
  {
    for (unsigned i = 0; i < n; ++i) {
      keepers[i].release_all();
      *keepers[i].state = KEPT_OFF;
    }
  }
};

} // namespace

void kept_blocks_own(void (*release_all)(), uint8_t *state)
{
  thread_local kept_owner_t owner;
  zub_require(owner.n < MAX_KEEPERS);
  owner.keepers[owner.n++] = {release_all, state};
  *state = KEPT_ON;
}
