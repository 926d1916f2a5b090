#pragma once
// The steps of path selection, for circuitbuild_path.cc and its tests.

#include "feature/nodelist/node_select.h"

struct cpath_build_state_t;
struct crypt_path_t;
struct node_t;
struct or_options_t;
struct origin_circuit_t;
struct routerset_t;
struct smartlist_t;

// The relays fit to be a hop (running, valid, with a descriptor and an
// ntor key) among `nodes`.
int count_acceptable_nodes(const smartlist_t *nodes);
// The exit for a circuit of circ's purpose, or null.
const node_t *choose_good_exit_server(origin_circuit_t *circ, router_crn_flags_t flags,
                                      int is_internal);
// A middle hop for position cur_len+1 of a path whose first cur_len hops
// are in the ring at `head`, or null.
const node_t *choose_good_middle_server(uint8_t purpose, cpath_build_state_t *state,
                                        crypt_path_t *head, int cur_len);
// A running node of `pick_from`, neither in `exclude_set` nor in
// `exclude_list` (node_t, or null): uniformly among up to 20, else by
// bandwidth. `position_hint` is the hop number for the log lines.
const node_t *pick_restricted_middle_node(router_crn_flags_t flags, const routerset_t *pick_from,
                                          const routerset_t *exclude_set,
                                          const smartlist_t *exclude_list, int position_hint);
// The pinned node of the second (cur_len 1) or third (2) hop.
const node_t *pick_vanguard_middle_node(const or_options_t *options, router_crn_flags_t flags,
                                        int cur_len, const smartlist_t *excluded);
// 1 when the node's exit policy may accept one of the ports (uint16_t *).
int node_handles_some_port(const node_t *node, const smartlist_t *needed_ports);
// Fills the ring up to the desired length once the exit is chosen. 0, or
// -1 when a hop could not be found or the path cannot be used.
int onion_populate_cpath(origin_circuit_t *circ);
