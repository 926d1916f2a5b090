// The configured bridges: address, port, transport and SOCKS arguments.

#include "feature/client/bridges.h"

#include <cstring>

#include "app/config/transport_config.h"
#include "core/or/extend_info.h"
#include "feature/client/transports.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/util_bug.h"
#include "lib/string/util_string.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

struct bridge_info_t {
  zub_addr_t addr;
  uint16_t port;
  char digest[DIGEST_LEN];
  char *transport_name;
  smartlist_t *socks_args;
  unsigned marked_for_removal : 1;
};

smartlist_t *bridge_list = nullptr;

void free_args(smartlist_t *&args)
{
  if (!args)
    return;
  SMARTLIST_FOREACH(args, char *, s, zub_free(s));
  smartlist_free(args);
}

void bridge_free(bridge_info_t *b)
{
  zub_free(b->transport_name);
  free_args(b->socks_args);
  zub_free(b);
}

bridge_info_t *find_bridge(const zub_addr_t *addr, uint16_t port)
{
  if (!bridge_list)
    return nullptr;
  SMARTLIST_FOREACH(bridge_list, bridge_info_t *, b,
                    if (b->port == port && !zub_addr_compare(&b->addr, addr, CMP_EXACT)) return b);
  return nullptr;
}

}  // namespace

void bridge_add_from_config(const bridge_line_t *bl)
{
  if (!bridge_list)
    bridge_list = smartlist_new();
  bridge_info_t *b = find_bridge(&bl->addr, bl->port);
  if (!b) {
    b = static_cast<bridge_info_t *>(zub_malloc_zero(sizeof(bridge_info_t)));
    b->addr = bl->addr;
    b->port = bl->port;
    smartlist_add(bridge_list, b);
  }
  memcpy(b->digest, bl->digest, DIGEST_LEN);
  zub_free(b->transport_name);
  b->transport_name = bl->transport_name ? zub_strdup(bl->transport_name) : nullptr;
  free_args(b->socks_args);
  if (bl->socks_args) {
    b->socks_args = smartlist_new();
    SMARTLIST_FOREACH(bl->socks_args, const char *, s, smartlist_add_strdup(b->socks_args, s));
  }
  b->marked_for_removal = 0;
}

void mark_bridge_list(void)
{
  if (bridge_list)
    SMARTLIST_FOREACH(bridge_list, bridge_info_t *, b, b->marked_for_removal = 1);
}

void sweep_bridge_list(void)
{
  if (!bridge_list)
    return;
  SMARTLIST_FOREACH_BEGIN (bridge_list, bridge_info_t *, b) {
    if (b->marked_for_removal) {
      SMARTLIST_DEL_CURRENT(bridge_list, b);
      bridge_free(b);
    }
  } SMARTLIST_FOREACH_END(b);
}

int transport_is_needed(const char *name)
{
  if (!bridge_list)
    return 0;
  SMARTLIST_FOREACH(bridge_list, const bridge_info_t *, b,
                    if (b->transport_name && !strcmp(b->transport_name, name)) return 1);
  return 0;
}

int get_transport_by_bridge_addrport(const zub_addr_t *addr, uint16_t port,
                                     const transport_t **transport)
{
  *transport = nullptr;
  const bridge_info_t *b = find_bridge(addr, port);
  if (!b || !b->transport_name)
    return 0;
  *transport = transport_get_by_name(b->transport_name);
  if (!*transport) {
    log_warn(LD_GENERAL,
             "We were asked for the pluggable transport of a bridge at %s, but no transport "
             "called '%s' is configured.",
             fmt_addrport(addr, port), b->transport_name);
    return -1;
  }
  return 0;
}

const smartlist_t *get_socks_args_by_bridge_addrport(const zub_addr_t *addr, uint16_t port)
{
  const bridge_info_t *b = find_bridge(addr, port);
  return b ? b->socks_args : nullptr;
}

void bridges_free_all(void)
{
  if (!bridge_list)
    return;
  SMARTLIST_FOREACH(bridge_list, bridge_info_t *, b, bridge_free(b));
  smartlist_free(bridge_list);
}

int node_is_a_configured_bridge(const node_t *node)
{
  if (zub_bug_if(!node) || zub_bug_if(zub_mem_is_zero(node->identity, DIGEST_LEN)))
    return 0;
  if (!bridge_list)
    return 0;
  SMARTLIST_FOREACH_BEGIN (bridge_list, const bridge_info_t *, b) {
    if (!zub_mem_is_zero(b->digest, DIGEST_LEN) && zub_memeq(b->digest, node->identity, DIGEST_LEN))
      return 1;
    if (const routerstatus_t *rs = node->rs) {
      zub_addr_t v4;
      zub_addr_from_ipv4n(&v4, htonl(rs->addr));
      if (b->port == rs->or_port && !zub_addr_compare(&b->addr, &v4, CMP_EXACT))
        return 1;
      if (b->port == rs->ipv6_orport && !zub_addr_compare(&b->addr, &rs->ipv6_addr, CMP_EXACT))
        return 1;
    }
  } SMARTLIST_FOREACH_END(b);
  return 0;
}

int routerinfo_is_a_configured_bridge(const routerinfo_t *ri)
{
  // Descriptors join this test with the router list.
  (void)ri;
  return 0;
}

int extend_info_is_a_configured_bridge(const extend_info_t *ei)
{
  if (!ei || !bridge_list)
    return 0;
  // A hop without an onion key was named by address alone.
  const uint8_t *digest = ei->onion_key ? ei->identity_digest : nullptr;
  SMARTLIST_FOREACH_BEGIN (bridge_list, const bridge_info_t *, b) {
    if (b->port != ei->port || zub_addr_compare(&b->addr, &ei->addr, CMP_EXACT))
      continue;
    if (!digest || zub_mem_is_zero(b->digest, DIGEST_LEN) ||
        zub_memeq(b->digest, digest, DIGEST_LEN))
      return 1;
  } SMARTLIST_FOREACH_END(b);
  return 0;
}

int num_bridges_usable(int use_maybe_reachable)
{
  (void)use_maybe_reachable;
  // Until guards track bridge reachability, every configured bridge may be
  // reachable.
  return bridge_list ? smartlist_len(bridge_list) : 0;
}
