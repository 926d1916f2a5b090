#pragma once
// The cell queues' limits, and each relay cell a stream or
// circuit hands to the sender, as tests reach them.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/or/cell.h"
#include "core/or/relay.h"

struct circuit_t;
struct crypt_path_t;

// The per-queue limit in force.
int relay_get_max_circuit_cell_queue_size(void);

typedef void (*relay_send_recorder_t)(streamid_t stream_id, circuit_t *circ,
                                      uint8_t relay_command, const char *payload,
                                      size_t payload_len, crypt_path_t *cpath_layer);
void relay_set_send_recorder_for_testing(relay_send_recorder_t recorder);
