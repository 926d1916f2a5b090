#pragma once
// Inside the relay history, for tests: the rolling bandwidth histories and
// the totals the other byte counts have been given.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/malloc/malloc.h"

// Seconds in the rolling window, seconds in a period, periods kept.
#define NUM_SECS_ROLLING_MEASURE 10
#define NUM_SECS_BW_SUM_INTERVAL 86400
#define NUM_TOTALS 5

// One history of bytes seen per second. Counts are bytes; times are
// wall-clock seconds.
struct bw_array_t {
  uint64_t obs[NUM_SECS_ROLLING_MEASURE];  // the last ten seconds
  int cur_obs_idx;                         // the slot now being filled
  time_t cur_obs_time;                     // the second that slot covers
  uint64_t total_obs;                      // the other nine slots' sum
  uint64_t max_total;                      // largest ten-second sum this period
  uint64_t total_in_period;                // bytes seen this period
  time_t next_period;                      // when this period ends
  int next_max_idx;                        // the slot this period will fill
  int num_maxes_set;                       // finished periods held (0..5)
  uint64_t maxima[NUM_TOTALS];             // each finished period's max_total
  uint64_t totals[NUM_TOTALS];             // each finished period's total
};

// An empty history whose current second is now; counted in
// rephist_total_alloc.
[[nodiscard]] bw_array_t *bw_array_new(void);
void bw_array_free_(bw_array_t *b);
#define bw_array_free(b) FREE_AND_NULL(bw_array_free_, (b))
// Adds `n` bytes at second `when`, moving the history on to that second.
void add_obs(bw_array_t *b, time_t when, uint64_t n);
// Adds `rate` bytes in each of the `length` seconds from `from` on: the
// same as that many calls of add_obs, in time that grows with the periods
// crossed rather than the seconds.
void add_obs_span(bw_array_t *b, time_t from, time_t length, uint64_t rate);
// The largest finished period's max_total (0 when none).
uint64_t find_largest_max(const bw_array_t *b);
// The comma-separated totals of the finished periods, oldest first, with
// their low 10 bits cleared and capped by RelayBandwidthRate; the length
// written into `buf` (which holds `len` bytes).
size_t rep_hist_fill_bandwidth_history(char *buf, size_t len, const bw_array_t *b);
// Recreates the four histories empty.
void bw_arrays_init(void);

enum rep_hist_kind_t { BW_READ, BW_WRITE, BW_DIR_READ, BW_DIR_WRITE };
// One of the four histories (created when missing).
bw_array_t *rep_hist_get_bw_array(rep_hist_kind_t kind);

// Bytes held by the history module, and its per-relay records.
extern size_t rephist_total_alloc;
extern uint32_t rephist_total_num;

// The totals the other byte counts have been given, for tests of their
// callers.
struct rep_hist_totals_t {
  uint64_t read, written;
  uint64_t dir_read, dir_written;
  uint64_t exit_read, exit_written;
  uint16_t last_exit_port;
  uint64_t or_conn_read, or_conn_written;
  uint64_t last_or_conn_id;
};

rep_hist_totals_t *rep_hist_get_totals(void);
