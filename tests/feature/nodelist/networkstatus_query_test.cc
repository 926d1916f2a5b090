/*
 * Checks the questions other code puts to a consensus: parameters, bandwidth weights, liveness,
 * entries by digest, controller answers and version warnings. The fixture parses generated text
 * and installs it as the global ns-flavour consensus, which lookups given a null document then
 * consult. Other tests build bare documents by hand, so that they can hold lists in states a
 * parser would not produce. Where a lookup keeps an index, the same question is also put to a
 * plain scan or map and the two results are compared. Global state and the changed option are put
 * back after each test, so tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/time_fmt.h"
#include "lib/malloc/malloc.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"

namespace {

// The generated documents have to carry these times, because the liveness and controller tests
// compare against them. The window is 10800 seconds, three hours, and the controller test expects
// fresh-until one hour into it.
constexpr time_t kValidAfter = 1767225600;
constexpr time_t kValidUntil = kValidAfter + 10800;

// A parsed ns-flavour consensus installed as the current one.
class NsQuery : public ::testing::Test {
 protected:
  // With UseMicrodescriptors at 0 the latest consensus is taken from current_ns_consensus, the
  // slot that install() fills. Left at 1, lookups with a null document would find nothing.
  void SetUp() override
  {
    saved_use_md_ = get_options()->UseMicrodescriptors;
    get_options_mutable()->UseMicrodescriptors = 0;
    networkstatus_reset_warnings();
  }
  void TearDown() override
  {
    // Freeing also sets the pointer to null, so the next test starts with no consensus, and a slot
    // that was not filled is freed as null without effect.
    networkstatus_vote_free(current_ns_consensus);
    networkstatus_vote_free(current_md_consensus);
    networkstatus_reset_warnings();
    get_options_mutable()->UseMicrodescriptors = saved_use_md_;
  }
  // The returned pointer is borrowed: the global slot owns the document, and the next install() or
  // TearDown() frees it. A test must not keep the pointer, or an entry found through it, across a
  // second install().
  static networkstatus_t *install(dirgen::NsLayout layout)
  {
    const std::string text = dirgen::networkstatus(layout);
    networkstatus_t *ns = networkstatus_parse_vote_from_string(text.c_str(), nullptr,
                                                               NS_TYPE_CONSENSUS);
    // An ASSERT macro cannot be used here because it returns without a value. After a failed parse
    // the slot therefore ends up null and the test goes on.
    EXPECT_NE(ns, nullptr);
    networkstatus_vote_free(current_ns_consensus);
    current_ns_consensus = ns;
    return ns;
  }
  // Gives a layout with the asked number of relays, which a test can change further and install
  // repeatedly.
  static dirgen::NsLayout spec_with(int n_relays)
  {
    dirgen::NsLayout layout;
    layout.entries = dirgen::relays(n_relays);
    return layout;
  }
  int saved_use_md_ = 0;
};

// The strings are literals and not copies, so the list is released with smartlist_free alone;
// freeing the elements would be an error.
TEST_F(NsQuery, ParametersFromListAreBoundedAndMatchWholeNames)
{
  smartlist_t *params = smartlist_new();
  // The entry for ab stands before the one for a, so a match on the first letter alone would stop
  // at the wrong line.
  for (const char *p : {"ab=5", "a=5", "b=7", "bad=x", "bad=3", "big=3000000000", "neg=-5"})
    smartlist_add(params, const_cast<char *>(p));
  // A value outside the range is moved to the nearer bound and warned about: a=5 with a maximum of
  // 3 gives 3, and neg=-5 with a minimum of 0 gives 0. A missing name, or a number that does not
  // fit int32, gives the default silently, so big yields 4 and not the maximum of 10.
  const struct {
    const char *name;
    int32_t def, min, max, expected;
    const char *warning;  // null: none
  } cases[] = {
      {"a", 1, 0, 3, 3, "Consensus parameter a is too large. Got 5, capping to 3."},
      {"a", 1, 0, 10, 5, nullptr},
      {"b", 1, 0, 10, 7, nullptr},
      {"c", 2, 0, 10, 2, nullptr},
      {"bad", 1, 0, 10, 3, nullptr},  // an unparseable value is passed over
      {"big", 4, 0, 10, 4, nullptr},  // outside int32
      {"neg", 1, 0, 10, 0, "Consensus parameter neg is too small. Got -5, raising to 0."},
  };
  // A new capture for each case keeps the warning of an earlier one from satisfying or spoiling a
  // later check.
  for (const auto &c : cases) {
    LogCapture logs;
    EXPECT_EQ(get_net_param_from_list(params, c.name, c.def, c.min, c.max), c.expected)
        << c.name;
    if (c.warning)
      EXPECT_TRUE(logs.contains(c.warning)) << c.name;
    else
      EXPECT_FALSE(logs.contains("Consensus parameter")) << c.name;
  }
  // With ab=5 as the sole entry, asking for a must give the default 9; a prefix match would give
  // 5.
  smartlist_clear(params);
  smartlist_add(params, const_cast<char *>("ab=5"));
  EXPECT_EQ(get_net_param_from_list(params, "a", 9, 0, 10), 9);
  smartlist_free(params);
}

// Copies each string to the heap, so the list can be handed to a document that
// networkstatus_vote_free() later releases along with its strings.
smartlist_t *owned_strings(const std::vector<std::string> &items)
{
  smartlist_t *sl = smartlist_new();
  for (const std::string &s : items)
    smartlist_add_strdup(sl, s.c_str());
  return sl;
}

// Needed for lists taken out of a document, which the document no longer frees. The strings go
// first, since the list is what leads to them.
void free_strings(smartlist_t *sl)
{
  SMARTLIST_FOREACH(sl, char *, s, zub_free(s));
  smartlist_free(sl);
}

// A document's parameters and weights are read through an index built once;
// every answer and warning must be what a scan of the lists gives, for lines
// a parser would refuse as well (out of order, repeated, odd values).
TEST_F(NsQuery, IndexedParametersAnswerAsTheListScan)
{
  // Each list strains one part of the reading: no lines at all, names that are prefixes of others,
  // repeats and odd number forms, stray equals signs, and names of eight, nine, sixteen and more
  // characters. The last one also holds both ends of int32 and 2147483648, one past the upper end.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"ab=5", "a=5", "b=7", "bad=x", "bad=3", "big=3000000000", "neg=-5"},
      {"b=2", "a=x", "a=1", "b=3", "a=4", "c=", "d=+6", "e= 7", "f=8 ", "g=0x10"},
      {"a=b=5", "a=7", "=9", "a==3", "x"},
      {"exactly8=8", "exactly8x=9", "sixteen_letters_=16", "a_longer_name_than_sixteen=-2147483648",
       "max=2147483647", "over=2147483648"},
  };
  // Some of these contain an equals sign or are empty, which shows whether name and value are
  // split in the same place by both ways of reading. Others are shorter or longer than a listed
  // name by one character, such as exactly, exactly8 and exactly8x.
  const char *names[] = {"a",        "ab",        "b",  "c",  "d",  "e",   "f",    "g",
                         "bad",      "big",       "neg", "",  "a=b", "a=", "=",   "x",
                         "exactly8", "exactly8x", "exactly", "sixteen_letters_",
                         "a_longer_name_than_sixteen", "max", "over", "absent"};
  // The narrow ranges force capping and raising, while the full int32 range lets a parsed value
  // through unchanged: max=2147483647 gives 10 under the first row and itself under the third.
  const struct {
    int32_t def, min, max;
  } bounds[] = {{1, 0, 10}, {0, -10, 10}, {5, INT32_MIN, INT32_MAX}, {-1, -1, 2}};
  for (const auto &list : lists) {
    // Allocated zeroed on the heap because networkstatus_vote_free() releases the structure
    // itself; members left null are accepted there.
    auto *ns = zub_new_zero<networkstatus_t>();
    ns->type = NS_TYPE_CONSENSUS;
    ns->net_params = owned_strings(list);
    ns->weight_params = owned_strings(list);
    for (int round = 0; round < 2; ++round) {  // the second through the built index
      for (const char *name : names) {
        for (const auto &b : bounds) {
          std::vector<std::string> expected_logs, got_logs;
          int32_t expected, got;
          {
            // Each call has its own capture in its own scope, so the two message lists stay apart
            // and can be compared in number, wording and order.
            LogCapture logs;
            expected = get_net_param_from_list(ns->net_params, name, b.def, b.min, b.max);
            for (const auto &m : logs.messages())
              expected_logs.push_back(m.msg);
          }
          {
            LogCapture logs;
            got = networkstatus_get_param(ns, name, b.def, b.min, b.max);
            for (const auto &m : logs.messages())
              got_logs.push_back(m.msg);
          }
          EXPECT_EQ(got, expected) << "'" << name << "' in list of " << list.size();
          EXPECT_EQ(got_logs, expected_logs) << "'" << name << "'";
        }
        // The expected weight is worked out by hand: read with a floor of -1, then capped at the
        // scale. None of the lists names bwweightscale, so the scale is 10000 here; max=2147483647
        // becomes 10000 and neg=-5 becomes -1.
        const int32_t scale =
            get_net_param_from_list(ns->net_params, "bwweightscale", 10000, 1, INT32_MAX);
        const int32_t weight =
            std::min(get_net_param_from_list(ns->weight_params, name, -1, -1, INT32_MAX), scale);
        EXPECT_EQ(networkstatus_get_bw_weight(ns, name, -1), weight) << "'" << name << "'";
      }
    }
    networkstatus_vote_free(ns);
  }
}

// The first queries let the index be built; each later step changes a list behind its back and
// asks again. An index that was not renewed would give the old value or miss the new line.
TEST_F(NsQuery, ParametersFollowAReplacedOrLongerList)
{
  auto *ns = zub_new_zero<networkstatus_t>();
  ns->type = NS_TYPE_CONSENSUS;
  ns->net_params = owned_strings({"a=1", "bwweightscale=100"});
  ns->weight_params = owned_strings({"Wgg=50"});
  EXPECT_EQ(networkstatus_get_param(ns, "a", 0, 0, 10), 1);
  EXPECT_EQ(networkstatus_get_bw_weight(ns, "Wgg", -1), 50);
  // The list object stays the same and just grows by one line, so comparing the list pointer alone
  // would not reveal the change.
  smartlist_add_strdup(ns->net_params, "b=2");
  EXPECT_EQ(networkstatus_get_param(ns, "b", 0, 0, 10), 2);
  // The new list is made while the old one is still allocated, so the two cannot have the same
  // address. The old one is freed before the next query, which must not read strings from it.
  smartlist_t *old = ns->net_params;
  ns->net_params = owned_strings({"a=3", "bwweightscale=20"});
  free_strings(old);
  EXPECT_EQ(networkstatus_get_param(ns, "a", 0, 0, 10), 3);
  // The line for b went away with the old list, so the default 0 comes back and not the earlier 2.
  EXPECT_EQ(networkstatus_get_param(ns, "b", 0, 0, 10), 0);
  EXPECT_EQ(networkstatus_get_bw_weight(ns, "Wgg", -1), 20);  // the new scale caps it
  // Here just the weights are exchanged while the parameters stay, so a change in either list has
  // to be noticed by itself.
  old = ns->weight_params;
  ns->weight_params = owned_strings({"Wgg=7"});
  free_strings(old);
  EXPECT_EQ(networkstatus_get_bw_weight(ns, "Wgg", -1), 7);
  networkstatus_vote_free(ns);

  // A consensus that replaces the current one answers from its own lines.
  dirgen::NsLayout layout = spec_with(3);
  // From here on the document argument is null, which means the current consensus.
  layout.params = {"circwindow=80"};
  install(layout);
  EXPECT_EQ(networkstatus_get_param(nullptr, "circwindow", 500, 0, 1000), 80);
  layout.params = {"circwindow=90"};
  install(layout);
  EXPECT_EQ(networkstatus_get_param(nullptr, "circwindow", 500, 0, 1000), 90);
  // With no parameter lines the answer falls back to the default of 500, not to the 90 of the
  // consensus just replaced.
  layout.params = {};
  install(layout);
  EXPECT_EQ(networkstatus_get_param(nullptr, "circwindow", 500, 0, 1000), 500);
}

// Without a consensus the default is returned as given, so 500 comes back although the maximum is
// 100. Bounds apply to a value found in the document: 80 with a maximum of 50 gives 50.
TEST_F(NsQuery, ParameterWithoutConsensusIsTheDefaultEvenOutOfBounds)
{
  EXPECT_EQ(networkstatus_get_param(nullptr, "circwindow", 500, 0, 100), 500);
  dirgen::NsLayout layout = spec_with(3);
  layout.params = {"circwindow=80"};
  networkstatus_t *ns = install(layout);
  EXPECT_EQ(networkstatus_get_param(nullptr, "circwindow", 500, 0, 1000), 80);
  EXPECT_EQ(networkstatus_get_param(ns, "circwindow", 10, 0, 50), 50);
  // A local value of 7, inside the range, wins over the consensus; -1 leaves the decision to the
  // consensus, which says 80.
  EXPECT_EQ(networkstatus_get_overridable_param(nullptr, 7, "circwindow", 500, 0, 1000), 7);
  EXPECT_EQ(networkstatus_get_overridable_param(nullptr, -1, "circwindow", 500, 0, 1000), 80);
  EXPECT_EQ(networkstatus_get_weight_scale_param(nullptr), 10000);
}

// The cap is the weight scale, 10000 unless the consensus sets bwweightscale. Wgg=20000 is
// therefore cut to 10000 at first and passes whole once the scale is 30000. An absent weight, or
// an absent consensus, gives the default.
TEST_F(NsQuery, BandwidthWeightsAreCappedAtTheScale)
{
  EXPECT_EQ(networkstatus_get_bw_weight(nullptr, "Wgg", -1), -1);
  dirgen::NsLayout layout = spec_with(3);
  layout.footer = {"directory-footer", "bandwidth-weights Wgg=20000 Wmm=5000"};
  install(layout);
  {
    LogCapture logs;
    EXPECT_EQ(networkstatus_get_bw_weight(nullptr, "Wgg", -1), 10000);
    EXPECT_TRUE(logs.contains("Value of consensus weight Wgg was too large, capping to 10000"));
  }
  EXPECT_EQ(networkstatus_get_bw_weight(nullptr, "Wmm", -1), 5000);
  EXPECT_EQ(networkstatus_get_bw_weight(nullptr, "Wee", -1), -1);
  // The footer set above stays in the layout, so the second document differs from the first just
  // in its scale.
  layout.params = {"bwweightscale=30000"};
  install(layout);
  EXPECT_EQ(networkstatus_get_bw_weight(nullptr, "Wgg", -1), 20000);
}

TEST_F(NsQuery, LivenessAndReasonableLiveness)
{
  networkstatus_t *ns = install(spec_with(2));
  // Both ends of the validity window count as live. Reasonable liveness adds 24 hours after the
  // end, that last second included, but nothing before the start.
  const struct {
    time_t now;
    bool live, reasonably_live;
  } cases[] = {
      {kValidAfter - 1, false, false},
      {kValidAfter, true, true},
      {kValidUntil, true, true},
      {kValidUntil + 1, false, true},
      {kValidUntil + 23 * 3600, false, true},
      {kValidUntil + 24 * 3600, false, true},
      {kValidUntil + 24 * 3600 + 1, false, false},
      {kValidUntil + 25 * 3600, false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(networkstatus_is_live(ns, c.now) != 0, c.live) << c.now;
    EXPECT_EQ(networkstatus_get_live_consensus(c.now) == ns, c.live) << c.now;
    EXPECT_EQ(networkstatus_get_reasonably_live_consensus(c.now, FLAV_NS) == ns,
              c.reasonably_live)
        << c.now;
  }
  // Each flavour has its own slot, so an installed ns consensus does not answer for the microdesc
  // flavour. The option below switches the latest consensus to that empty slot in the same way.
  EXPECT_EQ(networkstatus_get_reasonably_live_consensus(kValidAfter, FLAV_MICRODESC), nullptr);
  EXPECT_EQ(networkstatus_get_latest_consensus(), ns);
  get_options_mutable()->UseMicrodescriptors = 1;
  EXPECT_EQ(networkstatus_get_latest_consensus(), nullptr);
}

// Both lookups must return the very same entry, and the download status must be the one inside
// that entry, so pointers are compared and not contents.
TEST_F(NsQuery, EntriesByIdentityAndDescriptorDigest)
{
  const dirgen::NsLayout layout = spec_with(60);
  install(layout);
  for (const auto &e : layout.entries) {
    const routerstatus_t *by_id = router_get_consensus_status_by_id(e.identity.data());
    ASSERT_NE(by_id, nullptr);
    EXPECT_EQ(std::string(by_id->nickname), e.nickname);
    EXPECT_EQ(router_get_consensus_status_by_descriptor_digest(nullptr, e.desc_digest.data()),
              by_id);
    EXPECT_EQ(router_get_dl_status_by_descriptor_digest(e.desc_digest.data()),
              &const_cast<routerstatus_t *>(by_id)->dl_status);
  }
  // A digest of the right length that no generated relay may have; the lookups read DIGEST_LEN
  // bytes, so a shorter string would not do.
  const std::string absent(DIGEST_LEN, '\x7f');
  EXPECT_EQ(router_get_consensus_status_by_id(absent.data()), nullptr);
  EXPECT_EQ(router_get_consensus_status_by_descriptor_digest(nullptr, absent.data()), nullptr);
  smartlist_t *digests = router_get_descriptor_digests();
  ASSERT_NE(digests, nullptr);
  EXPECT_EQ(smartlist_len(digests), 60);
  // The caller owns the list and the digests in it, so both are freed here.
  SMARTLIST_FOREACH(digests, char *, d, zub_free(d));
  smartlist_free(digests);
}

// The lookup by descriptor digest keeps its own table beside the digest map
// and must answer as the map: a digest listed twice gives the later entry,
// digests sharing their first eight bytes are told apart, and a map that
// was filled by other hands is asked as it stands.
TEST_F(NsQuery, DescriptorDigestLookupAnswersAsTheMap)
{
  // Just the first and last bytes vary. Digests with the same head agree in their first eight
  // bytes and are told apart by the last one alone.
  auto digest = [](uint8_t head, uint8_t tail) {
    std::string d(DIGEST_LEN, '\x5a');
    d[0] = char(head);
    d[DIGEST_LEN - 1] = char(tail);
    return d;
  };
  // The digest (1, 2) appears at positions 1 and 3, so the table below expects entry 3 for it. It
  // also shares its head with (1, 1) at position 0.
  const std::vector<std::string> descs = {digest(1, 1), digest(1, 2), digest(2, 0),
                                          digest(1, 2), digest(3, 9)};
  auto *ns = zub_new_zero<networkstatus_t>();
  ns->type = NS_TYPE_CONSENSUS;
  ns->routerstatus_list = smartlist_new();
  for (size_t i = 0; i < descs.size(); ++i) {
    auto *rs = zub_new_zero<routerstatus_t>();
    // Identities rise with the position, which keeps the list in the order that searches by
    // identity rely on.
    memset(rs->identity_digest, int(i + 1), DIGEST_LEN);
    memcpy(rs->descriptor_digest, descs[i].data(), DIGEST_LEN);
    smartlist_add(ns->routerstatus_list, rs);
  }
  auto entry = [&](int i) {
    return static_cast<routerstatus_t *>(smartlist_get(ns->routerstatus_list, i));
  };
  const struct {
    std::string key;
    int expected;  // -1: none
  } cases[] = {{digest(1, 1), 0}, {digest(1, 2), 3}, {digest(2, 0), 2},
               {digest(3, 9), 4}, {digest(1, 3), -1}, {digest(4, 0), -1}};
  // The first round meets a document without a digest map; the second repeats the questions once
  // it exists.
  for (int round = 0; round < 2; ++round) {
    for (const auto &c : cases) {
      EXPECT_EQ(router_get_consensus_status_by_descriptor_digest(ns, c.key.data()),
                c.expected < 0 ? nullptr : entry(c.expected))
          << int(c.key[0]) << "/" << int(c.key[DIGEST_LEN - 1]);
      // The map starts out null and is filled by a lookup, so the check above has to run first:
      // the order in which these two arguments are evaluated is not fixed.
      EXPECT_EQ(router_get_consensus_status_by_descriptor_digest(ns, c.key.data()),
                digestmap_get(ns->desc_digest_map, c.key.data()));
    }
  }
  networkstatus_vote_free(ns);

  // A map keyed otherwise than by the entries' own digests.
  ns = zub_new_zero<networkstatus_t>();
  ns->type = NS_TYPE_CONSENSUS;
  ns->routerstatus_list = smartlist_new();
  auto *rs = zub_new_zero<routerstatus_t>();
  memcpy(rs->descriptor_digest, digest(7, 7).data(), DIGEST_LEN);
  smartlist_add(ns->routerstatus_list, rs);
  // The map is in place before the first lookup and disagrees with the entry: it files the entry
  // under (8, 8) while the entry itself says (7, 7). The map decides, so (8, 8) is found and (7,
  // 7) is not.
  ns->desc_digest_map = digestmap_new();
  digestmap_set(ns->desc_digest_map, digest(8, 8).data(), rs);
  EXPECT_EQ(router_get_consensus_status_by_descriptor_digest(ns, digest(8, 8).data()), rs);
  EXPECT_EQ(router_get_consensus_status_by_descriptor_digest(ns, digest(7, 7).data()), nullptr);
  networkstatus_vote_free(ns);
}

TEST_F(NsQuery, WithoutConsensusLookupsAreEmpty)
{
  const std::string id(DIGEST_LEN, '\x01');
  EXPECT_EQ(router_get_consensus_status_by_id(id.data()), nullptr);
  EXPECT_EQ(router_get_consensus_status_by_descriptor_digest(nullptr, id.data()), nullptr);
  // Without a consensus the result is null and not an empty list, so a caller has to test it
  // before use.
  EXPECT_EQ(router_get_descriptor_digests(), nullptr);
}

// A relay must be flagged running, have been published recently enough and not be known to lack
// extend2 support. An age of exactly five days is still accepted, six days is not.
TEST_F(NsQuery, ClientWouldUseRouter)
{
  constexpr time_t now = kValidAfter + 10 * 86400;
  const struct {
    bool running;
    time_t published;
    bool known, extend2, expected;
  } cases[] = {
      {true, now - 4 * 86400, true, true, true},
      {true, now - 5 * 86400, true, true, true},
      {true, now - 6 * 86400, true, true, false},
      {false, now, true, true, false},
      {true, now, true, false, false},
      {true, now, false, false, true},  // unknown version counts as supporting
  };
  for (const auto &c : cases) {
    routerstatus_t rs{};
    rs.is_flagged_running = c.running;
    rs.published_on = c.published;
    rs.pv.protocols_known = c.known;
    rs.pv.supports_extend2_cells = c.extend2;
    EXPECT_EQ(client_would_use_router(&rs, now) != 0, c.expected)
        << c.running << " " << (now - c.published) << " " << c.known << c.extend2;
  }
}

// What one controller question gave back, copied into strings so that nothing needs freeing
// afterwards.
struct Answer {
  int rv;
  std::string text;  // "(null)" when none
  std::string err;
};
// Keeps an answer that was not set apart from an empty one: the first becomes "(null)", the second
// stays "". The answer is freed here after copying, while the error text is const and is left
// alone.
Answer ask(const std::string &q)
{
  char *answer = nullptr;
  const char *err = nullptr;
  Answer a;
  a.rv = getinfo_helper_networkstatus(nullptr, q.c_str(), &answer, &err);
  a.text = answer ? answer : "(null)";
  a.err = err ? err : "";
  zub_free(answer);
  return a;
}

TEST_F(NsQuery, ControllerQuestions)
{
  // With no consensus the list of all entries is simply empty and succeeds, while a question about
  // the consensus itself fails with a message.
  EXPECT_EQ(ask("ns/all").text, "");
  EXPECT_EQ(ask("ns/all").rv, 0);
  EXPECT_EQ(ask("consensus/valid-after").rv, -1);
  EXPECT_EQ(ask("consensus/valid-after").err, "No consensus available");

  dirgen::NsLayout layout = spec_with(3);
  install(layout);
  const std::string id = dirgen::hex(layout.entries[1].identity);
  const Answer plain = ask("ns/id/" + id);
  EXPECT_EQ(plain.rv, 0);
  // Searching backwards from position 0 can match just at the start, so this tests a prefix: the
  // answer must begin with the entry's own r line.
  EXPECT_EQ(plain.text.rfind("r " + layout.entries[1].nickname + " ", 0), 0u) << plain.text;
  EXPECT_NE(plain.text.find("\ns "), std::string::npos);
  EXPECT_EQ(ask("ns/id/$" + id).text, plain.text);
  const Answer bad = ask("ns/id/xyz");
  EXPECT_EQ(bad.rv, -1);
  EXPECT_EQ(bad.err, "Data not decodeable as hex");
  // Forty hex digits make a well-formed identity, so this is an unknown relay and not a decoding
  // error; the answer is left unset.
  EXPECT_EQ(ask("ns/id/" + std::string(40, '7')).text, "(null)");

  const Answer all = ask("ns/all");
  EXPECT_EQ(all.rv, 0);
  for (const auto &e : layout.entries)
    EXPECT_NE(all.text.find("r " + e.nickname + " "), std::string::npos);

  char iso[ISO_TIME_LEN + 1];
  format_iso_time(iso, kValidAfter);
  EXPECT_EQ(ask("consensus/valid-after").text, iso);
  format_iso_time(iso, kValidAfter + 3600);
  EXPECT_EQ(ask("consensus/fresh-until").text, iso);
  format_iso_time(iso, kValidUntil);
  EXPECT_EQ(ask("consensus/valid-until").text, iso);
  // The expected result follows the installed document: success if it has package lines, otherwise
  // -1.
  EXPECT_EQ(ask("consensus/packages").rv, current_ns_consensus->package_lines ? 0 : -1);
  EXPECT_EQ(ask("something/else").text, "(null)");
}

// One capture spans the whole test, so the counts add up: 0 after the ignored call, 1 after two
// applied ones, 2 after the reset, and still 2 after the expired one.
TEST_F(NsQuery, VersionWarningsAreGivenOnceUntilReset)
{
  dirgen::NsLayout layout = spec_with(2);
  layout.versions = "999.0.0.1";
  install(layout);
  const time_t now = kValidAfter + 60;
  LogCapture logs;
  routers_update_all_from_networkstatus(now, 2);  // old directory versions are ignored
  EXPECT_EQ(logs.count("Please upgrade!"), 0);
  routers_update_all_from_networkstatus(now, 3);
  routers_update_all_from_networkstatus(now, 3);
  EXPECT_EQ(logs.count("Please upgrade! This version of Zub"), 1);
  EXPECT_TRUE(logs.contains("is obsolete, according to the directory authorities. "
                            "Recommended versions are: 999.0.0.1"));
  networkstatus_reset_warnings();
  routers_update_all_from_networkstatus(now, 3);
  EXPECT_EQ(logs.count("Please upgrade!"), 2);
  // Expired for more than a day: not applied at all.
  networkstatus_reset_warnings();
  routers_update_all_from_networkstatus(kValidUntil + 25 * 3600, 3);
  EXPECT_EQ(logs.count("Please upgrade!"), 2);

  // The reset before the expired call still holds, because that call gave no warning. The opposite
  // complaint, being newer than recommended, must also appear once for two updates.
  layout.versions = "0.0.1.1";
  install(layout);
  routers_update_all_from_networkstatus(now, 3);
  routers_update_all_from_networkstatus(now, 3);
  EXPECT_EQ(logs.count("is newer than any recommended version, according to the directory "
                       "authorities. Recommended versions are: 0.0.1.1"),
            1);
}

}  // namespace
