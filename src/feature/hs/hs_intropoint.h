#pragma once
// A relay as introduction point: services register circuits with
// ESTABLISH_INTRO under their authentication keys, and clients' INTRODUCE1
// cells naming a key go on to that circuit as INTRODUCE2. Also the part of
// an introduction point that the services' and the descriptors' records
// share.

#include <cstddef>
#include <cstdint>

struct or_circuit_t;
struct smartlist_t;
struct zub_cert_t;

struct hs_intropoint_t {
  unsigned is_only_legacy : 1;  // the relay speaks only the older cells
  zub_cert_t *auth_key_cert;    // owned; may be null
  // How to reach it (hs_desc_link_specifier_t), owned with its elements.
  smartlist_t *link_specifiers;
};

// Frees the certificate and the link specifiers and clears the record;
// null is ignored.
void hs_intropoint_clear(hs_intropoint_t *ip);

// A relay's handlers of ESTABLISH_INTRO and INTRODUCE1 on a circuit that
// ends here. 0, or -1 when refused (the circuit is closed, except when
// only an answer could not be sent).
int hs_intro_received_establish_intro(or_circuit_t *circ, const uint8_t *request,
                                      size_t request_len);
int hs_intro_received_introduce1(or_circuit_t *circ, const uint8_t *request, size_t request_len);
// Tells the service its point is set up. The sending result: 0, or
// negative when the circuit failed.
int hs_intro_send_intro_established_cell(or_circuit_t *circ);
// 1 when the circuit may become an introduction point: a plain relayed
// circuit that ends here. Else 0, with a protocol warning.
int hs_intro_circuit_is_suitable_for_establish_intro(const or_circuit_t *circ);
