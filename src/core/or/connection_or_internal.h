#pragma once
// OR connection bookkeeping, as tests reach it.

// Set once this process has completed a circuit: from then on the states
// connections die in are no longer counted.
extern bool disable_broken_connection_counts;
