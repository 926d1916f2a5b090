/*
 * Checks the usage statistics of a relay or bridge: clients seen by country, address family and
 * transport, directory requests with their speeds, and the daily texts made from them. The tests
 * note events at times they choose relative to T0, then read the counts or call a write function,
 * which writes once a day has passed and starts a new interval. Hooks send the files to a
 * temporary directory and collect the controller event, and a fake clock times the requests. The
 * statistics are global: an init call starts an interval and TearDown ends it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/stats/geoip_db.h"
#include "feature/stats/geoip_stats.h"
#include "feature/stats/geoip_stats_internal.h"
#include "feature/stats/rephist.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

constexpr time_t T0 = 1767225600;  // 2026-01-01 00:00:00

// 1.0.0.0/24 au, 1.0.1.0/24 and 2.0.0.0/24 us, 3.0.0.0/24 de.
const char *const kIpv4 =
    "16777216,16777471,AU\n"
    "16777472,16777727,US\n"
    "33554432,33554687,us\n"
    "50331648,50331903,DE\n";

// Takes ownership of the text, so a call that returns allocated text can stand directly inside an
// expectation. Null becomes "(none)".
std::string take(char *text)
{
  std::string s = text ? text : "(none)";
  zub_free(text);
  return s;
}

zub_addr_t addr(const char *text)
{
  zub_addr_t a;
  EXPECT_GE(zub_addr_parse(&a, text), 0) << text;
  return a;
}

void seen(geoip_client_action_t action, const char *address, time_t when,
          const char *transport = nullptr)
{
  const zub_addr_t a = addr(address);
  geoip_note_client_seen(action, &a, transport, when);
}

// The directory-request text of an interval with nothing counted.
std::string empty_dirreq_stats(const std::string &end)
{
  return "dirreq-stats-end " + end +
         "\n"
         "dirreq-v3-ips \n"
         "dirreq-v3-reqs \n"
         "dirreq-v3-resp ok=0,not-enough-sigs=0,unavailable=0,not-found=0,not-modified=0,"
         "busy=0\n"
         "dirreq-v3-direct-dl complete=0,timeout=0,running=0\n"
         "dirreq-v3-tunneled-dl complete=0,timeout=0,running=0\n";
}

// The clock that times directory requests, in milliseconds after T0.
struct timeval fake_now;
void fake_clock(struct timeval *tv)
{
  *tv = fake_now;
}
// set_ms(100) is 0 s and 100000 us after T0, set_ms(601000) is 601 s and 0 us. A negative value
// would make the microseconds negative too.
void set_ms(int64_t ms)
{
  fake_now.tv_sec = time_t(T0 + ms / 1000);
  fake_now.tv_usec = suseconds_t((ms % 1000) * 1000);
}

// Files "written" to the data directory's subdirectories land in a
// temporary directory, as "<subdir>-<name>"; the directory can be made
// unusable.
class ClientStats : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The hook lambdas capture nothing, so they reach the running fixture through this static
    // pointer. It must be set before a hook can be called.
    current_ = this;
    rephist_hooks()->check_or_create_data_subdir = [](const char *) {
      return current_->dir_usable_ ? 0 : -1;
    };
    rephist_hooks()->write_to_data_subdir = [](const char *subdir, const char *fname,
                                               const char *str, const char *) {
      std::ofstream(current_->dir_.path(std::string(subdir) + "-" + fname)) << str;
      return 0;
    };
    geoip_stats_hooks()->dos_enabled = [] { return 0; };
    geoip_stats_hooks()->dos_geoip_entry_about_to_free = [](const clientmap_entry_t *) {};
    geoip_stats_hooks()->control_event_clients_seen = [](const char *summary) {
      current_->clients_seen_.push_back(summary);
      return 0;
    };
    or_options_t *o = get_options_mutable();
    // Directory fetches and requests are not recorded while this option is off, so it must be on
    // before a test notes any.
    o->DirReqStatistics = 1;
    o->EntryStatistics = 1;
    geoip_stats_set_clock(fake_clock);
    set_ms(0);
  }
  void TearDown() override
  {
    geoip_dirreq_stats_term();
    geoip_entry_stats_term();
    geoip_bridge_stats_term();
    geoip_free_all();
    geoip_stats_set_clock(nullptr);
    or_options_t *o = get_options_mutable();
    o->DirReqStatistics = 0;
    o->EntryStatistics = 0;
    zub_free(o->DataDirectory);
  }
  void load_ipv4()
  {
    const std::string path = dir_.path("geoip");
    std::ofstream(path) << kIpv4;
    ASSERT_EQ(geoip_load_file(AF_INET, path.c_str(), LOG_WARN, ""), 0);
  }
  // A missing file reads as an empty string, which is how the tests see that nothing was written.
  std::string file(const std::string &name) const
  {
    std::ifstream in(dir_.path("stats-" + name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static inline ClientStats *current_ = nullptr;
  bool dir_usable_ = true;
  std::vector<std::string> clients_seen_;
  HookRestore<rephist_hooks_t> restore_rephist_{rephist_hooks()};
  HookRestore<geoip_stats_hooks_t> restore_geoip_{geoip_stats_hooks()};
  TempDir dir_;
};

TEST_F(ClientStats, CountriesAreRoundedUpToEightsAndSortedByCount)
{
  char *countries = nullptr, *versions = nullptr;
  EXPECT_EQ(geoip_get_client_history(GEOIP_CLIENT_CONNECT, &countries, &versions), -1);
  EXPECT_EQ(versions, nullptr);
  load_ipv4();
  // 3 au, 9 us (two ranges of one country), and two of no country: an
  // unlisted IPv4 address and an IPv6 one while no IPv6 table is loaded.
  for (const char *a : {"1.0.0.1", "1.0.0.2", "1.0.0.3", "1.0.1.1", "1.0.1.2", "1.0.1.3",
                        "1.0.1.4", "1.0.1.5", "2.0.0.1", "2.0.0.2", "2.0.0.3", "2.0.0.4",
                        "9.9.9.9", "2001:db8::1"})
    seen(GEOIP_CLIENT_CONNECT, a, T0);
  seen(GEOIP_CLIENT_CONNECT, "1.0.0.1", T0 + 5);  // seen again: still one client
  ASSERT_EQ(geoip_get_client_history(GEOIP_CLIENT_CONNECT, &countries, &versions), 0);
  EXPECT_EQ(take(countries), "us=16,?\?=8,au=8");  // de, with none, is left out
  EXPECT_EQ(take(versions), "v4=16,v6=8");
  // No fetch yet: no country text, and zeros rounded to zero.
  ASSERT_EQ(geoip_get_client_history(GEOIP_CLIENT_NETWORKSTATUS, &countries, &versions), 0);
  EXPECT_EQ(countries, nullptr);
  EXPECT_EQ(take(versions), "v4=0,v6=0");
}

TEST_F(ClientStats, OnlyAnIpv6TableStillGivesCountries)
{
  const std::string path = dir_.path("geoip6");
  std::ofstream(path) << "2001:db8::,2001:db8::ffff,NL\n";
  ASSERT_EQ(geoip_load_file(AF_INET6, path.c_str(), LOG_WARN, ""), 0);
  seen(GEOIP_CLIENT_CONNECT, "2001:db8::5", T0);
  seen(GEOIP_CLIENT_CONNECT, "1.0.0.1", T0);
  char *countries = nullptr;
  ASSERT_EQ(geoip_get_client_history(GEOIP_CLIENT_CONNECT, &countries, nullptr), 0);
  EXPECT_EQ(take(countries), "?\?=8,nl=8");
}

TEST_F(ClientStats, RequestsAreTimedUntilTheirLastStage)
{
  LogCapture logs(LOG_WARN);
  geoip_dirreq_stats_init(T0);
  // Direct: five complete at state 1, two still running, one whose state
  // skipped a stage and so never completes.
  for (uint64_t id = 1; id <= 8; ++id)
    geoip_start_dirreq(id, 1000, DIRREQ_DIRECT);
  for (uint64_t id = 1; id <= 5; ++id)
    geoip_change_dirreq_state(id, DIRREQ_DIRECT, DIRREQ_FLUSHING_DIR_CONN_FINISHED);
  geoip_change_dirreq_state(8, DIRREQ_DIRECT, DIRREQ_END_CELL_SENT);
  geoip_change_dirreq_state(99, DIRREQ_DIRECT, DIRREQ_FLUSHING_DIR_CONN_FINISHED);  // unknown
  // Request counts are rounded up to fours, not to eights as clients are: 5 complete become 8 and
  // 3 running become 4.
  EXPECT_EQ(take(geoip_get_dirreq_history(DIRREQ_DIRECT)), "complete=8,timeout=0,running=4");
  // The map gave them up.
  EXPECT_EQ(take(geoip_get_dirreq_history(DIRREQ_DIRECT)), "complete=0,timeout=0,running=0");

  // Tunneled: thirteen complete at state 4 (rounded to 16, so with
  // percentiles); request i moves 100 (i + 1) bytes in 100 ms, the first
  // in 0 ms (counted as 1 ms) and the last so much that its rate is
  // capped. One stops at state 3 and runs on.
  for (uint64_t i = 0; i < 14; ++i) {
    set_ms(0);
    // Request 1 moves 200 bytes in 0.1 s, a rate of 2000 bytes a second, and so on up to 12000 for
    // request 11. Request 0 moves 1 byte in a counted 1 ms, so 1000. Request 12 moves 2^40 bytes
    // in 1 ms, far above the 32-bit maximum of 4294967295.
    const size_t size = i == 0 ? 1 : i == 12 ? (size_t(1) << 40) : 100 * (i + 1);
    geoip_start_dirreq(100 + i, size, DIRREQ_TUNNELED);
    for (dirreq_state_t st : {DIRREQ_FLUSHING_DIR_CONN_FINISHED, DIRREQ_END_CELL_SENT,
                              DIRREQ_CIRC_QUEUE_FLUSHED}) {
      geoip_change_dirreq_state(100 + i, DIRREQ_TUNNELED, st);
    }
    set_ms(i == 0 ? 0 : i == 12 ? 1 : 100);
    if (i != 13)
      geoip_change_dirreq_state(100 + i, DIRREQ_TUNNELED, DIRREQ_CHANNEL_BUFFER_FLUSHED);
  }
  // A direct request at state 1 is no tunneled one.
  geoip_start_dirreq(100, 5, DIRREQ_DIRECT);
  // There are 13 sorted rates, and the rank of each percentile is its share of 13, rounded down
  // and counted from one. The median takes 13 / 2 = 6, the sixth rate, 6000. d7 takes 91 / 10 = 9
  // and q3 takes 39 / 4 = 9, hence 9000 for both. Request 13 is the one running, rounded up to 4.
  EXPECT_EQ(take(geoip_get_dirreq_history(DIRREQ_TUNNELED)),
            "complete=16,timeout=0,running=4,min=1000,d1=1000,d2=2000,q1=3000,d3=3000,"
            "d4=5000,md=6000,d6=7000,d7=9000,q3=9000,d8=10000,d9=11000,max=4294967295");

  // Unfinished after exactly 600 s still runs; after 601 s it timed out.
  set_ms(0);
  geoip_start_dirreq(200, 1, DIRREQ_TUNNELED);
  set_ms(1000);
  geoip_start_dirreq(201, 1, DIRREQ_TUNNELED);
  set_ms(601000);
  // Request 200 is 601 s old and request 201 exactly 600 s; the one of each kind is rounded up to
  // 4.
  EXPECT_EQ(take(geoip_get_dirreq_history(DIRREQ_TUNNELED)), "complete=0,timeout=4,running=4");

  // The same identifier again replaces the first, with a warning.
  EXPECT_FALSE(logs.contains("There was already an entry"));
  // Identifier 100 served for a tunneled and a direct request above without this warning, so the
  // kind is part of the key.
  geoip_start_dirreq(300, 1, DIRREQ_DIRECT);
  geoip_start_dirreq(300, 1, DIRREQ_DIRECT);
  EXPECT_EQ(logs.count("Error when putting directory request into local map. There was already "
                       "an entry for the same identifier."),
            1);
}

TEST_F(ClientStats, NothingIsMeasuredWithoutDirectoryRequestStatistics)
{
  get_options_mutable()->DirReqStatistics = 0;
  load_ipv4();
  geoip_start_dirreq(1, 10, DIRREQ_DIRECT);
  geoip_note_ns_response(GEOIP_SUCCESS);
  seen(GEOIP_CLIENT_NETWORKSTATUS, "1.0.0.1", T0);
  // Turned on again before the state change, so that call finds no request because none was
  // stored, and not because the option is off.
  get_options_mutable()->DirReqStatistics = 1;
  geoip_change_dirreq_state(1, DIRREQ_DIRECT, DIRREQ_FLUSHING_DIR_CONN_FINISHED);
  geoip_dirreq_stats_init(T0);
  EXPECT_EQ(take(geoip_format_dirreq_stats(T0 + 10)),
            empty_dirreq_stats("2026-01-01 00:00:10 (10 s)"));
}

TEST_F(ClientStats, DirectoryRequestStatisticsAreWrittenAfterADayAndStartAgain)
{
  load_ipv4();
  // 0 means that no write is due, as no interval was started; otherwise the time of the next write
  // is returned.
  EXPECT_EQ(geoip_dirreq_stats_write(T0), 0);  // off
  EXPECT_EQ(take(geoip_format_dirreq_stats(T0)), "(none)");
  geoip_dirreq_stats_init(T0);
  for (const char *a : {"1.0.0.1", "1.0.0.2", "1.0.0.3", "3.0.0.9"})
    seen(GEOIP_CLIENT_NETWORKSTATUS, a, T0 + 100);
  // This raises the fetches of au to 4 while its clients stay at 3. Both are rounded to 8, so the
  // text shows no difference.
  seen(GEOIP_CLIENT_NETWORKSTATUS, "1.0.0.1", T0 + 200);  // a second fetch
  geoip_note_ns_response(GEOIP_SUCCESS);
  geoip_note_ns_response(GEOIP_REJECT_NOT_MODIFIED);
  for (int i = 0; i < 9; ++i)
    geoip_note_ns_response(GEOIP_REJECT_BUSY);
  geoip_start_dirreq(1, 100, DIRREQ_DIRECT);
  geoip_change_dirreq_state(1, DIRREQ_DIRECT, DIRREQ_FLUSHING_DIR_CONN_FINISHED);

  EXPECT_EQ(geoip_dirreq_stats_write(T0 + 86399), T0 + 86400);
  EXPECT_EQ(file("dirreq-stats"), "");
  // One ok and one not-modified answer become 8 each, the 9 busy ones 16, and the single completed
  // download 4.
  const std::string expected =
      "dirreq-stats-end 2026-01-02 00:00:00 (86400 s)\n"
      "dirreq-v3-ips au=8,de=8\n"
      "dirreq-v3-reqs au=8,de=8\n"
      "dirreq-v3-resp ok=8,not-enough-sigs=0,unavailable=0,not-found=0,not-modified=8,"
      "busy=16\n"
      "dirreq-v3-direct-dl complete=4,timeout=0,running=0\n"
      "dirreq-v3-tunneled-dl complete=0,timeout=0,running=0\n";
  // An unusable "stats" directory: nothing written, nothing lost, and the
  // write is due again at once.
  dir_usable_ = false;
  EXPECT_EQ(geoip_dirreq_stats_write(T0 + 86400), T0 + 86400);
  EXPECT_EQ(file("dirreq-stats"), "");
  dir_usable_ = true;
  // The retry at the same moment writes the full counts, so the failed attempt reset nothing. The
  // next write is due a day after this one.
  EXPECT_EQ(geoip_dirreq_stats_write(T0 + 86400), T0 + 2 * 86400);
  EXPECT_EQ(file("dirreq-stats"), expected);
  // Everything starts again from the write.
  EXPECT_EQ(take(geoip_format_dirreq_stats(T0 + 86410)),
            empty_dirreq_stats("2026-01-02 00:00:10 (10 s)"));
}

TEST_F(ClientStats, EntryStatisticsCountConnectsOfTheDayOnly)
{
  load_ipv4();
  geoip_entry_stats_init(T0);
  seen(GEOIP_CLIENT_CONNECT, "9.9.9.9", T0 - 120);  // before the day: dropped at the write
  for (const char *a : {"1.0.1.1", "2.0.0.1", "3.0.0.1"})
    seen(GEOIP_CLIENT_CONNECT, a, T0 + 60);
  EXPECT_EQ(geoip_entry_stats_write(T0 + 86400), T0 + 2 * 86400);
  EXPECT_EQ(file("entry-stats"),
            "entry-stats-end 2026-01-02 00:00:00 (86400 s)\n"
            "entry-ips de=8,us=8\n");
  EXPECT_EQ(take(geoip_format_entry_stats(T0 + 86400)),
            "entry-stats-end 2026-01-02 00:00:00 (0 s)\n"
            "entry-ips \n");
}

TEST_F(ClientStats, BridgeStatisticsGoToTheFileTheControllerAndTheExtraInfo)
{
  load_ipv4();
  EXPECT_EQ(geoip_get_bridge_stats_controller(T0), nullptr);
  EXPECT_EQ(format_client_stats_heartbeat(T0), nullptr);
  geoip_bridge_stats_init(T0);
  seen(GEOIP_CLIENT_CONNECT, "1.0.0.1", T0 + 60, "trebuchet");
  seen(GEOIP_CLIENT_CONNECT, "3.0.0.1", T0 + 60);
  seen(GEOIP_CLIENT_CONNECT, "2001:db8::1", T0 + 86000);
  // Of the last six hours only the IPv6 client.
  EXPECT_EQ(take(format_client_stats_heartbeat(T0 + 86400)),
            "Heartbeat: In the last 6 hours, I have seen 1 unique clients.");
  EXPECT_EQ(geoip_bridge_stats_write(T0 + 86399), T0 + 86400);
  EXPECT_TRUE(clients_seen_.empty());
  EXPECT_EQ(geoip_bridge_stats_write(T0 + 86400), T0 + 2 * 86400);
  const std::string expected =
      "bridge-stats-end 2026-01-02 00:00:00 (86400 s)\n"
      "bridge-ips ?\?=8,au=8,de=8\n"
      "bridge-ip-versions v4=8,v6=8\n"
      "bridge-ip-transports <OR>=8,trebuchet=8\n";
  EXPECT_EQ(file("bridge-stats"), expected);
  ASSERT_EQ(clients_seen_.size(), 1u);
  // TimeStarted is the time of the write, where the new interval begins, while the counts are
  // those of the day just ended.
  EXPECT_EQ(clients_seen_[0],
            "TimeStarted=\"2026-01-02 00:00:00\" CountrySummary=?\?=8,au=8,de=8 "
            "IPVersions=v4=8,v6=8");
  EXPECT_EQ(take(geoip_get_bridge_stats_controller(T0 + 86400)), clients_seen_[0]);
  ASSERT_NE(geoip_get_bridge_stats_extrainfo(T0 + 86400), nullptr);
  EXPECT_EQ(geoip_get_bridge_stats_extrainfo(T0 + 86400), expected);
}

TEST_F(ClientStats, ABridgeStatisticsFileIsUsedOnlyWhenRecentAndADayLong)
{
  const auto text = [](const std::string &end, const std::string &secs,
                       const std::string &rest = "bridge-ips \nbridge-ip-transports \n") {
    return "bridge-stats-end " + end + " (" + secs + " s)\n" + rest;
  };
  // An interval of 23 hours, 82800 s, is long enough and one second less is not. A text 89999 s
  // old passes, one 26 hours old does not, and neither does an end 3601 s ahead of now. The header
  // need not be the first line, as the "x" case shows, but both bridge-ips and
  // bridge-ip-transports must be there, with or without a trailing space.
  const struct {
    std::string contents;
    time_t now;
    bool accepted;
  } cases[] = {
      {text("2026-01-02 00:00:00", "86400"), T0 + 86400, true},
      {text("2026-01-02 00:00:00", "82800"), T0 + 86400, true},
      {text("2026-01-02 00:00:00", "82799"), T0 + 86400, false},   // under 23 hours
      {text("2026-01-02 00:00:00", "86400"), T0 + 86400 + 89999, true},
      {text("2026-01-02 00:00:00", "86400"), T0 + 86400 + 93600, false},  // 26 hours old
      {text("2026-01-02 00:00:00", "86400"), T0 + 86400 - 3601, false},   // from the future
      {text("2026-01-02 00:00:00", "86400", "bridge-ips\nbridge-ip-transports\n"), T0 + 86400,
       true},
      {text("2026-01-02 00:00:00", "86400", "bridge-ips \n"), T0 + 86400, false},
      {text("2026-01-02 00:00:00", "86400", "bridge-ip-transports \n"), T0 + 86400, false},
      {"x\n" + text("2026-01-02 00:00:00", "86400"), T0 + 86400, true},
      {"bridge-stats-end 2026-01-02 00:00:00\n", T0 + 86400, false},
      {text("2026-13-02 00:00:00", "86400"), T0 + 86400, false},
      {text("2026-01-02 00:00:00", "x"), T0 + 86400, false},
      {"", T0, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(geoip_bridge_stats_acceptable(c.contents.c_str(), c.now), c.accepted)
        << c.contents << " at " << c.now;

  // Read from the data directory when nothing was written this run.
  get_options_mutable()->DataDirectory = zub_strdup(dir_.path("data").c_str());
  ASSERT_EQ(mkdir(dir_.path("data").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir_.path("data/stats").c_str(), 0700), 0);
  const std::string fresh = text("2026-01-02 00:00:00", "86400");
  std::ofstream(dir_.path("data/stats/bridge-stats")) << fresh;
  // Too old at this time, so nothing is returned. The refusal does not stick: the next call, with
  // an earlier time, accepts the same file.
  EXPECT_EQ(geoip_get_bridge_stats_extrainfo(T0 + 86400 + 93600), nullptr);
  ASSERT_NE(geoip_get_bridge_stats_extrainfo(T0 + 86400), nullptr);
  EXPECT_EQ(geoip_get_bridge_stats_extrainfo(T0 + 86400), fresh);
}

}  // namespace
