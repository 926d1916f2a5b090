#pragma once
// The client side of onion services.

#include <cstddef>
#include <cstdint>

#include "feature/hs_common/hs_common.h"
#include "lib/crypt_ops/crypto_curve25519.h"

struct ed25519_public_key_t;
struct hs_descriptor_t;
struct or_options_t;
struct origin_circuit_t;

// A client's key for a service that authorizes its clients, and the
// service's address.
struct hs_client_service_authorization_t {
  curve25519_secret_key_t enc_seckey;
  char onion_address[HS_SERVICE_ADDR_LEN_BASE32 + 1];
};

// Directory information changed: pending descriptor fetches may be retried.
// Nothing to do until the client exists.
void hs_client_dir_info_changed(void);

// An introduction or rendezvous circuit of the client opened. Nothing
// launches one until the client exists; idle expiry closes any that opens.
void hs_client_circuit_has_opened(origin_circuit_t *circ);

// Decodes a fetched descriptor of the service with `service_identity_pk`
// for the current time period, with our authorization key for it if we
// have one. 0 with the descriptor in *desc (the caller owns it), or -1
// with *desc null.
[[nodiscard]] int hs_client_decode_descriptor(const char *desc_str,
                                              const ed25519_public_key_t *service_identity_pk,
                                              hs_descriptor_t **desc);

// Frees the client's state; at shutdown.
void hs_client_free_all(void);

struct hs_ident_dir_conn_t;
// A fetched descriptor of the identifier's service was stored: streams
// waiting for it go on. Nothing waits until the client exists.
void hs_client_desc_has_arrived(const hs_ident_dir_conn_t *ident);
// A descriptor fetch of the service ended without one: asks another
// directory. 0 when a fetch was launched; nothing is fetched yet (-1).
int hs_client_refetch_hsdesc(const ed25519_public_key_t *identity_pk);

// The rendezvous point's and introduction point's answers on the client's
// circuits. 0 when taken; until the client exists no circuit is its own,
// and the cell is dropped (-1).
int hs_client_receive_rendezvous_acked(origin_circuit_t *circ, const uint8_t *payload,
                                       size_t payload_len);
int hs_client_receive_rendezvous2(origin_circuit_t *circ, const uint8_t *payload,
                                  size_t payload_len);
int hs_client_receive_introduce_ack(origin_circuit_t *circ, const uint8_t *payload,
                                    size_t payload_len);

// The client authorization directory of current-generation services
// (ClientOnionAuthDir). 0 or -1 after logging; until the client reads the
// keys, there is nothing to refuse.
int hs_config_client_authorization(const or_options_t *options, int validate_only);
