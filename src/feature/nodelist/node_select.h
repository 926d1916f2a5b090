#pragma once
// Choosing relays at random in proportion to their bandwidth, scaled by the
// position weights the consensus publishes.

#include <cstdint>

struct node_t;
struct routerset_t;
struct smartlist_t;

// Which consensus weights scale a node's bandwidth.
enum bandwidth_weight_rule_t : int {
  NO_WEIGHTING = 0,
  WEIGHT_FOR_EXIT = 1,
  WEIGHT_FOR_MID = 2,
  WEIGHT_FOR_GUARD = 3,
  WEIGHT_FOR_DIR = 4,
};

// Flags of router_choose_random_node.
enum router_crn_flags_t : unsigned {
  CRN_NEED_UPTIME = 1u << 0,
  CRN_NEED_CAPACITY = 1u << 1,
  CRN_NEED_GUARD = 1u << 2,
  // 8 and 16 are unused.
  CRN_WEIGHT_AS_EXIT = 1u << 5,
  CRN_NEED_DESC = 1u << 6,
  CRN_PREF_ADDR = 1u << 7,
  CRN_DIRECT_CONN = 1u << 8,
  CRN_RENDEZVOUS_V3 = 1u << 9,
};
constexpr router_crn_flags_t operator|(router_crn_flags_t a, router_crn_flags_t b)
{
  return static_cast<router_crn_flags_t>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr router_crn_flags_t operator&(router_crn_flags_t a, router_crn_flags_t b)
{
  return static_cast<router_crn_flags_t>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}
constexpr router_crn_flags_t operator~(router_crn_flags_t a)
{
  return static_cast<router_crn_flags_t>(~static_cast<unsigned>(a));
}

// The rule's text for log lines; "unknown rule" outside the table.
const char *bandwidth_weight_rule_to_string(bandwidth_weight_rule_t rule);

// One weighted bandwidth per node of `sl` (node_t), in list order, into a new
// array the caller frees with zub_free; their sum into *total_bandwidth_out
// when given. 0, or -1 for an empty list (*bandwidths_out is then null).
[[nodiscard]] int compute_weighted_bandwidths(const smartlist_t *sl, bandwidth_weight_rule_t rule,
                                              double **bandwidths_out,
                                              double *total_bandwidth_out);
// A node of `sl` drawn with probability proportional to its weighted
// bandwidth (uniformly when all are zero); null for an empty list.
const node_t *node_sl_choose_by_bandwidth(const smartlist_t *sl, bandwidth_weight_rule_t rule);
// The share in [0, 1] of the list's weighted bandwidth held by nodes with
// their preferred kind of descriptor; 0 for an empty list.
double frac_nodes_with_descriptors(const smartlist_t *sl, bandwidth_weight_rule_t rule,
                                   int for_direct_conn);
// A running, valid, usable node of the node list drawn by weight for the
// position the flags say, never one of `excludedsmartlist` (node_t, or null),
// of `excludedset` (or null), ourselves or our family. Null, with a warning,
// when none is left even after relaxing the uptime, capacity, guard and
// address-preference needs.
const node_t *router_choose_random_node(smartlist_t *excludedsmartlist, routerset_t *excludedset,
                                        router_crn_flags_t flags);

// Scales non-negative weights to integers summing to about a quarter of
// the signed 64-bit range, rounding to nearest; their sum into *total_out
// when given. All zero stays all zero.
void scale_array_elements_to_u64(uint64_t *entries_out, const double *entries_in, int n_entries,
                                 uint64_t *total_out);
// An index drawn with probability proportional to its entry, uniformly when
// all are zero; -1 when n_entries is 0. The time taken does not depend on
// the index drawn.
int choose_array_element_by_weight(const uint64_t *entries, int n_entries);
