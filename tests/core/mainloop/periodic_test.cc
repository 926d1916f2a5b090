// The periodic-event mechanism and the daemon's table: which rows run for
// which roles, how results become delays, and when nothing may run yet.

#include <event2/event.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "core/mainloop/main.h"
#include "core/mainloop/main_periodic.h"
#include "core/mainloop/main_periodic_internal.h"
#include "core/mainloop/periodic.h"
#include "core/mainloop/periodic_internal.h"
#include "support/hooks.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/evloop/compat_libevent.h"
#include "app/config/or_options_st.h"
#include "lib/fs/files.h"
#include "lib/malloc/malloc.h"
#include "support/consensus.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Drives the periodic events without waiting for timers. The fixture points the schedule hook at
// record_schedule, so a dispatch or reschedule leaves its row name and delay in scheduled. Some
// tests walk the daemon's own table and compare roles, flags and enabled rows; others build a
// throwaway row around a callback with a chosen result, or call a table row's function directly
// with its dependencies hooked. Rows must be set up before they are enabled, and enabled before
// they are dispatched, and the death tests check part of that order.
std::vector<std::pair<std::string, int>> scheduled;

void record_schedule(periodic_event_item_t *event, int seconds)
{
  // Building a std::string from a null pointer is undefined, so a row without a name is recorded
  // as an empty string.
  scheduled.emplace_back(event->name ? event->name : "", seconds);
}

struct Periodic : ::testing::Test {
  void SetUp() override
  {
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    // The vector outlives each test, so entries from the previous one have to go before anything
    // is counted.
    scheduled.clear();
    periodic_hooks()->schedule = record_schedule;
    options = options_new();
    options_init(options);
  }
  void TearDown() override
  {
    periodic_events_free_all();
    or_options_free(options);
    zub_libevent_free_all();
  }
  // As a member it is constructed before SetUp replaces the schedule hook and destroyed after
  // TearDown, so it spans the whole time the recorder is installed.
  HookRestore<periodic_hooks_t> restore_{periodic_hooks()};
  std::set<std::string> enabled_rows()
  {
    std::set<std::string> out;
    // The table has no length; a row with a null name ends it.
    for (periodic_event_item_t *e = get_periodic_events_for_test(); e->name; ++e)
      if (e->enabled)
        out.insert(e->name);
    return out;
  }
  // Gives the rows a rescan should enable: one shared bit is enough. For roles 0x42, a row with
  // mask 0x3f matches through 0x02 and a row with mask 0x40 through the other bit, while mask 0x18
  // does not match.
  std::set<std::string> rows_for(uint32_t roles)
  {
    std::set<std::string> out;
    for (periodic_event_item_t *e = get_periodic_events_for_test(); e->name; ++e)
      if (e->roles & roles)
        out.insert(e->name);
    return out;
  }
  // A private set that is passed to the functions under test. It is not the one
  // get_options_mutable() returns, so freeing it in TearDown undoes no change made to the options
  // in force.
  or_options_t *options = nullptr;
};

TEST_F(Periodic, TheTableHasItsRowsInOrderWithRolesAndNetworkFlags)
{
  struct Row {
    const char *name;
    uint32_t roles;
    bool net;
  };
  // The masks combine the role bits that RolesComeFromTheOptions pins down: 0x06 is relay and
  // bridge, 0x18 the two kinds of authority. 0x3f leaves out 0x40, so a process with only the
  // directory role runs clean_consdiffmgr and none of the general rows.
  const Row rows[] = {
      {"add_entropy", 0x3f, false},
      {"check_expired_networkstatus", 0x3f, false},
      {"clean_caches", 0x3f, false},
      {"fetch_networkstatus", 0x3f, true},
      {"heartbeat", 0x3f, false},
      {"launch_descriptor_fetches", 0x3f, true},
      {"reset_padding_counts", 0x3f, false},
      {"retry_listeners", 0x3f, true},
      {"save_state", 0x3f, false},
      {"rotate_x509_certificate", 0x3f, false},
      {"write_stats_file", 0x3f, false},
      {"check_descriptor", 0x06, true},
      {"check_ed_keys", 0x06, false},
      {"check_for_reachability_bw", 0x06, true},
      {"check_onion_keys_expiry_time", 0x06, false},
      {"expire_old_ciruits_serverside", 0x06, true},
      {"reachability_warnings", 0x06, true},
      {"retry_dns", 0x06, false},
      {"rotate_onion_key", 0x06, false},
      {"downrate_stability", 0x18, false},
      {"launch_reachability_tests", 0x18, true},
      {"save_stability", 0x18, false},
      {"check_authority_cert", 0x08, false},
      {"dirvote", 0x08, true},
      {"check_canonical_channels", 0x02, true},
      {"check_dns_honesty", 0x02, true},
      {"hs_service", 0x20, true},
      {"record_bridge_stats", 0x04, false},
      {"rend_cache_failure_clean", 0x01, false},
      {"write_bridge_ns", 0x10, false},
      {"clean_consdiffmgr", 0x40, false},
      {"check_pt_proxies", 0x3f, false},
  };
  const periodic_event_item_t *e = get_periodic_events_for_test();
  for (const Row &row : rows) {
    // Must stop the test: if the table were shorter than the list, going on would step past its
    // terminator.
    ASSERT_NE(e->name, nullptr);
    EXPECT_STREQ(e->name, row.name);
    EXPECT_EQ(e->roles, row.roles) << row.name;
    EXPECT_EQ((e->flags & PERIODIC_EVENT_FLAG_NEED_NET) != 0, row.net) << row.name;
    ++e;
  }
  // After the last expected row the terminator must follow, so a row added to the table without
  // being listed here fails the test.
  EXPECT_EQ(e->name, nullptr);
}

TEST_F(Periodic, RolesComeFromTheOptions)
{
  struct Case {
    const char *what;
    void (*set)(or_options_t *);
    uint32_t roles;
  };
  const Case cases[] = {
      {"nothing", [](or_options_t *) {}, 0},
      {"socks port", [](or_options_t *o) { o->SocksPort_set = 1; }, 0x01},
      {"dns port", [](or_options_t *o) { o->DNSPort_set = 1; }, 0x01},
      {"client transports, no client port",
       [](or_options_t *o) {
         config_line_append(&o->ClientTransportPlugin, "ClientTransportPlugin",
                            "trebuchet exec /bin/true");
       },
       0x01},
      {"relay", [](or_options_t *o) { o->ORPort_set = 1; o->DirCache = 0; }, 0x02},
      {"relay caching directories", [](or_options_t *o) { o->ORPort_set = 1; o->DirCache = 1; },
       0x42},
      {"client-only relay ports", [](or_options_t *o) { o->ORPort_set = 1; o->ClientOnly = 1; }, 0},
      {"bridge", [](or_options_t *o) { o->ORPort_set = 1; o->DirCache = 0; o->BridgeRelay = 1; },
       0x06},
      {"v3 authority", [](or_options_t *o) { o->AuthoritativeDir = 1; o->V3AuthoritativeDir = 1; },
       0x08},
      {"authority flag alone", [](or_options_t *o) { o->AuthoritativeDir = 1; }, 0},
      {"bridge authority",
       [](or_options_t *o) { o->AuthoritativeDir = 1; o->BridgeAuthoritativeDir = 1; }, 0x10},
      {"directory port", [](or_options_t *o) { o->DirPort_set = 1; o->DirCache = 1; }, 0x40},
      {"directory port without DirCache", [](or_options_t *o) { o->DirPort_set = 1; }, 0},
  };
  for (const Case &c : cases) {
    or_options_t *o = options_new();
    options_init(o);
    // Cleared before the case's own settings, so the directory bit 0x40 can appear only where a
    // case turns DirCache on itself. Relay with caching is then 0x02 + 0x40 = 0x42.
    o->DirCache = 0;
    c.set(o);
    EXPECT_EQ(get_my_roles(o), c.roles) << c.what;
    or_options_free(o);
  }
}

TEST_F(Periodic, TheOnionServiceRoleFollowsTheLiveServices)
{
  or_options_t *o = options_new();
  options_init(o);
  o->DirCache = 0;
  // Static, because a lambda without captures is needed to fit the plain function pointer, and
  // such a lambda can still read a static.
  static int n_services = 0;
  const auto saved = main_periodic_hooks()->num_onion_services;
  main_periodic_hooks()->num_onion_services = [] { return n_services; };
  // Going back to zero shows that the role is worked out on each call and does not stick once a
  // service has been seen.
  for (int n : {0, 1, 0}) {
    n_services = n;
    EXPECT_EQ(n ? uint32_t(PERIODIC_EVENT_ROLE_HS_SERVICE) : 0u, get_my_roles(o)) << n;
  }
  main_periodic_hooks()->num_onion_services = saved;
  or_options_free(o);
}

TEST_F(Periodic, RescanEnablesExactlyTheRowsOfTheRoles)
{
  // Done once for all cases. Each rescan starts from the rows the previous case left enabled, so
  // the comparison also catches rows that should have been switched off.
  initialize_periodic_events();
  struct Case {
    const char *what;
    void (*set)(or_options_t *);
  };
  const Case cases[] = {
      {"client", [](or_options_t *o) { o->SocksPort_set = 1; }},
      {"relay", [](or_options_t *o) { o->ORPort_set = 1; }},
      {"client and bridge",
       [](or_options_t *o) { o->SocksPort_set = 1; o->ORPort_set = 1; o->BridgeRelay = 1; }},
      {"directory server only", [](or_options_t *o) { o->DirPort_set = 1; }},
      {"nothing", [](or_options_t *) {}},
  };
  for (const Case &c : cases) {
    or_options_t *o = options_new();
    options_init(o);
    o->DirCache = 0;
    c.set(o);
    rescan_periodic_events(o);
    EXPECT_EQ(enabled_rows(), rows_for(get_my_roles(o))) << c.what;
    or_options_free(o);
  }
  // The last case has no roles, so everything enabled by the earlier cases must be off again.
  EXPECT_TRUE(enabled_rows().empty());
}

TEST_F(Periodic, DisabledNetworkLeavesNetworkRowsAsTheyWere)
{
  initialize_periodic_events();
  // Whether the network is disabled is read from the options in force.
  or_options_t *options = get_options_mutable();
  // Stopped network rows are not started.
  options->SocksPort_set = 1;
  options->DisableNetwork = 1;
  rescan_periodic_events(options);
  EXPECT_TRUE(enabled_rows().count("add_entropy"));
  EXPECT_FALSE(enabled_rows().count("fetch_networkstatus"));

  // Running network rows are not stopped, even for roles that lost them.
  options->DisableNetwork = 0;
  rescan_periodic_events(options);
  EXPECT_TRUE(enabled_rows().count("fetch_networkstatus"));
  options->SocksPort_set = 0;
  options->DisableNetwork = 1;
  rescan_periodic_events(options);
  EXPECT_TRUE(enabled_rows().count("fetch_networkstatus"));
  EXPECT_TRUE(enabled_rows().count("retry_listeners"));
  // This row does not need the network, so losing the client role stops it even while the network
  // is disabled.
  EXPECT_FALSE(enabled_rows().count("add_entropy"));

  // With the network back, the rescan follows the roles again.
  options->DisableNetwork = 0;
  rescan_periodic_events(options);
  EXPECT_TRUE(enabled_rows().empty());
}

TEST_F(Periodic, NothingRunsBeforeTheOneSecondStartTimer)
{
  // Set before initialization, so that there are rows waiting to be enabled; with no role at all,
  // the empty sets below would prove nothing.
  get_options_mutable()->SocksPort_set = 1;
  initialize_periodic_events();
  EXPECT_TRUE(periodic_events_initialized());
  EXPECT_TRUE(enabled_rows().empty());
  // A pass of the loop that does not wait fires nothing.
  event_base_loop(zub_libevent_get_base(), EVLOOP_NONBLOCK);
  EXPECT_TRUE(enabled_rows().empty());
  EXPECT_TRUE(scheduled.empty());
  // Calls the start timer's callback directly, which spares the test the one-second wait.
  initial_periodic_events_callback_for_test();
  EXPECT_EQ(enabled_rows(), rows_for(PERIODIC_EVENT_ROLE_CLIENT));
  get_options_mutable()->SocksPort_set = 0;
}

int next_result = 0;
// Callbacks receive only the time and the options, so the row that disables itself has to be
// reached through this pointer. It must be set before the dispatch.
periodic_event_item_t *self_row = nullptr;
int fixed_callback(time_t, const or_options_t *)
{
  return next_result;
}
int self_disabling_callback(time_t, const or_options_t *)
{
  periodic_event_disable(self_row);
  // A perfectly valid delay, so if nothing is scheduled the reason can only be that the row was
  // disabled, not that its result was refused.
  return 60;
}

TEST_F(Periodic, ResultsBecomeDelays)
{
  struct Case {
    int result;
    int delay;
    bool records_time;
  };
  // A positive result is used as the delay and the run is recorded. Any negative one, -1 and -100
  // alike, means try again in one second and leaves last_action_time alone. The maximum interval
  // itself is still accepted.
  const Case cases[] = {
      {5, 5, true},
      {-1, 1, false},
      {-100, 1, false},
      {PERIODIC_EVENT_MAX_INTERVAL, PERIODIC_EVENT_MAX_INTERVAL, true},
  };
  for (const Case &c : cases) {
    // A fresh row per case starts with last_action_time at 0, which is what lets the negative
    // cases show that no time was recorded.
    periodic_event_item_t row = {fixed_callback, 0, nullptr, "fixed", 0x3f, 0, 0};
    periodic_event_setup(&row);
    periodic_event_enable(&row);
    scheduled.clear();
    next_result = c.result;
    // Read before the dispatch, so the recorded time can be equal or later even if the second
    // changes in between.
    const time_t before = time(nullptr);
    periodic_event_dispatch_for_test(&row);
    ASSERT_EQ(scheduled.size(), 1u) << c.result;
    EXPECT_EQ(scheduled[0].second, c.delay) << c.result;
    if (c.records_time)
      EXPECT_GE(row.last_action_time, before) << c.result;
    else
      EXPECT_EQ(row.last_action_time, 0) << c.result;
    periodic_event_destroy(&row);
  }
}

TEST_F(Periodic, RescheduleTouchesOnlyEnabledRows)
{
  periodic_event_item_t row = {fixed_callback, 0, nullptr, "fixed", 0x3f, 0, 0};
  periodic_event_setup(&row);
  periodic_event_reschedule(&row);
  EXPECT_TRUE(scheduled.empty());
  periodic_event_enable(&row);
  periodic_event_reschedule(&row);
  // Exactly one entry: the reschedule of the disabled row added none, and neither did enabling it.
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].second, 1);
  periodic_event_destroy(&row);
}

TEST_F(Periodic, ASelfDisablingRowIsNotRescheduled)
{
  periodic_event_item_t row = {self_disabling_callback, 0, nullptr, "self", 0x3f, 0, 0};
  self_row = &row;
  periodic_event_setup(&row);
  periodic_event_enable(&row);
  periodic_event_dispatch_for_test(&row);
  EXPECT_FALSE(row.enabled);
  // The dispatcher has to look at the enabled state after the callback returns; going by the state
  // before the call would have scheduled 60 seconds.
  EXPECT_TRUE(scheduled.empty());
  periodic_event_destroy(&row);
}

TEST_F(Periodic, HeartbeatOfZeroRetriesEverySecond)
{
  initialize_periodic_events();
  get_options_mutable()->HeartbeatPeriod = 0;
  periodic_event_item_t *hb = find_periodic_event_for_test("heartbeat");
  periodic_event_enable(hb);
  periodic_event_dispatch_for_test(hb);
  ASSERT_EQ(scheduled.size(), 1u);
  // A period of 0 cannot be passed on as a delay, since a zero result is fatal to the dispatcher.
  // The row has to come out as a one-second retry instead.
  EXPECT_EQ(scheduled[0].second, 1);
  get_options_mutable()->HeartbeatPeriod = 6 * 3600;
}

// The resolver is set up again every ten minutes, only on a relay whose
// set-up failed.
TEST_F(Periodic, DnsRetryRowRetriesOnlyAFailedRelayResolver)
{
  // Statics, so that the captureless lambdas below can reach them; inits is reset for each case.
  static int failed, inits;
  HookRestore<main_periodic_hooks_t> restore(main_periodic_hooks());
  main_periodic_hooks()->has_dns_init_failed = [] { return failed; };
  // The comma expression counts the call and then returns 0 as the result of the set-up.
  main_periodic_hooks()->dns_init = [] { return ++inits, 0; };
  periodic_event_item_t *row = find_periodic_event_for_test("retry_dns");
  const struct {
    bool relay;
    int failed;
    int inits;
  } cases[] = {{false, 1, 0}, {true, 0, 0}, {true, 1, 1}};
  for (const auto &c : cases) {
    options->ORPort_set = c.relay;
    failed = c.failed;
    inits = 0;
    // The function is called directly, without enabling or dispatching the row, so its raw result
    // is checked. It is 600 in every case, whether or not the resolver was set up.
    EXPECT_EQ(row->fn(time(nullptr), options), 600);
    EXPECT_EQ(inits, c.inits) << c.relay << c.failed;
  }
}

// The onion-service row runs the scheduler's pass only once a circuit was
// built, with the network on and a live consensus, and asks again in a
// second whatever it did.
TEST_F(Periodic, OnionServiceRowRunsThePassOnlyWhenCircuitsCanBeBuilt)
{
  static int passes;
  static bool live;
  HookRestore<main_periodic_hooks_t> restore(main_periodic_hooks());
  main_periodic_hooks()->hs_service_run_scheduled_events = [](time_t) { ++passes; };
  main_periodic_hooks()->have_live_consensus = [](time_t) { return live; };
  periodic_event_item_t *row = find_periodic_event_for_test("hs_service");
  // Each of the first three cases breaks one condition while the other two hold, so a missing
  // check shows up as an unexpected pass. Only the last case meets all three.
  const struct {
    bool circuit, disabled, live;
    int passes;
  } cases[] = {{false, false, true, 0}, {true, true, true, 0}, {true, false, false, 0},
               {true, false, true, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.circuit) + std::to_string(c.disabled) + std::to_string(c.live));
    if (c.circuit)
      note_that_we_completed_a_circuit();
    else
      note_that_we_maybe_cant_complete_circuits();
    // Set on the options in force, not on the ones handed to the row, because that is where the
    // disabled network is read from.
    get_options_mutable()->DisableNetwork = c.disabled;
    live = c.live;
    passes = 0;
    EXPECT_EQ(1, row->fn(time(nullptr), options));
    EXPECT_EQ(c.passes, passes);
  }
  get_options_mutable()->DisableNetwork = 0;
  // The last case left a circuit marked as completed. That state does not belong to the fixture,
  // so it is reset here for the tests that follow.
  note_that_we_maybe_cant_complete_circuits();
}

// The row writes the status file only on a bridge authority.
TEST_F(Periodic, BridgeStatusRowWritesTheFileOnABridgeAuthority)
{
  TempDir dir;
  or_options_t *o = get_options_mutable();
  char *saved = o->DataDirectory;
  // The options own this string, so the temporary path is a heap copy. It is freed at the end,
  // before the saved pointer goes back.
  o->DataDirectory = zub_strdup(dir.root().c_str());
  periodic_event_item_t *row = find_periodic_event_for_test("write_bridge_ns");
  const std::string fname = dir.path("networkstatus-bridges");
  // Without the authority flag the row returns -1, which the dispatcher turns into a one-second
  // retry, and no file appears.
  EXPECT_EQ(row->fn(time(nullptr), o), -1);
  EXPECT_EQ(file_status(fname.c_str()), FN_NOENT);
  o->BridgeAuthoritativeDir = 1;
  EXPECT_EQ(row->fn(time(nullptr), o), 1800);
  char *text = read_file_to_str(fname.c_str(), 0, nullptr);
  ASSERT_NE(text, nullptr);
  // A search backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(text).rfind("published ", 0), 0u);
  zub_free(text);
  o->BridgeAuthoritativeDir = 0;
  zub_free(o->DataDirectory);
  o->DataDirectory = saved;
}

// The cache-cleaning row cleans the microdescriptor cache at run time:
// with a live microdesc consensus, one last listed more than a week ago that
// no node holds goes, a younger one stays.
TEST_F(Periodic, CacheCleaningRowDropsMicrodescriptorsListedOverAWeekAgo)
{
  TempDir dir;
  or_options_t *o = get_options_mutable();
  char *saved = o->CacheDirectory;
  o->CacheDirectory = zub_strdup(dir.root().c_str());
  const time_t now = time(nullptr);
  microdesc_cache_t *cache = get_microdesc_cache_noload();
  smartlist_t *mds = smartlist_new();
  // Eight days is 691200 seconds and six days 518400, on either side of the 604800 in a week.
  const time_t listed[] = {now - 8 * 86400, now - 6 * 86400};
  for (int i = 0; i < 2; ++i) {
    auto *md = zub_new_zero<microdesc_t>();
    // The digests are 1 and 2 followed by zero bytes, which is enough to tell the entries apart
    // and to rebuild the keys for the lookups below.
    md->digest[0] = uint8_t(i + 1);
    md->last_listed = listed[i];
    smartlist_add(mds, md);
  }
  smartlist_t *added = microdescs_add_list_to_cache(cache, mds, SAVED_NOWHERE, 1);
  ASSERT_EQ(smartlist_len(added), 2);
  // Frees just the returned list; the microdescriptors on it stay in the cache.
  smartlist_free(added);

  // Cleaning waits for a live consensus.
  current_md_consensus = empty_consensus(FLAV_MICRODESC, now - 60);

  EXPECT_EQ(find_periodic_event_for_test("clean_caches")->fn(now, o), 1800);
  // The remaining bytes are zero-filled, giving the digest of the eight-day-old entry; changing
  // the first byte to 2 gives the younger one.
  uint8_t d[DIGEST256_LEN] = {1};
  EXPECT_EQ(microdesc_cache_lookup_by_digest256(cache, reinterpret_cast<char *>(d)), nullptr);
  d[0] = 2;
  EXPECT_NE(microdesc_cache_lookup_by_digest256(cache, reinterpret_cast<char *>(d)), nullptr);

  microdesc_free_all();
  networkstatus_vote_free(current_md_consensus);
  // Cleared so that the global does not keep pointing at the consensus just freed.
  current_md_consensus = nullptr;
  zub_free(o->CacheDirectory);
  o->CacheDirectory = saved;
}

using PeriodicDeath = Periodic;

TEST_F(PeriodicDeath, ZeroAndTenYearsAreFatal)
{
  // In this style the death-test child runs the test binary afresh up to the checked statement,
  // instead of continuing straight from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  periodic_event_item_t row = {fixed_callback, 0, nullptr, "fixed", 0x3f, 0, 0};
  periodic_event_setup(&row);
  periodic_event_enable(&row);
  next_result = 0;
  // The dispatch dies in a child process, so the parent's row stays set up and enabled and can
  // serve the second check.
  EXPECT_DEATH(periodic_event_dispatch_for_test(&row),
               "Invalid return value for periodic event from fixed\\.");
  // One past the largest result that ResultsBecomeDelays shows to be accepted.
  next_result = PERIODIC_EVENT_MAX_INTERVAL + 1;
  EXPECT_DEATH(periodic_event_dispatch_for_test(&row), "PERIODIC_EVENT_MAX_INTERVAL");
  periodic_event_destroy(&row);
}

TEST_F(PeriodicDeath, MisuseOfTheMechanismIsFatal)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  periodic_event_item_t row = {fixed_callback, 0, nullptr, "fixed", 0x3f, 0, 0};
  // The row has no event yet, so launching and enabling it are both refused. The checks after the
  // set-up cover the opposite mistakes: setting up twice and launching when already enabled.
  EXPECT_DEATH(periodic_event_launch(&row), "periodic_event_launch without periodic_event_setup");
  EXPECT_DEATH(periodic_event_enable(&row), "event->ev");
  periodic_event_setup(&row);
  EXPECT_DEATH(periodic_event_setup(&row), "Initial dispatch should only be done once\\.");
  next_result = 10;
  periodic_event_enable(&row);
  EXPECT_DEATH(periodic_event_launch(&row), "periodic_event_launch on an already enabled event");
  periodic_event_destroy(&row);
}

TEST(SafeTimerDiff, DueIsOneAndTheFarFutureIsCapped)
{
  const time_t now = 1700000000;
  // The result is kept between 1 and 2592000 seconds, which is 30 days. A time 500 seconds in the
  // past gives 1, never zero or a negative delay, and 40 days ahead, 3456000 seconds, is cut to
  // 2592000.
  const struct {
    time_t next;
    int expected;
  } cases[] = {
      {now, 1},
      {now - 500, 1},
      {now + 1, 1},
      {now + 10, 10},
      {now + 2592000, 2592000},
      {now + 40 * 86400, 2592000},
  };
  for (const auto &c : cases)
    EXPECT_EQ(safe_timer_diff(now, c.next), c.expected) << c.next - now;
}

}  // namespace
