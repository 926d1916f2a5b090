#pragma once
// The cell queues' neighbours and limits, and each relay cell a stream or
// circuit hands to the sender, as tests reach them.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/or/cell.h"
#include "core/or/relay.h"

struct circuit_t;
struct crypt_path_t;

// What the cell queues call of the streams, the circuit registry, the
// relay statistics and the scheduler; tests put recorders in the members.
struct relay_neighbours_t {
  size_t (*half_streams_get_total_allocation)(void);
  size_t (*geoip_client_cache_total_allocation)(void);
  size_t (*geoip_client_cache_handle_oom)(time_t now, size_t min_remove_bytes);
  void (*circuits_handle_oom)(size_t current_allocation);
  int (*set_streams_blocked_on_circ)(circuit_t *circ, channel_t *chan, int block,
                                     streamid_t stream_id);
  void (*scheduler_channel_has_waiting_cells)(channel_t *chan);
};
// The table in use; members may be replaced.
relay_neighbours_t *relay_neighbours(void);
// Puts the real neighbours back.
void relay_reset_neighbours(void);

// The per-queue limit in force.
int relay_get_max_circuit_cell_queue_size(void);

typedef void (*relay_send_recorder_t)(streamid_t stream_id, circuit_t *circ,
                                      uint8_t relay_command, const char *payload,
                                      size_t payload_len, crypt_path_t *cpath_layer);
void relay_set_send_recorder_for_testing(relay_send_recorder_t recorder);
