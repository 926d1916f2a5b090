// The policy questions the network view asks of a node: its exit policy
// for an address and port, from its descriptor when known and from its
// microdescriptor's summaries otherwise.

#include "app/config/or_options_st.h"
#include "core/or/policies.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/log/util_bug.h"

addr_policy_result_t compare_zub_addr_to_node_policy(const zub_addr_t *addr, uint16_t port,
                                                     const node_t *node)
{
  zub_require(node);
  if (node->rejects_all)
    return ADDR_POLICY_REJECTED;
  if (addr && zub_addr_family(addr) == AF_INET6) {
    const short_policy_t *p = nullptr;
    if (node->ri)
      p = node->ri->ipv6_exit_policy;
    else if (node->md)
      p = node->md->ipv6_exit_policy;
    return p ? compare_zub_addr_to_short_policy(addr, port, p) : ADDR_POLICY_REJECTED;
  }
  if (node->ri)
    return compare_zub_addr_to_addr_policy(addr, port, node->ri->exit_policy);
  if (node->md) {
    if (!node->md->exit_policy)
      return ADDR_POLICY_REJECTED;
    return compare_zub_addr_to_short_policy(addr, port, node->md->exit_policy);
  }
  return ADDR_POLICY_PROBABLY_REJECTED;
}

void policies_set_node_exitpolicy_to_reject_all(node_t *node)
{
  node->rejects_all = 1;
}
