// The configured bridges: the list and its rebuilding, the lookups, the
// transports, descriptor fetches and what is learned of each bridge.

#include "feature/client/bridges.h"

#include <arpa/inet.h>

#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "app/config/transport_config.h"
#include "core/mainloop/connection.h"
#include "core/or/extend_info.h"
#include "core/or/policies.h"
#include "feature/client/entrynodes.h"
#include "feature/client/transports.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dirrequest.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist_download.h"
#include "feature/nodelist/routerset.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/di_ops.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

struct bridge_info_t {
  zub_addr_port_t addrport_configured;
  zub_addr_t addr;  // what lookups and connections use
  uint16_t port;
  unsigned marked_for_removal : 1;
  // This line's missing fingerprint has been warned about.
  unsigned warned_unauthenticated : 1;
  uint8_t identity[DIGEST_LEN];  // all zero while unknown
  char *transport_name;          // null for a direct bridge
  download_status_t fetch_status;
  smartlist_t *socks_args;  // "k=v", or null
};

namespace {

smartlist_t *bridge_list = nullptr;

bool identity_known(const bridge_info_t *b)
{
  return !zub_mem_is_zero(reinterpret_cast<const char *>(b->identity), DIGEST_LEN);
}

bool same_addr_port(const bridge_info_t *b, const zub_addr_t *addr, uint16_t port)
{
  return b->port == port && !zub_addr_compare(&b->addr, addr, CMP_EXACT);
}

bool same_transport(const char *a, const char *b)
{
  return (!a && !b) || (a && b && !strcmp(a, b));
}

void bridge_free(bridge_info_t *b)
{
  if (!b)
    return;
  zub_free(b->transport_name);
  smartlist_free_strings(b->socks_args);
  zub_free(b);
}

// "address:fingerprint:transport" for the conflict warning.
void describe_for_conflict(char *buf, size_t len, const zub_addr_t *addr, uint16_t port,
                           const char *fingerprint, const char *transport)
{
  snprintf(buf, len, "%s:%s:%s", fmt_addrport(addr, port), fingerprint,
           transport ? transport : "");
}

// Every registered bridge at the new line's address and port gives way to
// it; a different identity or transport is worth a warning.
void bridge_resolve_conflicts(const bridge_line_t *line)
{
  char new_hex[HEX_DIGEST_LEN + 1];
  base16_encode(new_hex, sizeof(new_hex), line->digest, DIGEST_LEN);
  const bool line_has_digest = !zub_mem_is_zero(line->digest, DIGEST_LEN);
  SMARTLIST_FOREACH_BEGIN (bridge_list, bridge_info_t *, b) {
    if (b->marked_for_removal || !same_addr_port(b, &line->addr, line->port))
      continue;
    b->marked_for_removal = 1;
    // A line without fingerprint keeps the identity known at its address
    // (bridge_add_from_config): that is no conflict.
    const bool identity_differs =
        line_has_digest && memcmp(b->identity, line->digest, DIGEST_LEN) != 0;
    if (!identity_differs && same_transport(b->transport_name, line->transport_name))
      continue;
    char old_hex[HEX_DIGEST_LEN + 1] = "";
    if (identity_known(b))
      base16_encode(old_hex, sizeof(old_hex), b->identity, DIGEST_LEN);
    char new_desc[160], old_desc[160];
    describe_for_conflict(new_desc, sizeof(new_desc), &line->addr, line->port, new_hex,
                          line->transport_name);
    describe_for_conflict(old_desc, sizeof(old_desc), &b->addr, b->port, old_hex,
                          b->transport_name);
    log_warn(LD_GENERAL,
             "Tried to add bridge '%s', but we found a conflict with the already registered "
             "bridge '%s'. We will discard the old bridge and keep '%s'. If this is not what "
             "you wanted, please change your configuration file accordingly.",
             new_desc, old_desc, new_desc);
  } SMARTLIST_FOREACH_END(b);
}

// The record this line replaces at its address and port, marked or not,
// when it carries the same transport: what was learned there stays.
const bridge_info_t *predecessor_of(const bridge_line_t *line)
{
  SMARTLIST_FOREACH(bridge_list, const bridge_info_t *, b,
                    if (same_addr_port(b, &line->addr, line->port) &&
                        same_transport(b->transport_name, line->transport_name)) return b);
  return nullptr;
}

// After a restart the bridge's saved guard remembers whom we met there
// first: another key at that address must not be taken for the bridge.
void take_identity_from_guard(bridge_info_t *b)
{
  if (identity_known(b))
    return;
  const uint8_t *id = entry_guard_get_bridge_identity(&b->addrport_configured);
  if (!id)
    return;
  memcpy(b->identity, id, DIGEST_LEN);
  log_info(LD_GENERAL, "Bridge at %s keeps the identity %s it had before.",
           safe_str_client(fmt_addrport(&b->addr, b->port)), hex_str(id, DIGEST_LEN));
}

const char *bridge_addr_for_log(const bridge_info_t *b)
{
  return safe_str_client(fmt_and_decorate_addr(&b->addr));
}

bool bridge_is_excluded(const or_options_t *options, bridge_info_t *b)
{
  if (!routerset_contains_bridge(options->ExcludeNodes, b))
    return false;
  download_status_mark_impossible(&b->fetch_status);
  log_warn(LD_APP, "Not using bridge at %s: it is in ExcludeNodes.", bridge_addr_for_log(b));
  return true;
}

bool bridge_reachable(const bridge_info_t *b)
{
  return fascist_firewall_allows_address_addr(&b->addr, b->port, FIREWALL_OR_CONNECTION, 0, 0);
}

void launch_direct_bridge_descriptor_fetch(bridge_info_t *b)
{
  const or_options_t *options = get_options();
  if (connection_get_by_type_addr_port_purpose(CONN_TYPE_DIR, &b->addr, b->port,
                                               DIR_PURPOSE_FETCH_SERVERDESC))
    return;
  if (bridge_is_excluded(options, b))
    return;
  if (!bridge_reachable(b)) {
    log_notice(LD_CONFIG,
               "Tried to fetch a descriptor directly from a bridge, but that bridge is not "
               "reachable through our firewall.");
    return;
  }
  const char *id = reinterpret_cast<const char *>(b->identity);
  if (node_t *node = node_get_mutable_by_id(id))
    rewrite_node_address_for_bridge(b, node);
  // A bridge of unknown identity has no guard of its own to report to.
  circuit_guard_state_t *guard_state =
      identity_known(b) ? get_guard_state_for_bridge_desc_fetch(id) : nullptr;
  directory_request_t *req = directory_request_new(DIR_PURPOSE_FETCH_SERVERDESC);
  directory_request_set_or_addr_port(req, &b->addrport_configured);
  directory_request_set_directory_id_digest(req, id);
  directory_request_set_router_purpose(req, ROUTER_PURPOSE_BRIDGE);
  directory_request_set_resource(req, "authority.z");
  if (guard_state)
    directory_request_set_guard_state(req, guard_state);
  directory_initiate_request(req);
  directory_request_free(req);
}

}  // namespace

// ---- Reconfiguration ----

void mark_bridge_list(void)
{
  if (bridge_list)
    SMARTLIST_FOREACH(bridge_list, bridge_info_t *, b, b->marked_for_removal = 1);
}

void bridge_add_from_config(bridge_line_t *line)
{
  zub_require(line);
  if (!bridge_list)
    bridge_list = smartlist_new();

  char hex[HEX_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), line->digest, DIGEST_LEN);
  const bool has_digest = !zub_mem_is_zero(line->digest, DIGEST_LEN);
  log_debug(LD_DIR, "Registering bridge at %s (transport: %s) (%s)",
            fmt_addrport(&line->addr, line->port),
            line->transport_name ? line->transport_name : "no transport",
            has_digest ? hex : "no key listed");
  if (line->socks_args) {
    zub_require(smartlist_len(line->socks_args) > 0);
    log_debug(LD_DIR, "Bridge uses %d SOCKS arguments:", smartlist_len(line->socks_args));
    // The values are the transport's credentials: the log gets the keys.
    SMARTLIST_FOREACH_BEGIN (line->socks_args, const char *, arg) {
      const char *eq = strchr(arg, '=');
      const int key_len = eq ? int(eq - arg) : int(strlen(arg));
      log_debug(LD_CONFIG, "%d: %.*s", arg_sl_idx + 1, key_len, arg);
    } SMARTLIST_FOREACH_END(arg);
  }

  const bridge_info_t *before = predecessor_of(line);
  bridge_resolve_conflicts(line);

  auto *b = zub_new_zero<bridge_info_t>();
  zub_addr_copy(&b->addrport_configured.addr, &line->addr);
  b->addrport_configured.port = line->port;
  zub_addr_copy(&b->addr, &line->addr);
  b->port = line->port;
  memcpy(b->identity, line->digest, DIGEST_LEN);
  b->transport_name = line->transport_name;
  line->transport_name = nullptr;
  b->socks_args = line->socks_args;
  line->socks_args = nullptr;
  b->fetch_status.schedule = DL_SCHED_BRIDGE;
  b->fetch_status.increment_on = DL_SCHED_INCREMENT_ATTEMPT;
  b->fetch_status.want_authority = DL_WANT_ANY_DIRSERVER;
  if (before) {
    if (!has_digest && identity_known(before))
      memcpy(b->identity, before->identity, DIGEST_LEN);
    b->warned_unauthenticated = before->warned_unauthenticated;
  }
  if (!identity_known(b) && !b->warned_unauthenticated) {
    b->warned_unauthenticated = 1;
    log_warn(LD_CONFIG,
             "Bridge at %s has no fingerprint: until we first reach it, any relay answering "
             "there is taken for it. Put its fingerprint on the Bridge line to have its "
             "identity checked.",
             safe_str_client(fmt_addrport(&b->addr, b->port)));
  }
  bridge_line_free(line);
  smartlist_add(bridge_list, b);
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

void bridges_free_all(void)
{
  if (!bridge_list)
    return;
  SMARTLIST_FOREACH(bridge_list, bridge_info_t *, b, bridge_free(b));
  smartlist_free(bridge_list);
}

// ---- Lookups ----

const smartlist_t *bridge_list_get(void)
{
  if (!bridge_list)
    bridge_list = smartlist_new();
  return bridge_list;
}

const uint8_t *bridge_get_rsa_id_digest(const bridge_info_t *bridge)
{
  zub_require(bridge);
  return identity_known(bridge) ? bridge->identity : nullptr;
}

const zub_addr_port_t *bridge_get_addr_port(const bridge_info_t *bridge)
{
  zub_require(bridge);
  return &bridge->addrport_configured;
}

bridge_info_t *find_bridge_by_digest(const char *digest)
{
  if (!bridge_list || !digest)
    return nullptr;
  SMARTLIST_FOREACH(bridge_list, bridge_info_t *, b,
                    if (zub_memeq(b->identity, digest, DIGEST_LEN)) return b);
  return nullptr;
}

bridge_info_t *get_configured_bridge_by_addr_port_digest(const zub_addr_t *addr, uint16_t port,
                                                         const char *digest)
{
  if (!bridge_list)
    return nullptr;
  SMARTLIST_FOREACH_BEGIN (bridge_list, bridge_info_t *, b) {
    if (digest && identity_known(b)) {
      if (zub_memeq(b->identity, digest, DIGEST_LEN))
        return b;
    } else if (same_addr_port(b, addr, port)) {
      return b;
    }
  } SMARTLIST_FOREACH_END(b);
  return nullptr;
}

bridge_info_t *get_configured_bridge_by_exact_addr_port_digest(const zub_addr_t *addr,
                                                               uint16_t port,
                                                               const char *digest)
{
  if (!bridge_list)
    return nullptr;
  SMARTLIST_FOREACH_BEGIN (bridge_list, bridge_info_t *, b) {
    if (!same_addr_port(b, addr, port))
      continue;
    if (!digest || !identity_known(b) || zub_memeq(b->identity, digest, DIGEST_LEN))
      return b;
  } SMARTLIST_FOREACH_END(b);
  return nullptr;
}

bridge_info_t *get_configured_bridge_by_routerinfo(const routerinfo_t *ri)
{
  zub_require(ri);
  const char *id = ri->cache_info.identity_digest;
  zub_addr_t v4;
  zub_addr_from_ipv4n(&v4, htonl(ri->addr));
  if (bridge_info_t *b = get_configured_bridge_by_addr_port_digest(&v4, ri->or_port, id))
    return b;
  if (!zub_addr_is_null(&ri->ipv6_addr) && ri->ipv6_orport)
    return get_configured_bridge_by_addr_port_digest(&ri->ipv6_addr, ri->ipv6_orport, id);
  return nullptr;
}

int addr_is_a_configured_bridge(const zub_addr_t *addr, uint16_t port, const char *digest)
{
  zub_require(addr);
  return get_configured_bridge_by_addr_port_digest(addr, port, digest) != nullptr;
}

int extend_info_is_a_configured_bridge(const extend_info_t *ei)
{
  if (!ei)
    return 0;
  // A hop without an onion key was named by address alone.
  const char *digest =
      ei->onion_key ? reinterpret_cast<const char *>(ei->identity_digest) : nullptr;
  return addr_is_a_configured_bridge(&ei->addr, ei->port, digest);
}

int routerinfo_is_a_configured_bridge(const routerinfo_t *ri)
{
  return get_configured_bridge_by_routerinfo(ri) != nullptr;
}

int bridge_exists_with_ipv4h_addr_and_port(uint32_t ipv4_addr, uint16_t port,
                                           const char *digest)
{
  zub_addr_t addr;
  zub_addr_from_ipv4n(&addr, htonl(ipv4_addr));
  return bridge_exists_with_ipv6_addr_and_port(&addr, port, digest);
}

int bridge_exists_with_ipv6_addr_and_port(const zub_addr_t *addr, uint16_t port,
                                          const char *digest)
{
  if (!zub_addr_is_valid(addr, 0) || !zub_port_is_valid(port, 0))
    return 0;
  return get_configured_bridge_by_addr_port_digest(addr, port, digest) != nullptr;
}

int node_is_a_configured_bridge(const node_t *node)
{
  if (zub_bug_if(!node) || zub_bug_if(zub_mem_is_zero(node->identity, DIGEST_LEN)))
    return 0;
  const char *id = node->identity;
  if (find_bridge_by_digest(id))
    return 1;
  // The identity is given, so only bridges of unknown identity can match
  // by address.
  if (const routerinfo_t *ri = node->ri)
    return bridge_exists_with_ipv4h_addr_and_port(ri->addr, ri->or_port, id) ||
           bridge_exists_with_ipv6_addr_and_port(&ri->ipv6_addr, ri->ipv6_orport, id);
  if (const routerstatus_t *rs = node->rs)
    return bridge_exists_with_ipv4h_addr_and_port(rs->addr, rs->or_port, id) ||
           bridge_exists_with_ipv6_addr_and_port(&rs->ipv6_addr, rs->ipv6_orport, id);
  if (const microdesc_t *md = node->md)
    return bridge_exists_with_ipv6_addr_and_port(&md->ipv6_addr, md->ipv6_orport, id);
  return 0;
}

smartlist_t *list_bridge_identities(void)
{
  if (!get_options()->UseBridges || !bridge_list)
    return nullptr;
  smartlist_t *result = smartlist_new();
  SMARTLIST_FOREACH(bridge_list, const bridge_info_t *, b,
                    smartlist_add(result, zub_memdup(b->identity, DIGEST_LEN)));
  return result;
}

download_status_t *get_bridge_dl_status_by_id(const char *digest)
{
  if (!digest || !get_options()->UseBridges)
    return nullptr;
  bridge_info_t *b = find_bridge_by_digest(digest);
  return b ? &b->fetch_status : nullptr;
}

int routerset_contains_bridge(const routerset_t *set, const bridge_info_t *bridge)
{
  if (!set)
    return 0;
  zub_require(bridge);
  const zub_addr_port_t *ap = bridge_get_addr_port(bridge);
  return routerset_contains(set, &ap->addr, ap->port, nullptr,
                            reinterpret_cast<const char *>(bridge_get_rsa_id_digest(bridge)),
                            -1);
}

// ---- Transports ----

int transport_is_needed(const char *name)
{
  if (!bridge_list || !name)
    return 0;
  SMARTLIST_FOREACH(bridge_list, const bridge_info_t *, b,
                    if (b->transport_name && !strcmp(b->transport_name, name)) return 1);
  return 0;
}

const char *find_transport_name_by_bridge_addrport(const zub_addr_t *addr, uint16_t port)
{
  if (!bridge_list)
    return nullptr;
  SMARTLIST_FOREACH(bridge_list, const bridge_info_t *, b,
                    if (same_addr_port(b, addr, port)) return b->transport_name);
  return nullptr;
}

int get_transport_by_bridge_addrport(const zub_addr_t *addr, uint16_t port,
                                     const transport_t **transport)
{
  *transport = nullptr;
  const char *name = find_transport_name_by_bridge_addrport(addr, port);
  if (!name)
    return 0;
  *transport = transport_get_by_name(name);
  if (!*transport) {
    log_warn(LD_GENERAL,
             "We were asked for the pluggable transport of a bridge at %s, but no transport "
             "called '%s' is configured.",
             safe_str_client(fmt_addrport(addr, port)), name);
    return -1;
  }
  return 0;
}

const smartlist_t *get_socks_args_by_bridge_addrport(const zub_addr_t *addr, uint16_t port)
{
  const bridge_info_t *b = get_configured_bridge_by_addr_port_digest(addr, port, nullptr);
  return b ? b->socks_args : nullptr;
}

// ---- Descriptors and identities ----

void fetch_bridge_descriptors(const or_options_t *options, time_t now)
{
  if (!bridge_list || pt_proxies_configuration_pending())
    return;
  const int num_bridge_auths = get_n_authorities(BRIDGE_DIRINFO);
  SMARTLIST_FOREACH_BEGIN (bridge_list, bridge_info_t *, b) {
    // Readiness compares times only: an excluded bridge stays unfetched.
    if (download_status_get_n_failures(&b->fetch_status) == IMPOSSIBLE_TO_DOWNLOAD ||
        !download_status_is_ready(&b->fetch_status, now))
      continue;
    if (bridge_is_excluded(options, b))
      continue;
    take_identity_from_guard(b);
    download_status_increment_attempt(&b->fetch_status, bridge_addr_for_log(b), now);
    const bool can_use_bridge_authority = identity_known(b) && num_bridge_auths;
    bool ask_bridge_directly = !can_use_bridge_authority || !options->UpdateBridgesFromAuthority;
    log_debug(LD_DIR, "ask_bridge_directly=%d (%d, %d, %d)", ask_bridge_directly,
              !identity_known(b), !options->UpdateBridgesFromAuthority, !num_bridge_auths);
    if (ask_bridge_directly) {
      if (bridge_reachable(b)) {
        launch_direct_bridge_descriptor_fetch(b);
        continue;
      }
      log_notice(LD_DIR, "Bridge at '%s' isn't reachable by our firewall policy. %s.",
                 fmt_addrport(&b->addr, b->port),
                 can_use_bridge_authority ? "Asking bridge authority instead" : "Skipping");
      if (!can_use_bridge_authority)
        continue;
    }
    char resource[3 + HEX_DIGEST_LEN + 2 + 1];
    char hex[HEX_DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), b->identity, DIGEST_LEN);
    snprintf(resource, sizeof(resource), "fp/%s.z", hex);
    log_info(LD_DIR, "Fetching bridge info '%s' from bridge authority.", resource);
    directory_get_from_dirserver(DIR_PURPOSE_FETCH_SERVERDESC, ROUTER_PURPOSE_BRIDGE, resource,
                                 0, DL_WANT_AUTHORITY);
  } SMARTLIST_FOREACH_END(b);
}

void retry_bridge_descriptor_fetch_directly(const char *digest)
{
  if (bridge_info_t *b = find_bridge_by_digest(digest))
    launch_direct_bridge_descriptor_fetch(b);
}

void learned_router_identity(const zub_addr_t *addr, uint16_t port, const char *digest,
                             const ed25519_public_key_t *ed_id)
{
  (void)ed_id;
  zub_require(addr && digest);
  bridge_info_t *b = get_configured_bridge_by_exact_addr_port_digest(addr, port, digest);
  if (!b || identity_known(b))
    return;
  take_identity_from_guard(b);
  if (identity_known(b)) {
    // Only the exact lookup's unknown-identity case brings us here, so
    // the key just seen is not the one this bridge had.
    if (!zub_memeq(b->identity, digest, DIGEST_LEN)) {
      char seen[HEX_DIGEST_LEN + 1], kept[HEX_DIGEST_LEN + 1];
      base16_encode(seen, sizeof(seen), digest, DIGEST_LEN);
      base16_encode(kept, sizeof(kept), b->identity, DIGEST_LEN);
      log_warn(LD_GENERAL,
               "The relay at %s showed the identity %s, but the bridge there had the identity "
               "%s. Not taking it for the bridge.",
               safe_str_client(fmt_addrport(addr, port)), seen, kept);
    }
    return;
  }
  memcpy(b->identity, digest, DIGEST_LEN);
  char transport_note[128] = "";
  if (b->transport_name)
    snprintf(transport_note, sizeof(transport_note), " (with transport '%s')",
             b->transport_name);
  char hex[HEX_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), digest, DIGEST_LEN);
  log_notice(LD_DIR, "Learned fingerprint %s for bridge %s%s.", hex, fmt_addrport(addr, port),
             transport_note);
  entry_guard_learned_bridge_identity(&b->addrport_configured,
                                      reinterpret_cast<const uint8_t *>(digest));
}

void learned_bridge_descriptor(routerinfo_t *ri, int from_cache)
{
  zub_require(ri);
  zub_require(ri->purpose == ROUTER_PURPOSE_BRIDGE);
  if (!get_options()->UseBridges)
    return;
  const bool first = num_bridges_usable(0) < 1;
  const char *id = ri->cache_info.identity_digest;
  router_set_status(id, 1);
  bridge_info_t *b = get_configured_bridge_by_routerinfo(ri);
  if (!b)
    return;
  if (!from_cache)
    download_status_reset(&b->fetch_status);
  node_t *node = node_get_mutable_by_id(id);
  zub_require(node);
  rewrite_node_address_for_bridge(b, node);
  if (!identity_known(b)) {
    memcpy(b->identity, id, DIGEST_LEN);
    log_notice(LD_DIR, "Learned identity %s for bridge at %s:%d", hex_str(id, DIGEST_LEN),
               fmt_and_decorate_addr(&b->addr), b->port);
  }
  entry_guard_learned_bridge_identity(&b->addrport_configured,
                                      reinterpret_cast<const uint8_t *>(id));
  log_notice(LD_DIR, "new bridge descriptor '%s' (%s): %s", ri->nickname,
             from_cache ? "cached" : "fresh", router_describe(ri));
  if (first)
    routerlist_retry_directory_downloads(time(nullptr));
}

namespace {

// The addresses a descriptor or consensus entry lists, to be matched
// against and overwritten with the bridge's.
struct listed_or_addrs_t {
  const char *kind;  // "routerinfo" or "routerstatus"
  const char *nickname;
  uint32_t *ipv4h;
  uint16_t *ipv4_port;
  zub_addr_t *ipv6;
  uint16_t *ipv6_port;
};

// False when the bridge's address family cannot be written.
bool force_bridge_addr(const bridge_info_t *b, const listed_or_addrs_t &r)
{
  zub_addr_t v4;
  zub_addr_from_ipv4n(&v4, htonl(*r.ipv4h));
  if ((same_addr_port(b, &v4, *r.ipv4_port)) || same_addr_port(b, r.ipv6, *r.ipv6_port))
    return true;
  const bool is_ri = !strcmp(r.kind, "routerinfo");
  switch (zub_addr_family(&b->addr)) {
    case AF_INET:
      *r.ipv4h = zub_addr_to_ipv4h(&b->addr);
      *r.ipv4_port = b->port;
      if (is_ri)
        log_info(LD_DIR, "Adjusted bridge routerinfo for '%s' to match configured address %s:%d.",
                 r.nickname, fmt_addr32(*r.ipv4h), *r.ipv4_port);
      else
        log_info(LD_DIR, "Adjusted bridge routerstatus for '%s' to match configured address %s.",
                 r.nickname, fmt_addrport(&b->addr, b->port));
      return true;
    case AF_INET6:
      zub_addr_copy(r.ipv6, &b->addr);
      *r.ipv6_port = b->port;
      log_info(LD_DIR, "Adjusted bridge %s for '%s' to match configured address %s.", r.kind,
               r.nickname, fmt_addrport(r.ipv6, *r.ipv6_port));
      return true;
    default:
      log_err(LD_BUG, "Address family not supported: %d.", zub_addr_family(&b->addr));
      return false;
  }
}

void set_ipv6_preference(const bridge_info_t *b, node_t *node, const zub_addr_t *listed_ipv6)
{
  const or_options_t *options = get_options();
  const bool has_ipv6 = !zub_addr_is_null(listed_ipv6);
  const bool automatic = options->ClientPreferIPv6ORPort == -1;
  if (automatic)
    node->ipv6_preferred = zub_addr_family(&b->addr) == AF_INET6 && has_ipv6;
  else
    node->ipv6_preferred = fascist_firewall_prefer_ipv6_orport(options) && has_ipv6;
  if (!has_ipv6)
    return;
  zub_addr_port_t ap;
  node_get_pref_orport(node, &ap);
  log_notice(LD_CONFIG,
             "Bridge '%s' has both an IPv4 and an IPv6 address.  Will prefer using its %s "
             "address (%s) based on %s.",
             node_get_nickname(node), node->ipv6_preferred ? "IPv6" : "IPv4",
             fmt_addrport(&ap.addr, ap.port),
             automatic ? "the configured Bridge address" : "ClientPreferIPv6ORPort");
}

}  // namespace

void rewrite_node_address_for_bridge(const bridge_info_t *bridge, node_t *node)
{
  zub_require(bridge && node);
  if (routerinfo_t *ri = node->ri) {
    if (!force_bridge_addr(bridge, {"routerinfo", ri->nickname, &ri->addr, &ri->or_port,
                                    &ri->ipv6_addr, &ri->ipv6_orport}))
      return;
    set_ipv6_preference(bridge, node, &ri->ipv6_addr);
  }
  if (routerstatus_t *rs = node->rs) {
    if (!force_bridge_addr(bridge, {"routerstatus", rs->nickname, &rs->addr, &rs->or_port,
                                    &rs->ipv6_addr, &rs->ipv6_orport}))
      return;
    set_ipv6_preference(bridge, node, &rs->ipv6_addr);
  }
}
