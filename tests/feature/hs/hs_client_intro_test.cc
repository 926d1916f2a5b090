// The client's introduction and rendezvous on circuits of this process,
// over a cached descriptor of three points: which point is chosen under
// failure notes, ExcludeNodes and StrictNodes; the points noted when their
// circuits fail; both circuits opening and INTRODUCE1 read back as the
// service reads it, up to the joined rendezvous, and its refusals;
// INTRODUCE_ACK's answers (re-extension while RELAY_EARLY cells last, both
// circuits closed on the last point, an ACK after the join);
// RENDEZVOUS_ESTABLISHED and RENDEZVOUS2 where they do not belong, and
// RENDEZVOUS2's MAC.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/crypto/hs_ntor.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/test_support.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"
#include "core/or/edge_connection_st.h"
#include "core/or/extend_info.h"
#include "core/or/reasons.h"
#include "core/or/socks_request.h"
#include "core/or/relay.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs_common/hs_test_net.h"
#include "feature/hs_common/replaycache.h"
#include "feature/nodelist/routerset.h"
#include "lib/encoding/binascii.h"
#include "support/hooks.h"
#include "support/hs_desc_builder.h"
#include "support/hs_intro_builder.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

// Plays the service and the introduction points against the client code, handing cell bodies
// directly to its receive functions on one-hop circuits whose purpose the test picks. What the
// client sends and where it re-extends is caught by two hooks in file-level variables, which SetUp
// clears because they outlive a test. The outcome is read from the circuits' purposes and close
// reasons and from the cache's failure notes. Those notes are kept per service and authentication
// key and steer the next choice of a point, so a test with several cases purges them in between.
constexpr time_t kDay = 1767225600;  // 2026-01-01 00:00:00 UTC

// Hex identities of the relays the client asked to re-extend to, in order.
std::vector<std::string> extended_to;
// What the extend hook returns to the client; 0 reports success.
int extend_result = 0;

// A relay cell handed to the sender.
struct Sent {
  // Kept for comparing addresses; sent_on matches it against a circuit's base_.
  const circuit_t *circ;
  uint8_t command;
  std::string body;
};
std::vector<Sent> sent;

// Gives two hex digits per byte and a closing NUL. Map keys, recorded extensions and choices all
// pass through here, so they compare as plain strings.
std::string hex_id(const uint8_t *id)
{
  char hex[2 * DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), reinterpret_cast<const char *>(id), DIGEST_LEN);
  return hex;
}

class HsClientIntro : public RegistryTest {
 protected:
  void SetUp() override
  {
    RegistryTest::SetUp();
    options_.use("ExtendAllowPrivateAddresses 1\n");
    net_ = std::make_unique<HsNet>();
    std::mt19937_64 rng{5};
    dirgen::NsLayout layout;
    layout.valid_after = kDay + 6 * 3600;
    ASSERT_NE(nullptr, net_->install(HsNet::relays(4, rng), layout));
    hs_cache_init();
    hs_circuitmap_free_all();
    hs_circuitmap_init();
    extended_to.clear();
    extend_result = 0;
    sent.clear();
    // Cells stop here as copies; the length is passed on because a body is binary and may contain
    // zero bytes.
    relay_hooks()->send_recorder = [](streamid_t, circuit_t *circ, uint8_t command,
                                      const char *payload, size_t len, crypt_path_t *) {
      sent.push_back({circ, command, std::string(payload, len)});
    };
    // Nothing is extended, so any change of the circuit's purpose afterwards is the client's own
    // doing.
    hs_client_hooks()->circuit_extend_to_new_exit = [](origin_circuit_t *, extend_info_t *ei) {
      extended_to.push_back(hex_id(ei->identity_digest));
      return extend_result;
    };
    keys_ = hsdesc::ServiceKeys::make(hs_get_time_period_num(0));
    hsdesc::Options o;
    o.now = approx_time();
    o.n_intro_points = 3;
    hsdesc::DescOwner d{hsdesc::build(keys_, o)};
    // The descriptor goes through its encoded text and back out of the cache, so the tests work on
    // the points the client sees and not on the builder's objects.
    ASSERT_EQ(0, hs_cache_store_as_client(hsdesc::encode(d.d, keys_).c_str(), service()));
    desc_ = hs_cache_lookup_as_client(service());
    ASSERT_NE(nullptr, desc_);
    for (const hs_desc_intro_point_t *ip :
         smartlist_range<const hs_desc_intro_point_t>(desc_->encrypted_data.intro_points)) {
      // Indexes the points by the legacy identity in their link specifiers, the same identity an
      // extend_info carries. This is how a chosen relay is traced back to its point.
      for (const hs_desc_link_specifier_t *ls :
           smartlist_range<const hs_desc_link_specifier_t>(ip->link_specifiers))
        if (ls->type == HS_DESC_LSPEC_LEGACY_ID)
          point_of_[hex_id(ls->u.legacy_id)] = ip;
    }
    // Three distinct identities are assumed throughout, for example when one failed point must
    // leave exactly two to choose from.
    ASSERT_EQ(3u, point_of_.size());
  }
  void TearDown() override
  {
    // Freeing a circuit takes it off the global list, so the loop always takes element 0 until the
    // list is empty.
    while (smartlist_len(circuit_get_global_list()) > 0)
      circuit_free_(static_cast<circuit_t *>(smartlist_get(circuit_get_global_list(), 0)));
    // Circuits marked but not yet closed are still listed here, and the loop above has just freed
    // them; the stale pointers must go before another test closes marked circuits.
    smartlist_clear(circuit_get_pending_close_list());
    // Set by exclude_every_point; in the other tests there is no set to free.
    routerset_free(get_options_mutable()->ExcludeNodes);
    hs_circuitmap_free_all();
    hs_cache_free_all();
    net_.reset();
    for (int fd : peers_)
      close(fd);
    RegistryTest::TearDown();
    update_approx_time(0);
  }
  const ed25519_public_key_t *service() const { return &keys_.identity.pubkey; }
  void note_failure(const hs_desc_intro_point_t *ip)
  {
    hs_cache_client_intro_state_note(service(), &ip->auth_key_cert->signed_key,
                                     INTRO_POINT_FAILURE_GENERIC);
  }
  // The point a random choice gives, by its legacy identity; empty for none.
  std::string choose()
  {
    // A zeroed connection on the stack is enough, as the choice needs just the service's identity.
    // It borrows ident, so neither may be handed to a function that frees it.
    edge_connection_t edge{};
    hs_ident_edge_conn_t ident{*service()};
    edge.hs_ident = &ident;
    extend_info_t *ei = hs_client_get_random_intro_from_edge(&edge);
    const std::string id = ei ? hex_id(ei->identity_digest) : "";
    // The extend info belongs to the caller; its identity was copied to id first.
    extend_info_free(ei);
    return id;
  }
  void exclude_every_point()
  {
    std::string list;
    // Builds "$A,$B,$C": the first entry gets no comma, and the dollar sign marks an entry as an
    // identity digest.
    for (const auto &[id, ip] : point_of_)
      list += (list.empty() ? "$" : ",$") + id;
    routerset_t *set = routerset_new();
    ASSERT_EQ(0, routerset_parse(set, list.c_str(), "ExcludeNodes"));
    // The options hold the set from here on, until TearDown frees it.
    get_options_mutable()->ExcludeNodes = set;
  }
  // An origin circuit of `purpose` with one open hop and the service's
  // identity, its last hop `point`'s relay (or a relay of no point).
  origin_circuit_t *circuit(uint8_t purpose, const hs_desc_intro_point_t *point = nullptr)
  {
    origin_circuit_t *c = hsintro::one_hop_circuit(purpose);
    // A separate allocation, needed before chosen_exit can be set.
    c->build_state = zub_new_zero<cpath_build_state_t>();
    zub_addr_t addr;
    zub_addr_parse(&addr, "127.0.0.9");
    uint8_t id[DIGEST_LEN];
    // Twenty bytes of 9 stand for a relay that is no point of the descriptor; they are overwritten
    // when a point is given.
    memset(id, 9, sizeof(id));
    if (point) {
      for (const hs_desc_link_specifier_t *ls :
           smartlist_range<const hs_desc_link_specifier_t>(point->link_specifiers))
        if (ls->type == HS_DESC_LSPEC_LEGACY_ID)
          memcpy(id, ls->u.legacy_id, DIGEST_LEN);
    }
    // No onion key is set. The test that reads INTRODUCE1 back puts one in, as the cell has to
    // carry it.
    c->build_state->chosen_exit = extend_info_new("hop", reinterpret_cast<const char *>(id),
                                                  nullptr, nullptr, nullptr, &addr, 9001);
    c->hs_ident = hs_ident_circuit_new(service(), HS_IDENT_CIRCUIT_INTRO);
    // Suits a circuit that already knows its point. Tests of a circuit still on its way clear the
    // key again.
    if (point)
      c->hs_ident->intro_auth_pk = point->auth_key_cert->signed_key;
    return c;
  }
  // A rendezvous circuit registered under `cookie_byte`, and an
  // introduction circuit to the first point awaiting its ACK for it.
  std::pair<origin_circuit_t *, origin_circuit_t *> pair(uint8_t rend_purpose,
                                                         uint8_t cookie_byte = 7)
  {
    // Registered in the purpose a circuit has when it establishes its cookie, then moved to the
    // purpose the test asks for.
    origin_circuit_t *rend = circuit(CIRCUIT_PURPOSE_C_ESTABLISH_REND);
    memset(rend->hs_ident->rendezvous_cookie, cookie_byte, HS_REND_COOKIE_LEN);
    hs_circuitmap_register_rend_circ_client_side(rend, rend->hs_ident->rendezvous_cookie);
    rend->base_.purpose = rend_purpose;
    origin_circuit_t *intro =
        circuit(CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, point_of_.begin()->second);
    // The shared cookie is the one link between the two circuits: the ACK arrives on the
    // introduction circuit, and the rendezvous circuit is looked up by it. Pairs alive at the same
    // time therefore need different bytes.
    memset(intro->hs_ident->rendezvous_cookie, cookie_byte, HS_REND_COOKIE_LEN);
    return {intro, rend};
  }
  // An INTRODUCE_ACK body: the status in two bytes, no extension.
  static int ack(origin_circuit_t *c, uint16_t status)
  {
    // High byte first: status 9 becomes 0, 9, and the last 0 counts no extensions.
    const uint8_t body[3] = {uint8_t(status >> 8), uint8_t(status), 0};
    return hs_client_receive_introduce_ack(c, body, sizeof(body));
  }
  static bool closed_with(const origin_circuit_t *c, int reason)
  {
    // Compares the reason originally given when the circuit was marked.
    return c->base_.marked_for_close && c->base_.marked_for_close_orig_reason == reason;
  }

  // A client stream to the service in `state`.
  entry_connection_t *stream(int state)
  {
    int peer = -1;
    connection_t *conn = add_socket_conn(CONN_TYPE_AP, state, &peer);
    peers_.push_back(peer);
    entry_connection_t *entry = TO_ENTRY_CONN(conn);
    entry->socks_request->command = SOCKS_CMD_CONNECT;
    entry->edge_.hs_ident = hs_ident_edge_conn_new(service());
    return entry;
  }
  // The cells sent on `c`, by command.
  static std::vector<std::string> sent_on(const origin_circuit_t *c, uint8_t command)
  {
    // The order of sending is kept, so an index into the result is the n-th such cell on the
    // circuit.
    std::vector<std::string> out;
    for (const Sent &x : sent)
      if (x.circ == &c->base_ && x.command == command)
        out.push_back(x.body);
    return out;
  }

  ScopedOptions options_;
  std::unique_ptr<HsNet> net_;
  HookRestore<hs_client_hooks_t> restore_{hs_client_hooks()};
  HookRestore<relay_hooks_t> relay_restore_{relay_hooks()};
  std::vector<int> peers_;
  hsdesc::ServiceKeys keys_;
  // Borrowed from the cache, like the points in point_of_; both dangle once the cache entry is
  // dropped.
  const hs_descriptor_t *desc_ = nullptr;
  // Ordered by hex identity, so begin() names the same point throughout a test.
  std::map<std::string, const hs_desc_intro_point_t *> point_of_;
};

TEST_F(HsClientIntro, ChoiceSkipsFailedPointsAndAvoidsExcludedOnes)
{
  const hs_desc_intro_point_t *failed = point_of_.begin()->second;
  note_failure(failed);
  std::set<std::string> chosen;
  // If the two remaining points are drawn evenly, the chance that 40 draws miss one of them is 2 /
  // 2^40, so seeing exactly two is a dependable check.
  for (int i = 0; i < 40; ++i)
    chosen.insert(choose());
  EXPECT_EQ(2u, chosen.size());
  EXPECT_EQ(0u, chosen.count(point_of_.begin()->first));
  EXPECT_EQ(0u, chosen.count(""));

  for (const auto &[id, ip] : point_of_)
    note_failure(ip);
  {
    LogCapture log(LOG_INFO);
    EXPECT_EQ("", choose());
    EXPECT_TRUE(log.contains("doesn't have any usable intro points"));
    EXPECT_TRUE(log.contains("had an error. Not usable"));
  }
  // Without this the failure notes alone would leave no point, and the exclusion below would not
  // be what is tested.
  hs_cache_client_intro_state_purge();

  // Every point excluded: one is still given without StrictNodes.
  exclude_every_point();
  {
    LogCapture log(LOG_INFO);
    // Which of the three comes back is left open; the message shows that the excluded points were
    // first passed over.
    EXPECT_EQ(1u, point_of_.count(choose()));
    EXPECT_TRUE(log.contains("is unusable or we can't extend to it. We can't connect."));
  }
  get_options_mutable()->StrictNodes = 1;
  {
    LogCapture log(LOG_WARN);
    EXPECT_EQ("", choose());
    EXPECT_TRUE(log.contains("is in the ExcludeNodes set and StrictNodes is set."));
  }
  get_options_mutable()->StrictNodes = 0;
}

// A refused introduction uses the same circuit again if it can, by extending it to another point.
// That needs RELAY_EARLY cells, so the test sets their number by hand: 2 for the first refusal, 0
// for the second.
TEST_F(HsClientIntro, NackReextendsWhileRelayEarlyCellsLast)
{
  auto [intro, rend] = pair(CIRCUIT_PURPOSE_C_REND_READY);
  const std::string first = point_of_.begin()->first;
  intro->remaining_relay_early_cells = 2;
  EXPECT_EQ(0, ack(intro, HS_CELL_INTRO_ACK_FAILURE));
  ASSERT_EQ(1u, extended_to.size());
  // The refusing point is noted as failed before the next one is chosen, so it cannot be picked
  // again.
  EXPECT_NE(first, extended_to[0]);
  EXPECT_EQ(CIRCUIT_PURPOSE_C_INTRODUCING, intro->base_.purpose);
  EXPECT_FALSE(intro->base_.marked_for_close);
  const hs_cache_intro_state_t *state =
      hs_cache_client_intro_state_find(service(), &point_of_.begin()->second->auth_key_cert->signed_key);
  ASSERT_NE(nullptr, state);
  EXPECT_TRUE(state->error);

  // Out of RELAY_EARLY cells: the circuit closes and the stream will try
  // a new one; the rendezvous circuit stays.
  intro->base_.purpose = CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT;
  // The purpose was put back by hand because the first refusal had moved the circuit to
  // introducing, where an ACK would be a protocol error.
  intro->remaining_relay_early_cells = 0;
  LogCapture log(LOG_INFO);
  // Returns 0 although the circuit closes: other points remain, so this is not the end of the
  // introduction.
  EXPECT_EQ(0, ack(intro, HS_CELL_INTRO_ACK_NORELAY));
  EXPECT_TRUE(log.contains("(out of RELAY_EARLY cells)."));
  EXPECT_EQ(1u, extended_to.size());
  EXPECT_TRUE(closed_with(intro, END_CIRC_REASON_FINISHED));
  EXPECT_FALSE(rend->base_.marked_for_close);
}

// Two points are noted as failed beforehand and the refusal adds the third. With none left the
// rendezvous circuit has no further use, so it closes too and the result is -1.
TEST_F(HsClientIntro, NackOnTheLastPointClosesBothCircuits)
{
  auto [intro, rend] = pair(CIRCUIT_PURPOSE_C_REND_READY);
  for (const auto &[id, ip] : point_of_)
    if (ip != point_of_.begin()->second)
      note_failure(ip);
  EXPECT_EQ(-1, ack(intro, HS_CELL_INTRO_ACK_BADFMT));
  EXPECT_TRUE(extended_to.empty());
  // The circuit counts as acknowledged even on a refusal, so closing it is not taken for one more
  // failure of the point.
  EXPECT_EQ(CIRCUIT_PURPOSE_C_INTRODUCE_ACKED, intro->base_.purpose);
  EXPECT_TRUE(closed_with(intro, END_CIRC_REASON_FINISHED));
  EXPECT_TRUE(closed_with(rend, END_CIRC_REASON_FINISHED));
  EXPECT_FALSE(hs_client_any_intro_points_usable(service(), desc_));
}

TEST_F(HsClientIntro, AckInformsTheRendezvousCircuitUnlessJoined)
{
  for (uint8_t purpose : {CIRCUIT_PURPOSE_C_REND_READY, CIRCUIT_PURPOSE_C_REND_JOINED}) {
    SCOPED_TRACE(int(purpose));
    // The purpose doubles as the cookie byte, so the second round's lookup cannot find the first
    // round's circuit.
    auto [intro, rend] = pair(purpose, purpose);
    EXPECT_EQ(0, ack(intro, HS_CELL_INTRO_ACK_SUCCESS));
    // The service's RENDEZVOUS2 can overtake the ACK. A circuit that has already joined must not
    // be set back to waiting for it.
    EXPECT_EQ(purpose == CIRCUIT_PURPOSE_C_REND_JOINED ? CIRCUIT_PURPOSE_C_REND_JOINED
                                                         : CIRCUIT_PURPOSE_C_REND_READY_ACKED,
              rend->base_.purpose);
    EXPECT_FALSE(rend->base_.marked_for_close);
    EXPECT_EQ(CIRCUIT_PURPOSE_C_INTRODUCE_ACKED, intro->base_.purpose);
    EXPECT_TRUE(closed_with(intro, END_CIRC_REASON_FINISHED));
  }
  // An unknown status closes nothing.
  auto [intro, rend] = pair(CIRCUIT_PURPOSE_C_REND_READY, 1);
  EXPECT_EQ(-1, ack(intro, 9));
  EXPECT_FALSE(intro->base_.marked_for_close || rend->base_.marked_for_close);
}

// The bodies are well-formed in length, so that the purpose is what gets them refused: three zero
// bytes are a successful ACK, an empty body is a valid RENDEZVOUS_ESTABLISHED, and 64 bytes are a
// full RENDEZVOUS2 handshake.
TEST_F(HsClientIntro, CellsWhereTheyDoNotBelongCloseTheCircuit)
{
  uint8_t body[RELAY_PAYLOAD_SIZE] = {0};
  struct Case {
    int (*receive)(origin_circuit_t *, const uint8_t *, size_t);
    uint8_t purpose;
    size_t len;
  };
  const Case cases[] = {
      {hs_client_receive_introduce_ack, CIRCUIT_PURPOSE_C_INTRODUCING, 3},
      {hs_client_receive_introduce_ack, CIRCUIT_PURPOSE_C_INTRODUCE_ACKED, 3},
      {hs_client_receive_rendezvous_acked, CIRCUIT_PURPOSE_C_REND_READY, 0},
      {hs_client_receive_rendezvous_acked, CIRCUIT_PURPOSE_C_REND_JOINED, 0},
      {hs_client_receive_rendezvous2, CIRCUIT_PURPOSE_C_ESTABLISH_REND, 64},
      {hs_client_receive_rendezvous2, CIRCUIT_PURPOSE_C_REND_JOINED, 64},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.purpose));
    // A fresh circuit per case, as the call leaves it marked for close.
    origin_circuit_t *circ = circuit(c.purpose);
    EXPECT_EQ(-1, c.receive(circ, body, c.len));
    EXPECT_TRUE(closed_with(circ, END_CIRC_REASON_ZUBPROTOCOL));
  }
  // The counterpart: the same empty cell is accepted in the one purpose that expects it, and
  // advances the circuit.
  origin_circuit_t *circ = circuit(CIRCUIT_PURPOSE_C_ESTABLISH_REND);
  EXPECT_EQ(0, hs_client_receive_rendezvous_acked(circ, body, 0));
  EXPECT_EQ(CIRCUIT_PURPOSE_C_REND_READY, circ->base_.purpose);
  EXPECT_FALSE(circ->base_.marked_for_close);
}

TEST_F(HsClientIntro, Rendezvous2JoinsOnlyWithTheServicesMac)
{
  // What the service computes from the introduction: its key pair for the
  // point, a fresh one of its own, and the client's key.
  const hs_desc_intro_point_t *ip = point_of_.begin()->second;
  curve25519_keypair_t intro_enc, service_eph;
  ASSERT_EQ(0, curve25519_keypair_generate(&intro_enc, 0));
  ASSERT_EQ(0, curve25519_keypair_generate(&service_eph, 0));
  for (bool good_mac : {false, true}) {
    SCOPED_TRACE(good_mac);
    origin_circuit_t *rend = circuit(CIRCUIT_PURPOSE_C_REND_READY_ACKED);
    // These three values are what sending INTRODUCE1 would have left on the rendezvous circuit.
    // The encryption key is the test's own, so the cached descriptor's key plays no part.
    rend->hs_ident->intro_auth_pk = ip->auth_key_cert->signed_key;
    rend->hs_ident->intro_enc_pk = intro_enc.pubkey;
    ASSERT_EQ(0, curve25519_keypair_generate(&rend->hs_ident->rendezvous_client_kp, 0));
    hs_ntor_rend_cell_keys_t keys;
    // The service side derives its keys from its own two key pairs and the client's public key;
    // the client must reach the same MAC from the other halves.
    ASSERT_EQ(0, hs_ntor_service_get_rendezvous1_keys(
                     &ip->auth_key_cert->signed_key, &intro_enc, &service_eph,
                     &rend->hs_ident->rendezvous_client_kp.pubkey, &keys));
    // The service's 32-byte public key followed by the 32-byte MAC, 64 bytes together.
    uint8_t body[HS_REND_HANDSHAKE_INFO_LEN];
    memcpy(body, service_eph.pubkey.public_key, CURVE25519_PUBKEY_LEN);
    memcpy(body + CURVE25519_PUBKEY_LEN, keys.rend_cell_auth_mac, DIGEST256_LEN);
    // Flips one bit in the last byte, which lies in the MAC. The public key stays intact, so the
    // handshake runs and fails at the comparison.
    if (!good_mac)
      body[sizeof(body) - 1] ^= 1;
    LogCapture log(LOG_INFO);
    EXPECT_EQ(good_mac ? 0 : -1, hs_client_receive_rendezvous2(rend, body, sizeof(body)));
    EXPECT_EQ(!good_mac, log.contains("Invalid MAC in RENDEZVOUS2. Rejecting cell."));
    if (good_mac) {
      EXPECT_EQ(CIRCUIT_PURPOSE_C_REND_JOINED, rend->base_.purpose);
      EXPECT_FALSE(rend->base_.marked_for_close);
      EXPECT_NE(rend->cpath, rend->cpath->next);  // the end-to-end hop joined
    } else {
      EXPECT_TRUE(closed_with(rend, END_CIRC_REASON_ZUBPROTOCOL));
      // The path is a circular list: a single hop is its own successor, and a joined end-to-end
      // hop would change that.
      EXPECT_EQ(rend->cpath, rend->cpath->next);
    }
  }
}

// What is noted depends on how far the circuit got. Awaiting the ACK, a timeout or an error is
// held against the point itself; on the way there, a failure counts the relay as unreachable. Each
// row expects exactly one kind of note or none.
TEST_F(HsClientIntro, FailedIntroductionCircuitsNoteTheirPoint)
{
  struct Case {
    const char *name;
    uint8_t purpose;
    int reason;
    bool error, timed_out;
    uint32_t unreachable;  // all false and 0: nothing noted
  };
  const Case cases[] = {
      {"awaiting the ACK, timed out", CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT,
       END_CIRC_REASON_TIMEOUT, false, true, 0},
      {"awaiting the ACK, link lost", CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT,
       END_CIRC_REASON_CHANNEL_CLOSED, true, false, 0},
      {"on its way, link lost", CIRCUIT_PURPOSE_C_INTRODUCING, END_CIRC_REASON_CHANNEL_CLOSED,
       false, false, 1},
      {"on its way, refused remotely", CIRCUIT_PURPOSE_C_INTRODUCING,
       END_CIRC_REASON_CONNECTFAILED | END_CIRC_REASON_FLAG_REMOTE, false, false, 1},
      // A build timeout says nothing about the point.
      {"on its way, timed out", CIRCUIT_PURPOSE_C_INTRODUCING, END_CIRC_REASON_TIMEOUT, false,
       false, 0},
      {"made redundant", CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, END_CIRC_REASON_IP_NOW_REDUNDANT,
       false, false, 0},
      {"acknowledged", CIRCUIT_PURPOSE_C_INTRODUCE_ACKED, END_CIRC_REASON_FINISHED, false, false,
       0},
  };
  const hs_desc_intro_point_t *ip = point_of_.begin()->second;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Notes of the previous row would otherwise show up in this one, since all rows use the same
    // point.
    hs_cache_client_intro_state_purge();
    origin_circuit_t *circ = circuit(c.purpose, ip);
    circ->base_.state = CIRCUIT_STATE_OPEN;
    // On its way the circuit knows only the relay it extends to.
    if (c.purpose == CIRCUIT_PURPOSE_C_INTRODUCING)
      memset(&circ->hs_ident->intro_auth_pk, 0, sizeof(circ->hs_ident->intro_auth_pk));
    // Marking merely queues the circuit. The next call closes and frees it, so circ must not be
    // used afterwards.
    circuit_mark_for_close(&circ->base_, c.reason);
    circuit_close_all_marked();
    // Looked up by authentication key even in the rows that cleared it on the circuit: there the
    // client has to get from the last hop's identity to the point through the descriptor.
    const hs_cache_intro_state_t *state =
        hs_cache_client_intro_state_find(service(), &ip->auth_key_cert->signed_key);
    // These rows expect no entry at all, which is stricter than an entry with its fields unset.
    if (!c.error && !c.timed_out && !c.unreachable) {
      EXPECT_EQ(nullptr, state);
      continue;
    }
    ASSERT_NE(nullptr, state);
    EXPECT_EQ(c.error, bool(state->error));
    EXPECT_EQ(c.timed_out, bool(state->timed_out));
    EXPECT_EQ(c.unreachable, state->unreachable_count);
  }

  // A circuit to a relay that is no point of the descriptor notes nothing.
  hs_cache_client_intro_state_purge();
  // Without a point the last hop has the identity of repeated 9s, which matches no link specifier.
  origin_circuit_t *stray = circuit(CIRCUIT_PURPOSE_C_INTRODUCING);
  circuit_mark_for_close(&stray->base_, END_CIRC_REASON_CHANNEL_CLOSED);
  circuit_close_all_marked();
  EXPECT_TRUE(hs_client_any_intro_points_usable(service(), desc_));
  for (const auto &[id, p] : point_of_)
    EXPECT_EQ(nullptr, hs_cache_client_intro_state_find(service(), &p->auth_key_cert->signed_key));

  // Every point timed out: none is chosen, so the stream's next launch
  // fetches a fresh descriptor.
  for (const auto &[id, p] : point_of_) {
    origin_circuit_t *circ = circuit(CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, p);
    circ->base_.state = CIRCUIT_STATE_OPEN;
    // All three are marked first and closed together below, so no choice is made between the
    // failures.
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_TIMEOUT);
  }
  circuit_close_all_marked();
  EXPECT_FALSE(hs_client_any_intro_points_usable(service(), desc_));
  EXPECT_EQ("", choose());
}

// Runs the whole exchange in order, each step using what the one before left on the circuits:
// cookie, acknowledgement, INTRODUCE1, its ACK and RENDEZVOUS2. The service's side is computed
// from what it could read in the cells.
TEST_F(HsClientIntro, OpenedCircuitsIntroduceUsAsTheServiceReadsIt)
{
  // The rendezvous circuit opens: ESTABLISH_RENDEZVOUS under a fresh
  // cookie, which finds the circuit afterwards.
  origin_circuit_t *rend = circuit(CIRCUIT_PURPOSE_C_ESTABLISH_REND);
  curve25519_keypair_t rp_onion;
  ASSERT_EQ(0, curve25519_keypair_generate(&rp_onion, 0));
  // INTRODUCE1 tells the service this key, and it is compared with the parsed value further down.
  rend->build_state->chosen_exit->curve25519_onion_key = rp_onion.pubkey;
  hs_client_circuit_has_opened(rend);
  const std::vector<std::string> established =
      sent_on(rend, RELAY_COMMAND_ESTABLISH_RENDEZVOUS);
  ASSERT_EQ(1u, established.size());
  // Comparing whole strings also checks the length: the cell holds the cookie and nothing after
  // it.
  ASSERT_EQ(std::string(reinterpret_cast<const char *>(rend->hs_ident->rendezvous_cookie),
                        HS_REND_COOKIE_LEN),
            established[0]);
  EXPECT_EQ(rend, hs_circuitmap_get_rend_circ_client_side(rend->hs_ident->rendezvous_cookie));
  // Moves the circuit to ready, the purpose in which it can be introduced.
  ASSERT_EQ(0, hs_client_receive_rendezvous_acked(rend, nullptr, 0));

  // The introduction circuit opens at a point: it learns the point's key
  // from the descriptor.
  const hs_desc_intro_point_t *ip = point_of_.rbegin()->second;
  // The test holds the point's encryption key pair, as the service does.
  curve25519_keypair_t enc;
  ASSERT_EQ(0, curve25519_keypair_generate(&enc, 0));
  // Changes the point inside the cached descriptor. It has to happen before INTRODUCE1 is sent,
  // because the cell is encrypted to this key and the parse below opens it with enc.
  const_cast<hs_desc_intro_point_t *>(ip)->enc_key = enc.pubkey;
  origin_circuit_t *intro = circuit(CIRCUIT_PURPOSE_C_INTRODUCING, ip);
  // Cleared so that the comparison after opening proves the key was filled in by the client.
  memset(&intro->hs_ident->intro_auth_pk, 0, sizeof(intro->hs_ident->intro_auth_pk));
  hs_client_circuit_has_opened(intro);
  EXPECT_TRUE(ed25519_pubkey_eq(&ip->auth_key_cert->signed_key, &intro->hs_ident->intro_auth_pk));

  ASSERT_EQ(0, hs_client_send_introduce1(intro, rend));
  EXPECT_EQ(CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, intro->base_.purpose);
  EXPECT_FALSE(intro->base_.marked_for_close || rend->base_.marked_for_close);
  // Sending leaves the point's encryption key on the rendezvous circuit, where it is needed later
  // to check the RENDEZVOUS2.
  EXPECT_EQ(0, memcmp(enc.pubkey.public_key, rend->hs_ident->intro_enc_pk.public_key,
                      CURVE25519_PUBKEY_LEN));
  const std::vector<std::string> introduce1 = sent_on(intro, RELAY_COMMAND_INTRODUCE1);
  ASSERT_EQ(1u, introduce1.size());

  // What the service reads from it: our cookie, our key and the
  // rendezvous point's key.
  hs_cell_introduce2_data_t data{};
  data.auth_pk = &ip->auth_key_cert->signed_key;
  data.enc_kp = &enc;
  data.subcredential = desc_->subcredential;
  // Points into introduce1, which must outlive the parse.
  data.payload = reinterpret_cast<const uint8_t *>(introduce1[0].data());
  data.payload_len = introduce1[0].size();
  data.replay_cache = replaycache_new(0, 0);
  // The parser appends the rendezvous point's link specifiers here. The test owns them and frees
  // each one and then the list.
  data.link_specifiers = smartlist_new();
  ASSERT_EQ(0, hs_cell_parse_introduce2(&data, nullptr, nullptr));
  EXPECT_EQ(0, memcmp(rend->hs_ident->rendezvous_cookie, data.rendezvous_cookie,
                      HS_REND_COOKIE_LEN));
  EXPECT_EQ(0, memcmp(rend->hs_ident->rendezvous_client_kp.pubkey.public_key,
                      data.client_pk.public_key, CURVE25519_PUBKEY_LEN));
  EXPECT_EQ(0, memcmp(rp_onion.pubkey.public_key, data.onion_pk.public_key,
                      CURVE25519_PUBKEY_LEN));
  EXPECT_GT(smartlist_len(data.link_specifiers), 0);
  SMARTLIST_FOREACH(data.link_specifiers, link_specifier_t *, ls, link_specifier_free(ls));
  smartlist_free(data.link_specifiers);
  replaycache_free(data.replay_cache);

  // The point acknowledges, and the service's RENDEZVOUS2 from what it read
  // joins the circuit.
  const uint8_t ack_body[3] = {0, 0, 0};
  // Status 0 with no extensions, found to belong to rend through the cookie both circuits now
  // share.
  EXPECT_EQ(0, hs_client_receive_introduce_ack(intro, ack_body, sizeof(ack_body)));
  EXPECT_EQ(CIRCUIT_PURPOSE_C_REND_READY_ACKED, rend->base_.purpose);
  curve25519_keypair_t service_eph;
  ASSERT_EQ(0, curve25519_keypair_generate(&service_eph, 0));
  hs_ntor_rend_cell_keys_t keys;
  // Uses the client key as read from the cell, so the join succeeds only if INTRODUCE1 carried the
  // right one.
  ASSERT_EQ(0, hs_ntor_service_get_rendezvous1_keys(&ip->auth_key_cert->signed_key, &enc,
                                                    &service_eph, &data.client_pk, &keys));
  uint8_t body[HS_REND_HANDSHAKE_INFO_LEN];
  memcpy(body, service_eph.pubkey.public_key, CURVE25519_PUBKEY_LEN);
  memcpy(body + CURVE25519_PUBKEY_LEN, keys.rend_cell_auth_mac, DIGEST256_LEN);
  EXPECT_EQ(0, hs_client_receive_rendezvous2(rend, body, sizeof(body)));
  EXPECT_EQ(CIRCUIT_PURPOSE_C_REND_JOINED, rend->base_.purpose);
}

// The results tell two kinds of failure apart. With -1 the stream may go on, with a new descriptor
// or new circuits; with -2 the pair of circuits did not fit the request, and both are closed as an
// internal error.
TEST_F(HsClientIntro, IntroductionThatCannotBeSent)
{
  // With fetching off, the wish for a new descriptor ends in a refusal. The directory request hook
  // is not replaced in this fixture, so no launch may be reached.
  get_options_mutable()->FetchHidServDescriptors = 0;
  const hs_desc_intro_point_t *ip = point_of_.begin()->second;
  ed25519_keypair_t stranger;
  ASSERT_EQ(0, ed25519_keypair_generate(&stranger, 0));
  enum Fault { kNoUsablePoint, kUnlistedPoint, kNotIntroduction, kIntroClosing };
  struct Case {
    const char *name;
    Fault fault;
    int result;
  };
  const Case cases[] = {
      {"no usable point left", kNoUsablePoint, -1},
      {"a point the descriptor does not list", kUnlistedPoint, -2},
      {"not an introduction circuit", kNotIntroduction, -2},
      // The sender refuses a circuit already closing.
      {"the point's circuit closing", kIntroClosing, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the failures noted by the first case, which would make every later one end for lack
    // of usable points.
    hs_cache_client_intro_state_purge();
    entry_connection_t *waiting = stream(AP_CONN_STATE_CIRCUIT_WAIT);
    origin_circuit_t *rend = circuit(CIRCUIT_PURPOSE_C_REND_READY);
    origin_circuit_t *intro = circuit(CIRCUIT_PURPOSE_C_INTRODUCING, ip);
    switch (c.fault) {
      case kNoUsablePoint:
        for (const auto &[id, p] : point_of_)
          note_failure(p);
        break;
      case kUnlistedPoint:
        // A key outside the descriptor: the circuit looks right, but no encryption key can be
        // found for it.
        intro->hs_ident->intro_auth_pk = stranger.pubkey;
        break;
      case kNotIntroduction:
        intro->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
        break;
      case kIntroClosing:
        // Marked without closing, so intro can still be passed in and inspected afterwards.
        circuit_mark_for_close(&intro->base_, END_CIRC_REASON_CHANNEL_CLOSED);
        break;
    }
    LogCapture log(LOG_INFO);
    EXPECT_EQ(c.result, hs_client_send_introduce1(intro, rend));
    // Whatever the fault, no cell may have gone out on the circuit.
    EXPECT_TRUE(sent_on(intro, RELAY_COMMAND_INTRODUCE1).empty());
    switch (c.fault) {
      case kNoUsablePoint:
        // The stream waits for a fresh descriptor; both circuits stay.
        EXPECT_TRUE(log.contains("didn't have usable intro points. Trying to fetch a new "
                                 "descriptor."));
        EXPECT_EQ(AP_CONN_STATE_RENDDESC_WAIT, waiting->edge_.base_.state);
        EXPECT_FALSE(intro->base_.marked_for_close || rend->base_.marked_for_close);
        break;
      case kUnlistedPoint:
      case kNotIntroduction:
        EXPECT_TRUE(closed_with(intro, END_CIRC_REASON_INTERNAL));
        EXPECT_TRUE(closed_with(rend, END_CIRC_REASON_INTERNAL));
        // The stream keeps waiting for a circuit, unlike in the first case, where it goes back to
        // waiting for a descriptor.
        EXPECT_EQ(AP_CONN_STATE_CIRCUIT_WAIT, waiting->edge_.base_.state);
        break;
      case kIntroClosing:
        // New circuits are tried: only the rendezvous circuit is closed here.
        EXPECT_TRUE(closed_with(intro, END_CIRC_REASON_CHANNEL_CLOSED));
        // The introduction circuit keeps the reason it was first marked with, while the rendezvous
        // circuit gets its own.
        EXPECT_TRUE(closed_with(rend, END_CIRC_REASON_INTERNAL));
        break;
    }
    // Takes this case's stream out of the way, so the next case acts on its own stream.
    connection_mark_for_close(&waiting->edge_.base_);
  }
}

}  // namespace
