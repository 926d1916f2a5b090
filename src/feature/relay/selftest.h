#pragma once
// The relay's self-tests: whether its OR and directory ports are reachable.

// Launches the reachability tests of the OR port and of the directory port,
// as asked. Nothing is launched until circuits can be built.
void router_do_reachability_checks(int test_or, int test_dir);

struct or_options_t;
// 1 when the OR port counts as reachable: AssumeReachable, the network is
// disabled, or someone outside reached it.
int check_whether_orport_reachable(const or_options_t *options);
// Someone outside reached the OR port; said once.
void router_orport_found_reachable(void);

#include <ctime>

// The bandwidth self-test: about ten seconds of traffic at BandwidthRate
// (at most 1000 cells) in DROP cells, split evenly over the open testing
// circuits, which become dirty.
void router_perform_bandwidth_test(int num_circs, time_t now);
