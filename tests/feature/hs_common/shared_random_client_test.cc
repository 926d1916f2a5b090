// Shared random values for clients: the text form, the control-port
// strings and the start of the protocol run.
#include "feature/hs_common/shared_random_client.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "feature/dircommon/voting_schedule.h"
#include "feature/hs_common/hs_common.h"
#include "feature/hs_common/shared_random_client_internal.h"
#include "lib/container/smartlist.h"
#include "lib/wallclock/wallclock.h"
#include "support/consensus.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

// Checks how clients read shared random values from a consensus and work out when a protocol run
// began. The fixture replaces the hooks for the live and the latest consensus with ones that
// return its own pointers, so each test decides what the code finds. Values go through the text
// form and back, and run times are checked with a consensus given, with the live one and with
// none, where the voting schedule decides.
constexpr time_t kMay1 = 1525132800;  // 2018-05-01 00:00:00 UTC

// The consensus the hooks report as live and as latest while it lives.
class SrTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    voting_schedule = voting_schedule_t{};
    // The lambdas capture nothing and so can reach only static members, which is why live_ and
    // latest_ are static.
    hs_common_hooks()->networkstatus_get_live_consensus = [](time_t) { return live_; };
    hs_common_hooks()->networkstatus_get_latest_consensus = [] { return latest_; };
  }
  void TearDown() override
  {
    // Frees the consensus and then clears the pointers to it, as statics would carry them into the
    // next test. The hooks themselves come back when restore_ is destroyed.
    networkstatus_vote_free(owned_);
    live_ = latest_ = nullptr;
    voting_schedule = voting_schedule_t{};
  }
  networkstatus_t *consensus(time_t valid_after)
  {
    // Only one consensus exists at a time: a second call frees the first, so live_ and latest_
    // must not still point to it.
    networkstatus_vote_free(owned_);
    owned_ = empty_consensus(FLAV_MICRODESC, valid_after);
    return owned_;
  }
  // The bytes count up from `first`. The tests hand the result to a consensus and do not free it
  // themselves.
  static sr_srv_t *value(uint8_t first, uint64_t reveals)
  {
    auto *srv = zub_new_zero<sr_srv_t>();
    srv->num_reveals = reveals;
    for (int i = 0; i < SR_SRV_VALUE_LEN; ++i)
      srv->value[i] = uint8_t(first + i);
    return srv;
  }

  HookRestore<hs_common_hooks_t> restore_{hs_common_hooks()};
  networkstatus_t *owned_ = nullptr;
  static inline networkstatus_t *live_ = nullptr;
  static inline networkstatus_t *latest_ = nullptr;
};

TEST_F(SrTest, TextFormRoundTripsThroughTheLineParser)
{
  std::mt19937_64 rng(7);
  for (int round = 0; round < 50; ++round) {
    sr_srv_t srv{};
    srv.num_reveals = rng();
    for (auto &b : srv.value)
      b = uint8_t(rng());
    char text[SR_SRV_VALUE_BASE64_LEN + 1];
    sr_srv_encode(text, sizeof(text), &srv);
    ASSERT_EQ(strlen(text), size_t(SR_SRV_VALUE_BASE64_LEN));
    // 32 bytes make 44 base64 characters, the last of them padding.
    EXPECT_EQ(text[43], '=');

    const std::string reveals = std::to_string(srv.num_reveals);
    smartlist_t *args = smartlist_new();
    // The list borrows both strings, the count first and the value second; freeing it leaves them
    // alone.
    smartlist_add(args, const_cast<char *>(reveals.c_str()));
    smartlist_add(args, text);
    sr_srv_t *back = sr_parse_srv(args);
    smartlist_free(args);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->num_reveals, srv.num_reveals);
    EXPECT_EQ(memcmp(back->value, srv.value, SR_SRV_VALUE_LEN), 0);
    zub_free(back);

    char *control = srv_to_control_string(&srv);
    EXPECT_STREQ(control, text);
    zub_free(control);
  }
}

TEST_F(SrTest, ControlStringsReadTheLatestConsensusLiveOrNot)
{
  // Without a consensus the result is an empty string rather than null, and the caller frees it
  // all the same.
  char *cur = sr_get_current_for_control();
  char *prev = sr_get_previous_for_control();
  EXPECT_STREQ(cur, "");
  EXPECT_STREQ(prev, "");
  zub_free(cur);
  zub_free(prev);

  networkstatus_t *ns = consensus(kMay1);
  latest_ = ns;  // not live
  ns->sr_info.current_srv = value(0, 3);
  cur = sr_get_current_for_control();
  prev = sr_get_previous_for_control();
  // The value is the bytes 0 to 31; the first three, 00 01 02, give "AAEC".
  EXPECT_STREQ(cur, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  EXPECT_STREQ(prev, "");
  zub_free(cur);
  zub_free(prev);
}

TEST_F(SrTest, ValuesComeFromTheGivenOrTheLiveConsensus)
{
  networkstatus_t *ns = consensus(kMay1);
  ns->sr_info.current_srv = value(1, 1);
  ns->sr_info.previous_srv = value(2, 2);
  // Compares pointers: the value returned is the one inside the consensus, not a copy.
  EXPECT_EQ(sr_get_current(ns), ns->sr_info.current_srv);
  EXPECT_EQ(sr_get_previous(ns), ns->sr_info.previous_srv);
  {
    LogCapture logs;
    EXPECT_EQ(sr_get_current(nullptr), nullptr);
    EXPECT_EQ(sr_get_previous(nullptr), nullptr);
    // The text stops at "sr_get_" so that it matches the message of both functions.
    EXPECT_EQ(logs.count("Non-fatal assertion !(!c) failed in sr_get_"), 2)
        << "asked without a live consensus";
  }
  live_ = ns;
  EXPECT_EQ(sr_get_current(nullptr), ns->sr_info.current_srv);
  EXPECT_EQ(sr_get_previous(nullptr), ns->sr_info.previous_srv);
}

TEST_F(SrTest, ProtocolRunsStartAtMidnightOfTheRound)
{
  // One-hour rounds, a consensus valid after 13:00: the run began at
  // midnight, the one before a day earlier.
  networkstatus_t *ns = consensus(kMay1 + 13 * 3600);
  live_ = ns;
  EXPECT_EQ(get_voting_interval(), 3600);
  // A run is 24 rounds. The 13:00 round is number 13 of its run, so the start lies 13 hours back.
  EXPECT_EQ(sr_state_get_start_time_of_current_protocol_run_internal(ns), kMay1);
  EXPECT_EQ(sr_state_get_start_time_of_current_protocol_run(), kMay1);
  EXPECT_EQ(sr_state_get_start_time_of_previous_protocol_run(), kMay1 - 86400);
  EXPECT_EQ(sr_state_get_phase_duration(), 12u * 3600);
  EXPECT_EQ(sr_state_get_protocol_run_duration(), 24u * 3600);

  // Half-hour rounds: 24 of them from 12:00 on.
  ns->fresh_until = ns->valid_after + 1800;
  EXPECT_EQ(sr_state_get_start_time_of_current_protocol_run_internal(ns), kMay1 + 12 * 3600);
  EXPECT_EQ(sr_state_get_phase_duration_internal(ns), 12u * 1800);
}

TEST_F(SrTest, WithoutAConsensusTheRunFollowsTheVotingSchedule)
{
  // The fixture restores only hooks and schedule, so options and clock are saved and put back
  // here.
  or_options_t *o = get_options_mutable();
  const int saved_interval = o->V3AuthVotingInterval;
  const int saved_initial = o->TestingV3AuthInitialVotingInterval;
  o->V3AuthVotingInterval = 3600;
  // Set to differ from the normal interval: with half-hour rounds the one at 13:30 would have
  // begun at 13:30, not 13:00.
  o->TestingV3AuthInitialVotingInterval = 1800;
  const time_t saved_now = approx_time();
  update_approx_time(kMay1 + 13 * 3600 + 1800);
  // The schedule's next start is 14:00; the round holding it began at 13:00.
  EXPECT_EQ(get_start_time_of_current_round_internal(nullptr), kMay1 + 13 * 3600);
  EXPECT_EQ(sr_state_get_start_time_of_current_protocol_run_internal(nullptr), kMay1);
  o->V3AuthVotingInterval = saved_interval;
  o->TestingV3AuthInitialVotingInterval = saved_initial;
  update_approx_time(saved_now);
}

}  // namespace
