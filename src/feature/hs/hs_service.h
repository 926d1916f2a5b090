#pragma once
// The onion services this process hosts: the service record with its
// configuration, the introduction points it keeps, and the staging list
// the configuration fills. Main thread only.

#include <cstdint>
#include <ctime>

#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_intropoint.h"
#include "feature/hs_common/hs_common.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/malloc/malloc.h"

struct crypto_ope_t;
struct crypto_pk_t;
struct digest256map_t;
struct digestmap_t;
struct or_options_t;
struct origin_circuit_t;
struct replaycache_t;
struct smartlist_t;

// Introduction points of a current-generation service.
#define NUM_INTRO_POINTS_DEFAULT 3
#define NUM_INTRO_POINTS_MAX 20
// What the rendezvous-cookie replay cache remembers, and how often it is
// scrubbed (seconds).
#define HS_SERVICE_REND_COOKIE_CACHE_HORIZON 300
// Seconds after an INTRODUCE2 during which its rendezvous circuit may be
// launched again.
#define HS_SERVICE_REND_CIRC_LIFETIME 30
// Every RENDEZVOUS1 body is padded to this many bytes.
#define HS_LEGACY_RENDEZVOUS_CELL_SIZE 168

// One introduction point of a service: how to reach the relay, and the
// keys it knows us by.
struct hs_service_intro_point_t {
  hs_intropoint_t base;
  curve25519_public_key_t onion_key;  // the relay's ntor key
  ed25519_keypair_t auth_key_kp;      // names the point to the relay
  curve25519_keypair_t enc_key_kp;    // clients encrypt INTRODUCE1 to it
  crypto_pk_t *legacy_key;            // for a relay of the older cells only
  uint8_t legacy_key_digest[DIGEST_LEN];
  uint64_t introduce2_count;          // INTRODUCE2 cells accepted
  uint64_t introduce2_max;            // retired after that many
  time_t time_to_expire;
  uint32_t circuit_retries;
  unsigned circuit_established : 1;
  replaycache_t *replay_cache;        // INTRODUCE2 encrypted sections, forever
};

struct hs_service_authorized_client_t {
  curve25519_public_key_t client_pk;
};

struct hs_service_config_t {
  uint32_t version;
  smartlist_t *ports;        // rend_service_port_config_t, owned
  char *directory_path;      // null for an ephemeral service
  uint64_t max_streams_per_rdv_circuit;  // 0: no limit
  unsigned max_streams_close_circuit : 1;
  unsigned num_intro_points;
  unsigned is_client_auth_enabled : 1;
  smartlist_t *clients;      // hs_service_authorized_client_t, owned; set by key loading
  unsigned allow_unknown_ports : 1;
  unsigned is_single_onion : 1;
  unsigned dir_group_readable : 1;
  unsigned is_ephemeral : 1;
};

struct hs_service_state_t {
  time_t intro_circ_retry_started_time;  // the current launch window
  unsigned num_intro_circ_launched;      // introduction circuits in it
  replaycache_t *replay_cache_rend_cookie;
  time_t next_rotation_time;             // 0: not yet set
};

struct hs_service_keys_t {
  ed25519_public_key_t identity_pk;
  ed25519_secret_key_t identity_sk;
  unsigned is_identify_key_offline : 1;  // never set: the secret stays in memory
};

// What a service keeps for one time period's descriptor: the document,
// the keys it is signed and blinded with, and its introduction points.
struct hs_service_descriptor_t {
  hs_descriptor_t *desc;
  curve25519_keypair_t auth_ephemeral_kp;  // of the client-authorization layer
  uint8_t descriptor_cookie[HS_DESC_DESCRIPTOR_COOKIE_LEN];  // with client authorization
  ed25519_keypair_t signing_kp;
  ed25519_keypair_t blinded_kp;
  time_t next_upload_time;  // 0: at once
  struct {
    // Auth public key (32 bytes) to hs_service_intro_point_t, owned.
    digest256map_t *map;
    // Legacy identity (20 bytes) of a relay whose circuits failed too
    // often, to the time of that failure (time_t, owned).
    digestmap_t *failed_id;
  } intro_points;
  uint64_t time_period_num;
  unsigned missing_intro_points : 1;
  smartlist_t *previous_hsdirs;  // base64 identity digests, owned
  crypto_ope_t *ope_cipher;      // times to revision counters
};

struct hs_service_t {
  char onion_address[HS_SERVICE_ADDR_LEN_BASE32 + 1];  // empty until keys are loaded
  hs_service_state_t state;
  hs_service_keys_t keys;
  hs_service_config_t config;
  hs_service_descriptor_t *desc_current;
  hs_service_descriptor_t *desc_next;
};

// Ephemeral service additions.
enum hs_service_add_ephemeral_status_t {
  RSAE_BADAUTH = -5,
  RSAE_BADVIRTPORT = -4,
  RSAE_ADDREXISTS = -3,
  RSAE_BADPRIVKEY = -2,
  RSAE_INTERNAL = -1,
  RSAE_OKAY = 0,
};

// A service of version 3 with 3 introduction points, no ports, directory
// or stream limit, and its rendezvous-cookie replay cache. The caller owns
// it.
[[nodiscard]] hs_service_t *hs_service_new(const or_options_t *options);
// Frees both descriptors, the directory, the port mappings, the clients
// (wiped), the replay cache, and wipes the keys; null is ignored.
void hs_service_free_(hs_service_t *service);
#define hs_service_free(s) FREE_AND_NULL(hs_service_free_, (s))
// Appends the services of `service_list` (which keeps none) to the staging
// list, where they wait for their keys.
void hs_service_stage_services(const smartlist_t *service_list);
// The version the service directory's keys say: 3 for a current-generation
// key pair, 2 for an older key, -1 for none.
int hs_service_get_version_from_key(const hs_service_t *service);
// Services staged and not yet live; for tests.
const smartlist_t *hs_service_get_staging_list(void);

// Start-up creates the live map and the staging list (a second call is
// fatal); shutdown frees both with their services.
void hs_service_init(void);
void hs_service_free_all(void);

// Loads or creates the keys of every staged service, writes its hostname
// file, reads its authorized clients, and swaps the staged services into
// the live map, keeping the state of those that stay. 0, or -1 with the
// live map unchanged.
int hs_service_load_all_keys(void);
// An ephemeral service of the 64-byte secret key `sk` (wiped and freed in
// every case) and the port list `ports` (taken): on RSAE_OKAY it is live
// and *address_out is its new 56-character address.
hs_service_add_ephemeral_status_t hs_service_add_ephemeral(ed25519_secret_key_t *sk,
                                                           smartlist_t *ports,
                                                           int max_streams_per_rdv_circuit,
                                                           int max_streams_close_circuit,
                                                           char **address_out);
// Removes the ephemeral service of the onion address `address`. 0, or -1
// after a warning.
int hs_service_del_ephemeral(const char *address);

// Adds each configured service's files to `file_list` and its directories
// to `dir_list` (new strings, owned by the lists' holder).
void hs_service_lists_fnames_for_sandbox(smartlist_t *file_list, smartlist_t *dir_list);
// Directory information changed: descriptors may be uploaded again.
void hs_service_dir_info_changed(void);
// The live services changed: the periodic events follow.
void hs_service_map_has_changed(void);

// The number of live current-generation services.
int hs_service_get_num_services(void);
// A service's introduction or rendezvous circuit opened.
void hs_service_circuit_has_opened(origin_circuit_t *circ);
// A service's introduction circuit got INTRO_ESTABLISHED or INTRODUCE2.
// 0 when taken, else -1.
int hs_service_receive_intro_established(origin_circuit_t *circ, const uint8_t *payload,
                                         size_t payload_len);
int hs_service_receive_introduce2(origin_circuit_t *circ, const uint8_t *payload,
                                  size_t payload_len);
// Counts one rendezvous circuit launched by a service, and one INTRODUCE2
// of either generation, for statistics.
void hs_stats_note_service_rendezvous_launch(void);
uint32_t hs_stats_get_n_rendezvous_launches(void);
void hs_stats_note_introduce2_cell(int is_hsv3);
uint32_t hs_stats_get_n_introduce2_v3_cells(void);
uint32_t hs_stats_get_n_introduce2_v2_cells(void);

// Once a second, with circuits, the network and a live consensus: retires
// worn-out introduction points, rotates and builds descriptors, picks new
// points, launches their circuits within the launch window and uploads
// descriptors that are complete and due.
void hs_service_run_scheduled_events(time_t now);
// A fresh encoding of the current descriptor of the live service of
// identity `pk` (the caller owns it), or null when there is none.
[[nodiscard]] char *hs_service_lookup_current_desc(const ed25519_public_key_t *pk);
struct routerstatus_t;
// One anonymous upload of the descriptor text `encoded_desc` of `version`
// to the directory `hsdir_rs`, for the service's identity and blinded key.
void hs_service_upload_desc_to_dir(const char *encoded_desc, uint8_t version,
                                   const ed25519_public_key_t *identity_pk,
                                   const ed25519_public_key_t *blinded_pk,
                                   const routerstatus_t *hsdir_rs);

struct edge_connection_t;
struct extend_info_t;
// Launches the introduction circuit of `ip` to the relay of `ei`. 0, or
// -1 when none could be launched.
int hs_circ_launch_intro_point(hs_service_t *service, const hs_service_intro_point_t *ip,
                               extend_info_t *ei);
// The open or building introduction circuit of `ip`, or null.
origin_circuit_t *hs_circ_service_get_intro_circ(const hs_service_intro_point_t *ip);
// The service's introduction circuit is closing: its point is no longer
// established.
void hs_service_intro_circ_has_closed(origin_circuit_t *circ);
// The local target of a new stream on the service's rendezvous circuit:
// 0, -1 to refuse the stream, -2 to refuse it and close the circuit.
int hs_service_set_conn_addr_port(const origin_circuit_t *circ, edge_connection_t *conn);

// Frees the document, wipes the keys, frees the introduction points, the
// failure map and the directory list; null is ignored.
void service_descriptor_free_(hs_service_descriptor_t *desc);
#define service_descriptor_free(d) FREE_AND_NULL(service_descriptor_free_, (d))
// Wipes the keys, frees the RSA key and the replay cache and clears the
// base; null is ignored.
void service_intro_point_free_(hs_service_intro_point_t *ip);
#define service_intro_point_free(ip) FREE_AND_NULL(service_intro_point_free_, (ip))
