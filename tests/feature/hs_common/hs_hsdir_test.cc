// The responsible onion-service directories and the client's choice among
// them, over generated networks.
#include "feature/hs_common/hs_hsdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "feature/hs_common/hs_common.h"
#include "feature/hs_common/hs_hsdir_internal.h"
#include "feature/nodelist/routerset.h"
#include "lib/encoding/binascii.h"
#include "support/log_capture.h"
#include "hs_test_net.h"
#include "hs_test_util.h"

namespace {

// Checks which directories hold a service's descriptor and which one a client asks, on small
// networks built from fixed seeds. The first tests install a consensus through HsNet and compare
// hs_get_responsible_hsdirs with a plain selection written here, or with counts and log lines. The
// PickTest cases feed hs_pick_hsdir_internal lists from the installed consensus and watch the
// history of requests that decides whom it may ask again. Consensus, clock, options and that
// history are process-wide, so each test sets up its own network before asking, and the fixture
// clears what it changed.
constexpr time_t kDay = 1767225600;  // 2026-01-01 00:00:00 UTC

// `bytes` must hold at least 32 bytes, as the copy does not look at its length.
ed25519_public_key_t pk_of(const std::string &bytes)
{
  ed25519_public_key_t pk;
  memcpy(pk.pubkey, bytes.data(), 32);
  return pk;
}

// Keeps the order of the list, so comparing two results also compares the order of selection. The
// length is given because a digest is binary and may hold zero bytes.
std::vector<std::string> identities(smartlist_t *rs_list)
{
  std::vector<std::string> out;
  SMARTLIST_FOREACH(rs_list, const routerstatus_t *, rs,
                    out.push_back(std::string(rs->identity_digest, DIGEST_LEN)));
  return out;
}

// The selection written out plainly: for each replica, every usable relay
// ordered by how far past the service's position its own lies on the ring,
// the first `spread` of them not taken yet.
std::vector<std::string> reference(const std::vector<HsRelay> &relays, const std::string &blinded,
                                   uint64_t period, int replicas, int spread, bool fetch,
                                   bool second)
{
  struct Pos {
    std::string id, index;
  };
  std::vector<Pos> usable;
  for (const HsRelay &r : relays) {
    const bool hsdir =
        std::find(r.entry.flags.begin(), r.entry.flags.end(), "HSDir") != r.entry.flags.end();
    // The protocol test is a plain text search that fits the strings these tests generate:
    // "HSDir=1 Link=1-5" does not contain "HSDir=1-2".
    if (!hsdir || !r.with_md || r.entry.protocols.find("HSDir=1-2") == std::string::npos)
      continue;
    const node_t *n = HsNet::node(r);
    // The ring positions are read from the node, not computed again, so the comparison covers the
    // choice of relays and not the making of their indexes. A fetch uses its own index whatever
    // `second` says.
    const uint8_t *idx = fetch    ? n->hsdir_index.fetch
                         : second ? n->hsdir_index.store_second
                                  : n->hsdir_index.store_first;
    usable.push_back({r.entry.identity, hstest::bytes_of(idx, 32)});
  }
  std::vector<std::string> out;
  for (int replica = 1; replica <= replicas; ++replica) {
    // Replicas count from 1, and each gives the service another position on the ring.
    const std::string target = hstest::service_index(blinded, replica, period, 1440);
    std::vector<Pos> order = usable;
    // Positions at or after the target come first, then those that wrap, each group ascending.
    // With target 50, the positions 10, 50, 60, 90 are ordered 50, 60, 90, 10. Strings compare as
    // unsigned bytes, so this is the numeric order of the big-endian values.
    std::sort(order.begin(), order.end(), [&](const Pos &a, const Pos &b) {
      const bool a_wraps = a.index < target, b_wraps = b.index < target;
      return a_wraps != b_wraps ? !a_wraps : a.index < b.index;
    });
    int added = 0;
    for (const Pos &p : order) {
      if (added == spread)
        break;
      // A relay taken by an earlier replica is passed over without using up the spread: with
      // spread 2, order A B C and A taken, this replica adds B and C.
      if (std::find(out.begin(), out.end(), p.id) == out.end()) {
        out.push_back(p.id);
        ++added;
      }
    }
  }
  return out;
}

// Each of the eight sizes comes up five times in the 40 rounds, down to networks smaller than one
// spread. The seed is fixed, so a failing round fails again.
TEST(ResponsibleDirs, EqualThePlainSelectionOverGeneratedNetworks)
{
  HsNet net;
  std::mt19937_64 rng(2026);
  for (int round = 0; round < 40; ++round) {
    const int n = std::vector<int>{1, 2, 3, 4, 5, 9, 25, 60}[round % 8];
    SCOPED_TRACE("round " + std::to_string(round) + ", relays " + std::to_string(n));
    std::vector<HsRelay> relays = HsNet::relays(n, rng);
    // Some relays cannot serve: no flag, the old protocol only, or no
    // microdescriptor yet.
    for (HsRelay &r : relays) {
      // Each relay has three chances in eight of being unusable, so in a small network it can
      // happen that none serves.
      switch (rng() % 8) {
        case 0:
          r.entry.flags = {"Fast", "Running", "Valid"};
          break;
        case 1:
          r.entry.protocols = "HSDir=1 Link=1-5 Relay=1-4";
          break;
        case 2:
          r.with_md = false;
          break;
        default:
          break;
      }
    }
    // The two spreads are drawn apart, so using the wrong one shows up in the rounds where they
    // differ.
    const int replicas = 1 + int(rng() % 3), spread_fetch = 1 + int(rng() % 5),
              spread_store = 1 + int(rng() % 5);
    dirgen::NsLayout layout;
    // Half the rounds between a new period and its value.
    layout.valid_after = kDay + (round % 2 ? 18 : 6) * 3600;
    layout.params = {"hsdir_n_replicas=" + std::to_string(replicas),
                     "hsdir_spread_fetch=" + std::to_string(spread_fetch),
                     "hsdir_spread_store=" + std::to_string(spread_store)};
    ASSERT_NE(net.install(relays, layout), nullptr);
    // Asked only after install, which sets the consensus and the clock for this round.
    const uint64_t period = hs_get_time_period_num(0);
    // Kind 0 is a fetch, 1 a store with the first index, 2 a store with the second.
    for (int kind = 0; kind < 3; ++kind) {
      const bool fetch = kind == 0, second = kind == 2;
      const std::string blinded = hstest::random_bytes(rng, 32);
      const ed25519_public_key_t key = pk_of(blinded);
      smartlist_t *out = smartlist_new();
      // The call takes `second` before `fetch`, the reverse of reference() above.
      hs_get_responsible_hsdirs(&key, period, second, fetch, out);
      EXPECT_EQ(identities(out), reference(relays, blinded, period, replicas,
                                           fetch ? spread_fetch : spread_store, fetch, second))
          << "kind " << kind;
      smartlist_free(out);
    }
  }
}

TEST(ResponsibleDirs, SmallRingsGiveEachRelayOnceAndSkipTheUnusable)
{
  HsNet net;
  std::mt19937_64 rng(5);
  std::vector<HsRelay> relays = HsNet::relays(4, rng);
  dirgen::NsLayout layout;
  layout.valid_after = kDay + 6 * 3600;
  ASSERT_NE(net.install(relays, layout), nullptr);
  const ed25519_public_key_t key = pk_of(hstest::random_bytes(rng, 32));
  // Two replicas of three on four relays: the second replica finds at most
  // one relay the first did not take.
  smartlist_t *out = smartlist_new();
  hs_get_responsible_hsdirs(&key, hs_get_time_period_num(0), 0, 1, out);
  std::vector<std::string> ids = identities(out);
  EXPECT_GE(ids.size(), 3u);
  EXPECT_LE(ids.size(), 4u);
  // std::unique sees only neighbours that are equal, so the identities are sorted first.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  smartlist_free(out);

  // A ring of three under a store spread of four: each relay once.
  relays[3].entry.flags = {"Fast", "Running", "Valid"};
  // This relay keeps its flag, so it is considered, then skipped with a log line for want of an
  // index; relays 0 and 1 are left. Its old text may still be in the microdescriptor cache, but
  // install now names a digest that text does not have.
  relays[2].with_md = false;
  ASSERT_NE(net.install(relays, layout), nullptr);
  // Stays in scope to the end of the test, so it also catches the message for the empty ring
  // below.
  LogCapture logs(LOG_INFO);
  out = smartlist_new();
  hs_get_responsible_hsdirs(&key, hs_get_time_period_num(0), 0, 0, out);
  EXPECT_EQ(smartlist_len(out), 2);
  EXPECT_TRUE(logs.contains("Node " + std::string(node_describe(HsNet::node(relays[2]))) +
                            " was found without hsdir index."));
  smartlist_free(out);

  // Nobody serves at all.
  for (HsRelay &r : relays)
    r.entry.flags = {"Fast", "Running", "Valid"};
  ASSERT_NE(net.install(relays, layout), nullptr);
  out = smartlist_new();
  hs_get_responsible_hsdirs(&key, hs_get_time_period_num(0), 0, 0, out);
  EXPECT_EQ(smartlist_len(out), 0);
  EXPECT_TRUE(logs.contains("No nodes found to be HSDir or supporting v3."));
  smartlist_free(out);
}

TEST(ResponsibleDirs, NothingWithoutALiveConsensus)
{
  HsNet net;
  // HsNet starts with everything cleared and nothing is installed here, so the clock has a time
  // but no consensus to go with it.
  update_approx_time(kDay);
  const ed25519_public_key_t key = pk_of(std::string(32, '\x01'));
  smartlist_t *out = smartlist_new();
  smartlist_add(out, nullptr);  // what the caller had stays
  LogCapture logs;
  hs_get_responsible_hsdirs(&key, 1, 0, 1, out);
  EXPECT_EQ(smartlist_len(out), 1);
  EXPECT_TRUE(logs.contains(
      "No live consensus so we can't get the responsible hidden service directories."));
  smartlist_free(out);
}

// Three usable directories and an empty request history for each test. `ns_` is only borrowed:
// install made it the global consensus, which net_ frees when it is destroyed, after TearDown.
class PickTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The history outlives a test, and a leftover entry could make a directory look recently
    // asked.
    hs_purge_last_hid_serv_requests();
    std::mt19937_64 rng(9);
    relays_ = HsNet::relays(3, rng);
    dirgen::NsLayout layout;
    layout.valid_after = kDay;
    ns_ = net_.install(relays_, layout);
    ASSERT_NE(ns_, nullptr);
  }
  void TearDown() override
  {
    hs_purge_last_hid_serv_requests();
    or_options_t *o = get_options_mutable();
    routerset_free(o->ExcludeNodes);
    o->StrictNodes = 0;
  }
  // A new list of every directory, as the responsible-directory walk gives.
  smartlist_t *all() const
  {
    // hs_pick_hsdir_internal takes over the list it is given, so every call needs a new one and no
    // test frees it.
    smartlist_t *sl = smartlist_new();
    smartlist_add_all(sl, ns_->routerstatus_list);
    return sl;
  }
  routerstatus_t *rs(int i) const
  {
    // `i` counts along the consensus's own list, not along relays_.
    return static_cast<routerstatus_t *>(smartlist_get(ns_->routerstatus_list, i));
  }
  void exclude_all()
  {
    or_options_t *o = get_options_mutable();
    routerset_free(o->ExcludeNodes);
    o->ExcludeNodes = routerset_new();
    // Each parse adds one fingerprint to the same set, so the set ends up naming every relay.
    for (const HsRelay &r : relays_)
      ASSERT_EQ(routerset_parse(o->ExcludeNodes, ("$" + dirgen::hex(r.entry.identity)).c_str(),
                                "ExcludeNodes"),
                0);
  }

  HsNet net_;
  std::vector<HsRelay> relays_;
  networkstatus_t *ns_ = nullptr;
};

TEST_F(PickTest, ADirectoryIsAskedAgainOnlyAfterTheRequeryPeriod)
{
  const char *key = "blinded-key-one";
  const time_t t = kDay + 100;
  // With a last argument of 1 the time is recorded; with 0, as further down, the call only reads.
  hs_lookup_last_hid_serv_request(rs(0), key, t, 1);
  // The gap must be more than 900 seconds, so exactly 900 is still refused. The eligible case has
  // to come last, since its pick starts a new period.
  for (auto [later, eligible] : {std::pair{899, false}, {900, false}, {901, true}}) {
    SCOPED_TRACE(later);
    smartlist_t *one = smartlist_new();
    smartlist_add(one, rs(0));
    routerstatus_t *pick = hs_pick_hsdir_internal(one, key, t + later);
    EXPECT_EQ(pick, eligible ? rs(0) : nullptr);
  }
  // The pick is noted.
  EXPECT_EQ(hs_lookup_last_hid_serv_request(rs(0), key, 0, 0), t + 901);
  // Another key is asked of the same directory at once.
  smartlist_t *one = smartlist_new();
  // The history is kept per directory and key, so the pick just noted for the first key does not
  // count here.
  smartlist_add(one, rs(0));
  EXPECT_EQ(hs_pick_hsdir_internal(one, "blinded-key-two", t + 901), rs(0));
}

TEST_F(PickTest, EachPickTakesADirectoryNotAskedYet)
{
  const time_t t = kDay + 100;
  std::vector<routerstatus_t *> picks;
  // The four picks are a second apart, so the first is still well within its 900 seconds when the
  // fourth is made.
  for (int i = 0; i < 4; ++i)
    picks.push_back(hs_pick_hsdir_internal(all(), "k", t + i));
  std::vector<routerstatus_t *> first3(picks.begin(), picks.begin() + 3);
  std::sort(first3.begin(), first3.end());
  EXPECT_EQ(std::unique(first3.begin(), first3.end()), first3.end());
  // A single null would pass the check for duplicates, so nulls are counted separately.
  EXPECT_EQ(std::count(first3.begin(), first3.end(), nullptr), 0);
  EXPECT_EQ(picks[3], nullptr) << "all asked within the period";
}

TEST_F(PickTest, ExcludedDirectoriesServeOnlyWithoutStrictNodes)
{
  exclude_all();
  const time_t t = kDay + 100;
  routerstatus_t *pick = hs_pick_hsdir_internal(all(), "k", t);
  EXPECT_NE(pick, nullptr);
  get_options_mutable()->StrictNodes = 1;
  LogCapture logs(LOG_INFO);
  // A new key, so that the pick just made for "k" cannot be the reason for the refusal.
  EXPECT_EQ(hs_pick_hsdir_internal(all(), "k2", t), nullptr);
  EXPECT_TRUE(logs.contains("Could not pick a hidden service directory for the requested hidden "
                            "service: they are all either down or excluded, and StrictNodes is "
                            "set."));
  // Only an excluded one would be left: refused, and nothing noted.
  EXPECT_EQ(hs_lookup_last_hid_serv_request(rs(0), "k2", 0, 0), 0);
}

TEST_F(PickTest, DirectoriesWithoutTheirDescriptorAreDropped)
{
  relays_[0].with_md = false;
  relays_[1].with_md = false;
  relays_[2].with_md = false;
  // Drops the microdescriptors SetUp cached, and the consensus with them. `ns_` must not be used
  // again until the next install sets it.
  HsNet::reset();
  dirgen::NsLayout layout;
  layout.valid_after = kDay;
  ns_ = net_.install(relays_, layout);
  LogCapture logs(LOG_INFO);
  EXPECT_EQ(hs_pick_hsdir_internal(all(), "k", kDay + 100), nullptr);
  // No directory was asked here; an empty list gives this message too when exclusion did not empty
  // it.
  EXPECT_TRUE(logs.contains("because we requested them all recently without success."));
  EXPECT_FALSE(logs.contains("StrictNodes is set"));
}

TEST_F(PickTest, PurgingOneKeyKeepsTheOthersAndCleaningDropsOldEntries)
{
  const std::string a(43, 'a'), b(43, 'b');
  const time_t t = kDay + 100;
  // Key `a` is recorded at t for all three directories, key `b` at t, t + 400 and t + 800.
  for (int i = 0; i < 3; ++i) {
    hs_lookup_last_hid_serv_request(rs(i), a.c_str(), t, 1);
    hs_lookup_last_hid_serv_request(rs(i), b.c_str(), t + i * 400, 1);
  }
  hs_purge_hid_serv_from_last_hid_serv_requests(a.c_str());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hs_lookup_last_hid_serv_request(rs(i), a.c_str(), 0, 0), 0);
    EXPECT_EQ(hs_lookup_last_hid_serv_request(rs(i), b.c_str(), 0, 0), t + i * 400);
  }
  // Entries more than 900 seconds old go; one exactly that old stays.
  hs_clean_last_hid_serv_requests(t + 1300);
  EXPECT_EQ(hs_lookup_last_hid_serv_request(rs(0), b.c_str(), 0, 0), 0);
  EXPECT_EQ(hs_lookup_last_hid_serv_request(rs(1), b.c_str(), 0, 0), t + 400);
  EXPECT_EQ(hs_lookup_last_hid_serv_request(rs(2), b.c_str(), 0, 0), t + 800);
}

}  // namespace
