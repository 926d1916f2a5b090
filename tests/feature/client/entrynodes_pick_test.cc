// Choosing guards for circuits: pick order, outcomes, retries and the
// upgrade of circuits that wait for a better guard.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/or/circuit.h"
#include "core/or/extend_info.h"
#include "feature/dircommon/directory.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "support/log_capture.h"
#include "entrynodes_fixture.h"

namespace {

// A context over 30 guard relays, all with descriptors, its primary list
// built: three sampled, unconfirmed guards.
class GuardPickTest : public GuardTest {
 public:
  void SetUp() override
  {
    GuardTest::SetUp();
    install(guard_relays(30));
    give_descriptors();
    gs_ = get_guard_selection_info();
    entry_guards_update_all(gs_);
    ASSERT_EQ(smartlist_len(gs_->primary_entry_guards), 3);
  }
  void TearDown() override
  {
    for (circuit_guard_state_t *s : states_)
      circuit_guard_state_free(s);
    for (origin_circuit_t *c : circs_) {
      circuit_guard_state_free(c->guard_state);
      zub_free(c);
    }
    GuardTest::TearDown();
  }
  entry_guard_t *primary(int i)
  {
    return static_cast<entry_guard_t *>(smartlist_get(gs_->primary_entry_guards, i));
  }
  // A non-primary sampled guard, the n-th in sample order.
  entry_guard_t *other(int n)
  {
    SMARTLIST_FOREACH_BEGIN (gs_->sampled_entry_guards, entry_guard_t *, g) {
      if (!g->is_primary && n-- == 0)
        return g;
    } SMARTLIST_FOREACH_END(g);
    return nullptr;
  }
  int node_index(const entry_guard_t *g)
  {
    for (size_t i = 0; i < relays_.size(); ++i)
      if (!memcmp(relays_[i].identity.data(), g->identity, DIGEST_LEN))
        return static_cast<int>(i);
    return -1;
  }
  void drop_descriptor(const entry_guard_t *g)
  {
    routerinfo_t *ri = node_get_mutable_by_id(g->identity)->ri;
    nodelist_remove_routerinfo(ri);
  }
  // Guards fail after they were tried.
  void fail(entry_guard_t *g)
  {
    if (!g->last_tried_to_connect)
      g->last_tried_to_connect = approx_time();
    circuit_guard_state_t *s = circuit_guard_state_new(g, CGS_USE_WHEN_BUILT, nullptr);
    entry_guard_failed(&s);
    circuit_guard_state_free(s);
  }
  void confirm(entry_guard_t *g)
  {
    circuit_guard_state_t *s = circuit_guard_state_new(g, CGS_USE_WHEN_BUILT, nullptr);
    entry_guard_succeeded(&s);
    circuit_guard_state_free(s);
  }
  // Picks and keeps the state; the guard picked, or null.
  entry_guard_t *pick(guard_usage_t usage, circuit_guard_state_t **state_out = nullptr)
  {
    const node_t *n = nullptr;
    circuit_guard_state_t *s = nullptr;
    if (entry_guard_pick_for_circuit(gs_, usage, nullptr, &n, &s) < 0) {
      EXPECT_EQ(n, nullptr);
      EXPECT_EQ(s, nullptr);
      return nullptr;
    }
    states_.push_back(s);
    if (state_out)
      *state_out = s;
    entry_guard_t *g = entry_guard_handle_get(s->guard);
    EXPECT_EQ(node_get_by_id(g->identity), n);
    return g;
  }
  origin_circuit_t *circuit(entry_guard_t *g, uint8_t state, time_t set_at,
                            entry_guard_restriction_t *rst = nullptr)
  {
    auto *c = zub_new_zero<origin_circuit_t>();
    c->guard_state = circuit_guard_state_new(g, state, rst);
    c->guard_state->state_set_at = set_at;
    circs_.push_back(c);
    return c;
  }

  guard_selection_t *gs_ = nullptr;
  std::vector<circuit_guard_state_t *> states_;
  std::vector<origin_circuit_t *> circs_;
};

TEST_F(GuardPickTest, RetryScheduleRows)
{
  constexpr time_t hour = 3600, day = 86400;
  const time_t now = 1000000000;
  struct Case {
    time_t failing_for;
    int primary, other;
  } cases[] = {
      {-5, 600, 3600},  // failing_since in the future
      {6 * hour, 600, 3600},
      {6 * hour + 1, 5400, 14400},
      {4 * day, 5400, 14400},
      {4 * day + 1, 14400, 64800},
      {7 * day, 14400, 64800},
      {7 * day + 1, 32400, 129600},
      {400 * day, 32400, 129600},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(get_retry_schedule(now - c.failing_for, now, 1), c.primary) << c.failing_for;
    EXPECT_EQ(get_retry_schedule(now - c.failing_for, now, 0), c.other) << c.failing_for;
  }
}

TEST_F(GuardPickTest, RetryCheckWaitsForTheDelay)
{
  entry_guard_t *g = primary(0);
  g->last_tried_to_connect = approx_time();
  fail(g);
  EXPECT_FALSE(g->is_usable_filtered_guard);
  update_approx_time(approx_time() + 599);
  entry_guard_consider_retry(g);
  EXPECT_EQ(g->is_reachable, GUARD_REACH_NO);
  update_approx_time(approx_time() + 1);
  entry_guard_consider_retry(g);
  EXPECT_EQ(g->is_reachable, GUARD_REACH_MAYBE);
  EXPECT_TRUE(g->is_usable_filtered_guard);
  EXPECT_NE(g->failing_since, 0);
}

// The order of picks, case by case: each arranges the context, picks,
// and names the guard that must come out.
TEST_F(GuardPickTest, PickOrder)
{
  struct Case {
    const char *what;
    guard_usage_t usage;
    std::function<entry_guard_t *(GuardPickTest *)> arrange;  // the expected guard
    uint8_t state;
    bool pending;
  } cases[] = {
      {"first primary", GUARD_USAGE_TRAFFIC, [](GuardPickTest *t) { return t->primary(0); },
       CGS_USE_WHEN_BUILT, false},
      {"first primary down", GUARD_USAGE_TRAFFIC,
       [](GuardPickTest *t) {
         t->fail(t->primary(0));
         return t->primary(1);
       },
       CGS_USE_WHEN_BUILT, false},
      {"traffic skips a primary without descriptor", GUARD_USAGE_TRAFFIC,
       [](GuardPickTest *t) {
         t->drop_descriptor(t->primary(0));
         return t->primary(1);
       },
       CGS_USE_WHEN_BUILT, false},
      {"directory does not need one", GUARD_USAGE_DIRGUARD,
       [](GuardPickTest *t) {
         t->drop_descriptor(t->primary(0));
         get_options_mutable()->NumDirectoryGuards = 1;
         return t->primary(0);
       },
       CGS_USE_WHEN_BUILT, false},
      {"confirmed after the primaries", GUARD_USAGE_TRAFFIC,
       [](GuardPickTest *t) {
         for (int i = 0; i < 3; ++i)
           t->confirm(t->primary(i));
         entry_guard_t *c = t->other(0);
         t->confirm(c);
         for (int i = 0; i < 3; ++i)
           t->fail(t->primary(i));
         return c;
       },
       CGS_USE_IF_NONE_BETTER, true},
      {"random after the confirmed", GUARD_USAGE_TRAFFIC,
       [](GuardPickTest *t) {
         for (int i = 0; i < 3; ++i)
           t->fail(t->primary(i));
         return static_cast<entry_guard_t *>(nullptr);
       },
       CGS_USE_IF_NONE_BETTER, true},
  };
  for (const Case &c : cases) {
    drop_all();
    GuardPickTest::SetUp();
    entry_guard_t *expected = c.arrange(this);
    const time_t before = approx_time();
    for (int i = 0; i < 3; ++i)
      primary(i)->last_tried_to_connect = before;
    update_approx_time(before + 1);
    circuit_guard_state_t *s = nullptr;
    entry_guard_t *g = pick(c.usage, &s);
    ASSERT_NE(g, nullptr) << c.what;
    if (expected) {
      EXPECT_EQ(g, expected) << c.what;
    } else {
      EXPECT_TRUE(!g->is_primary && g->confirmed_idx < 0) << c.what;
    }
    EXPECT_EQ(s->state, c.state) << c.what;
    EXPECT_EQ(g->is_pending, c.pending) << c.what;
    EXPECT_EQ(g->last_tried_to_connect, approx_time()) << c.what;
    // With one guard to use, no other primary guard counts as tried.
    for (int i = 0; i < 3; ++i)
      if (primary(i) != g) {
        EXPECT_EQ(primary(i)->last_tried_to_connect, before) << c.what;
      }
  }
}

TEST_F(GuardPickTest, PendingGuardsAreNotHandedOutTwice)
{
  for (int i = 0; i < 3; ++i)
    fail(primary(i));
  entry_guard_t *a = pick(GUARD_USAGE_TRAFFIC);
  entry_guard_t *b = pick(GUARD_USAGE_TRAFFIC);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  circuit_guard_state_t *s = states_.back();
  states_.pop_back();
  entry_guard_cancel(&s);
  EXPECT_EQ(s, nullptr);
  EXPECT_FALSE(b->is_pending);
}

TEST_F(GuardPickTest, SeveralPrimariesToUseShareTheAttempts)
{
  get_options_mutable()->NumEntryGuards = 2;
  int seen[3] = {};
  for (int round = 0; round < 60; ++round) {
    entry_guard_t *g = pick(GUARD_USAGE_TRAFFIC);
    for (int i = 0; i < 3; ++i)
      seen[i] += g == primary(i);
  }
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
  EXPECT_EQ(seen[2], 0);
}

TEST_F(GuardPickTest, NothingAvailableMarksEverythingForRetry)
{
  LogCapture logs(LOG_INFO);
  SMARTLIST_FOREACH(gs_->sampled_entry_guards, entry_guard_t *, g, {
    g->last_tried_to_connect = approx_time();
    fail(g);
  });
  EXPECT_EQ(pick(GUARD_USAGE_DIRGUARD), nullptr);
  EXPECT_TRUE(logs.contains("Absolutely no sampled guards were available."));
  SMARTLIST_FOREACH(gs_->sampled_entry_guards, entry_guard_t *, g,
                    EXPECT_EQ(g->is_reachable, GUARD_REACH_MAYBE));
  EXPECT_NE(pick(GUARD_USAGE_DIRGUARD), nullptr);
}

TEST_F(GuardPickTest, OutcomesMoveStates)
{
  struct Case {
    const char *what;
    std::function<entry_guard_t *(GuardPickTest *)> guard;
    uint8_t from;
    guard_usable_t answer;
    uint8_t to;
  } cases[] = {
      {"primary", [](GuardPickTest *t) { return t->primary(0); }, CGS_USE_WHEN_BUILT,
       GUARD_USABLE_NOW, CGS_COMPLETE},
      // Fewer confirmed guards than primary slots: confirming it makes it primary.
      {"random guard becomes primary", [](GuardPickTest *t) { return t->other(0); },
       CGS_USE_IF_NONE_BETTER, GUARD_USABLE_NOW, CGS_COMPLETE},
      {"confirmed guard outside a full primary list",
       [](GuardPickTest *t) {
         for (int i = 0; i < 3; ++i)
           t->confirm(t->primary(i));
         return t->other(0);
       },
       CGS_USE_IF_NONE_BETTER, GUARD_MAYBE_USABLE_LATER, CGS_WAIT_FOR_BETTER},
  };
  for (const Case &c : cases) {
    drop_all();
    GuardPickTest::SetUp();
    entry_guard_t *g = c.guard(this);
    g->is_pending = 1;
    circuit_guard_state_t *s = circuit_guard_state_new(g, c.from, nullptr);
    states_.push_back(s);
    update_approx_time(approx_time() + 5);
    EXPECT_EQ(entry_guard_succeeded(&s), c.answer) << c.what;
    EXPECT_EQ(s->state, c.to) << c.what;
    EXPECT_EQ(s->state_set_at, approx_time()) << c.what;
    EXPECT_EQ(g->is_reachable, GUARD_REACH_YES) << c.what;
    EXPECT_FALSE(g->is_pending) << c.what;
    EXPECT_GE(g->confirmed_idx, 0) << c.what;
    entry_guard_failed(&s);
    EXPECT_EQ(s->state, CGS_DEAD) << c.what;
    EXPECT_EQ(g->is_reachable, GUARD_REACH_NO) << c.what;
    EXPECT_EQ(g->failing_since, approx_time()) << c.what;
  }
}

// A success through a non-primary guard after a long silence means the
// network was down, not the primaries.
TEST_F(GuardPickTest, LikelyDownRule)
{
  for (time_t silence : {600, 601}) {
    drop_all();
    GuardPickTest::SetUp();
    for (int i = 0; i < 3; ++i)
      confirm(primary(i));
    for (int i = 0; i < 3; ++i) {
      primary(i)->last_tried_to_connect = approx_time();
      fail(primary(i));
    }
    gs_->last_time_on_internet = approx_time() - silence;
    circuit_guard_state_t *s = circuit_guard_state_new(other(0), CGS_USE_IF_NONE_BETTER, nullptr);
    states_.push_back(s);
    entry_guard_succeeded(&s);
    EXPECT_EQ(primary(0)->is_reachable, silence > 600 ? GUARD_REACH_MAYBE : GUARD_REACH_NO)
        << silence;
    EXPECT_EQ(gs_->last_time_on_internet, approx_time());
  }
}

TEST_F(GuardPickTest, PrunedGuardAnswersNever)
{
  entry_guard_t *g = primary(0);
  circuit_guard_state_t *s = circuit_guard_state_new(g, CGS_USE_WHEN_BUILT, nullptr);
  states_.push_back(s);
  smartlist_remove(gs_->sampled_entry_guards, g);
  remove_guard_from_lists(gs_, g);
  entry_guard_free(g);
  EXPECT_EQ(entry_guard_succeeded(&s), GUARD_USABLE_NEVER);
  entry_guard_failed(&s);
  EXPECT_EQ(s->state, CGS_USE_WHEN_BUILT);
  EXPECT_FALSE(entry_guard_could_succeed(s));
}

TEST_F(GuardPickTest, UpgradingWaitingCircuits)
{
  struct Case {
    const char *what;
    time_t blocker_age;   // age of a higher-priority attempt; -1: none
    bool complete_better; // a complete circuit of higher priority exists
    bool restricted;      // the best waiting circuit carries a restriction
    int upgraded;
  } cases[] = {
      {"free", -1, false, false, 2},
      {"attempt younger than the timeout", 14, false, false, 0},
      {"attempt at the timeout", 15, false, false, 2},
      {"better complete circuit", -1, true, false, 0},
      {"restriction on the best", -1, false, true, 1},
  };
  for (const Case &c : cases) {
    drop_all();
    GuardPickTest::SetUp();
    for (int i = 0; i < 3; ++i)
      confirm(primary(i));
    entry_guard_t *better = other(0);
    entry_guard_t *best_waiting = other(1);
    confirm(better);
    confirm(best_waiting);
    for (int i = 0; i < 3; ++i) {
      primary(i)->last_tried_to_connect = approx_time();
      fail(primary(i));
    }
    const time_t now = approx_time();
    smartlist_t *all = smartlist_new();
    entry_guard_restriction_t *rst = nullptr;
    if (c.restricted) {
      rst = zub_new_zero<entry_guard_restriction_t>();
      rst->type = RST_EXIT_NODE;
    }
    smartlist_add(all, circuit(best_waiting, CGS_WAIT_FOR_BETTER, now - 100, rst));
    smartlist_add(all, circuit(best_waiting, CGS_WAIT_FOR_BETTER, now - 50));
    if (c.blocker_age >= 0)
      smartlist_add(all, circuit(better, CGS_USE_IF_NONE_BETTER, now - c.blocker_age));
    if (c.complete_better)
      smartlist_add(all, circuit(better, CGS_COMPLETE, now - 1));
    smartlist_t *out = smartlist_new();
    EXPECT_EQ(entry_guards_upgrade_waiting_circuits(gs_, all, out), c.upgraded > 0) << c.what;
    EXPECT_EQ(smartlist_len(out), c.upgraded) << c.what;
    SMARTLIST_FOREACH(out, origin_circuit_t *, circ,
                      EXPECT_EQ(circ->guard_state->state, CGS_COMPLETE));
    smartlist_free(out);
    smartlist_free(all);
  }
}

TEST_F(GuardPickTest, NoUpgradeWhileAPrimaryMayWork)
{
  confirm(other(0));
  smartlist_t *all = smartlist_new();
  smartlist_add(all, circuit(other(0), CGS_WAIT_FOR_BETTER, approx_time()));
  smartlist_t *out = smartlist_new();
  EXPECT_EQ(entry_guards_upgrade_waiting_circuits(gs_, all, out), 0);
  smartlist_free(out);
  smartlist_free(all);
}

TEST_F(GuardPickTest, WaitingStateExpires)
{
  circuit_guard_state_t *s = circuit_guard_state_new(other(0), CGS_WAIT_FOR_BETTER, nullptr);
  states_.push_back(s);
  s->state_set_at = approx_time() - 600;
  EXPECT_FALSE(entry_guard_state_should_expire(s));
  s->state_set_at -= 1;
  EXPECT_TRUE(entry_guard_state_should_expire(s));
  s->state = CGS_COMPLETE;
  EXPECT_FALSE(entry_guard_state_should_expire(s));
  EXPECT_FALSE(entry_guard_state_should_expire(nullptr));
}

// Microdescriptor fetches avoid outdated directory servers only when at
// least ten guards are usable.
TEST_F(GuardPickTest, MicrodescriptorRestrictionNeedsTenGuards)
{
  for (int usable : {9, 10}) {
    drop_all();
    GuardTest::SetUp();
    install(guard_relays(30), {"guard-min-filtered-sample-size=1"});
    gs_ = get_guard_selection_info();
    for (int i = 0; i < usable; ++i)
      add(gs_, i);
    circuit_guard_state_t *s = nullptr;
    ASSERT_NE(guards_choose_dirguard(DIR_PURPOSE_FETCH_MICRODESC, &s), nullptr);
    states_.push_back(s);
    EXPECT_EQ(s->restrictions != nullptr, usable >= 10) << usable;
    if (s->restrictions) {
      EXPECT_EQ(s->restrictions->type, RST_OUTDATED_MD_DIRSERVER);
    }
    EXPECT_EQ(smartlist_len(gs_->sampled_entry_guards), usable);
  }
}

TEST_F(GuardPickTest, ChooseGuardAvoidsTheExit)
{
  cpath_build_state_t state = {};
  extend_info_t exit = {};
  memcpy(exit.identity_digest, primary(0)->identity, DIGEST_LEN);
  state.chosen_exit = &exit;
  circuit_guard_state_t *s = nullptr;
  const node_t *n = guards_choose_guard(&state, CIRCUIT_PURPOSE_C_GENERAL, &s);
  states_.push_back(s);
  ASSERT_NE(n, nullptr);
  EXPECT_NE(memcmp(n->identity, primary(0)->identity, DIGEST_LEN), 0);
  ASSERT_NE(s->restrictions, nullptr);
  EXPECT_EQ(s->restrictions->type, RST_EXIT_NODE);
}

// A random run of consensus changes, option changes, picks and outcomes
// must keep the lists and flags of the context consistent.
TEST_F(GuardPickTest, InvariantsHoldThroughRandomEvents)
{
  auto check = [this](int step) {
    SMARTLIST_FOREACH_BEGIN (get_guard_contexts(), guard_selection_t *, gs) {
      SMARTLIST_FOREACH_BEGIN (gs->sampled_entry_guards, entry_guard_t *, g) {
        ASSERT_EQ(g->in_selection, gs) << step;
        if (g->is_usable_filtered_guard) {
          ASSERT_TRUE(g->is_filtered_guard && g->is_reachable != GUARD_REACH_NO) << step;
        }
        ASSERT_EQ(g->confirmed_idx >= 0, smartlist_contains(gs->confirmed_entry_guards, g))
            << step;
        if (gs->primary_guards_up_to_date) {
          ASSERT_EQ(!!g->is_primary, smartlist_contains(gs->primary_entry_guards, g)) << step;
        }
      } SMARTLIST_FOREACH_END(g);
      int last = -1;
      SMARTLIST_FOREACH_BEGIN (gs->confirmed_entry_guards, entry_guard_t *, g) {
        ASSERT_GT(g->confirmed_idx, last) << step;
        last = g->confirmed_idx;
      } SMARTLIST_FOREACH_END(g);
    } SMARTLIST_FOREACH_END(gs);
  };
  std::vector<circuit_guard_state_t *> live;
  for (int step = 0; step < 400; ++step) {
    switch (crypto_rand_int(7)) {
      case 0: {
        std::vector<int> dropped;
        for (int i = 0; i < 30; ++i)
          if (crypto_rand_int(4) == 0)
            dropped.push_back(i);
        install(guard_relays(30, dropped), {}, kValidAfter + step * 86400 / 4);
        give_descriptors();
        guards_update_all();
        break;
      }
      case 1:
        use_options(crypto_rand_int(2) ? "" : "EntryNodes relay1,relay2,relay3\n");
        guards_update_all();
        break;
      case 2:
      case 3: {
        circuit_guard_state_t *s = nullptr;
        const node_t *n = nullptr;
        const guard_usage_t usage = crypto_rand_int(2) ? GUARD_USAGE_TRAFFIC : GUARD_USAGE_DIRGUARD;
        if (entry_guard_pick_for_circuit(get_guard_selection_info(), usage, nullptr, &n, &s) == 0)
          live.push_back(s);
        break;
      }
      case 4:
      case 5:
        // Each attempt reports one outcome, then its circuit goes.
        if (!live.empty()) {
          const unsigned i = crypto_rand_int(live.size());
          circuit_guard_state_t *s = live[i];
          if (crypto_rand_int(2))
            entry_guard_succeeded(&s);
          else
            entry_guard_failed(&s);
          circuit_guard_state_free(s);
          live.erase(live.begin() + i);
        }
        break;
      case 6:
        update_approx_time(approx_time() + crypto_rand_int(7200));
        break;
    }
    check(step);
  }
  for (circuit_guard_state_t *s : live)
    circuit_guard_state_free(s);
}

}  // namespace
