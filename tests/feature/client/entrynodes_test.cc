// Guard contexts and the sample: which context is chosen, how far the
// sample grows and from what, and what a new consensus prunes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "feature/nodelist/routerset.h"
#include "support/log_capture.h"
#include "entrynodes_fixture.h"

namespace {

std::string entry_nodes_option(int n_allowed)
{
  std::string names;
  for (int i = 0; i < n_allowed; ++i)
    names += (i ? "," : "") + std::string("relay") + std::to_string(i);
  return "EntryNodes " + names + "\n";
}

// With 100 possible guards and the default 20 %, the thresholds are
// high 21, mid 20, low 19.
TEST_F(GuardTest, ContextChoiceAtTheThresholds)
{
  struct Case {
    int allowed;      // relays EntryNodes lets through (100: no EntryNodes)
    const char *old;  // the old context's name, or null
    const char *expected;
  } cases[] = {
      {20, nullptr, "default"},     {19, nullptr, "restricted"},
      {21, "default", "default"},   {19, "default", "default"},
      {18, "default", "restricted"}, {20, "restricted", "restricted"},
      {21, "restricted", "default"}, {100, "restricted", "default"},
  };
  install(guard_relays(100));
  for (const Case &c : cases) {
    use_options(c.allowed < 100 ? entry_nodes_option(c.allowed) : "");
    guard_selection_t *old = c.old ? guard_selection_new(c.old, GS_TYPE_INFER) : nullptr;
    guard_selection_type_t type = GS_TYPE_INFER;
    const char *name = nullptr;
    choose_guard_selection(get_options(), current_ns_consensus, old, &type, &name);
    EXPECT_STREQ(name, c.expected) << c.allowed << " from " << (c.old ? c.old : "none");
    EXPECT_EQ(type, std::string(c.expected) == "default" ? GS_TYPE_NORMAL : GS_TYPE_RESTRICTED);
    guard_selection_free(old);
  }
}

TEST_F(GuardTest, ContextChoiceWithoutConsensusOrWithBridges)
{
  guard_selection_type_t type = GS_TYPE_INFER;
  const char *name = nullptr;
  use_options(entry_nodes_option(1));
  choose_guard_selection(get_options(), nullptr, nullptr, &type, &name);
  EXPECT_STREQ(name, "default");
  install(guard_relays(10));
  use_options("UseBridges 1\n");
  choose_guard_selection(get_options(), current_ns_consensus, nullptr, &type, &name);
  EXPECT_STREQ(name, "bridges");
  EXPECT_EQ(type, GS_TYPE_BRIDGE);
}

// Percentages up to 2^31-1 make G × p exceed an int; the comparison must
// still say "restricted" rather than wrap around.
TEST_F(GuardTest, HugeRestrictionPercentagesDoNotOverflow)
{
  install(guard_relays(100), {"guard-meaningful-restriction-percent=2147483647"});
  guard_selection_type_t type = GS_TYPE_INFER;
  const char *name = nullptr;
  choose_guard_selection(get_options(), current_ns_consensus, nullptr, &type, &name);
  EXPECT_STREQ(name, "restricted");
}

TEST_F(GuardTest, ExclusionWarningOncePerProcess)
{
  LogCapture logs;
  install(guard_relays(100), {"guard-extreme-restriction-percent=50"});
  use_options(entry_nodes_option(20));
  guard_selection_type_t type = GS_TYPE_INFER;
  const char *name = nullptr;
  // The flag is process-wide: an earlier test may have used it up.
  choose_guard_selection(get_options(), current_ns_consensus, nullptr, &type, &name);
  choose_guard_selection(get_options(), current_ns_consensus, nullptr, &type, &name);
  EXPECT_LE(logs.count("Your configuration excludes 80% of all possible guards."), 1);
  EXPECT_EQ(logs.count("likely to make you stand out"), logs.count("excludes 80%"));
}

TEST_F(GuardTest, StartingAndSwitchingContexts)
{
  LogCapture logs(LOG_NOTICE);
  install(guard_relays(50));
  use_options(entry_nodes_option(5));
  guard_selection_t *first = get_guard_selection_info();
  EXPECT_STREQ(first->name, "restricted");
  EXPECT_TRUE(logs.contains("Starting with guard context \"restricted\""));
  EXPECT_EQ(update_guard_selection_choice(get_options()), 0);
  use_options("");
  EXPECT_EQ(update_guard_selection_choice(get_options()), 1);
  EXPECT_STREQ(get_guard_selection_info()->name, "default");
  EXPECT_TRUE(logs.contains("Switching to guard context \"default\" (was using \"restricted\")"));
  // The old context stays, to be saved and switched back to.
  EXPECT_EQ(get_guard_selection_by_name("restricted", GS_TYPE_INFER, 0), first);
  EXPECT_EQ(smartlist_len(get_guard_contexts()), 2);
}

// Only relays that cannot be used are sampled beyond the minimum, so the
// sample grows to its bound (or until nothing is left to add).
TEST_F(GuardTest, SampleBound)
{
  struct Case {
    int relays;   // possible guards, beside three relays that are not
    int allowed;  // not excluded
    guard_selection_type_t type;
    int expected;
  } cases[] = {
      {200, 5, GS_TYPE_NORMAL, 40},      // 20 % of 200
      {500, 5, GS_TYPE_NORMAL, 60},      // the absolute maximum
      {50, 5, GS_TYPE_NORMAL, 20},       // raised to the minimum filtered size
      {200, 30, GS_TYPE_RESTRICTED, 20}, // enough usable guards
      {200, 5, GS_TYPE_RESTRICTED, 5},   // ran out of eligible guards
  };
  for (const Case &c : cases) {
    drop_all();
    install(guard_relays(c.relays + 3, {c.relays, c.relays + 1, c.relays + 2}));
    std::string exclude = "ExcludeNodes ";
    for (int i = c.allowed; i < c.relays + 3; ++i)
      exclude += (i > c.allowed ? "," : "") + std::string("relay") + std::to_string(i);
    use_options(exclude + "\n");
    guard_selection_t *gs = new_context(c.type);
    entry_guards_expand_sample(gs);
    EXPECT_EQ(smartlist_len(gs->sampled_entry_guards), c.expected)
        << c.relays << "/" << c.allowed << " type " << c.type;
    std::set<std::string> seen;
    SMARTLIST_FOREACH_BEGIN (gs->sampled_entry_guards, entry_guard_t *, g) {
      const node_t *n = entry_guard_find_node(g);
      ASSERT_NE(n, nullptr);
      EXPECT_TRUE(node_is_possible_guard(n)) << g->nickname;
      EXPECT_TRUE(seen.insert(std::string(g->identity, DIGEST_LEN)).second) << g->nickname;
      if (c.type == GS_TYPE_RESTRICTED) {
        EXPECT_TRUE(node_passes_guard_filter(get_options(), n)) << g->nickname;
      }
      EXPECT_EQ(g->in_selection, gs);
      EXPECT_EQ(g->confirmed_idx, -1);
      EXPECT_TRUE(g->is_persistent);
      EXPECT_LT(g->sampled_on_date, approx_time());
      EXPECT_GE(g->sampled_on_date, approx_time() - get_guard_lifetime() / 10);
    } SMARTLIST_FOREACH_END(g);
    guard_selection_free(gs);
  }
}

TEST_F(GuardTest, ExpansionNeedsALiveConsensus)
{
  install(guard_relays(30));
  update_approx_time(kValidAfter + 10800 + 1);
  LogCapture logs(LOG_INFO);
  guard_selection_t *gs = new_context(GS_TYPE_NORMAL);
  EXPECT_EQ(entry_guards_expand_sample(gs), nullptr);
  EXPECT_EQ(smartlist_len(gs->sampled_entry_guards), 0);
  EXPECT_TRUE(logs.contains("Not expanding the sample guard set; we have no live consensus."));
  guard_selection_free(gs);
}

TEST_F(GuardTest, RandomizeTimeStaysBeforeNow)
{
  struct Case {
    time_t now, backdate, lowest;
  } cases[] = {{1000, 10, 990}, {5, 10, 1}, {1, 1, 1}};
  for (const Case &c : cases) {
    for (int i = 0; i < 200; ++i) {
      const time_t t = randomize_time(c.now, c.backdate);
      EXPECT_GE(t, c.lowest);
      EXPECT_LT(t, c.now > c.lowest ? c.now : c.lowest + 1);
    }
  }
}

// Pruning after a consensus, against the default lifetimes (120 days
// sampled, 60 confirmed, 20 unlisted) and GuardLifetime.
TEST_F(GuardTest, PruningAfterConsensus)
{
  constexpr time_t day = 86400;
  struct Case {
    const char *what;
    int guard_lifetime;     // the option
    bool listed;
    time_t unlisted_for;    // when not listed
    time_t sampled_ago;
    time_t confirmed_ago;   // -1: never confirmed
    bool kept;
  } cases[] = {
      {"unlisted for the period", 0, false, 20 * day, day, -1, true},
      {"unlisted a second longer", 0, false, 20 * day + 1, day, -1, false},
      {"old, never confirmed", 0, true, 0, 120 * day + 1, -1, false},
      {"young, never confirmed", 0, true, 0, 120 * day - 1, -1, true},
      {"old, recently confirmed", 0, true, 0, 121 * day, 59 * day, true},
      {"old, confirmed long ago", 0, true, 0, 121 * day, 61 * day, false},
      {"lifetime below a day is ignored", 86399, true, 0, 30 * day, -1, true},
      {"lifetime of a day", 86400, true, 0, day + 1, -1, false},
      {"lifetime replaces the confirmed minimum", 30 * day, true, 0, 31 * day, 29 * day, true},
      {"confirmed longer ago than the lifetime", 30 * day, true, 0, 31 * day, 30 * day + 1,
       false},
  };
  for (const Case &c : cases) {
    drop_all();
    install(guard_relays(3));
    get_options_mutable()->GuardLifetime = c.guard_lifetime;
    guard_selection_t *gs = new_context(GS_TYPE_NORMAL);
    entry_guard_t *g = add(gs, 0);
    ASSERT_NE(g, nullptr);
    const time_t now = approx_time();
    if (!c.listed) {
      // A relay the consensus no longer has.
      g->identity[5] ^= 1;
      g->currently_listed = 0;
      g->unlisted_since_date = now - c.unlisted_for;
    }
    g->sampled_on_date = now - c.sampled_ago;
    if (c.confirmed_ago >= 0) {
      make_guard_confirmed(gs, g);
      g->confirmed_on_date = now - c.confirmed_ago;
    }
    entry_guard_handle_t *handle = entry_guard_handle_new(g);
    sampled_guards_update_from_consensus(gs);
    EXPECT_EQ(smartlist_len(gs->sampled_entry_guards), c.kept ? 1 : 0) << c.what;
    EXPECT_EQ(entry_guard_handle_get(handle) != nullptr, c.kept) << c.what;
    EXPECT_EQ(smartlist_len(gs->confirmed_entry_guards), c.kept && c.confirmed_ago >= 0)
        << c.what;
    entry_guard_handle_free_(handle);
    guard_selection_free(gs);
  }
}

TEST_F(GuardTest, ListednessFollowsTheConsensus)
{
  install(guard_relays(4));
  guard_selection_t *gs = new_context(GS_TYPE_NORMAL);
  entry_guard_t *g = add(gs, 2);
  ASSERT_TRUE(g->is_filtered_guard);
  // Relay 2 loses its Guard flag.
  std::vector<dirgen::Entry> relays = guard_relays(4, {2});
  install(relays);
  sampled_guards_update_from_consensus(gs);
  EXPECT_FALSE(g->currently_listed);
  EXPECT_GT(g->unlisted_since_date, approx_time() - 4 * 86400);
  EXPECT_LT(g->unlisted_since_date, approx_time());
  EXPECT_FALSE(g->is_filtered_guard);
  install(guard_relays(4));
  sampled_guards_update_from_consensus(gs);
  EXPECT_TRUE(g->currently_listed);
  EXPECT_EQ(g->unlisted_since_date, 0);
  EXPECT_TRUE(g->is_usable_filtered_guard);
  guard_selection_free(gs);
}

TEST_F(GuardTest, FilterFlagsAndPathBias)
{
  install(guard_relays(4));
  use_options("ExcludeNodes relay1\n");
  guard_selection_t *gs = new_context(GS_TYPE_NORMAL);
  entry_guard_t *excluded = add(gs, 1);
  entry_guard_t *ok = add(gs, 0);
  EXPECT_FALSE(excluded->is_filtered_guard);
  EXPECT_TRUE(ok->is_filtered_guard && ok->is_usable_filtered_guard);
  ok->pb.path_bias_disabled = 1;
  entry_guards_update_filtered_sets(gs);
  EXPECT_FALSE(ok->is_filtered_guard);
  EXPECT_EQ(smartlist_len(gs->sampled_entry_guards), 2);
  guard_selection_free(gs);
}

TEST_F(GuardTest, ConfirmedListIsRenumbered)
{
  install(guard_relays(5));
  guard_selection_t *gs = new_context(GS_TYPE_NORMAL);
  const int idx[] = {7, -1, 2, 40};
  for (int i = 0; i < 4; ++i)
    add(gs, i)->confirmed_idx = idx[i];
  dirty_marks.clear();
  entry_guards_update_confirmed(gs);
  std::vector<std::string> order;
  SMARTLIST_FOREACH(gs->confirmed_entry_guards, entry_guard_t *, g,
                    order.push_back(std::string(g->nickname) + "=" +
                                    std::to_string(g->confirmed_idx)));
  EXPECT_EQ(order, (std::vector<std::string>{"relay2=0", "relay0=1", "relay3=2"}));
  EXPECT_EQ(gs->next_confirmed_idx, 3);
  EXPECT_EQ(dirty_marks.size(), 1u);
  guard_selection_free(gs);
}

TEST_F(GuardTest, ChangesAreSavedLater)
{
  struct Case {
    int avoid_disk_writes;
    time_t delay;
  } cases[] = {{0, 30}, {1, 600}};
  for (const Case &c : cases) {
    get_options_mutable()->AvoidDiskWrites = c.avoid_disk_writes;
    dirty_marks.clear();
    entry_guards_changed();
    ASSERT_EQ(dirty_marks.size(), 1u);
    EXPECT_EQ(dirty_marks[0], approx_time() + c.delay);
  }
}

TEST_F(GuardTest, ExitRestriction)
{
  install(guard_relays(4));
  guard_selection_t *gs = new_context(GS_TYPE_NORMAL);
  entry_guard_t *g0 = add(gs, 0);
  entry_guard_t *g1 = add(gs, 1);
  entry_guard_restriction_t rst = {RST_EXIT_NODE, {}};
  memcpy(rst.exclude_id, id(0), DIGEST_LEN);
  EXPECT_FALSE(entry_guard_obeys_restriction(g0, &rst));
  EXPECT_TRUE(entry_guard_obeys_restriction(g1, &rst));
  EXPECT_TRUE(entry_guard_obeys_restriction(g0, nullptr));
  guard_selection_free(gs);
}

}  // namespace
