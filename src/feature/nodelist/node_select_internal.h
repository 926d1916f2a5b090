#pragma once
// Pieces of the weighted draw that tests look at.

#include "feature/nodelist/node_select.h"

// A rule's weights, each divided by the weight scale.
struct node_weights_t {
  double wg;  // guard-flagged
  double wm;  // neither guard nor exit
  double we;  // exit-flagged
  double wd;  // both
  // extra factors for directory caches of each kind
  double wgb, wmb, web, wdb;
};
// The latest consensus's weights for `rule`; all 1 (plain bandwidth) when
// it lacks any of them. `rule` must be one of the table.
void node_weights_for_rule(bandwidth_weight_rule_t rule, node_weights_t *out);

// Set once the process has warned about consensus entries without bandwidth.
extern bool warned_missing_bandwidth;

// The draw behind node_sl_choose_by_bandwidth.
const node_t *smartlist_choose_node_by_bandwidth_weights(const smartlist_t *sl,
                                                         bandwidth_weight_rule_t rule);
