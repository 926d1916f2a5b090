/*
 * Checks how a directory authority works out its flag thresholds from the relays it knows, and
 * which flags each relay then gets. The usual path is to admit relays through an upload, adjust
 * their node, history or option state, compute the thresholds, and read the result from the
 * thresholds line or a routerstatus. That order matters, because flags are judged against the
 * thresholds computed last, and the running flag changes only when it is computed again. Options,
 * hooks, reachability history and measured bandwidths live outside the fixture object, so
 * table-driven tests reset state before each row and put back the options they change.
 */
#include "feature/dirauth/voteflags.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dirauth_fixture.h"
#include "dirauth_test_util.h"
#include "feature/dirauth/bwauth.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerset.h"

namespace {

// Eight relays of 10, 20, ... 80 KB/s with declared uptimes of 1000 to 8000
// seconds; the first four refuse all exits. With no stability history the
// thresholds are: Stable uptime 4600 (4000 + the 600 since publication),
// Fast 30 KB/s (the 1/8 position gives 20, at most 37), Guard bandwidth 70
// over all and 40 over the non-exits.
class Flags : public AuthorityTest {
 public:
  using AuthorityTest::now_;
  void SetUp() override
  {
    AuthorityTest::SetUp();
    clock_ = std::make_unique<FakeClock>(now_);
    // Started an hour ago: long enough to judge reachability.
    dirauth_hooks()->time_of_process_start = [] { return dirauth_now() - 3600; };
  }
  void TearDown() override
  {
    clock_.reset();
    AuthorityTest::TearDown();
  }
  using Tweak = std::function<void(dirgen::DescLayout &)>;
  static std::string bw(int kb)
  {
    // The three figures of a bandwidth line are made equal, so that whichever one decides gives
    // the same number: bw(30) is "30000 30000 30000".
    const std::string b = std::to_string(kb * 1000);
    return b + " " + b + " " + b;
  }
  // Looked up by identity at each call rather than kept, as reset_state() followed by a new upload
  // may leave another node behind. The relay must be admitted first, since ri() dereferences the
  // result unchecked.
  node_t *node(int relay) { return node_get_mutable_by_id(dirgen::relay(relay).id_digest.data()); }
  routerinfo_t *ri(int relay) { return node(relay)->ri; }
  // Admits the relay and finds it reached now.
  void admit_running(int relay, const Tweak &tweak = {})
  {
    // ASSERT_* needs a function that returns void, which is why this helper hands nothing back.
    ASSERT_EQ(upload(desc(relay, tweak)).r, ROUTER_ADDED_SUCCESSFULLY) << relay;
    // Both stamps are set before the next call, which judges the relay by them. Tests that want
    // another verdict change the stamps afterwards and make that call again.
    node(relay)->last_reachable = node(relay)->last_reachable6 = now_;
    dirserv_set_router_is_running(ri(relay), now_);
  }
  // Relays 1..8 as above.
  void population()
  {
    for (int i = 1; i <= 8; ++i)
      admit_running(i, [i](dirgen::DescLayout &l) {
        l.bandwidth = bw(10 * i);
        l.uptime = 1000 * i;
        // Relays 5 to 8 keep the generated policy, which makes them exits. This split is what
        // gives the two guard bandwidths different values.
        if (i <= 4)
          l.policy = {"reject *:*"};
      });
  }
  routerstatus_t status(int relay, int listbadexits = 0)
  {
    routerstatus_t rs;
    set_routerstatus_from_routerinfo(&rs, node(relay), ri(relay), now_, listbadexits);
    return rs;
  }
  std::string line()
  {
    // The string belongs to the caller, so it is copied and then released with zub_free.
    char *l = dirserv_get_flag_thresholds_line();
    std::string s = l;
    zub_free(l);
    return s;
  }

  std::unique_ptr<FakeClock> clock_;
  // Lets a case's setup function choose the argument that the test body later passes to status().
  // It is cleared before each case.
  int listbadexits_ = 0;
};

TEST_F(Flags, NoActiveRelaysLeaveEveryThresholdAtZero)
{
  // The null argument means that no relay is left out as a sybil. With no relays and no history,
  // enough-mtbf is still 1, beside a stable-mtbf of 0.
  dirserv_compute_performance_thresholds(nullptr);
  EXPECT_EQ(line(),
            "stable-uptime=0 stable-mtbf=0 fast-speed=0 guard-wfu=0.000% guard-tk=0 "
            "guard-bw-inc-exits=0 guard-bw-exc-exits=0 enough-mtbf=1 ignoring-advertised-bws=0");
}

TEST_F(Flags, ThresholdsLineOfThePopulation)
{
  // Positions count from 0 in ascending order. Fast: 8/8 is position 1, 20 KB/s, which is too low
  // and gives way to position 2, 30. Guard over all: 3*8/4 is position 6, 70. Guard over the
  // non-exits 10, 20, 30, 40: 3*4/4 is position 3, 40.
  population();
  dirserv_compute_performance_thresholds(nullptr);
  EXPECT_EQ(line(),
            "stable-uptime=4600 stable-mtbf=0 fast-speed=30000 guard-wfu=0.000% guard-tk=0 "
            "guard-bw-inc-exits=70000 guard-bw-exc-exits=40000 enough-mtbf=1 "
            "ignoring-advertised-bws=0");
  for (int i = 1; i <= 8; ++i)
    EXPECT_EQ(node(i)->is_exit, i > 4) << i;
}

// Which relays count: those left out as sybils, a stale, hibernating, not
// running or too slow one do not; the Fast threshold follows its bounds.
TEST_F(Flags, ThresholdCases)
{
  struct Case {
    const char *name;
    // Runs after population() and before the thresholds are computed. It reaches the fixture
    // through a Flags reference, so the helpers and now_ have to be public there.
    std::function<void(Flags &)> setup;
    const char *expected_fast_and_guard;  // "fast-speed=... guard-bw-inc-exits=..."
  };
  // Cuts "key=value" out of the line, up to the next space. For the last field find() returns
  // npos, and the huge length makes substr() take the rest.
  auto field = [](const std::string &l, const std::string &key) {
    const size_t at = l.find(key + "=");
    return l.substr(at, l.find(' ', at) - at);
  };
  const Case cases[] = {
      {"population", [](Flags &) {}, "fast-speed=30000 guard-bw-inc-exits=70000"},
      // Nine relays: 1/8 gives position 1 (20), so position 2 (30).
      {"slow relay does not count",
       [](Flags &t) { t.admit_running(9, [](auto &l) { l.bandwidth = bw(3); }); },
       "fast-speed=30000 guard-bw-inc-exits=70000"},
      {"stale descriptor does not count",
       [](Flags &t) {
         t.admit_running(9, [](auto &l) { l.bandwidth = bw(1000); });
         // The age is set on the admitted descriptor itself; 86401 seconds is one second more than
         // a day.
         t.ri(9)->cache_info.published_on = t.now_ - 86401;
       },
       "fast-speed=30000 guard-bw-inc-exits=70000"},
      {"unreached relay does not count",
       [](Flags &t) {
         t.admit_running(9, [](auto &l) { l.bandwidth = bw(1000); });
         t.node(9)->last_reachable = 0;
         // admit_running() has already marked the relay as running, and clearing the stamp alone
         // would leave that flag standing, so it is computed again.
         dirserv_set_router_is_running(t.ri(9), t.now_);
       },
       "fast-speed=30000 guard-bw-inc-exits=70000"},
      {"hibernating relay does not count",
       [](Flags &t) {
         t.admit_running(9, [](auto &l) { l.bandwidth = bw(1000); });
         // The running flag is not computed again here, so the threshold pass meets a relay that
         // is marked both running and hibernating.
         t.ri(9)->is_hibernating = 1;
       },
       "fast-speed=30000 guard-bw-inc-exits=70000"},
      // 9 relays 10..80 and 1000: 3*9/4 = 6, 70.
      {"a fast ninth relay counts",
       [](Flags &t) { t.admit_running(9, [](auto &l) { l.bandwidth = bw(1000); }); },
       "fast-speed=30000 guard-bw-inc-exits=70000"},
      {"guarantee caps fast",
       [](Flags &t) {
         // The guarantee is an upper bound on the Fast threshold: the population gives 30000, and
         // the smaller 20000 wins.
         get_options_mutable()->AuthDirFastGuarantee = 20000;
         (void)t;
       },
       "fast-speed=20000 guard-bw-inc-exits=70000"},
      // Without the cap, a testing minimum beyond the largest parameter
      // raises the threshold to the top of the range without the lookup.
      {"testing minimum at the top of the range",
       [](Flags &) {
         // The top of the range is 2147483647, and the threshold is kept in whole thousands, hence
         // 2147483000. The cast to 64 bits is needed because shifting a plain int by 40 is
         // undefined.
         or_options_t *o = get_options_mutable();
         o->AuthDirFastGuarantee = 0;
         o->TestingZubNetwork = 1;
         o->TestingMinFastFlagThreshold = uint64_t(1) << 40;
       },
       "fast-speed=2147483000 guard-bw-inc-exits=70000"},
      {"testing minimum raises fast",
       [](Flags &) {
         // The cap is switched off first, then the minimum of 55000 lifts the 30000 that the
         // population gives.
         or_options_t *o = get_options_mutable();
         o->AuthDirFastGuarantee = 0;
         o->TestingZubNetwork = 1;
         o->TestingMinFastFlagThreshold = 55000;
       },
       "fast-speed=55000 guard-bw-inc-exits=70000"},
  };
  // A plain struct copy whose pointer members still refer to the live options' data. It serves
  // only to read three scalar values back, and must not be freed as an options object.
  const or_options_t saved = *get_options();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from nothing keeps an earlier row's ninth relay out of the next count.
    reset_state();
    population();
    c.setup(*this);
    dirserv_compute_performance_thresholds(nullptr);
    const std::string l = line();
    EXPECT_EQ(field(l, "fast-speed") + " " + field(l, "guard-bw-inc-exits"),
              c.expected_fast_and_guard);
    // EXPECT_* does not leave the loop, so the options are put back even after a row that failed.
    or_options_t *o = get_options_mutable();
    o->AuthDirFastGuarantee = saved.AuthDirFastGuarantee;
    o->TestingZubNetwork = saved.TestingZubNetwork;
    o->TestingMinFastFlagThreshold = saved.TestingMinFastFlagThreshold;
  }
}

TEST_F(Flags, SybilsAreLeftOutOfThresholds)
{
  population();
  // The keys mark which relays to leave out. The map only borrows the nodes, so it is freed
  // without a function for its values. Five relays remain, and 5/8 is position 0, 40 KB/s.
  digestmap_t *sybils = digestmap_new();
  // Without the three slowest: 40..80, 1/8 -> 40.
  for (int i = 1; i <= 3; ++i)
    digestmap_set(sybils, dirgen::relay(i).id_digest.data(), node(i));
  dirserv_compute_performance_thresholds(sybils);
  digestmap_free(sybils, nullptr);
  EXPECT_NE(line().find("fast-speed=40000 "), std::string::npos) << line();
}

// Long-known relays that were always up: both Guard caps hold.
TEST_F(Flags, GuardTimeKnownAndUptimeAreCapped)
{
  // Twenty unbroken days would give an uptime fraction of 100% and a known time of 1728000
  // seconds. The caps bring these down to 98% and eight days, 8 * 86400 = 691200.
  population();
  for (int i = 1; i <= 8; ++i)
    rep_hist_note_router_reachable(dirgen::relay(i).id_digest.data(), nullptr, 0,
                                   now_ - 20 * 86400);
  dirserv_compute_performance_thresholds(nullptr);
  const std::string l = line();
  EXPECT_NE(l.find("guard-wfu=98.000% guard-tk=691200 "), std::string::npos) << l;
}

TEST_F(Flags, MeasuredBandwidthsReplaceAdvertisedOnesOnceEnough)
{
  population();
  get_options_mutable()->MinMeasuredBWsForAuthToIgnoreAdvertised = 1;
  // The file starts with a line holding its timestamp, followed by one line for each measured
  // relay.
  std::string file = std::to_string(now_) + "\n";
  // Relays 7 and 8 measured at 500 and 600 KB/s.
  for (int i = 7; i <= 8; ++i) {
    char hex[HEX_DIGEST_LEN + 1];
    base16_encode(hex, sizeof hex, dirgen::relay(i).id_digest.data(), DIGEST_LEN);
    file += std::string("node_id=$") + hex + " bw=" + std::to_string(i * 100 - 200) + "\n";
  }
  ASSERT_EQ(dirserv_read_measured_bandwidths(write_file(dir_, "bw", file).c_str(), nullptr,
                                             nullptr),
            0);
  // The list borrows the router entries, and freeing it leaves them alone. The count has to be
  // taken before the thresholds are computed, as it decides whether advertised bandwidths are
  // ignored.
  smartlist_t *routers = smartlist_new();
  for (int i = 1; i <= 8; ++i)
    smartlist_add(routers, ri(i));
  dirserv_count_measured_bws(routers);
  smartlist_free(routers);
  dirserv_compute_performance_thresholds(nullptr);
  // The measured 500 KB/s exceeds the guarantee, which therefore decides: 100 * 1024 = 102400, cut
  // to whole thousands, is 102000.
  const std::string l = line();
  // Only the two measured relays count: 1/8 of two is position 0 (500).
  EXPECT_NE(l.find("fast-speed=102000 "), std::string::npos) << l;  // the 100 KB guarantee
  EXPECT_NE(l.find("ignoring-advertised-bws=1"), std::string::npos) << l;
  // The cache and the count outlast this test. Counting over an empty list brings the count back
  // to zero.
  dirserv_clear_measured_bw_cache();
  get_options_mutable()->MinMeasuredBWsForAuthToIgnoreAdvertised = 500;
  smartlist_t *none = smartlist_new();
  dirserv_count_measured_bws(none);
  smartlist_free(none);
}

// Running, from the reachability tests: the hibernation rule, AssumeReachable,
// the 45-minute window on both address families.
TEST_F(Flags, RunningCases)
{
  struct Case {
    const char *name;
    bool hibernating;
    time_t published_ago;
    time_t reached_ago;   // last_reachable = now - this (-1: never)
    time_t reached6_ago;  // last_reachable6
    bool ipv6_connectivity;
    bool assume_reachable;
    bool running;
  };
  // The window is 2700 seconds, so 2640 passes and 2760 fails. A hibernating relay must have been
  // reached long enough after it published: 4000 - 60 = 3940 seconds passes the hour, 4000 - 1000
  // = 3000 does not, and 600 - 60 = 540 fails even with AssumeReachable. The IPv6 stamp matters
  // only when the authority has IPv6 connectivity.
  const Case cases[] = {
      {"reached a minute ago", false, 600, 60, 60, false, false, true},
      {"reached 44 minutes ago", false, 600, 2640, 2640, false, false, true},
      {"reached 46 minutes ago", false, 600, 2760, 2760, false, false, false},
      {"never reached", false, 600, -1, -1, false, false, false},
      {"never reached, assumed reachable", false, 600, -1, -1, false, true, true},
      {"hibernating, reached an hour after publishing", true, 4000, 60, 60, false, false, true},
      {"hibernating, reached 50 minutes after publishing", true, 4000, 1000, 1000, false, false,
       false},
      {"hibernating beats assumed reachable", true, 600, 60, 60, false, true, false},
      {"IPv6 tested 46 minutes ago", false, 600, 60, 2760, true, false, false},
      {"IPv6 tested a minute ago", false, 600, 60, 60, true, false, true},
      {"IPv6 ignored without connectivity", false, 600, 60, 2760, false, false, true},
  };
  or_options_t *o = get_options_mutable();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    // Each row gets an IPv6 address, so the rows differ only in the listed inputs and not in
    // whether IPv6 could be tested at all.
    admit_running(1, [&](auto &l) {
      l.or_addresses = {"[::1]:9001"};
      l.published = now_ - c.published_ago;
    });
    // A negative age means never and becomes the stamp 0; subtracting it would give a time in the
    // future.
    node(1)->last_reachable = c.reached_ago < 0 ? 0 : now_ - c.reached_ago;
    node(1)->last_reachable6 = c.reached6_ago < 0 ? 0 : now_ - c.reached6_ago;
    ri(1)->is_hibernating = c.hibernating;
    o->AuthDirHasIPv6Connectivity = c.ipv6_connectivity;
    o->AssumeReachable = c.assume_reachable;
    // Needed a second time because admit_running() judged the relay with fresh stamps. Each input
    // of the row must be in place before this call.
    dirserv_set_router_is_running(ri(1), now_);
    EXPECT_EQ(bool(node(1)->is_running), c.running);
    EXPECT_EQ(bool(status(1).is_flagged_running), c.running);
  }
  o->AuthDirHasIPv6Connectivity = 0;
  o->AssumeReachable = 0;
}

// A relay found down is booked unreachable one test period after it was
// last reached, or now when that is not yet past; a young authority books
// nothing.
TEST_F(Flags, UnreachabilityIsBookedAtLastReachablePlus1280)
{
  const char *id = dirgen::relay(1).id_digest.data();
  struct Case {
    time_t reached_ago;
    bool long_enough;
    double expected_up;  // seconds of uptime the history holds after now
  };
  // With 5000 the run begins at now - 5000 and ends at now - 3720, so 1280 seconds were up. Both
  // 3000 and 5000 lie beyond the 2700-second window, so the relay is found down in each row.
  const Case cases[] = {
      {5000, true, 1280},   // down at reached + 1280
      {5000, false, 5000},  // still running in the history
      {3000, true, 1280},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reached_ago);
    reset_state();
    admit_running(1);
    // The hook survives reset_state(), so both branches set it. The last row leaves it at an hour,
    // which the part after the loop relies on.
    if (!c.long_enough)
      dirauth_hooks()->time_of_process_start = [] { return dirauth_now() - 60; };
    else
      dirauth_hooks()->time_of_process_start = [] { return dirauth_now() - 3600; };
    EXPECT_EQ(running_long_enough_to_decide_unreachable(), int(c.long_enough));
    // Drops whatever the admission put into the history, so that the run begins exactly at the
    // time noted next.
    rep_hist_stability_reset();
    rep_hist_note_router_reachable(id, nullptr, 0, now_ - c.reached_ago);
    node(1)->last_reachable = now_ - c.reached_ago;
    dirserv_set_router_is_running(ri(1), now_);
    EXPECT_FALSE(node(1)->is_running);
    // The fraction times the time known gives seconds of uptime: in the first row 0.256 * 5000 =
    // 1280.
    EXPECT_DOUBLE_EQ(rep_hist_get_weighted_fractional_uptime(id, now_) *
                         double(rep_hist_get_weighted_time_known(id, now_)),
                     c.expected_up);
  }
  // Never reached: booked now.
  reset_state();
  admit_running(1);
  rep_hist_stability_reset();
  rep_hist_note_router_reachable(id, nullptr, 0, now_ - 100);
  // Adding 1280 to a zero stamp would place the failure long before the run began. Booking it now
  // ends the run, so uptime is 0 while the 100 seconds stay known.
  node(1)->last_reachable = 0;
  dirserv_set_router_is_running(ri(1), now_);
  EXPECT_EQ(rep_hist_get_uptime(id, now_), 0);
  EXPECT_EQ(rep_hist_get_weighted_time_known(id, now_), 100);
}

// One subject, relay 0, among the population, with the flags it earns.
// With it there are nine: Fast at position 2 of the bandwidths, Stable at
// the median (position 4) of the uptimes, Guard bandwidth 70 over all and
// 40 over the non-exits.
TEST_F(Flags, RouterstatusCases)
{
  struct Case {
    const char *name;
    Tweak tweak;
    std::function<void(Flags &)> before;  // before the thresholds
    // Flag names joined by single spaces, in the order of the flags array in the loop below, which
    // is not alphabetical at its end.
    const char *flags;
  };
  constexpr long kDays = 86400;
  // One hour more than the 96 hours used for HSDir. Like kDays it is a constant expression, so
  // lambdas without a capture can use it.
  const long hsdir_uptime = 97 * 3600;
  const auto dir = [](dirgen::DescLayout &l) { l.extra = {"tunnelled-dir-server"}; };
  // Everyone else up for 50 days, so the uptime median is beyond 30 days.
  const auto long_lived = [](Flags &t) {
    for (int i = 1; i <= 8; ++i)
      t.ri(i)->uptime = 50 * kDays;
    // Tracking stability just began: Stable goes by uptime.
    rep_hist_note_router_reachable(dirgen::relay(1).id_digest.data(), nullptr, 0, t.now_);
  };
  // Tracked for five hours, the others up all along: an MTBF median of
  // five hours.
  const auto tracked = [](Flags &t) {
    // The clock is set back while the notes are made, so that the tracking itself starts five
    // hours ago, and is set forward again before anything is judged.
    update_approx_time(t.now_ - 5 * 3600);
    for (int i = 1; i <= 8; ++i)
      rep_hist_note_router_reachable(dirgen::relay(i).id_digest.data(), nullptr, 0,
                                     t.now_ - 5 * 3600);
    update_approx_time(t.now_);
  };
  // The subject's own values take part in the thresholds. With bw(30) the bandwidths begin 10, 20,
  // 30, 30, so position 2 is 30 and the relay is just Fast. An uptime of 4000 equals the median.
  // For Guard, 39 is below even the 40 of the non-exits, until the guarantee is lowered to 39000.
  const Case cases[] = {
      {"fast, stable exit", [](auto &l) { l.bandwidth = bw(30); l.uptime = 4000; }, {},
       "Exit Fast Running Stable Valid"},
      {"below Fast and Stable", [](auto &l) { l.bandwidth = bw(15); l.uptime = 3999; },
       [](Flags &t) {
         // This single note makes uptime decide Stable, as with no history at all enough-mtbf is 1
         // and stable-mtbf is 0. The sorted uptimes then have 4000 at position 4, and 3999 misses
         // it by one.
         rep_hist_note_router_reachable(dirgen::relay(1).id_digest.data(), nullptr, 0, t.now_);
       },
       "Exit Running Valid"},
      {"31 days of uptime is Stable whatever the median",
       [](auto &l) { l.bandwidth = bw(5); l.uptime = 31 * kDays; }, long_lived,
       "Exit Running Stable Valid"},
      {"29 days of uptime is not", [](auto &l) { l.bandwidth = bw(5); l.uptime = 29 * kDays; },
       long_lived, "Exit Running Valid"},
      {"enough MTBF data: no history is not Stable",
       [](auto &l) { l.bandwidth = bw(30); l.uptime = 40 * kDays; }, tracked,
       "Exit Fast Running Valid"},
      {"enough MTBF data: a six-hour run is Stable",
       [](auto &l) { l.bandwidth = bw(30); l.uptime = 10; },
       [tracked](Flags &t) {
         // Called first, so that the first note in the history is made with the clock set back.
         // The subject's six hours then beat the median of five, although it declares only ten
         // seconds.
         tracked(t);
         rep_hist_note_router_reachable(dirgen::relay(0).id_digest.data(), nullptr, 0,
                                        t.now_ - 6 * 3600);
       },
       "Exit Fast Running Stable Valid"},
      {"a directory with the guard bandwidth",
       [&](auto &l) { dir(l); l.bandwidth = bw(70); l.uptime = hsdir_uptime; }, {},
       "Exit Fast Guard HSDir Running Stable V2Dir Valid"},
      {"below both guard bandwidths",
       [&](auto &l) { dir(l); l.bandwidth = bw(39); l.uptime = hsdir_uptime; }, {},
       "Exit Fast HSDir Running Stable V2Dir Valid"},
      {"guard by the bandwidth guarantee",
       [&](auto &l) { dir(l); l.bandwidth = bw(39); l.uptime = hsdir_uptime; },
       [](Flags &) { get_options_mutable()->AuthDirGuardBWGuarantee = 39000; },
       "Exit Fast Guard HSDir Running Stable V2Dir Valid"},
      {"guard needs the uptime threshold",
       [&](auto &l) { dir(l); l.bandwidth = bw(70); l.uptime = hsdir_uptime; },
       [](Flags &t) {
         // Everyone else known and up for ten days; this one just came up.
         for (int i = 1; i <= 8; ++i)
           rep_hist_note_router_reachable(dirgen::relay(i).id_digest.data(), nullptr, 0,
                                          t.now_ - 10 * kDays);
       },
       "Exit Fast HSDir Running Stable V2Dir Valid"},
      {"not a directory: neither Guard nor HSDir",
       [](auto &l) { l.bandwidth = bw(2100); l.uptime = hsdir_uptime; }, {},
       "Exit Fast Running Stable Valid"},
      {"HSDir needs the minimum uptime",
       [&](auto &l) { dir(l); l.bandwidth = bw(70); l.uptime = hsdir_uptime; },
       [](Flags &) { get_options_mutable()->MinUptimeHidServDirectoryV2 = 10 * kDays; },
       "Exit Fast Guard Running Stable V2Dir Valid"},
      // After 1.1 x 96 hours of our own uptime the measured uptime counts
      // too: this one was reached only a minute ago.
      {"HSDir by measured uptime once up long enough",
       [&](auto &l) { dir(l); l.bandwidth = bw(70); l.uptime = hsdir_uptime; },
       [](Flags &t) {
         // 96 * 3600 * 1.1 is 380160 seconds, and one more passes the limit. The measured minute
         // then counts and costs the relay HSDir despite its declared 97 hours.
         note_uptime_seconds(long(96 * 3600 * 1.1) + 1);
         rep_hist_note_router_reachable(dirgen::relay(0).id_digest.data(), nullptr, 0,
                                        t.now_ - 60);
       },
       "Exit Fast Guard Running Stable V2Dir Valid"},
      {"HSDir by declared uptime before that",
       [&](auto &l) { dir(l); l.bandwidth = bw(70); l.uptime = hsdir_uptime; },
       [](Flags &t) {
         // Exactly at the limit, not past it, so the declared uptime alone still decides.
         note_uptime_seconds(long(96 * 3600 * 1.1));
         rep_hist_note_router_reachable(dirgen::relay(0).id_digest.data(), nullptr, 0,
                                        t.now_ - 60);
       },
       "Exit Fast Guard HSDir Running Stable V2Dir Valid"},
      {"bad exit listed when asked", [](auto &l) { l.bandwidth = bw(30); l.uptime = 4000; },
       [](Flags &t) {
         t.node(0)->is_bad_exit = 1;
         t.listbadexits_ = 1;
       },
       "Exit Fast Running Stable Valid BadExit"},
      {"bad exit not listed otherwise", [](auto &l) { l.bandwidth = bw(30); l.uptime = 4000; },
       [](Flags &t) { t.node(0)->is_bad_exit = 1; }, "Exit Fast Running Stable Valid"},
  };
  const or_options_t saved = *get_options();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    // The authority's own uptime is reset by a call of its own, since two of the rows set it.
    reset_uptime();
    listbadexits_ = 0;
    population();
    admit_running(0, c.tweak);
    if (c.before)
      c.before(*this);
    // Comes after the row's setup and before status(), which compares the subject with these
    // thresholds.
    dirserv_compute_performance_thresholds(nullptr);
    const routerstatus_t rs = status(0, listbadexits_);
    std::string got;
    const std::pair<bool, const char *> flags[] = {
        {rs.is_authority, "Authority"}, {rs.is_exit, "Exit"},
        {rs.is_fast, "Fast"},           {rs.is_possible_guard, "Guard"},
        {rs.is_hs_dir, "HSDir"},        {rs.is_flagged_running, "Running"},
        {rs.is_stable, "Stable"},       {rs.is_v2_dir, "V2Dir"},
        {rs.is_valid, "Valid"},         {rs.is_bad_exit, "BadExit"},
    };
    for (const auto &[on, name] : flags)
      if (on)
        got += std::string(got.empty() ? "" : " ") + name;
    EXPECT_EQ(got, c.flags);
    // The verdicts must be the same on the node as in the routerstatus.
    EXPECT_EQ(bool(node(0)->is_fast), bool(rs.is_fast));
    EXPECT_EQ(bool(node(0)->is_stable), bool(rs.is_stable));
    EXPECT_EQ(bool(node(0)->is_hs_dir), bool(rs.is_hs_dir));
    EXPECT_EQ(rs.published_on, now_ - 600);
    EXPECT_STREQ(rs.nickname, "testrelay0");
    // The digest is raw bytes and may contain zeros, so the string is built with an explicit
    // length.
    EXPECT_EQ(std::string(rs.identity_digest, DIGEST_LEN), dirgen::relay(0).id_digest);
    or_options_t *o = get_options_mutable();
    o->AuthDirGuardBWGuarantee = saved.AuthDirGuardBWGuarantee;
    o->MinUptimeHidServDirectoryV2 = saved.MinUptimeHidServDirectoryV2;
  }
  reset_uptime();
}

TEST_F(Flags, Ipv6AddressListedOnlyWhileReachedOverIpv6)
{
  or_options_t *o = get_options_mutable();
  struct Case {
    bool connectivity;
    time_t reached6_ago;
    // 2701 is one second past the 45-minute window. The last row was reached recently, yet is not
    // listed because the authority lacks IPv6 connectivity.
    bool listed;
  } cases[] = {{true, 60, true}, {true, 2701, false}, {false, 60, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reached6_ago);
    reset_state();
    admit_running(1, [](auto &l) { l.or_addresses = {"[::1]:9002"}; });
    o->AuthDirHasIPv6Connectivity = c.connectivity;
    // Only the IPv6 stamp changes and the running flag is not computed again, so the relay is
    // still marked running from its admission.
    node(1)->last_reachable6 = now_ - c.reached6_ago;
    const routerstatus_t rs = status(1);
    EXPECT_EQ(!zub_addr_is_null(&rs.ipv6_addr), c.listed);
    EXPECT_EQ(rs.ipv6_orport, c.listed ? 9002 : 0);
  }
  o->AuthDirHasIPv6Connectivity = 0;
}

// In a testing network the router sets decide Exit, Guard and HSDir for
// their members, and with IsStrict for everyone else too.
TEST_F(Flags, TestingRouterSets)
{
  or_options_t *o = get_options_mutable();
  population();
  // Computed once, before relay 8 is changed and the testing network is switched on, so the
  // thresholds stay those of the plain population in each round.
  dirserv_compute_performance_thresholds(nullptr);
  // Relay 1: a slow non-exit, not a directory; relay 8: a fast exit,
  // directory and guard on its own.
  ri(8)->supports_tunnelled_dir_requests = 1;
  ri(8)->uptime = 97 * 3600;
  routerset_t *set = routerset_new();
  // The set selects its member by nickname. One set serves all three options in turn.
  ASSERT_EQ(routerset_parse(set, "testrelay1", "test"), 0);
  o->TestingZubNetwork = 1;
  // Picks the flag under test: 0 is Exit, 1 is Guard, 2 is HSDir. Just one option holds the set at
  // a time, which shows that the other two flags are left alone.
  for (int which = 0; which < 3; ++which) {
    for (int strict = 0; strict <= 1; ++strict) {
      SCOPED_TRACE(std::to_string(which) + (strict ? " strict" : ""));
      o->TestingDirAuthVoteExit = which == 0 ? set : nullptr;
      o->TestingDirAuthVoteGuard = which == 1 ? set : nullptr;
      o->TestingDirAuthVoteHSDir = which == 2 ? set : nullptr;
      o->TestingDirAuthVoteExitIsStrict = which == 0 && strict;
      o->TestingDirAuthVoteGuardIsStrict = which == 1 && strict;
      o->TestingDirAuthVoteHSDirIsStrict = which == 2 && strict;
      const routerstatus_t member = status(1);
      const routerstatus_t other = status(8);
      const bool got_member[] = {bool(member.is_exit), bool(member.is_possible_guard),
                                 bool(member.is_hs_dir)};
      const bool without[] = {false, false, false};  // what relay 1 has on its own
      const bool other_own[] = {true, true, true};  // relay 8 on its own
      const bool got_other[] = {bool(other.is_exit), bool(other.is_possible_guard),
                                bool(other.is_hs_dir)};
      for (int f = 0; f < 3; ++f) {
        // Membership grants the chosen flag with or without strict. Strict only takes that same
        // flag from relay 8, which is outside the set.
        EXPECT_EQ(got_member[f], f == which ? true : without[f]) << f;
        EXPECT_EQ(got_other[f], f == which && strict ? false : other_own[f]) << f;
      }
    }
  }
  // The options merely borrow the set, so they are cleared before it is freed; otherwise they
  // would point at released memory.
  o->TestingDirAuthVoteExit = o->TestingDirAuthVoteGuard = o->TestingDirAuthVoteHSDir = nullptr;
  o->TestingDirAuthVoteExitIsStrict = o->TestingDirAuthVoteGuardIsStrict =
      o->TestingDirAuthVoteHSDirIsStrict = 0;
  o->TestingZubNetwork = 0;
  routerset_free(set);
}

}  // namespace
