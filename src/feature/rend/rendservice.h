#pragma once
// Previous-generation onion services this process hosts: the service
// records, the live and staged sets, ephemeral services, their keys and
// files, descriptor publication and the mapping of their streams.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "feature/control/control_events.h"
#include "feature/rend/rendcommon.h"
#include "lib/malloc/malloc.h"

struct config_line_t;
struct crypto_pk_t;
struct edge_connection_t;
struct hs_service_config_t;
struct or_options_t;
struct origin_circuit_t;
struct rend_data_t;
struct replaycache_t;
struct smartlist_t;

// One hosted version-2 service.
struct rend_service_t {
  char *directory;  // null for an ephemeral service
  int dir_group_readable;
  smartlist_t *ports;  // rend_service_port_config_t, owned
  rend_auth_type_t auth_type;
  smartlist_t *clients;  // rend_authorized_client_t, owned; null without authorization
  crypto_pk_t *private_key;
  char service_id[REND_SERVICE_ID_LEN_BASE32 + 1];
  char pk_digest[REND_DIGEST_LEN];
  smartlist_t *intro_nodes;     // rend_intro_point_t, owned
  smartlist_t *expiring_nodes;  // rend_intro_point_t, owned; kept until the next upload
  time_t intro_period_started;
  int n_intro_circuits_launched;
  unsigned int n_intro_points_wanted;
  rend_service_descriptor_t *desc;
  time_t desc_is_dirty;  // 0 while the descriptor is current
  time_t next_upload_time;
  replaycache_t *accepted_intro_dh_parts;
  int allow_unknown_ports;
  int max_streams_per_circuit;  // 0: no limit
  int max_streams_close_circuit;
};

// Introduction points a service may ask for.
#define REND_INTRO_POINTS_WANTED_MAX 10
// Authorized clients a service may have, per authorization type.
#define REND_BASIC_AUTH_CLIENT_MAX 512
#define REND_STEALTH_AUTH_CLIENT_MAX 16

inline int rend_service_is_ephemeral(const rend_service_t *s)
{
  return s->directory == nullptr;
}

// Creates the empty live and staging sets; once, at start-up.
void rend_service_init(void);
// Frees every service, live and staged, and both sets.
void rend_service_free_all(void);
void rend_service_free_staging_list(void);
// The number of live services.
int rend_num_services(void);

void rend_service_free_(rend_service_t *service);
#define rend_service_free(s) FREE_AND_NULL(rend_service_free_, (s))

// A version-2 service from the lines after its HiddenServiceDir line (to
// the next one), taking over `config`'s ports: 0 when it is staged, -1
// after logging.
int rend_config_service(const config_line_t *line_, const or_options_t *options,
                        hs_service_config_t *config);
// Makes the staged services live, carrying each directory's points,
// replay cache and upload times over from the service it replaces, and
// closes the introduction circuits of services no longer configured.
void rend_service_prune_list(void);
// Adds `service` to `service_list`, or to the live set when null: 0, or
// -1 with the service freed.
int rend_add_service(smartlist_t *service_list, rend_service_t *service);

// Removes the ephemeral service `service_id` (16 characters) and closes
// its introduction circuits: 0, or -1 after logging.
int rend_service_del_ephemeral(const char *service_id);

// The live service of the 20-byte key digest, or of the 16-character
// service ID; null when there is none.
rend_service_t *rend_service_get_by_pk_digest(const char *digest);
rend_service_t *rend_service_get_by_service_id(const char *id);
// Fills `service_id` and `pk_digest` from `private_key`: 0 or -1.
int rend_service_derive_key_digests(rend_service_t *s);

// ---- Keys and files ----

// Loads or makes the keys and files of every live service that has no
// key yet: 0, or -1 at the first that fails.
int rend_service_load_all_keys(void);
// Same, over `service_list`.
int rend_service_load_all_keys_of(const smartlist_t *service_list);
// 1 when "private_key" in `directory_path` loads as a service key (none
// is made), else 0.
int rend_service_key_on_disk(const char *directory_path);
// 1 when the service's "private_key" is a regular file.
int rend_service_private_key_exists(const rend_service_t *service);
// Writes "client_keys" and the per-client "hostname" lines (file
// `hfname`), keeping the cookie and key each client had there: 0, or -1
// with both files unchanged.
int rend_service_load_auth_keys(rend_service_t *s, const char *hfname);
// Adds the files of each directory service to `open_lst` and the
// directory to `stat_lst` (new strings, owned by the lists).
void rend_services_add_filenames_to_lists(smartlist_t *open_lst, smartlist_t *stat_lst);

// ---- Publication and streams ----

// The scheduler's steps: rebuild and upload due descriptors; upload again
// where the set of directories changed.
void rend_consider_services_upload(time_t now);
void rend_consider_descriptor_republication(void);
// The set of hidden-service directories changed.
void rend_hsdir_routers_changed(void);
// A directory took the service's descriptor: the points kept only for
// the old descriptor are closed and freed.
void rend_service_desc_has_uploaded(const rend_data_t *rend_data);
// Points the stream arriving on rendezvous circuit `circ` at the service's
// local target: 0; -1 refuses the stream; -2 refuses it and the circuit.
int rend_service_set_connection_addr_port(edge_connection_t *conn, origin_circuit_t *circ);
// Logs the introduction points of each service (SIGUSR1).
void rend_service_dump_stats(int severity);

// ---- Circuits (introduction and rendezvous) ----

void rend_service_intro_has_opened(origin_circuit_t *circ);
int rend_service_intro_established(origin_circuit_t *circ, const uint8_t *request,
                                   size_t request_len);
int rend_service_receive_introduction(origin_circuit_t *circ, const uint8_t *request,
                                      size_t request_len);
void rend_service_rendezvous_has_opened(origin_circuit_t *circ);
void rend_service_relaunch_rendezvous(origin_circuit_t *circ);
void rend_consider_services_intro_points(time_t now);
