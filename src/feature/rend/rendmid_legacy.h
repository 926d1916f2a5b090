#pragma once
// A relay as introduction point of the previous onion-service generation.

#include <cstddef>
#include <cstdint>

struct or_circuit_t;

// The older ESTABLISH_INTRO and INTRODUCE1 bodies. 0, or -1 when refused
// (the circuit is closed). This build refuses both.
int rend_mid_establish_intro_legacy(or_circuit_t *circ, const uint8_t *request,
                                    size_t request_len);
int rend_mid_introduce_legacy(or_circuit_t *circ, const uint8_t *request, size_t request_len);
