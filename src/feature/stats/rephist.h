#pragma once
// Relay history: the second-by-second bandwidth history of all bytes and of
// the directory bytes served, each day's largest ten-second sum and byte
// total for the last five days, the observed bandwidth and extra-info lines
// made from them, and their section of the state file; and the other byte
// counts by kind. Main thread only.

#include <cstdint>
#include <ctime>

#include "lib/log/hook.h"

struct circuit_t;
struct or_state_t;

// What the history needs of the state file above it: asking for a save.
struct rephist_hooks_t {
  zub_hook<void(or_state_t *state, time_t when)> or_state_mark_dirty;
};
rephist_hooks_t *rephist_hooks(void);
void rephist_hooks_reset(void);

// Creates the four histories, empty, as of now. Start-up calls it once; the
// other entries create them when they are missing.
void rep_hist_init(void);
// Frees the histories; a count of allocations left over is a bug report.
void rep_hist_free_all(void);

// Bytes moved at second `when` (earlier seconds than the last one seen are
// dropped): all bytes read and written, and those of directory requests
// answered.
void rep_hist_note_bytes_read(uint64_t num_bytes, time_t when);
void rep_hist_note_bytes_written(uint64_t num_bytes, time_t when);
void rep_hist_note_dir_bytes_read(uint64_t num_bytes, time_t when);
void rep_hist_note_dir_bytes_written(uint64_t num_bytes, time_t when);
void rep_hist_note_exit_bytes(uint16_t port, uint64_t num_written, uint64_t num_read);
void rep_hist_note_or_conn_bytes(uint64_t conn_id, uint64_t num_read, uint64_t num_written,
                                 time_t when);

// The observed bandwidth in bytes per second: the smaller of the largest
// ten-second read and write sums of the finished days, over ten.
int rep_hist_bandwidth_assess(void);
// The "write-history", "read-history", "dirreq-write-history" and
// "dirreq-read-history" lines of the extra-info document, each present once
// a day has finished; a new string the caller frees.
[[nodiscard]] char *rep_hist_get_bandwidth_lines(void);
// Writes the histories into the state's bandwidth-history section.
void rep_hist_update_state(or_state_t *state);
// Restores them from it. 0, or -1 with an owned message in *msg, after
// which all four histories start empty.
int rep_hist_load_state(or_state_t *state, char **msg);

// Counts a circuit-creation handshake of `type` handed to a worker for a
// relay peer.
void rep_hist_note_circuit_handshake_assigned(uint16_t type);
// Handshakes of `type` counted so far.
uint64_t rep_hist_get_circuit_handshake_assigned(uint16_t type);
// Counts a circuit-creation handshake of `type` a relay peer asked for.
void rep_hist_note_circuit_handshake_requested(uint16_t type);
uint64_t rep_hist_get_circuit_handshake_requested(uint16_t type);
// Counts one cell on a rendezvous-point circuit, for the onion-service
// statistics.
void rep_hist_seen_new_rp_cell(void);

// Adds a released relay circuit's queue statistics to the cell statistics.
void rep_hist_buffer_stats_add_circ(circuit_t *circ, time_t end_of_interval);

// Notes how many link-padding timers are pending now; the largest number
// seen is kept.
void rep_hist_padding_count_timers(uint64_t num_timers);
uint64_t rep_hist_get_max_padding_timers(void);
