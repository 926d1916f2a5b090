#pragma once
// A consensus of generated relays installed as the node list, for the
// benchmarks of node choice: varied flags, bandwidths, addresses in many
// /16s, the usual position weights, and optionally a descriptor per relay
// with an ntor key and an exit policy (every fourth relay an exit).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/malloc/malloc.h"

namespace zub_bench {

// Builds the network once per process; later calls do nothing.
inline void install_network(int n_relays, bool with_descriptors)
{
  static bool done = false;
  if (done)
    return;
  done = true;
  get_options_mutable()->UseMicrodescriptors = 0;
  auto *ns = zub_new_zero<networkstatus_t>();
  ns->type = NS_TYPE_CONSENSUS;
  ns->flavor = FLAV_NS;
  const time_t now = time(nullptr);
  ns->valid_after = now - 600;
  ns->fresh_until = now + 3000;
  ns->valid_until = now + 10800;
  ns->net_params = smartlist_new();
  ns->weight_params = smartlist_new();
  for (const char *w : {"Wbd=2500", "Wbe=3500", "Wbg=4200", "Wbm=9800", "Wdb=8000", "Web=9000",
                        "Wed=4000", "Wee=9700", "Weg=2000", "Wem=7000", "Wgb=8500", "Wgd=3000",
                        "Wgg=5800", "Wgm=6000", "Wmb=9500", "Wmd=3300", "Wme=1500", "Wmg=4300",
                        "Wmm=9900"})
    smartlist_add(ns->weight_params, zub_strdup(w));
  ns->routerstatus_list = smartlist_new();
  for (int i = 0; i < n_relays; ++i) {
    auto *rs = zub_new_zero<routerstatus_t>();
    if (crypto_digest(rs->identity_digest, reinterpret_cast<const char *>(&i), sizeof(i)) < 0)
      abort();
    snprintf(rs->nickname, sizeof(rs->nickname), "relay%d", i);
    rs->addr = 0x0a000000u + uint32_t(i) * 7919u;
    rs->or_port = 9001;
    rs->is_flagged_running = rs->is_valid = 1;
    rs->is_fast = i % 10 != 0;
    rs->is_stable = i % 5 != 0;
    rs->is_possible_guard = i % 3 == 0;
    rs->is_exit = i % 4 == 0;
    rs->is_v2_dir = i % 2 == 0;
    rs->has_bandwidth = 1;
    rs->bandwidth_kb = 50 + (uint32_t(i) * 104729u) % 40000;
    rs->pv.protocols_known = 1;
    rs->pv.supports_extend2_cells = 1;
    smartlist_add(ns->routerstatus_list, rs);
  }
  smartlist_sort(ns->routerstatus_list, [](const void **a, const void **b) {
    return memcmp(static_cast<const routerstatus_t *>(*a)->identity_digest,
                  static_cast<const routerstatus_t *>(*b)->identity_digest, DIGEST_LEN);
  });
  current_ns_consensus = ns;
  nodelist_set_consensus(ns);
  if (!with_descriptors)
    return;
  SMARTLIST_FOREACH_BEGIN (ns->routerstatus_list, const routerstatus_t *, rs) {
    auto *ri = zub_new_zero<routerinfo_t>();
    memcpy(ri->cache_info.identity_digest, rs->identity_digest, DIGEST_LEN);
    ri->nickname = zub_strdup(rs->nickname);
    ri->addr = rs->addr;
    ri->or_port = rs->or_port;
    ri->bandwidthrate = ri->bandwidthburst = ri->bandwidthcapacity = rs->bandwidth_kb * 1000;
    ri->purpose = ROUTER_PURPOSE_GENERAL;
    ri->onion_curve25519_pkey = zub_new_zero<curve25519_public_key_t>();
    memcpy(ri->onion_curve25519_pkey->public_key, rs->identity_digest, DIGEST_LEN);
    ri->exit_policy = smartlist_new();
    int malformed = 0;
    smartlist_add(ri->exit_policy, router_parse_addr_policy_item_from_string(
                                       rs->is_exit ? "accept *:*" : "reject *:*", -1, &malformed));
    ri->policy_is_reject_star = !rs->is_exit;
    nodelist_set_routerinfo(ri, nullptr);
  } SMARTLIST_FOREACH_END(rs);
}

// The relays of the installed network with a descriptor whose policy
// accepts anything, in node-list order.
inline std::vector<const node_t *> exit_nodes()
{
  std::vector<const node_t *> exits;
  SMARTLIST_FOREACH(const_cast<smartlist_t *>(nodelist_get_list()), const node_t *, n,
                    if (n->ri && !n->ri->policy_is_reject_star) exits.push_back(n));
  return exits;
}

}  // namespace zub_bench
