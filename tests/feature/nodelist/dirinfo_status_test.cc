// Whether directory information suffices to build circuits, its status
// text, its transitions with their events, and loading progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "feature/control/control_events_internal.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerparse.h"
#include "core/or/policies.h"
#include "support/hooks.h"
#include "support/dirdoc_gen.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "support/consensus.h"
#include "support/log_capture.h"
#include "support/options.h"
#include "support/control_event_watch.h"

namespace {

std::vector<std::string> events;
void record_event(const char *text)
{
  events.push_back(text);
}

int guard_checks = 0;
const char *guard_answer = nullptr;

class DirInfo : public ::testing::Test {
 protected:
  HookRestore<dirinfo_status_hooks_t> restore_hooks_{dirinfo_status_hooks()};
  void SetUp() override
  {
    drop_consensuses();
    dirinfo_status_free_all();
    events.clear();
    watch_control_events(record_event);
    // Directory progress is reported once a first link is up.
    control_event_boot_first_orconn();
    guard_checks = 0;
    guard_answer = nullptr;
    dirinfo_status_hooks()->guard_dir_info_missing = [](int, int, int) {
      ++guard_checks;
      return guard_answer ? zub_strdup(guard_answer) : nullptr;
    };
    use_options("");
  }
  void TearDown() override
  {
    unwatch_control_events();
    drop_consensuses();
    dirinfo_status_free_all();
    config_replace_global_options(default_options().release());
  }
  static void drop_consensuses()
  {
    networkstatus_vote_free(current_ns_consensus);
    networkstatus_vote_free(current_md_consensus);
  }
  void use_options(const std::string &text)
  {
    config_replace_global_options(options_from(text).release());
    router_dir_info_changed();
  }
  // A live consensus of the flavour in use.
  void live_consensus()
  {
    current_md_consensus = empty_consensus(FLAV_MICRODESC, time(nullptr) - 60);
    current_ns_consensus = empty_consensus(FLAV_NS, time(nullptr) - 60);
    router_dir_info_changed();
  }
  // Whether an event began with `start`.
  bool saw(const std::string &start) const { return saw_event(events, start); }
};

TEST_F(DirInfo, WithoutAUsableConsensus)
{
  EXPECT_EQ(router_have_minimum_dir_info(), 0);
  EXPECT_STREQ(get_dir_info_status_string(), "We have no usable consensus.");

  // Expired more than a day ago: there is a consensus, but no recent one.
  const time_t long_ago = time(nullptr) - 10800 - 86400 - 3600;
  current_md_consensus = empty_consensus(FLAV_MICRODESC, long_ago);
  current_ns_consensus = empty_consensus(FLAV_NS, long_ago);
  router_dir_info_changed();
  EXPECT_EQ(router_have_minimum_dir_info(), 0);
  EXPECT_STREQ(get_dir_info_status_string(), "We have no recent usable consensus.");
  EXPECT_EQ(count_loading_descriptors_progress(), 0);
  EXPECT_TRUE(events.empty());
}

TEST_F(DirInfo, TooFewDescriptors)
{
  live_consensus();
  LogCapture log;
  EXPECT_EQ(router_have_minimum_dir_info(), 0);
  EXPECT_STREQ(get_dir_info_status_string(),
               "We need more microdescriptors: we have 0/0, and can only build 0% of likely "
               "paths. (We have 0% of guards bw, 0% of midpoint bw, and 0% of end bw (no exits "
               "in consensus, using mid) = 0% of path bw.)");
  EXPECT_TRUE(saw("650 STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=45 ")) << testing::PrintToString(events);
  EXPECT_FALSE(saw("650 STATUS_CLIENT NOTICE ENOUGH_DIR_INFO\r\n"));
  EXPECT_EQ(guard_checks, 0);
  // No exit descriptor is held, so only internal paths can be built.
  EXPECT_EQ(router_have_consensus_path(), CONSENSUS_PATH_INTERNAL);
  EXPECT_EQ(log.count("The current consensus has no exit nodes. Zub can only build internal "
                      "paths, such as paths to onion services."),
            1);
  // Nothing is loaded yet: progress starts at the loading phase.
  EXPECT_EQ(count_loading_descriptors_progress(), 50);
}

TEST_F(DirInfo, TransitionsAndTheirEvents)
{
  use_options("PathsNeededToBuildCircuits 0");
  live_consensus();
  LogCapture log;
  EXPECT_EQ(router_have_minimum_dir_info(), 1);
  EXPECT_TRUE(saw("650 STATUS_CLIENT NOTICE ENOUGH_DIR_INFO\r\n"));
  EXPECT_TRUE(saw("650 STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=80 "));
  EXPECT_TRUE(log.contains("We now have enough directory information to build circuits."));
  EXPECT_EQ(guard_checks, 1);

  // Unchanged information is not looked at again.
  events.clear();
  EXPECT_EQ(router_have_minimum_dir_info(), 1);
  EXPECT_EQ(guard_checks, 1);
  EXPECT_TRUE(events.empty());

  // The guard subsystem's objection turns the answer to no.
  guard_answer = "guards are missing";
  router_dir_info_changed();
  EXPECT_EQ(router_have_minimum_dir_info(), 0);
  EXPECT_EQ(guard_checks, 2);
  EXPECT_STREQ(get_dir_info_status_string(), "guards are missing");
  EXPECT_EQ(events, std::vector<std::string>{"650 STATUS_CLIENT NOTICE NOT_ENOUGH_DIR_INFO\r\n"});
  EXPECT_TRUE(log.contains("Our directory information is no longer up-to-date enough to build "
                           "circuits: guards are missing"));
  EXPECT_EQ(router_have_consensus_path(), CONSENSUS_PATH_UNKNOWN);

  // No again: no second event.
  events.clear();
  router_dir_info_changed();
  EXPECT_EQ(router_have_minimum_dir_info(), 0);
  EXPECT_TRUE(events.empty());
}

// The answer is kept until directory information changes; the periodic
// check notices a consensus that expired over a day ago and recomputes it.
TEST_F(DirInfo, ExpiredConsensusCheckRecomputesTheAnswer)
{
  use_options("PathsNeededToBuildCircuits 0");
  live_consensus();
  ASSERT_EQ(router_have_minimum_dir_info(), 1);
  const time_t now = time(nullptr);
  for (networkstatus_t *ns : {current_md_consensus, current_ns_consensus}) {
    ns->valid_after = now - 10800 - 86400 + 60;
    ns->fresh_until = ns->valid_after + 3600;
    ns->valid_until = ns->valid_after + 10800;
  }
  // Expired, but not yet by a day: nothing to recompute.
  EXPECT_EQ(check_expired_networkstatus_callback(now, get_options()), 120);
  EXPECT_EQ(router_have_minimum_dir_info(), 1);

  for (networkstatus_t *ns : {current_md_consensus, current_ns_consensus}) {
    ns->valid_after -= 120;
    ns->fresh_until -= 120;
    ns->valid_until -= 120;
  }
  EXPECT_EQ(router_have_minimum_dir_info(), 1);  // still the cached answer
  EXPECT_EQ(check_expired_networkstatus_callback(now, get_options()), 120);
  EXPECT_EQ(router_have_minimum_dir_info(), 0);
  EXPECT_STREQ(get_dir_info_status_string(), "We have no recent usable consensus.");
}

TEST_F(DirInfo, DelayedWhileNetworkDisabled)
{
  use_options("DisableNetwork 1\nPathsNeededToBuildCircuits 0");
  live_consensus();
  LogCapture log;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(router_have_minimum_dir_info(), 0);
    EXPECT_STREQ(get_dir_info_status_string(), "DisableNetwork is set.");
  }
  EXPECT_EQ(log.count("Delaying directory fetches: DisableNetwork is set."), 1);
  EXPECT_EQ(guard_checks, 0);
  EXPECT_TRUE(events.empty());

  // The cached answer is computed once the network is back, and a new delay
  // is announced again.
  use_options("PathsNeededToBuildCircuits 0");
  EXPECT_EQ(router_have_minimum_dir_info(), 1);
  use_options("DisableNetwork 1");
  EXPECT_EQ(router_have_minimum_dir_info(), 0);
  EXPECT_EQ(log.count("Delaying directory fetches: DisableNetwork is set."), 2);
}

// Ten relays of equal bandwidth in a live microdesc consensus; the test
// picks their flags and which microdescriptors are held.
class DirInfoPaths : public DirInfo {
 protected:
  void SetUp() override
  {
    nodelist_free_all();
    microdesc_free_all();
    DirInfo::SetUp();
    relays_ = dirgen::relays(10);
  }
  void TearDown() override
  {
    nodelist_free_all();
    microdesc_free_all();
    DirInfo::TearDown();
  }
  // Relays in `guards` get the Guard flag, those in `exits` the Exit flag.
  void consensus(const std::vector<int> &guards, const std::vector<int> &exits,
                 const std::vector<std::string> &params = {})
  {
    const time_t now = time(nullptr);
    dirgen::NsLayout layout;
    layout.microdesc = true;
    layout.valid_after = now - 60;
    layout.params = params;
    for (int i = 0; i < 10; ++i) {
      dirgen::Entry e = relays_[i];
      e.published = now - 60;
      e.flags = {"Fast", "Running", "Valid"};
      for (int g : guards)
        if (g == i)
          e.flags.push_back("Guard");
      for (int x : exits)
        if (x == i)
          e.flags.push_back("Exit");
      std::sort(e.flags.begin(), e.flags.end());
      e.w = {"Bandwidth=100"};
      e.protocols = "HSDir=1-2 Link=1-5 Relay=1-4";
      layout.entries.push_back(e);
    }
    networkstatus_t *ns = networkstatus_parse_vote_from_string(
        dirgen::networkstatus(layout).c_str(), nullptr, NS_TYPE_CONSENSUS);
    ASSERT_NE(ns, nullptr);
    networkstatus_vote_free(current_md_consensus);
    current_md_consensus = ns;
    nodelist_set_consensus(ns);
    router_dir_info_changed();
  }
  // Holds the microdescriptors of `which`; those in `accepting` have an exit
  // policy that accepts something.
  void hold(const std::vector<int> &which, const std::vector<int> &accepting = {})
  {
    smartlist_t *in = smartlist_new();
    for (int i : which) {
      auto *md = zub_new_zero<microdesc_t>();
      memcpy(md->digest, relays_[i].md_digest.data(), DIGEST256_LEN);
      for (int a : accepting)
        if (a == i)
          md->exit_policy = parse_short_policy("accept 80,443");
      smartlist_add(in, md);
    }
    smartlist_t *added = microdescs_add_list_to_cache(get_microdesc_cache(), in, SAVED_NOWHERE, 1);
    smartlist_free(added);
    router_dir_info_changed();
  }
  double paths(int *present = nullptr, int *usable = nullptr, std::string *status = nullptr)
  {
    int p = 0, u = 0;
    char *text = nullptr;
    const double f = compute_frac_paths_available(current_md_consensus, get_options(),
                                                  time(nullptr), &p, &u, &text);
    if (present)
      *present = p;
    if (usable)
      *usable = u;
    if (status)
      *status = text ? text : "";
    zub_free(text);
    return f;
  }
  std::vector<dirgen::Entry> relays_;
};

TEST_F(DirInfoPaths, EverythingHeld)
{
  consensus({0, 1, 2}, {7, 8, 9});
  hold({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {7, 8, 9});
  int present = 0, usable = 0;
  std::string status;
  EXPECT_DOUBLE_EQ(paths(&present, &usable, &status), 1.0);
  EXPECT_EQ(present, 10);
  EXPECT_EQ(usable, 10);
  EXPECT_EQ(status, "100% of guards bw, 100% of midpoint bw, and 100% of exit bw = 100% of path bw");
  EXPECT_EQ(router_have_consensus_path(), CONSENSUS_PATH_EXIT);
  EXPECT_EQ(router_have_minimum_dir_info(), 1);
  EXPECT_EQ(count_loading_descriptors_progress(), 0);
}

TEST_F(DirInfoPaths, NoExitsMeansGuardMiddleMiddle)
{
  // Exits whose microdescriptors refuse everything are no exits at all.
  consensus({0, 1}, {8, 9});
  LogCapture log;
  hold({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  std::string status;
  // All guards and middles are held: the path is guard, middle, middle.
  EXPECT_DOUBLE_EQ(paths(nullptr, nullptr, &status), 1.0);
  EXPECT_EQ(router_have_consensus_path(), CONSENSUS_PATH_INTERNAL);
  EXPECT_EQ(status, "100% of guards bw, 100% of midpoint bw, and 100% of end bw (no exits in "
                    "consensus, using mid) = 100% of path bw");
  EXPECT_EQ(log.count("The current consensus has no exit nodes. Zub can only build internal "
                      "paths, such as paths to onion services."),
            1);
  EXPECT_EQ(router_have_minimum_dir_info(), 1);
}

TEST_F(DirInfoPaths, ExitDescriptorsArrivingLater)
{
  consensus({0, 1}, {8, 9});
  LogCapture log;
  hold({0, 1, 2, 3, 4, 5, 6, 7});
  paths();
  EXPECT_EQ(router_have_consensus_path(), CONSENSUS_PATH_INTERNAL);
  EXPECT_EQ(log.count("The current consensus has no exit nodes."), 1);
  hold({8, 9}, {8, 9});
  paths();
  EXPECT_EQ(router_have_consensus_path(), CONSENSUS_PATH_EXIT);
  EXPECT_EQ(log.count("The current consensus contains exit nodes. Zub can build exit and "
                      "internal paths."),
            1);
}

TEST_F(DirInfoPaths, RequiredFractionAndProgress)
{
  // Guards and exits are the same two relays, both held, and nothing else:
  // a fifth of the middle bandwidth, so a fifth of the paths.
  consensus({0, 1}, {0, 1}, {"min_paths_for_circs_pct=10"});
  hold({0, 1}, {0, 1});
  int present = 0, usable = 0;
  EXPECT_NEAR(paths(&present, &usable), 0.2, 1e-9);
  EXPECT_EQ(present, 2);
  EXPECT_EQ(usable, 10);

  struct {
    const char *conf;
    int enough;
    int progress;
  } cases[] = {
      // The parameter of 10 is raised to 25: 0.2 is not enough.
      {"", 0, 50 + int(0.2 / 0.25 * 29)},
      {"PathsNeededToBuildCircuits -1", 0, 50 + int(0.2 / 0.25 * 29)},
      {"PathsNeededToBuildCircuits 0.9", 0, 50 + int(0.2 / 0.9 * 29)},
      {"PathsNeededToBuildCircuits 0.4", 0, 64},
      {"PathsNeededToBuildCircuits 0.2", 1, 50 + 29},
      {"PathsNeededToBuildCircuits 0.1", 1, 0},
  };
  for (const auto &c : cases) {
    use_options(c.conf);
    EXPECT_EQ(router_have_minimum_dir_info(), c.enough) << c.conf;
    EXPECT_EQ(count_loading_descriptors_progress(), c.progress) << c.conf;
  }
  use_options("");
  EXPECT_STREQ(get_dir_info_status_string(),
               "We need more microdescriptors: we have 2/10, and can only build 20% of likely "
               "paths. (We have 100% of guards bw, 20% of midpoint bw, and 100% of exit bw = 20% "
               "of path bw.)");
}

TEST_F(DirInfoPaths, ExitNodesWithoutTheExitFlag)
{
  consensus({0, 1}, {8, 9});
  // Relays 3 and 4 accept exits without the flag; only 3 is held.
  hold({0, 1, 2, 3, 5, 6, 7, 8, 9}, {3, 4, 8, 9});
  use_options("ExitNodes $" + dirgen::hex(relays_[3].identity) + ",$" +
              dirgen::hex(relays_[4].identity));
  std::string status;
  const double f = paths(nullptr, nullptr, &status);
  EXPECT_EQ(router_have_consensus_path(), CONSENSUS_PATH_EXIT);
  // f_exit is the share of ExitNodes held (1/2), not 0 for "no flagged exit".
  EXPECT_NEAR(f, 0.9 * 0.5, 1e-9);
  EXPECT_EQ(status, "100% of guards bw, 90% of midpoint bw, and 50% of exit bw = 45% of path bw");
}

TEST_F(DirInfoPaths, ConsensusParameterBounds)
{
  consensus({0, 1}, {0, 1}, {"min_paths_for_circs_pct=99"});
  hold({0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1});
  // 0.9 of the paths; a parameter of 99 is lowered to 95, still above.
  EXPECT_EQ(router_have_minimum_dir_info(), 0);
  consensus({0, 1}, {0, 1}, {"min_paths_for_circs_pct=90"});
  EXPECT_EQ(router_have_minimum_dir_info(), 1);
}

}  // namespace
