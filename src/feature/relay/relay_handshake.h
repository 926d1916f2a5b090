#pragma once
// What a node sends to prove itself during the link handshake: its CERTS
// cell in either role, the responder's AUTH_CHALLENGE, and the initiator's
// AUTHENTICATE cell, whose body the responder also rebuilds to check the
// peer's.

struct crypto_pk_t;
struct ed25519_keypair_t;
struct or_connection_t;
struct var_cell_t;

// Each sender writes its cell to the connection (in OR_HANDSHAKING_V3) and
// returns 0, or -1 when the cell could not be made.
int connection_or_send_certs_cell(or_connection_t *conn);
int connection_or_send_auth_challenge_cell(or_connection_t *conn);
int connection_or_send_authenticate_cell(or_connection_t *conn, int authtype);

// The AUTHENTICATE cell of `authtype` (1, 2 or 3) for this link. With
// server 0, the initiator's cell signed with `ed_signing_key` (method 3) or
// `signing_key`; with server 1, the body up to and including RAND that the
// responder expects, unsigned. Null on failure (logged); the caller frees.
var_cell_t *connection_or_compute_authenticate_cell_body(or_connection_t *conn, int authtype,
                                                         crypto_pk_t *signing_key,
                                                         const ed25519_keypair_t *ed_signing_key,
                                                         int server);
