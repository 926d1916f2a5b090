#pragma once
// What the worker tests reach beyond the public interface.

#include <cstddef>
#include <cstdint>

#include "lib/evloop/workqueue.h"

struct created_cell_t;
struct or_circuit_t;

// Per handshake type: measured handshakes, microseconds in the handshake,
// microseconds from queuing to reply.
struct onionskin_totals_t {
  uint64_t n;
  uint64_t usec;
  uint64_t overhead_usec;
};
onionskin_totals_t *cpuworker_totals_for_testing(uint16_t type);
int cpuworker_total_pending_tasks(void);
int cpuworker_max_pending_tasks(void);
threadpool_t *cpuworker_get_threadpool(void);
// The key generation a worker state has reached.
int cpuworker_state_generation(const void *state);
// Counts a reply's timing, as the reply function does: spans that are
// negative or 2 s and longer are not counted.
void cpuworker_note_timing(uint16_t type, uint32_t n_usec, int64_t queue_to_reply_usec);
