// The bandwidth file reader, its cache and the credible bandwidth.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "dirauth_test_util.h"
#include "feature/dirauth/bwauth.h"
#include "feature/dirauth/bwauth_internal.h"
#include "feature/nodelist/routerinfo_st.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

// Both the fake clock's start and the default stamp of a file, so a file has age zero unless a
// test says otherwise.
constexpr time_t T0 = 1600000000;

// Adds no space or line end of its own: `rest` brings both. relay(0xAA, " bw=10\n") is a full
// line, while a `rest` that holds a second relay() puts two node_id tokens on one line.
std::string relay(uint8_t id, const std::string &rest)
{
  return "node_id=$" + identity_hex(id) + rest;
}

// The measurement cache and the last count of measured relays outlive a test, so both are put back
// around each one.
class BwAuth : public ::testing::Test {
 protected:
  void SetUp() override { dirserv_clear_measured_bw_cache(); }
  void TearDown() override
  {
    dirserv_clear_measured_bw_cache();
    smartlist_t *none = smartlist_new();
    // Counting over an empty list brings the last count back to zero. Clearing the cache doesn't
    // stand in for this, since the count is kept from one counting to the next.
    dirserv_count_measured_bws(none);
    smartlist_free(none);
  }

  // A file stamped `t` with `body` after its first line.
  std::string file(const std::string &body, time_t t = T0)
  {
    // The running number gives each file a name of its own, so a test can write several without
    // replacing an earlier one.
    return write_file(dir_, "bw" + std::to_string(n_++), std::to_string(t) + "\n" + body);
  }
  // Returns -1 for a relay that isn't in the cache; `as_of` receives the stamp of the file that
  // the value came from.
  long cached(uint8_t id, time_t *as_of = nullptr)
  {
    long bw = -1;
    if (!dirserv_query_measured_bw_cache_kb(identity(id).data(), &bw, as_of))
      return -1;
    return bw;
  }

  // The reader judges a file's age by this clock, so tests move it to make measurements old.
  FakeClock clock_{T0};
  TempDir dir_;
  int n_ = 0;
};

// What the vote gets and what the cache keeps are listed apart because they can differ: a relay
// that the vote lacks is only cached, and a value too large for the vote is cut there but cached
// whole.
struct FileCase {
  const char *name;
  std::string body;
  std::vector<std::string> headers;  // after the timestamp entry
  std::map<uint8_t, uint32_t> applied;
  std::map<uint8_t, long> cached;
  const char *message;  // logged, or null
  int severity;
};

TEST_F(BwAuth, FilesAreAppliedCachedAndTheirHeadersCollected)
{
  std::string many_headers;
  std::vector<std::string> kept;
  // The timestamp takes one of the 50 places, so 49 of the 60 headers are kept, k0 to k48.
  for (int i = 0; i < 60; ++i) {
    many_headers += "k" + std::to_string(i) + "=v\n";
    if (i < MAX_BW_FILE_HEADER_COUNT_IN_VOTE - 1)
      kept.push_back("k" + std::to_string(i) + "=v");
  }
  // A bad line costs only itself: after the blank line the next relay is still applied, and the
  // file as a whole is still read with success. In the last case 5000000000 doesn't fit in 32
  // bits, so the vote gets 4294967295 while the cache keeps the full number.
  const std::vector<FileCase> cases = {
      {"headers until the separator", "version=1.2.0\n=====\n" + relay(0xAA, " bw=10\n") +
       relay(0xBB, " bw=20 nick=x\n"), {"version=1.2.0"}, {{0xAA, 10}, {0xBB, 20}},
       {{0xAA, 10}, {0xBB, 20}}, nullptr, 0},
      {"a header with a space is not one", "version=1.2.0\nsoftware=a b\n=====\n",
       {"version=1.2.0"}, {}, {}, nullptr, 0},
      {"at most 50 header entries", many_headers, kept, {}, {}, nullptr, 0},
      {"headers end at the first relay line", relay(0xAA, " bw=5\n") + "late=1\n", {},
       {{0xAA, 5}}, {{0xAA, 5}}, nullptr, 0},
      {"tabs separate tokens", relay(0xAA, "\tbw=7\tnick=x\n"), {}, {{0xAA, 7}}, {{0xAA, 7}},
       nullptr, 0},
      {"a number followed by a letter", relay(0xAA, " bw=10x\n"), {}, {}, {},
       "Invalid bandwidth in bandwidth file line", LOG_WARN},
      {"a number followed by a NUL", relay(0xAA, " bw=10") + std::string(1, '\0') + "x\n", {},
       {}, {}, "Invalid bandwidth in bandwidth file line", LOG_WARN},
      {"a signed number", relay(0xAA, " bw=-1\n"), {}, {}, {},
       "Invalid bandwidth in bandwidth file line", LOG_WARN},
      {"two bw tokens", relay(0xAA, " bw=1 bw=2\n"), {}, {}, {},
       "Double bw= in bandwidth file line", LOG_WARN},
      {"two node_id tokens", relay(0xAA, " " + relay(0xBB, " bw=1\n")), {}, {}, {},
       "Double node_id= in bandwidth file line", LOG_WARN},
      {"a short node_id", "node_id=$ABCDEF bw=1\n", {}, {}, {},
       "Invalid node_id in bandwidth file line", LOG_WARN},
      {"a blank line", "\n" + relay(0xBB, " bw=3\n"), {}, {{0xBB, 3}}, {{0xBB, 3}},
       "Invalid line in bandwidth file", LOG_WARN},
      {"a last line without its newline", relay(0xAA, " bw=1"), {}, {}, {},
       "Incomplete line in bandwidth file", LOG_WARN},
      {"a relay missing from the vote is cached only", relay(0xCC, " bw=9\n"), {}, {},
       {{0xCC, 9}}, "not found in routerstatus list", LOG_INFO},
      {"a measurement too large for a vote is kept at the largest",
       relay(0xAA, " bw=5000000000\n"), {}, {{0xAA, UINT32_MAX}}, {{0xAA, 5000000000L}},
       nullptr, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dirserv_clear_measured_bw_cache();
    // 0xCC is left out on purpose, so that its line finds no entry to apply to.
    VoteEntries votes({0xBB, 0xAA});
    StringList headers;
    LogCapture log;
    ASSERT_EQ(dirserv_read_measured_bandwidths(file(c.body).c_str(), votes.list(), headers.list()),
              0);
    std::vector<std::string> want = {"timestamp=" + std::to_string(T0)};
    want.insert(want.end(), c.headers.begin(), c.headers.end());
    EXPECT_EQ(headers.strings(), want);
    for (uint8_t id : {0xAA, 0xBB}) {
      const vote_routerstatus_t *vrs = votes.get(id);
      const auto it = c.applied.find(id);
      // An entry without a good line must stay unmarked and at zero, so a line refused halfway
      // can't leave part of its result behind.
      EXPECT_EQ(vrs->has_measured_bw, it != c.applied.end()) << int(id);
      EXPECT_EQ(vrs->measured_bw_kb, it != c.applied.end() ? it->second : 0u) << int(id);
    }
    // The size is checked as well as the values, which also catches entries that nobody expected.
    EXPECT_EQ(dirserv_get_measured_bw_cache_size(), int(c.cached.size()));
    for (const auto &[id, bw] : c.cached)
      EXPECT_EQ(cached(id), bw);
    if (c.message) {
      bool found = false;
      // Severity and text have to match in the same message, not in two different ones.
      for (const auto &m : log.messages())
        found |= m.severity == c.severity && m.msg.find(c.message) != std::string::npos;
      EXPECT_TRUE(found) << c.message;
    }
    // The number logged counts measurements that reached the vote. For the relay that is only
    // cached it is therefore 0.
    EXPECT_TRUE(log.contains("Bandwidth measurement file successfully read. Applied " +
                             std::to_string(c.applied.size()) + " measurements."));
  }
}

TEST_F(BwAuth, ALineMissingBwIsAWarningOnlyAfterTheHeaders)
{
  LogCapture log;
  // The first line comes before any complete relay line, so it may still belong to the headers and
  // is only noted at debug level. The good line for 0xBB ends the headers, after which the same
  // defect in 0xCC's line is worth a warning.
  const std::string body = relay(0xAA, " nick=x\n") + relay(0xBB, " bw=3\n") +
                           relay(0xCC, " nick=y\n");
  // Without a vote and a header list the file still fills the cache.
  ASSERT_EQ(dirserv_read_measured_bandwidths(file(body).c_str(), nullptr, nullptr), 0);
  int debug = 0, warn = 0;
  for (const auto &m : log.messages()) {
    // Each comparison adds 0 or 1, so the totals also show a message that was logged twice.
    debug += m.severity == LOG_DEBUG && m.msg.find("Missing bw or node_id") != std::string::npos &&
             m.msg.find(identity_hex(0xAA)) != std::string::npos;
    warn += m.severity == LOG_WARN && m.msg.find("Incomplete line in bandwidth file") !=
                                          std::string::npos &&
            m.msg.find(identity_hex(0xCC)) != std::string::npos;
  }
  EXPECT_EQ(debug, 1);
  EXPECT_EQ(warn, 1);
  EXPECT_EQ(dirserv_get_measured_bw_cache_size(), 1);
}

TEST_F(BwAuth, AnUnusableFirstLineAppliesNothingAndLeavesTheCache)
{
  // Puts one known measurement into the cache, which each bad file below must leave as it is.
  ASSERT_EQ(dirserv_read_measured_bandwidths(file(relay(0xAA, " bw=10\n")).c_str(), nullptr,
                                             nullptr),
            0);
  // A perfectly good line, so if it shows up in the vote or the cache, the reader went on after a
  // bad first line.
  const std::string rest = relay(0xBB, " bw=99\n");
  // The first line must be digits alone, ended by a line feed: a sign, a leading blank or a
  // trailing letter is refused. The stale file is one second past the limit of 259200 seconds,
  // which is three days, hence the age of 259201 in its message.
  struct {
    std::string text;  // the whole file
    const char *message;
  } cases[] = {
      {"", "Empty bandwidth file"},
      {"1600000000", "Long or truncated time in bandwidth file"},
      {"\n" + rest, "Non-integer time in bandwidth file"},
      {"abc\n" + rest, "Non-integer time in bandwidth file"},
      {"-5\n" + rest, "Non-integer time in bandwidth file"},
      {" 1600000000\n" + rest, "Non-integer time in bandwidth file"},
      {"1600000000x\n" + rest, "Non-integer time in bandwidth file"},
      {std::to_string(T0 - MAX_MEASUREMENT_AGE - 1) + "\n" + rest,
       "Bandwidth measurement file stale. Age: 259201"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    VoteEntries votes({0xBB});
    StringList headers;
    LogCapture log;
    const std::string path = write_file(dir_, "bad", c.text);
    EXPECT_EQ(dirserv_read_measured_bandwidths(path.c_str(), votes.list(), headers.list()), -1);
    EXPECT_TRUE(log.contains(c.message));
    EXPECT_TRUE(headers.strings().empty());
    EXPECT_FALSE(votes.get(0xBB)->has_measured_bw);
    EXPECT_EQ(dirserv_get_measured_bw_cache_size(), 1);
    EXPECT_EQ(cached(0xAA), 10);
  }
  LogCapture log;
  EXPECT_EQ(dirserv_read_measured_bandwidths(dir_.path("missing").c_str(), nullptr, nullptr),
            -1);
  EXPECT_TRUE(log.contains("Can't open bandwidth file at configured location: " +
                           dir_.path("missing")));
  EXPECT_EQ(dirserv_get_measured_bw_cache_size(), 1);
  // Exactly three days old is not stale yet.
  EXPECT_EQ(dirserv_read_measured_bandwidths(
                file(rest, T0 - MAX_MEASUREMENT_AGE).c_str(), nullptr, nullptr),
            0);
  EXPECT_EQ(cached(0xBB), 99);
}

TEST_F(BwAuth, AnOlderFileDoesNotOverwriteNewerMeasurements)
{
  ASSERT_EQ(dirserv_read_measured_bandwidths(file(relay(0xAA, " bw=10\n")).c_str(), nullptr,
                                             nullptr),
            0);
  // The file is 100 seconds older than the first. It must not replace 0xAA's newer value, but 0xBB
  // has none yet and so takes its value, along with the older stamp.
  ASSERT_EQ(dirserv_read_measured_bandwidths(
                file(relay(0xAA, " bw=20\n") + relay(0xBB, " bw=30\n"), T0 - 100).c_str(),
                nullptr, nullptr),
            0);
  time_t as_of = 0;
  EXPECT_EQ(cached(0xAA, &as_of), 10);
  EXPECT_EQ(as_of, T0);
  EXPECT_EQ(cached(0xBB, &as_of), 30);
  EXPECT_EQ(as_of, T0 - 100);
  // The clock moves together with the stamp, so the newer file is again of age zero when it is
  // read.
  clock_.set(T0 + 50);
  ASSERT_EQ(dirserv_read_measured_bandwidths(file(relay(0xAA, " bw=40\n"), T0 + 50).c_str(),
                                             nullptr, nullptr),
            0);
  EXPECT_EQ(cached(0xAA, &as_of), 40);
  EXPECT_EQ(as_of, T0 + 50);
}

TEST_F(BwAuth, CachedMeasurementsExpireThreeDaysAfterTheirFile)
{
  ASSERT_EQ(dirserv_read_measured_bandwidths(file(relay(0xAA, " bw=10\n")).c_str(), nullptr,
                                             nullptr),
            0);
  // At exactly the maximum age the entry is still kept; one second later, below, it is gone. A
  // fresh file for another relay is read at both points, so 0xAA's own entry isn't renewed.
  clock_.set(T0 + MAX_MEASUREMENT_AGE);
  ASSERT_EQ(dirserv_read_measured_bandwidths(
                file(relay(0xBB, " bw=1\n"), clock_.now()).c_str(), nullptr, nullptr),
            0);
  EXPECT_EQ(cached(0xAA), 10);
  clock_.set(T0 + MAX_MEASUREMENT_AGE + 1);
  ASSERT_EQ(dirserv_read_measured_bandwidths(
                file(relay(0xBB, " bw=2\n"), clock_.now()).c_str(), nullptr, nullptr),
            0);
  EXPECT_EQ(cached(0xAA), -1);
  EXPECT_EQ(cached(0xBB), 2);
  // 0xBB's second value replaced its first, and with 0xAA expired a single entry remains.
  EXPECT_EQ(dirserv_get_measured_bw_cache_size(), 1);
}

// Repeats one byte through the whole identity, like the relays in the files, so the cache can
// match them. Rate and capacity are set alike, so the advertised bandwidth is the same whichever
// of them limits it.
routerinfo_t router(uint8_t id, uint32_t advertised)
{
  routerinfo_t ri;
  memset(&ri, 0, sizeof ri);
  memset(ri.cache_info.identity_digest, id, DIGEST_LEN);
  ri.bandwidthrate = ri.bandwidthcapacity = advertised;
  return ri;
}

TEST_F(BwAuth, CredibleBandwidthIgnoresAdvertisingOnceEnoughRelaysAreMeasured)
{
  ScopedOptions options;
  // The count has to exceed this number, not just reach it: with one measured relay the advertised
  // values still hold, and with two they are ignored.
  options.use("MinMeasuredBWsForAuthToIgnoreAdvertised 1\n");
  // Advertised bandwidth is in bytes and credible bandwidth in kilobytes, so 300000 becomes 300.
  // The 20000000 of cc would be 20000 and runs into the cap of 10000.
  routerinfo_t aa = router(0xAA, 200000), bb = router(0xBB, 300000),
               cc = router(0xCC, 20000000);
  smartlist_t *routers = smartlist_new();
  for (routerinfo_t *ri : {&aa, &bb, &cc})
    smartlist_add(routers, ri);

  ASSERT_EQ(dirserv_read_measured_bandwidths(file(relay(0xAA, " bw=50\n")).c_str(), nullptr,
                                             nullptr),
            0);
  // The credible bandwidth goes by the last count and not by the cache's present size, so the
  // relays are counted again after each file.
  dirserv_count_measured_bws(routers);
  EXPECT_EQ(dirserv_get_last_n_measured_bws(), 1);
  // A relay's own measurement wins over what it advertises even while the count is still too low:
  // 50, not 200.
  EXPECT_EQ(dirserv_get_credible_bandwidth_kb(&aa), 50u);
  EXPECT_EQ(dirserv_get_credible_bandwidth_kb(&bb), 300u);
  EXPECT_EQ(dirserv_get_credible_bandwidth_kb(&cc), 10000u);  // the router list's cap

  ASSERT_EQ(dirserv_read_measured_bandwidths(file(relay(0xBB, " bw=60\n")).c_str(), nullptr,
                                             nullptr),
            0);
  dirserv_count_measured_bws(routers);
  EXPECT_EQ(dirserv_get_last_n_measured_bws(), 2);
  EXPECT_EQ(dirserv_get_credible_bandwidth_kb(&aa), 50u);
  EXPECT_EQ(dirserv_get_credible_bandwidth_kb(&bb), 60u);
  // cc was never measured, and now that advertising is ignored it is credited with nothing.
  EXPECT_EQ(dirserv_get_credible_bandwidth_kb(&cc), 0u);
  // The routers live on the stack, so only the list is freed.
  smartlist_free(routers);
}

}  // namespace
