#pragma once
// Blocking host-name lookup, for the places where a configured name must
// become an address (configuration, relay address discovery). Literals are
// answered without asking the resolver.

#include <cstdint>

struct zub_addr_t;

// Resolves name for AF_INET, AF_INET6 or AF_UNSPEC (which prefers IPv4).
// Returns 0 with *addr set, 1 for a temporary resolver failure (try again
// later), or -1.
[[nodiscard]] int zub_addr_lookup(const char *name, uint16_t family, zub_addr_t *addr);
// As zub_addr_lookup for AF_INET; *addr is the address in host order.
[[nodiscard]] int zub_lookup_hostname(const char *name, uint32_t *addr);
// Resolves "host", "host:port" or "[address]:port". Returns 0 with the
// address and port (0 when absent; port_out may be null) stored, or -1 with
// nothing stored.
[[nodiscard]] int zub_addr_port_lookup(const char *s, zub_addr_t *addr_out, uint16_t *port_out);
