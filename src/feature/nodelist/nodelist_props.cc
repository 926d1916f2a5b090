// What the rest of the daemon asks of a node, each answered from its
// documents in one fixed order: consensus entry, descriptor and
// microdescriptor disagree, and callers must all see the same answer.

#include <bsd/string.h>

#include <cstdio>
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/policies.h"
#include "feature/client/bridges.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/zubcert.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/inaddr.h"
#include "lib/string/util_string.h"

namespace {

// Takes host order, the form in which descriptors and consensus entries are read here. The checker
// wants network order, so without htonl a little-endian machine would test 0x01020304 as
// 0x04030201.
bool ipv4h_valid(uint32_t addr)
{
  return zub_addr_is_valid_ipv4n(htonl(addr), 0);
}

void set_ipv4h(zub_addr_t *out, uint32_t addr)
{
  zub_addr_from_ipv4n(out, htonl(addr));
}

// Written before any document is consulted, so the caller's out-parameter is defined even when
// nothing qualifies. The node_has_ipv6 port tests rely on v6_valid refusing this value.
void ap_none(zub_addr_port_t *ap, sa_family_t family)
{
  zub_addr_make_null(&ap->addr, family);
  ap->port = 0;
}

// Address and port are judged as a pair: a good address with port 0 is no usable endpoint.
bool v6_valid(const zub_addr_t *addr, uint16_t port)
{
  return zub_addr_is_valid(addr, 0) && zub_port_is_valid(port, 0);
}

// The consensus entry decides as soon as it exists; the descriptor's flags are read only for nodes
// outside the consensus, such as bridges.
const protover_summary_flags_t *node_get_protover_summary_flags(const node_t *node)
{
  if (node->rs)
    return &node->rs->pv;
  if (node->ri)
    return &node->ri->pv;
  // A zeroed static object stands for "supports nothing", so callers can dereference the result
  // without a null test. Reaching it is unexpected and is reported once.
  static const protover_summary_flags_t none = {};
  zub_expect_once(node->rs || node->ri);
  return &none;
}

// A key of all zero bytes counts as absent, just like a null pointer.
bool curve25519_nonzero(const curve25519_public_key_t *key)
{
  return key && !zub_mem_is_zero(key->public_key, CURVE25519_PUBKEY_LEN);
}

}  // namespace

// ---- Identity and names ----

const char *node_get_rsa_id_digest(const node_t *node)
{
  zub_require(node);
  return node->identity;
}

const char *node_get_nickname(const node_t *node)
{
  zub_require(node);
  if (node->rs)
    return node->rs->nickname;
  if (node->ri)
    return node->ri->nickname;
  return nullptr;
}

void node_get_verbose_nickname_by_id(const char *id_digest, char *verbose_name_out)
{
  // An identity without a node still gets a description, made of its hex digits with no nickname.
  const node_t *node = node_get_by_id(id_digest);
  if (node) {
    node_get_verbose_nickname(node, verbose_name_out);
    return;
  }
  format_node_description(verbose_name_out, id_digest, 0, nullptr, nullptr, 0);
}

void node_get_verbose_nickname(const node_t *node, char *verbose_name_out)
{
  format_node_description(verbose_name_out, node->identity, 0, node_get_nickname(node), nullptr,
                          0);
}

int node_nickname_matches(const node_t *node, const char *nickname)
{
  const char *n = node_get_nickname(node);
  // A leading "$" announces a hexadecimal identity, so such a string skips the plain comparison
  // and goes to the digest matcher, which also receives the known nickname to check a suffix after
  // the digits.
  if (n && nickname[0] != '$' && !strcasecmp(n, nickname))
    return 1;
  return hex_digest_nickname_matches(nickname, node->identity, n);
}

int node_is_me(const node_t *node)
{
  return nodelist_hooks()->router_digest_is_me(node->identity);
}

// Collects a candidate from each document, discarding all-zero keys with a report, and then
// compares them. The result points into the descriptor or microdescriptor, so it must not be used
// after that document is freed.
const ed25519_public_key_t *node_get_ed25519_id(const node_t *node)
{
  const ed25519_public_key_t *ri_pk = nullptr, *md_pk = nullptr;
  if (node->ri && node->ri->cache_info.signing_key_cert) {
    ri_pk = &node->ri->cache_info.signing_key_cert->signing_key;
    if (zub_bug_if(ed25519_public_key_is_zero(ri_pk)))
      ri_pk = nullptr;
  }
  if (node->md && node->md->ed25519_identity_pkey) {
    md_pk = node->md->ed25519_identity_pkey;
    if (zub_bug_if(ed25519_public_key_is_zero(md_pk)))
      md_pk = nullptr;
  }
  // Two differing keys leave no way to tell which is right, so the node is treated as having none.
  // Callers such as node_supports_ed25519_link_authentication then answer no.
  if (ri_pk && md_pk && !ed25519_pubkey_eq(ri_pk, md_pk)) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Inconsistent ed25519 identities in the nodelist");
    return nullptr;
  }
  return ri_pk ? ri_pk : md_pk;
}

int node_ed25519_id_matches(const node_t *node, const ed25519_public_key_t *id)
{
  const ed25519_public_key_t *node_id = node_get_ed25519_id(node);
  // A node with a key matches only that key, and a null id fails. A node without one, including
  // one whose documents disagree, matches only a null or all-zero id, so "no key expected" and "no
  // key known" agree.
  if (node_id && !ed25519_public_key_is_zero(node_id))
    return id && ed25519_pubkey_eq(node_id, id);
  return !id || ed25519_public_key_is_zero(id);
}

const char *node_describe(const node_t *node)
{
  // Each call overwrites the last result: describing two nodes in one log statement would print
  // the same text twice. Copy the first before asking for the second.
  static char buf[NODE_DESC_BUF_LEN];
  if (!node)
    return "<null>";
  // The consensus entry first: only it can call the relay named.
  if (node->rs)
    return format_node_description(buf, node->identity, node->rs->is_named, node->rs->nickname,
                                   nullptr, node->rs->addr);
  if (node->ri)
    return format_node_description(buf, node->identity, 0, node->ri->nickname, nullptr,
                                   node->ri->addr);
  return format_node_description(buf, node->identity, 0, nullptr, nullptr, 0);
}

// ---- Documents and roles ----

int node_has_any_descriptor(const node_t *node)
{
  // A microdescriptor counts only beside a consensus entry, because it lacks the IPv4 address and
  // nickname that the entry supplies. A server descriptor is enough by itself.
  return node->ri || (node->rs && node->md);
}

int node_has_preferred_descriptor(const node_t *node, int for_direct_connect)
{
  // A full descriptor is demanded in two cases: when connecting directly to one of our configured
  // bridges, and when this process does not build circuits from microdescriptors. With
  // for_direct_connect zero, the bridge hook is not consulted at all.
  const bool needs_ri =
      (for_direct_connect && nodelist_hooks()->node_is_a_configured_bridge(node)) ||
      !we_use_microdescriptors_for_circuits(get_options());
  if (needs_ri)
    return node->ri != nullptr;
  return node->rs && node->md;
}

uint8_t node_get_purpose(const node_t *node)
{
  // Purpose is read from the descriptor alone, so a node without one reports the general purpose
  // whatever its real role.
  return node->ri ? node->ri->purpose : ROUTER_PURPOSE_GENERAL;
}

int node_is_dir(const node_t *node)
{
  // The consensus flag is final when there is an entry: a descriptor offering tunnelled directory
  // requests does not override an entry without the flag.
  if (node->rs)
    return node->rs->is_v2_dir;
  if (node->ri)
    return node->ri->supports_tunnelled_dir_requests;
  return 0;
}

const char *node_get_platform(const node_t *node)
{
  return node->ri ? node->ri->platform : nullptr;
}

long node_get_declared_uptime(const node_t *node)
{
  return node->ri ? node->ri->uptime : -1;
}

const smartlist_t *node_get_declared_family(const node_t *node)
{
  // A descriptor that declares no family does not end the search; the microdescriptor's list is
  // still tried. The list returned belongs to the document.
  if (node->ri && node->ri->declared_family)
    return node->ri->declared_family;
  if (node->md && node->md->family)
    return node->md->family;
  return nullptr;
}

int node_is_good_exit(const node_t *node)
{
  return node->is_exit && !node->is_bad_exit;
}

int node_is_unreliable(const node_t *node, int need_uptime, int need_capacity, int need_guard)
{
  // A zero need switches its test off. For example, need_uptime 1 with need_capacity 0 accepts a
  // stable but slow node, while 1 and 1 calls that same node unreliable.
  return (need_uptime && !node->is_stable) || (need_capacity && !node->is_fast) ||
         (need_guard && !node->is_possible_guard);
}

int node_allows_single_hop_exits(const node_t *node)
{
  return node && node->ri && node->ri->allow_single_hop_exits;
}

// ---- Protocol support ----

int node_supports_v3_hsdir(const node_t *node)
{
  zub_require(node);
  return node_get_protover_summary_flags(node)->supports_v3_hsdir;
}

int node_supports_ed25519_hs_intro(const node_t *node)
{
  zub_require(node);
  return node_get_protover_summary_flags(node)->supports_ed25519_hs_intro;
}

int node_supports_v3_rendezvous_point(const node_t *node)
{
  zub_require(node);
  return node_get_protover_summary_flags(node)->supports_v3_rendezvous_point;
}

int node_supports_ed25519_link_authentication(const node_t *node, int compatible_with_us)
{
  // Protocol support alone is not enough: without one agreed Ed25519 identity there is nothing to
  // authenticate the link against.
  if (!node_get_ed25519_id(node))
    return 0;
  const protover_summary_flags_t *pv = node_get_protover_summary_flags(node);
  // The compat flag covers handshakes this program can take part in, the any flag those of any
  // variety, so callers choose by whether we are one end of the link.
  return compatible_with_us ? pv->supports_ed25519_link_handshake_compat
                            : pv->supports_ed25519_link_handshake_any;
}

// ---- Keys ----

const curve25519_public_key_t *node_get_curve25519_onion_key(const node_t *node)
{
  if (!node)
    return nullptr;
  if (routerinfo_has_curve25519_onion_key(node->ri))
    return node->ri->onion_curve25519_pkey;
  // Reached when the descriptor offers no usable key. The returned pointer is borrowed from the
  // microdescriptor, and a zero key falls through to null, which keeps
  // node_has_curve25519_onion_key from promising an unusable one.
  if (node->md && curve25519_nonzero(node->md->onion_curve25519_pkey))
    return node->md->onion_curve25519_pkey;
  return nullptr;
}

int node_has_curve25519_onion_key(const node_t *node)
{
  return node_get_curve25519_onion_key(node) != nullptr;
}

crypto_pk_t *node_get_rsa_onion_key(const node_t *node)
{
  if (!node)
    return nullptr;
  // The documents keep this key in encoded form with a length, so a key object is built on each
  // call; that is why the caller owns the result, unlike the borrowed curve25519 key.
  if (node->ri && node->ri->onion_pkey)
    return router_get_rsa_onion_pkey(node->ri->onion_pkey, node->ri->onion_pkey_len);
  if (node->rs && node->md && node->md->onion_pkey)
    return router_get_rsa_onion_pkey(node->md->onion_pkey, node->md->onion_pkey_len);
  return nullptr;
}

// ---- Exit policy ----

int node_exit_policy_rejects_all(const node_t *node)
{
  // The node's own flag overrides whatever policy its documents carry.
  if (node->rejects_all)
    return 1;
  if (node->ri)
    return node->ri->policy_is_reject_star;
  // A microdescriptor with no policy summary means rejection, and so does having no descriptor of
  // either kind: an unknown policy is never taken for an exit.
  if (node->md)
    return !node->md->exit_policy || short_policy_is_reject_star(node->md->exit_policy);
  return 1;
}

int node_exit_policy_is_exact(const node_t *node, sa_family_t family)
{
  switch (family) {
    case AF_UNSPEC:
      return 1;
    // Only a full descriptor holds the address-by-address IPv4 policy; a microdescriptor has just
    // a port summary. IPv6 policy is a summary in both, hence the constant 0 below.
    case AF_INET:
      return node->ri != nullptr;
    case AF_INET6:
      return 0;
    default:
      zub_unreachable_once();
      return 1;
  }
}

int router_exit_policy_all_nodes_reject(const zub_addr_t *addr, uint16_t port, int need_uptime,
                                        const smartlist_t *refused)
{
  SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(nodelist_get_list()), const node_t *, node) {
    // Nodes that are down, or unstable when uptime matters, cannot serve the stream, so their
    // willingness does not count.
    if (!node->is_running || (need_uptime && !node->is_stable))
      continue;
    if (refused && smartlist_contains_digest(refused, node->identity))
      continue;
    const addr_policy_result_t r = compare_zub_addr_to_node_policy(addr, port, node);
    // One probable acceptance is enough to answer 0, because summaries cannot give certainty and a
    // strict test would write off usable exits. An empty list yields 1.
    if (r == ADDR_POLICY_ACCEPTED || r == ADDR_POLICY_PROBABLY_ACCEPTED)
      return 0;
  } SMARTLIST_FOREACH_END(node);
  return 1;
}

const node_t *router_find_exact_exit_enclave(const char *address, uint16_t port)
{
  struct in_addr in;
  // Only a literal dotted address is handled; a hostname fails to parse and gives null without any
  // lookup.
  if (!zub_inet_aton(address, &in))
    return nullptr;
  const uint32_t addr = ntohl(in.s_addr);
  zub_addr_t a;
  set_ipv4h(&a, addr);
  const or_options_t *options = get_options();
  SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(nodelist_get_list()), const node_t *, node) {
    // Demands a definite acceptance, unlike router_exit_policy_all_nodes_reject, which also takes
    // a probable one. The cheap address comparison comes first, sparing most nodes the policy and
    // exclusion checks.
    if (node_get_prim_addr_ipv4h(node) == addr && node->is_running &&
        compare_zub_addr_to_node_policy(&a, port, node) == ADDR_POLICY_ACCEPTED &&
        !routerset_contains_node(options->ExcludeExitNodesUnion_, node))
      return node;
  } SMARTLIST_FOREACH_END(node);
  return nullptr;
}

// ---- Addresses and ports ----

void node_get_prim_orport(const node_t *node, zub_addr_port_t *ap_out)
{
  zub_require(ap_out);
  zub_require(node->ri || node->rs);
  // Starting from none matters because both assignments below are conditional. Each takes address
  // and port from a single document, so the pair is never mixed from two.
  ap_none(ap_out, AF_INET);
  // The consensus entry is what the authorities checked, so it wins.
  if (node->ri && ipv4h_valid(node->ri->addr) && zub_port_is_valid(node->ri->or_port, 0)) {
    set_ipv4h(&ap_out->addr, node->ri->addr);
    ap_out->port = node->ri->or_port;
  }
  if (node->rs && ipv4h_valid(node->rs->addr) && zub_port_is_valid(node->rs->or_port, 0)) {
    set_ipv4h(&ap_out->addr, node->rs->addr);
    ap_out->port = node->rs->or_port;
  }
}

void node_get_addr(const node_t *node, zub_addr_t *addr_out)
{
  zub_addr_port_t ap;
  // The address comes out only as part of a valid OR endpoint: a document with a good address but
  // OR port 0 contributes nothing, and the result may be the null IPv4 address.
  node_get_prim_orport(node, &ap);
  *addr_out = ap.addr;
}

uint32_t node_get_prim_addr_ipv4h(const node_t *node)
{
  // No port is examined here, so this can yield an address where node_get_addr gives the null one.
  if (node->ri && ipv4h_valid(node->ri->addr))
    return node->ri->addr;
  if (node->rs && ipv4h_valid(node->rs->addr))
    return node->rs->addr;
  return 0;
}

void node_get_address_string(const node_t *node, char *buf, size_t len)
{
  const uint32_t addr = node_get_prim_addr_ipv4h(node);
  // The 0 that means "no address" fails this test, so the caller gets an empty string instead of a
  // printed zero address. The length check below keeps a zero-sized buffer untouched.
  if (ipv4h_valid(addr)) {
    zub_addr_t a;
    set_ipv4h(&a, addr);
    zub_addr_to_str(buf, &a, len, 0);
  } else if (len > 0) {
    buf[0] = '\0';
  }
}

void node_get_pref_ipv6_orport(const node_t *node, zub_addr_port_t *ap_out)
{
  zub_require(ap_out);
  zub_require(node->ri || node->rs);
  ap_none(ap_out, AF_INET6);
  // Address and port must both be valid in the same document. If the descriptor has an IPv6
  // address with port 0, it is passed over whole and the consensus entry is tried, then the
  // microdescriptor.
  if (node->ri && v6_valid(&node->ri->ipv6_addr, node->ri->ipv6_orport)) {
    ap_out->addr = node->ri->ipv6_addr;
    ap_out->port = node->ri->ipv6_orport;
  } else if (node->rs && v6_valid(&node->rs->ipv6_addr, node->rs->ipv6_orport)) {
    ap_out->addr = node->rs->ipv6_addr;
    ap_out->port = node->rs->ipv6_orport;
  } else if (node->md && v6_valid(&node->md->ipv6_addr, node->md->ipv6_orport)) {
    ap_out->addr = node->md->ipv6_addr;
    ap_out->port = node->md->ipv6_orport;
  }
}

int node_has_ipv6_orport(const node_t *node)
{
  zub_addr_port_t ap;
  node_get_pref_ipv6_orport(node, &ap);
  return v6_valid(&ap.addr, ap.port);
}

int node_has_ipv6_addr(const node_t *node)
{
  // Ignores ports, so this may be true where node_has_ipv6_orport is false.
  return (node->ri && zub_addr_is_valid(&node->ri->ipv6_addr, 0)) ||
         (node->rs && zub_addr_is_valid(&node->rs->ipv6_addr, 0)) ||
         (node->md && zub_addr_is_valid(&node->md->ipv6_addr, 0));
}

int node_ipv6_or_preferred(const node_t *node)
{
  zub_require(node->ri || node->rs);
  // With IPv6 ruled out by configuration, the answer is 0 even for a node that has no usable IPv4
  // endpoint.
  if (!fascist_firewall_use_ipv6(get_options()))
    return 0;
  zub_addr_port_t v4;
  node_get_prim_orport(node, &v4);
  const bool v4_ok = zub_addr_is_valid(&v4.addr, 0) && zub_port_is_valid(v4.port, 0);
  // Preference never selects a missing endpoint. A node marked ipv6_preferred without a valid IPv6
  // OR port gives 0, so node_get_pref_orport falls back to IPv4; a node lacking valid IPv4 gives 1
  // if it has IPv6, marked or not.
  if (node->ipv6_preferred || !v4_ok)
    return node_has_ipv6_orport(node);
  return 0;
}

void node_get_pref_orport(const node_t *node, zub_addr_port_t *ap_out)
{
  if (node_ipv6_or_preferred(node))
    node_get_pref_ipv6_orport(node, ap_out);
  else
    node_get_prim_orport(node, ap_out);
}

void node_get_prim_dirport(const node_t *node, zub_addr_port_t *ap_out)
{
  zub_require(ap_out);
  zub_require(node->ri || node->rs);
  // As with the OR port, the pair stays null with port 0 when no document advertises a valid
  // directory port, which is normal for relays that serve directory data only through their OR
  // port.
  ap_none(ap_out, AF_INET);
  if (node->ri && ipv4h_valid(node->ri->addr) && zub_port_is_valid(node->ri->dir_port, 0)) {
    set_ipv4h(&ap_out->addr, node->ri->addr);
    ap_out->port = node->ri->dir_port;
  }
  if (node->rs && ipv4h_valid(node->rs->addr) && zub_port_is_valid(node->rs->dir_port, 0)) {
    set_ipv4h(&ap_out->addr, node->rs->addr);
    ap_out->port = node->rs->dir_port;
  }
}

void node_get_pref_ipv6_dirport(const node_t *node, zub_addr_port_t *ap_out)
{
  zub_require(ap_out);
  zub_require(node->ri || node->rs);
  ap_none(ap_out, AF_INET6);
  // Microdescriptors carry no directory port.
  if (node->ri && v6_valid(&node->ri->ipv6_addr, node->ri->dir_port)) {
    ap_out->addr = node->ri->ipv6_addr;
    ap_out->port = node->ri->dir_port;
  } else if (node->rs && v6_valid(&node->rs->ipv6_addr, node->rs->dir_port)) {
    ap_out->addr = node->rs->ipv6_addr;
    ap_out->port = node->rs->dir_port;
  }
}

int node_has_ipv6_dirport(const node_t *node)
{
  zub_addr_port_t ap;
  node_get_pref_ipv6_dirport(node, &ap);
  return v6_valid(&ap.addr, ap.port);
}

int node_ipv6_dir_preferred(const node_t *node)
{
  zub_require(node->ri || node->rs);
  const or_options_t *options = get_options();
  if (!fascist_firewall_use_ipv6(options))
    return 0;
  zub_addr_port_t v4;
  node_get_prim_dirport(node, &v4);
  const bool v4_ok = zub_addr_is_valid(&v4.addr, 0) && zub_port_is_valid(v4.port, 0);
  // The preference here comes from the options, not from the node's ipv6_preferred mark, which
  // governs only the OR port. Either reason still needs a valid IPv6 directory endpoint.
  if (!v4_ok || fascist_firewall_prefer_ipv6_dirport(options))
    return node_has_ipv6_dirport(node);
  return 0;
}

void node_get_pref_dirport(const node_t *node, zub_addr_port_t *ap_out)
{
  if (node_ipv6_dir_preferred(node))
    node_get_pref_ipv6_dirport(node, ap_out);
  else
    node_get_prim_dirport(node, ap_out);
}

// Each family is settled separately, stopping at the first document with a valid pair. A
// descriptor with IPv4 only plus a microdescriptor with IPv6 gives two entries; no valid pair
// anywhere gives an empty list, not null.
smartlist_t *node_get_all_orports(const node_t *node)
{
  smartlist_t *sl = smartlist_new();
  zub_addr_t a;
  if (node->ri && ipv4h_valid(node->ri->addr) && zub_port_is_valid(node->ri->or_port, 0)) {
    set_ipv4h(&a, node->ri->addr);
    smartlist_add(sl, zub_addr_port_new(&a, node->ri->or_port));
  } else if (node->rs && ipv4h_valid(node->rs->addr) && zub_port_is_valid(node->rs->or_port, 0)) {
    set_ipv4h(&a, node->rs->addr);
    smartlist_add(sl, zub_addr_port_new(&a, node->rs->or_port));
  }
  if (node->ri && v6_valid(&node->ri->ipv6_addr, node->ri->ipv6_orport))
    smartlist_add(sl, zub_addr_port_new(&node->ri->ipv6_addr, node->ri->ipv6_orport));
  else if (node->rs && v6_valid(&node->rs->ipv6_addr, node->rs->ipv6_orport))
    smartlist_add(sl, zub_addr_port_new(&node->rs->ipv6_addr, node->rs->ipv6_orport));
  else if (node->md && v6_valid(&node->md->ipv6_addr, node->md->ipv6_orport))
    smartlist_add(sl, zub_addr_port_new(&node->md->ipv6_addr, node->md->ipv6_orport));
  return sl;
}

// ---- Families ----

int addrs_in_same_network_family(const zub_addr_t *a1, const zub_addr_t *a2)
{
  switch (zub_addr_family(a1)) {
    case AF_INET:
      // Compares only the leading 16 bits, so addresses differing in just the third or fourth
      // octet are related, while a different second octet separates them.
      return 0 == zub_addr_compare_masked(a1, a2, 16, CMP_SEMANTIC);
    case AF_INET6:
      // For IPv6 the first two 16-bit groups must agree; everything after them is ignored.
      return 0 == zub_addr_compare_masked(a1, a2, 32, CMP_SEMANTIC);
    default:
      return 0;
  }
}

namespace {

// Whether some entry of `family` names `node`.
bool family_names(const smartlist_t *family, const node_t *node)
{
  // The return inside the macro body leaves this function, not just the loop. Entries may be
  // nicknames or hexadecimal identities, since node_nickname_matches accepts both.
  SMARTLIST_FOREACH(const_cast<smartlist_t *>(family), const char *, name,
                    if (node_nickname_matches(node, name)) return true);
  return false;
}

}  // namespace

// Tries three independent grounds in turn: a shared network, a declaration made by both relays,
// and a set from our own configuration. The first that holds decides.
int nodes_in_same_family(const node_t *node1, const node_t *node2)
{
  const or_options_t *options = get_options();
  if (options->EnforceDistinctSubnets) {
    zub_addr_t a1, a2;
    node_get_addr(node1, &a1);
    node_get_addr(node2, &a2);
    if (addrs_in_same_network_family(&a1, &a2))
      return 1;
  }
  const smartlist_t *f1 = node_get_declared_family(node1);
  const smartlist_t *f2 = node_get_declared_family(node2);
  // Declarations must be mutual. If node1 lists node2 but node2 does not list node1, they are not
  // family on this ground, so a relay cannot claim others one-sidedly.
  if (f1 && f2 && family_names(f1, node2) && family_names(f2, node1))
    return 1;
  if (options->NodeFamilySets) {
    // Both nodes must be in the same configured set; membership in two different sets does not
    // join them.
    SMARTLIST_FOREACH(options->NodeFamilySets, const routerset_t *, rs,
                      if (routerset_contains_node(rs, node1) && routerset_contains_node(rs, node2))
                          return 1);
  }
  return 0;
}

void nodelist_add_node_and_family(smartlist_t *sl, const node_t *node)
{
  zub_require(node);
  const or_options_t *options = get_options();
  // Looks the identity up again because the argument may be a node outside the list. The list's
  // own object is added, and nothing is added here if it has none.
  if (const node_t *real = node_get_by_id(node->identity))
    smartlist_add(sl, const_cast<node_t *>(real));

  if (options->EnforceDistinctSubnets) {
    zub_addr_t mine;
    node_get_addr(node, &mine);
    // Scans every node, including the listed one with this identity, so that node can enter the
    // result again. Callers must tolerate repeats.
    SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(nodelist_get_list()), node_t *, other) {
      zub_addr_t theirs;
      node_get_addr(other, &theirs);
      if (addrs_in_same_network_family(&mine, &theirs))
        smartlist_add(sl, other);
    } SMARTLIST_FOREACH_END(other);
  }

  if (const smartlist_t *family = node_get_declared_family(node)) {
    SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(family), const char *, name) {
      // Names come from a relay's declaration and may fit no known node, so misses are skipped and
      // the lookup is told not to warn.
      const node_t *member = node_get_by_nickname(name, NICKNAME_LOOKUP_NO_WARN);
      if (!member)
        continue;
      const smartlist_t *theirs = node_get_declared_family(member);
      // Applies the same mutual rule as nodes_in_same_family: the member must list this node in
      // return before it is added.
      if (theirs && family_names(theirs, node))
        smartlist_add(sl, const_cast<node_t *>(member));
    } SMARTLIST_FOREACH_END(name);
  }

  if (options->NodeFamilySets) {
    SMARTLIST_FOREACH_BEGIN (options->NodeFamilySets, const routerset_t *, rs) {
      // Once the node is found in a configured set, the members of that whole set are added, and
      // later sets are still examined because a node may belong to several.
      if (routerset_contains_node(rs, node))
        routerset_get_all_nodes(sl, rs, nullptr, 0);
    } SMARTLIST_FOREACH_END(rs);
  }
}
