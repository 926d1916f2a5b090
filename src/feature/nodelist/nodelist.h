#pragma once
// The node list: one node_t per relay identity, joining the documents the
// consensus manager, the router list and the microdescriptor cache hold
// about it, and every property the rest of the daemon asks of a relay.
// Main thread only.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/log/hook.h"

struct crypto_pk_t;
struct guardfraction_bandwidth_t;
struct or_options_t;
struct curve25519_public_key_t;
struct ed25519_public_key_t;
struct microdesc_t;
struct networkstatus_t;
struct node_t;
struct routerinfo_t;
struct routerstatus_t;
struct smartlist_t;
struct zub_addr_port_t;
struct zub_addr_t;

// What the network view asks of the layers above it: this relay's own
// identity and descriptor, the client's bridges, transports and guards,
// this relay's own address, and the directory authority.
struct nodelist_hooks_t {
  // Whether the 20-byte identity digest, or the descriptor, is ours; our
  // own current descriptor or null (not owned).
  zub_hook<int(const char *digest)> router_digest_is_me;
  zub_hook<int(const routerinfo_t *router)> router_is_me;
  zub_hook<const routerinfo_t *()> router_get_my_routerinfo;
  // The configured bridges that may be usable; whether a node or descriptor
  // is one of them; whether a transport proxy is still being configured.
  zub_hook<int(int use_maybe_reachable)> num_bridges_usable;
  zub_hook<int(const node_t *node)> node_is_a_configured_bridge;
  zub_hook<int(const routerinfo_t *ri)> routerinfo_is_a_configured_bridge;
  zub_hook<int()> pt_proxies_configuration_pending;
  // A descriptor of bridge purpose was added (from the cache or fresh).
  zub_hook<void(routerinfo_t *ri, int from_cache)> learned_bridge_descriptor;
  // Splits a guard's bandwidth by its guard fraction.
  zub_hook<void(guardfraction_bandwidth_t *guardfraction_bw, int orig_bandwidth,
                uint32_t guardfraction_percentage)>
      guard_get_guardfraction_bandwidth;
  // This relay's public IPv4 address (see resolve_my_address).
  zub_hook<int(int warn_severity, const or_options_t *options, uint32_t *addr_out,
               const char **method_out, char **hostname_out)>
      resolve_my_address;
  // The directory authority's judgement of a relay: the status bits of a
  // descriptor and the node flags they set; whether a descriptor about to
  // be added is refused (see authdir_wants_to_reject_router), and whether a
  // consensus entry's relay would be; whether a new descriptor needs a
  // reachability test at once, and the test; whether the relay counts as
  // running; its entry as the authority would vote it; the bridge
  // authority's flag thresholds and their "flag-thresholds" text (owned by
  // the caller).
  zub_hook<uint32_t(const routerinfo_t *ri, const char **msg, int severity)>
      dirserv_router_get_status;
  zub_hook<int(routerinfo_t *ri, const char **msg, int complain, int *valid_out)>
      authdir_wants_to_reject_router;
  zub_hook<int(const routerstatus_t *rs)> dirserv_would_reject_router;
  zub_hook<void(time_t now, routerinfo_t *ri)> dirserv_single_reachability_test;
  zub_hook<void(node_t *node, uint32_t authstatus)> dirserv_set_node_flags_from_authoritative_status;
  zub_hook<int(const routerinfo_t *ri, const routerinfo_t *ri_old)>
      dirserv_should_launch_reachability_test;
  zub_hook<void(routerinfo_t *router, time_t now)> dirserv_set_router_is_running;
  zub_hook<void(routerstatus_t *rs, node_t *node, const routerinfo_t *ri, time_t now,
                int listbadexits)>
      set_routerstatus_from_routerinfo;
  zub_hook<void()> dirserv_compute_bridge_flag_thresholds;
  zub_hook<char *()> dirserv_get_flag_thresholds_line;
};
nodelist_hooks_t *nodelist_hooks(void);
void nodelist_hooks_reset(void);

// "$", 40 hex digits, "~" and a nickname of at most 19 characters.
#define MAX_VERBOSE_NICKNAME_LEN 61

// ---- The list and its documents ----

// Every node, in list order; creates the empty list on first use. Never null.
const smartlist_t *nodelist_get_list(void);
// Creates the empty list when there is none.
void init_nodelist(void);
// Frees every node and the list; the list is recreated on demand.
void nodelist_free_all(void);

// Rebuilds the list from a newly installed consensus: entries joined to
// their nodes, flags copied, nodes left without documents purged.
void nodelist_set_consensus(const networkstatus_t *ns);
// Attaches a server descriptor (not null) to the node of its identity and
// returns that node. *ri_old_out, when given, receives the descriptor it
// replaced, or null.
node_t *nodelist_set_routerinfo(routerinfo_t *ri, routerinfo_t **ri_old_out);
// Detaches `ri` when its node has this very descriptor; a node left with
// no consensus entry is freed.
void nodelist_remove_routerinfo(routerinfo_t *ri);
// Attaches a cached microdescriptor to the node whose entry in the latest
// microdesc consensus names its digest; that node, or null.
node_t *nodelist_add_microdesc(microdesc_t *md);
// Detaches `md` from the node of `identity_digest` when it holds it.
void nodelist_remove_microdesc(const char *identity_digest, microdesc_t *md);
// A new list (caller frees the list, not the nodes) of the nodes whose
// microdescriptor is `md`.
[[nodiscard]] smartlist_t *nodelist_find_nodes_with_microdesc(const microdesc_t *md);
// Drops microdescriptors of nodes without a consensus entry, frees nodes
// with no document left, and checks the list.
void nodelist_purge(void);
// Rebuilds from `ns` (not null) when the list was built from another
// live consensus.
void nodelist_ensure_freshness(const networkstatus_t *ns);
// Recomputes every node's country, after GeoIP data changed.
void nodelist_refresh_countries(void);
// Checks every invariant of the list against the router list, the latest
// consensus and the microdescriptor cache; a violation is fatal.
void nodelist_assert_ok(void);

// ---- Lookups ----

// The node of a 20-byte identity digest, or null.
const node_t *node_get_by_id(const char *identity_digest);
node_t *node_get_mutable_by_id(const char *identity_digest);
// The node filed under an Ed25519 identity, or null (also for a null or
// all-zero key, which is reported).
const node_t *node_get_by_ed25519_id(const ed25519_public_key_t *ed_id);
node_t *node_get_mutable_by_ed25519_id(const ed25519_public_key_t *ed_id);

// Suppresses the warnings of node_get_by_nickname.
#define NICKNAME_LOOKUP_NO_WARN 1
// "$"? 40 hex digits, optionally "~" and a nickname; "=" never matches.
// The flags are not used.
const node_t *node_get_by_hex_id(const char *hex_id, unsigned flags);
// A hexadecimal identity, else the first node with that nickname (any
// case); warns once per node that nicknames are not unique.
const node_t *node_get_by_nickname(const char *nickname, unsigned flags);
// Whether `addr` may be a relay's: false positives possible, no false
// negatives for addresses recorded since the last consensus.
int nodelist_probably_contains_address(const zub_addr_t *addr);

// Marks the relay of `digest` up or down in the directory-server lists and
// the node list.
void router_set_status(const char *digest, int up);

// ---- Identity and names ----

const char *node_get_rsa_id_digest(const node_t *node);
// The consensus entry's nickname, else the descriptor's, else null.
const char *node_get_nickname(const node_t *node);
// Writes "$" and the upper-case hex identity, then "~" and the nickname when
// one is known, into a buffer of at least MAX_VERBOSE_NICKNAME_LEN+1 bytes.
void node_get_verbose_nickname(const node_t *node, char *verbose_name_out);
void node_get_verbose_nickname_by_id(const char *id_digest, char *verbose_name_out);
int node_nickname_matches(const node_t *node, const char *nickname);
int node_is_me(const node_t *node);
// The Ed25519 identity from the descriptor's certificate or the
// microdescriptor; null when none, or when the two disagree.
const ed25519_public_key_t *node_get_ed25519_id(const node_t *node);
int node_ed25519_id_matches(const node_t *node, const ed25519_public_key_t *id);
// "$" hex, "=" or "~" and nickname, " at " address, for log lines: from
// the consensus entry, else the descriptor, else the identity alone. A
// static buffer of its own (describe.h); "<null>" for null.
const char *node_describe(const node_t *node);

// ---- Documents and roles ----

int node_has_any_descriptor(const node_t *node);
int node_has_preferred_descriptor(const node_t *node, int for_direct_connect);
uint8_t node_get_purpose(const node_t *node);
int node_is_dir(const node_t *node);
const char *node_get_platform(const node_t *node);
// The declared uptime in seconds, -1 without a descriptor.
long node_get_declared_uptime(const node_t *node);
// The descriptor's family list, else the microdescriptor's, else null.
const smartlist_t *node_get_declared_family(const node_t *node);
int node_is_good_exit(const node_t *node);
int node_is_unreliable(const node_t *node, int need_uptime, int need_capacity, int need_guard);
int node_allows_single_hop_exits(const node_t *node);

// ---- Protocol support ----

int node_supports_v3_hsdir(const node_t *node);
int node_supports_ed25519_hs_intro(const node_t *node);
int node_supports_v3_rendezvous_point(const node_t *node);
int node_supports_ed25519_link_authentication(const node_t *node, int compatible_with_us);

// ---- Keys ----

// The descriptor's ntor onion key, else the microdescriptor's, else null.
const curve25519_public_key_t *node_get_curve25519_onion_key(const node_t *node);
int node_has_curve25519_onion_key(const node_t *node);
// A new key the caller frees, or null.
[[nodiscard]] crypto_pk_t *node_get_rsa_onion_key(const node_t *node);

// ---- Exit policy ----

int node_exit_policy_rejects_all(const node_t *node);
// Whether the node's exit policy is known exactly for `family`.
int node_exit_policy_is_exact(const node_t *node, sa_family_t family);
// True unless some running node (stable when need_uptime) may accept; the
// nodes whose identity digests `refused` lists (when given) count as
// rejecting.
int router_exit_policy_all_nodes_reject(const zub_addr_t *addr, uint16_t port, int need_uptime,
                                        const smartlist_t *refused = nullptr);
// The first running node at that dotted IPv4 address that accepts the port
// and is not excluded as an exit, or null.
const node_t *router_find_exact_exit_enclave(const char *address, uint16_t port);

// ---- Addresses and ports ----
// The out-parameter forms require the out-parameter and a node with a
// descriptor or a consensus entry. "None" is the null address of the
// family asked for and port 0.

void node_get_prim_orport(const node_t *node, zub_addr_port_t *ap_out);
void node_get_addr(const node_t *node, zub_addr_t *addr_out);
// Host order; the descriptor's when valid, else the consensus entry's, else 0.
uint32_t node_get_prim_addr_ipv4h(const node_t *node);
void node_get_address_string(const node_t *node, char *buf, size_t len);
void node_get_pref_ipv6_orport(const node_t *node, zub_addr_port_t *ap_out);
int node_has_ipv6_orport(const node_t *node);
int node_has_ipv6_addr(const node_t *node);
int node_ipv6_or_preferred(const node_t *node);
void node_get_pref_orport(const node_t *node, zub_addr_port_t *ap_out);
void node_get_prim_dirport(const node_t *node, zub_addr_port_t *ap_out);
void node_get_pref_ipv6_dirport(const node_t *node, zub_addr_port_t *ap_out);
int node_has_ipv6_dirport(const node_t *node);
int node_ipv6_dir_preferred(const node_t *node);
void node_get_pref_dirport(const node_t *node, zub_addr_port_t *ap_out);
// A new list of new zub_addr_port_t (the caller frees both): at most one
// IPv4 and one IPv6 OR address.
[[nodiscard]] smartlist_t *node_get_all_orports(const node_t *node);

// ---- Families ----

// IPv4 addresses sharing their first 16 bits, IPv6 their first 32.
int addrs_in_same_network_family(const zub_addr_t *a1, const zub_addr_t *a2);
int nodes_in_same_family(const node_t *node1, const node_t *node2);
// Adds `node` (which need not be in the list) and every node of its family
// to `nodes`; entries may repeat.
void nodelist_add_node_and_family(smartlist_t *nodes, const node_t *node);
