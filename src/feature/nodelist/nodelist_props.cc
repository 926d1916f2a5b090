// What the rest of the daemon asks of a node, answered from its documents.

#include <cstring>

#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "lib/container/smartlist.h"
#include "lib/log/util_bug.h"
#include "lib/net/address.h"

const char *node_get_rsa_id_digest(const node_t *node)
{
  zub_require(node);
  return node->identity;
}
const char *node_get_nickname(const node_t *node)
{
  zub_require(node);
  return node->rs ? node->rs->nickname : nullptr;
}
void node_get_verbose_nickname(const node_t *node, char *out) { (void)node; out[0] = 0; }
void node_get_verbose_nickname_by_id(const char *id, char *out) { (void)id; out[0] = 0; }
int node_nickname_matches(const node_t *node, const char *nickname) { (void)node; (void)nickname; return 0; }
int node_is_me(const node_t *node) { (void)node; return 0; }
const ed25519_public_key_t *node_get_ed25519_id(const node_t *node) { (void)node; return nullptr; }
int node_ed25519_id_matches(const node_t *node, const ed25519_public_key_t *id) { (void)node; (void)id; return 0; }
const char *node_describe(const node_t *node) { (void)node; return ""; }
int node_has_any_descriptor(const node_t *node) { (void)node; return 0; }
int node_has_preferred_descriptor(const node_t *node, int d) { (void)node; (void)d; return 0; }
uint8_t node_get_purpose(const node_t *node) { (void)node; return 0; }
int node_is_dir(const node_t *node) { (void)node; return 0; }
const char *node_get_platform(const node_t *node) { (void)node; return nullptr; }
long node_get_declared_uptime(const node_t *node) { (void)node; return -1; }
const smartlist_t *node_get_declared_family(const node_t *node) { (void)node; return nullptr; }
int node_is_good_exit(const node_t *node) { return node->is_exit && !node->is_bad_exit; }
int node_is_unreliable(const node_t *node, int need_uptime, int need_capacity, int need_guard)
{
  return (need_uptime && !node->is_stable) || (need_capacity && !node->is_fast) ||
         (need_guard && !node->is_possible_guard);
}
int node_allows_single_hop_exits(const node_t *node) { (void)node; return 0; }
int node_supports_v3_hsdir(const node_t *node) { (void)node; return 0; }
int node_supports_ed25519_hs_intro(const node_t *node) { (void)node; return 0; }
int node_supports_v3_rendezvous_point(const node_t *node) { (void)node; return 0; }
int node_supports_ed25519_link_authentication(const node_t *node, int c) { (void)node; (void)c; return 0; }
const curve25519_public_key_t *node_get_curve25519_onion_key(const node_t *node) { (void)node; return nullptr; }
int node_has_curve25519_onion_key(const node_t *node) { return node_get_curve25519_onion_key(node) != nullptr; }
crypto_pk_t *node_get_rsa_onion_key(const node_t *node) { (void)node; return nullptr; }
int node_exit_policy_rejects_all(const node_t *node) { return node->rejects_all || !node->ri; }
int node_exit_policy_is_exact(const node_t *node, sa_family_t family) { (void)node; (void)family; return 1; }
int router_exit_policy_all_nodes_reject(const zub_addr_t *addr, uint16_t port, int need_uptime)
{
  (void)addr; (void)port; (void)need_uptime;
  return 1;
}
const node_t *router_find_exact_exit_enclave(const char *address, uint16_t port) { (void)address; (void)port; return nullptr; }
void node_get_prim_orport(const node_t *node, zub_addr_port_t *ap) { (void)node; zub_addr_make_null(&ap->addr, AF_INET); ap->port = 0; }
void node_get_addr(const node_t *node, zub_addr_t *addr) { (void)node; zub_addr_make_null(addr, AF_INET); }
uint32_t node_get_prim_addr_ipv4h(const node_t *node) { (void)node; return 0; }
void node_get_address_string(const node_t *node, char *buf, size_t len) { (void)node; if (len) buf[0] = 0; }
void node_get_pref_ipv6_orport(const node_t *node, zub_addr_port_t *ap) { (void)node; zub_addr_make_null(&ap->addr, AF_INET6); ap->port = 0; }
int node_has_ipv6_orport(const node_t *node) { (void)node; return 0; }
int node_has_ipv6_addr(const node_t *node) { (void)node; return 0; }
int node_ipv6_or_preferred(const node_t *node) { (void)node; return 0; }
void node_get_pref_orport(const node_t *node, zub_addr_port_t *ap) { node_get_prim_orport(node, ap); }
void node_get_prim_dirport(const node_t *node, zub_addr_port_t *ap) { (void)node; zub_addr_make_null(&ap->addr, AF_INET); ap->port = 0; }
void node_get_pref_ipv6_dirport(const node_t *node, zub_addr_port_t *ap) { (void)node; zub_addr_make_null(&ap->addr, AF_INET6); ap->port = 0; }
int node_has_ipv6_dirport(const node_t *node) { (void)node; return 0; }
int node_ipv6_dir_preferred(const node_t *node) { (void)node; return 0; }
void node_get_pref_dirport(const node_t *node, zub_addr_port_t *ap) { node_get_prim_dirport(node, ap); }
smartlist_t *node_get_all_orports(const node_t *node) { (void)node; return smartlist_new(); }
int addrs_in_same_network_family(const zub_addr_t *a1, const zub_addr_t *a2) { (void)a1; (void)a2; return 0; }
int nodes_in_same_family(const node_t *n1, const node_t *n2) { (void)n1; (void)n2; return 0; }
void nodelist_add_node_and_family(smartlist_t *nodes, const node_t *node) { (void)nodes; zub_require(node); }
