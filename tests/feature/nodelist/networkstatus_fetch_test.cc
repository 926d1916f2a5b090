/*
 * Tests when the next consensus is fetched and from which source. The first test feeds hand-made
 * validity times to the window calculation and checks the start and length it returns. The others
 * share a fixture that swaps the directory client's request function for a recorder and fixes the
 * schedules' clock, so the update functions leave a list of wanted fetches instead of network
 * traffic. Schedules, parked consensuses and next-fetch times are process-wide, so state has to be
 * cleared around the tests and sometimes between their steps.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/main.h"
#include "core/mainloop/mainloop.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"
#include "support/hooks.h"
#include "support/log_capture.h"

namespace {

constexpr time_t T = 1767225600;

TEST(FetchWindow, CachesClientsAuthoritiesAndShortPeriods)
{
  // The fresh and valid columns are offsets from T. The client row starts at 3600 + 2700 = 6300,
  // three quarters of the fresh hour after fresh-until, and its length is 7/8 of the 4500 s then
  // left, 3937 after rounding down. The late row begins 120 s after that window ends, at 10357,
  // and stops 120 s before valid-until, which leaves 323 s.
  const struct {
    long fresh, valid;
    bool cache, early, late;
    time_t now;
    time_t start;
    long dl_interval;
  } cases[] = {
      {3600, 10800, true, false, false, T, T + 3720, 1800},   // cache: 2 to 32 minutes after
      {3600, 10800, false, false, false, T, T + 6300, 3937},  // client
      {3600, 10800, true, true, false, T, T + 3720, 60},      // authority or extra early
      {960, 10800, true, false, false, T, T + 960 + 60, 480}, // margin of 960 / 16
      {60, 10800, true, true, false, T, T + 60 + 3, 30},      // too short for the 60 s window
      {3600, 10800, false, false, true, T, T + 6300 + 3937 + 120, 4500 - 3937 - 240},
      // No room: fresh-until at valid-until, then a valid-until just after it.
      {10800, 10800, false, false, false, T + 100, T + 10800, 1},
      {3600, 3700, true, false, false, T + 3650, T + 3650, 50},
  };
  for (const auto &c : cases) {
    networkstatus_t ns{};
    ns.valid_after = T;
    ns.fresh_until = T + c.fresh;
    ns.valid_until = T + c.valid;
    time_t start = 0;
    long dl = 0;
    networkstatus_fetch_window_(&ns, c.now, c.cache, c.early, c.late, &start, &dl);
    EXPECT_EQ(start - T, c.start - T) << c.fresh << " " << c.valid << " " << c.cache;
    EXPECT_EQ(dl, c.dl_interval) << c.fresh << " " << c.valid << " " << c.cache;
    EXPECT_GE(dl, 1);
    // The extra second is for the row whose fresh-until equals valid-until: its window starts at
    // valid-until itself and still has the minimum length of 1.
    EXPECT_LE(start + dl, ns.valid_until + 1);
  }
}

// Launching fetches, with the directory client's requests recorded and no
// consensus installed: a client bootstraps, a public relay does not.

struct Fetch {
  std::string resource;
  download_want_authority_t want;
  bool operator==(const Fetch &o) const { return resource == o.resource && want == o.want; }
};
std::vector<Fetch> fetches;
// Takes the place of the real request, so running fetches exist only where a test adds them with
// add_fetch. Purpose and flags must be the same for all launches; resource and source vary and are
// kept.
void record_fetch(int purpose, int router_purpose, const char *resource, int flags,
                  download_want_authority_t want)
{
  EXPECT_EQ(purpose, DIR_PURPOSE_FETCH_CONSENSUS);
  EXPECT_EQ(router_purpose, ROUTER_PURPOSE_GENERAL);
  EXPECT_EQ(flags, PDS_RETRY_WHEN_NONE);
  fetches.push_back({resource, want});
}

constexpr time_t NOW = T + 600;

// Puts the process into a known state: ns as the usable flavour, three bootstrap fetches allowed
// at once, schedules rewound and no fetch time set. Tests then change options, add fallbacks or
// running fetches, and call an update function with NOW.
struct Launch : ::testing::Test {
  HookRestore<dlstatus_hooks_t> restore_dlstatus{dlstatus_hooks()};
  void SetUp() override
  {
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    fetches.clear();
    dlstatus_hooks()->fetch = record_fetch;
    // Schedules read the same clock as the fetches.
    dlstatus_hooks()->now = [] { return NOW; };
    or_options_t *o = get_options_mutable();
    // A member-by-member copy, in which pointers still refer to the live options' data. TearDown
    // writes back six plain fields from it, so a test that changes another option needs a line
    // added there.
    saved = *o;
    o->UseMicrodescriptors = 0;
    o->ClientBootstrapConsensusMaxInProgressTries = 3;
    networkstatus_reset_download_failures();
    for (time_t &t : time_to_download_next_consensus)
      t = 0;
  }
  void TearDown() override
  {
    dlstatus_hooks()->fetch = nullptr;
    connection_free_all();
    networkstatus_free_all();
    networkstatus_reset_download_failures();
    dirlist_free_all();
    mainloop_free_all();
    zub_libevent_free_all();
    or_options_t *o = get_options_mutable();
    o->UseMicrodescriptors = saved.UseMicrodescriptors;
    o->ClientBootstrapConsensusMaxInProgressTries = saved.ClientBootstrapConsensusMaxInProgressTries;
    o->ORPort_set = saved.ORPort_set;
    o->DisableNetwork = saved.DisableNetwork;
    o->UseBridges = saved.UseBridges;
    o->DirCache = saved.DirCache;
  }
  // A consensus fetch of `resource` on a directory connection linked to
  // its stream in `stream_state`.
  void add_fetch(const char *resource, int stream_state = AP_CONN_STATE_CIRCUIT_WAIT)
  {
    connection_t *dir = connection_new(CONN_TYPE_DIR, AF_INET);
    connection_t *ap = connection_new(CONN_TYPE_AP, AF_INET);
    dir->purpose = DIR_PURPOSE_FETCH_CONSENSUS;
    dir->state = DIR_CONN_STATE_CLIENT_READING;
    TO_DIR_CONN(dir)->requested_resource = zub_strdup(resource);
    ap->state = uint8_t(stream_state);
    connection_link_connections(dir, ap);
    // Being in the connection list makes the pair count as a running fetch; connection_free_all
    // drops it again between the steps of a test.
    connection_add(dir);
    connection_add(ap);
  }
  // Fallbacks beyond the authorities let a bootstrapping client ask mirrors.
  static void add_fallbacks(int n)
  {
    for (int i = 0; i < n; ++i) {
      auto *ds = zub_new_zero<dir_server_t>();
      ds->nickname = zub_strdup("fallback");
      ds->address = zub_strdup("192.0.2.1");
      ds->type = V3_DIRINFO;
      // Gives the servers different digests: the first byte is 1, 2 and so on. Without it the
      // entries would share one digest.
      ds->digest[0] = char(i + 1);
      dir_server_add(ds);
    }
  }
  or_options_t saved;
};

// Checks the decision function and the update function against the same options. The row with both
// options set shows that DisableNetwork is reported ahead of missing bridges.
TEST_F(Launch, DelayReasons)
{
  or_options_t *o = get_options_mutable();
  const struct {
    int disable_network, use_bridges;
    const char *reason;
    const char *info;
  } cases[] = {
      {1, 0, "DisableNetwork is set.", "Delaying dir fetches (DisableNetwork is set)"},
      {1, 1, "DisableNetwork is set.", "Delaying dir fetches (DisableNetwork is set)"},
      {0, 1, "No running bridges", "Delaying dir fetches (no running bridges known)"},
      {0, 0, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    o->DisableNetwork = c.disable_network;
    o->UseBridges = c.use_bridges;
    // Created anew for each row, since the first two rows expect the same message and one capture
    // across the loop would let the earlier one satisfy the later.
    LogCapture logs(LOG_INFO);
    // A non-null start value shows that the function writes the pointer even when there is no
    // reason to delay.
    const char *msg = "unset";
    EXPECT_EQ(should_delay_dir_fetches(o, &msg), c.reason ? 1 : 0);
    if (c.reason) {
      EXPECT_STREQ(msg, c.reason);
      EXPECT_TRUE(logs.contains(c.info));
    } else {
      EXPECT_EQ(msg, nullptr);
    }
    EXPECT_EQ(should_delay_dir_fetches(o, nullptr), c.reason ? 1 : 0);
    update_networkstatus_downloads(NOW);
    EXPECT_EQ(fetches.empty(), c.reason != nullptr);
    fetches.clear();
    // A launch moves the schedule on, so a row that launches could otherwise block a later one at
    // the same NOW.
    networkstatus_reset_download_failures();
  }
}

TEST_F(Launch, ABootstrappingClientAsksMirrorsAndAuthoritiesInParallel)
{
  EXPECT_TRUE(networkstatus_consensus_is_bootstrapping(NOW));
  LogCapture logs(LOG_INFO);
  // No fallbacks beyond the authorities: authorities only.
  update_consensus_networkstatus_downloads(NOW);
  EXPECT_EQ(fetches, (std::vector<Fetch>{{"ns", DL_WANT_AUTHORITY}}));
  EXPECT_TRUE(logs.contains("Launching ns bootstrap authority networkstatus consensus download."));
  // The attempt moved the schedule on: nothing more this second.
  update_consensus_networkstatus_downloads(NOW);
  EXPECT_EQ(fetches.size(), 1u);

  fetches.clear();
  // Rewinds the authority schedule used above, so the attempt counts checked below are 1 each and
  // not 2 for the authorities.
  networkstatus_reset_download_failures();
  add_fallbacks(2);
  update_consensus_networkstatus_downloads(NOW);
  EXPECT_EQ(fetches, (std::vector<Fetch>{{"ns", DL_WANT_ANY_DIRSERVER}, {"ns", DL_WANT_AUTHORITY}}));
  EXPECT_TRUE(logs.contains("Launching ns bootstrap mirror networkstatus consensus download."));
  EXPECT_EQ(download_status_get_n_attempts(
                &consensus_bootstrap_dl_status[BOOTSTRAP_FROM_ANY_DIRECTORY]),
            1);
  EXPECT_EQ(download_status_get_n_attempts(&consensus_bootstrap_dl_status[BOOTSTRAP_FROM_AUTHORITY]),
            1);
}

// The cap is 3 from SetUp, so three running fetches reach it. Whether a consensus is already
// downloading is a separate question, decided by the state of the linked stream.
TEST_F(Launch, BootstrapFetchesStopAtTheInProgressCap)
{
  add_fallbacks(2);
  for (int i = 0; i < 3; ++i)
    add_fetch("ns");
  update_consensus_networkstatus_downloads(NOW);
  EXPECT_TRUE(fetches.empty());
  // Below the cap, but one fetch already rides a circuit: no new attempt.
  connection_free_all();
  add_fetch("ns", AP_CONN_STATE_CONNECT_WAIT);
  EXPECT_TRUE(networkstatus_consensus_is_already_downloading("ns"));
  update_consensus_networkstatus_downloads(NOW);
  EXPECT_TRUE(fetches.empty());
  // Two waiting for circuits: both sources are asked again.
  connection_free_all();
  add_fetch("ns");
  add_fetch("ns", AP_CONN_STATE_NATD_WAIT);
  EXPECT_FALSE(networkstatus_consensus_is_already_downloading("ns"));
  update_consensus_networkstatus_downloads(NOW);
  EXPECT_EQ(fetches.size(), 2u);
}

// A relay that serves no directory data wants only the flavour it uses.
TEST_F(Launch, APublicRelayFetchesOneAtATimeAndBacksOffOnFailure)
{
  // An open ORPort makes this process a public relay, which asks one source on the regular
  // schedule instead of bootstrapping in parallel.
  get_options_mutable()->ORPort_set = 1;
  get_options_mutable()->DirCache = 0;
  EXPECT_FALSE(networkstatus_consensus_can_use_multiple_directories(get_options()));
  LogCapture logs(LOG_INFO);
  update_consensus_networkstatus_downloads(NOW);
  EXPECT_EQ(fetches, (std::vector<Fetch>{{"ns", DL_WANT_ANY_DIRSERVER}}));
  EXPECT_TRUE(logs.contains("Launching ns standard networkstatus consensus download."));
  EXPECT_EQ(time_to_download_next_consensus[FLAV_NS], NOW);

  fetches.clear();
  add_fetch("ns");
  update_consensus_networkstatus_downloads(NOW);
  EXPECT_TRUE(fetches.empty());

  connection_free_all();
  networkstatus_consensus_download_failed(404, "ns");
  // An unknown flavour name is ignored, so the count below stays at 1.
  networkstatus_consensus_download_failed(404, "bogus");
  EXPECT_EQ(download_status_get_n_failures(&consensus_dl_status[FLAV_NS]), 1);
  EXPECT_FALSE(download_status_is_ready(&consensus_dl_status[FLAV_NS], time(nullptr)));
}

// The limit is 1200 s: an age of 1199 holds the fetch and 1200 lets it go. valid_until lies far
// ahead, so age alone decides.
TEST_F(Launch, AParkedConsensusHoldsRegularFetchesForTwentyMinutes)
{
  get_options_mutable()->ORPort_set = 1;
  get_options_mutable()->DirCache = 0;
  consensus_waiting_for_certs_t &w = consensus_waiting_for_certs[FLAV_NS];
  w.consensus = zub_new_zero<networkstatus_t>();
  w.consensus->valid_until = NOW + 10000;
  w.set_at = NOW - 1199;
  update_consensus_networkstatus_downloads(NOW);
  EXPECT_TRUE(fetches.empty());
  w.set_at = NOW - 1200;
  update_consensus_networkstatus_downloads(NOW);
  EXPECT_EQ(fetches.size(), 1u);
  // Parked long ago: no failure counted for it.
  EXPECT_EQ(download_status_get_n_failures(&consensus_dl_status[FLAV_NS]), 0);
  EXPECT_TRUE(w.dl_failed);
}

// One second past valid-until ends the wait even though the consensus was parked only 30 s ago.
// The second call must not count the same one again.
TEST_F(Launch, AParkedConsensusThatExpiresAtOnceCountsOneFailure)
{
  consensus_waiting_for_certs_t &w = consensus_waiting_for_certs[FLAV_NS];
  w.consensus = zub_new_zero<networkstatus_t>();
  w.consensus->valid_until = NOW - 1;
  w.set_at = NOW - 30;
  download_status_t dls = consensus_dl_status[FLAV_NS];
  EXPECT_EQ(check_consensus_waiting_for_certs(FLAV_NS, NOW, &dls), 0);
  EXPECT_EQ(check_consensus_waiting_for_certs(FLAV_NS, NOW, &dls), 0);
  EXPECT_EQ(download_status_get_n_failures(&dls), 1);
  EXPECT_EQ(check_consensus_waiting_for_certs(FLAV_MICRODESC, NOW, &dls), 0);
}

// Flavour value 2 is outside the two used here and yields null from both lookups. The _running
// lookup returns the regular schedule even while bootstrapping; the other follows the schedule in
// use.
TEST_F(Launch, ScheduleLookupsForTheController)
{
  EXPECT_EQ(networkstatus_get_dl_status_by_flavor_running(consensus_flavor_t(2)), nullptr);
  EXPECT_EQ(networkstatus_get_dl_status_by_flavor(consensus_flavor_t(2)), nullptr);
  EXPECT_EQ(networkstatus_get_dl_status_by_flavor_running(FLAV_NS), &consensus_dl_status[FLAV_NS]);
  // Bootstrapping: the usable flavour reports its bootstrap schedule.
  EXPECT_EQ(networkstatus_get_dl_status_by_flavor(FLAV_NS),
            &consensus_bootstrap_dl_status[BOOTSTRAP_FROM_ANY_DIRECTORY]);
  EXPECT_EQ(networkstatus_get_dl_status_by_flavor(FLAV_MICRODESC),
            &consensus_dl_status[FLAV_MICRODESC]);
  LogCapture logs;
  download_status_increment_failure(&consensus_dl_status[FLAV_NS], 503, nullptr, 0, NOW);
  networkstatus_reset_download_failures();
  EXPECT_TRUE(logs.contains("In networkstatus_reset_download_failures()"));
  EXPECT_EQ(download_status_get_n_failures(&consensus_dl_status[FLAV_NS]), 0);
  EXPECT_TRUE(download_status_is_ready(&consensus_dl_status[FLAV_NS], NOW));
}

}  // namespace
