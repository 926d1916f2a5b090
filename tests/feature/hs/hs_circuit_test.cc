// The circuit steps of services and clients on circuits of this process:
// the end-to-end hop and its refusals, INTRO_ESTABLISHED, INTRODUCE2 up to
// the rendezvous launch with its replay and cookie checks, closing
// introduction circuits, and the port a rendezvous stream is given.
#include "feature/hs/hs_circuit.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"
#include "core/or/edge_connection_st.h"
#include "core/or/extend_info.h"
#include "core/or/relay.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_service.h"
#include "feature/hs/hs_service_internal.h"
#include "feature/rend/rend_port_config.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_dh.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/wallclock/wallclock.h"
#include "quendle/hs/cell_introduce1.h"
#include "support/hs_intro_builder.h"
#include "support/log_capture.h"

namespace {

// Feeds the onion-service circuit handlers hand-made circuits, cell bodies and streams, with no
// network behind them. The fixture registers one service with a current descriptor and one
// introduction point. A test then makes one-hop origin circuits in a chosen purpose, calls a
// handler, and checks its return value, the purpose, hop count, close mark or log text. The
// circuit's hs_ident ties it back to the service and the point, so its keys must match the ones
// the fixture stored. The service map, circuit map, circuit list and approximate clock are global,
// which is why set-up and teardown reset them.
constexpr time_t kNow = 1700000000;

class HsCircuit : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // With the clock held still, the repeated cookie further down is reported as seen exactly "0
    // seconds ago".
    update_approx_time(kNow);
    hs_service_free_all();
    hs_service_init();
    hs_circuitmap_free_all();
    hs_circuitmap_init();
    service_ = hs_service_new(get_options());
    ed25519_keypair_t kp;
    ASSERT_EQ(0, ed25519_keypair_generate(&kp, 0));
    // The identity is filled in before registration; circuit() later copies the same public key
    // into hs_ident, so a handler can get from a circuit to this service.
    service_->keys.identity_pk = kp.pubkey;
    service_->keys.identity_sk = kp.seckey;
    hs_build_address(&kp.pubkey, HS_VERSION_THREE, service_->onion_address);
    char *err = nullptr;
    // The only port rule: virtual port 80 goes to local port 8080. The stream test depends on both
    // numbers, and on 81 having no rule.
    smartlist_add(service_->config.ports,
                  rend_service_parse_port_config("80 127.0.0.1:8080", " ", &err));
    ASSERT_EQ(0, register_service(hs_service_get_map(), service_));
    // The descriptor has to exist before the point is made, because the point is stored in the
    // descriptor's own map below.
    build_service_descriptor(service_, kNow, 18000, &service_->desc_current);
    ASSERT_NE(nullptr, service_->desc_current);

    zub_addr_t addr;
    zub_addr_from_ipv4n(&addr, htonl(0x7f000001));
    uint8_t id[20];
    memset(id, 3, sizeof(id));
    curve25519_keypair_t ntor;
    ASSERT_EQ(0, curve25519_keypair_generate(&ntor, 0));
    extend_info_t *ei = extend_info_new("point", reinterpret_cast<const char *>(id), nullptr,
                                        nullptr, &ntor.pubkey, &addr, 9001);
    ip_ = service_intro_point_new(ei, 0, 0);
    extend_info_free(ei);
    ASSERT_NE(nullptr, ip_);
    // The key is the point's authentication public key, the same value circuit() writes to
    // intro_auth_pk. If the two differed, a cell on the circuit would not lead to ip_.
    digest256map_set(service_->desc_current->intro_points.map, ip_->auth_key_kp.pubkey.pubkey,
                     ip_);
  }
  void TearDown() override
  {
    // Takes the first entry until none is left, so it ends only because circuit_free_ removes the
    // circuit from the global list. Circuits go before the circuit map and the services they refer
    // to.
    while (smartlist_len(circuit_get_global_list()) > 0)
      circuit_free_(static_cast<circuit_t *>(smartlist_get(circuit_get_global_list(), 0)));
    // Tests leave marked circuits behind, and this list can still point at them after they are
    // freed.
    smartlist_clear(circuit_get_pending_close_list());
    hs_circuitmap_free_all();
    hs_service_free_all();
    update_approx_time(0);
  }

  // An origin circuit of `purpose` with one open hop, carrying the
  // service's introduction identity when asked.
  origin_circuit_t *circuit(uint8_t purpose, bool intro_ident)
  {
    origin_circuit_t *c = hsintro::one_hop_circuit(purpose);
    if (intro_ident) {
      c->hs_ident = hs_ident_circuit_new(&service_->keys.identity_pk, HS_IDENT_CIRCUIT_INTRO);
      // Together with the identity key this names one point of one service; without it the
      // introduction handlers could not tell which point the cell is for.
      c->hs_ident->intro_auth_pk = ip_->auth_key_kp.pubkey;
    }
    return c;
  }
  // The path is a ring whose last hop links back to the first. The head is counted before the
  // comparison, so a single hop that is its own successor gives 1. The path must not be null.
  static int n_hops(const origin_circuit_t *c)
  {
    int n = 0;
    const crypt_path_t *h = c->cpath;
    do {
      ++n;
      h = h->next;
    } while (h != c->cpath);
    return n;
  }

  // A client's INTRODUCE2 body for the point, naming a rendezvous point
  // at 127.0.0.2 with a cookie of `cookie_byte`.
  std::vector<uint8_t> introduce2(uint8_t cookie_byte)
  {
    // Calls with the same byte give the same cookie but not the same cell, since each call builds
    // a new encrypted section. The replay test needs that difference.
    uint8_t cookie[HS_REND_COOKIE_LEN];
    memset(cookie, cookie_byte, sizeof(cookie));
    std::vector<uint8_t> body = hsintro::client_introduce1(service_, ip_, cookie);
    EXPECT_FALSE(body.empty());
    return body;
  }

  // Reachable from the service map after registration; teardown releases it through
  // hs_service_free_all, not through this pointer.
  hs_service_t *service_ = nullptr;
  // Held by the current descriptor's map, so it is valid only as long as service_ is.
  hs_service_intro_point_t *ip_ = nullptr;
};

TEST_F(HsCircuit, BothSidesAddOneHopAndItsKeysMeet)
{
  origin_circuit_t *svc = circuit(CIRCUIT_PURPOSE_S_CONNECT_REND, false);
  origin_circuit_t *cli = circuit(CIRCUIT_PURPOSE_C_REND_READY, false);
  uint8_t seed[32];
  crypto_rand(reinterpret_cast<char *>(seed), sizeof(seed));
  // Both sides get the same seed, and only the last argument differs: 1 for the service, 0 for the
  // client. It decides which derived keys serve as forward and which as backward.
  ASSERT_EQ(0, hs_circuit_setup_e2e_rend_circ(svc, seed, sizeof(seed), 1));
  ASSERT_EQ(0, hs_circuit_setup_e2e_rend_circ(cli, seed, sizeof(seed), 0));
  EXPECT_EQ(CIRCUIT_PURPOSE_S_REND_JOINED, svc->base_.purpose);
  EXPECT_EQ(CIRCUIT_PURPOSE_C_REND_JOINED, cli->base_.purpose);
  EXPECT_EQ(2, n_hops(svc));
  EXPECT_EQ(2, n_hops(cli));
  // In the ring, the head's prev is the last hop, which is where the new end-to-end hop was
  // appended.
  crypt_path_t *svc_hop = svc->cpath->prev, *cli_hop = cli->cpath->prev;
  EXPECT_EQ(CPATH_STATE_OPEN, svc_hop->state);
  EXPECT_EQ(1000, cli_hop->deliver_window);
  // What one side sends forward, the other reads backward.
  const std::string text = "across the rendezvous point";
  // The two directions use separate cipher pairs, so the first round does not move the key stream
  // that the second one reads.
  for (auto [from, to] : {std::pair{svc_hop, cli_hop}, std::pair{cli_hop, svc_hop}}) {
    std::string buf = text;
    crypto_cipher_crypt_inplace(from->crypto.f_crypto, buf.data(), buf.size());
    EXPECT_NE(text, buf);
    crypto_cipher_crypt_inplace(to->crypto.b_crypto, buf.data(), buf.size());
    EXPECT_EQ(text, buf);
  }
}

TEST_F(HsCircuit, EndToEndSetUpRefusalsAddNoHop)
{
  uint8_t seed[32] = {1};
  // Laid out as a 128-byte public value followed by a 20-byte digest, 148 in all. It stays zero
  // for the table cases and is filled in for the digest case.
  uint8_t body[148] = {0};
  struct {
    uint8_t purpose;
    int kind;  // 1 service, 0 client, 2 older client
    const char *warning;
  } cases[] = {
      {CIRCUIT_PURPOSE_C_ESTABLISH_REND, 0, "Client e2e circuit setup with wrong purpose (9)"},
      {CIRCUIT_PURPOSE_S_INTRO, 1, "HS e2e circuit setup with wrong purpose (16)"},
      {CIRCUIT_PURPOSE_C_ESTABLISH_REND, 2, "Client e2e circuit setup with wrong purpose (9)"},
      // RENDEZVOUS2 before any INTRODUCE1 made the hop.
      {CIRCUIT_PURPOSE_C_REND_READY, 2, "Couldn't get v2 cpath."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.warning);
    origin_circuit_t *circ = circuit(c.purpose, false);
    LogCapture logs;
    // Kind 2 selects the older client's function; kinds 1 and 0 are passed on unchanged as the
    // service-side flag.
    const int r = c.kind == 2 ? hs_circuit_setup_e2e_rend_circ_legacy_client(circ, body)
                              : hs_circuit_setup_e2e_rend_circ(circ, seed, 32, c.kind);
    EXPECT_EQ(-1, r);
    EXPECT_TRUE(logs.contains(c.warning));
    // A refusal must leave the circuit as it was: still one hop, still the purpose it came with.
    EXPECT_EQ(1, n_hops(circ));
    EXPECT_EQ(c.purpose, circ->base_.purpose);
  }

  // An older client whose RENDEZVOUS2 carries a wrong key digest.
  origin_circuit_t *circ = circuit(CIRCUIT_PURPOSE_C_REND_READY_ACKED, false);
  circ->build_state = zub_new_zero<cpath_build_state_t>();
  // Stands for the hop an INTRODUCE1 would have left waiting: its half of the handshake is
  // generated, but it is not yet in the path, so n_hops does not count it.
  auto *pending = zub_new_zero<crypt_path_t>();
  pending->magic = CRYPT_PATH_MAGIC;
  pending->rend_dh_handshake_state = crypto_dh_new(DH_TYPE_REND);
  ASSERT_EQ(0, crypto_dh_generate_public(pending->rend_dh_handshake_state));
  circ->build_state->pending_final_cpath = pending;
  crypto_dh_t *service_dh = crypto_dh_new(DH_TYPE_REND);
  // A genuine public value lets the handshake run to the digest comparison. With zeros here the
  // call could fail earlier, for another reason.
  ASSERT_EQ(0, crypto_dh_get_public(service_dh, reinterpret_cast<char *>(body), 128));
  memset(body + 128, 0xab, 20);
  LogCapture logs;
  EXPECT_EQ(-1, hs_circuit_setup_e2e_rend_circ_legacy_client(circ, body));
  EXPECT_TRUE(logs.contains("Incorrect digest of key material."));
  EXPECT_EQ(1, n_hops(circ));
  crypto_dh_free(service_dh);
}

TEST_F(HsCircuit, IntroEstablishedMakesThePointUsableAndClosingUndoesIt)
{
  origin_circuit_t *c = circuit(CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, true);
  uint8_t body[RELAY_PAYLOAD_SIZE];
  const ssize_t len = hs_cell_build_intro_established(body);
  // Checked before the cast below, where a negative length would turn into a huge size_t.
  ASSERT_GT(len, 0);
  ASSERT_EQ(0, hs_service_receive_intro_established(c, body, size_t(len)));
  EXPECT_EQ(CIRCUIT_PURPOSE_S_INTRO, c->base_.purpose);
  EXPECT_TRUE(ip_->circuit_established);
  // Called directly, without closing the circuit, to show that the clean-up itself takes back the
  // established flag.
  hs_circ_cleanup(&c->base_);
  EXPECT_FALSE(ip_->circuit_established);

  // On a circuit of another purpose it closes that circuit.
  origin_circuit_t *other = circuit(CIRCUIT_PURPOSE_S_INTRO, true);
  LogCapture logs;
  EXPECT_EQ(-1, hs_service_receive_intro_established(other, body, size_t(len)));
  EXPECT_TRUE(logs.contains("Received an INTRO_ESTABLISHED cell on a non introduction circuit of "
                            "purpose 16"));
  EXPECT_TRUE(other->base_.marked_for_close);
}

TEST_F(HsCircuit, Introduce2CountsRecordedSectionsAndDropsReplays)
{
  origin_circuit_t *c = circuit(CIRCUIT_PURPOSE_S_INTRO, true);
  // The counter belongs to the process and other tests may have raised it, so only the difference
  // is compared.
  const unsigned long before = hs_stats_get_n_introduce2_v3_cells();
  const std::vector<uint8_t> first = introduce2(1);
  // The rendezvous point is on loopback, as on a test network.
  or_options_t *o = get_options_mutable();
  // Options are global too; the old value goes back in the last line so that later tests do not
  // inherit the permission.
  const int saved_private = o->ExtendAllowPrivateAddresses;
  o->ExtendAllowPrivateAddresses = 1;
  LogCapture logs;
  // No circuit can be built here: the launch fails, the cell is taken.
  EXPECT_EQ(0, hs_service_receive_introduce2(c, first.data(), first.size()));
  EXPECT_EQ(1u, ip_->introduce2_count);
  EXPECT_TRUE(logs.contains("Giving up on launching a rendezvous circuit to"));
  // The identical bytes again: the encrypted section is already in the point's replay record, so
  // the cell is dropped before it is counted.
  EXPECT_EQ(-1, hs_service_receive_introduce2(c, first.data(), first.size()));
  EXPECT_EQ(1u, ip_->introduce2_count) << "a replayed section is not counted again";
  // Another section with the same cookie is remembered, so it counts.
  const std::vector<uint8_t> same_cookie = introduce2(1);
  EXPECT_EQ(-1, hs_service_receive_introduce2(c, same_cookie.data(), same_cookie.size()));
  EXPECT_EQ(2u, ip_->introduce2_count);
  EXPECT_TRUE(logs.contains("with same REND_COOKIE field 0 seconds ago. Dropping cell."));
  // Three cells arrived: the first, its replay and the one with the reused cookie. This counter
  // takes them all, while introduce2_count stands at 2 because it leaves out the replay.
  EXPECT_EQ(before + 3, hs_stats_get_n_introduce2_v3_cells());
  EXPECT_FALSE(c->base_.marked_for_close) << "one bad client does not take the circuit down";

  origin_circuit_t *wrong = circuit(CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, true);
  EXPECT_EQ(-1, hs_service_receive_introduce2(wrong, first.data(), first.size()));
  EXPECT_TRUE(logs.contains("Received an INTRODUCE2 cell on a non introduction circuit of "
                            "purpose 15"));
  o->ExtendAllowPrivateAddresses = saved_private;
}

TEST_F(HsCircuit, RendezvousStreamsGetTheirPortOrAreRefused)
{
  origin_circuit_t *c = circuit(CIRCUIT_PURPOSE_S_REND_JOINED, false);
  c->hs_ident = hs_ident_circuit_new(&service_->keys.identity_pk, HS_IDENT_CIRCUIT_RENDEZVOUS);
  // A port without a rule gives -2, or -1 when unknown ports are allowed. With a limit of 2, one
  // open stream passes and two are refused with -1, or -2 when the circuit is to be closed. A
  // limit of 0 means no limit, as the first row shows.
  struct {
    uint16_t port;
    unsigned allow_unknown;
    uint64_t max_streams, open_streams;
    unsigned close_circuit;
    int result;
  } cases[] = {
      {80, 0, 0, 0, 0, 0},   {81, 0, 0, 0, 0, -2},  {81, 1, 0, 0, 0, -1},
      {80, 0, 2, 1, 0, 0},   {80, 0, 2, 2, 0, -1},  {80, 0, 2, 2, 1, -2},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(testing::Message() << k.port << " " << k.allow_unknown << " " << k.max_streams
                                    << " " << k.open_streams << " " << k.close_circuit);
    service_->config.allow_unknown_ports = k.allow_unknown;
    service_->config.max_streams_per_rdv_circuit = k.max_streams;
    service_->config.max_streams_close_circuit = k.close_circuit;
    c->hs_ident->num_rdv_streams = k.open_streams;
    auto *conn = zub_new_zero<edge_connection_t>();
    // The field holds the virtual port going in and the local target port coming out, so 80
    // becomes 8080.
    conn->base_.port = k.port;
    EXPECT_EQ(k.result, hs_service_set_conn_addr_port(c, conn));
    if (k.result == 0) {
      EXPECT_EQ(8080, conn->base_.port);
    }
    // The stream was allocated by hand and belongs to no list, so the address the call may have
    // set is released here, before the struct.
    zub_free(conn->base_.address);
    zub_free(conn);
  }
}

}  // namespace
