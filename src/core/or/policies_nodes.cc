// The policy questions the node list asks, answered neutrally until the
// exit-policy evaluator and the reachable-address rules are built.

#include "app/config/or_options_st.h"
#include "core/or/policies.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "lib/log/util_bug.h"

namespace {

addr_policy_result_t neutral_node_policy(const zub_addr_t *addr, uint16_t port, const node_t *node)
{
  (void)addr;
  (void)port;
  return node_exit_policy_rejects_all(node) ? ADDR_POLICY_REJECTED
                                            : ADDR_POLICY_PROBABLY_ACCEPTED;
}

node_policy_fn_t node_policy_fn = neutral_node_policy;

}  // namespace

addr_policy_result_t compare_zub_addr_to_node_policy(const zub_addr_t *addr, uint16_t port,
                                                     const node_t *node)
{
  zub_require(node);
  return node_policy_fn(addr, port, node);
}

void policies_set_node_policy_fn(node_policy_fn_t fn)
{
  node_policy_fn = fn ? fn : neutral_node_policy;
}

void policies_set_node_exitpolicy_to_reject_all(node_t *node)
{
  node->rejects_all = 1;
}

int fascist_firewall_allows_node(const node_t *node, firewall_connection_t fw_connection,
                                 int pref_only)
{
  (void)fw_connection;
  (void)pref_only;
  zub_require(node);
  zub_require(node->ri || node->rs);
  return 1;
}

int fascist_firewall_allows_rs(const routerstatus_t *rs, firewall_connection_t fw_connection,
                               int pref_only)
{
  (void)fw_connection;
  (void)pref_only;
  return rs != nullptr;
}
