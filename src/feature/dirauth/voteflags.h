#pragma once
// The authority's view of one relay as it would vote it, as the network
// view asks for it. Until the authority's flag rules are built, an entry
// carries the descriptor's own facts and the flags the node already holds,
// and running state is left as it is.

#include <ctime>

struct node_t;
struct routerinfo_t;
struct routerstatus_t;

// Fills `rs` (cleared first) from `ri` and its `node`: nickname, identity,
// descriptor digest, publication time, addresses and ports, and the node's
// flags; the bad-exit flag only with `listbadexits`.
void set_routerstatus_from_routerinfo(routerstatus_t *rs, node_t *node, const routerinfo_t *ri,
                                      time_t now, int listbadexits);
// Refreshes whether the authority counts the relay as running.
void dirserv_set_router_is_running(routerinfo_t *router, time_t now);

// Recomputes the bridge authority's flag thresholds from the bridges it
// knows.
void dirserv_compute_bridge_flag_thresholds(void);
// The thresholds as the text of a "flag-thresholds" line, without the
// keyword; the caller owns the new text.
char *dirserv_get_flag_thresholds_line(void);
