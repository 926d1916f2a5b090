#pragma once
// Client and directory-request statistics by country.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/log/hook.h"
#include "lib/net/address.h"

// What became of a consensus request, for the directory-request
// statistics.
typedef enum geoip_ns_response_t {
  GEOIP_SUCCESS = 0,
  GEOIP_REJECT_NOT_ENOUGH_SIGS = 1,
  GEOIP_REJECT_UNAVAILABLE = 2,
  GEOIP_REJECT_NOT_FOUND = 3,
  GEOIP_REJECT_NOT_MODIFIED = 4,
  GEOIP_REJECT_BUSY = 5,
} geoip_ns_response_t;

typedef enum geoip_client_action_t {
  GEOIP_CLIENT_CONNECT = 0,
  GEOIP_CLIENT_NETWORKSTATUS = 1,
} geoip_client_action_t;

// Where a directory request is answered.
typedef enum dirreq_type_t {
  DIRREQ_DIRECT = 0,    // over a directory connection
  DIRREQ_TUNNELED = 1,  // over a circuit
} dirreq_type_t;

// How far the answer to a directory request has gone out.
typedef enum dirreq_state_t {
  DIRREQ_IS_FOR_NETWORK_STATUS = 0,
  DIRREQ_FLUSHING_DIR_CONN_FINISHED = 1,
  DIRREQ_END_CELL_SENT = 2,
  DIRREQ_CIRC_QUEUE_FLUSHED = 3,
  DIRREQ_CHANNEL_BUFFER_FLUSHED = 4,
} dirreq_state_t;

// The denial-of-service counters of one client address. They live in the
// address's client entry so that they go when the entry does; the
// denial-of-service module alone changes them.
struct cc_client_stats_t {
  uint32_t circuit_bucket;             // circuit-creation tokens left
  time_t last_circ_bucket_refill_ts;   // 0 before the first refill
  time_t marked_until_ts;              // treated as attacking until then; 0: never marked
};
struct dos_client_stats_t {
  uint32_t concurrent_count;  // open OR connections tracked from this address
  cc_client_stats_t cc_stats;
};

// One client seen, per (address, transport, action).
struct clientmap_entry_t {
  zub_addr_t addr;
  char *transport_name;                  // owned; null without a transport
  unsigned last_seen_in_minutes : 30;    // minutes since the epoch; 0 when too large
  unsigned action : 2;                   // geoip_client_action_t
  dos_client_stats_t dos_stats;
};

// What the client statistics ask of the modules above them.
struct geoip_stats_hooks_t {
  // Whether a denial-of-service defence is on (connects are then recorded).
  zub_hook<int()> dos_enabled;
  // An entry is about to be freed: whoever counts in it lets go.
  zub_hook<void(const clientmap_entry_t *ent)> dos_geoip_entry_about_to_free;
  // A new IPv4 table: the network view finds its nodes' and router sets'
  // countries again.
  zub_hook<void()> refresh_all_country_info;
  // The controller's CLIENTS_SEEN event, with a bridge's client summary.
  zub_hook<int(const char *summary)> control_event_clients_seen;
};
geoip_stats_hooks_t *geoip_stats_hooks(void);
void geoip_stats_hooks_reset(void);

// Records that a client connected (or fetched a network status) from
// `addr`, through the named pluggable transport or null, at `now`: a
// connect when a denial-of-service defence is on, entry statistics are
// kept or a bridge records its clients; a network-status fetch when
// directory-request statistics are kept and this is no bridge authority.
void geoip_note_client_seen(geoip_client_action_t action, const zub_addr_t *addr,
                            const char *transport_name, time_t now);
// The entry of (address, transport or null, action), or null.
clientmap_entry_t *geoip_lookup_client(const zub_addr_t *addr, const char *transport_name,
                                       geoip_client_action_t action);
// Frees every client entry and the GeoIP tables (shutdown).
void geoip_free_all(void);
// Counts the outcome of a consensus request. Until directory-request
// statistics are kept nothing is counted.
void geoip_note_ns_response(geoip_ns_response_t response);
// Starts measuring the answer of `response_size` bytes to the directory
// request `dirreq_id` of `type`. Until directory-request statistics are
// kept nothing is measured.
void geoip_start_dirreq(uint64_t dirreq_id, size_t response_size, dirreq_type_t type);
// Advances a measured directory request to the state that follows its
// current one; nothing for a request not measured.
void geoip_change_dirreq_state(uint64_t dirreq_id, dirreq_type_t type, dirreq_state_t new_state);

// The directory-request, entry and bridge statistics. Each runs from its
// init (now) to its term; its write writes the finished day's text to its
// file in "stats" once a day has passed since the start, starts the next
// day, and returns when the next write is due (0 when off). A write that
// finds the "stats" directory unusable keeps the day's counts, so the next
// call tries again.
void geoip_dirreq_stats_init(time_t now);
void geoip_dirreq_stats_term(void);
time_t geoip_dirreq_stats_write(time_t now);
void geoip_entry_stats_init(time_t now);
void geoip_entry_stats_term(void);
time_t geoip_entry_stats_write(time_t now);
void geoip_bridge_stats_init(time_t now);
void geoip_bridge_stats_term(void);
time_t geoip_bridge_stats_write(time_t now);
// The texts so far (null when off), owned by the caller. Formatting the
// directory-request text takes the finished requests out of their map.
char *geoip_format_dirreq_stats(time_t now);
char *geoip_format_entry_stats(time_t now);
char *geoip_format_bridge_stats(time_t now);
// The bridge statistics for the extra-info document: the last text
// written, else a "bridge-stats" file of a recent full day; null when
// there is none. Not owned by the caller.
const char *geoip_get_bridge_stats_extrainfo(time_t now);
// The controller's summary of the bridge's clients, owned by the caller;
// null while bridge statistics are off.
char *geoip_get_bridge_stats_controller(time_t now);
// The heartbeat's count of unique bridge clients in the last six hours,
// owned by the caller; null while bridge statistics are off.
char *format_client_stats_heartbeat(time_t now);

// The memory of the client-address cache.
size_t geoip_client_cache_total_allocation(void);
// Removes the oldest client-address entries until at least
// `min_remove_bytes` are freed or none is left; the bytes freed.
size_t geoip_client_cache_handle_oom(time_t now, size_t min_remove_bytes);
