#pragma once
// Circuit-creation handshakes answered on a pool of worker threads, each
// with its own copy of the onion keys; the answers finish on the main thread.

#include <cstdint>

#include "lib/evloop/workqueue.h"

struct create_cell_t;
struct or_circuit_t;

// Starts the pool once; every call also resets the room for outstanding
// jobs to 64 per processor.
void cpu_init(void);
// 0 when the request went to a worker or waits for one; -1 refuses it (the
// caller closes the circuit). The cell is consumed either way.
int assign_onionskin_to_cpuworker(or_circuit_t *circ, create_cell_t *onionskin);
// Every worker takes a fresh copy of the current onion keys before its next
// job.
void cpuworkers_rotate_keyinfo(void);
// Withdraws the circuit's job while no worker has taken it.
void cpuworker_cancel_circ_handshake(or_circuit_t *circ);
// Another job on the same pool; the pool must exist.
workqueue_entry_t *cpuworker_queue_work(workqueue_priority_t priority,
                                        workqueue_reply_t (*fn)(void *, void *),
                                        void (*reply_fn)(void *), void *arg);
uint64_t estimated_usec_for_onionskins(uint32_t n_requests, uint16_t onionskin_type);
void cpuworker_log_onionskin_overhead(int severity, int onionskin_type,
                                      const char *onionskin_type_name);
