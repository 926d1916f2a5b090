/*
 * Keeps the process-wide lists of configured directory servers and picks one, or a directory from
 * the consensus, to fetch from. Entries are built by the constructors, handed over with
 * dir_server_add and stay owned by the lists until clear_dir_servers. Both pickers filter
 * candidates, sort them into preference lists, draw from the first non-empty one, and search again
 * under looser rules when nothing was found. The public pickers add a last resort: mark the
 * fallback or given servers as running and try once more. Changes to the lists or to liveness end
 * in router_dir_info_changed, so the cached answer about building circuits is recomputed.
 */
#include "feature/nodelist/dirlist.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <bsd/string.h>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/resolve_addr.h"
#include "core/mainloop/connection.h"
#include "core/or/policies.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "feature/dircommon/dirclient_modes.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/resolve.h"
#include "lib/string/printf.h"

namespace {

// Both lists are created on first use, so either may still be null. dir_server_add puts an
// authority on both and other servers on the fallback list alone; the fallback list is therefore
// the one that owns the entries, and this one only borrows them.
smartlist_t *trusted_dir_servers = nullptr;
smartlist_t *fallback_dir_servers = nullptr;

// Frees the three strings an entry owns, then the entry. Its fake_status lies inside it, so a
// routerstatus_t pointer returned by a picker dies here too.
void dir_server_free(dir_server_t *ds)
{
  if (!ds)
    return;
  zub_free(ds->description);
  zub_free(ds->nickname);
  zub_free(ds->address);
  zub_free(ds);
}

// Directory-connection purposes that count as fetching from a server.
constexpr int kPurposeFetchServerdesc = 6;
constexpr int kPurposeFetchExtrainfo = 7;
constexpr int kPurposeFetchMicrodesc = 19;

// Looks for an open directory connection to this address and port whose purpose the caller cares
// about. A serverdesc request also matches extra-info fetches. With both flags zero the answer is
// 0, which is why the pickers can count busy servers only when a PDS_NO_EXISTING flag was passed.
int already_fetching_at(const zub_addr_t *addr, uint16_t port, int serverdesc, int microdesc)
{
  // A server without an address in this family or without a directory port has nothing to match
  // against, so it counts as not busy.
  if (zub_addr_is_null(addr) || !port)
    return 0;
  if (serverdesc &&
      (connection_get_by_type_addr_port_purpose(CONN_TYPE_DIR, addr, port,
                                                kPurposeFetchServerdesc) ||
       connection_get_by_type_addr_port_purpose(CONN_TYPE_DIR, addr, port,
                                                kPurposeFetchExtrainfo)))
    return 1;
  if (microdesc && connection_get_by_type_addr_port_purpose(CONN_TYPE_DIR, addr, port,
                                                            kPurposeFetchMicrodesc))
    return 1;
  return 0;
}

// A server that answered 503 is set back until the timeout has fully passed. If the timeout were
// 60, a 503 at time 1000 would count through 1059 and no longer at 1060.
int is_overloaded(const routerstatus_t *rs, time_t now)
{
  return rs->last_dir_503_at + DIR_503_TIMEOUT > now;
}

const char *describe_rs(const routerstatus_t *rs)
{
  // The text lives in one static buffer that the next call overwrites, so use it at once and never
  // twice in the same log call. Overlong text is cut by snprintf.
  static char buf[128];
  snprintf(buf, sizeof(buf), "$%s~%s at %s", hex_str(rs->identity_digest, DIGEST_LEN),
           rs->nickname, fmt_addr32(rs->addr));
  return buf;
}

// Explains, when directory information is otherwise in order, a choice
// that fell on a server reachable only over a non-preferred address, or no
// choice at all.
void router_picked_poor_directory_log(const routerstatus_t *rs)
{
  const time_t now = time(nullptr);
  // While nodes, a recent consensus or enough descriptors are still lacking, a poor or failed
  // choice is expected and not worth a message.
  if (!smartlist_len(nodelist_get_list()) ||
      !networkstatus_get_reasonably_live_consensus(now, usable_consensus_flavor()) ||
      !router_have_minimum_dir_info())
    return;
  if (rs) {
    // One preferred address, OR or Dir, is enough to make the choice a normal one.
    if (fascist_firewall_allows_rs(rs, FIREWALL_OR_CONNECTION, 1) ||
        fascist_firewall_allows_rs(rs, FIREWALL_DIR_CONNECTION, 1))
      return;
    char v4[ZUB_ADDR_BUF_LEN], v6[ZUB_ADDR_BUF_LEN];
    zub_addr_t a;
    zub_addr_from_ipv4n(&a, htonl(rs->addr));
    zub_addr_to_str(v4, &a, sizeof(v4), 0);
    if (!zub_addr_to_str(v6, &rs->ipv6_addr, sizeof(v6), 0))
      strlcpy(v6, "::", sizeof(v6));
    log_info(LD_DIR,
             "Selected a directory %s with non-preferred OR and Dir addresses for launching an "
             "outgoing connection: IPv4 %s OR %d Dir %d IPv6 %s OR %d Dir %d",
             describe_rs(rs), v4, rs->or_port, rs->dir_port, v6, rs->ipv6_orport, rs->dir_port);
  } else {
    log_debug(LD_DIR,
              "Wanted to make an outgoing directory connection, but we couldn't find a "
              "directory that fit our criteria. Perhaps we will succeed next time with less "
              "strict criteria.");
  }
}

// Draws one entry with probability proportional to its weight, authorities
// scaled by `authority_weight`.
const dir_server_t *dirserver_choose_by_weight(const smartlist_t *servers,
                                               double authority_weight)
{
  const int n = smartlist_len(servers);
  if (!n)
    return nullptr;
  std::vector<double> weights(n);
  std::vector<uint64_t> scaled(n);
  for (int i = 0; i < n; ++i) {
    auto *ds = static_cast<const dir_server_t *>(smartlist_get(servers, i));
    // Only the ratio between entries matters. With a rate of 0.1, an authority of weight 1.0
    // becomes 0.1 beside a fallback of 1.0, and is drawn about once in eleven times.
    weights[i] = ds->is_authority ? ds->weight * authority_weight : ds->weight;
  }
  scale_array_elements_to_u64(scaled.data(), weights.data(), n, nullptr);
  const int i = choose_array_element_by_weight(scaled.data(), n);
  return i < 0 ? nullptr : static_cast<const dir_server_t *>(smartlist_get(servers, i));
}

// The first choice keeps to the preferred address family and honours
// ExcludeNodes; these decide whether a failed search is run again looser.
struct search_state_t {
  // These two start strict and are loosened one at a time. The counters describe the latest pass
  // only: they explain why it came up empty and so which retry makes sense.
  int try_excluding = 1;
  int try_ip_pref = 1;
  int n_excluded = 0;
  int n_busy = 0;

  // Allows a pass over the non-preferred address family, which can help only a client that may use
  // both IPv4 and IPv6. A busy server also rules it out: the search failed because suitable
  // servers are in use, not because of the address family.
  bool retry_other_family(const or_options_t *options)
  {
    if (!try_ip_pref || !options->ClientUseIPv4 || !fascist_firewall_use_ipv6(options) ||
        server_mode(options) || n_busy)
      return false;
    // The next pass counts afresh; a stale exclusion count would make retry_without_exclusion act
    // on servers the new pass never skipped.
    n_excluded = 0;
    n_busy = 0;
    try_ip_pref = 0;
    return true;
  }
  // Allows a pass that ignores ExcludeNodes, unless StrictNodes forbids it. If nothing was
  // excluded, lifting the rule would change nothing, so the search ends.
  bool retry_without_exclusion(const or_options_t *options)
  {
    if (!try_excluding || options->StrictNodes || !n_excluded || n_busy)
      return false;
    try_excluding = 0;
    n_excluded = 0;
    n_busy = 0;
    // Address preference is restored, so the family retry becomes available again. A search can
    // thus take four passes: strict, other family, exclusions lifted, then both loosened.
    try_ip_pref = 1;
    return true;
  }
};

// Picks from a list of configured servers and returns the chosen entry's fake_status, which is
// borrowed from the list, or null. The number of servers skipped as busy in the last pass goes to
// n_busy_out when given.
const routerstatus_t *router_pick_trusteddirserver_impl(const smartlist_t *sourcelist,
                                                        dirinfo_type_t type, int flags,
                                                        int *n_busy_out)
{
  if (!sourcelist)
    return nullptr;
  const or_options_t *options = get_options();
  const time_t now = time(nullptr);
  const int requireother = !(flags & PDS_SELF_OK);
  const int fascistfirewall = !(flags & PDS_SKIP_FIREWALL_CHECK);
  const int no_serverdesc_fetching = flags & PDS_NO_EXISTING_SERVERDESC_FETCH;
  const int no_microdesc_fetching = flags & PDS_NO_EXISTING_MICRODESC_FETCH;
  // The authority rate applies to the fallback list, where authorities and plain fallbacks
  // compete. The list is recognised by its pointer, so a copy of it would get 1.0.
  const double auth_weight =
      sourcelist == fallback_dir_servers ? options->DirAuthorityFallbackRate : 1.0;
  const int have_me = nodelist_hooks()->router_get_my_routerinfo() != nullptr;
  const int must_begindir = directory_must_use_begindir(options);
  const routerstatus_t *result = nullptr;
  search_state_t st;

  for (;;) {
    smartlist_t *tunnel = smartlist_new(), *overloaded_tunnel = smartlist_new();
    smartlist_t *direct = smartlist_new(), *overloaded_direct = smartlist_new();
    const int skip_or = router_skip_or_reachability(options, st.try_ip_pref);
    const int skip_dir = router_skip_dir_reachability(options, st.try_ip_pref);
    SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(sourcelist), const dir_server_t *, d) {
      if (!d->is_running || !(type & d->type))
        continue;
      const int is_trusted_extrainfo = d->is_authority && (d->type & EXTRAINFO_DIRINFO);
      // Extra-info is served only by some directories, so the type bit alone is not enough: the
      // server must advertise caching it or be an authority configured for it.
      if ((type & EXTRAINFO_DIRINFO) && !router_supports_extrainfo(d->digest, is_trusted_extrainfo))
        continue;
      if (requireother && have_me && nodelist_hooks()->router_digest_is_me(d->digest))
        continue;
      // Exclusion is tested before busyness, so an excluded server never adds to n_busy and cannot
      // block the retry that would admit it.
      if (st.try_excluding &&
          routerset_contains_routerstatus(options->ExcludeNodes, &d->fake_status, -1)) {
        ++st.n_excluded;
        continue;
      }
      zub_addr_t v4;
      zub_addr_from_ipv4n(&v4, htonl(d->addr));
      // Either address family counts, since a fetch may already be running over the one this pass
      // would not use.
      if (already_fetching_at(&v4, d->dir_port, no_serverdesc_fetching, no_microdesc_fetching) ||
          already_fetching_at(&d->ipv6_addr, d->dir_port, no_serverdesc_fetching,
                              no_microdesc_fetching)) {
        ++st.n_busy;
        continue;
      }
      const int overloaded = is_overloaded(&d->fake_status, now);
      void *ent = const_cast<dir_server_t *>(d);
      // A tunnel over the OR port is tried first, and the Dir port is considered only when that is
      // not allowed, so a server lands on one list at most. A server that passes neither test is
      // dropped without being counted as busy or excluded.
      if (!fascistfirewall || skip_or ||
          fascist_firewall_allows_rs(&d->fake_status, FIREWALL_OR_CONNECTION, st.try_ip_pref))
        smartlist_add(overloaded ? overloaded_tunnel : tunnel, ent);
      else if (!must_begindir &&
               (skip_dir || fascist_firewall_allows_rs(&d->fake_status, FIREWALL_DIR_CONNECTION,
                                                       st.try_ip_pref)))
        smartlist_add(overloaded ? overloaded_direct : direct, ent);
    }
    SMARTLIST_FOREACH_END(d);

    // The order is the preference: an overloaded server reachable by tunnel still beats an idle
    // one reachable only directly. The first non-empty list settles the pass, even if the weighted
    // draw yields nothing.
    for (smartlist_t *pick_from : {tunnel, overloaded_tunnel, direct, overloaded_direct}) {
      if (smartlist_len(pick_from)) {
        const dir_server_t *ds = dirserver_choose_by_weight(pick_from, auth_weight);
        if (ds)
          result = &ds->fake_status;
        break;
      }
    }
    smartlist_free(tunnel);
    smartlist_free(overloaded_tunnel);
    smartlist_free(direct);
    smartlist_free(overloaded_direct);
    // The || tries the family retry first and touches the exclusion state only if that one is
    // refused. The lists are already freed here, but result points into a server entry, not into a
    // list.
    if (result || !(st.retry_other_family(options) || st.retry_without_exclusion(options)))
      break;
  }
  router_picked_poor_directory_log(result);
  if (n_busy_out)
    *n_busy_out = st.n_busy;
  return result;
}

// Wraps the search with the PDS_RETRY_WHEN_NONE step. The list must not be null, as its length is
// read first; both callers use getters that create it.
const routerstatus_t *router_pick_dirserver_generic(smartlist_t *sourcelist,
                                                    dirinfo_type_t type, int flags)
{
  // With a single configured server, refusing ourselves could leave no candidate at all, so the
  // self check is dropped.
  if (smartlist_len(sourcelist) == 1)
    flags |= PDS_SELF_OK;
  int busy = 0;
  const routerstatus_t *choice =
      router_pick_trusteddirserver_impl(sourcelist, type, flags, &busy);
  if (choice || !(flags & PDS_RETRY_WHEN_NONE))
    return choice;
  if (busy) {
    // Servers we already fetch from were left out on purpose: marking the
    // others up would not make them less busy.
    zub_require(flags & (PDS_NO_EXISTING_SERVERDESC_FETCH | PDS_NO_EXISTING_MICRODESC_FETCH));
    return nullptr;
  }
  log_info(LD_DIR, "No dirservers are reachable. Trying them all again.");
  mark_all_dirservers_up(sourcelist);
  return router_pick_trusteddirserver_impl(sourcelist, type, flags, nullptr);
}

// Works like the search over configured servers, but on the node list: it needs a consensus, also
// requires the nodes to be valid directories, and weights by bandwidth. The result is the node's
// own consensus entry, borrowed.
const routerstatus_t *router_pick_directory_server_impl(dirinfo_type_t type, int flags,
                                                        int *n_busy_out)
{
  const networkstatus_t *consensus = networkstatus_get_latest_consensus();
  if (!consensus)
    return nullptr;
  const or_options_t *options = get_options();
  const time_t now = time(nullptr);
  const int requireother = !(flags & PDS_SELF_OK);
  const int fascistfirewall = !(flags & PDS_SKIP_FIREWALL_CHECK);
  const int no_serverdesc_fetching = flags & PDS_NO_EXISTING_SERVERDESC_FETCH;
  const int no_microdesc_fetching = flags & PDS_NO_EXISTING_MICRODESC_FETCH;
  const int must_begindir = directory_must_use_begindir(options);
  const node_t *result = nullptr;
  search_state_t st;

  for (;;) {
    smartlist_t *lists[6];
    for (auto &l : lists)
      l = smartlist_new();
    // The order is both the index into lists and the preference. The tunnel and direct groups must
    // keep the same inner order, because kind is added to the first member of either.
    enum { TUNNEL, OVERLOADED_TUNNEL, TRUSTED_TUNNEL, DIRECT, OVERLOADED_DIRECT, TRUSTED_DIRECT };
    const int skip_or = router_skip_or_reachability(options, st.try_ip_pref);
    const int skip_dir = router_skip_dir_reachability(options, st.try_ip_pref);
    SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(nodelist_get_list()), const node_t *, node) {
      if (!node->rs || !node->is_running || !node->is_valid || !node_is_dir(node))
        continue;
      if (requireother && nodelist_hooks()->router_digest_is_me(node->identity))
        continue;
      const int is_trusted = router_digest_is_trusted_dir(node->identity);
      const int is_trusted_extrainfo =
          router_digest_is_trusted_dir_type(node->identity, EXTRAINFO_DIRINFO);
      if ((type & EXTRAINFO_DIRINFO) &&
          !router_supports_extrainfo(node->identity, is_trusted_extrainfo))
        continue;
      const routerstatus_t *status = node->rs;
      if (st.try_excluding &&
          routerset_contains_routerstatus(options->ExcludeNodes, status, node->country)) {
        ++st.n_excluded;
        continue;
      }
      if (router_is_already_dir_fetching_(status->addr, &status->ipv6_addr, status->dir_port,
                                          no_serverdesc_fetching, no_microdesc_fetching)) {
        ++st.n_busy;
        continue;
      }
      // Being trusted wins over being overloaded, so authorities stay on their own lists. An
      // overloaded ordinary node reachable only by Dir port gets 3 + 1 = 4, OVERLOADED_DIRECT.
      const int kind = is_trusted ? 2 : is_overloaded(status, now) ? 1 : 0;
      void *ent = const_cast<node_t *>(node);
      if (!fascistfirewall || skip_or ||
          fascist_firewall_allows_node(node, FIREWALL_OR_CONNECTION, st.try_ip_pref))
        smartlist_add(lists[TUNNEL + kind], ent);
      else if (!must_begindir &&
               (skip_dir ||
                fascist_firewall_allows_node(node, FIREWALL_DIR_CONNECTION, st.try_ip_pref)))
        smartlist_add(lists[DIRECT + kind], ent);
    }
    SMARTLIST_FOREACH_END(node);

    // Authorities come last within each group, which spares them while an ordinary directory, even
    // an overloaded one, is reachable the same way.
    for (int i = 0; i < 6; ++i) {
      if (!smartlist_len(lists[i]))
        continue;
      // Trusted nodes are drawn without regard to bandwidth, so the load is not steered to the
      // biggest authority.
      if (i == TRUSTED_TUNNEL || i == TRUSTED_DIRECT)
        result = static_cast<const node_t *>(smartlist_choose(lists[i]));
      else
        result = node_sl_choose_by_bandwidth(lists[i], WEIGHT_FOR_DIR);
      break;
    }
    for (auto &l : lists)
      smartlist_free(l);
    if (result || !(st.retry_other_family(options) || st.retry_without_exclusion(options)))
      break;
  }
  if (n_busy_out)
    *n_busy_out = st.n_busy;
  return result ? result->rs : nullptr;
}

}  // namespace

// Builds an entry that copies its strings and digests, so the caller keeps its arguments and owns
// the result until dir_server_add. Returns null for a missing or non-IPv4 address or an unusable
// weight; a null digest is a programming error.
dir_server_t *dir_server_new(int is_authority, const char *nickname, const zub_addr_t *addr,
                             const char *hostname, uint16_t dir_port, uint16_t or_port,
                             const zub_addr_port_t *addrport_ipv6, const char *digest,
                             const char *v3_auth_digest, dirinfo_type_t type, double weight)
{
  zub_require(digest);
  // Written as a negated comparison so that NaN is refused along with negative weights; weight < 0
  // would let NaN through.
  if (!(weight >= 0) || !addr || zub_addr_family(addr) != AF_INET)
    return nullptr;

  auto *ent = zub_new_zero<dir_server_t>();
  ent->nickname = nickname ? zub_strdup(nickname) : nullptr;
  ent->address = hostname ? zub_strdup(hostname) : zub_addr_to_str_dup(addr);
  ent->addr = zub_addr_to_ipv4h(addr);
  ent->dir_port = dir_port;
  ent->or_port = or_port;
  ent->is_running = 1;
  ent->is_authority = is_authority ? 1 : 0;
  ent->type = type;
  ent->weight = weight;
  // The IPv6 address starts unspecified and stays so if the given one is of the wrong family; the
  // entry is still made, with IPv4 only.
  zub_addr_make_unspec(&ent->ipv6_addr);
  if (addrport_ipv6) {
    if (zub_addr_family(&addrport_ipv6->addr) != AF_INET6) {
      log_warn(LD_BUG, "Hey, I got a non-ipv6 addr as addrport_ipv6.");
    } else {
      zub_addr_copy(&ent->ipv6_addr, &addrport_ipv6->addr);
      ent->ipv6_orport = addrport_ipv6->port;
    }
  }
  // Digests are DIGEST_LEN raw bytes, not strings, and may contain zero bytes, hence memcpy.
  memcpy(ent->digest, digest, DIGEST_LEN);
  // The v3 digest is kept only for servers of the V3_DIRINFO type, the same bit
  // trusteddirserver_get_by_v3_auth_digest checks.
  if (v3_auth_digest && (type & V3_DIRINFO))
    memcpy(ent->v3_identity_digest, v3_auth_digest, DIGEST_LEN);

  if (nickname)
    zub_asprintf(&ent->description, "directory server \"%s\" at %s:%d", nickname, ent->address,
                 (int)dir_port);
  else
    zub_asprintf(&ent->description, "directory server at %s:%d", ent->address, (int)dir_port);

  // The firewall, exclusion and logging helpers work on a routerstatus_t, so the entry carries one
  // mirroring its own fields. It copies the IPv6 fields from the entry, after the family check
  // above, not from the argument.
  routerstatus_t *rs = &ent->fake_status;
  rs->addr = ent->addr;
  memcpy(rs->identity_digest, digest, DIGEST_LEN);
  if (nickname)
    strlcpy(rs->nickname, nickname, sizeof(rs->nickname));
  else
    rs->nickname[0] = '\0';
  rs->dir_port = dir_port;
  rs->or_port = or_port;
  zub_addr_copy(&rs->ipv6_addr, &ent->ipv6_addr);
  rs->ipv6_orport = ent->ipv6_orport;
  return ent;
}

// Makes an authority entry, resolving its address first. A null address means this process is the
// authority, and its own address is looked up instead. Returns null if the lookup fails or
// dir_server_new refuses the values.
dir_server_t *trusted_dir_server_new(const char *nickname, const char *address,
                                     uint16_t dir_port, uint16_t or_port,
                                     const zub_addr_port_t *addrport_ipv6, const char *digest,
                                     const char *v3_auth_digest, dirinfo_type_t type,
                                     double weight)
{
  uint32_t a = 0;
  char *hostname = nullptr;
  if (address) {
    if (zub_lookup_hostname(address, &a) != 0) {
      log_warn(LD_CONFIG, "Unable to lookup address for directory server at '%s'", address);
      return nullptr;
    }
    hostname = zub_strdup(address);
  } else {
    if (nodelist_hooks()->resolve_my_address(LOG_WARN, get_options(), &a, nullptr, &hostname) < 0) {
      log_warn(LD_CONFIG,
               "Couldn't find a suitable address when adding ourself as a trusted directory "
               "server.");
      return nullptr;
    }
    // Finding our address need not give a host name; the dotted address then stands in for it.
    if (!hostname)
      hostname = zub_dup_ip(a);
  }
  zub_addr_t addr;
  zub_addr_from_ipv4n(&addr, htonl(a));
  dir_server_t *ent = dir_server_new(1, nickname, &addr, hostname, dir_port, or_port,
                                     addrport_ipv6, digest, v3_auth_digest, type, weight);
  // dir_server_new made its own copy, so this one is released whether or not an entry came back.
  zub_free(hostname);
  return ent;
}

// Makes a nameless, non-authority entry credited with all kinds of directory information; its
// address text is derived from addr.
dir_server_t *fallback_dir_server_new(const zub_addr_t *addr, uint16_t dir_port,
                                      uint16_t or_port, const zub_addr_port_t *addrport_ipv6,
                                      const char *id_digest, double weight)
{
  return dir_server_new(0, nullptr, addr, nullptr, dir_port, or_port, addrport_ipv6, id_digest,
                        nullptr, ALL_DIRINFO, weight);
}

smartlist_t *router_get_trusted_dir_servers_mutable(void)
{
  if (!trusted_dir_servers)
    trusted_dir_servers = smartlist_new();
  return trusted_dir_servers;
}

const smartlist_t *router_get_trusted_dir_servers(void)
{
  return router_get_trusted_dir_servers_mutable();
}

smartlist_t *router_get_fallback_dir_servers_mutable(void)
{
  if (!fallback_dir_servers)
    fallback_dir_servers = smartlist_new();
  return fallback_dir_servers;
}

const smartlist_t *router_get_fallback_dir_servers(void)
{
  return router_get_fallback_dir_servers_mutable();
}

// Takes ownership of the entry. An authority is listed twice but is still one object, freed once
// through the fallback list. There is no check for duplicates, and digest lookups return the first
// match.
void dir_server_add(dir_server_t *ent)
{
  if (ent->is_authority)
    smartlist_add(router_get_trusted_dir_servers_mutable(), ent);
  smartlist_add(router_get_fallback_dir_servers_mutable(), ent);
  router_dir_info_changed();
}

// Destroys the entries through the fallback list, which holds them all, and merely empties the
// trusted list; freeing through both would free authorities twice. Pointers obtained from lookups
// or pickers are invalid afterwards.
void clear_dir_servers(void)
{
  smartlist_t *fallbacks = router_get_fallback_dir_servers_mutable();
  SMARTLIST_FOREACH(fallbacks, dir_server_t *, ds, dir_server_free(ds));
  smartlist_clear(fallbacks);
  smartlist_clear(router_get_trusted_dir_servers_mutable());
  router_dir_info_changed();
}

void dirlist_free_all(void)
{
  clear_dir_servers();
  smartlist_free(trusted_dir_servers);
  smartlist_free(fallback_dir_servers);
}

// Counts authorities sharing at least one bit with type, so a combined mask counts each server
// once and a type of 0 gives 0.
int get_n_authorities(dirinfo_type_t type)
{
  if (!trusted_dir_servers)
    return 0;
  int n = 0;
  SMARTLIST_FOREACH(trusted_dir_servers, dir_server_t *, ds, if (ds->type & type) ++n);
  return n;
}

// The returned entry is borrowed and valid until the lists are cleared. A null digest simply finds
// nothing.
dir_server_t *router_get_trusteddirserver_by_digest(const char *digest)
{
  if (!trusted_dir_servers || !digest)
    return nullptr;
  SMARTLIST_FOREACH(trusted_dir_servers, dir_server_t *, ds, {
    if (zub_memeq(ds->digest, digest, DIGEST_LEN))
      return ds;
  });
  return nullptr;
}

dir_server_t *router_get_fallback_dirserver_by_digest(const char *digest)
{
  if (!fallback_dir_servers || !digest)
    return nullptr;
  SMARTLIST_FOREACH(fallback_dir_servers, dir_server_t *, ds, {
    if (zub_memeq(ds->digest, digest, DIGEST_LEN))
      return ds;
  });
  return nullptr;
}

int router_digest_is_fallback_dir(const char *digest)
{
  return router_get_fallback_dirserver_by_digest(digest) != nullptr;
}

// Searches by v3 identity digest, which is separate from the server's identity digest. Unlike the
// lookups above, it needs a non-null argument once the trusted list exists.
dir_server_t *trusteddirserver_get_by_v3_auth_digest(const char *d)
{
  if (!trusted_dir_servers)
    return nullptr;
  SMARTLIST_FOREACH(trusted_dir_servers, dir_server_t *, ds, {
    if (zub_memeq(ds->v3_identity_digest, d, DIGEST_LEN) && (ds->type & V3_DIRINFO))
      return ds;
  });
  return nullptr;
}

int router_digest_is_trusted_dir_type(const char *digest, dirinfo_type_t type)
{
  if (!trusted_dir_servers)
    return 0;
  // An authority trusts itself for any type, even if its own entry is not in the list or lacks
  // that bit.
  if (authdir_mode(get_options()) && nodelist_hooks()->router_digest_is_me(digest))
    return 1;
  const dir_server_t *ds = router_get_trusteddirserver_by_digest(digest);
  if (!ds)
    return 0;
  // A type of 0 asks only whether the digest belongs to an authority; otherwise one shared bit is
  // enough.
  return !type || (type & ds->type) != 0;
}

// Gives each listed server another chance. Liveness is kept in the entry and in its node, and the
// 503 time in the consensus entry, so each is reset where it exists; a server unknown to the
// consensus just has its own flag set. A null list is accepted.
void mark_all_dirservers_up(smartlist_t *servers)
{
  if (!servers)
    return;
  SMARTLIST_FOREACH_BEGIN (servers, dir_server_t *, ds) {
    ds->is_running = 1;
    if (node_t *node = node_get_mutable_by_id(ds->digest))
      node->is_running = 1;
    if (routerstatus_t *rs = router_get_mutable_consensus_status_by_id(ds->digest)) {
      rs->last_dir_503_at = 0;
      // Sent after the 503 time is cleared, so controllers are told about the updated entry.
      control_event_networkstatus_changed_single(rs);
    }
  }
  SMARTLIST_FOREACH_END(ds);
  router_dir_info_changed();
}

// Covers authorities as well, since they are on the fallback list too. That list may still be null
// here, which mark_all_dirservers_up tolerates.
void router_reset_status_download_failures(void)
{
  mark_all_dirservers_up(fallback_dir_servers);
}

const routerstatus_t *router_pick_trusteddirserver(dirinfo_type_t type, int flags)
{
  return router_pick_dirserver_generic(router_get_trusted_dir_servers_mutable(), type, flags);
}

const routerstatus_t *router_pick_fallback_dirserver(dirinfo_type_t type, int flags)
{
  return router_pick_dirserver_generic(router_get_fallback_dir_servers_mutable(), type, flags);
}

const routerstatus_t *router_pick_directory_server(dirinfo_type_t type, int flags)
{
  int busy = 0;
  const routerstatus_t *choice = router_pick_directory_server_impl(type, flags, &busy);
  if (choice || !(flags & PDS_RETRY_WHEN_NONE))
    return choice;
  // A busy server means suitable directories exist but are already being fetched from; marking
  // others up would not free them, so the caller gets null and can wait.
  if (busy) {
    zub_require(flags & (PDS_NO_EXISTING_SERVERDESC_FETCH | PDS_NO_EXISTING_MICRODESC_FETCH));
    return nullptr;
  }
  log_info(LD_DIR, "No reachable router entries for dirservers. Trying them all again.");
  router_reset_status_download_failures();
  // The second search is final: its result is returned as it stands, so a null here cannot start a
  // loop.
  return router_pick_directory_server_impl(type, flags, nullptr);
}

// Checks both families against the same directory port. An IPv4 address of 0 means none and is
// skipped, and ipv6_addr may be null.
int router_is_already_dir_fetching_(uint32_t ipv4_addr, const zub_addr_t *ipv6_addr,
                                    uint16_t dir_port, int serverdesc, int microdesc)
{
  if (ipv4_addr) {
    zub_addr_t v4;
    zub_addr_from_ipv4n(&v4, htonl(ipv4_addr));
    if (already_fetching_at(&v4, dir_port, serverdesc, microdesc))
      return 1;
  }
  return ipv6_addr && already_fetching_at(ipv6_addr, dir_port, serverdesc, microdesc);
}

// A relay qualifies through its own descriptor saying it caches extra-info. Without a node or a
// router descriptor, the caller's word that it is a trusted extra-info server decides.
int router_supports_extrainfo(const char *identity_digest, int is_trusted_extrainfo)
{
  const node_t *node = node_get_by_id(identity_digest);
  if (node && node->ri && node->ri->caches_extra_info)
    return 1;
  return is_trusted_extrainfo ? 1 : 0;
}
