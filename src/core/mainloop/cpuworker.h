#pragma once
// Circuit-creation handshakes answered on a pool of worker threads, each
// with its own copy of the onion keys; the answers finish on the main thread.
// With the queue of waiting requests (core/crypto/onion_queue.cc) this is one
// unit, zub_core_cpuworker, between the network view and the circuits.

#include <cstddef>
#include <cstdint>

#include "lib/evloop/workqueue.h"
#include "lib/log/hook.h"

struct channel_t;
struct circuit_t;
struct create_cell_t;
struct created_cell_t;
struct or_circuit_t;

// What the unit asks of the circuits: finishing a circuit with its answer
// (0, or -1 and the caller closes it), closing one (see
// circuit_mark_for_close), and whether a circuit's previous hop is a client.
struct cpuworker_hooks_t {
  zub_hook<int(or_circuit_t *circ, const created_cell_t *created, const char *keys,
               size_t keys_len, const uint8_t *rend_nonce)>
      onionskin_answer;
  zub_hook<void(circuit_t *circ, int reason, int line, const char *file)> circuit_mark_for_close_;
  zub_hook<int(const channel_t *chan)> channel_is_client;
};
cpuworker_hooks_t *cpuworker_hooks(void);
void cpuworker_hooks_reset(void);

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
