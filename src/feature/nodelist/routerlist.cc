#include "feature/nodelist/routerlist.h"

#include <bsd/string.h>

#include <cstring>

#include "app/config/config.h"
#include "core/or/policies.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/string/util_string.h"

// 40 digits, a qualifier and a nickname of at most 19 characters.
static constexpr size_t kMaxQualifiedNameLen = HEX_DIGEST_LEN + 1 + MAX_NICKNAME_LEN;

int hex_digest_nickname_decode(const char *hexdigest, char *digest_out,
                               char *nickname_qualifier_char_out, char *nickname_out)
{
  if (hexdigest[0] == '$')
    ++hexdigest;
  const size_t len = strlen(hexdigest);
  if (len < HEX_DIGEST_LEN)
    return -1;
  if (len > HEX_DIGEST_LEN) {
    const char q = hexdigest[HEX_DIGEST_LEN];
    if ((q != '=' && q != '~') || len > kMaxQualifiedNameLen)
      return -1;
    *nickname_qualifier_char_out = q;
    strlcpy(nickname_out, hexdigest + HEX_DIGEST_LEN + 1, MAX_NICKNAME_LEN + 1);
  }
  if (base16_decode(digest_out, DIGEST_LEN, hexdigest, HEX_DIGEST_LEN) != DIGEST_LEN)
    return -1;
  return 0;
}

int hex_digest_nickname_matches(const char *hexdigest, const char *identity_digest,
                                const char *nickname)
{
  char digest[DIGEST_LEN];
  char qualifier = 0;
  char nn[MAX_NICKNAME_LEN + 1] = "";
  if (hex_digest_nickname_decode(hexdigest, digest, &qualifier, nn) < 0)
    return 0;
  // "=" asked for a consensus-named relay; naming is gone, so it never holds.
  if (qualifier == '=')
    return 0;
  if (qualifier == '~' && (!nickname || zub_strcasecmp(nn, nickname)))
    return 0;
  return zub_memeq(digest, identity_digest, DIGEST_LEN);
}

int hexdigest_to_digest(const char *hexdigest, char *digest)
{
  if (hexdigest[0] == '$')
    ++hexdigest;
  if (strlen(hexdigest) < HEX_DIGEST_LEN ||
      base16_decode(digest, DIGEST_LEN, hexdigest, HEX_DIGEST_LEN) != DIGEST_LEN)
    return -1;
  return 0;
}

int routerstatus_version_supports_extend2_cells(const routerstatus_t *rs, int allow_unknown)
{
  if (!rs || !rs->pv.protocols_known)
    return allow_unknown;
  return rs->pv.supports_extend2_cells;
}

int routerinfo_has_curve25519_onion_key(const routerinfo_t *ri)
{
  return ri && ri->onion_curve25519_pkey &&
         !safe_mem_is_zero(ri->onion_curve25519_pkey->public_key, CURVE25519_PUBKEY_LEN);
}

int routers_have_same_or_addrs(const routerinfo_t *r1, const routerinfo_t *r2)
{
  return r1->addr == r2->addr && r1->or_port == r2->or_port &&
         zub_addr_compare(&r1->ipv6_addr, &r2->ipv6_addr, CMP_EXACT) == 0 && r1->ipv6_orport == r2->ipv6_orport;
}

int router_has_orport(const routerinfo_t *ri, const zub_addr_port_t *orport)
{
  const bool is_v4 = orport->port == ri->or_port && zub_addr_family(&orport->addr) == AF_INET &&
                     zub_addr_to_ipv4h(&orport->addr) == ri->addr;
  const bool is_v6 = orport->port == ri->ipv6_orport &&
                     zub_addr_compare(&orport->addr, &ri->ipv6_addr, CMP_EXACT) == 0;
  return is_v4 || is_v6;
}

int router_skip_or_reachability(const or_options_t *options, int try_ip_pref)
{
  // A relay must reach every relay; a client asked for a preference always
  // applies the rules; otherwise they only matter when they restrict.
  if (server_mode(options))
    return 1;
  if (try_ip_pref)
    return 0;
  return !firewall_is_fascist_or();
}

int router_skip_dir_reachability(const or_options_t *options, int try_ip_pref)
{
  if (server_mode(options))
    return 1;
  if (try_ip_pref)
    return 0;
  return !firewall_is_fascist_dir();
}

void router_add_running_nodes_to_smartlist(smartlist_t *sl, int need_uptime, int need_capacity,
                                           int need_guard, int need_desc, int pref_addr,
                                           int direct_conn)
{
  const int check_reach = !router_skip_or_reachability(get_options(), pref_addr);
  SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(nodelist_get_list()), const node_t *, node) {
    if (!node->is_running || !node->is_valid)
      continue;
    if (need_desc && !node_has_preferred_descriptor(node, direct_conn))
      continue;
    if (node->ri && node->ri->purpose != ROUTER_PURPOSE_GENERAL)
      continue;
    if (node_is_unreliable(node, need_uptime, need_capacity, need_guard))
      continue;
    // Circuits are extended with EXTEND2 cells only.
    if (node->rs && !routerstatus_version_supports_extend2_cells(node->rs, 1))
      continue;
    // And built with ntor handshakes only.
    if ((node->ri || node->md) && !node_has_curve25519_onion_key(node))
      continue;
    if (direct_conn && check_reach &&
        !fascist_firewall_allows_node(node, FIREWALL_OR_CONNECTION, pref_addr))
      continue;
    smartlist_add(sl, const_cast<node_t *>(node));
  }
  SMARTLIST_FOREACH_END(node);
}
