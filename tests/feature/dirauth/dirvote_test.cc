// Vote collation, bandwidth weights, consensus computation and signature
// merging, on small fixed votes from the document generator.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <functional>
#include <map>
#include <vector>

#include "app/config/config.h"
#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircommon/voting_schedule.h"
#include "feature/dirauth/dircollate.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dirauth/dirvote_internal.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerparse.h"
#include "feature/relay/router_internal.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/dir_authorities.h"
#include "support/dirdoc_gen.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// ---- Collation ----

vote_routerstatus_t *vrs(uint8_t rsa, int ed = -1)
{
  // The entry belongs to whoever takes it; vote_of puts it in a vote, which frees it. An ed of -1
  // means no key listed, so that 0 stays usable as a key byte.
  auto *v = zub_new_zero<vote_routerstatus_t>();
  memset(v->status.identity_digest, rsa, DIGEST_LEN);
  if (ed >= 0) {
    v->has_ed25519_listing = 1;
    memset(v->ed25519_id, ed, 32);
  }
  return v;
}

// A vote built by hand, not parsed: the type and the entry list are set and the rest is zero. It
// takes over the entries, so none may go into two votes.
networkstatus_t *vote_of(std::vector<vote_routerstatus_t *> entries)
{
  auto *ns = zub_new_zero<networkstatus_t>();
  ns->type = NS_TYPE_VOTE;
  ns->routerstatus_list = smartlist_new();
  for (auto *e : entries)
    smartlist_add(ns->routerstatus_list, e);
  return ns;
}

// Owns its votes and frees them at the end of the scope, also when an ASSERT leaves the test
// early.
struct Votes {
  std::vector<networkstatus_t *> v;
  ~Votes()
  {
    for (auto *n : v)
      networkstatus_vote_free(n);
  }
};

// Each row builds one vote per listing, all for the same RSA identity, and collates them. A
// majority is counted over n_auth, so authorities that sent no vote count against a relay: of 9 it
// takes 5, and of 8 it takes 5 too, since 4 is just half.
TEST(Collation, MajorityOverAllAuthoritiesAndEd25519Agreement)
{
  // In the fifth row, 5 votes list E1, 2 list E2 and 1 lists no key: the pair (R, E1) wins, and
  // the slots hold 5 + 1 = 6 entries, of which 5 reflect the consensus. In the last row 3 and 3
  // both miss 5, but the identity has 6 votes, so all 6 slots fill and none reflects.
  struct Listing {
    int n_with;     // votes listing (R, E1)
    int n_other;    // votes listing (R, E2)
    int n_without;  // votes listing R without a key
    int n_auth;
    bool kept;
    int slots;        // filled slots of the kept array
    int reflecting;   // entries marked as reflecting the consensus
  } cases[] = {
      {4, 0, 0, 9, false, 0, 0},  // 4 of 9 is no majority
      {5, 0, 0, 9, true, 5, 5},
      {4, 0, 0, 8, false, 0, 0},
      {5, 0, 0, 8, true, 5, 5},
      {5, 2, 1, 9, true, 6, 5},  // the E2 entries stay out
      {3, 3, 0, 9, true, 6, 0},  // no pair has a majority: kept by RSA alone
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.n_with << "/" << c.n_other << "/" << c.n_without << " of "
                                    << c.n_auth);
    Votes votes;
    for (int i = 0; i < c.n_with; ++i)
      votes.v.push_back(vote_of({vrs(0x22, 1)}));
    for (int i = 0; i < c.n_other; ++i)
      votes.v.push_back(vote_of({vrs(0x22, 2)}));
    for (int i = 0; i < c.n_without; ++i)
      votes.v.push_back(vote_of({vrs(0x22)}));
    // The first count is the votes to be added, which sizes the slots; the second is the
    // authorities that could have voted.
    dircollator_t *dc = dircollator_new(int(votes.v.size()), c.n_auth);
    for (auto *v : votes.v)
      dircollator_add_vote(dc, v);
    // Collation comes after the last vote is added; the router count and the slots are read from
    // its result.
    dircollator_collate(dc, 28);
    ASSERT_EQ(dircollator_n_routers(dc), c.kept ? 1 : 0);
    // A relay that was not kept has no index 0, so the slots may be read just for the kept rows.
    if (c.kept) {
      vote_routerstatus_t **slots = dircollator_get_votes_for_router(dc, 0);
      int filled = 0, reflecting = 0;
      // The slot array has one place per vote, null where that vote's entry was left out.
      for (size_t i = 0; i < votes.v.size(); ++i) {
        filled += slots[i] != nullptr;
        if (slots[i] && slots[i]->ed25519_reflects_consensus) {
          ++reflecting;
          // An entry marked as reflecting must carry the key that won, E1, made of the byte 1.
          EXPECT_EQ(slots[i]->ed25519_id[0], 1);
        }
      }
      EXPECT_EQ(filled, c.slots);
      EXPECT_EQ(reflecting, c.reflecting);
    }
    dircollator_free(dc);
  }
}

// Two of the three bytes are above 0x7f. Compared as signed characters, 0x90 and 0xf0 would come
// before 0x10, so the expected order also pins an unsigned comparison.
TEST(Collation, RelaysComeInDigestOrderWhateverTheVoteOrder)
{
  Votes votes;
  votes.v.push_back(vote_of({vrs(0x90), vrs(0x10), vrs(0xf0)}));
  votes.v.push_back(vote_of({vrs(0xf0), vrs(0x90), vrs(0x10)}));
  dircollator_t *dc = dircollator_new(2, 3);
  // The votes go in backwards, and neither of them lists its relays in digest order.
  dircollator_add_vote(dc, votes.v[1]);
  dircollator_add_vote(dc, votes.v[0]);
  dircollator_collate(dc, 28);
  ASSERT_EQ(dircollator_n_routers(dc), 3);
  const uint8_t expect[] = {0x10, 0x90, 0xf0};
  // Both votes list all three relays, so slot 0 is filled for each of them.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(uint8_t(dircollator_get_votes_for_router(dc, i)[0]->status.identity_digest[0]),
              expect[i]);
  dircollator_free(dc);
}

// ---- Bandwidth weights ----

struct Weights {
  // The weights by keyword, such as "Wgd", and whether the computation reported that it wrote a
  // line at all.
  std::map<std::string, int> w;
  bool produced = false;
};

// Runs the computation and reads its text back into a map, so the tests check the numbers that a
// consensus would carry.
Weights weights_for(int64_t G, int64_t M, int64_t E, int64_t D, int64_t T, int64_t scale = 10000)
{
  smartlist_t *chunks = smartlist_new();
  Weights out;
  out.produced = networkstatus_compute_bw_weights_v10(chunks, G, M, E, D, T, scale);
  SMARTLIST_FOREACH(chunks, char *, c, {
    std::string line(c);
    size_t pos = line.find(' ');
    while (pos != std::string::npos) {
      // pos is on the space before a pair. In "Wbd=3333 Wbe=0" the name runs to the '=', the value
      // to the next space or newline; a space starts the next pair and the newline ends the loop.
      const size_t eq = line.find('=', pos);
      const size_t next = line.find_first_of(" \n", eq);
      out.w[line.substr(pos + 1, eq - pos - 1)] = std::stoi(line.substr(eq + 1, next - eq - 1));
      pos = line[next] == ' ' ? next : std::string::npos;
    }
    zub_free(c);
  });
  // The strings were freed one by one in the loop above; this frees the list itself.
  smartlist_free(chunks);
  return out;
}

// In case 1 each position ends with a third of the total: for guards 4000 * 0.75 + 1000 * 0.3333 =
// 3333, the same for exits, and in the middle 1000 + 1000 + 1000 + 333 = 3333. A class is scarce
// when it has less than T/3.
TEST(BandwidthWeights, CasesGiveTheirExactWeights)
{
  // expect names the weights worth pinning in that case; others in the line are not compared.
  struct Case {
    int64_t G, M, E, D, T;
    std::map<std::string, int> expect;
  } cases[] = {
      // Case 1: neither class scarce.
      {4000, 1000, 4000, 1000, 10000,
       {{"Wgd", 3333}, {"Wed", 3333}, {"Wmd", 3333}, {"Wee", 7500}, {"Wme", 2500},
        {"Wmg", 2500}, {"Wgg", 7500}, {"Wbd", 3333}, {"Wmm", 10000}}},
      // Case 2b1: both scarce, R + D >= Smax.
      {1000, 1000, 1000, 1000, 4000,
       {{"Wee", 10000}, {"Wed", 3333}, {"Wme", 0}, {"Wmd", 3333}, {"Wgd", 3333},
        {"Wgg", 10000}, {"Wmg", 0}}},
      // Case 2a: both scarce, E much scarcer: exits go to the exit position.
      {3000, 10000, 100, 100, 13200, {{"Wgg", 10000}, {"Wee", 10000}, {"Wed", 10000}, {"Wgd", 0}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "G=" << c.G << " E=" << c.E);
    const Weights w = weights_for(c.G, c.M, c.E, c.D, c.T);
    // Has to stop the test: with no line the map is empty, and at() would throw.
    ASSERT_TRUE(w.produced);
    for (const auto &[k, v] : c.expect)
      EXPECT_EQ(w.w.at(k), v) << k;
  }
}

TEST(BandwidthWeights, EmptyClassGivesNoLineAndLargeScalesDoNotOverflow)
{
  LogCapture logs;
  // E is the empty class. The formulas divide by class totals, so the result is no line and a
  // message with the totals, not a weight made up for it.
  EXPECT_FALSE(weights_for(1000, 1000, 0, 1000, 3000).produced);
  EXPECT_TRUE(logs.contains("Consensus with empty bandwidth: G=1000 M=1000 E=0 D=1000 T=3000"));
  // Bandwidths near 2^32 with the largest scale: S(E + G + M) passes 2^63.
  const int64_t big = 4294967295LL;
  // G and E each hold well over a third of the total, which is case 1, so Wgd must be the scale
  // divided by three even at this size.
  const Weights w = weights_for(big, big / 4, big, big / 4, 2 * big + big / 2, INT32_MAX);
  ASSERT_TRUE(w.produced);
  EXPECT_EQ(w.w.at("Wgd"), INT32_MAX / 3);
  EXPECT_GT(w.w.at("Wee"), 0);
}

// Draws totals at random and hands the weights to the checker that goes with them, to reach mixes
// of scarce and plentiful classes that the fixed cases leave out.
TEST(BandwidthWeights, SeededRandomTotalsPassTheirCheck)
{
  // A fixed seed with a generator whose sequence the standard lays down gives the same 2000 draws
  // on each run.
  std::mt19937_64 rng(79);
  int produced = 0;
  for (int i = 0; i < 2000; ++i) {
    // The 1 + keeps each class in 1 to 100000; a zero would be the empty class, which has its own
    // test.
    const int64_t G = 1 + int64_t(rng() % 100000), M = 1 + int64_t(rng() % 100000),
                  E = 1 + int64_t(rng() % 100000), D = 1 + int64_t(rng() % 100000);
    const Weights w = weights_for(G, M, E, D, G + M + E + D);
    if (!w.produced)
      continue;
    ++produced;
    // All arguments are plain integers, so a swapped pair would still compile. The order is Wgg,
    // Wgd, Wmg, Wme, Wmd, Wee, Wed, then the scale and the totals.
    const int r = networkstatus_check_weights(w.w.at("Wgg"), w.w.at("Wgd"), w.w.at("Wmg"),
                                              w.w.at("Wme"), w.w.at("Wmd"), w.w.at("Wee"),
                                              w.w.at("Wed"), 10000, G, M, E, D, G + M + E + D);
    // The scarce cases give up balance on purpose; sums and ranges always
    // hold.
    EXPECT_TRUE(r == BW_WEIGHTS_NO_ERROR || r == BW_WEIGHTS_BALANCE_MID_ERROR ||
                r == BW_WEIGHTS_BALANCE_EG_ERROR)
        << G << " " << M << " " << E << " " << D << ": " << r;
  }
  // Draws without a line are skipped above, so this keeps the test from passing with few or no
  // weights checked.
  EXPECT_GT(produced, 1500);
}

TEST(BandwidthWeights, TotalsCountGuardFractionAndBadExits)
{
  routerstatus_t rs{};
  rs.has_bandwidth = 1;
  rs.bandwidth_kb = 1000;
  rs.has_guardfraction = 1;
  rs.guardfraction_percentage = 25;
  int64_t G = 0, M = 0, E = 0, D = 0, T = 0;
  // The two numbers say "no exit, guard"; they are passed in, not read from the status. At a guard
  // fraction of 25, 1000 splits into 250 for G and 750 for M, and T grows by the 250 alone.
  update_total_bandwidth_weights(&rs, 0, 1, &G, &M, &E, &D, &T);
  EXPECT_EQ(G, 250);
  EXPECT_EQ(M, 750);
  EXPECT_EQ(T, 250);
  // A bad exit is passed as no exit: guard only.
  rs.has_guardfraction = 0;
  // The function adds to the totals it is given, so they start again from zero; otherwise G would
  // come to 1250.
  G = M = E = D = T = 0;
  update_total_bandwidth_weights(&rs, 0, 1, &G, &M, &E, &D, &T);
  EXPECT_EQ(G, 1000);
  EXPECT_EQ(D, 0);
}

// ---- Consensus computation ----

using dirgen::pk_of;

std::string vote_digest_m(const dirgen::Entry &e)
{
  // The digest comes from the nickname, so votes agree on a relay's microdescriptor while
  // different relays get different ones.
  return "25,26,27,28 sha256=" + dirgen::b64_nopad(dirgen::sha256(e.nickname));
}

// Three configured authorities with loaded certificates and twelve relays to vote on. Tests make
// votes with add_vote, which the fixture owns, and turn them into consensus text with compute.
class Consensus : public ::testing::Test {
 protected:
  void SetUp() override
  {
    or_options_t *o = get_options_mutable();
    saved_testing_ = o->TestingZubNetwork;
    o->TestingZubNetwork = 0;
    for (int i = 0; i < 3; ++i) {
      dirgen::configure_authority(i)->addr = 0x7f000001;
      dirgen::CertLayout cl;
      cl.authority = i;
      // The certificates must be loaded for the signature checks on finished consensuses to find
      // the signing keys.
      ASSERT_EQ(trusted_dirs_load_certs_from_string(dirgen::certificate(cl).c_str(),
                                                    CERT_SOURCE_STORE, 0, nullptr),
                0);
    }
    relays_ = dirgen::relays(12);
    for (size_t i = 0; i < relays_.size(); ++i) {
      auto &e = relays_[i];
      // Guards, exits, both and neither, so that every class has bandwidth.
      static const std::vector<std::string> flag_sets[] = {
          {"Fast", "Guard", "Running", "Valid"},
          {"Exit", "Fast", "Running", "Valid"},
          {"Exit", "Fast", "Guard", "Running", "Valid"},
          {"Fast", "Running", "Valid"}};
      // i % 4 gives three relays of each kind. With bandwidths from 1000 to 2100 the sums are 4200
      // for guards, 4500 for exits, 4800 for both and 5100 for neither; one empty class would cost
      // the consensus its weights line.
      e.flags = flag_sets[i % 4];
      e.w = {"Bandwidth=" + std::to_string(1000 + 100 * i)};
      e.vote_m = {vote_digest_m(e)};
      e.exit_summary = "accept 80,443";
    }
  }
  void TearDown() override
  {
    for (auto *v : votes_)
      networkstatus_vote_free(v);
    dirlist_free_all();
    authcert_free_all();
    get_options_mutable()->TestingZubNetwork = saved_testing_;
  }
  // Writes a vote as text and parses it, so the computation gets what the real parser produces.
  // The tweak works on a copy of relays_, so a change made for one authority does not reach the
  // next vote.
  networkstatus_t *add_vote(int authority, const std::function<void(dirgen::NsLayout &)> &tweak = {})
  {
    dirgen::NsLayout l;
    l.vote = true;
    l.voters = {authority};
    l.entries = relays_;
    l.footer = {"directory-footer"};
    if (tweak)
      tweak(l);
    const std::string doc = dirgen::networkstatus(l);
    networkstatus_t *ns = networkstatus_parse_vote_from_string(doc.c_str(), nullptr, NS_TYPE_VOTE);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value; a
    // vote that failed to parse is reported and not stored.
    EXPECT_NE(ns, nullptr);
    if (ns)
      votes_.push_back(ns);
    return ns;
  }
  // Computes one flavour as `signer` would, or gives "" when the computation refuses. total counts
  // the authorities, not the votes, so two votes with the default 3 stand for one authority
  // missing.
  std::string compute(const std::vector<networkstatus_t *> &votes, int signer,
                      consensus_flavor_t flav, int total = 3)
  {
    // A list of its own that borrows the votes: nothing done to it changes the caller's vector,
    // and freeing it leaves the votes alone.
    smartlist_t *sl = smartlist_new();
    for (auto *v : votes)
      smartlist_add(sl, v);
    crypto_pk_t *id = pk_of(dirgen::authority(signer).identity);
    crypto_pk_t *sk = pk_of(dirgen::authority(signer).signing);
    char *c = networkstatus_compute_consensus(sl, total, id, sk, nullptr, nullptr, flav);
    crypto_pk_free(id);
    crypto_pk_free(sk);
    smartlist_free(sl);
    std::string out = c ? c : "";
    zub_free(c);
    return out;
  }
  // Both flavours as `signer` holds them before publishing: the text and
  // its parsed document, signatures checked.
  void pend(const std::vector<networkstatus_t *> &votes, int signer, pending_consensus_t *p)
  {
    // p is indexed by flavour and needs room for both. It owns the bodies and the parsed documents
    // until unpend.
    for (consensus_flavor_t flav : {FLAV_NS, FLAV_MICRODESC}) {
      const std::string c = compute(votes, signer, flav);
      p[flav].body = zub_strdup(c.c_str());
      p[flav].consensus =
          networkstatus_parse_vote_from_string(c.c_str(), nullptr, NS_TYPE_CONSENSUS);
      // The check that follows is called for the marks it leaves on the signatures. Its result is
      // dropped, since one signature of three authorities is no majority.
      ASSERT_NE(p[flav].consensus, nullptr);
      (void)networkstatus_check_consensus_signature(p[flav].consensus, -1);
    }
  }
  static void unpend(pending_consensus_t *p)
  {
    // The pointers are not cleared, so the array must not be used or released again afterwards.
    for (int flav = 0; flav < N_CONSENSUS_FLAVORS; ++flav) {
      zub_free(p[flav].body);
      networkstatus_vote_free(p[flav].consensus);
    }
  }
  static std::string signed_stretch(const std::string &doc)
  {
    // The keyword with its newline and its space is 21 characters, so the stretch ends just after
    // the space, before the part that differs from signer to signer.
    const size_t at = doc.find("\ndirectory-signature ");
    return at == std::string::npos ? std::string() : doc.substr(0, at + 21);
  }

  // The entries each vote starts from; SetUp fills them in.
  std::vector<dirgen::Entry> relays_;
  // Owned here and freed in TearDown. A test that hands a vote to another owner must take it out.
  std::vector<networkstatus_t *> votes_;
  int saved_testing_ = 0;
};

TEST_F(Consensus, ShuffledVotesAndOtherSignersGiveTheSameSignedText)
{
  for (int i = 0; i < 3; ++i)
    add_vote(i);
  for (consensus_flavor_t flav : {FLAV_NS, FLAV_MICRODESC}) {
    SCOPED_TRACE(flav);
    const std::string first = compute(votes_, 0, flav);
    // Two empty texts have equal signed stretches, so without this check a computation that
    // refuses would pass the comparisons below.
    ASSERT_FALSE(first.empty());
    std::vector<networkstatus_t *> order = votes_;
    std::mt19937 rng(7);
    for (int signer = 0; signer < 3; ++signer) {
      // Shuffles pointers in a copy; votes_ keeps its order.
      std::shuffle(order.begin(), order.end(), rng);
      const std::string again = compute(order, signer, flav);
      EXPECT_EQ(signed_stretch(again), signed_stretch(first));
    }
    networkstatus_t *c =
        networkstatus_parse_vote_from_string(first.c_str(), nullptr, NS_TYPE_CONSENSUS);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->flavor, flav);
    EXPECT_EQ(c->consensus_method, 28);
    // All twelve are Running and Valid in the three votes, so none may drop out.
    EXPECT_EQ(smartlist_len(c->routerstatus_list), int(relays_.size()));
    EXPECT_EQ(smartlist_len(c->voters), 3);
    networkstatus_vote_free(c);
  }
}

TEST_F(Consensus, MediansMethodsAndParameters)
{
  const time_t base = 1767225600;
  // The three votes share one valid-after and differ in their parameters. For a, the sorted values
  // 1, 5, 9 have the median 5; z, like b, has a single vote.
  add_vote(0, [&](auto &l) {
    l.valid_after = base;
    l.params = {"a=1", "b=7", "bwweightscale=5000"};
  });
  add_vote(1, [&](auto &l) {
    l.valid_after = base;
    l.params = {"a=5", "bwweightscale=5000"};
  });
  add_vote(2, [&](auto &l) {
    l.valid_after = base;
    l.params = {"a=9", "bwweightscale=5000", "z=1"};
  });
  const std::string c = compute(votes_, 1, FLAV_NS);
  // b is carried by one vote of three authorities; a by all (median 5);
  // bwweightscale is last and read.
  EXPECT_NE(c.find("\nparams a=5 bwweightscale=5000\n"), std::string::npos) << c;
  EXPECT_NE(c.find("Wbd="), std::string::npos);
  // Wmm is the whole scale in these results, so it shows which scale was used.
  EXPECT_NE(c.find(" Wmm=5000\n"), std::string::npos);
  EXPECT_NE(c.find("\nvoting-delay 300 300\n"), std::string::npos);

  // A parameter after the scale leaves it readable: the weights are formed
  // at the scale the consensus publishes, so the check readers make on the
  // parsed consensus holds, and no bug is reported.
  {
    LogCapture logs;
    // Two votes of three authorities are still a majority. For a they give 1 and 9, and the
    // expected value is the lower of the two; b and z have one vote each and drop out.
    std::vector<networkstatus_t *> two = {votes_[0], votes_[2]};
    for (auto *v : two)
      smartlist_add_strdup(v->net_params, "zz=3");
    const std::string c2 = compute(two, 0, FLAV_NS, 3);
    EXPECT_NE(c2.find("\nparams a=1 bwweightscale=5000 zz=3\n"), std::string::npos) << c2;
    EXPECT_NE(c2.find(" Wmm=5000\n"), std::string::npos) << c2;
    EXPECT_FALSE(logs.contains("Bad element"));
    EXPECT_TRUE(logs.contains(" is verified and valid."));
    // Looks at the domain bits of each message, so a bug report of any wording fails the test.
    for (const auto &m : logs.messages())
      EXPECT_FALSE(m.domain & LD_BUG) << m.msg;
  }
  // An unusable value falls back to the default scale with the warning.
  {
    LogCapture logs;
    Votes bad;
    for (int i = 0; i < 2; ++i)
      bad.v.push_back(add_vote(i, [&](auto &l) {
        l.valid_after = base;
        l.params = {"bwweightscale=0", "zz=3"};
      }));
    // add_vote recorded both in votes_ as well, and two owners would free them twice.
    votes_.resize(votes_.size() - 2);  // owned by `bad` now
    const std::string c3 = compute(bad.v, 0, FLAV_NS, 3);
    EXPECT_NE(c3.find(" Wmm=10000\n"), std::string::npos) << c3;
    EXPECT_TRUE(logs.contains("Bad element '\"bwweightscale=0\"' in bw weight param"));
  }
}

// In the first case 28 has 3 votes of 9 and 27 has all 9. In the second, 28 is named twice by one
// vote but counts once for it: 2 of 3 is just two thirds, not more, so the answer is 1. In the
// third, 29 wins though our own list ends at 28.
TEST_F(Consensus, MethodIsTheHighestMoreThanTwoThirdsSupport)
{
  struct Case {
    std::vector<std::vector<const char *>> methods;
    int expect;
  } cases[] = {
      {{{"25", "26", "27", "28"}, {"25", "26", "27", "28"}, {"25", "26", "27", "28"},
        {"25", "26", "27"}, {"25", "26", "27"}, {"25", "26", "27"}, {"25", "26", "27"},
        {"25", "26", "27"}, {"25", "26", "27"}},
       27},
      {{{"25", "28", "28"}, {"28"}, {"26"}}, 1},
      {{{"29"}, {"29"}, {"29"}}, 29},
  };
  for (const auto &c : cases) {
    Votes votes;
    smartlist_t *sl = smartlist_new();
    for (const auto &m : c.methods) {
      // An empty vote will do, because the choice rests on the method lists. The list and its
      // strings go with the vote.
      networkstatus_t *v = vote_of({});
      v->supported_methods = smartlist_new();
      for (const char *x : m)
        smartlist_add_strdup(v->supported_methods, x);
      votes.v.push_back(v);
      smartlist_add(sl, v);
    }
    EXPECT_EQ(compute_consensus_method(sl), c.expect);
    smartlist_free(sl);
  }
}

// Four votes, nine authorities: k has 4 votes, short of a majority of 5 but at least three, so it
// stays; two has 2 and goes. The sorted values of k are 1, 5, 9, 100, and with an even count the
// lower middle one, 5, is taken.
TEST_F(Consensus, ParametersNeedAMajorityOrThreeVotes)
{
  Votes votes;
  smartlist_t *sl = smartlist_new();
  const std::vector<std::vector<const char *>> params = {
      {"k=1", "two=1"}, {"k=5", "two=2"}, {"k=9"}, {"k=100"}};
  for (const auto &p : params) {
    networkstatus_t *v = vote_of({});
    v->net_params = smartlist_new();
    for (const char *x : p)
      smartlist_add_strdup(v->net_params, x);
    votes.v.push_back(v);
    smartlist_add(sl, v);
  }
  smartlist_t *out = dirvote_compute_params(sl, 28, 9);
  ASSERT_EQ(smartlist_len(out), 1);
  EXPECT_STREQ(static_cast<char *>(smartlist_get(out, 0)), "k=5");
  // The result holds strings of its own, freed here; the strings of the votes go with `votes`.
  SMARTLIST_FOREACH(out, char *, s, zub_free(s));
  smartlist_free(out);
  smartlist_free(sl);
}

TEST_F(Consensus, FlagsNeedAMajorityOfTheirVotersAndTheEntryMustBeValidAndRunning)
{
  // Relay 0 is Valid in one vote of three: it is left out. Relay 1 is an
  // exit in two of three.
  add_vote(0, [&](auto &l) {
    l.entries[1].flags = {"Exit", "Fast", "Running", "Valid"};
  });
  // Relay 0 stays Running in all the votes, so losing Valid here and in the next vote is what
  // removes it.
  add_vote(1, [&](auto &l) {
    l.entries[0].flags = {"Fast", "Running"};
    l.entries[1].flags = {"Exit", "Fast", "Running", "Valid"};
  });
  add_vote(2, [&](auto &l) { l.entries[0].flags = {"Fast", "Running"}; });
  const std::string c = compute(votes_, 0, FLAV_NS);
  networkstatus_t *ns = networkstatus_parse_vote_from_string(c.c_str(), nullptr, NS_TYPE_CONSENSUS);
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(networkstatus_vote_find_entry(ns, relays_[0].identity.data()), nullptr);
  const routerstatus_t *r1 = networkstatus_vote_find_entry(ns, relays_[1].identity.data());
  ASSERT_NE(r1, nullptr);
  EXPECT_TRUE(r1->is_exit);
  // No vote names an Ed25519 key for it.
  EXPECT_NE(c.find("NoEdConsensus"), std::string::npos);
  networkstatus_vote_free(ns);
}

TEST_F(Consensus, TheDescriptorMostVotersSawWinsAndLaterBreaksTies)
{
  // Two votes name a different descriptor for relay 2, so each has one voter and the count is
  // tied. The one published 500 seconds later is the one expected.
  add_vote(0, [&](auto &l) {
    l.entries[2].desc_digest = std::string(20, '\x01');
    l.entries[2].published = 1767225000;
  });
  add_vote(1, [&](auto &l) {
    l.entries[2].desc_digest = std::string(20, '\x02');
    l.entries[2].published = 1767225500;
  });
  const std::string c = compute(votes_, 0, FLAV_NS);
  networkstatus_t *ns = networkstatus_parse_vote_from_string(c.c_str(), nullptr, NS_TYPE_CONSENSUS);
  ASSERT_NE(ns, nullptr);
  const routerstatus_t *r = networkstatus_vote_find_entry(ns, relays_[2].identity.data());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r->descriptor_digest, 20), std::string(20, '\x02'));
  networkstatus_vote_free(ns);
}

TEST_F(Consensus, MedianTimesThatMakeNoValidConsensusAreRefused)
{
  // Votes the intake now refuses: valid-until 100 seconds after
  // fresh-until.
  add_vote(0, [&](auto &l) { l.valid = l.fresh + 100; });
  // Both votes carry the same gap, so the median has it too. The parser accepts such votes, which
  // leaves the refusal to the computation.
  add_vote(1, [&](auto &l) { l.valid = l.fresh + 100; });
  LogCapture logs;
  // A refusal is a null result, which compute turns into the empty string.
  EXPECT_EQ(compute(votes_, 0, FLAV_NS), "");
  EXPECT_TRUE(logs.contains("median times do not make a valid consensus"));
}

// ---- Detached signatures ----

TEST_F(Consensus, DetachedSignaturesOfOtherAuthoritiesMergeOnce)
{
  for (int i = 0; i < 3; ++i)
    add_vote(i);
  // What authority 0 holds; signatures of another authority are merged into it below.
  pending_consensus_t mine[N_CONSENSUS_FLAVORS] = {};
  std::vector<std::string> detached;
  for (int signer = 0; signer < 3; ++signer) {
    pending_consensus_t p[N_CONSENSUS_FLAVORS] = {};
    // An ASSERT inside pend returns from pend alone. This wrapper stops the test before it goes on
    // with a consensus that is null.
    ASSERT_NO_FATAL_FAILURE(pend(votes_, signer, p));
    char *d = get_detached_signatures_from_pending_consensuses(p, N_CONSENSUS_FLAVORS);
    ASSERT_NE(d, nullptr);
    detached.emplace_back(d);
    zub_free(d);
    if (signer == 0) {
      // The copy hands signer 0's bodies and documents to `mine`, so p is not released in this
      // branch; the last line of the test does it.
      memcpy(mine, p, sizeof p);
    } else {
      unpend(p);
    }
  }
  // The microdesc parts come first, then the ns signature.
  EXPECT_EQ(detached[1].find("consensus-digest "), 0u);
  EXPECT_LT(detached[1].find("additional-signature microdesc sha256 "),
            detached[1].find("\ndirectory-signature "));

  for (consensus_flavor_t flav : {FLAV_NS, FLAV_MICRODESC}) {
    networkstatus_t *target = mine[flav].consensus;
    // Parsed afresh for each flavour, because the end of the loop body changes valid_until. One
    // document carries signatures for both flavours, and the target decides which are used.
    ns_detached_signatures_t *s1 =
        networkstatus_parse_detached_signatures(detached[1].c_str(), nullptr);
    ASSERT_NE(s1, nullptr);
    const char *msg = nullptr;
    // The result is the number of signatures added: authority 1 has one for this flavour.
    EXPECT_EQ(networkstatus_add_detached_signatures(target, s1, "test", LOG_INFO, &msg), 1);
    // The same document again adds nothing.
    EXPECT_EQ(networkstatus_add_detached_signatures(target, s1, "test", LOG_INFO, &msg), 0);
    // One second off in valid-until is refused.
    s1->valid_until += 1;
    EXPECT_EQ(networkstatus_add_detached_signatures(target, s1, "test", LOG_INFO, &msg), -1);
    EXPECT_STREQ(msg, "Valid-until times do not match when adding detached signatures to "
                      "consensus");
    ns_detached_signatures_free(s1);

    // The merged section re-parses with both signatures good.
    char *sigs = networkstatus_format_signatures(target, 0);
    // Builds a new string from the old body and the new section; the body in `mine` stays as it
    // was for unpend.
    char *body = dirvote_replace_signatures(mine[flav].body, sigs);
    networkstatus_t *re = networkstatus_parse_vote_from_string(body, nullptr, NS_TYPE_CONSENSUS);
    ASSERT_NE(re, nullptr);
    // Authority 0's own signature and the merged one make two of three: enough, for which the
    // check answers 0. With all three good it answers 1, as the last test shows.
    EXPECT_EQ(networkstatus_check_consensus_signature(re, -1), 0);  // 2 of 3
    networkstatus_vote_free(re);
    zub_free(sigs);
    zub_free(body);
  }
  unpend(mine);
}

// The contact line holds the keyword in mid-line, so a plain search for it would cut there and
// lose the footer. The match has to be at the start of a line.
TEST(DetachedSignatures, ReplacingCutsAtTheFirstSignatureLineNotInsideAContact)
{
  const char body[] = "network-status-version 3\ncontact me directory-signature x\n"
                      "directory-footer\ndirectory-signature old\n";
  char *out = dirvote_replace_signatures(body, "NEW\n");
  EXPECT_STREQ(out, "network-status-version 3\ncontact me directory-signature x\n"
                    "directory-footer\nNEW\n");
  zub_free(out);
  // With no signature line there is nothing to replace, and the result is null, not the text with
  // the new section added.
  EXPECT_EQ(dirvote_replace_signatures("no signatures\n", "x"), nullptr);
}

// ---- Vote building pieces ----

TEST(VoteBuilding, VersionWordsOfPlatforms)
{
  // The version is the text before " on ", with a revision in parentheses kept; with no " on " it
  // is the whole string. Other software and a null platform both give null.
  const struct {
    const char *platform;
    const char *version;
  } cases[] = {
      {"Zub 0.4.8.1 on Linux", "Zub 0.4.8.1"},
      {"Zub 0.4.8.1 (r1234abcd) on Linux", "Zub 0.4.8.1 (r1234abcd)"},
      {"Zub 0.4.8.1", "Zub 0.4.8.1"},
      {"Other 1.0 on Linux", nullptr},
      {nullptr, nullptr},
  };
  for (const auto &c : cases) {
    char *v = dirvote_version_from_platform(c.platform);
    if (c.version) {
      EXPECT_STREQ(v, c.version);
    } else {
      EXPECT_EQ(v, nullptr);
    }
    zub_free(v);
  }
}

TEST(VoteBuilding, RecommendedVersionsAreSortedAndSplit)
{
  config_line_t *lines = nullptr;
  config_line_append(&lines, "RecommendedVersions", "0.4.8.2, 0.4.8.1");
  config_line_append(&lines, "RecommendedVersions", "0.4.8.10 0.4.8.1,bogus");
  LogCapture logs;
  char *out = format_recommended_version_list(lines, 1);
  // The member that is no version is warned about but kept, after the valid ones.
  EXPECT_STREQ(out, "0.4.8.1,0.4.8.2,0.4.8.10,bogus");
  EXPECT_TRUE(logs.contains("Unexpected space in versions list member"));
  EXPECT_TRUE(logs.contains("Recommended version \"bogus\" does not look valid."));
  zub_free(out);
  config_free_lines(lines);
  // The range asked for is wider than the supported one, and the list is cut to the methods in
  // both.
  char *methods = make_consensus_method_list(20, 40, " ");
  EXPECT_STREQ(methods, "25 26 27 28");
  zub_free(methods);
}

}  // namespace

// ---- Vote and signature intake ----

namespace {

// The upload hook captures nothing, so what it records goes into this shared list. It outlives a
// test, which is why the test that uses it clears it first.
std::vector<std::string> &uploaded_signatures()
{
  static std::vector<std::string> sigs;
  return sigs;
}

// Runs votes through the intake as text, against a voting round set by hand. The schedule is a
// global, so it is saved here and put back.
class Intake : public Consensus {
 protected:
  void SetUp() override
  {
    Consensus::SetUp();
    saved_schedule_ = voting_schedule;
    voting_schedule.voting_starts = 1;
    // The start of the round, which a vote's valid-after must match: the test below moves one by
    // 3600 seconds and it is refused.
    voting_schedule.interval_starts = 1767225600;
    voting_schedule.live_consensus_valid_after = 0;
    voting_schedule.created_on_demand = 0;
  }
  void TearDown() override
  {
    // With 1 the votes of both rounds are dropped, while 0 moves this round's votes to the
    // previous one. Done before the base class frees the certificates.
    dirvote_clear_votes(1);
    voting_schedule = saved_schedule_;
    Consensus::TearDown();
  }
  // The intake takes text, so this returns the document itself, unlike add_vote. It has three
  // plain generator relays, not the fixture's twelve.
  static std::string vote_text(int authority, const std::function<void(dirgen::NsLayout &)> &tweak = {})
  {
    dirgen::NsLayout l;
    l.vote = true;
    l.voters = {authority};
    l.entries = dirgen::relays(3);
    l.footer = {"directory-footer"};
    if (tweak)
      tweak(l);
    return dirgen::networkstatus(l);
  }
  // The vote belongs to the intake's own list and is not freed by the test; the message is a copy.
  struct Result {
    pending_vote_t *pv;
    std::string msg;
    int status;
  };
  static Result add(const std::string &body)
  {
    const char *msg = nullptr;
    int status = 0;
    pending_vote_t *pv = dirvote_add_vote(body.c_str(), &msg, &status);
    return {pv, msg ? msg : "", status};
  }
  voting_schedule_t saved_schedule_{};
};

TEST_F(Intake, VotesAreCheckedByAuthorityTimeAndDuplicates)
{
  const std::string v0 = vote_text(0);
  Result r = add(v0);
  ASSERT_NE(r.pv, nullptr);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.msg, "ok");
  // The stored body is the upload byte for byte, which its signature needs to stay good.
  EXPECT_EQ(std::string(r.pv->vote_body->dir), v0);

  // A repeat gives no vote to work on, yet the status stays 200, so the sender does not see a
  // failure.
  r = add(v0);
  EXPECT_EQ(r.pv, nullptr);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.msg, "Duplicate discarded");

  // The timing cases use authority 1, which has no vote stored yet, so the duplicate check cannot
  // answer first. Authority 7 is not among the three configured ones.
  const struct {
    std::string body;
    const char *msg;
  } refused[] = {
      {vote_text(1, [](auto &l) { l.valid_after += 3600; }), "Bad valid-after time"},
      {vote_text(1, [](auto &l) { l.valid = l.fresh + 100; }), "Bad valid-until time"},
      {vote_text(7), "Vote not from a recognized v3 authority"},
      {"network-status-version 3\nnonsense\n", "Unable to parse vote"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.msg);
    r = add(c.body);
    EXPECT_EQ(r.pv, nullptr);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.msg, c.msg);
  }

  // Two in one body, the second unknown: the first is kept, the answer is
  // the refusal.
  r = add(vote_text(1) + vote_text(7));
  EXPECT_EQ(r.pv, nullptr);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.msg, "Vote not from a recognized v3 authority");
  // The vote is found among this round's votes, and the next lookup shows it is not filed under
  // the previous round.
  EXPECT_NE(dirvote_get_vote(dirgen::authority(1).id_digest.data(),
                             DGV_BY_ID | DGV_INCLUDE_PENDING),
            nullptr);
  EXPECT_EQ(dirvote_get_vote(dirgen::authority(1).id_digest.data(),
                             DGV_BY_ID | DGV_INCLUDE_PREVIOUS),
            nullptr);
}

TEST_F(Intake, StatusVoteUrlsServeThisRoundsAndThePreviousRoundsVotes)
{
  ASSERT_NE(add(vote_text(0)).pv, nullptr);
  ASSERT_NE(add(vote_text(2)).pv, nullptr);
  const std::string id0 = dirgen::hex(dirgen::authority(0).id_digest);
  const std::string id2 = dirgen::hex(dirgen::authority(2).id_digest);
  // Returns how many votes a URL yields. Just the lists are freed: the votes in them still belong
  // to the intake.
  auto serve = [](const std::string &url) {
    smartlist_t *items = smartlist_new(), *dir_items = smartlist_new();
    EXPECT_EQ(dirvote_dirreq_get_status_vote(url.c_str(), items, dir_items), 0);
    const int n = smartlist_len(dir_items);
    smartlist_free(items);
    smartlist_free(dir_items);
    return n;
  };
  // Three identities with one repeated: the vote of id0 is served once, so the count is 2.
  EXPECT_EQ(serve("/zub/status-vote/next/" + id0 + "+" + id2 + "+" + id0), 2);
  EXPECT_EQ(serve("/zub/status-vote/current/" + id0), 0);
  // Ends the round: what was served under "next" moves to "current", and "next" is empty.
  dirvote_clear_votes(0);
  EXPECT_EQ(serve("/zub/status-vote/current/" + id0), 1);
  EXPECT_EQ(serve("/zub/status-vote/next/" + id0), 0);
}

TEST_F(Intake, SignaturesBeforeTheConsensusAreQueued)
{
  const char *msg = nullptr;
  // With no consensus yet the document is held back, not judged: this one has nothing after its
  // first line and is still taken.
  EXPECT_EQ(dirvote_add_signatures("consensus-digest 00\n", "127.0.0.2", &msg), 0);
  EXPECT_STREQ(msg, "Signature queued");
  EXPECT_EQ(dirvote_get_pending_detached_signatures(), nullptr);
}

TEST_F(Intake, QueuedSignaturesAreMergedWhenTheConsensusIsComputed)
{
  // We are authority 0; the other two computed the same consensus first and
  // sent their signatures before ours existed.
  crypto_pk_t **my_key = router_authority_key_slot(0);
  // The slots are the relay code's own pointers to the authority key and certificate. The test
  // fills them in to act as authority 0 and must empty them at the end.
  authority_cert_t **my_cert = router_authority_cert_slot(0);
  dirgen::CertLayout cl;
  *my_key = pk_of(dirgen::authority(0).signing);
  *my_cert = authority_cert_parse_from_string(dirgen::certificate(cl).c_str(), nullptr);
  ASSERT_NE(*my_cert, nullptr);
  HookRestore<dirvote_hooks_t> restore(dirvote_hooks());
  // Keeps the signature uploads and drops other posts, so nothing is sent. The body is copied by
  // its length, because the caller owns it.
  dirvote_hooks()->directory_post_to_dirservers = [](uint8_t purpose, uint8_t, dirinfo_type_t,
                                                     const char *body, size_t len, size_t) {
    if (purpose == DIR_PURPOSE_UPLOAD_SIGNATURES)
      uploaded_signatures().emplace_back(body, len);
  };
  uploaded_signatures().clear();

  // The same texts go to the intake and into a separate set of parsed votes, so the other two
  // signers compute from the votes that we hold. This set is freed by the test.
  std::vector<networkstatus_t *> parsed;
  for (int i = 0; i < 3; ++i) {
    const std::string text = vote_text(i);
    ASSERT_NE(add(text).pv, nullptr);
    parsed.push_back(networkstatus_parse_vote_from_string(text.c_str(), nullptr, NS_TYPE_VOTE));
    ASSERT_NE(parsed.back(), nullptr);
  }
  // Signers 1 and 2 each make a detached document for both flavours. Ours is not computed yet, so
  // both are queued.
  for (int signer = 1; signer < 3; ++signer) {
    pending_consensus_t p[N_CONSENSUS_FLAVORS] = {};
    ASSERT_NO_FATAL_FAILURE(pend(parsed, signer, p));
    char *d = get_detached_signatures_from_pending_consensuses(p, N_CONSENSUS_FLAVORS);
    ASSERT_NE(d, nullptr);
    const char *msg = nullptr;
    EXPECT_EQ(dirvote_add_signatures(d, "127.0.1.2", &msg), 0);
    EXPECT_STREQ(msg, "Signature queued");
    zub_free(d);
    unpend(p);
  }
  for (auto *v : parsed)
    networkstatus_vote_free(v);

  LogCapture logs;
  // Computes both flavours from the stored votes, merges the queue into them and uploads the
  // result; the checks below look at each of these.
  ASSERT_EQ(dirvote_compute_consensuses(), 0);
  // Two signers, two flavours each.
  EXPECT_TRUE(logs.contains("Added 4 pending signatures while building consensus."));
  for (consensus_flavor_t flav : {FLAV_NS, FLAV_MICRODESC}) {
    SCOPED_TRACE(flav);
    const char *body = dirvote_get_pending_consensus(flav);
    ASSERT_NE(body, nullptr);
    networkstatus_t *c = networkstatus_parse_vote_from_string(body, nullptr, NS_TYPE_CONSENSUS);
    ASSERT_NE(c, nullptr);
    int n_good = 0;
    EXPECT_EQ(networkstatus_check_consensus_signature(c, -1), 1);  // every voter
    // The marks counted here were set by the signature check just before, so the two steps cannot
    // change places.
    SMARTLIST_FOREACH(c->voters, networkstatus_voter_info_t *, voter,
                      SMARTLIST_FOREACH(voter->sigs, document_signature_t *, sig,
                                        n_good += sig->good_signature));
    EXPECT_EQ(n_good, 3);
    networkstatus_vote_free(c);
  }
  // One upload, carrying the merged signatures too, for an authority that
  // missed one of the others.
  ASSERT_EQ(uploaded_signatures().size(), 1u);
  const std::string &up = uploaded_signatures()[0];
  // One signature from each of the three authorities in each flavour. The leading newline makes a
  // match count at the start of a line.
  for (const char *kw : {"\ndirectory-signature ", "\nadditional-signature microdesc "}) {
    size_t n = 0;
    for (size_t at = up.find(kw); at != std::string::npos; at = up.find(kw, at + 1))
      ++n;
    EXPECT_EQ(n, 3u) << kw;
  }

  dirvote_clear_pending_consensuses();
  // The slots outlive the test, so after the free they are set to null; a later test would
  // otherwise find freed keys there.
  crypto_pk_free(*my_key);
  authority_cert_free(*my_cert);
  *my_key = nullptr;
  *my_cert = nullptr;
}

}  // namespace
