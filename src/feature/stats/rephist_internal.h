#pragma once
// Inside the relay history, for tests: the rolling bandwidth histories and
// the totals the other byte counts have been given.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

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

// One relay's stability. Times are wall-clock seconds, 0 for none; the
// weighted sums are seconds decayed by the downrating.
struct or_history_t {
  time_t since;    // when the record was made
  time_t changed;  // likewise; non-authorities expire records by it
  zub_addr_t last_reached_addr;  // unspecified until reached
  uint16_t last_reached_port;    // 0 until reached
  unsigned long weighted_run_length;  // finished runs
  time_t start_of_run;                // 0: not running
  double total_run_weights;           // count of finished runs
  time_t start_of_downtime;           // 0: not down
  unsigned long weighted_uptime;
  unsigned long total_weighted_time;
};

// The record of `id`, made (as of now) when missing; null for an all-zero
// identity.
or_history_t *get_or_history(const char *id);
// Drops every record and the tracking times, as at start-up.
void rep_hist_stability_reset(void);
// The file's "tracked-since" and "last-downrated" times, and the run and
// downtime starts from before 1970 read as 0 by the last load.
time_t rep_hist_get_started_tracking_stability(void);
time_t rep_hist_get_stability_last_downrated(void);
int rep_hist_get_n_bogus_times(void);
// Writes the file's text for `now` into a new string (the caller frees it).
[[nodiscard]] char *rep_hist_format_mtbf_data(time_t now);
// Reads the file's text as loading does (`now` as the load time). 0 or -1.
int rep_hist_parse_mtbf_data(const char *text, time_t now);

// The byte counts of the exit-port and connection-direction statistics.
void rep_hist_exit_stats_note_bytes(uint16_t port, uint64_t num_written, uint64_t num_read);
void rep_hist_conn_stats_note_bytes(uint64_t conn_id, uint64_t num_read, uint64_t num_written,
                                    time_t when);

// The padding counters of a day.
struct padding_counts_t {
  uint64_t read_cell_count, write_cell_count;
  uint64_t read_pad_cell_count, write_pad_cell_count;
  uint64_t enabled_read_cell_count, enabled_write_cell_count;
  uint64_t enabled_read_pad_cell_count, enabled_write_pad_cell_count;
  uint64_t read_drop_cell_count, write_drop_cell_count;
  uint64_t maximum_chanpad_timers;
  char first_published_at[20];  // ISO time, empty before the first
};

// The uniform source in [0, 1) of the onion-service statistics' noise
// (crypto_rand_double unless set; null puts it back).
void rep_hist_set_uniform_source(double (*source)(void));
// Frees the onion-service record, which stopping keeps (teardown).
void rep_hist_hs_stats_free(void);
