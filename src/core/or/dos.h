#pragma once
// Denial-of-service accounting of client connections.

#include "lib/net/address.h"

struct or_connection_t;

// What the connection defence says about a client address.
#define DOS_CONN_DEFENSE_NONE 1
#define DOS_CONN_DEFENSE_CLOSE 2

// A client's channel opened on this connection: it counts toward its
// address's concurrent connections. A null connection is fatal.
void dos_new_client_conn(or_connection_t *or_conn);
// A tracked connection stops counting toward its client address.
void dos_close_client_conn(const or_connection_t *or_conn);
// The defence for a new connection from `addr`: DOS_CONN_DEFENSE_NONE
// until the defence subsystem installs its answer.
int dos_conn_addr_get_defense_type(const zub_addr_t *addr);
using dos_conn_defense_fn_t = int (*)(const zub_addr_t *addr);
// Installs the answer of dos_conn_addr_get_defense_type; null restores
// the neutral one.
void dos_set_conn_defense_fn(dos_conn_defense_fn_t fn);

struct networkstatus_t;
// Re-reads the mitigation parameters from a new consensus.
void dos_consensus_has_changed(const networkstatus_t *ns);
