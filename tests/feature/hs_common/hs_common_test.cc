// Onion-service time periods, shared random values of the ring and ring
// positions, checked against the byte layouts computed here.
#include "feature/hs_common/hs_common.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "feature/hs_common/hs_common_internal.h"
#include "feature/hs_common/shared_random_client.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/encoding/binascii.h"
#include "support/consensus.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "hs_test_net.h"
#include "hs_test_util.h"

namespace {

using hstest::be8;
using hstest::bytes_of;

// Exactly 20454 days of 86400 seconds after the epoch, so adding hours times 3600 gives that time
// of day in UTC.
constexpr time_t kDay = 1767225600;  // 2026-01-01 00:00:00 UTC, a Thursday

// Copies 32 bytes without checking the length, so the string must have at least that many.
ed25519_public_key_t pk_of(const std::string &bytes)
{
  ed25519_public_key_t pk;
  memcpy(pk.pubkey, bytes.data(), 32);
  return pk;
}

// Copies a 32-byte value and frees the original, so the pointer is dead afterwards. Null is not
// handled.
std::string take(uint8_t *p)
{
  std::string s = bytes_of(p, 32);
  zub_free(p);
  return s;
}

// A consensus the hooks report as live, one-hour rounds.
class PeriodTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The time asked for is ignored: whatever is in `live_` counts as live.
    hs_common_hooks()->networkstatus_get_live_consensus = [](time_t) { return live_; };
  }
  void TearDown() override
  {
    networkstatus_vote_free(live_);
    // The flag is global, and the length test sets it from its table.
    get_options_mutable()->TestingZubNetwork = 0;
  }
  // Installs a new live consensus and frees the one before, so a pointer from an earlier call is
  // no longer valid. Entries of `params` are "name=value" texts, copied into the list.
  networkstatus_t *live(time_t valid_after, std::vector<std::string> params = {})
  {
    networkstatus_vote_free(live_);
    live_ = empty_consensus(FLAV_MICRODESC, valid_after);
    for (const auto &p : params)
      smartlist_add(live_->net_params, zub_strdup(p.c_str()));
    return live_;
  }

  HookRestore<hs_common_hooks_t> restore_{hs_common_hooks()};
  static inline networkstatus_t *live_ = nullptr;
};

TEST_F(PeriodTest, PeriodsTurnAtNoonWithTheDefaultLength)
{
  live(kDay);
  EXPECT_EQ(get_time_period_length(), 1440u);
  // Minutes since the epoch less the 720-minute offset, in days.
  const uint64_t before_noon = hs_get_time_period_num(kDay + 12 * 3600 - 1);
  // One second before noon is minute 29454479. Less 720 that is 29453759, and divided by 1440 it
  // rounds down to 20453. At noon the minute is 29454480, which leaves 29453760, exactly 20454
  // periods.
  EXPECT_EQ(before_noon, (uint64_t(kDay + 12 * 3600 - 1) / 60 - 720) / 1440);
  EXPECT_EQ(hs_get_time_period_num(kDay + 12 * 3600), before_noon + 1);
  EXPECT_EQ(hs_get_next_time_period_num(kDay + 12 * 3600 - 1), before_noon + 1);
  EXPECT_EQ(hs_get_previous_time_period_num(kDay + 12 * 3600 - 1), before_noon - 1);
  for (time_t t : {kDay + 1, kDay + 12 * 3600 - 1}) {
    SCOPED_TRACE(t - kDay);
    EXPECT_EQ(hs_get_start_time_of_next_time_period(t), kDay + 12 * 3600);
  }
  // Noon itself already belongs to the new period, so the next one starts a day later, 36 hours
  // after midnight.
  EXPECT_EQ(hs_get_start_time_of_next_time_period(kDay + 12 * 3600), kDay + 36 * 3600);
  // Time 0 is the network's time: the live consensus's valid-after.
  live(kDay + 12 * 3600);
  EXPECT_EQ(hs_get_time_period_num(0), before_noon + 1);
  EXPECT_EQ(hs_get_start_time_of_next_time_period(0), kDay + 36 * 3600);
}

TEST_F(PeriodTest, LengthFollowsTheConsensusOrTheTestNetworkRun)
{
  // The parameter is held between 30 and 14400 minutes, so 10 becomes 30 and 999999 becomes 14400.
  // On a test network it is ignored and the length is 24 rounds: 10 seconds each make 240 seconds,
  // or 4 minutes. Rounds of 2 seconds make 48, which rounds down to 0, so 1 is used and a bug is
  // reported.
  struct {
    std::vector<std::string> params;
    bool testing;
    long interval;  // seconds per round
    uint64_t expected;
    bool bug;
  } cases[] = {
      {{}, false, 3600, 1440, false},
      {{"hsdir_interval=60"}, false, 3600, 60, false},
      {{"hsdir_interval=10"}, false, 3600, 30, false},
      {{"hsdir_interval=999999"}, false, 3600, 14400, false},
      // A test network: the protocol run, in whole minutes.
      {{"hsdir_interval=60"}, true, 10, 4, false},
      {{}, true, 20, 8, false},
      {{}, true, 2, 1, true},  // a run of 48 seconds would give no length
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expected);
    networkstatus_t *ns = live(kDay, c.params);
    // The length of a round is read from the consensus as the time between these two fields.
    ns->fresh_until = ns->valid_after + c.interval;
    get_options_mutable()->TestingZubNetwork = c.testing;
    LogCapture logs;
    EXPECT_EQ(get_time_period_length(), c.expected);
    EXPECT_EQ(logs.contains("Bug: "), c.bug);
  }
}

TEST_F(PeriodTest, DisasterValueIsFixedPerPeriodAndLength)
{
  live(kDay);  // no shared random values in it
  const uint64_t tp = hs_get_time_period_num(0);
  const std::string a = take(hs_get_current_srv(tp, nullptr));
  EXPECT_EQ(a, hstest::disaster_srv(tp, 1440));
  EXPECT_EQ(take(hs_get_previous_srv(tp, nullptr)), a);
  EXPECT_EQ(take(hs_get_current_srv(tp, live_)), a);
  const std::string next = take(hs_get_current_srv(tp + 1, nullptr));
  EXPECT_EQ(next, hstest::disaster_srv(tp + 1, 1440));
  EXPECT_NE(next, a);
  // A third period pushes the first out of the cache; all stay right.
  EXPECT_EQ(take(hs_get_current_srv(tp + 2, nullptr)), hstest::disaster_srv(tp + 2, 1440));
  EXPECT_EQ(take(hs_get_current_srv(tp, nullptr)), a);
  // A new period length gives new values for the same numbers.
  live(kDay, {"hsdir_interval=60"});
  // The value cached for this period number was made with 1440 minutes, so it must not be returned
  // now.
  EXPECT_EQ(take(hs_get_current_srv(tp, nullptr)), hstest::disaster_srv(tp, 60));

  // Values the consensus has are copied.
  live(kDay);
  auto *srv = zub_new_zero<sr_srv_t>();
  memset(srv->value, 0x5a, sizeof(srv->value));
  live_->sr_info.previous_srv = srv;
  EXPECT_EQ(take(hs_get_previous_srv(tp, nullptr)), std::string(32, '\x5a'));
  // Only the previous value was set, so the current one still falls back to the computed value.
  EXPECT_EQ(take(hs_get_current_srv(tp, nullptr)), a);
}

TEST_F(PeriodTest, WithoutALiveConsensusTheValuesAreTheDisasterOnesAfterABugReport)
{
  const time_t saved = approx_time();
  // No consensus supplies a time here, so the approximate clock is set to a known one. It is
  // global and is put back at the end.
  update_approx_time(kDay);
  LogCapture logs;
  // With no consensus to read a length from, the default of 1440 minutes applies.
  EXPECT_EQ(take(hs_get_current_srv(5, nullptr)), hstest::disaster_srv(5, 1440));
  EXPECT_TRUE(logs.contains("Bug: "));
  update_approx_time(saved);
}

TEST(RingPositions, MatchTheLayoutsOverRandomKeysPeriodsAndLengths)
{
  std::mt19937_64 rng(76);
  for (int round = 0; round < 200; ++round) {
    const std::string pk = hstest::random_bytes(rng, 32);
    const std::string srv = hstest::random_bytes(rng, 32);
    const uint64_t period = rng() % 100000;
    // The default length, then a random one from the allowed 30 to 14400 minutes.
    for (uint64_t length : {uint64_t(1440), uint64_t(30 + rng() % 14371)}) {
      const ed25519_public_key_t key = pk_of(pk);
      uint8_t out[32];
      build_hsdir_index(&key, reinterpret_cast<const uint8_t *>(srv.data()), period, length, out);
      EXPECT_EQ(bytes_of(out, 32), hstest::node_index(pk, srv, period, length));
      // Replica numbers from 1 to 16, as they count from 1.
      const uint64_t replica = 1 + rng() % 16;
      build_hs_index(replica, &key, period, length, out);
      EXPECT_EQ(bytes_of(out, 32), hstest::service_index(pk, replica, period, length));
      get_disaster_srv(period, length, out);
      EXPECT_EQ(bytes_of(out, 32), hstest::disaster_srv(period, length));
    }
  }
}

// The node list's three positions of one relay, at every hour of a day:
// between noon and midnight a new period has started but its value has
// not come yet.
TEST(RingPositions, NodeListIndexesOverADay)
{
  HsNet net;
  std::mt19937_64 rng(11);
  std::vector<HsRelay> relays = HsNet::relays(2, rng);
  const std::string cur = hstest::random_bytes(rng, 32), prev = hstest::random_bytes(rng, 32);
  for (int hour = 0; hour < 24; ++hour) {
    SCOPED_TRACE(hour);
    dirgen::NsLayout layout;
    layout.valid_after = kDay + hour * 3600;
    // A 32-byte value takes 43 base64 characters without padding, so one "=" completes it to 44.
    layout.extra_header = {"shared-rand-previous-value 9 " + dirgen::b64_nopad(prev) + "=",
                           "shared-rand-current-value 9 " + dirgen::b64_nopad(cur) + "="};
    networkstatus_t *ns = net.install(relays, layout);
    ASSERT_NE(ns, nullptr);
    ASSERT_NE(ns->sr_info.current_srv, nullptr);
    const bool between = hour >= 12;
    EXPECT_EQ(hs_in_period_between_tp_and_srv(ns, approx_time()), between);
    EXPECT_EQ(hs_in_period_between_tp_and_srv(nullptr, approx_time()), between);

    // The period number goes up by one at hour 12, when the minutes less 720 reach the next
    // multiple of 1440.
    const uint64_t tp = (uint64_t(layout.valid_after) / 60 - 720) / 1440;
    EXPECT_EQ(hs_get_time_period_num(0), tp);
    const std::string &pk = relays[0].ed_pk;
    std::string fetch, first, second;
    // Call the morning's period N. The first store position uses the previous value with N, and
    // the second the current value with N + 1, all day long. After noon `tp` is N + 1, hence `tp -
    // 1` here and `tp + 1` in the other branch. Only the fetch position moves at noon, from the
    // first pair to the second.
    if (between) {
      fetch = hstest::node_index(pk, cur, tp, 1440);
      first = hstest::node_index(pk, prev, tp - 1, 1440);
      second = fetch;
    } else {
      fetch = hstest::node_index(pk, prev, tp, 1440);
      first = fetch;
      second = hstest::node_index(pk, cur, tp + 1, 1440);
    }
    const node_t *n = HsNet::node(relays[0]);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(bytes_of(n->hsdir_index.fetch, 32), fetch);
    EXPECT_EQ(bytes_of(n->hsdir_index.store_first, 32), first);
    EXPECT_EQ(bytes_of(n->hsdir_index.store_second, 32), second);
  }
}

TEST(RingPositions, NoConsensusIsNeverBetweenPeriodAndValue)
{
  HsNet net;
  // Nothing has been installed in the net, so the null argument finds no live consensus to fall
  // back on, and the answer must be 0.
  EXPECT_EQ(hs_in_period_between_tp_and_srv(nullptr, kDay), 0);
}

}  // namespace
