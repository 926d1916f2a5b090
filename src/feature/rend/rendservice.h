#pragma once
// Previous-generation onion services, as other layers ask about them.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

struct config_line_t;
struct crypto_pk_t;
struct hs_service_config_t;
struct or_options_t;
struct rend_data_t;

// The number of previous-generation services configured: none can be yet.
int rend_num_services(void);

// Removes the ephemeral service `service_id` (16 characters). 0, or -1
// when there is none such; until services can be hosted there never is.
int rend_service_del_ephemeral(const char *service_id);

// A directory took the service's descriptor: introduction points kept
// only for the old descriptor can go. No service exists yet.
void rend_service_desc_has_uploaded(const rend_data_t *rend_data);

// A version-2 service from the lines after its HiddenServiceDir line. This
// build hosts none: -1, with a warning naming the directory.
int rend_config_service(const config_line_t *line_, const or_options_t *options,
                        hs_service_config_t *config);
// Makes the staged services live, or frees them; none is ever staged yet.
void rend_service_prune_list(void);
void rend_service_free_staging_list(void);
struct origin_circuit_t;
// The circuits of version-2 services. None is ever launched yet: a
// circuit that claims to be one closes, and its cells are refused.
void rend_service_intro_has_opened(origin_circuit_t *circ);
int rend_service_intro_established(origin_circuit_t *circ, const uint8_t *request,
                                   size_t request_len);
int rend_service_receive_introduction(origin_circuit_t *circ, const uint8_t *request,
                                      size_t request_len);
void rend_service_rendezvous_has_opened(origin_circuit_t *circ);
void rend_service_relaunch_rendezvous(origin_circuit_t *circ);
// The keys of the version-2 services; none is ever configured yet: 0.
int rend_service_load_all_keys(void);
// 1 when the directory holds a version-2 service key; no such key is read
// yet, so 0.
int rend_service_key_on_disk(const char *directory_path);
// The version-2 ESTABLISH_INTRO body; no version-2 introduction point is
// ever made yet: -1.
ssize_t rend_service_encode_establish_intro_cell(char *cell_body_out, size_t cell_body_out_len,
                                                 crypto_pk_t *intro_key,
                                                 const char *rend_circ_nonce);
// The scheduler's steps for version-2 services: their introduction
// points, uploads and republication. None is ever configured yet, so
// there is nothing to do.
void rend_consider_services_intro_points(time_t now);
void rend_consider_services_upload(time_t now);
void rend_consider_descriptor_republication(void);
