#include <gtest/gtest.h>

#include <climits>
#include <limits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/config/statefile.h"
#include "feature/stats/rephist.h"
#include "feature/stats/rephist_internal.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/time_fmt.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

constexpr time_t DAY = NUM_SECS_BW_SUM_INTERVAL;
// A period boundary, as a relay's saved Ends always is.
constexpr time_t T0 = 1700006400;

// The history as the one-second steps describe it, kept apart from the
// module's so that its shortcuts can be checked against it.
struct ModelHistory {
  bw_array_t b{};
  explicit ModelHistory(time_t now)
  {
    b.cur_obs_time = now;
    b.next_period = now + DAY;
  }
  void advance()
  {
    const uint64_t total = b.total_obs + b.obs[b.cur_obs_idx];
    if (total > b.max_total)
      b.max_total = total;
    const int next = (b.cur_obs_idx + 1) % NUM_SECS_ROLLING_MEASURE;
    b.total_obs = total - b.obs[next];
    b.obs[next] = 0;
    b.cur_obs_idx = next;
    if (++b.cur_obs_time >= b.next_period) {
      b.totals[b.next_max_idx] = b.total_in_period;
      b.maxima[b.next_max_idx] = b.max_total;
      b.next_max_idx = (b.next_max_idx + 1) % NUM_TOTALS;
      b.next_period += DAY;
      if (b.num_maxes_set < NUM_TOTALS)
        ++b.num_maxes_set;
      b.max_total = b.total_in_period = 0;
    }
  }
  void add(time_t when, uint64_t n)
  {
    if (when < b.cur_obs_time)
      return;
    while (when > b.cur_obs_time)
      advance();
    b.obs[b.cur_obs_idx] += n;
    b.total_in_period += n;
  }
};

void expect_same(const bw_array_t &got, const bw_array_t &want, const std::string &where)
{
  EXPECT_EQ(got.cur_obs_time, want.cur_obs_time) << where;
  EXPECT_EQ(got.cur_obs_idx, want.cur_obs_idx) << where;
  EXPECT_EQ(got.total_obs, want.total_obs) << where;
  EXPECT_EQ(got.max_total, want.max_total) << where;
  EXPECT_EQ(got.total_in_period, want.total_in_period) << where;
  EXPECT_EQ(got.next_period, want.next_period) << where;
  EXPECT_EQ(got.next_max_idx, want.next_max_idx) << where;
  EXPECT_EQ(got.num_maxes_set, want.num_maxes_set) << where;
  for (int i = 0; i < NUM_SECS_ROLLING_MEASURE; ++i)
    EXPECT_EQ(got.obs[i], want.obs[i]) << where << " obs " << i;
  for (int i = 0; i < NUM_TOTALS; ++i) {
    EXPECT_EQ(got.maxima[i], want.maxima[i]) << where << " maxima " << i;
    EXPECT_EQ(got.totals[i], want.totals[i]) << where << " totals " << i;
  }
}

class History : public ::testing::Test {
 protected:
  void SetUp() override
  {
    update_approx_time(T0);
    relay(true);
    bw_arrays_init();
  }
  void TearDown() override
  {
    rep_hist_free_all();
    config_replace_global_options(nullptr);
    if (state_)
      or_state_free_(state_);
  }
  static void relay(bool on)
  {
    or_options_t *o = default_options().release();
    o->ORPort_set = on ? 1 : 0;
    config_replace_global_options(o);
  }
  static bw_array_t *arr(rep_hist_kind_t k) { return rep_hist_get_bw_array(k); }
  static std::string lines()
  {
    char *s = rep_hist_get_bandwidth_lines();
    std::string out = s;
    zub_free(s);
    return out;
  }
  // One second of `n` bytes read and written, then the days go by.
  static void days_of(int n_days, uint64_t per_day, time_t from = T0)
  {
    for (int d = 0; d < n_days; ++d) {
      rep_hist_note_bytes_read(per_day, from + d * DAY);
      rep_hist_note_bytes_written(per_day, from + d * DAY);
    }
    rep_hist_note_bytes_read(0, from + n_days * DAY);
    rep_hist_note_bytes_written(0, from + n_days * DAY);
  }
  or_state_t *state()
  {
    if (!state_) {
      state_ = static_cast<or_state_t *>(config_new(&state_format));
      config_init(&state_format, state_);
    }
    return state_;
  }
  static smartlist_t *list(std::initializer_list<const char *> items)
  {
    smartlist_t *sl = smartlist_new();
    for (const char *i : items)
      smartlist_add_strdup(sl, i);
    return sl;
  }
  static void set_list(smartlist_t *&slot, smartlist_t *sl)
  {
    if (slot) {
      SMARTLIST_FOREACH(slot, char *, cp, zub_free(cp));
      smartlist_free(slot);
    }
    slot = sl;
  }
  static std::vector<std::string> strings(const smartlist_t *sl)
  {
    std::vector<std::string> out;
    for (const char *cp : smartlist_range<const char>(sl))
      out.emplace_back(cp);
    return out;
  }
  static void or_state_free_(or_state_t *s) { config_free_(&state_format, s); }

 private:
  or_state_t *state_ = nullptr;
};

TEST_F(History, ShortcutsGiveWhatOneSecondStepsGive)
{
  std::mt19937_64 rng(44);
  for (int round = 0; round < 40; ++round) {
    bw_array_t *b = arr(BW_READ);
    ModelHistory model(b->cur_obs_time);
    time_t t = b->cur_obs_time;
    for (int step = 0; step < 60; ++step) {
      // Mostly the next few seconds; sometimes a quiet hour, a day's
      // boundary or a week away; now and then a second in the past.
      const unsigned pick = rng() % 20;
      time_t gap = pick < 12 ? time_t(rng() % 4)
                   : pick < 15 ? time_t(rng() % 3600)
                   : pick < 18 ? DAY - 5 + time_t(rng() % 10)
                   : pick < 19 ? time_t(rng() % (8 * DAY))
                               : -time_t(rng() % 5);
      t += gap;
      const uint64_t n = rng() % 3 ? rng() % 100000 : 0;
      add_obs(b, t, n);
      model.add(t, n);
      if (rng() % 4 == 0) {
        // A restored stretch: the same bytes in each of its seconds.
        const time_t length = 1 + time_t(rng() % (3 * DAY));
        const uint64_t rate = rng() % 1000;
        const time_t from = b->cur_obs_time + time_t(rng() % 3);
        add_obs_span(b, from, length, rate);
        for (time_t s = from; s < from + length; ++s)
          model.add(s, rate);
        t = from + length - 1;
      }
    }
    expect_same(*b, model.b, "round " + std::to_string(round));
    bw_arrays_init();
  }
}

TEST_F(History, LinesAndObservedBandwidthComeFromFinishedDays)
{
  EXPECT_EQ(lines(), "");
  EXPECT_EQ(rep_hist_bandwidth_assess(), 0);
  rep_hist_note_bytes_read(700000, T0 + 5);
  rep_hist_note_bytes_written(300000, T0 + 5);
  rep_hist_note_bytes_written(300000, T0 + 14);  // the same ten seconds
  EXPECT_EQ(rep_hist_bandwidth_assess(), 0);     // the running day does not count

  rep_hist_note_bytes_read(0, T0 + DAY);
  rep_hist_note_bytes_written(0, T0 + DAY);
  char day[ISO_TIME_LEN + 1];
  format_iso_time(day, T0 + DAY);
  // The smaller maximum over ten seconds: 600000 written.
  EXPECT_EQ(rep_hist_bandwidth_assess(), 60000);
  EXPECT_EQ(lines(), std::string("write-history ") + day + " (86400 s) 599040\n" +
                         "read-history " + day + " (86400 s) 699392\n");

  // Six more days: the five newest stay, oldest first; dirreq lines too.
  for (int d = 1; d <= 6; ++d) {
    rep_hist_note_bytes_read(uint64_t(d) * 1024, T0 + d * DAY);
    rep_hist_note_bytes_written(uint64_t(d) * 1024 + 1023, T0 + d * DAY);
    rep_hist_note_dir_bytes_written(2048, T0 + d * DAY);
  }
  for (rep_hist_kind_t k : {BW_READ, BW_WRITE, BW_DIR_WRITE})
    add_obs(arr(k), T0 + 7 * DAY, 0);
  format_iso_time(day, T0 + 7 * DAY);
  EXPECT_EQ(lines(), std::string("write-history ") + day + " (86400 s) 2048,3072,4096,5120,6144\n" +
                         "read-history " + day + " (86400 s) 2048,3072,4096,5120,6144\n" +
                         "dirreq-write-history " + day + " (86400 s) 2048,2048,2048,2048,2048\n");
}

TEST_F(History, PublishedTotalsAreRoundedAndCapped)
{
  const struct {
    uint64_t relay_rate;
    uint64_t bytes;
    const char *published;
  } cases[] = {
      {0, 1023, "0"},
      {0, 1024, "1024"},
      {0, 100000000, "99999744"},
      {1000, 100000000, "86400000"},
      {1000, 86400000 + 1023, "86400000"},
      {1000, 86399999, "86398976"},
  };
  for (const auto &c : cases) {
    get_options_mutable()->RelayBandwidthRate = c.relay_rate;
    bw_arrays_init();
    add_obs(arr(BW_READ), T0, c.bytes);
    add_obs(arr(BW_READ), T0 + DAY, 0);
    char buf[128];
    rep_hist_fill_bandwidth_history(buf, sizeof(buf), arr(BW_READ));
    EXPECT_STREQ(buf, c.published) << c.bytes;
  }
}

TEST_F(History, ObservedBandwidthSaturatesAtTheIntLimit)
{
  for (rep_hist_kind_t k : {BW_READ, BW_WRITE})
    arr(k)->maxima[2] = UINT64_MAX;
  EXPECT_EQ(rep_hist_bandwidth_assess(), INT_MAX);
  arr(BW_WRITE)->maxima[2] = 10ull * INT_MAX - 10;
  EXPECT_EQ(rep_hist_bandwidth_assess(), INT_MAX - 1);
}

TEST_F(History, ARelaySavesFiveDaysAndRestoresThemLessTheirRemainders)
{
  // Days of 1 GB, 2 GB, ... each with a busiest ten seconds.
  const uint64_t gb = 1000000000;
  for (int d = 0; d < 5; ++d) {
    add_obs(arr(BW_READ), T0 + d * DAY, (d + 1) * gb);
    add_obs(arr(BW_READ), T0 + d * DAY + 100, 5000000);
  }
  add_obs(arr(BW_READ), T0 + 5 * DAY + 50, 4096);
  update_approx_time(T0 + 5 * DAY + 60);
  or_state_t *s = state();
  s->next_write = TIME_MAX;
  rep_hist_update_state(s);
  EXPECT_EQ(s->BWHistoryReadEnds, T0 + 6 * DAY);
  EXPECT_EQ(s->BWHistoryReadInterval, 86400);
  const std::vector<std::string> values = strings(s->BWHistoryReadValues);
  ASSERT_EQ(values.size(), 6u);
  EXPECT_EQ(values[0], std::to_string((gb + 5000000) & ~uint64_t(1023)));
  EXPECT_EQ(values[5], "4096");
  EXPECT_EQ(strings(s->BWHistoryReadMaxima)[0], std::to_string((gb / 10) & ~uint64_t(1023)));
  EXPECT_EQ(s->next_write, T0 + 5 * DAY + 60 + 7200);
  // Nothing else moved: one group of four per history.
  EXPECT_EQ(strings(s->BWHistoryWriteValues), std::vector<std::string>{"0"});
  EXPECT_EQ(s->BWHistoryWriteEnds, T0 + DAY);

  // A restart: the finished days come back less their remainders by a day.
  bw_arrays_init();
  char *err = nullptr;
  ASSERT_EQ(rep_hist_load_state(s, &err), 0) << (err ? err : "");
  const bw_array_t *b = arr(BW_READ);
  EXPECT_EQ(b->num_maxes_set, 5);
  int i = b->next_max_idx;
  for (int d = 0; d < 5; ++d, i = (i + 1) % NUM_TOTALS) {
    const uint64_t saved = std::stoull(values[d]);
    EXPECT_EQ(b->totals[i], saved - saved % 86400) << d;
    const uint64_t saved_max = std::stoull(strings(s->BWHistoryReadMaxima)[d]) * 10;
    EXPECT_EQ(b->maxima[i], std::max(saved_max, (saved / 86400) * 10)) << d;
  }
  EXPECT_EQ(b->cur_obs_time, T0 + 5 * DAY + 59);
  EXPECT_EQ(b->next_period, T0 + 6 * DAY);
  for (uint64_t o : b->obs)
    EXPECT_EQ(o, 0u);
}

TEST_F(History, RestoreCases)
{
  const time_t now = T0 + 3 * DAY + 30;
  const struct {
    const char *name;
    time_t ends;
    int interval;
    std::initializer_list<const char *> values, maxima;
    int result;
    int restored;  // finished periods afterwards
    const char *notice;
  } cases[] = {
      {"five days", T0 + 4 * DAY, 86400, {"86400", "172800", "259200", "0"}, {"1", "2", "3", "4"},
       0, 3, nullptr},
      {"maxima of another length", T0 + 4 * DAY, 86400, {"86400", "172800", "259200", "0"},
       {"1", "2"}, 0, 3, nullptr},
      {"too old", now - 5 * DAY - 1, 86400, {"1", "2"}, {"1", "2"}, 0, 0, nullptr},
      {"starts in the future", now + 3 * DAY, 86400, {"1", "2"}, {}, 0, 0, nullptr},
      {"bad value", T0 + 4 * DAY, 86400, {"86400", "x7", "1", "0"}, {}, -1, 0,
       "Could not parse value '\"x7\"' into a number.'"},
      {"bad maximum", T0 + 4 * DAY, 86400, {"1", "2", "3", "4"}, {"1", "-", "3", "4"}, -1, 0,
       "Could not parse maximum '\"-\"' into a number.'"},
      {"interval 0", T0 + 4 * DAY, 0, {"1", "2"}, {}, -1, 0, "Could not use 2 values of 0 seconds"},
      // Values reaching back past the start of the clock.
      {"interval too long", T0 + 4 * DAY, INT_MAX, {"1", "2", "3", "4", "5"}, {}, 0, 5, nullptr},
      {"one value for years", T0 + 4 * DAY, INT_MAX, {"18446744073709551615"}, {}, 0, 5, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    update_approx_time(now);
    bw_arrays_init();
    or_state_t *s = state();
    s->BWHistoryWriteEnds = c.ends;
    s->BWHistoryWriteInterval = c.interval;
    set_list(s->BWHistoryWriteValues, list(c.values));
    set_list(s->BWHistoryWriteMaxima, list(c.maxima));
    char *err = nullptr;
    LogCapture logs;
    EXPECT_EQ(rep_hist_load_state(s, &err), c.result);
    if (c.result < 0) {
      EXPECT_STREQ(err, "Parsing of bandwidth history values failed");
      EXPECT_TRUE(logs.contains(c.notice));
    }
    zub_free(err);
    EXPECT_EQ(arr(BW_WRITE)->num_maxes_set, c.restored);
  }

  // The maxima: given, or from the values when the lists differ in length.
  update_approx_time(now);
  bw_arrays_init();
  or_state_t *s = state();
  s->BWHistoryWriteEnds = T0 + 4 * DAY;
  s->BWHistoryWriteInterval = 86400;
  set_list(s->BWHistoryWriteValues, list({"864000", "8640000", "86400", "0"}));
  set_list(s->BWHistoryWriteMaxima, list({"7", "8", "9", "10"}));
  char *err = nullptr;
  ASSERT_EQ(rep_hist_load_state(s, &err), 0);
  // The period's own ten seconds of its per-second rate, when larger.
  EXPECT_EQ(std::vector<uint64_t>(arr(BW_WRITE)->maxima, arr(BW_WRITE)->maxima + 3),
            (std::vector<uint64_t>{100, 1000, 90}));
  set_list(s->BWHistoryWriteMaxima, list({"7"}));
  bw_arrays_init();
  ASSERT_EQ(rep_hist_load_state(s, &err), 0);
  EXPECT_EQ(std::vector<uint64_t>(arr(BW_WRITE)->maxima, arr(BW_WRITE)->maxima + 3),
            (std::vector<uint64_t>{100, 1000, 10}));
}

TEST_F(History, AClientSavesNoHistoryAndMarksOnlyAChange)
{
  relay(false);
  add_obs(arr(BW_READ), T0, 5000);
  or_state_t *s = state();
  s->next_write = TIME_MAX;
  rep_hist_update_state(s);
  EXPECT_EQ(s->next_write, TIME_MAX);  // already as a client saves it
  EXPECT_EQ(s->BWHistoryReadEnds, 0);
  EXPECT_EQ(s->BWHistoryReadInterval, 900);
  EXPECT_EQ(smartlist_len(s->BWHistoryReadValues), 0);
  EXPECT_EQ(smartlist_len(s->BWHistoryReadMaxima), 0);

  s->BWHistoryDirWriteInterval = 86400;
  rep_hist_update_state(s);
  EXPECT_EQ(s->next_write, T0 + 600);
  EXPECT_EQ(s->BWHistoryDirWriteInterval, 900);
  s->next_write = TIME_MAX;
  get_options_mutable()->AvoidDiskWrites = 1;
  s->BWHistoryReadEnds = T0;
  rep_hist_update_state(s);
  EXPECT_EQ(s->next_write, T0 + 3600);
}

}  // namespace

// The heartbeat's counter lines: handshakes since the last line (then
// counted again from zero), links by version since start-up.
TEST(HeartbeatCounters, HandshakeAndLinkProtocolLines)
{
  LogCapture logs(LOG_NOTICE);
  for (uint16_t type : {0, 0, 2, 2, 2, 1, 7})
    rep_hist_note_circuit_handshake_requested(type);
  for (uint16_t type : {0, 2, 2})
    rep_hist_note_circuit_handshake_assigned(type);
  rep_hist_log_circuit_handshake_stats(T0);
  rep_hist_log_circuit_handshake_stats(T0 + 3600);
  EXPECT_TRUE(logs.contains("Circuit handshake stats since last time: 1/2 TAP, 2/3 NDuv."));
  EXPECT_TRUE(logs.contains("Circuit handshake stats since last time: 0/0 TAP, 0/0 NDuv."));

  for (unsigned v : {3u, 4u, 4u, 5u})
    rep_hist_note_negotiated_link_proto(v, 1);
  rep_hist_note_negotiated_link_proto(2, 0);
  rep_hist_note_negotiated_link_proto(6, 0);  // no such version
  EXPECT_TRUE(logs.contains("Can't log link protocol 6"));
  for (int twice = 0; twice < 2; ++twice)
    rep_hist_log_link_protocol_counts();
  EXPECT_EQ(logs.count("Since startup, we have initiated 0 v1 connections, 0 v2 connections, 1 "
                       "v3 connections, and 2 v4 connections; and received 0 v1 connections, 1 "
                       "v2 connections, 0 v3 connections, and 0 v4 connections."),
            2);
}
