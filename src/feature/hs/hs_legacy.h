#pragma once
// What the onion-service code hands to the previous generation's modules
// (src/feature/rend, above it): a version-2 service's configuration and
// keys, client authorization lines, the relay-side introduction point of
// the older cells and the older ESTABLISH_INTRO body.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/log/hook.h"

struct config_line_t;
struct crypto_pk_t;
struct extend_info_t;
struct hs_service_config_t;
struct or_circuit_t;
struct rend_data_t;
struct or_options_t;
struct origin_circuit_t;

struct hs_legacy_hooks_t {
  // A version-2 service from the lines after its HiddenServiceDir line
  // (to the next one), taking over `config`'s ports: 0 when it is staged,
  // -1 after logging.
  zub_hook<int(const config_line_t *line_, const or_options_t *options,
               hs_service_config_t *config)>
      rend_config_service;
  // Makes the staged version-2 services live; frees them unused.
  zub_hook<void()> rend_service_prune_list;
  zub_hook<void()> rend_service_free_staging_list;
  // Loads or makes the keys of the version-2 services: 0, or -1 at the
  // first that fails.
  zub_hook<int()> rend_service_load_all_keys;
  // The circuits of version-2 services: an introduction circuit opened,
  // got INTRO_ESTABLISHED or INTRODUCE2 (0, or -1 when refused), a
  // rendezvous circuit opened or must be launched again.
  zub_hook<void(origin_circuit_t *circ)> rend_service_intro_has_opened;
  zub_hook<int(origin_circuit_t *circ, const uint8_t *request, size_t request_len)>
      rend_service_intro_established;
  zub_hook<int(origin_circuit_t *circ, const uint8_t *request, size_t request_len)>
      rend_service_receive_introduction;
  zub_hook<void(origin_circuit_t *circ)> rend_service_rendezvous_has_opened;
  zub_hook<void(origin_circuit_t *circ)> rend_service_relaunch_rendezvous;
  // 1 when the directory holds a version-2 service key.
  zub_hook<int(const char *directory_path)> rend_service_key_on_disk;
  // The version-2 client authorization lines (HidServAuth). 0 or -1.
  zub_hook<int(const or_options_t *options, int validate_only)> rend_parse_service_authorization;
  // The older ESTABLISH_INTRO and INTRODUCE1 arriving at this relay. 0, or
  // -1 when refused.
  zub_hook<int(or_circuit_t *circ, const uint8_t *request, size_t request_len)>
      rend_mid_establish_intro_legacy;
  zub_hook<int(or_circuit_t *circ, const uint8_t *request, size_t request_len)>
      rend_mid_introduce_legacy;
  // The older ESTABLISH_INTRO body signed with the point's RSA key and
  // bound to the circuit nonce (20 bytes): its length, or -1.
  // The previous generation's client: a stream reached its service, and
  // a new identity forgets its state. Called only once set, as that client
  // registers them when it exists.
  zub_hook<void(const rend_data_t *rend_data)> rend_client_note_connection_attempt_ended;
  zub_hook<void()> rend_client_purge_state;
  // The circuits of a version-2 connection attempt, which carry its query
  // instead of an identifier: a point chosen for a stream (a copy, or
  // null), an introduction or rendezvous circuit opened, INTRODUCE1 (0
  // sent, -1 try later, -2 both circuits closed), INTRODUCE_ACK and
  // RENDEZVOUS2 (0, or -1).
  zub_hook<extend_info_t *(const rend_data_t *rend_query)> rend_client_get_random_intro;
  zub_hook<void(origin_circuit_t *circ)> rend_client_introcirc_has_opened;
  zub_hook<void(origin_circuit_t *circ)> rend_client_rendcirc_has_opened;
  zub_hook<int(origin_circuit_t *introcirc, origin_circuit_t *rendcirc)>
      rend_client_send_introduction;
  zub_hook<int(origin_circuit_t *circ, const uint8_t *request, size_t request_len)>
      rend_client_introduction_acked;
  zub_hook<int(origin_circuit_t *circ, const uint8_t *request, size_t request_len)>
      rend_client_receive_rendezvous;
  zub_hook<ssize_t(char *cell_body_out, size_t cell_body_out_len, crypto_pk_t *intro_key,
                   const char *rend_circ_nonce)>
      rend_service_encode_establish_intro_cell;
  // The version-2 services' share of the scheduler's pass: how many there
  // are, their introduction points, their uploads and republication.
  zub_hook<int()> rend_num_services;
  zub_hook<void(time_t now)> rend_consider_services_intro_points;
  zub_hook<void(time_t now)> rend_consider_services_upload;
  zub_hook<void()> rend_consider_descriptor_republication;
};
hs_legacy_hooks_t *hs_legacy_hooks(void);
void hs_legacy_hooks_reset(void);
