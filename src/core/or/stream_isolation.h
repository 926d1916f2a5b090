#pragma once
// Stream isolation on origin circuits, and whether an exit can serve a
// client stream. The first stream attached to a clean circuit stamps its
// values on it; a later stream may join when it agrees with them on every
// property its listener isolates on, and the circuit has not already mixed
// streams that differ in such a property.

#include "core/or/circuit.h"
#include "core/or/edge_connection_st.h"

struct node_t;

// 1 when the stream may share the circuit, else 0. A stream without its
// original destination gets a copy of the requested address first (after
// a bug warning).
int connection_edge_compatible_with_circuit(const entry_connection_t *conn,
                                            const origin_circuit_t *circ);
// Records the stream's values on the circuit: stamps an unstamped one, or
// adds the properties in which the stream differs to its mixed flags (0).
// A dry run changes nothing and returns those properties, or -1 for an
// unstamped circuit.
int connection_edge_update_circuit_isolation(entry_connection_t *conn, origin_circuit_t *circ,
                                             int dry_run);
// Forgets the stamped values of an open circuit no stream has used; a
// used or non-open circuit is left alone with a bug warning. Credentials
// are wiped before they are freed.
void circuit_clear_isolation(origin_circuit_t *circ);
// 1 when the exit can serve the stream: the one it named, a tunnelled
// directory request, a destination its exit policy does not refuse, a
// lookup at an exit that does not refuse everything, not excluded.
int connection_ap_can_use_exit(const entry_connection_t *conn, const node_t *exit_node);
// The address an exit policy is asked about for the stream's destination:
// the destination itself when it is an address, else a null address of the
// one family the stream's port carries (in `addr`); null when either may
// do.
const zub_addr_t *connection_ap_exit_policy_address(const entry_connection_t *conn,
                                                    zub_addr_t *addr);
