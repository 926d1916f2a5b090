#pragma once
// Onion-service descriptors built in memory for tests, fuzz seeds and
// benchmarks: a service's identity, blinded and signing keys for a period,
// and a descriptor with introduction points of every link-specifier type,
// optional legacy keys, authorization entries and flags, its certificates
// made as a service makes them.

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "feature/hs/hs_descriptor.h"
#include "feature/hs_common/hs_common.h"
#include "feature/nodelist/zubcert.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/util_string.h"

namespace hsdesc {

// Lifetime of the certificates a service makes for its descriptor.
constexpr time_t kCertLifetime = 54 * 3600;

struct ServiceKeys {
  ed25519_keypair_t identity;
  ed25519_keypair_t blinded;
  ed25519_keypair_t signing;
  uint64_t period = 0;
  uint8_t subcredential[32];

  // Fresh keys blinded for `period` (under the current period length).
  static ServiceKeys make(uint64_t period)
  {
    ServiceKeys k;
    k.period = period;
    zub_require(ed25519_keypair_generate(&k.identity, 0) == 0);
    zub_require(ed25519_keypair_generate(&k.signing, 0) == 0);
    k.derive();
    return k;
  }
  // The same keys every time for the same `seed`: fuzz targets decode with
  // them what the seed writer encoded.
  static ServiceKeys from_seed(uint8_t seed, uint64_t period)
  {
    ServiceKeys k;
    k.period = period;
    uint8_t bytes[32];
    memset(bytes, seed, sizeof(bytes));
    zub_require(ed25519_secret_key_from_seed(&k.identity.seckey, bytes) == 0);
    zub_require(ed25519_public_key_generate(&k.identity.pubkey, &k.identity.seckey) == 0);
    bytes[0] ^= 0x80;
    zub_require(ed25519_secret_key_from_seed(&k.signing.seckey, bytes) == 0);
    zub_require(ed25519_public_key_generate(&k.signing.pubkey, &k.signing.seckey) == 0);
    k.derive();
    return k;
  }

 private:
  void derive()
  {
    hs_build_blinded_keypair(&identity, nullptr, 0, period, &blinded);
    hs_get_subcredential(&identity.pubkey, &blinded.pubkey, subcredential);
  }
};

// One client key pair, as the client and the service each hold half of it.
struct ClientKeys {
  curve25519_keypair_t kp;
  static ClientKeys make()
  {
    ClientKeys c;
    zub_require(curve25519_keypair_generate(&c.kp, 0) == 0);
    return c;
  }
  static ClientKeys from_seed(uint8_t seed)
  {
    ClientKeys c;
    memset(c.kp.seckey.secret_key, seed, sizeof(c.kp.seckey.secret_key));
    c.kp.seckey.secret_key[0] &= 248;
    c.kp.seckey.secret_key[31] = uint8_t((c.kp.seckey.secret_key[31] & 127) | 64);
    zub_require(curve25519_public_key_generate(&c.kp.pubkey, &c.kp.seckey) == 0);
    return c;
  }
};

// What the descriptor fuzz targets decode with, and their seed writer
// encodes with.
constexpr uint8_t kFuzzServiceSeed = 0x11;
constexpr uint8_t kFuzzClientSeed = 0x22;
constexpr uint64_t kFuzzPeriod = 19000;
constexpr time_t kFuzzNow = 1700000000;

struct Options {
  time_t now = 0;               // certificates are made at this time
  int n_intro_points = 3;
  bool legacy = false;          // every other point also has a legacy key
  bool single_onion = false;
  const ClientKeys *client = nullptr;  // one real authorization entry among 15 fake
  uint64_t revision = 42;
  uint32_t lifetime_sec = 10800;
  // Certificate faults of the points, for refusal tests.
  time_t intro_cert_lifetime = kCertLifetime;
  uint32_t intro_cert_flags = CERT_FLAG_INCLUDE_SIGNING_KEY;
  uint8_t auth_cert_type = CERT_TYPE_AUTH_HS_IP_KEY;
  time_t legacy_cert_expires = 0;  // 0: now + kCertLifetime
  time_t signing_cert_lifetime = kCertLifetime;
  uint32_t signing_cert_flags = CERT_FLAG_INCLUDE_SIGNING_KEY;
};

// The one RSA key every legacy point shares: a 1024-bit key is slow to make.
inline crypto_pk_t *legacy_key()
{
  static crypto_pk_t *key = [] {
    crypto_pk_t *k = crypto_pk_new();
    zub_require(crypto_pk_generate_key_with_bits(k, 1024) == 0);
    return k;
  }();
  return key;
}

inline hs_desc_link_specifier_t *lspec(uint8_t type, int i)
{
  auto *ls = zub_new_zero<hs_desc_link_specifier_t>();
  ls->type = type;
  switch (type) {
    case HS_DESC_LSPEC_IPV4:
      zub_addr_from_ipv4n(&ls->u.ap.addr, htonl(0x7f000001u + uint32_t(i)));
      ls->u.ap.port = uint16_t(9001 + i);
      break;
    case HS_DESC_LSPEC_IPV6: {
      uint8_t v6[16] = {0};
      v6[15] = uint8_t(1 + i);
      zub_addr_from_ipv6_bytes(&ls->u.ap.addr, v6);
      ls->u.ap.port = uint16_t(9101 + i);
      break;
    }
    case HS_DESC_LSPEC_LEGACY_ID:
      crypto_rand(reinterpret_cast<char *>(ls->u.legacy_id), sizeof(ls->u.legacy_id));
      break;
    default:
      crypto_rand(reinterpret_cast<char *>(ls->u.ed25519_id), sizeof(ls->u.ed25519_id));
      break;
  }
  return ls;
}

inline hs_desc_intro_point_t *intro_point(const ServiceKeys &keys, const Options &o, int i,
                                          bool with_legacy)
{
  hs_desc_intro_point_t *ip = hs_desc_intro_point_new();
  for (uint8_t t : {HS_DESC_LSPEC_IPV4, HS_DESC_LSPEC_IPV6, HS_DESC_LSPEC_LEGACY_ID,
                    HS_DESC_LSPEC_ED25519_ID})
    smartlist_add(ip->link_specifiers, lspec(t, i));
  curve25519_keypair_t onion;
  zub_require(curve25519_keypair_generate(&onion, 0) == 0);
  ip->onion_key = onion.pubkey;

  ed25519_keypair_t auth;
  zub_require(ed25519_keypair_generate(&auth, 0) == 0);
  ip->auth_key_cert = zub_cert_create(&keys.signing, o.auth_cert_type, &auth.pubkey, o.now,
                                      o.intro_cert_lifetime, o.intro_cert_flags);
  curve25519_keypair_t enc;
  zub_require(curve25519_keypair_generate(&enc, 0) == 0);
  ip->enc_key = enc.pubkey;
  ed25519_keypair_t enc_ed;
  int signbit = 0;
  ed25519_keypair_from_curve25519_keypair(&enc_ed, &signbit, &enc);
  ip->enc_key_cert = zub_cert_create(&keys.signing, CERT_TYPE_CROSS_HS_IP_KEYS, &enc_ed.pubkey,
                                     o.now, o.intro_cert_lifetime, o.intro_cert_flags);
  zub_require(ip->auth_key_cert && ip->enc_key_cert);
  if (with_legacy) {
    ip->legacy.key = crypto_pk_dup_key(legacy_key());
    const time_t expires = o.legacy_cert_expires ? o.legacy_cert_expires : o.now + kCertLifetime;
    const ssize_t len = zub_make_rsa_ed25519_crosscert(&keys.signing.pubkey, ip->legacy.key,
                                                       expires, &ip->legacy.cert.encoded);
    zub_require(len > 0);
    ip->legacy.cert.len = size_t(len);
  }
  return ip;
}

// A new descriptor for `keys`; with a client, *cookie_out gets the
// descriptor cookie the inner layer is to be encrypted with.
inline hs_descriptor_t *build(const ServiceKeys &keys, const Options &o,
                              uint8_t cookie_out[HS_DESC_DESCRIPTOR_COOKIE_LEN] = nullptr)
{
  auto *desc = zub_new_zero<hs_descriptor_t>();
  memcpy(desc->subcredential, keys.subcredential, sizeof(desc->subcredential));
  hs_desc_plaintext_data_t *pt = &desc->plaintext_data;
  pt->version = 3;
  pt->lifetime_sec = o.lifetime_sec;
  pt->signing_key_cert = zub_cert_create(&keys.blinded, CERT_TYPE_SIGNING_HS_DESC,
                                         &keys.signing.pubkey, o.now, o.signing_cert_lifetime,
                                         o.signing_cert_flags);
  zub_require(pt->signing_key_cert);
  pt->signing_pubkey = keys.signing.pubkey;
  pt->blinded_pubkey = keys.blinded.pubkey;
  pt->revision_counter = o.revision;

  hs_desc_superencrypted_data_t *sup = &desc->superencrypted_data;
  curve25519_keypair_t ephemeral;
  zub_require(curve25519_keypair_generate(&ephemeral, 0) == 0);
  sup->auth_ephemeral_pubkey = ephemeral.pubkey;
  sup->clients = smartlist_new();
  if (o.client) {
    uint8_t cookie[HS_DESC_DESCRIPTOR_COOKIE_LEN];
    crypto_rand(reinterpret_cast<char *>(cookie), sizeof(cookie));
    auto *real = zub_new_zero<hs_desc_authorized_client_t>();
    hs_desc_build_authorized_client(keys.subcredential, &o.client->kp.pubkey, &ephemeral.seckey,
                                    cookie, real);
    smartlist_add(sup->clients, real);
    if (cookie_out)
      memcpy(cookie_out, cookie, sizeof(cookie));
  }
  while (smartlist_len(sup->clients) < HS_DESC_AUTH_CLIENT_MULTIPLE)
    smartlist_add(sup->clients, hs_desc_build_fake_authorized_client());
  // The real entry is not the first one.
  if (o.client)
    std::swap(sup->clients->list[0], sup->clients->list[7]);

  hs_desc_encrypted_data_t *enc = &desc->encrypted_data;
  enc->create2_ntor = 1;
  enc->intro_auth_types = smartlist_new();
  smartlist_add(enc->intro_auth_types, zub_strdup("ed25519"));
  enc->single_onion_service = o.single_onion;
  enc->intro_points = smartlist_new();
  for (int i = 0; i < o.n_intro_points; ++i)
    smartlist_add(enc->intro_points, intro_point(keys, o, i, o.legacy && i % 2 == 0));
  return desc;
}

// Frees the descriptor it holds.
struct DescOwner {
  hs_descriptor_t *d = nullptr;
  ~DescOwner() { hs_descriptor_free(d); }
};

// The encoded text, or "" when encoding fails.
inline std::string encode(const hs_descriptor_t *desc, const ServiceKeys &keys,
                          const uint8_t *cookie = nullptr)
{
  char *text = nullptr;
  if (hs_desc_encode_descriptor(desc, &keys.signing, cookie, &text) < 0)
    return "";
  std::string out(text);
  zub_free(text);
  return out;
}

}  // namespace hsdesc
