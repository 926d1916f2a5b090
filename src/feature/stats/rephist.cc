/*
 * Keeps two kinds of history in file-level state with no locking: bytes moved per period, and how
 * steadily each relay has been reachable. Byte notes raise a running total and feed one of four
 * rolling arrays, which are later published as history lines, saved to the state and rebuilt from
 * it by replaying the saved values as traffic. Reachability notes open and close runs and
 * downtimes in one record per identity digest; queries add the run still open, a periodic discount
 * fades old evidence, and a text file carries the records across restarts. State is meant to be
 * loaded into fresh arrays, before new traffic is noted.
 */
#include "feature/stats/rephist.h"

#include <cinttypes>

#include <fcntl.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "feature/dirauth/authmode.h"
#include "feature/relay/routermode.h"
#include "feature/stats/rephist_internal.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/string/parse_int.h"
#include "lib/string/scanf.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

// Bytes and records now held. bw_array_new and get_or_history add here, and the matching frees
// subtract, so that rep_hist_free_all can expect zero at the end. Arrays count toward the bytes
// alone, relay records toward both. Anything new that allocates a record must keep the two sides
// in step.
size_t rephist_total_alloc = 0;
uint32_t rephist_total_num = 0;

namespace {

rephist_hooks_t hooks;
rep_hist_totals_t totals;

// bw_arrays_init creates and replaces the four together, and array() calls it when the slot it
// wants is still null. Code that needs an array should go through array() instead of reading these
// pointers.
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

// Closes the current period into slot next_max_idx, which holds the oldest period once all slots
// are in use. next_period moves on by exactly one period, not to the present, so closed periods
// stay contiguous and the time of each slot follows from its distance to next_period.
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
    // The index lands where n single commits would leave it: from slot 3, seven commits give (3 +
    // 7 % 5) % 5 = 0. Taking the remainder of n first keeps the sum small however large n is.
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
  // total_obs is the sum of the nine seconds before the current one; the current slot is left out
  // because add_obs still writes to it. Adding that slot here gives the full ten-second window.
  // The maximum is therefore updated when a second is left, not while its bytes arrive.
  const uint64_t total = b->total_obs + b->obs[b->cur_obs_idx];
  if (total > b->max_total)
    b->max_total = total;
  int next = b->cur_obs_idx + 1;
  if (next == NUM_SECS_ROLLING_MEASURE)
    next = 0;
  // The slot about to be reused holds the oldest second, so it has to leave the sum before it is
  // cleared. With ten slots of 100 bytes, total is 1000 and total_obs becomes 900, again the nine
  // seconds before the new one.
  b->total_obs = total - b->obs[next];
  b->obs[next] = 0;
  b->cur_obs_idx = next;
  // The second equal to next_period already belongs to the next period. Since max_total was
  // updated above, the closing period still gets the window that ends with its own last second.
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
  // Each pass either steps one second or jumps. Ten steps at most replace every slot with r, after
  // which the ring stays uniform and the jumps take over, so a gap of months costs little more
  // than one of ten seconds. total_obs needs no update in a jump: it is already nine times r and
  // stays so.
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
    // The target lies inside the open period, so nothing closes: `left` seconds of r are added,
    // and the slot index turns by the same number. With index 7 and 25 seconds left it becomes (7
    // + 25) % 10 = 2, the slot that single steps would reach.
    if (left < to_end) {
      b->total_in_period += uint64_t(left) * r;
      b->cur_obs_idx = int((b->cur_obs_idx + left) % NUM_SECS_ROLLING_MEASURE);
      b->cur_obs_time = target;
      return;
    }
    // The period closes as its last second is left; the next one's first
    // second is then counted.
    b->total_in_period += uint64_t(to_end - 1) * r;
    // Entering to_end seconds ends on the first second of the next period, so one second of r is
    // held back from the closing one. With to_end 3 and r 100, the closing period gets 200 and the
    // new one starts with 100.
    b->cur_obs_idx = int((b->cur_obs_idx + to_end) % NUM_SECS_ROLLING_MEASURE);
    b->cur_obs_time = b->next_period;
    commit_max(b);
    b->total_in_period = r;
    // Whole periods close alike. A period is a multiple of the window, so
    // the current slot stays where it is.
    const time_t whole = (target - b->cur_obs_time) / NUM_SECS_BW_SUM_INTERVAL;
    if (whole > 0) {
      // At this point the open period holds its first second. Each whole period adds its remaining
      // seconds and then closes with r for every second it has. commit_repeated leaves
      // total_in_period at 0, so the first second of the period now open must be put back
      // afterwards.
      commit_repeated(b, window, r * NUM_SECS_BW_SUM_INTERVAL, uint64_t(whole));
      b->cur_obs_time += whole * NUM_SECS_BW_SUM_INTERVAL;
      b->total_in_period = r;
    }
  }
}

// Returns a reference to the pointer itself so that bw_arrays_init can replace what it points to.
// A kind outside the four named ones falls to the directory-write array.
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

// Creates the arrays on first use, so a byte noted before rep_hist_init still finds one. The
// branch is marked unlikely because this runs for each byte note.
inline bw_array_t *array(rep_hist_kind_t kind)
{
  bw_array_t *&slot = array_slot(kind);
  if (__builtin_expect(!slot, 0))
    bw_arrays_init();
  return slot;
}

// The running total takes every byte, whatever its time, while add_obs drops those older than the
// array's current second. The two can therefore differ after the clock steps back.
inline void note_bytes(rep_hist_kind_t kind, uint64_t &total, uint64_t n, time_t when)
{
  total += n;
  add_obs(array(kind), when, n);
}

// Turns a saved per-second maximum back into a ten-second window sum. The number comes from text
// and can be as large as UINT64_MAX, so it stops at the top instead of wrapping to a small value.
uint64_t times_ten_saturating(uint64_t v)
{
  return v > UINT64_MAX / 10 ? UINT64_MAX : v * 10;
}

// The history keys of one array in the state.
struct state_section_t {
  // Pointers to members let one routine save or load all four histories. The row decides which
  // array goes with which state fields, so a mismatch between the kind and the members would
  // silently swap histories.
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

// Frees the strings as well as the list, so the state must own both. The new list starts empty,
// ready to be filled by the caller.
void replace_list(smartlist_t *&list)
{
  if (list) {
    SMARTLIST_FOREACH(list, char *, cp, zub_free(cp));
    smartlist_free(list);
  }
  list = smartlist_new();
}

// Writes the closed periods from oldest to newest and then the open one, so the last value is a
// partial one and `ends` is the future end of that period. The loader relies on this order and
// counts back from `ends`. Totals are bytes per period; maxima are bytes per second, a tenth of
// the window sum.
void update_bwhist_state_section(or_state_t *state, const state_section_t &s, time_t now)
{
  const bw_array_t *b = array(s.kind);
  replace_list(state->*s.values);
  replace_list(state->*s.maxima);
  const or_options_t *options = get_options();
  if (!server_mode(options)) {
    // On a client the section is constant, so the state is marked for writing just when it still
    // holds something else. With AvoidDiskWrites that write may wait an hour instead of ten
    // minutes.
    if (state->*s.ends != 0 || state->*s.interval != CLIENT_INTERVAL)
      hooks.or_state_mark_dirty(state, now + (options->AvoidDiskWrites ? 3600 : 600));
    state->*s.ends = 0;
    state->*s.interval = CLIENT_INTERVAL;
    return;
  }
  state->*s.ends = b->next_period;
  state->*s.interval = NUM_SECS_BW_SUM_INTERVAL;
  // Until the ring is full, the next index equals the number of closed periods and slot 0 is the
  // oldest. Once it is full, the next slot to be overwritten is the oldest: with five set and
  // next_max_idx 2, the order is 2, 3, 4, 0, 1.
  int i = b->num_maxes_set <= b->next_max_idx ? 0 : b->next_max_idx;
  for (int j = 0; j < b->num_maxes_set; ++j, ++i) {
    if (i >= NUM_TOTALS)
      i = 0;
    // The mask rounds down to a multiple of 1024, so a total of 5000 is saved as 4096. For maxima
    // the division by the window comes first, and the rounding applies to the per-second figure.
    smartlist_add_asprintf(state->*s.values, "%lu", (unsigned long)(b->totals[i] & ROUND_MASK));
    smartlist_add_asprintf(state->*s.maxima, "%lu",
                           (unsigned long)((b->maxima[i] / NUM_SECS_ROLLING_MEASURE) & ROUND_MASK));
  }
  smartlist_add_asprintf(state->*s.values, "%lu", (unsigned long)(b->total_in_period & ROUND_MASK));
  smartlist_add_asprintf(state->*s.maxima, "%lu",
                         (unsigned long)((b->max_total / NUM_SECS_ROLLING_MEASURE) & ROUND_MASK));
}

// Replays saved values into the array as if their bytes had just arrived evenly. An absent, empty
// or too old section is no error and gives 0; unusable numbers give -1. Later values are still
// replayed after a bad one, so the array may be half filled on failure, and rep_hist_load_state
// discards it.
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
  // Sets the array's clock back to the oldest saved second, so that add_obs_span accepts times in
  // the past. Nothing already counted in the array is cleared here, which is why loading belongs
  // before new traffic.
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
      // Saved maxima are per second, but the array keeps sums over ten seconds. Without a matching
      // list of maxima the average stands in: 6000 bytes over 600 seconds give 10 per second,
      // hence a window of 100.
      mv = times_ten_saturating(mv);
    } else {
      mv = times_ten_saturating(v / uint64_t(interval));
    }
    // The last saved value usually covers a period that has not ended, so its span is cut at `now`
    // and its bytes are spread over the seconds that have passed. 6000 bytes with 600 seconds
    // elapsed become 10 per second. Once start reaches now, further values are parsed but not
    // added.
    if (start < now) {
      const time_t length = start + interval > now ? now - start : time_t(interval);
      add_obs_span(b, start, length, v / uint64_t(length));
      // Has to follow the span, whose single steps would otherwise set the maximum from the evenly
      // spread bytes. With saved periods of the array's own length, the span stops one second
      // short of the period's end, so mv lands in the right period and is closed with it when the
      // next value begins.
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

// Starts the first period at the current approximate time, so periods begin when the array is made
// and not at a fixed hour.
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

// Times must not go backwards: bytes for a second before the current one are dropped, since that
// slot may already have been counted and closed. A later time first moves the window on through
// empty seconds, closing any periods that ended in between.
void add_obs(bw_array_t *b, time_t when, uint64_t n)
{
  if (when < b->cur_obs_time)
    return;
  if (when > b->cur_obs_time)
    advance_filled(b, when, 0);
  b->obs[b->cur_obs_idx] += n;
  b->total_in_period += n;
}

// Adds `rate` bytes in each second from `from` up to but not including from + length. Seconds the
// array has already passed are skipped: with the clock at 102, a span from 100 of length 5 fills
// 102, 103 and 104. The array is left standing on the span's last second, so the period is not
// closed early.
void add_obs_span(bw_array_t *b, time_t from, time_t length, uint64_t rate)
{
  if (length <= 0 || from + (length - 1) < b->cur_obs_time)
    return;
  add_obs(b, std::max(from, b->cur_obs_time), rate);
  advance_filled(b, from + (length - 1), rate);
}

// Looks at closed periods alone; the maximum of the period still open is not included. Unused
// slots are zero from the allocation and do not affect the result.
uint64_t find_largest_max(const bw_array_t *b)
{
  return *std::max_element(b->maxima, b->maxima + NUM_TOTALS);
}

// Writes the totals of the closed periods, oldest first and separated by commas, and returns the
// length. No closed period gives 0 and, if len is not 0, an empty string, which
// rep_hist_get_bandwidth_lines takes as a reason to leave the line out.
size_t rep_hist_fill_bandwidth_history(char *buf, size_t len, const bw_array_t *b)
{
  const or_options_t *options = get_options();
  uint64_t cutoff = 0;
  // A configured relay rate caps what a period may show, namely that rate for every second of the
  // period. The product is checked first and saturates, because a wrapped cutoff would cut honest
  // totals to a small number. A rate of 0 means no cap.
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
  rep_hist_stability_reset();
  bw_arrays_init();
}

// Every holder of counted memory has to be released before the two checks at the end. The
// stability reset frees the relay records, and the loop frees the arrays.
void rep_hist_free_all(void)
{
  rep_hist_stability_reset();
  rep_hist_exit_stats_term();
  rep_hist_conn_stats_term();
  rep_hist_buffer_stats_term();
  rep_hist_hs_stats_free();
  rep_hist_desc_stats_term();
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

// Takes the smaller of the best read and best write windows, since relayed traffic needs both
// directions, and turns it into bytes per second. Best windows of 50000 read and 30000 written
// give 3000. Until a first period closes, the result is 0.
int rep_hist_bandwidth_assess(void)
{
  const uint64_t smaller = std::min(find_largest_max(array(BW_READ)), find_largest_max(array(BW_WRITE)));
  // A restored maximum can be anything the state file said.
  const double per_second = double(smaller) / NUM_SECS_ROLLING_MEASURE;
  // Converting a double beyond the range of int is undefined, so large values are cut to INT_MAX
  // before the cast.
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
    // The stamp is the end of the newest closed period: next_period is when the open one will end,
    // and one period earlier is when the last one did.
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
  // A relay's history changes with its traffic, so a save is asked for at each update, but up to
  // two hours may pass first. The client case is handled inside update_bwhist_state_section.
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
    // One bad section throws away all four arrays, including sections that loaded well, so the
    // history is never a mix of restored and half-restored data. The caller owns the message in
    // *err, which is set on failure alone.
    bw_arrays_init();
    *err = zub_strdup("Parsing of bandwidth history values failed");
    return -1;
  }
  return 0;
}

// Mind the argument order: written comes before read here, while rep_hist_note_or_conn_bytes takes
// read first. Both pairs are plain integers, so the compiler will not notice a swap.
void rep_hist_note_exit_bytes(uint16_t port, uint64_t num_written, uint64_t num_read)
{
  totals.exit_written += num_written;
  totals.exit_read += num_read;
  totals.last_exit_port = port;
  rep_hist_exit_stats_note_bytes(port, num_written, num_read);
}

void rep_hist_note_or_conn_bytes(uint64_t conn_id, uint64_t num_read, uint64_t num_written,
                                 time_t when)
{
  totals.or_conn_read += num_read;
  totals.or_conn_written += num_written;
  totals.last_or_conn_id = conn_id;
  rep_hist_conn_stats_note_bytes(conn_id, num_read, num_written, when);
}

// Circuit-creation handshakes by type (TAP, CREATE_FAST, ntor); other
// types are not counted.
struct handshake_counts_t {
  uint64_t n[3];
  // The bound check keeps an unknown type from indexing past the array; such a type is dropped
  // here and reads as 0 in get().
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

void rep_hist_log_circuit_handshake_stats(time_t)
{
  log_notice(LD_HEARTBEAT,
             "Circuit handshake stats since last time: %" PRIu64 "/%" PRIu64 " TAP, %" PRIu64
             "/%" PRIu64 " NDuv.",
             handshakes_assigned.get(0), handshakes_requested.get(0), handshakes_assigned.get(2),
             handshakes_requested.get(2));
  // Clearing both sets after the log line makes each report cover the time since the previous one.
  // It also means the getters count from the last report and not from start-up. Type 1 is counted
  // but not logged.
  handshakes_assigned = {};
  handshakes_requested = {};
}

// Links by negotiated version (0..5), initiated here [1] or received [0];
// never reset.
static uint64_t link_proto_count[6][2];

void rep_hist_note_negotiated_link_proto(unsigned link_proto, int started_here)
{
  // The version is used as an index into a table of six rows, so anything larger must be turned
  // away before the increment.
  if (link_proto >= 6) {
    log_warn(LD_BUG, "Can't log link protocol %u", link_proto);
    return;
  }
  ++link_proto_count[link_proto][started_here ? 1 : 0];
}

void rep_hist_log_link_protocol_counts(void)
{
  const auto &c = link_proto_count;
  log_notice(LD_HEARTBEAT,
             "Since startup, we have initiated %" PRIu64 " v1 connections, %" PRIu64
             " v2 connections, %" PRIu64 " v3 connections, and %" PRIu64
             " v4 connections; and received %" PRIu64 " v1 connections, %" PRIu64
             " v2 connections, %" PRIu64 " v3 connections, and %" PRIu64 " v4 connections.",
             c[1][1], c[2][1], c[3][1], c[4][1], c[1][0], c[2][0], c[3][0], c[4][0]);
}


// ---- Relay stability ----

namespace {

digestmap_t *history_map = nullptr;
// When the first reachability observation was made; 0 before.
time_t started_tracking_stability = 0;
// When old stability was last discounted; 0 before the first time.
time_t stability_last_downrated = 0;
// How many stored times before 1970 have been met; the parser sets it back to 0 for each file that
// gets as far as its records.
int n_bogus_times = 0;

// A weight below this counts as none.
constexpr double STABILITY_EPSILON = 0.0001;
// Old observations lose this much of their weight per interval.
constexpr double STABILITY_ALPHA = 0.95;
constexpr time_t STABILITY_INTERVAL = 12 * 60 * 60;
// Stability counts as measured after this much tracking.
constexpr time_t ENOUGH_STABILITY_TIME = 4 * 60 * 60;
// What an address change counts as downtime without a consensus.
constexpr int64_t ADDRESS_CHANGE_PENALTY = 3600;
constexpr int64_t TESTING_ADDRESS_CHANGE_PENALTY = 240;
constexpr time_t ONE_YEAR = 365 * 86400;

// A span from `from` to `to`. Clock steps and stored times can put `to`
// before `from`; such a span adds nothing rather than wrapping a total.
inline unsigned long span(time_t from, time_t to)
{
  const int64_t d = int64_t(to) - int64_t(from);
  return d > 0 ? (unsigned long)d : 0;
}

// The product of an unsigned total and a factor in (0, 1], truncated.
inline unsigned long scaled(unsigned long v, double factor)
{
  return (unsigned long)(double(v) * factor);
}

digestmap_t *stability_map(void)
{
  if (!history_map)
    history_map = digestmap_new();
  return history_map;
}

void free_or_history(void *p)
{
  rephist_total_alloc -= sizeof(or_history_t);
  --rephist_total_num;
  zub_free_(p);
}

// Returns a static buffer that the next call overwrites, so one log statement can name one relay
// at most. local_time works the same way with a buffer of its own.
const char *hex_id(const char *id)
{
  static char buf[HEX_DIGEST_LEN + 1];
  base16_encode(buf, sizeof(buf), id, DIGEST_LEN);
  return buf;
}

const char *local_time(time_t t)
{
  static char buf[ISO_TIME_LEN + 1];
  format_local_iso_time(buf, t);
  return buf;
}

void start_tracking(void)
{
  if (!started_tracking_stability)
    started_tracking_stability = approx_time();
}

// Closes the open run, if there is one, and starts a downtime. A run enters the totals here and
// not while it lasts, with weight 1: up at 1000 and down at 4600 adds 3600 to run length, uptime
// and observed time. Calling it again while the relay is down keeps the first start of the
// downtime.
void mark_unreachable(or_history_t *hist, const char *id, time_t when)
{
  start_tracking();
  const bool was_running = hist->start_of_run != 0;
  if (hist->start_of_run) {
    // The length is signed because `when` may lie before the start of the run. It also serves the
    // log line below: start_of_run has been cleared by then, and when - run_length gives it back.
    const int64_t run_length = int64_t(when) - int64_t(hist->start_of_run);
    hist->total_run_weights += 1.0;
    hist->start_of_run = 0;
    if (run_length < 0) {
      // An address-change penalty can end a run before it began.
      const unsigned long penalty = (unsigned long)(-run_length);
      hist->weighted_run_length =
          hist->weighted_run_length > penalty ? hist->weighted_run_length - penalty : 0;
      hist->weighted_uptime = hist->weighted_uptime > penalty ? hist->weighted_uptime - penalty : 0;
    } else {
      hist->weighted_run_length += (unsigned long)run_length;
      hist->weighted_uptime += (unsigned long)run_length;
      hist->total_weighted_time += (unsigned long)run_length;
    }
    log_info(LD_HIST,
             "Router %s is now non-Running: it had previously been Running since %s.  Its total "
             "weighted uptime is %lu/%lu.",
             hex_id(id), local_time(when - run_length), hist->weighted_uptime,
             hist->total_weighted_time);
  }
  if (!hist->start_of_downtime) {
    hist->start_of_downtime = when;
    if (!was_running)
      log_info(LD_HIST, "Router %s is now non-Running; it was previously untracked.", hex_id(id));
  } else if (!was_running) {
    log_info(LD_HIST, "Router %s is still non-Running; it has been non-Running since %s.",
             hex_id(id), local_time(hist->start_of_downtime));
  }
}

// What an address change while running counts as downtime: half of the
// newest consensus's fresh and valid periods together, or a fixed time.
int64_t address_change_penalty(void)
{
  time_t valid_after = 0, fresh_until = 0, valid_until = 0;
  if (hooks.latest_consensus_times(&valid_after, &fresh_until, &valid_until))
    return ((int64_t(fresh_until) - valid_after) + (int64_t(valid_until) - valid_after)) / 2;
  return get_options()->TestingZubNetwork ? TESTING_ADDRESS_CHANGE_PENALTY
                                          : ADDRESS_CHANGE_PENALTY;
}

// Opens a run if none is open and closes a downtime, adding its length to the observed time but
// not to the uptime. The downtime case is tested before the address change, so a relay that was
// down and returns at a new address pays no extra penalty.
void mark_reachable(or_history_t *hist, const char *id, const zub_addr_t *at_addr,
                    uint16_t at_port, time_t when)
{
  const bool addr_changed = at_addr && !zub_addr_is_null(&hist->last_reached_addr) &&
                            zub_addr_compare(at_addr, &hist->last_reached_addr, CMP_EXACT) != 0;
  // A port of 0 on either side means unknown and does not count as a change, just as a null
  // address does not.
  const bool port_changed =
      at_port && hist->last_reached_port && at_port != hist->last_reached_port;
  start_tracking();
  bool was_in_run = true;
  if (!hist->start_of_run) {
    hist->start_of_run = when;
    was_in_run = false;
  }
  if (hist->start_of_downtime) {
    log_info(LD_HIST, "Router %s is now Running; it had been down since %s.%s", hex_id(id),
             local_time(hist->start_of_downtime),
             was_in_run ? "  (Paradoxically, it was already Running too.)" : "");
    hist->total_weighted_time += span(hist->start_of_downtime, when);
    hist->start_of_downtime = 0;
  } else if (addr_changed || port_changed) {
    // The change is recorded as a downtime that began `penalty` seconds ago. A run since 5000, a
    // change at 6000 and a penalty of 3600 end the run at 2400: the length is -2600, which is
    // taken off run length and uptime, and the downtime then adds 3600 to the observed time.
    const int64_t penalty = address_change_penalty();
    log_info(LD_HIST,
             "Router %s still seems Running, but its address appears to have changed since the "
             "last time it was reachable.  I'm going to treat it as having been down for %d "
             "seconds",
             hex_id(id), int(penalty));
    mark_unreachable(hist, id, time_t(int64_t(when) - penalty));
    // The null address and zero port keep the nested call from seeing the change again and
    // recursing without end. It finds the downtime just opened, closes it and starts a new run;
    // the new address is stored below, by the outer call.
    mark_reachable(hist, id, nullptr, 0, when);
  } else if (was_in_run) {
    log_debug(LD_HIST, "Router %s is still Running; it has been Running since %s", hex_id(id),
              local_time(hist->start_of_run));
  } else {
    log_info(LD_HIST, "Router %s is now Running; it was previously untracked", hex_id(id));
  }
  if (at_addr)
    zub_addr_copy(&hist->last_reached_addr, at_addr);
  if (at_port)
    hist->last_reached_port = at_port;
}

// Mean run length, with the open run counted as one more run of full weight. Two finished runs
// totalling 7200 seconds and an open one of 3600 give 10800 / 3 = 3600. With almost no weight the
// answer is 0, which avoids dividing by nearly nothing.
double stability_of(const or_history_t *hist, time_t when)
{
  double total = double(hist->weighted_run_length);
  double weights = hist->total_run_weights;
  if (hist->start_of_run) {
    total += double(span(hist->start_of_run, when));
    weights += 1.0;
  }
  return weights < STABILITY_EPSILON ? 0.0 : total / weights;
}

// The observed time and the part of it spent running, as of `when`.
void weighted_times(const or_history_t *hist, time_t when, unsigned long *total,
                    unsigned long *up)
{
  *total = hist->total_weighted_time;
  *up = hist->weighted_uptime;
  if (hist->start_of_run) {
    const unsigned long run = span(hist->start_of_run, when);
    *total += run;
    *up += run;
  } else if (hist->start_of_downtime) {
    *total += span(hist->start_of_downtime, when);
  }
}

// The first line from `i` on that starts with `prefix`, not looking past
// the next record; -1 when there is none.
int find_next_with(const smartlist_t *lines, int i, const char *prefix)
{
  // Stopping at the next "R " line keeps a record that lacks one of its lines from borrowing that
  // of its neighbour. The search must start after the record's own "R " line, hence i + 1 at the
  // callers.
  for (; i < smartlist_len(lines); ++i) {
    const char *line = static_cast<const char *>(smartlist_get(lines, i));
    if (!strcmpstart(line, prefix))
      return i;
    if (!strcmpstart(line, "R "))
      return -1;
  }
  return -1;
}

// A stored time whose year is before 1970 means none.
int parse_possibly_bad_iso_time(const char *s, time_t *time_out)
{
  char year_text[5] = {0};
  memcpy(year_text, s, strnlen(s, 4));
  const long year = zub_parse_long(year_text, 10, 0, LONG_MAX, nullptr, nullptr);
  if (year < 1970) {
    *time_out = 0;
    ++n_bogus_times;
    return 0;
  }
  return parse_iso_time(s, time_out);
}

// A run or downtime start stored at `stored_at` and read at `now`: it
// keeps its distance from the save, so the relay resumes as if we had
// kept watching.
time_t correct_time(time_t t, time_t now, time_t stored_at, time_t started_measuring)
{
  // The cases run from none to unusable. No time, or one over a year before tracking began, gives
  // 0; a time slightly before tracking is moved up to its start; one after the save contradicts
  // itself and gives 0. Otherwise the distance is kept: a start of 1000 saved at 1600 and read at
  // 5000 becomes 4400.
  if (t <= 0)
    return 0;
  if (int64_t(t) < int64_t(started_measuring) - ONE_YEAR)
    return 0;
  if (t < started_measuring)
    return started_measuring;
  if (t > stored_at)
    return 0;
  const int64_t corrected = int64_t(now) - (int64_t(stored_at) - int64_t(t));
  return corrected < started_measuring ? started_measuring : time_t(corrected);
}

// The stored time "YYYY-MM-DD" and "HH:MM:SS" read into `buf` (day at 0,
// time of day at 11), or none when `buf` is empty.
void read_stored_time(char *buf, time_t *out)
{
  if (!buf[0])
    return;
  // The scan put a NUL after the ten characters of the day; replacing it with a space joins day
  // and time into one string. That works because the time was scanned to offset 11.
  buf[10] = ' ';
  if (parse_possibly_bad_iso_time(buf, out) < 0)
    log_warn(LD_HIST, "Couldn't parse time %s", escaped(buf));
}

}  // namespace

// Finds the record for an identity digest and creates it if there is none, so even a query about
// an unknown relay adds a record. An all-zero digest is no identity and gives null, which callers
// must check.
or_history_t *get_or_history(const char *id)
{
  if (zub_digest_is_zero(id))
    return nullptr;
  digestmap_t *map = stability_map();
  auto *hist = static_cast<or_history_t *>(digestmap_get(map, id));
  if (!hist) {
    hist = zub_new_zero<or_history_t>();
    rephist_total_alloc += sizeof(or_history_t);
    ++rephist_total_num;
    hist->since = hist->changed = approx_time();
    zub_addr_make_unspec(&hist->last_reached_addr);
    digestmap_set(map, id, hist);
  }
  return hist;
}

// Drops the records together with the times that describe them, so a later load or first
// observation starts from nothing.
void rep_hist_stability_reset(void)
{
  digestmap_free(history_map, free_or_history);
  started_tracking_stability = 0;
  stability_last_downrated = 0;
  n_bogus_times = 0;
}

time_t rep_hist_get_started_tracking_stability(void)
{
  return started_tracking_stability;
}

time_t rep_hist_get_stability_last_downrated(void)
{
  return stability_last_downrated;
}

int rep_hist_get_n_bogus_times(void)
{
  return n_bogus_times;
}

void rep_hist_note_router_reachable(const char *id, const zub_addr_t *at_addr, uint16_t at_port,
                                    time_t when)
{
  zub_require(!at_addr == !at_port);
  if (or_history_t *hist = get_or_history(id))
    mark_reachable(hist, id, at_addr, at_port, when);
}

void rep_hist_note_router_unreachable(const char *id, time_t when)
{
  if (or_history_t *hist = get_or_history(id))
    mark_unreachable(hist, id, when);
}

// Ends any open run first and then clears the earned time. The other order would let the closing
// run add its length back. Run weights and observed time stay, so both the mean run length and the
// uptime fraction come out as 0.
void rep_hist_make_router_pessimal(const char *id, time_t when)
{
  or_history_t *hist = get_or_history(id);
  if (!hist)
    return;
  mark_unreachable(hist, id, when);
  hist->weighted_run_length = 0;
  hist->weighted_uptime = 0;
}

// Covers the current run alone and is not discounted. A relay that is down, or a `when` before the
// run began, gives 0.
long rep_hist_get_uptime(const char *id, time_t when)
{
  const or_history_t *hist = get_or_history(id);
  if (!hist || !hist->start_of_run || when < hist->start_of_run)
    return 0;
  return long(when - hist->start_of_run);
}

double rep_hist_get_stability(const char *id, time_t when)
{
  const or_history_t *hist = get_or_history(id);
  return hist ? stability_of(hist, when) : 0.0;
}

double rep_hist_get_weighted_fractional_uptime(const char *id, time_t when)
{
  const or_history_t *hist = get_or_history(id);
  if (!hist)
    return 0.0;
  unsigned long total, up;
  weighted_times(hist, when, &total, &up);
  return total ? double(up) / double(total) : 0.0;
}

long rep_hist_get_weighted_time_known(const char *id, time_t when)
{
  const or_history_t *hist = get_or_history(id);
  if (!hist)
    return 0;
  unsigned long total, up;
  weighted_times(hist, when, &total, &up);
  return long(total);
}

int rep_hist_have_measured_enough_stability(void)
{
  return started_tracking_stability < approx_time() - ENOUGH_STABILITY_TIME;
}

// Fades old evidence and returns when the next call is due. The very first call just starts the
// clock. Called 30 hours after the last discount, it takes two steps of 12 hours, multiplies
// everything by 0.95 * 0.95 = 0.9025, and returns the 36-hour mark.
time_t rep_hist_downrate_old_runs(time_t now)
{
  digestmap_t *map = stability_map();
  if (!stability_last_downrated)
    stability_last_downrated = now;
  if (now < stability_last_downrated + STABILITY_INTERVAL)
    return stability_last_downrated + STABILITY_INTERVAL;
  double factor = 1.0;
  while (stability_last_downrated + STABILITY_INTERVAL < now) {
    stability_last_downrated += STABILITY_INTERVAL;
    factor *= STABILITY_ALPHA;
  }
  log_info(LD_HIST, "Discounting all old stability info by a factor of %f", factor);
  DIGESTMAP_FOREACH (map, id, or_history_t *, hist) {
    // All four values shrink by the same factor, so the mean run length and the uptime fraction
    // stay the same apart from truncation; what changes is how much new observations weigh against
    // them. Open runs and downtimes are not touched.
    hist->weighted_run_length = scaled(hist->weighted_run_length, factor);
    hist->total_run_weights *= factor;
    hist->weighted_uptime = scaled(hist->weighted_uptime, factor);
    hist->total_weighted_time = scaled(hist->total_weighted_time, factor);
  } MAP_FOREACH_END;
  return stability_last_downrated + STABILITY_INTERVAL;
}

void rep_history_clean(time_t before)
{
  const bool authority = authdir_mode(get_options());
  DIGESTMAP_FOREACH (stability_map(), id, or_history_t *, hist) {
    // An authority forgets by weight and not by age, and keeps a relay that is in a run. A single
    // finished run of weight 1 falls below the epsilon after 180 discounts of 12 hours, which is
    // 90 days. Elsewhere a record goes when its `changed` time is before the cutoff.
    const bool drop = authority
                          ? hist->total_run_weights < STABILITY_EPSILON && !hist->start_of_run
                          : hist->changed < before;
    if (drop) {
      free_or_history(hist);
      MAP_DEL_CURRENT(id);
    }
  } MAP_FOREACH_END;
}

// More than a report: it first removes stale records through rep_history_clean. The mean run
// length is printed as hours, minutes and seconds, so 3725 appears as 1:02:05.
void rep_hist_dump_stats(time_t now, int severity)
{
  rep_history_clean(now - get_options()->RephistTrackTime);
  log_fn(severity, LD_HIST, "--------------- Dumping history information:");
  DIGESTMAP_FOREACH (stability_map(), id, or_history_t *, hist) {
    const char *name = hooks.node_nickname_by_id(id);
    const unsigned long mtbf = (unsigned long)stability_of(hist, now);
    log_fn(severity, LD_HIST, "OR %s [%s]: wmtbf %lu:%02lu:%02lu", name ? name : "(unknown)",
           hex_id(id), mtbf / 3600, (mtbf / 60) % 60, mtbf % 60);
  } MAP_FOREACH_END;
}

char *rep_hist_format_mtbf_data(time_t now)
{
  std::string out = "format 2\n";
  char t[ISO_TIME_LEN + 1];
  auto time_line = [&](const char *keyword, time_t when) {
    format_iso_time(t, when);
    out += keyword;
    out += t;
    out += '\n';
  };
  time_line("stored-at ", now);
  if (started_tracking_stability)
    time_line("tracked-since ", started_tracking_stability);
  if (stability_last_downrated)
    time_line("last-downrated ", stability_last_downrated);
  out += "data\n";
  // In identity order, so one history always gives one file.
  smartlist_t *ids = smartlist_new();
  DIGESTMAP_FOREACH (stability_map(), id, or_history_t *, hist) {
    // The list borrows the map's own keys, so no record may be removed until the loop below is
    // done, and just the list is freed, not its elements.
    smartlist_add(ids, const_cast<char *>(id));
  } MAP_FOREACH_END;
  smartlist_sort_digests(ids);
  char line[256];
  SMARTLIST_FOREACH_BEGIN (ids, const char *, id) {
    const auto *hist = static_cast<const or_history_t *>(digestmap_get(history_map, id));
    out += "R ";
    out += hex_id(id);
    out += '\n';
    // `t` is shared by all lines and may still hold an earlier time. The same test therefore
    // decides both whether it is refreshed here and whether it is printed.
    if (hist->start_of_run > 0)
      format_iso_time(t, hist->start_of_run);
    snprintf(line, sizeof(line), "+MTBF %lu %.5f%s%s\n", hist->weighted_run_length,
             hist->total_run_weights, hist->start_of_run > 0 ? " S=" : "",
             hist->start_of_run > 0 ? t : "");
    out += line;
    if (hist->start_of_downtime > 0)
      format_iso_time(t, hist->start_of_downtime);
    snprintf(line, sizeof(line), "+WFU %lu %lu%s%s\n", hist->weighted_uptime,
             hist->total_weighted_time, hist->start_of_downtime > 0 ? " S=" : "",
             hist->start_of_downtime > 0 ? t : "");
    out += line;
  } SMARTLIST_FOREACH_END(id);
  smartlist_free(ids);
  out += ".\n";
  return zub_strdup(out.c_str());
}

int rep_hist_record_mtbf_data(time_t now, int missing_means_down)
{
  if (missing_means_down) {
    // Runs before the text is built, so the corrected downtimes are what gets saved. Without it a
    // vanished relay would go on earning uptime after a reload.
    DIGESTMAP_FOREACH (stability_map(), id, or_history_t *, hist) {
      // A relay that left the consensus without our noticing went down.
      if (hist->start_of_run &&
          !hooks.connection_or_digest_is_known_relay(id)) {
        log_info(LD_HIST,
                 "Relay '%s' is listed as up in rephist, but it's not in our routerlist. "
                 "Correcting.",
                 hex_id(id));
        mark_unreachable(hist, id, now);
      }
    } MAP_FOREACH_END;
  }
  char *text = rep_hist_format_mtbf_data(now);
  char *fname = get_datadir_fname("router-stability");
  open_file_t *open_file = nullptr;
  FILE *f = start_writing_to_stdio_file(fname, O_WRONLY | O_CREAT | O_TRUNC, 0600, &open_file);
  zub_free(fname);
  int r = -1;
  if (f) {
    // Once the file is open, one of two calls must end it: abort after a failed write, or finish,
    // whose result is returned. Failure to open it leaves -1.
    if (fputs(text, f) < 0) {
      abort_writing_to_file(open_file);
    } else {
      r = finish_writing_to_file(open_file);
    }
  }
  zub_free(text);
  return r;
}

// Reads a header, then records up to a line with a single dot, and returns 0 or -1. Both failures
// jump out before a record or a tracking time has changed. Bad lines inside the data are logged
// and skipped, so one of them does not cost the other records.
int rep_hist_parse_mtbf_data(const char *text, time_t now)
{
  smartlist_t *lines = smartlist_new();
  smartlist_split_string(lines, text, "\n", SPLIT_TRIM, 0);
  // A final newline ends the last line rather than starting another.
  if (*text && text[strlen(text) - 1] == '\n')
    zub_free_(smartlist_pop_last(lines));
  int r = -1;
  long format = -1;
  time_t last_downrated = 0, stored_at = 0, tracked_since = 0;
  int64_t latest_possible_start = now;
  const char *line = nullptr;
  int i = 1;

  if (smartlist_len(lines) > 4) {
    const char *first = static_cast<const char *>(smartlist_get(lines, 0));
    if (!strcmpstart(first, "format "))
      format = zub_parse_long(first + strlen("format "), 10, -1, LONG_MAX, nullptr, nullptr);
  }
  if (format != 1 && format != 2) {
    log_warn(LD_HIST, "Unrecognized format in mtbf history file. Skipping.");
    goto done;
  }
  for (; i < smartlist_len(lines); ++i) {
    line = static_cast<const char *>(smartlist_get(lines, i));
    if (!strcmp(line, "data"))
      break;
    struct {
      const char *keyword;
      time_t *out;
      const char *complaint;
    } const header[] = {
        {"last-downrated ", &last_downrated, "Couldn't parse downrate time in mtbf history file."},
        {"stored-at ", &stored_at, "Couldn't parse stored time in mtbf history file."},
        {"tracked-since ", &tracked_since,
         "Couldn't parse started-tracking time in mtbf history file."},
    };
    for (const auto &h : header) {
      if (strcmpstart(line, h.keyword))
        continue;
      if (parse_iso_time(line + strlen(h.keyword), h.out) < 0) {
        *h.out = 0;
        log_warn(LD_HIST, "%s", h.complaint);
      }
    }
  }
  // Times ahead of the present, as after a clock step, are cut to `now`. A discount time in the
  // future would otherwise hold back rep_hist_downrate_old_runs until the clock caught up.
  if (last_downrated > now)
    last_downrated = now;
  if (tracked_since > now)
    tracked_since = now;
  // Without the time of the save, correct_time could not tell how far before it a run had started,
  // so the file is given up.
  if (!stored_at) {
    log_warn(LD_HIST, "No stored time recorded.");
    goto done;
  }
  if (line && !strcmp(line, "data"))
    ++i;

  n_bogus_times = 0;
  for (; i < smartlist_len(lines); ++i) {
    line = static_cast<const char *>(smartlist_get(lines, i));
    if (!strcmp(line, "."))
      break;
    char hexbuf[HEX_DIGEST_LEN + 1] = {0};
    char mtbf_time[ISO_TIME_LEN + 1] = {0};
    char wfu_time[ISO_TIME_LEN + 1] = {0};
    bool have_mtbf = false, have_wfu = false;
    unsigned long wrl = 0, wt_uptime = 0, total_wt_time = 0;
    double trw = 0;
    if (format == 1) {
      long signed_wrl = 0;
      // The day goes to offset 0 and the time of day to offset 11 for read_stored_time to join.
      // Three fields mean no open run and five mean one; four would be a day without its time and
      // is refused.
      const int n = zub_sscanf(line, "%40s %ld %lf S=%10s %8s", hexbuf, &signed_wrl, &trw,
                               mtbf_time, mtbf_time + 11);
      if (n != 3 && n != 5) {
        log_warn(LD_HIST, "Couldn't scan line %s", escaped(line));
        continue;
      }
      // Format 1 was read as signed, so a negative length is possible and becomes 0 instead of a
      // huge unsigned number.
      wrl = signed_wrl > 0 ? (unsigned long)signed_wrl : 0;
      have_mtbf = true;
    } else {
      if (strcmpstart(line, "R ") || strlen(line) < 2 + HEX_DIGEST_LEN)
        continue;
      memcpy(hexbuf, line + 2, HEX_DIGEST_LEN);
      const int mtbf_idx = find_next_with(lines, i + 1, "+MTBF ");
      const int wfu_idx = find_next_with(lines, i + 1, "+WFU ");
      if (mtbf_idx >= 0) {
        const char *mtbf_line = static_cast<const char *>(smartlist_get(lines, mtbf_idx));
        const int n = zub_sscanf(mtbf_line, "+MTBF %lu %lf S=%10s %8s", &wrl, &trw, mtbf_time,
                                 mtbf_time + 11);
        if (n == 2 || n == 4)
          have_mtbf = true;
        else
          log_warn(LD_HIST, "Couldn't scan +MTBF line %s", escaped(mtbf_line));
      }
      if (wfu_idx >= 0) {
        const char *wfu_line = static_cast<const char *>(smartlist_get(lines, wfu_idx));
        const int n = zub_sscanf(wfu_line, "+WFU %lu %lu S=%10s %8s", &wt_uptime,
                                 &total_wt_time, wfu_time, wfu_time + 11);
        if (n == 2 || n == 4)
          have_wfu = true;
        else
          log_warn(LD_HIST, "Couldn't scan +WFU line %s", escaped(wfu_line));
      }
      // Jumps to the last line this record used, whichever order its two lines came in. An index
      // of -1 for a missing line loses to i, so the loop always moves forward.
      i = std::max({i, mtbf_idx, wfu_idx});
      line = static_cast<const char *>(smartlist_get(lines, i));
    }
    char digest[DIGEST_LEN];
    // The text must decode to a full digest; a shorter one would leave part of `digest` unset.
    if (base16_decode(digest, DIGEST_LEN, hexbuf, strlen(hexbuf)) != DIGEST_LEN) {
      log_warn(LD_HIST, "Couldn't hex string %s", escaped(hexbuf));
      continue;
    }
    or_history_t *hist = get_or_history(digest);
    if (!hist)
      continue;
    if (have_mtbf) {
      time_t start_of_run = 0;
      read_stored_time(mtbf_time, &start_of_run);
      hist->start_of_run = correct_time(start_of_run, now, stored_at, tracked_since);
      // The length is capped before the cast, because a larger unsigned value would turn negative
      // and push the computed start forward instead of back.
      const int64_t run_start = int64_t(hist->start_of_run) - int64_t(std::min<unsigned long>(
                                                                  wrl, (unsigned long)INT64_MAX));
      if (run_start < latest_possible_start)
        latest_possible_start = run_start;
      hist->weighted_run_length = wrl;
      hist->total_run_weights = trw;
    }
    time_t start_of_downtime = 0;
    if (have_wfu)
      read_stored_time(wfu_time, &start_of_downtime);
    hist->start_of_downtime = correct_time(start_of_downtime, now, stored_at, tracked_since);
    hist->weighted_uptime = wt_uptime;
    hist->total_weighted_time = total_wt_time;
  }
  // A missing final dot is logged, but the records read so far are kept and the call still
  // succeeds.
  if (strcmp(line, "."))
    log_warn(LD_HIST, "Truncated MTBF file.");
  // A tracking time within a year of the epoch is taken as absent, and the earliest start worked
  // out from the records takes its place.
  if (tracked_since < ONE_YEAR)
    tracked_since = time_t(latest_possible_start);
  stability_last_downrated = last_downrated;
  started_tracking_stability = tracked_since;
  r = 0;
done:
  SMARTLIST_FOREACH(lines, char *, cp, zub_free(cp));
  smartlist_free(lines);
  return r;
}

// A missing file and an unusable one both give -1; the missing one is not meant to be logged, as
// on a first start.
int rep_hist_load_mtbf_data(time_t now)
{
  char *fname = get_datadir_fname("router-stability");
  char *text = read_file_to_str(fname, RFTS_QUIET_MISSING, nullptr);
  zub_free(fname);
  if (!text)
    return -1;
  const int r = rep_hist_parse_mtbf_data(text, now);
  zub_free(text);
  return r;
}
