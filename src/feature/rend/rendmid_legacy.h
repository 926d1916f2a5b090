#pragma once
// A relay as introduction point of the previous onion-service generation,
// for services keyed by RSA.

#include <cstddef>
#include <cstdint>

struct or_circuit_t;

// ESTABLISH_INTRO with an RSA key: 0 when the circuit is registered under
// the key's digest (a circuit registered before under it is closed);
// -1 when refused (the circuit is closed, except when only the reply
// could not be sent).
int rend_mid_establish_intro_legacy(or_circuit_t *circ, const uint8_t *request,
                                    size_t request_len);
// INTRODUCE1 naming a key digest: 0 when passed on as INTRODUCE2 and
// acknowledged with an empty INTRODUCE_ACK; -1 otherwise, after a NACK
// (INTRODUCE_ACK of the byte 1) when one can be sent.
int rend_mid_introduce_legacy(or_circuit_t *circ, const uint8_t *request, size_t request_len);
