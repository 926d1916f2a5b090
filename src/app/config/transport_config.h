#pragma once
// What other modules ask of the configured transport lines.

// The "address:port" a ServerTransportListenAddr line gives for
// `transport` (owned), or null.
[[nodiscard]] char *get_transport_bindaddr_from_config(const char *transport);
