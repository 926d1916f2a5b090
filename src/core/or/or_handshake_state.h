#pragma once
// The link-handshake state of an OR connection: made when the in-protocol
// handshake starts, freed when the link opens, and the digests of the
// handshake cells it keeps on the way.

#include "core/or/or_handshake_state_st.h"
#include "lib/log/hook.h"
#include "lib/malloc/malloc.h"

struct cell_t;
struct crypto_pk_t;
struct ed25519_keypair_t;
struct or_connection_t;
struct var_cell_t;
struct zub_cert_t;

// What the link handshake needs of the relay: its Ed25519 link certificate,
// and the cells that prove its identity (feature/relay/relay_handshake.h).
struct or_handshake_hooks_t {
  zub_hook<const zub_cert_t *()> get_current_link_cert_cert;
  zub_hook<int(or_connection_t *conn)> connection_or_send_certs_cell;
  zub_hook<int(or_connection_t *conn)> connection_or_send_auth_challenge_cell;
  zub_hook<int(or_connection_t *conn, int authtype)> connection_or_send_authenticate_cell;
  zub_hook<var_cell_t *(or_connection_t *conn, int authtype, crypto_pk_t *signing_key,
                        const ed25519_keypair_t *ed_signing_key, int server)>
      connection_or_compute_authenticate_cell_body;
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
