#pragma once
// The link-handshake state of an OR connection: made when the in-protocol
// handshake starts, freed when the link opens, and the digests of the
// handshake cells it keeps on the way.

#include "core/or/or_handshake_state_st.h"
#include "lib/log/hook.h"
#include "lib/malloc/malloc.h"

struct cell_t;
struct or_connection_t;
struct var_cell_t;
struct zub_cert_t;

// What the handshake state needs of the relay's keys.
struct or_handshake_hooks_t {
  zub_hook<const zub_cert_t *()> get_current_link_cert_cert;
};
or_handshake_hooks_t *or_handshake_hooks(void);
void or_handshake_hooks_reset(void);

// Gives the connection a fresh state (a responder's holds a copy of our
// Ed25519 link certificate, when there is one). A second call warns and
// changes nothing. Always 0.
int connection_init_or_handshake_state(or_connection_t *conn, int started_here);
// Frees the digests and certificates, poisons the record and frees it;
// accepts null.
void or_handshake_state_free_(or_handshake_state_t *state);
#define or_handshake_state_free(s) FREE_AND_NULL(or_handshake_state_free_, (s))

// Adds a cell in its wire form (with the connection's circuit-ID width) to
// the received or sent digest, unless that direction's digest is closed.
void or_handshake_state_record_cell(or_connection_t *conn, or_handshake_state_t *state,
                                    const cell_t *cell, int incoming);
void or_handshake_state_record_var_cell(or_connection_t *conn, or_handshake_state_t *state,
                                        const var_cell_t *cell, int incoming);
