// Channels by peer identity: lookups, moving between digests, the
// preference order, the choice of a channel to extend over, badness over
// real OR-connection records and the connection census.
#include "core/or/channel.h"
#include "core/or/channel_internal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/connection_or.h"
#include "core/or/fake_channel.h"
#include "core/or/quiet_neighbours.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "lib/wallclock/wallclock.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"

namespace {

// Which fake channels claim to go to the address an extension names.
bool target_matches[64];

// The address is ignored; the answer is the flag stored under the channel's identifier modulo 64.
// Identifiers 64 apart share a slot, so channels 1 and 65 would get the same answer.
int matches_target(channel_t *chan, const zub_addr_t *)
{
  return target_matches[chan->global_identifier % 64];
}

// The two vectors remember what a test made, so that TearDown can take channel and connection
// pairs apart before freeing them. TearDown writes to each entry of fakes_, so a test must not run
// channel cleanup or free a fake channel itself.
class ChannelIdmap : public testing::Test {
 protected:
  void SetUp() override
  {
    memset(target_matches, 0, sizeof(target_matches));
    // A fixed clock keeps connection ages exact, as the badness test subtracts its ages from
    // approx_time().
    update_approx_time(2000000000);
    zub_addr_parse(&target_, "127.0.0.1");
  }
  void TearDown() override
  {
    // Connections and channels point at each other, so each side is unlinked first. The
    // connections are gone by the time channel_free_all runs, and a tls.conn left in place would
    // then point at freed memory.
    for (or_connection_t *c : conns_) {
      c->chan = nullptr;
      connection_free_minimal(&c->base_);
    }
    for (FakeChannel *f : fakes_)
      f->tls.conn = nullptr;
    channel_free_all();
    // The census test leaves its consensus in this global, so it is released here and not at the
    // end of that test.
    networkstatus_vote_free(current_ns_consensus);
    update_approx_time(0);
  }

  // The length is given explicitly, so digest(0) is a full run of zero bytes and not an empty
  // string.
  static std::string digest(uint8_t b) { return std::string(DIGEST_LEN, char(b)); }
  static ed25519_public_key_t ed(uint8_t b)
  {
    ed25519_public_key_t k;
    memset(k.pubkey, b, sizeof(k.pubkey));
    return k;
  }

  // A registered fake channel in `state` to the RSA identity `d` (0: none),
  // with Ed25519 identity `e` (0: none).
  FakeChannel *add(channel_state_t state, uint8_t d, uint8_t e = 0)
  {
    FakeChannel *f = fake_channel_new();
    fakes_.push_back(f);
    channel_t *chan = base(f);
    chan->matches_target = matches_target;
    if (e)
      chan->ed25519_identity = ed(e);
    // State and digest are written straight into the record, without the transition checks, and
    // must be in place before channel_register, which files the channel under the digest it finds.
    // With d of 0 the channel is registered but stays out of the identity map.
    chan->state = state;
    if (d)
      memcpy(chan->identity_digest, digest(d).data(), DIGEST_LEN);
    channel_register(chan);
    return f;
  }

  // A real OR-connection record paired with the channel.
  or_connection_t *pair(FakeChannel *f, int canonical, time_t created, uint8_t last_octet)
  {
    or_connection_t *c = TO_OR_CONN(connection_new(CONN_TYPE_OR, AF_INET));
    conns_.push_back(c);
    c->base_.state = OR_CONN_STATE_OPEN;
    // Creation time and canonicity are stored on both the connection and the channel, so both
    // copies are set from the same arguments; a test that changed just one would leave the pair
    // contradicting itself.
    c->base_.timestamp_created = created;
    c->is_canonical = canonical;
    // The address is 127.0.0.last_octet: an octet of 5 gives 0x7f000005, which is 127.0.0.5. Two
    // rows with the same octet therefore count as going to the same address.
    zub_addr_from_ipv4n(&c->real_addr, htonl(0x7f000000u | last_octet));
    c->base_.address = zub_strdup(fmt_addr(&c->real_addr));
    c->base_.port = 9001;
    c->chan = &f->tls;
    f->tls.conn = c;
    f->canonical = canonical;
    base(f)->timestamp_created = created;
    return c;
  }

  QuietNeighbours quiet_;
  zub_addr_t target_;
  std::vector<or_connection_t *> conns_;
  std::vector<FakeChannel *> fakes_;
};

}  // namespace

TEST_F(ChannelIdmap, LookupsByRsaAndEd25519)
{
  // Two channels share an RSA digest and differ in Ed25519 identity, while the third repeats 0xe1
  // under another digest. A lookup that used only one half of the identity would find the wrong
  // channel or too many.
  FakeChannel *older = add(CHANNEL_STATE_OPEN, 0x11, 0xe1);
  FakeChannel *newer = add(CHANNEL_STATE_OPEN, 0x11, 0xe2);
  add(CHANNEL_STATE_OPEN, 0x22, 0xe1);
  const std::string d = digest(0x11);
  const ed25519_public_key_t e1 = ed(0xe1), e2 = ed(0xe2), e3 = ed(0xe3), zero = ed(0);

  // With no Ed25519 identity given, RSA alone decides, and the channel registered last comes
  // first.
  EXPECT_EQ(channel_find_by_remote_identity(d.data(), nullptr), base(newer));
  EXPECT_EQ(channel_find_by_remote_identity(d.data(), &zero), base(newer));
  EXPECT_EQ(channel_find_by_remote_identity(d.data(), &e2), base(newer));
  EXPECT_EQ(channel_find_by_remote_identity(d.data(), &e1), base(older));
  // The RSA digest is known here but no channel under it has this Ed25519 identity, so the lookup
  // finds nothing and does not fall back to an RSA match.
  EXPECT_EQ(channel_find_by_remote_identity(d.data(), &e3), nullptr);
  // Walking on from a channel follows the same newest-first order and ends in null after the
  // oldest.
  EXPECT_EQ(channel_next_with_rsa_identity(base(newer)), base(older));
  EXPECT_EQ(channel_next_with_rsa_identity(base(older)), nullptr);
  EXPECT_EQ(channel_find_by_global_id(base(older)->global_identifier), base(older));
  EXPECT_EQ(channel_find_by_global_id(999999), nullptr);

  EXPECT_TRUE(channel_remote_identity_matches(base(older), d.data(), &e1));
  // A null digest or key sets no condition, so passing two nulls matches the channel.
  EXPECT_TRUE(channel_remote_identity_matches(base(older), nullptr, nullptr));
  EXPECT_FALSE(channel_remote_identity_matches(base(older), d.data(), &e2));
  EXPECT_FALSE(channel_remote_identity_matches(base(older), digest(0x22).data(), nullptr));
  LogCapture log(LOG_WARN);
  // A null channel is a caller's mistake: it is logged as a bug and answered with false, without
  // ending the process.
  EXPECT_FALSE(channel_remote_identity_matches(nullptr, d.data(), nullptr));
  EXPECT_TRUE(log.contains("Bug"));
}

TEST_F(ChannelIdmap, SettingAndClearingTheDigestMovesTheChannel)
{
  FakeChannel *f = add(CHANNEL_STATE_OPEN, 0x11);
  const std::string d1 = digest(0x11), d2 = digest(0x22);
  const ed25519_public_key_t e = ed(0xe5);

  // Changing the digest has to take the channel out of its old place as well as add it to the new
  // one. The size of 1 shows that it is not filed twice.
  channel_set_identity_digest(base(f), d2.data(), &e);
  EXPECT_EQ(channel_identity_map_first(d1.data()), nullptr);
  EXPECT_EQ(channel_find_by_remote_identity(d2.data(), &e), base(f));
  EXPECT_EQ(channel_identity_map_size(), 1u);

  // A null digest removes the channel from the map, and the null key wipes its Ed25519 identity
  // too.
  channel_set_identity_digest(base(f), nullptr, nullptr);
  EXPECT_EQ(channel_identity_map_size(), 0u);
  EXPECT_TRUE(ed25519_public_key_is_zero(&base(f)->ed25519_identity));

  // Clearing keeps the Ed25519 identity; a closing channel is never added.
  channel_set_identity_digest(base(f), d1.data(), &e);
  channel_clear_identity_digest(base(f));
  EXPECT_EQ(channel_identity_map_size(), 0u);
  EXPECT_TRUE(ed25519_pubkey_eq(&base(f)->ed25519_identity, &e));
  channel_mark_for_close(base(f));
  channel_set_identity_digest(base(f), d1.data(), nullptr);
  EXPECT_EQ(channel_identity_map_size(), 0u);
}

TEST_F(ChannelIdmap, PreferenceOrder)
{
  // In the first four rows every criterion after the one under test favours b. Channel a can then
  // win only if the criteria are applied in this order: not bad, canonical, canonical to the peer,
  // older, more circuits.
  struct Row {
    const char *what;
    int a_bad, b_bad, a_canon, b_canon, a_to_peer, b_to_peer;
    time_t a_created, b_created;
    uint32_t a_circs, b_circs;
    int a_better, b_better;
  } rows[] = {
      {"good beats bad", 0, 1, 0, 1, 0, 1, 200, 100, 0, 9, 1, 0},
      {"canonical beats not", 0, 0, 1, 0, 0, 1, 200, 100, 0, 9, 1, 0},
      {"canonical to peer beats not", 0, 0, 1, 1, 1, 0, 200, 100, 0, 9, 1, 0},
      {"older wins", 0, 0, 1, 1, 1, 1, 100, 200, 0, 9, 1, 0},
      {"more circuits win", 0, 0, 1, 1, 1, 1, 100, 100, 3, 2, 1, 0},
      {"all equal", 0, 0, 1, 1, 1, 1, 100, 100, 2, 2, 0, 0},
  };
  for (const Row &r : rows) {
    FakeChannel *a = add(CHANNEL_STATE_OPEN, 0x11);
    FakeChannel *b = add(CHANNEL_STATE_OPEN, 0x11);
    base(a)->is_bad_for_new_circs = r.a_bad;
    base(b)->is_bad_for_new_circs = r.b_bad;
    a->canonical = r.a_canon;
    b->canonical = r.b_canon;
    base(a)->is_canonical_to_peer = r.a_to_peer;
    base(b)->is_canonical_to_peer = r.b_to_peer;
    base(a)->timestamp_created = r.a_created;
    base(b)->timestamp_created = r.b_created;
    // The counts go into different fields, n_circuits for a and p_circuits for b, so the
    // comparison must add both directions. In the last row 2 + 0 equals 0 + 2; counting one field
    // alone would break the tie.
    base(a)->num_n_circuits = r.a_circs;
    base(b)->num_p_circuits = r.b_circs;
    EXPECT_EQ(channel_is_better(base(a), base(b)), r.a_better) << r.what;
    // Asking the other way round as well shows that the order is strict: for equal channels
    // neither is better.
    EXPECT_EQ(channel_is_better(base(b), base(a)), r.b_better) << r.what;
    channel_mark_for_close(base(a));
    channel_mark_for_close(base(b));
  }
}

TEST_F(ChannelIdmap, ChoosingAChannelToExtend)
{
  constexpr const char *fine = "Connection is fine; using it.";
  constexpr const char *waiting = "Connection in progress; waiting.";
  // This message means that an open channel was found and rejected. A client channel, another
  // Ed25519 identity or a channel opening to a different address gives the "Not connected" text
  // instead, as if there were no channel.
  constexpr const char *too_old =
      "Connections all too old, or too non-canonical.  Launching a new one.";
  constexpr const char *connecting = "Not connected. Connecting.";
  enum Kind { OPEN_CANONICAL, OPENING_AT_TARGET, OPENING_ELSEWHERE, OPEN_BAD,
              OPEN_NONCANONICAL_ELSEWHERE, OPEN_NONCANONICAL_AT_TARGET,
              OPEN_NONCANONICAL_UNRELIABLE, CLIENT, OTHER_ED25519, NONE };
  // There are three outcomes: a channel and launch 0 means use it, null and launch 0 means wait
  // for one that is still opening, and null with launch 1 means open a new one. Callers cannot
  // tell waiting from launching by the null alone.
  struct Row {
    Kind kind;
    const char *msg;
    int launch;
    bool returned;
  } rows[] = {
      {OPEN_CANONICAL, fine, 0, true},
      {OPENING_AT_TARGET, waiting, 0, false},
      {OPENING_ELSEWHERE, connecting, 1, false},
      {OPEN_BAD, too_old, 1, false},
      {OPEN_NONCANONICAL_ELSEWHERE, too_old, 1, false},
      {OPEN_NONCANONICAL_AT_TARGET, fine, 0, true},
      {OPEN_NONCANONICAL_UNRELIABLE, fine, 0, true},
      {CLIENT, connecting, 1, false},
      {OTHER_ED25519, connecting, 1, false},
      {NONE, connecting, 1, false},
  };
  const std::string d = digest(0x33);
  const ed25519_public_key_t asked = ed(0xa1);
  for (const Row &r : rows) {
    SCOPED_TRACE(int(r.kind));
    FakeChannel *f = nullptr;
    if (r.kind != NONE) {
      const bool opening = r.kind == OPENING_AT_TARGET || r.kind == OPENING_ELSEWHERE;
      f = add(opening ? CHANNEL_STATE_OPENING : CHANNEL_STATE_OPEN, 0x33,
              r.kind == OTHER_ED25519 ? 0xa2 : 0xa1);
      f->canonical = r.kind == OPEN_CANONICAL || r.kind == OPENING_AT_TARGET ||
                     r.kind == OPENING_ELSEWHERE || r.kind == OPEN_BAD ||
                     r.kind == CLIENT || r.kind == OTHER_ED25519;
      // Non-canonical counts against a channel only when that verdict is reliable.
      // OPEN_NONCANONICAL_ELSEWHERE is reliable and refused, while OPEN_NONCANONICAL_UNRELIABLE is
      // used even though its target does not match.
      f->canonical_reliable = r.kind != OPEN_NONCANONICAL_UNRELIABLE;
      // The slot depends on the channel's identifier, so it can be filled only once add() has
      // returned. Each row writes both true and false, which clears anything left by an earlier
      // channel in the same slot.
      target_matches[base(f)->global_identifier % 64] =
          r.kind == OPENING_AT_TARGET || r.kind == OPEN_NONCANONICAL_AT_TARGET;
      base(f)->is_bad_for_new_circs = r.kind == OPEN_BAD;
      base(f)->is_client = r.kind == CLIENT;
    }
    // These starting values match no expected row, so the call has to write both outputs whether
    // or not it returns a channel.
    const char *msg = nullptr;
    int launch = -1;
    channel_t *got = channel_get_for_extend(d.data(), &asked, &target_, &msg, &launch);
    EXPECT_STREQ(msg, r.msg);
    EXPECT_EQ(launch, r.launch);
    EXPECT_EQ(got, r.returned ? base(f) : nullptr);
    // All rows use the same digest, so a channel left open would be a candidate in the next row;
    // closing it takes it out of the choice.
    if (f)
      channel_mark_for_close(base(f));
  }
}

TEST_F(ChannelIdmap, ExtendPicksTheBestOfSeveral)
{
  // The wanted channel is registered second, so taking the first or last entry of the list would
  // fail. The bad one is the oldest and would win on age if its flag were not weighed first.
  FakeChannel *young = add(CHANNEL_STATE_OPEN, 0x44);
  FakeChannel *old = add(CHANNEL_STATE_OPEN, 0x44);
  FakeChannel *bad = add(CHANNEL_STATE_OPEN, 0x44);
  for (FakeChannel *f : {young, old, bad})
    f->canonical = f->canonical_reliable = 1;
  base(young)->timestamp_created = 300;
  base(old)->timestamp_created = 100;
  base(bad)->timestamp_created = 50;
  base(bad)->is_bad_for_new_circs = 1;
  const char *msg;
  int launch;
  // An all-zero Ed25519 identity asks on RSA alone.
  const ed25519_public_key_t zero = ed(0);
  EXPECT_EQ(channel_get_for_extend(digest(0x44).data(), &zero, &target_, &msg, &launch),
            base(old));
  EXPECT_EQ(launch, 0);
}

TEST_F(ChannelIdmap, BadnessOverOrConnections)
{
  const time_t now = approx_time();
  // The limit is strict: at 604800 seconds a lone connection is still fine, at 604801 it is
  // marked.
  constexpr time_t week = 604800;
  LogCapture log(LOG_INFO);

  // Rows with the same rsa byte form one peer's group and are judged against each other. The
  // groups do not affect one another, so one update can cover them all.
  struct Row {
    const char *what;
    uint8_t rsa, ed;
    int canonical;
    time_t age;
    uint8_t addr;
    int bad;
  } rows[] = {
      // A lone connection is marked only when it is over a week old.
      {"lone, a week", 0x51, 0, 1, week, 1, 0},
      {"lone, older", 0x52, 0, 1, week + 1, 2, 1},
      // Beside a canonical one, a non-canonical connection is unsuitable.
      {"canonical", 0x53, 0, 1, 100, 3, 0},
      {"non-canonical beside it", 0x53, 0, 0, 200, 4, 1},
      // Of two non-canonical ones the better makes the other redundant only
      // when both go to the same address.
      {"same address, older", 0x54, 0, 0, 300, 5, 0},
      {"same address, younger", 0x54, 0, 0, 100, 5, 1},
      {"other address, older", 0x55, 0, 0, 300, 6, 0},
      {"other address, younger", 0x55, 0, 0, 100, 7, 0},
      // Of two canonical ones the older stays.
      {"canonical, older", 0x56, 0, 1, 300, 8, 0},
      {"canonical, younger", 0x56, 0, 1, 100, 9, 1},
      // Different Ed25519 identities are judged apart.
      {"one Ed25519 identity", 0x57, 0xe1, 1, 300, 10, 0},
      {"another Ed25519 identity", 0x57, 0xe2, 0, 100, 11, 0},
  };
  // Entries are in the same order as rows, which the index checks below rely on: 6 and 7 are the
  // two connections to peer 0x55, and 0 is the lone one to 0x51.
  std::vector<FakeChannel *> made;
  for (const Row &r : rows) {
    made.push_back(add(CHANNEL_STATE_OPEN, r.rsa, r.ed));
    pair(made.back(), r.canonical, now - r.age, r.addr);
  }

  // A null digest visits all peers, and a force of 0 leaves the decision to age, canonicity and
  // address.
  channel_update_bad_for_new_circs(nullptr, 0);

  for (size_t i = 0; i < made.size(); ++i)
    EXPECT_EQ(channel_is_bad_for_new_circs(base(made[i])), rows[i].bad) << rows[i].what;
  // Just one row is past the week, so the message must appear exactly once; the other marked
  // connections are reported with different reasons.
  EXPECT_EQ(log.count("as too old for new circuits"), 1);
  EXPECT_TRUE(log.contains(
      "It is not canonical, and we have another connection to that OR that is."));
  // The age in brackets is that of the connection that is kept, 300 seconds, and not that of the
  // one being marked. The fd is -1 because these records have no socket.
  EXPECT_TRUE(log.contains(
      "old).  We have a better one with the same address (fd -1; 300 secs old)."));
  EXPECT_TRUE(log.contains("old). We have a better canonical one (fd -1; 300 secs old)."));

  // Force marks everything for one peer only.
  channel_update_bad_for_new_circs(digest(0x55).data(), 1);
  // Both were still good after the first pass, so it is the force flag that marks them now.
  EXPECT_TRUE(channel_is_bad_for_new_circs(base(made[6])));
  EXPECT_TRUE(channel_is_bad_for_new_circs(base(made[7])));
  EXPECT_FALSE(channel_is_bad_for_new_circs(base(made[0])));
}

TEST_F(ChannelIdmap, CensusNoticeFromSixRelaysAtOneAndAHalfEach)
{
  or_options_t *o = get_options_mutable();
  const int saved_md = o->UseMicrodescriptors;
  // The document below is parsed as NS_TYPE_CONSENSUS and put in current_ns_consensus.
  // Microdescriptors are switched off so that this is the consensus in which the census looks up
  // relays.
  o->UseMicrodescriptors = 0;
  std::vector<dirgen::Entry> relays = dirgen::relays(6);
  dirgen::NsLayout layout;
  layout.entries = relays;
  networkstatus_t *ns = networkstatus_parse_vote_from_string(
      dirgen::networkstatus(layout).c_str(), nullptr, NS_TYPE_CONSENSUS);
  ASSERT_NE(ns, nullptr);
  // The old consensus is freed before its global is overwritten; from here on the global holds ns,
  // and TearDown frees it.
  networkstatus_vote_free(current_ns_consensus);
  current_ns_consensus = ns;

  struct Row {
    int n_relays, n_conns;
    // The notice needs at least 1.5 connections per relay and enough relays: 9 / 6 is 1.5 and
    // triggers it, 8 / 6 is about 1.33 and does not, and 9 / 5 is 1.8 but five relays are too few.
    bool notice;
  } rows[] = {{6, 9, true}, {6, 8, false}, {5, 9, false}};
  for (const Row &r : rows) {
    std::vector<FakeChannel *> added;
    for (int i = 0; i < r.n_conns; ++i) {
      // Taking the remainder deals the connections out in turn: with 9 over 6, the first three
      // relays get two each and the others one.
      const std::string &id = relays[size_t(i % r.n_relays)].identity;
      FakeChannel *f = fake_channel_new();
      fakes_.push_back(f);
      added.push_back(f);
      f->canonical = f->canonical_reliable = 1;
      base(f)->state = CHANNEL_STATE_OPEN;
      // add() can only make digests of one repeated byte, so these channels are built by hand with
      // the identity of a relay in the consensus. The digest must again be set before registering.
      memcpy(base(f)->identity_digest, id.data(), DIGEST_LEN);
      channel_register(base(f));
    }
    // A channel to an unknown digest is not counted.
    added.push_back(add(CHANNEL_STATE_OPEN, 0x99));
    LogCapture log(LOG_INFO);
    channel_check_for_duplicates();
    const std::string counts = "Found " + std::to_string(r.n_conns) + " connections to " +
                               std::to_string(r.n_relays) + " relays.";
    EXPECT_EQ(log.contains("Your relay has a very large number of connections"), r.notice);
    EXPECT_TRUE(log.contains(counts)) << counts;
    // The next row expects exact counts, so this row's channels must be closed before it starts.
    for (FakeChannel *f : added)
      channel_mark_for_close(base(f));
  }
  o->UseMicrodescriptors = saved_md;
}

TEST_F(ChannelIdmap, AnOrConnectionsLearnedIdentityReachesTheMap)
{
  FakeChannel *f = add(CHANNEL_STATE_OPENING, 0);
  or_connection_t *c = pair(f, 0, approx_time(), 1);
  const std::string d = digest(0x61);
  const ed25519_public_key_t e = ed(0xe6);

  // Zero identities change nothing and leave the channel out of the map.
  connection_or_set_identity_digest(c, digest(0).data(), nullptr);
  EXPECT_EQ(channel_identity_map_size(), 0u);

  LogCapture log(LOG_INFO);
  connection_or_set_identity_digest(c, d.data(), nullptr);
  EXPECT_EQ(channel_find_by_remote_identity(d.data(), nullptr), base(f));
  EXPECT_TRUE(log.contains("Set identity digest for "));
  EXPECT_TRUE(log.contains("   (Previously: 0000000000000000000000000000000000000000 "));
  // The Ed25519 identity, learned later, joins the RSA one.
  connection_or_set_identity_digest(c, d.data(), &e);
  EXPECT_EQ(channel_find_by_remote_identity(d.data(), &e), base(f));
  EXPECT_EQ(channel_identity_map_size(), 1u);
  EXPECT_EQ(memcmp(c->identity_digest, d.data(), DIGEST_LEN), 0);
  // The same again is no change.
  connection_or_set_identity_digest(c, d.data(), &e);
  EXPECT_EQ(channel_identity_map_size(), 1u);
  // An RSA identity, once learned, may not be replaced by a different one, and trying is fatal.
  // The death test runs the call in a child process, so c is unchanged here.
  EXPECT_DEATH(connection_or_set_identity_digest(c, digest(0x62).data(), &e), "rsa_changed");
}

// The link handshake passes the connection's own RSA digest when it learns
// an Ed25519 identity it did not expect; the channel keeps both.
TEST_F(ChannelIdmap, AnEd25519IdentityLearnedLaterKeepsTheConnectionsDigest)
{
  FakeChannel *f = add(CHANNEL_STATE_OPENING, 0);
  or_connection_t *c = pair(f, 0, approx_time(), 1);
  const std::string d = digest(0x71);
  const ed25519_public_key_t e = ed(0xe7);
  connection_or_set_identity_digest(c, d.data(), nullptr);
  // The digest argument points into the very connection being updated. If the call cleared or
  // overwrote that field before it had finished reading the argument, connection and channel would
  // end up with the wrong digest.
  connection_or_set_identity_digest(c, c->identity_digest, &e);
  EXPECT_EQ(memcmp(c->identity_digest, d.data(), DIGEST_LEN), 0);
  EXPECT_EQ(memcmp(base(f)->identity_digest, d.data(), DIGEST_LEN), 0);
  EXPECT_EQ(channel_find_by_remote_identity(d.data(), &e), base(f));
}
