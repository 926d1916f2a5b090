#pragma once
// The circuit registry and the (channel, circuit ID) map, as tests reach
// them.

#include <ctime>

#include "core/or/circuitlist.h"

struct circuit_build_times_t;
struct or_options_t;

// Circuits waiting for a channel, for other guards, and marked for close;
// created empty on first use.
smartlist_t *circuit_get_pending_chans_list(void);
smartlist_t *circuit_get_pending_other_guards_list(void);
smartlist_t *circuit_get_pending_close_list(void);

// Entries of the (channel, circuit ID) map: circuits and reservations.
unsigned chan_circid_map_size(void);
// Releases every entry; each must be a reservation by then (fatal
// otherwise), as at shutdown once every circuit is gone.
void chan_circid_map_free_all(void);

// What creating, closing and releasing circuits calls of build-time
// learning, circuit use and relay statistics; tests put recorders in the
// members.
struct circuitlist_neighbours_t {
  int (*circuit_build_times_disabled)(const or_options_t *options);
  int (*circuit_build_times_needs_circuits)(const circuit_build_times_t *cbt);
  void (*circuit_build_times_update_last_circ)(circuit_build_times_t *cbt);
  int (*predicted_ports_prediction_time_remaining)(time_t now);
  void (*rep_hist_buffer_stats_add_circ)(circuit_t *circ, time_t end_of_interval);
  void (*circuit_build_failed)(origin_circuit_t *circ);
  void (*rep_hist_note_bytes_written)(uint64_t num_bytes, time_t when);
};
circuitlist_neighbours_t *circuitlist_neighbours(void);
void circuitlist_reset_neighbours(void);
