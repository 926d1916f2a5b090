#pragma once
// Controller events the connection layer sends.

#include <cstdint>
#include <ctime>

#include "lib/log/hook.h"

struct connection_t;

struct zub_addr_t;
// TRANSPORT_LAUNCHED: a managed proxy's transport ("server" or "client"
// mode) listens at addr:port.
void control_event_transport_launched(const char *mode, const char *transport_name,
                                      const zub_addr_t *addr, uint16_t port);
// Emits the connection's final bandwidth event when that event is enabled.
int control_event_conn_bandwidth(connection_t *conn);
enum bootstrap_status_t {
  BOOTSTRAP_STATUS_UNDEF = -1,
  BOOTSTRAP_STATUS_STARTING = 0,
  BOOTSTRAP_STATUS_CONN_DIR = 5,
  BOOTSTRAP_STATUS_ONEHOP_CREATE = 15,
  BOOTSTRAP_STATUS_REQUESTING_STATUS = 20,
  BOOTSTRAP_STATUS_LOADING_STATUS = 25,
  BOOTSTRAP_STATUS_LOADING_KEYS = 40,
  BOOTSTRAP_STATUS_REQUESTING_DESCRIPTORS = 45,
  BOOTSTRAP_STATUS_LOADING_DESCRIPTORS = 50,
  BOOTSTRAP_STATUS_CONN_OR = 80,
  BOOTSTRAP_STATUS_CIRCUIT_CREATE = 90,
  BOOTSTRAP_STATUS_DONE = 100,
};
// Reports bootstrap progress.
void control_event_bootstrap(bootstrap_status_t status, int progress);
struct smartlist_t;
// Tells controllers which options changed: key, value, key, value...;
// a null value means the option is now unset.
int control_event_conf_changed(const smartlist_t *elements);
// Reports a bootstrap problem to controllers and the log.
void control_event_bootstrap_problem(const char *warn, const char *reason,
                                     const connection_t *conn, int dowarn);
// A server-status event "STATUS_SERVER <severity> <text>".
int control_event_server_status(int severity, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Our own descriptor was rebuilt.
int control_event_my_descriptor_changed(void);
int control_event_client_status(int severity, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int control_event_general_status(int severity, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Suspend and resume forwarding of log lines to controllers.
void disable_control_logging(void);
void enable_control_logging(void);

// The SIGNAL event for a signal a controller can see (RELOAD, DUMP, DEBUG,
// NEWNYM, CLEARDNSCACHE, HEARTBEAT). 0, or -1 for any other number.
int control_event_signal(int signal_num);
struct routerstatus_t;
// Reports a directory phase of bootstrapping (progress 0: the phase's own).
void control_event_boot_dir(bootstrap_status_t status, int progress);
// An event that one consensus entry changed.
int control_event_networkstatus_changed_single(const routerstatus_t *rs);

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

// The log sink that turns log messages into events, and the log module's
// hook for messages it held back for it.
void control_event_logmsg(int severity, uint32_t domain, const char *msg);
void control_event_logmsg_pending(void);

// The per-second events, from the byte counts of the last second.
int control_event_bandwidth_used(uint32_t n_read, uint32_t n_written);
int control_event_stream_bandwidth_used(void);
int control_event_conn_bandwidth_used(void);
int control_event_circ_bandwidth_used(void);
void control_event_circuit_cell_stats(void);

// What the events call of the control protocol above them: the main-loop
// event that delivers the queue, and a test recorder fed by the emitters
// not yet queueing their events.
struct control_events_hooks_t {
  zub_hook<void()> schedule_flush;
  // Unset, events go nowhere.
  zub_hook<void(const char *event_text)> recorder;
};
control_events_hooks_t *control_events_hooks(void);
void control_events_hooks_reset(void);
struct networkstatus_t;
// The new-consensus event with the consensus's entries.
int control_event_newconsensus(const networkstatus_t *ns);
// The network-status event for the entries in `statuses` (routerstatus_t;
// the list stays the caller's).
int control_event_networkstatus_changed(smartlist_t *statuses);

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
struct entry_connection_t;
struct edge_connection_t;
// A STREAM event for a client stream; a CLOSED event whose reason carries
// the already-sent flag (1024) is not sent again.
int control_event_stream_status(entry_connection_t *conn, stream_status_event_t tp,
                                int reason_code);
// The stream's read and written byte counts.
int control_event_stream_bandwidth(edge_connection_t *edge_conn);
// An ADDRMAP event: `from` now maps to `to` until `expires` (0 and 1:
// never), or the lookup failed with `error`.
int control_event_address_mapped(const char *from, const char *to, time_t expires,
                                 const char *error, int cached);

// What a BUILDTIMEOUT_SET event reports.
enum buildtimeout_set_event_t {
  BUILDTIMEOUT_SET_EVENT_COMPUTED = 0,
  BUILDTIMEOUT_SET_EVENT_RESET = 1,
  BUILDTIMEOUT_SET_EVENT_SUSPENDED = 2,
  BUILDTIMEOUT_SET_EVENT_DISCARD = 3,
  BUILDTIMEOUT_SET_EVENT_RESUME = 4,
};
// The build-time estimator changed its limits; `args` is the event body.
int control_event_buildtimeout_set(buildtimeout_set_event_t type, const char *args);
// The network is up (positive) or down; only a change is reported.
int control_event_network_liveness_update(int liveness);

struct origin_circuit_t;
struct timeval;
// What happened to a circuit, for the circuit event.
enum circuit_status_event_t {
  CIRC_EVENT_LAUNCHED = 0,
  CIRC_EVENT_BUILT = 1,
  CIRC_EVENT_EXTENDED = 2,
  CIRC_EVENT_FAILED = 3,
  CIRC_EVENT_CLOSED = 4,
};
// The circuit event for an origin circuit; `reason_code` counts for FAILED
// and CLOSED. 0, or -1 for an unknown status.
int control_event_circuit_status(origin_circuit_t *circ, circuit_status_event_t tp,
                                 int reason_code);
// The circuit's bandwidth event (cells read and written since the last
// one); 0. Nothing is sent until controllers can ask for it.
int control_event_circ_bandwidth_used_for_circ(origin_circuit_t *ocirc);
// The minor circuit events: the circuit changed purpose, or was taken over
// by a launch of another purpose (its old purpose and start given). 0.
int control_event_circuit_purpose_changed(origin_circuit_t *circ, int old_purpose);
int control_event_circuit_cannibalized(origin_circuit_t *circ, int old_purpose,
                                       const struct timeval *old_tv_created);

// A guard changed status ("DROPPED", ...): "GUARD ENTRY $HEX~nickname status",
// the nickname left out when empty. `identity` is 20 bytes.
int control_event_guard(const char *nickname, const char *identity, const char *status);

struct rend_data_t;
// Onion-service descriptor events (HS_DESC, HS_DESC_CONTENT). Identities
// are 20 bytes; an address or descriptor id may be empty when unknown.
void control_event_hsv2_descriptor_received(const char *onion_address, const rend_data_t *rend_data,
                                            const char *id_digest);
void control_event_hsv2_descriptor_failed(const rend_data_t *rend_data, const char *id_digest,
                                          const char *reason);
void control_event_hsv3_descriptor_received(const char *onion_address, const char *desc_id,
                                            const char *hsdir_id_digest);
void control_event_hsv3_descriptor_failed(const char *onion_address, const char *desc_id,
                                          const char *hsdir_id_digest, const char *reason);
// `content` null: the fetch brought none.
void control_event_hs_descriptor_content(const char *onion_address, const char *desc_id,
                                         const char *hsdir_id_digest, const char *content);
void control_event_hs_descriptor_uploaded(const char *id_digest, const char *onion_address);
void control_event_hs_descriptor_upload_failed(const char *id_digest, const char *onion_address,
                                               const char *reason);
