#pragma once
// Tests see each relay cell a stream or circuit hands to the sender, as it
// was handed over.

#include <cstddef>
#include <cstdint>

#include "core/or/cell.h"

struct circuit_t;
struct crypt_path_t;

typedef void (*relay_send_recorder_t)(streamid_t stream_id, circuit_t *circ,
                                      uint8_t relay_command, const char *payload,
                                      size_t payload_len, crypt_path_t *cpath_layer);
void relay_set_send_recorder_for_testing(relay_send_recorder_t recorder);
