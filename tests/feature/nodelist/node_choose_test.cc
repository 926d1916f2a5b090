// Choosing a node for a circuit from the real node list: which nodes are
// candidates, which position's weights apply, the relaxed retry, and what is
// never chosen.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/router.h"
#include "feature/relay/router_internal.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"

namespace {

// What a test relay is made of.
struct RelayShape {
  const char *name;
  unsigned flags;  // of the kFlag bits below
  uint32_t addr = 0;  // host order; 0: a distinct 10.x.0.1 per relay
  const char *family = nullptr;  // comma-separated names for its descriptor
};
enum : unsigned {
  kRunning = 1, kValid = 2, kFast = 4, kStable = 8, kGuard = 16, kExit = 32,
  kNoExtend2 = 64,       // protocols known, EXTEND2 not among them
  kUnknownProto = 128,   // protocol list not known
  kDesc = 256,           // a general-purpose descriptor with an ntor key
  kDescNoNtor = 512,     // a descriptor without an ntor key
  kBridgePurpose = 1024, // a descriptor of the bridge purpose
  kSingleHop = 2048,     // a descriptor allowing single-hop exits
  kNoRendV3 = 4096,      // cannot be a v3 rendezvous point
};
constexpr unsigned kUsable = kRunning | kValid | kFast | kStable;

class NodeChoose : public ::testing::Test {
 protected:
  void SetUp() override
  {
    options_ = get_options_mutable();
    saved_ = {options_->UseMicrodescriptors, options_->EnforceDistinctSubnets};
    options_->UseMicrodescriptors = 0;
    options_->EnforceDistinctSubnets = 0;
  }
  void TearDown() override
  {
    router_set_my_routerinfo(nullptr);
    nodelist_free_all();
    networkstatus_vote_free(current_ns_consensus);
    for (routerinfo_t *ri : descs_)
      routerinfo_free(ri);
    options_->UseMicrodescriptors = saved_.first;
    options_->EnforceDistinctSubnets = saved_.second;
  }

  static void identity_of(int i, char *out) { memset(out, 'A' + i, DIGEST_LEN); }
  static std::string hex_of(int i)
  {
    char id[DIGEST_LEN], hex[HEX_DIGEST_BUF];
    identity_of(i, id);
    base16_encode(hex, sizeof(hex), id, DIGEST_LEN);
    return std::string("$") + hex;
  }
  static constexpr size_t HEX_DIGEST_BUF = 41;

  // A new descriptor of relay i; kept for freeing.
  routerinfo_t *make_desc(int i, const RelayShape &r, bool ntor)
  {
    auto *ri = zub_new_zero<routerinfo_t>();
    identity_of(i, ri->cache_info.identity_digest);
    ri->nickname = zub_strdup(r.name);
    ri->addr = r.addr ? r.addr : 0x0a000001u + (uint32_t(i) << 16);
    ri->or_port = 9001;
    ri->bandwidthrate = ri->bandwidthcapacity = 50000;
    ri->purpose = r.flags & kBridgePurpose ? ROUTER_PURPOSE_BRIDGE : ROUTER_PURPOSE_GENERAL;
    ri->allow_single_hop_exits = (r.flags & kSingleHop) != 0;
    if (ntor) {
      ri->onion_curve25519_pkey = zub_new_zero<curve25519_public_key_t>();
      ri->onion_curve25519_pkey->public_key[0] = uint8_t(i + 1);
    }
    if (r.family) {
      ri->declared_family = smartlist_new();
      smartlist_split_string(ri->declared_family, r.family, ",", 0, 0);
    }
    descs_.push_back(ri);
    return ri;
  }

  // Installs a live consensus of the relays (no weights line unless given)
  // and attaches their descriptors.
  void install(const std::vector<RelayShape> &relays, const std::vector<std::string> &weights = {})
  {
    relays_ = relays;
    auto *ns = zub_new_zero<networkstatus_t>();
    ns->type = NS_TYPE_CONSENSUS;
    ns->flavor = FLAV_NS;
    const time_t now = time(nullptr);
    ns->valid_after = now - 600;
    ns->fresh_until = now + 3000;
    ns->valid_until = now + 10800;
    ns->net_params = smartlist_new();
    if (!weights.empty()) {
      ns->weight_params = smartlist_new();
      for (const auto &w : weights)
        smartlist_add(ns->weight_params, zub_strdup(w.c_str()));
    }
    ns->routerstatus_list = smartlist_new();
    for (size_t i = 0; i < relays.size(); ++i) {
      const RelayShape &r = relays[i];
      auto *rs = zub_new_zero<routerstatus_t>();
      identity_of(int(i), rs->identity_digest);
      strncpy(rs->nickname, r.name, MAX_NICKNAME_LEN);
      rs->addr = r.addr ? r.addr : 0x0a000001u + (uint32_t(i) << 16);
      rs->or_port = 9001;
      rs->is_flagged_running = (r.flags & kRunning) != 0;
      rs->is_valid = (r.flags & kValid) != 0;
      rs->is_fast = (r.flags & kFast) != 0;
      rs->is_stable = (r.flags & kStable) != 0;
      rs->is_possible_guard = (r.flags & kGuard) != 0;
      rs->is_exit = (r.flags & kExit) != 0;
      rs->has_bandwidth = 1;
      rs->bandwidth_kb = 1000;
      rs->pv.protocols_known = !(r.flags & kUnknownProto);
      rs->pv.supports_extend2_cells = !(r.flags & kNoExtend2);
      rs->pv.supports_v3_rendezvous_point = !(r.flags & kNoRendV3);
      smartlist_add(ns->routerstatus_list, rs);
    }
    networkstatus_vote_free(current_ns_consensus);
    current_ns_consensus = ns;
    nodelist_set_consensus(ns);
    for (size_t i = 0; i < relays.size(); ++i) {
      const unsigned f = relays[i].flags;
      if (f & (kDesc | kDescNoNtor | kBridgePurpose | kSingleHop))
        (void)nodelist_set_routerinfo(make_desc(int(i), relays[i], !(f & kDescNoNtor)), nullptr);
    }
  }

  std::string name_of(const node_t *n) const { return n ? node_get_nickname(n) : "(null)"; }
  const node_t *node_named(const char *name) const
  {
    for (size_t i = 0; i < relays_.size(); ++i)
      if (!strcmp(relays_[i].name, name)) {
        char id[DIGEST_LEN];
        identity_of(int(i), id);
        return node_get_by_id(id);
      }
    return nullptr;
  }
  // Names drawn in `n` draws with these arguments.
  std::map<std::string, int> draws(int n, router_crn_flags_t flags, smartlist_t *excluded = nullptr,
                                   routerset_t *excluded_set = nullptr)
  {
    std::map<std::string, int> seen;
    for (int i = 0; i < n; ++i)
      ++seen[name_of(router_choose_random_node(excluded, excluded_set, flags))];
    return seen;
  }
  static std::set<std::string> keys(const std::map<std::string, int> &m)
  {
    std::set<std::string> out;
    for (const auto &[k, v] : m)
      out.insert(k);
    return out;
  }

  or_options_t *options_ = nullptr;
  std::pair<int, int> saved_;
  std::vector<RelayShape> relays_;
  std::vector<routerinfo_t *> descs_;
};

const std::vector<RelayShape> kMixed = {
    {"plain", kUsable},
    {"guard", kUsable | kGuard},
    {"slow", kRunning | kValid | kStable},
    {"unstable", kRunning | kValid | kFast},
    {"down", kValid | kFast | kStable},
    {"invalid", kRunning | kFast | kStable},
    {"noextend2", kUsable | kNoExtend2},
    {"unknownproto", kUsable | kUnknownProto},
    {"withdesc", kUsable | kDesc},
    {"nontor", kUsable | kDescNoNtor},
    {"bridgepurpose", kUsable | kBridgePurpose},
};

TEST_F(NodeChoose, RunningNodesQualifyingForCircuits)
{
  install(kMixed);
  const struct {
    int need_uptime, need_capacity, need_guard, need_desc;
    std::set<std::string> expected;
  } cases[] = {
      {0, 0, 0, 0, {"plain", "guard", "slow", "unstable", "unknownproto", "withdesc"}},
      {1, 0, 0, 0, {"plain", "guard", "slow", "unknownproto", "withdesc"}},
      {0, 1, 0, 0, {"plain", "guard", "unstable", "unknownproto", "withdesc"}},
      {1, 1, 0, 0, {"plain", "guard", "unknownproto", "withdesc"}},
      {0, 0, 1, 0, {"guard"}},
      // Without microdescriptors the preferred descriptor is the full one.
      {0, 0, 0, 1, {"withdesc"}},
  };
  for (const auto &c : cases) {
    smartlist_t *sl = smartlist_new();
    router_add_running_nodes_to_smartlist(sl, c.need_uptime, c.need_capacity, c.need_guard,
                                          c.need_desc, 0, 0);
    std::set<std::string> got;
    SMARTLIST_FOREACH(sl, const node_t *, n, got.insert(name_of(n)));
    EXPECT_EQ(got, c.expected) << c.need_uptime << c.need_capacity << c.need_guard
                               << c.need_desc;
    // In node-list order, each once.
    EXPECT_EQ(size_t(smartlist_len(sl)), got.size());
    for (int i = 1; i < smartlist_len(sl); ++i)
      EXPECT_LT(static_cast<const node_t *>(smartlist_get(sl, i - 1))->nodelist_idx,
                static_cast<const node_t *>(smartlist_get(sl, i))->nodelist_idx);
    smartlist_free(sl);
  }
}

TEST_F(NodeChoose, FlagsPickCandidatesAndNeverOthers)
{
  install(kMixed);
  // No weights: every candidate weighs its bandwidth, all equal, so each
  // candidate shows in 400 draws (a miss has probability below 1e-20).
  const struct {
    router_crn_flags_t flags;
    std::set<std::string> expected;
  } cases[] = {
      {router_crn_flags_t(0), {"plain", "guard", "slow", "unstable", "unknownproto", "withdesc"}},
      {CRN_NEED_UPTIME | CRN_NEED_CAPACITY, {"plain", "guard", "unknownproto", "withdesc"}},
      {CRN_NEED_GUARD, {"guard"}},
      {CRN_NEED_DESC, {"withdesc"}},
      {CRN_WEIGHT_AS_EXIT, {"plain", "guard", "slow", "unstable", "unknownproto", "withdesc"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(keys(draws(400, c.flags)), c.expected) << unsigned(c.flags);
}

TEST_F(NodeChoose, FlagsChooseThePositionWeights)
{
  // Each rule gives one kind no weight: exits as middle (Wme), plain nodes
  // as exit (Wem), guards that are also exits as guard (Wgd).
  const std::vector<std::string> weights = {
      "Wbd=5000", "Wbe=5000", "Wbg=5000", "Wbm=5000", "Wdb=10000", "Web=10000", "Wed=5000",
      "Wee=5000", "Weg=5000", "Wem=0",    "Wgb=10000", "Wgd=0",    "Wgg=5000", "Wgm=5000",
      "Wmb=10000", "Wmd=5000", "Wme=0",   "Wmg=5000", "Wmm=5000"};
  install({{"plain", kUsable},
           {"exit", kUsable | kExit},
           {"guard", kUsable | kGuard},
           {"guardexit", kUsable | kGuard | kExit}},
          weights);
  EXPECT_EQ(keys(draws(300, router_crn_flags_t(0))),
            (std::set<std::string>{"plain", "guard", "guardexit"}));
  EXPECT_EQ(keys(draws(300, CRN_WEIGHT_AS_EXIT)),
            (std::set<std::string>{"exit", "guard", "guardexit"}));
  EXPECT_EQ(keys(draws(300, CRN_NEED_GUARD)), (std::set<std::string>{"guard"}));
}

TEST_F(NodeChoose, SingleHopExitsAndRendezvousRefusersAreLeftOut)
{
  install({{"plain", kUsable | kDesc},
           {"singlehop", kUsable | kSingleHop},
           {"norend", kUsable | kNoRendV3}});
  EXPECT_EQ(keys(draws(200, router_crn_flags_t(0))), (std::set<std::string>{"plain", "norend"}));
  EXPECT_EQ(keys(draws(200, CRN_RENDEZVOUS_V3)), (std::set<std::string>{"plain"}));
}

TEST_F(NodeChoose, MissingGuardsFallBackToAllRoutersWithOneInfoLine)
{
  install({{"a", kRunning | kValid}, {"b", kRunning | kValid}});
  LogCapture logs;
  const node_t *n = router_choose_random_node(nullptr, nullptr, CRN_NEED_GUARD);
  EXPECT_NE(n, nullptr);
  EXPECT_EQ(logs.count("We couldn't find any live, guard routers; falling back to list of all "
                       "routers."),
            1);
  logs.clear();
  n = router_choose_random_node(nullptr, nullptr,
                                CRN_NEED_GUARD | CRN_NEED_UPTIME | CRN_NEED_CAPACITY);
  EXPECT_NE(n, nullptr);
  EXPECT_TRUE(logs.contains("We couldn't find any live, fast, stable, guard routers; falling "
                            "back to list of all routers."));
  EXPECT_FALSE(logs.contains("No available nodes"));
}

TEST_F(NodeChoose, TheRelaxedRetryWeightsAsMiddle)
{
  // As guard, plain nodes weigh Wgm and exits nothing; as middle the
  // reverse. Without guards the retry must use the middle weights.
  install({{"plain", kUsable}, {"exit", kUsable | kExit}},
          {"Wgg=10000", "Wgm=10000", "Wgd=10000", "Wgb=10000", "Wmb=10000", "Web=10000",
           "Wdb=10000", "Wmg=10000", "Wmm=0", "Wme=10000", "Wmd=10000"});
  EXPECT_EQ(keys(draws(200, CRN_NEED_GUARD)), (std::set<std::string>{"exit"}));
}

TEST_F(NodeChoose, NothingLeftGivesNullWithOneWarning)
{
  install({{"a", kUsable}, {"b", kUsable | kGuard}});
  smartlist_t *all = smartlist_new();
  smartlist_add(all, const_cast<node_t *>(node_named("a")));
  smartlist_add(all, const_cast<node_t *>(node_named("b")));
  for (router_crn_flags_t flags : {router_crn_flags_t(0), CRN_NEED_GUARD | CRN_PREF_ADDR}) {
    LogCapture logs;
    EXPECT_EQ(router_choose_random_node(all, nullptr, flags), nullptr);
    EXPECT_EQ(logs.count("No available nodes when trying to choose node. Failing."), 1);
    EXPECT_EQ(logs.count("falling back to list of all routers"), flags ? 1 : 0);
  }
  smartlist_free(all);
  // An empty network the same.
  nodelist_free_all();
  install({});
  LogCapture logs;
  EXPECT_EQ(router_choose_random_node(nullptr, nullptr, router_crn_flags_t(0)), nullptr);
  EXPECT_EQ(logs.count("No available nodes when trying to choose node. Failing."), 1);
}

TEST_F(NodeChoose, ExcludedListAndSetAreNeverChosen)
{
  install({{"a", kUsable}, {"b", kUsable}, {"c", kUsable}, {"d", kUsable}});
  smartlist_t *excluded = smartlist_new();
  smartlist_add(excluded, const_cast<node_t *>(node_named("a")));
  routerset_t *set = routerset_new();
  ASSERT_EQ(routerset_parse(set, "b", "test set"), 0);
  EXPECT_EQ(keys(draws(200, router_crn_flags_t(0), excluded, set)),
            (std::set<std::string>{"c", "d"}));
  EXPECT_EQ(keys(draws(200, router_crn_flags_t(0), excluded, nullptr)),
            (std::set<std::string>{"b", "c", "d"}));
  EXPECT_EQ(keys(draws(200, router_crn_flags_t(0), nullptr, set)),
            (std::set<std::string>{"a", "c", "d"}));
  routerset_free(set);
  smartlist_free(excluded);
}

TEST_F(NodeChoose, NeverOurselvesNorOurFamily)
{
  const uint32_t my_addr = 0xc0a80101;  // 192.168.1.1
  const std::string fam = hex_of(1), me = hex_of(0), oneway = hex_of(2);
  const std::string me_family = fam + "," + oneway;
  install({{"me", kUsable | kDesc, my_addr, nullptr},  // family set below
           {"fam", kUsable | kDesc, 0, nullptr},
           {"oneway", kUsable | kDesc, 0, nullptr},
           {"subnet", kUsable, my_addr + 0x3000, nullptr},  // 192.168.49.1
           {"other", kUsable}});
  // Declared families: me and fam name each other; oneway names nobody back.
  routerinfo_t *my_ri = node_named("me")->ri;
  my_ri->declared_family = smartlist_new();
  smartlist_split_string(my_ri->declared_family, me_family.c_str(), ",", 0, 0);
  routerinfo_t *fam_ri = node_named("fam")->ri;
  fam_ri->declared_family = smartlist_new();
  smartlist_add(fam_ri->declared_family, zub_strdup(me.c_str()));
  router_set_my_routerinfo(my_ri);

  EXPECT_EQ(keys(draws(300, router_crn_flags_t(0))),
            (std::set<std::string>{"oneway", "subnet", "other"}));
  options_->EnforceDistinctSubnets = 1;
  EXPECT_EQ(keys(draws(300, router_crn_flags_t(0))), (std::set<std::string>{"oneway", "other"}));

  // Our descriptor not yet in the node list: the same family stays out.
  options_->EnforceDistinctSubnets = 0;
  RelayShape unlisted_shape{"me2", kDesc, my_addr, nullptr};
  routerinfo_t *unlisted = make_desc(7, unlisted_shape, true);
  unlisted->declared_family = smartlist_new();
  smartlist_split_string(unlisted->declared_family, fam.c_str(), ",", 0, 0);
  SMARTLIST_FOREACH(fam_ri->declared_family, char *, s, zub_free(s));
  smartlist_clear(fam_ri->declared_family);
  smartlist_add(fam_ri->declared_family, zub_strdup(hex_of(7).c_str()));
  router_set_my_routerinfo(unlisted);
  ASSERT_EQ(node_get_by_id(unlisted->cache_info.identity_digest), nullptr);
  EXPECT_EQ(keys(draws(300, router_crn_flags_t(0))),
            (std::set<std::string>{"me", "oneway", "subnet", "other"}));
}

using NodeChooseDeathTest = NodeChoose;
TEST_F(NodeChooseDeathTest, GuardAndExitWeightingTogetherIsFatal)
{
  install({{"a", kUsable | kGuard}});
  EXPECT_DEATH((void)router_choose_random_node(nullptr, nullptr,
                                               CRN_NEED_GUARD | CRN_WEIGHT_AS_EXIT),
               "");
}

}  // namespace
