#pragma once
// A previous-generation service's introductions: the points it keeps at
// relays and what it does with the INTRODUCE2 cells that reach them.

#include <sys/types.h>

#include <cstddef>

struct crypto_pk_t;

// The ESTABLISH_INTRO body registering `intro_key` at a point, bound to
// the circuit's 20-byte nonce: key length, DER key, SHA-1 of the nonce and
// "INTRODUCE", and the key's signature of the SHA-1 digest of those. Its
// length, or -1 when it cannot be made or does not fit.
ssize_t rend_service_encode_establish_intro_cell(char *cell_body_out, size_t cell_body_out_len,
                                                 crypto_pk_t *intro_key,
                                                 const char *rend_circ_nonce);
