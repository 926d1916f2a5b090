#pragma once
// A relay as rendezvous point, for both onion-service generations: a
// client's circuit waits under its cookie (ESTABLISH_RENDEZVOUS) until a
// service's circuit names the cookie (RENDEZVOUS1); then the two are
// joined and relay cells pass from one to the other.

#include <cstddef>
#include <cstdint>

struct or_circuit_t;

// The handlers of ESTABLISH_RENDEZVOUS and RENDEZVOUS1 on a circuit that
// ends here. 0, or -1 when refused (the circuit is closed, except when only
// an answer could not be sent).
int rend_mid_establish_rendezvous(or_circuit_t *circ, const uint8_t *request,
                                  size_t request_len);
int rend_mid_rendezvous(or_circuit_t *circ, const uint8_t *request, size_t request_len);
