#pragma once
// Denial-of-service limits of a public relay: circuit creation per client
// address (a token bucket; an address that empties it while holding several
// connections is marked, and its CREATE cells refused) and concurrent
// connections per client address. The defences decide and count; their
// callers act on the answer. Main thread only.

#include <cstdint>

#include "lib/net/address.h"

struct channel_t;
struct clientmap_entry_t;
struct networkstatus_t;
struct or_connection_t;

typedef enum dos_cc_defense_type_t {
  DOS_CC_DEFENSE_NONE = 1,
  DOS_CC_DEFENSE_REFUSE_CELL = 2,
} dos_cc_defense_type_t;

typedef enum dos_conn_defense_type_t {
  DOS_CONN_DEFENSE_NONE = 1,
  DOS_CONN_DEFENSE_CLOSE = 2,
} dos_conn_defense_type_t;

// Reads every parameter from the options and the latest consensus (safe to
// call again); options applied on a public relay call it.
void dos_init(void);
// Switches both defences off: a process that stops being a public relay,
// and shutdown.
void dos_free_all(void);
// A new consensus: a public relay re-reads the parameters from it.
void dos_consensus_has_changed(const networkstatus_t *ns);
// Whether either defence is on.
int dos_enabled(void);

// A CREATE cell arrived on `chan`: refills and takes from its address's
// bucket, marking the address when it is empty. Null is fatal.
void dos_cc_new_create_cell(channel_t *chan);
// What to do with a CREATE cell on `chan`. Null is fatal.
dos_cc_defense_type_t dos_cc_get_defense_type(channel_t *chan);
// What to do with a socket just accepted from `addr`. Null is fatal.
dos_conn_defense_type_t dos_conn_addr_get_defense_type(const zub_addr_t *addr);

// A client's channel opened on this connection: it counts toward its
// address's concurrent connections. Null is fatal.
void dos_new_client_conn(or_connection_t *or_conn);
// A tracked connection is going: it stops counting. Null is fatal.
void dos_close_client_conn(const or_connection_t *or_conn);
// The client table is about to free `ent`: connections counted in it stop
// being tracked. Null is fatal.
void dos_geoip_entry_about_to_free(const clientmap_entry_t *ent);

// Whether a rendezvous point refuses single-hop clients, and counting one.
int dos_should_refuse_single_hop_client(void);
void dos_note_refuse_single_hop_client(void);

// The heartbeat's summary line.
void dos_log_heartbeat(void);
