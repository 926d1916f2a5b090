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
// When queued memory last reached the low threshold (0: never).
extern time_t last_time_under_memory_pressure;
// Released packed cells kept for reuse, and the most that are kept.
unsigned packed_cells_kept(void);
unsigned packed_cells_kept_limit(void);

