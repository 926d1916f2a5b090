#pragma once
// The relay's self-tests: whether its OR and directory ports are reachable.

// Launches the reachability tests of the OR port and of the directory port,
// as asked. Nothing is launched until circuits can be built.
void router_do_reachability_checks(int test_or, int test_dir);
