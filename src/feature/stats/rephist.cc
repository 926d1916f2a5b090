#include "feature/stats/rephist.h"

#include "feature/stats/rephist_internal.h"

namespace {
rep_hist_totals_t totals;
}

rep_hist_totals_t *rep_hist_get_totals(void) { return &totals; }

void rep_hist_update_state(or_state_t *)
{
  // No history is kept yet: its lines stay in the state as loaded.
}

int rep_hist_load_state(or_state_t *, char **)
{
  return 0;
}

void rep_hist_note_bytes_read(uint64_t num_bytes, time_t) { totals.read += num_bytes; }
void rep_hist_note_bytes_written(uint64_t num_bytes, time_t) { totals.written += num_bytes; }
void rep_hist_note_dir_bytes_read(uint64_t num_bytes, time_t) { totals.dir_read += num_bytes; }
void rep_hist_note_dir_bytes_written(uint64_t num_bytes, time_t) { totals.dir_written += num_bytes; }

void rep_hist_note_exit_bytes(uint16_t port, uint64_t num_written, uint64_t num_read)
{
  totals.exit_written += num_written;
  totals.exit_read += num_read;
  totals.last_exit_port = port;
}

void rep_hist_note_or_conn_bytes(uint64_t conn_id, uint64_t num_read, uint64_t num_written, time_t)
{
  totals.or_conn_read += num_read;
  totals.or_conn_written += num_written;
  totals.last_or_conn_id = conn_id;
}

static uint64_t handshakes_assigned[3];

void rep_hist_note_circuit_handshake_assigned(uint16_t type)
{
  if (type < 3)
    ++handshakes_assigned[type];
}

uint64_t rep_hist_get_circuit_handshake_assigned(uint16_t type)
{
  return type < 3 ? handshakes_assigned[type] : 0;
}

// Cell statistics are kept once they are published.
void rep_hist_buffer_stats_add_circ(circuit_t *, time_t) {}
