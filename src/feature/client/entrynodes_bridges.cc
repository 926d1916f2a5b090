// Guards in the "bridges" context: each stands for a configured bridge,
// known by its configured address and port and, once learned, by its
// identity.

#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/policies.h"
#include "feature/client/bridges.h"
#include "feature/client/entrynodes.h"
#include "feature/client/entrynodes_internal.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/string/util_string.h"

namespace {

const char *const kBridgesContext = "bridges";

bool guard_identity_known(const entry_guard_t *guard)
{
  return !zub_mem_is_zero(guard->identity, DIGEST_LEN);
}

}  // namespace

entry_guard_t *get_sampled_guard_with_bridge_addr(guard_selection_t *gs,
                                                  const zub_addr_port_t *addrport)
{
  zub_require(gs && addrport);
  SMARTLIST_FOREACH(gs->sampled_entry_guards, entry_guard_t *, guard,
                    if (guard->bridge_addr && zub_addr_port_eq(guard->bridge_addr, addrport))
                        return guard);
  return nullptr;
}

entry_guard_t *get_sampled_guard_for_bridge(guard_selection_t *gs, const bridge_info_t *bridge)
{
  entry_guard_t *guard = get_sampled_guard_with_bridge_addr(gs, bridge_get_addr_port(bridge));
  const uint8_t *id = bridge_get_rsa_id_digest(bridge);
  if (guard && id && memcmp(id, guard->identity, DIGEST_LEN))
    return nullptr;
  return guard;
}

bridge_info_t *get_bridge_info_for_guard(const entry_guard_t *guard)
{
  if (zub_bug_if(!guard->bridge_addr))
    return nullptr;
  const char *id = guard_identity_known(guard) ? guard->identity : nullptr;
  return get_configured_bridge_by_exact_addr_port_digest(&guard->bridge_addr->addr,
                                                         guard->bridge_addr->port, id);
}

int bridge_passes_guard_filter(const or_options_t *options, const bridge_info_t *bridge)
{
  const zub_addr_port_t *ap = bridge_get_addr_port(bridge);
  return !routerset_contains_bridge(options->ExcludeNodes, bridge) &&
         fascist_firewall_allows_address_addr(&ap->addr, ap->port, FIREWALL_OR_CONNECTION, 0, 0);
}

smartlist_t *get_eligible_bridges(guard_selection_t *gs)
{
  smartlist_t *eligible = smartlist_new();
  SMARTLIST_FOREACH(const_cast<smartlist_t *>(bridge_list_get()), bridge_info_t *, bridge,
                    if (!get_sampled_guard_for_bridge(gs, bridge))
                        smartlist_add(eligible, bridge));
  return eligible;
}

entry_guard_t *entry_guard_add_bridge_to_sample(guard_selection_t *gs,
                                                const bridge_info_t *bridge)
{
  if (zub_bug_if(get_sampled_guard_for_bridge(gs, bridge) != nullptr))
    return nullptr;
  return entry_guard_add_to_sample_impl(gs, bridge_get_rsa_id_digest(bridge), nullptr,
                                        bridge_get_addr_port(bridge));
}

void entry_guard_learned_bridge_identity(const zub_addr_port_t *addrport,
                                         const uint8_t *rsa_id_digest)
{
  zub_require(addrport && rsa_id_digest);
  guard_selection_t *gs = get_guard_selection_by_name(kBridgesContext, GS_TYPE_BRIDGE, 0);
  if (!gs)
    return;
  entry_guard_t *guard = get_sampled_guard_with_bridge_addr(gs, addrport);
  if (!guard)
    return;
  if (!guard_identity_known(guard)) {
    memcpy(guard->identity, rsa_id_digest, DIGEST_LEN);
  } else if (!memcmp(guard->identity, rsa_id_digest, DIGEST_LEN)) {
    if (guard->is_persistent)
      return;
    // Knowing the identity should have made it persistent already.
    zub_unreachable();
  } else {
    char new_hex[HEX_DIGEST_LEN + 1], old_hex[HEX_DIGEST_LEN + 1];
    base16_encode(new_hex, sizeof(new_hex), rsa_id_digest, DIGEST_LEN);
    base16_encode(old_hex, sizeof(old_hex), guard->identity, DIGEST_LEN);
    log_warn(LD_BUG,
             "We 'learned' an identity %s for a bridge at %s:%d, but we already knew a "
             "different one (%s). Ignoring the new info as possibly bogus.",
             new_hex, fmt_and_decorate_addr(&addrport->addr), addrport->port, old_hex);
    return;
  }
  guard->is_persistent = 1;
  entry_guards_changed_for_guard_selection(gs);
}

const uint8_t *entry_guard_get_bridge_identity(const zub_addr_port_t *addrport)
{
  guard_selection_t *gs = get_guard_selection_by_name(kBridgesContext, GS_TYPE_BRIDGE, 0);
  if (!gs)
    return nullptr;
  const entry_guard_t *guard = get_sampled_guard_with_bridge_addr(gs, addrport);
  if (!guard || !guard_identity_known(guard))
    return nullptr;
  return reinterpret_cast<const uint8_t *>(guard->identity);
}

int num_bridges_usable(int use_maybe_reachable)
{
  if (zub_bug_if(!get_options()->UseBridges))
    return 0;
  guard_selection_t *gs = get_guard_selection_info();
  if (zub_bug_if(gs->type != GS_TYPE_BRIDGE))
    return 0;
  int n = 0;
  SMARTLIST_FOREACH_BEGIN (gs->sampled_entry_guards, const entry_guard_t *, guard) {
    if (!guard_identity_known(guard))
      continue;
    if (guard->is_reachable != GUARD_REACH_YES &&
        !(use_maybe_reachable && guard->is_reachable == GUARD_REACH_MAYBE))
      continue;
    const node_t *node = node_get_by_id(guard->identity);
    if (node && node->ri)
      ++n;
  } SMARTLIST_FOREACH_END(guard);
  return n;
}
