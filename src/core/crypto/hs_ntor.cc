#include "core/crypto/hs_ntor.h"

#include <cstring>
#include <string_view>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/util_bug.h"

namespace {

constexpr std::string_view PROTOID = "zub-hs-ntor-curve25519-sha3-256-1";
constexpr std::string_view T_HSENC = "zub-hs-ntor-curve25519-sha3-256-1:hs_key_extract";
constexpr std::string_view T_HSVERIFY = "zub-hs-ntor-curve25519-sha3-256-1:hs_verify";
constexpr std::string_view T_HSMAC = "zub-hs-ntor-curve25519-sha3-256-1:hs_mac";
constexpr std::string_view M_HSEXPAND = "zub-hs-ntor-curve25519-sha3-256-1:hs_key_expand";
constexpr std::string_view SERVER_STR = "Server";

static_assert(HS_NTOR_INTRO_SECRET_INPUT_LEN == 4 * 32 + PROTOID.size());
static_assert(HS_NTOR_REND_SECRET_INPUT_LEN == 6 * 32 + PROTOID.size());

constexpr size_t AUTH_INPUT_LEN = 5 * 32 + PROTOID.size() + SERVER_STR.size();
constexpr size_t SUBCRED_LEN = 32;

const uint8_t *bytes_of(std::string_view s)
{
  return reinterpret_cast<const uint8_t *>(s.data());
}

// Appends to a fixed buffer whose final size is known at compile time.
class appender {
 public:
  explicit appender(uint8_t *out) : out_(out) {}
  appender &add(const uint8_t *p, size_t n)
  {
    memcpy(out_ + len_, p, n);
    len_ += n;
    return *this;
  }
  appender &add(std::string_view s) { return add(bytes_of(s), s.size()); }
  size_t len() const { return len_; }

 private:
  uint8_t *out_;
  size_t len_ = 0;
};

void mac(uint8_t *out, const uint8_t *key, size_t key_len, std::string_view msg)
{
  crypto_mac_sha3_256(out, DIGEST256_LEN, key, key_len, bytes_of(msg), msg.size());
}

}  // namespace

void get_intro_secret_hs_input(const uint8_t *dh_result,
                               const ed25519_public_key_t *intro_auth_pubkey,
                               const curve25519_public_key_t *client_ephemeral_enc_pubkey,
                               const curve25519_public_key_t *intro_enc_pubkey,
                               uint8_t *secret_input_out)
{
  appender a(secret_input_out);
  a.add(dh_result, CURVE25519_OUTPUT_LEN)
      .add(intro_auth_pubkey->pubkey, ED25519_PUBKEY_LEN)
      .add(client_ephemeral_enc_pubkey->public_key, CURVE25519_PUBKEY_LEN)
      .add(intro_enc_pubkey->public_key, CURVE25519_PUBKEY_LEN)
      .add(PROTOID);
  zub_require(a.len() == HS_NTOR_INTRO_SECRET_INPUT_LEN);
}

void get_introduce1_key_material(const uint8_t *secret_input, const uint8_t *subcredential,
                                 hs_ntor_intro_cell_keys_t *hs_ntor_intro_cell_keys_out)
{
  uint8_t keystream[sizeof(hs_ntor_intro_cell_keys_t)];
  crypto_xof_t *xof = crypto_xof_new();
  crypto_xof_add_bytes(xof, secret_input, HS_NTOR_INTRO_SECRET_INPUT_LEN);
  crypto_xof_add_bytes(xof, bytes_of(T_HSENC), T_HSENC.size());
  crypto_xof_add_bytes(xof, bytes_of(M_HSEXPAND), M_HSEXPAND.size());
  crypto_xof_add_bytes(xof, subcredential, SUBCRED_LEN);
  crypto_xof_squeeze_bytes(xof, keystream, sizeof(keystream));
  crypto_xof_free(xof);
  memcpy(hs_ntor_intro_cell_keys_out->enc_key, keystream, 32);
  memcpy(hs_ntor_intro_cell_keys_out->mac_key, keystream + 32, 32);
  memwipe(keystream, 0, sizeof(keystream));
}

void get_rend_secret_hs_input(const uint8_t *dh_result1, const uint8_t *dh_result2,
                              const ed25519_public_key_t *intro_auth_pubkey,
                              const curve25519_public_key_t *intro_enc_pubkey,
                              const curve25519_public_key_t *client_ephemeral_enc_pubkey,
                              const curve25519_public_key_t *service_ephemeral_rend_pubkey,
                              uint8_t *secret_input_out)
{
  appender a(secret_input_out);
  a.add(dh_result1, CURVE25519_OUTPUT_LEN)
      .add(dh_result2, CURVE25519_OUTPUT_LEN)
      .add(intro_auth_pubkey->pubkey, ED25519_PUBKEY_LEN)
      .add(intro_enc_pubkey->public_key, CURVE25519_PUBKEY_LEN)
      .add(client_ephemeral_enc_pubkey->public_key, CURVE25519_PUBKEY_LEN)
      .add(service_ephemeral_rend_pubkey->public_key, CURVE25519_PUBKEY_LEN)
      .add(PROTOID);
  zub_require(a.len() == HS_NTOR_REND_SECRET_INPUT_LEN);
}

int get_rendezvous1_key_material(const uint8_t *rend_secret_hs_input,
                                 const ed25519_public_key_t *intro_auth_pubkey,
                                 const curve25519_public_key_t *intro_enc_pubkey,
                                 const curve25519_public_key_t *service_ephemeral_rend_pubkey,
                                 const curve25519_public_key_t *client_ephemeral_enc_pubkey,
                                 hs_ntor_rend_cell_keys_t *hs_ntor_rend_cell_keys_out)
{
  uint8_t ntor_key_seed[DIGEST256_LEN], verify[DIGEST256_LEN], auth_input_mac[DIGEST256_LEN];
  uint8_t auth_input[AUTH_INPUT_LEN];
  int bad = 0;

  mac(ntor_key_seed, rend_secret_hs_input, HS_NTOR_REND_SECRET_INPUT_LEN, T_HSENC);
  bad |= safe_mem_is_zero(ntor_key_seed, sizeof(ntor_key_seed));
  mac(verify, rend_secret_hs_input, HS_NTOR_REND_SECRET_INPUT_LEN, T_HSVERIFY);
  bad |= safe_mem_is_zero(verify, sizeof(verify));

  appender a(auth_input);
  a.add(verify, sizeof(verify))
      .add(intro_auth_pubkey->pubkey, ED25519_PUBKEY_LEN)
      .add(intro_enc_pubkey->public_key, CURVE25519_PUBKEY_LEN)
      .add(service_ephemeral_rend_pubkey->public_key, CURVE25519_PUBKEY_LEN)
      .add(client_ephemeral_enc_pubkey->public_key, CURVE25519_PUBKEY_LEN)
      .add(PROTOID)
      .add(SERVER_STR);
  zub_require(a.len() == AUTH_INPUT_LEN);
  mac(auth_input_mac, auth_input, sizeof(auth_input), T_HSMAC);
  bad |= safe_mem_is_zero(auth_input_mac, sizeof(auth_input_mac));

  memcpy(hs_ntor_rend_cell_keys_out->rend_cell_auth_mac, auth_input_mac, DIGEST256_LEN);
  memcpy(hs_ntor_rend_cell_keys_out->ntor_key_seed, ntor_key_seed, DIGEST256_LEN);

  memwipe(auth_input, 0, sizeof(auth_input));
  memwipe(verify, 0, sizeof(verify));
  memwipe(ntor_key_seed, 0, sizeof(ntor_key_seed));
  memwipe(auth_input_mac, 0, sizeof(auth_input_mac));
  return bad ? -1 : 0;
}

// The INTRODUCE1 keys from the one shared secret, which both sides reach
// from their own secret key; a zero secret fails the handshake.
static int intro_keys_from_shared_secret(uint8_t *dh_result,
                                         const ed25519_public_key_t *intro_auth_pubkey,
                                         const curve25519_public_key_t *client_ephemeral_pubkey,
                                         const curve25519_public_key_t *intro_enc_pubkey,
                                         const uint8_t *subcredential,
                                         hs_ntor_intro_cell_keys_t *keys_out)
{
  uint8_t secret_input[HS_NTOR_INTRO_SECRET_INPUT_LEN];
  int bad = safe_mem_is_zero(dh_result, CURVE25519_OUTPUT_LEN);
  get_intro_secret_hs_input(dh_result, intro_auth_pubkey, client_ephemeral_pubkey,
                            intro_enc_pubkey, secret_input);
  get_introduce1_key_material(secret_input, subcredential, keys_out);

  memwipe(secret_input, 0, sizeof(secret_input));
  memwipe(dh_result, 0, CURVE25519_OUTPUT_LEN);
  if (bad) {
    memwipe(keys_out, 0, sizeof(*keys_out));
    return -1;
  }
  return 0;
}

int hs_ntor_client_get_introduce1_keys(const ed25519_public_key_t *intro_auth_pubkey,
                                       const curve25519_public_key_t *intro_enc_pubkey,
                                       const curve25519_keypair_t *client_ephemeral_enc_keypair,
                                       const uint8_t *subcredential,
                                       hs_ntor_intro_cell_keys_t *hs_ntor_intro_cell_keys_out)
{
  zub_require(intro_auth_pubkey && intro_enc_pubkey && client_ephemeral_enc_keypair &&
              subcredential && hs_ntor_intro_cell_keys_out);
  uint8_t dh_result[CURVE25519_OUTPUT_LEN];
  curve25519_handshake(dh_result, &client_ephemeral_enc_keypair->seckey, intro_enc_pubkey);
  return intro_keys_from_shared_secret(dh_result, intro_auth_pubkey,
                                       &client_ephemeral_enc_keypair->pubkey, intro_enc_pubkey,
                                       subcredential, hs_ntor_intro_cell_keys_out);
}

int hs_ntor_service_get_introduce1_keys(
    const ed25519_public_key_t *intro_auth_pubkey, const curve25519_keypair_t *intro_enc_keypair,
    const curve25519_public_key_t *client_ephemeral_enc_pubkey, const uint8_t *subcredential,
    hs_ntor_intro_cell_keys_t *hs_ntor_intro_cell_keys_out)
{
  zub_require(intro_auth_pubkey && intro_enc_keypair && client_ephemeral_enc_pubkey &&
              subcredential && hs_ntor_intro_cell_keys_out);
  uint8_t dh_result[CURVE25519_OUTPUT_LEN];
  curve25519_handshake(dh_result, &intro_enc_keypair->seckey, client_ephemeral_enc_pubkey);
  return intro_keys_from_shared_secret(dh_result, intro_auth_pubkey, client_ephemeral_enc_pubkey,
                                       &intro_enc_keypair->pubkey, subcredential,
                                       hs_ntor_intro_cell_keys_out);
}

// Both sides reach the same two shared secrets, each from its own secret
// keys; from there the derivation is common. A zero shared secret (a peer
// key of small order) fails the handshake.
static int rend_keys_from_shared_secrets(uint8_t *dh_result1, uint8_t *dh_result2,
                                         const ed25519_public_key_t *intro_auth_pubkey,
                                         const curve25519_public_key_t *intro_enc_pubkey,
                                         const curve25519_public_key_t *client_ephemeral_pubkey,
                                         const curve25519_public_key_t *service_ephemeral_pubkey,
                                         hs_ntor_rend_cell_keys_t *keys_out)
{
  uint8_t secret_input[HS_NTOR_REND_SECRET_INPUT_LEN];
  int bad = safe_mem_is_zero(dh_result1, CURVE25519_OUTPUT_LEN);
  bad |= safe_mem_is_zero(dh_result2, CURVE25519_OUTPUT_LEN);

  get_rend_secret_hs_input(dh_result1, dh_result2, intro_auth_pubkey, intro_enc_pubkey,
                           client_ephemeral_pubkey, service_ephemeral_pubkey, secret_input);
  bad |= get_rendezvous1_key_material(secret_input, intro_auth_pubkey, intro_enc_pubkey,
                                      service_ephemeral_pubkey, client_ephemeral_pubkey,
                                      keys_out) < 0;

  memwipe(secret_input, 0, sizeof(secret_input));
  memwipe(dh_result1, 0, CURVE25519_OUTPUT_LEN);
  memwipe(dh_result2, 0, CURVE25519_OUTPUT_LEN);
  if (bad) {
    memwipe(keys_out, 0, sizeof(*keys_out));
    return -1;
  }
  return 0;
}

int hs_ntor_client_get_rendezvous1_keys(
    const ed25519_public_key_t *intro_auth_pubkey,
    const curve25519_keypair_t *client_ephemeral_enc_keypair,
    const curve25519_public_key_t *intro_enc_pubkey,
    const curve25519_public_key_t *service_ephemeral_rend_pubkey,
    hs_ntor_rend_cell_keys_t *hs_ntor_rend_cell_keys_out)
{
  zub_require(intro_auth_pubkey && client_ephemeral_enc_keypair && intro_enc_pubkey &&
              service_ephemeral_rend_pubkey && hs_ntor_rend_cell_keys_out);
  uint8_t dh_result1[CURVE25519_OUTPUT_LEN], dh_result2[CURVE25519_OUTPUT_LEN];
  curve25519_handshake(dh_result1, &client_ephemeral_enc_keypair->seckey,
                       service_ephemeral_rend_pubkey);
  curve25519_handshake(dh_result2, &client_ephemeral_enc_keypair->seckey, intro_enc_pubkey);
  return rend_keys_from_shared_secrets(dh_result1, dh_result2, intro_auth_pubkey,
                                       intro_enc_pubkey, &client_ephemeral_enc_keypair->pubkey,
                                       service_ephemeral_rend_pubkey,
                                       hs_ntor_rend_cell_keys_out);
}

int hs_ntor_service_get_rendezvous1_keys(
    const ed25519_public_key_t *intro_auth_pubkey, const curve25519_keypair_t *intro_enc_keypair,
    const curve25519_keypair_t *service_ephemeral_rend_keypair,
    const curve25519_public_key_t *client_ephemeral_enc_pubkey,
    hs_ntor_rend_cell_keys_t *hs_ntor_rend_cell_keys_out)
{
  zub_require(intro_auth_pubkey && intro_enc_keypair && service_ephemeral_rend_keypair &&
              client_ephemeral_enc_pubkey && hs_ntor_rend_cell_keys_out);
  uint8_t dh_result1[CURVE25519_OUTPUT_LEN], dh_result2[CURVE25519_OUTPUT_LEN];
  curve25519_handshake(dh_result1, &service_ephemeral_rend_keypair->seckey,
                       client_ephemeral_enc_pubkey);
  curve25519_handshake(dh_result2, &intro_enc_keypair->seckey, client_ephemeral_enc_pubkey);
  return rend_keys_from_shared_secrets(dh_result1, dh_result2, intro_auth_pubkey,
                                       &intro_enc_keypair->pubkey, client_ephemeral_enc_pubkey,
                                       &service_ephemeral_rend_keypair->pubkey,
                                       hs_ntor_rend_cell_keys_out);
}

int hs_ntor_client_rendezvous2_mac_is_good(const hs_ntor_rend_cell_keys_t *hs_ntor_rend_cell_keys,
                                           const uint8_t *rcvd_mac)
{
  zub_require(hs_ntor_rend_cell_keys && rcvd_mac);
  return zub_memeq(hs_ntor_rend_cell_keys->rend_cell_auth_mac, rcvd_mac, DIGEST256_LEN);
}

int hs_ntor_circuit_key_expansion(const uint8_t *ntor_key_seed, size_t seed_len,
                                  uint8_t *keys_out, size_t keys_out_len)
{
  if (zub_bug_if(seed_len != DIGEST256_LEN) ||
      zub_bug_if(keys_out_len != HS_NTOR_KEY_EXPANSION_KDF_OUT_LEN))
    return -1;
  crypto_xof_t *xof = crypto_xof_new();
  crypto_xof_add_bytes(xof, ntor_key_seed, seed_len);
  crypto_xof_add_bytes(xof, bytes_of(M_HSEXPAND), M_HSEXPAND.size());
  crypto_xof_squeeze_bytes(xof, keys_out, keys_out_len);
  crypto_xof_free(xof);
  return 0;
}
