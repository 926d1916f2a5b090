// Bandwidth accounting and hibernation: the AccountingStart forms, period
// edges in local time (with a daylight-saving change), the soft limit, the
// wake-up time, the state-file keys, the controller answers and the state
// machine with its closes, its delayed shutdown and its end.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/statefile.h"
#include "core/mainloop/connection.h"
#include "core/or/connection_edge.h"
#include "core/or/connection_or.h"
#include "core/or/status.h"
#include "lib/encoding/time_fmt.h"
#include "feature/hibernate/hibernate.h"
#include "feature/hibernate/hibernate_internal.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/options.h"
#include "support/temp_dir.h"

namespace {

// Drives the accounting and hibernation code through a fixture that swaps its hooks for recorders,
// so closes, state writes, exits and timer changes land in a Calls record instead of acting on a
// running process. SetUp pins the time zone, resets the accounting and installs the hooks. A test
// then picks options with use(), plans a period with configure_accounting() and moves time on by
// passing later times to consider_hibernation() or accounting_run_housekeeping(). The accounting
// state and the options are global to the process, so a test starts from a reset and TearDown puts
// the surroundings back.
constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t GiB = 1024 * MiB;
// Central European time, with its daylight-saving rules spelled out so that
// no time-zone file is needed.
constexpr const char *BERLIN = "CET-1CEST,M3.5.0,M10.5.0/3";
// 2023-03-26, the day clocks go from 02:00 to 03:00 there.
constexpr time_t DST_DAY_NOON = 1679824800;

// What the state machine did through its hooks.
struct Calls {
  // Plays the part of the state file: the hooks hand out this one struct, so what
  // accounting_record_bandwidth_usage() stores here is what configure_accounting() reads after a
  // reset.
  or_state_t state;
  int state_writes = 0;
  // Starts at -1 so that a test can tell no mark at all from a mark with time 0, which the
  // soft-limit test expects.
  time_t last_mark = -1;
  int listener_closes = 0;
  int exits = 0, exit_status = -1;
  int rescans = 0, timer_reschedules = 0, uptime_resets = 0;
  uint8_t identity[20];
  bool have_identity = true;
  // The fixture owns these raw pointers: add_conn() allocates them and TearDown frees them.
  // first_unmarked() searches them in the order they were added.
  std::vector<connection_t *> conns;
  // One text per close, in call order, so that a test can compare the whole sequence at once.
  std::vector<std::string> closes;
};
// The hook lambdas capture nothing and reach the fixture's record through this pointer. It is
// valid only between SetUp and TearDown.
Calls *calls = nullptr;

// Gives the first connection of a type that is not yet marked, or null. A caller that asks again
// until it gets null comes to an end only because the close hooks set marked_for_close; otherwise
// it would be handed the same connection forever.
connection_t *first_unmarked(int type)
{
  for (connection_t *c : calls->conns)
    if (c->type == type && !c->marked_for_close)
      return c;
  return nullptr;
}

class Hibernation : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // getenv() may return null, and setenv() may change the string it points to, so the value is
    // copied before the zone is replaced. had_tz_ keeps an unset TZ apart from an empty one.
    const char *tz = getenv("TZ");
    saved_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    setenv("TZ", BERLIN, 1);
    // Makes the C library take up the new TZ; some local-time conversions do not reread the
    // variable by themselves.
    tzset();
    // The event base is made once for the process and shared by the later tests; the static flag
    // keeps the next SetUp from initializing it again.
    static bool have_event_base = false;
    if (!have_event_base) {
      zub_libevent_cfg cfg = {};
      zub_libevent_initialize(&cfg);
      have_event_base = true;
    }
    // Set before the hooks go in, because they follow this pointer without checking it for null.
    calls = &calls_;
    memset(&calls_.state, 0, sizeof(calls_.state));
    memset(calls_.identity, 0x5a, sizeof(calls_.identity));
    accounting_reset_for_test();
    use("AccountingMax 1 GB\n");

    hibernate_hooks_t *h = hibernate_hooks();
    h->or_state_loaded = [] { return 1; };
    h->get_or_state = [] { return &calls->state; };
    h->or_state_mark_dirty = [](or_state_t *, time_t when) {
      ++calls->state_writes;
      calls->last_mark = when;
    };
    h->server_identity_key_is_set = [] { return calls->have_identity ? 1 : 0; };
    h->init_keys = [] { return 0; };
    h->router_get_my_id_digest = []() -> const uint8_t * { return calls->identity; };
    h->close_listeners = [] { ++calls->listener_closes; };
    h->connection_get_by_type = first_unmarked;
    // Records the END but leaves the connection unmarked. The close itself has to come through
    // mark_unattached_ap or mark_for_close, so the recorded sequence shows both steps.
    h->connection_edge_end = [](edge_connection_t *conn, uint8_t reason) {
      calls->closes.push_back("end " + std::to_string(conn->base_.type) + " reason " +
                              std::to_string(reason));
      return 0;
    };
    h->mark_unattached_ap = [](entry_connection_t *conn, int reason) {
      calls->closes.push_back("unattached reason " + std::to_string(reason));
      ENTRY_TO_CONN(conn)->marked_for_close = 1;
    };
    h->connection_or_close_normally = [](or_connection_t *conn, int flush) {
      calls->closes.push_back("or flush " + std::to_string(flush));
      conn->base_.marked_for_close = 1;
    };
    h->mark_for_close = [](connection_t *conn) {
      calls->closes.push_back("mark " + std::to_string(conn->type));
      conn->marked_for_close = 1;
    };
    // Counts and returns, so a test can go on after an exit and interrupt again.
    h->shutdown_event_loop_and_exit = [](int status) {
      ++calls->exits;
      calls->exit_status = status;
    };
    h->rescan_periodic_events = [](const or_options_t *) { ++calls->rescans; };
    h->reschedule_per_second_timer = [] { ++calls->timer_reschedules; };
    h->reset_uptime = [] { ++calls->uptime_resets; };
  }

  void TearDown() override
  {
    accounting_reset_for_test();
    hibernate_set_state_for_test(HIBERNATE_STATE_LIVE);
    // Frees through the base pointer, which works only as long as base_ sits at the very start of
    // the larger structs that add_conn() allocates.
    for (connection_t *c : calls_.conns)
      zub_free_(c);
    config_replace_global_options(nullptr);
    // An unset TZ is removed again and not left behind as an empty string, which does not mean the
    // same to the C library.
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    calls = nullptr;
  }

  // Options with `text` on top of the defaults, the accounting period parsed.
  or_options_t *use(const std::string &text, int rule = ACCT_MAX)
  {
    // Builds a whole new set of options, so nothing carries over from an earlier use(): a test
    // that names just ShutdownWaitLength no longer has the AccountingMax from SetUp. The rule is
    // passed as a number, not in the text.
    options_ptr o = options_from(text);
    o->AccountingRule = rule;
    // The old string is freed before its pointer is overwritten. The temporary directory keeps the
    // test away from a real data directory.
    zub_free(o->DataDirectory);
    o->DataDirectory = zub_strdup(dir_.path("data").c_str());
    // release() hands the options over to the global pointer. From here on o is empty, so the code
    // below goes through get_options().
    config_replace_global_options(o.release());
    // The 0 applies the parsed period; a 1 would only check it.
    EXPECT_EQ(accounting_parse_options(get_options(), 0), 0);
    return get_options_mutable();
  }

  // Allocates the concrete struct of a connection type and keeps a pointer to its embedded base.
  // The magic has to name the struct that was really allocated. Zeroed memory means not marked for
  // close, so first_unmarked() will find the new connection.
  static void add_conn(int type)
  {
    connection_t *c;
    if (type == CONN_TYPE_OR) {
      auto *o = zub_new_zero<or_connection_t>();
      o->base_.magic = OR_CONNECTION_MAGIC;
      o->chan = reinterpret_cast<channel_tls_t *>(o);  // any channel will do
      c = &o->base_;
    } else if (type == CONN_TYPE_AP) {
      auto *e = zub_new_zero<entry_connection_t>();
      e->edge_.base_.magic = ENTRY_CONNECTION_MAGIC;
      c = ENTRY_TO_CONN(e);
    } else if (type == CONN_TYPE_EXIT) {
      auto *e = zub_new_zero<edge_connection_t>();
      e->base_.magic = EDGE_CONNECTION_MAGIC;
      c = &e->base_;
    } else {
      c = zub_new_zero<connection_t>();
    }
    c->type = uint8_t(type);
    calls->conns.push_back(c);
  }

  accounting_state_t &st() { return *accounting_get_state(); }

  TempDir dir_;
  // Built with the fixture, before SetUp changes the hook table, and destroyed after TearDown, so
  // the teardown still runs with the recording hooks.
  HookRestore<hibernate_hooks_t> restore_{hibernate_hooks()};
  Calls calls_;
  std::string saved_tz_;
  bool had_tz_ = false;
};

// ---- AccountingStart

TEST_F(Hibernation, AccountingStartFormsAndTheirRefusals)
{
  struct Case {
    const char *value;
    const char *warning;  // null: accepted
    time_unit_t unit;
    int day, hour, min;
  };
  // The messages show the order of the checks. "month 10:00" lacks an argument but is refused for
  // its day, while "month 3" has a good day and fails the count of arguments. Refusal rows leave
  // out the last fields, which are then zero and not looked at.
  const Case cases[] = {
      {"week 7 23:59", nullptr, UNIT_WEEK, 7, 23, 59},
      {"WEEK 1 00:00", nullptr, UNIT_WEEK, 1, 0, 0},
      {"month 28 12:30", nullptr, UNIT_MONTH, 28, 12, 30},
      {"day 04:05", nullptr, UNIT_DAY, 0, 4, 5},
      {"  day   9:07  ", nullptr, UNIT_DAY, 0, 9, 7},
      {"day", "Too few arguments to AccountingStart"},
      {"month 29 00:00", "Monthly accounting must begin on a day between 1 and 28"},
      {"month 0 00:00", "Monthly accounting must begin on a day between 1 and 28"},
      {"month 10:00", "Monthly accounting must begin on a day between 1 and 28"},
      {"month 3", "Accounting unit 'month' requires 2 arguments."},
      {"week 8 00:00", "Weekly accounting must begin on a day between 1 (Monday) and 7 (Sunday)"},
      {"week 2 00:00 x", "Accounting unit 'week' requires 2 arguments."},
      {"day 10:00 x", "Accounting unit 'day' requires 1 argument."},
      {"year 1 00:00", "Unrecognized accounting unit 'year': only 'month', 'week', and 'day' are "
                       "supported."},
      {"day 24:00", "Accounting start time not parseable: bad hour."},
      {"day x:00", "Accounting start time not parseable: bad hour."},
      {"day 12", "Accounting start time not parseable: not in HH:MM format"},
      {"day 12:60", "Accounting start time not parseable: bad minute"},
      {"day 12:3x", "Accounting start time not parseable: not in HH:MM format"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    // Each row starts from the reset state, whose unit is month. Without this, the check below
    // that a mere validation changed nothing would meet the unit applied by the row before.
    accounting_reset_for_test();
    options_ptr o = options_from(std::string("AccountingStart ") + c.value + "\n");
    LogCapture logs;
    const int r = accounting_parse_options(o.get(), 1);
    if (c.warning) {
      EXPECT_EQ(r, -1);
      EXPECT_TRUE(logs.contains(c.warning));
      continue;
    }
    EXPECT_EQ(r, 0);
    // Checking alone leaves the period in force alone.
    EXPECT_EQ(st().cfg_unit, UNIT_MONTH);
    EXPECT_EQ(accounting_parse_options(o.get(), 0), 0);
    EXPECT_EQ(st().cfg_unit, c.unit);
    // A daily period has no start day, so the day is compared for weeks and months only.
    if (c.unit != UNIT_DAY) {
      EXPECT_EQ(st().cfg_start_day, c.day);
    }
    EXPECT_EQ(st().cfg_start_hour, c.hour);
    EXPECT_EQ(st().cfg_start_min, c.min);
  }
}

// ---- Period edges

TEST_F(Hibernation, PeriodEdgesAroundTheConfiguredMinuteAndADaylightSavingChange)
{
  // begin and end are the edges on either side of t; direction 0 asks for the first and 1 for the
  // second. A period includes its begin but not its end, so a t that equals an edge belongs to the
  // period starting there.
  struct Case {
    const char *start;
    time_t t, begin, end;
  };
  // Times are seconds in UTC while the starts are local, so a period across the change is an hour
  // short. The week gives 1679867940 - 1679266740 = 601200 seconds, 167 hours and not 168; March
  // gives 1680300000 - 1677625200 = 2674800, 743 hours and not 744. Adding a fixed number of
  // seconds would therefore miss the edge.
  const Case cases[] = {
      // 04:29 on the short day is before 04:30: the period began the day
      // before and is 23 hours long.
      {"day 04:30", 1679797740, 1679715000, 1679797800},
      {"day 04:30", 1679797800, 1679797800, 1679884200},
      // Sunday 23:58 belongs to the week begun the Sunday before; 23:59
      // begins a new one.
      {"week 7 23:59", 1679867880, 1679266740, 1679867940},
      {"week 7 23:59", 1679867940, 1679867940, 1680472740},
      {"week 7 23:59", 1679482800, 1679266740, 1679867940},
      // Months from the 1st, across the change; from the 15th at 08:00,
      // a minute early and over the turn of the year.
      {"month 1 00:00", 1680256800, 1677625200, 1680300000},
      {"month 15 08:00", 1678863540, 1676444400, 1678863600},
      {"month 15 08:00", 1678863600, 1678863600, 1681538400},
      {"month 15 08:00", 1673305200, 1671087600, 1673766000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.start) + " at " + std::to_string(c.t));
    use(std::string("AccountingStart ") + c.start + "\n");
    EXPECT_EQ(edge_of_accounting_period_containing(c.t, 0), c.begin);
    EXPECT_EQ(edge_of_accounting_period_containing(c.t, 1), c.end);
  }
  use("AccountingStart day 00:00\n");
  // Local midnight is 23:00 UTC before the change and 22:00 UTC after it, which makes this day 23
  // hours long.
  EXPECT_EQ(edge_of_accounting_period_containing(DST_DAY_NOON, 1) -
                edge_of_accounting_period_containing(DST_DAY_NOON, 0),
            23 * 3600);
}

// ---- Soft limit

TEST_F(Hibernation, SoftLimitKeepsTheSmallestReserve)
{
  // soft is the quota less a reserve: the smallest of 5 percent of the quota, 500 MiB and three
  // hours of expected use. An expected use of 0 means there is no estimate, and it takes no part
  // in the choice.
  struct Case {
    uint64_t max, expected_per_minute, soft;
  };
  // For 100 GiB, 5 percent is 5120 MiB, so 500 MiB is smaller, and at 1 MiB a minute 180 MiB is
  // smaller still. For 999 bytes, 95 percent is 949.05, hence 949. In the last row
  // 102481911520608621 * 180 is 2^64 + 164; taken as 164 bytes, it would put the soft limit almost
  // at the quota.
  const Case cases[] = {
      {100 * GiB, 0, 100 * GiB - 500 * MiB},          // 500 MiB below 5 percent
      {100 * GiB, 1 * MiB, 100 * GiB - 180 * MiB},    // three hours of use
      {1 * GiB, 1 * MiB, 1020054732},                 // 5 percent is less, rounded down
      {1000, 0, 950},
      {999, 0, 949},
      // A usage from the state file whose three hours would wrap to 164
      // bytes is no reserve at all.
      {100 * GiB, 102481911520608621ull, 100 * GiB - 500 * MiB},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.max) + " " + std::to_string(c.expected_per_minute));
    get_options_mutable()->AccountingMax = c.max;
    st().expected_bandwidth_usage = c.expected_per_minute;
    EXPECT_EQ(hibernate_soft_limit(), c.soft);
  }
}

TEST_F(Hibernation, CountsSaturateAndTheRuleChoosesWhatCounts)
{
  accounting_add_bytes(100, 300, 15);  // a long gap adds bytes, not seconds
  EXPECT_EQ(st().n_seconds_active_in_interval, 0u);
  accounting_add_bytes(0, 0, 9);
  EXPECT_EQ(st().n_seconds_active_in_interval, 9u);
  // With 100 bytes read and 300 written, the max rule counts the larger, sum counts both, in
  // counts the reads and out the writes.
  const struct {
    int rule;
    uint64_t bytes;
  } rules[] = {{ACCT_MAX, 300}, {ACCT_SUM, 400}, {ACCT_IN, 100}, {ACCT_OUT, 300}};
  for (const auto &r : rules) {
    get_options_mutable()->AccountingRule = r.rule;
    EXPECT_EQ(get_accounting_bytes(), r.bytes) << r.rule;
  }
  // Counts from a state file can be anything: a sum that would wrap stays
  // at the largest value.
  st().n_bytes_read_in_interval = UINT64_MAX - 5;
  // UINT64_MAX - 5 plus 10 would wrap to 4. The sum rule, which adds the 300 bytes written
  // earlier, has to stop at the same ceiling.
  accounting_add_bytes(10, 0, 0);
  EXPECT_EQ(st().n_bytes_read_in_interval, UINT64_MAX);
  get_options_mutable()->AccountingRule = ACCT_SUM;
  EXPECT_EQ(get_accounting_bytes(), UINT64_MAX);
}

// ---- Periods, the state file and the wake-up time

TEST_F(Hibernation, FirstPeriodStartsFreshAndWakesAtItsStart)
{
  use("AccountingMax 1 GB\nAccountingStart day 00:00\n");
  LogCapture logs;
  // The zeroed state holds neither a period nor an estimate, so the call starts a new period at
  // the edge before now. Without an estimate there is nothing to work out a later wake-up from, so
  // it is the start itself.
  configure_accounting(DST_DAY_NOON);
  EXPECT_EQ(st().interval_start_time, edge_of_accounting_period_containing(DST_DAY_NOON, 0));
  EXPECT_EQ(st().interval_end_time, edge_of_accounting_period_containing(DST_DAY_NOON, 1));
  EXPECT_EQ(accounting_get_interval_length(), 23 * 3600);
  EXPECT_EQ(st().interval_wakeup_time, st().interval_start_time);
  EXPECT_TRUE(logs.contains("Starting new accounting interval."));
  EXPECT_TRUE(logs.contains("We have no prior estimate for bandwidth, so we will start out "
                            "awake and hibernate when we exhaust our quota."));
}

TEST_F(Hibernation, StateKeysAreRoundedAndReadBackAfterARestart)
{
  use("AccountingMax 1 GB\nAccountingStart day 00:00\n");
  configure_accounting(DST_DAY_NOON);
  // Amounts are stored in whole KiB, rounded up: 1 byte becomes 1024 and 1025 bytes become 2048.
  // The two gaps of 5 seconds add up to the 10 active seconds.
  accounting_add_bytes(1, 1025, 5);
  accounting_add_bytes(0, 0, 5);
  ASSERT_EQ(accounting_record_bandwidth_usage(DST_DAY_NOON, &calls_.state), 0);
  EXPECT_EQ(calls_.state.AccountingBytesReadInInterval, 1024u);
  EXPECT_EQ(calls_.state.AccountingBytesWrittenInInterval, 2048u);
  EXPECT_EQ(calls_.state.AccountingSecondsActive, 10);
  EXPECT_EQ(calls_.state.AccountingIntervalStart, st().interval_start_time);
  // The time passed with the mark says how long the write may wait: 60 seconds as a rule, 7200
  // with AvoidDiskWrites.
  EXPECT_EQ(calls_.last_mark, DST_DAY_NOON + 60);
  get_options_mutable()->AvoidDiskWrites = 1;
  accounting_record_bandwidth_usage(DST_DAY_NOON, &calls_.state);
  EXPECT_EQ(calls_.last_mark, DST_DAY_NOON + 7200);

  // A restart in the same period continues it from the state.
  const time_t start = st().interval_start_time;
  // The reset drops the counts held in memory but leaves calls_.state alone, which is how a
  // restart looks to the accounting code. An hour later is still the same day, so the stored start
  // matches.
  accounting_reset_for_test();
  use("AccountingMax 1 GB\nAccountingStart day 00:00\n");
  LogCapture logs;
  configure_accounting(DST_DAY_NOON + 3600);
  EXPECT_TRUE(logs.contains("Reading bandwidth accounting data from state file"));
  EXPECT_TRUE(logs.contains("Continuing accounting interval."));
  EXPECT_EQ(st().interval_start_time, start);
  EXPECT_EQ(st().n_bytes_read_in_interval, 1024u);
  EXPECT_EQ(st().n_bytes_written_in_interval, 2048u);
  EXPECT_EQ(st().n_seconds_active_in_interval, 10u);

  // A state without accounting data starts a new period.
  accounting_reset_for_test();
  memset(&calls_.state, 0, sizeof(calls_.state));
  logs.clear();
  configure_accounting(DST_DAY_NOON);
  EXPECT_TRUE(logs.contains("Starting new accounting interval."));
  EXPECT_EQ(st().n_bytes_read_in_interval, 0u);
}

TEST_F(Hibernation, PeriodThatMovedIsKeptEndedOrRestarted)
{
  use("AccountingMax 1 GB\nAccountingStart day 12:00\n");
  // 12:10 local time is just past the noon edge, so this start is DST_DAY_NOON itself and the
  // period ends 24 hours later.
  const time_t start = edge_of_accounting_period_containing(DST_DAY_NOON + 600, 0);
  // The percentage is the shift as a share of the time from the known start to the current end.
  // Two hours ahead: -2 over 22 hours is -9.09%. Twenty hours ahead: -20 over 4 hours is -500%.
  struct Case {
    time_t known_start;
    const char *message;
    bool reset;
  } cases[] = {
      // A start two hours ahead (another AccountingStart) is near enough.
      {start + 2 * 3600, "Accounting interval moved by -9.09%; that's fine.", false},
      // The previous (23-hour) day.
      {start - 23 * 3600, "Accounting interval elapsed; starting a new one", true},
      {start + 20 * 3600, "Mismatched accounting interval: moved by -500.00%. Starting a fresh one.",
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    accounting_reset_for_test();
    use("AccountingMax 1 GB\nAccountingStart day 12:00\n");
    calls_.state.AccountingIntervalStart = c.known_start;
    calls_.state.AccountingBytesReadInInterval = 4096;
    LogCapture logs;
    configure_accounting(DST_DAY_NOON + 600);
    EXPECT_TRUE(logs.contains(c.message));
    // A period that is kept retains its stored start and counts and takes the configured end. A
    // restarted one begins at the configured edge with its counts at 0.
    EXPECT_EQ(st().interval_start_time, c.reset ? start : c.known_start);
    EXPECT_EQ(st().n_bytes_read_in_interval, c.reset ? 0u : 4096u);
    if (!c.reset) {
      EXPECT_EQ(st().interval_end_time,
                edge_of_accounting_period_containing(DST_DAY_NOON + 600, 1));
    }
  }
}

// The wake-up time of a relay with an estimate: seeded by the period start
// and the identity.
time_t wakeup_for(const uint8_t id_byte, time_t now)
{
  // Acts out a restart whose state holds just the current period's start and an estimate, so the
  // wake-up time can be compared for different identities and quotas.
  accounting_reset_for_test();
  memset(calls->identity, id_byte, sizeof(calls->identity));
  memset(&calls->state, 0, sizeof(calls->state));
  // Half a day of use at 1 MiB a minute ends the period's quota early.
  calls->state.AccountingIntervalStart = edge_of_accounting_period_containing(now, 0);
  calls->state.AccountingExpectedUsage = 1 * MiB;
  configure_accounting(now);
  return accounting_get_state()->interval_wakeup_time;
}

TEST_F(Hibernation, WakeUpTimesAreReproduciblePerIdentity)
{
  use("AccountingMax 720 MB\nAccountingStart week 1 00:00\n");
  const time_t now = DST_DAY_NOON;
  // The second call is an hour later in the same period. An equal answer shows that the current
  // time is not part of the seed, so a restart does not pick another wake-up time.
  const time_t a = wakeup_for(0x11, now), a_again = wakeup_for(0x11, now + 3600);
  const time_t b = wakeup_for(0x22, now);
  EXPECT_EQ(a, a_again);
  EXPECT_NE(a, b);
  // Asked for after wakeup_for(), which resets the accounting: the edges have to be those of the
  // period it planned in.
  const time_t start = edge_of_accounting_period_containing(now, 0);
  const time_t end = edge_of_accounting_period_containing(now, 1);
  // The quota lasts 720 minutes: everybody wakes early enough to use it.
  for (time_t w : {a, b}) {
    EXPECT_GE(w, start);
    EXPECT_LT(w, end - 720 * 60);
  }
  // A quota that lasts the whole period wakes at its start.
  use("AccountingMax 100 GB\nAccountingStart week 1 00:00\n");
  // 100 GB at 1 MiB a minute lasts 102400 minutes, about 71 days. That is longer than a month, the
  // longest accounting unit, so there is no reason to wait.
  EXPECT_EQ(wakeup_for(0x11, now), start);
  // A usage of one byte a minute against 2^60 bytes overflows the
  // exhaustion time: capped, and the relay wakes at the start.
  get_options_mutable()->AccountingMax = uint64_t(1) << 60;
  accounting_reset_for_test();
  calls_.state.AccountingIntervalStart = start;
  calls_.state.AccountingExpectedUsage = 1;
  LogCapture logs;
  configure_accounting(now);
  EXPECT_EQ(st().interval_wakeup_time, start);
  EXPECT_TRUE(logs.contains("the next interval begins at"));
}

TEST_F(Hibernation, ExpectedUsageOfTheNextPeriodComesFromTheLastOne)
{
  // BandwidthRate sets the cap for the row with UINT64_MAX bytes: 1 MB a second is 60 MiB a
  // minute, far below UINT64_MAX / 60.
  use("AccountingMax 10 GB\nAccountingStart day 00:00\nBandwidthRate 1 MB\n");
  const time_t now = DST_DAY_NOON;
  const time_t old_start = edge_of_accounting_period_containing(now - 86400, 0);
  // expected is in bytes a minute, from read and active, or from at_soft and to_soft when
  // soft_hit_at is set. In the last row the totals would give 6000, but 62000 bytes in 1860
  // seconds, which is 31 minutes, give 2000. The 1799 seconds fall just short of half an hour and
  // yield no estimate.
  struct Case {
    uint64_t read;
    int active;
    time_t soft_hit_at;
    uint64_t at_soft;
    int to_soft;
    uint64_t expected;
  } cases[] = {
      {60 * 6000, 3600, 0, 0, 0, 6000},       // 60 minutes at 6000 bytes a minute
      {60 * 6000, 1799, 0, 0, 0, 0},          // too short a measure
      {UINT64_MAX, 3600, 0, 0, 0, 60 * MiB},  // capped at a minute of BandwidthRate
      // The soft limit's moment is the better measure.
      {60 * 6000, 3600, old_start + 4000, 2000 * 31, 1860, 2000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.expected));
    accounting_reset_for_test();
    memset(&calls_.state, 0, sizeof(calls_.state));
    calls_.state.AccountingIntervalStart = old_start;
    calls_.state.AccountingBytesReadInInterval = c.read;
    calls_.state.AccountingSecondsActive = c.active;
    calls_.state.AccountingSoftLimitHitAt = c.soft_hit_at;
    calls_.state.AccountingBytesAtSoftLimit = c.at_soft;
    calls_.state.AccountingSecondsToReachSoftLimit = c.to_soft;
    configure_accounting(now);
    EXPECT_EQ(st().expected_bandwidth_usage, c.expected);
  }
}

// ---- Controller answers

TEST_F(Hibernation, AccountingAnswers)
{
  use("AccountingMax 1000 bytes\nAccountingStart day 00:00\n");
  // The helper returns 0 even for a question it does not know and leaves the answer null, shown
  // here as "(none)". An answer is allocated for the caller, so it is copied and then freed.
  auto answer = [](const char *q) {
    char *a = nullptr;
    const char *err = nullptr;
    EXPECT_EQ(getinfo_helper_accounting(nullptr, q, &a, &err), 0);
    std::string out = a ? a : "(none)";
    zub_free(a);
    return out;
  };
  EXPECT_EQ(answer("accounting/hibernating"), "awake");  // before the first check
  configure_accounting(DST_DAY_NOON);
  accounting_add_bytes(300, 1200, 1);
  EXPECT_EQ(answer("accounting/enabled"), "1");
  EXPECT_EQ(answer("accounting/bytes"), "300 1200");
  // The answers are in UTC: local midnight on the 26th is 23:00 the day before, and the next one,
  // in summer time, is 22:00.
  EXPECT_EQ(answer("accounting/interval-start"), "2023-03-25 23:00:00");
  EXPECT_EQ(answer("accounting/interval-wake"), "2023-03-25 23:00:00");
  EXPECT_EQ(answer("accounting/interval-end"), "2023-03-26 22:00:00");
  EXPECT_EQ(answer("accounting/nonsense"), "(none)");
  // The answer is what may still be read and then written, neither going below 0. Of 1000 bytes,
  // 300 were read and 1200 written: max leaves 700 and 0, and sum, at 1500, leaves nothing. With
  // in or out the side that is not counted shows the full 1000.
  const struct {
    int rule;
    const char *left;
  } rules[] = {{ACCT_MAX, "700 0"}, {ACCT_SUM, "0 0"}, {ACCT_IN, "700 1000"}, {ACCT_OUT, "1000 0"}};
  for (const auto &r : rules) {
    get_options_mutable()->AccountingRule = r.rule;
    EXPECT_EQ(answer("accounting/bytes-left"), r.left) << r.rule;
  }
  get_options_mutable()->AccountingMax = 0;
  EXPECT_EQ(answer("accounting/enabled"), "0");
  const struct {
    hibernate_state_t state;
    const char *text;
  } states[] = {{HIBERNATE_STATE_LIVE, "awake"},
                {HIBERNATE_STATE_EXITING, "exiting"},
                {HIBERNATE_STATE_LOWBANDWIDTH, "soft"},
                {HIBERNATE_STATE_DORMANT, "hard"}};
  // Accounting is off by now, yet the question is still answered, from the state alone.
  for (const auto &s : states) {
    st().hibernate_state = s.state;
    EXPECT_EQ(answer("accounting/hibernating"), s.text);
  }
  LogCapture logs;
  EXPECT_STREQ(hibernate_state_to_string(hibernate_state_t(9)), "unknown [9]");
  EXPECT_TRUE(logs.contains("unknown hibernate state 9"));
}

// ---- The state machine

TEST_F(Hibernation, StartsHibernatingAndWakesAtTheFirstCheck)
{
  // The initial state counts as hibernating but not as fully hibernating, until the first
  // consider_hibernation() has looked at the time and the quota.
  EXPECT_TRUE(we_are_hibernating());
  EXPECT_FALSE(we_are_fully_hibernating());
  configure_accounting(DST_DAY_NOON);
  consider_hibernation(DST_DAY_NOON);
  EXPECT_FALSE(we_are_hibernating());
  EXPECT_EQ(st().hibernate_state, HIBERNATE_STATE_LIVE);
  // Leaving the initial state needs no re-planning of periodic events, but
  // the timer is rearmed; no notice of a hibernation ending.
  EXPECT_EQ(calls_.rescans, 0);
  EXPECT_EQ(calls_.timer_reschedules, 1);
}

TEST_F(Hibernation, SoftLimitThenQuotaThenTheNextPeriod)
{
  use("AccountingMax 1000 bytes\nAccountingStart day 00:00\n");
  const time_t now = DST_DAY_NOON;
  configure_accounting(now);
  // Leaves the initial state, so that the change tested next is the one from live to the soft
  // limit. This first wake-up causes no rescan, which is why the count is 1 afterwards.
  consider_hibernation(now);
  add_conn(CONN_TYPE_OR);
  add_conn(CONN_TYPE_AP);
  add_conn(CONN_TYPE_EXIT);
  add_conn(CONN_TYPE_DIR);

  LogCapture logs;
  // 950 is the soft limit exactly, 1000 less 5 percent: reaching it is enough.
  accounting_add_bytes(950, 0, 1);
  consider_hibernation(now + 1);
  EXPECT_TRUE(logs.contains("Bandwidth soft limit reached; commencing hibernation. No new "
                            "connections will be accepted"));
  EXPECT_EQ(st().hibernate_state, HIBERNATE_STATE_LOWBANDWIDTH);
  EXPECT_EQ(calls_.listener_closes, 1);
  EXPECT_EQ(st().soft_limit_hit_at, now + 1);
  EXPECT_EQ(st().n_bytes_at_soft_limit, 950u);
  EXPECT_EQ(st().hibernate_end_time, st().interval_end_time);
  EXPECT_EQ(calls_.last_mark, 0);  // the state is written at once
  EXPECT_EQ(calls_.rescans, 1);
  // At the soft limit the listeners are closed but the four connections stay, until the quota
  // itself is used up.
  EXPECT_TRUE(calls_.closes.empty());

  // Brings the count to 1000, the whole quota; here too, reaching it is enough.
  accounting_add_bytes(50, 0, 1);
  consider_hibernation(now + 2);
  EXPECT_TRUE(logs.contains("Going dormant. Blowing away remaining connections."));
  EXPECT_TRUE(we_are_fully_hibernating());
  // Relay links first, then client streams, then exit streams, each
  // stream with an END for hibernation; the directory connection stays.
  const std::vector<std::string> expected = {"or flush 0", "end 7 reason 9",
                                             "unattached reason 9", "end 5 reason 9", "mark 5"};
  // Type 7 is the client stream and type 5 the exit stream. Both are sent their END before the
  // close, which goes through the unattached path for the client stream and through a plain mark
  // for the exit stream.
  EXPECT_EQ(calls_.closes, expected);
  EXPECT_FALSE(calls_.conns.back()->marked_for_close);
  EXPECT_EQ(st().hibernate_end_time, st().interval_end_time);

  // The next period: its wake-up time has come (no estimate), so awake.
  const time_t next = st().interval_end_time;
  // A second before the edge nothing changes. At the edge the same call turns the period over,
  // clears the counts and wakes the relay.
  consider_hibernation(next - 1);
  EXPECT_TRUE(we_are_fully_hibernating());
  consider_hibernation(next);
  EXPECT_TRUE(logs.contains("Hibernation period ended. Resuming normal activity."));
  EXPECT_EQ(st().hibernate_state, HIBERNATE_STATE_LIVE);
  EXPECT_EQ(st().interval_start_time, next);
  EXPECT_EQ(st().n_bytes_read_in_interval, 0u);
  // The test wakes twice, once from the initial state and once from dormancy.
  EXPECT_GE(calls_.uptime_resets, 2);
}

TEST_F(Hibernation, DormantUntilTheWakeUpTimeOfTheNextPeriod)
{
  use("AccountingMax 720 MB\nAccountingStart week 1 00:00\n");
  const time_t now = DST_DAY_NOON;
  const time_t wake = wakeup_for(0x11, now);
  const time_t start = st().interval_start_time;
  // The rest needs a gap between start and wake-up; if the two were equal, the relay would be
  // awake at once.
  ASSERT_GT(wake, start);
  LogCapture logs;
  // Steps back to just after the start, although the period was planned with a later time. The
  // check goes by the time it is given.
  consider_hibernation(start + 1);
  EXPECT_TRUE(logs.contains("Commencing hibernation. We will wake up at "));
  EXPECT_TRUE(we_are_fully_hibernating());
  EXPECT_EQ(st().hibernate_end_time, wake);
  consider_hibernation(wake - 1);
  EXPECT_TRUE(we_are_fully_hibernating());
  consider_hibernation(wake);
  EXPECT_FALSE(we_are_hibernating());
}

TEST_F(Hibernation, SwitchingAccountingOffEndsDormancy)
{
  use("AccountingMax 720 MB\nAccountingStart week 1 00:00\n");
  const time_t wake = wakeup_for(0x11, DST_DAY_NOON);
  const time_t start = st().interval_start_time;
  consider_hibernation(start + 1);
  ASSERT_TRUE(we_are_fully_hibernating());
  // The option changes and the clock hardly moves: start + 2 is still before the wake-up time, so
  // the relay can be awake only because accounting is off.
  get_options_mutable()->AccountingMax = 0;
  LogCapture logs;
  consider_hibernation(start + 2);
  EXPECT_LT(start + 2, wake);
  EXPECT_FALSE(we_are_hibernating());
  EXPECT_FALSE(logs.contains("Accounting period ended"));
  EXPECT_TRUE(logs.contains("Hibernation period ended. Resuming normal activity."));
}

TEST_F(Hibernation, DelayedShutdownAndTheSecondInterrupt)
{
  use("ShutdownWaitLength 2\n");
  // Leaves the initial state, which counts as hibernating; an interrupt during hibernation exits
  // at once instead of waiting.
  consider_hibernation(DST_DAY_NOON);
  LogCapture logs;
  hibernate_begin_shutdown();
  EXPECT_TRUE(logs.contains("Interrupt: we have stopped accepting new connections, and will "
                            "shut down in 2 seconds. Interrupt again to exit now."));
  EXPECT_EQ(calls_.listener_closes, 1);
  EXPECT_EQ(st().hibernate_state, HIBERNATE_STATE_EXITING);
  // hibernate_begin_shutdown() takes no time argument, so the deadline is read from the state and
  // not worked out from a time of the test.
  const time_t exit_at = st().shutdown_time;
  consider_hibernation(exit_at - 1);
  EXPECT_EQ(calls_.exits, 0);
  consider_hibernation(exit_at);
  EXPECT_TRUE(logs.contains("Clean shutdown finished. Exiting."));
  EXPECT_EQ(calls_.exits, 1);
  EXPECT_EQ(calls_.exit_status, 0);

  // The exit hook only counted, so the state is still exiting and this interrupt is taken as the
  // second one.
  hibernate_begin_shutdown();
  EXPECT_TRUE(logs.contains("SIGINT received a second time; exiting now."));
  EXPECT_EQ(calls_.exits, 2);
}

TEST_F(Hibernation, InterruptWhileHibernatingExitsAtOnce)
{
  // Set directly, without going through a quota. The soft state is enough for an exit without
  // delay, and no listeners are closed on the way.
  st().hibernate_state = HIBERNATE_STATE_LOWBANDWIDTH;
  LogCapture logs;
  hibernate_begin_shutdown();
  EXPECT_TRUE(logs.contains("SIGINT received while hibernating; exiting now."));
  EXPECT_EQ(calls_.exits, 1);
  EXPECT_EQ(calls_.listener_closes, 0);
}

TEST_F(Hibernation, HousekeepingRecordsWhenDueAndStartsTheNextPeriod)
{
  use("AccountingMax 1 GB\nAccountingStart day 00:00\n");
  const time_t now = DST_DAY_NOON;
  configure_accounting(now);
  accounting_run_housekeeping(now);  // the first record is due at once
  // Taken after the first record, so the checks below do not depend on how many writes came
  // before.
  const int writes = calls_.state_writes;
  accounting_run_housekeeping(now + 10);
  EXPECT_EQ(calls_.state_writes, writes);
  // 20 MiB since the last record makes a new one due after a few seconds. Without traffic the next
  // comes 600 seconds after that one, hence now + 611.
  accounting_add_bytes(20 * MiB, 0, 1);
  accounting_run_housekeeping(now + 11);
  EXPECT_EQ(calls_.state_writes, writes + 1);
  accounting_run_housekeeping(now + 611);
  EXPECT_EQ(calls_.state_writes, writes + 2);
  const time_t end = st().interval_end_time;
  // Housekeeping turns the period over by itself, without consider_hibernation(), and stores the
  // new start at once.
  accounting_run_housekeeping(end);
  EXPECT_EQ(st().interval_start_time, end);
  EXPECT_EQ(calls_.state.AccountingIntervalStart, end);
}

}  // namespace

namespace {

// ---- The heartbeat

TEST_F(Hibernation, HeartbeatReportsThePeriodsUse)
{
  or_options_t *o = use("AccountingMax 1 GB\nAccountingStart day 00:00\nBridgeRelay 1\n");
  o->ORPort_set = 1;
  const time_t now = DST_DAY_NOON;
  configure_accounting(now);
  consider_hibernation(now);
  accounting_add_bytes(1 * MiB, 2 * MiB, 1);
  // Both amounts are whole KiB, so rounding in the state does not alter the figures that the
  // heartbeat prints.
  accounting_record_bandwidth_usage(now, &calls_.state);
  // The heartbeat has a hook table of its own. This local object goes out of scope with the test
  // body, before TearDown runs.
  HookRestore<status_hooks_t> restore(status_hooks());
  status_hooks()->get_or_state = [] { return &calls->state; };
  LogCapture logs;
  log_heartbeat(now);
  // The heartbeat names the end in local time: midnight after the 26th, 12 hours from noon. Under
  // the max rule the use is the larger of 1 MB received and 2 MB sent.
  char end[ISO_TIME_LEN + 1];
  format_local_iso_time(end, accounting_get_end_time());
  EXPECT_TRUE(logs.contains(std::string("Heartbeat: Accounting enabled. Sent: 2.00 MB, Received: "
                                        "1.00 MB, Used: 2.00 MB / 1.00 GB, Rule: max. The current "
                                        "accounting interval ends on ") +
                            end + ", in 12:00 hours."));
  // Hibernating, it says so instead.
  hibernate_set_state_for_test(HIBERNATE_STATE_LOWBANDWIDTH);
  logs.clear();
  log_heartbeat(now);
  EXPECT_FALSE(logs.contains("Accounting enabled"));
  EXPECT_TRUE(logs.contains("We are currently hibernating."));
}

}  // namespace
