#include "feature/hs/hs_cell.h"

#include <cstring>

#include "app/config/options.h"
#include "core/crypto/hs_ntor.h"
#include "core/or/circuit.h"
#include "core/or/relay.h"
#include "feature/hs/hs_legacy.h"
#include "feature/hs/hs_service.h"
#include "feature/hs_common/hs_common.h"
#include "feature/hs_common/replaycache.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "quendle/hs/cell_common.h"
#include "quendle/hs/cell_establish_intro.h"
#include "quendle/hs/cell_rendezvous.h"

namespace {

// The MAC and the signature close every ESTABLISH_INTRO we send: 32 bytes
// of MAC, 2 of signature length and the 64-byte signature.
constexpr size_t kSigFieldsLen = ED25519_SIG_LEN + 2;
constexpr size_t kMacAndSigFieldsLen = DIGEST256_LEN + kSigFieldsLen;

qdl_cell_extension_t *no_extensions(void)
{
  qdl_cell_extension_t *ext = qdl_cell_extension_new();
  qdl_cell_extension_set_num(ext, 0);
  return ext;
}

// What an INTRODUCE MAC covers: the body's bytes before ENCRYPTED, then
// ENCRYPTED without its MAC.
void compute_introduce_mac(const uint8_t *encoded_cell, size_t encoded_cell_len,
                           const uint8_t *encrypted, size_t encrypted_len, const uint8_t *mac_key,
                           size_t mac_key_len, uint8_t *mac_out, size_t mac_out_len)
{
  uint8_t mac_msg[RELAY_PAYLOAD_SIZE];
  zub_require(encrypted_len >= DIGEST256_LEN);
  const size_t encrypted_part = encrypted_len - DIGEST256_LEN;
  zub_require(encoded_cell_len + encrypted_part <= sizeof(mac_msg));
  memcpy(mac_msg, encoded_cell, encoded_cell_len);
  memcpy(mac_msg + encoded_cell_len, encrypted, encrypted_part);
  crypto_mac_sha3_256(mac_out, mac_out_len, mac_key, mac_key_len, mac_msg,
                      encoded_cell_len + encrypted_part);
  memwipe(mac_msg, 0, sizeof(mac_msg));
}

ssize_t build_legacy_establish_intro(const char *circ_nonce, const hs_service_intro_point_t *ip,
                                     uint8_t *cell_out)
{
  zub_require(ip->legacy_key);
  memset(cell_out, 0, RELAY_PAYLOAD_SIZE);
  const ssize_t len = hs_legacy_hooks()->rend_service_encode_establish_intro_cell(
      reinterpret_cast<char *>(cell_out), RELAY_PAYLOAD_SIZE, ip->legacy_key, circ_nonce);
  zub_require(len <= ssize_t(RELAY_PAYLOAD_SIZE));
  return len < 0 ? -1 : len;
}

// The outer fields of INTRODUCE1, ENCRYPTED still empty.
void introduce1_set_outer(qdl_cell_introduce1_t *cell, const hs_cell_introduce1_data_t *data)
{
  qdl_cell_introduce1_set_extensions(cell, no_extensions());
  if (data->is_legacy) {
    char digest[DIGEST_LEN];
    if (!zub_bug_if(crypto_pk_get_digest(data->legacy_key, digest) < 0))
      memcpy(qdl_cell_introduce1_getarray_legacy_key_id(cell), digest, DIGEST_LEN);
  }
  qdl_cell_introduce1_set_auth_key_type(cell, HS_INTRO_AUTH_KEY_TYPE_ED25519);
  qdl_cell_introduce1_set_auth_key_len(cell, ED25519_PUBKEY_LEN);
  qdl_cell_introduce1_setlen_auth_key(cell, ED25519_PUBKEY_LEN);
  memcpy(qdl_cell_introduce1_getarray_auth_key(cell), data->auth_pk->pubkey, ED25519_PUBKEY_LEN);
}

// The section encrypted to the service; it takes the link specifiers.
void introduce1_set_plaintext(qdl_cell_introduce_encrypted_t *enc,
                              const hs_cell_introduce1_data_t *data)
{
  qdl_cell_introduce_encrypted_set_extensions(enc, no_extensions());
  memcpy(qdl_cell_introduce_encrypted_getarray_rend_cookie(enc), data->rendezvous_cookie,
         QUENDLE_REND_COOKIE_LEN);
  qdl_cell_introduce_encrypted_set_onion_key_type(enc, HS_CELL_ONION_KEY_TYPE_NTOR);
  qdl_cell_introduce_encrypted_set_onion_key_len(enc, CURVE25519_PUBKEY_LEN);
  qdl_cell_introduce_encrypted_setlen_onion_key(enc, CURVE25519_PUBKEY_LEN);
  memcpy(qdl_cell_introduce_encrypted_getarray_onion_key(enc), data->onion_pk->public_key,
         CURVE25519_PUBKEY_LEN);
  const int n = smartlist_len(data->link_specifiers);
  zub_require(n >= 1 && n <= UINT8_MAX);
  qdl_cell_introduce_encrypted_set_nspec(enc, uint8_t(n));
  SMARTLIST_FOREACH(data->link_specifiers, link_specifier_t *, ls,
                    qdl_cell_introduce_encrypted_add_nspecs(enc, ls));
}

// Zero padding hides how many link specifiers the section holds: the outer
// fields and the plaintext take at least HS_CELL_INTRODUCE1_MIN_SIZE bytes.
void introduce1_set_padding(const qdl_cell_introduce1_t *cell, qdl_cell_introduce_encrypted_t *enc)
{
  const ssize_t filled =
      qdl_cell_introduce1_encoded_len(cell) + qdl_cell_introduce_encrypted_encoded_len(enc);
  zub_require(filled > 0);
  if (filled < HS_CELL_INTRODUCE1_MIN_SIZE)
    qdl_cell_introduce_encrypted_setlen_pad(enc, size_t(HS_CELL_INTRODUCE1_MIN_SIZE - filled));
}

void introduce1_encrypt_and_encode(qdl_cell_introduce1_t *cell,
                                   const qdl_cell_introduce_encrypted_t *enc,
                                   const hs_cell_introduce1_data_t *data)
{
  uint8_t outer[RELAY_PAYLOAD_SIZE], plain[RELAY_PAYLOAD_SIZE], encrypted[RELAY_PAYLOAD_SIZE];
  const ssize_t outer_len = qdl_cell_introduce1_encode(outer, sizeof(outer), cell);
  const ssize_t plain_len = qdl_cell_introduce_encrypted_encode(plain, sizeof(plain), enc);
  zub_require(outer_len > 0 && plain_len > 0);
  const size_t encrypted_len = size_t(plain_len) + HS_CELL_INTRODUCE1_ENCRYPTED_OVERHEAD;
  zub_require(encrypted_len < sizeof(encrypted));

  hs_ntor_intro_cell_keys_t keys;
  zub_require(hs_ntor_client_get_introduce1_keys(data->auth_pk, data->enc_pk, data->client_kp,
                                                 data->subcredential, &keys) == 0);
  memcpy(encrypted, data->client_kp->pubkey.public_key, CURVE25519_PUBKEY_LEN);
  crypto_cipher_t *cipher =
      crypto_cipher_new_with_bits(reinterpret_cast<const char *>(keys.enc_key), 256);
  crypto_cipher_encrypt(cipher, reinterpret_cast<char *>(encrypted) + CURVE25519_PUBKEY_LEN,
                        reinterpret_cast<const char *>(plain), size_t(plain_len));
  crypto_cipher_free(cipher);
  compute_introduce_mac(outer, size_t(outer_len), encrypted, encrypted_len, keys.mac_key,
                        sizeof(keys.mac_key), encrypted + encrypted_len - DIGEST256_LEN,
                        DIGEST256_LEN);

  qdl_cell_introduce1_setlen_encrypted(cell, encrypted_len);
  memcpy(qdl_cell_introduce1_getarray_encrypted(cell), encrypted, encrypted_len);
  memwipe(&keys, 0, sizeof(keys));
  memwipe(plain, 0, sizeof(plain));
  memwipe(encrypted, 0, sizeof(encrypted));
  memwipe(outer, 0, sizeof(outer));
}

// "on circuit %u for service %s": the circuit's number and the service's
// address, scrubbed when safe logging is on.
struct intro2_names {
  unsigned circ_id;
  const char *service;
};

intro2_names names_of(const origin_circuit_t *circ, const hs_service_t *service)
{
  return {circ ? unsigned(circ->base_.n_circ_id) : 0u,
          safe_str_client(service ? service->onion_address : "[unknown]")};
}

}  // namespace

ssize_t hs_cell_build_establish_intro(const char *circ_nonce, const hs_service_intro_point_t *ip,
                                      uint8_t *cell_out)
{
  zub_require(circ_nonce);
  zub_require(ip);
  zub_require(cell_out);
  if (ip->base.is_only_legacy)
    return build_legacy_establish_intro(circ_nonce, ip, cell_out);

  ssize_t result = -1;
  uint8_t scratch[RELAY_PAYLOAD_SIZE];
  qdl_cell_establish_intro_t *cell = qdl_cell_establish_intro_new();
  qdl_cell_establish_intro_set_extensions(cell, no_extensions());
  qdl_cell_establish_intro_set_sig_len(cell, ED25519_SIG_LEN);
  qdl_cell_establish_intro_setlen_sig(cell, ED25519_SIG_LEN);
  qdl_cell_establish_intro_set_auth_key_type(cell, HS_INTRO_AUTH_KEY_TYPE_ED25519);
  qdl_cell_establish_intro_set_auth_key_len(cell, ED25519_PUBKEY_LEN);
  qdl_cell_establish_intro_setlen_auth_key(cell, ED25519_PUBKEY_LEN);
  memcpy(qdl_cell_establish_intro_getarray_auth_key(cell), ip->auth_key_kp.pubkey.pubkey,
         ED25519_PUBKEY_LEN);
  {
    // The MAC covers every byte before it, binding the key to this circuit.
    const ssize_t len = qdl_cell_establish_intro_encode(scratch, sizeof(scratch), cell);
    if (zub_bug_if(len < 0))
      goto done;
    zub_require(size_t(len) > kMacAndSigFieldsLen);
    uint8_t mac[DIGEST256_LEN];
    crypto_mac_sha3_256(mac, sizeof(mac), reinterpret_cast<const uint8_t *>(circ_nonce),
                        DIGEST_LEN, scratch, size_t(len) - kMacAndSigFieldsLen);
    memcpy(qdl_cell_establish_intro_getarray_handshake_mac(cell), mac, sizeof(mac));
    memwipe(scratch, 0, sizeof(scratch));
    memwipe(mac, 0, sizeof(mac));
  }
  {
    // The signature covers every byte through the MAC.
    const ssize_t len = qdl_cell_establish_intro_encode(scratch, sizeof(scratch), cell);
    if (zub_bug_if(len < 0))
      goto done;
    ed25519_signature_t sig;
    if (ed25519_sign_prefixed(&sig, scratch, size_t(len) - kSigFieldsLen,
                              ESTABLISH_INTRO_SIG_PREFIX, &ip->auth_key_kp) < 0) {
      log_warn(LD_BUG, "Unable to make signature for ESTABLISH_INTRO cell.");
      goto done;
    }
    memcpy(qdl_cell_establish_intro_getarray_sig(cell), sig.sig, ED25519_SIG_LEN);
    memwipe(scratch, 0, sizeof(scratch));
  }
  result = qdl_cell_establish_intro_encode(cell_out, RELAY_PAYLOAD_SIZE, cell);

done:
  memwipe(scratch, 0, sizeof(scratch));
  qdl_cell_establish_intro_free(cell);
  return result < 0 ? -1 : result;
}

ssize_t hs_cell_parse_intro_established(const uint8_t *payload, size_t payload_len)
{
  zub_require(payload || !payload_len);
  qdl_cell_intro_established_t *cell = nullptr;
  const ssize_t r = qdl_cell_intro_established_parse(&cell, payload, payload_len);
  qdl_cell_intro_established_free(cell);
  return r;
}

ssize_t hs_cell_build_introduce1(const hs_cell_introduce1_data_t *data, uint8_t *cell_out)
{
  zub_require(data);
  zub_require(cell_out);
  qdl_cell_introduce1_t *cell = qdl_cell_introduce1_new();
  qdl_cell_introduce_encrypted_t *enc = qdl_cell_introduce_encrypted_new();
  introduce1_set_outer(cell, data);
  introduce1_set_plaintext(enc, data);
  introduce1_set_padding(cell, enc);
  introduce1_encrypt_and_encode(cell, enc, data);
  const ssize_t len = qdl_cell_introduce1_encode(cell_out, RELAY_PAYLOAD_SIZE, cell);
  zub_require(len > 0);
  qdl_cell_introduce_encrypted_free(enc);
  qdl_cell_introduce1_free(cell);
  return len;
}

ssize_t hs_cell_parse_introduce2(hs_cell_introduce2_data_t *data, const origin_circuit_t *circ,
                                 const hs_service_t *service)
{
  zub_require(data);
  const intro2_names n = names_of(circ, service);
  ssize_t result = -1;
  qdl_cell_introduce1_t *cell = nullptr;
  qdl_cell_introduce_encrypted_t *enc = nullptr;
  uint8_t *plaintext = nullptr;
  size_t plaintext_len = 0;
  hs_ntor_intro_cell_keys_t keys;
  memset(&keys, 0, sizeof(keys));

  if (qdl_cell_introduce1_parse(&cell, data->payload, data->payload_len) < 0) {
    log_info(LD_REND, "Unable to parse INTRODUCE2 cell on circuit %u for service %s", n.circ_id,
             n.service);
    goto done;
  }
  log_info(LD_REND,
           "Received a decodable INTRODUCE2 cell on circuit %u for service %s. Decoding "
           "encrypted section...",
           n.circ_id, n.service);
  {
    const uint8_t *encrypted = qdl_cell_introduce1_getconstarray_encrypted(cell);
    const size_t encrypted_len = qdl_cell_introduce1_getlen_encrypted(cell);
    if (encrypted_len < HS_CELL_INTRODUCE1_ENCRYPTED_OVERHEAD) {
      log_info(LD_REND, "Invalid INTRODUCE2 encrypted section length for service %s. Dropping "
               "cell.", n.service);
      goto done;
    }
    memcpy(data->client_pk.public_key, encrypted, CURVE25519_PUBKEY_LEN);
    if (hs_ntor_service_get_introduce1_keys(data->auth_pk, data->enc_kp, &data->client_pk,
                                            data->subcredential, &keys) < 0) {
      log_info(LD_REND,
               "Invalid INTRODUCE2 encrypted data. Unable to compute key material on circuit %u "
               "for service %s",
               n.circ_id, n.service);
      goto done;
    }
    uint8_t mac[DIGEST256_LEN];
    compute_introduce_mac(data->payload, data->payload_len - encrypted_len, encrypted,
                          encrypted_len, keys.mac_key, sizeof(keys.mac_key), mac, sizeof(mac));
    const bool mac_ok =
        zub_memeq(mac, encrypted + encrypted_len - DIGEST256_LEN, DIGEST256_LEN);
    memwipe(mac, 0, sizeof(mac));
    if (!mac_ok) {
      log_info(LD_REND, "Invalid MAC validation for INTRODUCE2 cell on circuit %u for service %s",
               n.circ_id, n.service);
      goto done;
    }
    // Only a section whose MAC verified is remembered: a forged one, sent
    // as often as a peer likes, must not grow a cache that never expires.
    time_t elapsed = 0;
    if (replaycache_add_test_and_elapsed(data->replay_cache, encrypted, encrypted_len,
                                         &elapsed)) {
      static ratelim_t replay_limit = RATELIM_INIT(60);
      log_fn_ratelim(&replay_limit, LOG_WARN, LD_REND,
                     "Possible replay detected! An INTRODUCE2 cell with thesame ENCRYPTED "
                     "section was seen %ld seconds ago. Dropping cell.",
                     long(elapsed));
      goto done;
    }

    plaintext_len = encrypted_len - HS_CELL_INTRODUCE1_ENCRYPTED_OVERHEAD;
    plaintext = static_cast<uint8_t *>(zub_malloc_zero(plaintext_len + 1));
    if (plaintext_len) {
      crypto_cipher_t *cipher =
          crypto_cipher_new_with_bits(reinterpret_cast<const char *>(keys.enc_key), 256);
      const int r = crypto_cipher_decrypt(
          cipher, reinterpret_cast<char *>(plaintext),
          reinterpret_cast<const char *>(encrypted) + CURVE25519_PUBKEY_LEN, plaintext_len);
      crypto_cipher_free(cipher);
      if (r < 0) {
        log_info(LD_REND,
                 "Unable to decrypt the ENCRYPTED section of an INTRODUCE2 cell on circuit %u "
                 "for service %s",
                 n.circ_id, n.service);
        goto done;
      }
    }
  }
  if (qdl_cell_introduce_encrypted_parse(&enc, plaintext, plaintext_len) < 0) {
    log_info(LD_REND,
             "Unable to parse the decrypted ENCRYPTED section of the INTRODUCE2 cell on circuit "
             "%u for service %s",
             n.circ_id, n.service);
    goto done;
  }
  if (qdl_cell_introduce_encrypted_get_onion_key_type(enc) != HS_CELL_ONION_KEY_TYPE_NTOR) {
    log_info(LD_REND,
             "INTRODUCE2 onion key type is invalid. Got %u but expected %u on circuit %u for "
             "service %s",
             unsigned(qdl_cell_introduce_encrypted_get_onion_key_type(enc)),
             unsigned(HS_CELL_ONION_KEY_TYPE_NTOR), n.circ_id, n.service);
    goto done;
  }
  if (qdl_cell_introduce_encrypted_getlen_onion_key(enc) != CURVE25519_PUBKEY_LEN) {
    log_info(LD_REND,
             "INTRODUCE2 onion key length is invalid. Got %u but expected %d on circuit %u for "
             "service %s",
             unsigned(qdl_cell_introduce_encrypted_getlen_onion_key(enc)), CURVE25519_PUBKEY_LEN,
             n.circ_id, n.service);
    goto done;
  }
  memcpy(data->onion_pk.public_key, qdl_cell_introduce_encrypted_getconstarray_onion_key(enc),
         CURVE25519_PUBKEY_LEN);
  memcpy(data->rendezvous_cookie, qdl_cell_introduce_encrypted_getconstarray_rend_cookie(enc),
         sizeof(data->rendezvous_cookie));
  for (size_t i = 0; i < qdl_cell_introduce_encrypted_getlen_nspecs(enc); ++i) {
    link_specifier_t *copy =
        hs_link_specifier_dup(qdl_cell_introduce_encrypted_getconst_nspecs(enc, i));
    if (copy)
      smartlist_add(data->link_specifiers, copy);
  }
  log_info(LD_REND, "Valid INTRODUCE2 cell. Launching rendezvous circuit.");
  result = 0;

done:
  if (plaintext) {
    memwipe(plaintext, 0, plaintext_len);
    zub_free(plaintext);
  }
  memwipe(&keys, 0, sizeof(keys));
  qdl_cell_introduce_encrypted_free(enc);
  qdl_cell_introduce1_free(cell);
  return result;
}

ssize_t hs_cell_build_rendezvous1(const uint8_t *rendezvous_cookie, size_t rendezvous_cookie_len,
                                  const uint8_t *rendezvous_handshake_info,
                                  size_t rendezvous_handshake_info_len, uint8_t *cell_out)
{
  zub_require(rendezvous_cookie);
  zub_require(rendezvous_handshake_info);
  zub_require(cell_out);
  zub_require(rendezvous_cookie_len == QUENDLE_REND_COOKIE_LEN);
  qdl_cell_rendezvous1_t *cell = qdl_cell_rendezvous1_new();
  memcpy(qdl_cell_rendezvous1_getarray_rendezvous_cookie(cell), rendezvous_cookie,
         rendezvous_cookie_len);
  qdl_cell_rendezvous1_setlen_handshake_info(cell, rendezvous_handshake_info_len);
  if (rendezvous_handshake_info_len)
    memcpy(qdl_cell_rendezvous1_getarray_handshake_info(cell), rendezvous_handshake_info,
           rendezvous_handshake_info_len);
  const ssize_t len = qdl_cell_rendezvous1_encode(cell_out, RELAY_PAYLOAD_SIZE, cell);
  zub_require(len > 0);
  qdl_cell_rendezvous1_free(cell);
  return len;
}

ssize_t hs_cell_build_establish_rendezvous(const uint8_t *rendezvous_cookie, uint8_t *cell_out)
{
  zub_require(rendezvous_cookie);
  zub_require(cell_out);
  memcpy(cell_out, rendezvous_cookie, QUENDLE_REND_COOKIE_LEN);
  return QUENDLE_REND_COOKIE_LEN;
}

int hs_cell_parse_introduce_ack(const uint8_t *payload, size_t payload_len)
{
  zub_require(payload || !payload_len);
  // Points of the older generation answer with an empty body for success
  // and one byte for failure.
  if (payload_len == 0)
    return HS_CELL_INTRO_ACK_SUCCESS;
  if (payload_len == 1)
    return HS_CELL_INTRO_ACK_FAILURE;
  qdl_cell_introduce_ack_t *cell = nullptr;
  int status = -1;
  if (qdl_cell_introduce_ack_parse(&cell, payload, payload_len) < 0)
    log_info(LD_REND, "Invalid INTRODUCE_ACK cell. Unable to parse it.");
  else
    status = qdl_cell_introduce_ack_get_status(cell);
  qdl_cell_introduce_ack_free(cell);
  return status;
}

int hs_cell_parse_rendezvous2(const uint8_t *payload, size_t payload_len, uint8_t *handshake_info,
                              size_t handshake_info_len)
{
  zub_require(payload);
  zub_require(handshake_info);
  zub_require(handshake_info_len == QUENDLE_HANDSHAKE_INFO_LEN);
  qdl_cell_rendezvous2_t *cell = nullptr;
  int r = -1;
  if (qdl_cell_rendezvous2_parse(&cell, payload, payload_len) < 0) {
    log_info(LD_REND, "Invalid RENDEZVOUS2 cell. Unable to parse it.");
  } else {
    memcpy(handshake_info, qdl_cell_rendezvous2_getconstarray_handshake_info(cell),
           handshake_info_len);
    r = 0;
  }
  qdl_cell_rendezvous2_free(cell);
  return r;
}

void hs_cell_introduce1_data_clear(hs_cell_introduce1_data_t *data)
{
  if (!data)
    return;
  // The elements went to the cell that was built from them.
  smartlist_free(data->link_specifiers);
  memwipe(data, 0, sizeof(*data));
}

ssize_t hs_cell_build_intro_established(uint8_t *cell_out)
{
  zub_require(cell_out);
  qdl_cell_intro_established_t *cell = qdl_cell_intro_established_new();
  qdl_cell_intro_established_set_extensions(cell, no_extensions());
  const ssize_t len = qdl_cell_intro_established_encode(cell_out, RELAY_PAYLOAD_SIZE, cell);
  qdl_cell_intro_established_free(cell);
  return len < 0 ? -1 : len;
}

ssize_t hs_cell_build_introduce_ack(uint16_t status, uint8_t *cell_out)
{
  zub_require(cell_out);
  qdl_cell_introduce_ack_t *cell = qdl_cell_introduce_ack_new();
  qdl_cell_introduce_ack_set_extensions(cell, no_extensions());
  ssize_t len = -1;
  if (qdl_cell_introduce_ack_set_status(cell, status) == 0)
    len = qdl_cell_introduce_ack_encode(cell_out, RELAY_PAYLOAD_SIZE, cell);
  qdl_cell_introduce_ack_free(cell);
  return len < 0 ? -1 : len;
}
