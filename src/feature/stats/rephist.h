#pragma once
// Relay history: the bandwidth history sections of the state file and the
// bytes moved, by kind.

#include <cstdint>
#include <ctime>

struct circuit_t;
struct or_state_t;

// Writes the bandwidth-history members of the state.
void rep_hist_update_state(or_state_t *state);
// Reads them. 0, or -1 with an owned message in *msg.
int rep_hist_load_state(or_state_t *state, char **msg);

void rep_hist_note_bytes_read(uint64_t num_bytes, time_t when);
void rep_hist_note_bytes_written(uint64_t num_bytes, time_t when);
void rep_hist_note_dir_bytes_read(uint64_t num_bytes, time_t when);
void rep_hist_note_dir_bytes_written(uint64_t num_bytes, time_t when);
void rep_hist_note_exit_bytes(uint16_t port, uint64_t num_written, uint64_t num_read);
void rep_hist_note_or_conn_bytes(uint64_t conn_id, uint64_t num_read, uint64_t num_written,
                                 time_t when);

// Counts a circuit-creation handshake of `type` handed to a worker for a
// relay peer.
void rep_hist_note_circuit_handshake_assigned(uint16_t type);
// Handshakes of `type` counted so far.
uint64_t rep_hist_get_circuit_handshake_assigned(uint16_t type);

// Adds a released relay circuit's queue statistics to the cell statistics.
void rep_hist_buffer_stats_add_circ(circuit_t *circ, time_t end_of_interval);
