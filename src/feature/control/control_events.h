#pragma once
// Controller events: the emitters every layer calls, the queue they fill,
// the bootstrap tracker and the log messages that become events. This
// library sits low in the stack; what an event needs to know of circuits,
// nodes and connections above it comes through control_events_hooks().
//
// Every emitter returns at once (one bit test) when no controller
// subscribed to its event, and never fails its caller.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/log/hook.h"

struct channel_t;
struct connection_t;
struct edge_connection_t;
struct entry_connection_t;
struct networkstatus_t;
struct or_connection_t;
struct origin_circuit_t;
struct rend_data_t;
struct routerinfo_t;
struct routerstatus_t;
struct smartlist_t;
struct timeval;
struct zub_addr_t;

// ---- Event codes and the queue

// Controller event codes: the bit (1 << code) of an event mask.
#define EVENT_MIN_ 0x0001
#define EVENT_CIRCUIT_STATUS 0x0001
#define EVENT_STREAM_STATUS 0x0002
#define EVENT_OR_CONN_STATUS 0x0003
#define EVENT_BANDWIDTH_USED 0x0004
#define EVENT_CIRCUIT_STATUS_MINOR 0x0005
#define EVENT_NEW_DESC 0x0006
#define EVENT_DEBUG_MSG 0x0007
#define EVENT_INFO_MSG 0x0008
#define EVENT_NOTICE_MSG 0x0009
#define EVENT_WARN_MSG 0x000A
#define EVENT_ERR_MSG 0x000B
#define EVENT_ADDRMAP 0x000C
#define EVENT_DESCCHANGED 0x000E
#define EVENT_NS 0x000F
#define EVENT_STATUS_CLIENT 0x0010
#define EVENT_STATUS_SERVER 0x0011
#define EVENT_STATUS_GENERAL 0x0012
#define EVENT_GUARD 0x0013
#define EVENT_STREAM_BANDWIDTH_USED 0x0014
#define EVENT_CLIENTS_SEEN 0x0015
#define EVENT_NEWCONSENSUS 0x0016
#define EVENT_BUILDTIMEOUT_SET 0x0017
#define EVENT_GOT_SIGNAL 0x0018
#define EVENT_CONF_CHANGED 0x0019
#define EVENT_CONN_BW 0x001A
#define EVENT_CELL_STATS 0x001B
#define EVENT_CIRC_BANDWIDTH_USED 0x001D
#define EVENT_TRANSPORT_LAUNCHED 0x0020
#define EVENT_HS_DESC 0x0021
#define EVENT_HS_DESC_CONTENT 0x0022
#define EVENT_NETWORK_LIVENESS 0x0023
#define EVENT_MAX_ 0x0023

#define EVENT_MASK_(e) (((uint64_t)1) << (e))
// BW, STREAM_BW, CONN_BW, CELL_STATS and CIRC_BW: sent once a second.
#define EVENT_MASK_PER_SECOND_                                            \
  (EVENT_MASK_(EVENT_BANDWIDTH_USED) | EVENT_MASK_(EVENT_STREAM_BANDWIDTH_USED) | \
   EVENT_MASK_(EVENT_CONN_BW) | EVENT_MASK_(EVENT_CELL_STATS) |            \
   EVENT_MASK_(EVENT_CIRC_BANDWIDTH_USED))

// One row of the event names, in the order controllers see them listed.
struct control_event_t {
  uint16_t event_code;
  const char *event_name;
};
// The 31 named events; ends with a null name.
extern const control_event_t control_event_table[];

// Whether any open controller listens for the event numbered `event`
// (taken modulo 64). Every emitter asks before it formats anything.
int control_event_is_interesting(int event);
// Whether any of the per-second events is subscribed.
int control_any_per_second_event_enabled(void);
// Queues a copy of `msg` for the controllers that want `event` (1 to 35).
void send_control_event_string(uint16_t event, const char *msg);
// Formats and queues; a formatting failure drops the event.
void send_control_event(uint16_t event, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Queues `msg` (owned from now on) unless nobody wants `event` or this
// thread is already queueing or delivering events. Any thread.
void queue_control_event_string(uint16_t event, char *msg);

// ---- What the events need of the layers above them

struct control_events_hooks_t {
  // The control protocol's delivery: the main-loop event that delivers
  // the queue, and a delivery now with every controller's output pushed
  // to its socket (errors raised just before the process may exit).
  zub_hook<void()> schedule_flush;
  zub_hook<void()> flush_now;
  // The circuit's description (path, flags, purpose, times): a new text.
  zub_hook<char *(origin_circuit_t *circ)> circuit_describe_status_for_controller;
  zub_hook<const char *(uint8_t purpose)> circuit_purpose_to_controller_string;
  // Null for a purpose without an onion-service state.
  zub_hook<const char *(uint8_t purpose)> circuit_purpose_to_controller_hs_state_string;
  // The link's target name, into `name` of `len` (at least 128) bytes.
  zub_hook<void(char *name, size_t len, or_connection_t *conn)> orconn_target_get_name;
  // Circuits waiting for the link's channel plus those on it.
  zub_hook<int(or_connection_t *conn)> orconn_count_circuits;
  // The long name ("$HEX~nickname") of the relay with that 20-byte
  // identity into `out` (MAX_VERBOSE_NICKNAME_LEN + 1 bytes); 1 when the
  // relay is known, 0 when only its identity could be given.
  zub_hook<int(const char *identity, char *out)> node_long_name_by_id;
  zub_hook<void(char *buf, const routerinfo_t *router)> router_get_verbose_nickname;
  // A consensus entry in the controller's form: a new text, or null.
  zub_hook<char *(const routerstatus_t *rs)> networkstatus_getinfo_helper_single;
  zub_hook<smartlist_t *()> get_connection_array;
  zub_hook<smartlist_t *()> circuit_get_global_list;
  zub_hook<const char *(uint8_t command)> cell_command_to_string;
  // consensus_path_type_t: whether only internal paths can be built.
  zub_hook<int()> router_have_consensus_path;
  zub_hook<int()> we_are_hibernating;
  zub_hook<void(int severity, uint32_t domain)> connection_or_report_broken_states;
  zub_hook<int(const or_connection_t *conn)> any_other_active_or_conns;
  // Test seams: a recorder fed each event text as it is queued, and the
  // wall clock of the bandwidth events (unset: zub_gettimeofday).
  zub_hook<void(const char *event_text)> recorder;
  zub_hook<void(struct timeval *now)> gettimeofday;
};
control_events_hooks_t *control_events_hooks(void);
void control_events_hooks_reset(void);

// ---- Circuit, stream, connection, bandwidth and directory events

// What happened to a circuit, for the circuit event.
enum circuit_status_event_t : int {
  CIRC_EVENT_LAUNCHED = 0,
  CIRC_EVENT_BUILT = 1,
  CIRC_EVENT_EXTENDED = 2,
  CIRC_EVENT_FAILED = 3,
  CIRC_EVENT_CLOSED = 4,
};
enum circuit_status_minor_event_t {
  CIRC_MINOR_EVENT_PURPOSE_CHANGED = 0,
  CIRC_MINOR_EVENT_CANNIBALIZED = 1,
};
// The circuit event for an origin circuit; `reason_code` counts for FAILED
// and CLOSED. 0, or -1 for an unknown status.
int control_event_circuit_status(origin_circuit_t *circ, circuit_status_event_t tp,
                                 int reason_code);
// The minor circuit events: the circuit changed purpose, or was taken over
// by a launch of another purpose (its old purpose and start given). 0.
int control_event_circuit_purpose_changed(origin_circuit_t *circ, int old_purpose);
int control_event_circuit_cannibalized(origin_circuit_t *circ, int old_purpose,
                                       const struct timeval *old_tv_created);

// The stream events of control_event_stream_status.
enum stream_status_event_t {
  STREAM_EVENT_SENT_CONNECT = 0,
  STREAM_EVENT_SENT_RESOLVE = 1,
  STREAM_EVENT_SUCCEEDED = 2,
  STREAM_EVENT_FAILED = 3,
  STREAM_EVENT_CLOSED = 4,
  STREAM_EVENT_NEW = 5,
  STREAM_EVENT_NEW_RESOLVE = 6,
  STREAM_EVENT_FAILED_RETRIABLE = 7,
  STREAM_EVENT_REMAP = 8,
};
// Where a REMAP event's new address came from.
#define REMAP_STREAM_SOURCE_CACHE 1
#define REMAP_STREAM_SOURCE_EXIT 2
// A STREAM event for a client stream that carries its request; a CLOSED
// event whose reason carries the already-sent flag (1024) is not sent.
int control_event_stream_status(entry_connection_t *conn, stream_status_event_t tp,
                                int reason_code);
// The stream's target, "address[.exit.exit|.onion]:port", into `buf` of
// `len` bytes. 0, or -1 (buf holds "") without a request or room.
int write_stream_target_to_buf(entry_connection_t *conn, char *buf, size_t len);

enum or_conn_status_event_t {
  OR_CONN_EVENT_LAUNCHED = 0,
  OR_CONN_EVENT_CONNECTED = 1,
  OR_CONN_EVENT_FAILED = 2,
  OR_CONN_EVENT_CLOSED = 3,
  OR_CONN_EVENT_NEW = 4,
};
// The ORCONN event of a link; `reason` an OR-connection end reason or 0.
int control_event_or_conn_status(or_connection_t *conn, or_conn_status_event_t tp, int reason);

// The per-second events, from the byte counts of the last second. The BW
// one also keeps the pair for "bw-event-cache".
int control_event_bandwidth_used(uint32_t n_read, uint32_t n_written);
int control_event_stream_bandwidth_used(void);
int control_event_conn_bandwidth_used(void);
int control_event_circ_bandwidth_used(void);
void control_event_circuit_cell_stats(void);
// The single forms: a stream about to close, a circuit that processed a
// cell, a connection being removed; each resets the counters it reports.
int control_event_stream_bandwidth(edge_connection_t *edge_conn);
int control_event_circ_bandwidth_used_for_circ(origin_circuit_t *ocirc);
int control_event_conn_bandwidth(connection_t *conn);
// The cached per-second pairs, oldest first, "read,written" joined by
// blanks: a new text.
[[nodiscard]] char *get_bw_samples(void);

// An ADDRMAP event: `from` now maps to `to` until `expires` (below 3 or
// TIME_MAX: never), or the lookup failed with `error`.
int control_event_address_mapped(const char *from, const char *to, time_t expires,
                                 const char *error, int cached);
// NEWDESC for the routers (routerinfo_t) just added to the router list.
int control_event_descriptors_changed(smartlist_t *routers);
// Our own descriptor was rebuilt.
int control_event_my_descriptor_changed(void);
// The network-status event for the entries in `statuses` (routerstatus_t;
// the list stays the caller's), and for one entry.
int control_event_networkstatus_changed(smartlist_t *statuses);
int control_event_networkstatus_changed_single(const routerstatus_t *rs);
// The new-consensus event with the consensus's entries.
int control_event_newconsensus(const networkstatus_t *ns);
// A guard changed status ("DROPPED", ...). `identity` is 20 bytes.
int control_event_guard(const char *nickname, const char *identity, const char *status);

// What a BUILDTIMEOUT_SET event reports.
enum buildtimeout_set_event_t : int {
  BUILDTIMEOUT_SET_EVENT_COMPUTED = 0,
  BUILDTIMEOUT_SET_EVENT_RESET = 1,
  BUILDTIMEOUT_SET_EVENT_SUSPENDED = 2,
  BUILDTIMEOUT_SET_EVENT_DISCARD = 3,
  BUILDTIMEOUT_SET_EVENT_RESUME = 4,
};
// The build-time estimator changed its limits; `args` is the event body.
int control_event_buildtimeout_set(buildtimeout_set_event_t type, const char *args);
// TRANSPORT_LAUNCHED: a managed proxy's transport ("server" or "client"
// mode) listens at addr:port.
void control_event_transport_launched(const char *mode, const char *transport_name,
                                      const zub_addr_t *addr, uint16_t port);
// CLIENTS_SEEN with the bridge's client summary.
int control_event_clients_seen(const char *controller_str);
// The network is up (positive) or down; only a change is reported.
int control_event_network_liveness_update(int liveness);
// The liveness last reported: 1 up, 0 down (or never reported).
int get_cached_network_liveness(void);

// How a previous-generation onion-service query authenticates.
enum rend_auth_type_t {
  REND_NO_AUTH = 0,
  REND_BASIC_AUTH = 1,
  REND_STEALTH_AUTH = 2,
};
// Onion-service descriptor events (HS_DESC, HS_DESC_CONTENT). Identities
// are 20 bytes; an address may be empty when unknown. Missing mandatory
// arguments are reported as bugs and nothing is sent.
void control_event_hs_descriptor_requested(const char *onion_address, rend_auth_type_t auth_type,
                                           const char *id_digest, const char *desc_id,
                                           const char *hsdir_index);
void control_event_hs_descriptor_created(const char *onion_address, const char *desc_id,
                                         int replica);
// A null `id_digest` names the directory "UNKNOWN" (none could be chosen).
void control_event_hs_descriptor_upload(const char *onion_address, const char *id_digest,
                                        const char *desc_id, const char *hsdir_index);
// `desc_id_asked` (base32, or null) is the descriptor ID the directory was
// asked for.
void control_event_hsv2_descriptor_received(const char *onion_address, const rend_data_t *rend_data,
                                            const char *id_digest, const char *desc_id_asked);
void control_event_hsv2_descriptor_failed(const rend_data_t *rend_data, const char *id_digest,
                                          const char *desc_id_asked, const char *reason);
void control_event_hsv3_descriptor_received(const char *onion_address, const char *desc_id,
                                            const char *hsdir_id_digest);
void control_event_hsv3_descriptor_failed(const char *onion_address, const char *desc_id,
                                          const char *hsdir_id_digest, const char *reason);
// `content` null: the fetch brought none (an empty data block).
void control_event_hs_descriptor_content(const char *onion_address, const char *desc_id,
                                         const char *hsdir_id_digest, const char *content);
void control_event_hs_descriptor_uploaded(const char *id_digest, const char *onion_address);
void control_event_hs_descriptor_upload_failed(const char *id_digest, const char *onion_address,
                                               const char *reason);

// ---- Status, bootstrap and log events

// A status event "650 STATUS_<kind> <NOTICE|WARN|ERR> <body>". 0, or -1
// for another severity.
int control_event_general_status(int severity, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int control_event_client_status(int severity, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int control_event_server_status(int severity, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// The same at severity ERR, delivered to the controllers' sockets at once.
int control_event_general_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
int control_event_client_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
int control_event_server_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

enum bootstrap_status_t {
  BOOTSTRAP_STATUS_UNDEF = -1,
  // A link handshake of either kind: shown as 10 before 80 percent, else 85.
  BOOTSTRAP_STATUS_HANDSHAKE = -2,
  BOOTSTRAP_STATUS_STARTING = 0,
  BOOTSTRAP_STATUS_CONN_DIR = 5,
  BOOTSTRAP_STATUS_HANDSHAKE_DIR = 10,
  BOOTSTRAP_STATUS_ONEHOP_CREATE = 15,
  BOOTSTRAP_STATUS_REQUESTING_STATUS = 20,
  BOOTSTRAP_STATUS_LOADING_STATUS = 25,
  BOOTSTRAP_STATUS_LOADING_KEYS = 40,
  BOOTSTRAP_STATUS_REQUESTING_DESCRIPTORS = 45,
  BOOTSTRAP_STATUS_LOADING_DESCRIPTORS = 50,
  BOOTSTRAP_STATUS_CONN_OR = 80,
  BOOTSTRAP_STATUS_HANDSHAKE_OR = 85,
  BOOTSTRAP_STATUS_CIRCUIT_CREATE = 90,
  BOOTSTRAP_STATUS_DONE = 100,
};
// The phase's tag and summary (the internal-path summary where only
// internal paths can be built). 0, or -1 with "unknown" for another value.
int bootstrap_status_to_string(bootstrap_status_t s, const char **tag, const char **summary);
// Reports bootstrap progress: the phase, or a finer percentage within it
// (0: the phase's own). Nothing once 100 is reached.
void control_event_bootstrap(bootstrap_status_t status, int progress);
// A directory phase, held back until the first OR connection completes.
void control_event_boot_dir(bootstrap_status_t status, int progress);
// The first OR connection completed: the held directory phase goes out.
void control_event_boot_first_orconn(void);
// Reports a bootstrap problem to controllers and the log; `conn` may be null.
void control_event_bootstrap_problem(const char *warn, const char *reason,
                                     const connection_t *conn, int dowarn);
// The problem of a failed OR connection, once per connection.
void control_event_bootstrap_prob_or(const char *warn, int reason, or_connection_t *or_conn);
// The last bootstrap status text with its severity word, for
// "status/bootstrap-phase" (empty before the first).
const char *control_event_bootstrap_last_message(void);
// Back to the start-up state (shutdown).
void control_event_bootstrap_reset(void);

// The log sink that turns log messages into events, and the log module's
// hook for messages it held back for it.
void control_event_logmsg(int severity, uint32_t domain, const char *msg);
void control_event_logmsg_pending(void);
// Suspend and resume forwarding of log lines to controllers.
void disable_control_logging(void);
void enable_control_logging(void);

// The SIGNAL event for a signal a controller can see (RELOAD, DUMP, DEBUG,
// NEWNYM, CLEARDNSCACHE, HEARTBEAT). 0, or -1 for any other number.
int control_event_signal(int signal_num);
// Tells controllers which options changed: key, value, key, value...;
// a null value means the option is now unset.
int control_event_conf_changed(const smartlist_t *elements);
