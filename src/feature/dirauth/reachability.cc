/*
 * Opens links to known relays in turn and records those whose handshake proves the right
 * identities. dirserv_test_reachability picks a group and hands its relays to
 * dirserv_single_reachability_test, which dials the IPv4 and perhaps the IPv6 address. The outcome
 * comes back later through dirserv_orconn_tls_done, which finds the node again by its RSA digest.
 * Both halves ask expected_ed_id which Ed25519 key to demand, so they agree while the options and
 * the descriptor stay the same. Between calls only the group counter and the hooks are kept here.
 */
#include "feature/dirauth/reachability.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/channeltls.h"
#include "core/or/command.h"
#include "feature/dirauth/authmode.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/zubcert.h"
#include "feature/relay/router.h"
#include "feature/stats/rephist.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "lib/wallclock/wallclock.h"

namespace {

// The groups relays are tested in.
constexpr int REACHABILITY_MODULO_PER_TEST = 128;
// The group the next periodic test takes.
int reachability_ctr = 0;

reachability_hooks_t hooks;

// The Ed25519 identity a link to the relay must prove, or null when none
// is asked for.
const ed25519_public_key_t *expected_ed_id(const node_t *node, const routerinfo_t *ri)
{
  // All three must hold: the option is on, the node supports the Ed25519 link authentication, and
  // the descriptor carries a signing key certificate. The result points into that certificate, so
  // it must not be used after `ri` is gone.
  if (get_options()->AuthDirTestEd25519LinkKeys &&
      node_supports_ed25519_link_authentication(node, 1) && ri->cache_info.signing_key_cert)
    return &ri->cache_info.signing_key_cert->signing_key;
  return nullptr;
}

void connect_for_test(const routerinfo_t *router, const zub_addr_t *addr, uint16_t port,
                      const ed25519_public_key_t *ed_id)
{
  log_debug(LD_OR, "Testing reachability of %s at %s:%u.", router->nickname,
            fmt_addr_impl(addr, 1), unsigned(port));
  channel_t *chan =
      hooks.channel_tls_connect.get_or(channel_tls_connect)(addr, port,
                                                            router->cache_info.identity_digest,
                                                            ed_id);
  if (chan)
    command_setup_channel(chan);
}

}  // namespace

reachability_hooks_t *reachability_hooks(void)
{
  return &hooks;
}

void reachability_hooks_reset(void)
{
  hooks = reachability_hooks_t{};
  reachability_ctr = 0;
}

void dirserv_single_reachability_test(time_t now, routerinfo_t *router)
{
  (void)now;
  const node_t *node = node_get_by_id(router->cache_info.identity_digest);
  zub_require(node);
  const ed25519_public_key_t *ed_id = expected_ed_id(node, router);
  zub_addr_t addr;
  zub_addr_from_ipv4n(&addr, htonl(router->addr));
  connect_for_test(router, &addr, router->or_port, ed_id);
  // IPv6 is tried only when the option is exactly 1 and the descriptor gives an address; both
  // links ask for the same Ed25519 key.
  if (get_options()->AuthDirHasIPv6Connectivity == 1 && !zub_addr_is_null(&router->ipv6_addr))
    connect_for_test(router, &router->ipv6_addr, router->ipv6_orport, ed_id);
}

void dirserv_test_reachability(time_t now)
{
  const bool bridge_auth = authdir_mode_bridge(get_options());
  routerlist_t *rl = router_get_routerlist();
  SMARTLIST_FOREACH_BEGIN (rl->routers, routerinfo_t *, router) {
    if (nodelist_hooks()->router_is_me(router))
      continue;
    if (bridge_auth && router->purpose != ROUTER_PURPOSE_BRIDGE)
      continue;
    // The cast keeps the byte in 0..255, as a signed char could give a negative remainder that
    // matches no group. A first byte of 200 falls in group 72, together with 72 itself.
    const auto first = uint8_t(router->cache_info.identity_digest[0]);
    if (first % REACHABILITY_MODULO_PER_TEST == reachability_ctr)
      dirserv_single_reachability_test(now, router);
  } SMARTLIST_FOREACH_END(router);
  // Moved on once the whole list is done, so one call serves a single group; after 127 it wraps to
  // 0.
  reachability_ctr = (reachability_ctr + 1) % REACHABILITY_MODULO_PER_TEST;
}

void dirserv_orconn_tls_done(const zub_addr_t *addr, uint16_t or_port, const char *digest_rcvd,
                             const ed25519_public_key_t *ed_id_rcvd)
{
  zub_require(addr);
  zub_require(digest_rcvd);
  node_t *node = node_get_mutable_by_id(digest_rcvd);
  if (!node || !node->ri)
    return;
  const routerinfo_t *ri = node->ri;
  if (const ed25519_public_key_t *expected = expected_ed_id(node, ri)) {
    if (!ed_id_rcvd || !ed25519_pubkey_eq(ed_id_rcvd, expected)) {
      log_info(LD_DIRSERV, "Router at %s:%d with RSA ID %s did not present expected Ed25519 ID.",
               fmt_addr(addr), int(or_port), hex_str(digest_rcvd, DIGEST_LEN));
      return;
    }
  }
  // The handshake proves who answered, not that the descriptor names this address, so the pair is
  // checked against the announced OR ports.
  zub_addr_port_t orport;
  zub_addr_copy(&orport.addr, addr);
  orport.port = or_port;
  if (!router_has_orport(ri, &orport))
    return;
  if (authdir_mode_bridge(get_options()) && ri->purpose != ROUTER_PURPOSE_BRIDGE)
    return;
  const time_t now = approx_time();
  log_info(LD_DIRSERV, "Found router %s to be reachable at %s:%d. Yay.", router_describe(ri),
           fmt_addr_impl(addr, 1), int(ri->or_port));
  // Only an IPv4 success goes to the reputation history; IPv6 just updates the node's own time.
  if (zub_addr_family(addr) == AF_INET) {
    rep_hist_note_router_reachable(digest_rcvd, addr, or_port, now);
    node->last_reachable = now;
  } else if (zub_addr_family(addr) == AF_INET6) {
    node->last_reachable6 = now;
  }
}

int dirserv_should_launch_reachability_test(const routerinfo_t *ri, const routerinfo_t *ri_old)
{
  if (!authdir_mode_handles_descs(get_options(), ri->purpose))
    return 0;
  // A new relay, one back from hibernation, or one at new addresses: an
  // opinion on it is wanted before the next vote.
  if (!ri_old)
    return 1;
  if (ri_old->is_hibernating && !ri->is_hibernating)
    return 1;
  // For a known relay that did not just wake up, only changed OR addresses call for a test.
  return !routers_have_same_or_addrs(ri, ri_old);
}
