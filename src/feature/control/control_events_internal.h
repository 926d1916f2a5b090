#pragma once
// The emitters' inner pieces, for their tests: the cell statistics of a
// circuit and their text, and the bootstrap tracker's state. Tests watch
// the queued event texts through the recorder of control_events_hooks().

#include <cstdint>

#include "feature/control/control_events.h"

struct circuit_t;

// Per cell command (0 to 132): cells added to and removed from a
// circuit's queues each way, and the removed cells' total waits in
// milliseconds.
#define CELL_COMMAND_MAX_ 132
struct cell_stats_t {
  uint64_t added_cells_appward[CELL_COMMAND_MAX_ + 1];
  uint64_t added_cells_exitward[CELL_COMMAND_MAX_ + 1];
  uint64_t removed_cells_appward[CELL_COMMAND_MAX_ + 1];
  uint64_t removed_cells_exitward[CELL_COMMAND_MAX_ + 1];
  uint64_t total_time_appward[CELL_COMMAND_MAX_ + 1];
  uint64_t total_time_exitward[CELL_COMMAND_MAX_ + 1];
};
// Sums the circuit's cell samples into `cell_stats` (zeroed first) and
// drops the samples.
void sum_up_cell_stats_by_command(circuit_t *circ, cell_stats_t *cell_stats);
// Adds "key=name:n,..." to `event_parts` for each command whose
// include_if_non_zero counter is set, showing number_to_include; nothing
// when there is none.
void append_cell_stats_by_command(smartlist_t *event_parts, const char *key,
                                  const uint64_t *include_if_non_zero,
                                  const uint64_t *number_to_include);
// The CELL_STATS body of the circuit: a new text in *event_string.
void format_cell_stats(char **event_string, circuit_t *circ, cell_stats_t *cell_stats);

// The bootstrap tracker's figures.
struct bootstrap_state_t {
  int percent;
  int phase;
  int notice_percent;
  int problems;
  int first_orconn;
  int dir_phase;
  int dir_progress;
};
bootstrap_state_t control_event_bootstrap_state(void);
