#include "feature/stats/rephist.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "feature/relay/routermode.h"
#include "feature/stats/rephist_internal.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/string/parse_int.h"
#include "lib/wallclock/wallclock.h"

size_t rephist_total_alloc = 0;
uint32_t rephist_total_num = 0;

namespace {

rephist_hooks_t hooks;
rep_hist_totals_t totals;

bw_array_t *read_array = nullptr;
bw_array_t *write_array = nullptr;
bw_array_t *dir_read_array = nullptr;
bw_array_t *dir_write_array = nullptr;

// A client keeps no history on disk: its section says so.
constexpr int CLIENT_INTERVAL = 900;
// Published and saved numbers lose their low ten bits.
constexpr uint64_t ROUND_MASK = ~uint64_t(0x3ff);
// Five values of up to 20 digits, their commas and a NUL.
constexpr size_t VALUES_BUF = NUM_TOTALS * 21 + 1;

void commit_max(bw_array_t *b)
{
  b->totals[b->next_max_idx] = b->total_in_period;
  b->maxima[b->next_max_idx] = b->max_total;
  if (++b->next_max_idx == NUM_TOTALS)
    b->next_max_idx = 0;
  b->next_period += NUM_SECS_BW_SUM_INTERVAL;
  if (b->num_maxes_set < NUM_TOTALS)
    ++b->num_maxes_set;
  b->max_total = 0;
  b->total_in_period = 0;
}

// `n` periods in a row, each closing with `max` and `total`. After five of
// them every slot holds the same, so a long run costs no more than five.
void commit_repeated(bw_array_t *b, uint64_t max, uint64_t total, uint64_t n)
{
  if (n >= NUM_TOTALS) {
    std::fill(b->maxima, b->maxima + NUM_TOTALS, max);
    std::fill(b->totals, b->totals + NUM_TOTALS, total);
    b->next_max_idx = int((uint64_t(b->next_max_idx) + n % NUM_TOTALS) % NUM_TOTALS);
    b->num_maxes_set = NUM_TOTALS;
    b->next_period += time_t(n) * NUM_SECS_BW_SUM_INTERVAL;
    b->max_total = 0;
    b->total_in_period = 0;
    return;
  }
  for (uint64_t i = 0; i < n; ++i) {
    b->max_total = max;
    b->total_in_period = total;
    commit_max(b);
  }
}

// One second on: the window that ends with the current second counts
// toward the period's maximum, the oldest slot becomes the current one, and
// a period that is over is closed.
void advance_obs(bw_array_t *b)
{
  const uint64_t total = b->total_obs + b->obs[b->cur_obs_idx];
  if (total > b->max_total)
    b->max_total = total;
  int next = b->cur_obs_idx + 1;
  if (next == NUM_SECS_ROLLING_MEASURE)
    next = 0;
  b->total_obs = total - b->obs[next];
  b->obs[next] = 0;
  b->cur_obs_idx = next;
  if (++b->cur_obs_time >= b->next_period)
    commit_max(b);
}

bool ring_holds_only(const bw_array_t *b, uint64_t r)
{
  return std::all_of(b->obs, b->obs + NUM_SECS_ROLLING_MEASURE, [r](uint64_t v) { return v == r; });
}

// Moves the history on to second `target`, with `r` bytes arriving in each
// second it enters, exactly as one-second steps would. Once every slot of
// the window holds r, each further second's window sums to 10 r, so the
// seconds up to a period's end, and whole periods, are taken at once.
void advance_filled(bw_array_t *b, time_t target, uint64_t r)
{
  while (b->cur_obs_time < target) {
    if (!ring_holds_only(b, r)) {
      advance_obs(b);
      b->obs[b->cur_obs_idx] += r;
      b->total_in_period += r;
      continue;
    }
    const uint64_t window = r * NUM_SECS_ROLLING_MEASURE;
    const time_t left = target - b->cur_obs_time;
    const time_t to_end = b->next_period - b->cur_obs_time;
    if (b->max_total < window)
      b->max_total = window;
    if (left < to_end) {
      b->total_in_period += uint64_t(left) * r;
      b->cur_obs_idx = int((b->cur_obs_idx + left) % NUM_SECS_ROLLING_MEASURE);
      b->cur_obs_time = target;
      return;
    }
    // The period closes as its last second is left; the next one's first
    // second is then counted.
    b->total_in_period += uint64_t(to_end - 1) * r;
    b->cur_obs_idx = int((b->cur_obs_idx + to_end) % NUM_SECS_ROLLING_MEASURE);
    b->cur_obs_time = b->next_period;
    commit_max(b);
    b->total_in_period = r;
    // Whole periods close alike. A period is a multiple of the window, so
    // the current slot stays where it is.
    const time_t whole = (target - b->cur_obs_time) / NUM_SECS_BW_SUM_INTERVAL;
    if (whole > 0) {
      commit_repeated(b, window, r * NUM_SECS_BW_SUM_INTERVAL, uint64_t(whole));
      b->cur_obs_time += whole * NUM_SECS_BW_SUM_INTERVAL;
      b->total_in_period = r;
    }
  }
}

bw_array_t *&array_slot(rep_hist_kind_t kind)
{
  switch (kind) {
    case BW_READ:
      return read_array;
    case BW_WRITE:
      return write_array;
    case BW_DIR_READ:
      return dir_read_array;
    case BW_DIR_WRITE:
    default:
      return dir_write_array;
  }
}

inline bw_array_t *array(rep_hist_kind_t kind)
{
  bw_array_t *&slot = array_slot(kind);
  if (__builtin_expect(!slot, 0))
    bw_arrays_init();
  return slot;
}

inline void note_bytes(rep_hist_kind_t kind, uint64_t &total, uint64_t n, time_t when)
{
  total += n;
  add_obs(array(kind), when, n);
}

uint64_t times_ten_saturating(uint64_t v)
{
  return v > UINT64_MAX / 10 ? UINT64_MAX : v * 10;
}

// The history keys of one array in the state.
struct state_section_t {
  rep_hist_kind_t kind;
  const char *keyword;  // its extra-info line
  time_t or_state_t::*ends;
  int or_state_t::*interval;
  smartlist_t *or_state_t::*values;
  smartlist_t *or_state_t::*maxima;
};

// In the order of the extra-info lines and the state.
constexpr state_section_t SECTIONS[] = {
    {BW_WRITE, "write-history", &or_state_t::BWHistoryWriteEnds,
     &or_state_t::BWHistoryWriteInterval, &or_state_t::BWHistoryWriteValues,
     &or_state_t::BWHistoryWriteMaxima},
    {BW_READ, "read-history", &or_state_t::BWHistoryReadEnds, &or_state_t::BWHistoryReadInterval,
     &or_state_t::BWHistoryReadValues, &or_state_t::BWHistoryReadMaxima},
    {BW_DIR_WRITE, "dirreq-write-history", &or_state_t::BWHistoryDirWriteEnds,
     &or_state_t::BWHistoryDirWriteInterval, &or_state_t::BWHistoryDirWriteValues,
     &or_state_t::BWHistoryDirWriteMaxima},
    {BW_DIR_READ, "dirreq-read-history", &or_state_t::BWHistoryDirReadEnds,
     &or_state_t::BWHistoryDirReadInterval, &or_state_t::BWHistoryDirReadValues,
     &or_state_t::BWHistoryDirReadMaxima},
};

void replace_list(smartlist_t *&list)
{
  if (list) {
    SMARTLIST_FOREACH(list, char *, cp, zub_free(cp));
    smartlist_free(list);
  }
  list = smartlist_new();
}

void update_bwhist_state_section(or_state_t *state, const state_section_t &s, time_t now)
{
  const bw_array_t *b = array(s.kind);
  replace_list(state->*s.values);
  replace_list(state->*s.maxima);
  const or_options_t *options = get_options();
  if (!server_mode(options)) {
    if (state->*s.ends != 0 || state->*s.interval != CLIENT_INTERVAL)
      hooks.or_state_mark_dirty(state, now + (options->AvoidDiskWrites ? 3600 : 600));
    state->*s.ends = 0;
    state->*s.interval = CLIENT_INTERVAL;
    return;
  }
  state->*s.ends = b->next_period;
  state->*s.interval = NUM_SECS_BW_SUM_INTERVAL;
  int i = b->num_maxes_set <= b->next_max_idx ? 0 : b->next_max_idx;
  for (int j = 0; j < b->num_maxes_set; ++j, ++i) {
    if (i >= NUM_TOTALS)
      i = 0;
    smartlist_add_asprintf(state->*s.values, "%lu", (unsigned long)(b->totals[i] & ROUND_MASK));
    smartlist_add_asprintf(state->*s.maxima, "%lu",
                           (unsigned long)((b->maxima[i] / NUM_SECS_ROLLING_MEASURE) & ROUND_MASK));
  }
  smartlist_add_asprintf(state->*s.values, "%lu", (unsigned long)(b->total_in_period & ROUND_MASK));
  smartlist_add_asprintf(state->*s.maxima, "%lu",
                         (unsigned long)((b->max_total / NUM_SECS_ROLLING_MEASURE) & ROUND_MASK));
}

int load_bwhist_state_section(const or_state_t *state, const state_section_t &s, time_t now)
{
  bw_array_t *b = array(s.kind);
  const smartlist_t *values = state->*s.values;
  const smartlist_t *maxima = state->*s.maxima;
  const time_t ends = state->*s.ends;
  const int interval = state->*s.interval;
  const bool have_maxima = values && maxima && smartlist_len(values) == smartlist_len(maxima);
  if (!values || smartlist_len(values) == 0 ||
      ends < now - time_t(NUM_SECS_BW_SUM_INTERVAL) * NUM_TOTALS)
    return 0;

  // Each value covers `interval` seconds up to `ends`: a length of 0, or
  // values that would reach back beyond the clock, describe no history.
  time_t covered = 0, start = 0;
  if (interval <= 0 ||
      __builtin_mul_overflow(time_t(interval), time_t(smartlist_len(values)), &covered) ||
      __builtin_sub_overflow(ends, covered, &start)) {
    log_notice(LD_HIST, "Could not use %d values of %d seconds each ending at %ld.",
               smartlist_len(values), interval, long(ends));
    return -1;
  }
  if (start > now)
    return 0;

  int retval = 0;
  b->cur_obs_time = start;
  b->next_period = start + NUM_SECS_BW_SUM_INTERVAL;
  for (int idx = 0; idx < smartlist_len(values); ++idx) {
    const char *cp = static_cast<const char *>(smartlist_get(values, idx));
    int ok = 0;
    const uint64_t v = zub_parse_uint64(cp, 10, 0, UINT64_MAX, &ok, nullptr);
    if (!ok) {
      retval = -1;
      log_notice(LD_HIST, "Could not parse value '%s' into a number.'", escaped(cp));
    }
    uint64_t mv = 0;
    if (have_maxima) {
      const char *maxstr = static_cast<const char *>(smartlist_get(maxima, idx));
      mv = zub_parse_uint64(maxstr, 10, 0, UINT64_MAX, &ok, nullptr);
      if (!ok) {
        retval = -1;
        log_notice(LD_HIST, "Could not parse maximum '%s' into a number.'", escaped(maxstr));
      }
      mv = times_ten_saturating(mv);
    } else {
      mv = times_ten_saturating(v / uint64_t(interval));
    }
    if (start < now) {
      const time_t length = start + interval > now ? now - start : time_t(interval);
      add_obs_span(b, start, length, v / uint64_t(length));
      b->max_total = mv;
      start += length;
    }
  }
  // The window of the last second restored says nothing of the seconds
  // that come now.
  std::fill(b->obs, b->obs + NUM_SECS_ROLLING_MEASURE, 0);
  b->total_obs = 0;
  return retval;
}

}  // namespace

rephist_hooks_t *rephist_hooks(void)
{
  return &hooks;
}

void rephist_hooks_reset(void)
{
  hooks = rephist_hooks_t{};
}

bw_array_t *bw_array_new(void)
{
  auto *b = zub_new_zero<bw_array_t>();
  rephist_total_alloc += sizeof(bw_array_t);
  b->cur_obs_time = approx_time();
  b->next_period = b->cur_obs_time + NUM_SECS_BW_SUM_INTERVAL;
  return b;
}

void bw_array_free_(bw_array_t *b)
{
  if (!b)
    return;
  rephist_total_alloc -= sizeof(bw_array_t);
  zub_free(b);
}

void add_obs(bw_array_t *b, time_t when, uint64_t n)
{
  if (when < b->cur_obs_time)
    return;
  if (when > b->cur_obs_time)
    advance_filled(b, when, 0);
  b->obs[b->cur_obs_idx] += n;
  b->total_in_period += n;
}

void add_obs_span(bw_array_t *b, time_t from, time_t length, uint64_t rate)
{
  if (length <= 0 || from + (length - 1) < b->cur_obs_time)
    return;
  add_obs(b, std::max(from, b->cur_obs_time), rate);
  advance_filled(b, from + (length - 1), rate);
}

uint64_t find_largest_max(const bw_array_t *b)
{
  return *std::max_element(b->maxima, b->maxima + NUM_TOTALS);
}

size_t rep_hist_fill_bandwidth_history(char *buf, size_t len, const bw_array_t *b)
{
  const or_options_t *options = get_options();
  uint64_t cutoff = 0;
  if (options->RelayBandwidthRate)
    cutoff = options->RelayBandwidthRate > UINT64_MAX / NUM_SECS_BW_SUM_INTERVAL
                 ? UINT64_MAX
                 : options->RelayBandwidthRate * NUM_SECS_BW_SUM_INTERVAL;
  size_t used = 0;
  if (len)
    buf[0] = '\0';
  int i = b->num_maxes_set <= b->next_max_idx ? 0 : b->next_max_idx;
  for (int n = 0; n < b->num_maxes_set; ++n, ++i) {
    if (i >= NUM_TOTALS)
      i = 0;
    uint64_t total = b->totals[i] & ROUND_MASK;
    if (cutoff && total > cutoff)
      total = cutoff;
    const int w = snprintf(buf + used, len - used, n + 1 < b->num_maxes_set ? "%lu," : "%lu",
                           (unsigned long)total);
    if (w < 0 || size_t(w) >= len - used)
      break;
    used += size_t(w);
  }
  return used;
}

void bw_arrays_init(void)
{
  for (rep_hist_kind_t kind : {BW_READ, BW_WRITE, BW_DIR_READ, BW_DIR_WRITE}) {
    bw_array_t *&slot = array_slot(kind);
    bw_array_free(slot);
    slot = bw_array_new();
  }
}

bw_array_t *rep_hist_get_bw_array(rep_hist_kind_t kind)
{
  return array(kind);
}

void rep_hist_init(void)
{
  bw_arrays_init();
}

void rep_hist_free_all(void)
{
  for (rep_hist_kind_t kind : {BW_READ, BW_WRITE, BW_DIR_READ, BW_DIR_WRITE})
    bw_array_free(array_slot(kind));
  zub_expect(rephist_total_alloc == 0);
  zub_expect_once(rephist_total_num == 0);
}

rep_hist_totals_t *rep_hist_get_totals(void)
{
  return &totals;
}

void rep_hist_note_bytes_read(uint64_t num_bytes, time_t when)
{
  note_bytes(BW_READ, totals.read, num_bytes, when);
}

void rep_hist_note_bytes_written(uint64_t num_bytes, time_t when)
{
  note_bytes(BW_WRITE, totals.written, num_bytes, when);
}

void rep_hist_note_dir_bytes_read(uint64_t num_bytes, time_t when)
{
  note_bytes(BW_DIR_READ, totals.dir_read, num_bytes, when);
}

void rep_hist_note_dir_bytes_written(uint64_t num_bytes, time_t when)
{
  note_bytes(BW_DIR_WRITE, totals.dir_written, num_bytes, when);
}

int rep_hist_bandwidth_assess(void)
{
  const uint64_t smaller = std::min(find_largest_max(array(BW_READ)), find_largest_max(array(BW_WRITE)));
  // A restored maximum can be anything the state file said.
  const double per_second = double(smaller) / NUM_SECS_ROLLING_MEASURE;
  return per_second >= double(INT_MAX) ? INT_MAX : int(per_second);
}

char *rep_hist_get_bandwidth_lines(void)
{
  std::string out;
  for (const state_section_t &s : SECTIONS) {
    const bw_array_t *b = array(s.kind);
    char values[VALUES_BUF];
    if (!rep_hist_fill_bandwidth_history(values, sizeof(values), b))
      continue;
    char t[ISO_TIME_LEN + 1];
    format_iso_time(t, b->next_period - NUM_SECS_BW_SUM_INTERVAL);
    char head[128];
    snprintf(head, sizeof(head), "%s %s (%d s) ", s.keyword, t, NUM_SECS_BW_SUM_INTERVAL);
    out += head;
    out += values;
    out += '\n';
  }
  return zub_strdup(out.c_str());
}

void rep_hist_update_state(or_state_t *state)
{
  const time_t now = approx_time();
  for (const state_section_t &s : SECTIONS)
    update_bwhist_state_section(state, s, now);
  if (server_mode(get_options()))
    hooks.or_state_mark_dirty(state, now + 7200);
}

int rep_hist_load_state(or_state_t *state, char **err)
{
  const time_t now = approx_time();
  int all_ok = 0;
  // Every section is tried, so each bad one is reported.
  for (const state_section_t &s : SECTIONS)
    if (load_bwhist_state_section(state, s, now) < 0)
      all_ok = -1;
  if (all_ok < 0) {
    bw_arrays_init();
    *err = zub_strdup("Parsing of bandwidth history values failed");
    return -1;
  }
  return 0;
}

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

// Circuit-creation handshakes by type (TAP, CREATE_FAST, ntor); other
// types are not counted.
struct handshake_counts_t {
  uint64_t n[3];
  void note(uint16_t type)
  {
    if (type < 3)
      ++n[type];
  }
  uint64_t get(uint16_t type) const { return type < 3 ? n[type] : 0; }
};
static handshake_counts_t handshakes_assigned, handshakes_requested;

void rep_hist_note_circuit_handshake_assigned(uint16_t type)
{
  handshakes_assigned.note(type);
}

uint64_t rep_hist_get_circuit_handshake_assigned(uint16_t type)
{
  return handshakes_assigned.get(type);
}

void rep_hist_note_circuit_handshake_requested(uint16_t type)
{
  handshakes_requested.note(type);
}

uint64_t rep_hist_get_circuit_handshake_requested(uint16_t type)
{
  return handshakes_requested.get(type);
}

static uint64_t rp_cells_seen;

void rep_hist_seen_new_rp_cell(void)
{
  ++rp_cells_seen;
}

// Cell statistics are kept once they are published.
void rep_hist_buffer_stats_add_circ(circuit_t *, time_t) {}
