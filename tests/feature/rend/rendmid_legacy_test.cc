// A relay as introduction point for RSA-keyed services, reached through the
// relay's own cell handlers: ESTABLISH_INTRO bodies built with OpenSSL and
// spoiled one field at a time, the service's own body checked with OpenSSL,
// replacement of a registered circuit, and INTRODUCE1 passed on or NACKed.
#include "feature/rend/rendmid_legacy.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"
#include "core/or/reasons.h"
#include "core/or/relay.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_intropoint.h"
#include "feature/rend/rendservice_intro.h"
#include "lib/encoding/binascii.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "rend_test_util.h"

namespace {

using rendtest::key;
using rendtest::record;
using rendtest::Sent;
using rendtest::sent;


std::string be16(size_t v)
{
  return std::string{char(v >> 8), char(v & 0xff)};
}

// The body as a service writes it, built here from the key alone.
std::string establish_intro(EVP_PKEY *k, const std::string &nonce, EVP_PKEY *signer = nullptr)
{
  const std::string der = dirgen::public_der(k);
  std::string body = be16(der.size()) + der + dirgen::sha1(nonce + "INTRODUCE");
  return body + dirgen::rsa_sign_raw(signer ? signer : k, dirgen::sha1(body));
}

std::string service_name(const std::string &digest)
{
  char b32[17];
  base32_encode(b32, sizeof(b32), digest.data(), 10);
  return b32;
}

class LegacyIntroPoint : public testing::Test {
 protected:
  void SetUp() override
  {
    relay_hooks()->send_recorder = record;
    sent.clear();
    hs_circuitmap_init();
  }
  void TearDown() override
  {
    for (or_circuit_t *c : circs_)
      circuit_free_(&c->base_);
    smartlist_clear(circuit_get_pending_close_list());
    hs_circuitmap_free_all();
  }
  or_circuit_t *circuit(const std::string &nonce)
  {
    or_circuit_t *c = or_circuit_new(circid_t(100 + circs_.size()), nullptr);
    c->base_.purpose = CIRCUIT_PURPOSE_OR;
    memcpy(c->rend_circ_nonce, nonce.data(), DIGEST_LEN);
    circs_.push_back(c);
    return c;
  }
  static int establish(or_circuit_t *c, const std::string &body)
  {
    return hs_intro_received_establish_intro(c, reinterpret_cast<const uint8_t *>(body.data()),
                                             body.size());
  }
  static int introduce(or_circuit_t *c, const std::string &body)
  {
    return hs_intro_received_introduce1(c, reinterpret_cast<const uint8_t *>(body.data()),
                                        body.size());
  }
  static or_circuit_t *registered(const std::string &digest)
  {
    return hs_circuitmap_get_intro_circ_v2_relay_side(
        reinterpret_cast<const uint8_t *>(digest.data()));
  }

  const std::string nonce_ = std::string(20, 'n');
  std::vector<or_circuit_t *> circs_;
  HookRestore<relay_hooks_t> r_{relay_hooks()};
};

TEST_F(LegacyIntroPoint, ServiceBodyVerifiesWithOpenSSL)
{
  crypto_pk_t *pk = rendtest::pk("intro-0");
  char body[RELAY_PAYLOAD_SIZE];
  const ssize_t len =
      rend_service_encode_establish_intro_cell(body, sizeof(body), pk, nonce_.data());
  ASSERT_GT(len, 0);
  const std::string b(body, size_t(len));
  const std::string der = dirgen::public_der(key("intro-0"));
  ASSERT_EQ(b.substr(0, 2), be16(der.size()));
  EXPECT_EQ(b.substr(2, der.size()), der);
  const size_t signed_len = 2 + der.size() + 20;
  EXPECT_EQ(b.substr(2 + der.size(), 20), dirgen::sha1(nonce_ + "INTRODUCE"));
  const std::string sig = b.substr(signed_len);
  ASSERT_EQ(sig.size(), 128u);

  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key("intro-0"), nullptr);
  ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  unsigned char recovered[128];
  size_t recovered_len = sizeof(recovered);
  ASSERT_EQ(EVP_PKEY_verify_recover(ctx, recovered, &recovered_len,
                                    reinterpret_cast<const unsigned char *>(sig.data()),
                                    sig.size()),
            1);
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(recovered), recovered_len),
            dirgen::sha1(b.substr(0, signed_len)));

  // What the relay accepts is exactly this body; a buffer one byte short
  // of it gets nothing.
  EXPECT_EQ(b, establish_intro(key("intro-0"), nonce_));
  {
    LogCapture logs;
    EXPECT_EQ(rend_service_encode_establish_intro_cell(body, size_t(len) - 1, pk, nonce_.data()),
              -1);
    EXPECT_TRUE(logs.contains("Internal error; failed to establish intro point."));
  }
  or_circuit_t *c = circuit(nonce_);
  EXPECT_EQ(establish(c, b), 0);
  crypto_pk_free(pk);
}

TEST_F(LegacyIntroPoint, EstablishIntroAcceptedOrRefused)
{
  const std::string good = establish_intro(key("intro-0"), nonce_);
  const size_t der_len = dirgen::public_der(key("intro-0")).size();
  std::string long_kl = good;
  long_kl.replace(0, 2, be16(good.size() - 21));
  std::string bad_key = good;
  bad_key.replace(2, der_len, std::string(der_len, '\x30'));
  std::string flipped_sig = good;
  flipped_sig.back() ^= 1;
  const struct {
    const char *name;
    std::string body;
    uint8_t purpose;
    const char *log;
  } cases[] = {
      {"accepted", good, CIRCUIT_PURPOSE_OR, "Established introduction point on circuit"},
      {"21 bytes", good.substr(0, 21), CIRCUIT_PURPOSE_OR,
       "Rejecting truncated ESTABLISH_INTRO cell."},
      {"key length past the end", long_kl, CIRCUIT_PURPOSE_OR,
       "Rejecting truncated ESTABLISH_INTRO cell."},
      {"key not DER", bad_key, CIRCUIT_PURPOSE_OR, "Couldn't decode public key."},
      {"other circuit's nonce", establish_intro(key("intro-0"), std::string(20, 'm')),
       CIRCUIT_PURPOSE_OR, "Hash of session info was not as expected."},
      {"signed by another key", establish_intro(key("intro-0"), nonce_, key("intro-1")),
       CIRCUIT_PURPOSE_OR, "Incorrect signature on ESTABLISH_INTRO cell; rejecting."},
      {"signature altered", flipped_sig, CIRCUIT_PURPOSE_OR,
       "Incorrect signature on ESTABLISH_INTRO cell; rejecting."},
      {"circuit already a point", good, CIRCUIT_PURPOSE_INTRO_POINT,
       "Rejecting ESTABLISH_INTRO on non-OR circuit."},
  };
  const std::string digest = dirgen::key_digest(key("intro-0"));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    or_circuit_t *circ = circuit(nonce_);
    circ->base_.purpose = c.purpose;
    sent.clear();
    LogCapture logs;
    const bool accept = std::string(c.name) == "accepted";
    EXPECT_EQ(establish(circ, c.body), accept ? 0 : -1);
    EXPECT_TRUE(logs.contains(c.log));
    if (accept) {
      EXPECT_EQ(circ->base_.purpose, CIRCUIT_PURPOSE_INTRO_POINT);
      EXPECT_EQ(registered(digest), circ);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].circ, &circ->base_);
      EXPECT_EQ(sent[0].command, RELAY_COMMAND_INTRO_ESTABLISHED);
      EXPECT_FALSE(circ->base_.marked_for_close);
      EXPECT_TRUE(logs.contains(service_name(digest)));
      circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(registered(digest), nullptr);
      ASSERT_TRUE(circ->base_.marked_for_close);
      EXPECT_EQ(circ->base_.marked_for_close_orig_reason, END_CIRC_REASON_ZUBPROTOCOL);
    }
  }
}

TEST_F(LegacyIntroPoint, SecondCircuitForAKeyReplacesTheFirst)
{
  const std::string digest = dirgen::key_digest(key("intro-0"));
  or_circuit_t *first = circuit(nonce_);
  const std::string other_nonce(20, 'o');
  or_circuit_t *second = circuit(other_nonce);
  ASSERT_EQ(establish(first, establish_intro(key("intro-0"), nonce_)), 0);
  LogCapture logs;
  ASSERT_EQ(establish(second, establish_intro(key("intro-0"), other_nonce)), 0);
  EXPECT_TRUE(logs.contains("Replacing old circuit for service " + service_name(digest)));
  ASSERT_TRUE(first->base_.marked_for_close);
  EXPECT_EQ(first->base_.marked_for_close_orig_reason, END_CIRC_REASON_FINISHED);
  EXPECT_FALSE(second->base_.marked_for_close);
  EXPECT_EQ(registered(digest), second);
}

TEST_F(LegacyIntroPoint, Introduce1PassedOnOrNacked)
{
  const std::string digest = dirgen::key_digest(key("intro-0"));
  or_circuit_t *service = circuit(nonce_);
  ASSERT_EQ(establish(service, establish_intro(key("intro-0"), nonce_)), 0);
  const std::string rest(226, 'x');
  const struct {
    const char *name;
    std::string body;
    bool forwarded;
    const char *log;
  } cases[] = {
      {"245 bytes", digest + rest.substr(1), false, "Impossibly short INTRODUCE1 cell"},
      {"unknown key", dirgen::key_digest(key("intro-1")) + rest, false,
       "No intro circ found for INTRODUCE1 cell"},
      {"registered key", digest + rest, true, "Sending introduction request for service"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    or_circuit_t *client = circuit(nonce_);
    sent.clear();
    LogCapture logs;
    EXPECT_EQ(introduce(client, c.body), c.forwarded ? 0 : -1);
    EXPECT_TRUE(logs.contains(c.log));
    std::vector<Sent> expected;
    if (c.forwarded)
      expected = {{&service->base_, RELAY_COMMAND_INTRODUCE2, c.body},
                  {&client->base_, RELAY_COMMAND_INTRODUCE_ACK, ""}};
    else
      expected = {{&client->base_, RELAY_COMMAND_INTRODUCE_ACK, "\x01"}};
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].circ, expected[i].circ);
      EXPECT_EQ(sent[i].command, expected[i].command);
      EXPECT_EQ(sent[i].body, expected[i].body);
    }
    EXPECT_EQ(client->base_.purpose, CIRCUIT_PURPOSE_OR);
    EXPECT_FALSE(client->base_.marked_for_close);
    EXPECT_EQ(service->base_.purpose, CIRCUIT_PURPOSE_INTRO_POINT);
  }
}

}  // namespace
