/*
 * Holds the one process-wide hook table and resets it to empty.
 */
#include "feature/hs/hs_legacy.h"

namespace {

hs_legacy_hooks_t hooks;

}  // namespace

hs_legacy_hooks_t *hs_legacy_hooks(void)
{
  return &hooks;
}

void hs_legacy_hooks_reset(void)
{
  hooks = hs_legacy_hooks_t{};
}
