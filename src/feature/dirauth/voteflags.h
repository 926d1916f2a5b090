#pragma once
// The flags an authority votes for each relay: Running from its own
// reachability tests, Stable, Fast and Guard against thresholds computed
// over every active relay from the stability history and the credible
// bandwidths, and the rest from the descriptor and the node. Vote building
// calls, in this order: dirserv_set_router_is_running for every descriptor,
// dirserv_compute_performance_thresholds, then set_routerstatus_from_routerinfo
// for each entry, and dirserv_get_flag_thresholds_line for the vote's
// "flag-thresholds" line. Main thread only.

#include <ctime>

#include "lib/container/map.h"

struct node_t;
struct routerinfo_t;
struct routerstatus_t;

// Fills `rs` (cleared first) from `ri` and its `node` as the authority
// votes it; the node's running flag must have been decided and the
// thresholds computed. The node's stable, fast and HSDir flags follow the
// entry's. The bad-exit flag only with `listbadexits`.
void set_routerstatus_from_routerinfo(routerstatus_t *rs, node_t *node, const routerinfo_t *ri,
                                      time_t now, int listbadexits);
// Decides whether the authority counts the relay of `router` as running and
// stores it in its node; once the process has run long enough to judge, a
// relay found down is booked unreachable in the stability history.
void dirserv_set_router_is_running(routerinfo_t *router, time_t now);
// Whether the process has run TestingAuthDirTimeToLearnReachability since
// it started, so that a relay not reached is believed down; until then the
// vote says nothing about Running.
int running_long_enough_to_decide_unreachable(void);

// Recomputes the Stable, Fast and Guard thresholds over the active relays
// of the node list, leaving out those in `omit_as_sybil` (identity keys;
// may be null), and sets every node's exit flag.
void dirserv_compute_performance_thresholds(digestmap_t *omit_as_sybil);
// The same over the bridges the bridge authority knows.
void dirserv_compute_bridge_flag_thresholds(void);
// The thresholds as the text of a "flag-thresholds" line, without the
// keyword; the caller owns the new text.
char *dirserv_get_flag_thresholds_line(void);
