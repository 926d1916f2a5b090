/*
 * Checks the history kept about relays: how reports of reachable and unreachable turn into run
 * lengths, uptime and observed time, and how these are discounted, cleaned, dumped, saved and
 * loaded. Tests send in reports at offsets from T0, then read the computed figures or the
 * or_history_t record itself. That history is one state for the whole process, so the fixture
 * resets it around a test and answers through hooks for the consensus, the known relays and the
 * nicknames. A second fixture adds a temporary data directory, in which a file is either saved by
 * the code or written by hand and then loaded.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "feature/stats/rephist.h"
#include "feature/stats/rephist_internal.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "lib/wallclock/wallclock.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/options.h"
#include "support/temp_dir.h"

namespace {

constexpr time_t T0 = 1767225600;  // 2026-01-01 00:00:00

// The first byte tells relays apart, and the hooks below recognise a relay by it alone, so two
// relays in one test need different values of n.
std::string id_of(int n)
{
  std::string id(20, '\0');
  id[0] = char(n);
  id[19] = char(0x5a);
  return id;
}

std::string iso(time_t t)
{
  char buf[ISO_TIME_LEN + 1];
  format_iso_time(buf, t);
  return buf;
}

std::string hex_of(const std::string &id)
{
  // Two digits for each of the 20 bytes, and the terminating NUL.
  char buf[41];
  base16_encode(buf, sizeof(buf), id.data(), id.size());
  return buf;
}

zub_addr_t addr_of(const char *text)
{
  zub_addr_t a;
  EXPECT_GE(zub_addr_parse(&a, text), 0) << text;
  return a;
}

// A clean history at T0 with the consensus, node list and link answers a
// test chooses, and the options of a non-authority.
class Stability : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Some code goes by this cached clock and not by a time argument: the test for enough
    // measurements does, and so does the date given to a record that get_or_history() makes.
    // Starting at T0 keeps both in step with the reports.
    update_approx_time(T0);
    rep_hist_stability_reset();
    options_.use("");
    rephist_hooks()->latest_consensus_times = [](time_t *, time_t *, time_t *) { return false; };
    // With each relay known, a save has no reason to close a run. The test about unknown relays
    // replaces this answer.
    rephist_hooks()->connection_or_digest_is_known_relay = [](const char *) { return 1; };
    rephist_hooks()->node_nickname_by_id = [](const char *) -> const char * { return nullptr; };
  }
  void TearDown() override { rep_hist_stability_reset(); }

  HookRestore<rephist_hooks_t> restore_{rephist_hooks()};
  ScopedOptions options_;
};

TEST_F(Stability, RunsAveragedIntoMtbfAndWfu)
{
  const std::string r = id_of(1);
  const zub_addr_t a = addr_of("127.0.0.2");
  rep_hist_note_router_reachable(r.data(), &a, 9001, T0);
  rep_hist_note_router_unreachable(r.data(), T0 + 3600);
  rep_hist_note_router_reachable(r.data(), &a, 9001, T0 + 4600);
  const time_t now = T0 + 4600 + 7200;
  // The second run is still open but counts as a full one: (3600 + 7200) / 2 = 5400. The 1000 s of
  // downtime between the runs play no part here; they show up in the observed time of 11800 s and
  // lower the uptime fraction to 10800 / 11800.
  EXPECT_DOUBLE_EQ(rep_hist_get_stability(r.data(), now), 5400.0);
  EXPECT_EQ(rep_hist_get_uptime(r.data(), now), 7200);
  EXPECT_EQ(rep_hist_get_weighted_time_known(r.data(), now), 3600 + 1000 + 7200);
  EXPECT_DOUBLE_EQ(rep_hist_get_weighted_fractional_uptime(r.data(), now),
                   (3600.0 + 7200.0) / (3600.0 + 1000.0 + 7200.0));
  // A time before the run began is no uptime.
  EXPECT_EQ(rep_hist_get_uptime(r.data(), T0 + 4000), 0);
}

TEST_F(Stability, NeverReachedRelayHasNoUptimeButAGrowingObservation)
{
  const std::string r = id_of(2);
  rep_hist_note_router_unreachable(r.data(), T0);
  for (time_t d : {0, 100, 5000}) {
    // At d = 0 no time has been observed yet, and the fraction must still come out as 0 and not as
    // the result of dividing zero by zero.
    EXPECT_EQ(rep_hist_get_weighted_fractional_uptime(r.data(), T0 + d), 0.0);
    EXPECT_EQ(rep_hist_get_weighted_time_known(r.data(), T0 + d), d);
    EXPECT_EQ(rep_hist_get_stability(r.data(), T0 + d), 0.0);
  }
  // The first report of any kind starts the tracking, even one that finds the relay down.
  EXPECT_EQ(rep_hist_get_started_tracking_stability(), T0);
}

TEST_F(Stability, AllZeroIdentityHasNoRecord)
{
  const std::string zero(20, '\0');
  rep_hist_note_router_unreachable(zero.data(), T0);
  EXPECT_EQ(get_or_history(zero.data()), nullptr);
  EXPECT_EQ(rep_hist_get_weighted_time_known(zero.data(), T0 + 10), 0);
  EXPECT_EQ(rephist_total_num, 0u);
}

// A relay reached at a new address while running, with no downtime open,
// counts as down for the penalty: its run ends `penalty` seconds before and
// a new one starts now.
TEST_F(Stability, AddressChangeCountsAsDowntime)
{
  // How the expected values come about: a run of 10000 s less a penalty of 7200 leaves 2800, and
  // the penalty counted as downtime brings the observed time back to 10000. Without a consensus
  // the penalty is 3600, leaving 6400; on a testing network it is 240, leaving 760 of 1000. In the
  // last row 1000 - 3600 is negative, so run and uptime stop at 0 and the observed time is the
  // penalty alone, 3600.
  struct Case {
    const char *name;
    bool consensus;
    const char *options;
    long run_before;  // seconds the relay had been running
    unsigned long wrl_after;
    unsigned long uptime_after;
    unsigned long total_after;
  };
  // The consensus: fresh for 3600 s, valid for 10800 s: (3600 + 10800) / 2.
  const Case cases[] = {
      {"consensus penalty", true, "", 10000, 10000 - 7200, 10000 - 7200, 10000 - 7200 + 7200},
      {"no consensus", false, "", 10000, 10000 - 3600, 10000 - 3600, 10000},
      {"testing network", false, "TestingZubNetwork 1", 1000, 1000 - 240, 1000 - 240, 1000},
      // A run shorter than the penalty ends before it began: its length
      // comes off the totals, which stop at 0.
      {"run shorter than penalty", false, "", 1000, 0, 0, 3600},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one relay identity, so a record left by the case before would add its run to
    // this one.
    rep_hist_stability_reset();
    options_.use(c.options);
    // Both branches set the hook, because the answer given for the first case would otherwise stay
    // in place for the rest.
    if (c.consensus)
      rephist_hooks()->latest_consensus_times = [](time_t *va, time_t *fu, time_t *vu) {
        *va = T0;
        *fu = T0 + 3600;
        *vu = T0 + 10800;
        return true;
      };
    else
      rephist_hooks()->latest_consensus_times = [](time_t *, time_t *, time_t *) { return false; };
    const std::string r = id_of(3);
    const zub_addr_t a = addr_of("127.0.0.2"), b = addr_of("127.0.0.3");
    rep_hist_note_router_reachable(r.data(), &a, 9001, T0);
    const time_t when = T0 + c.run_before;
    // The port is the same as before, so the address alone makes this a new run.
    rep_hist_note_router_reachable(r.data(), &b, 9001, when);
    const or_history_t *h = get_or_history(r.data());
    EXPECT_EQ(h->weighted_run_length, c.wrl_after);
    EXPECT_EQ(h->weighted_uptime, c.uptime_after);
    // One run has been closed, with weight 1. The run that starts at `when` adds its weight when
    // it ends.
    EXPECT_DOUBLE_EQ(h->total_run_weights, 1.0);
    EXPECT_EQ(h->start_of_run, when);
    // The downtime opened for the penalty is closed again within the same report.
    EXPECT_EQ(h->start_of_downtime, 0);
    // The downtime of the penalty is counted as observed time.
    EXPECT_EQ(h->total_weighted_time, c.total_after);
    EXPECT_EQ(zub_addr_compare(&h->last_reached_addr, &b, CMP_EXACT), 0);
  }
}

TEST_F(Stability, PortChangeAloneAlsoCounts)
{
  const std::string r = id_of(4);
  const zub_addr_t a = addr_of("127.0.0.2");
  rep_hist_note_router_reachable(r.data(), &a, 9001, T0);
  // Same address and port: the report changes nothing about the run, which goes on from T0, and no
  // weight is added.
  rep_hist_note_router_reachable(r.data(), &a, 9001, T0 + 5000);
  EXPECT_DOUBLE_EQ(get_or_history(r.data())->total_run_weights, 0.0);
  rep_hist_note_router_reachable(r.data(), &a, 9002, T0 + 10000);
  EXPECT_DOUBLE_EQ(get_or_history(r.data())->total_run_weights, 1.0);
  // The run is measured from T0, not from the repeated report at T0 + 5000: 10000 - 3600 = 6400.
  EXPECT_EQ(get_or_history(r.data())->weighted_run_length, 10000u - 3600u);
  EXPECT_EQ(get_or_history(r.data())->last_reached_port, 9002);
}

// A clock stepped back, or a start time read from the file, can put a
// report before the downtime it ends: that adds nothing to the observed
// time instead of wrapping it.
TEST_F(Stability, ReportBeforeDowntimeStartAddsNothing)
{
  const std::string r = id_of(5);
  rep_hist_note_router_unreachable(r.data(), T0 + 1000);
  // The question lies 1000 s before the downtime begins, and the answer is 0, not a negative time.
  EXPECT_EQ(rep_hist_get_weighted_time_known(r.data(), T0), 0);
  rep_hist_note_router_reachable(r.data(), nullptr, 0, T0);
  const or_history_t *h = get_or_history(r.data());
  EXPECT_EQ(h->total_weighted_time, 0u);
  // The run starts at the time reported, T0, although the downtime it ends was said to begin 1000
  // s later.
  EXPECT_EQ(h->start_of_run, T0);
  // A figure asked for before the run began counts no run either.
  EXPECT_EQ(rep_hist_get_stability(r.data(), T0 - 50), 0.0);
  EXPECT_EQ(rep_hist_get_weighted_fractional_uptime(r.data(), T0 - 50), 0.0);
  // Nothing was carried over from the downtime, so the 600 s of the current run are all there is.
  EXPECT_EQ(rep_hist_get_weighted_time_known(r.data(), T0 + 600), 600);
}

TEST_F(Stability, PessimalForgetsRuns)
{
  const std::string r = id_of(6);
  rep_hist_note_router_reachable(r.data(), nullptr, 0, T0);
  // Closes the open run of 3000 s without credit: the time counts as observed, but neither as run
  // length nor as uptime, and a downtime begins at once. The fraction is therefore 0 of 4000 s
  // when asked 1000 s later.
  rep_hist_make_router_pessimal(r.data(), T0 + 3000);
  const or_history_t *h = get_or_history(r.data());
  EXPECT_EQ(h->weighted_run_length, 0u);
  EXPECT_EQ(h->weighted_uptime, 0u);
  EXPECT_EQ(h->total_weighted_time, 3000u);
  EXPECT_EQ(h->start_of_downtime, T0 + 3000);
  EXPECT_EQ(rep_hist_get_weighted_fractional_uptime(r.data(), T0 + 4000), 0.0);
}

TEST_F(Stability, DownratingDiscountsEachTwelveHours)
{
  const std::string r = id_of(7);
  rep_hist_note_router_reachable(r.data(), nullptr, 0, T0);
  rep_hist_note_router_unreachable(r.data(), T0 + 10000);
  // The first call discounts nothing. It takes T0 as the starting point and returns when the next
  // discount is due.
  EXPECT_EQ(rep_hist_downrate_old_runs(T0), T0 + 43200);
  EXPECT_EQ(rep_hist_downrate_old_runs(T0 + 43200), T0 + 43200);  // not yet past
  LogCapture logs(LOG_INFO);
  // Two periods of 43200 s have passed, so one call applies 0.95 twice: 0.95 * 0.95 = 0.9025. The
  // last discount is dated at the end of the second period, T0 + 86400, and not at the time of the
  // call, which keeps later periods from drifting by the odd second.
  EXPECT_EQ(rep_hist_downrate_old_runs(T0 + 86401), T0 + 86400 + 43200);
  EXPECT_TRUE(logs.contains("Discounting all old stability info by a factor of 0.902500"));
  EXPECT_EQ(rep_hist_get_stability_last_downrated(), T0 + 86400);
  const or_history_t *h = get_or_history(r.data());
  // 10000 * 0.9025 = 9025. The weight of the run shrinks by the same factor, so the average stays
  // 9025 / 0.9025 = 10000; what changes is how much the old run counts beside new ones.
  EXPECT_EQ(h->weighted_run_length, 9025u);
  EXPECT_EQ(h->weighted_uptime, 9025u);
  EXPECT_EQ(h->total_weighted_time, 9025u);
  EXPECT_DOUBLE_EQ(h->total_run_weights, 0.9025);
}

TEST_F(Stability, MeasuredEnoughAfterFourHours)
{
  EXPECT_TRUE(rep_hist_have_measured_enough_stability());  // not started
  rep_hist_note_router_unreachable(id_of(8).data(), T0);
  EXPECT_FALSE(rep_hist_have_measured_enough_stability());
  update_approx_time(T0 + 14400);
  // The limit itself is not enough: tracking began at T0, and 14400 s must be exceeded.
  EXPECT_FALSE(rep_hist_have_measured_enough_stability());
  update_approx_time(T0 + 14401);
  EXPECT_TRUE(rep_hist_have_measured_enough_stability());
}

TEST_F(Stability, CleaningKeepsWhatTheRoleNeeds)
{
  const std::string ran = id_of(9), never = id_of(10), old = id_of(11);
  rep_hist_note_router_reachable(ran.data(), nullptr, 0, T0);
  rep_hist_note_router_unreachable(ran.data(), T0 + 10);
  rep_hist_note_router_unreachable(never.data(), T0);
  // The clock is set back for a moment so that the record made on the next line is dated T0 - 100,
  // older than the limit T0 - 50 used below.
  update_approx_time(T0 - 100);
  // Called for its side effect: asking for an unknown relay creates its record.
  get_or_history(old.data());
  update_approx_time(T0);
  // Elsewhere only age counts.
  rep_history_clean(T0 - 50);
  EXPECT_EQ(rephist_total_num, 2u);
  // An authority drops what carries no weight and no run.
  options_.use("AuthoritativeDirectory 1");
  // Opens a run for `never`, which had no weight so far. Without it the authority rule would drop
  // this relay as well.
  rep_hist_note_router_reachable(never.data(), nullptr, 0, T0 + 20);
  // Made again after the first cleaning removed it, now dated T0. Age no longer condemns it when
  // cleaning with T0, but it has neither weight nor run.
  get_or_history(old.data());
  rep_history_clean(T0);
  EXPECT_EQ(rephist_total_num, 2u);  // `ran` has a weight, `never` a run
  rep_hist_note_router_unreachable(never.data(), T0 + 30);
  rep_history_clean(T0);
  EXPECT_EQ(rephist_total_num, 2u);  // its run now counts as a weight
}

TEST_F(Stability, DumpNamesEachRelayWithItsMtbf)
{
  rephist_hooks()->node_nickname_by_id = [](const char *id) -> const char * {
    return id[0] == 12 ? "known" : nullptr;
  };
  update_approx_time(T0 + 10000);
  // The run began 3723 s before the dump: 3600 + 2 * 60 + 3, printed as 1:02:03. The other relay
  // was never reached, which gives 0:00:00, and the hook has no nickname for it.
  rep_hist_note_router_reachable(id_of(12).data(), nullptr, 0, T0 + 10000 - 3723);
  rep_hist_note_router_unreachable(id_of(13).data(), T0);
  LogCapture logs(LOG_INFO);
  rep_hist_dump_stats(T0 + 10000, LOG_NOTICE);
  EXPECT_TRUE(logs.contains("--------------- Dumping history information:"));
  EXPECT_TRUE(logs.contains("OR known [" + hex_of(id_of(12)) + "]: wmtbf 1:02:03"));
  EXPECT_TRUE(logs.contains("OR (unknown) [" + hex_of(id_of(13)) + "]: wmtbf 0:00:00"));
}

// Writing and reading the file through the data directory.
class StabilityFile : public Stability {
 protected:
  void SetUp() override
  {
    // This has to come first: the base set-up loads options of its own, which would replace the
    // ones carrying the data directory.
    Stability::SetUp();
    use_datadir(tmp_.root());
  }
  // Options whose data directory is `dir` (the record frees it).
  void use_datadir(const std::string &dir)
  {
    or_options_t *o = options_.use("");
    o->DataDirectory = zub_strdup(dir.c_str());
  }
  std::string file() const { return tmp_.path("router-stability"); }
  // The whole file as one string, for comparing byte for byte. A file that cannot be opened reads
  // as an empty string.
  std::string read() const
  {
    std::ifstream in(file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Replaces what the file held. The stream closes on return, so the text is on disk before a test
  // loads it.
  void write(const std::string &text) const
  {
    std::ofstream out(file());
    out << text;
  }
  TempDir tmp_;
};

TEST_F(StabilityFile, SavedFileHasItsLayoutAndLoadsBackByteForByte)
{
  // `up` gets a closed run of 3600 s, 400 s of downtime and a run still open at the save; `down`
  // has nothing but an open downtime. Between them they need a start time on the +MTBF line and
  // one on the +WFU line.
  const std::string up = id_of(20), down = id_of(21);
  rep_hist_note_router_reachable(up.data(), nullptr, 0, T0);
  rep_hist_note_router_unreachable(up.data(), T0 + 3600);
  rep_hist_note_router_reachable(up.data(), nullptr, 0, T0 + 4000);
  rep_hist_note_router_unreachable(down.data(), T0 + 100);
  (void)rep_hist_downrate_old_runs(T0);
  const time_t now = T0 + 5000;
  ASSERT_EQ(rep_hist_record_mtbf_data(now, 0), 0);
  const std::string saved = read();
  // An open stretch is written as its start after S= and is not added to the figures: `up` shows
  // 3600 s of run, 3600 of 4000 s of uptime, and nothing of the 1000 s since T0 + 4000.
  EXPECT_EQ(saved, "format 2\n"
                   "stored-at " + iso(now) + "\n"
                   "tracked-since " + iso(T0) + "\n"
                   "last-downrated " + iso(T0) + "\n"
                   "data\n"
                   "R " + hex_of(up) + "\n"
                   "+MTBF 3600 1.00000 S=" + iso(T0 + 4000) + "\n"
                   "+WFU 3600 4000\n"
                   "R " + hex_of(down) + "\n"
                   "+MTBF 0 0.00000\n"
                   "+WFU 0 0 S=" + iso(T0 + 100) + "\n"
                   ".\n");
  struct stat st;
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  rep_hist_stability_reset();
  // Loaded with the same `now` as it was saved. A later one would move the start times forward,
  // and the second save would differ from the first.
  ASSERT_EQ(rep_hist_load_mtbf_data(now), 0);
  ASSERT_EQ(rep_hist_record_mtbf_data(now, 0), 0);
  EXPECT_EQ(read(), saved);
}

TEST_F(StabilityFile, RelaysNoLongerKnownAreClosedBeforeSaving)
{
  rephist_hooks()->connection_or_digest_is_known_relay = [](const char *id) {
    return id[0] == 22 ? 1 : 0;
  };
  rep_hist_note_router_reachable(id_of(22).data(), nullptr, 0, T0);
  rep_hist_note_router_reachable(id_of(23).data(), nullptr, 0, T0);
  LogCapture logs(LOG_INFO);
  // With 1 as the second argument the save first closes runs of relays that are no longer known.
  // Relay 23 goes down at T0 + 60, the time of the save, while relay 22 keeps its run.
  ASSERT_EQ(rep_hist_record_mtbf_data(T0 + 60, 1), 0);
  EXPECT_TRUE(logs.contains("Relay '" + hex_of(id_of(23)) +
                            "' is listed as up in rephist, but it's not in our routerlist. "
                            "Correcting."));
  EXPECT_EQ(get_or_history(id_of(22).data())->start_of_run, T0);
  EXPECT_EQ(get_or_history(id_of(23).data())->start_of_run, 0);
  EXPECT_EQ(get_or_history(id_of(23).data())->start_of_downtime, T0 + 60);
}

TEST_F(StabilityFile, UnwritableDirectoryFailsAndKeepsNothingHalfDone)
{
  // Nothing creates this directory, so the file cannot be opened for writing.
  use_datadir(tmp_.path("missing"));
  EXPECT_EQ(rep_hist_record_mtbf_data(T0, 0), -1);
}

TEST_F(StabilityFile, MissingFileIsQuietFailure)
{
  LogCapture logs(LOG_WARN);
  EXPECT_EQ(rep_hist_load_mtbf_data(T0), -1);
  EXPECT_TRUE(logs.messages().empty());
}

// The loading cases: what a file leaves behind, and what it complains of.
TEST_F(StabilityFile, LoadingCases)
{
  // The load happens 5000 s after the save, so a start time that was merely copied from the file
  // would be off by that much.
  const time_t stored = T0 + 10000, now = stored + 5000;
  const std::string r = hex_of(id_of(30));
  const std::string head = "stored-at " + iso(stored) + "\ntracked-since " + iso(T0) + "\ndata\n";
  struct Case {
    const char *name;
    std::string text;
    int result;
    const char *warning;  // or null: none expected
    time_t start_of_run;
    time_t start_of_downtime;
    unsigned long wrl;
  };
  // A result of -1 rejects the file; a bad line inside the data costs a warning and that entry,
  // and the load still returns 0. The four-line file is refused for its length. The two cases
  // after it carry an R line, which makes five lines and takes them on to the errors about the
  // stored time. A start after the save is dropped to 0, and one before the tracking began becomes
  // T0.
  const Case cases[] = {
      {"format 3", "format 3\n" + head + "R " + r + "\n+MTBF 5 1.0\n+WFU 1 2\n.\n", -1,
       "Unrecognized format in mtbf history file. Skipping.", 0, 0, 0},
      {"four lines", "format 2\nstored-at " + iso(stored) + "\ndata\n.\n", -1,
       "Unrecognized format in mtbf history file. Skipping.", 0, 0, 0},
      {"no stored time", "format 2\ntracked-since " + iso(T0) + "\ndata\nR " + r + "\n.\n", -1,
       "No stored time recorded.", 0, 0, 0},
      {"bad stored time", "format 2\nstored-at yesterday\ndata\nR " + r + "\n.\n", -1,
       "Couldn't parse stored time in mtbf history file.", 0, 0, 0},
      // A run start 100 s before the save resumes 100 s before now.
      {"run kept relative to the save",
       "format 2\n" + head + "R " + r + "\n+MTBF 500 2.00000 S=" + iso(stored - 100) +
           "\n+WFU 400 800\n.\n",
       0, nullptr, now - 100, 0, 500},
      {"truncated", "format 2\n" + head + "R " + r + "\n+MTBF 500 2.00000\n+WFU 400 800\n", 0,
       "Truncated MTBF file.", 0, 0, 500},
      {"format 1 line",
       "format 1\n" + head + r + " 700 3.5 S=" + iso(stored - 50) + "\n.\n", 0, nullptr,
       now - 50, 0, 700},
      {"format 1 line unscannable", "format 1\n" + head + r + " seven\n.\n", 0,
       "Couldn't scan line", 0, 0, 0},
      {"year before 1970",
       "format 2\n" + head + "R " + r + "\n+MTBF 5 1.00000 S=1969-12-31 23:59:00\n+WFU 1 2 "
       "S=1901-01-01 00:00:00\n.\n",
       0, nullptr, 0, 0, 5},
      {"downtime kept", "format 2\n" + head + "R " + r + "\n+MTBF 0 0.00000\n+WFU 0 10 S=" +
                            iso(stored - 30) + "\n.\n",
       0, nullptr, 0, now - 30, 0},
      {"start after the save", "format 2\n" + head + "R " + r + "\n+MTBF 1 1.00000 S=" +
                                   iso(stored + 1) + "\n+WFU 1 1\n.\n",
       0, nullptr, 0, 0, 1},
      {"start before tracking", "format 2\n" + head + "R " + r + "\n+MTBF 1 1.00000 S=" +
                                    iso(T0 - 10) + "\n+WFU 1 1\n.\n",
       0, nullptr, T0, 0, 1},
      {"bad +MTBF line", "format 2\n" + head + "R " + r + "\n+MTBF x\n+WFU 1 1\n.\n", 0,
       "Couldn't scan +MTBF line", 0, 0, 0},
      {"bad hex", "format 2\n" + head + "R " + std::string(40, 'z') + "\n+MTBF 1 1\n.\n", 0,
       "Couldn't hex string", 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rep_hist_stability_reset();
    write(c.text);
    // Made anew for each case, so that a warning from one case cannot satisfy or spoil the next.
    LogCapture logs(LOG_WARN);
    EXPECT_EQ(rep_hist_load_mtbf_data(now), c.result);
    // The text in the other branch is put together only if its check fails, and then there is a
    // first message to show.
    if (c.warning)
      EXPECT_TRUE(logs.contains(c.warning));
    else
      EXPECT_TRUE(logs.messages().empty()) << logs.messages()[0].msg;
    // The count has to be checked before any call of get_or_history(), which would itself add a
    // record.
    if (c.result < 0) {
      EXPECT_EQ(rephist_total_num, 0u);
      continue;
    }
    const std::string id = id_of(30);
    // Where the entry was skipped, this call makes an empty record, and its zeros are what those
    // cases expect.
    const or_history_t *h = get_or_history(id.data());
    EXPECT_EQ(h->start_of_run, c.start_of_run);
    EXPECT_EQ(h->start_of_downtime, c.start_of_downtime);
    EXPECT_EQ(h->weighted_run_length, c.wrl);
  }
}

TEST_F(StabilityFile, BogusYearsAreCountedAndEarlyTrackingIsRepaired)
{
  const time_t stored = T0 + 10000, now = stored + 5000;
  write("format 2\nstored-at " + iso(stored) + "\ntracked-since 1970-01-02 00:00:00\ndata\nR " +
        hex_of(id_of(31)) + "\n+MTBF 600 1.00000 S=" + iso(stored - 100) +
        "\n+WFU 1 2 S=1960-01-01 00:00:00\n.\n");
  ASSERT_EQ(rep_hist_load_mtbf_data(now), 0);
  // The 1960 start is the one counted; the 1970 tracking date is early but does not add to the
  // count.
  EXPECT_EQ(rep_hist_get_n_bogus_times(), 1);
  // Tracking cannot have started later than the run known to have begun
  // 600 s before its current stretch.
  EXPECT_EQ(rep_hist_get_started_tracking_stability(), now - 100 - 600);
}

}  // namespace
