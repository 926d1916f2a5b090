// Linked into the test, fuzz and benchmark programs that use the daemon's
// libraries: the start-up wiring runs before main, as the daemon runs it
// first thing, so every hook a library calls is filled; hibernation starts
// awake.
#include "app/main/wiring.h"
#include "feature/hibernate/hibernate_internal.h"

namespace {

// Awake, as the daemon is after its first hibernation check.
[[maybe_unused]] const bool wired =
    (wire_hooks(), hibernate_set_state_for_test(HIBERNATE_STATE_LIVE), true);

}  // namespace
