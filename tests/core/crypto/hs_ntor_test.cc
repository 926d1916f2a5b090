#include "core/crypto/hs_ntor.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "support/log_capture.h"

namespace {

using bytes = std::vector<uint8_t>;

// The labels, written out again so that a slip in the module's copy shows.
const std::string protoid = "zub-hs-ntor-curve25519-sha3-256-1";
const std::string t_hsenc = protoid + ":hs_key_extract";
const std::string t_hsverify = protoid + ":hs_verify";
const std::string t_hsmac = protoid + ":hs_mac";
const std::string m_hsexpand = protoid + ":hs_key_expand";

bytes B(const uint8_t *p, size_t n) { return bytes(p, p + n); }
bytes B(const std::string &s) { return bytes(s.begin(), s.end()); }
bytes cat(std::initializer_list<bytes> parts)
{
  bytes out;
  for (const bytes &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reference computations through OpenSSL and libsodium, not our own layers.
bytes shake256(const bytes &in, size_t outlen)
{
  bytes out(outlen);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  EVP_MD_CTX_free(ctx);
  return out;
}
bytes sha3_mac(const bytes &key, const std::string &msg)
{
  bytes len(8);
  for (int i = 0; i < 8; ++i)
    len[7 - i] = uint8_t(uint64_t(key.size()) >> (8 * i));
  bytes in = cat({len, key, B(msg)});
  bytes out(32);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha3_256(), nullptr), 1);
  return out;
}
bytes x25519(const curve25519_secret_key_t &s, const curve25519_public_key_t &p)
{
  bytes out(32);
  EXPECT_EQ(crypto_scalarmult(out.data(), s.secret_key, p.public_key), 0);
  return out;
}

curve25519_keypair_t keypair_from(const char *hex_secret)
{
  curve25519_keypair_t kp;
  for (int i = 0; i < 32; ++i)
    sscanf(hex_secret + 2 * i, "%2hhx", &kp.seckey.secret_key[i]);
  EXPECT_EQ(curve25519_public_key_generate(&kp.pubkey, &kp.seckey), 0);
  return kp;
}

class HsNtor : public testing::Test {
 protected:
  static void SetUpTestSuite() { curve25519_init(); }
  void SetUp() override
  {
    for (int i = 0; i < 32; ++i) {
      auth_key.pubkey[i] = uint8_t(0xa0 + i);
      subcred[i] = uint8_t(0x30 ^ i);
    }
  }
  bytes pub(const curve25519_keypair_t &kp) const { return B(kp.pubkey.public_key, 32); }

  ed25519_public_key_t auth_key;
  uint8_t subcred[32];
  // The two private keys of RFC 7748 section 6.1, and a third.
  const curve25519_keypair_t intro =
      keypair_from("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const curve25519_keypair_t client =
      keypair_from("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const curve25519_keypair_t service =
      keypair_from("c8a9d5a91091ad851c668b0736c1c9a02936c0d3ad62670858088047ba057475");
};

TEST_F(HsNtor, IntroduceKeysAgreeAndFollowTheLabels)
{
  hs_ntor_intro_cell_keys_t c, s;
  ASSERT_EQ(hs_ntor_client_get_introduce1_keys(&auth_key, &intro.pubkey, &client, subcred, &c), 0);
  ASSERT_EQ(hs_ntor_service_get_introduce1_keys(&auth_key, &intro, &client.pubkey, subcred, &s), 0);
  EXPECT_EQ(memcmp(&c, &s, sizeof(c)), 0);

  // The shared value is the one RFC 7748 gives for these two keys.
  bytes exp = x25519(client.seckey, intro.pubkey);
  char hex[65];
  for (int i = 0; i < 32; ++i)
    snprintf(hex + 2 * i, 3, "%02x", exp[i]);
  EXPECT_STREQ(hex, "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  bytes input = cat({exp, B(auth_key.pubkey, 32), pub(client), pub(intro), B(protoid)});
  ASSERT_EQ(input.size(), 161u);
  bytes want = shake256(cat({input, B(t_hsenc), B(m_hsexpand), B(subcred, 32)}), 64);
  EXPECT_EQ(B(c.enc_key, 32), bytes(want.begin(), want.begin() + 32));
  EXPECT_EQ(B(c.mac_key, 32), bytes(want.begin() + 32, want.end()));

  uint8_t built[HS_NTOR_INTRO_SECRET_INPUT_LEN];
  get_intro_secret_hs_input(exp.data(), &auth_key, &client.pubkey, &intro.pubkey, built);
  EXPECT_EQ(B(built, sizeof(built)), input);

  // One byte of the subcredential changes both keys, on both sides alike.
  subcred[31] ^= 1;
  hs_ntor_intro_cell_keys_t c2, s2;
  ASSERT_EQ(hs_ntor_client_get_introduce1_keys(&auth_key, &intro.pubkey, &client, subcred, &c2), 0);
  ASSERT_EQ(hs_ntor_service_get_introduce1_keys(&auth_key, &intro, &client.pubkey, subcred, &s2), 0);
  EXPECT_EQ(memcmp(&c2, &s2, sizeof(c2)), 0);
  EXPECT_NE(memcmp(c.enc_key, c2.enc_key, 32), 0);
  EXPECT_NE(memcmp(c.mac_key, c2.mac_key, 32), 0);
}

TEST_F(HsNtor, RendezvousValuesAgreeAndFollowTheLabels)
{
  hs_ntor_rend_cell_keys_t c, s;
  ASSERT_EQ(hs_ntor_client_get_rendezvous1_keys(&auth_key, &client, &intro.pubkey,
                                                &service.pubkey, &c),
            0);
  ASSERT_EQ(hs_ntor_service_get_rendezvous1_keys(&auth_key, &intro, &service, &client.pubkey, &s),
            0);
  EXPECT_EQ(memcmp(&c, &s, sizeof(c)), 0);

  bytes input = cat({x25519(client.seckey, service.pubkey), x25519(client.seckey, intro.pubkey),
                     B(auth_key.pubkey, 32), pub(intro), pub(client), pub(service), B(protoid)});
  ASSERT_EQ(input.size(), 225u);
  bytes seed = sha3_mac(input, t_hsenc);
  bytes verify = sha3_mac(input, t_hsverify);
  bytes auth_input = cat({verify, B(auth_key.pubkey, 32), pub(intro), pub(service), pub(client),
                          B(protoid), B("Server")});
  ASSERT_EQ(auth_input.size(), 199u);
  EXPECT_EQ(B(c.ntor_key_seed, 32), seed);
  EXPECT_EQ(B(c.rend_cell_auth_mac, 32), sha3_mac(auth_input, t_hsmac));

  EXPECT_EQ(hs_ntor_client_rendezvous2_mac_is_good(&c, s.rend_cell_auth_mac), 1);
  for (size_t i : {0, 17, 31}) {
    uint8_t mac[32];
    memcpy(mac, s.rend_cell_auth_mac, 32);
    mac[i] ^= 0x80;
    EXPECT_EQ(hs_ntor_client_rendezvous2_mac_is_good(&c, mac), 0) << i;
  }

  uint8_t keys[HS_NTOR_KEY_EXPANSION_KDF_OUT_LEN];
  ASSERT_EQ(hs_ntor_circuit_key_expansion(c.ntor_key_seed, 32, keys, sizeof(keys)), 0);
  EXPECT_EQ(B(keys, sizeof(keys)), shake256(cat({seed, B(m_hsexpand)}), 128));
}

TEST_F(HsNtor, ExpansionRefusesOtherLengths)
{
  uint8_t seed[32] = {1}, out[128];
  struct {
    size_t seed_len, out_len;
    const char *report;
  } cases[] = {
      {31, 128, "!(seed_len != DIGEST256_LEN)"},
      {32, 72, "!(keys_out_len != HS_NTOR_KEY_EXPANSION_KDF_OUT_LEN)"},
  };
  for (const auto &tc : cases) {
    LogCapture log;
    EXPECT_EQ(hs_ntor_circuit_key_expansion(seed, tc.seed_len, out, tc.out_len), -1);
    EXPECT_TRUE(log.contains(tc.report)) << tc.report;
  }
}

// A shared value of zero (a peer key of zero) fails with the outputs
// zeroed, whatever they held.
TEST_F(HsNtor, ZeroPointsFail)
{
  const curve25519_public_key_t zero{};
  curve25519_keypair_t intro_zero = intro, service_zero = service;
  intro_zero.pubkey = zero;
  service_zero.pubkey = zero;
  const uint8_t nothing[64] = {};

  auto intro_case = [&](auto fn) {
    hs_ntor_intro_cell_keys_t k;
    memset(&k, 0xaa, sizeof(k));
    EXPECT_EQ(fn(&k), -1);
    EXPECT_EQ(memcmp(&k, nothing, sizeof(k)), 0);
  };
  auto rend_case = [&](auto fn) {
    hs_ntor_rend_cell_keys_t k;
    memset(&k, 0xaa, sizeof(k));
    EXPECT_EQ(fn(&k), -1);
    EXPECT_EQ(memcmp(&k, nothing, sizeof(k)), 0);
  };
  // X zero at the service; B zero at the client.
  intro_case([&](auto *k) {
    return hs_ntor_service_get_introduce1_keys(&auth_key, &intro, &zero, subcred, k);
  });
  intro_case([&](auto *k) {
    return hs_ntor_client_get_introduce1_keys(&auth_key, &zero, &client, subcred, k);
  });
  // Either shared value of the rendezvous alone is enough.
  rend_case([&](auto *k) {
    return hs_ntor_service_get_rendezvous1_keys(&auth_key, &intro, &service, &zero, k);
  });
  rend_case([&](auto *k) {
    return hs_ntor_client_get_rendezvous1_keys(&auth_key, &client, &intro.pubkey, &zero, k);
  });
  rend_case([&](auto *k) {
    return hs_ntor_client_get_rendezvous1_keys(&auth_key, &client, &zero, &service.pubkey, k);
  });
}

}  // namespace
