// The previous generation's introduction and rendezvous on recording
// circuits: INTRODUCE1 bodies opened with the crypto library and read
// field by field, ACK and NACK, RENDEZVOUS2 from the test's own DH.
#include "feature/rend/rendclient.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/reasons.h"
#include "core/or/relay.h"
#include "feature/rend/rendcache.h"
#include "lib/crypt_ops/crypto_dh.h"
#include "lib/encoding/binascii.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "rend_test_util.h"

namespace {

using rendtest::bytes;
using rendtest::record;
using rendtest::Sent;
using rendtest::sent;

// Drives the client side of introduction and rendezvous without a network. The fixture stores a
// generated descriptor, builds circuits by hand and swaps in hooks that fix the clock, record
// relay cells and count re-extensions. The tests then send an INTRODUCE1 and decrypt its body,
// deliver ACK and NACK replies, or answer with a RENDEZVOUS2 computed from their own
// Diffie-Hellman half. An introduction needs a stored descriptor, and a rendezvous needs the
// handshake state that sending the introduction leaves on the rendezvous circuit.
constexpr time_t kNow = 1767225600 + 5000;


// Takes ownership of the extend info. The path is a circular list, so a lone hop must point to
// itself in both directions; null links would break code that walks the path.
crypt_path_t *hop_to(extend_info_t *ei)
{
  auto *hop = zub_new_zero<crypt_path_t>();
  hop->magic = CRYPT_PATH_MAGIC;
  hop->extend_info = ei;
  hop->next = hop->prev = hop;
  return hop;
}

// What OAEP and the old hybrid layout carry, opened with the library.
std::string hybrid_open(EVP_PKEY *key, const std::string &in)
{
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  EXPECT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
  std::string first(128, '\0');
  // Goes in as the room in the buffer and comes back as the length of the plaintext, to which the
  // string is then cut.
  size_t len = first.size();
  EXPECT_EQ(EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char *>(first.data()), &len,
                             reinterpret_cast<const unsigned char *>(in.data()), 128),
            1);
  EVP_PKEY_CTX_free(ctx);
  first.resize(len);
  if (in.size() == 128)
    return first;
  // The RSA part carries a 16-byte AES key followed by the start of the message, and the bytes
  // after the first 128 are the rest under AES in counter mode. OAEP with SHA-1 takes 42 of the
  // 128 bytes, leaving 86: the key and 70 bytes of message. An input of 300 bytes thus opens to 70
  // + 172 = 242.
  return first.substr(16) + dirgen::aes128_ctr(first.substr(0, 16), std::string(16, '\0'),
                                               in.substr(128));
}

class RendIntro : public testing::Test {
 protected:
  void SetUp() override
  {
    rend_hooks()->wallclock_now = [] { return kNow; };
    relay_hooks()->send_recorder = record;
    // Stands in for extending the circuit to another introduction point: it counts the call and
    // reports success.
    rend_client_intro_hooks()->reextend_intro_circuit = [](origin_circuit_t *) {
      ++reextends;
      return 0;
    };
    sent.clear();
    reextends = 0;
    rend_cache_init();
  }
  void TearDown() override
  {
    // Circuits marked for close are still allocated, as marking just sets a flag, so the whole
    // list is freed here.
    for (origin_circuit_t *c : circs_)
      circuit_free_(&c->base_);
    rend_data_free(query_);
    rend_cache_free_all();
  }

  // The service's descriptor of three points, offering `protocols`.
  void store(const std::string &protocols)
  {
    // A test may store more than once, so the previous query is released first; on the first call
    // it is null.
    rend_data_free(query_);
    query_ = rend_data_client_create(sid_.c_str(), nullptr, nullptr, REND_NO_AUTH);
    dirgen::RendDescLayout l;
    l.key = rendtest::key("service-0");
    l.now = kNow;
    l.published = kNow - 100;
    l.protocols = protocols;
    l.section = dirgen::rend_intro_section(rendtest::intros_gen(3));
    char id[20], id_b32[33];
    // The ID comes from the daemon's own computation while the descriptor comes from the
    // generator, so the store succeeds only if the two agree on it. Twenty bytes become 32 base32
    // characters plus the terminator.
    ASSERT_EQ(rend_compute_v2_desc_id(id, sid_.c_str(), nullptr, kNow, 0), 0);
    base32_encode(id_b32, sizeof(id_b32), id, 20);
    ASSERT_EQ(rend_cache_store_v2_desc_as_client(dirgen::rend_descriptor(l).c_str(), id_b32,
                                                 query_, nullptr),
              0);
  }
  // Copies what it is given: one copy of the extend info for the chosen exit, one for the hop, and
  // one of the rendezvous data. The caller still owns and frees its arguments, while the circuit
  // is freed in TearDown.
  origin_circuit_t *circuit(uint8_t purpose, extend_info_t *last, const rend_data_t *rd)
  {
    origin_circuit_t *c = origin_circuit_new();
    c->base_.purpose = purpose;
    c->build_state = zub_new_zero<cpath_build_state_t>();
    c->build_state->chosen_exit = extend_info_dup(last);
    c->cpath = hop_to(extend_info_dup(last));
    c->rend_data = rend_data_dup(rd);
    circs_.push_back(c);
    return c;
  }
  extend_info_t *point(int i)
  {
    rend_intro_point_t *ip = rendtest::intro_point(i);
    // Freeing the introduction point also frees its extend info, so the caller gets a copy of its
    // own.
    extend_info_t *ei = extend_info_dup(ip->extend_info);
    rend_intro_point_free(ip);
    return ei;
  }
  // The fixed nickname, address, port and keys are the values the INTRODUCE1 test looks for in the
  // decrypted body.
  extend_info_t *rendezvous_point()
  {
    zub_addr_t addr;
    zub_addr_parse(&addr, "127.0.0.5");
    crypto_pk_t *onion = rendtest::pk("rp-onion");
    extend_info_t *ei = extend_info_new("rpnick", dirgen::key_digest(rendtest::key("rp-id")).data(),
                                        nullptr, onion, nullptr, &addr, 9055);
    crypto_pk_free(onion);
    return ei;
  }

  static int reextends;
  const std::string sid_ = dirgen::rend_service_id(rendtest::key("service-0"));
  rend_data_t *query_ = nullptr;
  std::vector<origin_circuit_t *> circs_;
  HookRestore<rend_hooks_t> r1_{rend_hooks()};
  HookRestore<relay_hooks_t> r2_{relay_hooks()};
  HookRestore<rend_client_intro_hooks_t> r3_{rend_client_intro_hooks()};
};
int RendIntro::reextends = 0;

TEST_F(RendIntro, Introduce1BodiesByVersion)
{
  const std::string cookie(20, 'c');
  const std::string desc_cookie = "0123456789abcdef";
  // The client picks the highest version it can use from the offered protocols: "2,3" gives 3, and
  // "0,1" falls back to 0.
  const struct {
    const char *name;
    const char *protocols;
    rend_auth_type_t auth;
    int version;
  } cases[] = {
      {"version 3, no cookie", "2,3", REND_NO_AUTH, 3},
      {"version 3, basic", "3", REND_BASIC_AUTH, 3},
      {"version 2 with a cookie", "2", REND_BASIC_AUTH, 2},
      {"version 0", "0,1", REND_STEALTH_AUTH, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the client cache, so that the protocols seen by the client are those stored for this
    // case.
    rend_cache_purge();
    store(c.protocols);
    // The cookie is supplied in each case, but it appears in the body only for version 3 with an
    // authorization type other than none.
    rend_data_t *q = rend_data_client_create(sid_.c_str(), nullptr, desc_cookie.data(), c.auth);
    extend_info_t *ip = point(1), *rp = rendezvous_point();
    origin_circuit_t *intro = circuit(CIRCUIT_PURPOSE_C_INTRODUCING, ip, q);
    origin_circuit_t *rend = circuit(CIRCUIT_PURPOSE_C_REND_READY, rp, q);
    // Set on the rendezvous circuit alone; sending the introduction has to copy it to the
    // introduction circuit, which is checked below.
    memcpy(rend->rend_data->rend_cookie, cookie.data(), 20);
    sent.clear();
    ASSERT_EQ(rend_client_send_introduction(intro, rend), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].circ, &intro->base_);
    EXPECT_EQ(sent[0].command, RELAY_COMMAND_INTRODUCE1);
    EXPECT_EQ(intro->base_.purpose, CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT);
    EXPECT_EQ(bytes(intro->rend_data->rend_cookie, 20), cookie);
    const std::string &body = sent[0].body;
    ASSERT_LE(body.size(), size_t(RELAY_PAYLOAD_SIZE));
    // The body opens with the unencrypted digest of the service's key for this introduction point;
    // what follows is encrypted to that key.
    EXPECT_EQ(body.substr(0, 20), dirgen::key_digest(rendtest::key("intro-1")));
    const std::string plain = hybrid_open(rendtest::key("intro-1"), body.substr(20));
    char gx[128];
    // Sending created the handshake state on the rendezvous circuit, so the public value can only
    // be read now, for comparison with the end of the body.
    ASSERT_EQ(crypto_dh_get_public(rend->build_state->pending_final_cpath->rend_dh_handshake_state,
                                   gx, sizeof(gx)),
              0);
    size_t at = 0;
    if (c.version == 0) {
      // Version 0 has no version byte: it names the rendezvous point by nickname, padded with
      // zeros to 20 bytes.
      EXPECT_EQ(plain.substr(0, 20), std::string("rpnick") + std::string(14, '\0'));
      at = 20;
    } else {
      EXPECT_EQ(uint8_t(plain[at++]), c.version);
      if (c.version == 3) {
        EXPECT_EQ(uint8_t(plain[at++]), c.auth);
        if (c.auth != REND_NO_AUTH) {
          // A two-byte big-endian length, 0x0010 = 16, precedes the cookie, so the field takes 18
          // bytes.
          EXPECT_EQ(plain.substr(at, 2), std::string("\x00\x10", 2));
          EXPECT_EQ(plain.substr(at + 2, 16), desc_cookie);
          at += 18;
        }
        EXPECT_EQ(plain.substr(at, 4), std::string(4, '\0'));
        at += 4;
      }
      EXPECT_EQ(plain.substr(at, 4), std::string("\x7f\x00\x00\x05", 4));
      EXPECT_EQ(plain.substr(at + 4, 2), std::string("\x23\x5f", 2));  // 9055
      EXPECT_EQ(plain.substr(at + 6, 20), dirgen::key_digest(rendtest::key("rp-id")));
      at += 26;
      // The key length is big-endian as well: bytes 0x00 0x8c would give 140.
      const size_t klen = size_t(uint8_t(plain[at])) << 8 | uint8_t(plain[at + 1]);
      std::string der(512, '\0');
      unsigned char *p = reinterpret_cast<unsigned char *>(der.data());
      // i2d_PublicKey moves the pointer it is given past what it wrote, so it gets a separate one
      // and the result is read from the start of der.
      const int n = i2d_PublicKey(rendtest::key("rp-onion"), &p);
      ASSERT_GT(n, 0);
      EXPECT_EQ(plain.substr(at + 2, klen), der.substr(0, size_t(n)));
      at += 2 + klen;
    }
    EXPECT_EQ(plain.substr(at, 20), cookie);
    // No length is given, so a single byte after the public value would make the comparison fail.
    EXPECT_EQ(plain.substr(at + 20), bytes(gx, 128));
    extend_info_free(ip);
    extend_info_free(rp);
    rend_data_free(q);
  }
}

TEST_F(RendIntro, AckClosesParallelCircuitsAndNackReextends)
{
  store("2,3");
  extend_info_t *ip0 = point(0), *ip1 = point(1), *rp = rendezvous_point();
  origin_circuit_t *acked = circuit(CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, ip0, query_);
  origin_circuit_t *parallel = circuit(CIRCUIT_PURPOSE_C_INTRODUCING, ip1, query_);
  origin_circuit_t *rend = circuit(CIRCUIT_PURPOSE_C_REND_READY, rp, query_);
  // The acknowledged circuit and its rendezvous circuit are matched by the cookie, so both get the
  // same one. The equal key digests below tie the parallel introduction to the same service.
  memset(rend->rend_data->rend_cookie, 'r', 20);
  memset(acked->rend_data->rend_cookie, 'r', 20);
  const uint8_t pk[20] = {1};
  memcpy(TO_REND_DATA_V2(acked->rend_data)->rend_pk_digest, pk, 20);
  memcpy(TO_REND_DATA_V2(parallel->rend_data)->rend_pk_digest, pk, 20);
  // An empty body is an ACK. It finishes this introduction, moves the rendezvous circuit on and
  // makes the other attempt redundant.
  ASSERT_EQ(rend_client_introduction_acked(acked, nullptr, 0), 0);
  EXPECT_EQ(acked->base_.purpose, CIRCUIT_PURPOSE_C_INTRODUCE_ACKED);
  EXPECT_TRUE(acked->base_.marked_for_close);
  EXPECT_EQ(rend->base_.purpose, CIRCUIT_PURPOSE_C_REND_READY_ACKED);
  EXPECT_TRUE(parallel->base_.marked_for_close);
  EXPECT_EQ(parallel->base_.marked_for_close_orig_reason, END_CIRC_REASON_IP_NOW_REDUNDANT);

  // A one-byte body is a NACK: the point is dropped and the circuit goes
  // on to another; at the last point it closes.
  origin_circuit_t *nacked = circuit(CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, ip0, query_);
  const uint8_t one = 1;
  EXPECT_EQ(rend_client_introduction_acked(nacked, &one, 1), 0);
  EXPECT_EQ(reextends, 1);
  EXPECT_EQ(nacked->base_.purpose, CIRCUIT_PURPOSE_C_INTRODUCING);
  EXPECT_FALSE(nacked->base_.marked_for_close);
  rend_cache_entry_t *e = nullptr;
  ASSERT_EQ(rend_cache_lookup_entry(sid_.c_str(), -1, &e), 0);
  EXPECT_EQ(smartlist_len(e->parsed->intro_nodes), 2);
  for (int i = 1; i < 3; ++i) {
    extend_info_t *ip = point(i);
    origin_circuit_t *last = circuit(CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, ip, query_);
    EXPECT_EQ(rend_client_introduction_acked(last, &one, 1), 0);
    // Two points are left before the loop. The NACK for point 1 leaves point 2 to try, so that
    // circuit stays open; the NACK for point 2 leaves none, so that circuit is closed.
    EXPECT_EQ(last->base_.marked_for_close != 0, i == 2);
    extend_info_free(ip);
  }
  extend_info_free(ip0);
  extend_info_free(ip1);
  extend_info_free(rp);
}

TEST_F(RendIntro, Rendezvous2JoinsWithTheTestsOwnDhAndWrongLengthsClose)
{
  store("2,3");
  extend_info_t *ip = point(2), *rp = rendezvous_point();
  origin_circuit_t *intro = circuit(CIRCUIT_PURPOSE_C_INTRODUCING, ip, query_);
  origin_circuit_t *rend = circuit(CIRCUIT_PURPOSE_C_REND_READY, rp, query_);
  // Sending creates the client's half of the handshake on the rendezvous circuit; without it there
  // would be no g^x to answer.
  ASSERT_EQ(rend_client_send_introduction(intro, rend), 0);
  char gx_bytes[128];
  ASSERT_EQ(crypto_dh_get_public(rend->build_state->pending_final_cpath->rend_dh_handshake_state,
                                 gx_bytes, sizeof(gx_bytes)),
            0);
  // The service's half, computed here: g^y and the key hash of KDF(g^xy).
  BIGNUM *p = BN_get_rfc2409_prime_1024(nullptr), *y = BN_new(), *g = BN_new(),
         *gy = BN_new(), *gx = BN_bin2bn(reinterpret_cast<unsigned char *>(gx_bytes), 128, nullptr),
         *s = BN_new();
  BN_CTX *ctx = BN_CTX_new();
  BN_set_word(g, 2);
  BN_rand(y, 320, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_mod_exp(gy, g, y, p, ctx);
  BN_mod_exp(s, gx, y, p, ctx);
  // g^y goes on the wire in 128 bytes; the keys come from g^xy's minimal
  // encoding, as the handshake gives it (one time in 256 it is shorter).
  std::string gy_bin(128, '\0'), s_bin(size_t(BN_num_bytes(s)), '\0');
  BN_bn2binpad(gy, reinterpret_cast<unsigned char *>(gy_bin.data()), 128);
  BN_bn2bin(s, reinterpret_cast<unsigned char *>(s_bin.data()));
  for (BIGNUM *b : {p, y, g, gy, gx, s})
    BN_free(b);
  BN_CTX_free(ctx);
  // The key derivation hashes the shared secret followed by a counter byte; its first 20-byte
  // block, for counter 0, is the key hash that proves the service knows the secret.
  const std::string key_hash = dirgen::sha1(s_bin + std::string(1, '\0'));
  std::string body = gy_bin + key_hash;
  // A correct body is 128 + 20 = 148 bytes, so these are one too short and one too long. The
  // circuits used have no handshake state, which shows that the length is checked before it is
  // needed.
  for (size_t len : {size_t(147), size_t(149)}) {
    SCOPED_TRACE(len);
    origin_circuit_t *other = circuit(CIRCUIT_PURPOSE_C_REND_READY_ACKED, rp, query_);
    LogCapture logs;
    const std::string b = (body + "x").substr(0, len);
    EXPECT_EQ(rend_client_receive_rendezvous(other, reinterpret_cast<const uint8_t *>(b.data()),
                                             b.size()),
              -1);
    EXPECT_TRUE(logs.contains("Incorrect length (" + std::to_string(len) + ") on RENDEZVOUS2 cell."));
    EXPECT_TRUE(other->base_.marked_for_close);
  }
  // Set by hand because no ACK is delivered in this test; the rendezvous reply is expected in this
  // state.
  rend->base_.purpose = CIRCUIT_PURPOSE_C_REND_READY_ACKED;
  std::string wrong = body;
  wrong[140] ^= 1;
  {
    origin_circuit_t *copy = circuit(CIRCUIT_PURPOSE_C_REND_READY_ACKED, rp, query_);
    (void)copy;
  }
  ASSERT_EQ(rend_client_receive_rendezvous(rend, reinterpret_cast<const uint8_t *>(body.data()),
                                           body.size()),
            0);
  EXPECT_EQ(rend->base_.purpose, CIRCUIT_PURPOSE_C_REND_JOINED);
  extend_info_free(ip);
  extend_info_free(rp);
}

}  // namespace
