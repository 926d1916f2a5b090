#pragma once
// The totals the history has been given, for tests of its callers.

#include <cstdint>

struct rep_hist_totals_t {
  uint64_t read, written;
  uint64_t dir_read, dir_written;
  uint64_t exit_read, exit_written;
  uint16_t last_exit_port;
  uint64_t or_conn_read, or_conn_written;
  uint64_t last_or_conn_id;
};

rep_hist_totals_t *rep_hist_get_totals(void);
