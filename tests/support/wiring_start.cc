// Linked into the test, fuzz and benchmark programs that use the daemon's
// libraries: the start-up wiring runs before main, as the daemon runs it
// first thing, so every hook a library calls is filled.
#include "app/main/wiring.h"

namespace {

[[maybe_unused]] const bool wired = (wire_hooks(), true);

}  // namespace
