#pragma once
// The configured bridges, as far as transports and proxies ask: which
// bridge sits at an address and port, its transport and its SOCKS
// arguments.

#include <cstdint>

#include "lib/net/address.h"

struct bridge_line_t;
struct smartlist_t;
struct transport_t;

// Adds a bridge from a parsed line, or refreshes the one at the same
// address and port; the line stays the caller's.
void bridge_add_from_config(const bridge_line_t *bridge_line);
void mark_bridge_list(void);
void sweep_bridge_list(void);
// Whether some configured bridge uses the transport `name`.
int transport_is_needed(const char *name);
// The bridge at addr:port: 0 with *transport set to its transport (null
// for a plain bridge or no bridge), or -1 when it names a transport that
// is not registered.
int get_transport_by_bridge_addrport(const zub_addr_t *addr, uint16_t port,
                                     const transport_t **transport);
// The "k=v" items of the bridge at addr:port (the bridge list keeps them),
// or null.
const smartlist_t *get_socks_args_by_bridge_addrport(const zub_addr_t *addr, uint16_t port);

void bridges_free_all(void);

struct node_t;
struct routerinfo_t;
// Whether the node's identity, or its consensus entry's OR address and
// port, is that of a configured bridge. A zero identity is reported and
// gives false.
int node_is_a_configured_bridge(const node_t *node);
int routerinfo_is_a_configured_bridge(const routerinfo_t *ri);
struct extend_info_t;
// Whether a configured bridge sits at the hop's address and port, with the
// hop's identity (only when the hop has an onion key) or an unknown one.
int extend_info_is_a_configured_bridge(const extend_info_t *ei);

// The configured bridges that may be usable (with use_maybe_reachable, also
// those not known to be down).
int num_bridges_usable(int use_maybe_reachable);
