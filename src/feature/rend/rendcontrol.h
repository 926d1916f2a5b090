#pragma once
// What the controller's onion-service commands ask of the previous
// generation beyond its client: adding an ephemeral service, naming a
// parsed descriptor's service and posting descriptors a controller hands in.

#include <cstddef>
#include <cstdint>

#include "feature/control/control_events.h"
#include "feature/hs/hs_service.h"
#include "feature/rend/rendclient.h"
#include "feature/rend/rendcommon.h"
#include "feature/rend/rendparse.h"

struct crypto_pk_t;
struct smartlist_t;

// An ephemeral version-2 service of key `pk` with the port mappings
// `ports` (rend_service_port_config_t) and `auth_clients` (may be null);
// all three are taken in every case. On RSAE_OKAY *service_id_out is its
// new 16-character ID.
hs_service_add_ephemeral_status_t rend_service_add_ephemeral(
    crypto_pk_t *pk, smartlist_t *ports, int max_streams_per_circuit,
    int max_streams_close_circuit, rend_auth_type_t auth_type, smartlist_t *auth_clients,
    char **service_id_out);

// The 16-character service ID of the descriptor's key into `service_id_out`
// (17 bytes). 0, or -1.
int rend_service_descriptor_get_service_id(const rend_service_descriptor_t *desc,
                                           char *service_id_out);
// Posts each of `descs` (rend_encoded_v2_service_descriptor_t) to
// `hs_dirs` (routerstatus_t), or to the responsible directories when null.
void directory_post_to_hs_dir(rend_service_descriptor_t *renddesc, smartlist_t *descs,
                              smartlist_t *hs_dirs, const char *service_id, int seconds_valid);
