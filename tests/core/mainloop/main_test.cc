// The process clock's jump watch, the exit request with its safety timer,
// and the data-directory lock.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/main.h"
#include "core/mainloop/main_internal.h"
#include "core/mainloop/mainloop_timer.h"
#include "core/mainloop/mainloop_timer_internal.h"
#include "core/or/circuituse.h"
#include "app/config/or_options_st.h"
#include "feature/relay/router.h"
#include "lib/evloop/timers.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/fs/lockfile.h"
#include "lib/malloc/malloc.h"
#include "lib/time/compat_time.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// One call of the circuit_note_clock_jumped hook, with the arguments it was given. The clock tests
// compare these records with the steps they made.
struct Jump {
  int64_t seconds;
  bool was_idle;
};
std::vector<Jump> jumps;
// The hook carries no context argument, so the calls are gathered in the namespace-level vector
// above, which has to be emptied before each measurement.
void record_jump(int64_t seconds, bool was_idle)
{
  jumps.push_back({seconds, was_idle});
}

// Puts both the wall clock reading and the monotonic clock under the test's control. The jump hook
// is replaced by the recorder, so a reported jump reaches no circuit code.
struct ClockWatch : ::testing::Test {
  HookRestore<mainloop_timer_hooks_t> restore_hooks_{mainloop_timer_hooks()};
  void SetUp() override
  {
    // Start from a clock that has never been read.
    mainloop_timer_free_all();
    reset_uptime();
    monotime_enable_test_mocking();
    mainloop_timer_hooks()->circuit_note_clock_jumped = record_jump;
    jumps.clear();
  }
  void TearDown() override
  {
    // The last reading is dropped here as well, so a mocked time does not become the starting
    // point of whatever runs next in this process.
    mainloop_timer_free_all();
    reset_uptime();
    monotime_disable_test_mocking();
  }
};

// Each case makes one step of the wall clock and one of the monotonic clock, then checks whether
// the step was added to the uptime or reported. A forward step of 99 seconds is uptime, while one
// of 100 no longer is. Backwards, 100 seconds pass silently and 101 are reported. At 100 seconds
// forward the monotonic clock may lag by 2 (100/98) but not by 3 (100/97). An hour on both clocks
// is reported as idle time, but an hour on the wall clock alone is not.
TEST_F(ClockWatch, StepsAreUptimeOrJumps)
{
  constexpr int64_t NS = 1000000000;
  struct Case {
    int64_t wall_step;
    int64_t mono_step;
    bool reported;
    bool was_idle;
    long uptime;
  };
  const Case cases[] = {
      {1, 1, false, false, 1},
      {99, 99, false, false, 99},
      {0, 0, false, false, 0},
      {-1, 0, false, false, 0},
      {-100, 0, false, false, 0},
      {-101, 0, true, false, 0},
      {100, 100, false, false, 0},
      {100, 98, false, false, 0},
      {100, 97, true, false, 0},
      {100, 0, true, false, 0},
      {3600, 3600, true, true, 0},
      {3600, 3598, true, true, 0},
      {3600, 0, true, false, 0},
  };
  for (const Case &c : cases) {
    const time_t t0 = 1700000000;
    int64_t mono = 5 * NS;
    // The coarse and the precise clock get the same value, so the outcome does not depend on which
    // of them is read.
    monotime_coarse_set_mock_time_nsec(mono);
    monotime_set_mock_time_nsec(mono);
    update_current_time(t0);
    // The reading at t0 only sets the starting point. Clearing here leaves just the second reading
    // to be judged.
    jumps.clear();
    reset_uptime();
    mono += c.mono_step * NS;
    monotime_coarse_set_mock_time_nsec(mono);
    monotime_set_mock_time_nsec(mono);
    update_current_time(t0 + c.wall_step);
    const std::string what = std::to_string(c.wall_step) + "/" + std::to_string(c.mono_step);
    ASSERT_EQ(jumps.size(), c.reported ? 1u : 0u) << what;
    if (c.reported) {
      EXPECT_EQ(jumps[0].seconds, c.wall_step) << what;
      EXPECT_EQ(jumps[0].was_idle, c.was_idle) << what;
    }
    EXPECT_EQ(get_uptime(), c.uptime) << what;
    EXPECT_EQ(get_current_second_for_test(), t0 + c.wall_step) << what;
    // Without this the next case's reading at t0 would itself be a step backwards, for example by
    // 3600 seconds after the hour-long cases.
    mainloop_timer_free_all();
  }
}

// With no earlier reading to compare with, the distance from zero to 1700000000 must be neither
// reported nor counted as uptime.
TEST_F(ClockWatch, TheFirstReadingIsNeverAJump)
{
  monotime_coarse_set_mock_time_nsec(0);
  update_current_time(1700000000);
  EXPECT_TRUE(jumps.empty());
  EXPECT_EQ(get_uptime(), 0);
}

// Gives each test an event base, which the exit request and its safety timer work on. The teardown
// goes from the users of the base to the base itself.
struct ExitRequest : ::testing::Test {
  void SetUp() override
  {
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
  }
  void TearDown() override
  {
    // The started loop made the connection layer's events on this base.
    connection_free_all();
    // Also forgets a pending exit request and its exit value, so the next test starts without one.
    mainloop_free_all();
    set_shutdown_safety_delay_for_test(10);
    zub_libevent_free_all();
  }
};

// The first exit value, 3, must survive later requests for 0 and 1. Freeing the main loop state
// clears both the pending flag and the value.
TEST_F(ExitRequest, OnlyTheFirstRequestCounts)
{
  EXPECT_FALSE(zub_event_loop_shutdown_is_pending());
  zub_shutdown_event_loop_and_exit(3);
  zub_shutdown_event_loop_and_exit(0);
  zub_shutdown_event_loop_and_exit(1);
  EXPECT_TRUE(zub_event_loop_shutdown_is_pending());
  EXPECT_EQ(get_main_loop_exit_value_for_test(), 3);
  mainloop_free_all();
  EXPECT_FALSE(zub_event_loop_shutdown_is_pending());
  EXPECT_EQ(get_main_loop_exit_value_for_test(), 0);
}

TEST_F(ExitRequest, ALoopStillRunningAfterTheSafetyDelayAborts)
{
  // The threadsafe style runs the dying statement in a freshly started process instead of a bare
  // fork of this one. The zero delay set there therefore does not touch the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        set_shutdown_safety_delay_for_test(0);
        zub_shutdown_event_loop_and_exit(0);
        // A loop that ignores the request, as a wedged shutdown would.
        for (;;)
          zub_libevent_run_event_loop(zub_libevent_get_base(), 0);
      },
      "Assertion 0 failed");
}

// Total seconds the code under test asked to wait. The hooks add to it and return at once, so no
// test really sleeps.
int sleeps = 0;
// A second handle on the lock file, standing in for another process. It is null whenever nothing
// is held, which tells TearDown whether an unlock is still due.
zub_lockfile_t *other_holder = nullptr;
void record_sleep(int seconds)
{
  sleeps += seconds;
}
// Gives the lock up during the wait, so that the attempt after the wait finds it free.
void other_holder_goes_away(int seconds)
{
  sleeps += seconds;
  zub_lockfile_unlock(other_holder);
  other_holder = nullptr;
}

// Each test gets its own data directory and its own options object, so the lock file is not shared
// with other tests.
struct Locking : ::testing::Test {
  void SetUp() override
  {
    options = options_new();
    options_init(options);
    options->DataDirectory = zub_strdup(dir.root().c_str());
    sleeps = 0;
  }
  void TearDown() override
  {
    release_lockfile();
    if (other_holder)
      zub_lockfile_unlock(other_holder);
    other_holder = nullptr;
    or_options_free(options);
  }
  // Locks the file named lock in the data directory, the same one try_locking goes for.
  void hold_elsewhere()
  {
    int locked = 0;
    other_holder = zub_lockfile_lock(dir.path("lock").c_str(), 0, &locked);
    ASSERT_NE(other_holder, nullptr);
  }
  TempDir dir;
  or_options_t *options = nullptr;
  HookRestore<main_hooks_t> restore_hooks_{main_hooks()};
};

constexpr const char *WAITING =
    "It looks like another Zub process is running with the same data directory.  "
    "Waiting 5 seconds to see if it goes away.";
constexpr const char *GIVING_UP = "No, it's still there.  Exiting.";

// Asking again while the lock is held succeeds too, and one release is enough afterwards.
TEST_F(Locking, TakesAndKeepsTheLock)
{
  EXPECT_FALSE(have_lockfile());
  EXPECT_EQ(try_locking(options, 1), 0);
  EXPECT_TRUE(have_lockfile());
  EXPECT_EQ(try_locking(options, 1), 0);
  release_lockfile();
  EXPECT_FALSE(have_lockfile());
  EXPECT_EQ(sleeps, 0);
}

// With 0 as the second argument a held lock gives -1 straight away: no sleep is requested and
// nothing is logged that the capture would keep.
TEST_F(Locking, AnotherHolderFailsAtOnceAndSilentlyWithoutWaiting)
{
  hold_elsewhere();
  main_hooks()->lock_retry_sleep = record_sleep;
  LogCapture logs(LOG_NOTICE);
  EXPECT_EQ(try_locking(options, 0), -1);
  EXPECT_FALSE(have_lockfile());
  EXPECT_EQ(sleeps, 0);
  for (const auto &m : logs.messages())
    ADD_FAILURE() << m.msg;
}

// In the first half the holder stays, so one wait of 5 seconds ends in -1 and both messages. The
// lock is still held when the second half starts, where the holder leaves during the wait and the
// retry succeeds.
TEST_F(Locking, AnotherHolderIsWaitedForOnce)
{
  hold_elsewhere();
  main_hooks()->lock_retry_sleep = record_sleep;
  {
    LogCapture logs;
    EXPECT_EQ(try_locking(options, 1), -1);
    EXPECT_EQ(sleeps, 5);
    EXPECT_EQ(logs.count(WAITING), 1);
    EXPECT_EQ(logs.count(GIVING_UP), 1);
  }
  sleeps = 0;
  main_hooks()->lock_retry_sleep = other_holder_goes_away;
  LogCapture logs;
  EXPECT_EQ(try_locking(options, 1), 0);
  EXPECT_TRUE(have_lockfile());
  EXPECT_EQ(sleeps, 5);
  EXPECT_EQ(logs.count(WAITING), 1);
  EXPECT_EQ(logs.count(GIVING_UP), 0);
}

TEST(Uptime, CountsAndResets)
{
  reset_uptime();
  note_uptime_seconds(7);
  note_uptime_seconds(3);
  EXPECT_EQ(get_uptime(), 10);
  reset_uptime();
  EXPECT_EQ(get_uptime(), 0);
}

// The limit is exclusive: 21600 seconds, exactly six hours, keep the bandwidth test result and
// 21601 drop it. A relay's uptime restarts at zero in both cases.
TEST(AddressChange, OnlyARelayUpLongerThanSixHoursTestsBandwidthAgain)
{
  struct {
    bool relay;
    int at_interface;
    long uptime;
    bool bandwidth_reset;
    long uptime_after;
  } cases[] = {
      {true, 0, 21600, false, 0},
      {true, 0, 21601, true, 0},
      {true, 0, 0, false, 0},
      // Only an outside address counts for the self-test and the uptime.
      {true, 1, 30000, false, 30000},
      {false, 0, 30000, false, 30000},
  };
  or_options_t *options = get_options_mutable();
  for (const auto &c : cases) {
    options->ORPort_set = c.relay;
    reset_uptime();
    note_uptime_seconds(c.uptime);
    // Marks the test as done first, so that a reset shows up as the mark being gone.
    note_bandwidth_test_performed();
    ip_address_changed(c.at_interface);
    EXPECT_EQ(!have_performed_bandwidth_test(), c.bandwidth_reset) << c.uptime;
    EXPECT_EQ(get_uptime(), c.uptime_after) << c.uptime << " relay " << c.relay;
  }
  options->ORPort_set = 0;
  reset_uptime();
}

int failing_dns_init(void)
{
  return -1;
}

// With broken configurations disallowed, the failing resolver makes do_main_loop return -1 without
// promising a retry.
TEST_F(ExitRequest, AResolverThatCannotBeSetUpStopsTheStartUnlessBrokenIsAllowed)
{
  HookRestore<main_hooks_t> restore(main_hooks());
  main_hooks()->dns_init = failing_dns_init;
  const int allowed = get_options()->ServerDNSAllowBrokenConfig;
  get_options_mutable()->ServerDNSAllowBrokenConfig = 0;
  {
    LogCapture logs;
    EXPECT_EQ(do_main_loop(), -1);
    EXPECT_EQ(logs.count("Error initializing dns subsystem; exiting.  To retry instead, set "
                         "the ServerDNSAllowBrokenConfig option."),
              1);
    EXPECT_EQ(logs.count("Will try again soon."), 0);
  }
  get_options_mutable()->ServerDNSAllowBrokenConfig = allowed;
}

int failing_dns_init_with_exit(void)
{
  // Stands for an exit asked for later in start-up, so the loop is not entered.
  zub_shutdown_event_loop_and_exit(4);
  return -1;
}

// The resolver failure is only logged here, and start-up goes on. The exit value 4 requested
// inside the hook must come back from do_main_loop.
TEST_F(ExitRequest, AllowedBrokenResolverStartsAndAnExitDuringStartUpIsKept)
{
  TempDir dir;
  or_options_t *options = get_options_mutable();
  // These are the process-wide options, so the old pointers are kept and put back at the end,
  // after the temporary copies are freed.
  char *saved_dir = options->DataDirectory;
  options->DataDirectory = zub_strdup(dir.root().c_str());
  // Validation makes the data directory the cache directory when none is set.
  char *saved_cache = options->CacheDirectory;
  options->CacheDirectory = zub_strdup(dir.root().c_str());
  const int allowed = options->ServerDNSAllowBrokenConfig;
  options->ServerDNSAllowBrokenConfig = 1;
  HookRestore<main_hooks_t> restore(main_hooks());
  main_hooks()->dns_init = failing_dns_init_with_exit;
  {
    LogCapture logs;
    EXPECT_EQ(do_main_loop(), 4);
    EXPECT_EQ(logs.count("Couldn't set up any working nameservers. Network not up yet?  Will "
                         "try again soon."),
              1);
    EXPECT_EQ(logs.count("Error initializing dns subsystem"), 0);
  }
  router_free_all();
  timers_shutdown();
  zub_free(options->DataDirectory);
  options->DataDirectory = saved_dir;
  zub_free(options->CacheDirectory);
  options->CacheDirectory = saved_cache;
  options->ServerDNSAllowBrokenConfig = allowed;
}

}  // namespace
