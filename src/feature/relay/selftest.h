#pragma once
// The relay's self-tests: whether its OR and directory ports are reachable
// from the outside, the bandwidth test over the testing circuits, and the
// ports and directory service it advertises.

#include <sys/socket.h>

#include <cstdint>
#include <ctime>

struct or_options_t;

// Launches the reachability tests of the OR port (a testing circuit to
// ourselves) and of the directory port (an anonymous fetch of our own
// descriptor), those asked and still needed. Nothing without our own
// descriptor.
void router_do_reachability_checks(int test_or, int test_dir);
// 1 when the OR port counts as reachable: AssumeReachable, the network is
// disabled, or someone outside reached it.
int check_whether_orport_reachable(const or_options_t *options);
// The same for the directory port; a relay without one counts as reachable.
int check_whether_dirport_reachable(const or_options_t *options);
// Forgets both successes (our address changed).
void router_reset_reachability(void);
// Someone outside reached the OR port, or our descriptor came back through
// the directory port; each is said once.
void router_orport_found_reachable(void);
void router_dirport_found_reachable(void);

// The bandwidth self-test: about ten seconds of traffic at BandwidthRate
// (at most 1000 cells) in DROP cells, split evenly over the open testing
// circuits, which become dirty.
void router_perform_bandwidth_test(int num_circs, time_t now);

// The ORPort we advertise in `family`: the first configured for
// advertising, or for "auto" the port its listener bound (0 before one is
// open). router_get_advertised_or_port is the IPv4 one.
int router_get_advertised_or_port_by_af(const or_options_t *options, sa_family_t family);
int router_get_advertised_or_port(const or_options_t *options);
// The same for the IPv4 DirPort; none configured gives `dirport`.
int router_get_advertised_dir_port(const or_options_t *options, int dirport);
// Whether to advertise a DirPort (`dir_port` non-zero) or, with `dir_port`
// 0, directory requests tunnelled over our ORPort: not when the network is
// disabled, the port is not advertised, or accounting or the bandwidth
// leave too little for it. A changed answer is logged once.
int decide_to_advertise_dir_impl(const or_options_t *options, uint16_t dir_port,
                                 int supports_tunnelled_dir_requests);
