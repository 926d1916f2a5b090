/*
 * Builds consensuses, descriptors and microdescriptors in memory, feeds them to the process-wide
 * node list and checks what the resulting nodes hold. The fixture turns relay numbers into
 * document text, parses it, puts the result in the global consensus slot and has the list rebuilt
 * from it. A table of step sequences follows relay 1 through changing documents, and single cases
 * look at keys, names, addresses, flags, countries and ring positions. List, microdescriptor
 * cache, options and clock are shared by the whole process, so the fixture clears the documents
 * before and after a test. One case outside it installs its consensus through
 * networkstatus_set_current_consensus.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/address_set.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authcert_internal.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/nodelist_internal.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerparse.h"
#include "feature/nodelist/zubcert.h"
#include "feature/relay/router_internal.h"
#include "lib/geoip/geoip.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "core/mainloop/main.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/wallclock/wallclock.h"
#include "support/dir_authorities.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Valid-after time of the first consensus a test makes. The clock is set 60 seconds past it, so
// the document is already in force when the list is built.
constexpr time_t kValidAfter = 1767225600;

// Installs consensuses without signature checks, builds descriptors and
// microdescriptors in memory, and frees everything it made.
class NodeListTest : public ::testing::Test {
 protected:
  // Leaves a test with no documents, the ns flavour selected and six generated relays to pick from
  // by number.
  void SetUp() override
  {
    // Other suites install consensuses and leave the list behind.
    nodelist_free_all();
    // Nodes count their holds on microdescriptors and point at consensus entries, so the list is
    // freed before the cache and the consensuses.
    microdesc_free_all();
    networkstatus_free_all();
    or_options_t *o = get_options_mutable();
    // Saved before it is overwritten; TearDown puts it back for the suites that run later in the
    // same process.
    saved_md_ = o->UseMicrodescriptors;
    o->UseMicrodescriptors = 0;
    relays_ = dirgen::relays(6);
    valid_after_ = kValidAfter;
    update_approx_time(valid_after_ + 60);
  }
  void TearDown() override
  {
    // Same order as in SetUp, with the descriptors last: a node keeps a plain pointer to its
    // descriptor, so the list must be gone before they are freed.
    nodelist_free_all();
    microdesc_free_all();
    networkstatus_free_all();
    for (routerinfo_t *ri : ris_)
      routerinfo_free(ri);
    or_options_t *o = get_options_mutable();
    o->UseMicrodescriptors = saved_md_;
    // The authority options are cleared here and not in the test that sets them, so they are reset
    // even when a failed ASSERT ends that test early.
    o->AuthoritativeDir = 0;
    o->V3AuthoritativeDir = 0;
  }

  // Chooses the flavour the list works from. Tests that install microdesc consensuses call it
  // before the first one.
  void use_microdescs(bool on) { get_options_mutable()->UseMicrodescriptors = on ? 1 : 0; }

  // The md digest of relay i in variant v (0: the generator's).
  std::string md_digest(int i, int v) const
  {
    // Other variants hash the generator's digest with the digit appended, so variant 1 of a relay
    // is the same 32 bytes in each call and differs from variants 0 and 2. The digit is a single
    // character, which suits v from 1 to 9.
    return v == 0 ? relays_[i].md_digest : dirgen::sha256(relays_[i].md_digest + char('0' + v));
  }

  // Installs a consensus listing `which` (microdesc flavour naming variant
  // md_variant[i] of relay i), one hour after the previous one, and rebuilds.
  void consensus(const std::vector<int> &which, bool microdesc = false,
                 std::map<int, int> md_variant = {}, bool live = true)
  {
    dirgen::NsLayout layout;
    layout.microdesc = microdesc;
    layout.valid_after = valid_after_;
    for (int i : which) {
      dirgen::Entry e = relays_[i];
      // Relays missing from the map keep variant 0: with {{1, 2}} relay 1 is named by variant 2
      // and the others by the generator's digest.
      e.md_digest = md_digest(i, md_variant.count(i) ? md_variant[i] : 0);
      // The ring position cases use relay 1, which gets no HSDir flag from the generator, so its
      // HSDir capability has to come from this line.
      e.protocols = "HSDir=1-2 Link=1-5 Relay=1-4";
      layout.entries.push_back(e);
    }
    networkstatus_t *ns = networkstatus_parse_vote_from_string(
        dirgen::networkstatus(layout).c_str(), nullptr, NS_TYPE_CONSENSUS);
    // ASSERT needs a void function, and on failure it returns from this helper only; the calling
    // test goes on.
    ASSERT_NE(ns, nullptr);
    // A reference to the global pointer of the chosen flavour, so the assignment below installs
    // the document there and leaves the other flavour alone.
    networkstatus_t *&slot = microdesc ? current_md_consensus : current_ns_consensus;
    // Until nodelist_set_consensus runs, existing nodes still point at entries of the consensus
    // freed here, so nothing that reads a node may be put in between.
    networkstatus_vote_free(slot);
    slot = ns;
    // A live document is seen 60 seconds after its valid-after time, a stale one ten days (864000
    // seconds) after it. The clock has to be set before the list is told, because liveness is
    // judged against it.
    update_approx_time(live ? valid_after_ + 60 : valid_after_ + 10 * 86400);
    nodelist_set_consensus(ns);
    nodelist_assert_ok();
    // From here on valid_after_ is the time of the next consensus; the one just installed has
    // valid_after_ - 3600.
    valid_after_ += 3600;
  }

  // Fills in by hand the fields the node list needs, without any descriptor text. An addr of 0
  // asks for the default, 0x0a000000 plus the relay number, so relay 4 gets 10.0.0.4. Giving the
  // same address and port twice yields two separate objects that describe the same relay.
  routerinfo_t *descriptor(int i, uint32_t addr = 0, uint16_t or_port = 9001,
                           const ed25519_public_key_t *ed = nullptr)
  {
    auto *ri = zub_new_zero<routerinfo_t>();
    memcpy(ri->cache_info.identity_digest, relays_[i].identity.data(), DIGEST_LEN);
    ri->nickname = zub_strdup(relays_[i].nickname.c_str());
    ri->addr = addr ? addr : 0x0a000000u + uint32_t(i);
    ri->or_port = or_port;
    ri->purpose = ROUTER_PURPOSE_GENERAL;
    // Zeroed memory would leave index 0, which is a real list position; -1 says the descriptor is
    // in no router list.
    ri->cache_info.routerlist_index = -1;
    // The key goes into an otherwise empty signing certificate, which is where the node list finds
    // a descriptor's Ed25519 identity. With a null ed there is no certificate and the node gets no
    // key from this descriptor.
    if (ed) {
      ri->cache_info.signing_key_cert = zub_new_zero<zub_cert_t>();
      ri->cache_info.signing_key_cert->signing_key = *ed;
    }
    // ris_ owns the descriptor from here on, attached or not, and TearDown frees it. Tests must
    // not free what they get back.
    ris_.push_back(ri);
    return ri;
  }
  // Attaches a descriptor; the one it replaces stays ours to free.
  node_t *set_ri(routerinfo_t *ri)
  {
    // The replaced descriptor can be dropped here because ris_ still has its pointer.
    routerinfo_t *old = nullptr;
    node_t *node = nodelist_set_routerinfo(ri, &old);
    nodelist_assert_ok();
    return node;
  }
  void remove_ri(int i)
  {
    // Offers the list every descriptor made for relay i, the attached one and those replaced or
    // removed earlier. In the lifecycle that attaches twice, the last removal therefore passes
    // both objects, and the list has to cope with the one it no longer holds.
    for (routerinfo_t *ri : ris_)
      if (!memcmp(ri->cache_info.identity_digest, relays_[i].identity.data(), DIGEST_LEN))
        nodelist_remove_routerinfo(ri);
    nodelist_assert_ok();
  }

  // Adds relay i's microdescriptor of variant v to the cache.
  microdesc_t *add_md(int i, int v, const ed25519_public_key_t *ed = nullptr)
  {
    // Only the digest and the optional key are set; no microdescriptor text is parsed.
    auto *md = zub_new_zero<microdesc_t>();
    const std::string d = md_digest(i, v);
    memcpy(md->digest, d.data(), DIGEST256_LEN);
    // A heap copy, so that the microdescriptor does not point at a key on the caller's stack.
    if (ed)
      md->ed25519_identity_pkey = static_cast<ed25519_public_key_t *>(zub_memdup(ed, sizeof(*ed)));
    smartlist_t *in = smartlist_new();
    smartlist_add(in, md);
    // The cache takes over md. The returned list only names what was added, so freeing it leaves
    // the microdescriptor alone.
    smartlist_t *added = microdescs_add_list_to_cache(get_microdesc_cache(), in, SAVED_NOWHERE, 1);
    smartlist_free(added);
    nodelist_assert_ok();
    microdesc_check_counts();
    // Looked up again by digest, so the caller gets the object the cache itself holds, the same
    // one a node would point at.
    return microdesc_cache_lookup_by_digest256(nullptr, d.data());
  }
  // Null when that variant was never added, which the lifecycle check guards against before it
  // reads a hold count.
  const microdesc_t *cached_md(int i, int v) const
  {
    return microdesc_cache_lookup_by_digest256(nullptr, md_digest(i, v).data());
  }

  // Null when relay i has no node. Pointers from here can go stale when a later consensus purges
  // the node, so tests look relays up again after one.
  const node_t *node(int i) const { return node_get_by_id(relays_[i].identity.data()); }

  // One byte repeated over the whole key: equal bytes give equal keys and different bytes
  // different ones, which is all the lookups compare.
  static ed25519_public_key_t key(uint8_t b)
  {
    ed25519_public_key_t k;
    memset(k.pubkey, b, sizeof(k.pubkey));
    return k;
  }

  // Tests may edit these before calling consensus(), as the nickname case does; the document is
  // written from them at that call.
  std::vector<dirgen::Entry> relays_;
  std::vector<routerinfo_t *> ris_;
  time_t valid_after_ = kValidAfter;
  int saved_md_ = 0;
};

// ---- Lifecycle: document sequences and what relay 1 looks like after each ----

enum class Op { Ns, MdNs, Ri, UnRi, Md };
// One operation followed by the state relay 1 must be in after it. Table rows fill the fields by
// position, so a new field belongs at the end. A row that stops at exists = false leaves the rest
// at their defaults, and those are then not checked.
struct Step {
  Op op;
  std::vector<int> relays;  // Ns/MdNs: the relays listed; others: the relay
  int variant = 0;          // MdNs: the md variant relay 1 is named by; Md: the variant added
  // Relay 1 afterwards:
  bool exists = true;
  // Whether relay 1 has a consensus entry, and below it whether it has a descriptor.
  bool rs = false;
  bool ri = false;
  int md = -1;  // variant held, or -1 for none
  bool running = false;
};
struct Lifecycle {
  // Used as the gtest case name, so it must be unique and hold only letters, digits and
  // underscores.
  const char *name;
  // Has to agree with the steps: Ns rows go with false, MdNs rows with true.
  bool microdesc;
  std::vector<Step> steps;
  // Hold counts of relay 1's md variants at the end.
  std::map<int, unsigned> held;
};

// A node lives while it has a consensus entry or a descriptor; a microdescriptor neither creates
// nor keeps one. In the replacement case variant 0 is attached, variant 1 is merely cached, and
// the next consensus names variant 1, so the node switches and variant 0 drops to no holds. The
// last consensus names variant 2, which is not cached, so the node ends with none and both counts
// are 0.
const Lifecycle kLifecycles[] = {
    {"DroppedFromConsensusWithDescriptorKeepsNodeWithFlagsCleared",
     false,
     {{Op::Ns, {0, 1}, 0, true, true, false, -1, true},
      {Op::Ri, {1}, 0, true, true, true, -1, true},
      {Op::Ns, {0}, 0, true, false, true, -1, false},
      {Op::Ns, {0}, 0, true, false, true, -1, false}},
     {}},
    {"NeitherDocumentFreesTheNodeAtThePurge",
     false,
     {{Op::Ns, {0, 1}, 0, true, true, false, -1, true},
      {Op::Ns, {0, 2}, 0, false}},
     {}},
    {"DescriptorRemovedWhileListedKeepsNodeAndUnlistedFreesIt",
     false,
     {{Op::Ns, {0, 1}, 0, true, true, false, -1, true},
      {Op::Ri, {1}, 0, true, true, true, -1, true},
      {Op::UnRi, {1}, 0, true, true, false, -1, true},
      {Op::Ri, {1}, 0, true, true, true, -1, true},
      {Op::Ns, {0}, 0, true, false, true, -1, false},
      {Op::UnRi, {1}, 0, false}},
     {}},
    {"DescriptorAloneCreatesANodeThatSurvivesConsensuses",
     false,
     {{Op::Ri, {1}, 0, true, false, true, -1, false},
      {Op::Ns, {0}, 0, true, false, true, -1, false}},
     {}},
    {"MicrodescKeptWhenTheEntryStillNamesIt",
     true,
     {{Op::MdNs, {0, 1}, 0, true, true, false, -1, true},
      {Op::Md, {1}, 0, true, true, false, 0, true},
      {Op::MdNs, {0, 1}, 0, true, true, false, 0, true},
      {Op::MdNs, {1}, 0, true, true, false, 0, true}},
     {{0, 1}}},
    {"MicrodescReplacedWhenTheEntryNamesAnother",
     true,
     {{Op::MdNs, {0, 1}, 0, true, true, false, -1, true},
      {Op::Md, {1}, 0, true, true, false, 0, true},
      {Op::Md, {1}, 1, true, true, false, 0, true},  // cached, not yet named
      {Op::MdNs, {0, 1}, 1, true, true, false, 1, true},
      {Op::MdNs, {0, 1}, 2, true, true, false, -1, true}},
     {{0, 0}, {1, 0}}},
    {"MicrodescArrivingBeforeItsConsensusIsPickedUp",
     true,
     {{Op::MdNs, {0}, 0, false},
      {Op::Md, {1}, 0, false},  // no entry names it: no node is created
      {Op::MdNs, {0, 1}, 0, true, true, false, 0, true}},
     {{0, 1}}},
    {"MicrodescReleasedWhenTheEntryGoesAndTheDescriptorStays",
     true,
     {{Op::MdNs, {0, 1}, 0, true, true, false, -1, true},
      {Op::Ri, {1}, 0, true, true, true, -1, true},
      {Op::Md, {1}, 0, true, true, true, 0, true},
      {Op::MdNs, {0}, 0, true, false, true, -1, false}},
     {{0, 0}}},
};

// Makes gtest print the case name in failures instead of the raw bytes of the struct.
void PrintTo(const Lifecycle &c, std::ostream *os) { *os << c.name; }

class NodeListLifecycle : public NodeListTest, public ::testing::WithParamInterface<Lifecycle> {};

TEST_P(NodeListLifecycle, EachStepKeepsTheListConsistent)
{
  const Lifecycle &lc = GetParam();
  // Must precede the steps, which install consensuses of the flavour chosen here.
  use_microdescs(lc.microdesc);
  int n = 0;
  for (const Step &s : lc.steps) {
    // Steps are counted from 0, so "step 2" in a failure is the third row of the case.
    SCOPED_TRACE("step " + std::to_string(n++));
    switch (s.op) {
      case Op::Ns:
        consensus(s.relays);
        break;
      case Op::MdNs:
        // The variant is given for relay 1 alone. If the step does not list relay 1, the map entry
        // goes unused.
        consensus(s.relays, true, {{1, s.variant}});
        break;
      case Op::Ri:
        set_ri(descriptor(s.relays[0]));
        break;
      case Op::UnRi:
        remove_ri(s.relays[0]);
        break;
      case Op::Md:
        add_md(s.relays[0], s.variant);
        break;
    }
    nodelist_assert_ok();
    // Among the helpers only add_md checks these counts, so hold changes caused by a consensus or
    // a descriptor are caught here.
    microdesc_check_counts();
    const node_t *nd = node(1);
    // Fatal, because later steps build on this one. When the node is rightly absent there is
    // nothing more to compare and the loop moves on.
    ASSERT_EQ(nd != nullptr, s.exists);
    if (!nd)
      continue;
    EXPECT_EQ(nd->rs != nullptr, s.rs);
    EXPECT_EQ(nd->ri != nullptr, s.ri);
    // Compares addresses, not contents: the node must point at the cache's own object.
    EXPECT_EQ(nd->md, s.md < 0 ? nullptr : cached_md(1, s.md));
    EXPECT_EQ(bool(nd->is_running), s.running);
    // Losing the consensus entry must clear what was copied from it, even though a descriptor
    // keeps the node alive. This holds for a relay that is no voting authority.
    if (!s.rs) {
      EXPECT_FALSE(nd->is_valid || nd->is_fast || nd->is_stable || nd->is_possible_guard ||
                   nd->is_exit || nd->is_bad_exit || nd->is_hs_dir || nd->ipv6_preferred);
    }
  }
  // A count of 0 still requires the variant to be cached: releasing a hold does not remove the
  // microdescriptor. Cases without microdescriptors have an empty map.
  for (auto [variant, count] : lc.held) {
    const microdesc_t *md = cached_md(1, variant);
    ASSERT_NE(md, nullptr) << "variant " << variant;
    EXPECT_EQ(md->held_by_nodes, count) << "variant " << variant;
  }
  // Every listed node sits where its index says, under both maps.
  const smartlist_t *nodes = nodelist_get_list();
  for (int i = 0; i < smartlist_len(nodes); ++i) {
    auto *nd = static_cast<const node_t *>(smartlist_get(nodes, i));
    EXPECT_EQ(nd->nodelist_idx, i);
    EXPECT_EQ(node_get_by_id(nd->identity), nd);
  }
}

// The generator turns the table's names into test names, so one lifecycle can be run through a
// gtest filter.
INSTANTIATE_TEST_SUITE_P(Cases, NodeListLifecycle, ::testing::ValuesIn(kLifecycles),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Single cases ----

TEST_F(NodeListTest, LookupsBeforeAnyListAreNullAndDoNotCreateIt)
{
  // SetUp freed the list and nothing has built one, so these calls meet no list at all.
  EXPECT_EQ(node_get_by_id(relays_[0].identity.data()), nullptr);
  EXPECT_EQ(node_get_by_nickname("relay0", 0), nullptr);
  zub_addr_t a;
  zub_addr_from_ipv4n(&a, htonl(0x0a000001));
  EXPECT_FALSE(nodelist_probably_contains_address(&a));
  // The result belongs to the caller even when it is empty, hence the free below.
  smartlist_t *none = nodelist_find_nodes_with_microdesc(nullptr);
  EXPECT_EQ(smartlist_len(none), 0);
  smartlist_free(none);
  // Comes last because, unlike the lookups, it has to hand back a list that can be walked.
  EXPECT_EQ(smartlist_len(nodelist_get_list()), 0);
}

TEST_F(NodeListTest, NewOrAddressZeroesReachabilityAndRecomputesCountryTheSameKeepsThem)
{
  consensus({0, 1});
  node_t *nd = set_ri(descriptor(1, 0x0a000101, 9001));
  // Marker values that no lookup would produce here, so it shows whether attaching a descriptor
  // keeps or rewrites them.
  nd->last_reachable = 100;
  nd->last_reachable6 = 200;
  nd->country = 7;
  // A new object with the same address and port: the relay has not moved, so all three markers
  // stay.
  set_ri(descriptor(1, 0x0a000101, 9001));
  EXPECT_EQ(nd->last_reachable, 100);
  EXPECT_EQ(nd->last_reachable6, 200);
  EXPECT_EQ(nd->country, 7);

  // Calls the list directly instead of through set_ri, which would hide the descriptor handed
  // back.
  routerinfo_t *old = nullptr;
  routerinfo_t *prev = nd->ri;
  // Only the port differs, 9002 instead of 9001, and that is enough to count as a new address.
  routerinfo_t *moved = descriptor(1, 0x0a000101, 9002);
  EXPECT_EQ(nodelist_set_routerinfo(moved, &old), nd);
  EXPECT_EQ(old, prev);
  EXPECT_EQ(nd->last_reachable, 0);
  EXPECT_EQ(nd->last_reachable6, 0);
  EXPECT_EQ(nd->country, -1);  // no GeoIP data: recomputed as unknown

  nd->last_reachable = 300;
  // Now only the IP address differs, the port staying at 9002.
  set_ri(descriptor(1, 0x0a000202, 9002));
  EXPECT_EQ(nd->last_reachable, 0);

  // A first descriptor hands back nothing.
  old = prev;
  // old is not null going in, so the check below proves that the call writes null and does not
  // just leave it untouched.
  nodelist_set_routerinfo(descriptor(2), &old);
  EXPECT_EQ(old, nullptr);
  nodelist_assert_ok();
}

TEST_F(NodeListTest, DuplicateEd25519KeyIsNotFiledAndTheFirstNodeStaysFindable)
{
  consensus({0, 1, 2});
  const ed25519_public_key_t k = key(0x42);
  node_t *first = set_ri(descriptor(1, 0, 9001, &k));
  EXPECT_EQ(node_get_by_ed25519_id(&k), first);
  {
    LogCapture logs;
    // Relay 2 claims the key relay 1 is already filed under. Its node is still made, but with the
    // key left zero, so the lookup below keeps finding relay 1.
    node_t *second = set_ri(descriptor(2, 0, 9001, &k));
    EXPECT_TRUE(ed25519_public_key_is_zero(&second->ed25519_id));
    EXPECT_TRUE(logs.contains("Bug"));
  }
  EXPECT_EQ(node_get_by_ed25519_id(&k), first);
  // Once the first relay gives the key up, the second can be filed under it.
  const ed25519_public_key_t other = key(0x43);
  // Giving relay 1 another key takes it out from under the old one. Relay 2 does not move up by
  // itself: the old key finds nobody until relay 2 gets another descriptor.
  set_ri(descriptor(1, 0, 9001, &other));
  EXPECT_EQ(node_get_by_ed25519_id(&other), first);
  EXPECT_EQ(node_get_by_ed25519_id(&k), nullptr);
  set_ri(descriptor(2, 0, 9001, &k));
  EXPECT_EQ(node_get_by_ed25519_id(&k), node(2));
}

TEST_F(NodeListTest, Ed25519KeyFollowsTheDocumentsAndZeroKeyLookupIsReported)
{
  use_microdescs(true);
  consensus({0, 1}, true);
  const ed25519_public_key_t k = key(0x11);
  // The consensus already names variant 0, so adding it attaches it at once and files the node
  // under its key.
  add_md(1, 0, &k);
  EXPECT_EQ(node_get_by_ed25519_id(&k), node(1));
  // The next consensus names another microdescriptor without a key.
  consensus({0, 1}, true, {{1, 1}});
  // Variant 1 was never added to the cache, so the node has no microdescriptor left to take a key
  // from, and the old filing must go too.
  EXPECT_EQ(node_get_by_ed25519_id(&k), nullptr);
  EXPECT_TRUE(ed25519_public_key_is_zero(&node(1)->ed25519_id));

  LogCapture logs;
  const ed25519_public_key_t zero = key(0);
  EXPECT_EQ(node_get_by_ed25519_id(&zero), nullptr);
  EXPECT_EQ(node_get_by_ed25519_id(nullptr), nullptr);
  EXPECT_TRUE(logs.contains("Bug"));
}

TEST_F(NodeListTest, RemovingAMicrodescReleasesItsHold)
{
  use_microdescs(true);
  consensus({0, 1}, true);
  microdesc_t *md = add_md(1, 0, nullptr);
  ASSERT_EQ(md->held_by_nodes, 1u);
  // Returns a new list of the nodes holding md; freeing that list below leaves the nodes alone.
  smartlist_t *holders = nodelist_find_nodes_with_microdesc(md);
  ASSERT_EQ(smartlist_len(holders), 1);
  EXPECT_EQ(smartlist_get(holders, 0), node(1));
  smartlist_free(holders);
  // Another relay's identity leaves it alone.
  nodelist_remove_microdesc(relays_[0].identity.data(), md);
  // The hold goes only when both the identity and the microdescriptor match, so naming relay 0
  // changes nothing.
  EXPECT_EQ(md->held_by_nodes, 1u);
  nodelist_remove_microdesc(relays_[1].identity.data(), md);
  // md can still be read because the cache keeps it; only the node's hold is gone.
  EXPECT_EQ(md->held_by_nodes, 0u);
  EXPECT_EQ(node(1)->md, nullptr);
  microdesc_check_counts();
}

TEST_F(NodeListTest, VotingAuthorityKeepsItsOwnFlags)
{
  or_options_t *o = get_options_mutable();
  // Both options have to be on before the consensus, since they decide whether entry flags are
  // copied into nodes.
  o->AuthoritativeDir = 1;
  o->V3AuthoritativeDir = 1;
  consensus({0, 1});
  node_t *nd = node_get_mutable_by_id(relays_[1].identity.data());
  ASSERT_NE(nd, nullptr);
  // Nothing was copied from the entry.
  EXPECT_FALSE(nd->is_running);
  // Set by hand, standing for the authority's own view of the relay.
  nd->is_running = 1;
  nd->is_exit = 1;
  consensus({0});
  // The earlier pointer may not be used after the consensus, so the node is looked up again.
  nd = node_get_mutable_by_id(relays_[1].identity.data());
  EXPECT_EQ(nd, nullptr);  // no descriptor: purged all the same
  set_ri(descriptor(0));
  nd = node_get_mutable_by_id(relays_[0].identity.data());
  // A new descriptor on an authority takes the authority's judgement.
  EXPECT_TRUE(nd->is_valid);
  EXPECT_FALSE(nd->is_bad_exit);
  // Relay 0 has a descriptor and so outlives the next consensus, which does not list it. For an
  // ordinary relay that would clear the flag, as the lifecycle cases show.
  nd->is_stable = 1;
  consensus({1});
  EXPECT_TRUE(node(0)->is_stable);  // kept although unlisted
}

TEST_F(NodeListTest, NonLiveConsensusIsInstalledButNotRecordedAndGivesNoRingIndex)
{
  use_microdescs(true);
  const ed25519_public_key_t k = key(0x21);
  consensus({0, 1}, true);
  add_md(1, 0, &k);
  node_t *nd = node_get_mutable_by_id(relays_[1].identity.data());
  uint8_t zero[DIGEST256_LEN] = {};
  // Live, an HSDir-capable relay with a key gets positions.
  EXPECT_NE(memcmp(nd->hsdir_index.fetch, zero, DIGEST256_LEN), 0);
  // Wiped by hand so that anything found after the next consensus must have been written by that
  // rebuild.
  memset(&nd->hsdir_index, 0, sizeof(nd->hsdir_index));

  // The helper has already moved on by an hour, so this is the time of the consensus just
  // installed.
  const time_t live_va = valid_after_ - 3600;
  consensus({0, 1}, true, {}, /*live=*/false);
  nd = node_get_mutable_by_id(relays_[1].identity.data());
  ASSERT_NE(nd, nullptr);
  EXPECT_NE(nd->rs, nullptr);
  // The entry was attached, as the line above shows, yet the positions stay wiped: a stale
  // consensus yields none.
  EXPECT_EQ(memcmp(nd->hsdir_index.fetch, zero, DIGEST256_LEN), 0);

  // The list still counts as built from the live one.
  LogCapture logs;
  // Despite its name this is the stale consensus, one hour later than the live one. Given the live
  // time for a moment, it matches what the list recorded and nothing is logged; with its own time
  // back the two differ by 3600 seconds, and the list reports that and rebuilds.
  networkstatus_t *live_copy = current_md_consensus;
  const time_t saved = live_copy->valid_after;
  live_copy->valid_after = live_va;
  nodelist_ensure_freshness(live_copy);
  EXPECT_FALSE(logs.contains("Nodelist was not fresh"));
  live_copy->valid_after = saved;
  nodelist_ensure_freshness(live_copy);
  EXPECT_TRUE(logs.contains("Nodelist was not fresh: rebuilding."));
}

TEST_F(NodeListTest, HexLookupsFollowTheQualifierRules)
{
  consensus({0, 1, 2});
  const std::string hex = dirgen::hex(relays_[1].identity);
  // A digest needs exactly 40 hexadecimal digits, with or without "$", optionally followed by "~"
  // or "=" and a nickname. Too few digits, a stray letter after the digest and a 20-letter
  // nickname all give null, and "=" fails because it asks for a Named relay.
  struct {
    std::string text;
    bool found;
  } cases[] = {
      {"$" + hex, true},
      {hex, true},
      {"$" + hex + "~relay1", true},
      {"$" + hex + "~somebodyelse", true},  // "~" nicknames are not compared here
      {"$" + hex + "=relay1", false},       // nobody is Named
      {"$" + hex.substr(0, 39), false},
      {"$" + hex + "x", false},
      {"$" + hex + "~" + std::string(20, 'a'), false},
      {"$" + std::string(40, '0'), false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(node_get_by_hex_id(c.text.c_str(), 0), c.found ? node(1) : nullptr) << c.text;
  }
}

TEST_F(NodeListTest, NicknameLookupsWarnOnceAndTakeTheFirstInListOrder)
{
  std::vector<int> which = {0, 1, 2};
  // Changed before consensus(), which writes the names into the document. Relays 0 and 2 now
  // differ only in case and so match the same lookups.
  relays_[2].nickname = "Twin";
  relays_[0].nickname = "TWIN";
  relays_[1].nickname = "Solo";
  consensus(which);
  {
    LogCapture logs;
    EXPECT_EQ(node_get_by_nickname("unnamed", 0), nullptr);
    EXPECT_EQ(node_get_by_nickname("UNNAMED", 0), nullptr);
    const node_t *first = node(0);  // list order follows the consensus order
    EXPECT_EQ(node_get_by_nickname("twin", 0), first);
    EXPECT_TRUE(logs.contains("There are multiple matches for the name"));
    // Emptied so that the next check sees new messages alone: the warning given for "twin" also
    // covers its other spellings.
    logs.clear();
    EXPECT_EQ(node_get_by_nickname("Twin", 0), first);
    EXPECT_EQ(node_get_by_nickname("TWIN", 0), first);
    EXPECT_TRUE(logs.messages().empty());

    // Asked before the warning lookup on purpose: a silent lookup must not use up the one warning,
    // which the next call still gives.
    EXPECT_EQ(node_get_by_nickname("solo", NICKNAME_LOOKUP_NO_WARN), node(1));
    EXPECT_TRUE(logs.messages().empty());
    EXPECT_EQ(node_get_by_nickname("solo", 0), node(1));
    EXPECT_TRUE(logs.contains("You specified a relay \"solo\" by name"));
    // The warning quotes the name as typed and offers the relay's digest with "$" to use in its
    // place.
    EXPECT_TRUE(logs.contains("\"$" + dirgen::hex(relays_[1].identity) + "\""));
    logs.clear();
    EXPECT_EQ(node_get_by_nickname("Solo", 0), node(1));
    EXPECT_TRUE(logs.messages().empty());
    // A hexadecimal name is found without a warning.
    EXPECT_EQ(node_get_by_nickname(("$" + dirgen::hex(relays_[1].identity)).c_str(), 0), node(1));
    EXPECT_TRUE(logs.messages().empty());
    EXPECT_EQ(node_get_by_nickname("nobody", 0), nullptr);
  }
  // Resetting the warnings lets them be given again.
  networkstatus_reset_warnings();
  LogCapture logs;
  // The same question was silent a moment ago, so the warning shows that the record of names
  // already warned about was emptied.
  node_get_by_nickname("solo", 0);
  EXPECT_TRUE(logs.contains("You specified a relay"));
}

TEST_F(NodeListTest, AddressesOfTheConsensusAndDescriptorsAreProbablyContained)
{
  consensus({0, 1, 2, 3});
  zub_addr_t a;
  // The check may say yes for an address nobody has, but never no for one that is there, so only
  // present addresses are asked for.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(zub_addr_parse(&a, relays_[i].ipv4.c_str()), AF_INET);
    EXPECT_TRUE(nodelist_probably_contains_address(&a)) << relays_[i].ipv4;
  }
  ASSERT_EQ(zub_addr_parse(&a, "2001:db8::2"), AF_INET6);  // relay 1's IPv6 address
  EXPECT_TRUE(nodelist_probably_contains_address(&a));
  routerinfo_t *ri = descriptor(4, 0xc0a80105);
  zub_addr_parse(&ri->ipv6_addr, "2001:db8:77::1");
  set_ri(ri);
  ASSERT_EQ(zub_addr_parse(&a, "192.168.1.5"), AF_INET);
  EXPECT_TRUE(nodelist_probably_contains_address(&a));
  ASSERT_EQ(zub_addr_parse(&a, "2001:db8:77::1"), AF_INET6);
  EXPECT_TRUE(nodelist_probably_contains_address(&a));
  LogCapture logs;
  EXPECT_FALSE(nodelist_probably_contains_address(nullptr));
  EXPECT_TRUE(logs.contains("Bug"));
}

TEST_F(NodeListTest, RouterSetStatusChangesTheNodeAndDirectoryInfo)
{
  consensus({0, 1});
  node_t *nd = node_get_mutable_by_id(relays_[1].identity.data());
  ASSERT_TRUE(nd->is_running);
  // No document is installed between these calls, so the node pointer stays valid throughout.
  router_set_status(relays_[1].identity.data(), 0);
  EXPECT_FALSE(nd->is_running);
  router_set_status(relays_[1].identity.data(), 1);
  EXPECT_TRUE(nd->is_running);
  // Relay 5 is in neither the consensus nor a descriptor, so it has no node to change.
  router_set_status(relays_[5].identity.data(), 0);  // unknown: nothing happens
}

TEST_F(NodeListTest, FreeAllReleasesMicrodescHoldsAndTheListComesBack)
{
  use_microdescs(true);
  consensus({0, 1}, true);
  microdesc_t *md = add_md(1, 0);
  EXPECT_EQ(md->held_by_nodes, 1u);
  nodelist_free_all();
  // The microdescriptor outlives the list in the cache, so its count can be read and must be back
  // at zero.
  EXPECT_EQ(md->held_by_nodes, 0u);
  EXPECT_EQ(node_get_by_id(relays_[1].identity.data()), nullptr);
  // An empty list is there again after the free; TearDown then frees that one.
  EXPECT_EQ(smartlist_len(nodelist_get_list()), 0);
}

TEST_F(NodeListTest, ControllerNameQuestionsAnswerThroughTheNodeList)
{
  consensus({0, 1, 2});
  char *answer = nullptr;
  const char *err = nullptr;
  ASSERT_EQ(getinfo_helper_networkstatus(nullptr, "ns/name/relay2", &answer, &err), 0);
  ASSERT_NE(answer, nullptr);
  // rfind with position 0 tests whether the answer starts with this text: relay2's "r" line comes
  // first.
  EXPECT_EQ(std::string(answer).rfind("r relay2 ", 0), 0u) << answer;
  zub_free(answer);
  // An unknown name is no error: the call still returns 0 and just gives no answer.
  ASSERT_EQ(getinfo_helper_networkstatus(nullptr, "ns/name/nobody", &answer, &err), 0);
  EXPECT_EQ(answer, nullptr);
}

// The consensus manager rebuilds the list when it installs a consensus of
// the flavour in use.
TEST(NodeListManager, AnInstalledConsensusRebuildsTheList)
{
  // Runs outside the fixture, so it does its own clearing, saving and restoring.
  nodelist_free_all();
  networkstatus_free_all();
  TempDir dir;
  or_options_t *o = get_options_mutable();
  const int saved_use_md = o->UseMicrodescriptors;
  o->UseMicrodescriptors = 0;
  char *saved_cache = o->CacheDirectory;
  // The option takes a heap string of its own, which is freed at the end before the saved pointer
  // goes back.
  o->CacheDirectory = zub_strdup(dir.root().c_str());
  update_approx_time(kValidAfter + 60);
  zub_libevent_cfg cfg = {};
  zub_libevent_initialize(&cfg);
  dirgen::NsLayout layout;
  layout.voters = {0, 1, 2};
  layout.entries = dirgen::relays(4);
  // Unlike the fixture, this goes through the consensus manager, so the three signers must be
  // configured and their certificates stored before the document is offered.
  for (int i = 0; i < 3; ++i) {
    dirgen::configure_authority(i);
    authority_cert_t *cert = authority_cert_parse_from_string(
        dirgen::certificate(dirgen::CertLayout{i}).c_str(), nullptr);
    ASSERT_NE(cert, nullptr);
    authcert_store_add_(cert);
    layout.signers.push_back(dirgen::Signer{i, "", nullptr, "", ""});
  }
  const std::string doc = dirgen::networkstatus(layout);
  ASSERT_EQ(networkstatus_set_current_consensus(doc.c_str(), "ns", 0, nullptr), 0);
  // Nothing here calls the node list to build it, so four nodes can only be the work of the
  // install above.
  EXPECT_EQ(smartlist_len(nodelist_get_list()), 4);
  for (const auto &e : layout.entries) {
    const node_t *nd = node_get_by_id(e.identity.data());
    ASSERT_NE(nd, nullptr);
    // Same address, not just an equal entry: nodes point into the installed consensus.
    EXPECT_EQ(nd->rs, networkstatus_vote_find_entry(current_ns_consensus, e.identity.data()));
  }
  nodelist_assert_ok();

  nodelist_free_all();
  networkstatus_free_all();
  dirlist_free_all();
  authcert_free_all();
  mainloop_free_all();
  // After mainloop_free_all, because events have to be released before the library that runs them.
  zub_libevent_free_all();
  zub_free(o->CacheDirectory);
  o->CacheDirectory = saved_cache;
  o->UseMicrodescriptors = saved_use_md;
}

// A GeoIP table with one country: 10.0.0.0/8 is country 1.
int fake_country_by_addr(const zub_addr_t *addr)
{
  return zub_addr_family(addr) == AF_INET && (zub_addr_to_ipv4h(addr) >> 24) == 10 ? 1 : -1;
}
const geoip_provider_t kFakeGeoip = {fake_country_by_addr, nullptr, nullptr, nullptr, nullptr};

TEST_F(NodeListTest, CountriesComeFromTheEntryElseTheDescriptorAndAreRefreshed)
{
  consensus({0, 1});
  EXPECT_EQ(node(1)->country, -1);  // no GeoIP data yet
  geoip_set_provider(&kFakeGeoip);
  // Nodes store their country, so the ones made before the provider was set need this to be looked
  // up again.
  nodelist_refresh_countries();
  EXPECT_EQ(node(1)->country, 1);
  set_ri(descriptor(4, 0xc0a80001));  // 192.168.0.1, no entry
  EXPECT_EQ(node(4)->country, -1);
  set_ri(descriptor(1, 0xc0a80002, 1));
  // A value the provider never returns, so it shows whether the next descriptor causes a new
  // lookup.
  node_get_mutable_by_id(relays_[1].identity.data())->country = 5;
  set_ri(descriptor(1, 0xc0a80002, 1));  // same addresses: kept
  EXPECT_EQ(node(1)->country, 5);
  // Moved: recomputed, from the entry while there is one.
  set_ri(descriptor(1, 0xc0a80003, 1));
  EXPECT_EQ(node(1)->country, 1);
  // The provider is global and would otherwise carry over into later tests.
  geoip_set_provider(nullptr);
}

TEST_F(NodeListTest, RingPositionsOutsideTheSharedRandomWindowStoreFirstAtTheFetchPosition)
{
  use_microdescs(true);
  const ed25519_public_key_t k = key(0x21);
  consensus({0, 1}, true);
  add_md(1, 0, &k);
  const node_t *nd = node(1);
  uint8_t zero[DIGEST256_LEN] = {};
  EXPECT_NE(memcmp(nd->hsdir_index.fetch, zero, DIGEST256_LEN), 0);
  // consensus() leaves the clock 60 seconds past valid-after, and at that moment the first store
  // position is the fetch position. Moving the clock may change which of the two matches.
  EXPECT_EQ(memcmp(nd->hsdir_index.store_first, nd->hsdir_index.fetch, DIGEST256_LEN), 0);
  EXPECT_NE(memcmp(nd->hsdir_index.store_second, nd->hsdir_index.fetch, DIGEST256_LEN), 0);
  // A relay without an Ed25519 identity gets none.
  EXPECT_EQ(memcmp(node(0)->hsdir_index.fetch, zero, DIGEST256_LEN), 0);
}

TEST_F(NodeListTest, IPv6PreferenceIsCopiedOnlyWhenPreferredAndKnown)
{
  or_options_t *o = get_options_mutable();
  const int use6 = o->ClientUseIPv6, pref6 = o->ClientPreferIPv6ORPort;
  // Both options are on for the first consensus; the preference is worked out when a consensus is
  // applied, which is why a second one is installed after the change below.
  o->ClientUseIPv6 = 1;
  o->ClientPreferIPv6ORPort = 1;
  consensus({0, 1});  // relay 1 lists an IPv6 address, relay 0 none
  EXPECT_TRUE(node(1)->ipv6_preferred);
  EXPECT_FALSE(node(0)->ipv6_preferred);
  o->ClientPreferIPv6ORPort = 0;
  consensus({0, 1});
  EXPECT_FALSE(node(1)->ipv6_preferred);
  o->ClientUseIPv6 = use6;
  o->ClientPreferIPv6ORPort = pref6;
}

TEST_F(NodeListTest, MarkingOurselvesDownWarnsUnlessTheNetworkIsDisabled)
{
  consensus({0, 1});
  // Makes relay 1 count as ourselves, so marking it down concerns our own reachability.
  router_set_my_id_digest(reinterpret_cast<const uint8_t *>(relays_[1].identity.data()));
  {
    LogCapture logs;
    router_set_status(relays_[1].identity.data(), 0);
    EXPECT_TRUE(logs.contains("We just marked ourself as down. Are your external addresses "
                              "reachable?"));
  }
  get_options_mutable()->DisableNetwork = 1;
  {
    LogCapture logs;
    router_set_status(relays_[1].identity.data(), 0);
    EXPECT_FALSE(logs.contains("We just marked ourself as down"));
  }
  get_options_mutable()->DisableNetwork = 0;
  const uint8_t none[DIGEST_LEN] = {};
  // Takes back the identity set above, which is global. The network is enabled again by now, so
  // the missing warning is due to relay 1 no longer being us.
  router_set_my_id_digest(none);
  LogCapture logs;
  router_set_status(relays_[1].identity.data(), 0);
  EXPECT_FALSE(logs.contains("We just marked ourself as down"));
}

}  // namespace
