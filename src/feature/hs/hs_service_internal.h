#pragma once
// The service map and the descriptor steps behind it, for the service's
// own modules, fuzzing and tests.

#include <cstdint>
#include <ctime>

#include "lib/log/hook.h"

struct digest256map_t;
struct ed25519_keypair_t;
struct ed25519_public_key_t;
struct extend_info_t;
struct hs_service_authorized_client_t;
struct hs_service_descriptor_t;
struct hs_service_intro_point_t;
struct hs_service_t;
struct node_t;
struct origin_circuit_t;

// The live services; null before start-up.
digest256map_t *hs_service_get_map(void);
// The service of identity `pk` in `map`, or null.
hs_service_t *find_service(digest256map_t *map, const ed25519_public_key_t *pk);
// -1 when `map` holds a service of that key already, else 0. The live
// map's changes reach the periodic events.
int register_service(digest256map_t *map, hs_service_t *service);
void remove_service(digest256map_t *map, hs_service_t *service);
// Closes the service's introduction and rendezvous circuits (FINISHED).
void close_service_circuits(hs_service_t *service);
// Closes the introduction circuits of the descriptor's points (FINISHED).
void service_desc_close_intro_circuits(const hs_service_descriptor_t *desc);
struct hs_ident_circuit_t;
// The service, introduction point and descriptor a circuit's identifier
// names (each null when not found; `ip` and `desc` may be null).
void get_objects_from_ident(const hs_ident_circuit_t *ident, hs_service_t **service,
                            hs_service_intro_point_t **ip, hs_service_descriptor_t **desc);
// The client of one ".auth" file's text, or null after a warning. The
// caller owns it.
[[nodiscard]] hs_service_authorized_client_t *parse_authorized_client(const char *client_key_str);

// A new introduction point at the relay `ei` names, with fresh keys and
// limits; null after a bug warning. The caller owns it.
[[nodiscard]] hs_service_intro_point_t *service_intro_point_new(const extend_info_t *ei,
                                                                unsigned is_legacy,
                                                                unsigned supports_ed25519_link);
// A new descriptor of `service` for period `time_period_num` in *desc_out,
// left unset on failure.
void build_service_descriptor(hs_service_t *service, time_t now, uint64_t time_period_num,
                              hs_service_descriptor_t **desc_out);
// The client-authorization layer of `desc` from the service's clients
// and fake entries, in a shuffled multiple of 16. 0 or -1.
int build_service_desc_superencrypted(const hs_service_t *service, hs_service_descriptor_t *desc);
// The same, replacing what the layer held: the client list changed.
int service_desc_rebuild_client_layer(const hs_service_t *service, hs_service_descriptor_t *desc);
// The descriptor text, encrypted for the clients under client
// authorization. 0 with a new string in *encoded_out, else -1.
int service_encode_descriptor(const hs_service_t *service, const hs_service_descriptor_t *desc,
                              const ed25519_keypair_t *signing_kp, char **encoded_out);
// The descriptor goes out at `now`; with `descriptor_changed` every
// directory gets it again.
void service_desc_schedule_upload(hs_service_descriptor_t *desc, time_t now,
                                  int descriptor_changed);
// Builds the descriptors each live service is missing.
void build_all_descriptors(time_t now);
// The introduction points of the map written into the document. A point
// whose certificates fail is left out.
void build_desc_intro_points(const hs_service_t *service, hs_service_descriptor_t *desc,
                             time_t now);
// The revision counter of an upload at `now`.
void set_descriptor_revision_counter(hs_service_descriptor_t *hs_desc, time_t now,
                                     bool is_current);
void set_rotation_time(hs_service_t *service);
// Rotates the descriptors of every service whose rotation is due.
void rotate_all_descriptors(time_t now);
// The relay of the point's legacy identity, or null.
const node_t *get_node_from_intro_point(const hs_service_intro_point_t *ip);
// "$" and the 40 hexadecimal digits of the point's relay, in a static
// buffer.
const char *describe_intro_point(const hs_service_intro_point_t *ip);

// Test seams of the scheduler and of the circuits it and INTRODUCE2
// launch: start-up wires none, so each call falls back to the network
// view's and main loop's own answer.
struct hs_service_hooks_t {
  zub_hook<int()> have_completed_a_circuit;
  zub_hook<int()> router_have_consensus_path;  // consensus_path_type_t
  zub_hook<int()> router_have_minimum_dir_info;
  zub_hook<origin_circuit_t *(uint8_t purpose, extend_info_t *extend_info, int flags)>
      circuit_launch_by_extend_info;
};
hs_service_hooks_t *hs_service_hooks(void);
void hs_service_hooks_reset(void);
