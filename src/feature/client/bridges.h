#pragma once
// The configured bridges: the list rebuilt from the Bridge lines at each
// configuration read, the lookups that tell whether a relay, an address or
// a descriptor is one of them, their transports and SOCKS arguments, the
// fetching of their descriptors, and what is learned of them (identities
// and the configured address forced onto their descriptors). Main thread
// only.

#include <cstdint>
#include <ctime>

#include "lib/net/address.h"

struct bridge_line_t;
struct download_status_t;
struct ed25519_public_key_t;
struct extend_info_t;
struct node_t;
struct or_options_t;
struct routerinfo_t;
struct routerset_t;
struct smartlist_t;
struct transport_t;

// One configured bridge; the list owns it.
struct bridge_info_t;

// ---- Reconfiguration: mark, one add per Bridge line, sweep ----

void mark_bridge_list(void);
// Registers a bridge from a parsed line, which it takes and frees. An
// earlier bridge at the same address and port is marked for removal.
void bridge_add_from_config(bridge_line_t *bridge_line);
// Frees every bridge still marked for removal.
void sweep_bridge_list(void);
void bridges_free_all(void);

// ---- Lookups: the first match in configuration order, or null/0 ----

// The list of bridge_info_t, created empty when absent.
const smartlist_t *bridge_list_get(void);
// The bridge's identity, or null while it is not known.
const uint8_t *bridge_get_rsa_id_digest(const bridge_info_t *bridge);
const zub_addr_port_t *bridge_get_addr_port(const bridge_info_t *bridge);

bridge_info_t *find_bridge_by_digest(const char *digest);
// With a digest: bridges of known identity match by identity, the others
// by address and port; without one, every bridge by address and port.
bridge_info_t *get_configured_bridge_by_addr_port_digest(const zub_addr_t *addr, uint16_t port,
                                                         const char *digest);
// Address and port must match; a given digest must also match the known
// identity, if any.
bridge_info_t *get_configured_bridge_by_exact_addr_port_digest(const zub_addr_t *addr,
                                                               uint16_t port,
                                                               const char *digest);
// By any OR address and port of the descriptor (bridges of unknown
// identity), or by its identity.
bridge_info_t *get_configured_bridge_by_routerinfo(const routerinfo_t *ri);

int addr_is_a_configured_bridge(const zub_addr_t *addr, uint16_t port, const char *digest);
// Whether a configured bridge sits at the hop's address and port, with the
// hop's identity (only when the hop has an onion key) or an unknown one.
int extend_info_is_a_configured_bridge(const extend_info_t *ei);
int routerinfo_is_a_configured_bridge(const routerinfo_t *ri);
// 0 for an invalid address or port; else as
// get_configured_bridge_by_addr_port_digest.
int bridge_exists_with_ipv4h_addr_and_port(uint32_t ipv4_addr, uint16_t port,
                                           const char *digest);
int bridge_exists_with_ipv6_addr_and_port(const zub_addr_t *ipv6_addr, uint16_t port,
                                          const char *digest);
// Whether the node's identity is a bridge's, or one of its OR addresses
// that of a bridge whose identity is unknown. A zero identity is reported
// and gives false.
int node_is_a_configured_bridge(const node_t *node);

// With UseBridges, a new list of new 20-byte copies of every bridge's
// identity (zero while unknown); otherwise null.
[[nodiscard]] smartlist_t *list_bridge_identities(void);
// With UseBridges, the descriptor download status of the bridge with that
// identity; otherwise null.
download_status_t *get_bridge_dl_status_by_id(const char *digest);
// Whether the set names the bridge, by its configured address and port or
// its identity.
int routerset_contains_bridge(const routerset_t *set, const bridge_info_t *bridge);

// ---- Transports ----

// Whether some bridge in the list, marked or not, uses the transport `name`.
int transport_is_needed(const char *name);
// The transport name of the first bridge at exactly addr:port, or null.
const char *find_transport_name_by_bridge_addrport(const zub_addr_t *addr, uint16_t port);
// The bridge at addr:port: 0 with *transport set to its transport (null
// for a plain bridge or no bridge), or -1 when it names a transport that
// is not registered.
int get_transport_by_bridge_addrport(const zub_addr_t *addr, uint16_t port,
                                     const transport_t **transport);
// The "k=v" items of the bridge at addr:port (the list keeps them), or null.
const smartlist_t *get_socks_args_by_bridge_addrport(const zub_addr_t *addr, uint16_t port);

// ---- Descriptors and identities ----

// Asks for the descriptor of every bridge that is due: from the bridge
// itself, or from a bridge authority by fingerprint. Once a second.
void fetch_bridge_descriptors(const or_options_t *options, time_t now);
// A fetch by fingerprint failed: ask the bridge with that identity itself.
void retry_bridge_descriptor_fetch_directly(const char *digest);
// An OR handshake at addr:port showed the RSA identity `digest`; a bridge
// there of unknown identity takes it. The Ed25519 identity is not used.
void learned_router_identity(const zub_addr_t *addr, uint16_t port, const char *digest,
                             const ed25519_public_key_t *ed_id);
// A bridge-purpose descriptor was added to the router list.
void learned_bridge_descriptor(routerinfo_t *ri, int from_cache);
// Forces the bridge's configured address onto the node's descriptor and
// consensus entry, and sets the node's IPv6 preference.
void rewrite_node_address_for_bridge(const bridge_info_t *bridge, node_t *node);
