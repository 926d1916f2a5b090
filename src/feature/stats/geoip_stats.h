#pragma once
// Client and directory-request statistics by country.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/net/address.h"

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

// Records that a client connected (or fetched a network status) from
// `addr`, through the named pluggable transport or null, at `now`.
void geoip_note_client_seen(geoip_client_action_t action, const zub_addr_t *addr,
                            const char *transport_name, time_t now);
// Advances a measured directory request to the state that follows its
// current one; nothing for a request not measured.
void geoip_change_dirreq_state(uint64_t dirreq_id, dirreq_type_t type, dirreq_state_t new_state);

// The memory of the client-address cache.
size_t geoip_client_cache_total_allocation(void);
// Removes the oldest client-address entries until at least
// `min_remove_bytes` are freed or none is left; the bytes freed.
size_t geoip_client_cache_handle_oom(time_t now, size_t min_remove_bytes);
